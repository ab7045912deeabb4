// Address texts and parsing, and the socket helpers on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include "libutil/zrnet.h"
#include "tests/libutil/net_lists.h"

namespace {

// Binding is the real probe: a system can hand out IPv6 sockets and still have no ::1 address
// configured. Tests use the answer to leave out their IPv6 part.
bool HaveIpv6Loopback()
{
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    bool ok = bind(s, (struct sockaddr *)&sin6, sizeof sin6) == 0;
    close(s);
    return ok;
}

// A TCP listener on loopback with an ephemeral port.
int Listener(int family, uint16_t *port)
{
    int s = socket(family, SOCK_STREAM, 0);
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so cannot
    // be used in a function that returns int.
    EXPECT_GE(s, 0);
    // The zeroed storage leaves the port at 0, so bind lets the system choose one, and GetSockName
    // reads it back for the caller. The caller closes the returned socket.
    struct sockaddr_storage ss = {};
    socklen_t sl;
    if (family == AF_INET) {
        auto *sin = (struct sockaddr_in *)&ss;
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sl = sizeof *sin;
    } else {
        auto *sin6 = (struct sockaddr_in6 *)&ss;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        sl = sizeof *sin6;
    }
    EXPECT_EQ(bind(s, (struct sockaddr *)&ss, sl), 0);
    EXPECT_EQ(listen(s, 4), 0);
    EXPECT_EQ(GetSockName(s, nullptr, port), 0);
    return s;
}

}  // namespace

TEST(NetAddr, MappedFormAndTexts)
{
    in46addr_t a = Addr("10.1.2.3");
    EXPECT_TRUE(ZrIsMapped(&a));
    EXPECT_EQ(a.s6_addr[10], 0xff);
    EXPECT_EQ(a.s6_addr[11], 0xff);
    EXPECT_EQ(a.s6_addr[12], 10);
    EXPECT_EQ(a.s6_addr[15], 3);
    EXPECT_EQ(ntohl(ZrMappedToIn(&a).s_addr), 0x0a010203u);

    struct { const char *in, *out; } cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"::ffff:192.168.0.1", "192.168.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"::1", "::1"},
        {"::", "::"},
        {"fe80::1", "fe80::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"::1.2.3.4", "::1.2.3.4"},
    };
    for (auto &c : cases)
        EXPECT_EQ(AddrText(Addr(c.in)), c.out) << c.in;

    in46addr_t lo;
    GetLoopbackAddr(&lo);
    EXPECT_EQ(AddrText(lo), "127.0.0.1");
    EXPECT_NE(ZrParseAddr("300.1.1.1", &a), 0);
    // A host name is refused and not looked up.
    EXPECT_NE(ZrParseAddr("host", &a), 0);
}

TEST(NetAddr, Usability)
{
    // The link-local range fe80::/10 runs from fe80 to febf, so febf::1 is still refused and
    // fec0::1, just past it, is accepted. Mapped addresses and those with only low bits set, such
    // as ::2, are refused too.
    struct { const char *addr; bool usable; } v6[] = {
        {"::", false}, {"::1", false}, {"ff02::1", false}, {"fe80::1", false},
        {"febf::1", false}, {"::ffff:1.2.3.4", false}, {"::1.2.3.4", false}, {"::2", false},
        {"2001:db8::1", true}, {"fd00::2", true}, {"fec0::1", true},
    };
    for (auto &c : v6) {
        in46addr_t a = Addr(c.addr);
        EXPECT_EQ(ZrUsableIpv6(&a), c.usable) << c.addr;
    }
    struct in_addr v4;
    v4.s_addr = htonl(INADDR_ANY);
    EXPECT_FALSE(ZrUsableIpv4(v4));
    v4.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_FALSE(ZrUsableIpv4(v4));
    v4.s_addr = htonl(0x7f000002);   // other 127 addresses are usable
    EXPECT_TRUE(ZrUsableIpv4(v4));
}

TEST(NetAddr, ExtractAddrPort)
{
    // A refused port gives -1, but the address part is still handed back and the port is set to 0.
    struct {
        const char *text;
        int rc;
        const char *addr;   // null: no address
        uint16_t port;
    } cases[] = {
        {"host", 0, "host", 0},
        {"host:80", 0, "host", 80},
        {"  host:5164  ", 0, "host", 5164},
        {"host:", 0, "host", 0},
        {"host:65535", 0, "host", 65535},
        {"10.0.0.1:1", 0, "10.0.0.1", 1},
        {"fe80::1", 0, "fe80::1", 0},
        {"fe80::1 trailing", 0, "fe80::1", 0},
        {"[fe80::1]:5164", 0, "fe80::1", 5164},
        {"[fe80::1]", 0, "fe80::1", 0},
        {"[::1] :80", 0, "::1", 0},
        {"fe80::1]:80", 0, nullptr, 80},
        {"[10.0.0.1]:80", 0, "[10.0.0.1]", 80},   // one ":" decides before brackets
        // Ports outside 1..65535 or not numbers are refused, never cut.
        {"host:70000", -1, "host", 0},
        {"host:65536", -1, "host", 0},
        {"host:0", -1, "host", 0},
        {"host:-1", -1, "host", 0},
        {"host:abc", -1, "host", 0},
        {"host:80x", -1, "host", 0},
        {"[::1]:65536", -1, "::1", 0},
        {"[::1]:99999999999999999999", -1, "::1", 0},
    };
    for (auto &c : cases) {
        char buf[64];
        // The call takes a non-const text, so each case is copied into a writable buffer, which
        // also stays alive while addr is compared.
        snprintf(buf, sizeof buf, "%s", c.text);
        // The presets "unset" and 999 match no expected result, so a case passes only if the call
        // wrote both outputs, on failure as well.
        char *addr = (char *)"unset";
        uint16_t port = 999;
        errno = 0;
        int rc = ExtractAddrPort(buf, &addr, &port);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc < 0) {
            EXPECT_EQ(errno, EINVAL) << c.text;
        }
        if (c.addr == nullptr)
            EXPECT_EQ(addr, nullptr) << c.text;
        else
            EXPECT_STREQ(addr, c.addr) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    // The port pointer may be null; the address is still cut off before the colon.
    char buf[] = "host:80";
    char *addr = nullptr;
    EXPECT_EQ(ExtractAddrPort(buf, &addr, nullptr), 0);
    EXPECT_STREQ(addr, "host");
}

TEST(NetAddr, CompareAndXor)
{
    struct { const char *a, *b; int cmp; } cases[] = {
        {"::1", "::1", 0}, {"::1", "::2", -1}, {"::2", "::1", 1},
        {"8000::", "7fff:ffff::", 1}, {"10.0.0.1", "::1", 1}, {"1.2.3.4", "1.2.3.5", -1},
    };
    for (auto &c : cases) {
        in46addr_t a = Addr(c.a), b = Addr(c.b);
        EXPECT_EQ(IN6_CMP(&a, &b), c.cmp) << c.a << " " << c.b;
    }
    in46addr_t a = Addr("ffff::f0f0"), b = Addr("0f0f::ffff"), x;
    // Group by group, ffff with 0f0f gives f0f0, and f0f0 with ffff gives 0f0f, printed as f0f.
    // The second call writes over its own input and must restore a.
    IN6_XOR(&x, &a, &b);
    EXPECT_EQ(AddrText(x), "f0f0::f0f");
    IN6_XOR(&x, &x, &b);
    EXPECT_EQ(IN6_CMP(&x, &a), 0);
}

TEST(NetSock, ConnectAcceptAndNames)
{
    struct Case { int family; const char *addr; };
    std::vector<Case> cases = {{AF_INET, "127.0.0.1"}};
    if (HaveIpv6Loopback())
        cases.push_back({AF_INET6, "::1"});
    for (auto &c : cases) {
        uint16_t port = 0;
        int ls = Listener(c.family, &port);
        in46addr_t dst = Addr(c.addr);
        int err = -1;
        // One thread is enough here: the kernel completes the connection into the listener's
        // backlog, so the connect returns before Accept is called.
        int s = SockConnect(&dst, port, &err);
        ASSERT_GE(s, 0) << c.addr;
        EXPECT_EQ(err, 0);
        in46addr_t peer;
        uint16_t pport = 0;
        int as = Accept(ls, &peer, &pport);
        ASSERT_GE(as, 0);
        EXPECT_EQ(AddrText(peer), c.addr);
        in46addr_t local;
        uint16_t lport = 0;
        ASSERT_EQ(GetSockName(s, &local, &lport), 0);
        // Both ends must agree: the client's local port is the one Accept reported, and the
        // client's peer port is the listener's.
        EXPECT_EQ(lport, pport);
        EXPECT_EQ(AddrText(local), c.addr);
        ASSERT_EQ(GetPeerName(s, &peer, &pport), 0);
        EXPECT_EQ(pport, port);
        EXPECT_EQ(IN6_CMP(&peer, &dst), 0);
        close(as);
        close(s);
        close(ls);

        // Nobody listens any more: refused, socket closed, errno reported.
        err = 0;
        EXPECT_EQ(SockConnect(&dst, port, &err), -1);
        EXPECT_EQ(err, ECONNREFUSED);
    }
    in46addr_t a;
    uint16_t p;
    EXPECT_EQ(GetPeerName(-1, &a, &p), -1);
}

TEST(NetSock, SendToPicksTheFittingSocket)
{
    int r4 = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(r4, (struct sockaddr *)&sin, sizeof sin), 0);
    uint16_t port4 = 0;
    ASSERT_EQ(GetSockName(r4, nullptr, &port4), 0);
    int s4 = socket(AF_INET, SOCK_DGRAM, 0);

    in46addr_t dst = Addr("127.0.0.1");
    ASSERT_EQ(SendTo(s4, -1, "four", 4, 0, &dst, port4), 4);
    // Datagrams carry no terminator. The buffer is zeroed here and again before later reads, so
    // that the received bytes compare as a string without remains of a longer message.
    char buf[16] = {};
    in46addr_t from;
    uint16_t fport = 0;
    ASSERT_EQ(RecvFrom(r4, buf, sizeof buf, 0, &from, &fport), 4);
    EXPECT_STREQ(buf, "four");
    EXPECT_EQ(AddrText(from), "127.0.0.1");
    // s4 was never bound; its first send gave it a port, so the port can be read only now. It must
    // equal the sender port that RecvFrom reported.
    uint16_t s4port = 0;
    ASSERT_EQ(GetSockName(s4, nullptr, &s4port), 0);
    EXPECT_EQ(fport, s4port);

    // No socket fits: an IPv6 address without an IPv6 socket, or nothing given.
    in46addr_t v6 = Addr("::1");
    // Cleared before each failing call, so that EAFNOSUPPORT cannot be left over from an earlier
    // one.
    errno = 0;
    EXPECT_EQ(SendTo(s4, -1, "x", 1, 0, &v6, port4), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    errno = 0;
    EXPECT_EQ(SendTo(-1, -1, "x", 1, 0, &dst, port4), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    if (HaveIpv6Loopback()) {
        int r6 = socket(AF_INET6, SOCK_DGRAM, 0);
        struct sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = in6addr_loopback;
        ASSERT_EQ(bind(r6, (struct sockaddr *)&sin6, sizeof sin6), 0);
        uint16_t port6 = 0;
        ASSERT_EQ(GetSockName(r6, nullptr, &port6), 0);
        int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
        // Both given: the IPv6 address takes the IPv6 socket, the mapped one the IPv4 socket.
        ASSERT_EQ(SendTo(s4, s6, "six", 3, 0, &v6, port6), 3);
        memset(buf, 0, sizeof buf);
        ASSERT_EQ(RecvFrom(r6, buf, sizeof buf, 0, &from, &fport), 3);
        EXPECT_STREQ(buf, "six");
        EXPECT_EQ(AddrText(from), "::1");
        ASSERT_EQ(SendTo(s4, s6, "map", 3, 0, &dst, port4), 3);
        memset(buf, 0, sizeof buf);
        ASSERT_EQ(RecvFrom(r4, buf, sizeof buf, 0, &from, &fport), 3);
        EXPECT_EQ(fport, s4port);
        close(r6);
        close(s6);
    }
    close(r4);
    close(s4);
}

namespace {

// Tries a wildcard bind and closes the socket at once, so the answer holds only for that moment.
// IPV6_V6ONLY keeps the IPv6 probe from also claiming the IPv4 port, which would mix up the two
// families.
bool PortFree(int family, int type, int port)
{
    int s = socket(family, type, 0);
    if (family == AF_INET6) {
        int on = 1;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    int rc;
    if (family == AF_INET) {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        rc = bind(s, (struct sockaddr *)&sin, sizeof sin);
    } else {
        struct sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        rc = bind(s, (struct sockaddr *)&sin6, sizeof sin6);
    }
    close(s);
    return rc == 0;
}

// The option has to be set before the socket is bound. The caller owns the returned descriptor.
int V6Only(int type)
{
    int s = socket(AF_INET6, type, 0);
    int on = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    return s;
}

// Holds a wildcard port of one family until destroyed.
struct Blocker {
    int fd = -1;
    int port = 0;
    Blocker(int family, int type, int want)
    {
        fd = family == AF_INET ? socket(AF_INET, type, 0) : V6Only(type);
        // A descriptor of -1 means that family is not wanted, so only one family's port is taken.
        // With want at 0 BindSame chooses the port; otherwise the range is that single port. The
        // port is 0 or less if nothing was bound, so tests check it first.
        int s4 = family == AF_INET ? fd : -1, s6 = family == AF_INET6 ? fd : -1;
        port = want == 0 ? BindSame(&s4, &s6, 0, 0) : BindSame(&s4, &s6, want, want);
    }
    ~Blocker() { close(fd); }
};

}  // namespace

TEST(NetSock, BindSameSingleSocket)
{
    int s4 = socket(AF_INET, SOCK_STREAM, 0), none = -1;
    int port = BindSame(&s4, &none, 0, 0);   // the system's choice, read back
    EXPECT_GT(port, 0);
    uint16_t p = 0;
    ASSERT_EQ(GetSockName(s4, nullptr, &p), 0);
    EXPECT_EQ(p, port);
    close(s4);

    // A taken one-port range, a minport without maxport, a reversed range.
    Blocker b(AF_INET, SOCK_STREAM, 0);
    ASSERT_GT(b.port, 0);
    s4 = socket(AF_INET, SOCK_STREAM, 0);
    // A range that yields no port gives 0, which is a different answer from the -1 for a socket
    // that cannot be used.
    EXPECT_EQ(BindSame(&s4, &none, b.port, b.port), 0);
    EXPECT_EQ(BindSame(&s4, &none, b.port, 0), 0);
    EXPECT_EQ(BindSame(&s4, &none, b.port, b.port - 1), 0);
    close(s4);

    int a = -1, c = -1;
    EXPECT_EQ(BindSame(&a, &c, 0, 0), 0);   // nothing given
    // A number far above the descriptors in use here, so asking for its socket type fails.
    int bad = 1000000;
    EXPECT_EQ(BindSame(&bad, &c, 0, 0), -1);   // SO_TYPE unreadable
}

TEST(NetSock, BindSameBothSockets)
{
    if (!HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6";
    // No range: the first port from 49152 free in both families.
    int s4 = socket(AF_INET, SOCK_DGRAM, 0), s6 = V6Only(SOCK_DGRAM);
    int port = BindSame(&s4, &s6, 0, 0);
    ASSERT_GE(port, 49152);
    // Each port passed over must be taken in at least one family; a lower port free in both would
    // mean the search skipped it.
    for (int q = 49152; q < port; q++)
        EXPECT_FALSE(PortFree(AF_INET, SOCK_DGRAM, q) && PortFree(AF_INET6, SOCK_DGRAM, q)) << q;
    uint16_t p4 = 0, p6 = 0;
    ASSERT_EQ(GetSockName(s4, nullptr, &p4), 0);
    ASSERT_EQ(GetSockName(s6, nullptr, &p6), 0);
    EXPECT_EQ(p4, port);
    EXPECT_EQ(p6, port);
    close(s4);
    close(s6);

    // IPv6 side of the first port taken: the IPv4 socket is replaced and the
    // search goes on to the next port; the whole range taken gives 0.
    Blocker b6(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GT(b6.port, 0);
    // The search below needs b6.port + 1 to be a valid port as well.
    ASSERT_LT(b6.port, 65535);
    // The expected results hold only if the IPv6 side of the first port is the sole obstacle, so
    // the other three combinations are probed first. Ports used by other programs skip the test
    // instead of failing it.
    if (!PortFree(AF_INET, SOCK_STREAM, b6.port) || !PortFree(AF_INET, SOCK_STREAM, b6.port + 1) ||
        !PortFree(AF_INET6, SOCK_STREAM, b6.port + 1))
        GTEST_SKIP() << "neighbouring port in use";
    s4 = socket(AF_INET, SOCK_STREAM, 0);
    s6 = V6Only(SOCK_STREAM);
    // In this one-port range the IPv4 bind can succeed while the IPv6 one fails. The call gives 0,
    // and s4 must still be a valid descriptor that the next call can bind.
    EXPECT_EQ(BindSame(&s4, &s6, b6.port, b6.port), 0);
    ASSERT_GE(s4, 0);
    // A bound socket cannot be bound a second time, hence the replacement before moving on. With
    // the blocker on 50000, the range 50000 to 50001 must give 50001, and s4 must really sit
    // there.
    EXPECT_EQ(BindSame(&s4, &s6, b6.port, b6.port + 1), b6.port + 1);
    ASSERT_EQ(GetSockName(s4, nullptr, &p4), 0);
    EXPECT_EQ(p4, b6.port + 1);
    close(s4);
    close(s6);
}

TEST(NetMisc, ZropenAndOsVersion)
{
    int fd = zropen("/proc/self/status", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // The caller passed only O_RDONLY, so the close-on-exec flag comes from zropen and keeps the
    // descriptor out of programs started by exec.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_EQ(zropen("/nonexistent/x", O_RDONLY, 0), -1);

    char full[256];
    GetOsVersion(full, sizeof full);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(full).rfind("Linux ", 0), 0u) << full;
    // Six bytes hold exactly "Linux" and its terminator. The x filling would show up in the
    // comparison if the shortened text were not terminated.
    char small[6];
    memset(small, 'x', sizeof small);
    GetOsVersion(small, sizeof small);
    EXPECT_STREQ(small, "Linux");
}
