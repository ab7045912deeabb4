// ISO-8859-1/15 <-> UTF-8 name conversion and UTF-8 validation, on the
// shared UTF-8 tables and legality rules.
#include "client/misclib/zrnames.h"

namespace {

// The eight positions where ISO-8859-15 differs from ISO-8859-1.
struct Diff {
    uint8_t byte;
    uint16_t cp;
};
const Diff k15[8] = {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
                     {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}};

uint32_t to_cp(uint8_t b, bool iso15)
{
    if (iso15)
        for (const Diff &d : k15)
            if (d.byte == b)
                return d.cp;
    return b;
}

// The single byte for a code point; 0xA0 when the set has none. In
// ISO-8859-15 the eight Latin-1 characters whose bytes it reuses have none:
// written as those bytes they would read back as other characters.
uint8_t from_cp(uint32_t cp, bool iso15)
{
    if (iso15) {
        for (const Diff &d : k15) {
            if (d.cp == cp)
                return d.byte;
            if (d.byte == cp)
                return 0xA0;
        }
    }
    return cp < 256 ? static_cast<uint8_t>(cp) : 0xA0;
}

// Decodes one well-formed sequence at s (NUL-terminated source): its length
// and value, or 0 when it is illegal or cut short.
int decode(const UTF8 *s, UTF32 *cp)
{
    int extra = trailingBytesForUTF8[*s];
    if (!isLegalUTF8Sequence(s, nullptr))
        return 0;
    UTF32 ch = 0;
    for (int i = 0; i <= extra; i++) {
        ch += s[i];
        if (i < extra)
            ch <<= 6;
    }
    ch -= offsetsFromUTF8[extra];
    if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF))
        return 0;
    *cp = ch;
    return extra + 1;
}

} // namespace

int Zr8859_to_UTF8(const char *f_src, char *f_dst, int f_iso8859, int f_dstbuflen)
{
    if (f_dstbuflen <= 0)
        return -1;
    const bool iso15 = f_iso8859 == 15;
    const UTF8 *src = reinterpret_cast<const UTF8 *>(f_src);
    UTF8 *out = reinterpret_cast<UTF8 *>(f_dst);
    UTF8 *const limit = out + f_dstbuflen - 1;
    for (;; src++) {
        if (*src == 0) {
            *out = 0;
            return 0;
        }
        if (out >= limit)
            break;
        if (*src < 0x80) {
            *out++ = *src;
            continue;
        }
        uint32_t cp = to_cp(*src, iso15);
        int n = cp < 0x800 ? 2 : 3;
        if (limit - out < n)
            break;
        out += n;
        UTF32 ch = cp;
        UTF8 *p = out;
        for (int i = n; i > 1; i--) {
            *--p = static_cast<UTF8>((ch | 0x80) & 0xBF);
            ch >>= 6;
        }
        *--p = static_cast<UTF8>(ch | firstByteMark[n]);
    }
    *limit = 0;
    return -1;
}

int ZrUTF8_to_8859(const char *f_src, char *f_dst, int f_iso8859, int f_dstbuflen)
{
    if (f_dstbuflen <= 0)
        return -1;
    const bool iso15 = f_iso8859 == 15;
    const UTF8 *src = reinterpret_cast<const UTF8 *>(f_src);
    UTF8 *out = reinterpret_cast<UTF8 *>(f_dst);
    UTF8 *const limit = out + f_dstbuflen - 1;
    while (*src != 0 && out < limit) {
        if (*src < 0x80) {
            *out++ = *src++;
            continue;
        }
        UTF32 cp = 0;
        int len = decode(src, &cp);
        if (len == 0 || cp > 0xFFFF) {
            // Not one UTF-16 unit: one replacement per byte examined.
            *out++ = 0xA0;
            src++;
            continue;
        }
        *out++ = from_cp(cp, iso15);
        src += len;
    }
    *out = 0;
    return *src == 0 ? 0 : -1;
}

ConversionResult CheckUTF8String(const char *sourceStart)
{
    const UTF8 *s = reinterpret_cast<const UTF8 *>(sourceStart);
    while (*s != 0) {
        if (*s < 0x80) {
            s++;
            continue;
        }
        UTF32 cp;
        int len = decode(s, &cp);
        if (len == 0)
            return sourceIllegal;
        s += len;
    }
    return conversionOK;
}
