// A fixed host for the network layer's seam: interfaces served through fake
// /proc files and interface requests, a settable clock (on the environment
// seam, where the layer reads time), and a scripted resolver. Tests describe
// the host, then install it.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "libutil/zrnet.h"
#include "libutil/zrnet_int.h"
#include "libutil/zrenv.h"
#include "tests/support/seam_scope.h"
#include "tests/libutil/net_lists.h"

// Replaces the host that the network layer sees with one described by a test. The test fills in
// the FakeHost of the NetHost fixture and calls Install, which writes the two /proc-style files
// and installs a table of fake functions. Those functions read the host through the global g_host,
// so they work only while a fixture exists, and only one host can be active at a time. Changes to
// interface answers or lookups take effect at the next call, but changes to dev or inet6 need the
// files written again.
struct FakeIf {
    std::string name;
    std::string mac;     // "aa:bb:cc:dd:ee:ff", empty: the request fails
    int flags = IFF_UP | IFF_BROADCAST;
    std::string ipv4;    // empty: the request fails
};

// The lists are independent, so sources can disagree: a name in conf without an entry in ifs is
// listed, yet requests about it fail with ENODEV.
struct FakeHost {
    std::vector<std::string> dev;           // names listed by /proc/net/dev
    std::vector<std::string> conf;          // names listed by SIOCGIFCONF
    std::vector<FakeIf> ifs;                // answers of the interface requests
    std::vector<std::pair<std::string, std::string>> inet6;   // (32 hex digits, name)
    // In microseconds. It stands still until a test changes it.
    uint64_t now = 1000000000ull * 1000000ull;
    std::string hostname = "self";
    std::map<std::string, std::vector<std::string>> answers;  // forward lookups
    // When nonzero it is returned before answers is consulted.
    int gai_error = 0;                      // forced getaddrinfo result
    std::map<std::string, std::string> names;                  // reverse: text -> name
    int reverse_calls = 0;
    int forward_calls = 0;
    std::string dir;
    std::string devpath, inet6path;
};

// Inline, so all source files that include this header share one pointer. It starts out null.
inline FakeHost *g_host;

// Returns the first entry of that name, or null. The pointer is into the vector and goes stale
// when ifs grows.
inline const FakeIf *FakeFind(const char *name)
{
    for (auto &f : g_host->ifs)
        if (f.name == name)
            return &f;
    return nullptr;
}

inline int FakeIoctl(int, unsigned long req, void *arg)
{
    // This request passes an ifconf, the others an ifreq, so it must be handled before the
    // argument is cast below.
    if (req == SIOCGIFCONF) {
        auto *ifc = (struct ifconf *)arg;
        // Counts whole entries only: with a 40-byte ifreq, a 100-byte buffer has room for two.
        // Names beyond that are left out without an error.
        int max = ifc->ifc_len / (int)sizeof(struct ifreq), n = 0;
        for (auto &name : g_host->conf) {
            if (n >= max)
                break;
            struct ifreq *r = &ifc->ifc_req[n++];
            // The zeroed entry also supplies the terminator for names shorter than IFNAMSIZ.
            memset(r, 0, sizeof *r);
            // A name of IFNAMSIZ characters arrives without a terminator.
            memcpy(r->ifr_name, name.c_str(), std::min(name.size(), (size_t)IFNAMSIZ));
            r->ifr_addr.sa_family = AF_INET;
        }
        ifc->ifc_len = n * (int)sizeof(struct ifreq);
        return 0;
    }
    auto *ifr = (struct ifreq *)arg;
    // One byte longer than the field, so a name that fills all IFNAMSIZ bytes can still be
    // measured. It then has length 16, which the check below reports.
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, ifr->ifr_name, IFNAMSIZ);
    EXPECT_LT(strlen(name), (size_t)IFNAMSIZ) << "unterminated interface request name";
    const FakeIf *f = FakeFind(name);
    if (f == nullptr) {
        errno = ENODEV;
        return -1;
    }
    switch (req) {
    case SIOCGIFHWADDR: {
        if (f->mac.empty()) {
            errno = EINVAL;
            return -1;
        }
        unsigned b[6];
        // The text must hold all six pairs; b has no initial values to fall back on.
        sscanf(f->mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
        for (int i = 0; i < 6; i++)
            ifr->ifr_hwaddr.sa_data[i] = (char)b[i];
        return 0;
    }
    case SIOCGIFFLAGS:
        ifr->ifr_flags = (short)f->flags;
        return 0;
    case SIOCGIFADDR: {
        if (f->ipv4.empty()) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        // Built as an IPv4 address and copied over the generic one, which has the same size.
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, f->ipv4.c_str(), &sin.sin_addr);
        memcpy(&ifr->ifr_addr, &sin, sizeof sin);
        return 0;
    }
    }
    // Reached by requests the switch does not know.
    errno = EINVAL;
    return -1;
}

// Splits the microsecond count: 1000000000500000 gives 1000000000 seconds and 500000 microseconds.
inline void FakeTimeOfDay(struct timeval *tv)
{
    uint64_t n = g_host->now;
    tv->tv_sec = (time_t)(n / 1000000u);
    tv->tv_usec = (suseconds_t)(n % 1000000u);
}

inline int FakeHostName(char *name, size_t len)
{
    // A name too long for the buffer is cut but still terminated, and success is returned all the
    // same.
    snprintf(name, len, "%s", g_host->hostname.c_str());
    return 0;
}

// Ignores service and hints and returns the scripted addresses in their order. A name scripted
// with an empty list succeeds with a null result, unlike an unknown name, which gives EAI_NONAME.
inline int FakeAddrInfo(const char *node, const char *, const struct addrinfo *, struct addrinfo **res)
{
    g_host->forward_calls++;
    *res = nullptr;
    if (g_host->gai_error != 0)
        return g_host->gai_error;
    auto it = g_host->answers.find(node);
    if (it == g_host->answers.end())
        return EAI_NONAME;
    // Points at the link to fill next, first the caller's result and then each entry's ai_next, so
    // the first entry needs no special case.
    struct addrinfo **tail = res;
    for (auto &text : it->second) {
        auto *ai = (struct addrinfo *)calloc(1, sizeof(struct addrinfo));
        // Large enough for either address family, and a separate block from the entry. The list
        // must therefore be released with FakeFreeAddrInfo, which frees both.
        auto *ss = (struct sockaddr_storage *)calloc(1, sizeof(struct sockaddr_storage));
        ai->ai_addr = (struct sockaddr *)ss;
        // Produces an entry that is neither IPv4 nor IPv6, to see how the layer treats a foreign
        // family. Otherwise a colon in the text decides for IPv6.
        if (text == "unix") {
            ai->ai_family = AF_UNIX;
            ai->ai_addrlen = sizeof(sa_family_t);
            ss->ss_family = AF_UNIX;
        } else if (text.find(':') == std::string::npos) {
            auto *sin = (struct sockaddr_in *)ss;
            sin->sin_family = AF_INET;
            inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
            ai->ai_family = AF_INET;
            ai->ai_addrlen = sizeof *sin;
        } else {
            auto *sin6 = (struct sockaddr_in6 *)ss;
            sin6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
            ai->ai_family = AF_INET6;
            ai->ai_addrlen = sizeof *sin6;
        }
        *tail = ai;
        tail = &ai->ai_next;
    }
    return 0;
}

inline void FakeFreeAddrInfo(struct addrinfo *res)
{
    while (res != nullptr) {
        // Read before the entry that holds it is freed.
        struct addrinfo *next = res->ai_next;
        free(res->ai_addr);
        free(res);
        res = next;
    }
}

inline int FakeNameInfo(const struct sockaddr *sa, socklen_t, char *host, socklen_t hostlen, char *,
                        socklen_t, int flags)
{
    g_host->reverse_calls++;
    // Without this flag a real resolver would answer with the numeric address when no name is
    // known, where this one fails.
    EXPECT_TRUE(flags & NI_NAMEREQD);
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &((const struct sockaddr_in *)sa)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)sa)->sin6_addr, text, sizeof text);
    // Keys in names must be spelled as inet_ntop prints them: fe80::1 is found, fe80:0::1 is not.
    auto it = g_host->names.find(text);
    if (it == g_host->names.end())
        return EAI_NONAME;
    snprintf(host, hostlen, "%s", it->second.c_str());
    return 0;
}

// Fixture: a fresh fake host per test, whose clock is the wall clock for the
// whole test; Install() writes the /proc files and points the seam at the
// host (again after every change of the host).
class NetHost : public ::testing::Test {
protected:
    FakeHost h;
    zrnet_ops_t ops{};   // the table installed
    static constexpr zr_env_ops_t clock_ops{.gettimeofday_fn = FakeTimeOfDay};
    // Installed before the constructor body sets g_host, so the time must not be read in between.
    // Being declared after h, it is removed before h is destroyed.
    ScopedInstall<zr_env_ops_t> clock{ZrEnvInstall, &clock_ops};

    NetHost() { g_host = &h; }
    ~NetHost() override { g_host = nullptr; }

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvnetXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        h.dir = tmpl;
        h.devpath = h.dir + "/dev";
        h.inet6path = h.dir + "/if_inet6";
    }

    void TearDown() override
    {
        // The layer lets go of the table before the files it names disappear. The directory comes
        // last because rmdir needs it empty.
        ZrNetInstall(nullptr);
        unlink(h.devpath.c_str());
        unlink(h.inet6path.c_str());
        rmdir(h.dir.c_str());
    }

    void WriteFiles()
    {
        FILE *fp = fopen(h.devpath.c_str(), "w");
        // Two title lines precede the interfaces, as in the real /proc/net/dev.
        fprintf(fp, "Inter-|   Receive                            |  Transmit\n");
        fprintf(fp, " face |bytes    packets errs drop fifo frame|bytes    packets\n");
        for (auto &n : h.dev)
            fprintf(fp, "%6s:    3267      29    0    0    0     0     3267      29\n", n.c_str());
        fclose(fp);
        fp = fopen(h.inet6path.c_str(), "w");
        // All addresses share index 2, prefix length 64 (hex 40), scope 00 and flags 80; only the
        // address and the name vary.
        for (auto &[hex, name] : h.inet6)
            fprintf(fp, "%s 02 40 00 80 %8s\n", hex.c_str(), name.c_str());
        fclose(fp);
    }

    // Writes the files without starting over (a change seen at the next scan).
    void Update() { WriteFiles(); }

    void Install()
    {
        WriteFiles();
        // The table keeps bare pointers into the two path strings of h, so those must not change
        // while it is installed.
        ops = {.proc_net_dev = h.devpath.c_str(),
               .proc_if_inet6 = h.inet6path.c_str(),
               .if_ioctl = FakeIoctl,
               .host_name = FakeHostName,
               .addr_info = FakeAddrInfo,
               .free_addr_info = FakeFreeAddrInfo,
               .name_info = FakeNameInfo};
        ZrNetInstall(&ops);
    }

    static std::string Text(const in46addr_t &a) { return AddrText(a); }

    // Gives an address in the form inet6 expects, 32 digits without colons: ::1 becomes 31 zeros
    // and a 1.
    static std::string Hex(const char *v6)
    {
        in46addr_t a = Addr(v6);
        char buf[33];
        // Each round writes two digits and a terminator, which the next round overwrites; the last
        // one lands in the 33rd byte.
        for (int i = 0; i < 16; i++)
            snprintf(buf + 2 * i, 3, "%02x", a.s6_addr[i]);
        return buf;
    }

    std::vector<std::string> Addrs() { return ListedAddrs(); }
    std::vector<std::string> Macs() { return ListedMacs(); }
};
