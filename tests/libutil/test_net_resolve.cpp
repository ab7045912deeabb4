// Host name resolution rules and the reverse-lookup failure cache, on a fixed
// host with a scripted resolver and clock.
#include "tests/libutil/net_fake_host.h"

namespace {

class NetResolve : public NetHost {
protected:
    void SetUp() override
    {
        NetHost::SetUp();
        h.hostname = "self";
        h.dev = {"eth0", "eth1"};
        h.ifs = {{"eth0", "00:00:00:00:00:10", IFF_UP, "10.0.0.1"},
                 {"eth1", "00:00:00:00:00:11", IFF_UP, "10.0.1.1"}};
        h.inet6 = {{Hex("fe80::10"), "eth0"}, {Hex("2001:db8::10"), "eth0"}};
    }

    // Resolves; "" with the errno on failure as "errno N".
    std::string Resolve(const char *name)
    {
        in46addr_t a;
        errno = 0;
        if (GetHostByName(name, &a) != 0)
            return "errno " + std::to_string(errno);
        return Text(a);
    }
};

}  // namespace

TEST_F(NetResolve, LoopbackNamesNeedNoLookup)
{
    Install();
    struct { const char *name, *addr; } cases[] = {
        {"localhost", "127.0.0.1"},   {"LocalHost", "127.0.0.1"},
        {"localhost.localdomain", "127.0.0.1"}, {"127.0.0.5", "127.0.0.1"},
        {"localhost6", "::1"},        {"LOCALHOST6.localdomain6", "::1"},
        {"::1", "::1"},
    };
    for (auto &c : cases) {
        in46addr_t a;
        EXPECT_EQ(IsLoopbackHostname(c.name, &a), 1) << c.name;
        EXPECT_EQ(Text(a), c.addr) << c.name;
        EXPECT_EQ(Resolve(c.name), c.addr) << c.name;
    }
    EXPECT_EQ(h.forward_calls, 0);
    in46addr_t a;
    for (const char *name : {"localhostx", "::1:", "x.localhost", "128.0.0.1", ""})
        EXPECT_EQ(IsLoopbackHostname(name, &a), 0) << name;
}

TEST_F(NetResolve, ResolverFailuresMapToErrno)
{
    Install();
    EXPECT_EQ(Resolve("unknown"), "errno 2");
    h.gai_error = EAI_AGAIN;
    EXPECT_EQ(Resolve("any"), "errno 11");
    h.gai_error = EAI_FAIL;
    EXPECT_EQ(Resolve("any"), "errno 22");
    h.gai_error = EAI_MEMORY;
    EXPECT_EQ(Resolve("any"), "errno 22");
    h.gai_error = 0;
    h.answers["unixonly"] = {"unix"};   // no IPv4 or IPv6 answer
    EXPECT_EQ(Resolve("unixonly"), "errno 2");
}

TEST_F(NetResolve, OtherHostsTakeTheFirstAnswer)
{
    h.answers = {
        {"v6first", {"unix", "2001:db8::77", "192.0.2.7"}},
        {"v4", {"192.0.2.8", "2001:db8::78"}},
        {"lo4", {"127.0.0.1", "192.0.2.9"}},      // loopback stands for this host
        {"lo4b", {"127.0.0.2"}},                  // other 127 addresses are kept
        {"lo6", {"::1"}},
        {"ll6", {"fe80::5"}},
        {"mc6", {"ff02::1"}},
        {"compat", {"::192.0.2.1"}},
        {"any6", {"::"}},
        {"zero4", {"0.0.0.0"}},
    };
    Install();
    struct { const char *name, *addr; } cases[] = {
        {"v6first", "2001:db8::77"}, {"v4", "192.0.2.8"}, {"lo4", "10.0.0.1"},
        {"lo4b", "127.0.0.2"},       {"lo6", "2001:db8::10"}, {"ll6", "2001:db8::10"},
        {"mc6", "2001:db8::10"},     {"compat", "2001:db8::10"}, {"any6", "2001:db8::10"},
        {"zero4", "0.0.0.0"},
    };
    for (auto &c : cases)
        EXPECT_EQ(Resolve(c.name), c.addr) << c.name;

    // Without a usable IPv6 address of its own the host offers its IPv4 one;
    // without any address of its own there is nothing to offer.
    h.inet6.clear();
    Install();
    EXPECT_EQ(Resolve("lo6"), "10.0.0.1");
    h.dev.clear();
    Install();
    EXPECT_EQ(Resolve("lo6"), "errno 2");
    EXPECT_EQ(Resolve("lo4"), "errno 2");
    EXPECT_EQ(Resolve("v4"), "192.0.2.8");
}

TEST_F(NetResolve, OwnNameGivesOwnAddress)
{
    // The resolver lists foreign addresses first: the first own one wins.
    h.answers["self"] = {"192.0.2.1", "2001:db8::10", "10.0.1.1"};
    Install();
    EXPECT_EQ(Resolve("self"), "2001:db8::10");

    // Only foreign answers, or a failing resolver: the first listed address.
    h.answers["self"] = {"192.0.2.1"};
    EXPECT_EQ(Resolve("self"), "10.0.0.1");
    h.answers.erase("self");
    EXPECT_EQ(Resolve("self"), "10.0.0.1");
    h.gai_error = EAI_AGAIN;
    EXPECT_EQ(Resolve("self"), "10.0.0.1");

    // With no address of its own, the failure stands.
    h.dev.clear();
    Install();
    EXPECT_EQ(Resolve("self"), "errno 11");
    h.gai_error = 0;
    EXPECT_EQ(Resolve("self"), "errno 2");
}

TEST_F(NetResolve, ReverseLookup)
{
    h.names = {{"192.0.2.1", "one.example"}, {"2001:db8::1", "six.example"}};
    Install();
    char name[256];
    in46addr_t a = Addr("192.0.2.1");
    EXPECT_STREQ(GetHostFromIp(&a, name), "one.example");
    a = Addr("2001:db8::1");
    EXPECT_STREQ(GetHostFromIp(&a, name), "six.example");
    a = Addr("192.0.2.2");
    EXPECT_STREQ(GetHostFromIp(&a, name), "192.0.2.2");
    h.names["192.0.2.3"] = std::string(300, 'h');   // longer than the caller's field
    a = Addr("192.0.2.3");
    EXPECT_EQ(strlen(GetHostFromIp(&a, name)), 255u);
}

TEST_F(NetResolve, FailureCacheHoldsFor1800Seconds)
{
    Install();
    const uint64_t S = 1000000;
    char name[256];
    in46addr_t a = Addr("192.0.2.50");
    EXPECT_STREQ(GetHostFromIpFailCache(&a, name), "192.0.2.50");
    EXPECT_EQ(h.reverse_calls, 1);
    EXPECT_EQ(ZrNetFailCacheCount(), 1u);

    // Meanwhile the name appears; the cached failure still answers.
    h.names["192.0.2.50"] = "late.example";
    h.now += 1800 * S;
    EXPECT_STREQ(GetHostFromIpFailCache(&a, name), "192.0.2.50");
    EXPECT_EQ(h.reverse_calls, 1);

    // Past 1800 s the entry expires on lookup and the lookup is done again.
    h.now += 1;
    EXPECT_STREQ(GetHostFromIpFailCache(&a, name), "late.example");
    EXPECT_EQ(h.reverse_calls, 2);
    EXPECT_EQ(ZrNetFailCacheCount(), 0u);

    // A resolved address is never cached.
    EXPECT_STREQ(GetHostFromIpFailCache(&a, name), "late.example");
    EXPECT_EQ(h.reverse_calls, 3);

    // A clock that went back does not keep an entry alive.
    in46addr_t b = Addr("2001:db8::50");
    EXPECT_STREQ(GetHostFromIpFailCache(&b, name), "2001:db8::50");
    h.now -= S;
    EXPECT_STREQ(GetHostFromIpFailCache(&b, name), "2001:db8::50");
    EXPECT_EQ(h.reverse_calls, 5);
}

TEST_F(NetResolve, FailureCacheKeepsBucketNeighboursApart)
{
    // Equal exclusive-or of the last two words: the same bucket.
    Install();
    char name[256];
    in46addr_t a = Addr("::1:0:2"), b = Addr("::2:0:1");
    GetHostFromIpFailCache(&a, name);
    GetHostFromIpFailCache(&b, name);
    EXPECT_EQ(h.reverse_calls, 2);
    EXPECT_EQ(ZrNetFailCacheCount(), 2u);
    h.names["::2:0:1"] = "b.example";
    h.now += 1800ull * 1000000 + 1;
    EXPECT_STREQ(GetHostFromIpFailCache(&b, name), "b.example");
    EXPECT_EQ(ZrNetFailCacheCount(), 1u);
    h.now -= 1800ull * 1000000;
    EXPECT_STREQ(GetHostFromIpFailCache(&a, name), "::1:0:2");
}

TEST_F(NetResolve, FailureCacheIsBounded)
{
    Install();
    char name[256];
    auto nth = [](unsigned i) {
        in46addr_t a = {};
        a.s6_addr[0] = 0x20;
        a.s6_addr[1] = 0x01;
        a.s6_addr[12] = (uint8_t)(i >> 24);
        a.s6_addr[13] = (uint8_t)(i >> 16);
        a.s6_addr[14] = (uint8_t)(i >> 8);
        a.s6_addr[15] = (uint8_t)i;
        return a;
    };
    for (unsigned i = 0; i < FAIL_CACHE_MAX + 10; i++) {
        in46addr_t a = nth(i);
        h.now += 1;
        GetHostFromIpFailCache(&a, name);
    }
    EXPECT_EQ(ZrNetFailCacheCount(), (unsigned)FAIL_CACHE_MAX);
    // The oldest were evicted; the newest are still cached.
    int calls = h.reverse_calls;
    in46addr_t newest = nth(FAIL_CACHE_MAX + 9);
    GetHostFromIpFailCache(&newest, name);
    EXPECT_EQ(h.reverse_calls, calls);
    in46addr_t oldest = nth(0);
    GetHostFromIpFailCache(&oldest, name);
    EXPECT_EQ(h.reverse_calls, calls + 1);

    // Expired entries go at the next insertion.
    h.now += 1801ull * 1000000;
    in46addr_t fresh = nth(99999999);
    GetHostFromIpFailCache(&fresh, name);
    EXPECT_EQ(ZrNetFailCacheCount(), 1u);
}
