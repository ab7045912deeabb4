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
#include "include/zrnotice.h"
#include "include/zrvoprec.h"

// Node change notice: include/zrnotice.h.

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

// Fixed size of the real-time callback, whose body its own handler decodes
// (the notices' sizes are include/zrnotice.h's).
enum {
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
