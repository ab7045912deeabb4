// The mount command on a real mount: the system's mount program finds
// mount.zrfs where it looks for helpers and mounts qvfs1 through the host;
// mount_zrfs run directly does the same; the system's umount ends either.
#include <gtest/gtest.h>
#include <climits>
#include <string>
#include <vector>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

// "mount -t <type>" runs /sbin/mount.<type>. The test puts the build's
// mount.zrfs there only for the mount program it runs: that program runs in
// a mount namespace of its own where the system's helper folder is overlaid
// with a folder holding the link, so nothing outside the build tree changes
// and runs side by side do not meet.
class HelperInNamespace {
public:
    explicit HelperInNamespace(const std::string &dir) : dir_(dir + "/helpers")
    {
        char real[PATH_MAX];
        if (access("/usr/bin/unshare", X_OK) != 0) {
            why_ = "the system's unshare program is not installed";
            return;
        }
        if (geteuid() != 0) {
            why_ = "a private mount namespace with an overlay needs root";
            return;
        }
        if (!realpath("/sbin", real)) {
            why_ = std::string("/sbin: ") + strerror(errno);
            return;
        }
        sbin_ = real;
        mkdir(dir_.c_str(), 0755);
        if (symlink(MOUNT_DOT_ZRFS, (dir_ + "/mount.zrfs").c_str()) != 0 && errno != EEXIST)
            why_ = dir_ + "/mount.zrfs: " + strerror(errno);
    }
    // "" when the helper can be offered, else the missing prerequisite.
    const std::string &Why() const { return why_; }
    // argv run in its own mount namespace that sees the helper.
    std::vector<std::string> Wrap(const std::vector<std::string> &argv) const
    {
        std::vector<std::string> out = {
            "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            "mount -t overlay qvhelpers -o \"lowerdir=$1:$2\" \"$2\" && shift 2 && exec \"$@\"",
            "sh", dir_, sbin_};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

private:
    std::string dir_, sbin_, why_;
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
    Host *h = StartHost(1);
    ASSERT_NE(nullptr, h);
    HelperInNamespace helper(h->dir);
    if (!helper.Why().empty())
        GTEST_SKIP() << "cannot offer the helper to the mount program: " << helper.Why();

    ASSERT_EQ(0, RunOnHost(h, helper.Wrap({"/usr/bin/mount", "-t", "zrfs", "qvfs1", h->mnt}), "sysmount.log"))
        << ReadWholeFile(h->dir + "/sysmount.log") << h->Log();
    h->mounted = true;
    EXPECT_TRUE(rm::Mounted(h->mnt));
    ASSERT_EQ(0, mkdir((h->mnt + "/by-mount").c_str(), 0755)) << strerror(errno);

    // Mounting it there again is refused and leaves the mount as it was.
    EXPECT_NE(0, RunOnHost(h, helper.Wrap({"/usr/bin/mount", "-t", "zrfs", "qvfs1", h->mnt}), "sysmount2.log"));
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
