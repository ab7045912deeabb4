// Label reader, word sums and GUID/UCS-2 comparison. Compiled twice: into
// fsmlib, and with the kernel flags (ZR_KERNEL_BUILD) into the kernel
// client, which runs it on every path check. No allocation, no
// exceptions, no standard containers; reads are bounded by the buffer length.
#include "common/zrlabel.h"
#include "common/label_bytes.h"
#include "common/zrcrc.h"
#include "common/zrplatform.h"

#include <cstring>

// Converts label records and GUIDs between disk bytes and native form, computes the word sums that
// validate them, and finds the label record at the start of a disk. extract_zrlabel runs the
// verifiers in zrlabel_forms, which in turn call do_sum, guid_cmp and ucs2cmp from here. To build
// a record, encode it first and then call zrlabel_set_checksum on the bytes, since encoding stores
// cl_csum as given.
ZR_COMMON_NS_BEGIN

using namespace lblbytes;

// The position is the type code, so ZRLABEL_ZRFS (7) yields "QVFS-VTOC"; a new code needs its
// string at the matching index.
const char *const ZrLabelTable[ZRLABEL_TABLE_SIZE] = {
    "unknown", "SGI_IRIX", "Windows", "Sun_V4", "Sun_Solaris_(vtoc-8)", "Sun_Solaris_(vtoc-16)",
    "AIX", "QVFS-VTOC", "QVFS-EFI", "MBR", "EFI", "EFI-FREE", "VKRMAP", "",
};

const char ZRFS_VDIR_NAME[8] = {'Z', 'R', 'F', 'S', 'L', 'A', 'B', 'L'};

const xguid_t qvfs_label_guid = {0x4D4806F0, 0xE756, 0x11D9, {0x8C, 0xD6}, {0x00, 0x11, 0x43, 0xA6, 0x07, 0x01}};
const xguid_t qvfs_data_guid = {0x147A7BD0, 0xE758, 0x11D9, {0x8C, 0xD6}, {0x00, 0x11, 0x43, 0xA6, 0x07, 0x01}};
const xguid_t qvfs_solaris_reserved_guid = {0x6A945A3B, 0x1DD2, 0x11B2, {0x99, 0xA6},
                                            {0x08, 0x00, 0x20, 0x73, 0x66, 0x31}};

// Only the first three fields are byte-swapped: part1 0x4D4806F0 is stored as F0 06 48 4D, while
// part4 and part5 keep their order.
void guid_encode(const xguid_t *g, uint8_t out[16])
{
    putle32(out, g->part1);
    putle16(out + 4, g->part2);
    putle16(out + 6, g->part3);
    memcpy(out + 8, g->part4, 2);
    memcpy(out + 10, g->part5, 6);
}

void guid_decode(const uint8_t in[16], xguid_t *g)
{
    g->part1 = getle32(in);
    g->part2 = (uint16_t)getle16(in + 4);
    g->part3 = (uint16_t)getle16(in + 6);
    memcpy(g->part4, in + 8, 2);
    memcpy(g->part5, in + 10, 6);
}

uint32_t do_sum(const void *buff, long bytes)
{
    const uint8_t *p = static_cast<const uint8_t *>(buff);
    uint32_t sum = 0;
    if (bytes <= 0 || p == nullptr)
        return 0;
    long whole = bytes & ~3L;
    for (long i = 0; i < whole; i += 4)
        sum += get32(p + i);
    // For 10 bytes, whole is 8 and the last two go through tail: AB CD adds 0xABCD0000.
    if (whole < bytes) {
        uint8_t tail[4] = {0, 0, 0, 0};
        memcpy(tail, p + whole, (size_t)(bytes - whole));
        sum += get32(tail);
    }
    return sum;
}

uint32_t DoSum(const void *buff, long bytes)
{
    const uint8_t *p = static_cast<const uint8_t *>(buff);
    if (bytes <= 0 || p == nullptr)
        return 0;
    uint32_t s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    long i = 0;
    for (; i + 32 <= bytes; i += 32)
        for (int k = 0; k < 8; k++)
            s[k] += get32(p + i + 4 * k);
    // Addition modulo 2^32 gives the same total in any order, so the eight lanes can be merged at
    // the end. i is a multiple of 32, which keeps do_sum on the same word boundaries for the rest.
    uint32_t sum = s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
    return sum + do_sum(p + i, bytes - i);
}

int guid_cmp(const uint8_t disk_guid[16], const xguid_t *mem_guid)
{
    xguid_t d;
    // Decoded first because a plain memcmp of the little-endian fields would order them by their
    // lowest byte.
    guid_decode(disk_guid, &d);
    if (d.part1 != mem_guid->part1)
        return d.part1 < mem_guid->part1 ? -1 : 1;
    if (d.part2 != mem_guid->part2)
        return d.part2 < mem_guid->part2 ? -1 : 1;
    if (d.part3 != mem_guid->part3)
        return d.part3 < mem_guid->part3 ? -1 : 1;
    int c = memcmp(disk_guid + 8, mem_guid->part4, 2);
    if (c == 0)
        c = memcmp(disk_guid + 10, mem_guid->part5, 6);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A small n gives a prefix match: n = 5 with "QVFS-" accepts whatever follows. The loop returns at
// the terminator of ascii at the latest, so n may exceed its length.
int ucs2cmp(const uint8_t *ucs, const char *ascii, int n)
{
    for (int i = 0; i < n; i++) {
        uint32_t u = getle16(ucs + 2 * i);
        uint32_t a = (uint8_t)ascii[i] & 0x7F;
        if (u != a)
            return 1;
        if (u == 0)
            return 0;
    }
    return 0;
}

uint32_t zrlabel_set_checksum(uint8_t *rec)
{
    // The field is part of the sum, so an old value must be cleared first. If the other words add
    // up to 5, the checksum is 0xFFFFFFFB and the whole record sums to 0.
    put32(rec + ZRL_CSUM, 0);
    uint32_t csum = 0u - do_sum(rec, ZRFSLABEL_SIZE);
    put32(rec + ZRL_CSUM, csum);
    return csum;
}

void zrfslabel_encode(const zrfslabel *l, uint8_t out[ZRFSLABEL_SIZE])
{
    // The writer advances by itself, so the order of these calls is the disk layout; the sizes
    // must add up to 520.
    ZrByteWriter w(out, ZRFSLABEL_SIZE);
    w.text(l->cl_diskname, 256);
    w.text(l->cl_inquiry_string, 32);
    w.text(l->cl_serial_number, 64);
    w.u8(l->cl_ctq_depth);
    w.u8(l->cl_ctq_depth_xor);
    w.zero(ZRL_LABEL_VERSION - ZRL_FILL1);
    w.be32(l->cl_label_version);
    w.be32(l->cl_stripebreadth);
    w.be32(l->cl_csum);
    w.zero(4);
}

// Reads in the order zrfslabel_encode writes and does not verify the checksum.
void zrfslabel_decode(const uint8_t in[ZRFSLABEL_SIZE], zrfslabel *l)
{
    ZrByteReader r(in, ZRFSLABEL_SIZE);
    r.text(l->cl_diskname, 256, sizeof l->cl_diskname);
    r.text(l->cl_inquiry_string, 32, sizeof l->cl_inquiry_string);
    r.text(l->cl_serial_number, 64, sizeof l->cl_serial_number);
    l->cl_ctq_depth = r.u8();
    l->cl_ctq_depth_xor = r.u8();
    r.skip(ZRL_LABEL_VERSION - ZRL_FILL1);
    l->cl_label_version = r.be32();
    l->cl_stripebreadth = r.be32();
    l->cl_csum = r.be32();
}

const zrlabel_form_t *const zrlabel_forms[ZRLABEL_NFORMS] = {&zrlabel_vtoc_form, &zrlabel_gpt_form};

const zrlabel_form_t *zrlabel_form(int type)
{
    for (const zrlabel_form_t *f : zrlabel_forms)
        if (f->type == type)
            return f;
    return nullptr;
}

// The result points into the caller's buffer, so it lives no longer than that. The buffer must be
// writable and unshared during the call, as the GPT verifier temporarily changes the header's CRC
// field.
uint8_t *extract_zrlabel(uint8_t *buffer, uint64_t buflen, uint32_t blocksize)
{
    if (buffer == nullptr)
        return nullptr;
    if (blocksize == 0) {
        blocksize = 512;
        zrc_log(7, "extract_zrlabel: blocksize set to 512!.\n");
    }
    for (const zrlabel_form_t *f : zrlabel_forms) {
        zrlabel_found_t found;
        // Flags 0 restricts the GPT form to header revision 1.0.
        if (f->verify(buffer, buflen, blocksize, 0, &found) == ZRLABEL_FORM_OK)
            return buffer + found.record_off;
    }
    return nullptr;
}

ZR_COMMON_NS_END
