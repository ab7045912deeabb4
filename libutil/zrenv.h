// User-space seams: one way to replace the platform in tests.
//
// Code that reads time, the environment, host files, devices or the network
// reaches them through a seam, so a test can move time, hide a file or fake a
// device without touching the code under test. Every seam has the same shape:
//   - `<seam>_ops_t`: a plain table of function pointers (and fixed roots);
//     a member left null means the default, so a test fills in only what it
//     fakes;
//   - `<Seam>Install(ops)`: installs the table (null: the defaults) and
//     returns the one it replaced; installing that again restores it. The
//     table is read on every call, so it must outlive its installation;
//   - `<Seam>Defaults()`: the full default table, for fakes that pass some
//     calls through;
//   - its source answers every call through a `ZrSeam` (libutil/zrseam.h);
//   - tests install through `ScopedInstall` (tests/support/seam_scope.h),
//     which restores the previous table when it goes out of scope.
// The seams, nine: this one (zr_env_ops_t: ZrEnvInstall), the network
// layer's (zrnet_ops_t: ZrNetInstall, libutil/zrnet.h), the device seam
// (devaccess_ops_t: DevAccessInstall, fsmlib/devaccess.h), the kernel
// client's control device and per-file requests (zr_ioctl_ops_t:
// ZrIoctlInstall, libutil/zrioctl.h), the mount command's system calls
// (mountsys_ops_t: MountSysInstall, client/util/mountsys.h), the HA
// manager's external commands (hm_ext_ops_t: HmExtInstall,
// qvhamgr/hmdaemon.h), and the policy library's three: its install
// directories and data-management calls (qvpol_ops_t: QvPolInstall,
// qvpolicy/lib/qvpolseam.h), its link to the policy daemons
// (qvpol_link_ops_t: QvPolLinkInstall, qvpolicy/lib/qvpollink.h) and the
// daemon link's name service (qvpol_ns_ops_t: QvPolNsInstall,
// qvpolicy/lib/qvpoladdr.h). There is one clock: every user-space reading
// of time comes from this seam.
//
// This seam carries the wall clock, the monotonic clock, the environment and
// fixed host paths, sleeps when the sleep itself is not what is being
// measured, waits for descriptors, and lines for the system log.
#pragma once
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

struct zr_env_ops_t {
    // Wall-clock time of day.
    void (*gettimeofday_fn)(struct timeval *tv) = nullptr;
    // The system monotonic clock in microseconds.
    uint64_t (*monotonic_usec_fn)(void) = nullptr;
    // Environment lookup; null when the variable is not set.
    const char *(*getenv_fn)(const char *name) = nullptr;
    // Sleep for pacing (service threads, the watcher's pauses).
    void (*sleep_usec_fn)(uint64_t usec) = nullptr;
    // Prefix put in front of fixed absolute host paths ("/proc/...", marker
    // files); null or "" for the real root.
    const char *host_root = nullptr;
    // Readiness wait with a time limit in milliseconds (-1: none). A test's
    // version can report a time-out at once and move its clock instead.
    int (*poll_fn)(struct pollfd *fds, nfds_t nfds, int timeout_ms) = nullptr;
    // Effective user id of the process (privilege decisions).
    uid_t (*geteuid_fn)(void) = nullptr;
    // One line to the system log at a syslog priority.
    void (*syslog_fn)(int priority, const char *text) = nullptr;
    // Real user id of the process (set-id checks).
    uid_t (*getuid_fn)(void) = nullptr;
};

const zr_env_ops_t *ZrEnvInstall(const zr_env_ops_t *ops);
const zr_env_ops_t *ZrEnvDefaults(void);

void ZrGetTimeOfDay(struct timeval *tv);
uint64_t ZrWallUsec(void);
uint64_t ZrMonotonicUsec(void);
const char *ZrGetenv(const char *name);
void ZrSleepUsec(uint64_t usec);
int ZrPoll(struct pollfd *fds, nfds_t nfds, int timeout_ms);
uid_t ZrGetEuid(void);
uid_t ZrGetUid(void);
// Formats into 2048 bytes (cut beyond) and hands the text to the system log.
void ZrSyslog(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Waits on cond (mutex held) until it is signalled or the seam's wall clock
// reaches deadline_usec: ETIMEDOUT once the deadline has passed, else 0 (woken,
// perhaps spuriously: the caller checks its condition and waits again with the
// same deadline). Under an installed clock the real wait is cut into short
// slices, so that clock alone decides when the time is up.
int ZrCondWaitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_usec);

// Composes the host root and an absolute host path into buf. Returns 0, or
// ENAMETOOLONG when the result does not fit (buf then holds "").
[[nodiscard]] int ZrHostPath(const char *path, char *buf, size_t buflen);
