// The external-API wrappers (the static library) on a real mount: per-file
// requests on descriptors of the mount reach the hosted client.
#include <gtest/gtest.h>
#include <string>
#include "extapi/zrapi.h"
#include "tests/fusehost/realmount.h"

namespace {

using rm::AsUser;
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

    // A regular file's descriptor carries requests as well.
    int ffd = open((h->mnt + "/d/f").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(ffd, 0) << strerror(errno);
    memset(&st, 0, sizeof st);
    ASSERT_EQ(0, ZrApi_ZrFstat(ffd, &st));
    EXPECT_EQ(0x8000u, st.sr_mode & 0xF000u);
    EXPECT_EQ(0, close(ffd));

    // Another process, another user: the records land in its memory, and the
    // request is judged by its identity.
    EXPECT_EQ(0, AsUser(65534, [&] {
        int dfd = open((h->mnt + "/d/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char mine[ZREXT_NAME_SIZE] = "unset";
        if (dfd < 0 || ZrApi_GetFsName(dfd, mine, sizeof mine) != 0 || strcmp(mine, "qvfs1") != 0)
            return 1;
        uint32_t v = 0;
        return ZrApi_DirQuota(dfd, DIRQUOTA_CREATE, &v) == EPERM ? 0 : 2;
    })) << "1: the name did not reach the caller; 2: a user made a quota name space";
}

}  // namespace
