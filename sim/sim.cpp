// The stand-in servers. Plain blocking sockets, one thread per connection.
#include "sim/sim.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmportmap.h"

namespace {
// MAX_SIM_MSG caps the length a request header may claim before a buffer is sized from it; a
// larger claim ends the connection. OVERSIZE_EXTRA is how many surplus bytes SIM_OVERSIZE adds
// behind a reply.
enum { MAX_SIM_MSG = 1 << 20, OVERSIZE_EXTRA = 3000 };

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed peer
// into an error return; without it SIGPIPE would by default kill the whole process running the
// servers. False means the connection can no longer be used.
bool send_all(int fd, const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// A reply header in front of a body of total length len.
bool SimWritePortFile(const char *path, const std::string &line)
{
    // The line goes to a sibling file that is then renamed over path. The rename is atomic within
    // a directory, so a process waiting for path does not open it while the write is still in
    // progress.
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    fputs(line.c_str(), f);
    fclose(f);
    rename(tmp.c_str(), path);
    return true;
}

// Builds a zero-filled frame of len bytes, header included. Class, type, subtype and cookie are
// taken from the request so that the client can match the reply to it. Callers then write status
// and body into the returned buffer at fixed offsets.
std::vector<uint8_t> SimReplyFrame(const uint8_t *req, size_t len)
{
    std::vector<uint8_t> r(len, 0);
    zrfsmsg_t in, out = {};
    (void)zrfsmsg_decode(req, ZRFSMSG_HDR_SIZE, &in);
    out.length = static_cast<uint32_t>(len);
    out.msgclass = in.msgclass;
    out.type = in.type;
    out.flags = ZRFSMSG_FLAG_REPLY;
    out.subtype = in.subtype;
    out.msg_cookie = in.msg_cookie;
    (void)zrfsmsg_encode(&out, r.data(), r.size());
    return r;
}

SimServer::~SimServer() { Stop(); }

// Listens on the loopback address only. With port 0 the kernel picks a free port, and getsockname
// reads it back into port_. Returns 0 once the accept thread is running, or -1 with nothing left
// open.
int SimServer::Start(uint16_t port)
{
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd_ < 0)
        return -1;
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    // The pipe is created last, so when a step in this chain fails there is only the listener to
    // close. Setting lfd_ back to -1 makes a later Stop return at once.
    if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd_, 64) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &sl) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        close(lfd_);
        lfd_ = -1;
        return -1;
    }
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return 0;
}

// Shuts down in a fixed order: flag, wake-up, accept thread, connections, connection threads,
// descriptors. It blocks until every connection thread has ended. lfd_ doubles as the running
// mark, so a second call, or one after a failed Start, does nothing.
void SimServer::Stop()
{
    if (lfd_ < 0)
        return;
    stop_.store(true);
    // AcceptLoop polls without a timeout, so the flag alone would not wake it. The byte is not
    // read by anyone, which keeps the pipe readable until it is closed.
    char c = 1;
    (void)!write(wake_[1], &c, 1);
    // The accept thread must be gone before the connection list is taken. Otherwise it could add a
    // thread after the swap below that nobody would join.
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard<std::mutex> g(mu_);
        // shutdown, not close, because each descriptor belongs to its own thread, which closes it
        // on the way out. It also wakes a thread waiting for input. Entries already set to -1 just
        // make the call fail.
        for (int fd : conn_fds_)
            shutdown(fd, SHUT_RDWR);
        // The threads are moved out under the lock but joined after it is released. Each one takes
        // mu_ when it finishes, so joining with the lock held would deadlock.
        conns.swap(conns_);
    }
    for (auto &t : conns)
        t.join();
    close(lfd_);
    close(wake_[0]);
    close(wake_[1]);
    lfd_ = -1;
}

void SimServer::AcceptLoop()
{
    while (!stop_.load()) {
        // The array is rebuilt on each pass with revents at zero. After a poll interrupted by a
        // signal both tests below therefore see no event, and the loop simply polls again.
        struct pollfd p[2] = {{lfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (stop_.load() || (p[1].revents & POLLIN))
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        accepted_++;
        // The descriptor and its thread are added under one lock, so Stop finds both or neither. A
        // connection that ends at once waits here for the lock before it clears its entry.
        std::lock_guard<std::mutex> g(mu_);
        conn_fds_.push_back(fd);
        conns_.emplace_back([this, fd] {
            Serve(fd);
            std::lock_guard<std::mutex> g2(mu_);
            // The entry is set to -1 before the close, both under the lock. The kernel may hand
            // the same number out again, and Stop would then shut down an unrelated descriptor.
            // The finished thread object stays in conns_ until Stop joins it.
            for (auto &f : conn_fds_)
                if (f == fd)
                    f = -1;
            close(fd);
        });
    }
}

// Scripts the server's behaviour for one request code. A positive times is the number of requests
// the rule applies to, zero makes it inert and a negative value makes it permanent.
void SimServer::AddRule(uint32_t code, SimAction action, int times, int delay_ms)
{
    std::lock_guard<std::mutex> g(mu_);
    rules_.push_back({code, action, delay_ms, times});
}

void SimServer::ClearRules()
{
    std::lock_guard<std::mutex> g(mu_);
    rules_.clear();
}

// Returns a copy taken under the lock, so a caller can inspect it while connection threads go on
// recording.
std::vector<SimMsg> SimServer::Messages()
{
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

void SimServer::Record(SimMsg m)
{
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(std::move(m));
}

// Picks the first rule in insertion order that matches code and has uses left, and spends one use.
// With a SIM_CLOSE rule for 1 time followed by a SIM_DELAY rule for -1 times, the first request is
// closed on and all later ones are delayed. Without a match the request is answered normally.
SimAction SimServer::Action(uint32_t code, int *delay_ms)
{
    std::lock_guard<std::mutex> g(mu_);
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

// Collects exactly n bytes unless the peer closes, an error occurs or the server stops, in which
// case it returns fewer. Callers must compare the result with n. The 100 ms poll slices let a
// silent connection notice stop_.
size_t SimServer::ReadFull(int fd, void *buf, size_t n)
{
    uint8_t *b = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < n && !stop_.load()) {
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, 100);
        if (rc <= 0)
            continue;
        ssize_t r = read(fd, b + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Sends a finished reply the way the rules for code demand, using up one rule use. True tells the
// Serve loops to read the next request, false to end the connection. The reply is passed by value
// because several actions patch it in place.
bool SimServer::SendScripted(int fd, uint32_t code, std::vector<uint8_t> reply)
{
    int delay = 0;
    switch (Action(code, &delay)) {
    case SIM_ANSWER:
        return send_all(fd, reply.data(), reply.size());
    case SIM_REFUSE: {
        // Only the status byte and the extended error are overwritten, so the reply keeps its
        // length, its cookie and the rest of its body.
        ZrByteWriter w(reply.data(), reply.size());
        w.seek(ZRFSMSG_OFF_STATUS);
        w.u8(ZRFSMSG_STATUS_EXTENDED);
        w.seek(ZRFSMSG_OFF_EXTERR);
        w.be16(EPERM);
        return send_all(fd, reply.data(), reply.size());
    }
    case SIM_FAIL_NOERR: {
        // Fails the request through the status byte alone and leaves the extended error field as
        // the reply had it.
        ZrByteWriter w(reply.data(), reply.size());
        w.seek(ZRFSMSG_OFF_STATUS);
        w.u8(7);
        return send_all(fd, reply.data(), reply.size());
    }
    // The length field is lowered to match, so the client gets a well-formed message that has no
    // body, not a truncated one.
    case SIM_HEADER_ONLY: {
        ZrByteWriter w(reply.data(), reply.size());
        w.seek(ZRFSMSG_OFF_LENGTH);
        w.be24(ZRFSMSG_HDR_SIZE);
        return send_all(fd, reply.data(), ZRFSMSG_HDR_SIZE);
    }
    case SIM_DELAY:
        sleep_ms(delay);
        return send_all(fd, reply.data(), reply.size());
    // Nothing is sent, yet true keeps the connection open, so the client waits for an answer where
    // SIM_CLOSE would show it an end of file.
    case SIM_DROP:
        return true;
    case SIM_SHORT:
        // The header still announces the full length, but the connection ends after half of the
        // bytes.
        send_all(fd, reply.data(), reply.size() / 2);
        return false;
    case SIM_OVERSIZE: {
        // The announced length and the bytes sent agree: a 100-byte reply goes out as 3100 bytes
        // with 3100 in its header. The length must be written before the resize, since growing the
        // vector may move its storage away from the writer.
        size_t len = reply.size() + OVERSIZE_EXTRA;
        ZrByteWriter w(reply.data(), reply.size());
        w.seek(ZRFSMSG_OFF_LENGTH);
        w.be24(static_cast<uint32_t>(len));
        reply.resize(len, 0xEE);
        return send_all(fd, reply.data(), reply.size());
    }
    case SIM_CLOSE:
        return false;
    case SIM_BADMAGIC:
        reply[0] = 0x00;
        return send_all(fd, reply.data(), reply.size());
    case SIM_HALFHEADER:
        // Sends half a header and then holds the connection, so the client sees a stall and not an
        // end of file. Input is read and discarded until the client closes or the server stops.
        send_all(fd, reply.data(), ZRFSMSG_HDR_SIZE / 2);
        while (!Stopping()) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char sink[256];
                if (read(fd, sink, sizeof sink) <= 0)
                    break;
            }
        }
        return false;
    }
    return false;
}

// ---- alternate port map ----

void SimAltPmap::Serve(int fd)
{
    // Handles one exchange per connection, with the server speaking first: greeting, one request,
    // one reply. There is no loop, so returning at any point closes the connection.
    uint8_t rec[ALTPMAP_SIZE];
    altpmap_t a = {};
    if (!greet.load()) {
        ReadFull(fd, rec, sizeof rec);  // hold the connection until the client goes
        return;
    }
    a.opcode = ALTPMAP_OPCODE(greeting_kind.load());
    a.param[0] = greeting_param0.load();
    altpmap_encode(&a, rec);
    if (!send_all(fd, rec, sizeof rec))
        return;
    if (ReadFull(fd, rec, sizeof rec) != sizeof rec)
        return;
    altpmap_decode(rec, &a);
    SimMsg m;
    m.code = a.opcode;
    // These records carry no message header, so the log entry is marked raw with class 0, and its
    // type is just the low byte of the opcode.
    m.msgclass = 0;
    m.type = static_cast<uint8_t>(a.opcode);
    m.raw = true;
    m.bytes.assign(rec, rec + sizeof rec);
    Record(std::move(m));
    altpmap_t r = {};
    r.opcode = ALTPMAP_OPCODE(reply_kind.load());
    // The port is filled in only when the opcode, program, version and protocol all match.
    // Otherwise param[0] stays 0 in a reply that is sent all the same.
    if (a.opcode == ALTPMAP_OPCODE(ALTPMAP_REQUEST) && a.param[0] == ALTPMAP_PROG_ZRFS &&
        a.param[1] == ALTPMAP_VERS_ZRFS && a.param[2] == ALTPMAP_PROTO_TCP)
        r.param[0] = pm_port.load();
    altpmap_encode(&r, rec);
    int delay = 0;
    // This server applies the actions itself and does not go through SendScripted. Dropping equals
    // closing here, because the connection ends after one exchange anyway. Actions without a
    // branch below are sent as a normal answer.
    SimAction act = Action(a.opcode, &delay);
    if (act == SIM_CLOSE || act == SIM_DROP)
        return;
    if (act == SIM_SHORT) {
        send_all(fd, rec, sizeof rec / 2);
        return;
    }
    if (act == SIM_DELAY)
        sleep_ms(delay);
    send_all(fd, rec, sizeof rec);
}

// ---- port mapper ----

void SimPortMapper::AddManager(const std::string &name, uint16_t port, int standby_replies)
{
    // Enters the manager in two lists: managers_ serves the lookups, services_ the listing and
    // start/stop requests. A negative standby_replies makes it answer standby for good, a positive
    // one that many times, and 0 makes it active at once.
    Manager m;
    m.name = name;
    memset(&m.addr, 0, sizeof m.addr);
    m.addr.s6_addr[10] = 0xff;
    m.addr.s6_addr[11] = 0xff;
    m.addr.s6_addr[12] = 127;
    m.addr.s6_addr[15] = 1;
    m.port = port;
    m.standby_replies = standby_replies;
    Service sv;
    sv.name = name;
    sv.type = 1;
    sv.port = port;
    sv.addr = m.addr;
    // Derived from the port, so managers on different ports get different pids: port 1200 gives
    // 2200.
    sv.pid = 1000 + static_cast<uint32_t>(port);
    sv.is_managed = 1;
    std::lock_guard<std::mutex> g(pm_mu_);
    managers_.push_back(m);
    services_.push_back(sv);
}

void SimPortMapper::SetSecret(const std::string &line)
{
    // The flag and the key change under one lock, so Serve copies a matching pair. have_key_ alone
    // decides whether clients have to pass the exchange.
    std::lock_guard<std::mutex> g(pm_mu_);
    have_key_ = !line.empty();
    auth_fold_secret(line.data(), line.size(), &key_);
}

// Answers all four lookup codes. It takes pm_mu_ itself, so the caller must not hold it.
std::vector<uint8_t> SimPortMapper::Lookup(const uint8_t *rec, uint16_t code)
{
    std::vector<uint8_t> r = SimReplyFrame(rec, FSMPM_SIZE);
    char name[FSMPM_FSMNAME_LEN];
    ZrByteReader rd(rec, FSMPM_SIZE);
    rd.seek(FSMPM_OFF_FSMNAME);
    rd.text(name, FSMPM_FSMNAME_LEN, sizeof name);
    ZrByteWriter w(r.data(), r.size());
    w.seek(FSMPM_OFF_TYPE);
    w.be16(code);
    w.seek(FSMPM_OFF_FSMNAME);
    w.text(name, FSMPM_FSMNAME_LEN);
    // This status goes out when no manager has the requested name; the port and address fields
    // then stay zero.
    uint16_t status = 1;
    std::lock_guard<std::mutex> g(pm_mu_);
    for (auto &m : managers_) {
        if (m.name != name)
            continue;
        // With standby_replies at 2, two lookups report standby without a port and the third finds
        // the count at 0 and gets the address. A negative count is not decremented, so it does not
        // run out.
        if (m.standby_replies != 0) {
            if (m.standby_replies > 0)
                m.standby_replies--;
            status = PORTMAP_STATUS_STANDBY;
            break;
        }
        status = PORTMAP_STATUS_OKAY;
        w.seek(FSMPM_OFF_PORT);
        w.be16(m.port);
        // The field of the other record form gets an address where nothing
        // listens (127.0.0.2), so a client reading the wrong one fails.
        in6_addr decoy = m.addr;
        decoy.s6_addr[15] = 2;
        bool older = code == PORTMAP_LOOKUP_OLD || code == PORTMAP_LOOKUP_ACTIVATE_OLD;
        w.seek(FSMPM_OFF_DATA32);
        w.bytes(older ? &m.addr.s6_addr[12] : &decoy.s6_addr[12], 4);
        w.seek(FSMPM_OFF_IPADDR);
        w.bytes(older ? &decoy : &m.addr, sizeof m.addr);
        break;
    }
    w.seek(FSMPM_OFF_STATUS);
    w.be16(status);
    return r;
}

void SimPortMapper::Serve(int fd)
{
    // Runs on each return from Serve, and so before the connection thread closes fd. Without it
    // DropRegistrations could shut down a reused descriptor number and Registrations would count
    // dead connections.
    struct RegGuard {
        SimPortMapper *pm;
        int fd;
        ~RegGuard()
        {
            std::lock_guard<std::mutex> g(pm->pm_mu_);
            for (auto &f : pm->reg_fds_)
                if (f == fd)
                    f = -1;
        }
    } reg_guard{this, fd};
    bool authenticated = false;
    std::vector<uint8_t> buf(FSMPM_SIZE);
    while (!Stopping()) {
        if (ReadFull(fd, buf.data(), ZRFSMSG_HDR_SIZE) != ZRFSMSG_HDR_SIZE)
            return;
        zrfsmsg_t h;
        // Two wire forms arrive on this port. If the first bytes decode as a message header, the
        // length comes from it; otherwise they are taken as the start of a bare record of
        // FSMPM_SIZE bytes.
        bool framed = zrfsmsg_decode(buf.data(), ZRFSMSG_HDR_SIZE, &h) == ZRFSMSG_OK;
        const size_t hdr = ZRFSMSG_HDR_SIZE, pmsz = FSMPM_SIZE;
        // A header may claim less than its own size. Raising len to the header size keeps the
        // subtraction in the next read from wrapping to a huge count.
        size_t len = framed ? (h.length < hdr ? hdr : size_t{h.length}) : pmsz;
        if (len > MAX_SIM_MSG)
            return;
        // The buffer is kept at least one full record long, because the code and name below are
        // read at fixed offsets even when the message is shorter. Only the first len bytes are
        // logged and handed to Answer.
        buf.resize(len < pmsz ? pmsz : len, 0);
        if (ReadFull(fd, buf.data() + ZRFSMSG_HDR_SIZE, len - ZRFSMSG_HDR_SIZE) != len - ZRFSMSG_HDR_SIZE)
            return;
        ZrByteReader rd(buf.data(), buf.size());
        rd.seek(FSMPM_OFF_TYPE);
        uint16_t code = rd.be16();
        SimMsg m;
        m.code = code;
        m.msgclass = h.msgclass;
        m.type = h.type;
        m.raw = !framed;
        char name[FSMPM_FSMNAME_LEN];
        rd.seek(FSMPM_OFF_FSMNAME);
        rd.text(name, FSMPM_FSMNAME_LEN, sizeof name);
        m.name = name;
        m.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(len));
        Record(std::move(m));

        bool have_key;
        QvfsSecretKey_t key;
        {
            // The key is copied so that pm_mu_ is not held during the challenge, which waits on
            // the socket. Holding it would block the other connections and the test's own calls.
            std::lock_guard<std::mutex> g(pm_mu_);
            have_key = have_key_;
            key = key_;
        }
        // The exchange starts with a bare record that holds only the code and a status.
        // PORTMAP_STATUS_OKAY announces that a challenge follows on the same connection,
        // PORTMAP_STATUS_NO_AUTH that the client may go straight on.
        if (code == PORTMAP_AUTH) {
            std::vector<uint8_t> r(FSMPM_SIZE, 0);
            ZrByteWriter w(r.data(), r.size());
            w.seek(FSMPM_OFF_TYPE);
            w.be16(code);
            w.seek(FSMPM_OFF_STATUS);
            bool exchange = have_key && !waive_auth.load();
            w.be16(exchange ? PORTMAP_STATUS_OKAY : PORTMAP_STATUS_NO_AUTH);
            if (!SendScripted(fd, code, r))
                return;
            if (!exchange) {
                // Needed when a key is set but waive_auth is on: without it the check before the
                // next request would end the connection.
                authenticated = true;
                continue;
            }
            uint64_t challenge = 0;
            // The client must prove that it knows the key by its response to the challenge. A
            // wrong or missing response is counted and ends the connection, while success holds
            // for the rest of this connection only.
            if (server_send_challenge_key(fd, &challenge) < 0 ||
                server_authenticate_response_key(fd, &key, challenge) != 1) {
                auth_failures++;
                return;
            }
            auth_successes++;
            authenticated = true;
            continue;
        }
        if (have_key && !authenticated)
            return;     // a client that skipped the check gets nothing
        std::vector<uint8_t> reply;
        switch (code) {
        case PORTMAP_LOOKUP:
        case PORTMAP_LOOKUP_OLD:
        case PORTMAP_LOOKUP_ACTIVATE:
        case PORTMAP_LOOKUP_ACTIVATE_OLD:
            reply = Lookup(buf.data(), code);
            break;
        default: {
            bool keep = false;
            // Answer gets exactly the bytes the client sent, without the padding, since some
            // requests are checked against their real length. An empty result means that it does
            // not know the code.
            reply = Answer(fd, std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(len)), code, &keep);
            if (!reply.empty())
                break;
            // Unknown to this port mapper: the refusal that makes senders
            // fall back to older codes.
            reply = SimReplyFrame(buf.data(), FSMPM_SIZE);
            ZrByteWriter w(reply.data(), reply.size());
            w.seek(ZRFSMSG_OFF_STATUS);
            w.u8(ZRFSMSG_STATUS_EXTENDED);
            w.seek(ZRFSMSG_OFF_EXTERR);
            w.be16(EPERM);
            break;
        }
        }
        if (!SendScripted(fd, code, reply))
            return;
    }
}

// ---- manager ----

void SimManager::Serve(int fd)
{
    // Reads framed messages only: unlike the port mapper, it ends the connection when a header
    // does not decode.
    std::vector<uint8_t> buf(ZRFSMSG_HDR_SIZE);
    while (!Stopping()) {
        if (ReadFull(fd, buf.data(), ZRFSMSG_HDR_SIZE) != ZRFSMSG_HDR_SIZE)
            return;
        zrfsmsg_t h;
        if (zrfsmsg_decode(buf.data(), ZRFSMSG_HDR_SIZE, &h) != ZRFSMSG_OK)
            return;
        const size_t hdr = ZRFSMSG_HDR_SIZE;
        // Raised to the header size for a header that claims less, so that the subtraction below
        // cannot wrap.
        size_t len = h.length < hdr ? hdr : size_t{h.length};
        if (len > MAX_SIM_MSG)
            return;
        buf.resize(len);
        if (ReadFull(fd, buf.data() + ZRFSMSG_HDR_SIZE, len - ZRFSMSG_HDR_SIZE) != len - ZRFSMSG_HDR_SIZE)
            return;
        // Class and type are joined into one key for the log and the rules: class 0x12 with type
        // 0x34 gives 0x1234. AddRule needs the code in this form for a manager.
        uint32_t code = static_cast<uint32_t>(h.msgclass) << 8 | h.type;
        SimMsg m;
        m.code = code;
        m.msgclass = h.msgclass;
        m.type = h.type;
        m.raw = false;
        m.bytes = buf;
        Record(std::move(m));
        std::vector<uint8_t> reply;
        // The connect reply has an 8-byte body, the capability word followed by a zero word. This
        // test must come before the general admin branch, which would otherwise take the message.
        if (h.msgclass == MSGCLASS_ADMIN && h.type == AT_CONNECT_TYPE) {
            reply = SimReplyFrame(buf.data(), ZRFSMSG_HDR_SIZE + 8);
            ZrByteWriter w(reply.data(), reply.size());
            w.seek(ZRFSMSG_HDR_SIZE);
            w.be32(capabilities.load());
            w.be32(0);
        } else if (h.msgclass == MSGCLASS_FSM && h.type == FSM_CONNECT_TYPE) {
            reply = SimReplyFrame(buf.data(), ZRFSMSG_HDR_SIZE + 8);
        } else if (h.msgclass == MSGCLASS_ADMIN) {
            reply = AdminReply(buf, h);
        } else {
            // Other classes are refused with EPERM as the extended error, the same refusal the
            // port mapper gives for an unknown code.
            reply = SimReplyFrame(buf.data(), ZRFSMSG_HDR_SIZE);
            ZrByteWriter w(reply.data(), reply.size());
            w.seek(ZRFSMSG_OFF_STATUS);
            w.u8(ZRFSMSG_STATUS_EXTENDED);
            w.seek(ZRFSMSG_OFF_EXTERR);
            w.be16(EPERM);
        }
        if (!SendScripted(fd, code, reply))
            return;
    }
}

// ---- port mapper: fixtures and the requests of the record ----

void SimPortMapper::AddService(const Service &s)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    services_.push_back(s);
}
void SimPortMapper::AddDisk(const zrfsdsklabel_t &d)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    disks_.push_back(d);
}
void SimPortMapper::AddCoord(const Coord &c)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    coords_.push_back(c);
}
void SimPortMapper::AddProxy(const ProxyConnectionState_t &p)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    proxies_.push_back(p);
}
void SimPortMapper::AddId(const in6_addr &id, const std::string &name)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    ids_.emplace_back(id, name);
}
void SimPortMapper::AddCctl(const std::string &fsname, uint64_t ctl)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    cctls_.emplace_back(fsname, ctl);
}
void SimPortMapper::AddHostAddr(const in6_addr &a, uint16_t port)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    host_addrs_.emplace_back(a, port);
}
// Replaces the built-in answer for a code that reaches Answer. The message header part of reply is
// overwritten with one made for the request, so only the bytes behind it arrive as given.
void SimPortMapper::SetRawReply(uint32_t code, const std::vector<uint8_t> &reply)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    raw_replies_[code] = reply;
}
// Overrides the status field of an answer that Answer builds. It has no effect on lookups, raw
// replies or refused codes.
void SimPortMapper::SetStatus(uint32_t code, uint16_t status)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    statuses_[code] = status;
}
// Only shuts the connections down. Each Serve then sees an end of file and returns, and its guard
// clears the entry, so Registrations may still count a connection for a moment after this call.
void SimPortMapper::DropRegistrations()
{
    std::lock_guard<std::mutex> g(pm_mu_);
    for (int fd : reg_fds_)
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
}
size_t SimPortMapper::Registrations()
{
    std::lock_guard<std::mutex> g(pm_mu_);
    size_t n = 0;
    for (int fd : reg_fds_)
        n += fd >= 0;
    return n;
}

namespace {
// A reply record that starts as a copy of the request's fields.
std::vector<uint8_t> pm_reply(const uint8_t *req, size_t len)
{
    std::vector<uint8_t> r = SimReplyFrame(req, len);
    // Copies the request's fields behind the header, but at most up to the end of the fixed
    // record; in a longer reply the tail stays zero. A field that a handler does not set, the
    // status included, therefore goes back as the client sent it.
    memcpy(r.data() + FSMPM_OFF_TYPE, req + FSMPM_OFF_TYPE, FSMPM_SIZE - FSMPM_OFF_TYPE < len - FSMPM_OFF_TYPE
                                                                   ? FSMPM_SIZE - FSMPM_OFF_TYPE
                                                                   : len - FSMPM_OFF_TYPE);
    return r;
}
void set_be16(std::vector<uint8_t> &r, size_t off, uint16_t v)
{
    ZrByteWriter w(r.data(), r.size());
    w.seek(off);
    w.be16(v);
}
void set_be32(std::vector<uint8_t> &r, size_t off, uint32_t v)
{
    ZrByteWriter w(r.data(), r.size());
    w.seek(off);
    w.be32(v);
}
void set_bytes(std::vector<uint8_t> &r, size_t off, const void *p, size_t n)
{
    ZrByteWriter w(r.data(), r.size());
    w.seek(off);
    w.bytes(p, n);
}
void set_text(std::vector<uint8_t> &r, size_t off, const std::string &t, size_t width)
{
    ZrByteWriter w(r.data(), r.size());
    w.seek(off);
    w.text(t.c_str(), width);
}
// Yields name@cluster/domain, for example fs1@c1/d1. The domain is added only behind a cluster, so
// a service with a domain but no cluster is just fs1.
std::string full_name(const SimPortMapper::Service &s)
{
    std::string n = s.name;
    if (!s.cluster.empty()) {
        n += "@" + s.cluster;
        if (!s.addom.empty())
            n += "/" + s.addom;
    }
    return n;
}
void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t> &v, uint32_t x)
{
    put16(v, static_cast<uint16_t>(x >> 16));
    put16(v, static_cast<uint16_t>(x));
}
void putstr(std::vector<uint8_t> &v, const std::string &s)
{
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
}
// Fills in a length that was unknown when its record was begun. Callers write a zero with put16,
// remember its position and patch it once the record is complete. Both bytes must already exist in
// v.
void patch16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}
// Frames records behind a fixed prefix: the reply is exactly as long as its
// content.
std::vector<uint8_t> framed(const uint8_t *req, size_t prefix, const std::vector<uint8_t> &body)
{
    // The record is cut to its first prefix bytes, so body overlays whatever fields would follow.
    // The header length is then rewritten: a prefix of 100 and a body of 40 bytes give 140.
    std::vector<uint8_t> r = pm_reply(req, FSMPM_SIZE);
    r.resize(prefix);
    r.insert(r.end(), body.begin(), body.end());
    ZrByteWriter w(r.data(), r.size());
    w.seek(ZRFSMSG_OFF_LENGTH);
    w.be24(static_cast<uint32_t>(r.size()));
    return r;
}
}  // namespace

// Returns one service per request, chosen by ordinal or, for the local form, by full name if the
// request has one. Clients list the services by raising the ordinal until the status is 1. Relies
// on Answer holding pm_mu_.
std::vector<uint8_t> SimPortMapper::ListEntry(const uint8_t *req, uint16_t code, bool local)
{
    std::vector<uint8_t> r = pm_reply(req, FSMPM_SIZE);
    ZrByteReader rd(req, FSMPM_SIZE);
    rd.seek(FSMPM_OFF_ORDINAL);
    uint16_t ordinal = rd.be16();
    char name[FSMPM_FSMNAME_LEN];
    rd.seek(FSMPM_OFF_FSMNAME);
    rd.text(name, FSMPM_FSMNAME_LEN, sizeof name);
    // The filter runs before the ordinal is applied. With a remote service first and a local one
    // second, ordinal 0 of the local form means the second. hit points into this copy, so the list
    // must outlive its use.
    std::vector<Service> list;
    for (auto &s : services_)
        if (!local || s.local)
            list.push_back(s);
    const Service *hit = nullptr;
    if (local && name[0]) {
        for (auto &s : list)
            if (full_name(s) == name)
                hit = &s;
    } else if (ordinal < list.size()) {
        hit = &list[ordinal];
    }
    // Wipes the copied request fields so that none of them passes for data of the service. It has
    // to come before the fields are set below.
    memset(r.data() + FSMPM_OFF_PORT, 0, FSMPM_SIZE - FSMPM_OFF_PORT);
    if (!hit) {
        set_be16(r, FSMPM_OFF_STATUS, 1);
        return r;
    }
    set_be16(r, FSMPM_OFF_PORT, hit->port);
    set_be16(r, FSMPM_OFF_STATUS, 0);
    // The fields change meaning on the way back: the ordinal now carries pri, and the field that
    // held the request code carries the service type.
    set_be16(r, FSMPM_OFF_ORDINAL, hit->pri);
    set_be16(r, FSMPM_OFF_TYPE, hit->type);
    set_be32(r, FSMPM_OFF_PID, hit->pid);
    set_text(r, FSMPM_OFF_FSMNAME, full_name(*hit), FSMPM_FSMNAME_LEN);
    // The oldest form has the IPv4 address in DATA32. The later ones use the upper half of that
    // field for is_managed, so 1 becomes 0x00010000, and carry the 16-byte address in IPADDR.
    if (code == PORTMAP_LIST_V0) {
        set_bytes(r, FSMPM_OFF_DATA32, &hit->addr.s6_addr[12], 4);
    } else {
        set_be32(r, FSMPM_OFF_DATA32, static_cast<uint32_t>(hit->is_managed) << 16);
        set_bytes(r, FSMPM_OFF_IPADDR, &hit->addr, 16);
    }
    if (local) {
        ZrByteWriter w(r.data(), r.size());
        w.seek(FSMPM_OFF_MSG);
        LocalPortMapEncode(&hit->lpm, w);
    }
    return r;
}

// Request fields are reused here: PORT is the room for records in bytes, ORDINAL the first disk
// and PID the number of disks wanted. The reply returns the number sent in PORT, so a client can
// ask again from there.
std::vector<uint8_t> SimPortMapper::Disks(const uint8_t *req, uint16_t code)
{
    ZrByteReader rd(req, FSMPM_SIZE);
    rd.seek(FSMPM_OFF_PORT);
    uint16_t room = rd.be16();
    rd.seek(FSMPM_OFF_ORDINAL);
    uint16_t ord = rd.be16();
    rd.seek(FSMPM_OFF_PID);
    uint32_t want = rd.be32();
    // The top bit is not part of the index: 0x8003 starts at disk 3.
    size_t start = ord & 0x7FFF;
    // The oldest form carries a single label in a reply of fixed size. Past the last disk the
    // label area stays zero while the status is still 0, so the client has to recognise the end by
    // the empty label.
    if (code == PORTMAP_GET_DISKS_V0) {
        std::vector<uint8_t> r = pm_reply(req, 2016);
        set_be16(r, FSMPM_OFF_STATUS, 0);
        if (start < disks_.size()) {
            uint8_t v2[DSKV2_SIZE];
            DskLabelV2Encode(&disks_[start], v2);
            set_bytes(r, FSMPM_SIZE, v2, sizeof v2);
        }
        return r;
    }
    std::vector<uint8_t> body;
    uint16_t n = 0;
    for (size_t i = start; i < disks_.size() && n < want; i++) {
        uint8_t rec[2048];
        size_t len = DskLabelMsgEncode(&disks_[i], rec, sizeof rec);
        // Records are not split. One that does not fit ends the list, and n stays 0 if that is the
        // first.
        if (body.size() + len > room)
            break;
        body.insert(body.end(), rec, rec + len);
        n++;
    }
    std::vector<uint8_t> r = framed(req, FSMPM_OFF_FSMNAME, body);
    // A reply with few or no disks is padded to a full record, and the length in the header must
    // be raised along with it.
    if (r.size() < FSMPM_SIZE) {
        r.resize(FSMPM_SIZE, 0);
        ZrByteWriter w(r.data(), r.size());
        w.seek(ZRFSMSG_OFF_LENGTH);
        w.be24(FSMPM_SIZE);
    }
    set_be16(r, FSMPM_OFF_PORT, n);
    set_be16(r, FSMPM_OFF_STATUS, 0);
    set_be32(r, FSMPM_OFF_DATA32, disk_generation.load());
    return r;
}

std::vector<uint8_t> SimPortMapper::SvcList(const std::vector<uint8_t> &req, bool local)
{
    // Filters travel little-endian at byte 312.
    ZrByteReader rd(req.data(), req.size());
    rd.seek(FSMPM_OFF_MSG);
    uint16_t type = rd.le16();
    // Three pairs of offset and length, for domain, cluster and service name in that order.
    // Offsets count from FSMPM_OFF_MSG.
    uint16_t f[6];
    for (auto &x : f)
        x = rd.le16();
    auto text = [&](uint16_t off, uint16_t len) -> std::string {
        // An absent filter and one that reaches past the end of the request both become an empty
        // string, which the loop below treats as no filter.
        if (off == 0 || len == 0 || FSMPM_OFF_MSG + size_t{off} + len > req.size())
            return std::string();
        // The length includes the terminating NUL, so a length of 4 yields three characters.
        return std::string(reinterpret_cast<const char *>(req.data() + FSMPM_OFF_MSG + off), len - 1u);
    };
    std::string want_addom = text(f[0], f[1]), want_cluster = text(f[2], f[3]), want_svc = text(f[4], f[5]);
    std::vector<uint8_t> body;
    // SIZE_MAX means that no cluster group is open yet; otherwise this is where the open group's
    // length is to be patched in.
    size_t cl_at = SIZE_MAX;
    std::string cur_c, cur_a;
    for (auto &s : services_) {
        if ((local && !s.local) || (type && s.type != type) || (!want_addom.empty() && s.addom != want_addom) ||
            (!want_cluster.empty() && s.cluster != want_cluster) || (!want_svc.empty() && s.name != want_svc))
            continue;
        // A group covers only neighbouring services with the same cluster and domain. Services in
        // the order c1, c2, c1 produce three groups, so the order in which a test adds them shows
        // in the reply.
        if (cl_at == SIZE_MAX || s.cluster != cur_c || s.addom != cur_a) {
            if (cl_at != SIZE_MAX)
                patch16(body, cl_at, static_cast<uint16_t>(body.size() - cl_at));
            cl_at = body.size();
            cur_c = s.cluster;
            cur_a = s.addom;
            std::vector<uint8_t> names;
            uint16_t aoff = 0, coff = 0;
            if (!s.addom.empty()) {
                // Offsets count from the start of the group, whose four 16-bit fields take 8
                // bytes. With domain d1 and cluster c1 the domain is at 8, the cluster at 11, and
                // the first service at 14. An offset of 0 means the name is absent.
                aoff = static_cast<uint16_t>(8 + names.size());
                putstr(names, s.addom);
            }
            if (!s.cluster.empty()) {
                coff = static_cast<uint16_t>(8 + names.size());
                putstr(names, s.cluster);
            }
            put16(body, 0);
            put16(body, coff);
            put16(body, aoff);
            put16(body, static_cast<uint16_t>(8 + names.size()));
            body.insert(body.end(), names.begin(), names.end());
        }
        // The length at e is patched after the optional part, so a reader can step to the next
        // service without knowing what this one contains.
        size_t e = body.size();
        put16(body, 0);
        put16(body, s.is_managed);
        put16(body, s.pri);
        put16(body, s.type);
        put32(body, s.pid);
        put16(body, s.flags);
        // 20 is the size of the fixed part of a service. For the name fs1 the address record
        // starts at 20 + 3 + 1 = 24, and the local port map, if there is one, 24 bytes later at
        // 48.
        uint16_t name_off = 20, addr_off = static_cast<uint16_t>(20 + s.name.size() + 1);
        put16(body, name_off);
        put16(body, addr_off);
        put16(body, s.has_lpm ? static_cast<uint16_t>(addr_off + 24) : 0);
        putstr(body, s.name);
        // The address record is 24 bytes long: four 16-bit fields, with the length first and the
        // port third, then the 16-byte address.
        put16(body, 24);
        put16(body, 1);
        put16(body, s.port);
        put16(body, 0);
        body.insert(body.end(), s.addr.s6_addr, s.addr.s6_addr + 16);
        if (s.has_lpm) {
            uint8_t l[LOCALPORTMAP_SIZE];
            ZrByteWriter w(l, sizeof l);
            LocalPortMapEncode(&s.lpm, w);
            body.insert(body.end(), l, l + sizeof l);
        }
        patch16(body, e, static_cast<uint16_t>(body.size() - e));
    }
    // The loop closes a group only when the next one begins, so the last group still needs its
    // length.
    if (cl_at != SIZE_MAX)
        patch16(body, cl_at, static_cast<uint16_t>(body.size() - cl_at));
    std::vector<uint8_t> r = framed(req.data(), FSMPMGEN_OFF_NMSG, body);
    set_be16(r, FSMPM_OFF_STATUS, 0);
    return r;
}

// Each coordinator group is a header with names followed by its entries, and both levels start
// with their own length. Unlike SvcList, the cluster name comes before the domain. Answer holds
// pm_mu_ during the call.
std::vector<uint8_t> SimPortMapper::CoordList(const uint8_t *req)
{
    std::vector<uint8_t> body;
    for (auto &c : coords_) {
        size_t cl = body.size();
        std::vector<uint8_t> names;
        uint16_t coff = 0, aoff = 0;
        if (!c.cluster.empty()) {
            coff = static_cast<uint16_t>(8 + names.size());
            putstr(names, c.cluster);
        }
        if (!c.addom.empty()) {
            aoff = static_cast<uint16_t>(8 + names.size());
            putstr(names, c.addom);
        }
        put16(body, 0);
        put16(body, coff);
        put16(body, aoff);
        put16(body, static_cast<uint16_t>(8 + names.size()));
        body.insert(body.end(), names.begin(), names.end());
        for (auto &e : c.entries) {
            size_t at = body.size();
            // The fixed part of an entry is 12 bytes. The id follows with an explicit length and
            // no NUL, so an id of 5 bytes puts the address list at 17. An empty id has offset 0.
            uint16_t id_off = e.id.empty() ? 0 : 12;
            put16(body, 0);
            put16(body, id_off);
            put16(body, static_cast<uint16_t>(e.id.size()));
            put16(body, static_cast<uint16_t>(12 + e.id.size()));
            put32(body, e.flags);
            body.insert(body.end(), e.id.begin(), e.id.end());
            // The address list is three 16-bit fields, 6 bytes, plus 16 per address: two addresses
            // give 38.
            put16(body, static_cast<uint16_t>(6 + 16 * e.addrs.size()));
            put16(body, 1);
            put16(body, 6);
            for (auto &a : e.addrs)
                body.insert(body.end(), a.s6_addr, a.s6_addr + 16);
            patch16(body, at, static_cast<uint16_t>(body.size() - at));
        }
        patch16(body, cl, static_cast<uint16_t>(body.size() - cl));
    }
    std::vector<uint8_t> r = framed(req, FSMPM_OFF_MSG, body);
    set_be16(r, FSMPM_OFF_STATUS, 0);
    return r;
}

std::vector<uint8_t> SimPortMapper::IdList(const uint8_t *req)
{
    std::vector<uint8_t> body;
    // Total size and offset of the first record. Each address takes 24 bytes, in the layout
    // SvcList uses, so two addresses give 4 + 48 = 52.
    put16(body, static_cast<uint16_t>(4 + 24 * host_addrs_.size()));
    put16(body, 4);
    for (auto &a : host_addrs_) {
        put16(body, 24);
        put16(body, 1);
        put16(body, a.second);
        put16(body, 0);
        body.insert(body.end(), a.first.s6_addr, a.first.s6_addr + 16);
    }
    std::vector<uint8_t> r = framed(req, FSMPMGEN_OFF_NMSG, body);
    set_be16(r, FSMPM_OFF_STATUS, 0);
    return r;
}

std::vector<uint8_t> SimPortMapper::NssCctls(const uint8_t *req, uint16_t code)
{
    bool older = code == PORTMAP_GET_NSS_CCTLS_OLD;
    std::vector<uint8_t> body;
    uint16_t st = cctl_list_status.load();
    // Entries are sent only with the list status. For any other status both counts and the
    // generation are 0, whatever has been added. The status is loaded once, so the counts and the
    // status field agree.
    uint32_t n = st == CCTL_NSS_STATUS_LIST ? static_cast<uint32_t>(cctls_.size()) : 0;
    put32(body, n);
    put32(body, n);
    put32(body, st == CCTL_NSS_STATUS_LIST ? cctl_generation.load() : 0);
    put16(body, st);
    put16(body, 0);
    for (uint32_t i = 0; i < n; i++) {
        auto &c = cctls_[i];
        // The older form has entries of fixed size, with a padded name before the 64-bit value.
        // The newer one puts the value first and adds a length and a NUL-terminated name, so
        // entries vary in size.
        if (older) {
            uint8_t e[FSCTLV1_SIZE] = {};
            ZrByteWriter w(e, sizeof e);
            w.text(c.first.c_str(), CCTL_FSNAME_LEN);
            w.be64(c.second);
            body.insert(body.end(), e, e + sizeof e);
        } else {
            // The length covers the fixed part, the name and its NUL. It goes out low byte first,
            // unlike the other numbers of this reply: 14 is sent as 0E 00.
            uint16_t len = static_cast<uint16_t>(FSCTL_FIXED + c.first.size() + 1);
            put32(body, static_cast<uint32_t>(c.second >> 32));
            put32(body, static_cast<uint32_t>(c.second));
            body.push_back(static_cast<uint8_t>(len));      // little-endian length
            body.push_back(static_cast<uint8_t>(len >> 8));
            putstr(body, c.first);
        }
    }
    std::vector<uint8_t> r = framed(req, FSMPM_OFF_MSG, body);
    if (r.size() < FSMPM_SIZE) {
        r.resize(FSMPM_SIZE, 0);
        ZrByteWriter w(r.data(), r.size());
        w.seek(ZRFSMSG_OFF_LENGTH);
        w.be24(FSMPM_SIZE);
    }
    set_be16(r, FSMPM_OFF_STATUS, 0);
    return r;
}

// Builds the reply to one request other than a lookup or the exchange. pm_mu_ is held throughout
// and is not recursive, so the helpers called here must not lock it. An empty result tells Serve
// to refuse. keep_reg must point to false on entry.
std::vector<uint8_t> SimPortMapper::Answer(int fd, const std::vector<uint8_t> &req, uint16_t code, bool *keep_reg)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    const uint8_t *q = req.data();
    auto raw = raw_replies_.find(code);
    if (raw != raw_replies_.end()) {
        std::vector<uint8_t> r = raw->second;
        // The frame is at least a header long, so a shorter raw reply is padded to that size
        // before the header is copied in. Returning here skips the status override and the
        // registration.
        std::vector<uint8_t> head = SimReplyFrame(q, r.size() < ZRFSMSG_HDR_SIZE ? size_t{ZRFSMSG_HDR_SIZE} : r.size());
        if (r.size() < ZRFSMSG_HDR_SIZE)
            r.resize(ZRFSMSG_HDR_SIZE);
        memcpy(r.data(), head.data(), ZRFSMSG_HDR_SIZE);
        return r;
    }
    std::vector<uint8_t> r;
    ZrByteReader rd(q, req.size());
    char name[FSMPM_FSMNAME_LEN];
    rd.seek(FSMPM_OFF_FSMNAME);
    rd.text(name, FSMPM_FSMNAME_LEN, sizeof name);
    switch (code) {
    case PORTMAP_START: case PORTMAP_START_V1: case PORTMAP_START_V0:
    case PORTMAP_STOP: case PORTMAP_STOP_V1: case PORTMAP_STOP_V0:
    case PORTMAP_STOP_FAILOVER: case PORTMAP_STOP_FAILOVER_V1: case PORTMAP_STOP_FAILOVER_V0:
    case PORTMAP_START_ONCE: case PORTMAP_STARTSTOP_OP4: case PORTMAP_STARTSTOP_OP5:
    case PORTMAP_ACTIVATE: case PORTMAP_ACTIVATE_OLD: case PORTMAP_ACTIVATE_VOTES: case PORTMAP_ACTIVATE_VOTES_OLD: {
        r = pm_reply(q, FSMPM_SIZE);
        // Compared with the bare service name, not the name@cluster form that the listings return.
        // Nothing is started or stopped; the status only tells whether the name is known.
        bool known = false;
        for (auto &s : services_)
            known = known || s.name == name;
        set_be16(r, FSMPM_OFF_STATUS, known ? 0 : 1);
        break;
    }
    case PORTMAP_PING:
    case PORTMAP_HAMON_OP:
    case PORTMAP_RAS_EVENT:
    case PORTMAP_RAS_EVENT_V2:
        r = pm_reply(q, FSMPM_SIZE);
        set_be16(r, FSMPM_OFF_STATUS, 0);
        break;
    case PORTMAP_HA_CHECK_PRIMARY:
        r = pm_reply(q, FSMPM_SIZE);
        set_be32(r, FSMPM_OFF_DATA32, ha_primary.load());
        break;
    case PORTMAP_LIST: case PORTMAP_LIST_V1: case PORTMAP_LIST_V0:
        r = ListEntry(q, code, false);
        break;
    case PORTMAP_LIST_LOCAL:
        r = ListEntry(q, code, true);
        break;
    case PORTMAP_LIST_PROXY: {
        r = pm_reply(q, FSMPM_SIZE);
        rd.seek(FSMPM_OFF_ORDINAL);
        uint16_t i = rd.be16();
        if (i < proxies_.size()) {
            ZrByteWriter w(r.data(), r.size());
            w.seek(FSMPM_OFF_MSG);
            ProxyConnectionStateEncode(&proxies_[i], w);
        } else {
            set_be16(r, FSMPM_OFF_STATUS, 1);
        }
        break;
    }
    case PORTMAP_GET_DISKS: case PORTMAP_GET_DISKS_V1: case PORTMAP_GET_DISKS_V0:
        r = Disks(q, code);
        break;
    case PORTMAP_DISK_RESCAN: {
        r = pm_reply(q, FSMPM_SIZE);
        rd.seek(FSMPM_OFF_ORDINAL);
        // Only requests with ordinal 0 move the countdown; others just report the generation. Set
        // to 2, the first such request returns the old generation, the second the next one, and
        // the countdown then rests at 0.
        if (rd.be16() == 0) {
            int left = rescan_reads_until_change.load();
            if (left > 0 && --left == 0)
                disk_generation++;
            rescan_reads_until_change.store(left);
        }
        set_be32(r, FSMPM_OFF_DATA32, disk_generation.load());
        break;
    }
    case PORTMAP_QUERY_ID: {
        r = pm_reply(q, FSMPM_SIZE);
        in6_addr id;
        rd.seek(FSMPM_OFF_IPADDR);
        rd.bytes(&id, sizeof id);
        // Starts as not found and is cleared by a match, so an unknown id needs no branch of its
        // own.
        set_be16(r, FSMPM_OFF_STATUS, 1);
        for (auto &e : ids_)
            if (memcmp(&e.first, &id, sizeof id) == 0) {
                set_be16(r, FSMPM_OFF_STATUS, 0);
                set_text(r, FSMPM_OFF_FSMNAME, e.second, FSMPM_FSMNAME_LEN);
            }
        break;
    }
    case PORTMAP_GET_LOCAL_CCTLS: {
        r = pm_reply(q, FSMPM_SIZE);
        set_be16(r, FSMPM_OFF_STATUS, 1);
        for (auto &c : cctls_)
            if (c.first == name) {
                set_be16(r, FSMPM_OFF_STATUS, 0);
                ZrByteWriter w(r.data(), r.size());
                w.seek(FSMPM_OFF_MSG);
                w.be64(c.second);
                w.be32(0x5A);
            }
        break;
    }
    case PORTMAP_GET_NSS_CCTLS:
    case PORTMAP_GET_NSS_CCTLS_OLD:
        r = NssCctls(q, code);
        break;
    case PORTMAP_GET_VERSION: {
        r = pm_reply(q, FSMPM_SIZE);
        QvfsVersion_t v = {};
        strcpy(v.qv_release, "7.2.1");
        v.qv_release_major = 7;
        v.qv_release_minor = 2;
        v.qv_release_rel = 1;
        v.svn_revision = 4242;
        ZrByteWriter w(r.data(), r.size());
        w.seek(FSMPM_OFF_MSG);
        QvfsVersionEncode(&v, w);
        break;
    }
    case PORTMAP_GET_PLATFORM_INFO:
        r = pm_reply(q, FSMPM_SIZE);
        set_text(r, FSMPM_OFF_MSG, "SIM-SERIAL-0001", PI_SSN_LEN);
        break;
    case PORTMAP_GET_HOSTOS_VERSION: {
        r = pm_reply(q, FSMPM_SIZE);
        std::string os = "Linux 6.1.0 sim";
        // The text is preceded by its length, NUL included: 15 characters give 16.
        set_be16(r, FSMPM_OFF_MSG, static_cast<uint16_t>(os.size() + 1));
        set_text(r, FSMPM_OFF_MSG + 2, os, os.size() + 1);
        break;
    }
    case PORTMAP_GET_HA_MGR_STATUS: {
        r = pm_reply(q, FSMPM_SIZE);
        PMHAMgrStatusReply_t h = {1, 1, {}};
        FsmPortMapLoopback(&h.ham_peer_ipaddr);
        ZrByteWriter w(r.data(), r.size());
        w.seek(FSMPM_OFF_MSG);
        PMHAMgrStatusReplyEncode(&h, w);
        break;
    }
    case PORTMAP_GET_NSS_ID: {
        r = pm_reply(q, FSMPM_SIZE);
        const uint8_t id[6] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
        set_be16(r, FSMPM_OFF_MSG, sizeof id);
        set_bytes(r, FSMPM_OFF_MSG + 2, id, sizeof id);
        break;
    }
    case PORTMAP_GET_AUTH_IDS: {
        r = pm_reply(q, FSMPM_SIZE);
        // This answer is longer than the fixed record and its data starts right behind it, so the
        // length set by pm_reply has to be replaced.
        r.resize(1794, 0);
        ZrByteWriter w(r.data(), r.size());
        w.seek(ZRFSMSG_OFF_LENGTH);
        w.be24(1794);
        w.seek(FSMPM_SIZE);
        w.u8(2);
        w.u8(0);
        w.text("0x0242ac110002", 16);
        w.text("0x0242ac110003", 16);
        break;
    }
    case PORTMAP_GET_PATH:
        r = pm_reply(q, FSMPM_SIZE);
        // Made from the name in the request, so a client can tell that its own request was
        // answered: fs1 gives /fs1/dir/file.
        set_text(r, FSMPM_OFF_FSMNAME, std::string("/") + name + "/dir/file", FSMPM_FSMNAME_LEN);
        break;
    case PORTMAP_GET_STATS: {
        r = pm_reply(q, FSMPM_SIZE);
        ZrByteWriter w(r.data(), r.size());
        w.seek(FSMPM_OFF_MSG);
        w.be32(1);
        w.seek(FSMPM_OFF_MSG + 8);
        QvfsClientStat_t s = {0x1234, 4096, 8192, 1, 2};
        QvfsClientStatEncode(&s, w);
        break;
    }
    case PORTMAP_GET_SVC_LIST:
    case PORTMAP_GET_LCL_SVC_LIST:
        r = SvcList(req, code == PORTMAP_GET_LCL_SVC_LIST);
        break;
    case PORTMAP_GET_NSS_COORD_LIST:
        r = CoordList(q);
        break;
    case PORTMAP_GET_ID_LIST:
        r = IdList(q);
        break;
    case PORTMAP_REGISTER_PROC:
    case PORTMAP_REGISTER_UTILITY:
        r = pm_reply(q, FSMPM_SIZE);
        set_be16(r, FSMPM_OFF_STATUS, 0);
        *keep_reg = true;
        break;
    default:
        // Leaves r empty, which Serve turns into a refusal. A status set for such a code is not
        // looked at.
        return r;   // refused
    }
    auto st = statuses_.find(code);
    if (st != statuses_.end())
        set_be16(r, FSMPM_OFF_STATUS, st->second);
    // The status is read back after the override, so a test that sets a failing status for a
    // registration code gets no registration. The descriptor is noted before the reply is sent, so
    // a client that has its answer is already counted.
    if (*keep_reg) {
        ZrByteReader s(r.data(), r.size());
        s.seek(FSMPM_OFF_STATUS);
        if (s.be16() == 0)
            reg_fds_.push_back(fd);
    }
    return r;
}
