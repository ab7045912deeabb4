/*
 * Checks that the kernel build computes both CRCs with the instruction path off, and that its
 * UTF-8 helpers work.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/zrcrc.h"
#include "common/zrutf8.h"

TEST(KernelChecksum, TablePathOnly)
{
    EXPECT_EQ(hw_crc32c_enabled(), 0);
    EXPECT_EQ(cpu_has_hw_crc32c, 0);
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
    alignas(16) char buf[32];
    for (int align = 0; align < 8; align++) {
        // The last round ends at byte 16, well inside buf.
        memcpy(buf + align, "123456789", 9);
        EXPECT_EQ(calculate_crc32c(0xFFFFFFFFu, buf + align, 9) ^ 0xFFFFFFFFu, 0xE3069283u) << align;
    }
}

TEST(KernelChecksum, Utf8HelpersPresent)
{
    char s[] = "ÀB";
    utf8tolower(s);
    EXPECT_STREQ(s, "àb");
    EXPECT_EQ(utf8casecmp("ÀB", "àb"), 0);
    const UTF16 src[] = {0x41, 0xE9};
    const UTF16 *sp = src;
    UTF8 out[4];
    UTF8 *tp = out;
    EXPECT_EQ(ConvertUTF16toUTF8(&sp, src + 2, &tp, out + 4, strictConversion), conversionOK);
    // 0x41 takes one byte and 0xE9 two.
    EXPECT_EQ(tp - out, 3);
}
