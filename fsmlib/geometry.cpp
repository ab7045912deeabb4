/*
 * Works out a cylinder, head and sector geometry for a SCSI disk and the blocks left for use once
 * two cylinders and the label area are taken off. get_disk_geometry reads the mode pages and the
 * capacity unless path_state says they are already set, and checks the values. It then passes two
 * copies of the same raw geometry to correct_disk_geometry, one for each limit on the dimensions.
 * That function reconciles the dimensions with the real capacity and calls zrfs_square_box when a
 * dimension exceeds the limit.
 */
#include "fsmlib/diskinfo.h"
#include "fsmlib/scsi.h"
#include "include/bytecodec.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <cinttypes>
#include <cstring>

namespace {

constexpr int64_t VHSIZE = 1048576;  // label area reserved at the start of the disk
typedef __int128 wide_t;             // products of three dimensions can pass 64 bits

void print_geometry(int64_t p, int64_t heads, int64_t sectors, int64_t nblocks)
{
    printf("    pcyl:    %d\n", (int)p);
    printf("    ncyl:    %d\n", (int)(p - 2));
    printf("    heads:   %d\n", (int)heads);
    printf("    nsects:  %d\n", (int)sectors);
    printf("    acyl:    %d\n", 2);
    printf("    nblocks: %" PRId64 "\n", nblocks);
}

// The bytes per block from READ CAPACITY win over the format page.
void sector_size_override(info_s *info, int verbose)
{
    diskgeom_t &g = info->geom;
    if (g.bps != 0 && g.cap_bps != 0 && g.bps != g.cap_bps) {
        if (verbose > 0)
            printf("\nxyratex_bps_handling: overriding page3 bps (%d) with capacity bps (%d)\n", g.bps,
                   g.cap_bps);
        g.bps = g.cap_bps;
    }
}

}  // namespace

// Reshapes three dimensions, passed largest first, to fit their limits and returns the new
// product, which may be below capacity. With limits of 65535, 262144 x 16 x 4 becomes 32768 x 16 x
// 32 by three halvings and loses nothing.
int64_t zrfs_square_box(int64_t capacity, int64_t *d1, int64_t l1, int64_t *d2, int64_t l2,
                        int64_t *d3, int64_t l3)
{
    ZR_ASSERT(*d1 >= *d2 && *d2 >= *d3);
    // Move factors of two from the largest to the smallest dimension; the product stays.
    while (*d1 > l1 && *d1 > 0 && (*d1 & 1) == 0) {
        *d1 >>= 1;
        *d3 <<= 1;
    }
    // Halving was not enough, for instance because the largest dimension is odd. With limits of
    // 32767 and a capacity of 5000050, 100001 x 10 x 5 gets d1 = 32767 and d2 = 5000050 / 163835 =
    // 30, a product of 4915050; the rest is lost.
    if (!(*d1 <= l1 && *d2 <= l2 && *d3 <= l3)) {
        *d1 = l1;
        double h = (double)capacity / ((double)l1 * (double)*d3);
        if (h > (double)l2) {
            *d2 = l2;
            *d3 = capacity / (l1 * l2);
        } else {
            *d2 = (int64_t)h;
        }
        if (*d2 > l2)
            *d2 = l2;
    }
    if (*d3 > l3)
        *d3 = l3;
    return *d1 * *d2 * *d3;
}

int correct_disk_geometry(diskgeom_t *g, int verbose, int vers)
{
    const int64_t limit = vers == 1 ? 65535 : 32767;
    if (g->capacity > (uint64_t)INT64_MAX || g->bps <= 0 || g->tpc == 0)
        return -1;
    const int64_t C = (int64_t)g->capacity;
    int64_t heads = g->tpc, sectors = g->spt, p;

    if (g->cylinders < 3) {
        // Pseudo-geometry from the capacity alone.
        if (sectors <= 0)
            return -1;
        auto cyls = [&]() { return (int64_t)(C / ((wide_t)heads * sectors)); };
        // Shrinks the tracks, then the cylinders, until at least 128 cylinders result. 100000
        // blocks with 64 heads and 63 sectors give 24; 31 sectors give 50, 16 give 97, and 32
        // heads then give 195. Sectors stop at 16 and heads at 2.
        int64_t c = cyls();
        while (sectors > 16 && c < 128) {
            sectors = sectors / 2 < 16 ? 16 : sectors / 2;
            c = cyls();
        }
        while (c < 128 && heads > 2) {
            heads /= 2;
            if (heads <= 1) {
                heads = 2;
                c = cyls();
                break;
            }
            c = cyls();
        }
        if (c < 3)
            return -1;
        p = c;
    } else {
        if (g->cylinders > (uint64_t)INT64_MAX)
            return -1;
        p = (int64_t)g->cylinders;
    }
    if (verbose > 2) {
        printf("Original pseudo-geometry:\n");
        print_geometry(p, heads, sectors, C);
    }

    wide_t prod = (wide_t)heads * p * sectors;
    // The reported sectors are kept while the product lies between 31/32 and 5/4 of the capacity;
    // otherwise they are derived from the capacity.
    if (sectors <= 0 || prod < (wide_t)(C - C / 32) || prod > (wide_t)C + C / 4) {
        int64_t ns = (int64_t)(C / ((wide_t)heads * p));
        if (verbose > 1)
            printf("Mode sense page(3) reports nsect value as %d, adjusting it to %" PRId64 "\n",
                   (int)sectors, ns);
        sectors = ns;
    }

    int64_t B = C;
    prod = (wide_t)heads * p * sectors;
    if (prod > (wide_t)C) {
        if (verbose > 2)
            printf("Computed capacity (%" PRId64 ") exceeds actual disk capacity (%" PRId64 "/0x%" PRIx64
                   ")\n", (int64_t)prod, C, (uint64_t)C);
        const wide_t hs = (wide_t)heads * sectors;
        // Drops at least one cylinder and keeps only those that fit on the disk. For 1000000
        // blocks, 1000 cylinders of 16 x 63 = 1008 blocks are too many; 992 fit, and without the
        // two reserved ones the box is 990 x 1008 = 997920.
        int64_t fit = (int64_t)(C / hs);
        p = p - 1 < fit ? p - 1 : fit;
        wide_t box = hs * (p - 2);
        if (box < 0)
            return -1;  // fewer than the two reserved cylinders fit
        B = (int64_t)box;
    }

    int over = (heads > limit) + (sectors > limit) + (p > limit);
    if (over >= 2 && vers == 1)
        fprintf(stderr, "This disk is too big to label.  You will lose some blocks.\n");
    if (over > 0) {
        // Largest first; equal sizes order sectors, heads, cylinders.
        int64_t *dims[3] = {&sectors, &heads, &p};
        // Sorts pointers, not values, so zrfs_square_box gets the descending order it asserts and
        // its results land in sectors, heads and p themselves.
        for (int i = 1; i < 3; i++)
            for (int j = i; j > 0 && *dims[j] > *dims[j - 1]; j--) {
                int64_t *t = dims[j];
                dims[j] = dims[j - 1];
                dims[j - 1] = t;
            }
        int64_t product = zrfs_square_box(B, dims[0], limit, dims[1], limit, dims[2], limit);
        if (verbose > 2 && product != C)
            printf("After adjusting geometry you lost %" PRId64 " of %" PRId64 " blocks.\n", C - product, C);
    }

    // Two cylinders and the label area are reserved; a disk too small for them has no geometry.
    wide_t cap = (wide_t)(p - 2) * heads * sectors - VHSIZE / g->bps;
    if (p < 2 || heads <= 0 || sectors <= 0 || cap < 0)
        return -1;
    // The record is written only here, so a failure leaves it unchanged. The two cylinders and the
    // label area are already off the stored values; a second call on the same record would take
    // them off again.
    g->cylinders = (uint64_t)(p - 2);
    g->tpc = (uint32_t)heads;
    g->spt = (uint32_t)sectors;
    g->capacity = (uint64_t)cap;
    if (verbose > 2) {
        printf("\nPseudo-geometry after \"box squaring\" and accounting for label:\n");
        print_geometry(p, heads, sectors, (int64_t)cap);
        if (verbose != 3) {
            printf("\nCapacity computation:\n");
            printf("    nblocks = (ncyl(%d) * heads(%d) * nsects(%d))\n", (int)(p - 2), (int)heads, (int)sectors);
            printf("              - (VHSIZE(%d) / bps(%d))\n", (int)VHSIZE, g->bps);
            printf("            = %" PRId64 "\n", (int64_t)cap);
        }
        printf("After adjusting geometry (%s) and reserving cylinders, you lost %" PRId64 " blocks.\n",
               vers == 1 ? "new" : "old", C - (int64_t)cap);
    }
    return 0;
}

// Walks pages laid end to end, each a code byte, a length byte and that many bytes more. The top
// two bits of the code are masked off, so 0x83 matches page 3. A page running past len ends the
// search, so the p[1] + 2 bytes of a returned page lie inside the buffer. The result points into
// that buffer.
const uint8_t *grok_mode_page(const uint8_t *pages, int len, int page)
{
    for (int off = 0; off + 2 <= len;) {
        const uint8_t *p = pages + off;
        int plen = p[1] + 2;
        if (p[0] == 0 || off + plen > len)
            return nullptr;
        if ((p[0] & 0x3F) == page && p[1] != 0)
            return p;
        off += plen;
    }
    return nullptr;
}

int get_disk_geometry(int fd, const char *devname, info_s *info, int verbose)
{
    diskgeom_t &g = info->geom;
    if (verbose > 3)
        printf("get_disk_geometry: %s called\n", devname);
    memset(&info->old_geom, 0, sizeof info->old_geom);

    if (!(info->path_state & PATH_GEOMETRY_SET)) {
        g.spt = 0;
        g.bps = 0;
        g.tpc = 0;
        g.cylinders = 0;
        uint8_t pages[256];
        int got = 0;
        // A failure here is not returned: the fields stay zero and the validity check below
        // answers -2.
        int32_t rc = do_scsi_mode_sense(fd, devname, pages, sizeof pages, 0x3F, 0, verbose, &got);
        if (verbose > 2)
            printf("get_disk_geometry: %s: get all mode pages: status %d\n", devname, rc);
        if (rc == 0) {
            const uint8_t *p3 = grok_mode_page(pages, got, 0x3);
            const uint8_t *p4 = grok_mode_page(pages, got, 0x4);
            // A page too short for the fields read here counts as missing.
            if (p3 != nullptr && p3[1] + 2 < 14)
                p3 = nullptr;
            if (p4 != nullptr && p4[1] + 2 < 6)
                p4 = nullptr;
            if (verbose > 2) {
                printf("get_disk_geometry: %s: Format device mode page (0x3) %s\n", devname,
                       p3 ? "found" : "not found");
                printf("get_disk_geometry: %s: Rigid disk geometry mode page (0x4) %s\n", devname,
                       p4 ? "found" : "not found");
            }
            if (p3 != nullptr) {
                // Sectors per track are at bytes 10 and 11 and bytes per sector at 12 and 13,
                // hence the minimum of 14 bytes above.
                ZrByteReader r(p3, (size_t)p3[1] + 2);
                r.seek(10);
                g.spt = r.be16();
                g.bps = (int32_t)r.be16();
                if (verbose > 2)
                    printf("get_disk_geometry: %s: - from mode page 3: sectors/track = %d bytes/sector = %d\n",
                           devname, (int)g.spt, g.bps);
                sector_size_override(info, verbose);
            }
            if (p4 != nullptr) {
                ZrByteReader r(p4, (size_t)p4[1] + 2);
                r.seek(2);
                g.cylinders = r.be24();
                g.tpc = r.u8();
                if (verbose > 2)
                    printf("get_disk_geometry: %s: - from mode page 3: cylinders = %" PRId64
                           " tracks/cylinder = %d\n", devname, (int64_t)g.cylinders, (int)g.tpc);
            }
        }
    }

    if (!(info->path_state & PATH_CAPACITY_SET)) {
        uint64_t last = 0;
        uint32_t blen = 0;
        int32_t rc = do_scsi_read_capacity(fd, devname, &last, &blen, verbose);
        if (rc != 0) {
            if (verbose > 2)
                printf("get_disk_geometry: %s status %d\n", devname, rc);
            return rc;
        }
        // The device reports the last block address, so the count is one more. raw_blockcount
        // keeps this figure, because correct_disk_geometry lowers g.capacity.
        g.capacity = last + 1;
        if (g.bps == 0)
            g.bps = (int32_t)blen;
        g.cap_bps = (int32_t)blen;
        if (last != 0)
            info->raw_blockcount = last + 1;
        // The first call may have come before cap_bps was known, so the two sizes are compared
        // again.
        if (!(info->path_state & PATH_GEOMETRY_SET))
            sector_size_override(info, verbose);
    }
    // One or two cylinders pass this test; correct_disk_geometry then builds a geometry from the
    // capacity instead.
    if (g.capacity == 0 || g.cylinders == 0 || g.tpc == 0 || g.spt == 0 || g.bps < 1 || g.bps > 4096) {
        if (verbose > 2)
            printf("get_disk_geometry: %s: invalid geometry: spt=%d tpc=%d cylinders=%" PRId64
                   " bps=%d capacity=%" PRId64 "\n", devname, (int)g.spt, (int)g.tpc,
                   (int64_t)g.cylinders, g.bps, (int64_t)g.capacity);
        return -2;
    }

    // Copied before the first correction changes g, so that both versions start from the raw
    // values: g is limited to 65535 per dimension, old_geom to 32767.
    info->old_geom = g;
    int rc = correct_disk_geometry(&g, verbose, 1);
    if (rc == 0)
        rc = correct_disk_geometry(&info->old_geom, verbose, 2);
    if (verbose > 3)
        printf("get_disk_geometry: end %s status %d\n", devname, rc);
    info->sectorsize = g.bps;
    return rc;
}
