// Requests of a mount's manager connection that concern the whole file
// system: the connect handshake that makes the connection usable (connect
// message, capability negotiation, client identifier, and the mount's
// capability word made from the manager's), the statistics of the file
// system with their reply-version fallback and of a stripe group, the
// mount's stripe-group table, the keep-alive answer, the two-phase flush
// of file cookies, the mount update, the disconnect, and the device names
// asked for before a mount is connected. Records: include/fsmfsrec.h.
//
// Every request follows the engine's pattern (client/net/fsmcom.h). A reply
// shorter than its record's fixed part is refused with ZR_EGENERIC, and texts
// of the manager are terminated before anything reads them.
//
// Locks: mi_capabilities, mi_mnt_opt, mi_inode_stripe_breadth and the
// mi_flags bits of these requests change under mi_spinlock, the capability
// word in one critical section; a flush batch's count and cookies are read
// under its bucket's h_spinlock and the batch is unlinked under the
// bucket's h_lock held for writing. No request is made with a spin lock held.
#pragma once
#include <cstdint>
#include "client/net/fsmcom.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsgroup.h"
#include "include/fsmfsrec.h"

struct _MountInfo;

// A capability word: the client's, the manager's, or the mount's own.
typedef uint64_t Caps_t;

// Bits of the mount's capability word (mi_capabilities) set here and read
// by other requests.
#define MI_CAP_DIR_V2 0x1ull              // version 2 directory reads
#define MI_CAP_ALLOCSESS 0x800ull         // version 4 data tokens, allocation sessions
#define MI_CAP_STATFS_V3 0x20000ull       // statistics reply version 3
#define MI_CAP_REPLAY_UNSYNCED 0x40000ull // creates the manager did not sync are replayed
#define MI_CAP_DATATOKEN_V5 0x200000ull
#define MI_CAP_DIR_V3 0x400000ull         // version 3 directory reads
#define MI_CAP_STATFS_V4 0x1000000ull     // statistics reply version 4
// The client asks for this in the connect message when it reaches no disk
// but through a LAN proxy.
#define CLIENT_CAP_PROXY_ONLY (1ull << 22)

// ---------------------------------------------------------------------------
// The handshake.

// Connect message (with the identifiers of f_diskinfo's disks, none for
// NULL), capability negotiation, client identifier, then the mount's
// capability word rebuilt from the manager's. f_mounting: 1 from the
// mount, 0 from a reconnect (which sends the last statistics' epoch). 0 or
// the first failing step's error; the capability word is rebuilt only when
// every step succeeded (the negotiation sets its own bit MI_CAP_ALLOCSESS).
[[nodiscard]] ZrError_t FsmConnect(FsmConnection_t *f_fsmcom, mi_disktab_t *f_diskinfo, int f_mounting);
Caps_t CapsSupportedByClient(struct _MountInfo *mi);
// *CapsFsmOut stays 0 unless the negotiation succeeds; sets the mount's
// root cookie and the manager's release code.
[[nodiscard]] ZrError_t FsmCapNegotiate(FsmConnection_t *f_fsmcom, Caps_t *CapsFsmOut);
[[nodiscard]] ZrError_t FsmSetClientId(FsmConnection_t *f_fsmcom, const in46addr_t *f_id);

// The client's release as the manager sees it: (major << 16) | (minor << 8)
// | release of the build.
uint32_t ZrClientVersionCode(void);

// ---------------------------------------------------------------------------
// Statistics.

// The file system's statistics in host order (a version-1 reply widened to
// the 144-byte form). Version 4 when f_as_at or the mount has
// MI_CAP_STATFS_V4, else 3 with MI_CAP_STATFS_V3, else 1; a manager that does
// not know the version asked (14) is asked for version 3, and before the
// connect (f_as_at, class 2) then for version 1. Flag word 0x405 with
// f_msgflags. 0, the send error, or ZR_EGENERIC for a reply error or a short
// reply.
[[nodiscard]] ZrError_t FsmStatVfs(FsmConnection_t *f_fsmcom, VfsFsStatV4RD_t *f_statbuf, uint32_t f_msgflags,
                                   int f_as_at);
[[nodiscard]] ZrError_t FsmStatVfsUnconnected(FsmConnection_t *f_fsmcom, VfsFsStatV4RD_t *f_statbuf);
// A stripe group's sizes, geometry, flags and name into *f_statbuf.
[[nodiscard]] ZrError_t FsmStatPart(FsmConnection_t *f_fsmcom, uint32_t f_sg, PartInfo_t *f_statbuf);

// ---------------------------------------------------------------------------
// The stripe-group table (mi_ptab).

// After a reconnect: builds the groups the manager added, and marks the mount
// for a new mount (MI_REMOUNT, ZR_EINVAL) when the file system was made anew,
// or when more groups came than the table has slots for. ZR_EAGAIN from the
// statistics comes back as ZR_EINTR.
[[nodiscard]] ZrError_t VerifyNumPgroups(struct _MountInfo *mi);
// Builds stripe group f_index into its slot of mi_ptab from the manager's
// answers: 0, or the error with the slot left empty and nothing kept
// (ZR_ENODEV when not all of the group's disks are there; ZR_EINVAL for a
// slot outside the table).
[[nodiscard]] ZrError_t BuildPartGroup(FsmConnection_t *f_fsmcon, struct _MountInfo *f_mi, int f_index);
void FreePartGroup(PartInfo_t *f_pinfo);

// The stripe-group token (client/net/fsmtoken.h), which fills pi_fsmflags
// and the geometry. 0; 1 when not all of the group's disks are reachable;
// 2 and above an error.
[[nodiscard]] ZrError_t FsmPartToken(FsmConnection_t *f_fsmcom, uint32_t f_partnum, PartInfo_t *f_partinfo);

// ---------------------------------------------------------------------------
// Two-phase flush: a batch of file cookies of one node hash bucket is
// announced to the manager (intent) and then released (commit).

typedef struct _flushbuf {
    uint32_t f_bucket;
    // The batch's own request, kept in its wire form: the count at byte 24,
    // the cookies big-endian from byte 32.
    FsmMsgBuf_t *f_vopbuf;
    ZrSplayTree_t f_tree;           // the batch's cookies; nodes are f_splaylink
    ZrSplayNode_t f_splaylink[FLUSH2PC_MAX_COOKIES];
    Link_t f_link;                  // on the bucket's h_flushlist
} FlushBuf_t;


// A new empty batch on f_hashlist's flush list (the caller holds the
// bucket's h_lock for writing): 0 or 20.
[[nodiscard]] ZrError_t AllocFlush2pc(ZrHash_t *f_hashlist, FlushBuf_t **f_buf);
// Takes the batch off its list (taking h_lock unless LOCK_HELD) and frees
// it, its message too when f_freereq. NULL does nothing.
void FreeFlush2pc(ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf, NeedLock_t f_lockstate, int f_freereq);
// With h_spinlock held: the batch's cookie count, and a cookie added (0, or
// 22 when the batch is full).
uint32_t Flush2pcCount(const FlushBuf_t *f_flushbuf);
[[nodiscard]] ZrError_t Flush2pcAddCookie(FlushBuf_t *f_flushbuf, uint64_t f_cookie);
// The intent: nothing is sent for an empty batch.
[[nodiscard]] ZrError_t SendFlushIntent(struct _MountInfo *f_mi, ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf);
// The commit (nothing sent for an empty batch); then, whatever the result,
// the batch is unlinked and freed - unless h_lock cannot be taken, when it
// stays linked.
[[nodiscard]] ZrError_t SendFlushCommit(struct _MountInfo *f_mi, ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf);

// ---------------------------------------------------------------------------
// The rest.

// Sends the answer to a manager's keep-alive; one at a time per mount: an
// answer asked for while one is being sent gives 0 without a second.
// Declared with the input thread's handlers (client/net/zrsock.h):
//     ZrError_t FsmKeepAlive(FsmConnection_t *f_comm);

// The proxy negotiation: sends *f_flags; on an answer sets mi_flags
// MI_VISTREL_PROXY when bit 0 of the manager's result is set (clears it
// otherwise) and returns that result in *f_flags. f_msgflags: the caller's
// message flags, sent with MSG_WAITREPLY | MSG_NORETRY. A reply status gives
// its error (255: the extended error, others ZR_EGENERIC).
[[nodiscard]] ZrError_t FsmVistrelProxNego(FsmConnection_t *f_fsmcon, int *f_flags, uint32_t f_msgflags);
// Tells the manager whether the mount is read-only. f_flags 0x400 (from a
// reconnect) sends without retries; callers repeat on ZR_EAGAIN.
[[nodiscard]] ZrError_t FsmMountUpdate(FsmConnection_t *f_fsmcom, int f_flags);
// f_unmount: 1 on an unmount.
[[nodiscard]] ZrError_t FsmDisconnect(FsmConnection_t *f_fsmcom, int f_unmount);
// The manager's receive and send times of one probe.
[[nodiscard]] ZrError_t FsmMeasureLatency(FsmConnection_t *f_fsmcom, FsmLatency_t *f_fsm_latency);

// One device of the file system as the manager names it, on the caller's
// list (one zone-0 allocation each, in host order, texts terminated).
typedef struct _devlist {
    ATGetDeviceNameRD_t d_device;
    Link_t d_link;                  // owner: the record
} DevList_t;
// Appends every device of the file system to f_devlist, counting them in
// *f_count: 0 at the end of the list; the manager's error, ZR_EGENERIC for
// another failed or short reply or more devices than a file system can have,
// or the send error. What was appended stays on the list.
[[nodiscard]] ZrError_t FsmGetDiskNames(FsmConnection_t *f_fsmcom, ListHdr_t *f_devlist, uint32_t *f_count);
void FreeDevList(ListHdr_t *f_devlist);
