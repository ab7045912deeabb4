// The read/write core: the read and write entries, one transfer (rwzrp)
// with its checks, the choice between the buffer cache and direct I/O, and
// its clean-up; the I/O bracket of a node (iostart/ioend), the zero fill of
// a range, the mount's I/O tokens and the performance tag record.
//
// Locks: the node lock zr_rwlock (reads shared, writes exclusive, writes of
// a node open for concurrent writes shared) is held across a transfer and
// released only around manager events and the kernel page flush; upgrades
// that cannot be done in place take a node hold, release and retake the
// lock exclusive, so state read before such a step is read again after it.
// zr_spinlock guards the flag words, zr_in_io, zr_opencnt, the size and
// zr_effsize. mi_io_spinlock guards the I/O token count and its waiters.
#pragma once
#include <cstdint>
#include "client/vfs/zrextent.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsupport.h"

struct _ZrCred;

// I/O description word of a transfer.
#define zrREAD 0x1u
#define zrWRITE 0x2u
#define zrUSERSPACE 0x10u
#define zrKERNELSPACE 0x20u
#define zrRTIO 0x100u
#define zrPAGEIO 0x400u
#define zrNOEXTEND 0x800u
#define zrDIRECTIO 0x8000u
#define zrSYNCWRITE 0x40000u
#define zrFORCEBUF 0x100000u
#define zrDIRECTXFER 0x200000u
#define zrTRACKWAIT 0x4000000u
#define zrZEROIO 0x80000000u

// Open-file flags (Linux values).
#define ZR_O_APPEND 0x400u
#define ZR_O_NONBLOCK 0x800u
#define ZR_O_DSYNC 0x1000u
#define ZR_O_DIRECT 0x4000u
#define ZR_O_NOATIME 0x40000u

// The caller's I/O flags.
#define ZR_IOF_APPEND 0x1u
#define ZR_IOF_INVIS 0x4u
#define ZR_IOF_NOEXTEND 0x8u
#define ZR_IOF_PAGEIO 0x10u
#define ZR_IOF_DIRECT 0x80u
#define ZR_IOF_FORCEBUF 0x100u
#define ZR_IOF_KPAGES 0x800u
#define ZR_IOF_RTIO 0x1000u

// Alignment word of CheckXfer.
#define ZR_BUFFERED 0x1
#define ZR_ALIGN_APART 0x2       // memory and file position cannot be aligned together
#define ZR_ALIGN_TAIL 0x8        // a vector or the transfer ends off a sector
#define ZR_ALIGN_HEAD 0x10       // the transfer starts off a sector

// Node flag bits of the data path.
#define ZR_REALTIME 0x1000u      // zr_flags
#define ZR_NEWEXTENT 0x800u      // zr_flags: the block count changed through a new extent
#define ZR_ZEROFILL 0x200000u    // zr_flags: a zero fill runs
#define ZR_CONCWRITE 0x4000000u  // zr_flags
#define ZR_CLOSE_DEFERRED 0x1u   // zr_flags2, with ZR_OPEN_USED: a close was deferred
#define ZR_IO_OPENED 0x40u       // zr_flags2: open because an I/O opened it
#define ZR_CONTENT_MOD 0x400u    // zr_flags2
#define ZR_NOSTRIPEALGN 0x800u   // zr_flags2: a gap before a write is being zeroed
#define ZR_NFS_WRITTEN 0x100000u // zr_flags2
#define ZR_PREALLOC_PENDING 0x80000000u  // zr_flags2

// Data-management events (bit numbers of an event set).
#define ZR_DM_EVENT_READ (1u << 16)
#define ZR_DM_EVENT_WRITE (1u << 17)
#define ZR_DM_EVENT_NOSPACE (1u << 21)
#define ZR_DM_EVENT_BLOCKLET (1u << 28)
#define ZR_DM_INVIS_READ_EVENTS 0x30010000u

// Set by a control request, never cleared: files of the DEVNULL affinity
// move no data.
extern int Devnull_enabled;
uint64_t ZrDevnullAffinity(void);

// Performance tags of one transfer.
typedef struct _perfbuf {
    uint64_t *timep;             // start time; none: no tags, no report
    char zr_buf[24];
    int ndx;
} perfbuf_t;
void perfbuf_reset(perfbuf_t *f_perfbufp, uint64_t *f_timep);
void perfbuf_add(perfbuf_t *f_perfbufp, const char *f_tag, int f_len);
void perfbuf_report(perfbuf_t *f_perfbufp, zrnode_t *f_zrp, int f_rw, uint64_t f_saved_offset, uint64_t f_saved_end);

// The I/O bracket. iostart needs the node lock held; f_filelocked may be
// none (no attribute refresh). ioend takes the caller's lock word.
[[nodiscard]] ZrError_t iostart(zrnode_t *f_zrp, uint32_t f_mode, int *f_filelocked);
void ioend(zrnode_t *f_zrp, uint32_t f_mode, int f_filelocked);
// Writes f_zerolen zero bytes at f_offset through rwzrp (node lock held).
[[nodiscard]] ZrError_t ZrZeroFile(zrnode_t *f_zrp, uint64_t f_zerolen, uint64_t f_offset, struct _ZrCred *f_credp,
                                   int *f_filelocked, uint32_t f_ioflags);
// The size of the zero buffer ZrZeroFile first asks for.
uint32_t ZrZeroBufSize(uint64_t f_zerolen);
// The mount's I/O tokens (only with the token option).
void obtain_io_token(MountInfo_t *f_mi, int64_t f_count, int f_wait);
void release_io_token(MountInfo_t *f_mi, int64_t f_count, int f_wait);

// The entries and one transfer.
[[nodiscard]] ZrError_t read_zrp(zrnode_t *f_zrp, zr_uio_t *f_zruiop, uint32_t f_fileflags, uint32_t f_ioflags,
                                 struct _ZrCred *f_credp);
[[nodiscard]] ZrError_t write_zrp(zrnode_t *f_zrp, zr_uio_t *f_zruiop, uint32_t f_fileflags, uint32_t f_ioflags,
                                  struct _ZrCred *f_credp);
[[nodiscard]] ZrError_t rwzrp(zrnode_t *f_zrp, zr_uio_t *f_zruiop, int f_rw, uint32_t f_fileflags, uint32_t f_ioflags,
                              struct _ZrCred *f_credp, int *f_filelocked, uint64_t *f_perftime);
[[nodiscard]] ZrError_t FlushInvalBuffers(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_end, int f_readlocked,
                                          int f_realtime);
[[nodiscard]] ZrError_t rwzrp_do_deferred_preallocate(MountInfo_t *f_mi, zrnode_t *f_zrp, zr_uio_t *f_uiop);
[[nodiscard]] ZrError_t rwzrp_initialize(MountInfo_t *f_mi, zrnode_t *f_zrp, struct _ZrCred *f_credp,
                                         zr_uio_t *f_uiop, int f_rw, uint32_t f_fileflags, uint32_t f_ioflags,
                                         int *f_filelocked, int64_t *f_eofbytes, int64_t *f_totallen,
                                         perfbuf_t *f_perfbufp, uint32_t *f_iodescp, int *f_allow_reserved);
int CheckXfer(MountInfo_t *f_mi, zrnode_t *f_zrp, zr_uio_t *f_zruiop, int f_rw, uint32_t *f_iodesc,
              uint32_t *f_blkbufsize, uint32_t *f_sectorsize, uint64_t *f_sectormask);
[[nodiscard]] ZrError_t rwzrp_cleanup(MountInfo_t *f_mi, zrnode_t *f_zrp, zr_uio_t *f_uiop, int f_rw,
                                      uint32_t f_iodesc, ZrError_t f_error, uint64_t f_saved_offset,
                                      uint64_t f_saved_end, uint32_t f_ioflags, int f_used_buffers,
                                      int64_t f_eofbytes, perfbuf_t *f_perfbufp);

// ---------------------------------------------------------------------------
// The direct transfer paths (dio.cpp, dio_iov.cpp), and callees in other
// parts (open and close at the manager, the buffered path, data-management
// events, fence posts, allocation checks).
[[nodiscard]] ZrError_t ZrOpen(zrnode_t *f_zrp, uint32_t f_mode, int f_flags);
[[nodiscard]] ZrError_t ZrClose(zrnode_t *f_zrp, uint32_t f_flags, int f_a, int f_b);
[[nodiscard]] ZrError_t rwbufzrp(zrnode_t *f_zrp, zr_uio_t *f_zruiop, uint32_t f_iodesc, int f_reserved);
void rwbuf_check_throttle(MountInfo_t *f_mi);
[[nodiscard]] ZrError_t rwzrp_do_iov_dma(MountInfo_t *f_mi, zrnode_t *f_zrp, zr_uio_t *f_uio, iovec_t *f_iov,
                                         uint32_t f_iodesc, uint32_t f_sectorsize, uint64_t f_sectormask,
                                         int f_alignment, uint32_t f_alignbufsize, void **f_alignbuf,
                                         void **f_alignptr, uint32_t *f_blkbufsize, void **f_blkbuf, int f_i,
                                         int f_iovcnt, uint64_t *f_file_offset, int64_t *f_bytesleft);
[[nodiscard]] ZrError_t AlignedIO_Pages(zrnode_t *f_zrp, zr_uio_t *f_uio, int64_t f_totallen, uint64_t f_offset,
                                        uint32_t f_iodesc);
// Whether a uio's vectors follow each other page by page, so that one page
// array can carry them.
bool UioPagesContiguous(const zr_uio_t *f_uio);
// The extent holding f_offset, held, with zr_resextentlock taken exclusive
// (the caller drops both; on an error neither is held). A write into a
// reserved extent converts it into an allocation first. The read form never
// converts.
[[nodiscard]] ZrError_t zrMapExtent(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, uint32_t f_iodesc,
                                    zrExtent_t **f_expp);
[[nodiscard]] ZrError_t zrMapExtent(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, zrExtent_t **f_expp);
[[nodiscard]] ZrError_t rwzrp_events_generalized(MountInfo_t *f_mi, zrnode_t *f_zrp, int f_rw, uint64_t f_offset,
                                                 int64_t f_len, int *f_filelocked, int f_invis,
                                                 struct _ZrCred *f_credp);
[[nodiscard]] ZrError_t rwzrp_check_fenceposts(MountInfo_t *f_mi, zrnode_t *f_zrp, uint64_t f_start, uint64_t f_end);
// Makes [f_offset, f_offset + f_len) allocated or reserved (f_rsvd allows
// reservations), building the read-before-write list when f_rb4p is given
// (capacity in, count out behind f_rb4cntp; 22 when it is too small).
[[nodiscard]] ZrError_t VerifyAlloc(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, int f_rsvd, uint32_t f_iodesc,
                                    int *f_rb4cntp, struct _zr_rb4w_extent *f_rb4p, uint32_t f_flags);
[[nodiscard]] ZrError_t FsmDmigEventNoSpace(zrnode_t *f_zrp, uint32_t f_event);
