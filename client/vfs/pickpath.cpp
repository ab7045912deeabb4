// Path choice by a stripe group's multipath method, the error penalty of a
// failed path, and the rate-limited reports of transfer and path errors.
#include "client/vfs/zriodesc.h"

#include <cstdio>

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrras.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"

namespace {
const char zr_srcfile[] = "client/vfs/pickpath";
// A unit map entry with this value has no disk behind it; PickPath turns it into ZR_EIO before it
// takes a reference on the disk table.
constexpr uint32_t kNoDisk = 0xfffff;
// Passed to ZrWait after a failed open, so that PickPath does not spin on a path that will not
// open.
constexpr uint32_t kOpenRetryWait = 125000;
constexpr uint32_t kNodeLogGap = 5;           // seconds between logged errors of a node
// In seconds, like the clock it is compared with; it spaces the RAS events per path in
// LogPathError and per mount in LogRwError.
constexpr uint32_t kRasGap = 3600;

// A path's state and error time change under its d_path_lock (error
// marks, deferred closes); the scan reads them there too.
struct Snap {
    uint32_t state;
    // Zero means that no error is on record.
    uint32_t last_error;
};
// Copies both fields under one hold of the lock, so that they belong together. The copy can be out
// of date as soon as it returns. The scan calls this with fi_iolock held, so the lock order is
// fi_iolock first, then d_path_lock.
Snap snap(DiskPath_t *f_p)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_p->d_path_lock, &fl);
    Snap s{f_p->d_info.path_state, f_p->d_last_error};
    linuxif_spinunlock_irqrestore(&f_p->d_path_lock, fl);
    return s;
}
bool unusable(DiskPath_t *f_p) { return (snap(f_p).state & PATH_UNUSABLE) != 0; }
// Any recorded error rules a path out, even one older than the penalty: the path becomes a
// candidate again only once its error time has been reset to zero, which is what expire does
// during the scan.
bool candidate(DiskPath_t *f_p)
{
    Snap s = snap(f_p);
    return !(s.state & PATH_UNUSABLE) && s.last_error == 0;
}
// A proxy path counts here even if it is also marked active.
bool passive_or_proxy(DiskPath_t *f_p)
{
    uint32_t s = snap(f_p).state;
    return (s & PATH_PROXY) || !(s & PATH_ACTIVE);
}
// Clears an error older than the penalty (or in the future) of a verified
// path: true when it was cleared; *f_since the seconds since the error.
bool expire(DiskPath_t *f_p, uint32_t f_now, uint32_t f_penalty, uint32_t *f_since)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_p->d_path_lock, &fl);
    uint32_t e = f_p->d_last_error;
    // With a penalty of 60 and now at 1000, an error at 900 is cleared (100 > 60) and one at 940
    // stays (60 is not above 60). An error at 1005, possible after the clock was set back, is
    // cleared by the last test. An unverified path keeps its error however old it is.
    bool clear = e != 0 && !(f_p->d_info.path_state & PATH_UNVERIFIED) && (f_now - e > f_penalty || e > f_now);
    if (clear)
        f_p->d_last_error = 0;
    linuxif_spinunlock_irqrestore(&f_p->d_path_lock, fl);
    *f_since = f_now - e;
    return clear;
}
} // namespace

extern ModuleLogInfo_t rw_log;

const char *const method_names[5] = {"Rotate", "Static", "Sticky", "Balance", "Cycle"};

const char *ZrIoFsName(MountInfo_t *f_mi)
{
    // A mount without a connection falls back to its display name, and a null mount gives an empty
    // string. The caller does not own the result.
    if (f_mi != nullptr && f_mi->mi_fsmcon != nullptr)
        return f_mi->mi_fsmcon->fc_fsname;
    return f_mi != nullptr ? f_mi->mi_fsdispname : "";
}

// Score of a path at one level of the load-based methods (fi_iolock held).
static uint64_t score(const DiskPath_t *f_p, uint32_t f_method, int f_level)
{
    uint64_t c = Controller_usage[UsageSlot(f_p->d_info.path_cntl_id)];
    uint64_t h = Hba_usage[UsageSlot(f_p->d_info.path_hba_id)];
    uint64_t u = f_p->d_path_usage;
    bool bal = f_method == MP_BALANCE;
    // Balance adds up the loads still to be decided, Rotate looks at one load per level. With
    // controller 10, adapter 4 and path 1, Balance scores 15, 5 and 1 at levels 1 to 3, and Rotate
    // scores 10, 4 and 1.
    switch (f_level) {
    case 1: return bal ? c + h + u : c;
    case 2: return bal ? h + u : h;
    default: return u;
    }
}

// One level of "Rotate"/"Balance": the first candidate with the strictly
// smallest score among those that match the filter; *count the candidates.
static int pick_level(DiskInfo_t *f_di, uint32_t f_method, int f_level, bool f_active, int f_cntl, int f_hba,
                      int *f_count)
{
    // Stays -1 when no path passes the filters, which callers take as "none at this level".
    int best = -1;
    uint64_t best_score = 0;
    *f_count = 0;
    for (uint32_t i = 0; i < f_di->d_npaths; i++) {
        DiskPath_t *p = &f_di->d_paths[i];
        // Ends the loop instead of skipping the path: this relies on the active local paths
        // standing first in d_paths.
        if (f_active && passive_or_proxy(p))
            break;
        if (!candidate(p))
            continue;
        // A negative controller or adapter id means no filter on it.
        if (f_cntl >= 0 && p->d_info.path_cntl_id != f_cntl)
            continue;
        if (f_hba >= 0 && p->d_info.path_hba_id != f_hba)
            continue;
        (*f_count)++;
        uint64_t s = score(p, f_method, f_level);
        // The test for best < 0 lets the first candidate in, since no score is below the initial
        // 0. Ties go to the lower index: scores 7, 3, 3 choose index 1.
        if (best < 0 || s < best_score) {
            best = static_cast<int>(i);
            best_score = s;
        }
    }
    return best;
}

// Narrows the choice from controller to adapter to path. Say paths 0 and 1 share a controller of
// load 3 and path 2 has one of load 8: Rotate's level 1 gives path 0. If the adapters of paths 0
// and 1 have loads 9 and 4, level 2 moves to path 1, and level 3 then compares only paths on that
// adapter. The caller holds fi_iolock; -1 means no candidate.
static int pick_load(DiskInfo_t *f_di, uint32_t f_method, int f_active_avail)
{
    // Tries the active paths first and falls back to all paths when that finds none. Each pass
    // resets the count, so it describes the last pass made.
    auto level = [&](int lv, int cntl, int hba, int *count) {
        int w = -1;
        if (f_active_avail > 0)
            w = pick_level(f_di, f_method, lv, true, cntl, hba, count);
        if (w < 0)
            w = pick_level(f_di, f_method, lv, false, cntl, hba, count);
        return w;
    };
    int count = 0;
    int w = level(1, -1, -1, &count);
    if (w < 0)
        return -1;
    // A single candidate needs no further comparison.
    if (count > 1) {
        int cntl = f_di->d_paths[w].d_info.path_cntl_id;
        int w2 = level(2, cntl, -1, &count);
        // A path can pick up an error between two levels, because its state is guarded by its own
        // lock and not by fi_iolock. An empty level therefore keeps the choice of the level
        // before.
        if (w2 >= 0)
            w = w2;
        if (count > 1) {
            int hba = f_di->d_paths[w].d_info.path_hba_id;
            int w3 = level(3, cntl, hba, &count);
            if (w3 >= 0)
                w = w3;
        }
    }
    return w;
}

// Both callers release fi_iolock around this call, so that no logging happens under the spinlock.
static void log_path_state(DiskPath_t *f_p, const char *f_what, uint32_t f_secs)
{
    sLog(2, "scan_disk_path_states: I/O path  [hostid: %d lun: %d edev: 0x%llx path <%s>] %s after %d seconds",
         f_p->d_info.path_hba_id, f_p->d_info.path_lun_id, static_cast<unsigned long long>(f_p->d_info.path_dev),
         f_p->d_info.path_rawdevname, f_what, static_cast<int>(f_secs));
}

// Maps the stripe unit to a disk, then loops until a path is chosen and open. ZR_OK leaves the
// path and a table reference in the descriptor. ZR_ENODEV also leaves the reference there, with
// IO_NOPATH set and the disk's first path as a placeholder. With any other error the descriptor
// receives no reference.
ZrError_t PickPath(MountInfo_t *f_mi, mi_diskref_t *f_paths, PartInfo_t *f_pinfo, uint32_t f_unit, uint32_t f_method,
                   zrnode_t *f_zrp, iodesc_t *f_io, uint32_t *f_voloffset)
{
    (void)f_zrp;
    if (f_pinfo->pi_unitmap == nullptr || f_unit >= f_pinfo->pi_depth)
        return ZR_EIO;
    uint32_t di_unit = f_pinfo->pi_unitmap[f_unit];
    if (di_unit == kNoDisk)
        return ZR_EIO;
    mi_disktab_t *table = nullptr;
    DiskPath_t *chosen = nullptr;
    // Without a place to remember paths, Sticky is not treated specially here and takes the next
    // path in turn, as Cycle does.
    bool sticky = f_method == MP_STICKY && f_paths != nullptr;
    if (sticky) {
        if (f_paths->mr_paths == nullptr) {
            mi_disktab_t *t = GetDiskReference(f_mi);
            if (t == nullptr)
                return ZR_EIO;
            uint32_t sz = t->mi_ndisks * static_cast<uint32_t>(sizeof(DiskPath_t *));
            // A table without disks still gets a small block, so that a null result means out of
            // memory and mr_paths is set from now on.
            DiskPath_t **arr = static_cast<DiskPath_t **>(zrZoneAlloc(sz != 0 ? sz : 8, ALLOC_NORM, rawZone));
            if (arr == nullptr) {
                DropDiskReference(t);
                return ZR_ENOMEM;
            }
            linuxif_memset(arr, 0, sz != 0 ? sz : 8);
            // The reference from GetDiskReference now belongs to f_paths; the extra one taken
            // below is for this transfer, so each can be dropped on its own.
            f_paths->mr_disks = t;
            f_paths->mr_paths = arr;
            // Slots are indexed by stripe unit but number as many as the disks, hence the check of
            // f_unit against mr_npaths wherever a slot is used.
            f_paths->mr_npaths = sz != 0 ? t->mi_ndisks : 1;
            BumpDiskReference(t);
            table = t;
        } else {
            // Keeps to the table pinned at first use, not the mount's current one, because the
            // remembered paths point into it.
            table = f_paths->mr_disks;
            BumpDiskReference(table);
            // A remembered path skips the scan below and goes straight to the open check. An empty
            // slot leads to a normal choice.
            if (f_unit < f_paths->mr_npaths && f_paths->mr_paths[f_unit] != nullptr && di_unit < table->mi_ndisks &&
                table->mi_di[di_unit] != nullptr)
                chosen = f_paths->mr_paths[f_unit];
        }
    } else {
        table = GetDiskReference(f_mi);
        if (table == nullptr)
            return ZR_EIO;
    }
    DiskInfo_t *di = di_unit < table->mi_ndisks ? table->mi_di[di_unit] : nullptr;
    if (di == nullptr) {
        ZRTRACE(rw_log, 0x4, "PickPath: logical %d to physical %d: no DiskInfo_t\n", static_cast<int>(f_unit),
                static_cast<int>(di_unit));
        DropDiskReference(table);
        return ZR_EIO;
    }
    // A working copy, since a failed choice switches to Rotate. A path found that way is not
    // remembered for Sticky, because the store below tests this copy.
    uint32_t method = f_method;
    int active_avail = 0, passive_avail = 0, proxy_avail = 0, viable = 0, unusable_paths = 0;
    for (;;) {
        if (chosen == nullptr) {
            // Removes the mark an earlier attempt may have left on the descriptor.
            iodesc_set_flags(f_io, 0, IO_NOPATH);
            f_io->io_path = nullptr;
            f_io->io_disks = table;
            bool nopath = false;
            linuxif_irqflags_t fl;
            // With one path there is nothing to compare, so a recent error does not hold it back;
            // it is refused only when unusable or absent.
            if (di->d_npaths == 1) {
                if (di->d_paths == nullptr || unusable(&di->d_paths[0]))
                    nopath = true;
                else
                    chosen = &di->d_paths[0];
            } else {
                // Guards the usage counters, d_nxtpath and the report times while the paths are
                // compared.
                linuxif_spinlock_irqsave(&FsList.fi_iolock, &fl);
            rescan:
                active_avail = passive_avail = proxy_avail = viable = unusable_paths = 0;
                uint32_t now = ZrGetCurSecs(nullptr);
                for (uint32_t i = 0; i < di->d_npaths; i++) {
                    DiskPath_t *p = &di->d_paths[i];
                    Snap ps = snap(p);
                    uint32_t s = ps.state;
                    if (s & PATH_UNUSABLE) {
                        unusable_paths++;
                        // Reports an unusable path at most once per penalty time. The time is
                        // stored before the lock is released, so that a scan running alongside
                        // does not repeat the message.
                        if (ps.last_error != 0 && now - p->d_slogerrtime >= f_mi->mi_io_penalty_time) {
                            p->d_slogerrtime = now;
                            linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
                            log_path_state(p, "became UNAVAILABLE ", now - ps.last_error);
                            linuxif_spinlock_irqsave(&FsList.fi_iolock, &fl);
                        }
                        continue;
                    }
                    uint32_t since = 0;
                    if (expire(p, now, f_mi->mi_io_penalty_time, &since)) {
                        linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
                        log_path_state(p, "restarted ", since);
                        linuxif_spinlock_irqsave(&FsList.fi_iolock, &fl);
                        // The lock was released and a path has come back, so the counts are stale
                        // and start again. The error is now zero, so the same path causes another
                        // restart only after a new error.
                        goto rescan;
                    }
                    // Viable includes paths under penalty, while the active and passive counts
                    // leave them out. A disk whose paths all have errors is thus still served, by
                    // the fallback further down.
                    viable++;
                    bool err = (s & PATH_UNVERIFIED) || ps.last_error != 0;
                    if (s & PATH_PROXY)
                        proxy_avail++;
                    else if (s & PATH_ACTIVE)
                        active_avail += err ? 0 : 1;
                    else
                        passive_avail += err ? 0 : 1;
                }
                if (di->d_npaths == 0 || viable == 0) {
                    ZR_KASSERT(unusable_paths == static_cast<int>(di->d_npaths));
                    nopath = true;
                } else if (method == MP_STATIC) {
                    if (di->d_apaths == 0) {
                        method = MP_ROTATE;     // no active path to fix on
                    } else {
                        // Spreads disks over their active paths while each disk keeps to its own:
                        // id 7 with 3 active paths gives index 1. It needs the active paths first
                        // in the array, and the test above keeps the divisor from being zero.
                        DiskPath_t *p = &di->d_paths[di->d_uniqid % di->d_apaths];
                        if (!candidate(p)) {
                            linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
                            method = MP_ROTATE;
                            // Scans again with Rotate; the lock must be released first, as the
                            // next pass takes it anew.
                            continue;
                        }
                        chosen = p;
                    }
                } else if (method == MP_STICKY || method == MP_CYCLE) {
                    // The cursor is shared by all transfers to this disk. With three active paths
                    // it gives 0, 1, 2, then finds 3 out of range and returns to 0 with 1 as the
                    // next.
                    uint32_t j = di->d_nxtpath;
                    di->d_nxtpath = j + 1;
                    if (j >= di->d_npaths) {
                        j = 0;
                        di->d_nxtpath = 1;
                    }
                    DiskPath_t *p = &di->d_paths[j];
                    // Reaching a passive path means the active ones are used up, so the turn
                    // starts over at the first path.
                    if ((snap(p).state & (PATH_PASSIVE | PATH_ACTIVE)) == PATH_PASSIVE) {
                        di->d_nxtpath = 1;
                        j = 0;
                        p = &di->d_paths[0];
                    }
                    // Stays under the lock and falls through to the load-based choice below,
                    // without a new scan.
                    if (!candidate(p))
                        method = MP_ROTATE;
                    else
                        chosen = p;
                } else if (method != MP_ROTATE && method != MP_BALANCE) {
                    // Methods not named above use the first path as long as it has no error.
                    DiskPath_t *p = &di->d_paths[0];
                    if (!candidate(p)) {
                        linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
                        method = MP_ROTATE;
                        continue;
                    }
                    chosen = p;
                }
                if (!nopath && chosen == nullptr) {
                    int w = pick_load(di, method, active_avail);
                    // No path is free of errors. The first one is tried despite its penalty,
                    // unless it is unusable, rather than failing the transfer outright.
                    if (w < 0)
                        w = unusable(&di->d_paths[0]) ? -1 : 0;
                    if (w < 0)
                        nopath = true;
                    else
                        chosen = &di->d_paths[w];
                }
                linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
            }
            if (nopath) {
                ZRTRACE(rw_log, 0x4,
                        "PickPath%s: NO PATHS! active_avail %d passive_avail %d proxy_avail %d viable_paths %d "
                        "unusable_paths %d\n",
                        "", active_avail, passive_avail, proxy_avail, viable, unusable_paths);
                // The descriptor keeps the table reference here, since io_path points into that
                // table. Without any path to point at, the branch below clears both fields and
                // drops the reference.
                if (di->d_paths != nullptr && di->d_npaths > 0) {
                    f_io->io_path = &di->d_paths[0];
                    f_io->io_disks = table;
                    iodesc_set_flags(f_io, IO_NOPATH, 0);
                    return ZR_ENODEV;
                }
                f_io->io_path = nullptr;
                f_io->io_disks = nullptr;
                DropDiskReference(table);
                return ZR_EIO;
            }
        }
        // Use the path.
        if (method == MP_STICKY && f_paths != nullptr && f_paths->mr_paths != nullptr && f_unit < f_paths->mr_npaths)
            f_paths->mr_paths[f_unit] = chosen;
        // Depends on the disk and not on the path, so it stays right if the open fails and another
        // path is chosen.
        if (f_voloffset != nullptr)
            *f_voloffset = (f_mi->mi_mnt_opt & MI_OPT_STRIPE_ALIGN) ? di->d_voloffset_stripealigned : di->d_voloffset;
        linuxif_irqflags_t pfl;
        linuxif_spinlock_irqsave(&chosen->d_path_lock, &pfl);
        bool open = (chosen->d_info.path_state & PATH_OPEN) != 0;
        linuxif_spinunlock_irqrestore(&chosen->d_path_lock, pfl);
        if (!open) {
            // Opens are serialized by this lock. The state is read again once it is held, because
            // another thread may have opened the path during the wait.
            if (zrAcqWriteLock(&f_mi->mi_disk_rwlock, 0) != ZR_OK) {
                // Interrupted: no path is set, the transfer fails as one without a path.
                f_io->io_path = &di->d_paths[0];
                f_io->io_disks = table;
                iodesc_set_flags(f_io, IO_NOPATH, 0);
                return ZR_ENODEV;
            }
            linuxif_spinlock_irqsave(&chosen->d_path_lock, &pfl);
            open = (chosen->d_info.path_state & PATH_OPEN) != 0;
            linuxif_spinunlock_irqrestore(&chosen->d_path_lock, pfl);
            ZrError_t oerr = open ? ZR_OK : ZrOpenOnePath(f_mi, table, di, chosen, 1);
            zrRelLock(&f_mi->mi_disk_rwlock);
            if (oerr != ZR_OK) {
                (void)ZrWait(kOpenRetryWait);
                // Forgets the choice and scans again. No attempts are counted: the loop ends when
                // a path is open, when none is usable, or when the wait for the lock is
                // interrupted.
                chosen = nullptr;
                method = MP_ROTATE;
                continue;
            }
        }
        f_io->io_path = chosen;
        f_io->io_disks = table;
        bool proxy = (snap(chosen).state & PATH_PROXY) != 0;
        // LogPathError later reads IO_RETRY_OK to word its message, and LogRwError reads IO_PROXY
        // to stay quiet about a lost proxy connection.
        iodesc_set_flags(f_io, IO_RETRY_OK | (proxy ? IO_PROXY : 0), 0);
        if (proxy) {
            ZRTRACE(rw_log, 0x4, "PickPath: Picked Path (0x%p) is Proxy! \n", static_cast<void *>(chosen));
        }
        return ZR_OK;
    }
}

void SetPathError(MountInfo_t *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path)
{
    if (f_path == nullptr) {
        ZRTRACE(rw_log, 0x4, "SetPathError: path NULL!\n");
        return;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_path->d_path_lock, &fl);
    // Proxy paths are exempt: they get neither an error time nor a penalty here.
    if (f_path->d_info.path_state & PATH_PROXY) {
        linuxif_spinunlock_irqrestore(&f_path->d_path_lock, fl);
        return;
    }
    // While PATH_UNVERIFIED is set, expire leaves the error in place, so the passing of the
    // penalty time alone does not bring the path back.
    f_path->d_info.path_state |= IN_DEFERRED_CLOSE | PATH_UNVERIFIED;
    f_path->d_last_error = ZrGetCurSecs(nullptr);
    linuxif_spinunlock_irqrestore(&f_path->d_path_lock, fl);
    // Called with the path lock released and the marks already in place.
    CheckPathReference(f_mi, f_disks, f_path);
}

// The system log and the RAS event have separate limits per path. Both decisions are made under
// fi_iolock, so that of several transfers failing together one reports; the messages go out after
// the unlock.
void LogPathError(iodesc_t *f_io)
{
    DiskPath_t *p = f_io->io_path;
    if (p == nullptr || (snap(p).state & PATH_PROXY))
        return;
    MountInfo_t *mi = f_io->io_zrp->zr_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    bool retry = (f_io->io_flags & IO_RETRY_OK) != 0;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    uint32_t now = ZrGetCurSecs(nullptr);
    linuxif_spinlock_irqsave(&FsList.fi_iolock, &fl);
    bool ras = p->d_raserrtime + kRasGap < now;
    if (ras)
        p->d_raserrtime = now;
    // With a penalty of 60 and the last report at 1000, 1060 is still silent and 1061 logs.
    // PickPath's report of unusable paths uses the same time, so either report holds back the
    // other.
    bool log = mi->mi_io_penalty_time + p->d_slogerrtime < now;
    if (log)
        p->d_slogerrtime = now;
    linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
    if (log) {
        if (retry)
            sLog(2, "I/O path in error [hostid: %d lun: %d path <%s>] quiesced for %d seconds", p->d_info.path_hba_id,
                 p->d_info.path_lun_id, p->d_info.path_rawdevname, static_cast<int>(mi->mi_io_penalty_time));
        else
            sLog(2, "I/O error on path [hostid: %d lun: %d path <%s>]", p->d_info.path_hba_id, p->d_info.path_lun_id,
                 p->d_info.path_rawdevname);
    }
    if (ras) {
        if (retry)
            (void)RasEvent("KX_EVT_COMM_LUN_FAIL",
                           "fs '%s': Disk Path '%s' (HBA:%d LUN:%d) temporarily disabled due to I/O error",
                           ZrIoFsName(mi), p->d_info.path_rawdevname, p->d_info.path_hba_id, p->d_info.path_lun_id);
        else
            (void)RasEvent("KX_EVT_COMM_LUN_FAIL", "fs '%s': I/O error on disk path '%s' (HBA:%d LUN:%d)",
                           ZrIoFsName(mi), p->d_info.path_rawdevname, p->d_info.path_hba_id, p->d_info.path_lun_id);
    }
}

// Reports a failed transfer at most once, passing it through the descriptor's own mark, then the
// limit per node, then the hourly limit for RAS events. A forced report skips the last two.
void LogRwError(iodesc_t *f_io, int f_popup)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    uint32_t flags = f_io->io_flags;
    ZrError_t e = f_io->io_error;
    // Test and mark happen under one hold of the lock, so two callers cannot both report the
    // descriptor. The local copy keeps the flags from before the mark.
    if (!(flags & (IO_LOGGED | IO_GATEWAY)))
        f_io->io_flags |= IO_LOGGED;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    if (flags & (IO_LOGGED | IO_GATEWAY))
        return;
    // A broken proxy connection is not reported as an I/O error, though the descriptor now counts
    // as logged.
    if ((flags & IO_PROXY) && (e == ZR_EPIPE || e == ZR_ENOTCONN))
        return;
    zrnode_t *zrp = f_io->io_zrp;
    MountInfo_t *mi = zrp->zr_mi;
    bool force = (flags & IO_FORCE_LOG) != 0;

    // The disk of a local path, from the host's label list.
    char diskname[256] = "", devname[256] = "";
    uint32_t sectorsize = 0;
    bool matched = false;
    DiskPath_t *p = f_io->io_path;
    // Does not wait for the list: if the lock is busy, the message goes out without the disk's
    // name.
    if (p != nullptr && !(snap(p).state & PATH_PROXY) && zrTryReadLock(&FsList.fi_diskrwlock) == ZR_OK) {
        for (Link_t *l = FsList.fi_localdisks.h_first; l != nullptr; l = l->n_next) {
            vhlabel_list_t *v = static_cast<vhlabel_list_t *>(l->n_data);
            if (v == nullptr || v->path_info.path_dev != p->d_dev)
                continue;
            // Copied, because the list entry may not be used once the lock is released.
            snprintf(diskname, sizeof diskname, "%s", v->vh_label.vh_name);
            snprintf(devname, sizeof devname, "%s", v->path_info.path_rawdevname);
            sectorsize = v->vh_label.vh_sectorsize;
            matched = true;
            break;
        }
        zrRelLock(&FsList.fi_diskrwlock);
    }

    char suffix[40] = "";
    uint32_t now = ZrGetCurSecs(nullptr);
    if (!force) {
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        // With the last report at 100, errors at 102 and 104 are only counted; one at 105 is
        // logged with "(error reported 2 times)".
        if (now < zrp->zr_errtime + kNodeLogGap) {
            zrp->zr_errcnt += 1;
            linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
            return;
        }
        // Taken and reset in the same hold of the lock, so that no error counted alongside is
        // lost.
        int32_t n = zrp->zr_errcnt;
        zrp->zr_errtime = now;
        zrp->zr_errcnt = 0;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
        if (n > 0)
            snprintf(suffix, sizeof suffix, "(error reported %d times)", static_cast<int>(n));
    }
    // Must not sleep, so it can fail; the message then leaves out the disk.
    char *where = static_cast<char *>(zrZoneAlloc(4096, ALLOC_NOSLEEP, rawZone));
    if (where != nullptr) {
        where[0] = '\0';
        // Byte offset 1048576 is sector 256 with 4096-byte sectors. A label that gives no size is
        // taken as 512 bytes, which makes it sector 2048.
        if (matched)
            snprintf(where, 4096, " disk '%s' (%s) sector %lld", diskname, devname,
                     static_cast<long long>(f_io->io_poffset / (sectorsize != 0 ? sectorsize : 512)));
    }
    // A stale file is not reported, but it has already restarted the node's gap and reset its
    // count.
    if (e != ZR_ESTALE) {
        int level = (f_popup && e == ZR_ENOTCONN) ? 2 : 3;
        const char *dir = (flags & IO_WRITE) ? "writing data to" : "reading data from";
        const char *name = zrp->basename != nullptr ? zrp->basename : "<unknown name>";
        unsigned long long ino = static_cast<unsigned long long>(zrp->zr_cookie) & 0x7f807fffffffffffull;
        sLog(level, "fs '%s': I/O error detected (%d) %s file '%s' inode 0x%llx at file offset %lld for I/O length %d%s %s.",
             ZrIoFsName(mi), static_cast<int>(e), dir, name, ino, static_cast<long long>(f_io->io_loffset),
             static_cast<int>(f_io->io_length), where != nullptr ? where : "", suffix);
        bool ras = force;
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        // A forced event leaves the mount's time alone, so it does not delay the next ordinary
        // one.
        if (!ras && now > mi->mi_ioerr_rastime + kRasGap) {
            mi->mi_ioerr_rastime = now;
            ras = true;
        }
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        if (ras)
            (void)RasEvent("KX_EVT_IO_ERR",
                           "fs '%s': I/O error detected (%d) %s file '%s' inode 0x%llx at file offset %lld for I/O "
                           "length %d%s %s check system log for additional errors.",
                           ZrIoFsName(mi), static_cast<int>(e), dir, name, ino,
                           static_cast<long long>(f_io->io_loffset), static_cast<int>(f_io->io_length),
                           where != nullptr ? where : "", suffix);
    }
    if (where != nullptr)
        zrZoneFree(where, 4096, rawZone);
}
