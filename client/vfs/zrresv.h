// Reserved space: a client that writes past the end of a file or into a
// hole takes space from pools the manager granted it per stripe group,
// records the range as a reserved extent in the node's extent cache and
// has the manager allocate the real blocks only when the range must reach
// the disks. Also the allocation check of a range before data is written
// into it, with the read-before-write list of the buffered write path.
//
// Lock order: zr_resextentlock (exclusive, taken by the callers of
// GetReservedExtent and the conversions), then mi_disk_rwlock (shared,
// across a pool search), then pi_spacelock; zr_resextentlock, zr_spinlock,
// pi_spacelock.
#pragma once
#include <cstdint>
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrextent.h"

struct _PartInfo;

// Reserves space for a write of f_len bytes at *f_offp into the empty
// record f_per_pg: the bytes reserved (0: none, the record is empty), with
// *f_offp moved to the start of the reserved range. f_left_end is the end
// of the cached extent before the offset (0: none), never past *f_offp.
int64_t zrGetReservedSpace(zrnode_t *f_zrp, uint64_t *f_offp, per_pg_t *f_per_pg, int64_t f_len,
                           uint64_t f_left_end);
// The pool search under the mount's disk lock, and one group's share
// (pi_spacelock held).
int64_t SearchPgroups(MountInfo_t *f_mi, int64_t f_req_space, per_pg_t *f_per_pg, uint64_t f_key);
int64_t CheckUpdatePinfo(struct _PartInfo *f_pinfo, int64_t f_space_found, int64_t f_req_space, int64_t *f_entry);
// Turns a reservation into the reserved extent [f_offset, f_offset + f_len),
// merged with reserved neighbours; returned held through f_extpp.
[[nodiscard]] ZrError_t BuildReservedExtent(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, zrExtent_t *f_lexp,
                                            zrExtent_t *f_rexp, zrExtent_t **f_extpp, per_pg_t *f_per_pg);
// Carves a reserved extent out of the held hole behind f_expp at f_offset;
// on success f_expp holds the reserved extent instead (2: no space).
[[nodiscard]] ZrError_t SplitZero(zrnode_t *f_zrp, zrExtent_t **f_expp, zrExtent_t *f_lexp, zrExtent_t *f_rexp,
                                  uint64_t f_offset, int64_t f_len);
// Makes sure f_offset is covered by a reserved or allocated extent; the
// three pointers carry the held extent and its held neighbours in and out.
// 2: nothing could be reserved. zr_resextentlock held exclusive.
[[nodiscard]] ZrError_t GetReservedExtent(zrnode_t *f_zrp, uint64_t f_offset, int64_t f_len, zrExtent_t **f_extpp,
                                          zrExtent_t **f_lexpp, zrExtent_t **f_rexpp);
// Has the manager allocate the held reserved extent behind f_extpp (the
// reference is consumed): on success it holds the extent now covering
// f_offset and *f_nblks the file's block count; on failure null.
[[nodiscard]] ZrError_t ConvertExtent(zrnode_t *f_zrp, uint64_t f_offset, zrExtent_t **f_extpp, uint64_t *f_nblks);
void ConvertAllRsvdExtents(zrnode_t *f_zrp);
bool HasRsvdExtents(zrnode_t *f_zrp);

// Allocation check (allocchk.cpp).
// rb_flag of a read-before-write entry.
#define RB4_NODATA 1u
#define RB4_DATA 2u
// Description word: widen the range to whole buffers.
#define zrBUFALIGN 0x800000u
[[nodiscard]] ZrError_t rb4_populate_all(zrnode_t *f_zrp, uint64_t f_offset, int64_t f_len, int f_rsvd,
                                         int *f_rb4cntp, zr_rb4w_extent_t *f_rb4p);
void rb4_populate_from_reserved(MountInfo_t *f_mi, zrnode_t *f_zrp, zr_rb4w_extent_t *f_rb4p, int *f_cur_rb4,
                                int f_max_rb4, uint64_t f_start, uint64_t f_end);
