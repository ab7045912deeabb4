// The mount-argument record handed from the mount command to the kernel
// client as the mount data of file-system type "zrfs", and the per-interface
// LAN-proxy settings it points to. The record travels between processes of
// one host only, so every integer is in host byte order and the in-memory
// layout itself is the interface: the offsets below are pinned at compile
// time and retired space is kept as named, zeroed pads.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/zrnettypes.h"

#define MNTARGS_MAXNICARGS 48        // interface records a library-made record can hold
#define MNTARGS_OPTBUF_SIZE 4096     // option text behind ma_optbuf, NUL-terminated
#define MNTARGS_NAME_SIZE 256        // ma_fsdispname, ma_fsname, ma_mntpoint

// Bits of ma_mountoptions. The "given" bits tell the kernel client that a
// field holds a chosen value rather than the built-in one.
#define MA_OPT_RDONLY                 0x1ull          // "ro"
#define MA_OPT_RECON_HARD             0x2ull          // "recon" hard (clear: soft)
#define MA_OPT_MNT_RECON_HARD         0x4ull          // "mnt_recon" hard (clear: soft)
#define MA_OPT_NOBUFFERS              0x20ull         // "buffers" no
#define MA_OPT_INITIALISED            0x80ull         // set by every library initialiser
#define MA_OPT_NOATIME                0x400ull        // "noatime"
#define MA_OPT_SPARSE                 0x800ull        // "sparse"
#define MA_OPT_MAX_DMA_IOS            0x1000ull       // ma_max_dma_ios given
#define MA_OPT_DISKLESS               0x2000ull       // "diskless"
#define MA_OPT_MEMALIGN               0x8000ull       // ma_memalign given
#define MA_OPT_BLKBUFSIZE             0x10000ull      // ma_blkbufsize given
#define MA_OPT_ATIMEDELAY             0x40000ull      // "atimedelay"
#define MA_OPT_NFSOPEN                0x80000ull      // "nfsopen"
#define MA_OPT_DIRCACHESIZE           0x100000ull     // ma_dircachesize given
#define MA_OPT_AUTO_DMA_READ_LENGTH   0x200000ull     // ma_auto_dma_read_length given
#define MA_OPT_AUTO_DMA_WRITE_LENGTH  0x400000ull     // ma_auto_dma_write_length given
#define MA_OPT_BUFCACHE_READAHEAD     0x800000ull     // ma_buffercache_readahead given
#define MA_OPT_BUFCACHE_IODS          0x1000000ull    // ma_buffercache_iods given (never derived)
#define MA_OPT_ZRNODE_MAX             0x2000000ull    // node-cache sizes given
#define MA_OPT_PROTECT_ALLOC          0x4000000ull    // "protect_alloc"
#define MA_OPT_AUTO_CONCWRITE         0x20000000ull   // "auto_concwrite"
#define MA_OPT_NODIRATIME             0x40000000ull   // "nodiratime"
#define MA_OPT_PROXY_CLIENT           0x80000000ull   // "diskproxy" client
#define MA_OPT_PROXY_SERVER           0x100000000ull  // "diskproxy" server
#define MA_OPT_INGEST_MAX_SEG_SIZE    0x200000000ull  // ma_ingest_max_seg_size given
#define MA_OPT_INGEST_MAX_SEG_AGE     0x400000000ull  // ma_ingest_max_seg_age given
#define MA_OPT_IO_PENALTY_TIME        0x1000000000ull // ma_io_penalty_time given
#define MA_OPT_IO_RETRY_TIME          0x2000000000ull // ma_io_retry_time given
#define MA_OPT_NOEXEC                 0x8000000000ull // "noexec"
#define MA_OPT_ALLOWDUPMOUNT          0x10000000000ull // "allowdupmount"
#define MA_OPT_LOOPDEV                0x20000000000ull // "loopdev"
#define MA_OPT_BCACHE_PREFERS_READERS 0x40000000000ull // "bcacheprefersreaders"
#define MA_OPT_COMPAT32               0x80000000000ull // "compat32"
// Read by the kernel client, set by no program of this system.
#define MA_OPT_DEBUG                  0x10ull          // the trace ring on for the mount
#define MA_OPT_NTSHARE_IGNORE         0x40ull          // sharing modes ignored
#define MA_OPT_LOWERCASE              0x100ull         // with MA_OPT_NOCASE: names to lower case
#define MA_OPT_UPPERCASE              0x200ull         // with MA_OPT_NOCASE: names to upper case
#define MA_OPT_FAST_FAILOVER          0x4000ull        // fast failover detection
#define MA_OPT_MOUNTBIT_10000000      0x10000000ull    // copied into the record's option bits
#define MA_OPT_LOGFAIL                0x800000000ull   // the set-up logs its failures
#define MA_OPT_KERNEL_RESERVED                                                                            \
    (MA_OPT_DEBUG | MA_OPT_NTSHARE_IGNORE | MA_OPT_LOWERCASE | MA_OPT_UPPERCASE | MA_OPT_FAST_FAILOVER | \
     MA_OPT_MOUNTBIT_10000000 | MA_OPT_LOGFAIL)
// The kernel client reads the initialisers' bit as "names compare without
// case", which the case bits above refine.
#define MA_OPT_NOCASE                 MA_OPT_INITIALISED

// LAN-proxy settings of one network interface.
typedef struct _proxynicargs {
    char pn_macaddr[16];          // hardware address as text
    in46addr_t pn_nicip;          // interface address
    uint32_t pn_windowsize;       // TCP window, KiB; 0 = system default (0..16384)
    uint32_t pn_flags;            // bits 0 and 1 only (below 4)
    uint32_t pn_sbsize;           // transfer buffer size, KiB (32..1024)
    uint32_t pn_sbcount;          // transfer buffer count (4..128)
    uint32_t pn_lbcount;          // buffer count (4..512)
    uint32_t pn_ndmons;           // proxy threads (2..256)
    uint32_t pn_xfertimeout;      // transfer time-out, tenths of a second (20..600)
    uint32_t pn_connecttimeout;   // connect time-out, tenths of a second (40..600)
} ProxyNicArgs_t;

typedef struct _mntargs {
    uint16_t ma_ndmons;                  // file-system threads for asynchronous events
    uint16_t ma_naiodmons;               // asynchronous I/O threads
    int16_t ma_dmonprio;                 // thread priority (another platform only)
    uint16_t ma_retrans;                 // transmissions of one manager message (soft reconnect)
    uint16_t ma_sysloglevel;             // kernel log level, syslog priority 0..7
    uint16_t ma_timeout;                 // manager reply time-out, tenths of a second
    uint16_t ma_mntretrans;              // retransmissions during mount
    uint16_t ma_mntretry;                // retries of a failed mount
    uint64_t ma_mountoptions;            // MA_OPT_* bits
    uint32_t ma_cachelow;                // node cache low-water mark, entries
    uint32_t ma_cachehigh;               // node cache high-water mark, entries
    uint32_t ma_cachemax;                // node cache size, entries
    uint32_t ma_cacheholdsecs;           // hold time of dirty cache entries, seconds
    uint32_t ma_cachebufsize;            // buffer-cache buffer size, bytes
    uint32_t ma_buffercachecap;          // buffer-cache size, MiB
    uint32_t ma_bufferhighdirty;         // background flush high-water mark, MiB; 0 = automatic
    uint32_t ma_bufferlowdirty;          // background flush low-water mark, MiB; 0 = automatic
    uint32_t ma_buffercache_iods;        // buffer-cache I/O threads
    uint32_t ma_buffercache_readahead;   // read-ahead window, buffers
    uint32_t ma_max_dma_ios;             // direct I/Os that may queue behind buffered I/O
    uint32_t ma_stripeclusters;          // stripe-width multiples clustered into one I/O
    uint32_t ma_attrflushsecs;           // attribute update interval, seconds
    uint32_t ma_shattrflushsecs;         // shared attribute update interval, seconds
    uint32_t ma_memalign;                // memory alignment for direct I/O, bytes
    uint32_t ma_blkbufsize;              // largest bounce buffer for unaligned direct I/O, bytes
    uint32_t ma_nrtiotokenhold;          // idle hold time of non-real-time I/O tokens, seconds
    uint32_t ma_dircachesize;            // directory cache size, bytes
    uint64_t ma_auto_dma_read_length;    // reads from this size go direct, bytes
    uint64_t ma_auto_dma_write_length;   // writes from this size go direct, bytes
    uint32_t ma_iso8859;                 // name conversion: 0 off, else the conversion (<= 15)
    uint32_t pad_2;
    uint64_t ma_ingest_max_seg_size;     // largest distance between ingest fences, bytes
    uint32_t ma_ingest_max_seg_age;      // longest wait before ingest segments go, seconds
    uint32_t pad_3;
    char ma_fsdispname[MNTARGS_NAME_SIZE];  // display name, NUL-terminated
    char ma_fsname[MNTARGS_NAME_SIZE];      // file-system name, NUL-terminated
    char ma_mntpoint[MNTARGS_NAME_SIZE];    // mount point, NUL-terminated
    uint32_t ma_rtreqtimeout;            // real-time (QoS) request time-out
    uint32_t ma_rtreqretry;              // retries of requests answered "would block"
    uint32_t ma_pxpath;                  // proxy balancing: 1 rotate, 2 balance, 4 sticky,
                                         // 8 file-sticky balance, 16 file-sticky rotate
    uint32_t ma_rescantimeout;           // proxy address rescan interval, tenths of a second
    uint64_t ma_max_dma;                 // largest direct I/O of a process, bytes
    uint64_t ma_max_dev;                 // largest I/O to the disk driver, bytes; 0 = its limit
    uint32_t ma_nnfsdmons;               // data-migration workers for the NFS server
    uint32_t pad_4;
    char ma_winregkeynm[33];             // registry key name (another platform only)
    uint8_t pad_5[7];
    uint64_t ma_maxnppoolmb;             // non-paged pool limit, MiB (another platform only)
    uint32_t ma_px_read_timeout;         // proxy client read time-out, seconds
    uint32_t ma_px_write_timeout;        // proxy client write time-out, seconds
    uint32_t ma_numnicargs;              // ProxyNicArgs_t records behind ma_proxynicargs
    uint32_t ma_io_retry_time;           // failed I/O no longer retried after, seconds; 0 = never
    uint32_t ma_io_penalty_time;         // penalty of an I/O path after an error, seconds
    uint32_t pad_6;
    uint8_t ma_guid_win_cli[16];         // client GUID (another platform only)
    uint64_t ma_optbuf;                  // address in the mounting process of the option text
    uint64_t ma_proxynicargs;            // address in the mounting process of the first
                                         // of ma_numnicargs ProxyNicArgs_t records
} mntargs_t;

static_assert(sizeof(ProxyNicArgs_t) == 64, "ProxyNicArgs_t layout");
static_assert(offsetof(ProxyNicArgs_t, pn_macaddr) == 0);
static_assert(offsetof(ProxyNicArgs_t, pn_nicip) == 16);
static_assert(offsetof(ProxyNicArgs_t, pn_windowsize) == 32);
static_assert(offsetof(ProxyNicArgs_t, pn_flags) == 36);
static_assert(offsetof(ProxyNicArgs_t, pn_sbsize) == 40);
static_assert(offsetof(ProxyNicArgs_t, pn_sbcount) == 44);
static_assert(offsetof(ProxyNicArgs_t, pn_lbcount) == 48);
static_assert(offsetof(ProxyNicArgs_t, pn_ndmons) == 52);
static_assert(offsetof(ProxyNicArgs_t, pn_xfertimeout) == 56);
static_assert(offsetof(ProxyNicArgs_t, pn_connecttimeout) == 60);

static_assert(sizeof(mntargs_t) == 1048, "mntargs_t layout");
static_assert(offsetof(mntargs_t, ma_ndmons) == 0);
static_assert(offsetof(mntargs_t, ma_naiodmons) == 2);
static_assert(offsetof(mntargs_t, ma_dmonprio) == 4);
static_assert(offsetof(mntargs_t, ma_retrans) == 6);
static_assert(offsetof(mntargs_t, ma_sysloglevel) == 8);
static_assert(offsetof(mntargs_t, ma_timeout) == 10);
static_assert(offsetof(mntargs_t, ma_mntretrans) == 12);
static_assert(offsetof(mntargs_t, ma_mntretry) == 14);
static_assert(offsetof(mntargs_t, ma_mountoptions) == 16);
static_assert(offsetof(mntargs_t, ma_cachelow) == 24);
static_assert(offsetof(mntargs_t, ma_cachehigh) == 28);
static_assert(offsetof(mntargs_t, ma_cachemax) == 32);
static_assert(offsetof(mntargs_t, ma_cacheholdsecs) == 36);
static_assert(offsetof(mntargs_t, ma_cachebufsize) == 40);
static_assert(offsetof(mntargs_t, ma_buffercachecap) == 44);
static_assert(offsetof(mntargs_t, ma_bufferhighdirty) == 48);
static_assert(offsetof(mntargs_t, ma_bufferlowdirty) == 52);
static_assert(offsetof(mntargs_t, ma_buffercache_iods) == 56);
static_assert(offsetof(mntargs_t, ma_buffercache_readahead) == 60);
static_assert(offsetof(mntargs_t, ma_max_dma_ios) == 64);
static_assert(offsetof(mntargs_t, ma_stripeclusters) == 68);
static_assert(offsetof(mntargs_t, ma_attrflushsecs) == 72);
static_assert(offsetof(mntargs_t, ma_shattrflushsecs) == 76);
static_assert(offsetof(mntargs_t, ma_memalign) == 80);
static_assert(offsetof(mntargs_t, ma_blkbufsize) == 84);
static_assert(offsetof(mntargs_t, ma_nrtiotokenhold) == 88);
static_assert(offsetof(mntargs_t, ma_dircachesize) == 92);
static_assert(offsetof(mntargs_t, ma_auto_dma_read_length) == 96);
static_assert(offsetof(mntargs_t, ma_auto_dma_write_length) == 104);
static_assert(offsetof(mntargs_t, ma_iso8859) == 112);
static_assert(offsetof(mntargs_t, pad_2) == 116);
static_assert(offsetof(mntargs_t, ma_ingest_max_seg_size) == 120);
static_assert(offsetof(mntargs_t, ma_ingest_max_seg_age) == 128);
static_assert(offsetof(mntargs_t, pad_3) == 132);
static_assert(offsetof(mntargs_t, ma_fsdispname) == 136);
static_assert(offsetof(mntargs_t, ma_fsname) == 392);
static_assert(offsetof(mntargs_t, ma_mntpoint) == 648);
static_assert(offsetof(mntargs_t, ma_rtreqtimeout) == 904);
static_assert(offsetof(mntargs_t, ma_rtreqretry) == 908);
static_assert(offsetof(mntargs_t, ma_pxpath) == 912);
static_assert(offsetof(mntargs_t, ma_rescantimeout) == 916);
static_assert(offsetof(mntargs_t, ma_max_dma) == 920);
static_assert(offsetof(mntargs_t, ma_max_dev) == 928);
static_assert(offsetof(mntargs_t, ma_nnfsdmons) == 936);
static_assert(offsetof(mntargs_t, pad_4) == 940);
static_assert(offsetof(mntargs_t, ma_winregkeynm) == 944);
static_assert(offsetof(mntargs_t, pad_5) == 977);
static_assert(offsetof(mntargs_t, ma_maxnppoolmb) == 984);
static_assert(offsetof(mntargs_t, ma_px_read_timeout) == 992);
static_assert(offsetof(mntargs_t, ma_px_write_timeout) == 996);
static_assert(offsetof(mntargs_t, ma_numnicargs) == 1000);
static_assert(offsetof(mntargs_t, ma_io_retry_time) == 1004);
static_assert(offsetof(mntargs_t, ma_io_penalty_time) == 1008);
static_assert(offsetof(mntargs_t, pad_6) == 1012);
static_assert(offsetof(mntargs_t, ma_guid_win_cli) == 1016);
static_assert(offsetof(mntargs_t, ma_optbuf) == 1032);
static_assert(offsetof(mntargs_t, ma_proxynicargs) == 1040);
