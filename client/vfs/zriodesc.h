// I/O descriptor trees: every transfer of file data between memory and the
// shared disks. A caller allocates a master for a file range and a memory
// container and submits it; submission cuts it into one child per extent
// and one leaf per stripe-unit transfer, picks a path for every leaf,
// prepares its platform buffer and starts the device transfers. Leaves
// complete from the block layer's completion thread; completion threads
// finish them, a retry thread retries failed transfers on another path,
// and the caller waits for the master.
//
// Locks: io_lock (spin, interrupts saved) guards a descriptor's counts,
// flags, error and io_components; then FsList.fi_iolock (usage counters,
// path scan), a completion queue's lock, or io_retry_lock (live list and
// retry queues; taken only after io_lock has been released). A parent's
// io_lock is taken only after the child's has been released.
#pragma once
#include <cstdint>
#include "client/misclib/zrlock.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsgroup.h"

// io_flags
#define IO_WRITE 0x1u
#define IO_ZERO 0x2u
#define IO_MEMORY 0x4u
#define IO_BUFFER 0x8u
#define IO_UIO 0x10u
#define IO_PAGES 0x20u
#define IO_RETRIED 0x40u
#define IO_PROXY 0x100u
#define IO_GATEWAY 0x200u
#define IO_DONE 0x400u
#define IO_WAITING 0x800u
#define IO_RETRY 0x1000u
#define IO_RETRY_OK 0x2000u
#define IO_SYNC_RETRY 0x4000u
#define IO_FORCE_LOG 0x8000u
#define IO_LOGGED 0x10000u
#define IO_BUF_ALLOC 0x20000u
#define IO_HBA_COUNTED 0x40000u
#define IO_RAW 0x80000u
#define IO_NOPATH 0x100000u
#define IO_BUFCACHE 0x400000u
#define IO_DEVICE_STARTED 0x8000000u

// Description word bits of this layer (the read/write bits are in zrrw.h).
#define zrRTCOUNTED 0x4000u
#define zrLOGERRORS 0x400000u
#define zrDEFERUNPLUG 0x800000u
#define zrPROXYSERVE 0x20000000u

// Multipath methods of a stripe group.
enum { MP_ROTATE = 0, MP_STATIC = 1, MP_STICKY = 2, MP_BALANCE = 3, MP_CYCLE = 4 };
extern const char *const method_names[5];

// Usage counters: bytes in flight per adapter and controller id. Ids past
// the table share its last slot.
#define ZR_USAGE_SLOTS 128
extern uint64_t Hba_usage[ZR_USAGE_SLOTS];
extern uint64_t Controller_usage[ZR_USAGE_SLOTS];
inline uint32_t UsageSlot(uint32_t f_id) { return f_id < ZR_USAGE_SLOTS ? f_id : ZR_USAGE_SLOTS - 1; }

struct _iodesc;
struct _zr_buf;
typedef void (*iodesc_end_io_t)(struct _iodesc *f_io, ZrError_t f_error);

typedef struct _iodesc {
    zrnode_t *io_zrp;
    uint64_t io_perftime;          // creation, microseconds
    uint64_t io_starttime;         // device start; on the timed retry queue the earliest retry
    uint64_t io_loffset;
    uint64_t io_poffset;
    uint32_t io_length;
    uint32_t io_transferred;
    ZrError_t io_error;            // the first error wins
    uint32_t io_flags;
    uint32_t io_unit;
    uint32_t io_partgroup;         // group (bits 0-8) and depth (9-15) of the extent
    uint32_t io_desc;              // the caller's description word
    iodesc_end_io_t io_end_io;
    void *io_end_io_arg;
    zrspinlock_t io_lock;
    bcastlock_t io_sync;
    int io_nretries;
    DiskPath_t *io_path;           // with a path reference
    mi_disktab_t *io_disks;        // with a disk-table reference
    struct _zr_buf *io_buffer;     // owned while IO_BUF_ALLOC
    void *io_container;            // on the master: address, buffer, page array or uio
    uint32_t io_container_arg;     // page container: data offset in the first page
    struct _iodesc *io_master;
    struct _iodesc *io_parent;
    struct _iodesc *io_children;
    struct _iodesc *io_next;
    struct _iodesc *io_retry;      // completion or retry queue link
    uint32_t io_components;        // outstanding completions
    uint32_t io_serial_no;
    linuxif_task *io_owner;
    kelstat_tbl_t *io_kelstat_tbl_iodesc;
    struct _iodesc *io_forw, *io_back;
} iodesc_t;

// Path cache of one submission (the "Sticky" method).
typedef struct {
    mi_disktab_t *mr_disks;
    DiskPath_t **mr_paths;
    uint32_t mr_npaths;            // entries of mr_paths (the table's disks)
} mi_diskref_t;

// The platform buffer of a leaf: what the block layer is given.
#define B_READ 0x1
#define B_ERROR 0x4
#define B_PAGELIST 0x8
#define B_PAGESHELD 0x10
#define ZRB_B_PREALLOC 0x80u
typedef struct _zr_buf {
    uint32_t b_biokind;            // ZR_BIO_LEAF: first, the block layer's hook reads it
    zrspinlock_t b_spinlock;       // b_ioremain, b_nbytes, b_error, b_flags during completions
    int b_flags;
    int b_error;                   // the layer's errno of a failed bio
    uint32_t b_edev;
    linuxif_bdev *b_rdev;
    int64_t b_blkno;               // first 512-byte block on the device
    int64_t b_bcount;
    void *b_fsprivate;
    char *b_dmaaddr;
    int b_ioremain;                // bios outstanding, +1 while submitting
    int64_t b_nbytes;              // bytes completed without error
    void **b_page_array;           // page addresses
    uint32_t b_page_cnt;
    uint32_t b_first_page;
    uint32_t b_first_offset;       // offset in the first page, when the page geometry set it
    struct _zr_buf *zrb_bp;
    zrnode_t *zrb_zrp;
    iodesc_t *zrb_ioptr;
    uint32_t zrb_iodesc;
    uint32_t zrb_flags;
    uint32_t zrb_allocsize;
    void *zrb_pxreq;               // a LAN-proxy client's request record (PxReq_t)
} zr_buf_t;

// Guards the live-descriptor list and the retry queues (iodone.cpp).
extern zrspinlock_t io_retry_lock;
// The file-system name of a mount for log lines.
const char *ZrIoFsName(MountInfo_t *f_mi);

// ---------------------------------------------------------------------------
// Descriptors (iodesc.cpp).

iodesc_t *__alloc_new_iodesc(zrnode_t *f_zrp, uint64_t f_loffset, uint32_t f_len, iodesc_end_io_t f_endio);
iodesc_t *alloc_new_iodesc(zrnode_t *f_zrp, uint64_t f_loffset, uint32_t f_len, void *f_addr, uint32_t f_iodesc,
                           iodesc_end_io_t f_endio, void *f_arg);
iodesc_t *alloc_new_iodesc_buf(zrnode_t *f_zrp, uint64_t f_loffset, zr_buf_t *f_buf, uint32_t f_iodesc,
                               iodesc_end_io_t f_endio);
iodesc_t *alloc_new_iodesc_pages(zrnode_t *f_zrp, uint64_t f_loffset, uint32_t f_len, void **f_pages,
                                 uint32_t f_iodesc, iodesc_end_io_t f_endio, void *f_arg, uint32_t f_container_arg);
iodesc_t *alloc_new_iodesc_uio(zrnode_t *f_zrp, zr_uio_t *f_uio, uint32_t f_iodesc, iodesc_end_io_t f_endio);
iodesc_t *split_logical_iodesc(iodesc_t *f_io, uint64_t f_offset, uint32_t f_len);
uint32_t iodesc_get_Global_SerialNum(void);
// Live descriptors (tests and diagnostics).
uint32_t iodesc_live_count(void);

void iodesc_submit_io(iodesc_t *f_io);
[[nodiscard]] ZrError_t iodesc_build_io(iodesc_t *f_io, mi_diskref_t *f_paths, PartInfo_t *f_pinfo,
                                        DiskPath_t *f_path);
[[nodiscard]] ZrError_t iodesc_setup_buffer(iodesc_t *f_io, uint32_t f_voloffset);
ZrError_t iodesc_start_io(iodesc_t *f_io);
[[nodiscard]] ZrError_t iodesc_zero_mem(iodesc_t *f_io);
void iodesc_cleanup(iodesc_t *f_io, ZrError_t f_error, uint32_t f_retry_ok);
void iodesc_free(iodesc_t *f_io);
// hba_iostart sets IO_HBA_COUNTED; whoever gives the count back with
// hba_iocomplete clears it (under io_lock) first.
void hba_iostart(iodesc_t *f_io);
void hba_iocomplete(iodesc_t *f_io);
void iodesc_update_transferred(iodesc_t *f_io, uint32_t f_nbytes);
// Sets and clears io_flags bits under io_lock (a waiter may be changing
// its own bits meanwhile).
void iodesc_set_flags(iodesc_t *f_io, uint32_t f_set, uint32_t f_clear);
// io_flags read under io_lock, for the same reason.
uint32_t iodesc_flags(iodesc_t *f_io);
// A buffer-cache write, from flags read once: it waits for memory rather
// than fail, and a failed piece of it is retried.
inline bool iodesc_buffered_write(uint32_t f_flags)
{
    return (f_flags & (IO_BUFCACHE | IO_WRITE)) == (IO_BUFCACHE | IO_WRITE);
}
// The flags of the transfer's master, read under its lock: its waiter
// changes its own bits of them while other threads read the container's.
uint32_t iodesc_master_flags(iodesc_t *f_io);
void iodesc_perf_trace_start(iodesc_t *f_io);
void iodesc_perf_trace_finish(iodesc_t *f_io, uint32_t f_transferred, const char *f_prefix);

// ---------------------------------------------------------------------------
// Completion, retry and waiting (iodone.cpp).

void iodesc_completion(iodesc_t *f_io, uint32_t f_nbytes, ZrError_t f_status, uint32_t f_retry_ok);
void iodesc_completion_interrupt(iodesc_t *f_io, uint32_t f_nbytes, ZrError_t f_status, uint32_t f_retry_ok);
void iodesc_completion_finish(iodesc_t *f_io, int f_locked, linuxif_irqflags_t f_s);
void io_queue_for_completion(iodesc_t *f_io);
[[nodiscard]] ZrError_t iodesc_wait_completion(iodesc_t *f_io);
void iodesc_retry_io(iodesc_t *f_io);
void iodesc_realtime_complete(iodesc_t *f_io);
void io_retry_setup(void);
void io_retry_terminate(void);
void io_completion_daemon(void *f_n);
void io_retry_daemon(void);
// Queues in use (0 while stopped).
int io_completion_queues(void);

// ---------------------------------------------------------------------------
// Path choice and error reports (pickpath.cpp).

[[nodiscard]] ZrError_t PickPath(MountInfo_t *f_mi, mi_diskref_t *f_paths, PartInfo_t *f_pinfo, uint32_t f_unit,
                                 uint32_t f_method, zrnode_t *f_zrp, iodesc_t *f_io, uint32_t *f_voloffset);
void LogRwError(iodesc_t *f_io, int f_popup);
void LogPathError(iodesc_t *f_io);
void SetPathError(MountInfo_t *f_mi, mi_disktab_t *f_disks, DiskPath_t *f_path);

// ---------------------------------------------------------------------------
// Platform buffer and block I/O (linux26/md_iodesc.cpp).

zr_buf_t *zr_buf_get(MountInfo_t *f_mi, uint32_t f_size);
void zr_buf_put(zr_buf_t *f_zrbp);
void zr_buf_set_path(zr_buf_t *f_bp, DiskPath_t *f_path);
ZrError_t zr_buf_geterror(zr_buf_t *f_zrbp);
[[nodiscard]] ZrError_t md_io_strat(iodesc_t *f_io);
void md_io_trigger(iodesc_t *f_io, linuxif_irqflags_t *f_s);
void zr_run_buffer(zr_buf_t *f_bp);
[[nodiscard]] ZrError_t md_iodesc_move_memory(iodesc_t *f_io, uint64_t f_offset, int64_t f_count, void *f_addr,
                                              uint32_t f_addr_iodesc);
// The block layer's completion of one bio of a buffer.
void zrfs_buf_iodone(void *f_bp, int f_error, int64_t f_bytes_done);
[[nodiscard]] ZrError_t mdSetupBuffer(iodesc_t *f_io, zr_buf_t *f_bp, uint32_t f_bufoffset);
uint32_t get_pages_cnts(iodesc_t *f_io, uint32_t f_len, uint32_t *f_first_pgp, uint32_t *f_offset_in_first_pagep);
void zrZeroFill(zr_buf_t *f_bp, uint32_t f_bufoffset, uint32_t f_len);

// ---------------------------------------------------------------------------
// Direct I/O (dio.cpp, dio_iov.cpp).

[[nodiscard]] ZrError_t SectorUnalignedIO(zrnode_t *f_zrp, void *f_tmpbuf, uint32_t f_xferlen, char *f_userbuf,
                                          uint32_t f_bufoff, uint32_t f_userlen, uint64_t f_fileoff,
                                          uint32_t f_iodesc);
[[nodiscard]] ZrError_t zrBufUnalignedIO(zrnode_t *f_zrp, void *f_tmpbuf, uint32_t f_tmpbuflen, char *f_userbuf,
                                         uint64_t f_fileoff, uint64_t f_xferlen, uint32_t f_iodesc,
                                         uint64_t *f_retlen);
[[nodiscard]] ZrError_t CopyUnaligned(void *f_tmpbuf, char *f_ubuf, int64_t f_userlen, uint32_t f_bufoff,
                                      uint32_t f_iodesc);
[[nodiscard]] ZrError_t AlignedIO(zrnode_t *f_zrp, zr_uio_t *f_zruiop, char *f_ubuf, uint64_t f_len,
                                  uint64_t f_fileoff, uint32_t f_iodesc);
// One platform buffer (f_bp) as one device request for the node and
// description word of f_zrbp, waited for; a short transfer fails with ZR_EIO.
[[nodiscard]] ZrError_t zrStrategy(zr_buf_t *f_zrbp, zr_buf_t *f_bp, uint64_t f_fileoffset);
// Stripe geometry at f_offset: *f_flags gets ZR_STRIPE_ONE_EXTENT when one
// allocated extent holds [f_offset, f_offset + f_len); *f_stripebreadth the
// group's stripe unit in bytes; *f_roundup, on groups of two or more disks,
// the bytes from f_offset to the end of its stripe unit. 3 on a group that
// is down or off line.
#define ZR_STRIPE_ONE_EXTENT 0x1u
[[nodiscard]] ZrError_t zrAlignToStripeBreadth(zrnode_t *f_zrp, MountInfo_t *f_mi, uint64_t f_offset,
                                               uint64_t f_len, uint32_t *f_flags, uint64_t *f_stripebreadth,
                                               uint64_t *f_roundup);
// Serialises the read-modify-write of partial sectors of one node.
void ZrRmwLock(zrnode_t *f_zrp);
void ZrRmwUnlock(zrnode_t *f_zrp);
