// The system calls of the mount command, as one seam (the shape is written at
// the top of libutil/zrenv.h): mount(2), the commands it runs through the
// shell, the fork and detach of a background mount, and the system log. Tests
// install a table that records the mount call with its data and scripts the
// answers, so the whole flow runs without privileges; the host program of the
// user-space client installs one whose mount call reaches it. Paths the
// command reads or writes ("/etc/mtab", "/proc/...") come through the
// environment seam's host root, and its sleeps through that seam's sleep.
#pragma once
#include <sys/types.h>
#include <cstddef>

struct mountsys_ops_t {
    // mount(2): 0, or the system error number of the failure. `data` is the
    // mount-argument record, read (with what it points to) during the call.
    int (*mount_fn)(const char *source, const char *target, const char *fstype, unsigned long flags,
                    const void *data) = nullptr;
    // Runs a command through the system shell. With `out`, up to outsz - 1
    // bytes of its standard output are kept there, NUL-terminated. Returns the
    // wait status, or -1 when it could not be run.
    int (*shell_fn)(const char *command, char *out, size_t outsz) = nullptr;
    // fork(2): the child's id in the parent, 0 in the child, -1 with errno.
    pid_t (*fork_fn)(void) = nullptr;
    // Makes the background child a daemon: new session, working directory
    // "/", descriptors 0 to 2 on /dev/null. 0, or a system error number.
    int (*detach_fn)(void) = nullptr;
    // The system log: open with an identity, one entry at a priority, close.
    void (*syslog_open_fn)(const char *ident) = nullptr;
    void (*syslog_fn)(int priority, const char *text) = nullptr;
    void (*syslog_close_fn)(void) = nullptr;
};

const mountsys_ops_t *MountSysInstall(const mountsys_ops_t *ops);
const mountsys_ops_t *MountSysDefaults(void);

int MountSysMount(const char *source, const char *target, const char *fstype, unsigned long flags,
                  const void *data);
int MountSysShell(const char *command, char *out, size_t outsz);
pid_t MountSysFork(void);
int MountSysDetach(void);
void MountSysLogOpen(const char *ident);
void MountSysLog(int priority, const char *text);
void MountSysLogClose(void);
