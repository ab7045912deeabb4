// TEMPORARY LOCAL INTERFACE - see fsmshim.h. Deliberately minimal.
#include "libfsmcomm/fsmshim.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static bool is_mapped(const in46addr_t *a) { return IN6_IS_ADDR_V4MAPPED(a); }

static void map_v4(const struct in_addr *v4, in46addr_t *out)
{
    memset(out, 0, sizeof *out);
    out->s6_addr[10] = 0xff;
    out->s6_addr[11] = 0xff;
    memcpy(&out->s6_addr[12], v4, 4);
}

void GetLoopbackAddr(in46addr_t *addr)
{
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    map_v4(&lo, addr);
}

int GetHostByName(const char *name, in46addr_t *ret)
{
    if (strcasecmp(name, "localhost") == 0 || strncasecmp(name, "localhost.", 10) == 0) {
        GetLoopbackAddr(ret);
        return 0;
    }
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(name, nullptr, nullptr, &res);
    if (rc != 0) {
        errno = rc == EAI_NONAME ? 2 : rc == EAI_AGAIN ? 11 : 22;
        return -1;
    }
    int found = -1;
    for (struct addrinfo *ai = res; ai && found < 0; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            map_v4(&reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr, ret);
            found = 0;
        } else if (ai->ai_family == AF_INET6) {
            *ret = reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
            found = 0;
        }
    }
    freeaddrinfo(res);
    if (found < 0)
        errno = 2;
    return found;
}

int IsLocalAddr(const in46addr_t *addr)
{
    if (is_mapped(addr) && addr->s6_addr[12] == 127)
        return 1;
    if (IN6_IS_ADDR_LOOPBACK(addr))
        return 1;
    struct ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) != 0)
        return 0;
    int local = 0;
    for (struct ifaddrs *i = ifs; i && !local; i = i->ifa_next) {
        if (!i->ifa_addr)
            continue;
        in46addr_t a;
        if (i->ifa_addr->sa_family == AF_INET)
            map_v4(&reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr, &a);
        else if (i->ifa_addr->sa_family == AF_INET6)
            a = reinterpret_cast<struct sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
        else
            continue;
        local = memcmp(&a, addr, sizeof a) == 0;
    }
    freeifaddrs(ifs);
    return local;
}

void RemapLocalHost(in46addr_t *addr)
{
    if (!IsLocalAddr(addr))
        return;
    if (is_mapped(addr))
        GetLoopbackAddr(addr);
    else
        *addr = in6addr_loopback;
}

int SockConnect(const in46addr_t *addr, uint16_t port, int *error)
{
    struct sockaddr_storage ss;
    socklen_t len;
    memset(&ss, 0, sizeof ss);
    if (is_mapped(addr)) {
        auto *s4 = reinterpret_cast<struct sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        memcpy(&s4->sin_addr, &addr->s6_addr[12], 4);
        len = sizeof *s4;
    } else {
        auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        s6->sin6_addr = *addr;
        len = sizeof *s6;
    }
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = errno;
        return -1;
    }
    if (connect(s, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
        *error = errno;
        close(s);
        return -1;
    }
    *error = 0;
    return s;
}

char *RawIp(const in46addr_t *addr, char *text)
{
    if (is_mapped(addr)) {
        snprintf(text, 256, "%d.%d.%d.%d", addr->s6_addr[12], addr->s6_addr[13], addr->s6_addr[14],
                 addr->s6_addr[15]);
    } else if (!inet_ntop(AF_INET6, addr, text, 256)) {
        snprintf(text, 256, "?");
    }
    return text;
}

void genportrange(int *minport, int *maxport, int *altpmapport, int verbose)
{
    (void)verbose;
    if (minport)
        *minport = 0;
    if (maxport)
        *maxport = 0;
    if (altpmapport)
        *altpmapport = 0;
    char path[1024];
    snprintf(path, sizeof path, "%s/fsports", GetZrfsConfigDir());
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char *save = nullptr;
        char *key = strtok_r(line, " \t\r\n", &save);
        char *val = key ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        if (!key || !val || key[0] == '#')
            continue;
        unsigned long v = strtoul(val, nullptr, 0);
        if (v < 1 || v > 65535)
            continue;
        if (strcasecmp(key, "altpmap") == 0 && altpmapport)
            *altpmapport = static_cast<int>(v);
        else if (strcasecmp(key, "minport") == 0 && minport)
            *minport = static_cast<int>(v);
        else if (strcasecmp(key, "maxport") == 0 && maxport)
            *maxport = static_cast<int>(v);
    }
    fclose(f);
}

// Foundation functions declared in libutil but not defined there yet.
const char *GetZrfsConfigDir(void)
{
    static thread_local char buf[1024];
    const char *conf = getenv("ZRFSCONF");
    if (conf && *conf)
        return conf;
    const char *root = getenv("ZRFSROOT");
    snprintf(buf, sizeof buf, "%s/config", root && *root ? root : "/usr/zrfs");
    return buf;
}

char *_FormatSysError(int code, char *buf, size_t buflen)
{
    if (buflen == 0)
        return buf;
    if (code == -1)
        code = errno;
    char tmp[256];
    const char *s = strerror_r(code, tmp, sizeof tmp);
    snprintf(buf, buflen, "[errno %d]: %s", code, s);
    return buf;
}
