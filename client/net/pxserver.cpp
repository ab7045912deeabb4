// A proxy-server mount serving its clients: the receive-buffer pool made
// at mount, a receive thread per client connection that reads each request
// (and a write's data) into a pool buffer, and the worker that does the
// disk I/O on the server's own paths and writes the reply.
//
// A client reaches raw disks through this code, so what it asks is checked
// before any I/O: it must have sent its connect message and be a client the
// manager lists for this file system; the direction of a transfer is that
// of its subtype, and the transfer flags must agree; the disk must belong
// to the stripe group and the range be whole sectors inside it.
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpxauth.h"
#include "client/net/zrpxsrv.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"

extern ModuleLogInfo_t proxy_subr_log;

static const char zr_srcfile[] = "client/net/pxserver";

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kSector = 512;
constexpr uint32_t kTempNodeMagic = 0xbaddbaddu;
constexpr uint32_t kGroupMask = 0x1ff;
constexpr uint32_t kBufFlagsCleared = 0x2 | 0x4;
// The manager's client list: class 2, type 22; entries with neither
// active flag are not clients.
constexpr uint8_t kWhoType = 22;
constexpr uint32_t kWhoReplySize = 1168;
constexpr uint32_t kWhoActive = 0x1 | 0x2;

PxReq_t *req_of(Link_t *f_l) { return static_cast<PxReq_t *>(f_l->n_data); }

void worker_thread(void *f_bp) { MdPxSrvrRdWrt(static_cast<zr_buf_t *>(f_bp)); }

// The leading fields of a client-list entry, up to the client's identifier.
struct WhoHead {
    uint32_t ordinal, flags;
    uint8_t id[16];
};
constexpr auto WhoHeadFields = [](auto &io, auto &w) {
    io.be32(w.ordinal);
    io.be32(w.flags);
    io.pad(4 * 4 + 8 + 16 + 16);   // type, cpus, dates, hashed id, local and remote addresses
    io.bytes(w.id, sizeof w.id);
};
struct WhoReq {
    uint32_t ordinal;
};
constexpr auto WhoReqFields = [](auto &io, auto &q) {
    io.be32(q.ordinal);
    io.pad(4);
};

// One entry of the manager's client list: 0, 2 past the end, or the error.
ZrError_t who_entry(FsmConnection_t *f_fc, uint32_t f_ordinal, WhoHead *f_w)
{
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    WhoReq q = {f_ordinal};
    ZrError_t err = InitGenericRequest(&req, ZRFSMSG_HDR_SIZE + 8, 0, ReplyDataZone, kWhoType, 0, MSGCLASS_ADMIN);
    if (err == ZR_OK && zrfsmsg_put_body(WhoReqFields, q, req->mb_msgaddr, req->mb_msglen, ZRFSMSG_HDR_SIZE + 8) != 0)
        err = ZR_EGENERIC;
    if (err == ZR_OK)
        err = InitFsmReply(&rep, kWhoReplySize - ZRFSMSG_HDR_SIZE, ReplyDataZone);
    if (err == ZR_OK)
        err = SendFsmMsg(f_fc, req, rep, &flags);
    if (err == ZR_OK)
        err = get_msgbuf_error(rep);
    if (err == ZR_OK &&
        zrfsmsg_get_body(WhoHeadFields, f_w, rep->mb_msgaddr, rep->mb_msglen, ZRFSMSG_HDR_SIZE + 72) != 0)
        err = ZR_EGENERIC;
    cleanup_msgbufs(req, rep, flags);
    return err;
}

} // namespace

// ---------------------------------------------------------------------------
// Admission and request checks.

ZrError_t PxSrvAdmit(PxInfo_t *f_pxi, PxCon_t *f_pc, const uint8_t f_id[16])
{
    MountInfo_t *mi = f_pxi->px_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    bool listed = false;
    for (uint32_t k = 0; fc != nullptr && k < PX_WHO_MAX && !listed; k++) {
        WhoHead w = {};
        ZrError_t err = who_entry(fc, k, &w);
        if (err != ZR_OK)
            break;
        listed = (w.flags & kWhoActive) != 0 && memcmp(w.id, f_id, sizeof w.id) == 0;
    }
    char text[46];
    ZrInetNtoA(text, f_id);
    if (!listed) {
        sLog(4, "ZRFS: Disk Proxy client %s at %s is not a client of this file system, disconnecting", text,
             f_pc->pc_fsmcon->fc_ipaddr);
        return ZR_EACCES;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pc->pc_spinlock, &fl);
    f_pc->pc_flags |= PC_ADMITTED;
    linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
    return ZR_OK;
}

ZrError_t PxSrvCheckRequest(MountInfo_t *f_mi, const PxIoReq_t *f_q)
{
    // The direction is the subtype's; transfer flags that say otherwise
    // would move stale buffer data to the disk or disk data to nobody.
    bool read = f_q->iq_hdr.subtype == PX_SUBTYPE_IO_READ;
    uint32_t dir = f_q->iq_iodesc & (zrREAD | zrWRITE);
    if (f_q->iq_length == 0 || dir != (read ? zrREAD : zrWRITE))
        return ZR_EINVAL;
    if (f_q->iq_poffset % kSector != 0 || f_q->iq_length % kSector != 0 ||
        f_q->iq_poffset + f_q->iq_length < f_q->iq_poffset)
        return ZR_EINVAL;
    uint32_t sg = f_q->iq_partgroup & kGroupMask;
    if (sg >= f_mi->mi_npgroups || f_mi->mi_ptab == nullptr || f_mi->mi_ptab[sg] == nullptr)
        return ZR_EINVAL;
    PartInfo_t *pi = f_mi->mi_ptab[sg];
    if (f_q->iq_unit >= pi->pi_depth || pi->pi_unitmap == nullptr)
        return ZR_EINVAL;
    uint32_t d = pi->pi_unitmap[f_q->iq_unit];
    ZrError_t err = ZR_EINVAL;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
    mi_disktab_t *t = f_mi->mi_disks;
    if (t != nullptr && d < t->mi_ndisks && t->mi_di[d] != nullptr) {
        const DiskInfo_t *di = t->mi_di[d];
        uint64_t area = di->d_size > di->d_voloffset ? (di->d_size - di->d_voloffset) * kSector : 0;
        if (f_q->iq_poffset + f_q->iq_length <= area)
            err = ZR_OK;
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
    return err;
}

// ---------------------------------------------------------------------------
// The receive-buffer pool.

ZrError_t MdAllocProxyRxBuffer(zr_buf_t *f_bp, uint32_t f_size)
{
    uint32_t n = (f_size + kPage - 1) / kPage;
    auto **pages = static_cast<void **>(zrZoneAlloc(n * sizeof(void *), ALLOC_NORM, rawZone));
    if (pages == nullptr)
        return ZR_ENOMEM;
    // The buffer's pages are one block: a device transfer of the whole
    // buffer then moves as one piece, not one per page.
    auto *block = static_cast<char *>(linuxif_get_pages(size_t{n} * kPage, 0));
    if (block == nullptr) {
        zrZoneFree(pages, n * sizeof(void *), rawZone);
        return ZR_ENOMEM;
    }
    // Touched now, so that no request waits for memory.
    linuxif_memset(block, 0, size_t{n} * kPage);
    for (uint32_t i = 0; i < n; i++)
        pages[i] = block + size_t{i} * kPage;
    f_bp->b_page_array = pages;
    f_bp->b_page_cnt = n;
    return ZR_OK;
}

void MdFreeProxyRxBuffer(zr_buf_t *f_bp)
{
    if (f_bp->b_page_array == nullptr)
        return;
    if (f_bp->b_page_cnt != 0 && f_bp->b_page_array[0] != nullptr)
        linuxif_free_pages(f_bp->b_page_array[0], size_t{f_bp->b_page_cnt} * kPage);
    zrZoneFree(f_bp->b_page_array, f_bp->b_page_cnt * sizeof(void *), rawZone);
    f_bp->b_page_array = nullptr;
    f_bp->b_page_cnt = 0;
}

void PxFreeRxBuf(zr_buf_t *f_bp)
{
    PxReq_t *req = PxReqOf(f_bp);
    MdFreeProxyRxBuffer(f_bp);
    f_bp->zrb_pxreq = nullptr;
    zr_buf_put(f_bp);
    if (req != nullptr)
        zrZoneFree(req, sizeof *req, rawZone);
}

ZrError_t PxAllocateRxBuffers(MountInfo_t *f_mi, PxInfo_t *f_pxi)
{
    if (f_pxi->px_numnics == 0 || f_pxi->px_nicargs == nullptr)
        return ZR_OK;
    ZR_KASSERT(f_pxi->px_max_sbsize != 0);
    if (f_pxi->px_max_sbsize == 0)
        return ZR_EINVAL;
    uint32_t count = f_pxi->px_numnics * f_pxi->px_nicargs[0].pn_lbcount;
    for (uint32_t i = 0; i < count; i++) {
        zr_buf_t *bp = zr_buf_get(f_mi, 0);
        auto *req = static_cast<PxReq_t *>(zrZoneAlloc(sizeof(PxReq_t), ALLOC_NORM, rawZone));
        if (bp == nullptr || req == nullptr) {
            if (bp != nullptr)
                zr_buf_put(bp);
            if (req != nullptr)
                zrZoneFree(req, sizeof *req, rawZone);
            return ZR_ENOMEM;
        }
        linuxif_memset(req, 0, sizeof *req);
        linuxif_spinlock_init(&req->p_spinlock);
        InitNode(&req->p_link, req);
        req->p_zrbp = bp;
        bp->zrb_pxreq = req;
        bp->zrb_iodesc = zrKERNELSPACE;
        if (MdAllocProxyRxBuffer(bp, f_pxi->px_max_sbsize) != ZR_OK) {
            PxFreeRxBuf(bp);
            return ZR_ENOMEM;
        }
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
        AppendNode(&f_pxi->px_rxbuffer.fp_hdr, &req->p_link);
        linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    }
    return ZR_OK;
}

void PxRecycleRxBuf(PxInfo_t *f_pxi, zr_buf_t *f_bp)
{
    MountInfo_t *mi = f_pxi->px_mi;
    PxReq_t *req = PxReqOf(f_bp);
    f_bp->zrb_flags &= ~kBufFlagsCleared;
    req->p_pxcon = nullptr;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    AppendNode(&f_pxi->px_rxbuffer.fp_hdr, &req->p_link);
    if (f_pxi->px_flags & PXI_RXBWAIT) {
        f_pxi->px_flags &= ~PXI_RXBWAIT;
        ZrBcastRelease(&f_pxi->px_rxbwaitlock);
    }
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
}

void PxFreeRxBuffers(PxInfo_t *f_pxi)
{
    MountInfo_t *mi = f_pxi->px_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    while (f_pxi->px_rxbuffer.fp_hdr.h_first != nullptr) {
        PxReq_t *req = req_of(f_pxi->px_rxbuffer.fp_hdr.h_first);
        RemoveNode(&f_pxi->px_rxbuffer.fp_hdr, &req->p_link);
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        PxFreeRxBuf(req->p_zrbp);
        linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
}

// ---------------------------------------------------------------------------
// Receiving.

ZrError_t MdPxReadData(FsmConnection_t *f_fsmcon, zr_buf_t *f_bp, uint64_t f_length)
{
    (void)f_fsmcon;
    if (f_length > uint64_t{f_bp->b_page_cnt} * kPage)
        return ZR_E2BIG;
    f_bp->b_bcount = static_cast<int64_t>(f_length);
    f_bp->b_first_page = 0;
    f_bp->b_first_offset = 0;
    return MdPxRdWrt(f_bp, 1);
}

// A buffer off the pool, waiting while it is empty when `wait`: 0 with
// *bpp; 0 with none when the context shut down or the pool is empty and
// the caller does not wait; or the wait's error.
static ZrError_t take_buffer(PxInfo_t *f_pxi, zr_buf_t **f_bpp, bool f_wait)
{
    MountInfo_t *mi = f_pxi->px_mi;
    *f_bpp = nullptr;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    while (f_pxi->px_rxbuffer.fp_hdr.h_first == nullptr) {
        if (!f_wait || (f_pxi->px_flags & PXI_SHUTDOWN)) {
            linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
            return ZR_OK;
        }
        f_pxi->px_flags |= PXI_RXBWAIT;
        ZrError_t w = ZrBcastWait(&f_pxi->px_rxbwaitlock, 0, &mi->mi_px_spinlock, fl, 1);
        if (w != ZR_OK)
            return w;
        linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    }
    PxReq_t *req = req_of(f_pxi->px_rxbuffer.fp_hdr.h_first);
    RemoveNode(&f_pxi->px_rxbuffer.fp_hdr, &req->p_link);
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    *f_bpp = req->p_zrbp;
    return ZR_OK;
}

static void count_transfer(PxInfo_t *f_pxi, PxCon_t *f_pc, bool f_read, uint64_t f_len)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pc->pc_spinlock, &fl);
    if (f_read) {
        PutBucket(&f_pc->pc_rbucket, f_len);
        f_pc->pc_path_reads++;
        f_pc->pc_path_rbytes += f_len;
    } else {
        PutBucket(&f_pc->pc_wbucket, f_len);
        f_pc->pc_path_writes++;
        f_pc->pc_path_wbytes += f_len;
    }
    linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
    MountInfo_t *mi = f_pxi->px_mi;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    PutBucket(f_read ? &f_pxi->px_rbucket : &f_pxi->px_wbucket, f_len);
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
}

namespace {

// Requests the receive thread hands on together: what one client's 1 MiB
// transfer becomes at a 64 KiB transfer size.
constexpr int kServeBatch = 16;

// A batch of requests read off one connection, handed to one worker.
struct Batch {
    zr_buf_t *first = nullptr;
    PxReq_t *last = nullptr;
    int count = 0;
};

void batch_add(Batch *f_b, zr_buf_t *f_bp)
{
    PxReq_t *req = PxReqOf(f_bp);
    req->p_batch = nullptr;
    if (f_b->last == nullptr)
        f_b->first = f_bp;
    else
        f_b->last->p_batch = req;
    f_b->last = req;
    f_b->count++;
}

// The requests of a batch given up unserved: their buffers go back to the
// pool and their references are released.
void batch_drop(PxInfo_t *f_pxi, ZrSbCtl_t *f_sb, Batch *f_b)
{
    PxReq_t *req = f_b->first != nullptr ? PxReqOf(f_b->first) : nullptr;
    *f_b = Batch{};
    for (PxReq_t *next; req != nullptr; req = next) {
        next = req->p_batch;
        req->p_batch = nullptr;
        PxRecycleRxBuf(f_pxi, req->p_zrbp);
        SbRele(f_sb, __FILE__, __LINE__);
    }
}

// Queues the worker for the batch: 0, or the error after the batch was
// dropped.
ZrError_t batch_hand_on(PxInfo_t *f_pxi, ZrSbCtl_t *f_sb, Batch *f_b)
{
    if (f_b->count == 0)
        return ZR_OK;
    MountInfo_t *mi = f_pxi->px_mi;
    ZrError_t err = _DebugDmonEnqReq(&mi->mi_dmonpxq, reinterpret_cast<dmonfunc_t>(worker_thread), "MdPxSrvrRdWrt",
                                     1, f_b->first, nullptr, nullptr, nullptr);
    if (err == ZR_OK) {
        *f_b = Batch{};
        return ZR_OK;
    }
    sLog(3, "ZRFS: Cannot enqueue server write request error %d", static_cast<int>(err));
    batch_drop(f_pxi, f_sb, f_b);
    return err;
}

// A receive made while the thread holds pool buffers ends within the
// connection's own time-out: a client that stops in the middle of a
// request would otherwise keep them, and with a few such clients every
// other client of the mount waits for ever. When the time-out passes the
// socket is shut down, which ends the receive.
struct StallWatch {
    linuxif_timer_t sw_timer;
    SockInstance_t *sw_inst;    // held while armed: the socket outlives the timer
    int sw_fired;               // set by the timer thread
};

void stall_fire(unsigned long data)
{
    auto *w = reinterpret_cast<StallWatch *>(data);
    __atomic_store_n(&w->sw_fired, 1, __ATOMIC_RELEASE);
    (void)MdSockShutdown(w->sw_inst->si_socket, 0);
}

// Runs recv, bounded when hold says buffers are in hand: its result, or 8
// when the time-out ended it (*stalled then set).
template <typename F> ZrError_t bounded_recv(FsmConnection_t *f_fc, bool f_hold, bool *f_stalled, F f_recv)
{
    StallWatch w = {};
    bool armed = f_hold && ZrRefSock(f_fc, &w.sw_inst) == ZR_OK;
    if (armed && w.sw_inst->si_socket == nullptr) {
        (void)ZrDeRefSock(f_fc, w.sw_inst);
        armed = false;
    }
    if (armed) {
        linuxif_init_timer(&w.sw_timer, stall_fire, reinterpret_cast<unsigned long>(&w));
        linuxif_add_timer(&w.sw_timer, f_fc->fc_timeoutus);
    }
    ZrError_t err = f_recv();
    if (armed) {
        (void)linuxif_del_timer(&w.sw_timer);    // waits for a callback under way
        (void)ZrDeRefSock(f_fc, w.sw_inst);
        if (__atomic_load_n(&w.sw_fired, __ATOMIC_ACQUIRE)) {
            *f_stalled = true;
            if (err == ZR_OK)
                err = ZR_ENOTCONN;
        }
    }
    return err;
}

} // namespace

// Of the records that have arrived whole at hdrs (len bytes), the number of
// leading read requests: records with nothing after them, which may be
// taken in one receive. Anything else is left to PxReadNext.
static int leading_reads(const uint8_t *f_hdrs, long len)
{
    int n = 0;
    for (long at = 0; at + PX_IOREQ_SIZE <= len; at += PX_IOREQ_SIZE, n++) {
        zrfsmsg_t h;
        if (zrfsmsg_decode(f_hdrs + at, ZRFSMSG_HDR_SIZE, &h) != ZRFSMSG_OK || h.subtype != PX_SUBTYPE_IO_READ)
            break;
    }
    return n;
}

// Every whole request that has already arrived is read before the thread
// sleeps again (read requests together in one receive), and they go to one
// worker together, so that the disk transfers of a client's sequential
// stream reach the device together.
void PxServerInput(FsmConnection_t *f_fsmcon)
{
    MdSetCurThreadName("zrfs_proxy_rx");
    auto *pc = static_cast<PxCon_t *>(f_fsmcon->fc_pxcon);
    PxInfo_t *pxi = pc->pc_pxi;
    MountInfo_t *mi = pxi->px_mi;
    ZrSbCtl_t *sb = PxSb(pc);
    zr_buf_t *bp = nullptr;
    Batch batch;
    bool stalled = false;
    constexpr uint32_t room = uint32_t{PX_IOREQ_SIZE} * kServeBatch;
    auto *hdrs = static_cast<uint8_t *>(zrZoneAlloc(room, ALLOC_NORM, rawZone));
    PxInfo_t *held;
    if (hdrs != nullptr && PxHold(mi, &held) == ZR_OK) {
        int have = 0, next = 0;   // read requests taken ahead, and the next of them
        for (;;) {
            if (next == have)
                have = next = 0;
            if (have == 0 && batch.count > 0) {
                long seen =
                    batch.count < kServeBatch ? MdPxPeek(f_fsmcon, hdrs, room - PX_IOREQ_SIZE * batch.count) : 0;
                if (seen < PX_IOREQ_SIZE) {
                    if (batch_hand_on(pxi, sb, &batch) != ZR_OK)
                        break;
                } else if ((have = leading_reads(hdrs, seen)) > 0 &&
                           PxRecvExact(f_fsmcon, hdrs, uint32_t{PX_IOREQ_SIZE} * have) != ZR_OK) {
                    break;
                }
            }
            uint8_t *hdr = hdrs + PX_IOREQ_SIZE * next;
            if (next < have)
                next++;
            else if (bounded_recv(f_fsmcon, batch.count > 0, &stalled,
                                  [&] { return PxReadNext(pxi, f_fsmcon, hdr); }) != ZR_OK)
                break;
            PxIoReq_t q;
            if (PxIoReqDecode(hdr, PX_IOREQ_SIZE, &q) != 0)
                break;
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
            bool admitted = (pc->pc_flags & PC_ADMITTED) != 0;
            linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
            if (!admitted) {
                sLog(4, "ZRFS: Disk Proxy client %s sent a request before its connect message, disconnecting",
                     f_fsmcon->fc_ipaddr);
                break;
            }
            if ((q.iq_partgroup & kGroupMask) >= mi->mi_npgroups)
                break;
            bool read = q.iq_hdr.subtype == PX_SUBTYPE_IO_READ;
            // Write data goes into one pool buffer: a longer write cannot
            // be taken, and its data would be read as the next header.
            if (!read && q.iq_length > pxi->px_max_sbsize) {
                sLog(4, "ZRFS: Disk Proxy client %s write of 0x%llx bytes exceeds the receive buffers, disconnecting",
                     f_fsmcon->fc_ipaddr, static_cast<unsigned long long>(q.iq_length));
                break;
            }
            // Requests in hand go on before the thread waits for a buffer:
            // the workers that return buffers may be theirs.
            if (take_buffer(pxi, &bp, batch.count == 0) != ZR_OK)
                break;
            if (bp == nullptr && batch.count > 0) {
                if (batch_hand_on(pxi, sb, &batch) != ZR_OK || take_buffer(pxi, &bp, true) != ZR_OK)
                    break;
            }
            if (bp == nullptr)
                break;
            PxReq_t *req = PxReqOf(bp);
            req->p_pxcon = pc;
            count_transfer(pxi, pc, read, q.iq_length);
            if (!read && q.iq_length != 0 && bounded_recv(f_fsmcon, true, &stalled, [&] {
                                                 return MdPxReadData(f_fsmcon, bp, q.iq_length);
                                             }) != ZR_OK)
                break;
            if (SbHold(sb, __FILE__, __LINE__) != ZR_OK)
                break;
            req->p_req = q;
            batch_add(&batch, bp);
            bp = nullptr;
        }
        // The connection ends: requests not yet handed on are not started
        // (the client sends them again elsewhere, and a late write would
        // land on top of the newer one).
        batch_drop(pxi, sb, &batch);
        if (bp != nullptr)
            PxRecycleRxBuf(pxi, bp);
        if (stalled)
            sLog(4, "ZRFS: Disk Proxy client %s stalled within a request for %us, disconnecting", f_fsmcon->fc_ipaddr,
                 f_fsmcon->fc_timeoutus / 1000000u);
        PxRele(held);
    }
    if (hdrs != nullptr)
        zrZoneFree(hdrs, room, rawZone);
    SbShutdown(sb);
    SbRele(sb, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// The worker.

namespace {

// One request of a worker's batch from its check to its reply.
struct Serving {
    zr_buf_t *bp;
    zrnode_t *tmp;
    iodesc_t *io;             // the started transfer, waited for before the reply
    ZrError_t result;
    uint32_t xflags;
    // A read's reply carries iq_length data bytes: set once the transfer is
    // set up, whether or not it then moves a byte.
    bool with_data;
};

// A failed transfer's buffer holds what another request left in it, maybe
// another client's write: nothing of it may reach this client.
void zero_data(zr_buf_t *f_bp, uint64_t f_len)
{
    for (uint32_t i = 0; f_len > 0 && i < f_bp->b_page_cnt; i++) {
        uint32_t n = f_len < kPage ? static_cast<uint32_t>(f_len) : kPage;
        linuxif_memset(f_bp->b_page_array[i], 0, n);
        f_len -= n;
    }
}

bool closing(PxCon_t *f_pc)
{
    ZrSbCtl_t *sb = PxSb(f_pc);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&sb->sb_spinlock, &fl);
    bool c = (sb->sb_flags & SB_CLOSE) != 0;
    linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
    return c || (PxConFlags(f_pc) & PC_SHUTDOWN) != 0;
}

// Starts the disk transfer of a checked request over the buffer's pages;
// on an error s->result holds it and nothing is left to wait for.
void serve_start(MountInfo_t *f_mi, Serving *f_s, const PxIoReq_t &f_q)
{
    zr_buf_t *bp = f_s->bp;
    uint32_t sg = f_q.iq_partgroup & kGroupMask;
    bool read = f_q.iq_hdr.subtype == PX_SUBTYPE_IO_READ;
    bp->b_flags = read ? B_READ : 0;
    bp->b_error = 0;
    bp->b_blkno = static_cast<int64_t>(f_q.iq_poffset / kSector);
    bp->b_bcount = static_cast<int64_t>(f_q.iq_length);
    bp->b_first_page = 0;
    bp->b_first_offset = 0;
    iodesc_t *io = alloc_new_iodesc_pages(f_s->tmp, f_q.iq_loffset, static_cast<uint32_t>(f_q.iq_length),
                                          bp->b_page_array, f_s->xflags, nullptr, nullptr, 0);
    if (io == nullptr) {
        f_s->result = ZR_ENOMEM;
        return;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&io->io_lock, &fl);
    io->io_components += 1;
    linuxif_spinunlock_irqrestore(&io->io_lock, fl);
    io->io_starttime = zrGetPerfTime();
    io->io_poffset = f_q.iq_poffset;
    io->io_partgroup = f_q.iq_partgroup;
    io->io_unit = f_q.iq_unit;
    iodesc_set_flags(io, IO_GATEWAY, 0);
    ZrError_t err = iodesc_build_io(io, nullptr, f_mi->mi_ptab[sg], nullptr);
    if (err != ZR_OK) {
        iodesc_cleanup(io, err, 0);
        iodesc_completion(io, 0, err, 0);
        (void)iodesc_wait_completion(io);
        iodesc_free(io);
        f_s->result = err;
        return;
    }
    err = iodesc_start_io(io);
    iodesc_completion(io, 0, err, 0);
    f_s->io = io;
    f_s->result = err;
}

// Waits for a started transfer: the start error if any, else the wait's;
// a transfer that moved fewer bytes than asked without an error fails
// with 3.
void serve_finish(Serving *f_s)
{
    if (f_s->io == nullptr)
        return;
    ZrError_t werr = iodesc_wait_completion(f_s->io);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_s->io->io_lock, &fl);
    bool whole = f_s->io->io_transferred == f_s->io->io_length;
    linuxif_spinunlock_irqrestore(&f_s->io->io_lock, fl);
    if (werr == ZR_OK && !whole)
        werr = ZR_EIO;
    if (f_s->result == ZR_OK)
        f_s->result = werr;
    iodesc_free(f_s->io);
    f_s->io = nullptr;
}

// Checks a request and starts its transfer.
void serve_begin(PxCon_t *f_pc, MountInfo_t *f_mi, Serving *f_s)
{
    PxIoReq_t &q = PxReqOf(f_s->bp)->p_req;
    f_s->result = ZR_EAGAIN;
    f_s->xflags = q.iq_iodesc;
    f_s->with_data = false;
    f_s->io = nullptr;
    f_s->tmp = static_cast<zrnode_t *>(zrZoneAlloc(sizeof(zrnode_t), ALLOC_NORM, zrnodeZone));
    if (f_s->tmp == nullptr) {
        f_s->result = ZR_ENOMEM;
        return;
    }
    if (q.iq_length > f_pc->pc_nicargs.pn_sbsize) {
        sLog(4, "ZRFS: Disk Proxy client transfer 0x%llx too big for this server",
             static_cast<unsigned long long>(q.iq_length));
        f_s->result = ZR_E2BIG;
        return;
    }
    linuxif_memset(f_s->tmp, 0, sizeof *f_s->tmp);
    f_s->tmp->zr_magic = kTempNodeMagic;
    f_s->tmp->zr_mi = f_mi;
    f_s->tmp->zr_cookie = q.iq_filecookie;
    // Of the peer's transfer flags only the direction (checked below)
    // reaches this host's I/O: the others (zero fill, page I/O,
    // real-time gating, deferred unplug...) describe the client's own
    // descriptor and would steer the server's disk I/O from outside.
    f_s->xflags = (q.iq_iodesc & (zrREAD | zrWRITE)) | zrPROXYSERVE | zrKERNELSPACE;
    f_s->result = PxSrvCheckRequest(f_mi, &q);
    if (f_s->result != ZR_OK)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
    bool replacing = f_mi->mi_diskspending != nullptr;
    linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
    if (replacing) {
        f_s->result = ZR_EAGAIN;
        return;
    }
    // A connection already shut down has its client sending the request
    // again on another: started now, a write could land after the newer
    // one made there.
    if (closing(f_pc)) {
        f_s->result = ZR_ENOTCONN;
        return;
    }
    f_s->with_data = true;
    serve_start(f_mi, f_s, q);
}

// Waits for the transfer and turns the record into the reply.
void serve_reply(Serving *f_s)
{
    serve_finish(f_s);
    if (f_s->tmp != nullptr)
        zrZoneFree(f_s->tmp, sizeof *f_s->tmp, zrnodeZone);
    f_s->tmp = nullptr;
    zr_buf_t *bp = f_s->bp;
    PxIoReq_t &q = PxReqOf(bp)->p_req;
    bool read = q.iq_hdr.subtype == PX_SUBTYPE_IO_READ;
    ZrError_t result = f_s->result;

    // After a read its data follows; a read refused before the transfer
    // gets a non-zero status and no data.
    q.iq_hdr.flags |= ZRFSMSG_FLAG_REPLY;
    q.iq_ioerror = static_cast<uint32_t>(result);
    q.iq_iodesc = f_s->xflags;
    bp->b_first_page = 0;
    bp->b_first_offset = 0;
    if (read && f_s->with_data) {
        bp->b_flags &= ~B_READ;
        if (result != ZR_OK)
            zero_data(bp, q.iq_length);
    } else {
        bp->b_flags |= B_READ;
        if (read)
            q.iq_hdr.status = ZRFSMSG_STATUS_EXTENDED;
    }
    if (result != ZR_OK) {
        bp->b_error = static_cast<int>(result);
        bp->b_flags |= B_ERROR;
    }
}

// After the reply was written (err its result): the buffer goes back and
// the request's reference is released.
void serve_release(PxCon_t *f_pc, MountInfo_t *f_mi, Serving *f_s, ZrError_t f_err)
{
    PxInfo_t *pxi = f_pc->pc_pxi;
    ZrSbCtl_t *sb = PxSb(f_pc);
    PxInfo_t *held;
    if (PxHold(f_mi, &held) == ZR_OK) {
        PxRecycleRxBuf(pxi, f_s->bp);
        PxRele(held);
    } else {
        PxFreeRxBuf(f_s->bp);
    }
    if (f_err != ZR_OK) {
        SbShutdown(sb);
        if (f_err != ZR_EAGAIN && f_err != ZR_ENOTCONN)
            sLog(4, "ZRFS: Cannot respond to Disk Proxy client %s on IO req, error %d (%s)",
                 f_pc->pc_fsmcon->fc_ipaddr, static_cast<int>(f_err), ZrErrStr(f_err));
    }
    SbRele(sb, __FILE__, __LINE__);
}

} // namespace

// Serves the request in bp and those handed on with it, each answered on
// its own: their transfers start under one plug, so that adjoining ones
// reach the disk as one, and the replies leave in request order, together
// in one send when there are several.
void MdPxSrvrRdWrt(zr_buf_t *f_bp)
{
    PxReq_t *req = PxReqOf(f_bp);
    PxCon_t *pc = req->p_pxcon;
    MountInfo_t *mi = pc->pc_pxi->px_mi;
    Serving batch[kServeBatch];
    int n = 0;
    for (; req != nullptr && n < kServeBatch; req = req->p_batch)
        batch[n++].bp = req->p_zrbp;
    ZR_KASSERT(req == nullptr);
    linuxif_blk_plug plug;
    linuxif_blk_start_plug(&plug);
    for (int k = 0; k < n; k++)
        serve_begin(pc, mi, &batch[k]);
    linuxif_blk_finish_plug(&plug);
    int nvec = 0;
    zr_buf_t *bps[kServeBatch];
    for (int k = 0; k < n; k++) {
        PxReqOf(batch[k].bp)->p_batch = nullptr;
        serve_reply(&batch[k]);
        bps[k] = batch[k].bp;
        nvec += MdPxSendVecs(bps[k]);
    }
    // One vector for every reply: records first, then the entries.
    size_t room = n > 1 ? size_t{PX_IOREQ_SIZE} * n + sizeof(linuxif_iovec_t) * nvec : 0;
    auto *hdrs = room != 0 ? static_cast<uint8_t *>(zrZoneAlloc(room, ALLOC_NORM, rawZone)) : nullptr;
    if (hdrs != nullptr) {
        auto *vec = reinterpret_cast<linuxif_iovec_t *>(hdrs + size_t{PX_IOREQ_SIZE} * n);
        ZrError_t err = MdPxSendReqs(pc, bps, n, vec, nvec, hdrs);
        zrZoneFree(hdrs, room, rawZone);
        for (int k = 0; k < n; k++)
            serve_release(pc, mi, &batch[k], k == 0 ? err : (err != ZR_OK ? ZR_ENOTCONN : ZR_OK));
        return;
    }
    for (int k = 0; k < n; k++)
        serve_release(pc, mi, &batch[k], MdPxRdWrt(batch[k].bp, 0));
}
