// The kernel client's statistics: its group, the global tables and the help
// array of the per-stripe-group I/O tables, with the index of each
// statistic.
#pragma once
#include "client/kelstat/kelstat.h"

// Global.VFSOPS
enum kelstat_help_tbl_vfsops_e {
    KELSTAT_VFSOPS_MOUNT = 0,
    KELSTAT_VFSOPS_MOUNT_ERR = 1,
    KELSTAT_VFSOPS_UNMOUNT = 2,
    KELSTAT_VFSOPS_NSTATS = 3
};

// Global.VNOPS
enum kelstat_help_tbl_vnops_e {
    KELSTAT_VNOPS_LOOKUP = 0,
    KELSTAT_VNOPS_LOOKUP_ERR = 1,
    KELSTAT_VNOPS_CREATE = 2,
    KELSTAT_VNOPS_LINK = 3,
    KELSTAT_VNOPS_OPEN = 4,
    KELSTAT_VNOPS_CLOSE = 5,
    KELSTAT_VNOPS_LASTREF = 6,
    KELSTAT_VNOPS_FLUSH = 7,
    KELSTAT_VNOPS_DELETE = 8,
    KELSTAT_VNOPS_TRUNC = 9,
    KELSTAT_VNOPS_READ = 10,
    KELSTAT_VNOPS_READBYTES = 11,
    KELSTAT_VNOPS_WRITE = 12,
    KELSTAT_VNOPS_WRITEBYTES = 13,
    KELSTAT_VNOPS_NSTATS = 14
};

// Global.BCACHE
enum kelstat_help_tbl_bcache_e {
    KELSTAT_BCACHE_BWAIT = 0,
    KELSTAT_BCACHE_THRD = 1,
    KELSTAT_FLUSHER_RAN = 2,
    KELSTAT_FLUSHER_DID = 3,
    KELSTAT_BCACHE_WAKEFL = 4,
    KELSTAT_BCACHE_WAKEHI = 5,
    KELSTAT_BCACHE_HITS = 6,
    KELSTAT_BCACHE_MISS = 7,
    KELSTAT_BCACHE_DIRTY = 8,
    KELSTAT_ZRP_DIRTY = 9,
    KELSTAT_MI_DIRTY = 10,
    KELSTAT_RESVD_GRANTED = 11,
    KELSTAT_RESVD_FAILED = 12,
    KELSTAT_RESVD_ASK = 13,
    KELSTAT_SYNCA_BUFS = 14,
    KELSTAT_SYNCA_ZRPS = 15,
    KELSTAT_SYNCA_CLOS = 16,
    KELSTAT_SYNCA_RUNS = 17,
    KELSTAT_SKIP_FLUSHC = 18,
    KELSTAT_BCACHE_NSTATS = 19
};

// The I/O tables of each stripe group ("fs.%s.sg.%s.io.%s").
enum kelstat_help_tbl_iodesc_e {
    KELSTAT_IODESC_READ = 0,
    KELSTAT_IODESC_RD_SZ = 1,
    KELSTAT_IODESC_WRT = 2,
    KELSTAT_IODESC_WRT_SZ = 3,
    KELSTAT_IODESC_ERR_READ = 4,
    KELSTAT_IODESC_ERR_WRT = 5,
    KELSTAT_IODESC_RETRY_READ = 6,
    KELSTAT_IODESC_RETRY_WRT = 7,
    KELSTAT_IODESC_NSTATS = 8
};
#define KELSTAT_IODESC_SUMMARY "Statistics for Client I/O Descriptors"

// Every table of the client; no names.
extern kelstat_grp_t kelstat_grp_qvfs;
extern kelstat_tbl_t kelstat_tbl_vfsops;
extern kelstat_tbl_t kelstat_tbl_vnops;
extern kelstat_tbl_t kelstat_tbl_bcache;
// Built on the I/O help array but never inserted.
extern kelstat_tbl_t kelstat_tbl_iodesc;
// The node operations' help array (KELSTAT_VNOPS_NSTATS entries and the
// end entry), shared by the global table and each mount's own table
// ("fs.%s.vnops"); never freed.
extern kelstat_help_t kelstat_help_tbl_vnops[KELSTAT_VNOPS_NSTATS + 1];
// The help array of the per-stripe-group tables (KELSTAT_IODESC_NSTATS
// entries and the end entry); tables share it and never free it.
extern kelstat_help_t kelstat_help_tbl_iodesc[KELSTAT_IODESC_NSTATS + 1];
