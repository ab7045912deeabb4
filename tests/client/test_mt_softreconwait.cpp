// A soft mount's request waiting for the connection while a reconnect's
// handshake runs: the reconnect releases the waiters once a second (so
// that its own requests notice a race), and those releases are not
// periods without the connection; only whole periods count against the
// mount's retries.
#include "tests/client/engine_fixture.h"

namespace {

class SoftReconWait : public et::Engine {};

TEST_F(SoftReconWait, ReleasesDuringAHandshakeAreNotTimedOutPeriods)
{
    SetFlags(FC_SOFT, FC_HARD | FC_CONNECTED);
    // Five releases fit in one period.
    Locked([&] {
        fc->fc_timeoutus = 5000000;
        return fc->fc_retrans = 1;
    });
    const uint64_t period = Period();
    uint64_t t0 = linuxif_monotonic_us();
    Async a;
    Start(a, {}, 0, MSG_WAITREPLY);
    uint32_t seen = 0;
    while (!a.done.load()) {
        // The requester asleep again since the last release...
        ASSERT_TRUE(wait_until(
            [&] {
                linuxif_task *t = a.task.load();
                return a.done.load() ||
                       (t != nullptr && linuxif_test_timed_sleeps(t) > seen && linuxif_test_in_timed_sleep(t));
            },
            kWaitBound, "the requester's wait"));
        if (a.done.load())
            break;
        seen = linuxif_test_timed_sleeps(a.task.load());
        // ...one second later the handshake still runs and releases it.
        linuxif_test_clock_advance(1000000);
        Locked([&] {
            ZrBcastRelease(&fc->fc_reconwait);
            return 0;
        });
        ASSERT_LT(linuxif_monotonic_us() - t0, 4 * period) << "the request outlived its retries";
    }
    a.Join();
    EXPECT_EQ(a.r.err, ZR_ETIME);
    // The first period and the one retry, whole.
    EXPECT_GE(linuxif_monotonic_us() - t0, 2 * period);
}

} // namespace
