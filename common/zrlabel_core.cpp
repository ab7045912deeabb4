// Label reader, word sums and GUID/UCS-2 comparison. Compiled twice: into
// fsmlib, and with the kernel flags (ZR_KERNEL_BUILD) into the kernel
// client, which runs it on every path check. No allocation, no
// exceptions, no standard containers; reads are bounded by the buffer length.
#include "common/zrlabel.h"
#include "common/label_bytes.h"
#include "common/zrcrc.h"
#include "common/zrplatform.h"

#include <cstring>

ZR_COMMON_NS_BEGIN

using namespace lblbytes;

const char *const ZrLabelTable[ZRLABEL_TABLE_SIZE] = {
    "unknown", "SGI_IRIX", "Windows", "Sun_V4", "Sun_Solaris_(vtoc-8)", "Sun_Solaris_(vtoc-16)",
    "AIX", "QVFS-VTOC", "QVFS-EFI", "MBR", "EFI", "EFI-FREE", "VKRMAP", "",
};

const char ZRFS_VDIR_NAME[8] = {'Z', 'R', 'F', 'S', 'L', 'A', 'B', 'L'};

const xguid_t qvfs_label_guid = {0x4D4806F0, 0xE756, 0x11D9, {0x8C, 0xD6}, {0x00, 0x11, 0x43, 0xA6, 0x07, 0x01}};
const xguid_t qvfs_data_guid = {0x147A7BD0, 0xE758, 0x11D9, {0x8C, 0xD6}, {0x00, 0x11, 0x43, 0xA6, 0x07, 0x01}};
const xguid_t qvfs_solaris_reserved_guid = {0x6A945A3B, 0x1DD2, 0x11B2, {0x99, 0xA6},
                                            {0x08, 0x00, 0x20, 0x73, 0x66, 0x31}};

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
    uint32_t sum = s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
    return sum + do_sum(p + i, bytes - i);
}

int guid_cmp(const uint8_t disk_guid[16], const xguid_t *mem_guid)
{
    xguid_t d;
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
    put32(rec + ZRL_CSUM, 0);
    uint32_t csum = 0u - do_sum(rec, ZRFSLABEL_SIZE);
    put32(rec + ZRL_CSUM, csum);
    return csum;
}

namespace {

// Whether [off, off + len) lies within buflen, without overflow.
bool within(uint64_t off, uint64_t len, uint64_t buflen)
{
    return off <= buflen && len <= buflen - off;
}

uint32_t header_crc(uint8_t *hdr, uint32_t size, uint32_t field)
{
    putle32(hdr + GPT_HEADERCRC32, field);
    return Crc32(hdr, (long)size);
}

}  // namespace

void zrfslabel_encode(const zrfslabel *l, uint8_t out[ZRFSLABEL_SIZE])
{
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

gpt_check_t zrlabel_gpt_check(uint8_t *buffer, uint64_t buflen, uint32_t blocksize,
                              int accept_rev12, gpt_check_result_t *res)
{
    if (blocksize == 0)
        return GPT_NO_BLOCKSIZE;
    if (!within(0, 512, buflen) || getle16(buffer + MBR_SIGNATURE) != 0xAA55)
        return GPT_NO_MBR_SIGNATURE;
    bool pmbr = false;
    for (int i = 0; i < 4; i++)
        if (buffer[MBR_REC + 16 * i + 4] == MBR_TYPE_PMBR)
            pmbr = true;
    if (!pmbr)
        return GPT_NO_PMBR;
    // The fixed fields of the header must be in the buffer before any is read.
    if (!within(blocksize, GPT_HEADER_FIXED, buflen) ||
        memcmp(buffer + blocksize + GPT_SIGNATURE, "EFI PART", 8) != 0)
        return GPT_BAD_SIGNATURE;
    uint8_t *hdr = buffer + blocksize;
    uint32_t rev = getle32(hdr + GPT_REVISION);
    if (rev != GPT_REVISION_1_0 && !(accept_rev12 && rev == GPT_REVISION_1_2))
        return GPT_BAD_REVISION;
    uint32_t hsize = getle32(hdr + GPT_HEADERSIZE);
    if (hsize <= 91 || !within(blocksize, hsize, buflen))
        return GPT_BAD_HEADERSIZE;
    uint32_t esize = getle32(hdr + GPT_SIZEOFPARTENTRY);
    if (esize < PE_SIZE)
        return GPT_BAD_ENTRYSIZE;

    uint32_t stored = getle32(hdr + GPT_HEADERCRC32);
    bool crc_ok = header_crc(hdr, hsize, 0) == stored;
    bool alt_ok = !crc_ok && header_crc(hdr, hsize, 1) == stored;
    putle32(hdr + GPT_HEADERCRC32, stored);
    if (res != nullptr)
        res->header_crc_was_alternate = alt_ok;
    if (!crc_ok && !alt_ok)
        return GPT_BAD_HEADERCRC;

    uint64_t nent = getle32(hdr + GPT_NUMPARTENTRIES);
    uint64_t table = nent * (uint64_t)esize;  // both below 2^32: no overflow in 64 bits
    if (table > EFI_ARRAY_BYTES)
        return GPT_BAD_TABLESIZE;
    if (getle64(hdr + GPT_PARTENTRYLBA) != 2)
        return GPT_BAD_ENTRYLBA;
    uint64_t array_off = 2 * (uint64_t)blocksize;
    if (!within(array_off, table, buflen) ||
        Crc32(buffer + array_off, (long)table) != getle32(hdr + GPT_PARTARRAYCRC32))
        return GPT_BAD_ARRAYCRC;
    if (nent <= 8)
        return GPT_TOO_FEW_PARTS;
    // More than 8 entries of at least 128 bytes lie in the buffer, so the
    // fixed entry positions 0, 128 and 1024 (each 128 bytes) are readable.
    const uint8_t *arr = buffer + array_off;
    const uint8_t *p0 = arr, *p1 = arr + PE_SIZE, *p8 = arr + 8 * PE_SIZE;
    if (guid_cmp(p0 + PE_TYPEGUID, &qvfs_label_guid) != 0)
        return GPT_P0_TYPE;
    if (ucs2cmp(p0 + PE_NAME, "QVFS-LABEL", PE_NAME_UNITS) != 0)
        return GPT_P0_NAME;
    uint64_t label_lba = getle64(p0 + PE_STARTINGLBA);
    if (label_lba > 34)
        return GPT_P0_START;
    if (guid_cmp(p1 + PE_TYPEGUID, &qvfs_data_guid) != 0)
        return GPT_P1_TYPE;
    if (ucs2cmp(p1 + PE_NAME, "QVFS-DATA", PE_NAME_UNITS) != 0)
        return GPT_P1_NAME;
    if (guid_cmp(p8 + PE_TYPEGUID, &qvfs_solaris_reserved_guid) != 0)
        return GPT_P8_TYPE;
    if (ucs2cmp(p8 + PE_NAME, "QVFS-", 5) != 0)
        return GPT_P8_NAME;
    if (res != nullptr) {
        res->label_lba = label_lba;
        res->data_start = getle64(p1 + PE_STARTINGLBA);
        res->data_end = getle64(p1 + PE_ENDINGLBA);
        memcpy(res->disk_guid, hdr + GPT_DISKGUID, 16);
    }
    return GPT_OK;
}

uint8_t *extract_zrlabel(uint8_t *buffer, uint64_t buflen, uint32_t blocksize)
{
    if (buffer == nullptr)
        return nullptr;
    if (blocksize == 0) {
        blocksize = 512;
        zrc_log(7, "extract_zrlabel: blocksize set to 512!.\n");
    }
    if (within(0, VH_SIZE, buflen)) {
        uint32_t magic = get32(buffer + VH_MAGIC);
        if ((magic == VHMAGIC_OLD || magic == VHMAGIC_NEW) && do_sum(buffer, VH_SIZE) == 0) {
            for (uint32_t i = 0; i < NVDIR; i++) {
                const uint8_t *vd = buffer + VH_VDIR + VDIR_SIZE * i;
                if (memcmp(vd + VD_NAME, ZRFS_VDIR_NAME, 8) != 0)
                    continue;
                uint64_t off = (uint64_t)get32(vd + VD_LBN) * 512;
                if (within(off, ZRFSLABEL_SIZE, buflen) && do_sum(buffer + off, ZRFSLABEL_SIZE) == 0)
                    return buffer + off;
                break;  // only the first entry of that name counts
            }
        }
    }
    gpt_check_result_t res;
    if (zrlabel_gpt_check(buffer, buflen, blocksize, 0, &res) != GPT_OK)
        return nullptr;
    uint64_t off = res.label_lba * blocksize;  // label_lba <= 34: no overflow
    if (within(off, ZRFSLABEL_SIZE, buflen) && do_sum(buffer + off, ZRFSLABEL_SIZE) == 0)
        return buffer + off;
    return nullptr;
}

ZR_COMMON_NS_END
