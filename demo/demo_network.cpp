// Network layer: this host's inventory, name resolution, host:port texts, a
// loopback connection found through a poll set, and the RAS limiter.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <unistd.h>
#include "libutil/zrnet.h"
#include "libutil/zrpoll.h"
#include "libutil/zrraslimit.h"

// Walks through the network helpers one after another, ending with a loopback connection that this
// process both opens and accepts. The buffer text is reused for each address, so no printf formats
// more than one address at a time.
int main()
{
    char text[256];
    in46addr_t list[ZR_MAX_IPADDRS];
    enumerate_ip_addrs(list);
    printf("addresses of this host:");
    // An unspecified address ends the list early; a full list has no such mark and ends with the
    // array.
    for (auto &a : list) {
        if (IN6_IS_ADDR_UNSPECIFIED(&a))
            break;
        printf(" %s", RawIp(&a, text));
    }
    mac_addrs_t macs;
    enumerate_mac_addrs(&macs);
    printf("\nhardware addresses:");
    for (int i = 0; i < macs.mac_addr_count; i++)
        printf(" %s", macs.mac_addr_str[i]);
    printf("\n");

    in46addr_t addr;
    for (const char *name : {"localhost", "localhost6"})
        if (GetHostByName(name, &addr) == 0)
            printf("%s -> %s\n", name, RawIp(&addr, text));

    for (const char *t : {"[fe80::1]:5164", "server:5164", "server:70000"}) {
        // Parsing gets a writable copy, which leaves t intact for the messages. The port in
        // "server:70000" exceeds 65535, the largest a uint16_t holds.
        char buf[64];
        snprintf(buf, sizeof buf, "%s", t);
        char *host = nullptr;
        uint16_t port = 0;
        if (ExtractAddrPort(buf, &host, &port) == 0)
            printf("%s -> host %s port %u\n", t, host, port);
        else
            printf("%s -> refused (port out of range)\n", t);
    }

    int ls = socket(AF_INET, SOCK_STREAM, 0), none = -1;
    int port = BindSame(&ls, &none, 0, 0);
    if (port <= 0 || listen(ls, 1) != 0) {
        printf("no listener\n");
        return 1;
    }
    GetLoopbackAddr(&addr);
    int err = 0;
    int cs = SockConnect(&addr, (uint16_t)port, &err);
    qpoll_t q;
    QPollInit(&q);
    QPollSet(ls, POLLIN, &q);
    // The tests run left to right: the connection must exist, one descriptor must become ready
    // within 1000 ms, and it must be the listener. A readable listener has a connection waiting,
    // so Accept need not wait for one.
    if (cs < 0 || DPoll(&q.d, 1000) != 1 || !(DPollXRevents(ls, &q.d) & POLLIN)) {
        printf("connect failed: %s\n", strerror(err));
        return 1;
    }
    uint16_t pport = 0;
    // Accept replaces addr with the peer's address, which the limiter calls below then use. The
    // port in pport is the connecting side's, not the listener's.
    int as = Accept(ls, &addr, &pport);
    printf("accepted %s port %u on listener port %d\n", RawIp(&addr, text), pport, port);
    close(as);
    close(cs);
    close(ls);

    // The two calls run in the order written, so the second asks about an address that the first
    // has just reported.
    int first = NeedPerClntRas(0, &addr), second = NeedPerClntRas(0, &addr);
    printf("RAS about %s: first %s, second %s\n", RawIp(&addr, text), first ? "reported" : "held",
           second ? "reported" : "held back for an hour");
    return 0;
}
