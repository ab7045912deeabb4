/*
 * Checks CRC-32 and CRC-32C against published values and a slow bitwise reference. The CRC-32C
 * tests loop over the functions from Paths(), so the table code and, where the processor has it,
 * the instruction code face the same inputs. These functions do the bare register update: a test
 * passes the preset and inverts the result itself when it wants the standard value.
 */
#include "common/zrcrc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Bit-at-a-time reference of the bare CRC-32C register update.
uint32_t RefCrc32c(uint32_t crc, const uint8_t *p, size_t len)
{
    while (len--) {
        crc ^= *p++;
        // Bits go lowest first, so the constant is the bit-reversed polynomial and the register
        // shifts right.
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc;
}

// Runs the table path by switching the verified-instruction flag off.
struct TablePath {
    // The initializer runs before the constructor body clears the flag, so the old value is kept
    // for the destructor.
    int saved = cpu_has_hw_crc32c;
    TablePath() { cpu_has_hw_crc32c = 0; }
    ~TablePath() { cpu_has_hw_crc32c = saved; }
};

uint32_t TableCrc(uint32_t crc, const void *p, size_t len)
{
    // tp lives until the return value has been computed, so the flag is off for the whole call and
    // restored afterwards.
    TablePath tp;
    return calculate_crc32c(crc, p, len);
}

bool HaveInstruction() { return hw_crc32c_enabled() != 0; }

// Standard CRC-32C (preset and inverted) through one of the two paths.
typedef uint32_t (*crc_fn)(uint32_t, const void *, size_t);

std::vector<crc_fn> Paths()
{
    // hwcrc32c is called directly, without regard to the flag, so it may join the list only when
    // the probe found the instruction.
    std::vector<crc_fn> v{TableCrc};
    if (HaveInstruction())
        v.push_back(hwcrc32c);
    return v;
}

struct Vector {
    const char *name;
    std::vector<uint8_t> data;
    uint32_t crc;
};

// The crc values are final ones, after the closing inversion.
std::vector<Vector> Rfc3720Vectors()
{
    std::vector<Vector> v;
    v.push_back({"32 zeros", std::vector<uint8_t>(32, 0x00), 0x8A9136AAu});
    v.push_back({"32 ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u});
    std::vector<uint8_t> inc(32), dec(32);
    for (int i = 0; i < 32; i++) {
        inc[i] = (uint8_t)i;
        dec[i] = (uint8_t)(31 - i);
    }
    v.push_back({"incrementing", inc, 0x46DD794Eu});
    v.push_back({"decrementing", dec, 0x113FDB5Cu});
    v.push_back({"iSCSI read PDU",
                 {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                  0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                 0xD9963A56u});
    v.push_back({"check digits", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283u});
    return v;
}

}  // namespace

TEST(Crc32, CheckValueAndEmpty)
{
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32("123456789", 0), 0u);
    // A negative length counts as empty.
    EXPECT_EQ(Crc32("123456789", -5), 0u);
    EXPECT_EQ(Crc32("a", 1), 0xE8B7BE43u);
}

TEST(Crc32c, ZeroLengthOrNullGivesZero)
{
    for (crc_fn f : Paths()) {
        // The result is 0, not the preset passed in, so an empty piece in a chain would lose the
        // running value.
        EXPECT_EQ(f(0xFFFFFFFFu, "abc", 0), 0u);
        EXPECT_EQ(f(0xFFFFFFFFu, nullptr, 3), 0u);
    }
}

// Every known vector, on both paths, at every start alignment within 16 bytes.
TEST(Crc32c, KnownVectorsOnBothPathsAtEveryAlignment)
{
    for (const Vector &v : Rfc3720Vectors()) {
        for (crc_fn f : Paths()) {
            for (size_t align = 0; align < 16; align++) {
                // The 64-byte alignment makes align the true offset of the data. The longest
                // vector, 48 bytes at offset 15, ends at 63.
                alignas(64) uint8_t buf[128];
                memcpy(buf + align, v.data.data(), v.data.size());
                uint32_t got = f(0xFFFFFFFFu, buf + align, v.data.size()) ^ 0xFFFFFFFFu;
                EXPECT_EQ(got, v.crc) << v.name << " align " << align;
            }
        }
    }
}

// The instruction path splits long buffers into three interleaved streams and
// joins them; the table path slices by eight. Both must equal the bit-wise
// reference for every length class, alignment and preset.
TEST(Crc32c, PathsAgreeWithReferenceAcrossLengthsAndAlignments)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(12345);
    // This is 51520 bytes; the longest case is 50695 bytes at offset 7, ending at 50702.
    std::vector<uint8_t> data(3 * 8192 * 2 + 3 * 256 * 3 + 64);
    for (auto &b : data)
        b = (uint8_t)gen();
    // Lengths sit just below, at and above 3 * 256 and 3 * 8192, where an error in splitting or
    // joining streams would show, and odd tails leave single bytes over.
    const size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 255, 767, 768, 769,
                              3 * 256 + 8, 4096, 3 * 8192 - 1, 3 * 8192, 3 * 8192 + 1,
                              3 * 8192 + 3 * 256 + 13, 2 * 3 * 8192 + 2 * 768 + 7, 2 * 3 * 1024 + 5,
                              3 * 8192 + 3 * 1024 + 3 * 256 + 11};
    const uint32_t presets[] = {0xFFFFFFFFu, 0u, 0x12345678u};
    for (size_t len : lengths) {
        for (size_t align = 0; align < 8; align++) {
            ASSERT_LE(align + len, data.size());
            for (uint32_t preset : presets) {
                const uint8_t *p = data.data() + align;
                uint32_t ref = RefCrc32c(preset, p, len);
                for (crc_fn f : Paths())
                    ASSERT_EQ(f(preset, p, len), ref) << "len " << len << " align " << align;
            }
        }
    }
}

TEST(Crc32c, ChainedUpdateEqualsWholeBuffer)
{
    const char *text = "The quick brown fox jumps over the lazy dog";
    size_t n = strlen(text);
    for (crc_fn f : Paths()) {
        uint32_t whole = f(0xFFFFFFFFu, text, n);
        uint32_t part = f(0xFFFFFFFFu, text, 10);
        // The first result goes back in as it is, since inverting between pieces would break the
        // chain. The pieces are 10 and 33 bytes.
        part = f(part, text + 10, n - 10);
        EXPECT_EQ(part, whole);
    }
}

TEST(Crc32c, ProbeEnabledMatchesProcessor)
{
    // On x86-64 with SSE4.2 the probe must have verified the instruction.
    if (__builtin_cpu_supports("sse4.2"))
        EXPECT_EQ(hw_crc32c_enabled(), 1);
    else
        EXPECT_EQ(hw_crc32c_enabled(), 0);
    // This also fails if a TablePath left the flag cleared on a processor that has the
    // instruction.
    EXPECT_EQ(hw_crc32c_enabled(), cpu_has_hw_crc32c);
}
