// Beside the read/write core: the data-management events of a transfer
// (sent with the node lock given up), the threads inside a transfer of a
// mapped file, the gate of ordinary I/O on a stripe group that runs
// real-time I/O, and the per-group buffer-pool hooks.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmtoken.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/rwevents.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrsgroup.h"

// Decides whether a read or write must first raise a data-management event, and sends it through a
// table of function pointers. The caller enters with the node lock held; the event path holds the
// node, drops the lock, waits for the handler and verifies the node again, and the caller's
// filelocked flag records whether the lock came back. Beside this, a list on the node, guarded by
// its spinlock, tells a thread whether it is already inside a transfer, and GateIO delays ordinary
// I/O behind a real-time stamp kept on the mount. The buffer-pool hooks just cap a group's cluster
// count.
const rw_dmig_ops_t rw_dmig_default_ops = {FsmDmigEventReadGeneralizedZrp, FsmDmigEventWrite, FsmDmigAsyncRead,
                                           blocklet_check_event, blocklet_event_done};
// The event paths call through this pointer without testing the entries, so a replacement table
// must fill all five.
const rw_dmig_ops_t *rw_dmig_ops = &rw_dmig_default_ops;

extern ModuleLogInfo_t rw_log;

namespace {
const char zr_srcfile[] = "client/vfs/rwevents";

bool blocklets_apply(MountInfo_t *f_mi, zrnode_t *f_zrp, uint32_t f_events)
{
    // The blocklet event may be set on the whole file system or on the node alone; either is
    // enough, but the capability bit and a regular file are required too.
    return (f_mi->mi_capabilities & 0x4) && ((f_mi->mi_attr.fs_eventset | f_events) & ZR_DM_EVENT_BLOCKLET) &&
           f_zrp->zr_attr.filetype == VOP_FILETYPE_REG;
}

// Copies events and, if asked, flags under one hold of the spinlock, so the two belong to the same
// moment. The copy can be stale once the lock is dropped.
uint32_t node_events(zrnode_t *f_zrp, uint32_t *f_flags)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    uint32_t ev = f_zrp->zr_attr.events;
    if (f_flags != nullptr)
        *f_flags = f_zrp->zr_flags;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return ev;
}

// Called with zr_spinlock held. The event counts as gone when neither the file system nor the node
// asks for it any more.
bool read_event_gone(MountInfo_t *f_mi, zrnode_t *f_zrp)
{
    return !((f_mi->mi_attr.fs_eventset | f_zrp->zr_attr.events) & ZR_DM_EVENT_READ);
}

bool caller_is_nfsd()
{
    char name[16];
    linuxif_get_procname(name, sizeof name);
    const char want[] = "nfsd";
    // Five characters take in the terminating zero, so a longer name such as "nfsd4" does not
    // match.
    for (int i = 0; i < 5; i++)
        if (name[i] != want[i])
            return false;
    return true;
}

// Takes the node lock back after an event and drops the hold.
ZrError_t relock(zrnode_t *f_zrp, int f_mode, int *f_filelocked, struct _ZrCred *f_credp)
{
    // On success the node lock is held again in the given mode. On failure the flag stays 0 and
    // the caller must not unlock. The hold is dropped after the verification, which still uses the
    // node.
    ZrError_t err = VerifyZrp(f_zrp, f_mode, 1, f_credp);
    ZR_RELE(f_zrp);
    if (err == ZR_OK)
        *f_filelocked = 1;
    return err;
}

void unlock_for_event(zrnode_t *f_zrp, int *f_filelocked)
{
    // The hold comes before the unlock, so the node stays referenced while no lock protects it.
    // Each path after this must end in ZR_RELE, directly or through relock.
    ZR_HOLD(f_zrp);
    zrRelLock(&f_zrp->zr_rwlock);
    *f_filelocked = 0;
}

} // namespace

// Returns ZR_OK with the node lock retaken for reading and the flag at 1; every error leaves the
// lock given up and the flag at 0.
ZrError_t rwzrp_read_event(MountInfo_t *f_mi, zrnode_t *f_zrp, uint64_t f_offset, int64_t f_length, int *f_filelocked,
                           int f_invis_io_flag, struct _ZrCred *f_credp, int f_allocation_checked)
{
    // For nfsd the read goes asynchronous if the caller has already checked the allocation, or if
    // a verify-only probe up to the last byte does not return ZR_OK. Others wait in read_event.
    bool async = f_mi->mi_nnfsdmons != 0 && caller_is_nfsd() &&
                 (f_allocation_checked ||
                  VerifyAlloc(f_zrp, f_offset + static_cast<uint64_t>(f_length) - 1, 1, 0, zrREAD, nullptr, nullptr,
                              ALLOCSPACE_VERIFYONLY) != ZR_OK);
    int first = 0;
    // The asynchronous read starts a read I/O on the node, which needs the
    // node's lock held: the lock is given up only after it, for the wait.
    ZrError_t aerr = async ? rw_dmig_ops->async_read(f_zrp, f_offset, static_cast<uint64_t>(f_length), &first)
                           : ZR_OK;
    unlock_for_event(f_zrp, f_filelocked);
    if (async) {
        ZrError_t err = aerr;
        if (err != ZR_OK) {
            ZR_RELE(f_zrp);
            return err;
        }
        bool done = false;
        // A caller for whom async_read leaves first at 0 does not wait: it gets ZR_ETIMEDOUT at
        // once.
        if (first && f_zrp->zr_readevent_cond != nullptr) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
            // Tested under the same spinlock hold that is handed to ZrBcastWait, so an event
            // cleared before this point is noticed without sleeping.
            if (read_event_gone(f_mi, f_zrp)) {
                done = true;
                linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            } else {
                ZrError_t w = ZrBcastWait(f_zrp->zr_readevent_cond, 15000000, &f_zrp->zr_spinlock, fl, 0);
                if (w == ZR_OK) {
                    // The wait comes back without the spinlock, so it is taken again. A wake-up
                    // alone proves nothing; the event bits decide.
                    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
                    done = read_event_gone(f_mi, f_zrp);
                    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
                }
            }
        }
        if (!done) {
            ZR_RELE(f_zrp);
            return ZR_ETIMEDOUT;
        }
    } else {
        ZrError_t err = rw_dmig_ops->read_event(f_zrp, f_offset, static_cast<uint64_t>(f_length), f_invis_io_flag);
        if (err != ZR_OK) {
            ZR_RELE(f_zrp);
            return err;
        }
    }
    return relock(f_zrp, READ_ACCESS, f_filelocked, f_credp);
}

ZrError_t rwzrp_write_event(zrnode_t *f_zrp, uint64_t f_offset, int64_t f_length, int *f_filelocked,
                            struct _ZrCred *f_credp)
{
    unlock_for_event(f_zrp, f_filelocked);
    ZRTRACE(rw_log, 0x4, "rwzrp: f_zrp/0x%p DM_EVENT_WRITE", static_cast<void *>(f_zrp));
    ZrError_t err = rw_dmig_ops->write_event(f_zrp, f_offset, static_cast<uint64_t>(f_length));
    if (err != ZR_OK) {
        ZR_RELE(f_zrp);
        return err;
    }
    // Flags are read afresh because the node was unlocked during the event. With ZR_CONCWRITE set,
    // the writer goes on under a read lock.
    uint32_t flags = 0;
    (void)node_events(f_zrp, &flags);
    return relock(f_zrp, (flags & ZR_CONCWRITE) ? READ_ACCESS : WRITE_ACCESS, f_filelocked, f_credp);
}

// Widens the range to whole buffers where blocklets apply, then picks the event. ZR_OK may mean
// that no event was needed or that one was sent and the lock retaken; after an error, look at the
// flag before unlocking.
ZrError_t rwzrp_events_generalized(MountInfo_t *f_mi, zrnode_t *f_zrp, int f_rw, uint64_t f_offset, int64_t f_length,
                                   int *f_filelocked, int f_invis_io_flag, struct _ZrCred *f_credp)
{
    uint32_t zflags = 0;
    uint32_t events = node_events(f_zrp, &zflags);
    uint64_t fsevents = f_mi->mi_attr.fs_eventset;
    const bool blocklets = blocklets_apply(f_mi, f_zrp, events);
    uint64_t start = f_offset;
    int64_t len = f_length;
    if (!f_invis_io_flag && blocklets && f_mi->mi_buff_cache != nullptr) {
        bufinfo_t *bip = f_mi->mi_buff_cache;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        uint64_t size = f_zrp->zr_attr.size;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        // With 64 KiB buffers, offset 70000 and length 1000 give start 65536 and length 5464,
        // which still ends at 71000.
        start = f_offset & ~bip->bi_bufmask;
        len = static_cast<int64_t>(f_offset + static_cast<uint64_t>(f_length) - start);
        // Nothing is sent for a start beyond the buffer that holds the end of file. With size
        // 100000 and 64 KiB buffers the limit is 131072.
        if (start >= ((size >> bip->bi_bufshift) + 1) << bip->bi_bufshift)
            return ZR_OK;
        // A range that reaches the end of file keeps its end. Otherwise 5464 rounds up to 65536,
        // and a read with two buffers of read-ahead asks for 196608, cut back to 134464 if the
        // size is 200000.
        if (start + static_cast<uint64_t>(len) < size) {
            len = static_cast<int64_t>((static_cast<uint64_t>(len) + bip->bi_bufmask) & ~bip->bi_bufmask);
            if (f_rw == 0)
                len += static_cast<int64_t>(static_cast<uint64_t>(f_mi->mi_buffercache_readahead) << bip->bi_bufshift);
            if (start + static_cast<uint64_t>(len) > size)
                len = static_cast<int64_t>(size - start);
        }
    }
    if (f_rw == 0 && ((fsevents | events) & ZR_DM_EVENT_READ)) {
        bool destroy_route = (events & ZR_DM_EVENT_DESTROY) && (events & ZR_DM_EVENT_KLR_RETRIEVING);
        if ((f_invis_io_flag || !destroy_route) && blocklets) {
            // An answer of 2 means go on and send the event; anything else is the result of the
            // whole call. The check gets start and len by address, so the event uses whatever it
            // leaves there.
            ZrError_t r = rw_dmig_ops->blocklet_check(f_zrp, &start, &len, f_filelocked);
            if (r != 2)
                return r;
            ZrError_t err = rwzrp_read_event(f_mi, f_zrp, start, len, f_filelocked, f_invis_io_flag, f_credp, 1);
            // Pairs with the check that answered 2, and so runs even when the event failed.
            rw_dmig_ops->blocklet_done(f_zrp);
            return err;
        }
        return rwzrp_read_event(f_mi, f_zrp, start, len, f_filelocked, f_invis_io_flag, f_credp, 0);
    }
    if (f_rw == 1 && ((fsevents | events) & ZR_DM_EVENT_WRITE) && !(zflags & ZR_ZEROFILL)) {
        if ((events & ZR_DM_EVENT_DESTROY) || !blocklets)
            return rwzrp_write_event(f_zrp, start, len, f_filelocked, f_credp);
        // A write that already covers whole buffers sends no blocklet event: offset 65536 with
        // length 65536 stays as it is, while length 1000 grows to 65536 and counts as changed.
        // Past the end of file only a moved start counts.
        bool changed = start != f_offset ||
                       (f_offset + static_cast<uint64_t>(f_length) <= f_zrp->zr_attr.size && len != f_length);
        if (!changed)
            return ZR_OK;
        ZrError_t r = rw_dmig_ops->blocklet_check(f_zrp, &start, &len, f_filelocked);
        if (r != 2)
            return r;
        ZrError_t err = rwzrp_write_event(f_zrp, start, len, f_filelocked, f_credp);
        rw_dmig_ops->blocklet_done(f_zrp);
        return err;
    }
    return ZR_OK;
}

ZrError_t rwzrp_events(MountInfo_t *f_mi, zrnode_t *f_zrp, int f_rw, uint64_t f_offset, uint64_t f_length,
                       int *f_filelocked, struct _ZrCred *f_credp)
{
    return rwzrp_events_generalized(f_mi, f_zrp, f_rw, f_offset, static_cast<int64_t>(f_length), f_filelocked, 0,
                                    f_credp);
}

// Raises the read event for the whole file, from 0 to the size seen at the start, without reading
// data itself.
ZrError_t prefetch_file(zrnode_t *f_zrp, struct _ZrCred *f_credp)
{
    ZrError_t err = VerifyZrp(f_zrp, READ_ACCESS, 1, f_credp);
    if (err != ZR_OK)
        return err;
    int locked = 1;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    uint64_t size = f_zrp->zr_attr.size;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    err = rwzrp_events_generalized(f_zrp->zr_mi, f_zrp, 0, 0, static_cast<int64_t>(size), &locked, 0, f_credp);
    // A failed event may have left the node unlocked, and releasing then would drop a lock this
    // thread does not hold.
    if (locked)
        zrRelLock(&f_zrp->zr_rwlock);
    return err;
}

// An entry comes from a zone that sleeps rather than fail, so saving
// always succeeds.
void SaveOwner(zrnode_t *f_zrp)
{
    if (f_zrp->zr_ip == nullptr || !linuxif_inode_mapped(f_zrp->zr_ip))
        return;
    linuxif_task *me = ZrGetThreadId();
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    // The first entry is embedded in the node, so a single transfer needs no allocation. Emptied
    // entries are reused before the list grows.
    for (owners_t *op = &f_zrp->zr_io_owns; op != nullptr; op = op->o_next) {
        if (op->o_owner == nullptr) {
            op->o_owner = me;
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            return;
        }
        if (op->o_next != nullptr)
            ZR_KASSERT(op->o_owner != me);
    }
    // The allocation may sleep, which is not allowed under a spinlock. The list may change
    // meanwhile, but linking behind the embedded head remains correct.
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    auto *op = static_cast<owners_t *>(zrZoneAlloc(sizeof(owners_t), ALLOC_NORM, noZone));
    ZR_KASSERT(op != nullptr);
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    op->o_owner = me;
    op->o_next = f_zrp->zr_io_owns.o_next;
    f_zrp->zr_io_owns.o_next = op;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}

// Empties the entry but leaves it linked for reuse. If SaveOwner recorded nothing because the
// inode was not mapped, no entry matches and nothing happens.
void ClearOwner(zrnode_t *f_zrp)
{
    linuxif_task *me = ZrGetThreadId();
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    for (owners_t *op = &f_zrp->zr_io_owns; op != nullptr; op = op->o_next)
        if (op->o_owner == me) {
            op->o_owner = nullptr;
            break;
        }
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}

// Returns 1 if the calling thread has an entry on this node, that is, it is between SaveOwner and
// ClearOwner.
int CheckOwner(zrnode_t *f_zrp)
{
    linuxif_task *me = ZrGetThreadId();
    int found = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    for (owners_t *op = &f_zrp->zr_io_owns; op != nullptr && !found; op = op->o_next)
        found = op->o_owner == me;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return found;
}

// Takes no spinlock, so the caller must make sure that no other thread still uses the list. The
// embedded head is part of the node and is not freed.
void FreeOwners(zrnode_t *f_zrp)
{
    owners_t *op = f_zrp->zr_io_owns.o_next;
    f_zrp->zr_io_owns.o_next = nullptr;
    while (op != nullptr) {
        owners_t *next = op->o_next;
        ZR_KASSERT(!op->o_owner);
        zrZoneFree(op, sizeof *op, noZone);
        op = next;
    }
}

// Real-time I/O on a real-time node stamps the mount and passes; other I/O asks the FSM first and
// may then wait. The mount spinlock is taken outside the node's, an order to keep.
ZrError_t GateIO(MountInfo_t *f_mi, zrnode_t *f_zrp, PartInfo_t *f_pinfo, uint32_t f_iodesc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    if (f_mi->mi_flags & 0x4000) {
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
        return ZR_OK;
    }
    uint64_t now = zr_getmicrotime();
    linuxif_irqflags_t zfl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &zfl);
    bool rt = (f_zrp->zr_flags & ZR_REALTIME) != 0;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, zfl);
    if (rt && (f_iodesc & zrRTIO)) {
        f_mi->mi_lastiousec = now;
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
        return ZR_OK;
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    // Sent with both spinlocks released. Real-time I/O can move the stamp meanwhile, which is what
    // the comparison with the older now detects.
    ZrError_t err = FsmReqPartitionIO(f_mi->mi_fsmcon, f_pinfo->pi_ordinal);
    if (err != ZR_OK)
        return err;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    if (f_mi->mi_gatecnt == 0 && f_mi->mi_lastiousec > now) {
        f_mi->mi_gatecnt = 1;
        // The deadline is fixed here, so later stamps do not prolong the wait. With now at 1000
        // and a stamp of 1400 the wait is 400; a wake-up at 1200 leaves 200 more.
        uint64_t deadline = f_mi->mi_lastiousec;
        // The gate holds the thread until the real-time stream's mark; a
        // wake-up before it only makes it look again.
        for (;;) {
            uint64_t wait = deadline - now;
            err = ZrBcastWait(&f_mi->mi_gatewait, static_cast<int>(wait > 0x7fffffff ? 0x7fffffff : wait),
                              &f_mi->mi_spinlock, fl, 1);
            linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
            now = zr_getmicrotime();
            if (err == ZR_ETIME || (err == ZR_OK && now >= deadline)) {
                err = ZR_OK;
                break;
            }
            // Any failure other than the timeout is reported as ZR_EINTR, and the stamp is then
            // left alone.
            if (err != ZR_OK) {
                err = ZR_EINTR;
                break;
            }
        }
        ZR_KASSERT(f_mi->mi_gatecnt > 0);
        // Done on success and failure alike; a count left at 1 would keep later threads from ever
        // waiting here.
        f_mi->mi_gatecnt -= 1;
        if (err == ZR_OK)
            f_mi->mi_lastiousec = now;
    } else {
        f_mi->mi_lastiousec = now;
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return err;
}

ZrError_t InitBpZone(MountInfo_t *, PartInfo_t *f_pinfo, uint32_t f_stripeclusters)
{
    ZR_KASSERT(f_pinfo->pi_clusters);
    f_pinfo->pi_bpsize = 1;
    // A limit of 0 (none configured) would leave the group with no
    // clusters, which the next verification refuses.
    if (f_stripeclusters != 0 && f_pinfo->pi_clusters > f_stripeclusters)
        f_pinfo->pi_clusters = f_stripeclusters;
    return ZR_OK;
}

// Applies the same cap as InitBpZone but leaves pi_bpsize alone. With 64 clusters, a limit of 16
// gives 16 and a limit of 0 keeps 64; repeating the call changes nothing.
ZrError_t zrCalcBpCount(MountInfo_t *, PartInfo_t *f_pinfo, uint32_t f_stripeclusters)
{
    ZR_KASSERT(f_pinfo->pi_clusters);
    if (f_stripeclusters != 0 && f_pinfo->pi_clusters > f_stripeclusters)
        f_pinfo->pi_clusters = f_stripeclusters;
    return ZR_OK;
}

// Only traces, since InitBpZone allocates nothing that would have to be freed.
ZrError_t DeleteBpZone(PartInfo_t *f_pinfo)
{
    ZRTRACE(rw_log, 0x4, "DeleteBpZone pinfo 0x%p size/%d", static_cast<void *>(f_pinfo),
            static_cast<int>(f_pinfo->pi_bpsize));
    return ZR_OK;
}
