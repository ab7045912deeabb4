// Name conversion against iconv over every single byte, UTF-8 validation
// with the RFC 3629 cases, the kernel rate counter and the profiling switch.
#include <gtest/gtest.h>
#include <iconv.h>
#include <string>
#include <vector>
#include "client/misclib/zrnames.h"
#include "tests/client/client_fixture.h"

namespace {

// iconv of one string; empty optional-like flag when it has no conversion.
bool iconv_str(const char *to, const char *from, const std::string &in, std::string *out)
{
    // iconv_open takes the target charset first and the source second, which is why this helper
    // has the same argument order.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Four bytes of room per input byte, plus slack, so a byte converted to UTF-8 (three bytes at
    // most in these sets) cannot fail for lack of space, and a false return means there is no
    // conversion.
    std::vector<char> buf(in.size() * 4 + 8);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = buf.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    // iconv returns (size_t)-1 on failure and otherwise a count, so only that one value is an
    // error. The descriptor is already closed here, so neither return leaks it.
    if (r == static_cast<size_t>(-1))
        return false;
    // iconv moved op past the last byte it wrote and adds no terminator, so the length comes from
    // the pointer difference.
    out->assign(buf.data(), static_cast<size_t>(op - buf.data()));
    return true;
}

// Encodes one code point by hand, so the inputs do not depend on the converter under test. U+20AC
// takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC. Surrogates and
// values above U+10FFFF are not rejected; callers must not pass them.
std::string utf8_of(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Pairs the number the converters take for a charset with iconv's name for the same one; the two
// must agree or every comparison is against the wrong table.
struct Set {
    int iso;
    const char *name;
};
const Set kSets[] = {{1, "ISO-8859-1"}, {15, "ISO-8859-15"}};

TEST(Names, EverySingleByteMatchesIconvBothWays)
{
    for (const Set &set : kSets) {
        std::string all;
        // Starts at 1 because a zero byte would end the C string handed to the converters.
        for (int b = 1; b < 256; b++) {
            std::string in(1, static_cast<char>(b));
            std::string want;
            ASSERT_TRUE(iconv_str("UTF-8", set.name, in, &want)) << set.name << " byte " << b;
            char out[8];
            ASSERT_EQ(Zr8859_to_UTF8(in.c_str(), out, set.iso, sizeof out), 0);
            EXPECT_EQ(std::string(out), want) << set.name << " byte " << b;
            char back[4];
            ASSERT_EQ(ZrUTF8_to_8859(want.c_str(), back, set.iso, sizeof back), 0);
            EXPECT_EQ(std::string(back), in) << set.name << " byte " << b;
            all += in;
        }
        // The whole set as one name.
        std::string want;
        ASSERT_TRUE(iconv_str("UTF-8", set.name, all, &want));
        // The size passed to the converter counts the terminator, hence the extra byte.
        std::vector<char> out(want.size() + 1);
        ASSERT_EQ(Zr8859_to_UTF8(all.c_str(), out.data(), set.iso, static_cast<int>(out.size())), 0);
        EXPECT_EQ(std::string(out.data()), want);
        // One byte less does not fit, and the output ends at the limit.
        ASSERT_EQ(Zr8859_to_UTF8(all.c_str(), out.data(), set.iso, static_cast<int>(out.size()) - 1), -1);
        // With the limit one lower, the last writable index is size - 2. The successful call
        // before left the final byte of the last character there, so a zero shows that the failing
        // call ended the string itself.
        EXPECT_EQ(out[out.size() - 2], '\0');
    }
}

// Every code point up to U+017F and the euro sign: the set's byte when iconv
// has one, 0xA0 otherwise.
TEST(Names, CodePointsWithoutASingleByteBecomeNoBreakSpace)
{
    std::vector<uint32_t> cps;
    for (uint32_t cp = 1; cp < 0x180; cp++)
        cps.push_back(cp);
    // U+20AC has a byte in ISO-8859-15 but not in ISO-8859-1, and U+2122 has one in neither, so
    // both outcomes are covered beyond the contiguous range.
    cps.push_back(0x20AC);
    cps.push_back(0x2122);
    for (const Set &set : kSets) {
        for (uint32_t cp : cps) {
            std::string u = utf8_of(cp);
            std::string want;
            // Without a transliteration suffix on the target name, iconv reports an error for a
            // character the set lacks, and that selects the fallback byte.
            if (!iconv_str(set.name, "UTF-8", u, &want))
                want = "\xA0";
            char out[4];
            ASSERT_EQ(ZrUTF8_to_8859(u.c_str(), out, set.iso, sizeof out), 0);
            EXPECT_EQ(std::string(out), want) << set.name << " U+" << std::hex << cp;
        }
    }
}

TEST(Names, EdgeCases)
{
    char out[16];
    // Three ASCII bytes, two for the accented letter and the terminator make exactly 6; the same
    // name with a limit of 5 must fail.
    EXPECT_EQ(Zr8859_to_UTF8("caf\xE9", out, 1, 6), 0);
    EXPECT_STREQ(out, "caf\xC3\xA9");
    EXPECT_EQ(Zr8859_to_UTF8("caf\xE9", out, 1, 5), -1);
    EXPECT_EQ(out[4], '\0');
    // Byte 0xA4 is where the two sets differ: the euro sign in 15, U+00A4 in 1.
    EXPECT_EQ(Zr8859_to_UTF8("\xA4", out, 15, 16), 0);
    EXPECT_STREQ(out, "\xE2\x82\xAC");
    EXPECT_EQ(Zr8859_to_UTF8("\xA4", out, 1, 16), 0);
    EXPECT_STREQ(out, "\xC2\xA4");
    EXPECT_EQ(Zr8859_to_UTF8("\xA4", out, 15, 3), -1);          // three bytes do not fit in two
    // An empty name still needs one byte, for its terminator.
    EXPECT_EQ(Zr8859_to_UTF8("", out, 1, 1), 0);

    EXPECT_EQ(ZrUTF8_to_8859("\xE2\x82\xAC", out, 15, 16), 0);
    EXPECT_STREQ(out, "\xA4");
    EXPECT_EQ(ZrUTF8_to_8859("\xE2\x82\xAC", out, 1, 16), 0);
    EXPECT_STREQ(out, "\xA0");
    EXPECT_EQ(ZrUTF8_to_8859("ab\xC3", out, 1, 16), 0);          // cut short by the end
    EXPECT_STREQ(out, "ab\xA0");
    // The replacement is made per input byte, not per character, so this one four-byte character
    // becomes four 0xA0 bytes.
    EXPECT_EQ(ZrUTF8_to_8859("\xF0\x9F\x98\x80", out, 1, 16), 0);  // above U+FFFF
    EXPECT_STREQ(out, "\xA0\xA0\xA0\xA0");
    EXPECT_EQ(ZrUTF8_to_8859("\xED\xA0\x80", out, 1, 16), 0);     // encoded surrogate
    EXPECT_STREQ(out, "\xA0\xA0\xA0");
    // Four characters and a terminator need 5 bytes; with 4 the call fails but leaves the
    // terminated prefix.
    EXPECT_EQ(ZrUTF8_to_8859("abcd", out, 1, 4), -1);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(ZrUTF8_to_8859("abc", out, 1, 4), 0);
}

TEST(Names, Rfc3629Validation)
{
    struct Case {
        const char *s;
        bool ok;
    };
    // The valid entries sit at the edges of each encoded length and of the surrogate gap, and the
    // invalid ones just across them: E0 A0 80 passes while E0 9F BF is overlong.
    const Case cases[] = {
        {"plain", true},
        {"\xC2\x80", true},                 // U+0080, smallest two-byte
        {"\xDF\xBF", true},                 // U+07FF
        {"\xE0\xA0\x80", true},             // U+0800
        {"\xED\x9F\xBF", true},             // U+D7FF
        {"\xEE\x80\x80", true},             // U+E000
        {"\xEF\xBF\xBF", true},             // U+FFFF
        {"\xF0\x90\x80\x80", true},         // U+10000
        {"\xF0\x9F\x98\x80", true},         // U+1F600
        {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
        {"\x80", false},                    // lone continuation
        {"\xBF", false},
        {"\xC0\x80", false},                // overlong NUL
        {"\xC1\xBF", false},                // overlong
        {"\xE0\x80\x80", false},            // overlong three-byte
        {"\xE0\x9F\xBF", false},
        {"\xF0\x80\x80\x80", false},        // overlong four-byte
        {"\xF0\x8F\xBF\xBF", false},
        {"\xED\xA0\x80", false},            // U+D800
        {"\xED\xBF\xBF", false},            // U+DFFF
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false},    // five-byte form
        {"\xFC\x84\x80\x80\x80\x80", false},
        {"\xFE", false},
        {"\xFF", false},
        {"\xC3", false},                    // cut by the end
        {"\xE2\x82", false},
        {"\xC3\x41", false},                // bad trailing byte
        {"ok\xC3\xA9ok\xE2\x82\xAC", true},
    };
    // A sequence cut short is expected to give sourceIllegal too, not a result of its own.
    // PrintToString escapes the bytes, since many cases are not printable text.
    for (const Case &c : cases)
        EXPECT_EQ(CheckUTF8String(c.s), c.ok ? conversionOK : sourceIllegal) << testing::PrintToString(c.s);
}

TEST(SlidingBucket, RateOverTenSecondsAndIdleReset)
{
    kt::reset_layer();
    // The manual clock moves only through the advance calls, so the rates below are exact.
    linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    SlidingBucket_t b;
    InitBucket(&b);
    EXPECT_EQ(GetBucket(&b), 0u);
    for (int k = 0; k < 20; k++) {
        PutBucket(&b, 1000);
        // Steps are in microseconds, half a second each. The extra one in the first step puts
        // every later call just past a half-second mark, counted from the start, instead of on it.
        linuxif_test_clock_advance(k == 0 ? 500001 : 500000);
    }
    // Twenty puts of 1000 over the ten-second window: 20000 / 10 = 2000.
    EXPECT_EQ(GetBucket(&b), 2000u);
    linuxif_test_clock_advance(2000000);                         // four buckets age out
    // Sixteen of the twenty puts remain: 16000 / 10 = 1600.
    EXPECT_EQ(GetBucket(&b), 1600u);
    // Longer than the whole window, so nothing counted before may survive, and the current index
    // goes back to 0 as well.
    linuxif_test_clock_advance(10500000);
    EXPECT_EQ(GetBucket(&b), 0u);
    EXPECT_EQ(b.curr, 0u);
    linuxif_test_reset();
}

TEST(Profiling, SwitchAndEmptyTable)
{
    EXPECT_EQ(zrEnableZrprof(), 0);
    EXPECT_EQ(ZrProfEnabled, 1);
    EXPECT_EQ(zrDisableZrprof(), 0);
    EXPECT_EQ(ZrProfEnabled, 0);
    unsigned char buf[200];
    // A non-zero fill makes both the zeroed table and the first byte beyond it visible.
    memset(buf, 0xEE, sizeof buf);
    uint32_t len = 0;
    EXPECT_EQ(GetProfTab(buf, sizeof buf, &len), 0);
    EXPECT_EQ(len, sizeof(ZrProfTab_t));
    for (uint32_t i = 0; i < len; i++)
        EXPECT_EQ(buf[i], 0);
    EXPECT_EQ(buf[len], 0xEE);
    memset(buf, 0xEE, sizeof buf);
    // A buffer smaller than the table is not an error: just the 10 bytes that fit are written, and
    // the length pointer may be null.
    EXPECT_EQ(GetProfTab(buf, 10, nullptr), 0);
    EXPECT_EQ(buf[9], 0);
    EXPECT_EQ(buf[10], 0xEE);
}

} // namespace
