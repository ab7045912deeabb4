// Stripe mapping: where a byte of a stripe group's space lives on its disks.
#pragma once
#include <cstdint>

struct _MountInfo;

// Maps byte f_fsoffset of stripe group f_group (f_depth units) to the unit
// (*f_unit, the disk's position in the group) and the byte offset on that
// unit (*f_blkno). Returns how many bytes of f_len one transfer may take
// from there: whole sectors, within the mount's platform limits, and never
// across a stripe-unit boundary unless the group has a single unit on a
// mount that reaches its disks directly.
uint32_t calc_disk_locations(struct _MountInfo *f_mi, uint32_t f_group, uint64_t f_fsoffset, uint32_t f_len,
                             uint32_t f_depth, uint64_t *f_blkno, uint32_t *f_unit);
