// Names changed on two hosts in turn: random creates, writes, truncates,
// links, renames and removals of files, directories and symbolic links,
// each step on one host and on a reference directory of this machine's
// tmpfs. Every step answers as the reference does, and what it touched
// reads the same through both hosts; now and then the whole tree is
// compared through both; and no open waited for a revoke's answer that
// never came.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

class RealTree : public RealMount {
protected:
    Host *h[2] = {nullptr, nullptr};
    std::string ref;    // the reference tree on tmpfs, removed however the test ends

    void SetUp() override
    {
        RealMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        h[0] = MountedHostWith(1, SmallCache());
        ASSERT_NE(nullptr, h[0]);
        h[1] = MountedHostWith(2, SmallCache());
        ASSERT_NE(nullptr, h[1]);
        char tmpl[] = "/dev/shm/qvtree.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        ref = tmpl;
    }

    void TearDown() override
    {
        if (!ref.empty())
            (void)system(("rm -rf '" + ref + "'").c_str());
        RealMount::TearDown();
    }
};

std::string errtext(int rc) { return rc == 0 ? "0" : strerrorname_np(errno); }

// What a path is, as a line: type, size, link count and contents of a file,
// the target of a link, or the errno of its lstat. A file is opened before
// its attributes are read: another host's write is seen from the next open
// on (a cached stat may lag until the writer's attributes are written back).
std::string describe(const std::string &p)
{
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0)
        return strerrorname_np(errno);
    if (S_ISDIR(st.st_mode))
        return "dir";
    if (S_ISLNK(st.st_mode)) {
        char t[256];
        ssize_t n = readlink(p.c_str(), t, sizeof t);
        return "link " + std::string(t, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (!S_ISREG(st.st_mode))
        return "other";
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string("open:") + strerrorname_np(errno);
    if (fstat(fd, &st) != 0)
        st = {};
    std::string s = "file size=" + std::to_string(st.st_size) + " nlink=" + std::to_string(st.st_nlink) + " data=";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// The names in a directory but "." and "..", in name order; false (errno
// set) when it cannot be opened.
bool names_in(const std::string &dir, std::vector<std::string> *names)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names->push_back(e->d_name);
    closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

// The whole tree below root + rel, one line per entry, in name order.
void walk(const std::string &root, const std::string &rel, std::vector<std::string> *out)
{
    std::vector<std::string> names;
    if (!names_in(root + rel, &names)) {
        out->push_back(rel + ": opendir " + strerrorname_np(errno));
        return;
    }
    for (auto &n : names) {
        std::string r = rel + "/" + n, line = describe(root + r);
        out->push_back(r + ": " + line);
        if (line == "dir")
            walk(root, r, out);
    }
}

class RealTreeRandom : public RealTree, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RealTreeRandom, StepsOnTwoHostsReadAsOnTmpfs)
{
    constexpr int kSteps = 1000;
    ASSERT_EQ(0, mkdir((h[0]->mnt + "/t").c_str(), 0755));
    const std::string top[2] = {h[0]->mnt + "/t", h[1]->mnt + "/t"};

    // Few names, so that steps meet each other's files and directories.
    const char *names[] = {"a", "b", "c", "d"};
    std::mt19937 rng(GetParam());
    auto path = [&] {
        std::string p;
        for (int i = 0, depth = 1 + static_cast<int>(rng() % 3); i < depth; i++)
            p += std::string("/") + names[rng() % 4];
        return p;
    };
    std::vector<std::string> trail;
    auto why = [&] {
        std::string s = "seed " + std::to_string(GetParam()) + ", last steps:\n";
        for (auto &t : trail)
            s += t + "\n";
        return s;
    };
    for (int step = 0; step < kSteps; step++) {
        const int on = static_cast<int>(rng() % 2), op = static_cast<int>(rng() % 11);
        const std::string p = path(), q = path();
        const std::string data(rng() % 64, static_cast<char>('A' + rng() % 26));
        const off_t off = rng() % 96, len = rng() % 128;
        auto apply = [&](const std::string &root) -> std::string {
            const std::string P = root + p, Q = root + q;
            switch (op) {
            case 0:
            case 1: {
                int fd = open(P.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | (op == 1 ? O_EXCL : 0), 0644);
                if (fd < 0)
                    return errtext(-1);
                ssize_t n = pwrite(fd, data.data(), data.size(), off);
                std::string r = n < 0 ? errtext(-1) : std::to_string(n);
                close(fd);
                return r;
            }
            case 2:
                return errtext(truncate(P.c_str(), len));
            case 3:
            case 4:
                return errtext(mkdir(P.c_str(), 0755));
            case 5:
                return errtext(rmdir(P.c_str()));
            case 6:
                return errtext(unlink(P.c_str()));
            case 7:
            case 8:
                return errtext(rename(P.c_str(), Q.c_str()));
            case 9:
                return errtext(link(P.c_str(), Q.c_str()));
            default:
                // Relative, so that it resolves inside the tree.
                return errtext(symlink(q.c_str() + 1, P.c_str()));
            }
        };
        const std::string got = apply(top[on]), want = apply(ref);
        trail.push_back(std::to_string(step) + " host" + std::to_string(on + 1) + " op" + std::to_string(op) + " " +
                        p + " " + q + " -> " + got);
        if (trail.size() > 30)
            trail.erase(trail.begin());
        ASSERT_EQ(want, got) << why();
        // The other host learns of a change from the manager's notice, which
        // may come just after the step's answer: wait for it.
        for (int o = 0; o < 2; o++)
            for (const std::string &x : {p, q}) {
                const std::string r = describe(ref + x);
                std::string seen;
                EXPECT_TRUE(wait_until([&] { return (seen = describe(top[o] + x)) == r; }, kWaitBound,
                                       "the path as on tmpfs"));
                ASSERT_EQ(r, seen) << "host" << o + 1 << " " << x << "\n" << why();
            }
        if (step % 100 == 99)
            for (int o = 0; o < 2; o++) {
                std::vector<std::string> a, b;
                walk(ref, "", &a);
                // A directory's listing follows the same notices.
                EXPECT_TRUE(wait_until([&] { return b.clear(), walk(top[o], "", &b), a == b; }, kWaitBound,
                                       "the tree as on tmpfs"));
                ASSERT_EQ(a, b) << "host" << o + 1 << "\n" << why();
            }
    }
    // Every open that revoked another host's went on once that host
    // answered: the manager never gave up waiting.
    EXPECT_EQ(std::string::npos, ReadWholeFile(dir + "/fsm.log").find("was not answered"))
        << ReadWholeFile(dir + "/fsm.log");
}

INSTANTIATE_TEST_SUITE_P(Seeds, RealTreeRandom, ::testing::Values(1u, 2u));

// Link counts as the names of a tree give them: a directory's is 2 and its
// subdirectories, a file's the number of its names. One line per entry
// whose count differs.
void count_links(const std::string &root, std::vector<std::string> *bad)
{
    struct Entry {
        std::string path;
        ino_t ino;
        nlink_t nlink;
        bool dir;
        nlink_t subdirs;
    };
    std::vector<Entry> all;
    std::map<ino_t, nlink_t> names;
    std::function<void(const std::string &)> visit = [&](const std::string &rel) {
        std::vector<std::string> entries;
        if (!names_in(root + rel, &entries))
            return;
        size_t self = all.size() - 1;
        for (const std::string &n : entries) {
            std::string r = rel + "/" + n;
            struct stat st{};
            if (lstat((root + r).c_str(), &st) != 0)
                continue;
            all.push_back({r, st.st_ino, st.st_nlink, S_ISDIR(st.st_mode), 0});
            names[st.st_ino]++;
            if (S_ISDIR(st.st_mode)) {
                all[self].subdirs++;
                visit(r);
            }
        }
    };
    struct stat top{};
    ASSERT_EQ(0, lstat(root.c_str(), &top));
    all.push_back({"", top.st_ino, top.st_nlink, true, 0});
    visit("");
    for (const Entry &e : all) {
        nlink_t want = e.dir ? 2 + e.subdirs : names[e.ino];
        if (e.nlink != want)
            bad->push_back(e.path + ": " + std::to_string(e.nlink) + " links, " + std::to_string(want) + " named");
    }
}

// Both hosts at once, each on its own thread, over the same few names: the
// manager puts their steps in one order, and afterwards both hosts read one
// tree whose link counts agree with its names, and both still serve.
TEST_F(RealTree, BothHostsAtOnceEndInOneTree)
{
    constexpr int kSteps = 800;
    ASSERT_EQ(0, mkdir((h[0]->mnt + "/t").c_str(), 0755));
    const std::string top[2] = {h[0]->mnt + "/t", h[1]->mnt + "/t"};
    auto run = [&](int on, uint32_t seed) {
        const char *names[] = {"a", "b", "c"};
        std::mt19937 rng(seed);
        auto path = [&] {
            std::string p = top[on];
            for (int i = 0, depth = 1 + static_cast<int>(rng() % 3); i < depth; i++)
                p += std::string("/") + names[rng() % 3];
            return p;
        };
        for (int step = 0; step < kSteps; step++) {
            const std::string p = path(), q = path();
            // Refusals are the order's outcome, not faults: only the end
            // state is checked.
            switch (rng() % 8) {
            case 0:
                (void)mkdir(p.c_str(), 0755);
                break;
            case 1:
                (void)rmdir(p.c_str());
                break;
            case 2: {
                int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    const std::string data(1 + rng() % 64, static_cast<char>('A' + rng() % 26));
                    (void)!write(fd, data.data(), data.size());
                    close(fd);
                }
                break;
            }
            case 3:
                (void)unlink(p.c_str());
                break;
            case 4:
                (void)rename(p.c_str(), q.c_str());
                break;
            case 5:
                (void)link(p.c_str(), q.c_str());
                break;
            case 6:
                (void)truncate(p.c_str(), rng() % 100);
                break;
            default: {
                struct stat st;
                (void)lstat(p.c_str(), &st);
            }
            }
        }
    };
    std::thread first(run, 0, 71u), second(run, 1, 72u);
    first.join();
    second.join();
    std::vector<std::string> a, b;
    EXPECT_TRUE(wait_until([&] { return a.clear(), b.clear(), walk(top[0], "", &a), walk(top[1], "", &b), a == b; },
                           kWaitBound, "one tree on both hosts"));
    ASSERT_EQ(a, b);
    for (int o = 0; o < 2; o++) {
        // Counts follow the other host's notices, which may still be on
        // their way.
        std::vector<std::string> bad;
        EXPECT_TRUE(wait_until([&] { return bad.clear(), count_links(top[o], &bad), bad.empty(); }, kWaitBound,
                               "link counts as the names give them"));
        EXPECT_TRUE(bad.empty()) << "host" << o + 1 << ":\n" << ::testing::PrintToString(bad);
        EXPECT_EQ(std::string::npos, h[o]->Log().find("ASSERTION")) << h[o]->Log();
    }
    // Opens on both hosts revoking each other's went on as each host
    // answered: the manager never gave up waiting.
    EXPECT_EQ(std::string::npos, ReadWholeFile(dir + "/fsm.log").find("was not answered"))
        << ReadWholeFile(dir + "/fsm.log");
}

// A link made on one host counts on the other, and so does its removal:
// the manager's notice carries the link count.
TEST_F(RealTree, TheLinkCountOfAFileLinkedOnTheOtherHost)
{
    const std::string f = "/f", g = "/g";
    int fd = open((h[0]->mnt + f).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, close(fd));
    struct stat st{};
    ASSERT_EQ(0, stat((h[1]->mnt + f).c_str(), &st));
    ASSERT_EQ(1u, st.st_nlink);
    auto nlink_on = [&](int o) {
        struct stat s{};
        return lstat((h[o]->mnt + f).c_str(), &s) == 0 ? s.st_nlink : 0;
    };
    ASSERT_EQ(0, link((h[1]->mnt + f).c_str(), (h[1]->mnt + g).c_str())) << strerror(errno);
    EXPECT_TRUE(wait_until([&] { return nlink_on(0) == 2; }, kWaitBound, "two links seen on host 1"));
    ASSERT_EQ(0, unlink((h[1]->mnt + g).c_str())) << strerror(errno);
    EXPECT_TRUE(wait_until([&] { return nlink_on(0) == 1; }, kWaitBound, "one link seen on host 1"));
}

// A directory removed while both hosts hold it open has no links on
// either: the remover learns it from the manager's answer, the other host
// from its notice. Nothing is written back for it at its last close, and no
// name can be made in it.
TEST_F(RealTree, ADirectoryRemovedWhileOpenOnBothHostsHasNoLinks)
{
    ASSERT_EQ(0, mkdir((h[0]->mnt + "/x").c_str(), 0755));
    ASSERT_EQ(0, mkdir((h[0]->mnt + "/y").c_str(), 0755));
    int fd[2];
    for (int i = 0; i < 2; i++) {
        fd[i] = open((h[i]->mnt + "/x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd[i], 0) << strerror(errno);
    }
    // A name moved through it changes its times on host 1 first.
    int f = open((h[0]->mnt + "/x/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0) << strerror(errno);
    ASSERT_EQ(0, close(f));
    ASSERT_EQ(0, rename((h[0]->mnt + "/x/f").c_str(), (h[0]->mnt + "/y/f").c_str())) << strerror(errno);
    ASSERT_EQ(0, rmdir((h[0]->mnt + "/x").c_str())) << strerror(errno);
    auto nlink_of = [](int d) {
        struct stat s{};
        return fstat(d, &s) == 0 ? static_cast<long>(s.st_nlink) : -errno;
    };
    EXPECT_EQ(0, nlink_of(fd[0])) << "on the host that removed it";
    EXPECT_TRUE(wait_until([&] { return nlink_of(fd[1]) == 0; }, kWaitBound, "no links seen on host 2"))
        << nlink_of(fd[1]);
    for (int i = 0; i < 2; i++) {
        errno = 0;
        EXPECT_EQ(-1, openat(fd[i], "g", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) << "host " << i + 1;
        EXPECT_EQ(ENOENT, errno) << "host " << i + 1;
        ASSERT_EQ(0, close(fd[i]));
    }
    // The last close went by without asking the manager about it.
    ASSERT_EQ(0, unlink((h[0]->mnt + "/y/f").c_str()));
    ASSERT_EQ(0, rmdir((h[0]->mnt + "/y").c_str()));
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(std::string::npos, h[i]->Log().find("Error on cookie")) << h[i]->Log();
}

}  // namespace
