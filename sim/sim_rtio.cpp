// The stand-in manager's real-time I/O requests and callbacks. One account
// per stripe group: the stand-in does not tell its clients apart, which is
// all a test of one client needs.
#include "sim/sim_rtio.h"
#include <type_traits>
#include "include/zrerror.h"
#include "sim/sim_manager.h"

namespace {

// Fails the request as a whole: a body that does not decode, a group that does not exist, an
// unknown subtype or a record that does not encode. A refused token or reservation goes out as an
// ordinary record with the reason in d_error instead.
std::vector<uint8_t> reply_failed(const std::vector<uint8_t> &req, ZrError_t err)
{
    return SimFailReply(req.data(), ZRFSMSG_STATUS_EXTENDED, static_cast<uint16_t>(err));
}

// Builds the reply frame from the request, then encodes the record into it in place. The field
// list and size must belong to the same record; if encoding fails, the frame is dropped and an I/O
// error is answered.
template <typename F, typename T> std::vector<uint8_t> reply_with(const std::vector<uint8_t> &req, size_t size, F fields, const T &rec)
{
    std::vector<uint8_t> r = SimReplyFrame(req.data(), size);
    if (zrfsmsg_put_body(fields, rec, r.data(), r.size(), size) != 0)
        return reply_failed(req, ZR_EIO);
    return r;
}

// One request as a handler sees it: the decoded record and its stripe group
// (null when the request names none this manager has).
struct RtCall {
    // These refer to Answer's arguments and locals and to members that mu_ guards, so an RtCall
    // must not outlive the call to its handler.
    const std::vector<uint8_t> &req;
    const RtioReqH_t &q;
    SimRtioGroup *g;
    const rvioitem_t &item;
};

// The reply to a token or reservation request, with the group's rates as
// they now stand.
std::vector<uint8_t> reply_verdict(const RtCall &c, int32_t granted, ZrError_t verdict)
{
    RtioReqRD_t d{};
    d.d_flags = c.q.h_flags;
    d.d_sg = c.q.h_sg;
    // The amount granted or given back; 0 when the request is refused.
    d.d_rtios = granted;
    d.d_error = verdict;
    d.d_nonrtios = c.g->nrtio_hint;
    // Handlers change the account before they call this, so a grant of 30 on top of 50 reports 80.
    d.d_fsmrtiocur = c.g->cur;
    return reply_with(c.req, RTIO_REQ_RD_SIZE, RtioReqRDFields, d);
}

// Real-time operations given out against the group's limit; a release of
// 0, or of more than is out, gives back all of it.
std::vector<uint8_t> reserve(RtCall &c)
{
    SimRtioGroup &g = *c.g;
    int32_t n = c.q.h_rtios;
    // Tested before the flags, so releases are put off too. With pend at 2, the next two
    // reservation requests get ZR_EWOULDBLOCK and leave cur as it was.
    if (g.pend > 0) {
        g.pend--;
        return reply_verdict(c, 0, ZR_EWOULDBLOCK);
    }
    // Acquire wins when both flags are set. A negative acquire falls through, and without the
    // release flag it ends as ZR_EINVAL.
    if ((c.q.h_flags & RTIO_FLAG_ACQUIRE) && n >= 0) {
        // Comparing with what is left, rather than adding first, keeps a huge n from overflowing
        // the sum. With a limit of 100 and 80 out, 20 is granted and 21 refused.
        if (n > g.limit - g.cur)
            return reply_verdict(c, 0, ZR_EBUSY);       // not that much left
        g.cur += n;
        return reply_verdict(c, n, ZR_OK);
    }
    if (c.q.h_flags & RTIO_FLAG_RELEASE) {
        if (n <= 0 || n > g.cur)
            n = g.cur;
        g.cur -= n;
        return reply_verdict(c, n, ZR_OK);
    }
    return reply_verdict(c, 0, ZR_EINVAL);
}

// A non-real-time token: granted while the group leaves clients a rate.
std::vector<uint8_t> token(RtCall &c)
{
    SimRtioGroup &g = *c.g;
    if (c.q.h_flags & RTIO_FLAG_ACQUIRE) {
        // The hint is only tested, not drawn down: tokens are counted by holder, and nothing is
        // taken from limit or cur.
        if (g.nrtio_hint <= 0)
            return reply_verdict(c, 0, ZR_EBUSY);
        g.nrtio_clients++;
        return reply_verdict(c, c.q.h_rtios, ZR_OK);
    }
    if (c.q.h_flags & RTIO_FLAG_RELEASE) {
        // The count is unsigned, so it must stop at 0 rather than wrap. A release with no token
        // out is still answered ZR_OK.
        if (g.nrtio_clients > 0)
            g.nrtio_clients--;
        return reply_verdict(c, c.q.h_rtios, ZR_OK);
    }
    return reply_verdict(c, 0, ZR_EINVAL);
}

std::vector<uint8_t> query(RtCall &c)
{
    const SimRtioGroup &g = *c.g;
    // Filled by position: the values must stay in the order in which the record declares its
    // fields.
    RtioQueryRD_t q{c.q.h_sg, g.stateflags, g.limit, g.cur, g.reserve, 0, g.nrtio_hint, g.nrtio_clients};
    return reply_with(c.req, RTIO_QUERY_RD_SIZE, RtioQueryRDFields, q);
}

std::vector<uint8_t> query_v3(RtCall &c)
{
    const SimRtioGroup &g = *c.g;
    // Also by position, but the rvio values sit between cur and reserve, so the list in query
    // cannot simply be extended at its end.
    RtioQueryRD_v3_t q{c.q.h_sg,  g.stateflags, g.limit,         g.cur,           g.rviocur,      g.rvioreq,
                       g.reserve, 0,            g.nrtio_hint,    g.nrtio_clients, g.rvio_clients};
    return reply_with(c.req, RTIO_QUERY_RD_V3_SIZE, RtioQueryRDV3Fields, q);
}

// Statistics entries from the client index asked for, at most 64.
template <typename Stat> Stat client_stats(const RtCall &c)
{
    Stat s{};
    const std::vector<QosClntStat_v3_t> &all = c.g->clients;
    uint32_t n = 0;
    // An index at or past the end yields no entries. With 100 entries, index 0 sends 0 to 63 and
    // index 90 sends the last 10.
    for (size_t i = c.q.h_clientid; i < all.size() && n < RTIO_MAXCLIENTS; i++) {
        auto &e = s.q_stats[n++];
        e.qs_ipaddr = all[i].qs_ipaddr;
        e.qs_rtios = all[i].qs_rtios;
        e.qs_nonrtios = all[i].qs_nonrtios;
        e.qs_flags = all[i].qs_flags;
        // Being if constexpr, this is left out for the other entry type, which therefore need not
        // have qs_rvios_req.
        if constexpr (std::is_same_v<std::remove_reference_t<decltype(e)>, QosClntStat_v3_t>)
            e.qs_rvios_req = all[i].qs_rvios_req;
    }
    s.q_maxclients = c.g->maxclients >= 0 ? static_cast<uint32_t>(c.g->maxclients) : n;
    return s;
}

std::vector<uint8_t> clnt_qos(RtCall &c)
{
    return reply_with(c.req, RT_CLNTSTAT_RD_SIZE, RtClntStatRDFields, client_stats<RtClntStatRD_t>(c));
}

std::vector<uint8_t> clnt_qos_v3(RtCall &c)
{
    return reply_with(c.req, RT_CLNTSTAT_RD_V3_SIZE, RtClntStatRDV3Fields, client_stats<RtClntStatRD_v3_t>(c));
}

std::vector<uint8_t> rvio_item(RtCall &c) { return reply_with(c.req, RVIO_ITEM_SIZE, RvioItemFields, c.item); }

// A handler that uses c.g must have needs_group set: Answer then refuses a missing group, and the
// handler does no null test of its own.
struct RtRow {
    uint16_t subtype;
    bool needs_group;
    std::vector<uint8_t> (*handler)(RtCall &c);
};
const RtRow kRtio[] = {
    {RTIO_SUB_TOKEN, true, token},
    {RTIO_SUB_RESERVE, true, reserve},
    {RTIO_SUB_QUERY, true, query},
    {RTIO_SUB_CLNTQOS, true, clnt_qos},
    {RTIO_SUB_QUERY_V3, true, query_v3},
    {RTIO_SUB_CLNTQOS_V3, true, clnt_qos_v3},
    {RTIO_SUB_RVIOITEM, false, rvio_item},
};

std::vector<uint8_t> rtio_request(SimMgrCall &c) { return c.mgr.rtio.Answer(c.req, c.h); }

const SimMgrHandler kRtioTable[] = {
    {SimMgrCode(MSGCLASS_RTIO, RTIO_MSGTYPE), rtio_request},
};

} // namespace

const SimMgrTable SimRtioTable = {kRtioTable, sizeof kRtioTable / sizeof kRtioTable[0]};

// Decodes the body, finds the row for the header's subtype, resolves the group and runs the
// handler. A body that does not decode gives ZR_EINVAL even when the subtype is unknown too.
std::vector<uint8_t> SimRtio::Answer(const std::vector<uint8_t> &req, const zrfsmsg_t &h)
{
    RtioReqH_t q;
    if (zrfsmsg_get_body(RtioReqHFields, &q, req.data(), req.size(), RTIO_REQ_SIZE) != 0)
        return reply_failed(req, ZR_EINVAL);
    // Held until the handler returns, so testing and changing an account are one step. Handlers
    // must not call the public methods, which take the same non-recursive lock.
    std::lock_guard<std::mutex> g(mu_);
    for (const RtRow &row : kRtio) {
        if (row.subtype != h.subtype)
            continue;
        SimRtioGroup *grp = q.h_sg < groups_.size() ? &groups_[q.h_sg] : nullptr;
        if (row.needs_group && grp == nullptr)
            return reply_failed(req, ZR_EINVAL);
        RtCall c{req, q, grp, item_};
        return row.handler(c);
    }
    return reply_failed(req, ZR_ENOTSUPP);
}

// Replaces the accounts whole, so cur, gen, pend and the token counts start from whatever the
// caller filled in.
void SimRtio::SetGroups(std::vector<SimRtioGroup> groups)
{
    std::lock_guard<std::mutex> g(mu_);
    groups_ = std::move(groups);
}

std::vector<SimRtioGroup> SimRtio::Groups()
{
    std::lock_guard<std::mutex> g(mu_);
    return groups_;
}

void SimRtio::SetItem(const rvioitem_t &item)
{
    std::lock_guard<std::mutex> g(mu_);
    item_ = item;
}

uint64_t SimRtio::Callback(SimServer &to, uint32_t sg, uint32_t flags)
{
    std::vector<uint8_t> m(RTIO_REQ_SIZE, 0);
    uint64_t cookie;
    {
        // The lock covers only building the message; it is released before Push sends it.
        std::lock_guard<std::mutex> g(mu_);
        if (sg >= groups_.size())
            return 0;
        SimRtioGroup &grp = groups_[sg];
        RtioReqH_t cb{};
        cb.h_rtios = grp.nrtio_hint;
        cb.h_sg = sg;
        cb.h_flags = flags;
        cb.h_msgversion = RTIO_MSGVERSION;
        // The generation and the cookie are used up even if the message is then not sent, so
        // neither is given out twice.
        cb.h_gen = ++grp.gen;
        // Cookies of the manager's own, apart from any a client counts.
        cookie = 0x5254000000000000ull | next_cookie_++;
        cb.h_stdmsg = {RTIO_REQ_SIZE, MSGCLASS_RTIO, RTIO_MSGTYPE, 0, 0, RTIO_SUB_CALLBACK, 0, cookie};
        if (zrfsmsg_encode(&cb.h_stdmsg, m.data(), m.size()) != ZRFSMSG_OK ||
            zrfsmsg_put_body(RtioReqHFields, cb, m.data(), m.size(), RTIO_REQ_SIZE) != 0)
            return 0;
    }
    return to.Push(m) ? cookie : 0;
}
