// Records of the extended node requests (class 0, type 9): quotas,
// extended attributes, security descriptors, external representations,
// links, affinities, moving and swapping ranges, bulk create and bulk link,
// and a file's stripe layout. Each record is held natively and listed once
// as a field list (include/bytecodec.h) that the kernel client, the
// stand-in manager, the tests and the fuzz seeds all go through. Offsets
// count from the start of the message; integers are big-endian; the
// *_SIZE constants are whole-message sizes, header included.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "include/zrvoprec.h"

// Subtypes of the extended node requests.
enum {
    VOP_EXTATTR = 17,
    VOP_AFFINITY_API = 29,
    VOP_GETNTSD = 30,
    VOP_SETNTSD = 31,
    VOP_SWAPEXTENTS = 34,
    VOP_GETQUOTA = 35,
    VOP_SETQUOTA = 36,
    VOP_BULKCREATE = 38,
    VOP_AFFINITYLIST_API = 46,
    VOP_XATTR = 54,
    VOP_GETLINKINFO = 58,
    VOP_SETEXTREP = 65,
    VOP_GETEXTREP = 66,
    VOP_SETEXTREP_TRUNC = 67,
    VOP_SWAPRANGE = 68,
    VOP_BULKLINK = 69,
    VOP_MOVERANGE = 70,
    VOP_GETQUOTA_V2 = 75,
    VOP_DIRQUOTA = 76,
    VOP_XATTR_COMPACT = 80,
};

// ---------------------------------------------------------------------------
// Quota records (80 bytes each), also carried by the data token's reply.

typedef struct {
    uint64_t userq_zruuid;
    uint64_t userq_softlimit;
    uint64_t userq_hardlimit;
    uint64_t userq_cursize;
    uint32_t userq_timeout;
    uint32_t userq_timelimit;
    uint64_t projq_zruuid;
    uint64_t projq_softlimit;
    uint64_t projq_hardlimit;
    uint64_t projq_cursize;
    uint32_t projq_timeout;
    uint32_t projq_timelimit;
} VopGetquotaD_t;
enum { VOP_GETQUOTA_D_LEN = 80 };
constexpr auto VopGetquotaDFields = [](auto &io, auto &q) {
    io.be64(q.userq_zruuid);
    io.be64(q.userq_softlimit);
    io.be64(q.userq_hardlimit);
    io.be64(q.userq_cursize);
    io.be32(q.userq_timeout);
    io.be32(q.userq_timelimit);
    io.be64(q.projq_zruuid);
    io.be64(q.projq_softlimit);
    io.be64(q.projq_hardlimit);
    io.be64(q.projq_cursize);
    io.be32(q.projq_timeout);
    io.be32(q.projq_timelimit);
};

// One quota of any kind; dq_pad travels but is never taken.
typedef struct {
    uint8_t dq_type;            // 'U', 'G', 'D', 'F' (or another letter of the manager's)
    uint8_t dq_pad1;
    uint16_t dq_pad2;
    uint32_t dq_pad3;
    uint64_t dq_zruuid;
    uint64_t dq_softlimit;
    uint64_t dq_hardlimit;
    uint64_t dq_cursize;
    uint32_t dq_timeout;
    uint32_t dq_timelimit;
    uint64_t dq_pad[4];
} VopGetquotaV2D_t;
enum { VOP_GETQUOTA_V2D_LEN = 80, VOP_GETQUOTA_V2_COUNT = 4 };
constexpr auto VopGetquotaV2DFields = [](auto &io, auto &q) {
    io.u8(q.dq_type);
    io.u8(q.dq_pad1);
    io.be16(q.dq_pad2);
    io.be32(q.dq_pad3);
    io.be64(q.dq_zruuid);
    io.be64(q.dq_softlimit);
    io.be64(q.dq_hardlimit);
    io.be64(q.dq_cursize);
    io.be32(q.dq_timeout);
    io.be32(q.dq_timelimit);
    for (auto &p : q.dq_pad)
        io.untaken64(p);
};


// Quota query: by cookie, user or group id or security-descriptor key
// (qt_key), or by user or group name (qt_name).
typedef struct {
    uint32_t qt_lookuptype;
    uint64_t qt_key;
    char qt_name[256];
} VopGetquotaH_t;
enum { VOP_GETQUOTA_H_SIZE = 296, VOP_GETQUOTA_RD_BODY = 400 };
constexpr auto VopGetquotaHFields = [](auto &io, auto &q) {
    io.be32(q.qt_lookuptype);
    io.pad(4);
    io.be64(q.qt_key);
    io.text(q.qt_name, sizeof q.qt_name);
};
// The reply: the user and project record, then (version 2) four records of
// any kind.
typedef struct {
    VopGetquotaD_t v1;
    VopGetquotaV2D_t v2[VOP_GETQUOTA_V2_COUNT];
} VopGetquotaRD_t;
constexpr auto VopGetquotaV1RDFields = [](auto &io, auto &p) { VopGetquotaDFields(io, p.v1); };
constexpr auto VopGetquotaV2RDFields = [](auto &io, auto &p) {
    VopGetquotaDFields(io, p.v1);
    for (auto &d : p.v2)
        VopGetquotaV2DFields(io, d);
};

typedef struct {
    char qt_name[256];
    uint32_t qt_type;           // the type letter, sign-extended
    uint32_t qt_timelimit;
    uint64_t qt_softlimit;
    uint64_t qt_hardlimit;
} VopSetquotaH_t;
enum { VOP_SETQUOTA_H_SIZE = 304 };
constexpr auto VopSetquotaHFields = [](auto &io, auto &q) {
    io.text(q.qt_name, sizeof q.qt_name);
    io.be32(q.qt_type);
    io.be32(q.qt_timelimit);
    io.be64(q.qt_softlimit);
    io.be64(q.qt_hardlimit);
};

typedef struct {
    uint64_t did;
    uint32_t command;
} VopDirquotaH_t;
enum { VOP_DIRQUOTA_H_SIZE = 72, VOP_DIRQUOTA_RD_SIZE = 88 };
constexpr auto VopDirquotaHFields = [](auto &io, auto &q) {
    io.be64(q.did);
    io.be32(q.command);
    io.pad(36);
};
// The reply begins with a header-shaped area of no use.
typedef struct {
    uint32_t vop_error;
} VopDirquotaRD_t;
constexpr auto VopDirquotaRDFields = [](auto &io, auto &p) {
    io.pad(24);
    io.be32(p.vop_error);
    io.pad(36);
};

// ---------------------------------------------------------------------------
// Extended attributes. The record's place R in the message depends on the
// mount: at the message's first byte (its first 24 bytes are the header),
// or behind a 24-byte area of zeros. Its head lies at R + 24; the name
// follows at R + 40. In the fixed form the name has an 8-byte field, the
// value a 1024-byte field at R + 48 and the modification time sits at
// R + 1072; in the compact form the value follows the name and the time the
// value.
typedef struct {
    uint64_t file_cookie;
    uint8_t xattr_function;     // 0 get, 1 set, 2 remove, 3 list
    uint8_t xattr_key_type;
    uint16_t xattr_flags;
    uint16_t xattr_name_len;
    uint16_t xattr_data_len;
} VopXattrHead_t;
enum {
    VOP_XATTR_HEAD = 24,          // from R
    VOP_XATTR_NAME = 40,
    VOP_XATTR_FIXED_NAME_LEN = 8,
    VOP_XATTR_FIXED_DATA = 48,
    VOP_XATTR_FIXED_DATA_LEN = 1024,
    VOP_XATTR_FIXED_MTIME = 1072,
    VOP_XATTR_FIXED_SIZE = 1080,
    VOP_XATTR_VALUE_MAX = 7168,
    VOP_XATTR_NAME_MAX = 125,
};
constexpr auto VopXattrHeadFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.u8(q.xattr_function);
    io.u8(q.xattr_key_type);
    io.be16(q.xattr_flags);
    io.be16(q.xattr_name_len);
    io.be16(q.xattr_data_len);
};

// Security descriptors: the key (its upper 32 bits the descriptor's length)
// and, in a set, the descriptor from byte 32; a get's reply carries the
// descriptor from byte 24.
typedef struct {
    uint64_t ntsec_key;
} VopGetSetNTSecurityH_t;
enum { VOP_NTSD_H_SIZE = 32 };
constexpr auto VopGetSetNTSecurityHFields = [](auto &io, auto &q) { io.be64(q.ntsec_key); };

// External representations.
enum { VOP_EXTREP_KEYNAME = 32, VOP_EXTREP_DATA = 64 };
typedef struct {
    uint64_t file_cookie;
    uint64_t file_offset;
    uint64_t length;
    char key_name[VOP_EXTREP_KEYNAME];
    uint32_t data_len;
} VopGetExternalRepH_t;
enum { VOP_GETEXTREP_H_SIZE = 88, VOP_GETEXTREP_RD_FIXED = 32, VOP_EXTREP_ENTRY_HEAD = 32 };
constexpr auto VopGetExternalRepHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be64(q.file_offset);
    io.be64(q.length);
    io.text(q.key_name, sizeof q.key_name);
    io.be32(q.data_len);
    io.pad(4);
};
typedef struct {
    uint32_t data_len;
    uint32_t entry_len;
} VopGetExternalRepR_t;
constexpr auto VopGetExternalRepRFields = [](auto &io, auto &p) {
    io.be32(p.data_len);
    io.be32(p.entry_len);
};
// The head of one entry (the data follow, padded to a multiple of eight).
typedef struct {
    uint64_t entry_offset;
    uint64_t entry_end;
    uint64_t rep_offset;
    uint16_t rep_flags;
} VopExtRepEntry_t;
constexpr auto VopExtRepEntryFields = [](auto &io, auto &e) {
    io.be64(e.entry_offset);
    io.be64(e.entry_end);
    io.be64(e.rep_offset);
    io.be16(e.rep_flags);
    io.pad(6);
};
typedef struct {
    uint64_t file_cookie;
    uint64_t file_offset;
    uint64_t data_offset;
    uint64_t length;
    char key_name[VOP_EXTREP_KEYNAME];
    uint32_t entry_flags;
    uint32_t data_len;
    uint8_t data[VOP_EXTREP_DATA];
    uint32_t op_flags;
    uint8_t split_data[VOP_EXTREP_DATA];
} VopSetExternalRepH_t;
enum { VOP_SETEXTREP_H_SIZE = 232 };
constexpr auto VopSetExternalRepHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be64(q.file_offset);
    io.be64(q.data_offset);
    io.be64(q.length);
    io.text(q.key_name, sizeof q.key_name);
    io.be32(q.entry_flags);
    io.be32(q.data_len);
    io.bytes(q.data, sizeof q.data);
    io.be32(q.op_flags);
    io.bytes(q.split_data, sizeof q.split_data);
    io.pad(4);
};

// Links of a file: a descriptor travels unchanged both ways (its parent
// cookie stays in wire byte order).
enum { VOP_LINKDESC_LEN = 264 };
typedef struct {
    uint64_t parent_cookie;
    char name[256];
} LinkDescriptor_t;
typedef struct {
    uint64_t file_cookie;
    uint32_t flags;             // 1: the first link
} VopGetLinkInfoH_t;
enum { VOP_GETLINKINFO_H_SIZE = 40 };
constexpr auto VopGetLinkInfoHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be32(q.flags);
    io.pad(4);
};

// Affinities.
typedef struct {
    uint32_t flags;             // 0x1 get, 0x2 set
    uint64_t file_cookie;
    uint64_t affinity;
} VopAffinityApiH_t;
enum { VOP_AFFINITY_H_SIZE = 48, VOP_AFFINITY_RD_SIZE = 32 };
constexpr auto VopAffinityApiHFields = [](auto &io, auto &q) {
    io.be32(q.flags);
    io.pad(4);
    io.be64(q.file_cookie);
    io.be64(q.affinity);
};
typedef struct {
    uint64_t affinity;
} VopAffinityApiRD_t;
constexpr auto VopAffinityApiRDFields = [](auto &io, auto &p) { io.be64(p.affinity); };
// The list's keys travel and reach the caller in wire byte order.
enum { VOP_AFFINITY_LIST_MAX = 255, VOP_AFFINITYLIST_RD_SIZE = 24 + 2048 };
typedef struct {
    uint32_t num_keys;
    uint8_t affinity_keys[8 * VOP_AFFINITY_LIST_MAX];
} VopGetAffinityListApiRD_t;
constexpr auto VopGetAffinityListApiRDFields = [](auto &io, auto &p) {
    io.be32(p.num_keys);
    io.pad(4);
    io.bytes(p.affinity_keys, sizeof p.affinity_keys);
};

// Moving and swapping ranges and extents.
typedef struct {
    uint64_t source_cookie;
    uint64_t target_cookie;
    uint64_t source_froffset;
    uint64_t target_froffset;
    uint64_t length;
    tmspec_t source_msec;
    tmspec_t target_msec;
    uint32_t euid;
    uint32_t egid;
    uint32_t flags;
} VopMoveRangeH_t;
enum { VOP_MOVERANGE_H_SIZE = 112, VOP_MOVERANGE_RD_SIZE = 272 };
constexpr auto VopMoveRangeHFields = [](auto &io, auto &q) {
    io.be64(q.source_cookie);
    io.be64(q.target_cookie);
    io.be64(q.source_froffset);
    io.be64(q.target_froffset);
    io.be64(q.length);
    io.be32(q.source_msec.tv_sec);
    io.be32(q.source_msec.tv_nsec);
    io.be32(q.target_msec.tv_sec);
    io.be32(q.target_msec.tv_nsec);
    io.be32(q.euid);
    io.be32(q.egid);
    io.be32(q.flags);
    io.pad(20);
};
typedef struct {
    VopGetattrV4D_t source_attrs;
    VopGetattrV4D_t target_attrs;
    uint64_t next_offset;
} VopMoveRangeRD_t;
constexpr auto VopMoveRangeRDFields = [](auto &io, auto &p) {
    VopGetattrV4DFields(io, p.source_attrs);
    VopGetattrV4DFields(io, p.target_attrs);
    io.be64(p.next_offset);
};
typedef struct {
    uint64_t primary_cookie;
    uint64_t temp_cookie;
    uint64_t fr_offset;
    uint64_t length;
    tmspec_t msec;
    uint32_t euid;
    uint32_t egid;
    uint32_t flags;
} VopSwapRangeH_t;
enum { VOP_SWAPRANGE_H_SIZE = 80, VOP_SWAPRANGE_RD_SIZE = 40 };
constexpr auto VopSwapRangeHFields = [](auto &io, auto &q) {
    io.be64(q.primary_cookie);
    io.be64(q.temp_cookie);
    io.be64(q.fr_offset);
    io.be64(q.length);
    io.be32(q.msec.tv_sec);
    io.be32(q.msec.tv_nsec);
    io.be32(q.euid);
    io.be32(q.egid);
    io.be32(q.flags);
    io.pad(4);
};
typedef struct {
    uint64_t nblocks;
    uint64_t next_offset;
} VopSwapRangeRD_t;
constexpr auto VopSwapRangeRDFields = [](auto &io, auto &p) {
    io.be64(p.nblocks);
    io.be64(p.next_offset);
};
typedef struct {
    uint64_t primary_cookie;
    uint64_t temp_cookie;
    uint32_t euid;
    uint32_t egid;
    uint32_t msec;
} VopSwapExtentsH_t;
enum { VOP_SWAPEXTENTS_H_SIZE = 56, VOP_SWAPEXTENTS_RD_SIZE = 32 };
constexpr auto VopSwapExtentsHFields = [](auto &io, auto &q) {
    io.be64(q.primary_cookie);
    io.be64(q.temp_cookie);
    io.be32(q.euid);
    io.be32(q.egid);
    io.be32(q.msec);
    io.pad(4);
};
typedef struct {
    uint64_t nblocks;
} VopSwapExtentsRD_t;
constexpr auto VopSwapExtentsRDFields = [](auto &io, auto &p) { io.be64(p.nblocks); };

// Bulk create: the record, then one entry per file, each of 256 bytes and
// its name (terminated, padded to a multiple of eight); the reply holds one
// VopCreateV2RD (168 bytes) per file from byte 24.
enum {
    VOP_BULK_MAX = 65536,
    VOP_BULKCREATE_H_SIZE = 80,
    VOP_BULKCREATE_D_FIXED = 256,
    VOP_BULKCREATE_D_COST = 264,      // per file in the size bound, with the name's own share
    VOP_BULKCREATE_RD_PER_FILE = 168,
    VOP_BULKCREATE_DM_DATA = 128,
};
typedef struct {
    uint64_t parent_cookie;
    uint32_t bulk_create_count;
    uint32_t bulk_create_msgsize;
    uint32_t bulk_create_flags;
    uint32_t op_flags;
} VopBulkCreateH_t;
constexpr auto VopBulkCreateHFields = [](auto &io, auto &q) {
    io.be64(q.parent_cookie);
    io.be32(q.bulk_create_count);
    io.be32(q.bulk_create_msgsize);
    io.be32(q.bulk_create_flags);
    io.be32(q.op_flags);
    io.pad(32);
};
typedef struct {
    uint32_t bulk_create_next;
    uint32_t bulk_create_alloc_flags;
    uint32_t bulk_create_file_modes;
    uint16_t bulk_create_attr_flags;
    uint8_t bulk_create_filetype;
    uint32_t bulk_create_euid;
    uint32_t bulk_create_egid;
    uint64_t bulk_create_size;
    uint64_t bulk_create_allocsize;
    uint32_t bulk_create_mtime_sec;
    uint32_t bulk_create_mtime_nsec;
    uint32_t bulk_create_ctime_sec;
    uint32_t bulk_create_ctime_nsec;
    uint64_t bulk_create_affinity;
    uint64_t bulk_create_ntsd_key;
    uint64_t bulk_create_dm_eventset;
    uint8_t bulk_create_dm_attr_name[8];
    uint16_t bulk_create_dm_attr_data_len;
    uint8_t bulk_create_dm_attr_data[VOP_BULKCREATE_DM_DATA];
} VopBulkCreateD_t;
constexpr auto VopBulkCreateDFields = [](auto &io, auto &d) {
    io.be32(d.bulk_create_next);
    io.be32(d.bulk_create_alloc_flags);
    io.be32(d.bulk_create_file_modes);
    io.be16(d.bulk_create_attr_flags);
    io.u8(d.bulk_create_filetype);
    io.pad(1);
    io.be32(d.bulk_create_euid);
    io.be32(d.bulk_create_egid);
    io.be64(d.bulk_create_size);
    io.be64(d.bulk_create_allocsize);
    io.be32(d.bulk_create_mtime_sec);
    io.be32(d.bulk_create_mtime_nsec);
    io.be32(d.bulk_create_ctime_sec);
    io.be32(d.bulk_create_ctime_nsec);
    io.be64(d.bulk_create_affinity);
    io.be64(d.bulk_create_ntsd_key);
    io.be64(d.bulk_create_dm_eventset);
    io.bytes(d.bulk_create_dm_attr_name, sizeof d.bulk_create_dm_attr_name);
    io.be16(d.bulk_create_dm_attr_data_len);
    io.pad(6);
    io.bytes(d.bulk_create_dm_attr_data, sizeof d.bulk_create_dm_attr_data);
    io.pad(32);
};

// Bulk link: the record, then one entry per link, each of 16 bytes and its
// name (terminated, padded to a multiple of eight).
enum { VOP_BULKLINK_H_SIZE = 56, VOP_BULKLINK_D_FIXED = 16, VOP_BULKLINK_D_COST = 24, VOP_BULKLINK_RD_SIZE = 144 };
typedef struct {
    uint64_t parent_cookie;
    uint32_t count;
    uint32_t msgsize;
    uint32_t flags;
    uint32_t op_flags;
    uint32_t euid;
    uint32_t egid;
} VopBulkLinkH_t;
constexpr auto VopBulkLinkHFields = [](auto &io, auto &q) {
    io.be64(q.parent_cookie);
    io.be32(q.count);
    io.be32(q.msgsize);
    io.be32(q.flags);
    io.be32(q.op_flags);
    io.be32(q.euid);
    io.be32(q.egid);
};
typedef struct {
    uint32_t bl_next;
    uint16_t bl_flags;
    uint64_t bl_cookie;
} VopBulkLinkD_t;
constexpr auto VopBulkLinkDFields = [](auto &io, auto &d) {
    io.be32(d.bl_next);
    io.be16(d.bl_flags);
    io.pad(2);
    io.be64(d.bl_cookie);
};

// A file's stripe layout; native_format travels in wire byte order.
enum { VOP_EXTATTR_H_SIZE = 32, VOP_EXTATTR_RD_SIZE = 72 };
typedef struct {
    uint8_t native_format[8];
    uint64_t native_attributes;
    uint64_t special_rdev;
    uint32_t stripe_depth;
    uint32_t stripe_breadth;
    uint32_t stripe_clusters;
} VopExtAttrRD_t;
constexpr auto VopExtAttrRDFields = [](auto &io, auto &p) {
    io.bytes(p.native_format, sizeof p.native_format);
    io.be64(p.native_attributes);
    io.be64(p.special_rdev);
    io.pad(8);
    io.be32(p.stripe_depth);
    io.be32(p.stripe_breadth);
    io.be32(p.stripe_clusters);
    io.pad(4);
};
