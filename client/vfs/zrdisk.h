// Disk paths of a mount and the host's disks: the block device a path is
// opened by and its open handle, a disk with its paths, and a mount's table
// of disks. The data I/O code owns these records and grows them.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"

// path_state: the path reaches its disk through a LAN proxy server.
#define PATH_STATE_PROXY 0x04000000u

typedef struct {
    uint32_t path_dev;             // device number
    char path_blkdevname[256];
    char path_rawdevname[256];
    uint32_t path_state;
    uint8_t path_hba_id;
    uint8_t path_lun_id;
    uint8_t path_cntl_id;
} pathinfo_t;

typedef struct _DiskPath {
    pathinfo_t d_info;
    linuxif_bdev *d_rdev;          // none while closed
} DiskPath_t;

// One disk of a file system and its local paths.
typedef struct _DiskInfo {
    uint64_t d_uniqid;             // the identifier the connect message carries
    uint32_t d_npaths;
    DiskPath_t *d_paths;           // d_npaths paths
} DiskInfo_t;

struct _MountInfo;
// A mount's disk table.
typedef struct midisktab {
    DiskInfo_t **mi_di;            // mi_ndisks disks
    uint32_t mi_ndisks;
    uint32_t mi_diskcksum;
    uint32_t mi_direfcnt;          // I/O references
    uint32_t mi_diteardown;        // 1: replaced, freed on the last reference
    struct _MountInfo *mi_mount;
} mi_disktab_t;
