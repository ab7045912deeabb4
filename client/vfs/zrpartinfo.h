// A stripe group of a mount (one per slot of mi_ptab). The record grows
// with the code that uses its fields.
#pragma once
#include <cstdint>
#include "client/misclib/zrlock.h"

struct _MountInfo;

// pi_status
#define PI_STATUS_RTIO_NOCALLBACK 0x8     // the manager's real-time callbacks are dropped
// pi_fsmflags
#define PI_FSM_RVIO 0x2000                // the group takes bandwidth reservations

typedef struct _PartInfo {
    // Guards the real-time fields: pi_status, pi_state and pi_rvios. A
    // leaf; taken with interrupts saved.
    zrspinlock_t pi_spinlock;
    struct _MountInfo *pi_mi;
    uint32_t pi_ordinal;
    uint32_t pi_breadth;          // stripe breadth in file-system blocks
    uint32_t pi_depth;            // disks of the group
    uint32_t pi_fsmflags;         // the manager's flags of the group
    uint16_t pi_status;
    uint16_t pi_state;            // index of the real-time state
    int32_t pi_rvios;             // reserved operations per second
} PartInfo_t;
