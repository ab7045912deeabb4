// Buffered read and write: the allocation ranges of a write, the walk of
// the caller's vectors buffer by buffer, access-pattern detection,
// pre-reads of random multi-buffer reads and read-ahead.
#include "client/vfs/zrbufrw.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrresv.h"
#include "client/vfs/zrrw.h"

extern ModuleLogInfo_t rw_log;

namespace {
const char zr_srcfile[] = "client/vfs/bufrw";

constexpr int kRb4First = 170;
constexpr uint32_t kRb4RetryWait = 100000;
// zr_lastbufread: buffer 0 was read last; read-ahead switched off.
constexpr int64_t kReadBuf0 = -1;
constexpr int64_t kRaOff = -2;

// zr_lastbufread is changed under zr_spinlock, stored atomically: a read
// within the buffer read last looks at it without the lock.
int64_t last_buf(const zrnode_t *f_zrp)
{
    return static_cast<int64_t>(__atomic_load_n(&f_zrp->zr_lastbufread, __ATOMIC_RELAXED));
}
void set_last_buf(zrnode_t *f_zrp, int64_t f_v)
{
    __atomic_store_n(&f_zrp->zr_lastbufread, static_cast<uint64_t>(f_v), __ATOMIC_RELAXED);
}

// A working copy of a transfer: the caller's vectors from its position.
void uio_fill(zr_uio_t *f_dst, const zr_uio_t *f_src)
{
    zr_uio_reset(f_dst, f_src->uio_segflg, f_src->uio_rw, f_src->uio_offset);
    uint64_t left = f_src->uio_resid > 0 ? static_cast<uint64_t>(f_src->uio_resid) : 0;
    for (int i = 0; i < f_src->uio_iovcnt && left > 0 && f_dst->zru_added_iovs < f_dst->zru_iovcnt; i++) {
        uint64_t n = f_src->uio_iov[i].iov_len < left ? f_src->uio_iov[i].iov_len : left;
        (void)zr_uio_addiov(f_dst, f_src->uio_iov[i].iov_base, n);
        left -= n;
    }
}

// Room for the working copy of a transfer of few vectors (most are of
// one): it lives on the caller's stack, so such a transfer allocates nothing.
constexpr int kLocalIovs = 4;
struct LocalUio {
    alignas(zr_uio_t) unsigned char bytes[sizeof(zr_uio_t) + kLocalIovs * sizeof(iovec_t)];
};

// The working copy: in f_local when the vectors fit, else allocated.
zr_uio_t *uio_clone(const zr_uio_t *f_src, LocalUio *f_local)
{
    int n = f_src->uio_iovcnt > 0 ? f_src->uio_iovcnt : 1;
    const uio_rw_t dir = f_src->uio_rw == UIO_WRITE ? UIO_WRITE : UIO_READ;
    zr_uio_t *u;
    if (n <= kLocalIovs) {
        linuxif_memset(f_local->bytes, 0, sizeof f_local->bytes);
        u = reinterpret_cast<zr_uio_t *>(f_local->bytes);
        u->zru_size = 0;        // not allocated
        u->zru_iovcnt = kLocalIovs;
        zr_uio_reset(u, f_src->uio_segflg, dir, f_src->uio_offset);
    } else {
        u = zr_uio_allocate(n, f_src->uio_segflg, dir, f_src->uio_offset);
    }
    if (u != nullptr)
        uio_fill(u, f_src);
    return u;
}

void uio_release(zr_uio_t *f_uio)
{
    if (f_uio->zru_size != 0)
        zr_uio_free(f_uio);
}

bool server_write(uint32_t f_iodesc)
{
    if (!(f_iodesc & zrWRITE))
        return false;
    return linuxif_is_procname("nfsd") || linuxif_is_procname("nfsd4") || linuxif_is_procname("smbd");
}

// Blocks from f_offset to f_stop, whole blocks.
int blocks_between(const MountInfo_t *f_mi, uint64_t f_offset, uint64_t f_stop)
{
    uint64_t bits = f_mi->mi_fsbbits, mask = f_mi->mi_fsbmask;
    uint64_t n = ((f_stop + mask) >> bits) - (f_offset >> bits);
    ZR_KASSERT(n > 0 && n <= 0x7FFFFFFF);
    return static_cast<int>(n);
}

// A failed copy into a buffer that was not read first: nothing of it but
// what was copied may hold data, and only that may be written.
void trim_unread(MountInfo_t *f_mi, zrfsBC_t *f_pbch, uint32_t f_valid, uint32_t f_bufsize)
{
    ZrZeroBuf(f_pbch, f_valid, f_bufsize - f_valid);
    int blocks = static_cast<int>((f_valid + f_mi->mi_fsbmask) >> f_mi->mi_fsbbits);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pbch->bc_spinlock, &fl);
    if (f_pbch->bc_len > blocks)
        f_pbch->bc_len = blocks;
    if (blocks == 0 && !(f_pbch->bc_flags & BC_DIRTY))
        f_pbch->bc_flags &= ~BC_VALID;
    linuxif_spinunlock_irqrestore(&f_pbch->bc_spinlock, fl);
}

} // namespace

int64_t adjust_uio(zr_uio_t *f_uiop, uint64_t *f_offset, int64_t f_xfered, int *f_iov_entry)
{
    ZR_KASSERT(f_xfered < f_uiop->uio_resid || (f_xfered == 0 && f_uiop->uio_resid == 0));
    int i = 0;
    uint64_t skip = static_cast<uint64_t>(f_xfered);
    while (skip > 0) {
        ZR_KASSERT(i < f_uiop->uio_iovcnt);
        iovec_t *v = &f_uiop->uio_iov[i];
        if (skip < v->iov_len) {
            v->iov_base = static_cast<char *>(v->iov_base) + skip;
            v->iov_len -= skip;
            skip = 0;
            break;
        }
        skip -= v->iov_len;
        i++;
    }
    *f_iov_entry = i;
    *f_offset = f_uiop->uio_offset + static_cast<uint64_t>(f_xfered);
    return f_uiop->uio_resid - f_xfered;
}

int PreReadBufs(zrnode_t *f_zrp, bufinfo_t *f_bip, uint64_t f_offset, uint64_t f_end)
{
    if ((f_offset >> f_bip->bi_bufshift) == ((f_end - 1) >> f_bip->bi_bufshift))
        return 0;
    MountInfo_t *mi = f_zrp->zr_mi;
    const uint32_t word = zrREAD | zrPARTIAL | zrRADIRECT | zrREADAHEAD;
    const uint64_t last = (f_end - 1) >> f_bip->bi_bufshift;
    uint64_t o = f_offset & ~static_cast<uint64_t>(mi->mi_fsbmask);
    while ((o >> f_bip->bi_bufshift) <= last) {
        uint64_t bufend = (o & ~f_bip->bi_bufmask) + f_bip->bi_bufsize;
        uint64_t stop = f_end < bufend ? f_end : bufend;
        ZrError_t err = ZR_OK;
        zrfsBC_t *pbch = zrBufGet(f_zrp, o, blocks_between(mi, o, stop), word, &err, 0, nullptr);
        if (err != ZR_OK)
            break;
        if (pbch != nullptr)
            (void)zrBufPut(f_zrp, pbch, 0, word);
        o = bufend;
    }
    return 1;
}

namespace {
// Another read in the buffer read last changes nothing for read-ahead.
inline bool read_same_buf(const zrnode_t *f_zrp, const bufinfo_t *f_bip, uint64_t f_offset)
{
    const int64_t self = static_cast<int64_t>(f_offset >> f_bip->bi_bufshift);
    const int64_t seen = last_buf(f_zrp);
    return (self == 0 && seen == kReadBuf0) || (self != 0 && seen == self);
}
} // namespace

void zrBufReadAhead(zrnode_t *f_zrp, uint64_t f_offset, uint32_t f_iodesc, int f_kind)
{
    ZR_KASSERT(!(f_iodesc & zrWRITE));
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    const int64_t n = mi->mi_buffercache_readahead;
    const int64_t self = static_cast<int64_t>(f_offset >> bip->bi_bufshift);
    if (read_same_buf(f_zrp, bip, f_offset))
        return;
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    const uint64_t size = f_zrp->zr_attr.size;
    const int64_t last = last_buf(f_zrp);
    bool backward = false;
    if (self == 0) {
        set_last_buf(f_zrp, kReadBuf0);
        NodeUnspin(f_zrp, fl);
        return;
    }
    if (f_kind == 2 || last == kRaOff) {
        set_last_buf(f_zrp, self);
        NodeUnspin(f_zrp, fl);
        return;
    }
    if (self == last) {
        NodeUnspin(f_zrp, fl);
        return;
    }
    if (f_kind == 1) {
        backward = true;
    } else if (self < last - n / 2 || self > last + n / 2) {
        set_last_buf(f_zrp, kRaOff);
        NodeUnspin(f_zrp, fl);
        return;
    } else {
        backward = self == last - 1;
    }
    set_last_buf(f_zrp, self);
    NodeUnspin(f_zrp, fl);

    const int64_t filelast = static_cast<int64_t>(size >> bip->bi_bufshift) - 1;
    int64_t first = 0, end = 0;   // buffers [first, end]
    if (backward && self - n >= 0) {
        first = self - n;
        end = self == filelast ? self - 1 : first;
    } else if (self == 1) {
        first = 2;
        end = n + 1;
    } else {
        first = end = self + n;
    }
    bool off = false;
    for (int64_t b = first; b <= end; b++) {
        uint64_t o = static_cast<uint64_t>(b) << bip->bi_bufshift;
        if (o >= size)
            break;
        ZrError_t err = ZR_OK;
        zrfsBC_t *pbch = zrBufGet(f_zrp, o, 0, (f_iodesc & ~zrPARTIAL) | zrREADAHEAD, &err, 0, nullptr);
        if (err != ZR_OK && err != ZR_EBUSY) {
            off = true;
            break;
        }
        if (pbch != nullptr)
            (void)zrBufPut(f_zrp, pbch, 0, (f_iodesc & ~zrPARTIAL) | zrREADAHEAD);
    }
    if (!off && !backward && (static_cast<uint64_t>(end + 1) << bip->bi_bufshift) >= size)
        off = true;
    if (off) {
        NodeSpin(f_zrp, &fl);
        set_last_buf(f_zrp, kRaOff);
        NodeUnspin(f_zrp, fl);
    }
}

namespace {

// What a read's first step learns in the node lock's hold that also sets
// its effective size: the size, and where the read before it began (this
// read's start is recorded there at once) and which buffer it read last.
struct ReadStart {
    uint64_t rs_effsize;
    uint64_t rs_lastoff;
    int64_t rs_lastbuf;
};

// Node's spin lock held.
void read_start(zrnode_t *f_zrp, uint64_t f_offset, ReadStart *f_rs)
{
    f_rs->rs_effsize = f_zrp->zr_effsize;
    f_rs->rs_lastoff = f_zrp->zr_last_read_offset;
    f_rs->rs_lastbuf = last_buf(f_zrp);
    f_zrp->zr_last_read_offset = f_offset;
}

// The access a read of [f_offset, f_end) makes, from where the read before
// it began and which buffer was read last: 1 backward, 2 random (then its
// buffers are read in part, their pre-reads started), 0 sequential.
int classify_read(zrnode_t *f_zrp, bufinfo_t *f_bip, uint64_t f_offset, uint64_t f_end, uint64_t f_effsize,
                  uint64_t f_lastoff, int64_t f_lastbuf, uint32_t *f_word)
{
    int64_t bn = static_cast<int64_t>(f_offset >> f_bip->bi_bufshift);
    if (f_end == f_lastoff)
        return 1;
    if (bn == f_lastbuf || bn == f_lastbuf + 1 || bn == f_lastbuf - 1 || f_effsize == f_end)
        return 0;
    *f_word |= zrPARTIAL;
    return PreReadBufs(f_zrp, f_bip, f_offset, f_end) ? 2 : 0;
}

// A read within one buffer into one vector: the buffer got, read ahead
// from, copied from and put, the caller's transfer moved on by what was
// copied. A ready buffer (f_ready) comes read-locked only: its lock keeps
// it here. The number of bytes copied; *f_error set when it is short.
int64_t read_in_buffer(zrnode_t *f_zrp, zr_uio_t *f_uio, uint32_t f_iodesc, const ReadStart *f_start,
                       zrfsBC_t *f_ready, ZrError_t *f_error)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    const uint64_t offset = f_uio->uio_offset;
    const uint64_t left = static_cast<uint64_t>(f_uio->uio_resid);
    const uint64_t end = offset + left;
    uint32_t word = f_iodesc;
    const int kind = classify_read(f_zrp, bip, offset, end, f_start->rs_effsize, f_start->rs_lastoff,
                                   f_start->rs_lastbuf, &word);
    int wlocked = 0;
    ZrError_t error = ZR_OK;
    zrfsBC_t *held = f_ready;
    if (held == nullptr)
        held = zrBufGetMode(f_zrp, offset, blocks_between(mi, offset, end), word, &error, 0, nullptr, &wlocked);
    if (held == nullptr) {
        // Nothing moved: only a repetition would follow.
        *f_error = error != ZR_OK ? error : ZR_EIO;
        return 0;
    }
    if (mi->mi_buffercache_readahead != 0 && !read_same_buf(f_zrp, bip, offset))
        zrBufReadAhead(f_zrp, offset, f_iodesc, kind);
    const int override = wlocked ? BufLockOverride(held) : 0;
    iovec_t *v = f_uio->uio_iov;
    size_t got = linuxif_buf_copy(static_cast<char *>(held->bc_buf) + (offset & bip->bi_bufmask), v->iov_base, left,
                                  0, (f_iodesc & zrUSERSPACE) ? 1 : 0);
    if (override)
        BufUnLockOverride(held);
    if (f_ready != nullptr)
        ZrBufPutReady(f_zrp, held);
    else
        (void)zrBufPut(f_zrp, held, offset + got, word);
    if (got < left)
        *f_error = ZR_EFAULT;
    v->iov_base = static_cast<char *>(v->iov_base) + got;
    v->iov_len -= got;
    if (v->iov_len == 0) {
        f_uio->uio_iov++;
        f_uio->uio_iovcnt--;
    }
    f_uio->uio_offset += got;
    f_uio->uio_resid -= static_cast<int64_t>(got);
    return static_cast<int64_t>(got);
}

ZrError_t cache_io(zrnode_t *f_zrp, zr_uio_t *f_uio, uint32_t f_iodesc, int f_rb4cnt, zr_rb4w_extent_t *f_rb4p,
                   int64_t *f_xfer, const ReadStart *f_start)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    const bool write = (f_iodesc & zrWRITE) != 0;
    const int user = (f_iodesc & zrUSERSPACE) ? 1 : 0;
    const uint64_t bufsize = bip->bi_bufsize;
    const uint64_t start = f_uio->uio_offset;
    const uint64_t end = start + static_cast<uint64_t>(f_uio->uio_resid);
    linuxif_irqflags_t fl;
    if (write) {
        NodeSpin(f_zrp, &fl);
        f_zrp->zr_flags |= ZR_BCWRITTEN;
        NodeUnspin(f_zrp, fl);
    }
    uint64_t offset = 0;
    int entry = 0;
    int64_t left = adjust_uio(f_uio, &offset, *f_xfer, &entry);
    uint32_t word = f_iodesc;
    int kind = 0;
    // One hold of the node's spin lock: the effective size, and for a read
    // where the last one began and ended (this read's start is recorded at
    // once: the pre-reads below do not look at it).
    const bool classify = !write && left > 0;
    uint64_t lastoff = 0;
    int64_t lastbuf = 0;
    uint64_t effsize = 0;
    if (f_start != nullptr) {
        effsize = f_start->rs_effsize;
        lastoff = f_start->rs_lastoff;
        lastbuf = f_start->rs_lastbuf;
    } else {
        NodeSpin(f_zrp, &fl);
        effsize = f_zrp->zr_effsize;
        if (classify) {
            ReadStart rs;
            read_start(f_zrp, offset, &rs);
            lastoff = rs.rs_lastoff;
            lastbuf = rs.rs_lastbuf;
        }
        NodeUnspin(f_zrp, fl);
    }
    if (classify)
        kind = classify_read(f_zrp, bip, offset, end, effsize, lastoff, lastbuf, &word);

    ZrError_t error = ZR_OK;
    zrfsBC_t *held = nullptr;
    uint64_t heldbuf = 0;
    uint32_t heldword = 0;
    int override = 0;
    int64_t moved = 0;
    auto release = [&](uint64_t f_reached, uint32_t f_word) {
        if (override)
            BufUnLockOverride(held);
        override = 0;
        (void)zrBufPut(f_zrp, held, f_reached, f_word);
        held = nullptr;
    };
    for (int i = entry; left > 0 && i < f_uio->uio_iovcnt;) {
        iovec_t *v = &f_uio->uio_iov[i];
        if (v->iov_len == 0) {
            i++;
            continue;
        }
        const uint64_t bno = offset >> bip->bi_bufshift;
        const uint32_t inbuf = static_cast<uint32_t>(offset & bip->bi_bufmask);
        if (held == nullptr || bno != heldbuf) {
            if (held != nullptr)
                release(offset, heldword);
            uint32_t w = word;
            if (write && inbuf == 0 && (static_cast<uint64_t>(left) >= bufsize || offset + left >= effsize))
                w |= zrNORDB4WRT;
            uint64_t bufend = (offset & ~bip->bi_bufmask) + bufsize;
            ZR_KASSERT(offset < end);
            int wlocked = 0;
            held = zrBufGetMode(f_zrp, offset, blocks_between(mi, offset, end < bufend ? end : bufend), w, &error,
                                f_rb4cnt, f_rb4p, &wlocked);
            if (held == nullptr)
                break;
            heldbuf = bno;
            heldword = w;
            if ((w & zrNORDB4WRT) && static_cast<uint64_t>(left) < bufsize)
                ZrZeroBuf(held, static_cast<uint32_t>(left), static_cast<uint32_t>(bufsize - left));
            if (!write && mi->mi_buffercache_readahead != 0)
                zrBufReadAhead(f_zrp, offset, f_iodesc, kind);
            // Only a write-locked buffer can be ours to override.
            override = wlocked ? BufLockOverride(held) : 0;
        }
        uint64_t n = bufsize - inbuf;
        if (v->iov_len < n)
            n = v->iov_len;
        if (static_cast<uint64_t>(left) < n)
            n = static_cast<uint64_t>(left);
        size_t got = linuxif_buf_copy(static_cast<char *>(held->bc_buf) + inbuf, v->iov_base, n, write, user);
        v->iov_base = static_cast<char *>(v->iov_base) + got;
        v->iov_len -= got;
        offset += got;
        left -= static_cast<int64_t>(got);
        moved += static_cast<int64_t>(got);
        if (got < n) {
            error = ZR_EFAULT;
            if (write && (heldword & zrNORDB4WRT))
                trim_unread(mi, held, static_cast<uint32_t>(inbuf + got), static_cast<uint32_t>(bufsize));
            bool dirty = write && moved > 0 && inbuf + got > 0;
            release(offset, dirty ? heldword : (write ? 0u : heldword));
            break;
        }
        if (v->iov_len == 0)
            i++;
    }
    if (held != nullptr)
        release(offset, heldword);
    if (write && error == ZR_OK) {
        NodeSpin(f_zrp, &fl);
        ZR_KASSERT(f_zrp->zr_effsize >= f_zrp->zr_attr.size || (f_zrp->zr_flags & ZR_CONCWRITE));
        if (offset > f_zrp->zr_effsize) {
            f_zrp->zr_effsize = offset;
            if (!(f_zrp->zr_flags & ZR_ZEROFILL))
                f_zrp->zr_flags2 &= ~ZR_NOSTRIPEALGN;
        }
        NodeUnspin(f_zrp, fl);
        if (f_iodesc & zrSYNCWRITE)
            error = zrFlushBufsRange(f_zrp, FLUSH_DIRTY, start, end, 0, nullptr);
    }
    f_uio->uio_offset = offset;
    f_uio->uio_resid = left;
    *f_xfer += moved;
    return error;
}

// A read's first hold of the node's lock: stale buffers looked for, the
// effective size set and, unless readers go first, the first step started
// (with the buffer ready for a read within one buffer, if there is one).
zrfsBC_t *read_first_hold(zrnode_t *f_zrp, const zr_uio_t *f_uio, uint32_t f_iodesc, bool f_readers_first, bool f_one,
                          ReadStart *f_first, bool *f_sized, bool *f_started)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    zrfsBC_t *ready = nullptr;
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    bool stale = zrBufsStale(f_zrp);
    if (!stale) {
        ZrEffsizeFromSize(f_zrp, 0);
        *f_sized = true;
        if (!f_readers_first && f_uio->uio_resid > 0) {
            read_start(f_zrp, f_uio->uio_offset, f_first);
            *f_started = true;
            if (f_one)
                ready = ZrBufTakeReady(f_zrp, f_uio->uio_offset,
                                       blocks_between(mi, f_uio->uio_offset,
                                                      f_uio->uio_offset + static_cast<uint64_t>(f_uio->uio_resid)),
                                       f_iodesc, 0);
        }
    }
    NodeUnspin(f_zrp, fl);
    if (ready != nullptr)
        ZrBufCountHit(f_zrp, ready);
    if (stale)
        InvalidateCacheCheck(f_zrp);
    return ready;
}

// The read-before-write list of a buffered write: it owns its room,
// grows while the allocation check asks for more and goes with the
// transfer.
struct Rb4List {
    zr_rb4w_extent_t *list = nullptr;
    int cap = 0;

    Rb4List() = default;
    Rb4List(const Rb4List &) = delete;
    Rb4List &operator=(const Rb4List &) = delete;
    ~Rb4List()
    {
        if (list != nullptr)
            zrZoneFree(list, bytes(), rawZone);
    }
    uint32_t bytes() const { return static_cast<uint32_t>(cap) * sizeof(zr_rb4w_extent_t); }
    [[nodiscard]] ZrError_t take(int f_cap)
    {
        list = static_cast<zr_rb4w_extent_t *>(
            zrZoneAlloc(static_cast<uint32_t>(f_cap) * sizeof(zr_rb4w_extent_t), ALLOC_NORM, rawZone));
        if (list == nullptr)
            return ZR_ENOMEM;
        cap = f_cap;
        return ZR_OK;
    }
    // Twice the room, tried twice; the old list stays when neither works.
    [[nodiscard]] ZrError_t grow()
    {
        const uint32_t oldsize = bytes();
        zr_rb4w_extent_t *bigger = nullptr;
        for (int attempt = 0; attempt < 2 && bigger == nullptr; attempt++) {
            if (attempt > 0)
                (void)ZrWait(kRb4RetryWait);
            bigger = static_cast<zr_rb4w_extent_t *>(zrZoneAlloc(2 * oldsize, ALLOC_NORM, rawZone));
        }
        if (bigger == nullptr)
            return ZR_ENOMEM;
        zrZoneFree(list, oldsize, rawZone);
        list = bigger;
        cap *= 2;
        return ZR_OK;
    }
};

// The allocation check of a write's next step, its list grown as asked.
ZrError_t check_alloc(zrnode_t *f_zrp, const zr_uio_t *f_uio, int64_t f_transferred, int f_reserved, Rb4List *f_rb4,
                      int *f_rb4cnt)
{
    for (;;) {
        *f_rb4cnt = f_rb4->cap;
        linuxif_memset(f_rb4->list, 0, static_cast<size_t>(f_rb4->cap) * sizeof(zr_rb4w_extent_t));
        ZrError_t error = VerifyAlloc(f_zrp, f_uio->uio_offset + static_cast<uint64_t>(f_transferred),
                                      static_cast<uint64_t>(f_uio->uio_resid - f_transferred), f_reserved,
                                      zrWRITE | zrBUFALIGN, f_rb4cnt, f_rb4->list, 0);
        if (error != ZR_E2BIG)
            return error;
        if ((error = f_rb4->grow()) != ZR_OK)
            return error;
    }
}

// The caller's transfer moves on by what was transferred.
void uio_advance(zr_uio_t *f_uio, int64_t f_transferred)
{
    uint64_t skip = static_cast<uint64_t>(f_transferred);
    while (skip > 0 && f_uio->uio_iovcnt > 0) {
        iovec_t *v = f_uio->uio_iov;
        uint64_t n = v->iov_len < skip ? v->iov_len : skip;
        v->iov_base = static_cast<char *>(v->iov_base) + n;
        v->iov_len -= n;
        skip -= n;
        if (v->iov_len == 0) {
            f_uio->uio_iov++;
            f_uio->uio_iovcnt--;
        }
    }
    f_uio->uio_offset += static_cast<uint64_t>(f_transferred);
    f_uio->uio_resid -= f_transferred;
}

} // namespace

ZrError_t zrBufCacheIO(zrnode_t *f_zrp, zr_uio_t *f_uio, uint32_t f_iodesc, int f_rb4cnt, zr_rb4w_extent_t *f_rb4p,
                       int64_t *f_xfer)
{
    return cache_io(f_zrp, f_uio, f_iodesc, f_rb4cnt, f_rb4p, f_xfer, nullptr);
}

ZrError_t rwbufzrp(zrnode_t *f_zrp, zr_uio_t *f_uio, uint32_t f_iodesc, int f_reserved)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    bufinfo_t *bip = mi->mi_buff_cache;
    if (bip == nullptr)
        return ZR_EIO;
    const bool write = (f_iodesc & zrWRITE) != 0;
    linuxif_irqflags_t fl;
    // A read checks for stale buffers and takes the size as its effective
    // size in one hold of the node's lock (nothing before its first step
    // changes either); a write's allocation check comes between.
    // The same hold also starts the first step of a read (readers-first
    // mode sets the size again before each step).
    bool readers_first = (__atomic_load_n(&mi->mi_mountoptions, __ATOMIC_RELAXED) & MI_MOUNTOPT_BCPREFREADERS) != 0;
    if (readers_first && server_write(f_iodesc))
        readers_first = false;
    bool sized = false;
    ReadStart first;
    bool started = false;
    // Most reads lie within one buffer and come in one vector: they need
    // no working copy of the transfer and no walk, and the same hold finds
    // a buffer ready for them.
    const bool one = !write && f_uio->uio_resid > 0 && f_uio->uio_iovcnt >= 1 &&
                     f_uio->uio_iov[0].iov_len >= static_cast<uint64_t>(f_uio->uio_resid) &&
                     (f_uio->uio_offset >> bip->bi_bufshift) ==
                         ((f_uio->uio_offset + static_cast<uint64_t>(f_uio->uio_resid) - 1) >> bip->bi_bufshift);
    zrfsBC_t *ready = nullptr;
    if (!write)
        ready = read_first_hold(f_zrp, f_uio, f_iodesc, readers_first, one, &first, &sized, &started);
    else
        InvalidateCacheCheck(f_zrp);
    if (started && one) {
        ZrError_t error = ZR_OK;
        int64_t got = read_in_buffer(f_zrp, f_uio, f_iodesc, &first, ready, &error);
        ZRTRACE(rw_log, 0x2, "rwbufzrp: zrp 0x%p transferred %lld error %d\n", static_cast<void *>(f_zrp),
                static_cast<long long>(got), error);
        return got > 0 ? ZR_OK : error;
    }

    Rb4List rb4;
    if (write) {
        uint64_t want = (static_cast<uint32_t>(f_uio->uio_resid) + 2ull * bip->bi_bufsize) >> mi->mi_fsbbits;
        int cap = want < static_cast<uint64_t>(kRb4First) ? static_cast<int>(want) : kRb4First;
        ZR_KASSERT(cap > 0);
        if (rb4.take(cap) != ZR_OK)
            return ZR_ENOMEM;
    }
    LocalUio local;
    zr_uio_t *work = uio_clone(f_uio, &local);
    if (work == nullptr)
        return ZR_ENOMEM;
    const bool realtime = (f_iodesc & zrRTIO) != 0;
    int64_t transferred = 0;
    ZrError_t error = ZR_OK;
    while (work->uio_resid != 0 && error == ZR_OK) {
        if (transferred != 0)
            uio_fill(work, f_uio);
        int rb4cnt = 0;
        if (write && (error = check_alloc(f_zrp, f_uio, transferred, f_reserved, &rb4, &rb4cnt)) != ZR_OK)
            break;
        uint64_t size = 0;
        if (sized && !readers_first) {
            sized = false;    // the first step's effective size is set
        } else {
            NodeSpin(f_zrp, &fl);
            ZrEffsizeFromSize(f_zrp, write ? 1 : 0);
            size = f_zrp->zr_attr.size;
            NodeUnspin(f_zrp, fl);
        }
        const int64_t before = transferred;
        if (!readers_first) {
            error = cache_io(f_zrp, work, f_iodesc, rb4cnt, rb4.list, &transferred, started ? &first : nullptr);
            started = false;
        } else {
            uint64_t s = work->uio_offset & ~bip->bi_bufmask;
            uint64_t e = work->uio_offset + static_cast<uint64_t>(work->uio_resid);
            if (e < size)
                e &= ~bip->bi_bufmask;
            error = zrBufCacheIO(f_zrp, work, f_iodesc, rb4cnt, rb4.list, &transferred);
            if (e != s) {
                ZrError_t ferr = FlushInvalBuffers(f_zrp, s, e, 1, realtime);
                if (error == ZR_OK)
                    error = ferr;
            }
        }
        // A step that moved nothing would only repeat itself.
        if (error == ZR_OK && transferred == before && work->uio_resid != 0)
            error = ZR_EIO;
    }
    uio_advance(f_uio, transferred);
    uio_release(work);
    ZRTRACE(rw_log, 0x2, "rwbufzrp: zrp 0x%p transferred %lld error %d\n", static_cast<void *>(f_zrp),
            static_cast<long long>(transferred), error);
    return transferred > 0 ? ZR_OK : error;
}
