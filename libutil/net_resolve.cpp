// Host name resolution in both directions and the reverse-lookup failure
// cache.
#include "libutil/zrnet.h"
#include "common/zrlist.h"
#include "libutil/zrnet_int.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrthread.h"

#include <arpa/inet.h>
#include <errno.h>
#include <strings.h>
#include <cstdlib>
#include <cstring>

// Turns names into addresses and addresses into names, with IPv4 carried as mapped IPv6 addresses.
// GetHostByName tries the loopback names, then the resolver, and uses the inventory's address list
// to replace a loopback or unusable answer with an address of this host. In the other direction,
// GetHostFromIp asks the resolver on each call, while GetHostFromIpFailCache remembers failed
// addresses for half an hour and skips the lookup for them. A cached failure sits both in a hash
// bucket for finding and in an age list for expiry, under fail_cache_lock.
void GetLoopbackAddr(in46addr_t *addr)
{
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    ZrInToMapped(lo, addr);
}

int IsLoopbackHostname(const char *name, in46addr_t *ret)
{
    if (name == nullptr)
        return 0;
    if (strcasecmp(name, "localhost") == 0 || strncasecmp(name, "localhost.", 10) == 0 ||
        strncmp(name, "127.", 4) == 0) {
        GetLoopbackAddr(ret);
        return 1;
    }
    if (strcasecmp(name, "localhost6") == 0 || strncasecmp(name, "localhost6.", 11) == 0 ||
        strcmp(name, "::1") == 0) {
        *ret = in6addr_loopback;
        return 1;
    }
    return 0;
}

static bool in_list(const in46addr_t *list, const in46addr_t *a)
{
    for (int i = 0; i < ZR_MAX_IPADDRS && !IN6_IS_ADDR_UNSPECIFIED(&list[i]); i++)
        if (memcmp(&list[i], a, sizeof *a) == 0)
            return true;
    return false;
}

static bool first_v4(const in46addr_t *list, in46addr_t *out)
{
    for (int i = 0; i < ZR_MAX_IPADDRS && !IN6_IS_ADDR_UNSPECIFIED(&list[i]); i++)
        if (ZrIsMapped(&list[i])) {
            *out = list[i];
            return true;
        }
    return false;
}

static bool first_usable_v6(const in46addr_t *list, in46addr_t *out)
{
    for (int i = 0; i < ZR_MAX_IPADDRS && !IN6_IS_ADDR_UNSPECIFIED(&list[i]); i++)
        if (ZrUsableIpv6(&list[i])) {
            *out = list[i];
            return true;
        }
    return false;
}

static bool answer_addr(const struct addrinfo *p, in46addr_t *a)
{
    if (p->ai_addr == nullptr)
        return false;
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in sin;
        memcpy(&sin, p->ai_addr, sizeof sin);
        ZrInToMapped(sin.sin_addr, a);
        return true;
    }
    if (p->ai_family == AF_INET6 && p->ai_addrlen >= sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 sin6;
        memcpy(&sin6, p->ai_addr, sizeof sin6);
        *a = sin6.sin6_addr;
        return true;
    }
    return false;
}

// Returns 0 with ret set, or -1 with errno set and ret unchanged.
int GetHostByName(const char *name, in46addr_t *ret)
{
    if (name == nullptr || ret == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (IsLoopbackHostname(name, ret))
        return 0;

    char self[256];
    bool own = false;
    if (zrnet_seam.get(&zrnet_ops_t::host_name)(self, sizeof self) == 0) {
        // gethostname may leave a truncated name without a terminator.
        self[sizeof self - 1] = '\0';
        own = strcmp(name, self) == 0;
    }
    in46addr_t list[ZR_MAX_IPADDRS];
    if (own)
        enumerate_ip_addrs(list);

    int code = 0;
    bool found = false;
    in46addr_t res;
    memset(&res, 0, sizeof res);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    struct addrinfo *ai = nullptr;
    // One table serves the whole lookup, so the answer is freed by the partner of the function
    // that made it, even if ZrNetInstall runs in between.
    const zrnet_ops_t *ops = zrnet_seam.installed();
    int rc = zrnet_seam.pick(ops, &zrnet_ops_t::addr_info)(name, nullptr, &hints, &ai);
    if (rc == EAI_NONAME)
        code = ENOENT;
    else if (rc == EAI_AGAIN)
        code = EAGAIN;
    else if (rc != 0)
        code = EINVAL;
    else {
        // For this host's own name only one of its own addresses will do.
        for (const struct addrinfo *p = ai; p != nullptr && !found; p = p->ai_next) {
            in46addr_t a;
            if (!answer_addr(p, &a))
                continue;
            // For other names list is not filled yet; testing own first keeps it from being read.
            if (!own || in_list(list, &a)) {
                res = a;
                found = true;
            }
        }
        if (ai != nullptr)
            zrnet_seam.pick(ops, &zrnet_ops_t::free_addr_info)(ai);
        if (!found)
            code = ENOENT;
    }

    enumerate_ip_addrs(list);
    if (!found) {
        // A resolver failure is not final for the host's own name: the error code is dropped and
        // the first inventory address is used, if there is one.
        if (!own || IN6_IS_ADDR_UNSPECIFIED(&list[0])) {
            errno = code;
            return -1;
        }
        res = list[0];
    }

    // Loopback and other addresses that a peer could not reach stand for
    // this host: replace them with one of its own.
    bool ok = true;
    if (ZrIsMapped(&res)) {
        struct in_addr v4 = ZrMappedToIn(&res);
        if (v4.s_addr == htonl(INADDR_LOOPBACK))
            ok = first_v4(list, &res);
    } else if (!ZrUsableIpv6(&res)) {
        ok = first_usable_v6(list, &res) || first_v4(list, &res);
    }
    if (!ok) {
        errno = ENOENT;
        return -1;
    }
    *ret = res;
    return 0;
}

// Name of an address into host (256 bytes); false when it has none.
static bool reverse_lookup(const in46addr_t *addr, char *host)
{
    struct sockaddr_storage ss;
    socklen_t sl;
    memset(&ss, 0, sizeof ss);
    if (ZrIsMapped(addr)) {
        struct sockaddr_in *sin = (struct sockaddr_in *)&ss;
        sin->sin_family = AF_INET;
        sin->sin_addr = ZrMappedToIn(addr);
        sl = sizeof *sin;
    } else {
        struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&ss;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = *addr;
        sl = sizeof *sin6;
    }
    // NI_NAMEREQD turns a missing name into an error; without it the numeric address would come
    // back and pass for a name.
    if (zrnet_seam.get(&zrnet_ops_t::name_info)((struct sockaddr *)&ss, sl, host, 256, nullptr, 0, NI_NAMEREQD) != 0)
        return false;
    host[255] = '\0';
    return true;
}

int ZrResolve(const char *node, const struct addrinfo *hints, struct addrinfo **res)
{
    return zrnet_seam.get(&zrnet_ops_t::addr_info)(node, nullptr, hints, res);
}

void ZrFreeResolved(struct addrinfo *res)
{
    // The function is looked up afresh here, so a result must be released while the table that
    // produced it is still installed.
    if (res != nullptr)
        zrnet_seam.get(&zrnet_ops_t::free_addr_info)(res);
}

char *GetHostFromIp(const in46addr_t *addr, char *name)
{
    char host[256];
    if (!reverse_lookup(addr, host))
        return RawIp(addr, name);
    ZrSnprintf(name, 256, "%s", host);
    return name;
}

// ---------------------------------------------------------------------------
// Reverse-lookup failure cache.

#define FAIL_CACHE_BUCKETS 1024
#define FAIL_CACHE_LIFE_US (1800ull * 1000000ull)

typedef struct _failcache_ent {
    Link_t fc_link;   // in its bucket
    Link_t fc_age;    // in fail_age, oldest stamp first
    in46addr_t fc_addr;
    uint64_t fc_timestamp;
} failcache_ent_t;

// Leaf lock over the cache; the lookups themselves run outside it.
static thread_mutex_t fail_cache_lock = THREAD_MUTEX_INITIALIZER;
// --- protected by fail_cache_lock ---
static ListHdr_t *fail_cache;   // FAIL_CACHE_BUCKETS headers, made on the first failure
static ListHdr_t fail_age = {nullptr, nullptr};
// Includes expired entries that have not been dropped yet.
static unsigned fail_count;
// --- end of fail_cache_lock ---

static uint32_t jenkins32(uint32_t a)
{
    a = (a + 0x7ed55d16) + (a << 12);
    a = (a ^ 0xc761c23c) ^ (a >> 19);
    a = (a + 0x165667b1) + (a << 5);
    a = (a + 0xd3a2646c) ^ (a << 9);
    a = (a + 0xfd7046c5) + (a << 3);
    a = (a ^ 0xb55a4f09) ^ (a >> 16);
    return a;
}

static unsigned fail_bucket(const in46addr_t *addr)
{
    uint32_t w2, w3;
    memcpy(&w2, &addr->s6_addr[8], 4);
    memcpy(&w3, &addr->s6_addr[12], 4);
    // The mask works only for a power-of-two bucket count. In a mapped IPv4 address w2 is constant
    // and w3 holds the address. Addresses with the same last 8 bytes share a bucket, and fail_find
    // tells them apart by comparing all 16.
    return jenkins32(w2 ^ w3) & (FAIL_CACHE_BUCKETS - 1);
}

// An entry stamped in the future (the clock went back) counts as expired.
static bool fail_expired(const failcache_ent_t *e, uint64_t now)
{
    // The subtraction is unsigned: a stamp one microsecond ahead of now wraps to 2^64 - 1, far
    // above the limit. An entry exactly 1800 seconds old is still live.
    return now - e->fc_timestamp > FAIL_CACHE_LIFE_US;
}

// Caller holds fail_cache_lock. The bucket is worked out from fc_addr, so that field must not
// change while the entry is linked, and both links must go before the memory is freed.
static void fail_drop(failcache_ent_t *e)
{
    RemoveNode(&fail_cache[fail_bucket(&e->fc_addr)], &e->fc_link);
    RemoveNode(&fail_age, &e->fc_age);
    fail_count--;
    free(e);
}

// Caller holds fail_cache_lock.
static failcache_ent_t *fail_find(const in46addr_t *addr)
{
    if (fail_cache == nullptr)
        return nullptr;
    for (Link_t *l = fail_cache[fail_bucket(addr)].h_first; l != nullptr; l = l->n_next) {
        failcache_ent_t *e = (failcache_ent_t *)l->n_data;
        if (memcmp(&e->fc_addr, addr, sizeof *addr) == 0)
            return e;
    }
    return nullptr;
}

unsigned ZrNetFailCacheCount(void)
{
    thread_mutex_lock(&fail_cache_lock);
    unsigned n = fail_count;
    thread_mutex_unlock(&fail_cache_lock);
    return n;
}

char *GetHostFromIpFailCache(const in46addr_t *addr, char *name)
{
    thread_mutex_lock(&fail_cache_lock);
    failcache_ent_t *e = fail_find(addr);
    if (e != nullptr) {
        if (!fail_expired(e, ZrWallUsec())) {
            thread_mutex_unlock(&fail_cache_lock);
            return RawIp(addr, name);
        }
        fail_drop(e);
    }
    // A lookup can block for a long time, so it runs unlocked. The cache may change meanwhile,
    // which is why the table and the entry are checked again afterwards.
    thread_mutex_unlock(&fail_cache_lock);

    char host[256];
    if (reverse_lookup(addr, host)) {
        ZrSnprintf(name, 256, "%s", host);
        return name;
    }

    thread_mutex_lock(&fail_cache_lock);
    // Read after the lookup, so the half hour runs from the failure and not from the start of the
    // call.
    uint64_t now = ZrWallUsec();
    if (fail_cache == nullptr) {
        fail_cache = (ListHdr_t *)malloc(FAIL_CACHE_BUCKETS * sizeof(ListHdr_t));
        if (fail_cache != nullptr)
            for (unsigned i = 0; i < FAIL_CACHE_BUCKETS; i++)
                InitHdr(&fail_cache[i]);
    }
    // If memory for the buckets or the entry runs out, the failure just goes uncached and the
    // caller still gets RawIp's result.
    if (fail_cache != nullptr) {
        e = fail_find(addr);
        if (e != nullptr) {
            // Another thread failed on the same address meanwhile.
            e->fc_timestamp = now;
            // With its new stamp the entry must move to the tail, or fail_age would no longer run
            // from oldest to newest.
            RemoveNode(&fail_age, &e->fc_age);
            AppendNode(&fail_age, &e->fc_age);
        } else {
            // The oldest stamps come first, so the purge can stop at the first live entry.
            while (!EmptyList(&fail_age) &&
                   fail_expired((failcache_ent_t *)fail_age.h_first->n_data, now))
                fail_drop((failcache_ent_t *)fail_age.h_first->n_data);
            // Still full after the purge: the oldest live entry makes room, which holds the count
            // at FAIL_CACHE_MAX.
            if (fail_count >= FAIL_CACHE_MAX)
                fail_drop((failcache_ent_t *)fail_age.h_first->n_data);
            e = (failcache_ent_t *)calloc(1, sizeof *e);
            if (e != nullptr) {
                e->fc_addr = *addr;
                e->fc_timestamp = now;
                InitNode(&e->fc_link, e);
                InitNode(&e->fc_age, e);
                AppendNode(&fail_cache[fail_bucket(addr)], &e->fc_link);
                AppendNode(&fail_age, &e->fc_age);
                fail_count++;
            }
        }
    }
    thread_mutex_unlock(&fail_cache_lock);
    return RawIp(addr, name);
}

void ZrNetFailCacheReset(void)
{
    thread_mutex_lock(&fail_cache_lock);
    // The entries go first because fail_drop unlinks them through the bucket headers freed below.
    // The null pointer then makes the next failure allocate new buckets.
    while (!EmptyList(&fail_age))
        fail_drop((failcache_ent_t *)fail_age.h_first->n_data);
    free(fail_cache);
    fail_cache = nullptr;
    thread_mutex_unlock(&fail_cache_lock);
}
