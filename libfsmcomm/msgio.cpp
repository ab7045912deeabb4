// The user-space exchange engine and its exact-length reader.
#include "libfsmcomm/fsmcomm.h"
#include "include/zrerror.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrsockio.h"
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

std::atomic<uint32_t> MsgNumber{0};

uint32_t FsmNextMsgNumber(void) { return MsgNumber.fetch_add(1, std::memory_order_relaxed) + 1; }

ssize_t rerecv(int socket, void *buff, ssize_t size, int allow_eintr)
{
    if (size <= 0)
        return 0;
    return ZrRecvExact(socket, buff, static_cast<size_t>(size), allow_eintr, ZR_NO_DEADLINE);
}

// Reads and throws away n bytes through a fixed buffer, so a peer's length
// field never decides an allocation.
static ssize_t drain(int fd, size_t n, uint64_t deadline_ms)
{
    uint8_t sink[4096];
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done < sizeof sink ? n - done : sizeof sink;
        ssize_t r = ZrRecvExact(fd, sink, chunk, 0, deadline_ms);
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
        zrfsmsg_t h;
        (void)zrfsmsg_decode(buf, osize, &h);  // the magic is the engine's to write
        h.length = static_cast<uint32_t>(osize);
        h.status = 0;
        h.extended_error = 0;
        if (zrfsmsg_encode(&h, buf, osize) != ZRFSMSG_OK) {
            *error = EINVAL;
            return -1;
        }
    }

    if (ZrSendAll(sockfd, buf, osize, ZR_NO_DEADLINE) != 0) {
        *error = static_cast<uint32_t>(errno);
        return -1;
    }

    // Wait for the reply to begin. An interruption restarts the wait with a
    // fresh limit.
    int limit = 0;
    for (;;) {
        limit = allowtimeout ? ZrExchangeWaitMs() : -1;
        struct pollfd p = {sockfd, POLLIN, 0};
        int rc = ZrPoll(&p, 1, limit);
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
    uint64_t deadline = allowtimeout ? ZrDeadlineMs(limit) : ZR_NO_DEADLINE;
    ssize_t n = ZrRecvExact(sockfd, buf, ZRFSMSG_HDR_SIZE, 0, deadline);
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
        n = ZrRecvExact(sockfd, buf + ZRFSMSG_HDR_SIZE, body, 0, deadline);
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

bool FsmFailedReply(const void *msgbuf, size_t isize, zrfsmsg_t *h)
{
    zrfsmsg_t r;
    if (zrfsmsg_decode(msgbuf, isize, &r) != ZRFSMSG_OK || r.status == 0)
        return false;
    if (h)
        *h = r;
    return true;
}

bool FsmRefusedReply(const void *msgbuf, size_t isize)
{
    zrfsmsg_t h;
    return FsmFailedReply(msgbuf, isize, &h) && h.status == ZRFSMSG_STATUS_EXTENDED && h.extended_error == EPERM;
}

const char *FsmErrorString(int code, char *buf, size_t bufsz)
{
    if (code == ZR_EGENERIC)
        return ZrErrTable[ZR_EGENERIC];
    return strerror_r(code, buf, bufsz);
}

char *FsmFormatError(int code, char *buf, size_t bufsz)
{
    if (!buf || bufsz == 0)
        return buf;
    char tmp[256];
    ZrSnprintf(buf, bufsz, "[errno %d]: %s", code, FsmErrorString(code, tmp, sizeof tmp));
    return buf;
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
