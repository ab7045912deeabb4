// Per-client RAS limiter: one report per client, type and hour.
#include <gtest/gtest.h>
#include "libutil/zrenv.h"
#include "libutil/zrraslimit.h"
#include "tests/support/seam_scope.h"
#include "tests/libutil/net_lists.h"

namespace {

// Moved by hand, so an hour passes without waiting.
uint32_t g_now;   // seconds
void Now(struct timeval *tv) { *tv = {(time_t)g_now, 0}; }

// The clock is a member, so it is installed before SetUp and given back after TearDown. The
// limiter therefore starts and ends under the fake time.
class RasLimit : public ::testing::Test {
protected:
    static constexpr zr_env_ops_t clock_ops{.gettimeofday_fn = Now};
    ScopedInstall<zr_env_ops_t> clock{ZrEnvInstall, &clock_ops};
    ras_limiter_t lim;
    void SetUp() override
    {
        g_now = 1700000000;
        RasLimiterInit(&lim);
    }
    void TearDown() override { RasLimiterDestroy(&lim); }
};

}  // namespace

TEST_F(RasLimit, OneReportPerHour)
{
    in46addr_t a = Addr("10.0.0.1");
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &a), 1);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &a), 0);
    g_now += 3600;   // an hour to the second is still within
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &a), 0);
    g_now += 1;
    // Passes 3601 s after the first report. Had the suppressed call one second earlier restarted
    // the hour, this one would be refused too.
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &a), 1);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &a), 0);
    // The hour counts from the last report, not from the suppressed ones.
    g_now += 3601;
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &a), 1);
}

TEST_F(RasLimit, AddressesAndTypesAreIndependent)
{
    in46addr_t a = Addr("10.0.0.1"), b = Addr("10.0.0.2"), v6 = Addr("2001:db8::1");
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &a), 1);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &b), 1);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 1, &a), 1);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &v6), 1);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &a), 0);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &b), 0);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 1, &a), 0);
    // Both b under type 0 and a under type 1 are on record by now, yet the pair of b and type 1 is
    // still new.
    EXPECT_EQ(NeedPerClntRasIn(&lim, 1, &b), 1);
    // Types other than 0 and 1 are not limited (and not stored).
    EXPECT_EQ(NeedPerClntRasIn(&lim, 2, &a), 1);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 2, &a), 1);
    EXPECT_EQ(NeedPerClntRasIn(&lim, -1, &a), 1);
}

TEST_F(RasLimit, FirstReportPassesEvenAtAnEarlyClock)
{
    // Only 5 s after zero: a limiter that read "no record" as "last report at time 0" would refuse
    // the first report.
    g_now = 5;
    in46addr_t a = Addr("10.0.0.1");
    EXPECT_EQ(NeedPerClntRasIn(&lim, 1, &a), 1);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 1, &a), 0);
}

TEST_F(RasLimit, RecordsAreBounded)
{
    // Spreads i over the last four bytes, high byte first, so each i gives its own address: 258
    // ends in bytes 1 and 2.
    auto nth = [](unsigned i) {
        in46addr_t a = {};
        a.s6_addr[0] = 0x20;
        a.s6_addr[12] = (uint8_t)(i >> 24);
        a.s6_addr[13] = (uint8_t)(i >> 16);
        a.s6_addr[14] = (uint8_t)(i >> 8);
        a.s6_addr[15] = (uint8_t)i;
        return a;
    };
    // The clock stands still here, so no record expires; the last five clients arrive at a full
    // table and must still pass.
    for (unsigned i = 0; i < RAS_CLNT_MAX + 5; i++) {
        in46addr_t a = nth(i);
        EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &a), 1);
    }
    EXPECT_EQ(lim.r_count[0], (uint32_t)RAS_CLNT_MAX);
    in46addr_t newest = nth(RAS_CLNT_MAX + 4);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &newest), 0);
    // Records older than the hour go first, with no change in answers.
    g_now += 3601;
    in46addr_t other = nth(999999);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &other), 1);
    // Only the record of the new client is left, as the others were 3601 s old when it came.
    EXPECT_EQ(lim.r_count[0], 1u);
    EXPECT_EQ(NeedPerClntRasIn(&lim, 0, &newest), 1);
}

// This limiter outlives the test, so an earlier report for the same address and type within the
// hour would break it.
TEST(RasLimitProcess, ProcessWideLimiter)
{
    in46addr_t a = Addr("192.0.2.77");
    EXPECT_EQ(NeedPerClntRas(1, &a), 1);
    EXPECT_EQ(NeedPerClntRas(1, &a), 0);
    EXPECT_EQ(NeedPerClntRas(0, &a), 1);
}
