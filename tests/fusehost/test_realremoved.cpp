// A file removed while open lives on for whoever holds it open, on this
// host or another: written, read back and stat'ed through the descriptor;
// the manager frees it, and its space, at the last close.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <string>
#include <vector>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::Pattern;
using rm::RealMount;

constexpr size_t kMiB = 1u << 20;

bool PutAt(int fd, const std::vector<char> &data, off_t off)
{
    return pwrite(fd, data.data(), data.size(), off) == static_cast<ssize_t>(data.size());
}

std::vector<char> Whole(int fd, size_t len)
{
    std::vector<char> v(len + 1);
    ssize_t n = pread(fd, v.data(), v.size(), 0);
    v.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return v;
}

// Free blocks as the mount reports them (the client refreshes its figure
// from the manager every few seconds).
uint64_t FreeBlocks(const std::string &mnt)
{
    struct statvfs s{};
    return statvfs(mnt.c_str(), &s) == 0 ? s.f_bfree : 0;
}

class RealRemoved : public RealMount {
protected:
    // A 1 MiB buffer cache: what is written below reaches the disks.
    Host *Mount(int n) { return MountedHostWith(n, SmallCache(1)); }
};

TEST_F(RealRemoved, WrittenReadAndStatAfterItsNameWent)
{
    Host *h = Mount(1);
    ASSERT_NE(nullptr, h);
    const std::string f = h->mnt + "/doomed";
    const uint64_t before = FreeBlocks(h->mnt);
    ASSERT_NE(0u, before);
    int fd = open(f.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<char> first = Pattern(kMiB + 100, 1), second = Pattern(2 * kMiB, 2);
    ASSERT_TRUE(PutAt(fd, first, 0)) << strerror(errno);
    ASSERT_EQ(0, unlink(f.c_str())) << strerror(errno);

    struct stat st{};
    ASSERT_EQ(0, fstat(fd, &st)) << strerror(errno);
    EXPECT_EQ(0u, st.st_nlink);
    EXPECT_EQ(static_cast<off_t>(first.size()), st.st_size);
    EXPECT_EQ(-1, access(f.c_str(), F_OK));
    EXPECT_EQ(ENOENT, errno);

    // Writes after the remove need space of their own.
    ASSERT_TRUE(PutAt(fd, second, kMiB)) << strerror(errno);
    ASSERT_EQ(0, fsync(fd)) << strerror(errno);
    std::vector<char> want(first.begin(), first.begin() + kMiB);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_TRUE(Whole(fd, want.size()) == want) << "read back through the descriptor";
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(static_cast<off_t>(want.size()), st.st_size);
    EXPECT_EQ(0u, st.st_nlink);

    // The file holds its space until the last close, then gives it back.
    const uint64_t held = want.size() / 4096;
    EXPECT_TRUE(wait_until([&] { return FreeBlocks(h->mnt) + held <= before; }, kWaitBound,
                           "the space the open file holds"));
    ASSERT_EQ(0, close(fd));
    EXPECT_TRUE(wait_until([&] { return FreeBlocks(h->mnt) == before; }, kWaitBound, "the space back after the close"))
        << FreeBlocks(h->mnt) << " of " << before;
    // The name is free for a new file.
    fd = open(f.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ(0, close(fd));
}

// Another host's open keeps the file: it reads what was written before the
// remove and goes on writing; its close frees the space.
TEST_F(RealRemoved, AnotherHostsOpenKeepsTheFile)
{
    Host *a = Mount(1);
    ASSERT_NE(nullptr, a);
    Host *b = Mount(2);
    ASSERT_NE(nullptr, b);
    const std::string fa = a->mnt + "/shared", fb = b->mnt + "/shared";
    const uint64_t before = FreeBlocks(a->mnt);
    std::vector<char> data = Pattern(2 * kMiB, 3), more = Pattern(kMiB, 4);
    int fd = open(fa.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(PutAt(fd, data, 0));
    ASSERT_EQ(0, fsync(fd));
    ASSERT_EQ(0, close(fd));

    int bfd = open(fb.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(bfd, 0) << strerror(errno);
    ASSERT_EQ(0, unlink(fa.c_str())) << strerror(errno);
    EXPECT_TRUE(wait_until([&] { return access(fb.c_str(), F_OK) != 0 && errno == ENOENT; }, kWaitBound,
                           "the name gone on the other host"));
    EXPECT_TRUE(Whole(bfd, data.size()) == data) << "read after the remove";
    ASSERT_TRUE(PutAt(bfd, more, static_cast<off_t>(data.size()))) << strerror(errno);
    ASSERT_EQ(0, fsync(bfd)) << strerror(errno);
    data.insert(data.end(), more.begin(), more.end());
    EXPECT_TRUE(Whole(bfd, data.size()) == data) << "written after the remove";

    const uint64_t held = data.size() / 4096;
    EXPECT_TRUE(wait_until([&] { return FreeBlocks(a->mnt) + held <= before; }, kWaitBound,
                           "the space the other host's open holds"));
    ASSERT_EQ(0, close(bfd));
    EXPECT_TRUE(wait_until([&] { return FreeBlocks(a->mnt) == before; }, kWaitBound,
                           "the space back after the other host's close"))
        << FreeBlocks(a->mnt) << " of " << before;
}

// A host whose process dies with files open: the manager ends its opens
// with its connection, as its closes would. A removed file only it held
// goes with its space; a file it held goes at once when its last name is
// removed afterwards.
TEST_F(RealRemoved, ADeadHostsOpensEndWithItsConnection)
{
    Host *a = Mount(1);
    ASSERT_NE(nullptr, a);
    Host *b = Mount(2);
    ASSERT_NE(nullptr, b);
    const uint64_t before = FreeBlocks(b->mnt);
    ASSERT_NE(0u, before);
    const std::vector<char> data = Pattern(kMiB, 5);
    const uint64_t held = data.size() / 4096;
    struct Case {
        const char *name;
        bool removed_before_the_death;
    } cases[] = {{"removed-while-open", true}, {"removed-after", false}};
    std::vector<int> fds;
    for (const Case &c : cases) {
        int fd = open((a->mnt + "/" + c.name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << c.name << ": " << strerror(errno);
        fds.push_back(fd);
        ASSERT_TRUE(PutAt(fd, data, 0)) << c.name << ": " << strerror(errno);
        ASSERT_EQ(0, fsync(fd)) << c.name << ": " << strerror(errno);
        if (c.removed_before_the_death) {
            ASSERT_EQ(0, unlink((b->mnt + "/" + c.name).c_str())) << c.name << ": " << strerror(errno);
        }
    }
    ASSERT_TRUE(wait_until([&] { return FreeBlocks(b->mnt) + 2 * held <= before; }, kWaitBound,
                           "the space both open files hold"));
    const uint64_t open_free = FreeBlocks(b->mnt);

    // The first host's process dies: nothing of it closes anything.
    kill(a->host, SIGKILL);
    EXPECT_EQ(-1, rm::Reap(a->host));
    a->host = -1;
    ASSERT_EQ(0, umount2(a->mnt.c_str(), MNT_DETACH)) << strerror(errno);
    for (int fd : fds)
        (void)close(fd);

    EXPECT_TRUE(wait_until([&] { return FreeBlocks(b->mnt) >= open_free + held; }, kWaitBound,
                           "the space of the removed file back"))
        << FreeBlocks(b->mnt) << " free, " << open_free << " while open";
    struct stat st{};
    ASSERT_EQ(0, stat((b->mnt + "/removed-after").c_str(), &st)) << strerror(errno);
    EXPECT_EQ(static_cast<off_t>(data.size()), st.st_size);
    ASSERT_EQ(0, unlink((b->mnt + "/removed-after").c_str())) << strerror(errno);
    EXPECT_TRUE(wait_until([&] { return FreeBlocks(b->mnt) == before; }, kWaitBound,
                           "all the space back once the other file's name went"))
        << FreeBlocks(b->mnt) << " of " << before;
}

}  // namespace
