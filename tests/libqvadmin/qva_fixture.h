// What the administration library tests share: a private install tree, the
// seam for the effective user id and the clock, and the stand-in alternate
// port map, port mapper and manager on loopback.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "libfsmcomm/fsmconnect.h"
#include "libqvadmin/qvadmin_int.h"
#include "libutil/zrenv.h"
#include "libutil/zrnet.h"
#include "sim/sim.h"
#include "tests/support/seam_scope.h"
#include "tests/support/wait_until.h"

namespace qvatest {

// One install tree per test program; its path is in ZRFSROOT before the
// library resolves its directories for the first time.
struct InstallTree {
    std::string root;
    InstallTree()
    {
        char tmpl[] = "/tmp/qvadmintest.XXXXXX";
        root = mkdtemp(tmpl);
        setenv("ZRFSROOT", root.c_str(), 1);
        mkdir((root + "/config").c_str(), 0755);
        mkdir((root + "/debug").c_str(), 0755);
    }
    ~InstallTree() { (void)!system(("rm -rf '" + root + "'").c_str()); }
    std::string Config(const std::string &name) const { return root + "/config/" + name; }
    std::string Debug(const std::string &name) const { return root + "/debug/" + name; }
    void Write(const std::string &path, const std::string &text) const { std::ofstream(path) << text; }
};
inline InstallTree &Tree()
{
    static InstallTree t;
    return t;
}

// The seam every test runs under: the effective user id the library sees,
// environment overrides, and a clock that only sleeps move (waits of
// seconds take no time, and the stand-ins' timelines read the same clock).
struct Seam {
    static inline std::atomic<uid_t> euid{0};
    static inline std::atomic<bool> fake_clock{false};
    static inline std::atomic<uint64_t> now_usec{1700000000ull * 1000000ull};
    static inline std::atomic<uint64_t> sleeps{0};
    static inline std::mutex env_mu;
    static inline std::map<std::string, std::string> env;

    static uid_t geteuid_fn() { return euid.load(); }
    static void gettimeofday_fn(struct timeval *tv)
    {
        if (!fake_clock.load()) {
            gettimeofday(tv, nullptr);
            return;
        }
        uint64_t n = now_usec.load();
        tv->tv_sec = static_cast<time_t>(n / 1000000u);
        tv->tv_usec = static_cast<suseconds_t>(n % 1000000u);
    }
    static uint64_t monotonic_fn()
    {
        if (fake_clock.load())
            return now_usec.load();
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
    }
    static void sleep_fn(uint64_t usec)
    {
        sleeps++;
        if (fake_clock.load()) {
            now_usec += usec;
            return;
        }
        struct timespec ts = {time_t(usec / 1000000u), long(usec % 1000000u) * 1000};
        nanosleep(&ts, nullptr);
    }
    static const char *getenv_fn(const char *name)
    {
        std::lock_guard<std::mutex> g(env_mu);
        auto it = env.find(name);
        return it != env.end() ? it->second.c_str() : getenv(name);
    }
    static const zr_env_ops_t *Ops()
    {
        static const zr_env_ops_t ops = {.gettimeofday_fn = gettimeofday_fn,
                                         .monotonic_usec_fn = monotonic_fn,
                                         .getenv_fn = getenv_fn,
                                         .sleep_usec_fn = sleep_fn,
                                         .geteuid_fn = geteuid_fn};
        return &ops;
    }
    static void Reset()
    {
        euid = 0;
        fake_clock = false;
        sleeps = 0;
        std::lock_guard<std::mutex> g(env_mu);
        env.clear();
    }
    static void SetEnv(const std::string &k, const std::string &v)
    {
        std::lock_guard<std::mutex> g(env_mu);
        env[k] = v;
    }
};

// The test's resolver, through the network layer's seam.
// The stand-in hosts listen on 127.0.0.2 to .4 as qvhost2 to qvhost4. The
// library counts every 127.x address as this host's own, so where a test
// needs addresses of other hosts it lists them as 192.0.2.2 to .4, named
// qvbc2 to qvbc4 (qvbc6: the same as qvbc4, answered in IPv6 form only);
// those addresses name qvhostN in reverse, which reaches the stand-in.

inline const char *FakeNumeric(const char *node)
{
    static const struct {
        const char *name, *numeric;
    } hosts[] = {{"qvhost2", "127.0.0.2"}, {"qvhost3", "127.0.0.3"}, {"qvhost4", "127.0.0.4"},
                 {"qvbc2", "192.0.2.2"},   {"qvbc3", "192.0.2.3"},   {"qvbc4", "192.0.2.4"},
                 {"qvbc6", "::ffff:192.0.2.4"}};
    for (auto &h : hosts)
        if (node && strcmp(node, h.name) == 0)
            return h.numeric;
    return nullptr;
}

inline int FakeAddrInfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    if (node && strstr(node, ".invalid"))
        return EAI_NONAME;
    const char *num = FakeNumeric(node);
    if (!num)
        return getaddrinfo(node, service, hints, res);
    struct addrinfo h = hints ? *hints : addrinfo{};
    h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(num, service, &h, res);
}

inline int FakeNameInfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                 socklen_t servlen, int flags)
{
    const uint8_t *v4 = nullptr;
    if (sa->sa_family == AF_INET)
        v4 = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
    else if (sa->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr))
        v4 = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr[12];
    bool ours = v4 && ((v4[0] == 127 && v4[1] == 0 && v4[2] == 0) || (v4[0] == 192 && v4[1] == 0 && v4[2] == 2));
    if (ours && v4[3] >= 2 && v4[3] <= 4) {
        snprintf(host, hostlen, "qvhost%d", v4[3]);
        return 0;
    }
    if (v4 && v4[0] == 127 && v4[1] == 0 && v4[2] == 0 && v4[3] == 1) {
        snprintf(host, hostlen, "localhost");
        return 0;
    }
    if (v4 && v4[0] == 127 && v4[1] == 0 && v4[2] == 0 && v4[3] >= 5)
        return EAI_NONAME;      // loopback addresses without a name
    return getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
}

inline const zrnet_ops_t *ResolverOps()
{
    static const zrnet_ops_t ops = {.addr_info = FakeAddrInfo, .free_addr_info = freeaddrinfo, .name_info = FakeNameInfo};
    return &ops;
}

// The test's seams for one test: its clock, environment and user id, and its
// resolver; the state they keep starts afresh.
struct TestSeams {
    ScopedInstall<zr_env_ops_t> env{ZrEnvInstall, Seam::Ops()};
    ScopedInstall<zrnet_ops_t> net{ZrNetInstall, ResolverOps()};
    TestSeams() { Seam::Reset(); }
    ~TestSeams() { Seam::Reset(); }
};

// The process's choice of alternate port-map port.
inline void UseAltPort(uint16_t port)
{
    AltPmapPort.store(port);
    AltPmapPortKnown.store(1);
}

inline in6_addr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    in6_addr x{};
    x.s6_addr[10] = x.s6_addr[11] = 0xff;
    x.s6_addr[12] = a;
    x.s6_addr[13] = b;
    x.s6_addr[14] = c;
    x.s6_addr[15] = d;
    return x;
}

// A local service entry of the stand-in port mapper. pri carries the active
// mark in bit 15 for managers.
inline SimPortMapper::Service ServiceEntry(const std::string &name, uint16_t type, uint16_t pri, uint16_t state,
                                           in6_addr addr = Mapped(127, 0, 0, 1), uint16_t port = 7000)
{
    SimPortMapper::Service s;
    s.name = name;
    s.type = type;
    s.pri = pri;
    s.port = port;
    s.pid = 4000u + port;
    s.addr = addr;
    s.is_managed = 1;
    s.has_lpm = true;
    s.lpm.state = state;
    return s;
}

// One port number free on 127.0.0.1 to .4, for the alternate port maps.
inline uint16_t CommonPort()
{
    for (int attempt = 0; attempt < 100; attempt++) {
        int socks[4] = {-1, -1, -1, -1};
        uint16_t port = 0;
        bool ok = true;
        for (int i = 0; i < 4 && ok; i++) {
            socks[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(socks[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(0x7F000001u + unsigned(i));
            socklen_t sl = sizeof sa;
            ok = bind(socks[i], reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
                 getsockname(socks[i], reinterpret_cast<sockaddr *>(&sa), &sl) == 0;
            port = ntohs(sa.sin_port);
        }
        for (int s : socks)
            if (s >= 0)
                close(s);
        if (ok)
            return port;
    }
    return 0;
}

// Starts the alternate port maps, each on its address (null: 127.0.0.1),
// all on one port, and returns it; 0 when none would do. A port probed
// free on every address can be taken by another socket before the maps
// bind it: then those started are stopped and another port is tried.
inline uint16_t StartOnCommonPort(const std::vector<std::pair<SimAltPmap *, const char *>> &alts)
{
    for (int attempt = 0; attempt < 20; attempt++) {
        uint16_t port = CommonPort();
        if (port == 0)
            continue;
        size_t n = 0;
        while (n < alts.size() && alts[n].first->Start(port, alts[n].second) == 0)
            n++;
        if (n == alts.size())
            return port;
        while (n > 0)
            alts[--n].first->Stop();
    }
    return 0;
}

// The three stand-ins of one host on loopback.
struct Standins {
    SimAltPmap alt;
    SimPortMapper pm;
    SimManager fsm;
    // altport 0: an ephemeral port for the alternate port map.
    void Start(uint16_t altport = 0)
    {
        StartServers();
        ASSERT_EQ(alt.Start(altport), 0);
        Wire();
    }
    void StartServers()
    {
        ASSERT_EQ(fsm.Start(), 0);
        ASSERT_EQ(pm.Start(), 0);
    }
    // The alternate port map, once started, points at the port mapper and
    // is the process's choice.
    void Wire()
    {
        alt.pm_port = pm.Port();
        UseAltPort(alt.Port());
    }
    void Stop()
    {
        alt.Stop();
        pm.Stop();
        fsm.Stop();
    }
    size_t Count(uint32_t code)
    {
        size_t n = 0;
        for (auto &m : pm.Messages())
            n += m.code == code;
        return n;
    }
};

// The library initialised for each test, privileged unless a test asks.
class QvaTest : public ::testing::Test {
protected:
    TestSeams seams;
    Standins sim;
    char reason[QVA_REASON_LEN] = "";

    void SetUp() override
    {
        Tree();
        sim.Start();
        QVAdmin_Init();
    }
    void TearDown() override
    {
        QVAdmin_Teardown();
        sim.Stop();
    }
    // Starts the library again as a caller with this effective user id.
    void Reinit(uid_t euid)
    {
        QVAdmin_Teardown();
        Seam::euid = euid;
        QVAdmin_Init();
    }
    // A manager-list entry that names the stand-in manager.
    QVAFsmList_t Entry(const char *name)
    {
        QVAFsmList_t e{};
        e.ip_address = Mapped(127, 0, 0, 1);
        snprintf(e.name, sizeof e.name, "%s", name);
        return e;
    }
    int NsConnect() { return QVAdmin_NSConnect(nullptr, reason); }
    // The stand-in manager known to the port mapper as `name`, connected.
    int FsmConnect(const char *name = "qvfs1")
    {
        QVAFsmList_t e = Entry(name);
        return QVAdmin_FSMConnect(0, &e, reason);
    }
};

}  // namespace qvatest
