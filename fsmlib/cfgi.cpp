// The configuration information block and the metadata block header.
#include "fsmlib/cfgi.h"
#include "fsmlib/fsmconfig.h"
#include "common/zrcrc.h"
#include "common/zrlabel.h"
#include "include/bytecodec.h"
#include "libutil/zrlog.h"

#include <lz4.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Converts two metadata records between host structs and big-endian byte images, and seals and
// checks them. One field list per record drives both decoding and encoding, so the two directions
// cannot drift apart. A configuration text goes out through cfgi_write, which compresses and sums
// it and hands the area to the caller's I/O function; cfgi_read and check_cfgi bring it back. The
// mcan calls work on the caller's buffer and keep nothing between calls: mcan_init comes first,
// then the contents, and mcan_set_checksum last, because the sum covers those contents.
constexpr auto CfgiFields = [](auto &io, auto &h) {
    io.bytes(h.cfgi_marker, sizeof h.cfgi_marker);
    io.be32(h.cfgi_sum);
    io.be32(h.cfgi_vers);
    io.be32(h.cfgi_con_len);
    io.be32(h.cfgi_orig_len);
    io.be64(h.cfgi_reserved);
};

// Order and widths here are the disk layout: 4+4+1+1+2+2+2 makes the 16 bytes of MCAN_HDR_SIZE.
// Changing a width or swapping calls moves fields in blocks already written.
constexpr auto McanFields = [](auto &io, auto &m) {
    io.be32(m.mc_magic);
    io.be32(m.mc_checksum);
    io.u8(m.mc_cstype);
    io.u8(m.mc_reserved);
    io.be16(m.mc_hdr_dwsize);
    io.be16(m.mc_dwscope);
    io.be16(m.mc_dwsize);
};

constexpr auto McanBottomFields = [](auto &io, auto &b) {
    io.be32(b.mc_bot_magic);
    io.be32(b.mc_bot_checksum);
};

template <typename F, typename T> int decode(F fields, const void *buf, size_t len, T *rec)
{
    ZrByteReader r(buf, len);
    return ZrDecodeFields(fields, *rec, r);
}

template <typename F, typename T> int encode(F fields, const T *rec, void *buf, size_t len)
{
    ZrByteWriter w(buf, len);
    return ZrEncodeFields(fields, *rec, w);
}

// The result is released with free(). posix_memalign returns its error code instead of setting
// errno, so the code is copied there for the callers' strerror(errno).
void *page_alloc(size_t size)
{
    // sysconf can answer -1, hence the fallback to 4096.
    long page = sysconf(_SC_PAGESIZE);
    void *p = nullptr;
    int rc = posix_memalign(&p, page > 0 ? (size_t)page : 4096, size);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    // cfgi_write depends on this for the zeros behind the LZ4 block and in the padding of a larger
    // area.
    memset(p, 0, size);
    return p;
}

// One selector for reads and writes of the block: the server's table entry
// for the metadata group when it has set up its table, else the group.
int meta_selector(void)
{
    // A negative MetaRoot would index in front of the table, so it is tested before the lookup and
    // otherwise passed on unchanged.
    return PioTable != nullptr && MetaRoot >= 0 ? PioTable[MetaRoot] : MetaRoot;
}

// Bytes the checksum covers (offset 8 to the end of the scope), or false
// when the scope does not lie inside the buffer.
bool covered(const mcan_t &m, size_t msize, size_t *len)
{
    // An mc_dwscope of 512 means 4096 bytes, of which 4088 are covered, given an msize of at least
    // 4096. A scope below 8 is refused because scope - 8 would wrap to a huge length.
    size_t scope = (size_t)m.mc_dwscope * 8;
    if (scope < 8 || scope > msize)
        return false;
    *len = scope - 8;
    return true;
}

// len must come from covered(), as nothing is bounded here. Starting at offset 8 leaves the magic
// and the checksum field out, so storing the result does not alter it. mc_cstype lies at offset 8
// and is covered, so it has to be final before summing.
uint32_t region_checksum(const mcan_t &m, const void *mbuf, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(mbuf) + 8;
    switch (m.mc_cstype) {
    case MCAN_CS_CRC32: return Crc32(p, (long)len);
    case MCAN_CS_CRC32C: return calculate_crc32c(0xFFFFFFFFu, p, len);
    default: return 0;
    }
}

}  // namespace

// ---- Configuration information block ------------------------------------------

int cfgi_decode_header(const void *block, size_t len, cfgi_header_t *h) { return decode(CfgiFields, block, len, h); }

int cfgi_encode_header(const cfgi_header_t *h, void *block, size_t len) { return encode(CfgiFields, h, block, len); }

uint64_t cfgi_area_size(void)
{
    // Rounds up by integer division: with 4096-byte blocks the area stays 65536, with 262144-byte
    // blocks (65536 + 262143) / 262144 is 1 and the area becomes 262144. A block size not yet set
    // (0) would divide by zero, so the default replaces it.
    uint64_t bs = FsBlockSize != 0 ? FsBlockSize : (uint64_t)FSM_DEFAULT_BLOCKSIZE;
    return (CFGI_SIZE + bs - 1) / bs * bs;
}

// The block is the start of the area whatever the block size, so an area
// larger than the block reads like any other.
cfgi_t *cfgi_read(meta_io mio, uint64_t seekaddr)
{
    void *block = page_alloc(CFGI_SIZE);
    if (block == nullptr) {
        Error_Output("Cannot allocate %d bytes of memory for cfgi blocks - %s.\n", (int)CFGI_SIZE, strerror(errno));
        return nullptr;
    }
    // Only the block is read, not the padding behind it. Any count other than the full 65536 is a
    // failure, as a partial block could not be summed.
    int got = mio(meta_selector(), seekaddr, block, (int)CFGI_SIZE, 0);
    if (got != (int)CFGI_SIZE) {
        Error_Output("cfgi_read: Cannot read MD config. Tried %d got %d\n", (int)CFGI_SIZE, got);
        free(block);
        return nullptr;
    }
    return static_cast<cfgi_t *>(block);
}

// Checks the header and the sum before decompressing, so the lengths given to LZ4 are already
// bounded. When decompression fails, config may hold partial output; only a nonzero return makes
// it usable.
uint32_t check_cfgi(const cfgi_t *cfgip, char *config)
{
    if (cfgip == nullptr || config == nullptr)
        return 0;
    cfgi_header_t h;
    if (cfgi_decode_header(cfgip->cfgi_block, sizeof cfgip->cfgi_block, &h) != 0)
        return 0;
    // The sum runs over the whole block including cfgi_sum, so an intact block gives 0. The length
    // limits keep the LZ4 input inside the block and both int casts in range.
    if (memcmp(h.cfgi_marker, CFGI_MARKER, sizeof h.cfgi_marker) != 0 || h.cfgi_vers != CFGI_VERSION ||
        h.cfgi_con_len < 1 || h.cfgi_con_len > CFGI_CONTENTS_SIZE || h.cfgi_orig_len < 1 ||
        h.cfgi_orig_len > CFGI_MAX_TEXT || h.cfgi_reserved != 0 ||
        DoSum(cfgip->cfgi_block, (long)sizeof cfgip->cfgi_block) != 0)
        return 0;
    // The library stops at the recorded input length and refuses a block
    // that does not end there; what it produced must be the whole text.
    int got = LZ4_decompress_safe(reinterpret_cast<const char *>(cfgip->cfgi_block) + CFGI_HDR_SIZE, config,
                                  (int)h.cfgi_con_len, (int)h.cfgi_orig_len);
    if (got != (int)h.cfgi_orig_len) {
        Error_Output("can't decompress config file in meta-data of %d bytes.\nExpected %d and %d resulted from LZ4 "
                     "uncompress.\nIgnoring on-disk config and just replacing with current config.\n",
                     (int)h.cfgi_orig_len, (int)h.cfgi_orig_len, got);
        return 0;
    }
    // cfgi_orig_len is at most 8388607, so the terminator lands at worst on the last byte of a
    // CFGI_TEXT_BUF buffer.
    config[h.cfgi_orig_len] = '\0';
    return h.cfgi_orig_len;
}

int cfgi_write(const char *cfg_file, uint64_t file_size, meta_io mio, uint64_t seekaddr)
{
    int rc = -1;
    char *work = static_cast<char *>(page_alloc(CFGI_WORK_BUF));
    uint8_t *area = nullptr;
    if (work == nullptr) {
        Error_Output("Cannot allocate %d bytes of memory for compressed file - %s.\n", (int)CFGI_WORK_BUF,
                     strerror(errno));
        return -1;
    }
    do {
        // LZ4's worst-case output size: 1000000 bytes of text need room for 1000000 + 3921 + 16 =
        // 1003937. Requiring this to fit the work buffer also keeps accepted texts below
        // CFGI_MAX_TEXT. The INT_MAX test catches sizes so large that this sum wraps.
        const uint64_t worst = file_size + file_size / 255 + 16;
        int packed = 0;
        if (cfg_file != nullptr && worst <= CFGI_WORK_BUF && file_size <= INT_MAX)
            packed = LZ4_compress_default(cfg_file, work, (int)file_size, (int)CFGI_WORK_BUF);
        // packed is still 0 when compression was not tried, so a null text and an oversized one
        // end here too.
        if (packed <= 0 || (uint32_t)packed > CFGI_CONTENTS_SIZE) {
            Error_Output("can't handle config file. It is too big at %ld bytes even after LZ4 compress. Shrink it so "
                         "compressed it fits in %d bytes.\n",
                         (long)(packed > 0 ? (uint64_t)packed : worst), (int)CFGI_CONTENTS_SIZE);
            break;
        }
        const uint64_t size = cfgi_area_size();
        area = static_cast<uint8_t *>(page_alloc(size));
        if (area == nullptr) {
            Error_Output("Cannot allocate %d bytes of memory for cfgi blocks - %s.\n", (int)size, strerror(errno));
            break;
        }
        cfgi_header_t h = {};
        memcpy(h.cfgi_marker, CFGI_MARKER, sizeof h.cfgi_marker);
        h.cfgi_vers = CFGI_VERSION;
        h.cfgi_con_len = (uint32_t)packed;
        h.cfgi_orig_len = (uint32_t)file_size;
        (void)cfgi_encode_header(&h, area, CFGI_SIZE);
        memcpy(area + CFGI_HDR_SIZE, work, (size_t)packed);
        // The header was encoded with cfgi_sum 0 and the contents are in place, so the negated sum
        // brings the total to 0 modulo 2^32: a sum of 0x10 stores 0xFFFFFFF0. The second encode
        // puts it on the block; changing a byte after this breaks the check.
        h.cfgi_sum = 0u - DoSum(area, (long)CFGI_SIZE);
        (void)cfgi_encode_header(&h, area, CFGI_SIZE);

        Info_Output("Writing Configuration Information Block of %d bytes.\nConfig Info Block contains %ld bytes "
                    "(compressed) of %ld bytes of config info.\n",
                    (int)size, (long)packed, (long)file_size);
        // Writes the whole area, padding included, unlike the read. Only a negative answer counts
        // as failure.
        if (mio(meta_selector(), seekaddr, area, (int)size, 1) < 0) {
            Error_Output("Cannot write to CFGI block! - %s\n", strerror(errno));
            break;
        }
        rc = 0;
    } while (false);
    // area is still null when an early step failed, which free() accepts.
    free(area);
    free(work);
    if (Debug & FSM_DEBUG_GENERAL)
        Debug_Output(rc == 0 ? "cfgi_write OK\n" : "cfgi_write failed\n");
    return rc;
}

// ---- Metadata block header ------------------------------------------------------

int mcan_decode(const void *buf, size_t len, mcan_t *mc) { return decode(McanFields, buf, len, mc); }

int mcan_encode(const mcan_t *mc, void *buf, size_t len) { return encode(McanFields, mc, buf, len); }

// buf points at the bottom record itself, not at the block; mcan_check passes mbuf plus the scope
// and the bytes left.
int mcan_bottom_decode(const void *buf, size_t len, mcan_bottom_t *b) { return decode(McanBottomFields, buf, len, b); }

int mcan_bottom_encode(const mcan_bottom_t *b, void *buf, size_t len)
{
    return encode(McanBottomFields, b, buf, len);
}

// scope and blksize are in bytes and should be multiples of 8, as the division drops the rest:
// 4088 is stored as 511. Only the 16 header bytes are written; the bottom record and the checksum
// are separate steps.
int mcan_init(void *mbuf, size_t msize, uint32_t magic, uint16_t scope, uint16_t blksize)
{
    mcan_t m = {};
    m.mc_magic = magic;
    m.mc_cstype = MCAN_CS_CRC32C;
    m.mc_hdr_dwsize = MCAN_HDR_SIZE / 8;
    m.mc_dwscope = (uint16_t)(scope / 8);
    m.mc_dwsize = (uint16_t)(blksize / 8);
    return mcan_encode(&m, mbuf, msize);
}

int mcan_check(const void *mbuf, size_t msize, uint32_t magic, uint32_t magicb)
{
    mcan_t m;
    if (mcan_decode(mbuf, msize, &m) != 0)
        return -2;
    // Tested before the comparison so that an empty block is told apart from one of another kind.
    if (m.mc_magic == 0)
        return 1;
    if (m.mc_magic != magic)
        return -1;
    // The sum is tested first, so msize - scope cannot wrap: a scope of 4088 in a 4096-byte buffer
    // just leaves room for the 8-byte record. The checksum is not looked at here.
    size_t scope = (size_t)m.mc_dwscope * 8;
    mcan_bottom_t b;
    if (scope + MCAN_BOTTOM_SIZE > msize ||
        mcan_bottom_decode(static_cast<const uint8_t *>(mbuf) + scope, msize - scope, &b) != 0)
        return -2;
    return b.mc_bot_magic == magicb ? 0 : -3;
}

int mcan_magic_check(const void *mbuf, size_t msize, uint32_t magic)
{
    // Reads 4 bytes only, so a buffer too short for a full header can still be tested.
    ZrByteReader r(mbuf, msize);
    uint32_t top = r.be32();
    return r.ok() && top == magic ? 0 : -1;
}

// A 0 may be a real sum or a failure, which is why mcan_set_checksum and mcan_check_checksum test
// the scope themselves.
uint32_t mcan_checksum(const void *mbuf, size_t msize)
{
    mcan_t m;
    size_t len;
    if (mcan_decode(mbuf, msize, &m) != 0 || !covered(m, msize, &len))
        return 0;
    return region_checksum(m, mbuf, len);
}

int mcan_set_checksum(void *mbuf, size_t msize)
{
    mcan_t m;
    if (mcan_decode(mbuf, msize, &m) != 0)
        return -1;
    size_t len = 0;
    bool summed = m.mc_cstype == MCAN_CS_CRC32 || m.mc_cstype == MCAN_CS_CRC32C;
    if (summed && !covered(m, msize, &len))
        return -1;
    // Kinds without a sum get 0, the value mcan_check_checksum demands of unknown kinds. Their
    // scope is not examined.
    m.mc_checksum = summed ? region_checksum(m, mbuf, len) : 0;
    return mcan_encode(&m, mbuf, msize);
}

int mcan_check_checksum(const void *mbuf, size_t msize)
{
    mcan_t m;
    if (mcan_decode(mbuf, msize, &m) != 0)
        return 1;
    switch (m.mc_cstype) {
    case MCAN_CS_NONE: return 0;
    case MCAN_CS_CRC32:
    case MCAN_CS_CRC32C: {
        size_t len;
        return covered(m, msize, &len) && region_checksum(m, mbuf, len) == m.mc_checksum ? 0 : 1;
    }
    default: return m.mc_checksum == 0 ? 0 : 1;
    }
}

uint32_t mcan_get_checksum(const void *mbuf, size_t msize)
{
    mcan_t m;
    return mcan_decode(mbuf, msize, &m) == 0 ? m.mc_checksum : 0;
}
