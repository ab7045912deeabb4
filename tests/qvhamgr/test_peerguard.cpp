// The daemon under a lost or hostile peer: a correction of an invalid pair
// really stops the file system; a third host cannot take the slots; without
// a shared secret the peer's requests come from privileged ports; a peer
// name that does not resolve holds no request; and start-up finds its own
// address.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/wait.h>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <string>
#include <vector>
#include "libutil/zrenv.h"
#include "libutil/zrnet.h"
#include "libutil/zrsockio.h"
#include "tests/qvhamgr/hm_netfixture.h"
#include "tests/support/seam_scope.h"

namespace hmtest {
namespace {

size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// ---- the invalid pair ----

// The peer left 'locked' behind this server's back while it ran the file
// system in 'config': the pair is invalid, the mode goes back to 'default'
// by its rules, which stop the file system, and the alert says so only
// once that happened.
TEST_F(HmDaemonTest, LeavingConfigForAnInvalidPairStopsTheFileSystem)
{
    Boot();
    const std::string log = root + "/dbg/ha_mgr.out";
    const std::string stopped_alert = "Quelvorn has been stopped and the qvhamgr mode has been changed";
    struct {
        const char *what;
        int stop_rc;
        bool running_after;
        uint16_t mode_after;
        size_t alerts;
    } rows[] = {
        {"the stop works", 0, false, HM_MODE_DEFAULT, 1},
        {"the stop fails", 1, true, HM_MODE_CONFIG, 0},
    };
    for (auto &row : rows) {
        host.running = true;
        host.stop_rc = row.stop_rc;
        peer.SetState(HM_MODE_LOCKED, HM_STAT_STOPPED);
        Given(HM_MODE_CONFIG, HM_MODE_LOCKED);
        peer.SetState(HM_MODE_DEFAULT, HM_STAT_STOPPED);
        size_t stops = host.Count("service zrfs stop");
        size_t alerts = Occurrences(Slurp(log), stopped_alert);
        HAMgrMsg r = Request(HM_GET_STATUS);
        EXPECT_EQ("3/7", Sts(r)) << row.what;
        EXPECT_EQ(stops + 1, host.Count("service zrfs stop")) << row.what << ": the stop was called";
        EXPECT_EQ(row.running_after, host.Running()) << row.what;
        EXPECT_EQ(row.mode_after, HmDaemonState(d).hm_lmode) << row.what;
        EXPECT_EQ(alerts + row.alerts, Occurrences(Slurp(log), stopped_alert)) << row.what << "\n" << Slurp(log);
        if (row.stop_rc != 0) {
            EXPECT_NE(std::string::npos, Slurp(log).find("Stopping Quelvorn failed")) << Slurp(log);
        }
    }
}

// ---- slots ----

// Connections from a third host, and from another user of this host, are
// refused at accept: they never hold a slot, and the command and the peer
// are served while they crowd in.
TEST_F(HmNetTest, OthersCannotCrowdTheSlots)
{
    std::vector<int> crowd;
    for (int i = 0; i < HM_MAX_CONNS; i++)
        crowd.push_back(ConnectFrom("127.0.0.4"));
    uint16_t port = d->port;
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t local = fork();
    ASSERT_GE(local, 0);
    if (local == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int n = 0;
        for (int i = 0; i < HM_MAX_CONNS; i++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in da{};
            da.sin_family = AF_INET;
            da.sin_port = htons(port);
            da.sin_addr.s_addr = htonl(0x7F000001);
            n += connect(fd, reinterpret_cast<sockaddr *>(&da), sizeof da) == 0;
        }
        char c = static_cast<char>(n);
        (void)!write(ready[1], &c, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char n = 0;
    ASSERT_EQ(1, read(ready[0], &n, 1));
    close(ready[0]);
    EXPECT_EQ(HM_MAX_CONNS, n);

    EXPECT_EQ(0, Status()) << "the command is served";
    HAMgrMsg r{};
    EXPECT_EQ(HAMGR_MSG_SIZE, SendFrom("127.0.0.3", HM_GET_STATUS, HM_FLAG_PEER, 0, &r)) << "the peer is served";
    for (int fd : crowd) {
        EXPECT_EQ(0, Answer(fd)) << "closed at once, without a slot";
        close(fd);
    }
    std::string log = Slurp(root + "/dbg/ha_mgr.out");
    EXPECT_NE(std::string::npos, log.find("127.0.0.4")) << log;
    EXPECT_NE(std::string::npos, log.find("neither a loopback address nor the configured peer")) << log;
    kill(local, SIGKILL);
    int status = 0;
    EXPECT_EQ(local, waitpid(local, &status, 0));
}

// ---- the peer without a secret ----

// Any process on the peer host can connect from the peer's address; only a
// privileged one can bind a port below 1024. A request flagged as the
// peer's from another port is refused, and claims nothing.
TEST_F(HmNetTest, WithoutASecretThePeersRequestsComeFromPrivilegedPorts)
{
    if (auth_secret_present())
        GTEST_SKIP() << "a shared secret is set on this machine";
    struct {
        const char *what;
        bool privileged;
        bool answered;
        uint16_t peer_mode_after;
    } rows[] = {
        {"an unprivileged port claims 'locked'", false, false, HM_MODE_DEFAULT},
        {"a privileged port", true, true, HM_MODE_LOCKED},
    };
    for (auto &row : rows) {
        HAMgrMsg m = NewRequest(HM_GET_STATUS, HM_FLAG_PEER);
        m.local_mode = HM_MODE_LOCKED;
        std::vector<uint8_t> b(HAMGR_MSG_SIZE);
        HAMgrMsgEncode(&m, b.data());
        int fd = ConnectFrom("127.0.0.3", row.privileged);
        ASSERT_EQ(0, ZrSendAll(fd, b.data(), b.size(), ZrDeadlineMs(30000))) << row.what;
        EXPECT_EQ(row.answered ? HAMGR_MSG_SIZE : 0, Answer(fd)) << row.what;
        close(fd);
        EXPECT_EQ(row.peer_mode_after, HmDaemonState(d).hm_pmode) << row.what;
    }

    // The daemon's own requests to its peer leave from privileged ports: a
    // listener in the peer's place sees where one comes from.
    peer.Stop();
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in pa{};
    pa.sin_family = AF_INET;
    pa.sin_port = htons(port);
    pa.sin_addr.s_addr = htonl(0x7F000003);
    ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr *>(&pa), sizeof pa));
    ASSERT_EQ(0, listen(ls, 4));
    std::thread asker([&] { (void)Status(); });
    short rev = 0;
    EXPECT_EQ(0, ZrWaitFd(ls, POLLIN, 1, ZrDeadlineMs(30000), &rev)) << "the daemon asked its peer";
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    int c = accept4(ls, reinterpret_cast<sockaddr *>(&from), &fl, SOCK_NONBLOCK);
    ASSERT_GE(c, 0);
    EXPECT_LE(ntohs(from.sin_port), HM_RESERVED_PORT_HI);
    EXPECT_GE(ntohs(from.sin_port), HM_RESERVED_PORT_LO);
    close(c);
    asker.join();
    close(ls);
    EXPECT_EQ(1u, Occurrences(Slurp(root + "/dbg/ha_mgr.out"), "the pair runs without one"))
        << "said once, at start";
}

// ---- the peer's name ----

// The resolver of the test: "qvhost9" hangs until released, then is not
// known; every other name goes to the system's.
struct SlowResolver {
    static inline std::mutex lock;
    static inline std::condition_variable cond;
    static inline bool released = false;
    static inline int calls = 0;

    static int AddrInfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res)
    {
        if (node == nullptr || strcmp(node, "qvhost9") != 0)
            return ZrNetDefaults()->addr_info(node, service, hints, res);
        std::unique_lock<std::mutex> g(lock);
        calls++;
        cond.notify_all();
        cond.wait_for(g, std::chrono::seconds(60), [] { return released; });
        return EAI_NONAME;
    }
    static void Free(addrinfo *res) { ZrNetDefaults()->free_addr_info(res); }
    static int Calls()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
    static void Release()
    {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        cond.notify_all();
    }
    static void Reset()
    {
        std::lock_guard<std::mutex> g(lock);
        released = false;
        calls = 0;
    }
};

// Waits of seconds take no time; the fixture's clock otherwise.
void NoSleep(uint64_t) {}

// The peer file now names a host whose name does not resolve: the
// resolver's wait holds no request, and after the reading's five tries the
// name is not asked for again until the file changes.
TEST_F(HmNetTest, AnUnresolvablePeerNameHoldsNoRequest)
{
    SlowResolver::Reset();
    static zrnet_ops_t net{};
    net.addr_info = SlowResolver::AddrInfo;
    net.free_addr_info = SlowResolver::Free;
    zr_env_ops_t quick = env;
    quick.sleep_usec_fn = NoSleep;
    ScopedInstall<zr_env_ops_t> sleeps(ZrEnvInstall, &quick);
    ScopedInstall<zrnet_ops_t> names(ZrNetInstall, &net);
    Touch(cfg.peer_file, "qvhost9:" + std::to_string(port) + "\n");
    ASSERT_TRUE(wait_until([] { return SlowResolver::Calls() >= 1; }, kWaitBound, "the name asked for"));

    hmstate s;
    EXPECT_EQ(0, Status(&s)) << "served while the resolver waits";

    SlowResolver::Release();
    ASSERT_TRUE(wait_until([&] {
        bool valid = true;
        hm_peer_get(&d->peer, &valid, nullptr, nullptr);
        return !valid;
    }, kWaitBound, "the peer found invalid"));
    EXPECT_EQ(5, SlowResolver::Calls());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, Status());
    EXPECT_EQ(5, SlowResolver::Calls()) << "the name is not asked for again before the file changes";
    HmDaemonStop(d);
    delete d;
    d = nullptr;
}

// ---- the own address ----

// "qvhost7" resolves only at the third try, to the address of each row.
struct SelfResolver {
    static inline std::mutex lock;
    static inline int calls = 0;
    static inline in46addr_t answer{};

    static int AddrInfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res)
    {
        if (node == nullptr || strcmp(node, "qvhost7") != 0)
            return ZrNetDefaults()->addr_info(node, service, hints, res);
        std::lock_guard<std::mutex> g(lock);
        if (++calls < 3)
            return EAI_AGAIN;
        auto *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo) + sizeof(sockaddr_storage)));
        auto *ss = reinterpret_cast<sockaddr_storage *>(ai + 1);
        ai->ai_addrlen = ZrSockAddr(&answer, 0, ss);
        ai->ai_family = ss->ss_family;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_addr = reinterpret_cast<sockaddr *>(ss);
        *res = ai;
        return 0;
    }
    static void Free(addrinfo *res) { free(res); }
};

TEST_F(HmDaemonTest, StartUpFindsItsOwnAddress)
{
    // What this host's interfaces give when the name's answer is IPv6.
    in46addr_t list[ZR_MAX_IPADDRS];
    enumerate_ip_addrs(list);
    std::string first_v4;
    for (int i = 0; i < ZR_MAX_IPADDRS && !IN6_IS_ADDR_UNSPECIFIED(&list[i]); i++)
        if (ZrIsMapped(&list[i])) {
            char t[256];
            first_v4 = RawIp(&list[i], t);
            break;
        }
    struct {
        const char *what;
        const char *answer;
        std::string shown;
    } rows[] = {
        {"an IPv4 answer stands", "192.0.2.7", "192.0.2.7"},
        {"an IPv6 answer gives way to an IPv4 address of this host", "2001:db8::7",
         first_v4.empty() ? "2001:db8::7" : first_v4},
    };
    static zrnet_ops_t net{};
    net.addr_info = SelfResolver::AddrInfo;
    net.free_addr_info = SelfResolver::Free;
    zr_env_ops_t quick = env;
    quick.sleep_usec_fn = NoSleep;
    ScopedInstall<zr_env_ops_t> sleeps(ZrEnvInstall, &quick);
    cfg.hostname = "qvhost7";
    for (auto &row : rows) {
        ScopedInstall<zrnet_ops_t> names(ZrNetInstall, &net);
        {
            std::lock_guard<std::mutex> g(SelfResolver::lock);
            SelfResolver::calls = 0;
            ASSERT_EQ(0, ZrParseAddr(row.answer, &SelfResolver::answer)) << row.what;
        }
        unlink((root + "/dbg/ha_mgr.out").c_str());
        Boot(true);
        std::string log = Slurp(root + "/dbg/ha_mgr.out");
        EXPECT_EQ(1u, Occurrences(log, "HAMgr: cannot determine self (qvhost7) IP address, retrying.")) << log;
        EXPECT_EQ(1u, Occurrences(log, "HAMgr: successfully resolved self (qvhost7) IP address.")) << log;
        EXPECT_NE(std::string::npos,
                  log.find("Self (qvhost7) IP address is " + row.shown + ", port is " + std::to_string(d->port)))
            << row.what << "\n" << log;
        HmDaemonStop(d);
        delete d;
        d = nullptr;
    }
}

}  // namespace
}  // namespace hmtest
