// Ordinary (buffered) file I/O through a real mount: the client's buffer
// cache behind the kernel's system calls, checked against what was written,
// by our own programs and by outside ones.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <memory>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::Pattern;
using rm::FirstDifference;
using rm::RealMount;
using rm::ReadFile;

bool WriteFile(const std::string &path, const std::vector<char> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// One random step on an open file, checked against the reference copy and
// applied to it: writes and reads (45% each) of up to kMaxLen bytes below
// kMaxSize, truncates (7%) and syncs (3%). counts: writes, reads, truncates,
// syncs. Seeded by the caller, so a failure repeats.
constexpr size_t kMaxSize = 192 * 1024, kMaxLen = 9000;
::testing::AssertionResult RandomStep(int fd, std::mt19937 &gen, std::vector<char> &ref, std::vector<char> &buf,
                                      int counts[4])
{
    auto below = [&](size_t n) { return static_cast<size_t>(gen() % n); };
    size_t pick = below(100);
    if (pick < 45) {
        size_t len = 1 + below(kMaxLen), off = below(kMaxSize - len);
        for (size_t i = 0; i < len; i++)
            buf[i] = static_cast<char>(gen());
        if (off + len > ref.size())
            ref.resize(off + len, 0);
        memcpy(ref.data() + off, buf.data(), len);
        counts[0]++;
        if (pwrite(fd, buf.data(), len, static_cast<off_t>(off)) != static_cast<ssize_t>(len))
            return ::testing::AssertionFailure() << "write " << len << " at " << off << ": " << strerror(errno);
    } else if (pick < 90) {
        size_t len = 1 + below(kMaxLen), off = below(kMaxSize);
        ssize_t want = off >= ref.size() ? 0 : static_cast<ssize_t>(std::min(len, ref.size() - off));
        counts[1]++;
        ssize_t got = pread(fd, buf.data(), len, static_cast<off_t>(off));
        if (got != want)
            return ::testing::AssertionFailure() << "read " << len << " at " << off << ": " << got << " bytes, not "
                                                 << want << " (" << strerror(errno) << ")";
        if (memcmp(buf.data(), ref.data() + off, static_cast<size_t>(want)) != 0)
            return ::testing::AssertionFailure() << "read " << len << " at " << off << ": other bytes";
    } else if (pick < 97) {
        size_t size = below(kMaxSize);
        ref.resize(size, 0);
        counts[2]++;
        if (ftruncate(fd, static_cast<off_t>(size)) != 0)
            return ::testing::AssertionFailure() << "truncate to " << size << ": " << strerror(errno);
    } else {
        counts[3]++;
        if (((pick & 1) ? fsync(fd) : fdatasync(fd)) != 0)
            return ::testing::AssertionFailure() << "sync: " << strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

class RealIO : public RealMount {
protected:
    // A 1 MiB buffer cache, so that the files below do not fit in it.
    Host *Mount(int n = 1) { return MountedHostWith(n, SmallCache(1)); }
};

// cp in and out with the file larger than the buffer cache, then writes
// that are not whole blocks: in the middle, past the end (appends), and a
// private mapping of what the file holds.
TEST_F(RealIO, BufferedReadWriteKeepsTheBytes)
{
    Host *h = Mount();
    ASSERT_NE(nullptr, h);
    const std::string src = dir + "/src", back = dir + "/back", f = h->mnt + "/f";
    std::vector<char> want = Pattern((6u << 20) + 1234, 7);
    ASSERT_TRUE(WriteFile(src, want));
    std::string out;
    ASSERT_EQ(0, RunShell("cp " + src + " " + f + " && cp " + f + " " + back, &out)) << out;
    EXPECT_EQ("equal", FirstDifference(want, ReadFile(back))) << "copied in and out";

    int fd = open(f.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct {
        const char *what;
        size_t off, len;
    } writes[] = {
        {"inside one block", (3u << 20) + 777, 5000},
        {"across a cache buffer's end", (1u << 20) - 100, 300},
        {"a single byte", 4095, 1},
        {"past the end, leaving a hole", want.size() + 10000, 4321},
    };
    uint32_t seed = 100;
    for (auto &w : writes) {
        std::vector<char> data = Pattern(w.len, seed++);
        if (w.off + w.len > want.size())
            want.resize(w.off + w.len, 0);
        memcpy(want.data() + w.off, data.data(), w.len);
        EXPECT_EQ(static_cast<ssize_t>(w.len), pwrite(fd, data.data(), w.len, static_cast<off_t>(w.off)))
            << w.what << ": " << strerror(errno);
        std::vector<char> got(w.len + 2);
        size_t at = w.off > 0 ? w.off - 1 : 0;
        ASSERT_EQ(static_cast<ssize_t>(std::min(got.size(), want.size() - at)),
                  pread(fd, got.data(), got.size(), static_cast<off_t>(at)))
            << w.what;
        EXPECT_EQ(0, memcmp(got.data(), want.data() + at, std::min(got.size(), want.size() - at))) << w.what;
    }
    EXPECT_EQ(0, close(fd));

    fd = open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (size_t i = 0; i < 20; i++) {
        std::vector<char> data = Pattern(1 + i * 997, seed++);
        want.insert(want.end(), data.begin(), data.end());
        ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size())) << strerror(errno);
    }
    EXPECT_EQ(0, close(fd));
    EXPECT_EQ("equal", FirstDifference(want, ReadFile(f))) << "after the writes and appends";

    // A private mapping reads what the file holds.
    fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *map = mmap(nullptr, want.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(MAP_FAILED, map) << strerror(errno);
    EXPECT_EQ(0, memcmp(map, want.data(), want.size()));
    munmap(map, want.size());
    EXPECT_EQ(0, close(fd));

    // What the second host reads is what the first wrote and synced.
    fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, fsync(fd)) << strerror(errno);
    EXPECT_EQ(0, close(fd));
    Host *b = Mount(2);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ("equal", FirstDifference(want, ReadFile(b->mnt + "/f"))) << "read on another host";
}

// Random writes, reads, truncates and syncs on one file, each checked
// against a copy kept in memory: seeded, so a failure repeats.
TEST_F(RealIO, RandomOperationsMatchAReferenceFile)
{
    Host *h = Mount();
    ASSERT_NE(nullptr, h);
    constexpr uint32_t kSeed = 4601;
    constexpr int kOps = 50000;
    std::mt19937 gen(kSeed);
    std::vector<char> ref;
    int fd = open((h->mnt + "/x").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Closed also when a step fails, so that the host can unmount.
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *p) {
        if (*p >= 0)
            close(*p);
    });
    std::vector<char> buf(kMaxLen);
    int counts[4] = {};
    for (int op = 0; op < kOps; op++)
        ASSERT_TRUE(RandomStep(fd, gen, ref, buf, counts)) << "op " << op;
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(static_cast<off_t>(ref.size()), st.st_size);
    EXPECT_EQ(0, close(fd));
    fd = -1;
    EXPECT_EQ("equal", FirstDifference(ref, ReadFile(h->mnt + "/x"))) << "the whole file at the end";
    EXPECT_GT(counts[2], 0);
    EXPECT_GT(counts[3], 0);
}

// Outside programs, each short: they must finish without an error of
// their own (fio also checks every block it wrote).
TEST_F(RealIO, OutsideProgramsRunClean)
{
    struct {
        const char *tool;
        std::string args;
    } runs[] = {
        {"fio", "--name=verify --directory=@ --size=4m --bs=4k --rw=randrw --verify=crc32c --verify_fatal=1 "
                "--do_verify=1 --ioengine=psync --numjobs=2 --group_reporting"},
        {"fio", "--name=seq --directory=@ --size=8m --bs=64k --rw=write --verify=crc32c --verify_fatal=1 "
                "--ioengine=psync --end_fsync=1"},
        {"dbench", "-D @ -t 5 -c /usr/share/dbench/client.txt 2"},
        // --hdd writes and reads files it removed while open.
        {"stress-ng", "--temp-path @ --dentry 1 --dentries 200 --dir 1 --dir-dirs 100 --rename 1 --hdd 1 "
                      "--hdd-bytes 4m -t 5s"},
    };
    Host *h = nullptr;
    int ran = 0;
    for (auto &r : runs) {
        if (!HaveTool(r.tool))
            continue;
        if (h == nullptr) {
            h = Mount();
            ASSERT_NE(nullptr, h);
        }
        std::string args = r.args;
        std::string work = h->mnt + "/" + r.tool + std::to_string(ran);
        ASSERT_EQ(0, mkdir(work.c_str(), 0777));
        for (size_t at; (at = args.find('@')) != std::string::npos;)
            args.replace(at, 1, work);
        std::string out;
        EXPECT_EQ(0, RunShell(std::string(r.tool) + " " + args + " </dev/null", &out)) << r.tool << " " << args
                                                                                      << "\n" << out;
        ran++;
    }
    if (ran == 0)
        GTEST_SKIP() << "none of fio, dbench, stress-ng is installed";
}

// Two hosts, each with a client of its own, take turns on one file. Each
// turn opens the file on one host, first checks all of it against the
// reference (what the other host wrote must be read, nothing this host
// cached before may linger), then runs random writes, reads, truncates and
// syncs, and closes it. The manager revokes the other host's open at each
// turn: that host writes back what it buffered and drops what it cached.
TEST_F(RealIO, TwoHostsTakingTurnsOnOneFileMatchAReferenceFile)
{
    Host *hosts[2] = {Mount(1), Mount(2)};
    ASSERT_NE(nullptr, hosts[0]);
    ASSERT_NE(nullptr, hosts[1]);
    constexpr uint32_t kSeed = 4602;
    constexpr int kTurns = 40, kOpsPerTurn = 100;
    std::mt19937 gen(kSeed);
    std::vector<char> ref, buf(kMaxSize + 1);
    int counts[4] = {};
    int fd = -1;
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *p) {
        if (*p >= 0)
            close(*p);
    });
    for (int turn = 0; turn < kTurns; turn++) {
        Host *h = hosts[turn % 2];
        SCOPED_TRACE("turn " + std::to_string(turn) + " on host " + std::to_string(turn % 2 + 1));
        fd = open((h->mnt + "/shared").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(0, fstat(fd, &st));
        ASSERT_EQ(static_cast<off_t>(ref.size()), st.st_size);
        ASSERT_EQ(static_cast<ssize_t>(ref.size()), pread(fd, buf.data(), buf.size(), 0));
        ASSERT_EQ("equal", FirstDifference(ref, std::vector<char>(buf.begin(), buf.begin() + ref.size())))
            << "the file as the turn begins";
        for (int op = 0; op < kOpsPerTurn; op++)
            ASSERT_TRUE(RandomStep(fd, gen, ref, buf, counts)) << "op " << op;
        ASSERT_EQ(0, close(fd)) << strerror(errno);
        fd = -1;
    }
    for (Host *h : hosts)
        EXPECT_EQ("equal", FirstDifference(ref, ReadFile(h->mnt + "/shared"))) << "the whole file on " << h->mnt;
}

}  // namespace
