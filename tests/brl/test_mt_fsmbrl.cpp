// Byte-range locks against the stand-in manager: grants, conflicts, a
// blocked set-and-wait released by the manager's grant notice or ended by a
// signal, the restore after a reconnect, the local range algebra of one
// owner, and the wire records' bytes.
#include "client/net/fsmbrl.h"
#include "tests/brl/brl_waiter.h"
#include "tests/client/engine_fixture.h"

namespace {

constexpr uint64_t kFile = 0x4242;
constexpr uint64_t kEof = BRL_END_OF_FILE;

struct Span {
    uint64_t pid;
    uint32_t type;
    uint64_t start, end;
    bool operator==(const Span &o) const
    {
        return pid == o.pid && type == o.type && start == o.start && end == o.end;
    }
};
std::ostream &operator<<(std::ostream &os, const Span &s)
{
    return os << "{pid " << s.pid << " type " << s.type << " " << s.start << "-" << s.end << "}";
}

class Brl : public et::Engine {
protected:
    zrnode_t node{};
    uint64_t cookie = kFile;

    void SetUp() override
    {
        et::Engine::SetUp();
        zrInitRwlock(&mi.mi_brl_splay_mutex);
        BrlFsm_localinit(&mi);
        node.zr_mi = &mi;
    }
    void TearDown() override
    {
        EXPECT_EQ(BrlFsm_unmount(&mi), 0);
        EXPECT_EQ(mi.mi_brl_listHead, nullptr);
        EXPECT_EQ(linuxif_test_cache_live("zrfs_brlra"), 0);
        EXPECT_EQ(linuxif_test_cache_live("zrfs_brl"), 0);
        zrDelRwlock(&mi.mi_brl_splay_mutex);
        et::Engine::TearDown();
    }

    static zrbrl_range_t *range(uint64_t pid, uint32_t type, uint64_t start, uint64_t end)
    {
        zrbrl_range_t *r = BrlRangeAlloc();
        r->range_flags = BRL_FLAGS_POSIX;
        r->range_type = type;
        r->range_start = start;
        r->range_end = end;
        r->range_id = pid;
        return r;
    }
    // One set that does not wait. Unless the call keeps r and clears free_it, r is freed here, on
    // refusal as well as on success.
    ZrError_t set(uint64_t pid, uint32_t type, uint64_t start, uint64_t end)
    {
        zrbrl_range_t *r = range(pid, type, start, end);
        int free_it = 1;
        ZrError_t err = BrlFsm_setlock(&node, r, &cookie, &free_it);
        if (free_it)
            BrlRangeFree(r);
        return err;
    }
    ZrError_t clear(uint64_t pid, uint64_t start, uint64_t end)
    {
        zrbrl_range_t *r = range(pid, BRL_TYPE_NONE, start, end);
        ZrError_t err = BrlFsm_clearlock(&node, r, &cookie);
        BrlRangeFree(r);
        return err;
    }
    // The ranges this client holds on the file, in queue order.
    std::vector<Span> local()
    {
        std::vector<Span> out;
        EXPECT_EQ(zrAcqWriteLock(&mi.mi_brl_splay_mutex, ZR_LOCK_NOINTR), ZR_OK);
        for (auto *f = static_cast<zrbrl_t *>(mi.mi_brl_listHead); f != nullptr; f = f->next)
            if (f->inodenum == cookie)
                for (zrbrl_range_t *r = f->brl_granted.tqh_first; r != nullptr; r = r->next.tqe_next)
                    out.push_back({r->range_id, r->range_type, r->range_start, r->range_end});
        zrRelLock(&mi.mi_brl_splay_mutex);
        return out;
    }
    SimBrlState manager() { return mgr.Fixtures().brl; }
    void manager_holds(uint64_t pid, uint32_t type, uint64_t start, uint64_t end)
    {
        SimAdminFixtures fx = mgr.Fixtures();
        fx.brl.locks.push_back({cookie, pid, type, start, end});
        mgr.SetFixtures(fx);
    }
};

TEST_F(Brl, GrantConflictGetAndClear)
{
    ASSERT_EQ(set(10, BRL_TYPE_EXCL, 0, 99), ZR_OK);
    EXPECT_EQ(local(), (std::vector<Span>{{10, BRL_TYPE_EXCL, 0, 99}}));
    EXPECT_EQ(BrlSplay_Empty(&mi, cookie, 10), 0);

    // Another owner is refused and nothing is recorded for it.
    EXPECT_EQ(set(20, BRL_TYPE_SHARED, 50, 149), ZR_EWOULDBLOCK);
    EXPECT_EQ(local().size(), 1u);

    // The query writes the conflicting lock over q: it goes in as pid 20's 50-149 and comes back
    // as pid 10's 0-99. The second query therefore starts from a fresh range.
    zrbrl_range_t *q = range(20, BRL_TYPE_SHARED, 50, 149);
    ASSERT_EQ(BrlFsm_getlock(&node, q, &cookie), ZR_OK);
    EXPECT_EQ((Span{q->range_id, q->range_type, q->range_start, q->range_end}), (Span{10, BRL_TYPE_EXCL, 0, 99}));

    ASSERT_EQ(clear(10, 0, kEof), ZR_OK);
    EXPECT_EQ(BrlSplay_Empty(&mi, cookie, 10), 1);
    EXPECT_TRUE(manager().locks.empty());
    BrlRangeFree(q);
    q = range(20, BRL_TYPE_SHARED, 50, 149);
    ASSERT_EQ(BrlFsm_getlock(&node, q, &cookie), ZR_OK);
    EXPECT_EQ(q->range_type, static_cast<uint32_t>(BRL_TYPE_NONE));
    BrlRangeFree(q);
}

using bw::Waiter;
using bw::wait_thread;

// w is a member rather than a local of a test because the thread holds its address until the
// fixture joins it. The tests call start_blocked first, then end the wait in their own way, wait
// for done and call finish.
class BrlWait : public Brl {
protected:
    Waiter w;
    int32_t tid = 0;

    // A set-and-wait of pid 20 on 0-49 that the manager has queued.
    void start_blocked()
    {
        manager_holds(10, BRL_TYPE_EXCL, 0, 99);
        w.node = &node;
        w.cookie = &cookie;
        w.r = range(20, BRL_TYPE_EXCL, 0, 49);
        tid = linuxif_kernel_thread(wait_thread, &w, 0, "brlwait");
        ASSERT_GT(tid, 0);
        // The manager queues the request before the client has dealt with the answer, so this wait
        // alone would let a test act while the request is still in flight.
        ASSERT_TRUE(wait_until([&] { return manager().waiters.size() == 1; }, kWaitBound, "queued at manager"));
        // Its request is done with: the thread now waits for the notice.
        ASSERT_TRUE(wait_until([&] { return linuxif_test_cache_live("zrfs_fsm_req") == reqs0; }, kWaitBound,
                               "the request finished"));
    }
    // The waiter has set done; the fixture joins its thread at the end.
    void finish()
    {
        // wait_thread sets done last, so free_it no longer changes once a test has seen done.
        if (w.free_it)
            BrlRangeFree(w.r);
    }
};

TEST_F(BrlWait, GrantNoticeLetsTheWaiterThrough)
{
    // The waiter asked for 0-49. The first notice below names 0-50, one byte more, and must not
    // match it.
    start_blocked();
    // A notice for a range nobody waits for changes nothing.
    EXPECT_EQ(BrlFsm_Callback(fc, cookie, 0, BRL_TYPE_EXCL, 0, 50, 20), ZR_ENOENT);

    // The holder goes; the manager announces the grant and the waiter asks again.
    SimAdminFixtures fx = mgr.Fixtures();
    // Only the locks are emptied: the waiters in the copy go back as they were, so the queued
    // request is still there to be announced.
    fx.brl.locks.clear();
    mgr.SetFixtures(fx);
    ASSERT_EQ(clear(10, 0, 99), ZR_OK);  // empty at the manager now: it announces
    ASSERT_TRUE(wait_until([&] { return w.done.load() == 1; }, kWaitBound, "waiter granted"));
    finish();
    EXPECT_EQ(w.result.load(), ZR_OK);
    EXPECT_EQ(local(), (std::vector<Span>{{20, BRL_TYPE_EXCL, 0, 49}}));
    // What the manager saw: the blocked set, the clear for pid 10, and the waiter's second set.
    // The notice itself does not hand over the lock; asking again does.
    const std::vector<uint16_t> order{1, 2, 1};
    EXPECT_EQ(manager().seen, order);
}

TEST_F(BrlWait, SignalEndsTheWait)
{
    start_blocked();
    ASSERT_EQ(linuxif_test_signal_thread(tid), 0);
    ASSERT_TRUE(wait_until([&] { return w.done.load() == 1; }, kWaitBound, "waiter interrupted"));
    finish();
    EXPECT_EQ(w.result.load(), ZR_EINTR);
    EXPECT_EQ(BrlSplay_Empty(&mi, cookie, 20), 1);  // its waiter record went with it
}

TEST_F(BrlWait, CloseAbortsTheWait)
{
    start_blocked();
    EXPECT_EQ(BrlSplay_RemAll(&mi, cookie, 20), 0);
    // The waiter notices at its next one-second poll: the clock moves once
    // per sleep it begins (the poll's may begin after the first step).
    uint32_t seen = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            if (w.done.load() == 1)
                return true;
            linuxif_task *t = w.task.load();
            if (t != nullptr && linuxif_test_in_timed_sleep(t) && linuxif_test_timed_sleeps(t) > seen) {
                // Noted before the clock moves: the step may start the waiter's next sleep at
                // once, and a count read afterwards would take that sleep for one already served
                // and never step for it.
                seen = linuxif_test_timed_sleeps(t);
                linuxif_test_clock_advance(1000000);
            }
            return false;
        },
        kWaitBound, "waiter aborted"));
    finish();
    EXPECT_EQ(w.result.load(), ZR_EINVAL);
}

TEST_F(Brl, RestoreReplaysEveryRangeThenDone)
{
    ASSERT_EQ(set(10, BRL_TYPE_EXCL, 0, 99), ZR_OK);
    ASSERT_EQ(set(10, BRL_TYPE_SHARED, 200, 299), ZR_OK);
    SimAdminFixtures fx = mgr.Fixtures();
    fx.brl = SimBrlState{};  // a new manager knows nothing
    mgr.SetFixtures(fx);
    int cnt = 0;
    ASSERT_EQ(Brl_ReconstructAll(&mi, &cnt), ZR_OK);
    SimBrlState s = manager();
    // One request of 7 for each range held, then the closing 6. The two ranges stay separate
    // because they differ in type and 100-199 lies between them.
    EXPECT_EQ(s.seen, (std::vector<uint16_t>{7, 7, 6}));
    EXPECT_EQ(s.locks.size(), 2u);

    // Nothing held: only the done request.
    ASSERT_EQ(clear(10, 0, kEof), ZR_OK);
    // fx still holds the empty state from above, so setting it again also empties seen; otherwise
    // the earlier requests would stand before the 6.
    mgr.SetFixtures(fx);
    ASSERT_EQ(Brl_ReconstructAll(&mi, &cnt), ZR_OK);
    EXPECT_EQ(manager().seen, (std::vector<uint16_t>{6}));
}

// The local ranges of one file after each sequence, as POSIX record locks
// of one process would stand.
struct AlgebraCase {
    const char *name;
    std::vector<Span> ops;  // type 4 clears
    std::vector<Span> want;
};

// Works on the mirror alone, without a request to the manager. That is why pid 2's R 50-150 can
// stand beside pid 1's W 0-99: conflicts between owners are the manager's to refuse, while this
// layer merges, cuts and replaces ranges of the same owner.
TEST_F(Brl, RangeAlgebraOfOneOwner)
{
    const uint32_t R = BRL_TYPE_SHARED, W = BRL_TYPE_EXCL, U = BRL_TYPE_NONE;
    const AlgebraCase cases[] = {
        {"write inside read splits in three", {{1, R, 0, 999}, {1, W, 100, 199}},
         {{1, R, 0, 99}, {1, W, 100, 199}, {1, R, 200, 999}}},
        {"same start, shorter, other type", {{1, W, 0, 999}, {1, R, 0, 99}}, {{1, R, 0, 99}, {1, W, 100, 999}}},
        {"same type inside: unchanged", {{1, R, 0, 999}, {1, R, 10, 20}}, {{1, R, 0, 999}}},
        {"equal range takes the new type", {{1, R, 5, 9}, {1, W, 5, 9}}, {{1, W, 5, 9}}},
        {"adjacent same type merge", {{1, R, 0, 99}, {1, R, 100, 199}}, {{1, R, 0, 199}}},
        {"merge into a lock to the end", {{1, R, 100, kEof}, {1, R, 0, 99}}, {{1, R, 0, kEof}}},
        {"cover swallows", {{1, W, 10, 20}, {1, W, 30, 40}, {1, R, 0, 100}}, {{1, R, 0, 100}}},
        {"overlap of the end", {{1, R, 0, 49}, {1, W, 40, 89}}, {{1, R, 0, 39}, {1, W, 40, 89}}},
        {"overlap of the start", {{1, R, 40, 89}, {1, W, 0, 49}}, {{1, W, 0, 49}, {1, R, 50, 89}}},
        {"other owners untouched", {{1, W, 0, 99}, {2, R, 50, 150}}, {{1, W, 0, 99}, {2, R, 50, 150}}},
        {"unlock the middle", {{1, W, 0, 999}, {1, U, 100, 199}}, {{1, W, 0, 99}, {1, W, 200, 999}}},
        {"unlock nothing held", {{1, W, 0, 99}, {1, U, 5000, 6000}}, {{1, W, 0, 99}}},
        {"unlock across two", {{1, R, 0, 99}, {1, W, 200, 299}, {1, U, 50, 249}}, {{1, R, 0, 49}, {1, W, 250, 299}}},
        {"unlock to the end", {{1, R, 0, 99}, {1, W, 200, kEof}, {1, U, 0, kEof}}, {}},
        {"unlock of another owner", {{1, R, 0, 99}, {2, U, 0, 99}}, {{1, R, 0, 99}}},
    };
    for (const AlgebraCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Span &op : c.ops) {
            zrbrl_range_t *r = range(op.pid, op.type, op.start, op.end);
            if (op.type == U) {
                (void)BrlSplay_RemRange(&mi, cookie, r);
                BrlRangeFree(r);
                continue;
            }
            int free_it = 1;
            ASSERT_EQ(BrlSplay_AddRangeMi(&mi, cookie, r, &free_it), 0);
            if (free_it)
                BrlRangeFree(r);
        }
        EXPECT_EQ(local(), c.want);
        (void)BrlSplay_RemAll(&mi, cookie, 0);
        // The cases share one file, and one of them leaves ranges of two owners; the removal with
        // owner 0 has to take them all, or the next case starts with leftovers.
        EXPECT_EQ(BrlSplay_Empty(&mi, cookie, 0), 1);
    }
}

TEST(BrlRecords, GoldenBytes)
{
    // The field values all differ, so that two swapped fields would show. Numbers go out with the
    // most significant byte first: 0x220 in four bytes is 0, 0, 2, 0x20.
    Brlop_setlockH_t q{0x0102030405060708ull, 0x220, 2, 0x10, 0x1f, 0x55, 0};
    std::vector<uint8_t> m(BRLOP_REQ_SIZE, 0);
    ASSERT_EQ(zrfsmsg_put_body(BrlopSetlockHFields, q, m.data(), m.size(), BRLOP_REQ_SIZE), 0);
    const std::vector<uint8_t> want{1, 2, 3, 4, 5, 6, 7, 8,  0, 0, 2, 0x20, 0, 0, 0, 2,    0, 0, 0, 0, 0, 0, 0, 0x10,
                                    0, 0, 0, 0, 0, 0, 0, 0x1f, 0, 0, 0, 0, 0, 0, 0, 0x55, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 24, m.end()), want);

    std::vector<uint8_t> g(BRLOP_GETLOCK_RD_SIZE, 0);
    // Two 4-byte fields, then 8-byte ones. The last eight bytes belong to none of the values
    // checked below, but they count towards the record's length.
    const uint8_t body[] = {0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 7,
                            0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::copy(body, body + sizeof body, g.begin() + 24);
    Brlop_getlockRD_t d{};
    ASSERT_EQ(zrfsmsg_get_body(BrlopGetlockRDFields, &d, g.data(), g.size(), BRLOP_GETLOCK_RD_SIZE), 0);
    EXPECT_EQ(d.status, 3u);
    EXPECT_EQ(d.type, 1u);
    EXPECT_EQ(d.pid, 9u);
    EXPECT_EQ(d.client, 7u);
    EXPECT_EQ(d.start, 0x100u);
    EXPECT_EQ(d.end, 0x200u);
    // A short reply is refused.
    EXPECT_NE(zrfsmsg_get_body(BrlopGetlockRDFields, &d, g.data(), g.size() - 1, BRLOP_GETLOCK_RD_SIZE), 0);
}

}  // namespace
