// Requests from programs to the mount host (zrfs_host) over its UNIX socket,
// and the host's answers: the control device of the kernel client hosted
// there, and mount(2) and umount(2) of its file systems. A connection that
// opened the control device carries that one descriptor; the connection's
// end is the descriptor's close, as a process's end closes a device. Each
// request's caller is the process whose credentials the kernel attached to
// its bytes (checked when they were sent; senders pass their effective
// ids), never anything it writes, nor whoever connected.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "include/bytecodec.h"

#define ZRHOST_MAGIC 0x51564853u        // "QVHS"
#define ZRHOST_VERSION 1
#define ZRHOST_SOCKET_DEFAULT "/run/qvfs/zrfs_host.sock"
#define ZRHOST_SOCKET_ENV "QVFS_HOST_SOCKET"

enum {
    ZRHOST_OP_CTL_OPEN = 1,     // open the control device (once per connection)
    ZRHOST_OP_CTL_IOCTL = 2,    // a request on it; arg is an address in the caller
    ZRHOST_OP_MOUNT = 3,        // request: flags; arg: the data's address; payload: source, target, type
    ZRHOST_OP_UMOUNT = 4,       // payload: target
    ZRHOST_OP_SERVES = 5,       // payload: target; 0 when the host serves a mount there, else ENOENT
};
// Payload: NUL-terminated texts, at most this many bytes in all.
#define ZRHOST_PAYLOAD_MAX 12288

typedef struct zrhost_req {
    uint32_t magic;
    uint16_t version;
    uint16_t op;
    uint64_t request;
    uint64_t arg;
    uint32_t paylen;            // payload bytes that follow
} zrhost_req_t;
#define ZRHOST_REQ_SIZE 32

// result: the request's own answer (>= 0), or -1 with error the errno.
typedef struct zrhost_ans {
    uint32_t magic;
    int32_t result;
    int32_t error;
} zrhost_ans_t;
#define ZRHOST_ANS_SIZE 16

namespace zrhost_fields {
constexpr auto Req = [](auto &io, auto &m) {
    io.be32(m.magic);
    io.be16(m.version);
    io.be16(m.op);
    io.be64(m.request);
    io.be64(m.arg);
    io.be32(m.paylen);
    io.pad(4);
};
// Signed words travel as their 32-bit pattern.
struct Ans32 {
    uint32_t magic, result, error;
};
constexpr auto Ans = [](auto &io, auto &m) {
    io.be32(m.magic);
    io.be32(m.result);
    io.be32(m.error);
    io.pad(4);
};
}  // namespace zrhost_fields

inline int zrhost_req_encode(const zrhost_req_t *m, uint8_t out[ZRHOST_REQ_SIZE])
{
    ZrByteWriter w(out, ZRHOST_REQ_SIZE);
    return ZrEncodeFields(zrhost_fields::Req, *m, w);
}
// 0, or -1 for bytes that are not a request of this version.
inline int zrhost_req_decode(const uint8_t in[ZRHOST_REQ_SIZE], zrhost_req_t *m)
{
    memset(m, 0, sizeof *m);
    ZrByteReader r(in, ZRHOST_REQ_SIZE);
    if (ZrDecodeFields(zrhost_fields::Req, *m, r) != 0)
        return -1;
    return m->magic == ZRHOST_MAGIC && m->version == ZRHOST_VERSION && m->paylen <= ZRHOST_PAYLOAD_MAX ? 0 : -1;
}
inline int zrhost_ans_encode(const zrhost_ans_t *m, uint8_t out[ZRHOST_ANS_SIZE])
{
    zrhost_fields::Ans32 a{m->magic, static_cast<uint32_t>(m->result), static_cast<uint32_t>(m->error)};
    ZrByteWriter w(out, ZRHOST_ANS_SIZE);
    return ZrEncodeFields(zrhost_fields::Ans, a, w);
}
inline int zrhost_ans_decode(const uint8_t in[ZRHOST_ANS_SIZE], zrhost_ans_t *m)
{
    zrhost_fields::Ans32 a{};
    ZrByteReader r(in, ZRHOST_ANS_SIZE);
    if (ZrDecodeFields(zrhost_fields::Ans, a, r) != 0 || a.magic != ZRHOST_MAGIC)
        return -1;
    m->magic = a.magic;
    m->result = static_cast<int32_t>(a.result);
    m->error = static_cast<int32_t>(a.error);
    return 0;
}
