// The mount host's FUSE side over a small file system in the layer: the
// ordinary calls of programs work on the mount point, each call runs as
// the process that made it, and every inode reference the kernel took is
// given back by the unmount.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include "client/linuxif/fusehost/fusell.h"
#include "tests/fusehost/memfs.h"

namespace {

// The fixture builds an in-memory file system in this process, makes a super block over it and
// mounts that through HostFuseMount on a fresh directory. The tests then use plain system calls on
// the mount point, and can also look into fs directly to see what the layer was handed.
class HostFuseTest : public ::testing::Test {
protected:
    memfs::Fs fs;
    linuxif_super_block *sb = nullptr;
    HostFuse *host = nullptr;
    std::string dir, mnt;

    void SetUp() override
    {
        // TearDown runs even after a skip. Here host and sb are still null and dir is empty, so it
        // only resets the layer.
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "FUSE mounts need root and /dev/fuse";
        linuxif_test_reset();
        // Open to everyone, because a child running as user 65534 creates a file directly in this
        // root.
        fs.nodes[1].mode = S_IFDIR | 0777;
        fs.nodes[1].nlink = 2;
        sb = linuxif_sb_create(&memfs::kSuper, &fs);
        ASSERT_NE(sb, nullptr);
        linuxif_sb_set_fs_ops(sb, &memfs::kFsOps);
        linuxif_inode *rip = linuxif_iget(sb, 1, &fs);
        ASSERT_NE(rip, nullptr);
        ASSERT_EQ(linuxif_set_s_params(sb, rip, 4096, 1ull << 40), 0);
        char tmpl[] = "/tmp/qvfuse.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        // mkdtemp makes the directory with mode 0700, which would stop user 65534 on the path
        // before its call reached the mount.
        ASSERT_EQ(0, chmod(dir.c_str(), 0755)) << "callers of every identity reach the mount";
        mnt = dir + "/qvfs1";
        ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
        std::string why;
        host = HostFuseMount(sb, mnt, "qvfs1", nullptr, &why);
        if (host == nullptr)
            GTEST_SKIP() << "no FUSE mount here: " << why;
    }

    void TearDown() override
    {
        // The unmount has to come first: it hands back the kernel's inode references, which the
        // count below expects to be gone.
        if (host != nullptr)
            HostFuseUnmount(host);
        if (sb != nullptr) {
            // Cached names go first, then the root. Its inode is fetched before the root is
            // cleared, since it is reached through the super block's root entry, and its reference
            // is dropped last. Only then must the inode count be zero.
            linuxif_prune_dcache(sb);
            linuxif_dentry *r = linuxif_get_s_root(sb);
            linuxif_inode *rip = linuxif_dentry_inode(r);
            linuxif_clear_s_root(sb);
            linuxif_iput_real(rip);
            EXPECT_EQ(linuxif_test_sb_inodes(sb), 0) << "every reference the kernel took came back";
            EXPECT_EQ(linuxif_sb_destroy(sb), 0);
        }
        if (!dir.empty()) {
            // Plain rmdir, not a recursive removal: if the mount were still there, this would fail
            // and leave its contents alone.
            rmdir(mnt.c_str());
            rmdir(dir.c_str());
        }
        linuxif_test_reset();
    }

    std::string P(const std::string &rel) { return mnt + "/" + rel; }

    // Names in rel without the dot entries. A directory that cannot be opened gives an empty set,
    // just as an empty one does.
    std::set<std::string> List(const std::string &rel)
    {
        std::set<std::string> names;
        DIR *d = opendir(P(rel).c_str());
        if (d == nullptr)
            return names;
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                names.insert(e->d_name);
        closedir(d);
        return names;
    }
};

TEST_F(HostFuseTest, OrdinaryCallsWorkOnTheMount)
{
    ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
    // Not a whole number of 4096-byte pages: 24 pages and 1696 bytes, so the write ends in a
    // partial page.
    std::vector<char> data(100000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 31 + 7);
    int fd = open(P("d/f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    ASSERT_EQ(0, close(fd));
    struct stat st;
    ASSERT_EQ(0, stat(P("d/f").c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(data.size()), st.st_size);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Holds under a umask such as 022, which takes nothing from 0644; 077 would leave 0600.
    EXPECT_EQ(0644u, st.st_mode & 07777);

    ASSERT_EQ(0, rename(P("d/f").c_str(), P("d/g").c_str()));
    ASSERT_EQ(0, link(P("d/g").c_str(), P("d/h").c_str()));
    ASSERT_EQ(0, symlink("g", P("d/s").c_str()));
    // readlink adds no terminator; the zeroed buffer supplies it for the string comparison.
    char target[64] = {};
    EXPECT_EQ(1, readlink(P("d/s").c_str(), target, sizeof target));
    EXPECT_STREQ("g", target);
    EXPECT_EQ((std::set<std::string>{"g", "h", "s"}), List("d"));
    ASSERT_EQ(0, stat(P("d/h").c_str(), &st));
    EXPECT_EQ(2u, st.st_nlink);

    // Ten bytes more than the file holds, so a read of exactly data.size() also shows that the
    // file ends there.
    std::vector<char> back(data.size() + 10);
    fd = open(P("d/s").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << "opened through the link";
    EXPECT_EQ(static_cast<ssize_t>(data.size()), read(fd, back.data(), back.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    close(fd);

    ASSERT_EQ(0, truncate(P("d/g").c_str(), 10));
    ASSERT_EQ(0, stat(P("d/h").c_str(), &st));
    EXPECT_EQ(10, st.st_size) << "both names, one file";
    ASSERT_EQ(0, chmod(P("d/g").c_str(), 0600));
    ASSERT_EQ(0, stat(P("d/g").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    EXPECT_EQ(-1, rmdir(P("d").c_str()));
    EXPECT_EQ(ENOTEMPTY, errno);
    for (const char *n : {"d/g", "d/h", "d/s"})
        EXPECT_EQ(0, unlink(P(n).c_str())) << n;
    EXPECT_EQ(0, rmdir(P("d").c_str()));
    EXPECT_TRUE(List("").empty());
    EXPECT_EQ(-1, stat(P("d").c_str(), &st));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(HostFuseTest, EachCallRunsAsItsCaller)
{
    int fd = open(P("owned").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string owned = P("owned"), mine = P("mine");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once setuid has given up root, setgid to a new group would be
        // refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        if (open(owned.c_str(), O_WRONLY) >= 0 || errno != EACCES)
            _exit(3);
        int f = open(mine.c_str(), O_CREAT | O_WRONLY, 0600);
        // The errno travels in the exit status, so EACCES (13) arrives as 113.
        if (f < 0)
            _exit(errno == 0 ? 4 : 100 + errno);
        close(f);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: no identity change; 3: root's file was writable; 100+: the create's errno";
    struct stat st;
    ASSERT_EQ(0, stat(mine.c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid) << "the file belongs to its creator, not to the host";
    EXPECT_EQ(65534u, st.st_gid);
}

// The caller's process, groups, name and session reach the layer as they
// are at each call: a process that changed them between two calls is seen
// changed at the second.
TEST_F(HostFuseTest, EachCallSeesItsCallersProcessGroupsNameAndSessionAsTheyAre)
{
    // Both paths are built before the fork, leaving the child with little but system calls to
    // make.
    std::string first = P("first"), second = P("second");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        gid_t two[2] = {4101, 4102}, one = 4103;
        if (setgroups(2, two) != 0 || prctl(PR_SET_NAME, "qvmaker", 0, 0, 0) != 0)
            _exit(2);
        int f = open(first.c_str(), O_CREAT | O_WRONLY, 0644);
        if (f < 0 || close(f) != 0)
            _exit(3);
        // The child is still root, so it may replace its groups again. setsid works because a
        // freshly forked process leads no process group.
        if (setgroups(1, &one) != 0 || prctl(PR_SET_NAME, "qvremade", 0, 0, 0) != 0 || setsid() < 0)
            _exit(4);
        f = open(second.c_str(), O_CREAT | O_WRONLY, 0644);
        if (f < 0 || close(f) != 0)
            _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << "2, 4: no identity change; 3, 5: a create failed";
    std::lock_guard<std::recursive_mutex> g(fs.lock);
    auto &kids = fs.nodes[1].kids;
    // Checked before the lookups below, as indexing kids with an absent name would insert it.
    ASSERT_TRUE(kids.count("first") && kids.count("second"));
    const memfs::Node &a = fs.nodes[kids["first"]], &b = fs.nodes[kids["second"]];
    EXPECT_EQ(pid, a.tgid);
    EXPECT_EQ("qvmaker", a.procname);
    // Bit 0 stands for 4101, bit 1 for 4102 and bit 2 for 4103. The second file must show 0x4;
    // groups kept from the first call would give 0x3, and added ones 0x7.
    EXPECT_EQ(0x3u, a.groups) << "in 4101 and 4102";
    EXPECT_EQ(getsid(0), a.session) << "the session it was born in";
    EXPECT_EQ(pid, b.tgid);
    EXPECT_EQ("qvremade", b.procname);
    EXPECT_EQ(0x4u, b.groups) << "in 4103 alone";
    EXPECT_EQ(pid, b.session) << "the session it made";
}

}  // namespace
