// The stand-in manager for kernel client connections: echo replies, the
// scripted faults, held replies and unsolicited messages.
#include "sim/sim_mgrengine.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <thread>
#include "include/zrerror.h"

namespace {

// Reads framed requests from each client connection, records them, and answers each with its own
// body or with a scripted fault. Serve runs the loop for one connection: it reads header and body,
// asks Take which action applies, then either parks the reply in held_ or hands it to Perform.
// Perform shapes the bytes for the action and sends them through Write, which ReleaseHeld and Push
// also reach. mu_ guards the rules, held replies and connection list; it is not recursive, so
// Perform and Write must be called without it.
enum { OVERSIZE_DEFAULT = 3000, MAX_ENGINE_MSG = 1 << 24 };

// The edit is a plain function pointer, so only a lambda without captures fits. set_length stands
// apart because its value would have to be captured.
void edit_header(std::vector<uint8_t> &m, void (*edit)(zrfsmsg_t &))
{
    zrfsmsg_t h;
    (void)zrfsmsg_decode(m.data(), m.size(), &h);
    edit(h);
    (void)zrfsmsg_encode(&h, m.data(), m.size());
}

void set_length(std::vector<uint8_t> &m, uint32_t len)
{
    zrfsmsg_t h;
    (void)zrfsmsg_decode(m.data(), m.size(), &h);
    h.length = len;
    (void)zrfsmsg_encode(&h, m.data(), m.size());
}

// The answer to a request: its header turned into a reply, its body back.
std::vector<uint8_t> echo(const std::vector<uint8_t> &req)
{
    // The frame is as long as the request, so the copy fits exactly; a header-only request copies
    // nothing.
    std::vector<uint8_t> r = SimReplyFrame(req.data(), req.size());
    std::copy(req.begin() + ZRFSMSG_HDR_SIZE, req.end(), r.begin() + ZRFSMSG_HDR_SIZE);
    return r;
}

} // namespace

// Stop is called here because mu_, conns_ and the Serve override are already gone by the time the
// base destructor runs.
SimMgrEngine::~SimMgrEngine() { Stop(); }

void SimMgrEngine::Script(uint32_t code, SimEngineAction action, int times, int param)
{
    std::lock_guard<std::mutex> g(mu_);
    rules_.push_back({code, action, times, param});
}

// The caller holds mu_. The first rule for the code that has turns left wins, in the order
// scripted, and a negative count never runs out. With SE_DROP scripted twice and then SE_BUSY
// without a count, two requests are dropped and the rest are told busy.
SimEngineAction SimMgrEngine::Take(uint32_t code, int *param)
{
    for (Rule &r : rules_) {
        if (r.code != code || r.times == 0)
            continue;
        if (r.times > 0)
            r.times--;
        *param = r.param;
        return r.action;
    }
    *param = 0;
    return SE_ANSWER;
}

void SimMgrEngine::HoldReplies(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    hold_ = on;
}

size_t SimMgrEngine::Held()
{
    std::lock_guard<std::mutex> g(mu_);
    return held_.size();
}

size_t SimMgrEngine::ReleaseHeld(bool newest_first)
{
    std::vector<Pending> out;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The list is emptied under the lock and worked through without it, since Perform takes
        // mu_ itself. A split reply performed here puts its second half back into held_, so that
        // half needs another release.
        out.swap(held_);
    }
    if (newest_first)
        std::reverse(out.begin(), out.end());
    for (const Pending &p : out)
        if (!Perform(p))
            shutdown(p.fd, SHUT_RDWR);   // the connection's thread ends it
    return out.size();
}

size_t SimMgrEngine::OpenConnections()
{
    std::lock_guard<std::mutex> g(mu_);
    return conns_.size();
}

size_t SimMgrEngine::Served()
{
    std::lock_guard<std::mutex> g(mu_);
    // Numbering starts at 1: after three connections next_conn_ is 4 and the answer 3.
    return next_conn_ - 1;
}

size_t SimMgrEngine::Count(uint8_t type)
{
    // Compares the type alone, so messages of every class with that type count.
    size_t n = 0;
    for (const SimMsg &m : Messages())
        if (m.type == type)
            n++;
    return n;
}

bool SimMgrEngine::Write(uint64_t conn, int fd, const uint8_t *p, size_t n)
{
    // A connection that ended may have lent its descriptor number to a new
    // one; only a connection still open is written to.
    std::lock_guard<std::mutex> g(mu_);
    bool open = false;
    for (auto &c : conns_)
        open = open || c.first == conn;
    if (!open)
        return false;
    // send may take only part of the bytes, so the loop goes on from where it stopped. The lock
    // stays held throughout, which keeps two messages from mixing on one connection.
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool SimMgrEngine::Push(const std::vector<uint8_t> &msg)
{
    uint64_t conn = 0;
    int fd = -1;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (conns_.empty())
            return false;
        // The lock ends with this block because Write takes it again. If the connection ends in
        // between, Write no longer finds its number and returns false.
        conn = conns_.back().first;
        fd = conns_.back().second;
    }
    return Write(conn, fd, msg.data(), msg.size());
}

bool SimMgrEngine::Perform(const Pending &p)
{
    std::vector<uint8_t> r = p.bytes;
    switch (p.action) {
    case SE_ANSWER:
        return Write(p.conn, p.fd, r.data(), r.size());
    case SE_DELAY:
        std::this_thread::sleep_for(std::chrono::milliseconds(p.param));
        return Write(p.conn, p.fd, r.data(), r.size());
    case SE_DROP:
        return true;
    case SE_DUPLICATE:
        return Write(p.conn, p.fd, r.data(), r.size()) && Write(p.conn, p.fd, r.data(), r.size());
    case SE_WRONG_COOKIE:
        edit_header(r, [](zrfsmsg_t &h) { h.msg_cookie ^= 0x5a5a5a5a5a5a5a5aull; });
        return Write(p.conn, p.fd, r.data(), r.size());
    case SE_OVERSIZE: {
        // The length field is raised along with the bytes, so the stream stays in step: a 10 byte
        // body with param 0 goes out as 3010 bytes, the added ones 0xEE.
        size_t len = r.size() + (p.param > 0 ? static_cast<size_t>(p.param) : size_t{OVERSIZE_DEFAULT});
        r.resize(len, 0xEE);
        set_length(r, static_cast<uint32_t>(len));
        return Write(p.conn, p.fd, r.data(), r.size());
    }
    case SE_BADMARKER:
        r[0] = 0x00;    // deliberately not a header: no codec writes one
        return Write(p.conn, p.fd, r.data(), r.size());
    case SE_SHORTLEN:
        set_length(r, ZRFSMSG_HDR_SIZE - 4);
        return Write(p.conn, p.fd, r.data(), ZRFSMSG_HDR_SIZE);
    case SE_HUGE:
        set_length(r, ZRFSMSG_MAX_LEN);
        return Write(p.conn, p.fd, r.data(), ZRFSMSG_HDR_SIZE);
    case SE_BUSY:
        r.resize(ZRFSMSG_HDR_SIZE);
        edit_header(r, [](zrfsmsg_t &h) {
            h.length = ZRFSMSG_HDR_SIZE;
            h.status = ZRFSMSG_STATUS_EXTENDED;
            h.extended_error = ZR_EBUSY;
        });
        return Write(p.conn, p.fd, r.data(), r.size());
    case SE_MIDBODY: {
        size_t half = ZRFSMSG_HDR_SIZE + (r.size() - ZRFSMSG_HDR_SIZE) / 2;
        (void)Write(p.conn, p.fd, r.data(), half);
        return false;
    }
    case SE_CLOSE:
        return false;
    case SE_SPLIT: {
        // A body of 101 bytes sends 50 now and holds 51. The rest is stored as SE_ANSWER so that
        // its release sends it unchanged, and mu_ is taken only after Write has let go of it.
        size_t half = ZRFSMSG_HDR_SIZE + (r.size() - ZRFSMSG_HDR_SIZE) / 2;
        bool ok = Write(p.conn, p.fd, r.data(), half);
        std::lock_guard<std::mutex> g(mu_);
        held_.push_back({p.conn, p.fd, SE_ANSWER, 0, std::vector<uint8_t>(r.begin() + half, r.end())});
        return ok;
    }
    }
    return false;
}

void SimMgrEngine::Serve(int fd)
{
    // Replies go out as they are made, as a manager's do; several in flight
    // on one connection must not wait for each other's acknowledgements.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t conn;
    {
        std::lock_guard<std::mutex> g(mu_);
        conn = next_conn_++;
        conns_.emplace_back(conn, fd);
    }
    std::vector<uint8_t> req;
    while (!Stopping()) {
        req.resize(ZRFSMSG_HDR_SIZE);
        if (ReadFull(fd, req.data(), ZRFSMSG_HDR_SIZE) != ZRFSMSG_HDR_SIZE)
            break;
        zrfsmsg_t h;
        // A length below the header's would make the body size below wrap around, and one above 1
        // << 24 would let a client ask for a huge buffer. Either ends the connection.
        if (zrfsmsg_decode(req.data(), req.size(), &h) != ZRFSMSG_OK || h.length < ZRFSMSG_HDR_SIZE ||
            h.length > MAX_ENGINE_MSG)
            break;
        req.resize(h.length);
        size_t body = h.length - ZRFSMSG_HDR_SIZE;
        if (body > 0 && ReadFull(fd, req.data() + ZRFSMSG_HDR_SIZE, body) != body)
            break;
        SimMsg m;
        m.code = Code(h.msgclass, h.type);
        m.msgclass = h.msgclass;
        m.type = h.type;
        m.raw = false;
        m.bytes = req;
        Record(std::move(m));
        // Answers and one-way notices of the client (its keep-alive answer,
        // its answers to the manager's messages) are only recorded.
        if (h.flags & ZRFSMSG_FLAG_REPLY || h.type == 13)
            continue;
        Pending p = {conn, fd, SE_ANSWER, 0, echo(req)};
        bool held = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            // The rule is used up when the request arrives, not when its reply is released. A
            // dropped reply is never held, so Held counts only what will be acted on.
            p.action = Take(Code(h.msgclass, h.type), &p.param);
            if (hold_ && p.action != SE_DROP) {
                held_.push_back(p);
                held = true;
            }
        }
        if (!held && !Perform(p))
            break;
    }
    // From here on Write refuses this connection's number, so replies still held for it go
    // nowhere.
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < conns_.size(); i++)
        if (conns_[i].first == conn) {
            conns_.erase(conns_.begin() + static_cast<long>(i));
            break;
        }
}
