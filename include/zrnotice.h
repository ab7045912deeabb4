// The manager's change notices (class 0, type 4, unsolicited): a node's
// attributes, an open file's sharing state, the file system's
// data-management event set and a stripe group's state. Each record is
// listed once as a field list (include/bytecodec.h) shared by the kernel
// client, the stand-in manager, the tests and the fuzz seeds. Offsets count
// from the start of the message; integers are big-endian.
#pragma once
#include <cstdint>
#include "include/bytecodec.h"
#include "include/zrvoprec.h"

// Subtypes of the token type that carry notices.
enum {
    FSM_TOKEN_PARTCHG = 0x11,
    FSM_TOKEN_OPENCHG = 0x13,
    FSM_TOKEN_FSCHG = 0x14,
    FSM_TOKEN_NODECHG = 0x19,
};

// Node change (200 bytes, then optionally a directory-notification event).
// A removal carries valid mask 0x100 with nchildren 0. seqno orders notices
// of the same mask: an older one is dropped by the client.
enum { TOKEN_INODECHG_V5_SIZE = 200, DIRNOTIFY_EVENT_OFF = 200, DIRNOTIFY_EVENT_FIXED = 8 };
#define TOKEN_NODECHG_STALE 0x1ull     // flags: mark the node's attributes stale
typedef struct {
    uint64_t file_cookie;
    uint64_t seqno;
    uint16_t valid_mask;
    uint16_t client_refs;     // signed on the wire
    uint32_t sync;
    VopGetattrV4D_t attrs;
    uint64_t flags;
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

// Open change (72 bytes): a copy of a 24-byte header the client does not
// read, then the record. seqno orders the sharing states of one file; a
// revoke is answered by the client (open-return request) whatever its
// seqno, so the manager never waits on a notice the client dropped.
enum { TOKEN_OPENCHG_SIZE = 72, TOKEN_OPENCHG_REC_OFF = 48 };
#define OPENCHG_SHARED 0x1u            // other clients have the file open
#define OPENCHG_SHARED_WRITE 0x2u      // another client has it open for writing
#define OPENCHG_REVOKE 0x4u            // give up or reduce this client's open
#define OPENCHG_FLUSH 0x8u             // write back and answer
typedef struct {
    uint64_t file_cookie;
    uint64_t seqno;
    uint16_t shared_flags;
    uint16_t unused1;
    uint32_t unused2;
} TokenOpenChgD_t;
constexpr auto TokenOpenChgDFields = [](auto &io, auto &o) {
    io.be64(o.file_cookie);
    io.be64(o.seqno);
    io.be16(o.shared_flags);
    io.be16(o.unused1);
    io.be32(o.unused2);
};

// File-system change (32 bytes): bit n of eventset is data-management
// event number n.
enum { TOKEN_FSCHG_SIZE = 32 };
typedef struct {
    uint64_t eventset;
} TokenFsChgD_t;
constexpr auto TokenFsChgDFields = [](auto &io, auto &f) { io.be64(f.eventset); };

// Stripe-group change (40 bytes).
enum { TOKEN_PARTCHG_SIZE = 40 };
#define PARTCHG_REALTIME 0x100u
typedef struct {
    uint32_t partition;
    uint32_t flags;
    uint16_t device_flags;
    uint16_t deprecated_mirror_read_method;
    uint16_t multi_path_method;
    uint16_t unused1;
} TokenPartChgD_t;
constexpr auto TokenPartChgDFields = [](auto &io, auto &p) {
    io.be32(p.partition);
    io.be32(p.flags);
    io.be16(p.device_flags);
    io.be16(p.deprecated_mirror_read_method);
    io.be16(p.multi_path_method);
    io.be16(p.unused1);
};
