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
//   with ZR_ENOTCONN and the retry flag and is sent again on another
//   connection.
// - iq_ioerror: the server's result; the client completes with it and the
//   retry flag, so a ZR_EAGAIN (disk table being replaced) is retried.
// - status (header): in a read reply, 0 means iq_length data bytes follow.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "include/zrnettypes.h"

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
    PX_CAP_AUTH = 0x100,          // the sender holds the site key: the challenge follows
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

// ---------------------------------------------------------------------------
// Proxy-server addresses at the manager.
#include "include/zrnettypes.h"

enum {
    PX_REG_TYPE = 21,             // class 0: a server registers a listening address
    PX_REG_SUBTYPE = 1,
    PX_REG_SIZE = 112,
    PX_REG_REGISTER = 1,
    PX_REG_WITHDRAW = 2,
    PX_LIST_TYPE = 25,            // class 2: the registered addresses, one per request
    ATPROXY_H_SIZE = 32,
    ATPROXY_RD_SIZE = 104,
    PX_PROBE_TYPE = 0x21,         // port mapper: examine one server address
    PX_SRVADDR_WIRE_SIZE = 176,
};

// List request: cursor and generation.
typedef struct ATProxyH {
    uint32_t id;
    uint32_t gen;
} ATProxyH_t;
constexpr auto ATProxyHFields = [](auto &io, auto &r) {
    io.be32(r.id);
    io.be32(r.gen);
};

// One registered address; id is the cursor of the next request.
typedef struct ATProxyRD {
    uint32_t id;
    uint32_t gen;
    uint8_t pxid[16];
    in46addr_t pxipaddr;
    uint32_t pxport;
    uint32_t pxpmport;
    uint32_t pxpmflags;
    uint32_t windowsize;
    uint32_t sbsize;
    uint32_t sbcount;
    uint32_t unused1;
    uint32_t ndmons;
    uint32_t xfertimeout;
    uint32_t connecttimeout;
} ATProxyRD_t;
constexpr auto ATProxyRDFields = [](auto &io, auto &r) {
    io.be32(r.id);
    io.be32(r.gen);
    io.bytes(r.pxid, sizeof r.pxid);
    io.bytes(r.pxipaddr.s6_addr, sizeof r.pxipaddr.s6_addr);
    io.be32(r.pxport);
    io.be32(r.pxpmport);
    io.be32(r.pxpmflags);
    io.be32(r.windowsize);
    io.be32(r.sbsize);
    io.be32(r.sbcount);
    io.be32(r.unused1);
    io.be32(r.ndmons);
    io.be32(r.xfertimeout);
    io.be32(r.connecttimeout);
};

// Registration body (after the header; the message is 112 bytes).
typedef struct ProxyIpInfo {
    uint32_t p_id;
    uint32_t p_gen;
    uint8_t p_pxid[16];
    in46addr_t p_pxipaddr;
    uint32_t p_pxport;
    uint32_t p_pxpmport;
    uint32_t p_pxpmflags;
    uint32_t p_flags;             // PX_REG_REGISTER or PX_REG_WITHDRAW
    uint32_t p_windowsize;
    uint32_t p_sbsize;
    uint32_t p_sbcount;
    uint32_t p_unused1;
    uint32_t p_ndmons;
    uint32_t p_xfertimeout;
    uint32_t p_connecttimeout;
    uint32_t p_unused2;
} ProxyIpInfo_t;
constexpr auto ProxyIpInfoFields = [](auto &io, auto &p) {
    io.be32(p.p_id);
    io.be32(p.p_gen);
    io.bytes(p.p_pxid, sizeof p.p_pxid);
    io.bytes(p.p_pxipaddr.s6_addr, sizeof p.p_pxipaddr.s6_addr);
    io.be32(p.p_pxport);
    io.be32(p.p_pxpmport);
    io.be32(p.p_pxpmflags);
    io.be32(p.p_flags);
    io.be32(p.p_windowsize);
    io.be32(p.p_sbsize);
    io.be32(p.p_sbcount);
    io.be32(p.p_unused1);
    io.be32(p.p_ndmons);
    io.be32(p.p_xfertimeout);
    io.be32(p.p_connecttimeout);
    io.be32(p.p_unused2);
};

// A server's address as the manager lists it and the probe carries it.
typedef struct {
    in46addr_t ip_addr;
    uint32_t ip_port;             // data port
    uint32_t ip_pmport;           // the server's port-mapper port
    uint32_t ip_pmflags;
    uint32_t pad;
} PxSrvIpAddr_t;

// A server address: the entry the kernel client and the administration
// library keep for each proxy server, and as the probe carries it (176
// bytes in the port-mapper record's message area).
typedef struct {
    uint8_t sxi_id[16];
    PxSrvIpAddr_t sxi_addr;
    uint32_t sxi_flags;
    uint16_t sxi_old_path_ndx;
    uint16_t sxi_new_path_ndx;
    uint16_t sxi_gen;
    uint16_t sxi_unused1;
    uint16_t sxi_server_id;
    uint16_t sxi_server_count;
    uint32_t sxi_windowsize;
    uint32_t sxi_sbsize;
    uint32_t sxi_sbcount;
    uint32_t sxi_ndmons;
    uint32_t sxi_xfertimeout;
    uint32_t sxi_connecttimeout;
    uint32_t sxi_connections;
    uint32_t sxi_time2connect;
    uint32_t sxi_time2send;
    uint32_t sxi_time2receive;
    uint64_t sxi_read_bps;
    uint64_t sxi_write_bps;
    uint32_t sxi_local_port;
    uint32_t sxi_remot_port;
    in46addr_t sxi_local_ipaddr;
    in46addr_t sxi_remot_ipaddr;
    in46addr_t sxi_xor_ipaddr;
} PxSrvAddr_internal_t;
constexpr auto PxSrvAddrInternalFields = [](auto &io, auto &s) {
    io.bytes(s.sxi_id, sizeof s.sxi_id);
    io.bytes(s.sxi_addr.ip_addr.s6_addr, 16);
    io.be32(s.sxi_addr.ip_port);
    io.be32(s.sxi_addr.ip_pmport);
    io.be32(s.sxi_addr.ip_pmflags);
    io.be32(s.sxi_addr.pad);
    io.be32(s.sxi_flags);
    io.be16(s.sxi_old_path_ndx);
    io.be16(s.sxi_new_path_ndx);
    io.be16(s.sxi_gen);
    io.be16(s.sxi_unused1);
    io.be16(s.sxi_server_id);
    io.be16(s.sxi_server_count);
    io.be32(s.sxi_windowsize);
    io.be32(s.sxi_sbsize);
    io.be32(s.sxi_sbcount);
    io.be32(s.sxi_ndmons);
    io.be32(s.sxi_xfertimeout);
    io.be32(s.sxi_connecttimeout);
    io.be32(s.sxi_connections);
    io.be32(s.sxi_time2connect);
    io.be32(s.sxi_time2send);
    io.be32(s.sxi_time2receive);
    io.be64(s.sxi_read_bps);
    io.be64(s.sxi_write_bps);
    io.be32(s.sxi_local_port);
    io.be32(s.sxi_remot_port);
    io.bytes(s.sxi_local_ipaddr.s6_addr, 16);
    io.bytes(s.sxi_remot_ipaddr.s6_addr, 16);
    io.bytes(s.sxi_xor_ipaddr.s6_addr, 16);
};
