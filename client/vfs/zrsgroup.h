// One stripe group of a mounted file system, as the connect code builds it
// from the manager's answers and the data I/O code uses it. The data I/O,
// token and real-time code grow the record with the fields they use.
#pragma once
#include <cstdint>
#include "client/misclib/zrlock.h"
#include "common/zrlist.h"
#include "client/kelstat/kelstat.h"

struct _MountInfo;

// pi_fsmflags: the low two bits are the state (PI_STATE_*), the rest the
// manager's flags.
#define PI_STATE_MASK 0x3u
#define PI_STATE_DOWN 0x0u
#define PI_STATE_UP 0x1u
#define PI_STATE_OFFLINE 0x2u
#define PI_STATE_PARTIAL 0x3u        // up at the manager, not every disk reachable
#define PI_FSM_EXCL_META 0x404u      // exclusive metadata group (both bits)
#define PI_FSM_EXCL_JOURNAL 0x408u   // exclusive journal group (both bits)
#define PI_FSM_REALTIME 0x800u
#define PI_FSM_RTIO_GROUP 0x100u     // the group runs real-time I/O: ordinary I/O is admitted or gated
#define PI_FSM_RVIO 0x2000u         // the group takes bandwidth reservations
// pi_status
#define PI_TOKEN_KNOWN 0x1u
#define PI_UP 0x2u
#define PART_MISSING 0x10u
#define PI_RTIO_CHIME 0x4u               // the 1-second real-time chime is armed
#define PI_STATUS_RTIO_NOCALLBACK 0x8u   // the manager's real-time callbacks are dropped

typedef struct _nativekey {
    uint64_t nativekey;
    struct _nativekey *next;
} nativekey_t;

typedef struct _PartInfo {
    uint64_t pi_nblks;
    uint64_t pi_freeblks;
    uint32_t pi_breadth;
    uint32_t pi_depth;             // unit count
    uint32_t pi_clusters;
    uint32_t pi_bpsize;            // 1 once the buffer pool is set up
    uint32_t pi_device_flags;
    uint32_t pi_fsmflags;
    uint16_t pi_status;
    uint16_t pi_state;             // real-time state index
    uint16_t pi_prevstate;
    uint16_t pi_multi_path_method;
    zrspinlock_t pi_spinlock;      // leaf; pi_state, pi_prevstate
    zrspinlock_t pi_spacelock;     // leaf; pi_reserve_space, pi_reserve_used
    bcastlock_t pi_req;
    bcastlock_t pi_rtiorecon;
    int32_t pi_rvios;              // reserved I/O operations per second
    uint32_t pi_ordinal;
    ListHdr_t pi_iolist;
    // The real-time state machine's (client/vfs/zrrtio.h), under pi_spinlock.
    uint64_t pi_rtiogen;           // generation of the last callback applied
    int32_t pi_nrtioscur;          // non-real-time I/O slots left this second
    int32_t pi_nrtioslimit;        // non-real-time I/Os per second allowed (0: none)
    int32_t pi_rtiolocal;          // real-time I/Os per second this client holds
    int32_t pi_reconclear;         // still to give back by the running background release
    uint32_t pi_nrtiolastio;       // seconds of the last admission attempt
    uint32_t *pi_unitmap;          // pi_depth entries, zone 0
    uint64_t pi_reserve_space;
    uint64_t pi_reserve_used;
    uint32_t pi_num_keys;
    nativekey_t *pi_native_keys;
    uint64_t pi_alloc_type_mask;
    char pi_partname[256];
    struct _MountInfo *pi_mi;
    kelstat_tbl_t *pi_kelstat_tbl_san;
    kelstat_tbl_t *pi_kelstat_tbl_lan;
    kelstat_tbl_t *pi_kelstat_tbl_gw;
    linuxif_timer_t pilinux_rtiotimer;   // the chime (pi_status PI_RTIO_CHIME, pi_spinlock)
} PartInfo_t;

// Defined by the data I/O and real-time code.
// Marks the group's buffer pool set up and limits pi_clusters to clusters
// (never 0): 0.
[[nodiscard]] ZrError_t InitBpZone(struct _MountInfo *mi, PartInfo_t *pinfo, uint32_t clusters);
[[nodiscard]] ZrError_t DeleteBpZone(PartInfo_t *pinfo);
// A real-time group enters its real-time state with its timer running;
// others get state 0. 0 or the timer's error.
[[nodiscard]] ZrError_t InitPiRtio(struct _MountInfo *mi, PartInfo_t *pinfo);
// Frees the group's native-key list.
void zrFreeKeys(PartInfo_t *pinfo);
