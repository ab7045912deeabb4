// The daemon-link seam's defaults are the policy helpers' own calls: the
// address parser, the local-host test and the mount resolution answer, and
// texts that do not fit the caller's buffer are refused, not cut.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "qvpolicy/lib/qvpollink.h"

namespace {

TEST(PolLink, DefaultsAreTheHelpers)
{
    char err[256] = "";
    EXPECT_LT(QvPolConnectTarget("no address here", err, sizeof err), 0);
    EXPECT_NE(nullptr, strstr(err, "bad target address")) << err;
    EXPECT_NE(0, QvPolIsLocal("127.0.0.1"));
    EXPECT_EQ(0, QvPolIsLocal("192.0.2.7"));

    dm_fsid_t fsid = 0;
    char mount[16];
    EXPECT_EQ(-1, QvPolResolveFs("/proc/self", &fsid, mount, sizeof mount)) << "not a file system of ours";
    qvpol_crack_t c{};
    EXPECT_EQ(-1, QvPolCrackPath("/proc/self", &c));
    EXPECT_EQ(nullptr, c.handle);
    char out[8];
    EXPECT_NE(0, QvPolRepPrivatePath("/proc/self", 1, out, sizeof out));
}

}  // namespace
