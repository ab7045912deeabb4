// Two hosts with one file open at the same time, through real mounts: writes
// from both into the same blocks, appends from both, and a reader that stays
// open on one host while the other rewrites. Every write acknowledged to its
// caller must be in the file, every read must return what the file holds,
// and an append answers with the count it wrote.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::Pattern;
using rm::FirstDifference;
using rm::RealMount;
using rm::ReadFile;

// A descriptor closed at scope end unless the test closed it itself.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    int Close()
    {
        int rc = close(fd);
        fd = -1;
        return rc;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

class RealShare : public RealMount {
protected:
    Host *hosts[2] = {};

    // Both hosts mounted, each with a small buffer cache (quick to set up;
    // it still holds every file here whole, so caching shows).
    bool MountBoth()
    {
        for (int i = 0; i < 2; i++)
            hosts[i] = MountedHostWith(i + 1, SmallCache(1));
        return hosts[0] != nullptr && hosts[1] != nullptr;
    }
    std::string On(int host, const char *name) const { return hosts[host]->mnt + "/" + name; }

    // The file made on host 1 with `data`, written back and closed.
    void Make(const char *name, const std::vector<char> &data)
    {
        Fd f(open(On(0, name).c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644));
        ASSERT_GE(f.fd, 0) << strerror(errno);
        ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(f.fd, data.data(), data.size(), 0)) << strerror(errno);
        ASSERT_EQ(0, fsync(f.fd)) << strerror(errno);
        ASSERT_EQ(0, f.Close());
    }

    // The file as each host reads it once both have closed it.
    void ExpectBothRead(const char *name, const std::vector<char> &want)
    {
        for (int h = 0; h < 2; h++)
            EXPECT_EQ("equal", FirstDifference(want, ReadFile(On(h, name)))) << "the file read on host " << h + 1;
    }
};

// Host 1 writes a file and keeps it open; host 2 opens it for writing too.
// They take turns writing whole and partial blocks, sometimes the same
// block, and after each write the other host reads the bytes around it.
TEST_F(RealShare, OverlappingWriteOpensKeepEveryWriteOfBothHosts)
{
    ASSERT_TRUE(MountBoth());
    constexpr size_t kSize = 4 * 4096;
    std::vector<char> ref = Pattern(kSize, 1);
    Fd h1(open(On(0, "f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
    ASSERT_GE(h1.fd, 0) << strerror(errno);
    // Buffered on host 1 while it is the file's only user.
    ASSERT_EQ(static_cast<ssize_t>(kSize), pwrite(h1.fd, ref.data(), kSize, 0)) << strerror(errno);
    Fd h2(open(On(1, "f").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(h2.fd, 0) << strerror(errno);
    int fds[2] = {h1.fd, h2.fd};
    const struct {
        int host;
        size_t off, len;
    } writes[] = {
        {1, 0, 4096},       // host 2: block 0
        {0, 4096, 4096},    // host 1: block 1
        {1, 100, 50},       // inside one sector, then its neighbour from the other host
        {0, 150, 50},
        {1, 4000, 200},     // across a block boundary
        {0, 8190, 10},
        {1, 12000, 3000},   // the last two blocks, partly
        {0, 12100, 1},      // one byte inside what host 2 just wrote
        {1, 511, 2},        // across a sector boundary
        {0, 0, kSize},      // everything
        {1, 5000, 3},
    };
    uint32_t seed = 10;
    for (const auto &w : writes) {
        SCOPED_TRACE("host " + std::to_string(w.host + 1) + " writes " + std::to_string(w.len) + " at " +
                     std::to_string(w.off));
        std::vector<char> data = Pattern(w.len, seed++);
        memcpy(ref.data() + w.off, data.data(), w.len);
        ASSERT_EQ(static_cast<ssize_t>(w.len), pwrite(fds[w.host], data.data(), w.len, static_cast<off_t>(w.off)))
            << strerror(errno);
        // The other host reads what was written, with its neighbours.
        size_t from = w.off >= 600 ? w.off - 600 : 0, to = std::min(kSize, w.off + w.len + 600);
        std::vector<char> got(to - from);
        ASSERT_EQ(static_cast<ssize_t>(got.size()), pread(fds[1 - w.host], got.data(), got.size(),
                                                           static_cast<off_t>(from)));
        ASSERT_EQ("equal", FirstDifference(std::vector<char>(ref.begin() + static_cast<long>(from),
                                                             ref.begin() + static_cast<long>(to)),
                                           got))
            << "as the other host reads it (from " << from << ")";
    }
    EXPECT_EQ(0, h2.Close()) << strerror(errno);
    EXPECT_EQ(0, h1.Close()) << strerror(errno);
    ExpectBothRead("f", ref);
}

// One 64-byte record of host h (from 0), numbered i.
constexpr size_t kRecord = 64;
std::string Record(int h, int i)
{
    char head[32];
    int n = snprintf(head, sizeof head, "host %d record %05d ", h + 1, i);
    std::string rec(head, static_cast<size_t>(n));
    rec.resize(kRecord - 1, '.');
    return rec + "\n";
}

// Appends records [from, to) of host h through fd, under a whole-file lock
// when asked: 0, 1 when an append answered another count, 2 on a failure.
int Append(int h, int fd, int from, int to, bool lock)
{
    int wrong = 0;
    for (int i = from; i < to; i++) {
        std::string rec = Record(h, i);
        if (lock && flock(fd, LOCK_EX) != 0) {
            fprintf(stderr, "host %d: flock: %s\n", h + 1, strerror(errno));
            return 2;
        }
        ssize_t got = write(fd, rec.data(), kRecord);
        if (got != static_cast<ssize_t>(kRecord) && wrong++ == 0)
            fprintf(stderr, "host %d record %d: write answered %zd (%s)\n", h + 1, i, got, strerror(errno));
        if (lock && (fsync(fd) != 0 || flock(fd, LOCK_UN) != 0)) {
            fprintf(stderr, "host %d: fsync or unlock: %s\n", h + 1, strerror(errno));
            return 2;
        }
    }
    return wrong != 0 ? 1 : 0;
}

// Both hosts append 64-byte records to one file open with O_APPEND on each:
// taking turns from one process, and from a process per host each under a
// whole-file lock (a lock's owner is its process). Every append answers
// 64, and every record is in the file once.
TEST_F(RealShare, AppendsFromBothHostsKeepAndCountEveryRecord)
{
    ASSERT_TRUE(MountBoth());
    constexpr int kEach = 150;
    for (const char *name : {"turns", "locked"}) {
        SCOPED_TRACE(name);
        const bool locked = name[0] == 'l';
        Make(name, {});
        auto appender = [&](int h) {
            Fd f(open(On(h, name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            if (f.fd < 0)
                return 2;
            int rc = Append(h, f.fd, 0, kEach, true);
            return f.Close() != 0 ? 2 : rc;
        };
        if (locked) {
            pid_t pids[2];
            for (int h = 0; h < 2; h++) {
                pids[h] = fork();
                if (pids[h] == 0)
                    _exit(appender(h));
                ASSERT_GT(pids[h], 0);
            }
            for (int h = 0; h < 2; h++)
                EXPECT_EQ(0, rm::Reap(pids[h], std::chrono::minutes(5)))
                    << "host " << h + 1 << "'s appender (1: a wrong count, 2: a failure)";
        } else {
            Fd f1(open(On(0, name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            Fd f2(open(On(1, name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            ASSERT_GE(f1.fd, 0) << strerror(errno);
            ASSERT_GE(f2.fd, 0) << strerror(errno);
            for (int i = 0; i < kEach; i++) {
                ASSERT_EQ(0, Append(0, f1.fd, i, i + 1, false)) << "record " << i;
                ASSERT_EQ(0, Append(1, f2.fd, i, i + 1, false)) << "record " << i;
            }
            EXPECT_EQ(0, f1.Close());
            EXPECT_EQ(0, f2.Close());
        }
        for (int h = 0; h < 2; h++) {
            std::vector<char> log = ReadFile(On(h, name));
            EXPECT_EQ(2 * kEach * kRecord, log.size()) << "on host " << h + 1;
            std::set<std::string> seen;
            for (size_t at = 0; at + kRecord <= log.size(); at += kRecord)
                seen.insert(std::string(log.data() + at, kRecord));
            size_t whole = 0;
            for (int i = 0; i < kEach; i++)
                whole += seen.count(Record(0, i)) + seen.count(Record(1, i));
            EXPECT_EQ(static_cast<size_t>(2 * kEach), whole) << "records read on host " << h + 1;
        }
    }
    // Host 2 cuts the file; host 1's next append lands at the new end and
    // still answers its count.
    Fd f1(open(On(0, "turns").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(f1.fd, 0) << strerror(errno);
    ASSERT_EQ(0, truncate(On(1, "turns").c_str(), 10 * kRecord)) << strerror(errno);
    ASSERT_EQ(0, Append(0, f1.fd, kEach, kEach + 1, false));
    EXPECT_EQ(0, f1.Close());
    std::vector<char> log = ReadFile(On(1, "turns"));
    ASSERT_EQ(11 * kRecord, log.size());
    EXPECT_EQ(Record(0, kEach), std::string(log.data() + 10 * kRecord, kRecord));
}

// Both hosts keep the file open for writing and write records of their own
// into the same blocks, then sync: every record is in the file. Records
// smaller than a sector take turns, as the two hosts' read-modify-write of
// one sector cannot overlap; whole sectors are written at the same time.
TEST_F(RealShare, DisjointRecordsInTheSameBlocksSurviveBothSyncs)
{
    ASSERT_TRUE(MountBoth());
    const struct {
        const char *name;
        size_t record;
        bool turns;
    } cases[] = {
        {"sub", 64, true},
        {"sectors", 512, false},
    };
    constexpr size_t kSize = 8 * 4096;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": records of " + std::to_string(c.record));
        std::vector<char> ref = Pattern(kSize, 20);
        Make(c.name, ref);
        const size_t n = kSize / c.record;
        // Record i belongs to host i % 2; each host writes its own in a
        // shuffled order.
        std::vector<size_t> order[2];
        for (size_t i = 0; i < n; i++)
            order[i % 2].push_back(i);
        std::mt19937 gen(30);
        for (auto &o : order)
            std::shuffle(o.begin(), o.end(), gen);
        for (size_t i = 0; i < n; i++) {
            std::vector<char> rec = Pattern(c.record, static_cast<uint32_t>(1000 + i));
            memcpy(ref.data() + i * c.record, rec.data(), c.record);
        }
        std::atomic<int> turn{0}, failures{0};
        std::string problem[2];
        auto writer = [&](int h) {
            Fd f(open(On(h, c.name).c_str(), O_RDWR | O_CLOEXEC));
            if (f.fd < 0) {
                failures++;
                problem[h] = std::string("open: ") + strerror(errno);
                return;
            }
            for (size_t k = 0; k < order[h].size(); k++) {
                size_t i = order[h][k];
                std::vector<char> rec = Pattern(c.record, static_cast<uint32_t>(1000 + i));
                if (c.turns && !wait_until([&] { return turn.load() == h || failures.load() != 0; }))
                    failures++;
                if (failures.load() != 0)
                    return;
                if (pwrite(f.fd, rec.data(), c.record, static_cast<off_t>(i * c.record)) !=
                    static_cast<ssize_t>(c.record)) {
                    failures++;
                    problem[h] = "record " + std::to_string(i) + ": " + strerror(errno);
                }
                turn = 1 - h;
            }
            if (fsync(f.fd) != 0) {
                failures++;
                problem[h] = std::string("fsync: ") + strerror(errno);
            }
            if (f.Close() != 0)
                failures++;
        };
        std::thread t1(writer, 0), t2(writer, 1);
        t1.join();
        t2.join();
        ASSERT_EQ(0, failures.load()) << problem[0] << " / " << problem[1];
        ExpectBothRead(c.name, ref);
    }
}

// A reader stays open on host 2 while host 1 rewrites parts of the file,
// some rounds closing after the write, others keeping the file open: after
// each rewrite the reader reads the whole file as it now is.
TEST_F(RealShare, AReaderKeptOpenSeesEachRewriteOfTheOtherHost)
{
    ASSERT_TRUE(MountBoth());
    constexpr size_t kSize = 3 * 4096 + 100;
    constexpr int kRounds = 30;
    std::vector<char> ref = Pattern(kSize, 40);
    Make("r", ref);
    Fd reader(open(On(1, "r").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(reader.fd, 0) << strerror(errno);
    std::vector<char> got(kSize + 1);
    ASSERT_EQ(static_cast<ssize_t>(kSize), pread(reader.fd, got.data(), got.size(), 0));
    std::mt19937 gen(41);
    int kept = -1;
    std::unique_ptr<int, void (*)(int *)> closer(&kept, [](int *p) {
        if (*p >= 0)
            close(*p);
    });
    for (int r = 0; r < kRounds; r++) {
        SCOPED_TRACE("round " + std::to_string(r));
        if (kept < 0) {
            kept = open(On(0, "r").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(kept, 0) << strerror(errno);
        }
        size_t off = gen() % kSize, len = 1 + gen() % (kSize - off);
        std::vector<char> data = Pattern(len, static_cast<uint32_t>(100 + r));
        memcpy(ref.data() + off, data.data(), len);
        ASSERT_EQ(static_cast<ssize_t>(len), pwrite(kept, data.data(), len, static_cast<off_t>(off)))
            << strerror(errno);
        if (r % 2 == 0) {
            ASSERT_EQ(0, close(kept)) << strerror(errno);
            kept = -1;
        }
        ASSERT_EQ(static_cast<ssize_t>(kSize), pread(reader.fd, got.data(), got.size(), 0));
        ASSERT_EQ("equal", FirstDifference(ref, std::vector<char>(got.begin(), got.begin() + kSize)))
            << "host 1 wrote " << len << " at " << off;
    }
}

// Times set on one host stay, on both hosts, through an fsync with nothing
// to write (on either host) and through a change of mode, which moves the
// change time only, to the same value on both hosts.
TEST_F(RealShare, TimesSetOnOneHostOutliveAnEmptyFsyncAndAChangeOfMode)
{
    ASSERT_TRUE(MountBoth());
    const timespec t[2] = {{1111111111, 111}, {1222222222, 222}};
    auto same = [](const timespec &x, const timespec &y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    struct Case {
        const char *name;
        int host;     // the host that syncs or changes the mode
        bool chmod;
    };
    for (const Case &c : {Case{"s1", 0, false}, Case{"s2", 1, false}, Case{"m1", 0, true}, Case{"m2", 1, true}}) {
        SCOPED_TRACE(c.name);
        Make(c.name, Pattern(1000, 1));
        ASSERT_EQ(0, utimensat(AT_FDCWD, On(0, c.name).c_str(), t, 0)) << strerror(errno);
        struct stat st{};
        ASSERT_EQ(0, stat(On(1, c.name).c_str(), &st)) << strerror(errno);   // cached on the other host
        if (c.chmod) {
            ASSERT_EQ(0, chmod(On(c.host, c.name).c_str(), 0600)) << strerror(errno);
        } else {
            Fd f(open(On(c.host, c.name).c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_GE(f.fd, 0) << strerror(errno);
            ASSERT_EQ(0, fsync(f.fd)) << strerror(errno);
            ASSERT_EQ(0, f.Close());
        }
        struct stat here{};
        ASSERT_EQ(0, stat(On(c.host, c.name).c_str(), &here)) << strerror(errno);
        struct stat there{};
        EXPECT_TRUE(wait_until(
            [&] {
                return stat(On(1 - c.host, c.name).c_str(), &there) == 0 && (there.st_mode & 07777) == (here.st_mode & 07777) &&
                       same(there.st_ctim, here.st_ctim);
            },
            kWaitBound, "the change on the other host"))
            << "change time " << here.st_ctim.tv_sec << "." << here.st_ctim.tv_nsec << " against "
            << there.st_ctim.tv_sec << "." << there.st_ctim.tv_nsec;
        for (const struct stat *s : {&here, &there})
            EXPECT_TRUE(same(s->st_mtim, t[1])) << (s == &here ? "this" : "the other") << " host: modification time "
                                                << s->st_mtim.tv_sec << "." << s->st_mtim.tv_nsec;
    }
}

}  // namespace
