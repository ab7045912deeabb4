// LAN proxy connections: the connection record and its socket control
// block, the shut-down of one connection, the connect handshake, the wait
// for a usable connection, and reading the next message header (both ends).
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpxauth.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrpxsrv.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"

extern ModuleLogInfo_t proxy_con_log;

static const char zr_srcfile[] = "client/net/pxcon";

namespace {

constexpr uint32_t kFiShutdown = 0x8;
constexpr uint32_t kSbFailed = 0x20;

bool client_gone() { return (FsListFlags() & kFiShutdown) != 0; }

// Completes every request of one queue with 8 and the retry flag; the
// connection lock is held and released around each completion.
void fail_queue(PxCon_t *f_pc, ListHdr_t *f_q, linuxif_irqflags_t *f_fl)
{
    // The queue is read afresh from its head after each completion, since others may change it
    // while the lock is free. The request leaves its lists before the unlock, so nobody else can
    // find it there and complete it a second time.
    while (!EmptyList(f_q)) {
        auto *req = static_cast<PxReq_t *>(f_q->h_first->n_data);
        req->p_req.iq_ioerror = ZR_ENOTCONN;
        (void)PxRmLists(f_pc, req);
        linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, *f_fl);
        iodesc_completion(req->p_zrbp->zrb_ioptr, 0, ZR_ENOTCONN, IO_RETRY);
        linuxif_spinlock_irqsave(&f_pc->pc_spinlock, f_fl);
    }
}

} // namespace

// The block is embedded in the connection's socket record, so pc_fsmcon must not be null;
// sb_usable and OneGoodCon test that first.
ZrSbCtl_t *PxSb(PxCon_t *f_pc) { return &f_pc->pc_fsmcon->fc_sock->s_sbctl; }

// ---------------------------------------------------------------------------
// Records.

ZrError_t AllocPxFsmCon(MountInfo_t *f_mi, const char *f_name, const ProxyNicArgs_t *f_nicargs,
                        FsmConnection_t **f_fsmconp)
{
    ZrError_t err = AllocFsmCon(nullptr, f_fsmconp);
    if (err != ZR_OK)
        return err;
    FsmConnection_t *fc = *f_fsmconp;
    fc->fc_timeoutus = f_nicargs->pn_xfertimeout;
    fc->fc_mi = f_mi;
    linuxif_strncpy(fc->fc_fsname, f_name, sizeof fc->fc_fsname - 1);
    // This flag later tells the two ends apart: read_next and ProcessPxConnect test FC_PXCLNTCON,
    // SbShutdown tests FC_PXSRVCON. Without a mount neither is set here.
    if (f_mi != nullptr)
        fc->fc_flags |= (f_mi->mi_mnt_opt & MI_OPT_PXCLIENT) ? FC_PXCLNTCON : FC_PXSRVCON;
    return ZR_OK;
}

ZrError_t AllocPxCon(PxInfo_t *f_pxi, FsmConnection_t *f_fsmcon, const ProxyNicArgs_t *f_nic, PxCon_t **f_pcp)
{
    ZR_KASSERT(f_nic != nullptr);
    *f_pcp = nullptr;
    auto *pc = static_cast<PxCon_t *>(zrZoneAlloc(sizeof(PxCon_t), ALLOC_NORM, rawZone));
    if (pc == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(pc, 0, sizeof *pc);
    InitNode(&pc->pc_link, pc);
    InitHdr(&pc->pc_recv_queue);
    InitHdr(&pc->pc_send_queue);
    InitHdr(&pc->pc_path_disklist);
    ZrBcastInit(&pc->pc_outlock);
    InitBucket(&pc->pc_rbucket);
    InitBucket(&pc->pc_wbucket);
    linuxif_spinlock_init(&pc->pc_spinlock);
    pc->pc_nicargs = *f_nic;
    pc->pc_pxi = f_pxi;
    pc->pc_fsmcon = f_fsmcon;
    pc->pc_path_weight = 128;
    pc->pc_path_multiplier = 1;
    f_fsmcon->fc_pxcon = pc;
    ZrSplayInit(&pc->pc_splayreq, nullptr, 2);
    *f_pcp = pc;
    return ZR_OK;
}

void FreePxCon(void *f_pxcon)
{
    auto *pc = static_cast<PxCon_t *>(f_pxcon);
    if (pc == nullptr)
        return;
    // By now the record has to be off its list, which SbShutdown sees to, and its queues must be
    // empty; freeing it earlier would leave links into freed memory.
    ZR_KASSERT(HdrNode(&pc->pc_link) == nullptr);
    ZR_KASSERT(EmptyList(&pc->pc_send_queue) && EmptyList(&pc->pc_recv_queue));
    ZrBcastDestroy(&pc->pc_outlock);
    PxUpdateDisks(pc, nullptr);
    pc->pc_flags |= PC_FREED;
    zrZoneFree(pc, sizeof *pc, rawZone);
}

// ---------------------------------------------------------------------------
// Socket-control-block references.

ZrError_t SbHold(ZrSbCtl_t *f_sb, const char *f_src, int f_line)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_sb->sb_spinlock, &fl);
    // Once SB_CLOSE is set no new reference is given out, so the count can only fall. A caller
    // needs something else that keeps the block alive during this call, such as the proxy lock
    // while the connection is listed.
    if (f_sb->sb_flags & SB_CLOSE) {
        linuxif_spinunlock_irqrestore(&f_sb->sb_spinlock, fl);
        return ZR_ENOTCONN;
    }
    f_sb->sb_refcnt++;
    linuxif_spinunlock_irqrestore(&f_sb->sb_spinlock, fl);
    ZRTRACE(proxy_con_log, 0x4, "SbHold %p %s:%d", static_cast<void *>(f_sb), f_src, f_line);
    return ZR_OK;
}

// Drops one reference; the last one frees the block. As that path can take mi_px_spinlock, callers
// must not hold it, which is why PxConShutdown and send_hb let it go first.
void SbRele(ZrSbCtl_t *f_sb, const char *f_src, int f_line)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_sb->sb_spinlock, &fl);
    ZR_KASSERT(f_sb->sb_refcnt > 0);
    bool last = --f_sb->sb_refcnt == 0;
    // The open state itself holds a reference that SbShutdown gives back, so the count must not
    // reach zero on a block that was not closed.
    ZR_KASSERT(!last || (f_sb->sb_flags & SB_CLOSE));
    auto *pc = static_cast<PxCon_t *>(last ? f_sb->sb_pxcon : nullptr);
    linuxif_spinunlock_irqrestore(&f_sb->sb_spinlock, fl);
    ZRTRACE(proxy_con_log, 0x4, "SbRele %p %s:%d", static_cast<void *>(f_sb), f_src, f_line);
    if (!last)
        return;
    // A counted connection keeps the unmount waiting until its memory is
    // gone; the count keeps the proxy context, so pxi outlives the frees.
    PxInfo_t *pxi = pc != nullptr && (PxConFlags(pc) & PC_COUNTED) ? pc->pc_pxi : nullptr;
    // What is needed from the connection has been read by now: after this call neither it nor the
    // block may be touched.
    SbRelease(f_sb);
    if (pxi == nullptr)
        return;
    MountInfo_t *mi = pxi->px_mi;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    ZR_KASSERT(pxi->px_num_connections > 0);
    // The waiter is woken by the last counted connection, and only if PXI_UMOUNTWAIT says there is
    // one.
    if (--pxi->px_num_connections == 0 && (pxi->px_flags & PXI_UMOUNTWAIT))
        ZrBcastSignal(&pxi->px_shutdown);
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
}

void ShutdownFsmcon(FsmConnection_t *f_fsmcon)
{
    FsmConFlagsChange(f_fsmcon, FC_ZRFS_SHUTDOWN, FC_CONNECTED);
    (void)ZrSockClose(f_fsmcon);
}

uint32_t PxConFlags(PxCon_t *f_pc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pc->pc_spinlock, &fl);
    uint32_t f = f_pc->pc_flags;
    linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
    return f;
}

// Clears first, then sets, so a bit in both masks ends up set. Doing both in one lock hold lets
// ActivateProxyConnection swap PC_PENDING for PC_ACTIVE without a moment in which neither is seen.
void PxConFlagsChange(PxCon_t *f_pc, uint32_t f_set, uint32_t f_clear)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pc->pc_spinlock, &fl);
    f_pc->pc_flags = (f_pc->pc_flags & ~f_clear) | f_set;
    linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
}

// Takes a connection out of service once: setting SB_CLOSE under the lock picks the one caller
// that goes on, later ones return. It then fails a client's requests, unlinks the connection,
// closes the socket and drops the reference of the open state. It takes the block, connection and
// proxy locks itself, so callers hold none of them.
void SbShutdown(ZrSbCtl_t *f_sb)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_sb->sb_spinlock, &fl);
    if (f_sb->sb_flags & SB_CLOSE) {
        linuxif_spinunlock_irqrestore(&f_sb->sb_spinlock, fl);
        return;
    }
    f_sb->sb_flags |= SB_CLOSE;
    FsmConnection_t *fc = f_sb->sb_fsmcon;
    auto *pc = static_cast<PxCon_t *>(f_sb->sb_pxcon);
    linuxif_spinunlock_irqrestore(&f_sb->sb_spinlock, fl);
    uint64_t fcflags = FsmConFlags(fc);
    bool client = !(fcflags & (FC_PXLISTEN | FC_PXSRVCON));

    if (client && pc != nullptr) {
        linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
        // The flag goes up before the queues are emptied, in the same lock hold, so whoever gets
        // the lock between two completions already sees the shut-down.
        pc->pc_flags |= PC_SHUTDOWN;
        ZrBcastSignal(&pc->pc_outlock);
        fail_queue(pc, &pc->pc_send_queue, &fl);
        fail_queue(pc, &pc->pc_recv_queue, &fl);
        linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
    }
    if (pc != nullptr && pc->pc_pxi != nullptr) {
        PxInfo_t *pxi = pc->pc_pxi;
        MountInfo_t *mi = pxi->px_mi;
        bool wasactive = false;
        linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
        ListHdr_t *on = HdrNode(&pc->pc_link);
        if (on != nullptr) {
            // A pending connection is just unlinked. px_num_activated falls only for PC_ACTIVE,
            // which pairs with the increment in ActivateProxyConnection.
            if (PxConFlags(pc) & PC_ACTIVE) {
                ZR_KASSERT(on == &pxi->px_activecon.fp_hdr && pxi->px_num_activated > 0);
                pxi->px_num_activated--;
                wasactive = true;
            }
            // Counted down at the block's last release, after its frees.
            RemoveNode(on, &pc->pc_link);
        }
        if (client && !(pxi->px_flags & PXI_SHUTDOWN) && !client_gone()) {
            // A zero count brings the rescan interval back to 10 seconds at most, and the signal
            // makes PxClntReconCheck run a full round without waiting for it.
            pxi->px_reconcnt = 0;
            ZrBcastSignal(&pxi->px_connectlock);
        }
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        if (wasactive)
            PxCountActive(-1);
    }
    // Listeners withdraw their registration and servers refill their
    // backlog.
    if (fcflags & (FC_PXLISTEN | FC_PXSRVCON))
        PxSrvConShutdown(fc, pc, fcflags);
    linuxif_spinlock_irqsave(&f_sb->sb_spinlock, &fl);
    f_sb->sb_flags |= SB_DEAD;
    linuxif_spinunlock_irqrestore(&f_sb->sb_spinlock, fl);
    ShutdownFsmcon(fc);
    SbRele(f_sb, __FILE__, __LINE__);
}

// Entered and left with the proxy lock held, but the lock is released in between, so list
// neighbours read before the call may be gone. It returns 0 also when the connection is already
// closing.
int PxConShutdown(PxInfo_t *f_pxi, linuxif_irqflags_t *f_fl, PxCon_t *f_pc, int f_op, uint32_t f_flags)
{
    ZR_KASSERT(f_flags & ITERATE_PXI_LOCK_PASS_DOWN);
    MountInfo_t *mi = f_pxi->px_mi;
    ZrSbCtl_t *sb = PxSb(f_pc);
    if (SbHold(sb, __FILE__, __LINE__) != ZR_OK)
        return 0;
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, *f_fl);
    if (f_op & PXCON_STOPIO) {
        linuxif_irqflags_t f2;
        linuxif_spinlock_irqsave(&f_pc->pc_spinlock, &f2);
        f_pc->pc_flags |= PC_SHUTDOWN;
        ZrBcastSignal(&f_pc->pc_outlock);
        linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, f2);
        (void)ZrSockStopIO(f_pc->pc_fsmcon);
    }
    if (f_op & PXCON_SHUTDOWN)
        SbShutdown(sb);
    SbRele(sb, __FILE__, __LINE__);
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, f_fl);
    return 0;
}

static int shutdown_one(PxInfo_t *f_pxi, linuxif_irqflags_t *f_fl, void *f_entry, void *f_arg, uint32_t f_flags)
{
    return PxConShutdown(f_pxi, f_fl, static_cast<PxCon_t *>(f_entry),
                         static_cast<int>(reinterpret_cast<intptr_t>(f_arg)), f_flags);
}

void ShutdownAllPxcon(PxInfo_t *f_pxi, int f_op, int f_server)
{
    void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(f_op));
    (void)IteratePxList(f_pxi, &f_pxi->px_activecon, nullptr, shutdown_one, arg, ITERATE_PXI_LOCK_PASS_DOWN);
    (void)IteratePxList(f_pxi, &f_pxi->px_pendcon, nullptr, shutdown_one, arg, ITERATE_PXI_LOCK_PASS_DOWN);
    if (f_server)
        (void)IteratePxList(f_pxi, &f_pxi->px_listeners, nullptr, PxServerShutdown, arg, ITERATE_PXI_LOCK_PASS_DOWN);
}

// ---------------------------------------------------------------------------
// Handshake.

void ActivateProxyConnection(PxInfo_t *f_pxi, PxCon_t *f_pc)
{
    MountInfo_t *mi = f_pxi->px_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    // Only a pending connection that is not shut down becomes active: a
    // repeated answer changes nothing.
    uint32_t pcf = PxConFlags(f_pc);
    if (!(pcf & PC_PENDING) || (pcf & PC_SHUTDOWN) ||
        HdrNode(&f_pc->pc_link) != &f_pxi->px_pendcon.fp_hdr) {
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        return;
    }
    // List, flag and counter change in one lock hold because SbShutdown asserts that an active
    // connection is on the active list and counted.
    RemoveNode(&f_pxi->px_pendcon.fp_hdr, &f_pc->pc_link);
    AppendNode(&f_pxi->px_activecon.fp_hdr, &f_pc->pc_link);
    PxConFlagsChange(f_pc, PC_ACTIVE, PC_PENDING);
    f_pxi->px_num_activated++;
    // The others lose their history too, so the newcomer is compared on equal terms instead of
    // against weights learned earlier.
    PxLoadBalanceReset(f_pxi);
    ZrBcastRelease(&f_pxi->px_waitlock);
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    PxCountActive(1);
}

ZrError_t ProcessPxConnect(PxInfo_t *f_pxi, FsmConnection_t *f_fsmcon, const uint8_t *f_msg)
{
    auto *pc = static_cast<PxCon_t *>(f_fsmcon->fc_pxcon);
    char *text = static_cast<char *>(zrZoneAlloc(46, ALLOC_NORM, rawZone));
    if (text == nullptr)
        return ZR_ENOMEM;
    zrfsmsg_t h;
    ProxyConnectH_t c;
    ZrError_t err = ZR_OK;
    if (PxConnectDecode(f_msg, PX_CONNECT_SIZE, &h, &c) != 0 || pc == nullptr) {
        err = ZR_ENOTCONN;
    } else {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
        linuxif_memcpy(pc->pc_remote_id, c.pc_id, sizeof pc->pc_remote_id);
        pc->pc_caps = c.pc_caps;
        linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
        ZrInetNtoA(text, c.pc_id);
        ZRTRACE(proxy_con_log, 0x2, "connect from %s caps 0x%x", text, c.pc_caps);
        // On a client this message is the server's answer. With PX_CAP_HOLD the connection stays
        // pending until a later connect message comes without that bit.
        if (FsmConFlags(f_fsmcon) & FC_PXCLNTCON) {
            if (!(c.pc_caps & PX_CAP_HOLD))
                ActivateProxyConnection(f_pxi, pc);
        } else {
            // A server answers only a client that holds the site key (when
            // one is set) and that the manager lists.
            err = PxAuthServe(f_fsmcon, c.pc_caps);
            // Each step runs only if the one before succeeded, so a refused client gets no answer.
            // PxAuthServe reads its token straight from the socket, past the carry of read_next,
            // so a client must send nothing between its connect message and the challenge.
            if (err == ZR_OK)
                err = PxSrvAdmit(f_pxi, pc, c.pc_id);
            if (err == ZR_OK)
                err = SendPxConnect(f_fsmcon, f_pxi, 1);
        }
    }
    zrZoneFree(text, 46, rawZone);
    return err;
}

int OneGoodCon(FpHdr_t *f_list)
{
    // The walk takes no list lock, so the caller holds the proxy lock, as WaitForPxCon does.
    for (Link_t *l = f_list->fp_hdr.h_first; l != nullptr; l = l->n_next) {
        auto *pc = static_cast<PxCon_t *>(l->n_data);
        if (pc == nullptr || pc->pc_fsmcon == nullptr)
            continue;
        ZrSbCtl_t *sb = PxSb(pc);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&sb->sb_spinlock, &fl);
        bool good = (sb->sb_flags & (SB_CLOSE | kSbFailed)) == 0;
        linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
        if (good)
            return 1;
    }
    return 0;
}

ZrError_t WaitForPxCon(MountInfo_t *f_mi, PxInfo_t *f_pxi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    // The condition is tested again after each wake-up, as the connection that caused it may be
    // gone by then. A good connection is looked for before the shut-down flag, so it wins if both
    // hold.
    for (;;) {
        if (OneGoodCon(&f_pxi->px_activecon)) {
            linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
            return ZR_OK;
        }
        if (f_pxi->px_flags & PXI_SHUTDOWN) {
            linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
            return ZR_EHOSTUNREACH;
        }
        ZrError_t w = ZrBcastWait(&f_pxi->px_waitlock, 0, &f_mi->mi_px_spinlock, fl, 1);
        if (w != ZR_OK)
            return w;
        linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    }
}

// ---------------------------------------------------------------------------
// Receiving.

// One receive on the connection's socket into dst: all room bytes when
// whole, else what has arrived of them. 0 with *n > 0, or the error (a
// closed stream is ZR_ENOTCONN).
static ZrError_t recv_once(FsmConnection_t *f_fsmcon, uint8_t *f_dst, uint32_t f_room, bool f_whole, uint32_t *f_n)
{
    SockInstance_t *inst;
    if (ZrRefSock(f_fsmcon, &inst) != ZR_OK)
        return ZR_ENOTCONN;
    *f_n = 0;
    ZrError_t err = ZR_ENOTCONN;
    if (inst->si_socket != nullptr)
        err = f_whole ? MdSockRecv(inst->si_socket, f_dst, f_room, f_n)
                      : MdSockRecvSome(inst->si_socket, f_dst, f_room, f_n);
    (void)ZrDeRefSock(f_fsmcon, inst);
    // Success with no bytes means that the peer closed the stream. A request for zero bytes would
    // look the same, and the callers avoid it by looping only while something is missing.
    if (err == ZR_OK && *f_n == 0)
        err = ZR_ENOTCONN;
    return err;
}

ZrError_t PxRecvExact(FsmConnection_t *f_fsmcon, uint8_t *f_buf, uint32_t f_len)
{
    for (uint32_t got = 0, n; got < f_len; got += n) {
        ZrError_t err = recv_once(f_fsmcon, f_buf + got, f_len - got, true, &n);
        if (err != ZR_OK)
            return err;
    }
    return ZR_OK;
}

// At least need bytes of the message in carry, reading no further than
// its first PX_IOREQ_SIZE bytes.
static ZrError_t fill_carry(FsmConnection_t *f_fsmcon, PxRxCarry_t *f_carry, uint32_t f_need)
{
    // Asks for the whole rest of the buffer but settles for f_need, which saves receives when more
    // has already arrived. The limit of PX_IOREQ_SIZE leaves the data behind a request header in
    // the socket.
    for (uint32_t n; f_carry->rc_have < f_need; f_carry->rc_have += n) {
        ZrError_t err = recv_once(f_fsmcon, f_carry->rc_buf + f_carry->rc_have,
                                  uint32_t{PX_IOREQ_SIZE} - f_carry->rc_have, false, &n);
        if (err != ZR_OK)
            return err;
    }
    return ZR_OK;
}

// Takes len bytes off the front of carry into dst.
static void take_carry(PxRxCarry_t *f_carry, uint8_t *f_dst, uint32_t f_len)
{
    // With 100 bytes held and 60 taken, the last 40 move to the front. The ranges can overlap,
    // hence memmove; f_len must not exceed rc_have, or the count wraps.
    linuxif_memcpy(f_dst, f_carry->rc_buf, f_len);
    f_carry->rc_have -= f_len;
    if (f_carry->rc_have != 0)
        linuxif_memmove(f_carry->rc_buf, f_carry->rc_buf + f_len, f_carry->rc_have);
}

static ZrError_t read_next(PxInfo_t *pxi, FsmConnection_t *fsmcon, uint8_t *buf, PxRxCarry_t *carry);

ZrError_t PxReadNext(PxInfo_t *f_pxi, FsmConnection_t *f_fsmcon, uint8_t *f_buf)
{
    return read_next(f_pxi, f_fsmcon, f_buf, nullptr);
}

// f_carry belongs to one connection and has to be passed again on the next call, as it may hold
// the start of the following message.
ZrError_t PxReadNextCarry(PxInfo_t *f_pxi, FsmConnection_t *f_fsmcon, uint8_t *f_buf, PxRxCarry_t *f_carry)
{
    return read_next(f_pxi, f_fsmcon, f_buf, f_carry);
}

// Exactly len bytes of the stream into dst: from carry when there is one.
static ZrError_t recv_exact(FsmConnection_t *f_fsmcon, PxRxCarry_t *f_carry, uint32_t f_at, uint8_t *f_dst,
                            uint32_t f_len)
{
    // With a carry the bytes are copied and stay there; f_at is their offset from the start of the
    // message, and take_carry removes the message once it is complete. Without one the stream
    // position does that job and f_at is unused.
    if (f_carry == nullptr)
        return PxRecvExact(f_fsmcon, f_dst, f_len);
    ZR_KASSERT(f_at + f_len <= PX_IOREQ_SIZE);
    ZrError_t err = fill_carry(f_fsmcon, f_carry, f_at + f_len);
    if (err == ZR_OK)
        linuxif_memcpy(f_dst, f_carry->rc_buf + f_at, f_len);
    return err;
}

// Returns one I/O request header of PX_IOREQ_SIZE bytes in f_buf, which must have that room.
// Connect messages are handled on the way and the loop goes on to the next message; a bad marker
// or unknown subtype ends with ZR_ENOTCONN.
static ZrError_t read_next(PxInfo_t *f_pxi, FsmConnection_t *f_fsmcon, uint8_t *f_buf, PxRxCarry_t *f_carry)
{
    const char *role = (FsmConFlags(f_fsmcon) & FC_PXCLNTCON) ? "Server" : "Client";
    // A client that announced the site key first answers the server's
    // challenge: nothing else comes before it.
    auto *pc = static_cast<PxCon_t *>(f_fsmcon->fc_pxcon);
    if (pc != nullptr && (FsmConFlags(f_fsmcon) & FC_PXCLNTCON)) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
        // Test and clear happen in one lock hold, so the challenge is answered once. PxAuthClient
        // reads straight from the socket, so the carry must still be empty at this point.
        bool wait = (pc->pc_flags & PC_AUTHWAIT) != 0;
        pc->pc_flags &= ~PC_AUTHWAIT;
        linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
        if (wait) {
            ZrError_t err = PxAuthClient(f_fsmcon);
            if (err != ZR_OK)
                return err;
        }
    }
    for (;;) {
        ZrError_t err = recv_exact(f_fsmcon, f_carry, 0, f_buf, ZRFSMSG_HDR_SIZE);
        if (err != ZR_OK)
            return err;
        zrfsmsg_t h;
        if (zrfsmsg_decode(f_buf, ZRFSMSG_HDR_SIZE, &h) != ZRFSMSG_OK) {
            sLog(4, "ZRFS: Invalid msg marker from Disk Proxy %s at %s, disconnecting", role, f_fsmcon->fc_ipaddr);
            return ZR_ENOTCONN;
        }
        if (h.subtype == PX_SUBTYPE_CONNECT) {
            uint8_t msg[PX_CONNECT_SIZE];
            linuxif_memcpy(msg, f_buf, ZRFSMSG_HDR_SIZE);
            err = recv_exact(f_fsmcon, f_carry, ZRFSMSG_HDR_SIZE, msg + ZRFSMSG_HDR_SIZE,
                             uint32_t{PX_CONNECT_SIZE} - ZRFSMSG_HDR_SIZE);
            // Copies the complete message again and, above all, drops it from the carry, so the
            // next round starts at a message boundary.
            if (err == ZR_OK && f_carry != nullptr)
                take_carry(f_carry, msg, PX_CONNECT_SIZE);
            if (err == ZR_OK)
                err = ProcessPxConnect(f_pxi, f_fsmcon, msg);
            if (err != ZR_OK)
                return err;
            continue;
        }
        if (h.subtype == PX_SUBTYPE_IO_WRITE || h.subtype == PX_SUBTYPE_IO_READ) {
            err = recv_exact(f_fsmcon, f_carry, ZRFSMSG_HDR_SIZE, f_buf + ZRFSMSG_HDR_SIZE,
                             uint32_t{PX_IOREQ_SIZE} - ZRFSMSG_HDR_SIZE);
            if (err == ZR_OK && f_carry != nullptr)
                take_carry(f_carry, f_buf, PX_IOREQ_SIZE);
            return err;
        }
        sLog(4, "ZRFS: Invalid message subtype %d from Disk Proxy %s at %s, disconnecting", h.subtype, role,
             f_fsmcon->fc_ipaddr);
        return ZR_ENOTCONN;
    }
}

// ---------------------------------------------------------------------------
// Opening a client connection.

static void client_output_thread(void *f_fsmcon) { PxClientOutput(static_cast<FsmConnection_t *>(f_fsmcon)); }
static void client_input_thread(void *f_fsmcon) { PxClientInput(static_cast<FsmConnection_t *>(f_fsmcon)); }

// Opens one connection: socket, record, place on the pending list, connect message, two threads.
// ZR_OK means that the message went out and the threads are queued, not that the connection is
// active; that waits for the server's answer. *f_pcp comes without a reference of its own. f_disks
// is taken over once the record exists; on earlier errors it stays with the caller.
ZrError_t PxClntConnect(PxInfo_t *f_pxi, const PxIpAddr_t *f_remaddr, const ProxyNicArgs_t *f_nic, uint16_t f_server_id,
                        ListHdr_t *f_disks, PxCon_t **f_pcp)
{
    MountInfo_t *mi = f_pxi->px_mi;
    if (f_pcp != nullptr)
        *f_pcp = nullptr;
    ZrError_t err = PxIoDmonChk(f_pxi, 1);
    if (err != ZR_OK)
        return err;
    FsmConnection_t *fc = nullptr;
    err = AllocPxFsmCon(mi, "(pxclnt)", f_nic, &fc);
    if (err != ZR_OK)
        return err;
    int af = PxV4Mapped(&f_remaddr->pa_addr) ? LINUXIF_AF_INET : LINUXIF_AF_INET6;
    (void)ZrSockInit(fc->fc_sock, af, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    // The transfer size of the connection is the server's: a request never
    // exceeds one of its receive buffers.
    err = ZrSockCreateWithOptions(fc, &f_nic->pn_nicip, fsports_minport, fsports_maxport, f_nic->pn_sbsize,
                                  f_nic->pn_sbcount);
    if (err != ZR_OK) {
        FsmConFlagsChange(fc, FC_ZRFS_SHUTDOWN, 0);
        FreeFsmCon(fc);
        return err;
    }
    ZrSbCtl_t *sb = &fc->fc_sock->s_sbctl;
    PxCon_t *pc = nullptr;
    err = AllocPxCon(f_pxi, fc, f_nic, &pc);
    if (err != ZR_OK) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&sb->sb_spinlock, &fl);
        // Without a connection record the block is closed by hand: the flags and the zero count
        // bring it to the state in which SbRele would have called SbRelease.
        sb->sb_flags |= SB_CLOSE | SB_DEAD;
        sb->sb_refcnt = 0;
        linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
        ShutdownFsmcon(fc);
        SbRelease(sb);
        return err;
    }
    SetPxCon(fc, pc);
    if (f_disks != nullptr)
        PxUpdateDisks(pc, f_disks);
    pc->pc_remaddr = *f_remaddr;
    pc->pc_server_id = f_server_id;
    // pending_check measures its 45 seconds from here.
    pc->pc_create_time = zrGetPerfTime();
    fc->fc_remoteaddress = f_remaddr->pa_addr;
    fc->fc_remoteport = f_remaddr->pa_port;
    ZrInetNtoA(fc->fc_ipaddr, f_remaddr->pa_addr.s6_addr);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    // The shut-down test and the listing share one lock hold, so a connection does not join the
    // pending list once PXI_SHUTDOWN is seen. PC_COUNTED goes with the increment, as SbRele counts
    // down only connections that carry it.
    bool down = (f_pxi->px_flags & PXI_SHUTDOWN) != 0;
    if (!down) {
        PxConFlagsChange(pc, PC_PENDING | PC_COUNTED, 0);
        AppendNode(&f_pxi->px_pendcon.fp_hdr, &pc->pc_link);
        f_pxi->px_num_connections++;
    }
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    err = down ? ZR_EHOSTUNREACH
               : ZrSockConnectTimeout(fc, &f_remaddr->pa_addr, f_remaddr->pa_port, f_nic->pn_windowsize,
                                      f_nic->pn_connecttimeout);
    if (err == ZR_OK) {
        (void)MdSockGetLocalAddr(fc, &fc->fc_localaddress, &fc->fc_localport);
        // Sent before the threads are queued, so neither of them can put anything on the stream
        // ahead of the connect message.
        err = SendPxConnect(fc, f_pxi, 0);
    }
    // Each thread holds a block reference, released at its end.
    for (int i = 0; i < 2 && err == ZR_OK; i++) {
        // Taken before the thread is queued, since it may run to its end at once; if queuing
        // fails, the reference is given back here.
        err = SbHold(sb, __FILE__, __LINE__);
        if (err != ZR_OK)
            break;
        err = _DebugDmonEnqReq(&mi->mi_dmonpxrxq, reinterpret_cast<dmonfunc_t>(i == 0 ? client_output_thread
                                                                                         : client_input_thread),
                               i == 0 ? "PxClientOutput" : "PxClientInput", 1, fc, nullptr, nullptr, nullptr);
        if (err != ZR_OK)
            SbRele(sb, __FILE__, __LINE__);
    }
    // SbShutdown drops the reference of the open state and the release below the creator's; a
    // first thread already queued still holds its own, so the block outlives this call until that
    // is released.
    if (err != ZR_OK)
        SbShutdown(sb);
    else if (f_pcp != nullptr)
        *f_pcp = pc;
    // The creator's reference.
    SbRele(sb, __FILE__, __LINE__);
    return err;
}
