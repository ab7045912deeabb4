// The policy library's file helpers on a real mount: truncation of a stored
// file by its handle, and fast removal of a tree by the manager's directory
// dump and bulk unlinks, with its own removal when the dump fails.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>
#include <string>
#include <vector>
#include "qvpolicy/lib/qvpolstore.h"
#include "tests/fusehost/poldm_mount.h"
#include "tests/qvpolicy/log_capture.h"

namespace {

using polrm::PolMount;
using rm::Host;

constexpr size_t kFileSize = 65536;
constexpr uint64_t kStub = 16384;
constexpr uint64_t kKey = 5;
constexpr dm_token_t kNoToken = 0;  // requests made outside any event

// Writes len bytes of tag through direct I/O: true when all went.
bool WriteDirect(const std::string &path, size_t len, char tag)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_DIRECT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    void *buf = nullptr;
    bool ok = posix_memalign(&buf, 4096, len) == 0;
    if (ok) {
        memset(buf, tag, len);
        ok = pwrite(fd, buf, len, 0) == static_cast<ssize_t>(len);
    }
    free(buf);
    return close(fd) == 0 && ok;
}

// The file's bytes read through direct I/O ("" on failure).
std::string ReadDirect(const std::string &path, size_t len)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return "";
    void *buf = nullptr;
    std::string out;
    if (posix_memalign(&buf, 4096, len) == 0) {
        ssize_t n = pread(fd, buf, len, 0);
        if (n > 0)
            out.assign(static_cast<char *>(buf), static_cast<size_t>(n));
    }
    free(buf);
    close(fd);
    return out;
}

// Writes the file's "BFST" through the library's session.
bool SetAttr(const std::string &path, uint16_t flags, tmspec_t ingest)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    event_attr_t a{};
    a.blk_key = kKey;
    a.blk_flags = flags;
    a.blk_ingest_time = ingest;
    uint8_t raw[EVENT_ATTR_SIZE];
    event_attr_encode(&a, raw);
    bool ok = dm_set_dmattr_fd(fd, sid, kNoToken, &event_attr_name, 0, sizeof raw, raw) == 0;
    close(fd);
    return ok;
}

bool GetAttr(const std::string &path, event_attr_t *a)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = read_event_attr_fd(fd, a) == 0;
    close(fd);
    return ok;
}

int CountEvents(const std::vector<std::pair<int, uint64_t>> &evs, int event, uint64_t ino)
{
    int n = 0;
    for (auto &e : evs)
        n += e.first == event && e.second == ino;
    return n;
}

TEST_F(PolMount, StoredFileTruncatesFromItsStubAndItsReadRaisesAReadEvent)
{
    Host *h = PolicyHost(false);
    ASSERT_NE(nullptr, h);
    std::string file = h->mnt + "/stored";
    ASSERT_TRUE(WriteDirect(file, kFileSize, 's')) << strerror(errno);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    tmspec_t mtime = {static_cast<uint32_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    std::vector<uint8_t> handle = polrm::Handle(st.st_ino);

    PolicyConfig_t pc{};
    pc.polcfg_flags = POL_TRUNC;
    pc.polcfg_trunc_stub_size = kStub;
    fs_threads fst{};
    fst.fs_blocksize = 4096;
    pc.polcfg_threads = &fst;
    PolicyState_t ps{};
    Policy_t pol{&pc, &ps, 1};
    std::string why;    // what the library logged in the last call
    auto truncate = [&](uint64_t *space) {
        LogCapture log;
        int rc = truncate_file_by_handle(const_cast<char *>(h->mnt.c_str()), handle.data(), handle.size(), &pol, 0,
                                         0, kFileSize, space);
        why = log.take();
        return rc;
    };

    // Every doubt that a stored copy holds the current data leaves the
    // file whole.
    struct {
        const char *what;
        uint16_t flags;
        tmspec_t ingest;
    } keep[] = {
        {"the stored copy is older than the data", BLK_TAG_PRESENT, {mtime.tv_sec, mtime.tv_nsec ^ 1}},
        {"nothing is stored elsewhere", 0, mtime},
        {"the file is never truncated", BLK_TAG_PRESENT | BLK_NOTRUNC, mtime},
    };
    for (auto &k : keep) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(SetAttr(file, k.flags, k.ingest)) << strerror(errno);
        uint64_t space = 77;
        EXPECT_EQ(0, truncate(&space)) << why;
        EXPECT_EQ(0u, space);
        EXPECT_EQ(std::string(kFileSize, 's'), ReadDirect(file, kFileSize));
        event_attr_t a{};
        ASSERT_TRUE(GetAttr(file, &a));
        EXPECT_EQ(k.flags, a.blk_flags);
    }
    ASSERT_TRUE(ManagerEvents().empty()) << "no event before the file is armed";

    // Stored (tags, ingest time equal to the modification time): freed
    // from the stub size on, marked truncated, armed for retrieval.
    ASSERT_TRUE(SetAttr(file, BLK_TAG_PRESENT, mtime));
    ASSERT_EQ(0, stat(file.c_str(), &st));
    uint64_t before = static_cast<uint64_t>(st.st_blocks);
    uint64_t space = 0;
    ASSERT_EQ(1, truncate(&space)) << why;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(kFileSize), st.st_size) << "the size stays";
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks), before) << "space was freed";
    EXPECT_EQ(before / 2 - static_cast<uint64_t>(st.st_blocks) / 2, space) << "KiB freed";
    event_attr_t a{};
    ASSERT_TRUE(GetAttr(file, &a));
    EXPECT_EQ(BLK_TAG_PRESENT | BLK_TRUNCATED, a.blk_flags);
    EXPECT_EQ(kKey, a.blk_key);
    EXPECT_EQ(mtime.tv_sec, a.blk_ingest_time.tv_sec);
    EXPECT_EQ(mtime.tv_nsec, a.blk_ingest_time.tv_nsec);

    // A read of the file raises its read event (answered 0 by the
    // manager); the stub holds the data, the rest reads as a hole.
    std::string data = ReadDirect(file, kFileSize);
    ASSERT_EQ(kFileSize, data.size());
    EXPECT_EQ(std::string(kStub, 's'), data.substr(0, kStub));
    EXPECT_EQ(std::string(kFileSize - kStub, '\0'), data.substr(kStub));
    EXPECT_GE(CountEvents(ManagerEvents(), DM_EVENT_READ, static_cast<uint64_t>(st.st_ino)), 1)
        << ReadWholeFile(dir + "/fsm.log");
}

// A tree to remove: files at every level, dirs directories below the root
// (more than the dump runs ahead of the remover), the first of them with
// one more below it, and a link to a directory outside the tree.
struct Tree {
    int files = 0, dirs = 0;
    bool Make(const std::string &root, const std::string &outside, int ndirs, int per_dir)
    {
        if (mkdir(root.c_str(), 0755) != 0)
            return false;
        std::vector<std::string> where = {root};
        for (int d = 0; d + 1 < ndirs; d++) {
            char n[16];
            snprintf(n, sizeof n, "/d%02d", d);
            where.push_back(root + n);
        }
        where.push_back(root + "/d00/deep");
        for (size_t i = 1; i < where.size(); i++) {
            if (mkdir(where[i].c_str(), 0755) != 0)
                return false;
            dirs++;
        }
        for (auto &w : where)
            for (int f = 0; f < per_dir; f++) {
                int fd = open((w + "/f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0)
                    return false;
                close(fd);
                files++;
            }
        if (symlink(outside.c_str(), (root + "/link").c_str()) != 0)
            return false;
        files++;
        return true;
    }
};

// A directory outside the tree with one file in it.
bool MakeKept(const std::string &d)
{
    if (mkdir(d.c_str(), 0755) != 0)
        return false;
    int fd = open((d + "/precious").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    return fd >= 0 && close(fd) == 0;
}

bool Exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// A bind mount taken away when the scope ends, whatever happened.
struct BindMount {
    std::string at;
    bool ok = false;
    BindMount(const std::string &from, const std::string &to) : at(to)
    {
        ok = mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        if (ok)
            umount2(at.c_str(), MNT_DETACH);
    }
};

std::vector<std::string> DirNames(const std::string &d)
{
    std::vector<std::string> out;
    DIR *dp = opendir(d.c_str());
    if (dp == nullptr)
        return out;
    while (struct dirent *e = readdir(dp))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    closedir(dp);
    return out;
}

// A directory the client knows under two names (its path, and its handle
// name once opened by handle) is one directory: what is removed through
// the one is gone by the other, and a directory once opened by handle is
// removed through its parent opened by handle, as the remover does.
TEST_F(PolMount, NamesRemovedThroughAHandleOpenedDirectoryAreGoneByTheirPaths)
{
    Host *h = PolicyHost(true);
    ASSERT_NE(nullptr, h);
    std::string why = PathsUnresolved(h->mnt);
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string parent = h->mnt + "/p";
    ASSERT_EQ(0, mkdir(parent.c_str(), 0755));
    ASSERT_EQ(0, mkdir((parent + "/sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir((parent + "/sub/below").c_str(), 0755));
    int fd = open((parent + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    // Each name was seen by its path first.
    for (const char *n : {"/sub", "/sub/below", "/file"})
        ASSERT_TRUE(Exists(parent + n)) << n;
    auto handle_of = [](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? polrm::Handle(st.st_ino) : std::vector<uint8_t>();
    };
    std::vector<uint8_t> ph = handle_of(parent), sh = handle_of(parent + "/sub");
    ASSERT_FALSE(ph.empty());
    ASSERT_FALSE(sh.empty());
    // sub is opened by its handle (and closed) before its parent is.
    int sfd = dm_open_by_handle_nocache(sh.data(), sh.size(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(sfd, 0) << strerror(errno);
    EXPECT_EQ(0, unlinkat(sfd, "below", AT_REMOVEDIR)) << strerror(errno);
    dm_close_by_handle_nocache(sh.data(), sh.size(), sfd);
    EXPECT_FALSE(Exists(parent + "/sub/below")) << "still shows by its path";
    EXPECT_TRUE(DirNames(parent + "/sub").empty());
    int pfd = dm_open_by_handle_nocache(ph.data(), ph.size(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(pfd, 0) << strerror(errno);
    EXPECT_EQ(0, unlinkat(pfd, "file", 0)) << strerror(errno);
    EXPECT_EQ(0, unlinkat(pfd, "sub", AT_REMOVEDIR)) << strerror(errno);
    dm_close_by_handle_nocache(ph.data(), ph.size(), pfd);
    for (const char *n : {"/file", "/sub"})
        EXPECT_FALSE(Exists(parent + n)) << n << " still shows by its path";
    EXPECT_TRUE(DirNames(parent).empty());
    EXPECT_EQ(0, rmdir(parent.c_str())) << strerror(errno);
}

// Opened by its handle, a directory with something mounted on its path is
// the file system's directory itself, and the mount stays on the path.
TEST_F(PolMount, AHandleOpensTheDirectoryNotWhatIsMountedOnIt)
{
    Host *h = PolicyHost(true);
    ASSERT_NE(nullptr, h);
    std::string why = PathsUnresolved(h->mnt);
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string m = h->mnt + "/m", outside = dir + "/outside";
    ASSERT_TRUE(MakeKept(outside));
    ASSERT_EQ(0, mkdir(m.c_str(), 0755));
    ASSERT_EQ(0, mkdir((m + "/own").c_str(), 0755));
    struct stat mst, ost;
    ASSERT_EQ(0, stat(m.c_str(), &mst));
    ASSERT_EQ(0, stat(outside.c_str(), &ost));
    std::vector<uint8_t> mh = polrm::Handle(mst.st_ino);
    BindMount bind(outside, m);
    ASSERT_TRUE(bind.ok) << strerror(errno);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        int fd = dm_open_by_handle_nocache(mh.data(), mh.size(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(0, fstat(fd, &st));
        EXPECT_EQ(mst.st_dev, st.st_dev);
        EXPECT_EQ(mst.st_ino, st.st_ino);
        EXPECT_EQ(0, fstatat(fd, "own", &st, AT_SYMLINK_NOFOLLOW)) << "the directory's own entry";
        dm_close_by_handle_nocache(mh.data(), mh.size(), fd);
        EXPECT_EQ(std::vector<std::string>{"precious"}, DirNames(m)) << "the mount stays on the path";
    }
    EXPECT_EQ(0, stat(m.c_str(), &mst));
    EXPECT_EQ(ost.st_ino, mst.st_ino);
}

// 10 000 entries removed by the dump and bulk unlinks; a link keeps its
// target, and a bind mount below stays with what it shows (the kernel
// refuses to remove a mount point; the tree's own removal leaves it).
TEST_F(PolMount, CleanupTreeRemovesByTheDirectoryDumpAndBulkUnlinks)
{
    Host *h = PolicyHost(true);
    ASSERT_NE(nullptr, h);
    std::string why = PathsUnresolved(h->mnt);
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string root = h->mnt + "/ns", kept = h->mnt + "/kept", outside = dir + "/outside";
    ASSERT_TRUE(MakeKept(kept));
    ASSERT_TRUE(MakeKept(outside));
    Tree t;
    ASSERT_TRUE(t.Make(root, kept, 99, 99)) << strerror(errno);
    ASSERT_EQ(10000, t.files + t.dirs);
    ASSERT_EQ(0, mkdir((root + "/bound").c_str(), 0755));
    BindMount bind(outside, root + "/bound");
    ASSERT_TRUE(bind.ok) << strerror(errno);

    LogCapture log;
    EXPECT_EQ(0, cleanup_tree(const_cast<char *>(root.c_str()), 0x4));
    std::string text = log.take();
    char want[128];
    snprintf(want, sizeof want, "successfully removed %d files and %d directories", t.files, t.dirs);
    EXPECT_NE(std::string::npos, text.find(want)) << text;
    EXPECT_EQ(std::string::npos, text.find("dump failed")) << text;
    EXPECT_EQ(std::string::npos, text.find("forcibly")) << text;
    EXPECT_TRUE(Exists(kept + "/precious")) << "the link's target stays";
    EXPECT_TRUE(Exists(outside + "/precious")) << "what the bind mount shows stays";
    EXPECT_EQ(std::vector<std::string>{"bound"}, DirNames(root)) << "everything else went";
    EXPECT_TRUE(DirNames(evdir).empty()) << "no dump file is left behind";
}

TEST_F(PolMount, CleanupTreeFallsBackWhenTheDumpFailsAndKeepsWhatLiesBeyond)
{
    // The manager has no event directory: the dump writes nothing.
    Host *h = PolicyHost(false);
    ASSERT_NE(nullptr, h);
    std::string why = PathsUnresolved(h->mnt);
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string root = h->mnt + "/ns", kept = h->mnt + "/kept", outside = dir + "/outside";
    ASSERT_TRUE(MakeKept(kept));
    ASSERT_TRUE(MakeKept(outside));
    Tree t;
    ASSERT_TRUE(t.Make(root, kept, 25, 6)) << strerror(errno);
    ASSERT_EQ(0, mkdir((root + "/bound").c_str(), 0755));
    BindMount bind(outside, root + "/bound");
    ASSERT_TRUE(bind.ok) << strerror(errno);

    LogCapture log;
    EXPECT_EQ(0, cleanup_tree(const_cast<char *>(root.c_str()), 0x4));
    std::string text = log.take();
    EXPECT_NE(std::string::npos, text.find("directory dump failed")) << text;
    EXPECT_NE(std::string::npos, text.find("cleanup_tree: remove dir " + root + " forcibly")) << text;
    EXPECT_TRUE(Exists(kept + "/precious")) << "the link's target stays";
    EXPECT_TRUE(Exists(outside + "/precious")) << "what the bind mount shows stays";
    EXPECT_EQ(std::vector<std::string>{"bound"}, DirNames(root)) << "everything else went";
}

}  // namespace
