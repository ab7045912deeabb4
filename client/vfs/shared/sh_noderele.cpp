// Node release: removal from the cache, dead lists, purge scheduling and
// passes (dead nodes, then with force purge the least recently used idle
// ones), cookie collection, the final free and teardown, the unmount flush
// and the marker nodes that let a walk keep its place.
//
// A pass holds mi_listlock for writing throughout, one bucket lock at a
// time for writing, and only try-locks nodes under it, so it never waits
// for a node behind a lookup. A node on the dirty list is never freed by a
// pass: the list holds a reference and the sync pass owns it.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrfsreq.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/linux26/md_inode.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrsupport.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"

// Takes nodes out of the cache and frees them in stages. RemoveZrpEntries and AddToDeadList put
// them on their bucket's dead list; ActivatePurge or a periodic request leads through
// PurgeZrnodePrep to a pass of PurgeZrnode. The pass moves nodes to a private list with
// PurgeFinishZrp, which also collects their cookies for the manager, and PruneDead then frees them
// through FreeZrnode and NukeZrNode. FlushZrnodes reaches the same FreeZrnode at unmount by
// walking between two markers. Bucket locks come before node locks, and two bits in cs_flags keep
// passes from overlapping.
extern ModuleLogInfo_t zrsubr_log;

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_noderele";

using Spin = ZrSpinHold;

// Counts nodes moved to the tail in a row; taking one out starts it again, and the 33rd move ends
// the bucket. Without a limit, a walk over busy nodes would keep meeting the ones it had just
// moved to the tail.
constexpr int kMaxSkips = 32;
constexpr uint32_t kPeriodicQuiet = 3;     // seconds a periodic request leaves a pass alone

uint32_t conn_rgen(MountInfo_t *f_mi) { return ZrConnRgen(f_mi->mi_fsmcon); }

// Takes mi_dirtylock itself. The callers here ask before they take the node's spin lock, so the
// two do not nest.
bool on_dirty_list(zrnode_t *f_zrp)
{
    Spin d(&f_zrp->zr_mi->mi_dirtylock);
    return MemberNodeHdr(&f_zrp->zr_mi->mi_dirtyzrps, &f_zrp->zr_dirtylink);
}

bool dput_queued(zrnode_t *f_zrp)
{
    linuxmi_t *md = &f_zrp->zr_mi->mi_machdep;
    Spin d(&md->milinux_dputlock);
    return MemberNodeHdr(&md->milinux_dputlist, &f_zrp->zr_dlink);
}

// Cached nodes not already waiting for their deferred inode release.
int64_t active(MountInfo_t *f_mi)
{
    // The two numbers come from separate holds, so the result is an estimate. With 500 nodes
    // cached and 20 waiting it gives 480; without the subtraction a pass would take out further
    // nodes to make up for those already leaving.
    int64_t n;
    {
        Spin s(&f_mi->mi_spinlock);
        n = f_mi->mi_zrnodecache.cs_activecnt;
    }
    Spin d(&f_mi->mi_machdep.milinux_dputlock);
    return n - f_mi->mi_machdep.milinux_dputs;
}


// Takes a node out of its bucket's tree once (node spin lock not held);
// true when this call did.
bool unhash(ZrHash_t *f_hl, zrnode_t *f_zrp)
{
    {
        // Testing and setting the flag in one hold lets a single caller win, so the cookie is
        // deleted from the tree once. The tree itself is guarded by the bucket lock, which the
        // caller must hold for writing.
        Spin s(&f_zrp->zr_spinlock);
        if (f_zrp->zr_flags & ZR_UNHASHED)
            return false;
        f_zrp->zr_flags |= ZR_UNHASHED;
    }
    int rc = ZrSplayDelete(&f_hl->h_tree, f_zrp->zr_cookie, &f_zrp->zr_splaylink);
    ZR_KASSERT(rc == ZR_OK);
    return true;
}

// The counterpart of the increment in ActivatePurge. A node that leaves the cache must come
// through here once, or the purge limits drift.
void count_out(MountInfo_t *f_mi)
{
    Spin s(&f_mi->mi_spinlock);
    f_mi->mi_zrnodecache.cs_activecnt--;
}

// The end of a bucket's walk: queue its partly filled cookie flush, or
// free an unused buffer.
void finish_bucket(MountInfo_t *f_mi, ZrHash_t *f_hl, FlushBuf_t *f_fb, uint32_t f_cnt)
{
    // The caller still has the bucket write-held. The buffer pointer can be null here, as
    // PurgeFinishZrp allocates the first one only when a node leaves the bucket; the count is 0
    // then.
    if (f_cnt != 0)
        ForceFlushBuf(f_mi, f_hl, f_fb);
    else
        FreeFlush2pc(f_hl, f_fb, LOCK_HELD, 1);
}

// The flags travel as a pointer value through the daemon queue and are turned back into a number
// here.
void purge_prep_dmon(void *f_mi, void *f_flags)
{
    PurgeZrnodePrep(static_cast<MountInfo_t *>(f_mi), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f_flags)));
}

} // namespace

// ---------------------------------------------------------------------------
// Removal and the dead list.

ZrError_t RemoveZrpEntries(zrnode_t *f_zrp, uint32_t f_flags, NeedLock_t f_hashlock, NeedLock_t f_rwlock,
                           int f_needrele)
{
    // The bucket lock is taken first, then the node lock. On success both are released, even those
    // the caller brought in held. With f_needrele the reference is dropped whether or not the
    // locking worked.
    ZrHash_t *hl = ZrHashOf(f_zrp->zr_mi, f_zrp->zr_cookie);
    ZrError_t err = ZR_OK;
    if (f_hashlock == LOCK_FREE)
        err = zrAcqWriteLock(&hl->h_lock, ZR_LOCK_NOINTR);
    if (err == ZR_OK && f_rwlock == LOCK_FREE) {
        err = zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
        if (err != ZR_OK)
            zrRelLock(&hl->h_lock);
    }
    if (err == ZR_OK) {
        if (!(f_flags & ZRRM_NOFLUSH))
            (void)zrFlushBufs(f_zrp, 2);
        _ZrNcPurge(f_zrp, 0);
        bool changed = false;
        bool keep;
        {
            // A file without names stays findable by cookie until the purge.
            Spin s(&f_zrp->zr_spinlock);
            // The count means something only while attributes are cached. A node kept for this
            // reason stays in the tree but still goes on the dead list below.
            keep = (f_zrp->zr_flags & ZRATTR_CACHED) && f_zrp->zr_attr.nchildren == 0;
        }
        if (!keep)
            changed = unhash(hl, f_zrp);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        // ZR_BURYING marks a node that NukeZrNode is freeing; putting it on a list again would
        // leave the list pointing at freed memory. The membership test keeps a node from being
        // inserted twice.
        if (!(f_zrp->zr_flags & ZR_BURYING) && !MemberNodeHdr(&hl->h_zrdead, &f_zrp->zr_deadlink)) {
            f_zrp->zr_flags |= ZR_DEAD | ZR_DYING;
            InsertFirstNode(&hl->h_zrdead, &f_zrp->zr_deadlink);
            changed = true;
        }
        if (changed)
            hl->h_treegen++;
        if (f_flags & ZRRM_RELEASED) {
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            MdRemoveOsNode(f_zrp);
        } else {
            // The kernel is only asked to let go of the inode. The result can be ignored, because
            // the purge pass asks again through may_go.
            if (f_zrp->zr_ip != nullptr)
                (void)MdTryInactive(f_zrp, &fl, hl);
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        }
        zrRelLock(&hl->h_lock);
        zrRelLock(&f_zrp->zr_rwlock);
    }
    if (f_needrele)
        ZR_RELE(f_zrp);
    return err;
}

ZrError_t AddToDeadList(zrnode_t *f_zrp)
{
    ZrHash_t *hl = ZrHashOf(f_zrp->zr_mi, f_zrp->zr_cookie);
    // A read lock is enough because h_spinlock orders the threads that append under it.
    // RemoveZrpEntries changes the same list without h_spinlock, but it holds the bucket for
    // writing, which keeps readers out.
    ZrError_t err = zrAcqReadLock(&hl->h_lock, 0);
    if (err != ZR_OK) {
        ZRTRACE(zrsubr_log, 0x10, "AddToDeadList mi 0x%p can't get bucket lock\n", static_cast<void *>(f_zrp->zr_mi));
        return err;
    }
    {
        Spin s(&hl->h_spinlock);
        if (!MemberNodeHdr(&hl->h_zrdead, &f_zrp->zr_deadlink))
            AppendNode(&hl->h_zrdead, &f_zrp->zr_deadlink);
    }
    zrRelLock(&hl->h_lock);
    return ZR_OK;
}

int ZrnodeSplayRemove(ZrHash_t *f_hashlist, zrnode_t *f_zrp) { return unhash(f_hashlist, f_zrp) ? 1 : 0; }

// ---------------------------------------------------------------------------
// Scheduling.

void ActivatePurge(ZrCache_t *f_cachep, MountInfo_t *f_mi, int f_count)
{
    uint32_t rgen = conn_rgen(f_mi);
    uint32_t now = ZrGetCurSecs(nullptr);
    bool due;
    {
        Spin s(&f_mi->mi_spinlock);
        // Counted before any early return, so the number stays right even when no pass is
        // scheduled.
        if (f_count)
            f_cachep->cs_activecnt++;
        // The margin above cs_hi is 1000 nodes but never goes past cs_max: with cs_hi 5000 and
        // cs_max 5500 the threshold is 5500, with cs_max 8000 it is 6000.
        uint32_t thr = f_cachep->cs_hi + 1000;
        if (thr > f_cachep->cs_max)
            thr = f_cachep->cs_max;
        // 0x1 stands for a pass asked for and 0x2 for one under way; either makes another request
        // pointless.
        if (f_cachep->cs_flags & 0x3)
            return;
        // Cache size counts only with the force-purge option, and only if no pass was started
        // within the current second. A reconnect since the last recorded generation asks for a
        // pass whatever the size.
        due = ((f_mi->mi_mnt_opt & MI_OPT_FORCEPURGE) && f_cachep->cs_activecnt > thr &&
               f_cachep->cs_timestamp < now) ||
              f_cachep->cs_rgen != rgen;
        // Set in the same hold that found it clear, so of several threads getting here together
        // only one queues the request.
        if (due)
            f_cachep->cs_flags |= 0x1;
    }
    if (due && _DebugDmonEnqReq(&f_mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(purge_prep_dmon), "PurgeZrnodePrep",
                                2, f_mi, reinterpret_cast<void *>(uintptr_t{1}), nullptr, nullptr) != ZR_OK)
        ZRTRACE(zrsubr_log, 0x10, "ActivatePurge: can't schedule purge\n");
}

// Decides whether a pass is worth running and claims it. Bit 0x2 in f_flags marks a periodic
// request; ActivatePurge sends 1, so the quiet time does not hold it back.
void PurgeZrnodePrep(MountInfo_t *f_mi, uint32_t f_flags)
{
    ZrCache_t *cs = &f_mi->mi_zrnodecache;
    uint32_t rgen = conn_rgen(f_mi);
    uint32_t now = ZrGetCurSecs(nullptr);
    bool dead = false;
    for (int b = 0; b < ZR_NHASH && !dead; b++) {
        // Only a hint: a busy bucket counts as having dead nodes.
        ZrHash_t *hl = f_mi->mi_zrphash[b];
        if (zrTryReadLock(&hl->h_lock) != ZR_OK) {
            dead = true;
            break;
        }
        {
            // The read lock alone does not cover the dead list, since AddToDeadList appends under
            // a read lock too.
            Spin s(&hl->h_spinlock);
            dead = !EmptyList(&hl->h_zrdead);
        }
        zrRelLock(&hl->h_lock);
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    // Compared before the new generation is stored. Storing it keeps ActivatePurge from asking
    // again because of the same reconnect.
    bool reconnected = cs->cs_rgen != rgen;
    cs->cs_rgen = rgen;
    // With no dead nodes and the count no higher than cs_lo, a pass would find nothing to take
    // out.
    if (!dead && cs->cs_activecnt <= cs->cs_lo) {
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
        ZRTRACE(zrsubr_log, 0x4, "PurgeZrnodePrep mi 0x%p quitting\n", static_cast<void *>(f_mi));
        return;
    }
    // With a last pass at second 100, periodic requests up to second 103 are ignored and one at
    // 104 goes through. A time stamp later than now, as after a clock change, does not block the
    // pass.
    if ((f_flags & 0x2) && !reconnected && cs->cs_timestamp <= now && now <= cs->cs_timestamp + kPeriodicQuiet) {
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
        ZRTRACE(zrsubr_log, 0x4, "PurgeZrnodePrep mi 0x%p ignoring due to timestamps\n", static_cast<void *>(f_mi));
        return;
    }
    if (cs->cs_flags & 0x2) {
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
        ZRTRACE(zrsubr_log, 0x4, "PurgeZrnodePrep mi 0x%p already flushing\n", static_cast<void *>(f_mi));
        return;
    }
    // Claims the pass under the lock that tested for it. PurgeZrnode clears the bit when it is
    // done.
    cs->cs_flags |= 0x2;
    cs->cs_timestamp = now;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    PurgeZrnode(f_mi, f_flags);
}

// ---------------------------------------------------------------------------
// The pass.

ZrError_t PurgeFinishZrp(MountInfo_t *f_mi, zrnode_t *f_zrp, ZrHash_t *f_hashlist, FlushBuf_t **f_flushbufp,
                         uint32_t *f_cookiecntp, ListHdr_t *f_deadlistp)
{
    // Called with the bucket write-held, for a node that the pass has already marked dead. The
    // buffer is allocated before the node is touched, so a failure here leaves it in its tree and
    // on its lists.
    if (*f_flushbufp == nullptr) {
        ZrError_t err = AllocFlush2pc(f_hashlist, f_flushbufp);
        if (err != ZR_OK) {
            ZRTRACE(zrsubr_log, 0x10, "PurgeFinishZrp mi 0x%p can't alloc flush buf, error 0x%x\n",
                    static_cast<void *>(f_mi), err);
            return err;
        }
        *f_cookiecntp = 0;
    }
    bool newer = false;
    // False means that the node left the tree earlier, for example through RemoveZrpEntries, and a
    // new node may have been cached under the same cookie since. Flushing the cookie then would
    // make the manager forget the new node, so it is left out of the buffer.
    if (!unhash(f_hashlist, f_zrp)) {
        void *info = nullptr;
        if (ZrSplayFind(&f_hashlist->h_tree, nullptr, f_zrp->zr_cookie, &info, nullptr, nullptr) == ZR_OK) {
            // A newer node uses the cookie: the manager must not forget it.
            ZR_KASSERT(info != f_zrp);
            newer = true;
            ZRTRACE(zrsubr_log, 0x4, "PurgeFinishZrp zrp 0x%p newer node 0x%p\n", static_cast<void *>(f_zrp), info);
        }
    }
    if (!newer) {
        ZrError_t err = AddFlushBuf(f_mi, f_hashlist, f_flushbufp, f_zrp, f_cookiecntp);
        if (err != ZR_OK) {
            ZRTRACE(zrsubr_log, 0x10, "PurgeFinishZrp mi 0x%p lru node, out of flush bufs, bailing @ line #%d\n",
                    static_cast<void *>(f_mi), __LINE__);
            return err;
        }
    }
    f_hashlist->h_treegen++;
    // The node has to be off both lists before it is freed; NukeZrNode asserts that these links
    // are empty.
    if (MemberNodeHdr(&f_hashlist->h_zrdead, &f_zrp->zr_deadlink))
        RemoveNode(&f_hashlist->h_zrdead, &f_zrp->zr_deadlink);
    if (MemberNodeHdr(&f_hashlist->h_zrlru, &f_zrp->zr_lrulink))
        RemoveNode(&f_hashlist->h_zrlru, &f_zrp->zr_lrulink);
    // A link of its own gathers the node for PruneDead, which runs after the bucket locks have
    // been released.
    AppendNode(f_deadlistp, &f_zrp->zr_tmplink);
    count_out(f_mi);
    return ZR_OK;
}

namespace {

// Skip means that the kernel keeps the inode, Busy that the node is referenced or open. The pass
// takes out a node on TakeOut alone and treats the other two alike.
enum class Verdict { Skip, Busy, TakeOut };

// Whether a node may leave the cache now (node spin lock held, node and
// bucket write-held): the kernel must let go of its inode and nobody may
// use or have it open. Sets it dead and dying when it may.
Verdict may_go(zrnode_t *f_zrp, linuxif_irqflags_t *f_fl, ZrHash_t *f_hl)
{
    // A node that never had an inode has nothing for the kernel to drop.
    if ((f_zrp->zr_flags & ZR_RECLAIMED) || f_zrp->zr_ip == nullptr) {
        // With no inode to ask the kernel about, the reference count decides, and one reference is
        // enough to keep the node.
        if (f_zrp->zr_refcnt > 0)
            return Verdict::Busy;
    } else {
        if (MdTryInactive(f_zrp, f_fl, f_hl) != ZR_OK)
            return Verdict::Skip;
        _ZrNcPurge(f_zrp, 1);
    }
    // Tested even when the inode is gone: a node still open here or at the manager must stay,
    // since the close needs it.
    if (f_zrp->zr_opencnt != 0 || (f_zrp->zr_flags2 & ZR_FSM_OPEN_MASK))
        return Verdict::Busy;
    return Verdict::TakeOut;
}

} // namespace

// Expects the pass to be claimed by PurgeZrnodePrep. It goes over the dead lists first and, if the
// cache is still too large, over the least recently used nodes. Nodes from both rounds gather on
// one list and are freed at the end, with mi_listlock still held.
void PurgeZrnode(MountInfo_t *f_mi, uint64_t)
{
    ZrCache_t *cs = &f_mi->mi_zrnodecache;
    uint32_t purges, victim, holdsecs;
    int64_t hi, lo;
    {
        Spin s(&f_mi->mi_spinlock);
        // This pass's number. Nodes stamped with it by NodeChange from now on are left for the
        // next pass.
        purges = ++cs->cs_purges;
        victim = cs->cs_victim;
        hi = cs->cs_hi;
        lo = cs->cs_lo;
        holdsecs = cs->cs_purgeholdsecs;
    }
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    // Creations from manager attributes under way finish first; notices
    // from now on stamp their nodes with this pass.
    if (fc != nullptr && zrAcqWriteLock(&fc->fc_node_chg_lock, ZR_LOCK_NOINTR | ZR_LOCK_NOSPIN) == ZR_OK)
        zrRelLock(&fc->fc_node_chg_lock);
    (void)ZrScanBulkList(f_mi, 0, 0);
    ListHdr_t freelist;
    InitHdr(&freelist);
    ZrError_t lerr = zrAcqWriteLock(&f_mi->mi_listlock, ZR_LOCK_NOINTR);
    ZR_KASSERT(lerr == ZR_OK);
    bool failed = false;
    uint32_t freed = 0;

    // Dead nodes of every bucket.
    for (int i = 0; i < ZR_NHASH && !failed; i++) {
        // Starts at the bucket where the last size-driven round ended, so that the same buckets do
        // not bear all the purging.
        ZrHash_t *hl = f_mi->mi_zrphash[(victim + i) % ZR_NHASH];
        FlushBuf_t *fb = nullptr;
        uint32_t cnt = 0;
        if (zrAcqWriteLock(&hl->h_lock, ZR_LOCK_NOINTR) != ZR_OK)
            continue;
        Link_t *next = nullptr;
        for (Link_t *l = hl->h_zrdead.h_first; l != nullptr; l = next) {
            // Read before the node is handled, as PurgeFinishZrp takes it off this list.
            next = l->n_next;
            zrnode_t *z = static_cast<zrnode_t *>(l->n_data);
            // A node in use elsewhere just stays on the dead list, and a later pass tries it
            // again.
            if (zrTryWriteLock(&z->zr_rwlock) != ZR_OK)
                continue;
            bool listed = on_dirty_list(z);
            bool go = false;
            {
                Spin s(&z->zr_spinlock);
                ZR_KASSERT(z->zr_flags & (ZR_DEAD | ZR_DYING));
                if (!listed && may_go(z, &s.fl, hl) == Verdict::TakeOut) {
                    if (z->zr_purges == static_cast<int>(purges)) {
                        ZRTRACE(zrsubr_log, 0x4, "PurgeZrnode DEAD skip zrp 0x%p zr_purges == cs_purges (%d)\n",
                                static_cast<void *>(z), z->zr_purges);
                    } else {
                        if (!(z->zr_flags & ZR_DEAD))
                            ZRTRACE(zrsubr_log, 0x4, "PurgeZrnode zrp 0x%p flags/0x%x missed callback\n",
                                    static_cast<void *>(z), z->zr_flags);
                        z->zr_flags |= ZR_DEAD;
                        go = true;
                    }
                }
            }
            // The bucket is still write-held, so no lookup can reach the node between this release
            // and its removal below.
            zrRelLock(&z->zr_rwlock);
            if (!go)
                continue;
            if (PurgeFinishZrp(f_mi, z, hl, &fb, &cnt, &freelist) != ZR_OK) {
                // Stops both rounds. What has been collected so far is still sent and freed below.
                failed = true;
                break;
            }
            freed++;
            ZR_KASSERT(next == nullptr || HdrNode(next) != nullptr);
        }
        finish_bucket(f_mi, hl, fb, cnt);
        zrRelLock(&hl->h_lock);
    }

    // Least recently used idle nodes, when the cache size drives purging.
    uint32_t visited = ZR_NHASH;
    // Purging starts at cs_hi and goes on down to cs_lo. With 1000 and 800, a cache of 950 is left
    // alone, while one of 1000 is cut to 800; the gap keeps passes from running for a few nodes at
    // a time.
    if (!failed && (f_mi->mi_mnt_opt & MI_OPT_FORCEPURGE) && active(f_mi) >= hi && active(f_mi) > lo) {
        uint32_t now = ZrGetCurSecs(nullptr);
        visited = 0;
        for (int i = 0; i < ZR_NHASH && !failed && active(f_mi) > lo; i++, visited++) {
            ZrHash_t *hl = f_mi->mi_zrphash[(victim + i) % ZR_NHASH];
            FlushBuf_t *fb = nullptr;
            uint32_t cnt = 0;
            int skips = 0;
            if (zrAcqWriteLock(&hl->h_lock, ZR_LOCK_NOINTR) != ZR_OK)
                continue;
            Link_t *next = nullptr;
            for (Link_t *l = hl->h_zrlru.h_first; l != nullptr && active(f_mi) > lo; l = next) {
                next = l->n_next;
                zrnode_t *z = static_cast<zrnode_t *>(l->n_data);
                if (z == f_mi->mi_rootzrp || zrTryWriteLock(&z->zr_rwlock) != ZR_OK)
                    continue;
                bool listed = on_dirty_list(z);
                bool queued = dput_queued(z);
                bool recent, go = false, stop = false, moved = false;
                {
                    Spin s(&z->zr_spinlock);
                    // A node last used at second 100 with a hold time of 60 counts as recent until
                    // second 159. Above cs_hi the hold time no longer protects anyone.
                    recent = active(f_mi) <= hi && now < z->zr_refsecs + holdsecs;
                    // A node stamped during this pass or with unwritten buffers is passed over and
                    // also keeps its place in the list.
                    if (z->zr_purges == static_cast<int>(purges) || z->zr_dirtybufs != 0) {
                        // left as it is
                    } else if (recent) {
                        stop = true;     // it and all after it were used more recently
                    } else {
                        Verdict v = listed ? Verdict::Busy : may_go(z, &s.fl, hl);
                        if (v == Verdict::TakeOut) {
                            z->zr_flags |= ZR_DEAD | ZR_DYING;
                            go = true;
                        } else if (!(z->zr_flags & (ZR_DEAD | ZR_DYING)) && !queued) {
                            // The node cannot go now, so it moves to the tail and the next walk
                            // starts with others. A dying node, or one waiting for its inode
                            // release, keeps its place because it is already on its way out.
                            moved = true;
                        }
                    }
                }
                if (moved) {
                    RemoveNode(&hl->h_zrlru, &z->zr_lrulink);
                    AppendNode(&hl->h_zrlru, &z->zr_lrulink);
                }
                zrRelLock(&z->zr_rwlock);
                if (stop)
                    break;
                if (go) {
                    if (PurgeFinishZrp(f_mi, z, hl, &fb, &cnt, &freelist) != ZR_OK) {
                        failed = true;
                        break;
                    }
                    freed++;
                    skips = 0;
                } else if (moved && ++skips > kMaxSkips) {
                    ZRTRACE(zrsubr_log, 0x4, "PurgeZrnode: mi 0x%ptoo many skips in bucket %d\n",
                            static_cast<void *>(f_mi), static_cast<int>((victim + i) % ZR_NHASH));
                    break;
                }
            }
            finish_bucket(f_mi, hl, fb, cnt);
            zrRelLock(&hl->h_lock);
        }
    }

    // The bucket locks are all released by now, so waiting for a node lock in there cannot block a
    // lookup that needs a bucket.
    PruneDead(&freelist);
    {
        Spin s(&f_mi->mi_spinlock);
        // If the size-driven round did not run, visited is ZR_NHASH and the start stays where it
        // was. If it started at bucket 5 and went through 3 buckets, the next pass starts at 8,
        // wrapped at ZR_NHASH.
        cs->cs_victim = (victim + visited) % ZR_NHASH;
        // Cleared only after the nodes are freed; from here on ActivatePurge and PurgeZrnodePrep
        // can start another pass.
        cs->cs_flags &= ~0x3u;
    }
    zrRelLock(&f_mi->mi_listlock);
    ZRTRACE(zrsubr_log, 0x2, "PurgeZrnode mi 0x%p pass %u took out %u\n", static_cast<void *>(f_mi), purges, freed);
}

// Empties the list for good. The node locks taken here are never released, because FreeZrnode ends
// by destroying them together with the nodes.
void PruneDead(ListHdr_t *f_list)
{
    int n = 0;
    while (!EmptyList(f_list)) {
        zrnode_t *z = static_cast<zrnode_t *>(f_list->h_first->n_data);
        // No longer reachable through any bucket: waiting cannot deadlock,
        // and an uninterrupted wait frees every node collected.
        ZrError_t err = zrAcqWriteLock(&z->zr_rwlock, ZR_LOCK_NOINTR);
        ZR_KASSERT(err == ZR_OK);
        _ZrNcPurge(z, 0);
        if (z->zr_attr.filetype == VOP_FILETYPE_DIR)
            zrdir_inval_cache(z, 0);
        RemoveNode(f_list, &z->zr_tmplink);
        FreeZrnode(z);
        n++;
    }
    ZRTRACE(zrsubr_log, 0x2, "PruneDead freed %d\n", n);
}

// Needs the node write-locked and out of tree and lists, except for the dirty list, which is dealt
// with here. The steps below go from a proper write-back to giving up, and each asks again whether
// the node is still listed.
void FreeZrnode(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    if (f_zrp->zr_bufcount != 0)
        zrRemoveBufs(f_zrp, 1);
    RelAllExtents(f_zrp, 1);
    ZR_KASSERT(f_zrp->zr_bufcount == 0);
    if (on_dirty_list(f_zrp)) {
        uint32_t fl, dirtybufs, nchildren;
        {
            Spin s(&f_zrp->zr_spinlock);
            fl = f_zrp->zr_flags;
            dirtybufs = static_cast<uint32_t>(f_zrp->zr_dirtybufs);
            nchildren = f_zrp->zr_attr.nchildren;
        }
        // A file without names or a stale node has no attributes worth writing back.
        if (nchildren != 0 && !(fl & ZR_STALE)) {
            ZrError_t err = FlushAttrs(f_zrp, 0x4ce);
            if (err != ZR_OK)
                ZRTRACE(zrsubr_log, 0x10, "FreeZrnode zrp 0x%p FlushAttrs error %d\n", static_cast<void *>(f_zrp), err);
        }
        // An access time that was not written back does not count as dirty here; losing it is
        // accepted.
        if (on_dirty_list(f_zrp) && dirtybufs == 0 && !(fl & (ZRATTR_DIRTY & ~ZR_ATIME_DIRTY))) {
            {
                Spin s(&f_zrp->zr_spinlock);
                f_zrp->zr_flags2 &= ~(ZR_FSM_OPEN | ZR_OPEN_USED);
            }
            DequeueDirty(f_zrp, 0);
        }
        // Nothing is written any more under MI_NOSYNC, so the dirty marks are cleared and the node
        // is simply taken off the list.
        if (on_dirty_list(f_zrp) && (mi->mi_flags & MI_NOSYNC)) {
            {
                Spin s(&f_zrp->zr_spinlock);
                f_zrp->zr_flags2 &= ~(ZR_FSM_OPEN | ZR_OPEN_USED);
                f_zrp->zr_flags &= ~ZRATTR_DIRTY;
            }
            DequeueDirty(f_zrp, 0);
        }
        if (on_dirty_list(f_zrp)) {
            // Freed anyway, but never left on the list: the list gives up
            // its reference and its count with it.
            sLog(4, "FreeZrnode freeing zrp/0x%p on dirty list flags/0x%x flags2/0x%x dirtybufs/%d links/%d\n",
                 static_cast<void *>(f_zrp), f_zrp->zr_flags, f_zrp->zr_flags2, f_zrp->zr_dirtybufs,
                 static_cast<int>(f_zrp->zr_attr.nchildren));
            {
                Spin s(&f_zrp->zr_spinlock);
                f_zrp->zr_flags2 &= ~(ZR_FSM_OPEN | ZR_OPEN_USED);
            }
            DequeueDirty(f_zrp, 0);
        }
    }
    NukeZrNode(f_zrp, 2);
}

// With f_osnode 2 the node is marked as being freed and a waiting inode release is carried out
// here; with any other nonzero value only the tie to the inode is cut, and with 0 not even that.
// The node and its locks are gone afterwards.
void NukeZrNode(zrnode_t *f_zrp, int f_osnode)
{
    ZR_KASSERT(HdrNode(&f_zrp->zr_tmplink) == nullptr && HdrNode(&f_zrp->zr_deadlink) == nullptr &&
               HdrNode(&f_zrp->zr_lrulink) == nullptr && HdrNode(&f_zrp->zr_dirtylink) == nullptr);
    MountInfo_t *mi = f_zrp->zr_mi;
    if (f_osnode == 2) {
        {
            Spin s(&f_zrp->zr_spinlock);
            ZR_KASSERT(!(f_zrp->zr_flags & ZR_BURYING));
            // Set before the inode release below, which can call back into the client:
            // RemoveZrpEntries sees the mark and does not put the node on the dead list again.
            f_zrp->zr_flags |= ZR_BURYING;
        }
        bool steal = false;
        {
            Spin d(&mi->mi_machdep.milinux_dputlock);
            if (MemberNodeHdr(&mi->mi_machdep.milinux_dputlist, &f_zrp->zr_dlink)) {
                // Taking the node off the list makes this thread the one that releases the inode.
                // The count goes down in the same hold, since active() subtracts it.
                RemoveNode(&mi->mi_machdep.milinux_dputlist, &f_zrp->zr_dlink);
                mi->mi_machdep.milinux_dputs--;
                steal = true;
            }
        }
        if (steal) {
            // The inode release calls back into the client for this node,
            // whose locks this thread holds.
            ZrHash_t *hl = ZrHashOf(mi, f_zrp->zr_cookie);
            // FlushZrnodes comes here with the bucket held, PruneDead without it, so the override
            // is set and cleared only for a lock this thread really has.
            bool bucket = zrWriteHeldByMe(&hl->h_lock);
            if (bucket)
                ZrSetLockOverride(&hl->h_lock);
            ZrSetLockOverride(&f_zrp->zr_rwlock);
            if (f_zrp->zr_ip != nullptr)
                zrfs_iput(f_zrp->zr_ip);
            else
                sLog(4, "NukeZrNode: iput: inode expected for %p\n", static_cast<void *>(f_zrp));
            ZrClearLockOverride(&f_zrp->zr_rwlock);
            if (bucket)
                ZrClearLockOverride(&hl->h_lock);
        }
    }
    zrCheckLock(&f_zrp->zr_rwlock, UIO_WRITE);
    zrfs_xattr_cache_free(f_zrp);
    if (f_osnode != 0)
        MdRemoveOsNode(f_zrp);
    zrDelRwlock(&f_zrp->zr_rwlock);
    zrDelRwlock(&f_zrp->zr_resextentlock);
    ZrBcastDestroy(&f_zrp->zr_mmap_flinv);
    f_zrp->zr_magic = 0;
    // The zone needs the size that was allocated, here the name's length plus its end mark. The
    // name must therefore not have been shortened in place.
    if (f_zrp->basename != nullptr)
        zrZoneFree(f_zrp->basename, static_cast<uint32_t>(linuxif_strlen(f_zrp->basename)) + 1, nameMaxZone);
    if (f_zrp->zr_symlink_name != nullptr)
        zrZoneFree(f_zrp->zr_symlink_name, 256, nameMaxZone);
    if (f_zrp->zr_symlink_target != nullptr)
        zrZoneFree(f_zrp->zr_symlink_target, static_cast<uint32_t>(f_zrp->zr_symlink_tgt_buflen), noZone);
    if (f_zrp->zr_readevent_cond != nullptr) {
        ZrBcastDestroy(f_zrp->zr_readevent_cond);
        zrZoneFree(f_zrp->zr_readevent_cond, 64, rawZone);
    }
    FreeOwners(f_zrp);
    linuxif_spinlock_destroy(&f_zrp->zr_spinlock);
    zrZoneFree(f_zrp, sizeof *f_zrp, zrnodeZone);
}

// ---------------------------------------------------------------------------
// Unmount.

ZrError_t FlushZrnodes(MountInfo_t *f_mi)
{
    // The first error is kept and the walk goes on, so one busy node does not stop the others from
    // being flushed.
    ZrError_t result = ZR_OK;
    auto remember = [&result](ZrError_t e) {
        if (result == ZR_OK)
            result = e;
    };
    for (int b = 0; b < ZR_NHASH; b++) {
        ZrHash_t *hl = f_mi->mi_zrphash[b];
        ZrError_t err = zrAcqWriteLock(&hl->h_lock, ZR_LOCK_NOINTR);
        if (err != ZR_OK) {
            remember(err);
            continue;
        }
        zrnode_t *marker = nullptr, *post = nullptr;
        err = InitMarkers(f_mi, &hl->h_zrlru, &marker, &post, 1, nullptr);
        if (err != ZR_OK) {
            remember(err);
            zrRelLock(&hl->h_lock);
            break;
        }
        for (;;) {
            Link_t *l = marker->zr_lrulink.n_next;
            ZR_KASSERT(l != nullptr);
            zrnode_t *z = static_cast<zrnode_t *>(l->n_data);
            if (z == post)
                break;
            ZR_KASSERT(z->zr_cookie != MARKER_COOKIE);
            // The marker steps past the node before anything is done with it, because the node may
            // be freed. From marker, A, B, post the list becomes A, marker, B, post, and the next
            // round finds B. The walk ends when only post follows.
            RemoveNode(&hl->h_zrlru, &marker->zr_lrulink);
            InsertAfterNode(&hl->h_zrlru, l, &marker->zr_lrulink);
            if (z == f_mi->mi_rootzrp) {
                ZRTRACE(zrsubr_log, 0x4, "FlushZrnodes: zrp 0x%p skipping root\n", static_cast<void *>(z));
                continue;
            }
            if (zrTryWriteLock(&z->zr_rwlock) != ZR_OK) {
                remember(ZR_EBUSY);
                continue;
            }
            _ZrNcPurge(z, 0);
            uint64_t miflags;
            {
                // The timers still change mi_flags while the unmount runs.
                Spin ms(&f_mi->mi_spinlock);
                miflags = f_mi->mi_flags;
            }
            if ((miflags & MI_NOSYNC) || MdFlushNodes(f_mi, z, hl) == ZR_OK) {
                (void)unhash(hl, z);
                hl->h_treegen++;
                RemoveNode(&hl->h_zrlru, &z->zr_lrulink);
                if (MemberNodeHdr(&hl->h_zrdead, &z->zr_deadlink))
                    RemoveNode(&hl->h_zrdead, &z->zr_deadlink);
                count_out(f_mi);
                // The node lock is not released on this path, as FreeZrnode destroys it with the
                // node. The other branch keeps the node and has to release it.
                FreeZrnode(z);
            } else {
                zrRelLock(&z->zr_rwlock);
                remember(ZR_EBUSY);
                ZRTRACE(zrsubr_log, 0x4, "FlushZrnodes: zrp 0x%p skipping, mdflush busy \n", static_cast<void *>(z));
            }
        }
        FreeMarkers(&hl->h_zrlru, marker, post, 1);
        zrRelLock(&hl->h_lock);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Markers.

namespace {
// 2 picks the dirty list's link; any other value picks the LRU link. InitMarkers and FreeMarkers
// must be given the same value for a pair.
Link_t *marker_link(zrnode_t *f_zrp, int f_list) { return f_list == 2 ? &f_zrp->zr_dirtylink : &f_zrp->zr_lrulink; }
} // namespace

// Puts one marker at each end of a list. For list 2 it returns ZR_OK with mi_dirtylock held and
// the interrupt state in *f_s, and the caller releases it; for the LRU list the caller already
// holds the bucket, and f_s may be null.
ZrError_t InitMarkers(MountInfo_t *f_mi, ListHdr_t *f_hdr, zrnode_t **f_markerp, zrnode_t **f_postp, int f_list,
                      linuxif_irqflags_t *f_s)
{
    zrnode_t *m[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; i++) {
        m[i] = static_cast<zrnode_t *>(zrZoneAlloc(sizeof(zrnode_t), ALLOC_NORM, zrnodeZone));
        if (m[i] == nullptr) {
            // Neither marker is on the list yet and mi_dirtylock is not taken, so freeing the
            // first is all there is to undo.
            if (i == 1)
                zrZoneFree(m[0], sizeof(zrnode_t), zrnodeZone);
            return ZR_ENOMEM;
        }
        linuxif_memset(m[i], 0, sizeof(zrnode_t));
        // The reserved cookie is how a walk tells a marker from a real node; FreeMarkers asserts
        // it before freeing.
        m[i]->zr_cookie = MARKER_COOKIE;
        m[i]->zr_magic = ZR_MAGIC;
        m[i]->zr_seqno = static_cast<uint64_t>(i) + 1;
        m[i]->zr_mi = f_mi;
        InitNode(marker_link(m[i], f_list), m[i]);
    }
    if (f_list == 2) {
        *f_s = 0;
        linuxif_spinlock_irqsave(&f_mi->mi_dirtylock, f_s);
    }
    InsertFirstNode(f_hdr, marker_link(m[0], f_list));
    AppendNode(f_hdr, marker_link(m[1], f_list));
    *f_markerp = m[0];
    *f_postp = m[1];
    return ZR_OK;
}

// Takes and releases no lock: the caller must hold the one that guards the list. Both markers must
// still be on it.
void FreeMarkers(ListHdr_t *f_hdr, zrnode_t *f_marker, zrnode_t *f_post, int f_list)
{
    zrnode_t *pair[2] = {f_marker, f_post};
    for (zrnode_t *m : pair) {
        Link_t *l = marker_link(m, f_list);
        ZR_KASSERT(MemberNodeHdr(f_hdr, l) && m->zr_cookie == MARKER_COOKIE);
        RemoveNode(f_hdr, l);
        m->zr_magic = 0;
        zrZoneFree(m, sizeof(zrnode_t), zrnodeZone);
    }
}
