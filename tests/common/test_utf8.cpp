/*
 * Checks the UTF-8/UTF-16 converters, the sequence legality test and the case mapping and
 * comparison functions against byte sequences worked out by hand. To8 and To16 wrap one converter
 * call each: they supply a bounded target, let the converter advance the source and target
 * pointers, and turn those pointers into output and a consumed count. The conversion tests hold
 * these against expected values, so a conversion that stops early must leave the source pointer at
 * the start of the character it could not finish. The case tests call their functions directly on
 * zero-terminated strings, which are mapped in place and keep their byte length.
 */
#include "common/zrutf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Out8 {
    ConversionResult res;
    std::vector<uint8_t> bytes;
    size_t consumed;  // source units consumed
};

// Room counts bytes. With terminated set the converter gets a null source end and has to stop at a
// zero unit, so src must then contain one.
Out8 To8(const std::vector<UTF16> &src, size_t room, unsigned flags, bool terminated = false)
{
    // One element more than the converter is told about; the 0xEE in it must survive the call,
    // which shows that the target end was respected.
    std::vector<UTF8> buf(room + 1, 0xEE);
    const UTF16 *s = src.data();
    UTF8 *t = buf.data();
    ConversionResult r =
        ConvertUTF16toUTF8(&s, terminated ? nullptr : src.data() + src.size(), &t, buf.data() + room, flags);
    EXPECT_EQ(buf[room], 0xEE) << "wrote past the target end";
    // The converter has moved s and t, so their distances from the buffer starts give the units
    // consumed and the bytes written, also after an error.
    return {r, std::vector<uint8_t>(buf.data(), t), (size_t)(s - src.data())};
}

struct Out16 {
    ConversionResult res;
    std::vector<UTF16> units;
    size_t consumed;  // source bytes consumed
};

// Mirror of To8 with the measures swapped: room counts UTF-16 units, so a surrogate pair takes two
// of it, and consumed counts bytes.
Out16 To16(const std::vector<uint8_t> &src, size_t room, unsigned flags, bool terminated = false)
{
    std::vector<UTF16> buf(room + 1, 0xEEEE);
    const UTF8 *s = src.data();
    UTF16 *t = buf.data();
    ConversionResult r =
        ConvertUTF8toUTF16(&s, terminated ? nullptr : src.data() + src.size(), &t, buf.data() + room, flags);
    EXPECT_EQ(buf[room], 0xEEEE) << "wrote past the target end";
    return {r, std::vector<UTF16>(buf.data(), t), (size_t)(s - src.data())};
}

// Takes ints so that hex values and character literals can share one list; each is cut to its low
// eight bits.
std::vector<uint8_t> B(std::initializer_list<int> l)
{
    std::vector<uint8_t> v;
    for (int x : l)
        v.push_back((uint8_t)x);
    return v;
}

}  // namespace

TEST(Utf16to8, BasicPlaneAndSurrogatePair)
{
    // The last two units are one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
    // encodes as F0 9F 98 80. The whole text needs 1 + 2 + 4 = 7 bytes.
    std::vector<UTF16> src{0x41, 0xE9, 0xD83D, 0xDE00};
    Out8 o = To8(src, 16, strictConversion);
    EXPECT_EQ(o.res, conversionOK);
    EXPECT_EQ(o.bytes, B({0x41, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(o.consumed, 4u);

    // One byte short: the pair is not consumed and nothing of it is written.
    o = To8(src, 6, strictConversion);
    // The first two characters fill 3 of the 6 bytes. The pair needs 4, so the 3 bytes still free
    // stay unused rather than take a partial sequence.
    EXPECT_EQ(o.res, targetExhausted);
    EXPECT_EQ(o.bytes, B({0x41, 0xC3, 0xA9}));
    EXPECT_EQ(o.consumed, 2u);
}

TEST(Utf16to8, SurrogateErrorsByMode)
{
    // Strict mode stops in front of an unpaired surrogate, while lenient mode encodes it as an
    // ordinary three-byte character, 0xD800 as ED A0 80. The last row sits on both sides of the
    // length limits: 0x7F takes one byte, 0x80 and 0x7FF two, 0x800 and 0xFFFF three.
    struct Case {
        const char *what;
        std::vector<UTF16> src;
        unsigned flags;
        ConversionResult res;
        std::vector<uint8_t> bytes;
        size_t consumed;
    } cases[] = {
        {"high then letter, strict", {0x41, 0xD800, 0x42}, strictConversion, sourceIllegal, B({0x41}), 1},
        {"high then letter, lenient", {0xD800, 0x42}, 0, conversionOK, B({0xED, 0xA0, 0x80, 0x42}), 2},
        {"lone low, strict", {0xDC00}, strictConversion, sourceIllegal, B({}), 0},
        {"lone low, lenient", {0xDC00}, lenientConversion, conversionOK, B({0xED, 0xB0, 0x80}), 1},
        // The pair may be completed by more input: exhausted, not encoded.
        {"high at end, strict", {0x41, 0xDBFF}, strictConversion, sourceExhausted, B({0x41}), 1},
        {"high at end, lenient", {0xDBFF}, 0, conversionOK, B({0xED, 0xAF, 0xBF}), 1},
        {"largest pair", {0xDBFF, 0xDFFF}, strictConversion, conversionOK, B({0xF4, 0x8F, 0xBF, 0xBF}), 2},
        {"two-byte limit", {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}, strictConversion, conversionOK,
         B({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}), 5},
    };
    for (const Case &c : cases) {
        // The longest expected output is 11 bytes, so room for 16 keeps targetExhausted out of
        // these cases.
        Out8 o = To8(c.src, 16, c.flags);
        EXPECT_EQ(o.res, c.res) << c.what;
        EXPECT_EQ(o.bytes, c.bytes) << c.what;
        EXPECT_EQ(o.consumed, c.consumed) << c.what;
    }
}

TEST(Utf16to8, ZeroTerminatedSourceIncludesTheZero)
{
    std::vector<UTF16> src{0x61, 0xE9, 0, 0x62};
    // The 0x62 behind the zero must not be converted: three units are consumed, the zero being the
    // third.
    Out8 o = To8(src, 16, strictConversion, true);
    EXPECT_EQ(o.res, conversionOK);
    EXPECT_EQ(o.bytes, B({0x61, 0xC3, 0xA9, 0x00}));
    EXPECT_EQ(o.consumed, 3u);
    // The zero needs room like any other output.
    o = To8(src, 3, strictConversion, true);
    // The three bytes are used up by 61 C3 A9, so the conversion stops in front of the zero with
    // two units consumed.
    EXPECT_EQ(o.res, targetExhausted);
    EXPECT_EQ(o.consumed, 2u);
}

TEST(Utf16to8, FileNameMappingBack)
{
    // Units 0xF001, 0xF022, 0xF028 and 0xF029 turn back into single ASCII bytes. 0xF02A lies just
    // past them and is encoded normally as EF 80 AA, which pins the upper end of the mapped range.
    std::vector<UTF16> src{0x61, 0xF022, 0x62, 0xF029, 0xF001, 0xF028, 0xF02A};
    Out8 o = To8(src, 16, sfmConversion);
    EXPECT_EQ(o.res, conversionOK);
    EXPECT_EQ(o.bytes, B({'a', ':', 'b', '.', 0x01, ' ', 0xEF, 0x80, 0xAA}));
    // Without the flag the private-use units are ordinary characters.
    o = To8({0xF022}, 16, 0);
    EXPECT_EQ(o.bytes, B({0xEF, 0x80, 0xA2}));
}

TEST(Utf8to16, IllegalAndIncompleteSequences)
{
    // Overlong forms, values above U+10FFFF and stray or missing continuation bytes are illegal
    // even without the strict flag; the mode matters just for encoded surrogates. F0 8F BF BF is
    // overlong because it would decode to 0xFFFF, which fits three bytes, and F4 90 80 80 would be
    // 0x110000. A sequence that is valid so far but cut by the source end gives sourceExhausted,
    // so a caller can tell it from bad data.
    struct Case {
        const char *what;
        std::vector<uint8_t> src;
        unsigned flags;
        ConversionResult res;
        std::vector<UTF16> units;
        size_t consumed;
    } cases[] = {
        {"overlong C0 80", B({0x41, 0xC0, 0x80}), strictConversion, sourceIllegal, {0x41}, 1},
        {"overlong C1", B({0xC1, 0xBF}), 0, sourceIllegal, {}, 0},
        {"encoded surrogate, strict", B({0xED, 0xA0, 0x80}), strictConversion, sourceIllegal, {}, 0},
        {"encoded surrogate, lenient", B({0xED, 0xA0, 0x80}), 0, conversionOK, {0xD800}, 3},
        {"overlong E0 80 80", B({0xE0, 0x80, 0x80}), 0, sourceIllegal, {}, 0},
        {"overlong F0 80", B({0xF0, 0x8F, 0xBF, 0xBF}), 0, sourceIllegal, {}, 0},
        {"above U+10FFFF", B({0xF4, 0x90, 0x80, 0x80}), 0, sourceIllegal, {}, 0},
        {"lead F5", B({0xF5, 0x80, 0x80, 0x80}), 0, sourceIllegal, {}, 0},
        {"five-byte lead", B({0xF8, 0x88, 0x80, 0x80, 0x80}), 0, sourceIllegal, {}, 0},
        {"bare continuation", B({0x80}), 0, sourceIllegal, {}, 0},
        {"bad continuation", B({0xC3, 0x41}), 0, sourceIllegal, {}, 0},
        {"cut at end", B({0x41, 0xF0, 0x9F, 0x98}), strictConversion, sourceExhausted, {0x41}, 1},
        {"four bytes to a pair", B({0xF0, 0x9F, 0x98, 0x80}), strictConversion, conversionOK, {0xD83D, 0xDE00}, 4},
        {"U+10FFFF", B({0xF4, 0x8F, 0xBF, 0xBF}), strictConversion, conversionOK, {0xDBFF, 0xDFFF}, 4},
    };
    for (const Case &c : cases) {
        Out16 o = To16(c.src, 8, c.flags);
        EXPECT_EQ(o.res, c.res) << c.what;
        EXPECT_EQ(o.units, c.units) << c.what;
        EXPECT_EQ(o.consumed, c.consumed) << c.what;
    }
}

TEST(Utf8to16, PairMustFitCompletely)
{
    // After 0x41 one unit of room is left and the pair needs two. The high half alone must not be
    // written, and the four source bytes stay unconsumed.
    Out16 o = To16(B({0x41, 0xF0, 0x9F, 0x98, 0x80}), 2, 0);
    EXPECT_EQ(o.res, targetExhausted);
    EXPECT_EQ(o.units, std::vector<UTF16>{0x41});
    EXPECT_EQ(o.consumed, 1u);
}

TEST(Utf8to16, ZeroTerminatedSource)
{
    // Consumed covers C3 A9 and the zero; the 0x41 behind it is never reached.
    Out16 o = To16(B({0xC3, 0xA9, 0x00, 0x41}), 8, strictConversion, true);
    EXPECT_EQ(o.res, conversionOK);
    EXPECT_EQ(o.units, (std::vector<UTF16>{0xE9, 0}));
    EXPECT_EQ(o.consumed, 3u);
    // A terminator inside a character is illegal and nothing past it is read.
    o = To16(B({0x41, 0xE2, 0x00}), 8, strictConversion, true);
    // With no source end known, E2 followed by zero is a bad continuation and not a cut sequence,
    // hence sourceIllegal where a bounded source could give sourceExhausted.
    EXPECT_EQ(o.res, sourceIllegal);
    EXPECT_EQ(o.consumed, 1u);
}

TEST(Utf8to16, FileNameMapping)
{
    // A blank or '.' is mapped just when it is the last character, and "." and ".." are kept whole
    // because they are directory names. In "..." the third dot alone becomes 0xF029. Control
    // characters, zero among them, move up by 0xF000.
    struct Case {
        // A std::string with an explicit length, because the name starting with a zero byte would
        // be empty as a C string.
        std::string name;
        std::vector<UTF16> units;
    } cases[] = {
        {"a:b.", {'a', 0xF022, 'b', 0xF029}},
        {".", {'.'}},
        {"..", {'.', '.'}},
        {"...", {'.', '.', 0xF029}},
        {"a b ", {'a', ' ', 'b', 0xF028}},
        {"x.y", {'x', '.', 'y'}},
        {"q?*|\"<>\\", {'q', 0xF025, 0xF021, 0xF027, 0xF020, 0xF023, 0xF024, 0xF026}},
        {std::string("\x01z", 2), {0xF001, 'z'}},
        {std::string("\0z", 2), {0xF000, 'z'}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> src(c.name.begin(), c.name.end());
        Out16 o = To16(src, 16, sfmConversion);
        EXPECT_EQ(o.res, conversionOK) << c.name;
        EXPECT_EQ(o.units, c.units) << c.name;
    }
    // A zero-terminated source has no "last character": blank and '.' stay.
    Out16 o = To16(B({'a', '.', 0}), 8, sfmConversion, true);
    EXPECT_EQ(o.units, (std::vector<UTF16>{'a', '.', 0}));
}

TEST(Utf8, RoundTripOfRandomCodePoints)
{
    // A fixed seed, so a failure comes back with the same input on the next run.
    std::mt19937 gen(7);
    std::vector<UTF16> src;
    // A pair adds two units at once, so src may end with 4001 units.
    while (src.size() < 4000) {
        uint32_t cp = gen() % 0x110000;
        // A random surrogate would be refused by the strict conversion, or would join a neighbour
        // to form another character.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (cp == 0)
            continue;
        if (cp >= 0x10000) {
            // For 0x1F600 the remainder is 0xF600: its upper ten bits 0x3D give 0xD83D and its
            // lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            src.push_back((UTF16)(0xD800 + (cp >> 10)));
            src.push_back((UTF16)(0xDC00 + (cp & 0x3FF)));
        } else {
            src.push_back((UTF16)cp);
        }
    }
    // Three bytes per unit always suffice: a single unit needs at most three, and a pair needs
    // four for its two units.
    Out8 o8 = To8(src, src.size() * 3, strictConversion);
    ASSERT_EQ(o8.res, conversionOK);
    Out16 o16 = To16(o8.bytes, src.size(), strictConversion);
    ASSERT_EQ(o16.res, conversionOK);
    EXPECT_EQ(o16.units, src);
}

TEST(Utf8, IsLegalSequence)
{
    // Agrees with lenient conversion: the encoded surrogate ED A0 80 counts as legal, while
    // overlong, too large, five-byte and six-byte forms do not.
    struct Case {
        std::vector<uint8_t> s;
        // Bytes offered to the check, at most the size of s. C2 80 with one byte offered is
        // refused because the sequence is incomplete.
        size_t avail;
        bool legal;
    } cases[] = {
        {B({0x41}), 1, true},          {B({0xC2, 0x80}), 2, true},
        {B({0xC2, 0x80}), 1, false},   {B({0xC1, 0x80}), 2, false},
        {B({0xE0, 0xA0, 0x80}), 3, true}, {B({0xE0, 0x9F, 0x80}), 3, false},
        {B({0xED, 0xA0, 0x80}), 3, true}, {B({0xF0, 0x90, 0x80, 0x80}), 4, true},
        {B({0xF4, 0x8F, 0x80, 0x80}), 4, true}, {B({0xF4, 0x90, 0x80, 0x80}), 4, false},
        {B({0xF8, 0x88, 0x80, 0x80, 0x80}), 5, false},
        {B({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), 6, false},
        {B({0x80}), 1, false},         {B({0xE2, 0x82, 0x41}), 3, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isLegalUTF8Sequence(c.s.data(), c.s.data() + c.avail), c.legal)
            << std::hex << (int)c.s[0] << " avail " << c.avail;
}

TEST(Utf8Case, TablesHoldSameLengthPairs)
{
    // Both tables are walked bucket by bucket; a key of 0 marks an empty one.
    for (const utf8hashbkt_t *tab : {utf8hash_tolower, utf8hash_toupper}) {
        int used = 0;
        for (int i = 0; i < UTF8HASH_BUCKETS; i++) {
            if (tab[i].hkey == 0)
                continue;
            used++;
            // Keys and values hold the UTF-8 bytes as one number, so the size of the number tells
            // the sequence length: 0xC380 stands for the two bytes C3 80. Key and value must be
            // equally long because the mapping overwrites the text in place.
            auto len = [](uint32_t v) { return v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : 2; };
            EXPECT_EQ(len(tab[i].hkey), len(tab[i].hval)) << std::hex << tab[i].hkey;
            EXPECT_GE(tab[i].hkey, 0xC380u) << "ASCII never in the tables";
        }
        // A coarse check on the fill: 601 to 719 pairs in each table.
        EXPECT_GT(used, 600);
        EXPECT_LT(used, 720);
    }
}

TEST(Utf8Case, MapInPlace)
{
    // ß stays in both directions, as no single character of the same length replaces it. Bytes
    // that start no sequence, such as 80 and F8, pass through while the letters around them are
    // still mapped.
    struct Case {
        const char *in;
        const char *lower;
        const char *upper;
    } cases[] = {
        {"ÀB", "àb", "ÀB"},
        {"Straße", "straße", "STRAßE"},
        {"ΑΒΓ δεζ", "αβγ δεζ", "ΑΒΓ ΔΕΖ"},
        {"Ǆemal", "ǆemal", "ǄEMAL"},
        {"ЖУК жук", "жук жук", "ЖУК ЖУК"},
        {"Ⴀ", "ა", "Ⴀ"},
        {"ⅣⒶＡ", "ⅳⓐａ", "ⅣⒶＡ"},
        {"ɓ", "ɓ", "Ɓ"},
        {"ὰ", "ὰ", "Ὰ"},
        {"x\x80y\xF8z", "x\x80y\xF8z", "X\x80Y\xF8Z"},
    };
    for (const Case &c : cases) {
        // Each direction gets its own copy, since the functions write into the buffer they are
        // given.
        std::string l = c.in, u = c.in;
        utf8tolower(l.data());
        utf8toupper(u.data());
        EXPECT_EQ(l, c.lower) << c.in;
        EXPECT_EQ(u, c.upper) << c.in;
    }
    // A text that ends inside a sequence is left as it is.
    char cut[] = {'A', (char)0xC3, 0};
    utf8tolower(cut);
    EXPECT_EQ(std::string(cut), std::string("a\xC3"));
}

TEST(Utf8Case, Compare)
{
    // Most rows fix just the direction of the result, not its size.
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    struct Case {
        const char *a;
        const char *b;
        int sign;
    } cases[] = {
        {"Hello", "hELLO", 0},
        {"ÀbÇ", "àBç", 0},
        {"ΑΒΓ", "αβγ", 0},
        {"abc", "abd", -1},
        {"abd", "ABC", 1},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"", "", 0},
        {"Straße", "STRASSE", 1},   // no expansion of ß
        {"a\xC3\xA9", "a\xC3\xA8", 1},
        {"aé", "ae", 1},             // longer sequence sorts after
        {"ae", "a€", -2},            // 0 vs 2 continuation bytes
    };
    for (const Case &c : cases) {
        // Here -2 is the exact expected result and not a sign: 'e' has no continuation byte and €
        // has two, so the difference is 0 - 2.
        if (c.sign == -2) {
            EXPECT_EQ(utf8casecmp(c.a, c.b), -2) << c.a << " vs " << c.b;
            continue;
        }
        EXPECT_EQ(sign(utf8casecmp(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
        // Swapping the arguments must turn the sign round, or sorting with this function would be
        // inconsistent.
        EXPECT_EQ(sign(utf8casecmp(c.b, c.a)), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(Utf8Case, CompareBounded)
{
    // The bound counts bytes, not characters, and zero or a negative bound compares nothing and
    // answers 0.
    EXPECT_EQ(utf8ncasecmp("abc", "xyz", 0), 0);
    EXPECT_EQ(utf8ncasecmp("abc", "xyz", -3), 0);
    EXPECT_EQ(utf8ncasecmp("abcX", "ABCy", 3), 0);
    EXPECT_NE(utf8ncasecmp("abcX", "ABCy", 4), 0);
    // À and à take two bytes each, so a bound of 2 covers one whole character: it is folded, and X
    // and Y are not looked at.
    EXPECT_EQ(utf8ncasecmp("ÀX", "àY", 2), 0);
    // The character reaches past n: plain byte comparison of the first n bytes,
    // so case is not folded any more ("a" 0xC3 against "A" 0xC3 differ).
    EXPECT_GT(utf8ncasecmp("aÀ", "AÀ", 2), 0);
    EXPECT_EQ(utf8ncasecmp("aÀ", "aà", 2), 0);  // same first two bytes
    // Short texts: the byte comparison stops where both end.
    EXPECT_EQ(utf8ncasecmp("a\xF8", "a\xF8", 100), 0);
}
