// A manager that never answers a request: the thread that asked waits, and
// so does another connect to that same manager, but nothing else in the
// process does; and the request's own wait has a limit.
#include <atomic>
#include <thread>
#include "libfsmcomm/fsmadmin.h"
#include "libutil/zrsockio.h"
#include "qva_fixture.h"

namespace qvatest {
namespace {

// The reply waits of the thread that resets the manager's path lookup: a
// wait with a limit times out as soon as the test says the time is up, one
// without a limit waits for real (until the manager's connection ends).
struct ResetWaits {
    static inline thread_local bool resetting = false;
    static inline std::atomic<bool> time_up{false};
    static inline std::atomic<int> limit_ms{0};
    static inline std::atomic<int> waits{0};

    static int Poll(struct pollfd *fds, nfds_t n, int timeout_ms)
    {
        if (!resetting || timeout_ms == 0)
            return poll(fds, n, timeout_ms);
        limit_ms = timeout_ms;
        waits++;
        if (timeout_ms < 0)
            return poll(fds, n, -1);
        while (!time_up.load()) {
            int rc = poll(fds, n, 10);
            if (rc != 0)
                return rc;
        }
        return 0;
    }
    static const zr_env_ops_t *Ops()
    {
        static zr_env_ops_t ops = [] {
            zr_env_ops_t o = *Seam::Ops();
            o.poll_fn = Poll;
            return o;
        }();
        return &ops;
    }
};

// References of slot h, read only when the table's lock is free (a wait
// for it here would wait for the very fault under test); -1 otherwise.
int RefsIfFree(int h)
{
    if (pthread_mutex_trylock(&con_list_lock.mutex) != 0)
        return -1;
    int refs = QVAdminConnection[h].ref_count;
    pthread_mutex_unlock(&con_list_lock.mutex);
    return refs;
}

TEST_F(QvaTest, AnUnansweredResetHoldsOnlyItsOwnConnection)
{
    ScopedInstall<zr_env_ops_t> waits(ZrEnvInstall, ResetWaits::Ops());
    ResetWaits::time_up = false;
    ResetWaits::waits = 0;
    sim.pm.AddManager("qvfs1", sim.fsm.Port());
    int h = FsmConnect();
    ASSERT_GE(h, 0) << reason;
    sim.fsm.AddRule(MSGCLASS_ADMIN << 8 | AT_RESETRPL, SIM_DROP, 1);

    std::atomic<int> reset_rc{1};
    std::thread reset([&] {
        ResetWaits::resetting = true;
        reset_rc = QVAdmin_FsmResetRPL(h);
    });
    EXPECT_TRUE(wait_until([] { return ResetWaits::waits.load() > 0; }, kWaitBound, "the reset waiting"));

    // A second connect to that manager waits for the connection's lock.
    std::atomic<int> again{-100};
    std::thread connect([&] {
        char why[QVA_REASON_LEN];
        QVAFsmList_t e = Entry("qvfs1");
        again = QVAdmin_FSMConnect(0, &e, why);
    });
    EXPECT_TRUE(wait_until([&] { return RefsIfFree(h) == 2; }, kWaitBound, "the second connect waiting"))
        << "it waits holding the table's lock";

    // Everything else goes on meanwhile: another peer's connect and
    // release, and the name lookups.
    std::atomic<bool> others{false};
    std::thread other([&] {
        char why[QVA_REASON_LEN];
        int ns = QVAdmin_NSConnect(nullptr, why);
        bool ok = ns >= 0 && ns != h && QVAdmin_NSDisconnect(ns) == 0;
        ok = ok && QVAdmin_FSMName2Handle(const_cast<char *>("qvfs1")) == h;
        ok = ok && QVAdmin_NSName2Handle(const_cast<char *>("qvhost9")) == -1;
        others = ok;
    });
    bool went_on = wait_until([&] { return others.load(); }, kWaitBound, "the others served");
    EXPECT_TRUE(went_on) << "a connect, release or lookup waited for the unanswered manager";

    // The reset's wait has the exchange's limit; once it is up the reset
    // fails and the waiting connect gets the connection.
    EXPECT_EQ(ZrExchangeWaitMs(), ResetWaits::limit_ms.load()) << "-1: the reset waits without a limit";
    ResetWaits::time_up = true;
    if (ResetWaits::limit_ms.load() < 0)
        sim.fsm.Stop();     // the unbounded wait ends only with the connection
    reset.join();
    connect.join();
    other.join();
    EXPECT_EQ(-1, reset_rc.load());
    if (went_on) {
        EXPECT_EQ(h, again.load());
        EXPECT_EQ(0, QVAdmin_FSMDisconnect(h));
        EXPECT_EQ(0, QVAdmin_FSMDisconnect(h));
    }
}

}  // namespace
}  // namespace qvatest
