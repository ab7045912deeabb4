// The kernel build of the label reader on labels that the user-space
// builders wrote: the same records are found, the debug message
// goes to the kernel log at priority 7, and bad forms are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fsmlib/label.h"
#include "common/zrlabel.h"
#include "tests/common/kern_standin.h"
#include "tests/fsmlib/kern_label_calls.h"
#include "tests/fsmlib/label_fixture.h"

namespace {

using namespace labeltest;

TEST(KernelReader, FindsBothFormsAndLogsToTheKernelLog)
{
    for (int bps : {512, 4096}) {
        info_s d;
        file_disk(&d, "/x", bps, 1ull << 20, (1ull << 20) / 2048, 64, 32);
        LabelBuffers lb;
        ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS_EFI, "kern", 0, 0), 0);
        uint8_t *r = kern_extract_zrlabel(lb->primary_buf, 32768, (uint32_t)bps);
        ASSERT_NE(r, nullptr) << bps;
        EXPECT_STREQ((const char *)r, "kern");
        if (bps == 512) {
            KernZoneReset();
            EXPECT_EQ(kern_extract_zrlabel(lb->primary_buf, 32768, 0), r);
            EXPECT_EQ(g_kern_log_priority, 7);
            EXPECT_STREQ(g_kern_log_last, "extract_zrlabel: blocksize set to 512!.\n");
        }
        lb->primary_buf[bps + 16] ^= 1;
        EXPECT_EQ(kern_extract_zrlabel(lb->primary_buf, 32768, (uint32_t)bps), nullptr);
        if (bps == 512) {
            ASSERT_EQ(ZrBuildLabel(lb.lb, &d, 0, 0, ZRLABEL_ZRFS, "kv", 0, 1), 0);
            EXPECT_EQ(kern_extract_zrlabel(lb->primary_buf, 32768, 512), lb->primary_buf + 1024);
        }
    }
    EXPECT_EQ(kern_do_sum("\0\0\0\1\0\0\0\2", 8), 3u);
    uint8_t u[4] = {'A', 0, 0, 0};
    EXPECT_EQ(kern_ucs2cmp(u, "A", 2), 0);
}

}  // namespace
