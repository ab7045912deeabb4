// The GPT form: version-1 GUIDs, its size limit and positions, building its
// images (protective MBR, header, partition array, backup) and analysing it.
// The verifier is in common/zrlabel_gpt.cpp.
#include "fsmlib/label_int.h"
#include "common/label_bytes.h"
#include "common/zrcrc.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrnet.h"
#include "libutil/zrpanic.h"

#include <sys/random.h>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace lblbytes;
using namespace lblint;

// Builds and recognises GPT labels for a disk described by info_s. A build goes from gpt_build to
// ZrBuildLabelEFI, which settles the data size, and on to efi_build_labels, which lays out the
// protective MBR, header, partition array, label record and backup in the caller's label_buffer_t.
// Analysis goes from gpt_analyze to efi_label_type, which turns the verifier's result into a label
// type through kGptOutcomes. Identifiers come from gen_guid, which keeps its clock and node state
// in g_guid between calls. The table here pairs partition type GUIDs with readable names.
const zrfs_efi_partition_t zrfs_known_efi_partitions[ZRFS_KNOWN_EFI_PARTITIONS] = {
    {{0x00000000, 0x0000, 0x0000, {0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, "Unused"},
    {{0x024DEE41, 0x33E7, 0x11D3, {0x9D, 0x69}, {0x00, 0x08, 0xC7, 0x81, 0xF3, 0x9F}}, "MBR partition scheme"},
    {{0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B}, {0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}}, "EFI System"},
    {{0x21686148, 0x6449, 0x6E6F, {0x74, 0x4E}, {0x65, 0x65, 0x64, 0x45, 0x46, 0x49}}, "BIOS boot"},
    {{0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D}, {0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}}, "Microsoft reserved"},
    {{0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0}, {0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}}, "Basic data"},
    {{0x5808C8AA, 0x7E8F, 0x42E0, {0x85, 0xD2}, {0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}}, "LDM metadata"},
    {{0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68}, {0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}}, "LDM data"},
    {{0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A}, {0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}}, "Windows recovery"},
    {{0x75894C1E, 0x3AEB, 0x11D3, {0xB7, 0xC1}, {0x7B, 0x03, 0xA0, 0x00, 0x00, 0x00}}, "HP-UX data"},
    {{0xE2A1E728, 0x32E3, 0x11D6, {0xA6, 0x82}, {0x7B, 0x03, 0xA0, 0x00, 0x00, 0x00}}, "HP-UX service"},
    {{0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79}, {0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}}, "Linux filesystem"},
    {{0xA19D880F, 0x05FC, 0x4D3B, {0xA0, 0x06}, {0x74, 0x3F, 0x0F, 0x84, 0x91, 0x1E}}, "Linux RAID"},
    {{0x0657FD6D, 0xA4AB, 0x43C4, {0x84, 0xE5}, {0x09, 0x33, 0xC8, 0x4B, 0x4F, 0x4F}}, "Linux swap"},
    {{0xE6D6D379, 0xF507, 0x44C2, {0xA2, 0x3C}, {0x23, 0x8F, 0x2A, 0x3D, 0xF9, 0x28}}, "Linux LVM"},
    {{0x8DA63339, 0x0007, 0x60C0, {0xC4, 0x36}, {0x08, 0x3A, 0xC8, 0x23, 0x09, 0x08}}, "Linux reserved"},
    {{0x83BD6B9D, 0x7F41, 0x11DC, {0xBE, 0x0B}, {0x00, 0x15, 0x60, 0xB8, 0x4F, 0x0F}}, "FreeBSD boot"},
    {{0x516E7CB4, 0x6ECF, 0x11D6, {0x8F, 0xF8}, {0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B}}, "FreeBSD data"},
    {{0x516E7CB5, 0x6ECF, 0x11D6, {0x8F, 0xF8}, {0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B}}, "FreeBSD swap"},
    {{0x516E7CB6, 0x6ECF, 0x11D6, {0x8F, 0xF8}, {0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B}}, "FreeBSD UFS"},
    {{0x516E7CB8, 0x6ECF, 0x11D6, {0x8F, 0xF8}, {0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B}}, "FreeBSD Vinum"},
    {{0x516E7CBA, 0x6ECF, 0x11D6, {0x8F, 0xF8}, {0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B}}, "FreeBSD ZFS"},
    {{0x48465300, 0x0000, 0x11AA, {0xAA, 0x11}, {0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}}, "Veskar HFS"},
    {{0x55465300, 0x0000, 0x11AA, {0xAA, 0x11}, {0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}}, "Veskar UFS"},
    {{0x52414944, 0x0000, 0x11AA, {0xAA, 0x11}, {0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}}, "Veskar RAID"},
    {{0x52414944, 0x5F4F, 0x11AA, {0xAA, 0x11}, {0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}}, "Veskar RAID offline"},
    {{0x426F6F74, 0x0000, 0x11AA, {0xAA, 0x11}, {0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}}, "Veskar boot"},
    {{0x4C616265, 0x6C00, 0x11AA, {0xAA, 0x11}, {0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}}, "Veskar label"},
    {{0x5265636F, 0x7665, 0x11AA, {0xAA, 0x11}, {0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}}, "Veskar recovery"},
    {{0x6A82CB45, 0x1DD2, 0x11B2, {0x99, 0xA6}, {0x08, 0x00, 0x20, 0x73, 0x66, 0x31}}, "Solaris boot"},
    {{0x6A85CF4D, 0x1DD2, 0x11B2, {0x99, 0xA6}, {0x08, 0x00, 0x20, 0x73, 0x66, 0x31}}, "Solaris root"},
    {{0x6A87C46F, 0x1DD2, 0x11B2, {0x99, 0xA6}, {0x08, 0x00, 0x20, 0x73, 0x66, 0x31}}, "Solaris swap"},
    {{0x6A8B642B, 0x1DD2, 0x11B2, {0x99, 0xA6}, {0x08, 0x00, 0x20, 0x73, 0x66, 0x31}}, "Solaris backup"},
    {{0x6A898CC3, 0x1DD2, 0x11B2, {0x99, 0xA6}, {0x08, 0x00, 0x20, 0x73, 0x66, 0x31}}, "Solaris /usr"},
    {{0x6A8EF2E9, 0x1DD2, 0x11B2, {0x99, 0xA6}, {0x08, 0x00, 0x20, 0x73, 0x66, 0x31}}, "Solaris /var"},
    {{0x6A90BA39, 0x1DD2, 0x11B2, {0x99, 0xA6}, {0x08, 0x00, 0x20, 0x73, 0x66, 0x31}}, "Solaris /home"},
    {{0x6A9283A5, 0x1DD2, 0x11B2, {0x99, 0xA6}, {0x08, 0x00, 0x20, 0x73, 0x66, 0x31}}, "Solaris alternate sector"},
};

namespace {

// Per-process state of gen_guid; labels are built on one thread at a time.
struct guid_state_t {
    // Time of the latest call that saw a new microsecond; repeat counts the calls since then that
    // saw the same one.
    uint64_t last_usec;
    uint64_t repeat;
    int have_clock_seq;
    uint16_t clock_seq;
    // Stays 0 until a host address has been read, so gen_guid tries again on its next call.
    int have_node;
    uint8_t node[6];
};
guid_state_t g_guid;

void random_bytes(uint8_t *p, size_t n)
{
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind the part
    // already filled.
    while (n > 0) {
        ssize_t r = getrandom(p, n, 0);
        if (r <= 0) {
            // No entropy source: fall back to the time, which is still unique enough per call.
            uint64_t t = ZrWallUsec();
            for (size_t i = 0; i < n; i++)
                p[i] = (uint8_t)(t >> (8 * (i % 8))) ^ (uint8_t)i;
            return;
        }
        p += r;
        n -= (size_t)r;
    }
}

// Takes the first address listed, as twelve adjacent hex digits after an optional 0x; separators
// are not skipped. On failure node may be partly overwritten, so its content counts only when the
// result is true.
bool take_host_node(uint8_t node[6])
{
    mac_addrs_t macs;
    memset(&macs, 0, sizeof macs);
    enumerate_mac_addrs(&macs);
    if (macs.mac_addr_count == 0)
        return false;
    const char *s = macs.mac_addr_str[0];
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    for (int i = 0; i < 6; i++) {
        // The low digit is not read when the high one is bad, which keeps the scan from running
        // past the end of a short string.
        int hi = ZrHexDigit(s[2 * i]), lo = hi < 0 ? -1 : ZrHexDigit(s[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        node[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

// Writes no terminator and leaves the units after the name alone, so dst must be zeroed
// beforehand. Characters are cut to 7 bits, and a name longer than PE_NAME_UNITS is truncated.
void put_name_ucs2(uint8_t *dst, const char *name)
{
    for (uint32_t i = 0; i < PE_NAME_UNITS && name[i] != '\0'; i++)
        putle16(dst + 2 * i, (uint8_t)name[i] & 0x7F);
}

// Both start and end are block numbers inside the partition, so a partition of 100 blocks starting
// at 50 ends at 149. Each call draws a new unique GUID, so rebuilding a label with the same layout
// still changes the array and its checksum.
void put_entry(uint8_t *e, const xguid_t *type, uint64_t start, uint64_t end, const char *name)
{
    xguid_t unique;
    gen_guid(&unique);
    guid_encode(type, e + PE_TYPEGUID);
    guid_encode(&unique, e + PE_UNIQUEGUID);
    putle64(e + PE_STARTINGLBA, start);
    putle64(e + PE_ENDINGLBA, end);
    putle64(e + PE_ATTRIBUTES, 0);
    put_name_ucs2(e + PE_NAME, name);
}

void say(int verbose, const char *line)
{
    if (verbose >= 3) {
        puts(line);
        fflush(stdout);
    }
}

// fmt is used as a printf format with one %s for the brand and must bring its own newline, unlike
// the lines given to say, where puts adds it.
void say_brand(int verbose, const char *fmt)
{
    if (verbose >= 3) {
        printf(fmt, BrandAbbrv);
        fflush(stdout);
    }
}

const char kNoCapacity[] =
    "Error: Cannot write an EFI label to disk \"%s\" without knowing the total raw disk capacity.\n";
const char kTooSmall[] = "Disk %s is too small for an EFI label.\n";

// A build that cannot be made says why (one text naming the device) and fails.
int refused(const char *why, const info_s *d)
{
    // The text is the printf format itself, so it must hold exactly one %s, for the device.
    printf(why, d->rawdevice);
    fflush(stdout);
    return -1;
}

void set_gpt_header_crc(uint8_t *hdr, uint32_t hsize)
{
    // The header checksum is defined over the header with its own checksum field zero, so the
    // field is cleared before the sum is taken. Any later change to the header needs this call
    // again.
    putle32(hdr + GPT_HEADERCRC32, 0);
    putle32(hdr + GPT_HEADERCRC32, Crc32(hdr, (long)hsize));
}

}  // namespace

void gen_guid(xguid_t *res)
{
    uint64_t now = ZrWallUsec();
    // A version-1 timestamp counts 100 ns ticks, so each microsecond becomes ten: 1500000 µs gives
    // 10000000 + 5000000 = 15000000 ticks. The constant moves the start of the count from the Unix
    // epoch to the GUID epoch.
    uint64_t ts = 0x01B21DD213814000ull + (now / 1000000) * 10000000ull + (now % 1000000) * 10;
    // Within one microsecond the second call adds 1 tick, the third 2, so their timestamps differ.
    if (now == g_guid.last_usec) {
        g_guid.repeat++;
        ts += g_guid.repeat;
    } else {
        g_guid.last_usec = now;
        g_guid.repeat = 0;
    }
    if (!g_guid.have_clock_seq) {
        uint8_t r[2];
        random_bytes(r, 2);
        // The clock sequence is 14 bits wide and is drawn once per process.
        g_guid.clock_seq = (uint16_t)((r[0] << 8 | r[1]) & 0x3FFF);
        g_guid.have_clock_seq = 1;
    }
    if (!g_guid.have_node)
        g_guid.have_node = take_host_node(g_guid.node);
    // The timestamp is split low part first: 32 bits, then 16, then the top 12 bits under the
    // version digit 1. The 0x80 in part4 marks the standard GUID variant.
    res->part1 = (uint32_t)ts;
    res->part2 = (uint16_t)(ts >> 32);
    res->part3 = (uint16_t)(((ts >> 48) & 0x0FFF) | 0x1000);
    res->part4[0] = (uint8_t)(((g_guid.clock_seq >> 8) & 0x3F) | 0x80);
    res->part4[1] = (uint8_t)g_guid.clock_seq;
    if (g_guid.have_node) {
        memcpy(res->part5, g_guid.node, 6);
    } else {
        random_bytes(res->part5, 6);
        // Setting the multicast bit keeps a random node from matching a real network card's
        // address. This node is not stored, so it is drawn again on each call until a host address
        // is found.
        res->part5[0] |= 0x01;
    }
}

// Largest data partition, in blocks, on a disk of raw_blockcount blocks. Besides the data, the
// disk holds the label area in front, the reserved partition, and the backup array with its
// one-block header at the end. Without the block-device allowance, a partition of this size ends
// exactly one block before the reserved one. An unknown block size gives 0.
uint64_t efi_qvfs_maxsize(const info_s *d, uint64_t raw_blockcount)
{
    if (d->geom.bps <= 0)
        return 0;
    uint32_t bps = (uint32_t)d->geom.bps;
    uint64_t n = raw_blockcount;
    if (d->info_flags & INFO_BLOCKDEV)
        n += ZRFS_EFI_RESERVED_BLOCKS;  // no SCSI: the reserved partition may hold data
    uint64_t sub = VHSIZE / bps + efi_array_blocks(bps) + ZRFS_EFI_RESERVED_BLOCKS + 1;
    // Compared before subtracting, so a disk that is too small gives 0 rather than a huge wrapped
    // number.
    return n > sub ? n - sub : 0;
}

uint64_t efi_get_backup_label_len(const info_s *d)
{
    if (d->geom.bps <= 0)
        return 0;
    uint32_t bps = (uint32_t)d->geom.bps;
    // One copy of the partition array plus the header block that follows it.
    return (uint64_t)bps * (efi_array_blocks(bps) + 1);
}

uint64_t efi_get_zrfs_label_offset(const info_s *d)
{
    if (d->geom.bps <= 0)
        return 0;
    uint32_t bps = (uint32_t)d->geom.bps;
    // Block 0 is the MBR, block 1 the header, and the array starts at block 2, so the record
    // follows at array length + 2. With 512-byte blocks and a 32-block array that is block 34,
    // byte 17408.
    return (uint64_t)bps * (efi_array_blocks(bps) + 2);
}

// Turns the request in new_size into a block count: 0 takes the default, ZR_SIZE_SHORT32 the
// 32-bit limit, and another value is used as given if it fits. The size chosen is stored back in
// new_size, where ZrCmpLabel later compares it.
int ZrBuildLabelEFI(label_buffer_t *lb, info_s *d, int ctq_depth, int verbose)
{
    const uint64_t n = d->raw_blockcount;
    if (n == 0) {
        return refused(kNoCapacity, d);
    }
    uint64_t dmax = efi_qvfs_maxsize(d, n);
    if (dmax == 0) {
        return refused(kTooSmall, d);
    }
    int do_backup = 1;
    uint64_t s = d->new_size;
    if (s == ZR_SIZE_SHORT32) {
        // Above 2^32 blocks the size is computed as if the disk ended at that limit. The backup is
        // left out because its header belongs in the disk's last block, whose number no longer
        // fits in 32 bits.
        if (n > (1ull << 32)) {
            s = efi_qvfs_maxsize(d, 1ull << 32);
            do_backup = 0;
        } else {
            s = d->maxsize_efi;
        }
        d->new_size = s;
    }
    if (s != 0) {
        // An explicit size is refused when too large, not trimmed, so the caller never gets a
        // smaller partition than it asked for.
        if (s > dmax) {
            printf("Disk \"%s\": specified size (%" PRIu64 ") is larger than the maximum size (%" PRIu64
                   ") allowed for this disk using an  EFI label.\n",
                   d->rawdevice, s, dmax);
            printf("Possible cause may be conversion from an existing VTOC labeled disk due to a larger reserved "
                   "area size.\n");
            fflush(stdout);
            return -1;
        }
        dmax = s;
    } else {
        // For a disk of more than 2^31 and up to 2^32 blocks, the default is held down to the VTOC
        // limit if that is known and smaller, so the same data size fits under either form. An
        // explicit size is not affected.
        if (d->maxsize_vtoc != 0 && n > (1ull << 31) && n <= (1ull << 32) && d->maxsize_vtoc < dmax) {
            if (verbose)
                printf("VTOC default size is smaller than EFI default size, scaling back from %" PRIu64
                       " to %" PRIu64 "\n",
                       dmax, d->maxsize_vtoc);
            dmax = d->maxsize_vtoc;
        }
        d->new_size = dmax;
    }
    return efi_build_labels(lb, d, verbose, dmax, do_backup, ctq_depth);
}

// Fills both images from scratch and writes nothing to the disk. The order matters: the array must
// be complete before its checksum goes into the header, the header before its own checksum, and
// the primary header before it is copied for the backup. The refusals come before either image is
// touched.
int efi_build_labels(label_buffer_t *lb, info_s *d, int verbose, uint64_t datablocks, int do_backup, int ctq_depth)
{
    const uint64_t n = d->raw_blockcount;
    if (n == 0) {
        return refused(kNoCapacity, d);
    }
    if (d->geom.bps <= 0) {
        return refused("Error: Cannot write an EFI label to disk \"%s\" without knowing its block size.\n", d);
    }
    const uint32_t bps = (uint32_t)d->geom.bps;
    const uint64_t p = efi_array_blocks(bps);
    const uint64_t labelblocks = VHSIZE / bps;
    // The images must fit their buffers: the label area must hold the MBR,
    // header, array and record, and the backup buffer the backup array and header.
    if (bps > ZR_BACKUP_BUF_SIZE / 2 || labelblocks < p + 3) {
        printf("Error: Cannot write an EFI label to disk \"%s\" with %u-byte blocks.\n", d->rawdevice, bps);
        fflush(stdout);
        return -1;
    }
    // Both copies of the array, both headers, the MBR and the reserved
    // partition must fit the disk. A plain block device's size allowance
    // (efi_qvfs_maxsize) can let a disk through that is too small for them.
    if (n < 2 * p + 4 + ZRFS_EFI_RESERVED_BLOCKS) {
        return refused(kTooSmall, d);
    }
    // The backup array and header take the last p + 1 blocks. With n = 1000 and p = 32 the last
    // usable block is 966, the array fills 967 to 998 and the header is in 999. The size check
    // above keeps this from wrapping and puts the reserved partition behind the label record.
    const uint64_t last_usable = n - p - 2;
    if (verbose > 3)
        printf("efi_build_labels: datablocks/%" PRIu64 " blocksize/%u raw_blockcount/%" PRIu64 " ctq_depth/%u\n",
               datablocks, bps, n, (unsigned)ctq_depth);
    uint8_t *buf = lb->primary_buf;
    memset(buf, 0, VHSIZE);

    // One protective entry claims the disk from block 1 on, so tools that know just the MBR see it
    // as occupied. Its size field has 32 bits, so larger disks are capped at 0xFFFFFFFF. The
    // address bytes set to 0xFF stand for positions that cylinder, head and sector cannot express.
    uint8_t *rec = buf + MBR_REC;
    rec[1] = rec[2] = rec[3] = 0xFF;
    rec[4] = MBR_TYPE_PMBR;
    rec[5] = rec[6] = rec[7] = 0xFF;
    putle32(rec + 8, 1);
    putle32(rec + 12, n - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)(n - 1));
    putle16(buf + MBR_SIGNATURE, 0xAA55);

    uint8_t *arr = buf + 2 * bps;
    // The label partition starts at the record and ends where the data begins, at labelblocks.
    // Slots 2 to 7 stay zero, which is the unused type.
    put_entry(arr, &qvfs_label_guid, p + 2, labelblocks - 1, "QVFS-LABEL");
    put_entry(arr + PE_SIZE, &qvfs_data_guid, labelblocks, labelblocks + datablocks - 1, "QVFS-DATA");
    char name8[PE_NAME_UNITS + 1];
    // The prefix takes 5 characters and the label name at most 31, 36 together.
    ZrSnprintf(name8, sizeof name8, "QVFS-%.31s", d->new_labelname);
    put_entry(arr + 8 * PE_SIZE, &qvfs_solaris_reserved_guid, last_usable - (ZRFS_EFI_RESERVED_BLOCKS - 1),
              last_usable, name8);
    const uint32_t array_bytes = ZRFS_EFI_NPARTS * PE_SIZE;

    uint8_t *hdr = buf + bps;
    xguid_t disk;
    gen_guid(&disk);
    memcpy(hdr + GPT_SIGNATURE, "EFI PART", 8);
    putle32(hdr + GPT_REVISION, GPT_REVISION_1_0);
    // The header is declared as a whole block long, so its checksum covers the zero padding too
    // and must be taken over bps bytes.
    putle32(hdr + GPT_HEADERSIZE, bps);
    putle64(hdr + GPT_MYLBA, 1);
    putle64(hdr + GPT_ALTERNATELBA, n - 1);
    putle64(hdr + GPT_FIRSTUSABLELBA, p + 2);
    putle64(hdr + GPT_LASTUSABLELBA, last_usable);
    guid_encode(&disk, hdr + GPT_DISKGUID);
    putle64(hdr + GPT_PARTENTRYLBA, 2);
    putle32(hdr + GPT_NUMPARTENTRIES, ZRFS_EFI_NPARTS);
    putle32(hdr + GPT_SIZEOFPARTENTRY, PE_SIZE);
    putle32(hdr + GPT_PARTARRAYCRC32, Crc32(arr, array_bytes));
    set_gpt_header_crc(hdr, bps);

    // The same block that efi_get_zrfs_label_offset reports; if one changes, the other must too.
    // The GPT checksums do not cover this record, which carries its own.
    fill_zrfs_label(buf + (p + 2) * bps, d, ctq_depth);

    memset(lb->backup_buf, 0, ZR_BACKUP_BUF_SIZE);
    if (do_backup) {
        // On disk the backup is reversed: array first, then header in the last block. The copied
        // header keeps the disk GUID and array checksum, but its own position, its partner's and
        // the array's differ, so its checksum is taken again.
        memcpy(lb->backup_buf, arr, p * bps);
        uint8_t *bh = lb->backup_buf + p * bps;
        memcpy(bh, hdr, bps);
        putle64(bh + GPT_MYLBA, n - 1);
        putle64(bh + GPT_ALTERNATELBA, 1);
        putle64(bh + GPT_PARTENTRYLBA, n - p - 1);
        set_gpt_header_crc(bh, bps);
        lb->backup_offset = (uint64_t)bps * (n - p - 1);
        lb->backup_len = (uint32_t)(bps * (p + 1));
        if (verbose > 2)
            printf("Backup label is %u bytes starting at LBA 0x%" PRIx64 " offset %" PRIu64 "\n", lb->backup_len,
                   n - p - 1, lb->backup_offset);
    } else {
        lb->backup_offset = 0;
        lb->backup_len = 0;
    }
    fflush(stdout);
    return 0;
}


namespace {

// What the analysis says and answers for each failed GPT check (the texts
// with "%s" carry the brand); indexed by gpt_check_t.
struct gpt_outcome_t {
    const char *text;
    // True if text is a format for say_brand, with a %s and its own newline; false if it is a
    // plain line for say.
    bool brand;
    int code;
};
// ZRLABEL_MBR answers for a disk whose GPT is absent or damaged, ZRLABEL_EFI for one whose GPT was
// read but does not have this system's layout. The rows must follow the order of gpt_check_t; the
// assertion below checks their number, not their order.
const gpt_outcome_t kGptOutcomes[] = {
    {nullptr, false, ZRLABEL_ZRFS_EFI},  // GPT_OK
    {nullptr, false, ZRLABEL_UNKNOWN},   // GPT_NO_BLOCKSIZE
    {"Not an MBR disk -- signature mismatch", false, ZRLABEL_UNKNOWN},
    {"Not an EFI disk -- no PMBR", false, ZRLABEL_MBR},
    {"Not an EFI label -- signature mismatch", false, ZRLABEL_MBR},
    {"Invalid EFI label -- bad header revision", false, ZRLABEL_MBR},
    {"Invalid EFI label -- bad headerSize", false, ZRLABEL_MBR},
    {"Invalid EFI label -- bad sizeOfPartitionEntry", false, ZRLABEL_MBR},
    {"Invalid EFI label -- bad headerCRC32", false, ZRLABEL_MBR},
    {"Invalid %s EFI label -- bad table size\n", true, ZRLABEL_EFI},
    {"Invalid %s EFI label -- bad partitionEntryLBA\n", true, ZRLABEL_EFI},
    {"Invalid EFI label -- bad partitionEntryArrayCRC32", false, ZRLABEL_MBR},
    {"Invalid %s EFI label -- not enough partitions\n", true, ZRLABEL_EFI},
    {"Invalid %s EFI label -- partition 0 type is wrong\n", true, ZRLABEL_EFI},
    {"Invalid %s EFI label -- partition 0 name is wrong\n", true, ZRLABEL_EFI},
    {"Invalid %s EFI label -- partition 0 startLBA is wrong\n", true, ZRLABEL_EFI},
    {" Invalid %s EFI label -- partition 1 type is wrong\n", true, ZRLABEL_EFI},
    {" Invalid %s EFI label -- partition 1 name is wrong\n", true, ZRLABEL_EFI},
    {" Invalid %s EFI label -- partition 8 type is wrong\n", true, ZRLABEL_EFI},
    {" Invalid %s EFI label -- partition 8 name is wrong\n", true, ZRLABEL_EFI},
    {nullptr, false, ZRLABEL_ZRFS_EFI},  // GPT_BAD_RECORD: the structure is this system's
};
static_assert(sizeof kGptOutcomes / sizeof kGptOutcomes[0] == GPT_BAD_RECORD + 1, "one outcome per check");

}  // namespace

// The three output pointers may be null. They and d->disk_guid are set only when the answer is
// ZRLABEL_ZRFS_EFI, so a caller must give its variables starting values.
int efi_label_type(info_s *d, uint8_t *buffer, int verbose, uint64_t *qvfs_data_size, uint64_t *zrfs_label_lba,
                   int *qvfs_data_partition)
{
    const uint32_t bps = d->geom.bps > 0 ? (uint32_t)d->geom.bps : 0;
    zrlabel_found_t res;
    int r = zrlabel_gpt_form.verify(buffer, VHSIZE, bps, ZRLABEL_VERIFY_REV12, &res);
    // The structure alone decides here; the record is the analysis's concern.
    if (r == GPT_BAD_RECORD)
        r = GPT_OK;
    // Codes above GPT_BAD_HEADERCRC belong to checks after the header checksum. Reaching them, or
    // GPT_OK, with the alternate flag set means the first checksum failed and the alternate one
    // matched, which is worth a message but no rejection.
    if (r > GPT_BAD_HEADERCRC || r == GPT_OK) {
        if (res.header_crc_was_alternate)
            say(verbose, "Invalid EFI label -- bad headerCRC32");
    }
    if (r != GPT_OK && r != GPT_BAD_RECORD) {
        const gpt_outcome_t &o = kGptOutcomes[r];
        if (o.brand)
            say_brand(verbose, o.text);
        else if (o.text != nullptr)
            say(verbose, o.text);
        if (r == GPT_BAD_HEADERCRC)
            say(verbose, "Invalid EFI label -- bad alternate headerCRC32");
        return o.code;
    }
    say_brand(verbose, " Valid %s EFI label\n");
    if (qvfs_data_size != nullptr)
        *qvfs_data_size = res.data_end >= res.data_start ? res.data_end - res.data_start + 1 : 0;
    if (zrfs_label_lba != nullptr)
        *zrfs_label_lba = bps != 0 ? res.record_off / bps : 0;
    if (qvfs_data_partition != nullptr)
        *qvfs_data_partition = 1;
    memcpy(d->disk_guid, res.disk_guid, 16);
    return ZRLABEL_ZRFS_EFI;
}

namespace {

// Adds to efi_label_type the check of the label record. A GPT with the right partitions but a bad
// record is reported through label_config_failed and answered as ZRLABEL_EFI, and d gets no size
// from it.
int gpt_analyze(info_s *d, uint8_t *buf, int verbose)
{
    const uint32_t bps = block_size(d);
    uint64_t dsize = 0, lba = 0;
    int dpart = 0;
    int code = efi_label_type(d, buf, verbose, &dsize, &lba, &dpart);
    switch (code) {
    case ZRLABEL_ZRFS_EFI: {
        uint64_t off = lba * bps;
        if (!record_ok(buf, VHSIZE, off)) {
            label_config_failed(d, nullptr);
            return ZRLABEL_EFI;
        }
        uint8_t *rec = buf + off;
        // When take_record answers true, the depth is set to 16 in the caller's buffer, so that
        // image then differs from what was read.
        if (take_record(d, rec))
            rec[ZRL_CTQ_DEPTH] = 16;
        d->size = dsize;
        // Records before version 2 are taken to have no stripe breadth, so it becomes 0 whatever
        // those bytes hold.
        d->stripebreadth = get32(rec + ZRL_LABEL_VERSION) >= 2 ? get32(rec + ZRL_STRIPEBREADTH) : 0;
        d->maxsize_dflt = d->maxsize_efi;
        d->data_partition = dpart;
        return ZRLABEL_ZRFS_EFI;
    }
    case ZRLABEL_EFI:
        label_config_failed(d, nullptr);
        return ZRLABEL_EFI;
    case ZRLABEL_MBR:
        return ZRLABEL_MBR;
    default:
        return -1;  // no MBR at all: other labels may be there
    }
}

uint64_t gpt_record_offset(const info_s *d) { return efi_get_zrfs_label_offset(d); }

// Adapts the build to the common signature; the last argument, new_vtoc in ZrBuildLabel, has no
// use for a GPT.
int gpt_build(label_buffer_t *lb, info_s *d, int ctq_depth, int verbose, int)
{
    return ZrBuildLabelEFI(lb, d, ctq_depth, verbose);
}

}  // namespace

// The entry through which label_form_ops reaches this form; it is matched by the type in
// zrlabel_gpt_form.
const label_form_ops_t label_gpt_ops = {&zrlabel_gpt_form, gpt_build, gpt_analyze, gpt_record_offset};
