// Every byte through the real mount on disks whose free blocks hold earlier
// bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::Pattern;
using rm::RealMount;

constexpr uint64_t kDataStart = 1048576;     // the volume header lies before

// What a stale byte on the disks looks like: never zero, so that a block
// handed out without being cleared shows at once.
inline char StaleByte(uint64_t at) { return static_cast<char>(0x80 | ((at >> 9) & 0x7f)); }

// Where two contents first differ, for a failure's message.
std::string FirstDifference(const std::vector<char> &want, const std::vector<char> &got)
{
    if (want == got)
        return "equal";
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
        i++;
    return "sizes " + std::to_string(want.size()) + "/" + std::to_string(got.size()) + ", first difference at " +
           std::to_string(i);
}

// Page-aligned memory, as O_DIRECT callers use.
struct Aligned {
    char *p;
    explicit Aligned(size_t n) : p(static_cast<char *>(aligned_alloc(4096, (n + 4095) & ~size_t{4095}))) {}
    ~Aligned() { free(p); }
    Aligned(const Aligned &) = delete;
    Aligned &operator=(const Aligned &) = delete;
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
                for (size_t i = 0; i < chunk.size(); i++)
                    chunk[i] = StaleByte(at + i);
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

}  // namespace
