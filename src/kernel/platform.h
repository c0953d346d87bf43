// The platform layer's entry for the daemon: which kernel runs below, and
// the clock that the robot and the reports read.
#pragma once

#include <ctime>

// Chooses the kernel once at start-up ("sim" or "linux"; anything else
// gives the simulated kernel) and logs which one the daemon drives.
// Returns 0, or -1 when that kernel cannot be brought up.
int platform_start(const char *name);

// Seconds since the epoch, as the kernel's clock gives them. The simulated
// kernel's clock can be stepped forward from its console.
time_t platform_time();

// Sleeps for the given number of seconds of the kernel's clock.
void platform_sleep(unsigned seconds);
