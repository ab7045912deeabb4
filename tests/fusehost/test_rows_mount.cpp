// The mount command on a real mount: the system's mount program finds
// mount.zrfs where it looks for helpers and mounts qvfs1 through the host;
// mount_zrfs run directly does the same; the system's umount ends either.
#include <gtest/gtest.h>
#include <string>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

// "mount -t <type>" runs /sbin/mount.<type>.
constexpr const char *kHelper = "/sbin/mount.zrfs";

// The helper put where the system's mount looks, for this test only: a
// link to the build's program, removed again at the end. A helper that is
// already there is someone else's and stays as it is.
class HelperInstalled {
public:
    HelperInstalled()
    {
        if (symlink(MOUNT_DOT_ZRFS, kHelper) == 0)
            ours_ = true;
        else
            why_ = std::string(kHelper) + ": " + strerror(errno);
    }
    ~HelperInstalled()
    {
        if (ours_)
            unlink(kHelper);
    }
    HelperInstalled(const HelperInstalled &) = delete;
    HelperInstalled &operator=(const HelperInstalled &) = delete;
    // "" once installed, else why not.
    const std::string &Why() const { return why_; }

private:
    bool ours_ = false;
    std::string why_;
};

// A system program run with the host's environment: its exit status, the
// output in the host's directory.
int RunOnHost(Host *h, const std::vector<std::string> &argv, const std::string &log)
{
    return rm::Reap(rm::Spawn(argv, h->Env(), h->dir + "/" + log));
}

// The client's mount on this host ended (the host logs it once the outside
// unmount reached it).
bool ClientMountEnded(Host *h, int times)
{
    std::string want = h->mnt + " unmounted (0)";
    return wait_until(
        [&] {
            std::string log = h->Log();
            int n = 0;
            for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1))
                n++;
            return n >= times;
        },
        kWaitBound, "the client's unmount");
}

TEST_F(RealMount, SystemMountProgramRunsTheHelperAndUmountEndsIt)
{
    if (access("/usr/bin/mount", X_OK) != 0 || access("/usr/bin/umount", X_OK) != 0)
        GTEST_SKIP() << "the system's mount and umount programs are not installed";
    HelperInstalled helper;
    if (!helper.Why().empty())
        GTEST_SKIP() << "cannot put the helper where mount looks: " << helper.Why();
    Host *h = StartHost(1);
    ASSERT_NE(nullptr, h);

    ASSERT_EQ(0, RunOnHost(h, {"/usr/bin/mount", "-t", "zrfs", "qvfs1", h->mnt}, "sysmount.log"))
        << ReadWholeFile(h->dir + "/sysmount.log") << h->Log();
    h->mounted = true;
    EXPECT_TRUE(rm::Mounted(h->mnt));
    ASSERT_EQ(0, mkdir((h->mnt + "/by-mount").c_str(), 0755)) << strerror(errno);

    // Mounting it there again is refused and leaves the mount as it was.
    EXPECT_NE(0, RunOnHost(h, {"/usr/bin/mount", "-t", "zrfs", "qvfs1", h->mnt}, "sysmount2.log"));
    EXPECT_TRUE(rm::Mounted(h->mnt));

    ASSERT_EQ(0, RunOnHost(h, {"/usr/bin/umount", h->mnt}, "sysumount.log"))
        << ReadWholeFile(h->dir + "/sysumount.log");
    h->mounted = false;
    EXPECT_FALSE(rm::Mounted(h->mnt));
    EXPECT_TRUE(ClientMountEnded(h, 1)) << h->Log();

    // mount_zrfs run directly, then the system's umount once more; what was
    // made under the first mount is there.
    ASSERT_EQ(0, MountCommand(h)) << ReadWholeFile(h->dir + "/mount.log") << h->Log();
    EXPECT_TRUE(rm::Mounted(h->mnt));
    struct stat st;
    EXPECT_EQ(0, stat((h->mnt + "/by-mount").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(0, RunOnHost(h, {"/usr/bin/umount", h->mnt}, "sysumount2.log"))
        << ReadWholeFile(h->dir + "/sysumount2.log");
    h->mounted = false;
    EXPECT_FALSE(rm::Mounted(h->mnt));
    EXPECT_TRUE(ClientMountEnded(h, 2)) << h->Log();
}

}  // namespace
