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

void SimManager::Queue(int answer, std::vector<std::pair<int, std::vector<uint8_t>>> notices)
{
    std::lock_guard<std::mutex> g(order_mu_);
    if (answer >= 0) {
        auto it = out_.find(answer);
        if (it != out_.end())
            it->second->q.push_back(Out{true, {}});
    }
    const size_t limit = outbox_limit_.load();
    std::set<Outbox *> woken;
    for (auto &[fd, m] : notices) {
        // A connection no longer served has no outbox: its notices go nowhere.
        auto it = out_.find(fd);
        if (it == out_.end() || it->second->cut || it->second->stop)
            continue;
        Outbox &o = *it->second;
        if (o.notices >= limit) {
            // The client reads nothing: it is cut off, and its own thread
            // and writer end with errors.
            o.cut = true;
            std::erase_if(o.q, [](const Out &e) { return !e.reply; });
            o.notices = 0;
            shutdown(fd, SHUT_RDWR);
            o.cv.notify_all();
            continue;
        }
        o.q.push_back(Out{false, std::move(m)});
        o.notices++;
        if (!o.writer.joinable())
            o.writer = std::thread(&SimManager::WriteNotices, this, fd, o.gen);
        woken.insert(&o);
    }
    for (Outbox *o : woken)
        o->cv.notify_all();
}

void SimManager::WriteNotices(int fd, uint64_t gen)
{
    std::unique_lock<std::mutex> g(order_mu_);
    auto it = out_.find(fd);
    if (it == out_.end() || it->second->gen != gen)
        return;
    // The outbox outlives this thread: it goes once the thread is joined.
    Outbox &o = *it->second;
    for (;;) {
        if (o.stop)
            return;
        // The head is written by another thread, is the place of an answer
        // being made (its thread writes it), or there is nothing.
        if (o.draining || o.q.empty() || o.q.front().reply) {
            o.cv.wait(g);
            continue;
        }
        (void)WriteHead(g, fd, o, {});
    }
}

bool SimManager::WriteHead(std::unique_lock<std::mutex> &g, int fd, Outbox &o, const std::function<bool()> &send)
{
    Out e = std::move(o.q.front());
    o.q.pop_front();
    if (!e.reply)
        o.notices--;
    o.draining = true;
    g.unlock();
    bool ok = true;
    if (!e.reply)
        (void)PushTo(fd, e.bytes);
    else if (send)
        ok = send();
    g.lock();
    o.draining = false;
    o.cv.notify_all();
    return e.reply ? ok : true;
}

bool SimManager::Deliver(int fd, const std::function<bool()> &send)
{
    std::unique_lock<std::mutex> g(order_mu_);
    auto it = out_.find(fd);
    Outbox *o = it == out_.end() ? nullptr : it->second.get();
    // This thread's own outbox: it goes only when this thread forgets it.
    while (o != nullptr && !o->q.empty()) {
        if (o->draining) {
            o->cv.wait(g);
            continue;
        }
        // What follows the answer is the writer's.
        const bool reply = o->q.front().reply;
        bool ok = WriteHead(g, fd, *o, send);
        if (reply)
            return ok;
    }
    g.unlock();
    return send ? send() : true;
}

std::vector<uint8_t> SimManager::Answer(const std::vector<uint8_t> &req, const zrfsmsg_t &h, int conn)
{
    std::lock_guard<std::mutex> g(fx_mu_);
    std::vector<uint8_t> r = AnswerLocked(req, h, conn);
    // The answer's place and those of the notices of what it changed are
    // taken while no other request is answered: the order of the changes.
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    if (h.msgclass == MSGCLASS_FSM && (h.type == FSM_MSGTYPE_VOP || h.type == FSM_MSGTYPE_TOKEN))
        out = NoticesOf(conn);
    Queue(conn, std::move(out));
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
        auto o = std::make_unique<Outbox>();
        o->gen = ++order_gen_;
        out_[fd] = std::move(o);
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
    std::vector<uint8_t> reply = Answer(buf, h, fd);
    if (!Keep()) {
        (void)Deliver(fd, {});
        return false;
    }
    share.Answered(reply, h, fd);
    if (h.msgclass == MSGCLASS_FSM && h.type == FSM_MSGTYPE_VOP && ns_.TakeDrop()) {
        // Carried out, then gone: the client never hears the answer.
        (void)Deliver(fd, {});
        Notify(fd);
        return false;
    }
    if (!Deliver(fd, [&] { return SendScripted(fd, code, std::move(reply)); }))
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
    // Messages still waiting their turn on this connection go nowhere; a
    // write to it under way ends with an error (the client may read
    // nothing more).
    std::thread writer;
    {
        std::lock_guard<std::mutex> g(order_mu_);
        auto it = out_.find(fd);
        if (it != out_.end()) {
            it->second->stop = true;
            writer = std::move(it->second->writer);
            it->second->cv.notify_all();
        }
    }
    shutdown(fd, SHUT_RDWR);
    if (writer.joinable())
        writer.join();
    {
        std::lock_guard<std::mutex> g(order_mu_);
        out_.erase(fd);
    }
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
    // In the order of the changes, as those of an answer.
    std::lock_guard<std::mutex> g(fx_mu_);
    Queue(-1, NoticesOf(conn));
}
