// CRC-32 and CRC-32C. The tables are built at compile time from the
// polynomials, so nothing needs initialising and the kernel build can share them.
#include "common/zrcrc.h"

#include <cstring>

#ifndef ZR_KERNEL_BUILD
#include <cpuid.h>
#include <nmmintrin.h>
#endif

ZR_COMMON_NS_BEGIN

int cpu_has_hw_crc32c = 0;

namespace {

constexpr uint32_t kCrc32Poly = 0xEDB88320u;   // reflected IEEE 802.3
constexpr uint32_t kCrc32cPoly = 0x82F63B78u;  // reflected Castagnoli

struct ByteTable {
    uint32_t t[256];
};

struct SliceTables {
    uint32_t t[8][256];  // t[k][b]: CRC of byte b followed by k zero bytes
};

constexpr ByteTable MakeByteTable(uint32_t poly)
{
    ByteTable tab{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b;
        for (int i = 0; i < 8; i++)
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        tab.t[b] = c;
    }
    return tab;
}

constexpr SliceTables MakeSliceTables(uint32_t poly)
{
    SliceTables s{};
    ByteTable base = MakeByteTable(poly);
    for (int b = 0; b < 256; b++)
        s.t[0][b] = base.t[b];
    for (int k = 1; k < 8; k++)
        for (int b = 0; b < 256; b++)
            s.t[k][b] = (s.t[k - 1][b] >> 8) ^ s.t[0][s.t[k - 1][b] & 0xff];
    return s;
}

constexpr ByteTable Crc32Table = MakeByteTable(kCrc32Poly);
constexpr SliceTables Crc32cTable = MakeSliceTables(kCrc32cPoly);

inline uint32_t Le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t Crc32cBytes(uint32_t crc, const uint8_t *p, size_t len)
{
    const uint32_t *t0 = Crc32cTable.t[0];
    while (len--)
        crc = t0[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

// Slicing-by-8 over the tables: byte steps to a 4-byte boundary (a full four
// when already aligned), eight bytes per step, then the tail.
uint32_t Crc32cSliced(uint32_t crc, const uint8_t *p, size_t len)
{
    if (len < 4)
        return Crc32cBytes(crc, p, len);
    size_t head = 4 - ((uintptr_t)p & 3);
    crc = Crc32cBytes(crc, p, head);
    p += head;
    len -= head;
    const uint32_t(*t)[256] = Crc32cTable.t;
    while (len >= 8) {
        uint32_t lo = crc ^ Le32(p);
        uint32_t hi = Le32(p + 4);
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    return Crc32cBytes(crc, p, len);
}

#ifndef ZR_KERNEL_BUILD

// The instruction has a latency of three cycles and a throughput of one, so a
// single chain of 8-byte steps runs at a third of its speed. Three independent
// streams over adjacent blocks keep it busy; their registers are then joined
// exactly: the register is linear over GF(2), so
//   reg(c, A||B) = reg(c, A) * x^(8|B|) mod P  xor  reg(0, B).
// The multiplication by the fixed power is a 4 x 256 table per block size.
constexpr size_t kLongBlock = 8192;
constexpr size_t kMidBlock = 1024;
constexpr size_t kShortBlock = 256;

struct ShiftTables {
    uint32_t t[4][256];
};

// a * b modulo P, both in reflected bit order (x^0 is the top bit).
constexpr uint32_t MultModP(uint32_t a, uint32_t b)
{
    uint32_t m = 1u << 31, prod = 0;
    if (a == 0)
        return 0;
    for (;;) {
        if (a & m) {
            prod ^= b;
            if ((a & (m - 1)) == 0)
                break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ kCrc32cPoly : b >> 1;
    }
    return prod;
}

constexpr ShiftTables MakeShiftTables(size_t nbytes)
{
    uint32_t op = 0x80000000u;  // x^0
    for (size_t i = 0; i < nbytes; i++)
        op = Crc32cTable.t[0][op & 0xff] ^ (op >> 8);  // times x^8 per zero byte
    ShiftTables s{};
    for (int k = 0; k < 4; k++)
        for (uint32_t b = 0; b < 256; b++)
            s.t[k][b] = MultModP(op, b << (8 * k));
    return s;
}

constexpr ShiftTables kLongShift = MakeShiftTables(kLongBlock);
constexpr ShiftTables kMidShift = MakeShiftTables(kMidBlock);
constexpr ShiftTables kShortShift = MakeShiftTables(kShortBlock);

inline uint32_t Shift(const ShiftTables &s, uint32_t crc)
{
    return s.t[0][crc & 0xff] ^ s.t[1][(crc >> 8) & 0xff] ^ s.t[2][(crc >> 16) & 0xff] ^
           s.t[3][crc >> 24];
}

inline uint64_t Ld64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((target("sse4.2"))) inline uint64_t
ThreeStreams(uint64_t c0, const uint8_t *&p, size_t &len, size_t block, const ShiftTables &shift)
{
    while (len >= 3 * block) {
        uint64_t c1 = 0, c2 = 0;
        const uint8_t *end = p + block;
        do {
            c0 = _mm_crc32_u64(c0, Ld64(p));
            c1 = _mm_crc32_u64(c1, Ld64(p + block));
            c2 = _mm_crc32_u64(c2, Ld64(p + 2 * block));
            p += 8;
        } while (p < end);
        c0 = Shift(shift, (uint32_t)c0) ^ (uint32_t)c1;
        c0 = Shift(shift, (uint32_t)c0) ^ (uint32_t)c2;
        p += 2 * block;
        len -= 3 * block;
    }
    return c0;
}

#endif  // ZR_KERNEL_BUILD

}  // namespace

uint32_t Crc32(const void *buf, long len)
{
    if (len < 1 || buf == nullptr)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint32_t crc = 0xFFFFFFFFu;
    while (len-- > 0)
        crc = Crc32Table.t[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

#ifdef ZR_KERNEL_BUILD

uint32_t calculate_crc32c(uint32_t crc, const void *buf, size_t len)
{
    if (len == 0 || buf == nullptr)
        return 0;
    return Crc32cSliced(crc, static_cast<const uint8_t *>(buf), len);
}

int hw_crc32c_enabled(void) { return 0; }

#else

__attribute__((target("sse4.2"))) uint32_t hwcrc32c(uint32_t crc, const void *buf, size_t len)
{
    if (len == 0 || buf == nullptr)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint64_t c0 = crc;
    while (len > 0 && ((uintptr_t)p & 7) != 0) {
        c0 = _mm_crc32_u8((uint32_t)c0, *p++);
        len--;
    }
    c0 = ThreeStreams(c0, p, len, kLongBlock, kLongShift);
    c0 = ThreeStreams(c0, p, len, kMidBlock, kMidShift);
    c0 = ThreeStreams(c0, p, len, kShortBlock, kShortShift);
    while (len >= 8) {
        c0 = _mm_crc32_u64(c0, Ld64(p));
        p += 8;
        len -= 8;
    }
    while (len > 0) {
        c0 = _mm_crc32_u8((uint32_t)c0, *p++);
        len--;
    }
    return (uint32_t)c0;
}

uint32_t calculate_crc32c(uint32_t crc, const void *buf, size_t len)
{
    if (len == 0 || buf == nullptr)
        return 0;
    if (cpu_has_hw_crc32c)
        return hwcrc32c(crc, buf, len);
    return Crc32cSliced(crc, static_cast<const uint8_t *>(buf), len);
}

int hw_crc32c_enabled(void) { return cpu_has_hw_crc32c; }

// Runs before the program's own code: the instruction is used only when the
// processor reports SSE4.2 and the instruction agrees with the tables.
__attribute__((constructor)) static void Crc32cProbe(void)
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 1)
        return;
    __cpuid(1, eax, ebx, ecx, edx);
    if ((ecx & bit_SSE4_2) == 0)
        return;
    cpu_has_hw_crc32c = 1;
    static const char kProbe[] = "testing 1-2-3";
    const uint8_t *probe = reinterpret_cast<const uint8_t *>(kProbe);
    if (hwcrc32c(0xFFFFFFFFu, probe, 13) != Crc32cSliced(0xFFFFFFFFu, probe, 13))
        cpu_has_hw_crc32c = 0;
}

#endif  // ZR_KERNEL_BUILD

ZR_COMMON_NS_END
