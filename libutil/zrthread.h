// Thread, mutex and condition wrappers shared by every user-space library,
// thread start helpers, time helpers and timers, the software monotonic
// clock, the progress file and the restarting watcher.
#pragma once
#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <atomic>
#include <cstdint>
#include <cstdio>

typedef struct _mutex { pthread_mutex_t mutex; } thread_mutex_t;
typedef struct _cond { pthread_cond_t cond; } thread_cond_t;

int zr_thread_mutex_init(thread_mutex_t *mutex, const pthread_mutexattr_t *mutexattr);
int zr_thread_cond_init(thread_cond_t *cond, const pthread_condattr_t *attr);

#define THREAD_MUTEX_INITIALIZER { PTHREAD_MUTEX_INITIALIZER }
#define THREAD_COND_INITIALIZER { PTHREAD_COND_INITIALIZER }

inline void thread_mutex_lock(thread_mutex_t *m) { pthread_mutex_lock(&m->mutex); }
inline void thread_mutex_unlock(thread_mutex_t *m) { pthread_mutex_unlock(&m->mutex); }
inline void thread_mutex_destroy(thread_mutex_t *m) { pthread_mutex_destroy(&m->mutex); }
inline void thread_cond_wait(thread_cond_t *c, thread_mutex_t *m) { pthread_cond_wait(&c->cond, &m->mutex); }
inline int thread_cond_timedwait(thread_cond_t *c, thread_mutex_t *m, const struct timespec *abstime)
{
    return pthread_cond_timedwait(&c->cond, &m->mutex, abstime);
}
inline void thread_cond_signal(thread_cond_t *c) { pthread_cond_signal(&c->cond); }
inline void thread_cond_broadcast(thread_cond_t *c) { pthread_cond_broadcast(&c->cond); }
inline void thread_cond_destroy(thread_cond_t *c) { pthread_cond_destroy(&c->cond); }

// ---- Thread attributes and start helpers ----

extern size_t ThreadStackSize;                 // 131072 unless start-up changes it
extern pthread_attr_t Thread_create_attr;          // detached
extern pthread_attr_t Thread_create_attr_joinable; // joinable
extern pthread_attr_t Thread_create_attr_4m;       // detached, large stack
extern std::atomic<pthread_t> StarterLast;
extern int Thread_checking_enabled;

// Prepares the three attributes once per process (later calls do nothing).
void qvfs_thread_init(void);

// From now on `cond` is signalled under `lock` every `secs` seconds, so a lost
// wake-up costs at most that long. 0, or an errno value.
[[nodiscard]] int register_spurious_wakeup(thread_mutex_t *lock, thread_cond_t *cond, int secs);
void unregister_spurious_wakeup(thread_mutex_t *lock, thread_cond_t *cond);

extern int thrpri[6];
extern int thrpri_min;
extern int thrpri_max;
void thrpri_init(void);
void ThreadPriority(int pri);

typedef struct thread_sync {
    thread_cond_t thread_wait;
    thread_mutex_t thread_lock;  // guards every field below
    void *context;
    const char *identity;
    int index;
    int status;
    int started;
    char error[256];
} thread_sync_t;

typedef void *(*thread_start_fn_t)(void *);

// Starts `fn(arg)` on a new thread with `attr`; when the body returns, the
// thread records itself in StarterLast. 0, or an errno value (ENOMEM when
// the argument block cannot be allocated).
[[nodiscard]] int start_thread(const pthread_attr_t *attr, thread_start_fn_t fn, void *arg);

// Starts `count` threads one after another, each given the thread_sync_t,
// and waits until each has reported through qvfs_thread_sync. Returns 0, the
// first non-zero status reported, or -1.
[[nodiscard]] int qvfs_thread_create(thread_start_fn_t start_func, const char *thread_name,
                                     const char *identity, void *context, int count);
// Reports a started thread's initialisation; the record is not to be touched
// afterwards.
void qvfs_thread_sync(thread_sync_t *syncp, int status, const char *error);

// ---- Time ----

// Wall-clock microseconds since the epoch (read through the clock seam).
uint64_t MicroTime(void);

void start_timer(void);
void end_timer(void);
void get_timer(double *time);
void get_elapsed_time(double *time);
void get_start_timer(struct timeval *startp);
void get_end_timer(struct timeval *startp, double *time);

// Absolute deadline for a timed wait: now + nan_incr (times retries when 2 to
// 6), or now + 1 s beyond 6 retries. The result is always normalised.
void set_timespec(struct timespec *tsp, long nan_incr, int retries);

// Sleeps that resume after signal interruptions; 0 or the errno of another
// failure.
int Msleep(uint64_t usec);
int mono_msleep(uint64_t msec);

// Software monotonic clock in 100 ms ticks; reports wall-clock jumps.
typedef struct monotime { uint32_t valid; uint32_t stamp; } monotime_t;
typedef struct mono_handler_param {
    void (*error_log)(const char *fmt, ...);
    void (*debug_log)(const char *fmt, ...);
} mono_handler_param_t;

#define MONO_TICK_USEC 100000u
#define MONO_INVALID_ELAPSED 429496729600000ull

extern std::atomic<uint32_t> mono_ticks;
void mono_init(void);
void *mono_handler(void *arg);     // thread body: one mono_tick every 100 ms
void mono_tick(const mono_handler_param_t *param);
monotime_t GetMonoStamp(void);
uint64_t GetMonoElapsed(monotime_t m);
monotime_t InvalidMono(void);
int MonoIsValid(monotime_t m);
int MonoCmp(monotime_t a, monotime_t b);
uint64_t monotime(void);           // system monotonic clock, milliseconds
int monotime_cmp(uint64_t time1, uint64_t time2);

// ---- Progress file ----

typedef struct util_track_ctx {
    FILE *fp;
    pid_t pid;
    char *phase;
    char *status;
    int progress;            // -1: none
    int progress_decimals;
    int hb_limit;            // seconds between heart-beat rewrites, 0: every pulse
    time_t hb_lastpulse;
} util_track_ctx_t;

util_track_ctx_t *UtilTrackInit(const char *filename);
void UtilTrackProgressDecimals(util_track_ctx_t *ctx, int decimals);
void UtilTrackHeartBeatLimit(util_track_ctx_t *ctx, int limit);
void UtilTrackPhase(util_track_ctx_t *ctx, const char *phase);
void UtilTrackProgress(util_track_ctx_t *ctx, int amount);
void UtilTrackHeartBeatPulse(util_track_ctx_t *ctx);
void UtilTrackSuccess(util_track_ctx_t *ctx);
void UtilTrackFailure(util_track_ctx_t *ctx, const char *msg);

// ---- Restarting watcher ----

extern pid_t WatcherPid;  // the watcher's pid inside the daemon, 0 without one
int KeepRunning(int (*inner_main)(int, char **), int argc, char **argv);

// The watcher's core-dump rule: counts a core dump at `now` and answers 1 when
// the daemon dumped core too often (the fifth within an hour of each other).
int watcher_core_rule(int *num_cores, time_t *last_core_ts, time_t now);
