// A proxy-server mount's listeners: one per enabled interface, registered
// with the manager, each with a stock of pre-made connections so that an
// accepted client is served at once, and registered again after the
// manager or the local port mapper changed.
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmrecon.h"
#include "client/net/zrpxsrv.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"

// Runs the serving side of a proxy mount, from its start to its shut-down. Set-up opens a socket
// for an interface, fills its stock, listens, registers, and last queues the accept loop. That
// loop moves a connection from the stock to the active list, ties the accepted socket to it and
// queues its receive thread. The listening connection's fc_spinlock guards its stock and count,
// and mi_px_spinlock guards the listener and active lists. Objects live by references on their
// socket block, so a hold is taken before an object is handed to a queued thread.
extern ModuleLogInfo_t proxy_subr_log;

static const char zr_srcfile[] = "client/net/pxlisten";

namespace {

// Adjusts the total that all listeners share, under its own lock because each stock is guarded by
// a different fc_spinlock. The sum is done in int so that a negative delta works: 5 with -1 gives
// 4. Callers run it after dropping fc_spinlock, so the total can trail the lists for a moment.
void count_backlog(int f_delta)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_iolock, &fl);
    FsList.fi_sb_bklg = static_cast<uint32_t>(static_cast<int>(FsList.fi_sb_bklg) + f_delta);
    linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
}

// Gives null for an iteration's place marker, so walkers test n_data before they use the result.
PxListener_t *sl_of(Link_t *f_l) { return static_cast<PxListener_t *>(f_l->n_data); }

// Returns a snapshot that holds only until the lock is dropped. The fill loops therefore call it
// again before each new connection.
uint32_t backlog_count(FsmConnection_t *f_listencon)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_listencon->fc_spinlock, &fl);
    uint32_t n = f_listencon->fc_numbacklog;
    linuxif_spinunlock_irqrestore(&f_listencon->fc_spinlock, fl);
    return n;
}

// The listener's settings as a connection's settings record.
void listener_nic(const PxListener_t *f_sl, ProxyNicArgs_t *f_nic)
{
    // Fields that the listener record does not carry stay zero in the result.
    linuxif_memset(f_nic, 0, sizeof *f_nic);
    f_nic->pn_nicip = f_sl->sl_addr.ip_addr;
    f_nic->pn_windowsize = f_sl->sl_windowsize;
    f_nic->pn_sbsize = f_sl->sl_sbsize;
    f_nic->pn_sbcount = f_sl->sl_sbcount;
    f_nic->pn_ndmons = f_sl->sl_ndmons;
    f_nic->pn_xfertimeout = f_sl->sl_xfertimeout;
    f_nic->pn_connecttimeout = f_sl->sl_connecttimeout;
    // The same bit that ProxyListenAll tests to see whether an interface is enabled.
    f_nic->pn_flags = 1;
}

// Adapts the queue's untyped arguments. Their order must match the request in ProxySetupListen:
// the listening connection first, then its listener record.
void accept_thread(void *f_a, void *f_b)
{
    PxAcceptConnections(static_cast<FsmConnection_t *>(f_a), static_cast<PxListener_t *>(f_b));
}
void refill_thread(void *f_a) { RefillBacklog(static_cast<MountInfo_t *>(f_a)); }

// Queues a refill of the stock; a failure only leaves it low until the next.
void queue_refill(MountInfo_t *f_mi)
{
    if (_DebugDmonEnqReq(&f_mi->mi_dmonpxq, reinterpret_cast<dmonfunc_t>(refill_thread), "RefillBacklog", 1, f_mi,
                         nullptr, nullptr, nullptr) != ZR_OK)
        ZRTRACE(proxy_subr_log, 0x2, "cannot queue a backlog refill");
}
void input_thread(void *f_a) { PxServerInput(static_cast<FsmConnection_t *>(f_a)); }

// Tears a new connection object down: through its block when that was
// initialised (its own reference and the creator's), else directly.
void drop_new_con(FsmConnection_t *f_fc)
{
    // Meant for a connection that no list or thread knows yet. The caller must not touch f_fc
    // after this returns.
    ZrSbCtl_t *sb = &f_fc->fc_sock->s_sbctl;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&sb->sb_spinlock, &fl);
    // The flag is copied under the lock, and the teardown then runs with the lock released.
    bool init = (sb->sb_flags & SB_INIT) != 0;
    linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
    if (init) {
        SbShutdown(sb);
        SbRele(sb, __FILE__, __LINE__);
    } else {
        ShutdownFsmcon(f_fc);
        FreeFsmCon(f_fc);
    }
}

bool set_socket_opts(FsmConnection_t *f_fc, uint32_t f_windowsize)
{
    SockInstance_t *inst;
    // The instance reference keeps the socket in place while its options are set.
    if (ZrRefSock(f_fc, &inst) != ZR_OK)
        return false;
    // A referenced instance can still be without a socket, which counts as failure. The result is
    // worked out before the reference goes, since inst must not be read after that.
    bool ok = inst->si_socket != nullptr && MdSockSetOpts(inst->si_socket, f_windowsize) == ZR_OK;
    (void)ZrDeRefSock(f_fc, inst);
    return ok;
}

} // namespace

// ---------------------------------------------------------------------------
// Registration with the manager.

ZrError_t FsmProxyReg(FsmConnection_t *f_fsmcon, const PxListener_t *f_sl, uint32_t f_op)
{
    // Builds one request from the listener's settings, with f_op choosing between registering and
    // withdrawing, then waits for the answer. The return value is either a local or sending error
    // or the error carried in the reply. Since it waits, callers must not hold a spinlock.
    if (f_fsmcon == nullptr)
        return ZR_ENOTCONN;
    ProxyIpInfo_t p = {};
    linuxif_memcpy(p.p_pxid, f_sl->sl_id, sizeof p.p_pxid);
    p.p_pxipaddr = f_sl->sl_addr.ip_addr;
    p.p_pxport = f_sl->sl_addr.ip_port;
    p.p_pxpmport = f_sl->sl_addr.ip_pmport;
    p.p_pxpmflags = f_sl->sl_addr.ip_pmflags;
    p.p_flags = f_op;
    p.p_windowsize = f_sl->sl_windowsize;
    p.p_sbsize = f_sl->sl_sbsize;
    p.p_sbcount = f_sl->sl_sbcount;
    p.p_ndmons = f_sl->sl_ndmons;
    p.p_xfertimeout = f_sl->sl_xfertimeout;
    p.p_connecttimeout = f_sl->sl_connecttimeout;
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    // Passed to SendFsmMsg by address, and the value it leaves is what cleanup_msgbufs gets.
    uint32_t flags = MSG_WAITREPLY;
    // Each step runs only while err is still ZR_OK, so the first failure falls through to the
    // shared cleanup. The cleanup can then be reached with rep still null.
    ZrError_t err = InitFsmRequest(&req, PX_REG_SIZE, 0, ReplyDataZone, PX_REG_TYPE, PX_REG_SUBTYPE);
    if (err == ZR_OK && zrfsmsg_put_body(ProxyIpInfoFields, p, req->mb_msgaddr, req->mb_msglen, PX_REG_SIZE) != 0)
        err = ZR_EGENERIC;
    // The reply's length is given without the message header, whereas the request above was sized
    // with the whole PX_REG_SIZE.
    if (err == ZR_OK)
        err = InitFsmReply(&rep, uint32_t{PX_REG_SIZE} - ZRFSMSG_HDR_SIZE, ReplyDataZone);
    if (err == ZR_OK)
        err = SendFsmMsg(f_fsmcon, req, rep, &flags);
    // A successful send only means that an answer came back; the manager's own verdict is inside
    // it.
    if (err == ZR_OK)
        err = get_msgbuf_error(rep);
    cleanup_msgbufs(req, rep, flags);
    return err;
}

// Works from the listening connection alone, so the listener record is not needed. Only the
// address and port are filled in; the other settings go out as zero. A failure is traced and not
// returned, so the teardown that called this carries on.
void ClearListenerRegistration(FsmConnection_t *f_fsmcon, MountInfo_t *f_mi)
{
    PxListener_t sl = {};
    sl.sl_addr.ip_addr = f_fsmcon->fc_localaddress;
    sl.sl_addr.ip_port = f_fsmcon->fc_localport;
    ZrError_t err = FsmProxyReg(f_mi->mi_fsmcon, &sl, PX_REG_WITHDRAW);
    if (err != ZR_OK)
        ZRTRACE(proxy_subr_log, 0x2, "withdrawing %s port %u: error %d", f_fsmcon->fc_ipaddr, f_fsmcon->fc_localport,
                static_cast<int>(err));
}

// Registers every listener again over f_fsmcon, the connection passed in, and not over the one
// stored in the mount. One listener's failure is logged and does not stop the others.
void PxSrvRecon(MountInfo_t *f_mi, FsmConnection_t *f_fsmcon)
{
    PxInfo_t *pxi;
    if (PxHold(f_mi, &pxi) != ZR_OK)
        return;
    // px_list_lock keeps the listeners while mi_px_spinlock is dropped.
    if (zrAcqReadLock(&pxi->px_list_lock, 0) != ZR_OK) {
        PxRele(pxi);
        return;
    }
    uint16_t pmflags = 0;
    // Asked once, before the spinlock is taken, so that all listeners get the same answer. Zero
    // means no port was obtained, and each listener then keeps the one it has.
    uint16_t pmport = GetFsmPmPort(&pmflags);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    for (Link_t *l = pxi->px_listeners.fp_hdr.h_first; l != nullptr; l = l->n_next) {
        if (l->n_data == nullptr)
            continue;    // an iteration's place marker
        PxListener_t *sl = sl_of(l);
        if (pmport != 0)
            sl->sl_addr.ip_pmport = pmport;
        // The registration waits for a reply, so it works on a copy taken under the spinlock and
        // the spinlock is dropped meanwhile.
        PxListener_t copy = *sl;
        linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
        ZrError_t err = FsmProxyReg(f_fsmcon, &copy, PX_REG_REGISTER);
        if (err != ZR_OK) {
            char text[46];
            ZrInetNtoA(text, copy.sl_addr.ip_addr.s6_addr);
            sLog(6, "Cannot register proxy address %s with FSM error '%s' (%d)", text, ZrErrStr(err),
                 static_cast<int>(err));
        }
        // Retaken before the loop reads the next link.
        linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    zrRelLock(&pxi->px_list_lock);
    PxRele(pxi);
}

// ---------------------------------------------------------------------------
// Pre-made connections.

ZrError_t CreateBacklogCon(MountInfo_t *f_mi, PxInfo_t *f_pxi, PxListener_t *f_sl, const ProxyNicArgs_t *f_nic)
{
    // Clones the listening connection, gives the clone a proxy record and puts it in the stock. On
    // failure nothing is added and the clone is already torn down, so the caller has nothing to
    // undo.
    FsmConnection_t *listencon = f_sl->sl_listencon;
    FsmConnection_t *clone = nullptr;
    ZrError_t err = MdSockClone(f_mi, listencon, f_nic, &clone);
    if (err != ZR_OK)
        return err;
    PxCon_t *pc = nullptr;
    err = AllocPxCon(f_pxi, clone, f_nic, &pc);
    if (err != ZR_OK) {
        // No record was made and no list holds the clone yet, so dropping the connection alone is
        // enough.
        drop_new_con(clone);
        return err;
    }
    // Must come before the append: once the record is listed, the accept loop can take it and
    // reads fc_pxcon straight away.
    SetPxCon(clone, pc);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&listencon->fc_spinlock, &fl);
    // New records go to the tail while GetBacklogCon takes from the head, so the oldest is used
    // first. List and count change under one lock and therefore agree whenever it is free.
    AppendNode(&listencon->fc_backlog.fp_hdr, &pc->pc_link);
    listencon->fc_numbacklog++;
    linuxif_spinunlock_irqrestore(&listencon->fc_spinlock, fl);
    count_backlog(1);
    // The creator's reference.
    SbRele(PxSb(pc), __FILE__, __LINE__);
    return ZR_OK;
}

// Moves the oldest stocked connection to the mount's active list. An empty stock gives ZR_ENOENT,
// and a block that cannot be held gives ZR_ENOTCONN; in both cases *f_fsmconp stays null. No
// reference is passed to the caller, because the hold taken here is dropped before the return.
ZrError_t GetBacklogCon(FsmConnection_t *f_listencon, FsmConnection_t **f_fsmconp)
{
    *f_fsmconp = nullptr;
    MountInfo_t *mi = f_listencon->fc_mi;
    PxInfo_t *pxi;
    ZrError_t err = PxHold(mi, &pxi);
    if (err != ZR_OK)
        return err;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_listencon->fc_spinlock, &fl);
    Link_t *l = f_listencon->fc_backlog.fp_hdr.h_first;
    if (l == nullptr) {
        linuxif_spinunlock_irqrestore(&f_listencon->fc_spinlock, fl);
        PxRele(pxi);
        return ZR_ENOENT;
    }
    auto *pc = static_cast<PxCon_t *>(l->n_data);
    ZrSbCtl_t *sb = PxSb(pc);
    // Taken while the record is still listed and fc_spinlock is held. FreePxBacklog unlinks under
    // the same lock, so it cannot take the record and shut it down between the lookup and the
    // hold.
    if (SbHold(sb, __FILE__, __LINE__) != ZR_OK) {
        linuxif_spinunlock_irqrestore(&f_listencon->fc_spinlock, fl);
        PxRele(pxi);
        return ZR_ENOTCONN;
    }
    // From here until the append below the record is on neither list, and the hold is what keeps
    // it alive.
    RemoveNode(&f_listencon->fc_backlog.fp_hdr, l);
    f_listencon->fc_numbacklog--;
    linuxif_spinunlock_irqrestore(&f_listencon->fc_spinlock, fl);
    count_backlog(-1);
    // The stock's lock was released first, so the two spinlocks are not nested here.
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    ZR_KASSERT(pc->pc_pxi == pxi);
    // PC_ACTIVE marks a connection that left the stock for a client. PxSrvConShutdown tests it to
    // decide whether a refill is due.
    PxConFlagsChange(pc, PC_ACTIVE | PC_COUNTED, 0);
    AppendNode(&pxi->px_activecon.fp_hdr, &pc->pc_link);
    pxi->px_num_activated++;
    pxi->px_num_connections++;
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    PxCountActive(1);
    SbRele(sb, __FILE__, __LINE__);
    // One receive thread per server connection.
    (void)PxIoDmonChk(pxi, 0);
    PxRele(pxi);
    *f_fsmconp = pc->pc_fsmcon;
    return ZR_OK;
}

// Empties the stock of a listening connection. The spinlock is dropped for each shut-down, so
// every round starts again from the head instead of following a link that may have changed.
void FreePxBacklog(FsmConnection_t *f_fsmcon)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    while (f_fsmcon->fc_backlog.fp_hdr.h_first != nullptr) {
        Link_t *l = f_fsmcon->fc_backlog.fp_hdr.h_first;
        RemoveNode(&f_fsmcon->fc_backlog.fp_hdr, l);
        f_fsmcon->fc_numbacklog--;
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
        count_backlog(-1);
        auto *pc = static_cast<PxCon_t *>(l->n_data);
        // The block's last reference frees the record and the object.
        SbShutdown(PxSb(pc));
        linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
}

void DumpAddrs(const PxSrvIpAddr_t *f_a)
{
    // Packs each pair of 32-bit values into one printed word, the first in the upper half. With
    // ip_port 443 and ip_pmport 111 the third word reads 000001bb0000006f.
    ZRTRACE(proxy_subr_log, 0x2, "DumpAddrs: %016llx %016llx %016llx %016llx",
            static_cast<unsigned long long>(PxAddrWord(&f_a->ip_addr, 0)),
            static_cast<unsigned long long>(PxAddrWord(&f_a->ip_addr, 1)),
            static_cast<unsigned long long>(uint64_t{f_a->ip_port} << 32 | f_a->ip_pmport),
            static_cast<unsigned long long>(uint64_t{f_a->ip_pmflags} << 32 | f_a->pad));
}

// Tops up the stock of every listener to PX_BACKLOG. It returns nothing: failures are logged, and
// a later refill tries again.
void RefillBacklog(MountInfo_t *f_mi)
{
    PxInfo_t *pxi;
    if (PxHold(f_mi, &pxi) != ZR_OK)
        return;
    // px_list_lock keeps the listeners while mi_px_spinlock is dropped.
    if (zrAcqReadLock(&pxi->px_list_lock, 0) != ZR_OK) {
        PxRele(pxi);
        return;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    // No listener means there is no address to name, so the message carries an empty one.
    if (pxi->px_listeners.fp_hdr.h_first == nullptr) {
        linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
        zrRelLock(&pxi->px_list_lock);
        sLog(3, "Cannot create new backlog connection for ipaddr '%s'  error '%s' (%d)", "", ZrErrStr(ZR_ENOENT),
             static_cast<int>(ZR_ENOENT));
        PxRele(pxi);
        return;
    }
    for (Link_t *l = pxi->px_listeners.fp_hdr.h_first; l != nullptr; l = l->n_next) {
        if (l->n_data == nullptr)
            continue;    // an iteration's place marker
        PxListener_t *sl = sl_of(l);
        // Making connections takes other locks and allocates, so it runs without the spinlock.
        linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
        ProxyNicArgs_t nic;
        listener_nic(sl, &nic);
        // A stock two short of PX_BACKLOG gets two new connections and a full one gets none.
        while (backlog_count(sl->sl_listencon) < PX_BACKLOG) {
            ZrError_t err = CreateBacklogCon(f_mi, pxi, sl, &nic);
            if (err != ZR_OK) {
                char text[46];
                ZrInetNtoA(text, sl->sl_addr.ip_addr.s6_addr);
                sLog(3, "Cannot create new backlog connection for ipaddr '%s'  error '%s' (%d)", text, ZrErrStr(err),
                     static_cast<int>(err));
                // Ends the filling of this listener only; the walk goes on to the next.
                break;
            }
        }
        linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    zrRelLock(&pxi->px_list_lock);
    PxRele(pxi);
}

// ---------------------------------------------------------------------------
// Accepting.

void PxAcceptConnections(FsmConnection_t *f_listencon, PxListener_t *f_sl)
{
    // Body of the accept daemon, one for each listener. It starts with a reference on the
    // listening block that ProxySetupListen took for it, and gives that back on every way out. The
    // loop goes on until the accept call itself fails or another exit below is taken.
    MdSetCurThreadName("zrfs_proxy_lstn");
    ZR_KASSERT(f_sl->sl_listencon == f_listencon);
    MountInfo_t *mi = f_listencon->fc_mi;
    ZrSbCtl_t *lsb = &f_listencon->fc_sock->s_sbctl;
    PxInfo_t *pxi;
    if (PxHold(mi, &pxi) != ZR_OK) {
        SbRele(lsb, __FILE__, __LINE__);
        return;
    }
    for (;;) {
        linuxif_socket *so = nullptr;
        if (MdSockAccept(f_listencon, &so) != ZR_OK || so == nullptr)
            break;
        if (MdSockSetOpts(so, f_sl->sl_windowsize) != ZR_OK) {
            (void)MdSockClose(so);
            break;
        }
        FsmConnection_t *fc = nullptr;
        if (GetBacklogCon(f_listencon, &fc) != ZR_OK) {
            // No pre-made connection left: the client goes at once.
            (void)MdSockClose(so);
            continue;
        }
        auto *pc = static_cast<PxCon_t *>(fc->fc_pxcon);
        ZrSbCtl_t *sb = PxSb(pc);
        // Queued before the client is served, to replace the connection just taken. If it cannot
        // be queued, this client is refused as well.
        ZrError_t err = _DebugDmonEnqReq(&mi->mi_dmonpxq, reinterpret_cast<dmonfunc_t>(refill_thread),
                                         "RefillBacklog", 1, mi, nullptr, nullptr, nullptr);
        if (err == ZR_OK) {
            ZR_KASSERT(!(FsmConFlags(fc) & FC_SOCK_ASSOCIATED));
            err = ZrSockAssociate(fc, so, 1);
        }
        // The socket was not associated on this path, so it is closed by hand. After a successful
        // association the connection owns it, and later failures only shut the block down.
        if (err != ZR_OK) {
            (void)MdSockClose(so);
            SbShutdown(sb);
            continue;
        }
        in46addr_t peer = {};
        // The result of the address query is ignored, so peer and port stay zero if it fails.
        uint16_t peerport = 0;
        (void)MdSockGetRemoteAddr(fc, &peer, &peerport);
        fc->fc_remoteaddress = peer;
        fc->fc_remoteport = peerport;
        ZrInetNtoA(fc->fc_ipaddr, peer.s6_addr);
        (void)MdSockGetLocalAddr(fc, &fc->fc_localaddress, &fc->fc_localport);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
        // The client's id is taken from the bytes of its address.
        linuxif_memcpy(pc->pc_remote_id, peer.s6_addr, sizeof pc->pc_remote_id);
        pc->pc_remaddr.pa_addr = peer;
        pc->pc_remaddr.pa_port = peerport;
        linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
        // Raised only after the addresses are filled in both the connection and its record.
        FsmConFlagsChange(fc, FC_SOCK_ALIVE | FC_CONNECTED, 0);
        PxLogConnect(&peer, peerport);
        // GetBacklogCon made the same check but ignored its result; here a failure means that the
        // client is not served.
        err = PxIoDmonChk(pxi, 0);
        // This hold is for the queued receive thread, so that the connection outlasts its wait in
        // the queue. It is given back here only when the queuing fails.
        if (err == ZR_OK)
            err = SbHold(sb, __FILE__, __LINE__);
        if (err == ZR_OK) {
            err = _DebugDmonEnqReq(&mi->mi_dmonpxrxq, reinterpret_cast<dmonfunc_t>(input_thread), "PxServerInput", 1,
                                   fc, nullptr, nullptr, nullptr);
            if (err != ZR_OK)
                SbRele(sb, __FILE__, __LINE__);
        }
        if (err != ZR_OK) {
            ZRTRACE(proxy_subr_log, 0x2, "PxAcceptConnections: cannot serve %s: error %d", fc->fc_ipaddr,
                    static_cast<int>(err));
            SbShutdown(sb);
        }
    }
    PxRele(pxi);
    SbRele(lsb, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Setting listeners up.

ZrError_t ProxySetupListen(MountInfo_t *f_mi, PxInfo_t *f_pxi, const ProxyNicArgs_t *f_nic)
{
    // Opens, publishes, stocks and registers one listener. Steps are chained on err, and a failure
    // at any point ends in the common cleanup, which uses added and sl to tell how far the work
    // got. The caller must hold f_pxi.
    FsmConnection_t *fc = nullptr;
    ZrError_t err = AllocPxFsmCon(f_mi, "(pxlisten)", f_nic, &fc);
    if (err != ZR_OK)
        return err;
    PxListener_t *sl = nullptr;
    bool added = false;
    char want[46], got[46];
    // An IPv4 address stored in the 16-byte mapped form gets an IPv4 socket; other addresses get
    // an IPv6 one.
    int af = PxV4Mapped(&f_nic->pn_nicip) ? LINUXIF_AF_INET : LINUXIF_AF_INET6;
    (void)ZrSockInit(fc->fc_sock, af, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    // The port is chosen from a range, so the one actually bound is read back below and is the one
    // registered.
    err = ZrSockCreateWithOptions(fc, &f_nic->pn_nicip, fsports_minport, fsports_maxport, f_nic->pn_sbsize,
                                  f_nic->pn_sbcount);
    in46addr_t local = {};
    uint16_t port = 0;
    if (err == ZR_OK)
        err = MdSockGetLocalAddr(fc, &local, &port);
    // All 16 bytes must match, since the bound address is what the manager is told.
    if (err == ZR_OK && memcmp(local.s6_addr, f_nic->pn_nicip.s6_addr, 16) != 0) {
        ZrInetNtoA(want, f_nic->pn_nicip.s6_addr);
        ZrInetNtoA(got, local.s6_addr);
        ZRTRACE(proxy_subr_log, 0x2, "want %s got %s", want, got);
        err = ZR_EINVAL;
    }
    uint16_t pmflags = 0;
    uint16_t pmport = 0;
    if (err == ZR_OK) {
        sl = static_cast<PxListener_t *>(zrZoneAlloc(sizeof(PxListener_t), ALLOC_NORM, rawZone));
        if (sl == nullptr)
            err = ZR_ENOMEM;
    }
    if (err == ZR_OK) {
        pmport = GetFsmPmPort(&pmflags);
        // A new listener is not set up without a port mapper port. PxSrvRecon differs: there a
        // zero leaves the earlier port in use.
        if (pmport == 0) {
            ZRTRACE(proxy_subr_log, 0x2, "Local PM GetPort FAILED");
            err = ZR_EINVAL;
        }
    }
    if (err == ZR_OK) {
        linuxif_memset(sl, 0, sizeof *sl);
        in46addr_t id;
        GetClientId(&id);
        linuxif_memcpy(sl->sl_id, id.s6_addr, sizeof sl->sl_id);
        sl->sl_addr.ip_addr = local;
        sl->sl_addr.ip_port = port;
        sl->sl_addr.ip_pmport = pmport;
        sl->sl_windowsize = f_nic->pn_windowsize;
        sl->sl_sbsize = f_nic->pn_sbsize;
        sl->sl_sbcount = f_nic->pn_sbcount;
        sl->sl_ndmons = f_nic->pn_ndmons;
        sl->sl_xfertimeout = f_nic->pn_xfertimeout;
        sl->sl_connecttimeout = f_nic->pn_connecttimeout;
        InitNode(&sl->sl_link, sl);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
        AppendNode(&f_pxi->px_listeners.fp_hdr, &sl->sl_link);
        f_pxi->px_num_listeners++;
        linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
        // Tells the cleanup that the record is on the list and must be unlinked before it is
        // freed.
        added = true;
        FsmConFlagsChange(fc, FC_PXLISTEN, 0);
        sl->sl_listencon = fc;
        fc->fc_localaddress = local;
        fc->fc_localport = port;
        ZrInetNtoA(fc->fc_ipaddr, local.s6_addr);
        // A failure here is traced and the set-up goes on.
        if (!set_socket_opts(fc, sl->sl_windowsize))
            ZRTRACE(proxy_subr_log, 0x2, "ProxySetupListen: socket options of %s failed", fc->fc_ipaddr);
        // The stock is filled before the socket listens, so the first client already finds a
        // connection waiting. CreateBacklogCon clones sl_listencon, which must be set by now. A
        // single failure here fails the whole set-up.
        while (err == ZR_OK && backlog_count(fc) < PX_BACKLOG)
            err = CreateBacklogCon(f_mi, f_pxi, sl, f_nic);
    }
    // Listening starts before the registration, so that the address can take clients by the time
    // the manager knows it.
    if (err == ZR_OK)
        err = MdSockListen(fc, static_cast<int>(PX_BACKLOG));
    if (err == ZR_OK)
        err = FsmProxyReg(f_mi->mi_fsmcon, sl, PX_REG_REGISTER);
    if (err == ZR_OK) {
        ZrSbCtl_t *sb = &fc->fc_sock->s_sbctl;
        // A second reference, for the accept thread, which releases it when it ends.
        err = SbHold(sb, __FILE__, __LINE__);
        if (err == ZR_OK) {
            err = _DebugDmonEnqReq(&f_mi->mi_dmonpxrxq, reinterpret_cast<dmonfunc_t>(accept_thread),
                                   "PxAcceptConnections", 2, fc, sl, nullptr, nullptr);
            if (err != ZR_OK) {
                SbRele(sb, __FILE__, __LINE__);
                ZRTRACE(proxy_subr_log, 0x2, "ProxySetupListen: cannot queue the accept thread: %d",
                        static_cast<int>(err));
            }
        }
        // The set-up's reference stays with the listener record, so that
        // the record can shut the object down until it is freed.
        if (err == ZR_OK)
            return ZR_OK;
    }
    if (added) {
        // Walkers such as RefillBacklog hold this lock for reading while they use a record with
        // the spinlock dropped. Taking it for writing waits for them before the record is unlinked
        // and freed.
        bool locked = zrAcqWriteLock(&f_pxi->px_list_lock, ZR_LOCK_NOINTR) == ZR_OK;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
        RemoveNode(&f_pxi->px_listeners.fp_hdr, &sl->sl_link);
        f_pxi->px_num_listeners--;
        linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
        if (locked)
            zrRelLock(&f_pxi->px_list_lock);
    }
    if (sl != nullptr)
        zrZoneFree(sl, sizeof *sl, rawZone);
    drop_new_con(fc);
    return err;
}

// Succeeds if at least one listener starts, and reports each kind of failure as ZR_EHOSTUNREACH.
// With three interfaces, one disabled and one failing, two daemons are made, made ends at 1 and
// the result is ZR_OK.
ZrError_t ProxyListenAll(MountInfo_t *f_mi)
{
    PxInfo_t *pxi;
    ZrError_t err = PxHold(f_mi, &pxi);
    if (err != ZR_OK)
        return ZR_EHOSTUNREACH;
    if (pxi->px_numnics == 0 || pxi->px_nicargs == nullptr) {
        PxRele(pxi);
        return ZR_EHOSTUNREACH;
    }
    // One accept daemon for every enabled interface, whichever comes first.
    int enabled = 0;
    // Counted ahead of the set-up because the daemons are created in one batch.
    for (uint32_t i = 0; i < pxi->px_numnics; i++)
        if (pxi->px_nicargs[i].pn_flags & 1)
            enabled++;
    if (enabled != 0) {
        // The override spans both daemon calls and is cleared before err is looked at, so that
        // success and failure both end it.
        ZrSetLockOverride(&FsList.fi_rwlock);
        err = MdCreateDmons(enabled, "zrpxlisten", 0);
        // Binds the daemons to mi_dmonpxrxq, the queue on which ProxySetupListen places the accept
        // loops.
        if (err == ZR_OK)
            err = ReleaseDmons(&f_mi->mi_dmonpxrxq, enabled, DMON_RELEASE_BIND);
        ZrClearLockOverride(&FsList.fi_rwlock);
        if (err != ZR_OK) {
            ZRTRACE(proxy_subr_log, 0x2, "ProxyListenAll: accept daemons: error %d", static_cast<int>(err));
            PxRele(pxi);
            return ZR_EHOSTUNREACH;
        }
    }
    int made = 0;
    for (uint32_t i = 0; i < pxi->px_numnics; i++) {
        ProxyNicArgs_t *nic = &pxi->px_nicargs[i];
        if (!(nic->pn_flags & 1)) {
            char mac[32], ip[46];
            FormatMacAddr(nic, mac);
            ZrInetNtoA(ip, nic->pn_nicip.s6_addr);
            sLog(6, "Skipping NIC with MAC %s, IP %s, not enabled", mac, ip);
            continue;
        }
        // One interface's failure is traced and the remaining ones are still tried.
        err = ProxySetupListen(f_mi, pxi, nic);
        if (err == ZR_OK)
            made++;
        else
            ZRTRACE(proxy_subr_log, 0x1, "ProxySetupListen: error %d", static_cast<int>(err));
    }
    PxRele(pxi);
    return made != 0 ? ZR_OK : ZR_EHOSTUNREACH;
}

// ---------------------------------------------------------------------------
// Shut-down.

int PxServerShutdown(PxInfo_t *f_pxi, linuxif_irqflags_t *f_fl, void *f_listener, void *f_op, uint32_t f_flags)
{
    // Callback for a walk over the listeners. It is entered with mi_px_spinlock held and the
    // walker's saved interrupt flags in f_fl, and returns with the lock held again. Its result is
    // always 0, including for a listener that it skips.
    ZR_KASSERT(f_flags & ITERATE_PXI_LOCK_PASS_DOWN);
    MountInfo_t *mi = f_pxi->px_mi;
    FsmConnection_t *fc = static_cast<PxListener_t *>(f_listener)->sl_listencon;
    ZrSbCtl_t *sb = &fc->fc_sock->s_sbctl;
    // The hold keeps the connection alive while the spinlock is dropped. A block that cannot be
    // held is passed over.
    if (SbHold(sb, __FILE__, __LINE__) != ZR_OK)
        return 0;
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, *f_fl);
    // The operation bits travel inside the pointer argument. They are tested separately, so one
    // call can stop the I/O and then shut the connection down.
    int what = static_cast<int>(reinterpret_cast<intptr_t>(f_op));
    if (what & PXCON_STOPIO)
        (void)ZrSockStopIO(fc);
    if (what & PXCON_SHUTDOWN)
        SbShutdown(sb);
    SbRele(sb, __FILE__, __LINE__);
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, f_fl);
    return 0;
}

// Follow-up when a connection shuts down, chosen by f_fcflags. A listening connection withdraws
// its registration; a server connection may lead to a refill.
void PxSrvConShutdown(FsmConnection_t *f_fsmcon, PxCon_t *f_pc, uint64_t f_fcflags)
{
    MountInfo_t *mi = f_fsmcon->fc_mi;
    if (mi == nullptr)
        return;
    if (f_fcflags & FC_PXLISTEN) {
        ClearListenerRegistration(f_fsmcon, mi);
        return;
    }
    // A served client went: the listener's stock is refilled.
    if (f_pc == nullptr || !(f_fcflags & FC_PXSRVCON))
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pc->pc_spinlock, &fl);
    bool served = (f_pc->pc_flags & PC_ACTIVE) != 0;
    linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
    // A connection that never left the stock asks for no refill. Otherwise emptying the stock in
    // FreePxBacklog could start filling it again.
    if (!served)
        return;
    PxInfo_t *pxi;
    // The refill is queued only if the proxy information can still be held; nothing else in it is
    // used here.
    if (PxHold(mi, &pxi) != ZR_OK)
        return;
    queue_refill(mi);
    PxRele(pxi);
}

// Unlinks, shuts down and frees every listener. The spinlock is released for each one, so the
// search begins again at the head every time.
void FreeAllPxListen(PxInfo_t *f_pxi)
{
    MountInfo_t *mi = f_pxi->px_mi;
    bool locked = zrAcqWriteLock(&f_pxi->px_list_lock, ZR_LOCK_NOINTR) == ZR_OK;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    for (;;) {
        // The first listener, past any iteration's place marker.
        Link_t *l = f_pxi->px_listeners.fp_hdr.h_first;
        // Markers belong to walks in progress and are left on the list, so a list holding nothing
        // else counts as empty.
        while (l != nullptr && l->n_data == nullptr)
            l = l->n_next;
        if (l == nullptr)
            break;
        PxListener_t *sl = sl_of(l);
        RemoveNode(&f_pxi->px_listeners.fp_hdr, &sl->sl_link);
        f_pxi->px_num_listeners--;
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        // The record's reference is the block's last: it frees the object
        // and its stock.
        ZrSbCtl_t *sb = &sl->sl_listencon->fc_sock->s_sbctl;
        SbShutdown(sb);
        SbRele(sb, __FILE__, __LINE__);
        // Freed last, because the block was reached through the record's sl_listencon.
        zrZoneFree(sl, sizeof *sl, rawZone);
        linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    if (locked)
        zrRelLock(&f_pxi->px_list_lock);
}

// ---------------------------------------------------------------------------
// The mount.

static void hb_thread(void *f_mi) { PxSrvHbHandler(static_cast<MountInfo_t *>(f_mi)); }

// Starts the mount's serving in a fixed order: receive buffers, then listeners, then the handler
// thread. Failing to get the buffers or to queue the handler is returned to the caller, while a
// failure to start listeners is only logged.
ZrError_t PxMountServe(MountInfo_t *f_mi)
{
    PxInfo_t *pxi;
    ZrError_t err = PxHold(f_mi, &pxi);
    if (err != ZR_OK)
        return err;
    // The receive buffers are made, and touched, now: no request allocates.
    err = PxAllocateRxBuffers(f_mi, pxi);
    PxRele(pxi);
    if (err != ZR_OK)
        return err;
    err = ProxyListenAll(f_mi);
    if (err != ZR_OK)
        sLog(2, "Failed to start any proxy servers, error '%s' (%d), ignoring", ZrErrStr(err), static_cast<int>(err));
    // Queued even when no listener started, and its queuing result becomes the return value.
    return _DebugDmonEnqReq(&f_mi->mi_dmonpxq, reinterpret_cast<dmonfunc_t>(hb_thread), "PxSrvHbHandler", 1, f_mi,
                            nullptr, nullptr, nullptr);
}
