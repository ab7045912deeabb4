// Building label images in memory: the record, the VTOC form and the GPT
// form with its backup, GUID generation and the size limits of both forms.
#include "fsmlib/label.h"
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
    uint64_t last_usec;
    uint64_t repeat;
    int have_clock_seq;
    uint16_t clock_seq;
    int have_node;
    uint8_t node[6];
};
guid_state_t g_guid;

void random_bytes(uint8_t *p, size_t n)
{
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
        int hi = ZrHexDigit(s[2 * i]), lo = hi < 0 ? -1 : ZrHexDigit(s[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        node[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

bool geometry_complete(const info_s *d)
{
    const diskgeom_t &g = d->geom;
    return g.capacity != 0 && g.cylinders != 0 && g.tpc != 0 && g.spt != 0 && g.bps >= 1 && g.bps <= 4096;
}

uint32_t block_size(const info_s *d) { return d->geom.bps > 0 ? (uint32_t)d->geom.bps : 512; }

void put_name_ucs2(uint8_t *dst, const char *name)
{
    for (uint32_t i = 0; i < PE_NAME_UNITS && name[i] != '\0'; i++)
        putle16(dst + 2 * i, (uint8_t)name[i] & 0x7F);
}

uint32_t vh_xor(const uint8_t *vh)
{
    uint32_t x = 0;
    for (uint32_t i = 0; i < VH_SIZE; i += 2)
        x ^= get16(vh + i);
    return x;
}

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

void set_gpt_header_crc(uint8_t *hdr, uint32_t hsize)
{
    putle32(hdr + GPT_HEADERCRC32, 0);
    putle32(hdr + GPT_HEADERCRC32, Crc32(hdr, (long)hsize));
}

}  // namespace

void gen_guid(xguid_t *res)
{
    uint64_t now = ZrWallUsec();
    uint64_t ts = 0x01B21DD213814000ull + (now / 1000000) * 10000000ull + (now % 1000000) * 10;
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
        g_guid.clock_seq = (uint16_t)((r[0] << 8 | r[1]) & 0x3FFF);
        g_guid.have_clock_seq = 1;
    }
    if (!g_guid.have_node)
        g_guid.have_node = take_host_node(g_guid.node);
    res->part1 = (uint32_t)ts;
    res->part2 = (uint16_t)(ts >> 32);
    res->part3 = (uint16_t)(((ts >> 48) & 0x0FFF) | 0x1000);
    res->part4[0] = (uint8_t)(((g_guid.clock_seq >> 8) & 0x3F) | 0x80);
    res->part4[1] = (uint8_t)g_guid.clock_seq;
    if (g_guid.have_node) {
        memcpy(res->part5, g_guid.node, 6);
    } else {
        random_bytes(res->part5, 6);
        res->part5[0] |= 0x01;
    }
}

uint64_t maxsize_vtoc(const info_s *d, int allow_overflow)
{
    if (!geometry_complete(d))
        return 0;
    const diskgeom_t &g = d->geom;
    unsigned __int128 total = (unsigned __int128)g.cylinders * g.tpc * g.spt;
    uint64_t label = VHSIZE / (uint32_t)g.bps;
    if (total <= label)
        return 0;
    unsigned __int128 r = total - label;
    if (r > 0xFFFFFFFFull && !allow_overflow)
        return 0;
    return r > UINT64_MAX ? UINT64_MAX : (uint64_t)r;
}

uint64_t efi_qvfs_maxsize(const info_s *d, uint64_t raw_blockcount)
{
    if (d->geom.bps <= 0)
        return 0;
    uint32_t bps = (uint32_t)d->geom.bps;
    uint64_t n = raw_blockcount;
    if (d->info_flags & INFO_BLOCKDEV)
        n += ZRFS_EFI_RESERVED_BLOCKS;  // no SCSI: the reserved partition may hold data
    uint64_t sub = VHSIZE / bps + efi_array_blocks(bps) + ZRFS_EFI_RESERVED_BLOCKS + 1;
    return n > sub ? n - sub : 0;
}

uint64_t efi_get_backup_label_len(const info_s *d)
{
    if (d->geom.bps <= 0)
        return 0;
    uint32_t bps = (uint32_t)d->geom.bps;
    return (uint64_t)bps * (efi_array_blocks(bps) + 1);
}

uint64_t efi_get_zrfs_label_offset(const info_s *d)
{
    if (d->geom.bps <= 0)
        return 0;
    uint32_t bps = (uint32_t)d->geom.bps;
    return (uint64_t)bps * (efi_array_blocks(bps) + 2);
}

uint64_t u64_getpow2_floor(uint64_t val)
{
    if (val == 0)
        return 0;
    return 1ull << (63 - __builtin_clzll(val));
}

label_buffer_t *ZrAllocateLabelBuffer(void)
{
    label_buffer_t *lb = static_cast<label_buffer_t *>(calloc(1, sizeof *lb));
    if (lb == nullptr)
        return nullptr;
    lb->primary_buf = static_cast<uint8_t *>(calloc(1, VHSIZE));
    if (lb->primary_buf == nullptr) {
        fprintf(stderr, "primary alloc failed\n");
        free(lb);
        return nullptr;
    }
    lb->backup_buf = static_cast<uint8_t *>(calloc(1, ZR_BACKUP_BUF_SIZE));
    if (lb->backup_buf == nullptr) {
        free(lb->primary_buf);
        free(lb);
        return nullptr;
    }
    return lb;
}

void ZrFreeLabelBuffer(label_buffer_t *lb)
{
    if (lb == nullptr)
        return;
    free(lb->primary_buf);
    free(lb->backup_buf);
    free(lb);
}

void ZrCopyLabel(label_buffer_t *dst, const label_buffer_t *src)
{
    memcpy(dst->primary_buf, src->primary_buf, VHSIZE);
    memcpy(dst->backup_buf, src->backup_buf, ZR_BACKUP_BUF_SIZE);
    dst->backup_offset = src->backup_offset;
    dst->backup_len = src->backup_len;
}

uint32_t ZrSetZrfsLabelChecksum(uint8_t *rec) { return zrlabel_set_checksum(rec); }

void fill_zrfs_label(uint8_t *rec, const info_s *d, int ctq_depth)
{
    zrfslabel l;
    memset(&l, 0, sizeof l);
    ZrSnprintf(l.cl_diskname, sizeof l.cl_diskname, "%s", d->new_labelname);
    ZrSnprintf(l.cl_inquiry_string, sizeof l.cl_inquiry_string, "%s", d->inquiry_string);
    ZrSnprintf(l.cl_serial_number, sizeof l.cl_serial_number, "%s", d->serial_number);
    l.cl_ctq_depth = (uint8_t)ctq_depth;
    l.cl_ctq_depth_xor = (uint8_t)~(uint8_t)ctq_depth;
    l.cl_label_version = ZRFS_LABEL_VERSION;
    l.cl_stripebreadth = d->new_stripebreadth;
    zrfslabel_encode(&l, rec);
    zrlabel_set_checksum(rec);
}

uint8_t *ZrGetZrfsLabel(label_buffer_t *lb, const info_s *d)
{
    if (d->type == ZRLABEL_ZRFS)
        return lb->primary_buf + ZRFS_VTOC_LABEL_OFFSET;
    if (d->type == ZRLABEL_ZRFS_EFI) {
        uint64_t off = efi_get_zrfs_label_offset(d);
        if (off == 0 || off + ZRFSLABEL_SIZE > VHSIZE)
            return nullptr;
        return lb->primary_buf + off;
    }
    return nullptr;
}

void zrlabel_vh_checksum(uint8_t *vh, int verbose)
{
    put32(vh + VH_CSUM, 0);
    put32(vh + VH_CSUM_PART2, 0);
    put16(vh + VH_SUN_XOR, 0);
    put32(vh + SV_RESERVED, 0);
    put16(vh + VH_SUN_XOR, vh_xor(vh));
    if (verbose > 2)
        printf("Test 0 sun XOR is 0x%x\n", vh_xor(vh));
    uint32_t s = do_sum(vh, VH_SIZE);
    uint32_t even = 0;
    while (s & 1) {
        if (verbose > 1)
            printf("Csum is odd (0x%ux) - retrying.\n", s);
        even--;
        put32(vh + SV_RESERVED, even);
        put16(vh + VH_SUN_XOR, 0);
        put16(vh + VH_SUN_XOR, vh_xor(vh));
        s = do_sum(vh, VH_SIZE);
    }
    if (verbose > 1)
        printf("Csum is even (0x%ux).\n", s);
    uint32_t half = 0u - s / 2;
    put32(vh + VH_CSUM, half);
    put32(vh + VH_CSUM_PART2, half);
    if (verbose > 1) {
        printf("Test 1 sun XOR is 0x%x\n", vh_xor(vh));
        printf("Test 1 Irix ADD is 0x%x\n", do_sum(vh, VH_SIZE));
    }
    fflush(stdout);
}

int ZrBuildLabel(label_buffer_t *lb, info_s *d, int ctq_depth, int verbose, int label_type,
                 const char *label_name, uint64_t nblks, int new_vtoc)
{
    if (!(label_type == ZRLABEL_UNKNOWN || label_type == ZRLABEL_ZRFS || label_type == ZRLABEL_ZRFS_EFI))
        DoPanic("ASSERT failed ",
                "label_type == ZRLABEL_UNKNOWN || label_type == ZRLABEL_ZRFS || label_type == ZRLABEL_ZRFS_EFI",
                1, __FILE__, __LINE__);
    if (label_type == ZRLABEL_UNKNOWN)
        label_type = ZRLABEL_ZRFS_EFI;
    if (label_type == ZRLABEL_ZRFS && !geometry_complete(d) && nblks == 0) {
        printf("%s: Could not get geometry for \"%s\" and no explicit\nblock count supplied.  Cannot apply a "
               "VTOC label to this disk.\n\n",
               CallerName, d->rawdevice);
        fflush(stdout);
        return -1;
    }
    ZrSnprintf(d->new_labelname, sizeof d->new_labelname, "%s", label_name != nullptr ? label_name : "");
    d->new_size = nblks;
    d->new_ctq_depth = ctq_depth;
    d->new_type = label_type;
    if (label_type == ZRLABEL_ZRFS)
        return ZrBuildLabelVTOC(lb, d, ctq_depth, verbose, new_vtoc, 0);
    return ZrBuildLabelEFI(lb, d, ctq_depth, verbose);
}

int ZrBuildLabelVTOC(label_buffer_t *lb, info_s *d, int ctq_depth, int verbose, int new_vtoc, int irix_only)
{
    memset(lb->primary_buf, 0, VHSIZE);
    memset(lb->backup_buf, 0, ZR_BACKUP_BUF_SIZE);
    lb->backup_offset = 0;
    lb->backup_len = 0;
    uint8_t *vh = lb->primary_buf;
    const uint32_t bps = block_size(d);
    const uint64_t labelblocks = VHSIZE / bps;
    const uint64_t cap32 = (1ull << 32) - labelblocks;

    put32(vh + VH_MAGIC, new_vtoc ? VHMAGIC_NEW : VHMAGIC_OLD);
    uint8_t *dp = vh + VH_DP;
    put32(dp + DP_LABEL_VERSION, 1);
    put16(dp + DP_SECBYTES, bps);
    if (ctq_depth != 0) {
        put32(dp + DP_FLAGS, DP_CTQ_ENABLE);
        dp[DP_CTQ_DEPTH] = (uint8_t)ctq_depth;
    }

    const uint64_t geom_max = maxsize_vtoc(d, 0);
    uint64_t t;
    bool explicit_size = true;
    if (d->new_size == ZR_SIZE_SHORT32) {
        if (geom_max == 0 && !geometry_complete(d)) {
            printf("Cannot use 'short32' for a VTOC label without geometry information.\nPlease specify a size "
                   "for disk \"%s\".\n",
                   d->rawdevice);
            fflush(stdout);
            return -1;
        }
        t = geom_max == 0 ? cap32 : (geom_max < cap32 ? geom_max : cap32);
        d->new_size = t;
    } else if (d->new_size == 0) {
        explicit_size = false;
        t = geom_max;
        if (t == 0) {
            t = cap32;
            d->truncated = 1;
        }
        if (d->raw_blockcount > (1ull << 31) && d->maxsize_efi != 0 && d->maxsize_efi < t) {
            if (verbose)
                printf("EFI default size is smaller than VTOC default size, scaling back from %" PRIu64
                       " to %" PRIu64 "\n",
                       t, d->maxsize_efi);
            t = d->maxsize_efi;
        }
    } else {
        t = d->new_size;
    }
    if (explicit_size && t > geom_max)
        put32(dp + DP_LABEL_VERSION, 0);
    if (t > 0xFFFFFFFFull) {
        fprintf(stderr, "Error: Label disk capacity (%" PRIu64 ") exceeds ZRFS VTOC label maximum (%ld)\n\n", t,
                4294967295L);
        return -1;
    }
    d->new_size = t;
    d->sectorsize = (int32_t)bps;

    uint8_t *vd = vh + VH_VDIR;
    memcpy(vd + VD_NAME, ZRFS_VDIR_NAME, 8);
    put32(vd + VD_LBN, ZRFS_VTOC_LABEL_OFFSET / 512);
    put32(vd + VD_NBYTES, ZRFSLABEL_SIZE);
    uint8_t *pt = vh + VH_PT;
    put32(pt + PT_NBLKS, (uint32_t)t);
    put32(pt + PT_FIRSTLBN, (uint32_t)labelblocks);
    put32(pt + PT_TYPE, PTYPE_RAW);
    put32(pt + 8 * PT_SIZE + PT_NBLKS, (uint32_t)labelblocks);
    put32(pt + 8 * PT_SIZE + PT_FIRSTLBN, 0);
    put32(pt + 8 * PT_SIZE + PT_TYPE, PTYPE_VOLHDR);
    if (!new_vtoc) {
        uint64_t whole = d->raw_blockcount != 0 ? d->raw_blockcount : t + labelblocks;
        put32(pt + 10 * PT_SIZE + PT_NBLKS, whole > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)whole);
        put32(pt + 10 * PT_SIZE + PT_FIRSTLBN, 0);
        put32(pt + 10 * PT_SIZE + PT_TYPE, PTYPE_VOLUME);
    }

    if (!irix_only) {
        put32(vh + SV_VERSION, 1);
        put16(vh + SV_NPARTS, 8);
        put16(vh + SV_PART + 2 * 4, 5);      // v_part[2].p_tag: backup slice
        put16(vh + SV_PART + 2 * 4 + 2, 1);  // v_part[2].p_flag: unmountable
        put32(vh + SV_SANITY, SUN_VTOC_SANE);
        if (new_vtoc) {
            put16(vh + DKL_PCYL, (uint32_t)d->geom.cylinders + 2);
            put16(vh + DKL_NCYL, (uint32_t)d->geom.cylinders);
            put16(vh + DKL_ACYL, 2);
            put16(vh + DKL_NHEAD, d->geom.tpc);
            put16(vh + DKL_NSECT, d->geom.spt);
        } else {
            for (uint32_t i = 0; i < NPARTAB; i++) {
                const uint8_t *e = pt + i * PT_SIZE;
                if (i == 0)
                    ZR_ASSERT(get32(e + PT_NBLKS) == t && get32(e + PT_FIRSTLBN) == labelblocks &&
                              get32(e + PT_TYPE) == PTYPE_RAW);
                else if (i == 8)
                    ZR_ASSERT(get32(e + PT_NBLKS) == labelblocks && get32(e + PT_FIRSTLBN) == 0 &&
                              get32(e + PT_TYPE) == PTYPE_VOLHDR);
                else if (i != 10)
                    ZR_ASSERT(get32(e + PT_NBLKS) == 0);
            }
        }
        put32(vh + DKL_MAP + 2 * 8, 0);
        put32(vh + DKL_MAP + 2 * 8 + 4, (uint32_t)(t + labelblocks));
        put16(vh + DKL_MAGIC, SUN_DKL_MAGIC);
        zrlabel_vh_checksum(vh, verbose);
    } else {
        uint32_t s = do_sum(vh, VH_SIZE);
        put32(vh + VH_CSUM, 0u - s);
    }

    fill_zrfs_label(lb->primary_buf + ZRFS_VTOC_LABEL_OFFSET, d, ctq_depth & 0xFF);

    // Clear the last two blocks, where a GPT form keeps its backup header,
    // but only when they lie beyond the new data area.
    const uint64_t n = d->raw_blockcount;
    if (n >= 2 && 2ull * bps <= ZR_BACKUP_BUF_SIZE && n - 2 >= labelblocks + t) {
        lb->backup_offset = (uint64_t)bps * (n - 2);
        lb->backup_len = 2 * bps;
    }
    return 0;
}

int ZrBuildLabelEFI(label_buffer_t *lb, info_s *d, int ctq_depth, int verbose)
{
    const uint64_t n = d->raw_blockcount;
    if (n == 0) {
        printf("Error: Cannot write an EFI label to disk \"%s\" without knowing the total raw disk capacity.\n",
               d->rawdevice);
        fflush(stdout);
        return -1;
    }
    uint64_t dmax = efi_qvfs_maxsize(d, n);
    if (dmax == 0) {
        printf("Disk %s is too small for an EFI label.\n", d->rawdevice);
        fflush(stdout);
        return -1;
    }
    int do_backup = 1;
    uint64_t s = d->new_size;
    if (s == ZR_SIZE_SHORT32) {
        if (n > (1ull << 32)) {
            s = efi_qvfs_maxsize(d, 1ull << 32);
            do_backup = 0;
        } else {
            s = d->maxsize_efi;
        }
        d->new_size = s;
    }
    if (s != 0) {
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

int efi_build_labels(label_buffer_t *lb, info_s *d, int verbose, uint64_t datablocks, int do_backup, int ctq_depth)
{
    const uint64_t n = d->raw_blockcount;
    if (d->geom.bps <= 0 || n == 0)
        return -1;
    const uint32_t bps = (uint32_t)d->geom.bps;
    const uint64_t p = efi_array_blocks(bps);
    const uint64_t labelblocks = VHSIZE / bps;
    const uint64_t last_usable = n - p - 2;
    // The images must fit their buffers and the reserved partition the disk.
    if (bps > 16384 || labelblocks < p + 3 || n < 2 * p + 4 + ZRFS_EFI_RESERVED_BLOCKS)
        return -1;
    if (verbose > 3)
        printf("efi_build_labels: datablocks/%" PRIu64 " blocksize/%u raw_blockcount/%" PRIu64 " ctq_depth/%u\n",
               datablocks, bps, n, (unsigned)ctq_depth);
    uint8_t *buf = lb->primary_buf;
    memset(buf, 0, VHSIZE);

    uint8_t *rec = buf + MBR_REC;
    rec[1] = rec[2] = rec[3] = 0xFF;
    rec[4] = MBR_TYPE_PMBR;
    rec[5] = rec[6] = rec[7] = 0xFF;
    putle32(rec + 8, 1);
    putle32(rec + 12, n - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)(n - 1));
    putle16(buf + MBR_SIGNATURE, 0xAA55);

    uint8_t *arr = buf + 2 * bps;
    put_entry(arr, &qvfs_label_guid, p + 2, labelblocks - 1, "QVFS-LABEL");
    put_entry(arr + PE_SIZE, &qvfs_data_guid, labelblocks, labelblocks + datablocks - 1, "QVFS-DATA");
    char name8[PE_NAME_UNITS + 1];
    ZrSnprintf(name8, sizeof name8, "QVFS-%.31s", d->new_labelname);
    put_entry(arr + 8 * PE_SIZE, &qvfs_solaris_reserved_guid, last_usable - (ZRFS_EFI_RESERVED_BLOCKS - 1),
              last_usable, name8);
    const uint32_t array_bytes = ZRFS_EFI_NPARTS * PE_SIZE;

    uint8_t *hdr = buf + bps;
    xguid_t disk;
    gen_guid(&disk);
    memcpy(hdr + GPT_SIGNATURE, "EFI PART", 8);
    putle32(hdr + GPT_REVISION, GPT_REVISION_1_0);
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

    fill_zrfs_label(buf + (p + 2) * bps, d, ctq_depth);

    memset(lb->backup_buf, 0, ZR_BACKUP_BUF_SIZE);
    if (do_backup) {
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

int ZrRemoveLabel(label_buffer_t *lb, info_s *d)
{
    memset(lb->primary_buf, 0, VHSIZE);
    memset(lb->backup_buf, 0, ZR_BACKUP_BUF_SIZE);
    lb->backup_offset = 0;
    lb->backup_len = 0;
    const uint64_t n = d->raw_blockcount;
    if (d->geom.bps > 0 && n >= 2 && 2ull * (uint32_t)d->geom.bps <= ZR_BACKUP_BUF_SIZE) {
        lb->backup_len = 2 * (uint32_t)d->geom.bps;
        lb->backup_offset = (uint64_t)(uint32_t)d->geom.bps * (n - 2);
    }
    ZrSnprintf(d->new_labelname, sizeof d->new_labelname, "   ");
    d->new_size = 0;
    d->new_type = 0;
    if (d->maxsize_efi != 0)
        d->maxsize_dflt = d->maxsize_efi;
    return 0;
}

int ZrCmpLabel(const info_s *d, int)
{
    return strcmp(d->new_labelname, d->labelname) != 0 || d->new_size != d->size || d->new_type != d->type ||
           d->new_ctq_depth != d->ctq_depth;
}
