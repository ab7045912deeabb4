// The seam through which host-dependent and time-dependent code reads the
// wall clock, the monotonic clock, the environment and fixed host paths,
// sleeps when the sleep itself is not what is being measured, and waits for
// descriptors. A test installs
// its own table to make time jump or to give a private environment and file
// tree; production code runs on the defaults.
#pragma once
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <cstddef>
#include <cstdint>

struct zr_env_ops_t {
    // Wall-clock time of day.
    void (*gettimeofday_fn)(struct timeval *tv);
    // The system monotonic clock in microseconds.
    uint64_t (*monotonic_usec_fn)(void);
    // Environment lookup; null when the variable is not set.
    const char *(*getenv_fn)(const char *name);
    // Sleep for pacing (service threads, the watcher's pauses).
    void (*sleep_usec_fn)(uint64_t usec);
    // Prefix put in front of fixed absolute host paths ("/proc/...", marker
    // files); null or "" for the real root.
    const char *host_root;
    // Readiness wait with a time limit in milliseconds (-1: none). A test's
    // version can report a time-out at once and move its clock instead.
    int (*poll_fn)(struct pollfd *fds, nfds_t nfds, int timeout_ms);
};

// Installs a table (fields left null keep their defaults); null restores the
// defaults. The table must outlive its use. Returns the previous table.
const zr_env_ops_t *ZrEnvInstall(const zr_env_ops_t *ops);

void ZrGetTimeOfDay(struct timeval *tv);
uint64_t ZrWallUsec(void);
uint64_t ZrMonotonicUsec(void);
const char *ZrGetenv(const char *name);
void ZrSleepUsec(uint64_t usec);
int ZrPoll(struct pollfd *fds, nfds_t nfds, int timeout_ms);

// Waits on cond (mutex held) until it is signalled or the seam's wall clock
// reaches deadline_usec: ETIMEDOUT once the deadline has passed, else 0 (woken,
// perhaps spuriously: the caller checks its condition and waits again with the
// same deadline). Under an installed clock the real wait is cut into short
// slices, so that clock alone decides when the time is up.
int ZrCondWaitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_usec);

// Composes the host root and an absolute host path into buf. Returns 0, or
// ENAMETOOLONG when the result does not fit (buf then holds "").
[[nodiscard]] int ZrHostPath(const char *path, char *buf, size_t buflen);
