// The HA daemon program as a function: start-up, lock, watcher, loop.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <thread>
#include "fsmlib/proginit.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "libutil/zrsvc.h"
#include "libutil/zrthread.h"
#include "qvhamgr/hmdaemon.h"
#include "qvhamgr/hmcmd.h"

namespace {

// Brings the HA daemon up in two stages. QvHamgrDaemonMain settles the host name, leaves with
// status 0 when the server is unconfigured, takes the lock file, points the standard descriptors
// at /dev/null and hands InnerMain to KeepRunning. InnerMain sets up the daemon state, starts the
// workers and then runs the network loop on its own thread. HostName carries the name from the
// first stage to the second, so it must be filled before KeepRunning is called.
char HostName[256];
hm_daemon_t *Daemon;

ZrError_t RasToPortMapper(const char *event, const char *detail, uint32_t secs, uint32_t usecs)
{
    return static_cast<ZrError_t>(SendPmRasEvent(event, detail, secs, usecs));
}

// Takes SIGCHLD synchronously, which needs the signal blocked in the other threads as well. A
// failing sigwait is logged once, since a repeating failure would flood the log.
void SignalThread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    bool logged = false;
    for (;;) {
        int sig = 0;
        int rc = sigwait(&set, &sig);
        if (rc != 0 && !logged) {
            HmLog(LOG_ERR, "sigwait_handler: sig = %d, retval = %d\n", sig, rc);
            logged = true;
        }
    }
}

int InnerMain(int argc, char **argv)
{
    ProgramInit("qvhamgr_daemon");
    if (ZrGetEuid() != 0) {
        fprintf(stderr, "Insufficient administrative privileges.\n");
        return 1;
    }
    RasFn = RasToPortMapper;
    hm_config_t cfg;
    HmConfigDefaults(&cfg, HostName);
    Daemon = new hm_daemon_t;
    if (HmDaemonInit(Daemon, &cfg) != 0)
        return 1;
    HmLog(LOG_INFO, "Quelvorn HAMgr (QVHAMGR) starting.\n");
    HmLog(LOG_INFO, "HAMgr: Max log file size = %ld%s; max number of logs = %d.\n",
          static_cast<long>(cfg.max_log_size), cfg.max_log_size ? "" : " (unlimited)", cfg.max_log_files);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    // A thread inherits the signal mask of its creator, so the block must come before the signal
    // thread, the workers and the watch thread are started.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(SignalThread).detach();
    if (HmDaemonStart(Daemon, false) != 0)
        return 1;
    ZrNotifyReady();
    // The loop ends on a fatal error; the watcher starts a new daemon.
    std::thread watch([] {
        // Signal 0 delivers nothing and only tests that the process exists. With WatcherPid 0
        // there is no process to follow and the thread just keeps sleeping.
        while (WatcherPid == 0 || kill(WatcherPid, 0) == 0)
            ZrSleepUsec(1000000);
        HmLog(LOG_ERR, "HAMgr: Watcher exited. Shutting down.\n");
        _exit(1);
    });
    watch.detach();
    HmDaemonLoop(Daemon);
    HmLog(LOG_ERR, "HAMgr: failed to start--exiting.\n");
    return 1;
}

}  // namespace

int QvHamgrDaemonMain(int argc, char **argv)
{
    if (ZrGetEuid() != 0) {
        fprintf(stderr, "Insufficient administrative privileges.\n");
        return 1;
    }
    const char *host = argc > 1 && strcmp(argv[1], "--") != 0 ? argv[1] : nullptr;
    if (host) {
        snprintf(HostName, sizeof HostName, "%s", host);
    } else if (gethostname(HostName, sizeof HostName) != 0) {
        fprintf(stderr, "HAMgr: failed gethostname of '%s' (%d)\n", "", errno);
        return 1;
    }
    {
        hm_config_t cfg;
        HmConfigDefaults(&cfg, HostName);
        struct stat st;
        if (stat(cfg.configured_marker.c_str(), &st) != 0) {
            fprintf(stderr, "HAMgr: system is unconfigured--quitting\n");
            syslog(LOG_WARNING, "HAMgr: system is unconfigured--quitting");
            return 0;
        }
    }
    char lockpath[512];
    if (ZrHostPath("/var/lock/subsys/qvhamgr", lockpath, sizeof lockpath) != 0)
        return 255;
    int lfd = open(lockpath, O_RDWR | O_CREAT | O_CLOEXEC, 0400);
    if (lfd < 0) {
        syslog(LOG_ERR, "HAMgr: cannot open lock file %s: %s", lockpath, strerror(errno));
        fprintf(stderr, "qvhamgr_daemon failed to open /var/lock/subsys/qvhamgr\n");
        return 255;
    }
    // LOCK_NB makes a second daemon leave at once with status 0 instead of waiting for the first
    // one to end.
    if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
        syslog(LOG_NOTICE, "HAMgr: daemon is already running");
        fprintf(stderr, "qvhamgr_daemon: lock file is not free\n");
        return 0;
    }
    for (int fd = 0; fd < 3; fd++) {
        // open returns the lowest free number, so n equals fd when that descriptor was closed, and
        // it is kept. Otherwise, say n is 4 for fd 0, it is copied over 0 and 4 is closed.
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
    return KeepRunning(InnerMain, argc, argv) == 0 ? 0 : 1;
}
