// The mount record. It grows with the code that uses its fields; the field
// order follows the mount code's declaration.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrlock.h"
#include "client/vfs/zrnode.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"
#include "include/fsmfsrec.h"

#define MI_MAGIC 0xbeefcafeu

// mi_mnt_opt
#define MI_OPT_NOCASE 0x8ull                 // names compare without regard to case
#define MI_OPT_RDONLY 0x40ull
#define MI_OPT_FSM_CRTTIME 0x100000000ull // creation times decoded from attribute replies
#define MI_OPT_DISKLESS 0x1000ull
#define MI_OPT_BCRESERVE 0x1ull          // the buffer cache holds reserved space
#define MI_OPT_PXCLIENT 0x20000000ull         // LAN-proxy client
#define MI_OPT_PXSERVER 0x40000000ull         // LAN-proxy server
#define MI_OPT_NOEXEC 0x2000000000ull
#define MI_OPT_SHARED_DEV (1ull << 40)   // devices are not opened exclusively
#define MI_OPT_INODE_OPS (1ull << 41)    // passed to the inode operations
#define MI_OPT_DUPMOUNT 0x10000000000ull      // duplicate mounts allowed
// mi_stat_flags
#define MI_STAT_SUOPS 0x1ull             // superuser operations allowed
#define MI_STAT_INODE_OPS 0x2ull         // passed to the inode operations
#define MI_STAT_DMAPI 0x4ull             // data management
// mi_flags
#define MI_KEEPALIVE 0x4ull              // a keep-alive answer is being sent
#define MI_REMOUNT 0x10010ull            // the file system must be mounted again
#define MI_COMPAT32 0x40000ull           // inode numbers cut to 32 bits
#define MI_QUOTAS 0x1000ull              // client quotas on
// mi_mountoptions
#define MI_MOUNTOPT_RVIO 0x4000000000ull // the manager's bandwidth reservation applies

// Platform part.
typedef struct {
    linuxif_super_block *milinux_sb;
} linuxmi_t;

typedef struct _MountInfo {
    uint32_t mi_magic;
    zrspinlock_t mi_spinlock;      // leaf; mi_flags, mi_sess_types, mi_zrnodecache
    Link_t mi_link;
    ZrCookie_t mi_zrroot_cookie;
    zrnode_t *mi_rootzrp;
    // The node cache: 1024 buckets (zrnodecache.h) and its counters (under
    // mi_spinlock).
    ZrHash_t **mi_zrphash;
    ZrCache_t mi_zrnodecache;
    uint64_t mi_mnt_opt;
    uint64_t mi_capabilities;
    uint64_t mi_stat_flags;
    uint64_t mi_flags;
    // Main daemon queue "mi_dmonq"; its last daemon frees the record when
    // SetMiNuke handed it over. The connection's input and reconnect
    // threads run on it.
    dmonReqQ_t mi_dmonq;
    // Unsolicited manager messages are dispatched on "mi_unsolicitq".
    dmonReqQ_t mi_unsolicitq;
    struct _FsmConnection *mi_fsmcon;
    // The manager's last statistics reply, in host order; last_lsn_synced
    // is raised under mi_dirtylock and never lowered.
    VfsFsStatV3RD_t mi_attr;
    zrspinlock_t mi_dirtylock;     // leaf; mi_attr.last_lsn_synced
    zrspinlock_t mi_px_spinlock;   // leaf; the LAN proxy's rates
    ListHdr_t mi_sess_types;       // zrfsSA_t
    int32_t mi_nnfsdmons;          // NFS daemons serving the mount
    uint32_t mi_io_blksize;
    uint32_t mi_sectorsize;
    linuxmi_t mi_machdep;
    char mi_mntpoint[256];
    struct buff_info *mi_buff_cache;   // shared by mounts of one buffer size
    int32_t mi_dirtycnt;               // dirty nodes and their limit
    int32_t mi_maxdirty;
    // Buffer I/O statistics, under mi_iosspinlock.
    zrspinlock_t mi_iosspinlock;
    uint64_t mi_rsvd_req;
    int32_t mi_bcdirtycnt;
    int32_t mi_buffercache_iods;
    int32_t mi_active_bio_ds;
    int32_t mi_bufio_req_pending;
    int32_t mi_bufio_nreads;
    int32_t mi_bufio_nwrites;
    uint64_t mi_bufio_read_nbytes;
    uint64_t mi_bufio_write_nbytes;
    uint64_t mi_mountoptions;          // under mi_spinlock
    // Stripe groups: mi_ptab has mi_ptabsize slots (the mount code sizes
    // it), the first mi_npgroups of them for the file system's groups.
    uint32_t mi_npgroups;
    uint32_t mi_ptabsize;
    struct _PartInfo **mi_ptab;
    uint32_t mi_inode_stripe_breadth;  // mi_spinlock
    uint32_t mi_stripeclusters;
    // Token requests: written around the granted reserved space and the
    // stripe-group verification; before pi_spacelock.
    zrRwlock_t mi_disk_rwlock;
    // Client quotas (client/vfs/zrquota.h): the cached records by quota id,
    // under mi_quotalock (always written, without interruption); the block
    // size as a shift and a mask.
    ZrSplayTree_t mi_quotasplay;
    zrRwlock_t mi_quotalock;
    uint32_t mi_fsbbits;
    uint64_t mi_fsbmask;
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

// Final release of a mount record (the mount code's): NukeMi from an
// ordinary thread, NukeMiFromDmon from the last daemon of mi_dmonq; the
// argument is the record.
void NukeMi(void *f_arg);
void NukeMiFromDmon(void *f_arg);
