// Per-file requests of real-time I/O: reservations for a file or the whole
// file system through the stripe group's real-time state machine, the
// file's real-time mark, and the stripe group's real-time state and
// per-client statistics as the manager keeps them.
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmrtio.h"
#include "client/net/zrfsreq.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/extapi.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsgroup.h"

// Serves reservations, the real-time mark and the real-time queries. A reservation is turned into
// a count of full-stripe I/Os and given to the group's state machine, which is retried while the
// answer is pending; the result then updates the file's own tally and mark. The state and
// statistics queries go to the manager directly, with templates shared by their two versions.
// Reservations drop the node lock while waiting and keep the caller's lock flag in step, so that
// flag, not the state at entry, tells who must release it.
extern ModuleLogInfo_t extapi_log;

namespace {

constexpr uint32_t RT_IOS = 0x1, RT_MBS = 0x2, RT_RELEASE = 0x4, RT_RESERVE = 0x8, RT_PASS4 = 0x10,
                   RT_REFUSED = 0x20, RT_PASS10 = 0x40, RT_FILE_ONLY = 0x80, RT_NOLOAD = 0x100, RT_FS_WIDE = 0x200,
                   RT_ALL_UNGATED = 0x400;
// mi_capabilities: the manager answers latency probes.
constexpr uint64_t MI_CAP_LATENCY = 0x80000;
constexpr uint32_t H_RESERVE = 0x1, H_RELEASE = 0x2, H_QUERY = 0x10, H_FROM_API = 0x80;

// One real-time I/O is a full stripe of the group.
uint64_t stripe_bytes(MountInfo_t *f_mi, PartInfo_t *f_pi)
{
    // Widening the first factor makes the whole product 64-bit, so large groups do not overflow 32
    // bits.
    return uint64_t{f_pi->pi_breadth} * f_pi->pi_depth * f_mi->mi_attr.fsblocksize;
}

// With 256 blocks per disk, 4 disks and 4096-byte blocks a stripe is 4 MiB, so 100 MB become 25
// I/Os. The division drops the fraction: 10 MB give 2 I/Os, which ios_to_mb reports as 8. The sign
// is kept, and a zero stripe gives 0 instead of a division by zero.
int32_t mb_to_ios(MountInfo_t *f_mi, PartInfo_t *f_pi, int32_t f_mb)
{
    uint64_t stripe = stripe_bytes(f_mi, f_pi);
    if (stripe == 0)
        return 0;
    int64_t ios = static_cast<int64_t>(f_mb) * 1048576 / static_cast<int64_t>(stripe);
    return ios > INT32_MAX ? INT32_MAX : ios < INT32_MIN ? INT32_MIN : static_cast<int32_t>(ios);
}

int32_t ios_to_mb(MountInfo_t *f_mi, PartInfo_t *f_pi, int32_t f_ios)
{
    int64_t mb = static_cast<int64_t>(stripe_bytes(f_mi, f_pi)) * f_ios / 1048576;
    return mb > INT32_MAX ? INT32_MAX : static_cast<int32_t>(mb);
}

bool ungated(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool u = (f_mi->mi_flags & MI_UNGATED) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return u;
}

// Loads the file's whole allocation, as a real-time file needs it.
ZrError_t load_all(zrnode_t *f_zrp, uint64_t f_size)
{
    if (f_size == 0)
        return ZR_OK;
    return VerifyAlloc(f_zrp, 0, f_size, 0, ZR_IO_READ | ZR_IO_HOLEREAD, nullptr, nullptr, 0);
}

// Takes the node lock back after a wait without it.
ZrError_t relock(zrnode_t *f_zrp, int *f_filelocked)
{
    // The flag is set only once the lock is really held, so a failed wait leaves the caller with
    // nothing to release.
    ZrError_t err = zrAcqWriteLock(&f_zrp->zr_rwlock, 0);
    if (err == ZR_OK)
        *f_filelocked = 1;
    return err;
}

} // namespace

ZrError_t ExtApiSetRtio(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *f_filelocked)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    RtReqReply_t r;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    if (err != ZR_OK)
        return err;
    RtReq_t q = r.req;
    uint32_t uf = q.rq_flags;
    if (uf & RT_REFUSED)
        return ZR_EINVAL;
    bool is_root = f_zrp == mi->mi_rootzrp;
    bool regular = f_zrp->zr_attr.filetype == VOP_FILETYPE_REG;
    // Switches for the whole mount, and requests about the whole file
    // system, are the superuser's.
    if ((uf & (RT_ALL_UNGATED | RT_FS_WIDE)) && linuxif_get_fsuid() != 0)
        return ZR_EPERM;
    if (uf & RT_ALL_UNGATED) {
        if (!(uf & (RT_RESERVE | RT_RELEASE)))
            return ZR_EINVAL;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        // When both bits are given, reserve wins. Having neither was refused above, so the mount
        // flag is not cleared by accident.
        if (uf & RT_RESERVE)
            mi->mi_flags |= MI_UNGATED;
        else
            mi->mi_flags &= ~MI_UNGATED;
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        ZRTRACE(extapi_log, 0x4, "ExtApiSetRtio mi:0x%p RT_ALL_UNGATED useflags:%x", static_cast<void *>(mi), uf);
    }
    if (uf & RT_FILE_ONLY) {
        if (!regular)
            return ZR_EINVAL;
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        if (uf & RT_RESERVE)
            f_zrp->zr_flags |= ZR_REALTIME;
        else
            f_zrp->zr_flags &= ~ZR_REALTIME;
        NodeUnspin(f_zrp, fl);
        return ZR_OK;
    }
    // Exactly one unit must be named; both or neither is refused.
    if (((uf & RT_IOS) != 0) == ((uf & RT_MBS) != 0))
        return ZR_EINVAL;
    if (q.rq_sgid >= mi->mi_npgroups || mi->mi_ptab[q.rq_sgid] == nullptr)
        return ZR_ENOENT;
    if ((uf & RT_FS_WIDE) && !is_root)
        return ZR_EINVAL;
    PartInfo_t *pi = mi->mi_ptab[q.rq_sgid];
    uint32_t hflags = 0;
    static const struct {
        uint32_t api, h;
    } kMap[] = {{RT_RESERVE, H_RESERVE}, {RT_RELEASE, H_RELEASE}, {RT_PASS4, 0x4}, {RT_PASS10, 0x10},
                {RT_FS_WIDE, 0x40}};
    for (const auto &m : kMap)
        if (uf & m.api)
            hflags |= m.h;
    int32_t count = (uf & RT_MBS) ? mb_to_ios(mi, pi, q.rq_un.ru_rtmb) : q.rq_un.ru_rtios;
    // A negative count means giving back: -25 with the reserve bit becomes a release of 25.
    // Together with the release bit it would be a double negative and is refused.
    if (count < 0) {
        if (hflags & H_RELEASE)
            return ZR_EINVAL;
        ZRTRACE(extapi_log, 0x4, "ExtApiSetRtio sg %d negative user rtios %d", q.rq_sgid, count);
        hflags = (hflags & ~H_RESERVE) | H_RELEASE;
        // Negating INT32_MIN would overflow, so that one value becomes INT32_MAX.
        count = count == INT32_MIN ? INT32_MAX : -count;
    }
    uint64_t size = 0;
    bool had_mark = false;
    if (regular) {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrp, &fl);
        had_mark = (f_zrp->zr_flags & ZR_REALTIME) != 0;
        // A file already marked for one group cannot take a reservation in another. Mark, group
        // and size are read in one hold of the spinlock so that they fit together.
        bool other = had_mark && static_cast<uint32_t>(f_zrp->zr_rtiosg) != q.rq_sgid;
        size = f_zrp->zr_attr.size;
        NodeUnspin(f_zrp, fl);
        if (other)
            return ZR_EINVAL;
    }
    // For the root node the lock is given up here and not taken back later, and the cleared flag
    // tells the caller so.
    if (is_root && *f_filelocked) {
        zrRelLock(&f_zrp->zr_rwlock);
        *f_filelocked = 0;
    }
    RtioReqH_t h;
    linuxif_memset(&h, 0, sizeof h);
    int pended = 0;
    if (mi->mi_rtreqretry >= 1) {
        for (int attempt = 0;; attempt++) {
            // The handler writes its result into this record, so each attempt starts from a fresh
            // one.
            linuxif_memset(&h, 0, sizeof h);
            h.h_rtios = count;
            h.h_sg = pi->pi_ordinal;
            h.h_flags = hflags | H_FROM_API;
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&pi->pi_spinlock, &fl);
            // The state is an index into the handler table, so a value out of range is replaced by
            // 0.
            uint16_t state = pi->pi_state < RTIO_NSTATES ? pi->pi_state : 0;
            // The handler is entered with the group's spinlock held and receives the saved
            // interrupt flags. Releasing the lock is its duty, as nothing here does so afterwards.
            err = RtFsdStateVector[state](mi, pi, 0, ZR_OK, &h, fl);
            // The configured number counts attempts, not pauses: with 3, a request that stays
            // pending is sent three times with two waits between, and then ZR_EWOULDBLOCK is
            // returned.
            if (err != ZR_EWOULDBLOCK || attempt + 1 >= mi->mi_rtreqretry)
                break;
            pended++;
            sLog(6, "FSM rtio request pended, cnt %d, retrying...", attempt + 1);
            // The node lock is not held during the pause, so others can use the file meanwhile; it
            // is taken back before the next attempt, except for the root node.
            if (*f_filelocked) {
                zrRelLock(&f_zrp->zr_rwlock);
                *f_filelocked = 0;
            }
            // ZrWait(0) would not end: no pause configured, no pause taken.
            ZrError_t w = mi->mi_rtreqtimeout > 0 ? ZrWait(static_cast<uint32_t>(mi->mi_rtreqtimeout)) : ZR_ETIME;
            // ZR_ETIME is the normal end of a pause. Other errors stop the retries and become the
            // result.
            if (w != ZR_OK && w != ZR_ETIME) {
                err = w;
                break;
            }
            if (!is_root && (err = relock(f_zrp, f_filelocked)) != ZR_OK)
                break;
        }
    }
    if (err == ZR_OK && !is_root && !*f_filelocked)
        err = relock(f_zrp, f_filelocked);
    if (err == ZR_OK) {
        RtReply_t out;
        linuxif_memset(&out, 0, sizeof out);
        if (uf & RT_MBS) {
            out.rr_un.ru_rtmb = ios_to_mb(mi, pi, h.h_retrtios);
            out.rr_flags = RT_MBS;
        } else {
            out.rr_un.ru_rtios = h.h_retrtios;
            out.rr_flags = RT_IOS;
        }
        err = ExtApiCopyOut(f_arg, &out, sizeof out);
    }
    if (err == ZR_OK && regular) {
        if (hflags & H_RESERVE) {
            // The allocation is loaded before the mark is set, so a failed load leaves the file
            // unmarked. A file that already had the mark is not loaded again.
            if (!had_mark && !(uf & RT_NOLOAD))
                err = load_all(f_zrp, size);
            if (err == ZR_OK) {
                linuxif_irqflags_t fl;
                NodeSpin(f_zrp, &fl);
                f_zrp->zr_rtiosg = static_cast<int32_t>(pi->pi_ordinal);
                f_zrp->zr_flags |= ZR_REALTIME;
                // The tally grows by what the state machine returned, which need not equal the
                // count asked for.
                f_zrp->zr_rtio += h.h_retrtios;
                NodeUnspin(f_zrp, fl);
            }
        } else if (hflags & H_RELEASE) {
            linuxif_irqflags_t fl;
            NodeSpin(f_zrp, &fl);
            f_zrp->zr_rtiosg = static_cast<int32_t>(pi->pi_ordinal);
            if (uf & RT_RELEASE) {
                // With 40 reserved, giving back 25 leaves 15 and keeps the mark. Giving back 40 or
                // more sets the tally to 0 and clears the mark, so it never goes negative.
                if (h.h_retrtios >= f_zrp->zr_rtio) {
                    f_zrp->zr_rtio = 0;
                    f_zrp->zr_flags &= ~ZR_REALTIME;
                } else {
                    f_zrp->zr_rtio -= h.h_retrtios;
                }
            }
            NodeUnspin(f_zrp, fl);
        }
    }
    // The outcome is logged only if a retry message was logged before, which closes that sequence.
    if (pended) {
        if (err == ZR_OK)
            sLog(6, "Fsm rtio request succeed");
        else
            sLog(3, "Fsm rtio request failed, error '%s' (%d)", ZrErrStr(err), err);
    }
    return err;
}

// Sets the mark without reserving bandwidth. The argument is optional: with address 0 the
// allocation is loaded, unless the file already has the mark.
ZrError_t ExtApiEnableRtio(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    bool noload = false;
    if (f_arg != 0) {
        RtReq_t q;
        ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
        if (err != ZR_OK)
            return err;
        noload = (q.rq_flags & RT_NOLOAD) != 0;
    }
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    uint64_t size = f_zrp->zr_attr.size;
    bool marked = (f_zrp->zr_flags & ZR_REALTIME) != 0;
    NodeUnspin(f_zrp, fl);
    // Done between two short holds of the spinlock instead of inside one, and before the mark is
    // set, so a failure leaves the flag as it was.
    ZrError_t err = marked || noload ? ZR_OK : load_all(f_zrp, size);
    if (err == ZR_OK) {
        NodeSpin(f_zrp, &fl);
        f_zrp->zr_flags |= ZR_REALTIME;
        NodeUnspin(f_zrp, fl);
    }
    return err;
}

// Clears just the mark; the file's tally and group stay as they are, and the argument is ignored.
ZrError_t ExtApiDisableRtio(zrnode_t *f_zrp, unsigned long, ZrCred_t *, int *)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrp, &fl);
    f_zrp->zr_flags &= ~ZR_REALTIME;
    NodeUnspin(f_zrp, fl);
    return ZR_OK;
}

namespace {

// The query common to both versions: the group checked and the manager asked
// (again while it answers ZR_EAGAIN).
template <typename Reply, typename Send>
ZrError_t query(zrnode_t *f_zrp, unsigned long f_arg, PartInfo_t **f_pi, Reply *f_reply, Send f_send)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    RtReq_t q;
    ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
    if (err != ZR_OK)
        return err;
    if (q.rq_sgid >= mi->mi_npgroups || mi->mi_ptab[q.rq_sgid] == nullptr)
        return ZR_ENOENT;
    // Naming both units is refused, but naming neither is accepted, since the unit does not affect
    // the answer.
    if ((q.rq_flags & RT_IOS) && (q.rq_flags & RT_MBS))
        return ZR_EINVAL;
    *f_pi = mi->mi_ptab[q.rq_sgid];
    RtioReqH_t h;
    linuxif_memset(&h, 0, sizeof h);
    h.h_sg = (*f_pi)->pi_ordinal;
    h.h_flags = H_QUERY;
    linuxif_memset(f_reply, 0, sizeof *f_reply);
    return ExtApiRetry(0, [&] { return f_send(mi, *f_pi, &h, f_reply); });
}

uint32_t state_word(MountInfo_t *f_mi, int32_t f_flags)
{
    // Bits 0, 1, 2 and 4 of the manager's flags pass through and 0x20 is added from the mount's
    // own flag: 0x1F on an ungated mount gives 0x37.
    return (static_cast<uint32_t>(f_flags) & 0x17u) | (ungated(f_mi) ? 0x20u : 0u);
}

} // namespace

ZrError_t ExtApiGetRtio(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    PartInfo_t *pi = nullptr;
    RtioQueryRD_t rd;
    ZrError_t err = query(f_zrp, f_arg, &pi, &rd, FsmGetRtio);
    if (err != ZR_OK)
        return err;
    RtQueryReply_t out;
    linuxif_memset(&out, 0, sizeof out);
    out.rrq_sgid = pi->pi_ordinal;
    out.rrq_state = state_word(f_zrp->zr_mi, rd.q_stateflags);
    out.rrq_limit = rd.q_limit;
    out.rrq_cur = rd.q_cur;
    out.rrq_nrtio_hint = rd.q_nrtio_hint;
    out.rrq_nrtio_clients = rd.q_nrtio_clients;
    return ExtApiCopyOut(f_arg, &out, sizeof out);
}

ZrError_t ExtApiGetRtio_V3(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    PartInfo_t *pi = nullptr;
    RtioQueryRD_v3_t rd;
    ZrError_t err = query(f_zrp, f_arg, &pi, &rd, FsmGetRtio_V3);
    if (err != ZR_OK)
        return err;
    RtQueryReply_v3_t out;
    linuxif_memset(&out, 0, sizeof out);
    out.rrq_sgid = pi->pi_ordinal;
    out.rrq_state = state_word(f_zrp->zr_mi, rd.q_stateflags);
    out.rrq_limit = rd.q_limit;
    out.rrq_rtiocur = rd.q_rtiocur;
    out.rrq_rviocur = rd.q_rviocur;
    out.rrq_rvioreq = rd.q_rvioreq;
    out.rrq_nrtio_hint = rd.q_nrtio_hint;
    out.rrq_nrtio_clients = rd.q_nrtio_clients;
    out.rrq_rvio_clients = rd.q_rvio_clients;
    return ExtApiCopyOut(f_arg, &out, sizeof out);
}

namespace {

void stat_out(const QosClntStat_t &f_in, RtClientStat_t *f_out)
{
    *f_out = {f_in.qs_ipaddr, f_in.qs_rtios, f_in.qs_nonrtios, f_in.qs_flags & 0x7};
}
// This version lets one more flag bit through than the older one, 0x8.
void stat_out(const QosClntStat_v3_t &f_in, RtClientStat_v3_t *f_out)
{
    *f_out = {f_in.qs_ipaddr, f_in.qs_rtios, f_in.qs_nonrtios, f_in.qs_rvios_req, f_in.qs_flags & 0xF};
}

// The per-client statistics of a stripe group into the caller's array, 64
// records per manager answer, asking no further than the clients the
// manager has.
template <typename Reply, typename Out, typename Send>
ZrError_t client_qos(zrnode_t *f_zrp, unsigned long f_arg, Send f_send)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    // Allocated first and freed at the single exit at the bottom, so errors after this point must
    // leave through err and not by returning.
    auto *rd = static_cast<Reply *>(zrZoneAlloc(sizeof(Reply), ALLOC_NOSLEEP, rawZone));
    if (rd == nullptr)
        return ZR_ENOMEM;
    RtClientStatReq_t q;
    ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
    if (err != ZR_OK)
        ZRTRACE(extapi_log, 0x4, "ExtApiGetClientQos bad user req buf");
    if (err == ZR_OK && q.cq_sg >= mi->mi_npgroups)
        err = ZR_ENOENT;
    Out zero;
    linuxif_memset(&zero, 0, sizeof zero);
    // Clears the caller's whole array before the manager is asked, so records past the last known
    // client read as zero. It also finds an array that cannot be written early.
    for (uint32_t i = 0; err == ZR_OK && i < q.cq_nclients; i++)
        err = ExtApiCopyOut(q.cq_buf + uint64_t{i} * sizeof(Out), &zero, sizeof zero);
    uint32_t first = 0, remaining = q.cq_nclients;
    while (err == ZR_OK) {
        err = ExtApiRetry(0, [&] { return f_send(f_zrp, q.cq_sg, first, rd); });
        if (err != ZR_OK)
            break;
        // Recomputed for each answer, as the manager's total may change between calls. The
        // comparison keeps the unsigned subtraction from wrapping when the total has dropped below
        // first.
        uint32_t have = rd->q_maxclients > first ? rd->q_maxclients - first : 0;
        uint32_t m = remaining < RTIO_MAXCLIENTS ? remaining : RTIO_MAXCLIENTS;
        if (m > have)
            m = have;
        for (uint32_t k = 0; k < m && err == ZR_OK; k++) {
            Out o;
            stat_out(rd->q_stats[k], &o);
            err = ExtApiCopyOut(q.cq_buf + uint64_t{first + k} * sizeof(Out), &o, sizeof o);
        }
        remaining -= m;
        first += m;
        // With room for 100 and 70 clients, the first answer gives 64 records and the second the
        // last 6, and first reaching 70 ends the loop. With room for 0 it ends after one answer,
        // so a caller can ask for the total alone.
        if (err != ZR_OK || remaining == 0 || first >= rd->q_maxclients) {
            RtClientStatReply_t out = {rd->q_maxclients, 0};
            if (err == ZR_OK)
                err = ExtApiCopyOut(f_arg, &out, sizeof out);
            break;
        }
    }
    zrZoneFree(rd, sizeof(Reply), rawZone);
    return err;
}

} // namespace

ZrError_t ExtApiGetClientQos(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    return client_qos<RtClntStatRD_t, RtClientStat_t>(f_zrp, f_arg, FsmGetClntQos);
}

ZrError_t ExtApiGetClientQos_V3(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    return client_qos<RtClntStatRD_v3_t, RtClientStat_v3_t>(f_zrp, f_arg, FsmGetClntQos_V3);
}

// The round trip to the manager: the client's send and receive times and
// the manager's receive and send times, in microseconds.
ZrError_t ExtApiCheckLatency(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    if (!(mi->mi_capabilities & MI_CAP_LATENCY))
        return ZR_ENOTSUPP;
    LatencyMeasure_t m;
    ZrError_t err = ExtApiCopyIn(&m, f_arg, sizeof m);
    if (err != ZR_OK)
        return err;
    // Only bits 0 and 1 are defined, so larger values are refused before the manager is contacted.
    if (m.lat_flags > 3)
        return ZR_EINVAL;
    uint64_t start = zrGetPerfTime();
    FsmLatency_t l;
    linuxif_memset(&l, 0, sizeof l);
    err = ExtApiRetry(0, [&] { return FsmMeasureLatency(mi->mi_fsmcon, &l); });
    if (err != ZR_OK) {
        ZRTRACE(extapi_log, 0x4, "FsmMeasureLatency returned error %d\n", err);
        return err;
    }
    int64_t cli_send = static_cast<int64_t>(zrPerfTimeToMicroseconds(start));
    // Built from the send time plus the elapsed time, so both client times share one base.
    int64_t cli_recv = cli_send + zrGetPerfTimeElapsed(start);
    int64_t srv_recv = static_cast<int64_t>(l.lat_server_recv), srv_send = static_cast<int64_t>(l.lat_server_send);
    if (m.lat_flags & 0x1) {
        // This is the gap between the midpoints of the two clocks, assuming equal travel time each
        // way. Client 1000 and 1400 with manager 5150 and 5250 give 4000, which moves the
        // manager's times to 1150 and 1250.
        int64_t delta = (srv_recv + srv_send - cli_send - cli_recv) / 2;
        srv_recv -= delta;
        srv_send -= delta;
    }
    // Makes all times relative to the client's send. The values above become 0, 150, 250 and 400.
    // cli_send is zeroed last because the three subtractions need it; with this bit alone, the
    // difference between the clocks stays in the manager's times.
    if (m.lat_flags & 0x2) {
        srv_recv -= cli_send;
        srv_send -= cli_send;
        cli_recv -= cli_send;
        cli_send = 0;
    }
    m.lat_measure[0] = static_cast<uint64_t>(cli_send);
    m.lat_measure[1] = static_cast<uint64_t>(srv_recv);
    m.lat_measure[2] = static_cast<uint64_t>(srv_send);
    m.lat_measure[3] = static_cast<uint64_t>(cli_recv);
    m.lat_count = 4;
    return ExtApiCopyOut(f_arg, &m, sizeof m);
}
