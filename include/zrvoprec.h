// Node operation records of the manager protocol (class 0, type 9): the
// attribute record and the request and reply records of the node
// operations, each held natively and listed once as a field list
// (include/bytecodec.h) that the kernel client, the stand-in manager, the
// tests and the fuzz seeds all encode and decode through. Records sit behind
// the 24-byte header (include/zrfsmsg.h: zrfsmsg_put_body/zrfsmsg_get_body);
// every integer is big-endian; the *_SIZE constants are whole-message sizes
// (header included) up to the end of the fixed record, and a name or path
// data area follows where an operation carries one.
//
// Retry meaning on the wire: a request is answered once per cookie the engine
// gave it; status 255 carries a kernel error number in the extended error,
// and ZR_EAGAIN there (or from the engine) asks the caller to build and send
// the whole request again; nothing here is replayed by itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/bytecodec.h"
#include "include/zrtmspec.h"

// File types (filetype of the attribute records).
enum {
    VOP_FILETYPE_REG = 1,
    VOP_FILETYPE_DIR = 2,
    VOP_FILETYPE_BLK = 3,
    VOP_FILETYPE_CHR = 4,
    VOP_FILETYPE_LNK = 5,
    VOP_FILETYPE_FIFO = 6,
    VOP_FILETYPE_SOCK = 8,
    VOP_FILETYPE_DATA = 9,     // data-bearing object ordinary lookups skip
};

// Node attributes (120 bytes on the wire).
typedef struct {
    uint8_t filetype;
    uint8_t fsid;
    uint8_t attr_flags;
    uint8_t misc_flags;         // 0x1: device node (create)
    uint32_t events;
    uint32_t nchildren;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    uint64_t blocks;
    uint64_t seqno;             // attribute sequence number
    tmspec_t atime;
    tmspec_t ctime;
    tmspec_t mtime;
    uint32_t gen;
    uint32_t user_flags;
    uint64_t nt_sd_key;
    uint64_t affinity;          // also the device number of a special file
    uint64_t owner_zruuid;
    uint64_t project_zruuid;
    uint32_t nsubdirs;
    uint32_t crttime;
} VopGetattrV4D_t;
static_assert(sizeof(VopGetattrV4D_t) == 120, "attribute record is 120 bytes");
static_assert(offsetof(VopGetattrV4D_t, size) == 24 && offsetof(VopGetattrV4D_t, atime) == 48 &&
                  offsetof(VopGetattrV4D_t, gen) == 72 && offsetof(VopGetattrV4D_t, nsubdirs) == 112,
              "attribute record offsets");

// The older attribute record: the same fields up to project_zruuid.
typedef struct {
    uint8_t filetype;
    uint8_t fsid;
    uint8_t attr_flags;
    uint8_t misc_flags;
    uint32_t events;
    uint32_t nchildren;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    uint64_t blocks;
    uint64_t seqno;
    tmspec_t atime;
    tmspec_t ctime;
    tmspec_t mtime;
    uint32_t gen;
    uint32_t user_flags;
    uint64_t nt_sd_key;
    uint64_t affinity;
    uint64_t owner_zruuid;
    uint64_t project_zruuid;
} VopGetattrV2D_t;

enum { VOP_GETATTR_V4_SIZE = 120, VOP_GETATTR_V2_SIZE = 112 };

template <typename IO, typename A> inline void VopGetattrCommonFields(IO &io, A &a)
{
    io.u8(a.filetype);
    io.u8(a.fsid);
    io.u8(a.attr_flags);
    io.u8(a.misc_flags);
    io.be32(a.events);
    io.be32(a.nchildren);
    io.be32(a.mode);
    io.be32(a.uid);
    io.be32(a.gid);
    io.be64(a.size);
    io.be64(a.blocks);
    io.be64(a.seqno);
    io.be32(a.atime.tv_sec);
    io.be32(a.atime.tv_nsec);
    io.be32(a.ctime.tv_sec);
    io.be32(a.ctime.tv_nsec);
    io.be32(a.mtime.tv_sec);
    io.be32(a.mtime.tv_nsec);
    io.be32(a.gen);
    io.be32(a.user_flags);
    io.be64(a.nt_sd_key);
    io.be64(a.affinity);
    io.be64(a.owner_zruuid);
    io.be64(a.project_zruuid);
}
constexpr auto VopGetattrV4DFields = [](auto &io, auto &a) {
    VopGetattrCommonFields(io, a);
    io.be32(a.nsubdirs);
    io.be32(a.crttime);
};
constexpr auto VopGetattrV2DFields = [](auto &io, auto &a) { VopGetattrCommonFields(io, a); };

// ---------------------------------------------------------------------------
// Subtypes of the node operations.
enum {
    FSM_MSGTYPE_VOP = 9,
    VOP_SETATTR = 7,
    VOP_REMOVE_DIR = 8,
    VOP_REMOVE = 9,
    VOP_RENAME = 10,
    VOP_LINK = 11,
    VOP_OPEN = 13,
    VOP_CLOSE = 18,
    VOP_SYMLINK = 21,
    VOP_READLINK = 22,
    VOP_FULLPATH = 24,
    VOP_OPENRET = 41,
    VOP_GETATTR = 43,
    VOP_LOOKUP = 44,
    VOP_CREATE_V4 = 50,         // +1: a directory
    VOP_RESYNC = 56,
    VOP_CONTMOD = 57,
    VOP_TKNRET = 60,
    VOP_CREATE_V5 = 62,         // +1: a directory
    VOP_CLOSE_BLOCKLET = 64,
    VOP_CREATE_V6 = 71,         // +1: a directory
    VOP_FULLPATH_V2 = 73,
    VOP_SYMLINK_V2 = 74,
    VOP_RESYNC_V2 = 77,
    VOP_NAMEDSTREAM = 81,
};

// ---------------------------------------------------------------------------
// Lookup: the name with its terminator follows the request record.
typedef struct {
    uint64_t parent_cookie;
    uint32_t op_flags;          // 5, or 6 comparing names without case
    uint32_t lookup_flags;      // 1: the attributes are for a reference
} VopLookupH_t;
enum { VOP_LOOKUP_H_SIZE = 40 };
constexpr auto VopLookupHFields = [](auto &io, auto &q) {
    io.be64(q.parent_cookie);
    io.be32(q.op_flags);
    io.be32(q.lookup_flags);
};

typedef struct {
    uint64_t file_cookie;
    uint32_t partgroup;
    uint32_t lkup_idiext_flags; // not 0: the reply carries the first extent
    uint32_t op_flags;
    uint32_t crttime;
    uint64_t special_rdev;
    uint64_t native_format;
    uint64_t frblock;
    uint64_t base;
    uint64_t end;
    VopGetattrV4D_t attr;
    uint32_t VopLkUpRspVer;
    uint32_t VopLkUpNmOffset;
} VopLookupV5RD_t;
enum { VOP_LOOKUP_RD_SIZE = 216 };
constexpr auto VopLookupV5RDFields = [](auto &io, auto &p) {
    io.be64(p.file_cookie);
    io.be32(p.partgroup);
    io.be32(p.lkup_idiext_flags);
    io.be32(p.op_flags);
    io.be32(p.crttime);
    io.be64(p.special_rdev);
    io.be64(p.native_format);
    io.be64(p.frblock);
    io.be64(p.base);
    io.be64(p.end);
    VopGetattrV4DFields(io, p.attr);
    io.be32(p.VopLkUpRspVer);
    io.be32(p.VopLkUpNmOffset);
};

// Requests that name one node only: get attributes, read a symbolic link,
// the content-modified notice.
typedef struct {
    uint64_t file_cookie;
} VopCookieH_t;
enum { VOP_COOKIE_H_SIZE = 32 };
constexpr auto VopCookieHFields = [](auto &io, auto &q) { io.be64(q.file_cookie); };

// Get attributes: the reply is the attribute record.
enum { VOP_GETATTR_RD_SIZE = 24 + VOP_GETATTR_V4_SIZE };

// Bits of the set-attribute request's valid_mask (below): the fields it sets.
#define SA_MODE 0x1u
#define SA_UID 0x2u
#define SA_GID 0x4u
#define SA_SIZE 0x8u
#define SA_ATIME 0x10u
#define SA_MTIME 0x20u
#define SA_CTIME 0x40u
#define SA_FLAGS 0x80u
#define SA_EVENTS 0x100u
#define SA_SDKEY 0x200u
#define SA_SIZECHANGE 0x400u
#define SA_CRTTIME 0x800u
#define SA_CALLER 0x1000u

// Set attributes (host and wire carry the same fields; blocks and the two
// alignment fields are never taken and travel as zeros).
typedef struct {
    uint64_t file_cookie;
    uint8_t attr_flags;
    uint8_t align1;
    uint16_t align2;
    uint32_t crttime;
    uint32_t valid_mask;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    uint64_t blocks;
    tmspec_t atime;
    tmspec_t mtime;
    tmspec_t ctime;
    uint32_t events;
    uint32_t user_flags;
    uint64_t nt_sd_key;
} VopSetattrV2H_t;
enum { VOP_SETATTR_H_SIZE = 112, VOP_SETATTR_RD_SIZE = 32 };
constexpr auto VopSetattrV2HFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.u8(q.attr_flags);
    io.pad(3);
    io.be32(q.crttime);
    io.be32(q.valid_mask);
    io.be32(q.mode);
    io.be32(q.uid);
    io.be32(q.gid);
    io.be64(q.size);
    io.pad(8);
    io.be32(q.atime.tv_sec);
    io.be32(q.atime.tv_nsec);
    io.be32(q.mtime.tv_sec);
    io.be32(q.mtime.tv_nsec);
    io.be32(q.ctime.tv_sec);
    io.be32(q.ctime.tv_nsec);
    io.be32(q.events);
    io.be32(q.user_flags);
    io.be64(q.nt_sd_key);
};
typedef struct {
    uint64_t setattr_seqno;
} VopSetattrRD_t;
constexpr auto VopSetattrRDFields = [](auto &io, auto &p) { io.be64(p.setattr_seqno); };

// Resynchronisation: attributes and up to ten extents from a file block on.
typedef struct {
    uint64_t file_cookie;
    uint64_t base_frblock;
} VopGetResyncAttrH_t;
enum { VOP_RESYNC_H_SIZE = 40, VOP_RESYNC_RD_SIZE = 472, VOP_RESYNC_V2_RD_SIZE = 512, VOP_RESYNC_EXTENTS = 10 };
constexpr auto VopGetResyncAttrHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be64(q.base_frblock);
};
typedef struct {
    uint32_t flags;
    uint32_t sg;
    uint64_t frblock;
    uint64_t base;
    uint64_t end;
} VopExtentInfo_t;
typedef struct {
    VopGetattrV4D_t attr;
    uint32_t extent_count;
    uint32_t pad1;
    VopExtentInfo_t extent[VOP_RESYNC_EXTENTS];
    uint64_t modify_seqno;      // version 2 only
    uint64_t unused1;
    uint64_t unused2;
    uint64_t unused3;
    uint64_t unused4;
} VopGetResyncAttrV2D_t;
static_assert(sizeof(VopGetResyncAttrV2D_t) == 488, "resynchronisation record is 488 bytes");
template <typename IO, typename P> inline void VopGetResyncAttrV1Part(IO &io, P &p)
{
    VopGetattrV4DFields(io, p.attr);
    io.be32(p.extent_count);
    io.pad(4);
    for (auto &e : p.extent) {
        io.be32(e.flags);
        io.be32(e.sg);
        io.be64(e.frblock);
        io.be64(e.base);
        io.be64(e.end);
    }
}
constexpr auto VopGetResyncAttrV1DFields = [](auto &io, auto &p) { VopGetResyncAttrV1Part(io, p); };
constexpr auto VopGetResyncAttrV2DFields = [](auto &io, auto &p) {
    VopGetResyncAttrV1Part(io, p);
    io.be64(p.modify_seqno);
    io.pad(32);
};

// Open.
typedef struct {
    uint64_t file_cookie;
    uint16_t flags;
    uint8_t sharemode;
} VopOpenH_t;
enum { VOP_OPEN_H_SIZE = 40, VOP_OPEN_RD_SIZE = 72 };
constexpr auto VopOpenHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be16(q.flags);
    io.u8(q.sharemode);
    io.pad(5);
};
typedef struct {
    uint32_t partgroup;
    uint16_t flags;
    uint16_t shared_flags;      // 0x1 shared, 0x2 shared for writing
    uint64_t attr_seqno;
    uint64_t ocnseqno;
    uint64_t frblock;
    uint64_t base;
    uint64_t end;
} VopOpenRD_t;
constexpr auto VopOpenRDFields = [](auto &io, auto &p) {
    io.be32(p.partgroup);
    io.be16(p.flags);
    io.be16(p.shared_flags);
    io.be64(p.attr_seqno);
    io.be64(p.ocnseqno);
    io.be64(p.frblock);
    io.be64(p.base);
    io.be64(p.end);
};

// Close: the plain form, and the form that also carries the blocklet fence
// posts (offset and length).
typedef struct {
    uint64_t file_cookie;
    uint16_t flags;
    uint64_t size_at_close;
    uint64_t offset;
    uint64_t length;
} VopCloseH_t;
enum { VOP_CLOSE_H_SIZE = 48, VOP_CLOSE_BLOCKLET_H_SIZE = 64, VOP_CLOSE_RD_SIZE = 64 };
template <typename IO, typename Q> inline void VopCloseV2Part(IO &io, Q &q)
{
    io.be64(q.file_cookie);
    io.be16(q.flags);
    io.pad(6);
    io.be64(q.size_at_close);
}
constexpr auto VopCloseV2HFields = [](auto &io, auto &q) { VopCloseV2Part(io, q); };
constexpr auto VopCloseBlockletHFields = [](auto &io, auto &q) {
    VopCloseV2Part(io, q);
    io.be64(q.offset);
    io.be64(q.length);
};
// The reply begins with a header-shaped area of no use.
typedef struct {
    uint64_t file_cookie;
    uint16_t shared_flags;
} VopCloseRD_t;
constexpr auto VopCloseRDFields = [](auto &io, auto &p) {
    io.pad(24);
    io.be64(p.file_cookie);
    io.be16(p.shared_flags);
    io.pad(6);
};

// Open return (one way).
typedef struct {
    uint64_t or_cookie;
    uint16_t or_flags;
    uint8_t sharemode;
} VopOpenRetH_t;
enum { VOP_OPENRET_H_SIZE = 40 };
constexpr auto VopOpenRetHFields = [](auto &io, auto &q) {
    io.be64(q.or_cookie);
    io.be16(q.or_flags);
    io.u8(q.sharemode);
    io.pad(5);
};

// Token return (one way).
typedef struct {
    uint64_t tr_cookie;
    uint64_t tr_seqno;
} VopTknRetH_t;
enum { VOP_TKNRET_H_SIZE = 48 };
constexpr auto VopTknRetHFields = [](auto &io, auto &q) {
    io.be64(q.tr_cookie);
    io.be64(q.tr_seqno);
    io.pad(8);
};

// Create, versions 4 (72 bytes), 5 (88) and 6 (112); the name with its
// terminator follows. A re-create names the node the manager lost.
typedef struct {
    uint64_t parent_cookie;
    uint32_t file_modes;
    uint32_t euid;
    uint32_t egid;
    uint8_t attr_flags;         // 3 for a device node
    uint32_t op_flags;          // 1 / 6 (no case); re-create 9 / 14
    uint32_t crttime;
    uint64_t affinity;
    uint64_t nt_sd_key;
    tmspec_t ctime;             // from version 5
    uint16_t valid_mask;
    uint8_t sharemode;          // version 6
    uint64_t recreate_cookie;
    uint32_t recreate_gen;
    uint64_t recreate_lsn;
} VopCreateH_t;
enum { VOP_CREATE_V4_H_SIZE = 72, VOP_CREATE_V5_H_SIZE = 88, VOP_CREATE_V6_H_SIZE = 112 };
template <typename IO, typename Q> inline void VopCreateV4Part(IO &io, Q &q)
{
    io.be64(q.parent_cookie);
    io.be32(q.file_modes);
    io.be32(q.euid);
    io.be32(q.egid);
    io.u8(q.attr_flags);
    io.pad(3);
    io.be32(q.op_flags);
    io.be32(q.crttime);
    io.be64(q.affinity);
    io.be64(q.nt_sd_key);
}
constexpr auto VopCreateV4HFields = [](auto &io, auto &q) { VopCreateV4Part(io, q); };
constexpr auto VopCreateV5HFields = [](auto &io, auto &q) {
    VopCreateV4Part(io, q);
    io.be32(q.ctime.tv_sec);
    io.be32(q.ctime.tv_nsec);
    io.be16(q.valid_mask);
    io.pad(6);
};
constexpr auto VopCreateV6HFields = [](auto &io, auto &q) {
    VopCreateV4Part(io, q);
    io.be32(q.ctime.tv_sec);
    io.be32(q.ctime.tv_nsec);
    io.be16(q.valid_mask);
    io.u8(q.sharemode);
    io.pad(5);
    io.be64(q.recreate_cookie);
    io.be32(q.recreate_gen);
    io.pad(4);
    io.be64(q.recreate_lsn);
};
typedef struct {
    uint64_t file_cookie;
    uint32_t partgroup;
    uint32_t flags;             // 0x80000000: the create also opened the file
    uint64_t special_rdev;
    uint64_t native_format;
    uint64_t frblock;
    uint64_t base;
    uint64_t end;
    VopGetattrV2D_t attr;
    uint64_t last_synced_lsn;   // version 3 reply
    uint64_t this_create_lsn;
} VopCreateRD_t;
enum { VOP_CREATE_V2_RD_SIZE = 192, VOP_CREATE_V3_RD_SIZE = 224 };
template <typename IO, typename P> inline void VopCreateV2Part(IO &io, P &p)
{
    io.be64(p.file_cookie);
    io.be32(p.partgroup);
    io.be32(p.flags);
    io.be64(p.special_rdev);
    io.be64(p.native_format);
    io.be64(p.frblock);
    io.be64(p.base);
    io.be64(p.end);
    VopGetattrV2DFields(io, p.attr);
}
constexpr auto VopCreateV2RDFields = [](auto &io, auto &p) { VopCreateV2Part(io, p); };
constexpr auto VopCreateV3RDFields = [](auto &io, auto &p) {
    VopCreateV2Part(io, p);
    io.be64(p.last_synced_lsn);
    io.be64(p.this_create_lsn);
    io.pad(16);
};

// Remove, versions 1 and 2 (48 bytes) and 3 (64); the name follows.
typedef struct {
    uint64_t parent_cookie;
    uint32_t euid;
    uint32_t egid;
    uint32_t op_flags;
    uint32_t version;
    uint64_t cookie;            // version 3: the node removed
} VopRemoveH_t;
enum { VOP_REMOVE_H_SIZE = 48, VOP_REMOVE_V3_H_SIZE = 64, VOP_REMOVE_RD_SIZE = 280 };
template <typename IO, typename Q> inline void VopRemovePart(IO &io, Q &q)
{
    io.be64(q.parent_cookie);
    io.be32(q.euid);
    io.be32(q.egid);
    io.be32(q.op_flags);
    io.be32(q.version);
}
constexpr auto VopRemoveHFields = [](auto &io, auto &q) { VopRemovePart(io, q); };
constexpr auto VopRemoveHV3Fields = [](auto &io, auto &q) {
    VopRemovePart(io, q);
    io.be64(q.cookie);
    io.pad(8);
};
typedef struct {
    VopGetattrV4D_t parent_attrs;
    VopGetattrV4D_t target_attrs;
    uint32_t flags;             // 0x1: the manager closed the file
    uint32_t delete_error;
} VopRemoveRD_t;
constexpr auto VopRemoveRDFields = [](auto &io, auto &p) {
    VopGetattrV4DFields(io, p.parent_attrs);
    VopGetattrV4DFields(io, p.target_attrs);
    io.be32(p.flags);
    io.be32(p.delete_error);
    io.pad(8);
};

// Rename: the two names follow, each padded to a multiple of eight.
typedef struct {
    uint64_t from_parent_cookie;
    uint64_t to_parent_cookie;
    uint32_t euid;
    uint32_t egid;
    uint32_t op_flags;
    uint32_t version;
} VopRenameH_t;
enum { VOP_RENAME_H_SIZE = 56, VOP_RENAME_RD_SIZE = 400 };
constexpr auto VopRenameHFields = [](auto &io, auto &q) {
    io.be64(q.from_parent_cookie);
    io.be64(q.to_parent_cookie);
    io.be32(q.euid);
    io.be32(q.egid);
    io.be32(q.op_flags);
    io.be32(q.version);
};
typedef struct {
    VopGetattrV4D_t srcdir_attrs;
    VopGetattrV4D_t dstdir_attrs;
    VopGetattrV4D_t target_attrs;
} VopRenameRD_t;
constexpr auto VopRenameRDFields = [](auto &io, auto &p) {
    VopGetattrV4DFields(io, p.srcdir_attrs);
    VopGetattrV4DFields(io, p.dstdir_attrs);
    VopGetattrV4DFields(io, p.target_attrs);
    io.pad(16);
};

// Hard link: the new name follows.
typedef struct {
    uint64_t from_file_cookie;
    uint64_t to_parent_cookie;
    uint32_t euid;
    uint32_t egid;
    uint32_t op_flags;
} VopLinkH_t;
enum { VOP_LINK_H_SIZE = 56 };
constexpr auto VopLinkHFields = [](auto &io, auto &q) {
    io.be64(q.from_file_cookie);
    io.be64(q.to_parent_cookie);
    io.be32(q.euid);
    io.be32(q.egid);
    io.be32(q.op_flags);
    io.pad(4);
};

// Symbolic link, versions 1 (48 bytes) and 2 (72): the link name and the
// target follow, each padded to a multiple of eight.
typedef struct {
    uint64_t parent_cookie;
    uint32_t euid;
    uint32_t egid;
    uint32_t op_flags;          // 1 / 2 (no case); re-create 9 / 10
    uint32_t recreate_gen;      // version 2
    uint64_t recreate_cookie;
    uint64_t recreate_lsn;
} VopSymLinkH_t;
enum { VOP_SYMLINK_H_SIZE = 48, VOP_SYMLINK_V2_H_SIZE = 72, VOP_SYMLINK_RD_SIZE = 80 };
template <typename IO, typename Q> inline void VopSymLinkPart(IO &io, Q &q)
{
    io.be64(q.parent_cookie);
    io.be32(q.euid);
    io.be32(q.egid);
    io.be32(q.op_flags);
}
constexpr auto VopSymLinkHFields = [](auto &io, auto &q) {
    VopSymLinkPart(io, q);
    io.pad(4);
};
constexpr auto VopSymLinkV2HFields = [](auto &io, auto &q) {
    VopSymLinkPart(io, q);
    io.be32(q.recreate_gen);
    io.be64(q.recreate_cookie);
    io.be64(q.recreate_lsn);
    io.pad(8);
};
// The reply begins with a header-shaped area of no use.
typedef struct {
    uint64_t last_synced_lsn;
    uint64_t this_create_lsn;
    uint64_t cookie_out;
} VopSymLinkRD_t;
constexpr auto VopSymLinkRDFields = [](auto &io, auto &p) {
    io.pad(24);
    io.be64(p.last_synced_lsn);
    io.be64(p.this_create_lsn);
    io.be64(p.cookie_out);
    io.pad(8);
};

// Read a symbolic link: the reply's data area is the target text.
enum { VOP_READLINK_DATA = 352 };

// Full path of a node: the reply's data area is the path text, behind a
// 24-byte record in version 2.
typedef struct {
    uint64_t parent_cookie;
    uint64_t target_cookie;
    uint32_t op_flags;          // 1 / 2 (no case), +0x10 key wanted, +0x80 generation checked
    uint32_t target_gen;
} VopFullPathReverseH_t;
enum { VOP_FULLPATH_H_SIZE = 48, VOP_FULLPATH_DATA = 1024, VOP_FULLPATH_V2_DATA = 1048, VOP_FULLPATH_V2_RD = 24 };
constexpr auto VopFullPathReverseHFields = [](auto &io, auto &q) {
    io.be64(q.parent_cookie);
    io.be64(q.target_cookie);
    io.be32(q.op_flags);
    io.be32(q.target_gen);
};
typedef struct {
    uint64_t sdkey;
} VopFullPathReverseRDV2_t;
constexpr auto VopFullPathReverseRDV2Fields = [](auto &io, auto &p) {
    io.be64(p.sdkey);
    io.pad(16);
};

// Named streams: the name lives in a fixed field of 124 bytes.
enum { VOP_NAMEDSTREAM_NAMEMAX = 124, VOP_NAMEDSTREAM_H_SIZE = 184, VOP_NAMEDSTREAM_RD = 32 };
typedef struct {
    uint64_t file_cookie;
    uint16_t flags;
    uint8_t op;
    uint8_t namelen;
    uint8_t name[VOP_NAMEDSTREAM_NAMEMAX];
} VopNamedStreamH_t;
constexpr auto VopNamedStreamHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be16(q.flags);
    io.u8(q.op);
    io.u8(q.namelen);
    io.bytes(q.name, sizeof q.name);
    io.pad(24);
};
typedef struct {
    uint64_t file_cookie;
} VopNamedStreamD_t;
constexpr auto VopNamedStreamDFields = [](auto &io, auto &p) { io.be64(p.file_cookie); };

// Bytes a name or path area takes padded to a multiple of eight (with its
// terminator): (len + 8) rounded down to a multiple of eight.
constexpr uint32_t VopPad8(uint32_t len) { return (len + 8) & ~7u; }

// Byte-range lock requests (type 20). One request record for every subtype;
// set, clear, clear-all and the restore requests carry 81 zero bytes behind it.
enum {
    BRLOP_REQ_SIZE = 72,
    BRLOP_REQ_PAD = 81,
    BRLOP_STATUS_RD_SIZE = 24 + 8,
    BRLOP_GETLOCK_RD_SIZE = 24 + 48,
};
typedef struct {
    uint64_t filecookie;
    uint32_t flags;
    uint32_t type;
    uint64_t start;
    uint64_t end;
    uint64_t pid;
    uint64_t key;
} Brlop_setlockH_t;
constexpr auto BrlopSetlockHFields = [](auto &io, auto &q) {
    io.be64(q.filecookie);
    io.be32(q.flags);
    io.be32(q.type);
    io.be64(q.start);
    io.be64(q.end);
    io.be64(q.pid);
    io.be64(q.key);
};
// Byte-range lock grant (type 20, subtype 4): 72 bytes.
enum { BRLOP_ASYNC_SIZE = 72 };
typedef struct {
    uint64_t inodenum;
    uint32_t flags;
    uint32_t type;
    uint64_t start;
    uint64_t end;
    uint64_t pid;
    uint64_t key;
} Brlop_asyncRD_t;
constexpr auto BrlopAsyncRDFields = [](auto &io, auto &b) {
    io.be64(b.inodenum);
    io.be32(b.flags);
    io.be32(b.type);
    io.be64(b.start);
    io.be64(b.end);
    io.be64(b.pid);
    io.be64(b.key);
};
// Set and clear replies.
typedef struct {
    uint32_t status;
    uint32_t unused1;
} Brlop_setlockRD_t;
constexpr auto BrlopSetlockRDFields = [](auto &io, auto &p) {
    io.be32(p.status);
    io.be32(p.unused1);
};
typedef struct {
    uint32_t status;
    uint32_t type;
    uint64_t pid;
    uint64_t client;
    uint64_t start;
    uint64_t end;
    uint64_t key;
} Brlop_getlockRD_t;
constexpr auto BrlopGetlockRDFields = [](auto &io, auto &p) {
    io.be32(p.status);
    io.be32(p.type);
    io.be64(p.pid);
    io.be64(p.client);
    io.be64(p.start);
    io.be64(p.end);
    io.be64(p.key);
};
