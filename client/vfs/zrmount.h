// The mount record: one per mounted file system, built by the mount set-up
// (vfsops.h), reachable from the super block and from FsList.fi_mi, freed
// by the final release once the last daemon of mi_dmonq has left.
//
// Lock order (outermost first): FsList.fi_rwlock, mi_listlock, the
// connection's fc_node_chg_lock, a bucket's h_lock, node locks, spin locks.
// mi_spinlock is always taken with interrupts saved (the sync timer takes
// it); it guards mi_flags, the statistics copied from the manager,
// mi_stattime, mi_timercounter, mi_sess_types and mi_rtioclear. mi_mnt_opt,
// mi_stat_flags and mi_capabilities are written during set-up and mount
// with nobody else using the record, later only under mi_spinlock.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrlock.h"
#include "client/vfs/zrnode.h"
#include "common/wv_atomic.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"
#include "include/fsmfsrec.h"
#include "client/kelstat/kelstat.h"

#define MI_MAGIC 0xbeefcafeu

// mi_mnt_opt
#define MI_OPT_BUFCACHE 0x1ull               // use the buffer cache
#define MI_OPT_BCRESERVE MI_OPT_BUFCACHE     // and with it the cache holds reserved space
#define MI_OPT_SB_READY 0x2ull               // super block and root set up
#define MI_OPT_NTSHARE_IGNORE 0x4ull
// Once the mount is set up, the cache size drives node purges.
#define MI_OPT_FORCEPURGE MI_OPT_SB_READY
#define MI_OPT_NOCASE 0x8ull                 // names compare without regard to case
#define MI_OPT_UPPERCASE 0x10ull
#define MI_OPT_LOWERCASE 0x20ull
#define MI_OPT_RDONLY 0x40ull
#define MI_OPT_RTIO 0x80ull                  // real-time I/O may be requested
#define MI_OPT_NTSD 0x100ull                 // NT security descriptors
#define MI_OPT_SPARSE 0x200ull
#define MI_OPT_READAHEAD_GIVEN 0x400ull
#define MI_OPT_IODS_GIVEN 0x800ull
#define MI_OPT_DISKLESS 0x1000ull
#define MI_OPT_BTREE_DIRS 0x2000ull
#define MI_OPT_FAST_FAILOVER 0x4000ull
#define MI_OPT_QOS 0x8000ull
#define MI_OPT_MEMALIGN_GIVEN 0x10000ull
#define MI_OPT_BLKBUF_GIVEN 0x20000ull
#define MI_OPT_ATIMEDELAY 0x40000ull
#define MI_OPT_DMA_READ_GIVEN 0x80000ull
#define MI_OPT_DMA_WRITE_GIVEN 0x100000ull
#define MI_OPT_STRIPE_ALIGN 0x200000ull      // stripe-aligned volume offsets apply
#define MI_OPT_SDCACHE 0x400000ull           // the security-descriptor cache exists
#define MI_OPT_PROTECT_ALLOC 0x800000ull
#define MI_OPT_FSFLAG_400 0x1000000ull
// Bulk-created nodes take their creation times from the manager's record.
#define MI_OPT_BULK_CRTTIME MI_OPT_FSFLAG_400
#define MI_OPT_IOTOKENS 0x2000000ull         // I/O tokens limit direct I/O in flight
#define MI_OPT_MOUNTBIT_10000000 0x4000000ull
#define MI_OPT_CONCWRITE 0x8000000ull
#define MI_OPT_PXCLIENT 0x20000000ull        // LAN-proxy client
#define MI_OPT_PXSERVER 0x40000000ull        // LAN-proxy server
#define MI_OPT_NFSOPEN 0x80000000ull
#define MI_OPT_FSM_CRTTIME 0x100000000ull    // creation times decoded from attribute replies
#define MI_OPT_FSFLAG_4000 0x200000000ull
#define MI_OPT_FSFLAG_200000 0x800000000ull
#define MI_OPT_NOEXEC 0x2000000000ull
#define MI_OPT_INGEST_SIZE_GIVEN 0x4000000000ull
#define MI_OPT_INGEST_AGE_GIVEN 0x8000000000ull
#define MI_OPT_DUPMOUNT 0x10000000000ull     // duplicate mounts allowed
#define MI_OPT_SHARED_DEV MI_OPT_DUPMOUNT    // devices are then not opened exclusively
#define MI_OPT_LOOPDEV 0x20000000000ull
#define MI_OPT_INODE_OPS MI_OPT_LOOPDEV      // passed to the inode operations
// mi_stat_flags
#define MI_STAT_SUOPS 0x1ull             // superuser operations allowed
#define MI_STAT_CLUSTER_BRL 0x2ull       // cluster byte-range locks
#define MI_STAT_INODE_OPS MI_STAT_CLUSTER_BRL  // passed to the inode operations
#define MI_STAT_DMAPI 0x4ull             // data management
#define MI_STAT_NOATIME 0x8ull
#define MI_STAT_PROXY_ONLY 0x10ull       // every path of the mount is a proxy path
#define MI_STAT_NODIRATIME 0x20ull
#define MI_STAT_RPL 0x40ull              // reverse path lookup
#define MI_STAT_RENAME_TRACK 0x100ull
// mi_flags
#define MI_ATTRSYNC 0x1ull               // attribute synchronisation in progress
#define MI_SYNC_ACTIVE MI_ATTRSYNC
#define MI_KEEPALIVE 0x4ull              // a keep-alive answer is being sent
#define MI_FINISHED 0x10ull              // unmounted, or found re-initialised
#define MI_SYNCTIMER 0x20ull
#define MI_STATFS_BUSY 0x40ull
#define MI_SYNCTIMER_REARM 0x100ull
#define MI_DMIG_MOUNTED 0x400ull
#define MI_QUOTAS 0x1000ull
#define MI_CLQUOTA MI_QUOTAS             // client quota accounting
#define MI_UNGATED 0x4000ull
#define MI_UTF8_WARNED 0x8000ull
#define MI_REINIT 0x10000ull             // re-initialised under the mount
#define MI_NOSYNC MI_REINIT              // and with it attribute syncing stops
#define MI_REMOUNT 0x10010ull            // the file system must be mounted again
#define MI_COMPAT32 0x40000ull           // inode numbers cut to 32 bits
#define MI_VISTREL_PROXY 0x80000ull      // the manager's proxy negotiation answered yes
#define MI_QUOTAS 0x1000ull              // client quotas on
// mi_mountoptions
#define MI_MOUNTOPT_RVIO 0x4000000000ull // the manager's bandwidth reservation applies
// mi_cctl_masks: the port mapper's access controls.
#define MI_CCTL_NOACCESS 0x1ull
#define MI_CCTL_ANY 0x2ull
#define MI_CCTL_PXCLIENT 0x10ull
#define MI_CCTL_RDONLY 0x40ull
#define MI_CCTL_SUID 0x100ull
#define MI_CCTL_EXEC 0x200ull
// mi_capabilities bits read by the mount path.
#define MI_CAP_RVIO 0x400ull             // the manager holds reserved non-real-time rates

// The stripe-group table has room for this many groups.
#define MI_MAXPGROUPS 512u

struct _MountInfo;
struct _pxinfo;
struct midisktab;

// Platform part.
typedef struct _linuxmi {
    linuxif_super_block *milinux_sb;
    uint32_t milinux_max_dma;      // largest I/O handed to the block layer
    uint32_t milinux_max_dev;      // largest I/O the devices take
    int milinux_multipath;         // every opened path is a multipath device
    linuxif_timer_t milinux_synctimer;
    // Deferred inode releases, under milinux_dputlock.
    int milinux_dputs;
    ListHdr_t milinux_dputlist;
    zrspinlock_t milinux_dputlock;
    bcastlock_t milinux_dputwait;
    bcastlock_t milinux_dpwaitdone;
    // Security-descriptor cache, under milinux_ntsd_spinlock.
    ZrSplayTree_t milinux_ntsd_tree;
    zrspinlock_t milinux_ntsd_spinlock;
    ListHdr_t milinux_ntsd_head;
    int milinux_appliance_type;
    char *milinux_optbuf;          // 4096 bytes of option text, NUL-terminated (rawZone)
} linuxmi_t;

typedef struct _MountInfo {
    uint32_t mi_magic;             // MI_MAGIC once the connection is attached
    struct _FsmConnection *mi_fsmcon;
    zrspinlock_t mi_spinlock;
    zrRwlock_t mi_disk_rwlock;     // stripe-group on-line state against disk refreshes
    bcastlock_t mi_attrsync;
    bcastlock_t mi_gatewait;
    zrRwlock_t mi_listlock;
    Link_t mi_link;                // on FsList.fi_mi; owner: the record
    ZrCookie_t mi_zrroot_cookie;
    zrnode_t *mi_rootzrp;
    // The manager's last statistics reply, in host order; last_lsn_synced
    // is raised under mi_dirtylock and never lowered.
    VfsFsStatV3RD_t mi_attr;
    uint8_t mi_fsuuid[16];
    uint32_t mi_devnum;
    uint64_t mi_mnt_opt;
    uint64_t mi_capabilities;
    uint64_t mi_stat_flags;
    uint64_t mi_flags;
    uint64_t mi_mountoptions;      // changed under mi_spinlock, atomically
    uint64_t mi_cctl_masks;
    uint32_t mi_stattime;
    uint32_t mi_ndmons;
    uint32_t mi_naiodmons;
    // Main daemon queue "mi_dmonq"; its last daemon frees the record when
    // SetMiNuke handed it over. The connection's input and reconnect
    // threads run on it.
    dmonReqQ_t mi_dmonq;
    // Unsolicited manager messages are dispatched on "mi_unsolicitq".
    dmonReqQ_t mi_unsolicitq;
    dmonReqQ_t mi_dmonpxq;
    dmonReqQ_t mi_dmonpxrxq;
    dmonReqQ_t mi_nfsReadQueue;
    uint32_t mi_nnfsdmons;         // NFS daemons serving the mount
    ListHdr_t mi_inprogreads[32];
    zrspinlock_t mi_inproglock;
    // Stripe groups: mi_ptab has mi_ptabsize slots (ZrAllocPartTable), the
    // first mi_npgroups of them for the file system's groups.
    uint32_t mi_npgroups;
    uint32_t mi_ptabsize;
    struct _PartInfo **mi_ptab;
    // Disk tables; the pointers, and every table's reference count and
    // teardown state, under mi_disklock.
    struct midisktab *mi_disks;
    struct midisktab *mi_diskspending;
    zrspinlock_t mi_disklock;
    uint32_t mi_sectorsize;
    uint32_t mi_sectormask;
    uint32_t mi_sectorbits;
    uint64_t mi_fsbmask;
    uint32_t mi_fsbbits;
    uint32_t mi_blkbufsize;
    uint32_t mi_stripeclusters;
    intptr_t mi_memalign;          // a power of two
    intptr_t mi_memalignmask;
    // The node cache: 1024 buckets (zrnodecache.h) and its counters (under
    // mi_spinlock).
    ZrCache_t mi_zrnodecache;
    ZrHash_t **mi_zrphash;
    ListHdr_t mi_dirtyzrps;
    zrspinlock_t mi_dirtylock;     // leaf; mi_dirtyzrps, mi_dirtycnt, mi_attr.last_lsn_synced
    int32_t mi_dirtycnt;           // dirty nodes and their limit
    int32_t mi_maxdirty;
    bcastlock_t mi_bcsyncdone;
    uint64_t mi_lastiousec;
    int32_t mi_gatecnt;
    int32_t mi_rtioclear;
    ListHdr_t mi_sess_types;       // zrfsSA_t
    uint32_t mi_timercounter;
    uint32_t mi_nrtiotokenhold;    // a multiple of 5, at least 5
    uint32_t mi_attrflushsecs;
    uint32_t mi_shattrflushsecs;
    struct buff_info *mi_buff_cache;   // shared by mounts of one buffer size
    int32_t mi_bcdirtycnt;
    wv_atomic32_t mi_buffercachewant;
    uint64_t mi_rsvd_req;
    uint32_t mi_io_blksize;
    uint64_t mi_auto_dma_read_length;
    uint64_t mi_auto_dma_write_length;
    int32_t mi_buffercache_iods;
    int32_t mi_buffercache_readahead;
    // Buffer I/O requests under mi_iorspinlock, their statistics under
    // mi_iosspinlock.
    zrspinlock_t mi_iorspinlock;
    zrspinlock_t mi_iosspinlock;
    bcastlock_t mi_bcdone;
    int32_t mi_active_bio_ds;
    int32_t mi_bufio_req_pending;
    int32_t mi_bufio_nreads;
    int32_t mi_bufio_nwrites;
    uint64_t mi_bufio_read_nbytes;
    uint64_t mi_bufio_write_nbytes;
    bcastlock_t mi_bufio_req_lock;
    ListHdr_t mi_bufio_req_list;
    uint32_t mi_io_penalty_time;   // seconds
    uint64_t mi_io_retry_time;     // microseconds; 0 no limit
    int32_t mi_maxdirbufs;
    void *mi_dir_dups[128];
    zrspinlock_t mi_dirduplock;
    ZrSplayTree_t mi_brl_localSplay;
    zrRwlock_t mi_brl_splay_mutex;
    zrspinlock_t mi_brl_msgLock;
    void *mi_brl_msgHead;
    void *mi_brl_listHead;
    char mi_mntpoint[256];
    uint32_t mi_inode_stripe_breadth;  // mi_spinlock
    int32_t mi_rtreqtimeout;       // microseconds
    int32_t mi_rtreqretry;
    char mi_fsdispname[256];
    ZrSplayTree_t mi_quotasplay;
    zrRwlock_t mi_quotalock;
    ListHdr_t mi_batlist;
    bcastlock_t mi_batwait;
    zrspinlock_t mi_batspinlock;
    int32_t mi_batcount;
    int16_t mi_iso8859;
    zrspinlock_t mi_io_spinlock;
    linuxif_waitq_t mi_io_wait_sema;
    int64_t mi_io_count;
    uint32_t mi_io_waiters;
    int32_t mi_ingest_max_segbits;
    uint32_t mi_ingest_max_seg_age;
    zrspinlock_t mi_cm_spinlock;
    bcastlock_t mi_cm_bcastlock;
    void *mi_cm_push_thread;
    ListHdr_t mi_cm_nodes;
    int mi_cm_threadstate;
    dmonReqQ_t mi_dmonaioq;
    struct _pxinfo *mi_pxinfo;
    zrspinlock_t mi_px_spinlock;   // leaf; mi_px_holdcnt, the LAN proxy's rates
    int mi_px_holdcnt;
    uint32_t mi_ioerr_rastime;
    uint32_t mi_flush_rastime;
    linuxmi_t mi_machdep;
    kelstat_tbl_t *mi_kelstat_tbl_vnops;
} MountInfo_t;

// The manager's capabilities as the last connect left them.
inline uint64_t MiCapabilities(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    uint64_t caps = f_mi->mi_capabilities;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return caps;
}

// Final release of a mount record (vfsops.h): NukeMi from an ordinary
// thread that holds FsList.fi_rwlock, NukeMiFromDmon from the last daemon
// of mi_dmonq; the argument is the record.
void NukeMi(void *f_arg);
void NukeMiFromDmon(void *f_arg);
