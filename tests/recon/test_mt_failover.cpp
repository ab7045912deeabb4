// The manager fails over at each step of a workload (a create the manager
// had not made durable, a file open for writing under the stripe group's
// token, a record lock, a file open for reading) and comes back on another
// port: the client finds it through the port mapper, replays in the fixed
// order, and nothing it held is lost.
#include "tests/recon/recon_fixture.h"

namespace {

using rt::kRoot;
using Labels = std::vector<std::string>;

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

} // namespace
