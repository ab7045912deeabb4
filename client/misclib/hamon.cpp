// The HA monitor (node fencing): registrations, the half-second check,
// warnings and requested resets.
#include "client/misclib/zrhamon.h"

#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"

// Keeps a list of registered processes and resets the node when one of them stops checking in.
// HAmonUpdate registers the caller or refreshes its check-in; each timer tick then advances
// HAmon_clock, compares every entry's last check-in with it, and warns or resets. Messages pass
// through the one-message buffer HAmon_log to a reader sleeping in HAmonGetLog. The list, the
// clock, the flags and the buffer are guarded by HAmon_spinlock, which is released before anything
// that sleeps, touches user memory or resets the node. HAmonInit must run before the other calls.
extern ModuleLogInfo_t hamon_log;

namespace {
[[maybe_unused]] const char zr_srcfile[] = "client/misclib/hamon";

const char kMsgWarn[] = "SMITH possibly imminent, monitored process within one second of timer expiration";
const char kMsgClose[] = "SMITH possibly imminent due to unclean shutdown of shared file system";
const char kMsgSelf[] = "invoking self-smith";

// Performance-clock time of the last arming of the timer; 0 while the list
// is empty. Guarded by HAmon_spinlock.
uint64_t HAmon_armed_at = 0;

// HAmon_spinlock must be held, and the entry found stays valid only while it is, unless the caller
// unlinks it. Entries are keyed by thread group id, so all threads of a process share one.
HAmonProc_t *find_proc(int32_t f_pid)
{
    for (Link_t *l = HAmon_list.h_first; l != nullptr; l = l->n_next) {
        HAmonProc_t *p = static_cast<HAmonProc_t *>(l->n_data);
        if (p->HAmon_pid == f_pid)
            return p;
    }
    return nullptr;
}

void free_proc(HAmonProc_t *p) { zrZoneFree(p, sizeof(HAmonProc_t), noZone); }

// HAmon_spinlock held: the message overwrites an unread one and wakes the
// readers.
void publish(int64_t f_pid, const char *f_fsname, const char *f_text)
{
    (void)linuxif_snprintf(HAmon_log, sizeof HAmon_log, "PID %lld: FS \"%s\": %s", static_cast<long long>(f_pid),
                           f_fsname, f_text);
    // Set before the wake-up, since a woken reader tests this flag again and sleeps on if it is 0.
    HAmon_log_avail = 1;
    ZrBcastSignal(&FsList.fi_hamonlogavail);
}

void publish_locked(int64_t f_pid, const char *f_fsname, const char *f_text)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    publish(f_pid, f_fsname, f_text);
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
}

// A requested reset: the message first, then a second for a reader of it
// to record it, then the reset itself.
[[noreturn]] void announced_reset(int64_t f_pid, const char *f_fsname, const char *f_text)
{
    // Takes the spin lock itself and is followed by a sleep, so callers must have released
    // HAmon_spinlock.
    publish_locked(f_pid, f_fsname, f_text);
    (void)ZrWait(1000000);
    MdReset();
}

// Removes the caller's entry (HAmon_spinlock held); the entry is returned
// for freeing after the lock is released.
HAmonProc_t *unlink_caller(void)
{
    HAmonProc_t *p = find_proc(linuxif_get_tgid());
    if (p != nullptr) {
        RemoveNode(&HAmon_list, &p->HAmon_link);
        // Matters when the last entry has gone: the list is then empty and the timer is cancelled.
        // Otherwise the pending check stands.
        HAmonScheduleCheck();
    }
    return p;
}

// Suspend keeps the list, the clock and the ticks; only resets and messages
// are withheld.
ZrError_t set_enabled(int f_on)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    HAmon_enabled = f_on;
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    return ZR_OK;
}

} // namespace

linuxif_spinlock_t HAmon_spinlock = LINUXIF_SPINLOCK_INITIALIZER;
int ha_smith_interval = HAMON_DEFAULT_INTERVAL;
int HAmon_enabled = 1;
// Counts ticks, not time. It stands still while no check runs, which does no harm because a new
// entry starts from its current value.
int64_t HAmon_clock = 0;
int HAmon_check_scheduled = 0;
ListHdr_t HAmon_list = {nullptr, nullptr};
HAmonTimer_t HAmon_timer = {};
char HAmon_log[HAMON_LOG_LEN];
// 1 while HAmon_log holds a message nobody has read.
int HAmon_log_avail = 0;

void HAmonInit(void)
{
    linuxif_spinlock_init(&HAmon_spinlock);
    InitHdr(&HAmon_list);
    HAmon_timer.ha_TimerFunc = HAmonCheck;
    MdHaInitTimer(&HAmon_timer);
    ha_smith_interval = HAMON_DEFAULT_INTERVAL;
    HAmon_enabled = 1;
    HAmon_clock = 0;
    HAmon_check_scheduled = 0;
    HAmon_armed_at = 0;
    HAmon_log[0] = '\0';
    HAmon_log_avail = 0;
}

void HAmonShutdown(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    ListHdr_t gone;
    InitHdr(&gone);
    // Emptying the list under the lock stops a concurrent check from finding the entries or arming
    // the timer again, so they can be freed after the lock is released.
    MoveList(&HAmon_list, &gone);
    HAmonScheduleCheck();
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    // A check that was already running finishes before the timer is gone.
    (void)linuxif_del_timer(&HAmon_timer.ha_timer);
    while (void *p = RemoveFirstNode(&gone))
        free_proc(static_cast<HAmonProc_t *>(p));
}

ZrError_t HAmonUpdate(int f_death, const void *f_fsname)
{
    // Allocation and the copy from user memory may sleep, so both come before the spin lock, even
    // if the process turns out to be registered and the entry is not needed.
    HAmonProc_t *n = static_cast<HAmonProc_t *>(zrZoneAlloc(sizeof(HAmonProc_t), ALLOC_NORM, noZone));
    if (n != nullptr) {
        n->HAmon_fsname[0] = '\0';
        // At most HAMON_FSNAME_LEN - 1 bytes are copied, so this last byte keeps the name
        // terminated. A failed copy is only traced; registration goes on.
        n->HAmon_fsname[HAMON_FSNAME_LEN - 1] = '\0';
        if (linuxif_copy_from_user(n->HAmon_fsname, f_fsname, HAMON_FSNAME_LEN - 1) != 0)
            ZRTRACE(hamon_log, 0x2, "HAmonUpdate: fsname <unknown>");
    }
    int32_t pid = linuxif_get_tgid();
    ZrError_t err = ZR_OK;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    HAmonProc_t *p = find_proc(pid);
    // Already registered: the check-in is refreshed and the name given at first registration
    // stays.
    if (p != nullptr) {
        // A check-in never clears reset on close.
        p->HAmon_clock = HAmon_clock;
        if (f_death)
            p->HAmon_death = 1;
    } else if (n == nullptr) {
        // A failed allocation is an error only for a new registration; a check-in needs no memory.
        err = ZR_ENOMEM;
    } else {
        n->HAmon_pid = pid;
        n->HAmon_clock = HAmon_clock;
        n->HAmon_death = f_death ? 1 : 0;
        InitNode(&n->HAmon_link, n);
        bool first = EmptyList(&HAmon_list);
        AppendNode(&HAmon_list, &n->HAmon_link);
        if (first)
            HAmonScheduleCheck();
        // The list owns the entry now; clearing n keeps it from being freed below.
        n = nullptr;
    }
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    if (n != nullptr)
        free_proc(n);
    return err;
}

// Refreshes another process's check-in. An unregistered pid is ignored and still gives ZR_OK.
ZrError_t HAmonUpdateByPid(int32_t f_pid)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    HAmonProc_t *p = find_proc(f_pid);
    if (p != nullptr)
        p->HAmon_clock = HAmon_clock;
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    return ZR_OK;
}

// Ends monitoring without a reset, even if the entry asked for one on close.
void HAmonStopproc(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    HAmonProc_t *p = unlink_caller();
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    if (p != nullptr)
        free_proc(p);
}

ZrError_t HAmonSmithInterval(int32_t *f_interval)
{
    // Zero is a query: the current interval is written back. It is read without the lock, hence
    // the atomic access.
    if (*f_interval == 0) {
        *f_interval = __atomic_load_n(&ha_smith_interval, __ATOMIC_RELAXED);
        return ZR_OK;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    ZrError_t err = ZR_OK;
    // The limit may not change under a monitored process. Holding the lock through the store keeps
    // one from registering in between. A non-empty list gives ZR_EBUSY even for a value out of
    // range.
    if (!EmptyList(&HAmon_list)) {
        ZRTRACE(hamon_log, 0x2, "HAmonSmithInterval: HAmon_list must be empty to override the default interval");
        err = ZR_EBUSY;
    } else if (static_cast<uint32_t>(*f_interval) - 3u <= 997u) {
        __atomic_store_n(&ha_smith_interval, *f_interval, __ATOMIC_RELAXED);
    } else {
        ZRTRACE(hamon_log, 0x2, "HAmonSmithInterval: override value (%d) is out of range", *f_interval);
        err = ZR_EINVAL;
    }
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    return err;
}

ZrError_t HAmonSuspend(void) { return set_enabled(0); }
// Ticks went on during the suspension, so a process that fell past the limit meanwhile brings the
// reset at the next check unless it checks in first.
ZrError_t HAmonResume(void) { return set_enabled(1); }

// The caller need not be registered. While suspended this returns without a message or a reset.
void HAmonSmith(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    int enabled = HAmon_enabled;
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    if (enabled)
        announced_reset(linuxif_get_tgid(), "None", kMsgSelf);
}

// Withdraws only the reset on close; the entry stays listed and must still check in.
void HAmonClearSmithOnClose(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    HAmonProc_t *p = find_proc(linuxif_get_tgid());
    if (p != nullptr)
        p->HAmon_death = 0;
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
}

ZrError_t HAmonGetLog(void *f_zr_buf)
{
    char *buf = static_cast<char *>(zrZoneAlloc(HAMON_LOG_LEN, ALLOC_NORM, noZone));
    if (buf == nullptr)
        return ZR_ENOMEM;
    // The whole buffer goes to the user, so the bytes after the message must be zero. This also
    // terminates the text copied below.
    linuxif_memset(buf, 0, HAMON_LOG_LEN);
    linuxif_irqflags_t fl;
    for (;;) {
        linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
        if (HAmon_log_avail)
            break;
        // Waits without a time limit but can be interrupted. It returns with the lock released, so
        // the loop takes it again and retests: another reader may have taken the message first.
        ZrError_t err = ZrBcastWait(&FsList.fi_hamonlogavail, 0, &HAmon_spinlock, fl, 1);
        if (err != ZR_OK) {
            zrZoneFree(buf, HAMON_LOG_LEN, noZone);
            return err;
        }
    }
    linuxif_strncpy(buf, HAmon_log, HAMON_LOG_LEN - 1);
    HAmon_log_avail = 0;
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    ZrError_t err = linuxif_copy_to_user(f_zr_buf, buf, HAMON_LOG_LEN) != 0 ? ZR_EFAULT : ZR_OK;
    zrZoneFree(buf, HAMON_LOG_LEN, noZone);
    return err;
}

void HAmonClose(void)
{
    char fsname[HAMON_FSNAME_LEN];
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    HAmonProc_t *p = unlink_caller();
    bool reset = p != nullptr && p->HAmon_death;
    // The name is copied because the entry is freed before the reset is announced.
    if (reset)
        linuxif_memcpy(fsname, p->HAmon_fsname, sizeof fsname);
    int enabled = HAmon_enabled;
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    // Reading the entry without the lock is fine here: once unlinked, it belongs to this call.
    int32_t pid = p != nullptr ? p->HAmon_pid : 0;
    if (p != nullptr)
        free_proc(p);
    if (reset && enabled)
        announced_reset(pid, fsname, kMsgClose);
}

void HAmonCheck(unsigned long)
{
    bool reset = false;
    bool warn = false;
    int32_t warn_pid = 0;
    char warn_fsname[HAMON_FSNAME_LEN];
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    // This tick has fired; unless the flag is cleared, HAmonScheduleCheck below would take the
    // timer as still armed and the checks would stop.
    HAmon_check_scheduled = 0;
    HAmon_clock++;
    // Twice the interval in ticks resets; the last second of it warns.
    const int64_t limit = static_cast<int64_t>(ha_smith_interval) * 1000000 / HAMON_TICK_USECS;
    // With an interval of 30 and half-second ticks, limit is 60 and window 58: delays of 59 and 60
    // warn, 61 resets.
    const int64_t window = static_cast<int64_t>(ha_smith_interval - 1) * 1000000 / HAMON_TICK_USECS;
    for (Link_t *l = HAmon_list.h_first; l != nullptr; l = l->n_next) {
        HAmonProc_t *p = static_cast<HAmonProc_t *>(l->n_data);
        int64_t delay = HAmon_clock - p->HAmon_clock;
        if (delay > limit) {
            reset = true;
            // One overdue process is enough, and a reset makes any warning pointless.
            break;
        }
        if (delay > window) {
            // If several processes are in the window, the last one in the list is reported.
            warn = true;
            warn_pid = p->HAmon_pid;
            linuxif_memcpy(warn_fsname, p->HAmon_fsname, sizeof warn_fsname);
        }
    }
    HAmonScheduleCheck();
    int enabled = HAmon_enabled;
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    if (!enabled)
        return;
    if (reset)
        MdReset();
    if (warn)
        publish_locked(warn_pid, warn_fsname, kMsgWarn);
}

// HAmon_spinlock must be held. Arms the timer if the list has entries and no check is pending, and
// cancels it if the list is empty.
void HAmonScheduleCheck(void)
{
    if (!EmptyList(&HAmon_list)) {
        if (HAmon_check_scheduled)
            return;
        uint64_t now = zrGetPerfTime();
        // The first arming after an empty list has no earlier one to measure from, so elapsed
        // comes out near zero and a full tick is used.
        if (HAmon_armed_at == 0)
            HAmon_armed_at = now;
        int64_t elapsed = zrGetPerfTimeElapsed(HAmon_armed_at);
        HAmon_armed_at = now;
        uint32_t delay = HAMON_TICK_USECS;
        // If 600000 us passed since the last arming, the next wait is 400000. After more than a
        // second, or with under 1000 us left of it, a full tick is used.
        if (elapsed > 1000000)
            ZRTRACE(hamon_log, 0x2, "HAmonScheduleCheck: delta_time anomaly %lld", static_cast<long long>(elapsed));
        else if (elapsed > HAMON_TICK_USECS && 1000000 - elapsed >= 1000)
            delay = static_cast<uint32_t>(1000000 - elapsed);
        // A late tick is followed by a shorter wait, so two ticks take a
        // second.
        MdHaScheduleTimer(&HAmon_timer, delay);
        HAmon_check_scheduled = 1;
    } else {
        if (HAmon_check_scheduled) {
            MdHaCancelTimer(&HAmon_timer);
            HAmon_check_scheduled = 0;
        }
        // Forgets the last arming, so the idle time is not taken for a late tick when a process
        // registers again.
        HAmon_armed_at = 0;
    }
}
