// The LAN proxy's records in the kernel client: the per-mount context
// (PxInfo_t), one proxy connection on either end (PxCon_t) and one request
// of a client (PxReq_t), with the calls the rest of the client makes.
//
// Lock order: FsList.fi_rwlock -> px_list_lock (sleeping) -> the mount's
// proxy lock mi_px_spinlock -> a connection's pc_spinlock -> a request's
// p_spinlock. The socket-control-block lock sb_spinlock and a connection
// object's fc_spinlock are taken alone or innermost. Waits on the context's
// broadcast objects release mi_px_spinlock.
#pragma once
#include <cstdint>
#include "client/misclib/zrlock.h"
#include "client/misclib/zrnames.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"
#include "include/mntargs.h"
#include "include/zrerror.h"
#include "include/zrpxmsg.h"

struct _MountInfo;
struct _iodesc;
struct _zr_buf;
struct _zrsbctl;
typedef struct _FsmConnection FsmConnection_t;
typedef struct _pxcon PxCon_t;

// px_flags
#define PXI_SHUTDOWN 0x1u
#define PXI_RXBWAIT 0x4u        // a receive thread waits for a buffer
#define PXI_UMOUNTWAIT 0x8u     // the unmount waits for px_num_connections
#define PXI_DROPSRV 0x10u       // drop every server address at the next scan

// px_path
#define PX_PATH_ROTATE 1u
#define PX_PATH_BALANCE 2u
#define PX_PATH_STICKY 4u
#define PX_PATH_ONESRV 8u       // keep each file on one server

typedef struct _pxinfo {
    bcastlock_t px_waitlock;      // I/O waiting for a usable connection
    bcastlock_t px_connectlock;   // the client reconnect thread
    bcastlock_t px_hblock;        // the server heartbeat thread
    bcastlock_t px_shutdown;      // the unmount waiting for the connection count
    bcastlock_t px_rxbwaitlock;   // server receive threads waiting for a buffer
    zrRwlock_t px_list_lock;      // walks of px_srvaddrs that drop mi_px_spinlock
    // The rest is guarded by the mount's proxy lock (mi_px_spinlock).
    uint32_t px_flags;
    uint32_t px_path;
    uint32_t px_rescantimeout10ths;
    int32_t px_reconcnt;
    FpHdr_t px_activecon;
    FpHdr_t px_pendcon;
    SlidingBucket_t px_rbucket;   // mount-wide read and write rates
    SlidingBucket_t px_wbucket;
    FpHdr_t px_rxbuffer;
    FpHdr_t px_srvaddrs;
    uint32_t px_num_srvaddrs;
    uint32_t px_srvaddr_gen;
    uint32_t px_num_servers;
    uint32_t px_numnics;
    uint32_t px_num_connections;  // pending or active, until freed
    uint32_t px_num_activated;    // on px_activecon
    uint32_t px_num_iodmons;
    FpHdr_t px_listeners;
    uint32_t px_num_listeners;
    uint32_t px_max_sbsize;
    ProxyNicArgs_t *px_nicargs;   // px_numnics records
    uint64_t px_rescan_time;
    uint64_t px_read_timeout;     // microseconds
    uint64_t px_write_timeout;
    struct _MountInfo *px_mi;
} PxInfo_t;

// The server's data address as a client knows it.
typedef struct {
    in46addr_t pa_addr;
    uint16_t pa_port;
    uint16_t pa_pmport;
    uint32_t pa_pmflags;
} PxIpAddr_t;

// pc_flags
#define PC_SHUTDOWN 0x1u
#define PC_PENDING 0x2u
#define PC_ACTIVE 0x4u
#define PC_SPARSE 0x8u
#define PC_COUNTED 0x40u  // in px_num_connections until its last release
#define PC_FREED 0xdead0000u

struct _pxcon {
    // Guards the cookie tree, both queues, pc_reqcookie, pc_flags, the
    // rates and counters, and pc_path_disklist.
    zrspinlock_t pc_spinlock;
    PxIpAddr_t pc_remaddr;
    uint32_t pc_flags;
    uint16_t pc_server_id;
    uint16_t pc_server_count;
    FsmConnection_t *pc_fsmcon;
    ProxyNicArgs_t pc_nicargs;
    uint8_t pc_remote_id[16];
    uint32_t pc_caps;
    PxInfo_t *pc_pxi;
    ZrSplayTree_t pc_splayreq;    // requests awaiting a reply, by cookie
    uint64_t pc_reqcookie;
    ListHdr_t pc_recv_queue;      // written, awaiting the reply
    ListHdr_t pc_send_queue;      // queued, not yet written
    bcastlock_t pc_outlock;       // the send thread sleeps here
    SlidingBucket_t pc_rbucket;
    SlidingBucket_t pc_wbucket;
    // Balancing state: guarded by mi_px_spinlock.
    uint64_t pc_path_usage;
    uint32_t pc_path_weight;
    uint32_t pc_path_weight_old;
    uint32_t pc_path_multiplier;
    int32_t pc_path_score;
    uint64_t pc_path_iodone;
    uint64_t pc_path_elapsed;
    uint64_t pc_path_iodone_old;
    uint64_t pc_path_elapsed_old;
    uint64_t pc_decay_ts;
    uint64_t pc_create_time;
    uint64_t pc_path_rbytes;
    uint64_t pc_path_wbytes;
    uint64_t pc_path_reads;
    uint64_t pc_path_writes;
    ListHdr_t pc_path_disklist;   // name_list_t: disks the server reaches
    Link_t pc_link;               // px_pendcon, px_activecon or a backlog (mi_px_spinlock)
};

// p_flags
#define PXR_PINNED 0x1u
#define PXR_QUEUED 0x2u           // in the cookie tree and one queue
#define PXR_SBREF 0x4u            // holds a socket-control-block reference

typedef struct _pxreq {
    PxIoReq_t p_req;
    zrspinlock_t p_spinlock;      // p_flags
    uint32_t p_flags;
    struct _zr_buf *p_zrbp;
    PxCon_t *p_pxcon;
    ZrSplayNode_t p_splaylink;
    uint64_t p_sendtime;
    Link_t p_link;
    struct _pxreq *p_batch;       // server: the next request handed on with this one
} PxReq_t;

// IteratePxList flags; bits above are passed to the callback.
#define ITERATE_PXI_LOCKED 0x1u
#define ITERATE_PXI_LOCK_PASS_DOWN 0x2u
#define ITERATE_PXI_STOP 0x4u
#define ITERATE_PXI_CLOCKJUMP 0x8u
typedef int (*PxIterFn_t)(PxInfo_t *pxi, linuxif_irqflags_t *fl, void *entry, void *arg, uint32_t flags);

// PxConShutdown operations (both: the I/O stopped, then shut down, under
// one reference).
#define PXCON_SHUTDOWN 1
#define PXCON_STOPIO 2

// ---------------------------------------------------------------------------
// Context (pxinfo.cpp).
[[nodiscard]] ZrError_t AllocProxyArgs(struct _MountInfo *mi, PxInfo_t *pxi, const mntargs_t *ma);
[[nodiscard]] ZrError_t CheckNicArgs(struct _MountInfo *mi, ProxyNicArgs_t *nic);
// The settings table of one record (ranges, units, transfer size), without
// its address.
void PxNicSettings(struct _MountInfo *mi, ProxyNicArgs_t *nic);
void FreeProxyArgs(PxInfo_t *pxi);
// 0 with the context held in *pxip, or 30.
[[nodiscard]] ZrError_t PxHold(struct _MountInfo *mi, PxInfo_t **pxip);
[[nodiscard]] ZrError_t PxHold(struct _MountInfo *mi);
void PxRele(PxInfo_t *pxi);
void PxRele(struct _MountInfo *mi);
[[nodiscard]] ZrError_t PxIoDmonChk(PxInfo_t *pxi, int client);
void PxMntShutdown1(struct _MountInfo *mi);
void PxMntShutdown2(struct _MountInfo *mi);
void FreeAllPxSrv(PxInfo_t *pxi, int all);
void FreeAllPxListen(PxInfo_t *pxi);
int IteratePxList(PxInfo_t *pxi, FpHdr_t *list, linuxif_irqflags_t *fl, PxIterFn_t fn, void *arg, uint32_t flags);
void FormatMacAddr(const ProxyNicArgs_t *nic, char text[32]);
// The first mount-wide count of proxy statistics (FsList.fi_sb_*).
void PxCountActive(int delta);

// ---------------------------------------------------------------------------
// Connections (pxcon.cpp).
[[nodiscard]] ZrError_t AllocPxFsmCon(struct _MountInfo *mi, const char *name, const ProxyNicArgs_t *nicargs,
                                      FsmConnection_t **fsmconp);
[[nodiscard]] ZrError_t AllocPxCon(PxInfo_t *pxi, FsmConnection_t *fsmcon, const ProxyNicArgs_t *nic,
                                   PxCon_t **pcp);
void FreePxCon(void *pxcon);
[[nodiscard]] ZrError_t ProcessPxConnect(PxInfo_t *pxi, FsmConnection_t *fsmcon, const uint8_t *msg);
void ActivateProxyConnection(PxInfo_t *pxi, PxCon_t *pc);
[[nodiscard]] ZrError_t WaitForPxCon(struct _MountInfo *mi, PxInfo_t *pxi);
int OneGoodCon(FpHdr_t *list);
[[nodiscard]] ZrError_t SbHold(struct _zrsbctl *sb, const char *src, int line);
void SbRele(struct _zrsbctl *sb, const char *src, int line);
void SbShutdown(struct _zrsbctl *sb);
// pc_flags under pc_spinlock (callers may hold mi_px_spinlock, taken first).
uint32_t PxConFlags(PxCon_t *pc);
void PxConFlagsChange(PxCon_t *pc, uint32_t set, uint32_t clear);
void ShutdownFsmcon(FsmConnection_t *fsmcon);
struct _zrsbctl *PxSb(PxCon_t *pc);
// With mi_px_spinlock held (*fl its saved state); returns with it held.
int PxConShutdown(PxInfo_t *pxi, linuxif_irqflags_t *fl, PxCon_t *pc, int op, uint32_t flags);
void ShutdownAllPxcon(PxInfo_t *pxi, int op, int server);
// Reads the next I/O header into buf (72 bytes), handling connect
// messages on the way: 0, or the error that ends the connection.
[[nodiscard]] ZrError_t PxReadNext(PxInfo_t *pxi, FsmConnection_t *fsmcon, uint8_t *buf);
// Bytes a receive took past the message it was for: never more than the
// first PX_IOREQ_SIZE bytes of the next message (every message is at
// least PX_CONNECT_SIZE long and read data follows only an I/O header).
typedef struct _pxrxcarry {
    uint32_t rc_have;
    uint8_t rc_buf[PX_IOREQ_SIZE];
} PxRxCarry_t;
// As PxReadNext, starting with the bytes in *carry and reading a header in
// as few receives as have arrived; returns with carry empty.
[[nodiscard]] ZrError_t PxReadNextCarry(PxInfo_t *pxi, FsmConnection_t *fsmcon, uint8_t *buf, PxRxCarry_t *carry);
// A client connection to a server at remaddr: pending, its connect message
// sent and its send and receive threads started. 0 or the error. The names
// on *disks (none when NULL) move to the record before its threads start:
// a server that closes at once may free the record before this returns.
// *pcp, when asked for, is held by nothing: only a caller that keeps the
// server from closing may use it.
[[nodiscard]] ZrError_t PxClntConnect(PxInfo_t *pxi, const PxIpAddr_t *remaddr, const ProxyNicArgs_t *nic,
                                      uint16_t server_id, ListHdr_t *disks, PxCon_t **pcp);

// ---------------------------------------------------------------------------
// Request path (client/vfs/pxstrat.cpp).
[[nodiscard]] ZrError_t md_proxy_strat(struct _iodesc *io);
// Connections whose send threads a caller starting several descriptors
// wakes once, after the last: each is held until PxWakeSenders.
typedef struct _pxwakeset {
    int pw_count;
    PxCon_t *pw_con[4];
} PxWakeSet_t;
// As md_proxy_strat, with the send thread's wake-up left in *ws.
[[nodiscard]] ZrError_t md_proxy_strat_deferred(struct _iodesc *io, PxWakeSet_t *ws);
void PxWakeSenders(PxWakeSet_t *ws);
[[nodiscard]] ZrError_t md_proxy_strat_single(struct _iodesc *child);
void PxReqInit(PxReq_t *req, PxCon_t *pc);
[[nodiscard]] ZrError_t PxAddLists(PxCon_t *pc, PxReq_t *req);
int PxRmLists(PxCon_t *pc, PxReq_t *req);
void md_proxy_iodone(struct _iodesc *child, ZrError_t status);
void PxClientOutput(FsmConnection_t *fsmcon);
void PxClientInput(FsmConnection_t *fsmcon);
// The request record of a proxy mount's I/O buffer.
PxReq_t *PxReqOf(struct _zr_buf *bp);
[[nodiscard]] ZrError_t MdPxRdWrt(struct _zr_buf *bp, int receive);
// Writes the records (and a write's data) of n requests of one connection
// in one send, in order, under the send lock: the bytes MdPxRdWrt(bp, 0)
// would write for each. vec has room for nvec entries, hdrs for n records.
[[nodiscard]] ZrError_t MdPxSendReqs(PxCon_t *pc, struct _zr_buf *const *bps, int n, linuxif_iovec_t *vec,
                                     int nvec, uint8_t *hdrs);
// The vector entries MdPxSendReqs needs for one request's buffer.
int MdPxSendVecs(const struct _zr_buf *bp);
// Receives a read reply's data into bp's pages (carry empty) and, in the
// same receive, whatever of the next message has arrived, into carry.
[[nodiscard]] ZrError_t MdPxRecvReply(struct _zr_buf *bp, PxRxCarry_t *carry);
// A look at up to len bytes that have already arrived on the connection,
// neither waiting nor taking them: the count, 0 when none or on an error.
long MdPxPeek(FsmConnection_t *fsmcon, uint8_t *buf, uint32_t len);
[[nodiscard]] ZrError_t MdMapNetXfer(PxCon_t *pc, struct _zr_buf *bp);
void MdUnmapNetXfer(struct _zr_buf *bp);

// ---------------------------------------------------------------------------
// Balancing, time-outs, heartbeats (pxbalance.cpp).
[[nodiscard]] ZrError_t PickPxCon(struct _iodesc *io, PxInfo_t *pxi, PxCon_t **pcp, uint32_t *xferlen);
void PxLoadBalanceReset(PxInfo_t *pxi);
void PxLoadBalanceResetOne(PxCon_t *pc);
// The statistics of one completed child, with mi_px_spinlock held.
void PxIoDoneStats(PxInfo_t *pxi, PxReq_t *req, struct _iodesc *child, ZrError_t status);
void PxDecay(PxCon_t *pc, uint64_t now);
int PxScanBlockedPackets(PxInfo_t *pxi, linuxif_irqflags_t *fl, void *entry, void *arg, uint32_t flags);
// One round of the reconnect thread: 0 to go on, else its end.
[[nodiscard]] ZrError_t PxClntReconCheck(PxInfo_t *pxi);
void PxClntReconHandler(struct _MountInfo *mi);
void PxSrvHbHandler(struct _MountInfo *mi);
// Both take the connection's lock (the caller may hold the mount's proxy lock).
int PxConDiskAccess(PxCon_t *pc, const char *name);
void PxUpdateDisks(PxCon_t *pc, ListHdr_t *names);
// The full scan's server part: addresses refreshed from the manager,
// probed and connected (owned by server discovery).
[[nodiscard]] ZrError_t PxClntRescanServers(PxInfo_t *pxi, int dropall);
// The tie-break seed of PickPxCon.
uint32_t PxTieSeed(uint64_t now);
