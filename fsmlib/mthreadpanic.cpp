// The panic of a multithreaded server and its killer thread.
#include "fsmlib/proginit.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <errno.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdlib>

// Brings a multithreaded process down after a fatal error. MthreadPanic first wakes the killer
// thread, then logs, and the first caller to set Panicked under Panic_lock runs the server's hooks
// and waits a bounded time for the flush before ThreadAbort. The killer sleeps through its grace
// period and sends SIGKILL if the process is still there. FSM_Abort links the two paths: once it
// is 1, the killer allows extra time for a core.
int Panicked_init = 0;
void (*shutdown_func)(void) = nullptr;
void (*panicStopHAMonitoring_func)(void) = nullptr;

thread_mutex_t Panic_lock = THREAD_MUTEX_INITIALIZER;
thread_cond_t Panic_wait = THREAD_COND_INITIALIZER;
int Panic_flushed = 0;
uint64_t Panicked_time = 0;
uint64_t Panicked_abort_time = 0;
std::atomic<int> FSM_Abort{0};
void *AbortReturnAddress = nullptr;

thread_mutex_t killer_lock = THREAD_MUTEX_INITIALIZER;
thread_cond_t killer_wait = THREAD_COND_INITIALIZER;
int killer_signalled = 0;
std::atomic<int> killer_thread_initted{0};

void PanicWriteLog(const char *str)
{
    if (WriteLog != nullptr)
        WriteLog(LOG_LVL_FATAL, str);
}

// Parks a thread for good; the loop covers sleep returning early on a signal.
static void sleep_forever(void)
{
    for (;;)
        sleep(2147483647u);
}

void MthreadPanic(const char *str1, const char *str2, int core, const char *file, int line)
{
    // Comes before anything that could block, so the time limit already runs if logging or a hook
    // hangs.
    if (Panicked_init && killer_thread_initted.load())
        FireKiller();

    char text[2048];
    ZrSnprintf(text, sizeof text, "PANIC: %s %s\"%s\" file %s, line %d\n", CallerName ? CallerName : "",
               str1 ? str1 : "", str2 ? str2 : "", file ? file : "", line);
    PanicWriteLog(text);

    // Only the first panicking thread goes on. The lock is ready from the
    // start, so this holds even for a server that set no hooks.
    thread_mutex_lock(&Panic_lock);
    // A later panicking thread has logged its own text by now and stops here, so the hooks run
    // once.
    if (Panicked) {
        thread_mutex_unlock(&Panic_lock);
        sleep_forever();
    }
    Panicked = 1;
    thread_mutex_unlock(&Panic_lock);

    Panicked_time = MicroTime();
    // Called without Panic_lock, so the flush it starts can take that lock to set Panic_flushed.
    if (shutdown_func != nullptr)
        shutdown_func();

    syslog(LOG_ALERT, "%s", text);
    RasEvent("KX_EVT_TASK_DIED", "%s", text);

    if (Panicked_init) {
        thread_mutex_lock(&Panic_lock);
        if (!Panic_flushed && shutdown_func != nullptr) {
            char wait_line[128];
            ZrSnprintf(wait_line, sizeof wait_line, "PANIC: wait %d secs for journal to flush\n",
                       PANIC_JOURNAL_WAIT_SECS);
            PanicWriteLog(wait_line);
            // One absolute deadline, set outside the loop, keeps early wakeups from stretching the
            // wait.
            uint64_t deadline = ZrWallUsec() + (uint64_t)PANIC_JOURNAL_WAIT_SECS * 1000000u;
            while (!Panic_flushed &&
                   ZrCondWaitUntil(&Panic_wait.cond, &Panic_lock.mutex, deadline) != ETIMEDOUT) {
            }
        }
        thread_mutex_unlock(&Panic_lock);
        PanicWriteLog("PANIC: aborting threads now.\n");
    }

    if (panicStopHAMonitoring_func != nullptr) {
        PanicWriteLog("PANIC: Calling stop HA monitoring func.\n");
        panicStopHAMonitoring_func();
    }
    if (ShutDownLog != nullptr)
        ShutDownLog();
    Panicked_abort_time = MicroTime();
    ThreadAbort(core);
}

void ThreadAbort(int core)
{
    // Set before the signal is raised, so the killer sees that a core may be in progress.
    FSM_Abort.store(1);
    AbortReturnAddress = __builtin_return_address(0);
    if (!core)
        _exit(1);
    // The default action of SIGILL writes the core; should it not end the
    // process, SIGKILL does.
    pthread_kill(pthread_self(), SIGILL);
    ZrSleepUsec(4000000);
    pthread_kill(pthread_self(), SIGKILL);
    _exit(1);
}

// Unset gives the default, "30" gives 30, and text without a number or a negative value gives 0,
// meaning no extra wait.
static uint64_t core_wait_secs(void)
{
    const char *v = ZrGetenv(CORE_WAIT_TIMEOUT_ENV);
    if (v == nullptr)
        return KILLER_CORE_WAIT_SECS;
    long n = strtol(v, nullptr, 10);
    return n > 0 ? (uint64_t)n : 0;
}

static void *KillerThread(void *)
{
    thread_mutex_lock(&killer_lock);
    // Testing the flag under the lock means a FireKiller that came before this wait is not lost.
    while (!killer_signalled)
        thread_cond_wait(&killer_wait, &killer_lock);
    thread_mutex_unlock(&killer_lock);
    ZrSleepUsec((uint64_t)KILLER_GRACE_SECS * 1000000u);
    // A core being written gets its own time on top.
    if (FSM_Abort.load() == 1)
        ZrSleepUsec(core_wait_secs() * 1000000u);
    kill(getpid(), SIGKILL);
    return nullptr;
}

int Killer_thread_init(void *stackattr)
{
    // A second start would re-initialise the lock the first thread waits on.
    if (killer_thread_initted.load())
        return 0;
    if (zr_thread_mutex_init(&killer_lock, nullptr) != 0 || zr_thread_cond_init(&killer_wait, nullptr) != 0)
        return -1;
    int rc;
    do {
        rc = start_thread((const pthread_attr_t *)stackattr, KillerThread, nullptr);
    } while (rc == EINTR);
    if (rc != 0)
        return -1;
    // Set only once the thread has started; after a failed start MthreadPanic does not try to fire
    // the killer.
    killer_thread_initted.store(1);
    return 0;
}

void FireKiller(void)
{
    thread_mutex_lock(&killer_lock);
    killer_signalled = 1;
    thread_cond_signal(&killer_wait);
    thread_mutex_unlock(&killer_lock);
}
