// Host inventory on fixed hosts: scan rules, list order, NIC bindings, the
// rescan back-off with an injected clock.
#include "tests/libutil/net_fake_host.h"

using V = std::vector<std::string>;

TEST_F(NetHost, PrimaryInterfaceComesFirst)
{
    // lo, then eth1, then eth0: eth0 is the primary and leads both lists.
    h.dev = {"lo", "eth1", "eth0"};
    h.ifs = {{"lo", "", IFF_UP | IFF_LOOPBACK, "127.0.0.1"},
             {"eth1", "00:11:22:33:44:01", IFF_UP, "10.0.1.5"},
             {"eth0", "00:11:22:33:44:00", IFF_UP, "10.0.0.5"}};
    Install();
    EXPECT_EQ(Macs(), (V{"0x001122334400", "0x001122334401"}));
    EXPECT_EQ(Addrs(), (V{"10.0.0.5", "10.0.1.5"}));
    EXPECT_EQ(GetLocalAddrCount(), 2);

    SysNics_t nics;
    ASSERT_EQ(GetAllNicBindings(&nics), 0);
    ASSERT_EQ(nics.si_count, 2);   // loopback is no NIC
    EXPECT_STREQ(nics.si_nic[0].ni_name, "eth1");
    EXPECT_STREQ(nics.si_nic[0].ni_mac, "001122334401");
    EXPECT_EQ(nics.si_nic[0].ni_ipaddr_count, 1);
    EXPECT_EQ(Text(nics.si_nic[0].ni_ipaddr[0]), "10.0.1.5");
    EXPECT_STREQ(nics.si_nic[1].ni_name, "eth0");
    EXPECT_EQ(nics.si_nic[1].ni_flags, IFF_UP);

    char name[ZR_IFNAME_LEN];
    ASSERT_EQ(get_ifname_by_macaddr("001122334401", name), 0);
    EXPECT_STREQ(name, "eth1");
    ASSERT_EQ(get_ifname_by_macaddr("00112233440A", name), -1);
    h.ifs[1].mac = "00:11:22:33:44:0a";
    ResetAddrLists();
    ASSERT_EQ(get_ifname_by_macaddr("00112233440A", name), 0);   // case ignored
    EXPECT_STREQ(name, "eth1");
}

TEST_F(NetHost, PrimaryPrefersEm1AndEth0ElseFirstCandidate)
{
    struct {
        V names;
        const char *first;
    } cases[] = {
        {{"ens3", "em1", "eth0"}, "10.0.0.2"},   // em1 found before eth0
        {{"ens3", "ens4"}, "10.0.0.1"},          // no preferred name: first candidate
    };
    for (auto &c : cases) {
        h.dev = c.names;
        h.ifs.clear();
        int i = 1;
        for (auto &n : c.names) {
            char mac[32], ip[32];
            snprintf(mac, sizeof mac, "00:00:00:00:00:%02x", i);
            snprintf(ip, sizeof ip, "10.0.0.%d", i++);
            h.ifs.push_back({n, mac, IFF_UP, ip});
        }
        Install();
        EXPECT_EQ(Addrs().at(0), c.first);
    }
    // A candidate needs both a MAC and an IPv4 address.
    h.dev = {"ens3", "ens4"};
    h.ifs = {{"ens3", "00:00:00:00:00:01", IFF_UP, ""}, {"ens4", "00:00:00:00:00:02", IFF_UP, "10.9.9.9"}};
    Install();
    EXPECT_EQ(Macs(), (V{"0x000000000002", "0x000000000001"}));
}

TEST_F(NetHost, AliasListedLastAndBoundToItsNic)
{
    // eth0:1 is seen only through the kernel's interface configuration, has
    // no hardware address of its own and borrows its parent's.
    h.dev = {"eth0", "eth1"};
    h.conf = {"eth0", "eth0:1", "eth1"};
    h.ifs = {{"eth0", "00:00:00:00:00:10", IFF_UP, "10.0.0.1"},
             {"eth0:1", "", IFF_UP, "10.0.0.99"},
             {"eth1", "00:00:00:00:00:11", IFF_UP, "10.0.1.1"}};
    Install();
    EXPECT_EQ(Addrs(), (V{"10.0.0.1", "10.0.1.1", "10.0.0.99"}));
    EXPECT_EQ(Macs(), (V{"0x000000000010", "0x000000000011"}));
    SysNics_t nics;
    ASSERT_EQ(GetAllNicBindings(&nics), 0);
    ASSERT_EQ(nics.si_count, 2);
    EXPECT_STREQ(nics.si_nic[0].ni_name, "eth0");
    ASSERT_EQ(nics.si_nic[0].ni_ipaddr_count, 2);
    EXPECT_EQ(Text(nics.si_nic[0].ni_ipaddr[1]), "10.0.0.99");
    EXPECT_EQ(nics.si_nic[1].ni_ipaddr_count, 1);

    in46addr_t alias = Addr("10.0.0.99");
    EXPECT_EQ(IsLocalExtAddr(&alias), 1);
    RemapLocalHost(&alias);
    EXPECT_EQ(Text(alias), "127.0.0.1");
}

TEST_F(NetHost, EachUsableIpv6AddressIsAnEntry)
{
    h.dev = {"eth0"};
    h.ifs = {{"eth0", "00:00:00:00:00:10", IFF_UP, "10.0.0.1"}};
    h.inet6 = {{Hex("fe80::10"), "eth0"},        // link-local: skipped
               {Hex("2001:db8::10"), "eth0"},
               {Hex("2001:db8::99"), "eth1"},    // another interface
               {Hex("fd00::10"), "eth0"}};
    Install();
    ifname_list_t list;
    memset(&list, 0, sizeof list);
    GetNetIFs(&list);
    ASSERT_EQ(list.il_count, 2);
    EXPECT_EQ(list.il_info[0].is_virtual, 0);
    EXPECT_EQ(Text(list.il_info[0].ip6addr), "2001:db8::10");
    EXPECT_EQ(list.il_info[1].is_virtual, 1);
    EXPECT_STREQ(list.il_info[1].ifname, "eth0");
    EXPECT_STREQ(list.il_info[1].macaddr, "0x000000000010");
    EXPECT_EQ(list.il_info[1].ipaddr.s_addr, 0u);
    EXPECT_EQ(Text(list.il_info[1].ip6addr), "fd00::10");

    EXPECT_EQ(Addrs(), (V{"10.0.0.1", "2001:db8::10", "fd00::10"}));
    SysNics_t nics;
    ASSERT_EQ(GetAllNicBindings(&nics), 0);
    ASSERT_EQ(nics.si_count, 1);
    EXPECT_EQ(nics.si_nic[0].ni_ipaddr_count, 3);

    in46addr_t a = Addr("fd00::10");
    RemapLocalHost(&a);
    EXPECT_EQ(Text(a), "::1");
    a = Addr("2001:db8::99");
    RemapLocalHost(&a);   // not ours: left alone
    EXPECT_EQ(Text(a), "2001:db8::99");
}

TEST_F(NetHost, WhatCountsAsAnInterface)
{
    h.dev = {"lo", "dummy0", "local9", "tun0", "eth0", "bond0", "eth1", "eth2"};
    h.ifs = {{"lo", "", IFF_UP | IFF_LOOPBACK, "127.0.0.1"},
             {"dummy0", "00:00:00:00:00:d0", IFF_UP, "10.1.0.1"},
             {"local9", "00:00:00:00:00:d1", IFF_UP, "10.1.0.2"},
             {"tun0", "", IFF_UP, "10.1.0.3"},                       // no MAC, not virtual
             {"eth0", "00:00:00:00:00:00", IFF_UP, "10.1.0.4"},      // all-zero MAC
             {"bond0", "00:00:00:00:00:b0", IFF_UP | IFF_MASTER, "10.2.0.1"},
             {"eth1", "00:00:00:00:00:b0", IFF_UP | IFF_SLAVE, ""},  // bonding member
             {"eth2", "00:00:00:00:00:e2", IFF_UP | IFF_LOOPBACK, "10.1.0.6"}};
    Install();
    EXPECT_EQ(Addrs(), (V{"10.2.0.1"}));
    EXPECT_EQ(Macs(), (V{"0x0000000000b0"}));
    SysNics_t nics;
    ASSERT_EQ(GetAllNicBindings(&nics), 0);
    ASSERT_EQ(nics.si_count, 1);   // the addressless member is dropped
    EXPECT_STREQ(nics.si_nic[0].ni_name, "bond0");

    in46addr_t lo = Addr("127.0.0.9"), lo6 = Addr("::1"), other = Addr("10.1.0.1");
    EXPECT_EQ(IsLocalAddr(&lo), 1);
    EXPECT_EQ(IsLocalAddr(&lo6), 1);
    EXPECT_EQ(IsLocalExtAddr(&lo), 0);
    EXPECT_EQ(IsLocalAddr(&other), 0);
}

TEST_F(NetHost, LongAndUnterminatedNamesStayInTheirFields)
{
    std::string longname(80, 'n');
    h.dev = {longname, "eth0"};
    h.conf = {"abcdefghijklmnop"};   // IFNAMSIZ characters, no terminator
    h.ifs = {{"eth0", "00:00:00:00:00:10", IFF_UP, "10.0.0.1"}};
    h.inet6 = {{Hex("2001:db8::1"), std::string(70, 'x')}, {Hex("2001:db8::10"), "eth0"}};
    Install();
    ifname_list_t list;
    memset(&list, 0, sizeof list);
    GetNetIFs(&list);
    GetKernelIFs(&list);
    ASSERT_EQ(list.il_count, 1);   // only eth0: the others have nothing to count
    EXPECT_STREQ(list.il_info[0].ifname, "eth0");
    // A name too long for an interface request is never sent truncated.
    memset(&list, 0, sizeof list);
    GetIfInfo(-1, -1, longname.c_str(), &list, 1);
    EXPECT_EQ(list.il_count, 0);
    EXPECT_EQ(strlen(list.il_info[0].ifname), (size_t)ZR_IFNAME_LEN - 1);
    EXPECT_EQ(Addrs(), (V{"10.0.0.1", "2001:db8::10"}));
}

TEST_F(NetHost, TableHoldsAtMost128Entries)
{
    for (int i = 0; i < 140; i++) {
        char n[16], mac[32], ip[32];
        snprintf(n, sizeof n, "en%d", i);
        snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
        snprintf(ip, sizeof ip, "10.3.%d.%d", i / 256, i % 256 + 1);
        h.dev.push_back(n);
        h.ifs.push_back({n, mac, IFF_UP, ip});
    }
    h.inet6 = {{Hex("2001:db8::1"), "en127"}, {Hex("2001:db8::2"), "en127"}};
    Install();
    ifname_list_t list;
    memset(&list, 0, sizeof list);
    GetNetIFs(&list);
    EXPECT_EQ(list.il_count, ZR_MAX_IFNAMES);
    EXPECT_EQ(Addrs().size(), (size_t)ZR_MAX_IPADDRS);
    EXPECT_EQ(Macs().size(), (size_t)ZR_MAX_MACADDRS);
    SysNics_t nics;
    ASSERT_EQ(GetAllNicBindings(&nics), 0);
    EXPECT_EQ(nics.si_count, ZR_MAX_NICS);
}

TEST_F(NetHost, UnreadableSourcesGiveEmptyLists)
{
    Install();
    ops.proc_net_dev = "/nonexistent/dev";
    ops.proc_if_inet6 = "/nonexistent/if_inet6";
    ZrNetInstall(&ops);
    EXPECT_TRUE(Addrs().empty());
    EXPECT_TRUE(Macs().empty());
    mac_addrs_t m;
    memset(&m, 0x5a, sizeof m);
    enumerate_mac_addrs(&m);
    mac_addrs_t zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&m, &zero, sizeof m), 0);
    SysNics_t nics;
    EXPECT_EQ(GetAllNicBindings(&nics), 0);
    EXPECT_EQ(nics.si_count, 0);
    EXPECT_EQ(GetLocalAddrCount(), 0);
}

TEST_F(NetHost, RescanBackOffFollowsTheTable)
{
    h.dev = {"eth0"};
    h.ifs = {{"eth0", "00:00:00:00:00:10", IFF_UP, "10.0.0.1"}};
    Install();
    const uint64_t S = 1000000;
    EXPECT_EQ(ZrNetScanCount(), 0u);   // nothing before the first query
    Addrs();
    EXPECT_EQ(ZrNetScanCount(), 1u);
    EXPECT_EQ(ZrNetBackoffStep(), 0);

    // Unchanged host: 5 s six times, 10 s three times, 15 s four, 30 s twice, then 60 s.
    const uint64_t gaps[] = {5, 5, 5, 5, 5, 5, 10, 10, 10, 15, 15, 15, 15, 30, 30, 60, 60, 60};
    uint64_t scans = 1;
    for (uint64_t gap : gaps) {
        h.now += gap * S - 1;
        Addrs();
        Macs();
        EXPECT_EQ(ZrNetScanCount(), scans) << "rescanned early before a gap of " << gap;
        h.now += 1;
        Addrs();
        EXPECT_EQ(ZrNetScanCount(), ++scans) << "no rescan after a gap of " << gap;
    }
    EXPECT_EQ(ZrNetBackoffStep(), ZR_RESCAN_STEPS - 1);

    // A changed address is seen at the next rescan, and rescans come every 5 s again.
    h.ifs[0].ipv4 = "10.0.0.2";
    h.now += 59 * S;
    EXPECT_EQ(Addrs(), (V{"10.0.0.1"}));
    h.now += S;
    EXPECT_EQ(Addrs(), (V{"10.0.0.2"}));
    EXPECT_EQ(ZrNetBackoffStep(), 0);
    scans = ZrNetScanCount();
    h.now += 5 * S;
    Addrs();
    EXPECT_EQ(ZrNetScanCount(), scans + 1);

    // A clock that went back forces a rescan; so does ResetAddrLists.
    h.now -= 1;
    Addrs();
    EXPECT_EQ(ZrNetScanCount(), scans + 2);
    h.now += 1;
    ResetAddrLists();
    Macs();
    EXPECT_EQ(ZrNetScanCount(), scans + 3);
}

TEST_F(NetHost, EmptyListRebuildsOnlyWhileNoMacIsKnown)
{
    // A MAC but no address: the address query does not rebuild.
    h.dev = {"eth0"};
    h.ifs = {{"eth0", "00:00:00:00:00:10", IFF_UP, ""}};
    Install();
    EXPECT_EQ(Macs().size(), 1u);
    EXPECT_EQ(ZrNetScanCount(), 1u);
    h.now += 1;
    EXPECT_TRUE(Addrs().empty());
    EXPECT_EQ(ZrNetScanCount(), 1u);

    // An alias with an address but no MAC anywhere: every MAC query rescans.
    h.dev = {};
    h.conf = {"eth0:1"};
    h.ifs = {{"eth0:1", "", IFF_UP, "10.0.0.7"}};
    Install();
    EXPECT_EQ(Addrs(), (V{"10.0.0.7"}));
    EXPECT_EQ(ZrNetScanCount(), 1u);
    for (int i = 0; i < 3; i++) {
        h.now += 1;
        EXPECT_TRUE(Macs().empty());
    }
    EXPECT_EQ(ZrNetScanCount(), 4u);
}
