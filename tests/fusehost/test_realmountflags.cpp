// The mount's own flags on a real mount: what the mount command's options,
// the port mapper's access controls and mount(2)'s flags ask for reaches
// the kernel's mount, which shows it in the mount table and enforces it; a
// relative mount point is the caller's; a second mount of the same file
// system is refused by its name in the mount table.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "client/util/mount_zrfs.h"
#include "libutil/zrhostcall.h"
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

// The options the mount table shows for the mount at dir (none when it is
// not mounted).
std::set<std::string> Shown(const std::string &dir)
{
    std::istringstream in(ReadWholeFile("/proc/self/mounts"));
    std::string dev, at, type, opts, rest;
    while (in >> dev >> at >> type >> opts && std::getline(in, rest))
        if (at == dir) {
            std::set<std::string> out;
            std::istringstream o(opts);
            for (std::string w; std::getline(o, w, ',');)
                out.insert(w);
            return out;
        }
    return {};
}

std::string Text(const std::set<std::string> &s)
{
    std::string out;
    for (const auto &w : s)
        out += (out.empty() ? "" : ",") + w;
    return out;
}

// A shell script that exits 0: 0, or -1.
int MakeScript(const std::string &path)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0755);
    if (fd < 0)
        return -1;
    static const char kScript[] = "#!/bin/sh\nexit 0\n";
    bool ok = write(fd, kScript, sizeof kScript - 1) == static_cast<ssize_t>(sizeof kScript - 1);
    close(fd);
    return ok && chmod(path.c_str(), 0755) == 0 ? 0 : -1;
}

// 0 when the program at path ran (and exited 0), else the errno of its exec.
int Exec(const std::string &path)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
        execv(path.c_str(), argv);
        int e = errno;
        (void)!write(p[1], &e, sizeof e);
        _exit(127);
    }
    close(p[1]);
    int e = 0;
    ssize_t n = read(p[0], &e, sizeof e);
    close(p[0]);
    int rc = rm::Reap(pid);
    return n == static_cast<ssize_t>(sizeof e) ? e : rc;
}

// 0 when a character device node on the mount opens, else the errno.
int OpenDevice(const std::string &mnt)
{
    std::string p = mnt + "/null";
    unlink(p.c_str());
    if (mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        return errno;
    int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
    int e = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    unlink(p.c_str());
    return e;
}

class RealMountFlags : public RealMount {
protected:
    // The mount as mount(2) makes it with flags: the record as the mount
    // command fills it for a small buffer cache.
    int HostMount(Host *h, unsigned long flags)
    {
        static const char kText[] = "buffercachecap=4,sparse=yes";
        mntargs_t a;
        MntArgsDefaults(&a);
        a.ma_buffercachecap = 4;
        a.ma_ndmons = static_cast<uint16_t>(a.ma_ndmons + a.ma_buffercache_iods + 1);
        snprintf(a.ma_fsname, sizeof a.ma_fsname, "qvfs1");
        snprintf(a.ma_mntpoint, sizeof a.ma_mntpoint, "%s", h->mnt.c_str());
        a.ma_optbuf = reinterpret_cast<uintptr_t>(kText);
        setenv("QVFS_HOST_SOCKET", h->sock.c_str(), 1);
        int rc = ZrHostMount("qvfs1", h->mnt.c_str(), "zrfs", flags, &a);
        unsetenv("QVFS_HOST_SOCKET");
        h->mounted = rc == 0;
        return rc;
    }
};

TEST_F(RealMountFlags, OptionsAndAccessControlsReachTheKernelsMount)
{
    Host *h = StartHost(1);
    ASSERT_NE(nullptr, h);
    std::string m = h->mnt;
    struct Case {
        const char *what;
        std::string opts;
        std::set<std::string> shown, not_shown;
    } cases[] = {
        {"no options: a local mount's defaults", "buffercachecap=4", {"rw"},
         {"ro", "nosuid", "nodev", "noexec", "noatime", "sync"}},
        {"ro", "ro,buffercachecap=4", {"ro"}, {"rw"}},
        {"noexec", "noexec,buffercachecap=4", {"rw", "noexec"}, {"nosuid"}},
        {"nosuid", "nosuid,buffercachecap=4", {"rw", "nosuid"}, {"noexec"}},
        {"noatime", "noatime,buffercachecap=4", {"noatime"}, {"ro"}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, MountCommand(h, {c.opts})) << c.what << "\n" << ReadWholeFile(h->dir + "/mount.log") << h->Log();
        std::set<std::string> shown = Shown(m);
        for (const auto &w : c.shown)
            EXPECT_EQ(1u, shown.count(w)) << c.what << ": " << w << " not in " << Text(shown);
        for (const auto &w : c.not_shown)
            EXPECT_EQ(0u, shown.count(w)) << c.what << ": " << w << " in " << Text(shown);
        // What the kernel enforces.
        if (c.opts.starts_with("ro,")) {
            EXPECT_EQ(-1, mkdir((m + "/d").c_str(), 0755));
            EXPECT_EQ(EROFS, errno);
        } else if (c.opts.starts_with("noexec,")) {
            ASSERT_EQ(0, MakeScript(m + "/run.sh"));
            EXPECT_EQ(EACCES, Exec(m + "/run.sh")) << "a program on a noexec mount runs";
            EXPECT_EQ(0, unlink((m + "/run.sh").c_str()));
        } else if (c.opts == "buffercachecap=4") {
            ASSERT_EQ(0, MakeScript(m + "/run.sh"));
            EXPECT_EQ(0, Exec(m + "/run.sh"));
            EXPECT_EQ(0, unlink((m + "/run.sh").c_str()));
            EXPECT_EQ(0, OpenDevice(m)) << "device nodes open where nodev was not asked for";
        }
        ASSERT_EQ(0, Umount(h)) << c.what;
    }

    // mount(2)'s own flags, as a caller other than the mount command gives
    // them.
    ASSERT_EQ(0, HostMount(h, MS_NODEV | MS_SYNCHRONOUS | MS_NOSUID)) << h->Log();
    std::set<std::string> shown = Shown(m);
    for (const char *w : {"nodev", "sync", "nosuid", "rw"})
        EXPECT_EQ(1u, shown.count(w)) << w << " not in " << Text(shown);
    EXPECT_EQ(EACCES, OpenDevice(m)) << "a device node opens on a nodev mount";
    ASSERT_EQ(0, Umount(h));

    // The port mapper's access controls: read-only, no programs, no set-ID.
    Host *h2 = StartHost(2, "qvfs1=0x40");
    ASSERT_NE(nullptr, h2);
    ASSERT_EQ(0, MountCommand(h2, SmallCache())) << ReadWholeFile(h2->dir + "/mount.log") << h2->Log();
    shown = Shown(h2->mnt);
    for (const char *w : {"ro", "noexec", "nosuid"})
        EXPECT_EQ(1u, shown.count(w)) << w << " not in " << Text(shown);
}

TEST_F(RealMountFlags, RelativeMountPointIsTheCallers)
{
    Host *h = StartHost(1);
    ASSERT_NE(nullptr, h);
    // The command run in the host's directory names its mount point "mnt".
    std::string cmd = std::string("cd '") + h->dir + "' && exec '" + MOUNT_ZRFS + "' qvfs1 mnt buffercachecap=4";
    int rc = rm::Reap(rm::Spawn({"/bin/sh", "-c", cmd}, h->Env(), h->dir + "/mount.log"));
    ASSERT_EQ(0, rc) << ReadWholeFile(h->dir + "/mount.log") << h->Log();
    h->mounted = true;
    EXPECT_TRUE(rm::Mounted(h->mnt)) << "mounted where the caller meant";
    EXPECT_NE(std::string::npos, h->Log().find("mounted on " + h->mnt + "\n")) << h->Log();
}

TEST_F(RealMountFlags, SecondMountIsRefusedByTheMountTable)
{
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    // Another mount of qvfs1, elsewhere: the mount table already lists it.
    std::string other = h->dir + "/mnt2";
    ASSERT_EQ(0, mkdir(other.c_str(), 0755));
    int rc = rm::Reap(rm::Spawn({MOUNT_ZRFS, "qvfs1", other, "buffercachecap=4"}, h->Env(), h->dir + "/mount2.log"));
    EXPECT_EQ(17, rc);
    EXPECT_NE(std::string::npos,
              ReadWholeFile(h->dir + "/mount2.log").find("according to mtab, qvfs1 is already mounted on " + h->mnt))
        << ReadWholeFile(h->dir + "/mount2.log");
    EXPECT_FALSE(rm::Mounted(other));

    // A second host of the machine has mounts of its own.
    Host *h2 = StartHost(2);
    ASSERT_NE(nullptr, h2);
    EXPECT_EQ(0, MountCommand(h2, SmallCache())) << ReadWholeFile(h2->dir + "/mount.log");
}

}  // namespace
