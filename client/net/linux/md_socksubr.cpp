// Linux back end of the sends: whole messages under the connection's socket
// lock, handed to the send daemon when the caller's stack is half used; and
// the two fixed proxy messages.
#include "client/net/zrsock.h"

#include "client/net/fsmrecords.h"
#include "client/net/zrpxauth.h"
#include "client/net/zrpxinfo.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrmount.h"

// Sends a request's message or one of two proxy messages over a connection's socket. MdSockSend
// measures the stack and either calls doMdSockSend directly or queues the work for the daemon and
// sleeps until MdSockSendViaDmon posts the result in the request. Both ways end in send_bytes, as
// do the proxy messages, which are built in px_message and hold a socket reference for as long as
// they use the socket.
extern ModuleLogInfo_t md_socksubr_log;

uint64_t sent_by_dmon = 0;
uint32_t max_stack_used = 0;

namespace {

// A count below f_len is an error too: 100 bytes taken of 152 gives ZR_EIO, and the remainder is
// not sent.
ZrError_t send_bytes(linuxif_socket *f_so, const void *f_buf, uint32_t f_len)
{
    linuxif_iovec_t iov = {const_cast<void *>(f_buf), f_len};
    long n = linuxif_sock_sendmsg(f_so, &iov, 1, f_len, 0);
    if (n < 0)
        return LinuxErrtoVop(static_cast<int>(n));
    return static_cast<uint32_t>(n) == f_len ? ZR_OK : ZR_EIO;
}

// The argument order must match the one MdSockSend queues, since the void pointers hide a mix-up
// from the compiler.
void via_dmon_tramp(void *f_req, void *f_so, void *f_uio)
{
    MdSockSendViaDmon(static_cast<FsmRequest_t *>(f_req), static_cast<linuxif_socket *>(f_so),
                      static_cast<zr_uio_t *>(f_uio));
}

// Raises the maximum without a lock. A failed exchange reloads seen, so with 5000 against a seen
// 3000, another thread storing 6000 first ends the loop and the larger value stays.
void note_stack(uint32_t f_used)
{
    uint32_t seen = __atomic_load_n(&max_stack_used, __ATOMIC_RELAXED);
    while (f_used > seen && !__atomic_compare_exchange_n(&max_stack_used, &seen, f_used, true, __ATOMIC_RELAXED,
                                                       __ATOMIC_RELAXED)) {
    }
}

// A proxy message of len bytes from rawZone with its header; NULL when out
// of memory.
uint8_t *px_message(uint32_t f_len, uint8_t f_flags, uint16_t f_subtype)
{
    uint8_t *m = static_cast<uint8_t *>(zrZoneAlloc(f_len, ALLOC_NORM, rawZone));
    if (m == nullptr)
        return nullptr;
    // Body bytes the caller does not fill go out as zeros.
    linuxif_memset(m, 0, f_len);
    zrfsmsg_t h = {};
    h.length = f_len;
    h.msgclass = MSGCLASS_PROXY;
    h.type = PX_MSGTYPE;
    h.flags = f_flags;
    h.subtype = f_subtype;
    (void)zrfsmsg_encode(&h, m, f_len);
    return m;
}

} // namespace

ZrError_t doMdSockSend(FsmRequest_t *f_req, linuxif_socket *f_so, zr_uio_t *f_uio)
{
    (void)f_uio;
    FsmConnection_t *fc = f_req->r_fsmcon;
    // The request buffer stays put while MSG_REQBUSY is set.
    const FsmMsgBuf_t *msg = f_req->r_request;
    // A failed lock attempt is retried after a wait and never reported. The lock covers the whole
    // send, so messages of other holders cannot mix into this one.
    while (zrAcqWriteLock(&fc->fc_socklock, ZR_LOCK_NOINTR) != ZR_OK)
        (void)ZrWait(1000000);
    ZrError_t err = send_bytes(f_so, msg->mb_msgaddr, msg->mb_msglen);
    zrRelLock(&fc->fc_socklock);
    return err;
}

void MdSockSendViaDmon(FsmRequest_t *f_req, linuxif_socket *f_so, zr_uio_t *f_uio)
{
    ZrError_t err = doMdSockSend(f_req, f_so, f_uio);
    __atomic_add_fetch(&sent_by_dmon, 1, __ATOMIC_RELAXED);
    linuxif_irqflags_t fl;
    // State and error change under one lock hold, so the waiter that sees MsgSendDone also sees
    // the matching r_senderror. The request is not touched after the unlock, because the waiter
    // may then return.
    linuxif_spinlock_irqsave(&f_req->r_spinlock, &fl);
    FsmReqSet(f_req, MsgSendDone);
    f_req->r_senderror = err;
    ZrBcastSignal(&f_req->r_mddone_cond);
    linuxif_spinunlock_irqrestore(&f_req->r_spinlock, fl);
}

ZrError_t MdSockSend(FsmRequest_t *f_req, linuxif_socket *f_so, zr_uio_t *f_uio)
{
    size_t tsize = linuxif_get_thread_size();
    size_t used = linuxif_stack_used();
    note_stack(static_cast<uint32_t>(used));
    // With a 16384-byte stack, 8191 bytes used sends here and 8192 goes to the daemon.
    if (used < tsize / 2)
        return doMdSockSend(f_req, f_so, f_uio);

    FsmConnection_t *fc = f_req->r_fsmcon;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    bool sendq = (fc->fc_flags & FC_SENDQ) != 0;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    // Without the send queue nothing is sent, and the caller gets the error at once.
    if (!sendq)
        return ZR_EGENERIC;
    ZrError_t err = _DebugDmonEnqReq(&fc->fc_dmonq, reinterpret_cast<dmonfunc_t>(via_dmon_tramp),
                                     "MdSockSendViaDmon", 3, f_req, f_so, f_uio, nullptr);
    if (err != ZR_OK)
        return err;
    ZRTRACE(md_socksubr_log, 0x2, "MdSockSend: stack %zu of %zu, sent by the daemon\n", used, tsize);
    linuxif_spinlock_irqsave(&f_req->r_spinlock, &fl);
    // The wait returns with the spinlock released, so each round takes it again before testing the
    // state. Returning earlier would let the caller reuse f_req and f_uio while the daemon still
    // works with them.
    while (!(f_req->r_state & MsgSendDone)) {
        (void)ZrBcastWait(&f_req->r_mddone_cond, 0, &f_req->r_spinlock, fl, 0);
        linuxif_spinlock_irqsave(&f_req->r_spinlock, &fl);
    }
    err = f_req->r_senderror;
    linuxif_spinunlock_irqrestore(&f_req->r_spinlock, fl);
    return err;
}

// Takes no lock and does not check the stack; PxSendHb holds fc_socklock around its call.
ZrError_t MdSockSendSimple(linuxif_socket *f_so, const void *f_buf, uint32_t f_len)
{
    return send_bytes(f_so, f_buf, f_len);
}

ZrError_t PxSendHb(FsmConnection_t *f_fsmcon)
{
    SockInstance_t *inst;
    if (ZrRefSock(f_fsmcon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    // Cookie 0 and an empty write request mark the heartbeat.
    uint8_t *m = px_message(PX_IOREQ_SIZE, ZRFSMSG_FLAG_REPLY, PX_SUBTYPE_IO_WRITE);
    ZrError_t err = m == nullptr ? ZR_ENOMEM : zrAcqWriteLock(&f_fsmcon->fc_socklock, ZR_LOCK_NOINTR);
    // Reached with ZR_ENOMEM or a lock error too; then the send and the unlock are both skipped.
    // si_socket is read only under the lock, and a null one gives ZR_ENOTCONN.
    if (err == ZR_OK) {
        err = inst->si_socket != nullptr ? MdSockSendSimple(inst->si_socket, m, PX_IOREQ_SIZE) : ZR_ENOTCONN;
        zrRelLock(&f_fsmcon->fc_socklock);
    }
    if (m != nullptr)
        zrZoneFree(m, PX_IOREQ_SIZE, rawZone);
    (void)ZrDeRefSock(f_fsmcon, inst);
    return err;
}

ZrError_t SendPxConnect(FsmConnection_t *f_fsmcon, PxInfo_t *f_pxi, int f_is_response)
{
    SockInstance_t *inst;
    if (ZrRefSock(f_fsmcon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    uint8_t *m = px_message(PX_CONNECT_SIZE, f_is_response ? ZRFSMSG_FLAG_REPLY : 0, PX_SUBTYPE_CONNECT);
    if (m == nullptr) {
        (void)ZrDeRefSock(f_fsmcon, inst);
        return ZR_ENOMEM;
    }
    ProxyConnectH_t pc = {};
    in46addr_t id;
    GetClientId(&id);
    linuxif_memcpy(pc.pc_id, id.s6_addr, sizeof pc.pc_id);
    pc.pc_caps = PX_CAP_DEFAULT | PxAuthCaps();
    // A client that announces the key reads the server's challenge first.
    auto *con = static_cast<PxCon_t *>(f_fsmcon->fc_pxcon);
    if (!f_is_response && (pc.pc_caps & PX_CAP_AUTH) && con != nullptr) {
        linuxif_irqflags_t cfl;
        linuxif_spinlock_irqsave(&con->pc_spinlock, &cfl);
        // Set before the message leaves, so the answer cannot arrive ahead of the flag.
        con->pc_flags |= PC_AUTHWAIT;
        linuxif_spinunlock_irqrestore(&con->pc_spinlock, cfl);
    }
    // The lock keeps the connection count and the two rates consistent with each other; a
    // connection without a mount has no such lock and reads them directly.
    MountInfo_t *mi = f_fsmcon->fc_mi;
    linuxif_irqflags_t fl;
    if (mi != nullptr)
        linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    pc.pc_connections = f_pxi->px_num_activated;
    pc.pc_read_bps = GetBucket(&f_pxi->px_rbucket);
    pc.pc_write_bps = GetBucket(&f_pxi->px_wbucket);
    if (mi != nullptr)
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    // A body that cannot be encoded ends as ZR_EGENERIC with nothing sent; the buffer and socket
    // reference are still released below.
    ZrError_t err = zrfsmsg_put_body(ProxyConnectHFields, pc, m, PX_CONNECT_SIZE, PX_CONNECT_SIZE) == 0 ? ZR_OK
                                                                                                   : ZR_EGENERIC;
    if (err == ZR_OK)
        err = inst->si_socket != nullptr ? MdSockSendSimple(inst->si_socket, m, PX_CONNECT_SIZE) : ZR_ENOTCONN;
    zrZoneFree(m, PX_CONNECT_SIZE, rawZone);
    (void)ZrDeRefSock(f_fsmcon, inst);
    return err;
}
