// Paths given to the data-management library on a real mount: the mount
// host resolves them as the calling process would (its current directory,
// its identity, links followed or not), and files open again by handle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include "tests/fusehost/dmonhost.h"
#include "tests/fusehost/realmount.h"
#include "zrdmapi/zrdmapi.h"

namespace {

using dmh::DmOnHost;
using dmh::kNoToken;
using dmh::kStandinFsid;
using dmh::StandinHandle;
using rm::Host;
using rm::RealMount;

typedef int (*PathToHandle)(const char *, void **, size_t *);

// The handle a path-to-handle call gives, as hex ("" and errno on failure).
std::string HandleHex(PathToHandle fn, const std::string &path, int *err)
{
    void *hp = nullptr;
    size_t hl = 0;
    errno = 0;
    if (fn(path.c_str(), &hp, &hl) != 0) {
        *err = errno;
        return "";
    }
    *err = 0;
    char hex[2 * DM_HANDLE_MAX + 1] = {};
    dm_binary_to_hex(hp, hl, hex);
    dm_handle_free(hp, hl);
    return hex;
}

std::string StandinHex(ino_t ino)
{
    dm_handle_t h;
    size_t len = StandinHandle(ino, &h);
    char hex[2 * DM_HANDLE_MAX + 1] = {};
    dm_binary_to_hex(h.bytes, len, hex);
    return hex;
}

ino_t Ino(const std::string &path, bool follow = true)
{
    struct stat st{};
    int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    return rc == 0 ? st.st_ino : 0;
}

bool MakeFile(const std::string &path, const std::string &data)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

// Runs with the process's current directory at dir, then back.
template <typename F> auto InDir(const std::string &dir, F fn)
{
    int back = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(0, chdir(dir.c_str())) << dir << ": " << strerror(errno);
    auto r = fn();
    EXPECT_EQ(0, fchdir(back));
    close(back);
    return r;
}

// The mount of host 1 with a file "f" holding given bytes.
class DmPaths : public RealMount {
protected:
    Host *h = nullptr;
    std::string f;
    void MountWithFile(const std::string &data)
    {
        h = MountedHost(1);
        ASSERT_NE(nullptr, h);
        f = h->mnt + "/f";
        ASSERT_TRUE(MakeFile(f, data)) << strerror(errno);
    }
};

TEST_F(DmPaths, PathToHandleResolvesAsTheCallerWould)
{
    ASSERT_NO_FATAL_FAILURE(MountWithFile("data"));
    std::string ln = h->mnt + "/ln", sub = h->mnt + "/sub";
    ASSERT_EQ(0, symlink("f", ln.c_str())) << strerror(errno);
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755)) << strerror(errno);
    std::string file_hex = StandinHex(Ino(f));
    std::string root_hex = StandinHex(Ino(h->mnt));
    std::string link_hex = StandinHex(Ino(ln, false));
    ASSERT_NE(file_hex, link_hex);

    DmOnHost on(h);
    struct Case {
        const char *what;
        PathToHandle fn;
        std::string cwd;        // "" stays where the test is
        std::string path;
        std::string want;       // the handle, or "" for the error
        int err;
    } cases[] = {
        {"absolute, by the host's lookup", dm_path_to_handle_client, "", f, file_hex, 0},
        {"absolute, by the manager's lookup", dm_path_to_handle, "", f, file_hex, 0},
        {"the mount point: the root", dm_path_to_handle_client, "", h->mnt, root_hex, 0},
        {"relative to the caller's directory", dm_path_to_handle_client, h->mnt, "f", file_hex, 0},
        {"relative, own lookup asked for", dm_path_to_handle, h->mnt, "f", file_hex, 0},
        {"relative with dot-dot", dm_path_to_handle, sub, "../f", file_hex, 0},
        {"relative from outside the mount", dm_path_to_handle_client, h->dir, "mnt/./f", file_hex, 0},
        {"the caller's directory itself", dm_path_to_handle_client, h->mnt, ".", root_hex, 0},
        {"a final link followed", dm_path_to_handle_client, "", ln, file_hex, 0},
        {"a final link not followed", dm_path_to_handle_client_nf, "", ln, link_hex, 0},
        {"a link inside the path is followed", dm_path_to_handle_client_nf, h->mnt, "ln/../f", "", ENOTDIR},
        {"no such file", dm_path_to_handle_client, "", h->mnt + "/none", "", ENOENT},
        {"no such file, relative", dm_path_to_handle_client, h->mnt, "none", "", ENOENT},
        {"a file outside the mounts", dm_path_to_handle_client, "", h->dir + "/host.log", "", EINVAL},
        {"the mount point's parent", dm_path_to_handle_client, "", h->dir, "", EINVAL},
    };
    for (const Case &c : cases) {
        int err = -1;
        std::string got = c.cwd.empty() ? HandleHex(c.fn, c.path, &err)
                                        : InDir(c.cwd, [&] { return HandleHex(c.fn, c.path, &err); });
        EXPECT_EQ(c.err, err) << c.what << ": " << strerror(err) << "\n" << h->Log();
        EXPECT_EQ(c.want, got) << c.what;
    }

    // The file-system handle of the mount point is the id handles carry.
    dmh::Handle fsh;
    ASSERT_EQ(0, dm_path_to_fshandle(h->mnt.c_str(), &fsh.p, &fsh.len)) << strerror(errno);
    ASSERT_EQ(static_cast<size_t>(DM_FSHANDLE_LEN), fsh.len);
    EXPECT_EQ(0, memcmp(&kStandinFsid, fsh.p, fsh.len));
}

// The caller's own root: a process shut in a directory names files from
// there, and the host's own paths name nothing for it.
TEST_F(DmPaths, PathToHandleResolvesInTheCallersRoot)
{
    ASSERT_NO_FATAL_FAILURE(MountWithFile("f"));
    // Inside the host's directory, the mount is "/mnt" and the socket
    // "/run/host.sock".
    ASSERT_EQ(h->dir + "/mnt", h->mnt);
    ASSERT_EQ(h->dir + "/run/host.sock", h->sock);
    struct {
        const char *what;
        std::string path;
        std::string want;
        int err;
    } cases[] = {
        {"the file by its path there", "/mnt/f", StandinHex(Ino(f)), 0},
        {"the mount point by its path there", "/mnt", StandinHex(Ino(h->mnt)), 0},
        {"relative to its directory", "mnt/./f", StandinHex(Ino(f)), 0},
        {"the host's path to the file", f, "", ENOENT},
    };
    for (auto &c : cases) {
        EXPECT_EQ(0, rm::AsUser(0, [&] {
            if (chroot(h->dir.c_str()) != 0 || chdir("/") != 0)
                return 100;
            setenv("QVFS_HOST_SOCKET", "/run/host.sock", 1);
            // The child speaks to the host on its own connection.
            zrdmapi_reset_for_tests();
            int e = -1;
            std::string got = HandleHex(dm_path_to_handle_client, c.path, &e);
            return e != c.err ? 200 + e : got == c.want ? 0 : 199;
        })) << c.what << "\n" << h->Log();
    }
}

// Opening by handle: a file's handle opens the same file, the root's and the
// file system's open the root directory.
TEST_F(DmPaths, OpenByHandleOfTheRootAndAFile)
{
    ASSERT_NO_FATAL_FAILURE(MountWithFile("opened by handle"));

    DmOnHost on(h);
    char *version = nullptr;
    ASSERT_EQ(0, dm_init_service(&version)) << strerror(errno);
    dmh::Handle fh, rh, fsh;
    ASSERT_EQ(0, dm_path_to_handle(f.c_str(), &fh.p, &fh.len)) << strerror(errno) << "\n" << h->Log();
    ASSERT_EQ(0, dm_path_to_handle(h->mnt.c_str(), &rh.p, &rh.len)) << strerror(errno);
    ASSERT_EQ(0, dm_path_to_fshandle(h->mnt.c_str(), &fsh.p, &fsh.len)) << strerror(errno);

    int fd = dm_open_by_handle(fh.p, fh.len, O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno) << "\n" << h->Log();
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(Ino(f), st.st_ino);
    char buf[64] = {};
    EXPECT_EQ(16, pread(fd, buf, sizeof buf, 0)) << strerror(errno);
    EXPECT_STREQ("opened by handle", buf);
    dm_close_by_handle(fh.p, fh.len, fd);

    struct {
        const char *what;
        const dmh::Handle &handle;
    } roots[] = {{"the root's handle", rh}, {"the file system's handle", fsh}};
    for (auto &r : roots) {
        int dfd = dm_open_by_handle(r.handle.p, r.handle.len, O_RDONLY);
        ASSERT_GE(dfd, 0) << r.what << ": " << strerror(errno);
        ASSERT_EQ(0, fstat(dfd, &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << r.what;
        EXPECT_EQ(Ino(h->mnt), st.st_ino) << r.what;
        struct stat in{};
        EXPECT_EQ(0, fstatat(dfd, "f", &in, 0)) << r.what;
        EXPECT_EQ(Ino(f), in.st_ino) << r.what;
        dm_close_by_handle(r.handle.p, r.handle.len, dfd);
    }
}

// DM attributes live at the manager: after an unmount and a new mount the
// client, whose caches went with the mount, reads them back from there.
TEST_F(DmPaths, DmAttributesSurviveARemount)
{
    ASSERT_NO_FATAL_FAILURE(MountWithFile("x"));

    DmOnHost on(h);
    char *version = nullptr;
    ASSERT_EQ(0, dm_init_service(&version)) << strerror(errno);
    dm_sessid_t sid = 0;
    ASSERT_EQ(0, dm_create_session(0, "qvhost1 remount", &sid)) << strerror(errno);
    dm_attrname_t kept = {{'q', 'v', 'k', 'e', 'p', 't'}}, gone = {{'q', 'v', 'g', 'o', 'n', 'e'}};
    uint8_t value[100];
    for (size_t i = 0; i < sizeof value; i++)
        value[i] = static_cast<uint8_t>(i * 7);
    int fd = open(f.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, dm_set_dmattr_fd(fd, sid, kNoToken, &kept, 0, sizeof value, value)) << strerror(errno);
    ASSERT_EQ(0, dm_set_dmattr_fd(fd, sid, kNoToken, &gone, 0, 3, "abc")) << strerror(errno);
    ASSERT_EQ(0, dm_remove_dmattr_fd(fd, sid, kNoToken, 0, &gone)) << strerror(errno);
    EXPECT_EQ(0, close(fd));

    ASSERT_EQ(0, Umount(h)) << h->Log();
    ASSERT_FALSE(rm::Mounted(h->mnt));
    ASSERT_EQ(0, MountCommand(h)) << ReadWholeFile(h->dir + "/mount.log") << h->Log();

    fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint8_t out[DM_DMATTR_MAX] = {};
    size_t rlen = 0;
    ASSERT_EQ(0, dm_get_dmattr_fd(fd, sid, kNoToken, &kept, sizeof out, out, &rlen)) << strerror(errno);
    EXPECT_EQ(sizeof value, rlen);
    EXPECT_EQ(0, memcmp(value, out, sizeof value));
    EXPECT_EQ(-1, dm_get_dmattr_fd(fd, sid, kNoToken, &gone, sizeof out, out, &rlen));
    EXPECT_EQ(ENODATA, errno) << "a removed attribute stays removed";
    EXPECT_EQ(0, close(fd));
    EXPECT_EQ(0, dm_destroy_session(sid));
}

}  // namespace
