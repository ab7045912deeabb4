// The global client state: the fields the support code uses so far. The
// mount code owns the record and grows it.
#pragma once
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrlock.h"
#include "client/vfs/zrclinfo.h"
#include "common/zrlist.h"
#include "include/mntargs.h"

struct fsInfo_t {
    // Taken for writing around pool-thread creation and thread control.
    zrRwlock_t fi_rwlock;
    // Guards force_sync_io changes, the daemon pool fields below and fi_flags.
    linuxif_spinlock_t fi_spinlock;
    // Written around trace read-out and resize so that they exclude each other.
    zrRwlock_t fi_log_lock;
    // Daemon pool (protected by fi_spinlock).
    int32_t fi_waitingdmons;        // idle pool threads
    // Threads released from the pool that have not yet taken their binding:
    // a wake-up of fi_dmonblock may reach several idle threads, and only
    // this many may leave the pool.
    int32_t fi_dmonrelease;
    bcastlock_t fi_dmonblock;       // idle pool threads sleep here
    bcastlock_t fi_dmonstart;       // a thread joined the pool
    bcastlock_t fi_dmonqueued;      // a released thread took its binding
    ListHdr_t fi_dmonpendlist;      // binding requests (DmonWaitReq, queue)
    dmonReqQ_t fi_dmonq;            // the global daemon queue
    // Client information, with fsmpm_* and fsports_* (zrclinfo.h): written
    // with fi_rwlock held for writing, and stored and read under
    // fi_spinlock (fi_flags changes always under fi_spinlock).
    uint32_t fi_flags;
    mac_addrs_t fi_macaddrs;
    // Fallback wait of ZrWait.
    linuxif_spinlock_t fi_waitspinlock;
    bcastlock_t fi_waitsynclock;
    // Readers of the HA monitor's message wait here (under HAmon_spinlock).
    bcastlock_t fi_hamonlogavail;
    // Mounts (element data MountInfo_t) and the chain of buffer caches
    // (bi_next): their owners maintain them; the cache-information request
    // reads them under fi_rwlock held for reading.
    ListHdr_t fi_mi;
    struct buff_info *fi_buff_cache;
    // Counters of the name cache, the extended-attribute cache, the named
    // streams, the socket buffers and the directory cache: kept by their
    // owners, read (and the hit counters emptied) by the cache-information
    // request.
    uint32_t fi_nchashkey, fi_ncx, fi_ncy, fi_ncxshift, fi_ncxmask;
    int32_t fi_ncents, fi_maxncents, fi_maxlist, fi_nchits, fi_ncmisses, fi_ncdirgens, fi_ncnegatives,
        fi_ncneg_purges, fi_ncneg_purges_skipped, fi_ncneg_memory;
    int32_t fi_xchits, fi_xcneghits, fi_xcmisses, fi_xcnocache, fi_xcreplacements, fi_xcoverwrites,
        fi_xcsettoobig, fi_xcsetnomem, fi_xccreatefail, fi_xcinvalidateall, fi_xcinvalidateone,
        fi_xcinvalidateonehits;
    int32_t fi_nsgets, fi_nsmakes, fi_nsremoves, fi_nsgetsnostream, fi_nshits, fi_nsneghits, fi_nsmisses;
    uint32_t fi_sb_actv, fi_sb_bklg, fi_sb_srva, fi_sb_srvr;
    int32_t fi_dirbufs, fi_maxdirbufs, fi_maxprobes, fi_dsearches, fi_totalprobes, fi_cleardirbs,
        fi_dir_ch_probes, fi_lookup_ents, fi_dir_hit, fi_dir_miss, fi_lasthits, fi_eofhits;
    // The local port-mapper connection (client/net/zrpmcon.h): opened under
    // fi_initpmcon_lock, stored and read under fi_spinlock, present while
    // fi_flags has FI_PMCON.
    zrRwlock_t fi_initpmcon_lock;
    struct _FsmConnection *fi_pmcon;
    mntargs_t fi_defargs;           // default mount arguments, also the port mapper's
    ListHdr_t fi_rasthrottle;       // rasthrottle_t entries (fi_spinlock)
    // The host's label list (vhlabel_list_t, client/vfs/zrdisk.h) under
    // fi_diskrwlock: the checksum last fetched, the port mapper's current
    // one, the disks it lists.
    zrRwlock_t fi_diskrwlock;
    ListHdr_t fi_localdisks;
    uint32_t fi_diskchksum;
    uint32_t fi_newchecksum;
    uint32_t fi_diskcount;
    // Mount serial numbers (fi_rwlock held for writing).
    uint32_t fi_devnum;
    // Non-zero once a data-migration manager registered on this host.
    uint32_t fi_dmig;
    // Spin locks of the path scan and I/O usage counters, and of the
    // performance counters.
    linuxif_spinlock_t fi_iolock;
    linuxif_spinlock_t fi_perflock;
    // Name cache and directory cache lists and locks (their owners').
    zrRwlock_t fi_ncrwlock;
    ListHdr_t fi_ncneg_list;
    uint32_t fi_ncneg_maxmem;
    zrRwlock_t fi_dirbuflock;
    ListHdr_t fi_dirbuflru;
    // Platform part.
    struct {
        uint32_t filinux_fstype;
    } fi_machdep;
};

extern fsInfo_t FsList;

// fi_flags as they stand (read under fi_spinlock).
inline uint32_t FsListFlags(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    uint32_t f = FsList.fi_flags;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    return f;
}
// Puts the record back in the state of a freshly loaded module (module
// start; nothing may use it meanwhile).
void FsListReset(void);
