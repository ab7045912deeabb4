/*
 * Runs a program's main function in a child process and starts it again when it fails. KeepRunning
 * detaches if asked, blocks a set of signals, forks the child through start_daemon and loops on
 * sigwaitinfo. SIGTERM goes to stop_daemon, SIGCHLD to daemon_ended, and the other signals in the
 * set are forwarded. daemon_ended ends the watcher after a clean exit or too many core dumps and
 * restarts the child after other endings. The signals must be blocked before the first fork, or an
 * early end of the child could be missed.
 */
#include "libutil/zrthread.h"
#include "libutil/zrenv.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

// In the child, the pid of its watcher; stays 0 in the watcher itself and when no watcher is used.
pid_t WatcherPid = 0;

namespace {

// The watcher is single-threaded and takes its signals synchronously, so this
// state is only ever touched from one thread.
char *daemon_name = nullptr;
char *watcher_name = nullptr;
pid_t daemon_pid = -1;
int num_cores = 0;
time_t last_core_ts = 0;
sigset_t signal_set;
char *argv0addr = nullptr;
size_t argv0len = 0;
// The original argument text, or null if the watcher was not renamed.
char *argv0save = nullptr;
int do_detach = 1;
int do_restarts = 1;

int (*watched_main)(int, char **) = nullptr;
int watched_argc = 0;
char **watched_argv = nullptr;

// SIGCHLD is ignored by default, and POSIX leaves open whether a blocked, ignored signal stays
// pending for sigwaitinfo. Installing a handler settles that.
void empty_handler(int) {}

// Only the contiguous run of argument strings is the argument area; anything
// else is not ours to overwrite.
void measure_argument_area(int argc, char **argv)
{
    argv0addr = argv[0];
    // For "svc" followed directly by "-d" the run is 4 + 3 = 7 bytes.
    char *end = argv[0] + strlen(argv[0]) + 1;
    for (int i = 1; i < argc && argv[i] == end; i++)
        end = argv[i] + strlen(argv[i]) + 1;
    argv0len = (size_t)(end - argv0addr);
}

// Lets process listings show the watcher under its own name.
void rename_watcher(int argc, char **argv)
{
    measure_argument_area(argc, argv);
    size_t need = strlen(watcher_name) + 1;
    // Without room the old name stays and watched_argv keeps the caller's array. "svc-watcher"
    // needs 12 bytes, so "/usr/sbin/svc" with its 14 is enough.
    if (argv0len < need)
        return;
    char *save = (char *)malloc(argv0len);
    // The extra zeroed entry is the null that ends an argument vector.
    char **vec = (char **)calloc((size_t)argc + 1, sizeof(char *));
    if (save == nullptr || vec == nullptr) {
        free(save);
        free(vec);
        return;
    }
    memcpy(save, argv0addr, argv0len);
    for (int i = 0; i < argc; i++) {
        // Strings inside the area move to the same offset in the copy, since the area is about to
        // be overwritten; others keep their address.
        bool inside = argv[i] >= argv0addr && argv[i] < argv0addr + argv0len;
        vec[i] = inside ? save + (argv[i] - argv0addr) : argv[i];
    }
    argv0save = save;
    memset(argv0addr, 0, argv0len);
    memcpy(argv0addr, watcher_name, need);
    watched_argv = vec;
}

// Returns only in the watcher, 0 or -1; the child leaves through exit.
int start_daemon(void)
{
    pid_t watcher = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "Cannot fork %s: %s", daemon_name, strerror(errno));
        return -1;
    }
    if (pid == 0) {
        if (setsid() < 0) {
            syslog(LOG_ERR, "failed to set session id: %s", strerror(errno));
            _exit(1);
        }
        // The child inherits the handler and the blocked mask. Without undoing both, SIGTERM and
        // the others would stay pending in the daemon.
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &signal_set, nullptr);
        closelog();
        openlog(daemon_name, LOG_PID, LOG_DAEMON);
        // The child has its own memory after fork, so this restores the arguments there while the
        // watcher keeps its new name.
        if (argv0save != nullptr)
            memcpy(argv0addr, argv0save, argv0len);
        WatcherPid = watcher;
        exit(watched_main(watched_argc, watched_argv));
    }
    daemon_pid = pid;
    return 0;
}

// Gives the daemon about five seconds to end after SIGTERM, looking once a second, before SIGKILL.
[[noreturn]] void stop_daemon(int sig)
{
    syslog(LOG_NOTICE, "Received signal %d, sending SIGTERM to %s", sig, daemon_name);
    kill(daemon_pid, SIGTERM);
    int status;
    for (int i = 0; i < 5; i++) {
        ZrSleepUsec(1000000);
        if (waitpid(daemon_pid, &status, WNOHANG) == daemon_pid)
            exit(0);
    }
    syslog(LOG_NOTICE, "Sending SIGKILL to %s", daemon_name);
    kill(daemon_pid, SIGKILL);
    waitpid(daemon_pid, &status, 0);
    exit(0);
}

void daemon_ended(void)
{
    int status;
    pid_t r = waitpid(daemon_pid, &status, WNOHANG);
    if (r == 0)
        return; // not the daemon's end
    if (r < 0) {
        syslog(LOG_ERR, "waitpid(%s) failed: %s", daemon_name, strerror(errno));
        exit(1);
    }
    daemon_pid = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        syslog(LOG_NOTICE, "%s normal termination", daemon_name);
        exit(0);
    } else if (WIFEXITED(status)) {
        syslog(LOG_ERR, "%s exited with status %d", daemon_name, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status) && !WCOREDUMP(status)) {
        syslog(LOG_ERR, "%s killed by signal %d%s", daemon_name, WTERMSIG(status), "");
    } else if (WIFSIGNALED(status)) {
        syslog(LOG_ERR, "%s killed by signal %d%s", daemon_name, WTERMSIG(status), " with core dump");
        struct timeval tv;
        ZrGetTimeOfDay(&tv);
        // Only core dumps count towards giving up; other failures are restarted without limit.
        if (watcher_core_rule(&num_cores, &last_core_ts, tv.tv_sec)) {
            syslog(LOG_CRIT, "%s dumped core too many times, giving up", daemon_name);
            exit(1);
        }
    } else {
        syslog(LOG_ERR, "Unexpected %s exit status %d", daemon_name, status);
    }
    // The pause keeps a daemon that fails at once from being restarted in a tight loop. Signals
    // arriving meanwhile stay pending and are handled after the restart.
    ZrSleepUsec(5000000);
    syslog(LOG_NOTICE, "Restarting %s", daemon_name);
    if (start_daemon() != 0)
        exit(1);
}

} // namespace

// Returns 1 from the fifth dump on when each followed the previous one by less than an hour. The
// gap runs from the last dump, so dumps 50 minutes apart still add up. A longer gap or a clock set
// back restarts the count at 1.
int watcher_core_rule(int *cores, time_t *last_ts, time_t now)
{
    if (now - *last_ts > 3599 || now < *last_ts)
        *cores = 1;
    else
        (*cores)++;
    *last_ts = now;
    return *cores > 4 ? 1 : 0;
}

int KeepRunning(int (*inner_main)(int, char **), int argc, char **argv)
{
    // Whether the variables are found is what matters; their values are not looked at.
    do_detach = ZrGetenv("WATCHER_NODETACH") == nullptr;
    do_restarts = ZrGetenv("WATCHER_NORESTART") == nullptr;
    if (!do_detach && !do_restarts)
        return inner_main(argc, argv);

    const char *slash = strrchr(argv[0], '/');
    free(daemon_name);
    free(watcher_name);
    daemon_name = strdup(slash != nullptr ? slash + 1 : argv[0]);
    // sizeof counts the terminating zero, so the two copies below fit exactly.
    watcher_name = daemon_name != nullptr ? (char *)malloc(strlen(daemon_name) + sizeof "-watcher") : nullptr;
    if (watcher_name == nullptr)
        return -1;
    strcpy(watcher_name, daemon_name);
    strcat(watcher_name, "-watcher");

    if (do_detach) {
        // The original process returns 0 to its caller here, which means detached, not that
        // inner_main has finished.
        pid_t pid = fork();
        if (pid < 0) {
            syslog(LOG_ERR, "fork() failed: %s", strerror(errno));
            return 1;
        }
        if (pid > 0)
            return 0;
    }
    openlog(watcher_name, LOG_PID, LOG_DAEMON);
    // setsid fails for a process group leader; the fork above ensures this process is not one.
    if (do_detach && setsid() < 0) {
        syslog(LOG_ERR, "failed to set session id: %s", strerror(errno));
        exit(1);
    }
    if (!do_restarts) {
        closelog();
        return inner_main(argc, argv);
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = empty_handler;
    // Without this flag, a child that is merely stopped would raise SIGCHLD too.
    sa.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    sigemptyset(&signal_set);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGPIPE})
        sigaddset(&signal_set, s);
    sigprocmask(SIG_BLOCK, &signal_set, nullptr);

    watched_main = inner_main;
    watched_argc = argc;
    watched_argv = argv;
    // Must follow the assignment above, as it may replace watched_argv with the saved copy.
    rename_watcher(argc, argv);

    syslog(LOG_NOTICE, "Starting %s", daemon_name);
    if (start_daemon() != 0)
        exit(1);
    for (;;) {
        int sig = sigwaitinfo(&signal_set, nullptr);
        if (sig < 0)
            continue; // EINTR from an unblocked signal
        if (sig == SIGTERM)
            stop_daemon(sig);
        if (sig == SIGCHLD) {
            daemon_ended();
            continue;
        }
        syslog(LOG_NOTICE, "Received signal %d, forwarding to %s", sig, daemon_name);
        // kill with 0 or -1 would reach a whole group or nearly every process, so a pid that names
        // no child is not used.
        if (daemon_pid > 0)
            kill(daemon_pid, sig);
    }
}
