// Records of the token, extent and space requests: data tokens (class 0,
// type 4) with their extents, reserved space, quota records and the file's
// size sequence number, the extent list, the stripe-group token, the space
// requests of the node operations (type 9), the bandwidth-zone notice
// (type 10) and the stripe-group I/O grant (type 11). Each record is held
// natively and listed once as a field list (include/bytecodec.h) for the
// kernel client, the stand-in manager, the tests and the fuzz seeds.
// Offsets count from the start of the message; integers are big-endian; the
// *_SIZE constants are whole-message sizes, header included.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "include/zrvopext.h"
#include "include/zrvoprec.h"

// Message types of class 0 (the token type also carries the manager's
// token notices).
enum {
    FSM_MSGTYPE_TOKEN = 4,
    FSM_MSGTYPE_BWMZONE = 10,
    FSM_MSGTYPE_PARTIO = 11,
};
// Subtypes of the token type.
enum {
    TOKEN_EXTENT_LIST = 6,
    TOKEN_PART = 7,
    TOKEN_DATA_READ_V3 = 8,
    TOKEN_DATA_V4 = 9,
    TOKEN_DATA_V5 = 11,
    TOKEN_DATA_WRITE_V3 = 23,
};
// Subtypes of the space requests (type 9).
enum {
    VOP_ALLOCSPACE = 12,
    VOP_MODIFYSPACE = 20,
    VOP_PUNCHHOLE = 25,
    VOP_ALLOCSPACE_API = 27,
    VOP_PUNCHHOLE_API = 28,
    VOP_GETPERFECTFIT = 37,
    VOP_SETPERFECTFIT = 45,
};

// Request kinds carried in the data token's extended error field.
enum { TOKEN_KIND_1 = 1, TOKEN_KIND_2 = 2 };

// Data token flag bits the client sets itself.
#define TOKEN_FLAG_SIZE 0x3u                       // the request carries the file's size
#define ALLOCSPACE_NO_AUTO_STRIPE_ALIGN_V2 0x1000u
#define TOKEN_FLAG_LARGE_SEQ 0x8000u              // a large sequential write

// ---------------------------------------------------------------------------
// One extent (32 bytes): the node records' extent, in the same layout.
typedef VopExtentInfo_t TokenDataExtentRD_t;
enum { TOKEN_EXTENT_LEN = 32, TOKEN_MAX_EXTENTS = 24 };
constexpr auto TokenDataExtentRDFields = [](auto &io, auto &e) {
    io.be32(e.flags);
    io.be32(e.sg);
    io.be64(e.frblock);
    io.be64(e.base);
    io.be64(e.end);
};

// Data token request: the 56-byte form of the extent list, the 80-byte
// version 3, and the 120-byte versions 4 and 5.
typedef struct {
    uint64_t file_cookie;
    uint64_t byte_offs;
    uint64_t byte_len_hint;
    uint64_t affinity;
    uint64_t reserved_space;
    uint32_t npgroups;
    uint16_t flags;
    uint64_t inode_size;
    uint64_t allocation_session;
} TokenDataH_t;
enum { TOKEN_DATA_H_SIZE = 56, TOKEN_DATA_V3_H_SIZE = 80, TOKEN_DATA_V4_H_SIZE = 120 };
template <typename IO, typename Q> inline void TokenDataHPart(IO &io, Q &q)
{
    io.be64(q.file_cookie);
    io.be64(q.byte_offs);
    io.be64(q.byte_len_hint);
    io.be64(q.affinity);
}
template <typename IO, typename Q> inline void TokenDataV3Part(IO &io, Q &q)
{
    TokenDataHPart(io, q);
    io.be64(q.reserved_space);
    io.be32(q.npgroups);
    io.be16(q.flags);
    io.pad(2);
    io.be64(q.inode_size);
}
constexpr auto TokenDataHFields = [](auto &io, auto &q) { TokenDataHPart(io, q); };
constexpr auto TokenDataV3HFields = [](auto &io, auto &q) { TokenDataV3Part(io, q); };
constexpr auto TokenDataV4HFields = [](auto &io, auto &q) {
    TokenDataV3Part(io, q);
    io.be64(q.allocation_session);
    io.pad(32);
};

// Data token reply, its fixed part (to byte 128); then n extents, g
// reserved-space values (u64), in version 5 four VopGetquotaV2D records,
// then optionally the size sequence number (u64).
typedef struct {
    uint64_t td_file_cookie;
    uint64_t td_file_blocks;
    uint32_t td_file_extents;
    uint32_t td_npgroups;
    VopGetquotaD_t td_quotadata;
} TokenDataV3RD_t;
enum { TOKEN_DATA_RD_FIXED = 128, TOKEN_DATA_REPLY_ROOM = 1200 };
constexpr auto TokenDataV3RDFields = [](auto &io, auto &p) {
    io.be64(p.td_file_cookie);
    io.be64(p.td_file_blocks);
    io.be32(p.td_file_extents);
    io.be32(p.td_npgroups);
    VopGetquotaDFields(io, p.td_quotadata);
};

// Extent list reply: up to 24 extents behind a 24-byte record.
typedef struct {
    uint64_t td_file_cookie;
    uint64_t td_file_blocks;
    uint32_t td_file_extents;
    uint32_t td_file_rsvd1;
} TokenDataV2RD_t;
enum { TOKEN_DATA_V2_RD_FIXED = 48, TOKEN_EXTLIST_REPLY_ROOM = 792 };
constexpr auto TokenDataV2RDFields = [](auto &io, auto &p) {
    io.be64(p.td_file_cookie);
    io.be64(p.td_file_blocks);
    io.be32(p.td_file_extents);
    io.be32(p.td_file_rsvd1);
};

// ---------------------------------------------------------------------------
// Stripe-group token.
typedef struct {
    uint32_t partition;
    uint64_t reserved_space;
} TokenPartV2H_t;
enum { TOKEN_PART_H_SIZE = 40 };
constexpr auto TokenPartV2HFields = [](auto &io, auto &q) {
    io.be32(q.partition);
    io.pad(4);
    io.be64(q.reserved_space);
};

// The fixed part (to byte 344); then the unit map (one u32 per unit,
// stripe_depth of them) and num_native_keys native keys (u64 each).
typedef struct {
    uint64_t total_blocks;
    uint64_t free_blocks;
    uint32_t flags;
    uint32_t stripe_breadth;
    uint16_t stripe_depth;
    uint16_t deprecated_num_mirrors;
    uint16_t device_flags;
    uint16_t deprecated_mirror_read_method;
    uint16_t multi_path_method;
    uint32_t stripe_clusters;
    char partname[256];
    uint32_t num_native_keys;
    uint64_t granted_reserved;
    uint64_t alloc_type_mask;
} TokenPartV2RD_t;
enum { TOKEN_PART_RD_FIXED = 344, TOKEN_PART_REPLY_ROOM = 832 };
constexpr auto TokenPartV2RDFields = [](auto &io, auto &p) {
    io.be64(p.total_blocks);
    io.be64(p.free_blocks);
    io.be32(p.flags);
    io.be32(p.stripe_breadth);
    io.be16(p.stripe_depth);
    io.be16(p.deprecated_num_mirrors);
    io.be16(p.device_flags);
    io.be16(p.deprecated_mirror_read_method);
    io.be16(p.multi_path_method);
    io.pad(2);
    io.be32(p.stripe_clusters);
    io.text(p.partname, sizeof p.partname);
    io.be32(p.num_native_keys);
    io.pad(4);
    io.be64(p.granted_reserved);
    io.be64(p.alloc_type_mask);
};

// ---------------------------------------------------------------------------
// Space requests.

// Preallocation; the type travels as the caller handed it (already in wire
// order), so the record keeps its bytes.
typedef struct {
    uint64_t file_cookie;
    uint64_t size;
    uint8_t type[8];
    uint64_t affinity;
} VopAllocSpaceH_t;
enum { VOP_ALLOCSPACE_H_SIZE = 64 };
constexpr auto VopAllocSpaceHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be64(q.size);
    io.bytes(q.type, sizeof q.type);
    io.be64(q.affinity);
    io.pad(8);
};

typedef struct {
    uint64_t file_cookie;
    uint64_t size;
    uint64_t oldsize;
    uint64_t offset;
    uint64_t affinity;
    uint16_t controlflags;
    uint16_t allocflags;
} VopAllocSpaceApiH_t;
enum { VOP_ALLOCSPACE_API_H_SIZE = 72, VOP_ALLOCSPACE_API_RD_SIZE = 96 };
constexpr auto VopAllocSpaceApiHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be64(q.size);
    io.be64(q.oldsize);
    io.be64(q.offset);
    io.be64(q.affinity);
    io.be16(q.controlflags);
    io.be16(q.allocflags);
    io.pad(4);
};
typedef struct {
    uint64_t size;
    uint64_t blocks;
    uint64_t offset;
    uint64_t fsblocks;
    TokenDataExtentRD_t ext;
    uint64_t allocd_size;
} VopAllocSpaceApiRD_t;
constexpr auto VopAllocSpaceApiRDFields = [](auto &io, auto &p) {
    io.be64(p.size);
    io.be64(p.blocks);
    io.be64(p.offset);
    io.be64(p.fsblocks);
    TokenDataExtentRDFields(io, p.ext);
    io.be64(p.allocd_size);
};

// Modify space: the kind of change travels in the header's extended error.
typedef struct {
    uint64_t file_cookie_a;
    uint64_t file_cookie_b;
    uint64_t froffset;
} VopModifySpaceH_t;
enum { VOP_MODIFYSPACE_H_SIZE = 56 };
constexpr auto VopModifySpaceHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie_a);
    io.be64(q.file_cookie_b);
    io.be64(q.froffset);
    io.pad(8);
};

typedef struct {
    uint64_t file_cookie;
    uint64_t frbytestart;
    uint64_t frbyteend;
} VopPunchHoleH_t;
enum { VOP_PUNCHHOLE_H_SIZE = 48, VOP_PUNCHHOLE_RD_SIZE = 32, VOP_PUNCHHOLE_API_RD_SIZE = 64 };
constexpr auto VopPunchHoleHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be64(q.frbytestart);
    io.be64(q.frbyteend);
};
typedef struct {
    uint64_t nblocks;
} VopPunchHoleRD_t;
constexpr auto VopPunchHoleRDFields = [](auto &io, auto &p) { io.be64(p.nblocks); };
typedef struct {
    uint64_t start;
    uint64_t end;
    uint64_t blksfreed;
    uint64_t fileblocks;
    uint64_t fsblocks;
} VopPunchHoleApiRD_t;
constexpr auto VopPunchHoleApiRDFields = [](auto &io, auto &p) {
    io.be64(p.start);
    io.be64(p.end);
    io.be64(p.blksfreed);
    io.be64(p.fileblocks);
    io.be64(p.fsblocks);
};

// Perfect fit: set carries the status, get answers with it.
typedef struct {
    uint64_t file_cookie;
    uint32_t status;
} VopPerfectFitH_t;
enum { VOP_PERFECTFIT_H_SIZE = 40, VOP_PERFECTFIT_RD_SIZE = 32 };
constexpr auto VopPerfectFitHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be32(q.status);
    io.pad(4);
};
typedef struct {
    uint32_t status;
} VopPerfectFitRD_t;
constexpr auto VopPerfectFitRDFields = [](auto &io, auto &p) {
    io.be32(p.status);
    io.pad(4);
};

// ---------------------------------------------------------------------------
// Bandwidth zone (one way) and the stripe-group I/O grant.
typedef struct {
    uint64_t file_cookie;
    uint32_t zone;
    uint32_t field;             // signed
    uint32_t fieldsz;
} FsmCfBwmH_t;
enum { FSM_CFBWM_H_SIZE = 48 };
constexpr auto FsmCfBwmHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be32(q.zone);
    io.be32(q.field);
    io.be32(q.fieldsz);
    io.pad(4);
};

typedef struct {
    uint32_t partition;
} FsmDataRequestPartH_t;
enum { FSM_DATAREQPART_H_SIZE = 32 };
constexpr auto FsmDataRequestPartHFields = [](auto &io, auto &q) {
    io.be32(q.partition);
    io.pad(4);
};
