// Names of stand-in hosts, for programs run against stand-ins on several
// loopback addresses: qvhostN is 127.0.0.N (N from 2 to 99), "localhost"
// 127.0.0.1; 127.0.0.100 and up have no name, nor have names ending
// ".invalid". Served through the network layer's seam (install
// SimHostNames()), so no lookup leaves the process.
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "libutil/zrnet.h"

namespace simhostnames {

inline int addr_info(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    if (node && strstr(node, ".invalid"))
        return EAI_NONAME;
    char num[32];
    int n = 0;
    if (node && sscanf(node, "qvhost%d", &n) == 1 && n >= 2 && n <= 99) {
        snprintf(num, sizeof num, "127.0.0.%d", n);
        node = num;
    }
    struct addrinfo h = hints ? *hints : addrinfo{};
    if (node == num)
        h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(node, service, &h, res);
}

inline int name_info(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                     socklen_t servlen, int flags)
{
    const uint8_t *v4 = nullptr;
    if (sa->sa_family == AF_INET)
        v4 = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
    else if (sa->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr))
        v4 = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr[12];
    if (v4 && v4[0] == 127 && v4[1] == 0 && v4[2] == 0) {
        if (v4[3] == 1)
            snprintf(host, hostlen, "localhost");
        else if (v4[3] <= 99)
            snprintf(host, hostlen, "qvhost%d", v4[3]);
        else
            return EAI_NONAME;      // 127.0.0.100 and up: no name
        return 0;
    }
    return getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
}

inline const zrnet_ops_t *SimHostNames()
{
    static const zrnet_ops_t ops = {.addr_info = addr_info, .free_addr_info = freeaddrinfo, .name_info = name_info};
    return &ops;
}

}  // namespace simhostnames
