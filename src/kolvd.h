// The daemon's spine: start-up, the main loop, the reload and the robot.
#pragma once

#include <csignal>
#include <ctime>

extern volatile sig_atomic_t reReadConf;
extern int sock;
extern unsigned int sysUptime;

// Seconds of the kernel's clock between two accounting passes. Tests step
// the simulated kernel's clock past it instead of waiting.
constexpr unsigned kolv_robot_interval = 30;

// Start-up and the main loop; never returns.
int kolvd_main(int argc, char **argv);

void sig_hup(int sig, siginfo_t *info, void *context);
void reread_conf();
int signal_proccessing(int s_fd);
void *kolv_robot(void *parm);
void start_kolv_robot();
