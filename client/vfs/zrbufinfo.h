// The buffer cache: one cache of fixed-size buffers per buffer size, shared
// by the mounts of that size and chained from FsList.fi_buff_cache (under
// FsList.fi_rwlock). A buffer holds one buffer-aligned piece of one file,
// is found through a hash keyed by the file and the buffer number, sits on
// the cache list (bi_bclru, least recently used first) while clean and on
// the cache dirty list while it waits to be written.
//
// Lock order, outermost first: FsList.fi_rwlock, bi_bcspinlock, the node's
// zr_spinlock, a buffer's bc_spinlock, then a bucket lock or the mount's
// mi_iorspinlock. bi_statspinlock and bi_bcspec_wait_ct_spin are taken
// alone. bc_rwlock sleeps: under a spin lock it is only tried.
#pragma once
#include <cstdint>
#include "client/misclib/zrlock.h"
#include "common/zrlist.h"
#include "include/zrerror.h"

#define BI_MAGIC 0xBAFFCACEu
// bi_flags
#define BI_STOP 0x1u               // the last mount goes: the flusher finishes
#define BI_FLUSHER_GONE 0x2u       // the flusher has exited

// bc_flags
#define BC_VALID 0x1
#define BC_DIRTY 0x2
#define BC_BUSY 0x4
#define BC_STALEMARK 0x8
#define BC_IOWAIT 0x20
#define BC_IODONE 0x40
#define BC_FSTARTED 0x80
#define BC_RETIRED 0x33330000

// Buffer bits of the I/O description word (beside zrrw.h's).
#define zrPARTIAL 0x4u
#define zrQUEUEWAIT 0x8u
#define zrRADIRECT 0x40u
#define zrRACANCEL 0x1000u
#define zrREADAHEAD 0x10000u
#define zrNORDB4WRT 0x20000u
#define zrLOGERRORS 0x400000u

// Victim scans.
#define SCAN_ALL 1
#define SCAN_ONE 2

// The readers-first mode ("bcacheprefersreaders") in mi_mountoptions.
#define MI_MOUNTOPT_BCPREFREADERS 0x40000000000ull

typedef struct _cache_stats {
    uint64_t cs_hits;
    uint64_t cs_misses;
} cache_stats_t;

// One allocation range of a buffered write: [rb_start, rb_end) in file
// bytes; rb_flag 1 allocated but never written (reads as zeros).
typedef struct _zr_rb4w_extent {
    uint64_t rb_start;
    uint64_t rb_end;
    uint32_t rb_flag;
} zr_rb4w_extent_t;

struct _zrnode;

// One hash bucket; a 4096-byte hash page holds 256.
typedef struct _zrBufHash_t {
    ListHdr_t bh_hash;
} ZrBufHash_t;
#define BUFHASH_PAGEBITS 8
#define BUFHASH_PERPAGE 256
#define BUFHASH_NLOCKS 32

typedef struct buff_info {
    uint32_t bi_magic;
    uint32_t bi_flags;
    ListHdr_t bi_bclru;            // clean buffers; head: next victim
    bcastlock_t bi_bcwait;         // threads waiting for a free buffer
    // The cache lock: the lists, the counts, the water marks.
    zrspinlock_t bi_bcspinlock;
    // Taken by the snapshot and the reset of bi_read_stats and
    // bi_write_stats; the counts themselves are added to atomically.
    zrspinlock_t bi_statspinlock;
    uint32_t bi_bclistgen;
    uint32_t bi_bufsize;
    uint32_t bi_bufshift;
    uint64_t bi_bufmask;
    int32_t bi_cap;
    int32_t bi_nbufs;
    int32_t bi_lowdirty;
    int32_t bi_highdirty;
    int32_t bi_rsvd_flush;
    int32_t bi_buffercachewant;    // wake-ups owed to buffer waiters
    int32_t bi_bcspecial_wt_cnt;   // tracked readers waiting
    zrspinlock_t bi_bcspec_wait_ct_spin;
    int32_t bi_mounts;
    int64_t bi_rsvd_req;
    ZrBufHash_t **bi_bufhash;      // hash pages
    uint32_t bi_bufhashsize;
    int32_t bi_bufpagebits;
    int32_t bi_bufnpages;
    zrspinlock_t bi_bufhashspinlock[BUFHASH_NLOCKS];
    int32_t bi_bcdirtycnt;         // on bi_bcdirtybuflist
    int32_t bi_dirty_ndone;        // dirty, write not completed
    int bi_flusheractive;
    ListHdr_t bi_bcdirtybuflist;
    bcastlock_t bi_bcflushneeded;
    bcastlock_t bi_bcflushdone;
    int32_t bi_dirtywaiters;
    bcastlock_t bi_dirtywait;
    cache_stats_t bi_read_stats;
    cache_stats_t bi_write_stats;
    uint64_t bi_dirty_checks;
    uint64_t bi_dirty_throttles;
    int64_t bi_rsvd_max;
    int64_t bi_rsvd_min;
    uint64_t bi_rsvd_got;
    uint64_t bi_rsvd_failed;
    uint64_t bi_partial_reads;
    uint64_t bi_full_reads;
    uint64_t bi_partial_read_fixups;
    uint64_t bi_seqno;             // dirtying sequence
    struct buff_info *bi_next;
    // Read hits on a ready buffer, counted per CPU: the read hits are
    // bi_read_stats.cs_hits and these less their sum at the last reset.
    linuxif_pcpu_counter_t bi_read_hits;
    uint64_t bi_read_hits_base;    // atomic; set under bi_statspinlock
} bufinfo_t;

inline uint64_t ZrBufReadHits(const bufinfo_t *f_bip)
{
    return __atomic_load_n(&f_bip->bi_read_stats.cs_hits, __ATOMIC_RELAXED) + linuxif_pcpu_sum(&f_bip->bi_read_hits) -
           __atomic_load_n(&f_bip->bi_read_hits_base, __ATOMIC_RELAXED);
}
// bi_statspinlock held.
inline void ZrBufResetReadHits(bufinfo_t *f_bip)
{
    __atomic_store_n(&f_bip->bi_read_stats.cs_hits, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&f_bip->bi_read_hits_base, linuxif_pcpu_sum(&f_bip->bi_read_hits), __ATOMIC_RELAXED);
}

// bi_bclistgen and bc_lrukeep are changed under bi_bcspinlock but also read
// without it (a hit skips the move to the list's tail while it is among
// the most recently moved), so they are stored atomically.
inline uint32_t BcListGen(const bufinfo_t *f_bip) { return __atomic_load_n(&f_bip->bi_bclistgen, __ATOMIC_RELAXED); }
inline void BcListChanged(bufinfo_t *f_bip)
{
    __atomic_store_n(&f_bip->bi_bclistgen, f_bip->bi_bclistgen + 1, __ATOMIC_RELAXED);
}

// One cached buffer.
typedef struct _zrfsBC {
    int bc_flags;
    int bc_refcnt;
    uint64_t bc_frblock;           // file block of the buffer's first byte
    uint64_t bc_validfrblock;      // partly read buffer: first valid block
    int bc_len;                    // blocks valid from the buffer start
    int bc_validlen;               // partly read buffer: valid blocks, else 0
    int bc_iolen;                  // bytes of the current I/O outstanding
    void *bc_buf;                  // bi_bufsize bytes of data pages
    zrspinlock_t bc_spinlock;
    zrRwlock_t bc_rwlock;
    Link_t bc_sortlink;
    Link_t bc_lrulink;             // node's zr_lrubufs, or a victim list
    Link_t bc_zrdirtylink;         // node's zr_dirtybuflist
    Link_t bc_bilrulink;           // bi_bclru
    struct _zrnode *bc_zrp;        // owner; none while free
    Link_t bc_dirtylink;           // bi_bcdirtybuflist
    Link_t bc_ioreqlink;           // the mount's buffer-I/O queue
    Link_t bc_hashlink;
    int bc_ioreqlen;
    uint32_t bc_ioreqtype;
    bcastlock_t bc_ioreqwait;
    int bc_ioerror;                // -1 while pending
    int bc_rb4cnt;
    uint64_t bc_qstarttime;
    uint32_t bc_io_serial_no;
    zr_rb4w_extent_t *bc_rb4p;
    uint64_t bc_went_dirty;
    // The list generation until which a clean buffer moved to the tail of
    // bi_bclru stays among the most recent quarter; 0 when it is not known
    // to be there.
    uint32_t bc_lrukeep;
} zrfsBC_t;

struct _MountInfo;

// bc_refcnt changes atomically: under bc_spinlock, except a caller's put,
// which drops its reference without it (then leaves the buffer alone). A
// lookup takes its reference under the node's lock, which every removal of
// the buffer from the node's buffers holds too. A read within one buffer
// may hold a ready buffer by its read lock alone: whoever takes a buffer
// away or for another file takes its write lock first.
inline int BufRefs(const zrfsBC_t *f_pbch) { return __atomic_load_n(&f_pbch->bc_refcnt, __ATOMIC_RELAXED); }

// Structure, hash and references.
struct buff_info *ZrInitBufInfo(uint32_t f_bufsize, uint32_t f_bufmask, uint32_t f_shift, uint32_t f_cap,
                                uint32_t f_lowwater, uint32_t f_highwater, int f_get_buffers);
void ZrPutBufInfo(struct buff_info *f_bi);
[[nodiscard]] ZrError_t ZrGetBufs(bufinfo_t *f_bip, int32_t f_nbufs);
[[nodiscard]] ZrError_t UpdateBufHash(bufinfo_t *f_bip);
// The hash size AllocBufHash picks for f_cap buffers (0 for none).
uint32_t ZrBufHashSizeFor(int32_t f_cap);
zrfsBC_t *ZrBufSearch(bufinfo_t *f_bip, struct _zrnode *f_zrp, uint64_t f_offset);
void ZrBufHashEnter(zrfsBC_t *f_pbch);
void ZrBufHashRemove(zrfsBC_t *f_pbch);
zrfsBC_t *zrFindNextBuf(bufinfo_t *f_bip, struct _zrnode *f_zrp, uint64_t *f_start, uint64_t f_end);
void RefBuffer(zrfsBC_t *f_pbch);
void RefBuffer_nolock(zrfsBC_t *f_pbch);
int DerefBuffer(zrfsBC_t *f_pbch);
int DerefBuffer_nolock(zrfsBC_t *f_pbch);
// Drops a reference without bc_spinlock: 1 when it was the last (the buffer
// may then be taken for another file at once: the caller touches it no
// more).
int DerefBufferUnlocked(zrfsBC_t *f_pbch);
int BufLockOverride(zrfsBC_t *f_pbch);
void BufUnLockOverride(zrfsBC_t *f_pbch);
void ZrZeroBuf(zrfsBC_t *f_pbch, uint32_t f_off, uint32_t f_len);
void LogBufCacheSize(bufinfo_t *f_bip, int f_resized);
// The buffer's cache (through its owner's mount).
bufinfo_t *BufCacheOf(struct _zrnode *f_zrp);

// Get, put and replacement.
zrfsBC_t *zrBufGet(struct _zrnode *f_zrp, uint64_t f_offset, int f_nblocks_requested, uint32_t f_iodesc,
                   ZrError_t *f_error, int f_rb4cnt, zr_rb4w_extent_t *f_rb4p);
// zrBufGet that also tells whether the buffer came write-locked (1) or
// read-locked (0).
zrfsBC_t *zrBufGetMode(struct _zrnode *f_zrp, uint64_t f_offset, int f_nblocks_requested, uint32_t f_iodesc,
                       ZrError_t *f_error, int f_rb4cnt, zr_rb4w_extent_t *f_rb4p, int *f_wlocked);
int zrBufPut(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, uint64_t f_byteoffs, uint32_t f_iodesc);
// A read's hit on the node's buffer (its last one looked at first) when it
// is ready for the blocks wanted: read-locked, and referenced unless f_ref is 0 (the lock only
// tried: a buffer held otherwise goes the whole way through zrBufGet), else
// NULL. zr_spinlock held; once it is let go, ZrBufCountHit counts the hit.
zrfsBC_t *ZrBufTakeReady(struct _zrnode *f_zrp, uint64_t f_offset, int f_nblocks_requested, uint32_t f_iodesc,
                         int f_ref = 1);
void ZrBufCountHit(struct _zrnode *f_zrp, zrfsBC_t *f_pbch);
// Gives back a buffer ZrBufTakeReady read-locked without a reference.
void ZrBufPutReady(struct _zrnode *f_zrp, zrfsBC_t *f_pbch);
int zrBufPut_intr(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, uint64_t f_byteoffs, uint32_t f_iodesc);
[[nodiscard]] ZrError_t ZrAllocBuf(struct _zrnode *f_zrp, zrfsBC_t **f_pbch, uint32_t f_iodesc);
void ScanBiLru(bufinfo_t *f_bip, ListHdr_t *f_nukelist, int f_flags, struct _MountInfo *f_mi);
int GetBiLru(int f_scan_flag, bufinfo_t *f_bip, zrfsBC_t **f_bufp, struct _MountInfo *f_mi);
void RemoveVictimBuf(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, int f_movelru);
[[nodiscard]] ZrError_t WaitForBufAvail(struct _MountInfo *f_mi, bufinfo_t *f_bip, int f_track);
void zrBufWakeLock(bufinfo_t *f_bip, int f_needlock);
void zrBufWake(bufinfo_t *f_bip);
void zrBufWakeNoLock(bufinfo_t *f_bip);
void ZrInitBufHead(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, uint64_t f_baseblock, linuxif_irqflags_t *f_zrp_s);
void zrBufReclaim(bufinfo_t *f_bip, struct _MountInfo *f_mi);
void NukeBuffers(bufinfo_t *f_bip, ListHdr_t *f_nukelist);
void zrBufRetire(bufinfo_t *f_bip, zrfsBC_t *f_pbch);
int zrGetBlocks(struct _zrnode *f_zrp, uint64_t f_offset, uint64_t *f_baseblock);
// Whether the allocation ranges cover the blocks [f_first, f_first + f_count);
// *f_flags gets the OR of the covering ranges' flags.
int zrRb4Covers(struct _MountInfo *f_mi, uint64_t f_first, uint64_t f_count, int f_rb4cnt,
                const zr_rb4w_extent_t *f_rb4p, uint32_t *f_flags);

// Dirty accounting and the flusher.
void ZrSetHighLowMarks(uint32_t f_lowwater, uint32_t f_highwater, bufinfo_t *f_bip);
void WakeUpFlusher(bufinfo_t *f_bip, struct _MountInfo *f_mi);
[[nodiscard]] ZrError_t zrMiOverDirty(struct _MountInfo *f_mi, bufinfo_t *f_bip, zrfsBC_t *f_buf_to_deref,
                                      int *f_was_over_dirty);
void zrMiDirtyDecr(struct _MountInfo *f_mi, zrfsBC_t *f_pbch, bufinfo_t *f_bip, struct _zrnode *f_zrp);
void ZrBCFlusher(bufinfo_t *f_bip);
void FlushBCDirtyBuffers(bufinfo_t *f_bip, int f_flushall, zrfsBC_t *f_marker, zrfsBC_t *f_post,
                         int *f_num_contig);
uint64_t zrRsvdHalfUsed(struct _MountInfo *f_mi);
uint64_t zrReservedSpace(struct buff_info *f_bip, struct _MountInfo *f_mi);
uint64_t get_bip_seqno(struct _MountInfo *f_mi);

// Buffer I/O.
void PrepBufferForIO(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, int f_numbytes, uint32_t f_iodesc);
void EnqueueZrBufIO(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, int f_numbytes, uint32_t f_iodesc);
[[nodiscard]] ZrError_t StartZrBufIO(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, int f_numbytes, uint32_t f_iodesc);
void StartBufferFlush(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, int f_bch_spinlock_held);
[[nodiscard]] ZrError_t zrBufPagedIO(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, uint64_t f_frbyteoffset,
                                     int f_numbytes, uint32_t f_iodesc);
void zrBufIoDone_core(zrfsBC_t *f_pbch, uint32_t f_iodesc, int f_iolen, int f_error);
[[nodiscard]] ZrError_t WaitForZrBufIO(zrfsBC_t *f_pbch, linuxif_irqflags_t *f_bc_s);
[[nodiscard]] ZrError_t zrInitRead(zrfsBC_t *f_pbch, struct _zrnode *f_zrp, uint32_t f_liodesc, int f_numblocks);
[[nodiscard]] ZrError_t ZrInitDataBuf(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, int f_numblocks, uint32_t f_iodesc,
                                      int f_rb4cnt, zr_rb4w_extent_t *f_rb4p);
[[nodiscard]] ZrError_t ZrFixupBuf(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, int f_numblocks, int f_skip_preread,
                                   int f_rb4cnt, zr_rb4w_extent_t *f_rb4p);
void ZrBufIODaemon(struct _MountInfo *f_mi);
void doLogDroppedFlush(struct _zrnode *f_zrp, uint32_t f_frblock_l, uint32_t f_frblock_h, uint32_t f_packed_err_sz);

// Submission of one piece of a buffer's request (bufio_submit.cpp): f_len
// bytes at f_bufoff of the buffer's pages to or from file byte f_fileoff;
// zrBufIoDone_core(f_pbch, f_iodesc, f_len, error) runs when it is done,
// also when submission fails (then the error is returned too).
[[nodiscard]] ZrError_t zrBufSubmit(struct _zrnode *f_zrp, zrfsBC_t *f_pbch, uint32_t f_bufoff, uint64_t f_fileoff,
                                    uint32_t f_len, uint32_t f_iodesc);
// A test's stand-in for the disks: where a file range lives, as a device,
// its 512-byte sector and how many bytes from there are contiguous (0: 36,
// no usable path). Without one, buffer I/O goes through descriptor trees.
struct linuxif_bdev;
typedef ZrError_t (*zrbufmap_fn)(struct _zrnode *f_zrp, uint64_t f_fileoff, uint32_t f_len, int f_write,
                                 struct linuxif_bdev **f_bdev, uint64_t *f_sector, uint32_t *f_contig);
// Installs the mapper of buffer I/O (null: the descriptor trees); returns
// the previous one.
zrbufmap_fn zrBufSetMapper(zrbufmap_fn f_fn);

