// The mount's stripe-group table: each group built from the manager's
// answers at mount time, and the groups the manager added found again
// after a reconnect.
#include "client/net/zrfsreq.h"
#include "client/net/zrpmcon.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"
#include "client/kelstat/kelstat_qvfs.h"

// Builds, frees and extends the per-group records held in mi_ptab. BuildPartGroup puts a zeroed
// record in its slot, asks the manager for the group's token, and lets the returned state decide
// whether the group is kept before real-time state and statistics tables are added. A failure
// after the allocation goes through drop, which also makes FreePartGroup responsible for
// half-built records. VerifyNumPgroups compares the manager's count with the mount's and raises
// the latter only once the added slots are filled.
extern ModuleLogInfo_t fsmvfs_log;

namespace {
[[maybe_unused]] const char zr_srcfile[] = "client/net/sgtable";

void mark_remount(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    f_mi->mi_flags |= MI_REMOUNT;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
}

// Empties a slot and frees what was built in it.
ZrError_t drop(MountInfo_t *f_mi, int f_index, PartInfo_t *f_p, ZrError_t f_err)
{
    // The slot is emptied before the record is freed, so the table does not point at freed memory
    // in between.
    f_mi->mi_ptab[f_index] = nullptr;
    FreePartGroup(f_p);
    return f_err;
}

// Not all of the group's disks are here: the port mapper is asked to look
// again, and the message is written once per reconnect that waits for disks.
// The rescan's error, or ZR_ENODEV when it was made.
ZrError_t not_all_drives(FsmConnection_t *f_fc, int f_index)
{
    ZrError_t err;
    {
        // The block ends pm's life with the rescan, before fc_spinlock is taken below.
        PmconRef pm;
        err = ForceDiskRescan(pm.pc);
    }
    if (err == ZR_OK)
        err = ZR_ENODEV;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    // rf is the value from before 0x4 is set, and the logging after the unlock goes by it. From
    // 0x1 the first call stores 0x5 and logs at level 4, and the next reads 0x5 and logs nothing.
    // With 0x1 clear, each call logs at level 6.
    uint32_t rf = f_fc->fc_reconflags;
    if ((rf & 0x1) && !(rf & 0x4))
        f_fc->fc_reconflags |= 0x4;
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    if (!(rf & 0x1))
        sLog(6, "Not all drives available on stripe group %d for filesystem '%s'", f_index, f_fc->fc_fsname);
    else if (!(rf & 0x4))
        sLog(4, "Not all drives available on stripe group %d for filesystem '%s'\nadministrative intervention may "
                "be required",
             f_index, f_fc->fc_fsname);
    return err;
}

kelstat_tbl_t *io_table(const FsmConnection_t *f_fc, const PartInfo_t *f_p, const char *f_kind)
{
    char title[256];
    (void)linuxif_snprintf(title, sizeof title, "fs.%s.sg.%s.io.%s", f_fc->fc_fsname, f_p->pi_partname, f_kind);
    kelstat_tbl_t *t =
        kelstat_tbl_alloc(title, KELSTAT_IODESC_SUMMARY, KELSTAT_IODESC_NSTATS, kelstat_help_tbl_iodesc, 0);
    if (t != nullptr)
        kelstat_grp_insert(&kelstat_grp_qvfs, t);
    return t;
}

void free_io_table(kelstat_tbl_t **f_t)
{
    if (*f_t == nullptr)
        return;
    kelstat_grp_remove(&kelstat_grp_qvfs, *f_t);
    kelstat_tbl_free(f_t);
    *f_t = nullptr;
}

} // namespace

ZrError_t BuildPartGroup(FsmConnection_t *f_fsmcon, MountInfo_t *f_mi, int f_index)
{
    // A slot past the table would be written outside it.
    if (f_index < 0 || static_cast<uint32_t>(f_index) >= f_mi->mi_ptabsize || f_mi->mi_ptab == nullptr)
        return ZR_EINVAL;
    PartInfo_t *p = static_cast<PartInfo_t *>(zrZoneAlloc(sizeof(PartInfo_t), ALLOC_NORM, rawZone));
    // Stored before the null test, so a failed allocation also leaves the slot empty.
    f_mi->mi_ptab[f_index] = p;
    if (p == nullptr)
        return ZR_ENOMEM;
    // Must come before the lock and list set-up, which it would wipe. FreePartGroup relies on the
    // zeroes too: it tests pi_unitmap and the table pointers for null to see what was built.
    linuxif_memset(p, 0, sizeof *p);
    linuxif_spinlock_init(&p->pi_spacelock);
    linuxif_spinlock_init(&p->pi_spinlock);
    ZrBcastInit(&p->pi_req);
    ZrBcastInit(&p->pi_rtiorecon);
    InitHdr(&p->pi_iolist);
    p->pi_mi = f_mi;
    p->pi_ordinal = static_cast<uint32_t>(f_index);

    // One snapshot under the lock serves the diskless test and the proxy tests at the end, so they
    // cannot disagree.
    uint64_t opt;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
        opt = f_mi->mi_mnt_opt;
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    }
    bool diskless = (opt & MI_OPT_DISKLESS) != 0;

    ZrError_t e = FsmPartToken(f_fsmcon, static_cast<uint32_t>(f_index), p);
    // Three outcomes: 2 and above is a failure handed back unchanged, 1 is handled as missing
    // drives, and otherwise the state in pi_fsmflags decides.
    if (e >= 2)
        return drop(f_mi, f_index, p, e);
    if (e == 1) {
        if (diskless) {
            // A diskless mount keeps the group without its drives. The flags become exactly
            // PI_STATE_OFFLINE, which makes no_io true below, so no statistics tables are made.
            p->pi_status = 0;
            p->pi_fsmflags = PI_STATE_OFFLINE;
        } else {
            ZrError_t err;
            {
                PmconRef pm;
                err = ForceDiskRescan(pm.pc);
            }
            sLog(6, "Not all drives available on partition group %d for filesystem '%s'", f_index,
                 f_fsmcon->fc_fsname);
            return drop(f_mi, f_index, p, err != ZR_OK ? err : ZR_ENODEV);
        }
    } else {
        uint32_t f = p->pi_fsmflags;
        switch (f & PI_STATE_MASK) {
        case PI_STATE_UP: {
            // Only this state gets a zone here, yet FreePartGroup calls DeleteBpZone for the
            // others as well.
            ZrError_t err = InitBpZone(f_mi, p, f_mi->mi_stripeclusters);
            if (err != ZR_OK)
                return drop(f_mi, f_index, p, err);
            p->pi_status = PI_TOKEN_KNOWN | PI_UP;
            break;
        }
        case PI_STATE_PARTIAL: {
            // Up at the manager with disks missing here: a group that holds
            // no user data (metadata or journal only) is taken as it is.
            ZrError_t err = ZR_ENODEV;
            if ((f & PI_FSM_EXCL_META) == PI_FSM_EXCL_META) {
                p->pi_fsmflags &= ~0x1u;
                p->pi_status = 0;
                err = ZR_OK;
            }
            // The diskless case hangs on this test and applies only while err is still set. For a
            // metadata-only group err is already ZR_OK, so both branches are passed over and the
            // group is kept.
            if ((f & PI_FSM_EXCL_JOURNAL) == PI_FSM_EXCL_JOURNAL) {
                p->pi_fsmflags &= ~0x1u;
                p->pi_status = 0;
                err = ZR_OK;
            } else if (err != ZR_OK && diskless) {
                p->pi_fsmflags &= ~0x1u;
                p->pi_status = 0;
                err = ZR_OK;
            }
            if (err != ZR_OK)
                return drop(f_mi, f_index, p, not_all_drives(f_fsmcon, f_index));
            break;
        }
        case PI_STATE_OFFLINE:
            p->pi_fsmflags &= ~0x1u;
            p->pi_status = 1;
            sLog(6, "Stripe group %d is DOWN on filesystem %s", f_index, f_fsmcon->fc_fsname);
            break;
        default:
            return drop(f_mi, f_index, p, not_all_drives(f_fsmcon, f_index));
        }
    }

    ZrError_t err = InitPiRtio(f_mi, p);
    if (err != ZR_OK)
        return drop(f_mi, f_index, p, err);
    // Read again, because the branches above may have changed the flags.
    uint32_t f = p->pi_fsmflags;
    // Either the flags are exactly PI_STATE_OFFLINE, or 0x400 comes with 0x4 or 0x8: 0x404 passes
    // the second test, 0x400 alone does not.
    bool no_io = f == PI_STATE_OFFLINE || ((f & 0x400) && (f & (0x4 | 0x8)));
    if (!no_io) {
        // A table that cannot be had is left out; the group works without.
        p->pi_kelstat_tbl_san = io_table(f_fsmcon, p, "san");
        if (opt & MI_OPT_PXCLIENT)
            p->pi_kelstat_tbl_lan = io_table(f_fsmcon, p, "lan");
        if (opt & MI_OPT_PXSERVER)
            p->pi_kelstat_tbl_gw = io_table(f_fsmcon, p, "gw");
    }
    ZRTRACE(fsmvfs_log, 0x2, "BuildPartGroup %s group %d flags 0x%x status 0x%x\n", f_fsmcon->fc_fsname, f_index,
            p->pi_fsmflags, p->pi_status);
    return ZR_OK;
}

void FreePartGroup(PartInfo_t *f_pinfo)
{
    free_io_table(&f_pinfo->pi_kelstat_tbl_san);
    free_io_table(&f_pinfo->pi_kelstat_tbl_lan);
    free_io_table(&f_pinfo->pi_kelstat_tbl_gw);
    (void)DeleteBpZone(f_pinfo);
    ZrBcastDestroy(&f_pinfo->pi_req);
    ZrBcastDestroy(&f_pinfo->pi_rtiorecon);
    zrFreeKeys(f_pinfo);
    // The size is worked out again from pi_depth, so that field must not change while the map
    // exists: a depth of 8 frees 32 bytes.
    if (f_pinfo->pi_unitmap != nullptr)
        zrZoneFree(f_pinfo->pi_unitmap, 4 * f_pinfo->pi_depth, noZone);
    zrZoneFree(f_pinfo, sizeof *f_pinfo, rawZone);
}

ZrError_t VerifyNumPgroups(MountInfo_t *f_mi)
{
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    VfsFsStatV4RD_t st;
    linuxif_memset(&st, 0, sizeof st);
    ZrError_t err = FsmStatVfs(fc, &st, 0x405, 0);
    if (err == ZR_EAGAIN)
        return ZR_EINTR;
    if (err != ZR_OK)
        return err;
    uint32_t old = f_mi->mi_attr.partgroups;
    uint32_t now = st.partgroups;
    if (now != old) {
        sLog(5,
             "Number of configured stripe groups changed from %d to %d.\n The client will try to reconnect to this "
             "File System Service.",
             static_cast<int>(old), static_cast<int>(now));
        // Groups beyond the table's slots cannot be kept: the mount must
        // be made anew.
        if (now > f_mi->mi_ptabsize) {
            sLog(2, "fs '%s': %u stripe groups do not fit the mount's table of %u; it must be re-mounted.",
                 fc->fc_fsname, now, f_mi->mi_ptabsize);
            mark_remount(f_mi);
            return ZR_EINVAL;
        }
        for (uint32_t i = old; i < now; i++) {
            // Slots filled by an earlier, interrupted attempt are kept. Going from 4 to 7, if slot
            // 5 fails after slot 4 was built, the count stays 4; the next call starts at 4 again,
            // skips it and retries 5.
            if (f_mi->mi_ptab[i] != nullptr)
                continue;
            err = BuildPartGroup(fc, f_mi, static_cast<int>(i));
            if (err != ZR_OK)
                return err;
        }
        f_mi->mi_attr.partgroups = static_cast<uint16_t>(now);
        f_mi->mi_npgroups = now;
    }
    // Checked even when the count is unchanged. A different epoch marks the mount for remounting,
    // whatever groups were just added.
    if (st.fstat_epoch != f_mi->mi_attr.fstat_epoch) {
        sLog(0, "The file system '%s' on host '%s' has been re-initialized. It must be re-mounted.", fc->fc_fsname,
             fc->fc_ipaddr);
        mark_remount(f_mi);
        return ZR_EINVAL;
    }
    return ZR_OK;
}
