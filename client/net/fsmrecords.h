// Records the input thread decodes, and the two fixed proxy messages, each
// as one field list (include/bytecodec.h) that drives both directions: the
// client, the tests and the fuzz seeds encode and decode through the same
// list, with zrfsmsg_put_body / zrfsmsg_get_body for a record behind the
// header. Offsets are from the start of the message; integers big-endian.
#pragma once
#include <cstdint>
#include "client/vfs/zrnode.h"
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "include/zrvoprec.h"

// Node change notice (type 4, subtype 0x19): 200 bytes, then optionally a
// directory-notification event.
enum { TOKEN_INODECHG_V5_SIZE = 200, DIRNOTIFY_EVENT_OFF = 200, DIRNOTIFY_EVENT_FIXED = 8 };
typedef struct {
    uint64_t file_cookie;
    uint64_t seqno;
    uint16_t valid_mask;
    uint16_t client_refs;     // signed on the wire
    uint32_t sync;
    VopGetattrV4D_t attrs;
    uint64_t flags;           // bit 0: mark the node's attributes stale
    uint64_t ref_gen;
    uint64_t conn_gen;
    uint64_t unused4;
} TokenInodeChgV5D_t;
constexpr auto TokenInodeChgV5DFields = [](auto &io, auto &n) {
    io.be64(n.file_cookie);
    io.be64(n.seqno);
    io.be16(n.valid_mask);
    io.be16(n.client_refs);
    io.be32(n.sync);
    VopGetattrV4DFields(io, n.attrs);
    io.be64(n.flags);
    io.be64(n.ref_gen);
    io.be64(n.conn_gen);
    io.be64(n.unused4);
};

// The fixed head of a directory-notification event; the name follows.
typedef struct {
    uint16_t dn_length;
    uint8_t dn_more;
    uint8_t dn_optype;
    uint32_t dn_unused;
} DirNotifyEventHead_t;
constexpr auto DirNotifyEventHeadFields = [](auto &io, auto &e) {
    io.be16(e.dn_length);
    io.u8(e.dn_more);
    io.u8(e.dn_optype);
    io.be32(e.dn_unused);
};

// Keep-alive body: present in messages of at least 32 bytes.
enum { CLIENT_HB_SIZE = 32 };
typedef struct {
    uint64_t last_synced_lsn;
} ClientHBH_t;
constexpr auto ClientHBHFields = [](auto &io, auto &k) { io.be64(k.last_synced_lsn); };

// Fixed sizes of the other unsolicited messages, whose bodies their own
// handlers decode.
enum {
    TOKEN_PARTCHG_SIZE = 40,
    TOKEN_OPENCHG_SIZE = 72,
    TOKEN_FSCHG_SIZE = 32,
    RTIO_CALLBACK_SIZE = 80,
};

// LAN proxy messages: class 7, type 21; the connect message (subtype 3,
// 64 bytes) and the heartbeat (an I/O request of subtype 4 and 72 bytes
// whose cookie and body are all zero).
enum {
    MSGCLASS_PROXY = 7,
    PX_MSGTYPE = 21,
    PX_SUBTYPE_CONNECT = 3,
    PX_SUBTYPE_IO_WRITE = 4,
    PX_CONNECT_SIZE = 64,
    PX_IOREQ_SIZE = 72,
};
typedef struct {
    uint8_t pc_id[16];        // the client's identifier
    uint32_t pc_caps;
    uint32_t pc_connections;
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
