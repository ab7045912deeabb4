// The mount command's system calls on Linux.
#include "client/util/mountsys.h"
#include "libutil/zrhostcall.h"
#include "libutil/zrseam.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

namespace {

// Gives 0 or an errno value. ENODEV from mount(2) means the kernel knows no such file system type;
// only then is ZrHostMount tried, and its result stands unless it is ENOENT, in which case the
// caller still sees ENODEV.
int default_mount(const char *source, const char *target, const char *fstype, unsigned long flags, const void *data)
{
    if (mount(source, target, fstype, flags, data) == 0)
        return 0;
    // Saved before another call can change errno; a zero would read as success, so it becomes EIO.
    int e = errno != 0 ? errno : EIO;
    // A kernel without the client: the host that runs it in user space
    // mounts, when one listens.
    if (e == ENODEV) {
        int h = ZrHostMount(source, target, fstype, flags, data);
        if (h != ENOENT)
            return h;
    }
    return e;
}

// The result is the wait status of system() or pclose(), or -1 when no pipe opens. Output past
// outsz - 1 bytes is dropped and the text is always terminated.
int default_shell(const char *command, char *out, size_t outsz)
{
    if (out == nullptr || outsz == 0)
        return system(command);
    out[0] = '\0';
    FILE *fp = popen(command, "re");
    if (fp == nullptr)
        return -1;
    size_t n = fread(out, 1, outsz - 1, fp);
    out[n] = '\0';
    // Drained, so that the command never blocks on a full pipe.
    char sink[512];
    while (fread(sink, 1, sizeof sink, fp) > 0) {
    }
    return pclose(fp);
}

pid_t default_fork(void) { return fork(); }

// setsid() fails for a process group leader, so this belongs in a forked child.
int default_detach(void)
{
    if (setsid() < 0)
        return errno;
    if (chdir("/") != 0)
        return errno;
    // Descriptors 0 to 2 stay taken: a file opened later must never become
    // standard output or error by accident.
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return errno;
    for (int i = 0; i <= 2; i++)
        if (fd != i && dup2(fd, i) < 0)
            return errno;
    // With 0, 1 or 2 closed on entry, open() may return one of them; it is then in use and must
    // stay open.
    if (fd > 2)
        close(fd);
    return 0;
}

// openlog() may keep the pointer itself, so ident has to outlive the logging.
void default_log_open(const char *ident) { openlog(ident, LOG_PID, LOG_DAEMON); }
// The fixed "%s" keeps percent signs in text from being read as conversions.
void default_log(int priority, const char *text) { syslog(priority, "%s", text); }
void default_log_close(void) { closelog(); }

const mountsys_ops_t defaults = {
    .mount_fn = default_mount,
    .shell_fn = default_shell,
    .fork_fn = default_fork,
    .detach_fn = default_detach,
    .syslog_open_fn = default_log_open,
    .syslog_fn = default_log,
    .syslog_close_fn = default_log_close,
};

// Initialised at compile time, so static initialisers elsewhere can already call through it.
constinit ZrSeam<mountsys_ops_t> seam{defaults};

} // namespace

const mountsys_ops_t *MountSysInstall(const mountsys_ops_t *ops) { return seam.install(ops); }
const mountsys_ops_t *MountSysDefaults(void) { return &defaults; }

int MountSysMount(const char *source, const char *target, const char *fstype, unsigned long flags, const void *data)
{
    return seam.get(&mountsys_ops_t::mount_fn)(source, target, fstype, flags, data);
}
int MountSysShell(const char *command, char *out, size_t outsz)
{
    return seam.get(&mountsys_ops_t::shell_fn)(command, out, outsz);
}
pid_t MountSysFork(void) { return seam.get(&mountsys_ops_t::fork_fn)(); }
int MountSysDetach(void) { return seam.get(&mountsys_ops_t::detach_fn)(); }
void MountSysLogOpen(const char *ident) { seam.get(&mountsys_ops_t::syslog_open_fn)(ident); }
void MountSysLog(int priority, const char *text) { seam.get(&mountsys_ops_t::syslog_fn)(priority, text); }
void MountSysLogClose(void) { seam.get(&mountsys_ops_t::syslog_close_fn)(); }
