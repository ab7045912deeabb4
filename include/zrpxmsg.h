// The LAN proxy's data connection: every message is a 24-byte header of
// class 7, type 21, and the subtype names it: the connect message (3, 64
// bytes) and the I/O request or reply (4 write, 5 read; 72 bytes, data not
// counted in the length). Integers big-endian. The client, the stand-in
// server, the tests and the fuzz targets all encode and decode through the
// field lists and helpers below.
//
// Retry and failover meaning of the fields:
// - msg_cookie: chosen by the client per request from a per-connection
//   counter, never 0 (0 marks connect messages and heartbeats); a reply
//   carries its request's cookie and is matched by it alone. A reply whose
//   cookie is not pending, or whose subtype or iq_length differ from the
//   request's, ends the connection: every pending request then completes
//   with 8 and the retry flag and is sent again on another connection.
// - iq_ioerror: the server's result; the client completes with it and the
//   retry flag, so a 27 (disk table being replaced) is retried.
// - status (header): in a read reply, 0 means iq_length data bytes follow.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"

enum {
    MSGCLASS_PROXY = 7,
    PX_MSGTYPE = 21,
    PX_SUBTYPE_CONNECT = 3,
    PX_SUBTYPE_IO_WRITE = 4,
    PX_SUBTYPE_IO_READ = 5,
    PX_CONNECT_SIZE = 64,
    PX_IOREQ_SIZE = 72,
    PX_CAP_DEFAULT = 1,
    PX_CAP_HOLD = 0x80,           // a client leaves the connection pending
};

// Connect message body (after the header; the header's length is 64).
typedef struct {
    uint8_t pc_id[16];        // the sender's client identifier
    uint32_t pc_caps;
    uint32_t pc_connections;  // the sender mount's active proxy connections
    uint64_t pc_read_bps;
    uint64_t pc_write_bps;
} ProxyConnectH_t;
constexpr auto ProxyConnectHFields = [](auto &io, auto &p) {
    io.bytes(p.pc_id, sizeof p.pc_id);
    io.be32(p.pc_caps);
    io.be32(p.pc_connections);
    io.be64(p.pc_read_bps);
    io.be64(p.pc_write_bps);
};

// I/O request and reply, header included.
typedef struct {
    zrfsmsg_t iq_hdr;
    uint64_t iq_filecookie;   // the file's manager cookie
    uint64_t iq_poffset;      // byte offset on the disk
    uint64_t iq_loffset;      // byte offset in the file
    uint64_t iq_length;       // data bytes
    uint32_t iq_partgroup;    // stripe group in bits 0-8, the rest as the descriptor has it
    uint32_t iq_unit;         // disk within the stripe group
    uint32_t iq_iodesc;       // transfer flags: bit 0 read, 0x20 kernel memory
    uint32_t iq_ioerror;      // 0 in a request; the server's result in a reply
} PxIoReq_t;
constexpr auto PxIoReqBodyFields = [](auto &io, auto &q) {
    io.be64(q.iq_filecookie);
    io.be64(q.iq_poffset);
    io.be64(q.iq_loffset);
    io.be64(q.iq_length);
    io.be32(q.iq_partgroup);
    io.be32(q.iq_unit);
    io.be32(q.iq_iodesc);
    io.be32(q.iq_ioerror);
};

// A proxy message header with everything but the cookie and flags fixed.
inline zrfsmsg_t PxMsgHeader(uint16_t subtype, uint8_t flags, uint64_t cookie)
{
    zrfsmsg_t h = {};
    h.length = subtype == PX_SUBTYPE_CONNECT ? PX_CONNECT_SIZE : PX_IOREQ_SIZE;
    h.msgclass = MSGCLASS_PROXY;
    h.type = PX_MSGTYPE;
    h.flags = flags;
    h.subtype = subtype;
    h.msg_cookie = cookie;
    return h;
}

// 72 bytes of out from q: 0, or -1 when out is too small.
[[nodiscard]] inline int PxIoReqEncode(const PxIoReq_t *q, void *out, size_t outsz)
{
    if (outsz < PX_IOREQ_SIZE || zrfsmsg_encode(&q->iq_hdr, out, outsz) != ZRFSMSG_OK)
        return -1;
    return zrfsmsg_put_body(PxIoReqBodyFields, *q, out, outsz, PX_IOREQ_SIZE);
}

// The record from 72 bytes: 0; -1 too short; -2 a bad marker. The header
// is filled even when the body is not, so a caller can report it.
[[nodiscard]] inline int PxIoReqDecode(const void *in, size_t insz, PxIoReq_t *q)
{
    zrfsmsg_t h;
    int rc = zrfsmsg_decode(in, insz, &h);
    if (rc != ZRFSMSG_OK) {
        memset(q, 0, sizeof *q);
        q->iq_hdr = h;
        return rc == ZRFSMSG_EMAGIC ? -2 : -1;
    }
    if (zrfsmsg_get_body(PxIoReqBodyFields, q, in, insz, PX_IOREQ_SIZE) != 0) {
        q->iq_hdr = h;
        return -1;
    }
    q->iq_hdr = h;
    return 0;
}

// The heartbeat: a write reply with cookie 0 and every other byte zero.
inline PxIoReq_t PxHeartbeat()
{
    PxIoReq_t q = {};
    q.iq_hdr = PxMsgHeader(PX_SUBTYPE_IO_WRITE, ZRFSMSG_FLAG_REPLY, 0);
    return q;
}
inline bool PxIsHeartbeat(const zrfsmsg_t *h) { return h->msg_cookie == 0 && h->subtype == PX_SUBTYPE_IO_WRITE; }

// 64 bytes of out: 0 or -1.
[[nodiscard]] inline int PxConnectEncode(const ProxyConnectH_t *c, int reply, void *out, size_t outsz)
{
    zrfsmsg_t h = PxMsgHeader(PX_SUBTYPE_CONNECT, reply ? ZRFSMSG_FLAG_REPLY : 0, 0);
    if (outsz < PX_CONNECT_SIZE || zrfsmsg_encode(&h, out, outsz) != ZRFSMSG_OK)
        return -1;
    return zrfsmsg_put_body(ProxyConnectHFields, *c, out, outsz, PX_CONNECT_SIZE);
}
[[nodiscard]] inline int PxConnectDecode(const void *in, size_t insz, zrfsmsg_t *h, ProxyConnectH_t *c)
{
    int rc = zrfsmsg_decode(in, insz, h);
    if (rc != ZRFSMSG_OK)
        return rc == ZRFSMSG_EMAGIC ? -2 : -1;
    return zrfsmsg_get_body(ProxyConnectHFields, c, in, insz, PX_CONNECT_SIZE);
}

// Request cookies of one connection: the next after counter, never 0.
inline uint64_t PxNextCookie(uint64_t *counter)
{
    uint64_t c = *counter + 1;
    if (c == 0)
        c = 1;
    *counter = c;
    return c;
}
