#include "libutil/zrenv.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

void default_gettimeofday(struct timeval *tv) { gettimeofday(tv, nullptr); }

uint64_t default_monotonic_usec(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

const char *default_getenv(const char *name) { return getenv(name); }

void default_sleep_usec(uint64_t usec)
{
    struct timespec req = {(time_t)(usec / 1000000u), (long)(usec % 1000000u) * 1000};
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

std::atomic<const zr_env_ops_t *> g_ops{nullptr};

} // namespace

const zr_env_ops_t *ZrEnvInstall(const zr_env_ops_t *ops) { return g_ops.exchange(ops); }

void ZrGetTimeOfDay(struct timeval *tv)
{
    const zr_env_ops_t *o = g_ops.load(std::memory_order_acquire);
    if (o != nullptr && o->gettimeofday_fn != nullptr)
        o->gettimeofday_fn(tv);
    else
        default_gettimeofday(tv);
}

uint64_t ZrWallUsec(void)
{
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

uint64_t ZrMonotonicUsec(void)
{
    const zr_env_ops_t *o = g_ops.load(std::memory_order_acquire);
    if (o != nullptr && o->monotonic_usec_fn != nullptr)
        return o->monotonic_usec_fn();
    return default_monotonic_usec();
}

const char *ZrGetenv(const char *name)
{
    const zr_env_ops_t *o = g_ops.load(std::memory_order_acquire);
    if (o != nullptr && o->getenv_fn != nullptr)
        return o->getenv_fn(name);
    return default_getenv(name);
}

void ZrSleepUsec(uint64_t usec)
{
    const zr_env_ops_t *o = g_ops.load(std::memory_order_acquire);
    if (o != nullptr && o->sleep_usec_fn != nullptr)
        o->sleep_usec_fn(usec);
    else
        default_sleep_usec(usec);
}

int ZrPoll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    const zr_env_ops_t *o = g_ops.load(std::memory_order_acquire);
    if (o != nullptr && o->poll_fn != nullptr)
        return o->poll_fn(fds, nfds, timeout_ms);
    return poll(fds, nfds, timeout_ms);
}

int ZrHostPath(const char *path, char *buf, size_t buflen)
{
    const zr_env_ops_t *o = g_ops.load(std::memory_order_acquire);
    const char *root = (o != nullptr && o->host_root != nullptr) ? o->host_root : "";
    if (buflen == 0)
        return ENAMETOOLONG;
    int n = snprintf(buf, buflen, "%s%s", root, path);
    if (n < 0 || (size_t)n >= buflen) {
        buf[0] = '\0';
        return ENAMETOOLONG;
    }
    return 0;
}

int ZrCondWaitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_usec)
{
    const zr_env_ops_t *o = g_ops.load(std::memory_order_acquire);
    bool installed = o != nullptr && o->gettimeofday_fn != nullptr;
    uint64_t now = ZrWallUsec();
    if (now >= deadline_usec)
        return ETIMEDOUT;
    // The condition waits on the real wall clock; under a test clock the
    // caller gets control back every millisecond to look at it again.
    uint64_t wait = installed ? 1000u : deadline_usec - now;
    struct timeval tv;
    default_gettimeofday(&tv);
    uint64_t until = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec + wait;
    struct timespec abs = {(time_t)(until / 1000000u), (long)(until % 1000000u) * 1000};
    if (pthread_cond_timedwait(cond, mutex, &abs) == ETIMEDOUT && ZrWallUsec() >= deadline_usec)
        return ETIMEDOUT;
    return 0;
}
