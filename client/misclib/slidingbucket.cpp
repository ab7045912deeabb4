// The kernel's rate counter: 21 half-second buckets on the kernel clock.
#include "client/misclib/zrnames.h"
#include "common/zrbuild.h"

#include "client/linuxif/linuxif.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrsupport.h"

extern ModuleLogInfo_t slidingbucket_log;

namespace {
const char zr_srcfile[] = "client/misclib/slidingbucket";
constexpr uint64_t kHalfSecond = 500000;
constexpr uint64_t kIdleReset = 10500000;
constexpr uint32_t kBuckets = SB_SETSIZE + 1;

void advance(SlidingBucket_t *f_bucket)
{
    ZR_KASSERT(f_bucket->curr <= SB_SETSIZE);
    zrtimespec_t t;
    ZrGetCurTime(&t);
    uint64_t now = static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
    if (f_bucket->base == 0) {
        f_bucket->base = now;
    } else if (now >= f_bucket->base + kIdleReset) {
        linuxif_memset(f_bucket, 0, sizeof *f_bucket);
        f_bucket->base = now;
        ZRTRACE(slidingbucket_log, 0x1, "sliding bucket idle, cleared\n");
    } else {
        while (now > f_bucket->base + kHalfSecond) {
            f_bucket->curr = (f_bucket->curr + 1) % kBuckets;
            f_bucket->bucket[f_bucket->curr] = 0;
            f_bucket->base += kHalfSecond;
        }
    }
}
} // namespace

// Same names as the user-space counter; the kernel copy lives in its own
// namespace so a process linking both binds each caller to its own.
ZR_COMMON_NS_BEGIN

void InitBucket(SlidingBucket_t *f_bucket) { linuxif_memset(f_bucket, 0, sizeof *f_bucket); }

void PutBucket(SlidingBucket_t *f_bucket, uint64_t f_qty)
{
    advance(f_bucket);
    f_bucket->bucket[f_bucket->curr] += f_qty;
}

uint64_t GetBucket(SlidingBucket_t *f_bucket)
{
    advance(f_bucket);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kBuckets; i++)
        if (i != f_bucket->curr)
            sum += f_bucket->bucket[i];
    return sum / SB_SETSIZE * 2;
}

ZR_COMMON_NS_END
