// Names another host makes: a name this host looked up and did not find is
// found as soon as the other host has made it. No "not found" is kept for
// it here, whatever this host's cached directory attributes say. A
// directory's times after a create are the create's own time on every
// host.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sched.h>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

class RealNames : public RealMount {
protected:
    Host *a = nullptr, *b = nullptr;

    // Two hosts with small caches and a directory made on the first, once
    // the second sees it.
    void TwoHostsWith(const std::string &dir)
    {
        a = MountedHostWith(1, SmallCache());
        ASSERT_NE(nullptr, a);
        b = MountedHostWith(2, SmallCache());
        ASSERT_NE(nullptr, b);
        ASSERT_EQ(0, mkdir((a->mnt + dir).c_str(), 0755)) << strerror(errno);
        struct stat st{};
        ASSERT_TRUE(wait_until([&] { return stat((b->mnt + dir).c_str(), &st) == 0; }, kWaitBound,
                               "the directory on the other host"));
    }
};

TEST_F(RealNames, ANameMadeOnAnotherHostIsFoundAtOnce)
{
    TwoHostsWith("/d");
    if (HasFatalFailure())
        return;
    struct stat st{};
    // Each round: not found here, made there, then found here at once (in
    // the directory and at the root, whose attributes this host changed
    // itself).
    for (int round = 0; round < 20; round++) {
        for (const std::string &in : {std::string("/d/"), std::string("/")}) {
            const std::string name = "late" + std::to_string(round);
            SCOPED_TRACE(in + name);
            errno = 0;
            ASSERT_EQ(-1, stat((a->mnt + in + name).c_str(), &st));
            ASSERT_EQ(ENOENT, errno);
            int fd = open((b->mnt + in + name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << strerror(errno);
            ASSERT_EQ(0, close(fd));
            EXPECT_EQ(0, stat((a->mnt + in + name).c_str(), &st)) << strerror(errno);
            int afd = open((a->mnt + in + name).c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(afd, 0) << strerror(errno);
            if (afd >= 0)
                close(afd);
        }
    }
}

// Both hosts create the same names at once, each after its own lookup
// found them absent: every name is one file. Of two exclusive creates
// exactly one wins and the other gets EEXIST; two plain creates both open
// the one file.
TEST_F(RealNames, CreatesOfOneNameOnTwoHostsMakeOneFile)
{
    constexpr int kEach = 60;
    TwoHostsWith("/race");
    if (HasFatalFailure())
        return;
    // Per host and name: the errno of its exclusive create, then of its
    // plain one (0: it succeeded).
    struct Shared {
        std::atomic<int> ready, go;
        int excl[2][kEach], plain[2][kEach];
    };
    auto *sh = static_cast<Shared *>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void *>(sh));
    new (sh) Shared{};
    const std::string mnts[2] = {a->mnt, b->mnt};
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            sh->ready.fetch_add(1);
            while (sh->go.load() == 0)
                sched_yield();
            for (int i = 0; i < kEach; i++) {
                std::string base = mnts[k] + "/race/";
                int fd = open((base + "x" + std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                sh->excl[k][i] = fd >= 0 ? 0 : errno;
                if (fd >= 0)
                    close(fd);
                fd = open((base + "p" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                sh->plain[k][i] = fd >= 0 ? 0 : errno;
                if (fd >= 0)
                    close(fd);
            }
            _exit(0);
        }
        ASSERT_GT(kids[k], 0);
    }
    ASSERT_TRUE(wait_until([&] { return sh->ready.load() == 2; }, kWaitBound, "both creators ready"));
    sh->go.store(1);
    for (pid_t k : kids)
        ASSERT_EQ(0, rm::Reap(k));
    for (int i = 0; i < kEach; i++) {
        SCOPED_TRACE("name " + std::to_string(i));
        int e0 = sh->excl[0][i], e1 = sh->excl[1][i];
        EXPECT_TRUE((e0 == 0 && e1 == EEXIST) || (e0 == EEXIST && e1 == 0))
            << "exclusive creates: " << strerror(e0) << " / " << strerror(e1);
        EXPECT_EQ(0, sh->plain[0][i]) << strerror(sh->plain[0][i]);
        EXPECT_EQ(0, sh->plain[1][i]) << strerror(sh->plain[1][i]);
    }
    munmap(sh, sizeof(Shared));
    for (const std::string &m : mnts) {
        DIR *d = opendir((m + "/race").c_str());
        ASSERT_NE(nullptr, d) << strerror(errno);
        int names = 0;
        while (dirent *e = readdir(d))
            names += e->d_name[0] != '.';
        closedir(d);
        EXPECT_EQ(2 * kEach, names) << m;
    }
}

// The manager keeps directory times: the creating host copies its create
// time into the directory, and the other host is told the same time.
TEST_F(RealNames, ADirectoryTakesTheCreateTimeOnBothHosts)
{
    TwoHostsWith("/t");
    if (HasFatalFailure())
        return;
    auto same = [](const timespec &x, const timespec &y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    for (const char *name : {"f", "sub"}) {
        SCOPED_TRACE(name);
        const std::string path = "/t/" + std::string(name);
        if (name[0] == 'f') {
            int fd = open((a->mnt + path).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << strerror(errno);
            ASSERT_EQ(0, close(fd));
        } else {
            ASSERT_EQ(0, mkdir((a->mnt + path).c_str(), 0755)) << strerror(errno);
        }
        struct stat made{};
        ASSERT_EQ(0, stat((a->mnt + path).c_str(), &made)) << strerror(errno);
        struct stat here{};
        ASSERT_EQ(0, stat((a->mnt + "/t").c_str(), &here)) << strerror(errno);
        EXPECT_TRUE(same(here.st_mtim, made.st_ctim) && same(here.st_ctim, made.st_ctim))
            << "creating host: directory " << here.st_mtim.tv_sec << "." << here.st_mtim.tv_nsec << ", entry "
            << made.st_ctim.tv_sec << "." << made.st_ctim.tv_nsec;
        struct stat there{};
        EXPECT_TRUE(wait_until(
            [&] {
                return stat((b->mnt + "/t").c_str(), &there) == 0 && same(there.st_mtim, made.st_ctim) &&
                       same(there.st_ctim, made.st_ctim);
            },
            kWaitBound, "the create's time on the other host"))
            << "other host: directory " << there.st_mtim.tv_sec << "." << there.st_mtim.tv_nsec;
    }
}

} // namespace
