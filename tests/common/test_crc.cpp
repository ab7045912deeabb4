#include "common/zrcrc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

// The kernel build's copies, compiled with ZR_KERNEL_BUILD (both_builds_kern.cpp).
uint32_t KernCrc32(const void *buf, long len);
uint32_t KernCrc32c(uint32_t reg, const void *buf, size_t len);

namespace {

// Bit-at-a-time reference of a bare reflected CRC register update.
template <uint32_t Poly>
uint32_t RefCrc(uint32_t crc, const uint8_t *p, size_t len)
{
    while (len--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (crc >> 1) ^ Poly : crc >> 1;
    }
    return crc;
}
uint32_t RefCrc32c(uint32_t crc, const uint8_t *p, size_t len) { return RefCrc<0x82F63B78u>(crc, p, len); }
uint32_t RefCrc32(uint32_t crc, const uint8_t *p, size_t len) { return RefCrc<0xEDB88320u>(crc, p, len); }

// Runs the table path by switching the verified-instruction flag off.
struct TablePath {
    int saved = cpu_has_hw_crc32c;
    TablePath() { cpu_has_hw_crc32c = 0; }
    ~TablePath() { cpu_has_hw_crc32c = saved; }
};

uint32_t TableCrc(uint32_t crc, const void *p, size_t len)
{
    TablePath tp;
    return calculate_crc32c(crc, p, len);
}

bool HaveInstruction() { return hw_crc32c_enabled() != 0; }

// Standard CRC-32C (preset and inverted) through one of the two paths.
typedef uint32_t (*crc_fn)(uint32_t, const void *, size_t);

std::vector<crc_fn> Paths()
{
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
    EXPECT_EQ(Crc32("123456789", -5), 0u);
    EXPECT_EQ(Crc32("a", 1), 0xE8B7BE43u);
}

TEST(Crc32c, ZeroLengthOrNullGivesZero)
{
    for (crc_fn f : Paths()) {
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
    std::mt19937 gen(12345);
    std::vector<uint8_t> data(3 * 8192 * 2 + 3 * 256 * 3 + 64);
    for (auto &b : data)
        b = (uint8_t)gen();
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
    EXPECT_EQ(hw_crc32c_enabled(), cpu_has_hw_crc32c);
}

namespace {
// Every bare register update of one polynomial in this program: the tables,
// ISA-L (or the tables, in a build without it), and for CRC-32C the
// instruction, the dispatching entry point and the kernel build's copy.
struct Impl {
    const char *name;
    crc_fn fn;
};

uint32_t KernUpdate32c(uint32_t reg, const void *p, size_t len) { return len ? KernCrc32c(reg, p, len) : reg; }
uint32_t Dispatched32c(uint32_t reg, const void *p, size_t len) { return len ? calculate_crc32c(reg, p, len) : reg; }
uint32_t Instruction32c(uint32_t reg, const void *p, size_t len) { return len ? hwcrc32c(reg, p, len) : reg; }

std::vector<Impl> Crc32Impls() { return {{"sliced", crc32_sliced}, {"isal", isal_crc32}}; }

std::vector<Impl> Crc32cImpls()
{
    std::vector<Impl> v{{"sliced", crc32c_sliced}, {"isal", isal_crc32c}, {"dispatched", Dispatched32c},
                        {"kernel", KernUpdate32c}};
    if (HaveInstruction())
        v.push_back({"instruction", Instruction32c});
    return v;
}
}  // namespace

// The standard check values through every implementation, with the preset
// and final inversion the checksums define applied outside the bare update;
// an empty buffer leaves the register as it was.
TEST(CrcImplementations, CheckValuesAndEmptyBuffers)
{
    const uint8_t *digits = reinterpret_cast<const uint8_t *>("123456789");
    struct {
        std::vector<Impl> impls;
        uint32_t check;
    } polys[] = {{Crc32Impls(), 0xCBF43926u}, {Crc32cImpls(), 0xE3069283u}};
    for (const auto &poly : polys)
        for (const Impl &i : poly.impls) {
            SCOPED_TRACE(i.name);
            EXPECT_EQ(i.fn(0xFFFFFFFFu, digits, 9) ^ 0xFFFFFFFFu, poly.check);
            EXPECT_EQ(i.fn(0x12345678u, digits, 0), 0x12345678u);
        }
    EXPECT_EQ(KernCrc32(digits, 9), 0xCBF43926u);
    EXPECT_EQ(KernCrc32(digits, 0), 0u);
}

// Random buffers, lengths (short, around the libraries' block sizes, long),
// start alignments and presets: every implementation equals the bit-wise
// reference, and the entry points of both builds equal it under their own
// conventions. A wrong mapping of a library's seed or inversion shows as a
// mismatch for every preset but one.
TEST(CrcImplementations, AgreeOnRandomBuffersLengthsAlignmentsAndPresets)
{
    std::mt19937 gen(20240519);
    std::vector<uint8_t> data(70000 + 64);
    for (auto &b : data)
        b = (uint8_t)gen();
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(gen); };
    for (int round = 0; round < 240; round++) {
        uint32_t cls = pick(0, 5);
        size_t len = cls < 2 ? pick(1, 64) : cls < 5 ? pick(65, 4200) : pick(4201, 70000);
        size_t align = pick(0, 63);
        uint32_t presets[] = {0xFFFFFFFFu, 0u, (uint32_t)gen()};
        uint32_t preset = presets[round % 3];
        const uint8_t *p = data.data() + align;
        SCOPED_TRACE(testing::Message() << "len " << len << " align " << align << " preset " << preset);

        uint32_t ref32 = RefCrc32(preset, p, len);
        for (const Impl &i : Crc32Impls())
            ASSERT_EQ(i.fn(preset, p, len), ref32) << "CRC-32 " << i.name;
        uint32_t ref32c = RefCrc32c(preset, p, len);
        for (const Impl &i : Crc32cImpls())
            ASSERT_EQ(i.fn(preset, p, len), ref32c) << "CRC-32C " << i.name;

        uint32_t standard = RefCrc32(0xFFFFFFFFu, p, len) ^ 0xFFFFFFFFu;
        ASSERT_EQ(Crc32(p, (long)len), standard);
        ASSERT_EQ(KernCrc32(p, (long)len), standard);
    }
}

// The library is taken wherever the build has it and the processor has what
// its fast code needs; the start-up check found it agreeing with the tables.
TEST(CrcImplementations, LibraryInUseWherePresent)
{
#ifdef QV_HAVE_ISAL
    bool expect = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
#else
    bool expect = false;
#endif
    EXPECT_EQ(isal_crc_enabled(), expect ? 1 : 0);
}
