// qv_dmap: shows which block ranges of a thin-provisioned volume the device
// has mapped and which it has released, and releases a range or the whole
// volume. The volume is named by its device path or by its label name; the
// labelling command gives the other. QvDmapMain is the whole program (main
// only calls it), so a test build can run it over a fake device.
#pragma once
#include <cstddef>
#include <cstdint>
#include "fsmlib/diskinfo.h"

enum {
    QVD_MAXRESPONSES = 1024,                          // descriptors one GET LBA STATUS may return
    QVD_RBUFSZ = QVD_MAXRESPONSES * 16 + 8,           // and the reply buffer that holds them
    QVD_NAMEMAX = 255,                                // longest device path or label name
    QVD_LABEL_LINE = 512,                             // longest line of the labelling command
};

// The labelling command; its path is a host path (the environment seam's root).
#define QVD_LABEL_CMD "/usr/zrfs/bin/zrlabel"
#define QVD_LABEL_ARG "-c"
// Label name of disks the labelling command could not name.
#define QVD_UNKNOWN_LABEL "ZrfsDisk_UNKNOWN"

// One run's volume.
struct vdisk {
    char *v_devname;                // the device path: v_dvhinfo.rawdevice
    char *v_qvname;                 // the label name: v_dvhinfo.labelname
    info_s v_dvhinfo;
    uint64_t v_tblocks;             // logical blocks (READ CAPACITY (16))
    uint32_t v_lbasize;             // bytes per logical block
    uint64_t v_pagebytes;           // provisioning page in bytes: a 2^31-block page overflows 32 bits
    uint32_t v_pageblks;            // provisioning page in blocks
    uint32_t v_max_unmap_blks;      // blocks per UNMAP while clearing
    uint32_t v_max_unmap_blks_real; // the device's own maximum unmap LBA count
    uint8_t *v_rbuf;
    uint32_t v_rbufsz;
};

// Runs the command: 0 on success (and when the question is declined), 1 on
// any error, after its message on standard error.
int QvDmapMain(int argc, char **argv);

// A byte count as "%5.2f %sBytes" with "  ", "Ki", "Mi", "Gi" or "Ti",
// computed in single precision as the tool always printed it.
void smd_fmt_number(uint64_t bytes, char *out, size_t outlen);
