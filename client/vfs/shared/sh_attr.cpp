// The attribute cache: merging manager records, the attribute check and
// resynchronisation, the dirty-node list and its flush, the sync pass and
// thread, local time stamps.
#include "client/vfs/zrattr.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmbrl.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmvnops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrdir.h"
#include "client/vfs/linux26/md_inode.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsupport.h"
#include "common/zrlist.h"
#include "client/kelstat/kelstat_qvfs.h"

extern ModuleLogInfo_t zrsubr_log;

// Counts the sync thread waits that ended in neither a wake-up nor a timeout. The threads of
// different mounts share this one counter, hence the atomic add in ZrSyncAttrThread.
int zrsync_interrupts = 0;

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_attr";

using Spin = ZrSpinHold;

// ANDed into zr_flags2, this clears the manager-open bits and leaves the others alone: the mask is
// 0x00200031, so 0xffffffff becomes 0xffdfffce.
constexpr uint32_t kOpenClear = ~ZR_FSM_OPEN_MASK;     // 0xffdfffce
// Either bit pins a node to the dirty list: DetermineDirty queues for them and DequeueDirty
// returns early on them. Code that wants a node off the list has to clear both first.
constexpr uint32_t kOpenOrUsed = ZR_FSM_OPEN | ZR_OPEN_USED;
// Only these pend bits travel to the manager.
constexpr uint32_t kWirePend = FSM_PENDOK | FSM_NOPEND | FSM_PENDRECON;

bool tm_eq(const tmspec_t &f_a, const tmspec_t &f_b) { return f_a.tv_sec == f_b.tv_sec && f_a.tv_nsec == f_b.tv_nsec; }
bool tm_lt(const tmspec_t &f_a, const tmspec_t &f_b)
{
    return f_a.tv_sec < f_b.tv_sec || (f_a.tv_sec == f_b.tv_sec && f_a.tv_nsec < f_b.tv_nsec);
}

tmspec_t now_tm()
{
    zrtimespec_t t;
    ZrGetCurTime(&t);
    tmspec_t r;
    r.tv_sec = static_cast<uint32_t>(t.tv_sec);
    r.tv_nsec = static_cast<uint32_t>(t.tv_nsec);
    return r;
}

FsmConnection_t *conn(zrnode_t *f_zrp) { return f_zrp->zr_mi->mi_fsmcon; }

bool is_dir(const zrnode_t *f_zrp) { return f_zrp->zr_attr.filetype == VOP_FILETYPE_DIR; }
bool is_reg(const zrnode_t *f_zrp)
{
    return f_zrp->zr_attr.filetype == VOP_FILETYPE_REG || f_zrp->zr_attr.filetype == VOP_FILETYPE_DATA;
}

// References that only the kernel inode (and a dirty listing) account for.
int32_t idle_refs(const zrnode_t *f_zrp)
{
    // UpdateAttrs compares zr_refcnt with this sum to tell whether somebody still uses the node.
    // With a live inode and a place on the dirty list the sum is 2, so a count of 3 means one real
    // user. A reclaimed inode no longer counts.
    int32_t n = (f_zrp->zr_ip != nullptr && !(f_zrp->zr_flags & ZR_RECLAIMED)) ? 1 : 0;
    if (HdrNode(const_cast<Link_t *>(&f_zrp->zr_dirtylink)) != nullptr)
        n++;
    return n;
}

// Takes the node lock for writing, upgrading a read hold; false when the
// caller's lock was lost (the wait failed: *f_err).
bool upgrade(zrnode_t *f_zrp, int *f_filelocked, ZrError_t *f_err)
{
    // When the upgrade fails, the read hold has to go before the wait for the write lock, or this
    // thread would wait for itself. The node can change in that gap, so a successful wait also
    // returns false, with ZR_EAGAIN: the write lock is held by then, but whatever the caller read
    // earlier is out of date.
    if (zrUpgradeWriteLock(&f_zrp->zr_rwlock) == 0)
        return true;
    zrRelLock(&f_zrp->zr_rwlock);
    *f_filelocked = 0;
    *f_err = zrAcqWriteLock(&f_zrp->zr_rwlock, 0);
    if (*f_err != ZR_OK)
        return false;
    *f_filelocked = 1;
    *f_err = ZR_EAGAIN;     // start the check again
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Merging.

ZrError_t UpdateAttrs(zrnode_t *f_zrp, const VopGetattrV4D_t *f_srvrattr, uint32_t f_flush, int,
                      uint16_t f_valid_mask, int f_mark_stale)
{
    // Merges the fields named by the mask from a manager record into the cached attributes.
    // Decisions are made under the node spin lock and kept in the local flags; the actions follow
    // once it is released, because some of them, FlushAttrs for one, take that lock themselves.
    // The result is ZR_ENOENT when the record leaves the entry count at 0, ZR_ESTALE when a newer
    // record was already merged, and ZR_OK otherwise.
    const VopGetattrV4D_t &S = *f_srvrattr;
    const uint32_t M = f_valid_mask;
    MountInfo_t *mi = f_zrp->zr_mi;
    VopGetattrV4D_t &A = f_zrp->zr_attr;
    ZrError_t result = ZR_OK;
    bool stale_msg = false, mark_stale = f_mark_stale != 0;
    bool purge_names = false, inval_dir = false, flush = false, relall = false;
    bool shrink = false;
    uint64_t newsize = 0;
    uint64_t drop_quota[2] = {0, 0};
    bool gone = false;
    {
        Spin s(&f_zrp->zr_spinlock);
        uint32_t fl = f_zrp->zr_flags, fl2 = f_zrp->zr_flags2;
        // The file type bits stay those of the cached mode and the rest comes from the record:
        // cached 0x81a4 with record 0x41ed gives 0x81ed.
        uint32_t newmode = (A.mode & 0xf000u) | (S.mode & ~0xf000u);
        // Messages can arrive out of order. A record with a lower sequence number than the last
        // merged one changes no field in this branch and is examined again near the end; one with
        // an equal number is still merged.
        if (S.seqno < f_zrp->zr_attr_seqno) {
            stale_msg = true;
        } else {
            f_zrp->zr_attr_seqno = S.seqno;
            A.gen = S.gen;
            // A locally changed field keeps its value until the
            // set-attribute request carrying it succeeds.
            if ((M & VM_MODE) && !(fl & ZR_MODE_DIRTY))
                A.mode = newmode;
            if (M == VM_ALL) {
                if (!(fl & ZR_UID_DIRTY))
                    A.uid = S.uid;
                if (!(fl & ZR_GID_DIRTY))
                    A.gid = S.gid;
            } else {
                // A partial record that changes the owner makes the cached quota id doubtful, so
                // the id is zeroed. Its value is saved first, since the client quota entry is
                // deleted only after the spin lock is released. The group and project id below
                // work the same way.
                if ((M & VM_UID) && !(fl & ZR_UID_DIRTY)) {
                    if ((mi->mi_flags & MI_CLQUOTA) && A.owner_zruuid != 0)
                        drop_quota[0] = A.owner_zruuid;
                    A.owner_zruuid = 0;
                    A.uid = S.uid;
                }
                if ((M & VM_GID) && !(fl & ZR_GID_DIRTY)) {
                    if ((mi->mi_flags & MI_CLQUOTA) && A.project_zruuid != 0)
                        drop_quota[1] = A.project_zruuid;
                    A.project_zruuid = 0;
                    A.gid = S.gid;
                }
            }
            if (M & VM_OWNERRESET)
                A.owner_zruuid = 0;
            if (M & VM_BLOCKS)
                A.blocks = S.blocks;
            if ((M & VM_ATIME) && !(fl & ZR_ATIME_DIRTY) && !(fl2 & ZR_ATIME_HELD))
                A.atime = S.atime;
            if ((M & VM_CTIME) && !(fl & ZR_CTIME_DIRTY) && !(fl2 & ZR_CTIME_HELD))
                A.ctime = S.ctime;
            // The record carries the creation time in whole seconds, so the node's own copy gets 0
            // nanoseconds. A creation time changed locally and not yet sent is left alone.
            if ((M & VM_CTIME) && (mi->mi_mnt_opt & MI_OPT_FSM_CRTTIME) && !(fl2 & ZR_CRTTIME_DIRTY)) {
                A.crttime = S.crttime;
                f_zrp->zr_crttime.tv_sec = S.crttime;
                f_zrp->zr_crttime.tv_nsec = 0;
            }
            if (M & VM_MTIME) {
                if (fl & ZR_MTIME_DIRTY) {
                    // Ours stays the later one, and moves on so the manager
                    // sees a change.
                    tmspec_t t = tm_lt(A.mtime, S.mtime) ? S.mtime : A.mtime;
                    // Adds one nanosecond with carry. A local time of 100 s and 999999999 ns
                    // against a manager time of 90 s becomes 101 s and 0 ns.
                    if (++t.tv_nsec > 999999999u) {
                        t.tv_nsec = 0;
                        t.tv_sec++;
                    }
                    A.mtime = t;
                } else {
                    A.mtime = S.mtime;
                }
                // For a directory the notice drops the cached entries later on. For other types
                // the buffer time is forced away from the modification time; UpdateTimestamps and
                // UpdateBufMtime advance it only while the two are equal, so the mismatch survives
                // later local writes.
                if (f_flush & FL_NOTICE) {
                    if (is_dir(f_zrp))
                        inval_dir = true;
                    else
                        f_zrp->zr_bufmtime.tv_sec = 1;
                }
            }
            if ((M & VM_SDKEY) && !(fl & ZR_SDKEY_DIRTY))
                A.nt_sd_key = S.nt_sd_key;
            // A link count that falls from 2 to 1 tells that a name has gone but not which one, so
            // the node's cached names are purged together. This test needs the old count and
            // therefore has to run before nchildren is overwritten further down.
            if ((M & VM_OWNERRESET) || ((M & VM_NCHILDREN) && !is_dir(f_zrp) && A.nchildren > S.nchildren))
                purge_names = true;
            if (M & (VM_XFLAGS | VM_FLAGS)) {
                if (!(fl & ZR_AFLAGS_DIRTY))
                    A.attr_flags = S.attr_flags;
                if (!(fl & ZR_UFLAGS_DIRTY))
                    A.user_flags = S.user_flags;
            }
            if ((M & VM_EVENTS) && !(fl & ZR_EVENTS_DIRTY))
                A.events = S.events;
            if (M & (VM_EVENTS | VM_FLAGS)) {
                // Under data management when read events are asked for.
                A.attr_flags &= ~0x08u;
                if ((mi->mi_attr.fs_eventset | A.events) & (1u << 16))
                    A.attr_flags |= 0x08u;
            }
        }
        // The size has its own sequence.
        if ((M & VM_SIZE) && !(fl & ZR_SIZE_DIRTY)) {
            // This test runs even when the rest of the record was overtaken, because the size may
            // have been set by a different message. With size 8192 cached at sequence 10, a record
            // with size 4096 and sequence 12 is taken as a shrink. With VM_GROWONLY the same
            // record is refused and marks the node stale, as does a different size at sequence 10
            // itself.
            if (S.seqno > f_zrp->zr_size_seqno && (S.size > A.size || !(M & VM_GROWONLY))) {
                f_zrp->zr_size_seqno = S.seqno;
                shrink = S.size < A.size;
                A.size = S.size;
                newsize = S.size;
            } else if (S.seqno >= f_zrp->zr_size_seqno && S.size != A.size) {
                mark_stale = true;
            }
        }
        if ((M & VM_EXTENTS) && (f_flush & FL_RELEXTENTS))
            relall = true;
        // The dirty bits are sampled after the merge, but the flush waits until the spin lock is
        // free, since FlushAttrs takes it again.
        flush = (f_zrp->zr_flags & ZRATTR_DIRTY) && (f_flush & FL_ALL);
    }
    for (int i = 0; i < 2; i++)
        if (drop_quota[i] != 0)
            (void)DeleteClientQuotaSplayNode(mi, drop_quota[i]);
    if (shrink)
        RelRangeExtents(f_zrp, newsize, 1);
    if (M & VM_XFLAGS)
        zrfs_xattr_cache_invalidate(f_zrp, nullptr, 0, 0);
    if (relall)
        RelAllExtents(f_zrp, 1);
    if (flush)
        (void)FlushAttrs(f_zrp, 0x2ce);

    // Entry counts: only from a record that was taken (an older removal
    // record must not kill a live node).
    if ((M & VM_NCHILDREN) && !stale_msg) {
        Spin s(&f_zrp->zr_spinlock);
        if (is_dir(f_zrp) && (f_flush & FL_NOTICE))
            inval_dir = true;
        // The entry count changed but no modification time came with it, so the local clock
        // supplies one. It must differ from the cached time in whole seconds: at 500 s with 500 s
        // cached, 501 s is stored. No dirty bit is set, so a later record may replace this value.
        if (!(M & VM_MTIME) && !(f_zrp->zr_flags & ZR_MTIME_DIRTY) && !(f_zrp->zr_flags2 & ZR_MTIME_HELD)) {
            tmspec_t t = now_tm();
            if (t.tv_sec == A.mtime.tv_sec)
                t.tv_sec++;
            A.mtime = t;
        }
        A.nchildren = S.nchildren;
        A.nsubdirs = S.nsubdirs;
        // A directory without entries cannot hold duplicates, so the mark goes.
        if (A.nchildren == 0 && is_dir(f_zrp))
            f_zrp->zr_flags2 &= ~ZR_DIR_DUPS;
        gone = A.nchildren == 0;
    }
    if (gone) {
        result = ZR_ENOENT;
        _ZrNcPurge(f_zrp, 0);
        // The directory's position map goes at the next cleaning.
        if (is_dir(f_zrp)) {
            ZrError_t derr;
            (void)mi_dirgetslot(mi, f_zrp->zr_cookie, DIR_DUP_REMOVE, &derr);
        }
        linuxif_irqflags_t dfl, nfl;
        // The mount's dirty lock is taken before the node's spin lock. DequeueDirty follows the
        // same order when its caller already holds the dirty lock, so keep it here.
        linuxif_spinlock_irqsave(&mi->mi_dirtylock, &dfl);
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &nfl);
        // A node is unused when the remaining references belong to the inode and the dirty list
        // and it is open neither locally nor at the manager. Such a node is marked dead at once;
        // one still in use is marked dying.
        bool unused = f_zrp->zr_refcnt <= idle_refs(f_zrp) && f_zrp->zr_opencnt == 0 &&
                      !(f_zrp->zr_flags2 & ZR_FSM_OPEN_MASK);
        if (unused) {
            // DequeueDirty takes the node spin lock itself, so it is given up around the call. The
            // dirty lock stays held, which is what the argument 1 says.
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, nfl);
            DequeueDirty(f_zrp, 1);
            linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &nfl);
            // The file no longer exists, so changed attributes have nowhere to go and must not put
            // the node back on the dirty list.
            f_zrp->zr_flags &= ~ZRATTR_DIRTY;
            f_zrp->zr_flags |= ZR_DEAD | ZR_DYING;
        } else {
            f_zrp->zr_flags |= ZR_DYING;
        }
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, nfl);
        linuxif_spinunlock_irqrestore(&mi->mi_dirtylock, dfl);
    }
    if (inval_dir)
        zrdir_inval_cache(f_zrp, 0);

    if (stale_msg) {
        // An overtaken record is not merged, but it can show that the cache is wrong. Each
        // requested field is compared, mostly leaving out those with a local change pending, and
        // one difference is enough to ask for a resync. A record carrying entry counts counts as a
        // difference even if the numbers agree.
        Spin s(&f_zrp->zr_spinlock);
        if (A.nchildren != 0) {
            uint32_t fl = f_zrp->zr_flags;
            uint32_t newmode = (A.mode & 0xf000u) | (S.mode & ~0xf000u);
            if ((M & VM_OWNERRESET) || ((M & VM_NCHILDREN) && !is_dir(f_zrp)))
                purge_names = true;
            int differ = 0;
            differ += (M & VM_MODE) && !(fl & ZR_MODE_DIRTY) && A.mode != newmode;
            differ += (M & VM_UID) && !(fl & ZR_UID_DIRTY) && A.uid != S.uid;
            differ += (M & VM_GID) && !(fl & ZR_GID_DIRTY) && A.gid != S.gid;
            differ += (M & VM_EVENTS) && A.events != S.events;
            differ += (M & (VM_XFLAGS | VM_FLAGS)) && (A.attr_flags != S.attr_flags || A.user_flags != S.user_flags);
            differ += (M & VM_SDKEY) && !(fl & ZR_SDKEY_DIRTY) && A.nt_sd_key != S.nt_sd_key;
            differ += (M & VM_MTIME) && !(fl & ZR_MTIME_DIRTY) && !tm_eq(A.mtime, S.mtime);
            differ += (M & VM_BLOCKS) && A.blocks != S.blocks;
            differ += (M & VM_NCHILDREN) != 0;
            if (differ)
                mark_stale = true;
        }
    }
    if (purge_names)
        _ZrNcPurge(f_zrp, 0);
    if (mark_stale) {
        // This mark makes the next CheckZrattrCached or sync pass call FixStaleAttrs, so the
        // manager is not asked from here.
        Spin s(&f_zrp->zr_spinlock);
        f_zrp->zr_flags2 |= ZR_ATTRS_STALE;
    }
    ZrAttrtoIattr(f_zrp, f_zrp->zr_ip, 0);
    if (stale_msg && result == ZR_OK)
        result = ZR_ESTALE;
    ZRTRACE(zrsubr_log, 0x2, "UpdateAttrs zrp 0x%p mask 0x%x seq %llu result %d\n", static_cast<void *>(f_zrp), M,
            static_cast<unsigned long long>(S.seqno), result);
    return result;
}

// ---------------------------------------------------------------------------
// The attribute check and resynchronisation.

ZrError_t CheckZrattrCached(zrnode_t *f_zrp, ZrCred_t *f_credp, int f_pendflags, int *f_filelocked)
{
    // Makes the cached attributes usable before an operation reads them: it resynchronises after a
    // connection generation change or a stale mark, then fetches the record if none is cached. The
    // caller holds the node lock. On return *f_filelocked is 0 if the lock was lost on the way,
    // and the caller must not release it then.
    FsmConnection_t *fc = conn(f_zrp);
    MountInfo_t *mi = f_zrp->zr_mi;
    uint32_t wire = static_cast<uint32_t>(f_pendflags) & kWirePend;
    // The node lock may be dropped and retaken below; this reference keeps the node in memory
    // meanwhile.
    ZR_HOLD(f_zrp);
    ZrError_t err = ZR_OK;
    for (;;) {
        uint64_t fcflags = 0;
        uint32_t rgen = ZrConnRgen(fc, nullptr, &fcflags);
        uint32_t flags, flags2, zrgen;
        {
            Spin s(&f_zrp->zr_spinlock);
            flags = f_zrp->zr_flags;
            flags2 = f_zrp->zr_flags2;
            zrgen = f_zrp->zr_rgen;
        }
        if (flags & ZR_DEAD) {
            err = ZR_ENOENT;
            break;
        }
        // Two independent causes lead to a resync: the connection has a new generation since the
        // node was last verified, or UpdateAttrs saw something that did not fit. A caller that may
        // not wait gets ZR_EWOULDBLOCK instead, before the lock is touched.
        if (zrgen != rgen || (flags2 & ZR_ATTRS_STALE)) {
            if (f_pendflags & FSM_NOWAIT) {
                err = ZR_EWOULDBLOCK;
                break;
            }
            // A clean node may be used unverified during teardown, or when the unmount path looks
            // at the mount's root with file system user id 0. A node with unsent changes does not
            // qualify and goes through the resync.
            bool clean = !(flags & ZRATTR_DIRTY);
            // The unmount path says so itself; a process name proves nothing.
            bool root = f_zrp == mi->mi_rootzrp || f_zrp->zr_cookie == mi->mi_zrroot_cookie;
            if (clean && ((fcflags & FC_TEARDOWN) ||
                          ((f_pendflags & FSM_UNMOUNTING) && root && linuxif_get_fsuid() == 0))) {
                Spin s(&f_zrp->zr_spinlock);
                f_zrp->zr_attr.attr_flags &= ~0xc0u;
                err = ZR_OK;
                break;
            }
            // ZR_EAGAIN means that the write lock is now held but was waited for, so the flags and
            // the generation are read again from the top. Other errors mean that the lock is gone.
            if (!upgrade(f_zrp, f_filelocked, &err)) {
                if (err == ZR_EAGAIN)
                    continue;
                break;
            }
            err = FixStaleAttrs(f_zrp, f_credp, f_pendflags);
            // Both results say that the cookie no longer leads to this file. MakeZrpStale may give
            // up the node lock and reports that through f_filelocked.
            if (err == ZR_ENOENT || err == ZR_ESTALE) {
                MakeZrpStale(f_zrp, f_filelocked);
                break;
            }
            if (err != ZR_OK)
                break;
        }
        bool cached;
        {
            Spin s(&f_zrp->zr_spinlock);
            cached = f_zrp->zr_flags & ZRATTR_CACHED;
        }
        if (!cached) {
            if (f_pendflags & FSM_NOWAIT) {
                err = ZR_EWOULDBLOCK;
                break;
            }
            if (!upgrade(f_zrp, f_filelocked, &err)) {
                if (err == ZR_EAGAIN)
                    continue;
                break;
            }
            {
                Spin s(&f_zrp->zr_spinlock);
                cached = f_zrp->zr_flags & ZRATTR_CACHED;     // fetched by another thread meanwhile
            }
            if (!cached) {
                VopGetattrV4D_t rec;
                linuxif_memset(&rec, 0, sizeof rec);
                do {
                    err = FsmGetAttr(fc, f_zrp->zr_cookie, &rec, wire, 0);
                } while ((wire & FSM_PENDOK) && ZrNsResend(err, false));
                if (err != ZR_OK)
                    break;
                // With nothing cached there is no local change to preserve, so the record is taken
                // whole. Both sequence numbers start from it, which lets UpdateAttrs reject older
                // messages for the size as well as for the other fields.
                Spin s(&f_zrp->zr_spinlock);
                f_zrp->zr_attr = rec;
                f_zrp->zr_flags |= ZRATTR_CACHED;
                f_zrp->zr_attr_seqno = rec.seqno;
                f_zrp->zr_size_seqno = rec.seqno;
            }
        }
        Spin s(&f_zrp->zr_spinlock);
        f_zrp->zr_attr.attr_flags &= ~0xc0u;
        err = ZR_OK;
        break;
    }
    ZR_RELE(f_zrp);
    return err;
}

namespace {

// The first cached extent from file block 0 on that the manager marked
// (e_fsmflags 1): the block a resync verifies; ~0 without one.
uint64_t resync_base(zrnode_t *f_zrp)
{
    // Walks the cached extents by file block. Extent starts are kept in blocks and extent ends in
    // bytes, so the end is shifted down: with 18 block bits, an end of 0x100000 continues the
    // search at block 4.
    uint64_t lblk = 0;
    uint32_t bits = f_zrp->zr_mi->mi_fsbbits;
    // The bound keeps a very long or changing extent list from holding the caller here; when it is
    // reached the answer is the same as for no marked extent.
    for (int guard = 0; guard < 1 << 20; guard++) {
        zrExtent_t *e = nullptr, *nx = nullptr;
        (void)FindHoldExtent(f_zrp, lblk << bits, ZR_IO_READ, LOCK_FREE, &e, nullptr, &nx, 1);
        // Either an extent covers the block, or the search jumps over the hole to the next one.
        zrExtent_t *cur = e != nullptr ? e : nx;
        uint64_t found = ~0ull, next = 0;
        bool more = false;
        if (cur != nullptr) {
            if (cur->e_fsmflags == 1)
                found = cur->e_lblk;
            next = cur->e_lend >> bits;
            // An extent that does not end in a later block would be found again for ever, so the
            // walk stops there.
            more = next > lblk;
        }
        // The lookup may have returned held extents. What is needed has been copied out, so both
        // holds are given back before the next round or the return.
        ExtentRele(f_zrp, e);
        ExtentRele(f_zrp, nx);
        if (found != ~0ull || !more)
            return found;
        lblk = next;
    }
    return ~0ull;
}

// Writes back a local value the manager's reply lacks: one field of the
// resync's reapply step.
template <typename T, typename Eq>
void reapply(zrnode_t *f_zrp, T &f_node, const T &f_local, uint32_t f_bit, uint32_t f_snap, bool f_fsm_stale, Eq f_eq)
{
    // Runs under the node spin lock after the reply has replaced the cached record. If the local
    // size was 5000 and the reply also says 5000, the dirty bit is dropped. If the reply says
    // 4096, then 5000 is put back and marked dirty when it was dirty before or the manager's state
    // is the older one; otherwise 4096 stands.
    if (f_eq(f_local, f_node)) {
        f_zrp->zr_flags &= ~f_bit;
    } else if ((f_snap & f_bit) || f_fsm_stale) {
        f_node = f_local;
        f_zrp->zr_flags |= f_bit;
    }
}

} // namespace

// Brings a node back in line with the manager. It saves the local attributes, takes the manager's
// record, puts back local values that must win and flushes them, then drops what can no longer be
// trusted and reopens the file if its manager open belongs to an earlier generation. Callers hold
// the node write lock, which keeps the steps together while the spin lock is released between
// them. f_credp may be null, as in the sync pass.
ZrError_t FixStaleAttrs(zrnode_t *f_zrp, ZrCred_t *f_credp, int f_pendflags)
{
    FsmConnection_t *fc = conn(f_zrp);
    MountInfo_t *mi = f_zrp->zr_mi;
    uint32_t wire = static_cast<uint32_t>(f_pendflags) & kWirePend;
    zrfs_xattr_cache_invalidate(f_zrp, nullptr, 0, 0);
    uint32_t fc_open_rgen = 0;
    uint32_t rgen = ZrConnRgen(fc, &fc_open_rgen);
    bool stale_rgen, was_cached, attrs_dirty;
    uint32_t snap;
    VopGetattrV4D_t L;
    linuxif_memset(&L, 0, sizeof L);
    {
        Spin s(&f_zrp->zr_spinlock);
        stale_rgen = f_zrp->zr_rgen != rgen;
        if (stale_rgen)
            f_zrp->zr_open_seqno = 0;
        // The flags and the attributes are copied under one hold of the spin lock, so the dirty
        // bits describe exactly the values in L. The later steps compare against this copy.
        snap = f_zrp->zr_flags;
        was_cached = snap & ZRATTR_CACHED;
        ZR_KASSERT(was_cached || !(snap & ZRATTR_DIRTY));
        if (was_cached)
            L = f_zrp->zr_attr;
        attrs_dirty = (snap & ZRATTR_DIRTY) != 0;
    }
    // Extents need checking against the manager only after a generation change. Without one, or
    // without a marked extent, the base is ~0.
    uint64_t base = stale_rgen ? resync_base(f_zrp) : ~0ull;
    auto *rec = static_cast<VopGetResyncAttrV2D_t *>(zrZoneAlloc(sizeof(VopGetResyncAttrV2D_t), ALLOC_NORM, noZone));
    if (rec == nullptr) {
        sLog(3, "FixStaleAttrs: no memory for cookie 0x%llx", static_cast<unsigned long long>(f_zrp->zr_cookie));
        // Without a record the cached names cannot be confirmed, so they are dropped before the
        // error is returned.
        _ZrNcPurge(f_zrp, 0);
        return ZR_ENOMEM;
    }
    linuxif_memset(rec, 0, sizeof *rec);
    ZrError_t err;
    do {
        err = FsmGetResyncAttr(fc, f_zrp->zr_cookie, base, rec, wire);
    } while ((wire & FSM_PENDOK) && ZrNsResend(err, false));
    bool need_ncpurge = false, relall = false, reopen = false, went_to_10 = false;
    uint32_t openmode = 0, openflags = 0;
    if (err != ZR_OK) {
        // ZR_EAGAIN says nothing about the file, so the extents are kept for the retry. After
        // other errors the cached block addresses are no longer relied on.
        if (err != ZR_EAGAIN)
            RelAllExtents(f_zrp, 1);
        goto out;
    }
    {
        bool keep_ext;
        bool fsm_stale = false;
        {
            Spin s(&f_zrp->zr_spinlock);
            bool reg = is_reg(f_zrp);
            // Cached names survive only if the connection generation and the attribute sequence
            // are both unchanged. The comparison must come before the cached record is replaced.
            need_ncpurge = stale_rgen || rec->attr.seqno != f_zrp->zr_attr_seqno;
            uint64_t old_seqno = f_zrp->zr_attr_seqno;
            f_zrp->zr_attr = rec->attr;
            f_zrp->zr_modify_seqno = rec->modify_seqno;
            uint32_t fl2 = f_zrp->zr_flags2;
            // The file is still open on this node, but the open was made under another open
            // generation, so the manager has to be told again. The mode is 4 if the file is open
            // for writing, even if it is also open for reading, and 2 otherwise.
            if ((fl2 & ZR_FSM_OPEN_MASK) && reg && f_zrp->zr_open_rgen != fc_open_rgen) {
                ZR_KASSERT(fl2 & (ZR_WRITE_OPEN | ZR_READ_OPEN));
                reopen = true;
                openmode = (fl2 & ZR_WRITE_OPEN) ? 4 : 2;
                if ((fl2 & ZR_WRITE_OPEN) && !(f_zrp->zr_flags & (ZR_SHARED | ZR_SHARED_WRITE)))
                    openflags |= 0x8;
            }
            f_zrp->zr_flags |= ZRATTR_CACHED;
            const VopGetattrV4D_t &N = f_zrp->zr_attr;
            // Same size, same block count and same change time are taken as a sign that the block
            // layout did not change. The marked extent is compared as well further down.
            keep_ext = was_cached && N.size == L.size && N.blocks == L.blocks && tm_eq(N.ctime, L.ctime);
            // Nothing was cached before, so there is neither an old identity to compare nor a
            // local value to put back.
            if (!was_cached) {
                went_to_10 = true;
            } else if (N.gen != L.gen || N.filetype != L.filetype) {
                err = ZR_ENOENT;     // the cookie names another file now
            } else {
                // After a generation change, a reply that is no newer than what this node had
                // already seen comes from older manager state. If the node had sequence 50 and the
                // reply says 40, the local values win and are sent again, even those that were not
                // dirty.
                fsm_stale = old_seqno >= N.seqno && stale_rgen;
            }
            if (err == ZR_OK && !went_to_10 && (attrs_dirty || fsm_stale)) {
                VopGetattrV4D_t &W = f_zrp->zr_attr;
                auto teq = [](const tmspec_t &a, const tmspec_t &b) { return tm_eq(a, b); };
                auto eq = [](const auto &a, const auto &b) { return a == b; };
                // Each call settles one field: W holds the manager's value just copied in, L the
                // local value saved at the start. The dirty bits left afterwards decide what the
                // flush sends.
                reapply(f_zrp, W.mtime, L.mtime, ZR_MTIME_DIRTY, snap, fsm_stale, teq);
                reapply(f_zrp, W.atime, L.atime, ZR_ATIME_DIRTY, snap, fsm_stale, teq);
                reapply(f_zrp, W.ctime, L.ctime, ZR_CTIME_DIRTY, snap, fsm_stale, teq);
                reapply(f_zrp, W.size, L.size, ZR_SIZE_DIRTY, snap, fsm_stale, eq);
                reapply(f_zrp, W.uid, L.uid, ZR_UID_DIRTY, snap, fsm_stale, eq);
                reapply(f_zrp, W.gid, L.gid, ZR_GID_DIRTY, snap, fsm_stale, eq);
                reapply(f_zrp, W.mode, L.mode, ZR_MODE_DIRTY, snap, fsm_stale, eq);
                reapply(f_zrp, W.events, L.events, ZR_EVENTS_DIRTY, snap, fsm_stale, eq);
                // Quota ids follow the owner and group they belong to.
                if (!(f_zrp->zr_flags & ZR_UID_DIRTY) && L.owner_zruuid != 0)
                    W.owner_zruuid = L.owner_zruuid;
                if (!(f_zrp->zr_flags & ZR_GID_DIRTY) && L.project_zruuid != 0)
                    W.project_zruuid = L.project_zruuid;
            }
        }
        if (err != ZR_OK)
            goto out;
        // If the manager's extent list does not confirm the base extent, the matching size and
        // times are not enough and the extents are released below.
        if (base != ~0ull && keep_ext && !CheckStaleExtents(f_zrp, base, rec))
            keep_ext = false;
        relall = !keep_ext;
        if (!went_to_10 && (attrs_dirty || fsm_stale)) {
            uint32_t fl;
            {
                // The flags are read again because reapply may have set bits for values that were
                // clean at the start, or cleared bits for values the manager already has.
                Spin s(&f_zrp->zr_spinlock);
                fl = f_zrp->zr_flags;
            }
            if (fl & ZRATTR_DIRTY) {
                if (mi->mi_flags & MI_CLQUOTA) {
                    // The quota id belongs to the owner the manager does not know yet, so the
                    // client's entry for it is dropped before the new owner is sent. The project
                    // id goes with the group in the same way.
                    if ((fl & ZR_UID_DIRTY) && L.owner_zruuid != 0)
                        (void)DeleteClientQuotaSplayNode(mi, L.owner_zruuid);
                    if ((fl & ZR_GID_DIRTY) && L.project_zruuid != 0)
                        (void)DeleteClientQuotaSplayNode(mi, L.project_zruuid);
                }
                err = FlushAttrs(f_zrp, wire | FL_ALL);
                if (err != ZR_OK)
                    goto out;
            }
        }
        if (!went_to_10 && is_dir(f_zrp))
            zrdir_inval_cache(f_zrp, fsm_stale ? 0 : 1);
        {
            Spin s(&f_zrp->zr_spinlock);
            // The numbers are only raised here. FlushAttrs may just have stored a newer sequence
            // than the one in the reply, and going back would let UpdateAttrs accept overtaken
            // records.
            if (f_zrp->zr_attr_seqno < rec->attr.seqno)
                f_zrp->zr_attr_seqno = rec->attr.seqno;
            if (f_zrp->zr_size_seqno < rec->attr.seqno)
                f_zrp->zr_size_seqno = rec->attr.seqno;
        }
        if (relall)
            RelAllExtents(f_zrp, 1);
        if (reopen) {
            ZR_KASSERT(is_reg(f_zrp));
            // The access test only decides about a log line; the reopen goes ahead either way,
            // because the file was opened before. Without credentials the test is skipped.
            if (f_credp != nullptr && _zrAccess(f_zrp, ZR_ACC_READ, f_credp, 0) != ZR_OK &&
                _zrAccess(f_zrp, ZR_ACC_WRITE, f_credp, 0) != ZR_OK &&
                _zrAccess(f_zrp, ZR_ACC_EXEC, f_credp, 0) != ZR_OK)
                sLog(5, "FixStaleAttrs: reopen of cookie 0x%llx without access",
                     static_cast<unsigned long long>(f_zrp->zr_cookie));
            if (MiCapabilities(mi) & FSM_CAP_SHAREMODE)
                openflags |= 0x80;
            bool interrupted = false;
            do {
                err = FsmOpen(fc, f_zrp, openmode, wire, openflags);
            } while (ZrNsResend(err, true, &interrupted));
        }
    }
// Reached on success and on failure once the reply buffer exists, so the inode is refreshed and
// the buffer freed on both ways.
out:
    ZrAttrtoIattr(f_zrp, f_zrp->zr_ip, 0);
    zrZoneFree(rec, sizeof *rec, noZone);
    if (need_ncpurge || err != ZR_OK)
        _ZrNcPurge(f_zrp, 0);
    // After a failure the old generation and the stale mark stay, so the next check tries the
    // resync again.
    if (err == ZR_OK) {
        uint32_t now_rgen = ZrConnRgen(fc);
        Spin s(&f_zrp->zr_spinlock);
        f_zrp->zr_rgen = now_rgen;
        f_zrp->zr_flags2 &= ~ZR_ATTRS_STALE;
    }
    ZRTRACE(zrsubr_log, 0x2, "FixStaleAttrs zrp 0x%p error %d\n", static_cast<void *>(f_zrp), err);
    return err;
}

// Compares the extents the manager sent with the cached ones. The result is 1 only if the extent
// at f_frblock was listed and agreed and none of the compared ones contradicted the cache. An
// empty list therefore returns 0, and FixStaleAttrs then releases the extents.
int CheckStaleExtents(zrnode_t *f_zrp, uint64_t f_frblock, const VopGetResyncAttrV2D_t *f_vattrp)
{
    ZR_KASSERT(f_vattrp->extent_count <= VOP_RESYNC_EXTENTS);
    bool matched = false;
    for (uint32_t i = 0; i < f_vattrp->extent_count; i++) {
        const VopExtentInfo_t &x = f_vattrp->extent[i];
        if (x.flags != 1)
            continue;
        zrExtent_t *e = nullptr, *nx = nullptr;
        uint32_t bits = f_zrp->zr_mi->mi_fsbbits;
        (void)FindHoldExtent(f_zrp, x.frblock << bits, ZR_IO_READ, LOCK_FREE, &e, nullptr, &nx, 1);
        bool bad = false;
        if (e != nullptr) {
            // Only the low 9 bits of the group numbers are compared, so 0x203 and 0x003 count as
            // equal. The start blocks must be identical too: a cached extent that merely covers
            // the block is not a match.
            bad = e->e_fsmflags != x.flags || (e->e_partgroup & 0x1ffu) != (x.sg & 0x1ffu) || e->e_lblk != x.frblock ||
                  e->e_pbaseblk != x.base || e->e_pendblk != x.end;
            if (!bad && x.frblock == f_frblock)
                matched = true;
        } else if (nx != nullptr && nx->e_lblk <= x.frblock + (x.end - x.base)) {
            bad = true;     // overlapping ranges
        }
        // Both holds are returned before the early exit, so a mismatch does not leave an extent
        // pinned.
        ExtentRele(f_zrp, e);
        ExtentRele(f_zrp, nx);
        if (bad)
            return 0;
    }
    return matched ? 1 : 0;
}

namespace {
// What MakeZrpStale changes under the node spin lock: no open, no dirty
// field and no create left to send the manager again.
void stale_marks(zrnode_t *f_zrp)
{
    // ZR_DEAD is added only when no reference beyond the inode's remains. Clearing the dirty bits,
    // the open bits and zr_lsn also removes reasons for DetermineDirty to keep the node queued, so
    // the callers run it right afterwards.
    Spin s(&f_zrp->zr_spinlock);
    f_zrp->zr_flags |= ZR_STALE;
    // The argument is 1 here, where the node spin lock is held, and 0 at the calls made without
    // it.
    _ZrNcPurge(f_zrp, 1);
    f_zrp->zr_flags2 &= kOpenClear;
    f_zrp->zr_opencnt = 0;
    f_zrp->zr_flags &= ~ZRATTR_DIRTY;
    int32_t inode_ref = (f_zrp->zr_ip != nullptr && !(f_zrp->zr_flags & ZR_RECLAIMED)) ? 1 : 0;
    f_zrp->zr_flags |= f_zrp->zr_refcnt > inode_ref ? ZR_DYING : (ZR_DEAD | ZR_DYING);
    f_zrp->zr_lsn = 0;
}

// The forced close proper, on a daemon of the mount: the node made stale
// under its lock and closed (a stale node's close sends the manager nothing).
void close_hard_later(void *f_zrp)
{
    zrnode_t *zrp = static_cast<zrnode_t *>(f_zrp);
    // The node lock may have a long wait, which is why this runs on a daemon. MakeZrpStale can
    // lose the lock, so the close and the release depend on what it reports back.
    if (zrAcqWriteLock(&zrp->zr_rwlock, ZR_LOCK_NOINTR) == ZR_OK) {
        int locked = 1;
        MakeZrpStale(zrp, &locked);
        if (locked) {
            (void)ZrClose(zrp, FSM_NOPEND, 1, 0);
            zrRelLock(&zrp->zr_rwlock);
        }
    }
    // Returns the reference ZrCloseHard took for this request, also when the lock could not be
    // had.
    ZR_RELE(zrp);
}
} // namespace

// Marks a node whose file is gone at the manager and puts it on its hash bucket's dead list. The
// caller holds the node write lock and must look at *f_filelocked afterwards. The root node is
// left as it is, since the mount needs it until the end.
void MakeZrpStale(zrnode_t *f_zrp, int *f_filelocked)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    if (f_zrp == mi->mi_rootzrp)
        return;
    stale_marks(f_zrp);
    DetermineDirty(f_zrp);
    ZrHash_t *hl = ZrHashOf(mi, f_zrp->zr_cookie);
    // The try cannot deadlock although it goes against the lock order. If it fails, waiting with
    // the node lock held could block for ever against a thread that has the bucket and wants the
    // node.
    if (zrTryReadLock(&hl->h_lock) != ZR_OK) {
        // The bucket comes before the node: let go of the node to wait.
        zrRelLock(&f_zrp->zr_rwlock);
        *f_filelocked = 0;
        ZrError_t berr = zrAcqReadLock(&hl->h_lock, 0);
        ZrError_t nerr = zrAcqWriteLock(&f_zrp->zr_rwlock, 0);
        if (nerr == ZR_OK)
            *f_filelocked = 1;
        // The node already carries its stale marks, so a failed wait costs only the place on the
        // dead list. If the node lock was the one that failed, *f_filelocked remains 0.
        if (berr != ZR_OK || nerr != ZR_OK) {
            if (berr == ZR_OK)
                zrRelLock(&hl->h_lock);
            return;
        }
    }
    {
        Spin s(&hl->h_spinlock);
        // The node may have been made stale before; linking it twice would corrupt the list.
        if (!MemberNodeHdr(&hl->h_zrdead, &f_zrp->zr_deadlink))
            AppendNode(&hl->h_zrdead, &f_zrp->zr_deadlink);
    }
    zrRelLock(&hl->h_lock);
}

// Called by the reconnect's replay, which may wait neither for a node lock
// (its holder may be a requester waiting for the reconnect to end) nor for
// the manager (the close can give a bandwidth zone or real-time I/O back):
// the node is marked stale now, so that the rest of the replay neither
// re-opens nor re-creates it, and made stale under its lock and closed by a
// daemon of the mount.
void ZrCloseHard(zrnode_t *f_zrp)
{
    // Byte-range locks go first, for the root as well, which returns right after. The variant for
    // a held mutex avoids taking the mount's lock mutex twice in one thread.
    MountInfo_t *mi = f_zrp->zr_mi;
    // The lock restore calls this with the mount's lock mutex held.
    if (BrlSplay_HeldByCaller(mi))
        (void)BrlSplay_RemAllLocked(mi, f_zrp->zr_cookie, 0);
    else
        (void)BrlSplay_RemAll(mi, f_zrp->zr_cookie, 0);
    if (f_zrp == mi->mi_rootzrp)
        return;
    stale_marks(f_zrp);
    DetermineDirty(f_zrp);
    // The request runs after this function has returned, so it owns a reference. close_hard_later
    // releases it, or the failure path below does when nothing was queued.
    ZR_HOLD(f_zrp);
    if (_DebugDmonEnqReq(&mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(close_hard_later), "ZrCloseHard", 1, f_zrp,
                         nullptr, nullptr, nullptr) != ZR_OK)
        ZR_RELE(f_zrp);
}

// ---------------------------------------------------------------------------
// The dirty list.

void QueueDirty(zrnode_t *f_zrp)
{
    // Puts the node on the mount's dirty list if it is not there yet. A listing owns exactly one
    // reference, so a second call for a listed node must change neither the reference count nor
    // mi_dirtycnt.
    ZR_KASSERT(f_zrp->zr_magic == ZR_MAGIC && f_zrp->zr_mi != nullptr);
    MountInfo_t *mi = f_zrp->zr_mi;
    Spin d(&mi->mi_dirtylock);
    if (MemberNodeHdr(&mi->mi_dirtyzrps, &f_zrp->zr_dirtylink))
        return;
    AppendNode(&mi->mi_dirtyzrps, &f_zrp->zr_dirtylink);
    ZR_HOLD(f_zrp);
    if (++mi->mi_dirtycnt > mi->mi_maxdirty)
        mi->mi_maxdirty = mi->mi_dirtycnt;
}

// Takes the node off the dirty list and drops the listing's reference. With f_caller_locked set,
// the caller already holds mi_dirtylock; it must not hold the node spin lock in either case, as it
// is taken here. A node that is open or recently used stays listed, and one that is not listed is
// left alone.
void DequeueDirty(zrnode_t *f_zrp, int f_caller_locked)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    {
        Spin s(&f_zrp->zr_spinlock);
        if (f_zrp->zr_flags2 & kOpenOrUsed)
            return;
    }
    linuxif_irqflags_t fl = 0;
    if (!f_caller_locked)
        linuxif_spinlock_irqsave(&mi->mi_dirtylock, &fl);
    bool listed = MemberNodeHdr(&mi->mi_dirtyzrps, &f_zrp->zr_dirtylink);
    if (listed) {
        RemoveNode(&mi->mi_dirtyzrps, &f_zrp->zr_dirtylink);
        mi->mi_dirtycnt--;
        ZR_RELE(f_zrp);
    }
    if (!f_caller_locked)
        linuxif_spinunlock_irqrestore(&mi->mi_dirtylock, fl);
}

// Recomputes whether the node belongs on the dirty list and queues or removes it. Called after a
// change to the dirty bits, the open state or zr_lsn. The node spin lock is released before the
// list is changed, because both list functions take mi_dirtylock and that one comes first in the
// lock order.
void DetermineDirty(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    uint64_t fcflags = 0;
    if (fc != nullptr)
        (void)ZrConnRgen(fc, nullptr, &fcflags);
    uint64_t synced;
    {
        Spin d(&mi->mi_dirtylock);
        synced = mi->mi_attr.last_lsn_synced;
    }
    bool queue;
    {
        Spin s(&f_zrp->zr_spinlock);
        // A log position below the last one the manager reported as synced needs no further
        // attention. With 90 on the node and 100 synced it is cleared; at exactly 100 it stays.
        // While disconnected the reported position is not used.
        if ((fcflags & FC_CONNECTED) && f_zrp->zr_lsn < synced)
            f_zrp->zr_lsn = 0;
        bool open = f_zrp->zr_opencnt != 0 || (f_zrp->zr_flags2 & ZR_FSM_OPEN_MASK);
        // A node whose entry count is 0 stays listed while it is open, so that the sync pass can
        // still close it.
        queue = (f_zrp->zr_flags & ZRATTR_DIRTY) || (f_zrp->zr_flags2 & kOpenOrUsed) || f_zrp->zr_dirtybufs != 0 ||
                f_zrp->zr_lsn != 0 || (f_zrp->zr_attr.nchildren == 0 && open);
    }
    if (queue)
        QueueDirty(f_zrp);
    else
        DequeueDirty(f_zrp, 0);
}

// Sends locally changed attributes to the manager. The request is built and the dirty bits are
// cleared under the spin lock; the call itself is made without it. f_flags names the fields whose
// change is reason enough to send now, and has to contain one of the two pend bits.
ZrError_t FlushAttrs(zrnode_t *f_zrp, uint32_t f_flags)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    ZR_KASSERT(f_flags & (FSM_PENDOK | FSM_NOPEND));
    VopSetattrV2H_t rec;
    linuxif_memset(&rec, 0, sizeof rec);
    rec.file_cookie = f_zrp->zr_cookie;
    if (f_flags & FL_SETATTR_1000)
        rec.valid_mask = SA_CALLER;
    uint32_t now = ZrGetCurSecs(nullptr);
    uint32_t cleared = 0;
    bool sizechange = false;
    {
        Spin s(&f_zrp->zr_spinlock);
        uint32_t fl = f_zrp->zr_flags, fl2 = f_zrp->zr_flags2;
        ZR_KASSERT((fl & ZRATTR_CACHED) || !(fl & ZRATTR_DIRTY));
        const VopGetattrV4D_t &A = f_zrp->zr_attr;
        constexpr uint32_t kTimes = ZR_MTIME_DIRTY | ZR_ATIME_DIRTY | ZR_CTIME_DIRTY;
        constexpr uint32_t kAttrs =
            ZR_AFLAGS_DIRTY | ZR_UID_DIRTY | ZR_GID_DIRTY | ZR_MODE_DIRTY | ZR_UFLAGS_DIRTY | ZR_SDKEY_DIRTY;
        bool due;
        // For a node that is not shared, with the last flush at 100 and an interval of 30, second
        // 130 is too early and 131 is due. A shared node is due at 130 by its own interval, and at
        // once if something other than a time stamp is dirty.
        if (!(fl & (ZR_SHARED | ZR_SHARED_WRITE)))
            due = now > f_zrp->zr_flushsecs + mi->mi_attrflushsecs;
        else if (fl & (ZRATTR_DIRTY & ~kTimes))
            due = true;
        else
            due = now >= f_zrp->zr_flushsecs + mi->mi_shattrflushsecs;
        if (now < f_zrp->zr_flushsecs)
            due = true;     // the clock went back
        bool go = ((fl & ZR_ATIME_DIRTY) && (f_flags & FL_ATIME)) || ((fl & ZR_CTIME_DIRTY) && (f_flags & FL_CTIME)) ||
                  ((fl & ZR_MTIME_DIRTY) && (f_flags & FL_MTIME)) || ((fl & ZR_SIZE_DIRTY) && (f_flags & FL_SIZE)) ||
                  ((fl & ZR_EVENTS_DIRTY) && (f_flags & FL_EVENTS)) || (fl & kAttrs) || (fl2 & ZR_CRTTIME_DIRTY) ||
                  due;
        // Once a request is worth sending, the three times and the flags travel together, dirty or
        // not. The flush time is noted even though the call may still fail.
        if (go) {
            f_zrp->zr_flushsecs = now;
            rec.atime = A.atime;
            rec.crttime = f_zrp->zr_crttime.tv_sec;
            rec.ctime = A.ctime;
            rec.mtime = A.mtime;
            rec.attr_flags = A.attr_flags;
            rec.user_flags = A.user_flags;
            rec.valid_mask |= SA_ATIME | SA_CTIME | SA_MTIME | SA_FLAGS;
            // Only a size this host set: the one it merely cached may lag
            // another host's writes, and the manager would cut the file back.
            if (fl & ZR_SIZE_DIRTY) {
                rec.size = A.size;
                rec.valid_mask |= SA_SIZE;
            }
            // A creation time this node never learnt (0) must not replace
            // the manager's.
            if (rec.crttime != 0 || (fl2 & ZR_CRTTIME_DIRTY))
                rec.valid_mask |= SA_CRTTIME;
            f_zrp->zr_flags2 &= ~ZR_CRTTIME_DIRTY;
            if (fl2 & ZR_SIZE_CHANGE) {
                rec.valid_mask |= SA_SIZECHANGE;
                f_zrp->zr_flags2 &= ~ZR_SIZE_CHANGE;
                sizechange = true;
            }
            // Bits are cleared before the call, not after it. A change made while the manager is
            // being asked sets its bit again and is not lost when the reply arrives.
            cleared |= fl & (kTimes | ZR_SIZE_DIRTY | ZR_AFLAGS_DIRTY | ZR_UFLAGS_DIRTY);
        }
        if (fl & ZR_MODE_DIRTY) {
            rec.mode = A.mode;
            rec.valid_mask |= SA_MODE;
        }
        if (fl & ZR_UID_DIRTY) {
            rec.uid = A.uid;
            rec.valid_mask |= SA_UID;
        }
        if (fl & ZR_GID_DIRTY) {
            rec.gid = A.gid;
            rec.valid_mask |= SA_GID;
        }
        if (fl & ZR_SDKEY_DIRTY) {
            rec.nt_sd_key = A.nt_sd_key;
            rec.valid_mask |= SA_SDKEY;
        }
        // Changed events are added whenever they are dirty, also when the test above found no
        // reason to send the times. The request then carries just the events.
        if (fl & ZR_EVENTS_DIRTY) {
            rec.events = A.events;
            rec.valid_mask |= SA_EVENTS;
        }
        cleared |= fl & (ZR_MODE_DIRTY | ZR_UID_DIRTY | ZR_GID_DIRTY | ZR_SDKEY_DIRTY | ZR_EVENTS_DIRTY);
        f_zrp->zr_flags &= ~cleared;
    }
    ZrError_t err = ZR_OK;
    // An empty mask means there is nothing to tell the manager, so the call is skipped and the
    // result stays ZR_OK.
    if (rec.valid_mask != 0) {
        ZrAttrtoIattr(f_zrp, f_zrp->zr_ip, 0);
        uint64_t seqno = 0;
        uint32_t pend = (f_flags & FSM_PENDOK) ? FSM_PENDOK : FSM_NOPEND;
        do {
            err = FsmSetAttr(mi->mi_fsmcon, f_zrp->zr_cookie, &rec, &seqno, pend);
        } while (ZrNsResend(err, false));
        Spin s(&f_zrp->zr_spinlock);
        if (err == ZR_OK) {
            // The manager numbered this change, so records with a lower number are recognised as
            // overtaken by UpdateAttrs. The size sequence moves only if a size was part of the
            // request.
            f_zrp->zr_attr_seqno = seqno;
            if (rec.valid_mask & SA_SIZE)
                f_zrp->zr_size_seqno = seqno;
        } else if (err != ZR_ENOENT) {
            // Sent next time.
            f_zrp->zr_flags |= cleared;
            if (sizechange)
                f_zrp->zr_flags2 |= ZR_SIZE_CHANGE;
        }
    }
    // The dirty bits have changed either way: after success the node may leave the list, after a
    // failure it has to stay on it.
    DetermineDirty(f_zrp);
    ZRTRACE(zrsubr_log, 0x2, "FlushAttrs zrp 0x%p mask 0x%x error %d\n", static_cast<void *>(f_zrp), rec.valid_mask,
            err);
    return err;
}

ZrError_t GetFsmSize(zrnode_t *f_zrp)
{
    // Fetches a fresh record and merges it through UpdateAttrs instead of storing it directly, so
    // local changes and the sequence checks are respected. The merge's own result is ignored: a
    // record overtaken on the way is not an error for the caller.
    VopGetattrV4D_t rec;
    linuxif_memset(&rec, 0, sizeof rec);
    ZrError_t err;
    do {
        err = FsmGetAttr(conn(f_zrp), f_zrp->zr_cookie, &rec, FSM_PENDOK, 0);
    } while (ZrNsResend(err, false));
    if (err != ZR_OK)
        return err;
    {
        Spin s(&f_zrp->zr_spinlock);
        f_zrp->zr_lastmask = 0x88;
        f_zrp->zr_seqno = rec.seqno;
    }
    (void)UpdateAttrs(f_zrp, &rec, FL_RELEXTENTS, 0, 0x88, 0);
    return err;
}

// ---------------------------------------------------------------------------
// The sync pass and thread.

int FsmShutdown(FsmConnection_t *f_fsmcon, uint32_t f_flags)
{
    // Returns 1 when a sync pass should send nothing more. The shutdown pass itself may continue
    // after the shutdown flag is set, as long as the socket is alive and the connection is up.
    uint64_t fl;
    (void)ZrConnRgen(f_fsmcon, nullptr, &fl);
    if (!(fl & FC_ZRFS_SHUTDOWN))
        return 0;
    if ((f_flags & SYNC_SHUTDOWN) && (fl & FC_SOCK_ALIVE) && (fl & FC_CONNECTED))
        return 0;
    return 1;
}

ZrError_t FlushAsync(zrnode_t *f_zrp, int f_skip_after_cleared, int *f_started)
{
    // Starts the write-back of the node's buffers; the only difference between the two flag values
    // is bit 0x10. With f_skip_after_cleared set, a write seen since the last pass moves
    // zr_bcw_cleared up to the current sequence, and otherwise it is reset to 0.
    ZrError_t err = zrFlushBufsRange(f_zrp, f_skip_after_cleared ? 0x1a : 0xa, 0, 0, 0, f_started);
    if (f_skip_after_cleared) {
        uint64_t seq = get_bip_seqno(f_zrp->zr_mi);
        Spin s(&f_zrp->zr_spinlock);
        if (f_zrp->zr_flags & ZR_BCWRITTEN) {
            f_zrp->zr_flags &= ~ZR_BCWRITTEN;
            f_zrp->zr_bcw_cleared = seq;
        } else {
            f_zrp->zr_bcw_cleared = 0;
        }
    }
    return err;
}

namespace {

// Results that end a sync pass's walk: the manager is gone or the pass was
// interrupted. Any other failure of one node leaves the rest to be synced.
bool ends_walk(ZrError_t f_err) { return f_err == ZR_ETIME || f_err == ZR_EINTR || f_err == ZR_EACCES; }

bool other_marker(const zrnode_t *f_zrp)
{
    return f_zrp->zr_cookie == MARKER_COOKIE && (f_zrp->zr_seqno == 1 || f_zrp->zr_seqno == 2);
}

// Closes the manager-side open of a file nobody uses any more, or keeps it
// one more pass (node write-locked); true when a close was sent.
bool deferred_close(zrnode_t *f_zrp, bool f_shutdown)
{
    uint32_t closeflags = 0;
    bool relall = false;
    {
        Spin s(&f_zrp->zr_spinlock);
        uint32_t fl2 = f_zrp->zr_flags2;
        // A recently used file gets one more pass: its mark is removed now, and the close follows
        // next time unless it was used again. Unwritten buffers hold the close back even at
        // shutdown.
        if (f_zrp->zr_dirtybufs != 0 || (!f_shutdown && (fl2 & ZR_OPEN_USED))) {
            f_zrp->zr_flags2 &= ~ZR_OPEN_USED;
            return false;
        }
        if (!(fl2 & ZR_FSM_OPEN_MASK))
            return false;
        relall = true;
        // A file that is still open locally keeps its manager open and ends with closeflags 0. It
        // can still lose its extents below if it has 32 or more.
        if (f_zrp->zr_opencnt == 0) {
            if (fl2 & ZR_WRITE_OPEN)
                closeflags |= (fl2 & ZR_CLOSE_TRUNC) ? 0x801u : 0x1u;
            if (fl2 & ZR_READ_OPEN)
                closeflags |= 0x2u;
            f_zrp->zr_flags2 &= ~ZR_CLOSE_TRUNC;
            // The open bits are cleared before the manager is called, so a failed close is traced
            // and not repeated.
            f_zrp->zr_flags2 &= kOpenClear;
        }
    }
    if (relall && ZrExtentCount(f_zrp) > 31)
        RelAllExtents(f_zrp, 1);
    if (closeflags == 0)
        return false;
    ZrError_t err;
    do {
        err = FsmClose(conn(f_zrp), f_zrp, 0, static_cast<uint16_t>(closeflags), FSM_NOPEND);
    } while (ZrNsResend(err, false));
    if (err != ZR_OK)
        ZRTRACE(zrsubr_log, 0x10, "ZrSyncAttr close zrp 0x%p error %d\n", static_cast<void *>(f_zrp), err);
    DetermineDirty(f_zrp);
    return true;
}

} // namespace

// One pass over the mount's dirty list. MI_SYNC_ACTIVE admits one pass at a time; without a wait
// flag a second caller returns at once with ZR_OK. For each node the pass starts the buffer
// write-back, flushes the attributes and closes unused files. A failing node does not stop the
// others unless ends_walk says so, and the last failure becomes the result.
ZrError_t ZrSyncAttr(MountInfo_t *f_mi, uint32_t f_flags)
{
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    if (fc == nullptr)
        return ZR_OK;     // not connected yet: nothing can be sent
    const bool shutdown = (f_flags & SYNC_SHUTDOWN) != 0;
    ZrError_t result = ZR_OK;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    for (int waits = 0; f_mi->mi_flags & MI_SYNC_ACTIVE;) {
        if (!(f_flags & SYNC_WAIT_MASK)) {
            linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
            return ZR_OK;
        }
        ZrError_t w = ZrBcastWait(&f_mi->mi_attrsync, static_cast<int>(fc->fc_timeoutus), &f_mi->mi_spinlock, fl, 0);
        // The wait comes back without the spin lock, so returning here is correct and the loop has
        // to take it again. Only unsuccessful waits are counted, and the tenth ends the attempt.
        if (w != ZR_OK && ++waits >= 10)
            return w;
        linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    }
    f_mi->mi_flags |= MI_SYNC_ACTIVE;
    bool nosync = (f_mi->mi_flags & MI_NOSYNC) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    bool chg = shutdown && zrAcqReadLock(&fc->fc_node_chg_lock, ZR_LOCK_NOINTR) == ZR_OK;
    uint32_t nflush = 0, nclose = 0;

    if (!nosync && !FsmShutdown(fc, f_flags)) {
        (void)ZrScanBulkList(f_mi, 0, shutdown ? 1 : 0);
        zrnode_t *marker = nullptr, *post = nullptr;
        linuxif_irqflags_t dfl;
        result = InitMarkers(f_mi, &f_mi->mi_dirtyzrps, &marker, &post, 2, &dfl);
        if (result == ZR_OK) {
            ListHdr_t *list = &f_mi->mi_dirtyzrps;
            for (;;) {
                // The marker remembers the position while the list lock is released. It is moved
                // behind the node about to be handled: marker, A, B, post becomes A, marker, B,
                // post. The walk ends when the marker stands directly before post, so nodes queued
                // behind post wait for the next pass.
                Link_t *l = marker->zr_dirtylink.n_next;
                ZR_KASSERT(l != nullptr);
                zrnode_t *z = static_cast<zrnode_t *>(l->n_data);
                if (z == post)
                    break;
                RemoveNode(list, &marker->zr_dirtylink);
                InsertAfterNode(list, l, &marker->zr_dirtylink);
                // The list's spin lock is held, so the node lock may only be tried. A busy node is
                // passed over and stays listed for a later pass.
                if (other_marker(z) || zrTryWriteLock(&z->zr_rwlock) != ZR_OK)
                    continue;
                int skip_after = 0;
                bool next = false, recent = false;
                uint64_t bipseq = get_bip_seqno(f_mi);
                {
                    Spin s(&z->zr_spinlock);
                    if (z->zr_flags & ZR_DEAD) {
                        // These two bits would make DequeueDirty return early, so they are cleared
                        // before the node is taken off the list.
                        z->zr_flags2 &= ~(ZR_FSM_OPEN | ZR_OPEN_USED);
                        z->zr_flags &= ~ZR_ATIME_DIRTY;
                        next = true;
                    } else if (!shutdown && (z->zr_flags & ZR_BCWRITTEN)) {
                        // Written since the last pass: left alone once.
                        if (z->zr_bcw_cleared == 0) {
                            // The first pass after a write clears the flag, notes the sequence and
                            // moves on. If the file has been written again by the next pass,
                            // zr_bcw_cleared is no longer 0 and the buffers are flushed with
                            // skip_after set.
                            z->zr_flags &= ~ZR_BCWRITTEN;
                            z->zr_bcw_cleared = bipseq;
                            recent = true;
                        }
                        skip_after = 1;
                    } else {
                        z->zr_bcw_cleared = 0;
                    }
                    if (!next && !is_reg(z) && z->zr_attr.nchildren == 0 && z->zr_lsn == 0) {
                        z->zr_flags2 &= ~(ZR_FSM_OPEN | ZR_OPEN_USED);
                        z->zr_flags &= ~ZRATTR_DIRTY;
                        next = true;
                    }
                }
                if (recent) {
                    zrRelLock(&z->zr_rwlock);
                    continue;
                }
                if (next) {
                    DequeueDirty(z, 1);
                    zrRelLock(&z->zr_rwlock);
                    continue;
                }
                // The steps below wait for the manager and for I/O, which is not possible under a
                // spin lock. The marker keeps the place and the node write lock keeps other users
                // off the node.
                linuxif_spinunlock_irqrestore(&f_mi->mi_dirtylock, dfl);
                int locked = 1;
                bool stop = false;
                uint32_t zrgen, zfl2;
                {
                    Spin s(&z->zr_spinlock);
                    zrgen = z->zr_rgen;
                    zfl2 = z->zr_flags2;
                }
                int started = 0;
                // A node from another generation must be verified before its data is written.
                // FixStaleAttrs sends the remaining dirty attributes itself, so this branch has no
                // flush of its own.
                if (zrgen != ZrConnRgen(fc) || (zfl2 & ZR_ATTRS_STALE)) {
                    ZrError_t e = FixStaleAttrs(z, nullptr, FSM_NOPEND);
                    if (e == ZR_ENOENT || e == ZR_ESTALE)
                        MakeZrpStale(z, &locked);
                    else if (e == ZR_OK && is_reg(z))
                        (void)FlushAsync(z, skip_after, &started);
                } else {
                    if (is_reg(z))
                        (void)FlushAsync(z, skip_after, &started);
                    if (FsmShutdown(fc, f_flags)) {
                        stop = true;
                    } else {
                        ZrError_t e = FlushAttrs(z, 0x4ce);
                        nflush++;
                        // The file was removed at the manager, which is no failure of the pass.
                        if (e == ZR_ENOENT)
                            e = ZR_OK;
                        if (e != ZR_OK)
                            result = e;
                        if (ends_walk(e)) {
                            stop = true;
                        } else if (MdSyncAttr(f_mi, z) == ZR_OK) {
                            bool convert;
                            {
                                Spin s(&z->zr_spinlock);
                                convert = z->zr_flags3 & ZR3_RSVD_CONVERT;
                                // The request bit is read and cleared in one hold of the lock, so
                                // a conversion asked for during ConvertAllRsvdExtents is kept for
                                // the next pass.
                                z->zr_flags3 &= ~ZR3_RSVD_CONVERT;
                            }
                            if (convert)
                                ConvertAllRsvdExtents(z);
                            if (deferred_close(z, shutdown))
                                nclose++;
                        }
                    }
                }
                // MakeZrpStale can give the node lock up, in which case there is nothing to
                // release.
                if (locked)
                    zrRelLock(&z->zr_rwlock);
                linuxif_spinlock_irqsave(&f_mi->mi_dirtylock, &dfl);
                if (stop)
                    break;
            }
            linuxif_spinunlock_irqrestore(&f_mi->mi_dirtylock, dfl);
            if (__atomic_load_n(&f_mi->mi_gatecnt, __ATOMIC_ACQUIRE) == 1)
                ZrBcastRelease(&f_mi->mi_gatewait);
            linuxif_spinlock_irqsave(&f_mi->mi_dirtylock, &dfl);
            // The markers are linked into the dirty list, so they are taken out under its lock,
            // also when the walk was cut short.
            FreeMarkers(&f_mi->mi_dirtyzrps, marker, post, 2);
            linuxif_spinunlock_irqrestore(&f_mi->mi_dirtylock, dfl);
        }
    }
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    // The flag must be cleared before the broadcast; a waiter woken earlier would find the pass
    // still active and sleep again.
    f_mi->mi_flags &= ~MI_SYNC_ACTIVE;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    ZrBcastRelease(&f_mi->mi_attrsync);
    if (chg)
        zrRelLock(&fc->fc_node_chg_lock);
    int64_t us = kelstat_rec_time_end(&kelstat_tbl_bcache, KELSTAT_SYNCA_RUNS, &timer);
    kelstat_rec_sum(&kelstat_tbl_bcache, KELSTAT_SYNCA_ZRPS, nflush);
    kelstat_rec_sum(&kelstat_tbl_bcache, KELSTAT_SYNCA_CLOS, nclose);
    ZRTRACE(zrsubr_log, 0x2, "ZrSyncAttr mi 0x%p flushes %u closes %u %lld us result %d\n", static_cast<void *>(f_mi),
            nflush, nclose, static_cast<long long>(us), result);
    return result;
}

// Runs a sync pass after each timed wait until it is woken or the connection is shut down and
// gone. The connection's spin lock is held at the top of the loop and released around the pass
// itself.
void ZrSyncAttrThread(MountInfo_t *f_mi)
{
    linuxif_set_dmon_fields("zrfs_sync");
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    bool doall = false;
    ZrError_t last = ZR_OK;
    int interrupts = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    for (;;) {
        if ((fc->fc_flags & FC_ZRFS_SHUTDOWN) && !(fc->fc_flags & FC_CONNECTED))
            break;
        bool now = false;
        // After 26 interrupted waits doall is set and stays set. The thread then runs passes
        // without waiting, except when the last one timed out or another pass is active.
        if (doall && last != ZR_ETIME) {
            linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
            {
                Spin m(&f_mi->mi_spinlock);
                now = !(f_mi->mi_flags & MI_SYNC_ACTIVE);
            }
            linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        }
        if (!now) {
            ZrError_t w = ZrBcastWait(&f_mi->mi_bcsyncdone, 2000000, &fc->fc_spinlock, fl, 1);
            linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
            // A timeout is the normal way out of the wait and leads to the next pass; success
            // means somebody signalled.
            if (w == ZR_OK)
                break;      // woken: the unmount wants the thread gone
            if ((fc->fc_flags & FC_ZRFS_SHUTDOWN) && !(fc->fc_flags & FC_CONNECTED))
                break;
            if (w != ZR_ETIME) {
                sLog(3, "ZrSyncAttrThread interrupted in wait with %d.", w);
                sLog(3, "ZrSyncAttrThread interrupted and exiting.If not shutdown/reboot, this is bad.");
                __atomic_add_fetch(&zrsync_interrupts, 1, __ATOMIC_RELAXED);
                if (++interrupts >= 26)
                    doall = true;
            }
        }
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        last = ZrSyncAttr(f_mi, doall ? 0x22u : 0u);
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    }
    // The flag is set under the lock before the broadcast, so whoever waits for the thread to
    // finish finds it set on waking.
    fc->fc_flags |= FC_SYNC_DONE;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    ZrBcastRelease(&f_mi->mi_bcsyncdone);
}

// ---------------------------------------------------------------------------
// Local updates.

int UpdateTimestamps(zrnode_t *f_zrp, uint64_t f_what)
{
    // Stamps the requested times with one reading of the clock, so times set together are equal.
    // Returns 1 if something was changed. Times marked as held are skipped, and a read-only mount
    // changes nothing.
    MountInfo_t *mi = f_zrp->zr_mi;
    if (mi->mi_mnt_opt & MI_OPT_RDONLY)
        return 0;
    tmspec_t now = now_tm();
    int changed = 0;
    VopGetattrV4D_t &A = f_zrp->zr_attr;
    uint32_t fl2 = f_zrp->zr_flags2;
    if ((f_what & ZR_AT_MTIME) && !(fl2 & ZR_MTIME_HELD)) {
        // The buffer time follows the modification time only while the two agree. A difference,
        // such as UpdateAttrs makes on a notice, is preserved. The comparison has to precede the
        // new modification time.
        if (!(f_zrp->zr_flags & ZR_SHARED_WRITE) && tm_eq(f_zrp->zr_bufmtime, A.mtime))
            f_zrp->zr_bufmtime = now;
        A.mtime = now;
        f_zrp->zr_flags |= ZR_MTIME_DIRTY;
        changed = 1;
    }
    if ((f_what & ZR_AT_CTIME) && !(fl2 & ZR_CTIME_HELD)) {
        A.ctime = now;
        f_zrp->zr_flags |= ZR_CTIME_DIRTY;
        changed = 1;
    }
    // Access times are switched off for the whole mount or for directories alone; the times
    // already stamped above still count in the result.
    if ((mi->mi_stat_flags & MI_STAT_NOATIME) || ((mi->mi_stat_flags & MI_STAT_NODIRATIME) && is_dir(f_zrp)))
        return changed;
    if ((f_what & ZR_AT_ATIME) && !(fl2 & ZR_ATIME_HELD)) {
        A.atime = now;
        f_zrp->zr_flags |= ZR_ATIME_DIRTY;
        changed = 1;
    }
    if ((f_what & ZR_AT_ATIME_LOCAL) && !(fl2 & ZR_ATIME_HELD)) {
        A.atime = now;
        // This bit stands in for ZR_ATIME_DIRTY, so UpdateAttrs may still replace the value with
        // the manager's.
        f_zrp->zr_flags |= ZR_ATIME_LOCAL;
        changed = 1;
    }
    return changed;
}

void UpdateBufMtime(zrnode_t *f_zrp, tmspec_t f_new_mtime)
{
    // The same rule as in UpdateTimestamps, for a caller that brings its own time.
    if (!(f_zrp->zr_flags & ZR_SHARED_WRITE) && tm_eq(f_zrp->zr_bufmtime, f_zrp->zr_attr.mtime))
        f_zrp->zr_bufmtime = f_new_mtime;
}

void UpdateNameSpace(zrnode_t *f_zrp, uint64_t f_parent, const char *f_newname)
{
    // Stores a new parent and name on a node after a rename, for a possible later re-creation. The
    // copy is allocated before the spin lock is taken. Too long a name or a failed allocation
    // returns with the old parent and name in place.
    uint32_t len = static_cast<uint32_t>(linuxif_strlen(f_newname));
    bool link = f_zrp->zr_attr.filetype == VOP_FILETYPE_LNK;
    // A symbolic link's name lives in a fixed 256-byte buffer.
    uint32_t size = link ? 256 : len + 1;
    // The length includes the terminating zero, so 255 characters still fit and 256 do not.
    if (len + 1 > 256 || zrZoneCheckSize(size, nameMaxZone) != ZR_OK)
        return;
    char *copy = static_cast<char *>(zrZoneAlloc(size, ALLOC_NOSLEEP, nameMaxZone));
    if (copy == nullptr)
        return;
    linuxif_memset(copy, 0, size);
    linuxif_memcpy(copy, f_newname, len + 1);
    // Starts as the new copy, so the copy is what gets freed if the node turns out not to need it.
    // Otherwise the swap puts the previous name here, with the size it was allocated with.
    char *old = copy;
    uint32_t oldsize = size;
    {
        Spin s(&f_zrp->zr_spinlock);
        // Only a node whose creation the manager has not synced may have to
        // be created again under its new name.
        if (f_zrp->zr_lsn != 0) {
            f_zrp->zr_dircookie = f_parent;
            char **slot = link ? &f_zrp->zr_symlink_name : &f_zrp->basename;
            old = *slot;
            oldsize = old == nullptr ? 0 : (link ? 256 : static_cast<uint32_t>(linuxif_strlen(old)) + 1);
            *slot = copy;
        }
    }
    // Freed after the spin lock is released. A node that had no name before leaves a null pointer
    // here.
    if (old != nullptr)
        zrZoneFree(old, oldsize, nameMaxZone);
}

// Succeeds without doing anything, so the sync pass goes on to the conversion and the deferred
// close.
ZrError_t MdSyncAttr(MountInfo_t *, zrnode_t *) { return ZR_OK; }

tmspec_t ZrNowTmspec(void) { return now_tm(); }
