// The file system helper: the port mapper starts it for one file system. It
// registers under the process name it was given as a helper process, naps
// until a signal, the port mapper or forty one-second naps end it, and
// exits. Its messages go to the administration library's debug log.
//
// Threads: the main thread, the signal thread and, once registered, the
// registration's watcher. g_terminate is all they share.
#pragma once
#include <pthread.h>
#include <atomic>

// Set to 1 (never back) by the signal thread or the watcher; the main
// thread looks at it after each nap.
extern std::atomic<int> g_terminate;
// Exit status of every run that got as far as the signal thread.
extern int g_helper_rc;
// The process name as registered; "none" until one is known.
extern char FsFullName[256];
// -H; kept, not used further.
extern char HostName[1024];
// -1 plus one per -d; kept, not used further.
extern int Debug;

struct startup_args_t {
    int argc;
    char **argv;
};
extern startup_args_t startup_argc_argv;
extern pthread_t sigwait_thread;

// Helper processes register with this service type.
enum { ZRHELPER_SERVICE_TYPE = 8, ZRHELPER_NAPS = 40 };

// The registration's termination callback.
void termination_set(void);

// The whole run: 0 once the signal thread runs, whatever happens next; 1
// when it cannot be started. Signals INT, TERM and QUIT are blocked in the
// calling thread (and so in every thread it starts).
int zrhelper_main(int argc, char **argv);
