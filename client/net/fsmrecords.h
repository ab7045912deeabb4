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
#include "include/zrpxmsg.h"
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

// LAN proxy messages: include/zrpxmsg.h.

