// Two-phase flush of file cookies: a batch per node hash bucket, announced
// to the manager (intent) and released (commit).
#include "client/net/zrfsreq.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"

// Cookies collect in wire form inside a message that each batch owns and that the send steps only
// copy from. AllocFlush2pc links a batch to its bucket's h_flushlist, Flush2pcAddCookie fills it,
// and each send builds a fresh request from it, so one batch can serve the intent and then the
// commit. Once the commit has h_lock it unlinks and frees the batch whatever the send returned;
// FreeFlush2pc disposes of a batch without sending.
extern ModuleLogInfo_t fsmvfs_log;

namespace {

// The batch's head as its message holds it.
VopFlush2pcH_t head_of(const FlushBuf_t *f_fb)
{
    // The count lives only in the message, so it is decoded anew on each call; the zeros stand if
    // decoding yields nothing.
    VopFlush2pcH_t h;
    h.num_cookies = 0;
    h.flags = 0;
    ZrByteReader r(f_fb->f_vopbuf->mb_msgaddr, f_fb->f_vopbuf->mb_msglen);
    r.seek(ZRFSMSG_HDR_SIZE);
    (void)ZrDecodeFields(VopFlush2pcHeadFields, h, r);
    return h;
}

void free_batch(FlushBuf_t *f_fb, bool f_with_message)
{
    if (f_with_message && f_fb->f_vopbuf != nullptr)
        FreeFsmMessage(f_fb->f_vopbuf);
    zrZoneFree(f_fb, sizeof *f_fb, rawZone);
}

// Builds the request of the batch with flags (intent or commit) and sends
// it; nothing for an empty batch.
ZrError_t send_batch(MountInfo_t *f_mi, ZrHash_t *f_hash, FlushBuf_t *f_fb, uint32_t f_flags)
{
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    ZrError_t err = InitFsmRequest(&req, VOPFLUSH2PC_H_SIZE, 0, ReplyDataZone, FSM_MSGTYPE_VOP, VOP_FLUSH2PC);
    if (err != ZR_OK)
        return err;
    // Both messages exist before h_spinlock is taken, so nothing is allocated under it, and the
    // send waits for a reply only after its release.
    err = InitFsmReply(&rep, 0, ReplyNoDataZone);
    if (err != ZR_OK) {
        FreeFsmMessage(req);
        return err;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_hash->h_spinlock, &fl);
    VopFlush2pcH_t h = head_of(f_fb);
    // The count sets the length of the copy below, so it is capped at what a request has room for.
    if (h.num_cookies > FLUSH2PC_MAX_COOKIES)
        h.num_cookies = FLUSH2PC_MAX_COOKIES;
    if (h.num_cookies != 0) {
        h.flags = f_flags;
        ZrByteWriter w(req->mb_msgaddr, req->mb_msglen);
        w.seek(ZRFSMSG_HDR_SIZE);
        (void)ZrEncodeFields(VopFlush2pcHeadFields, h, w);
        // The cookies as the batch holds them, in their wire form.
        linuxif_memcpy(req->mb_msgaddr + FLUSH2PC_OFF_COOKIES, f_fb->f_vopbuf->mb_msgaddr + FLUSH2PC_OFF_COOKIES,
                       8u * h.num_cookies);
    }
    linuxif_spinunlock_irqrestore(&f_hash->h_spinlock, fl);
    uint32_t msgflags = MSG_WAITREPLY | MSG_NORETRY;
    if (h.num_cookies != 0) {
        err = SendFsmMsg(f_mi->mi_fsmcon, req, rep, &msgflags);
        // The reply carries a result only if the send itself succeeded.
        if (err == ZR_OK)
            err = get_msgbuf_error(rep);
    }
    cleanup_msgbufs(req, rep, msgflags);
    return err;
}

void unlink_batch(ZrHash_t *f_hash, FlushBuf_t *f_fb)
{
    // RemoveNode panics on a link that is not on the list, so a batch already unlinked is passed
    // over.
    if (MemberNodeHdr(&f_hash->h_flushlist, &f_fb->f_link))
        RemoveNode(&f_hash->h_flushlist, &f_fb->f_link);
}

} // namespace

ZrError_t AllocFlush2pc(ZrHash_t *f_hashlist, FlushBuf_t **f_buf)
{
    *f_buf = nullptr;
    FlushBuf_t *fb = static_cast<FlushBuf_t *>(zrZoneAlloc(sizeof(FlushBuf_t), ALLOC_NORM, rawZone));
    if (fb == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(fb, 0, sizeof *fb);
    ZrError_t err = InitFsmRequest(&fb->f_vopbuf, VOPFLUSH2PC_H_SIZE, 0, ReplyDataZone, FSM_MSGTYPE_VOP, VOP_FLUSH2PC);
    if (err != ZR_OK) {
        free_batch(fb, false);
        return err;
    }
    // The message starts zeroed: no cookies.
    ZrSplayInit(&fb->f_tree, nullptr, 2);
    // AppendNode asserts that the link is on no list. No lock is taken here; keeping others off
    // h_flushlist is up to the caller.
    InitNode(&fb->f_link, fb);
    AppendNode(&f_hashlist->h_flushlist, &fb->f_link);
    *f_buf = fb;
    return ZR_OK;
}

uint32_t Flush2pcCount(const FlushBuf_t *f_flushbuf) { return head_of(f_flushbuf).num_cookies; }

ZrError_t Flush2pcAddCookie(FlushBuf_t *f_flushbuf, uint64_t f_cookie)
{
    VopFlush2pcH_t h = head_of(f_flushbuf);
    if (h.num_cookies >= FLUSH2PC_MAX_COOKIES)
        return ZR_E2BIG;
    ZrByteWriter w(f_flushbuf->f_vopbuf->mb_msgaddr, f_flushbuf->f_vopbuf->mb_msglen);
    // With three cookies stored, the fourth goes 24 bytes past FLUSH2PC_OFF_COOKIES and the head
    // is then rewritten with a count of 4.
    w.seek(FLUSH2PC_OFF_COOKIES + 8u * h.num_cookies);
    w.be64(f_cookie);
    h.num_cookies++;
    w.seek(ZRFSMSG_HDR_SIZE);
    (void)ZrEncodeFields(VopFlush2pcHeadFields, h, w);
    return ZR_OK;
}

void FreeFlush2pc(ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf, NeedLock_t f_lockstate, int f_freereq)
{
    if (f_flushbuf == nullptr)
        return;
    // Any state other than LOCK_FREE means the caller already holds h_lock, and it is still held
    // on return.
    if (f_lockstate == LOCK_FREE) {
        ZrError_t err = zrAcqWriteLock(&f_hashlist->h_lock, 0);
        if (err != ZR_OK) {
            // The batch is still linked, so freeing it now would leave the list pointing at freed
            // memory.
            sLog(2, "Can not lock flush buffer, error %d", static_cast<int>(err));
            return;
        }
        unlink_batch(f_hashlist, f_flushbuf);
        _zrRelLock(&f_hashlist->h_lock, 0);
    } else {
        unlink_batch(f_hashlist, f_flushbuf);
    }
    free_batch(f_flushbuf, f_freereq != 0);
}

ZrError_t SendFlushIntent(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf)
{
    return send_batch(f_mi, f_hashlist, f_flushbuf, FLUSH2PC_INTENT);
}

ZrError_t SendFlushCommit(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf)
{
    // The send comes before h_lock is taken, so this function does not hold the lock while waiting
    // for the manager.
    ZrError_t err = send_batch(f_mi, f_hashlist, f_flushbuf, FLUSH2PC_COMMIT);
    ZrError_t lerr = zrAcqWriteLock(&f_hashlist->h_lock, 0);
    if (lerr != ZR_OK) {
        sLog(2, "Can not lock flush buffer, error %d", static_cast<int>(lerr));
        return err;
    }
    unlink_batch(f_hashlist, f_flushbuf);
    _zrRelLock(&f_hashlist->h_lock, 0);
    free_batch(f_flushbuf, true);
    ZRTRACE(fsmvfs_log, 0x2, "SendFlushCommit error %d\n", static_cast<int>(err));
    return err;
}
