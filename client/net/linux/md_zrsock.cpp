// Linux back end of the connection sockets: creation with a bound address
// and port range, options, connect, listen and accept, addresses, receive,
// shutdown and close; and the proxy connection clone.
#include "client/net/zrsock.h"

#include "client/net/zrpxinfo.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"

// Wraps the kernel's socket calls for the connection code: addresses pass in and out as 16-byte
// values with IPv4 in mapped form, and kernel results come back through LinuxErrtoVop. Calls that
// get a connection take its socket instance with ZrRefSock, use si_socket and give the instance
// back; calls that get a linuxif_socket rely on the caller to keep it alive. MdSockCreate and
// MdSockClone also set up the control block inside the connection's ZrSock_t, and SbRelease ends
// that block by freeing the proxy connection and the connection itself.
extern ModuleLogInfo_t md_zrsock_log;

namespace {
const char zr_srcfile[] = "client/net/linux/md_zrsock";

bool is_mapped_v4(const in46addr_t *f_a)
{
    for (int i = 0; i < 8; i++)
        if (f_a->s6_addr[i] != 0)
            return false;
    return f_a->s6_addr[8] == 0 && f_a->s6_addr[9] == 0 && f_a->s6_addr[10] == 0xff && f_a->s6_addr[11] == 0xff;
}

// The kernel's socket address of a 16-byte address (IPv4 in mapped form).
void to_sockaddr(int f_af, const in46addr_t *f_a, uint16_t f_port, linuxif_sockaddr_t *f_sa)
{
    linuxif_memset(f_sa, 0, sizeof *f_sa);
    // The port is copied as it stands, here and in from_sockaddr; neither swaps bytes.
    f_sa->sa_port = f_port;
    if (f_af == LINUXIF_AF_INET) {
        f_sa->sa_family = LINUXIF_AF_INET;
        linuxif_memcpy(f_sa->sa_addr, f_a->s6_addr + 12, 4);
    } else {
        f_sa->sa_family = LINUXIF_AF_INET6;
        linuxif_memcpy(f_sa->sa_addr, f_a->s6_addr, 16);
    }
}

void from_sockaddr(const linuxif_sockaddr_t *f_sa, in46addr_t *f_a, uint16_t *f_port)
{
    linuxif_memset(f_a, 0, sizeof *f_a);
    if (f_sa->sa_family == LINUXIF_AF_INET) {
        f_a->s6_addr[10] = 0xff;
        f_a->s6_addr[11] = 0xff;
        linuxif_memcpy(f_a->s6_addr + 12, f_sa->sa_addr, 4);
    } else {
        linuxif_memcpy(f_a->s6_addr, f_sa->sa_addr, 16);
    }
    *f_port = f_sa->sa_port;
}

bool specific_address(int f_af, const in46addr_t *f_a)
{
    int from = f_af == LINUXIF_AF_INET ? 12 : 0;
    for (int i = from; i < 16; i++)
        if (f_a->s6_addr[i] != 0)
            return true;
    return false;
}

int setopt_int(linuxif_socket *f_so, int f_level, int f_name, int f_value)
{
    return linuxif_sock_setsockopt(f_so, f_level, f_name, &f_value, sizeof f_value);
}

ZrError_t stream_addr(FsmConnection_t *f_fsmcon, in46addr_t *f_ipaddr, uint16_t *f_portp, bool f_peer)
{
    // Zeroed before any return, so a socket that is not a stream yields ZR_OK with a zero address
    // and port 0; callers cannot take ZR_OK alone as proof of an address.
    linuxif_memset(f_ipaddr, 0, sizeof *f_ipaddr);
    *f_portp = 0;
    if (f_fsmcon->fc_sock->s_type != LINUXIF_SOCK_STREAM)
        return ZR_OK;
    SockInstance_t *inst;
    if (ZrRefSock(f_fsmcon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    ZrError_t err = ZR_ENOTCONN;
    if (inst->si_socket != nullptr) {
        linuxif_sockaddr_t sa;
        int rc = f_peer ? linuxif_sock_getpeername(inst->si_socket, &sa) : linuxif_sock_getname(inst->si_socket, &sa);
        err = LinuxErrtoVop(rc);
        if (rc == 0)
            from_sockaddr(&sa, f_ipaddr, f_portp);
    }
    (void)ZrDeRefSock(f_fsmcon, inst);
    return err;
}

} // namespace

// On success the caller owns the socket in *f_sop; on failure *f_sop is null and nothing is left
// to free.
ZrError_t MdSockCreate(linuxif_socket **f_sop, FsmConnection_t *f_fsmcon, int f_af, int f_type, int f_proto,
                       const in46addr_t *f_ipaddr, uint16_t f_minport, uint16_t f_maxport, uint32_t f_recbufsize,
                       uint32_t f_recbufcnt)
{
    (void)f_recbufcnt;
    *f_sop = nullptr;
    linuxif_socket *so = nullptr;
    int rc = linuxif_sock_create(f_af, f_type, f_proto, &so);
    if (rc != 0)
        return LinuxErrtoVop(rc);
    // With no address, or a wildcard one, there is no bind and the port range has no effect.
    if (f_ipaddr != nullptr && specific_address(f_af, f_ipaddr)) {
        // With both ports 0 the loop below runs once, for port 0, which lets the kernel choose a
        // free port.
        uint32_t first = 0, last = 0;
        if (f_minport != 0 || f_maxport != 0) {
            // A missing minimum becomes 49152; a missing maximum, or one below the start, becomes
            // 65535. So 0 and 50000 try 49152 to 50000, while 6000 and 5000 try 6000 to 65535.
            first = f_minport != 0 ? f_minport : 49152;
            last = f_maxport != 0 && f_maxport >= first ? f_maxport : 65535;
            if (setopt_int(so, LINUXIF_SOL_SOCKET, LINUXIF_SO_REUSEADDR, 1) != 0)
                ZRTRACE(md_zrsock_log, 0x1, "MdSockCreate: SO_REUSEADDR failed\n");
        }
        rc = -LINUXIF_EADDRINUSE;
        // Any bind error moves on to the next port, and the last one's error is returned. The
        // counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0 and never pass
        // last.
        for (uint32_t port = first; port <= last; port++) {
            linuxif_sockaddr_t sa;
            to_sockaddr(f_af, f_ipaddr, static_cast<uint16_t>(port), &sa);
            rc = linuxif_sock_bind(so, &sa);
            if (rc == 0)
                break;
        }
        if (rc != 0) {
            linuxif_sock_release(so);
            return LinuxErrtoVop(rc);
        }
    }
    // Comes after the bind, so a failed creation leaves the control block untouched. The block
    // keeps the address pointer, not a copy, so f_ipaddr has to outlive it.
    if (f_recbufsize != 0)
        MdSbInit(f_fsmcon, f_ipaddr, f_recbufsize);
    *f_sop = so;
    return ZR_OK;
}

void MdSockFree(linuxif_socket *f_so) { linuxif_sock_release(f_so); }

ZrError_t MdSockSetOpts(linuxif_socket *f_so, uint32_t f_windowsize)
{
    int rc;
    if (f_windowsize != 0) {
        // The option is a signed int: a window of 0x80000000 is cut to 0x7fffffff instead of
        // turning negative.
        int ws = f_windowsize > 0x7fffffffu ? 0x7fffffff : static_cast<int>(f_windowsize);
        // The FORCE options may exceed the system-wide buffer limits, to which plain SO_RCVBUF and
        // SO_SNDBUF are cut.
        rc = setopt_int(f_so, LINUXIF_SOL_SOCKET, LINUXIF_SO_RCVBUFFORCE, ws);
        if (rc == 0)
            rc = setopt_int(f_so, LINUXIF_SOL_SOCKET, LINUXIF_SO_SNDBUFFORCE, ws);
        if (rc != 0)
            return LinuxErrtoVop(rc);
    }
    // Read back for the trace, since the kernel may settle on another size than the one asked for.
    int rcv = 0, snd = 0, len = sizeof rcv;
    (void)linuxif_sock_getsockopt(f_so, LINUXIF_SOL_SOCKET, LINUXIF_SO_RCVBUF, &rcv, &len);
    len = sizeof snd;
    (void)linuxif_sock_getsockopt(f_so, LINUXIF_SOL_SOCKET, LINUXIF_SO_SNDBUF, &snd, &len);
    ZRTRACE(md_zrsock_log, 0x2, "MdSockSetOpts: rcvbuf %d sndbuf %d\n", rcv, snd);
    rc = setopt_int(f_so, LINUXIF_SOL_SOCKET, LINUXIF_SO_KEEPALIVE, 1);
    if (rc == 0)
        rc = setopt_int(f_so, LINUXIF_SOL_TCP, LINUXIF_TCP_NODELAY, 1);
    return LinuxErrtoVop(rc);
}

ZrError_t MdSockConnect(linuxif_socket *f_so, const in46addr_t *f_remaddr, uint16_t f_remport, uint32_t f_timeout)
{
    (void)f_timeout;
    linuxif_sockaddr_t sa;
    to_sockaddr(is_mapped_v4(f_remaddr) ? LINUXIF_AF_INET : LINUXIF_AF_INET6, f_remaddr, f_remport, &sa);
    return LinuxErrtoVop(linuxif_sock_connect(f_so, &sa, 0));
}

ZrError_t MdSockListen(FsmConnection_t *f_fsmcon, int f_backlog)
{
    if (f_fsmcon->fc_sock->s_type != LINUXIF_SOCK_STREAM)
        return ZR_OK;
    SockInstance_t *inst;
    if (ZrRefSock(f_fsmcon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    ZrError_t err = inst->si_socket != nullptr ? LinuxErrtoVop(linuxif_sock_listen(inst->si_socket, f_backlog))
                                               : ZR_ENOTCONN;
    (void)ZrDeRefSock(f_fsmcon, inst);
    return err;
}

ZrError_t MdSockAccept(FsmConnection_t *f_listencon, linuxif_socket **f_newsockp)
{
    *f_newsockp = nullptr;
    ZrSock_t *listen_sock = f_listencon->fc_sock;
    ZR_KASSERT(listen_sock->s_type == LINUXIF_SOCK_STREAM);
    SockInstance_t *inst;
    if (ZrRefSock(f_listencon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    // Stays the result when the instance has no socket; *f_newsockp is then still null.
    ZrError_t err = ZR_ENOTCONN;
    if (inst->si_socket != nullptr)
        err = LinuxErrtoVop(linuxif_sock_accept(inst->si_socket, f_newsockp, 0));
    (void)ZrDeRefSock(f_listencon, inst);
    return err;
}

ZrError_t MdSockGetRemoteAddr(FsmConnection_t *f_fsmcon, in46addr_t *f_ipaddr, uint16_t *f_portp)
{
    return stream_addr(f_fsmcon, f_ipaddr, f_portp, true);
}

ZrError_t MdSockGetLocalAddr(FsmConnection_t *f_fsmcon, in46addr_t *f_ipaddr, uint16_t *f_portp)
{
    return stream_addr(f_fsmcon, f_ipaddr, f_portp, false);
}

static ZrError_t sock_recv(linuxif_socket *f_so, void *f_buf, uint32_t f_len, int f_flags, uint32_t *f_xferlenp)
{
    linuxif_iovec_t iov = {f_buf, f_len};
    long n = linuxif_sock_recvmsg(f_so, &iov, 1, f_len, f_flags);
    // Zero bytes is not an error: it returns ZR_OK with a length of 0, which on a stream means the
    // peer has closed, so callers must check the length too.
    if (n < 0) {
        *f_xferlenp = 0;
        return LinuxErrtoVop(static_cast<int>(n));
    }
    *f_xferlenp = static_cast<uint32_t>(n);
    return ZR_OK;
}

ZrError_t MdSockRecv(linuxif_socket *f_so, void *f_buf, uint32_t f_len, uint32_t *f_xferlenp)
{
    // MSG_WAITALL waits for the full length, yet a close, an error or a signal can still cut it
    // short.
    return sock_recv(f_so, f_buf, f_len, LINUXIF_MSG_WAITALL, f_xferlenp);
}

ZrError_t MdSockRecvSome(linuxif_socket *f_so, void *f_buf, uint32_t f_len, uint32_t *f_xferlenp)
{
    return sock_recv(f_so, f_buf, f_len, 0, f_xferlenp);
}

ZrError_t MdSockShutdown(linuxif_socket *f_so, int f_abort)
{
    (void)f_abort;
    return LinuxErrtoVop(linuxif_sock_shutdown(f_so, LINUXIF_SHUT_RDWR));
}

ZrError_t MdSockClose(linuxif_socket *f_so)
{
    // The shutdown ends both directions before the reference goes. Its error is returned, but the
    // socket is released either way and must not be used again.
    ZrError_t err = MdSockShutdown(f_so, 0);
    linuxif_sock_release(f_so);
    return err;
}

ZrError_t MdSockClone(MountInfo_t *f_mi, FsmConnection_t *f_master, const ProxyNicArgs_t *f_nicargs,
                      FsmConnection_t **f_proxyp)
{
    ZrError_t err = AllocPxFsmCon(f_mi, f_master->fc_fsname, f_nicargs, f_proxyp);
    if (err != ZR_OK)
        return err;
    ZrSock_t *sock = (*f_proxyp)->fc_sock;
    sock->s_proto = LINUXIF_IPPROTO_TCP;
    sock->s_type = LINUXIF_SOCK_STREAM;
    // Hands over a pointer into f_nicargs, which therefore has to live as long as the proxy's
    // control block. No socket is created here; just protocol and type are recorded.
    MdSbInit(*f_proxyp, &f_nicargs->pn_nicip, f_nicargs->pn_sbsize);
    return ZR_OK;
}

void PxLogConnect(const in46addr_t *f_ipaddr, uint16_t f_port)
{
    char text[46];
    ZrInetNtoA(text, f_ipaddr->s6_addr);
    sLog(6, "Proxy Server client connect from '%s:%d'", text, f_port);
}

// ---------------------------------------------------------------------------
// Socket-buffer control block.

void MdSbInit(FsmConnection_t *f_fsmcon, const in46addr_t *f_localaddr, uint32_t f_recbufsize)
{
    ZrSbCtl_t *sbctl = &f_fsmcon->fc_sock->s_sbctl;
    // A repeated call changes nothing: the address and buffer size of the first call stay.
    if (sbctl->sb_flags & SB_INIT)
        return;
    ZR_KASSERT(sbctl->sb_flags == 0);
    linuxif_memset(sbctl, 0, sizeof *sbctl);
    sbctl->sb_refcnt = 2;
    linuxif_spinlock_init(&sbctl->sb_spinlock);
    sbctl->sb_fsmcon = f_fsmcon;
    sbctl->sb_nicip = f_localaddr;
    sbctl->sb_recbufcnt = 2;
    sbctl->sb_recbufsize = f_recbufsize;
    // Set last, because SB_INIT is what marks the fields above as filled.
    sbctl->sb_flags = SB_INIT | SB_INIT2;
}

void SbRelease(ZrSbCtl_t *f_sbctl)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_sbctl->sb_spinlock, &fl);
    // The block must be initialized and already marked dead. The reference count is not looked at
    // here, so the caller decides when the release is due.
    ZR_KASSERT((f_sbctl->sb_flags & (SB_INIT | SB_DEAD)) == (SB_INIT | SB_DEAD));
    f_sbctl->sb_flags |= SB_RELEASED;
    f_sbctl->sb_recbufcnt = 0;
    void *px = f_sbctl->sb_pxcon;
    f_sbctl->sb_pxcon = nullptr;
    FsmConnection_t *fc = f_sbctl->sb_fsmcon;
    linuxif_spinunlock_irqrestore(&f_sbctl->sb_spinlock, fl);
    // Both frees wait until the spinlock is dropped: the lock lies in the block, and the block
    // belongs to fc. Nothing may touch f_sbctl after FreeFsmCon.
    FreePxCon(px);
    FreeFsmCon(fc);
}

// SbRelease later hands this pointer to FreePxCon, so the control block takes over its ownership.
void SetPxCon(FsmConnection_t *f_fsmcon, void *f_pxcon) { f_fsmcon->fc_sock->s_sbctl.sb_pxcon = f_pxcon; }
