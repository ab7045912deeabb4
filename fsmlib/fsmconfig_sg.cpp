// Stripe-group sizes and slices, change records, metadata tests and the
// hash-size primes of the manager's tables.
#include "fsmlib/fsmconfig.h"
#include "fsmlib/fsmconfig_int.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kSliceMax = 4294967295ull;   // a slice, in blocks, must stay below 2^32

// Every prime to 251, then a sparser ladder up to 2^30.
const uint32_t kPrimes[] = {
    2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97, 101, 103, 107,
    109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229,
    233, 239, 241, 251, 293, 397, 499, 509, 599, 691, 743, 797, 887, 997, 1021, 1097, 1499, 1999, 2039, 2503, 3989,
    4093, 4999, 7499, 8191, 9973, 16381, 32749, 65521, 131071, 262139, 524269, 1048573, 2096483, 4193633, 8388617,
    16777259, 33554467, 67108879,
    134217757,  // any prime between its neighbours keeps the table ascending
    268435459, 536870923, 1073741827,
};
constexpr int kPrimeCount = (int)(sizeof kPrimes / sizeof kPrimes[0]);

// A stripe more than half the largest slice can make the count swing
// between two values for ever; after this many rounds no slicing fits.
constexpr int kSliceRounds = 1 << 20;

}  // namespace

// Binary search down to two neighbouring entries: 100 ends between 97 and 101 and gives 97, while
// 101 is itself the upper entry and is returned. Values 0 and 1 give 2; a value past the table
// gives its last prime. The table must stay ascending.
uint32_t cfg_hash_prime(uint64_t value)
{
    int low = 0, high = kPrimeCount - 1;
    while (high - low > 1) {
        int middle = low + (high - low) / 2;
        if (kPrimes[middle] < value)
            low = middle;
        else
            high = middle;
    }
    return kPrimes[high] <= value ? kPrimes[high] : kPrimes[low];
}

// A journal-only group counts too when it is exclusive. This is not the opposite of
// non_exclusive_metadata: a plain data group answers false to both.
bool exclusive_metadata(const partgroup_t *pgroup)
{
    return (pgroup->flags & PG_EXCLUSIVE) != 0 && (pgroup->flags & (PG_METADATA | PG_JOURNAL)) != 0;
}

bool non_exclusive_metadata(const partgroup_t *pgroup)
{
    return (pgroup->flags & PG_METADATA) != 0 && (pgroup->flags & PG_EXCLUSIVE) == 0;
}

bool pgroup_has_metadata(const partgroup_t *pgroup) { return (pgroup->flags & PG_METADATA) != 0; }

uint64_t est_compressed_md_bytes(uint64_t num_inodes)
{
    // The clamp leaves room for the kGiB - 1 added below, so the rounding cannot wrap. 4,000,000
    // inodes need 1,200,000,000 bytes and give 2 GiB.
    uint64_t bytes = num_inodes > (UINT64_MAX - kGiB) / 300 ? UINT64_MAX - kGiB : num_inodes * 300;
    return (bytes + kGiB - 1) / kGiB * kGiB;
}

uint64_t cfg_calculate_blocks(const char *devname, uint64_t sectors, uint32_t sectorsize, uint32_t stripebreadth,
                              int forcestripealignment)
{
    if (sectorsize == 0 || stripebreadth == 0 || FsBlockSize == 0)
        return 0;
    uint64_t lost = 0;  // sectors of the aligned header beyond 1 MiB
    if (forcestripealignment) {
        // A header shorter than 1 MiB grows to the first multiple of the stripe that reaches it.
        // With 4096-byte units a breadth of 96 is 393216 bytes; three of them make 1179648, so
        // 131072 bytes are lost, or 256 sectors of 512 bytes.
        uint64_t aligned = FsBlockSize * stripebreadth;
        if (aligned < kMiB)
            aligned *= (kMiB + aligned - 1) / aligned;
        lost = (aligned - kMiB) / sectorsize;
        if (Debug & FSM_DEBUG_STRIPE_ALIGN) {
            Debug_Output("PioCalcStripeAlignment dev <%s> vhsize %d vhsize_sa %d\n", devname, (int)kMiB,
                         (int)aligned);
            Debug_Output("cfg_calculate_blocks forcestripealignment: %s dev %s size %ld reduced by %ld blocks of "
                         "size %d\n",
                         "on", devname, (long)sectors, (long)(lost * sectorsize / FsBlockSize), (int)FsBlockSize);
        }
    }
    uint64_t usable = sectors > lost ? sectors - lost : 0;
    // Sectors larger than the 4096-byte unit (allowed with larger file-system
    // blocks) hold several units each.
    uint64_t blocks;
    if (sectorsize <= FsBlockSize) {
        blocks = usable / (FsBlockSize / sectorsize);
    } else {
        uint64_t per = sectorsize / FsBlockSize;
        blocks = usable > UINT64_MAX / per ? UINT64_MAX : usable * per;
    }
    return blocks - blocks % stripebreadth;
}

void fsm_sync_temp_group(int i)
{
    partgroup_t *pg = &PartTable[i];
    if (TempPartTable == nullptr || pg->parttab == nullptr)
        return;
    pg->parttab->pt_fd = -1;
    // Rounded up to whole bytes: 9 blocks take 2. total_blocks must be final by now, so
    // SetStripegroupSizes calls this last for each group.
    pg->parttab->pt_size = (pg->total_blocks + 7) / 8;
    partgroup_t *tmp = &TempPartTable[i];
    // The struct copy overwrites tmp->parttab, so the pointer is saved and put back; otherwise
    // both tables would use one map record. Other pointers, such as units and disks, do end up
    // shared.
    parttab_t *own = tmp->parttab;
    *tmp = *pg;
    tmp->parttab = own;
    if (own != nullptr)
        *own = *pg->parttab;
}

int SetStripegroupSizes(void)
{
    FsBlocks = 0;
    FsMetaBlocks = 0;
    for (int i = 0; i < NumParts; i++) {
        partgroup_t *pg = &PartTable[i];
        if (ForceStripeAlignment) {
            // The caller must have filled both _fsa sizes before forcing alignment; a zero in
            // either one panics. They then overwrite the plain sizes.
            if (!(PartTable[i].total_blocks_fsa && PartTable[i].min_disk_blocks_fsa))
                DoPanic("ASSERT failed ", "PartTable[i].total_blocks_fsa && PartTable[i].min_disk_blocks_fsa", 1,
                        __FILE__, __LINE__);
            pg->total_blocks = pg->total_blocks_fsa;
            pg->min_disk_blocks = pg->min_disk_blocks_fsa;
        } else {
            pg->total_blocks_fsa = 0;
            pg->min_disk_blocks_fsa = 0;
        }
        // The smallest disk limits a full-width stripe: 4 disks, the smallest with 1000 blocks,
        // give 4000 however large the others are.
        pg->max_alloc_blocks = pg->numents * pg->min_disk_blocks;
        if (pg->flags & PG_UP) {
            if (!exclusive_metadata(pg))
                FsBlocks += pg->total_blocks;
            else
                FsMetaBlocks += pg->total_blocks;
        }
        fsm_sync_temp_group(i);
    }
    return 0;
}

int sg_get_num_slices(partgroup_t *pgroup, uint64_t *slice_cnt, uint64_t use_this_slice_cnt)
{
    const uint64_t total = pgroup->total_blocks;
    const uint64_t unit = (uint64_t)pgroup->numents * pgroup->stripe_breadth;
    // Without a stripe nothing can be sliced; a stripe that is itself too
    // large for a slice can never give one.
    if (unit == 0 || unit > kSliceMax)
        return -1;
    uint64_t slices;
    if (use_this_slice_cnt == 0) {
        // Aims at 64 GiB per metadata slice and 128 GiB otherwise, in blocks and whole stripes.
        // With a shift of 12 and a 64-block stripe, a data group aims at 33554432 blocks, so
        // 268435456 blocks start at 8 slices.
        uint64_t target = ((pgroup->flags & PG_METADATA) ? 1ull << 36 : 1ull << 37) >> FsBlockShift;
        target -= target % unit;
        // One stripe larger than the target: a slice per stripe.
        if (target == 0)
            target = unit;
        slices = total / target;
    } else {
        slices = use_this_slice_cnt;
    }
    // Both limits bound only the starting count, a requested one included; the loop below may
    // leave them.
    if (slices > 512)
        slices = 512;
    if (slices < 8)
        slices = total < 8 ? total : 8;

    bool first = true;
    uint64_t size = 0;
    // Searches for a count whose slices are whole stripes within kSliceMax. 300 blocks with a
    // 64-block stripe start at 8 slices: 300 / 8 is 37, less than a stripe, so the count falls
    // until 300 / 4 = 75 gives size 64. The last slice then takes 64 + 44 = 108 blocks.
    for (int round = 0;; round++) {
        if (round == kSliceRounds)
            return -1;
        size = slices >= total ? 1 : total / slices;
        size -= size % unit;
        if (size == 0) {
            if (slices < 2)
                return -1;
            slices--;
            continue;
        }
        if (size > kSliceMax) {
            // The first oversize jumps close to the count needed. That estimate is rounded down,
            // so later rounds add one slice, or more for a large excess.
            if (first)
                slices = total / kSliceMax;
            else
                slices += size - kSliceMax < kSliceMax ? 1 : (size - kSliceMax) / kSliceMax;
            first = false;
            continue;
        }
        // The last slice also takes the remainder.
        if (size + total % size <= kSliceMax)
            break;
        slices++;
    }
    // The group is written only after this test, so a failure leaves its slice fields unchanged.
    if (use_this_slice_cnt != 0 && use_this_slice_cnt != slices)
        return -1;
    pgroup->pg_slice_sz = size;
    pgroup->pg_slices = slices;
    if (slice_cnt != nullptr)
        *slice_cnt = slices;
    return 0;
}

sglist_t *sg_list_add(sglist_t *new_node, sglist_t *head, int *error)
{
    // A first record becomes the list as it stands, so its next must already be null.
    if (head == nullptr)
        return new_node;
    sglist_t *cur = head;
    for (;;) {
        if (cur->ordinal == new_node->ordinal)
            break;
        if (cur->next == nullptr) {
            new_node->next = nullptr;
            cur->next = new_node;
            return head;
        }
        cur = cur->next;
    }
    // Only the first 32 characters count. On a mismatch the merge still goes on, but the flags
    // collected so far are dropped. *error is not cleared here, so the caller must do that
    // beforehand.
    if (strncmp(cur->name, new_node->name, 32) != 0) {
        cur->flag = 0;
        if (error != nullptr)
            *error = 1;
    }
    cur->flag |= new_node->flag;
    // Zero means no value: a later non-zero one replaces the earlier. For slices it is the
    // reverse, and the first non-zero count stays.
    if (new_node->new_depth > 0)
        cur->new_depth = new_node->new_depth;
    if (new_node->orig_depth > 0)
        cur->orig_depth = new_node->orig_depth;
    if (new_node->orig_size != 0)
        cur->orig_size = new_node->orig_size;
    if (new_node->new_size != 0)
        cur->new_size = new_node->new_size;
    if (new_node->orig_breadth != 0)
        cur->orig_breadth = new_node->orig_breadth;
    if (new_node->new_breadth != 0)
        cur->new_breadth = new_node->new_breadth;
    if (new_node->orig_slice_sz != 0)
        cur->orig_slice_sz = new_node->orig_slice_sz;
    if (new_node->new_slice_sz != 0)
        cur->new_slice_sz = new_node->new_slice_sz;
    if (cur->slices == 0)
        cur->slices = new_node->slices;
    free(new_node);
    return head;
}
