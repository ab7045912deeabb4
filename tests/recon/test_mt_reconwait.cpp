// The long waits of the reconnect: handshakes that fail for the disks
// lengthen the wait before the next one, a new disk set at the port mapper
// cuts it short, success clears it; a manager that stays away is reported
// once, then once per 3600 socket attempts.
#include <mutex>
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "tests/recon/recon_fixture.h"

namespace {

// Each 5-second sleep of the wait, as (seconds waited so far, the wait's
// length); the sleep itself takes no time.
std::mutex g_mu;
std::vector<std::pair<uint32_t, uint32_t>> g_sleeps;
bool g_new_disks = false;      // the port mapper reports a new disk set at the first sleep

void delay_wait(FsmConnection_t *, uint32_t elapsed, uint32_t delay)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_sleeps.push_back({elapsed, delay});
    if (g_new_disks && elapsed == 0) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_newchecksum++;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    }
}
const FsmReconHooks_t kSleeps = {nullptr, nullptr, delay_wait};

class ReconWait : public rt::Failover {
protected:
    void SetUp() override
    {
        rt::Failover::SetUp();
        std::lock_guard<std::mutex> g(g_mu);
        g_sleeps.clear();
        g_new_disks = false;
        __atomic_store_n(&FsmReconTestHooks, &kSleeps, __ATOMIC_RELEASE);
    }
    void TearDown() override
    {
        __atomic_store_n(&FsmReconTestHooks, static_cast<const FsmReconHooks_t *>(nullptr), __ATOMIC_RELEASE);
        rt::Failover::TearDown();
    }
    // The length of each wait, and how many sleeps each took.
    static void Waits(std::vector<uint32_t> *lengths, std::vector<size_t> *sleeps)
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto [elapsed, delay] : g_sleeps) {
            if (elapsed == 0) {
                lengths->push_back(delay);
                sleeps->push_back(0);
            }
            sleeps->back()++;
        }
    }
    static uint32_t Statfs() { return SimMgrCode(MSGCLASS_FSM, FSM_MSGTYPE_STATFS); }
};

TEST_F(ReconWait, DiskFailuresLengthenTheWaitUpToFiveMinutesAndSuccessClearsIt)
{
    // The stripe-group check of six handshakes in a row fails.
    mgr.AddRule(Statfs(), SIM_FAIL_NOERR, 6);
    size_t from = FailOver();
    std::vector<uint32_t> lengths;
    std::vector<size_t> sleeps;
    Waits(&lengths, &sleeps);
    EXPECT_EQ(lengths, (std::vector<uint32_t>{60, 120, 180, 240, 300, 300}));
    ASSERT_EQ(sleeps.size(), lengths.size());
    for (size_t i = 0; i < lengths.size(); i++)
        EXPECT_EQ(sleeps[i], lengths[i] / 5) << "wait " << i;
    std::vector<std::string> seen = Since(from);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "statfs"), 7);
    EXPECT_EQ(Con([&] { return fc->fc_recondelay; }), 0u);
    EXPECT_EQ(Con([&] { return fc->fc_reconflags; }), 0u);
}

TEST_F(ReconWait, ANewDiskSetEndsTheWait)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_new_disks = true;
    }
    mgr.AddRule(Statfs(), SIM_FAIL_NOERR, 2);
    (void)FailOver();
    std::vector<uint32_t> lengths;
    std::vector<size_t> sleeps;
    Waits(&lengths, &sleeps);
    EXPECT_EQ(lengths, (std::vector<uint32_t>{60, 120}));
    EXPECT_EQ(sleeps, (std::vector<size_t>{1, 1}));
}

// The manager stays away: the first socket attempt is reported, then one in
// 3600; the manager coming back ends the attempts.
TEST_F(ReconWait, AnAbsentManagerIsReportedOncePer3600Attempts)
{
    kt::clear_log();
    uint16_t old = mgr.Port();
    mgr.Stop();
    const char *text = "not responding, retrying...";
    // Attempt 0 and attempt 3600: two reports.
    ASSERT_TRUE(wait_until(
        [&] {
            Pace(fc);
            return kt::count_log(text) >= 2;
        },
        std::chrono::milliseconds(120000), "the report of attempt 3600"));
    EXPECT_EQ(kt::count_log(text), 2);
    EXPECT_EQ(kt::count_log("Reconnecting to FSS 'qvfs1'"), 1);
    EXPECT_FALSE(Flags() & FC_FSM_RECONFAILED);
    ASSERT_EQ(mgr.Start(old), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            Pace(fc);
            return (Flags() & FC_CONNECTED) && !(Flags() & FC_RECON_ACTIVE) && !Since(0).empty() &&
                   Since(0).back() == "mountupdate";
        },
        kWaitBound, "the replay once the manager is back"));
}

// A module unload while the socket attempts go on ends them (with 5)
// without marking the connection failed.
TEST_F(ReconWait, AnUnloadEndsTheSocketAttemptsWithoutFailingTheConnection)
{
    kt::clear_log();
    mgr.Stop();
    ASSERT_TRUE(wait_until(
        [&] {
            Pace(fc);
            return kt::count_log("not responding, retrying...") >= 1;
        },
        kWaitBound, "the socket attempts"));
    auto unloading = [](bool on) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_flags = on ? FsList.fi_flags | FI_UNMOUNTALL : FsList.fi_flags & ~FI_UNMOUNTALL;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    };
    unloading(true);
    bool ended = wait_until(
        [&] {
            Pace(fc);
            return !(Flags() & FC_SOCKIN_RUNNING);
        },
        kWaitBound, "the input thread to end");
    unloading(false);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(Flags() & FC_FSM_RECONFAILED);
    EXPECT_EQ(kt::count_log("Cannot reconnect"), 0);
}

} // namespace
