/*
 * Routes clock, environment, sleep, poll, user id and syslog calls through a table of function
 * pointers held by one seam. The defaults table forwards to the system, and ZrEnvInstall hands the
 * seam another table. ZrHostPath takes its path prefix from the same place, and ZrCondWaitUntil
 * measures its deadline on the clock behind ZrWallUsec.
 */
#include "libutil/zrenv.h"
#include "libutil/zrseam.h"

#include <errno.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void default_gettimeofday(struct timeval *tv) { gettimeofday(tv, nullptr); }

// Returns 0 if the clock cannot be read; nanoseconds are cut down to whole microseconds.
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
    // nanosleep writes the unslept time back into req, so a sleep interrupted by a signal resumes
    // with the remainder instead of starting over.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

uid_t default_geteuid(void) { return geteuid(); }
uid_t default_getuid(void) { return getuid(); }

void default_syslog(int priority, const char *text) { syslog(priority, "%s", text); }

const zr_env_ops_t defaults = {
    .gettimeofday_fn = default_gettimeofday,
    .monotonic_usec_fn = default_monotonic_usec,
    .getenv_fn = default_getenv,
    .sleep_usec_fn = default_sleep_usec,
    .host_root = "",
    .poll_fn = poll,
    .geteuid_fn = default_geteuid,
    .syslog_fn = default_syslog,
    .getuid_fn = default_getuid,
};

// constinit forces initialization at compile time, so static constructors in other files can
// already use the seam.
constinit ZrSeam<zr_env_ops_t> seam{defaults};

} // namespace

const zr_env_ops_t *ZrEnvInstall(const zr_env_ops_t *ops) { return seam.install(ops); }
const zr_env_ops_t *ZrEnvDefaults(void) { return &defaults; }

void ZrGetTimeOfDay(struct timeval *tv) { seam.get(&zr_env_ops_t::gettimeofday_fn)(tv); }

uint64_t ZrWallUsec(void)
{
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

uint64_t ZrMonotonicUsec(void) { return seam.get(&zr_env_ops_t::monotonic_usec_fn)(); }
const char *ZrGetenv(const char *name) { return seam.get(&zr_env_ops_t::getenv_fn)(name); }
void ZrSleepUsec(uint64_t usec) { seam.get(&zr_env_ops_t::sleep_usec_fn)(usec); }

int ZrPoll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    return seam.get(&zr_env_ops_t::poll_fn)(fds, nfds, timeout_ms);
}

uid_t ZrGetEuid(void) { return seam.get(&zr_env_ops_t::geteuid_fn)(); }
uid_t ZrGetUid(void) { return seam.get(&zr_env_ops_t::getuid_fn)(); }

void ZrSyslog(int priority, const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    // Text past 2047 characters is cut; the table's function receives a finished string, not a
    // format.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    seam.get(&zr_env_ops_t::syslog_fn)(priority, text);
}

// Joins root and path with no separator, so "/r" and "/etc" give "/r/etc". When the result does
// not fit, buf is left empty rather than holding a shortened path.
int ZrHostPath(const char *path, char *buf, size_t buflen)
{
    const char *root = seam.get(&zr_env_ops_t::host_root);
    if (buflen == 0)
        return ENAMETOOLONG;
    int n = snprintf(buf, buflen, "%s%s", root, path);
    if (n < 0 || (size_t)n >= buflen) {
        buf[0] = '\0';
        return ENAMETOOLONG;
    }
    return 0;
}

// Call with mutex held and test the condition again in a loop, since a return of 0 can also be a
// spurious wakeup or the end of a short slice.
int ZrCondWaitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_usec)
{
    const zr_env_ops_t *o = seam.installed();
    bool installed = o != nullptr && o->gettimeofday_fn != nullptr;
    uint64_t now = ZrWallUsec();
    // Returning here also keeps the unsigned subtraction below from wrapping.
    if (now >= deadline_usec)
        return ETIMEDOUT;
    // The condition waits on the real wall clock; under a test clock the
    // caller gets control back every millisecond to look at it again.
    uint64_t wait = installed ? 1000u : deadline_usec - now;
    struct timeval tv;
    default_gettimeofday(&tv);
    // The wait is added to real time, whatever clock the table supplies. Real time 10 s plus a
    // wait of 500000 gives 10 s and 500000000 ns.
    uint64_t until = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec + wait;
    struct timespec abs = {(time_t)(until / 1000000u), (long)(until % 1000000u) * 1000};
    // A timed-out slice is reported only once the ZrWallUsec clock has reached the deadline too.
    if (pthread_cond_timedwait(cond, mutex, &abs) == ETIMEDOUT && ZrWallUsec() >= deadline_usec)
        return ETIMEDOUT;
    return 0;
}
