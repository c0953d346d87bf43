// Start-up, the PID file, the main loop that hands each control connection
// to a thread of its own, the reload on SIGHUP and the accounting robot.
#include "kolvd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arp.h"
#include "conf.h"
#include "fw_abi.h"
#include "inaddr.h"
#include "ipfw/ipfw.h"
#include "kernel/platform.h"
#include "lock.h"
#include "metrics.h"
#include "metrics_http.h"
#include "misc.h"
#include "plan.h"
#include "server.h"
#include "usertable.h"

volatile sig_atomic_t reReadConf = 0;
// The SIGHUP handler also leaves a byte in this pipe, which the main loop
// waits on beside the listener: a SIGHUP that arrives between the loop's
// look at reReadConf and its wait then ends the wait at once.
static int hup_pipe[2] = {-1, -1};
int sock = -1;
unsigned int sysUptime = 0;
// The attributes of every connection thread: detached, 1 MiB of stack.
static pthread_attr_t conn_attr;

void sig_hup(int, siginfo_t *, void *)
{
    int saved = errno;
    reReadConf = 1;
    if (hup_pipe[1] >= 0)
        (void)!write(hup_pipe[1], "h", 1); // a full pipe already holds a byte
    errno = saved;
}

// The clients' rules are numbered from kolvd_firstrule: a new value is
// taken only while the table is empty, or the rules of the clients in it
// could no longer be found (a delete would name rules that do not exist and
// leave theirs in the kernel).
static void keep_firstrule(int old)
{
    if (cfgFwStart == old || CurrentUsers == 0)
        return;
    char msg[200];
    snprintf(msg, sizeof msg,
             "kolvd_firstrule stays %d while clients are in the table: %d is taken at a reload "
             "while the table is empty.",
             old, cfgFwStart);
    cfgFwStart = old;
    syslog_msg(LOG_T_ERR, msg);
}

void reread_conf()
{
    // Requests and the robot hold the reload lock shared: the settings and
    // the tables do not change under them.
    ReloadExclusive reload;
    int firstrule = cfgFwStart;
    conf_read(KOLVD_CONF_FILE);
    keep_firstrule(firstrule);
    create_user_table(2);
    metrics_reload();
    ipfw_names_refresh();
}

static bool accept_connection(int listener);
static int moved_server_socket(int s_fd);

int signal_proccessing(int s_fd)
{
    char drain[64];
    while (hup_pipe[0] >= 0 && read(hup_pipe[0], drain, sizeof drain) > 0) {
    }
    if (reReadConf != 1)
        return s_fd;
    // Cleared before the reread: a SIGHUP that arrives during the reload
    // sets it again and the next turn reloads once more.
    reReadConf = 0;
    fw_abi::verbose_log(LOG_T_DEBUG, "SIGHUP received - reloading configuration");
    reread_conf();
    // A metrics listener that moves gives its port up first: the control
    // listener may be moving onto it; the new one opens once the control
    // listener has moved (it may take the control listener's old port).
    metrics_release_moved();
    int s = moved_server_socket(s_fd);
    metrics_open();
    return s;
}

// The control listener after a reload.
static int moved_server_socket(int s_fd)
{
    // The listener stays open through the reload while its address and port
    // stay: the connections that wait in its queue meanwhile are served.
    if (server_socket_current(s_fd))
        return s_fd;
    // A moved listener: the new one opens first; the connections already
    // waiting in the old one's queue are taken before it closes. Only a new
    // address on the same port cannot be bound beside the old listener:
    // then the old one is emptied and closed first.
    int s = -1;
    if (!server_socket_port_unchanged(s_fd))
        s = create_server_socket();
    while (accept_connection(s_fd)) {
    }
    close(s_fd);
    return s >= 0 ? s : create_server_socket();
}

void *kolv_robot(void *)
{
    for (;;) {
        platform_sleep(kolv_robot_interval);
        ReloadShared tables;
        ut_account();
    }
    return nullptr;
}

// Starts a thread that never receives SIGHUP: the signal must interrupt the
// main loop's wait, so only the main thread may take it.
static int create_thread(const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    sigset_t hup, old;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, &old);
    pthread_t tid;
    int rc = pthread_create(&tid, attr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

void start_kolv_robot()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = create_thread(&attr, kolv_robot, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        syslog_msg(LOG_T_ERR, "Cannot create kolv_robot thread.");
        kolvd_exit(1);
    }
}

// Writes this process's id as "%d\n" into a new PID file. 1 when it was
// written; 0 when the file could not be created; -1 when it was created but
// the write failed: then the file is removed again (an empty or partial
// file would read as a running daemon at every later start) and the daemon
// runs without one.
static int write_pidfile()
{
    unlink(cfgPidfile);
    int fd = open(cfgPidfile, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return 0;
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    ssize_t w;
    do
        w = write(fd, text, static_cast<size_t>(n));
    while (w < 0 && errno == EINTR);
    int err = w < 0 ? errno : ENOSPC; // a short write: no room for the rest
    if (close(fd) != 0 && w == n) {
        w = -1;
        err = errno;
    }
    if (w == n)
        return 1;
    unlink(cfgPidfile);
    char msg[400];
    snprintf(msg, sizeof msg, "Can't write pid file %s: %s; running without one.", cfgPidfile,
             strerror(err));
    syslog_msg(LOG_T_ERR, msg);
    return -1;
}

// Returns 1 when the PID file was found stale and written anew, 0 when there
// was none or the new one could not be created, -1 when its write failed.
// Ends the daemon when it names a live process or holds no number.
static int check_pidfile()
{
    int fd = open(cfgPidfile, O_RDONLY);
    if (fd < 0)
        return 0;
    char pbuf[20];
    memset(pbuf, 0, sizeof pbuf);
    ssize_t n = read(fd, pbuf, 19);
    close(fd);
    pbuf[n > 0 ? n : 0] = '\0';
    int p = leading_int(pbuf);
    if (p != 0 && (p == getpid() || kill(p, 0) != 0)) {
        int written = write_pidfile();
        if (written == 1)
            fw_abi::verbose_log(LOG_T_DEBUG, "Re-creating pid file.");
        return written;
    }
    syslog_msg(LOG_T_ERR, "Kolvd is already running.");
    kolvd_exit(1);
}

// Every control connection holds a descriptor, and their number has no
// limit of its own: the daemon takes as many descriptors as the system lets
// it have, not the smaller default.
static void raise_descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Set while accept() fails for want of descriptors or memory; the condition
// is logged once when it begins.
static bool accept_out_of_descriptors = false;

// A descriptor held in reserve, given up for the moment it takes to log that
// no descriptor is left (the log needs one of its own).
static int spare_fd = -1;

// The connection that could not be accepted stays in the listen queue, and
// the listener stays readable: wait a little before the next try instead of
// spinning, until a connection ends and frees a descriptor.
static void accept_failed(int err)
{
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM)
        return;
    if (!accept_out_of_descriptors) {
        accept_out_of_descriptors = true;
        if (spare_fd >= 0)
            close(spare_fd);
        char msg[160];
        snprintf(msg, sizeof msg, "Can't accept a control connection: %s.", strerror(err));
        syslog_msg(LOG_T_ERR, msg);
        spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    (void)poll(nullptr, 0, 100);
}

// In daemon mode the starting process waits on this pipe until the daemon
// serves (a byte) or has ended (the pipe closes with nothing in it).
static int started_fd = -1;

// The starting process's status: 0 once the daemon has said it serves,
// else the daemon's own exit status (1 when it was killed).
static int wait_for_start(pid_t daemon, int fd)
{
    char c;
    ssize_t n;
    do
        n = read(fd, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1)
        return 0;
    int status = 0;
    while (waitpid(daemon, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return WEXITSTATUS(status);
    return 1;
}

// Tells the starting process that the daemon serves: it listens, its PID
// file is written and its robot runs.
static void tell_started()
{
    if (started_fd < 0)
        return;
    ssize_t n;
    do
        n = write(started_fd, "s", 1);
    while (n < 0 && errno == EINTR);
    close(started_fd);
    started_fd = -1;
}

int kolvd_main(int, char **)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = sig_hup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    if (pipe2(hup_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        hup_pipe[0] = hup_pipe[1] = -1; // the loop still sees SIGHUPs that end its wait
    sigaction(SIGHUP, &sa, nullptr);
    // A control connection whose peer has gone must not end the daemon.
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    conf_read(KOLVD_CONF_FILE);
    // A guard of the control port that does not parse must not leave the
    // port open at start (at a reload the previous value stays).
    if (conf_refusals() > 0)
        kolvd_exit(1);
    sysUptime = static_cast<unsigned int>(platform_time());

    if (cfgRunMode == 1) {
        // The starting process ends only once the daemon serves, with the
        // daemon's status when its start fails: a service manager that
        // sees it end may talk to the daemon at once.
        int started[2] = {-1, -1};
        if (pipe2(started, O_CLOEXEC) != 0)
            started[0] = started[1] = -1;
        pid_t pid = fork();
        if (pid < 0) {
            syslog_msg(LOG_T_ERR, "Can not fork.");
            kolvd_exit(1);
        }
        if (pid > 0) {
            if (started[0] < 0)
                kolvd_exit(0);
            close(started[1]);
            kolvd_exit(wait_for_start(pid, started[0]));
        }
        if (started[0] >= 0)
            close(started[0]);
        started_fd = started[1];
    }

    int pidfilewritten = check_pidfile();
    (void)setsid();
    // A file that could not be created is tried again once; one whose write
    // failed is not.
    if (pidfilewritten == 0 && write_pidfile() == 1)
        fw_abi::verbose_log(LOG_T_DEBUG, "Creating new pid file.");

    pthread_attr_init(&conn_attr);
    pthread_attr_setdetachstate(&conn_attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&conn_attr, 1048576);

    if (platform_start(cfgKernel) != 0)
        kolvd_exit(1);

    arp_flush();
    clear_ruleset();
    create_user_table(1);
    fw_abi::verbose_log(LOG_T_INF, "Starting Kolvd server.");

    if (server_socket_open_to_all()) {
        char msg[200];
        snprintf(msg, sizeof msg,
                 "Warning: control port %d is open to every peer that reaches it: no kolvd_allow, "
                 "no client certificates.",
                 cfgServerPort);
        syslog_msg(LOG_T_INF, msg);
    }
    sock = create_server_socket();
    lock_init();
    metrics_start();
    start_kolv_robot();
    tell_started();

    for (;;) {
        sock = signal_proccessing(sock);
        // poll(), not select(): select() cannot watch a descriptor of 1024
        // or more, and a listener reopened by a reload while a thousand
        // connections are open can get one.
        struct pollfd waits[2] = {{sock, POLLIN, 0}, {hup_pipe[0], POLLIN, 0}};
        int ready = poll(waits, hup_pipe[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            syslog_msg(LOG_T_DEBUG, "restarting select.");
            sleep(1);
            continue;
        }
        if ((waits[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue; // woken by the SIGHUP pipe: reload first
        accept_connection(sock);
    }
}

// Set while connections are refused at the "kolvd_maxconnections" cap.
static bool at_connection_cap = false;

// Accepts one connection waiting on the listener and hands it to a thread
// of its own. False when none was waiting or the accept failed.
static bool accept_connection(int listener)
{
    struct sockaddr_in peer;
    socklen_t peerlen = sizeof peer;
    int conn = accept(listener, reinterpret_cast<struct sockaddr *>(&peer), &peerlen);
    if (conn < 0) {
        accept_failed(errno);
        return false;
    }
    accept_out_of_descriptors = false;
    if (peer.sin_family != AF_INET || !peer_allowed(&peer)) {
        const std::string addr = ip4_text(peer.sin_addr.s_addr);
        close(conn);
        char msg[120];
        snprintf(msg, sizeof msg, "Control connection from %s refused: not in kolvd_allow.",
                 addr.c_str());
        syslog_msg(LOG_T_INF, msg);
        return true;
    }
    // Every connection holds a thread and a descriptor: past the cap a new
    // one is closed at once. The first refusal while at the cap is logged.
    if (control_connections_open() >= cfgMaxConnections) {
        if (!at_connection_cap) {
            at_connection_cap = true;
            const std::string addr = ip4_text(peer.sin_addr.s_addr);
            char msg[200];
            snprintf(msg, sizeof msg,
                     "Control connection from %s refused: %d connections are open "
                     "(kolvd_maxconnections); more are refused without a line until one ends.",
                     addr.c_str(), cfgMaxConnections);
            syslog_msg(LOG_T_INF, msg);
        }
        close(conn);
        return true;
    }
    at_connection_cap = false;
    fcntl(conn, F_SETFL, 0);
    // Answers go out a line per write: without this the second line of
    // a listing waits for the peer's delayed acknowledgement.
    int one = 1;
    (void)setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int *cell = static_cast<int *>(malloc(sizeof(int)));
    if (cell == nullptr) {
        syslog_msg(LOG_T_ERR, "Can't serve a control connection: out of memory.");
        close(conn);
        return true;
    }
    *cell = conn;
    control_connection_begins();
    if (create_thread(&conn_attr, process_session, cell) != 0) {
        control_connection_ends();
        syslog_msg(LOG_T_ERR, "Can't serve a control connection: no thread.");
        free(cell);
        close(conn);
    }
    return true;
}
