// The real-time state machine of a stripe group against the stand-in
// manager: every cell of the transition table that answers at once, the
// reservation and token round trips with their held amounts, the retries
// of a pended request, admission of non-real-time I/O within the rate the
// manager allows (slots refilled by the chime on the injected clock),
// callbacks, the loss and return of the connection, unmount, and the
// release of a file's reservation at last close.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
#include "client/vfs/mounttimers.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/unmount.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrrtio.h"
#include "tests/client/engine_fixture.h"

namespace {

constexpr uint32_t kRtCode = SimMgrCode(MSGCLASS_RTIO, RTIO_MSGTYPE);
constexpr uint32_t kGroups = 2;
constexpr int32_t kHint = 3;        // non-real-time I/Os per second the manager leaves

// One I/O as the descriptor code hands it to the machine.
struct Io {
    iodesc_t io{};
    zr_buf_t buf{};
    Io() { buf.zrb_ioptr = &io; }
    bool counted() const { return (io.io_desc & zrRTCOUNTED) != 0; }
};

class RtioMachine : public et::Engine {
protected:
    PartInfo_t parts[kGroups]{};
    PartInfo_t *ptab[kGroups]{};

    void SetUp() override
    {
        Engine::SetUp();
        for (uint32_t i = 0; i < kGroups; i++) {
            PartInfo_t &p = parts[i];
            linuxif_spinlock_init(&p.pi_spinlock);
            ZrBcastInit(&p.pi_req);
            ZrBcastInit(&p.pi_rtiorecon);
            InitHdr(&p.pi_iolist);
            p.pi_mi = &mi;
            p.pi_ordinal = i;
            snprintf(p.pi_partname, sizeof p.pi_partname, "sg%u", i);
            ptab[i] = &p;
        }
        mi.mi_ptab = ptab;
        mi.mi_npgroups = kGroups;
        mi.mi_rtreqretry = 10;
        mi.mi_rtreqtimeout = 500000;
        mi.mi_nrtiotokenhold = 5;
        std::vector<SimRtioGroup> groups(kGroups);
        for (SimRtioGroup &g : groups) {
            g.limit = 100;
            g.nrtio_hint = kHint;
        }
        mgr.rtio.SetGroups(groups);
        kt::clear_log();
    }

    void TearDown() override
    {
        RtioTerminate(&mi);
        Engine::TearDown();
    }

    template <typename F> void Manager(F f)
    {
        std::vector<SimRtioGroup> g = mgr.rtio.Groups();
        f(g);
        mgr.rtio.SetGroups(g);
    }

    template <typename F> auto Group(uint32_t g, F f)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&parts[g].pi_spinlock, &fl);
        auto r = f(parts[g]);
        linuxif_spinunlock_irqrestore(&parts[g].pi_spinlock, fl);
        return r;
    }
    uint16_t State(uint32_t g) { return Group(g, [](PartInfo_t &p) { return p.pi_state; }); }
    void SetState(uint32_t g, uint16_t s)
    {
        Group(g, [s](PartInfo_t &p) { return p.pi_state = s; });
    }
    bool Chime(uint32_t g) { return Group(g, [](PartInfo_t &p) { return (p.pi_status & PI_RTIO_CHIME) != 0; }); }

    std::vector<RtioReqH_t> Sent()
    {
        std::vector<RtioReqH_t> out;
        for (const SimMsg &m : mgr.Messages()) {
            if (m.code != kRtCode)
                continue;
            RtioReqH_t r{};
            EXPECT_EQ(zrfsmsg_get_body(RtioReqHFields, &r, m.bytes.data(), m.bytes.size(), RTIO_REQ_SIZE), 0);
            if (zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &r.h_stdmsg) != ZRFSMSG_OK)
                ADD_FAILURE() << "undecodable header";
            if (!(r.h_stdmsg.flags & ZRFSMSG_FLAG_REPLY))
                out.push_back(r);
        }
        return out;
    }

public:
    // The client's answers to the manager's callbacks.
    size_t Acks()
    {
        size_t n = 0;
        for (const SimMsg &m : mgr.Messages()) {
            zrfsmsg_t h{};
            if (m.code == kRtCode && zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h) == ZRFSMSG_OK &&
                (h.flags & ZRFSMSG_FLAG_REPLY))
                n++;
        }
        return n;
    }

    ZrError_t Reserve(uint32_t g, int32_t n, uint32_t flags, RtioReqH_t *out = nullptr)
    {
        RtioReqH_t r{};
        r.h_rtios = n;
        r.h_sg = g;
        r.h_flags = flags;
        ZrError_t err = RtFsdDispatch(&mi, &parts[g], RtioReqEvt, ZR_OK, &r);
        if (out != nullptr)
            *out = r;
        return err;
    }

protected:

    // Moves the manual clock once the sleeper's deadline is fixed.
    void AdvanceWhenAsleep(std::atomic<linuxif_task *> &t, uint64_t us)
    {
        ASSERT_TRUE(wait_until([&] { return t.load() != nullptr && linuxif_test_in_timed_sleep(t.load()); },
                               kWaitBound, "the sleeper"));
        linuxif_test_clock_advance(us);
    }
};

// An I/O submitted on a kernel thread of its own, so that a test can watch
// it wait for a slot.
struct IoThread {
    RtioMachine *fx;
    MountInfo_t *mi;
    PartInfo_t *pi;
    Io io;
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<int> done{0};
    std::atomic<int> result{-1};

    static int body(void *arg)
    {
        auto *t = static_cast<IoThread *>(arg);
        t->task = linuxif_current();
        t->result = RtFsdDispatch(t->mi, t->pi, IoReqEvt, ZR_OK, &t->io.buf);
        t->done = 1;
        return 0;
    }
    void Start() { ASSERT_GT(linuxif_kernel_thread(body, this, 0, "rtio_io"), 0); }
    // Asleep in the admission wait (its descriptor on the group's list),
    // not in a request to the manager.
    bool Waiting()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pi->pi_spinlock, &fl);
        bool listed = !EmptyList(&pi->pi_iolist);
        linuxif_spinunlock_irqrestore(&pi->pi_spinlock, fl);
        return listed && task.load() != nullptr && linuxif_test_in_timed_sleep(task.load()) && !done.load();
    }
};

// A reservation request on a kernel thread of its own.
struct Requester {
    RtioMachine *fx;
    uint32_t g;
    int32_t n;
    uint32_t flags;
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<int> done{0};
    std::atomic<int> result{-1};

    static int body(void *arg)
    {
        auto *r = static_cast<Requester *>(arg);
        r->task = linuxif_current();
        r->result = r->fx->Reserve(r->g, r->n, r->flags);
        r->done = 1;
        return 0;
    }
    void Start() { ASSERT_GT(linuxif_kernel_thread(body, this, 0, "rtio_req"), 0); }
    bool Asleep() { return task.load() != nullptr && linuxif_test_in_timed_sleep(task.load()) && !done.load(); }
};

// ---------------------------------------------------------------------------
// The table: the cells that answer without a request, a wait or a change
// of state, for every state. "E" gives back the error passed in, "0" and
// "11" their value, "B" an unexpected event (11); "-" cells act and are
// exercised by the scenarios below.
TEST_F(RtioMachine, CellsThatAnswerAtOnce)
{
    const char *grid[RTIO_NSTATES][RTIO_NEVENTS] = {
        /* Nrtio */ {"-", "E", "0", "E", "-", "B", "0", "-"},
        /* NrtioReq */ {"-", "-", "0", "11", "-", "B", "0", "-"},
        /* Rtio */ {"-", "E", "0", "E", "-", "B", "-", "-"},
        /* RtioReq */ {"-", "-", "0", "11", "-", "B", "-", "-"},
        /* Token */ {"-", "11", "-", "11", "-", "B", "-", "-"},
        /* TokenReq */ {"-", "E", "0", "-", "-", "B", "-", "-"},
        /* TokenRtioReq */ {"-", "-", "0", "11", "-", "B", "-", "-"},
        /* Discon */ {"-", "-", "0", "-", "-", "-", "-", "-"},
        /* Recon */ {"-", "11", "0", "11", "-", "B", "-", "-"},
        /* ReconReq */ {"-", "-", "0", "11", "0", "B", "-", "-"},
        /* Inval */ {"11", "11", "11", "11", "11", "11", "11", "11"},
    };
    constexpr ZrError_t kPassed = ZR_EREMOTE;
    size_t sent = Sent().size();
    for (int s = 0; s < RTIO_NSTATES; s++) {
        for (int e = 0; e < RTIO_NEVENTS; e++) {
            std::string cell = grid[s][e];
            if (cell == "-")
                continue;
            SCOPED_TRACE(std::string(StateNames[s]) + " " + EventNames[e]);
            SetState(0, static_cast<uint16_t>(s));
            RtioReqH_t arg{};
            Io io;
            void *a = e == IoReqEvt ? static_cast<void *>(&io.buf) : static_cast<void *>(&arg);
            ZrError_t want = cell == "E" ? kPassed : cell == "0" ? ZR_OK : ZR_EINVAL;
            EXPECT_EQ(RtFsdDispatch(&mi, &parts[0], e, kPassed, a), want);
            EXPECT_EQ(State(0), s);
            EXPECT_EQ(__atomic_load_n(&parts[0].pi_spinlock.sl_word, __ATOMIC_ACQUIRE), 0u);
            EXPECT_FALSE(io.counted());
        }
    }
    EXPECT_EQ(Sent().size(), sent);
    EXPECT_STREQ(StateNames[TokenRtioReqState], "'TokenRtioReqState'");
    EXPECT_STREQ(EventNames[ReconRtioReqEvt], "'ReconRtioReqEvt'");
}

// Reservations from NrtioState: the grant is held, the group enters
// real-time mode with the manager's non-real-time rate and its chime; an
// absolute request for what is held sends nothing; a release of more than
// is held gives back only what is held, and the group leaves real-time
// mode when the manager's total falls to 0.
TEST_F(RtioMachine, ReservationsAreHeldAndGivenBack)
{
    struct Step {
        const char *what;
        int32_t n;
        uint32_t flags;
        int32_t want_ret;
        int32_t held;
        uint16_t state;
        bool sends;
    } steps[] = {
        {"acquire 10", 10, RTIO_FLAG_ACQUIRE, 10, 10, RtioState, true},
        {"absolute 10", 10, RTIO_FLAG_ABSOLUTE, 10, 10, RtioState, false},
        {"absolute 25", 25, RTIO_FLAG_ABSOLUTE, 25, 25, RtioState, true},
        {"absolute 20", 20, RTIO_FLAG_ABSOLUTE, 20, 20, RtioState, true},
        {"release 100", 100, RTIO_FLAG_RELEASE, 20, 0, NrtioState, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        size_t before = Sent().size();
        RtioReqH_t r{};
        ASSERT_EQ(Reserve(1, s.n, s.flags, &r), ZR_OK);
        EXPECT_EQ(r.h_retrtios, s.want_ret);
        EXPECT_EQ(Group(1, [](PartInfo_t &p) { return p.pi_rtiolocal; }), s.held);
        EXPECT_EQ(State(1), s.state);
        EXPECT_EQ(Sent().size(), before + (s.sends ? 1 : 0));
        EXPECT_EQ(Chime(1), s.state != NrtioState);
        EXPECT_EQ(Group(1, [](PartInfo_t &p) { return p.pi_nrtioslimit; }), s.state != NrtioState ? kHint : 0);
    }
    EXPECT_EQ(mgr.rtio.Groups()[1].cur, 0);
    std::vector<RtioReqH_t> sent = Sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].h_flags & (RTIO_FLAG_ACQUIRE | RTIO_FLAG_RELEASE), RTIO_FLAG_ACQUIRE);
    EXPECT_EQ(sent[1].h_rtios, 15);
    EXPECT_EQ(sent[2].h_flags & (RTIO_FLAG_ACQUIRE | RTIO_FLAG_RELEASE), RTIO_FLAG_RELEASE);
    EXPECT_EQ(sent[2].h_rtios, 5);
}

// A refusal leaves the group in the error state with its reason logged.
TEST_F(RtioMachine, RefusalIsLoggedAndLeavesTheErrorState)
{
    ASSERT_EQ(Reserve(0, 500, RTIO_FLAG_ACQUIRE), ZR_EBUSY);
    EXPECT_EQ(State(0), NrtioState);
    EXPECT_EQ(kt::count_log("Stripe group 'sg0' (0) in filesystem 'qvfs1' failed rtio request error '"), 1);
    EXPECT_EQ(kt::count_log("There may not be enough non-realtime IOs available."), 1);
}

// A request the manager pends is sent again after mi_rtreqtimeout, at most
// mi_rtreqretry times in all; flag 0x80 returns the verdict at once; with
// no retries configured nothing is sent and the requester sees success.
TEST_F(RtioMachine, PendedRequestsAreRetried)
{
    struct Case {
        const char *what;
        int32_t pend;
        uint32_t flags;
        int32_t retry;
        ZrError_t want;
        int sends;
        std::vector<std::string> logs;
    } cases[] = {
        {"granted on the third", 2, 0, 10, ZR_OK, 3,
         {"FSM rtio request pended, cnt 0, retrying...", "FSM rtio request pended, cnt 1, retrying...",
          "Fsm rtio request succeed"}},
        {"pended throughout", 50, 0, 10, ZR_ETIME, 10,
         {"FSM rtio request pended, cnt 9, retrying...", "Fsm rtio request failed, error '"}},
        {"no retries wanted", 50, RTIO_FLAG_NOPEND, 10, ZR_EWOULDBLOCK, 1, {}},
        {"requests switched off", 50, 0, 0, ZR_OK, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kt::clear_log();
        Manager([&](std::vector<SimRtioGroup> &g) {
            g[0].pend = c.pend;
            g[0].cur = 0;
        });
        mi.mi_rtreqretry = c.retry;
        SetState(0, NrtioState);
        Group(0, [](PartInfo_t &p) { return p.pi_rtiolocal = 0; });
        size_t before = Sent().size();
        Requester req{this, 0, 4, c.flags | RTIO_FLAG_ACQUIRE};
        req.Start();
        // Each pause between retries ends when the clock reaches it.
        int pauses = (c.flags & RTIO_FLAG_NOPEND) ? 0 : std::min(c.pend, c.retry);
        for (int k = 0; k < pauses; k++) {
            std::string line = "FSM rtio request pended, cnt " + std::to_string(k) + ",";
            ASSERT_TRUE(wait_until([&] { return kt::count_log(line) == 1 && req.Asleep(); }, kWaitBound,
                                   line.c_str()));
            linuxif_test_clock_advance(500000);
        }
        ASSERT_TRUE(wait_until([&] { return req.done.load() == 1; }, kWaitBound, "the request's end"));
        EXPECT_EQ(req.result.load(), c.want);
        EXPECT_EQ(Sent().size() - before, static_cast<size_t>(c.sends));
        for (const std::string &l : c.logs)
            EXPECT_EQ(kt::count_log(l), 1) << l;
        if (c.want != ZR_OK) {
            EXPECT_EQ(State(0), NrtioState);
        }
    }
}

// A second request waits behind the one in flight and is then handled by
// the state the first left.
TEST_F(RtioMachine, RequestsInFlightAreSerialised)
{
    mgr.HoldReplies(true);
    Requester first{this, 0, 6, RTIO_FLAG_ACQUIRE}, second{this, 0, 4, RTIO_FLAG_ACQUIRE};
    first.Start();
    ASSERT_TRUE(wait_until([&] { return mgr.Held() == 1; }, kWaitBound, "the first request at the manager"));
    EXPECT_EQ(State(0), NrtioReqState);
    second.Start();
    // The second waits (5 seconds at most) behind the first.
    ASSERT_TRUE(wait_until([&] { return second.Asleep(); }, kWaitBound, "the second request waiting"));
    EXPECT_EQ(Sent().size(), 1u);
    mgr.HoldReplies(false);
    EXPECT_EQ(mgr.ReleaseHeld(), 1u);
    ASSERT_TRUE(wait_until([&] { return first.done.load() && second.done.load(); }, kWaitBound, "both requests"));
    EXPECT_EQ(first.result.load(), ZR_OK);
    EXPECT_EQ(second.result.load(), ZR_OK);
    EXPECT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Group(0, [](PartInfo_t &p) { return p.pi_rtiolocal; }), 10);
    EXPECT_EQ(State(0), RtioState);
}

// ---------------------------------------------------------------------------
// Admission.

// A group in TokenState admits kHint I/Os a second: the next waits for the
// chime on the injected clock and then starts; one that gets no slot in 10
// seconds (no chime rings) fails with a timeout.
TEST_F(RtioMachine, AdmissionIsLimitedPerSecond)
{
    Group(0, [](PartInfo_t &p) {
        p.pi_state = TokenState;
        p.pi_nrtioslimit = kHint;
        p.pi_nrtioscur = kHint;
        return 0;
    });
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&parts[0].pi_spinlock, &fl);
    ASSERT_EQ(StartRtioChime(&parts[0], fl), ZR_OK);
    for (int i = 0; i < kHint; i++) {
        Io io;
        EXPECT_EQ(RtFsdDispatch(&mi, &parts[0], IoReqEvt, ZR_OK, &io.buf), ZR_OK);
        EXPECT_TRUE(io.counted());
    }
    IoThread late{this, &mi, &parts[0], {}};
    late.Start();
    ASSERT_TRUE(wait_until([&] { return late.Waiting(); }, kWaitBound, "the fourth I/O waiting"));
    EXPECT_FALSE(Group(0, [](PartInfo_t &p) { return EmptyList(&p.pi_iolist); }));
    linuxif_test_clock_advance(1000000);
    ASSERT_TRUE(wait_until([&] { return late.done.load() == 1; }, kWaitBound, "the chime admitting it"));
    EXPECT_EQ(late.result.load(), ZR_OK);
    EXPECT_TRUE(late.io.counted());
    EXPECT_EQ(Group(0, [](PartInfo_t &p) { return p.pi_nrtioscur; }), kHint - 1);

    // No chime: the slots of this second are all the I/O gets.
    linuxif_spinlock_irqsave(&parts[0].pi_spinlock, &fl);
    StopRtioChime(&parts[0]);
    parts[0].pi_nrtioscur = 0;
    linuxif_spinunlock_irqrestore(&parts[0].pi_spinlock, fl);
    IoThread starved{this, &mi, &parts[0], {}};
    starved.Start();
    AdvanceWhenAsleep(starved.task, 10000000);
    ASSERT_TRUE(wait_until([&] { return starved.done.load() == 1; }, kWaitBound, "the timed-out I/O"));
    EXPECT_EQ(starved.result.load(), ZR_ETIME);
    EXPECT_FALSE(starved.io.counted());
    EXPECT_TRUE(Group(0, [](PartInfo_t &p) { return EmptyList(&p.pi_iolist); }));
}

// A callback that sets the limit to 0 wakes the waiting I/Os, which fail
// with 6; a stale generation changes nothing.
TEST_F(RtioMachine, CallbackWithoutRateFailsWaitingIo)
{
    Group(1, [](PartInfo_t &p) {
        p.pi_state = TokenState;
        p.pi_nrtioslimit = kHint;
        p.pi_rtiogen = 0;
        return 0;
    });
    IoThread waiter{this, &mi, &parts[1], {}};
    waiter.Start();
    ASSERT_TRUE(wait_until([&] { return waiter.Waiting(); }, kWaitBound, "the I/O waiting"));
    Manager([](std::vector<SimRtioGroup> &g) { g[1].nrtio_hint = 0; });
    Locked([] { return 0; });
    ASSERT_NE(mgr.rtio.Callback(mgr, 1, RTIO_FLAG_ACQUIRE), 0u);
    ASSERT_TRUE(wait_until([&] { return waiter.done.load() == 1; }, kWaitBound, "the I/O failing"));
    EXPECT_EQ(waiter.result.load(), ZR_EBUSY);
    EXPECT_EQ(State(1), TokenState);
    EXPECT_EQ(Group(1, [](PartInfo_t &p) { return p.pi_rtiogen; }), 1u);
    // A callback older than the last applied is dropped.
    Group(1, [](PartInfo_t &p) { return p.pi_rtiogen = 100; });
    Manager([](std::vector<SimRtioGroup> &g) { g[1].nrtio_hint = 9; });
    Locked([] { return 0; });
    ASSERT_NE(mgr.rtio.Callback(mgr, 1, RTIO_FLAG_ACQUIRE), 0u);
    // Answered, then handled before the input thread reads the next reply.
    ASSERT_TRUE(wait_until([&] { return Acks() == 2; }, kWaitBound, "the second answer"));
    ASSERT_EQ(Exchange({}, 0, MSG_WAITREPLY).err, ZR_OK);
    EXPECT_EQ(Group(1, [](PartInfo_t &p) { return p.pi_nrtioslimit; }), 0);
}

// An I/O in RtioState takes a token first (TokenState with the manager's
// rate), then a slot at the next chime; an idle token goes back at the
// token check, unless the mount holds a non-real-time reservation.
TEST_F(RtioMachine, TokenForIoAndBackWhenIdle)
{
    Manager([](std::vector<SimRtioGroup> &g) { g[0].cur = 5; });    // the group is in real-time mode
    parts[0].pi_fsmflags = PI_FSM_REALTIME;
    ASSERT_EQ(InitPiRtio(&mi, &parts[0]), ZR_OK);
    EXPECT_EQ(State(0), RtioState);
    EXPECT_TRUE(Chime(0));
    EXPECT_EQ(kt::count_log("Stripe group 'sg0' (0) in filesystem 'qvfs1' now realtime. "), 1);

    IoThread io{this, &mi, &parts[0], {}};
    io.Start();
    ASSERT_TRUE(wait_until([&] { return io.Waiting(); }, kWaitBound, "the I/O waiting for a slot"));
    EXPECT_EQ(State(0), TokenState);
    std::vector<RtioReqH_t> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h_stdmsg.subtype, RTIO_SUB_TOKEN);
    EXPECT_EQ(sent[0].h_flags, RTIO_FLAG_ACQUIRE);
    EXPECT_EQ(kt::count_log("realtime parameters changed. IOs/sec available for NON-realtime IO: 3"), 1);
    linuxif_test_clock_advance(1000000);
    ASSERT_TRUE(wait_until([&] { return io.done.load() == 1; }, kWaitBound, "the I/O admitted"));
    EXPECT_EQ(io.result.load(), ZR_OK);
    EXPECT_TRUE(io.io.counted());

    // Not idle long enough: the token stays.
    RtTokenCheck(&mi);
    EXPECT_EQ(State(0), TokenState);
    // A mount with its own reservation keeps the token whatever the time.
    linuxif_test_clock_advance(6000000);
    mi.mi_mountoptions |= MI_MOUNTOPT_NRTIO_RESERVED;
    RtTokenCheck(&mi);
    EXPECT_EQ(State(0), TokenState);
    mi.mi_mountoptions &= ~MI_MOUNTOPT_NRTIO_RESERVED;
    RtTokenCheck(&mi);
    EXPECT_EQ(State(0), RtioState);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].h_stdmsg.subtype, RTIO_SUB_TOKEN);
    EXPECT_EQ(sent[1].h_flags, RTIO_FLAG_RELEASE);
    EXPECT_EQ(sent[1].h_rtios, 0);
    EXPECT_EQ(mgr.rtio.Groups()[0].nrtio_clients, 0u);
}

// ---------------------------------------------------------------------------
// Connection events, unmount and release at close.

// After a lost connection, I/O in a group that was not in real-time mode
// passes at once; on return, a group that held real-time I/O asks for it
// again after 2 seconds and logs what it got; one that did not goes back to
// NrtioState.
TEST_F(RtioMachine, ReconnectionReacquiresWhatWasHeld)
{
    ASSERT_EQ(Reserve(1, 10, RTIO_FLAG_ACQUIRE), ZR_OK);
    RtioDiscon(&mi);
    EXPECT_EQ(State(0), DisconState);
    EXPECT_EQ(State(1), DisconState);
    EXPECT_EQ(Group(1, [](PartInfo_t &p) { return p.pi_prevstate; }), RtioState);
    EXPECT_FALSE(Chime(1));
    Io io;
    EXPECT_EQ(RtFsdDispatch(&mi, &parts[0], IoReqEvt, ZR_OK, &io.buf), ZR_OK);
    // The manager lost the reservation with the connection.
    Manager([](std::vector<SimRtioGroup> &g) { g[1].cur = 0; });

    int sleepers = linuxif_test_timed_sleepers();
    RtioRecon(&mi);
    EXPECT_EQ(State(0), NrtioState);
    EXPECT_EQ(State(1), ReconState);
    // The daemon lets the manager settle for 2 seconds first.
    ASSERT_TRUE(wait_until([&] { return linuxif_test_timed_sleepers() == sleepers + 1; }, kWaitBound,
                           "the settling pause"));
    EXPECT_EQ(Sent().size(), 1u);
    linuxif_test_clock_advance(2000000);
    ASSERT_TRUE(wait_until([&] { return kt::count_log("Re-acquired 10 realtime IOs/sec on stripe group 'sg1' on "
                                                      "filesystem 'qvfs1'") == 1; },
                           kWaitBound, "the re-acquisition"));
    EXPECT_EQ(State(1), RtioState);
    EXPECT_EQ(Group(1, [](PartInfo_t &p) { return p.pi_rtiolocal; }), 10);
    std::vector<RtioReqH_t> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].h_flags, RTIO_FLAG_ACQUIRE | RTIO_FLAG_RECON);
    EXPECT_EQ(sent[1].h_rtios, 10);
    EXPECT_EQ(mgr.rtio.Groups()[1].cur, 10);
}

// Unmount ends every group in InvalState and wakes whoever waits.
TEST_F(RtioMachine, TerminateWakesWaitersWithInvalidState)
{
    SetState(0, ReconState);
    IoThread io{this, &mi, &parts[0], {}};
    io.Start();
    // Before or during its wait for the reconnection, the I/O ends with 11.
    ASSERT_TRUE(wait_until([&] { return io.task.load() != nullptr; }, kWaitBound, "the I/O started"));
    RtioTerminate(&mi);
    ASSERT_TRUE(wait_until([&] { return io.done.load() == 1; }, kWaitBound, "the waiter woken"));
    EXPECT_EQ(io.result.load(), ZR_EINVAL);
    EXPECT_EQ(State(0), InvalState);
    EXPECT_EQ(State(1), InvalState);
}

// The release at last close: what is held, at most; refused for a group
// the mount does not have and while disconnected.
TEST_F(RtioMachine, ReleaseAtCloseGivesBackAtMostWhatIsHeld)
{
    ASSERT_EQ(Reserve(1, 8, RTIO_FLAG_ACQUIRE), ZR_OK);
    struct Case {
        const char *what;
        int32_t amount;
        int32_t sg;
        bool disconnected;
        ZrError_t want;
        int32_t held_after;
    } cases[] = {
        {"group beyond the mount", 1, static_cast<int32_t>(kGroups), false, ZR_EINVAL, 8},
        {"not connected", 1, 1, true, ZR_ENOTCONN, 8},
        {"part of it", 3, 1, false, ZR_OK, 5},
        {"more than held", 50, 1, false, ZR_OK, 0},
        {"nothing held", 4, 1, false, ZR_OK, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.disconnected)
            SetFlags(0, FC_CONNECTED);
        EXPECT_EQ(ClearRtio(&mi, c.amount, c.sg), c.want);
        SetFlags(FC_CONNECTED, 0);
        EXPECT_EQ(Group(1, [](PartInfo_t &p) { return p.pi_rtiolocal; }), c.held_after);
    }
    EXPECT_EQ(mgr.rtio.Groups()[1].cur, 0);
    EXPECT_EQ(Sent().size(), 3u);
}

// Closes while disconnected queue background releases; two for the same
// group merge into one release of the sum once the connection is back.
TEST_F(RtioMachine, BackgroundReleasesMerge)
{
    ASSERT_EQ(Reserve(1, 20, RTIO_FLAG_ACQUIRE), ZR_OK);
    size_t before = Sent().size();
    SetFlags(0, FC_CONNECTED);
    int sleepers = linuxif_test_timed_sleepers();
    for (int32_t amount : {4, 7}) {
        ASSERT_EQ(ClearRtio(&mi, amount, 1), ZR_ENOTCONN);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        mi.mi_rtioclear++;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
        ASSERT_EQ(ClearRtioDmon(&mi, amount, 1), ZR_OK);
        int32_t want = amount == 4 ? 4 : 11;
        ASSERT_TRUE(wait_until([&] { return Group(1, [](PartInfo_t &p) { return p.pi_reconclear; }) == want; },
                               kWaitBound, "the pending release"));
    }
    // The first release pauses 5 seconds between attempts; the second
    // merged into it and ended.
    ASSERT_TRUE(wait_until([&] { return linuxif_test_timed_sleepers() == sleepers + 1; }, kWaitBound,
                           "the retry pause"));
    SetFlags(FC_CONNECTED, 0);
    linuxif_test_clock_advance(5000000);
    auto pending = [&] {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        int32_t n = mi.mi_rtioclear;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return pending() == 0; }, kWaitBound, "both releases done"));
    std::vector<RtioReqH_t> sent = Sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().h_flags, RTIO_FLAG_RELEASE);
    EXPECT_EQ(sent.back().h_rtios, 11);
    EXPECT_EQ(Group(1, [](PartInfo_t &p) { return p.pi_rtiolocal; }), 9);
    EXPECT_EQ(Group(1, [](PartInfo_t &p) { return p.pi_reconclear; }), 0);
}

TEST_F(RtioMachine, CallbackDropSwitch)
{
    EXPECT_EQ(SetRtCbFail(&mi, kGroups, 1), ZR_EINVAL);
    ASSERT_EQ(SetRtCbFail(&mi, 1, 1), ZR_OK);
    EXPECT_NE(parts[1].pi_status & PI_STATUS_RTIO_NOCALLBACK, 0u);
    ASSERT_EQ(SetRtCbFail(&mi, 1, 0), ZR_OK);
    EXPECT_EQ(parts[1].pi_status & PI_STATUS_RTIO_NOCALLBACK, 0u);
}

// The mount's reservation as a special non-real-time client: one request
// per stripe group with a reserved rate (flags 0x181), groups without one
// skipped; a pended verdict comes back at once and is asked again after
// mi_rtreqtimeout, at most mi_rtreqretry times; the last answer is the
// result.
TEST_F(RtioMachine, MountReservationOfASpecialNonRealTimeClient)
{
    struct Case {
        const char *what;
        int32_t rvios[kGroups];
        int32_t pend;
        int32_t retry;
        ZrError_t want;
        std::vector<uint32_t> groups;    // the group of each request, in order
    } cases[] = {
        {"both groups granted", {5, 9}, 0, 10, ZR_OK, {0, 1}},
        {"a group without a rate is skipped", {0, 9}, 0, 10, ZR_OK, {1}},
        {"granted on the third", {5, 0}, 2, 10, ZR_OK, {0, 0, 0}},
        {"pended throughout", {5, 0}, 50, 3, ZR_EWOULDBLOCK, {0, 0, 0}},
        {"requests switched off", {5, 9}, 0, 0, ZR_OK, {}},
        {"no rate anywhere", {0, 0}, 0, 10, ZR_OK, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kt::clear_log();
        Manager([&](std::vector<SimRtioGroup> &g) {
            for (SimRtioGroup &x : g) {
                x.pend = c.pend;
                x.cur = 0;
            }
        });
        mi.mi_rtreqretry = c.retry;
        for (uint32_t g = 0; g < kGroups; g++) {
            SetState(g, NrtioState);
            Group(g, [&](PartInfo_t &p) { return p.pi_rtiolocal = 0; });
            parts[g].pi_rvios = c.rvios[g];
        }
        size_t before = Sent().size();
        struct Run {
            MountInfo_t *mi;
            std::atomic<linuxif_task *> task{nullptr};
            std::atomic<int> done{0};
            std::atomic<int> result{-1};
            static int body(void *arg)
            {
                auto *r = static_cast<Run *>(arg);
                r->task = linuxif_current();
                r->result = StartQoSRequest(r->mi);
                r->done = 1;
                return 0;
            }
        } run{&mi};
        ASSERT_GT(linuxif_kernel_thread(Run::body, &run, 0, "qos_req"), 0);
        int pauses = c.retry > 0 && c.rvios[0] != 0 ? std::min(c.pend, c.retry) : 0;
        for (int k = 1; k <= pauses; k++) {
            std::string line = "FSM rtio request pended, sg 0, cnt " + std::to_string(k) + ",";
            ASSERT_TRUE(wait_until(
                [&] { return kt::count_log(line) == 1 && run.task.load() != nullptr &&
                             linuxif_test_in_timed_sleep(run.task.load()) && !run.done.load(); },
                kWaitBound, line.c_str()));
            linuxif_test_clock_advance(500000);
        }
        ASSERT_TRUE(wait_until([&] { return run.done.load() == 1; }, kWaitBound, "the reservation's end"));
        EXPECT_EQ(run.result.load(), c.want);
        std::vector<RtioReqH_t> sent = Sent();
        ASSERT_EQ(sent.size() - before, c.groups.size());
        for (size_t i = 0; i < c.groups.size(); i++) {
            const RtioReqH_t &r = sent[before + i];
            EXPECT_EQ(r.h_sg, c.groups[i]);
            EXPECT_EQ(r.h_rtios, c.rvios[c.groups[i]]);
            EXPECT_EQ(r.h_flags, 0x181u);
        }
    }
}

} // namespace
