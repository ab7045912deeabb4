// Disk paths of a mount: the block device a path is opened by and its open
// handle.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"

typedef struct {
    char path_blkdevname[256];
    uint32_t path_state;
} pathinfo_t;

typedef struct _DiskPath {
    pathinfo_t d_info;
    linuxif_bdev *d_rdev;          // none while closed
} DiskPath_t;
