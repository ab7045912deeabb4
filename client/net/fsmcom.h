// Manager connections and the request engine of the kernel client.
//
// Every metadata request, to a mount's manager or to the local port mapper,
// goes through SendFsmMsg: the request gets a cookie, is put on the
// connection's reply list, written to the socket, and its sender sleeps
// until the connection's input thread (shared/sh_sockinput.cpp) finds the
// reply carrying the same cookie, a wake-up ends the wait, or the time-out
// rules do. A request stub follows one pattern:
//
//     FsmMsgBuf_t *req, *rep;
//     InitFsmRequest(&req, hdrlen, datalen, zone, type, subtype);  // fill the body
//     InitFsmReply(&rep, replybody, zone);
//     uint32_t flags = MSG_WAITREPLY;
//     err = SendFsmMsg(fsmcon, req, rep, &flags);
//     if (!err) err = get_msgbuf_error(rep);                        // then decode
//     cleanup_msgbufs(req, rep, flags);
//
// Ownership: SendFsmMsg sets MSG_REQBUSY and MSG_REPLYBUSY in the caller's
// flag word while the sender or the input thread may still touch a buffer;
// a caller frees only what cleanup_msgbufs frees with that flag word.
//
// Lock order: fc_spinlock, then a request's r_spinlock, then
// FsList.fi_spinlock (a leaf, taken only to read the global flags); no
// other client lock is taken under them. fc_socklock (sleeping) is held only
// around one whole message write and never with either spin lock.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrlock.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/zrsupport.h"
#include "common/zrlist.h"
#include "include/mntargs.h"
#include "include/zrerror.h"
#include "include/zrfsmsg.h"
#include "include/zrnettypes.h"

struct _MountInfo;
struct _ZrSock;
typedef struct _FsmConnection FsmConnection_t;

// The wait queue a requester sleeps on for its reply.
typedef linuxif_waitq_t zrsynclock_t;

// ---------------------------------------------------------------------------
// Message buffers. One zone allocation holds the descriptor and, right
// behind it, the message (24-byte header, then the body).
typedef struct _FsmMsgBuf {
    uint8_t *mb_msgaddr;          // the message, just behind the descriptor
    zr_uio_t *mb_uio;             // extra data, freed with the buffer; may be NULL
    uint32_t mb_msglen;           // message bytes, header included (the room of a reply)
    zrZoneTypes_t mb_zone;        // returned there with sizeof(FsmMsgBuf_t) + mb_msglen
} FsmMsgBuf_t;

// Largest message accepted from a peer until the mount raises it.
#define FSM_MAXMSGSIZE_DEFAULT 8192u

// Builds a request of hdrlen + datalen message bytes (hdrlen counts the
// header and the fixed body) from zone, every byte zero but the header:
// class 0 (InitFsmRequest) or msgclass, type, subtype op, length. 0; 20 (no
// memory); 22 when the message does not fit an element of the zone; 11
// for a length below a header or beyond 24 bits. *bufpp is NULL on error.
[[nodiscard]] ZrError_t InitFsmRequest(FsmMsgBuf_t **bufpp, uint32_t hdrlen, uint32_t datalen, int zonetype,
                                       uint8_t type, uint16_t op);
[[nodiscard]] ZrError_t InitGenericRequest(FsmMsgBuf_t **bufpp, uint32_t hdrlen, uint32_t datalen, int zonetype,
                                           uint8_t type, uint16_t op, uint8_t msgclass);
[[nodiscard]] ZrError_t InitDmigRequest(FsmMsgBuf_t **bufpp, uint32_t hdrlen, uint32_t datalen, int zonetype,
                                        uint8_t msgclass, uint8_t type, uint16_t op);
// A reply buffer with room for a header and datalen body bytes, zeroed, so
// that no byte of an earlier user shows through a short reply.
[[nodiscard]] ZrError_t InitFsmReply(FsmMsgBuf_t **bufpp, uint32_t datalen, int zonetype);
// Frees the buffer (and its attached I/O vector record). NULL panics.
void FreeFsmMessage(FsmMsgBuf_t *buf);
// Frees each buffer that is given and whose busy bit is clear in msgflags.
void cleanup_msgbufs(FsmMsgBuf_t *reqbuf, FsmMsgBuf_t *replybuf, uint32_t msgflags);
// The header of the message in buf (the caller's copy).
void get_msgbuf_hdr(const FsmMsgBuf_t *buf, zrfsmsg_t *hdr);
// The 24-bit total length in the header.
uint32_t get_msgbuf_len(const FsmMsgBuf_t *buf);
// The reply's own result: 0 for status 0, the extended error for status 255,
// ZR_EGENERIC for any other status.
[[nodiscard]] ZrError_t get_msgbuf_error(const FsmMsgBuf_t *buf);
// The body of a received reply, checked against its fixed part before any
// decoding: 0 with the body and the bytes of it received (never more than
// the buffer holds); 28 when the reply is shorter than minlen body bytes.
[[nodiscard]] ZrError_t get_msgbuf_body(const FsmMsgBuf_t *buf, uint32_t minlen, const uint8_t **body,
                                        uint32_t *bodylen);
uint32_t get_maxmsgsize_default(void);

// ---------------------------------------------------------------------------
// Request records, one per exchange, from FsmReqZone.

// r_state
enum : uint32_t {
    MsgSendDone = 0x1,        // the send daemon finished the send; r_senderror holds its result
    MsgWaiting = 0x2,         // the requester sleeps (or is about to) for the reply
    MsgReplied = 0x4,         // the reply arrived, or the requester was woken with r_error
    MsgTimeout = 0x10,        // one wait period ran out
    MsgReceiving = 0x20,      // the input thread reads the reply into r_reply
    MsgGone = 0x40,           // the requester left; the other holder frees the record
    MsgSent = 0x80,           // handed to the socket
    MsgSendBegun = 0x100,     // set with MsgSent when the send starts
    MsgReplyNeeded = 0x400,   // not yet claimed by a reply
    MsgTruncOK = 0x800,       // a reply too long for r_reply is cut, not refused
};

typedef struct _FsmRequest {
    zrsynclock_t r_replyready;    // the requester sleeps here
    // Guards r_state, r_error, r_senderror, r_reply and r_request.
    zrspinlock_t r_spinlock;
    FsmMsgBuf_t *r_reply;         // NULL when none, or once the requester took it back
    FsmMsgBuf_t *r_request;       // NULL once the requester took it back
    FsmConnection_t *r_fsmcon;
    ZrError_t r_error;            // handed over by the input thread or a wake-up
    ZrError_t r_senderror;        // result of a send done by the send daemon
    uint32_t r_state;
    // The cookie as counted by the connection; the wire carries its bytes
    // in host order and the peer echoes them, so matching compares this
    // value with the reply's bytes read the same way. 0 once released.
    uint64_t r_cookie;
    Link_t r_link;                // on fc_replylist (under fc_spinlock)
    bcastlock_t r_mddone_cond;    // the requester waits here while the send daemon sends
} FsmRequest_t;

// r_state changes under r_spinlock, and atomically: a requester may watch
// for its reply without the lock before it goes to sleep.
inline void FsmReqSet(FsmRequest_t *req, uint32_t bits) { __atomic_or_fetch(&req->r_state, bits, __ATOMIC_RELEASE); }
inline void FsmReqClear(FsmRequest_t *req, uint32_t bits)
{
    __atomic_and_fetch(&req->r_state, ~bits, __ATOMIC_RELEASE);
}
inline uint32_t FsmReqState(const FsmRequest_t *req) { return __atomic_load_n(&req->r_state, __ATOMIC_ACQUIRE); }

// ---------------------------------------------------------------------------
// The caller's message-flag word.
enum : uint32_t {
    MSG_WAITREPLY = 0x1,
    MSG_NOREPLY = 0x2,        // one-way: never on the reply list
    // Part of the reconnect sequence: needs a live socket only, and is not
    // stopped by FC_ZRFS_SHUTDOWN.
    MSG_RECON = 0x4,
    MSG_NORETRY = 0x8,        // the first time-out ends it with 25
    MSG_REQBUSY = 0x20,       // set by the engine: the request may still be read
    MSG_REPLYBUSY = 0x40,     // set by the engine: the reply may still be written
    MSG_HEARTBEAT = 0x80,     // 32 when not connected, 30 on a time-out, no endless retry
    MSG_KEEPCOOKIE = 0x100,   // the caller set msg_cookie (an answer to the manager)
    MSG_TRUNCOK = 0x400,
    MSG_CONNECT = 0x800,      // 35 at the fifth counted time-out
};

// ---------------------------------------------------------------------------
// Connection flags (fc_flags).
#define FC_SOCK_ALIVE 0x1ull
#define FC_SOCKIN_RUNNING 0x2ull
#define FC_CONNECTED 0x4ull
#define FC_FSM_RECONFAILED 0x8ull
#define FC_MOUNTING 0x10ull
#define FC_ZRFS_SHUTDOWN 0x20ull
#define FC_HARD 0x40ull
#define FC_SOFT 0x80ull
#define FC_MNT_HARD 0x100ull
#define FC_MNT_SOFT 0x200ull
#define FC_PMCON 0x800ull
#define FC_SOCK_CLOSING 0x4000ull
#define FC_RECON_RACE 0x8000ull
#define FC_RECON_RUNNING 0x10000ull
#define FC_SOCK_CLOSED 0x20000ull
#define FC_RECON_ACTIVE 0x40000ull
#define FC_SOCK_ASSOCIATED 0x80000ull
#define FC_SOCKIN_STOP 0x100000ull
#define FC_SYNC_DONE 0x800000ull       // the mount's sync thread has ended (attribute cache)
#define FC_PXSRVCON 0x2000000ull
#define FC_PXCLNTCON 0x4000000ull
#define FC_PXLISTEN 0x8000000ull
#define FC_PXPMCON 0x10000000ull
#define FC_TEARDOWN 0x20000000ull
#define FC_FREE_ON_EXIT 0x80000000ull
#define FC_DISK_SYNC 0x100000000ull
#define FC_THREAD_STARTING 0x200000000ull
#define FC_SOCK_RECONNECTED 0x400000000ull
#define FC_SENDQ 0x800000000ull
#define FC_RECON_LEAVING 0x1000000000ull // the reconnect thread left its loop and has not yet ended

// A connection to a manager, to the local port mapper, or to a LAN proxy
// peer; one zone-0 allocation.
struct _FsmConnection {
    zrsynclock_t fc_socksync;
    bcastlock_t fc_recondmon;     // the input thread ended; the reconnect thread waits here
    bcastlock_t fc_reconwait;     // requesters wait here for the connection to come back
    bcastlock_t fc_reconsync;
    bcastlock_t fc_reconstart;    // start of the reconnect thread
    bcastlock_t fc_sockinstart;   // start of the input thread
    // Guards fc_flags, fc_cookiecounter, the reply list and its counters,
    // fc_currentreq, fc_drainbuf, fc_maxmsgsize, fc_lastfsshb, fc_timeoutus
    // and the socket record's s_inst. A leaf.
    zrspinlock_t fc_spinlock;
    struct _ZrSock *fc_sock;      // allocated with the connection
    struct _MountInfo *fc_mi;     // NULL on the port-mapper connection
    void *fc_currentirp;
    FsmRequest_t *fc_currentreq;  // the request whose reply is being read
    // fc_maxmsgsize bytes for bodies nobody wants; NULL until needed, and
    // while the input thread drains into it.
    void *fc_drainbuf;
    void *fc_pxcon;
    in46addr_t fc_localaddress;
    in46addr_t fc_remoteaddress;
    uint16_t fc_localport;
    uint16_t fc_remoteport;
    uint32_t fc_maxmsgsize;       // largest message taken from the peer
    uint64_t fc_flags;
    uint32_t fc_rasflags;
    uint16_t fc_spare;
    char fc_fsname[256];
    char fc_ipaddr[46];           // the peer's address as text
    uint32_t fc_rgen;
    uint32_t fc_sockgen;          // incremented as each socket starts closing (atomic; under fc_spinlock)
    uint32_t fc_open_rgen;
    uint32_t fc_retrans;          // counted time-outs a request may have (soft)
    uint32_t fc_mntretrans;
    uint32_t fc_timeoutus;        // one wait period
    uint32_t fc_lastfsshb;        // seconds: last valid header from the peer
    uint32_t fc_nextFailover;
    uint64_t fc_cookiecounter;
    uint32_t fc_replycnt;
    uint32_t fc_maxreplycnt;
    ListHdr_t fc_replylist;       // requests waiting for replies, in send order
    zrRwlock_t fc_socklock;       // written around each whole message write
    uint32_t fc_recontime;
    uint32_t fc_recondelay;
    uint32_t fc_reconflags;
    uint32_t fc_reconcksum;
    zrRwlock_t fc_node_chg_lock;
    uint32_t fc_msg_timeouts;     // manager requests that ended with a time-out
    uint32_t fc_last_log_msg;
    uint32_t fc_qv_version_code;
    uint32_t fc_numbacklog;
    FpHdr_t fc_backlog;
    uint32_t fc_refcnt;
    dmonReqQ_t fc_dmonq;          // the send daemon "zrfs_socksend" (FC_SENDQ)
    // The input thread while it runs: only it finishes the request whose
    // reply it reads, since it may be writing into that reply.
    linuxif_task *fc_inputtask;
    // The input thread's receive buffer (its own, no lock): what one receive
    // brought beyond the message being read waits in fc_rcvhead..fc_rcvtail
    // for the next ones, so a burst of replies costs one system call. The
    // bytes came from socket generation fc_rcvgen. NULL: every read goes
    // straight to the socket.
    uint8_t *fc_rcvbuf;
    uint32_t fc_rcvsize;
    uint32_t fc_rcvhead;
    uint32_t fc_rcvtail;
    uint32_t fc_rcvgen;
};

// ---------------------------------------------------------------------------
// The exchange.

// Sends reqbuf on fsmcon and, with MSG_WAITREPLY, waits for the reply in
// replybuf (NULL for one-way messages). 0, or an error: ZR_EACCES global
// stop; ZR_ENOTCONN shut down or reconnect failed; ZR_ENOMEM; ZR_EINTR
// interrupted; ZR_ETIME timed out; ZR_EAGAIN send again (the connection came
// back, a send failed, or reconnect woke the request); ZR_EHOSTUNREACH
// heartbeat timed out; ZR_ENETUNREACH heartbeat while not connected;
// ZR_ECONNREFUSED connect request timed out; ZR_ECONNABORTED reconnect race;
// ZR_E2BIG reply too big; or a send error of a reconnect, no-retry or
// heartbeat message. The reply's own status is the caller's to read.
[[nodiscard]] ZrError_t SendFsmMsg(FsmConnection_t *fsmcon, FsmMsgBuf_t *reqbuf, FsmMsgBuf_t *replybuf,
                                   uint32_t *msgflagsp);
// With fc_spinlock held (taken with irq as saved state): 0 when fc_flags
// has a bit of fcflags (FC_SOCK_ALIVE, FC_CONNECTED), else waits for the
// connection as the time-out rules allow; *needrecon is set when it waited.
// Returns with the lock held.
[[nodiscard]] ZrError_t CheckConnectionState(FsmConnection_t *fsmcon, uint64_t fcflags, uint32_t msgflags,
                                             int log_msg, int *needrecon, linuxif_irqflags_t *irq);
// One wait period for the reply: 0 replied, 25 timed out, 21 interrupted.
[[nodiscard]] ZrError_t ZrWaitReply(FsmConnection_t *fsmcon, FsmRequest_t *req);
// The requester's end of an exchange: takes the record off the reply list
// and frees it, or leaves it to the input thread (MsgGone).
void FinishSend(FsmRequest_t *req, FsmConnection_t *fsmcon, uint32_t *msgflagsp, ZrError_t *errorp);
// With fc_spinlock held: wakes every waiting request that has no answer yet
// with error.
void WakeupFsmReq(FsmConnection_t *fsmcon, ZrError_t error);
int SetupFsmReq(FsmRequest_t *req, FsmMsgBuf_t *reqbuf, FsmMsgBuf_t *replybuf, FsmConnection_t *fsmcon);
// Returns a request record to FsmReqZone.
void FreeFsmReq(FsmRequest_t *req);
// fc_flags read, or changed (set, then clear), under fc_spinlock.
uint64_t FsmConFlags(FsmConnection_t *fsmcon);
void FsmConFlagsChange(FsmConnection_t *fsmcon, uint64_t set, uint64_t clear);

// A busy manager (status 255, extended error ZR_EBUSY) is answered by waiting
// and sending again: waits usecs, then ZR_EAGAIN (send again), or ZR_EINTR
// when interrupted.
[[nodiscard]] ZrError_t FsmBusyWait(uint32_t usecs);

// ---------------------------------------------------------------------------
// Connections and their threads.

// A new connection: retry counts, wait period and hard/soft flags from the
// mount arguments, and with them a send daemon. 0, ZR_ENOMEM, or the error of
// the send daemon's start.
[[nodiscard]] ZrError_t AllocFsmCon(const mntargs_t *mntargs, FsmConnection_t **fsmconp);
// Frees a shut-down connection once its threads are gone and its socket
// is closed; while a thread of it runs, that thread frees it at its end.
void FreeFsmCon(FsmConnection_t *fsmcon);
[[nodiscard]] ZrError_t EnqFsmconFree(struct _MountInfo *mi, FsmConnection_t *fsmcon);
// The largest message the peer may send, as the manager advertises it:
// never below the default, never beyond what a header can state. The old
// drain buffer goes; one of the new size is made on first need.
void SetFsmMaxMsgSize(FsmConnection_t *fsmcon, uint32_t size);

typedef void (*FsmConThread_t)(FsmConnection_t *fsmcon, bcastlock_t *startsema);
// Queues fun(fsmcon, bcast) on queue and waits until it has set flag in
// fc_flags: 0; 8 when it gave up; 25 after 50 waits of 10 s; or the
// queue's error.
[[nodiscard]] ZrError_t StartConThread(FsmConnection_t *fsmcon, bcastlock_t *bcast, FsmConThread_t fun,
                                       uint64_t flag, dmonReqQ_t *queue);
// Starts the input thread and, unless FC_PXPMCON, the reconnect thread.
[[nodiscard]] ZrError_t InitSockHandlers(FsmConnection_t *fsmcon);
// Shuts the connection down and gives its input thread up to 7 s to end.
void KillSockHandlers(FsmConnection_t *fsmcon);
// The end of a connection thread that runs with flag (FC_SOCKIN_RUNNING or
// FC_RECON_RUNNING): clears it and, when the connection is to be freed on
// exit and no other of its threads runs, frees it. The last thread out
// frees, so neither frees the record under the other.
void FsmConThreadExit(FsmConnection_t *fsmcon, uint64_t flag);

// ---------------------------------------------------------------------------
// Reconnection (fsmrecon.cpp; the replay itself is in fsmrecon.h) and the
// LAN proxy.

// Tears the socket down after a failure and finishes the request whose reply
// was being read (FinishCurrentInput(fsmcon, ZR_EAGAIN)).
void NukeConnection(FsmConnection_t *fsmcon);
// On the input thread: builds a new socket to where the port mapper says
// the peer is, once a second for as long as the mount lives; 0 when
// connected again (the reconnect thread then runs the handshake). 5 at
// module unload; 21 once shut down; otherwise the connection is marked
// failed and waiting requests end with 21.
[[nodiscard]] ZrError_t HandleReconnect(FsmConnection_t *fsmcon);
// Engine tests that run without a port mapper may play the reconnect
// themselves: while set, the two calls above call these instead (a NULL
// member keeps the real one). rh_delay_wait, when set, stands for each
// 5-second sleep of the reconnect thread's wait after handshakes that
// failed for disks (seconds waited so far, and the wait's length).
typedef struct {
    void (*rh_nuke)(FsmConnection_t *fsmcon);
    ZrError_t (*rh_reconnect)(FsmConnection_t *fsmcon);
    void (*rh_delay_wait)(FsmConnection_t *fsmcon, uint32_t elapsed, uint32_t delay);
} FsmReconHooks_t;
extern const FsmReconHooks_t *FsmReconTestHooks;
// The reconnect thread: runs the handshake and replay after each socket
// reconnect, and the disk resynchronisation when asked; ends with the
// input thread.
void WaitReconReq(FsmConnection_t *fsmcon, bcastlock_t *startsema);
void FreePxBacklog(FsmConnection_t *fsmcon);
// The peer's address text changes under the spin lock when a reconnect
// finds the manager elsewhere: threads other than the input thread log a
// copy taken under it.
struct PeerText {
    char t[sizeof FsmConnection_t::fc_ipaddr];
};
PeerText peer_text(FsmConnection_t *fsmcon);
