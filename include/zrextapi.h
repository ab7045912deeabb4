// The per-file requests of the kernel client (the external API): request
// numbers and request records, one definition for the user-space wrappers
// (extapi/) and the kernel's dispatcher.
//
// A request is an ioctl on an open file or directory of a mounted file
// system. Its number is plain: an interface version (10 to 15) shifted left
// by 8 bits ORed with a function number, no direction or size bits. Its
// argument is the address of the record, or null for requests without one.
// The kernel copies exactly the record's size in, and a reply back over the
// same storage; records that name further caller buffers carry them as
// ZrUserAddr_t, into which the kernel writes directly.
//
// The records cross between a process and the kernel of one host, so every
// integer is in host byte order (affinity keys excepted: they travel as
// their big-endian image) and the in-memory layout is the interface: sizes
// and offsets are pinned below. Padding fields are part of the format and
// are ignored on input.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/zrtmspec.h"

// A caller's buffer inside a record: its address as a 64-bit integer.
typedef uint64_t ZrUserAddr_t;

#define ZREXT_ASSERT_SIZE(T, n) static_assert(sizeof(T) == (n), #T " size")
#define ZREXT_ASSERT_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset")

// ---------------------------------------------------------------------------
// Request numbers (versions 10 to 15).

enum : uint32_t {
    F_ALLOCSPACE = 0xA00,
    F_PUNCHHOLE = 0xA01,
    F_GETSGNAME = 0xA02,
    F_ENABLERTIO = 0xA04,
    F_DISABLERTIO = 0xA05,
    F_SETCONCWRITE = 0xA06,
    F_CLEARCONCWRITE = 0xA07,
    F_ZRSTAT = 0xA08,
    F_GETAFFINITY = 0xA0A,
    F_SWAPEXTENTS = 0xA0B,
    F_GETPHYSLOC = 0xA0C,
    F_SETRDHOLEFAIL = 0xA0D,
    F_CLEARRDHOLEFAIL = 0xA0E,
    F_GETRTIO = 0xA0F,
    F_SETAFFINITY = 0xA10,
    F_SETQUOTA = 0xA13,
    F_GETQUOTA = 0xA14,
    F_GETPERFECTFITSTATUS = 0xA16,
    F_LOADEXTENTS = 0xA17,
    F_OPENSTAT = 0xA18,
    F_BULKCREATE = 0xA19,
    F_BULKFLUSH = 0xA1A,
    F_GETCLIENTQOS = 0xA1B,
    F_SETFILESIZE = 0xA1C,
    F_STATPLUS = 0xA1D,
    F_STATFS = 0xA1E,
    F_VERIFYALLOC = 0xA1F,
    F_SETPERFECTFITSTATUS = 0xA20,
    F_GETAFFINITYLIST = 0xA21,
    F_GETLINKINFO = 0xA24,
    F_ATOMICSETXATTR = 0xA25,
    F_GETRTIO_V3 = 0xA27,
    F_GETCLIENTQOS_V3 = 0xA28,
    F_SETERRINJECTION = 0xA29,
    F_CLEARERRINJECTION = 0xA30,
    F_SETRTIO = 0xB03,
    F_GETEXTLIST = 0xB09,
    F_GETVERINFO = 0xB12,
    F_GETDISKINFO = 0xB15,
    F_GETSGINFO = 0xC11,
    F_GETFSNAME = 0xD22,
    F_SETEXTERNALREP = 0xD31,
    F_GETEXTERNALREP = 0xD32,
    F_RMEXTERNALREP = 0xD33,
    F_RUNEVENTCMD = 0xD34,
    F_SWAPRANGE = 0xD35,
    F_EXTENDEDSTAT = 0xD36,
    F_GETNTSECURITY = 0xD37,
    F_SETNTSECURITY = 0xD38,
    F_SETINGESTPARAM = 0xD39,
    F_GETALLOCATEDRANGE = 0xD40,
    F_RETRIEVEFILE = 0xD41,
    F_SETFENCEPOSTS = 0xD43,
    F_BULKLINK = 0xD44,
    F_MOVERANGE = 0xD45,
    F_CHECKLATENCY = 0xE46,
    F_DIRQUOTA = 0xE47,
    F_GETFULLPATH = 0xE48,
    F_GETNTATTRIBUTES = 0xF49,
    F_SETNTATTRIBUTES = 0xF4A,
    F_GETNTCREATETIME = 0xF4B,
    F_SETNTCREATETIME = 0xF4C,
};

// Text fields.
#define ZREXT_NAME_SIZE 256         // quota, stripe-group, file-system and link names
#define ZREXT_KEYNAME_SIZE 32       // external-representation entry names
#define ZREXT_XATTR_NAME_SIZE 16    // "user." and the name, terminated
#define ZREXT_XATTR_DATA_MAX 1024
#define ZREXT_PATH_MAX 1024         // the longest full path the kernel answers

// ---------------------------------------------------------------------------
// Space, extents and layout.

typedef struct {
    uint64_t aq_size;               // bytes wanted
    uint64_t aq_offset;             // file offset
    uint64_t aq_affinitykey;        // with aq_flags 0x8
    uint32_t aq_flags;
    uint32_t aq_pad1;
} AllocSpaceReq_t;
typedef struct {
    uint64_t ar_size;               // bytes allocated
    uint64_t ar_offset;             // where
} AllocSpaceReply_t;
typedef union {
    AllocSpaceReq_t req;
    AllocSpaceReply_t reply;
} AllocSpaceReqReply_t;
ZREXT_ASSERT_SIZE(AllocSpaceReq_t, 32);
ZREXT_ASSERT_AT(AllocSpaceReq_t, aq_offset, 8);
ZREXT_ASSERT_AT(AllocSpaceReq_t, aq_affinitykey, 16);
ZREXT_ASSERT_AT(AllocSpaceReq_t, aq_flags, 24);
ZREXT_ASSERT_SIZE(AllocSpaceReply_t, 16);
ZREXT_ASSERT_AT(AllocSpaceReply_t, ar_offset, 8);
ZREXT_ASSERT_SIZE(AllocSpaceReqReply_t, 32);

typedef struct {
    uint64_t vq_size;
    uint64_t vq_offset;
    uint32_t vq_flags;
    uint32_t vq_pad1;
} VerifyAllocReq_t;
ZREXT_ASSERT_SIZE(VerifyAllocReq_t, 24);
ZREXT_ASSERT_AT(VerifyAllocReq_t, vq_offset, 8);
ZREXT_ASSERT_AT(VerifyAllocReq_t, vq_flags, 16);

typedef struct {
    uint64_t lq_size;               // 0: to the end of the file
    uint64_t lq_offset;
    uint32_t lq_pad1;
    uint32_t lq_pad2;
} LoadExtReq_t;
ZREXT_ASSERT_SIZE(LoadExtReq_t, 24);
ZREXT_ASSERT_AT(LoadExtReq_t, lq_offset, 8);

typedef struct {
    uint64_t aq_size;               // length to search; 0 looks up nothing
    uint64_t aq_offset;
    uint32_t aq_flags;
    uint32_t aq_pad1;
} GetAllocatedRangeReq_t;
typedef struct {
    uint64_t ar_size;               // the allocated run found
    uint64_t ar_offset;
    uint32_t ar_more;               // 1: more allocated data follows in the range
    uint32_t aq_pad1;
} GetAllocatedRangeReply_t;
typedef union {
    GetAllocatedRangeReq_t req;
    GetAllocatedRangeReply_t reply;
} GetAllocatedRangeReqReply_t;
ZREXT_ASSERT_SIZE(GetAllocatedRangeReq_t, 24);
ZREXT_ASSERT_AT(GetAllocatedRangeReq_t, aq_offset, 8);
ZREXT_ASSERT_AT(GetAllocatedRangeReq_t, aq_flags, 16);
ZREXT_ASSERT_SIZE(GetAllocatedRangeReply_t, 24);
ZREXT_ASSERT_AT(GetAllocatedRangeReply_t, ar_offset, 8);
ZREXT_ASSERT_AT(GetAllocatedRangeReply_t, ar_more, 16);
ZREXT_ASSERT_SIZE(GetAllocatedRangeReqReply_t, 24);

typedef struct {
    uint64_t pq_start;
    uint64_t pq_end;
} PunchHoleReq_t;
typedef struct {
    uint64_t pr_start;              // the range the manager freed
    uint64_t pr_end;
    uint64_t pr_nblks;              // the file's blocks afterwards
    uint64_t pr_blksfreed;
} PunchHoleReply_t;
typedef union {
    PunchHoleReq_t req;
    PunchHoleReply_t reply;
} PunchHoleReqReply_t;
ZREXT_ASSERT_SIZE(PunchHoleReq_t, 16);
ZREXT_ASSERT_AT(PunchHoleReq_t, pq_end, 8);
ZREXT_ASSERT_SIZE(PunchHoleReply_t, 32);
ZREXT_ASSERT_AT(PunchHoleReply_t, pr_end, 8);
ZREXT_ASSERT_AT(PunchHoleReply_t, pr_nblks, 16);
ZREXT_ASSERT_AT(PunchHoleReply_t, pr_blksfreed, 24);
ZREXT_ASSERT_SIZE(PunchHoleReqReply_t, 32);

typedef struct {
    uint64_t sq_size;
} SetFileSizeReq_t;
ZREXT_ASSERT_SIZE(SetFileSizeReq_t, 8);

typedef struct {
    uint64_t ex_frbase;             // file offset of the extent, bytes
    uint64_t ex_base;               // first byte on the stripe group
    uint64_t ex_end;                // last byte on the stripe group
    uint32_t ex_sg;
    uint32_t ex_depth;
} ZrExternalExtent_t;
ZREXT_ASSERT_SIZE(ZrExternalExtent_t, 32);
ZREXT_ASSERT_AT(ZrExternalExtent_t, ex_base, 8);
ZREXT_ASSERT_AT(ZrExternalExtent_t, ex_end, 16);
ZREXT_ASSERT_AT(ZrExternalExtent_t, ex_sg, 24);
ZREXT_ASSERT_AT(ZrExternalExtent_t, ex_depth, 28);

typedef struct {
    uint64_t gq_startfrbase;        // file offset to start at
    uint32_t gq_numbufs;            // entries the array holds
    uint32_t gq_pad1;
    ZrUserAddr_t gq_buf;            // ZrExternalExtent_t[gq_numbufs]
} GetExtListReq_t;
typedef struct {
    uint32_t gr_numreturned;
    uint32_t gr_pad;
} GetExtListReply_t;
typedef union {
    GetExtListReq_t req;
    GetExtListReply_t reply;
} GetExtListReqReply_t;
ZREXT_ASSERT_SIZE(GetExtListReq_t, 24);
ZREXT_ASSERT_AT(GetExtListReq_t, gq_numbufs, 8);
ZREXT_ASSERT_AT(GetExtListReq_t, gq_buf, 16);
ZREXT_ASSERT_SIZE(GetExtListReply_t, 8);
ZREXT_ASSERT_SIZE(GetExtListReqReply_t, 24);

typedef struct {
    uint64_t pq_offset;
} PhysLocReq_t;
typedef struct {
    ZrExternalExtent_t pr_extent;
    uint64_t pr_breadth;
    uint64_t pr_depth;
    uint64_t pr_voloffset;          // bytes
    uint64_t pr_blkoffset;          // bytes
    uint32_t pr_edev;
    uint32_t pr_pad1;
} PhysLocReply_t;
typedef union {
    PhysLocReq_t req;
    PhysLocReply_t reply;
} PhysLocReqReply_t;
ZREXT_ASSERT_SIZE(PhysLocReq_t, 8);
ZREXT_ASSERT_SIZE(PhysLocReply_t, 72);
ZREXT_ASSERT_AT(PhysLocReply_t, pr_breadth, 32);
ZREXT_ASSERT_AT(PhysLocReply_t, pr_depth, 40);
ZREXT_ASSERT_AT(PhysLocReply_t, pr_voloffset, 48);
ZREXT_ASSERT_AT(PhysLocReply_t, pr_blkoffset, 56);
ZREXT_ASSERT_AT(PhysLocReply_t, pr_edev, 64);
ZREXT_ASSERT_SIZE(PhysLocReqReply_t, 72);

typedef struct {
    uint64_t sq_targhandle;         // the other file
    uint32_t sq_msec;
    uint32_t sq_pad1;
} SwapExtReq_t;
ZREXT_ASSERT_SIZE(SwapExtReq_t, 16);
ZREXT_ASSERT_AT(SwapExtReq_t, sq_msec, 8);

typedef struct {
    uint64_t sr_srchandle;          // the other file
    uint64_t sr_froffset;
    uint64_t sr_length;
    tmspec_t sr_msec;
    uint32_t sr_flags;              // 0x1: the open file must be open only once
    uint32_t sr_pad;
} SwapRangeReq_t;
typedef struct {
    uint64_t sr_next_offset;        // where the swap stopped
} SwapRangeReply_t;
typedef union {
    SwapRangeReq_t req;
    SwapRangeReply_t reply;
} SwapRangeReqReply_t;
ZREXT_ASSERT_SIZE(SwapRangeReq_t, 40);
ZREXT_ASSERT_AT(SwapRangeReq_t, sr_froffset, 8);
ZREXT_ASSERT_AT(SwapRangeReq_t, sr_length, 16);
ZREXT_ASSERT_AT(SwapRangeReq_t, sr_msec, 24);
ZREXT_ASSERT_AT(SwapRangeReq_t, sr_flags, 32);
ZREXT_ASSERT_SIZE(SwapRangeReply_t, 8);
ZREXT_ASSERT_SIZE(SwapRangeReqReply_t, 40);

typedef struct {
    uint64_t mr_targhandle;         // the target file
    uint64_t mr_source_froffset;
    uint64_t mr_target_froffset;
    uint64_t mr_length;
    tmspec_t mr_source_msec;
    tmspec_t mr_target_msec;
    uint32_t mr_flags;              // 0x2: append to the target
    uint32_t mr_pad;
} MoveRangeReq_t;
typedef struct {
    uint64_t mr_next_offset;
} MoveRangeReply_t;
typedef union {
    MoveRangeReq_t req;
    MoveRangeReply_t reply;
} MoveRangeReqReply_t;
ZREXT_ASSERT_SIZE(MoveRangeReq_t, 56);
ZREXT_ASSERT_AT(MoveRangeReq_t, mr_source_froffset, 8);
ZREXT_ASSERT_AT(MoveRangeReq_t, mr_target_froffset, 16);
ZREXT_ASSERT_AT(MoveRangeReq_t, mr_length, 24);
ZREXT_ASSERT_AT(MoveRangeReq_t, mr_source_msec, 32);
ZREXT_ASSERT_AT(MoveRangeReq_t, mr_target_msec, 40);
ZREXT_ASSERT_AT(MoveRangeReq_t, mr_flags, 48);
ZREXT_ASSERT_SIZE(MoveRangeReply_t, 8);
ZREXT_ASSERT_SIZE(MoveRangeReqReply_t, 56);

// Affinity keys travel as their big-endian image.
typedef struct {
    uint64_t sq_affinity;
} SetAffinityReq_t;
typedef struct {
    uint64_t ar_affinity;
} GetAffinityReply_t;
ZREXT_ASSERT_SIZE(SetAffinityReq_t, 8);
ZREXT_ASSERT_SIZE(GetAffinityReply_t, 8);

#define ZREXT_AFFINITY_LIST_MAX 255

typedef struct {
    uint64_t alr_affinities[ZREXT_AFFINITY_LIST_MAX];   // big-endian images, as the manager sent them
    uint32_t alr_count;
    uint32_t alr_pad;
} GetAffinityListReply_t;
ZREXT_ASSERT_SIZE(GetAffinityListReply_t, 2048);
ZREXT_ASSERT_AT(GetAffinityListReply_t, alr_count, 2040);

typedef struct {
    uint32_t pq_status;             // 0 or 1
    uint32_t pq_pad1;
} SetPerfectFitStatusReq_t;
typedef struct {
    uint32_t pr_status;
    uint32_t pr_pad1;
} GetPerfectFitStatusReply_t;
ZREXT_ASSERT_SIZE(SetPerfectFitStatusReq_t, 8);
ZREXT_ASSERT_SIZE(GetPerfectFitStatusReply_t, 8);

// ---------------------------------------------------------------------------
// Status, names and configuration.

typedef struct {
    int32_t sr_dev;
    uint32_t sr_mode;               // with the file-type bits (0x4000 a directory)
    uint64_t sr_ino;                // the file's cookie, unmasked
    uint64_t sr_size;
    uint64_t sr_nblocks;
    int32_t sr_nlink;
    uint32_t sr_bsize;
    int32_t sr_uid;
    int32_t sr_gid;
    int32_t sr_rdev;
    int32_t sr_atim;
    int32_t sr_mtim;
    int32_t sr_ctim;
} StatReply_t;
ZREXT_ASSERT_SIZE(StatReply_t, 64);
ZREXT_ASSERT_AT(StatReply_t, sr_mode, 4);
ZREXT_ASSERT_AT(StatReply_t, sr_ino, 8);
ZREXT_ASSERT_AT(StatReply_t, sr_size, 16);
ZREXT_ASSERT_AT(StatReply_t, sr_nblocks, 24);
ZREXT_ASSERT_AT(StatReply_t, sr_nlink, 32);
ZREXT_ASSERT_AT(StatReply_t, sr_bsize, 36);
ZREXT_ASSERT_AT(StatReply_t, sr_uid, 40);
ZREXT_ASSERT_AT(StatReply_t, sr_gid, 44);
ZREXT_ASSERT_AT(StatReply_t, sr_rdev, 48);
ZREXT_ASSERT_AT(StatReply_t, sr_atim, 52);
ZREXT_ASSERT_AT(StatReply_t, sr_mtim, 56);
ZREXT_ASSERT_AT(StatReply_t, sr_ctim, 60);

typedef struct {
    int32_t sr_dev;
    uint32_t sr_mode;
    uint64_t sr_ino;
    uint64_t sr_size;
    uint64_t sr_nblocks;
    int32_t sr_nlink;
    uint32_t sr_bsize;
    int32_t sr_uid;
    int32_t sr_gid;
    int32_t sr_storestate;          // 1 on disk, 2 read event set, 3 write event set
    int32_t sr_atim;
    int32_t sr_mtim;
    int32_t sr_ctim;
    uint32_t sr_reserved[8];
} StatPlusReply_t;
ZREXT_ASSERT_SIZE(StatPlusReply_t, 96);
ZREXT_ASSERT_AT(StatPlusReply_t, sr_storestate, 48);
ZREXT_ASSERT_AT(StatPlusReply_t, sr_ctim, 60);
ZREXT_ASSERT_AT(StatPlusReply_t, sr_reserved, 64);

typedef struct {
    int32_t sr_dev;
    uint32_t sr_mode;
    uint64_t sr_ino;                // without the generation byte
    uint32_t sr_gen;
    uint32_t sr_events;
    uint64_t sr_size;
    uint64_t sr_nblocks;
    int32_t sr_nlink;
    uint32_t sr_bsize;
    int32_t sr_uid;
    int32_t sr_gid;
    uint64_t sr_nt_sd_key;
    tmspec_t sr_atim;
    tmspec_t sr_ctim;
    tmspec_t sr_mtim;
    uint64_t sr_affinity;
    uint8_t sr_attr_flags;
    uint8_t sr_has_reserved_extents;
    uint8_t sr_pad[2];
    uint32_t sr_user_flags;
} ExtendedStat_t;
ZREXT_ASSERT_SIZE(ExtendedStat_t, 104);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_gen, 16);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_events, 20);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_size, 24);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_nblocks, 32);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_nlink, 40);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_bsize, 44);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_uid, 48);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_gid, 52);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_nt_sd_key, 56);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_atim, 64);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_ctim, 72);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_mtim, 80);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_affinity, 88);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_attr_flags, 96);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_has_reserved_extents, 97);
ZREXT_ASSERT_AT(ExtendedStat_t, sr_user_flags, 100);

typedef struct {
    uint32_t os_sharedwrite;
    uint32_t os_sharedread;
    uint32_t os_opencount;
    uint32_t os_refcount;
    uint32_t os_localwriter;
} OpenStatReply_t;
ZREXT_ASSERT_SIZE(OpenStatReply_t, 20);
ZREXT_ASSERT_AT(OpenStatReply_t, os_localwriter, 16);

typedef struct {
    uint32_t fr_options;
    uint32_t fr_blocksize;
    uint64_t fr_epoch;              // the file system's id
    uint64_t fr_total_blocks;
    uint64_t fr_blocks_free;
    uint32_t fr_inode_stripe_width;
    uint8_t fr_security_model;
    uint8_t fr_pad[3];
    uint32_t fr_reserved[6];
} StatFsReply_t;
ZREXT_ASSERT_SIZE(StatFsReply_t, 64);
ZREXT_ASSERT_AT(StatFsReply_t, fr_blocksize, 4);
ZREXT_ASSERT_AT(StatFsReply_t, fr_epoch, 8);
ZREXT_ASSERT_AT(StatFsReply_t, fr_total_blocks, 16);
ZREXT_ASSERT_AT(StatFsReply_t, fr_blocks_free, 24);
ZREXT_ASSERT_AT(StatFsReply_t, fr_inode_stripe_width, 32);
ZREXT_ASSERT_AT(StatFsReply_t, fr_security_model, 36);
ZREXT_ASSERT_AT(StatFsReply_t, fr_reserved, 40);

typedef struct {
    uint64_t dircookie;             // 0: from the root
    uint64_t cookie;
    ZrUserAddr_t path;              // where the text goes
    uint32_t path_len;              // its size
    uint32_t pad;
} GetPathReq_t;
ZREXT_ASSERT_SIZE(GetPathReq_t, 32);
ZREXT_ASSERT_AT(GetPathReq_t, cookie, 8);
ZREXT_ASSERT_AT(GetPathReq_t, path, 16);
ZREXT_ASSERT_AT(GetPathReq_t, path_len, 24);

typedef struct {
    uint32_t li_flags;              // in: 1 first link, 0 the next; out: 0, or 2 no further link
    uint32_t li_pad;
    uint64_t li_parent_inode;
    uint8_t li_name[ZREXT_NAME_SIZE];
} GetLinkInfo_t;
ZREXT_ASSERT_SIZE(GetLinkInfo_t, 272);
ZREXT_ASSERT_AT(GetLinkInfo_t, li_parent_inode, 8);
ZREXT_ASSERT_AT(GetLinkInfo_t, li_name, 16);

// Each text is copied with at most 64 bytes: one of 64 characters or more
// is not terminated.
typedef struct {
    char vr_version[64];
    char vr_build[64];
    char vr_creationdate[64];
    uint32_t vr_apiversion;
    uint32_t vr_pad1;
} VerInfoReply_t;
ZREXT_ASSERT_SIZE(VerInfoReply_t, 200);
ZREXT_ASSERT_AT(VerInfoReply_t, vr_build, 64);
ZREXT_ASSERT_AT(VerInfoReply_t, vr_creationdate, 128);
ZREXT_ASSERT_AT(VerInfoReply_t, vr_apiversion, 192);

#define SGNAME_BY_ORDINAL 0x1u

typedef struct {
    uint32_t sq_flags;              // SGNAME_BY_ORDINAL, else by name
    uint32_t sq_pad1;
    union {
        uint32_t squ_id;
        char squ_buf[ZREXT_NAME_SIZE];
    } sq_un;
} SgNameReq_t;
typedef struct {
    union {
        uint32_t sru_id;
        char sru_buf[ZREXT_NAME_SIZE];
    } sr_un;
} SgNameReply_t;
typedef union {
    SgNameReq_t req;
    SgNameReply_t reply;
} SgNameReqReply_t;
ZREXT_ASSERT_SIZE(SgNameReq_t, 264);
ZREXT_ASSERT_AT(SgNameReq_t, sq_un, 8);
ZREXT_ASSERT_SIZE(SgNameReply_t, 256);
ZREXT_ASSERT_SIZE(SgNameReqReply_t, 264);

typedef struct {
    uint32_t sqi_id;                // stripe-group ordinal
    uint32_t sqi_pad0;
    ZrUserAddr_t sqi_keys;          // uint64_t keys (big-endian images), or 0
    ZrUserAddr_t sqi_keycnt;        // uint32_t: capacity in, count out; or 0
} SgInfoReq_t;
typedef struct {
    uint64_t sri_totblks;
    uint64_t sri_freeblks;
    uint32_t sri_breadth;
    uint32_t sri_depth;
    uint32_t sri_flags;
    uint32_t sri_bsize;
    char sri_name[ZREXT_NAME_SIZE];
} SgInfoReply_t;
typedef union {
    SgInfoReq_t req;
    SgInfoReply_t reply;
} SgInfoReqReply_t;
ZREXT_ASSERT_SIZE(SgInfoReq_t, 24);
ZREXT_ASSERT_AT(SgInfoReq_t, sqi_keys, 8);
ZREXT_ASSERT_AT(SgInfoReq_t, sqi_keycnt, 16);
ZREXT_ASSERT_SIZE(SgInfoReply_t, 288);
ZREXT_ASSERT_AT(SgInfoReply_t, sri_freeblks, 8);
ZREXT_ASSERT_AT(SgInfoReply_t, sri_breadth, 16);
ZREXT_ASSERT_AT(SgInfoReply_t, sri_depth, 20);
ZREXT_ASSERT_AT(SgInfoReply_t, sri_flags, 24);
ZREXT_ASSERT_AT(SgInfoReply_t, sri_bsize, 28);
ZREXT_ASSERT_AT(SgInfoReply_t, sri_name, 32);
ZREXT_ASSERT_SIZE(SgInfoReqReply_t, 288);

#define ZRDISKINFO_NPATHS 4

typedef struct {
    char d_bdev[256];               // block device of the path
    char d_rdev[256];               // its raw device
} di_dev_info;
typedef struct {
    char di_name[256];              // label name
    uint32_t di_nameloc;            // always 1024
    uint32_t di_vhsize;             // bytes before the file-system area
    char di_serialnum[64];          // not necessarily terminated
    uint32_t di_sectorsize;
    uint32_t di_npaths;             // 0 to 4
    di_dev_info di_paths[ZRDISKINFO_NPATHS];
} ZrDiskInfo_t;
typedef struct {
    uint32_t sq_sg;
    uint32_t sq_pad0;
    ZrUserAddr_t sq_dinfobuf;       // ZrDiskInfo_t array, or 0
    ZrUserAddr_t sq_dcnt;           // uint32_t: capacity in, count out; or 0
} DiskInfoReq_t;
ZREXT_ASSERT_SIZE(di_dev_info, 512);
ZREXT_ASSERT_AT(di_dev_info, d_rdev, 256);
ZREXT_ASSERT_SIZE(ZrDiskInfo_t, 2384);
ZREXT_ASSERT_AT(ZrDiskInfo_t, di_nameloc, 256);
ZREXT_ASSERT_AT(ZrDiskInfo_t, di_vhsize, 260);
ZREXT_ASSERT_AT(ZrDiskInfo_t, di_serialnum, 264);
ZREXT_ASSERT_AT(ZrDiskInfo_t, di_sectorsize, 328);
ZREXT_ASSERT_AT(ZrDiskInfo_t, di_npaths, 332);
ZREXT_ASSERT_AT(ZrDiskInfo_t, di_paths, 336);
ZREXT_ASSERT_SIZE(DiskInfoReq_t, 24);
ZREXT_ASSERT_AT(DiskInfoReq_t, sq_dinfobuf, 8);
ZREXT_ASSERT_AT(DiskInfoReq_t, sq_dcnt, 16);

// ---------------------------------------------------------------------------
// Windows attributes, security descriptors and extended attributes.

typedef struct {
    uint32_t nt_insize;             // get: the buffer's size; set: the descriptor's length
    uint32_t nt_outsize;            // get: the descriptor's length
    uint64_t nt_key;                // get: the key to fetch (0: the file's own); out: the key
    ZrUserAddr_t buffer;            // the descriptor bytes
} NTSecurityInfo_t;
ZREXT_ASSERT_SIZE(NTSecurityInfo_t, 24);
ZREXT_ASSERT_AT(NTSecurityInfo_t, nt_outsize, 4);
ZREXT_ASSERT_AT(NTSecurityInfo_t, nt_key, 8);
ZREXT_ASSERT_AT(NTSecurityInfo_t, buffer, 16);

typedef struct {
    uint32_t at_mtime_sec;
    uint32_t at_mtime_nsec;
    uint16_t at_data_len;           // at most ZREXT_XATTR_DATA_MAX
    uint8_t at_xattr_name[ZREXT_XATTR_NAME_SIZE];
    uint8_t at_xattr_data[ZREXT_XATTR_DATA_MAX];
} AtomicSetXattr_t;
ZREXT_ASSERT_SIZE(AtomicSetXattr_t, 1052);
ZREXT_ASSERT_AT(AtomicSetXattr_t, at_data_len, 8);
ZREXT_ASSERT_AT(AtomicSetXattr_t, at_xattr_name, 10);
ZREXT_ASSERT_AT(AtomicSetXattr_t, at_xattr_data, 26);

// ---------------------------------------------------------------------------
// Quotas.

#define ZREXT_QUOTA_USER 'U'
#define ZREXT_QUOTA_GROUP 'G'

typedef struct {
    uint32_t gq_type;               // 'U' or 'G'
    uint32_t gq_pad;
    char gq_quotaname[ZREXT_NAME_SIZE];
} GetQuotaReq_t;
typedef struct {
    uint64_t gr_hardlimit;          // bytes
    uint64_t gr_softlimit;
    uint64_t gr_cursize;
    uint32_t gr_timelimit;
    uint32_t gr_timeout;
} GetQuotaReply_t;
typedef union {
    GetQuotaReq_t req;
    GetQuotaReply_t reply;
} GetQuotaReqReply_t;
ZREXT_ASSERT_SIZE(GetQuotaReq_t, 264);
ZREXT_ASSERT_AT(GetQuotaReq_t, gq_quotaname, 8);
ZREXT_ASSERT_SIZE(GetQuotaReply_t, 32);
ZREXT_ASSERT_AT(GetQuotaReply_t, gr_softlimit, 8);
ZREXT_ASSERT_AT(GetQuotaReply_t, gr_cursize, 16);
ZREXT_ASSERT_AT(GetQuotaReply_t, gr_timelimit, 24);
ZREXT_ASSERT_AT(GetQuotaReply_t, gr_timeout, 28);
ZREXT_ASSERT_SIZE(GetQuotaReqReply_t, 264);

typedef struct {
    char sq_quotaname[ZREXT_NAME_SIZE];
    uint32_t sq_type;               // its low byte is the type letter
    uint32_t sq_timelimit;
    uint64_t sq_hardlimit;          // bytes
    uint64_t sq_softlimit;
} SetQuotaReq_t;
ZREXT_ASSERT_SIZE(SetQuotaReq_t, 280);
ZREXT_ASSERT_AT(SetQuotaReq_t, sq_type, 256);
ZREXT_ASSERT_AT(SetQuotaReq_t, sq_timelimit, 260);
ZREXT_ASSERT_AT(SetQuotaReq_t, sq_hardlimit, 264);
ZREXT_ASSERT_AT(SetQuotaReq_t, sq_softlimit, 272);

// Directory-quota name-space commands.
#define DIRQUOTA_MARK 1u
#define DIRQUOTA_DESTROY 2u
#define DIRQUOTA_CREATE 3u

typedef struct {
    uint32_t command;
    uint32_t pad1;
    uint64_t pad2[4];
} DirQuotaReq_t;
typedef struct {
    uint32_t vop_error;             // the file system's own error number of the command
    uint32_t pad1;
    uint64_t pad2[4];
} DirQuotaReply_t;
typedef union {
    DirQuotaReq_t req;
    DirQuotaReply_t reply;
} DirQuotaReqReply_t;
ZREXT_ASSERT_SIZE(DirQuotaReq_t, 40);
ZREXT_ASSERT_AT(DirQuotaReq_t, pad2, 8);
ZREXT_ASSERT_SIZE(DirQuotaReply_t, 40);
ZREXT_ASSERT_SIZE(DirQuotaReqReply_t, 40);

// ---------------------------------------------------------------------------
// Real-time I/O.

// rq_flags of F_SETRTIO (and of F_ENABLERTIO's optional record).
#define RTIO_IOS 0x1u               // the value is in I/Os per second
#define RTIO_MBS 0x2u               // in MB per second
#define RTIO_RELEASE 0x4u
#define RTIO_RESERVE 0x8u           // with RTIO_FILE_ONLY: mark the file
#define RTIO_FILE_ONLY 0x80u        // only mark or unmark the open file
#define RTIO_NOLOAD 0x100u          // do not load the allocation first
#define RTIO_QUERY 0x40u            // the query flag the wrappers send

typedef struct {
    union {
        int32_t ru_rtios;
        int32_t ru_rtmb;
    } rq_un;
    uint32_t rq_flags;
    uint32_t rq_sgid;               // stripe-group ordinal
    uint32_t rq_pad;
} RtReq_t;
typedef struct {
    union {
        int32_t ru_rtios;
        int32_t ru_rtmb;
    } rr_un;                        // granted
    uint32_t rr_flags;              // 1 I/Os per second, 2 MB per second
} RtReply_t;
typedef union {
    RtReq_t req;
    RtReply_t reply;
} RtReqReply_t;
ZREXT_ASSERT_SIZE(RtReq_t, 16);
ZREXT_ASSERT_AT(RtReq_t, rq_flags, 4);
ZREXT_ASSERT_AT(RtReq_t, rq_sgid, 8);
ZREXT_ASSERT_SIZE(RtReply_t, 8);
ZREXT_ASSERT_AT(RtReply_t, rr_flags, 4);
ZREXT_ASSERT_SIZE(RtReqReply_t, 16);

typedef struct {
    uint32_t rrq_sgid;
    uint32_t rrq_state;
    int32_t rrq_limit;
    int32_t rrq_cur;
    int32_t rrq_nrtio_hint;
    uint32_t rrq_nrtio_clients;
} RtQueryReply_t;
typedef struct {
    uint32_t rrq_sgid;
    uint32_t rrq_state;
    int32_t rrq_limit;
    int32_t rrq_rtiocur;
    int32_t rrq_rviocur;
    int32_t rrq_rvioreq;
    int32_t rrq_nrtio_hint;
    uint32_t rrq_nrtio_clients;
    uint32_t rrq_rvio_clients;
} RtQueryReply_v3_t;
typedef union {
    RtReq_t req;
    RtQueryReply_t reply;
    RtQueryReply_v3_t reply_v3;
} RtQueryReqReply_t;
ZREXT_ASSERT_SIZE(RtQueryReply_t, 24);
ZREXT_ASSERT_AT(RtQueryReply_t, rrq_state, 4);
ZREXT_ASSERT_AT(RtQueryReply_t, rrq_limit, 8);
ZREXT_ASSERT_AT(RtQueryReply_t, rrq_cur, 12);
ZREXT_ASSERT_AT(RtQueryReply_t, rrq_nrtio_hint, 16);
ZREXT_ASSERT_AT(RtQueryReply_t, rrq_nrtio_clients, 20);
ZREXT_ASSERT_SIZE(RtQueryReply_v3_t, 36);
ZREXT_ASSERT_AT(RtQueryReply_v3_t, rrq_rtiocur, 12);
ZREXT_ASSERT_AT(RtQueryReply_v3_t, rrq_rviocur, 16);
ZREXT_ASSERT_AT(RtQueryReply_v3_t, rrq_rvioreq, 20);
ZREXT_ASSERT_AT(RtQueryReply_v3_t, rrq_nrtio_hint, 24);
ZREXT_ASSERT_AT(RtQueryReply_v3_t, rrq_nrtio_clients, 28);
ZREXT_ASSERT_AT(RtQueryReply_v3_t, rrq_rvio_clients, 32);
ZREXT_ASSERT_SIZE(RtQueryReqReply_t, 36);

typedef struct {
    uint32_t cq_nclients;           // entries of the caller's array
    uint32_t cq_sg;
    ZrUserAddr_t cq_buf;
} RtClientStatReq_t;
typedef struct {
    uint32_t cr_maxclients;         // clients the manager knows for the group
    uint32_t cr_pad;
} RtClientStatReply_t;
typedef union {
    RtClientStatReq_t req;
    RtClientStatReply_t reply;
} RtClientStatReqReply_t;
typedef struct {
    uint32_t c_ipaddr;
    uint32_t c_rtios;
    uint32_t c_nonrtios;
    uint32_t c_flags;
} RtClientStat_t;
typedef struct {
    uint32_t c_ipaddr;
    uint32_t c_rtios;
    uint32_t c_nonrtios;
    uint32_t c_rvios_req;
    uint32_t c_flags;
} RtClientStat_v3_t;
ZREXT_ASSERT_SIZE(RtClientStatReq_t, 16);
ZREXT_ASSERT_AT(RtClientStatReq_t, cq_sg, 4);
ZREXT_ASSERT_AT(RtClientStatReq_t, cq_buf, 8);
ZREXT_ASSERT_SIZE(RtClientStatReply_t, 8);
ZREXT_ASSERT_SIZE(RtClientStatReqReply_t, 16);
ZREXT_ASSERT_SIZE(RtClientStat_t, 16);
ZREXT_ASSERT_SIZE(RtClientStat_v3_t, 20);
ZREXT_ASSERT_AT(RtClientStat_v3_t, c_rvios_req, 12);
ZREXT_ASSERT_AT(RtClientStat_v3_t, c_flags, 16);

typedef struct {
    uint8_t lat_version;
    uint8_t lat_pad0[3];
    uint32_t lat_count;
    uint32_t lat_flags;             // 0 to 3
    uint32_t lat_pad1;
    uint64_t lat_measure[4];        // client send, manager receive, manager send, client receive (us)
} LatencyMeasure_t;
ZREXT_ASSERT_SIZE(LatencyMeasure_t, 48);
ZREXT_ASSERT_AT(LatencyMeasure_t, lat_count, 4);
ZREXT_ASSERT_AT(LatencyMeasure_t, lat_flags, 8);
ZREXT_ASSERT_AT(LatencyMeasure_t, lat_measure, 16);

// ---------------------------------------------------------------------------
// Bulk create and bulk link. Each message begins with a 16-byte header whose
// second field is the whole message's size.

#define BULK_MSG_MAX 65536
#define BULKCREATE_MAX_FILES 20
#define BULKCREATE_RETURN_COOKIES 0x400u    // bc_flags: the response is written over the message

typedef struct {
    uint32_t bc_flags1;             // 0x1 a directory; 0x2 bc_allocflags holds API flags
    uint32_t bc_allocflags;
    uint64_t bc_size;
    uint64_t bc_allocsize;
    char bc_name[1024];
    uint16_t bc_mode;
    uint16_t bc_pad_1;
    uint32_t bc_uid;
    uint32_t bc_gid;
    uint32_t bc_mtime_sec;
    uint32_t bc_mtime_nsec;
    uint32_t bc_ctime_sec;
    uint32_t bc_ctime_nsec;
    uint16_t bc_win_attr;
    uint16_t bc_pad_2;
    uint64_t bc_affinity;
    uint64_t bc_ntsd_key;
    uint64_t bc_dm_eventset;
    uint16_t bc_dm_maxevent;
    uint8_t bc_dm_attr_name[8];
    uint16_t bc_dm_attr_data_len;   // at most 128
    uint32_t bc_reserved;           // set by the kernel: the name's length
    uint8_t bc_dm_attr_data[128];
    uint64_t bc_filetype;           // set by the kernel: 2 a directory, 1 a file
    uint64_t bc_reserved2;
} BulkCreate1_t;
typedef struct {
    int32_t bc_count;               // 0 to BULKCREATE_MAX_FILES
    uint32_t bc_msgsize;            // 16 + 1264 * bc_count (1280 when bc_count is 0)
    uint32_t bc_flags;
    uint32_t bc_pad_3;
    BulkCreate1_t bc_file[];
} BulkCreate_t;
typedef struct {
    uint64_t bc_inum;               // the new file's cookie
    uint32_t bc_igen;
    uint32_t bc_pad;
} bc_cookie_t;
typedef struct {
    bc_cookie_t bc_cookies[BULKCREATE_MAX_FILES];
} BulkCreateResponse_t;
ZREXT_ASSERT_SIZE(BulkCreate1_t, 1264);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_allocflags, 4);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_size, 8);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_allocsize, 16);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_name, 24);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_mode, 1048);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_uid, 1052);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_gid, 1056);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_mtime_sec, 1060);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_mtime_nsec, 1064);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_ctime_sec, 1068);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_ctime_nsec, 1072);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_win_attr, 1076);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_affinity, 1080);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_ntsd_key, 1088);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_dm_eventset, 1096);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_dm_maxevent, 1104);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_dm_attr_name, 1106);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_dm_attr_data_len, 1114);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_reserved, 1116);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_dm_attr_data, 1120);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_filetype, 1248);
ZREXT_ASSERT_AT(BulkCreate1_t, bc_reserved2, 1256);
ZREXT_ASSERT_SIZE(BulkCreate_t, 16);
ZREXT_ASSERT_AT(BulkCreate_t, bc_msgsize, 4);
ZREXT_ASSERT_AT(BulkCreate_t, bc_flags, 8);
ZREXT_ASSERT_AT(BulkCreate_t, bc_file, 16);
ZREXT_ASSERT_SIZE(bc_cookie_t, 16);
ZREXT_ASSERT_AT(bc_cookie_t, bc_igen, 8);
ZREXT_ASSERT_SIZE(BulkCreateResponse_t, 320);

typedef struct {
    uint16_t ble_flags;
    uint16_t ble_pad1;
    uint32_t ble_name_len;
    uint64_t ble_inode;             // the file to link
    uint32_t ble_gen;
    uint32_t ble_pad2;
    char ble_name[256];             // the new name, terminated
} BulkLinkEntry_t;
typedef struct {
    uint32_t bl_entry_count;
    uint32_t bl_msgsize;            // 16 + 280 * bl_entry_count
    uint32_t bl_flags;              // low 4 bits go to the manager
    uint32_t bl_pad;
    BulkLinkEntry_t bl_entry[];
} BulkLink_t;
ZREXT_ASSERT_SIZE(BulkLinkEntry_t, 280);
ZREXT_ASSERT_AT(BulkLinkEntry_t, ble_name_len, 4);
ZREXT_ASSERT_AT(BulkLinkEntry_t, ble_inode, 8);
ZREXT_ASSERT_AT(BulkLinkEntry_t, ble_gen, 16);
ZREXT_ASSERT_AT(BulkLinkEntry_t, ble_name, 24);
ZREXT_ASSERT_SIZE(BulkLink_t, 16);
ZREXT_ASSERT_AT(BulkLink_t, bl_msgsize, 4);
ZREXT_ASSERT_AT(BulkLink_t, bl_flags, 8);
ZREXT_ASSERT_AT(BulkLink_t, bl_entry, 16);

// ---------------------------------------------------------------------------
// Data management and external representations.

#define EVENTCMD_FIRST 1u
#define EVENTCMD_LAST 6u

typedef struct {
    uint32_t ev_cmd;                // 1 to 6; 4 to 6 on a directory
    uint32_t ev_pad;
    uint64_t ev_key;                // commands 1 to 3; low 32 bits the flags of 4 to 6
    ZrUserAddr_t zr_output_addr;    // receives the manager's answer
} EventReq_t;
ZREXT_ASSERT_SIZE(EventReq_t, 24);
ZREXT_ASSERT_AT(EventReq_t, ev_key, 8);
ZREXT_ASSERT_AT(EventReq_t, zr_output_addr, 16);

typedef struct {
    uint32_t ext_entry_flags;
    uint32_t ext_pad0;
    uint64_t ext_offset;            // the file range the entry describes
    uint64_t ext_length;
    char ext_keyname[ZREXT_KEYNAME_SIZE];
    uint32_t ext_fieldlen;          // set: field bytes (1 to 64); get: returned
    uint32_t ext_datalen;           // set: bytes of data; get: buffer size in (<= 2048), bytes out
    uint64_t ext_dataoffset;
    ZrUserAddr_t ext_data;
    uint32_t ext_op_flags;          // 0x2 split data present, 0x8 no data needed
    uint32_t ext_pad1;
    ZrUserAddr_t ext_split_data;
} ExternalRepSet_t;
ZREXT_ASSERT_SIZE(ExternalRepSet_t, 96);
ZREXT_ASSERT_AT(ExternalRepSet_t, ext_offset, 8);
ZREXT_ASSERT_AT(ExternalRepSet_t, ext_length, 16);
ZREXT_ASSERT_AT(ExternalRepSet_t, ext_keyname, 24);
ZREXT_ASSERT_AT(ExternalRepSet_t, ext_fieldlen, 56);
ZREXT_ASSERT_AT(ExternalRepSet_t, ext_datalen, 60);
ZREXT_ASSERT_AT(ExternalRepSet_t, ext_dataoffset, 64);
ZREXT_ASSERT_AT(ExternalRepSet_t, ext_data, 72);
ZREXT_ASSERT_AT(ExternalRepSet_t, ext_op_flags, 80);
ZREXT_ASSERT_AT(ExternalRepSet_t, ext_split_data, 88);

// The head of an entry as a get returns it; the field data follow, padded
// to a multiple of 8.
typedef struct {
    uint64_t entry_offset;
    uint64_t entry_end;
    uint64_t rep_offset;
    uint16_t rep_flags;
    uint16_t reserved1;
    uint32_t reserved2;
} ea_entry_rep_t;
ZREXT_ASSERT_SIZE(ea_entry_rep_t, 32);
ZREXT_ASSERT_AT(ea_entry_rep_t, rep_flags, 24);

typedef struct {
    uint64_t ext_ingest_fencepost_gap;
    uint64_t ext_ingest_max_seg_size;
    uint32_t ext_ingest_max_seg_age;    // seconds
    uint32_t ext_pad1;
} IngestParamSet_t;
ZREXT_ASSERT_SIZE(IngestParamSet_t, 24);
ZREXT_ASSERT_AT(IngestParamSet_t, ext_ingest_max_seg_size, 8);
ZREXT_ASSERT_AT(IngestParamSet_t, ext_ingest_max_seg_age, 16);

typedef struct {
    uint64_t ext_fencepost_offset;
    uint64_t ext_fencepost_end;
} FencePostParamSet_t;
ZREXT_ASSERT_SIZE(FencePostParamSet_t, 16);
ZREXT_ASSERT_AT(FencePostParamSet_t, ext_fencepost_end, 8);

// ---------------------------------------------------------------------------
// Older requests (interface version 4) the dispatcher carries out itself.

typedef struct {
    uint64_t a_size;                // bytes to allocate
    uint64_t a_type;                // big-endian image; 0: the calling session's type
    uint64_t a_affinity;
    uint32_t a_unused1;
    uint32_t a_unused2;
    uint16_t a_special_flags;       // 0x800: register a_type for the session, allocate nothing
    uint16_t a_pad1;
    uint32_t a_pad2;
} AllocSpaceV4Req_t;
ZREXT_ASSERT_SIZE(AllocSpaceV4Req_t, 40);
ZREXT_ASSERT_AT(AllocSpaceV4Req_t, a_type, 8);
ZREXT_ASSERT_AT(AllocSpaceV4Req_t, a_affinity, 16);
ZREXT_ASSERT_AT(AllocSpaceV4Req_t, a_unused1, 24);
ZREXT_ASSERT_AT(AllocSpaceV4Req_t, a_unused2, 28);
ZREXT_ASSERT_AT(AllocSpaceV4Req_t, a_special_flags, 32);

typedef struct {
    uint32_t bz_zone;               // bandwidth-management zone
    int32_t bz_field;
    uint32_t bz_fieldsz;
    uint32_t unused1;
} BwmZone_t;
ZREXT_ASSERT_SIZE(BwmZone_t, 16);
ZREXT_ASSERT_AT(BwmZone_t, bz_field, 4);
ZREXT_ASSERT_AT(BwmZone_t, bz_fieldsz, 8);

typedef struct {
    uint16_t v_types;
    uint16_t v_pad1;
    uint32_t v_pad2;
    uint64_t v_file_cookie_a;
    uint64_t v_file_cookie_b;
    uint64_t v_froffset;
    uint32_t v_unused1;
    uint32_t v_pad3;
} ModifySpaceV4Req_t;
ZREXT_ASSERT_SIZE(ModifySpaceV4Req_t, 40);
ZREXT_ASSERT_AT(ModifySpaceV4Req_t, v_file_cookie_a, 8);
ZREXT_ASSERT_AT(ModifySpaceV4Req_t, v_file_cookie_b, 16);
ZREXT_ASSERT_AT(ModifySpaceV4Req_t, v_froffset, 24);
ZREXT_ASSERT_AT(ModifySpaceV4Req_t, v_unused1, 32);

typedef struct {
    uint64_t p_byte_start;
    uint64_t p_byte_end;
} PunchHoleV4Req_t;
ZREXT_ASSERT_SIZE(PunchHoleV4Req_t, 16);
ZREXT_ASSERT_AT(PunchHoleV4Req_t, p_byte_end, 8);

typedef struct {
    uint64_t e_native_format;
    uint64_t e_native_attributes;
    uint64_t e_special_rdev;
    uint32_t e_unused1;
    uint32_t e_unused2;
    uint32_t e_stripe_depth;
    uint32_t e_stripe_breadth;
    uint32_t e_stripe_clusters;
    uint32_t e_pad;
} ExtAttrV4Reply_t;
ZREXT_ASSERT_SIZE(ExtAttrV4Reply_t, 48);
ZREXT_ASSERT_AT(ExtAttrV4Reply_t, e_unused1, 24);
ZREXT_ASSERT_AT(ExtAttrV4Reply_t, e_stripe_depth, 32);
ZREXT_ASSERT_AT(ExtAttrV4Reply_t, e_stripe_breadth, 36);
ZREXT_ASSERT_AT(ExtAttrV4Reply_t, e_stripe_clusters, 40);

#undef ZREXT_ASSERT_SIZE
#undef ZREXT_ASSERT_AT
