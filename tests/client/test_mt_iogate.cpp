// The I/O gate of a stripe group that runs real-time I/O: ordinary I/O asks
// the manager and waits behind the real-time stream's mark, one thread at a
// time; a wake-up before the mark only makes the waiter look again.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "client/vfs/rwevents.h"
#include "tests/client/tokens_fixture.h"
#include "tests/support/wait_until.h"

namespace {

class IoGate : public tk::Tokens {
protected:
    uint64_t last_io()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        uint64_t t = mi.mi_lastiousec;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
        return t;
    }
    int gate_count()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        int n = mi.mi_gatecnt;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
        return n;
    }
    void set_last_io(uint64_t f_t)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        mi.mi_lastiousec = f_t;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    }
};

TEST_F(IoGate, OrdinaryIoWaitsBehindTheRealTimeMarkAndAWakeUpDoesNotEndIt)
{
    zrnode_t *z = node(0x3001);
    PartInfo_t *p = ptab[1];
    uint64_t now = zr_getmicrotime();
    set_last_io(now + 3000);

    std::atomic<linuxif_task *> waiter{nullptr};
    std::atomic<int> result{-1};
    std::thread a([&] {
        waiter = linuxif_current();
        result = GateIO(&mi, z, p, zrREAD);
    });
    // Held at the gate (its request to the manager may sleep too).
    ASSERT_TRUE(wait_until([&] {
        return waiter.load() != nullptr && gate_count() == 1 && linuxif_test_in_timed_sleep(waiter.load());
    }));
    // A second thread meanwhile passes without waiting.
    EXPECT_EQ(GateIO(&mi, z, p, zrREAD), ZR_OK);
    // A plain wake-up: the waiter looks again and goes on waiting. Its
    // second sleep must have fixed its deadline before the clock moves.
    uint32_t sleeps = linuxif_test_timed_sleeps(waiter.load());
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
    ZrBcastSignal(&mi.mi_gatewait);
    linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    ASSERT_TRUE(wait_until([&] {
        return (linuxif_test_timed_sleeps(waiter.load()) > sleeps && linuxif_test_in_timed_sleep(waiter.load())) ||
               result.load() != -1;
    }));
    EXPECT_EQ(result.load(), -1);
    linuxif_test_clock_advance(3000);
    a.join();
    EXPECT_EQ(result.load(), ZR_OK);
    EXPECT_GE(last_io(), now + 3000);
    EXPECT_EQ(mi.mi_gatecnt, 0);
}

TEST_F(IoGate, RealTimeIoPassesAndMarksAndUngatedMountsSkipTheGate)
{
    zrnode_t *z = node(0x3002);
    PartInfo_t *p = ptab[1];
    size_t asked = sent_typed(FSM_MSGTYPE_PARTIO, 0).size();
    z->zr_flags |= ZR_REALTIME;
    set_last_io(0);
    EXPECT_EQ(GateIO(&mi, z, p, zrREAD | zrRTIO), ZR_OK);
    EXPECT_EQ(last_io(), zr_getmicrotime());
    EXPECT_EQ(sent_typed(FSM_MSGTYPE_PARTIO, 0).size(), asked);     // no manager request

    mi.mi_flags |= 0x4000;
    set_last_io(zr_getmicrotime() + 5000000);
    EXPECT_EQ(GateIO(&mi, z, p, zrREAD), ZR_OK);
    mi.mi_flags &= ~0x4000ull;
    EXPECT_EQ(sent_typed(FSM_MSGTYPE_PARTIO, 0).size(), asked);
    // The request's refusal comes back unchanged.
    z->zr_flags &= ~ZR_REALTIME;
    PartInfo_t stranger{};
    stranger.pi_ordinal = 65;
    EXPECT_EQ(GateIO(&mi, z, &stranger, zrREAD), ZR_EINVAL);
}

} // namespace
