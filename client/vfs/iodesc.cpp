// I/O descriptor trees: allocation, splitting by extent and stripe unit,
// building a block transfer and starting a tree.
#include "client/vfs/zriodesc.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/zrpxinfo.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/rwevents.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrrtio.h"
#include "client/vfs/zrstripe.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"

namespace {
const char zr_srcfile[] = "client/vfs/iodesc";
constexpr uint32_t kMemoryWait = 500000;   // a buffered write waits out a shortage
} // namespace

extern ModuleLogInfo_t rw_log;
extern ModuleLogInfo_t perf_log;

// Bytes of I/O counted as in progress per adapter and per controller, indexed through UsageSlot.
// hba_iostart adds and hba_iocomplete subtracts, both under FsList.fi_iolock.
uint64_t Hba_usage[ZR_USAGE_SLOTS];
uint64_t Controller_usage[ZR_USAGE_SLOTS];

// Live descriptors, newest first, and the serial numbers (io_retry_lock).
static iodesc_t *iodesc_head = nullptr;
static iodesc_t *iodesc_tail = nullptr;
static uint32_t iodesc_live = 0;
static uint32_t GlobalIodescSerialNum = 0;

// The atomic add returns the new value, so the first number given out is 1. Relaxed order is
// enough because the count only has to differ between callers and publishes no other data.
uint32_t iodesc_get_Global_SerialNum(void)
{
    return __atomic_add_fetch(&GlobalIodescSerialNum, 1, __ATOMIC_RELAXED);
}

uint32_t iodesc_live_count(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&io_retry_lock, &fl);
    uint32_t n = iodesc_live;
    linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
    return n;
}

// Builds a zeroed descriptor and puts it at the head of the live list. The allocation does not
// sleep, so it can fail under shortage and the caller must handle nullptr. io_master and io_parent
// stay null here; the callers fill them in.
iodesc_t *__alloc_new_iodesc(zrnode_t *f_zrp, uint64_t f_loffset, uint32_t f_len, iodesc_end_io_t f_endio)
{
    iodesc_t *io = static_cast<iodesc_t *>(zrZoneAlloc(sizeof(iodesc_t), ALLOC_NOSLEEP, noZone));
    if (io == nullptr)
        return nullptr;
    linuxif_memset(io, 0, sizeof *io);
    io->io_zrp = f_zrp;
    io->io_end_io = f_endio;
    io->io_loffset = f_loffset;
    io->io_length = f_len;
    linuxif_spinlock_init(&io->io_lock);
    ZrBcastInit(&io->io_sync);
    // The descriptor starts with one component, its own share. split_logical_iodesc adds one for
    // each child, and iodesc_free asserts that the count is back at zero.
    io->io_components = 1;
    io->io_owner = ZrGetThreadId();
    io->io_perftime = zrGetPerfTime();
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&io_retry_lock, &fl);
    io->io_serial_no = iodesc_get_Global_SerialNum();
    // io_back is already null from the memset, which is what marks the new head. An empty list
    // makes the new entry the tail as well.
    io->io_forw = iodesc_head;
    if (iodesc_head != nullptr)
        iodesc_head->io_back = io;
    else
        iodesc_tail = io;
    iodesc_head = io;
    iodesc_live++;
    linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
    return io;
}

static uint32_t write_flag(uint32_t f_iodesc) { return (f_iodesc & zrWRITE) ? IO_WRITE : 0; }
static uint32_t sync_retry_flag(uint32_t f_iodesc) { return (f_iodesc & zrUSERSPACE) ? IO_SYNC_RETRY : 0; }

// A master: the root of its tree, owning the container.
static iodesc_t *alloc_master(zrnode_t *f_zrp, uint64_t f_loffset, uint32_t f_len, void *f_container,
                              uint32_t f_iodesc, iodesc_end_io_t f_endio, uint32_t f_flags)
{
    iodesc_t *io = __alloc_new_iodesc(f_zrp, f_loffset, f_len, f_endio);
    if (io == nullptr)
        return nullptr;
    io->io_container = f_container;
    io->io_desc = f_iodesc;
    io->io_master = io;
    io->io_flags |= f_flags;
    return io;
}

// The container is plain memory at f_addr, in user space when f_iodesc carries zrUSERSPACE.
// iodesc_zero_mem tests the same bit to choose how to clear it.
iodesc_t *alloc_new_iodesc(zrnode_t *f_zrp, uint64_t f_loffset, uint32_t f_len, void *f_addr, uint32_t f_iodesc,
                           iodesc_end_io_t f_endio, void *f_arg)
{
    iodesc_t *io = alloc_master(f_zrp, f_loffset, f_len, f_addr, f_iodesc, f_endio,
                                IO_MEMORY | write_flag(f_iodesc) | sync_retry_flag(f_iodesc));
    if (io != nullptr)
        io->io_end_io_arg = f_arg;
    return io;
}

// The length is taken from the buffer's b_bcount, cut to 32 bits, so the count must be set before
// the call.
iodesc_t *alloc_new_iodesc_buf(zrnode_t *f_zrp, uint64_t f_loffset, zr_buf_t *f_buf, uint32_t f_iodesc,
                               iodesc_end_io_t f_endio)
{
    return alloc_master(f_zrp, f_loffset, static_cast<uint32_t>(f_buf->b_bcount), f_buf, f_iodesc, f_endio,
                        IO_BUFFER | write_flag(f_iodesc) | sync_retry_flag(f_iodesc));
}

// f_container_arg is the byte offset of the data within the page array: iodesc_zero_mem adds it to
// the piece's own offset. Unlike the memory and buffer variants, this one does not derive
// IO_SYNC_RETRY from f_iodesc.
iodesc_t *alloc_new_iodesc_pages(zrnode_t *f_zrp, uint64_t f_loffset, uint32_t f_len, void **f_pages,
                                 uint32_t f_iodesc, iodesc_end_io_t f_endio, void *f_arg, uint32_t f_container_arg)
{
    iodesc_t *io = alloc_master(f_zrp, f_loffset, f_len, f_pages, f_iodesc, f_endio, IO_PAGES | write_flag(f_iodesc));
    if (io != nullptr) {
        io->io_container_arg = f_container_arg;
        io->io_end_io_arg = f_arg;
    }
    return io;
}

// Offset, length and direction all come from the uio. A zrWRITE bit in f_iodesc does not set
// IO_WRITE here.
iodesc_t *alloc_new_iodesc_uio(zrnode_t *f_zrp, zr_uio_t *f_uio, uint32_t f_iodesc, iodesc_end_io_t f_endio)
{
    return alloc_master(f_zrp, f_uio->uio_offset, static_cast<uint32_t>(f_uio->uio_resid), f_uio, f_iodesc, f_endio,
                        IO_UIO | (f_uio->uio_rw == UIO_WRITE ? IO_WRITE : 0));
}

// Makes a child covering part of f_io and counts it in the parent, but does not link it: the
// caller does that with append_child. A start outside the parent's range gives nullptr; a start
// exactly at its end is accepted and gives a length of zero.
iodesc_t *split_logical_iodesc(iodesc_t *f_io, uint64_t f_offset, uint32_t f_len)
{
    if (f_offset < f_io->io_loffset || f_offset > f_io->io_loffset + f_io->io_length)
        return nullptr;
    uint64_t end = f_io->io_loffset + f_io->io_length;
    // Clips the child to the parent's end. With a parent at 0x1000 of length 0x2000, a request for
    // 0x1000 bytes at 0x2800 ends past 0x3000 and is cut to 0x800.
    if (f_offset + f_len > end)
        f_len = static_cast<uint32_t>(end - f_offset);
    // A leaf split into proxy requests may be its own master, whose waiter
    // changes its flags meanwhile.
    const uint32_t flags = iodesc_flags(f_io);
    iodesc_t *child;
    // A buffered write waits and tries again until memory is found, so for it this loop may sleep;
    // other I/O gets nullptr at once.
    while ((child = __alloc_new_iodesc(f_io->io_zrp, f_offset, f_len, nullptr)) == nullptr) {
        if (!iodesc_buffered_write(flags))
            return nullptr;
        (void)ZrWait(kMemoryWait);
    }
    child->io_parent = f_io;
    // The child has no buffer yet, so it must not inherit IO_BUF_ALLOC: iodesc_build_io would then
    // skip getting one and use a null io_buffer.
    child->io_flags = flags & ~(IO_RETRY_OK | IO_BUF_ALLOC);
    child->io_desc = f_io->io_desc;
    child->io_master = f_io->io_master;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    // The parent gains a component per child, so it stays outstanding while a child is. A parent
    // with three children holds four: three for them and its own share, which start_io completes
    // after its loop.
    f_io->io_components += 1;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    return child;
}

// Appending at the tail keeps children in the order they were split, which for submitted I/O is
// rising file offset. The list is changed without a lock, so the caller must be the one still
// building the tree.
static void append_child(iodesc_t *f_parent, iodesc_t *f_child)
{
    iodesc_t **pp = &f_parent->io_children;
    while (*pp != nullptr)
        pp = &(*pp)->io_next;
    *pp = f_child;
}

// Charges the transfer's full length to its adapter, controller and path. IO_HBA_COUNTED is set
// even without a path, and records for cleanup_leaf that hba_iocomplete is still owed.
void hba_iostart(iodesc_t *f_io)
{
    DiskPath_t *p = f_io->io_path;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_iolock, &fl);
    if (p != nullptr) {
        Hba_usage[UsageSlot(p->d_info.path_hba_id)] += f_io->io_length;
        Controller_usage[UsageSlot(p->d_info.path_cntl_id)] += f_io->io_length;
        p->d_path_usage += f_io->io_length;
    }
    linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
    iodesc_set_flags(f_io, IO_HBA_COUNTED, 0);
}

// Takes off exactly what hba_iostart added, so io_path and io_length must not change between the
// two calls, or the unsigned counters drift.
void hba_iocomplete(iodesc_t *f_io)
{
    DiskPath_t *p = f_io->io_path;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_iolock, &fl);
    if (p != nullptr) {
        Hba_usage[UsageSlot(p->d_info.path_hba_id)] -= f_io->io_length;
        Controller_usage[UsageSlot(p->d_info.path_cntl_id)] -= f_io->io_length;
        p->d_path_usage -= f_io->io_length;
    }
    linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
}

// Clears before it sets, so a bit given in both masks ends up set. The lock makes the two steps
// one change for other holders of io_lock.
void iodesc_set_flags(iodesc_t *f_io, uint32_t f_set, uint32_t f_clear)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    f_io->io_flags = (f_io->io_flags & ~f_clear) | f_set;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
}

uint32_t iodesc_flags(iodesc_t *f_io)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    uint32_t flags = f_io->io_flags;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    return flags;
}

// The container lives on the master, so its kind (IO_MEMORY, IO_BUFFER, IO_PAGES or IO_UIO) is
// looked up there too.
uint32_t iodesc_master_flags(iodesc_t *f_io) { return iodesc_flags(f_io->io_master); }

void iodesc_update_transferred(iodesc_t *f_io, uint32_t f_nbytes)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    f_io->io_transferred += f_nbytes;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
}

static unsigned long long cookie_of(const iodesc_t *f_io)
{
    return f_io->io_zrp != nullptr ? static_cast<unsigned long long>(f_io->io_zrp->zr_cookie) : 0ull;
}

// The start time is stored under io_lock, and iodesc_perf_trace_finish reads it under the same
// lock. A value of zero there means no start was recorded.
void iodesc_perf_trace_start(iodesc_t *f_io)
{
    ZRTRACE(perf_log, 0x400, "PERF:[%d] Device %s Start: off 0x%llx len 0x%x ino 0x%llx unit %d\n",
            static_cast<int>(f_io->io_serial_no), (iodesc_flags(f_io) & IO_WRITE) ? "Write" : "Read",
            static_cast<unsigned long long>(f_io->io_loffset), f_io->io_length, cookie_of(f_io),
            static_cast<int>(f_io->io_unit));
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    f_io->io_starttime = zrGetPerfTime();
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
}

void iodesc_perf_trace_finish(iodesc_t *f_io, uint32_t f_transferred, const char *f_prefix)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    uint64_t start = f_io->io_starttime;
    const char *rw = (f_io->io_flags & IO_WRITE) ? "Write" : "Read";
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    if (start == 0 || f_transferred == 0)
        return;
    int64_t elapsed = zrGetPerfTimeElapsed(start);
    // A clock that shows no progress would give a division by zero or a meaningless rate, so the
    // line is traced with question marks.
    if (elapsed <= 0) {
        ZRTRACE(perf_log, 0x400,
                "PERF:[%d] %s %s Completed: ?? MB/s ( ?? us) off 0x%llx len 0x%x ino 0x%llx unit %d\n",
                static_cast<int>(f_io->io_serial_no), f_prefix, rw, static_cast<unsigned long long>(f_io->io_loffset),
                f_io->io_length, cookie_of(f_io), static_cast<int>(f_io->io_unit));
        return;
    }
    // Bytes per second from microseconds. 4194304 bytes in 2000 us give 2097152000, shown as 2000
    // MB/s; 65536 bytes in 100000 us give 655360, which is below 1 MB and shown as 640 KB/s. The
    // 32-bit byte count times a million fits in 64 bits.
    uint64_t rate = static_cast<uint64_t>(f_transferred) * 1000000ull / static_cast<uint64_t>(elapsed);
    bool kb = (rate >> 20) == 0;
    ZRTRACE(perf_log, 0x400,
            "PERF:[%d] %s %s Completed: %d %s/s (%lldus) off 0x%llx len 0x%x ino 0x%llx unit %d\n",
            static_cast<int>(f_io->io_serial_no), f_prefix, rw, static_cast<int>(kb ? rate >> 10 : rate >> 20),
            kb ? "KB" : "MB", static_cast<long long>(elapsed), static_cast<unsigned long long>(f_io->io_loffset),
            f_io->io_length, cookie_of(f_io), static_cast<int>(f_io->io_unit));
}

// Fills the piece's part of the caller's container with zeros without any disk transfer;
// iodesc_submit_io uses it for reads of extents that have no data to fetch.
ZrError_t iodesc_zero_mem(iodesc_t *f_io)
{
    iodesc_t *m = f_io->io_master;
    // Position within the container is the distance from the master's file offset: a piece at
    // 0x14000 under a master at 0x10000 starts 0x4000 bytes in.
    uint32_t offset = static_cast<uint32_t>(f_io->io_loffset - m->io_loffset);
    uint32_t count = f_io->io_length;
    if (count == 0)
        return ZR_OK;
    const uint32_t mflags = iodesc_flags(m);
    if (mflags & IO_MEMORY) {
        char *addr = static_cast<char *>(m->io_container) + offset;
        if (f_io->io_desc & zrUSERSPACE) {
            // User memory may fault, and linuxif_clear_user reports what it could not clear; a
            // plain memset could not return that as ZR_EFAULT.
            if (linuxif_clear_user(addr, count) != 0)
                return ZR_EFAULT;
        } else {
            linuxif_memset(addr, 0, count);
        }
    } else if (mflags & IO_BUFFER) {
        zrZeroFill(static_cast<zr_buf_t *>(m->io_container), offset, count);
    } else if (mflags & IO_PAGES) {
        linuxif_zero_buf_pages(static_cast<void **>(m->io_container), m->io_container_arg + offset, count);
    }
    return ZR_OK;
}

// Prepares the transfer's buffer for the device: error state reset, length, block number, path and
// data address. The buffer and the path must both be in place already, as the asserts demand.
ZrError_t iodesc_setup_buffer(iodesc_t *f_io, uint32_t f_voloffset)
{
    ZR_KASSERT(f_io->io_buffer);
    ZR_KASSERT(f_io->io_path);
    zr_buf_t *bp = f_io->io_buffer;
    bp->b_flags &= ~B_ERROR;
    bp->b_error = 0;
    bp->b_fsprivate = bp;
    bp->b_bcount = f_io->io_length;
    // The byte position is rounded up to a 512-byte block and the volume offset, already in
    // blocks, is added. With io_poffset 1000 and f_voloffset 34 this is 34 + 1511 / 512 = 36.
    bp->b_blkno = static_cast<int64_t>(f_voloffset + (f_io->io_poffset + 511) / 512);
    zr_buf_set_path(bp, f_io->io_path);
    iodesc_t *m = f_io->io_master;
    uint32_t offset = static_cast<uint32_t>(f_io->io_loffset - m->io_loffset);
    const uint32_t mflags = iodesc_flags(m);
    if (mflags & IO_MEMORY) {
        // Assigns the whole flag word, so bits left from an earlier use of the buffer are lost; a
        // write is shown by the absence of B_READ.
        bp->b_flags = (iodesc_flags(f_io) & IO_WRITE) ? 0 : B_READ;
        bp->b_dmaaddr = static_cast<char *>(m->io_container) + offset;
        return ZR_OK;
    }
    // Pages and buffers need their own mapping, so mdSetupBuffer does the rest and its error,
    // which may be a shortage, goes back to the builder.
    if (mflags & (IO_PAGES | IO_BUFFER))
        return mdSetupBuffer(f_io, bp, offset);
    return ZR_OK;
}

// A transfer on a group that runs real-time I/O is admitted by the
// group's real-time state (quality-of-service mounts: within the
// non-real-time rate the manager allows) or passes the I/O gate.
static ZrError_t iodesc_admit(MountInfo_t *f_mi, iodesc_t *f_io, PartInfo_t *f_pinfo)
{
    bool gate = (f_pinfo->pi_fsmflags & PI_FSM_RTIO_GROUP) && (f_mi->mi_mnt_opt & MI_OPT_RTIO);
    if (!(f_mi->mi_mnt_opt & MI_OPT_QOS))
        return gate ? GateIO(f_mi, f_io->io_zrp, f_pinfo, f_io->io_desc) : ZR_OK;
    // The request bits are copied first because the test further down needs zrRTIO. zrRTCOUNTED is
    // cleared so that cleanup_leaf does not release a count this attempt has not taken.
    uint32_t desc = f_io->io_desc;
    f_io->io_desc &= ~zrRTCOUNTED;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_zrp->zr_spinlock, &fl);
    bool rtnode = (f_io->io_zrp->zr_flags & ZR_REALTIME) != 0;
    linuxif_spinunlock_irqrestore(&f_io->io_zrp->zr_spinlock, fl);
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool ungated = (f_mi->mi_flags & MI_UNGATED) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    // Three cases bypass the group's state: real-time I/O on a real-time node, a mount marked
    // ungated, and I/O through a gateway.
    if ((rtnode && (desc & zrRTIO)) || ungated || (iodesc_flags(f_io) & IO_GATEWAY))
        return ZR_OK;
    linuxif_spinlock_irqsave(&f_pinfo->pi_spinlock, &fl);
    if (f_pinfo->pi_state == NrtioState) {
        linuxif_spinunlock_irqrestore(&f_pinfo->pi_spinlock, fl);
        return ZR_OK;
    }
    // Called with pi_spinlock still held; the saved interrupt state travels along in fl, and this
    // function does not unlock on this path.
    return RtFsdDispatchLocked(f_mi, f_pinfo, IoReqEvt, ZR_OK, f_io->io_buffer, fl);
}

// Turns one leaf into a transfer ready to start: gets or reuses its buffer, settles the path, sets
// up the buffer, counts the usage and asks for admission. With f_pinfo the path is picked from the
// stripe group. Without it f_path must be given, and neither counting nor admission takes place.
ZrError_t iodesc_build_io(iodesc_t *f_io, mi_diskref_t *f_paths, PartInfo_t *f_pinfo, DiskPath_t *f_path)
{
    MountInfo_t *mi = f_io->io_zrp->zr_mi;
    uint32_t method = MP_ROTATE;
    // The flags are read under the lock: a waiter changes its own bits of
    // them while the retry thread builds the retry.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    if (f_io->io_flags & IO_RETRY) {
        ZR_KASSERT(f_io->io_flags & IO_BUF_ALLOC);
        f_io->io_error = ZR_OK;
        f_io->io_transferred = 0;
        f_io->io_flags &= ~(IO_PROXY | IO_DONE | IO_RETRY);
        f_io->io_flags |= IO_RETRIED;
        // Path, disk table and old children are detached under the lock and released after it, so
        // the release calls run without io_lock and other holders see either the old attempt whole
        // or none of it.
        DiskPath_t *p = f_io->io_path;
        mi_disktab_t *t = f_io->io_disks;
        f_io->io_path = nullptr;
        f_io->io_disks = nullptr;
        // The last attempt's proxy requests leave with the proxy mark: a
        // waiter that sees the mark gone must not find them to walk.
        iodesc_t *gone = f_io->io_children;
        f_io->io_children = nullptr;
        linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
        if (p != nullptr)
            DropPathReference(mi, t, p);
        if (t != nullptr)
            DropDiskReference(t);
        for (iodesc_t *c = gone, *n; c != nullptr; c = n) {
            // The link is read before iodesc_free releases the child. Each old child must have no
            // components left, or the assert there fires.
            n = c->io_next;
            iodesc_free(c);
        }
        f_io->io_buffer->zrb_iodesc = f_io->io_desc;
    } else {
        bool buf_alloc = (f_io->io_flags & IO_BUF_ALLOC) != 0;
        linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
        // A caller that repeats the build after ZR_ENOMEM arrives with IO_BUF_ALLOC set and keeps
        // the buffer it already has.
        if (!buf_alloc) {
            ZR_KASSERT(f_io->io_buffer == nullptr);
            zr_buf_t *bp = zr_buf_get(mi, 0);
            if (bp == nullptr)
                return ZR_ENOMEM;
            iodesc_set_flags(f_io, IO_BUF_ALLOC, 0);
            f_io->io_buffer = bp;
        }
        f_io->io_buffer->zrb_zrp = f_io->io_zrp;
        f_io->io_buffer->zrb_ioptr = f_io;
        f_io->io_buffer->zrb_iodesc = f_io->io_desc;
        // Only a first attempt follows the group's multipath method; a retry keeps MP_ROTATE.
        if (f_pinfo != nullptr)
            method = f_pinfo->pi_multi_path_method;
    }
    uint32_t voloffset = 0;
    if (f_pinfo != nullptr) {
        ZrError_t err = PickPath(mi, f_paths, f_pinfo, f_io->io_unit, method, f_io->io_zrp, f_io, &voloffset);
        if (err == ZR_EIO)
            return ZR_EIO;
        if (f_io->io_path != nullptr)
            BumpPathReference(mi, f_io->io_path);
        // On a diskless mount any remaining error ends the build here. Other mounts go on to set
        // up the buffer, which asserts that a path exists.
        if (err != ZR_OK && (mi->mi_mnt_opt & MI_OPT_DISKLESS))
            return err;
        // Read after the path is picked: a retry cleared IO_PROXY above, so the mark seen now
        // belongs to this attempt and selects the right statistics table.
        const uint32_t flags = iodesc_flags(f_io);
        f_io->io_kelstat_tbl_iodesc = (flags & IO_GATEWAY) ? f_pinfo->pi_kelstat_tbl_gw
                                      : (flags & IO_PROXY) ? f_pinfo->pi_kelstat_tbl_lan
                                                           : f_pinfo->pi_kelstat_tbl_san;
    } else {
        ZR_KASSERT(f_path != nullptr);
        BumpPathReference(mi, f_path);
        f_io->io_path = f_path;
        DiskInfo_t *di = f_path->d_diskinfo;
        // Raw I/O keeps a volume offset of zero and so addresses the device from its first block.
        if (!(iodesc_flags(f_io) & IO_RAW) && di != nullptr)
            voloffset = (mi->mi_mnt_opt & MI_OPT_STRIPE_ALIGN) ? di->d_voloffset_stripealigned : di->d_voloffset;
    }
    ZrError_t err = iodesc_setup_buffer(f_io, voloffset);
    if (err != ZR_OK || f_pinfo == nullptr)
        return err;
    // Counting comes before admission, so a leaf whose admission fails already carries
    // IO_HBA_COUNTED and cleanup_leaf takes the usage back.
    hba_iostart(f_io);
    return iodesc_admit(mi, f_io, f_pinfo);
}

// Children started before may be completing and mark the parent meanwhile.
static bool stops_starting(ZrError_t f_err, iodesc_t *f_io)
{
    if (f_err == ZR_EINVAL || f_err == ZR_EFAULT || f_err == ZR_EINTR || f_err == ZR_ERESTARTSYS)
        return true;
    return f_err == ZR_ENOMEM && !iodesc_buffered_write(iodesc_flags(f_io));
}

// Statistics of a started leaf, from what was read before the start: a
// started leaf may finish, and its tree be freed, at any moment.
static void leaf_stats(kelstat_tbl_t *f_tbl, bool f_write, uint32_t f_len, ZrError_t f_err)
{
    if (f_tbl == nullptr)
        return;
    if (f_err != ZR_OK)
        kelstat_rec_cnt(f_tbl, f_write ? KELSTAT_IODESC_ERR_WRT : KELSTAT_IODESC_ERR_READ);
    else
        kelstat_rec_sum(f_tbl, f_write ? KELSTAT_IODESC_WRT_SZ : KELSTAT_IODESC_RD_SZ, f_len);
}

// A node with no components left has already completed, for example a zeroed piece, and must not
// be completed a second time.
static bool outstanding(iodesc_t *f_io)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    bool out = f_io->io_components > 0;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    return out;
}

static ZrError_t start_io(iodesc_t *f_io, PxWakeSet_t *f_ws);

// Proxy leaves queue their requests and the send threads are woken once
// the whole tree is started, so that one transfer leaves in one send.
ZrError_t iodesc_start_io(iodesc_t *f_io)
{
    PxWakeSet_t ws{};
    ZrError_t err = start_io(f_io, &ws);
    PxWakeSenders(&ws);
    return err;
}

// Walks the tree depth first and starts each leaf according to its flags. A leaf with none of the
// three marks, such as a piece already completed as zeroed or refused, passes through untouched.
static ZrError_t start_io(iodesc_t *f_io, PxWakeSet_t *f_ws)
{
    if (f_io->io_children != nullptr) {
        ZrError_t result = ZR_OK, stop = ZR_OK;
        for (iodesc_t *c = f_io->io_children, *n; c != nullptr; c = n) {
            n = c->io_next;      // a started child may finish and be freed by its owner's callback only with the master
            // Once a stopping error is seen, the later siblings are not started but still have to
            // be completed, otherwise the parent would wait for their components.
            if (stop != ZR_OK) {
                if (outstanding(c))
                    iodesc_cleanup(c, stop, 0);
                continue;
            }
            result = start_io(c, f_ws);
            if (result != ZR_OK && stops_starting(result, f_io))
                stop = result;
        }
        // Completes the parent's own share last, so the parent cannot finish while this loop is
        // still walking its children.
        iodesc_completion(f_io, 0, ZR_OK, 0);
        // A stopping error wins; otherwise the caller gets the result of the last child only, and
        // earlier errors that did not stop the loop are not returned.
        return stop != ZR_OK ? stop : result;
    }
    ZrError_t err = ZR_OK;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    uint32_t flags = f_io->io_flags;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    kelstat_tbl_t *tbl = f_io->io_kelstat_tbl_iodesc;
    uint32_t len = f_io->io_length;
    if ((flags & IO_BUF_ALLOC) && !(flags & (IO_PROXY | IO_NOPATH))) {
        // A device start may sleep: queued proxy requests leave first.
        PxWakeSenders(f_ws);
        iodesc_perf_trace_start(f_io);
        // The mark and the start time go in before md_io_strat, because the leaf may be finished
        // and freed once it is handed over.
        iodesc_set_flags(f_io, IO_DEVICE_STARTED, 0);
        err = md_io_strat(f_io);
    } else if (flags & IO_PROXY) {
        err = md_proxy_strat_deferred(f_io, f_ws);
    } else if (flags & IO_NOPATH) {
        // With no path there is nothing to send; the leaf is completed with ZR_ENODEV and IO_RETRY
        // passed along.
        iodesc_completion(f_io, 0, ZR_ENODEV, IO_RETRY);
        err = ZR_ENODEV;
    }
    leaf_stats(tbl, (flags & IO_WRITE) != 0, len, err);
    return err;
}

// Leaf steps of a piece that will not be started.
static void cleanup_leaf(iodesc_t *f_io)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    // Testing and clearing in one hold of the lock makes sure the usage is taken back once, even
    // if the leaf comes through here again.
    bool counted = (f_io->io_flags & IO_HBA_COUNTED) != 0;
    f_io->io_flags &= ~IO_HBA_COUNTED;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    if (counted)
        hba_iocomplete(f_io);
    if (f_io->io_desc & zrRTCOUNTED)
        iodesc_realtime_complete(f_io);
}

// Completes what is left of a tree that will not be started. Leaves carry the error; a node with
// children completes its own share with ZR_OK, after those children. The root must still have its
// own component outstanding on entry.
void iodesc_cleanup(iodesc_t *f_io, ZrError_t f_error, uint32_t f_retry_ok)
{
    for (iodesc_t *c = f_io->io_children, *n; c != nullptr; c = n) {
        n = c->io_next;
        if (!outstanding(c))
            continue;
        if (c->io_children != nullptr) {
            iodesc_cleanup(c, f_error, f_retry_ok);
        } else {
            cleanup_leaf(c);
            iodesc_completion(c, 0, f_error, f_retry_ok);
        }
    }
    if (f_io->io_children != nullptr) {
        iodesc_completion(f_io, 0, ZR_OK, f_retry_ok);
    } else {
        cleanup_leaf(f_io);
        iodesc_completion(f_io, 0, f_error, f_retry_ok);
    }
}

// Frees the whole subtree, children first, and takes each node off the live list. It does not
// unlink f_io from a parent's child list, so the caller must detach it or be freeing the parent
// too.
void iodesc_free(iodesc_t *f_io)
{
    ZR_KASSERT(f_io->io_components == 0);
    for (iodesc_t *c = f_io->io_children, *n; c != nullptr; c = n) {
        n = c->io_next;
        iodesc_free(c);
    }
    f_io->io_children = nullptr;
    // Only a buffer obtained by iodesc_build_io, marked by IO_BUF_ALLOC, is given back here.
    if ((f_io->io_flags & IO_BUF_ALLOC) && f_io->io_buffer != nullptr) {
        zr_buf_put(f_io->io_buffer);
        f_io->io_buffer = nullptr;
        f_io->io_flags &= ~IO_BUF_ALLOC;
    }
    ZrBcastDestroy(&f_io->io_sync);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&io_retry_lock, &fl);
    if (f_io->io_back != nullptr)
        f_io->io_back->io_forw = f_io->io_forw;
    else
        iodesc_head = f_io->io_forw;
    if (f_io->io_forw != nullptr)
        f_io->io_forw->io_back = f_io->io_back;
    else
        iodesc_tail = f_io->io_back;
    iodesc_live--;
    linuxif_spinunlock_irqrestore(&io_retry_lock, fl);
    zrZoneFree(f_io, sizeof(iodesc_t), noZone);
}

// Cuts one extent piece into stripe transfers and builds each.
static ZrError_t build_piece(MountInfo_t *f_mi, iodesc_t *f_piece, mi_diskref_t *f_cache, bool f_bufwrite)
{
    uint32_t sg = EXT_PG_ORDINAL(f_piece->io_partgroup);
    uint32_t depth = EXT_PG_DEPTH(f_piece->io_partgroup);
    PartInfo_t *pi = sg < f_mi->mi_npgroups ? f_mi->mi_ptab[sg] : nullptr;
    bool write = (f_piece->io_flags & IO_WRITE) != 0;
    const char *fsname = ZrIoFsName(f_mi);
    if (pi == nullptr || (pi->pi_fsmflags & PI_STATE_MASK) != PI_STATE_UP || !(pi->pi_status & PI_UP)) {
        sLog(4, "zrfs '%s': I/O attempt on DOWN/OFFLINE stripe group %d  cookie 0x%llx", fsname, static_cast<int>(sg),
             cookie_of(f_piece));
        // The refused piece is completed with ZR_EIO but ZR_OK is returned, so the caller goes on
        // with the other pieces of the request.
        iodesc_completion(f_piece, 0, ZR_EIO, 0);
        return ZR_OK;
    }
    // Bit 0x2 of the device flags must be set for writes and bit 0x1 for reads.
    if (!(pi->pi_device_flags & (write ? 0x2u : 0x1u))) {
        sLog(5, "I/O attempt on %s disabled stripe group %d", write ? "write" : "read", static_cast<int>(sg));
        iodesc_completion(f_piece, 0, ZR_EIO, 0);
        return ZR_OK;
    }
    // The extent's own depth comes first, then the group's, and at last 1, so calc_disk_locations
    // does not receive a zero depth.
    if (depth == 0)
        depth = pi->pi_depth != 0 ? pi->pi_depth : 1;
    uint64_t poff = f_piece->io_poffset, loff = f_piece->io_loffset;
    uint64_t left = f_piece->io_length;
    while (left > 0) {
        uint64_t blkno = 0;
        uint32_t unit = 0;
        uint32_t xfer = calc_disk_locations(f_mi, sg, poff, static_cast<uint32_t>(left), depth, &blkno, &unit);
        ZR_KASSERT(xfer > 0);
        iodesc_t *t = f_piece;
        // Compared with the whole piece, not with what is left: a piece of 10 units cut as 4, 4
        // and 2 gets three children, while one that fits a single transfer is used itself without
        // a child.
        if (xfer < f_piece->io_length) {
            t = split_logical_iodesc(f_piece, loff, xfer);
            if (t == nullptr)
                return ZR_ENOMEM;
            append_child(f_piece, t);
            t->io_partgroup = f_piece->io_partgroup;
        }
        // Replaces the group position with the location on the chosen unit. When the piece is its
        // own transfer this overwrites its io_poffset, which is why poff was copied before the
        // loop.
        t->io_poffset = blkno;
        t->io_unit = unit;
        ZrError_t err;
        while ((err = iodesc_build_io(t, f_cache, pi, nullptr)) == ZR_ENOMEM && f_bufwrite)
            (void)ZrWait(kMemoryWait);
        // A leaf without a path stays in the tree, since start_io completes it for retry; any
        // other error stops the cutting and leaves the cleanup to iodesc_submit_io.
        if (err != ZR_OK && !(err == ZR_ENODEV && (t->io_flags & IO_NOPATH)))
            return err;
        left -= xfer;
        poff += xfer;
        loff += xfer;
    }
    return ZR_OK;
}

// Runs a request in three steps: map it to extents, cut and build each extent piece, then start
// the tree. Errors are not returned; they reach the caller through the completion of f_io.
void iodesc_submit_io(iodesc_t *f_io)
{
    zrnode_t *zrp = f_io->io_zrp;
    MountInfo_t *mi = zrp->zr_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    // An extra component keeps f_io alive while it is built and started, even if its transfers
    // finish at once. The last iodesc_completion below balances it.
    f_io->io_components += 1;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
    const uint32_t flags = iodesc_flags(f_io);
    bool write = (flags & IO_WRITE) != 0;
    bool bufwrite = iodesc_buffered_write(flags);
    // One reference to disks and paths is shared by all transfers built in this call and is
    // dropped at the end.
    mi_diskref_t cache = {};
    ZrError_t error = ZR_OK;

    // Extent pass.
    uint64_t offset = f_io->io_loffset;
    uint64_t remaining = f_io->io_length;
    while (remaining > 0) {
        zrExtent_t *exp = nullptr;
        error = zrMapExtent(zrp, offset, remaining, f_io->io_desc, &exp);
        if (error == ZR_ENOMEM && bufwrite) {
            (void)ZrWait(kMemoryWait);
            continue;
        }
        if (error != ZR_OK)
            break;
        // e_lend is the first byte past the extent. A request at 0x1000 for 0x3000 bytes with
        // e_lend 0x2000 gets a first piece of 0x1000 and goes round again for the rest.
        uint64_t piece = exp->e_lend - offset;
        if (piece > remaining)
            piece = remaining;
        iodesc_t *p = f_io;
        // An extent that covers the whole request needs no child; f_io itself serves as the piece.
        if (piece < f_io->io_length) {
            p = split_logical_iodesc(f_io, offset, static_cast<uint32_t>(piece));
            if (p == nullptr)
                error = ZR_ENOMEM;
            else
                append_child(f_io, p);
        }
        if (p != nullptr) {
            if (write || (!RESERVED_EXTENT(exp) && !ZEROFILL_EXTENT(exp))) {
                // Moves the file offset into the stripe group: offset 0x5000 in an extent that
                // starts at 0x4000 with base 0x90000 gives 0x91000.
                p->io_poffset = offset + exp->e_pbbase - exp->e_lstart;
                p->io_partgroup = exp->e_partgroup;
            } else {
                p->io_flags |= IO_ZERO;
            }
            if (f_io->io_desc & zrZEROIO)
                p->io_flags |= IO_ZERO;
        }
        // Each successful mapping is paired with this release and unlock, also when the split
        // failed, so they must stay ahead of the error check.
        ExtentRele(zrp, exp);
        zrRelLock(&zrp->zr_resextentlock);
        if (error != ZR_OK)
            break;
        remaining -= piece;
        offset += piece;
    }

    // Block pass.
    if (error == ZR_OK) {
        iodesc_t *first = f_io->io_children != nullptr ? f_io->io_children : f_io;
        for (iodesc_t *p = first, *n; p != nullptr && error == ZR_OK; p = n) {
            // When f_io is its own piece, its io_next is not part of this walk and must not be
            // followed.
            n = p == f_io ? nullptr : p->io_next;
            if (p->io_flags & IO_ZERO) {
                // A write marked IO_ZERO moves no data and leaves the caller's memory alone; it is
                // just completed at full length.
                if (!write)
                    error = iodesc_zero_mem(p);
                if (error == ZR_OK)
                    iodesc_completion(p, p->io_length, ZR_OK, 0);
                continue;
            }
            error = build_piece(mi, p, &cache, bufwrite);
        }
    }
    if (error == ZR_OK && f_io->io_length > 0) {
        (void)iodesc_start_io(f_io);
    } else if (error != ZR_OK) {
        ZRTRACE(rw_log, 0x4, "iodesc_submit_io: io 0x%p error %d\n", static_cast<void *>(f_io), error);
        // Pieces already completed are skipped by the cleanup. IO_RETRY is passed only when f_io
        // itself is marked IO_NOPATH.
        iodesc_cleanup(f_io, error, (iodesc_flags(f_io) & IO_NOPATH) ? IO_RETRY : 0);
    } else {
        iodesc_completion(f_io, 0, ZR_OK, 0);   // nothing to move
    }
    // Gives up the extra component, after which f_io may be gone; the lines below use only the
    // local cache.
    iodesc_completion(f_io, 0, ZR_OK, 0);
    if (cache.mr_disks != nullptr) {
        DropDiskReference(cache.mr_disks);
        if (cache.mr_paths != nullptr)
            zrZoneFree(cache.mr_paths, cache.mr_npaths * static_cast<uint32_t>(sizeof(DiskPath_t *)), rawZone);
    }
}
