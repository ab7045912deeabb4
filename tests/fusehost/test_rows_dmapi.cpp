// The data-management library on a real mount: its control-device calls
// reach the hosted kernel client over the host's socket, and the kernel's
// lookup opens files by the special handle name.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include "tests/fusehost/dmonhost.h"
#include "tests/fusehost/realmount.h"
#include "zrdmapi/zrdmapi.h"

namespace {

using dmh::DmOnHost;
using dmh::kNoToken;
using dmh::kStandinFsid;
using dmh::kStandinGen;
using dmh::SpecialName;
using dmh::StandinHandle;
using rm::AsUser;
using rm::Host;
using rm::RealMount;

// Writes len bytes of tag through direct I/O: true when all went.
bool WriteDirect(const std::string &path, size_t len, char tag)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_DIRECT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    void *buf = nullptr;
    if (posix_memalign(&buf, 4096, len) != 0) {
        close(fd);
        return false;
    }
    memset(buf, tag, len);
    bool ok = pwrite(fd, buf, len, 0) == static_cast<ssize_t>(len);
    free(buf);
    return close(fd) == 0 && ok;
}

// The first len bytes read through direct I/O from fd ("" on failure).
std::string ReadDirect(int fd, size_t len)
{
    void *buf = nullptr;
    if (posix_memalign(&buf, 4096, len) != 0)
        return "";
    ssize_t n = pread(fd, buf, len, 0);
    std::string out = n > 0 ? std::string(static_cast<char *>(buf), static_cast<size_t>(n)) : "";
    free(buf);
    return out;
}

TEST_F(RealMount, DmSessionsThroughTheHostedControlDevice)
{
    Host *h = MountedHost(1);
    ASSERT_NE(nullptr, h);
    DmOnHost on(h);

    char *version = nullptr;
    ASSERT_EQ(0, dm_init_service(&version)) << strerror(errno) << "\n" << h->Log();
    EXPECT_STREQ("ZRFS DMAPI (XDSM) API, Release 1.0.", version);

    dm_sessid_t a = 0, b = 0;
    ASSERT_EQ(0, dm_create_session(0, "qvhost1 rows", &a)) << strerror(errno);
    ASSERT_EQ(0, dm_create_session(0, nullptr, &b)) << strerror(errno);
    EXPECT_NE(a, b);
    struct {
        dm_sessid_t sid;
        const char *text;
    } texts[] = {{a, "qvhost1 rows"}, {b, "noname session"}};
    for (auto &t : texts) {
        char buf[DM_SESS_INFO_LEN] = {};
        size_t rlen = 0;
        ASSERT_EQ(0, dm_query_session(t.sid, sizeof buf, buf, &rlen)) << t.text << ": " << strerror(errno);
        EXPECT_STREQ(t.text, buf);
        EXPECT_EQ(strlen(t.text) + 1, rlen);
    }
    dm_sessid_t all[16] = {};
    u_int n = 0;
    ASSERT_EQ(0, dm_getall_sessions(16, all, &n)) << strerror(errno);
    std::vector<dm_sessid_t> seen(all, all + std::min<u_int>(n, 16));
    EXPECT_EQ(2u, seen.size());
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), a));
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), b));

    // The client keeps sessions, not the connection that made them: a new
    // descriptor sees the same ones, and a destroyed one is gone.
    dm_release_dmfd();
    ASSERT_EQ(0, dm_destroy_session(a)) << strerror(errno);
    char buf[DM_SESS_INFO_LEN];
    size_t rlen = 0;
    EXPECT_EQ(-1, dm_query_session(a, sizeof buf, buf, &rlen));
    ASSERT_EQ(0, dm_getall_sessions(16, all, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(b, all[0]);
    EXPECT_EQ(0, dm_destroy_session(b));
}

// "__ZRFS_Handle." + 48 hexadecimal digits opens the file the handle names,
// for the super-user only.
TEST_F(RealMount, SpecialHandleNameOpensTheFileForRootOnly)
{
    Host *h = MountedHost(1);
    ASSERT_NE(nullptr, h);
    std::string file = h->mnt + "/f";
    ASSERT_TRUE(WriteDirect(file, 8192, 'h')) << strerror(errno);
    struct stat fst;
    ASSERT_EQ(0, stat(file.c_str(), &fst));

    dm_fsid_t fsid = kStandinFsid;
    dm_ino_t ino = fst.st_ino;
    dm_igen_t gen = kStandinGen;
    dm_handle_t handle;
    size_t hlen = dm_make_handle_nocopy(&fsid, &ino, &gen, &handle);
    ASSERT_EQ(static_cast<size_t>(DM_FILE_HANDLE_LEN), hlen);
    std::string special = h->mnt + "/" + SpecialName(handle.bytes, hlen);
    ASSERT_EQ(h->mnt.size() + 1 + 62, special.size());

    int fd = open(special.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0) << special << ": " << strerror(errno) << "\n" << h->Log();
    struct stat hst;
    ASSERT_EQ(0, fstat(fd, &hst));
    EXPECT_EQ(fst.st_ino, hst.st_ino) << "the same file";
    EXPECT_EQ(std::string(8192, 'h'), ReadDirect(fd, 8192));
    EXPECT_EQ(0, close(fd));

    // The root directory by its handle: the same directory, its entries
    // there.
    struct stat rst;
    ASSERT_EQ(0, stat(h->mnt.c_str(), &rst));
    dm_ino_t rino = rst.st_ino;
    dm_handle_t root;
    size_t rlen = dm_make_handle_nocopy(&fsid, &rino, &gen, &root);
    std::string root_special = h->mnt + "/" + SpecialName(root.bytes, rlen);
    int rfd = open(root_special.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rfd, 0) << root_special << ": " << strerror(errno);
    ASSERT_EQ(0, fstat(rfd, &hst));
    EXPECT_EQ(rst.st_ino, hst.st_ino);
    struct stat in_root;
    EXPECT_EQ(0, fstatat(rfd, "f", &in_root, 0)) << strerror(errno);
    EXPECT_EQ(fst.st_ino, in_root.st_ino);
    EXPECT_EQ(0, close(rfd));

    // Names the handle form refuses, each as root: another file system's
    // id, another generation, a node that does not exist.
    struct {
        const char *what;
        dm_fsid_t fsid;
        dm_ino_t ino;
        dm_igen_t gen;
    } unknown[] = {
        {"another file system", kStandinFsid + 1, ino, gen},
        {"an older generation", kStandinFsid, ino, gen + 1},
        {"no such node", kStandinFsid, ino + 1000, gen},
    };
    for (auto &u : unknown) {
        dm_handle_t other;
        size_t olen = dm_make_handle_nocopy(&u.fsid, &u.ino, &u.gen, &other);
        std::string path = h->mnt + "/" + SpecialName(other.bytes, olen);
        errno = 0;
        EXPECT_EQ(-1, open(path.c_str(), O_RDONLY | O_CLOEXEC)) << u.what;
        EXPECT_EQ(ENOENT, errno) << u.what << ": " << strerror(errno);
    }

    // Anyone else is refused (the errno is the child's status), even for a
    // file they may read by name.
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    EXPECT_EQ(EPERM, AsUser(65534, [&] {
        int by_name = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (by_name < 0)
            return 200;
        close(by_name);
        int fd2 = open(special.c_str(), O_RDONLY | O_CLOEXEC);
        return fd2 >= 0 ? 0 : errno;
    }));

    // The library's own path-to-handle gives the same handle.
    DmOnHost on(h);
    void *hp = nullptr;
    size_t hl = 0;
    ASSERT_EQ(0, dm_path_to_handle(file.c_str(), &hp, &hl)) << strerror(errno) << "\n" << h->Log();
    ASSERT_EQ(hlen, hl);
    EXPECT_EQ(0, memcmp(hp, handle.bytes, hl));
    dm_handle_free(hp, hl);
}

// A session's per-file requests on a descriptor of the mount: the event
// list, a DM attribute, and probing and punching a hole.
TEST_F(RealMount, DmPerFileRequestsOnADescriptor)
{
    Host *h = MountedHost(1);
    ASSERT_NE(nullptr, h);
    std::string file = h->mnt + "/f";
    ASSERT_TRUE(WriteDirect(file, 65536, 'p')) << strerror(errno);

    DmOnHost on(h);
    char *version = nullptr;
    ASSERT_EQ(0, dm_init_service(&version)) << strerror(errno);
    dm_sessid_t sid = 0;
    ASSERT_EQ(0, dm_create_session(0, "qvhost1 per-file", &sid)) << strerror(errno);
    int fd = open(file.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);

    dm_eventset_t set = (1ull << DM_EVENT_READ) | (1ull << DM_EVENT_WRITE) | (1ull << DM_EVENT_DESTROY);
    ASSERT_EQ(0, dm_set_eventlist_fd(fd, sid, kNoToken, &set, DM_EVENT_MAX)) << strerror(errno) << "\n" << h->Log();
    dm_eventset_t got = 0;
    u_int n = 0;
    ASSERT_EQ(0, dm_get_eventlist_fd(fd, sid, kNoToken, DM_EVENT_MAX, &got, &n)) << strerror(errno);
    EXPECT_EQ(1ull << DM_EVENT_DESTROY, got) << "read and write events belong to the file's region";

    dm_attrname_t name = {{'Q', 'V', 'E', 'A'}};
    uint8_t value[32];
    memset(value, 0x5A, sizeof value);
    ASSERT_EQ(0, dm_set_dmattr_fd(fd, sid, kNoToken, &name, 0, sizeof value, value)) << strerror(errno);
    uint8_t out[64] = {};
    size_t rlen = 0;
    ASSERT_EQ(0, dm_get_dmattr_fd(fd, sid, kNoToken, &name, sizeof out, out, &rlen)) << strerror(errno);
    EXPECT_EQ(sizeof value, rlen);
    EXPECT_EQ(0, memcmp(value, out, sizeof value));

    // The probe rounds the start up to a block and answers "to the end".
    dm_off_t roff = -1;
    dm_size_t rl = 7;
    ASSERT_EQ(0, dm_probe_hole_fd(fd, sid, kNoToken, 100, 16384, &roff, &rl)) << strerror(errno);
    EXPECT_EQ(4096, roff);
    EXPECT_EQ(0u, rl);
    ASSERT_EQ(0, dm_punch_hole_fd(fd, sid, kNoToken, roff, 16384)) << strerror(errno) << "\n" << h->Log();
    std::string data = ReadDirect(fd, 65536);
    EXPECT_EQ(0, close(fd));
    ASSERT_EQ(65536u, data.size());
    EXPECT_EQ(std::string(4096, 'p'), data.substr(0, 4096));
    EXPECT_EQ(std::string(16384, '\0'), data.substr(4096, 16384)) << "the punched range reads as zeros";
    EXPECT_EQ(std::string(65536 - 20480, 'p'), data.substr(20480));
    EXPECT_EQ(0, dm_destroy_session(sid));
}

// Invisible I/O by handle: the data goes and comes back, and the file's
// times stay as they were.
TEST_F(RealMount, DmInvisibleWriteAndReadKeepTheTimes)
{
    Host *h = MountedHost(1);
    ASSERT_NE(nullptr, h);
    std::string file = h->mnt + "/f";
    ASSERT_TRUE(WriteDirect(file, 8192, 'v')) << strerror(errno);
    struct stat before;
    ASSERT_EQ(0, stat(file.c_str(), &before));
    dm_handle_t handle;
    size_t hlen = StandinHandle(before.st_ino, &handle);

    DmOnHost on(h);
    char *version = nullptr;
    ASSERT_EQ(0, dm_init_service(&version)) << strerror(errno);
    dm_sessid_t sid = 0;
    ASSERT_EQ(0, dm_create_session(0, "qvhost1 invisible", &sid)) << strerror(errno);
    // Requests by handle open the file under the mount point the library
    // finds for the handle's file system, by asking the client for the
    // handle of each mount point of ours.
    void *fsh = nullptr;
    size_t fsl = 0;
    ASSERT_EQ(0, dm_path_to_fshandle(h->mnt.c_str(), &fsh, &fsl)) << strerror(errno) << "\n" << h->Log();
    dm_handle_free(fsh, fsl);
    void *buf = nullptr;
    ASSERT_EQ(0, posix_memalign(&buf, 4096, 4096));
    memset(buf, 'i', 4096);
    EXPECT_EQ(4096, dm_write_invis(sid, handle.bytes, hlen, kNoToken, 0, 4096, 4096, buf))
        << strerror(errno) << "\n" << h->Log();
    memset(buf, 0, 4096);
    EXPECT_EQ(4096, dm_read_invis(sid, handle.bytes, hlen, kNoToken, 4096, 4096, buf)) << strerror(errno);
    EXPECT_EQ(std::string(4096, 'i'), std::string(static_cast<char *>(buf), 4096));
    free(buf);
    struct stat after;
    ASSERT_EQ(0, stat(file.c_str(), &after));
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_atim.tv_sec, after.st_atim.tv_sec);
    EXPECT_EQ(before.st_atim.tv_nsec, after.st_atim.tv_nsec);
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_EQ(0, dm_destroy_session(sid));
}

}  // namespace
