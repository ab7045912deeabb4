/*
 * Drives the option parser, its value readers, the number and time formatters, the usage listing
 * and a few small lookups, mostly through tables of input and expected result. The parse_option
 * tests share kTable as their grammar. State between two parse_option calls lives in the caller's
 * cursor, which moves along the text until OPTION_END or OPTION_ERROR comes back. Output variables
 * are often preset to odd values such as 99 or "x", so a check also proves that the callee wrote
 * them. SCOPED_TRACE and streamed values name the failing row, since a loop hides which one it
 * was.
 */
#include "libutil/zropts.h"

#include <gtest/gtest.h>
#include <climits>
#include <string>
#include <vector>

namespace {

// Counting starts at 1, so no code equals the 0 in the closing row of kTable.
enum { O_RO = 1, O_CACHE, O_NOATIME, O_MODE, O_NAME, O_TIMEO, O_COUNT, O_RAW, O_HIDDEN };

// Each row holds a template, the code to return, a minimum, a maximum and a help text. The part
// after "=" selects the reader: %D takes a number with a unit, %b a boolean, %s a string, %t an
// interval, %d plain decimal, and a leading "|" a list of choices. A row whose minimum and maximum
// are both 0 is not range checked. The row with a null template ends the table, so new rows must
// go above it.
const Option kTable[] = {
    {"ro", O_RO, 0, 0, "mount read-only", 0, QVOPT_BOOL, 0},
    {"cachebufsize=%D", O_CACHE, 0, 1ull << 30, "cache buffer size", 0, QVOPT_UINT64, 0},
    {"noatime=%b", O_NOATIME, 0, 0, nullptr, 0, QVOPT_BOOL, 0},
    {"mode=|off,no|on,yes", O_MODE, 0, 0, "switch", 0, QVOPT_UINT32, 0},
    {"name=%s", O_NAME, 0, 0, "a name", 0, QVOPT_STR_STATIC, 0},
    {"timeout=%t", O_TIMEO, 5, 3600, "time-out", 0, QVOPT_UINT32, 0},
    {"count=%d", O_COUNT, 1, 100, nullptr, 0, QVOPT_UINT32, 0},
    {"raw=%x", O_RAW, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
    {"hidden", OPTION_NOUSAGE, 0, 0, "never shown", 0, QVOPT_INVALID, 0},
    {"quiet", O_HIDDEN, 0, 0, "never shown either", 1, QVOPT_INVALID, 0},
    {nullptr, 0, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
};

// One parse_option result, copied into strings so that it outlives the buffers of the loop that
// produced it.
struct Parsed {
    uint32_t code;
    uint64_t value;
    std::string str;
    std::string err;
};

// Calls parse_option on the same cursor until it reports the end or an error, and keeps that last
// result too. A list of three good options therefore gives four entries.
std::vector<Parsed> parse_all(const char *text)
{
    std::vector<Parsed> out;
    const char *p = text;
    // The limit of 20 calls keeps a parser that fails to advance its cursor from hanging the test.
    for (int guard = 0; guard < 20; guard++) {
        uint64_t v = 0;
        char s[16] = "";
        // Starts as "x" so that an empty string afterwards shows the parser cleared it.
        char err[256] = "x";
        uint32_t code = parse_option(&p, kTable, &v, s, sizeof s, err, sizeof err);
        out.push_back({code, v, s, err});
        if (code == OPTION_END || code == OPTION_ERROR)
            break;
    }
    return out;
}

// Walks a list with a bare flag, a number with a unit and a boolean that has no value. A flag
// without "=" yields 1, and so does "noatime" even though its template is "noatime=%b". 64k
// becomes 64 * 1024 = 65536.
TEST(ParseOption, SequenceOfKinds)
{
    auto r = parse_all("ro,cachebufsize=64k,noatime");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].code, (uint32_t)O_RO);
    EXPECT_EQ(r[0].value, 1u);
    EXPECT_EQ(r[1].code, (uint32_t)O_CACHE);
    EXPECT_EQ(r[1].value, 65536u);
    EXPECT_EQ(r[2].code, (uint32_t)O_NOATIME);
    EXPECT_EQ(r[2].value, 1u);
    EXPECT_EQ(r[3].code, (uint32_t)OPTION_END);
    EXPECT_EQ(r[3].err, "");
}

// Names, boolean words and choices match without regard to case. A choice yields the index of its
// group: in "off,no|on,yes" the "|" separates groups and the comma separates synonyms, so YES
// gives 1. A number with a leading 0 is read as octal, so 010 is 8, while 08 stops at the 8, which
// is then refused as a unit. Range limits apply to the converted value: 2h is 7200 seconds and
// exceeds 3600.
TEST(ParseOption, ValuesAndErrors)
{
    // The err column is compared exactly. An unknown option is quoted only up to the next comma,
    // so "bogus=1,ro" reports 'bogus=1'. "count=4x2" gives 4 because %d takes the leading digits
    // and leaves the rest under the cursor. Separators, newlines and a "#" comment are skipped,
    // which is why such text reports the end rather than an error.
    struct Case {
        const char *text;
        uint32_t code;
        uint64_t value;
        const char *err;
    } cases[] = {
        {"noatime=off", O_NOATIME, 0, ""},
        {"NoAtime=Yes", O_NOATIME, 1, ""},
        {"noatime=maybe", OPTION_ERROR, 0, "Unrecognized boolean value in 'noatime=maybe'\n"},
        {"cachebufsize=2g", OPTION_ERROR, 0,
         "Parameter 'cachebufsize' (2147483648) out of range, min 0 max 1073741824\n"},
        {"cachebufsize=5x", OPTION_ERROR, 0,
         "Unrecognized number (Invalid unit multiplier (k/K/m/M/g/G allowed)) in 'cachebufsize=5x'\n"},
        {"cachebufsize=0x10", O_CACHE, 16, ""},
        {"cachebufsize=010", O_CACHE, 8, ""},
        {"cachebufsize=08", OPTION_ERROR, 0,
         "Unrecognized number (Invalid unit multiplier (k/K/m/M/g/G allowed)) in 'cachebufsize=08'\n"},
        {"cachebufsize=", OPTION_ERROR, 0, "Unrecognized number () in 'cachebufsize='\n"},
        {"cachebufsize", OPTION_ERROR, 0, "Value missing for option 'cachebufsize'\n"},
        {"mode=YES", O_MODE, 1, ""},
        {"mode=off", O_MODE, 0, ""},
        {"mode=of", OPTION_ERROR, 0, "Unknown choice enumerated in option 'mode=of'; Expected: {off,no|on,yes}\n"},
        {"timeout=1:30", O_TIMEO, 90, ""},
        {"timeout=2h", OPTION_ERROR, 0, "Parameter 'timeout' (7200) out of range, min 5 max 3600\n"},
        {"count=42", O_COUNT, 42, ""},
        {"count=0", OPTION_ERROR, 0, "Parameter 'count' (0) out of range, min 1 max 100\n"},
        {"count=4x2", O_COUNT, 4, ""},
        {"count=x", OPTION_ERROR, 0, "Unrecognized decimal value in 'count=x'\n"},
        {"bogus=1,ro", OPTION_ERROR, 0, "Unrecognized option: 'bogus=1'\n"},
        {"ro=1", OPTION_ERROR, 0, "Unrecognized option: 'ro=1'\n"},
        {",,\n# rest is a comment", OPTION_END, 0, ""},
        {"", OPTION_END, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        uint64_t v = 0;
        char s[16];
        // Left unset on purpose to the reader's eye: the comparison below needs parse_option to
        // write a terminated message on success as well, where it is empty.
        char err[256];
        EXPECT_EQ(parse_option(&p, kTable, &v, s, sizeof s, err, sizeof err), c.code);
        // The value column carries meaning only when an option was recognised; error and end rows
        // just hold a 0 there.
        if (c.code != OPTION_ERROR && c.code != OPTION_END) {
            EXPECT_EQ(v, c.value);
        }
        EXPECT_STREQ(err, c.err);
    }
}

// Pairs the largest value that fits in 64 bits with the next one up, for each numeric reader.
// 17179869183 is 2^34 - 1, so with "g" it is 2^64 - 2^30 and fits, while 2^34 with "g" is exactly
// 2^64 and must fail. For minutes and seconds, 307445734561825860 * 60 + 15 is exactly UINT64_MAX,
// so both the multiplication and the addition need a check.
TEST(ParseOption, NumberOverflowIsAnError)
{
    // Minimum and maximum are 0 in these rows, so a refusal can come only from the conversion and
    // not from a range limit.
    const Option big[] = {{"n=%D", 1, 0, 0, nullptr, 0, QVOPT_UINT64, 0},
                          {"d=%d", 2, 0, 0, nullptr, 0, QVOPT_UINT64, 0},
                          {"t=%t", 3, 0, 0, nullptr, 0, QVOPT_UINT64, 0},
                          {nullptr, 0, 0, 0, nullptr, 0, QVOPT_INVALID, 0}};
    struct Case {
        const char *text;
        uint32_t code;
        uint64_t value;
    } cases[] = {
        {"n=18446744073709551615", 1, UINT64_MAX},
        {"n=18446744073709551616", OPTION_ERROR, 0},
        {"n=0xffffffffffffffff", 1, UINT64_MAX},
        {"n=0x10000000000000000", OPTION_ERROR, 0},
        {"n=17179869183g", 1, 17179869183ull << 30},
        {"n=17179869184g", OPTION_ERROR, 0},
        {"d=18446744073709551615", 2, UINT64_MAX},
        {"d=18446744073709551616", OPTION_ERROR, 0},
        {"t=18446744073709551615", 3, UINT64_MAX},
        {"t=18446744073709551616", OPTION_ERROR, 0},
        {"t=30500568904943w", 3, 30500568904943ull * 604800},
        {"t=30500568904944w", OPTION_ERROR, 0},
        {"t=307445734561825860:15", 3, 307445734561825860ull * 60 + 15},
        {"t=307445734561825861:0", OPTION_ERROR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        uint64_t v = 0;
        char err[256];
        // The table has no %s row, so a null string buffer of size 0 is enough here.
        EXPECT_EQ(parse_option(&p, big, &v, nullptr, 0, err, sizeof err), c.code) << err;
        if (c.code != OPTION_ERROR) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// Follows one cursor through quoted, unknown and plain values. Quotes make the comma part of the
// value and are dropped from the result, so "a,b" arrives as one string of three characters.
TEST(ParseOption, StringsAndCursor)
{
    const char *text = "name=\"a,b\",raw=zz,name=abc";
    const char *p = text;
    uint64_t v = 0;
    char s[16];
    char err[128];
    ASSERT_EQ(parse_option(&p, kTable, &v, s, sizeof s, err, sizeof err), (uint32_t)O_NAME);
    EXPECT_STREQ(s, "a,b");
    // A kind the parser does not know leaves the cursor at the value.
    ASSERT_EQ(parse_option(&p, kTable, &v, s, sizeof s, err, sizeof err), (uint32_t)O_RAW);
    EXPECT_EQ(std::string(p, 2), "zz");
    // The caller must step over a value of an unknown kind itself. Without this the next call
    // would start at "zz" instead of at the separator before "name".
    p += 2;
    ASSERT_EQ(parse_option(&p, kTable, &v, s, sizeof s, err, sizeof err), (uint32_t)O_NAME);
    EXPECT_STREQ(s, "abc");

    // The buffer bounds the string; errors keep the cursor at the value.
    p = "name=0123456789abcdefXYZ";
    EXPECT_EQ(parse_option(&p, kTable, &v, s, sizeof s, err, sizeof err), (uint32_t)OPTION_ERROR);
    EXPECT_STREQ(err, "Parse error in string value (String option too long) 'name=0123456789abcdefXYZ\n");
    EXPECT_STREQ(p, "0123456789abcdefXYZ");
    p = "name=\"open";
    EXPECT_EQ(parse_option(&p, kTable, &v, s, sizeof s, err, sizeof err), (uint32_t)OPTION_ERROR);
    EXPECT_STREQ(err, "Parse error in string value (Unterminated string) 'name=\"open\n");

    // The message is bounded by its buffer.
    char tiny[12];
    // Twelve bytes hold eleven characters and the terminator, so the text is cut after
    // "Unrecognize".
    p = "bogus_option_with_a_long_name";
    EXPECT_EQ(parse_option(&p, kTable, &v, s, sizeof s, tiny, sizeof tiny), (uint32_t)OPTION_ERROR);
    EXPECT_STREQ(tiny, "Unrecognize");
}

// An interval error travels through parse_option in two parts: the reader's own message, then a
// line naming the option. The first quotes just the value, while the second quotes the text from
// the option name to the end, ",ro" included. Offset 5 is one past the four characters of "1h30",
// because offsets count from 1 and the missing unit would stand there.
TEST(ParseOption, IntervalMessage)
{
    const char *p = "timeout=1h30,ro";
    uint64_t v = 7;
    char s[16];
    char err[256];
    EXPECT_EQ(parse_option(&p, kTable, &v, s, sizeof s, err, sizeof err), (uint32_t)OPTION_ERROR);
    EXPECT_STREQ(err,
                 "Bad time format: '1h30' (offset 5): incomplete speci" "fication\n"
                 "Option: 'timeout=1h30,ro'\n");
}

// A bare number counts as seconds, colon groups are read from the right, and unit letters add up:
// 2w3d is 17 * 86400 = 1468800 and 1:30:15 is 3600 + 1800 + 15 = 5415. Once a unit has been used,
// a trailing number needs one as well, so "1h30" is refused. The quoted text in a message stops at
// the offending character, which is why "1h:3" shows as '1h:'.
TEST(ParseInterval, Table)
{
    struct Case {
        const char *text;
        int ok;
        uint64_t secs;
        const char *err;
    } cases[] = {
        {"1:30", 1, 90, ""},
        {"1:30:15", 1, 5415, ""},
        {"2w3d", 1, 1468800, ""},
        {"90", 1, 90, ""},
        {" 1 h 2 m ", 1, 3720, ""},
        {"1d2h3m4s", 1, 93784, ""},
        {"1h30", 0, 0, "Bad time format: '1h30' (offset 5): incomplete speci" "fication\n"},
        {"", 0, 0, "Bad time format: '' (offset 1): incomplete speci" "fication\n"},
        {"1:", 0, 0, "Bad time format: '1:' (offset 3): incomplete speci" "fication\n"},
        {"h", 0, 0, "Bad time format: 'h' (offset 1): unexpected w/d/h/m/s specifier\n"},
        {"1 2", 0, 0, "Bad time format: '1 2' (offset 3): unexpected digit(s)\n"},
        {"::", 0, 0, "Bad time format: ':' (offset 1): unexpected ':'\n"},
        {"1hh", 0, 0, "Bad time format: '1hh' (offset 3): unexpected w/d/h/m/s specifier\n"},
        {"1H", 0, 0, "Bad time format: '1H' (offset 2): invalid character\n"},
        {"1h:3", 0, 0, "Bad time format: '1h:' (offset 3): unexpected ':'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        // Preset to 99 so that the 0 expected in failing rows proves the reader resets the value
        // on error.
        uint64_t v = 99;
        char err[128] = "";
        EXPECT_EQ(parse_interval(&p, &v, err, sizeof err), c.ok);
        EXPECT_EQ(v, c.secs);
        EXPECT_STREQ(err, c.err);
        // A failed read must leave the cursor where it started, so the caller can still quote the
        // whole value.
        if (!c.ok) {
            EXPECT_EQ(p, c.text);
        }
    }
    // The value ends at "," or "=".
    const char *p = "15m,next";
    uint64_t v = 0;
    char err[64] = "";
    // 15 * 60 gives 900, and the cursor stays on the comma for the next option to skip.
    ASSERT_EQ(parse_interval(&p, &v, err, sizeof err), 1);
    EXPECT_EQ(v, 900u);
    EXPECT_STREQ(p, ",next");
}

// Contrasts two matchers. parse_boolean accepts a word that merely begins the text, and the longer
// word wins: "nope" consumes the two characters of "no", not just the "n". parse_choice wants a
// full word, so "o" matches neither "off" nor "on".
TEST(ParseValueReaders, BooleanPrefixAndChoice)
{
    struct Case {
        const char *text;
        int ok;
        uint64_t v;
        size_t consumed;
    } bools[] = {
        {"no", 1, 0, 2}, {"YES", 1, 1, 3}, {"off", 1, 0, 3}, {"On", 1, 1, 2}, {"false", 1, 0, 5},
        {"true", 1, 1, 4}, {"n", 1, 0, 1}, {"y", 1, 1, 1}, {"0", 1, 0, 1}, {"1", 1, 1, 1},
        {"nope", 1, 0, 2}, {"maybe", 0, 0, 0}, {"", 0, 0, 0},
    };
    for (const Case &c : bools) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        uint64_t v = 9;
        EXPECT_EQ(parse_boolean(&p, &v), c.ok);
        EXPECT_EQ((size_t)(p - c.text), c.consumed);
        // A failed boolean is checked for its return code and an unmoved cursor; the output value
        // is not examined.
        if (c.ok) {
            EXPECT_EQ(v, c.v);
        }
    }
    const char *p = "ON,rest";
    uint64_t v = 0;
    ASSERT_EQ(parse_choice(&p, "off,no|on,yes|auto", &v), 1);
    EXPECT_EQ(v, 1u);
    EXPECT_STREQ(p, ",rest");
    p = "auto";
    ASSERT_EQ(parse_choice(&p, "off,no|on,yes|auto", &v), 1);
    EXPECT_EQ(v, 2u);
    p = "o";
    EXPECT_EQ(parse_choice(&p, "off,no|on,yes|auto", &v), 0);
}

// Covers prefix, sign, unit and range handling. Commas between digits are skipped, and a newline
// or carriage return ends the number. Blanks alone give 0, but an empty string fails. Digits may
// go on after a unit: "1k5" makes 1024, then 1024 * 10 + 5 = 10245. The negative side reaches one
// further than the positive: 8192p is 2^63 and fails, while -8192p is INT64_MIN.
TEST(StrToInt64, Table)
{
    struct Case {
        const char *text;
        int ok;
        int64_t v;
    } cases[] = {
        {"  12k", 1, 12288},
        {"0x1F", 1, 31},
        {"0X1f", 1, 31},
        {"017", 1, 15},
        {"1,000", 1, 1000},
        {"12 ", 1, 12},
        {"12\n", 1, 12},
        {"12\rjunk", 1, 12},
        {"12b", 0, 0},
        {"", 0, 0},
        {"   ", 1, 0},
        {"0", 1, 0},
        {"-5", 1, -5},
        {"-0x10", 1, -16},
        {"1g", 1, 1ll << 30},
        {"1T", 1, 1ll << 40},
        {"2p", 1, 2ll << 50},
        {"1k5", 1, 10245},
        {"k", 0, 0},
        {"1 2", 0, 0},
        {"abc", 0, 0},
        {"-", 0, 0},
        {"0x", 0, 0},
        // A leading zero with 8 or 9 is neither octal nor decimal.
        {"08", 0, 0},
        {"0129", 0, 0},
        // Every edge of the signed 64-bit range.
        {"9223372036854775807", 1, INT64_MAX},
        {"9223372036854775808", 0, 0},
        {"-9223372036854775808", 1, INT64_MIN},
        {"-9223372036854775809", 0, 0},
        {"0x7fffffffffffffff", 1, INT64_MAX},
        {"0x8000000000000000", 0, 0},
        {"-0x8000000000000000", 1, INT64_MIN},
        {"0xffffffffffffffff", 0, 0},
        {"0777777777777777777777", 1, INT64_MAX},
        {"01000000000000000000000", 0, 0},
        {"-01000000000000000000000", 1, INT64_MIN},
        {"8191p", 1, 8191ll << 50},
        {"8192p", 0, 0},
        {"-8192p", 1, INT64_MIN},
        {"99999999999999999999", 0, 0},
        {"18446744073709551616", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at 77 so that failing rows show the result being set to 0.
        int64_t v = 77;
        EXPECT_EQ(StrToInt64(c.text, &v), c.ok);
        EXPECT_EQ(v, c.v);
    }
    int64_t v = 1;
    // A null text counts as a failure and still sets the result to 0.
    EXPECT_EQ(StrToInt64(nullptr, &v), 0);
    EXPECT_EQ(v, 0);
}

// A unit is used only when it divides the value exactly, and the largest such unit wins: 3145728
// is 3 * 1048576, hence 3M, while 1536 is not a multiple of 1024 and stays in plain digits.
// INT64_MIN is a special edge because its magnitude does not fit in int64_t; it prints as -8192P.
TEST(IntToStr64, TableAndBounds)
{
    struct Case {
        int64_t v;
        const char *text;
    } cases[] = {
        {0, "0"},
        {3145728, "3M"},
        {1536, "1536"},
        {-2048, "-2K"},
        {1024, "1K"},
        {1ll << 50, "1P"},
        {3ll << 40, "3T"},
        {5ll << 30, "5G"},
        {1023, "1023"},
        {-1, "-1"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-8192P"},
        {INT64_MIN + 1, "-9223372036854775807"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[32];
        EXPECT_EQ(IntToStr64(c.v, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.text);
        // The text round-trips through StrToInt64.
        int64_t back = 0;
        EXPECT_EQ(StrToInt64(buf, &back), 1);
        EXPECT_EQ(back, c.v);
    }
    // "1536" needs five bytes with its terminator, so a buffer of four yields failure and an empty
    // string, not cut digits. "-2K" fills the same buffer exactly.
    char small[4] = "zzz";
    EXPECT_EQ(IntToStr64(1536, small, sizeof small), 0);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(IntToStr64(-2048, small, sizeof small), 1);
    EXPECT_STREQ(small, "-2K");
}

// format_interval prints one unit when it divides the time evenly and falls back to the colon form
// otherwise, so 90000 is 25h but 90 is 1:30. format_number works alike with G as its largest unit,
// so 2^40 becomes 1024G. Zero divides by G as well and prints as 0G.
TEST(Formatting, IntervalsNumbersAndDHM)
{
    struct {
        uint64_t secs;
        const char *text;
    } intervals[] = {{86400, "1d"}, {90000, "25h"}, {59, "59s"}, {3661, "1:01:01"}, {0, "0s"},
                     {60, "1m"}, {90, "1:30"}, {3600, "1h"}, {172800, "2d"}, {3601, "1:00:01"}};
    for (const auto &c : intervals) {
        char buf[32];
        format_interval(c.secs, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.secs;
    }
    struct {
        uint64_t n;
        const char *text;
    } numbers[] = {{0, "0G"}, {1, "1"}, {1024, "1K"}, {65536, "64K"}, {1ull << 20, "1M"},
                   {3ull << 30, "3G"}, {1ull << 40, "1024G"}, {1025, "1025"}, {(1ull << 20) + 1024, "1025K"}};
    for (const auto &c : numbers) {
        char buf[32];
        format_number(c.n, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.n;
    }
    char buf[32];
    // 1501 minutes are 1440 + 60 + 1. The first column is kept for the sign, and days are padded
    // to three places but may grow wider.
    EXPECT_EQ(QvMinutesToDHM(1501, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "   1d- 1h- 1m");
    QvMinutesToDHM(-61, buf, sizeof buf);
    EXPECT_STREQ(buf, "-  0d- 1h- 1m");
    // The magnitude of INT_MIN, 2147483648, does not fit in an int. It splits into 1491308 * 1440
    // + 128 minutes, and 128 is 2h 8m.
    QvMinutesToDHM(INT_MIN, buf, sizeof buf);
    EXPECT_STREQ(buf, "-1491308d- 2h- 8m");
    // Unlike IntToStr64, format_interval cuts its text to the buffer: 1:01:01 becomes the four
    // characters that fit.
    char tiny[5];
    format_interval(3661, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "1:01");
}

TEST(Formatting, SizeStr)
{
    struct {
        uint64_t n;
        const char *text;
    } cases[] = {{1536, "1.50 KB"}, {1024, "1024.00 B"}, {0, "0.00 B"}, {1025, "1.00 KB"},
                 {1ull << 20, "1024.00 KB"}, {3ull << 20, "3.00 MB"}, {UINT64_MAX, "16.00 EB"}};
    for (const auto &c : cases) {
        char buf[32];
        SizeStr(c.n, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.n;
    }
}

// Times are in minutes, and both "m" and "M" mean a month of 30 days, 43200 minutes. The limit is
// 2^31 - 1 even though the result is unsigned: 4085y is 2147076000 and fits, 4086y is 2147601600
// and does not. PRETTY_INTEGER refuses a fraction, and PRETTY_BINARY switches sizes from steps of
// 1000 to 1024, so 1.5K is 1500 or 1536.
TEST(Formatting, PrettyScan)
{
    struct {
        const char *text;
        int flags;
        int rc;
        uint32_t v;
    } times[] = {
        {"90", 0, 0, 90},       {"2h", 0, 0, 120},       {" 1.5H ", 0, 0, 90},  {"1d", 0, 0, 1440},
        {"1w", 0, 0, 10080},    {"1M", 0, 0, 43200},     {"1m", 0, 0, 43200},   {"1y", 0, 0, 525600},
        {"1.5h", PRETTY_INTEGER, -1, 0}, {"2x", 0, -1, 0}, {"2hx", 0, -1, 0},   {"", 0, -1, 0},
        {"h", 0, -1, 0},        {"2147483647", 0, 0, 2147483647u},              {"2147483648", 0, -1, 0},
        {"4085y", 0, 0, 4085u * 525600},                 {"4086y", 0, -1, 0},   {"1.2.3", 0, -1, 0},
    };
    for (const auto &c : times) {
        SCOPED_TRACE(c.text);
        uint32_t v = 0;
        EXPECT_EQ(pretty_scan_time(c.text, c.flags, &v), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(v, c.v);
        }
    }
    struct {
        const char *text;
        int flags;
        int rc;
        uint64_t v;
    } sizes[] = {
        {"1500", 0, 0, 1500},
        {"1.5K", 0, 0, 1500},
        {"1.5k", PRETTY_BINARY, 0, 1536},
        {"2G", PRETTY_BINARY, 0, 2ull << 30},
        {"3t", 0, 0, 3000000000000ull},
        {"1P", PRETTY_BINARY, 0, 1ull << 50},
        {"15.5P", PRETTY_BINARY, 0, 31ull << 49},
        {"16383.99P", PRETTY_BINARY, 0, 0},         // checked below: just under 2^64
        {"16384P", PRETTY_BINARY, -1, 0},           // 2^64 does not fit
        {"18446744073709551616", 0, -1, 0},
        {"1.5K", PRETTY_INTEGER, -1, 0},
        {"1Q", 0, -1, 0},
    };
    for (const auto &c : sizes) {
        SCOPED_TRACE(c.text);
        uint64_t v = 0;
        EXPECT_EQ(pretty_scan_space(c.text, c.flags, &v), c.rc);
        // An expected value of 0 in a successful row stands for "not compared exactly"; a row that
        // really yields 0 would need another marker.
        if (c.rc == 0 && c.v != 0) {
            EXPECT_EQ(v, c.v);
        }
        if (c.rc == 0 && c.v == 0) {
            EXPECT_GT(v, 1ull << 63);
        }   // converted without sign loss
    }
}

// Shows the rounding: 100 minutes are 1.67 hours and print as 1.7h, 600000 are 59.52 weeks and
// print as 60w. With PRETTY_INTEGER 1.5 hours become 2h. Sizes keep a zero decimal, as in 1.0K,
// where times drop it, as in 1h. 999999 moves up to 1.0M instead of showing 1000K.
TEST(Formatting, PrettyPrint)
{
    struct {
        uint32_t v;
        int flags;
        const char *text;
    } times[] = {
        {0, 0, "0m"},         {59, 0, "59m"},       {60, 0, "1h"},        {90, 0, "1.5h"},
        {1440, 0, "1d"},      {10080, 0, "1w"},     {43200, 0, "1M"},     {525600, 0, "1y"},
        {1051200, 0, "2y"},   {600000, 0, "60w"},  {90, PRETTY_INTEGER, "2h"},
        {1234, PRETTY_PLAIN, "1234"},               {100, 0, "1.7h"},     {14400, 0, "10d"},
        {UINT32_MAX, 0, "8172y"},
    };
    for (const auto &c : times) {
        char buf[16];
        pretty_print_time(buf, sizeof buf, c.flags, c.v);
        EXPECT_STREQ(buf, c.text) << c.v;
    }
    struct {
        uint64_t v;
        int flags;
        const char *text;
    } sizes[] = {
        {999, 0, "999"},      {1000, 0, "1.0K"},    {1500, 0, "1.5K"},    {1536, PRETTY_BINARY, "1.5K"},
        {99999, 0, "100K"},   {999999, 0, "1.0M"},  {123456789, 0, "123M"}, {1500, PRETTY_INTEGER, "2K"},
        {5000, PRETTY_PLAIN, "5000"},               {UINT64_MAX, PRETTY_BINARY, "16384P"},
    };
    for (const auto &c : sizes) {
        char buf[16];
        pretty_print_space(buf, sizeof buf, c.flags, c.v);
        EXPECT_STREQ(buf, c.text) << c.v;
    }
    char tiny[3];
    pretty_print_space(tiny, sizeof tiny, 0, 1500);
    EXPECT_STREQ(tiny, "1.");
}

// Lookups answer with a fixed text when the key has no entry. BlockShift gives the position of the
// lowest set bit, so 0x30, binary 110000, gives 4 and not 5; an input of 0 gives 0.
TEST(Helpers, StatesKeysAndShift)
{
    EXPECT_STREQ(decode_state(FSM_STOPPED), "STOPPED");
    EXPECT_STREQ(decode_state(FSM_REGISTERED), "REGISTERED");
    EXPECT_STREQ(decode_state(FSM_RELAUNCH), "RELAUNCH");
    EXPECT_STREQ(decode_state(6), "(unknown state)");
    EXPECT_STREQ(decode_substate(0), "(no substate)");
    EXPECT_STREQ(decode_substate(9), "(misconfigured HA timer-interval override)");
    EXPECT_STREQ(decode_substate(42), "(unknown substate)");
    EXPECT_STREQ(ktxt(ivkey, 0x209), "5.0 small inode (0x209)");
    EXPECT_STREQ(ktxt(ivkey, 0x20c), "5.0 big inode + NamedStreams (0x20c)");
    EXPECT_STREQ(ktxt(ivkey, 0x1), "unknown inode version");
    EXPECT_EQ(BlockShift(0), 0);
    EXPECT_EQ(BlockShift(1), 0);
    EXPECT_EQ(BlockShift(4096), 12);
    EXPECT_EQ(BlockShift(1ull << 63), 63);
    EXPECT_EQ(BlockShift(0x30), 4);
}

// Two rows must stay out of the listing, one through the code OPTION_NOUSAGE and one through the 1
// in its sixth field. A kind the listing does not know prints nothing after "=".
TEST(ParserUsage, Listing)
{
    const Option table[] = {
        {"ro", 1, 0, 0, "mount read-only", 0, QVOPT_BOOL, 0},
        {"size=%D", 2, 0, 0, "buffer size", 0, QVOPT_UINT64, 0},
        {"mode=|off,no|on,yes", 3, 0, 0, nullptr, 0, QVOPT_UINT32, 0},
        {"a_really_long_option_name_here=%s", 4, 0, 0, "text", 0, QVOPT_STR_STATIC, 0},
        {"hidden", OPTION_NOUSAGE, 0, 0, "x", 0, QVOPT_INVALID, 0},
        {"silent=%b", 5, 0, 0, "x", 1, QVOPT_BOOL, 0},
        {"raw=%x", 6, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
        {nullptr, 0, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
    };
    // The listing goes to stderr, so it has to be captured around the call.
    testing::internal::CaptureStderr();
    parser_usage(table);
    std::string out = testing::internal::GetCapturedStderr();
    // Descriptions begin at column 32. An option text too long for that gets its description on
    // the next line, indented by this pad.
    std::string pad(32, ' ');
    EXPECT_EQ(out,
              "  ro                            mount read-only\n"
              "  size=<value>[k|m|g]           buffer size\n"
              "  mode=off,no|on,yes            \n"
              "  a_really_long_option_name_here=<string>\n" + pad + "text\n"
              "  raw=                          \n");
}

} // namespace
