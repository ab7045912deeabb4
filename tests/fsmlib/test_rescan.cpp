// Discovery's request that the local port mapper rescan its disks, against
// the stand-in port mapper found through the stand-in alternate port map:
// the rescan with and without waiting, the older forms a port mapper that
// does not know the request is asked with, and a port mapper out of reach.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "fsmlib/discover.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmportmap.h"
#include "libutil/zrenv.h"
#include "libutil/zrnet.h"
#include "sim/sim.h"

namespace {

// Time that moves only when the rescan sleeps between its polls.
struct StepClock {
    // Static, because mono and sleep go into the table as plain functions without an object. The
    // time is not set back between tests, so it never runs backwards; only the sleep count
    // restarts.
    static inline std::atomic<uint64_t> usec{1000000};
    static inline std::atomic<int> sleeps{0};
    static uint64_t mono() { return usec.load(); }
    // Moves the clock instead of blocking, so a rescan that waits until its timeout gets there
    // through its own polls and costs no real time.
    static void sleep(uint64_t u)
    {
        sleeps++;
        usec += u;
    }
    zr_env_ops_t ops{nullptr, mono, nullptr, sleep, nullptr, nullptr};
    // The table in force before this one. The destructor reinstalls it, since ops lives inside
    // this object and must not stay installed after it.
    const zr_env_ops_t *prev;
    StepClock()
    {
        sleeps = 0;
        prev = ZrEnvInstall(&ops);
    }
    ~StepClock() { ZrEnvInstall(prev); }
};

// Where this host's name leads: the rescan asks the port mapper of its own host.
bool host_is_loopback()
{
    char host[256];
    in46addr_t a;
    // A name that cannot be read or resolved counts as not loopback, so such a host skips the
    // tests instead of failing them.
    if (gethostname(host, sizeof host) != 0 || GetHostByName(host, &a) != 0)
        return false;
    RemapLocalHost(&a);
    in46addr_t lo;
    GetLoopbackAddr(&lo);
    return memcmp(&a, &lo, sizeof a) == 0;
}

struct RescanTest : ::testing::Test {
    SimPortMapper pm;
    SimAltPmap alt;
    StepClock clock;

    void SetUp() override
    {
        if (!host_is_loopback())
            GTEST_SKIP() << "this host's name does not lead to the loopback address";
        ASSERT_EQ(pm.Start(), 0);
        // pm has to be started before this, and alt only after it, so that alt has the port to
        // hand out from its first answer on.
        alt.pm_port = pm.Port();
        ASSERT_EQ(alt.Start(), 0);
        // Forget first, then store the port, and set the known flag last: whoever sees the flag
        // then finds the port already in place.
        alt_forget_port();
        AltPmapPort.store(alt.Port());
        AltPmapPortKnown.store(1);
    }
    void TearDown() override
    {
        alt_forget_port();
        alt.Stop();
        pm.Stop();
    }
    // Code and ordinal of each message from the first'th on.
    std::vector<std::pair<uint32_t, uint32_t>> sent(size_t first)
    {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        auto all = pm.Messages();
        for (size_t i = first; i < all.size(); i++) {
            const SimMsg &m = all[i];
            FsmPortMap r;
            // A body that does not decode is kept with an ordinal that no row expects, so it shows
            // as a mismatch instead of dropping out of the list.
            uint32_t ord = FsmPortMapDecode(m.bytes.data(), m.bytes.size(), &r) == 0 ? r.ordinal : 0xFFFFFFFF;
            v.emplace_back(m.code, ord);
        }
        return v;
    }
};

using Sent = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(RescanTest, AsksTheLocalPortMapperAndFallsBackToOlderForms)
{
    const uint32_t rescan = PORTMAP_DISK_RESCAN, disks = PORTMAP_GET_DISKS, v1 = PORTMAP_GET_DISKS_V1,
                   v0 = PORTMAP_GET_DISKS_V0;
    // Each refused form moves the request on to the next older one, in the order of the sent
    // lists. In the waiting row, one request with ordinal 1 is followed by two with ordinal 0, one
    // per sleep, until the generation moves on the second read. The row that falls back to
    // PORTMAP_GET_DISKS has wait 1 yet no sleeps: that way out does not poll.
    const struct {
        const char *what;
        std::function<void(SimPortMapper &)> arm;
        int wait;
        int want;
        Sent sent;
        int sleeps;
        const char *warning;        // on standard error, "" for none
    } cases[] = {
        {"rescan", [](SimPortMapper &) {}, 0, 0, {{rescan, 1}}, 0, ""},
        {"rescan and wait for the generation to move",
         [](SimPortMapper &p) { p.rescan_reads_until_change = 2; }, 1, 0, {{rescan, 1}, {rescan, 0}, {rescan, 0}}, 2, ""},
        {"the port mapper's own status", [](SimPortMapper &p) { p.SetStatus(PORTMAP_DISK_RESCAN, 3); }, 0, 3,
         {{rescan, 1}}, 0, "Warning: disk_rescan error: \n"},
        {"a generation that never moves", [](SimPortMapper &p) { p.rescan_reads_until_change = -1; }, 1, -1,
         {}, 85, "Warning: disk_rescan error: disk rescan timeout\n"},
        {"no rescan request: the disks with a rescan",
         [](SimPortMapper &p) { p.AddRule(PORTMAP_DISK_RESCAN, SIM_REFUSE); }, 1, 0,
         {{rescan, 1}, {disks, 0x8000}}, 0, ""},
        {"only the older disk forms",
         [](SimPortMapper &p) {
             p.AddRule(PORTMAP_DISK_RESCAN, SIM_REFUSE);
             p.AddRule(PORTMAP_GET_DISKS, SIM_REFUSE);
             p.AddRule(PORTMAP_GET_DISKS_V1, SIM_REFUSE);
         },
         0, 0, {{rescan, 1}, {disks, 0x8000}, {v1, 0x8000}, {v0, 0x8000}}, 0, ""},
        {"no form known",
         [](SimPortMapper &p) {
             for (uint32_t c : {PORTMAP_DISK_RESCAN, PORTMAP_GET_DISKS, PORTMAP_GET_DISKS_V1, PORTMAP_GET_DISKS_V0})
                 p.AddRule(c, SIM_REFUSE);
         },
         0, -1, {{rescan, 1}, {disks, 0x8000}, {v1, 0x8000}, {v0, 0x8000}}, 0,
         "Warning: disk_rescan error: message not supported\n"},
    };
    for (auto &c : cases) {
        pm.ClearRules();
        pm.SetStatus(PORTMAP_DISK_RESCAN, 0);
        // Rules, status and generation return to a fixed state before arm changes them, so no row
        // inherits another's setup. With -1 the generation never moves.
        pm.rescan_reads_until_change = -1;
        c.arm(pm);
        // pm keeps its messages across rows, so only those from this index on belong to the
        // current one.
        size_t before = pm.Messages().size();
        StepClock::sleeps = 0;
        // Both captures end before the first EXPECT below, because GoogleTest reports failures on
        // stdout and the text would otherwise be swallowed.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int rc = disk_rescan(c.wait);
        (void)testing::internal::GetCapturedStdout();  // the wait's dots
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.want) << c.what;
        // The timeout row leaves its list empty and is judged by its 85 sleeps, its result and its
        // warning instead.
        if (!c.sent.empty()) {
            EXPECT_EQ(sent(before), c.sent) << c.what;
        }
        EXPECT_EQ(StepClock::sleeps.load(), c.sleeps) << c.what;
        EXPECT_EQ(err, c.warning) << c.what;
    }
}

TEST_F(RescanTest, APortMapperOutOfReachIsTwo)
{
    alt.Stop();
    testing::internal::CaptureStderr();
    EXPECT_EQ(disk_rescan(0), 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: disk_rescan error: The File System Services on "), std::string::npos) << err;
    EXPECT_TRUE(pm.Messages().empty());
}

}  // namespace
