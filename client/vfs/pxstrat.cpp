// The LAN proxy client's request path: a descriptor of a disk reached
// through a proxy server is cut into requests no larger than the server's
// transfer size, queued on one connection, written by its send thread and
// completed by its receive thread as the replies come. Whoever takes a
// request out of the connection's cookie tree completes its child: the
// receive thread, the send thread's error path, or the connection's
// shut-down; the end callback then unpins, unlinks and drops references.
#include <cstdio>
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrsupport.h"

extern ModuleLogInfo_t rwproxy_log;

static const char zr_srcfile[] = "client/vfs/pxstrat";

namespace {

void add_component(iodesc_t *f_io)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_io->io_lock, &fl);
    f_io->io_components++;
    linuxif_spinunlock_irqrestore(&f_io->io_lock, fl);
}

// The call's own component and the caller's.
void complete_twice(iodesc_t *f_io, ZrError_t f_err, uint32_t f_retry)
{
    iodesc_completion(f_io, 0, f_err, f_retry);
    iodesc_completion(f_io, 0, f_err, f_retry);
}

// Cleans up with err (one completion) and supplies the second.
void fail_descriptor(iodesc_t *f_io, ZrError_t f_err, uint32_t f_retry)
{
    iodesc_cleanup(f_io, f_err, f_retry);
    iodesc_completion(f_io, 0, f_err, f_retry);
}

void append(iodesc_t *f_parent, iodesc_t *f_child)
{
    iodesc_t **pp = &f_parent->io_children;
    while (*pp != nullptr)
        pp = &(*pp)->io_next;
    *pp = f_child;
}

PxReq_t *new_request(zr_buf_t *f_bp)
{
    auto *req = static_cast<PxReq_t *>(zrZoneAlloc(sizeof(PxReq_t), ALLOC_NORM, rawZone));
    if (req == nullptr)
        return nullptr;
    linuxif_memset(req, 0, sizeof *req);
    linuxif_spinlock_init(&req->p_spinlock);
    InitNode(&req->p_link, req);
    req->p_zrbp = f_bp;
    f_bp->zrb_pxreq = req;
    return req;
}

} // namespace

PxReq_t *PxReqOf(zr_buf_t *f_bp) { return f_bp != nullptr ? static_cast<PxReq_t *>(f_bp->zrb_pxreq) : nullptr; }

void PxReqInit(PxReq_t *f_req, PxCon_t *f_pc)
{
    ZR_KASSERT(HdrNode(&f_req->p_link) == nullptr);
    f_req->p_flags = 0;
    f_req->p_pxcon = f_pc;
}

// Queues a request; `wake` signals the send thread (a caller queuing
// several wakes it once, after the last, so that they leave together).
static ZrError_t add_lists(PxCon_t *f_pc, PxReq_t *f_req, bool f_wake)
{
    iodesc_t *child = f_req->p_zrbp->zrb_ioptr;
    uint16_t sub = (child->io_desc & zrREAD) ? PX_SUBTYPE_IO_READ : PX_SUBTYPE_IO_WRITE;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pc->pc_spinlock, &fl);
    if (f_pc->pc_flags & PC_SHUTDOWN) {
        linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
        return ZR_ENOTCONN;
    }
    uint64_t cookie = PxNextCookie(&f_pc->pc_reqcookie);
    f_req->p_req.iq_hdr = PxMsgHeader(sub, 0, cookie);
    int rc = ZrSplayInsert(&f_pc->pc_splayreq, cookie, f_req, &f_req->p_splaylink);
    if (rc != 0) {
        linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
        return static_cast<ZrError_t>(rc);
    }
    AppendNode(&f_pc->pc_send_queue, &f_req->p_link);
    linuxif_irqflags_t f2;
    linuxif_spinlock_irqsave(&f_req->p_spinlock, &f2);
    f_req->p_flags |= PXR_QUEUED;
    linuxif_spinunlock_irqrestore(&f_req->p_spinlock, f2);
    if (f_wake)
        ZrBcastSignal(&f_pc->pc_outlock);
    linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
    return ZR_OK;
}

ZrError_t PxAddLists(PxCon_t *f_pc, PxReq_t *f_req) { return add_lists(f_pc, f_req, true); }

// Wakes the send thread for requests queued without a wake-up.
static void wake_sender(PxCon_t *f_pc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pc->pc_spinlock, &fl);
    ZrBcastSignal(&f_pc->pc_outlock);
    linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
}

int PxRmLists(PxCon_t *f_pc, PxReq_t *f_req)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_req->p_spinlock, &fl);
    if (!(f_req->p_flags & PXR_QUEUED)) {
        linuxif_spinunlock_irqrestore(&f_req->p_spinlock, fl);
        return 2;
    }
    f_req->p_flags &= ~PXR_QUEUED;
    linuxif_spinunlock_irqrestore(&f_req->p_spinlock, fl);
    (void)ZrSplayDelete(&f_pc->pc_splayreq, f_req->p_req.iq_hdr.msg_cookie, &f_req->p_splaylink);
    ListHdr_t *q = HdrNode(&f_req->p_link);
    if (q != nullptr)
        RemoveNode(q, &f_req->p_link);
    return 0;
}

// ---------------------------------------------------------------------------
// Strategy.

static ZrError_t strat_single(iodesc_t *child, bool wake);

ZrError_t md_proxy_strat_single(iodesc_t *f_child) { return strat_single(f_child, true); }

static ZrError_t strat_single(iodesc_t *f_child, bool f_wake)
{
    ZR_KASSERT(f_child->io_flags & IO_BUF_ALLOC);
    zr_buf_t *bp = f_child->io_buffer;
    ZR_KASSERT(bp);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&bp->b_spinlock, &fl);
    bp->b_flags &= ~B_ERROR;
    bp->b_ioremain = 0;
    bp->b_nbytes = 0;
    bp->b_error = 0;
    linuxif_spinunlock_irqrestore(&bp->b_spinlock, fl);
    MountInfo_t *mi = f_child->io_zrp->zr_mi;
    PxInfo_t *pxi;
    ZrError_t err = PxHold(mi, &pxi);
    if (err != ZR_OK) {
        iodesc_completion(f_child, 0, err, IO_RETRY);
        return err;
    }
    PxReq_t *req = PxReqOf(bp);
    PxCon_t *pc = req->p_pxcon;
    ZR_KASSERT(f_child->io_length <= PxSb(pc)->sb_recbufsize);
    PxIoReq_t *q = &req->p_req;
    q->iq_filecookie = f_child->io_zrp->zr_cookie;
    q->iq_poffset = f_child->io_poffset;
    q->iq_loffset = f_child->io_loffset;
    q->iq_length = f_child->io_length;
    q->iq_partgroup = f_child->io_partgroup;
    q->iq_unit = f_child->io_unit;
    q->iq_iodesc = f_child->io_desc;
    q->iq_ioerror = 0;
    err = MdMapNetXfer(pc, bp);
    f_child->io_starttime = zrGetPerfTime();
    if (err == ZR_OK)
        err = add_lists(pc, req, f_wake);
    if (err != ZR_OK)
        iodesc_completion(f_child, 0, err, IO_RETRY);
    PxRele(pxi);
    return err;
}

void PxWakeSenders(PxWakeSet_t *f_ws)
{
    for (int i = 0; i < f_ws->pw_count; i++) {
        PxCon_t *pc = f_ws->pw_con[i];
        wake_sender(pc);
        SbRele(PxSb(pc), __FILE__, __LINE__);
    }
    f_ws->pw_count = 0;
}

// Keeps the caller's hold on pc's socket for a wake-up later; when pc is
// there already, or there is no room, the hold is dropped (after a wake).
static void defer_wake(PxWakeSet_t *f_ws, PxCon_t *f_pc)
{
    for (int i = 0; i < f_ws->pw_count; i++) {
        if (f_ws->pw_con[i] == f_pc) {
            SbRele(PxSb(f_pc), __FILE__, __LINE__);
            return;
        }
    }
    if (f_ws->pw_count == static_cast<int>(sizeof f_ws->pw_con / sizeof f_ws->pw_con[0])) {
        wake_sender(f_pc);
        SbRele(PxSb(f_pc), __FILE__, __LINE__);
        return;
    }
    f_ws->pw_con[f_ws->pw_count++] = f_pc;
}

ZrError_t md_proxy_strat(iodesc_t *f_io)
{
    PxWakeSet_t ws{};
    ZrError_t err = md_proxy_strat_deferred(f_io, &ws);
    PxWakeSenders(&ws);
    return err;
}

// The children are queued and their connection's send thread is left for
// the caller to wake, so that the children of all stripe units of one
// transfer leave in one send.
ZrError_t md_proxy_strat_deferred(iodesc_t *f_io, PxWakeSet_t *f_ws)
{
    // A leaf may be its own master, whose waiter changes its flags meanwhile.
    const uint32_t flags = iodesc_flags(f_io);
    ZR_KASSERT(flags & IO_BUF_ALLOC);
    ZR_KASSERT(f_io->io_buffer);
    MountInfo_t *mi = f_io->io_zrp->zr_mi;
    add_component(f_io);
    PxInfo_t *pxi;
    ZrError_t err = PxHold(mi, &pxi);
    if (err != ZR_OK) {
        fail_descriptor(f_io, err, IO_RETRY);
        return err;
    }
    PxCon_t *pc = nullptr;
    uint32_t xfer = 0;
    for (;;) {
        err = PickPxCon(f_io, pxi, &pc, &xfer);
        if (err != ZR_ENOENT)
            break;
        // Requests queued before must not wait on this thread's sleep.
        PxWakeSenders(f_ws);
        ZrError_t w = WaitForPxCon(mi, pxi);
        if (w == ZR_OK)
            continue;
        // An interrupted wait ends the I/O for good; a shut-down context
        // may be retried once the mount is back.
        fail_descriptor(f_io, w, w == ZR_EINTR ? 0 : IO_RETRY);
        PxRele(pxi);
        return w;
    }
    if (err != ZR_OK) {
        fail_descriptor(f_io, ZR_ENOTCONN, IO_RETRY);
        PxRele(pxi);
        return ZR_ENOTCONN;
    }
    ZrSbCtl_t *sb = PxSb(pc);
    uint32_t chunk = f_io->io_length < xfer ? f_io->io_length : xfer;
    uint32_t retry_split = iodesc_buffered_write(flags) ? IO_RETRY : 0;
    ZrError_t serr = ZR_OK;
    uint32_t sretry = 0;
    for (uint32_t off = 0; off < f_io->io_length || (off == 0 && f_io->io_length == 0);) {
        iodesc_t *c = split_logical_iodesc(f_io, f_io->io_loffset + off, chunk);
        if (c == nullptr) {
            serr = ZR_ENOMEM;
            sretry = retry_split;
            break;
        }
        append(f_io, c);
        c->io_flags &= ~(IO_BUFCACHE | IO_HBA_COUNTED | IO_DEVICE_STARTED);
        c->io_partgroup = f_io->io_partgroup;
        c->io_unit = f_io->io_unit;
        c->io_poffset = f_io->io_poffset + off;
        ZrError_t berr = iodesc_build_io(c, nullptr, nullptr, f_io->io_path);
        if (berr != ZR_OK) {
            serr = berr;
            sretry = retry_split;
            break;
        }
        c->io_end_io = md_proxy_iodone;
        c->io_end_io_arg = c->io_buffer;
        PxReq_t *req = new_request(c->io_buffer);
        if (req == nullptr) {
            serr = ZR_ENOMEM;
            sretry = retry_split;
            break;
        }
        PxReqInit(req, pc);
        ZrError_t herr = SbHold(sb, __FILE__, __LINE__);
        if (herr != ZR_OK) {
            serr = herr;
            sretry = IO_RETRY;
            break;
        }
        req->p_flags |= PXR_SBREF;
        off += c->io_length;
        if (c->io_length == 0)
            break;
    }
    if (serr != ZR_OK) {
        fail_descriptor(f_io, serr, sretry);
        err = serr;
    } else {
        // The children are queued first and the send thread woken once,
        // so that they leave in one send and reach the server together.
        ZrError_t status = ZR_OK;
        for (iodesc_t *c = f_io->io_children, *n; c != nullptr; c = n) {
            n = c->io_next;
            if (status != ZR_OK) {
                iodesc_cleanup(c, status, IO_RETRY);
                continue;
            }
            status = strat_single(c, false);
        }
        complete_twice(f_io, status, IO_RETRY);
        err = status;
    }
    // A wake-up may be due even when a later child failed: earlier ones
    // are queued.
    defer_wake(f_ws, pc);
    PxRele(pxi);
    return err;
}

// ---------------------------------------------------------------------------
// End of a child.

void md_proxy_iodone(iodesc_t *f_child, ZrError_t f_status)
{
    zr_buf_t *bp = f_child->io_buffer;
    PxReq_t *req = PxReqOf(bp);
    if (req == nullptr)
        return;
    PxCon_t *pc = req->p_pxcon;
    if (pc != nullptr) {
        MountInfo_t *mi = pc->pc_pxi->px_mi;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
        PxIoDoneStats(pc->pc_pxi, req, f_child, f_status);
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&req->p_spinlock, &fl);
    uint32_t flags = req->p_flags;
    req->p_flags &= ~(PXR_SBREF | PXR_PINNED);
    linuxif_spinunlock_irqrestore(&req->p_spinlock, fl);
    if (flags & PXR_PINNED)
        MdUnmapNetXfer(bp);
    if (pc != nullptr) {
        linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
        (void)PxRmLists(pc, req);
        linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
        if (flags & PXR_SBREF)
            SbRele(PxSb(pc), __FILE__, __LINE__);
    }
    bp->zrb_pxreq = nullptr;
    zrZoneFree(req, sizeof *req, rawZone);
}

// ---------------------------------------------------------------------------
// Connection threads.

namespace {

// Requests the send thread writes in one send, and the vector entries that
// send may use (the most a socket call takes).
constexpr int kSendBatch = 16;
constexpr int kSendVecs = 1024;

// Takes the first request off the send queue for sending (onto the receive
// queue, its component added, counted on the connection); null when the
// queue is empty or the request would not fit in the vector room left.
// Connection lock held.
PxReq_t *take_for_send(PxCon_t *f_pc, int *f_vecs)
{
    if (EmptyList(&f_pc->pc_send_queue))
        return nullptr;
    auto *req = static_cast<PxReq_t *>(f_pc->pc_send_queue.h_first->n_data);
    int need = MdPxSendVecs(req->p_zrbp);
    if (*f_vecs + need > kSendVecs)
        return nullptr;
    *f_vecs += need;
    (void)RemoveFirstNode(&f_pc->pc_send_queue);
    AppendNode(&f_pc->pc_recv_queue, &req->p_link);
    iodesc_t *child = req->p_zrbp->zrb_ioptr;
    add_component(child);
    uint64_t now = zrGetPerfTime();
    req->p_sendtime = now;
    uint32_t len = child->io_length;
    if (child->io_flags & IO_WRITE) {
        PutBucket(&f_pc->pc_wbucket, len);
        f_pc->pc_path_writes++;
        f_pc->pc_path_wbytes += len;
    } else {
        PutBucket(&f_pc->pc_rbucket, len);
        f_pc->pc_path_reads++;
        f_pc->pc_path_rbytes += len;
    }
    child->io_starttime = now;
    return req;
}

} // namespace

// Requests queued together leave in one send, so that the server finds
// them together and its disks see them together.
void PxClientOutput(FsmConnection_t *f_fsmcon)
{
    MdSetCurThreadName("zrfs_proxy_tx");
    auto *pc = static_cast<PxCon_t *>(f_fsmcon->fc_pxcon);
    PxInfo_t *pxi = pc->pc_pxi;
    MountInfo_t *mi = pxi->px_mi;
    ZrSbCtl_t *sb = PxSb(pc);
    size_t room = sizeof(linuxif_iovec_t) * kSendVecs + size_t{PX_IOREQ_SIZE} * kSendBatch;
    auto *vec = static_cast<linuxif_iovec_t *>(zrZoneAlloc(room, ALLOC_NORM, rawZone));
    auto *hdrs = reinterpret_cast<uint8_t *>(vec + kSendVecs);
    PxInfo_t *held;
    if (vec != nullptr && PxHold(mi, &held) == ZR_OK) {
        for (;;) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
            while (EmptyList(&pc->pc_send_queue) && !(pc->pc_flags & PC_SHUTDOWN)) {
                (void)ZrBcastWait(&pc->pc_outlock, 0, &pc->pc_spinlock, fl, 0);
                linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
            }
            if (pc->pc_flags & PC_SHUTDOWN) {
                linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
                break;
            }
            zr_buf_t *bps[kSendBatch];
            PxReq_t *batch[kSendBatch];
            int n = 0, vecs = 0;
            uint64_t rbytes = 0, wbytes = 0;
            for (PxReq_t *req; n < kSendBatch && (req = take_for_send(pc, &vecs)) != nullptr; n++) {
                batch[n] = req;
                bps[n] = req->p_zrbp;
                iodesc_t *child = req->p_zrbp->zrb_ioptr;
                ((child->io_flags & IO_WRITE) ? wbytes : rbytes) += child->io_length;
            }
            ZR_KASSERT(n > 0);
            linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
            linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
            if (wbytes != 0)
                PutBucket(&pxi->px_wbucket, wbytes);
            if (rbytes != 0)
                PutBucket(&pxi->px_rbucket, rbytes);
            linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
            ZrError_t err = n == 1 ? MdPxRdWrt(bps[0], 0)
                                   : MdPxSendReqs(pc, bps, n, vec, kSendVecs, hdrs);
            for (int k = 0; k < n; k++) {
                iodesc_t *child = batch[k]->p_zrbp->zrb_ioptr;
                if (err != ZR_OK) {
                    linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
                    int rc = PxRmLists(pc, batch[k]);
                    linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
                    if (rc == 0)
                        iodesc_completion(child, 0, err, IO_RETRY);
                }
                iodesc_completion(child, 0, ZR_OK, 0);
            }
            if (err != ZR_OK) {
                SbShutdown(sb);
                break;
            }
        }
        PxRele(held);
    }
    if (vec != nullptr)
        zrZoneFree(vec, room, rawZone);
    SbRele(sb, __FILE__, __LINE__);
}

void PxClientInput(FsmConnection_t *f_fsmcon)
{
    MdSetCurThreadName("zrfs_proxy_rx");
    auto *pc = static_cast<PxCon_t *>(f_fsmcon->fc_pxcon);
    PxInfo_t *pxi = pc->pc_pxi;
    MountInfo_t *mi = pxi->px_mi;
    ZrSbCtl_t *sb = PxSb(pc);
    char *text = static_cast<char *>(zrZoneAlloc(256, ALLOC_NORM, rawZone));
    auto *hdr = static_cast<uint8_t *>(zrZoneAlloc(PX_IOREQ_SIZE, ALLOC_NORM, rawZone));
    auto *carry = static_cast<PxRxCarry_t *>(zrZoneAlloc(sizeof(PxRxCarry_t), ALLOC_NORM, rawZone));
    if (carry != nullptr)
        carry->rc_have = 0;
    PxInfo_t *held = nullptr;
    if (text != nullptr && hdr != nullptr && carry != nullptr && PxHold(mi, &held) == ZR_OK) {
        for (;;) {
            if (PxReadNextCarry(pxi, f_fsmcon, hdr, carry) != ZR_OK)
                break;
            PxIoReq_t rep;
            if (PxIoReqDecode(hdr, PX_IOREQ_SIZE, &rep) != 0)
                break;
            if (PxIsHeartbeat(&rep.iq_hdr))
                continue;
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
            void *info = nullptr;
            PxReq_t *req = nullptr;
            if (ZrSplayFind(&pc->pc_splayreq, nullptr, rep.iq_hdr.msg_cookie, &info, nullptr, nullptr) == 0)
                req = static_cast<PxReq_t *>(info);
            // A reply must answer a request that was written, with its
            // subtype and length: anything else ends the connection.
            if (req == nullptr || HdrNode(&req->p_link) != &pc->pc_recv_queue ||
                req->p_req.iq_hdr.subtype != rep.iq_hdr.subtype || req->p_req.iq_length != rep.iq_length) {
                linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
                ZRTRACE(rwproxy_log, 0x1, "reply cookie 0x%llx subtype %u length %llu refused",
                        static_cast<unsigned long long>(rep.iq_hdr.msg_cookie), rep.iq_hdr.subtype,
                        static_cast<unsigned long long>(rep.iq_length));
                break;
            }
            (void)PxRmLists(pc, req);
            linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
            req->p_req.iq_ioerror = rep.iq_ioerror;
            iodesc_t *child = req->p_zrbp->zrb_ioptr;
            ZrError_t result = static_cast<ZrError_t>(rep.iq_ioerror);
            if (rep.iq_hdr.subtype == PX_SUBTYPE_IO_READ) {
                if (rep.iq_hdr.status != 0) {
                    if (result == ZR_OK)
                        result = ZR_EIO;
                } else {
                    ZrError_t rerr = MdPxRecvReply(req->p_zrbp, carry);
                    if (rerr != ZR_OK) {
                        iodesc_completion(child, 0, rerr, IO_RETRY);
                        break;
                    }
                }
            }
            if (result == ZR_OK && rep.iq_length != 0) {
                snprintf(text, 256, "Proxy %s", f_fsmcon->fc_ipaddr);
                iodesc_perf_trace_finish(child, static_cast<uint32_t>(rep.iq_length), text);
            }
            iodesc_completion(child, result == ZR_OK ? static_cast<uint32_t>(rep.iq_length) : 0, result, IO_RETRY);
        }
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    bool down = mi->mi_pxinfo == nullptr || (pxi->px_flags & PXI_SHUTDOWN);
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    if (!down)
        sLog(3, "ZRFS: Lost connection to Disk Proxy Server at %s port %d", f_fsmcon->fc_ipaddr,
             static_cast<int>(pc->pc_remaddr.pa_port));
    if (text != nullptr)
        zrZoneFree(text, 256, rawZone);
    if (hdr != nullptr)
        zrZoneFree(hdr, PX_IOREQ_SIZE, rawZone);
    if (carry != nullptr)
        zrZoneFree(carry, sizeof(PxRxCarry_t), rawZone);
    if (held != nullptr)
        PxRele(held);
    SbShutdown(sb);
    SbRele(sb, __FILE__, __LINE__);
}
