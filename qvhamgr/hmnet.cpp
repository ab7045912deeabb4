// The daemon's network side: the listening socket, the loop that reads
// requests without blocking, who may send what, the workers and the reply.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include "libutil/zrenv.h"
#include "libutil/zrnet.h"
#include "libutil/zrsockio.h"
#include "qvhamgr/hmdaemon.h"

namespace {

// Carries a request from the listening socket to a worker and its reply back. One thread runs
// HmDaemonLoop: it polls, accepts into a fixed table of slots, runs the shared-secret exchange
// when one is configured, and collects each message piece by piece. A complete, permitted request
// has its slot number queued; from then on the loop leaves that slot alone and one worker owns it
// until CloseSlot frees it. q_lock guards the queue and the handover of slots. HmDaemonStart must
// finish before the loop runs, and HmDaemonStop ends the threads in the reverse direction of the
// data, loop first and workers last.
time_t Now() { return static_cast<time_t>(ZrWallUsec() / 1000000); }

// The loopback address the command connects to and from (127.0.0.1, or
// ::1): the rest of 127/8 may stand for other hosts (a test host gives each
// its own), and no command of ours uses them.
bool IsLoopback(const in46addr_t *a)
{
    if (ZrIsMapped(a))
        return ntohl(ZrMappedToIn(a).s_addr) == INADDR_LOOPBACK;
    return IN6_IS_ADDR_LOOPBACK(a);
}

// One address of /proc/net/tcp{,6} ("0100007F:1F90"): the 32-bit words as
// the kernel prints them, in its own byte order.
bool ParseProcAddr(const char *text, bool v6, in46addr_t *addr, uint16_t *port)
{
    size_t words = v6 ? 4 : 1;
    uint32_t w[4] = {};
    const char *p = text;
    for (size_t i = 0; i < words; i++) {
        char hex[9] = {};
        memcpy(hex, p, 8);
        // A field that ends early leaves fewer than eight characters in hex, and the row is
        // rejected instead of being read as a shorter number.
        if (strlen(hex) != 8)
            return false;
        w[i] = static_cast<uint32_t>(strtoul(hex, nullptr, 16));
        p += 8;
    }
    if (*p != ':')
        return false;
    *port = static_cast<uint16_t>(strtoul(p + 1, nullptr, 16));
    if (v6) {
        memcpy(addr->s6_addr, w, 16);
    } else {
        struct in_addr in;
        in.s_addr = w[0];
        // IPv4 rows become mapped IPv6 addresses, the form the slots use, so that one comparison
        // serves both tables.
        ZrInToMapped(in, addr);
    }
    return true;
}

}  // namespace

long HmLocalSocketOwner(const in46addr_t *addr, uint16_t port, uint16_t server_port)
{
    // Both tables are searched because a client that reaches an IPv4 address through an IPv6
    // socket is listed in tcp6, with a mapped address.
    for (int v6 = 0; v6 < 2; v6++) {
        FILE *f = fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
        if (!f)
            continue;
        char line[512];
        long uid = -1;
        bool header = true;
        while (fgets(line, sizeof line, f)) {
            if (header) {
                header = false;
                continue;
            }
            char local[64], remote[64];
            unsigned st;
            unsigned long u;
            // The skipped fields are the queue sizes, the timer and the retransmit count; the uid
            // follows them. A row that does not give all four stored values is passed over.
            if (sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %lu", local, remote, &st, &u) != 4)
                continue;
            in46addr_t la{}, ra{};
            uint16_t lp, rp;
            if (!ParseProcAddr(local, v6, &la, &lp) || !ParseProcAddr(remote, v6, &ra, &rp))
                continue;
            // A loopback connection has a row for each end. Requiring the client's port as the
            // local one and the server's port as the remote one picks the sender's row, not the
            // row of our own accepted socket.
            if (lp == port && rp == server_port && IN6_CMP(&la, addr) == 0) {
                uid = static_cast<long>(u);
                break;
            }
        }
        fclose(f);
        if (uid >= 0)
            return uid;
    }
    return -1;
}

namespace {

// Closes the connection and resets the slot, which also wipes the message and the challenge; the
// descriptor going back to -1 is what marks the slot free. It takes q_lock itself, so a caller
// must not hold it. Calling it on a free slot does no harm.
void CloseSlot(hm_daemon_t *d, int i)
{
    std::lock_guard<std::mutex> g(d->q_lock);
    hmconn_s &c = d->conns[i];
    if (c.hm_local_sockfd >= 0) {
        shutdown(c.hm_local_sockfd, SHUT_RDWR);
        close(c.hm_local_sockfd);
    }
    c = hmconn_s{};
}

// Who may send this request: a local request (flags 1) only from a
// loopback address on a socket root owns; a daemon's request (flags 2) only
// from the configured peer's address.
bool MaySend(hm_daemon_t *d, const hmconn_s &c, const HAMgrMsg &m)
{
    char at[256];
    RawIp(&c.hm_ipaddr, at);
    if (m.flags == HM_FLAG_LOCAL) {
        if (!IsLoopback(&c.hm_ipaddr)) {
            HmLog(LOG_WARNING, "HAMgr: local request from %s:%d refused: not a loopback address\n", at,
                  c.hm_local_port);
            return false;
        }
        long uid = HmLocalSocketOwner(&c.hm_ipaddr, c.hm_local_port, d->port);
        // An owner that cannot be found comes back as -1 and is refused just like another user's
        // uid.
        if (uid != 0) {
            HmLog(LOG_WARNING, "HAMgr: local request from %s:%d refused: sender is not root (%ld)\n", at,
                  c.hm_local_port, uid);
            return false;
        }
        return true;
    }
    bool valid;
    in46addr_t peer;
    hm_peer_get(&d->peer, &valid, &peer, nullptr);
    if (!valid || IN6_CMP(&peer, &c.hm_ipaddr) != 0) {
        HmLog(LOG_WARNING, "HAMgr: peer request from %s:%d refused: not the configured peer\n", at, c.hm_local_port);
        return false;
    }
    // The privileged port stands in for authentication only while no secret is configured. With
    // one, the sender has already answered the challenge and may use any port.
    if (!d->auth_on && c.hm_local_port > HM_RESERVED_PORT_HI) {
        HmLog(LOG_WARNING, "HAMgr: peer request from %s:%d refused: not from a privileged port\n", at,
              c.hm_local_port);
        return false;
    }
    return true;
}

// Who may hold a slot at all, decided at accept: the configured peer (from
// a privileged port while no shared secret is set) and root's processes of
// this host on loopback. Nobody else gets a slot to sit on. nullptr, or the
// reason.
const char *Admit(hm_daemon_t *d, const in46addr_t *addr, uint16_t port)
{
    bool valid;
    in46addr_t peer;
    hm_peer_get(&d->peer, &valid, &peer, nullptr);
    // The peer's address is tested first and settles the matter by itself, so the socket tables
    // are searched only for loopback senders that are not the peer.
    if (valid && IN6_CMP(&peer, addr) == 0) {
        if (!d->auth_on && port > HM_RESERVED_PORT_HI)
            return "the peer's address, but not a privileged port";
        return nullptr;
    }
    if (!IsLoopback(addr))
        return "neither a loopback address nor the configured peer";
    long uid = HmLocalSocketOwner(addr, port, d->port);
    if (uid != 0)
        return "a loopback connection not of root";
    return nullptr;
}

// Refusals at accept are logged at once, then at most once a minute with
// their number (network loop only).
void LogRefusal(hm_daemon_t *d, const in46addr_t *addr, uint16_t port, const char *why)
{
    time_t now = Now();
    // With a line logged at second 1000, refusals at 1010 and 1050 are only counted; one at 1060
    // is logged and reports 2 more. A time of 0 means nothing has been logged yet, so the first
    // refusal is written at once.
    if (d->refused_log_time != 0 && now - d->refused_log_time < 60) {
        d->refused_since++;
        return;
    }
    char at[256];
    RawIp(addr, at);
    if (d->refused_since != 0)
        HmLog(LOG_WARNING, "HAMgr: connection from %s:%d refused: %s (%lu more refused since the last such line)\n",
              at, port, why, d->refused_since);
    else
        HmLog(LOG_WARNING, "HAMgr: connection from %s:%d refused: %s\n", at, port, why);
    d->refused_log_time = now;
    d->refused_since = 0;
}

// A transient accept failure: the loop goes on.
bool TransientAccept(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EMFILE || e == ENFILE ||
           e == ENOBUFS || e == ENOMEM || e == EPROTO || e == EPERM || e == ENETDOWN || e == EHOSTUNREACH ||
           e == ENETUNREACH || e == ETIMEDOUT;
}

// Writes the slot table at most once an hour, so a table that stays full does not fill the log. It
// locks q_lock, which the caller must have released.
void LogTable(hm_daemon_t *d)
{
    time_t now = Now();
    if (d->last_table_log && now - d->last_table_log < 3600)
        return;
    d->last_table_log = now;
    HmLog(LOG_ERR, "conn  host:port(sockfd)   msg-type   conn-time req-time    process-time    curr-time \n");
    std::lock_guard<std::mutex> g(d->q_lock);
    for (int i = 0; i < HM_MAX_CONNS; i++) {
        const hmconn_s &c = d->conns[i];
        char at[256];
        HmLog(LOG_ERR, "%2d, %s:%d(%d), %s, %ld, %ld,%ld, %ld\n", i, RawIp(&c.hm_ipaddr, at), c.hm_local_port,
              c.hm_local_sockfd, HmCmdName(static_cast<unsigned>(c.hm_type)), static_cast<long>(c.hm_ctime),
              static_cast<long>(c.hm_rtime), static_cast<long>(c.hm_ptime), static_cast<long>(now));
    }
}

// Sends one token without blocking the loop: 40 bytes always fit a fresh
// socket's buffer, so anything short means the peer is gone.
bool SendTokenNow(int fd, const qvfs_auth_token_t *t)
{
    uint8_t b[QVAUTH_TOKEN_SIZE];
    auth_token_encode(t, b);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the daemon.
    return send(fd, b, sizeof b, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof b);
}

void RefuseAuth(hm_daemon_t *d, int i, const char *why)
{
    char at[256];
    RawIp(&d->conns[i].hm_ipaddr, at);
    // The log line comes before CloseSlot, which erases the address and port it prints.
    HmLog(LOG_WARNING, "HAMgr: connection from %s:%d refused: %s\n", at, d->conns[i].hm_local_port, why);
    CloseSlot(d, i);
}

// The daemon's half of the shared-secret exchange starts at accept: the
// challenge goes out at once and the loop reads the answer like a request.
void SendChallenge(hm_daemon_t *d, int i)
{
    qvfs_auth_token_t t{};
    t.version = QVAUTH_TOKEN_VERSION;
    t.timestamp = static_cast<uint32_t>(Now());
    // A secret that is present but unusable refuses the connection here; it does not fall back to
    // the rules for running without a secret.
    if (!d->auth_key_ok) {
        RefuseAuth(d, i, "the shared secret is not usable");
        return;
    }
    if (auth_new_challenge(&t.signature1) != 0) {
        RefuseAuth(d, i, "no random challenge available");
        return;
    }
    {
        std::lock_guard<std::mutex> g(d->q_lock);
        // The challenge is kept in the slot before it is sent, since CheckAnswer later compares
        // the answer with this stored value.
        d->conns[i].challenge = t.signature1;
    }
    if (!SendTokenNow(d->conns[i].hm_local_sockfd, &t))
        RefuseAuth(d, i, "challenge not sent");
}

// The whole answer token has arrived in slot i: it must answer our own
// challenge with the secret; then our answer to the sender's challenge goes
// back and the request may follow.
void CheckAnswer(hm_daemon_t *d, int i)
{
    hmconn_s &c = d->conns[i];
    qvfs_auth_token_t t;
    auth_token_decode(c.hm_msg, &t);
    if (!auth_token_valid(&d->auth_key, &t, c.challenge)) {
        RefuseAuth(d, i, "authentication failed");
        return;
    }
    // Our own answer is built only after the sender's token has checked out, so a sender that
    // fails gets no answer computed with the secret.
    auth_answer_token(&d->auth_key, &t);
    if (!SendTokenNow(c.hm_local_sockfd, &t)) {
        RefuseAuth(d, i, "authentication answer not sent");
        return;
    }
    std::lock_guard<std::mutex> g(d->q_lock);
    // Clearing the flag and the count makes ReadSome collect a request from the start of the same
    // buffer. The deadline is not renewed: the 15 seconds from accept cover the exchange and the
    // request together.
    c.auth_pending = false;
    c.have = 0;
    memset(c.hm_msg, 0, sizeof c.hm_msg);
}

// 0, or -1 when the loop must end.
int AcceptOne(hm_daemon_t *d)
{
    in46addr_t addr{};
    uint16_t port = 0;
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // One connection is taken per round; others waiting in the backlog make the next poll return
    // at once. The accepted socket is non-blocking so that a slow sender cannot hold up the loop.
    int fd = accept4(d->listen_fd, reinterpret_cast<sockaddr *>(&ss), &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        HmLog(TransientAccept(e) ? LOG_WARNING : LOG_ERR, "HAMgr %s: socket accept failed (%d)\n", "handle_hm_traffic",
              e);
        return TransientAccept(e) ? 0 : -1;
    }
    // This form comes from an IPv4 listening socket. On the IPv6 socket an IPv4 client already
    // arrives as a mapped address, so both branches leave addr in the same form.
    if (ss.ss_family == AF_INET) {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        ZrInToMapped(s4->sin_addr, &addr);
        port = ntohs(s4->sin_port);
    } else {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        addr = s6->sin6_addr;
        port = ntohs(s6->sin6_port);
    }
    if (const char *why = Admit(d, &addr, port)) {
        LogRefusal(d, &addr, port, why);
        close(fd);
        return 0;
    }
    std::unique_lock<std::mutex> g(d->q_lock);
    for (int i = 0; i < HM_MAX_CONNS; i++) {
        hmconn_s &c = d->conns[i];
        if (c.hm_local_sockfd >= 0)
            continue;
        // The slot starts from a clean state, and its deadline counts from accept, not from the
        // first byte received.
        c = hmconn_s{};
        c.hm_local_sockfd = fd;
        c.hm_ipaddr = addr;
        c.hm_local_port = port;
        c.hm_ctime = Now();
        c.deadline_ms = ZrDeadlineMs(HM_REQ_DEADLINE_MS);
        if (!d->auth_on)
            return 0;
        c.auth_pending = true;
        // SendChallenge locks q_lock itself and may close the slot, so the lock must be released
        // first or the thread would block on itself.
        g.unlock();
        SendChallenge(d, i);
        return 0;
    }
    g.unlock();
    HmLog(LOG_ERR,
          "HAMgr %s: Unable to accept the new socket connection because qvhamgr_daemon only allows for a maximum of "
          "%d concurrent connections.\n",
          "handle_hm_traffic", HM_MAX_CONNS);
    close(fd);
    LogTable(d);
    return 0;
}

// Reads what has arrived for slot i; a whole request goes to the workers.
void ReadSome(hm_daemon_t *d, int i)
{
    hmconn_s &c = d->conns[i];
    // Reading stops at the end of the token, so a request sent right behind it stays in the socket
    // until the answer is checked. If 25 of the 40 token bytes arrive first, the next call asks
    // for the remaining 15.
    size_t want = c.auth_pending ? size_t{QVAUTH_TOKEN_SIZE} : sizeof c.hm_msg;
    ssize_t n = recv(c.hm_local_sockfd, c.hm_msg + c.have, want - c.have, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // A result of 0 means the sender closed before its message was whole; like a reset or timeout,
    // it frees the slot without a log line.
    if (n <= 0) {
        if (n < 0 && errno != EBADF && errno != EPIPE && errno != ECONNRESET && errno != ETIMEDOUT)
            HmLog(LOG_ERR, "HAMgr %s: RECV() error (%d)\n", "hm_read_request", errno);
        CloseSlot(d, i);
        return;
    }
    c.have += static_cast<size_t>(n);
    if (c.have < want)
        return;
    if (c.auth_pending) {
        CheckAnswer(d, i);
        return;
    }
    // This decoding serves the checks and the slot's bookkeeping. The worker gets only the slot
    // number and decodes the bytes again from hm_msg.
    HAMgrMsg m;
    int rc = HAMgrMsgDecodeRequest(c.hm_msg, sizeof c.hm_msg, &m);
    if (rc != HM_DEC_OK) {
        if (rc == HM_DEC_CLASS)
            HmLog(LOG_NOTICE, "HAMgr %s: RECV error--invalid msg class(%d) or type (%d)\n", "hm_read_request",
                  m.stdmsg.msgclass, m.stdmsg.type);
        else
            HmLog(LOG_NOTICE, "HAMgr %s: invalid request refused (%d)\n", "hm_read_request", rc);
        CloseSlot(d, i);
        return;
    }
    if (!MaySend(d, c, m)) {
        CloseSlot(d, i);
        return;
    }
    std::lock_guard<std::mutex> g(d->q_lock);
    c.hm_type = m.type;
    c.hm_rtime = Now();
    // Setting queued together with the push hands the slot over: the loop no longer polls it or
    // applies the deadline, so a long-running command is not cut off.
    c.queued = true;
    d->queue.push_back(i);
    d->q_cond.notify_one();
}

void Respond(hm_daemon_t *d, int fd, const HAMgrMsg &reply)
{
    uint8_t buf[HAMGR_MSG_SIZE];
    HAMgrMsgEncode(&reply, buf);
    {
        std::lock_guard<std::mutex> g(d->state_lock);
        time_t now = Now();
        // The reply is logged when it differs from the last saved state, or when 43200 seconds (12
        // hours) have passed since the last such line. Routine replies that repeat the saved state
        // stay out of the log.
        if (reply.local_mode != d->saved.hm_lmode || reply.local_status != d->saved.hm_lstatus ||
            reply.peer_mode != d->saved.hm_pmode || reply.peer_status != d->saved.hm_pstatus ||
            now - d->last_resp_log > 43200) {
            d->last_resp_log = now;
            HmLog(LOG_INFO, "HAMgr %s: send response :%s:%s:%s:%s:\n", "hm_respond", HmModeName(reply.local_mode),
                  HmStateName(reply.local_status), HmModeName(reply.peer_mode), HmStateName(reply.peer_status));
        }
    }
    // The send happens after state_lock is released, so a receiver that reads slowly delays this
    // worker for up to 15 seconds but does not block the others on the state.
    if (ZrSendAll(fd, buf, sizeof buf, ZrDeadlineMs(HM_REQ_DEADLINE_MS)) != 0)
        HmLog(LOG_WARNING, "HAMgr %s: Respond failed (fd[%d]: %s)\n", "hm_respond", fd, strerror(errno));
}

void Worker(hm_daemon_t *d)
{
    for (;;) {
        int i;
        {
            std::unique_lock<std::mutex> g(d->q_lock);
            d->q_cond.wait(g, [&] { return d->stopping || !d->queue.empty(); });
            // Stopping is tested before the queue, so requests still waiting at shutdown are not
            // run; HmDaemonStop closes their slots.
            if (d->stopping)
                return;
            i = d->queue.front();
            d->queue.pop_front();
            d->conns[i].hm_ptime = Now();
        }
        // The slot is used here without q_lock because a queued slot belongs to the worker that
        // took its number, until CloseSlot below gives it back.
        hmconn_s &c = d->conns[i];
        HAMgrMsg m;
        if (HAMgrMsgDecodeRequest(c.hm_msg, sizeof c.hm_msg, &m) == HM_DEC_OK) {
            hm_reply_t rep;
            HmDaemonHandle(d, &m, &rep);
            Respond(d, c.hm_local_sockfd, m);
        }
        CloseSlot(d, i);
    }
}

// Returns the listening descriptor, or -1 with nothing left open. A configured address gets a
// socket of its own family. Otherwise one IPv6 socket serves both families, and IPv4 alone is
// tried only when an IPv6 socket cannot be created; a port that is taken fails at once and does
// not lead to the IPv4 attempt.
int Listen(hm_daemon_t *d, uint16_t port)
{
    int fd = -1;
    if (!d->cfg.listen_addr.empty()) {
        in46addr_t a;
        if (ZrParseAddr(d->cfg.listen_addr.c_str(), &a) != 0)
            return -1;
        struct sockaddr_storage ss;
        socklen_t sl = ZrSockAddr(&a, port, &ss);
        fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0) {
            HmLog(LOG_ERR, "HAMgr Unable to bind TCP port: port %d unavailable\n", port);
            if (fd >= 0)
                close(fd);
            return -1;
        }
    } else {
        fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1, zero = 0;
        bool v6 = fd >= 0;
        if (v6) {
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // Turning IPV6_V6ONLY off lets IPv4 clients connect to this socket too; the system
            // default may be the other way.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            sockaddr_in6 s6{};
            s6.sin6_family = AF_INET6;
            s6.sin6_addr = in6addr_any;
            s6.sin6_port = htons(port);
            if (bind(fd, reinterpret_cast<sockaddr *>(&s6), sizeof s6) != 0) {
                HmLog(LOG_ERR, "HAMgr Unable to bind TCP port: port %d unavailable\n", port);
                close(fd);
                return -1;
            }
        } else {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                HmLog(LOG_ERR, "HAMgr: failed creating IPv4 listen socket (%d)\n", errno);
                return -1;
            }
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in s4{};
            s4.sin_family = AF_INET;
            s4.sin_port = htons(port);
            if (bind(fd, reinterpret_cast<sockaddr *>(&s4), sizeof s4) != 0) {
                HmLog(LOG_ERR, "HAMgr Unable to bind TCP port: port %d unavailable\n", port);
                close(fd);
                return -1;
            }
        }
    }
    if (listen(fd, HM_MAX_CONNS) != 0) {
        HmLog(LOG_ERR, "HAMgr: failed TCP IPv6 listen call (%d)\n", errno);
        close(fd);
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // The port is read back from the socket because a bind to port 0 lets the kernel choose one.
    // HmLocalSocketOwner needs the real number to find a sender's row.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl);
    d->port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                            : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    HmLog(LOG_INFO, "HAMgr: successful bind to TCP port (%d)\n", d->port);
    return fd;
}

}  // namespace

namespace {

// Start-up's own address: the host name resolved, tried again every second
// with the interface list refreshed between tries (unless it is a loopback
// name); when the answer is not IPv4, the first IPv4 address of this host's
// interfaces. false when the daemon was stopped meanwhile.
bool ResolveSelf(hm_daemon_t *d)
{
    const char *name = d->cfg.hostname.c_str();
    in46addr_t a{};
    if (!IsLoopbackHostname(name, &a)) {
        unsigned long failed = 0;
        while (GetHostByName(name, &a) != 0) {
            // The first failure is logged and then every 600th, which at one try a second is
            // roughly every ten minutes.
            if (failed++ % 600 == 0)
                HmLog(LOG_WARNING, "HAMgr: cannot determine self (%s) IP address, retrying.\n", name);
            if (d->loop_stop.load())
                return false;
            ZrSleepUsec(1000000);
            ResetAddrLists();
        }
        if (failed != 0)
            HmLog(LOG_INFO, "HAMgr: successfully resolved self (%s) IP address.\n", name);
    }
    if (!ZrIsMapped(&a)) {
        in46addr_t list[ZR_MAX_IPADDRS];
        enumerate_ip_addrs(list);
        // The list ends at the first unspecified address. When it holds no IPv4 address, the
        // resolved one is kept as it is.
        for (int i = 0; i < ZR_MAX_IPADDRS && !IN6_IS_ADDR_UNSPECIFIED(&list[i]); i++)
            if (ZrIsMapped(&list[i])) {
                a = list[i];
                break;
            }
    }
    d->self_addr = a;
    return true;
}

// Re-reads the peer file whenever it changes, off the network loop: a name
// that resolves slowly or not at all (five tries, four seconds apart) holds
// this thread only, and the loop goes on with the peer it knew.
void PeerReader(hm_daemon_t *d)
{
    std::unique_lock<std::mutex> g(d->peer_reader_lock);
    while (!d->peer_reader_stop.load()) {
        // The lock is dropped during the reading so that HmDaemonStop can set the stop flag while
        // a lookup is still running.
        g.unlock();
        hm_peer_init(&d->peer, d->cfg.peer_file.c_str());
        g.lock();
        d->peer_reader_cond.wait_for(g, std::chrono::milliseconds(400), [d] { return d->peer_reader_stop.load(); });
    }
}

}  // namespace

// The order matters: the peer file supplies the port to listen on, and the secret is loaded before
// any connection can be accepted, so the threads read the auth fields without a lock. The threads
// come last, so a failure that returns -1 leaves none running.
int HmDaemonStart(hm_daemon_t *d, bool own_loop)
{
    if (!ResolveSelf(d))
        return -1;
    // A full reading at start; later ones on the reader's thread.
    d->peer.cancel = &d->peer_reader_stop;
    hm_peer_init(&d->peer, d->cfg.peer_file.c_str());
    uint16_t port;
    hm_peer_get(&d->peer, nullptr, nullptr, &port);
    d->auth_on = auth_secret_present();
    if (d->auth_on) {
        char path[1024];
        auth_secret_path(path, sizeof path);
        d->auth_key_ok = auth_load_secret(path, &d->auth_key) == 0;
        if (d->auth_key_ok)
            HmLog(LOG_INFO, "HAMgr: shared secret found: connections authenticate first\n");
        else
            HmLog(LOG_ERR, "HAMgr: shared secret %s is not usable: every connection will be refused\n", path);
    } else {
        HmLog(LOG_WARNING, "HAMgr: no shared secret is set: the pair runs without one, and the peer's requests are "
                           "taken only from privileged ports of its address\n");
    }
    d->listen_fd = Listen(d, port);
    if (d->listen_fd < 0) {
        HmLog(LOG_ERR, "HAMgr: failed to start--exiting.\n");
        return -1;
    }
    char self[256];
    HmLog(LOG_INFO, "Self (%s) IP address is %s, port is %d.\n", d->cfg.hostname.c_str(), RawIp(&d->self_addr, self),
          d->port);
    // A failure here only costs a warning; the daemon still serves requests without these
    // directories.
    if (HmMakeRasDirs(d) != 0)
        HmLog(LOG_WARNING, "HAMgr: cannot create the RAS queue directories under %s\n", d->cfg.ras_dir.c_str());
    for (int i = 0; i < HM_WORKERS; i++)
        d->workers.emplace_back(Worker, d);
    d->peer_reader = std::thread(PeerReader, d);
    if (own_loop)
        d->loop = std::thread([d] { (void)HmDaemonLoop(d); });
    return 0;
}

int HmDaemonLoop(hm_daemon_t *d)
{
    while (!d->loop_stop.load()) {
        // The poll list is rebuilt each round, since workers free slots and accepts fill them.
        // slot[k] tells which slot fds[k] stands for; entry 0 is the listening socket and has
        // none.
        struct pollfd fds[HM_MAX_CONNS + 1];
        int slot[HM_MAX_CONNS + 1];
        nfds_t n = 0;
        fds[n] = {d->listen_fd, POLLIN, 0};
        slot[n++] = -1;
        uint64_t now = ZrNowMs();
        // Polling for at most 400 ms bounds how long a stop request goes unnoticed. A nearer
        // deadline shortens it: with 120 ms left on one slot the wait is 120, and with a deadline
        // already passed it is 0.
        int timeout = 400;
        {
            std::lock_guard<std::mutex> g(d->q_lock);
            for (int i = 0; i < HM_MAX_CONNS; i++) {
                hmconn_s &c = d->conns[i];
                if (c.hm_local_sockfd < 0 || c.queued)
                    continue;
                fds[n] = {c.hm_local_sockfd, POLLIN, 0};
                slot[n++] = i;
                uint64_t left = c.deadline_ms > now ? c.deadline_ms - now : 0;
                if (left < static_cast<uint64_t>(timeout))
                    timeout = static_cast<int>(left);
            }
        }
        int rc = ZrPoll(fds, n, timeout);
        if (rc < 0 && errno != EBADF && errno != EINTR) {
            HmLog(LOG_EMERG, "HAMgr: handle_hm_traffic poll ERROR - FATAL! %s", strerror(errno));
            return -1;
        }
        if (rc > 0) {
            // Reads come before the accept, so a slot they close can be given to the new
            // connection in the same round.
            for (nfds_t k = 1; k < n; k++)
                if (fds[k].revents)
                    ReadSome(d, slot[k]);
            if (fds[0].revents & POLLIN && AcceptOne(d) != 0)
                return -1;
        }
        // A request that has not arrived whole by its deadline is dropped, so
        // a stalled sender holds one slot for 15 seconds at most.
        now = ZrNowMs();
        for (nfds_t k = 1; k < n; k++) {
            int i = slot[k];
            bool expired;
            {
                std::lock_guard<std::mutex> g(d->q_lock);
                // The slot is looked at again under the lock because it may have been closed,
                // queued or given to a new connection since the list was built. A new connection
                // has its own later deadline and is left alone.
                expired = d->conns[i].hm_local_sockfd >= 0 && !d->conns[i].queued && now >= d->conns[i].deadline_ms;
            }
            if (expired) {
                HmLog(LOG_NOTICE, "HAMgr %s: request not complete in time, connection closed\n", "handle_hm_traffic");
                CloseSlot(d, i);
            }
        }
    }
    return 0;
}

// The loop is joined first so that nothing more is accepted or queued, then the peer reader, then
// the workers, each of which finishes the request it is running. Only then are the remaining slots
// closed, since a worker could still be using one.
void HmDaemonStop(hm_daemon_t *d)
{
    d->loop_stop.store(true);
    if (d->loop.joinable())
        d->loop.join();
    {
        std::lock_guard<std::mutex> g(d->peer_reader_lock);
        // Setting the flag under the reader's lock means it cannot slip in between the reader's
        // test and its wait, which would lose the wake-up.
        d->peer_reader_stop.store(true);
    }
    d->peer_reader_cond.notify_all();
    if (d->peer_reader.joinable())
        d->peer_reader.join();
    {
        std::lock_guard<std::mutex> g(d->q_lock);
        d->stopping = true;
    }
    d->q_cond.notify_all();
    for (auto &t : d->workers)
        t.join();
    d->workers.clear();
    for (int i = 0; i < HM_MAX_CONNS; i++)
        CloseSlot(d, i);
    if (d->listen_fd >= 0)
        close(d->listen_fd);
    d->listen_fd = -1;
    // explicit_bzero is used because the compiler may drop a plain memset of memory that is not
    // read again.
    explicit_bzero(&d->auth_key, sizeof d->auth_key);
    d->auth_key_ok = false;
    // The log is released last, so the steps above can still write to it.
    HmDaemonDetachLog(d);
}
