// The user-space exchange engine and its exact-length reader.
#include "libfsmcomm/fsmcomm.h"
#include "include/zrerror.h"
#include "libutil/zrenv.h"
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

const FsmCommEnv_t FsmCommEnvDefault = {::poll};
FsmCommEnv_t FsmCommEnv = FsmCommEnvDefault;

uint64_t FsmNowMs(void) { return ZrMonotonicUsec() / 1000u; }

std::atomic<uint32_t> MsgNumber{0};

uint32_t FsmNextMsgNumber(void) { return MsgNumber.fetch_add(1, std::memory_order_relaxed) + 1; }

int FsmReplyWaitMs(void)
{
    const char *v = ZrGetenv("TIMEDWAIT_VALUE");
    if (v && isdigit(static_cast<unsigned char>(v[0]))) {
        long secs = strtol(v, nullptr, 10);
        if (secs > 0)
            return secs > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : static_cast<int>(secs * 1000);
    }
    return FSM_DEFAULT_WAIT_MS;
}

uint64_t FsmDeadline(int ms) { return FsmNowMs() + static_cast<uint64_t>(ms < 0 ? 0 : ms); }

// Remaining milliseconds before the deadline for poll: -1 for no deadline,
// 0 once it has passed.
static int remaining_ms(uint64_t deadline_ms)
{
    if (deadline_ms == FSM_NO_DEADLINE)
        return -1;
    uint64_t now = FsmNowMs();
    if (now >= deadline_ms)
        return 0;
    uint64_t left = deadline_ms - now;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for one event on fd. 0 ready, -1 with errno (ETIMEDOUT once the
// deadline has passed).
static int wait_fd(int fd, short events, int allow_eintr, uint64_t deadline_ms, short *revents)
{
    for (;;) {
        int left = remaining_ms(deadline_ms);
        if (left == 0 && deadline_ms != FSM_NO_DEADLINE) {
            // One last non-blocking look: data that is already there counts.
            struct pollfd p = {fd, events, 0};
            int rc = ::poll(&p, 1, 0);
            if (rc > 0) {
                *revents = p.revents;
                return 0;
            }
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {fd, events, 0};
        int rc = FsmCommEnv.poll_fn(&p, 1, left);
        if (rc > 0) {
            *revents = p.revents;
            return 0;
        }
        if (rc == 0)
            continue;   // re-read the clock; a passed deadline ends above
        if (errno == EINTR && allow_eintr)
            continue;
        return -1;
    }
}

ssize_t FsmRecvExact(int fd, void *buf, size_t size, int allow_eintr, uint64_t deadline_ms)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    bool is_socket = true;
    while (got < size) {
        ssize_t n;
        if (deadline_ms != FSM_NO_DEADLINE && is_socket) {
            // Try first and wait only when nothing is there: the usual reply
            // is already queued, and a poll per read costs a system call.
            n = recv(fd, p + got, size - got, MSG_DONTWAIT);
            if (n < 0 && errno == ENOTSOCK) {
                is_socket = false;
                continue;
            }
        } else {
            if (deadline_ms != FSM_NO_DEADLINE) {
                short rev = 0;
                if (wait_fd(fd, POLLIN, allow_eintr, deadline_ms, &rev) != 0)
                    return -1;
                // Error or hang-up without data: the read below tells which.
            }
            n = read(fd, p + got, size - got);
        }
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return static_cast<ssize_t>(got);
        if (errno == EINTR) {
            if (allow_eintr)
                continue;
            return -1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            short rev = 0;
            if (wait_fd(fd, POLLIN, allow_eintr, deadline_ms, &rev) != 0)
                return -1;
            if (!(rev & POLLIN)) {
                if (rev & (POLLERR | POLLHUP | POLLNVAL))
                    errno = ENOTCONN;
                return -1;
            }
            continue;
        }
        return -1;
    }
    return static_cast<ssize_t>(got);
}

ssize_t rerecv(int socket, void *buff, ssize_t size, int allow_eintr)
{
    if (size <= 0)
        return 0;
    return FsmRecvExact(socket, buff, static_cast<size_t>(size), allow_eintr, FSM_NO_DEADLINE);
}

int FsmSendAll(int fd, const void *buf, size_t size, uint64_t deadline_ms)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, p + sent, size - sent,
                         MSG_NOSIGNAL | (deadline_ms != FSM_NO_DEADLINE ? MSG_DONTWAIT : 0));
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            short rev = 0;
            if (wait_fd(fd, POLLOUT, 1, deadline_ms, &rev) != 0)
                return -1;
            continue;
        }
        if (n == 0)
            errno = EPIPE;
        return -1;
    }
    return 0;
}

// Reads and throws away n bytes through a fixed buffer, so a peer's length
// field never decides an allocation.
static ssize_t drain(int fd, size_t n, uint64_t deadline_ms)
{
    uint8_t sink[4096];
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done < sizeof sink ? n - done : sizeof sink;
        ssize_t r = FsmRecvExact(fd, sink, chunk, 0, deadline_ms);
        if (r < 0)
            return -1;
        done += static_cast<size_t>(r);
        if (static_cast<size_t>(r) < chunk)
            break;
    }
    return static_cast<ssize_t>(done);
}

int _sendrcvmsg(int sockfd, void *msgbuf, size_t osize, size_t isize, uint32_t *error, int allowtimeout)
{
    *error = 0;
    if (!msgbuf || osize < ZRFSMSG_HDR_SIZE || osize > ZRFSMSG_MAX_LEN || isize < ZRFSMSG_HDR_SIZE) {
        *error = EINVAL;
        return -1;
    }
    uint8_t *buf = static_cast<uint8_t *>(msgbuf);

    // The caller's class, type, flags, subtype and cookie stay; the engine
    // sets the magic and length and clears status and extended error.
    {
        ZrByteWriter w(buf, osize);
        w.bytes(ZrfsMsgMagic, ZRFSMSG_MAGIC_LEN);
        w.be24(static_cast<uint32_t>(osize));
        w.seek(ZRFSMSG_OFF_STATUS);
        w.u8(0);
        w.seek(ZRFSMSG_OFF_EXTERR);
        w.be16(0);
    }

    if (FsmSendAll(sockfd, buf, osize, FSM_NO_DEADLINE) != 0) {
        *error = static_cast<uint32_t>(errno);
        return -1;
    }

    // Wait for the reply to begin. An interruption restarts the wait with a
    // fresh limit.
    int limit = 0;
    for (;;) {
        limit = allowtimeout ? FsmReplyWaitMs() : -1;
        struct pollfd p = {sockfd, POLLIN, 0};
        int rc = FsmCommEnv.poll_fn(&p, 1, limit);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            *error = static_cast<uint32_t>(errno);
            return -1;
        }
        if (rc == 0 || !(p.revents & POLLIN)) {
            *error = ETIMEDOUT;
            return -1;
        }
        break;
    }

    // The whole reply must arrive within the limit too: a peer that sends
    // part of a header and stalls cannot hold the caller.
    uint64_t deadline = allowtimeout ? FsmDeadline(limit) : FSM_NO_DEADLINE;
    ssize_t n = FsmRecvExact(sockfd, buf, ZRFSMSG_HDR_SIZE, 0, deadline);
    if (n < 0) {
        *error = static_cast<uint32_t>(errno);
        return -1;
    }
    if (n < ZRFSMSG_HDR_SIZE) {
        *error = ECONNRESET;
        return -1;
    }
    zrfsmsg_t h;
    if (zrfsmsg_decode(buf, ZRFSMSG_HDR_SIZE, &h) != ZRFSMSG_OK) {
        *error = EINVAL;
        return -1;
    }

    size_t len = h.length < ZRFSMSG_HDR_SIZE ? size_t{ZRFSMSG_HDR_SIZE} : size_t{h.length};
    size_t body = (len > isize ? isize : len) - ZRFSMSG_HDR_SIZE;
    if (body > 0) {
        n = FsmRecvExact(sockfd, buf + ZRFSMSG_HDR_SIZE, body, 0, deadline);
        if (n < 0) {
            *error = static_cast<uint32_t>(errno);
            return -1;
        }
        if (static_cast<size_t>(n) < body) {
            *error = ECONNRESET;
            return -1;
        }
    }
    if (len > isize) {
        // Keep the stream on a message boundary.
        n = drain(sockfd, len - isize, deadline);
        if (n < 0) {
            *error = static_cast<uint32_t>(errno);
            return -1;
        }
        if (static_cast<size_t>(n) < len - isize) {
            *error = ECONNRESET;
            return -1;
        }
    }

    if (h.status == 0)
        return 0;
    // A failed reply that names no error must still read as a failure.
    *error = h.extended_error ? uint32_t{h.extended_error} : uint32_t{ZR_EGENERIC};
    return -1;
}

int SendRcvMsg(int sockfd, void *msgbuf, size_t osize, size_t isize, uint32_t *error)
{
    return _sendrcvmsg(sockfd, msgbuf, osize, isize, error, 1);
}

size_t FsmReplyLength(const void *msgbuf, size_t isize)
{
    zrfsmsg_t h;
    if (isize < ZRFSMSG_HDR_SIZE || zrfsmsg_decode(msgbuf, isize, &h) != ZRFSMSG_OK)
        return 0;
    size_t len = h.length < ZRFSMSG_HDR_SIZE ? size_t{ZRFSMSG_HDR_SIZE} : size_t{h.length};
    return len < isize ? len : isize;
}

int buildclntmsg(void *buffer, size_t bufsz, uint8_t msgclass, uint8_t type, uint16_t subtype)
{
    zrfsmsg_t h;
    memset(&h, 0, sizeof h);
    h.length = ZRFSMSG_HDR_SIZE;
    h.msgclass = msgclass;
    h.type = type;
    h.subtype = subtype;
    h.msg_cookie = zrfsmsg_native_cookie(FsmNextMsgNumber());
    return zrfsmsg_encode(&h, buffer, bufsz) == ZRFSMSG_OK ? 0 : -1;
}

int buildreqmsg(void *buffer, size_t bufsz, uint8_t type, uint16_t subtype)
{
    return buildclntmsg(buffer, bufsz, MSGCLASS_ADMIN, type, subtype);
}

int FsmGetHostName(size_t hostnameSz, char *hostname)
{
    if (!hostname || hostnameSz == 0)
        return -1;
    hostname[0] = 0;
    if (gethostname(hostname, hostnameSz) != 0) {
        hostname[0] = 0;
        return -1;
    }
    hostname[hostnameSz - 1] = 0;
    return 0;
}
