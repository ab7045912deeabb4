// CRC-32 and CRC-32C. The tables are built at compile time from the
// polynomials, so nothing needs initialising and the kernel build can share
// them. User space prefers ISA-L, whose code is chosen for the processor at
// run time (folding with carry-less multiplies), and keeps the tables and the
// crc32 instruction for when the library is absent or fails its check.
#include "common/zrcrc.h"

#include <cstring>

#ifndef ZR_KERNEL_BUILD
#include <cpuid.h>
#include <nmmintrin.h>
#ifdef QV_HAVE_ISAL
#include <isa-l/crc.h>
#endif
#endif

ZR_COMMON_NS_BEGIN

int cpu_has_hw_crc32c = 0;

namespace {

constexpr uint32_t kCrc32Poly = 0xEDB88320u;   // reflected IEEE 802.3
constexpr uint32_t kCrc32cPoly = 0x82F63B78u;  // reflected Castagnoli

struct SliceTables {
    uint32_t t[8][256];  // t[k][b]: CRC of byte b followed by k zero bytes
};

constexpr SliceTables MakeSliceTables(uint32_t poly)
{
    SliceTables s{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b;
        for (int i = 0; i < 8; i++)
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        s.t[0][b] = c;
    }
    for (int k = 1; k < 8; k++)
        for (int b = 0; b < 256; b++)
            s.t[k][b] = (s.t[k - 1][b] >> 8) ^ s.t[0][s.t[k - 1][b] & 0xff];
    return s;
}

// The first table of each also serves the byte-wise steps.
constexpr SliceTables Crc32Table = MakeSliceTables(kCrc32Poly);
constexpr SliceTables Crc32cTable = MakeSliceTables(kCrc32cPoly);

inline uint32_t Le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

template <const SliceTables &T>
uint32_t BytewiseCrc(uint32_t crc, const uint8_t *p, size_t len)
{
    while (len--)
        crc = T.t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

// Slicing-by-8: byte steps to a 4-byte boundary (a full four when already
// aligned), eight bytes per step, then the tail.
template <const SliceTables &T>
uint32_t SlicedCrc(uint32_t crc, const uint8_t *p, size_t len)
{
    if (len < 4)
        return BytewiseCrc<T>(crc, p, len);
    size_t head = 4 - ((uintptr_t)p & 3);
    crc = BytewiseCrc<T>(crc, p, head);
    p += head;
    len -= head;
    const uint32_t(*t)[256] = T.t;
    while (len >= 8) {
        uint32_t lo = crc ^ Le32(p);
        uint32_t hi = Le32(p + 4);
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    return BytewiseCrc<T>(crc, p, len);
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

uint32_t crc32_sliced(uint32_t reg, const void *buf, size_t len)
{
    return SlicedCrc<Crc32Table>(reg, static_cast<const uint8_t *>(buf), len);
}

uint32_t crc32c_sliced(uint32_t reg, const void *buf, size_t len)
{
    return SlicedCrc<Crc32cTable>(reg, static_cast<const uint8_t *>(buf), len);
}

#ifdef ZR_KERNEL_BUILD

uint32_t Crc32(const void *buf, long len)
{
    if (len < 1 || buf == nullptr)
        return 0;
    return crc32_sliced(0xFFFFFFFFu, buf, (size_t)len) ^ 0xFFFFFFFFu;
}

uint32_t calculate_crc32c(uint32_t crc, const void *buf, size_t len)
{
    if (len == 0 || buf == nullptr)
        return 0;
    return crc32c_sliced(crc, buf, len);
}

int hw_crc32c_enabled(void) { return 0; }

#else

namespace {
int g_isal_ok = 0;
}

int isal_crc_enabled(void) { return g_isal_ok; }

// ISA-L's reflected CRC-32 inverts the register on the way in and out (seed
// 0 is the standard CRC-32), so the bare update inverts around it.
uint32_t isal_crc32(uint32_t reg, const void *buf, size_t len)
{
#ifdef QV_HAVE_ISAL
    return ~crc32_gzip_refl(~reg, static_cast<const unsigned char *>(buf), len);
#else
    return crc32_sliced(reg, buf, len);
#endif
}

// ISA-L's iSCSI CRC is the bare register update already; its length is an
// int, so longer buffers go in pieces.
uint32_t isal_crc32c(uint32_t reg, const void *buf, size_t len)
{
#ifdef QV_HAVE_ISAL
    unsigned char *p = static_cast<unsigned char *>(const_cast<void *>(buf));
    constexpr size_t kPiece = size_t{1} << 30;
    while (len > kPiece) {
        reg = crc32_iscsi(p, (int)kPiece, reg);
        p += kPiece;
        len -= kPiece;
    }
    return len > 0 ? crc32_iscsi(p, (int)len, reg) : reg;
#else
    return crc32c_sliced(reg, buf, len);
#endif
}

uint32_t Crc32(const void *buf, long len)
{
    if (len < 1 || buf == nullptr)
        return 0;
    uint32_t reg = g_isal_ok ? isal_crc32(0xFFFFFFFFu, buf, (size_t)len) : crc32_sliced(0xFFFFFFFFu, buf, (size_t)len);
    return reg ^ 0xFFFFFFFFu;
}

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
        return g_isal_ok ? isal_crc32c(crc, buf, len) : hwcrc32c(crc, buf, len);
    return crc32c_sliced(crc, buf, len);
}

int hw_crc32c_enabled(void) { return cpu_has_hw_crc32c; }

// Runs before the program's own code: the instruction is used only when the
// processor reports SSE4.2 and the instruction agrees with the tables; ISA-L
// only when the processor also has the carry-less multiply its fast code
// needs (elsewhere its byte-wise code is slower than the tables) and it
// agrees with the tables on a short input and on one long enough for its
// vector loop, for both polynomials.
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
    if (hwcrc32c(0xFFFFFFFFu, probe, 13) != crc32c_sliced(0xFFFFFFFFu, probe, 13)) {
        cpu_has_hw_crc32c = 0;
        return;
    }
#ifdef QV_HAVE_ISAL
    if ((ecx & bit_PCLMUL) == 0)
        return;
    uint8_t data[4096 + 13];
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = (uint8_t)(i * 2654435761u >> 24);
    const size_t lens[] = {13, sizeof data};
    int ok = 1;
    for (size_t len : lens)
        if (isal_crc32(0xFFFFFFFFu, data, len) != crc32_sliced(0xFFFFFFFFu, data, len) ||
            isal_crc32c(0xFFFFFFFFu, data, len) != crc32c_sliced(0xFFFFFFFFu, data, len))
            ok = 0;
    g_isal_ok = ok;
#endif
}

#endif  // ZR_KERNEL_BUILD

ZR_COMMON_NS_END
