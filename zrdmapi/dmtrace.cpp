// The library's trace: lines go to "dmapi.log" in the debug directory, only
// when that file already exists.
#include "zrdmapi/dmint.h"
#include "libutil/zrenv.h"
#include "libutil/zrpanic.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

// Starts at 1 so that the first trace line tries the file; a failed open drops it to 0, and
// zrdmapi_debug then returns before taking the lock until dm_trace_reset raises it again.
int zrdmapi_debug_flags = 1;

namespace {

// Guards the descriptor and the file name; the depth is atomic because enter and leave change it
// without this lock.
pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;
int zrdmapi_debug_fd = -1;
char zrdmapi_debug_file[1024];
char zrdmapi_debug_header[256] = "ZrDmapiDebug";
std::atomic<int> zrdmapi_call_depth{0};

// Called with trace_lock held; false switches tracing off for good.
bool open_trace(void)
{
    if (zrdmapi_debug_file[0] == '\0')
        snprintf(zrdmapi_debug_file, sizeof zrdmapi_debug_file, "%s/dmapi.log", GetZrfsDebugDir());
    // Without O_CREAT a missing file stays missing and the mode goes unused; O_NOFOLLOW makes a
    // symbolic link as the last path component fail too.
    zrdmapi_debug_fd = open(zrdmapi_debug_file, O_APPEND | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (zrdmapi_debug_fd >= 0)
        return true;
    if (errno != ENOENT)
        ZrSyslog(LOG_DEBUG, "zrdmapi_debug: open(%s) failed, errno/%d.", zrdmapi_debug_file, errno);
    __atomic_store_n(&zrdmapi_debug_flags, 0, __ATOMIC_RELAXED);
    return false;
}

} // namespace

void zrdmapi_debug(const char *message, ...)
{
    if (__atomic_load_n(&zrdmapi_debug_flags, __ATOMIC_RELAXED) == 0)
        return;
    // Declared ahead of the lock, open and write calls, so both later returns give the caller back
    // its errno.
    DmKeepErrno keep;
    pthread_mutex_lock(&trace_lock);
    if (zrdmapi_debug_fd < 0 && !open_trace()) {
        pthread_mutex_unlock(&trace_lock);
        return;
    }
    int depth = zrdmapi_call_depth.load(std::memory_order_relaxed);
    // More leaves than enters give a negative depth, which printf would take as left-justify plus
    // a width: -3 would still indent by three.
    if (depth < 0) {
        zrdmapi_call_depth.store(0, std::memory_order_relaxed);
        depth = 0;
    }
    char msg[1024];
    va_list ap;
    va_start(ap, message);
    vsnprintf(msg, sizeof msg, message, ap);
    va_end(ap);
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    char when[32] = "????";
    struct tm tm;
    time_t secs = tv.tv_sec;
    if (localtime_r(&secs, &tm) != nullptr)
        strftime(when, sizeof when, "%m%d %H:%M:%S", &tm);
    char line[2048];
    int n = snprintf(line, sizeof line, "%s.%06d: %s(pid %d): %*s%s", when, static_cast<int>(tv.tv_usec),
                     zrdmapi_debug_header, static_cast<int>(getpid()), depth, "", msg);
    // snprintf reports the untruncated length, so a result of 3000 must be cut to 2047, the
    // characters line really holds.
    size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    for (int tries = 0; tries < 3; tries++) {
        ssize_t w = write(zrdmapi_debug_fd, line, len);
        if (w == static_cast<ssize_t>(len))
            break;
        int e = errno;
        ZrSyslog(LOG_DEBUG, "zrdmapi_debug: write(%s) failed.", zrdmapi_debug_file);
        // A descriptor that is no longer open is replaced by open_trace and the line written
        // again, three attempts at most.
        if (e != EBADF || !open_trace())
            break;
    }
    pthread_mutex_unlock(&trace_lock);
}

void zrdmapi_trace_enter(void) { zrdmapi_call_depth.fetch_add(1, std::memory_order_relaxed); }
void zrdmapi_trace_leave(void) { zrdmapi_call_depth.fetch_sub(1, std::memory_order_relaxed); }

DmTraceScope::DmTraceScope(const char *name)
{
    // Traced before the depth rises, so the name stands at the caller's indent and lines inside
    // the call one column deeper.
    zrdmapi_debug("%s\n", name);
    zrdmapi_trace_enter();
}

DmTraceScope::~DmTraceScope() { zrdmapi_trace_leave(); }

int dm_fail(const char *name, int e)
{
    zrdmapi_debug("%s: failed, errno/%d\n", name, e);
    errno = e;
    return -1;
}

int dm_success(const char *name)
{
    zrdmapi_debug("%s: success\n", name);
    return 0;
}

void dm_trace_reset(const char *trace_file)
{
    pthread_mutex_lock(&trace_lock);
    if (zrdmapi_debug_fd >= 0)
        close(zrdmapi_debug_fd);
    zrdmapi_debug_fd = -1;
    // An empty name makes the next open_trace build the default path.
    snprintf(zrdmapi_debug_file, sizeof zrdmapi_debug_file, "%s", trace_file != nullptr ? trace_file : "");
    zrdmapi_call_depth.store(0);
    __atomic_store_n(&zrdmapi_debug_flags, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&trace_lock);
}

void zrdmapi_reset_for_tests(const char *trace_file)
{
    dm_core_reset();
    dm_handle_reset();
    dm_trace_reset(trace_file);
}
