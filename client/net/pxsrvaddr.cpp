// The proxy servers of a client mount: the address list fetched from the
// manager, its examination by the local port mapper, the connection to
// every usable server and the reconnect thread's full scan of them.
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmrecon.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrpxsrv.h"
#include "client/net/zrras.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"
#include "include/fsmpmrec.h"

// Keeps a mount's list of proxy server addresses and turns it into connections.
// RefreshProxySrvAddr fills the list from the manager, ProbeProxySrvAddr has the local port mapper
// rate and order the entries, and ProxyConnectAll then fetches each chosen server's disk list and
// connects to it. PxMountConnect runs these steps at mount time, PxClntRescanServers runs them for
// a rescan, and ProxyReconnDisk only hands out fresh disk lists. Walks hold px_list_lock as
// readers so that entries stay while messages are awaited, and mi_px_spinlock guards the links and
// fields and is dropped around each message.
extern ModuleLogInfo_t proxy_clnt_log;

[[maybe_unused]] static const char zr_srcfile[] = "client/net/pxsrvaddr";

namespace {

// Three seconds, in microseconds; PxCreateClntPmCon puts it into fc_timeoutus before it opens the
// socket.
constexpr uint32_t kPmConnectTimeoutUs = 3000000;
// Start value for lo_ndx in pass 2. It lies above the positions pass 1 hands out, which are cut to
// 16 bits, so the first answer lowers it.
constexpr uint32_t kNoNdx = 999999999;

// Set by ProxyConnectAll and ProxyReconnDisk: the next disk-list fetch
// first drops the disk entries of earlier proxy scans.
bool first_disk_scan;
// The flag is shared by all mounts of the host, hence the atomic access without a lock. Relaxed
// order is enough because no other data is published through it.
void set_first_scan() { __atomic_store_n(&first_disk_scan, true, __ATOMIC_RELAXED); }
// Reads and clears in one step, so of several fetches racing after one set, a single one gets
// true.
bool take_first_scan() { return __atomic_exchange_n(&first_disk_scan, false, __ATOMIC_RELAXED); }

// The link's n_data points back to its entry. Place markers carry a null n_data, so walks must
// test it before they use the result.
PxSrvAddr_t *sx_of(Link_t *f_l) { return static_cast<PxSrvAddr_t *>(f_l->n_data); }

bool all_zero(const uint8_t *f_p, size_t f_n)
{
    for (size_t i = 0; i < f_n; i++)
        if (f_p[i] != 0)
            return false;
    return true;
}

// Both bits are needed: an entry with SX_TESTED alone, or SX_UNIQUE alone, does not count.
bool tested(const PxSrvAddr_t *f_sx) { return (f_sx->sx_internal.sxi_flags & (SX_UNIQUE | SX_TESTED)) == (SX_UNIQUE | SX_TESTED); }

void lock_px(MountInfo_t *f_mi, linuxif_irqflags_t *f_fl) { linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, f_fl); }
void unlock_px(MountInfo_t *f_mi, linuxif_irqflags_t f_fl)
{
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, f_fl);
}

void count_srvaddrs(PxInfo_t *f_pxi, int f_delta)
{
    // Called with mi_px_spinlock held, which covers the per-mount count. The host-wide sum has its
    // own lock, fi_iolock, taken inside it; keep that order. The casts to int let a delta of -1
    // work on the unsigned counters.
    f_pxi->px_num_srvaddrs = static_cast<uint32_t>(static_cast<int>(f_pxi->px_num_srvaddrs) + f_delta);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_iolock, &fl);
    FsList.fi_sb_srva = static_cast<uint32_t>(static_cast<int>(FsList.fi_sb_srva) + f_delta);
    linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
}

// One list request: 0 with the reply decoded, or the reply's own error;
// status 255 without an error is not an answer either: 28.
ZrError_t list_request(FsmConnection_t *f_fc, const ATProxyH_t &f_q, ATProxyRD_t *f_r)
{
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    // SendFsmMsg gets the address of flags and cleanup_msgbufs the resulting value, so both must
    // use this one variable.
    uint32_t flags = MSG_WAITREPLY;
    // The mount asks before its connect handshake: an administrative
    // request then goes out as the unconnected statistics do (else it
    // would wait for a handshake that comes only after it).
    if (!(FsmConFlags(f_fc) & FC_CONNECTED))
        flags |= MSG_RECON | MSG_NORETRY;
    // Every following step runs only while err is still 0, so the first failure falls through to
    // the cleanup at the end.
    ZrError_t err = InitGenericRequest(&req, ATPROXY_H_SIZE, 0, ReplyDataZone, PX_LIST_TYPE, 0, MSGCLASS_ADMIN);
    if (err == ZR_OK &&
        zrfsmsg_put_body(ATProxyHFields, f_q, req->mb_msgaddr, req->mb_msglen, ATPROXY_H_SIZE) != 0)
        err = ZR_EGENERIC;
    if (err == ZR_OK)
        err = InitFsmReply(&rep, uint32_t{ATPROXY_RD_SIZE} - ZRFSMSG_HDR_SIZE, ReplyDataZone);
    if (err == ZR_OK)
        err = SendFsmMsg(f_fc, req, rep, &flags);
    if (err == ZR_OK) {
        zrfsmsg_t h;
        get_msgbuf_hdr(rep, &h);
        // The reply's own error comes first: RefreshProxySrvAddr needs ZR_ENOENT unchanged, since
        // it marks the end of the list.
        err = get_msgbuf_error(rep);
        if (err == ZR_OK && h.status == ZRFSMSG_STATUS_EXTENDED)
            err = ZR_EGENERIC;
        else if (err == ZR_OK &&
                 zrfsmsg_get_body(ATProxyRDFields, f_r, rep->mb_msgaddr, rep->mb_msglen, ATPROXY_RD_SIZE) != 0)
            err = ZR_EGENERIC;
    }
    cleanup_msgbufs(req, rep, flags);
    return err;
}

} // namespace

// Adds one list reply to the mount's list, or refreshes the entry already there. A known entry
// keeps its place, flags and probe results; only the generation and the transfer settings are
// overwritten.
ZrError_t PxSrvTakeListEntry(PxInfo_t *f_pxi, const ATProxyRD_t *f_rp, uint32_t f_gen)
{
    const ATProxyRD_t &r = *f_rp;
    MountInfo_t *mi = f_pxi->px_mi;
    char text[46];
    ZrInetNtoA(text, r.pxipaddr.s6_addr);
    // A transfer size of 0 would split a request forever; one that is not
    // whole sectors cannot be served.
    if (r.sbsize == 0 || r.sbsize % 512 != 0) {
        // For example 1000 is skipped (1000 % 512 is 488) and 1024 is taken. The return is 0 so
        // that the refresh goes on with the next list entry instead of giving up.
        sLog(4, "ZRFS: Skipping Disk Proxy Server %s port %u: transfer size %u is not a multiple of 512", text,
             r.pxport, r.sbsize);
        return ZR_OK;
    }
    // Allocated before the spin lock, because a normal allocation may sleep. A failure matters
    // only when the entry turns out to be new; an unused block is freed at the end, after the
    // unlock.
    auto *fresh = static_cast<PxSrvAddr_t *>(zrZoneAlloc(sizeof(PxSrvAddr_t), ALLOC_NORM, rawZone));
    linuxif_irqflags_t fl;
    lock_px(mi, &fl);
    PxSrvAddr_t *sx = nullptr;
    for (Link_t *l = f_pxi->px_srvaddrs.fp_hdr.h_first; l != nullptr && sx == nullptr; l = l->n_next) {
        if (l->n_data == nullptr)
            continue;    // an iteration's place marker
        PxSrvAddr_internal_t &s = sx_of(l)->sx_internal;
        // An entry is identified by id, address, port and port-mapper port together, so one server
        // reachable over two addresses has two entries.
        if (memcmp(s.sxi_id, r.pxid, sizeof s.sxi_id) == 0 &&
            memcmp(s.sxi_addr.ip_addr.s6_addr, r.pxipaddr.s6_addr, 16) == 0 && s.sxi_addr.ip_port == r.pxport &&
            s.sxi_addr.ip_pmport == r.pxpmport)
            sx = sx_of(l);
    }
    if (sx == nullptr) {
        if (fresh == nullptr) {
            unlock_px(mi, fl);
            return ZR_ENOMEM;
        }
        sx = fresh;
        fresh = nullptr;
        // Zeroing leaves the flags, path positions and server id at 0 until the first probe.
        linuxif_memset(sx, 0, sizeof *sx);
        PxSrvAddr_internal_t &s = sx->sx_internal;
        linuxif_memcpy(s.sxi_id, r.pxid, sizeof s.sxi_id);
        s.sxi_addr.ip_addr = r.pxipaddr;
        s.sxi_addr.ip_port = r.pxport;
        s.sxi_addr.ip_pmport = r.pxpmport;
        s.sxi_addr.ip_pmflags = r.pxpmflags;
        InitNode(&sx->sx_link, sx);
        AppendNode(&f_pxi->px_srvaddrs.fp_hdr, &sx->sx_link);
        count_srvaddrs(f_pxi, 1);
    }
    PxSrvAddr_internal_t &s = sx->sx_internal;
    // The stamp keeps the low 16 bits of the generation, and FreeAllPxSrv cuts px_srvaddr_gen the
    // same way before comparing: generation 65537 is kept and compared as 1.
    s.sxi_gen = static_cast<uint16_t>(f_gen);
    s.sxi_windowsize = r.windowsize;
    s.sxi_sbsize = r.sbsize;
    s.sxi_sbcount = r.sbcount;
    s.sxi_ndmons = r.ndmons;
    s.sxi_xfertimeout = r.xfertimeout;
    s.sxi_connecttimeout = r.connecttimeout;
    unlock_px(mi, fl);
    if (fresh != nullptr)
        zrZoneFree(fresh, sizeof *fresh, rawZone);
    return ZR_OK;
}

namespace {

void free_srvaddr(PxInfo_t *f_pxi, PxSrvAddr_t *f_sx)
{
    // Needs mi_px_spinlock held. The entry must be off the list and out of the counts before its
    // memory goes.
    RemoveNode(&f_pxi->px_srvaddrs.fp_hdr, &f_sx->sx_link);
    count_srvaddrs(f_pxi, -1);
    zrZoneFree(f_sx, sizeof *f_sx, rawZone);
}

} // namespace

// With f_all set every entry is freed, otherwise those whose stamp differs from px_srvaddr_gen.
// The caller must not hold px_list_lock as a reader, since the write lock taken here waits for all
// readers to leave.
void FreeAllPxSrv(PxInfo_t *f_pxi, int f_all)
{
    MountInfo_t *mi = f_pxi->px_mi;
    // The walks of the passes hold the lock as readers.
    bool locked = zrAcqWriteLock(&f_pxi->px_list_lock, ZR_LOCK_NOINTR) == ZR_OK;
    linuxif_irqflags_t fl;
    lock_px(mi, &fl);
    uint16_t gen = static_cast<uint16_t>(f_pxi->px_srvaddr_gen);
    Link_t *l = f_pxi->px_srvaddrs.fp_hdr.h_first;
    while (l != nullptr) {
        // The successor is read first because free_srvaddr releases the memory that holds the
        // link.
        Link_t *next = l->n_next;
        if (l->n_data != nullptr && (f_all || sx_of(l)->sx_internal.sxi_gen != gen))
            free_srvaddr(f_pxi, sx_of(l));
        l = next;
    }
    unlock_px(mi, fl);
    if (locked)
        zrRelLock(&f_pxi->px_list_lock);
}

// ---------------------------------------------------------------------------
// The list from the manager.

ZrError_t RefreshProxySrvAddr(MountInfo_t *f_mi, FsmConnection_t *f_fsmcon)
{
    // Asks for one entry per request, with the id of the last reply as the cursor; id 0 starts at
    // the front and ZR_ENOENT ends the walk. Entries go into the list as they arrive, so those
    // taken before a failure stay there.
    PxInfo_t *pxi;
    ZrError_t err = PxHold(f_mi, &pxi);
    if (err != ZR_OK)
        return err;
    ATProxyH_t q = {0, 0};
    uint32_t replies = 0, restarts = 0;
    bool ended = false;
    for (;;) {
        // Bounds the walk in case the manager's ids never reach an end. A restart sets the count
        // back to 0, but restarts have a bound of their own, so the whole loop ends.
        if (++replies > PX_REFRESH_MAX_REPLIES) {
            sLog(4, "ZRFS: proxy server list of more than %u entries, giving up", PX_REFRESH_MAX_REPLIES);
            err = ZR_EGENERIC;
            break;
        }
        ATProxyRD_t r = {};
        err = list_request(f_fsmcon, q, &r);
        if (err == ZR_ENOENT) {
            err = ZR_OK;
            ended = true;
            break;
        }
        if (err != ZR_OK)
            break;
        // The first reply fixes the generation for the rest of the walk; later requests carry it
        // along with the cursor.
        if (q.id == 0)
            q.gen = r.gen;
        // A reply with an all-zero address is no server but the sign to start over, so it must be
        // caught before PxSrvTakeListEntry would store it.
        if (all_zero(r.pxipaddr.s6_addr, sizeof r.pxipaddr.s6_addr)) {
            // The list changed generation: drop what is older and walk
            // again, a bounded number of times (then 27: the next scan
            // tries again).
            if (++restarts > PX_REFRESH_MAX_RESTARTS) {
                err = ZR_EAGAIN;
                break;
            }
            q.gen = r.gen;
            FreeAllPxSrv(pxi, 0);
            q.id = 0;
            replies = 0;
            continue;
        }
        err = PxSrvTakeListEntry(pxi, &r, q.gen);
        if (err != ZR_OK)
            break;
        q.id = r.id;
    }
    if (ended) {
        linuxif_irqflags_t fl;
        lock_px(f_mi, &fl);
        // Moved only once a walk has reached the end of the list. After an error or too many
        // restarts the mount still names the last complete generation.
        pxi->px_srvaddr_gen = q.gen;
        unlock_px(f_mi, fl);
    }
    if (err != ZR_OK && err != ZR_EAGAIN)
        ZRTRACE(proxy_clnt_log, 0x1, "RefreshProxySrvAddr error %d", static_cast<int>(err));
    PxRele(pxi);
    return err;
}

// ---------------------------------------------------------------------------
// The probe through the local port mapper.

ZrError_t PxProbeOne(FsmConnection_t *f_pmcon, const char *f_fsname, uint32_t f_pass, const PxSrvAddr_internal_t *f_sx,
                     PxSrvAddr_internal_t *f_out)
{
    // Sends one address to the port mapper and decodes its answer. The address travels as encoded
    // fields inside msg and the pass number in pid. f_out may be used only when the result is 0.
    FsmPortMap rec;
    linuxif_memset(&rec, 0, sizeof rec);
    rec.type = PX_PROBE_TYPE;
    rec.port = 1024;
    rec.pid = f_pass;
    // Copies at most one byte less than the field, so the zero left by the memset ends a name that
    // had to be cut.
    for (size_t n = 0; f_fsname != nullptr && n + 1 < sizeof rec.fsmname && f_fsname[n] != '\0'; n++)
        rec.fsmname[n] = f_fsname[n];
    ZrByteWriter w(rec.msg, sizeof rec.msg);
    if (ZrEncodeFields(PxSrvAddrInternalFields, *f_sx, w) != 0)
        return ZR_EGENERIC;
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = InitFsmRequest(&req, FSMPM_SIZE, 0, ReplyDataZone, 0, 0);
    if (err == ZR_OK && zrfsmsg_put_body(FsmPortMapFields, rec, req->mb_msgaddr, req->mb_msglen, FSMPM_SIZE) != 0)
        err = ZR_EGENERIC;
    if (err == ZR_OK)
        err = InitFsmReply(&rep, uint32_t{FSMPM_SIZE} - ZRFSMSG_HDR_SIZE, ReplyDataZone);
    if (err == ZR_OK)
        err = SendFsmMsg(f_pmcon, req, rep, &flags);
    if (err == ZR_OK)
        err = get_msgbuf_error(rep);
    if (err == ZR_OK)
        err = PxProbeAnswer(static_cast<const uint8_t *>(rep->mb_msgaddr), rep->mb_msglen, f_out);
    cleanup_msgbufs(req, rep, flags);
    return err;
}

// Separate from the sending so that it works on any buffer holding a reply. A nonzero status from
// the port mapper becomes ZR_ENOENT, while a reply that cannot be decoded gives ZR_EGENERIC.
ZrError_t PxProbeAnswer(const uint8_t *f_msg, uint32_t f_len, PxSrvAddr_internal_t *f_out)
{
    FsmPortMap ans;
    if (zrfsmsg_get_body(FsmPortMapFields, &ans, f_msg, f_len, FSMPM_SIZE) != 0)
        return ZR_EGENERIC;
    if (ans.status != 0)
        return ZR_ENOENT;
    ZrByteReader r(ans.msg, PX_SRVADDR_WIRE_SIZE);
    if (ZrDecodeFields(PxSrvAddrInternalFields, *f_out, r) != 0)
        return ZR_EGENERIC;
    return ZR_OK;
}

static const char *mount_fsname(MountInfo_t *f_mi)
{
    // Gives a valid string even without a manager connection, so callers can print, compare or
    // copy it without a null test.
    return f_mi->mi_fsmcon != nullptr ? f_mi->mi_fsmcon->fc_fsname : "";
}

// Passes 1 and 2: every entry sent in list order.
static void probe_pass(PxInfo_t *f_pxi, FsmConnection_t *f_pmcon, IterateInfo1_t *f_it)
{
    // The caller holds px_list_lock as a reader, which keeps the current entry in place while the
    // spin lock is dropped for the message. Entries may be appended meanwhile; the walk reads
    // n_next after relocking and so reaches them too.
    MountInfo_t *mi = f_pxi->px_mi;
    linuxif_irqflags_t fl;
    lock_px(mi, &fl);
    for (Link_t *l = f_pxi->px_srvaddrs.fp_hdr.h_first; l != nullptr; l = l->n_next) {
        if (l->n_data == nullptr)
            continue;    // an iteration's place marker
        PxSrvAddr_t *sx = sx_of(l);
        PxSrvAddr_internal_t &s = sx->sx_internal;
        f_it->srvaddr_cnt++;
        if (f_it->pass == 1) {
            // Pass 1 numbers the entries 0, 1, 2 and so on in list order and forgets earlier
            // verdicts. The old position stays as the reference for pass 2, while the new one is
            // replaced by the answer.
            s.sxi_old_path_ndx = s.sxi_new_path_ndx = static_cast<uint16_t>(f_it->assigned_ndx++);
            s.sxi_server_id = 0;
            s.sxi_flags &= ~(SX_UNIQUE | SX_TESTED);
        }
        // The message is built from a copy taken under the lock, since the entry's fields may
        // change once the lock is released.
        PxSrvAddr_internal_t sent = s, ans;
        unlock_px(mi, fl);
        ZrError_t err = PxProbeOne(f_pmcon, mount_fsname(mi), f_it->pass, &sent, &ans);
        lock_px(mi, &fl);
        // An entry without an answer keeps its present values and the pass goes on, so one failed
        // probe does not fail the whole examination.
        if (err != ZR_OK) {
            ZRTRACE(proxy_clnt_log, 0x2, "probe pass %u error %d", f_it->pass, static_cast<int>(err));
            continue;
        }
        // The answer replaces the whole flag word, including a bit such as SX_CONNECTED that was
        // set before the probe, so afterwards the flags are what the port mapper returned.
        s.sxi_flags = ans.sxi_flags;
        s.sxi_new_path_ndx = ans.sxi_new_path_ndx;
        s.sxi_server_id = ans.sxi_server_id;
        // Active connections take over the server id too. They are matched by address alone, so
        // two connections to the same address on different ports both get it.
        for (Link_t *c = f_pxi->px_activecon.fp_hdr.h_first; c != nullptr; c = c->n_next) {
            if (c->n_data == nullptr)
                continue;    // an iteration's place marker
            auto *pc = static_cast<PxCon_t *>(c->n_data);
            if (memcmp(pc->pc_remaddr.pa_addr.s6_addr, s.sxi_addr.ip_addr.s6_addr, 16) == 0)
                pc->pc_server_id = ans.sxi_server_id;
        }
        s.sxi_connections = ans.sxi_connections;
        s.sxi_time2connect = ans.sxi_time2connect;
        s.sxi_time2send = ans.sxi_time2send;
        s.sxi_time2receive = ans.sxi_time2receive;
        s.sxi_read_bps = ans.sxi_read_bps;
        s.sxi_write_bps = ans.sxi_write_bps;
        s.sxi_local_port = ans.sxi_local_port;
        s.sxi_remot_port = ans.sxi_remot_port;
        s.sxi_local_ipaddr = ans.sxi_local_ipaddr;
        s.sxi_remot_ipaddr = ans.sxi_remot_ipaddr;
        s.sxi_xor_ipaddr = ans.sxi_xor_ipaddr;
        // Pass 2 gathers the range of positions and whether the order is off. Take three entries
        // numbered 0, 1, 2 that are answered with 2, 0, 1: the first already differs from its old
        // position, so a sort is asked for, with lo_ndx 0 and hi_ndx 2.
        if (f_it->pass == 2) {
            f_pxi->px_num_servers = ans.sxi_server_count;
            if (s.sxi_new_path_ndx < f_it->lo_ndx)
                f_it->lo_ndx = s.sxi_new_path_ndx;
            if (s.sxi_new_path_ndx > f_it->hi_ndx)
                f_it->hi_ndx = s.sxi_new_path_ndx;
            if (s.sxi_new_path_ndx != s.sxi_old_path_ndx || s.sxi_new_path_ndx != f_it->assigned_ndx)
                f_it->ndx_sort_needed = 1;
            // Advances only for answered entries. If the middle one of three fails, the third
            // still answers 2 but is compared with 1, which also asks for a sort.
            f_it->assigned_ndx++;
        }
    }
    unlock_px(mi, fl);
}

// Pass 3: the list in the order of the assigned positions, stable.
static void probe_sort(PxInfo_t *f_pxi, IterateInfo1_t *f_it)
{
    // Runs through the positions from low to high and moves each match to a local list, then
    // appends that list to what is left. Entries sharing a position keep their relative order.
    // With answers 2, 0, 1 the second entry comes first, then the third, then the first.
    MountInfo_t *mi = f_pxi->px_mi;
    linuxif_irqflags_t fl;
    lock_px(mi, &fl);
    ListHdr_t sorted;
    InitHdr(&sorted);
    for (uint32_t ndx = f_it->lo_ndx; ndx <= f_it->hi_ndx; ndx++) {
        f_it->ndx2find = ndx;
        Link_t *l = f_pxi->px_srvaddrs.fp_hdr.h_first;
        while (l != nullptr) {
            // RemoveNode and AppendNode change the link, so the successor in the old list has to
            // be read before the move.
            Link_t *next = l->n_next;
            if (l->n_data != nullptr && sx_of(l)->sx_internal.sxi_new_path_ndx == ndx) {
                RemoveNode(&f_pxi->px_srvaddrs.fp_hdr, l);
                AppendNode(&sorted, l);
            }
            l = next;
        }
    }
    // Entries whose position is outside the range keep their place ahead.
    void *p;
    while ((p = RemoveFirstNode(&sorted)) != nullptr)
        AppendNode(&f_pxi->px_srvaddrs.fp_hdr, &static_cast<PxSrvAddr_t *>(p)->sx_link);
    unlock_px(mi, fl);
}

ZrError_t ProbeProxySrvAddr(MountInfo_t *f_mi, FsmConnection_t *f_fsmcon)
{
    (void)f_fsmcon;
    // Holds the port mapper connection until the function returns, so pmcon stays usable through
    // both passes.
    PmconRef pm;
    FsmConnection_t *pmcon = pm.pc;
    if (pmcon == nullptr)
        return ZR_ENOTCONN;
    PxInfo_t *pxi;
    ZrError_t err = PxHold(f_mi, &pxi);
    if (err != ZR_OK)
        return err;
    // Taken once around all passes, outside mi_px_spinlock. This keeps FreeAllPxSrv waiting while
    // the probes are out.
    err = zrAcqReadLock(&pxi->px_list_lock, 0);
    if (err == ZR_OK) {
        IterateInfo1_t it = {};
        it.mi = f_mi;
        it.pass = 1;
        probe_pass(pxi, pmcon, &it);
        // Counts entries sent, not entries answered. ZR_ENOENT therefore means an empty list,
        // while a list whose probes all failed still ends with 0.
        if (it.srvaddr_cnt == 0) {
            err = ZR_ENOENT;
        } else {
            // A fresh record sets the counters back to 0, so that assigned_ndx again counts from
            // the front of the list and can be compared with the answers.
            it = IterateInfo1_t{};
            it.mi = f_mi;
            it.pass = 2;
            it.lo_ndx = kNoNdx;
            probe_pass(pxi, pmcon, &it);
            // Without any answer in pass 2 lo_ndx would still be its start value, above hi_ndx,
            // and there would be no range to sort.
            if (it.ndx_sort_needed && it.lo_ndx <= it.hi_ndx) {
                it.pass = 3;
                probe_sort(pxi, &it);
            }
        }
        zrRelLock(&pxi->px_list_lock);
    }
    PxRele(pxi);
    return err;
}

// ---------------------------------------------------------------------------
// Connections.

void PxSrvNicArgs(const PxSrvAddr_t *f_sx, ProxyNicArgs_t *f_nic)
{
    const PxSrvAddr_internal_t &s = f_sx->sx_internal;
    linuxif_memset(f_nic, 0, sizeof *f_nic);
    f_nic->pn_windowsize = s.sxi_windowsize;
    f_nic->pn_sbsize = s.sxi_sbsize;
    f_nic->pn_sbcount = s.sxi_sbcount;
    f_nic->pn_ndmons = s.sxi_ndmons;
    f_nic->pn_xfertimeout = s.sxi_xfertimeout;
    f_nic->pn_connecttimeout = s.sxi_connecttimeout;
}

ZrError_t PxCreateClntPmCon(MountInfo_t *f_mi, const char *f_name, const ProxyNicArgs_t *f_nic, PxSrvAddr_t *f_sx,
                            FsmConnection_t **f_fsmconp)
{
    *f_fsmconp = nullptr;
    const PxSrvIpAddr_t &a = f_sx->sx_internal.sxi_addr;
    // The port is kept in a wider field, so it is checked before the cast to 16 bits; 65536 would
    // otherwise turn into 0.
    if (a.ip_pmport == 0 || a.ip_pmport > 0xffff)
        return ZR_EINVAL;
    FsmConnection_t *fc = nullptr;
    ZrError_t err = AllocPxFsmCon(f_mi, f_name, f_nic, &fc);
    if (err != ZR_OK)
        return err;
    // Marks the record as a port-mapper connection in place of the client or server kinds, before
    // a socket or a handler exists that could look at the flags.
    FsmConFlagsChange(fc, FC_PXPMCON, FC_PXCLNTCON | FC_PXSRVCON);
    fc->fc_timeoutus = kPmConnectTimeoutUs;
    // An IPv4 address is stored in its mapped IPv6 form and needs an IPv4 socket; everything else
    // is opened as IPv6.
    int af = PxV4Mapped(&a.ip_addr) ? LINUXIF_AF_INET : LINUXIF_AF_INET6;
    err = ZrSockOpenTo(fc, af, &a.ip_addr, static_cast<uint16_t>(a.ip_pmport));
    if (err == ZR_OK) {
        fc->fc_remoteaddress = a.ip_addr;
        fc->fc_remoteport = static_cast<uint16_t>(a.ip_pmport);
        ZrInetNtoA(fc->fc_ipaddr, a.ip_addr.s6_addr);
        err = InitSockHandlers(fc);
        if (err != ZR_OK)
            KillSockHandlers(fc);
    }
    if (err != ZR_OK) {
        FsmConFlagsChange(fc, FC_ZRFS_SHUTDOWN, 0);
        // Who frees the record depends on the input thread: if it runs, it still uses the record
        // and frees it on exit, otherwise nobody else would.
        if (!(FsmConFlags(fc) & FC_SOCKIN_RUNNING))
            FreeFsmCon(fc);
        else
            FsmConFlagsChange(fc, FC_FREE_ON_EXIT, 0);
        return err;
    }
    // Set only when socket and handlers are both up. From here the caller owns the connection and
    // gives it back with PxClosePmCon.
    FsmConFlagsChange(fc, FC_SOCK_ALIVE | FC_CONNECTED, 0);
    *f_fsmconp = fc;
    return ZR_OK;
}

void PxClosePmCon(FsmConnection_t *f_fc)
{
    // Null is accepted. After the call the pointer must not be used again, whichever side ends up
    // freeing the record.
    if (f_fc == nullptr)
        return;
    FsmConFlagsChange(f_fc, FC_ZRFS_SHUTDOWN, FC_CONNECTED);
    (void)ZrSockClose(f_fc);
    // The input thread, when it still runs, frees the record on its way out.
    linuxif_irqflags_t fl;
    // The test for a running thread and the setting of FC_FREE_ON_EXIT form one step under
    // fc_spinlock, so the decision who frees rests on a single view of the flags.
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    bool running = (f_fc->fc_flags & (FC_SOCKIN_RUNNING | FC_RECON_RUNNING)) != 0;
    if (running)
        f_fc->fc_flags |= FC_FREE_ON_EXIT;
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    if (!running)
        FreeFsmCon(f_fc);
}

// The server's disk list through its port mapper: 0 with the names in
// *names (the caller's empty list), or the error.
static ZrError_t fetch_disks(MountInfo_t *f_mi, const char *f_name, const ProxyNicArgs_t *f_nic, PxSrvAddr_t *f_sx,
                             ListHdr_t *f_names)
{
    FsmConnection_t *pm = nullptr;
    ZrError_t err = PxCreateClntPmCon(f_mi, f_name, f_nic, f_sx, &pm);
    if (err != ZR_OK)
        return err;
    uint32_t op = PMDISKS_PROXY;
    // Taken only after the connection stands: if the first server cannot be reached, the replace
    // request is still there for the next one. Later fetches of the same scan add to the entries
    // instead of dropping them.
    if (take_first_scan())
        op |= PMDISKS_REPLACE;
    err = GetPmDisks(pm, nullptr, op, f_names);
    PxClosePmCon(pm);
    if (err != ZR_OK) {
        // A failed fetch may leave part of the names behind; they are freed here so that the
        // caller gets an empty list back with the error.
        while (!EmptyList(f_names))
            zrZoneFree(RemoveFirstNode(f_names), sizeof(name_list_t), noZone);
    }
    return err;
}

ZrError_t PxClntConnect(MountInfo_t *f_mi, PxInfo_t *f_pxi, const ProxyNicArgs_t *f_nic, PxSrvAddr_t *f_sx)
{
    // Fetches the server's disk names first and connects only if that worked, since the names are
    // handed to the connection. The overload called below does the connecting.
    ListHdr_t names;
    InitHdr(&names);
    ZrError_t err = fetch_disks(f_mi, "(pxpmclnt)", f_nic, f_sx, &names);
    if (err != ZR_OK) {
        ZRTRACE(proxy_clnt_log, 0x1, "disk list of a proxy server: error %d", static_cast<int>(err));
        return err;
    }
    const PxSrvAddr_internal_t &s = f_sx->sx_internal;
    PxIpAddr_t remaddr{};
    remaddr.pa_addr = s.sxi_addr.ip_addr;
    remaddr.pa_port = static_cast<uint16_t>(s.sxi_addr.ip_port);
    remaddr.pa_pmport = static_cast<uint16_t>(s.sxi_addr.ip_pmport);
    remaddr.pa_pmflags = s.sxi_addr.ip_pmflags;
    // Same range check as for the port-mapper port. It sets err instead of returning so that the
    // names are still freed below.
    if (s.sxi_addr.ip_port == 0 || s.sxi_addr.ip_port > 0xffff)
        err = ZR_EINVAL;
    else
        err = PxClntConnect(f_pxi, &remaddr, f_nic, s.sxi_server_id, &names, nullptr);
    if (err == ZR_OK) {
        char id[46], addr[46];
        ZrInetNtoA(id, s.sxi_id);
        ZrInetNtoA(addr, s.sxi_addr.ip_addr.s6_addr);
        sLog(6, "Connected to Disk Proxy Server %s via %s port %d", id, addr, static_cast<int>(s.sxi_addr.ip_port));
    }
    // Frees whatever the list still holds, on success as well as on error.
    while (!EmptyList(&names))
        zrZoneFree(RemoveFirstNode(&names), sizeof(name_list_t), noZone);
    return err;
}

// Every address walked under px_list_lock (reader), mi_px_spinlock dropped
// around each fn call.
template <typename Fn> static ZrError_t walk_srvaddrs(PxInfo_t *f_pxi, Fn f_fn)
{
    // The function may sleep or take mi_px_spinlock, as it runs without the spin lock. It must not
    // call FreeAllPxSrv, which would wait for the reader lock held here.
    MountInfo_t *mi = f_pxi->px_mi;
    ZrError_t err = zrAcqReadLock(&f_pxi->px_list_lock, 0);
    if (err != ZR_OK)
        return err;
    linuxif_irqflags_t fl;
    lock_px(mi, &fl);
    for (Link_t *l = f_pxi->px_srvaddrs.fp_hdr.h_first; l != nullptr; l = l->n_next) {
        if (l->n_data == nullptr)
            continue;    // an iteration's place marker
        PxSrvAddr_t *sx = sx_of(l);
        unlock_px(mi, fl);
        f_fn(sx);
        lock_px(mi, &fl);
    }
    unlock_px(mi, fl);
    zrRelLock(&f_pxi->px_list_lock);
    return ZR_OK;
}

ZrError_t ProxyConnectAll(MountInfo_t *f_mi, int f_only_unique)
{
    PxInfo_t *pxi;
    ZrError_t err = PxHold(f_mi, &pxi);
    if (err != ZR_OK)
        return err;
    IterateInfo1_t it = {};
    it.mi = f_mi;
    it.only_unique = f_only_unique != 0;
    // Must come before the walk, as the first successful contact with a port mapper uses the flag
    // up.
    set_first_scan();
    err = walk_srvaddrs(pxi, [&](PxSrvAddr_t *sx) {
        if (it.only_unique && !tested(sx)) {
            ZRTRACE(proxy_clnt_log, 0x2, "SKIPPED Not Unique/Tested");
            return;
        }
        it.connections_tried++;
        ProxyNicArgs_t nic;
        PxSrvNicArgs(sx, &nic);
        if (PxClntConnect(f_mi, pxi, &nic, sx) == ZR_OK)
            it.connections_made++;
    });
    // Needs at least one attempt. An empty list, or one where every entry was skipped, returns 0;
    // three attempts without success return ZR_EHOSTUNREACH.
    if (err == ZR_OK && it.connections_tried != 0 && it.connections_made == 0) {
        sLog(6, "No connections found for any Disk Proxy Server");
        err = ZR_EHOSTUNREACH;
    }
    PxRele(pxi);
    return err;
}

// ---------------------------------------------------------------------------
// The mount and the reconnect thread.

static void recon_thread(void *f_mi) { PxClntReconHandler(static_cast<MountInfo_t *>(f_mi)); }

// The mount goes on without the proxy; the event goes out once per file
// system, however often it is mounted.
static ZrError_t proxy_unusable(MountInfo_t *f_mi, const char *f_reason, const char *f_fmt, ZrError_t f_err)
{
    // Static because SetFsRasSent stores the pointer, not a copy of the text, and its entry
    // outlives this call.
    static const char kEvent[] = "KX_EVT_INITIALIZATION_FAIL";
    // f_fmt must take a string and an int, in that order. The error is returned unchanged, so
    // callers can log and return in one statement.
    sLog(4, f_fmt, ZrErrStr(f_err), static_cast<int>(f_err));
    const char *fs = mount_fsname(f_mi);
    if (!FsRasSent(fs, kEvent)) {
        SetFsRasSent(fs, kEvent);
        (void)RasEvent(kEvent, "fs '%s': Cannot connect to proxy servers. Reason: %s", fs, f_reason);
    }
    return f_err;
}

ZrError_t PxMountConnect(MountInfo_t *f_mi, FsmConnection_t *f_fsmcon)
{
    // ZR_EAGAIN means the list kept changing while it was read. That does not fail the mount: the
    // probe is left out and the connect works with the entries present.
    ZrError_t err = RefreshProxySrvAddr(f_mi, f_fsmcon);
    if (err != ZR_OK && err != ZR_EAGAIN)
        return proxy_unusable(f_mi, "cannot retrieve proxy server info from the FSM",
                            "ZRFS: Can not get proxy information, zrfs error %s (%d).", err);
    if (err != ZR_EAGAIN) {
        err = ProbeProxySrvAddr(f_mi, f_fsmcon);
        if (err != ZR_OK)
            return proxy_unusable(f_mi, "cannot probe proxy server info using the FsmPm",
                                "ZRFS: Can not probe proxy SrvAddr, zrfs error %s (%d).", err);
    }
    // Tested addresses come first, all others only as a fallback. With three addresses of which
    // two are tested and both fail, the second call tries all three.
    err = ProxyConnectAll(f_mi, 1);
    if (err == ZR_EHOSTUNREACH)
        err = ProxyConnectAll(f_mi, 0);
    if (err != ZR_OK)
        return proxy_unusable(f_mi, err == ZR_ENOENT ? "no proxy servers are currently available"
                                                 : "all proxy servers were unreachable",
                            "ZRFS: Can not connect to any disk proxy servers, zrfs error %s (%d).", err);
    // Starts the reconnect handler on the mount's own queue only after the connect steps
    // succeeded; the earlier error returns leave it unstarted.
    err = _DebugDmonEnqReq(&f_mi->mi_dmonpxq, reinterpret_cast<dmonfunc_t>(recon_thread), "PxClntReconHandler", 1, f_mi,
                           nullptr, nullptr, nullptr);
    if (err != ZR_OK)
        return proxy_unusable(f_mi, "all proxy servers were unreachable",
                            "Can not start Disk Proxy reconnect daemon,  error '%s' (%d)", err);
    return ZR_OK;
}

ZrError_t PxClntRescanServers(PxInfo_t *f_pxi, int f_dropall)
{
    (void)f_dropall;
    MountInfo_t *mi = f_pxi->px_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    if (fc == nullptr)
        return ZR_ENOTCONN;
    ZrError_t err = RefreshProxySrvAddr(mi, fc);
    if (err != ZR_OK && err != ZR_EAGAIN)
        return err;
    // Which addresses a connection already serves.
    (void)walk_srvaddrs(f_pxi, [&](PxSrvAddr_t *sx) {
        linuxif_irqflags_t fl;
        lock_px(mi, &fl);
        bool held = false;
        // A pending connection counts as serving the address just like an active one, so the
        // rescan does not open a second one beside it.
        FpHdr_t *const lists[] = {&f_pxi->px_activecon, &f_pxi->px_pendcon};
        for (FpHdr_t *list : lists)
            for (Link_t *c = list->fp_hdr.h_first; c != nullptr && !held; c = c->n_next) {
                if (c->n_data == nullptr)
                    continue;    // an iteration's place marker
                held = memcmp(static_cast<PxCon_t *>(c->n_data)->pc_remaddr.pa_addr.s6_addr,
                              sx->sx_internal.sxi_addr.ip_addr.s6_addr, 16) == 0;
            }
        if (held)
            sx->sx_internal.sxi_flags |= SX_CONNECTED;
        else
            sx->sx_internal.sxi_flags &= ~SX_CONNECTED;
        unlock_px(mi, fl);
    });
    // Comes after the marking above because each probe sends the entry's flags along, SX_CONNECTED
    // included.
    err = ProbeProxySrvAddr(mi, fc);
    if (err != ZR_OK)
        return err;
    IterateInfo1_t it = {};
    set_first_scan();
    err = walk_srvaddrs(f_pxi, [&](PxSrvAddr_t *sx) {
        const PxSrvAddr_internal_t &s = sx->sx_internal;
        if (!tested(sx))
            return;
        it.connections_tried++;
        // Counted as tried and held, but not connected again. A held connection also keeps the
        // message about missing connections from being logged.
        if (s.sxi_flags & SX_CONNECTED) {
            it.connections_held++;
            return;
        }
        char id[46], addr[46];
        ZrInetNtoA(id, s.sxi_id);
        ZrInetNtoA(addr, s.sxi_addr.ip_addr.s6_addr);
        sLog(6, "Reconnecting to Disk Proxy Server %s via %s port %d", id, addr, static_cast<int>(s.sxi_addr.ip_port));
        ProxyNicArgs_t nic;
        PxSrvNicArgs(sx, &nic);
        ZrError_t e = PxClntConnect(mi, f_pxi, &nic, sx);
        if (e == ZR_OK)
            it.connections_made++;
        else
            sLog(6, "Error attempting to connect to Disk Proxy Server %s via %s port %d, error '%s' (%d)", id, addr,
                 static_cast<int>(s.sxi_addr.ip_port), ZrErrStr(e), static_cast<int>(e));
    });
    if (err != ZR_OK)
        return err;
    if (it.connections_tried != 0 && it.connections_held == 0 && it.connections_made == 0)
        sLog(6, "No connections to Disk Proxy Servers");
    // 0 means this scan made a new connection. With two tested servers that are both held already,
    // nothing is logged but the result is still ZR_EHOSTUNREACH.
    return it.connections_made != 0 ? ZR_OK : ZR_EHOSTUNREACH;
}

// After a manager reconnect: each tested server's disk list again, for the
// connections to it. 0 once a list reached a connection.
ZrError_t ProxyReconnDisk(MountInfo_t *f_mi)
{
    PxInfo_t *pxi;
    ZrError_t err = PxHold(f_mi, &pxi);
    if (err != ZR_OK)
        return err;
    set_first_scan();
    uint32_t tried = 0, handed = 0;
    err = walk_srvaddrs(pxi, [&](PxSrvAddr_t *sx) {
        if (!tested(sx))
            return;
        tried++;
        ProxyNicArgs_t nic;
        PxSrvNicArgs(sx, &nic);
        ListHdr_t names;
        InitHdr(&names);
        // On an error names is empty, yet the walk over the connections below still runs; such a
        // round does not add to handed.
        ZrError_t e = fetch_disks(f_mi, "(pxpmclnt-recon)", &nic, sx, &names);
        if (e != ZR_OK)
            ZRTRACE(proxy_clnt_log, 0x1, "ProxyReconnDisk: disk list error %d", static_cast<int>(e));
        linuxif_irqflags_t fl;
        lock_px(f_mi, &fl);
        for (Link_t *c = pxi->px_activecon.fp_hdr.h_first; c != nullptr; c = c->n_next) {
            if (c->n_data == nullptr)
                continue;    // an iteration's place marker
            auto *pc = static_cast<PxCon_t *>(c->n_data);
            if (memcmp(pc->pc_remaddr.pa_addr.s6_addr, sx->sx_internal.sxi_addr.ip_addr.s6_addr, 16) != 0)
                continue;
            // Each connection gets its own copy.
            ListHdr_t copy;
            InitHdr(&copy);
            for (Link_t *n = names.h_first; n != nullptr; n = n->n_next) {
                // Runs under mi_px_spinlock, so the allocation must not sleep.
                auto *dup = static_cast<name_list_t *>(zrZoneAlloc(sizeof(name_list_t), ALLOC_NOSLEEP, noZone));
                if (dup == nullptr)
                    break;
                // The copy brings along the original's link fields, so the node has to be
                // initialised again before it can join another list.
                linuxif_memcpy(dup, n->n_data, sizeof *dup);
                InitNode(&dup->name_link, dup);
                AppendNode(&copy, &dup->name_link);
            }
            PxUpdateDisks(pc, &copy);      // takes the connection's lock
            if (e == ZR_OK)
                handed++;
        }
        unlock_px(f_mi, fl);
        while (!EmptyList(&names))
            zrZoneFree(RemoveFirstNode(&names), sizeof(name_list_t), noZone);
    });
    // Fails only if some server was tried and no connection got a list; without any tested server
    // the result is 0.
    if (err == ZR_OK && tried != 0 && handed == 0) {
        sLog(6, "No connections found for any Disk Proxy Server");
        err = ZR_EHOSTUNREACH;
    }
    PxRele(pxi);
    return err;
}
