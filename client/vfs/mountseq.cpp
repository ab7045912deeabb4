// The mount sequence: from a record built by ZrMountSetup to a connected,
// listed mount; every failure ends the threads and the connection it made
// before the caller releases the record.
#include "client/vfs/vfsops.h"

#include "client/misclib/zrdmon.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmbrl.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmrecon.h"
#include "client/net/fsmrtio.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"

// Turns a prepared mount record into a working mount, or takes down what was started. ZrMount
// fills a MountRun and hands it to mount_steps, which checks access, binds threads, reaches the
// manager, attaches disks, opens the session, builds the stripe groups, sets up the root node and
// starts the services, stopping at the first error. Later steps read what earlier ones left in the
// record, the connection and the MountRun, so their order matters. On success mount_listed
// publishes the mount and queues its background work; on failure mount_failed releases the root,
// the connection and the threads.
extern ModuleLogInfo_t vfsops_log;

namespace {
const char zr_srcfile[] = "client/vfs/mountseq";

constexpr uint32_t kUnsolicitDmons = 10;
// Rounds that end_connection waits for the connection's threads. A round has two waits, so there
// are at most twelve.
constexpr int kSockDaemonTries = 6;

const char *yn(uint64_t f_word, uint64_t f_bit) { return (f_word & f_bit) ? "yes" : "no"; }

// Answer flags of the connected statistics and the bit each drives.
struct AnswerBit {
    uint64_t answer;
    int target;                    // 0 mi_stat_flags, 1 mi_mnt_opt, 2 mi_flags
    uint64_t bit;
    // Trace texts for the bit set and cleared; null where the row is applied without a trace.
    const char *on;
    const char *off;
};
const AnswerBit kAnswerBits[] = {
    {0x1, 0, MI_STAT_SUOPS, nullptr, nullptr},
    {0x4, 1, MI_OPT_NTSD, nullptr, nullptr},
    {0x8, 1, MI_OPT_RTIO, nullptr, nullptr},
    {0x20, 1, MI_OPT_BTREE_DIRS, nullptr, nullptr},
    {0x40, 1, MI_OPT_QOS, nullptr, nullptr},
    {0x80, 2, MI_QUOTAS, "ZrMount: QUOTAS_ENABLED", "ZrMount: QUOTAS_DISABLED"},
    {0x100, 0, MI_STAT_CLUSTER_BRL, "ZrMount: Cluster BRLs enabled", "ZrMount: Cluster BRLs disabled"},
    {0x200, 1, MI_OPT_STRIPE_ALIGN, nullptr, nullptr},
    {0x400, 1, MI_OPT_FSFLAG_400, nullptr, nullptr},
    {0x4000, 1, MI_OPT_FSFLAG_4000, nullptr, nullptr},
    {0x10000, 1, MI_OPT_FSM_CRTTIME, nullptr, nullptr},
    {0x20000, 0, MI_STAT_RPL, "ZrMount: RPL enabled", "ZrMount: RPL disabled"},
    {0x80000, 0, MI_STAT_RENAME_TRACK, "ZrMount: RenameTracking enabled", "ZrMount: RenameTracking disabled"},
    {0x200000, 1, MI_OPT_FSFLAG_200000, nullptr, nullptr},
};

void apply_answer_flags(MountInfo_t *f_mi, uint64_t f_flags)
{
    ZRTRACE(vfsops_log, 0x4, "ZrMount: vfsinfo->flags = 0x%llx", static_cast<unsigned long long>(f_flags));
    // The answer wins in both directions: a bit the manager does not report is cleared even if it
    // was set before. With f_flags 0x84 the rows for MI_OPT_NTSD and MI_QUOTAS set their bits, and
    // every other row clears its own.
    for (const AnswerBit &b : kAnswerBits) {
        uint64_t *word = b.target == 0 ? &f_mi->mi_stat_flags : b.target == 1 ? &f_mi->mi_mnt_opt : &f_mi->mi_flags;
        bool on = (f_flags & b.answer) != 0;
        if (on)
            *word |= b.bit;
        else
            *word &= ~b.bit;
        const char *text = on ? b.on : b.off;
        if (text != nullptr)
            ZRTRACE(vfsops_log, 0x4, "%s", text);
    }
}

// Binds n of the set-up's idle threads to q; *failed is n when it fails.
ZrError_t bind(dmonReqQ_t *f_q, uint32_t f_n, int *f_failed)
{
    // An empty batch counts as bound, and *f_failed keeps its value.
    if (f_n == 0)
        return ZR_OK;
    ZrError_t err = ReleaseDmons(f_q, static_cast<int>(f_n), DMON_RELEASE_BIND);
    // The size of the failed batch goes back so that bind_threads can tell those idle threads to
    // leave.
    if (err != ZR_OK)
        *f_failed = static_cast<int>(f_n);
    return err;
}

// Called after apply_answer_flags has run, so the options logged are those left after the
// manager's answer, not simply those the mount asked for.
void option_report(MountInfo_t *f_mi)
{
    const char *name = f_mi->mi_fsmcon->fc_fsname;
    uint64_t o = f_mi->mi_mnt_opt;
    sLog(7, "Filesystem \"%s\" options: \nread only=%s, support QOS=%s, \n", name, yn(o, MI_OPT_RDONLY),
         yn(o, MI_OPT_QOS));
    sLog(7, "mountoptions=0x%llx ", static_cast<unsigned long long>(f_mi->mi_mountoptions));
    if (f_mi->mi_mountoptions & 0x100000000000ull)
        sLog(7, "Veskar SFM pathnames=yes\n");
    sLog(7, "use_buffer_cache=%s, ignore_NT_sharing=%s, ignore_case=%s, \n", yn(o, MI_OPT_BUFCACHE),
         yn(o, MI_OPT_NTSHARE_IGNORE), yn(o, MI_OPT_NOCASE));
    sLog(7, "convert_to_uppercase=%s, convert_to_lowercase=%s, \n", yn(o, MI_OPT_UPPERCASE), yn(o, MI_OPT_LOWERCASE));
    sLog(7, "support_sparse_files=%s, support_diskless=%s, \n", yn(o, MI_OPT_SPARSE), yn(o, MI_OPT_DISKLESS));
    sLog(7, "support_btree_dirs=%s, fast_failover_detection=%s, \n", yn(o, MI_OPT_BTREE_DIRS),
         yn(o, MI_OPT_FAST_FAILOVER));
    sLog(7, "support_atime_update_delay=%s, qos_token_hold_secs=%d, \n", yn(o, MI_OPT_ATIMEDELAY),
         static_cast<int>(f_mi->mi_nrtiotokenhold));
    // The stored timeout is divided by 100000 for the log, so 1000000 prints as 10.
    sLog(7, "rtreq_timeout=%d, rtreq_retry=%d, \n", static_cast<int>(f_mi->mi_rtreqtimeout / 100000),
         static_cast<int>(f_mi->mi_rtreqretry));
    sLog(7, "client_diskproxy=%s, server_diskproxy=%s\n", yn(o, MI_OPT_PXCLIENT), yn(o, MI_OPT_PXSERVER));
    sLog(7, "attribute_flush_secs=%u, shared_attribute_flush_secs=%u, \n", f_mi->mi_attrflushsecs,
         f_mi->mi_shattrflushsecs);
    sLog(7, "allowdupmount=%s, \n", yn(o, MI_OPT_DUPMOUNT));
    // A mount may have no buffer cache, in which case this line is left out.
    if (f_mi->mi_buff_cache != nullptr)
        sLog(7, "total buffers = %d, bufsize =  %d, buffercachecap=%d\n", f_mi->mi_buff_cache->bi_nbufs,
             static_cast<int>(f_mi->mi_buff_cache->bi_bufsize), f_mi->mi_buff_cache->bi_cap);
    sLog(7, "max system directory buffers=%d min=%d%s, ", FsList.fi_maxdirbufs, FsList.fi_maxdirbufs != 0 ? 512 : 0,
         "");
    sLog(7, "this file system will try to use %d directory cache buffers\n", f_mi->mi_maxdirbufs);
    sLog(7, "zrnode_cache_lo=%d, hi=%d, holdtime=%u", static_cast<int>(f_mi->mi_zrnodecache.cs_lo),
         static_cast<int>(f_mi->mi_zrnodecache.cs_hi), f_mi->mi_zrnodecache.cs_purgeholdsecs);
    sLog(7, "Filesystem \"%s\" options: \nmount_supplied_memalign=%s, memalign=0x%p/0x%p\n", name,
         yn(o, MI_OPT_MEMALIGN_GIVEN), reinterpret_cast<void *>(f_mi->mi_memalign),
         reinterpret_cast<void *>(f_mi->mi_memalignmask));
    sLog(7,
         "mount_supplied_auto_dma_read_length=%s, auto_dma_read_length=0x%llx, \n"
         "mount_supplied_auto_dma_write_length=%s, auto_dma_write_length=0x%llx, \n",
         yn(o, MI_OPT_DMA_READ_GIVEN), static_cast<unsigned long long>(f_mi->mi_auto_dma_read_length),
         yn(o, MI_OPT_DMA_WRITE_GIVEN), static_cast<unsigned long long>(f_mi->mi_auto_dma_write_length));
    sLog(7, "\nZrMaxXferLen %d ZrMaxIoAtomLen %d\n", static_cast<int>(f_mi->mi_machdep.milinux_max_dma),
         static_cast<int>(f_mi->mi_machdep.milinux_max_dev));
    sLog(7,
         "mount_supplied_buffercache_readahead=%s, buffercache_readahead=%d, \n"
         "mount_supplied_buffercache_iods=%s, buffercache_iods=%d, \n",
         yn(o, MI_OPT_READAHEAD_GIVEN), static_cast<int>(f_mi->mi_buffercache_readahead), yn(o, MI_OPT_IODS_GIVEN),
         static_cast<int>(f_mi->mi_buffercache_iods));
    sLog(7, "mount_supplied_bufblksize=%s, bufblksize=%d, \nsuper_block=0x%p", yn(o, MI_OPT_BLKBUF_GIVEN),
         static_cast<int>(f_mi->mi_blkbufsize), static_cast<void *>(f_mi->mi_machdep.milinux_sb));
}

void disk_summary(MountInfo_t *f_mi, uint32_t f_diskcount)
{
    // Nothing is logged without a disk table or with an empty one, since the counts below come
    // from it.
    mi_disktab_t *dt = f_mi->mi_disks;
    if (dt == nullptr || dt->mi_ndisks == 0)
        return;
    const char *name = f_mi->mi_fsmcon->fc_fsname;
    int used = 0;
    for (uint32_t g = 0; g < f_mi->mi_npgroups; g++) {
        PartInfo_t *p = f_mi->mi_ptab[g];
        if (p == nullptr)
            continue;
        // Only groups with status bit 0x1 add their depth to the number of disks in use.
        if (p->pi_status & 0x1)
            used += static_cast<int>(p->pi_depth);
        // Three bits are looked at: 0x2 and 0x4 must be set and 0x400 clear. Flags of 0x16 mask to
        // 6 and give the warning, while 0x406 masks to itself and does not.
        if ((p->pi_fsmflags & 0x406) == 6)
            sLog(1,
                 "Stripe group %d is down for filesystem '%s' .\r\nFiles may be viewable, but IO is prohibited to "
                 "this group.\r\nThis is usually due to SAN disks not being connected to the system.",
                 static_cast<int>(g), name);
    }
    sLog(7, "Filesystem %s using %d disks (%d accessible disks total, %d referenced by %d partition groups ).", name,
         used, static_cast<int>(f_diskcount), static_cast<int>(dt->mi_ndisks), static_cast<int>(f_mi->mi_npgroups));
}

// Ends the connection of a failed mount and waits for its threads. The
// reconnect thread is waited for as well as the input thread: the record's
// release frees the connection under it otherwise.
void end_connection(MountInfo_t *f_mi, bool f_nfs_bound)
{
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    // Raised before the disconnect, the wake-up and the close, so a thread that is woken by one of
    // them already finds the shutdown flag set.
    FsmConFlagsChange(fc, FC_ZRFS_SHUTDOWN, 0);
    if (FsmConFlags(fc) & FC_CONNECTED) {
        (void)FsmDisconnect(fc, 1);
        FsmConFlagsChange(fc, 0, FC_CONNECTED);
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    // Requests still waiting are ended with ZR_ENOTCONN before the queues are stopped below; a
    // queue thread waiting for an answer could not finish otherwise.
    WakeupFsmReq(fc, ZR_ENOTCONN);
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    (void)ZrSockClose(fc);

    StopDmons(&f_mi->mi_dmonq, 0);
    StopDmons(&f_mi->mi_unsolicitq, 0);
    if (f_nfs_bound)
        StopDmons(&f_mi->mi_nfsReadQueue, 0);

    constexpr uint64_t running = FC_SOCKIN_RUNNING | FC_RECON_RUNNING;
    for (int i = 0; i < kSockDaemonTries; i++) {
        // The flags are tested before each of the two waits in a round, so the function returns
        // without using up the rest of the tries once both threads are gone.
        if ((FsmConFlags(fc) & running) == 0)
            return;
        ZRTRACE(vfsops_log, 0x4, "ZrMount signaling socket daemon, retry/%d", i);
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        // Wakes a reconnect thread sleeping on fc_reconsync so that it can see the shutdown flag.
        ZrBcastSignal(&fc->fc_reconsync);
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        (void)ZrWait(1000000);
        if ((FsmConFlags(fc) & running) == 0)
            return;
        ZRTRACE(vfsops_log, 0x4, "ZrMount con 0x%p waiting for daemon to die", static_cast<void *>(fc));
        (void)ZrWait(1000000);
    }
    // The threads may have ended during the last wait, so the flags are read once more before the
    // failure is logged.
    if (FsmConFlags(fc) & running) {
        ZRTRACE(vfsops_log, 0x1, "ZrMount can't shut down FSS socket daemon");
        sLog(4, "Cannot shut down socket daemon on %s", fc->fc_fsname);
    }
}

} // namespace

// The root node: found or made under the node-change lock, held in
// mi_rootzrp with its attributes cached and its creation time the file
// system's; then the manager's re-opens for the synced log position.
ZrError_t ZrMountRoot(MountInfo_t *f_mi, ZrCred_t *f_cred)
{
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    // Held for reading around the lookup alone; it is released on the line after GetZrnode,
    // whether or not a node was found.
    ZrError_t err = zrAcqReadLock(&fc->fc_node_chg_lock, 0);
    if (err != ZR_OK)
        return err;
    zrnode_t *zrp = nullptr;
    // The node comes back locked in this mode, and the lock is kept while its attributes are
    // fetched and its creation time is set.
    uint32_t lockmode = WRITE_ACCESS;
    err = GetZrnode(f_mi, f_mi->mi_zrroot_cookie, ZR_ANYGEN, 2, 2, 0, &zrp, &lockmode, 0, nullptr, nullptr);
    zrRelLock(&fc->fc_node_chg_lock);
    if (err != ZR_OK)
        return err;
    ZR_HOLD(zrp);
    // Stored before the steps that can still fail, because mount_failed finds a half-finished root
    // through this field.
    f_mi->mi_rootzrp = zrp;
    // Says that the node's lock is held on entry. CheckZrattrCached can change it, so the error
    // path releases the lock only if the flag is still set.
    int filelocked = 1;
    err = CheckZrattrCached(zrp, f_cred, 0x400, &filelocked);
    if (err != ZR_OK) {
        ZRTRACE(vfsops_log, 0x4, "ZrMount: can't get attrs for root zrp");
        if (filelocked)
            zrRelLock(&zrp->zr_rwlock);
        return err;
    }
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        // The division turns the epoch into seconds: 1700000000000000 becomes 1700000000. Both
        // copies of the creation time are written under the node's spinlock, so a reader that
        // takes it sees them agree.
        uint32_t secs = static_cast<uint32_t>(f_mi->mi_attr.fstat_epoch / 1000000);
        zrp->zr_attr.crttime = secs;
        zrp->zr_crttime.tv_sec = secs;
        zrp->zr_crttime.tv_nsec = 0;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
    }
    ZR_KASSERT(filelocked);
    // Given up before OpenSync, so the re-opens do not run with the root locked.
    zrRelLock(&zrp->zr_rwlock);

    int count = 0;
    // Starts from the log position held in mi_attr. If it fails, the root stays in mi_rootzrp with
    // its hold, and ZrMountRootRelease undoes both.
    err = OpenSync(f_mi, f_mi->mi_attr.last_lsn_synced, &count);
    if (err != ZR_OK) {
        ZRTRACE(vfsops_log, 0x4, "OpenSync failed!");
        return err;
    }
    // The kernel's own name cache serves here: the root's "\\" entry
    // needs nothing of ours.
    return ZR_OK;
}

// Undoes ZrMountRoot after a later step failed: the node leaves the
// cache and is freed, its inode with it.
void ZrMountRootRelease(MountInfo_t *f_mi)
{
    zrnode_t *zrp = f_mi->mi_rootzrp;
    if (zrp == nullptr)
        return;
    // The hash bucket is found from the node's cookie, so this has to come before the node is
    // freed.
    ZrHash_t *hl = ZrHashOf(f_mi, zrp->zr_cookie);
    MdRelOsNode(zrp);
    // Drops the hold that ZrMountRoot took when it stored the node in the record.
    ZR_RELE(zrp);
    ZR_KASSERT(zrAcqWriteLock(&hl->h_lock, ZR_LOCK_NOINTR) == ZR_OK);
    // The node need not be on this list or on the dead list below, so membership is tested before
    // each removal.
    if (MemberNodeHdr(&hl->h_zrlru, &zrp->zr_lrulink))
        RemoveNode(&hl->h_zrlru, &zrp->zr_lrulink);
    ZR_KASSERT(zrAcqWriteLock(&zrp->zr_rwlock, ZR_LOCK_NOINTR) == ZR_OK);
    _ZrNcPurge(zrp, 0);
    (void)ZrnodeSplayRemove(hl, zrp);
    if (MemberNodeHdr(&hl->h_zrdead, &zrp->zr_deadlink))
        RemoveNode(&hl->h_zrdead, &zrp->zr_deadlink);
    // Cleared before the node is freed, so the record never points at freed memory and a second
    // call returns at once.
    f_mi->mi_rootzrp = nullptr;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
        // The node leaves the cache here, so the count of active nodes has to go down with it,
        // under the lock that guards the count.
        f_mi->mi_zrnodecache.cs_activecnt--;
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    }
    // The bucket's lock is held until after the free, so a lookup that takes this lock finds the
    // node either whole or gone.
    FreeZrnode(zrp);
    zrRelLock(&hl->h_lock);
}

namespace {

// What one mount sequence holds: its steps fill it in, and the undo of a
// failed sequence reads what they left.
struct MountRun {
    // The members without an initialiser are all set by ZrMount before the first step, except
    // stat's contents, which connect_manager fills.
    MountInfo_t *mi;
    FsmConnection_t *fc;
    psvol_t *pvol;
    mntargs_t *ma;
    const char *name;
    FsmConnection_t *pmcon;
    VfsFsStatV4RD_t *stat;
    bool always6 = false;          // failures logged at priority 6 whatever the error
    bool nfs_bound = false;
    // Stays false when the proxy connect fails, even though MI_OPT_PXCLIENT remains set;
    // GetDiskDevices is told which case holds.
    bool proxy_in_use = false;
    uint32_t diskcount = 0;
    // Retry count and flags as they were before mount mode, kept for leave_mount_mode.
    uint32_t saved_retrans = 0;
    uint64_t saved_flags = 0;
};

// Access controls of this host.
ZrError_t check_access(MountRun &f_r)
{
    MountInfo_t *mi = f_r.mi;
    uint64_t mask = 0;
    uint32_t st = 0, euid = 0, egid = 0;
    ZrError_t err = PmGetLocalCentralCtl(f_r.pmcon, f_r.name, &mask, &st, &euid, &egid, nullptr);
    if (err != ZR_OK) {
        sLog(6, "ZrMount (%s): Failed to get local central controls", f_r.name);
        return err;
    }
    // Stored before the tests, so the record holds the mask even when the mount is refused.
    mi->mi_cctl_masks = mask;
    if (mask & MI_CCTL_NOACCESS) {
        ZRTRACE(vfsops_log, 0x4, "ZrMount: Access denied by the central control");
        return ZR_EACCES;
    }
    // MI_CCTL_ANY lifts the limits in this block but not the MI_CCTL_NOACCESS test above. Without
    // it, a proxy client mount needs MI_CCTL_PXCLIENT, and MI_CCTL_RDONLY makes the mount
    // read-only whatever its options asked for.
    if (!(mask & MI_CCTL_ANY)) {
        if ((mi->mi_mnt_opt & MI_OPT_PXCLIENT) && !(mask & MI_CCTL_PXCLIENT)) {
            ZRTRACE(vfsops_log, 0x4, "ZrMount: proxy client mount denied by the central control");
            return ZR_EACCES;
        }
        if (mask & MI_CCTL_RDONLY)
            mi->mi_mnt_opt |= MI_OPT_RDONLY;
    }
    return ZR_OK;
}

// Mount-time retry mode until the sequence ends.
void enter_mount_mode(MountRun &f_r)
{
    FsmConnection_t *fc = f_r.fc;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    // Saved and replaced under one hold of the spinlock, so a flag change by another thread cannot
    // fall between the copy and the update.
    f_r.saved_retrans = fc->fc_retrans;
    f_r.saved_flags = fc->fc_flags;
    fc->fc_retrans = fc->fc_mntretrans;
    fc->fc_flags |= FC_MOUNTING;
    // Exactly one of FC_HARD and FC_SOFT is set afterwards. The mount-time choice follows
    // FC_MNT_HARD and may differ from the one used in normal running.
    if (fc->fc_flags & FC_MNT_HARD)
        fc->fc_flags = (fc->fc_flags | FC_HARD) & ~FC_SOFT;
    else
        fc->fc_flags = (fc->fc_flags | FC_SOFT) & ~FC_HARD;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
}

void leave_mount_mode(MountRun &f_r)
{
    FsmConnection_t *fc = f_r.fc;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    fc->fc_retrans = f_r.saved_retrans;
    // Only these three bits are put back. Writing saved_flags back whole would lose flags raised
    // since then, such as FC_CONNECTED.
    fc->fc_flags &= ~(FC_MOUNTING | FC_HARD | FC_SOFT);
    // A connection that had neither bit before the mount comes out soft.
    fc->fc_flags |= (f_r.saved_flags & FC_HARD) ? FC_HARD : FC_SOFT;
    // Reconnect state gathered during the sequence is dropped, so normal running starts from zero.
    fc->fc_recondelay = 0;
    fc->fc_reconflags = 0;
    fc->fc_reconcksum = 0;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
}

// The set-up's threads: the proxy's first, then the mount's queues.
// Threads bound before a failure stop with their queues; the idle ones
// made for the proxy and for the failed batch are told to leave.
ZrError_t bind_threads(MountRun &f_r)
{
    MountInfo_t *mi = f_r.mi;
    int unbound = 0;
    // Number of proxy threads still idle; it goes to 0 once they are bound, so that the release
    // below does not count them.
    int pxdmons = PxGetDmonCount(mi);
    ZrError_t err = bind(&mi->mi_dmonq, mi->mi_ndmons, &unbound);
    if (err == ZR_OK && mi->mi_nnfsdmons != 0) {
        err = bind(&mi->mi_nfsReadQueue, mi->mi_nnfsdmons, &unbound);
        // Remembered because end_connection stops this queue only if its threads were bound.
        f_r.nfs_bound = err == ZR_OK;
    }
    if (err == ZR_OK)
        err = bind(&mi->mi_unsolicitq, kUnsolicitDmons, &unbound);
    // When the proxy's own bind fails, pxdmons already counts those threads, so unbound is
    // cleared: with 4 proxy threads the release asks for 4, not 8. When the bind of 8 threads to
    // mi_dmonq fails instead, it asks for 4 + 8 = 12.
    if (err == ZR_OK && pxdmons > 0) {
        err = bind(&mi->mi_dmonpxq, static_cast<uint32_t>(pxdmons), &unbound);
        if (err == ZR_OK)
            pxdmons = 0;
        else
            unbound = 0;
    }
    if (err != ZR_OK) {
        (void)ReleaseDmons(nullptr, pxdmons + unbound, DMON_RELEASE_END);
        ZRTRACE(vfsops_log, 0x4, "ZrMount: Failed to release daemons");
    }
    return err;
}

// The manager's socket, its unconnected statistics and the local disks.
ZrError_t reach_manager(MountRun &f_r)
{
    MountInfo_t *mi = f_r.mi;
    FsmConnection_t *fc = f_r.fc;
    // The standard prefix of an IPv4 address mapped into IPv6: ten zero bytes and two of 0xff. A
    // manager address that begins with it gets an IPv4 socket, any other an IPv6 one.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    bool v4 = memcmp(fc->fc_remoteaddress.s6_addr, kMapped, sizeof kMapped) == 0;
    ZrError_t err =
        ZrSockInit(fc->fc_sock, v4 ? LINUXIF_AF_INET : LINUXIF_AF_INET6, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    if (err != ZR_OK) {
        ZRTRACE(vfsops_log, 0x4, "ZrMount ZrSockInit failed error %d", static_cast<int>(err));
        return err;
    }
    err = ZrSockCreate(fc);
    if (err != ZR_OK) {
        ZRTRACE(vfsops_log, 0x4, "ZrMount ZrSockCreate to FSM failed error %d", static_cast<int>(err));
        return err;
    }
    err = ZrSockConnect(fc, &fc->fc_remoteaddress, fc->fc_remoteport);
    if (err != ZR_OK) {
        ZRTRACE(vfsops_log, 0x4, "ZrMount ZrSockConnect to FSM failed error %d", static_cast<int>(err));
        return err;
    }
    ZR_KASSERT(FsmConFlags(fc) & FC_SOCK_ALIVE);

    // Comes after the connect and before the first request goes out on the socket.
    err = InitSockHandlers(fc);
    if (err != ZR_OK) {
        ZRTRACE(vfsops_log, 0x4, "ZrMount: Failed to initialize sockets");
        return err;
    }
    // Needs no session. The later steps take the group count, the block size, the epoch for the
    // root's creation time and the synced log position from mi_attr, so this has to precede them.
    err = FsmStatVfsUnconnected(fc, &mi->mi_attr);
    if (err != ZR_OK) {
        ZRTRACE(vfsops_log, 0x4, "ZrMount FsmStatVfsUnconnected failed ");
        return err;
    }
    linuxif_memcpy(mi->mi_fsuuid, mi->mi_attr.fsuuid, sizeof mi->mi_fsuuid);
    // Ends the mount if it fails, unlike the proxy connect in attach_disks, which may fail without
    // stopping the sequence.
    err = GetPmDisks(f_r.pmcon, nullptr, 0x1400, nullptr);
    if (err != ZR_OK)
        ZRTRACE(vfsops_log, 0x4, "ZrMount: Failed to get local disks");
    return err;
}

// The proxy connections, the disks and the buffer cache.
ZrError_t attach_disks(MountRun &f_r)
{
    MountInfo_t *mi = f_r.mi;
    if (mi->mi_mnt_opt & MI_OPT_PXCLIENT) {
        // Without a proxy server the mount goes on without the proxy (the
        // connect step reported why). The mount holds the file-system list
        // lock; the threads made for the connections take it.
        ZrSetLockOverride(&FsList.fi_rwlock);
        f_r.proxy_in_use = PxMountConnect(mi, f_r.fc) == ZR_OK;
        ZrClearLockOverride(&FsList.fi_rwlock);
    }

    // Size, mask and shift describe the same 512-byte sector and must agree: 512 - 1 = 511 and 2
    // to the power 9 = 512. They are set even when the host has no disks.
    mi->mi_sectorsize = 512;
    mi->mi_sectormask = 511;
    mi->mi_sectorbits = 9;
    // Read once, so the test below and the summary logged by mount_listed use the same number.
    f_r.diskcount = FsList.fi_diskcount;
    if (f_r.diskcount != 0) {
        ZrError_t err = GetDiskDevices(mi, f_r.proxy_in_use ? 1 : 0);
        if (err != ZR_OK) {
            ZRTRACE(vfsops_log, 0x4, "ZrMount: GetDiskDevices Failed, error %d", static_cast<int>(err));
            return err;
        }
    } else {
        ZR_KASSERT(mi->mi_disks == nullptr);
    }

    // Runs after the sector values and the disk devices are in place.
    ZrError_t err = InitBufCacheParms(mi, f_r.pvol);
    if (err != ZR_OK)
        ZRTRACE(vfsops_log, 0x4, "ZrMount: Failed to initialize buffer cache");
    return err;
}

// The manager's session and its connected statistics.
ZrError_t connect_manager(MountRun &f_r)
{
    FsmConnection_t *fc = f_r.fc;
    // The disks are still pending at this point; they become mi_disks only in take_stat, after the
    // stripe groups have been built and the disks opened.
    ZrError_t err = FsmConnect(fc, f_r.mi->mi_diskspending, 1);
    if (err != ZR_OK) {
        if (err == ZR_EPERM) {
            sLog(2, "Possible Client/FSS version mismatch on FSS %s from host %s\n", f_r.name, fc->fc_ipaddr);
            f_r.always6 = true;
        } else if (err == ZrErr(22)) {
            sLog(2, "FSS %s requires 64-bit Inode# Capability\n", f_r.name);
            f_r.always6 = true;
        } else {
            sLog(2, "FSS %s failed with error %d\n", f_r.name, static_cast<int>(err));
        }
        return err;
    }
    // From here on a failure has a session to end: end_connection disconnects only if this flag is
    // set.
    FsmConFlagsChange(fc, FC_CONNECTED, 0);

    err = FsmStatVfs(fc, f_r.stat, 0, 0);
    if (err != ZR_OK) {
        ZRTRACE(vfsops_log, 0x4, "ZrMount FsmStatVfs failed ");
        return err;
    }
    // Copied at once, while take_stat copies other values from the same answer only after the
    // groups are built.
    f_r.mi->mi_attr.modmeta_epoch = f_r.stat->modmeta_epoch;
    ZRTRACE(vfsops_log, 0x4, "ZrMount fs '%s' modmeta_epoch 0x%llx\n", f_r.name,
            static_cast<unsigned long long>(f_r.stat->modmeta_epoch));

    io_retry_setup();
    return ZR_OK;
}

// Stripe groups, in order, their disks opened, and the geometry they give.
ZrError_t build_groups(MountRun &f_r)
{
    MountInfo_t *mi = f_r.mi;
    mi->mi_npgroups = mi->mi_attr.partgroups;
    ZrError_t err = ZrAllocPartTable(mi, mi->mi_npgroups);
    if (err != ZR_OK) {
        f_r.always6 = true;
        return err;
    }
    // The first group that cannot be built ends the mount, so the disks are not opened for an
    // incomplete set of groups.
    for (uint32_t g = 0; g < mi->mi_npgroups; g++) {
        err = BuildPartGroup(f_r.fc, mi, static_cast<int>(g));
        if (err != ZR_OK)
            return err;
    }

    // Null when no disks are waiting to be attached; there is then nothing to open.
    if (mi->mi_diskspending != nullptr) {
        err = ZrOpenDisks(mi, mi->mi_diskspending, 1);
        if (err != ZR_OK) {
            ZRTRACE(vfsops_log, 0x4, "ZrMount can't open disks, error/%d", static_cast<int>(err));
            return err;
        }
    }

    InitShiftBitsMask(mi);
    // A file-system block must hold at least one whole sector: 4096-byte blocks on 512-byte
    // sectors pass, while 512-byte blocks on 4096-byte sectors are refused.
    if (mi->mi_attr.fsblocksize < mi->mi_sectorsize) {
        sLog(2, "ZRFS - Invalid: Sector size is > than File System Block Size\n");
        f_r.always6 = true;
        return ZR_EINVAL;
    }
    // The alignment is only ever raised: 4096-byte sectors with an alignment of 512 give 4096 and
    // a mask of 4095. Subtracting 1 yields a usable mask only because sector sizes are powers of
    // two.
    if (mi->mi_sectorsize > 512 && mi->mi_memalign < static_cast<intptr_t>(mi->mi_sectorsize)) {
        mi->mi_memalign = static_cast<intptr_t>(mi->mi_sectorsize);
        mi->mi_memalignmask = mi->mi_memalign - 1;
        ZRTRACE(vfsops_log, 0x4, "ZrMount: adjusting memalign to match sector size of %d bytes\n",
                static_cast<int>(mi->mi_sectorsize));
    }

    mi->mi_machdep.milinux_max_dev = static_cast<uint32_t>(f_r.ma->ma_max_dev);
    // Zero in the mount arguments means no limit was given, and the default then depends on
    // multipath: 0x2000000 with it, 0x80000 without.
    if (mi->mi_machdep.milinux_max_dev == 0)
        mi->mi_machdep.milinux_max_dev = mi->mi_machdep.milinux_multipath ? 0x2000000u : 0x80000u;
    ZRTRACE(vfsops_log, 0x4, "ZrMount: Setting max_dev to %d", static_cast<int>(mi->mi_machdep.milinux_max_dev));
    return ZR_OK;
}

// The connected statistics into the record; the disks opened become the
// mount's.
void take_stat(MountRun &f_r)
{
    MountInfo_t *mi = f_r.mi;
    const VfsFsStatV4RD_t *stat = f_r.stat;
    mi->mi_attr.blocks_free = stat->blocks_free;
    mi->mi_attr.nodes_free = stat->nodes_free;
    mi->mi_attr.nodes_configured = stat->nodes_configured;
    mi->mi_attr.fs_eventset = stat->fs_eventset;
    mi->mi_attr.extent_threshold = stat->extent_threshold;
    ZRTRACE(vfsops_log, 0x4, "ZrMount mi 0x%p event 0x%llx", static_cast<void *>(mi),
            static_cast<unsigned long long>(stat->fs_eventset));
    // The unconnected answer may have given another size. The connection's message limit is
    // changed together with the record, so the two stay equal.
    if (stat->mbufsize != mi->mi_attr.mbufsize) {
        mi->mi_attr.mbufsize = stat->mbufsize;
        SetFsmMaxMsgSize(f_r.fc, stat->mbufsize);
    }
    apply_answer_flags(mi, stat->flags);

    if (mi->mi_diskspending != nullptr) {
        // Done while the table is still pending and after the answer flags have settled
        // MI_OPT_STRIPE_ALIGN. The two pointers then change under mi_disklock, so a reader that
        // takes the lock never finds the table in both places or in neither.
        zrFixupStripeAlignment(mi, 1);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_disklock, &fl);
        mi->mi_disks = mi->mi_diskspending;
        mi->mi_diskspending = nullptr;
        linuxif_spinunlock_irqrestore(&mi->mi_disklock, fl);
    }
}

// The services the mount's options ask for.
ZrError_t start_services(MountRun &f_r)
{
    MountInfo_t *mi = f_r.mi;
    ZrError_t err;
    // A service starts only if its option or capability bit is set, except BrlFsm_init, which runs
    // for every mount that gets this far. An error here still undoes the whole mount, root node
    // included.
    if ((mi->mi_mnt_opt & MI_OPT_PXSERVER) && (err = PxMountServe(mi)) != ZR_OK)
        return err;
    if ((mi->mi_capabilities & MI_CAP_RVIO) && (err = FsmGetRvioItem(mi)) != ZR_OK)
        return err;
    if ((mi->mi_mountoptions & MI_MOUNTOPT_RVIO) && (err = StartQoSRequest(mi)) != ZR_OK)
        return err;
    return static_cast<ZrError_t>(BrlFsm_init(mi));
}

// Every step that can fail, in order; the first failure ends the sequence.
ZrError_t mount_steps(MountRun &f_r, ZrCred_t *f_cred)
{
    ZrError_t err;
    // A refused host stops here, before threads are bound and before the manager's socket is
    // opened.
    if ((err = check_access(f_r)) != ZR_OK)
        return err;
    enter_mount_mode(f_r);
    if ((err = bind_threads(f_r)) != ZR_OK)
        return err;
    if (f_r.ma->ma_iso8859 != 0 && FsList.fi_dmig != 0) {
        sLog(2, "ISO 8859 option not supported on QVMS server.\n");
        return ZR_EINVAL;
    }
    // The || chain keeps the order and stops at the first failure, so err holds the error of the
    // step that failed and no later step runs.
    if ((err = reach_manager(f_r)) != ZR_OK || (err = attach_disks(f_r)) != ZR_OK ||
        (err = connect_manager(f_r)) != ZR_OK || (err = build_groups(f_r)) != ZR_OK)
        return err;
    take_stat(f_r);

    // Root node, the log sequence's re-opens and the root's name.
    err = ZrMountRoot(f_r.mi, f_cred);
    if (err != ZR_OK) {
        ZRTRACE(vfsops_log, 0x4, "ZrMount can't get root zrnode: ZrRootCookie is 0x%llx",
                static_cast<unsigned long long>(f_r.mi->mi_zrroot_cookie));
        return err;
    }
    // The services below already run with the saved retry count and the normal hard or soft
    // setting.
    leave_mount_mode(f_r);
    f_r.mi->mi_devnum = f_r.pvol->pv_drivenum;
    return start_services(f_r);
}

// The mount joins the list and its threads start; nothing from here on
// undoes it.
void mount_listed(MountRun &f_r)
{
    MountInfo_t *mi = f_r.mi;
    FsmConnection_t *fc = f_r.fc;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        // Once linked, the mount can be found by other users of the list, so this comes after the
        // root, the disks and the services are in place.
        AppendNode(&FsList.fi_mi, &mi->mi_link);
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    }
    StartSyncTimer(mi);

    sLog(6, "Mounted filesystem %s to FSM on host %s", f_r.name, fc->fc_ipaddr);
    // A handler that cannot be queued is logged and nothing more, as the mount is already listed.
    if (_DebugDmonEnqReq(&mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(FsmDmigMountHandler), "FsmDmigMountHandler",
                         1, mi, nullptr, nullptr, nullptr) != ZR_OK)
        sLog(4, "Can't enqueue DMIG mount event");

    option_report(mi);
    disk_summary(mi, f_r.diskcount);

    // Each daemon counts itself out of mi_buffercache_iods as it ends, and
    // the unmount waits for the count to reach 0: one that could not be
    // queued is counted out here.
    for (int i = 0, n = mi->mi_buffercache_iods; i < n; i++)
        if (_DebugDmonEnqReq(&mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(ZrBufIODaemon), "ZrBufIODaemon", 1, mi,
                             nullptr, nullptr, nullptr) != ZR_OK) {
            // With 4 daemons wanted and one refused, the count drops to 3, and the unmount waits
            // for those three. The loop limit n was copied beforehand because daemons already
            // running may lower the field, under this same lock, while the loop goes on.
            sLog(4, "Can't enqueue ZrBCIod");
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&mi->mi_iorspinlock, &fl);
            mi->mi_buffercache_iods--;
            linuxif_spinunlock_irqrestore(&mi->mi_iorspinlock, fl);
        }
    if (_DebugDmonEnqReq(&mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(ZrSyncAttrThread), "ZrSyncAttrThread", 1, mi,
                         nullptr, nullptr, nullptr) != ZR_OK)
        sLog(4, "ZrMount can't start ZrSyncAttrThread\n");

    // The bit for v3 is tested first, so a manager with both capabilities is reported as v3 and
    // one with neither as v1.
    sLog(5, "Using %s readdir for '%s'",
         (mi->mi_capabilities & 0x400000) ? "v3" : (mi->mi_capabilities & 0x1) ? "v2" : "v1", f_r.name);

    // The update is repeated while the answer is ZR_EAGAIN; any other result ends the loop.
    ZrError_t err;
    do
        err = FsmMountUpdate(fc, 0x200);
    while (err == ZR_EAGAIN);
    // Options the manager did not take do not undo a mount now listed.
    if (err != ZR_OK)
        ZRTRACE(vfsops_log, 0x4, "ZrMount: FsmMountUpdate error %d", static_cast<int>(err));
}

// The undo of a failed sequence, whichever step it reached.
void mount_failed(MountRun &f_r, ZrError_t f_err)
{
    MountInfo_t *mi = f_r.mi;
    // Priority 2 is kept for ZR_ENODEV on a mount that is not a proxy client and has not set
    // always6. Every other failure is logged at 6.
    int prio = (!f_r.always6 && f_err == ZR_ENODEV && !(mi->mi_mnt_opt & MI_OPT_PXCLIENT)) ? 2 : 6;
    sLog(prio, "Could not mount filesystem %s, zrfs error '%s' (%d)", f_r.name, ZrErrStr(f_err),
         static_cast<int>(f_err));
    // Raised before the proxy, the root and the connection are taken apart. The connection goes
    // last, so the earlier releases run while it and the bound threads still exist.
    FsmConFlagsChange(f_r.fc, FC_TEARDOWN, 0);
    if (mi->mi_mnt_opt & MI_OPT_PXCLIENT)
        PxMountShutdown(mi);
    // Also a root whose attributes or re-opens failed.
    if (mi->mi_rootzrp != nullptr)
        ZrMountRootRelease(mi);
    end_connection(mi, f_r.nfs_bound);
}

} // namespace

ZrError_t ZrMount(MountInfo_t *f_mi, psvol_t *f_pvol, ZrCred_t *f_cred)
{
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    MountRun r;
    r.mi = f_mi;
    r.fc = f_mi->mi_fsmcon;
    r.pvol = f_pvol;
    r.ma = f_pvol->pv_mntargs;
    r.name = r.fc->fc_fsname;
    r.pmcon = FsList.fi_pmcon;
    ZR_KASSERT(r.pmcon != nullptr);
    // One buffer serves the whole sequence: connect_manager fills it, take_stat reads it, and it
    // is freed below on success and failure alike.
    r.stat = static_cast<VfsFsStatV4RD_t *>(zrZoneAlloc(sizeof *r.stat, ALLOC_NORM, noZone));
    // No step has run yet, so mount_failed is not called; the error goes into the statistics and
    // back to the caller.
    if (r.stat == nullptr) {
        kelstat_rec_time_end(&kelstat_tbl_vfsops, KELSTAT_VFSOPS_MOUNT_ERR, &timer);
        return ZR_ENOMEM;
    }

    ZrError_t err = mount_steps(r, f_cred);
    if (err == ZR_OK)
        mount_listed(r);
    else
        mount_failed(r, err);
    zrZoneFree(r.stat, sizeof *r.stat, noZone);
    // Failed mounts are timed under their own entry, so they do not distort the times of
    // successful ones.
    kelstat_rec_time_end(&kelstat_tbl_vfsops, err == ZR_OK ? KELSTAT_VFSOPS_MOUNT : KELSTAT_VFSOPS_MOUNT_ERR, &timer);
    return err;
}
