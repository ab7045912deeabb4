// The LAN proxy's server addresses on a client (learnt from the manager,
// examined by the local port mapper, connected to) and, on a server, its
// listeners, their registration with the manager and the handling of the
// clients' requests.
//
// Lock order as in zrpxinfo.h: px_list_lock (sleeping) keeps address
// entries alive during a walk that drops mi_px_spinlock around each
// network exchange; the lists and counters themselves are guarded by
// mi_px_spinlock.
#pragma once
#include <cstdint>
#include "client/net/zrpxinfo.h"

// Whether a 16-byte address is an IPv4 address in its mapped form.
inline bool PxV4Mapped(const in46addr_t *a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a->s6_addr, prefix, sizeof prefix) == 0;
}

// Half (0: bytes 0 to 7, 1: bytes 8 to 15) of a 16-byte address read as a
// big-endian 64-bit number.
inline uint64_t PxAddrWord(const in46addr_t *a, int half)
{
    uint64_t w = 0;
    for (int i = 0; i < 8; i++)
        w = w << 8 | a->s6_addr[8 * half + i];
    return w;
}

// Orders two 16-byte addresses as two big-endian 64-bit numbers, the first
// half before the second: -1, 0 or 1.
inline int IN6_CMP(const in46addr_t *a, const in46addr_t *b)
{
    for (int half = 0; half < 2; half++) {
        uint64_t x = PxAddrWord(a, half), y = PxAddrWord(b, half);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// sxi_flags
#define SX_CONNECTED 0x1u
#define SX_UNIQUE 0x2u            // both set by the port mapper: unique and tested
#define SX_TESTED 0x4u

typedef struct _pxsrvaddr {
    PxSrvAddr_internal_t sx_internal;
    FsmConnection_t *sx_listencon;    // not used on a client
    Link_t sx_link;                   // px_srvaddrs (mi_px_spinlock)
} PxSrvAddr_t;

// State of the probe and connection passes.
typedef struct {
    uint32_t pass;
    struct _MountInfo *mi;
    FsmConnection_t *fsmcon;
    uint32_t assigned_ndx;
    uint32_t lo_ndx;
    uint32_t hi_ndx;
    uint32_t ndx2find;
    uint32_t ndx_sort_needed;
    uint32_t not_done;
    uint32_t only_unique;
    uint32_t srvaddr_cnt;
    uint32_t connections_tried;
    uint32_t connections_made;
    uint32_t connections_held;
} IterateInfo1_t;

// Bounds of one refresh: replies of one walk (beyond: ZR_EGENERIC), and walks
// restarted because the manager's list changed generation (beyond:
// ZR_EAGAIN).
#define PX_REFRESH_MAX_REPLIES 4096u
#define PX_REFRESH_MAX_RESTARTS 16u

// ---------------------------------------------------------------------------
// Discovery and client connections (pxsrvaddr.cpp).
[[nodiscard]] ZrError_t RefreshProxySrvAddr(struct _MountInfo *mi, FsmConnection_t *fsmcon);
[[nodiscard]] ZrError_t ProbeProxySrvAddr(struct _MountInfo *mi, FsmConnection_t *fsmcon);
[[nodiscard]] ZrError_t ProxyConnectAll(struct _MountInfo *mi, int only_unique);
// One server: its disk list from its port mapper, then the data connection.
[[nodiscard]] ZrError_t PxClntConnect(struct _MountInfo *mi, PxInfo_t *pxi, const ProxyNicArgs_t *nic,
                                      PxSrvAddr_t *sx);
// A connection to the server's port mapper with its input thread; closed
// and freed by PxClosePmCon.
[[nodiscard]] ZrError_t PxCreateClntPmCon(struct _MountInfo *mi, const char *name, const ProxyNicArgs_t *nic,
                                          PxSrvAddr_t *sx, FsmConnection_t **fsmconp);
void PxClosePmCon(FsmConnection_t *fsmcon);
// The settings record of a listed address.
void PxSrvNicArgs(const PxSrvAddr_t *sx, ProxyNicArgs_t *nic);
// One probe exchange for entry sx (pass: the pass number): 0 with the
// answer in *out, 2 for a refusal, or the exchange's error.
[[nodiscard]] ZrError_t PxProbeOne(FsmConnection_t *pmcon, const char *fsname, uint32_t pass,
                                   const PxSrvAddr_internal_t *sx, PxSrvAddr_internal_t *out);
// The port mapper's answer to a probe (the whole message, header included, len
// bytes): 0 with the entry in *out, 2 for a refusal, 28 when it does not
// decode.
[[nodiscard]] ZrError_t PxProbeAnswer(const uint8_t *msg, uint32_t len, PxSrvAddr_internal_t *out);
// One entry of the manager's list reply taken into the address list (found
// or added, settings and generation updated; an unusable transfer size is
// skipped): 0 or 20.
[[nodiscard]] ZrError_t PxSrvTakeListEntry(PxInfo_t *pxi, const ATProxyRD_t *r, uint32_t gen);

// ---------------------------------------------------------------------------
// Listeners of a server mount (pxlisten.cpp).

typedef struct _pxlistener {
    uint8_t sl_id[16];                // this host's client identifier
    PxSrvIpAddr_t sl_addr;            // listening address and port, local port-mapper port
    uint32_t sl_flags;
    uint32_t sl_windowsize;
    uint32_t sl_sbsize;
    uint32_t sl_sbcount;
    uint32_t sl_ndmons;
    uint32_t sl_xfertimeout;
    uint32_t sl_connecttimeout;
    FsmConnection_t *sl_listencon;
    Link_t sl_link;                   // px_listeners (mi_px_spinlock)
} PxListener_t;

// Pre-made connections kept per listener.
#define PX_BACKLOG 8u

// Traces (debug level) a 32-byte address record as four 64-bit words of
// its big-endian form: the address's two halves, then port and port-mapper
// port, then port-mapper flags and the pad.
void DumpAddrs(const PxSrvIpAddr_t *a);

[[nodiscard]] ZrError_t ProxyListenAll(struct _MountInfo *mi);
[[nodiscard]] ZrError_t ProxySetupListen(struct _MountInfo *mi, PxInfo_t *pxi, const ProxyNicArgs_t *nic);
void PxAcceptConnections(FsmConnection_t *listencon, PxListener_t *sl);
[[nodiscard]] ZrError_t CreateBacklogCon(struct _MountInfo *mi, PxInfo_t *pxi, PxListener_t *sl,
                                         const ProxyNicArgs_t *nic);
[[nodiscard]] ZrError_t GetBacklogCon(FsmConnection_t *listencon, FsmConnection_t **fsmconp);
// Every listener's stock back to PX_BACKLOG. It takes no record to free:
// a refill still queued when the daemons stop leaves nothing behind.
void RefillBacklog(struct _MountInfo *mi);
void FreePxBacklog(FsmConnection_t *fsmcon);
[[nodiscard]] ZrError_t FsmProxyReg(FsmConnection_t *fsmcon, const PxListener_t *sl, uint32_t op);
void ClearListenerRegistration(FsmConnection_t *fsmcon, struct _MountInfo *mi);
void PxSrvRecon(struct _MountInfo *mi, FsmConnection_t *fsmcon);
// The listener form of PxConShutdown (mi_px_spinlock held, *fl its state).
int PxServerShutdown(PxInfo_t *pxi, linuxif_irqflags_t *fl, void *listener, void *op, uint32_t flags);
// What a server connection's or listener's shut-down adds (SbShutdown):
// the listener's registration withdrawn, the listener's stock refilled.
void PxSrvConShutdown(FsmConnection_t *fsmcon, PxCon_t *pc, uint64_t fcflags);
// The mount's step for a server: listeners, buffer pool, heartbeats.
[[nodiscard]] ZrError_t PxMountServe(struct _MountInfo *mi);

// ---------------------------------------------------------------------------
// Requests of the clients (pxserver.cpp).

// pc_flags of a server connection: its connect message was taken.
#define PC_ADMITTED 0x10u

// Largest client list a check walks.
#define PX_WHO_MAX 4096u

[[nodiscard]] ZrError_t PxAllocateRxBuffers(struct _MountInfo *mi, PxInfo_t *pxi);
void PxFreeRxBuffers(PxInfo_t *pxi);
void PxRecycleRxBuf(PxInfo_t *pxi, struct _zr_buf *bp);
void PxFreeRxBuf(struct _zr_buf *bp);
[[nodiscard]] ZrError_t MdAllocProxyRxBuffer(struct _zr_buf *bp, uint32_t size);
void MdFreeProxyRxBuffer(struct _zr_buf *bp);
void PxServerInput(FsmConnection_t *fsmcon);
void MdPxSrvrRdWrt(struct _zr_buf *bp);
[[nodiscard]] ZrError_t MdPxReadData(FsmConnection_t *fsmcon, struct _zr_buf *bp, uint64_t length);
// A client's connect message on a server connection: 0 when the manager
// lists its identifier as a client of this file system, else 5 (the
// connection is then dropped unanswered).
[[nodiscard]] ZrError_t PxSrvAdmit(PxInfo_t *pxi, PxCon_t *pc, const uint8_t id[16]);
// Whether the request in q may be served on this mount: 0 or 11.
[[nodiscard]] ZrError_t PxSrvCheckRequest(struct _MountInfo *mi, const PxIoReq_t *q);
