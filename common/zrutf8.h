// UTF-16 <-> UTF-8 conversion with validation and the private-use mapping of
// file-name characters, plus in-place case mapping and case-insensitive
// comparison of UTF-8 text. Also compiled into the kernel client: no
// exceptions, no allocation, only read-only tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/zrbuild.h"

ZR_COMMON_NS_BEGIN

typedef uint8_t UTF8;
typedef uint16_t UTF16;
typedef uint32_t UTF32;

typedef enum {
    conversionOK = 0,
    sourceExhausted = 1,  // the source ends inside a character
    targetExhausted = 2,  // no room left in the target
    sourceIllegal = 3,
} ConversionResult;

// Bit set.
typedef enum {
    strictConversion = 1,
    sfmConversion = 2,  // file-name characters to and from U+F000..U+F029
    lenientConversion = 4,
} ConversionFlags;

extern const char trailingBytesForUTF8[256];
extern const UTF32 offsetsFromUTF8[6];
extern const UTF8 firstByteMark[7];
extern const UTF16 sfm_A2U[128];
extern const UTF8 sfm_U2A[16];

// A null source end converts up to and including a zero unit. On every return
// the source points at the first character not converted and the target past
// the last unit written, so a caller can resume.
ConversionResult ConvertUTF16toUTF8(const UTF16 **sourceStart, const UTF16 *sourceEnd,
                                    UTF8 **targetStart, UTF8 *targetEnd, unsigned int flags);
ConversionResult ConvertUTF8toUTF16(const UTF8 **sourceStart, const UTF8 *sourceEnd,
                                    UTF16 **targetStart, UTF16 *targetEnd, unsigned int flags);

bool isLegalUTF8Sequence(const UTF8 *source, const UTF8 *sourceEnd);

// Case tables: open addressing over 1949 buckets, keys and values are the
// UTF-8 bytes of one character packed big-endian; hkey 0 marks an empty bucket.
enum { UTF8HASH_BUCKETS = 1949, UTF8HASH_STEP = 39 };
typedef struct {
    uint32_t hkey;
    uint32_t hval;
} utf8hashbkt_t;
extern const utf8hashbkt_t *const utf8hash_tolower;
extern const utf8hashbkt_t *const utf8hash_toupper;

void utf8tolower(char *s);
void utf8toupper(char *s);
int utf8casecmp(const char *s1, const char *s2);
int utf8ncasecmp(const char *s1, const char *s2, int n);

ZR_COMMON_NS_END
