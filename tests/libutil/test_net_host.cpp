// The inventory on the real host, and (as root) in a network namespace of the
// test's own with veth (and, where the kernel has them, dummy) interfaces.
// Nothing here sends traffic: the namespace has no link to the outside.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "libutil/zrnet.h"
#include "tests/libutil/net_lists.h"

namespace {

// Returns the raw status of system(), so callers test for 0 as success. Output is thrown away
// because only the exit status is used.
int Shell(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// "0x" and the 12 digits of an interface's MAC in the namespace.
std::string NsMac(const std::string &ns, const char *dev)
{
    // The -o option puts the whole link record on one line, so a single fgets reaches the MAC.
    std::string cmd = "ip -n " + ns + " -o link show " + dev;
    FILE *p = popen(cmd.c_str(), "r");
    char line[1024] = {};
    std::string out;
    if (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
        const char *e = strstr(line, "link/ether ");
        unsigned b[6];
        // The offset 11 is the length of "link/ether ", which leaves the scan at the first hex
        // digit. Fewer than six parsed bytes leave the result empty, as does a failed command, and
        // the caller asserts on that for qva0.
        if (e != nullptr && sscanf(e + 11, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4],
                                   &b[5]) == 6) {
            char buf[16];
            snprintf(buf, sizeof buf, "0x%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
            out = buf;
        }
    }
    // Also reached when nothing could be read, so the child process is reaped on every path once
    // popen has succeeded.
    if (p != nullptr)
        pclose(p);
    return out;
}

}  // namespace

TEST(NetRealHost, InventoryAgreesWithTheSystem)
{
    ZrNetInstall(nullptr);
    std::set<std::string> sys;
    struct ifaddrs *ifa = nullptr;
    ASSERT_EQ(getifaddrs(&ifa), 0);
    for (auto *p = ifa; p != nullptr; p = p->ifa_next) {
        // getifaddrs can report an interface without an address, so the family must not be read
        // before this check.
        if (p->ifa_addr == nullptr)
            continue;
        // IPv4 addresses are stored in mapped form, so both families go through AddrText and
        // compare as text with the inventory's entries.
        in46addr_t a;
        if (p->ifa_addr->sa_family == AF_INET)
            ZrInToMapped(((struct sockaddr_in *)p->ifa_addr)->sin_addr, &a);
        else if (p->ifa_addr->sa_family == AF_INET6)
            a = ((struct sockaddr_in6 *)p->ifa_addr)->sin6_addr;
        else
            continue;
        sys.insert(AddrText(a));
    }
    freeifaddrs(ifa);

    auto addrs = ListedAddrs();
    EXPECT_EQ(GetLocalAddrCount(), (int)addrs.size());
    for (auto &t : addrs) {
        // Checked in one direction only: the system's set also holds loopback and other addresses
        // that the inventory leaves out, so the two need not be equal.
        EXPECT_TRUE(sys.count(t)) << t << " is not an address of this host";
        EXPECT_NE(t, "127.0.0.1");
        EXPECT_NE(t, "::1");
        in46addr_t a;
        ASSERT_EQ(ZrParseAddr(t.c_str(), &a), 0);
        EXPECT_EQ(IsLocalExtAddr(&a), 1);
        if (!ZrIsMapped(&a)) {
            EXPECT_TRUE(ZrUsableIpv6(&a)) << t;
        }
    }
    for (auto &m : ListedMacs()) {
        // Two characters for "0x" and twelve hex digits make 14.
        ASSERT_EQ(m.size(), 14u) << m;
        EXPECT_EQ(m.substr(0, 2), "0x");
        EXPECT_EQ(m.find_first_not_of("0123456789abcdef", 2), std::string::npos) << m;
    }
    in46addr_t lo;
    ASSERT_EQ(GetHostByName("localhost", &lo), 0);
    EXPECT_EQ(AddrText(lo), "127.0.0.1");
    EXPECT_EQ(IsLocalAddr(&lo), 1);
    SysNics_t nics;
    ASSERT_EQ(GetAllNicBindings(&nics), 0);
    for (int i = 0; i < nics.si_count; i++) {
        EXPECT_STRNE(nics.si_nic[i].ni_name, "lo");
        EXPECT_NE(nics.si_nic[i].ni_name[0], '\0');
    }
}

class NetNamespace : public ::testing::Test {
protected:
    // Empty means that there is no namespace to delete, which TearDown relies on after a skipped
    // SetUp.
    std::string ns;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        if (Shell("ip -V") != 0)
            GTEST_SKIP() << "no ip command";
        // The process id keeps test processes running side by side from using the same name.
        ns = "qvtest" + std::to_string(getpid());
        if (Shell("ip netns add " + ns) != 0) {
            ns.clear();
            GTEST_SKIP() << "network namespaces unavailable";
        }
    }

    void TearDown() override
    {
        // TearDown runs even when SetUp skipped, so without this check it would issue a delete
        // with no name.
        if (!ns.empty())
            Shell("ip netns del " + ns);
        ZrNetInstall(nullptr);
    }

    bool Ip(const std::string &args) { return Shell("ip -n " + ns + " " + args) == 0; }
};

TEST_F(NetNamespace, VethAliasAndIpv6Entries)
{
    if (!Ip("link add qva0 type veth peer name qvb0"))
        GTEST_SKIP() << "no veth support";
    ASSERT_TRUE(Ip("addr add 10.77.0.1/24 dev qva0"));
    ASSERT_TRUE(Ip("addr add 10.77.0.2/24 dev qva0 label qva0:1"));
    // With nodad the kernel skips duplicate address detection, so the address is usable at once
    // and not tentative while the test reads it.
    ASSERT_TRUE(Ip("addr add fd77::1/64 dev qva0 nodad"));
    ASSERT_TRUE(Ip("addr add fd77::2/64 dev qva0 nodad"));
    ASSERT_TRUE(Ip("addr add 10.77.1.1/24 dev qvb0"));
    ASSERT_TRUE(Ip("link set qva0 up"));
    ASSERT_TRUE(Ip("link set qvb0 up"));
    // Optional: a kernel without the dummy type only shrinks the expected sets. qvd0 is never
    // brought up, yet its address and MAC are expected in the lists below.
    bool dummy = Ip("link add qvd0 type dummy") && Ip("addr add 10.77.2.1/24 dev qvd0");
    std::string maca = NsMac(ns, "qva0"), macb = NsMac(ns, "qvb0");
    ASSERT_FALSE(maca.empty());

    // Interface requests and /proc answer for the thread that entered the namespace.
    static constexpr zrnet_ops_t ops{.proc_net_dev = "/proc/thread-self/net/dev",
                                     .proc_if_inet6 = "/proc/thread-self/net/if_inet6"};
    // /proc/self would show the main thread's network, and that thread stays in the host's
    // namespace.
    ZrNetInstall(&ops);
    std::vector<std::string> addrs;
    std::set<std::string> macs;
    SysNics_t nics;
    std::string byname;
    bool entered = false;
    int aliaslocal = 0;
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // rest of the process is untouched. Results go out through captured variables, which the main
    // thread reads only after join.
    std::thread t([&] {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0)
                close(fd);
            return;
        }
        // The thread stays in the namespace after the descriptor is closed.
        close(fd);
        entered = true;
        addrs = ListedAddrs();
        auto listed = ListedMacs();
        macs.insert(listed.begin(), listed.end());
        GetAllNicBindings(&nics);
        char name[ZR_IFNAME_LEN] = {};
        // Drops "0x" and upper-cases the digits, so "0x02ab..." is looked up as "02AB..." and the
        // match has to ignore case.
        std::string upper = maca.substr(2);
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        if (get_ifname_by_macaddr(upper.c_str(), name) == 0)
            byname = name;
        in46addr_t a;
        if (ZrParseAddr("10.77.0.2", &a) == 0)
            aliaslocal = IsLocalExtAddr(&a);
    });
    t.join();
    // Must come before the result checks, since an early return in the thread leaves all of them
    // at their initial values.
    ASSERT_TRUE(entered) << "could not enter the namespace";

    std::set<std::string> want = {"10.77.0.1", "10.77.0.2", "10.77.1.1", "fd77::1", "fd77::2"};
    std::set<std::string> wantmacs = {maca, macb};
    if (dummy) {
        want.insert("10.77.2.1");
        wantmacs.insert(NsMac(ns, "qvd0"));
    }
    EXPECT_EQ(std::set<std::string>(addrs.begin(), addrs.end()), want);
    EXPECT_EQ(addrs.size(), want.size());   // each once
    ASSERT_FALSE(addrs.empty());
    EXPECT_EQ(addrs.back(), "10.77.0.2");   // the alias after every interface's own address
    // Only the prefix is compared, because which of the interfaces leads is not fixed here.
    EXPECT_EQ(addrs.front().rfind("10.77.", 0), 0u);   // a primary IPv4 address leads
    EXPECT_EQ(macs, wantmacs);
    EXPECT_EQ(byname, "qva0");
    EXPECT_EQ(aliaslocal, 1);

    ASSERT_EQ(nics.si_count, dummy ? 3 : 2);
    for (int i = 0; i < nics.si_count; i++) {
        const NicInfo_t &n = nics.si_nic[i];
        std::set<std::string> got;
        for (int j = 0; j < n.ni_ipaddr_count; j++)
            got.insert(AddrText(n.ni_ipaddr[j]));
        // Entries are matched by name, so the order of the NICs does not matter.
        if (strcmp(n.ni_name, "qva0") == 0) {
            EXPECT_EQ(got, (std::set<std::string>{"10.77.0.1", "10.77.0.2", "fd77::1", "fd77::2"}));
            // ni_mac holds bare digits, while the MAC list and NsMac carry the "0x" prefix.
            EXPECT_EQ("0x" + std::string(n.ni_mac), maca);
        } else if (strcmp(n.ni_name, "qvb0") == 0) {
            EXPECT_EQ(got, (std::set<std::string>{"10.77.1.1"}));
        } else {
            // Whatever is neither veth end has to be the dummy interface, the third entry counted
            // above.
            EXPECT_STREQ(n.ni_name, "qvd0");
        }
    }
}
