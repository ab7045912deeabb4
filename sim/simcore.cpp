// The stand-ins' server core: listener, connection threads, message record
// and scripted faults. Plain blocking sockets.
#include "sim/simcore.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include "libutil/zrsockio.h"

namespace {
// MAX_SIM_MSG, 1048576 bytes, bounds what ReadMessage will allocate for a length a peer announces.
// OVERSIZE_EXTRA is the padding the oversize fault adds.
enum { MAX_SIM_MSG = 1 << 20, OVERSIZE_EXTRA = 3000 };
constexpr uint16_t kBusy = 6;   // the manager's extended error for "busy, send again"

// The connection a server thread is serving (replies held for it must not
// go to a later connection that reuses its descriptor).
thread_local uint64_t tls_conn = 0;

// Changes header fields of a reply through the header's codec.
template <typename F> void edit_header(std::vector<uint8_t> &r, F edit)
{
    // A buffer shorter than a header is left as it is. Otherwise the header is decoded, edited and
    // encoded in place, and the bytes behind it stay untouched.
    zrfsmsg_t h;
    if (r.size() < ZRFSMSG_HDR_SIZE)
        return;
    (void)zrfsmsg_decode(r.data(), r.size(), &h);
    edit(h);
    (void)zrfsmsg_encode(&h, r.data(), r.size());
}
}  // namespace

namespace {
std::mutex g_silent_mu;
std::set<uint16_t> g_silent;    // client ports; guarded by g_silent_mu
// Replies of all kinds pass through Perform, so this count lets the usual case of no silent client
// go by without the lock.
std::atomic<size_t> g_silent_n{0};  // g_silent's size, read without the lock
// The connection a serving thread serves and its client's port, taken once:
// a look-up per answer was a system call in every round trip.
thread_local int tls_peer_fd = -1;
thread_local uint16_t tls_peer = 0;

// Returns 0 when the peer cannot be told; callers take 0 as "no client" and do nothing.
uint16_t peer_port(int fd)
{
    struct sockaddr_storage ss = {};
    socklen_t sl = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

// The stored port holds only for the connection this thread serves. A thread releasing held
// replies for other connections falls through to the system call.
uint16_t conn_peer_port(int fd) { return fd == tls_peer_fd ? tls_peer : peer_port(fd); }

// The count is updated with the lock still held, so it cannot drift from the set's size when two
// threads change it.
void forget_silent(uint16_t port)
{
    if (port == 0 || g_silent_n.load() == 0)
        return;
    std::lock_guard<std::mutex> g(g_silent_mu);
    g_silent.erase(port);
    g_silent_n.store(g_silent.size());
}
}  // namespace

// A client is remembered by its port, not by the descriptor here, so it can be asked about by a
// caller that knows only the port. The mark goes away with the next scripted answer or with the
// connection's end.
void SimMarkSilent(int fd)
{
    uint16_t port = conn_peer_port(fd);
    if (port == 0)
        return;
    std::lock_guard<std::mutex> g(g_silent_mu);
    g_silent.insert(port);
    g_silent_n.store(g_silent.size());
}

bool SimIsSilentPeer(uint16_t client_port)
{
    std::lock_guard<std::mutex> g(g_silent_mu);
    return g_silent.count(client_port) != 0;
}

std::vector<uint8_t> SimReplyFrame(const uint8_t *req, size_t len)
{
    // The frame is zero-filled and at least a header long, even for len 0. The request must hold a
    // whole header, as that many bytes are read from it whatever len is.
    std::vector<uint8_t> r(len < ZRFSMSG_HDR_SIZE ? size_t{ZRFSMSG_HDR_SIZE} : len, 0);
    zrfsmsg_t in, out = {};
    (void)zrfsmsg_decode(req, ZRFSMSG_HDR_SIZE, &in);
    // The reply repeats the class, type, subtype and cookie so that the client can match it to its
    // request. The status stays zero; SimFailReply sets one afterwards.
    out.length = static_cast<uint32_t>(r.size());
    out.msgclass = in.msgclass;
    out.type = in.type;
    out.flags = ZRFSMSG_FLAG_REPLY;
    out.subtype = in.subtype;
    out.msg_cookie = in.msg_cookie;
    (void)zrfsmsg_encode(&out, r.data(), r.size());
    return r;
}

std::vector<uint8_t> SimFailReply(const uint8_t *req, uint8_t status, uint16_t exterr, size_t len)
{
    std::vector<uint8_t> r = SimReplyFrame(req, len);
    edit_header(r, [&](zrfsmsg_t &h) {
        h.status = status;
        h.extended_error = exterr;
    });
    return r;
}

void SimFixLength(std::vector<uint8_t> &reply)
{
    // Needed after a reply has been resized, because the reader finds the message's end by the
    // header's length.
    edit_header(reply, [&](zrfsmsg_t &h) { h.length = static_cast<uint32_t>(reply.size()); });
}

bool SimWritePortFile(const char *path, const std::string &line)
{
    // The line is written beside the target and renamed over it, so a process waiting for the file
    // does not see it half written.
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    fputs(line.c_str(), f);
    fclose(f);
    rename(tmp.c_str(), path);
    return true;
}

static void stop_set(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
}

void SimBlockStopSignals()
{
    // Call this before starting threads: they inherit the mask. A thread with the signals
    // unblocked could take one by its default action, ending the process before SimWaitStopSignal
    // gets it.
    sigset_t set;
    stop_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SimWaitStopSignal()
{
    sigset_t set;
    stop_set(&set);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
}

// The threads use this object, and destroying a std::thread that was not joined ends the process,
// so they are all joined here first.
SimServer::~SimServer() { Stop(); }

int SimServer::Start(uint16_t port, const char *addr)
{
    struct in_addr bind_to;
    // Without an address the server listens on loopback alone.
    bind_to.s_addr = htonl(INADDR_LOOPBACK);
    if (addr && inet_pton(AF_INET, addr, &bind_to) != 1)
        return -1;
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd_ < 0)
        return -1;
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = bind_to;
    socklen_t sl = sizeof sa;
    // With port 0 the system picks one, and getsockname writes it back into sa, where port_ takes
    // it from. The pipe comes last in the chain, so on failure only the socket has to be closed.
    if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd_, 64) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &sl) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        close(lfd_);
        lfd_ = -1;
        return -1;
    }
    port_ = ntohs(sa.sin_port);
    // Cleared before the acceptor starts; a Stop before this left it set, and the loop would end
    // at once.
    stop_.store(false);
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return 0;
}

int SimServer::Restart(const char *addr)
{
    uint16_t old = port_;
    // Port 0 may yield the old port again, so the start is repeated, up to eight times, until the
    // port differs.
    for (int i = 0; i < 8; i++) {
        Stop();
        {
            std::lock_guard<std::mutex> g(mu_);
            held_.clear();      // for connections that are gone
        }
        if (Start(0, addr) != 0)
            return -1;
        if (port_ != old)
            return 0;
    }
    return -1;
}

void SimServer::Stop()
{
    // Makes a second Stop, or one on a server that was not started, do nothing.
    if (lfd_ < 0)
        return;
    {
        // Set under stop_mu_ so that a delayed reply cannot test the flag, miss the notification
        // and then sleep out its whole delay.
        std::lock_guard<std::mutex> g(stop_mu_);
        stop_.store(true);
    }
    stop_cv_.notify_all();
    // The byte wakes the acceptor from its endless poll. It is joined before the connections are
    // ended, so no new one can join live_ meanwhile.
    char c = 1;
    (void)!write(wake_[1], &c, 1);
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> all;
    {
        // A connection shut down here ends its reads; its thread then finds
        // itself gone from live_ and only closes its descriptor.
        std::unique_lock<std::mutex> g(mu_);
        for (auto &c : live_)
            shutdown(c.second.fd, SHUT_RDWR);
        // Writers hold references to entries of live_, so the map may be cleared only when none is
        // left. The wait lets go of mu_, and connections that end meanwhile move to done_, which
        // is why both are collected.
        EndWriters(g, kAllConns);
        for (auto &c : live_)
            all.push_back(std::move(c.second.thread));
        live_.clear();
        // A connection's end waiting for its writers finds itself gone.
        writers_cv_.notify_all();
        for (auto &t : done_)
            all.push_back(std::move(t));
        done_.clear();
    }
    // Joined without mu_, since a connection thread takes that lock on its way out and would
    // otherwise wait for ever.
    for (auto &t : all)
        t.join();
    close(lfd_);
    close(wake_[0]);
    close(wake_[1]);
    lfd_ = -1;
}

void SimServer::Reap()
{
    std::vector<std::thread> finished;
    {
        // A thread enters done_ before it has closed its descriptor, so a join can still wait a
        // little. The list is swapped out first to keep mu_ free during that time.
        std::lock_guard<std::mutex> g(mu_);
        finished.swap(done_);
    }
    for (auto &t : finished)
        t.join();
}

size_t SimServer::ThreadsHeld()
{
    std::lock_guard<std::mutex> g(mu_);
    return live_.size() + done_.size();
}

size_t SimServer::ConnectionsServed()
{
    std::lock_guard<std::mutex> g(mu_);
    return next_conn_;
}

size_t SimServer::Writing()
{
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto &c : live_)
        n += static_cast<size_t>(c.second.writers);
    return n;
}

void SimServer::HoldReplies(bool on)
{
    // Switching holding off sends nothing by itself; replies already held wait for ReleaseHeld.
    std::lock_guard<std::mutex> g(mu_);
    hold_ = on;
}

size_t SimServer::Held()
{
    std::lock_guard<std::mutex> g(mu_);
    return held_.size();
}

size_t SimServer::ReleaseHeld(bool newest_first)
{
    // The lock keeps each connection open (its thread cannot finish) while
    // its reply is written.
    std::lock_guard<std::mutex> g(mu_);
    std::vector<HeldReply> out;
    // Taking the list out first means that the second half of a split reply, added to held_ below,
    // waits for the next release instead of going out in this one.
    out.swap(held_);
    if (newest_first)
        std::reverse(out.begin(), out.end());
    for (HeldReply &h : out) {
        // Both the connection's number and its descriptor must still match, otherwise the reply is
        // dropped.
        auto it = live_.find(h.conn);
        if (it == live_.end() || it->second.fd != h.fd)
            continue;
        std::vector<uint8_t> rest;
        // Perform runs with mu_ held here, so neither it nor what it calls may take mu_. That is
        // why it hands back the rest of a split reply instead of queueing it.
        if (!Perform(h.fd, h.action, h.delay_ms, h.reply, &rest))
            shutdown(h.fd, SHUT_RDWR);     // its thread ends the connection
        if (!rest.empty())
            held_.push_back({h.conn, h.fd, SIM_ANSWER, 0, std::move(rest)});
    }
    return out.size();
}

bool SimServer::WriteReleasing(std::unique_lock<std::mutex> &held, Conn &c, const std::vector<uint8_t> &msg)
{
    // Counted as a writer, the connection stays open once mu_ is let go;
    // a write that waits (for a peer that reads nothing, or for another
    // write to it) then holds up no other connection.
    const int fd = c.fd;
    // The count keeps c valid without the lock: Stop and a connection's own end both wait in
    // EndWriters before they erase the entry.
    c.writers++;
    held.unlock();
    bool ok;
    {
        // Taken only after mu_ is released. It keeps two messages to one connection from mixing
        // their bytes.
        std::lock_guard<std::mutex> w(WriteLock(fd));
        ok = ZrSendAll(fd, msg.data(), msg.size(), ZR_NO_DEADLINE) == 0;
    }
    held.lock();
    if (--c.writers == 0)
        writers_cv_.notify_all();
    return ok;
}

void SimServer::EndWriters(std::unique_lock<std::mutex> &held, uint64_t id)
{
    auto writing = [&] {
        for (auto &c : live_)
            if ((id == kAllConns || c.first == id) && c.second.writers > 0)
                return true;
        return false;
    };
    if (!writing())
        return;
    // Their peers may read nothing more: the writes end with an error.
    for (auto &c : live_)
        if ((id == kAllConns || c.first == id) && c.second.writers > 0)
            shutdown(c.second.fd, SHUT_RDWR);
    // The wait releases mu_, which a finishing writer needs in order to lower its count. The test
    // looks at live_ afresh each time, so entries removed meanwhile do no harm.
    writers_cv_.wait(held, [&] { return !writing(); });
}

bool SimServer::Push(const std::vector<uint8_t> &msg)
{
    std::unique_lock<std::mutex> g(mu_);
    if (live_.empty())
        return false;
    // Connection numbers grow, so the last entry of live_ is the newest connection.
    return WriteReleasing(g, live_.rbegin()->second, msg);
}

bool SimServer::PushTo(int fd, const std::vector<uint8_t> &msg)
{
    std::unique_lock<std::mutex> g(mu_);
    for (auto &c : live_)
        if (c.second.fd == fd)
            return WriteReleasing(g, c.second, msg);
    return false;
}

void SimServer::AcceptLoop()
{
    while (!stop_.load()) {
        struct pollfd p[2] = {{lfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // An interrupted poll leaves both revents at zero, so the loop simply comes round again.
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        // The wake-up byte is left in the pipe, which therefore stays readable.
        if (stop_.load() || (p[1].revents & POLLIN))
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        accepted_++;
        // Threads of connections that have ended are joined here, so a
        // long-running stand-in holds only its live connections.
        Reap();
        // Held until the thread object is stored. A connection that ends at once must take mu_
        // before it looks itself up, so it finds its own thread in the entry and can move it to
        // done_.
        std::lock_guard<std::mutex> g(mu_);
        uint64_t id = next_conn_++;
        Conn &c = live_[id];
        c.fd = fd;
        c.thread = std::thread([this, fd, id] {
            // Set before Serve, because SendScripted tags held replies with tls_conn and the
            // silence marks use the stored port.
            tls_conn = id;
            uint16_t client = peer_port(fd);
            tls_peer_fd = fd;
            tls_peer = client;
            Serve(fd);
            // The client's port may later belong to another connection, which must not inherit the
            // mark.
            forget_silent(client);
            {
                std::unique_lock<std::mutex> g2(mu_);
                EndWriters(g2, id);
                // A stop meanwhile takes the thread itself.
                auto it = live_.find(id);
                // A thread cannot join itself, so it leaves its handle in done_ for Reap or Stop.
                if (it != live_.end()) {
                    done_.push_back(std::move(it->second.thread));
                    live_.erase(it);
                }
            }
            // Waits for a write still under way on this descriptor. Closing comes after the entry
            // has left live_, so no one can look up a number that the system may already have
            // given to a new connection.
            std::lock_guard<std::mutex> w(WriteLock(fd));
            close(fd);
        });
    }
}

void SimServer::AddRule(uint32_t code, SimAction action, int times, int delay_ms)
{
    std::lock_guard<std::mutex> g(mu_);
    // A negative times means without limit; Action lowers only positive counts.
    rules_.push_back({code, action, delay_ms, times});
}

void SimServer::ClearRules()
{
    std::lock_guard<std::mutex> g(mu_);
    rules_.clear();
}

int SimServer::RuleUsesLeft(uint32_t code)
{
    std::lock_guard<std::mutex> g(mu_);
    // Rules with 2 and 3 uses left give 5. One unlimited rule for the code makes the answer -1.
    int left = 0;
    for (const auto &r : rules_) {
        if (r.code != code)
            continue;
        if (r.times < 0)
            return -1;
        left += r.times;
    }
    return left;
}

std::vector<SimMsg> SimServer::Messages()
{
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

void SimServer::Record(SimMsg m)
{
    // The counter is shared by all servers in the process, so seq orders messages across them. It
    // is drawn before the lock, so neighbours in one log may stand in the other order; sort by seq
    // where that matters.
    static std::atomic<uint64_t> arrivals{0};
    m.seq = ++arrivals;
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(std::move(m));
}

SimAction SimServer::Action(uint32_t code, int *delay_ms)
{
    std::lock_guard<std::mutex> g(mu_);
    // The first matching rule with uses left wins, in the order added. Refuse once, then busy
    // twice, makes the first reply a refusal, the next two busy and later ones normal.
    for (auto &r : rules_) {
        if (r.code != code || r.times == 0)
            continue;
        if (r.times > 0)
            r.times--;
        *delay_ms = r.delay_ms;
        return r.action;
    }
    *delay_ms = 0;
    return SIM_ANSWER;
}

size_t SimServer::ReadFull(int fd, void *buf, size_t n)
{
    if (Stopping())
        return 0;
    ssize_t got = ZrRecvExact(fd, buf, n, 1, ZR_NO_DEADLINE);
    // An error and a stop both read as 0 bytes. Callers compare the count with what they asked
    // for, so a short read is a failure too.
    return got < 0 ? 0 : static_cast<size_t>(got);
}

bool SimServer::ReadMessage(int fd, std::vector<uint8_t> &buf, zrfsmsg_t *h, bool *framed, size_t raw_size)
{
    buf.resize(ZRFSMSG_HDR_SIZE);
    if (ReadFull(fd, buf.data(), ZRFSMSG_HDR_SIZE) != ZRFSMSG_HDR_SIZE)
        return false;
    *framed = zrfsmsg_decode(buf.data(), ZRFSMSG_HDR_SIZE, h) == ZRFSMSG_OK;
    // A message without a valid header is accepted only if the caller gives a raw size. That size
    // counts the header's bytes as well, so it must be at least ZRFSMSG_HDR_SIZE.
    if (!*framed && raw_size == 0)
        return false;
    // A header announcing less than its own size is taken as a bare header, which keeps the
    // subtraction below from wrapping.
    size_t len = *framed ? (h->length < ZRFSMSG_HDR_SIZE ? size_t{ZRFSMSG_HDR_SIZE} : size_t{h->length}) : raw_size;
    if (len > MAX_SIM_MSG)
        return false;
    buf.resize(len);
    return ReadFull(fd, buf.data() + ZRFSMSG_HDR_SIZE, len - ZRFSMSG_HDR_SIZE) == len - ZRFSMSG_HDR_SIZE;
}

bool SimServer::SendAll(int fd, const void *p, size_t n)
{
    // The lock spans the whole message, so a push from another thread cannot land in its middle.
    std::lock_guard<std::mutex> g(WriteLock(fd));
    return ZrSendAll(fd, p, n, ZR_NO_DEADLINE) == 0;
}

bool SimServer::SendScripted(int fd, uint32_t code, std::vector<uint8_t> reply)
{
    int delay = 0;
    // The rule is used up now, even if the reply is then held; its action and delay are stored and
    // carried out on release.
    SimAction action = Action(code, &delay);
    // A dropped reply has nothing to send later, so it is not held.
    if (action != SIM_DROP) {
        std::lock_guard<std::mutex> g(mu_);
        if (hold_) {
            held_.push_back({tls_conn, fd, action, delay, std::move(reply)});
            return true;
        }
    }
    std::vector<uint8_t> rest;
    bool ok = Perform(fd, action, delay, reply, &rest);
    // The second half of a split reply is held even when holding is off, and goes out with
    // ReleaseHeld.
    if (!rest.empty()) {
        std::lock_guard<std::mutex> g(mu_);
        held_.push_back({tls_conn, fd, SIM_ANSWER, 0, std::move(rest)});
    }
    return ok;
}

// Changes the reply in place as the action asks. False tells the caller to end the connection; a
// dropped reply returns true and leaves it open.
bool SimServer::Perform(int fd, SimAction action, int delay, std::vector<uint8_t> &reply, std::vector<uint8_t> *rest)
{
    // A connection answered again is no longer a silent one.
    if (g_silent_n.load() != 0)
        forget_silent(conn_peer_port(fd));
    switch (action) {
    case SIM_ANSWER:
        return SendAll(fd, reply.data(), reply.size());
    case SIM_REFUSE:
        edit_header(reply, [](zrfsmsg_t &h) {
            h.status = ZRFSMSG_STATUS_EXTENDED;
            h.extended_error = EPERM;
        });
        return SendAll(fd, reply.data(), reply.size());
    case SIM_FAIL_NOERR:
        edit_header(reply, [](zrfsmsg_t &h) { h.status = 7; });
        return SendAll(fd, reply.data(), reply.size());
    case SIM_HEADER_ONLY:
        reply.resize(ZRFSMSG_HDR_SIZE);
        SimFixLength(reply);
        return SendAll(fd, reply.data(), reply.size());
    case SIM_DELAY: {
        std::unique_lock<std::mutex> g(stop_mu_);
        // A stop ends the delay early, and the reply is then not sent.
        if (stop_cv_.wait_for(g, std::chrono::milliseconds(delay), [this] { return stop_.load(); }))
            return false;
        // Released before the write, which may block while Stop needs this lock.
        g.unlock();
        return SendAll(fd, reply.data(), reply.size());
    }
    case SIM_DROP:
        SimMarkSilent(fd);
        return true;
    case SIM_SHORT:
        // The header still announces the full length: of a 200-byte reply 100 bytes go out, and
        // then the connection ends.
        SendAll(fd, reply.data(), reply.size() / 2);
        return false;
    case SIM_OVERSIZE: {
        size_t len = reply.size();
        // The length is corrected afterwards, so a 100-byte reply becomes a well-framed one of
        // 3100 bytes whose surplus the client has to cope with.
        reply.resize(len + OVERSIZE_EXTRA, 0xEE);
        SimFixLength(reply);
        return SendAll(fd, reply.data(), reply.size());
    }
    case SIM_CLOSE:
        return false;
    case SIM_BADMAGIC:
        reply[0] = 0x00;    // deliberately not a header: no codec would write it
        return SendAll(fd, reply.data(), reply.size());
    case SIM_HALFHEADER: {
        SendAll(fd, reply.data(), ZRFSMSG_HDR_SIZE / 2);
        SimMarkSilent(fd);
        // Silence until the client gives up or the server stops.
        char sink[256];
        while (read(fd, sink, sizeof sink) > 0) {
        }
        return false;
    }
    case SIM_DUPLICATE:
        return SendAll(fd, reply.data(), reply.size()) && SendAll(fd, reply.data(), reply.size());
    case SIM_WRONG_COOKIE:
        // XOR with a nonzero constant changes any cookie, so the reply cannot match its request.
        edit_header(reply, [](zrfsmsg_t &h) { h.msg_cookie ^= 0x5a5a5a5a5a5a5a5aull; });
        return SendAll(fd, reply.data(), reply.size());
    case SIM_SHORTLEN:
        // The announced length is smaller than a header, and just the header is sent.
        edit_header(reply, [](zrfsmsg_t &h) { h.length = ZRFSMSG_HDR_SIZE - 4; });
        return SendAll(fd, reply.data(), ZRFSMSG_HDR_SIZE);
    case SIM_HUGE:
        // The header promises the largest length while no body follows.
        edit_header(reply, [](zrfsmsg_t &h) { h.length = ZRFSMSG_MAX_LEN; });
        return SendAll(fd, reply.data(), ZRFSMSG_HDR_SIZE);
    case SIM_BUSY:
        reply.resize(ZRFSMSG_HDR_SIZE);
        edit_header(reply, [](zrfsmsg_t &h) {
            h.length = ZRFSMSG_HDR_SIZE;
            h.status = ZRFSMSG_STATUS_EXTENDED;
            h.extended_error = kBusy;
        });
        return SendAll(fd, reply.data(), reply.size());
    case SIM_SPLIT: {
        // With a 100-byte body the header and 50 bytes go out now, and the other 50 are returned
        // in rest.
        size_t half = ZRFSMSG_HDR_SIZE + (reply.size() - ZRFSMSG_HDR_SIZE) / 2;
        bool ok = SendAll(fd, reply.data(), half);
        rest->assign(reply.begin() + static_cast<long>(half), reply.end());
        return ok;
    }
    }
    // Reached by an action without a case above; the connection is then ended.
    return false;
}
