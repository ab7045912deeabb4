// The input thread of a connection: whole messages from the socket, replies
// matched to their requests by cookie, bodies nobody wants drained, and the
// manager's unsolicited messages handed to the mount's unsolicited queue.
#include "client/net/fsmrecords.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"

// Runs a connection's receive loop. SockInput reads a header through SockRead, take_header checks
// it and claims the matching request, and the body then goes to read_reply, to DrainSocket when
// nobody waits for it, or to UnsolicitedInput, which queues the message for FsmInput. A claimed
// request sits in fc_currentreq, and whoever clears that field under fc_spinlock must finish it.
// fc_sockgen tells the bytes of one socket from those of the next, and ZR_EAGAIN from a body read
// means the rest of that message was lost with its stream. claim_reply takes r_spinlock inside
// fc_spinlock, so the reverse order could deadlock.
extern ModuleLogInfo_t sh_sockinput_log;

namespace {
const char zr_srcfile[] = "client/net/shared/sh_sockinput";

// Callers use this to keep their log messages quiet on a connection that has FC_PMCON set.
bool is_pm(FsmConnection_t *f_fc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    bool pm = (f_fc->fc_flags & FC_PMCON) != 0;
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    return pm;
}

// The input thread's part once it owns req (taken out of fc_currentreq).
void finish_owned(FsmRequest_t *f_req, ZrError_t f_error)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_req->r_spinlock, &fl);
    // With both bits set nobody else will collect the request, so the buffers and the request
    // itself are freed here. The lock lives inside the request and has to be released before that.
    if ((f_req->r_state & MsgSent) && (f_req->r_state & MsgGone)) {
        // The requester left while the reply was being read.
        FsmMsgBuf_t *rq = f_req->r_request;
        FsmMsgBuf_t *rp = f_req->r_reply;
        f_req->r_request = nullptr;
        f_req->r_reply = nullptr;
        linuxif_spinunlock_irqrestore(&f_req->r_spinlock, fl);
        if (rq != nullptr)
            FreeFsmMessage(rq);
        if (rp != nullptr)
            FreeFsmMessage(rp);
        FreeFsmReq(f_req);
        return;
    }
    // With MsgGone set but MsgSent clear, nothing is changed and nobody is woken.
    if (!(f_req->r_state & MsgGone)) {
        // The error is stored before MsgReplied is set and the waiter woken, all in one hold of
        // r_spinlock, so a waiter that sees the reply also sees its result.
        f_req->r_error = f_error;
        FsmReqClear(f_req, MsgReceiving);
        FsmReqSet(f_req, MsgReplied);
        linuxif_wake_up(&f_req->r_replyready);
    }
    linuxif_spinunlock_irqrestore(&f_req->r_spinlock, fl);
}

// A reply whose requester is still waiting for one, by cookie; with
// fc_spinlock held. An answered request is no recipient: a second reply
// for its cookie is dropped.
FsmRequest_t *claim_reply(FsmConnection_t *f_fc, uint64_t f_cookie, FsmMsgBuf_t **f_reply, bool *f_truncok)
{
    for (Link_t *l = f_fc->fc_replylist.h_first; l != nullptr; l = l->n_next) {
        FsmRequest_t *req = static_cast<FsmRequest_t *>(l->n_data);
        if (req->r_cookie != f_cookie)
            continue;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&req->r_spinlock, &fl);
        // The search goes on instead of ending here, since a later entry with the same cookie may
        // still be waiting.
        if (!(req->r_state & MsgReplyNeeded)) {
            linuxif_spinunlock_irqrestore(&req->r_spinlock, fl);
            continue;
        }
        FsmConnection_t *f_fsmcon = f_fc;
        // One message is read at a time, so the previous request must have been finished before
        // another is claimed.
        ZR_KASSERT(f_fsmcon->fc_currentreq == NULL);
        ZR_KASSERT(req->r_reply);
        FsmMsgBuf_t *r = req->r_reply;
        // read_reply subtracts the header size from this length; a smaller buffer would make the
        // unsigned result wrap to a huge room.
        ZR_KASSERT(r->mb_msglen >= ZRFSMSG_HDR_SIZE);
        f_fc->fc_currentreq = req;
        FsmReqSet(req, MsgReceiving);
        // Clearing this bit is what makes the search above pass over the request when a second
        // reply with its cookie arrives.
        FsmReqClear(req, MsgReplyNeeded);
        *f_reply = r;
        *f_truncok = (req->r_state & MsgTruncOK) != 0;
        linuxif_spinunlock_irqrestore(&req->r_spinlock, fl);
        return req;
    }
    return nullptr;
}

// The queue carries its arguments as pointers, so the zone number travels as one and is turned
// back into an int here.
void fsminput_tramp(void *f_con, void *f_msg, void *f_zone)
{
    FsmInput(static_cast<FsmConnection_t *>(f_con), static_cast<uint8_t *>(f_msg),
             static_cast<int>(reinterpret_cast<intptr_t>(f_zone)));
}

// ---------------------------------------------------------------------------
// Unsolicited messages, one handler per row.

void node_change(FsmConnection_t *f_fc, const uint8_t *f_msg, uint32_t f_len)
{
    TokenInodeChgV5D_t n;
    if (zrfsmsg_get_body(TokenInodeChgV5DFields, &n, f_msg, f_len, TOKEN_INODECHG_V5_SIZE) != 0)
        return;
    DirNotifyEventD_t ev;
    // Stays null unless the mount has the notify capability and the event's head decodes; the node
    // change is passed on either way.
    DirNotifyEventD_t *evp = nullptr;
    MountInfo_t *mi = f_fc->fc_mi;
    // Only bytes beyond the fixed part can hold a directory event.
    if (mi != nullptr && f_len > TOKEN_INODECHG_V5_SIZE) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        bool notify = (mi->mi_capabilities & FSM_CAP_DIRNOTIFY) != 0;
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        DirNotifyEventHead_t head;
        ZrByteReader r(f_msg, f_len);
        r.seek(DIRNOTIFY_EVENT_OFF);
        if (notify && ZrDecodeFields(DirNotifyEventHeadFields, head, r) == 0) {
            ev.dn_length = head.dn_length;
            ev.dn_more = head.dn_more;
            ev.dn_optype = head.dn_optype;
            ev.dn_unused = head.dn_unused;
            uint32_t name_off = DIRNOTIFY_EVENT_OFF + DIRNOTIFY_EVENT_FIXED;
            // The name is not copied: it points into the message, which FsmInput frees as soon as
            // the handler returns. Its length is whatever remains of the message after the event's
            // fixed part.
            ev.dn_objname = reinterpret_cast<const char *>(f_msg + name_off);
            ev.dn_namelen = f_len - name_off;
            evp = &ev;
        }
    }
    FsmNodeChange(f_fc, n.file_cookie, n.seqno, n.valid_mask, &n.attrs, evp, static_cast<int>(n.flags & 1));
}

// The heartbeat body is optional. Without a mount, or with a body too short to decode, the synced
// position is left alone, but the keep-alive is still answered.
void keep_alive(FsmConnection_t *f_fc, const uint8_t *f_msg, uint32_t f_len)
{
    ClientHBH_t hb;
    MountInfo_t *mi = f_fc->fc_mi;
    if (mi != nullptr && zrfsmsg_get_body(ClientHBHFields, &hb, f_msg, f_len, CLIENT_HB_SIZE) == 0) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_dirtylock, &fl);
        // The position only moves forward: with 1000 stored, a heartbeat carrying 900 changes
        // nothing.
        if (hb.last_synced_lsn > mi->mi_attr.last_lsn_synced)
            mi->mi_attr.last_lsn_synced = hb.last_synced_lsn;
        linuxif_spinunlock_irqrestore(&mi->mi_dirtylock, fl);
    }
    ZrError_t err = FsmKeepAlive(f_fc);
    if (err != ZR_OK)
        ZRTRACE(sh_sockinput_log, 0x1, "FsmInput: keep-alive answer error %d\n", static_cast<int>(err));
}

void brl_grant(FsmConnection_t *f_fc, const uint8_t *f_msg, uint32_t f_len)
{
    Brlop_asyncRD_t b;
    if (zrfsmsg_get_body(BrlopAsyncRDFields, &b, f_msg, f_len, BRLOP_ASYNC_SIZE) == 0)
        (void)BrlFsm_Callback(f_fc, b.inodenum, b.flags, b.type, b.start, b.end, b.pid);
}

void rtio_callback(FsmConnection_t *f_fc, const uint8_t *f_msg, uint32_t f_len)
{
    ZrError_t err = RtioCallback(f_fc, f_msg, f_len);
    if (err != ZR_OK)
        ZRTRACE(sh_sockinput_log, 0x1, "FsmInput: real-time callback error %d\n", static_cast<int>(err));
}

// Ties a message type, and a subtype unless any_subtype is set, to its handler. FsmInput takes the
// first row that matches.
struct UnsolicitedRow {
    uint8_t type;
    bool any_subtype;
    uint16_t subtype;
    uint32_t minlen;      // the message's fixed size; shorter ones are refused
    void (*handler)(FsmConnection_t *, const uint8_t *, uint32_t);
};

// FsmInput checks minlen before it calls a handler, so a new row needs the full fixed size its
// handler reads. The keep-alive row asks for a header only, because its handler copes with a
// missing body.
const UnsolicitedRow kUnsolicited[] = {
    {FSM_MSGTYPE_TOKEN, false, FSM_TOKEN_PARTCHG, TOKEN_PARTCHG_SIZE, FsmPartTokenChange},
    {FSM_MSGTYPE_TOKEN, false, FSM_TOKEN_OPENCHG, TOKEN_OPENCHG_SIZE, FsmOpenChange},
    {FSM_MSGTYPE_TOKEN, false, FSM_TOKEN_FSCHG, TOKEN_FSCHG_SIZE, FsmFsTokenChange},
    {FSM_MSGTYPE_TOKEN, false, FSM_TOKEN_NODECHG, TOKEN_INODECHG_V5_SIZE, node_change},
    {FSM_MSGTYPE_KEEPALIVE, true, 0, ZRFSMSG_HDR_SIZE, keep_alive},
    {FSM_MSGTYPE_RTIO, false, 0, RTIO_CALLBACK_SIZE, rtio_callback},
    {FSM_MSGTYPE_BRL, false, FSM_BRL_GRANT, BRLOP_ASYNC_SIZE, brl_grant},
};

} // namespace

// ---------------------------------------------------------------------------

void FinishInput(FsmConnection_t *f_fsmcon, FsmRequest_t *f_req, ZrError_t f_error)
{
    // Whoever takes the request out of fc_currentreq finishes it; a request
    // already finished by a teardown is never touched again.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // f_req is only compared, not followed, until ownership is certain, as it may already have
    // been freed. Test and clear share one hold, so two threads cannot both become the owner.
    bool owner = f_fsmcon->fc_currentreq == f_req;
    if (owner)
        f_fsmcon->fc_currentreq = nullptr;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    if (owner)
        finish_owned(f_req, f_error);
}

void FinishCurrentInput(FsmConnection_t *f_fsmcon, ZrError_t f_error)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    FsmRequest_t *req = nullptr;
    // Acts only when called on the input thread itself. Called from another thread, it leaves the
    // request in place for the input thread to finish.
    if (f_fsmcon->fc_inputtask == ZrGetThreadId()) {
        req = f_fsmcon->fc_currentreq;
        f_fsmcon->fc_currentreq = nullptr;
    }
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    if (req != nullptr)
        finish_owned(req, f_error);
}

namespace {

// One receive: exactly len bytes, or with some whatever has arrived (at
// most len). *f_gen is the socket generation the bytes come from. On a
// failure the connection is torn down and rebuilt (see ZrRecData).
ZrError_t rec_data(FsmConnection_t *f_fsmcon, void *f_buf, uint32_t f_len, bool f_some, uint32_t *f_xferlenp,
                   uint32_t *f_gen)
{
    // Zero is ruled out because a receive of no bytes counts as a failure below.
    ZR_KASSERT(f_len > 0);
    *f_xferlenp = 0;
    *f_gen = __atomic_load_n(&f_fsmcon->fc_sockgen, __ATOMIC_ACQUIRE);
    // The generation was read before the socket is referenced. If the socket is replaced in
    // between, new bytes carry the old number and are dropped as stale; the other order could pass
    // old bytes off as new.
    SockInstance_t *inst;
    if (ZrRefSock(f_fsmcon, &inst) != ZR_OK)
        return ZR_ENOTCONN;
    uint32_t n = 0;
    // An instance without a socket keeps this error and takes the same rebuild path as a failed
    // receive.
    ZrError_t err = ZR_ENOTCONN;
    if (inst->si_socket != nullptr)
        err = f_some ? MdSockRecvSome(inst->si_socket, f_buf, f_len, &n) : MdSockRecv(inst->si_socket, f_buf, f_len, &n);
    (void)ZrDeRefSock(f_fsmcon, inst);
    if (err != ZR_OK || n == 0) {
        ZRTRACE(sh_sockinput_log, 0x1, "ZrRecData 0x%p: error %d, %u bytes\n", static_cast<void *>(f_fsmcon),
                static_cast<int>(err), n);
        NukeConnection(f_fsmcon);
        ZrError_t rerr = HandleReconnect(f_fsmcon);
        // A successful rebuild is still reported, as ZR_EAGAIN, because the bytes asked for went
        // with the old stream. Any other error means no new connection was made.
        return rerr == ZR_OK ? ZR_EAGAIN : rerr;
    }
    *f_xferlenp = n;
    return ZR_OK;
}

// Equal head and tail mean an empty buffer; the memory itself is kept.
void rcv_drop(FsmConnection_t *f_fc)
{
    f_fc->fc_rcvhead = 0;
    f_fc->fc_rcvtail = 0;
}

// Whether the buffered bytes came from a socket that has since started to
// close: the stream they belong to is over.
bool rcv_stale(FsmConnection_t *f_fc)
{
    return __atomic_load_n(&f_fc->fc_sockgen, __ATOMIC_ACQUIRE) != f_fc->fc_rcvgen;
}

} // namespace

// Reads exactly f_len bytes straight from the socket and does not look at what SockRead has
// buffered.
ZrError_t ZrRecData(FsmConnection_t *f_fsmcon, void *f_buf, uint32_t f_len, uint32_t *f_xferlenp)
{
    uint32_t gen;
    return rec_data(f_fsmcon, f_buf, f_len, false, f_xferlenp, &gen);
}

ZrError_t SockRead(FsmConnection_t *f_fsmcon, void *f_buf, uint32_t f_len, int f_is_header)
{
    uint8_t *p = static_cast<uint8_t *>(f_buf);
    FsmConnection_t *fc = f_fsmcon;
    // Bytes left from a closed stream must not be joined to new ones. A header can simply start on
    // the new stream, while a body has lost its remainder and fails with ZR_EAGAIN.
    if (fc->fc_rcvhead != fc->fc_rcvtail && rcv_stale(fc)) {
        rcv_drop(fc);
        if (!f_is_header)
            return ZR_EAGAIN;
    }
    uint32_t got = 0;
    while (got < f_len) {
        uint32_t have = fc->fc_rcvtail - fc->fc_rcvhead;
        if (have > 0) {
            // Takes the smaller of what is wanted and what is buffered. Asked for 100 bytes with
            // 30 in the buffer, the first pass copies 30, a receive refills the buffer, and a
            // later pass copies the other 70.
            uint32_t n = f_len - got < have ? f_len - got : have;
            linuxif_memcpy(p + got, fc->fc_rcvbuf + fc->fc_rcvhead, n);
            fc->fc_rcvhead += n;
            got += n;
            continue;
        }
        // The buffer is empty. What is at least a buffer long is read in
        // place; anything shorter comes with whatever follows it.
        uint32_t n = 0;
        uint32_t gen = 0;
        // With no receive buffer fc_rcvsize is 0, so this is always true and the null fc_rcvbuf is
        // not used.
        bool direct = f_len - got >= fc->fc_rcvsize;
        ZrError_t err = direct ? rec_data(fc, p + got, f_len - got, false, &n, &gen)
                               : rec_data(fc, fc->fc_rcvbuf, fc->fc_rcvsize, true, &n, &gen);
        if (err == ZR_EAGAIN) {
            // A new stream: a header starts over on it; the rest of any
            // other message stayed on the old one.
            rcv_drop(fc);
            if (!f_is_header)
                return ZR_EAGAIN;
            // Header bytes already copied came from the old stream, so counting starts over.
            got = 0;
            continue;
        }
        if (err != ZR_OK) {
            rcv_drop(fc);
            return err;
        }
        if (direct) {
            got += n;
        } else {
            fc->fc_rcvhead = 0;
            fc->fc_rcvtail = n;
            // Kept with the bytes so that rcv_stale can tell later whether their socket is still
            // the current one.
            fc->fc_rcvgen = gen;
        }
    }
    return ZR_OK;
}

ZrError_t DrainSocket(FsmConnection_t *f_fsmcon, uint32_t f_len)
{
    linuxif_irqflags_t fl;
    void *buf;
    uint32_t size;
    for (;;) {
        linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
        // Taking the buffer out of the connection makes this thread its sole user, so the reads
        // below can run without the lock.
        buf = f_fsmcon->fc_drainbuf;
        size = f_fsmcon->fc_maxmsgsize;
        f_fsmcon->fc_drainbuf = nullptr;
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
        if (buf != nullptr)
            break;
        buf = zrZoneAlloc(size, ALLOC_NORM, noZone);
        if (buf == nullptr) {
            if (!is_pm(f_fsmcon))
                sLog(4, "Can not allocate 0x%x bytes for socket drain buffer", size);
            return ZR_ENOMEM;
        }
        sLog(3, "Allocated drainbuf %p", buf);
        linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
        // The limit may have changed while the lock was released for the allocation. A buffer of
        // the old size is freed and the loop tries again with the new one.
        bool same = f_fsmcon->fc_maxmsgsize == size;
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
        if (same)
            break;
        zrZoneFree(buf, size, noZone);
    }
    // The buffer is the thread's while it drains into it; whatever the
    // length, it is read in pieces of the buffer's size.
    ZrError_t err = ZR_OK;
    while (f_len > 0 && err == ZR_OK) {
        // With a buffer of 4096 bytes, a length of 10000 is read as 4096, 4096 and 1808. An error,
        // ZR_EAGAIN included, ends the loop.
        uint32_t n = f_len < size ? f_len : size;
        err = SockRead(f_fsmcon, buf, n, 0);
        f_len -= n;
    }
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // The buffer goes back only if the slot is empty and the size still fits, since the next user
    // takes fc_maxmsgsize as its length. Otherwise it is freed here.
    if (f_fsmcon->fc_drainbuf == nullptr && f_fsmcon->fc_maxmsgsize == size) {
        f_fsmcon->fc_drainbuf = buf;
        buf = nullptr;
    }
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    if (buf != nullptr)
        zrZoneFree(buf, size, noZone);
    return err;
}

ZrError_t UnsolicitedInput(FsmConnection_t *f_fsmcon, const uint8_t *f_hdr)
{
    zrfsmsg_t h;
    (void)zrfsmsg_decode(f_hdr, ZRFSMSG_HDR_SIZE, &h);
    uint32_t msglen = h.length;
    // Cannot wrap when called from SockInput: take_header has refused lengths below a header.
    uint32_t datalen = msglen - ZRFSMSG_HDR_SIZE;
    bool pm = is_pm(f_fsmcon);
    ZrError_t cause;
    // A message too big for the zone and a failed allocation both end at the drain below. The body
    // must still leave the stream, or the next header would be read from the middle of it.
    if (zrZoneCheckSize(msglen, FsmCallbackZone) != ZR_OK) {
        if (!pm)
            sLog(4, "Unsolicited input message too big (%d bytes).\nDiscarding message from FSS %s",
                 static_cast<int>(msglen), f_fsmcon->fc_ipaddr);
        cause = ZR_E2BIG;
    } else {
        uint8_t *buf = static_cast<uint8_t *>(zrZoneAlloc(msglen, ALLOC_NORM, FsmCallbackZone));
        if (buf != nullptr) {
            if (datalen > 0) {
                ZrError_t err = SockRead(f_fsmcon, buf + ZRFSMSG_HDR_SIZE, datalen, 0);
                if (err != ZR_OK) {
                    zrZoneFree(buf, msglen, FsmCallbackZone);
                    return err;
                }
            }
            // The queued message is whole again, header first, because FsmInput decodes the header
            // a second time.
            linuxif_memcpy(buf, f_hdr, ZRFSMSG_HDR_SIZE);
            MountInfo_t *mi = f_fsmcon->fc_mi;
            // Tested only after the body was read, so dropping the message leaves the stream at
            // the next header.
            if (mi == nullptr) {
                ZRTRACE(sh_sockinput_log, 0x2, "UnsolicitedInput: no mount, type %u dropped\n", h.type);
                zrZoneFree(buf, msglen, FsmCallbackZone);
                return ZR_OK;
            }
            // On ZR_OK the buffer belongs to the queued call and FsmInput frees it; on failure it
            // is still ours to free.
            ZrError_t err = _DebugDmonEnqReqSleep(&mi->mi_unsolicitq, reinterpret_cast<dmonfunc_t>(fsminput_tramp),
                                                  "FsmInput", 3, f_fsmcon, buf,
                                                  reinterpret_cast<void *>(intptr_t{FsmCallbackZone}), nullptr);
            if (err == ZR_OK)
                return ZR_OK;
            if (!pm)
                sLog(4, "Can not enqueue unsolicited message to daemon, dropping");
            zrZoneFree(buf, msglen, FsmCallbackZone);
            return err;
        }
        if (!pm)
            sLog(4, "Cannot get space for unsolicited input buffer.\nDiscarding message from FSS %s",
                 f_fsmcon->fc_ipaddr);
        cause = ZR_ENOMEM;
    }
    if (datalen > 0) {
        ZrError_t err = DrainSocket(f_fsmcon, datalen);
        if (err != ZR_OK) {
            if (!pm)
                sLog(5, "Cannot drain socket; FSS error '%s' (0x%x)", ZrErrStr(cause), static_cast<unsigned>(cause));
            return err;
        }
    }
    // A discarded message counts as success, because the stream is in step and the connection need
    // not be rebuilt.
    return ZR_OK;
}

// Owns f_msg and frees it at the end whichever branch is taken, so handlers must not keep pointers
// into it.
void FsmInput(FsmConnection_t *f_fsmcon, uint8_t *f_msg, int f_zonetype)
{
    zrfsmsg_t h;
    (void)zrfsmsg_decode(f_msg, ZRFSMSG_HDR_SIZE, &h);
    uint32_t len = h.length;
    bool known_type = false;
    const UnsolicitedRow *row = nullptr;
    for (const UnsolicitedRow &r : kUnsolicited) {
        if (r.type != h.type)
            continue;
        // Keeps an unknown type, which is logged, apart from an unknown subtype of a known type,
        // which is only traced.
        known_type = true;
        if (r.any_subtype || r.subtype == h.subtype) {
            row = &r;
            break;
        }
    }
    if (!known_type) {
        sLog(4, "FsmInput unknown msg type 0x%x", h.type);
    } else if (row == nullptr) {
        ZRTRACE(sh_sockinput_log, 0x1, "FsmInput type 0x%x unknown subtype 0x%x\n", h.type, h.subtype);
    } else if (len < row->minlen) {
        // Nothing is decoded from a message shorter than its fixed part.
        sLog(4, "FsmInput short msg type 0x%x subtype 0x%x length %u", h.type, h.subtype, len);
    } else {
        row->handler(f_fsmcon, f_msg, len);
    }
    // len comes from the same header field that gave UnsolicitedInput its allocation size, so the
    // two agree.
    zrZoneFree(f_msg, len, f_zonetype);
}

ZrError_t ZrDecodeGetattr(const uint8_t *f_wire, uint32_t f_len, VopGetattrV4D_t *f_attrs)
{
    ZrByteReader r(f_wire, f_len);
    return ZrDecodeFields(VopGetattrV4DFields, *f_attrs, r) == 0 ? ZR_OK : ZR_EGENERIC;
}

// ---------------------------------------------------------------------------

namespace {

enum HeaderVerdict { HDR_OK, HDR_BADMARKER, HDR_BADLENGTH };

// Checks a header and, when it is good, notes that the peer was heard from
// and claims the request a reply is for (*f_req, NULL when nobody waits for
// it): one hold of fc_spinlock for all three.
HeaderVerdict take_header(FsmConnection_t *f_fc, const uint8_t *f_hdr, zrfsmsg_t *f_h, uint32_t *f_max,
                          FsmRequest_t **f_req, FsmMsgBuf_t **f_reply, bool *f_truncok)
{
    *f_req = nullptr;
    // A bad marker is refused before the lock is taken, and neither the heartbeat time nor *f_max
    // is touched.
    if (zrfsmsg_decode(f_hdr, ZRFSMSG_HDR_SIZE, f_h) != ZRFSMSG_OK)
        return HDR_BADMARKER;
    uint32_t now = ZrGetCurSecs(nullptr);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    *f_max = f_fc->fc_maxmsgsize;
    // A length below a header is as broken as one beyond the limit: the
    // stream can no longer be followed.
    HeaderVerdict v = f_h->length < ZRFSMSG_HDR_SIZE || f_h->length > *f_max ? HDR_BADLENGTH : HDR_OK;
    // Only a good header counts as a sign of life and may claim a request; for a message that is
    // not a reply *f_req stays null.
    if (v == HDR_OK) {
        f_fc->fc_lastfsshb = now;
        if (f_h->flags & ZRFSMSG_FLAG_REPLY)
            *f_req = claim_reply(f_fc, zrfsmsg_native_cookie(f_h->msg_cookie), f_reply, f_truncok);
    }
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    return v;
}

// read_reply turns BROKEN into a rebuild by SockInput. After RESTARTED it leaves the request alone
// and the loop goes on to the next header.
enum DrainVerdict { DRAINED, RESTARTED, BROKEN };

// The part of a reply its buffer has no room for. A new stream (the
// request was finished as the old one went) is read on; a stream that
// cannot be drained must be built anew.
DrainVerdict drain_excess(FsmConnection_t *f_fc, uint32_t f_len, bool f_pm)
{
    ZrError_t err = DrainSocket(f_fc, f_len);
    if (err == ZR_EAGAIN)
        return RESTARTED;
    if (err != ZR_OK) {
        if (!f_pm)
            sLog(4, "Can't drain socket with insufficient buffer, initiating reconnect");
        return BROKEN;
    }
    return DRAINED;
}

// A reply for a request found by cookie: its body into the reply buffer.
// false when the connection must be built anew.
bool read_reply(FsmConnection_t *f_fc, FsmRequest_t *f_req, FsmMsgBuf_t *f_reply, bool f_truncok, const uint8_t *f_hdr,
                uint32_t f_bytesleft, bool f_pm)
{
    uint32_t room = f_reply->mb_msglen - ZRFSMSG_HDR_SIZE;
    uint32_t toread = f_bytesleft;
    // With room for 100 bytes and 140 to come, the excess is 40. If truncation is allowed, 100 are
    // read and 40 drained; if not, all 140 are drained and the request ends with ZR_E2BIG.
    uint32_t excess = f_bytesleft > room ? f_bytesleft - room : 0;
    if (excess > 0 && !f_truncok) {
        DrainVerdict v = drain_excess(f_fc, f_bytesleft, f_pm);
        if (v == DRAINED)
            FinishInput(f_fc, f_req, ZR_E2BIG);
        return v != BROKEN;
    }
    toread -= excess;
    if (toread > 0) {
        ZrError_t err = SockRead(f_fc, f_reply->mb_msgaddr + ZRFSMSG_HDR_SIZE, toread, 0);
        if (err != ZR_OK) {
            // Unless a teardown already finished it.
            FinishInput(f_fc, f_req, err);
            // Not a reason to rebuild here: the loop returns to a header read, and the result of
            // that read decides whether to stop or reconnect.
            return true;
        }
    }
    // Drained before the request is finished, so a stream that breaks here does not hand over a
    // reply as complete.
    if (excess > 0) {
        DrainVerdict v = drain_excess(f_fc, excess, f_pm);
        if (v != DRAINED)
            return v != BROKEN;
    }
    linuxif_memcpy(f_reply->mb_msgaddr, f_hdr, ZRFSMSG_HDR_SIZE);
    uint32_t filled = ZRFSMSG_HDR_SIZE + toread;
    // Clears the tail behind a short reply, so the requester does not take old buffer contents for
    // part of it.
    if (filled < f_reply->mb_msglen)
        linuxif_memset(f_reply->mb_msgaddr + filled, 0, f_reply->mb_msglen - filled);
    // Comes after the last write to the buffer, since the woken requester may use or free it from
    // then on.
    FinishInput(f_fc, f_req, ZR_OK);
    return true;
}

void free_rcvbuf(FsmConnection_t *f_fc)
{
    // Freed with fc_rcvsize, so the size can be cleared only afterwards.
    if (f_fc->fc_rcvbuf != nullptr)
        zrZoneFree(f_fc->fc_rcvbuf, f_fc->fc_rcvsize, noZone);
    f_fc->fc_rcvbuf = nullptr;
    f_fc->fc_rcvsize = 0;
    rcv_drop(f_fc);
}

} // namespace

void SockInput(FsmConnection_t *f_fsmcon, bcastlock_t *f_startsema)
{
    uint8_t *hdr = static_cast<uint8_t *>(zrZoneAlloc(ZRFSMSG_HDR_SIZE, ALLOC_NORM, FsmCallbackZone));
    // Without a receive buffer every read goes to the socket: slower, but
    // the same stream.
    f_fsmcon->fc_rcvbuf = static_cast<uint8_t *>(zrZoneAlloc(FSM_RCVBUF_SIZE, ALLOC_NORM, noZone));
    f_fsmcon->fc_rcvsize = f_fsmcon->fc_rcvbuf != nullptr ? FSM_RCVBUF_SIZE : 0;
    rcv_drop(f_fsmcon);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // Without a header buffer the thread does not count as running. The starting flag is cleared
    // and the starter signalled in either case, in the same hold, so the starter is not left
    // waiting and finds settled flags.
    if (hdr != nullptr) {
        f_fsmcon->fc_flags |= FC_SOCKIN_RUNNING;
        f_fsmcon->fc_inputtask = ZrGetThreadId();
    }
    f_fsmcon->fc_flags &= ~FC_THREAD_STARTING;
    ZrBcastSignal(f_startsema);
    bool pm = (f_fsmcon->fc_flags & FC_PMCON) != 0;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    if (hdr == nullptr) {
        free_rcvbuf(f_fsmcon);
        return;
    }
    MdSetCurThreadName(pm ? "zrfs_sockpm" : "zrfs_sockfsm");

    for (;;) {
        bool rebuild = false;
        // The last argument marks a header read, which starts over by itself on a new stream
        // instead of returning ZR_EAGAIN.
        ZrError_t err = SockRead(f_fsmcon, hdr, ZRFSMSG_HDR_SIZE, 1);
        zrfsmsg_t h;
        uint32_t max = 0;
        HeaderVerdict v = HDR_OK;
        FsmRequest_t *req = nullptr;
        FsmMsgBuf_t *reply = nullptr;
        bool truncok = false;
        if (err != ZR_OK) {
            linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
            // The stop flags are looked at only after a failed read, so a thread waiting in a
            // receive notices them once that receive fails.
            bool stop = (f_fsmcon->fc_flags & (FC_ZRFS_SHUTDOWN | FC_SOCKIN_STOP | FC_TEARDOWN)) != 0;
            linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
            if (stop)
                break;
            if (!pm)
                sLog(4, "SockRead error on FSS %s, initiating reconnect", f_fsmcon->fc_fsname);
            rebuild = true;
        } else if ((v = take_header(f_fsmcon, hdr, &h, &max, &req, &reply, &truncok)) == HDR_BADMARKER) {
            if (!pm)
                sLog(4, "Invalid msg marker from FSM, initiating reconnect");
            rebuild = true;
        } else if (v == HDR_BADLENGTH) {
            if (!pm)
                sLog(4, "Invalid msg length (%d) from FSM max %d, initiating reconnect", static_cast<int>(h.length),
                     static_cast<int>(max));
            rebuild = true;
        } else {
            uint32_t bytesleft = h.length - ZRFSMSG_HDR_SIZE;
            if (!(h.flags & ZRFSMSG_FLAG_REPLY)) {
                err = UnsolicitedInput(f_fsmcon, hdr);
                // ZR_EAGAIN means the connection was already rebuilt during the read; tearing it
                // down again would throw away the new one.
                if (err != ZR_OK && err != ZR_EAGAIN) {
                    if (!pm)
                        sLog(4, "Can't drain socket on unsolicited input,initiating reconnect");
                    rebuild = true;
                }
            } else {
                if (req == nullptr) {
                    ZRTRACE(sh_sockinput_log, 0x2, "SockInput: no recipient for cookie 0x%llx\n",
                            static_cast<unsigned long long>(zrfsmsg_native_cookie(h.msg_cookie)));
                    // The body is drained even though nobody wants it, so that the next read
                    // starts at a header.
                    err = bytesleft > 0 ? DrainSocket(f_fsmcon, bytesleft) : ZR_OK;
                    if (err != ZR_OK && err != ZR_EAGAIN) {
                        if (!pm)
                            sLog(4, "Can't drain socket when no recipient, initiating reconnect");
                        rebuild = true;
                    }
                } else {
                    rebuild = !read_reply(f_fsmcon, req, reply, truncok, hdr, bytesleft, pm);
                }
            }
        }
        if (!rebuild)
            continue;
        // What is still buffered belongs to the stream being given up and must not be parsed as
        // the start of the next one.
        rcv_drop(f_fsmcon);
        NukeConnection(f_fsmcon);
        if (HandleReconnect(f_fsmcon) != ZR_OK)
            break;
    }
    zrZoneFree(hdr, ZRFSMSG_HDR_SIZE, FsmCallbackZone);
    free_rcvbuf(f_fsmcon);
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // Cleared before the exit call, so that FinishCurrentInput no longer takes this thread for the
    // connection's input thread.
    f_fsmcon->fc_inputtask = nullptr;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    FsmConThreadExit(f_fsmcon, FC_SOCKIN_RUNNING);
}
