// The LAN proxy client's socket transfers: a request header and its data
// leave in one vector send from the caller's pinned pages (several queued
// requests in one send), and read data lands in them directly; no copy.
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zriodesc.h"

// Moves proxy requests and their data between a socket and the pages of a buffer. MdMapNetXfer
// must run first, as it records the page array and the starting position that page_vecs turns into
// I/O vectors; MdUnmapNetXfer gives the pages back. MdPxRdWrt sends one request or receives its
// data, MdPxSendReqs sends several at once, and MdPxRecvReply also catches the start of the next
// message. Each transfer holds a reference on the socket instance, and sends also hold fc_socklock
// for writing so that messages do not mix on the stream.
static const char zr_srcfile[] = "client/vfs/linux26/md_pxrdwrt";

namespace {

constexpr uint32_t kPage = 4096;
// Enough for common sizes: 262144 bytes starting 512 bytes into a page touch 65 pages, and one
// more vector for a header makes 66.
constexpr int kStackVec = 72;

// Room for nvec vectors: the caller's stack array when they fit, else from
// the zone (nullptr when that fails); vec_free gives it back.
linuxif_iovec_t *vec_room(linuxif_iovec_t *f_stackvec, int f_nvec)
{
    if (f_nvec <= kStackVec)
        return f_stackvec;
    return static_cast<linuxif_iovec_t *>(
        zrZoneAlloc(sizeof(linuxif_iovec_t) * static_cast<size_t>(f_nvec), ALLOC_NORM, rawZone));
}

// The pointer comparison tells where the array came from. The count must be the one given to
// vec_room, because the zone is told the size again on freeing.
void vec_free(linuxif_iovec_t *f_iov, const linuxif_iovec_t *f_stackvec, int f_nvec)
{
    if (f_iov != f_stackvec)
        zrZoneFree(f_iov, sizeof(linuxif_iovec_t) * static_cast<size_t>(f_nvec), rawZone);
}

// Appends vectors for the first count bytes of the buffer's pinned pages
// at iov[v]; returns the new count of vectors.
int page_vecs(const zr_buf_t *f_bp, uint64_t f_count, linuxif_iovec_t *f_iov, int f_v)
{
    // Only the first page starts at an offset. With offset 512 and 8192 bytes the vectors are
    // 3584, 4096 and 512 long. The array is not bounds-checked here, so callers size it with the
    // same rounding: (512 + 8192 + 4095) / 4096 = 3. A count of 0 adds nothing.
    uint32_t inpage = f_bp->b_first_offset;
    for (uint32_t i = f_bp->b_first_page; f_count > 0; i++) {
        uint32_t n = kPage - inpage;
        if (n > f_count)
            n = static_cast<uint32_t>(f_count);
        f_iov[f_v++] = {static_cast<char *>(f_bp->b_page_array[i]) + inpage, n};
        inpage = 0;
        f_count -= n;
    }
    return f_v;
}

} // namespace

ZrError_t MdMapNetXfer(PxCon_t *f_pc, zr_buf_t *f_bp)
{
    (void)f_pc;
    iodesc_t *io = f_bp->zrb_ioptr;
    PxReq_t *req = PxReqOf(f_bp);
    // A buffer that already has its pages is not pinned again. If the descriptor supplies the
    // pages, the position is worked out anew from it; otherwise the recorded one stays in use.
    if (f_bp->b_page_array != nullptr) {
        if (iodesc_master_flags(io) & IO_PAGES) {
            uint32_t first = 0, inpage = 0;
            f_bp->b_page_cnt = get_pages_cnts(io, static_cast<uint32_t>(f_bp->b_bcount), &first, &inpage);
            f_bp->b_first_page = first;
            f_bp->b_first_offset = inpage;
        }
    } else if (f_bp->b_bcount > 0) {
        void **pages = nullptr;
        int n;
        if (f_bp->zrb_iodesc & zrKERNELSPACE) {
            ZR_KASSERT(!(iodesc_master_flags(io) & IO_PAGES));
            n = linuxif_get_kern_pages(f_bp->b_dmaaddr, static_cast<size_t>(f_bp->b_bcount), &pages);
        } else {
            n = linuxif_get_user_pages((iodesc_flags(io) & IO_WRITE) ? 1 : 0, f_bp->b_dmaaddr,
                                       static_cast<size_t>(f_bp->b_bcount), &pages);
        }
        if (n < 0)
            return LinuxErrtoVop(n);
        f_bp->b_page_array = pages;
        f_bp->b_page_cnt = static_cast<uint32_t>(n);
        f_bp->b_first_page = 0;
        // The first page is pinned whole, so the data starts at the address's remainder within it:
        // an address ending in 0x200 gives 512.
        f_bp->b_first_offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f_bp->b_dmaaddr) % kPage);
        f_bp->b_flags |= B_PAGESHELD;
    }
    linuxif_irqflags_t fl;
    // p_flags is changed under the request's own spinlock, so that a concurrent update of another
    // bit is not lost. A buffer of zero bytes is marked too, though it has no pages.
    linuxif_spinlock_irqsave(&req->p_spinlock, &fl);
    req->p_flags |= PXR_PINNED;
    linuxif_spinunlock_irqrestore(&req->p_spinlock, fl);
    ZR_KASSERT(f_bp->b_bcount == 0 || f_bp->b_page_array != nullptr);
    return ZR_OK;
}

void MdUnmapNetXfer(zr_buf_t *f_bp)
{
    // Pages marked B_PAGELIST are left alone. For the rest, clearing b_page_array below makes a
    // second call do nothing.
    if (f_bp->b_page_array == nullptr || (f_bp->b_flags & B_PAGELIST))
        return;
    if (!(f_bp->zrb_iodesc & zrKERNELSPACE))
        linuxif_put_user_pages(f_bp->b_page_array, static_cast<int>(f_bp->b_page_cnt),
                               (f_bp->b_flags & B_READ) ? 0 : 1);
    else
        linuxif_kfree(f_bp->b_page_array);
    f_bp->b_page_array = nullptr;
    f_bp->b_flags &= ~B_PAGESHELD;
}

ZrError_t MdPxRdWrt(zr_buf_t *f_bp, int f_receive)
{
    PxReq_t *req = PxReqOf(f_bp);
    FsmConnection_t *fc = req->p_pxcon->pc_fsmcon;
    SockInstance_t *inst;
    if (ZrRefSock(fc, &inst) != ZR_OK)
        return ZR_ENOTCONN;
    bool send = f_receive == 0;
    // Data travels when receiving, or when sending anything but a read; a read request goes out as
    // a bare header.
    bool data = !send || !(f_bp->b_flags & B_READ);
    uint64_t count = data ? static_cast<uint64_t>(f_bp->b_bcount) : 0;
    uint32_t inpage = f_bp->b_first_offset;
    // Rounds up over the offset: 8192 bytes at offset 512 touch 3 pages, so a send needs 4 vectors
    // and a receive 3.
    int npages = count == 0 ? 0 : static_cast<int>((inpage + count + kPage - 1) / kPage);
    int nvec = npages + (send ? 1 : 0);
    linuxif_iovec_t stackvec[kStackVec];
    linuxif_iovec_t *iov = vec_room(stackvec, nvec);
    if (iov == nullptr) {
        (void)ZrDeRefSock(fc, inst);
        return ZR_ENOMEM;
    }
    uint8_t hdr[PX_IOREQ_SIZE];
    int v = 0;
    if (send) {
        if (PxIoReqEncode(&req->p_req, hdr, sizeof hdr) != 0) {
            vec_free(iov, stackvec, nvec);
            (void)ZrDeRefSock(fc, inst);
            return ZR_EGENERIC;
        }
        iov[v++] = {hdr, PX_IOREQ_SIZE};
    }
    v = page_vecs(f_bp, count, iov, v);
    size_t total = static_cast<size_t>(count) + (send ? PX_IOREQ_SIZE : 0);
    ZrError_t err = ZR_OK;
    // Only senders take the lock. Receivers are not serialized here, so the caller must see to it
    // that one thread at a time reads this connection.
    if (send)
        err = zrAcqWriteLock(&fc->fc_socklock, ZR_LOCK_NOINTR);
    if (err == ZR_OK) {
        long r;
        // A referenced instance can have lost its socket, which is reported as a broken pipe.
        if (inst->si_socket == nullptr)
            r = -LINUXIF_EPIPE;
        else if (send)
            r = linuxif_sock_sendmsg(inst->si_socket, iov, v, total, 0);
        else
            r = linuxif_sock_recvmsg(inst->si_socket, iov, v, total, LINUXIF_MSG_WAITALL);
        // A short transfer leaves the stream in the middle of a message, where the next header
        // could not be found, so it counts as a lost connection.
        if (r < 0)
            err = LinuxErrtoVop(static_cast<int>(r));
        else if (static_cast<size_t>(r) < total)
            err = ZR_ENOTCONN;
        if (send)
            zrRelLock(&fc->fc_socklock);
    }
    vec_free(iov, stackvec, nvec);
    (void)ZrDeRefSock(fc, inst);
    return err;
}

// One receive takes the data and what has arrived of the next message;
// only when the data is not all there yet does a second one wait for the
// rest of it (and nothing more).
ZrError_t MdPxRecvReply(zr_buf_t *f_bp, PxRxCarry_t *f_carry)
{
    // The carry must be used up before the next receive, or its bytes would be overwritten and the
    // stream would lose its place.
    ZR_KASSERT(f_carry->rc_have == 0);
    PxReq_t *req = PxReqOf(f_bp);
    FsmConnection_t *fc = req->p_pxcon->pc_fsmcon;
    uint64_t count = static_cast<uint64_t>(f_bp->b_bcount);
    if (count == 0)
        return ZR_OK;
    SockInstance_t *inst;
    if (ZrRefSock(fc, &inst) != ZR_OK)
        return ZR_ENOTCONN;
    uint32_t inpage = f_bp->b_first_offset;
    // The extra vector is the carry buffer, placed after the data so that surplus bytes spill into
    // it.
    int nvec = static_cast<int>((inpage + count + kPage - 1) / kPage) + 1;
    linuxif_iovec_t stackvec[kStackVec];
    linuxif_iovec_t *iov = vec_room(stackvec, nvec);
    if (iov == nullptr) {
        (void)ZrDeRefSock(fc, inst);
        return ZR_ENOMEM;
    }
    int v = 0;
    v = page_vecs(f_bp, count, iov, v);
    iov[v++] = {f_carry->rc_buf, PX_IOREQ_SIZE};
    ZrError_t err = ZR_OK;
    // Called without LINUXIF_MSG_WAITALL, since waiting for the full length would mean waiting for
    // a next message that may not come.
    long r = inst->si_socket == nullptr
                 ? -LINUXIF_EPIPE
                 : linuxif_sock_recvmsg(inst->si_socket, iov, v, static_cast<size_t>(count) + PX_IOREQ_SIZE, 0);
    if (r < 0) {
        err = LinuxErrtoVop(static_cast<int>(r));
    } else if (r == 0) {
        err = ZR_ENOTCONN;
    } else if (static_cast<uint64_t>(r) >= count) {
        // With 8192 bytes wanted and 8212 received, 20 bytes of the next message are in the carry.
        f_carry->rc_have = static_cast<uint32_t>(static_cast<uint64_t>(r) - count);
    } else {
        // The rest of the data only: skip what came.
        uint64_t skip = static_cast<uint64_t>(r);
        int first = 0;
        // Say 5000 of 8192 bytes came, in vectors of 3584, 4096 and 512. The first is skipped, the
        // second moves on by 1416 to leave 2680, and 2680 + 512 = 3192 is the rest. The loop stops
        // inside the data because fewer than count bytes came. Passing v - 1 - first vectors
        // leaves out the carry.
        while (skip >= iov[first].iov_len) {
            skip -= iov[first].iov_len;
            first++;
        }
        iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + skip;
        iov[first].iov_len -= skip;
        size_t rest = static_cast<size_t>(count - static_cast<uint64_t>(r));
        long r2 = inst->si_socket == nullptr
                      ? -LINUXIF_EPIPE
                      : linuxif_sock_recvmsg(inst->si_socket, iov + first, v - 1 - first, rest, LINUXIF_MSG_WAITALL);
        if (r2 < 0)
            err = LinuxErrtoVop(static_cast<int>(r2));
        else if (static_cast<size_t>(r2) < rest)
            err = ZR_ENOTCONN;
    }
    vec_free(iov, stackvec, nvec);
    (void)ZrDeRefSock(fc, inst);
    return err;
}

// Must match what MdPxSendReqs appends for a buffer, so that a caller can add up the results to
// size the vector array: 1 for a read, 4 for a write of 8192 bytes at offset 512.
int MdPxSendVecs(const zr_buf_t *f_bp)
{
    uint64_t count = (f_bp->b_flags & B_READ) ? 0 : static_cast<uint64_t>(f_bp->b_bcount);
    return 1 + (count == 0 ? 0 : static_cast<int>((f_bp->b_first_offset + count + kPage - 1) / kPage));
}

// The caller provides f_hdrs with PX_IOREQ_SIZE bytes for each request. The single result covers
// the whole batch: after a failed or short send it does not tell which requests went out.
ZrError_t MdPxSendReqs(PxCon_t *f_pc, zr_buf_t *const *f_bps, int f_n, linuxif_iovec_t *f_vec, int f_nvec,
                       uint8_t *f_hdrs)
{
    FsmConnection_t *fc = f_pc->pc_fsmcon;
    int v = 0;
    size_t total = 0;
    for (int k = 0; k < f_n; k++) {
        zr_buf_t *bp = f_bps[k];
        PxReq_t *req = PxReqOf(bp);
        ZR_KASSERT(req->p_pxcon == f_pc);
        // Room is checked before the vectors are written. All encoding comes before the socket is
        // used, so a failure here has sent nothing.
        if (v + MdPxSendVecs(bp) > f_nvec || PxIoReqEncode(&req->p_req, f_hdrs, PX_IOREQ_SIZE) != 0)
            return ZR_EGENERIC;
        f_vec[v++] = {f_hdrs, PX_IOREQ_SIZE};
        f_hdrs += PX_IOREQ_SIZE;
        total += PX_IOREQ_SIZE;
        uint64_t count = (bp->b_flags & B_READ) ? 0 : static_cast<uint64_t>(bp->b_bcount);
        v = page_vecs(bp, count, f_vec, v);
        total += static_cast<size_t>(count);
    }
    SockInstance_t *inst;
    if (ZrRefSock(fc, &inst) != ZR_OK)
        return ZR_ENOTCONN;
    ZrError_t err = zrAcqWriteLock(&fc->fc_socklock, ZR_LOCK_NOINTR);
    if (err == ZR_OK) {
        long r = inst->si_socket == nullptr ? -LINUXIF_EPIPE
                                            : linuxif_sock_sendmsg(inst->si_socket, f_vec, v, total, 0);
        if (r < 0)
            err = LinuxErrtoVop(static_cast<int>(r));
        else if (static_cast<size_t>(r) < total)
            err = ZR_ENOTCONN;
        zrRelLock(&fc->fc_socklock);
    }
    (void)ZrDeRefSock(fc, inst);
    return err;
}

// Looks at waiting bytes without blocking or taking them off the stream. No data, a closed
// connection and an error all give 0, so the caller cannot tell them apart from the result.
long MdPxPeek(FsmConnection_t *f_fsmcon, uint8_t *f_buf, uint32_t f_len)
{
    SockInstance_t *inst;
    if (ZrRefSock(f_fsmcon, &inst) != ZR_OK)
        return 0;
    linuxif_iovec_t v = {f_buf, f_len};
    long r = inst->si_socket == nullptr
                 ? -LINUXIF_EPIPE
                 : linuxif_sock_recvmsg(inst->si_socket, &v, 1, f_len, LINUXIF_MSG_PEEK | LINUXIF_MSG_DONTWAIT);
    (void)ZrDeRefSock(f_fsmcon, inst);
    return r > 0 ? r : 0;
}
