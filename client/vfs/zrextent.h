// The per-node extent cache: which byte ranges of a file lie on which blocks
// of which stripe group (normal), which the client reserved space for
// (reserved) and which are known holes (zero fill). Extents are counted
// records in the node's splay tree zr_extree, keyed by their first byte; a
// search for any byte stops at the extent that holds it. On top of it:
// insertion with overlap resolution and merging of contiguous neighbours,
// fetching from the manager's data token, loading a range, finding
// allocated data and zeroing the allocated parts of a range.
//
// Lock order: zr_resextentlock (exclusive, serialises whole-range
// operations), then zr_spinlock (the tree and every e_refcnt), then a
// stripe group's pi_spacelock (irqsave; pi_reserve_used, rsv_counters).
// zr_spinlock is never held across a manager request or a sleep.
#pragma once
#include <cstdint>
#include "client/net/fsmvnops.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"

struct _ZrCred;

// e_fsmflags: the kind. Any other value is junk, dropped wherever met.
#define EXT_NORMAL 1u
#define EXT_RESERVED 2u
#define EXT_ZEROFILL 255u
#define NORMAL_EXTENT(e) ((e)->e_fsmflags == EXT_NORMAL)
#define RESERVED_EXTENT(e) ((e)->e_fsmflags == EXT_RESERVED)
#define ZEROFILL_EXTENT(e) ((e)->e_fsmflags == EXT_ZEROFILL)
// e_flags
#define EXTENT_DEAD 0x1u          // out of the tree for good; freed at its last reference
#define EXTENT_INTREE 0x2u
#define EXTENT_REMOVED 0x10u      // its tree node is unlinked
#define EXTENT_BUILT 0x11u
// e_partgroup: the group's ordinal and the depth the manager gives.
#define EXT_PG_ORDINAL(pg) ((pg) & 0x1ffu)
#define EXT_PG_DEPTH(pg) (((pg) >> 9) & 0x7fu)
#define EXT_PG_CLIENT 0xDEADu     // extents the client made itself

// I/O description bits the cache reads.
#define ZR_IO_READ 0x1u
#define ZR_IO_WRITE 0x2u
#define ZR_IO_HOLEREAD 0x80000u   // may read holes of a node that refuses them
// zr_flags: reads of holes fail (ZR_EBADMEDIA).
#define ZR_HOLEREAD_FAIL 0x8000000u
// zr_flags2: the block count the manager reports moved under a write.
#define ZR_ALLOC_CHANGED 0x4000u

// Allocation flags the fetch reads itself (the others go to the manager).
#define ALLOCSPACE_VERIFYONLY 0x4000u
// _GetExtent's own flags.
#define GETEXT_VERIFY 0x1u
#define GETEXT_TEMPLATES 24

// Reservation of one reserved extent: per stripe group, the bytes this
// extent holds from the group's pool. A non-zero entry stands for the whole
// extent on that group, so giving back n bytes gives min(entry, n) from
// every group. Taken from rawZone with PerPgSize(npgroups) bytes.
typedef struct per_pg {
    Link_t plist;
    int32_t npgroups;
    int32_t pad;
    int64_t per_pg[];
} per_pg_t;
inline uint32_t PerPgSize(int32_t f_npgroups)
{
    return static_cast<uint32_t>(sizeof(per_pg_t) + 8u * static_cast<uint32_t>(f_npgroups));
}
// A cleared record for the mount's groups (NULL without memory).
per_pg_t *AllocPerPg(MountInfo_t *f_mi, int f_flags);
void FreePerPg(per_pg_t *f_pgp);

// Bytes ever taken from and given back to the groups' pools (statistics).
typedef struct rsv_space {
    int64_t total_given;
    int64_t total_returned;
} rsv_space_t;
extern rsv_space_t rsv_counters;

// State of one bulk release.
typedef struct iterate_ctl {
    zrExtent_t *list;
    uint64_t offset;
} iterate_ctl;

// zr_spinlock of a node, interrupts saved.
inline void NodeSpin(zrnode_t *f_zrp, linuxif_irqflags_t *f_fl) { linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, f_fl); }
inline void NodeUnspin(zrnode_t *f_zrp, linuxif_irqflags_t f_fl)
{
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, f_fl);
}

// ---- the cache ----
void ZrInitExtentTree(zrnode_t *f_zrp);
ZrSplayResult_t ExtentCompare(uint64_t f_key, uint64_t f_treekey, void *f_info);
// The extent holding f_offset, held (0), 2 when none, 39 when a read meets
// a hole of a node that refuses hole reads. The neighbours, when asked, are
// held whatever the answer. f_rsvd: zero-fill extents are returned as they
// are. f_lockstate LOCK_FREE takes zr_spinlock itself.
[[nodiscard]] ZrError_t FindHoldExtent(zrnode_t *f_zrp, uint64_t f_offset, uint32_t f_iodesc, NeedLock_t f_lockstate,
                                       zrExtent_t **f_expp, zrExtent_t **f_lt_expp, zrExtent_t **f_gt_expp,
                                       int f_rsvd);
// One reference more or less; zr_spinlock held. The last EXP_REL frees.
void EXP_HOLD(zrExtent_t *f_exp);
void EXP_REL(zrnode_t *f_zrp, zrExtent_t *f_exp);
// EXP_REL under zr_spinlock taken here; a null extent is ignored.
void ExtentRele(zrnode_t *f_zrp, zrExtent_t *f_exp);
[[nodiscard]] ZrError_t InsertExtent(zrnode_t *f_zrp, zrExtent_t *f_exp);
void TossExtent(zrnode_t *f_zrp, zrExtent_t *f_exp);
void zrRelExtent(zrnode_t *f_zrp, zrExtent_t *f_exp);
// New range [f_start, f_end) in place; f_per_pg (consumed when the extent
// grew) pays for growth. zr_spinlock held.
void ReinitExtent(zrnode_t *f_zrp, zrExtent_t *f_exp, uint64_t f_start, uint64_t f_end, per_pg_t *f_per_pg);
void zrRetReservedSpace(zrnode_t *f_zrp, per_pg_t *f_pgp, uint64_t f_max_ret, int f_locked);
void DebugCheckPgp(zrExtent_t *f_exp);
uint32_t ZrExtentCount(zrnode_t *f_zrp);

// ---- bulk release ----
void RelRangeExtents(zrnode_t *f_zrp, uint64_t f_offset, int f_rsvd);
ZrError_t RelAllExtents(zrnode_t *f_zrp, int f_rsvd);
ZrError_t RelAllExtentsFast(zrnode_t *f_zrp);
int FastExtentIterate(ZrSplayNode_t *f_node, void *f_ctl);
void FastExtentFree(zrnode_t *f_zrp, zrExtent_t *f_exp);
void RelWalkList(iterate_ctl *f_ctl, zrnode_t *f_zrp, uint64_t f_offset, int f_rsvd);
void init_per_pg(void);

// ---- acquisition and insertion ---- A manager extent the mount can use: 0,
// ZR_EPERM for a group beyond the mount's, ZR_EGENERIC for a shape no group
// has or a range that cannot be.
[[nodiscard]] ZrError_t ZrCheckExtentTemplate(MountInfo_t *f_mi, const zrExtent_t *f_tmpl);
[[nodiscard]] ZrError_t AddExtent(zrnode_t *f_zrp, zrExtent_t *f_tmpl, per_pg_t *f_per_pg, uint32_t f_iodesc);
void zrInitExtent(zrnode_t *f_zrp, zrExtent_t *f_exp, uint64_t f_offset, uint64_t f_len, uint32_t f_flags);
[[nodiscard]] ZrError_t zrCreateExtent(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, uint32_t f_flags,
                                       per_pg_t *f_per_pg);
[[nodiscard]] ZrError_t InsertHoldExtent(zrnode_t *f_zrp, uint32_t f_iodesc, zrExtent_t *f_exp,
                                         zrExtent_t **f_expfound);
void SwallowOthers(zrnode_t *f_zrp, zrExtent_t *f_exp, zrExtent_t **f_lt_exp, zrExtent_t **f_gt_exp,
                   uint32_t f_iodesc);
[[nodiscard]] ZrError_t MergeExtents(zrnode_t *f_zrp, uint64_t f_offset);
[[nodiscard]] ZrError_t _GetExtent(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, uint32_t f_iodesc,
                                   zrExtent_t **f_extpp, uint64_t *f_nblks, uint16_t f_allocflags, uint32_t f_flags,
                                   uint64_t *f_hole_start, uint64_t *f_hole_end);
[[nodiscard]] ZrError_t GetallExtents(zrnode_t *f_zrp, uint32_t f_iodesc, uint64_t f_start, uint64_t f_end,
                                      struct _ZrCred *f_credp, int *f_filelocked, uint64_t *f_nblks,
                                      uint16_t f_flags);
[[nodiscard]] ZrError_t GetAllocatedRange(zrnode_t *f_zrp, uint64_t f_offset, int64_t f_len, uint32_t f_flags,
                                          uint64_t *f_allocated_offset, uint64_t *f_allocated_len, int *f_more);
[[nodiscard]] ZrError_t ZeroRangeExtents(zrnode_t *f_zrp, uint64_t f_start, uint64_t f_end, struct _ZrCred *f_credp,
                                         int *f_filelocked, int f_need_open);
// Writes zeros over the holes of [f_start, f_end) (the caller holds the node
// lock): blocks a preallocation gives them may hold earlier data.
[[nodiscard]] ZrError_t ZeroRangeHoles(zrnode_t *f_zrp, uint64_t f_start, uint64_t f_end, struct _ZrCred *f_credp,
                                       int *f_filelocked);
