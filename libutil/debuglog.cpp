/*
 * Turns log calls into lines in an append-only file and shifts that file to numbered names once it
 * grows past a set size. The two writer wrappers translate a level and forward to __zrfs_logfn,
 * which does nothing until another function is stored there. LogToFile builds a line, writes it,
 * counts its bytes and rotates when the limit is passed. SetupLogFile chooses the target and
 * limits, and each call is balanced by a CloseLog, the last of which resets the state.
 */
#include "libutil/zrlog.h"
#include "libutil/zrenv.h"
#include "libutil/zrthread.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

// Indexed by log level, so level 3 prints E; LogToFile checks the range 0 to 5 before indexing.
const char log_levels[7] = "DIWEFC";

void __zrfs_logfn_default(int level, const char *fmt, ...) {}
void __zrfs_debugfn_default(int level, const char *fmt, ...) {}

// Both pointers start at empty functions, so a call made before another function is stored needs
// no null test.
zrfs_logfunc_t __zrfs_logfn = __zrfs_logfn_default;
zrfs_debugfunc_t __zrfs_debugfn = __zrfs_debugfn_default;

// The debug log; every field is guarded by __zrfs_debug_lock.
thread_mutex_t __zrfs_debug_lock = THREAD_MUTEX_INITIALIZER;
// Starts as standard output; -1 means no descriptor, and LogToFile then writes nothing.
// Descriptors 0 to 2 are never closed here.
int __zrfs_log_file_fd = 1;
char *__zrfs_log_file_name = nullptr;
uint64_t __zrfs_log_file_size = 0;
int __zrfs_log_file_count = 0;
// Bytes counted towards the size limit, seeded from the existing file by SetupLogFile and set back
// to 0 after a rotation.
uint64_t __zrfs_log_file_end = 0;
int __zrfs_log_file_open_count = 0;

// Writer level to log level: info 1, debug 0, warning 2, error 3, fatal 4,
// critical 5; -1 drops the line.
static int map_writer_level(int level)
{
    switch (level) {
    case 0: return 1;
    case 1: return 0;
    case 2: return 2;
    case 3: return 3;
    case 4: return 4;
    case 7: return 5;
    default: return -1;
    }
}

void _writelog_wrapper(int level, const char *msg)
{
    int l = map_writer_level(level);
    if (l >= 0)
        __zrfs_logfn(l, "%s", msg);
}

void _mylog_wrapper(int level, const char *fmt, va_list ap)
{
    int l = map_writer_level(level);
    if (l < 0)
        return;
    char buf[2048];
    ZrVsnprintf(buf, sizeof buf, fmt, ap);
    // The finished text goes through "%s", so percent signs in it are not read as format
    // directives.
    __zrfs_logfn(l, "%s", buf);
}

void qvfs_log_init_defaults(void)
{
    // A writer that is already set stays in place.
    if (WriteLog == nullptr)
        WriteLog = _writelog_wrapper;
}

static int open_log(const char *name)
{
    // O_APPEND puts each write at the current end of the file, even when another process appends
    // too; O_CLOEXEC keeps the descriptor out of executed programs.
    return open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

static bool exists(const char *path)
{
    // Any stat failure counts as absent, including a dangling link or a directory that may not be
    // searched.
    struct stat st;
    return stat(path, &st) == 0;
}

// Called with __zrfs_debug_lock held (or by the public wrapper).
static int rotate_locked(int count, const char *filename)
{
    if (__zrfs_log_file_fd >= 0 && __zrfs_log_file_fd > 2)
        close(__zrfs_log_file_fd);
    __zrfs_log_file_fd = -1;
    if (filename == nullptr)
        return -1;

    int rc = 0;
    char src[4096];
    char dst[4096];
    // Numbered files left beyond the configured count stay in the shift.
    for (;;) {
        // A name that does not fit sets rc to -1 and skips the shift, but the log is still
        // reopened below.
        if (ZrSnprintf(dst, sizeof dst, "%s_%d", filename, count + 1) >= (int)sizeof dst) {
            rc = -1;
            break;
        }
        if (!exists(dst))
            break;
        count++;
    }
    if (rc == 0 && count > 0) {
        ZrSnprintf(dst, sizeof dst, "%s_%d", filename, count);
        unlink(dst);
        // Works from the oldest number down, so each rename lands on a name that was just vacated.
        // With count 2 and an extra _3 on disk, count becomes 3: _3 is removed, _2 becomes _3, _1
        // becomes _2 and the live file becomes _1.
        for (int n = count; n >= 1; n--) {
            if (n == 1)
                ZrSnprintf(src, sizeof src, "%s", filename);
            else
                ZrSnprintf(src, sizeof src, "%s_%d", filename, n - 1);
            ZrSnprintf(dst, sizeof dst, "%s_%d", filename, n);
            if (exists(src) && rename(src, dst) != 0) {
                rc = -1;
                break;
            }
        }
    }
    // Reopened even after a failed rename, so the log keeps its lines.
    __zrfs_log_file_fd = open_log(filename);
    if (__zrfs_log_file_fd < 0)
        rc = -1;
    return rc;
}

// Takes the lock itself, so code already holding it, such as LogToFile, calls rotate_locked
// instead.
int RotateLogs(int count, const char *filename)
{
    thread_mutex_lock(&__zrfs_debug_lock);
    int rc = rotate_locked(count, filename);
    thread_mutex_unlock(&__zrfs_debug_lock);
    return rc;
}

void LogToFile(int level, const char *fmt, ...)
{
    if (level < 0 || level > 5)
        return;
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    char when[64];
    struct tm tm;
    time_t secs = tv.tv_sec;
    if (localtime_r(&secs, &tm) == nullptr || strftime(when, sizeof when, "%Y%m%d %H:%M:%S", &tm) == 0)
        strcpy(when, "????");
    int tid = (int)gettid();

    char line[1024];
    int n = ZrSnprintf(line, sizeof line, level <= 1 ? " %c [%s.%06d %d] " : "(%c)[%s.%06d %d] ",
                       log_levels[level], when, (int)tv.tv_usec, tid);
    int m = -1;
    if (n >= 0 && n < (int)sizeof line) {
        va_list ap;
        va_start(ap, fmt);
        m = ZrVsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
        va_end(ap);
    }
    // A line that does not fit whole is replaced, not cut. After a 40-byte prefix, 983 message
    // bytes fit beside the terminator, and 984 make 1024 and trigger the replacement.
    if (m < 0 || n + m >= (int)sizeof line)
        ZrSnprintf(line, sizeof line, "(E) [%s] log message overflowed\n", when);
    size_t len = strlen(line);

    // Formatting is done before the lock is taken; the write, the count and the rotation share one
    // hold, so no other thread writes to a descriptor that is being swapped.
    thread_mutex_lock(&__zrfs_debug_lock);
    if (__zrfs_log_file_fd >= 0) {
        ssize_t w = write(__zrfs_log_file_fd, line, len);
        // A failed write adds nothing rather than wrapping the count.
        len = w > 0 ? (size_t)w : 0;
    }
    __zrfs_log_file_end += len;
    // Checked after the write, so the line that crosses the limit stays in the old file. With a
    // limit of 100, reaching exactly 100 does not rotate, while 105 does. A limit of 0 turns
    // rotation off.
    if (__zrfs_log_file_size != 0 && __zrfs_log_file_end > __zrfs_log_file_size) {
        if (__zrfs_log_file_fd >= 0) {
            static const char rot[] = "Rotating Log File\n";
            if (write(__zrfs_log_file_fd, rot, sizeof rot - 1) < 0) {
                // rotation goes ahead; the marker line is only informative
            }
            rotate_locked(__zrfs_log_file_count, __zrfs_log_file_name);
        }
        __zrfs_log_file_end = 0;
    }
    thread_mutex_unlock(&__zrfs_debug_lock);
}

// Returns 1 on success and 0 on failure. A null name or a failed copy returns before any shared
// state changes, so the earlier setup stays in force.
int SetupLogFile(const char *filename, uint64_t filesize, int filecount)
{
    if (filename == nullptr)
        return 0;
    char *copy = strdup(filename);
    if (copy == nullptr)
        return 0;
    thread_mutex_lock(&__zrfs_debug_lock);
    free(__zrfs_log_file_name);
    __zrfs_log_file_name = copy;
    __zrfs_log_file_size = filesize;
    __zrfs_log_file_count = filecount;
    // A previous opener's descriptor is replaced, not leaked.
    if (__zrfs_log_file_fd > 2)
        close(__zrfs_log_file_fd);
    int ok;
    // The name "-" selects standard error, and the zero size keeps rotation from being tried on
    // it.
    if (strcmp(filename, "-") == 0) {
        __zrfs_log_file_fd = 2;
        __zrfs_log_file_size = 0;
        __zrfs_log_file_open_count++;
        ok = 1;
    } else {
        struct stat st;
        // The file is opened for appending, so bytes already in it count. With 900 present and a
        // limit of 1000, another 101 bytes cause a rotation.
        __zrfs_log_file_end = stat(filename, &st) == 0 ? (uint64_t)st.st_size : 0;
        __zrfs_log_file_fd = open_log(filename);
        __zrfs_log_file_open_count++;
        ok = __zrfs_log_file_fd >= 0 ? 1 : 0;
    }
    thread_mutex_unlock(&__zrfs_debug_lock);
    return ok;
}

void CloseLog(void)
{
    thread_mutex_lock(&__zrfs_debug_lock);
    // Only the last of several openers gets past this test. Without a name nothing is open, and
    // the short circuit leaves the count alone.
    if (__zrfs_log_file_name == nullptr || --__zrfs_log_file_open_count > 0) {
        thread_mutex_unlock(&__zrfs_debug_lock);
        return;
    }
    if (strcmp(__zrfs_log_file_name, "-") != 0) {
        if (__zrfs_log_file_fd > 2) {
            fsync(__zrfs_log_file_fd);
            close(__zrfs_log_file_fd);
        }
        // Later LogToFile calls see -1 and skip the write instead of using a closed descriptor
        // number.
        __zrfs_log_file_fd = -1;
    }
    free(__zrfs_log_file_name);
    __zrfs_log_file_name = nullptr;
    __zrfs_log_file_open_count = 0;
    __zrfs_log_file_count = 0;
    __zrfs_log_file_size = 0;
    __zrfs_log_file_end = 0;
    thread_mutex_unlock(&__zrfs_debug_lock);
}

// Any output pointer may be null. The values are read under one hold of the lock, so they belong
// to the same setup; with no log set, filename becomes an empty string.
void GetLogFileInfo(int *isset, int *fd, char *filename, size_t filename_len, uint64_t *filesize,
                    int *filecount)
{
    thread_mutex_lock(&__zrfs_debug_lock);
    if (isset != nullptr)
        *isset = __zrfs_log_file_name != nullptr;
    if (fd != nullptr)
        *fd = __zrfs_log_file_fd;
    if (filename != nullptr && filename_len > 0)
        ZrSnprintf(filename, filename_len, "%s", __zrfs_log_file_name ? __zrfs_log_file_name : "");
    if (filesize != nullptr)
        *filesize = __zrfs_log_file_size;
    if (filecount != nullptr)
        *filecount = __zrfs_log_file_count;
    thread_mutex_unlock(&__zrfs_debug_lock);
}
