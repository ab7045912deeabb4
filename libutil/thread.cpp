/*
 * Starts threads with prepared stack sizes and detach states, waits for their start-up reports,
 * wakes condition variables periodically and shifts thread priorities. qvfs_thread_init must fill
 * the shared attributes before they are used; qvfs_thread_create and register_spurious_wakeup call
 * it themselves. qvfs_thread_create reuses one block for its threads in turn and waits until each
 * answers through qvfs_thread_sync. Registered mutex and condition pairs sit in a locked list that
 * one background thread walks about once a second. ThreadPriority has no effect until thrpri_init
 * has succeeded.
 */
#include "libutil/zrthread.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"

#include <errno.h>
#include <sched.h>
#include <syslog.h>
#include <cstdlib>
#include <cstring>
#include <mutex>

int zr_thread_mutex_init(thread_mutex_t *mutex, const pthread_mutexattr_t *mutexattr)
{
    pthread_mutex_init(&mutex->mutex, mutexattr);
    return 0;
}

int zr_thread_cond_init(thread_cond_t *cond, const pthread_condattr_t *attr)
{
    return pthread_cond_init(&cond->cond, attr);
}

// Read once, by the first qvfs_thread_init; a later change does not reach the attributes.
size_t ThreadStackSize = 131072;
pthread_attr_t Thread_create_attr;
pthread_attr_t Thread_create_attr_joinable;
pthread_attr_t Thread_create_attr_4m;
// The thread whose start function most recently returned through start_wrapper; 0 before that.
std::atomic<pthread_t> StarterLast{0};
int Thread_checking_enabled = 0;

void qvfs_thread_init(void)
{
    // The attributes are shared, and initialising them again while in use would be undefined;
    // concurrent first callers wait here.
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_attr_init(&Thread_create_attr);
        pthread_attr_init(&Thread_create_attr_joinable);
        pthread_attr_init(&Thread_create_attr_4m);
        size_t def = 0;
        pthread_attr_getstacksize(&Thread_create_attr, &def);
        // A default below ThreadStackSize is raised to it and a larger one is replaced by twice
        // that size: 8 MiB becomes 256 KiB with the initial setting.
        size_t sz = def < ThreadStackSize ? ThreadStackSize : 2 * ThreadStackSize;
        pthread_attr_setstacksize(&Thread_create_attr, sz);
        pthread_attr_setstacksize(&Thread_create_attr_joinable, sz);
        size_t big = 2 * ThreadStackSize;
        if (big < 4194304)
            big = 4194304;
        pthread_attr_setstacksize(&Thread_create_attr_4m, big);
        pthread_attr_setdetachstate(&Thread_create_attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setdetachstate(&Thread_create_attr_joinable, PTHREAD_CREATE_JOINABLE);
        pthread_attr_setdetachstate(&Thread_create_attr_4m, PTHREAD_CREATE_DETACHED);
    });
}

// ---- Start wrapper ----

namespace {

// pthread_create passes a single pointer, so function and argument travel in a heap block that
// outlives start_thread's frame. The new thread frees it.
struct starter {
    thread_start_fn_t fn;
    void *arg;
};

void *start_wrapper(void *p)
{
    // Copied and freed first, so the block does not leak if fn ends the thread with pthread_exit.
    starter s = *(starter *)p;
    free(p);
    void *r = s.fn(s.arg);
    StarterLast.store(pthread_self());
    return r;
}

}  // namespace

// Returns 0 or an error number; the thread id is not handed back.
int start_thread(const pthread_attr_t *attr, thread_start_fn_t fn, void *arg)
{
    starter *s = (starter *)malloc(sizeof *s);
    if (s == nullptr)
        return ENOMEM;
    s->fn = fn;
    s->arg = arg;
    pthread_t tid;
    int rc = pthread_create(&tid, attr, start_wrapper, s);
    // No thread took the block over, so it is still ours.
    if (rc != 0)
        free(s);
    return rc;
}

namespace {

// ---- Spurious-wake-up service ----

struct wakeup_list {
    wakeup_list *next;
    // Both pointers are borrowed: mutex and condition must stay alive until they are unregistered.
    thread_mutex_t *lock;
    thread_cond_t *cond;
    int secs;
    // Rounds until the next signal; 0 or less means due.
    int secs_left;
};

// Lock order: a registered mutex may be held when wakeup_list_lock is taken,
// never the other way round (the service only tries registered mutexes).
wakeup_list *wakeup_list_head = nullptr;   // newest first; guarded by wakeup_list_lock
thread_mutex_t wakeup_list_lock = THREAD_MUTEX_INITIALIZER;
int wakeup_list_initialized = 0;           // guarded by wakeup_list_lock

void *wakeup_service(void *)
{
    for (;;) {
        thread_mutex_lock(&wakeup_list_lock);
        for (wakeup_list *w = wakeup_list_head; w != nullptr; w = w->next) {
            // With secs 3 the entry goes 2, 1, 0 and is signalled on the third round.
            if (--w->secs_left > 0)
                continue;
            // Only a try: a caller may hold its own mutex while it registers,
            // which waits for wakeup_list_lock; blocking here would deadlock.
            // A busy mutex is tried again on the next round.
            if (pthread_mutex_trylock(&w->lock->mutex) != 0) {
                // The next round takes it to -1, which is still due, and the reset keeps it from
                // sinking further.
                w->secs_left = 0;
                continue;
            }
            // Holding the waiter's mutex means the signal cannot fall between its test and its
            // wait. Waiters must test their condition again, as nothing need have changed.
            thread_cond_signal(w->cond);
            thread_mutex_unlock(w->lock);
            w->secs_left = w->secs;
        }
        // Released before the sleep, so registering and unregistering are not held up for a
        // second.
        thread_mutex_unlock(&wakeup_list_lock);
        ZrSleepUsec(1000000);
    }
    return nullptr;
}

} // namespace

// Returns 0 or an error number. Registering the same pair twice makes two entries, and each needs
// its own unregister call.
int register_spurious_wakeup(thread_mutex_t *lock, thread_cond_t *cond, int secs)
{
    wakeup_list *w = (wakeup_list *)malloc(sizeof *w);
    if (w == nullptr) {
        syslog(LOG_ERR, "register_spurious_wakeup: Can't allocate memory.\n");
        return ENOMEM;
    }
    w->lock = lock;
    w->cond = cond;
    w->secs = secs > 0 ? secs : 1;
    w->secs_left = w->secs;
    thread_mutex_lock(&wakeup_list_lock);
    // The first registration starts the service. Checking under the lock prevents a second service
    // thread, and after a failed start the flag stays 0, so the next registration tries again.
    if (!wakeup_list_initialized) {
        qvfs_thread_init();
        int rc = start_thread(&Thread_create_attr, wakeup_service, nullptr);
        if (rc != 0) {
            thread_mutex_unlock(&wakeup_list_lock);
            free(w);
            syslog(LOG_ERR, "register_spurious_wakeup: Can't create thread.\n");
            return rc;
        }
        wakeup_list_initialized = 1;
    }
    w->next = wakeup_list_head;
    wakeup_list_head = w;
    thread_mutex_unlock(&wakeup_list_lock);
    return 0;
}

// Removes the newest matching entry, or nothing if there is none. The service holds the list lock
// for its whole walk, so once a pair's last entry is gone the service no longer touches its mutex
// or condition.
void unregister_spurious_wakeup(thread_mutex_t *lock, thread_cond_t *cond)
{
    thread_mutex_lock(&wakeup_list_lock);
    for (wakeup_list **pp = &wakeup_list_head; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->lock == lock && (*pp)->cond == cond) {
            wakeup_list *w = *pp;
            *pp = w->next;
            free(w);
            break;
        }
    }
    thread_mutex_unlock(&wakeup_list_lock);
}

// ---- Relative priorities ----

int thrpri[6] = {-1, -2, -1, 0, 1, 2};
// thrpri[0] holds the scheduling policy, -1 until thrpri_init succeeds; elements 1 to 5 are
// priority offsets. These two bound the result for that policy.
int thrpri_min = 0;
int thrpri_max = 0;

void thrpri_init(void)
{
    int policy;
    struct sched_param sp;
    int rc = pthread_getschedparam(pthread_self(), &policy, &sp);
    if (rc != 0) {
        Warn_Output("thrpri_init: THREAD_GETSCHEDPARAM Failed/%d\n", rc);
        return;
    }
    int mn = sched_get_priority_min(policy);
    if (mn == -1) {
        if (errno != ENOSYS)
            Warn_Output("thrpri_init: sched_get_priority_min Failed/%d\n", errno);
        return;
    }
    int mx = sched_get_priority_max(policy);
    if (mx == -1) {
        if (errno != ENOSYS)
            Warn_Output("thrpri_init: sched_get_priority_max Failed/%d\n", errno);
        return;
    }
    thrpri_min = mn;
    thrpri_max = mx;
    thrpri[0] = policy;
}

// The shift is relative to the current priority, so calls add up: from 10, pri 5 gives 12, then
// 14, up to the maximum. pri 3 adds nothing.
void ThreadPriority(int pri)
{
    if (thrpri[0] == -1 || pri < 1 || pri > 5)
        return;
    int policy;
    struct sched_param sp;
    int rc = pthread_getschedparam(pthread_self(), &policy, &sp);
    if (rc != 0) {
        Warn_Output("ThreadPriority: THREAD_GETSCHEDPARAM Failed/%d\n", rc);
        return;
    }
    int p = sp.sched_priority + thrpri[pri];
    // Under Linux's default policy both limits are 0, so the result stays 0.
    if (p < thrpri_min)
        p = thrpri_min;
    if (p > thrpri_max)
        p = thrpri_max;
    sp.sched_priority = p;
    rc = pthread_setschedparam(pthread_self(), thrpri[0], &sp);
    if (rc != 0)
        Warn_Output("ThreadPriority: THREAD_SETSCHEDPARAM Failed/%d\n", rc);
}

// ---- Start and wait ----

int qvfs_thread_create(thread_start_fn_t start_func, const char *thread_name, const char *identity,
                       void *context, int count)
{
    qvfs_thread_init();
    thread_sync_t *s = (thread_sync_t *)calloc(1, sizeof *s);
    if (s == nullptr)
        return -1;
    zr_thread_mutex_init(&s->thread_lock, nullptr);
    if (zr_thread_cond_init(&s->thread_wait, nullptr) != 0) {
        thread_mutex_destroy(&s->thread_lock);
        free(s);
        return -1;
    }
    // The block is reused for the next thread and freed at the end, so a thread must copy what it
    // needs before it calls qvfs_thread_sync and leave the block alone afterwards.
    s->context = context;
    s->identity = identity;
    int result = 0;
    for (int i = 0; i < count; i++) {
        // Held across the create, so the new thread cannot report before the wait below releases
        // the mutex.
        thread_mutex_lock(&s->thread_lock);
        s->started = 0;
        s->status = 0;
        s->error[0] = '\0';
        s->index = i;
        pthread_t tid;
        int rc = pthread_create(&tid, &Thread_create_attr, start_func, s);
        // Threads started earlier keep running; only the remaining ones are not created.
        if (rc != 0) {
            thread_mutex_unlock(&s->thread_lock);
            Error_Output("Failed to start %s thread: %s\n", thread_name, strerror(rc));
            result = -1;
            break;
        }
        // Repeated because waits can wake without a signal. A thread that does not call
        // qvfs_thread_sync blocks the creator here.
        while (!s->started)
            thread_cond_wait(&s->thread_wait, &s->thread_lock);
        int status = s->status;
        char error[256];
        memcpy(error, s->error, sizeof error);
        thread_mutex_unlock(&s->thread_lock);
        if (status != 0) {
            Error_Output("Failed to start %s thread: %s\n", thread_name, error);
            result = status;
            break;
        }
    }
    thread_cond_destroy(&s->thread_wait);
    thread_mutex_destroy(&s->thread_lock);
    free(s);
    return result;
}

// A status other than 0 stops the creator's loop and becomes its return value. A null error leaves
// the empty text the creator set.
void qvfs_thread_sync(thread_sync_t *syncp, int status, const char *error)
{
    thread_mutex_lock(&syncp->thread_lock);
    syncp->status = status;
    syncp->started = 1;
    if (error != nullptr)
        ZrSnprintf(syncp->error, sizeof syncp->error, "%s", error);
    // Signalled before the unlock, since after it the creator may destroy the condition and free
    // the block.
    thread_cond_signal(&syncp->thread_wait);
    thread_mutex_unlock(&syncp->thread_lock);
}
