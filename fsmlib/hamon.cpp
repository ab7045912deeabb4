// The HA-monitor calls over the kernel client's control device, and the
// smith log.
#include "fsmlib/hamon.h"

#include "libutil/zrioctl.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrnet.h"
#include "libutil/zrpanic.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

constexpr size_t kErrText = 128;
constexpr size_t kLine = 2048;

// The process's descriptor of the control device, opened on first use.
pthread_mutex_t g_ctl_lock = PTHREAD_MUTEX_INITIALIZER;
int g_ctlfd = -1;

// buf must hold kErrText bytes, because that size is passed on with it. Each caller keeps the
// buffer on its own stack, so threads do not share message text.
const char *syserr(int code, char *buf) { return _FormatSysError(code, buf, kErrText); }

// -1 after reporting why; a failed open is tried again on the next call.
int open_device(void)
{
    char err[kErrText];
    int fd = ZrIoctlOpen(ZRFSCTL_DEVICE0, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "hamon_ioctl: Cannot open HA Monitor Control Device - %s\n", syserr(errno, err));
        return -1;
    }
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        // The message is built before the close, since the close may change errno.
        fprintf(stderr, "hamon_ioctl: Cannot get file flags for HA Monitor Device - %s\n", syserr(errno, err));
        (void)ZrIoctlClose(fd);
        return -1;
    }
    // The flag is added to those already set. It makes the kernel close the descriptor on exec, so
    // a program started by this process does not inherit it.
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        fprintf(stderr, "hamon_ioctl: Cannot set file flags for HA Monitor Device - %s\n", syserr(errno, err));
        (void)ZrIoctlClose(fd);
        return -1;
    }
    return fd;
}

int control_fd(void)
{
    // The lock covers both the test and the open, so two threads making their first call together
    // open the device once and share the descriptor.
    pthread_mutex_lock(&g_ctl_lock);
    if (g_ctlfd < 0)
        g_ctlfd = open_device();
    int fd = g_ctlfd;
    pthread_mutex_unlock(&g_ctl_lock);
    return fd;
}

int start_failed(const char *f_cmd, int f_errno)
{
    char err[kErrText];
    fprintf(stderr, "HaStartProcMon: hamon_ioctl(%s) failed: -- %s\n", f_cmd, syserr(f_errno, err));
    return -1;
}

} // namespace

int hamon_ioctl(uint32_t cmd, int value)
{
    int fd = control_fd();
    if (fd < 0)
        return -1;
    char err[kErrText];
    // v carries the value both ways: the request goes in and the kernel's answer comes back in the
    // same variable. HaGetIntervalTimer sends 0, and if the kernel stores 5, the result is 5.
    if (cmd == MON_SMITH_INTERVAL) {
        int32_t v = value;
        if (ZrIoctl(fd, cmd, &v) < 0) {
            fprintf(stderr, "hamon_ioctl: MON_SMITH_INTERVAL error - %s\n", syserr(errno, err));
            return -1;
        }
        return v;
    }
    // The two registering commands pass FsName along; the others reaching this point pass a null
    // argument.
    void *arg = cmd == MON_UPDATE || cmd == MON_DEATH ? FsName : nullptr;
    if (ZrIoctl(fd, cmd, arg) < 0) {
        fprintf(stderr, "hamon_ioctl: ioctl failed: -- %s\n", syserr(errno, err));
        return -1;
    }
    return 0;
}

int HaStartProcMon(int mon_death)
{
    uint32_t cmd = mon_death ? MON_DEATH : MON_UPDATE;
    if (hamon_ioctl(cmd, 0) < 0)
        return start_failed(mon_death ? "MON_DEATH" : "MON_UPDATE", errno);
    return 0;
}

void HaStatusUpdate(void)
{
    // There is no result to return, so a failed refresh shows only on the standard error stream.
    if (hamon_ioctl(MON_UPDATE, 0) < 0)
        (void)start_failed("MON_UPDATE", errno);
}

int HaStopProcMon(void) { return hamon_ioctl(MON_STOPPROC, 0); }
int HaSuspend(void) { return hamon_ioctl(MON_SUSPEND, 0); }
int HaResume(void) { return hamon_ioctl(MON_RESUME, 0); }
int HaSmith(void) { return hamon_ioctl(MON_SMITH, 0); }
int HaSmithNow(void) { return hamon_ioctl(MON_SMITH, 0); }
int HaClearSmithOnClose(void) { return hamon_ioctl(MON_SMITH_CLR_SOC, 0); }
int HaSetIntervalTimer(int value) { return hamon_ioctl(MON_SMITH_INTERVAL, value); }
int HaGetIntervalTimer(void) { return hamon_ioctl(MON_SMITH_INTERVAL, 0); }

void HaCloseControlDevice(void)
{
    // The descriptor is taken out and reset under the lock, so of two concurrent callers only one
    // gets it to close. The close itself runs after the lock is released.
    pthread_mutex_lock(&g_ctl_lock);
    int fd = g_ctlfd;
    g_ctlfd = -1;
    pthread_mutex_unlock(&g_ctl_lock);
    if (fd >= 0)
        (void)ZrIoctlClose(fd);
}

void HaLogSmith(const char *f_format, ...)
{
    char msg[kLine];
    va_list ap;
    va_start(ap, f_format);
    ZrVsnprintf(msg, sizeof msg, f_format, ap);
    va_end(ap);
    msg[sizeof msg - 1] = '\0';

    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    time_t secs = tv.tv_sec;
    struct tm tm;
    if (localtime_r(&secs, &tm) == nullptr)
        return;
    // The newline always fits, so a long message cannot run into the next
    // line of the log.
    char line[kLine];
    // The month counts from zero and the year from 1900, so a tm_year of 125 prints as 25; 987654
    // microseconds print as 987.
    int n = ZrSnprintf(line, sizeof line - 1, "%02d/%02d/%02d %02d:%02d:%02d.%03d %s", tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000), msg);
    // At most 2046 characters are kept, whatever length is reported. The time stamp and its blank
    // take 22, leaving 2024 for the message; the newline then lands at index 2046 at the latest. A
    // negative result leaves a bare newline.
    size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof line - 2 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';

    const char *dir = GetZrfsDebugDir();
    char path[1024];
    // A path that does not fit drops the entry instead of opening a file under a cut-off name.
    if (ZrSnprintf(path, sizeof path, "%s/smithlog", dir) >= static_cast<int>(sizeof path))
        return;
    int fd = zropen(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return;
    // One write per line on a descriptor opened for appending: lines of
    // concurrent writers do not mix.
    (void)!write(fd, line, len);
    (void)fsync(fd);
    close(fd);
    // The directory too, so that a log created just now survives a reset.
    int dfd = zropen(dir, O_RDONLY, 0);
    if (dfd < 0)
        return;
    (void)fsync(dfd);
    close(dfd);
}
