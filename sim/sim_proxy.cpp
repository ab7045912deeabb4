/*
 * Plays the serving end of the proxy I/O protocol over TCP. An acceptor thread gives each
 * connection its own thread, which reads a header, picks a handler by subtype and lets it read the
 * rest of the message. I/O requests run against a memory buffer or opened unit files, and each
 * takes one scripted fault that may spoil, delay or drop its reply. One lock guards the shared
 * lists, script and storage, while a lock per connection keeps messages whole on the wire. Stop
 * must finish before the unit files close.
 */
#include "sim/sim_proxy.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include "libutil/zrsockio.h"

namespace {

// A heartbeat, encoded; empty when it cannot be.
std::vector<uint8_t> heartbeat_bytes()
{
    PxIoReq_t hb = PxHeartbeat();
    std::vector<uint8_t> b(PX_IOREQ_SIZE);
    if (PxIoReqEncode(&hb, b.data(), b.size()) != 0)
        b.clear();
    return b;
}

// This server's answer to a connect message, with its capability bits;
// empty when it cannot be encoded.
std::vector<uint8_t> connect_answer(uint32_t caps)
{
    ProxyConnectH_t out = {};
    memset(out.pc_id, 0x5a, sizeof out.pc_id);
    out.pc_caps = caps;
    out.pc_connections = 1;
    std::vector<uint8_t> b(PX_CONNECT_SIZE);
    if (PxConnectEncode(&out, 1, b.data(), b.size()) != 0)
        b.clear();
    return b;
}

} // namespace

// Reads and writes share a handler, which tells them apart by the decoded subtype. A subtype
// without a row ends the connection.
const SimProxyServer::Row SimProxyServer::kTable[] = {
    {PX_SUBTYPE_CONNECT, &SimProxyServer::on_connect},
    {PX_SUBTYPE_IO_WRITE, &SimProxyServer::on_io},
    {PX_SUBTYPE_IO_READ, &SimProxyServer::on_io},
};

SimProxyServer::SimProxyServer() = default;

SimProxyServer::~SimProxyServer()
{
    Stop();
    for (auto &u : units_)
        close(u.second.first);
}

bool SimProxyServer::Start(const char *addr)
{
    // The port stays 0, so the system picks a free one, which getsockname then reads back for
    // port_. A null address means loopback.
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (addr != nullptr && inet_pton(AF_INET, addr, &sa.sin_addr) != 1)
        return false;
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd_ < 0)
        return false;
    socklen_t len = sizeof sa;
    if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd_, 16) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        close(lfd_);
        lfd_ = -1;
        return false;
    }
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread(&SimProxyServer::accept_loop, this);
    return true;
}

void SimProxyServer::Stop()
{
    // Only the first call does the work, so the destructor may follow an explicit Stop.
    if (stopping_.exchange(true))
        return;
    // Shutdown wakes the acceptor from accept4. The descriptor is closed only after the join, so
    // its number cannot be reused while the acceptor still needs it.
    if (lfd_ >= 0)
        shutdown(lfd_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    if (lfd_ >= 0)
        close(lfd_);
    CloseAll();
    std::vector<Conn *> all;
    {
        // The list is taken out under the lock but joined outside it, because each connection
        // thread needs mu_ to finish. Held replies go too, since they point at the connections
        // deleted below.
        std::lock_guard<std::mutex> g(mu_);
        all.swap(conns_);
        held_.clear();
    }
    for (Conn *c : all) {
        if (c->th.joinable())
            c->th.join();
        close(c->fd);
        delete c;
    }
}

void SimProxyServer::AddUnit(uint32_t unit, const std::string &path, uint64_t base)
{
    // A failed open is stored as -1, and requests for that unit are then answered with an I/O
    // error.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    std::lock_guard<std::mutex> g(mu_);
    units_[unit] = {fd, base};
}

void SimProxyServer::ServeFromMemory(size_t bytes)
{
    std::lock_guard<std::mutex> g(mu_);
    // A buffer that is not empty takes precedence over the units; a size of 0 goes back to them.
    memory_.assign(bytes, 0);
}

void SimProxyServer::Script(SimPxFault fault, int times, uint32_t value)
{
    std::lock_guard<std::mutex> g(mu_);
    // Entries queue behind earlier ones, one per I/O request. SIMPX_NONE twice, then SIMPX_IOERROR
    // once with value 5, leaves two requests alone and fails the third with error 5.
    for (int i = 0; i < times; i++)
        script_.push_back({fault, value});
}

size_t SimProxyServer::ReleaseHeld(bool reverse)
{
    // Swapping the queue out lets the sends run without mu_, so a slow peer does not stall other
    // threads. The count returned is of replies taken, whether or not their sends worked.
    std::vector<HeldReply> h;
    {
        std::lock_guard<std::mutex> g(mu_);
        h.swap(held_);
    }
    if (reverse)
        std::reverse(h.begin(), h.end());
    for (HeldReply &x : h)
        (void)send(x.c, x.bytes);
    return h.size();
}

size_t SimProxyServer::ReleaseHeldAsStream(size_t piece)
{
    std::vector<HeldReply> h;
    {
        std::lock_guard<std::mutex> g(mu_);
        h.swap(held_);
    }
    if (h.empty())
        return 0;
    // Newest first, each reply followed by a connect answer and a heartbeat, so the receiver has
    // to match replies among unrelated messages.
    std::reverse(h.begin(), h.end());
    std::vector<uint8_t> beat = heartbeat_bytes(), answer = connect_answer(PX_CAP_DEFAULT);
    if (beat.empty() || answer.empty())
        return 0;
    std::vector<uint8_t> stream;
    for (HeldReply &x : h) {
        stream.insert(stream.end(), x.bytes.begin(), x.bytes.end());
        stream.insert(stream.end(), answer.begin(), answer.end());
        stream.insert(stream.end(), beat.begin(), beat.end());
    }
    // The whole stream goes to the connection of the newest held reply, so the held replies should
    // all belong to one connection.
    Conn *c = h.front().c;
    std::lock_guard<std::mutex> g(c->wlock);
    // With a piece of 40, a stream of 100 bytes goes out as 40, 40 and 20, cutting across message
    // borders; 0 sends it in one go.
    size_t step = piece == 0 ? stream.size() : piece;
    for (size_t at = 0; at < stream.size(); at += step)
        if (ZrSendAll(c->fd, stream.data() + at, std::min(step, stream.size() - at), ZR_NO_DEADLINE) != 0)
            break;
    return h.size();
}

size_t SimProxyServer::Held()
{
    std::lock_guard<std::mutex> g(mu_);
    return held_.size();
}

void SimProxyServer::SendHeartbeats()
{
    std::vector<uint8_t> b = heartbeat_bytes();
    if (b.empty())
        return;
    // Here wlock is taken inside mu_, so code holding wlock must not take mu_.
    std::lock_guard<std::mutex> g(mu_);
    for (Conn *c : conns_)
        if (!c->done)
            (void)send(c, b);
}

void SimProxyServer::CloseAll()
{
    std::lock_guard<std::mutex> g(mu_);
    for (Conn *c : conns_)
        shutdown(c->fd, SHUT_RDWR);
}

std::vector<SimPxRecord> SimProxyServer::Records()
{
    std::lock_guard<std::mutex> g(mu_);
    return records_;
}

int SimProxyServer::Connections()
{
    // Finished connections stay listed until Stop, so they are skipped by their done flag.
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (Conn *c : conns_)
        n += c->done ? 0 : 1;
    return n;
}

void SimProxyServer::accept_loop()
{
    for (;;) {
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_.load() || (errno != EINTR && errno != ECONNABORTED))
                return;
            continue;
        }
        int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto *c = new Conn;
        c->fd = fd;
        // Held until the thread is stored in c->th, so the connection is not seen half set up by
        // others using the list.
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_.load()) {
            close(fd);
            delete c;
            return;
        }
        conns_.push_back(c);
        c->th = std::thread(&SimProxyServer::serve, this, c);
    }
}

bool SimProxyServer::send(Conn *c, const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> g(c->wlock);
    return ZrSendAll(c->fd, bytes.data(), bytes.size(), ZR_NO_DEADLINE) == 0;
}

// A handler returning true means the stream stands at the next header; false ends the connection.
void SimProxyServer::serve(Conn *c)
{
    uint8_t hdr[PX_IOREQ_SIZE];
    for (;;) {
        if (ZrRecvExact(c->fd, hdr, ZRFSMSG_HDR_SIZE, 1, ZR_NO_DEADLINE) != ZRFSMSG_HDR_SIZE)
            break;
        zrfsmsg_t h;
        if (zrfsmsg_decode(hdr, ZRFSMSG_HDR_SIZE, &h) != ZRFSMSG_OK || h.msgclass != MSGCLASS_PROXY)
            break;
        const Row *row = nullptr;
        for (const Row &r : kTable)
            if (r.subtype == h.subtype)
                row = &r;
        if (row == nullptr || !(this->*row->handler)(c, hdr))
            break;
    }
    // The descriptor is only shut down here and stays open until Stop, so a late heartbeat or
    // released reply cannot reach a reused descriptor number.
    std::lock_guard<std::mutex> g(mu_);
    c->done = true;
    shutdown(c->fd, SHUT_RDWR);
}

bool SimProxyServer::on_connect(Conn *c, const uint8_t *hdr)
{
    uint8_t msg[PX_CONNECT_SIZE];
    memcpy(msg, hdr, ZRFSMSG_HDR_SIZE);
    if (ZrRecvExact(c->fd, msg + ZRFSMSG_HDR_SIZE, size_t{PX_CONNECT_SIZE} - ZRFSMSG_HDR_SIZE, 1, ZR_NO_DEADLINE) !=
        size_t{PX_CONNECT_SIZE} - ZRFSMSG_HDR_SIZE)
        return false;
    zrfsmsg_t h;
    ProxyConnectH_t in;
    if (PxConnectDecode(msg, sizeof msg, &h, &in) != 0)
        return false;
    connects_++;
    // The flag is read at each connect message, so changing it affects only later answers.
    std::vector<uint8_t> b = connect_answer(hold_connects_.load() ? (PX_CAP_DEFAULT | PX_CAP_HOLD) : PX_CAP_DEFAULT);
    return !b.empty() && send(c, b);
}

SimPxFault SimProxyServer::next_fault(uint32_t *value)
{
    std::lock_guard<std::mutex> g(mu_);
    if (script_.empty())
        return SIMPX_NONE;
    auto f = script_.front();
    script_.erase(script_.begin());
    *value = f.second;
    return f.first;
}

bool SimProxyServer::disk_io(const PxIoReq_t &q, uint8_t *data, bool write)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!memory_.empty()) {
        // Offsets wrap and lengths stop at the buffer's end. With 4096 bytes, a read of 4096 at
        // offset 5000 starts at 904 and copies 3192; the other 904 bytes stay zero and the read
        // still succeeds.
        size_t off = static_cast<size_t>(q.iq_poffset % memory_.size());
        size_t n = std::min(static_cast<size_t>(q.iq_length), memory_.size() - off);
        if (write)
            memcpy(memory_.data() + off, data, n);
        else
            memcpy(data, memory_.data() + off, n);
        return true;
    }
    auto u = units_.find(q.iq_unit);
    if (u == units_.end() || u->second.first < 0)
        return false;
    off_t at = static_cast<off_t>(u->second.second + q.iq_poffset);
    ssize_t n = write ? pwrite(u->second.first, data, q.iq_length, at) : pread(u->second.first, data, q.iq_length, at);
    // A short transfer counts as a failure, for instance a read past the end of the file.
    return n == static_cast<ssize_t>(q.iq_length);
}

bool SimProxyServer::on_io(Conn *c, const uint8_t *hdr)
{
    uint8_t msg[PX_IOREQ_SIZE];
    memcpy(msg, hdr, ZRFSMSG_HDR_SIZE);
    if (ZrRecvExact(c->fd, msg + ZRFSMSG_HDR_SIZE, size_t{PX_IOREQ_SIZE} - ZRFSMSG_HDR_SIZE, 1, ZR_NO_DEADLINE) !=
        size_t{PX_IOREQ_SIZE} - ZRFSMSG_HDR_SIZE)
        return false;
    PxIoReq_t q;
    // The length comes from the peer, so it is limited to 64 MiB before a buffer of that size is
    // allocated.
    if (PxIoReqDecode(msg, sizeof msg, &q) != 0 || q.iq_length > (64u << 20))
        return false;
    bool write = q.iq_hdr.subtype == PX_SUBTYPE_IO_WRITE;
    std::vector<uint8_t> data(static_cast<size_t>(q.iq_length));
    if (write && !data.empty() &&
        ZrRecvExact(c->fd, data.data(), data.size(), 1, ZR_NO_DEADLINE) != static_cast<ssize_t>(data.size()))
        return false;
    requests_++;
    {
        std::lock_guard<std::mutex> g(mu_);
        records_.push_back({q.iq_hdr.subtype, q.iq_hdr.msg_cookie, q.iq_poffset, q.iq_length, q.iq_unit});
    }
    uint32_t value = 0;
    SimPxFault f = next_fault(&value);
    // Starting from the request returns its cookie, unit, offset and length. The disk work comes
    // before the fault, so even a withheld write changes the stored data.
    PxIoReq_t r = q;
    r.iq_hdr.flags = ZRFSMSG_FLAG_REPLY;
    r.iq_ioerror = disk_io(q, data.data(), write) ? 0 : 3;
    // Says whether read data follows the reply header; some faults below clear it.
    bool carry = !write;
    switch (f) {
    case SIMPX_WITHHOLD: return true;
    case SIMPX_BAD_COOKIE: r.iq_hdr.msg_cookie ^= 0x5a5a000000000000ull; break;
    case SIMPX_BAD_SUBTYPE:
        r.iq_hdr.subtype = write ? PX_SUBTYPE_IO_READ : PX_SUBTYPE_IO_WRITE;
        carry = false;
        break;
    // The header claims 4096 bytes more than are sent.
    case SIMPX_BAD_LENGTH: r.iq_length += 4096; break;
    case SIMPX_UNKNOWN_SUB: r.iq_hdr.subtype = 6; break;
    case SIMPX_IOERROR: r.iq_ioerror = value; break;
    case SIMPX_STATUS:
        r.iq_ioerror = value;
        // A failed read carries the status and no data, while a write reply shows only the error
        // value.
        if (!write) {
            r.iq_hdr.status = 1;
            carry = false;
        }
        break;
    default: break;
    }
    std::vector<uint8_t> out(PX_IOREQ_SIZE);
    if (PxIoReqEncode(&r, out.data(), out.size()) != 0)
        return false;
    if (f == SIMPX_BAD_MARKER)
        out[0] = 0x00;
    if (carry)
        out.insert(out.end(), data.begin(), data.end());
    if (f == SIMPX_CLOSE_MIDDATA) {
        // A read of 4096 sends the header and 2048 bytes, then ends the connection. For a write,
        // the resize adds zeros instead.
        out.resize(PX_IOREQ_SIZE + data.size() / 2);
        (void)send(c, out);
        return false;
    }
    if (f == SIMPX_HOLD) {
        std::lock_guard<std::mutex> g(mu_);
        // Returning true keeps the connection serving, so later requests can be answered before
        // this one.
        held_.push_back({c, std::move(out)});
        return true;
    }
    if (!send(c, out))
        return false;
    if (f == SIMPX_REPEAT)
        return send(c, out);
    return true;
}
