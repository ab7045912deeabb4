// Buffered read and write through the buffer cache, read-ahead, and the
// operations on the cached buffers of one file: range flush, discard from
// an offset, drop all, and drop on another client's change.
//
// Callers hold the node lock zr_rwlock: shared for buffered reads (the
// transfer may upgrade it), exclusive for the flush, discard and drop
// operations.
#pragma once
#include <cstdint>
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsupport.h"

// Flags of zrFlushBufsRange.
#define FLUSH_INVAL 0x1         // drop the buffers after writing them; drop invalid ones; cancel read-aheads
#define FLUSH_DIRTY 0x2         // only the file's dirty buffers
#define FLUSH_ASYNC 0x8         // start the writes without waiting for them
#define FLUSH_BEFORE_CLEAR 0x10 // with FLUSH_DIRTY: only buffers dirtied before zr_bcw_cleared
// What zrFlushInvalBuf does with one buffer.
enum FlushBufMode {
    FLUSH_BUF_WAIT = 0,         // start the write if dirty and wait
    FLUSH_BUF_START = 1,        // start the write if dirty
    FLUSH_BUF_WAITONLY = 2,     // only wait for the write started earlier
};

// Buffered transfer: rwbufzrp (zrrw.h) and its steps.
[[nodiscard]] ZrError_t zrBufCacheIO(zrnode_t *f_zrp, zr_uio_t *f_zruiop, uint32_t f_iodesc, int f_rb4cnt,
                                     zr_rb4w_extent_t *f_rb4p, int64_t *f_xfer);
// Skips f_xfered bytes of a vector: the bytes left, the file offset reached
// and the vector entry to go on with (shortened in place when the skip ends
// inside it).
int64_t adjust_uio(zr_uio_t *f_uiop, uint64_t *f_offset, int64_t f_xfered, int *f_iov_entry);
// Starts partial reads of every buffer of a random read spanning more than
// one buffer: 1 when it did.
int PreReadBufs(zrnode_t *f_zrp, bufinfo_t *f_bip, uint64_t f_offset, uint64_t f_end);
// Read-ahead after a buffered read of the buffer holding f_offset; f_kind:
// 0 sequential or unclassified, 1 backward-adjacent, 2 random with pre-reads.
void zrBufReadAhead(zrnode_t *f_zrp, uint64_t f_offset, uint32_t f_iodesc, int f_kind);
// Marks the read-aheads in flight over [f_start, f_end) cancelled.
void zrCancelRaRange(zrnode_t *f_zrp, uint64_t f_start, uint64_t f_end);
// Whether the file may have a cached buffer, in any state, over [f_start,
// f_end): false only when none lies there (a range of many buffers is not
// searched and counts as cached).
bool zrRangeMayHaveBufs(zrnode_t *f_zrp, uint64_t f_start, uint64_t f_end);

// Range flush: the file's buffers (f_start = f_end = 0: all of them, else
// [f_start, f_end)); *f_flushed (optional) the writes this call started.
// The first error met; zr_rwlock held for writing.
[[nodiscard]] ZrError_t zrFlushBufsRange(zrnode_t *f_zrp, int f_flags, uint64_t f_start, uint64_t f_end,
                                         int f_realtime, int *f_flushed);
[[nodiscard]] ZrError_t zrFlushBufs(zrnode_t *f_zrp, int f_flags);
// Writes or waits for one buffer the caller holds write-locked.
[[nodiscard]] ZrError_t zrFlushInvalBuf(zrnode_t *f_zrp, zrfsBC_t *f_pbch, int f_flags, FlushBufMode f_flush,
                                        int *f_started);
// Sorts a list linked through bc_sortlink by ascending bc_frblock.
void MergeSortBufList(ListHdr_t *f_list);
// Discards the file's buffers from byte f_start on without writing them
// (the buffer holding f_start keeps its first part, rounded up to a block,
// and is zeroed after it); with f_setsize also the cached extents from
// there and the manager's blocks (a hole punched to the end). Takes the
// node's I/O bracket itself (write access).
[[nodiscard]] ZrError_t zrTossFileRange(zrnode_t *f_zrp, uint64_t f_start, int *f_filelocked, int f_setsize);
// Writes and drops every buffer of the file; errors are logged.
void zrRemoveBufs(zrnode_t *f_zrp, int f_mdOK);
// Drops the file's buffers when another client changed it since they were
// loaded.
void InvalidateCacheCheck(zrnode_t *f_zrp);
// Whether the node's buffers predate its modification time; zr_spinlock held.
bool zrBufsStale(const zrnode_t *f_zrp);
