// Directory reads: the three read-directory requests and replies of a node
// operation (type 9), and the two directory block formats the manager sends
// back. The kernel client's readers and the stand-in manager both go
// through these field lists. All fields are big-endian.
#pragma once
#include <cstdint>
#include "include/zrfsmsg.h"

// Subtypes.
enum {
    VOP_READDIR = 6,            // byte-positioned blocks
    VOP_READDIR2 = 49,          // 32-bit keys with names
    VOP_READDIR3 = 78,          // 64-bit keys
};

// Block sizes and reply heads (header included).
enum {
    DIRBLK_V1_MAX = 2048,
    DIRBLK_V2 = 2048,
    DIRBLK_V3 = 4096,
    VOP_READDIR_H_SIZE = 48,
    VOP_READDIR_R_HEAD = 32,
    VOP_READDIR2_H_SIZE = 56,
    VOP_READDIR2_R_HEAD = 48,
    VOP_READDIR3_H_SIZE = 56,
    VOP_READDIR3_R_HEAD = 48,
    // Room of the reply buffers behind the header.
    VOP_READDIR_R_DATA = 2056,
    VOP_READDIR2_R_EXTRA = 280,     // next key name area behind a block
    VOP_READDIR3_R_EXTRA = 24,
    DIR_NAMEMAX = 255,
};

// Reply status bit: this is the directory's last block.
#define DIR_STATUS_LAST 0x1u
// A next key of 1 is recorded as 3; both mean the end of the directory.
#define DIR_KEY_END1 1u
#define DIR_KEY_END3 3u

typedef struct {
    uint64_t file_cookie;
    uint64_t dirent_cookie;     // byte offset of the wanted block
    uint32_t bytestoread;
} VopReaddirH_t;
constexpr auto VopReaddirHFields = [](auto &io, auto &q) {
    io.be64(q.file_cookie);
    io.be64(q.dirent_cookie);
    io.be32(q.bytestoread);
    io.pad(4);
};
typedef struct {
    uint64_t dirent_cookie;     // offset of the following block
} VopReaddirR_t;
constexpr auto VopReaddirRFields = [](auto &io, auto &p) { io.be64(p.dirent_cookie); };

typedef struct {
    uint64_t dr_file_cookie;
    uint32_t dr_key;
    uint32_t dr_keylen;         // the key name follows the record with a NUL
    uint32_t dr_size;
    uint32_t dr_flags;
    uint32_t dr_blockno;
} VopReaddir2H_t;
constexpr auto VopReaddir2HFields = [](auto &io, auto &q) {
    io.be64(q.dr_file_cookie);
    io.be32(q.dr_key);
    io.be32(q.dr_keylen);
    io.be32(q.dr_size);
    io.be32(q.dr_flags);
    io.be32(q.dr_blockno);
    io.pad(4);
};
typedef struct {
    uint32_t dr_nkey;           // key of the first entry after the block
    uint32_t dr_nkeylen;        // its name's length (behind the block area), 0 none
    uint32_t dr_flags;
    uint32_t dr_blockno;
} VopReaddir2R_t;
constexpr auto VopReaddir2RFields = [](auto &io, auto &p) {
    io.be32(p.dr_nkey);
    io.be32(p.dr_nkeylen);
    io.be32(p.dr_flags);
    io.be32(p.dr_blockno);
    io.pad(8);
};
// dr_flags of a reply.
#define DR_NEXT_SHARES_LAST 0x2u    // the block's last entry shares its key with the next block's first
#define DR_DUPS 0x4u                // the directory holds shared keys
#define DR_NO_KEYNAME 0x8u          // the position key's name is not to be sent again
#define DR_NEXT_SHARED 0x20u        // the next block's first entry shares its key

typedef struct {
    uint64_t d3_file_cookie;
    uint64_t d3_key;
    uint32_t d3_size;
    uint32_t d3_flags;
} VopReaddir3H_t;
constexpr auto VopReaddir3HFields = [](auto &io, auto &q) {
    io.be64(q.d3_file_cookie);
    io.be64(q.d3_key);
    io.be32(q.d3_size);
    io.be32(q.d3_flags);
    io.pad(8);
};
typedef struct {
    uint64_t d3_nkey;
    uint32_t d3_flags;
} VopReaddir3R_t;
constexpr auto VopReaddir3RFields = [](auto &io, auto &p) {
    io.be64(p.d3_nkey);
    io.be32(p.d3_flags);
    io.pad(12);
};

// ---------------------------------------------------------------------------
// Data block of the byte-positioned and the 32-bit key formats.
#define ZRBT_SIG 0x5A72u
#define ZRBT_DATA_DIR 0x4431u
#define ZRBTDD_WARP 0x1u            // the next block does not follow this one
#define ZRBTDD_DIRTYPE_LEN 2u       // NUL and type byte behind a name
enum { ZRBTDD_HDR_SIZE = 32, ZRBTDDK_SIZE = 8 };
typedef struct {
    uint16_t zrbtdd_sig;
    uint16_t zrbtdd_type;
    uint16_t zrbtdd_ents;
    uint8_t zrbtdd_fill1;
    uint8_t zrbtdd_flags;
    uint64_t zrbtdd_next;
    uint32_t zrbtdd_data_prev;
    uint32_t zrbtdd_data_next;
    uint16_t zrbtdd_brkbase;
    uint16_t zrbtdd_brksize;
    uint16_t zrbtdd_firsthole;
    uint16_t zrbtdd_freebytes;
} zrbtdd_t;
constexpr auto ZrbtddFields = [](auto &io, auto &b) {
    io.be16(b.zrbtdd_sig);
    io.be16(b.zrbtdd_type);
    io.be16(b.zrbtdd_ents);
    io.u8(b.zrbtdd_fill1);
    io.u8(b.zrbtdd_flags);
    io.be64(b.zrbtdd_next);
    io.be32(b.zrbtdd_data_prev);
    io.be32(b.zrbtdd_data_next);
    io.be16(b.zrbtdd_brkbase);
    io.be16(b.zrbtdd_brksize);
    io.be16(b.zrbtdd_firsthole);
    io.be16(b.zrbtdd_freebytes);
};
typedef struct {
    uint32_t zrbtddk_key;
    uint16_t zrbtddk_offs;
    uint16_t zrbtddk_len;
} zrbtddk_t;
constexpr auto ZrbtddkFields = [](auto &io, auto &k) {
    io.be32(k.zrbtddk_key);
    io.be16(k.zrbtddk_offs);
    io.be16(k.zrbtddk_len);
};

// Leaf block of the 64-bit key format.
#define QVBT_LEAF 0x4cu
#define QVBT_TYPE_SKIP 0u
#define QVBT_TYPE_DIRENT 1u
#define QVBT_DUP_KEY 0x40000000ull  // a key several names share
enum { QVBT_LEAF_HDR_SIZE = 24, QVBT_LK_SIZE = 16 };
typedef struct {
    uint8_t sl_type;
    uint8_t sl_rsvd0;
    uint16_t sl_ents;
    uint16_t sl_brkbase;
    uint16_t sl_brksize;
    uint16_t sl_firsthole;
    uint16_t sl_freebytes;
} qvbt_leaf_t;
constexpr auto QvbtLeafFields = [](auto &io, auto &b) {
    io.u8(b.sl_type);
    io.u8(b.sl_rsvd0);
    io.be16(b.sl_ents);
    io.be16(b.sl_brkbase);
    io.be16(b.sl_brksize);
    io.be16(b.sl_firsthole);
    io.be16(b.sl_freebytes);
    io.pad(12);
};
typedef struct {
    uint64_t lk_value;
    uint8_t lk_type;
    uint16_t lk_len_alloced;
    uint16_t lk_offs;
    uint16_t lk_len;
} qvbt_lk_t;
constexpr auto QvbtLkFields = [](auto &io, auto &k) {
    io.be64(k.lk_value);
    io.u8(k.lk_type);
    io.pad(1);
    io.be16(k.lk_len_alloced);
    io.be16(k.lk_offs);
    io.be16(k.lk_len);
};
