// The input thread of a connection: whole messages from the socket, replies
// matched to their requests by cookie, bodies nobody wants drained, and the
// manager's unsolicited messages handed to the mount's unsolicited queue.
#include "client/net/fsmrecords.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"

extern ModuleLogInfo_t sh_sockinput_log;

namespace {
const char zr_srcfile[] = "client/net/shared/sh_sockinput";

bool is_pm(FsmConnection_t *fc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    bool pm = (fc->fc_flags & FC_PMCON) != 0;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    return pm;
}

// The input thread's part once it owns req (taken out of fc_currentreq).
void finish_owned(FsmRequest_t *req, ZrError_t error)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&req->r_spinlock, &fl);
    if ((req->r_state & MsgSent) && (req->r_state & MsgGone)) {
        // The requester left while the reply was being read.
        FsmMsgBuf_t *rq = req->r_request;
        FsmMsgBuf_t *rp = req->r_reply;
        req->r_request = nullptr;
        req->r_reply = nullptr;
        linuxif_spinunlock_irqrestore(&req->r_spinlock, fl);
        if (rq != nullptr)
            FreeFsmMessage(rq);
        if (rp != nullptr)
            FreeFsmMessage(rp);
        FreeFsmReq(req);
        return;
    }
    if (!(req->r_state & MsgGone)) {
        req->r_error = error;
        FsmReqClear(req, MsgReceiving);
        FsmReqSet(req, MsgReplied);
        linuxif_wake_up(&req->r_replyready);
    }
    linuxif_spinunlock_irqrestore(&req->r_spinlock, fl);
}

// A reply whose requester is still waiting for one, by cookie; with
// fc_spinlock held. An answered request is no recipient: a second reply
// for its cookie is dropped.
FsmRequest_t *claim_reply(FsmConnection_t *fc, uint64_t cookie, FsmMsgBuf_t **reply, bool *truncok)
{
    for (Link_t *l = fc->fc_replylist.h_first; l != nullptr; l = l->n_next) {
        FsmRequest_t *req = static_cast<FsmRequest_t *>(l->n_data);
        if (req->r_cookie != cookie)
            continue;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&req->r_spinlock, &fl);
        if (!(req->r_state & MsgReplyNeeded)) {
            linuxif_spinunlock_irqrestore(&req->r_spinlock, fl);
            continue;
        }
        FsmConnection_t *f_fsmcon = fc;
        ZR_KASSERT(f_fsmcon->fc_currentreq == NULL);
        ZR_KASSERT(req->r_reply);
        FsmMsgBuf_t *r = req->r_reply;
        ZR_KASSERT(r->mb_msglen >= ZRFSMSG_HDR_SIZE);
        fc->fc_currentreq = req;
        FsmReqSet(req, MsgReceiving);
        FsmReqClear(req, MsgReplyNeeded);
        *reply = r;
        *truncok = (req->r_state & MsgTruncOK) != 0;
        linuxif_spinunlock_irqrestore(&req->r_spinlock, fl);
        return req;
    }
    return nullptr;
}

void fsminput_tramp(void *f_con, void *f_msg, void *f_zone)
{
    FsmInput(static_cast<FsmConnection_t *>(f_con), static_cast<uint8_t *>(f_msg),
             static_cast<int>(reinterpret_cast<intptr_t>(f_zone)));
}

// ---------------------------------------------------------------------------
// Unsolicited messages, one handler per row.

void node_change(FsmConnection_t *fc, const uint8_t *msg, uint32_t len)
{
    TokenInodeChgV5D_t n;
    if (zrfsmsg_get_body(TokenInodeChgV5DFields, &n, msg, len, TOKEN_INODECHG_V5_SIZE) != 0)
        return;
    DirNotifyEventD_t ev;
    DirNotifyEventD_t *evp = nullptr;
    MountInfo_t *mi = fc->fc_mi;
    if (mi != nullptr && len > TOKEN_INODECHG_V5_SIZE) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        bool notify = (mi->mi_capabilities & FSM_CAP_DIRNOTIFY) != 0;
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        DirNotifyEventHead_t head;
        ZrByteReader r(msg, len);
        r.seek(DIRNOTIFY_EVENT_OFF);
        if (notify && ZrDecodeFields(DirNotifyEventHeadFields, head, r) == 0) {
            ev.dn_length = head.dn_length;
            ev.dn_more = head.dn_more;
            ev.dn_optype = head.dn_optype;
            ev.dn_unused = head.dn_unused;
            uint32_t name_off = DIRNOTIFY_EVENT_OFF + DIRNOTIFY_EVENT_FIXED;
            ev.dn_objname = reinterpret_cast<const char *>(msg + name_off);
            ev.dn_namelen = len - name_off;
            evp = &ev;
        }
    }
    FsmNodeChange(fc, n.file_cookie, n.seqno, n.valid_mask, &n.attrs, evp, static_cast<int>(n.flags & 1));
}

void keep_alive(FsmConnection_t *fc, const uint8_t *msg, uint32_t len)
{
    ClientHBH_t hb;
    MountInfo_t *mi = fc->fc_mi;
    if (mi != nullptr && zrfsmsg_get_body(ClientHBHFields, &hb, msg, len, CLIENT_HB_SIZE) == 0) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_dirtylock, &fl);
        if (hb.last_synced_lsn > mi->mi_attr.last_lsn_synced)
            mi->mi_attr.last_lsn_synced = hb.last_synced_lsn;
        linuxif_spinunlock_irqrestore(&mi->mi_dirtylock, fl);
    }
    ZrError_t err = FsmKeepAlive(fc);
    if (err != ZR_OK)
        ZRTRACE(sh_sockinput_log, 0x1, "FsmInput: keep-alive answer error %d\n", static_cast<int>(err));
}

void brl_grant(FsmConnection_t *fc, const uint8_t *msg, uint32_t len)
{
    Brlop_asyncRD_t b;
    if (zrfsmsg_get_body(BrlopAsyncRDFields, &b, msg, len, BRLOP_ASYNC_SIZE) == 0)
        (void)BrlFsm_Callback(fc, b.inodenum, b.flags, b.type, b.start, b.end, b.pid);
}

void rtio_callback(FsmConnection_t *fc, const uint8_t *msg, uint32_t len)
{
    ZrError_t err = RtioCallback(fc, msg, len);
    if (err != ZR_OK)
        ZRTRACE(sh_sockinput_log, 0x1, "FsmInput: real-time callback error %d\n", static_cast<int>(err));
}

struct UnsolicitedRow {
    uint8_t type;
    bool any_subtype;
    uint16_t subtype;
    uint32_t minlen;      // the message's fixed size; shorter ones are refused
    void (*handler)(FsmConnection_t *, const uint8_t *, uint32_t);
};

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

void FinishInput(FsmConnection_t *fsmcon, FsmRequest_t *req, ZrError_t error)
{
    // Whoever takes the request out of fc_currentreq finishes it; a request
    // already finished by a teardown is never touched again.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    bool owner = fsmcon->fc_currentreq == req;
    if (owner)
        fsmcon->fc_currentreq = nullptr;
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    if (owner)
        finish_owned(req, error);
}

void FinishCurrentInput(FsmConnection_t *fsmcon, ZrError_t error)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    FsmRequest_t *req = nullptr;
    if (fsmcon->fc_inputtask == ZrGetThreadId()) {
        req = fsmcon->fc_currentreq;
        fsmcon->fc_currentreq = nullptr;
    }
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    if (req != nullptr)
        finish_owned(req, error);
}

ZrError_t ZrRecData(FsmConnection_t *fsmcon, void *buf, uint32_t len, uint32_t *xferlenp)
{
    uint32_t f_len = len;
    ZR_KASSERT(f_len > 0);
    *xferlenp = 0;
    SockInstance_t *inst;
    if (ZrRefSock(fsmcon, &inst) != ZR_OK)
        return ZR_ENOTCONN;
    uint32_t n = 0;
    ZrError_t err = inst->si_socket != nullptr ? MdSockRecv(inst->si_socket, buf, len, &n) : ZR_ENOTCONN;
    (void)ZrDeRefSock(fsmcon, inst);
    if (err != ZR_OK || n == 0) {
        ZRTRACE(sh_sockinput_log, 0x1, "ZrRecData 0x%p: error %d, %u bytes\n", static_cast<void *>(fsmcon),
                static_cast<int>(err), n);
        NukeConnection(fsmcon);
        ZrError_t rerr = HandleReconnect(fsmcon);
        return rerr == ZR_OK ? ZR_EAGAIN : rerr;
    }
    *xferlenp = n;
    return ZR_OK;
}

ZrError_t SockRead(FsmConnection_t *fsmcon, void *buf, uint32_t len, int is_header)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint32_t got = 0;
    while (got < len) {
        uint32_t n = 0;
        ZrError_t err = ZrRecData(fsmcon, p + got, len - got, &n);
        if (err == ZR_EAGAIN) {
            // A new stream: a header starts over on it; the rest of any
            // other message stayed on the old one.
            if (!is_header)
                return ZR_EAGAIN;
            got = 0;
            continue;
        }
        if (err != ZR_OK)
            return err;
        got += n;
    }
    return ZR_OK;
}

ZrError_t DrainSocket(FsmConnection_t *fsmcon, uint32_t len)
{
    linuxif_irqflags_t fl;
    void *buf;
    uint32_t size;
    for (;;) {
        linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
        buf = fsmcon->fc_drainbuf;
        size = fsmcon->fc_maxmsgsize;
        fsmcon->fc_drainbuf = nullptr;
        linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
        if (buf != nullptr)
            break;
        buf = zrZoneAlloc(size, ALLOC_NORM, noZone);
        if (buf == nullptr) {
            if (!is_pm(fsmcon))
                sLog(4, "Can not allocate 0x%x bytes for socket drain buffer", size);
            return ZR_ENOMEM;
        }
        sLog(3, "Allocated drainbuf %p", buf);
        linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
        bool same = fsmcon->fc_maxmsgsize == size;
        linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
        if (same)
            break;
        zrZoneFree(buf, size, noZone);
    }
    // The buffer is the thread's while it drains into it; whatever the
    // length, it is read in pieces of the buffer's size.
    ZrError_t err = ZR_OK;
    while (len > 0 && err == ZR_OK) {
        uint32_t n = len < size ? len : size;
        err = SockRead(fsmcon, buf, n, 0);
        len -= n;
    }
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    if (fsmcon->fc_drainbuf == nullptr && fsmcon->fc_maxmsgsize == size) {
        fsmcon->fc_drainbuf = buf;
        buf = nullptr;
    }
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    if (buf != nullptr)
        zrZoneFree(buf, size, noZone);
    return err;
}

ZrError_t UnsolicitedInput(FsmConnection_t *fsmcon, const uint8_t *hdr)
{
    zrfsmsg_t h;
    (void)zrfsmsg_decode(hdr, ZRFSMSG_HDR_SIZE, &h);
    uint32_t msglen = h.length;
    uint32_t datalen = msglen - ZRFSMSG_HDR_SIZE;
    bool pm = is_pm(fsmcon);
    ZrError_t cause;
    if (zrZoneCheckSize(msglen, FsmCallbackZone) != ZR_OK) {
        if (!pm)
            sLog(4, "Unsolicited input message too big (%d bytes).\nDiscarding message from FSS %s",
                 static_cast<int>(msglen), fsmcon->fc_ipaddr);
        cause = ZR_E2BIG;
    } else {
        uint8_t *buf = static_cast<uint8_t *>(zrZoneAlloc(msglen, ALLOC_NORM, FsmCallbackZone));
        if (buf != nullptr) {
            if (datalen > 0) {
                ZrError_t err = SockRead(fsmcon, buf + ZRFSMSG_HDR_SIZE, datalen, 0);
                if (err != ZR_OK) {
                    zrZoneFree(buf, msglen, FsmCallbackZone);
                    return err;
                }
            }
            linuxif_memcpy(buf, hdr, ZRFSMSG_HDR_SIZE);
            MountInfo_t *mi = fsmcon->fc_mi;
            if (mi == nullptr) {
                ZRTRACE(sh_sockinput_log, 0x2, "UnsolicitedInput: no mount, type %u dropped\n", h.type);
                zrZoneFree(buf, msglen, FsmCallbackZone);
                return ZR_OK;
            }
            ZrError_t err = _DebugDmonEnqReqSleep(&mi->mi_unsolicitq, reinterpret_cast<dmonfunc_t>(fsminput_tramp),
                                                  "FsmInput", 3, fsmcon, buf,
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
                 fsmcon->fc_ipaddr);
        cause = ZR_ENOMEM;
    }
    if (datalen > 0) {
        ZrError_t err = DrainSocket(fsmcon, datalen);
        if (err != ZR_OK) {
            if (!pm)
                sLog(5, "Cannot drain socket; FSS error '%s' (0x%x)", ZrErrStr(cause), static_cast<unsigned>(cause));
            return err;
        }
    }
    return ZR_OK;
}

void FsmInput(FsmConnection_t *fsmcon, uint8_t *msg, int zonetype)
{
    zrfsmsg_t h;
    (void)zrfsmsg_decode(msg, ZRFSMSG_HDR_SIZE, &h);
    uint32_t len = h.length;
    bool known_type = false;
    const UnsolicitedRow *row = nullptr;
    for (const UnsolicitedRow &r : kUnsolicited) {
        if (r.type != h.type)
            continue;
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
        row->handler(fsmcon, msg, len);
    }
    zrZoneFree(msg, len, zonetype);
}

ZrError_t ZrDecodeGetattr(const uint8_t *wire, uint32_t len, VopGetattrV4D_t *attrs)
{
    ZrByteReader r(wire, len);
    return ZrDecodeFields(VopGetattrV4DFields, *attrs, r) == 0 ? ZR_OK : ZR_EGENERIC;
}

// ---------------------------------------------------------------------------

namespace {

enum HeaderVerdict { HDR_OK, HDR_BADMARKER, HDR_BADLENGTH };

HeaderVerdict check_header(FsmConnection_t *fc, const uint8_t *hdr, zrfsmsg_t *h, uint32_t *max)
{
    if (zrfsmsg_decode(hdr, ZRFSMSG_HDR_SIZE, h) != ZRFSMSG_OK)
        return HDR_BADMARKER;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    *max = fc->fc_maxmsgsize;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    // A length below a header is as broken as one beyond the limit: the
    // stream can no longer be followed.
    if (h->length < ZRFSMSG_HDR_SIZE || h->length > *max)
        return HDR_BADLENGTH;
    return HDR_OK;
}

enum DrainVerdict { DRAINED, RESTARTED, BROKEN };

// The part of a reply its buffer has no room for. A new stream (the
// request was finished as the old one went) is read on; a stream that
// cannot be drained must be built anew.
DrainVerdict drain_excess(FsmConnection_t *fc, uint32_t len, bool pm)
{
    ZrError_t err = DrainSocket(fc, len);
    if (err == ZR_EAGAIN)
        return RESTARTED;
    if (err != ZR_OK) {
        if (!pm)
            sLog(4, "Can't drain socket with insufficient buffer, initiating reconnect");
        return BROKEN;
    }
    return DRAINED;
}

// A reply for a request found by cookie: its body into the reply buffer.
// false when the connection must be built anew.
bool read_reply(FsmConnection_t *fc, FsmRequest_t *req, FsmMsgBuf_t *reply, bool truncok, const uint8_t *hdr,
                uint32_t bytesleft, bool pm)
{
    uint32_t room = reply->mb_msglen - ZRFSMSG_HDR_SIZE;
    uint32_t toread = bytesleft;
    uint32_t excess = bytesleft > room ? bytesleft - room : 0;
    if (excess > 0 && !truncok) {
        DrainVerdict v = drain_excess(fc, bytesleft, pm);
        if (v == DRAINED)
            FinishInput(fc, req, ZR_E2BIG);
        return v != BROKEN;
    }
    toread -= excess;
    if (toread > 0) {
        ZrError_t err = SockRead(fc, reply->mb_msgaddr + ZRFSMSG_HDR_SIZE, toread, 0);
        if (err != ZR_OK) {
            // Unless a teardown already finished it.
            FinishInput(fc, req, err);
            return true;
        }
    }
    if (excess > 0) {
        DrainVerdict v = drain_excess(fc, excess, pm);
        if (v != DRAINED)
            return v != BROKEN;
    }
    linuxif_memcpy(reply->mb_msgaddr, hdr, ZRFSMSG_HDR_SIZE);
    uint32_t filled = ZRFSMSG_HDR_SIZE + toread;
    if (filled < reply->mb_msglen)
        linuxif_memset(reply->mb_msgaddr + filled, 0, reply->mb_msglen - filled);
    FinishInput(fc, req, ZR_OK);
    return true;
}

} // namespace

void SockInput(FsmConnection_t *fsmcon, bcastlock_t *startsema)
{
    uint8_t *hdr = static_cast<uint8_t *>(zrZoneAlloc(ZRFSMSG_HDR_SIZE, ALLOC_NORM, FsmCallbackZone));
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    if (hdr != nullptr) {
        fsmcon->fc_flags |= FC_SOCKIN_RUNNING;
        fsmcon->fc_inputtask = ZrGetThreadId();
    }
    fsmcon->fc_flags &= ~FC_THREAD_STARTING;
    ZrBcastSignal(startsema);
    bool pm = (fsmcon->fc_flags & FC_PMCON) != 0;
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    if (hdr == nullptr)
        return;
    MdSetCurThreadName(pm ? "zrfs_sockpm" : "zrfs_sockfsm");

    for (;;) {
        bool rebuild = false;
        ZrError_t err = SockRead(fsmcon, hdr, ZRFSMSG_HDR_SIZE, 1);
        zrfsmsg_t h;
        uint32_t max = 0;
        HeaderVerdict v = HDR_OK;
        if (err != ZR_OK) {
            linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
            bool stop = (fsmcon->fc_flags & (FC_ZRFS_SHUTDOWN | FC_SOCKIN_STOP | FC_TEARDOWN)) != 0;
            linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
            if (stop)
                break;
            if (!pm)
                sLog(4, "SockRead error on FSS %s, initiating reconnect", fsmcon->fc_fsname);
            rebuild = true;
        } else if ((v = check_header(fsmcon, hdr, &h, &max)) == HDR_BADMARKER) {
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
            uint32_t now = ZrGetCurSecs(nullptr);
            linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
            fsmcon->fc_lastfsshb = now;
            linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
            if (!(h.flags & ZRFSMSG_FLAG_REPLY)) {
                err = UnsolicitedInput(fsmcon, hdr);
                if (err != ZR_OK && err != ZR_EAGAIN) {
                    if (!pm)
                        sLog(4, "Can't drain socket on unsolicited input,initiating reconnect");
                    rebuild = true;
                }
            } else {
                FsmMsgBuf_t *reply = nullptr;
                bool truncok = false;
                linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
                FsmRequest_t *req = claim_reply(fsmcon, zrfsmsg_native_cookie(h.msg_cookie), &reply, &truncok);
                linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
                if (req == nullptr) {
                    ZRTRACE(sh_sockinput_log, 0x2, "SockInput: no recipient for cookie 0x%llx\n",
                            static_cast<unsigned long long>(zrfsmsg_native_cookie(h.msg_cookie)));
                    err = bytesleft > 0 ? DrainSocket(fsmcon, bytesleft) : ZR_OK;
                    if (err != ZR_OK && err != ZR_EAGAIN) {
                        if (!pm)
                            sLog(4, "Can't drain socket when no recipient, initiating reconnect");
                        rebuild = true;
                    }
                } else {
                    rebuild = !read_reply(fsmcon, req, reply, truncok, hdr, bytesleft, pm);
                }
            }
        }
        if (!rebuild)
            continue;
        NukeConnection(fsmcon);
        if (HandleReconnect(fsmcon) != ZR_OK)
            break;
    }
    zrZoneFree(hdr, ZRFSMSG_HDR_SIZE, FsmCallbackZone);
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    fsmcon->fc_inputtask = nullptr;
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    FsmConThreadExit(fsmcon, FC_SOCKIN_RUNNING);
}
