// Network layer shared by every user-space program: 16-byte addresses, host
// name resolution, socket helpers, and the process-wide inventory of this
// host's interfaces, hardware addresses and IP addresses.
//
// Every address is an in46addr_t: IPv6 as it is, IPv4 in the IPv4-mapped form
// ::ffff:a.b.c.d. Ports handed in and out are in host byte order.
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include "include/zrnettypes.h"

// ---------------------------------------------------------------------------
// Address classification and texts.

// True for ::ffff:a.b.c.d.
bool ZrIsMapped(const in46addr_t *a);
// The IPv4 address of a mapped address (network byte order).
struct in_addr ZrMappedToIn(const in46addr_t *a);
// Builds ::ffff:a.b.c.d from an IPv4 address in network byte order.
void ZrInToMapped(struct in_addr v4, in46addr_t *a);
// Usable: IPv4 other than 0.0.0.0 and 127.0.0.1; IPv6 neither ::, ::1,
// multicast, link-local, mapped nor IPv4-compatible.
bool ZrUsableIpv4(struct in_addr v4);
bool ZrUsableIpv6(const in46addr_t *a);
// Parses dotted IPv4 (gives the mapped form) or IPv6 text; 0 or -1.
[[nodiscard]] int ZrParseAddr(const char *text, in46addr_t *a);

// Address text: mapped addresses as "a.b.c.d", others in IPv6 notation.
// `text` must hold 256 bytes; returns `text`.
char *RawIp(const in46addr_t *addr, char *text);

// Splits "host", "host:port", a bare IPv6 address, or "[v6]:port" in place:
// *addr points into `text` (null for "]" without "["), *port gets the port or
// 0 when there is none. A port that is not a decimal number from 1 to 65535
// is refused: -1 with errno EINVAL and *port 0 (it is never cut to 16 bits).
[[nodiscard]] int ExtractAddrPort(char *text, char **addr, uint16_t *port);

// Orders addresses as unsigned 128-bit big-endian numbers: -1, 0 or 1.
int IN6_CMP(const in46addr_t *a, const in46addr_t *b);
// x = a ^ b byte by byte.
void IN6_XOR(in46addr_t *x, const in46addr_t *a, const in46addr_t *b);

// ---------------------------------------------------------------------------
// Names and addresses.

// 0 with the address, or -1 with errno 2 (name not known, no usable answer),
// 11 (resolver temporarily failing) or 22 (any other resolver error).
// Loopback names need no lookup; this host's own name gives one of its own
// addresses; unusable answers are replaced by an address of this host.
[[nodiscard]] int GetHostByName(const char *name, in46addr_t *ret);
// 1 and the loopback address for "localhost", "localhost.*", "127.*" (IPv4)
// and "localhost6", "localhost6.*", "::1" (IPv6); else 0.
int IsLoopbackHostname(const char *name, in46addr_t *ret);
// ::ffff:127.0.0.1.
void GetLoopbackAddr(in46addr_t *addr);
// Host name of an address, or its RawIp text when it has none. `name` must
// hold 256 bytes; returns `name`.
char *GetHostFromIp(const in46addr_t *addr, char *name);
// getaddrinfo and freeaddrinfo through the network layer's seam, for callers
// that want every answer of a name (both families); the answer is freed while
// the same table is installed. Results as getaddrinfo.
int ZrResolve(const char *node, const struct addrinfo *hints, struct addrinfo **res);
void ZrFreeResolved(struct addrinfo *res);
// As GetHostFromIp, but an address whose lookup failed within the last
// 1800 seconds is answered with its text at once.
char *GetHostFromIpFailCache(const in46addr_t *addr, char *name);

// ---------------------------------------------------------------------------
// Sockets. Descriptors are plain integers; -1 is no socket.

// Connected TCP socket (blocking connect), or -1 with errno in *error.
[[nodiscard]] int SockConnect(const in46addr_t *addr, uint16_t port, int *error);
// The socket address of addr and port: AF_INET for a mapped address, else
// AF_INET6. Returns its length.
socklen_t ZrSockAddr(const in46addr_t *addr, uint16_t port, struct sockaddr_storage *ss);
// Sends on whichever given socket fits the address: a mapped address goes on
// fd4 when there is one, anything else on fd6. -1 with EAFNOSUPPORT when no
// given socket fits.
ssize_t SendTo(int fd4, int fd6, const void *buf, size_t len, int flags,
               const in46addr_t *addr, uint16_t port);
// Bytes received, with the sender (all zero and port 0 for a family other
// than IPv4 and IPv6).
ssize_t RecvFrom(int fd, void *buf, size_t len, int flags, in46addr_t *addr, uint16_t *port);
int Accept(int ls, in46addr_t *addr, uint16_t *port);
[[nodiscard]] int GetPeerName(int s, in46addr_t *addr, uint16_t *port);
[[nodiscard]] int GetSockName(int s, in46addr_t *addr, uint16_t *port);
// Binds the sockets given (-1 is absent) to the wildcard addresses on one
// common port from [minport, maxport]; returns the port, 0 when no port of
// the range could be bound, -1 on error. While searching, the IPv4 socket may
// be closed and replaced, so *s4 may change.
int BindSame(int *s4, int *s6, int minport, int maxport);
// open(2) with close-on-exec.
int zropen(const char *path, int flags, mode_t mode);
// "sysname release version machine" ("??" when uname fails), at most `len`
// bytes including the terminator.
void GetOsVersion(char *text, size_t len);

// ---------------------------------------------------------------------------
// Host inventory.

#define ZR_MAX_IFNAMES 128
#define ZR_MAX_IPADDRS 48
#define ZR_MAX_NICS 48
#define ZR_NIC_MAX_IPADDRS 5
#define ZR_IFNAME_LEN 64
#define ZR_RESCAN_STEPS 16

// One interface, alias or further IPv6 address of an interface.
typedef struct _ifname_info {
    char ifname[ZR_IFNAME_LEN];   // as the kernel reports it, aliases included
    char macaddr[ZR_MACSTR_LEN];  // "0x" and 12 lower-case hex digits, or empty
    struct in_addr ipaddr;        // usable IPv4 address, or 0
    in46addr_t ip6addr;           // one usable IPv6 address, or ::
    int32_t il_flags;             // interface flags sign-extended from 16 bits
    int32_t is_virtual;           // 1 for an alias and each further IPv6 entry
} ifname_info_t;

typedef struct _ifname_list {
    int il_count;
    ifname_info_t il_info[ZR_MAX_IFNAMES];
} ifname_list_t;

typedef struct _nicinfo {
    char ni_name[256];
    char ni_mac[16];        // 12 hex digits, without "0x"
    char ni_desc[256];      // always empty
    char ni_machdep[256];   // always empty
    int32_t ni_ifindex;     // always 0
    int32_t ni_ipaddr_count;
    int32_t ni_flags;
    in46addr_t ni_ipaddr[ZR_NIC_MAX_IPADDRS];
} NicInfo_t;

typedef struct _sysnics {
    int32_t si_count;
    int32_t si_pad;
    NicInfo_t si_nic[ZR_MAX_NICS];
} SysNics_t;

// Rescan intervals in microseconds, indexed by the back-off step.
extern const uint64_t rescan_intervals[ZR_RESCAN_STEPS];

// Every query takes the inventory lock, rescans when the cached list is stale
// or empty, and hands out a copy.
void enumerate_ip_addrs(in46addr_t ipaddrs[ZR_MAX_IPADDRS]);
void enumerate_mac_addrs(mac_addrs_t *macs);
int GetAllNicBindings(SysNics_t *nics);
// 0 and the name of the first interface whose MAC digits equal `mac`
// (ignoring case); -1 when none. `ifname` must hold ZR_IFNAME_LEN bytes.
int get_ifname_by_macaddr(const char *mac, char *ifname);
int IsLocalExtAddr(const in46addr_t *addr);
int IsLocalAddr(const in46addr_t *addr);
int GetLocalAddrCount(void);
// An address of this host becomes the loopback address of its family.
void RemapLocalHost(in46addr_t *addr);
// Empties the cached lists so that the next query rescans.
void ResetAddrLists(void);
void md_reset_addr_lists(void);   // same, caller holds the inventory lock

// Scan steps on a caller's table (no lock, no cache).
void GetNetIFs(ifname_list_t *list);
void GetKernelIFs(ifname_list_t *list);
void GetIfInfo(int sock4, int sock6, const char *name, ifname_list_t *list, int is_virtual);

// Back-off step and number of scans so far, for diagnostics and tests.
int ZrNetBackoffStep(void);
uint64_t ZrNetScanCount(void);

// ---------------------------------------------------------------------------
// The seam through which the network layer reaches /proc, interface requests
// and the resolver (its time comes from libutil/zrenv.h, as every clock
// reading does). Tests point it at fixed inventories and answers. Null
// members mean the system's; addr_info and free_addr_info are set as a pair.

typedef struct _zrnet_ops {
    const char *proc_net_dev = nullptr;    // "/proc/net/dev"
    const char *proc_if_inet6 = nullptr;   // "/proc/net/if_inet6"
    // SIOCGIFCONF (arg: struct ifconf *), SIOCGIFHWADDR, SIOCGIFFLAGS and
    // SIOCGIFADDR (arg: struct ifreq *) on an IPv4 datagram socket.
    int (*if_ioctl)(int sock, unsigned long req, void *arg) = nullptr;
    int (*host_name)(char *name, size_t len) = nullptr;
    int (*addr_info)(const char *node, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res) = nullptr;
    void (*free_addr_info)(struct addrinfo *res) = nullptr;
    int (*name_info)(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                     char *serv, socklen_t servlen, int flags) = nullptr;
} zrnet_ops_t;

// Installs `ops` (null: the system's) and returns the table it replaced. The
// layer then starts from a clean state: no inventory, back-off step 0, no
// last scan, empty failure cache. Call it while no other thread uses the
// network layer.
const zrnet_ops_t *ZrNetInstall(const zrnet_ops_t *ops);
const zrnet_ops_t *ZrNetDefaults(void);
