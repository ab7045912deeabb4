// The HA monitor: a dead-man switch for the processes of a metadata server.
// A registered process checks in through the control device at least once
// per interval; when one misses its interval, or closes the control device
// while it asked for a reset on close, the node is reset through the
// platform layer, so that a hung server cannot go on writing to the shared
// disks after its peer took over. A second or so before a reset the monitor
// publishes one message that a process can wait for and read.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrlock.h"
#include "common/zrlist.h"
#include "include/zrerror.h"

#define HAMON_FSNAME_LEN 256
#define HAMON_LOG_LEN 2048
#define HAMON_DEFAULT_INTERVAL 5
// One tick every half second.
#define HAMON_TICK_USECS 500000

// One registered process; owned by HAmon_list (zone 0).
typedef struct _HAmon_proc {
    Link_t HAmon_link;
    int32_t HAmon_pid;                      // thread-group id
    int HAmon_death;                        // 1: reset when it closes the control device
    int64_t HAmon_clock;                    // monitor clock at its last check-in
    char HAmon_fsname[HAMON_FSNAME_LEN];    // for messages; always terminated
} HAmonProc_t;

typedef struct _HAmontimer {
    linuxif_timer_t ha_timer;
    void (*ha_TimerFunc)(unsigned long);
} HAmonTimer_t;

// Guarded by HAmon_spinlock (taken with interrupts saved: the check runs in
// timer context): every field below, the list and the message. Allocation,
// user copies, waits and sleeps happen outside it.
extern linuxif_spinlock_t HAmon_spinlock;
extern int ha_smith_interval;               // seconds
extern int HAmon_enabled;                   // 0 while suspended
extern int64_t HAmon_clock;                 // checks done so far
extern int HAmon_check_scheduled;           // 1 while the timer is armed
extern ListHdr_t HAmon_list;                // registration order
extern HAmonTimer_t HAmon_timer;
extern char HAmon_log[HAMON_LOG_LEN];
extern int HAmon_log_avail;                 // 1 while the message is unread

void HAmonInit(void);
// Module end: stops the timer and forgets every registration.
void HAmonShutdown(void);

// Check-in of the calling process (f_fsname is a user address of a name
// field of 256 bytes, of which 255 are read): 0, or 20 when a new entry
// cannot be allocated.
[[nodiscard]] ZrError_t HAmonUpdate(int f_death, const void *f_fsname);
[[nodiscard]] ZrError_t HAmonUpdateByPid(int32_t f_pid);
void HAmonStopproc(void);
// 0 reads the interval into *f_interval; otherwise sets it: 0, 6 while
// processes are registered, 11 outside 3 to 1000.
[[nodiscard]] ZrError_t HAmonSmithInterval(int32_t *f_interval);
[[nodiscard]] ZrError_t HAmonSuspend(void);
[[nodiscard]] ZrError_t HAmonResume(void);
void HAmonSmith(void);
void HAmonClearSmithOnClose(void);
// Waits for a message and copies 2048 bytes to the user address f_zr_buf: 0,
// ZR_ENOMEM, ZR_EFAULT for a bad address, or the wait's error (ZR_EINTR when
// interrupted).
[[nodiscard]] ZrError_t HAmonGetLog(void *f_zr_buf);
// The control device's close hook (every close).
void HAmonClose(void);
void HAmonCheck(unsigned long f_unused);
// HAmon_spinlock held.
void HAmonScheduleCheck(void);

// Platform back end.
void MdHaInitTimer(HAmonTimer_t *f_timer);
void MdHaScheduleTimer(HAmonTimer_t *f_timer, uint32_t f_usecs);
void MdHaCancelTimer(HAmonTimer_t *f_timer);
[[noreturn]] void MdReset(void);
