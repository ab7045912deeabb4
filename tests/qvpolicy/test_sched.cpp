// Schedule texts and the zone offset.
#include <gtest/gtest.h>
#include <string>
#include "libutil/zrenv.h"
#include "qvpolicy/lib/qvsched.h"
#include "tests/support/seam_scope.h"
#include "tests/qvpolicy/log_capture.h"

namespace {

// Checks the schedule parser, the zone offset and the schedule clock. Texts go through load_entry,
// and the bit sets of the entry are compared as strings of 0 and 1, from bits on the actual side
// and mostly from span on the expected one, so a failure shows which minute or day differs.
// Refused texts are judged by the null result and the captured log. The clock test swaps the time
// source and moves it by hand.
std::string bits(const uint8_t *set, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += sched_bit(set, i) ? '1' : '0';
    return s;
}

// Both ends are inclusive: span(24, 0, 22, 2) marks the even hours. The end must stay below n,
// since the index is not checked.
std::string span(int n, int from, int to, int step = 1)
{
    std::string s(n, '0');
    for (int i = from; i <= to; i += step)
        s[i] = '1';
    return s;
}

struct Good {
    const char *text;
    std::string minute, hour, dom, month, dow;
    int flags;
};

TEST(Schedule, ParsesFieldsRangesStepsNamesAndKeywords)
{
    const std::string all60 = span(60, 0, 59), all24 = span(24, 0, 23), all31 = span(31, 0, 30),
                      all12 = span(12, 0, 11), all8 = span(8, 0, 7);
    const Good rows[] = {
        {"5 0 * * *", span(60, 5, 5), span(24, 0, 0), all31, all12, all8, 0x4 | 0x8},
        {"23 0-23/2 * * *", span(60, 23, 23), span(24, 0, 22, 2), all31, all12, all8, 0xc},
        {"5 4 * * sun", span(60, 5, 5), span(24, 4, 4), all31, all12, "10000001", 0x4},
        {"  0 0 1 JAN,jul mon-fri", span(60, 0, 0), span(24, 0, 0), span(31, 0, 0), "100000100000", "01111100", 0},
        {"*/15 * * * 7\n", span(60, 0, 45, 15), all24, all31, all12, "10000001", 0x7},
        {"1,2-4 * 31 12 *", "01111" + std::string(55, '0'), all24, span(31, 30, 30), span(12, 11, 11), all8, 0xa},
        {"@weekly", span(60, 0, 0), span(24, 0, 0), all31, all12, "10000001", 0x4},
        {"@hourly trailing words", span(60, 0, 0), all24, all31, all12, all8, 0x6},
        {"@annually", span(60, 0, 0), span(24, 0, 0), span(31, 0, 0), span(12, 0, 0), all8, 0x8},
        {"@monthly", span(60, 0, 0), span(24, 0, 0), span(31, 0, 0), all12, all8, 0x8},
        {"@midnight", span(60, 0, 0), span(24, 0, 0), all31, all12, all8, 0x4},
        {"@reboot", std::string(60, '0'), std::string(24, '0'), std::string(31, '0'), std::string(12, '0'),
         std::string(8, '0'), 0x10},
    };
    for (const Good &r : rows) {
        SCOPED_TRACE(r.text);
        sched_entry_t *e = load_entry(r.text);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(bits(e->minute, 60), r.minute);
        EXPECT_EQ(bits(e->hour, 24), r.hour);
        EXPECT_EQ(bits(e->dom, 31), r.dom);
        EXPECT_EQ(bits(e->month, 12), r.month);
        EXPECT_EQ(bits(e->dow, 8), r.dow);
        EXPECT_EQ(e->flags, r.flags);
        free_entry(e);
    }
}

TEST(Schedule, RefusesMalformedTextsWithTheFieldsError)
{
    // A text that ends too early is blamed on its last field, not on the missing one: "5 0 * *"
    // gives bad month.
    struct Bad {
        const char *text;
        const char *why;
    } rows[] = {
        {"5 0 * *", "bad month"},       {"5 0 * * * extra", "bad command"}, {"60 * * * *", "bad minute"},
        {"0 5-3 * * *", "bad hour"},    {"0 */0 * * *", "bad hour"},        {"0 0 * Foo *", "bad month"},
        {"0 0 0 * *", "bad day-of-month"}, {"0 0 * * 8", "bad day-of-week"}, {"0", "bad minute"},
        {"x * * * *", "bad minute"},    {"@sometimes", "bad time specifier"}, {"1- * * * *", "bad minute"},
        {"0 0 * 1/ *", "bad month"},    {"99999999999 * * * *", "bad minute"},
    };
    for (const Bad &r : rows) {
        SCOPED_TRACE(r.text);
        LogCapture log;
        EXPECT_EQ(load_entry(r.text), nullptr);
        EXPECT_EQ(log.take(), std::string("3:Failed to parse schedule: ") + r.why + "\n");
    }
    // Blank texts also give null but log nothing, so null alone does not mean that a message was
    // written.
    LogCapture quiet;
    EXPECT_EQ(load_entry(""), nullptr);
    EXPECT_EQ(load_entry(" \t "), nullptr);
    EXPECT_EQ(quiet.take(), "");
}

TEST(Schedule, OffsetAcrossTheYearEnd)
{
    // 00:30 on 1 January locally is 23:30 on 31 December in UTC: one hour ahead.
    struct tm utc = {};
    utc.tm_year = 2025 - 1900;
    utc.tm_mon = 11;
    utc.tm_mday = 31;
    utc.tm_hour = 23;
    utc.tm_min = 30;
    time_t t = timegm(&utc);
    struct tm local = {};
    local.tm_year = 2026 - 1900;
    // tm_mday stays 0, so the hour has to come from year, day of year and time. Day 0 against day
    // 364 would look like a year back if the years were ignored.
    local.tm_yday = 0;
    local.tm_min = 30;
    EXPECT_EQ(get_gmtoff(&t, &local), 3600);
    // Behind UTC within the same year.
    struct tm back = {};
    gmtime_r(&t, &back);
    back.tm_hour -= 5;
    EXPECT_EQ(get_gmtoff(&t, &back), -5 * 3600);
}

}  // namespace

namespace {

uint64_t fake_now = 1700000000;
void fake_tod(struct timeval *tv)
{
    tv->tv_sec = (time_t)fake_now;
    tv->tv_usec = 0;
}

TEST(Schedule, ClockTakesTheSeamTimeInLocalMinutes)
{
    static const zr_env_ops_t ops{.gettimeofday_fn = fake_tod};
    ScopedInstall<zr_env_ops_t> env(ZrEnvInstall, &ops);
    sched_clock_t clk = {};
    set_time(&clk, 1);
    time_t t = (time_t)fake_now;
    EXPECT_EQ(clk.StartTime, t);
    EXPECT_EQ(clk.GMToff, get_gmtoff(&t, nullptr));
    EXPECT_EQ(clk.clockTime, (int32_t)((t + clk.GMToff) / 60));
    EXPECT_EQ(clk.virtualTime, clk.clockTime);
    fake_now += 600;
    // Without the second argument set, virtualTime stays put while clockTime follows the 600
    // seconds, hence 10 minutes.
    set_time(&clk, 0);
    EXPECT_EQ(clk.clockTime - clk.virtualTime, 10);
}

}  // namespace
