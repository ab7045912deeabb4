// Byte-range locks: the manager grants them; the client keeps per file the
// ranges it holds (so a close can drop them and a reconnect can restore
// them) and the set-and-wait requests waiting for a grant message.
//
// Lock order of mi_brl_splay_mutex (the mount's lock mutex, always taken for
// writing and not interruptibly): after a node's zr_rwlock (the close and
// forced-close paths hold the node when they drop its locks), before a node
// hash bucket's h_lock and h_spinlock, the node's zr_spinlock and every
// connection lock. The restore after a reconnect holds it across its
// requests; with it held, a bucket is only read-locked for a look-up and a
// node only held (never locked), so a forced close that waits for the mutex
// while holding a node lock cannot deadlock with the restore. A forced close
// run by the restore itself (a re-open answered ZR_ESTALE) finds the mutex
// its own (BrlSplay_HeldByCaller) and takes the locked path.
#pragma once
#include <cstdint>
#include "client/misclib/zrlock.h"
#include "client/net/fsmcom.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/net/zrsock.h"
#include "include/zrerror.h"

enum {
    BRL_TYPE_SHARED = 1,
    BRL_TYPE_EXCL = 2,
    BRL_TYPE_NONE = 4,
};
// Request subtypes of type 20.
enum {
    BRLOP_SETLOCK = 1,
    BRLOP_CLEARLOCK = 2,
    BRLOP_GETLOCK = 3,
    BRLOP_CLEARALL = 5,
    BRLOP_RESTOREDONE = 6,
    BRLOP_RESTORELOCK = 7,
};
// Reply statuses.
enum {
    BrlopStatusRefused = 0,
    BrlopStatusSuccess = 1,
    BrlopStatusWouldBlock = 2,
    BrlopStatusBlock = 3,
    BrlopStatusDeadlock = 4,
    BrlopStatusCleared = 5,
};
#define BRL_FLAGS_POSIX 0x220u
#define BRL_FLAGS_WAIT 0x210u
#define BRL_FLAGS_RESTORE 0x40000u
#define BRL_END_OF_FILE 0xffffffffffffffffull
#define BRL_MSG_GRANTED 0x10u
#define BRL_MSG_ABORT 0x20u

struct zrbrl_range_s;
typedef struct {
    struct zrbrl_range_s *tqh_first;
    struct zrbrl_range_s **tqh_last;
} zrbrl_range_head_t;

typedef struct zrbrl_range_s {
    uint32_t range_flags;
    uint32_t range_type;
    uint64_t range_start;
    uint64_t range_end;   // inclusive
    uint64_t range_owner;
    uint64_t range_id;    // the owning process
    uint64_t range_key;
    uint64_t range_fileobj;
    struct {
        struct zrbrl_range_s *tqe_next;
        struct zrbrl_range_s **tqe_prev;
    } next;
    zrbrl_range_head_t *headp;  // null while not queued
} zrbrl_range_t;

typedef struct brl_msg {
    zrspinlock_t brl_msg_bcast_lock;  // guards brl_msg_reply
    bcastlock_t brl_msg_bcast;
    uint64_t cookie;
    zrbrl_range_t range;
    struct brl_msg *next;
    uint32_t brl_msg_reply;
} brl_msg_t;

typedef struct zrbrl_s {
    uint64_t inodenum;
    uint32_t flags;
    zrbrl_range_head_t brl_granted;
    brl_msg_t *brl_queue;  // newest first
    struct zrbrl_s *prev, *next;
    struct zrbrl_s **headp;
} zrbrl_t;

[[nodiscard]] int BrlFsm_init(MountInfo_t *mi);
// The empty tree and list alone, for a mount with nothing to tell the manager.
void BrlFsm_localinit(MountInfo_t *mi);
[[nodiscard]] ZrError_t BrlFsm_setlock(zrnode_t *zrdp, zrbrl_range_t *irange, uint64_t *lockcookie, int *free_irange);
[[nodiscard]] ZrError_t BrlFsm_setlockW(zrnode_t *zrdp, zrbrl_range_t *irange, uint64_t *lockcookie,
                                        int *free_irange);
[[nodiscard]] ZrError_t BrlFsm_clearlock(zrnode_t *zrdp, zrbrl_range_t *irange, uint64_t *lockcookie);
[[nodiscard]] ZrError_t BrlFsm_getlock(zrnode_t *zrdp, zrbrl_range_t *irange, uint64_t *lockcookie);
[[nodiscard]] ZrError_t BrlFsm_clearall(zrnode_t *zrdp, zrbrl_range_t *rangep, uint64_t pid, uint64_t *lockcookie);
// The manager's grant notice for a mount: wakes the matching waiters; 2
// when none matched. BrlFsm_Callback (fsmbrlgrant.cpp) is its entry from
// the connection.
[[nodiscard]] ZrError_t BrlFsm_Grant(MountInfo_t *mi, uint64_t inodenum, uint64_t start, uint64_t end,
                                     uint64_t pid);
// Called by the reconnect: wakes every blocked set-and-wait to send again.
void Brl_Resend(MountInfo_t *mi);
[[nodiscard]] int Brl_ReconstructAll(MountInfo_t *mi, int *msg_cnt);
[[nodiscard]] int BrlFsm_restorelock(MountInfo_t *f_mi, zrbrl_range_t *irange, uint64_t *lockcookie);
[[nodiscard]] ZrError_t BrlFsm_restoredone(MountInfo_t *mi);

// Local ranges. *free_rangep is cleared when rangep was kept.
[[nodiscard]] int BrlSplay_AddRange(uint64_t inodenum, zrnode_t *zrdp, zrbrl_range_t *rangep, int *free_rangep);
// As above for a mount (what AddRange does once it has the node's mount).
[[nodiscard]] int BrlSplay_AddRangeMi(MountInfo_t *mi, uint64_t inodenum, zrbrl_range_t *rangep, int *free_rangep);
int BrlSplay_RemRange(MountInfo_t *mi, uint64_t inodenum, zrbrl_range_t *irange);
int BrlSplay_RemAll(MountInfo_t *mi, uint64_t inodenum, uint64_t pid);
int BrlSplay_RemAllLocked(MountInfo_t *mi, uint64_t inodenum, uint64_t pid);
// Whether the calling thread holds the mount's lock mutex.
bool BrlSplay_HeldByCaller(MountInfo_t *mi);
int BrlSplay_Empty(MountInfo_t *mi, uint64_t inodenum, uint64_t pid);
[[nodiscard]] int BrlFsm_QueueMsg(MountInfo_t *mi, brl_msg_t *msg, uint64_t cookie, zrbrl_range_t *range);
int BrlFsm_DeQueueMsg(MountInfo_t *mi, brl_msg_t *msg, uint64_t cookie, zrbrl_range_t *range);
// The mount's leftover waiters, records and ranges are traced and freed;
// waiters still asleep end with 11.
int BrlFsm_unmount(MountInfo_t *mi);
// A range of the lock-range zone, zeroed.
zrbrl_range_t *BrlRangeAlloc(void);
void BrlRangeFree(zrbrl_range_t *r);
