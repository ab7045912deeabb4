// The request engine against the stand-in manager: round trips and cookies,
// many requesters at once, the time-out and retry rules on soft and hard
// mounts, waiting for the connection, busy answers, each scripted fault
// ending in a clean error (no reconnect code here), signals, a requester
// leaving while its reply is read, unsolicited messages and sends from a
// deep stack.
#include "tests/client/engine_fixture.h"

#include <mutex>
#include <string>

// The handlers of the manager's notices, as test doubles.
namespace {
std::mutex g_mu;
struct NodeCall {
    ZrCookie_t cookie;
    uint64_t seqno;
    uint16_t mask;
    VopGetattrV4D_t attrs;
    bool has_event;
    std::string name;
    int stale;
};
std::vector<NodeCall> g_nodes;
std::vector<std::pair<std::string, uint32_t>> g_notices;   // handler, length
std::vector<Brlop_asyncRD_t> g_grants;

void note(const char *what, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_notices.emplace_back(what, len);
}
size_t notices()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_notices.size() + g_nodes.size() + g_grants.size();
}
} // namespace

void FsmPartTokenChange(FsmConnection_t *, const uint8_t *, uint32_t len) { note("part", len); }
void FsmOpenChange(FsmConnection_t *, const uint8_t *, uint32_t len) { note("open", len); }
void FsmFsTokenChange(FsmConnection_t *, const uint8_t *, uint32_t len) { note("fs", len); }
void FsmNodeChange(FsmConnection_t *, ZrCookie_t cookie, uint64_t seqno, uint16_t mask, VopGetattrV4D_t *attrs,
                   DirNotifyEventD_t *ev, int stale)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_nodes.push_back({cookie, seqno, mask, *attrs, ev != nullptr,
                       ev ? std::string(ev->dn_objname, ev->dn_namelen) : std::string(), stale});
}
ZrError_t BrlFsm_Callback(FsmConnection_t *, uint64_t inodenum, uint32_t flags, uint32_t type, uint64_t start,
                          uint64_t end, uint64_t pid)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_grants.push_back({inodenum, flags, type, start, end, pid, 0});
    return ZR_OK;
}

namespace {

using et::Engine;
using et::kCode;

std::vector<uint8_t> tag(uint32_t n, size_t len = 16)
{
    std::vector<uint8_t> b(len);
    for (size_t i = 0; i < len; i++)
        b[i] = static_cast<uint8_t>(n * 31 + i);
    return b;
}

// A reply's body (behind the header).
std::vector<uint8_t> body(const et::Result &r)
{
    return r.reply.size() > 24 ? std::vector<uint8_t>(r.reply.begin() + 24, r.reply.end()) : std::vector<uint8_t>();
}

class EngineTest : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        std::lock_guard<std::mutex> g(g_mu);
        g_nodes.clear();
        g_notices.clear();
        g_grants.clear();
    }
};

// The cookie goes out in the host's byte order of the connection's counter
// and the reply is matched on it; header-only requests get bare headers.
TEST_F(EngineTest, RoundTripsCarryAscendingCookies)
{
    et::Result a = Exchange({}, 0, MSG_WAITREPLY);
    ASSERT_EQ(a.err, ZR_OK);
    EXPECT_EQ(a.status, ZR_OK);
    EXPECT_EQ(a.reply.size(), 24u);
    EXPECT_EQ(a.flags & (MSG_REQBUSY | MSG_REPLYBUSY), 0u);
    et::Result b = Exchange(tag(7, 100), 100, MSG_WAITREPLY);
    ASSERT_EQ(b.err, ZR_OK);
    EXPECT_EQ(body(b), tag(7, 100));

    std::vector<SimMsg> got = mgr.Messages();
    ASSERT_EQ(got.size(), 2u);
    for (uint64_t i = 0; i < 2; i++) {
        uint8_t want[8];
        memcpy(want, &i, 8);
        EXPECT_EQ(std::vector<uint8_t>(got[i].bytes.begin() + 16, got[i].bytes.begin() + 24),
                  std::vector<uint8_t>(want, want + 8));
    }
    zrfsmsg_t h;
    ASSERT_EQ(zrfsmsg_decode(a.reply.data(), a.reply.size(), &h), ZRFSMSG_OK);
    EXPECT_EQ(h.type, et::kType);
    EXPECT_TRUE(h.flags & ZRFSMSG_FLAG_REPLY);
    EXPECT_EQ(Locked([&] { return fc->fc_replycnt; }), 0u);
}

// Many requesters at once; the manager answers them newest first, and each
// gets its own reply.
TEST_F(EngineTest, RepliesInAnyOrderReachTheirRequesters)
{
    constexpr int kN = 24;
    mgr.HoldReplies(true);
    std::vector<Async> calls(kN);
    for (int i = 0; i < kN; i++)
        Start(calls[i], tag(i), 16, MSG_WAITREPLY);
    ASSERT_TRUE(wait_until([&] { return mgr.Held() == kN; }, kWaitBound, "all requests at the manager"));
    EXPECT_EQ(mgr.ReleaseHeld(true), size_t{kN});
    for (int i = 0; i < kN; i++) {
        calls[i].Join();
        EXPECT_EQ(calls[i].r.err, ZR_OK);
        EXPECT_EQ(body(calls[i].r), tag(i)) << i;
    }
    mgr.HoldReplies(false);
    EXPECT_GE(Locked([&] { return fc->fc_maxreplycnt; }), 2u);
    EXPECT_EQ(Locked([&] { return fc->fc_replycnt; }), 0u);
    // Threads sending at once never interleave their messages.
    for (const SimMsg &m : mgr.Messages())
        EXPECT_EQ(m.bytes.size(), 40u);
}

// Each wait period without the reply, on a silent manager, under the
// injected clock: soft mounts end after their retry count, no-retry after
// one period, heartbeats with 30, the connect request with 35 even on a
// hard mount.
TEST_F(EngineTest, TimeOutRulesOnASilentManager)
{
    struct Row {
        bool hard;
        uint32_t retrans;
        uint32_t flags;
        ZrError_t want;
        uint64_t periods;
    } rows[] = {
        {false, 2, MSG_WAITREPLY, ZR_ETIME, 3},
        {false, 0, MSG_WAITREPLY, ZR_ETIME, 1},
        {false, 2, MSG_WAITREPLY | MSG_NORETRY, ZR_ETIME, 1},
        {true, 2, MSG_WAITREPLY | MSG_HEARTBEAT, ZR_EHOSTUNREACH, 3},
        {true, 2, MSG_WAITREPLY | MSG_CONNECT, ZR_ECONNREFUSED, 5},
        {false, 2, MSG_WAITREPLY | MSG_HEARTBEAT | MSG_NORETRY, ZR_EHOSTUNREACH, 1},
    };
    mgr.AddRule(kCode, SIM_DROP);
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    uint32_t timeouts = 0;
    for (const Row &r : rows) {
        SetFlags(r.hard ? FC_HARD : FC_SOFT, r.hard ? FC_SOFT : FC_HARD);
        Locked([&] { return fc->fc_retrans = r.retrans; });
        uint64_t t0 = linuxif_monotonic_us();
        et::Result res = Exchange({}, 0, r.flags);
        EXPECT_EQ(res.err, r.want) << r.flags;
        EXPECT_EQ((linuxif_monotonic_us() - t0) / Period(), r.periods) << r.flags;
        if (r.want == ZR_ETIME && !(r.flags & MSG_NORETRY))
            timeouts++;
    }
    EXPECT_EQ(Locked([&] { return fc->fc_msg_timeouts; }), timeouts);
    // The first counted period warns that the manager is not accessible;
    // that warning, and the soft mount's, are written at most once an hour.
    EXPECT_EQ(kt::count_log("fs 'qvfs1': FSS on host 127.0.0.1 not currently accessible (possibly stopped "
                            "administratively). Thread"),
              1);
    EXPECT_EQ(kt::count_log("File system mounted soft so timeout errors may be returned"), 0);
    // Once per request that counted a period (a no-retry request counts none).
    EXPECT_EQ(kt::count_log("FSS on host 127.0.0.1 not responding for thread"), 4);
}

// A hard mount keeps waiting however long the manager stays silent, and
// takes the reply when it finally comes.
TEST_F(EngineTest, HardMountWaitsWithoutLimit)
{
    SetFlags(FC_HARD, FC_SOFT);
    mgr.HoldReplies(true);
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    uint64_t t0 = linuxif_monotonic_us();
    Async a;
    Start(a, tag(1), 16, MSG_WAITREPLY);
    ASSERT_TRUE(wait_until([&] { return mgr.Held() == 1 && linuxif_monotonic_us() - t0 > 50 * Period(); },
                           kWaitBound, "fifty silent periods"));
    EXPECT_FALSE(a.done.load());
    ASSERT_EQ(mgr.ReleaseHeld(), 1u);
    a.Join();
    EXPECT_EQ(a.r.err, ZR_OK);
    EXPECT_EQ(body(a.r), tag(1));
}

// A manager that keeps sending keep-alives is alive: the request's silent
// periods are not counted, and each keep-alive is answered and raises the
// mount's synced position (never lowers it).
TEST_F(EngineTest, KeepAlivesKeepASoftRequestWaiting)
{
    // The peer's last word is kept in whole seconds: a period of two
    // seconds with a keep-alive every half second always finds it recent.
    Locked([&] {
        fc->fc_timeoutus = 2000000;
        return fc->fc_retrans = 1;
    });
    mgr.HoldReplies(true);
    Async a;
    Start(a, tag(2), 16, MSG_WAITREPLY);
    ASSERT_TRUE(wait_until([&] { return Waiting() == 1; }, kWaitBound, "the requester asleep"));
    uint64_t quarter = Period() / 4;
    uint64_t lsns[] = {10, 40, 30, 41, 20, 50, 50, 7, 60, 61, 5, 62, 63, 1, 64, 70};
    for (size_t i = 0; i < sizeof lsns / sizeof lsns[0]; i++) {
        ClientHBH_t hb = {lsns[i]};
        ASSERT_TRUE(mgr.Push(et::message(FSM_MSGTYPE_KEEPALIVE, 0, 0, CLIENT_HB_SIZE, ClientHBHFields, hb)));
        ASSERT_TRUE(wait_until([&] { return Received(FSM_MSGTYPE_KEEPALIVE) == i + 1; },
                               kWaitBound, "the keep-alive answer"));
        // One answer at a time per mount: a keep-alive that comes while the
        // last answer is still being sent is not answered again.
        ASSERT_TRUE(wait_until([&] { return !AnswerInFlight(); }, kWaitBound, "the answer's end"));
        linuxif_test_clock_advance(quarter);
    }
    // Four periods, twice the soft limit, passed.
    EXPECT_FALSE(a.done.load());
    EXPECT_EQ(kt::count_log("not responding"), 0);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi.mi_dirtylock, &fl);
    EXPECT_EQ(mi.mi_attr.last_lsn_synced, 70u);
    linuxif_spinunlock_irqrestore(&mi.mi_dirtylock, fl);
    ASSERT_EQ(mgr.ReleaseHeld(), 1u);
    a.Join();
    EXPECT_EQ(a.r.err, ZR_OK);
    // A bare keep-alive is answered too.
    ASSERT_TRUE(wait_until([&] { return !AnswerInFlight(); }, kWaitBound, "the answer's end"));
    ASSERT_TRUE(mgr.Push(et::bare(FSM_MSGTYPE_KEEPALIVE, 0, 0, 24)));
    ASSERT_TRUE(wait_until([&] { return Received(FSM_MSGTYPE_KEEPALIVE) == 17; },
                           kWaitBound, "the bare keep-alive's answer"));
}

// A request issued while the handshake is not done waits for the
// connection: soft mounts give up after their retry count, no-retry and
// heartbeat requests at once; reconnect messages need only the socket.
TEST_F(EngineTest, RequestsWaitForTheConnection)
{
    SetFlags(0, FC_CONNECTED);
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    Locked([&] { return fc->fc_retrans = 1; });
    struct Row {
        uint32_t flags;
        ZrError_t want;
        uint64_t periods;
    } rows[] = {
        {MSG_WAITREPLY, ZR_ETIME, 2},
        {MSG_WAITREPLY | MSG_NORETRY, ZR_ETIME, 0},
        {MSG_NOREPLY | MSG_HEARTBEAT, ZR_ENETUNREACH, 0},
    };
    for (const Row &r : rows) {
        uint64_t t0 = linuxif_monotonic_us();
        EXPECT_EQ(Exchange({}, 0, r.flags).err, r.want) << r.flags;
        EXPECT_EQ((linuxif_monotonic_us() - t0) / Period(), r.periods) << r.flags;
    }
    linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    EXPECT_EQ(Exchange({}, 0, MSG_WAITREPLY | MSG_RECON).err, ZR_OK);
}

// On a hard mount the request waits until the connection is back, then asks
// to be sent again (ZR_EAGAIN); an unmount of everything ends it with
// ZR_EACCES, a shutdown with ZR_ENOTCONN.
TEST_F(EngineTest, HardMountWaitsForTheConnectionThenRetries)
{
    SetFlags(FC_HARD, FC_SOFT | FC_CONNECTED);
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    auto wake = [&](uint64_t set) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        fc->fc_flags |= set;
        ZrBcastRelease(&fc->fc_reconwait);
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    };
    auto global = [](uint32_t set, uint32_t clear) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_flags = (FsList.fi_flags | set) & ~clear;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    };
    struct Row {
        std::function<void()> end;
        ZrError_t want;
    } rows[] = {
        {[&] { wake(FC_CONNECTED); }, ZR_EAGAIN},
        {[&] { global(FI_UNMOUNTALL, 0); }, ZR_EACCES},
        {[&] { wake(FC_ZRFS_SHUTDOWN); }, ZR_ENOTCONN},
    };
    for (Row &r : rows) {
        SetFlags(0, FC_CONNECTED);
        uint64_t t0 = linuxif_monotonic_us();
        Async a;
        Start(a, {}, 0, MSG_WAITREPLY);
        ASSERT_TRUE(wait_until([&] { return linuxif_monotonic_us() - t0 > 10 * Period(); }, kWaitBound, "ten periods"));
        EXPECT_FALSE(a.done.load());
        r.end();
        a.Join();
        EXPECT_EQ(a.r.err, r.want);
        global(0, FI_UNMOUNTALL);
    }
}

// A busy manager is waited for and asked again until it answers.
TEST_F(EngineTest, BusyAnswersAreWaitedOutAndSentAgain)
{
    mgr.AddRule(kCode, SIM_BUSY, 3);
    uint64_t t0 = linuxif_monotonic_us();
    int sends = 0;
    et::Result r;
    for (;;) {
        r = Exchange(tag(3), 16, MSG_WAITREPLY);
        sends++;
        ASSERT_EQ(r.err, ZR_OK);
        if (r.status != ZR_EBUSY)
            break;
        // The pause passes at once; the exchanges wait for real replies.
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        ASSERT_EQ(FsmBusyWait(2000000), ZR_EAGAIN);
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    }
    EXPECT_EQ(r.status, ZR_OK);
    EXPECT_EQ(body(r), tag(3));
    EXPECT_EQ(sends, 4);
    EXPECT_EQ(Received(et::kType), 4u);
    EXPECT_EQ(linuxif_monotonic_us() - t0, 3u * 2000000u);
    linuxif_test_raise_signal(linuxif_current());
    EXPECT_EQ(FsmBusyWait(2000000), ZR_EINTR);
    linuxif_test_clear_signal(linuxif_current());
}

// Faults that leave the stream readable: the request gets a clean answer
// and the connection goes on.
TEST_F(EngineTest, RecoverableFaultsKeepTheConnection)
{
    struct Row {
        SimAction action;
        uint32_t flags;
        ZrError_t want;
    } rows[] = {
        {SIM_DUPLICATE, MSG_WAITREPLY, ZR_OK},
        {SIM_OVERSIZE, MSG_WAITREPLY, ZR_E2BIG},
        {SIM_OVERSIZE, MSG_WAITREPLY | MSG_TRUNCOK, ZR_OK},
        {SIM_WRONG_COOKIE, MSG_WAITREPLY | MSG_NORETRY, ZR_ETIME},
        {SIM_DELAY, MSG_WAITREPLY, ZR_OK},
    };
    for (const Row &r : rows) {
        mgr.AddRule(kCode, r.action, 1, r.action == SIM_DELAY ? 5 : 0);
        mgr.HoldReplies(true);
        Async a;
        Start(a, tag(4), 16, r.flags);
        // Asleep with its deadline fixed, or a clock moved too early is lost.
        ASSERT_TRUE(wait_until(
            [&] {
                linuxif_task *t = a.task.load();
                return Waiting() == 1 && mgr.Held() == 1 && t != nullptr && linuxif_test_in_timed_sleep(t);
            },
            kWaitBound, "the requester asleep"));
        mgr.HoldReplies(false);
        ASSERT_EQ(mgr.ReleaseHeld(), 1u);
        if (r.want == ZR_ETIME)
            linuxif_test_clock_advance(Period());
        a.Join();
        EXPECT_EQ(a.r.err, r.want) << r.action;
        if (r.want == ZR_OK) {
            EXPECT_EQ(body(a.r), tag(4)) << r.action;
        }
        EXPECT_EQ(Exchange(tag(5), 16, MSG_WAITREPLY).err, ZR_OK) << r.action;
    }
    EXPECT_TRUE(Flags() & FC_SOCKIN_RUNNING);
}

// Faults that leave the stream unreadable: the connection is dropped, the
// waiting request learns it, and without reconnect code later requests end
// with 8; nothing crashes or leaks.
TEST_F(EngineTest, StreamFaultsDropTheConnectionCleanly)
{
    struct Row {
        SimAction action;
        ZrError_t want;
        const char *log;
        const char *last = nullptr;       // a later line the handler logs
    } rows[] = {
        {SIM_BADMAGIC, ZR_EINTR, "Invalid msg marker from FSM"},
        {SIM_SHORTLEN, ZR_EINTR, "Invalid msg length (20) from FSM max 8192"},
        {SIM_HUGE, ZR_EINTR, "Invalid msg length (16777215) from FSM max 8192"},
        {SIM_SHORT, ZR_EAGAIN, "SockRead error on FSS qvfs1"},
        {SIM_CLOSE, ZR_EINTR, "SockRead error on FSS qvfs1"},
    };
    bool first = true;
    for (const Row &r : rows) {
        if (!first) {
            linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
            Open(et::Options());
            linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
        }
        first = false;
        kt::clear_log();
        mgr.AddRule(kCode, r.action, 1);
        mgr.HoldReplies(true);
        Async a;
        Start(a, tag(6, 100), 100, MSG_WAITREPLY);
        ASSERT_TRUE(wait_until([&] { return Waiting() == 1 && mgr.Held() == 1; }, kWaitBound, "the requester asleep"));
        mgr.HoldReplies(false);
        mgr.ReleaseHeld();
        a.Join();
        EXPECT_EQ(a.r.err, r.want) << r.action;
        EXPECT_EQ(a.r.flags & (MSG_REQBUSY | MSG_REPLYBUSY), 0u);
        ASSERT_TRUE(wait_until([&] { return !(Flags() & FC_SOCKIN_RUNNING); }, kWaitBound, "the input thread's end"));
        EXPECT_GE(kt::count_log(r.log), 1) << r.log;
        EXPECT_TRUE(Flags() & FC_FSM_RECONFAILED);
        EXPECT_EQ(Exchange({}, 0, MSG_WAITREPLY | MSG_NORETRY).err, ZR_ENOTCONN);
        Close();
    }
}

// A signal ends the wait with 21; the reply that comes later has no
// recipient and is drained, and the connection goes on.
TEST_F(EngineTest, SignalEndsTheWaitAndTheLateReplyIsDropped)
{
    mgr.HoldReplies(true);
    Async a;
    Start(a, tag(8), 16, MSG_WAITREPLY);
    ASSERT_TRUE(wait_until([&] { return Waiting() == 1 && mgr.Held() == 1; }, kWaitBound, "the requester asleep"));
    // Only the fatal signal reaches a requester waiting for the manager.
    linuxif_test_raise_fatal_signal(a.task.load());
    a.Join();
    EXPECT_EQ(a.r.err, ZR_EINTR);
    EXPECT_EQ(a.r.flags & (MSG_REQBUSY | MSG_REPLYBUSY), 0u);
    mgr.HoldReplies(false);
    ASSERT_EQ(mgr.ReleaseHeld(), 1u);
    EXPECT_EQ(body(Exchange(tag(9), 16, MSG_WAITREPLY)), tag(9));
}

// A requester that leaves while the input thread is reading its reply keeps
// the reply buffer busy; the input thread frees it, and the record, when
// the reply is complete.
TEST_F(EngineTest, RequesterLeavingMidReadLeavesTheReplyToTheInputThread)
{
    long records0 = linuxif_test_cache_live("zrfs_fsm_req");
    mgr.AddRule(kCode, SIM_SPLIT, 1);
    Async a;
    Start(a, tag(10, 200), 200, MSG_WAITREPLY);
    ASSERT_TRUE(wait_until([&] { return mgr.Held() == 1 && Locked([&] { return fc->fc_currentreq != nullptr; }); },
                           kWaitBound, "the reply being read"));
    linuxif_test_raise_fatal_signal(a.task.load());
    a.Join();
    EXPECT_EQ(a.r.err, ZR_EINTR);
    EXPECT_EQ(a.r.flags & (MSG_REQBUSY | MSG_REPLYBUSY), uint32_t{MSG_REPLYBUSY});
    EXPECT_EQ(linuxif_test_cache_live("zrfs_fsm_req"), records0 + 1);
    ASSERT_EQ(mgr.ReleaseHeld(), 1u);
    ASSERT_TRUE(wait_until([&] { return linuxif_test_cache_live("zrfs_fsm_req") == records0; },
                           kWaitBound, "the record freed"));
    EXPECT_EQ(Locked([&] { return fc->fc_currentreq; }), nullptr);
    EXPECT_EQ(body(Exchange(tag(11), 16, MSG_WAITREPLY)), tag(11));
}

// A second reply for a request that was already answered (its requester
// not yet gone) has no recipient: drained, never a stop.
TEST_F(EngineTest, SecondReplyForAnAnsweredCookieIsDrained)
{
    FsmMsgBuf_t *reply;
    ASSERT_EQ(InitFsmReply(&reply, 16, noZone), ZR_OK);
    FsmRequest_t *req = static_cast<FsmRequest_t *>(zrZoneAlloc(sizeof(FsmRequest_t), ALLOC_NORM, FsmReqZone));
    (void)SetupFsmReq(req, nullptr, reply, fc);
    req->r_state = MsgSent | MsgSendBegun | MsgReplied;
    Locked([&] {
        req->r_cookie = fc->fc_cookiecounter++;
        AppendNode(&fc->fc_replylist, &req->r_link);
        return ++fc->fc_replycnt;
    });
    std::vector<uint8_t> again = et::bare(et::kType, 0, ZRFSMSG_FLAG_REPLY, 40);
    zrfsmsg_t h;
    (void)zrfsmsg_decode(again.data(), 24, &h);
    h.msg_cookie = zrfsmsg_native_cookie(req->r_cookie);
    (void)zrfsmsg_encode(&h, again.data(), again.size());
    ASSERT_TRUE(mgr.Push(again));
    EXPECT_EQ(body(Exchange(tag(12), 16, MSG_WAITREPLY)), tag(12));
    EXPECT_EQ(std::vector<uint8_t>(reply->mb_msgaddr, reply->mb_msgaddr + reply->mb_msglen),
              std::vector<uint8_t>(40, 0));
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = ZR_OK;
    FinishSend(req, fc, &flags, &err);
    FreeFsmMessage(reply);
}

// The replies of the requests the manager holds (those received from index
// `from` on), each with a body of its requester's tag, room bytes long; the
// requester is known by the tag its request carried.
std::vector<std::vector<uint8_t>> replies_for(SimManager &mgr, size_t from, const std::vector<uint32_t> &rooms)
{
    std::vector<std::vector<uint8_t>> out;
    std::vector<SimMsg> got = mgr.Messages();
    for (size_t k = from; k < got.size(); k++) {
        const std::vector<uint8_t> &q = got[k].bytes;
        if (got[k].type != et::kType || q.size() != 40)
            continue;
        for (uint32_t i = 0; i < rooms.size(); i++) {
            if (std::vector<uint8_t>(q.begin() + 24, q.end()) != tag(i))
                continue;
            std::vector<uint8_t> r = SimReplyFrame(q.data(), 24 + rooms[i]);
            std::vector<uint8_t> b = tag(i, rooms[i]);
            std::copy(b.begin(), b.end(), r.begin() + 24);
            out.push_back(std::move(r));
        }
    }
    return out;
}

// However the stream is cut, each reply is framed whole and reaches its
// requester: several replies and a manager message in one write, a byte a
// write, cuts that fall inside headers, and a reply longer than the input
// thread's buffer among short ones and bare headers (its start comes with
// the reply before it, the rest is read in place).
TEST_F(EngineTest, RepliesAreFramedHoweverTheStreamIsCut)
{
    SetFsmMaxMsgSize(fc, 2 * FSM_RCVBUF_SIZE);
    const std::vector<uint32_t> rooms = {16, 0, FSM_RCVBUF_SIZE + 1000, 300, 0, 16};
    // Of a type nobody handles: framed, logged, dropped.
    const std::vector<uint8_t> note = et::bare(0x77, 0, 0, 60);
    struct Plan {
        const char *name;
        size_t piece;                 // bytes a write; 0: all in one
    } plans[] = {{"one write", 0}, {"a byte a write", 1}, {"pieces of 7", 7}, {"pieces of 4099", 4099}};
    kt::clear_log();
    mgr.HoldReplies(true);
    int notes = 0;
    for (const Plan &p : plans) {
        SCOPED_TRACE(p.name);
        size_t from = mgr.Messages().size();
        size_t held = mgr.Held();
        std::vector<Async> calls(rooms.size());
        for (size_t i = 0; i < rooms.size(); i++)
            Start(calls[i], tag(static_cast<uint32_t>(i)), rooms[i], MSG_WAITREPLY);
        ASSERT_TRUE(wait_until([&] { return mgr.Held() == held + rooms.size(); }, kWaitBound,
                               "all requests at the manager"));
        std::vector<std::vector<uint8_t>> replies = replies_for(mgr, from, rooms);
        ASSERT_EQ(replies.size(), rooms.size());
        // Newest first, the manager's message after the second reply.
        std::vector<uint8_t> stream;
        for (size_t k = replies.size(); k-- > 0;) {
            stream.insert(stream.end(), replies[k].begin(), replies[k].end());
            if (k == replies.size() - 2)
                stream.insert(stream.end(), note.begin(), note.end());
        }
        size_t piece = p.piece != 0 ? p.piece : stream.size();
        for (size_t at = 0; at < stream.size(); at += piece)
            ASSERT_TRUE(mgr.Push(std::vector<uint8_t>(stream.begin() + static_cast<long>(at),
                                                      stream.begin() + static_cast<long>(std::min(stream.size(), at + piece)))));
        for (size_t i = 0; i < rooms.size(); i++) {
            calls[i].Join();
            EXPECT_EQ(calls[i].r.err, ZR_OK) << i;
            EXPECT_EQ(body(calls[i].r), tag(static_cast<uint32_t>(i), rooms[i])) << i;
        }
        notes++;
        ASSERT_TRUE(wait_until([&] { return kt::count_log("FsmInput unknown msg type 0x77") == notes; }, kWaitBound,
                               "the manager's message framed"));
    }
    EXPECT_TRUE(Flags() & FC_SOCKIN_RUNNING);
    EXPECT_EQ(Locked([&] { return fc->fc_replycnt; }), 0u);
}

// A manager that closes in the middle of a reply that came in one write
// with a whole one: the whole one is delivered, the cut one's requester is
// told to send again, as when the cut reply comes alone.
TEST_F(EngineTest, PeerClosingMidReplyAfterAWholeOneInTheSameWrite)
{
    kt::clear_log();
    const std::vector<uint32_t> rooms = {16, 100};
    mgr.HoldReplies(true);
    Async a, b;
    Start(a, tag(0), rooms[0], MSG_WAITREPLY);
    ASSERT_TRUE(wait_until([&] { return mgr.Held() == 1; }, kWaitBound, "the first request at the manager"));
    Start(b, tag(1), rooms[1], MSG_WAITREPLY);
    ASSERT_TRUE(wait_until([&] { return mgr.Held() == 2; }, kWaitBound, "both requests at the manager"));
    std::vector<std::vector<uint8_t>> replies = replies_for(mgr, 0, rooms);
    ASSERT_EQ(replies.size(), 2u);
    std::vector<uint8_t> stream = replies[0];
    stream.insert(stream.end(), replies[1].begin(), replies[1].begin() + 24 + 30);
    ASSERT_TRUE(mgr.Push(stream));
    ASSERT_TRUE(wait_until([&] { return a.done.load() && Locked([&] { return fc->fc_currentreq != nullptr; }); },
                           kWaitBound, "the first reply delivered and the second being read"));
    ASSERT_EQ(mgr.Restart(), 0);
    a.Join();
    b.Join();
    EXPECT_EQ(a.r.err, ZR_OK);
    EXPECT_EQ(body(a.r), tag(0, rooms[0]));
    EXPECT_EQ(b.r.err, ZR_EAGAIN);
    EXPECT_EQ(b.r.flags & (MSG_REQBUSY | MSG_REPLYBUSY), 0u);
    ASSERT_TRUE(wait_until([&] { return !(Flags() & FC_SOCKIN_RUNNING); }, kWaitBound, "the input thread's end"));
    EXPECT_GE(kt::count_log("SockRead error on FSS qvfs1"), 1);
    EXPECT_EQ(Locked([&] { return fc->fc_currentreq; }), nullptr);
}

// The manager's own messages reach their handlers on the unsolicited
// queue, decoded; messages shorter than their fixed part are refused, too
// big ones drained, unknown ones logged; the connection goes on.
TEST_F(EngineTest, UnsolicitedMessagesReachTheirHandlers)
{
    TokenInodeChgV5D_t n = {};
    n.file_cookie = 0x1122334455667788ull;
    n.seqno = 99;
    n.valid_mask = 0x40;
    n.attrs.filetype = 1;
    n.attrs.mode = 0100644;
    n.attrs.size = 123456789;
    n.attrs.mtime = {1700000001, 5};
    n.attrs.crttime = 77;
    n.flags = 1;
    std::vector<uint8_t> change =
        et::message(4, FSM_TOKEN_NODECHG, 0, TOKEN_INODECHG_V5_SIZE, TokenInodeChgV5DFields, n);
    Brlop_asyncRD_t b = {42, 3, 2, 100, 200, 4242, 9};
    struct Row {
        std::vector<uint8_t> msg;
        size_t notices;       // handler calls expected from it
        const char *log;
        const char *last = nullptr;       // a later line the handler logs
    } rows[] = {
        {change, 1, nullptr},
        {et::message(FSM_MSGTYPE_BRL, FSM_BRL_GRANT, 0, BRLOP_ASYNC_SIZE, BrlopAsyncRDFields, b), 1, nullptr},
        {et::bare(4, FSM_TOKEN_PARTCHG, 0, TOKEN_PARTCHG_SIZE), 1, nullptr},
        {et::bare(4, FSM_TOKEN_OPENCHG, 0, TOKEN_OPENCHG_SIZE), 1, nullptr},
        {et::bare(4, FSM_TOKEN_FSCHG, 0, TOKEN_FSCHG_SIZE), 1, nullptr},
        // The real-time handler itself: this mount has no stripe groups.
        {et::bare(FSM_MSGTYPE_RTIO, 0, 0, RTIO_CALLBACK_SIZE), 0,
         "Bogus partition group index 0 received on callback",
         // Its last word on the connection: the teardown may free it after.
         "Can not send callback to FSM for filesystem"},
        {et::bare(4, FSM_TOKEN_NODECHG, 0, 100), 0, "FsmInput short msg type 0x4 subtype 0x19 length 100"},
        {et::bare(FSM_MSGTYPE_BRL, FSM_BRL_GRANT, 0, 40), 0, "FsmInput short msg type 0x14 subtype 0x4"},
        {et::bare(4, 0x77, 0, 40), 0, nullptr},
        {et::bare(99, 0, 0, 30), 0, "FsmInput unknown msg type 0x63"},
        {et::bare(4, FSM_TOKEN_NODECHG, 0, 2000), 0, "Unsolicited input message too big (2000 bytes)"},
    };
    size_t before = 0;
    for (Row &r : rows) {
        kt::clear_log();
        ASSERT_TRUE(mgr.Push(r.msg));
        // A round trip behind it: the message was read (and queued) first.
        ASSERT_EQ(Exchange({}, 0, MSG_WAITREPLY).err, ZR_OK);
        if (r.notices > 0) {
            ASSERT_TRUE(wait_until([&] { return notices() == before + r.notices; }, kWaitBound, "the handler"));
        }
        if (r.log != nullptr) {
            ASSERT_TRUE(wait_until([&] { return kt::count_log(r.log) == 1; }, kWaitBound, r.log));
        }
        if (r.last != nullptr) {
            ASSERT_TRUE(wait_until([&] { return kt::count_log(r.last) == 1; }, kWaitBound, r.last));
        }
        before += r.notices;
    }
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(g_nodes.size(), 1u);
    EXPECT_EQ(g_nodes[0].cookie, n.file_cookie);
    EXPECT_EQ(g_nodes[0].seqno, 99u);
    EXPECT_EQ(g_nodes[0].mask, 0x40);
    EXPECT_EQ(g_nodes[0].attrs.size, 123456789u);
    EXPECT_EQ(g_nodes[0].attrs.mode, 0100644u);
    EXPECT_EQ(g_nodes[0].attrs.mtime.tv_sec, 1700000001u);
    EXPECT_EQ(g_nodes[0].attrs.crttime, 77u);
    EXPECT_EQ(g_nodes[0].stale, 1);
    EXPECT_FALSE(g_nodes[0].has_event);
    ASSERT_EQ(g_grants.size(), 1u);
    EXPECT_EQ(g_grants[0].inodenum, 42u);
    EXPECT_EQ(g_grants[0].flags, 3u);
    EXPECT_EQ(g_grants[0].type, 2u);
    EXPECT_EQ(g_grants[0].start, 100u);
    EXPECT_EQ(g_grants[0].end, 200u);
    EXPECT_EQ(g_grants[0].pid, 4242u);
    std::vector<std::pair<std::string, uint32_t>> want = {
        {"part", TOKEN_PARTCHG_SIZE},
        {"open", TOKEN_OPENCHG_SIZE},
        {"fs", TOKEN_FSCHG_SIZE},
    };
    EXPECT_EQ(g_notices, want);
}

// With the capability, a node change longer than its record carries a
// directory event; its name is handed over with the bytes present.
TEST_F(EngineTest, NodeChangeCarriesTheDirectoryEventWhenTheMountTakesThem)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
    mi.mi_capabilities |= FSM_CAP_DIRNOTIFY;
    linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    TokenInodeChgV5D_t n = {};
    n.file_cookie = 5;
    const char name[] = "qvfile";
    std::vector<uint8_t> m = et::message(4, FSM_TOKEN_NODECHG, 0, TOKEN_INODECHG_V5_SIZE, TokenInodeChgV5DFields, n);
    m.resize(TOKEN_INODECHG_V5_SIZE + DIRNOTIFY_EVENT_FIXED + 6);
    zrfsmsg_t h;
    (void)zrfsmsg_decode(m.data(), m.size(), &h);
    h.length = static_cast<uint32_t>(m.size());
    ASSERT_EQ(zrfsmsg_encode(&h, m.data(), m.size()), ZRFSMSG_OK);
    DirNotifyEventHead_t e = {6, 0, 3, 0};
    ZrByteWriter w(m.data(), m.size());
    w.seek(DIRNOTIFY_EVENT_OFF);
    ASSERT_EQ(ZrEncodeFields(DirNotifyEventHeadFields, e, w), 0);
    w.bytes(name, 6);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(mgr.Push(m));
    ASSERT_TRUE(wait_until([&] { return notices() == 1; }, kWaitBound, "the node change"));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_TRUE(g_nodes[0].has_event);
    EXPECT_EQ(g_nodes[0].name, "qvfile");
}

// Freeing a connection whose threads still run takes nothing away from
// them (not even the send daemon): the last of them frees it as it ends.
TEST_F(EngineTest, FreeingWhileThreadsRunLeavesItToTheLastOfThem)
{
    uint64_t frees0 = MdOsFrees();
    SetFlags(FC_ZRFS_SHUTDOWN, 0);
    FreeFsmCon(fc);
    EXPECT_TRUE(Flags() & FC_FREE_ON_EXIT);
    EXPECT_TRUE(Flags() & (FC_SOCKIN_RUNNING | FC_RECON_RUNNING));
    EXPECT_EQ(fc->fc_dmonq.q_ndmons, 1);
    EXPECT_EQ(MdOsFrees(), frees0);
    // Closing the socket ends the input thread, then the reconnect thread.
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    EXPECT_EQ(ZrSockClose(fc), ZR_OK);
    FsmConnection_t *gone = fc;
    fc = nullptr;   // freed by its threads; the fixture has nothing to close
    mi.mi_fsmcon = nullptr;
    (void)gone;
    StopDmons(&mi.mi_dmonq, 0);     // waits for both threads to be done
    EXPECT_GT(MdOsFrees(), frees0);
}

// A sender whose kernel stack is half used hands the write to the send
// daemon and waits for it.
struct DeepSend {
    EngineTest *test;
    et::Result r;
    std::atomic<bool> done{false};
};

class DeepEngine : public EngineTest {
public:
    et::Result Send() { return Exchange(tag(13), 16, MSG_WAITREPLY); }
};

// Uses the stack in steps until just over half of it is taken, then sends.
int go_deep(DeepSend *d)
{
    volatile char pad[16 * 1024];
    pad[0] = 1;
    if (linuxif_stack_used() < linuxif_get_thread_size() / 2 + 8 * 1024)
        return go_deep(d) + pad[0];
    d->r = static_cast<DeepEngine *>(d->test)->Send();
    return pad[0];
}

int deep_sender(void *arg)
{
    auto *d = static_cast<DeepSend *>(arg);
    int rc = go_deep(d);
    d->done = true;
    return rc;
}

TEST_F(DeepEngine, DeepStackSendsGoThroughTheSendDaemon)
{
    uint64_t before = sent_by_dmon;
    DeepSend d{this, {}, {}};
    ASSERT_GT(linuxif_kernel_thread(deep_sender, &d, 0, "deepsend"), 0);
    ASSERT_TRUE(wait_until([&] { return d.done.load(); }, kWaitBound, "the deep sender"));
    EXPECT_EQ(d.r.err, ZR_OK);
    EXPECT_EQ(body(d.r), tag(13));
    EXPECT_EQ(sent_by_dmon, before + 1);
    EXPECT_GE(max_stack_used, linuxif_get_thread_size() / 2);
    // A shallow sender writes for itself.
    EXPECT_EQ(Send().err, ZR_OK);
    EXPECT_EQ(sent_by_dmon, before + 1);
}

} // namespace
