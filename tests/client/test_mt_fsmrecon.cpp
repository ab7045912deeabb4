// With reconnection in place (a test double of the reconnect code, after the
// stand-in's teardown, rebuilds the socket to the manager's current port and
// completes at once), every fault that breaks the stream ends in a reconnect:
// the request in flight is told to send again (ZR_EAGAIN) and the next
// exchange goes through on the new connection, also after the manager
// restarted on another port.
#include "tests/client/engine_fixture.h"

namespace {
// Where the manager now listens, as the port mapper would tell; 0 while a
// restart has not yet said where.
std::atomic<uint16_t> g_port{0};
std::atomic<int> g_reconnects{0};

ZrError_t reconnect(FsmConnection_t *fsmcon)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    bool shut = (fsmcon->fc_flags & FC_ZRFS_SHUTDOWN) != 0;
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    if (shut)
        return ZR_EINTR;
    if (!wait_until([] { return g_port.load() != 0; }, kWaitBound, "the manager's new port"))
        return ZR_EINTR;
    ZrError_t err = et::rebuild_socket(fsmcon, g_port.load());
    if (err == ZR_OK)
        g_reconnects++;
    return err;
}

// Tearing down stays the stand-in's.
const FsmReconHooks_t kRecon = {nullptr, reconnect, nullptr};

using et::kCode;

class Recon : public et::Engine {
protected:
    void SetUp() override
    {
        g_reconnects = 0;
        FsmReconTestHooks = &kRecon;
        Engine::SetUp();
        g_port = mgr.Port();
    }
    void TearDown() override
    {
        Engine::TearDown();
        FsmReconTestHooks = nullptr;
    }
    // A request is asleep at the manager, whose answer is held.
    void Asleep(Async &a, uint32_t room)
    {
        mgr.HoldReplies(true);
        Start(a, std::vector<uint8_t>(room, 0x5A), room, MSG_WAITREPLY);
        ASSERT_TRUE(wait_until([&] { return Waiting() == 1 && mgr.Held() == 1; }, kWaitBound, "the requester asleep"));
        mgr.HoldReplies(false);
    }
};

TEST_F(Recon, StreamFaultsEndInAReconnectAndARetry)
{
    SimAction rows[] = {SIM_BADMAGIC, SIM_SHORTLEN, SIM_HUGE, SIM_SHORT, SIM_CLOSE};
    int n = 0;
    for (SimAction act : rows) {
        size_t served = mgr.ConnectionsServed();
        mgr.AddRule(kCode, act, 1);
        Async a;
        Asleep(a, 64);
        ASSERT_EQ(mgr.ReleaseHeld(), 1u);
        a.Join();
        EXPECT_EQ(a.r.err, ZR_EAGAIN) << act;
        EXPECT_EQ(a.r.flags & (MSG_REQBUSY | MSG_REPLYBUSY), 0u);
        // A request being read is finished before the new socket is made.
        ++n;
        EXPECT_TRUE(wait_until([&] { return g_reconnects.load() == n; }, kWaitBound, "the reconnect")) << act;
        EXPECT_TRUE(wait_until([&] { return mgr.ConnectionsServed() == served + 1; },
                               kWaitBound, "the new connection served"));
        et::Result again = Exchange(std::vector<uint8_t>(64, 0x5A), 64, MSG_WAITREPLY);
        EXPECT_EQ(again.err, ZR_OK) << act;
        EXPECT_EQ(again.reply.size(), 88u);
    }
    EXPECT_TRUE(Flags() & FC_SOCKIN_RUNNING);
    EXPECT_EQ(Locked([&] { return fc->fc_rgen; }), 5u);
}

// The layer's socket drop: the input thread's next receive fails in the
// middle of a reply (one longer than the input thread's buffer, so that it
// takes more than one receive).
TEST_F(Recon, SocketDropMidReplyEndsInAReconnect)
{
    SetFsmMaxMsgSize(fc, 2 * FSM_RCVBUF_SIZE);
    Async a;
    Asleep(a, FSM_RCVBUF_SIZE + 64);
    linuxif_test_fault_arm(LINUXIF_FAULT_SOCK_RECV, 0, 1);
    ASSERT_EQ(mgr.ReleaseHeld(), 1u);
    a.Join();
    EXPECT_EQ(a.r.err, ZR_EAGAIN);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_SOCK_RECV), 1u);
    EXPECT_TRUE(wait_until([&] { return g_reconnects.load() == 1; }, kWaitBound, "the reconnect"));
    EXPECT_EQ(Exchange({}, 0, MSG_WAITREPLY).err, ZR_OK);
}

// The manager restarts on another port: the waiting request is told to
// send again and reaches the manager where it now listens.
TEST_F(Recon, ManagerRestartOnANewPort)
{
    Async a;
    Asleep(a, 16);
    uint16_t old = mgr.Port();
    size_t before = Received(et::kType);
    g_port = 0;
    ASSERT_EQ(mgr.Restart(), 0);
    ASSERT_NE(mgr.Port(), old);
    g_port = mgr.Port();
    // The old connection is gone with the restart: its end starts the
    // reconnect to the new port.
    a.Join();
    EXPECT_EQ(a.r.err, ZR_EAGAIN);
    EXPECT_TRUE(wait_until([&] { return g_reconnects.load() == 1; }, kWaitBound, "the reconnect"));
    EXPECT_EQ(Locked([&] { return fc->fc_remoteport; }), mgr.Port());
    et::Result r = Exchange(std::vector<uint8_t>(16, 7), 16, MSG_WAITREPLY);
    EXPECT_EQ(r.err, ZR_OK);
    EXPECT_EQ(Received(et::kType), before + 1);
}

// A manager that stays away: the reconnect fails, the waiting request is
// woken with 21 and later ones end with 8.
TEST_F(Recon, ManagerGoneForGood)
{
    Async a;
    Asleep(a, 16);
    g_port = 1;     // nothing listens there
    mgr.Stop();
    a.Join();
    EXPECT_EQ(a.r.err, ZR_EINTR);
    ASSERT_TRUE(wait_until([&] { return !(Flags() & FC_SOCKIN_RUNNING); }, kWaitBound, "the input thread's end"));
    EXPECT_EQ(Exchange({}, 0, MSG_WAITREPLY | MSG_NORETRY).err, ZR_ENOTCONN);
}

} // namespace
