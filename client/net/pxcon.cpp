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
void fail_queue(PxCon_t *pc, ListHdr_t *q, linuxif_irqflags_t *fl)
{
    while (!EmptyList(q)) {
        auto *req = static_cast<PxReq_t *>(q->h_first->n_data);
        req->p_req.iq_ioerror = ZR_ENOTCONN;
        (void)PxRmLists(pc, req);
        linuxif_spinunlock_irqrestore(&pc->pc_spinlock, *fl);
        iodesc_completion(req->p_zrbp->zrb_ioptr, 0, ZR_ENOTCONN, IO_RETRY);
        linuxif_spinlock_irqsave(&pc->pc_spinlock, fl);
    }
}

} // namespace

ZrSbCtl_t *PxSb(PxCon_t *pc) { return &pc->pc_fsmcon->fc_sock->s_sbctl; }

// ---------------------------------------------------------------------------
// Records.

ZrError_t AllocPxFsmCon(MountInfo_t *mi, const char *name, const ProxyNicArgs_t *nicargs, FsmConnection_t **fsmconp)
{
    ZrError_t err = AllocFsmCon(nullptr, fsmconp);
    if (err != ZR_OK)
        return err;
    FsmConnection_t *fc = *fsmconp;
    fc->fc_timeoutus = nicargs->pn_xfertimeout;
    fc->fc_mi = mi;
    linuxif_strncpy(fc->fc_fsname, name, sizeof fc->fc_fsname - 1);
    if (mi != nullptr)
        fc->fc_flags |= (mi->mi_mnt_opt & MI_OPT_PXCLIENT) ? FC_PXCLNTCON : FC_PXSRVCON;
    return ZR_OK;
}

ZrError_t AllocPxCon(PxInfo_t *pxi, FsmConnection_t *fsmcon, const ProxyNicArgs_t *nic, PxCon_t **pcp)
{
    ZR_KASSERT(nic != nullptr);
    *pcp = nullptr;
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
    pc->pc_nicargs = *nic;
    pc->pc_pxi = pxi;
    pc->pc_fsmcon = fsmcon;
    pc->pc_path_weight = 128;
    pc->pc_path_multiplier = 1;
    fsmcon->fc_pxcon = pc;
    ZrSplayInit(&pc->pc_splayreq, nullptr, 2);
    *pcp = pc;
    return ZR_OK;
}

void FreePxCon(void *pxcon)
{
    auto *pc = static_cast<PxCon_t *>(pxcon);
    if (pc == nullptr)
        return;
    ZR_KASSERT(HdrNode(&pc->pc_link) == nullptr);
    ZR_KASSERT(EmptyList(&pc->pc_send_queue) && EmptyList(&pc->pc_recv_queue));
    ZrBcastDestroy(&pc->pc_outlock);
    PxUpdateDisks(pc, nullptr);
    pc->pc_flags |= PC_FREED;
    zrZoneFree(pc, sizeof *pc, rawZone);
}

// ---------------------------------------------------------------------------
// Socket-control-block references.

ZrError_t SbHold(ZrSbCtl_t *sb, const char *src, int line)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&sb->sb_spinlock, &fl);
    if (sb->sb_flags & SB_CLOSE) {
        linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
        return ZR_ENOTCONN;
    }
    sb->sb_refcnt++;
    linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
    ZRTRACE(proxy_con_log, 0x4, "SbHold %p %s:%d", static_cast<void *>(sb), src, line);
    return ZR_OK;
}

void SbRele(ZrSbCtl_t *sb, const char *src, int line)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&sb->sb_spinlock, &fl);
    ZR_KASSERT(sb->sb_refcnt > 0);
    bool last = --sb->sb_refcnt == 0;
    ZR_KASSERT(!last || (sb->sb_flags & SB_CLOSE));
    auto *pc = static_cast<PxCon_t *>(last ? sb->sb_pxcon : nullptr);
    linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
    ZRTRACE(proxy_con_log, 0x4, "SbRele %p %s:%d", static_cast<void *>(sb), src, line);
    if (!last)
        return;
    // A counted connection keeps the unmount waiting until its memory is
    // gone; the count keeps the proxy context, so pxi outlives the frees.
    PxInfo_t *pxi = pc != nullptr && (PxConFlags(pc) & PC_COUNTED) ? pc->pc_pxi : nullptr;
    SbRelease(sb);
    if (pxi == nullptr)
        return;
    MountInfo_t *mi = pxi->px_mi;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    ZR_KASSERT(pxi->px_num_connections > 0);
    if (--pxi->px_num_connections == 0 && (pxi->px_flags & PXI_UMOUNTWAIT))
        ZrBcastSignal(&pxi->px_shutdown);
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
}

void ShutdownFsmcon(FsmConnection_t *fsmcon)
{
    FsmConFlagsChange(fsmcon, FC_ZRFS_SHUTDOWN, FC_CONNECTED);
    (void)ZrSockClose(fsmcon);
}

uint32_t PxConFlags(PxCon_t *pc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
    uint32_t f = pc->pc_flags;
    linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
    return f;
}

void PxConFlagsChange(PxCon_t *pc, uint32_t set, uint32_t clear)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
    pc->pc_flags = (pc->pc_flags & ~clear) | set;
    linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
}

void SbShutdown(ZrSbCtl_t *sb)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&sb->sb_spinlock, &fl);
    if (sb->sb_flags & SB_CLOSE) {
        linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
        return;
    }
    sb->sb_flags |= SB_CLOSE;
    FsmConnection_t *fc = sb->sb_fsmcon;
    auto *pc = static_cast<PxCon_t *>(sb->sb_pxcon);
    linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
    uint64_t fcflags = FsmConFlags(fc);
    bool client = !(fcflags & (FC_PXLISTEN | FC_PXSRVCON));

    if (client && pc != nullptr) {
        linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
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
            if (PxConFlags(pc) & PC_ACTIVE) {
                ZR_KASSERT(on == &pxi->px_activecon.fp_hdr && pxi->px_num_activated > 0);
                pxi->px_num_activated--;
                wasactive = true;
            }
            // Counted down at the block's last release, after its frees.
            RemoveNode(on, &pc->pc_link);
        }
        if (client && !(pxi->px_flags & PXI_SHUTDOWN) && !client_gone()) {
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
    linuxif_spinlock_irqsave(&sb->sb_spinlock, &fl);
    sb->sb_flags |= SB_DEAD;
    linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
    ShutdownFsmcon(fc);
    SbRele(sb, __FILE__, __LINE__);
}

int PxConShutdown(PxInfo_t *pxi, linuxif_irqflags_t *fl, PxCon_t *pc, int op, uint32_t flags)
{
    ZR_KASSERT(flags & ITERATE_PXI_LOCK_PASS_DOWN);
    MountInfo_t *mi = pxi->px_mi;
    ZrSbCtl_t *sb = PxSb(pc);
    if (SbHold(sb, __FILE__, __LINE__) != ZR_OK)
        return 0;
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, *fl);
    if (op & PXCON_STOPIO) {
        linuxif_irqflags_t f2;
        linuxif_spinlock_irqsave(&pc->pc_spinlock, &f2);
        pc->pc_flags |= PC_SHUTDOWN;
        ZrBcastSignal(&pc->pc_outlock);
        linuxif_spinunlock_irqrestore(&pc->pc_spinlock, f2);
        (void)ZrSockStopIO(pc->pc_fsmcon);
    }
    if (op & PXCON_SHUTDOWN)
        SbShutdown(sb);
    SbRele(sb, __FILE__, __LINE__);
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, fl);
    return 0;
}

static int shutdown_one(PxInfo_t *pxi, linuxif_irqflags_t *fl, void *entry, void *arg, uint32_t flags)
{
    return PxConShutdown(pxi, fl, static_cast<PxCon_t *>(entry), static_cast<int>(reinterpret_cast<intptr_t>(arg)),
                         flags);
}

void ShutdownAllPxcon(PxInfo_t *pxi, int op, int server)
{
    void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(op));
    (void)IteratePxList(pxi, &pxi->px_activecon, nullptr, shutdown_one, arg, ITERATE_PXI_LOCK_PASS_DOWN);
    (void)IteratePxList(pxi, &pxi->px_pendcon, nullptr, shutdown_one, arg, ITERATE_PXI_LOCK_PASS_DOWN);
    if (server)
        (void)IteratePxList(pxi, &pxi->px_listeners, nullptr, PxServerShutdown, arg, ITERATE_PXI_LOCK_PASS_DOWN);
}

// ---------------------------------------------------------------------------
// Handshake.

void ActivateProxyConnection(PxInfo_t *pxi, PxCon_t *pc)
{
    MountInfo_t *mi = pxi->px_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    // Only a pending connection that is not shut down becomes active: a
    // repeated answer changes nothing.
    uint32_t pcf = PxConFlags(pc);
    if (!(pcf & PC_PENDING) || (pcf & PC_SHUTDOWN) ||
        HdrNode(&pc->pc_link) != &pxi->px_pendcon.fp_hdr) {
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        return;
    }
    RemoveNode(&pxi->px_pendcon.fp_hdr, &pc->pc_link);
    AppendNode(&pxi->px_activecon.fp_hdr, &pc->pc_link);
    PxConFlagsChange(pc, PC_ACTIVE, PC_PENDING);
    pxi->px_num_activated++;
    PxLoadBalanceReset(pxi);
    ZrBcastRelease(&pxi->px_waitlock);
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    PxCountActive(1);
}

ZrError_t ProcessPxConnect(PxInfo_t *pxi, FsmConnection_t *fsmcon, const uint8_t *msg)
{
    auto *pc = static_cast<PxCon_t *>(fsmcon->fc_pxcon);
    char *text = static_cast<char *>(zrZoneAlloc(46, ALLOC_NORM, rawZone));
    if (text == nullptr)
        return ZR_ENOMEM;
    zrfsmsg_t h;
    ProxyConnectH_t c;
    ZrError_t err = ZR_OK;
    if (PxConnectDecode(msg, PX_CONNECT_SIZE, &h, &c) != 0 || pc == nullptr) {
        err = ZR_ENOTCONN;
    } else {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
        linuxif_memcpy(pc->pc_remote_id, c.pc_id, sizeof pc->pc_remote_id);
        pc->pc_caps = c.pc_caps;
        linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
        ZrInetNtoA(text, c.pc_id);
        ZRTRACE(proxy_con_log, 0x2, "connect from %s caps 0x%x", text, c.pc_caps);
        if (FsmConFlags(fsmcon) & FC_PXCLNTCON) {
            if (!(c.pc_caps & PX_CAP_HOLD))
                ActivateProxyConnection(pxi, pc);
        } else {
            // A server answers only a client that holds the site key (when
            // one is set) and that the manager lists.
            err = PxAuthServe(fsmcon, c.pc_caps);
            if (err == ZR_OK)
                err = PxSrvAdmit(pxi, pc, c.pc_id);
            if (err == ZR_OK)
                err = SendPxConnect(fsmcon, pxi, 1);
        }
    }
    zrZoneFree(text, 46, rawZone);
    return err;
}

int OneGoodCon(FpHdr_t *list)
{
    for (Link_t *l = list->fp_hdr.h_first; l != nullptr; l = l->n_next) {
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

ZrError_t WaitForPxCon(MountInfo_t *mi, PxInfo_t *pxi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    for (;;) {
        if (OneGoodCon(&pxi->px_activecon)) {
            linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
            return ZR_OK;
        }
        if (pxi->px_flags & PXI_SHUTDOWN) {
            linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
            return ZR_EHOSTUNREACH;
        }
        ZrError_t w = ZrBcastWait(&pxi->px_waitlock, 0, &mi->mi_px_spinlock, fl, 1);
        if (w != ZR_OK)
            return w;
        linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    }
}

// ---------------------------------------------------------------------------
// Receiving.

// One receive on the connection's socket into dst: all room bytes when
// whole, else what has arrived of them. 0 with *n > 0, or the error (a
// closed stream is ZR_ENOTCONN).
static ZrError_t recv_once(FsmConnection_t *fsmcon, uint8_t *dst, uint32_t room, bool whole, uint32_t *n)
{
    SockInstance_t *inst;
    if (ZrRefSock(fsmcon, &inst) != ZR_OK)
        return ZR_ENOTCONN;
    *n = 0;
    ZrError_t err = ZR_ENOTCONN;
    if (inst->si_socket != nullptr)
        err = whole ? MdSockRecv(inst->si_socket, dst, room, n) : MdSockRecvSome(inst->si_socket, dst, room, n);
    (void)ZrDeRefSock(fsmcon, inst);
    if (err == ZR_OK && *n == 0)
        err = ZR_ENOTCONN;
    return err;
}

ZrError_t PxRecvExact(FsmConnection_t *fsmcon, uint8_t *buf, uint32_t len)
{
    for (uint32_t got = 0, n; got < len; got += n) {
        ZrError_t err = recv_once(fsmcon, buf + got, len - got, true, &n);
        if (err != ZR_OK)
            return err;
    }
    return ZR_OK;
}

// At least need bytes of the message in carry, reading no further than
// its first PX_IOREQ_SIZE bytes.
static ZrError_t fill_carry(FsmConnection_t *fsmcon, PxRxCarry_t *carry, uint32_t need)
{
    for (uint32_t n; carry->rc_have < need; carry->rc_have += n) {
        ZrError_t err = recv_once(fsmcon, carry->rc_buf + carry->rc_have, uint32_t{PX_IOREQ_SIZE} - carry->rc_have,
                                  false, &n);
        if (err != ZR_OK)
            return err;
    }
    return ZR_OK;
}

// Takes len bytes off the front of carry into dst.
static void take_carry(PxRxCarry_t *carry, uint8_t *dst, uint32_t len)
{
    linuxif_memcpy(dst, carry->rc_buf, len);
    carry->rc_have -= len;
    if (carry->rc_have != 0)
        linuxif_memmove(carry->rc_buf, carry->rc_buf + len, carry->rc_have);
}

static ZrError_t read_next(PxInfo_t *pxi, FsmConnection_t *fsmcon, uint8_t *buf, PxRxCarry_t *carry);

ZrError_t PxReadNext(PxInfo_t *pxi, FsmConnection_t *fsmcon, uint8_t *buf)
{
    return read_next(pxi, fsmcon, buf, nullptr);
}

ZrError_t PxReadNextCarry(PxInfo_t *pxi, FsmConnection_t *fsmcon, uint8_t *buf, PxRxCarry_t *carry)
{
    return read_next(pxi, fsmcon, buf, carry);
}

// Exactly len bytes of the stream into dst: from carry when there is one.
static ZrError_t recv_exact(FsmConnection_t *fsmcon, PxRxCarry_t *carry, uint32_t at, uint8_t *dst, uint32_t len)
{
    if (carry == nullptr)
        return PxRecvExact(fsmcon, dst, len);
    ZR_KASSERT(at + len <= PX_IOREQ_SIZE);
    ZrError_t err = fill_carry(fsmcon, carry, at + len);
    if (err == ZR_OK)
        linuxif_memcpy(dst, carry->rc_buf + at, len);
    return err;
}

static ZrError_t read_next(PxInfo_t *pxi, FsmConnection_t *fsmcon, uint8_t *buf, PxRxCarry_t *carry)
{
    const char *role = (FsmConFlags(fsmcon) & FC_PXCLNTCON) ? "Server" : "Client";
    // A client that announced the site key first answers the server's
    // challenge: nothing else comes before it.
    auto *pc = static_cast<PxCon_t *>(fsmcon->fc_pxcon);
    if (pc != nullptr && (FsmConFlags(fsmcon) & FC_PXCLNTCON)) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
        bool wait = (pc->pc_flags & PC_AUTHWAIT) != 0;
        pc->pc_flags &= ~PC_AUTHWAIT;
        linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
        if (wait) {
            ZrError_t err = PxAuthClient(fsmcon);
            if (err != ZR_OK)
                return err;
        }
    }
    for (;;) {
        ZrError_t err = recv_exact(fsmcon, carry, 0, buf, ZRFSMSG_HDR_SIZE);
        if (err != ZR_OK)
            return err;
        zrfsmsg_t h;
        if (zrfsmsg_decode(buf, ZRFSMSG_HDR_SIZE, &h) != ZRFSMSG_OK) {
            sLog(4, "ZRFS: Invalid msg marker from Disk Proxy %s at %s, disconnecting", role, fsmcon->fc_ipaddr);
            return ZR_ENOTCONN;
        }
        if (h.subtype == PX_SUBTYPE_CONNECT) {
            uint8_t msg[PX_CONNECT_SIZE];
            linuxif_memcpy(msg, buf, ZRFSMSG_HDR_SIZE);
            err = recv_exact(fsmcon, carry, ZRFSMSG_HDR_SIZE, msg + ZRFSMSG_HDR_SIZE,
                             uint32_t{PX_CONNECT_SIZE} - ZRFSMSG_HDR_SIZE);
            if (err == ZR_OK && carry != nullptr)
                take_carry(carry, msg, PX_CONNECT_SIZE);
            if (err == ZR_OK)
                err = ProcessPxConnect(pxi, fsmcon, msg);
            if (err != ZR_OK)
                return err;
            continue;
        }
        if (h.subtype == PX_SUBTYPE_IO_WRITE || h.subtype == PX_SUBTYPE_IO_READ) {
            err = recv_exact(fsmcon, carry, ZRFSMSG_HDR_SIZE, buf + ZRFSMSG_HDR_SIZE,
                             uint32_t{PX_IOREQ_SIZE} - ZRFSMSG_HDR_SIZE);
            if (err == ZR_OK && carry != nullptr)
                take_carry(carry, buf, PX_IOREQ_SIZE);
            return err;
        }
        sLog(4, "ZRFS: Invalid message subtype %d from Disk Proxy %s at %s, disconnecting", h.subtype, role,
             fsmcon->fc_ipaddr);
        return ZR_ENOTCONN;
    }
}

// ---------------------------------------------------------------------------
// Opening a client connection.

static void client_output_thread(void *fsmcon) { PxClientOutput(static_cast<FsmConnection_t *>(fsmcon)); }
static void client_input_thread(void *fsmcon) { PxClientInput(static_cast<FsmConnection_t *>(fsmcon)); }

ZrError_t PxClntConnect(PxInfo_t *pxi, const PxIpAddr_t *remaddr, const ProxyNicArgs_t *nic, uint16_t server_id,
                        ListHdr_t *disks, PxCon_t **pcp)
{
    MountInfo_t *mi = pxi->px_mi;
    if (pcp != nullptr)
        *pcp = nullptr;
    ZrError_t err = PxIoDmonChk(pxi, 1);
    if (err != ZR_OK)
        return err;
    FsmConnection_t *fc = nullptr;
    err = AllocPxFsmCon(mi, "(pxclnt)", nic, &fc);
    if (err != ZR_OK)
        return err;
    int af = PxV4Mapped(&remaddr->pa_addr) ? LINUXIF_AF_INET : LINUXIF_AF_INET6;
    (void)ZrSockInit(fc->fc_sock, af, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    // The transfer size of the connection is the server's: a request never
    // exceeds one of its receive buffers.
    err = ZrSockCreateWithOptions(fc, &nic->pn_nicip, fsports_minport, fsports_maxport, nic->pn_sbsize,
                                  nic->pn_sbcount);
    if (err != ZR_OK) {
        FsmConFlagsChange(fc, FC_ZRFS_SHUTDOWN, 0);
        FreeFsmCon(fc);
        return err;
    }
    ZrSbCtl_t *sb = &fc->fc_sock->s_sbctl;
    PxCon_t *pc = nullptr;
    err = AllocPxCon(pxi, fc, nic, &pc);
    if (err != ZR_OK) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&sb->sb_spinlock, &fl);
        sb->sb_flags |= SB_CLOSE | SB_DEAD;
        sb->sb_refcnt = 0;
        linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
        ShutdownFsmcon(fc);
        SbRelease(sb);
        return err;
    }
    SetPxCon(fc, pc);
    if (disks != nullptr)
        PxUpdateDisks(pc, disks);
    pc->pc_remaddr = *remaddr;
    pc->pc_server_id = server_id;
    pc->pc_create_time = zrGetPerfTime();
    fc->fc_remoteaddress = remaddr->pa_addr;
    fc->fc_remoteport = remaddr->pa_port;
    ZrInetNtoA(fc->fc_ipaddr, remaddr->pa_addr.s6_addr);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    bool down = (pxi->px_flags & PXI_SHUTDOWN) != 0;
    if (!down) {
        PxConFlagsChange(pc, PC_PENDING | PC_COUNTED, 0);
        AppendNode(&pxi->px_pendcon.fp_hdr, &pc->pc_link);
        pxi->px_num_connections++;
    }
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    err = down ? ZR_EHOSTUNREACH
               : ZrSockConnectTimeout(fc, &remaddr->pa_addr, remaddr->pa_port, nic->pn_windowsize,
                                      nic->pn_connecttimeout);
    if (err == ZR_OK) {
        (void)MdSockGetLocalAddr(fc, &fc->fc_localaddress, &fc->fc_localport);
        err = SendPxConnect(fc, pxi, 0);
    }
    // Each thread holds a block reference, released at its end.
    for (int i = 0; i < 2 && err == ZR_OK; i++) {
        err = SbHold(sb, __FILE__, __LINE__);
        if (err != ZR_OK)
            break;
        err = _DebugDmonEnqReq(&mi->mi_dmonpxrxq, reinterpret_cast<dmonfunc_t>(i == 0 ? client_output_thread
                                                                                         : client_input_thread),
                               i == 0 ? "PxClientOutput" : "PxClientInput", 1, fc, nullptr, nullptr, nullptr);
        if (err != ZR_OK)
            SbRele(sb, __FILE__, __LINE__);
    }
    if (err != ZR_OK)
        SbShutdown(sb);
    else if (pcp != nullptr)
        *pcp = pc;
    // The creator's reference.
    SbRele(sb, __FILE__, __LINE__);
    return err;
}
