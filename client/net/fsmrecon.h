// Reconnection after the loss of a manager or port-mapper connection.
//
// The input thread notices the loss, tears the socket down
// (NukeConnection) and builds a new one (HandleReconnect), once a second
// for as long as the mount lives. The reconnect thread then runs the
// handshake and replays what the client holds to the (possibly new)
// manager, in this order, which the manager relies on:
//
//   disks from the port mapper, proxy disks, disk devices, the connect
//   handshake, stripe groups, stripe-group tokens, pending disks,
//   byte-range locks (each locked file re-opened for writing), re-creates
//   and re-opens (ended by an open without a file), release of the
//   waiting requests (27: send again), lock waiters, port-mapper event,
//   mount update, data-management mount event, real-time I/O, proxy
//   registration.
//
// A disk failure during the replay (stripe groups, their tokens, pending
// disks) lengthens the wait before the next handshake by 60 s up to 300 s;
// a changed disk checksum at the port mapper ends the wait early.
//
// Locks: fc_spinlock is never held across a request, a socket operation
// or a sleep. The lock restore holds the mount's mi_brl_splay_mutex across
// its requests (see fsmbrl.h for where it stands in the lock order).
#pragma once
#include <cstdint>
#include "client/net/fsmcom.h"
#include "client/vfs/zrnode.h"
#include "include/zrerror.h"

struct _MountInfo;

// Handshake and replay of a mount, on its reconnect thread: 0; ZR_EACCES all
// file systems are being unmounted; ZR_ENOTCONN a mount is in progress;
// ZR_EINVAL the open state could not be resynchronised (the connection is
// marked failed); ZR_EINTR shut down or the input thread is gone;
// ZR_ECONNABORTED the mount must be mounted again; or the error of the
// failing step (the socket is then closed so that the input thread starts
// over).
[[nodiscard]] ZrError_t ReconnectFsm(struct _MountInfo *f_mi);
// Registration with the local port mapper after its connection came back.
[[nodiscard]] ZrError_t ReconnectLocalpm(FsmConnection_t *f_pmcon);
// Re-creates the unconfirmed creates of the dirty nodes (f_lsn: the last
// journal position the manager confirmed before the failover), re-opens the
// files open at the manager, then sends the open without a file that ends the
// pass. *msg_cnt counts the per-node messages of one reconnect (at most 10
// are written). 0, ZR_ENOMEM, ZR_ESTALE (a file the manager no longer knows
// was closed), or the first re-open error other than ZR_ENOENT.
[[nodiscard]] ZrError_t OpenSync(struct _MountInfo *f_mi, uint64_t f_lsn, int *msg_cnt);
// Creates again a file whose create the manager may have lost: 0 (also when
// there is no name to create), ZR_EEXIST it exists, ZR_ESTALE stale,
// ZR_ENOMEM, or the create's error. Outside a reconnect (in_recon 0) the
// caller holds the node's lock and a ZR_EAGAIN is sent again.
[[nodiscard]] ZrError_t TryFsmRecreate(zrnode_t *f_zrp, int in_recon);
// Re-opens one file after a reconnect (for writing with force_write or a
// write open; without a name look-up with no_lookup). A file the manager no
// longer knows (ZR_ESTALE) is closed by force.
[[nodiscard]] ZrError_t fsm_OpenResync(FsmConnection_t *fsmcon, zrnode_t *zrp, int *msg_cnt, int force_write,
                                       int no_lookup);
// Drops the manager connection of every mount (their input threads then
// reconnect).
void NukeConnections(void);
// Gives the reconnect up: the connection is marked failed and waiting
// requests end with 21. The caller holds fc_spinlock.
void ReconFailure(FsmConnection_t *f_fsmcon, int f_warnuser);

// ---------------------------------------------------------------------------
// What the replay calls in code of other parts (data I/O, LAN proxy, data
// migration); the forced close of a file the manager no longer knows is
// ZrCloseHard (client/vfs/zrattr.h).

// Proxy disks of a LAN-proxy client mount; the error is only traced.
[[nodiscard]] ZrError_t ProxyReconnDisk(struct _MountInfo *mi);
// Holds the mount's proxy state: 0 when it may be used, then PxRele.
[[nodiscard]] ZrError_t PxHold(struct _MountInfo *mi);
void PxRele(struct _MountInfo *mi);
// A LAN-proxy server mount registers again with the new manager.
void PxSrvRecon(struct _MountInfo *mi, FsmConnection_t *fsmcon);
// Stripe-aligned volume offsets of the pending table (1) or the one in use
// (0); the caller holds mi_disklock.
void zrFixupStripeAlignment(struct _MountInfo *mi, int pending_disks);
// Real-time I/O: every stripe group disconnected / told of the reconnect.
void RtioDiscon(struct _MountInfo *mi);
void RtioRecon(struct _MountInfo *mi);
// Resynchronises a mount with the host's disks (the disk code's request).
void ZrSyncDisks(struct _MountInfo *mi);
// The data-management mount event after a reconnect.
[[nodiscard]] ZrError_t dmig_send_mount_event(uint64_t fsid, int type, ZrCookie_t root_cookie, uint32_t root_gen,
                                              ZrCookie_t under_cookie, uint32_t under_gen, const char *mountpnt,
                                              const char *fsname, uint64_t mode, int sync);

#define DM_EVENT_MOUNT 1
#define DM_MSGTYPE_ASYNC 2
