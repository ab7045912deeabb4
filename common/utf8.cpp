// UTF-16 <-> UTF-8 conversion, case mapping and case-insensitive comparison.
#include "common/zrutf8.h"

// Converts text between UTF-16 and UTF-8, and maps or compares the case of UTF-8 text. Both
// converters take their pointers by address and leave them at the first unconverted unit and the
// next free slot, so a caller can go on after an exhausted buffer. A null sourceEnd means
// zero-terminated input, whose zero is converted too. The case functions pack the bytes of a
// character into one integer and look it up with HashFind in utf8hash_tolower or utf8hash_toupper.
// trailingBytesForUTF8 gives the length of a character from its first byte.
ZR_COMMON_NS_BEGIN

const char trailingBytesForUTF8[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// Indexed by the number of trailing bytes: the sum of the marker bits left in when whole bytes are
// added and shifted by six. For C3 A9 the sum is 0x30C0 + 0xA9 = 0x3169; less 0x3080 that is 0xE9.
const UTF32 offsetsFromUTF8[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                  0x03C82080u, 0xFA082080u, 0x82082080u};

// Indexed by the total length of the character, not by its trailing bytes.
const UTF8 firstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// Control characters and the ten characters that file names elsewhere cannot
// hold go to the private-use area; every other ASCII character is itself.
const UTF16 sfm_A2U[128] = {
    0xF000, 0xF001, 0xF002, 0xF003, 0xF004, 0xF005, 0xF006, 0xF007,
    0xF008, 0xF009, 0xF00A, 0xF00B, 0xF00C, 0xF00D, 0xF00E, 0xF00F,
    0xF010, 0xF011, 0xF012, 0xF013, 0xF014, 0xF015, 0xF016, 0xF017,
    0xF018, 0xF019, 0xF01A, 0xF01B, 0xF01C, 0xF01D, 0xF01E, 0xF01F,
    0xF028, '!',    0xF020, '#',    '$',    '%',    '&',    '\'',
    '(',    ')',    0xF021, '+',    ',',    '-',    0xF029, '/',
    '0',    '1',    '2',    '3',    '4',    '5',    '6',    '7',
    '8',    '9',    0xF022, ';',    0xF023, '=',    0xF024, 0xF025,
    '@',    'A',    'B',    'C',    'D',    'E',    'F',    'G',
    'H',    'I',    'J',    'K',    'L',    'M',    'N',    'O',
    'P',    'Q',    'R',    'S',    'T',    'U',    'V',    'W',
    'X',    'Y',    'Z',    '[',    0xF026, ']',    '^',    '_',
    '`',    'a',    'b',    'c',    'd',    'e',    'f',    'g',
    'h',    'i',    'j',    'k',    'l',    'm',    'n',    'o',
    'p',    'q',    'r',    's',    't',    'u',    'v',    'w',
    'x',    'y',    'z',    '{',    0xF027, '}',    '~',    0x7F};

// Inverse of the ten special entries of sfm_A2U, indexed by the character minus 0xF020: 0xF022
// gives index 2, the colon.
const UTF8 sfm_U2A[16] = {'"', '*', ':', '<', '>', '?', '\\', '|', ' ', '.', 0, 0, 0, 0, 0, 0};

namespace {

constexpr UTF32 kSurHighStart = 0xD800, kSurHighEnd = 0xDBFF;
constexpr UTF32 kSurLowStart = 0xDC00, kSurLowEnd = 0xDFFF;
constexpr UTF32 kMaxBmp = 0xFFFF;
constexpr UTF32 kMaxUtf16 = 0x10FFFF;

// Checks one character of `length` bytes in byte order, so a zero byte inside
// it (the end of a zero-terminated source) fails before anything after it is read.
bool LegalUtf8(const UTF8 *s, int length)
{
    UTF8 lead = s[0];
    if (length > 4)
        return false;
    // 0x80 to 0xBF are trailing bytes, and 0xC0 and 0xC1 could only begin a two-byte form of an
    // ASCII character.
    if (lead >= 0x80 && lead < 0xC2)
        return false;
    if (lead > 0xF4)
        return false;
    if (length == 1)
        return true;
    UTF8 a = s[1];
    if (a < 0x80 || a > 0xBF)
        return false;
    // Some first bytes narrow the second: below E0 A0 or F0 90 a shorter form exists, and F4 90
    // would lie beyond 0x10FFFF. Encoded surrogates (ED A0 and up) pass here; ConvertUTF8toUTF16
    // decides on them.
    switch (lead) {
    case 0xE0:
        if (a < 0xA0)
            return false;
        break;
    case 0xF0:
        if (a < 0x90)
            return false;
        break;
    case 0xF4:
        if (a >= 0x90)
            return false;
        break;
    default:
        break;
    }
    for (int i = 2; i < length; i++)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return false;
    return true;
}

}  // namespace

bool isLegalUTF8Sequence(const UTF8 *source, const UTF8 *sourceEnd)
{
    // The first byte is read before sourceEnd is looked at, so the range must not be empty.
    int length = trailingBytesForUTF8[*source] + 1;
    if (sourceEnd != nullptr && length > sourceEnd - source)
        return false;
    return LegalUtf8(source, length);
}

ConversionResult ConvertUTF16toUTF8(const UTF16 **sourceStart, const UTF16 *sourceEnd,
                                    UTF8 **targetStart, UTF8 *targetEnd, unsigned int flags)
{
    ConversionResult result = conversionOK;
    const UTF16 *source = *sourceStart;
    UTF8 *target = *targetStart;
    const bool strict = (flags & strictConversion) != 0;

    while (sourceEnd == nullptr || source < sourceEnd) {
        // An exit that leaves a character unconverted goes back to here, even when both halves of
        // a pair have been read.
        const UTF16 *oldSource = source;
        UTF32 ch = *source++;

        if (sourceEnd == nullptr && ch == 0) {
            if (target >= targetEnd) {
                source = oldSource;
                result = targetExhausted;
            } else {
                *target++ = 0;
            }
            break;
        }
        // Without strictConversion an unpaired surrogate falls through and is written as a
        // three-byte sequence.
        if (ch >= kSurHighStart && ch <= kSurHighEnd) {
            if (sourceEnd == nullptr || source < sourceEnd) {
                UTF32 ch2 = *source;
                if (ch2 >= kSurLowStart && ch2 <= kSurLowEnd) {
                    // D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
                    ch = ((ch - kSurHighStart) << 10) + (ch2 - kSurLowStart) + 0x10000;
                    ++source;
                } else if (strict) {
                    source = oldSource;
                    result = sourceIllegal;
                    break;
                }
            } else if (strict) {
                // The pair may be completed by the caller's next piece of input.
                source = oldSource;
                result = sourceExhausted;
                break;
            }
        } else if (strict && ch >= kSurLowStart && ch <= kSurLowEnd) {
            source = oldSource;
            result = sourceIllegal;
            break;
        }
        // Must run before the length is chosen: 0xF022 becomes a colon and takes one byte instead
        // of three.
        if (flags & sfmConversion) {
            if (ch >= 0xF000 && ch <= 0xF01F)
                ch -= 0xF000;
            else if (ch >= 0xF020 && ch <= 0xF029)
                ch = sfm_U2A[ch - 0xF020];
        }

        int bytesToWrite;
        if (ch < 0x80)
            bytesToWrite = 1;
        else if (ch < 0x800)
            bytesToWrite = 2;
        else if (ch < 0x10000)
            bytesToWrite = 3;
        else
            bytesToWrite = 4;
        if (targetEnd - target < bytesToWrite) {
            source = oldSource;
            result = targetExhausted;
            break;
        }
        // The bytes are stored last to first, six bits at a time, by falling through the cases.
        // For 0xE9 the length is 2: A9 is stored, ch becomes 3, and 3 | 0xC0 gives the first byte
        // C3.
        target += bytesToWrite;
        switch (bytesToWrite) {
        case 4:
            *--target = (UTF8)((ch | 0x80) & 0xBF);
            ch >>= 6;
            [[fallthrough]];
        case 3:
            *--target = (UTF8)((ch | 0x80) & 0xBF);
            ch >>= 6;
            [[fallthrough]];
        case 2:
            *--target = (UTF8)((ch | 0x80) & 0xBF);
            ch >>= 6;
            [[fallthrough]];
        case 1:
            *--target = (UTF8)(ch | firstByteMark[bytesToWrite]);
            break;
        }
        // The stores moved target back to the first byte of the character.
        target += bytesToWrite;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF8toUTF16(const UTF8 **sourceStart, const UTF8 *sourceEnd,
                                    UTF16 **targetStart, UTF16 *targetEnd, unsigned int flags)
{
    ConversionResult result = conversionOK;
    const UTF8 *const origin = *sourceStart;
    const UTF8 *source = *sourceStart;
    UTF16 *target = *targetStart;
    const bool strict = (flags & strictConversion) != 0;
    const bool sfm = (flags & sfmConversion) != 0;
    // "." and ".." keep their meaning as names.
    const bool dotName = sourceEnd != nullptr &&
                         ((sourceEnd - origin == 1 && origin[0] == '.') ||
                          (sourceEnd - origin == 2 && origin[0] == '.' && origin[1] == '.'));

    while (sourceEnd == nullptr || source < sourceEnd) {
        int extra = trailingBytesForUTF8[*source];
        // The character needs extra + 1 bytes. One cut off by the end counts as exhausted, not
        // illegal, and source stays on its first byte so that the caller can supply the rest.
        if (sourceEnd != nullptr && extra >= sourceEnd - source) {
            result = sourceExhausted;
            break;
        }
        if (sourceEnd == nullptr && *source == 0) {
            if (target >= targetEnd) {
                result = targetExhausted;
            } else {
                *target++ = 0;
                source++;
            }
            break;
        }
        if (!LegalUtf8(source, extra + 1)) {
            result = sourceIllegal;
            break;
        }
        UTF32 ch = 0;
        for (int i = 0; i <= extra; i++) {
            ch += source[i];
            if (i < extra)
                ch <<= 6;
        }
        ch -= offsetsFromUTF8[extra];

        if (target >= targetEnd) {
            result = targetExhausted;
            break;
        }
        if (ch <= kMaxBmp) {
            // Without strictConversion an encoded surrogate is passed on as a single unit, so an
            // unpaired one written by ConvertUTF16toUTF8 comes back unchanged.
            if (ch >= kSurHighStart && ch <= kSurLowEnd) {
                if (strict) {
                    result = sourceIllegal;
                    break;
                }
            } else if (sfm && ch < 0x80) {
                // Space and dot change only as the last byte of the range: in "a.b." just the
                // final dot becomes 0xF029. The end of this call's range counts as the end of the
                // name, so a name must be passed whole. In zero-terminated input they stay as they
                // are.
                if (ch == ' ' || ch == '.') {
                    if (sourceEnd != nullptr && source + 1 == sourceEnd && !dotName)
                        ch = sfm_A2U[ch];
                } else {
                    ch = sfm_A2U[ch];
                }
            }
            *target++ = (UTF16)ch;
        } else if (ch <= kMaxUtf16) {
            // Tested before the first store, so that a pair is not split when the target has one
            // free slot.
            if (targetEnd - target < 2) {
                result = targetExhausted;
                break;
            }
            ch -= 0x10000;
            *target++ = (UTF16)((ch >> 10) + kSurHighStart);
            *target++ = (UTF16)((ch & 0x3FF) + kSurLowStart);
        } else {
            // Cannot pass the legality test; kept as a guard.
            result = sourceIllegal;
            break;
        }
        // source moves only once the character is stored, so a break on failure leaves it at the
        // character that failed.
        source += extra + 1;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

namespace {

// Start and step must match Build in common/utf8case.cpp, or stored keys are missed. A key of 0
// marks an empty bucket, and a result of 0 means the character has no mapping.
uint32_t HashFind(const utf8hashbkt_t *tab, uint32_t key)
{
    uint32_t idx = key % UTF8HASH_BUCKETS;
    // The tables are at most about a third full, so a probe always reaches
    // the key or an empty bucket; the bound only guards the loop.
    for (int probes = 0; probes < UTF8HASH_BUCKETS; probes++) {
        if (tab[idx].hkey == key)
            return tab[idx].hval;
        if (tab[idx].hkey == 0)
            return 0;
        idx = (idx + UTF8HASH_STEP) % UTF8HASH_BUCKETS;
    }
    return 0;
}

void MapCase(char *str, const utf8hashbkt_t *tab, UTF8 asciiFirst, UTF8 asciiLast, int delta)
{
    UTF8 *p = reinterpret_cast<UTF8 *>(str);
    while (*p != 0) {
        UTF8 c = *p;
        if (c < 0x80) {
            if (c >= asciiFirst && c <= asciiLast)
                *p = (UTF8)(c + delta);
            p++;
            continue;
        }
        int len = trailingBytesForUTF8[c] + 1;
        // Stray trailing bytes and the first bytes of five- and six-byte forms are stepped over
        // one at a time, unchanged.
        if (len < 2 || len > 4) {
            p++;
            continue;
        }
        // The key is the character's bytes with the first one highest: C3 89 gives 0xC389.
        uint32_t key = c;
        for (int i = 1; i < len; i++) {
            if (p[i] == 0)
                return;  // the text ends inside the sequence
            key = key << 8 | p[i];
        }
        uint32_t val = HashFind(tab, key);
        // The value overwrites exactly len bytes, so a table pair must keep the encoded length: a
        // shorter value would leave a zero byte in front and end the text there.
        if (val != 0)
            for (int i = len - 1; i >= 0; i--, val >>= 8)
                p[i] = (UTF8)(val & 0xFF);
        p += len;
    }
}

inline int FoldAscii(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Byte comparison that stops at the first difference, at `n` bytes, or where
// both texts end; never reads past a terminating zero.
int BoundedByteCmp(const UTF8 *a, const UTF8 *b, long n)
{
    for (long i = 0; i < n; i++) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0)
            return 0;
    }
    return 0;
}

// Shared walk of utf8casecmp and utf8ncasecmp; `limit` < 0 means unbounded.
int CaseCmp(const UTF8 *s1, const UTF8 *s2, long limit)
{
    const UTF8 *a = s1, *b = s2;
    long used = 0;
    for (;;) {
        // The limit counts bytes, not characters.
        if (limit >= 0 && used >= limit)
            return 0;
        int ca = *a, cb = *b;
        if (ca == cb && ca < 0x80) {
            if (ca == 0)
                return 0;
            a++, b++, used++;
            continue;
        }
        int na = trailingBytesForUTF8[ca], nb = trailingBytesForUTF8[cb];
        if (limit >= 0 && (na >= 4 || nb >= 4))
            return BoundedByteCmp(s1, s2, limit);
        if (na == 0 && nb == 0) {
            int la = FoldAscii(ca), lb = FoldAscii(cb);
            if (la != lb || la == 0)
                return la - lb;
            a++, b++, used++;
            continue;
        }
        // The character with fewer bytes sorts first; this also puts a text that has ended before
        // one that goes on with a multi-byte character.
        if (na != nb)
            return na - nb;
        // A character that crosses the limit cannot be looked up whole, so the result comes from
        // an exact byte comparison from the start of both texts.
        if (limit >= 0 && used + na + 1 > limit)
            return BoundedByteCmp(s1, s2, limit);
        if (na >= 4) {
            int r = BoundedByteCmp(a, b, na + 1);
            if (r != 0)
                return r;
        } else {
            uint32_t ka = ca, kb = cb;
            for (int i = 1; i <= na; i++) {
                if (a[i] == 0 || b[i] == 0)  // a text ends inside the sequence
                    return BoundedByteCmp(a, b, na + 1);
                ka = ka << 8 | a[i];
                kb = kb << 8 | b[i];
            }
            uint32_t la = HashFind(utf8hash_tolower, ka);
            uint32_t lb = HashFind(utf8hash_tolower, kb);
            // A character without a lower-case mapping stands for itself.
            if (la == 0)
                la = ka;
            if (lb == 0)
                lb = kb;
            // Both keys have the same number of bytes with the first one highest, so comparing the
            // numbers gives the byte order of the lower-case forms.
            if (la != lb)
                return la < lb ? -1 : 1;
        }
        a += na + 1, b += na + 1, used += na + 1;
    }
}

}  // namespace

void utf8tolower(char *s) { MapCase(s, utf8hash_tolower, 'A', 'Z', 32); }

void utf8toupper(char *s) { MapCase(s, utf8hash_toupper, 'a', 'z', -32); }

int utf8casecmp(const char *s1, const char *s2)
{
    return CaseCmp(reinterpret_cast<const UTF8 *>(s1), reinterpret_cast<const UTF8 *>(s2), -1);
}

int utf8ncasecmp(const char *s1, const char *s2, int n)
{
    // Needed because CaseCmp takes a negative limit as unbounded.
    if (n < 1)
        return 0;
    return CaseCmp(reinterpret_cast<const UTF8 *>(s1), reinterpret_cast<const UTF8 *>(s2), n);
}

ZR_COMMON_NS_END
