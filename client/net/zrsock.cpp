// Socket instances of the connections: creation and attachment, references,
// connect, whole-message sends, and the two-step close.
#include "client/net/zrsock.h"

#include "client/vfs/debuglog.h"

extern ModuleLogInfo_t zrsock_log;

int Jsocks = 0;

namespace {

// The close of an instance is complete: its kernel socket is closed. The
// connection learns it only while the instance is still its current one.
void close_complete(FsmConnection_t *fc, SockInstance_t *inst)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    if (fc->fc_sock->s_inst == inst) {
        fc->fc_sock->s_inst = nullptr;
        fc->fc_flags &= ~FC_SOCK_CLOSING;
        fc->fc_flags |= FC_SOCK_CLOSED;
        ZrBcastRelease(&fc->fc_sock->s_closesync);
    }
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    if (inst != nullptr) {
        __atomic_sub_fetch(&Jsocks, 1, __ATOMIC_RELAXED);
        zrZoneFree(inst, sizeof(SockInstance_t), rawZone);
    }
}

void any_address(int af, in46addr_t *a)
{
    linuxif_memset(a, 0, sizeof *a);
    if (af == LINUXIF_AF_INET) {
        a->s6_addr[10] = 0xff;
        a->s6_addr[11] = 0xff;
    }
}

} // namespace

ZrError_t ZrSockInit(ZrSock_t *sock, int af, int type, int proto)
{
    sock->s_af = af;
    sock->s_type = type;
    sock->s_proto = proto;
    return ZR_OK;
}

ZrError_t ZrSockCreateWithOptions(FsmConnection_t *fsmcon, const in46addr_t *ipaddr, uint16_t minport,
                                  uint16_t maxport, uint32_t recbufsize, uint32_t recbufcnt)
{
    ZrSock_t *sock = fsmcon->fc_sock;
    linuxif_socket *so = nullptr;
    ZrError_t err = MdSockCreate(&so, fsmcon, sock->s_af, sock->s_type, sock->s_proto, ipaddr, minport, maxport,
                                 recbufsize, recbufcnt);
    if (err != ZR_OK)
        return err;
    err = ZrSockAssociate(fsmcon, so, 1);
    if (err != ZR_OK)
        MdSockFree(so);
    return err;
}

ZrError_t ZrSockCreate(FsmConnection_t *fsmcon)
{
    in46addr_t any;
    any_address(fsmcon->fc_sock->s_af, &any);
    return ZrSockCreateWithOptions(fsmcon, &any, 0, 0, 0, 0);
}

ZrError_t ZrSockCreateWithLocalAddr(FsmConnection_t *fsmcon, const in46addr_t *local_ipaddr, uint16_t minport,
                                    uint16_t maxport)
{
    return ZrSockCreateWithOptions(fsmcon, local_ipaddr, minport, maxport, 0, 0);
}

ZrError_t ZrSockAssociate(FsmConnection_t *fsmcon, linuxif_socket *so, int ok_to_sleep)
{
    SockInstance_t *inst = static_cast<SockInstance_t *>(
        zrZoneAlloc(sizeof(SockInstance_t), ok_to_sleep ? ALLOC_NORM : ALLOC_NOSLEEP, rawZone));
    if (inst == nullptr)
        return ZR_ENOMEM;
    inst->si_connection = fsmcon;
    inst->si_socket = so;
    inst->si_refcnt = 1;
    __atomic_add_fetch(&Jsocks, 1, __ATOMIC_RELAXED);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    SockInstance_t *old = fsmcon->fc_sock->s_inst;
    fsmcon->fc_flags |= FC_SOCK_ASSOCIATED;
    fsmcon->fc_flags &= ~FC_SOCK_CLOSED;
    fsmcon->fc_sock->s_inst = inst;
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    // An instance left behind by a failed connect goes with the
    // connection's reference to it.
    if (old != nullptr)
        (void)ZrDeRefSock(fsmcon, old);
    return ZR_OK;
}

ZrError_t ZrRefSock(FsmConnection_t *fsmcon, SockInstance_t **instp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    SockInstance_t *inst = nullptr;
    if ((fsmcon->fc_flags & FC_SOCK_ASSOCIATED) && fsmcon->fc_sock->s_inst != nullptr) {
        inst = fsmcon->fc_sock->s_inst;
        inst->si_refcnt++;
    }
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    *instp = inst;
    return inst != nullptr ? ZR_OK : ZR_EAGAIN;
}

ZrError_t ZrDeRefSock(FsmConnection_t *fsmcon, SockInstance_t *inst)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    bool last = --inst->si_refcnt == 0;
    linuxif_socket *so = last ? inst->si_socket : nullptr;
    if (last)
        inst->si_socket = nullptr;
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    if (!last)
        return ZR_OK;
    ZrError_t err = so != nullptr ? MdSockClose(so) : ZR_OK;
    close_complete(fsmcon, inst);
    return err;
}

ZrError_t ZrSockConnectTimeout(FsmConnection_t *fsmcon, const in46addr_t *address, uint16_t port,
                               uint32_t windowsize, uint32_t timeout)
{
    SockInstance_t *inst;
    if (ZrRefSock(fsmcon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    ZrError_t err = MdSockSetOpts(inst->si_socket, windowsize);
    if (err == ZR_OK)
        err = MdSockConnect(inst->si_socket, address, port, timeout);
    linuxif_socket *dead = nullptr;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    if (err != ZR_OK) {
        // The instance stays, empty, until the next close releases it.
        if (fsmcon->fc_flags & FC_SOCK_ASSOCIATED) {
            dead = inst->si_socket;
            inst->si_socket = nullptr;
        }
        fsmcon->fc_flags &= ~FC_SOCK_ASSOCIATED;
    } else {
        fsmcon->fc_flags |= FC_SOCK_ALIVE;
    }
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    if (dead != nullptr)
        MdSockFree(dead);
    (void)ZrDeRefSock(fsmcon, inst);
    ZRTRACE(zrsock_log, 0x2, "ZrSockConnect 0x%p port %u error %d\n", static_cast<void *>(fsmcon), port,
            static_cast<int>(err));
    return err;
}

ZrError_t ZrSockConnect(FsmConnection_t *fsmcon, const in46addr_t *remaddr, uint16_t remport)
{
    return ZrSockConnectTimeout(fsmcon, remaddr, remport, 0, 0);
}

ZrError_t ZrSockOpenTo(FsmConnection_t *fsmcon, int af, const in46addr_t *remaddr, uint16_t remport)
{
    (void)ZrSockInit(fsmcon->fc_sock, af, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    ZrError_t err = ZrSockCreate(fsmcon);
    if (err != ZR_OK)
        return err;
    err = ZrSockConnect(fsmcon, remaddr, remport);
    if (err != ZR_OK)
        (void)ZrSockClose(fsmcon);
    return err;
}

ZrError_t ZrSockSend(FsmRequest_t *req)
{
    FsmConnection_t *fc = req->r_fsmcon;
    SockInstance_t *inst;
    if (ZrRefSock(fc, &inst) != ZR_OK)
        return ZR_EAGAIN;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&req->r_spinlock, &fl);
    FsmReqSet(req, MsgSent | MsgSendBegun);
    req->r_senderror = ZR_OK;
    zr_uio_t *uio = req->r_request->mb_uio;
    linuxif_spinunlock_irqrestore(&req->r_spinlock, fl);
    ZrError_t err = MdSockSend(req, inst->si_socket, uio);
    (void)ZrDeRefSock(fc, inst);
    return err;
}

ZrError_t ZrSockStopIO(FsmConnection_t *fsmcon)
{
    SockInstance_t *inst;
    if (ZrRefSock(fsmcon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    ZrError_t err = inst->si_socket != nullptr ? MdSockShutdown(inst->si_socket, 0) : ZR_OK;
    (void)ZrDeRefSock(fsmcon, inst);
    return err;
}

ZrError_t ZrSockShut(FsmConnection_t *fsmcon)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    for (;;) {
        if (fsmcon->fc_flags & FC_SOCK_CLOSING) {
            ZrError_t w = ZrBcastWait(&fsmcon->fc_sock->s_closesync, 1000000, &fsmcon->fc_spinlock, fl, 1);
            if (w != ZR_OK && w != ZR_ETIME)
                return w;
            linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
            continue;
        }
        if (fsmcon->fc_flags & FC_SOCK_ASSOCIATED) {
            fsmcon->fc_sockgen++;
            fsmcon->fc_flags |= FC_SOCK_CLOSING;
            fsmcon->fc_flags &= ~FC_SOCK_ALIVE;
            linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
            return ZR_OK;
        }
        linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
        return ZR_ENOTCONN;
    }
}

ZrError_t ZrSockClose(FsmConnection_t *fsmcon)
{
    linuxif_irqflags_t fl;
    for (;;) {
        ZrError_t err = ZrSockShut(fsmcon);
        if (err != ZR_OK && err != ZR_ENOTCONN)
            return err;
        if (err == ZR_ENOTCONN) {
            linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
            bool raced = (fsmcon->fc_flags & FC_SOCK_ASSOCIATED) != 0;
            linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
            if (raced) {
                (void)ZrWait(1000000);
                continue;
            }
        }
        break;
    }
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    fsmcon->fc_flags &= ~FC_SOCK_ASSOCIATED;
    SockInstance_t *inst = fsmcon->fc_sock->s_inst;
    linuxif_socket *so = inst != nullptr && fsmcon->fc_sock->s_proto == LINUXIF_IPPROTO_TCP ? inst->si_socket : nullptr;
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    if (inst == nullptr) {
        close_complete(fsmcon, nullptr);
        return ZR_OK;
    }
    // Wakes a receiver or sender blocked on the socket; the kernel socket
    // itself goes with the last reference.
    if (so != nullptr)
        (void)MdSockShutdown(so, 0);
    return ZrDeRefSock(fsmcon, inst);
}

ZrError_t ZrSockCloseFini(FsmConnection_t *fsmcon, SockInstance_t *inst)
{
    linuxif_socket *so = inst->si_socket;
    inst->si_socket = nullptr;
    ZrError_t err = so != nullptr ? MdSockClose(so) : ZR_OK;
    close_complete(fsmcon, inst);
    return err;
}
