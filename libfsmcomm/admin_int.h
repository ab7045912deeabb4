// Request plumbing shared by the administrative members: one message
// buffer per request and the exchange of the usual request shapes.
#pragma once
#include <cerrno>
#include <cstdlib>
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmcomm.h"

namespace fsmadmin {

constexpr size_t H = ZRFSMSG_HDR_SIZE;
constexpr int kTimed = 1, kNoLimit = 0;

// One message buffer of a request; freed on every path.
struct MsgBuf {
    uint8_t *p;
    size_t size;
    explicit MsgBuf(size_t n) : p(static_cast<uint8_t *>(calloc(1, n))), size(n) {}
    ~MsgBuf() { free(p); }
    MsgBuf(const MsgBuf &) = delete;
    MsgBuf &operator=(const MsgBuf &) = delete;
    // Bytes of the reply that arrived.
    size_t Reply() const { return FsmReplyLength(p, size); }
};

// Header of a class-2 request with a fresh cookie.
inline bool header(MsgBuf &b, uint8_t type, uint16_t subtype = 0) { return buildreqmsg(b.p, b.size, type, subtype) == 0; }

// Sends osize bytes and reads the reply into the same buffer.
inline int exchange(int fd, MsgBuf &b, size_t osize, uint32_t *error, int timed)
{
    return _sendrcvmsg(fd, b.p, osize, b.size, error, timed);
}

// A request of one record behind the header, encoded by its codec and sent
// as osize bytes; the reply stays in b.
template <typename T>
int request(int fd, MsgBuf &b, uint8_t type, const T &rec, int (*encode)(const T *, uint8_t *, size_t),
            size_t osize, uint32_t *error, int timed = kTimed)
{
    if (!b.p) {
        *error = ENOMEM;
        return -1;
    }
    if (!header(b, type) || encode(&rec, b.p, b.size) != 0) {
        *error = EINVAL;
        return -1;
    }
    return exchange(fd, b, osize, error, timed);
}

// A request of the header alone, sent as osize bytes (the rest zero).
inline int bare(int fd, MsgBuf &b, uint8_t type, uint32_t *error, int timed = kTimed, uint16_t subtype = 0,
                size_t osize = H)
{
    if (!b.p) {
        *error = ENOMEM;
        return -1;
    }
    if (!header(b, type, subtype)) {
        *error = EINVAL;
        return -1;
    }
    return exchange(fd, b, osize, error, timed);
}

}  // namespace fsmadmin
