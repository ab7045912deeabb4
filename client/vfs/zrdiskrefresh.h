// Disk refresh while mounted and stripe alignment (diskrefresh.cpp).
#pragma once
#include <cstdint>
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsgroup.h"
#include "include/zrerror.h"

// The control device's report of a new disk checksum from the port
// mapper: recorded, then every mount resynchronised. The locking result.
[[nodiscard]] ZrError_t UpdateDiskChecksum(uint32_t f_chksum);
// Refreshes the host-wide label list (once per new checksum) and asks
// every connected mount's reconnect thread to resynchronise its disks.
void ZrSyncDisksAll(void);
// One mount, on its reconnect thread: rebuilds its disk table, opens and
// installs a changed one, and drops the manager connection when a stripe
// group's on-line state no longer matches the disks visible.
void ZrSyncDisks(MountInfo_t *f_mi);
// Non-zero when a disk of the group is not in the host-wide label list (or
// its unit names no disk of the installed table).
int ZrFindDisks(PartInfo_t *f_pinfo, MountInfo_t *f_mi);
// Whether every disk of the host is visible to the port mapper after a
// rescan; if so, groups off line for missing disks come back on line. 0,
// ZR_ENOENT with the first missing disk logged, ZR_ENOTCONN without a
// port-mapper connection, ZR_EINTR, or the listing's error.
[[nodiscard]] ZrError_t RefreshDiskList(MountInfo_t *f_mi);
// The stripe-aligned volume offset of one disk (512-byte blocks): the
// breadth when the offset is within it, else the offset rounded up to it.
uint32_t ZrMountCalcStripeAlignment(MountInfo_t *f_mi, const char *f_devname, uint32_t f_voloffset,
                                    uint32_t f_stripebreadth);
// zrFixupStripeAlignment is declared in vfsops.h.
