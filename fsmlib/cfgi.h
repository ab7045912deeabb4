// Two on-disk formats inside the manager's metadata: the configuration
// information block, which keeps an LZ4-compressed copy of the file system's
// configuration text so that a file changed behind the server's back is
// noticed, and the header (with its bottom record) that opens the server's
// metadata blocks. This library builds, checks and (de)compresses them; the
// metadata itself moves through the caller's I/O function.
//
// Both are raw byte images, decoded and encoded only through the field lists
// in cfgi.cpp (big-endian throughout).
#pragma once
#include <cstddef>
#include <cstdint>

// The caller's metadata I/O: stripe-group selector, byte address in the
// metadata, buffer, length, direction (0 read, 1 write). A read answers the
// bytes transferred; a write a negative value on failure.
typedef int (*meta_io)(int sg, uint64_t addr, void *buf, int len, int dir);

// ---- Configuration information block ------------------------------------------
//
//   0  8  cfgi_marker    "CnFgI$20"
//   8  4  cfgi_sum       makes the big-endian word sum of the block 0
//  12  4  cfgi_vers      1
//  16  4  cfgi_con_len   bytes of the LZ4 block
//  20  4  cfgi_orig_len  bytes of the configuration text
//  24  8  cfgi_reserved  0
//  32     cfgi_contents  the LZ4 block (format of liblz4's block API), then zeros

enum : uint32_t {
    CFGI_SIZE = 65536,
    CFGI_HDR_SIZE = 32,
    CFGI_CONTENTS_SIZE = CFGI_SIZE - CFGI_HDR_SIZE,     // 65504: the largest LZ4 block
    CFGI_VERSION = 1,
    CFGI_MAX_TEXT = 8388607,                            // longest text a block may describe
    CFGI_TEXT_BUF = 8388608,                            // room check_cfgi needs for the text
    CFGI_WORK_BUF = 8388608,                            // compression work buffer
};
#define CFGI_MARKER "CnFgI$20"

typedef struct cfgi_s {
    uint8_t cfgi_block[CFGI_SIZE];
} cfgi_t;

// The header fields in host order.
typedef struct cfgi_header {
    uint8_t cfgi_marker[8];
    uint32_t cfgi_sum;
    uint32_t cfgi_vers;
    uint32_t cfgi_con_len;
    uint32_t cfgi_orig_len;
    uint64_t cfgi_reserved;
} cfgi_header_t;

// 0, or -1 when len is below CFGI_HDR_SIZE.
int cfgi_decode_header(const void *block, size_t len, cfgi_header_t *h);
int cfgi_encode_header(const cfgi_header_t *h, void *block, size_t len);

// Bytes of the configuration area: 65536 rounded up to FsBlockSize. The
// block is its first 65536 bytes.
uint64_t cfgi_area_size(void);

// A newly allocated, page-aligned block read from the start of the area at
// seekaddr (free it with free()), or null. Nothing is checked.
cfgi_t *cfgi_read(meta_io mio, uint64_t seekaddr);
// The text length (its bytes in config, then a terminator), or 0 when the
// block does not hold a valid configuration. config has room for
// CFGI_TEXT_BUF bytes.
uint32_t check_cfgi(const cfgi_t *cfgip, char *config);
// Builds the block of a configuration text and writes the whole area: 0 or -1.
int cfgi_write(const char *cfg_file, uint64_t file_size, meta_io mio, uint64_t seekaddr);

// ---- Metadata block header ------------------------------------------------------
//
//   0  4  mc_magic          top magic of the block kind (0: an empty block)
//   4  4  mc_checksum       of the covered region (0 when none)
//   8  1  mc_cstype         0 none, 1 CRC-32, 2 CRC-32C
//   9  1  mc_reserved       0
//  10  2  mc_hdr_dwsize     2 (8-byte units)
//  12  2  mc_dwscope        covered region (scope) in 8-byte units from the header start
//  14  2  mc_dwsize         the whole block in 8-byte units
// and 8 bytes directly behind the scope: mc_bot_magic, mc_bot_checksum.
//
// The checksum covers the bytes from offset 8 to the end of the scope.
// Every call takes the block's buffer and length and never looks past it:
// a scope that does not fit the buffer covers nothing.

enum : uint32_t { MCAN_HDR_SIZE = 16, MCAN_BOTTOM_SIZE = 8 };
enum : uint8_t { MCAN_CS_NONE = 0, MCAN_CS_CRC32 = 1, MCAN_CS_CRC32C = 2 };

typedef struct _mcan {
    uint32_t mc_magic;
    uint32_t mc_checksum;
    uint8_t mc_cstype;
    uint8_t mc_reserved;
    uint16_t mc_hdr_dwsize;
    uint16_t mc_dwscope;
    uint16_t mc_dwsize;
} mcan_t;

typedef struct _mcan_bottom {
    uint32_t mc_bot_magic;
    uint32_t mc_bot_checksum;
} mcan_bottom_t;

// 0, or -1 when the record does not fit len bytes.
int mcan_decode(const void *buf, size_t len, mcan_t *mc);
int mcan_encode(const mcan_t *mc, void *buf, size_t len);
int mcan_bottom_decode(const void *buf, size_t len, mcan_bottom_t *b);
int mcan_bottom_encode(const mcan_bottom_t *b, void *buf, size_t len);

// Writes a header for scope and blksize bytes (CRC-32C, checksum 0) at the
// start of the buffer: 0, or -1 when the buffer cannot hold one.
int mcan_init(void *mbuf, size_t msize, uint32_t magic, uint16_t scope, uint16_t blksize);
// 0 both magics right; 1 top magic 0 (an empty block); -1 another top
// magic; -2 the header or the bottom record not within msize bytes; -3 a
// wrong bottom magic.
int mcan_check(const void *mbuf, size_t msize, uint32_t magic, uint32_t magicb);
// 0 when the top magic matches, else -1.
int mcan_magic_check(const void *mbuf, size_t msize, uint32_t magic);
// The checksum of the covered region by its kind; 0 for kind 0, other
// kinds, and a scope outside the buffer.
uint32_t mcan_checksum(const void *mbuf, size_t msize);
// Stores that checksum: 0, or -1 (nothing stored) when the header or its
// scope does not fit the buffer.
int mcan_set_checksum(void *mbuf, size_t msize);
// 0 valid, 1 not: kind 0 is always valid, kinds 1 and 2 when the stored and
// computed values agree over a scope inside the buffer, other kinds when
// the stored value is 0.
int mcan_check_checksum(const void *mbuf, size_t msize);
// The stored checksum in host order (0 when the header does not fit).
uint32_t mcan_get_checksum(const void *mbuf, size_t msize);
