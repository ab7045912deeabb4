// Linux back end of the connection sockets: creation with a bound address
// and port range, options, connect, listen and accept, addresses, receive,
// shutdown and close; and the proxy connection clone.
#include "client/net/zrsock.h"

#include "client/net/zrpxinfo.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"

extern ModuleLogInfo_t md_zrsock_log;

namespace {
const char zr_srcfile[] = "client/net/linux/md_zrsock";

bool is_mapped_v4(const in46addr_t *a)
{
    for (int i = 0; i < 8; i++)
        if (a->s6_addr[i] != 0)
            return false;
    return a->s6_addr[8] == 0 && a->s6_addr[9] == 0 && a->s6_addr[10] == 0xff && a->s6_addr[11] == 0xff;
}

// The kernel's socket address of a 16-byte address (IPv4 in mapped form).
void to_sockaddr(int af, const in46addr_t *a, uint16_t port, linuxif_sockaddr_t *sa)
{
    linuxif_memset(sa, 0, sizeof *sa);
    sa->sa_port = port;
    if (af == LINUXIF_AF_INET) {
        sa->sa_family = LINUXIF_AF_INET;
        linuxif_memcpy(sa->sa_addr, a->s6_addr + 12, 4);
    } else {
        sa->sa_family = LINUXIF_AF_INET6;
        linuxif_memcpy(sa->sa_addr, a->s6_addr, 16);
    }
}

void from_sockaddr(const linuxif_sockaddr_t *sa, in46addr_t *a, uint16_t *port)
{
    linuxif_memset(a, 0, sizeof *a);
    if (sa->sa_family == LINUXIF_AF_INET) {
        a->s6_addr[10] = 0xff;
        a->s6_addr[11] = 0xff;
        linuxif_memcpy(a->s6_addr + 12, sa->sa_addr, 4);
    } else {
        linuxif_memcpy(a->s6_addr, sa->sa_addr, 16);
    }
    *port = sa->sa_port;
}

bool specific_address(int af, const in46addr_t *a)
{
    int from = af == LINUXIF_AF_INET ? 12 : 0;
    for (int i = from; i < 16; i++)
        if (a->s6_addr[i] != 0)
            return true;
    return false;
}

int setopt_int(linuxif_socket *so, int level, int name, int value)
{
    return linuxif_sock_setsockopt(so, level, name, &value, sizeof value);
}

ZrError_t stream_addr(FsmConnection_t *fsmcon, in46addr_t *ipaddr, uint16_t *portp, bool peer)
{
    linuxif_memset(ipaddr, 0, sizeof *ipaddr);
    *portp = 0;
    if (fsmcon->fc_sock->s_type != LINUXIF_SOCK_STREAM)
        return ZR_OK;
    SockInstance_t *inst;
    if (ZrRefSock(fsmcon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    ZrError_t err = ZR_ENOTCONN;
    if (inst->si_socket != nullptr) {
        linuxif_sockaddr_t sa;
        int rc = peer ? linuxif_sock_getpeername(inst->si_socket, &sa) : linuxif_sock_getname(inst->si_socket, &sa);
        err = LinuxErrtoVop(rc);
        if (rc == 0)
            from_sockaddr(&sa, ipaddr, portp);
    }
    (void)ZrDeRefSock(fsmcon, inst);
    return err;
}

} // namespace

ZrError_t MdSockCreate(linuxif_socket **sop, FsmConnection_t *fsmcon, int af, int type, int proto,
                       const in46addr_t *ipaddr, uint16_t minport, uint16_t maxport, uint32_t recbufsize,
                       uint32_t recbufcnt)
{
    (void)recbufcnt;
    *sop = nullptr;
    linuxif_socket *so = nullptr;
    int rc = linuxif_sock_create(af, type, proto, &so);
    if (rc != 0)
        return LinuxErrtoVop(rc);
    if (ipaddr != nullptr && specific_address(af, ipaddr)) {
        uint32_t first = 0, last = 0;
        if (minport != 0 || maxport != 0) {
            first = minport != 0 ? minport : 49152;
            last = maxport != 0 && maxport >= first ? maxport : 65535;
            if (setopt_int(so, LINUXIF_SOL_SOCKET, LINUXIF_SO_REUSEADDR, 1) != 0)
                ZRTRACE(md_zrsock_log, 0x1, "MdSockCreate: SO_REUSEADDR failed\n");
        }
        rc = -LINUXIF_EADDRINUSE;
        for (uint32_t port = first; port <= last; port++) {
            linuxif_sockaddr_t sa;
            to_sockaddr(af, ipaddr, static_cast<uint16_t>(port), &sa);
            rc = linuxif_sock_bind(so, &sa);
            if (rc == 0)
                break;
        }
        if (rc != 0) {
            linuxif_sock_release(so);
            return LinuxErrtoVop(rc);
        }
    }
    if (recbufsize != 0)
        MdSbInit(fsmcon, ipaddr, recbufsize);
    *sop = so;
    return ZR_OK;
}

void MdSockFree(linuxif_socket *so) { linuxif_sock_release(so); }

ZrError_t MdSockSetOpts(linuxif_socket *so, uint32_t windowsize)
{
    int rc;
    if (windowsize != 0) {
        int ws = windowsize > 0x7fffffffu ? 0x7fffffff : static_cast<int>(windowsize);
        rc = setopt_int(so, LINUXIF_SOL_SOCKET, LINUXIF_SO_RCVBUFFORCE, ws);
        if (rc == 0)
            rc = setopt_int(so, LINUXIF_SOL_SOCKET, LINUXIF_SO_SNDBUFFORCE, ws);
        if (rc != 0)
            return LinuxErrtoVop(rc);
    }
    int rcv = 0, snd = 0, len = sizeof rcv;
    (void)linuxif_sock_getsockopt(so, LINUXIF_SOL_SOCKET, LINUXIF_SO_RCVBUF, &rcv, &len);
    len = sizeof snd;
    (void)linuxif_sock_getsockopt(so, LINUXIF_SOL_SOCKET, LINUXIF_SO_SNDBUF, &snd, &len);
    ZRTRACE(md_zrsock_log, 0x2, "MdSockSetOpts: rcvbuf %d sndbuf %d\n", rcv, snd);
    rc = setopt_int(so, LINUXIF_SOL_SOCKET, LINUXIF_SO_KEEPALIVE, 1);
    if (rc == 0)
        rc = setopt_int(so, LINUXIF_SOL_TCP, LINUXIF_TCP_NODELAY, 1);
    return LinuxErrtoVop(rc);
}

ZrError_t MdSockConnect(linuxif_socket *so, const in46addr_t *remaddr, uint16_t remport, uint32_t timeout)
{
    (void)timeout;
    linuxif_sockaddr_t sa;
    to_sockaddr(is_mapped_v4(remaddr) ? LINUXIF_AF_INET : LINUXIF_AF_INET6, remaddr, remport, &sa);
    return LinuxErrtoVop(linuxif_sock_connect(so, &sa, 0));
}

ZrError_t MdSockListen(FsmConnection_t *fsmcon, int backlog)
{
    if (fsmcon->fc_sock->s_type != LINUXIF_SOCK_STREAM)
        return ZR_OK;
    SockInstance_t *inst;
    if (ZrRefSock(fsmcon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    ZrError_t err = inst->si_socket != nullptr ? LinuxErrtoVop(linuxif_sock_listen(inst->si_socket, backlog))
                                               : ZR_ENOTCONN;
    (void)ZrDeRefSock(fsmcon, inst);
    return err;
}

ZrError_t MdSockAccept(FsmConnection_t *listencon, linuxif_socket **newsockp)
{
    *newsockp = nullptr;
    ZrSock_t *listen_sock = listencon->fc_sock;
    ZR_KASSERT(listen_sock->s_type == LINUXIF_SOCK_STREAM);
    SockInstance_t *inst;
    if (ZrRefSock(listencon, &inst) != ZR_OK)
        return ZR_EAGAIN;
    ZrError_t err = ZR_ENOTCONN;
    if (inst->si_socket != nullptr)
        err = LinuxErrtoVop(linuxif_sock_accept(inst->si_socket, newsockp, 0));
    (void)ZrDeRefSock(listencon, inst);
    return err;
}

ZrError_t MdSockGetRemoteAddr(FsmConnection_t *fsmcon, in46addr_t *ipaddr, uint16_t *portp)
{
    return stream_addr(fsmcon, ipaddr, portp, true);
}

ZrError_t MdSockGetLocalAddr(FsmConnection_t *fsmcon, in46addr_t *ipaddr, uint16_t *portp)
{
    return stream_addr(fsmcon, ipaddr, portp, false);
}

static ZrError_t sock_recv(linuxif_socket *so, void *buf, uint32_t len, int flags, uint32_t *xferlenp)
{
    linuxif_iovec_t iov = {buf, len};
    long n = linuxif_sock_recvmsg(so, &iov, 1, len, flags);
    if (n < 0) {
        *xferlenp = 0;
        return LinuxErrtoVop(static_cast<int>(n));
    }
    *xferlenp = static_cast<uint32_t>(n);
    return ZR_OK;
}

ZrError_t MdSockRecv(linuxif_socket *so, void *buf, uint32_t len, uint32_t *xferlenp)
{
    return sock_recv(so, buf, len, LINUXIF_MSG_WAITALL, xferlenp);
}

ZrError_t MdSockRecvSome(linuxif_socket *so, void *buf, uint32_t len, uint32_t *xferlenp)
{
    return sock_recv(so, buf, len, 0, xferlenp);
}

ZrError_t MdSockShutdown(linuxif_socket *so, int abort)
{
    (void)abort;
    return LinuxErrtoVop(linuxif_sock_shutdown(so, LINUXIF_SHUT_RDWR));
}

ZrError_t MdSockClose(linuxif_socket *so)
{
    ZrError_t err = MdSockShutdown(so, 0);
    linuxif_sock_release(so);
    return err;
}

ZrError_t MdSockClone(MountInfo_t *mi, FsmConnection_t *master, const ProxyNicArgs_t *nicargs,
                      FsmConnection_t **proxyp)
{
    ZrError_t err = AllocPxFsmCon(mi, master->fc_fsname, nicargs, proxyp);
    if (err != ZR_OK)
        return err;
    ZrSock_t *sock = (*proxyp)->fc_sock;
    sock->s_proto = LINUXIF_IPPROTO_TCP;
    sock->s_type = LINUXIF_SOCK_STREAM;
    MdSbInit(*proxyp, &nicargs->pn_nicip, nicargs->pn_sbsize);
    return ZR_OK;
}

void PxLogConnect(const in46addr_t *ipaddr, uint16_t port)
{
    char text[46];
    ZrInetNtoA(text, ipaddr->s6_addr);
    sLog(6, "Proxy Server client connect from '%s:%d'", text, port);
}

// ---------------------------------------------------------------------------
// Socket-buffer control block.

void MdSbInit(FsmConnection_t *fsmcon, const in46addr_t *localaddr, uint32_t recbufsize)
{
    ZrSbCtl_t *sbctl = &fsmcon->fc_sock->s_sbctl;
    if (sbctl->sb_flags & SB_INIT)
        return;
    ZR_KASSERT(sbctl->sb_flags == 0);
    linuxif_memset(sbctl, 0, sizeof *sbctl);
    sbctl->sb_refcnt = 2;
    linuxif_spinlock_init(&sbctl->sb_spinlock);
    sbctl->sb_fsmcon = fsmcon;
    sbctl->sb_nicip = localaddr;
    sbctl->sb_recbufcnt = 2;
    sbctl->sb_recbufsize = recbufsize;
    sbctl->sb_flags = SB_INIT | SB_INIT2;
}

void SbRelease(ZrSbCtl_t *sbctl)
{
    ZrSbCtl_t *f_sbctl = sbctl;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&sbctl->sb_spinlock, &fl);
    ZR_KASSERT((f_sbctl->sb_flags & (SB_INIT | SB_DEAD)) == (SB_INIT | SB_DEAD));
    sbctl->sb_flags |= SB_RELEASED;
    sbctl->sb_recbufcnt = 0;
    void *px = sbctl->sb_pxcon;
    sbctl->sb_pxcon = nullptr;
    FsmConnection_t *fc = sbctl->sb_fsmcon;
    linuxif_spinunlock_irqrestore(&sbctl->sb_spinlock, fl);
    FreePxCon(px);
    FreeFsmCon(fc);
}

void SetPxCon(FsmConnection_t *fsmcon, void *pxcon) { fsmcon->fc_sock->s_sbctl.sb_pxcon = pxcon; }
