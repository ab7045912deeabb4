// The real client mounted end to end: the mount command's mount(2) goes to
// zrfs_host, the file system appears at a directory of this machine, and
// the kernel's own system calls work on it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <sys/statvfs.h>
#include <cstdlib>
#include <functional>
#include <set>
#include <vector>
#include "libutil/zrhostcall.h"
#include "tests/fusehost/realmount.h"

namespace {

using rm::AsUser;
using rm::Host;
using rm::RealMount;

// The entries of a directory as a set, so that a comparison depends neither on the listing's order
// nor on a name listed twice. When the directory cannot be opened the answer is one element
// holding the error text in angle brackets, which fails the caller's comparison and shows the
// reason in its message.
std::set<std::string> Names(const std::string &dir, bool dots = false)
{
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return {"<" + std::string(strerror(errno)) + ">"};
    // readdir answers null at the end and on an error alike, so a listing that breaks off shows up
    // as missing names.
    while (dirent *e = readdir(d))
        if (dots || (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0))
            out.insert(e->d_name);
    closedir(d);
    return out;
}

// One pass over a single mount: create, rename, link, symlink, refusals, permissions, removal,
// unmount. The steps build on each other, so a changed name or link count must be followed through
// to the listings further down.
TEST_F(RealMount, NamespaceThroughTheKernel)
{
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    const std::string m = h->mnt;
    auto at = [&](const std::string &rel) { return m + "/" + rel; };

    // 0750 and the file's 0640 hold no bits that a umask of 022 would clear, so the modes can be
    // compared exactly.
    ASSERT_EQ(0, mkdir(at("d").c_str(), 0750)) << strerror(errno);
    int fd = open(at("d/f").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat fst;
    // Taken through the descriptor while it is open. Its inode number is the reference for the
    // checks after the rename, the hard link and the symlink.
    ASSERT_EQ(0, fstat(fd, &fst));
    EXPECT_EQ(0, close(fd));
    // The whole mode word is compared, the file type along with the permission bits.
    EXPECT_EQ(S_IFREG | 0640u, fst.st_mode);
    EXPECT_EQ(0u, fst.st_size);
    struct stat st;
    ASSERT_EQ(0, stat(at("d").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    EXPECT_EQ((std::set<std::string>{"d"}), Names(m));
    EXPECT_EQ((std::set<std::string>{"f"}), Names(at("d")));
    EXPECT_EQ((std::set<std::string>{".", "..", "f"}), Names(at("d"), true)) << "listings show the dot entries";
    // st still describes d as it was before sub is made. The file f in it adds nothing to the
    // directory's count.
    EXPECT_EQ(2u, st.st_nlink) << "a new directory: its name and its \".\"";
    ASSERT_EQ(0, mkdir(at("d/sub").c_str(), 0755));
    ASSERT_EQ(0, stat(at("d").c_str(), &st));
    EXPECT_EQ(3u, st.st_nlink) << "and the \"..\" of a subdirectory";
    // Gone again before the rename, so that the next listing of d shows g alone.
    ASSERT_EQ(0, rmdir(at("d/sub").c_str()));

    ASSERT_EQ(0, rename(at("d/f").c_str(), at("d/g").c_str())) << strerror(errno);
    EXPECT_EQ((std::set<std::string>{"g"}), Names(at("d")));
    ASSERT_EQ(0, stat(at("d/g").c_str(), &st));
    EXPECT_EQ(fst.st_ino, st.st_ino) << "the same file under its new name";

    ASSERT_EQ(0, link(at("d/g").c_str(), at("h").c_str())) << strerror(errno);
    struct stat lst;
    ASSERT_EQ(0, stat(at("h").c_str(), &lst));
    EXPECT_EQ(fst.st_ino, lst.st_ino);
    EXPECT_EQ(2u, lst.st_nlink);
    // A relative target is resolved from the link's own directory: s lies in the root of the
    // mount, so d/g leads to the file renamed above.
    ASSERT_EQ(0, symlink("d/g", at("s").c_str())) << strerror(errno);
    char target[64] = {};
    // readlink writes no terminator. The zeroed buffer, offered one byte short, keeps one after
    // the 3 characters, which the string comparison needs.
    EXPECT_EQ(3, readlink(at("s").c_str(), target, sizeof target - 1));
    EXPECT_STREQ("d/g", target);
    ASSERT_EQ(0, stat(at("s").c_str(), &st)) << "followed by the kernel";
    EXPECT_EQ(fst.st_ino, st.st_ino);
    EXPECT_EQ((std::set<std::string>{"d", "h", "s"}), Names(m));

    // What the client refuses reaches the caller as its errno.
    struct {
        const char *what;
        std::function<int()> call;
        int want;
    } refused[] = {
        {"mkdir of a name that exists", [&] { return mkdir(at("d").c_str(), 0755); }, EEXIST},
        {"exclusive create of a name that exists",
         [&] { return open(at("h").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600); }, EEXIST},
        {"unlink of a name that is not there", [&] { return unlink(at("none").c_str()); }, ENOENT},
        {"rmdir of a directory with entries", [&] { return rmdir(at("d").c_str()); }, ENOTEMPTY},
        {"rename into a directory that is not there",
         [&] { return rename(at("h").c_str(), at("none/h").c_str()); }, ENOENT},
        {"a name below a file", [&] { return mkdir(at("h/x").c_str(), 0755); }, ENOTDIR},
    };
    // Each call is expected to fail and leave the tree as it was. The table relies on d, h and d/g
    // existing at this point.
    for (auto &c : refused) {
        // Cleared first, so that an errno left by an earlier row cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(-1, c.call()) << c.what;
        EXPECT_EQ(c.want, errno) << c.what << ": " << strerror(errno);
    }

    // Each request runs as its caller, and the client checks it.
    ASSERT_EQ(0, mkdir(at("pub").c_str(), 01777));
    // mkdir's mode passes through the umask: with 022, 01777 becomes 01755 and user 65534 could
    // create nothing here. chmod is not subject to it.
    ASSERT_EQ(0, chmod(at("pub").c_str(), 01777));
    std::string root_dir = at("nobody"), pub_file = at("pub/mine");
    // The answer tells which step failed: 1 when the mkdir in the root was not refused with
    // EACCES, 2 when the create in the sticky directory failed, 3 when the new file does not
    // belong to the caller.
    EXPECT_EQ(0, AsUser(65534, [&] {
        if (mkdir(root_dir.c_str(), 0755) == 0 || errno != EACCES)
            return 1;
        int f = open(pub_file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (f < 0)
            return 2;
        close(f);
        struct stat s;
        return stat(pub_file.c_str(), &s) == 0 && s.st_uid == 65534 ? 0 : 3;
    }));
    // User 1000 may write to the directory, so the refusal comes from the sticky bit and reads
    // EPERM, not EACCES.
    EXPECT_EQ(0, AsUser(1000, [&] { return unlink(pub_file.c_str()) == -1 && errno == EPERM ? 0 : 1; }))
        << "a sticky directory keeps others' files";
    EXPECT_EQ(0, unlink(pub_file.c_str()));
    EXPECT_EQ(0, rmdir(at("pub").c_str()));

    // Dropping h takes the link count of d/g from 2 back to 1. The names in d have to go before d
    // itself, or its rmdir would fail with ENOTEMPTY.
    EXPECT_EQ(0, unlink(at("h").c_str()));
    ASSERT_EQ(0, stat(at("d/g").c_str(), &st));
    EXPECT_EQ(1u, st.st_nlink) << "the other name went";
    EXPECT_EQ(0, unlink(at("s").c_str()));
    EXPECT_EQ(0, unlink(at("d/g").c_str()));
    EXPECT_EQ(0, rmdir(at("d").c_str())) << strerror(errno);
    EXPECT_EQ(std::set<std::string>{}, Names(m));

    struct statvfs sv;
    ASSERT_EQ(0, statvfs(m.c_str(), &sv));
    EXPECT_EQ(4096u, sv.f_bsize);
    EXPECT_EQ(2 * rm::kBlocksPerDisk, sv.f_blocks) << "both disks' file-system areas";
    EXPECT_LE(sv.f_bfree, sv.f_blocks);
    EXPECT_EQ(0, Umount(h));
    EXPECT_FALSE(rm::Mounted(m));
}

// Direct transfers go between the caller's buffer and the disk files; what
// is read back is what was written, holes read as zeros.
TEST_F(RealMount, DirectTransfersRoundTrip)
{
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    std::string file = h->mnt + "/data";
    // 2 MiB + 8192 = 2105344 bytes, exactly where the write past the hole ends, and a multiple of
    // 4096.
    constexpr size_t kLen = (2u << 20) + 8192;
    // The expected contents. It starts as zeros, so whatever no write touches, bytes 69632 to
    // 2097151, is expected to read as a hole.
    std::vector<char> want(kLen, 0);
    // The rows run in order and overlap on purpose: the sector at 8704 lies inside the first
    // write, and the last row covers 61440 to 69631, replacing the first write's final 4096 bytes.
    struct {
        const char *what;
        size_t off, len;
        char tag;
    } writes[] = {
        {"the first blocks", 0, 65536, 'a'},
        {"past a hole", 2u << 20, 8192, 'b'},
        {"one sector inside a block written before", 8192 + 512, 512, 'c'},
        {"across a stripe unit's end", 65536 - 4096, 8192, 'd'},
    };
    // Direct I/O asks for aligned buffers, offsets and lengths, hence posix_memalign below. The
    // sector write is aligned to 512 bytes only, not to a whole block.
    int fd = open(file.c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (auto &w : writes) {
        void *buf = nullptr;
        ASSERT_EQ(0, posix_memalign(&buf, 4096, w.len));
        // The byte depends on its offset in the file as well as on the tag, so data put in the
        // wrong place shows. At offset 8704 the remainder is 10: the first write leaves 'k' there,
        // the sector write 'm'.
        for (size_t i = 0; i < w.len; i++)
            static_cast<char *>(buf)[i] = static_cast<char>(w.tag + (w.off + i) % 23);
        // Copied in the order of the writes, so that later rows replace earlier ones here as they
        // do in the file.
        memcpy(want.data() + w.off, buf, w.len);
        EXPECT_EQ(static_cast<ssize_t>(w.len), pwrite(fd, buf, w.len, static_cast<off_t>(w.off)))
            << w.what << ": " << strerror(errno);
        free(buf);
    }
    EXPECT_EQ(0, close(fd));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(kLen), st.st_size);

    fd = open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    void *buf = nullptr;
    // One block more than the file holds, so that the read below can ask for more than there is
    // and must come back short.
    ASSERT_EQ(0, posix_memalign(&buf, 4096, kLen + 4096));
    EXPECT_EQ(static_cast<ssize_t>(kLen), pread(fd, buf, kLen + 4096, 0)) << "the read stops at the end";
    // Compared range by range first, so that a failure names the write it belongs to. Overlapped
    // ranges are checked against the final contents, not against the row's own pattern.
    for (auto &w : writes)
        EXPECT_EQ(0, memcmp(static_cast<char *>(buf) + w.off, want.data() + w.off, w.len)) << w.what;
    EXPECT_EQ(0, memcmp(buf, want.data(), kLen)) << "the hole reads as zeros";
    // The offset is a multiple of 4096, so the direct read is well aligned and 0 means end of
    // file.
    EXPECT_EQ(0, pread(fd, buf, 4096, static_cast<off_t>(kLen))) << "nothing past the end";
    free(buf);
    EXPECT_EQ(0, close(fd));

    // Space requests reach the client as far as it takes them.
    fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct {
        const char *what;
        int mode;
        off_t off, len;
        int want;
    } space[] = {
        {"reserve inside the file", FALLOC_FL_KEEP_SIZE, 0, 65536, 0},
        {"reserve past the end, size kept", FALLOC_FL_KEEP_SIZE, static_cast<off_t>(kLen), 1 << 20, 0},
        {"punch a hole", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096, EOPNOTSUPP},
        {"zero a range", FALLOC_FL_ZERO_RANGE, 0, 4096, EOPNOTSUPP},
    };
    for (auto &c : space) {
        errno = 0;
        EXPECT_EQ(c.want == 0 ? 0 : -1, fallocate(fd, c.mode, c.off, c.len)) << c.what;
        // errno says nothing after a success, so it is compared only for the rows that expect a
        // failure.
        EXPECT_EQ(c.want, c.want == 0 ? 0 : errno) << c.what << ": " << strerror(errno);
    }
    EXPECT_EQ(0, close(fd));
    // The second reservation reaches 1 MiB past the end. Without FALLOC_FL_KEEP_SIZE it would have
    // moved the size.
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(kLen), st.st_size) << "kept";
}

// stat counts a file's allocation in 512-byte units: what the file system's
// free count lost, in bytes, over 512.
TEST_F(RealMount, BlocksCountTheAllocationIn512ByteUnits)
{
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    constexpr off_t kKiB = 1024;
    struct Case {
        const char *what;
        bool direct;        // written with direct I/O, else reserved with fallocate
        off_t off, len;
        // The length over 512: 1 MiB gives 2048, 64 KiB gives 128, 256 KiB gives 512. A hole
        // counts for nothing.
        blkcnt_t want;      // whole stripe units of 64 KiB: no rounding
        // The end of the written data, hole included: 4096 + 64 = 4160 KiB. It stays 0 where space
        // is only reserved.
        off_t size;
    } cases[] = {
        {"1 MiB written", true, 0, 1024 * kKiB, 2048, 1024 * kKiB},
        {"64 KiB written past a hole of 4 MiB", true, 4096 * kKiB, 64 * kKiB, 128, 4160 * kKiB},
        {"256 KiB reserved, the size kept", false, 0, 256 * kKiB, 512, 0},
    };
    // 1 MiB serves the longest direct row; the shorter one writes a part of it.
    void *buf = nullptr;
    ASSERT_EQ(0, posix_memalign(&buf, 4096, 1 << 20));
    memset(buf, 'z', 1 << 20);
    int n = 0;
    for (const Case &c : cases) {
        // A new file for each row, so that st_blocks counts that row's allocation alone.
        const std::string file = h->mnt + "/f" + std::to_string(n++);
        struct statvfs vs{};
        ASSERT_EQ(0, statvfs(h->mnt.c_str(), &vs));
        // Read before the create, so the difference further down takes in whatever the new file
        // costs, not just its data.
        const uint64_t free_before = vs.f_bfree;
        int fd = open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | (c.direct ? O_DIRECT : 0), 0644);
        ASSERT_GE(fd, 0) << c.what << ": " << strerror(errno);
        if (c.direct) {
            EXPECT_EQ(static_cast<ssize_t>(c.len), pwrite(fd, buf, static_cast<size_t>(c.len), c.off))
                << c.what << ": " << strerror(errno);
        } else {
            EXPECT_EQ(0, fallocate(fd, FALLOC_FL_KEEP_SIZE, c.off, c.len)) << c.what << ": " << strerror(errno);
        }
        EXPECT_EQ(0, close(fd));
        struct stat st{};
        ASSERT_EQ(0, stat(file.c_str(), &st)) << c.what;
        EXPECT_EQ(c.size, st.st_size) << c.what;
        EXPECT_EQ(c.want, st.st_blocks) << c.what;
        // The client refreshes its free count from the manager now and then.
        ASSERT_TRUE(wait_until([&] { return statvfs(h->mnt.c_str(), &vs) == 0 && vs.f_bfree != free_before; },
                               kWaitBound, "the free count after the allocation"))
            << c.what;
        // With fragments of 4096 bytes, 1 MiB takes 256 from the free count, and 256 * 4096 = 2048
        // * 512. The wait ends at the first change, so the count has to drop by the whole
        // allocation in one step.
        EXPECT_EQ((free_before - vs.f_bfree) * vs.f_frsize, static_cast<uint64_t>(st.st_blocks) * 512) << c.what;
    }
    free(buf);
}

// Two hosts mount the same file system: what one changes, the other sees
// at once (no kernel caching of names or attributes, the client's caches
// kept coherent by the manager).
TEST_F(RealMount, TwoHostsSeeEachOthersChanges)
{
    Host *a = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, a);
    Host *b = MountedHostWith(2, SmallCache());
    ASSERT_NE(nullptr, b);
    auto A = [&](const std::string &rel) { return a->mnt + "/" + rel; };
    auto B = [&](const std::string &rel) { return b->mnt + "/" + rel; };

    ASSERT_EQ(0, mkdir(A("shared").c_str(), 0755));
    void *buf = nullptr;
    ASSERT_EQ(0, posix_memalign(&buf, 4096, 65536));
    memset(buf, 'q', 65536);
    int fd = open(A("shared/f").c_str(), O_CREAT | O_WRONLY | O_DIRECT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(65536, pwrite(fd, buf, 65536, 0));
    EXPECT_EQ(0, close(fd));

    EXPECT_EQ((std::set<std::string>{"shared"}), Names(b->mnt));
    EXPECT_EQ((std::set<std::string>{"f"}), Names(B("shared")));
    struct stat st;
    ASSERT_EQ(0, stat(B("shared/f").c_str(), &st)) << strerror(errno);
    EXPECT_EQ(65536, st.st_size);
    // Wiped, so that a 'q' found afterwards can only have come from the second host's read.
    memset(buf, 0, 65536);
    fd = open(B("shared/f").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(65536, pread(fd, buf, 65536, 0));
    EXPECT_EQ(0, close(fd));
    EXPECT_EQ('q', static_cast<char *>(buf)[0]);
    EXPECT_EQ('q', static_cast<char *>(buf)[65535]);
    free(buf);

    // Changes made on the second host, seen by the first, whose names
    // for them were cached.
    ASSERT_EQ(0, stat(A("shared/f").c_str(), &st));
    // From here on the second host makes the changes and the first one looks.
    ASSERT_EQ(0, rename(B("shared/f").c_str(), B("shared/g").c_str())) << strerror(errno);
    // The manager's notice reaches the first host after the rename's answer.
    EXPECT_TRUE(wait_until([&] { return stat(A("shared/f").c_str(), &st) == -1 && errno == ENOENT; }, kWaitBound,
                           "the old name gone on the other host"));
    ASSERT_EQ(0, symlink("g", B("shared/s").c_str()));
    EXPECT_TRUE(wait_until([&] { return Names(A("shared")) == std::set<std::string>{"g", "s"}; }, kWaitBound,
                           "the new names on the other host"));
    // The target g is relative to shared, so the first host has to resolve both the new link and
    // the new name to reach the size.
    ASSERT_EQ(0, stat(A("shared/s").c_str(), &st)) << strerror(errno);
    EXPECT_EQ(65536, st.st_size) << "followed to the renamed file";
    ASSERT_EQ(0, unlink(B("shared/g").c_str()));
    ASSERT_EQ(0, unlink(B("shared/s").c_str()));
    ASSERT_EQ(0, rmdir(B("shared").c_str())) << strerror(errno);
    // Asked once, without a wait: the first host's listing has to be right as soon as the rmdir
    // has returned.
    EXPECT_EQ(std::set<std::string>{}, Names(a->mnt));
    EXPECT_EQ(-1, stat(A("shared").c_str(), &st));
}

// The manager opens each new file for the host that creates it, and that
// open is the file's: bytes written through it and still cached on the
// creating host are what another host reads while the file is open there.
TEST_F(RealMount, AFileOpenedByItsCreateIsReadTheSameOnAnotherHost)
{
    Host *a = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, a);
    auto A = [&](const std::string &rel) { return a->mnt + "/" + rel; };
    Host *b = MountedHostWith(2, SmallCache());
    ASSERT_NE(nullptr, b);
    std::vector<char> bytes = rm::Pattern(1 << 20, 46);
    // Opened without O_DIRECT and kept open until the end, so that no close can be what brings the
    // bytes to the other host.
    int fd = open(A("kept").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    // One byte more than was written: a file that had grown too long would show in the read's
    // count.
    std::vector<char> got(bytes.size() + 1);
    int rfd = open((b->mnt + "/kept").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rfd, 0) << strerror(errno);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), read(rfd, got.data(), got.size()));
    // Vectors of different lengths never compare equal, so the spare byte goes first.
    got.resize(bytes.size());
    EXPECT_TRUE(got == bytes) << "the other host reads what the creator wrote";
    EXPECT_EQ(0, close(rfd));
    EXPECT_EQ(0, close(fd));
}

// The mount point unmounted from outside (the system's umount, as for any
// FUSE mount): the host ends the client's mount too, and the file system
// can be mounted there again with what it held.
TEST_F(RealMount, AnOutsideUnmountEndsTheClientsMount)
{
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    // Something to find again after the second mount.
    ASSERT_EQ(0, mkdir((h->mnt + "/kept").c_str(), 0755));
    // Without flags this is a plain unmount, which fails with EBUSY while anything in the mount is
    // in use, so the test holds no descriptor open there.
    ASSERT_EQ(0, umount2(h->mnt.c_str(), 0)) << strerror(errno);
    EXPECT_FALSE(rm::Mounted(h->mnt));
    // The mount point is gone once umount2 returns, but the client's own unmount comes later, so
    // the log is polled for its line.
    std::string want = h->mnt + " unmounted (0)";
    EXPECT_TRUE(wait_until([&] { return h->Log().find(want) != std::string::npos; }, kWaitBound,
                           "the client's unmount"))
        << h->Log();
    // Looked up without a wait, so it has to be in the log by the time the line above is.
    EXPECT_NE(std::string::npos, h->Log().find(h->mnt + " was unmounted from outside"));

    ASSERT_EQ(0, MountCommand(h, SmallCache())) << ReadWholeFile(h->dir + "/mount.log") << h->Log();
    EXPECT_TRUE(rm::Mounted(h->mnt));
    struct stat st;
    EXPECT_EQ(0, stat((h->mnt + "/kept").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
