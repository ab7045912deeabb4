// Where one byte of a file lies: the record a program hands to the kernel
// client's physical-location requests (user-space copy) and that the
// per-file request handlers hand to it (kernel copy). Host byte order; the
// in-memory layout is the interface, so offsets are pinned. Only
// gpl_offset is read; everything else is written. Fields from
// gpl_pi_breadth on (gpl_fsbsize apart) are filled for an allocated extent
// only.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint32_t gpl_b_edev_t;

typedef struct _phys_location {
    uint64_t gpl_offset;
    uint32_t gpl_e_flags;
    uint32_t gpl_e_fsmflags;
    uint32_t gpl_e_partgroup;
    uint32_t gpl_e_partdepth;
    uint32_t gpl_align1;
    uint32_t gpl_pad0;
    uint64_t gpl_e_lblk;
    uint64_t gpl_e_lstart;
    uint64_t gpl_e_lend;
    uint64_t gpl_e_pbaseblk;
    uint64_t gpl_e_pendblk;
    uint64_t gpl_e_pbbase;
    uint64_t gpl_pi_breadth;       // blocks per stripe unit
    uint64_t gpl_pi_depth;
    uint32_t gpl_pi_mirrors;
    uint32_t gpl_pi_mirrorflags;
    uint64_t gpl_fsbsize;
    uint64_t gpl_fsoffset;         // byte address in the stripe group
    uint64_t gpl_fsblkno;
    uint64_t gpl_stripeblknum;     // stripe row
    uint64_t gpl_stripeblkoff;     // block within the stripe unit
    uint64_t gpl_unit;             // position of the disk in the group
    uint64_t gpl_blkno;            // byte address in the disk's data area
    uint64_t gpl_di_unit;          // index in the mount's disk table
    uint64_t gpl_d_voloffset;      // 512-byte sectors
    uint64_t gpl_b_blkno;          // 512-byte sector on the device
    gpl_b_edev_t gpl_b_edev;
    uint32_t gpl_align2;
    char gpl_fsmname[256];         // label name, or "DownDevice"
} GetPhysLocation_t;

static_assert(sizeof(GetPhysLocation_t) == 448, "GetPhysLocation_t size");
static_assert(offsetof(GetPhysLocation_t, gpl_e_lblk) == 32, "gpl_e_lblk");
static_assert(offsetof(GetPhysLocation_t, gpl_pi_breadth) == 80, "gpl_pi_breadth");
static_assert(offsetof(GetPhysLocation_t, gpl_pi_mirrors) == 96, "gpl_pi_mirrors");
static_assert(offsetof(GetPhysLocation_t, gpl_fsbsize) == 104, "gpl_fsbsize");
static_assert(offsetof(GetPhysLocation_t, gpl_b_blkno) == 176, "gpl_b_blkno");
static_assert(offsetof(GetPhysLocation_t, gpl_b_edev) == 184, "gpl_b_edev");
static_assert(offsetof(GetPhysLocation_t, gpl_fsmname) == 192, "gpl_fsmname");
