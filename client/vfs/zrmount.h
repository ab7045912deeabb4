// The mount record. It grows with the code that uses its fields; the field
// order follows the mount code's declaration.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrlock.h"
#include "client/vfs/zrnode.h"
#include "common/zrlist.h"

#define MI_MAGIC 0xbeefcafeu

// mi_mnt_opt
#define MI_OPT_RDONLY 0x40ull
#define MI_OPT_FSM_CRTTIME 0x100000000ull // creation times decoded from attribute replies
#define MI_OPT_NOEXEC 0x2000000000ull
#define MI_OPT_SHARED_DEV (1ull << 40)   // devices are not opened exclusively
#define MI_OPT_INODE_OPS (1ull << 41)    // passed to the inode operations
// mi_stat_flags
#define MI_STAT_SUOPS 0x1ull             // superuser operations allowed
#define MI_STAT_INODE_OPS 0x2ull         // passed to the inode operations
#define MI_STAT_DMAPI 0x4ull             // data management
// mi_flags
#define MI_COMPAT32 0x40000ull           // inode numbers cut to 32 bits
// mi_mountoptions
#define MI_MOUNTOPT_RVIO 0x4000000000ull // the manager's bandwidth reservation applies

// Platform part.
typedef struct {
    linuxif_super_block *milinux_sb;
} linuxmi_t;

// The manager's last statistics reply, in host order.
typedef struct {
    uint32_t size;
    uint32_t pad0;
    uint64_t flags;
    uint8_t fsuuid[16];
    uint16_t clients;
    uint16_t partgroups;
    uint16_t devices;
    uint8_t security_model;
    uint8_t pad1;
    uint32_t fsblocksize;
    uint16_t extent_threshold;
    uint16_t max_affinities;
    uint16_t version;
    uint16_t maxclients;
    uint32_t mbufsize;
    uint64_t fs_eventset;
    uint64_t fstat_epoch;
    uint64_t nodes_configured;
    uint64_t nodes_free;
    uint64_t total_blocks;
    uint64_t blocks_free;
    uint64_t ingest_fencepost_gap;
    uint64_t ingest_max_seg_size;
    uint32_t ingest_max_seg_age;
    uint32_t pad2;
    uint64_t last_lsn_synced;     // raised under mi_dirtylock, never lowered
    uint64_t modmeta_epoch;
} VfsFsStatV3RD_t;
static_assert(sizeof(VfsFsStatV3RD_t) == 144, "statistics reply is 144 bytes");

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
    uint32_t mi_npgroups;              // stripe groups, one slot of mi_ptab each
    struct _PartInfo **mi_ptab;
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
