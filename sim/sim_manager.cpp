// The stand-in manager: its connection loop, the dispatch over the request
// tables, and the connect messages.
#include "sim/sim_manager.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include "libfsmcomm/fsmconnect.h"
#include "sim/sim_counts.h"

namespace {

std::vector<uint8_t> admin_tap_connect(SimMgrCall &c)
{
    std::vector<uint8_t> r = SimReplyFrame(c.req.data(), AT_CONNECT_RD_SIZE);
    ATConnectRD_t rd = {c.mgr.capabilities.load(), 0};
    if (encode_ATConnectRD(&rd, r.data(), r.size()) != 0)
        return SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, EIO);
    return r;
}

std::vector<uint8_t> client_connect(SimMgrCall &c)
{
    FsmConnectV2H_t q;
    if (decode_FsmConnectV2H(c.req.data(), c.req.size(), &q) != 0)
        return SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, EINVAL);
    return SimReplyFrame(c.req.data(), ZRFSMSG_HDR_SIZE + 8);
}

const SimMgrHandler kConnect[] = {
    {SimMgrCode(MSGCLASS_ADMIN, AT_CONNECT_TYPE), admin_tap_connect},
    {SimMgrCode(MSGCLASS_FSM, FSM_CONNECT_TYPE), client_connect},
};

}  // namespace

const SimMgrTable SimConnectTable = {kConnect, sizeof kConnect / sizeof kConnect[0]};

void SimManager::SetFixtures(const SimAdminFixtures &f)
{
    std::lock_guard<std::mutex> g(fx_mu_);
    fx_ = f;
}

SimAdminFixtures SimManager::Fixtures()
{
    std::lock_guard<std::mutex> g(fx_mu_);
    return fx_;
}

SimManager::Turn SimManager::TakeTurn(int fd)
{
    OrderSlot &s = order_[fd];
    if (s.gen == 0)
        s.gen = ++order_gen_;
    return Turn{fd, s.gen, s.next++};
}

void SimManager::AwaitTurn(const Turn &t)
{
    if (t.fd < 0)
        return;
    std::unique_lock<std::mutex> g(order_mu_);
    // A connection that ended takes its places with it; a stop ends the
    // wait too (checked now and then: nothing tells this wait of it).
    while (!Stopping()) {
        auto it = order_.find(t.fd);
        if (it == order_.end() || it->second.gen != t.gen || it->second.served == t.ticket)
            return;
        order_cv_.wait_for(g, std::chrono::milliseconds(100));
    }
}

void SimManager::EndTurn(const Turn &t)
{
    if (t.fd < 0)
        return;
    {
        std::lock_guard<std::mutex> g(order_mu_);
        auto it = order_.find(t.fd);
        if (it != order_.end() && it->second.gen == t.gen && it->second.served == t.ticket)
            it->second.served++;
    }
    order_cv_.notify_all();
}

void SimManager::SendNotices(Ordered &ord)
{
    for (auto &[turn, msg] : ord.notices) {
        AwaitTurn(turn);
        (void)PushTo(turn.fd, msg);
        EndTurn(turn);
    }
    ord.notices.clear();
}

std::vector<uint8_t> SimManager::Answer(const std::vector<uint8_t> &req, const zrfsmsg_t &h, int conn, Ordered *ord)
{
    std::lock_guard<std::mutex> g(fx_mu_);
    std::vector<uint8_t> r = AnswerLocked(req, h, conn);
    if (ord == nullptr)
        return r;
    // The answer's place and those of the notices of what it changed are
    // taken while no other request is answered: the order of the changes.
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    if (h.msgclass == MSGCLASS_FSM && (h.type == FSM_MSGTYPE_VOP || h.type == FSM_MSGTYPE_TOKEN))
        out = NoticesOf(conn);
    std::lock_guard<std::mutex> o(order_mu_);
    ord->reply = TakeTurn(conn);
    for (auto &[fd, m] : out)
        ord->notices.emplace_back(TakeTurn(fd), std::move(m));
    return r;
}

std::vector<uint8_t> SimManager::AnswerLocked(const std::vector<uint8_t> &req, const zrfsmsg_t &h, int conn)
{
    static const SimMgrTable *const tables[] = {&SimKclientTable, &SimConnectTable, &SimAdminTable, &SimRtioTable, &SimQuotaTable,
                                                &SimNamespaceTable, &SimAllocTable, &SimXnodeTable, &SimBrlTable, &SimNoticeTable,
                                                &SimDirblkTable, &SimDmigTable,
                                                &SimExtapiTable, &SimPolHelpTable,
                                                &SimIngestTable, &SimProxyRegTable};
    uint32_t code = SimMgrCode(h.msgclass, h.type);
    if (h.msgclass == MSGCLASS_ADMIN && h.type != AT_CONNECT_TYPE) {
        auto fi = fx_.fail_type.find(h.type);
        if (fi != fx_.fail_type.end())
            return SimFailReply(req.data(), ZRFSMSG_STATUS_EXTENDED, fi->second);
    }
    SimMgrCall c{*this, fx_, req, h, conn};
    for (const SimMgrTable *t : tables)
        for (size_t i = 0; i < t->count; i++)
            if (t->rows[i].code == code && (t->rows[i].subtype < 0 || t->rows[i].subtype == h.subtype)) {
                std::vector<uint8_t> r = t->rows[i].handler(c);
                if (!r.empty())
                    return r;
            }
    if (h.msgclass == MSGCLASS_FSM) {
        // A file-system request this manager keeps no state for: answered
        // at once with its own body (a header-only request with a header).
        std::vector<uint8_t> r = SimReplyFrame(req.data(), req.size());
        std::copy(req.begin() + ZRFSMSG_HDR_SIZE, req.end(), r.begin() + ZRFSMSG_HDR_SIZE);
        return r;
    }
    return SimFailReply(req.data(), ZRFSMSG_STATUS_EXTENDED, EPERM);     // unknown to this manager
}

bool SimManager::IsAnswer(const zrfsmsg_t &h)
{
    // A client's answers to the manager's own messages (of any class), its
    // keep-alive answer and its one-way node messages get no answer.
    return (h.flags & ZRFSMSG_FLAG_REPLY) || (h.msgclass == MSGCLASS_FSM && h.type == SIM_FSM_KEEPALIVE) ||
           SimNamespace::OneWay(h) || SimAllocOneWay(h);
}

void SimManager::Serve(int fd)
{
    // Replies go out as they are made; several in flight on one client
    // connection must not wait for one another's acknowledgements.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buf;
    while (!Stopping()) {
        zrfsmsg_t h;
        bool framed = false;
        if (!ReadMessage(fd, buf, &h, &framed, 0))
            break;
        uint32_t code = SimMgrCode(h.msgclass, h.type);
        SimMsg m;
        m.code = code;
        m.msgclass = h.msgclass;
        m.type = h.type;
        m.raw = false;
        if (KeepsBodies())
            m.bytes = buf;
        Record(std::move(m));
        if (h.msgclass == MSGCLASS_FSM && h.type == FSM_MSGTYPE_VOP) {
            std::lock_guard<std::mutex> g(kc_mu_);
            kclients_.insert(fd);
        }
        share.Seen(*this, buf, h, fd);
        if (IsAnswer(h))
            continue;
        if (counts_ != nullptr)
            __atomic_fetch_add(&counts_[simcounts::Slot(h.msgclass, h.type, h.subtype)], 1, __ATOMIC_RELAXED);
        Ordered ord;
        std::vector<uint8_t> reply = Answer(buf, h, fd, &ord);
        if (!Keep()) {
            EndTurn(ord.reply);
            SendNotices(ord);
            break;
        }
        share.Answered(reply, h, fd);
        if (h.msgclass == MSGCLASS_FSM && h.type == FSM_MSGTYPE_VOP && ns_.TakeDrop()) {
            // Carried out, then gone: the client never hears the answer.
            EndTurn(ord.reply);
            SendNotices(ord);
            Notify(fd);
            break;
        }
        AwaitTurn(ord.reply);
        bool sent = SendScripted(fd, code, std::move(reply));
        EndTurn(ord.reply);
        SendNotices(ord);
        if (!sent) {
            Forget(fd);
            return;
        }
        // What changed after the answer was made (nothing, as a rule).
        if (h.msgclass == MSGCLASS_FSM && (h.type == FSM_MSGTYPE_VOP || h.type == FSM_MSGTYPE_TOKEN))
            Notify(fd);
    }
    Forget(fd);
}

void SimManager::Forget(int fd)
{
    share.Forget(fd);
    {
        std::lock_guard<std::mutex> g(fx_mu_);
        const std::vector<uint8_t> none;
        SimMgrCall c{*this, fx_, none, zrfsmsg_t{}, fd};
        SimBrlConnectionEnded(c);
    }
    bool kclient;
    {
        std::lock_guard<std::mutex> g(kc_mu_);
        kclient = kclients_.erase(fd) != 0;
    }
    {
        // Messages still waiting their turn on this connection go nowhere.
        std::lock_guard<std::mutex> g(order_mu_);
        order_.erase(fd);
    }
    order_cv_.notify_all();
    if (!kclient)
        return;
    // A client gone without closing (its process died) must not keep a
    // removed file alive: its opens end as its closes would.
    {
        std::lock_guard<std::mutex> g(fx_mu_);
        ns_.EndOpensOf(fd);
        const std::vector<uint8_t> none;
        SimMgrCall c{*this, fx_, none, zrfsmsg_t{}, fd};
        SimNamespaceDropFreed(c);
        if (keeper_)
            (void)keeper_();
    }
    Notify(fd);
}

bool SimManager::Keep()
{
    if (!keeper_)
        return true;
    std::lock_guard<std::mutex> g(fx_mu_);
    return keeper_();
}

std::vector<std::pair<int, std::vector<uint8_t>>> SimManager::NoticesOf(int conn)
{
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    std::vector<SimNamespace::Change> changes = ns_.TakeChanges(conn);
    if (changes.empty())
        return out;
    std::set<int> others;
    {
        std::lock_guard<std::mutex> g(kc_mu_);
        others = kclients_;
    }
    others.erase(conn);
    for (const SimNamespace::Change &ch : changes) {
        std::vector<uint8_t> m = SimNamespaceChangeMsg(ch.cookie, ch.attr, ch.removed, ch.renamed);
        for (int fd : others)
            out.emplace_back(fd, m);
    }
    return out;
}

void SimManager::Notify(int conn)
{
    for (auto &[fd, m] : NoticesOf(conn))
        (void)PushTo(fd, m);
}
