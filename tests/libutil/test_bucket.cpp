#include "common/zrbucket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "libutil/zrenv.h"
#include "libutil/zrpanic.h"
#include "tests/support/seam_scope.h"

namespace {

uint64_t g_now;

void FakeTimeOfDay(struct timeval *tv)
{
    tv->tv_sec = (time_t)(g_now / 1000000);
    tv->tv_usec = (suseconds_t)(g_now % 1000000);
}

struct FakeTime : testing::Test {
    static constexpr zr_env_ops_t ops{.gettimeofday_fn = FakeTimeOfDay};
    ScopedInstall<zr_env_ops_t> installed{ZrEnvInstall, &ops};
    void SetUp() override { g_now = 1700000000000000ull; }
};

}  // namespace

TEST_F(FakeTime, SteadyRateOverTheWindowThenStale)
{
    SlidingBucket_t b;
    InitBucket(&b);
    EXPECT_EQ(b.scale, 500000u);
    for (int i = 0; i < 30; i++) {  // 10 every 100 ms for 3 seconds
        PutBucket(&b, 10);
        g_now += 100000;
    }
    // The first bucket also holds the put at its very start: about 100 per second.
    EXPECT_NEAR((double)GetBucket(&b), 100.0, 5.0);
    uint64_t last = g_now - 100000;
    g_now = last + 10000000;  // 10 s: still some traffic in the window
    EXPECT_GT(GetBucket(&b), 0u);
    g_now = last + 10500000;
    EXPECT_EQ(GetBucket(&b), 0u);
}

TEST_F(FakeTime, CurrentBucketIsLeftOutAndLeadingZerosAreNotCounted)
{
    SlidingBucket_t b;
    InitBucketScale(&b, 1000000);
    PutBucket(&b, 500);  // first use: base = now
    EXPECT_EQ(GetBucket(&b), 0u) << "only the current bucket holds traffic";
    g_now += 1000001;   // into the next bucket
    EXPECT_EQ(GetBucket(&b), 500u);
    g_now += 2000000;   // two more buckets: empty completed buckets after the traffic count
    EXPECT_EQ(b.curr, 1u);
    EXPECT_EQ(GetBucket(&b), 166u);  // 500 over the three buckets since the first non-zero one
    EXPECT_EQ(b.curr, 3u);

    // Empty buckets before the first traffic do not dilute the rate.
    SlidingBucket_t c;
    InitBucketScale(&c, 1000000);
    PutBucket(&c, 0);
    g_now += 3000001;
    PutBucket(&c, 300);
    g_now += 1000000;
    EXPECT_EQ(GetBucket(&c), 300u);
}

TEST_F(FakeTime, ZeroScaleFallsBackToHalfSecond)
{
    SlidingBucket_t b;
    InitBucketScale(&b, 0);
    EXPECT_EQ(b.scale, 500000u);
    PutBucket(&b, 1);
    g_now += 600000;
    EXPECT_EQ(GetBucket(&b), 2u);
}

TEST(SlidingBucketDeath, CorruptIndexStopsTheProcess)
{
    SlidingBucket_t b;
    InitBucket(&b);
    b.curr = SB_SETSIZE + 1;
    EXPECT_EXIT(
        {
            DoPanicFn = [](const char *s1, const char *s2, int, const char *, int) {
                fprintf(stderr, "%s%s\n", s1, s2);
                _exit(7);
            };
            PutBucket(&b, 1);
        },
        testing::ExitedWithCode(7), "ASSERT failed f_bucket->curr <= SB_SETSIZE");
}
