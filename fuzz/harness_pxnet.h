// The loopback plumbing of the LAN proxy fuzz targets (kernel client code):
// a listener for the harness's end, a proxy connection of a mount to it with
// its record, and the fuzz bytes fed in as the peer's whole stream.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "client/net/fsmcom.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrsock.h"

// A loopback listener: its descriptor, or -1; its port in *port.
inline int px_fuzz_listener(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sl) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// A proxy connection of mi with settings nic to the listener, its record
// attached: the harness's end of the socket, or -1 when no connection
// object can be had (traps when loopback fails).
inline int px_fuzz_connection(MountInfo_t *mi, const char *name, const ProxyNicArgs_t *nic, int lfd, uint16_t port,
                              FsmConnection_t **fcp, PxCon_t **pcp)
{
    FsmConnection_t *fc = nullptr;
    if (AllocPxFsmCon(mi, name, nic, &fc) != ZR_OK)
        return -1;
    in46addr_t lo = {};
    lo.s6_addr[10] = lo.s6_addr[11] = 0xff;
    lo.s6_addr[12] = 127;
    lo.s6_addr[15] = 1;
    ZrSockInit(fc->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    if (ZrSockCreateWithOptions(fc, nullptr, 0, 0, nic->pn_sbsize, 2) != ZR_OK || ZrSockConnect(fc, &lo, port) != ZR_OK)
        __builtin_trap();
    int peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    PxCon_t *pc = nullptr;
    if (peer < 0 || AllocPxCon(mi->mi_pxinfo, fc, nic, &pc) != ZR_OK)
        __builtin_trap();
    SetPxCon(fc, pc);
    *fcp = fc;
    *pcp = pc;
    return peer;
}

// The whole of data sent by the peer, then the end of its stream.
inline void px_fuzz_feed(int peer, const uint8_t *data, size_t len)
{
    while (len > 0) {
        ssize_t w = send(peer, data, len, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        data += w;
        len -= static_cast<size_t>(w);
    }
    shutdown(peer, SHUT_WR);
}
