// The stand-in policy daemon on loopback TCP and on a local socket in a
// temporary directory, and a daemon link for the library that reaches it:
// "qvhost1" is this host (the local socket), "qvhost2" another (TCP),
// "qvhost3" a host whose daemon cannot be reached. Paths decode from a
// small table of the file system qvfs1 at /mnt/qvfs1.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <map>
#include <memory>
#include <string>
#include "qvpolicy/lib/qvpollink.h"
#include "qvpolicy/lib/qvpolproto.h"
#include "sim/sim_qvpold.h"
#include "tests/support/seam_scope.h"

// Runs a simulated policy daemon for each test and routes the library's connections to it through
// a table of callbacks. SetUp starts the daemon and keeps its pointer and socket path in static
// members, because the callbacks are plain function pointers that have no fixture object to look
// in. The host name decides the transport: a test sets server_host, locate hands it out, and
// connect_target picks the local socket, loopback TCP or a refusal from it. Stream opens a
// connection by path on top of this and releases it at the end of its scope.
constexpr dm_fsid_t kFsid = 0x1111;

struct DaemonTest : ::testing::Test {
    static inline SimQvpold *daemon = nullptr;
    static inline std::string sock_path;

    // All three known hosts get the same port, including qvhost3, whose refusal comes later, at
    // the connect. An unknown host returns -1 and leaves *port untouched.
    static int map_port(const char *host, uint32_t *port)
    {
        if (strcmp(host, "qvhost1") != 0 && strcmp(host, "qvhost2") != 0 && strcmp(host, "qvhost3") != 0)
            return -1;
        *port = daemon->Port();
        return 0;
    }
    static int is_local(const char *host) { return strcmp(host, "qvhost1") == 0; }
    static int connect_target(const char *target, char *err, size_t errsz)
    {
        char host[256];
        unsigned port = 0;
        // Both fields must parse: "status:/qvhost2:5000" gives host "qvhost2" and port 5000. The
        // width 255 leaves room in host for the terminating zero.
        if (sscanf(target, "status:/%255[^:]:%u", host, &port) != 2) {
            snprintf(err, errsz, "bad target address: %s", target);
            return -1;
        }
        // Refused before a socket is opened, so the outcome does not depend on the machine's
        // network. The code -2 marks a refused TCP host, while -1 marks a malformed target or a
        // failed local connection.
        if (strcmp(host, "qvhost3") == 0) {
            snprintf(err, errsz, "cannot connect to %s: Connection refused", host);
            return -2;
        }
        int fd;
        if (is_local(host)) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            // The address was zeroed and at most size - 1 bytes are copied, so the path stays
            // terminated.
            strncpy(sa.sun_path, sock_path.c_str(), sizeof sa.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
                close(fd);
                snprintf(err, errsz, "cannot connect to local socket: %s", strerror(errno));
                return -1;
            }
            return fd;
        }
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            snprintf(err, errsz, "cannot connect to %s: %s", host, strerror(errno));
            return -2;
        }
        return fd;
    }
    static inline std::string server_host = "qvhost1";
    static int locate(const char *, char *host, size_t hostsz)
    {
        snprintf(host, hostsz, "%s", server_host.c_str());
        return 0;
    }
    static int crack(const char *path, qvpol_crack_t *out)
    {
        // The first three numbers are file system, policy key and inode. A policy root has key and
        // inode equal (77, 77), while the directory below it carries the same key with its own
        // inode (77, 78).
        static const std::map<std::string, qvpol_crack_t> table = {
            {"/mnt/qvfs1", {kFsid, 0, 2, 1, QVPOL_PATH_FS_ROOT}},
            {"/mnt/qvfs1/gold", {kFsid, 77, 77, 3, QVPOL_PATH_POLICY_ROOT}},
            {"/mnt/qvfs1/gold/sub", {kFsid, 77, 78, 4, QVPOL_PATH_BELOW_ROOT}},
            {"/mnt/qvfs1/plain", {kFsid, 0, 90, 1, QVPOL_PATH_NO_KEY}},
            {"/mnt/qvfs1/.rep_private/copy0", {kFsid, 88, 88, 5, QVPOL_PATH_PRIVATE_ROOT}},
        };
        auto it = table.find(path);
        if (it == table.end())
            return -1;
        *out = it->second;
        return 0;
    }
    static int resolve(const char *path, dm_fsid_t *fsid, char *mount, size_t mountsz)
    {
        // Compares only the ten characters of the mount path, so "/mnt/qvfs1/gold" resolves to the
        // mount and "/elsewhere" fails.
        if (strncmp(path, "/mnt/qvfs1", 10) != 0)
            return -1;
        *fsid = kFsid;
        snprintf(mount, mountsz, "/mnt/qvfs1");
        return 0;
    }

    // By host and port: the daemon's own port on a known host, as a target text.
    static int connect_host(const char *host, uint32_t port, char *err, size_t errsz)
    {
        // A wrong port is refused here; qvhost3 is let through with any port because
        // connect_target refuses it by name.
        if (port != daemon->Port() && strcmp(host, "qvhost3") != 0) {
            snprintf(err, errsz, "cannot connect to %s: Connection refused", host);
            return -2;
        }
        char target[300];
        snprintf(target, sizeof target, "status:/%s:%u", host, port);
        return connect_target(target, err, errsz);
    }

    // Tests replace single callbacks here after installation, which works because the installed
    // pointer refers to this object.
    qvpol_link_ops_t ops{.map_port_fn = map_port,
                         .is_local_fn = is_local,
                         .connect_target_fn = connect_target,
                         .locate_fs_server_fn = locate,
                         .crack_path_fn = crack,
                         .resolve_fs_fn = resolve,
                         .connect_host_fn = connect_host};
    // Declared after ops, so it is destroyed first and the library does not keep a pointer to a
    // dead table.
    ScopedInstall<qvpol_link_ops_t> link{QvPolLinkInstall, &ops};
    std::string dir;

    void SetUp() override
    {
        // mkdtemp writes the chosen name into its argument, so this must be a writable array.
        char tmpl[] = "/tmp/qvpold.XXXXXX";
        dir = mkdtemp(tmpl);
        daemon = new SimQvpold;
        ASSERT_EQ(0, daemon->Start());
        ASSERT_EQ(0, daemon->StartLocal(dir));
        sock_path = daemon->LocalPath();
        // Static, so it outlives a test; set again here, or a test that chose qvhost3 would affect
        // the next one.
        server_host = "qvhost1";
    }
    void TearDown() override
    {
        delete daemon;
        daemon = nullptr;
        // rmdir removes only an empty directory, so a test that puts files in dir has to remove
        // them itself.
        rmdir(dir.c_str());
    }

    // A stream to the daemon of /mnt/qvfs1, which the test closes.
    struct Stream {
        status_stream_t *s;
        explicit Stream(const char *path = "/mnt/qvfs1")
        {
            dm_fsid_t fsid;
            uint64_t key;
            char err[256] = "";
            s = create_status_stream(path, &fsid, &key, 0, err, sizeof err);
            // An EXPECT, because the ASSERT macros return from the function and cannot be used in
            // a constructor.
            EXPECT_NE(nullptr, s) << err;
        }
        ~Stream() { cleanup_status_stream(s); }
        operator status_stream_t *() const { return s; }
    };
};

inline std::vector<uint8_t> be64v(uint64_t v)
{
    std::vector<uint8_t> b(8);
    // Most significant byte first: for 0x0102030405060708, i = 0 shifts by 56 and gives 0x01, i =
    // 7 shifts by 0 and gives 0x08.
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return b;
}
