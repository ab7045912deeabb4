/*
 * Builds security identifiers and descriptors byte by byte and checks the text the library makes
 * of them. Sid lays out an identifier and Descriptor puts a 20-byte header in front of one. Text
 * and Dump then run the printers and return what was written. The malformed inputs carry a count,
 * offset or length that disagrees with the bytes present or the permitted maximum, and expect a
 * fixed text instead.
 */
#include "libutil/zrsid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The authority takes six bytes, high byte first, while each sub-authority takes four, low byte
// first: 1000 becomes E8 03 00 00. A count of 0 or more replaces the count byte without changing
// the sub-authorities that follow, which makes the two disagree.
std::vector<uint8_t> Sid(uint8_t rev, uint64_t auth, std::vector<uint32_t> subs, int count = -1)
{
    std::vector<uint8_t> s{rev, (uint8_t)(count < 0 ? subs.size() : count)};
    for (int i = 5; i >= 0; i--)
        s.push_back((uint8_t)(auth >> (8 * i)));
    for (uint32_t v : subs)
        for (int i = 0; i < 4; i++)
            s.push_back((uint8_t)(v >> (8 * i)));
    return s;
}

// Keeps a guard character just behind the size it passes on. The size must be at least 1, since
// the result is read up to its terminator.
std::string Text(const void *sid, size_t size = 256)
{
    std::vector<char> buf(size + 1, '#');
    ascii_sid(sid, buf.data(), size);
    EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
    return buf.data();
}

// Offsets count from the start of the descriptor, so the tail begins at 20. The header bytes not
// set here stay zero.
std::vector<uint8_t> Descriptor(uint16_t control, uint32_t owner, uint32_t group,
                                const std::vector<uint8_t> &tail)
{
    std::vector<uint8_t> d(20, 0);
    d[0] = 1;
    d[2] = (uint8_t)control;
    d[3] = (uint8_t)(control >> 8);
    for (int i = 0; i < 4; i++) {
        d[4 + i] = (uint8_t)(owner >> (8 * i));
        d[8 + i] = (uint8_t)(group >> (8 * i));
    }
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
}

std::string Dump(const std::vector<uint8_t> &d)
{
    testing::internal::CaptureStdout();
    print_sec_desc(d.data(), d.size());
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Sid, LittleEndianReaders)
{
    const uint8_t b[] = {0x34, 0x12, 0x78, 0x56};
    uint16_t s;
    uint32_t l;
    zrGetshortLittleEndian(b, &s);
    zrGetlongLittleEndian(b, &l);
    EXPECT_EQ(s, 0x1234);
    EXPECT_EQ(l, 0x56781234u);
}

TEST(Sid, TextForms)
{
    EXPECT_EQ(Text(nullptr), "Invalid SID");
    EXPECT_EQ(Text(Sid(1, 5, {21, 1000}).data()), "S-1-5-21-1000");
    EXPECT_EQ(Text(Sid(1, 0, {}).data()), "S-1-0");
    EXPECT_EQ(Text(Sid(1, 0xFFFFFFFFFFFFull, {4294967295u}).data()), "S-1-281474976710655-4294967295");
    std::vector<uint32_t> fifteen(15, 4294967295u);
    std::string full = Text(Sid(1, 5, fifteen).data());
    // Each "-4294967295" is 11 characters, so the whole text is 5 + 165 = 170 and fits the
    // 256-byte buffer.
    EXPECT_EQ(full.size(), std::string("S-1-5").size() + 15 * 11);
    // A count above the standard maximum is refused, not read.
    EXPECT_EQ(Text(Sid(1, 5, fifteen, 16).data()), "Invalid SID");
    EXPECT_EQ(Text(Sid(1, 5, {}, 255).data()), "Invalid SID");
}

TEST(Sid, TextIsCutToTheBuffer)
{
    auto sid = Sid(1, 5, {21, 1000});
    // Eight bytes hold seven characters and the terminator.
    EXPECT_EQ(Text(sid.data(), 8), "S-1-5-2");
    EXPECT_EQ(Text(sid.data(), 1), "");
    EXPECT_EQ(Text(nullptr, 4), "Inv");
    char untouched = 'x';
    // With size 0 there is no room even for a terminator, so nothing may be written; Text cannot
    // be used for this.
    ascii_sid(sid.data(), &untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

TEST(SecDesc, HeaderDump)
{
    auto owner = Sid(1, 5, {21, 1000});
    // 0x8005 is 0x8000 + 0x4 + 0x1, one line of the dump for each bit.
    auto d = Descriptor(0x8005, 20, 0, owner);
    EXPECT_EQ(Dump(d),
              "  SD Revision          = 1\n"
              "  SD Sbz1              = 0\n"
              "  SD Control           = 0x8005\n"
              "\t\t\t SE_OWNER_DEFAULTED\n"
              "\t\t\t SE_DACL_PRESENT\n"
              "\t\t\t SE_SELF_RELATIVE\n"
              "  SD Owner Sid         = S-1-5-21-1000\n"
              "  SD Group Sid         = Empty SID\n");
}

TEST(SecDesc, SidsOutsideTheDescriptorAreInvalid)
{
    auto sid = Sid(1, 5, {21, 1000});
    // An identifier with two sub-authorities needs 8 + 2 * 4 = 16 bytes; the third case leaves 15
    // after offset 20. The last case has all its bytes present and is refused for its count alone.
    struct Case {
        const char *what;
        uint32_t owner;
        std::vector<uint8_t> tail;
        const char *text;
    } cases[] = {
        {"offset 0", 0, sid, "Empty SID"},
        {"offset past the end", 4096, sid, "Invalid SID"},
        {"sub-authorities run past the end", 20, std::vector<uint8_t>(sid.begin(), sid.end() - 1),
         "Invalid SID"},
        {"header cut", 36, sid, "Invalid SID"},  // 4 of its 8 header bytes inside
        {"sixteen sub-authorities", 20, Sid(1, 5, std::vector<uint32_t>(16, 1)), "Invalid SID"},
    };
    for (const Case &c : cases) {
        std::string out = Dump(Descriptor(0, c.owner, 0, c.tail));
        EXPECT_NE(out.find(std::string("  SD Owner Sid         = ") + c.text + "\n"), std::string::npos)
            << c.what << "\n" << out;
    }
    // Too short for a descriptor header: nothing is read or printed.
    EXPECT_EQ(Dump(std::vector<uint8_t>(12, 0)), "");
}
