// Sliding-bucket rate counter.
#include "common/zrbucket.h"

#include <cstring>

#include "libutil/zrpanic.h"
#include "libutil/zrthread.h"

namespace {

constexpr uint64_t kDefaultScale = 500000;  // half a second
constexpr uint32_t kBuckets = SB_SETSIZE + 1;

// Brings the window up to the current time.
void Advance(SlidingBucket_t *f_bucket)
{
    ZR_ASSERT(f_bucket->curr <= SB_SETSIZE);
    uint64_t now = MicroTime();
    if (f_bucket->base == 0)
        f_bucket->base = now;
    if (now >= f_bucket->base + kBuckets * f_bucket->scale) {
        memset(f_bucket->bucket, 0, sizeof f_bucket->bucket);
        f_bucket->curr = 0;
        f_bucket->base = now;
        return;
    }
    while (now > f_bucket->base + f_bucket->scale) {
        f_bucket->curr = (f_bucket->curr + 1) % kBuckets;
        f_bucket->bucket[f_bucket->curr] = 0;
        f_bucket->base += f_bucket->scale;
    }
}

}  // namespace

void InitBucketScale(SlidingBucket_t *f_bucket, uint64_t f_scale)
{
    memset(f_bucket, 0, sizeof *f_bucket);
    // A zero length would never advance the window and divides the rate by zero.
    f_bucket->scale = f_scale != 0 ? f_scale : kDefaultScale;
}

void InitBucket(SlidingBucket_t *f_bucket) { InitBucketScale(f_bucket, kDefaultScale); }

void PutBucket(SlidingBucket_t *f_bucket, uint64_t f_qty)
{
    Advance(f_bucket);
    f_bucket->bucket[f_bucket->curr] += f_qty;
}

uint64_t GetBucket(SlidingBucket_t *f_bucket)
{
    Advance(f_bucket);
    uint64_t sum = 0, count = 0;
    // The 20 completed buckets, oldest first; the current one is still filling.
    for (uint32_t i = 1; i < kBuckets; i++) {
        uint64_t qty = f_bucket->bucket[(f_bucket->curr + i) % kBuckets];
        sum += qty;
        if (count > 0 || qty != 0)
            count++;
    }
    if (count == 0)
        return 0;
    return (sum * 1000000 / count) / f_bucket->scale;
}
