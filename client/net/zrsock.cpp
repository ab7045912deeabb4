// Socket instances of the connections: creation and attachment, references,
// connect, whole-message sends, and the two-step close.
#include "client/net/zrsock.h"

#include "client/vfs/debuglog.h"

// Pairs each connection with one kernel socket at a time through a counted instance, and moves the
// pair from attachment through connect and sends to close. A user takes a reference, makes its
// socket call with fc_spinlock dropped, and gives the reference back; whoever drops the last one
// closes the socket. FC_SOCK_ASSOCIATED admits new users and FC_SOCK_CLOSING holds back a second
// closer until the last reference is gone. ZrSockInit has to fill in family, type and protocol
// before a socket is created.
extern ModuleLogInfo_t zrsock_log;

// Counts instances, not open sockets: one emptied by a failed connect stays counted until
// close_complete frees it.
int Jsocks = 0;

namespace {

// The close of an instance is complete: its kernel socket is closed. The
// connection learns it only while the instance is still its current one.
void close_complete(FsmConnection_t *f_fc, SockInstance_t *f_inst)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    // When ZrSockAssociate has already put a new instance in place, the flags describe that one
    // and must stay untouched; only the old memory goes. A null f_inst matches a connection
    // without an instance, which is then just marked closed.
    if (f_fc->fc_sock->s_inst == f_inst) {
        f_fc->fc_sock->s_inst = nullptr;
        f_fc->fc_flags &= ~FC_SOCK_CLOSING;
        f_fc->fc_flags |= FC_SOCK_CLOSED;
        // Wakes closers waiting in ZrSockShut; they take fc_spinlock again and recheck the flags.
        ZrBcastRelease(&f_fc->fc_sock->s_closesync);
    }
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    if (f_inst != nullptr) {
        __atomic_sub_fetch(&Jsocks, 1, __ATOMIC_RELAXED);
        zrZoneFree(f_inst, sizeof(SockInstance_t), rawZone);
    }
}

void any_address(int f_af, in46addr_t *f_a)
{
    linuxif_memset(f_a, 0, sizeof *f_a);
    if (f_af == LINUXIF_AF_INET) {
        f_a->s6_addr[10] = 0xff;
        f_a->s6_addr[11] = 0xff;
    }
}

} // namespace

ZrError_t ZrSockInit(ZrSock_t *f_sock, int f_af, int f_type, int f_proto)
{
    f_sock->s_af = f_af;
    f_sock->s_type = f_type;
    f_sock->s_proto = f_proto;
    return ZR_OK;
}

ZrError_t ZrSockCreateWithOptions(FsmConnection_t *f_fsmcon, const in46addr_t *f_ipaddr, uint16_t f_minport,
                                  uint16_t f_maxport, uint32_t f_recbufsize, uint32_t f_recbufcnt)
{
    ZrSock_t *sock = f_fsmcon->fc_sock;
    linuxif_socket *so = nullptr;
    ZrError_t err = MdSockCreate(&so, f_fsmcon, sock->s_af, sock->s_type, sock->s_proto, f_ipaddr, f_minport, f_maxport,
                                 f_recbufsize, f_recbufcnt);
    if (err != ZR_OK)
        return err;
    // Success hands the socket to the instance. On failure nothing else refers to it, so it is
    // freed here.
    err = ZrSockAssociate(f_fsmcon, so, 1);
    if (err != ZR_OK)
        MdSockFree(so);
    return err;
}

ZrError_t ZrSockCreate(FsmConnection_t *f_fsmcon)
{
    in46addr_t any;
    any_address(f_fsmcon->fc_sock->s_af, &any);
    return ZrSockCreateWithOptions(f_fsmcon, &any, 0, 0, 0, 0);
}

ZrError_t ZrSockCreateWithLocalAddr(FsmConnection_t *f_fsmcon, const in46addr_t *f_local_ipaddr, uint16_t f_minport,
                                    uint16_t f_maxport)
{
    return ZrSockCreateWithOptions(f_fsmcon, f_local_ipaddr, f_minport, f_maxport, 0, 0);
}

// Wraps f_so in a new instance and makes it the connection's current one. On ZR_ENOMEM the caller
// still owns f_so and the connection is unchanged. Pass f_ok_to_sleep as 0 where sleeping is not
// allowed.
ZrError_t ZrSockAssociate(FsmConnection_t *f_fsmcon, linuxif_socket *f_so, int f_ok_to_sleep)
{
    SockInstance_t *inst = static_cast<SockInstance_t *>(
        zrZoneAlloc(sizeof(SockInstance_t), f_ok_to_sleep ? ALLOC_NORM : ALLOC_NOSLEEP, rawZone));
    if (inst == nullptr)
        return ZR_ENOMEM;
    inst->si_connection = f_fsmcon;
    inst->si_socket = f_so;
    // This first reference is the connection's own; ZrSockClose gives it up.
    inst->si_refcnt = 1;
    __atomic_add_fetch(&Jsocks, 1, __ATOMIC_RELAXED);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    SockInstance_t *old = f_fsmcon->fc_sock->s_inst;
    // Flags and s_inst change under one hold of the lock, so ZrRefSock cannot see the new flag
    // with the old instance.
    f_fsmcon->fc_flags |= FC_SOCK_ASSOCIATED;
    f_fsmcon->fc_flags &= ~FC_SOCK_CLOSED;
    f_fsmcon->fc_sock->s_inst = inst;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    // An instance left behind by a failed connect goes with the
    // connection's reference to it.
    if (old != nullptr)
        (void)ZrDeRefSock(f_fsmcon, old);
    return ZR_OK;
}

// Each success must be paired with one ZrDeRefSock. After a failed connect s_inst is still set but
// FC_SOCK_ASSOCIATED is clear, so the answer is ZR_EAGAIN and *f_instp is null.
ZrError_t ZrRefSock(FsmConnection_t *f_fsmcon, SockInstance_t **f_instp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    SockInstance_t *inst = nullptr;
    if ((f_fsmcon->fc_flags & FC_SOCK_ASSOCIATED) && f_fsmcon->fc_sock->s_inst != nullptr) {
        inst = f_fsmcon->fc_sock->s_inst;
        inst->si_refcnt++;
    }
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    *f_instp = inst;
    return inst != nullptr ? ZR_OK : ZR_EAGAIN;
}

// Example: with a sender active the count is 2. ZrSockClose lowers it to 1 and returns ZR_OK; the
// sender's own call lowers it to 0, closes the kernel socket and completes the close.
ZrError_t ZrDeRefSock(FsmConnection_t *f_fsmcon, SockInstance_t *f_inst)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    bool last = --f_inst->si_refcnt == 0;
    // The socket is detached under the lock but closed after it is dropped. It is null here if a
    // failed connect already freed it.
    linuxif_socket *so = last ? f_inst->si_socket : nullptr;
    if (last)
        f_inst->si_socket = nullptr;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    if (!last)
        return ZR_OK;
    ZrError_t err = so != nullptr ? MdSockClose(so) : ZR_OK;
    close_complete(f_fsmcon, f_inst);
    return err;
}

ZrError_t ZrSockConnectTimeout(FsmConnection_t *f_fsmcon, const in46addr_t *f_address, uint16_t f_port,
                               uint32_t f_windowsize, uint32_t f_timeout)
{
    SockInstance_t *inst;
    if (ZrRefSock(f_fsmcon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    ZrError_t err = MdSockSetOpts(inst->si_socket, f_windowsize);
    if (err == ZR_OK)
        err = MdSockConnect(inst->si_socket, f_address, f_port, f_timeout);
    // Freed only after the spinlock is released. If a concurrent ZrSockClose has cleared
    // FC_SOCK_ASSOCIATED, the socket is left to the last reference, so it is not freed twice.
    linuxif_socket *dead = nullptr;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    if (err != ZR_OK) {
        // The instance stays, empty, until the next close releases it.
        if (f_fsmcon->fc_flags & FC_SOCK_ASSOCIATED) {
            dead = inst->si_socket;
            inst->si_socket = nullptr;
        }
        f_fsmcon->fc_flags &= ~FC_SOCK_ASSOCIATED;
    } else {
        f_fsmcon->fc_flags |= FC_SOCK_ALIVE;
    }
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    if (dead != nullptr)
        MdSockFree(dead);
    (void)ZrDeRefSock(f_fsmcon, inst);
    ZRTRACE(zrsock_log, 0x2, "ZrSockConnect 0x%p port %u error %d\n", static_cast<void *>(f_fsmcon), f_port,
            static_cast<int>(err));
    return err;
}

ZrError_t ZrSockConnect(FsmConnection_t *f_fsmcon, const in46addr_t *f_remaddr, uint16_t f_remport)
{
    return ZrSockConnectTimeout(f_fsmcon, f_remaddr, f_remport, 0, 0);
}

ZrError_t ZrSockOpenTo(FsmConnection_t *f_fsmcon, int f_af, const in46addr_t *f_remaddr, uint16_t f_remport)
{
    (void)ZrSockInit(f_fsmcon->fc_sock, f_af, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    ZrError_t err = ZrSockCreate(f_fsmcon);
    if (err != ZR_OK)
        return err;
    err = ZrSockConnect(f_fsmcon, f_remaddr, f_remport);
    // The failed connect left an empty instance with the connection's reference; this close drops
    // it from 1 to 0 and frees it.
    if (err != ZR_OK)
        (void)ZrSockClose(f_fsmcon);
    return err;
}

ZrError_t ZrSockSend(FsmRequest_t *f_req)
{
    FsmConnection_t *fc = f_req->r_fsmcon;
    SockInstance_t *inst;
    if (ZrRefSock(fc, &inst) != ZR_OK)
        return ZR_EAGAIN;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_req->r_spinlock, &fl);
    // Marked before any byte leaves, and only once a socket is held: a request refused with
    // ZR_EAGAIN keeps its flags as they were.
    FsmReqSet(f_req, MsgSent | MsgSendBegun);
    f_req->r_senderror = ZR_OK;
    zr_uio_t *uio = f_req->r_request->mb_uio;
    linuxif_spinunlock_irqrestore(&f_req->r_spinlock, fl);
    ZrError_t err = MdSockSend(f_req, inst->si_socket, uio);
    (void)ZrDeRefSock(fc, inst);
    return err;
}

// Shuts the socket down but keeps the instance attached and the flags unchanged, so ZrSockClose is
// still needed afterwards.
ZrError_t ZrSockStopIO(FsmConnection_t *f_fsmcon)
{
    SockInstance_t *inst;
    if (ZrRefSock(f_fsmcon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    ZrError_t err = inst->si_socket != nullptr ? MdSockShutdown(inst->si_socket, 0) : ZR_OK;
    (void)ZrDeRefSock(f_fsmcon, inst);
    return err;
}

// First step of a close. ZR_OK means this caller set FC_SOCK_CLOSING and must go on to release the
// instance, because later closers wait until close_complete clears the flag. ZR_ENOTCONN means
// nothing is associated.
ZrError_t ZrSockShut(FsmConnection_t *f_fsmcon)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    for (;;) {
        if (f_fsmcon->fc_flags & FC_SOCK_CLOSING) {
            // The wait gives up the spinlock, hence the fresh lock before the next pass and the
            // bare return on error. A timeout merely rechecks the flag.
            ZrError_t w = ZrBcastWait(&f_fsmcon->fc_sock->s_closesync, 1000000, &f_fsmcon->fc_spinlock, fl, 1);
            if (w != ZR_OK && w != ZR_ETIME)
                return w;
            linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
            continue;
        }
        if (f_fsmcon->fc_flags & FC_SOCK_ASSOCIATED) {
            // Read without the lock by the input thread.
            __atomic_add_fetch(&f_fsmcon->fc_sockgen, 1, __ATOMIC_RELEASE);
            f_fsmcon->fc_flags |= FC_SOCK_CLOSING;
            f_fsmcon->fc_flags &= ~FC_SOCK_ALIVE;
            linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
            return ZR_OK;
        }
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
        return ZR_ENOTCONN;
    }
}

ZrError_t ZrSockClose(FsmConnection_t *f_fsmcon)
{
    linuxif_irqflags_t fl;
    for (;;) {
        ZrError_t err = ZrSockShut(f_fsmcon);
        if (err != ZR_OK && err != ZR_ENOTCONN)
            return err;
        if (err == ZR_ENOTCONN) {
            linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
            // A new instance may have been attached since ZrSockShut found none; then the close
            // starts over so that it too goes through the closing state.
            bool raced = (f_fsmcon->fc_flags & FC_SOCK_ASSOCIATED) != 0;
            linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
            if (raced) {
                (void)ZrWait(1000000);
                continue;
            }
        }
        break;
    }
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // From here ZrRefSock refuses new users, so the count can only fall.
    f_fsmcon->fc_flags &= ~FC_SOCK_ASSOCIATED;
    SockInstance_t *inst = f_fsmcon->fc_sock->s_inst;
    // Used after the lock is dropped; the connection's reference, given up last, keeps the
    // instance until the shutdown call has returned.
    linuxif_socket *so =
        inst != nullptr && f_fsmcon->fc_sock->s_proto == LINUXIF_IPPROTO_TCP ? inst->si_socket : nullptr;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    if (inst == nullptr) {
        close_complete(f_fsmcon, nullptr);
        return ZR_OK;
    }
    // Wakes a receiver or sender blocked on the socket; the kernel socket
    // itself goes with the last reference.
    if (so != nullptr)
        (void)MdSockShutdown(so, 0);
    return ZrDeRefSock(f_fsmcon, inst);
}

// Closes the instance without looking at si_refcnt or taking fc_spinlock around the socket
// pointer, so no other user may still hold a reference. f_inst is freed on return.
ZrError_t ZrSockCloseFini(FsmConnection_t *f_fsmcon, SockInstance_t *f_inst)
{
    linuxif_socket *so = f_inst->si_socket;
    f_inst->si_socket = nullptr;
    ZrError_t err = so != nullptr ? MdSockClose(so) : ZR_OK;
    close_complete(f_fsmcon, f_inst);
    return err;
}
