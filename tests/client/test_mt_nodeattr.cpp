// The attribute cache against the stand-in manager: merge rules (a model of
// them driven by random steps, and the edge cases one by one), the flush,
// the attribute check with failover repair, node validation, the sync pass
// and thread, local stamps and the bulk list.
#include <gtest/gtest.h>
#include <atomic>
#include <random>
#include "client/vfs/zrsupport.h"
#include "tests/client/nodeattr_fixture.h"

namespace {

using at::attr;
using at::flags;
using at::flags2;
using at::NodeAttr;
using at::R;
using at::refs;
using at::set;
using at::under;

// ---------------------------------------------------------------------------
// Merge rules as a model: records of random age and content, local changes
// and flushes (some of which the manager refuses) on one node. Older
// records never change anything; a locally changed field keeps its value
// until a set-attribute request carrying it succeeds; the size follows its
// own sequence.
struct Model {
    // seq covers the record as a whole and sizeseq the size alone. They part when a record without
    // VM_SIZE is merged: seq moves on and sizeseq stays. dirty uses the node's own ZR_*_DIRTY
    // bits, so it compares directly with the node's flags.
    uint64_t seq = 0, sizeseq = 0;
    uint32_t mode = 0, uid = 0, gid = 0, events = 0;
    uint64_t size = 0;
    tmspec_t atime{};
    uint32_t dirty = 0;
};

// Pairs the node flag for a local change with the mask bit by which a record offers the same
// attribute, so record steps and local steps can draw from one table.
struct Field {
    uint32_t dirty;
    uint32_t vm;
};
constexpr Field kFields[] = {
    {ZR_MODE_DIRTY, VM_MODE}, {ZR_UID_DIRTY, VM_UID},     {ZR_GID_DIRTY, VM_GID},
    {ZR_ATIME_DIRTY, VM_ATIME}, {ZR_EVENTS_DIRTY, VM_EVENTS}, {ZR_SIZE_DIRTY, VM_SIZE},
};

// Compares node and model after a step. The mode is cut to its low 12 bits because the model
// leaves out the file type, and of the access time just the seconds are compared.
void expect_node(zrnode_t *z, const Model &m, int step)
{
    SCOPED_TRACE(step);
    VopGetattrV4D_t a = attr(z);
    EXPECT_EQ(a.mode & 07777, m.mode);
    EXPECT_EQ(a.uid, m.uid);
    EXPECT_EQ(a.gid, m.gid);
    EXPECT_EQ(a.events, m.events);
    EXPECT_EQ(a.size, m.size);
    EXPECT_EQ(a.atime.tv_sec, m.atime.tv_sec);
    EXPECT_EQ(flags(z) & ZRATTR_DIRTY, m.dirty);
    EXPECT_EQ(under(z, [&] { return z->zr_attr_seqno; }), m.seq);
    EXPECT_EQ(under(z, [&] { return z->zr_size_seqno; }), m.sizeseq);
}

TEST_F(NodeAttr, MergeRulesFollowTheModel)
{
    // Fixed seeds make a failing run repeatable, and the traces name the seed and the step. A new
    // file per seed keeps state from carrying over.
    for (uint32_t seed : {1u, 7u, 42u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        uint64_t f = ns().Mkfile(R, "model" + std::to_string(seed), 0640, 10);
        zrnode_t *z = get(f);
        VopGetattrV4D_t a0 = attr(z);
        Model m;
        m.seq = m.sizeseq = a0.seqno;
        m.mode = a0.mode & 07777;
        m.uid = a0.uid;
        m.gid = a0.gid;
        m.events = a0.events;
        m.size = a0.size;
        m.atime = a0.atime;
        for (int step = 0; step < 250; step++) {
            // Of the ten values, 0 to 4 merge a manager record, 5 to 7 change a field locally, and
            // 8 and 9 flush.
            int kind = static_cast<int>(rng() % 10);
            if (kind < 5) {
                // A manager record, older or newer than the cache.
                VopGetattrV4D_t r = attr(z);
                // The record lies between two behind and two ahead of the node's sequence. The sum
                // is signed and clamped at 1, so a node at sequence 1 with d = -2 gets a record at
                // 1 instead of one wrapped to a huge number.
                int64_t d = static_cast<int64_t>(rng() % 5) - 2;
                r.seqno = static_cast<uint64_t>(std::max<int64_t>(1, static_cast<int64_t>(m.seq) + d));
                r.mode = rng() % 07777;
                r.uid = rng() % 50;
                r.gid = rng() % 50;
                r.events = rng() % 4;
                r.size = rng() % 1000;
                r.atime = {static_cast<uint32_t>(1700000000 + rng() % 100), 0};
                // Zero children would make this a removal record, which kills an unused node, as
                // MergeEdgeCases shows, and the run could not go on.
                r.nchildren = 1;
                uint16_t mask = (rng() % 4 == 0) ? VM_ALL : 0;
                for (const Field &fl : kFields)
                    if (rng() % 2)
                        mask |= fl.vm;
                ZrError_t err = UpdateAttrs(z, &r, 0, 0, mask, 0);
                // Equal sequences are accepted: with m.seq at 12, a record at 12 merges and one at
                // 11 gets ZR_ESTALE.
                EXPECT_EQ(err, r.seqno < m.seq ? ZR_ESTALE : ZR_OK) << step;
                if (r.seqno >= m.seq) {
                    m.seq = r.seqno;
                    if ((mask & VM_MODE) && !(m.dirty & ZR_MODE_DIRTY))
                        m.mode = r.mode;
                    if ((mask & VM_UID) && !(m.dirty & ZR_UID_DIRTY))
                        m.uid = r.uid;
                    if ((mask & VM_GID) && !(m.dirty & ZR_GID_DIRTY))
                        m.gid = r.gid;
                    if ((mask & VM_EVENTS) && !(m.dirty & ZR_EVENTS_DIRTY))
                        m.events = r.events;
                    if ((mask & VM_ATIME) && !(m.dirty & ZR_ATIME_DIRTY))
                        m.atime = r.atime;
                }
                // This stands outside the block above because the size is judged by its own
                // sequence: with seq 12 and sizeseq 10, a record at 11 returns ZR_ESTALE and yet
                // its size is taken. The comparison is strict, so a second record at the sequence
                // that set the size leaves it alone.
                if ((mask & VM_SIZE) && !(m.dirty & ZR_SIZE_DIRTY) && r.seqno > m.sizeseq) {
                    m.size = r.size;
                    m.sizeseq = r.seqno;
                }
            } else if (kind < 8) {
                // A local change.
                const Field &fl = kFields[rng() % 6];
                uint32_t v = rng() % 07777;
                // Node and model get the same value. The mode keeps its file type bits, and the
                // default branch is the access time, whose base of 1700001000 lies beyond the
                // 1700000000 to 1700000099 used by records, so the two sources can be told apart.
                under(z, [&] {
                    VopGetattrV4D_t &a = z->zr_attr;
                    switch (fl.vm) {
                    case VM_MODE: a.mode = (a.mode & 0170000) | v; m.mode = v; break;
                    case VM_UID: a.uid = v; m.uid = v; break;
                    case VM_GID: a.gid = v; m.gid = v; break;
                    case VM_EVENTS: a.events = v; m.events = v; break;
                    case VM_SIZE: a.size = v; m.size = v; break;
                    default: a.atime = {1700001000 + v, 0}; m.atime = a.atime; break;
                    }
                    z->zr_flags |= fl.dirty;
                    return 0;
                });
                m.dirty |= fl.dirty;
            } else {
                // A flush, refused by the manager now and then.
                bool refuse = rng() % 3 == 0;
                // Remembers which fields were due, since a success clears m.dirty before the
                // manager's side is checked.
                uint32_t sentbits = m.dirty;
                uint64_t mgr_size = sim(f).attr.size;
                if (refuse)
                    ns().FailNext(VOP_SETATTR, ZRFSMSG_STATUS_EXTENDED, ZR_EGENERIC);
                ZrError_t err = FlushAttrs(z, FSM_PENDOK | FL_ALL);
                if (m.dirty == 0) {
                    EXPECT_EQ(err, ZR_OK);     // nothing due: nothing sent
                    // With nothing dirty no request went out, so the refusal armed above is still
                    // waiting; left in place it would hit a later step's flush.
                    if (refuse)
                        ns().FailNext(VOP_SETATTR, 0, 0, 0);
                } else if (refuse) {
                    // m.dirty is left as it is here: after a refusal the changes stay pending and
                    // are due again at a later flush.
                    EXPECT_EQ(err, ZR_EGENERIC) << step;
                } else {
                    ASSERT_EQ(err, ZR_OK) << step;
                    SimNode s = sim(f);
                    m.dirty = 0;
                    // A successful flush moves the node to the manager's new sequence even when
                    // the size was not sent. The size sequence then stays behind, which is another
                    // way to reach the gap that the size rule above allows for.
                    m.seq = s.attr.seqno;
                    // What was changed here reached the manager; the size
                    // only when it was set here, the manager's stays
                    // otherwise.
                    if (sentbits & ZR_SIZE_DIRTY) {
                        m.sizeseq = s.attr.seqno;
                        EXPECT_EQ(s.attr.size, m.size);
                    } else {
                        EXPECT_EQ(s.attr.size, mgr_size);
                    }
                    if (sentbits & ZR_MODE_DIRTY) {
                        EXPECT_EQ(s.attr.mode, m.mode);
                    }
                    if (sentbits & ZR_UID_DIRTY) {
                        EXPECT_EQ(s.attr.uid, m.uid);
                    }
                    if (sentbits & ZR_GID_DIRTY) {
                        EXPECT_EQ(s.attr.gid, m.gid);
                    }
                    if (sentbits & ZR_EVENTS_DIRTY) {
                        EXPECT_EQ(s.attr.events, m.events);
                    }
                }
            }
            expect_node(z, m, step);
            // Stops at the first step that differs, since node and model would go on disagreeing
            // and bury the cause.
            ASSERT_FALSE(HasFailure());
        }
        // Changes still unsent are dropped, and DetermineDirty then looks at the node again while
        // its lock is held, so that the end of one seed leaves no pending work for the next.
        under(z, [&] { return z->zr_flags &= ~ZRATTR_DIRTY; });
        DetermineDirty(z);
        zrRelLock(&z->zr_rwlock);
    }
}

// The edge cases of a merge, each from a node just fetched.
TEST_F(NodeAttr, MergeEdgeCases)
{
    struct Case {
        const char *what;
        uint32_t dirty;                 // local changes before the record
        // setup gets the node's own attributes and a copy of them as the record, so a case states
        // just the fields it cares about. seqdelta then makes the record newer (1) or older (-1)
        // than the node.
        std::function<void(VopGetattrV4D_t &, VopGetattrV4D_t &)> setup;   // (node, record)
        uint16_t mask;
        int seqdelta;                   // record sequence against the node's
        ZrError_t result;
        std::function<void(zrnode_t *)> check;
    };
    const Case cases[] = {
        {"a dirty modification time moves past an older record by one nanosecond", ZR_MTIME_DIRTY,
         [](VopGetattrV4D_t &n, VopGetattrV4D_t &r) {
             // One nanosecond past 999999999 carries into the seconds, so {500, 999999999} becomes
             // {501, 0}. The record's time of 400 is the earlier one and has no effect.
             n.mtime = {500, 999999999};
             r.mtime = {400, 0};
         },
         VM_MTIME, 1, ZR_OK, [](zrnode_t *z) {
             EXPECT_EQ(attr(z).mtime.tv_sec, 501u);
             EXPECT_EQ(attr(z).mtime.tv_nsec, 0u);
         }},
        {"a dirty modification time takes a later record's, plus one", ZR_MTIME_DIRTY,
         [](VopGetattrV4D_t &n, VopGetattrV4D_t &r) {
             // The later of the two times is chosen before the increment: {600, 8} against {500,
             // 7} gives {600, 9}.
             n.mtime = {500, 7};
             r.mtime = {600, 8};
         },
         VM_MTIME, 1, ZR_OK, [](zrnode_t *z) {
             EXPECT_EQ(attr(z).mtime.tv_sec, 600u);
             EXPECT_EQ(attr(z).mtime.tv_nsec, 9u);
         }},
        {"a grow-only record with a smaller size marks the node stale", 0,
         [](VopGetattrV4D_t &n, VopGetattrV4D_t &r) {
             // The smaller size is refused although the merge returns ZR_OK, so a caller looking
             // at the result alone does not learn of it; the stale mark on the node carries that
             // news.
             n.size = 100;
             r.size = 50;
         },
         VM_SIZE | VM_GROWONLY, 1, ZR_OK, [](zrnode_t *z) {
             EXPECT_EQ(attr(z).size, 100u);
             EXPECT_TRUE(flags2(z) & ZR_ATTRS_STALE);
         }},
        {"without grow-only the size shrinks", 0,
         [](VopGetattrV4D_t &n, VopGetattrV4D_t &r) {
             n.size = 100;
             r.size = 50;
         },
         VM_SIZE, 1, ZR_OK, [](zrnode_t *z) {
             EXPECT_EQ(attr(z).size, 50u);
             EXPECT_FALSE(flags2(z) & ZR_ATTRS_STALE);
         }},
        {"an older record that disagrees changes nothing and marks the node stale", 0,
         [](VopGetattrV4D_t &n, VopGetattrV4D_t &r) {
             n.uid = 5;
             r.uid = 6;
         },
         VM_UID, -1, ZR_ESTALE, [](zrnode_t *z) {
             EXPECT_EQ(attr(z).uid, 5u);
             EXPECT_TRUE(flags2(z) & ZR_ATTRS_STALE);
         }},
        {"an older record that agrees leaves the node fresh", 0,
         [](VopGetattrV4D_t &n, VopGetattrV4D_t &r) { r.uid = n.uid; }, VM_UID, -1, ZR_ESTALE,
         [](zrnode_t *z) { EXPECT_FALSE(flags2(z) & ZR_ATTRS_STALE); }},
        {"a dirty owner is not taken from a newer record", ZR_UID_DIRTY,
         [](VopGetattrV4D_t &n, VopGetattrV4D_t &r) {
             n.uid = 5;
             r.uid = 6;
         },
         VM_ALL, 1, ZR_OK, [](zrnode_t *z) { EXPECT_EQ(attr(z).uid, 5u); }},
        {"a removal record kills an unused node and drops its changes", ZR_MODE_DIRTY,
         [](VopGetattrV4D_t &, VopGetattrV4D_t &r) { r.nchildren = 0; }, VM_NCHILDREN, 1, ZR_ENOENT,
         [](zrnode_t *z) {
             // With ZRATTR_DIRTY in the mask, one comparison checks both that the two death flags
             // are set and that the pending mode change is gone.
             EXPECT_EQ(flags(z) & (ZR_DEAD | ZR_DYING | ZRATTR_DIRTY), ZR_DEAD | ZR_DYING);
         }},
        {"an older removal record kills nothing", 0, [](VopGetattrV4D_t &, VopGetattrV4D_t &r) { r.nchildren = 0; },
         VM_NCHILDREN, -1, ZR_ESTALE, [](zrnode_t *z) {
             EXPECT_EQ(flags(z) & (ZR_DEAD | ZR_DYING), 0u);
             EXPECT_EQ(attr(z).nchildren, 1u);
         }},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t f = ns().Mkfile(R, "e" + std::to_string(i++), 0644, 1);
        zrnode_t *z = get(f);
        VopGetattrV4D_t r;
        under(z, [&] {
            // The copy is taken before setup runs, so fields a case does not touch agree on both
            // sides. An older record that differed by accident would mark the node stale and spoil
            // the case that expects it fresh.
            r = z->zr_attr;
            c.setup(z->zr_attr, r);
            z->zr_flags |= c.dirty;
            return 0;
        });
        r.seqno = static_cast<uint64_t>(static_cast<int64_t>(attr(z).seqno) + c.seqdelta);
        EXPECT_EQ(UpdateAttrs(z, &r, 0, 0, c.mask, 0), c.result);
        c.check(z);
        under(z, [&] {
            z->zr_flags &= ~ZRATTR_DIRTY;
            return 0;
        });
        zrRelLock(&z->zr_rwlock);
    }
}

TEST_F(NodeAttr, RemovalRecordOnANodeInUseOnlyMarksItDying)
{
    uint64_t f = ns().Mkfile(R, "open", 0644, 1);
    zrnode_t *z = get(f);
    // The open count is what puts the node in use here. The same kind of record sets ZR_DEAD as
    // well on the unopened node in the table above. The count goes back to 0 before the node lock
    // is released.
    under(z, [&] { return z->zr_opencnt = 1; });
    VopGetattrV4D_t r = attr(z);
    r.seqno++;
    r.nchildren = 0;
    EXPECT_EQ(UpdateAttrs(z, &r, 0, 0, VM_NCHILDREN, 0), ZR_ENOENT);
    EXPECT_EQ(flags(z) & (ZR_DEAD | ZR_DYING), ZR_DYING);
    under(z, [&] { return z->zr_opencnt = 0; });
    zrRelLock(&z->zr_rwlock);
}

// Times alone wait for the flush interval unless the caller asks for them.
TEST_F(NodeAttr, AnUnsharedNodesDirtyAccessTimeWaitsForTheInterval)
{
    uint64_t f = ns().Mkfile(R, "t", 0644);
    zrnode_t *z = get(f);
    mi.mi_attrflushsecs = 30;
    // The flush interval is counted from this time. With it set to now, the first flush falls
    // inside the 30 seconds and the one made 31 seconds later falls outside.
    under(z, [&] { return z->zr_flushsecs = ZrGetCurSecs(nullptr); });
    set(z, ZR_ATIME_DIRTY);
    uint32_t crt = sim(f).attr.crttime;
    ASSERT_NE(crt, 0u);
    size_t n0 = sent(VOP_SETATTR).size();
    // FL_MTIME does not ask for the access time, so the flush returns ZR_OK without sending. ZR_OK
    // is therefore no proof that the node is clean: it keeps its flag and its place on the dirty
    // list.
    EXPECT_EQ(FlushAttrs(z, FSM_NOPEND | FL_MTIME), ZR_OK);
    EXPECT_EQ(sent(VOP_SETATTR).size(), n0);
    EXPECT_TRUE(flags(z) & ZR_ATIME_DIRTY);
    EXPECT_TRUE(dirty_listed(z));
    linuxif_test_clock_advance(31ull * 1000000);
    EXPECT_EQ(FlushAttrs(z, FSM_NOPEND | FL_MTIME), ZR_OK);
    EXPECT_EQ(sent(VOP_SETATTR).size(), n0 + 1);
    EXPECT_FALSE(flags(z) & ZR_ATIME_DIRTY);
    EXPECT_FALSE(dirty_listed(z));
    // Asked for, it goes at once; the owner goes whatever is asked.
    set(z, ZR_ATIME_DIRTY);
    EXPECT_EQ(FlushAttrs(z, FSM_NOPEND | FL_ATIME), ZR_OK);
    set(z, ZR_UID_DIRTY);
    under(z, [&] { return z->zr_attr.uid = 77; });
    EXPECT_EQ(FlushAttrs(z, FSM_NOPEND), ZR_OK);
    // One request each for the elapsed interval, the access time asked for and the owner.
    EXPECT_EQ(sent(VOP_SETATTR).size(), n0 + 3);
    EXPECT_EQ(sim(f).attr.uid, 77u);
    EXPECT_EQ(sim(f).attr.crttime, crt);     // never learnt here: not sent
    // A file the manager no longer has: the changes are gone with it.
    set(z, ZR_UID_DIRTY);
    ns().FailNext(VOP_SETATTR, ZRFSMSG_STATUS_EXTENDED, ZR_ENOENT);
    // A refusal with ZR_ENOENT clears the dirty bits, unlike the ZR_EGENERIC refusals in the model
    // test, after which the changes stay pending.
    EXPECT_EQ(FlushAttrs(z, FSM_NOPEND), ZR_ENOENT);
    EXPECT_FALSE(flags(z) & ZR_UID_DIRTY);
    zrRelLock(&z->zr_rwlock);
}

// A host that only read the file flushes its times, not the size it last
// saw: another host's writes may have grown the file past it meanwhile (its
// notice still on the way), and the manager takes a size it is sent.
TEST_F(NodeAttr, ATimesFlushLeavesTheSizeToTheHostThatSetIt)
{
    uint64_t f = ns().Mkfile(R, "grown", 0644, 4096);
    zrnode_t *z = get(f);
    ASSERT_EQ(attr(z).size, 4096u);
    // Another connection's write grows the file at the manager.
    ns().TakeSize(f, 65536, 1000);
    ASSERT_EQ(sim(f).attr.size, 65536u);

    set(z, ZR_ATIME_DIRTY);
    size_t n0 = sent(VOP_SETATTR).size();
    ASSERT_EQ(FlushAttrs(z, FSM_NOPEND | FL_ATIME), ZR_OK);
    ASSERT_EQ(sent(VOP_SETATTR).size(), n0 + 1);
    EXPECT_EQ(sim(f).attr.size, 65536u);
    // A size set here still goes, a smaller one (a truncation) too.
    under(z, [&] {
        // 8192 lies above the node's old 4096 but below the manager's 65536, so for the manager
        // this is a truncation, and it has to be accepted.
        z->zr_attr.size = 8192;
        z->zr_flags |= ZR_SIZE_DIRTY | ZR_ATIME_DIRTY;
        return 0;
    });
    ASSERT_EQ(FlushAttrs(z, FSM_NOPEND | FL_ATIME), ZR_OK);
    EXPECT_EQ(sim(f).attr.size, 8192u);
    EXPECT_FALSE(flags(z) & ZR_SIZE_DIRTY);
    zrRelLock(&z->zr_rwlock);
}

// ---------------------------------------------------------------------------
// The attribute check and failover repair.

TEST_F(NodeAttr, FailoverThatLostChangesIsRepairedByResync)
{
    // With this capability the check sends VOP_RESYNC_V2, the request counted at the end.
    // CachedAttributesTrustedWithoutResync, which does not set it, counts VOP_RESYNC instead.
    caps(FSM_CAP_RESYNC_V2);
    uint64_t f = ns().Mkfile(R, "lost", 0600, 10);
    zrnode_t *z = get(f);
    // Our changes reach the manager...
    under(z, [&] {
        z->zr_attr.mode = (z->zr_attr.mode & 0170000) | 0711;
        z->zr_attr.uid = 41;
        z->zr_attr.size = 4096;
        z->zr_flags |= ZR_MODE_DIRTY | ZR_UID_DIRTY | ZR_SIZE_DIRTY;
        return 0;
    });
    ASSERT_EQ(FlushAttrs(z, FSM_PENDOK | FL_ALL), ZR_OK);
    uint64_t ours = attr(z).seqno;
    (void)ours;
    // Read after the flush, so the reply edited below to seq - 1 is older than what the node
    // already holds. The flush has cleared the dirty bits, so the older sequence and the differing
    // values are what is left to show the loss.
    uint64_t seq = under(z, [&] { return z->zr_attr_seqno; });
    // ...which the failover loses: the new manager answers with the old
    // record and an older sequence.
    reconnect();
    edit_resync([&](VopGetResyncAttrV2D_t &p) {
        p.attr.mode = 0600;
        p.attr.uid = 0;
        p.attr.size = 10;
        p.attr.seqno = seq - 1;
    });
    size_t n0 = sent(VOP_SETATTR).size();
    // Goes in as 1 because the node lock is held, and must still be 1 afterwards, since the test
    // goes on to use the node and releases the lock at the end.
    int locked = 1;
    ASSERT_EQ(CheckZrattrCached(z, nullptr, FSM_PENDOK, &locked), ZR_OK);
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(attr(z).mode & 07777, 0711u);
    EXPECT_EQ(attr(z).uid, 41u);
    EXPECT_EQ(attr(z).size, 4096u);
    EXPECT_EQ(flags(z) & ZRATTR_DIRTY, 0u);
    EXPECT_EQ(sent(VOP_SETATTR).size(), n0 + 1);     // our values sent again
    SimNode s = sim(f);
    EXPECT_EQ(s.attr.mode, 0711u);
    EXPECT_EQ(s.attr.uid, 41u);
    EXPECT_EQ(s.attr.size, 4096u);
    // Node and connection now carry the same generation, and the second check below sends no
    // further resync.
    EXPECT_EQ(under(z, [&] { return z->zr_rgen; }), Locked([&] { return fc->fc_rgen; }));
    // Checked on this connection: no further resync.
    size_t r0 = sent(VOP_RESYNC_V2).size();
    ASSERT_EQ(CheckZrattrCached(z, nullptr, FSM_PENDOK, &locked), ZR_OK);
    EXPECT_EQ(sent(VOP_RESYNC_V2).size(), r0);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(NodeAttr, ResyncKeepsUnsentChangesAndTakesTheRest)
{
    uint64_t f = ns().Mkfile(R, "keep", 0600, 10);
    zrnode_t *z = get(f);
    // This change was not flushed before the reconnect, so it is still marked dirty, unlike those
    // in the test above. The group must survive the newer reply while the size, which is not
    // dirty, is taken from it.
    under(z, [&] {
        z->zr_attr.gid = 9;
        z->zr_flags |= ZR_GID_DIRTY;
        return 0;
    });
    reconnect();
    // The manager moved on meanwhile (a newer record): its size is taken,
    // our group is kept and sent.
    edit_resync([&](VopGetResyncAttrV2D_t &p) {
        p.attr.size = 55;
        p.attr.seqno += 5;
        p.attr.mtime.tv_sec += 1;     // seconds differ, nanoseconds agree: a change
    });
    int locked = 1;
    ASSERT_EQ(CheckZrattrCached(z, nullptr, FSM_NOPEND, &locked), ZR_OK);
    EXPECT_EQ(attr(z).size, 55u);
    EXPECT_EQ(attr(z).gid, 9u);
    EXPECT_EQ(sim(f).attr.gid, 9u);
    EXPECT_EQ(flags(z) & ZRATTR_DIRTY, 0u);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(NodeAttr, ResyncOfAFileThatIsGoneMakesTheNodeStale)
{
    uint64_t f = ns().Mkfile(R, "gone", 0600, 10);
    zrnode_t *z = get(f);
    reconnect();
    edit_resync([](VopGetResyncAttrV2D_t &p) { p.attr.gen += 1; });     // the cookie names another file
    int locked = 1;
    // A file found gone is reported as an error with the node lock still held, so the caller has
    // to release it. By then the node sits on the dead list of its hash bucket, h_zrdead.
    EXPECT_EQ(CheckZrattrCached(z, nullptr, FSM_PENDOK, &locked), ZR_ENOENT);
    EXPECT_EQ(locked, 1);
    EXPECT_TRUE(flags(z) & ZR_STALE);
    EXPECT_TRUE(flags(z) & ZR_DEAD);
    EXPECT_TRUE(MemberNodeHdr(&ZrHashOf(&mi, f)->h_zrdead, &z->zr_deadlink));
    zrRelLock(&z->zr_rwlock);
}

// Who may use cached attributes across a reconnect without a resync.
TEST_F(NodeAttr, CachedAttributesTrustedWithoutResync)
{
    struct Case {
        const char *what;
        bool root, dirty, teardown;
        int pend;
        uint32_t fsuid;
        ZrError_t result;
        bool resync;
    };
    const Case cases[] = {
        {"a caller that cannot wait", false, false, false, FSM_PENDOK | FSM_NOWAIT, 0, ZR_EWOULDBLOCK, false},
        {"a clean node while the connection is torn down", false, false, true, FSM_PENDOK, 0, ZR_OK, false},
        {"a dirty node while the connection is torn down", false, true, true, FSM_PENDOK, 0, ZR_OK, true},
        {"the clean root on the unmount path, superuser", true, false, false, FSM_PENDOK | FSM_UNMOUNTING, 0,
         ZR_OK, false},
        {"the clean root on the unmount path, another user", true, false, false, FSM_PENDOK | FSM_UNMOUNTING, 100,
         ZR_OK, true},
        {"the clean root, not the unmount path", true, false, false, FSM_PENDOK, 0, ZR_OK, true},
        {"another clean node on the unmount path", false, false, false, FSM_PENDOK | FSM_UNMOUNTING, 0, ZR_OK,
         true},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t f = ns().Mkfile(R, "trust" + std::to_string(i++), 0644);
        zrnode_t *z = get(f);
        // The file becomes the root by giving the mount its cookie. In the other rows the root is
        // R, so the node under test is an ordinary one.
        mi.mi_zrroot_cookie = c.root ? f : R;
        if (c.dirty)
            set(z, ZR_ATIME_DIRTY);
        SetFlags(c.teardown ? FC_TEARDOWN : 0, c.teardown ? 0 : FC_TEARDOWN);
        linuxif_test_set_fsuid(linuxif_current(), c.fsuid);
        // The node was fetched before this point, so its attributes date from the previous
        // connection and the check has to decide whether they may still be used.
        reconnect();
        size_t r0 = sent(VOP_RESYNC).size();
        int locked = 1;
        EXPECT_EQ(CheckZrattrCached(z, nullptr, c.pend, &locked), c.result);
        // Six of the seven rows return ZR_OK with or without a resync, so the request count is
        // what tells them apart. The clean root on the unmount path costs no request for user 0
        // and one for user 100.
        EXPECT_EQ(sent(VOP_RESYNC).size(), r0 + (c.resync ? 1 : 0));
        linuxif_test_set_fsuid(linuxif_current(), 0);
        SetFlags(0, FC_TEARDOWN);
        under(z, [&] { return z->zr_flags &= ~ZRATTR_DIRTY; });
        zrRelLock(&z->zr_rwlock);
    }
    mi.mi_zrroot_cookie = 0;
}

// ---------------------------------------------------------------------------
// Node validation.

TEST_F(NodeAttr, VerifyUsesTheCacheUntilAReconnect)
{
    uint64_t f = ns().Mkfile(R, "v", 0644);
    zrnode_t *z = get(f);
    zrRelLock(&z->zr_rwlock);
    size_t g0 = sent(VOP_GETATTR).size(), r0 = sent(VOP_RESYNC).size();
    // VerifyZrp must clear these two bits by itself: the counts further down show that it sent
    // neither a fetch nor a resync.
    under(z, [&] { return z->zr_attr.attr_flags |= 0xc0; });
    ASSERT_EQ(VerifyZrp(z, READ_ACCESS, 1, nullptr), ZR_OK);
    EXPECT_EQ(attr(z).attr_flags & 0xc0, 0);
    EXPECT_TRUE(zrLockState(&z->zr_rwlock) & RW_READ);
    zrRelLock(&z->zr_rwlock);
    ASSERT_EQ(VerifyZrp(z, 0x1, 1, nullptr), ZR_OK);     // verify only: unlocked again
    EXPECT_TRUE(zrLockState(&z->zr_rwlock) & RW_IDLE);
    EXPECT_EQ(sent(VOP_GETATTR).size() + sent(VOP_RESYNC).size(), g0 + r0);
    // Locked elsewhere: a caller that cannot wait is told so.
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    std::atomic<int> got{-1};
    // The attempt comes from a second thread because this one owns the write lock. With 0 as the
    // third argument VerifyZrp returns ZR_EWOULDBLOCK instead of waiting; if it waited, the join
    // would hang, as the lock is released after it.
    std::thread t([&] { got = VerifyZrp(z, WRITE_ACCESS, 0, nullptr); });
    t.join();
    EXPECT_EQ(got, ZR_EWOULDBLOCK);
    zrRelLock(&z->zr_rwlock);
    // After a reconnect the node is resynchronised first.
    reconnect();
    ASSERT_EQ(VerifyZrp(z, WRITE_ACCESS, 1, nullptr), ZR_OK);
    EXPECT_EQ(sent(VOP_RESYNC).size(), r0 + 1);
    zrRelLock(&z->zr_rwlock);
    // A stale node is refused, except to closing and removing callers.
    EXPECT_EQ(VerifyZrp(nullptr, WRITE_ACCESS, 1, nullptr), ZR_ENOENT);
    set(z, ZR_DEAD | ZR_DYING);
    EXPECT_EQ(VerifyZrp(z, WRITE_ACCESS, 1, nullptr), ZR_ENOENT);
    // With 0x10 a dead node is handed out, and its lock with it, which the next line releases.
    // Nothing is released after the refusal just above, so a failed call must not leave the lock
    // taken.
    EXPECT_EQ(VerifyZrp(z, 0x10, 1, nullptr), ZR_OK);
    zrRelLock(&z->zr_rwlock);
    under(z, [&] { return z->zr_flags &= ~(ZR_DEAD | ZR_DYING); });
}

TEST_F(NodeAttr, ManagerDescriptorFillsANewNode)
{
    uint64_t f = ns().Mkfile(R, "desc", 0644, 77);
    zrnode_t *z = nullptr;
    uint32_t lm = WRITE_ACCESS;
    ASSERT_EQ(GetZrnode(&mi, f, 1, R, VOP_FILETYPE_REG, 0, &z, &lm, ZRLK_LOCKNODE, nullptr, nullptr), ZR_OK);
    FsmDesc_t d = {};
    d.fd_attr = sim(f).attr;
    // The change time (1234) and the creation time (999) differ, which shows where zr_crttime
    // comes from: the change time here, and the record's creation time once MI_OPT_BULK_CRTTIME is
    // set further down.
    d.fd_attr.ctime = {1234, 5};
    d.fd_attr.crttime = 999;
    d.fd_attr.owner_zruuid = 3;
    int locked = 1;
    ASSERT_EQ(ValidateFsmDesc(z, &d, nullptr, 0, &locked), ZR_OK);
    EXPECT_TRUE(flags(z) & ZRATTR_CACHED);
    EXPECT_EQ(attr(z).size, 77u);
    EXPECT_EQ(attr(z).owner_zruuid, 0u);
    EXPECT_EQ(under(z, [&] { return z->zr_crttime.tv_sec; }), 1234u);
    EXPECT_EQ(under(z, [&] { return z->zr_attr_seqno; }), d.fd_attr.seqno);
    // Known already: merged; an older descriptor is no failure.
    d.fd_attr.seqno -= 1;
    EXPECT_EQ(ValidateFsmDesc(z, &d, nullptr, 1, &locked), ZR_OK);
    EXPECT_TRUE(flags2(z) & ZR_ATTRS_STALE);
    set(z, ZR_DYING);
    EXPECT_EQ(ValidateFsmDesc(z, &d, nullptr, 0, &locked), ZR_ENOENT);
    under(z, [&] {
        z->zr_flags &= ~ZR_DYING;
        return z->zr_flags2 &= ~ZR_ATTRS_STALE;
    });
    zrRelLock(&z->zr_rwlock);

    // Bulk-created nodes may take the creation time from the record.
    mi.mi_mnt_opt |= MI_OPT_BULK_CRTTIME;
    uint64_t g = ns().Mkfile(R, "desc2", 0644);
    lm = WRITE_ACCESS;
    ASSERT_EQ(GetZrnode(&mi, g, 1, R, VOP_FILETYPE_REG, 0, &z, &lm, ZRLK_LOCKNODE, nullptr, nullptr), ZR_OK);
    d.fd_attr = sim(g).attr;
    d.fd_attr.crttime = 999;
    ASSERT_EQ(ValidateFsmDesc(z, &d, nullptr, 0, &locked), ZR_OK);
    EXPECT_EQ(under(z, [&] { return z->zr_crttime.tv_sec; }), 999u);
    mi.mi_mnt_opt &= ~MI_OPT_BULK_CRTTIME;
    int64_t len = 0;
    GetCurSize(z, &len, BYTE_FSIZE);
    EXPECT_EQ(len, 0);
    // BLK_FSIZE works from the block count in units of 512 bytes, so 3 blocks give 1536 even
    // though the file's byte size is 0.
    under(z, [&] { return z->zr_attr.blocks = 3; });
    GetCurSize(z, &len, BLK_FSIZE);
    EXPECT_EQ(len, 1536);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(NodeAttr, NodesCompareByNodeNumber)
{
    uint64_t f = ns().Mkfile(R, "cmp", 0644);
    zrnode_t *z = get(f);
    zrRelLock(&z->zr_rwlock);
    // Sets bit 63 and bits 47 to 54, and the cookie must still compare equal. The results read 1
    // for a lower node number, 2 for the same and 3 for a higher one.
    uint64_t hi = f | (1ull << 63) | (0xffull << 47);     // the bits the node number drops
    EXPECT_EQ(ZrnodeDmapiCompare(hi, f, z), 2);
    EXPECT_EQ(ZrnodeDmapiCompare(f - 1, f, z), 1);
    EXPECT_EQ(ZrnodeDmapiCompare(f + 1, f, z), 3);
}

// ---------------------------------------------------------------------------
// The sync pass.

TEST_F(NodeAttr, SyncPassFlushesDirtyNodesAndOneFailureDoesNotStopIt)
{
    uint64_t fa = ns().Mkfile(R, "a", 0644), fb = ns().Mkfile(R, "b", 0644);
    zrnode_t *a = get(fa), *b = get(fb);
    for (zrnode_t *z : {a, b}) {
        under(z, [&] { return z->zr_attr.uid = 12; });
        set(z, ZR_UID_DIRTY);
        // Setting the flag alone does not list the node for the sync pass; this call does, and the
        // list then keeps a reference of its own after the node lock is released.
        DetermineDirty(z);
        zrRelLock(&z->zr_rwlock);
    }
    EXPECT_EQ(mi.mi_dirtycnt, 2);
    EXPECT_EQ(refs(a), 1);     // the list's
    // The first node's flush keeps failing; the second is synced anyway.
    ns().FailNext(VOP_SETATTR, ZRFSMSG_STATUS_EXTENDED, ZR_EGENERIC);
    // The pass returns the error met on a but still syncs b. a stays dirty and listed for a later
    // pass, while b has left the list and the list's reference has gone with it.
    EXPECT_EQ(ZrSyncAttr(&mi, 0), ZR_EGENERIC);
    EXPECT_TRUE(flags(a) & ZR_UID_DIRTY);
    EXPECT_TRUE(dirty_listed(a));
    EXPECT_FALSE(flags(b) & ZR_UID_DIRTY);
    EXPECT_FALSE(dirty_listed(b));
    EXPECT_EQ(sim(fb).attr.uid, 12u);
    EXPECT_EQ(refs(b), 0);
    // A manager that is gone (time-out) ends the walk.
    set(b, ZR_UID_DIRTY);
    DetermineDirty(b);
    ns().FailNext(VOP_SETATTR, ZRFSMSG_STATUS_EXTENDED, ZR_ETIME);
    // Unlike ZR_EGENERIC, a time-out stops the walk, so b keeps its change although just one
    // failure was armed.
    EXPECT_EQ(ZrSyncAttr(&mi, 0), ZR_ETIME);
    EXPECT_TRUE(flags(b) & ZR_UID_DIRTY);
    // The next pass clears both.
    EXPECT_EQ(ZrSyncAttr(&mi, 0), ZR_OK);
    EXPECT_EQ(mi.mi_dirtycnt, 0);
    EXPECT_EQ(sim(fa).attr.uid, 12u);
    // Syncing disabled: nothing is sent.
    set(a, ZR_UID_DIRTY);
    DetermineDirty(a);
    mi.mi_flags |= MI_NOSYNC;
    size_t n0 = sent(VOP_SETATTR).size();
    EXPECT_EQ(ZrSyncAttr(&mi, 0), ZR_OK);
    EXPECT_EQ(sent(VOP_SETATTR).size(), n0);
    mi.mi_flags &= ~MI_NOSYNC;
    under(a, [&] { return a->zr_flags &= ~ZRATTR_DIRTY; });
}

TEST_F(NodeAttr, SyncPassClosesUnusedOpensOnePassLate)
{
    uint64_t f = ns().Mkfile(R, "c", 0644);
    zrnode_t *z = get(f);
    set(z, 0, ZR_FSM_OPEN | ZR_READ_OPEN | ZR_OPEN_USED);
    DetermineDirty(z);
    zrRelLock(&z->zr_rwlock);
    size_t c0 = sent(VOP_CLOSE).size();
    // The first pass finds ZR_OPEN_USED, keeps the open and clears the mark. The second finds no
    // use since then and sends one close, so an idle open outlives its last use by up to two
    // passes.
    EXPECT_EQ(ZrSyncAttr(&mi, 0), ZR_OK);
    EXPECT_EQ(sent(VOP_CLOSE).size(), c0);     // used since the last pass: kept
    EXPECT_TRUE(flags2(z) & ZR_FSM_OPEN);
    EXPECT_EQ(ZrSyncAttr(&mi, 0), ZR_OK);
    EXPECT_EQ(sent(VOP_CLOSE).size(), c0 + 1);
    EXPECT_EQ(flags2(z) & ZR_FSM_OPEN_MASK, 0u);
    EXPECT_FALSE(dirty_listed(z));
    // A dead node just leaves the list.
    set(z, ZR_DEAD | ZR_DYING, ZR_FSM_OPEN | ZR_READ_OPEN);
    QueueDirty(z);
    EXPECT_EQ(ZrSyncAttr(&mi, 0), ZR_OK);
    EXPECT_FALSE(dirty_listed(z));
    EXPECT_EQ(flags2(z) & ZR_FSM_OPEN, 0u);
    under(z, [&] {
        z->zr_flags2 &= ~ZR_READ_OPEN;
        return z->zr_flags &= ~(ZR_DEAD | ZR_DYING);
    });
}

TEST_F(NodeAttr, SyncThreadRunsEveryTwoSecondsUntilWokenToEnd)
{
    uint64_t f = ns().Mkfile(R, "st", 0644);
    zrnode_t *z = get(f);
    zrRelLock(&z->zr_rwlock);
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<bool> ended{false};
    struct Arg {
        MountInfo_t *mi;
        std::atomic<linuxif_task *> *task;
        std::atomic<bool> *ended;
    } arg{&mi, &task, &ended};
    // The thread publishes its task pointer first, so the test can see when it sleeps, and reports
    // its end last. arg and both atomics live on this stack, which is why the test waits for ended
    // before it finishes.
    ASSERT_GT(linuxif_kernel_thread(
                  [](void *p) {
                      auto *a = static_cast<Arg *>(p);
                      a->task->store(linuxif_current());
                      ZrSyncAttrThread(a->mi);
                      a->ended->store(true);
                      return 0;
                  },
                  &arg, 0, "synctest"),
              0);
    // The clock is moved only once the thread is in its timed wait. An advance made earlier would
    // not count towards a wait that starts after it.
    auto sleeping = [&] { return task.load() != nullptr && linuxif_test_in_timed_sleep(task.load()); };
    ASSERT_TRUE(wait_until(sleeping, kWaitBound, "the sync thread's first wait"));
    set(z, ZR_UID_DIRTY);
    under(z, [&] { return z->zr_attr.uid = 31; });
    DetermineDirty(z);
    linuxif_test_clock_advance(2000000);
    ASSERT_TRUE(wait_until([&] { return !dirty_listed(z); }, kWaitBound, "a pass after two seconds"));
    EXPECT_EQ(sim(f).attr.uid, 31u);
    ASSERT_TRUE(wait_until(sleeping, kWaitBound, "the next wait"));
    // The broadcast ends the wait without moving the clock, and the thread takes it as the order
    // to finish. FC_SYNC_DONE must then be set on the connection.
    ZrBcastRelease(&mi.mi_bcsyncdone);
    ASSERT_TRUE(wait_until([&] { return ended.load(); }, kWaitBound, "the thread's end"));
    EXPECT_TRUE(Flags() & FC_SYNC_DONE);
    SetFlags(0, FC_SYNC_DONE);
}

// ---------------------------------------------------------------------------
// Local updates.

TEST_F(NodeAttr, LocalTimestamps)
{
    struct Case {
        const char *what;
        uint64_t mnt_opt, stat_flags;
        uint32_t held;
        uint64_t what_bits;
        uint32_t dirty;     // expected dirty bits
    };
    // A held time blocks its own stamp alone: with modification and access time held, the change
    // time still moves. MI_STAT_NOATIME likewise stops just the access time. The local access time
    // sets ZR_ATIME_LOCAL and leaves ZR_ATIME_DIRTY clear, so it does not count as a change to
    // send.
    const Case cases[] = {
        {"all three", 0, 0, 0, ZR_AT_MTIME | ZR_AT_CTIME | ZR_AT_ATIME,
         ZR_MTIME_DIRTY | ZR_CTIME_DIRTY | ZR_ATIME_DIRTY},
        {"read-only mount", MI_OPT_RDONLY, 0, 0, ZR_AT_MTIME | ZR_AT_ATIME, 0},
        {"held times", 0, 0, ZR_MTIME_HELD | ZR_ATIME_HELD, ZR_AT_MTIME | ZR_AT_CTIME | ZR_AT_ATIME, ZR_CTIME_DIRTY},
        {"no access times", 0, MI_STAT_NOATIME, 0, ZR_AT_MTIME | ZR_AT_ATIME, ZR_MTIME_DIRTY},
        {"local access time", 0, 0, 0, ZR_AT_ATIME_LOCAL, ZR_ATIME_LOCAL},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zrnode_t *z = get(ns().Mkfile(R, "ts" + std::to_string(i++), 0644));
        mi.mi_mnt_opt = c.mnt_opt;
        mi.mi_stat_flags = c.stat_flags;
        linuxif_test_clock_set_wall(1800000000, 5);
        int changed = under(z, [&] {
            z->zr_flags2 |= c.held;
            return UpdateTimestamps(z, c.what_bits);
        });
        // UpdateTimestamps returns 1 when it stamped something, the local access time included,
        // and 0 on the read-only mount, where nothing moves.
        EXPECT_EQ(changed, c.dirty != 0);
        EXPECT_EQ(flags(z) & (ZRATTR_DIRTY | ZR_ATIME_LOCAL), c.dirty);
        if (c.dirty & ZR_MTIME_DIRTY) {
            EXPECT_EQ(attr(z).mtime.tv_sec, 1800000000u);
        }
        under(z, [&] { return z->zr_flags &= ~(ZRATTR_DIRTY | ZR_ATIME_LOCAL); });
        zrRelLock(&z->zr_rwlock);
    }
    mi.mi_mnt_opt = 0;
    mi.mi_stat_flags = 0;
}

TEST_F(NodeAttr, RenameOfAnUnsyncedNodeMovesItsName)
{
    zrnode_t *z = get(ns().Mkfile(R, "n1", 0644));
    // With zr_lsn at 0 the call leaves the node in directory R. Once zr_lsn is 5, the same call
    // replaces both the name and the directory cookie.
    UpdateNameSpace(z, 0x999, "n2");
    EXPECT_EQ(z->zr_dircookie, R);     // synced: nothing to replay
    under(z, [&] { return z->zr_lsn = 5; });
    UpdateNameSpace(z, 0x999, "n2");
    EXPECT_STREQ(z->basename, "n2");
    EXPECT_EQ(z->zr_dircookie, 0x999u);
    under(z, [&] { return z->zr_lsn = 0; });
    zrRelLock(&z->zr_rwlock);
    // For a symlink the new name goes into zr_symlink_name, a buffer of its own. The second rename
    // has to replace a buffer the first one installed, a path the plain file does not take.
    zrnode_t *l = get(ns().Mksymlink(R, "l1", "target"), VOP_FILETYPE_LNK);
    under(l, [&] { return l->zr_lsn = 5; });
    UpdateNameSpace(l, R, "l2");
    ASSERT_NE(l->zr_symlink_name, nullptr);
    EXPECT_STREQ(l->zr_symlink_name, "l2");
    UpdateNameSpace(l, R, "l3");     // the displaced buffer is freed
    EXPECT_STREQ(l->zr_symlink_name, "l3");
    zrRelLock(&l->zr_rwlock);
}

// ---------------------------------------------------------------------------
// Bulk-created nodes.

TEST_F(NodeAttr, BulkCreatedNodesGiveBackTheirInodesAndLeaveTheList)
{
    // Builds by hand the state of a bulk-created node: a reference held for the list, both flags,
    // and a place on mi_batlist counted in mi_batcount. The scan takes these apart together, so
    // leaving one out would upset the counts checked below.
    auto bulk = [&](zrnode_t *z) {
        ZrHoldZrp(z, 0, "test", __LINE__);
        set(z, 0, ZR_BULK_LISTED | ZR_BULK_INODE);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_batspinlock, &fl);
        AppendNode(&mi.mi_batlist, &z->zr_tmplink);
        mi.mi_batcount++;
        linuxif_spinunlock_irqrestore(&mi.mi_batspinlock, fl);
    };
    zrnode_t *old = get(ns().Mkfile(R, "b1", 0644));
    zrnode_t *open = get(ns().Mkfile(R, "b2", 0644));
    zrnode_t *young = nullptr;
    for (zrnode_t *z : {old, open}) {
        bulk(z);
        zrRelLock(&z->zr_rwlock);
    }
    under(open, [&] { return open->zr_opencnt = 1; });
    // Puts five seconds between the first two nodes and young, which is fetched afterwards. The
    // scan can then let old go by its age while young is still too new.
    linuxif_test_clock_advance(5000000);
    young = get(ns().Mkfile(R, "b3", 0644));
    bulk(young);
    zrRelLock(&young->zr_rwlock);
    EXPECT_EQ(ZrScanBulkList(&mi, 1, 0), ZR_OK);
    // The old node gave its inode back and, with no dirty buffers, left.
    EXPECT_EQ(flags2(old) & (ZR_BULK_LISTED | ZR_BULK_INODE | ZR_BULK_RELEASED), ZR_BULK_RELEASED);
    // The opened node keeps its inode and its place; the young one too.
    EXPECT_EQ(flags2(open) & (ZR_BULK_LISTED | ZR_BULK_INODE), ZR_BULK_LISTED | ZR_BULK_INODE);
    EXPECT_EQ(flags2(young) & (ZR_BULK_LISTED | ZR_BULK_INODE), ZR_BULK_LISTED | ZR_BULK_INODE);
    EXPECT_EQ(mi.mi_batcount, 2);
    // A shutdown scan empties the list, the open node once it is closed.
    under(open, [&] { return open->zr_opencnt = 0; });
    EXPECT_EQ(ZrScanBulkList(&mi, 0, 1), ZR_OK);
    EXPECT_EQ(mi.mi_batcount, 0);
    EXPECT_TRUE(EmptyList(&mi.mi_batlist));
    // The scans must have returned the reference taken in bulk. The one that may remain belongs to
    // the dirty list, so the expected count depends on whether the node is listed there.
    for (zrnode_t *z : {old, open, young})
        EXPECT_EQ(refs(z), dirty_listed(z) ? 1 : 0);
}

} // namespace
