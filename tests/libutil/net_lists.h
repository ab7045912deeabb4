// The inventory's address and MAC lists as texts, in the order it gives them;
// shared by the tests on the fake host and on the real one.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string>
#include <vector>
#include "libutil/zrnet.h"

inline std::string AddrText(const in46addr_t &a)
{
    char buf[256];
    return RawIp(&a, buf);
}

// An address from its text; the text must parse.
inline in46addr_t Addr(const char *text)
{
    in46addr_t a;
    EXPECT_EQ(ZrParseAddr(text, &a), 0) << text;
    return a;
}

inline std::vector<std::string> ListedAddrs()
{
    in46addr_t list[ZR_MAX_IPADDRS];
    enumerate_ip_addrs(list);
    std::vector<std::string> out;
    for (auto &a : list) {
        if (IN6_IS_ADDR_UNSPECIFIED(&a))
            break;
        out.push_back(AddrText(a));
    }
    return out;
}

inline std::vector<std::string> ListedMacs()
{
    mac_addrs_t m;
    enumerate_mac_addrs(&m);
    std::vector<std::string> out;
    for (int i = 0; i < m.mac_addr_count; i++)
        out.push_back(m.mac_addr_str[i]);
    return out;
}
