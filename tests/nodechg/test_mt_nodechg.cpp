// The manager's change notices applied to a mount's node cache: node
// changes by sequence number and removal, open changes with revocation,
// the file-system and stripe-group notices, the cookie flush against the
// stand-in manager's intent/commit protocol, the continuous-modification
// push, and a change made by another client reaching this one.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <memory>
#include "client/vfs/vfsops.h"
#include "client/vfs/zrnodechg.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "libutil/zrsockio.h"
#include "sim/sim_notice.h"
#include "tests/client/nodeattr_fixture.h"

namespace {

using at::attr;
using at::flags;
using at::flags2;
using at::R;
using at::refs;
using at::set;
using at::under;

class NodeChg : public at::NodeAttr {
protected:
    void SetUp() override
    {
        at::NodeAttr::SetUp();
        linuxif_spinlock_init(&mi.mi_cm_spinlock);
        ZrBcastInit(&mi.mi_cm_bcastlock);
        InitHdr(&mi.mi_cm_nodes);
        zrInitRwlock(&mi.mi_disk_rwlock);
    }

    // A cached file of the namespace, not locked.
    zrnode_t *file(const std::string &name, uint64_t *cookie = nullptr)
    {
        uint64_t c = ns().Mkfile(R, name, 0644, 10);
        if (cookie != nullptr)
            *cookie = c;
        zrnode_t *z = get(c);
        if (z != nullptr)
            zrRelLock(&z->zr_rwlock);
        return z;
    }

    // One-way requests sent before a round trip have been received once it
    // is answered: the manager reads a connection in order.
    void barrier() { EXPECT_EQ(Exchange({}, 0, MSG_WAITREPLY).err, ZR_OK); }

    // The open returns the manager received, as (cookie, flags).
    std::vector<std::pair<uint64_t, uint16_t>> open_rets()
    {
        barrier();
        std::vector<std::pair<uint64_t, uint16_t>> out;
        for (const std::vector<uint8_t> &m : sent(VOP_OPENRET)) {
            VopOpenRetH_t q;
            EXPECT_EQ(zrfsmsg_get_body(VopOpenRetHFields, &q, m.data(), m.size(), VOP_OPENRET_H_SIZE), 0);
            out.emplace_back(q.or_cookie, q.or_flags);
        }
        return out;
    }
    std::vector<std::pair<uint64_t, uint16_t>> closes()
    {
        barrier();
        std::vector<std::pair<uint64_t, uint16_t>> out;
        for (const std::vector<uint8_t> &m : sent(VOP_CLOSE)) {
            VopCloseH_t q;
            EXPECT_EQ(zrfsmsg_get_body(VopCloseV2HFields, &q, m.data(), m.size(), VOP_CLOSE_H_SIZE), 0);
            out.emplace_back(q.file_cookie, q.flags & 0x803);     // 0x400: the size is sent
        }
        return out;
    }

    void open_change(uint64_t cookie, uint64_t seqno, uint16_t f)
    {
        std::vector<uint8_t> m = SimOpenChangeMsg(cookie, seqno, f);
        FsmOpenChange(fc, m.data(), static_cast<uint32_t>(m.size()));
    }
};

VopGetattrV4D_t newer(const VopGetattrV4D_t &a, uint64_t bump)
{
    VopGetattrV4D_t n = a;
    n.seqno = a.seqno + bump;
    return n;
}

// ---------------------------------------------------------------------------
// Node changes.

// A notice older than one of the same kind already applied is dropped; one
// of another kind, or newer, is applied; an uncached cookie is left alone.
TEST_F(NodeChg, NodeChangesApplyByNoticeSequence)
{
    zrnode_t *z = file("seq");
    VopGetattrV4D_t a = attr(z);
    struct Step {
        const char *what;
        uint64_t seqno;
        uint16_t mask;
        uint64_t size;
        uint64_t want_size;
    } steps[] = {
        {"newer", 10, VM_SIZE, 100, 100},
        {"older, same mask", 5, VM_SIZE, 50, 100},
        {"older, other mask", 5, VM_SIZE | VM_MODE, 60, 60},
        {"newer again", 11, VM_SIZE, 70, 70},
    };
    uint64_t bump = 1;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        VopGetattrV4D_t n = newer(a, bump++);
        n.size = s.size;
        FsmNodeChange(fc, z->zr_cookie, s.seqno, s.mask, &n, nullptr, 0);
        EXPECT_EQ(attr(z).size, s.want_size);
    }
    EXPECT_EQ(under(z, [&] { return z->zr_seqno; }), 11u);
    VopGetattrV4D_t n = newer(a, 100);
    FsmNodeChange(fc, z->zr_cookie + 0x400000, 1, VM_SIZE, &n, nullptr, 0);
    EXPECT_EQ(refs(z), 0);
}

// A removal leaves the node dying on the dead list, at the highest
// sequence; an open file goes on the dirty list so the sync pass closes it.
TEST_F(NodeChg, RemovalNoticeBuriesTheNode)
{
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "idle");
        zrnode_t *z = file(open ? "ro" : "ri");
        if (open)
            under(z, [&] { return z->zr_opencnt = 1; });
        VopGetattrV4D_t n = newer(attr(z), 1);
        n.nchildren = 0;
        FsmNodeChange(fc, z->zr_cookie, 3, VM_NCHILDREN, &n, nullptr, 0);
        EXPECT_TRUE(flags(z) & ZR_DYING);
        EXPECT_TRUE(dead_listed(z));
        EXPECT_EQ(under(z, [&] { return z->zr_seqno; }), ~0ull);
        EXPECT_EQ(dirty_listed(z), open);
        under(z, [&] { return z->zr_opencnt = 0; });
    }
}

// A removal notice older than the attributes cached (a reply to this host's
// own request came first) only marks them stale: the node is not dying and
// stays off the dead list, whose purge pass takes dying nodes only.
TEST_F(NodeChg, OlderRemovalNoticeLeavesTheNodeLive)
{
    zrnode_t *z = file("late");
    VopGetattrV4D_t cached = newer(attr(z), 5);
    FsmNodeChange(fc, z->zr_cookie, 4, VM_SIZE, &cached, nullptr, 0);
    VopGetattrV4D_t n = newer(attr(z), 0);
    n.seqno = cached.seqno - 1;
    n.nchildren = 0;
    FsmNodeChange(fc, z->zr_cookie, 5, VM_NCHILDREN, &n, nullptr, 0);
    EXPECT_FALSE(flags(z) & (ZR_DEAD | ZR_DYING));
    EXPECT_FALSE(dead_listed(z));
    EXPECT_TRUE(under(z, [&] { return (z->zr_flags2 & ZR_ATTRS_STALE) != 0; })) << "asked again at its next use";
    PurgeZrnode(&mi, 2);
    EXPECT_EQ(attr(z).nchildren, 1u);
}

// ---------------------------------------------------------------------------
// Open changes and revocation.

TEST_F(NodeChg, OpenChangesAndRevocation)
{
    struct Case {
        const char *what;
        uint32_t flags2;
        int32_t opencnt;
        uint64_t seqno;              // the node's open sequence is 10
        uint16_t notice;
        int want_ret;                // flags of the open return, -1 none
        int want_close;              // flags of the close, -1 none
        uint32_t want_shared;        // ZR_SHARED / ZR_SHARED_WRITE after
        uint32_t want_flags2_clear;  // bits of zr_flags2 gone after
    };
    const uint32_t WO = ZR_FSM_OPEN | ZR_WRITE_OPEN, RO = ZR_FSM_OPEN | ZR_READ_OPEN;
    const Case cases[] = {
        {"older sharing state", 0, 0, 5, OPENCHG_SHARED, -1, -1, 0, 0},
        {"newer sharing state", 0, 0, 11, OPENCHG_SHARED, -1, -1, ZR_SHARED, 0},
        {"older, another writer", 0, 0, 5, OPENCHG_SHARED | OPENCHG_SHARED_WRITE, -1, -1,
         ZR_SHARED | ZR_SHARED_WRITE, 0},
        {"revoke, not open", 0, 0, 5, OPENCHG_REVOKE, OPENCHG_REVOKE, -1, 0, 0},
        {"revoke, write open here", WO | ZR_CLOSE_TRUNC, 1, 11, OPENCHG_REVOKE, WRITE_ACCESS, -1, ZR_SHARED_WRITE,
         ZR_CLOSE_TRUNC},
        {"revoke, read open here", RO, 1, 11, OPENCHG_REVOKE, READ_ACCESS, -1, ZR_SHARED, 0},
        {"revoke, write open only at the manager", WO | ZR_CLOSE_TRUNC, 0, 11, OPENCHG_REVOKE, -1, 0x801, 0,
         ZR_FSM_OPEN_MASK | ZR_CLOSE_TRUNC},
        // The close's answer carries the sharing state from then on.
        {"idle open at the manager closes", RO, 0, 11, OPENCHG_SHARED, -1, 0x2, 0, ZR_FSM_OPEN_MASK},
        {"flush", RO, 1, 5, OPENCHG_FLUSH, OPENCHG_FLUSH, -1, 0, 0},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zrnode_t *z = file("oc" + std::to_string(i++));
        under(z, [&] {
            z->zr_open_seqno = 10;
            z->zr_flags2 |= c.flags2;
            return z->zr_opencnt = c.opencnt;
        });
        size_t rets = open_rets().size(), cls = closes().size();
        open_change(z->zr_cookie, c.seqno, c.notice);
        auto r = open_rets();
        auto k = closes();
        if (c.want_ret < 0) {
            EXPECT_EQ(r.size(), rets);
        } else {
            ASSERT_EQ(r.size(), rets + 1);
            EXPECT_EQ(r.back(), std::make_pair(z->zr_cookie, static_cast<uint16_t>(c.want_ret)));
        }
        if (c.want_close < 0) {
            EXPECT_EQ(k.size(), cls);
        } else {
            ASSERT_EQ(k.size(), cls + 1);
            EXPECT_EQ(k.back(), std::make_pair(z->zr_cookie, static_cast<uint16_t>(c.want_close)));
        }
        EXPECT_EQ(flags(z) & (ZR_SHARED | ZR_SHARED_WRITE), c.want_shared);
        EXPECT_EQ(flags2(z) & c.want_flags2_clear, 0u);
        EXPECT_EQ(refs(z), dirty_listed(z) ? 1 : 0);     // the dirty list's hold only
        under(z, [&] {
            z->zr_flags2 &= ~ZR_FSM_OPEN_MASK;
            return z->zr_opencnt = 0;
        });
    }
    // A revoke for a file this client does not cache is still answered.
    size_t rets = open_rets().size();
    open_change(0x777000, 1, OPENCHG_REVOKE);
    ASSERT_EQ(open_rets().size(), rets + 1);
    EXPECT_EQ(open_rets().back(), std::make_pair(uint64_t{0x777000}, uint16_t{OPENCHG_REVOKE}));
}

// Resending on ZR_EAGAIN backs off and stops once the connection is shut
// down.
TEST_F(NodeChg, SendingAgainBacksOffAndStopsAtShutdown)
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    struct Arg {
        int calls = 0;
        int limit;
        FsmConnection_t *fc;
        std::vector<uint64_t> at;
    };
    auto send = [](void *p) {
        auto *a = static_cast<Arg *>(p);
        a->at.push_back(zr_getmicrotime());
        if (++a->calls == a->limit) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&a->fc->fc_spinlock, &fl);
            a->fc->fc_flags |= FC_ZRFS_SHUTDOWN;
            linuxif_spinunlock_irqrestore(&a->fc->fc_spinlock, fl);
        }
        return ZR_EAGAIN;
    };
    Arg a;
    a.limit = 14;
    a.fc = fc;
    EXPECT_EQ(ZrSendWhileAgain(fc, send, &a), ZR_EAGAIN);
    EXPECT_EQ(a.calls, 14);
    SetFlags(0, FC_ZRFS_SHUTDOWN);
    // Pauses double from 1 ms and stay at 1 s.
    for (size_t k = 1; k < a.at.size(); k++) {
        uint64_t want = std::min<uint64_t>(1000ull << (k - 1), 1000000);
        EXPECT_GE(a.at[k] - a.at[k - 1], want) << k;
    }
    Arg once;
    once.limit = 1000;
    once.fc = fc;
    EXPECT_EQ(ZrSendWhileAgain(fc, [](void *p) {
                  static_cast<Arg *>(p)->calls++;
                  return ZR_OK;
              }, &once),
              ZR_OK);
    EXPECT_EQ(once.calls, 1);
}

// The manager's own revoke reaches the node through the connection.
TEST_F(NodeChg, PushedRevokeIsAnswered)
{
    zrnode_t *z = file("pushed");
    ASSERT_TRUE(mgr.Push(SimOpenChangeMsg(z->zr_cookie, 1, OPENCHG_REVOKE)));
    ASSERT_TRUE(wait_until([&] { return open_rets().size() == 1; }, kWaitBound, "the open return"));
    EXPECT_EQ(open_rets()[0], std::make_pair(z->zr_cookie, uint16_t{OPENCHG_REVOKE}));
}

// ---------------------------------------------------------------------------
// File-system and stripe-group notices.

TEST_F(NodeChg, FileSystemAndStripeGroupNotices)
{
    std::vector<uint8_t> m = SimFsChangeMsg(0x10005);
    FsmFsTokenChange(fc, m.data(), static_cast<uint32_t>(m.size()));
    EXPECT_EQ(mi.mi_attr.fs_eventset, 0x10005u);

    PartInfo_t groups[2] = {};
    PartInfo_t *tab[2] = {&groups[0], &groups[1]};
    groups[0].pi_status = 0x1;
    mi.mi_ptab = tab;
    mi.mi_npgroups = 2;
    struct Case {
        uint32_t partition, flags;
        const char *log;
        uint32_t want0, want1;     // pi_fsmflags of the groups after
    } cases[] = {
        {0, 0x103, "Stripe group 0 now realtime.", 0x103, 0},
        {0, 0x3, "Stripe group 0 no longer realtime.", 0x3, 0},
        {1, 0x100, nullptr, 0x3, 0},      // not on line
        {2, 0x100, "FsmPartTokenChange partition 2 exceeds 2", 0x3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.partition);
        kt::clear_log();
        TokenPartChgD_t p = {c.partition, c.flags, 7, 0, 2, 0};
        m = SimPartChangeMsg(p);
        FsmPartTokenChange(fc, m.data(), static_cast<uint32_t>(m.size()));
        if (c.log != nullptr) {
            EXPECT_EQ(kt::count_log(c.log), 1);
        }
        EXPECT_EQ(groups[0].pi_fsmflags, c.want0);
        EXPECT_EQ(groups[1].pi_fsmflags, c.want1);
    }
    EXPECT_EQ(groups[0].pi_device_flags, 7u);
    EXPECT_EQ(groups[0].pi_multi_path_method, 2u);
    mi.mi_ptab = nullptr;
    mi.mi_npgroups = 0;
}

// ---------------------------------------------------------------------------
// Cookie flush.

// A cookie used again between the intent and the commit is left out of the
// commit: the manager keeps it and releases the others.
TEST_F(NodeChg, CookieUsedAgainBetweenIntentAndCommitIsKept)
{
    const ZrCookie_t a = 0x400 * 7 + 9, b = 0x400 * 8 + 9;     // one bucket
    for (ZrCookie_t c : {a, b}) {
        zrnode_t *z = nullptr;
        uint32_t lm = WRITE_ACCESS;
        ASSERT_EQ(GetZrnode(&mi, c, 1, R, VOP_FILETYPE_REG, 0, &z, &lm, ZRLK_LOCKNODE, nullptr, nullptr), ZR_OK);
        zrRelLock(&z->zr_rwlock);
        ASSERT_EQ(RemoveZrpEntries(z, ZRRM_NOFLUSH, LOCK_FREE, LOCK_FREE, 0), ZR_OK);
    }
    mgr.HoldReplies(true);
    PurgeZrnode(&mi, 2);
    ASSERT_TRUE(wait_until([&] { return mgr.Held() == 1; }, kWaitBound, "the intent"));
    // A notice being applied holds the commit back.
    ASSERT_EQ(zrAcqReadLock(&fc->fc_node_chg_lock, 0), ZR_OK);
    mgr.HoldReplies(false);
    ASSERT_EQ(mgr.ReleaseHeld(), 1u);
    ScanFlushList(ZrHashOf(&mi, a), a);
    zrRelLock(&fc->fc_node_chg_lock);
    ASSERT_TRUE(wait_until([&] { return mgr.Fixtures().flush.commits == 1; }, kWaitBound, "the commit"));
    SimFlushState st = mgr.Fixtures().flush;
    EXPECT_EQ(st.released, std::vector<uint64_t>{b});
    EXPECT_EQ(st.kept, std::vector<uint64_t>{a});
}

// ---------------------------------------------------------------------------
// Continuous-modification push.

class ContMod : public NodeChg {
protected:
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<bool> ended{false};
    struct Arg {
        MountInfo_t *mi;
        std::atomic<linuxif_task *> *task;
        std::atomic<bool> *ended;
    } arg{&mi, &task, &ended};

    void start()
    {
        ASSERT_GT(linuxif_kernel_thread(
                      [](void *p) {
                          auto *a = static_cast<Arg *>(p);
                          a->task->store(linuxif_current());
                          ZrContModPushThread(a->mi);
                          a->ended->store(true);
                          return 0;
                      },
                      &arg, 0, "cmtest"),
                  0);
        ASSERT_TRUE(wait_until([&] { return state() == 1; }, kWaitBound, "the push thread"));
    }
    template <typename F> auto under_cm(F f)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_cm_spinlock, &fl);
        auto r = f();
        linuxif_spinunlock_irqrestore(&mi.mi_cm_spinlock, fl);
        return r;
    }
    int state()
    {
        return under_cm([&] { return mi.mi_cm_threadstate; });
    }
    bool timed_sleep() { return task.load() != nullptr && linuxif_test_in_timed_sleep(task.load()); }
};

// A modified file is told to the manager once its pending time has passed;
// one not modified only leaves the queue; the queue's reference goes back.
TEST_F(ContMod, ModifiedFileIsToldOnceItsTimeHasPassed)
{
    start();
    zrnode_t *mod = file("cm1");
    zrnode_t *quiet = file("cm2");
    set(mod, 0, ZR_CLOSE_TRUNC);
    EXPECT_EQ(ZrContModQueue(mod), 1);
    EXPECT_EQ(ZrContModQueue(mod), 0);      // already queued
    EXPECT_EQ(ZrContModQueue(quiet), 1);
    EXPECT_EQ(refs(mod), 1);
    ASSERT_TRUE(wait_until([&] { return timed_sleep(); }, kWaitBound, "the wait for the first deadline"));
    EXPECT_TRUE(sent(VOP_CONTMOD).empty());
    linuxif_test_clock_advance(uint64_t{ZrContModPendTime} * 1000);
    ASSERT_TRUE(wait_until([&] { return refs(mod) == 0 && refs(quiet) == 0; }, kWaitBound, "the push"));
    barrier();
    auto m = sent(VOP_CONTMOD);
    ASSERT_EQ(m.size(), 1u);
    VopCookieH_t q;
    ASSERT_EQ(zrfsmsg_get_body(VopCookieHFields, &q, m[0].data(), m[0].size(), VOP_COOKIE_H_SIZE), 0);
    EXPECT_EQ(q.file_cookie, mod->zr_cookie);
    EXPECT_EQ(flags2(mod) & ZR_CLOSE_TRUNC, 0u);
    EXPECT_EQ(under(mod, [&] { return mod->zr_flags3; }) & (ZR3_CM_QUEUED | ZR3_CM_NOTIFYING), 0u);
    ZrContModPushStop(&mi);
    EXPECT_EQ(state(), 3);
    ASSERT_TRUE(wait_until([&] { return ended.load(); }, kWaitBound, "the thread's end"));
    kt::clear_log();
    ZrContModPushStop(&mi);
    EXPECT_EQ(kt::count_log("already stopped"), 1);
}

// A write moves a queued node behind the others with a new deadline; nodes
// still queued at the stop give their references back.
TEST_F(ContMod, WriteMovesTheDeadlineAndStopReleasesTheQueue)
{
    start();
    zrnode_t *a = file("cw1");
    zrnode_t *b = file("cw2");
    ASSERT_EQ(ZrContModQueue(a), 1);
    ASSERT_EQ(ZrContModQueue(b), 1);
    ASSERT_TRUE(wait_until([&] { return timed_sleep(); }, kWaitBound, "the push thread's wait"));
    uint64_t before = under(a, [&] { return a->zr_cm_timeout; });
    linuxif_test_clock_advance(1000);
    ZrContModDidWrite(a);
    under_cm([&] {
        EXPECT_EQ(mi.mi_cm_nodes.h_first->n_data, b);
        return 0;
    });
    EXPECT_GT(under(a, [&] { return a->zr_cm_timeout; }), before);
    ZrContModPushStop(&mi);
    EXPECT_EQ(refs(a), 0);
    EXPECT_EQ(refs(b), 0);
    EXPECT_TRUE(under_cm([&] { return EmptyList(&mi.mi_cm_nodes); }));
}

// ---------------------------------------------------------------------------
// Two clients.

// A client's set-attribute request giving a node a new size, framed.
std::pair<std::vector<uint8_t>, zrfsmsg_t> size_request(uint64_t cookie, uint64_t size)
{
    VopSetattrV2H_t q = {};
    q.file_cookie = cookie;
    q.valid_mask = 0x8;
    q.size = size;
    std::vector<uint8_t> m(VOP_SETATTR_H_SIZE);
    zrfsmsg_t h = {};
    h.length = VOP_SETATTR_H_SIZE;
    h.msgclass = MSGCLASS_FSM;
    h.type = FSM_MSGTYPE_VOP;
    h.subtype = VOP_SETATTR;
    h.msg_cookie = 77;
    EXPECT_EQ(zrfsmsg_encode(&h, m.data(), m.size()), ZRFSMSG_OK);
    EXPECT_EQ(zrfsmsg_put_body(VopSetattrV2HFields, q, m.data(), m.size(), VOP_SETATTR_H_SIZE), 0);
    return {m, h};
}

// Another client of the same manager changes a file this mount caches: the
// manager's notice brings the new attributes into the cache.
TEST_F(NodeChg, ChangeByAnotherClientReachesTheCache)
{
    uint64_t f = 0;
    zrnode_t *z = file("shared", &f);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(mgr.Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    std::vector<uint8_t> m = size_request(f, 4096).first;
    ASSERT_EQ(ZrSendAll(fd, m.data(), m.size(), ZR_NO_DEADLINE), 0);
    uint8_t hdr[ZRFSMSG_HDR_SIZE];
    ASSERT_EQ(ZrRecvExact(fd, hdr, sizeof hdr, 0, ZR_NO_DEADLINE), static_cast<ssize_t>(sizeof hdr));
    ASSERT_TRUE(wait_until([&] { return attr(z).size == 4096; }, kWaitBound, "the node-change notice"));
    close(fd);
}

// The stand-in tells the other clients what a request changed once it has
// answered it; meanwhile another connection's request may run. Neither
// that request nor its own notice round may take or drop the first one's
// change (a lost notice leaves the other clients' caches stale).
TEST(StandinNotices, AChangeWaitsForItsOwnConnectionsNotice)
{
    SimNamespace ns;
    uint64_t f = ns.Mkfile(SimNamespace::kRoot, "shared", 0644, 10);
    auto [set, hs] = size_request(f, 4096);
    constexpr int A = 11, B = 12;
    ASSERT_FALSE(ns.Answer(set, hs, A).empty());
    // B's request and B's notice round come before A's.
    uint64_t g = ns.Mkfile(SimNamespace::kRoot, "other", 0644, 10);
    auto [set2, hs2] = size_request(g, 8192);
    ASSERT_FALSE(ns.Answer(set2, hs2, B).empty());
    std::vector<SimNamespace::Change> b = ns.TakeChanges(B);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].cookie, g);
    std::vector<SimNamespace::Change> a = ns.TakeChanges(A);
    ASSERT_EQ(a.size(), 1u) << "A's change was taken or dropped by B's turn";
    EXPECT_EQ(a[0].cookie, f);
    EXPECT_EQ(a[0].attr.size, 4096u);
    EXPECT_TRUE(ns.TakeChanges(A).empty());
}

} // namespace
