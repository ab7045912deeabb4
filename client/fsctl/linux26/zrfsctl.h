// The control device of the kernel client: request numbers, the request
// records, the dispatcher, and module start and end.
//
// The records are in host byte order; their sizes and field offsets are the
// interface (user programs outside this system build them), so each is
// pinned below. Request numbers follow the Linux ioctl encoding: bits 30-31
// the direction, 16-29 the record size, 8-15 the type, 0-7 the number.
#pragma once
#include <cstddef>
#include <cstdint>
#include "client/vfs/debuglog.h"
#include "include/zrerror.h"
#include "include/zrnettypes.h"
#include "client/kelstat/kelstat.h"

#define ZRFSCTL_DIR_NONE 0u
#define ZRFSCTL_DIR_READ 2u
#define ZRFSCTL_DIR_RW 3u
#define ZRFSCTL_TYPE 0xE5u
#define ZRFSCTL_TYPE_MNT 0xE6u
constexpr uint32_t ZRFSCTL_IOC(uint32_t dir, uint32_t type, uint32_t nr, uint32_t size)
{
    return dir << 30 | size << 16 | type << 8 | nr;
}

// ---------------------------------------------------------------------------
// Records.

// STARTKTHREAD and STARTPMRECON.
typedef struct {
    int64_t st_error;           // returned: negative system error, 0 on success
    char st_name[256];          // the last byte ends the text
} StartKthread_t;
static_assert(sizeof(StartKthread_t) == 264 && offsetof(StartKthread_t, st_name) == 8, "StartKthread_t");

typedef struct {
    int32_t k_ndmons;
    int32_t k_flags;            // KTHREAD_CTL_RELEASE or KTHREAD_CTL_WAIT
} KthreadCtl_t;
static_assert(sizeof(KthreadCtl_t) == 8, "KthreadCtl_t");
#define KTHREAD_CTL_RELEASE 1
#define KTHREAD_CTL_WAIT 2

typedef struct {
    uint64_t lf_mask;           // module bit mask
    uint64_t lf_level;          // level mask
    uint32_t lf_syslog;         // kernel-log threshold
    int32_t lf_error;           // returned 0
} LogLevel_t;
static_assert(sizeof(LogLevel_t) == 24 && offsetof(LogLevel_t, lf_syslog) == 16, "LogLevel_t");

typedef struct {
    ModuleLogInfo_t g_mods[MAX_DEBUGMOD];
    uint64_t g_mask;
    uint32_t g_modcnt;
    int32_t g_error;
    uint32_t g_flags;           // 1 tracing on, 2 off
    int32_t g_bufsize;          // ring size
} GetLogInfo_t;
static_assert(sizeof(ModuleLogInfo_t) == 24, "ModuleLogInfo_t");
static_assert(sizeof(GetLogInfo_t) == 1560 && offsetof(GetLogInfo_t, g_mask) == 1536 &&
                  offsetof(GetLogInfo_t, g_modcnt) == 1544 && offsetof(GetLogInfo_t, g_error) == 1548 &&
                  offsetof(GetLogInfo_t, g_flags) == 1552 && offsetof(GetLogInfo_t, g_bufsize) == 1556,
              "GetLogInfo_t");

typedef struct {
    uint32_t l_nbytes;
    uint32_t l_pad;
} DebugLogSize_t;
static_assert(sizeof(DebugLogSize_t) == 8, "DebugLogSize_t");

// The 16-byte header of GETMSGLOG; the trace data follows it (gl_buf).
typedef struct {
    uint32_t gl_flags;          // bit 0: keep the time base
    int32_t gl_bufsize;         // size of the data area
    int32_t gl_retsize;         // returned: bytes of trace data
    int32_t gl_error;           // returned 0
} GetZrdbLog_t;
static_assert(sizeof(GetZrdbLog_t) == 16, "GetZrdbLog_t");
#define GETMSGLOG_HDR_SIZE 16
#define GETMSGLOG_DECLARED_SIZE 24

typedef struct {
    mac_addrs_t i_authids;
    uint16_t i_port;            // the port mapper's
    uint16_t i_flags;
    in46addr_t i_id;
    uint16_t i_minport;
    uint16_t i_maxport;
    int32_t i_error;            // returned: negative system error, 0 on success
} SetClInfo_t;
static_assert(sizeof(SetClInfo_t) == 800 && offsetof(SetClInfo_t, i_port) == 770 &&
                  offsetof(SetClInfo_t, i_flags) == 772 && offsetof(SetClInfo_t, i_id) == 776 &&
                  offsetof(SetClInfo_t, i_minport) == 792 && offsetof(SetClInfo_t, i_maxport) == 794 &&
                  offsetof(SetClInfo_t, i_error) == 796,
              "SetClInfo_t");

#define CACHEINFO_NBUFINFOS 16
#define CACHEINFO_NMIS 24

typedef struct {
    uint32_t cb_bufsize;
    int32_t cb_mounts;
    int32_t cb_cap;
    int32_t cb_buffercachewant;
    uint32_t cb_nbufs;
    int32_t cb_lowdirty;
    int32_t cb_highdirty;
    uint32_t cb_bufhashsize;
    uint32_t cb_bcdirtycnt;
    uint32_t cb_dirty_ndone;
    int32_t cb_flusheractive;
    uint32_t cb_deferredflush;
    int32_t cb_dirtywaiters;
    uint32_t cb_pad;
    uint64_t cb_nreqs;
    uint64_t cb_cache_hits;
    uint64_t cb_cache_misses;
    uint64_t cb_nreads;
    uint64_t cb_cache_read_hits;
    uint64_t cb_cache_read_misses;
    uint64_t cb_nwrites;
    uint64_t cb_cache_write_hits;
    uint64_t cb_cache_write_misses;
    uint64_t cb_dirty_checks;
    uint64_t cb_dirty_throttles;
    uint64_t cb_rsvd_max;
    uint64_t cb_rsvd_min;
    uint64_t cb_rsvd_got;
    uint64_t cb_rsvd_failed;
    uint64_t cb_partial_reads;
    uint64_t cb_full_reads;
    uint64_t cb_partial_read_fixups;
} c_bufinfo_stats;
static_assert(sizeof(c_bufinfo_stats) == 200 && offsetof(c_bufinfo_stats, cb_dirtywaiters) == 48 &&
                  offsetof(c_bufinfo_stats, cb_nreqs) == 56 && offsetof(c_bufinfo_stats, cb_partial_read_fixups) == 192,
              "c_bufinfo_stats");

typedef struct {
    char cr_mntpoint[256];
    uint32_t cr_bufsize;
    int32_t cr_bcdirtycnt;
    int32_t cr_dirtycnt;
    int32_t cr_maxdirty;
    uint64_t cr_rsvd_req;
    int32_t cr_iods;
    int32_t cr_bufio_nreads;
    int32_t cr_bufio_nwrites;
    int32_t cr_pad;
    uint64_t cr_bufio_read_nbytes;
    uint64_t cr_bufio_write_nbytes;
    int32_t cr_active_iods;
    int32_t cr_req_pending;
} c_mi_stats;
static_assert(sizeof(c_mi_stats) == 320 && offsetof(c_mi_stats, cr_bufsize) == 256 &&
                  offsetof(c_mi_stats, cr_rsvd_req) == 272 && offsetof(c_mi_stats, cr_iods) == 280 &&
                  offsetof(c_mi_stats, cr_bufio_read_nbytes) == 296 && offsetof(c_mi_stats, cr_active_iods) == 312,
              "c_mi_stats");

typedef struct {
    char c_mntpoint[256];
    char c_remhost[40];
    uint32_t c_lo, c_hi, c_min, c_max, c_purges, c_active, c_flags;
    uint32_t fi_nchashkey, fi_ncx, fi_ncy, fi_ncxshift, fi_ncxmask;
    int32_t fi_ncents, fi_maxncents, fi_maxlist, fi_nchits, fi_ncmisses, fi_ncdirgens, fi_ncnegatives,
        fi_ncneg_purges, fi_ncneg_purges_skipped, fi_ncneg_memory;
    int32_t fi_xchits, fi_xcneghits, fi_xcmisses, fi_xcnocache, fi_xcreplacements, fi_xcoverwrites, fi_xcsettoobig,
        fi_xcsetnomem, fi_xccreatefail, fi_xcinvalidateall, fi_xcinvalidateone, fi_xcinvalidateonehits;
    int32_t fi_nsgets, fi_nsmakes, fi_nsremoves, fi_nsgetsnostream, fi_nshits, fi_nsneghits, fi_nsmisses;
    uint32_t c_bufinfos, c_mi_infos, c_unused, c_force_sync_io, c_sb_actv, c_sb_bklg, c_sb_srva, c_sb_srvr;
    uint32_t c_pad;
    c_bufinfo_stats c_bu[CACHEINFO_NBUFINFOS];
    c_mi_stats c_mi[CACHEINFO_NMIS];
    int32_t c_dirbuf, c_maxdirbufs, c_maxprobes, c_dsearches, c_totalprobes, c_cleardirbs, c_dir_ch_probes,
        c_lookup_ents, c_dir_hit, c_dir_miss, c_lasthits, c_eofhits;
} CacheInfo_t;
static_assert(sizeof(CacheInfo_t) == 11424 && offsetof(CacheInfo_t, c_lo) == 296 &&
                  offsetof(CacheInfo_t, c_flags) == 320 && offsetof(CacheInfo_t, fi_nchashkey) == 324 &&
                  offsetof(CacheInfo_t, fi_ncents) == 344 && offsetof(CacheInfo_t, fi_ncneg_memory) == 380 &&
                  offsetof(CacheInfo_t, fi_xchits) == 384 && offsetof(CacheInfo_t, fi_xcinvalidateonehits) == 428 &&
                  offsetof(CacheInfo_t, fi_nsgets) == 432 && offsetof(CacheInfo_t, fi_nsmisses) == 456 &&
                  offsetof(CacheInfo_t, c_bufinfos) == 460 && offsetof(CacheInfo_t, c_sb_srvr) == 488 &&
                  offsetof(CacheInfo_t, c_bu) == 496 && offsetof(CacheInfo_t, c_mi) == 3696 &&
                  offsetof(CacheInfo_t, c_dirbuf) == 11376 && offsetof(CacheInfo_t, c_eofhits) == 11420,
              "CacheInfo_t");
#define CACHEINFO_DECLARED_SIZE 24

typedef struct {
    in46addr_t pn_id, pn_addr, pn_lcladdr, pn_remaddr;
    uint16_t pn_port, pn_lclport, pn_remport, pn_entrylen, pn_sbcnt, pn_sbcnt_rsv;
    uint32_t pn_sbsize;
    uint64_t pn_rbps, pn_wbps, pn_rs, pn_ws, pn_rbs, pn_wbs, pn_fsrbps, pn_fswbps;
    uint32_t pn_backlog, pn_flags;
} GetProxyCon_t;
static_assert(sizeof(GetProxyCon_t) == 152 && offsetof(GetProxyCon_t, pn_sbsize) == 76 &&
                  offsetof(GetProxyCon_t, pn_rbps) == 80 && offsetof(GetProxyCon_t, pn_backlog) == 144,
              "GetProxyCon_t");

typedef struct {
    uint32_t pc_index;
    char pc_fsname[256];
    uint32_t pc_count;
    uint32_t pc_flags;
    int32_t pc_error;
    char pc_cons[2048];         // GetProxyCon_t records
} GetProxyCons_t;
static_assert(sizeof(GetProxyCons_t) == 2320 && offsetof(GetProxyCons_t, pc_count) == 260 &&
                  offsetof(GetProxyCons_t, pc_cons) == 272,
              "GetProxyCons_t");

typedef struct {
    uint64_t gzr_cookie;
    uint64_t gzr_read_bytes;
    uint64_t gzr_write_bytes;
    uint32_t gzr_read_count;
    uint32_t gzr_write_count;
} GetZrnodeStat_t;
static_assert(sizeof(GetZrnodeStat_t) == 32, "GetZrnodeStat_t");

typedef struct {
    char gzr_fsname[256];
    int32_t gzr_error;
    uint32_t gzr_clear_counters;
    uint32_t gzr_num_returned;
    uint32_t gzr_pad;
    GetZrnodeStat_t gzr_top_by_bytes[10];
    GetZrnodeStat_t gzr_top_by_count[10];
} GetZrnodeStats_t;
static_assert(sizeof(GetZrnodeStats_t) == 912 && offsetof(GetZrnodeStats_t, gzr_top_by_bytes) == 272 &&
                  offsetof(GetZrnodeStats_t, gzr_top_by_count) == 592,
              "GetZrnodeStats_t");

typedef struct {
    int32_t gpn_error;
    char gpn_fsname[256];
    uint64_t gpn_cookie;
    char gpn_path[1024];
} GetZrPathName_t;
static_assert(sizeof(GetZrPathName_t) == 1296 && offsetof(GetZrPathName_t, gpn_cookie) == 264 &&
                  offsetof(GetZrPathName_t, gpn_path) == 272,
              "GetZrPathName_t");

typedef struct {
    int32_t at_error;           // returned
    uint32_t pad;
    char at_errstr[256];        // returned only on failure
} AtomicTest_t;
static_assert(sizeof(AtomicTest_t) == 264 && offsetof(AtomicTest_t, at_errstr) == 8, "AtomicTest_t");

// Data-management requests carry this version.
#define ZRFSCTL_DMIG_VERSION 6

typedef struct {
    int32_t dmig_func;
    int16_t dmig_version;
    int16_t dmig_error;         // returned: negative system error
    uint32_t dmig_bufsize;
    uint32_t dmig_align1;
    uint64_t dmig_buf;          // user address
} Dmig_t;
static_assert(sizeof(Dmig_t) == 24 && offsetof(Dmig_t, dmig_bufsize) == 8 && offsetof(Dmig_t, dmig_buf) == 16,
              "Dmig_t");

typedef struct {
    uint64_t dmigfs_id;
    int32_t dmigfs_func;
    int16_t dmigfs_version;
    int16_t dmigfs_error;       // returned
    uint32_t dmigfs_align1;
    uint32_t dmigfs_bufsize;
    uint64_t dmigfs_buf;        // user address
} DmigFs_t;
static_assert(sizeof(DmigFs_t) == 32 && offsetof(DmigFs_t, dmigfs_version) == 12 &&
                  offsetof(DmigFs_t, dmigfs_bufsize) == 20 && offsetof(DmigFs_t, dmigfs_buf) == 24,
              "DmigFs_t");

typedef struct {
    int16_t dmig_initfs_version;
    int16_t dmig_initfs_error;  // returned
    uint32_t dmig_initfs_align1;
    uint64_t dmig_initfs_id;
    uint64_t dmig_initfs_eventset;
} DmigInitFs_t;
static_assert(sizeof(DmigInitFs_t) == 24 && offsetof(DmigInitFs_t, dmig_initfs_id) == 8 &&
                  offsetof(DmigInitFs_t, dmig_initfs_eventset) == 16,
              "DmigInitFs_t");

// The mount-change time: seconds and microseconds.
typedef struct {
    int64_t mct_sec;
    int64_t mct_usec;
} zrfs_mount_change_time_t;
static_assert(sizeof(zrfs_mount_change_time_t) == 16, "mount-change time");

// ---------------------------------------------------------------------------
// Request numbers.

#define ZRFSCTL_RW(nr, rec) ZRFSCTL_IOC(ZRFSCTL_DIR_RW, ZRFSCTL_TYPE, nr, sizeof(rec))
#define ZRFSCTL_RD(nr, rec) ZRFSCTL_IOC(ZRFSCTL_DIR_READ, ZRFSCTL_TYPE, nr, sizeof(rec))
#define ZRFSCTL_NONE(nr) ZRFSCTL_IOC(ZRFSCTL_DIR_NONE, ZRFSCTL_TYPE, nr, 0)

enum : uint32_t {
    STARTKTHREAD = ZRFSCTL_RW(0x64, StartKthread_t),
    SETLOGLEVEL = ZRFSCTL_RD(0x65, LogLevel_t),
    SETSYSLOGLEVEL = ZRFSCTL_RD(0x66, LogLevel_t),
    GETMSGLOG = ZRFSCTL_IOC(ZRFSCTL_DIR_READ, ZRFSCTL_TYPE, 0x67, GETMSGLOG_DECLARED_SIZE),
    GETLOGINFO = ZRFSCTL_RD(0x68, GetLogInfo_t),
    DEBUG_ON = ZRFSCTL_NONE(0x69),
    DEBUG_OFF = ZRFSCTL_NONE(0x6A),
    STARTPMRECON = ZRFSCTL_RW(0x70, StartKthread_t),
    DMIG = ZRFSCTL_RW(0x71, Dmig_t),
    DMIGFS = ZRFSCTL_RW(0x72, DmigFs_t),
    DMIGINITFS = ZRFSCTL_RW(0x73, DmigInitFs_t),
    DEBUG_LOGSIZE = ZRFSCTL_RW(0x74, DebugLogSize_t),
    KTHREAD_CTL = ZRFSCTL_RW(0x75, KthreadCtl_t),
    PMCON_SHUTDOWN = ZRFSCTL_NONE(0x76),
    CACHEINFO = ZRFSCTL_IOC(ZRFSCTL_DIR_RW, ZRFSCTL_TYPE, 0x78, CACHEINFO_DECLARED_SIZE),
    DISK_CHECKSUM = ZRFSCTL_RW(0x79, uint32_t),
    SETCLINFO = ZRFSCTL_RD(0x7A, SetClInfo_t),
    GETPROXYCONS = ZRFSCTL_RW(0x7B, GetProxyCons_t),
    MON_UPDATE = ZRFSCTL_RD(0x7C, void *),
    MON_DEATH = ZRFSCTL_RD(0x7D, void *),
    MON_STOPPROC = ZRFSCTL_NONE(0x7E),
    MON_SUSPEND = ZRFSCTL_NONE(0x7F),
    MON_RESUME = ZRFSCTL_NONE(0x80),
    MON_SMITH = ZRFSCTL_NONE(0x81),
    MON_UPDATE_BY_PID = ZRFSCTL_NONE(0x82),
    MON_SMITH_INTERVAL = ZRFSCTL_RW(0x83, int32_t),
    CAUSEDUMP = ZRFSCTL_RW(0x84, int32_t),
    MON_SMITH_CLR_SOC = ZRFSCTL_RW(0x86, int32_t),
    MON_GETLOG = ZRFSCTL_RW(0x87, void *),
    GETZRNODESTATS = ZRFSCTL_RW(0x8B, GetZrnodeStats_t),
    GETZRPATHNAME = ZRFSCTL_RW(0x8C, GetZrPathName_t),
    CACHEINFO_RESET = ZRFSCTL_NONE(0x8E),
    ATOMIC_TEST = ZRFSCTL_RW(0x8F, AtomicTest_t),
    KELSTAT_CTL = ZRFSCTL_RW(0x90, kelstat_netbuff_ctrl_t),
    NUKE_CONNECTIONS = ZRFSCTL_RW(0x91, int32_t),
    DEVNULL_ON = ZRFSCTL_RW(0x92, int32_t),
    PERMCHK_ENABLE = ZRFSCTL_NONE(0x94),
    PERMCHK_DISABLE = ZRFSCTL_NONE(0x95),
    GETMNTCHGTIME = ZRFSCTL_IOC(ZRFSCTL_DIR_READ, ZRFSCTL_TYPE_MNT, 0x93, sizeof(zrfs_mount_change_time_t)),
};

// ---------------------------------------------------------------------------
// Entry points the layer calls.

// A request on the control device: 0 or a negative system error.
int zrfsctl_ioctl(unsigned int f_cmd, unsigned long f_argbuf);
// The close of a control-device descriptor.
void zrfsctl_release(void);
// Module start: 0, a negative system error (what the start did is undone),
// or 1 when the layer's layout check failed (the module stays inert).
int LinuxZrfsInit(void);
// Module end: 0, or the unmount's error when a file system could not be
// unmounted (the module's state is then left in place).
int zrfs_cleanup(void);
// The module's entry points, as the layer takes them (linuxif_module.h).
struct linuxif_module_t;
extern const linuxif_module_t zrfs_module;
// Set when the layout check failed: start and end do nothing more.
extern int version_mismatch;

// Cache information (CACHEINFO, CACHEINFO_RESET).
[[nodiscard]] ZrError_t GetCacheInfo(CacheInfo_t *f_buf, uint32_t f_bufsize, uint32_t *f_retlen);
void ResetCacheInfo(void);
// The atomic counters' self-test: 0, or -1 with the reason in error_str
// (256 bytes).
int atomic_test(char *error_str);
