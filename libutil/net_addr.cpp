// Address texts, address parsing and the socket helpers over in46addr_t.
#include "libutil/zrnet.h"
#include "libutil/zrlog.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

// Converts between address text, in46addr_t and socket address structures, and wraps the socket
// calls that use them. One 16-byte in46addr_t holds either family: IPv4 is kept in the mapped form
// ::ffff:a.b.c.d, and this test tells the two apart. Outgoing addresses pass through to_sockaddr,
// incoming ones through from_sockaddr, so callers deal with the mapped form and with ports in host
// byte order. BindSame finds one port for an IPv4 and an IPv6 socket together.
bool ZrIsMapped(const in46addr_t *a)
{
    return IN6_IS_ADDR_V4MAPPED(a);
}

// Takes the last four bytes without checking the prefix, so the caller must know that the address
// is mapped. The bytes stay in network order.
struct in_addr ZrMappedToIn(const in46addr_t *a)
{
    struct in_addr v4;
    memcpy(&v4.s_addr, &a->s6_addr[12], 4);
    return v4;
}

void ZrInToMapped(struct in_addr v4, in46addr_t *a)
{
    memset(a, 0, sizeof *a);
    a->s6_addr[10] = 0xff;
    a->s6_addr[11] = 0xff;
    memcpy(&a->s6_addr[12], &v4.s_addr, 4);
}

bool ZrUsableIpv4(struct in_addr v4)
{
    return v4.s_addr != htonl(INADDR_ANY) && v4.s_addr != htonl(INADDR_LOOPBACK);
}

// IPv4-compatible: :: followed by a 32-bit value above 1 (:: and ::1 are
// classified on their own).
static bool is_v4compat(const in46addr_t *a)
{
    for (int i = 0; i < 12; i++)
        if (a->s6_addr[i] != 0)
            return false;
    uint32_t low = ((uint32_t)a->s6_addr[12] << 24) | ((uint32_t)a->s6_addr[13] << 16) |
                   ((uint32_t)a->s6_addr[14] << 8) | a->s6_addr[15];
    return low > 1;
}

bool ZrUsableIpv6(const in46addr_t *a)
{
    // Mapped addresses are refused here as well, so an IPv4 address has to be judged by
    // ZrUsableIpv4.
    return !IN6_IS_ADDR_UNSPECIFIED(a) && !IN6_IS_ADDR_LOOPBACK(a) && !IN6_IS_ADDR_MULTICAST(a) &&
           !IN6_IS_ADDR_LINKLOCAL(a) && !IN6_IS_ADDR_V4MAPPED(a) && !is_v4compat(a);
}

int ZrParseAddr(const char *text, in46addr_t *a)
{
    struct in_addr v4;
    if (text == nullptr)
        return -1;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        ZrInToMapped(v4, a);
        return 0;
    }
    return inet_pton(AF_INET6, text, a) == 1 ? 0 : -1;
}

// text must have room for 256 bytes, the size passed to ZrSnprintf whatever the real buffer is.
// Mapped addresses print as plain dotted IPv4, without the ::ffff: prefix.
char *RawIp(const in46addr_t *addr, char *text)
{
    const uint8_t *b = addr->s6_addr;
    if (ZrIsMapped(addr)) {
        ZrSnprintf(text, 256, "%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
        return text;
    }
    char buf[256];
    if (inet_ntop(AF_INET6, addr, buf, sizeof buf) != nullptr) {
        ZrSnprintf(text, 256, "%s", buf);
        return text;
    }
    // Fallback when inet_ntop fails: eight hex groups, with no run of zeros shortened to "::".
    ZrSnprintf(text, 256, "%x:%x:%x:%x:%x:%x:%x:%x", (b[0] << 8) | b[1], (b[2] << 8) | b[3],
               (b[4] << 8) | b[5], (b[6] << 8) | b[7], (b[8] << 8) | b[9], (b[10] << 8) | b[11],
               (b[12] << 8) | b[13], (b[14] << 8) | b[15]);
    return text;
}

// A port text must be a decimal number from 1 to 65535, optionally followed by
// white space; anything else is refused rather than truncated.
static int parse_port(const char *tok, uint16_t *port)
{
    // No token means that no port was given, which is no error; the caller has already set the
    // port to 0.
    if (tok == nullptr)
        return 0;
    // strtol sets errno on overflow but does not clear it on success, so an older value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    long v = strtol(tok, &end, 10);
    if (end == tok || errno != 0 || v < 1 || v > 65535)
        goto refuse;
    while (*end != '\0' && isspace((unsigned char)*end))
        end++;
    if (*end != '\0')
        goto refuse;
    if (port != nullptr)
        *port = (uint16_t)v;
    return 0;
refuse:
    if (port != nullptr)
        *port = 0;
    errno = EINVAL;
    return -1;
}

// Cuts text in place and points *addr into it, so text must be writable and outlive *addr. The
// number of colons decides the form: none is an address alone, one is address and port, and more
// mean IPv6, where a port needs brackets.
int ExtractAddrPort(char *text, char **addr, uint16_t *port)
{
    *addr = nullptr;
    if (port != nullptr)
        *port = 0;
    if (text == nullptr)
        return 0;
    char *save = nullptr;
    char *firstcolon = strchr(text, ':');
    char *rbracket = strchr(text, ']');
    if (firstcolon == nullptr) {
        *addr = strtok_r(text, " \t:", &save);
        return 0;
    }
    if (strchr(firstcolon + 1, ':') == nullptr) {
        *addr = strtok_r(text, " \t:", &save);
        return parse_port(strtok_r(nullptr, " \t", &save), port);
    }
    // Without brackets the last group of an IPv6 address cannot be told from a port, so the whole
    // token is the address and the port stays 0.
    if (rbracket == nullptr) {
        *addr = strtok_r(text, " \t", &save);
        return 0;
    }
    // Bracketed IPv6: the port follows only directly after the first "]".
    char *after = rbracket + 1;
    bool has_port = *after == ':';
    char *lbracket = strchr(text, '[');
    if (lbracket != nullptr) {
        char *start = lbracket + 1;
        char *close = strchr(start, ']');
        if (close != nullptr)
            *close = '\0';
        *addr = start;
    }
    if (!has_port)
        return 0;
    // For "[::1]:443" the address has been cut to "::1" and the text after the colon gives 443.
    return parse_port(strtok_r(after + 1, ":", &save), port);
}

// Bytes are in network order, so this is also the numeric order. The memcmp result is reduced to
// -1, 0 or 1, since its size carries no meaning.
int IN6_CMP(const in46addr_t *a, const in46addr_t *b)
{
    int c = memcmp(a->s6_addr, b->s6_addr, 16);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Works byte by byte, so x may be the same object as a or b.
void IN6_XOR(in46addr_t *x, const in46addr_t *a, const in46addr_t *b)
{
    for (int i = 0; i < 16; i++)
        x->s6_addr[i] = a->s6_addr[i] ^ b->s6_addr[i];
}

// ---------------------------------------------------------------------------
// Socket addresses.

static socklen_t to_sockaddr(const in46addr_t *addr, uint16_t port, bool as_v4,
                             struct sockaddr_storage *ss)
{
    // Clearing first leaves the fields not set below, such as the IPv6 flow label and scope, at 0.
    // The returned length must go to the socket call with the structure, as it differs by family.
    memset(ss, 0, sizeof *ss);
    if (as_v4) {
        struct sockaddr_in *sin = (struct sockaddr_in *)ss;
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        sin->sin_addr = ZrMappedToIn(addr);
        return sizeof *sin;
    }
    struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)ss;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = *addr;
    return sizeof *sin6;
}

socklen_t ZrSockAddr(const in46addr_t *addr, uint16_t port, struct sockaddr_storage *ss)
{
    return to_sockaddr(addr, port, ZrIsMapped(addr), ss);
}

// AF_INET becomes the mapped form; AF_INET6 (and, when `other_as_v6`, any
// other family) is taken as it is; other families give :: and port 0.
static void from_sockaddr(const struct sockaddr_storage *ss, bool other_as_v6, in46addr_t *addr,
                          uint16_t *port)
{
    in46addr_t a;
    uint16_t p = 0;
    memset(&a, 0, sizeof a);
    if (ss->ss_family == AF_INET) {
        const struct sockaddr_in *sin = (const struct sockaddr_in *)ss;
        ZrInToMapped(sin->sin_addr, &a);
        p = ntohs(sin->sin_port);
    } else if (ss->ss_family == AF_INET6 || other_as_v6) {
        const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)ss;
        a = sin6->sin6_addr;
        p = ntohs(sin6->sin6_port);
    }
    // Either output may be null; BindSame asks GetSockName for the port alone.
    if (addr != nullptr)
        *addr = a;
    if (port != nullptr)
        *port = p;
}

// Returns a connected descriptor that the caller must close, or -1 with the cause in both errno
// and *error.
int SockConnect(const in46addr_t *addr, uint16_t port, int *error)
{
    bool v4 = ZrIsMapped(addr);
    int s = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    if (s < 0) {
        if (error != nullptr)
            *error = errno;
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t len = to_sockaddr(addr, port, v4, &ss);
    int rc;
    do {
        rc = connect(s, (struct sockaddr *)&ss, len);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // errno is saved because close may change it.
        int e = errno;
        close(s);
        if (error != nullptr)
            *error = e;
        errno = e;
        return -1;
    }
    if (error != nullptr)
        *error = 0;
    return s;
}

// A mapped address goes out through fd4 when there is one, otherwise through fd6 in its mapped
// IPv6 form. A real IPv6 address needs fd6; with fd4 alone the call fails with EAFNOSUPPORT. A
// negative descriptor marks a missing socket.
ssize_t SendTo(int fd4, int fd6, const void *buf, size_t len, int flags, const in46addr_t *addr,
               uint16_t port)
{
    bool mapped = ZrIsMapped(addr);
    int fd;
    bool as_v4;
    if (mapped && fd4 >= 0) {
        fd = fd4;
        as_v4 = true;
    } else if (fd6 >= 0) {
        fd = fd6;
        as_v4 = false;
    } else {
        errno = EAFNOSUPPORT;
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t sl = to_sockaddr(addr, port, as_v4, &ss);
    return sendto(fd, buf, len, flags, (struct sockaddr *)&ss, sl);
}

ssize_t RecvFrom(int fd, void *buf, size_t len, int flags, in46addr_t *addr, uint16_t *port)
{
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // If recvfrom supplies no source address, the family stays 0 and from_sockaddr reports :: and
    // port 0.
    memset(&ss, 0, sizeof ss);
    ssize_t n = recvfrom(fd, buf, len, flags, (struct sockaddr *)&ss, &sl);
    if (n >= 0)
        from_sockaddr(&ss, false, addr, port);
    return n;
}

int Accept(int ls, in46addr_t *addr, uint16_t *port)
{
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    memset(&ss, 0, sizeof ss);
    int s = accept(ls, (struct sockaddr *)&ss, &sl);
    // The outputs are written on success alone; after a failed accept they keep their old
    // contents.
    if (s >= 0)
        from_sockaddr(&ss, true, addr, port);
    return s;
}

int GetPeerName(int s, in46addr_t *addr, uint16_t *port)
{
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getpeername(s, (struct sockaddr *)&ss, &sl) < 0)
        return -1;
    from_sockaddr(&ss, true, addr, port);
    return 0;
}

int GetSockName(int s, in46addr_t *addr, uint16_t *port)
{
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getsockname(s, (struct sockaddr *)&ss, &sl) < 0)
        return -1;
    from_sockaddr(&ss, true, addr, port);
    return 0;
}

// Has to run before bind, as the option is checked when the address is bound.
static int set_reuse(int s)
{
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

static int bind_any(int s, int family, int port)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t sl;
    if (family == AF_INET) {
        struct sockaddr_in *sin = (struct sockaddr_in *)&ss;
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        sin->sin_port = htons((uint16_t)port);
        sl = sizeof *sin;
    } else {
        struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&ss;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_any;
        sin6->sin6_port = htons((uint16_t)port);
        sl = sizeof *sin6;
    }
    return bind(s, (struct sockaddr *)&ss, sl);
}

// Returns the port bound, 0 when none in the range could be had, or -1 on a socket error. A null
// pointer or a negative descriptor leaves that family out. *s4p may be replaced during the search,
// so the caller must read it again afterwards, even when the call fails.
int BindSame(int *s4p, int *s6p, int minport, int maxport)
{
    int s4 = s4p != nullptr ? *s4p : -1;
    int s6 = s6p != nullptr ? *s6p : -1;
    if (s4 < 0 && s6 < 0)
        return 0;
    // The type decides on address reuse and is needed again to create a matching replacement
    // socket.
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockopt(s4 >= 0 ? s4 : s6, SOL_SOCKET, SO_TYPE, &type, &tl) < 0)
        return -1;
    bool reuse = type == SOCK_STREAM && (minport != 0 || maxport != 0);
    if (reuse && ((s4 >= 0 && set_reuse(s4) < 0) || (s6 >= 0 && set_reuse(s6) < 0)))
        return -1;

    bool both = s4 >= 0 && s6 >= 0;
    // With two sockets port 0 is no use, since the system would choose for each separately. An
    // open end of the range gets a default instead: 0 and 50000 search 49152 to 50000.
    if (both) {
        if (minport == 0)
            minport = 49152;
        if (maxport == 0)
            maxport = 65535;
    } else if (minport == 0) {
        maxport = 0;   // one attempt at the system's choice
    } else if (maxport == 0) {
        return 0;
    }
    // A range reaching past 16 bits would wrap onto low ports.
    if (maxport > 65535)
        maxport = 65535;
    if (minport < 0 || maxport < minport)
        return 0;

    int found = -1;
    for (int port = minport; port <= maxport && found < 0; port++) {
        if (s4 < 0) {
            if (bind_any(s6, AF_INET6, port) == 0)
                found = port;
            continue;
        }
        // A failed bind leaves the IPv4 socket unbound, so the same socket can try the next port.
        if (bind_any(s4, AF_INET, port) != 0)
            continue;
        if (s6 < 0 || bind_any(s6, AF_INET6, port) == 0) {
            found = port;
            continue;
        }
        // The IPv4 socket is bound now and cannot move: replace it.
        close(s4);
        // The new socket starts with default options, which is why address reuse is set again
        // below. *s4p is updated at once so that the caller does not keep the closed descriptor if
        // a later step returns -1.
        s4 = socket(AF_INET, type, 0);
        *s4p = s4;
        if (s4 < 0)
            return -1;
        if (reuse && (set_reuse(s4) < 0 || set_reuse(s6) < 0))
            return -1;
    }
    if (found < 0)
        return 0;
    // Port 0 was bound, which happens with a single socket only, so the port that the system
    // picked has to be read back.
    if (found == 0) {
        uint16_t p = 0;
        if (GetSockName(s4 >= 0 ? s4 : s6, nullptr, &p) < 0)
            return -1;
        found = p;
    }
    return found;
}

// O_CLOEXEC is added at open time, so the descriptor is closed on exec with no gap in which
// another thread could fork and pass it on.
int zropen(const char *path, int flags, mode_t mode)
{
    return open(path, flags | O_CLOEXEC, mode);
}

void GetOsVersion(char *text, size_t len)
{
    if (text == nullptr || len == 0)
        return;
    char buf[256];
    struct utsname u;
    if (uname(&u) < 0)
        ZrSnprintf(buf, sizeof buf, "??");
    else
        ZrSnprintf(buf, sizeof buf, "%s %s %s %s", u.sysname, u.release, u.version, u.machine);
    // The full text is built in buf first and then cut to the caller's len.
    ZrSnprintf(text, len, "%s", buf);
}
