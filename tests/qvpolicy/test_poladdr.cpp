// Target and block-pool address texts, the name-service lookups with their
// one retry on a lost connection, and the daemon connections: the UNIX
// socket for this host (its peer checked), TCP with keep-alive otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "libutil/zrnet.h"
#include "qvpolicy/lib/qvpoladdr.h"
#include "qvpolicy/lib/qvpold.h"
#include "sim/sim_hostnames.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/qvpolicy/pol_fixture.h"
#include "tests/support/seam_scope.h"

namespace {

// Checks address parsing, name-service lookups and daemon connections with every outside party
// replaced: scripted functions stand for the name service, and listeners made by the test stand
// for the daemons. Nss counts connects and lookups to show when a connection is reused, dropped or
// retried. Link decides which addresses count as remote, so loopback can serve both the UNIX
// socket and the TCP path. Global Params and cached connections outlive a test, so they are reset
// around it.
TEST(Targets, AddressTexts)
{
    qvpol_params_reset();
    // A null path or host is not compared; the rows near the length limits use that. The split is
    // at the first @, so "p@h@x:70" gives host h@x. A missing or empty port becomes 14500, and
    // 65536 is refused, not wrapped to 0. The longest accepted host is 255 characters, and the
    // longest accepted path here is 509.
    struct Case {
        std::string text;
        int rc;
        const char *path, *host;
        uint16_t port;
    } cases[] = {
        {"target:/vol/dir@hostA:7000", 0, "/vol/dir", "hostA", 7000},
        {"target://vol@hostA", 0, "/vol", "hostA", 14500},
        {"target:/vol@hostA:", 0, "/vol", "hostA", 14500},
        {"source:/vol@hostA:7000", 0, "vol", "hostA", 7000},
        {"HA_source:/vol@hostA:7001", 0, "vol", "hostA", 7001},
        {"status:/hostA:9000", 0, "", "hostA", 9000},
        {"p@h:70", 0, "p", "h", 70},
        {"p@h@x:70", 0, "p", "h@x", 70},
        {"p@h:70a", -1, "", "", 0},
        {"p@h:65535", 0, "p", "h", 65535},
        {"p@h:65536", -1, "", "", 0},
        {"p@h:70000", -1, "", "", 0},
        {"p@h:0", -1, "", "", 0},
        {"nohost", -1, "", "", 0},
        {"p@" + std::string(255, 'h') + ":1", 0, "p", nullptr, 1},
        {"p@" + std::string(256, 'h') + ":1", -1, "", "", 0},
        {std::string(509, 'p') + "@h", 0, nullptr, "h", 14500},
        {std::string(510, 'p') + "@h", -1, "", "", 0},
    };
    for (const Case &c : cases) {
        char path[512] = "", host[256] = "";
        uint16_t port = 0;
        // The copy is exactly as long as the text and its terminator, so a read beyond the end
        // leaves the allocation, where a sanitizer can catch it.
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        EXPECT_EQ(c.rc, crack_target_spec(text.data(), path, host, &port)) << c.text.substr(0, 40);
        // The outputs mean nothing after a refusal, so only the result is checked for those rows.
        if (c.rc != 0)
            continue;
        if (c.path != nullptr) {
            EXPECT_STREQ(c.path, path) << c.text;
        }
        if (c.host != nullptr) {
            EXPECT_STREQ(c.host, host) << c.text;
        }
        EXPECT_EQ(c.port, port) << c.text.substr(0, 40);
    }
    // A configured replication port takes the place of the default 14500 when the address has
    // none. The null path also shows that a caller may leave that output out.
    Params.rep_port = 9999;
    char host[256];
    uint16_t port = 0;
    EXPECT_EQ(0, crack_target_spec((char *)"p@h", nullptr, host, &port));
    EXPECT_EQ(9999, port) << "the configured replication port";
    qvpol_params_reset();

    // The host is replaced in place, so the buffers are larger than the text. Only a source
    // address is rewritten: the target one succeeds unchanged, and a source without a host is
    // refused.
    char src[600] = "source:/vol@hostA:7000";
    EXPECT_EQ(0, reparse_source(src, (char *)"hostB"));
    EXPECT_STREQ("source:/vol@hostB:7000", src);
    char tgt[600] = "target:/vol@hostA:7000";
    EXPECT_EQ(0, reparse_source(tgt, (char *)"hostB"));
    EXPECT_STREQ("target:/vol@hostA:7000", tgt);
    char bad[600] = "source:/vol";
    EXPECT_EQ(-1, reparse_source(bad, (char *)"hostB"));
}

TEST(Targets, BlockPoolAddresses)
{
    // The part before @ splits at its first slash, so "a/b/c" gives a and "b/c"; without a slash
    // both outputs are empty. The host ends at the first colon, so "h:1:2" gives h.
    struct Case {
        const char *text;
        int rc;
        const char *host, *vs, *sec;
    } cases[] = {
        {"vs1/ssl@h:1062", 0, "h", "vs1", "ssl"},
        {"x@h:1062", 0, "h", "", ""},
        {"@h", 0, "h", "", ""},
        {"a/b/c@h:1:2", 0, "h", "a", "b/c"},
        {"noat", -1, "", "", ""},
    };
    for (const Case &c : cases) {
        char h[600] = "", v[600] = "", s[600] = "";
        EXPECT_EQ(c.rc, crack_blockpool_address((char *)c.text, h, v, s)) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(c.host, h) << c.text;
            EXPECT_STREQ(c.vs, v) << c.text;
            EXPECT_STREQ(c.sec, s) << c.text;
        }
    }
    // 519 characters and "@h" make 521, which is refused for its length although the form is
    // otherwise valid.
    std::string longaddr = std::string(519, 'v') + "@h";
    EXPECT_EQ(-1, crack_blockpool_address((char *)longaddr.c_str(), nullptr, nullptr, nullptr));
}

// A scripted name service.
struct Nss : testing::Test {
    static inline int connects, disconnects, locates;
    static inline std::vector<int> locate_rcs;  // answers in order; then 0
    static inline bool connect_fails;
    static int connect(char *, char *reason)
    {
        if (connect_fails) {
            strcpy(reason, "refused");
            return -1;
        }
        // The running count doubles as the connection handle, so the first connection is 1 and
        // each later one differs.
        return ++connects;
    }
    static int disconnect(int)
    {
        disconnects++;
        return 0;
    }
    static int locate(int, char *name, int prio, QVAFsmList_t *out)
    {
        EXPECT_EQ(-1, prio) << "the active instance only";
        locates++;
        int rc = 0;
        // Takes the next scripted answer; once the script is used up, each lookup succeeds with
        // 10.1.2.3.
        if (!locate_rcs.empty()) {
            rc = locate_rcs.front();
            locate_rcs.erase(locate_rcs.begin());
        }
        if (rc == 0) {
            in_addr v4;
            inet_pton(AF_INET, "10.1.2.3", &v4);
            ZrInToMapped(v4, &out->ip_address);
            strcpy(out->name, name);
        }
        return rc;
    }
    static int search(int, char *name, QVAFsServiceState_t *out, char *)
    {
        // Only this one service is known. For any other name the search answers 6, which
        // nss_is_fsm_local reports as 0, not as a failure.
        if (strcmp(name, "process/qvpolicyd") != 0)
            return 6;
        out->port = 14600;
        out->active = 1;
        return 0;
    }
    qvpol_ns_ops_t ops{.ns_connect = connect, .ns_disconnect = disconnect, .ns_fsm_locate = locate,
                         .ns_fsm_search = search};
    ScopedInstall<qvpol_ns_ops_t> in{QvPolNsInstall, &ops};
    LogCapture log;
    void SetUp() override
    {
        // Drops a connection cached by an earlier test before the counters are zeroed, so that its
        // disconnect is not counted here.
        nss_connection_cleanup();
        connects = disconnects = locates = 0;
        locate_rcs.clear();
        connect_fails = false;
    }
    void TearDown() override { nss_connection_cleanup(); }
};

TEST_F(Nss, ManagerLookupRetriesOnceOnALostConnection)
{
    // -104 is the answer that counts as a lost connection. In "lost, then found" the first lookup
    // gets it, a second connection is made and the lookup repeated, so both counts are 2. Any
    // other failure, such as 5, ends the call at once, on the first try or on the second.
    struct Case {
        const char *what;
        std::vector<int> rcs;
        int rc, connects, locates;
    } cases[] = {
        {"found at once", {0}, 0, 1, 1},
        {"lost, then found", {-104, 0}, 0, 2, 2},
        {"lost twice", {-104, -104}, -1, 2, 2},
        {"other failure: no retry", {5}, -1, 1, 1},
        {"lost, then another failure", {-104, 5}, -1, 2, 2},
    };
    for (const Case &c : cases) {
        // Each case must start without a cached connection; otherwise the first lookup would reuse
        // it and connects would be one lower.
        nss_connection_cleanup();
        connects = locates = 0;
        locate_rcs = c.rcs;
        // Shows that a failed lookup leaves the caller's buffer as it was.
        char addr[64] = "untouched";
        EXPECT_EQ(c.rc, nss_map_fsm_address((char *)"qvfs1", addr)) << c.what;
        EXPECT_EQ(c.connects, connects) << c.what;
        EXPECT_EQ(c.locates, locates) << c.what;
        if (c.rc == 0)
            EXPECT_NE(nullptr, strstr(addr, "10.1.2.3")) << c.what;
        else
            EXPECT_STREQ("untouched", addr) << c.what;
    }
    // The connection is cached between lookups, and a clean-up drops it.
    nss_connection_cleanup();
    // Two lookups share one connection, so the count stays at 1 until the clean-up forces a
    // second.
    connects = 0;
    char addr[64];
    ASSERT_EQ(0, nss_map_fsm_address((char *)"qvfs1", addr));
    ASSERT_EQ(0, nss_map_fsm_address((char *)"qvfs1", addr));
    EXPECT_EQ(1, connects);
    nss_connection_cleanup();
    ASSERT_EQ(0, nss_map_fsm_address((char *)"qvfs1", addr));
    EXPECT_EQ(2, connects);
    // A lost connection after two failures leaves the cache empty.
    locate_rcs = {-104, -104};
    EXPECT_EQ(-1, nss_map_fsm_address((char *)"qvfs1", addr));
    // Counts from zero again: had the twice-lost connection stayed cached, this lookup would not
    // connect at all.
    connects = 0;
    EXPECT_EQ(0, nss_map_fsm_address((char *)"qvfs1", addr));
    EXPECT_EQ(1, connects) << "the next lookup connects anew";

    nss_connection_cleanup();
    // With no connection to be had, each of the three lookups returns -1, and the reason filled in
    // by connect ends up in the log.
    connect_fails = true;
    EXPECT_EQ(-1, nss_map_fsm_address((char *)"qvfs1", addr));
    EXPECT_NE(std::string::npos, log.take().find("Cannot contact name service: refused"));
    EXPECT_EQ(-1, nss_is_fsm_local((char *)"qvfs1"));
    uint32_t port = 0;
    EXPECT_EQ(-1, nss_map_qvpolicyd_port((char *)"qvhost2", &port));
}

TEST_F(Nss, DaemonPortAndLocalManager)
{
    uint32_t port = 0;
    // Compared as a difference, because only the disconnect made by this call matters.
    int before = disconnects;
    ASSERT_EQ(0, nss_map_qvpolicyd_port((char *)"qvhost2", &port));
    EXPECT_EQ(14600u, port);
    EXPECT_EQ(before + 1, disconnects) << "its own connection, closed";
    EXPECT_EQ(0, nss_is_fsm_local((char *)"qvfs1")) << "not listed";
    EXPECT_EQ(1, nss_is_fsm_local((char *)"process/qvpolicyd"));
}

// Daemon connections: a UNIX listener in a temporary debug directory and a
// TCP listener on a loopback address the test calls remote.
struct Link : testing::Test {
    static inline std::string dir;
    static const char *debug_dir() { return dir.c_str(); }
    static int remote_127_0_0_2(const in46addr_t *a)
    {
        return !(ZrIsMapped(a) && a->s6_addr[12] == 127 && a->s6_addr[15] == 2);
    }
    static inline uid_t want_uid = 0;
    static uid_t daemon_uid() { return want_uid; }
    qvpol_ns_ops_t ops{.debug_dir = debug_dir, .is_local = remote_127_0_0_2, .daemon_uid = daemon_uid};
    ScopedInstall<qvpol_ns_ops_t> in{QvPolNsInstall, &ops};
    ScopedInstall<zrnet_ops_t> names{ZrNetInstall, simhostnames::SimHostNames()};
    int unix_ls = -1, tcp_ls = -1;
    uint16_t tcp_port = 0;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvpolsock.XXXXXX";
        dir = mkdtemp(tmpl);
        // The listeners belong to this process, so its own user is the one the peer check must
        // accept.
        want_uid = geteuid();
        qvpol_params_reset();
        tcp_ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &sin.sin_addr);
        // The port is still 0 here, so the kernel picks a free one, and getsockname reads it back
        // for the addresses the tests build.
        ASSERT_EQ(0, bind(tcp_ls, (sockaddr *)&sin, sizeof sin));
        ASSERT_EQ(0, listen(tcp_ls, 4));
        socklen_t l = sizeof sin;
        getsockname(tcp_ls, (sockaddr *)&sin, &l);
        tcp_port = ntohs(sin.sin_port);
    }
    // Not called by SetUp, because one test first needs the case where no local socket exists.
    void listen_unix()
    {
        unix_ls = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof sun.sun_path, "%s/.qvpol_sock", dir.c_str());
        ASSERT_EQ(0, bind(unix_ls, (sockaddr *)&sun, sizeof sun));
        ASSERT_EQ(0, listen(unix_ls, 4));
    }
    bool tcp_pending()
    {
        // No one accepts on tcp_ls, so a connection made to it would stay queued and show as
        // readable. The zero timeout only looks and does not wait.
        pollfd p{tcp_ls, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    void TearDown() override
    {
        if (unix_ls >= 0)
            close(unix_ls);
        close(tcp_ls);
        // rmdir removes only an empty directory, so the socket file has to go first.
        unlink((dir + "/.qvpol_sock").c_str());
        rmdir(dir.c_str());
        qvpol_params_reset();
    }
};

TEST_F(Link, LocalTargetUsesTheUnixSocketAndChecksItsPeer)
{
    char err[128] = "";
    std::string addr = "target:/vol@127.0.0.1:" + std::to_string(tcp_port);
    // No local socket: the call fails without any TCP attempt.
    EXPECT_EQ(-1, create_stream_target((char *)addr.c_str(), err, sizeof err));
    EXPECT_NE(nullptr, strstr(err, "cannot connect to local socket"));
    EXPECT_FALSE(tcp_pending());
    // The third argument of create_stream_host is a set of allowed ways: 1 for the UNIX socket, 2
    // for TCP, 3 for both. used reports the one taken.
    int used = 0;
    EXPECT_EQ(-1, create_stream_host((char *)"127.0.0.1", tcp_port, 3, &used, err, sizeof err));
    EXPECT_FALSE(tcp_pending()) << "a local host is never tried over TCP";

    listen_unix();
    int s = create_stream_target((char *)addr.c_str(), err, sizeof err);
    ASSERT_GE(s, 0) << err;
    close(s);
    // Port 1 is not the port of any listener here; the call still succeeds, since a local host is
    // reached by the socket path alone.
    s = create_stream_host((char *)"127.0.0.1", 1, 1, &used, err, sizeof err);
    ASSERT_GE(s, 0) << err;
    EXPECT_EQ(1, used);
    close(s);

    // A peer that does not run as the daemon's user is refused.
    want_uid = geteuid() + 1;
    EXPECT_EQ(-1, create_stream_target((char *)addr.c_str(), err, sizeof err));
    EXPECT_NE(nullptr, strstr(err, "peer"));
}

TEST_F(Link, SocketPathThatDoesNotFitIsRefused)
{
    // 115 characters before the socket name is added, more than the 108 bytes Linux gives
    // sun_path. The address is local, so the call must refuse the path and not connect to a
    // shortened one.
    dir = "/tmp/" + std::string(110, 'd');
    char err[128] = "";
    EXPECT_EQ(-1, create_stream_target((char *)"status:/127.0.0.1:1", err, sizeof err));
    EXPECT_NE(nullptr, strstr(err, "File name too long"));
    char tmpl[] = "/tmp/qvpolsock.XXXXXX";
    dir = mkdtemp(tmpl);
}

TEST_F(Link, RemoteTargetUsesTcpWithKeepAlive)
{
    // Set before connecting, and read back from the new socket below to prove that they were
    // applied.
    Params.keepalive_idle = 30;
    Params.keepalive_count = 3;
    char err[128] = "";
    // qvhost2 comes from the simulated host names and leads to the loopback address that tcp_ls
    // listens on, which this fixture calls remote.
    std::string addr = "target:/vol@qvhost2:" + std::to_string(tcp_port);
    int s = create_stream_target((char *)addr.c_str(), err, sizeof err);
    ASSERT_GE(s, 0) << err;
    int v = 0;
    socklen_t l = sizeof v;
    getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &l);
    EXPECT_EQ(1, v);
    getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &v, &l);
    EXPECT_EQ(30, v);
    getsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &v, &l);
    EXPECT_EQ(3, v);
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, &l);
    // Linux reports about twice the size that was asked for, so only a lower bound is checked.
    EXPECT_GE(v, 262144);
    close(s);
    int used = 0;
    s = create_stream_host((char *)"qvhost2", tcp_port, 3, &used, err, sizeof err);
    ASSERT_GE(s, 0) << err;
    EXPECT_EQ(2, used);
    close(s);
    EXPECT_EQ(-1, create_stream_host((char *)"qvhost2", tcp_port, 1, &used, err, sizeof err))
        << "remote host without TCP allowed";
    // A malformed address gives -1, whereas a remote host that cannot be reached or looked up
    // gives -2, so a caller can tell the two apart.
    EXPECT_EQ(-1, create_stream_target((char *)"no-at-sign", err, sizeof err));
    EXPECT_NE(nullptr, strstr(err, "bad target address"));
    close(tcp_ls);
    // The new socket is neither bound nor listening, so the old port now refuses, and TearDown
    // still has a descriptor of its own to close.
    tcp_ls = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(-2, create_stream_target((char *)addr.c_str(), err, sizeof err)) << "nothing listens";
    EXPECT_NE(nullptr, strstr(err, "cannot connect to qvhost2"));
    EXPECT_EQ(-2, create_stream_target((char *)"target:/vol@nohost.invalid:7", err, sizeof err));
    EXPECT_NE(nullptr, strstr(err, "cannot map host nohost.invalid"));
    EXPECT_EQ(-2, create_stream_host((char *)"nohost.invalid", 7, 3, &used, err, sizeof err));
}

TEST(Hosts, CompareAndLocal)
{
    ScopedInstall<zrnet_ops_t> names{ZrNetInstall, simhostnames::SimHostNames()};
    EXPECT_EQ(1, compare_hosts((char *)"qvhost3", (char *)"qvhost3"));
    EXPECT_EQ(0, compare_hosts((char *)"qvhost3", (char *)"qvhost4"));
    // A name that cannot be resolved compares as different, 0, while is_local_address reports the
    // failed lookup as -1.
    EXPECT_EQ(0, compare_hosts((char *)"qvhost3", (char *)"x.invalid"));
    EXPECT_EQ(-1, is_local_address((char *)"x.invalid"));
    EXPECT_EQ(1, compare_hosts((char *)"127.0.0.1", (char *)"127.0.0.1"));
    // No address at all means this host.
    EXPECT_EQ(1, is_local_address(nullptr));
    EXPECT_EQ(1, is_local_address((char *)"127.0.0.1"));
}

}  // namespace
