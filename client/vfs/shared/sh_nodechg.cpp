// The node cache's side of the manager's change notices, revocation of an
// open, the cookie flush of purged nodes, the data-management read event and
// the continuous-modification push (zrnodechg.h, zrnodecache.h).
#include "client/vfs/zrnodechg.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrkpanic.h"
#include "client/net/fsmvnops.h"
#include "client/net/zrfsreq.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "include/zrnotice.h"

// Applies what the manager reports about nodes to the client's cached copies, and answers where it
// waits for an answer. NodeChange and OpenChange work under the node lock and give it up before
// returning; OpenChange passes revocations to HandleRevoke, which writes back and then reopens or
// closes. Cookies of purged nodes travel from AddFlushBuf over the daemon queue to SendFlushBuf,
// and ScanFlushList can still blank one in a listed buffer. Nodes given to ZrContModQueue wait in
// deadline order for the push thread; that queue's spin lock is taken before a node's.
extern ModuleLogInfo_t fsmtoken_log;

// In milliseconds: ZrContModNewTimeout multiplies it by 1000, so 1000 puts a deadline 1000000
// microseconds, one second, ahead. A changed value applies only to deadlines set afterwards;
// lowering it can leave later entries due before earlier ones until the older entries are gone.
uint32_t ZrContModPendTime = 1000;
// Also in milliseconds. It is the shortest sleep the push thread asks for while nodes are queued,
// so deadlines lying close together are handled in one round.
uint32_t ZrContModMinInterval = 100;

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_nodechg";

// Open at the manager (or used since the last sync pass), or a size change
// waiting to go out: a flush request has work to do.
constexpr uint32_t kOpenOrSizeChange = ZR_FSM_OPEN | ZR_OPEN_USED | ZR_SIZE_CHANGE;
constexpr uint32_t kFsmOpen = ZR_FSM_OPEN | ZR_OPEN_USED;
// Attributes written back before an open is given up.
constexpr uint32_t kFlushAll = FL_ALL | 0x200u;
// Longest pause between two sends of a request the manager keeps
// answering with 27.
constexpr uint32_t kMaxBackoffUs = 1000000;

// The callable stays on this stack frame and only its address goes through the void pointer. That
// works because ZrSendWhileAgain makes its last call to it before returning. The lambda captures
// nothing, which is what lets it convert to a plain function pointer.
template <typename F> ZrError_t send_again(FsmConnection_t *f_fc, F f_send)
{
    return ZrSendWhileAgain(
        f_fc, [](void *f) { return (*static_cast<F *>(f))(); }, &f_send);
}

// Clearing the flag makes a second call do nothing, so NodeChange can give the lock up early for a
// removal and still end with the same call as its other paths.
void unlock_node(zrnode_t *f_zrp, int *f_locked)
{
    if (*f_locked) {
        zrRelLock(&f_zrp->zr_rwlock);
        *f_locked = 0;
    }
}

// Close flags of the manager-side open (spin lock held); a write open
// closing after a truncation loses that mark here.
uint16_t close_flags(zrnode_t *f_zrp)
{
    // Without a write open the result is 2. With one it is 0x801 the first time after a truncation
    // and 0x1 after that, because the mark is cleared on the way out. So call this once for each
    // close and pass the value on.
    uint16_t flags = 2;
    if (f_zrp->zr_flags2 & ZR_WRITE_OPEN)
        flags = (f_zrp->zr_flags2 & ZR_CLOSE_TRUNC) ? 0x801 : 0x1;
    f_zrp->zr_flags2 &= ~ZR_CLOSE_TRUNC;
    return flags;
}

void open_ret(FsmConnection_t *f_fc, ZrCookie_t f_cookie, zrnode_t *f_zrp, uint16_t f_flags)
{
    // A failure is only traced: the callers go on with their own clean-up and do not send the
    // answer again.
    ZrError_t err = FsmOpenRet(f_fc, f_cookie, f_zrp, f_flags);
    if (err != ZR_OK)
        ZRTRACE(fsmtoken_log, 0x1, "FsmOpenRet cookie 0x%llx flags 0x%x error %d\n",
                static_cast<unsigned long long>(f_cookie), f_flags, err);
}

bool regular(const zrnode_t *f_zrp)
{
    return f_zrp->zr_attr.filetype == VOP_FILETYPE_REG || f_zrp->zr_attr.filetype == VOP_FILETYPE_DATA;
}

} // namespace

// Calls f_send again for as long as it returns ZR_EAGAIN, so f_send must be fit to run more than
// once. The caller may sleep here for a long time and must not hold a spin lock.
ZrError_t ZrSendWhileAgain(FsmConnection_t *f_fsmcon, ZrError_t (*f_send)(void *), void *f_arg)
{
    // The pause doubles after each try: 1000, 2000, 4000 and so on up to 512000 microseconds. The
    // next would be 1024000, which is over the limit, so it and all later ones are 1000000.
    uint32_t wait = 1000;
    for (;;) {
        ZrError_t err = f_send(f_arg);
        if (err != ZR_EAGAIN)
            return err;
        uint64_t fl = 0;
        (void)ZrConnRgen(f_fsmcon, nullptr, &fl);
        // Without this test a connection that was shut down or failed to reconnect could keep the
        // caller here for good; the caller gets ZR_EAGAIN instead. For a null connection
        // ZrConnRgen reports no flags, so only another result or an interrupt ends the loop.
        if (fl & (FC_ZRFS_SHUTDOWN | FC_FSM_RECONFAILED))
            return err;
        if (ZrWait(wait) == ZR_EINTR)
            return ZR_EINTR;
        wait = wait * 2 > kMaxBackoffUs ? kMaxBackoffUs : wait * 2;
    }
}

// ---------------------------------------------------------------------------
// Node change.

void NodeChange(zrnode_t *f_zrp, uint64_t f_seqno, uint16_t f_valid_mask, const VopGetattrV4D_t *f_attrs,
                int f_fsm_notification, int *f_filelocked, int f_mark_stale)
{
    // The caller hands the node lock over. Each return below leaves it released and the flag 0, so
    // the caller has to lock again before it relies on the node's state.
    ZR_KASSERT(*f_filelocked == 1);
    MountInfo_t *mi = f_zrp->zr_mi;
    // A count of 0 means a removal only if the mask says that the field is valid; without the mask
    // bit the value proves nothing.
    const bool removed = (f_valid_mask & VM_NCHILDREN) && f_attrs->nchildren == 0;
    if (removed)
        f_seqno = ~0ull;
    bool drop = false;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        if (f_zrp->zr_flags & ZR_DEAD) {
            drop = true;
        } else {
            if (removed || (f_valid_mask & VM_OWNERRESET)) {
                linuxif_irqflags_t mfl;
                linuxif_spinlock_irqsave(&mi->mi_spinlock, &mfl);
                // Stamps the node with the number of the latest purge pass. PurgeZrnode leaves
                // nodes alone that carry its own number: a node stamped 7 while pass 7 runs is
                // passed over then and can go in pass 8. The mount's spin lock nests inside the
                // node's here, and other code must keep that order.
                f_zrp->zr_purges = static_cast<int>(mi->mi_zrnodecache.cs_purges);
                linuxif_spinunlock_irqrestore(&mi->mi_spinlock, mfl);
            }
            // An older notice of the same kind than one applied already.
            if (f_seqno < f_zrp->zr_seqno && f_valid_mask == f_zrp->zr_lastmask &&
                !(f_valid_mask & VM_NCHILDREN) && f_attrs->nchildren != 0) {
                // With 40 applied, a notice numbered 38 with the same mask is dropped. One
                // numbered 38 with another mask goes through, since it reports other fields, and
                // so does a repeat of 40.
                drop = true;
            } else {
                f_zrp->zr_seqno = f_seqno;
                f_zrp->zr_lastmask = f_valid_mask;
            }
        }
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    if (drop) {
        unlock_node(f_zrp, f_filelocked);
        return;
    }
    // ZR_ESTALE (older than the cache) and ZR_ENOENT (gone) are both already
    // reflected in the node.
    (void)UpdateAttrs(f_zrp, f_attrs, FL_NOTICE | FL_RELEXTENTS, f_fsm_notification, f_valid_mask, f_mark_stale);
    // A new modification time means that the cached pages may no longer match the file, so they
    // are dropped. If that fails the notice still counts as applied.
    if (f_valid_mask & VM_MTIME) {
        ZrError_t err = MdRemoveBufs(f_zrp);
        if (err != ZR_OK)
            ZRTRACE(fsmtoken_log, 0x1, "NodeChange cookie 0x%llx page drop error %d\n",
                    static_cast<unsigned long long>(f_zrp->zr_cookie), err);
    }
    // The removal path below lets go of the node lock and then still uses the node; this reference
    // keeps it from being freed in between.
    ZR_HOLD(f_zrp);
    if (removed) {
        bool open_file, dying;
        {
            // Both answers come from one hold of the spin lock and are kept in locals, because
            // QueueDirty and AddToDeadList are called without it.
            ZrSpinHold s(&f_zrp->zr_spinlock);
            open_file = regular(f_zrp) && (f_zrp->zr_opencnt != 0 || (f_zrp->zr_flags2 & ZR_FSM_OPEN_MASK));
            dying = (f_zrp->zr_flags & (ZR_DEAD | ZR_DYING)) != 0;
        }
        // The sync thread closes it at the manager.
        if (open_file)
            QueueDirty(f_zrp);
        // AddToDeadList waits for the bucket lock, and RemoveZrpEntries takes the bucket lock
        // before the node lock. Holding the node lock across that call would turn the order round
        // and could deadlock.
        unlock_node(f_zrp, f_filelocked);
        // A removal older than the attributes already cached (a reply the
        // host's own request got first) only marked them stale: the node
        // lives on, and only dying nodes go on the dead list.
        if (dying && AddToDeadList(f_zrp) != ZR_OK)
            ZRTRACE(fsmtoken_log, 0x1, "NodeChange cookie 0x%llx not put on the dead list\n",
                    static_cast<unsigned long long>(f_zrp->zr_cookie));
    }
    ZR_RELE(f_zrp);
    unlock_node(f_zrp, f_filelocked);
}

// ---------------------------------------------------------------------------
// Open change and revocation.

ZrError_t HandleRevoke(zrnode_t *f_zrp, FsmConnection_t *f_fsmcon, uint16_t, linuxif_irqflags_t *f_s)
{
    // Entered and left with the node's spin lock held, but it is dropped for the write-back and
    // the manager calls. These two values are copied for use meanwhile; the caller must read
    // anything else under the spin lock again afterwards.
    const bool wr = (f_zrp->zr_flags2 & ZR_WRITE_OPEN) != 0;
    const ZrCookie_t cookie = f_zrp->zr_cookie;
    if (f_zrp->zr_opencnt != 0) {
        // Open here: write back, then reopen with less sharing.
        const uint16_t reopen = wr ? WRITE_ACCESS : READ_ACCESS;
        if (wr)
            f_zrp->zr_flags2 &= ~ZR_CLOSE_TRUNC;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, *f_s);
        // Data goes out before attributes. An error in either is traced and does not stop the
        // reopen, because the manager is waiting for the answer.
        ZrError_t ferr = zrFlushBufs(f_zrp, 2);
        if (ferr == ZR_OK)
            ferr = FlushAttrs(f_zrp, kFlushAll);
        if (ferr != ZR_OK)
            ZRTRACE(fsmtoken_log, 0x1, "HandleRevoke cookie 0x%llx write-back error %d\n",
                    static_cast<unsigned long long>(cookie), ferr);
        ZrError_t err = send_again(f_fsmcon, [&] { return FsmOpenRet(f_fsmcon, cookie, f_zrp, reopen); });
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, f_s);
        // For a write open this sets ZR_SHARED_WRITE even if the notice did not carry it, which
        // can lead OpenChange to drop the cached buffers as well.
        f_zrp->zr_flags |= wr ? ZR_SHARED_WRITE : ZR_SHARED;
        return err;
    }
    if (f_zrp->zr_flags2 & kFsmOpen) {
        // Open only at the manager: close it there.
        const uint16_t cflags = close_flags(f_zrp);
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, *f_s);
        ZrError_t ferr = FlushAttrs(f_zrp, kFlushAll);
        if (ferr == ZR_OK)
            ferr = zrFlushBufs(f_zrp, 2);
        if (ferr != ZR_OK)
            ZRTRACE(fsmtoken_log, 0x1, "HandleRevoke cookie 0x%llx write-back error %d\n",
                    static_cast<unsigned long long>(cookie), ferr);
        ZrError_t err = FsmClose(f_fsmcon, f_zrp, 0, cflags, FSM_PENDOK);
        {
            ZrSpinHold s(&f_zrp->zr_spinlock);
            // Cleared whatever the close returned. The result goes back to OpenChange, which
            // decides from it whether the revoke still needs an answer.
            f_zrp->zr_flags2 &= ~ZR_FSM_OPEN_MASK;
        }
        DetermineDirty(f_zrp);
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, f_s);
        return err;
    }
    // Open neither here nor at the manager, so nothing was sent. The error makes OpenChange answer
    // the revoke itself.
    return ZR_EAGAIN;
}

// A flush request and an outdated sharing change end early. Any other notice records the new
// sharing state, carries out a revoke, drops cached data when another client starts to write, and
// closes an open that only the manager still has. The node lock lasts through all of it, and the
// extra reference is given up only after the lock.
void OpenChange(FsmConnection_t *f_fsmcon, const TokenOpenChgD_t &f_o)
{
    MountInfo_t *mi = f_fsmcon->fc_mi;
    if (mi == nullptr || mi->mi_zrphash == nullptr)
        return;
    const uint16_t F = f_o.shared_flags;
    const bool revoke = (F & OPENCHG_REVOKE) != 0;
    zrnode_t *zrp = nullptr;
    uint32_t lm = WRITE_ACCESS;
    if (FindZrpLockNodeChange(f_fsmcon, f_o.file_cookie, &zrp, &lm) != ZR_OK) {
        // The manager waits for every revoke's answer.
        if (revoke)
            open_ret(f_fsmcon, f_o.file_cookie, nullptr, F);
        return;
    }
    int locked = 1;
    ZR_HOLD(zrp);
    linuxif_irqflags_t s;
    linuxif_spinlock_irqsave(&zrp->zr_spinlock, &s);
    if (zrp->zr_flags & ZR_DEAD) {
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, s);
        unlock_node(zrp, &locked);
        if (revoke)
            open_ret(f_fsmcon, f_o.file_cookie, zrp, F);
        ZR_RELE(zrp);
        return;
    }
    if (F & OPENCHG_FLUSH) {
        // Decided under the spin lock, as the flushes below run without it. With no open at the
        // manager and no size change waiting, the answer goes out at once.
        const bool work = (zrp->zr_flags2 & kOpenOrSizeChange) != 0;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, s);
        if (work) {
            ZrError_t err = zrFlushBufs(zrp, 2);
            if (err != ZR_OK)
                sLog(4, "FsmOpenChange cookie 0x%llx buffer flush error %d",
                     static_cast<unsigned long long>(f_o.file_cookie), err);
            err = FlushAttrs(zrp, kFlushAll);
            if (err != ZR_OK)
                sLog(4, "FsmOpenChange cookie 0x%llx attribute flush error %d",
                     static_cast<unsigned long long>(f_o.file_cookie), err);
        }
        // Sent once both flushes are over. Their errors are logged but not passed on: the flags go
        // back as they came.
        open_ret(f_fsmcon, f_o.file_cookie, zrp, F);
        unlock_node(zrp, &locked);
        ZR_RELE(zrp);
        return;
    }
    // Only a plain sharing change may be dropped for its age. With 12 recorded, a notice numbered
    // 11 that carries just OPENCHG_SHARED is ignored, while a revoke numbered 11 is carried out
    // because the manager waits for it.
    if (f_o.seqno < zrp->zr_open_seqno && !revoke && !(F & OPENCHG_SHARED_WRITE)) {
        uint64_t oseq = zrp->zr_open_seqno;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, s);
        unlock_node(zrp, &locked);
        ZRTRACE(fsmtoken_log, 0x1, "FsmOpenChange STALE cookie 0x%llx oseq 0x%llx seq 0x%llx shflags 0x%x\n",
                static_cast<unsigned long long>(f_o.file_cookie), static_cast<unsigned long long>(oseq),
                static_cast<unsigned long long>(f_o.seqno), F);
        ZR_RELE(zrp);
        return;
    }
    zrp->zr_open_seqno = f_o.seqno;
    // Kept from before the two sharing bits are replaced, to tell later whether ZR_SHARED_WRITE is
    // new. HandleRevoke can set that bit too, so the comparison has to come after the revoke.
    const uint32_t oldflags = zrp->zr_flags;
    zrp->zr_flags &= ~(ZR_SHARED | ZR_SHARED_WRITE);
    if (F & OPENCHG_SHARED)
        zrp->zr_flags |= ZR_SHARED;
    if (F & OPENCHG_SHARED_WRITE)
        zrp->zr_flags |= ZR_SHARED_WRITE;
    ZrError_t R = ZR_OK;
    if (revoke)
        R = HandleRevoke(zrp, f_fsmcon, F, &s);
    if (!(oldflags & ZR_SHARED_WRITE) && (zrp->zr_flags & ZR_SHARED_WRITE)) {
        // Another client writes the file now: what is cached here is not
        // to be trusted.
        const bool relext = (zrp->zr_flags2 & ZR_RELEXT_ON_SHARE) != 0;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, s);
        // Done only on the change to shared write; a notice that repeats the state leaves buffers
        // and extents alone. The attributes are written back and not dropped.
        zrRemoveBufs(zrp, 2);
        if (relext)
            RelAllExtents(zrp, 1);
        ZrError_t err = FlushAttrs(zrp, kFlushAll);
        if (err != ZR_OK)
            ZRTRACE(fsmtoken_log, 0x1, "FsmOpenChange cookie 0x%llx attribute flush error %d\n",
                    static_cast<unsigned long long>(f_o.file_cookie), err);
    } else {
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, s);
    }
    // Both branches above released the spin lock, so the state is read afresh. With zr_dirtybufs
    // at 3 and zr_opencnt at 0, for example, the manager-side open stays, because those buffers
    // still have to be written under it.
    linuxif_spinlock_irqsave(&zrp->zr_spinlock, &s);
    if (zrp->zr_flags2 & kFsmOpen) {
        if (zrp->zr_dirtybufs == 0 && zrp->zr_opencnt == 0) {
            const uint16_t cflags = close_flags(zrp);
            // Cleared in the same hold that tested the state, so nobody who takes the spin lock
            // during the round trip still sees the node as open at the manager.
            zrp->zr_flags2 &= ~ZR_FSM_OPEN_MASK;
            linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, s);
            ZrError_t err = FsmClose(f_fsmcon, zrp, 0, cflags, FSM_PENDOK);
            if (err != ZR_OK)
                ZRTRACE(fsmtoken_log, 0x1, "FsmOpenChange cookie 0x%llx close error %d\n",
                        static_cast<unsigned long long>(f_o.file_cookie), err);
            DetermineDirty(zrp);
        } else {
            linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, s);
        }
    } else {
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, s);
        // HandleRevoke returns ZR_OK when its reopen or close got through, and then no second
        // answer is sent. A node that was not open at all comes here with ZR_EAGAIN and is
        // answered now.
        if (revoke && R != ZR_OK)
            open_ret(f_fsmcon, f_o.file_cookie, zrp, F);
    }
    unlock_node(zrp, &locked);
    ZR_RELE(zrp);
}

// ---------------------------------------------------------------------------
// Data-management read event.

ZrError_t InvokeDmReadEvent(zrnode_t *f_zrp)
{
    // Entered with the node lock held. If neither the file system nor the file has the read event
    // set, it returns ZR_OK and the lock is never let go. Otherwise the lock is down during
    // FsmDmigEventRead and comes back write-held, so the caller must check again what it knew
    // about the node.
    MountInfo_t *mi = f_zrp->zr_mi;
    uint64_t fsevents;
    {
        ZrSpinHold s(&mi->mi_spinlock);
        fsevents = mi->mi_attr.fs_eventset;
    }
    uint64_t size;
    {
        ZrSpinHold s(&f_zrp->zr_spinlock);
        if (!((fsevents | f_zrp->zr_attr.events) & (1ull << DM_EVENT_READ)))
            return ZR_OK;
        size = f_zrp->zr_attr.size;
    }
    ZR_HOLD(f_zrp);
    zrRelLock(&f_zrp->zr_rwlock);
    ZrError_t err = FsmDmigEventRead(f_zrp, 0, size);
    // Not interruptible, because the caller goes on as the lock's holder and will release it
    // whatever error is returned.
    ZrError_t lerr = zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
    ZR_KASSERT(lerr == ZR_OK);
    ZR_RELE(f_zrp);
    return err;
}

// ---------------------------------------------------------------------------
// Cookie flush.

namespace {

// Blanks one cookie and leaves the others in place. Cookies take 8 bytes each, so slot 3 starts 24
// bytes past FLUSH2PC_OFF_COOKIES.
void zero_slot(FlushBuf_t *f_fb, uint32_t f_slot)
{
    ZrByteWriter w(f_fb->f_vopbuf->mb_msgaddr, f_fb->f_vopbuf->mb_msglen);
    w.seek(FLUSH2PC_OFF_COOKIES + 8u * f_slot);
    w.be64(0);
}

// Runs later on the daemon, without the bucket lock that queue_send's caller held. That is why
// SendFlushBuf frees with LOCK_FREE and queue_send with LOCK_HELD.
void send_dmon(void *f_mi, void *f_hl, void *f_fb)
{
    SendFlushBuf(static_cast<MountInfo_t *>(f_mi), static_cast<ZrHash_t *>(f_hl), static_cast<FlushBuf_t *>(f_fb));
}

// Queues the sending of a buffer; a buffer that cannot be queued is
// dropped (the manager keeps those cookies). The bucket is write-held.
void queue_send(MountInfo_t *f_mi, ZrHash_t *f_hl, FlushBuf_t *f_fb)
{
    if (_DebugDmonEnqReq(&f_mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(send_dmon), "SendFlushBuf", 3, f_mi, f_hl,
                         f_fb, nullptr) != ZR_OK) {
        sLog(3, "Can't schedule cookie flush to fsm.");
        FreeFlush2pc(f_hl, f_fb, LOCK_HELD, 1);
    }
}

} // namespace

// Needs the bucket write-held and a buffer with room whose count equals *f_cookiecnt. The buffer
// can be replaced on the way, so the caller must keep no copy of the pointer or the count across
// the call.
ZrError_t AddFlushBuf(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t **f_flushbuf, zrnode_t *f_zrp,
                      uint32_t *f_cookiecnt)
{
    FlushBuf_t *fb = *f_flushbuf;
    ZR_KASSERT(fb != nullptr);
    uint32_t n = *f_cookiecnt;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_hashlist->h_spinlock, &fl);
        ZR_KASSERT(n < FLUSH2PC_MAX_COOKIES && n == Flush2pcCount(fb));
        // Link n and position n in the message belong to the same cookie. ScanFlushList depends on
        // this when it turns a link's address back into a slot number.
        int rc = ZrSplayInsert(&fb->f_tree, f_zrp->zr_cookie, &fb->f_splaylink[n], &fb->f_splaylink[n]);
        if (rc == ZR_OK)
            rc = Flush2pcAddCookie(fb, f_zrp->zr_cookie);
        linuxif_spinunlock_irqrestore(&f_hashlist->h_spinlock, fl);
        // The cookie is in this buffer already. The count does not move, so the next cookie takes
        // slot n.
        if (rc == ZR_EEXIST)
            return ZR_OK;
        if (rc != ZR_OK)
            return static_cast<ZrError_t>(rc);
    }
    // A buffer is sent by the cookie that fills it. If the limit were 4, calls with counts 0, 1
    // and 2 would return here and the call with count 3 would go on.
    if (++*f_cookiecnt < FLUSH2PC_MAX_COOKIES)
        return ZR_OK;
    // From here the buffer belongs to the daemon queue, or is gone if it could not be queued.
    // Pointer and count are reset first, so that a failed allocation does not leave the caller
    // with the old buffer.
    queue_send(f_mi, f_hashlist, fb);
    *f_cookiecnt = 0;
    *f_flushbuf = nullptr;
    return AllocFlush2pc(f_hashlist, f_flushbuf);
}

void ForceFlushBuf(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf)
{
    if (f_flushbuf != nullptr)
        queue_send(f_mi, f_hashlist, f_flushbuf);
}

// Takes over the buffer. The flush is announced first and committed only after the notices under
// way are done; if the announcement fails, nothing is committed.
void SendFlushBuf(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf)
{
    ZrError_t err = SendFlushIntent(f_mi, f_hashlist, f_flushbuf);
    if (err != ZR_OK) {
        FreeFlush2pc(f_hashlist, f_flushbuf, LOCK_FREE, err != ZR_EBUSY);
        return;
    }
    // No node-change notice may be half applied when the cookies go. The
    // holders under way keep the lock across a manager round trip: the
    // daemon sleeps rather than watch it.
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    // Taking the lock just to release it is a wait: it succeeds once the earlier holders have
    // left. It does not keep new notices out during the commit.
    if (zrAcqWriteLock(&fc->fc_node_chg_lock, ZR_LOCK_NOINTR | ZR_LOCK_NOSPIN) == ZR_OK)
        zrRelLock(&fc->fc_node_chg_lock);
    (void)SendFlushCommit(f_mi, f_hashlist, f_flushbuf);
}

// Keeps a cookie from going out in a buffer on the flush list. Lookup, tree delete and blanking
// share one hold of h_spinlock, the lock under which AddFlushBuf fills buffers, so tree and
// message stay in step. The search ends at the first buffer that has the cookie.
void ScanFlushList(ZrHash_t *f_hashlist, ZrCookie_t f_cookie)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_hashlist->h_spinlock, &fl);
    for (Link_t *l = f_hashlist->h_flushlist.h_first; l != nullptr; l = l->n_next) {
        FlushBuf_t *fb = static_cast<FlushBuf_t *>(l->n_data);
        ZR_KASSERT(Flush2pcCount(fb) <= FLUSH2PC_MAX_COOKIES);
        void *info = nullptr;
        if (ZrSplayFind(&fb->f_tree, nullptr, f_cookie, &info, nullptr, nullptr) != ZR_OK)
            continue;
        ZrSplayNode_t *slot = static_cast<ZrSplayNode_t *>(info);
        int rc = ZrSplayDelete(&fb->f_tree, f_cookie, slot);
        ZR_KASSERT(rc == ZR_OK);
        zero_slot(fb, static_cast<uint32_t>(slot - fb->f_splaylink));
        break;
    }
    linuxif_spinunlock_irqrestore(&f_hashlist->h_spinlock, fl);
}

// ---------------------------------------------------------------------------
// Continuous-modification push.

uint64_t ZrContModNewTimeout(void) { return zr_getmicrotime() + uint64_t{ZrContModPendTime} * 1000u; }

// Restarts the wait of a queued node, so a file that is written steadily is not taken up until the
// writes pause. Moving it to the tail along with the new deadline keeps the earliest deadline at
// the head, which take_due relies on.
void ZrContModDidWrite(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    ZrSpinHold q(&mi->mi_cm_spinlock);
    ZrSpinHold s(&f_zrp->zr_spinlock);
    if (!(f_zrp->zr_flags3 & ZR3_CM_QUEUED))
        return;
    RemoveNode(&mi->mi_cm_nodes, &f_zrp->zr_cm_next);
    AppendNode(&mi->mi_cm_nodes, &f_zrp->zr_cm_next);
    f_zrp->zr_cm_timeout = ZrContModNewTimeout();
}

// Returns 1 if this call queued the node, 0 if it was queued already or the thread is not running.
// State test and append share one hold of mi_cm_spinlock, so nothing is added after
// ZrContModPushStop has changed the state; a later entry would keep its reference with nobody to
// drop it.
int ZrContModQueue(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    ZrSpinHold q(&mi->mi_cm_spinlock);
    {
        ZrSpinHold s(&f_zrp->zr_spinlock);
        if (mi->mi_cm_threadstate != 1 || (f_zrp->zr_flags3 & ZR3_CM_QUEUED))
            return 0;
        f_zrp->zr_flags3 |= ZR3_CM_QUEUED;
        f_zrp->zr_cm_timeout = ZrContModNewTimeout();
        AppendNode(&mi->mi_cm_nodes, &f_zrp->zr_cm_next);
        ZrHoldZrp(f_zrp, 1, zr_srcfile, __LINE__);     // the queue's reference
    }
    // The thread may be asleep with no deadline to wait for, as the queue may have been empty
    // until now.
    ZrBcastSignal(&mi->mi_cm_bcastlock);
    return 1;
}

namespace {

// Takes the nodes whose deadline has passed off the queue (mi_cm_spinlock
// held); each keeps the queue's reference on the work list.
void take_due(MountInfo_t *f_mi, uint64_t f_now, ListHdr_t *f_work)
{
    for (;;) {
        zrnode_t *z = f_mi->mi_cm_nodes.h_first != nullptr
                          ? static_cast<zrnode_t *>(f_mi->mi_cm_nodes.h_first->n_data)
                          : nullptr;
        if (z == nullptr)
            return;
        ZrSpinHold s(&z->zr_spinlock);
        // The head is due first, so one node that is not due ends the search. With the time at
        // 5000, deadlines of 4000 and 5000 are taken and 5001 stays.
        if (z->zr_cm_timeout > f_now)
            return;
        RemoveNode(&f_mi->mi_cm_nodes, &z->zr_cm_next);
        z->zr_flags3 &= ~ZR3_CM_QUEUED;
        // The truncation mark turns into a request to notify. A node without it leaves the queue
        // as well, but the thread only gives its reference back.
        if (z->zr_flags2 & ZR_CLOSE_TRUNC) {
            z->zr_flags2 &= ~ZR_CLOSE_TRUNC;
            z->zr_flags3 |= ZR3_CM_NOTIFYING;
        }
        AppendNode(f_work, &z->zr_cm_next);
    }
}

} // namespace

// The state is 1 while the thread takes work, 2 once a stop is asked for and 3 when it has
// finished with the queue. Each round collects due nodes under mi_cm_spinlock, notifies without
// it, then sleeps until the head is due or a signal comes.
void ZrContModPushThread(void *f_arg)
{
    MountInfo_t *mi = static_cast<MountInfo_t *>(f_arg);
    FsmConnection_t *fc = mi->mi_fsmcon;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_cm_spinlock, &fl);
    mi->mi_cm_threadstate = 1;
    mi->mi_cm_push_thread = static_cast<void *>(linuxif_current());
    ZrBcastSignal(&mi->mi_cm_bcastlock);
    while (mi->mi_cm_threadstate == 1) {
        ListHdr_t work;
        InitHdr(&work);
        take_due(mi, zr_getmicrotime(), &work);
        linuxif_spinunlock_irqrestore(&mi->mi_cm_spinlock, fl);
        while (!EmptyList(&work)) {
            zrnode_t *z = static_cast<zrnode_t *>(RemoveFirstNode(&work));
            bool notify;
            {
                ZrSpinHold s(&z->zr_spinlock);
                notify = (z->zr_flags3 & ZR3_CM_NOTIFYING) != 0;
            }
            if (notify) {
                // No spin lock is held, since send_again may sleep between tries. The queue's
                // reference keeps the node alive until the release below. A failed notice is
                // traced and not queued again.
                ZrError_t err = send_again(fc, [&] { return FsmNotifyContMod(fc, z->zr_cookie); });
                if (err != ZR_OK)
                    ZRTRACE(fsmtoken_log, 0x1, "ZrContModPushThread cookie 0x%llx error %d\n",
                            static_cast<unsigned long long>(z->zr_cookie), err);
                ZrSpinHold s(&z->zr_spinlock);
                z->zr_flags3 &= ~ZR3_CM_NOTIFYING;
            }
            ZR_RELE(z);
        }
        linuxif_spinlock_irqsave(&mi->mi_cm_spinlock, &fl);
        // A stop may have been asked for while the lock was down for sending, when nobody was
        // waiting for its signal. Without this test the thread could go to sleep after it.
        if (mi->mi_cm_threadstate != 1)
            break;
        int usecs = 0;
        if (mi->mi_cm_nodes.h_first != nullptr) {
            zrnode_t *head = static_cast<zrnode_t *>(mi->mi_cm_nodes.h_first->n_data);
            uint64_t now = zr_getmicrotime(), due;
            {
                ZrSpinHold s(&head->zr_spinlock);
                due = head->zr_cm_timeout;
            }
            // A head due in 400 ms gives a wait of 400000 microseconds; one due in 20 ms, or
            // overdue, gives the least wait of 100000 with the default interval. The test on due
            // avoids an unsigned wrap for an overdue node.
            uint64_t wait = due > now ? due - now : 0;
            uint64_t least = uint64_t{ZrContModMinInterval} * 1000u;
            if (wait < least)
                wait = least;
            usecs = wait > 0x7fffffffull ? 0x7fffffff : static_cast<int>(wait);
        }
        (void)ZrBcastWait(&mi->mi_cm_bcastlock, usecs, &mi->mi_cm_spinlock, fl, 0);
        // ZrBcastWait comes back with the lock released, so it is taken again before the loop
        // looks at the state.
        linuxif_spinlock_irqsave(&mi->mi_cm_spinlock, &fl);
    }
    // Nodes still queued give their references back.
    ListHdr_t rest;
    InitHdr(&rest);
    while (!EmptyList(&mi->mi_cm_nodes)) {
        zrnode_t *z = static_cast<zrnode_t *>(RemoveFirstNode(&mi->mi_cm_nodes));
        ZrSpinHold s(&z->zr_spinlock);
        // With the flag gone ZrContModDidWrite leaves the node alone, so its link can serve the
        // private list. The references are given back only after the spin lock is released.
        z->zr_flags3 &= ~ZR3_CM_QUEUED;
        AppendNode(&rest, &z->zr_cm_next);
    }
    linuxif_spinunlock_irqrestore(&mi->mi_cm_spinlock, fl);
    while (!EmptyList(&rest)) {
        zrnode_t *z = static_cast<zrnode_t *>(RemoveFirstNode(&rest));
        ZR_RELE(z);
    }
    linuxif_spinlock_irqsave(&mi->mi_cm_spinlock, &fl);
    // Set after the last node has been released, because ZrContModPushStop returns to its caller
    // as soon as it sees 3.
    mi->mi_cm_threadstate = 3;
    mi->mi_cm_push_thread = nullptr;
    ZrBcastRelease(&mi->mi_cm_bcastlock);
    linuxif_spinunlock_irqrestore(&mi->mi_cm_spinlock, fl);
}

// Only the caller that moves the state from 1 to 2 waits for the thread. In any other state, 2
// included, the call returns at once, so a second caller can be back while the thread is still
// finishing.
void ZrContModPushStop(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_cm_spinlock, &fl);
    if (f_mi->mi_cm_threadstate != 1) {
        linuxif_spinunlock_irqrestore(&f_mi->mi_cm_spinlock, fl);
        sLog(7, "ZrContModPushStop: already stopped");
        return;
    }
    f_mi->mi_cm_threadstate = 2;
    ZrBcastRelease(&f_mi->mi_cm_bcastlock);
    // A wake-up alone proves nothing; only state 3 says that the thread is done with the queue.
    while (f_mi->mi_cm_threadstate != 3) {
        (void)ZrBcastWait(&f_mi->mi_cm_bcastlock, 0, &f_mi->mi_cm_spinlock, fl, 0);
        linuxif_spinlock_irqsave(&f_mi->mi_cm_spinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_cm_spinlock, fl);
}
