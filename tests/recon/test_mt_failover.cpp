// The manager fails over at each step of a workload (a create the manager
// had not made durable, a file open for writing under the stripe group's
// token, a record lock, a file open for reading) and comes back on another
// port: the client finds it through the port mapper, replays in the fixed
// order, and nothing it held is lost.
#include <sstream>
#include "tests/brl/brl_waiter.h"
#include "tests/recon/recon_fixture.h"

namespace {

using rt::kRoot;
using Labels = std::vector<std::string>;
constexpr uint64_t kEofLock = BRL_END_OF_FILE;

// What every replay starts and ends with.
const Labels kHandshake = {"connect", "capneg", "clientid", "statfs", "sgtoken"};

Labels replay(const Labels &locks, const Labels &opens)
{
    Labels v = kHandshake;
    v.insert(v.end(), locks.begin(), locks.end());
    v.push_back("restoredone");
    v.insert(v.end(), opens.begin(), opens.end());
    v.push_back("open:none:9");
    v.push_back("mountupdate");
    return v;
}

class Workload : public rt::Failover {
protected:
    uint64_t lock_cookie = 0;

    zrbrl_range_t *Range(uint64_t pid, uint32_t type, uint64_t start, uint64_t end)
    {
        zrbrl_range_t *r = BrlRangeAlloc();
        r->range_flags = BRL_FLAGS_POSIX;
        r->range_type = type;
        r->range_start = start;
        r->range_end = end;
        r->range_id = pid;
        return r;
    }

    // For a failure's message: the log and the connection's flags.
    static std::string Seen(FsmConnection_t *c)
    {
        std::ostringstream o;
        o << ::testing::PrintToString(kt::log_lines()) << " flags " << std::hex << Locked(c, [&] { return c->fc_flags; });
        return o.str();
    }

    // The port mapper goes away: returns once the connection's input thread
    // sleeps between refused attempts. A first socket may reach the old
    // listener before it closes: its round, paced on the clock, ends first.
    void PortMapperGone(FsmConnection_t *pmc)
    {
        kt::clear_log();
        pm.Stop();
        auto refused = [] {
            std::vector<std::string> lines = kt::log_lines();
            for (size_t i = lines.size(); i-- > 0;) {
                if (lines[i].find("Fsmportmapper on host") != std::string::npos)
                    return true;
                if (lines[i].find("Reconnecting to local portmapper on host") != std::string::npos)
                    return false;
            }
            return false;
        };
        ASSERT_TRUE(wait_until(
            [&] {
                linuxif_task *t = Locked(pmc, [&] { return pmc->fc_inputtask; });
                if (t != nullptr && linuxif_test_in_timed_sleep(t) && refused() &&
                    !(Locked(pmc, [&] { return pmc->fc_flags; }) & FC_SOCK_ALIVE))
                    return true;
                Pace(pmc);
                return false;
            },
            kWaitBound, "the input thread between refused attempts"))
            << Seen(pmc);
    }

    // The port mapper is back: the clock moves up to the input thread's next
    // attempt and stands still from the connect on; true once `done` holds.
    bool PortMapperBack(FsmConnection_t *pmc, uint16_t port, const std::function<bool()> &done, const char *what)
    {
        EXPECT_EQ(pm.Start(port), 0);
        return wait_until(
            [&] {
                if (!(Locked(pmc, [&] { return pmc->fc_flags; }) & FC_SOCK_ALIVE))
                    Pace(pmc);
                return done();
            },
            kWaitBound, what);
    }
};

TEST_F(Workload, ManagerKilledAtEachStep)
{
    linuxif_irqflags_t fl;

    // 1. A create the manager has not yet made durable: journal position at
    // the last one it confirmed. The new manager does not know the file.
    zrnode_t *made = Node(0x7001, "made.txt");
    ASSERT_NE(made, nullptr);
    linuxif_spinlock_irqsave(&mi.mi_dirtylock, &fl);
    mi.mi_attr.last_lsn_synced = 9;
    linuxif_spinunlock_irqrestore(&mi.mi_dirtylock, fl);
    NodeLocked(made, [&] { return made->zr_lsn = 9; });
    Dirty(made);
    size_t from = FailOver();
    EXPECT_EQ(Since(from), replay({}, {"create:made.txt"}));
    EXPECT_EQ(mgr.Namespace().Lookup(kRoot, "made.txt"), 0x7001u);
    EXPECT_EQ(NodeLocked(made, [&] { return made->zr_lsn; }), 0u);
    EXPECT_EQ(NodeLocked(made, [&] { return made->zr_flags & (ZR_MTIME_DIRTY | ZR_CTIME_DIRTY); }),
              ZR_MTIME_DIRTY | ZR_CTIME_DIRTY);

    // 2. A file open for writing (it has a link, no other client shares it).
    uint64_t wc = mgr.Namespace().Mkfile(kRoot, "w.dat");
    zrnode_t *w = Node(wc, "w.dat");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(FsmOpenMsg(fc, w, 0x1, MSG_WAITREPLY), ZR_OK);
    NodeLocked(w, [&] {
        w->zr_flags2 |= ZR_FSM_OPEN | ZR_WRITE_OPEN;
        return w->zr_attr.nchildren = 1;
    });
    Dirty(w);
    from = FailOver();
    EXPECT_EQ(Since(from), replay({}, {"open:w.dat:9"}));
    SimNode after{};
    ASSERT_TRUE(mgr.Namespace().Get(wc, &after));
    EXPECT_EQ(after.opens, 1u);
    EXPECT_EQ(NodeLocked(w, [&] { return w->zr_open_rgen; }), Con([&] { return fc->fc_open_rgen; }));

    // 3. A record lock: restored, its file re-opened for writing.
    lock_cookie = mgr.Namespace().Mkfile(kRoot, "l.dat");
    zrnode_t *l = Node(lock_cookie, "l.dat");
    ASSERT_NE(l, nullptr);
    zrbrl_range_t *r = Range(10, BRL_TYPE_EXCL, 0, 99);
    int free_it = 1;
    ASSERT_EQ(BrlFsm_setlock(l, r, &lock_cookie, &free_it), ZR_OK);
    if (free_it)
        BrlRangeFree(r);
    from = FailOver();
    EXPECT_EQ(Since(from), replay({"restore", "open:l.dat:9"}, {"open:w.dat:9"}));
    SimBrlState locks = mgr.Fixtures().brl;
    ASSERT_EQ(locks.locks.size(), 1u);
    EXPECT_EQ(locks.locks[0].cookie, lock_cookie);
    EXPECT_EQ(locks.locks[0].pid, 10u);
    EXPECT_EQ(locks.locks[0].end, 99u);
    // The lock holds against another owner at the new manager.
    r = Range(20, BRL_TYPE_SHARED, 50, 60);
    free_it = 1;
    EXPECT_EQ(BrlFsm_setlock(l, r, &lock_cookie, &free_it), ZR_EWOULDBLOCK);
    if (free_it)
        BrlRangeFree(r);

    // 4. Files open for reading: an unlinked one is re-opened, one that
    // still has links is not (the manager keeps read opens of named files).
    uint64_t rc = mgr.Namespace().Mkfile(kRoot, "r.dat");
    zrnode_t *rd = Node(rc, "r.dat");
    uint64_t kc = mgr.Namespace().Mkfile(kRoot, "k.dat");
    zrnode_t *kept = Node(kc, "k.dat");
    ASSERT_NE(rd, nullptr);
    ASSERT_NE(kept, nullptr);
    for (zrnode_t *z : {rd, kept}) {
        ASSERT_EQ(FsmOpenMsg(fc, z, 0x2, MSG_WAITREPLY), ZR_OK);
        NodeLocked(z, [&] {
            z->zr_flags2 |= ZR_FSM_OPEN | ZR_READ_OPEN;
            return z->zr_attr.nchildren = z == rd ? 0 : 1;
        });
        Dirty(z);
    }
    from = FailOver();
    EXPECT_EQ(Since(from), replay({"restore", "open:l.dat:9"}, {"open:w.dat:9", "open:r.dat:a"}));

    // The workload completes on the new manager.
    r = Range(10, BRL_TYPE_NONE, 0, 99);
    EXPECT_EQ(BrlFsm_clearlock(l, r, &lock_cookie), ZR_OK);
    BrlRangeFree(r);
    EXPECT_TRUE(mgr.Fixtures().brl.locks.empty());
    EXPECT_EQ(BrlSplay_Empty(&mi, lock_cookie, 10), 1);
}

// A set-and-wait queued at the old manager behind another client's lock
// asks the new manager again once the locks are restored, and is granted
// there (the other client's lock went with the old manager).
TEST_F(Workload, BlockedLockWaiterAsksTheNewManager)
{
    bw::Waiter w;
    w.again = true;
    uint64_t cookie = mgr.Namespace().Mkfile(kRoot, "q.dat");
    w.cookie = &cookie;
    w.node = Node(cookie, "q.dat");
    ASSERT_NE(w.node, nullptr);
    Manager([&](SimAdminFixtures &fx) { fx.brl.locks.push_back({cookie, 99, BRL_TYPE_EXCL, 0, kEofLock}); });
    w.r = Range(10, BRL_TYPE_EXCL, 0, 49);
    ASSERT_GT(linuxif_kernel_thread(bw::wait_thread, &w, 0, "brlwait"), 0);
    ASSERT_TRUE(wait_until([&] { return mgr.Fixtures().brl.waiters.size() == 1; }, kWaitBound, "queued"));
    size_t from = FailOver();
    ASSERT_TRUE(wait_until([&] { return w.done.load() == 1; }, kWaitBound, "the waiter's answer"));
    EXPECT_EQ(w.result.load(), ZR_OK);
    std::vector<std::string> seen = Since(from);
    auto done = std::find(seen.begin(), seen.end(), "restoredone");
    auto resent = std::find(seen.begin(), seen.end(), "0/20/1");
    EXPECT_TRUE(done != seen.end() && resent != seen.end() && done < resent) << ::testing::PrintToString(seen);
    SimBrlState now = mgr.Fixtures().brl;
    ASSERT_EQ(now.locks.size(), 1u);
    EXPECT_EQ(now.locks[0].pid, 10u);
    EXPECT_EQ(BrlSplay_Empty(&mi, cookie, 10), 0);
    if (w.free_it)
        BrlRangeFree(w.r);
}

// What a reconnect does without sending anything: a mount that must be
// mounted again, one still being mounted, a connection whose input thread
// is gone.
TEST_F(Workload, ReplayRefusedBeforeAnyRequest)
{
    struct Case {
        const char *what;
        uint64_t mi_flags, fc_set, fc_clear;
        ZrError_t result;
        uint32_t rgen_step;
    } cases[] = {
        {"must be mounted again", MI_REINIT, 0, 0, ZR_ECONNABORTED, 0},
        {"mount in progress", 0, FC_MOUNTING, 0, ZR_ENOTCONN, 1},
        {"input thread gone", 0, 0, FC_SOCKIN_RUNNING, ZR_EINTR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t sent = mgr.Messages().size(), pmsent = pm.Messages().size();
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        mi.mi_flags |= c.mi_flags;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
        uint32_t rgen = Con([&] {
            fc->fc_flags = (fc->fc_flags | c.fc_set) & ~c.fc_clear;
            return fc->fc_rgen;
        });
        EXPECT_EQ(ReconnectFsm(&mi), c.result);
        EXPECT_EQ(Con([&] { return fc->fc_rgen; }), rgen + c.rgen_step);
        EXPECT_EQ(mgr.Messages().size(), sent);
        EXPECT_EQ(pm.Messages().size(), pmsent);
        EXPECT_FALSE(Flags() & FC_RECON_ACTIVE);
        EXPECT_TRUE(Flags() & FC_CONNECTED);   // the socket was left alone
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        mi.mi_flags &= ~c.mi_flags;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
        Con([&] { return fc->fc_flags = (fc->fc_flags & ~c.fc_set) | c.fc_clear; });
    }
}

// Open files the new manager no longer knows (26) are closed by force; at
// most ten of their messages are written; the replay goes on without them.
TEST_F(Workload, StaleOpenFilesAreClosedAndCounted)
{
    std::vector<zrnode_t *> files;
    for (int i = 0; i < 12; i++) {
        std::string name = "s" + std::to_string(i);
        zrnode_t *z = Node(mgr.Namespace().Mkfile(kRoot, name), name);
        ASSERT_NE(z, nullptr);
        refs_[z] = NodeLocked(z, [&] { return z->zr_refcnt; });
        NodeLocked(z, [&] { return z->zr_flags2 |= ZR_FSM_OPEN | ZR_READ_OPEN; });
        Dirty(z);
        files.push_back(z);
    }
    kt::clear_log();
    mgr.Namespace().FailNext(VOP_OPEN, 255, ZR_ESTALE, 12);
    (void)FailOver();
    EXPECT_EQ(kt::count_log("got ESTALE for reopen, about to manually close"), 10);
    EXPECT_EQ(kt::count_log("Cannot resync open state with FSM on host"), 0);
    // Marked at once by the replay, closed later by the mount's daemons:
    // all twelve, not just the ten that were written about.
    for (zrnode_t *z : files) {
        EXPECT_EQ(NodeLocked(z, [&] { return z->zr_flags2 & ZR_FSM_OPEN_MASK; }), 0u);
        EXPECT_TRUE(NodeLocked(z, [&] { return z->zr_flags & ZR_STALE; }));
    }
    for (zrnode_t *z : files)
        ExpectClosedByForce(z, names_[z->zr_cookie].c_str());
    // Later requests are answered.
    VopGetattrV4D_t a{};
    EXPECT_EQ(FsmGetAttr(fc, kRoot, &a, FSM_PENDOK, 0), ZR_OK);
}

// The local port mapper restarts: its connection comes back and the client
// registers again.
TEST_F(Workload, PortMapperComesBackAndTheClientRegistersAgain)
{
    FsmConnection_t *pmc = Pm();
    ASSERT_NE(pmc, nullptr);
    uint32_t rgen = Locked(pmc, [&] { return pmc->fc_rgen; });
    size_t regs = pm.Messages().size();
    kt::clear_log();
    uint16_t port = pm.Port();
    pm.Stop();
    ASSERT_EQ(pm.Start(port), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            Pace(pmc);
            return Locked(pmc, [&] { return pmc->fc_rgen != rgen && (pmc->fc_flags & FC_CONNECTED) != 0; }) &&
                   kt::count_log("Local portmapper OK") >= 1;
        },
        kWaitBound, "the registration with the port mapper"))
        << Seen(pmc);
    EXPECT_GT(pm.Messages().size(), regs);
    // A socket that reached the old listener just before it closed makes
    // another round: at least one.
    EXPECT_GE(kt::count_log("Local portmapper OK"), 1);
    EXPECT_GE(kt::count_log("Reconnecting to local portmapper on host"), 1);
    // The manager's connection was not disturbed.
    EXPECT_TRUE(Flags() & FC_CONNECTED);
}

// A registration that waits for a socket (its round's socket died before
// it was sent) goes on as soon as the next socket connects, not a request
// period later.
TEST_F(Workload, ARegistrationWaitingForTheSocketGoesOnWhenTheNextSocketConnects)
{
    FsmConnection_t *pmc = Pm();
    ASSERT_NE(pmc, nullptr);
    uint16_t port = pm.Port();
    ASSERT_NO_FATAL_FAILURE(PortMapperGone(pmc));
    // Unless that first round's news is still to be taken (the reconnect
    // thread then registers on no socket by itself), it is played here.
    Locked(pmc, [&] {
        if (!(pmc->fc_flags & (FC_RECON_ACTIVE | FC_SOCK_RECONNECTED))) {
            pmc->fc_flags |= FC_SOCK_RECONNECTED;
            ZrBcastSignal(&pmc->fc_recondmon);
        }
        return 0;
    });
    ASSERT_TRUE(wait_until(
        [&] {
            return Locked(pmc, [&] {
                return (pmc->fc_flags & FC_RECON_ACTIVE) != 0 && linuxif_waitqueue_active(&pmc->fc_reconwait) != 0;
            });
        },
        kWaitBound, "the registration waiting for a socket"))
        << Seen(pmc);
    EXPECT_TRUE(PortMapperBack(
        pmc, port,
        [&] {
            return kt::count_log("Local portmapper OK") >= 1 &&
                   (Locked(pmc, [&] { return pmc->fc_flags; }) & (FC_CONNECTED | FC_RECON_ACTIVE)) == FC_CONNECTED;
        },
        "the registration on the new socket"))
        << Seen(pmc);
}

// A look-up that waits for the port mapper goes on once the client has
// registered again, not a request period later.
TEST_F(Workload, ALookupWaitingForThePortMapperGoesOnWhenTheClientRegistersAgain)
{
    FsmConnection_t *pmc = Pm();
    ASSERT_NE(pmc, nullptr);
    uint16_t port = pm.Port();
    ASSERT_NO_FATAL_FAILURE(PortMapperGone(pmc));
    struct Lookup {
        FsmConnection_t *pmc;
        in46addr_t addr{};
        uint16_t port = 0;
        std::atomic<int> err{-1};
        std::atomic<int> done{0};
    };
    // A look-up still waiting when the test fails is ended by the teardown
    // and keeps its record until then: it is freed only once done.
    auto *l = new Lookup{pmc};
    auto body = [](void *arg) -> int {
        auto *l = static_cast<Lookup *>(arg);
        // A request that waited for the connection is to be sent again.
        ZrError_t err;
        do
            err = GetFsmAddr(l->pmc, &l->addr, &l->port, "qvfs1");
        while (err == ZR_EAGAIN);
        l->err = err;
        l->done = 1;
        return 0;
    };
    ASSERT_GT(linuxif_kernel_thread(body, l, 0, "pmlookup"), 0);
    EXPECT_TRUE(wait_until(
        [&] { return Locked(pmc, [&] { return linuxif_waitqueue_active(&pmc->fc_reconwait) != 0; }); }, kWaitBound,
        "the look-up waiting for the port mapper"));
    bool done = PortMapperBack(pmc, port, [&] { return l->done.load() == 1; }, "the look-up's answer");
    ASSERT_TRUE(done) << Seen(pmc);
    EXPECT_EQ(l->err.load(), ZR_OK);
    EXPECT_EQ(l->port, mgr.Port());
    delete l;
}

} // namespace
