// The GPT form's verifier: protective MBR, header (signature, revision,
// size, CRC), partition array (place, size, CRC) and this system's three
// partitions, then the label record at the start of partition 0. Built twice
// (common/zrplatform.h).
#include "common/zrlabel.h"
#include "common/label_bytes.h"
#include "common/zrcrc.h"

#include <cstring>

ZR_COMMON_NS_BEGIN

using namespace lblbytes;

namespace {

uint32_t header_crc(uint8_t *hdr, uint32_t size, uint32_t field)
{
    putle32(hdr + GPT_HEADERCRC32, field);
    return Crc32(hdr, (long)size);
}

// Every product below is 64-bit and every read bounded by buflen. The header
// CRC field is set and restored during the check.
int gpt_verify(uint8_t *buffer, uint64_t buflen, uint32_t blocksize, int flags, zrlabel_found_t *res)
{
    memset(res, 0, sizeof *res);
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
    if (rev != GPT_REVISION_1_0 && !((flags & ZRLABEL_VERIFY_REV12) && rev == GPT_REVISION_1_2))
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
    res->data_start = getle64(p1 + PE_STARTINGLBA);
    res->data_end = getle64(p1 + PE_ENDINGLBA);
    memcpy(res->disk_guid, hdr + GPT_DISKGUID, 16);
    res->record_off = label_lba * blocksize;  // label_lba <= 34: no overflow
    if (!record_ok(buffer, buflen, res->record_off))
        return GPT_BAD_RECORD;
    return GPT_OK;
}

}  // namespace

const zrlabel_form_t zrlabel_gpt_form = {ZRLABEL_ZRFS_EFI, "EFI", gpt_verify};

ZR_COMMON_NS_END
