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

void SimManager::Queue(int answer, std::vector<std::pair<int, std::vector<uint8_t>>> notices, Ordered *ord)
{
    std::lock_guard<std::mutex> g(order_mu_);
    if (answer >= 0) {
        auto it = out_.find(answer);
        if (it != out_.end())
            it->second.q.push_back(Out{true, {}});
    }
    for (auto &[fd, m] : notices) {
        // A connection no longer served has no outbox: its notices go nowhere.
        auto it = out_.find(fd);
        if (it == out_.end())
            continue;
        it->second.q.push_back(Out{false, std::move(m)});
        if (std::find(ord->to.begin(), ord->to.end(), fd) == ord->to.end())
            ord->to.push_back(fd);
    }
}

bool SimManager::Drain(int fd, bool reply, const std::function<bool()> &send)
{
    bool ok = true, sent = !reply;
    std::unique_lock<std::mutex> g(order_mu_);
    for (;;) {
        auto it = out_.find(fd);
        if (it == out_.end())
            break;
        Outbox &o = it->second;
        if (o.draining) {
            if (sent)
                return ok;      // the thread at it takes what follows too
            // Another thread writes a notice queued before this answer: a
            // stop ends the wait too (checked now and then: nothing tells
            // this wait of it).
            order_cv_.wait_for(g, std::chrono::milliseconds(100));
            if (Stopping())
                break;
            continue;
        }
        // Nothing left, or the place of an answer still being made.
        if (o.q.empty() || (o.q.front().reply && sent))
            break;
        Out e = std::move(o.q.front());
        o.q.pop_front();
        o.draining = true;
        const uint64_t gen = o.gen;
        g.unlock();
        if (e.reply) {
            ok = send ? send() : true;
            sent = true;
        } else {
            (void)PushTo(fd, e.bytes);
        }
        g.lock();
        auto jt = out_.find(fd);
        if (jt != out_.end() && jt->second.gen == gen)
            jt->second.draining = false;
        order_cv_.notify_all();
    }
    g.unlock();
    if (!sent && send)
        ok = send();
    return ok;
}

bool SimManager::Deliver(int fd, const Ordered &ord, const std::function<bool()> &send)
{
    bool ok = Drain(fd, true, send);
    for (int to : ord.to)
        (void)Drain(to, false, {});
    return ok;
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
    Queue(conn, std::move(out), ord);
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
    {
        // A new outbox: nothing of an earlier connection on this
        // descriptor is left in it.
        std::lock_guard<std::mutex> g(order_mu_);
        Outbox &o = out_[fd];
        o = Outbox{};
        o.gen = ++order_gen_;
    }
    std::vector<uint8_t> buf;
    while (!Stopping() && ServeOne(fd, buf)) {
    }
    Forget(fd);
}

bool SimManager::ServeOne(int fd, std::vector<uint8_t> &buf)
{
    zrfsmsg_t h;
    bool framed = false;
    if (!ReadMessage(fd, buf, &h, &framed, 0))
        return false;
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
    // An open waiting for revokes to be answered serves what else comes on
    // this connection meanwhile, each message read into a buffer of its own.
    std::vector<uint8_t> other;
    if (!share.Seen(*this, buf, h, fd, [&] { return ServeOne(fd, other); }))
        return false;
    if (IsAnswer(h))
        return true;
    if (counts_ != nullptr)
        __atomic_fetch_add(&counts_[simcounts::Slot(h.msgclass, h.type, h.subtype)], 1, __ATOMIC_RELAXED);
    Ordered ord;
    std::vector<uint8_t> reply = Answer(buf, h, fd, &ord);
    if (!Keep()) {
        (void)Deliver(fd, ord, {});
        return false;
    }
    share.Answered(reply, h, fd);
    if (h.msgclass == MSGCLASS_FSM && h.type == FSM_MSGTYPE_VOP && ns_.TakeDrop()) {
        // Carried out, then gone: the client never hears the answer.
        (void)Deliver(fd, ord, {});
        Notify(fd);
        return false;
    }
    if (!Deliver(fd, ord, [&] { return SendScripted(fd, code, std::move(reply)); }))
        return false;
    // What changed after the answer was made (nothing, as a rule).
    if (h.msgclass == MSGCLASS_FSM && (h.type == FSM_MSGTYPE_VOP || h.type == FSM_MSGTYPE_TOKEN))
        Notify(fd);
    return true;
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
        out_.erase(fd);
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
    Ordered ord;
    {
        // In the order of the changes, as those of an answer.
        std::lock_guard<std::mutex> g(fx_mu_);
        Queue(-1, NoticesOf(conn), &ord);
    }
    for (int to : ord.to)
        (void)Drain(to, false, {});
}
