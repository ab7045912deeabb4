/*
 * Runs the file layer against real files in a scratch folder: handles, mappings, stat, path
 * creation and removal, copying and directory listing. Calls return 0 or an error code directly,
 * and hand results back through pointers. Handles and mappings are cleared to null when released,
 * and counts go in as the size wanted and come out as the size done. The tests set files up and
 * check them with plain system calls or the fixture's helpers, so a fault in the layer does not
 * hide itself. Some of them change the umask, working folder or environment, which belong to the
 * whole process.
 */
#include "libutil/zrfile.h"
#include "include/zrerror.h"
#include "tests/libutil/cfg_test_util.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The helpers take names relative to the scratch folder, which P() turns into full paths.
class FileLayer : public cfgtest::ScratchDir {
protected:
    void write_file(const std::string &rel, const std::string &text, mode_t mode = 0644)
    {
        cfgtest::WriteAll(P(rel), text, mode);
    }
    std::string read_file(const std::string &rel) { return cfgtest::ReadAll(P(rel)); }
    bool exists(const std::string &rel) { return Exists(rel); }
};

TEST_F(FileLayer, OpenFlags)
{
    // A non-null junk value, so the null seen afterwards proves that a failed open clears the
    // handle.
    QvfsHndl_t *h = reinterpret_cast<QvfsHndl_t *>(0x1);
    EXPECT_EQ(QvfsOpen(P("missing").c_str(), QVFS_FLG_READ, &h), ENOENT);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(QvfsOpen(P("x").c_str(), 1, nullptr), ZR_EINVAL);

    // 7 creates with 0664 less the umask and never truncates.
    mode_t old = umask(022);
    // 0664 less the umask 022 gives the 0644 expected below; without the fixed umask the result
    // would depend on who runs the test.
    ASSERT_EQ(QvfsOpen(P("f").c_str(), QVFS_FLGS_RDWR_CREATE, &h), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(P("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Handles must not leak into programs started by the process.
    EXPECT_NE(fcntl(h->_QvfsHndl, F_GETFD) & FD_CLOEXEC, 0);
    QvfsSz_t n = 5;
    ASSERT_EQ(QvfsWrite(h, "hello", &n), 0);
    EXPECT_EQ(n, 5u);
    ASSERT_EQ(QvfsClose(&h), 0);
    EXPECT_EQ(h, nullptr);
    // The same creating flags on an existing file must open it and leave "hello" in place.
    ASSERT_EQ(QvfsOpen(P("f").c_str(), QVFS_FLGS_RDWR_CREATE, &h), 0);
    ASSERT_EQ(QvfsClose(&h), 0);
    EXPECT_EQ(read_file("f"), "hello");

    // 13: read, create, exclusive.
    EXPECT_EQ(QvfsOpen(P("f").c_str(), 13, &h), EEXIST);
    // Read-only handles refuse writes with the system's error.
    ASSERT_EQ(QvfsOpen(P("f").c_str(), QVFS_FLG_READ, &h), 0);
    // Set to 1 so that the 0 afterwards shows that a failed write reports nothing written.
    n = 1;
    EXPECT_EQ(QvfsWrite(h, "x", &n), EBADF);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(QvfsClose(&h), 0);

    EXPECT_EQ(QvfsClose(nullptr), ZR_EBADF);
    QvfsHndl_t *null_h = nullptr;
    EXPECT_EQ(QvfsClose(&null_h), ZR_EBADF);
}

TEST_F(FileLayer, ReadSeekTruncateMap)
{
    write_file("f", "0123456789");
    QvfsHndl_t *h = nullptr;
    ASSERT_EQ(QvfsOpen(P("f").c_str(), QVFS_FLG_READ | QVFS_FLG_WRITE, &h), 0);
    char buf[16] = {};
    QvfsSz_t n = 4;
    ASSERT_EQ(QvfsSeek(h, 6), 0);
    ASSERT_EQ(QvfsRead(h, buf, &n), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // The count is both input and output, so it has to be set again before each read.
    n = sizeof buf;
    ASSERT_EQ(QvfsRead(h, buf, &n), 0);
    EXPECT_EQ(n, 0u);   // end of file is a count of 0, no error

    // Grows the file from 10 to 8192 bytes so that the second page exists; touching a mapped page
    // beyond the end of the file would raise SIGBUS.
    ASSERT_EQ(QvfsFTruncate(h, 8192), 0);
    void *map = nullptr;
    // The offset comes before the length, as the unaligned call below shows.
    ASSERT_EQ(QvfsMmap(h, 4096, 4096, &map), 0);
    ASSERT_NE(map, nullptr);
    memcpy(map, "MAPPED", 6);
    EXPECT_EQ(QvfsMunmap(h, 4096, &map), 0);
    EXPECT_EQ(map, nullptr);
    // Reading the bytes back through the handle proves that the mapping is shared with the file
    // and not a private copy.
    ASSERT_EQ(QvfsSeek(h, 4096), 0);
    n = 6;
    ASSERT_EQ(QvfsRead(h, buf, &n), 0);
    EXPECT_EQ(std::string(buf, 6), "MAPPED");
    EXPECT_EQ(QvfsMmap(h, 1, 4096, &map), EINVAL);  // unaligned offset
    EXPECT_EQ(map, nullptr);
    ASSERT_EQ(QvfsClose(&h), 0);

    QvfsHndl_t closed;
    // An initialised handle holds -1 for both descriptors, so using it before an open fails with
    // EBADF and touches no other file.
    _QvfsInitHndl(&closed);
    EXPECT_EQ(closed._QvfsHndl, -1);
    EXPECT_EQ(closed._QvfsHndlMmap, -1);
    EXPECT_EQ(closed._QvfsHndlMmapRefCnt, 0);
    n = 1;
    EXPECT_EQ(QvfsRead(&closed, buf, &n), EBADF);
}

TEST_F(FileLayer, StatKinds)
{
    write_file("f", "abc");
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d", P("l").c_str()), 0);
    ASSERT_EQ(mkfifo(P("p").c_str(), 0644), 0);
    QvfsStat_t st;
    ASSERT_EQ(QvfsStat(P("f").c_str(), &st), 0);
    EXPECT_EQ(st.QvfsFiType, QVFS_FITYPE_FILE);
    EXPECT_EQ(st.QvfsSz, 3u);
    EXPECT_GT(st.QvfsMtime, 0);
    // The plain form follows the link to the folder; the L form looks at the link itself. Type 0
    // stands for neither file nor folder, which covers links and the pipe below.
    ASSERT_EQ(QvfsStat(P("l").c_str(), &st), 0);
    EXPECT_EQ(st.QvfsFiType, QVFS_FITYPE_DIR);
    ASSERT_EQ(QvfsLStat(P("l").c_str(), &st), 0);
    EXPECT_EQ(st.QvfsFiType, 0u);
    ASSERT_EQ(QvfsStatInternal(P("p").c_str(), 1, &st), 0);
    EXPECT_EQ(st.QvfsFiType, 0u);
    EXPECT_EQ(QvfsStat(P("none").c_str(), &st), ENOENT);

    QvfsStatFS_t fs;
    ASSERT_EQ(QvfsStatFS(dir.c_str(), &fs), 0);
    // The real sizes depend on the machine, so only non-zero values can be expected.
    EXPECT_GT(fs.QvfsBSize, 0u);
    EXPECT_GT(fs.QvfsBlocks, 0u);
}

TEST_F(FileLayer, MkdirAndMkPath)
{
    EXPECT_EQ(QvfsMkdir(P("a").c_str()), 0);
    EXPECT_EQ(QvfsMkdir(P("a").c_str()), ZR_EEXIST);
    // Existing levels are accepted, unlike in QvfsMkdir(): "a" is already there, and the repeated
    // call finds the whole path.
    EXPECT_EQ(QvfsMkPath(P("a/b/c/d").c_str()), 0);
    EXPECT_EQ(QvfsMkPath(P("a/b/c/d").c_str()), 0);
    QvfsStat_t st;
    ASSERT_EQ(QvfsStat(P("a/b/c/d").c_str(), &st), 0);
    EXPECT_EQ(st.QvfsFiType, QVFS_FITYPE_DIR);
    EXPECT_EQ(QvfsMkPath(""), ZR_EINVAL);
    EXPECT_EQ(QvfsMkPath(nullptr), ZR_EINVAL);

    // A relative path with a backslash separator creates both levels.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The result is kept and checked only after the working folder has been restored.
    int rc = QvfsMkPath("rel\\sub");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(QvfsStat(P("rel/sub").c_str(), &st), 0);
    EXPECT_EQ(st.QvfsFiType, QVFS_FITYPE_DIR);

    // A file in the way stops the walk with its error.
    write_file("file", "x");
    EXPECT_EQ(QvfsMkPath(P("file/below").c_str()), ENOTDIR);
}

TEST_F(FileLayer, RmPathTreesFilesAndLinks)
{
    ASSERT_EQ(QvfsMkPath(P("t/a/b/c").c_str()), 0);
    write_file("t/top", "1");
    write_file("t/a/mid", "2");
    write_file("t/a/b/c/deep", "3");
    // Links inside the tree are removed as links; their targets survive.
    ASSERT_EQ(mkdir(P("keep").c_str(), 0755), 0);
    write_file("keep/precious", "p");
    // If removal followed this link, "precious" would be deleted through it.
    ASSERT_EQ(symlink(P("keep").c_str(), P("t/a/linkdir").c_str()), 0);
    ASSERT_EQ(symlink(P("keep/precious").c_str(), P("t/linkfile").c_str()), 0);
    EXPECT_EQ(QvfsRmPath(P("t").c_str()), 0);
    EXPECT_FALSE(exists("t"));
    EXPECT_EQ(read_file("keep/precious"), "p");

    // A plain file is just unlinked; a link to a directory is removed as a link.
    write_file("plain", "x");
    EXPECT_EQ(QvfsRmPath(P("plain").c_str()), 0);
    EXPECT_FALSE(exists("plain"));
    ASSERT_EQ(symlink(P("keep").c_str(), P("top_link").c_str()), 0);
    EXPECT_EQ(QvfsRmPath(P("top_link").c_str()), 0);
    EXPECT_FALSE(exists("top_link"));
    EXPECT_EQ(read_file("keep/precious"), "p");

    EXPECT_EQ(QvfsRmPath(P("none").c_str()), ENOENT);
}

TEST_F(FileLayer, RmPathNameLimit)
{
    // Composed paths stop at 1024 characters with 16, leaving the tree.
    std::string rel = "deep";
    ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0);
    // Each round adds 201 characters. A 200-character name is within the usual limit of 255 per
    // name, and the full path stays far below what the system allows, so mkdir() works and only
    // the layer's own limit can fail.
    std::string name(200, 'n');
    while ((dir + "/" + rel).size() < 1100) {
        rel += "/" + name;
        ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0);
    }
    EXPECT_EQ(QvfsRmPath(P("deep").c_str()), ZR_ENAMETOOLONG);
    EXPECT_TRUE(exists("deep"));
}

TEST_F(FileLayer, FileCopyKeepsModeAndTruncates)
{
    std::string data;
    // The pattern repeats every 26 bytes, which does not divide a power of two, so a lost or
    // doubled block of such a size would show up.
    for (int i = 0; i < 100000; i++)
        data += (char)('a' + i % 26);
    write_file("src", data, 0640);
    // Set with chmod() because the umask may take bits away at creation.
    ASSERT_EQ(chmod(P("src").c_str(), 0751), 0);
    // Longer than the source and with another mode, so both leftover bytes and a mode left
    // unchanged would be noticed.
    write_file("dst", std::string(200000, 'Z'), 0600);
    ASSERT_EQ(QvfsFileCopy(P("src").c_str(), P("dst").c_str()), 0);
    EXPECT_EQ(read_file("dst"), data);
    struct stat st;
    ASSERT_EQ(stat(P("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    ASSERT_EQ(QvfsFileCopy(P("src").c_str(), P("new").c_str()), 0);
    ASSERT_EQ(stat(P("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    EXPECT_EQ(QvfsFileCopy(P("none").c_str(), P("x").c_str()), ENOENT);
    // A missing source must fail before the destination is created.
    EXPECT_FALSE(exists("x"));
}

TEST_F(FileLayer, DirEnum)
{
    write_file("alpha", "1");
    write_file("b", "22");
    ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("alpha", P("lnk").c_str()), 0);
    // Room for three characters and the terminator: longer names are cut, so "alpha" arrives as
    // "alp".
    char name[4];
    QvfsStat_t st;
    QvfsDirEnum_t *e = nullptr;
    ASSERT_EQ(QvfsDirEnumStart(dir.c_str(), sizeof name, name, &st, &e), 0);
    std::set<std::string> names;
    int rc = 0;
    // The start call already delivers the first entry, so the loop handles an entry before it asks
    // for the next one.
    do {
        EXPECT_LE(strlen(name), 3u);
        names.insert(name);
        if (strcmp(name, "sub") == 0) {
            EXPECT_EQ(st.QvfsFiType, QVFS_FITYPE_DIR);
        }
        if (strcmp(name, "lnk") == 0) {
            EXPECT_EQ(st.QvfsFiType, QVFS_FITYPE_FILE);
        }     // links are followed
        if (strcmp(name, "b") == 0) {
            EXPECT_EQ(st.QvfsSz, 2u);
        }
    } while ((rc = QvfsDirEnumNext(e, sizeof name, name, &st)) == 0);
    EXPECT_EQ(rc, ZR_ENOENT);
    // The order of entries is not defined, hence the set. "." and ".." are reported too, and
    // callers that walk a tree have to skip them.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "alp", "b", "sub", "lnk"}));
    QvfsDirEnumEnd(&e);
    EXPECT_EQ(e, nullptr);
    // Ending twice is allowed: the first call cleared the pointer, and null is accepted.
    QvfsDirEnumEnd(&e);

    EXPECT_EQ(QvfsDirEnumStart(P("none").c_str(), sizeof name, name, nullptr, &e), ENOENT);
    EXPECT_EQ(e, nullptr);
}

TEST_F(FileLayer, RenameDeleteAndOpenDir)
{
    write_file("a", "x");
    EXPECT_EQ(QvfsRename(P("a").c_str(), P("b").c_str()), 0);
    EXPECT_EQ(QvfsDelete(P("b").c_str()), 0);
    EXPECT_EQ(QvfsDelete(P("b").c_str()), ENOENT);
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    write_file("d/f", "x");
    // Only an empty folder can be removed this way; QvfsRmPath() is the call that removes a whole
    // tree.
    EXPECT_EQ(QvfsDeleteDir(P("d").c_str()), ENOTEMPTY);
    // Any value other than -1 would do; the failing call below has to overwrite the descriptor
    // with -1.
    int fd = 7;
    ASSERT_EQ(OpenDir(P("d").c_str(), &fd), 0);
    EXPECT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    EXPECT_EQ(OpenDir(P("none").c_str(), &fd), ENOENT);
    EXPECT_EQ(fd, -1);
}

TEST_F(FileLayer, WholeFileMapping)
{
    write_file("m", std::string(8192, '.'));
    // Filled beforehand to show that success empties the message buffer.
    char err[40] = "junk";
    char *p = static_cast<char *>(my_mmap(P("m").c_str(), 4096, 4096, err, sizeof err));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(err, "");
    memcpy(p, "hi", 2);
    EXPECT_EQ(my_munmap(p, 4096, 0, err, sizeof err), 0);
    // The mapping began at byte 4096, so the text must appear there and not at the start of the
    // file.
    EXPECT_EQ(read_file("m").substr(4096, 2), "hi");

    // Messages are cut to the caller's buffer, never past it.
    std::string longname = P(std::string(100, 'q'));
    EXPECT_EQ(my_mmap(longname.c_str(), 0, 4096, err, sizeof err), nullptr);
    EXPECT_EQ(strlen(err), sizeof err - 1);
    EXPECT_EQ(std::string(err).rfind("my_mmap: cannot open '", 0), 0u);
    char big[512];
    // Start 1 is not a multiple of the page size, so the open succeeds and the mapping itself
    // fails.
    EXPECT_EQ(my_mmap(P("m").c_str(), 1, 4096, big, sizeof big), nullptr);
    EXPECT_NE(strstr(big, "cannot map file"), nullptr);
    EXPECT_NE(strstr(big, "start 1 size 4096!"), nullptr);

    // Outside the consistency-check mode the caller error is only reported.
    setenv("QVFS_CHECKED_BUILD", "0", 1);
    // The last_time value is checked and -1 is refused, while the 0 used above is accepted.
    EXPECT_EQ(my_munmap(nullptr, 4096, -1, big, sizeof big), EINVAL);
    EXPECT_STREQ(big, "my_munmap: unexpected value for last_time: -1");
}

} // namespace
