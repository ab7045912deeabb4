// Core start and shutdown of the client, and the set-up and release of a
// mount record (zrmount.h).
//
// The set-up runs with FsList.fi_rwlock held for writing by the mount; it
// creates the mount's pool threads under that lock's override so that they
// may take it. The final release (NukeMi) runs once the last daemon of the
// mount's main queue has left; from a daemon it takes fi_rwlock itself.
#pragma once
#include <cstdint>
#include "client/vfs/zrmount.h"
#include "include/mntargs.h"
#include "include/zrerror.h"
#include "include/zrnettypes.h"

// ---------------------------------------------------------------------------
// Module start and end.

// Prepares FsList, the trace ring and modules, the zones, the default mount
// arguments, the global queue, the HA monitor, the global statistics tables
// and the permission-check list. 0, or 20 when the zones cannot be made.
[[nodiscard]] ZrError_t ZrfsInit(void);
// Removes the global statistics tables and tears down what ZrfsInit set up
// beyond the zones and the trace ring.
void ZrfsShutdown(void);
// The kernel's mount defaults (FsList.fi_defargs): a mount completes its own
// arguments with them. Fields without a default are 0.
void ZrDefaultMountArgs(mntargs_t *ma);

// ---------------------------------------------------------------------------
// Mount set-up.

// One mount attempt's volume descriptor (the caller's, discarded after the
// mount).
typedef struct _psvol {
    uint32_t pv_drivenum;          // mount serial, then the super block's device
    in46addr_t pv_remaddr;         // the manager's address and port
    uint16_t pv_remport;
    uint16_t pv_flags;
    mntargs_t *pv_mntargs;
} psvol_t;

// The port-mapper connection, made once, and the client information: 0, 11
// without client information, or the connection's error.
[[nodiscard]] ZrError_t FsmpmConInitOnce(void);
// Builds the mount record from args (completed in place with the defaults
// and caps): 0 with *mi set; 7 the name is mounted; 19 bad option-text
// address; 20; or the port mapper's, connection's or threads' error.
// Threads are created when ndmons or extradmons is non-zero. A failure
// after the record was built releases it again.
[[nodiscard]] ZrError_t ZrMountSetup(mntargs_t *args, psvol_t *pvol, MountInfo_t **mi, int ndmons,
                                     int extradmons);
[[nodiscard]] ZrError_t InitMi(psvol_t *f_pvol, MountInfo_t **f_mipp);
// Significant bits of number (0 for 0).
uint32_t InitMiPowerOf2(uint64_t number);
void InitShiftBitsMask(MountInfo_t *mi);
// Sizes and attaches the buffer cache: 0, 11 for a block or buffer size the
// cache cannot use, 20.
[[nodiscard]] ZrError_t InitBufCacheParms(MountInfo_t *f_mi, psvol_t *f_pvol);
// The stripe-group table for count groups: room for MI_MAXPGROUPS, so
// groups the manager adds later fit. 0, 11 for more groups than that, 20.
[[nodiscard]] ZrError_t ZrAllocPartTable(MountInfo_t *f_mi, uint32_t count);
// Frees every group of the table and the table.
void ZrFreePartTable(MountInfo_t *f_mi);

// ---------------------------------------------------------------------------
// The mount sequence.

struct _ZrCred;
// Connects the record ZrMountSetup built to its manager, builds its stripe
// groups and disks, loads the root and lists the mount on FsList.fi_mi. 0,
// or the first failing step's error with the mount's threads and socket
// ended; the caller then releases the record (FreeMi(mi, 5)).
[[nodiscard]] ZrError_t ZrMount(MountInfo_t *f_mi, psvol_t *f_pvol, struct _ZrCred *f_cred);

// ---------------------------------------------------------------------------
// Release.

// f_unmountflag bits 1 or 2: free the per-mount lists and the node hash;
// bits 2 or 4: hand the record to the final release.
void FreeMi(MountInfo_t *f_mi, int f_unmountflag);
void NukeMiInternal(void *f_arg, int called_from_dmon);

// ---------------------------------------------------------------------------
// Defined by other parts of the client.

// Directory cache: a mount's share (0 or 20), and its release.
[[nodiscard]] ZrError_t InitDcache(int32_t f_buffers);
void FreeDcacheMi(MountInfo_t *f_mi);
// Name cache of a mount: 0 or 20.
[[nodiscard]] ZrError_t InitNc(MountInfo_t *f_mi);
// Security-descriptor cache of a mount: 0 or 20; and its release.
[[nodiscard]] ZrError_t SecDescInit(MountInfo_t *f_mi);
void SecDescDestroy(MountInfo_t *f_mi);
// LAN proxy state of a proxy mount (0 or an error), and the daemons it needs.
[[nodiscard]] ZrError_t InitPxInfo(MountInfo_t *f_mi, mntargs_t *f_args);
void FreePxInfo(MountInfo_t *f_mi);
int PxGetDmonCount(MountInfo_t *f_mi);
// The buffer cache shared by mounts of one buffer size: a reference on it,
// or NULL; and the reference dropped.
struct buff_info *ZrInitBufInfo(uint32_t f_bufsize, uint32_t f_bufmask, uint32_t f_shift, uint32_t f_cap,
                                uint32_t f_lowdirty, uint32_t f_highdirty, int f_usecache);
void ZrPutBufInfo(struct buff_info *f_bi);
// Directory duplicate-key chains (mi_dir_dups): every chunk freed.
void FreeDirDupChains(MountInfo_t *f_mi);
// Quota cache, content-modification push thread, I/O retry and completion
// threads.
void ZrContModPushStop(MountInfo_t *f_mi);
void io_retry_terminate(void);

// The mount's root (mountseq.cpp): the root node held in mi_rootzrp with its attributes cached, the
// manager's re-opens for the synced log position, and the root's name
// entry: 0 or the error; and its undoing on a later failure.
[[nodiscard]] ZrError_t ZrMountRoot(MountInfo_t *f_mi, struct _ZrCred *f_cred);
void ZrMountRootRelease(MountInfo_t *f_mi);

// What the mount sequence calls in other parts.
// LAN proxy of a client mount: 0 when its servers are in use (a failure is
// reported and the mount goes on without them); of a server mount: listen
// and start its heartbeat, 0 or the error that fails the mount; and the
// proxy's part of a failed mount's teardown.
[[nodiscard]] ZrError_t PxMountConnect(MountInfo_t *f_mi, struct _FsmConnection *f_fsmcon);
[[nodiscard]] ZrError_t PxMountServe(MountInfo_t *f_mi);
void PxMountShutdown(MountInfo_t *f_mi);
// I/O retry and completion threads, started once for all mounts.
void io_retry_setup(void);
// Stripe-aligned offsets of the pending disk table.
void zrFixupStripeAlignment(MountInfo_t *f_mi, int f_pending);
// Reservation of the non-real-time rates.
[[nodiscard]] ZrError_t StartQoSRequest(MountInfo_t *f_mi);
// Daemon requests: the data-management mount event and a buffer I/O daemon.
void FsmDmigMountHandler(MountInfo_t *f_mi);
void ZrBufIODaemon(MountInfo_t *f_mi);
