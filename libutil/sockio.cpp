// Exact socket I/O and deadline-bounded waits and connects.
#include "libutil/zrsockio.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include "libutil/zrenv.h"

// Deadlines are points on this clock, so one is meaningful only against ZrNowMs, not against wall
// time.
uint64_t ZrNowMs(void) { return ZrMonotonicUsec() / 1000u; }

// A negative ms counts as 0: the deadline has then already been reached, and ZrWaitFd polls once
// without waiting.
uint64_t ZrDeadlineMs(int ms) { return ZrNowMs() + static_cast<uint64_t>(ms < 0 ? 0 : ms); }

// Reads whole seconds from the environment and returns milliseconds: "5" and "5x" both give 5000,
// while "0", "-3" or no value give the default.
int ZrExchangeWaitMs(void)
{
    const char *v = ZrGetenv("TIMEDWAIT_VALUE");
    if (v && isdigit(static_cast<unsigned char>(v[0]))) {
        long secs = strtol(v, nullptr, 10);
        // The cap keeps the product within an int: with a 32-bit int, anything above 2147483
        // seconds becomes 2147483000 ms.
        if (secs > 0)
            return secs > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : static_cast<int>(secs * 1000);
    }
    return ZR_DEFAULT_WAIT_MS;
}

// Milliseconds left before the deadline for poll: -1 for none, 0 once passed.
static int remaining_ms(uint64_t deadline_ms)
{
    if (deadline_ms == ZR_NO_DEADLINE)
        return -1;
    uint64_t now = ZrNowMs();
    // This test also keeps the unsigned subtraction below from wrapping.
    if (now >= deadline_ms)
        return 0;
    uint64_t left = deadline_ms - now;
    // poll takes an int. A capped wait merely ends early, and ZrWaitFd then computes the rest and
    // polls again.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Returns 0 once poll reports anything, which may be POLLERR or POLLHUP without the requested
// event, so callers that care must test *revents. On -1 errno tells why, and *revents is left
// untouched.
int ZrWaitFd(int fd, short events, int allow_eintr, uint64_t deadline_ms, short *revents)
{
    for (;;) {
        // Computed afresh on each pass, so interruptions do not lengthen the total wait.
        int left = remaining_ms(deadline_ms);
        struct pollfd p = {fd, events, 0};
        if (left == 0) {
            // One last look without waiting: what has already arrived counts.
            if (ZrPoll(&p, 1, 0) > 0) {
                *revents = p.revents;
                return 0;
            }
            // A poll that finds nothing leaves errno alone, so the timeout has to be set here.
            errno = ETIMEDOUT;
            return -1;
        }
        int rc = ZrPoll(&p, 1, left);
        if (rc > 0) {
            *revents = p.revents;
            return 0;
        }
        if (rc == 0)
            continue;   // read the clock again; a passed deadline ends above
        if (errno == EINTR && allow_eintr)
            continue;
        return -1;
    }
}

// Returns size when the buffer is full, a smaller count if the stream ended first, and -1 on error
// or timeout. After -1 the number of bytes already taken is lost, so the stream cannot be resumed
// in step.
ssize_t ZrRecvExact(int fd, void *buf, size_t size, int allow_eintr, uint64_t deadline_ms)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    // Assumed until recv fails with ENOTSOCK; a pipe, for example, then uses wait-and-read for the
    // rest of the call.
    bool is_socket = true;
    while (got < size) {
        ssize_t n;
        if (deadline_ms != ZR_NO_DEADLINE && is_socket) {
            // Try first and wait only when nothing is there: the usual reply
            // is already queued, and a poll per read costs a system call.
            n = recv(fd, p + got, size - got, MSG_DONTWAIT);
            if (n < 0 && errno == ENOTSOCK) {
                is_socket = false;
                continue;
            }
        } else {
            if (deadline_ms != ZR_NO_DEADLINE) {
                short rev = 0;
                if (ZrWaitFd(fd, POLLIN, allow_eintr, deadline_ms, &rev) != 0)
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
        // Nothing is queued yet: wait for input under the same deadline, then go round again.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            short rev = 0;
            if (ZrWaitFd(fd, POLLIN, allow_eintr, deadline_ms, &rev) != 0)
                return -1;
            // A hang-up with data still queued also reports POLLIN, so that data is read before
            // the connection counts as lost.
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

// Returns 0 once the kernel has taken every byte. After -1 an unknown part may have gone out, so
// the message cannot simply be sent again on the same stream.
int ZrSendAll(int fd, const void *buf, size_t size, uint64_t deadline_ms)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could
        // end the process. MSG_DONTWAIT makes a full send buffer return here, where the wait can
        // be bounded, without changing the descriptor's own flags.
        ssize_t n = send(fd, p + sent, size - sent,
                         MSG_NOSIGNAL | (deadline_ms != ZR_NO_DEADLINE ? MSG_DONTWAIT : 0));
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            short rev = 0;
            if (ZrWaitFd(fd, POLLOUT, 1, deadline_ms, &rev) != 0)
                return -1;
            // The event bits need no test: after an error or hang-up the next send fails with its
            // own errno.
            continue;
        }
        if (n == 0)
            errno = EPIPE;
        return -1;
    }
    return 0;
}

// Connects s (non-blocking) and waits until the deadline: 0, or the errno.
static int connect_before(int s, const struct sockaddr_storage *ss, socklen_t sl, uint64_t deadline_ms)
{
    int e = 0;
    if (connect(s, reinterpret_cast<const struct sockaddr *>(ss), sl) != 0) {
        // An interrupted connect goes on in the background, as one in progress.
        if (errno != EINPROGRESS && errno != EINTR) {
            e = errno;
        } else {
            short rev = 0;
            socklen_t len = sizeof e;
            // Writable means only that the attempt has ended; SO_ERROR then gives 0 for success or
            // the errno of the failure.
            if (ZrWaitFd(s, POLLOUT, 1, deadline_ms, &rev) != 0)
                e = errno;
            else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len) != 0)
                e = errno;
        }
    }
    // Non-blocking mode served only to bound the connect. The caller gets a blocking socket, on
    // which transfers without a deadline can wait in the kernel.
    if (e == 0) {
        int fl = fcntl(s, F_GETFL);
        if (fl < 0 || fcntl(s, F_SETFL, fl & ~O_NONBLOCK) != 0)
            e = errno;
    }
    return e;
}

// The socket, or -1 with e in *error and errno.
static int connected_or_fail(int s, int e, int *error)
{
    if (e != 0) {
        if (s >= 0)
            close(s);
        if (error)
            *error = e;
        // Set after close, which may itself change errno.
        errno = e;
        return -1;
    }
    if (error)
        *error = 0;
    return s;
}

// On success the caller owns the returned socket and must close it; on failure nothing is left
// open.
int ZrConnectBefore(const in46addr_t *addr, uint16_t port, uint64_t deadline_ms, int *error)
{
    struct sockaddr_storage ss;
    socklen_t sl = ZrSockAddr(addr, port, &ss);
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int e = s < 0 ? errno : connect_before(s, &ss, sl, deadline_ms);
    return connected_or_fail(s, e, error);
}

// Tries local ports from hi down to lo, so 600 to 602 is tried as 602, 601, 600. All attempts
// share one deadline.
int ZrConnectFromPortBefore(const in46addr_t *addr, uint16_t port, uint16_t lo, uint16_t hi, uint64_t deadline_ms,
                            int *error)
{
    struct sockaddr_storage ss;
    socklen_t sl = ZrSockAddr(addr, port, &ss);
    // This is also the result when the range holds no usable port, as with hi below lo.
    int e = EADDRINUSE;
    // Stopping at 0 keeps p from wrapping when lo is 0, and avoids port 0, which would let the
    // kernel choose.
    for (unsigned p = hi; p >= lo && p > 0; p--) {
        int s = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0)
            return connected_or_fail(s, errno, error);
        // A port whose last connection lingers elsewhere is still good for
        // this one.
        int one = 1;
        (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_storage me;
        in46addr_t any{};
        // The local address must match the target's family: the zeroed value is the IPv6 wildcard,
        // the mapped one stands for IPv4.
        if (ss.ss_family == AF_INET) {
            struct in_addr v4 = {htonl(INADDR_ANY)};
            ZrInToMapped(v4, &any);
        }
        socklen_t ml = ZrSockAddr(&any, static_cast<uint16_t>(p), &me);
        if (bind(s, reinterpret_cast<struct sockaddr *>(&me), ml) != 0) {
            e = errno;
            close(s);
            // Only a port in use moves the search on; another bind error, such as EACCES, ends it
            // and is reported.
            if (e == EADDRINUSE)
                continue;
            break;
        }
        e = connect_before(s, &ss, sl, deadline_ms);
        // A clash over the full address pair may show only at connect, and another local port can
        // cure it. A refusal or timeout ends the search.
        if (e == EADDRNOTAVAIL || e == EADDRINUSE) {
            close(s);
            continue;
        }
        return connected_or_fail(s, e, error);
    }
    return connected_or_fail(-1, e, error);
}
