// The VTOC form: its size limit, building its image (SGI volume header
// overlaid by a Sun VTOC) and analysing it. The verifier is in
// common/zrlabel_vtoc.cpp.
#include "fsmlib/label_int.h"
#include "common/label_bytes.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

using namespace lblbytes;
using namespace lblint;

namespace {

// Folds the header's 16-bit words into one XOR. A header finished with the Sun word gives 0,
// because that word is stored as the XOR of the others.
uint32_t vh_xor(const uint8_t *vh)
{
    uint32_t x = 0;
    for (uint32_t i = 0; i < VH_SIZE; i += 2)
        x ^= get16(vh + i);
    return x;
}

// The record sits at one fixed byte offset, whatever the disk's block size or geometry.
uint64_t vtoc_record_offset(const info_s *) { return ZRFS_VTOC_LABEL_OFFSET; }

// Passes 0 for irix_only, so a label built through the form table carries the Sun overlay too.
int vtoc_build(label_buffer_t *lb, info_s *d, int ctq_depth, int verbose, int new_vtoc)
{
    return ZrBuildLabelVTOC(lb, d, ctq_depth, verbose, new_vtoc, 0);
}

// Reads a label back into d. The result is -1 when there is no volume header. A header that is
// present but does not verify marks the disk as failed and is reported as an SGI label; the record
// and sizes are taken over only after verification succeeds.
int vtoc_analyze(info_s *d, uint8_t *buf, int)
{
    zrlabel_found_t found;
    int r = zrlabel_vtoc_form.verify(buf, VHSIZE, block_size(d), 0, &found);
    if (r == VTOC_NO_HEADER)
        return -1;
    if (r != VTOC_OK) {
        label_config_failed(d, nullptr);
        return ZRLABEL_SGI_IRIX;
    }
    uint8_t *rec = buf + found.record_off;
    take_record(d, rec);
    const uint8_t *dp = buf + VH_DP;
    // Partition 0 is where ZrBuildLabelVTOC stored the data block count, label area excluded.
    d->size = get32(buf + VH_PT + PT_NBLKS);
    // The device parameters win when their enable flag is set. The builder leaves that flag clear
    // for depth 0, and then the record's own byte counts.
    d->ctq_depth = (get32(dp + DP_FLAGS) & DP_CTQ_ENABLE) ? dp[DP_CTQ_DEPTH] : rec[ZRL_CTQ_DEPTH];
    if (d->maxsize_vtoc != 0)
        d->maxsize_dflt = d->maxsize_vtoc;
    else if (geometry_complete(d))
        d->maxsize_dflt = (1ull << 32) - VHSIZE / block_size(d);
    else
        d->maxsize_dflt = d->size;
    return ZRLABEL_ZRFS;
}

}  // namespace

const label_form_ops_t label_vtoc_ops = {&zrlabel_vtoc_form, vtoc_build, vtoc_analyze, vtoc_record_offset};

// Gives the data blocks left after the label area, or 0 when there is no usable limit: incomplete
// geometry, a disk no larger than the label area, or a count above 32 bits without allow_overflow.
// In that last case the count is refused, not clamped.
uint64_t maxsize_vtoc(const info_s *d, int allow_overflow)
{
    if (!geometry_complete(d))
        return 0;
    const diskgeom_t &g = d->geom;
    // Widened before the first multiplication so that a huge geometry cannot wrap. With cylinders
    // 1000, tpc 16 and spt 63 the total is 1008000 blocks.
    unsigned __int128 total = (unsigned __int128)g.cylinders * g.tpc * g.spt;
    uint64_t label = VHSIZE / (uint32_t)g.bps;
    if (total <= label)
        return 0;
    unsigned __int128 r = total - label;
    if (r > 0xFFFFFFFFull && !allow_overflow)
        return 0;
    return r > UINT64_MAX ? UINT64_MAX : (uint64_t)r;
}

// Makes the 32-bit sum over the header 0 and, unless irix_only is set, its 16-bit XOR as well. It
// must follow the last header change, since a later write can break both.
void zrlabel_vh_checksum(uint8_t *vh, int verbose, int irix_only)
{
    // Old values must go first, or a second run over the same header would count them in.
    put32(vh + VH_CSUM, 0);
    put32(vh + VH_CSUM_PART2, 0);
    put32(vh + SV_RESERVED, 0);
    // The Sun XOR word exists only in the overlaid header.
    auto set_xor = [&]() {
        if (irix_only)
            return;
        // With the word at 0, vh_xor gives the XOR of the others; if that is 0x1234, storing
        // 0x1234 makes the total 0.
        put16(vh + VH_SUN_XOR, 0);
        put16(vh + VH_SUN_XOR, vh_xor(vh));
    };
    set_xor();
    if (verbose > 2 && !irix_only)
        printf("Test 0 sun XOR is 0x%x\n", vh_xor(vh));
    uint32_t s = do_sum(vh, VH_SIZE);
    uint32_t even = 0;
    // Halving needs an even sum. Storing 0xFFFFFFFF in the reserved word adds -1 modulo 2^32, so a
    // sum of 7 becomes 6. Its two 16-bit halves are equal, so the XOR stays as it was.
    while (s & 1) {
        if (verbose > 1)
            printf("Csum is odd (0x%ux) - retrying.\n", s);
        even--;
        put32(vh + SV_RESERVED, even);
        set_xor();
        s = do_sum(vh, VH_SIZE);
    }
    if (verbose > 1)
        printf("Csum is even (0x%ux).\n", s);
    // Two equal halves: they cancel in the XOR and together bring the sum to 0.
    uint32_t half = 0u - s / 2;
    // Example: s = 0x10 gives half = 0xFFFFFFF8; twice that is 0xFFFFFFF0, and adding 0x10 wraps
    // to 0.
    put32(vh + VH_CSUM, half);
    put32(vh + VH_CSUM_PART2, half);
    if (verbose > 1) {
        if (!irix_only)
            printf("Test 1 sun XOR is 0x%x\n", vh_xor(vh));
        printf("Test 1 Irix ADD is 0x%x\n", do_sum(vh, VH_SIZE));
    }
    fflush(stdout);
}

// Builds the label image in lb and settles d->new_size, which may ask for 'short32', the default
// (0) or an exact count. On -1 the image is incomplete and must not be used.
int ZrBuildLabelVTOC(label_buffer_t *lb, info_s *d, int ctq_depth, int verbose, int new_vtoc, int irix_only)
{
    clear_images(lb);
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

    // The disk record's limit: the addressability check may have lowered it
    // below what the geometry allows.
    const uint64_t limit = d->maxsize_vtoc;
    uint64_t t;
    bool explicit_size = true;
    if (d->new_size == ZR_SIZE_SHORT32) {
        if (limit == 0 && !geometry_complete(d)) {
            printf("Cannot use 'short32' for a VTOC label without geometry information.\nPlease specify a size "
                   "for disk \"%s\".\n",
                   d->rawdevice);
            fflush(stdout);
            return -1;
        }
        // The smaller of the disk's limit and the 32-bit cap; a limit of 0 means unknown, not zero
        // blocks.
        t = limit == 0 ? cap32 : (limit < cap32 ? limit : cap32);
        d->new_size = t;
    } else if (d->new_size == 0) {
        explicit_size = false;
        t = limit;
        if (t == 0) {
            t = cap32;
            d->truncated = 1;
        }
        // Only a default size on a disk above 2^31 raw blocks is scaled back to the EFI size; an
        // explicit request is left alone.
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
    // Version 0 marks a requested size above the known limit. An unknown limit is 0, so a non-zero
    // request then gets version 0 too.
    if (explicit_size && t > limit)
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
    // Counted in 512-byte units even when the disk's blocks are larger, unlike the partition
    // entries below.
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
        // Without a raw block count the whole volume is taken as data plus label area.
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
            // The Sun fields overlay the SGI header, so this checks that those written so far left
            // the partition table intact. Entry 10 is skipped because it holds the whole volume.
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
        // The whole-disk slice covers the label area and the data. Its count
        // is 32 bits: at the largest data size it would wrap to 0, and tools
        // would list no slice, so it stops at the largest count instead.
        uint64_t slice = t + labelblocks;
        if (slice > 0xFFFFFFFFull) {
            printf("Disk \"%s\": the whole-disk slice is limited to %u blocks (label area and data are %" PRIu64
                   ").\n",
                   d->rawdevice, 0xFFFFFFFFu, slice);
            fflush(stdout);
            slice = 0xFFFFFFFFull;
        }
        put32(vh + DKL_MAP + 2 * 8, 0);
        put32(vh + DKL_MAP + 2 * 8 + 4, (uint32_t)slice);
        put16(vh + DKL_MAGIC, SUN_DKL_MAGIC);
    }
    // Both checks cover the finished header, so this has to come after the Sun fields.
    zrlabel_vh_checksum(vh, verbose, irix_only);

    fill_zrfs_label(lb->primary_buf + ZRFS_VTOC_LABEL_OFFSET, d, ctq_depth & 0xFF);
    clear_last_two_blocks(lb, d);
    return 0;
}
