// Keeping a LAN proxy client's paths healthy and evenly used: the choice of
// connection per I/O, learning throughput and trouble from completions,
// time-outs that grow when requests come close to them, the scan that drops
// a connection whose requests stay unanswered, the reconnect thread, the
// server's heartbeats, and the per-connection lists of reachable disks.
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpxauth.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrpxsrv.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"

extern ModuleLogInfo_t proxy_clnt_log;
extern ModuleLogInfo_t proxy_subr_log;

static const char zr_srcfile[] = "client/net/pxbalance";

namespace {

// Times here are in microseconds, so kUs is one second, kMaxTimeout an hour and kPendingLimit 45
// seconds.
constexpr uint64_t kUs = 1000000;
constexpr uint64_t kMaxTimeout = 3600 * kUs;
constexpr uint64_t kDecayUs = 2999999;
constexpr uint64_t kPendingLimit = 45 * kUs;
// PxClntReconCheck sleeps for one second at a time; a sleep that measures more than these four is
// taken for a clock jump, not a long wait.
constexpr uint64_t kJumpUs = 4 * kUs;
constexpr uint32_t kMaxMultiplier = 32768;
constexpr uint32_t kFiShutdown = 0x8;
constexpr uint32_t kSbFailed = 0x20;

bool sb_usable(PxCon_t *f_pc)
{
    if (f_pc->pc_fsmcon == nullptr)
        return false;
    ZrSbCtl_t *sb = PxSb(f_pc);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&sb->sb_spinlock, &fl);
    bool ok = (sb->sb_flags & (SB_CLOSE | kSbFailed)) == 0;
    linuxif_spinunlock_irqrestore(&sb->sb_spinlock, fl);
    return ok;
}

PxCon_t *con_of(Link_t *f_l) { return static_cast<PxCon_t *>(f_l->n_data); }

const char *disk_name(iodesc_t *f_io)
{
    DiskPath_t *p = f_io->io_path;
    return p != nullptr && p->d_diskinfo != nullptr ? p->d_diskinfo->d_fsmname : "";
}

} // namespace

// Spreads the choice among equal scores. The time part changes about every 65 ms (65536
// microseconds), and adding the address table in 16-bit words lets nodes with different adapters
// arrive at different seeds at the same moment.
uint32_t PxTieSeed(uint64_t f_now)
{
    uint32_t seed = static_cast<uint32_t>(f_now) >> 16;
    const auto *b = reinterpret_cast<const uint8_t *>(&FsList.fi_macaddrs);
    for (size_t i = 0; i + 1 < sizeof FsList.fi_macaddrs && i < 770; i += 2) {
        uint16_t w;
        linuxif_memcpy(&w, b + i, sizeof w);
        seed += w;
    }
    return seed;
}

// ---------------------------------------------------------------------------
// Choice.

ZrError_t PickPxCon(iodesc_t *f_io, PxInfo_t *f_pxi, PxCon_t **f_pcp, uint32_t *f_xferlen)
{
    // On success the caller gets a connection with one SbHold reference, which it must give back
    // with SbRele, and a transfer length. The choice, the hold and the charge to pc_path_usage
    // happen under one hold of the proxy lock, so parallel callers see one another's load.
    MountInfo_t *mi = f_pxi->px_mi;
    *f_pcp = nullptr;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    if (f_pxi->px_num_activated == 0 || EmptyList(&f_pxi->px_activecon.fp_hdr)) {
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        return ZR_ENOENT;
    }
    // The low three bits of px_path select the method, but descriptors matching the io_partgroup
    // test are balanced whatever is configured.
    uint32_t method = (f_io->io_partgroup & 0xFE00u) == 0x200u ? PX_PATH_BALANCE : (f_pxi->px_path & 7u);
    bool floating = !(f_pxi->px_path & PX_PATH_ONESRV);
    uint32_t server = 0;
    if (method != PX_PATH_STICKY) {
        // With PX_PATH_ONESRV the cookie pins a request to one server: cookie 7 with three servers
        // gives server 1. A retry is released from that, so it can leave a server that failed it.
        if (f_pxi->px_num_servers <= 1 || (iodesc_flags(f_io) & IO_RETRIED))
            floating = true;
        else
            server = static_cast<uint32_t>(f_io->io_zrp->zr_cookie) % f_pxi->px_num_servers;
    }
    const char *name = disk_name(f_io);
    PxCon_t *chosen = nullptr;
    // At most two passes: the first keeps to the chosen server unless floating is set, the second
    // admits the others. m is a fresh copy in each pass, so a fallback from sticky does not change
    // method.
    for (;;) {
        uint32_t m = method;
        if (m == PX_PATH_STICKY) {
            // Ordinal 5 and unit 2 over four active connections give position 3, so the same unit
            // returns to the same connection while the active list stays unchanged.
            uint32_t pos = (EXT_PG_ORDINAL(f_io->io_partgroup) + f_io->io_unit) % f_pxi->px_num_activated;
            PxCon_t *at = nullptr;
            uint32_t i = 0;
            for (Link_t *l = f_pxi->px_activecon.fp_hdr.h_first; l != nullptr; l = l->n_next) {
                if (con_of(l) == nullptr)
                    continue;
                at = con_of(l);
                if (i++ == pos)
                    break;
            }
            if (at != nullptr && sb_usable(at))
                chosen = at;
            else
                m = PX_PATH_ROTATE;
        }
        if (chosen == nullptr && (m == PX_PATH_ROTATE || m == PX_PATH_BALANCE)) {
            uint64_t best = 0;
            uint32_t ties = 0;
            for (Link_t *l = f_pxi->px_activecon.fp_hdr.h_first; l != nullptr; l = l->n_next) {
                PxCon_t *pc = con_of(l);
                if (pc == nullptr)
                    continue;
                // Connections skipped below keep -1, so the tie search passes over them instead of
                // matching a score from an earlier call.
                pc->pc_path_score = -1;
                if ((PxConFlags(pc) & PC_SPARSE) && !PxConDiskAccess(pc, name))
                    continue;
                if (!sb_usable(pc))
                    continue;
                if (!floating && pc->pc_server_id != server)
                    continue;
                // The lowest score wins. The factor 1024 keeps precision through the division: an
                // idle connection offered 1 MiB scores 10485 at weight 102400, and a multiplier of
                // 8 makes that 83880.
                uint64_t s = (pc->pc_path_usage + f_io->io_length) * 1024;
                if (m == PX_PATH_BALANCE) {
                    uint64_t w = pc->pc_path_weight < 128 ? 128 : pc->pc_path_weight;
                    // A connection with nothing outstanding and no measured traffic gets a high
                    // weight, so the same 1 MiB scores 2048 and it is tried soon; its starting
                    // weight of 128 would tend to keep it idle and unmeasured.
                    if (pc->pc_path_usage == 0 && pc->pc_path_iodone < 2)
                        w = 0x80000;
                    s /= w;
                }
                s *= pc->pc_path_multiplier;
                pc->pc_path_score = static_cast<int32_t>(static_cast<uint32_t>(s));
                if (chosen == nullptr || s < best) {
                    best = s;
                    chosen = pc;
                    ties = 0;
                } else if (s == best) {
                    ties++;
                }
            }
            if (chosen != nullptr && ties != 0 && f_pxi->px_num_activated > 1) {
                uint32_t index = PxTieSeed(zrGetPerfTime()) % ties, k = 0;
                for (Link_t *l = f_pxi->px_activecon.fp_hdr.h_first; l != nullptr; l = l->n_next) {
                    PxCon_t *pc = con_of(l);
                    if (pc == nullptr || static_cast<int64_t>(pc->pc_path_score) != static_cast<int64_t>(best))
                        continue;
                    if (k++ == index) {
                        chosen = pc;
                        break;
                    }
                }
            }
        }
        if (chosen != nullptr || floating)
            break;
        floating = true;
    }
    if (chosen == nullptr) {
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        return ZR_ENOENT;
    }
    ZrSbCtl_t *sb = PxSb(chosen);
    // The hold is taken while the proxy lock still keeps the connection on the list; once the lock
    // goes, this reference is what keeps it from being freed.
    if (SbHold(sb, __FILE__, __LINE__) != ZR_OK) {
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        return ZR_ENOTCONN;
    }
    chosen->pc_path_usage += f_io->io_length;
    // A request larger than the receive buffer is cut to it: 4 MiB against a 1 MiB buffer yields 1
    // MiB. The usage above is charged with the full length.
    uint32_t cap = sb->sb_recbufsize;
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    *f_pcp = chosen;
    *f_xferlen = f_io->io_length < cap ? f_io->io_length : cap;
    return ZR_OK;
}

// Returns a connection to the values AllocPxCon gives a new one. Requests still outstanding lose
// their charge, and PxIoDoneStats copes with that when they complete.
void PxLoadBalanceResetOne(PxCon_t *f_pc)
{
    f_pc->pc_path_weight = 128;
    f_pc->pc_path_weight_old = 0;
    f_pc->pc_path_multiplier = 1;
    f_pc->pc_path_usage = 0;
    f_pc->pc_path_iodone = 0;
    f_pc->pc_path_iodone_old = 0;
    f_pc->pc_path_elapsed = 0;
    f_pc->pc_path_elapsed_old = 0;
}

// Walks the active list without locking, so the caller holds the proxy lock, as
// ActivateProxyConnection does.
void PxLoadBalanceReset(PxInfo_t *f_pxi)
{
    for (Link_t *l = f_pxi->px_activecon.fp_hdr.h_first; l != nullptr; l = l->n_next)
        if (con_of(l) != nullptr)
            PxLoadBalanceResetOne(con_of(l));
    ZRTRACE(proxy_clnt_log, 0x2, "balance reset: path %u, %u active, %u servers, bit 8 %s", f_pxi->px_path,
            f_pxi->px_num_activated, f_pxi->px_num_servers, (f_pxi->px_path & PX_PATH_ONESRV) ? "SET" : "CLEAR");
}

// ---------------------------------------------------------------------------
// Learning.

void PxIoDoneStats(PxInfo_t *f_pxi, PxReq_t *f_req, iodesc_t *f_child, ZrError_t f_status)
{
    PxCon_t *pc = f_req->p_pxcon;
    uint64_t now = zrGetPerfTime();
    uint64_t sent = f_req->p_sendtime;
    // A missing send time or a clock that stepped back counts as zero elapsed, which avoids an
    // unsigned wrap.
    uint64_t e = sent != 0 && now > sent ? now - sent : 0;
    if (f_req->p_req.iq_ioerror != 0 && pc->pc_path_multiplier < 8)
        pc->pc_path_multiplier = 8;
    uint64_t len = f_child->io_length;
    // The charge can be smaller than the length when a reset cleared it while the request was out;
    // it then stops at zero instead of wrapping to a huge load.
    if (pc->pc_path_usage < len) {
        ZRTRACE(proxy_clnt_log, 0x4, "usage %llu below length %llu", static_cast<unsigned long long>(pc->pc_path_usage),
                static_cast<unsigned long long>(len));
        pc->pc_path_usage = 0;
    } else {
        pc->pc_path_usage -= len;
    }
    if (f_status != ZR_OK) {
        // The first failure lifts the multiplier to 8, later ones raise it by one up to
        // kMaxMultiplier, and PxDecay takes one off at a time. A request with both iq_ioerror and
        // a bad status goes from 1 to 9.
        if (pc->pc_path_multiplier <= 7)
            pc->pc_path_multiplier = 8;
        else if (pc->pc_path_multiplier < kMaxMultiplier)
            pc->pc_path_multiplier++;
    } else {
        pc->pc_path_elapsed += e;
        pc->pc_path_iodone += len;
        uint32_t el = static_cast<uint32_t>(pc->pc_path_elapsed);
        if (el != 0) {
            // 10485760 bytes in 100000 microseconds make 104857600 bytes a second and a weight of
            // 102400. Rates below 131072 would give less than 128, hence the floor.
            uint64_t rate = pc->pc_path_iodone * kUs / el;
            pc->pc_path_weight = rate < 0x20000 ? 128 : static_cast<uint32_t>(rate / 1024);
        }
    }
    bool write = (f_child->io_flags & IO_WRITE) != 0;
    uint64_t *t = write ? &f_pxi->px_write_timeout : &f_pxi->px_read_timeout;
    // A request that used three quarters of its time-out makes it grow by half: with 60 seconds,
    // one that took 45 moves the limit to 90. Reads and writes grow apart, failed requests count
    // too, and growth stops at an hour.
    if (sent != 0 && e * 4 >= *t * 3) {
        uint64_t grown = *t + *t / 2;
        if (grown > kMaxTimeout)
            grown = kMaxTimeout;
        if (grown > *t) {
            sLog(6, write ? "QVFS (info) proxy write timeout changed:%lld -> %lld"
                          : "QVFS (info) proxy read timeout changed:%lld -> %lld",
                 static_cast<long long>(*t / kUs), static_cast<long long>(grown / kUs));
            *t = grown;
        }
    }
}

// Halves the influence of old traffic. With nothing new, 1000 bytes stay 1000 on the first call,
// then become 500 and 250, since old holds half of what was left. If 300 arrive between the first
// two calls, the result is 1300 - 500 = 800, so new traffic counts in full.
void PxDecay(PxCon_t *f_pc, uint64_t f_now)
{
    auto half = [](auto &cur, auto &old) {
        cur = cur > old ? cur - old : 0;
        old = cur / 2;
    };
    half(f_pc->pc_path_iodone, f_pc->pc_path_iodone_old);
    half(f_pc->pc_path_elapsed, f_pc->pc_path_elapsed_old);
    half(f_pc->pc_path_weight, f_pc->pc_path_weight_old);
    if (f_pc->pc_path_weight < 128)
        f_pc->pc_path_weight = 128;
    if (f_pc->pc_path_multiplier > 1)
        f_pc->pc_path_multiplier--;
    f_pc->pc_decay_ts = f_now;
}

// ---------------------------------------------------------------------------
// Blocked requests.

int PxScanBlockedPackets(PxInfo_t *f_pxi, linuxif_irqflags_t *f_fl, void *f_entry, void *f_arg, uint32_t f_flags)
{
    (void)f_arg;
    auto *pc = static_cast<PxCon_t *>(f_entry);
    uint64_t now = zrGetPerfTime();
    bool jump = (f_flags & ITERATE_PXI_CLOCKJUMP) != 0;
    if (jump || now - pc->pc_decay_ts > kDecayUs)
        PxDecay(pc, now);
    linuxif_irqflags_t f2;
    linuxif_spinlock_irqsave(&pc->pc_spinlock, &f2);
    bool blocked = false, write = false;
    uint64_t waited = 0;
    for (Link_t *l = pc->pc_recv_queue.h_first; l != nullptr; l = l->n_next) {
        auto *req = static_cast<PxReq_t *>(l->n_data);
        // A jump would make waiting requests look too old or too young, so their clocks restart
        // now and none is judged in this round.
        if (jump) {
            req->p_sendtime = now;
            continue;
        }
        bool w = req->p_req.iq_hdr.subtype == PX_SUBTYPE_IO_WRITE;
        uint64_t limit = w ? f_pxi->px_write_timeout : f_pxi->px_read_timeout;
        if (req->p_sendtime == 0) {
            ZRTRACE(proxy_clnt_log, 0x4, "request without a send time");
            continue;
        }
        if (now > req->p_sendtime && now - req->p_sendtime > limit) {
            blocked = true;
            write = w;
            waited = now - req->p_sendtime;
            break;
        }
    }
    // The connection lock goes before the shut-down, which takes it.
    linuxif_spinunlock_irqrestore(&pc->pc_spinlock, f2);
    if (!blocked)
        return 0;
    char addr[46];
    // The address is turned into text before the shut-down, which can drop the last reference and
    // free pc.
    ZrInetNtoA(addr, pc->pc_remaddr.pa_addr.s6_addr);
    (void)PxConShutdown(f_pxi, f_fl, pc, PXCON_STOPIO | PXCON_SHUTDOWN, f_flags | ITERATE_PXI_LOCK_PASS_DOWN);
    sLog(5, "Proxy %s timed out after %llds on server %s", write ? "write" : "read",
         static_cast<long long>(waited / kUs), addr);
    return 0;
}

// ---------------------------------------------------------------------------
// The reconnect thread.

static int pending_check(PxInfo_t *f_pxi, linuxif_irqflags_t *f_fl, void *f_entry, void *f_arg, uint32_t f_flags)
{
    (void)f_arg;
    auto *pc = static_cast<PxCon_t *>(f_entry);
    uint64_t now = zrGetPerfTime();
    if (f_flags & ITERATE_PXI_CLOCKJUMP) {
        pc->pc_create_time = now;
        return 0;
    }
    // The first test keeps a start time ahead of the clock from wrapping into an enormous age.
    // After a clock jump the 45 seconds have already been restarted above.
    if (now >= pc->pc_create_time && now - pc->pc_create_time >= kPendingLimit) {
        ZRTRACE(proxy_clnt_log, 0x2, "connect timed out");
        (void)PxConShutdown(f_pxi, f_fl, pc, PXCON_STOPIO, f_flags | ITERATE_PXI_LOCK_PASS_DOWN);
    }
    return 0;
}

// One round: 0 to go on, else the thread's end.
ZrError_t PxClntReconCheck(PxInfo_t *f_pxi)
{
    // Called in a loop by PxClntReconHandler. A round sleeps up to a second and scans the active
    // list for blocked requests; when woken by a signal or when the interval is over, it also
    // checks pending connections and rescans the servers.
    MountInfo_t *mi = f_pxi->px_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    if ((f_pxi->px_flags & PXI_SHUTDOWN) || (FsListFlags() & kFiShutdown)) {
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        return ZR_ENOTCONN;
    }
    // The interval grows with px_reconcnt and is capped by px_rescantimeout10ths. In tenths of a
    // second, a count of 3 gives 300, or 30 seconds; 0 and 1 give 100, or 10 seconds. SbShutdown
    // resets the count to 0 when a client connection is lost.
    uint64_t floor = f_pxi->px_reconcnt > 1 ? 100ull * static_cast<uint64_t>(f_pxi->px_reconcnt) : 100;
    uint64_t t10 = f_pxi->px_rescantimeout10ths < floor ? f_pxi->px_rescantimeout10ths : floor;
    uint64_t before = zrGetPerfTime();
    // The wait gives up the proxy lock and returns without it, so px_flags must be read again
    // afterwards.
    ZrError_t w = ZrBcastWait(&f_pxi->px_connectlock, static_cast<int>(kUs), &mi->mi_px_spinlock, fl, 1);
    uint64_t after = zrGetPerfTime();
    if (w == ZR_EINTR || w == ZR_ERESTARTSYS)
        return w;
    // ZR_OK means that px_connectlock was signalled, for example by SbShutdown, so this round is a
    // full one right away.
    bool full = w == ZR_OK;
    bool jump = after < before || after - before > kJumpUs;
    if (jump)
        ZRTRACE(proxy_clnt_log, 0x2, "clock jumped back, or ahead >4s");
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    if (f_pxi->px_flags & PXI_SHUTDOWN) {
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        return ZR_ENOTCONN;
    }
    if (jump || after < f_pxi->px_rescan_time || after - f_pxi->px_rescan_time >= t10 * 100000) {
        full = true;
        f_pxi->px_rescan_time = after;
    }
    uint32_t flags = ITERATE_PXI_LOCKED | ITERATE_PXI_LOCK_PASS_DOWN | (jump ? ITERATE_PXI_CLOCKJUMP : 0);
    (void)IteratePxList(f_pxi, &f_pxi->px_activecon, &fl, PxScanBlockedPackets, nullptr, flags);
    int dropall = 0;
    if (full) {
        (void)IteratePxList(f_pxi, &f_pxi->px_pendcon, &fl, pending_check, nullptr, flags);
        // The drop request is read and cleared in one lock hold; one made during the rescan below
        // stays set for the next full round.
        dropall = (f_pxi->px_flags & PXI_DROPSRV) != 0;
        f_pxi->px_flags &= ~PXI_DROPSRV;
    }
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    if (full) {
        FreeAllPxSrv(f_pxi, dropall);
        if (PxClntRescanServers(f_pxi, dropall) == ZR_OK) {
            linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
            f_pxi->px_reconcnt++;
            linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
        }
    }
    return ZR_OK;
}

void PxClntReconHandler(MountInfo_t *f_mi)
{
    PxInfo_t *pxi;
    if (PxHold(f_mi, &pxi) != ZR_OK)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    pxi->px_reconcnt = 3;
    pxi->px_rescan_time = zrGetPerfTime();
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    while (PxClntReconCheck(pxi) == ZR_OK) {
    }
    PxRele(pxi);
}

// ---------------------------------------------------------------------------
// Heartbeats of a server.

// Runs with the mount's proxy lock held: while the entry is on the active
// list its block still has its own reference, so the heartbeat's reference
// is taken before the lock goes; a client leaving meanwhile then frees
// nothing under the send.
static int send_hb(PxInfo_t *f_pxi, linuxif_irqflags_t *f_fl, void *f_entry, void *f_arg, uint32_t f_flags)
{
    (void)f_arg;
    ZR_KASSERT(f_flags & ITERATE_PXI_LOCK_PASS_DOWN);
    auto *pc = static_cast<PxCon_t *>(f_entry);
    if (f_pxi->px_flags & PXI_SHUTDOWN)
        return 0;
    // Under the site key a heartbeat must not land between the tokens of
    // the challenge: only admitted clients get them.
    if (PxAuthCaps() != 0 && !(PxConFlags(pc) & PC_ADMITTED))
        return 0;
    ZrSbCtl_t *sb = PxSb(pc);
    if (SbHold(sb, __FILE__, __LINE__) != ZR_OK)
        return 0;
    MountInfo_t *mi = f_pxi->px_mi;
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, *f_fl);
    (void)PxSendHb(pc->pc_fsmcon);
    SbRele(sb, __FILE__, __LINE__);
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, f_fl);
    return 0;
}

void PxSrvHbHandler(MountInfo_t *f_mi)
{
    MdSetCurThreadName("zrfs_proxy_hb");
    PxInfo_t *pxi;
    if (PxHold(f_mi, &pxi) != ZR_OK)
        return;
    linuxif_irqflags_t fl;
    for (;;) {
        linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
        // Tested under the lock before waiting; otherwise a shut-down signalled before the wait
        // began could go unnoticed for 30 seconds.
        if (pxi->px_flags & PXI_SHUTDOWN)
            break;
        (void)ZrBcastWait(&pxi->px_hblock, static_cast<int>(30 * kUs), &f_mi->mi_px_spinlock, fl, 0);
        linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
        if (pxi->px_flags & PXI_SHUTDOWN)
            break;
        // IteratePxList gets no lock state here and takes the lock itself, so it must be free. The
        // two breaks above leave with it held, which the unlock after the loop matches.
        linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
        (void)IteratePxList(pxi, &pxi->px_activecon, nullptr, send_hb, nullptr, ITERATE_PXI_LOCK_PASS_DOWN);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    PxRele(pxi);
}

// ---------------------------------------------------------------------------
// Disks a server reaches.

void PxUpdateDisks(PxCon_t *f_pc, ListHdr_t *f_names)
{
    // Takes over the nodes of f_names; null just clears the connection's list. Old names are
    // swapped out under the lock and freed after it, which keeps the lock hold short.
    ListHdr_t old;
    InitHdr(&old);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pc->pc_spinlock, &fl);
    MoveList(&f_pc->pc_path_disklist, &old);
    if (f_names != nullptr)
        MoveList(f_names, &f_pc->pc_path_disklist);
    linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
    while (!EmptyList(&old)) {
        auto *n = static_cast<name_list_t *>(RemoveFirstNode(&old));
        zrZoneFree(n, sizeof *n, noZone);
    }
}

int PxConDiskAccess(PxCon_t *f_pc, const char *f_name)
{
    // Looks for an exact name match. It takes pc_spinlock itself, so a caller may hold the proxy
    // lock but not the connection lock.
    int found = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pc->pc_spinlock, &fl);
    for (Link_t *l = f_pc->pc_path_disklist.h_first; l != nullptr; l = l->n_next) {
        auto *n = static_cast<name_list_t *>(l->n_data);
        if (linuxif_strcmp(n->label_name, f_name) == 0) {
            found = 1;
            break;
        }
    }
    linuxif_spinunlock_irqrestore(&f_pc->pc_spinlock, fl);
    return found;
}

void PxCheckDiskAccess(MountInfo_t *f_mi, mi_disktab_t *f_disks)
{
    if (f_mi == nullptr || f_disks == nullptr)
        return;
    PxInfo_t *pxi;
    if (PxHold(f_mi, &pxi) != ZR_OK)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    for (Link_t *l = pxi->px_activecon.fp_hdr.h_first; l != nullptr; l = l->n_next) {
        PxCon_t *pc = con_of(l);
        if (pc == nullptr)
            continue;
        // One proxied disk absent from the connection's list is enough for PC_SPARSE, and
        // PickPxCon then asks PxConDiskAccess before it scores that connection.
        bool found = false, missing = false;
        for (uint32_t i = 0; i < f_disks->mi_ndisks; i++) {
            DiskInfo_t *d = f_disks->mi_di[i];
            if (d == nullptr || d->d_npaths == 0 || d->d_paths == nullptr)
                continue;
            if (d->d_paths[0].d_info.path_state & PATH_PROXY) {
                if (!PxConDiskAccess(pc, d->d_fsmname)) {
                    missing = true;
                    break;
                }
                found = true;
            } else {
                found = false;
            }
        }
        if (missing)
            PxConFlagsChange(pc, PC_SPARSE, 0);
        else if (found)
            PxConFlagsChange(pc, 0, PC_SPARSE);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    PxRele(pxi);
}
