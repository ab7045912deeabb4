// Concurrent use of the inventory, the failure cache and the RAS limiter.
#include "tests/libutil/net_fake_host.h"
#include <atomic>
#include <thread>
#include "libutil/zrraslimit.h"

namespace {
// Microseconds since the epoch, atomic because the four query threads read the clock at once.
std::atomic<uint64_t> g_clock{1700000000ull * 1000000};
void TickingNow(struct timeval *tv)
{
    // fetch_add hands each caller its own instant, 1000 us after the previous one: the first gets
    // 1700000000 s and 0 us, the thousand-and-first 1700000001 s.
    uint64_t n = g_clock.fetch_add(1000);
    tv->tv_sec = (time_t)(n / 1000000u);
    tv->tv_usec = (suseconds_t)(n % 1000000u);
}
void FixedNow(struct timeval *tv) { *tv = {1700000000, 0}; }
}  // namespace

TEST_F(NetHost, ConcurrentQueriesAndReverseLookups)
{
    h.dev = {"eth0"};
    h.ifs = {{"eth0", "00:00:00:00:00:10", IFF_UP, "10.0.0.1"}};
    // The fake resolver's counters are not shared-safe; no names are known,
    // so every lookup fails the same way and only the cache is exercised.
    Install();
    // Keeps no state, so any number of threads may call it.
    ops.name_info = [](const struct sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int) {
        return EAI_NONAME;
    };
    ZrNetInstall(&ops);
    static constexpr zr_env_ops_t ticking{.gettimeofday_fn = TickingNow};
    ScopedInstall<zr_env_ops_t> clock_ticks(ZrEnvInstall, &ticking);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            char name[256];
            for (int i = 0; i < 200; i++) {
                in46addr_t list[ZR_MAX_IPADDRS];
                enumerate_ip_addrs(list);
                // Must hold even while another thread resets the lists: the host's only address is
                // IPv4, so a reader that saw a half-built list would fail here.
                EXPECT_EQ(IN6_IS_ADDR_V4MAPPED(&list[0]), 1);
                if (i % 10 == 0)
                    ResetAddrLists();
                in46addr_t a = {};
                a.s6_addr[0] = 0x20;
                // i % 50 and t give each thread 50 addresses of its own, each looked up four
                // times.
                a.s6_addr[15] = (uint8_t)(i % 50);
                a.s6_addr[14] = (uint8_t)t;
                GetHostFromIpFailCache(&a, name);
            }
        });
    for (auto &th : ts)
        th.join();
    // 4 threads times 50 addresses, with repeats adding nothing. None expires, since 1800 s would
    // take 1.8 million clock readings.
    EXPECT_EQ(ZrNetFailCacheCount(), 200u);
}

TEST(RasLimitMt, OneReportAcrossThreads)
{
    static constexpr zr_env_ops_t fixed{.gettimeofday_fn = FixedNow};
    ScopedInstall<zr_env_ops_t> clock(ZrEnvInstall, &fixed);
    ras_limiter_t lim;
    RasLimiterInit(&lim);
    in46addr_t a = {};
    a.s6_addr[15] = 9;
    std::atomic<int> passed{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            // Two types for one address at one fixed time: of the 400 calls, only the first for
            // each type may pass.
            for (int i = 0; i < 100; i++)
                passed += NeedPerClntRasIn(&lim, i % 2, &a);
        });
    for (auto &th : ts)
        th.join();
    EXPECT_EQ(passed.load(), 2);   // once per type
    RasLimiterDestroy(&lim);
}
