// Process-wide inventory of this host's interfaces, hardware addresses and IP
// addresses. Nothing is scanned until the first query; every query may flush
// the cache after the back-off interval and rebuild what it needs.
#include "libutil/zrnet.h"
#include "libutil/zrnet_int.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrthread.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

// Keeps a cached picture of the host's network interfaces and answers queries for IP addresses,
// MAC addresses, NICs and interface names from it. A query takes ipaddrs_lock, lets refresh()
// flush stale lists and rebuild an empty one, then copies its result out before unlocking.
// BuildAddrLists scans the proc tables and the kernel's interface list into iflist and derives the
// MAC, address and NIC lists from that one scan. While scans keep giving the same result the gap
// between flushes grows, and a change brings back the shortest gap. ZrNetInstall swaps the system
// operations and clears what the old ones produced.
static int system_if_ioctl(int sock, unsigned long req, void *arg)
{
    return ioctl(sock, req, arg);
}

static int system_host_name(char *name, size_t len)
{
    return gethostname(name, len);
}

static const zrnet_ops_t system_ops = {
    .proc_net_dev = "/proc/net/dev",
    .proc_if_inet6 = "/proc/net/if_inet6",
    .if_ioctl = system_if_ioctl,
    .host_name = system_host_name,
    .addr_info = getaddrinfo,
    .free_addr_info = freeaddrinfo,
    .name_info = getnameinfo,
};

constinit ZrSeam<zrnet_ops_t> zrnet_seam{system_ops};

static int if_ioctl(int sock, unsigned long req, void *arg)
{
    return zrnet_seam.get(&zrnet_ops_t::if_ioctl)(sock, req, arg);
}

#define SEC 1000000ull
// Waits in microseconds, one for each back-off step. Steps 0 to 14 add up to 180 seconds; the last
// step then repeats at 60 seconds while nothing changes.
const uint64_t rescan_intervals[ZR_RESCAN_STEPS] = {
    5 * SEC,  5 * SEC,  5 * SEC,  5 * SEC,  5 * SEC,  5 * SEC,  10 * SEC, 10 * SEC,
    10 * SEC, 15 * SEC, 15 * SEC, 15 * SEC, 15 * SEC, 30 * SEC, 30 * SEC, 60 * SEC,
};

// Leaf lock: held only around the inventory below, including rebuilds.
static thread_mutex_t ipaddrs_lock = THREAD_MUTEX_INITIALIZER;
// --- protected by ipaddrs_lock ---
static ifname_list_t iflist;
static mac_addrs_t saved_macaddrs;
// Filled from index 0, IPv4 in mapped form; the first zero address ends the list unless it is
// full.
static in46addr_t saved_ipaddrs[ZR_MAX_IPADDRS];
static bool saved_ipaddrs_valid;
static SysNics_t saved_nics;
static uint64_t last_flush_us;
static int saved_ipaddrs_backoff;
// What the last rebuild produced; a flush empties the cached lists, so a
// change is judged against these.
static mac_addrs_t built_macaddrs;
static in46addr_t built_ipaddrs[ZR_MAX_IPADDRS];
static uint64_t scan_count;
// --- end of ipaddrs_lock ---

static bool addr_is_zero(const in46addr_t *a)
{
    return IN6_IS_ADDR_UNSPECIFIED(a);
}

// Copies a name into a fixed field, always terminated, never past the field.
static void copy_name(char *dst, size_t dstlen, const char *src)
{
    size_t n = strnlen(src, dstlen - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---------------------------------------------------------------------------
// One interface entry.

static bool entry_counts(const ifname_info_t *e)
{
    if (strncmp(e->ifname, "dummy", 5) == 0 || strncmp(e->ifname, "lo", 2) == 0)
        return false;
    // A physical entry needs a MAC, while an alias without one can still count through its IP
    // address below.
    if (e->macaddr[0] == '\0' && !e->is_virtual)
        return false;
    if (e->il_flags & IFF_LOOPBACK)
        return false;
    return e->macaddr[0] != '\0' || e->ipaddr.s_addr != 0 || !addr_is_zero(&e->ip6addr);
}

// Interface requests address the kernel by a name of at most IFNAMSIZ - 1
// characters; a longer name would silently name another interface, so such a
// name gets no requests at all.
static bool fill_ifreq(struct ifreq *ifr, const char *name, size_t namelen)
{
    memset(ifr, 0, sizeof *ifr);
    if (namelen >= IFNAMSIZ)
        return false;
    memcpy(ifr->ifr_name, name, namelen);
    return true;
}

// Writes the hardware address as 0x and twelve hex digits: bytes 00 1a 2b 3c 4d 5e give
// 0x001a2b3c4d5e. mac is left empty when there is no socket, the name is too long, the request
// fails or the address is all zero. name need not end at namelen, which lets GetIfInfo pass just
// the base part of an alias.
static void get_mac_text(int sock, const char *name, size_t namelen, char *mac)
{
    struct ifreq ifr;
    mac[0] = '\0';
    if (sock < 0 || !fill_ifreq(&ifr, name, namelen))
        return;
    if (if_ioctl(sock, SIOCGIFHWADDR, &ifr) < 0)
        return;
    const unsigned char *b = (const unsigned char *)ifr.ifr_hwaddr.sa_data;
    ZrSnprintf(mac, ZR_MACSTR_LEN, "0x%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", b[0], b[1], b[2], b[3], b[4],
               b[5]);
    if (strcmp(mac, "0x000000000000") == 0)
        mac[0] = '\0';
}

static bool parse_hex_addr(const char *hex, in46addr_t *a)
{
    // Exactly 32 digits fill the 16 bytes. The pair fe gives hi 15 and lo 14, stored as 0xfe.
    if (strlen(hex) != 32)
        return false;
    for (int i = 0; i < 16; i++) {
        int hi = ZrHexDigit(hex[2 * i]), lo = ZrHexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        a->s6_addr[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

// Builds the entry in the slot at il_count; only raising il_count makes it part of the list, so a
// refused interface leaves nothing visible. An eth0 with one IPv4 and three IPv6 addresses gives
// three entries: the first holds the IPv4 and the first IPv6 address with the caller's is_virtual,
// the other two hold one IPv6 address each and is_virtual 1.
void GetIfInfo(int sock4, int sock6, const char *name, ifname_list_t *list, int is_virtual)
{
    (void)sock6;
    if (list->il_count < 0 || list->il_count >= ZR_MAX_IFNAMES)
        return;
    ifname_info_t *e = &list->il_info[list->il_count];
    memset(e, 0, sizeof *e);
    copy_name(e->ifname, sizeof e->ifname, name);
    e->is_virtual = is_virtual;
    size_t namelen = strlen(e->ifname);

    get_mac_text(sock4, e->ifname, namelen, e->macaddr);
    // The search starts at the second character so that the base name cannot be empty. If eth0:1
    // reports no MAC, eth0 is asked instead, which gives the alias the MAC that DeriveSysNics
    // matches on.
    const char *colon = strchr(e->ifname + (namelen > 0 ? 1 : 0), ':');
    if (e->macaddr[0] == '\0' && colon != nullptr)
        get_mac_text(sock4, e->ifname, (size_t)(colon - e->ifname), e->macaddr);

    struct ifreq ifr;
    if (sock4 >= 0 && fill_ifreq(&ifr, e->ifname, namelen) &&
        if_ioctl(sock4, SIOCGIFFLAGS, &ifr) == 0)
        e->il_flags = (int16_t)ifr.ifr_flags;
    if (sock4 >= 0 && fill_ifreq(&ifr, e->ifname, namelen) &&
        if_ioctl(sock4, SIOCGIFADDR, &ifr) == 0 && ifr.ifr_addr.sa_family == AF_INET) {
        struct sockaddr_in sin;
        memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        if (ZrUsableIpv4(sin.sin_addr))
            e->ipaddr = sin.sin_addr;
    }

    bool counted = false;
    FILE *fp = fopen(zrnet_seam.get(&zrnet_ops_t::proc_if_inet6), "re");
    if (fp != nullptr) {
        char line[512];
        while (fgets(line, sizeof line, fp) != nullptr) {
            // Fields are bounded to their buffers: 32 hex digits and a name
            // that fits the table's name field with its terminator.
            char hex[33], ifn[ZR_IFNAME_LEN];
            if (sscanf(line, "%32s %*s %*s %*s %*s %63s", hex, ifn) != 2)
                continue;
            if (strcmp(ifn, e->ifname) != 0)
                continue;
            in46addr_t a;
            if (!parse_hex_addr(hex, &a) || !ZrUsableIpv6(&a))
                continue;
            e->ip6addr = a;
            // A loopback, dummy or MAC-less physical entry is refused even with an address set, so
            // the address is wiped and the slot stays outside the list.
            if (!entry_counts(e)) {
                memset(&e->ip6addr, 0, sizeof e->ip6addr);
                continue;
            }
            counted = true;
            if (++list->il_count >= ZR_MAX_IFNAMES)
                break;
            // Each further address gets its own entry, a copy of this one.
            ifname_info_t *next = &list->il_info[list->il_count];
            memset(next, 0, sizeof *next);
            memcpy(next->ifname, e->ifname, sizeof next->ifname);
            memcpy(next->macaddr, e->macaddr, sizeof next->macaddr);
            next->il_flags = e->il_flags;
            next->is_virtual = 1;
            e = next;
        }
        fclose(fp);
    }
    // Without a counted IPv6 address, the entry can still qualify by its MAC or IPv4 address. If
    // counted is set, il_count already covers the entries made above.
    if (!counted && entry_counts(e))
        list->il_count++;
}

static bool have_name(const ifname_list_t *list, const char *name)
{
    for (int i = 0; i < list->il_count; i++)
        if (strcmp(list->il_info[i].ifname, name) == 0)
            return true;
    return false;
}

// Interfaces listed by /proc/net/dev.
void GetNetIFs(ifname_list_t *list)
{
    FILE *fp = fopen(zrnet_seam.get(&zrnet_ops_t::proc_net_dev), "re");
    if (fp == nullptr)
        return;
    // A failed socket is passed on as -1. GetIfInfo then finds no MAC, so these physical entries
    // are not counted.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    char line[1024];
    int lineno = 0;
    bool continuation = false;
    while (fgets(line, sizeof line, fp) != nullptr) {
        bool whole = strchr(line, '\n') != nullptr;
        bool skip = continuation;   // tail of an overlong line
        continuation = !whole;
        // The first two lines are column headings. Because skip is tested first, lineno does not
        // move for the tail of a split line.
        if (skip || lineno++ < 2)
            continue;
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        size_t n = strcspn(p, ": \t\n");
        if (n == 0)
            continue;
        char name[ZR_IFNAME_LEN];
        if (n > sizeof name - 1)
            n = sizeof name - 1;
        memcpy(name, p, n);
        name[n] = '\0';
        if (!have_name(list, name) && list->il_count < ZR_MAX_IFNAMES)
            GetIfInfo(sock, -1, name, list, 0);
    }
    fclose(fp);
    if (sock >= 0)
        close(sock);
}

// Interfaces the kernel reports with an IPv4 configuration; picks up aliases.
void GetKernelIFs(ifname_list_t *list)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return;
    struct ifreq reqs[8192 / sizeof(struct ifreq)];
    struct ifconf ifc;
    memset(reqs, 0, sizeof reqs);
    ifc.ifc_len = sizeof reqs;
    ifc.ifc_req = reqs;
    if (if_ioctl(sock, SIOCGIFCONF, &ifc) == 0) {
        // The kernel sets ifc_len to the bytes it filled, so 80 bytes at 40 per request mean two
        // interfaces.
        int n = ifc.ifc_len / (int)sizeof(struct ifreq);
        if (n > (int)(sizeof reqs / sizeof reqs[0]))
            n = (int)(sizeof reqs / sizeof reqs[0]);
        for (int i = 0; i < n && list->il_count < ZR_MAX_IFNAMES; i++) {
            char name[IFNAMSIZ + 1];
            size_t len = strnlen(reqs[i].ifr_name, IFNAMSIZ);
            memcpy(name, reqs[i].ifr_name, len);
            name[len] = '\0';
            if (len == 0 || have_name(list, name))
                continue;
            GetIfInfo(sock, -1, name, list, strchr(name, ':') != nullptr ? 1 : 0);
        }
    }
    close(sock);
}

// ---------------------------------------------------------------------------
// Cached lists.

static void nic_add_addr(NicInfo_t *nic, const in46addr_t *a)
{
    if (nic->ni_ipaddr_count < ZR_NIC_MAX_IPADDRS)
        nic->ni_ipaddr[nic->ni_ipaddr_count++] = *a;
}

// The entry's IPv4 address (as a mapped address) and its IPv6 address, where set.
static void nic_add_entry_addrs(NicInfo_t *nic, const ifname_info_t *e)
{
    if (e->ipaddr.s_addr != 0) {
        in46addr_t a;
        ZrInToMapped(e->ipaddr, &a);
        nic_add_addr(nic, &a);
    }
    if (!addr_is_zero(&e->ip6addr))
        nic_add_addr(nic, &e->ip6addr);
}

// Folds the entries into one record per NIC. Physical entries open the records, then virtual
// entries add their addresses to records already open, and only then are address-less bonding
// members removed. That order matters, because a member's address count is final only after the
// second pass.
static void DeriveSysNics(const ifname_list_t *list, SysNics_t *nics)
{
    memset(nics, 0, sizeof *nics);
    for (int i = 0; i < list->il_count && nics->si_count < ZR_MAX_NICS; i++) {
        const ifname_info_t *e = &list->il_info[i];
        if (e->is_virtual)
            continue;
        NicInfo_t *nic = &nics->si_nic[nics->si_count++];
        copy_name(nic->ni_name, sizeof nic->ni_name, e->ifname);
        // Skips the leading 0x, so 0x001a2b3c4d5e is stored as 001a2b3c4d5e; the comparison in the
        // second pass skips the same two characters.
        if (e->macaddr[0] != '\0')
            copy_name(nic->ni_mac, sizeof nic->ni_mac, e->macaddr + 2);
        nic->ni_flags = e->il_flags;
        nic_add_entry_addrs(nic, e);
    }
    // Aliases and further IPv6 entries belong to the NIC they are named after.
    for (int i = 0; i < list->il_count; i++) {
        const ifname_info_t *e = &list->il_info[i];
        if (!e->is_virtual || e->macaddr[0] == '\0')
            continue;
        for (int j = 0; j < nics->si_count; j++) {
            NicInfo_t *nic = &nics->si_nic[j];
            // The name is tested as well as the MAC because bonded NICs can share one MAC. eth0:1
            // contains eth0, so its address goes to eth0 and not to an eth1 with the same MAC.
            if (strcmp(nic->ni_mac, e->macaddr + 2) != 0 || strstr(e->ifname, nic->ni_name) == nullptr)
                continue;
            nic_add_entry_addrs(nic, e);
        }
    }
    // Bonding members without addresses of their own are not NICs to offer.
    int out = 0;
    for (int j = 0; j < nics->si_count; j++) {
        const NicInfo_t *nic = &nics->si_nic[j];
        if (nic->ni_ipaddr_count == 0 && (nic->ni_flags & IFF_SLAVE))
            continue;
        if (out != j)
            nics->si_nic[out] = *nic;
        out++;
    }
    for (int j = out; j < nics->si_count; j++)
        memset(&nics->si_nic[j], 0, sizeof nics->si_nic[j]);
    nics->si_count = out;
}

static void add_unique_mac(mac_addrs_t *macs, const char *mac)
{
    if (mac[0] == '\0' || macs->mac_addr_count >= ZR_MAX_MACADDRS)
        return;
    for (int i = 0; i < macs->mac_addr_count; i++)
        if (strcmp(macs->mac_addr_str[i], mac) == 0)
            return;
    copy_name(macs->mac_addr_str[macs->mac_addr_count++], ZR_MACSTR_LEN, mac);
}

// Only the list's first element is compared: the primary's address is not
// repeated, other repeats are kept.
static void add_addr(in46addr_t *list, int *n, const in46addr_t *a)
{
    if (*n >= ZR_MAX_IPADDRS)
        return;
    if (*n > 0 && memcmp(&list[0], a, sizeof *a) == 0)
        return;
    list[(*n)++] = *a;
}

// Caller holds ipaddrs_lock.
static void BuildAddrLists(void)
{
    // All saved lists are filled and flushed together, so a non-empty MAC list means the others
    // are current too. A host with MACs but no IP address is therefore not scanned again on each
    // address query.
    if (saved_macaddrs.mac_addr_count != 0)
        return;
    memset(&iflist, 0, sizeof iflist);
    GetNetIFs(&iflist);
    GetKernelIFs(&iflist);
    scan_count++;
    // Returning here leaves the saved lists empty, so the next query scans again, and the last
    // non-empty result remains the one to compare with.
    if (iflist.il_count == 0)
        return;

    // Each entry's own alias flag is tested: an alias never becomes primary.
    int primary = -1;
    for (int i = 0; i < iflist.il_count; i++) {
        const ifname_info_t *e = &iflist.il_info[i];
        if (e->is_virtual || e->macaddr[0] == '\0' || e->ipaddr.s_addr == 0)
            continue;
        // These two names win at once, even over an earlier candidate; otherwise the first
        // suitable entry stays. With ens3 at 0 and eth0 at 1, both suitable, primary is 1.
        if (strcmp(e->ifname, "em1") == 0 || strcmp(e->ifname, "eth0") == 0) {
            primary = i;
            break;
        }
        if (primary < 0)
            primary = i;
    }

    mac_addrs_t macs;
    // The whole struct is compared with memcmp below, so unused slots must hold the same bytes
    // from one scan to the next.
    memset(&macs, 0, sizeof macs);
    if (primary >= 0)
        add_unique_mac(&macs, iflist.il_info[primary].macaddr);
    for (int i = 0; i < iflist.il_count; i++)
        add_unique_mac(&macs, iflist.il_info[i].macaddr);

    in46addr_t addrs[ZR_MAX_IPADDRS];
    int n = 0;
    memset(addrs, 0, sizeof addrs);
    in46addr_t a;
    if (primary >= 0) {
        ZrInToMapped(iflist.il_info[primary].ipaddr, &a);
        add_addr(addrs, &n, &a);
    }
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < iflist.il_count; i++) {
            const ifname_info_t *e = &iflist.il_info[i];
            if (e->is_virtual != round)
                continue;
            if (e->ipaddr.s_addr != 0) {
                ZrInToMapped(e->ipaddr, &a);
                add_addr(addrs, &n, &a);
            }
            if (!addr_is_zero(&e->ip6addr))
                add_addr(addrs, &n, &e->ip6addr);
        }
    }

    // The flush before this scan has already raised the step, so a changed result sets it back to
    // 0 and the next flush is due after 5 seconds. After ZrNetInstall the built lists are zero, so
    // any address found counts as a change.
    if (memcmp(&macs, &built_macaddrs, sizeof macs) != 0 ||
        memcmp(addrs, built_ipaddrs, sizeof addrs) != 0)
        saved_ipaddrs_backoff = 0;
    built_macaddrs = macs;
    memcpy(built_ipaddrs, addrs, sizeof addrs);
    saved_macaddrs = macs;
    memcpy(saved_ipaddrs, addrs, sizeof addrs);
    saved_ipaddrs_valid = n > 0;
    DeriveSysNics(&iflist, &saved_nics);
}

// Takes no lock, so the caller must hold ipaddrs_lock. iflist, the built lists and the back-off
// state are kept; the emptied MAC list is what lets BuildAddrLists scan again.
void md_reset_addr_lists(void)
{
    memset(saved_ipaddrs, 0, sizeof saved_ipaddrs);
    saved_ipaddrs_valid = false;
    memset(&saved_macaddrs, 0, sizeof saved_macaddrs);
    memset(&saved_nics, 0, sizeof saved_nics);
}

void ResetAddrLists(void)
{
    thread_mutex_lock(&ipaddrs_lock);
    md_reset_addr_lists();
    thread_mutex_unlock(&ipaddrs_lock);
}

// Caller holds ipaddrs_lock. A clock that went back also flushes.
static void flush_ipaddrs_if_stale(void)
{
    uint64_t now = ZrWallUsec();
    // last_flush_us starts at 0, so the first query flushes. The interval is read with the current
    // step before the step is raised, and the step stops at ZR_RESCAN_STEPS - 1, the table's last
    // index.
    if (last_flush_us >= now || now >= last_flush_us + rescan_intervals[saved_ipaddrs_backoff]) {
        md_reset_addr_lists();
        last_flush_us = now;
        if (saved_ipaddrs_backoff < ZR_RESCAN_STEPS - 1)
            saved_ipaddrs_backoff++;
    }
}

enum { NEED_ADDRS, NEED_MACS, NEED_NICS };

// Caller holds ipaddrs_lock.
static void refresh(int need)
{
    flush_ipaddrs_if_stale();
    bool empty = need == NEED_ADDRS  ? !saved_ipaddrs_valid
                 : need == NEED_MACS ? saved_macaddrs.mac_addr_count == 0
                                     : saved_nics.si_count == 0;
    if (empty)
        BuildAddrLists();
}

// Fills all ZR_MAX_IPADDRS slots, with the primary's IPv4 address first when there is a primary. A
// full list has no zero address at its end, so readers must also stop at ZR_MAX_IPADDRS.
void enumerate_ip_addrs(in46addr_t ipaddrs[ZR_MAX_IPADDRS])
{
    thread_mutex_lock(&ipaddrs_lock);
    refresh(NEED_ADDRS);
    memcpy(ipaddrs, saved_ipaddrs, sizeof saved_ipaddrs);
    thread_mutex_unlock(&ipaddrs_lock);
}

void enumerate_mac_addrs(mac_addrs_t *macs)
{
    thread_mutex_lock(&ipaddrs_lock);
    refresh(NEED_MACS);
    *macs = saved_macaddrs;
    thread_mutex_unlock(&ipaddrs_lock);
}

// Returns 0 even when no NIC was found, so the caller has to check si_count.
int GetAllNicBindings(SysNics_t *nics)
{
    thread_mutex_lock(&ipaddrs_lock);
    refresh(NEED_NICS);
    *nics = saved_nics;
    thread_mutex_unlock(&ipaddrs_lock);
    return 0;
}

// mac is given without 0x and in either case: 001A2B3C4D5E matches the stored 0x001a2b3c4d5e. The
// first matching entry wins. ifname must hold ZR_IFNAME_LEN bytes and is left untouched when the
// result is -1.
int get_ifname_by_macaddr(const char *mac, char *ifname)
{
    int rc = -1;
    thread_mutex_lock(&ipaddrs_lock);
    refresh(NEED_MACS);
    for (int i = 0; i < iflist.il_count; i++) {
        const ifname_info_t *e = &iflist.il_info[i];
        if (e->macaddr[0] != '\0' && strcasecmp(e->macaddr + 2, mac) == 0) {
            copy_name(ifname, ZR_IFNAME_LEN, e->ifname);
            rc = 0;
            break;
        }
    }
    thread_mutex_unlock(&ipaddrs_lock);
    return rc;
}

// All 16 bytes are compared, so an IPv4 address must come in mapped form. The unspecified address
// never matches, because it ends the list.
int IsLocalExtAddr(const in46addr_t *addr)
{
    in46addr_t list[ZR_MAX_IPADDRS];
    enumerate_ip_addrs(list);
    for (int i = 0; i < ZR_MAX_IPADDRS && !addr_is_zero(&list[i]); i++)
        if (memcmp(&list[i], addr, sizeof *addr) == 0)
            return 1;
    return 0;
}

int IsLocalAddr(const in46addr_t *addr)
{
    if ((ZrIsMapped(addr) && addr->s6_addr[12] == 127) || IN6_IS_ADDR_LOOPBACK(addr))
        return 1;
    return IsLocalExtAddr(addr);
}

int GetLocalAddrCount(void)
{
    in46addr_t list[ZR_MAX_IPADDRS];
    enumerate_ip_addrs(list);
    int n = 0;
    while (n < ZR_MAX_IPADDRS && !addr_is_zero(&list[n]))
        n++;
    return n;
}

void RemapLocalHost(in46addr_t *addr)
{
    if (!IsLocalExtAddr(addr))
        return;
    if (ZrIsMapped(addr))
        GetLoopbackAddr(addr);
    else
        *addr = in6addr_loopback;
}

int ZrNetBackoffStep(void)
{
    thread_mutex_lock(&ipaddrs_lock);
    int b = saved_ipaddrs_backoff;
    thread_mutex_unlock(&ipaddrs_lock);
    return b;
}

// Scans that found no interface are included; ZrNetInstall starts the count again at 0.
uint64_t ZrNetScanCount(void)
{
    thread_mutex_lock(&ipaddrs_lock);
    uint64_t n = scan_count;
    thread_mutex_unlock(&ipaddrs_lock);
    return n;
}

const zrnet_ops_t *ZrNetDefaults(void) { return &system_ops; }

const zrnet_ops_t *ZrNetInstall(const zrnet_ops_t *ops)
{
    // The swap and the clearing share one hold of the lock, so no query can see lists from the old
    // table after the new one is in place.
    thread_mutex_lock(&ipaddrs_lock);
    const zrnet_ops_t *previous = zrnet_seam.install(ops);
    memset(&iflist, 0, sizeof iflist);
    md_reset_addr_lists();
    memset(&built_macaddrs, 0, sizeof built_macaddrs);
    memset(built_ipaddrs, 0, sizeof built_ipaddrs);
    last_flush_us = 0;
    saved_ipaddrs_backoff = 0;
    scan_count = 0;
    thread_mutex_unlock(&ipaddrs_lock);
    // Called after unlocking, so this path never holds both leaf locks at once.
    ZrNetFailCacheReset();
    return previous;
}
