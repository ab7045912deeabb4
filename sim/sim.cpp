// The stand-in servers. Plain blocking sockets, one thread per connection.
#include "sim/sim.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/pmrec.h"

namespace {
enum { MAX_SIM_MSG = 1 << 20, OVERSIZE_EXTRA = 3000 };

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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

void SimServer::Stop()
{
    if (lfd_ < 0)
        return;
    stop_.store(true);
    char c = 1;
    (void)!write(wake_[1], &c, 1);
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : conn_fds_)
            shutdown(fd, SHUT_RDWR);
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
        std::lock_guard<std::mutex> g(mu_);
        conn_fds_.push_back(fd);
        conns_.emplace_back([this, fd] {
            Serve(fd);
            std::lock_guard<std::mutex> g2(mu_);
            for (auto &f : conn_fds_)
                if (f == fd)
                    f = -1;
            close(fd);
        });
    }
}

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

bool SimServer::SendScripted(int fd, uint32_t code, std::vector<uint8_t> reply)
{
    int delay = 0;
    switch (Action(code, &delay)) {
    case SIM_ANSWER:
        return send_all(fd, reply.data(), reply.size());
    case SIM_REFUSE: {
        ZrByteWriter w(reply.data(), reply.size());
        w.seek(ZRFSMSG_OFF_STATUS);
        w.u8(ZRFSMSG_STATUS_EXTENDED);
        w.seek(ZRFSMSG_OFF_EXTERR);
        w.be16(EPERM);
        return send_all(fd, reply.data(), reply.size());
    }
    case SIM_FAIL_NOERR: {
        ZrByteWriter w(reply.data(), reply.size());
        w.seek(ZRFSMSG_OFF_STATUS);
        w.u8(7);
        return send_all(fd, reply.data(), reply.size());
    }
    case SIM_HEADER_ONLY: {
        ZrByteWriter w(reply.data(), reply.size());
        w.seek(ZRFSMSG_OFF_LENGTH);
        w.be24(ZRFSMSG_HDR_SIZE);
        return send_all(fd, reply.data(), ZRFSMSG_HDR_SIZE);
    }
    case SIM_DELAY:
        sleep_ms(delay);
        return send_all(fd, reply.data(), reply.size());
    case SIM_DROP:
        return true;
    case SIM_SHORT:
        send_all(fd, reply.data(), reply.size() / 2);
        return false;
    case SIM_OVERSIZE: {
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
    m.msgclass = 0;
    m.type = static_cast<uint8_t>(a.opcode);
    m.raw = true;
    m.bytes.assign(rec, rec + sizeof rec);
    Record(std::move(m));
    altpmap_t r = {};
    r.opcode = ALTPMAP_OPCODE(reply_kind.load());
    if (a.opcode == ALTPMAP_OPCODE(ALTPMAP_REQUEST) && a.param[0] == ALTPMAP_PROG_ZRFS &&
        a.param[1] == ALTPMAP_VERS_ZRFS && a.param[2] == ALTPMAP_PROTO_TCP)
        r.param[0] = pm_port.load();
    altpmap_encode(&r, rec);
    int delay = 0;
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
    Manager m;
    m.name = name;
    memset(&m.addr, 0, sizeof m.addr);
    m.addr.s6_addr[10] = 0xff;
    m.addr.s6_addr[11] = 0xff;
    m.addr.s6_addr[12] = 127;
    m.addr.s6_addr[15] = 1;
    m.port = port;
    m.standby_replies = standby_replies;
    std::lock_guard<std::mutex> g(pm_mu_);
    managers_.push_back(m);
}

void SimPortMapper::SetSecret(const std::string &line)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    have_key_ = !line.empty();
    auth_fold_secret(line.data(), line.size(), &key_);
}

std::vector<uint8_t> SimPortMapper::Lookup(const uint8_t *rec, uint16_t code)
{
    std::vector<uint8_t> r = SimReplyFrame(rec, PMREC_SIZE);
    char name[PMREC_FSMNAME_LEN];
    ZrByteReader rd(rec, PMREC_SIZE);
    rd.seek(PMREC_OFF_FSMNAME);
    rd.text(name, PMREC_FSMNAME_LEN, sizeof name);
    ZrByteWriter w(r.data(), r.size());
    w.seek(PMREC_OFF_TYPE);
    w.be16(code);
    w.seek(PMREC_OFF_FSMNAME);
    w.text(name, PMREC_FSMNAME_LEN);
    uint16_t status = 1;
    std::lock_guard<std::mutex> g(pm_mu_);
    for (auto &m : managers_) {
        if (m.name != name)
            continue;
        if (m.standby_replies != 0) {
            if (m.standby_replies > 0)
                m.standby_replies--;
            status = PM_STATUS_STANDBY;
            break;
        }
        status = PM_STATUS_OK;
        w.seek(PMREC_OFF_PORT);
        w.be16(m.port);
        // The field of the other record form gets an address where nothing
        // listens (127.0.0.2), so a client reading the wrong one fails.
        in6_addr decoy = m.addr;
        decoy.s6_addr[15] = 2;
        bool older = code == PM_REQ_LOOKUP_OLD || code == PM_REQ_LOOKUP_ACTIVATE_OLD;
        w.seek(PMREC_OFF_DATA32);
        w.bytes(older ? &m.addr.s6_addr[12] : &decoy.s6_addr[12], 4);
        w.seek(PMREC_OFF_IPADDR);
        w.bytes(older ? &decoy : &m.addr, sizeof m.addr);
        break;
    }
    w.seek(PMREC_OFF_STATUS);
    w.be16(status);
    return r;
}

void SimPortMapper::Serve(int fd)
{
    bool authenticated = false;
    std::vector<uint8_t> buf(PMREC_SIZE);
    while (!Stopping()) {
        if (ReadFull(fd, buf.data(), ZRFSMSG_HDR_SIZE) != ZRFSMSG_HDR_SIZE)
            return;
        zrfsmsg_t h;
        bool framed = zrfsmsg_decode(buf.data(), ZRFSMSG_HDR_SIZE, &h) == ZRFSMSG_OK;
        const size_t hdr = ZRFSMSG_HDR_SIZE, pmsz = PMREC_SIZE;
        size_t len = framed ? (h.length < hdr ? hdr : size_t{h.length}) : pmsz;
        if (len > MAX_SIM_MSG)
            return;
        buf.resize(len < pmsz ? pmsz : len, 0);
        if (ReadFull(fd, buf.data() + ZRFSMSG_HDR_SIZE, len - ZRFSMSG_HDR_SIZE) != len - ZRFSMSG_HDR_SIZE)
            return;
        ZrByteReader rd(buf.data(), buf.size());
        rd.seek(PMREC_OFF_TYPE);
        uint16_t code = rd.be16();
        SimMsg m;
        m.code = code;
        m.msgclass = h.msgclass;
        m.type = h.type;
        m.raw = !framed;
        char name[PMREC_FSMNAME_LEN];
        rd.seek(PMREC_OFF_FSMNAME);
        rd.text(name, PMREC_FSMNAME_LEN, sizeof name);
        m.name = name;
        m.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(len));
        Record(std::move(m));

        bool have_key;
        QvfsSecretKey_t key;
        {
            std::lock_guard<std::mutex> g(pm_mu_);
            have_key = have_key_;
            key = key_;
        }
        if (code == PM_REQ_AUTH) {
            std::vector<uint8_t> r(PMREC_SIZE, 0);
            ZrByteWriter w(r.data(), r.size());
            w.seek(PMREC_OFF_TYPE);
            w.be16(code);
            w.seek(PMREC_OFF_STATUS);
            bool exchange = have_key && !waive_auth.load();
            w.be16(exchange ? PM_STATUS_OK : PM_STATUS_NO_AUTH);
            if (!SendScripted(fd, code, r))
                return;
            if (!exchange) {
                authenticated = true;
                continue;
            }
            uint64_t challenge = 0;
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
        case PM_REQ_LOOKUP:
        case PM_REQ_LOOKUP_OLD:
        case PM_REQ_LOOKUP_ACTIVATE:
        case PM_REQ_LOOKUP_ACTIVATE_OLD:
            reply = Lookup(buf.data(), code);
            break;
        default: {
            // Unknown to this port mapper: the refusal that makes senders
            // fall back to older codes.
            reply = SimReplyFrame(buf.data(), PMREC_SIZE);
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
    std::vector<uint8_t> buf(ZRFSMSG_HDR_SIZE);
    while (!Stopping()) {
        if (ReadFull(fd, buf.data(), ZRFSMSG_HDR_SIZE) != ZRFSMSG_HDR_SIZE)
            return;
        zrfsmsg_t h;
        if (zrfsmsg_decode(buf.data(), ZRFSMSG_HDR_SIZE, &h) != ZRFSMSG_OK)
            return;
        const size_t hdr = ZRFSMSG_HDR_SIZE;
        size_t len = h.length < hdr ? hdr : size_t{h.length};
        if (len > MAX_SIM_MSG)
            return;
        buf.resize(len);
        if (ReadFull(fd, buf.data() + ZRFSMSG_HDR_SIZE, len - ZRFSMSG_HDR_SIZE) != len - ZRFSMSG_HDR_SIZE)
            return;
        uint32_t code = static_cast<uint32_t>(h.msgclass) << 8 | h.type;
        SimMsg m;
        m.code = code;
        m.msgclass = h.msgclass;
        m.type = h.type;
        m.raw = false;
        m.bytes = buf;
        Record(std::move(m));
        std::vector<uint8_t> reply;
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
