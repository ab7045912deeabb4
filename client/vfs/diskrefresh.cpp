// Mounted file systems following the host's disks: a new disk checksum
// from the port mapper refreshes the host-wide label list once and asks
// each connected mount's reconnect thread to rebuild, reopen and install
// its disk table and to check which stripe groups its disks now serve;
// the check that every disk is visible again brings groups that were off
// line for missing disks back; and the stripe-aligned volume offsets.
//
// Lock order: FsList.fi_rwlock (reading), then a connection's
// fc_spinlock. mi_disklock is held over the stripe alignment and the table
// swap; mi_disk_rwlock is taken for writing while stripe groups are
// examined or brought on line. A disk table is read only through stripe
// units whose map entry names one of its disks.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmrecon.h"
#include "client/net/zrpmcon.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrdiskrefresh.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"

extern ModuleLogInfo_t zrdisk_log;

namespace {

constexpr uint32_t kNoDisk = 0xfffff;
constexpr uint32_t kRasResumeLogged = 0x1;
constexpr uint32_t kPiValid = 0x1;
constexpr uint32_t kPiDown = 0x2;      // pi_fsmflags

// Disk of stripe unit j, or none when the map does not name one of the
// table's disks.
DiskInfo_t *unit_disk(const PartInfo_t *f_pi, uint32_t f_j, const mi_disktab_t *f_t, uint32_t *f_index = nullptr)
{
    if (f_t == nullptr || f_t->mi_di == nullptr || f_pi->pi_unitmap == nullptr || f_j >= f_pi->pi_depth)
        return nullptr;
    uint32_t i = f_pi->pi_unitmap[f_j];
    if (i == kNoDisk || i >= f_t->mi_ndisks)
        return nullptr;
    if (f_index != nullptr)
        *f_index = i;
    return f_t->mi_di[i];
}

bool labelled(const char *f_name)
{
    for (Link_t *l = FsList.fi_localdisks.h_first; l != nullptr; l = l->n_next) {
        auto *e = static_cast<vhlabel_list_t *>(l->n_data);
        if (linuxif_strncmp(e->vh_label.vh_name, f_name, sizeof e->vh_label.vh_name) == 0)
            return true;
    }
    return false;
}

const char *fsname(MountInfo_t *f_mi) { return f_mi->mi_fsmcon != nullptr ? f_mi->mi_fsmcon->fc_fsname : ""; }

void set_rasflag(FsmConnection_t *f_fc, bool f_on, bool *f_was)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    *f_was = (f_fc->fc_rasflags & kRasResumeLogged) != 0;
    if (f_on)
        f_fc->fc_rasflags |= kRasResumeLogged;
    else
        f_fc->fc_rasflags &= ~kRasResumeLogged;
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
}

// Groups whose on-line state no longer matches the disks visible now.
bool groups_need_reset(MountInfo_t *f_mi)
{
    if (zrAcqWriteLock(&f_mi->mi_disk_rwlock, 0) != ZR_OK)
        return false;
    bool reset = false;
    for (uint32_t i = 0; i < f_mi->mi_npgroups && f_mi->mi_ptab != nullptr; i++) {
        PartInfo_t *pi = f_mi->mi_ptab[i];
        // Groups reserved to metadata or the journal keep their state.
        if (pi == nullptr || ((pi->pi_fsmflags & 0x400) && (pi->pi_fsmflags & (0x4 | 0x8))))
            continue;
        bool missing = ZrFindDisks(pi, f_mi) != 0;
        if ((pi->pi_status & PI_UP) && missing)
            reset = true;
        else if ((pi->pi_status & PART_MISSING) && !missing)
            reset = true;
    }
    zrRelLock(&f_mi->mi_disk_rwlock);
    return reset;
}

} // namespace

ZrError_t UpdateDiskChecksum(uint32_t f_chksum)
{
    ZrError_t err = zrAcqWriteLock(&FsList.fi_diskrwlock, 0);
    if (err == ZR_OK) {
        // The reconnect's wait for new disks reads it under fi_spinlock.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_newchecksum = f_chksum;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        zrRelLock(&FsList.fi_diskrwlock);
    }
    ZrSyncDisksAll();
    return err;
}

void ZrSyncDisksAll(void)
{
    PmconRef hold;
    FsmConnection_t *pm = hold.pc;
    if (pm == nullptr || (FsListFlags() & FI_UNMOUNTALL))
        return;
    if (zrAcqReadLock(&FsList.fi_diskrwlock, ZR_LOCK_NOINTR) != ZR_OK)
        return;
    bool current = FsList.fi_diskchksum == FsList.fi_newchecksum;
    zrRelLock(&FsList.fi_diskrwlock);
    if (current)
        return;
    if (GetPmDisks(pm, nullptr, PMDISKS_LOCAL | PMDISKS_REPLACE, nullptr) != ZR_OK)
        return;
    if (zrAcqReadLock(&FsList.fi_rwlock, 0) != ZR_OK)
        return;
    for (Link_t *l = FsList.fi_mi.h_first; l != nullptr; l = l->n_next) {
        auto *mi = static_cast<MountInfo_t *>(l->n_data);
        FsmConnection_t *fc = mi->mi_fsmcon;
        if (fc == nullptr)
            continue;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        if (fc->fc_flags & FC_CONNECTED) {
            fc->fc_flags |= FC_DISK_SYNC;
            ZrBcastRelease(&fc->fc_recondmon);
        }
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    }
    zrRelLock(&FsList.fi_rwlock);
}

void ZrSyncDisks(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
    bool pending = f_mi->mi_diskspending != nullptr;
    linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
    if (pending) {
        // Only the reconnect thread builds tables for this mount: none may
        // wait here. Leave it to the reconnect rather than replace it.
        ZRTRACE(zrdisk_log, 0x4, "ZrSyncDisks mi 0x%p: a table is pending", static_cast<void *>(f_mi));
        return;
    }
    if (zrAcqReadLock(&FsList.fi_diskrwlock, ZR_LOCK_NOINTR) != ZR_OK)
        return;
    uint32_t count = FsList.fi_diskcount;
    zrRelLock(&FsList.fi_diskrwlock);
    if (count != 0 && GetDiskDevices(f_mi, 1) != ZR_OK)
        return;
    linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
    mi_disktab_t *table = f_mi->mi_diskspending;
    linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
    if (table == nullptr)
        return;
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    bool was = false;
    if (ZrOpenDisks(f_mi, table, 1) != ZR_OK) {
        // ZrOpenDisks closed every path of the table.
        linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
        f_mi->mi_diskspending = nullptr;
        linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
        FreeDiskDevices(f_mi, table, 0);
        if (fc != nullptr) {
            set_rasflag(fc, true, &was);
            if (!was)
                sLog(4,
                     "ZRFS: fs '%s': Failed to resume operations after FSMPM disk resync due to missing or "
                     "inaccessible LUN(s)",
                     fc->fc_fsname);
        }
        return;
    }
    linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
    zrFixupStripeAlignment(f_mi, 1);
    linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
    ZrInstallDisks(f_mi);
    if (fc != nullptr)
        set_rasflag(fc, false, &was);
    if (groups_need_reset(f_mi) && fc != nullptr)
        NukeConnection(fc);
}

int ZrFindDisks(PartInfo_t *f_pinfo, MountInfo_t *f_mi)
{
    mi_disktab_t *t = GetDiskReference(f_mi);
    int missing = 0;
    if (zrAcqReadLock(&FsList.fi_diskrwlock, ZR_LOCK_NOINTR) != ZR_OK) {
        missing = 1;
    } else {
        for (uint32_t j = 0; j < f_pinfo->pi_depth && !missing; j++) {
            DiskInfo_t *d = unit_disk(f_pinfo, j, t);
            if (d == nullptr || !labelled(d->d_fsmname))
                missing = 1;
        }
        zrRelLock(&FsList.fi_diskrwlock);
    }
    if (t != nullptr)
        DropDiskReference(t);
    return missing;
}

ZrError_t RefreshDiskList(MountInfo_t *f_mi)
{
    ListHdr_t fresh;
    InitHdr(&fresh);
    char first_missing[256] = "No name available";
    ZrError_t err = zrAcqReadLock(&FsList.fi_rwlock, 0);
    if (err != ZR_OK) {
        err = ZR_EINTR;
    } else {
        PmconRef pm;
        zrRelLock(&FsList.fi_rwlock);
        uint16_t count = 0;
        err = pm.pc == nullptr ? ZR_ENOTCONN : GetPmDiskList(pm.pc, &fresh, &count, PMDISK_RESCAN);
    }
    if (err == ZR_OK && zrAcqReadLock(&FsList.fi_diskrwlock, ZR_LOCK_NOINTR) == ZR_OK) {
        for (Link_t *l = FsList.fi_localdisks.h_first; l != nullptr && err == ZR_OK; l = l->n_next) {
            auto *e = static_cast<vhlabel_list_t *>(l->n_data);
            bool found = false;
            for (Link_t *f = fresh.h_first; f != nullptr && !found; f = f->n_next) {
                auto *n = static_cast<vhlabel_list_t *>(f->n_data);
                found = linuxif_strncmp(n->vh_label.vh_name, e->vh_label.vh_name, sizeof e->vh_label.vh_name) == 0;
            }
            if (!found) {
                linuxif_strncpy(first_missing, e->vh_label.vh_name, sizeof first_missing - 1);
                first_missing[sizeof first_missing - 1] = '\0';
                err = ZR_ENOENT;
            }
        }
        zrRelLock(&FsList.fi_diskrwlock);
    }
    if (err == ZR_OK) {
        while (zrAcqWriteLock(&f_mi->mi_disk_rwlock, ZR_LOCK_NOINTR) != ZR_OK)
            (void)ZrWait(1000000);
        // Only groups taken off line for missing disks come back: one off
        // line by configuration or by the manager stays so.
        for (uint32_t i = 0; i < f_mi->mi_npgroups && f_mi->mi_ptab != nullptr; i++) {
            PartInfo_t *pi = f_mi->mi_ptab[i];
            if (pi != nullptr && (pi->pi_status & PART_MISSING) && !(pi->pi_status & PI_UP)) {
                pi->pi_status |= PI_UP;
                pi->pi_status &= ~PART_MISSING;
            }
        }
        zrRelLock(&f_mi->mi_disk_rwlock);
        sLog(6, "All partition groups for filesystem '%s' online.", fsname(f_mi));
    } else {
        sLog(6,
             "Not all disks accessible for filesystem '%s'. First missing disk is '%s'. Some stripe groups may be "
             "inaccessible.",
             fsname(f_mi), first_missing);
    }
    void *p;
    while ((p = RemoveFirstNode(&fresh)) != nullptr)
        zrZoneFree(p, sizeof(vhlabel_list_t), noZone);     // as the listing allocated it
    return err;
}

uint32_t ZrMountCalcStripeAlignment(MountInfo_t *f_mi, const char *f_devname, uint32_t f_voloffset,
                                    uint32_t f_stripebreadth)
{
    (void)f_mi;
    uint32_t aligned = f_stripebreadth;
    if (f_voloffset > f_stripebreadth)
        aligned = static_cast<uint32_t>(((uint64_t{f_voloffset} + f_stripebreadth - 1) / f_stripebreadth) *
                                        f_stripebreadth);
    sLog(7, "ZrMountCalcStripeAlignment: dev <%s> breadth %d voloffset %d voloffset_sa %d (BB)", f_devname,
         static_cast<int>(f_stripebreadth), static_cast<int>(f_voloffset), static_cast<int>(aligned));
    return aligned;
}

void zrFixupStripeAlignment(MountInfo_t *f_mi, int f_pending)
{
    if (!(f_mi->mi_mnt_opt & MI_OPT_STRIPE_ALIGN))
        return;
    mi_disktab_t *t = f_pending ? f_mi->mi_diskspending : f_mi->mi_disks;
    for (uint32_t i = 0; i < f_mi->mi_npgroups; i++) {
        PartInfo_t *pi = f_mi->mi_ptab != nullptr ? f_mi->mi_ptab[i] : nullptr;
        if (pi == nullptr) {
            sLog(7, "zrFixupStripeAlignment: sg %d Not Defined!", static_cast<int>(i));
            continue;
        }
        if (!(pi->pi_status & kPiValid) || (pi->pi_fsmflags & kPiDown)) {
            sLog(7, "zrFixupStripeAlignment: sg %d Not Valid or Down!", static_cast<int>(i));
            continue;
        }
        uint64_t b = (uint64_t{pi->pi_breadth} << f_mi->mi_fsbbits) / 512;
        if (b == 0 || b > UINT32_MAX) {
            // A stripe unit under one sector has no boundary to align to.
            sLog(3, "zrFixupStripeAlignment: sg %d stripe breadth %u has no sector boundary", static_cast<int>(i),
                 pi->pi_breadth);
            continue;
        }
        for (uint32_t j = 0; j < pi->pi_depth; j++) {
            uint32_t index = 0;
            DiskInfo_t *d = unit_disk(pi, j, t, &index);
            if (d == nullptr)
                continue;
            uint32_t old = d->d_voloffset_stripealigned;
            uint32_t sa = ZrMountCalcStripeAlignment(f_mi, d->d_fsmname, d->d_voloffset, static_cast<uint32_t>(b));
            d->d_voloffset_stripealigned = sa;
            if (sa != old)
                sLog(7, "zrFixupStripeAlignment: sg %d unit %d:%d label <%s> voloffset %d", static_cast<int>(i),
                     static_cast<int>(j), static_cast<int>(index), d->d_fsmname, static_cast<int>(sa));
        }
    }
}
