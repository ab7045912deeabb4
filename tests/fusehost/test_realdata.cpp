// Every byte through the real mount on disks whose free blocks hold earlier
// bytes: random workloads of buffered and direct descriptors, truncates,
// preallocations and copy ranges against a reference copy, and the bytes
// that an fsync alone must leave on the disk files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "extapi/zrapi.h"
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::Pattern;
using rm::FirstDifference;
using rm::RealMount;
using rm::ReadFile;

constexpr uint64_t kDataStart = 1048576;     // the volume header lies before

// What a stale byte on the disks looks like: never zero, so that a block
// handed out without being cleared shows at once.
inline char StaleByte(uint64_t at) { return static_cast<char>(0x80 | ((at >> 9) & 0x7f)); }

// Page-aligned memory, as O_DIRECT callers use.
struct Aligned {
    char *p;
    explicit Aligned(size_t n) : p(static_cast<char *>(aligned_alloc(4096, (n + 4095) & ~size_t{4095}))) {}
    ~Aligned() { free(p); }
    Aligned(const Aligned &) = delete;
    Aligned &operator=(const Aligned &) = delete;
};

// Random steps on one file through two descriptors, a plain one and an
// O_DIRECT one, checked against a reference copy after every read and
// applied to it. Seeded by the caller, so a failure repeats; the last steps
// are kept for the failure's message.
class Workload {
public:
    static constexpr size_t kMaxSize = 256 * 1024, kMaxLen = 9000, kMaxDirect = 24 * 1024;
    enum Op { kWrite, kDirectWrite, kRead, kDirectRead, kTruncate, kPrealloc, kCopy, kSync, kReopen, kOps };
    int counts[kOps] = {};

    // How often each kind of step comes, in parts of the sum: the costly
    // ones (direct writes, copies, truncates, syncs) less often.
    static constexpr std::array<int, kOps> kMix = {22, 10, 24, 12, 6, 6, 6, 5, 3};

    Workload(const std::string &path, uint32_t seed) : path_(path), gen_(seed), pool_(kPool), buf_(kMaxSize + kMaxLen)
    {
        for (auto &c : pool_)
            c = static_cast<char>(gen_());
    }
    ~Workload() { Close(); }

    ::testing::AssertionResult Open()
    {
        for (int i = 0; i < 2; i++)
            if (fd_[i] < 0 && !Reopen(i))
                return ::testing::AssertionFailure() << "open " << path_ << ": " << strerror(errno);
        return ::testing::AssertionSuccess();
    }
    // Both descriptors closed: 0, or the first close's errno.
    int Close()
    {
        int rc = 0;
        for (int &fd : fd_)
            if (fd >= 0) {
                if (close(fd) != 0 && rc == 0)
                    rc = errno;
                fd = -1;
            }
        return rc;
    }
    std::vector<char> &ref() { return ref_; }
    // The last steps, oldest first.
    std::string History() const
    {
        std::string s;
        for (auto &h : history_)
            s += "  " + h + "\n";
        return s;
    }

    ::testing::AssertionResult Step()
    {
        int sum = 0;
        for (int m : kMix)
            sum += m;
        int pick = static_cast<int>(Below(static_cast<size_t>(sum)));
        int op = 0;
        while (pick >= kMix[op])
            pick -= kMix[op++];
        counts[op]++;
        switch (op) {
        case kWrite:
            return Write(fd_[0], Below(kMaxSize - 1), 1 + Below(kMaxLen), "write");
        case kDirectWrite: {
            // Sector-aligned or not, as programs using O_DIRECT here may do.
            bool aligned = Below(4) != 0;
            size_t off = Below(kMaxSize - kMaxDirect), len = 1 + Below(kMaxDirect);
            if (aligned) {
                off &= ~size_t{511};
                len = (len + 511) & ~size_t{511};
            }
            return Write(fd_[1], off, len, aligned ? "direct write, aligned" : "direct write");
        }
        case kRead:
            return Read(fd_[0], Below(kMaxSize), 1 + Below(kMaxLen), "read");
        case kDirectRead: {
            bool aligned = Below(4) != 0;
            size_t off = Below(kMaxSize), len = 1 + Below(kMaxDirect);
            if (aligned) {
                off &= ~size_t{511};
                len = (len + 511) & ~size_t{511};
            }
            return Read(fd_[1], off, len, aligned ? "direct read, aligned" : "direct read");
        }
        case kTruncate: {
            // Down more often than up, so that blocks are given back and taken again.
            size_t size = Below(3) != 0 ? Below(ref_.size() + 1) : Below(kMaxSize);
            Note("truncate to " + std::to_string(size));
            ref_.resize(size, 0);
            if (ftruncate(fd_[Below(2)], static_cast<off_t>(size)) != 0)
                return Fail() << "truncate: " << strerror(errno);
            return ::testing::AssertionSuccess();
        }
        case kPrealloc: {
            size_t off = Below(kMaxSize - 1), len = 1 + Below(std::min(kMaxSize - off, size_t{64 * 1024}));
            bool keep = Below(2) != 0;
            Note(std::string(keep ? "preallocate, keeping the size, " : "preallocate ") + std::to_string(len) +
                 " at " + std::to_string(off));
            if (!keep && off + len > ref_.size())
                ref_.resize(off + len, 0);
            if (fallocate(fd_[Below(2)], keep ? FALLOC_FL_KEEP_SIZE : 0, static_cast<off_t>(off),
                          static_cast<off_t>(len)) != 0)
                return Fail() << "fallocate: " << strerror(errno);
            return ::testing::AssertionSuccess();
        }
        case kCopy:
            return Copy();
        case kSync: {
            int which = static_cast<int>(Below(2));
            bool data = Below(2) != 0;
            Note(std::string(data ? "fdatasync" : "fsync") + (which ? " (direct)" : ""));
            if ((data ? fdatasync(fd_[which]) : fsync(fd_[which])) != 0)
                return Fail() << "sync: " << strerror(errno);
            return ::testing::AssertionSuccess();
        }
        default: {
            int which = static_cast<int>(Below(2));
            Note(std::string("close and open again") + (which ? " (direct)" : ""));
            int rc = close(fd_[which]);
            fd_[which] = -1;
            if (rc != 0)
                return Fail() << "close: " << strerror(errno);
            if (!Reopen(which))
                return Fail() << "open: " << strerror(errno);
            return ::testing::AssertionSuccess();
        }
        }
    }

    // The whole file through the plain descriptor against the reference.
    ::testing::AssertionResult CheckAll(const char *when)
    {
        struct stat st;
        if (fstat(fd_[0], &st) != 0)
            return Fail() << "fstat: " << strerror(errno);
        if (st.st_size != static_cast<off_t>(ref_.size()))
            return Fail() << when << ": size " << st.st_size << ", not " << ref_.size();
        ssize_t got = pread(fd_[0], buf_.data(), buf_.size(), 0);
        if (got != static_cast<ssize_t>(ref_.size()))
            return Fail() << when << ": read " << got << " of " << ref_.size() << " bytes";
        std::string diff = FirstDifference(ref_, std::vector<char>(buf_.begin(), buf_.begin() + got));
        if (diff != "equal")
            return Fail() << when << ": " << diff;
        return ::testing::AssertionSuccess();
    }

private:
    std::string path_;
    std::mt19937 gen_;
    std::vector<char> ref_;
    // Written bytes are copied from a random place in a seeded pool: as
    // unlike earlier writes as fresh random bytes, at a fraction of the cost.
    static constexpr size_t kPool = 1 << 20;
    std::vector<char> pool_;
    Aligned io_{kMaxSize + kMaxLen};
    std::vector<char> buf_;
    int fd_[2] = {-1, -1};
    std::deque<std::string> history_;

    size_t Below(size_t n) { return static_cast<size_t>(gen_() % n); }
    void Note(const std::string &s)
    {
        history_.push_back(s);
        if (history_.size() > 12)
            history_.pop_front();
    }
    ::testing::AssertionResult Fail() { return ::testing::AssertionFailure() << History() << "  -> "; }
    bool Reopen(int which)
    {
        fd_[which] = open(path_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | (which ? O_DIRECT : 0), 0644);
        return fd_[which] >= 0;
    }

    ::testing::AssertionResult Write(int fd, size_t off, size_t len, const char *what)
    {
        Note(std::string(what) + " " + std::to_string(len) + " at " + std::to_string(off));
        memcpy(io_.p, pool_.data() + Below(kPool - len), len);
        if (off + len > ref_.size())
            ref_.resize(off + len, 0);
        memcpy(ref_.data() + off, io_.p, len);
        ssize_t n = pwrite(fd, io_.p, len, static_cast<off_t>(off));
        if (n != static_cast<ssize_t>(len))
            return Fail() << what << ": " << n << " (" << strerror(errno) << ")";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Read(int fd, size_t off, size_t len, const char *what)
    {
        Note(std::string(what) + " " + std::to_string(len) + " at " + std::to_string(off));
        ssize_t want = off >= ref_.size() ? 0 : static_cast<ssize_t>(std::min(len, ref_.size() - off));
        ssize_t got = pread(fd, io_.p, len, static_cast<off_t>(off));
        if (got != want)
            return Fail() << what << ": " << got << " bytes, not " << want << " (" << strerror(errno) << ")";
        if (got <= 0 || memcmp(io_.p, ref_.data() + off, static_cast<size_t>(got)) == 0)
            return ::testing::AssertionSuccess();
        for (ssize_t i = 0; i < got; i++)
            if (io_.p[i] != ref_[off + static_cast<size_t>(i)])
                return Fail() << what << ": byte " << off + static_cast<size_t>(i) << " is "
                              << (static_cast<int>(io_.p[i]) & 0xff) << ", not "
                              << (static_cast<int>(ref_[off + static_cast<size_t>(i)]) & 0xff);
        return ::testing::AssertionSuccess();
    }

    // A range of the file copied over another range of it that does not
    // overlap it, by either descriptor.
    ::testing::AssertionResult Copy()
    {
        size_t len = 1 + Below(kMaxLen * 2), src = Below(kMaxSize - len), dst = Below(kMaxSize - len);
        if (src < dst + len && dst < src + len)
            dst = src + len <= kMaxSize - len ? src + len : (src >= len ? src - len : 0);
        if (src < dst + len && dst < src + len)
            return ::testing::AssertionSuccess();
        int fd = fd_[Below(2)];
        Note("copy " + std::to_string(len) + " from " + std::to_string(src) + " to " + std::to_string(dst));
        size_t n = src >= ref_.size() ? 0 : std::min(len, ref_.size() - src);
        std::vector<char> moved(ref_.begin() + static_cast<long>(src), ref_.begin() + static_cast<long>(src + n));
        loff_t in = static_cast<loff_t>(src), out = static_cast<loff_t>(dst);
        // A copy may end short; not past the end of the source as it was
        // (the copy itself may grow the file).
        size_t done = 0;
        while (done < n) {
            ssize_t c = copy_file_range(fd, &in, fd, &out, done == 0 ? len : n - done, 0);
            if (c < 0)
                return Fail() << "copy_file_range: " << strerror(errno);
            if (c == 0)
                break;
            done += static_cast<size_t>(c);
        }
        if (done != n)
            return Fail() << "copy_file_range: " << done << " bytes, not " << n;
        if (n != 0) {
            if (dst + n > ref_.size())
                ref_.resize(dst + n, 0);
            memcpy(ref_.data() + dst, moved.data(), n);
        }
        return ::testing::AssertionSuccess();
    }
};

class RealData : public RealMount {
protected:
    void SetUp() override
    {
        RealMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Stale bytes on every block a file may be given: a block handed
        // out without being cleared shows at once.
        std::vector<char> chunk(1 << 20);
        for (auto &d : disks) {
            int fd = open(d.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << strerror(errno);
            for (uint64_t at = kDataStart; at < rm::kSectors * 512; at += chunk.size()) {
                for (size_t i = 0; i < chunk.size(); i += 512)
                    memset(chunk.data() + i, StaleByte(at + i), 512);
                ASSERT_EQ(static_cast<ssize_t>(chunk.size()), pwrite(fd, chunk.data(), chunk.size(), at));
            }
            ASSERT_EQ(0, close(fd));
        }
    }
    // A 1 MiB buffer cache, so that the files below do not fit in it.
    Host *Mount(int n = 1) { return MountedHostWith(n, SmallCache(1)); }
};

// A file written through a plain and an O_DIRECT descriptor, each step
// applied to a reference copy; the whole file is compared through both.
class TwoDescriptors {
public:
    explicit TwoDescriptors(const std::string &path) : path_(path)
    {
        fd_[0] = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        fd_[1] = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    }
    ~TwoDescriptors()
    {
        for (int fd : fd_)
            if (fd >= 0)
                close(fd);
    }
    bool ok() const { return fd_[0] >= 0 && fd_[1] >= 0; }
    int fd(bool direct) const { return fd_[direct ? 1 : 0]; }

    // len bytes of seeded data at off.
    ::testing::AssertionResult Write(bool direct, size_t off, size_t len, uint32_t seed)
    {
        std::vector<char> data = Pattern(len, seed);
        Aligned mem(len);
        memcpy(mem.p, data.data(), len);
        if (off + len > ref_.size())
            ref_.resize(off + len, 0);
        memcpy(ref_.data() + off, data.data(), len);
        if (pwrite(fd(direct), mem.p, len, static_cast<off_t>(off)) != static_cast<ssize_t>(len))
            return ::testing::AssertionFailure() << "write " << len << " at " << off << ": " << strerror(errno);
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Truncate(bool direct, size_t size)
    {
        ref_.resize(size, 0);
        if (ftruncate(fd(direct), static_cast<off_t>(size)) != 0)
            return ::testing::AssertionFailure() << "truncate to " << size << ": " << strerror(errno);
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Preallocate(bool keep, size_t off, size_t len)
    {
        if (!keep && off + len > ref_.size())
            ref_.resize(off + len, 0);
        if (fallocate(fd_[0], keep ? FALLOC_FL_KEEP_SIZE : 0, static_cast<off_t>(off), static_cast<off_t>(len)) != 0)
            return ::testing::AssertionFailure() << "fallocate: " << strerror(errno);
        return ::testing::AssertionSuccess();
    }
    // The whole file read through one descriptor: "equal" or where it differs.
    std::string Compare(bool direct)
    {
        size_t room = (ref_.size() + 8192) & ~size_t{4095};
        Aligned mem(room);
        ssize_t got = pread(fd(direct), mem.p, room, 0);
        if (got < 0)
            return std::string("read: ") + strerror(errno);
        return FirstDifference(ref_, std::vector<char>(mem.p, mem.p + got));
    }

private:
    std::string path_;
    int fd_[2] = {-1, -1};
    std::vector<char> ref_;
};

// Preallocated space read before anything is written into it, and after a
// small plain write into it: zeros, on a manager that allocates at once and
// on one that grants the client reserved space.
void PreallocatedHolesReadAsZeros(Host *h)
{
    TwoDescriptors f(h->mnt + "/p");
    ASSERT_TRUE(f.ok()) << strerror(errno);
    ASSERT_TRUE(f.Write(false, 0, 4096, 1));
    ASSERT_TRUE(f.Write(false, 512 * 1024, 4096, 2));
    ASSERT_EQ(0, fsync(f.fd(false)));
    ASSERT_TRUE(f.Preallocate(false, 64 * 1024 + 1000, 128 * 1024));
    ASSERT_TRUE(f.Preallocate(true, 300 * 1024, 50 * 1024));
    ASSERT_TRUE(f.Preallocate(true, 600 * 1024, 20 * 1024)) << "past the end";
    EXPECT_EQ("equal", f.Compare(false)) << "after the preallocations";
    EXPECT_EQ("equal", f.Compare(true)) << "after the preallocations, direct";
    ASSERT_TRUE(f.Write(false, 100 * 1024 + 77, 100, 3));
    ASSERT_TRUE(f.Write(true, 310 * 1024, 1024, 4));
    ASSERT_EQ(0, fsync(f.fd(false)));
    EXPECT_EQ("equal", f.Compare(true)) << "after writes into them";
    ASSERT_TRUE(f.Truncate(false, 640 * 1024)) << "over the space preallocated past the end";
    EXPECT_EQ("equal", f.Compare(false)) << "after growing over them";
    EXPECT_EQ("equal", f.Compare(true)) << "after growing over them, direct";

    // A file whose end lies inside a block of a hole, preallocated from past
    // the end in that same block: the block is taken whole, and its part
    // inside the file reads as zeros.
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keeping the size" : "growing the file");
        TwoDescriptors g(h->mnt + (keep ? "/k" : "/g"));
        ASSERT_TRUE(g.ok()) << strerror(errno);
        ASSERT_TRUE(g.Write(false, 0, 4096, 5));
        ASSERT_TRUE(g.Truncate(false, 56 * 4096 + 1500));
        ASSERT_TRUE(g.Preallocate(keep, 56 * 4096 + 2878, 20 * 1024));
        EXPECT_EQ("equal", g.Compare(false));
        EXPECT_EQ("equal", g.Compare(true)) << "direct";
    }

    // A preallocation from past the end, in a later block of the 64 KiB
    // buffer that holds the end, whose blocks inside the file are holes
    // nothing here knows of (given back by a truncate, then grown over),
    // while a plain write dirties the buffer before it. Reserved space is
    // taken from the start of the buffer and joins the dirty buffer's:
    // writing that buffer back, as the direct read does first, allocates
    // the end buffer's holes as well.
    {
        TwoDescriptors e(h->mnt + "/e");
        ASSERT_TRUE(e.ok()) << strerror(errno);
        ASSERT_TRUE(e.Write(false, 0, 4096, 6));
        ASSERT_TRUE(e.Write(false, 48 * 4096, 16 * 4096, 7));
        ASSERT_EQ(0, fsync(e.fd(false)));
        ASSERT_TRUE(e.Truncate(false, 100000));
        ASSERT_TRUE(e.Truncate(false, 64 * 4096));
        ASSERT_TRUE(e.Write(false, 45 * 4096 + 100, 1000, 8));
        ASSERT_TRUE(e.Truncate(false, 49 * 4096 + 1500));
        ASSERT_TRUE(e.Preallocate(true, 60 * 4096 + 100, 20 * 1024));
        EXPECT_EQ("equal", e.Compare(true)) << "from the end buffer's start, direct";
        EXPECT_EQ("equal", e.Compare(false)) << "from the end buffer's start";
        ASSERT_EQ(0, fsync(e.fd(false)));
        EXPECT_EQ("equal", e.Compare(true)) << "from the end buffer's start, after a sync";
    }
}

TEST_F(RealData, PreallocatedHolesReadAsZeros)
{
    Host *h = Mount();
    ASSERT_NE(nullptr, h);
    PreallocatedHolesReadAsZeros(h);
}

TEST_F(RealData, PreallocatedHolesReadAsZerosWithReservedSpace)
{
    RestartManager({"--reserve", std::to_string(64 << 20)});
    Host *h = Mount();
    ASSERT_NE(nullptr, h);
    PreallocatedHolesReadAsZeros(h);
}

// O_DIRECT writes of whole 512-byte sectors that start inside a block the
// file does not have yet: the block's head reads as zeros.
TEST_F(RealData, DirectWritesStartingInsideNewBlocksZeroTheirHeads)
{
    Host *h = Mount();
    ASSERT_NE(nullptr, h);
    struct Case {
        const char *what;
        std::function<::testing::AssertionResult(TwoDescriptors &)> prepare;
        size_t off, len;
    } cases[] = {
        {"an empty file", [](TwoDescriptors &) { return ::testing::AssertionSuccess(); }, 512, 8192},
        {"after a truncate down",
         [](TwoDescriptors &f) {
             auto r = f.Write(true, 0, 64 * 1024, 1);
             return r ? f.Truncate(true, 1000) : r;
         },
         8192 + 1024, 4096},
        {"over a hole",
         [](TwoDescriptors &f) {
             auto r = f.Write(true, 0, 4096, 2);
             return r ? f.Write(true, 256 * 1024, 4096, 3) : r;
         },
         64 * 1024 + 1536, 12288},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TwoDescriptors f(h->mnt + "/d" + std::to_string(n++));
        ASSERT_TRUE(f.ok()) << strerror(errno);
        ASSERT_TRUE(c.prepare(f));
        ASSERT_TRUE(f.Write(true, c.off, c.len, 10));
        EXPECT_EQ("equal", f.Compare(true));
        EXPECT_EQ("equal", f.Compare(false));
    }
}

// Plain writes, then truncates down and up through the O_DIRECT
// descriptor: what the plain writes left past the new end never comes back,
// neither through a direct read (whose flush writes buffers back) nor after
// a sync; nor when a later plain write into a buffer read only in part is
// given blocks that the truncate freed.
TEST_F(RealData, PlainBytesBeforeATruncateNeverComeBack)
{
    Host *h = Mount();
    ASSERT_NE(nullptr, h);
    struct Case {
        const char *what;
        size_t written, shrink, grow;
        bool partly_read;
    } cases[] = {
        {"inside the first block", 20000, 100, 64 * 1024, false},
        {"at a block boundary", 20000, 8192, 30000, false},
        {"inside a later buffer", 200 * 1024, 70000, 150 * 1024, false},
        {"to nothing", 100 * 1024, 0, 100 * 1024, false},
        {"then a write into a buffer read in part", 256 * 1024, 68 * 1024, 256 * 1024, true},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TwoDescriptors f(h->mnt + "/t" + std::to_string(n++));
        ASSERT_TRUE(f.ok()) << strerror(errno);
        ASSERT_TRUE(f.Write(false, 0, c.written, 20));
        ASSERT_EQ(0, fsync(f.fd(false)));
        ASSERT_TRUE(f.Truncate(true, c.shrink));
        ASSERT_TRUE(f.Truncate(true, c.grow));
        EXPECT_EQ("equal", f.Compare(true));
        if (c.partly_read) {
            // Reads far apart are random: their buffers are read only in
            // part. The second buffer holds one block of data, then the
            // hole the truncate left, which the write below fills.
            char b[100];
            ASSERT_EQ(100, pread(f.fd(false), b, sizeof b, 200 * 1024));
            ASSERT_EQ(100, pread(f.fd(false), b, sizeof b, 70 * 1024));
            ASSERT_TRUE(f.Write(false, 100 * 1024 + 123, 1500, 22));
            EXPECT_EQ("equal", f.Compare(false)) << "after the plain write";
        }
        ASSERT_TRUE(f.Write(true, c.grow - 512, 512, 21)) << "a direct write at the end";
        EXPECT_EQ("equal", f.Compare(true));
        ASSERT_EQ(0, fsync(f.fd(false)));
        EXPECT_EQ("equal", f.Compare(true)) << "after a sync";
        EXPECT_EQ("equal", f.Compare(false)) << "after a sync, plain";
    }
}

// An fsync alone (no close, no other host) puts a plain write's bytes on
// the disk files: each block is read straight from its disk, where the
// file's physical location says it lies.
TEST_F(RealData, FsyncAlonePutsTheBytesOnTheDisks)
{
    Host *h = Mount();
    ASSERT_NE(nullptr, h);
    const std::string path = h->mnt + "/s";
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *p) { close(*p); });
    std::vector<char> want = Pattern(150000, 30);
    ASSERT_EQ(static_cast<ssize_t>(want.size()), pwrite(fd, want.data(), want.size(), 0));
    std::vector<char> again = Pattern(5000, 31);
    struct Step {
        const char *what;
        size_t off;
        const std::vector<char> *data;
    } steps[] = {
        {"a new file", 0, &want},
        {"an overwrite inside a block", 70000, &again},
    };
    for (auto &st : steps) {
        SCOPED_TRACE(st.what);
        memcpy(want.data() + st.off, st.data->data(), st.data->size());
        if (st.off != 0) {
            ASSERT_EQ(static_cast<ssize_t>(st.data->size()), pwrite(fd, st.data->data(), st.data->size(), st.off));
        }
        ASSERT_EQ(0, fsync(fd)) << strerror(errno);
        for (size_t off = 0; off < want.size(); off += 4096) {
            PhysLocReply_t r;
            int rc = ZrApi_GetPhysLoc(fd, off, &r);
            if (rc == ENOTTY)
                GTEST_SKIP() << "per-file requests on descriptors of the mount do not reach the hosted client";
            ASSERT_EQ(0, rc) << "offset " << off << ": " << strerror(rc);
            ASSERT_LT(r.pr_extent.ex_sg, disks.size());
            int dfd = open(disks[r.pr_extent.ex_sg].c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(dfd, 0);
            size_t n = std::min<size_t>(4096, want.size() - off);
            std::vector<char> got(n);
            ssize_t rd = pread(dfd, got.data(), n, static_cast<off_t>(r.pr_voloffset + r.pr_blkoffset));
            close(dfd);
            ASSERT_EQ(static_cast<ssize_t>(n), rd);
            ASSERT_EQ(0, memcmp(got.data(), want.data() + off, n)) << "the block at " << off << " on its disk";
        }
    }
}

// Buffered and direct descriptors on one file, unaligned and aligned
// transfers, truncates down and up, preallocations, copy ranges, syncs,
// and closes: every read matches the reference. 50 000 steps in all, in
// runs of their own seed, so that the runs may go side by side.
class RealDataRandom : public RealData, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RealDataRandom, WorkloadOfBothDescriptorsMatchesAReferenceFile)
{
    Host *h = Mount();
    ASSERT_NE(nullptr, h);
    constexpr int kSteps = 10000;
    Workload w(h->mnt + "/w", GetParam());
    ASSERT_TRUE(w.Open());
    for (int step = 0; step < kSteps; step++)
        ASSERT_TRUE(w.Step()) << "step " << step;
    EXPECT_TRUE(w.CheckAll("at the end"));
    EXPECT_EQ(0, w.Close());
    EXPECT_EQ("equal", FirstDifference(w.ref(), ReadFile(h->mnt + "/w"))) << "the whole file, reopened";
    for (int op = 0; op < Workload::kOps; op++)
        EXPECT_GT(w.counts[op], 0) << "op kind " << op;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RealDataRandom, ::testing::Values(7101u, 7103u, 7105u, 7107u, 7109u));

// Direct readers beside a buffered writer of the same blocks: every block
// holds words naming the block and the version written last, and each read
// of a block sees it whole, at a version no older than the last write done
// before the read began and no newer than the last one begun when it
// ended (not a stale one from the disks, not a mix of two). The cache is
// smaller than the writes spread over, so buffers are written back and
// taken meanwhile.
TEST_F(RealData, DirectReadsBesideABufferedWriterSeeEveryWriteDoneBeforeThem)
{
    Host *h = Mount();
    ASSERT_NE(nullptr, h);
    constexpr size_t kBlocks = 512, kHot = 64, kBlk = 4096;
    constexpr int kWrites = 3000, kReaders = 3;
    const std::string path = h->mnt + "/shared";
    auto fill = [](char *p, uint64_t b, uint64_t v) {
        uint64_t w = b << 32 | v;
        for (size_t i = 0; i < kBlk; i += 8)
            memcpy(p + i, &w, 8);
    };
    std::vector<std::atomic<uint64_t>> begun(kBlocks), done(kBlocks);
    {
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        Aligned all(kBlocks * kBlk);
        for (size_t b = 0; b < kBlocks; b++)
            fill(all.p + b * kBlk, b, 0);
        ASSERT_EQ(static_cast<ssize_t>(kBlocks * kBlk), pwrite(fd, all.p, kBlocks * kBlk, 0));
        ASSERT_EQ(0, fsync(fd));
        ASSERT_EQ(0, close(fd));
    }
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::vector<std::string> faults(kReaders);
    auto reader = [&](int r) {
        int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (fd < 0) {
            faults[r] = std::string("open: ") + strerror(errno);
            return;
        }
        std::mt19937 gen(8300u + static_cast<uint32_t>(r));
        Aligned mem(kBlk);
        // Until the writer ends, and at least a few reads each.
        for (int n = 0; (writing.load() || n < 50) && faults[r].empty(); n++) {
            size_t b = gen() % 4 != 0 ? gen() % kHot : gen() % kBlocks;
            uint64_t lo = done[b].load();
            ssize_t got = pread(fd, mem.p, kBlk, static_cast<off_t>(b * kBlk));
            uint64_t hi = begun[b].load();
            uint64_t w;
            memcpy(&w, mem.p, 8);
            bool whole = got == static_cast<ssize_t>(kBlk);
            for (size_t i = 8; whole && i < kBlk; i += 8)
                whole = memcmp(mem.p + i, &w, 8) == 0;
            uint64_t v = w & 0xffffffffu;
            if (!whole || w >> 32 != b || v < lo || v > hi)
                faults[r] = "block " + std::to_string(b) + ": read " + std::to_string(got) + " bytes, " +
                            (whole ? "word " + std::to_string(w >> 32) + "/" + std::to_string(v) : "not whole") +
                            ", versions done " + std::to_string(lo) + " begun " + std::to_string(hi);
            reads++;
        }
        close(fd);
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++)
        readers.emplace_back(reader, r);
    std::string wfault;
    {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        std::mt19937 gen(8200u);
        std::vector<char> mem(kBlk);
        for (int i = 0; fd >= 0 && i < kWrites && wfault.empty(); i++) {
            size_t b = gen() % 8 != 0 ? gen() % kHot : gen() % kBlocks;
            uint64_t v = begun[b].load() + 1;
            begun[b].store(v);
            fill(mem.data(), b, v);
            if (pwrite(fd, mem.data(), kBlk, static_cast<off_t>(b * kBlk)) != static_cast<ssize_t>(kBlk))
                wfault = std::string("write: ") + strerror(errno);
            done[b].store(v);
        }
        if (fd < 0)
            wfault = std::string("open: ") + strerror(errno);
        else
            close(fd);
    }
    writing = false;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ("", wfault);
    for (int r = 0; r < kReaders; r++)
        EXPECT_EQ("", faults[r]) << "reader " << r;
    EXPECT_GE(reads.load(), 50 * kReaders);
    std::vector<char> want(kBlocks * kBlk);
    for (size_t b = 0; b < kBlocks; b++)
        fill(want.data() + b * kBlk, b, done[b].load());
    EXPECT_EQ("equal", FirstDifference(want, ReadFile(path)));
}

// Two hosts take turns on one file: each turn opens it on one host, checks
// all of it, runs random steps of both descriptors and closes it. The
// manager grants reserved space here, so that writes into new space are
// reserved first and allocated later.
TEST_F(RealData, TwoHostsTakingTurnsWithBothDescriptorsMatchAReferenceFile)
{
    RestartManager({"--reserve", std::to_string(64 << 20)});
    Host *hosts[2] = {Mount(1), Mount(2)};
    ASSERT_NE(nullptr, hosts[0]);
    ASSERT_NE(nullptr, hosts[1]);
    constexpr uint32_t kSeed = 7102;
    constexpr int kTurns = 40, kStepsPerTurn = 150;
    std::vector<char> ref;
    uint32_t seed = kSeed;
    for (int turn = 0; turn < kTurns; turn++) {
        Host *h = hosts[turn % 2];
        SCOPED_TRACE("turn " + std::to_string(turn) + " on host " + std::to_string(turn % 2 + 1));
        Workload w(h->mnt + "/shared", seed++);
        w.ref() = ref;
        ASSERT_TRUE(w.Open());
        ASSERT_TRUE(w.CheckAll("as the turn begins"));
        for (int step = 0; step < kStepsPerTurn; step++)
            ASSERT_TRUE(w.Step()) << "step " << step;
        ASSERT_EQ(0, w.Close());
        ref = w.ref();
    }
    for (Host *h : hosts)
        EXPECT_EQ("equal", FirstDifference(ref, ReadFile(h->mnt + "/shared"))) << "the whole file on " << h->mnt;
}

// A reader on the other host reads the file over and over while this host
// appends to it: the reader's own write-backs (its access times) must not
// carry the size it last saw back to the manager, which would cut the file
// and make the writer zero its own records as a gap. Once both are done,
// every record reads back as written on both hosts.
TEST_F(RealData, AReaderOnTheOtherHostLeavesTheWritersRecordsAlone)
{
    Host *w = Mount(1), *r = Mount(2);
    ASSERT_NE(nullptr, w);
    ASSERT_NE(nullptr, r);
    constexpr int kRecords = 400;
    constexpr size_t kRec = 4096;
    auto record = [](int i) { return std::vector<char>(kRec, static_cast<char>('a' + i % 26)); };
    int wfd = open((w->mnt + "/log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(wfd, 0) << strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(kRec), write(wfd, record(0).data(), kRec));
    ASSERT_EQ(0, fsync(wfd));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        int rfd = open((r->mnt + "/log").c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd < 0)
            return;
        std::vector<char> buf(kRecords * kRec);
        while (!done.load() || reads.load() == 0) {
            (void)pread(rfd, buf.data(), buf.size(), 0);
            reads++;
        }
        close(rfd);
    });
    for (int i = 1; i < kRecords; i++)
        if (write(wfd, record(i).data(), kRec) != static_cast<ssize_t>(kRec))
            ADD_FAILURE() << "append " << i << ": " << strerror(errno);
    ASSERT_EQ(0, close(wfd));
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    std::vector<char> want;
    for (int i = 0; i < kRecords; i++) {
        std::vector<char> rec = record(i);
        want.insert(want.end(), rec.begin(), rec.end());
    }
    for (Host *h : {w, r})
        EXPECT_EQ("equal", FirstDifference(want, ReadFile(h->mnt + "/log"))) << "the whole file on " << h->mnt;
}

}  // namespace
