// The external-API wrappers (the static library) on a real mount: per-file
// requests on descriptors of the mount reach the hosted client.
#include <gtest/gtest.h>
#include <string>
#include "extapi/zrapi.h"
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

TEST_F(RealMount, WrappersReadNamesAndPathsAndMakeADirQuotaNameSpace)
{
    Host *h = MountedHost(1);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, mkdir((h->mnt + "/d").c_str(), 0755));
    ASSERT_EQ(0, mkdir((h->mnt + "/d/sub").c_str(), 0755));
    int fd = open((h->mnt + "/d/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);

    char name[ZREXT_NAME_SIZE] = "unset";
    int rc = ZrApi_GetFsName(fd, name, sizeof name);
    if (rc == ENOTTY) {
        close(fd);
        GTEST_SKIP() << "per-file requests on descriptors of the mount do not reach the hosted client (ENOTTY)";
    }
    ASSERT_EQ(0, rc) << strerror(rc);
    EXPECT_STREQ("qvfs1", name);

    // The directory's identifier, and its path back from it.
    StatReply_t st;
    memset(&st, 0, sizeof st);
    ASSERT_EQ(0, ZrApi_ZrFstat(fd, &st));
    EXPECT_EQ(0x4000u, st.sr_mode & 0xF000u);
    struct stat kst;
    ASSERT_EQ(0, fstat(fd, &kst));
    EXPECT_EQ(static_cast<uint64_t>(kst.st_ino), st.sr_ino & 0x7f807fffffffffffull) << "the same node";
    char path[ZREXT_PATH_MAX] = "unset";
    ASSERT_EQ(0, ZrApi_GetFullPath(fd, 0, st.sr_ino, path, sizeof path));
    EXPECT_STREQ("/d/sub", path);
    EXPECT_EQ(E2BIG, ZrApi_GetFullPath(fd, 0, st.sr_ino, path, 6)) << "one byte short of the text and its end";

    // A directory-quota name space, made by the super-user.
    uint32_t vop = 99;
    EXPECT_EQ(0, ZrApi_DirQuota(fd, DIRQUOTA_CREATE, &vop));
    EXPECT_EQ(0u, vop);
    EXPECT_EQ(0, close(fd));
}

}  // namespace
