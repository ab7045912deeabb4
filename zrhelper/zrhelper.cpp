// The helper's run: start-up, the signal thread, registration with the
// local port mapper, the naps and the shut-down.
#include "zrhelper/zrhelper.h"
#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include "fsmlib/proginit.h"
#include "libfsmcomm/fsmpm.h"
#include "libqvadmin/qvadmin.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrthread.h"

std::atomic<int> g_terminate{0};
int g_helper_rc = 0;
char FsFullName[256] = "none";
char HostName[1024] = "localhost";
int Debug = -1;
startup_args_t startup_argc_argv;
pthread_t sigwait_thread;

namespace {

// Levels of the log lines: letters I, W and E.
enum { HLP_INFO = 1, HLP_WARN = 2, HLP_ERROR = 3 };

constexpr uint64_t kNapUsec = 1000000;

void termination_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGQUIT);
}

// Runs for the life of the process; the process ends with the main thread.
void *sigwait_handler(void *)
{
    sigwait_thread = pthread_self();
    for (;;) {
        sigset_t set;
        termination_signals(&set);
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || sig == 0)
            continue;
        __zrfs_logfn(HLP_WARN, "Received termination signal %d\n", sig);
        termination_set();
    }
    return nullptr;
}

// The registration's messages join the helper's own in its log.
void registration_log(int level, const char *text)
{
    __zrfs_logfn(level <= 3 ? HLP_ERROR : level == 4 ? HLP_WARN : HLP_INFO, "%s", text);
}

// The library's teardown gives up the log it opened; the helper holds an
// opener of its own so that its last line still reaches the file.
void hold_log(void)
{
    int isset = 0, count = 0;
    uint64_t size = 0;
    char name[1024];
    GetLogFileInfo(&isset, nullptr, name, sizeof name, &size, &count);
    if (isset)
        (void)SetupLogFile(name, size, count);
}

void nap(void)
{
    for (int i = 0; i < ZRHELPER_NAPS; i++) {
        ZrSleepUsec(kNapUsec);
        if (g_terminate.load())
            return;
    }
    __zrfs_logfn(HLP_INFO, "File system '%s' Helper wakeup.\n", FsFullName);
}

// From the command line to the end of the naps; every failure ends here
// and leads to the shut-down.
void run(int argc, char **argv)
{
    char procname[256] = "";
    if (PortMapperProcArgsGet(argc, argv, nullptr, 0, HostName, sizeof HostName, procname, sizeof procname, nullptr,
                              &Debug) != 0) {
        __zrfs_logfn(HLP_ERROR, "Failed to start QVFS daemon processing\n");
        return;
    }
    procname[sizeof procname - 1] = 0;
    if (!procname[0]) {
        __zrfs_logfn(HLP_ERROR, "Failed to get QVFS daemon name for registration\n");
        return;
    }
    ZrSnprintf(FsFullName, sizeof FsFullName, "%s", procname);
    char helper_path[QVA_PATH_LEN], helper_param[QVA_NAME_LEN], config_path[QVA_PATH_LEN];
    int uses_a_helper = 0;
    QVAdmin_FSMName_Split(FsFullName, helper_path, helper_param, FsName, config_path, nullptr, &uses_a_helper);
    if (uses_a_helper < 0) {
        __zrfs_logfn(HLP_ERROR, "\a\nIllegal File System name '%s'\n", FsFullName);
        return;
    }
    if (PortMapperProcStart(ZRHELPER_SERVICE_TYPE, 0, FsFullName, 1, 1, termination_set) != 0) {
        __zrfs_logfn(HLP_ERROR, "Failed to start QVFS daemon processing\n");
        return;
    }
    __zrfs_logfn(HLP_INFO, "File system '%s' Helper thread starter.\n", FsFullName);
    __zrfs_logfn(HLP_INFO, "File system '%s' Helper begin.\n", FsFullName);
    __zrfs_logfn(HLP_INFO, "File system '%s' Helper %d secs nap.\n", FsFullName, ZRHELPER_NAPS);
    nap();
    __zrfs_logfn(HLP_INFO, "do_helper_thread Returned\n");
}

}  // namespace

void termination_set(void)
{
    g_terminate.store(1);
    __zrfs_logfn(HLP_INFO, "Termination_set()\n");
}

int zrhelper_main(int argc, char **argv)
{
    umask(022);
    ProgramInit("zrhelper");
    startup_argc_argv = {argc, argv};
    g_terminate.store(0);
    __zrfs_logfn = LogToFile;
    __zrfs_debugfn = LogToFile;
    Debug = -1;

    // Blocked before any thread starts, so that only the signal thread
    // receives them.
    sigset_t set;
    termination_signals(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (start_thread(&Thread_create_attr, sigwait_handler, nullptr) != 0) {
        // No log file is open yet: standard error is the one place this reaches.
        fputs("Failed to create signal handling thread.\n", stderr);
        return 1;
    }

    ZrSnprintf(HostName, sizeof HostName, "%s", "localhost");
    QVAdmin_Init();
    hold_log();
    PmProcLogFn = registration_log;
    run(argc, argv);

    QVAdmin_Teardown();
    __zrfs_logfn(HLP_INFO, "Terminating\n");
    CloseLog();
    return g_helper_rc;
}
