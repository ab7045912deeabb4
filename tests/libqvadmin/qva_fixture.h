// What the administration library tests share: a private install tree, the
// seam for the effective user id and the clock, and the stand-in alternate
// port map, port mapper and manager on loopback.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "libfsmcomm/fsmconnect.h"
#include "libqvadmin/qvadmin_int.h"
#include "libutil/zrenv.h"
#include "sim/sim.h"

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
    static void Install()
    {
        static const zr_env_ops_t ops = {gettimeofday_fn, monotonic_fn, getenv_fn, sleep_fn, nullptr, nullptr, geteuid_fn};
        ZrEnvInstall(&ops);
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

// The three stand-ins of one host on loopback.
struct Standins {
    SimAltPmap alt;
    SimPortMapper pm;
    SimManager fsm;
    void Start()
    {
        ASSERT_EQ(fsm.Start(), 0);
        ASSERT_EQ(pm.Start(), 0);
        ASSERT_EQ(alt.Start(), 0);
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
    Standins sim;
    char reason[QVA_REASON_LEN] = "";

    void SetUp() override
    {
        Tree();
        Seam::Install();
        Seam::Reset();
        sim.Start();
        QVAdmin_Init();
    }
    void TearDown() override
    {
        QVAdmin_Teardown();
        sim.Stop();
        Seam::Reset();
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
