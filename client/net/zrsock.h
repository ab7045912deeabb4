// Kernel sockets of the connections, the connection's input thread and the
// unsolicited manager messages.
//
// A connection talks over one socket instance at a time. The instance is
// reference counted under fc_spinlock: the connection holds one reference,
// and every reader or writer holds one for the length of one socket call,
// so closing a connection never frees a socket under a thread that uses it;
// closing shuts the socket down first, which makes a blocked receive return.
//
// The input thread is the only reader of the socket. It takes what the
// socket has into a receive buffer of its own and frames messages out of
// it: it checks each header, gives a reply to the request with the same
// cookie by copying the body into that request's reply buffer (a body
// longer than the receive buffer is read straight in), drains bodies nobody
// wants, and hands unsolicited manager messages to the mount's unsolicited
// daemon queue. A read failure or a malformed header tears the socket down
// and asks the reconnect code for a new one.
#pragma once
#include <cstdint>
#include "client/net/fsmcom.h"
#include "client/vfs/zrnode.h"
#include "include/zrnotice.h"
#include "include/zrtokenrec.h"

struct _pxinfo;
struct _proxynicargs;

// ---------------------------------------------------------------------------
// Socket-buffer control block of a proxy connection.
#define SB_CLOSE 0x1u
#define SB_INIT 0x2u
#define SB_INIT2 0x4u           // set together with SB_INIT
#define SB_DEAD 0x40u
#define SB_RELEASED 0x100u

typedef struct _zrsbctl {
    zrspinlock_t sb_spinlock;   // guards sb_flags and sb_recbufcnt
    uint32_t sb_flags;
    const in46addr_t *sb_nicip; // the local interface address
    int sb_refcnt;
    uint32_t sb_recbufcnt;
    uint32_t sb_recbufsize;
    FsmConnection_t *sb_fsmcon;
    void *sb_pxcon;
    void *sb_perf;
} ZrSbCtl_t;

// One kernel socket paired with its connection; rawZone.
typedef struct _SockInstance {
    FsmConnection_t *si_connection;
    linuxif_socket *si_socket;  // NULL once freed
    int si_refcnt;              // the connection's own, plus one per user (fc_spinlock)
} SockInstance_t;

// The socket record of a connection, allocated with it.
typedef struct _ZrSock {
    bcastlock_t s_disconsync;
    bcastlock_t s_closesync;    // released when the instance is finally closed
    int s_af;                   // LINUXIF_AF_INET or LINUXIF_AF_INET6
    int s_proto;                // LINUXIF_IPPROTO_TCP
    int s_type;                 // LINUXIF_SOCK_STREAM
    ZrSbCtl_t s_sbctl;
    void *s_remotecon;
    void *s_remhandle;
    SockInstance_t *s_inst;     // the current instance (fc_spinlock)
} ZrSock_t;

// Live socket instances; sends run by a send daemon; the deepest stack use
// seen at a send.
extern int Jsocks;
extern uint64_t sent_by_dmon;
extern uint32_t max_stack_used;

// ---------------------------------------------------------------------------
// The socket layer. Results are kernel error numbers; ZR_EAGAIN means no
// socket instance is attached.
ZrError_t ZrSockInit(ZrSock_t *sock, int af, int type, int proto);
[[nodiscard]] ZrError_t ZrSockCreate(FsmConnection_t *fsmcon);
// Bound to ipaddr (when it is a specific address) and a port of
// minport..maxport; with a socket-buffer control block when recbufsize is
// not 0.
[[nodiscard]] ZrError_t ZrSockCreateWithOptions(FsmConnection_t *fsmcon, const in46addr_t *ipaddr, uint16_t minport,
                                                uint16_t maxport, uint32_t recbufsize, uint32_t recbufcnt);
[[nodiscard]] ZrError_t ZrSockCreateWithLocalAddr(FsmConnection_t *fsmcon, const in46addr_t *local_ipaddr,
                                                  uint16_t minport, uint16_t maxport);
[[nodiscard]] ZrError_t ZrSockAssociate(FsmConnection_t *fsmcon, linuxif_socket *so, int ok_to_sleep);
[[nodiscard]] ZrError_t ZrRefSock(FsmConnection_t *fsmcon, SockInstance_t **instp);
ZrError_t ZrDeRefSock(FsmConnection_t *fsmcon, SockInstance_t *inst);
[[nodiscard]] ZrError_t ZrSockConnect(FsmConnection_t *fsmcon, const in46addr_t *remaddr, uint16_t remport);
[[nodiscard]] ZrError_t ZrSockConnectTimeout(FsmConnection_t *fsmcon, const in46addr_t *address, uint16_t port,
                                             uint32_t windowsize, uint32_t timeout);
// A new TCP socket of family af connected to remaddr:remport; closed again
// when the connect fails.
[[nodiscard]] ZrError_t ZrSockOpenTo(FsmConnection_t *fsmcon, int af, const in46addr_t *remaddr, uint16_t remport);
// Writes the whole request message of req (on the send daemon when the
// caller's stack is half used).
[[nodiscard]] ZrError_t ZrSockSend(FsmRequest_t *req);
ZrError_t ZrSockStopIO(FsmConnection_t *fsmcon);
ZrError_t ZrSockShut(FsmConnection_t *fsmcon);
ZrError_t ZrSockClose(FsmConnection_t *fsmcon);
ZrError_t ZrSockCloseFini(FsmConnection_t *fsmcon, SockInstance_t *inst);

// ---------------------------------------------------------------------------
// Platform back end.
[[nodiscard]] ZrError_t MdSockCreate(linuxif_socket **sop, FsmConnection_t *fsmcon, int af, int type, int proto,
                                     const in46addr_t *ipaddr, uint16_t minport, uint16_t maxport,
                                     uint32_t recbufsize, uint32_t recbufcnt);
void MdSockFree(linuxif_socket *so);
[[nodiscard]] ZrError_t MdSockSetOpts(linuxif_socket *so, uint32_t windowsize);
[[nodiscard]] ZrError_t MdSockConnect(linuxif_socket *so, const in46addr_t *remaddr, uint16_t remport,
                                      uint32_t timeout);
[[nodiscard]] ZrError_t MdSockListen(FsmConnection_t *fsmcon, int backlog);
[[nodiscard]] ZrError_t MdSockAccept(FsmConnection_t *listencon, linuxif_socket **newsockp);
ZrError_t MdSockGetRemoteAddr(FsmConnection_t *fsmcon, in46addr_t *ipaddr, uint16_t *portp);
ZrError_t MdSockGetLocalAddr(FsmConnection_t *fsmcon, in46addr_t *ipaddr, uint16_t *portp);
[[nodiscard]] ZrError_t MdSockRecv(linuxif_socket *so, void *buf, uint32_t len, uint32_t *xferlenp);
// What has arrived, up to len bytes (waits only when nothing has).
[[nodiscard]] ZrError_t MdSockRecvSome(linuxif_socket *so, void *buf, uint32_t len, uint32_t *xferlenp);
[[nodiscard]] ZrError_t MdSockSend(FsmRequest_t *req, linuxif_socket *so, zr_uio_t *uio);
[[nodiscard]] ZrError_t doMdSockSend(FsmRequest_t *req, linuxif_socket *so, zr_uio_t *uio);
void MdSockSendViaDmon(FsmRequest_t *req, linuxif_socket *so, zr_uio_t *uio);
[[nodiscard]] ZrError_t MdSockSendSimple(linuxif_socket *so, const void *buf, uint32_t len);
ZrError_t MdSockShutdown(linuxif_socket *so, int abort);
ZrError_t MdSockClose(linuxif_socket *so);
[[nodiscard]] ZrError_t MdSockClone(struct _MountInfo *mi, FsmConnection_t *master, const struct _proxynicargs *nicargs,
                                    FsmConnection_t **proxyp);
void PxLogConnect(const in46addr_t *ipaddr, uint16_t port);

// Socket-buffer control block and the two fixed proxy messages.
void MdSbInit(FsmConnection_t *fsmcon, const in46addr_t *localaddr, uint32_t recbufsize);
void SbRelease(ZrSbCtl_t *sbctl);
void SetPxCon(FsmConnection_t *fsmcon, void *pxcon);
// The 72-byte heartbeat, sent under fc_socklock: 0, 27 (no socket), 20, or
// the send's error.
[[nodiscard]] ZrError_t PxSendHb(FsmConnection_t *fsmcon);
// The 64-byte connect message (a response when is_response).
[[nodiscard]] ZrError_t SendPxConnect(FsmConnection_t *fsmcon, struct _pxinfo *pxi, int is_response);

// ---------------------------------------------------------------------------
// The input thread.

// Bytes of the input thread's receive buffer. A read of at least this many
// bytes goes straight into its destination.
#define FSM_RCVBUF_SIZE 16384u

void SockInput(FsmConnection_t *fsmcon, bcastlock_t *startsema);
// Reads exactly len bytes, first from what the input thread's receive
// buffer holds: 0 or an error, never 27. When the connection was built anew
// meanwhile, a header read starts over on the new stream, and any other
// read ends with 8: the rest of that message never comes. Buffered bytes of
// an older stream are never taken.
[[nodiscard]] ZrError_t SockRead(FsmConnection_t *fsmcon, void *buf, uint32_t len, int is_header);
// One receive of at most len (> 0) bytes; on a failure the connection is torn
// down and rebuilt: ZR_EAGAIN when that worked, else its error; ZR_ENOTCONN
// without a socket.
[[nodiscard]] ZrError_t ZrRecData(FsmConnection_t *fsmcon, void *buf, uint32_t len, uint32_t *xferlenp);
// Reads and discards len (< fc_maxmsgsize) bytes.
[[nodiscard]] ZrError_t DrainSocket(FsmConnection_t *fsmcon, uint32_t len);
// The body of an unsolicited message whose header hdr was read: queued for
// FsmInput on the mount's unsolicited queue, or drained.
[[nodiscard]] ZrError_t UnsolicitedInput(FsmConnection_t *fsmcon, const uint8_t *hdr);
// Dispatches one unsolicited message (msg, its header's length, from zone)
// and frees it.
void FsmInput(FsmConnection_t *fsmcon, uint8_t *msg, int zonetype);
// The input thread's end of an exchange (see FinishSend).
void FinishInput(FsmConnection_t *fsmcon, FsmRequest_t *req, ZrError_t error);
// Finishes the request whose reply is being read, if any, with error (the
// reply will never be complete); used when the socket is torn down.
void FinishCurrentInput(FsmConnection_t *fsmcon, ZrError_t error);

// ---------------------------------------------------------------------------
// Unsolicited manager messages (header flags bit 0 clear).
// (FSM_MSGTYPE_TOKEN, type 4, is include/zrtokenrec.h's.)
enum {
    FSM_MSGTYPE_KEEPALIVE = 13,
    FSM_MSGTYPE_RTIO = 16,
    FSM_MSGTYPE_BRL = 20,
};
// (The notices' subtypes are include/zrnotice.h's.)
enum {
    FSM_BRL_GRANT = 4,
};
// Capability of a mount whose node changes may carry a directory event.
#define FSM_CAP_DIRNOTIFY 0x8000ull

// The directory-notification event behind a node change, decoded; the
// name stays in the message and is dn_namelen bytes, not terminated.
typedef struct _DirNotifyEventD {
    uint16_t dn_length;
    uint8_t dn_more;
    uint8_t dn_optype;
    uint32_t dn_unused;
    const char *dn_objname;
    uint32_t dn_namelen;        // name bytes present in the message
} DirNotifyEventD_t;

// Handlers of the other subsystems. Messages are passed whole (header
// first) with their length, which is at least the message's fixed size.
void FsmPartTokenChange(FsmConnection_t *fsmcon, const uint8_t *msg, uint32_t msglen);
void FsmOpenChange(FsmConnection_t *fsmcon, const uint8_t *msg, uint32_t msglen);
void FsmFsTokenChange(FsmConnection_t *fsmcon, const uint8_t *msg, uint32_t msglen);
void FsmNodeChange(FsmConnection_t *fsmcon, ZrCookie_t cookie, uint64_t seqno, uint16_t valid_mask,
                   VopGetattrV4D_t *attrs, DirNotifyEventD_t *event, int mark_stale);
[[nodiscard]] ZrError_t FsmKeepAlive(FsmConnection_t *fsmcon);
[[nodiscard]] ZrError_t RtioCallback(FsmConnection_t *fsmcon, const uint8_t *msg, uint32_t msglen);
ZrError_t BrlFsm_Callback(FsmConnection_t *fsmcon, uint64_t inodenum, uint32_t flags, uint32_t type,
                          uint64_t start, uint64_t end, uint64_t pid);
// The 120-byte attribute record of the wire, decoded into the host record;
// 28 when fewer than 120 bytes are given.
[[nodiscard]] ZrError_t ZrDecodeGetattr(const uint8_t *wire, uint32_t len, VopGetattrV4D_t *attrs);
