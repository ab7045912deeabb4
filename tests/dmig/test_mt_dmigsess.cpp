// Sessions, event queues, tokens and dispositions, and the manager channel
// that feeds them: the local manager process is played by reader threads
// of this process, writers are threads writing events through the channel,
// and the application's session is the test itself.
#include <future>
#include "sim/sim_dmmgr.h"
#include "tests/dmig/dmig_fixture.h"
#include "tests/support/wait_until.h"

namespace {

constexpr uint64_t kId = 0x0102030405060708ull;
const uint64_t kFsid = dt::fsid_of(kId);

// One result of get. The accessors need a complete header in msg: after ZR_E2BIG it has the needed
// length but only zero bytes, and after other errors it is empty, where the unsigned subtraction
// in paylen would wrap around.
struct Event {
    ZrError_t err = ZR_OK;
    std::vector<uint8_t> msg;
    int32_t type() const { return static_cast<int32_t>(DmGet32(msg.data(), msg.size(), DM_EVMSG_TYPE)); }
    int32_t token() const { return static_cast<int32_t>(DmGet32(msg.data(), msg.size(), DM_EVMSG_TOKEN)); }
    uint32_t seq() const { return DmGet32(msg.data(), msg.size(), DM_EVMSG_SEQUENCE); }
    const uint8_t *payload() const { return msg.data() + DM_EVMSG_HDR_SIZE; }
    size_t paylen() const { return msg.size() - DM_EVMSG_HDR_SIZE; }
};

class DmigSess : public dt::Dmig {
protected:
    // With old 0 a new session is made, otherwise session old is taken over. The new id is
    // returned even when the call is expected to fail, because a failed take-over also uses up an
    // id and tests look at it.
    static uint32_t create(const char *info, uint32_t old = 0, ZrError_t want = ZR_OK)
    {
        std::vector<uint8_t> r(DM_CREATE_SESS_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_CS_OLD, old);
        // The terminating zero is copied as well, since the call refuses a text without one.
        memcpy(r.data() + DM_CS_INFO, info, strlen(info) + 1);
        EXPECT_EQ(DmigFunc(DMIG_CREATE_SESS, r.data(), r.size()), want) << info;
        return DmGet32(r.data(), r.size(), DM_CS_NEW);
    }
    static ZrError_t query(uint32_t sid, std::string *info = nullptr)
    {
        std::vector<uint8_t> q(DM_QUERY_SESS_SIZE, 0);
        DmPut32(q.data(), q.size(), DM_QS_ID, sid);
        ZrError_t err = DmigFunc(DMIG_QUERY_SESS, q.data(), q.size());
        if (err == ZR_OK && info != nullptr)
            *info = reinterpret_cast<char *>(q.data() + DM_QS_INFO);
        return err;
    }
    static ZrError_t destroy(uint32_t sid)
    {
        std::vector<uint8_t> r(DM_DESTROY_SESS_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_DS_ID, sid);
        return DmigFunc(DMIG_DESTROY_SESS, r.data(), r.size());
    }
    static ZrError_t set_disp(uint32_t sid, uint64_t set, uint32_t maxevent = DM_EVENT_MAX, bool global = false,
                              int32_t token = 0)
    {
        std::vector<uint8_t> r(DM_SET_DISP_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_SD_SID, sid);
        DmPut32(r.data(), r.size(), DM_SD_TOKEN, static_cast<uint32_t>(token));
        DmPut32(r.data(), r.size(), DM_SD_MAXEVENT, maxevent);
        DmPut64(r.data(), r.size(), DM_SD_EVENTSET, set);
        // A global disposition is told apart by a handle length of 1 and carries no handle. The
        // other kind names the file system by the 8 bytes of its id. The token has to match: the
        // tests pass -1 for global and 0 for a file system.
        if (global) {
            DmPut32(r.data(), r.size(), DM_SD_HANDLE_LEN, 1);
        } else {
            DmPut32(r.data(), r.size(), DM_SD_HANDLE_LEN, DM_FSHANDLE_LEN);
            memcpy(r.data() + DM_SD_HANDLE, &kFsid, 8);
        }
        return DmigFunc(DMIG_SET_DISP, r.data(), r.size());
    }
    static Event get(uint32_t sid, bool wait = false, uint32_t maxmsgs = 0, uint64_t room = 4096)
    {
        Event e;
        std::vector<uint8_t> buf(room);
        std::vector<uint8_t> r(DM_GET_EVENTS_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_GEV_SID, sid);
        DmPut32(r.data(), r.size(), DM_GEV_MAXMSGS, maxmsgs);
        DmPut32(r.data(), r.size(), DM_GEV_FLAGS, wait ? 1 : 0);
        DmPut64(r.data(), r.size(), DM_GEV_BUFLEN, room);
        DmPut64(r.data(), r.size(), DM_GEV_BUFP, reinterpret_cast<uintptr_t>(buf.data()));
        e.err = DmigFunc(DMIG_GET_EVENTS, r.data(), r.size());
        // The length field is rewritten by the call. On success it is the size of the message in
        // the buffer, on ZR_E2BIG the size that would have been needed; in that case nothing is
        // copied and msg only records the length.
        uint64_t len = DmGet64(r.data(), r.size(), DM_GEV_BUFLEN);
        if (e.err == ZR_OK)
            e.msg.assign(buf.begin(), buf.begin() + static_cast<long>(len));
        else if (e.err == ZR_E2BIG)
            e.msg.resize(len);
        return e;
    }
    static ZrError_t respond(uint32_t sid, int32_t token, uint16_t response, uint16_t err)
    {
        std::vector<uint8_t> r(DM_RESPOND_EVENT_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_RE_SID, sid);
        DmPut32(r.data(), r.size(), DM_RE_TOKEN, static_cast<uint32_t>(token));
        DmPut16(r.data(), r.size(), DM_RE_RESPONSE, response);
        DmPut16(r.data(), r.size(), DM_RE_RETERRNO, err);
        return DmigFunc(DMIG_RESPOND_EVENT, r.data(), r.size());
    }
    static std::vector<int32_t> tokens(uint32_t sid, ZrError_t want = ZR_OK, uint32_t room = 16)
    {
        // Each token takes 4 bytes, so the default room of 16 elements needs 64. The element count
        // is the room on the way in and the number of tokens on the way out.
        std::vector<uint8_t> ids(room * 4);
        std::vector<uint8_t> r(DM_GETALL_TOK_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_GAT_SID, sid);
        DmPut32(r.data(), r.size(), DM_GAT_NELEM, room);
        DmPut64(r.data(), r.size(), DM_GAT_UBUF, reinterpret_cast<uintptr_t>(ids.data()));
        EXPECT_EQ(DmigFunc(DMIG_GETALL_TOK, r.data(), r.size()), want);
        std::vector<int32_t> out;
        uint32_t n = DmGet32(r.data(), r.size(), DM_GAT_NELEM);
        // When an error is expected the loop does not run and the result is empty, as the returned
        // count is then no number of valid ids.
        for (uint32_t i = 0; want == ZR_OK && i < n; i++)
            out.push_back(static_cast<int32_t>(DmGet32(ids.data(), ids.size(), 4 * i)));
        return out;
    }
    // Writes an event through the channel on a thread of its own: the
    // writer stays until the sessions accepted the event and its outcome
    // was read.
    static std::future<ZrError_t> write(SimDmEventDesc s)
    {
        // The description is captured by value because the thread outlives this call. The caller
        // has to keep the future: the destructor of one made by std::async waits for its thread,
        // so a dropped result would block until the event is done.
        return std::async(std::launch::async, [s] {
            std::vector<uint8_t> m = SimDmEventMsg(s);
            return DmigFsFunc(nullptr, kFsid, DMIG_REQ_CLASS, DMIGFS_WRITE, m.data(), static_cast<uint32_t>(m.size()),
                              0);
        });
    }
    // The outcome of the n-th written event: status and extended error.
    static std::pair<int, int> outcome(size_t n)
    {
        // Outcomes are numbered in the order they were read, which need not be the order of
        // writing when several events are open at once.
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> g(dt::g_local.mu);
            return dt::g_local.outcomes.size() > n;
        }));
        std::lock_guard<std::mutex> g(dt::g_local.mu);
        // If the wait above ran out, at() throws instead of reading past the end of the list.
        const std::vector<uint8_t> &m = dt::g_local.outcomes.at(n);
        return {m[DMFS_HDR_STATUS], DmGet16(m.data(), m.size(), DMFS_HDR_EXTERR)};
    }
    static Event next(uint32_t sid)
    {
        Event e;
        // Each poll stores its result in e, so the message that ends the wait is the one returned.
        // Fetching it again afterwards would find it gone from the queue.
        EXPECT_TRUE(wait_until([&] { return (e = get(sid)).err != ZR_EAGAIN; }));
        return e;
    }
};

TEST_F(DmigSess, IdsAndTakeOver)
{
    EXPECT_EQ(create("first"), 1u);
    // A take-over gives the session the next id and returns it.
    EXPECT_EQ(create("taken", 1), 2u);
    std::vector<uint8_t> q(DM_QUERY_SESS_SIZE, 0);
    DmPut32(q.data(), q.size(), DM_QS_ID, 2);
    ASSERT_EQ(DmigFunc(DMIG_QUERY_SESS, q.data(), q.size()), ZR_OK);
    EXPECT_STREQ(reinterpret_cast<char *>(q.data() + DM_QS_INFO), "taken");
    // After the take-over the old id is dead: the session answers to 2, and 1 is refused like an
    // id that was not handed out.
    DmPut32(q.data(), q.size(), DM_QS_ID, 1);
    EXPECT_EQ(DmigFunc(DMIG_QUERY_SESS, q.data(), q.size()), ZR_EINVAL);
    // A missing session: 11, and the id handed out is consumed.
    EXPECT_EQ(create("nobody", 9, ZR_EINVAL), 3u);
    // Id 3 went to the failed take-over, so the next session gets 4.
    EXPECT_EQ(create("next"), 4u);
    // An information text not terminated within its 256 bytes.
    std::vector<uint8_t> r(DM_CREATE_SESS_SIZE, 'x');
    // The record is full of 'x', including the field for the old session. Setting that to 0 makes
    // this a plain create, so the refusal must come from the text and not from a missing session.
    DmPut32(r.data(), r.size(), DM_CS_OLD, 0);
    EXPECT_EQ(DmigFunc(DMIG_CREATE_SESS, r.data(), r.size()), ZR_EINVAL);

    // The list: count first, then the ids in creation order.
    uint8_t ids[8];
    std::vector<uint8_t> l(DM_GETALL_SESS_SIZE, 0);
    DmPut32(l.data(), l.size(), DM_GAS_NELEM, 1);
    DmPut64(l.data(), l.size(), DM_GAS_UBUF, reinterpret_cast<uintptr_t>(ids));
    // With room for one id and two sessions alive, the call fails but writes the needed count, 2,
    // into the record. The second call uses the record as it stands and succeeds.
    EXPECT_EQ(DmigFunc(DMIG_GETALL_SESS, l.data(), l.size()), ZR_E2BIG);
    EXPECT_EQ(DmGet32(l.data(), l.size(), DM_GAS_NELEM), 2u);
    ASSERT_EQ(DmigFunc(DMIG_GETALL_SESS, l.data(), l.size()), ZR_OK);
    // The session taken over appears under its new id 2, still ahead of 4; the consumed id 3 does
    // not appear.
    EXPECT_EQ(DmGet32(ids, 8, 0), 2u);
    EXPECT_EQ(DmGet32(ids, 8, 4), 4u);
    EXPECT_EQ(destroy(4), ZR_OK);
    EXPECT_EQ(destroy(4), ZR_EINVAL);
}

TEST_F(DmigSess, DispositionChecks)
{
    // The file system must have a registered manager before a disposition for it is accepted; the
    // request for another id further down shows the refusal without one.
    start_manager(kFsid);
    uint32_t sid = create("disp");
    struct Case {
        const char *what;
        uint64_t set;
        uint32_t maxevent;
        bool global;
        int32_t token;
        ZrError_t want;
    };
    // maxevent may run from 1 to 40, and only bits below it count. In the case with 6, bit 6 is
    // therefore dropped and bit 3 kept. It is the one accepted case for the file system, so the
    // list further down must show exactly bit 3.
    const Case cases[] = {
        {"global, mount only", 1ull << DM_EVENT_MOUNT, 40, true, -1, ZR_OK},
        {"global with a token", 1ull << DM_EVENT_MOUNT, 40, true, 5, ZR_EINVAL},
        {"global with a read event", (1ull << DM_EVENT_MOUNT) | (1ull << 16), 40, true, -1, ZR_EINVAL},
        {"file system with the mount event", 1ull << DM_EVENT_MOUNT, 40, false, 0, ZR_EINVAL},
        {"file system with the close event", 1ull << DM_EVENT_CLOSE, 40, false, 0, ZR_EINVAL},
        {"close at or above maxevent is ignored", (1ull << 3) | (1ull << 6), 6, false, 0, ZR_OK},
        {"maxevent 0", 1ull << 16, 0, false, 0, ZR_EINVAL},
        {"maxevent 41", 1ull << 16, 41, false, 0, ZR_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(set_disp(sid, c.set, c.maxevent, c.global, c.token), c.want);
    }
    // A file system whose manager never registered.
    std::vector<uint8_t> r(DM_SET_DISP_SIZE, 0);
    DmPut32(r.data(), r.size(), DM_SD_SID, sid);
    DmPut32(r.data(), r.size(), DM_SD_MAXEVENT, 40);
    DmPut32(r.data(), r.size(), DM_SD_HANDLE_LEN, DM_FSHANDLE_LEN);
    DmPut64(r.data(), r.size(), DM_SD_EVENTSET, 1ull << 16);
    uint64_t other = dt::fsid_of(kId + 1);
    memcpy(r.data() + DM_SD_HANDLE, &other, 8);
    EXPECT_EQ(DmigFunc(DMIG_SET_DISP, r.data(), r.size()), ZR_ENOENT);

    // List-dispositions: the unmount slot only, one entry.
    uint8_t ents[2 * DM_DISPINFO_STRIDE] = {};
    std::vector<uint8_t> l(DM_GETALL_DISP_SIZE, 0);
    DmPut32(l.data(), l.size(), DM_GAD_SID, sid);
    DmPut32(l.data(), l.size(), DM_GAD_BUFLEN, 10);
    DmPut64(l.data(), l.size(), DM_GAD_UBUF, reinterpret_cast<uintptr_t>(ents));
    EXPECT_EQ(DmigFunc(DMIG_GETALL_DISP, l.data(), l.size()), ZR_E2BIG);
    EXPECT_EQ(DmGet32(l.data(), l.size(), DM_GAD_BUFLEN), uint32_t{DM_DISPINFO_STRIDE});
    DmPut32(l.data(), l.size(), DM_GAD_BUFLEN, sizeof ents);
    ASSERT_EQ(DmigFunc(DMIG_GETALL_DISP, l.data(), l.size()), ZR_OK);
    ASSERT_EQ(DmGet32(l.data(), l.size(), DM_GAD_BUFLEN), uint32_t{DM_DISPINFO_STRIDE});
    uint8_t want[DM_DISPINFO_STRIDE] = {};
    // The refused sets left nothing behind and the global mount disposition is not listed, so one
    // entry with bit 3 remains.
    DmDispinfoEncode(want, sizeof want, true, kFsid, 1ull << 3);
    EXPECT_EQ(dt::hex(ents, DM_DISPINFO_STRIDE), dt::hex(want, DM_DISPINFO_STRIDE));
    // A session holding no slot: length 0 and success.
    uint32_t idle = create("idle");
    DmPut32(l.data(), l.size(), DM_GAD_SID, idle);
    ASSERT_EQ(DmigFunc(DMIG_GETALL_DISP, l.data(), l.size()), ZR_OK);
    EXPECT_EQ(DmGet32(l.data(), l.size(), DM_GAD_BUFLEN), 0u);
    // Destroying a session clears its slots.
    EXPECT_EQ(destroy(sid), ZR_OK);
    dmigfs_fsm *f = nullptr;
    ASSERT_EQ(dmfs_find_fsm_and_lock(kFsid, &f, 1), ZR_OK);
    // Slot 3 held the id of the destroyed session. Left in place, it would send later unmount
    // events to a session that is gone.
    EXPECT_EQ(f->dmfs_fsm_disp[3], 0u);
    dmfs_fsm_unlock(f);
}

// Each event kind the manager process writes reaches the session holding
// its disposition, as the session reads it; synchronous ones wait for the
// response and asynchronous ones carry token -2.
TEST_F(DmigSess, EachWrittenKindReachesItsSession)
{
    dt::Mounted mounted(kId);
    start_manager(kFsid);
    start_manager(kFsid);
    uint32_t sid = create("all");
    // Two dispositions are needed to receive each kind: the file-system one refuses the mount
    // event, which is taken globally with token -1.
    ASSERT_EQ(set_disp(sid, DM_FS_EVENT_MASK), ZR_OK);
    ASSERT_EQ(set_disp(sid, 1ull << DM_EVENT_MOUNT, 40, true, -1), ZR_OK);
    struct Case {
        int event;
        bool sync;
        uint32_t paylen;
    };
    // The lengths add up from the parts. For event 10 the names need 11 bytes ("old-name.1" with
    // its zero) and 6 ("new.1"); for event 1 the two names of 10 and 5 characters and their two
    // zeros are counted separately.
    const Case cases[] = {
        {1, false, 48 + 10 + 5 + 2 + 72},
        {3, false, 48 + 64},
        {10, true, 48 + 128 + 11 + 6},
        {16, true, 24 + 64},
        {17, true, 24 + 64},
        {18, true, 24 + 64},
        {20, false, 24 + 192},
        {21, true, 48 + 64},
        {28, false, 56 + 64},
        {32, true, 24 + 64},
        {36, true, 24 + 64},
        {37, true, 48 + 64},
        {38, true, 24 + 64},
    };
    // Each case writes one event and waits for its end, so n is also the index of that case's
    // outcome.
    size_t n = 0;
    uint32_t lastseq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        SimDmEventDesc s;
        s.event = c.event;
        s.ino2 = c.event == 10 ? 0x99 : 0;
        s.gen2 = 3;
        s.name1 = c.event == 10 ? "old-name.1" : "/mnt/qvfs1";
        s.name2 = c.event == 10 ? "new.1" : "qvfs1";
        std::future<ZrError_t> w = write(s);
        Event e = next(sid);
        ASSERT_EQ(e.err, ZR_OK);
        EXPECT_EQ(e.type(), c.event);
        EXPECT_EQ(e.paylen(), c.paylen);
        // Sequence numbers must grow from message to message; the test does not demand steps of
        // one.
        EXPECT_GT(e.seq(), lastseq);
        lastseq = e.seq();
        uint8_t h[DM_HANDLE_MAX];
        uint64_t hl = 0;
        dmig_make_handle(kFsid, s.ino, s.gen, h, &hl);
        // A synchronous event stays in the session's token list until it is answered, and its
        // writer waits that long. The response therefore has to come before w.get(), or the test
        // would wait for itself. An asynchronous event leaves no token to answer.
        if (c.sync) {
            EXPECT_GT(e.token(), 0);
            EXPECT_EQ(tokens(sid), std::vector<int32_t>{e.token()});
            EXPECT_EQ(respond(sid, e.token(), DM_RESP_CONTINUE, 0), ZR_OK);
        } else {
            EXPECT_EQ(e.token(), DM_ASYNC_TOKEN);
            EXPECT_TRUE(tokens(sid).empty());
        }
        EXPECT_EQ(w.get(), ZR_OK);
        EXPECT_EQ(outcome(n++), std::make_pair(0, 0));
        // The byte layout of the kinds whose structure the test can build.
        if (c.event == 16 || c.event == 38) {
            std::vector<uint8_t> want(24 + 64, 0);
            DmDataEventEncode(want.data(), want.size(), h, 24, 4096, 8192);
            EXPECT_EQ(dt::hex(e.payload(), e.paylen()), dt::hex(want));
        } else if (c.event == 28) {
            std::vector<uint8_t> want(56 + 64, 0);
            DmBlockletEventEncode(want.data(), want.size(), h, 24, 1, 0x55, 4096, 8192);
            EXPECT_EQ(dt::hex(e.payload(), e.paylen()), dt::hex(want));
        } else if (c.event == 10) {
            const uint8_t *p = e.payload();
            // The first name starts at 96 and takes 11 bytes with its zero, which puts the second
            // at 107.
            EXPECT_EQ(DmGet32(p, e.paylen(), DM_NE_NAME1), 48u + 48u);
            EXPECT_EQ(DmGet32(p, e.paylen(), DM_NE_NAME1 + 4), 11u);
            EXPECT_STREQ(reinterpret_cast<const char *>(p + 96), "old-name.1");
            EXPECT_STREQ(reinterpret_cast<const char *>(p + 107), "new.1");
        } else if (c.event == 1) {
            const uint8_t *p = e.payload();
            EXPECT_EQ(DmGet32(p, e.paylen(), DM_ME_HANDLE1 + 4), 8u);
            EXPECT_EQ(memcmp(p + 48, &kFsid, 8), 0);
            // The second name and the root's handle are found through the offsets stored in the
            // record, as a reader of the event has to do it, and not at fixed places.
            EXPECT_STREQ(reinterpret_cast<const char *>(p + DmGet32(p, e.paylen(), DM_ME_NAME2)), "qvfs1");
            EXPECT_EQ(memcmp(p + DmGet32(p, e.paylen(), DM_ME_ROOTHANDLE), h, 24), 0);
        }
    }
}

TEST_F(DmigSess, RespondChecksAndAbortReachesTheWriter)
{
    dt::Mounted mounted(kId);
    start_manager(kFsid);
    start_manager(kFsid);
    uint32_t sid = create("responder");
    ASSERT_EQ(set_disp(sid, 1ull << 16), ZR_OK);
    SimDmEventDesc s;
    std::future<ZrError_t> w1 = write(s);
    Event a = next(sid);
    // The second event is written only after the first was fetched, so token a belongs to w1 and b
    // to w2. The first is still unanswered at this point; get does not hand it out a second time.
    std::future<ZrError_t> w2 = write(s);
    Event b = next(sid);
    ASSERT_EQ(a.err, ZR_OK);
    ASSERT_EQ(b.err, ZR_OK);
    EXPECT_EQ(b.token(), a.token() + 1);
    struct Case {
        const char *what;
        int32_t token;
        uint16_t response, err;
        ZrError_t want;
    };
    // The order matters. A refused response must leave the token usable, which is why a's token
    // can fail three times and still be accepted with the abort. After that it is spent, and the
    // same token gives ZR_ESRCH.
    const Case cases[] = {
        {"continue with an errno", a.token(), DM_RESP_CONTINUE, 5, ZR_EINVAL},
        {"abort without one", a.token(), DM_RESP_ABORT, 0, ZR_EINVAL},
        {"dontcare", a.token(), DM_RESP_DONTCARE, 0, ZR_EINVAL},
        {"a token never handed out", b.token() + 10, DM_RESP_CONTINUE, 0, ZR_ESRCH},
        {"token zero", 0, DM_RESP_CONTINUE, 0, ZR_EINVAL},
        {"abort with EINTR", a.token(), DM_RESP_ABORT, 4, ZR_OK},
        {"abort with EACCES", b.token(), DM_RESP_ABORT, 13, ZR_OK},
        {"the same token again", a.token(), DM_RESP_CONTINUE, 0, ZR_ESRCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(respond(sid, c.token, c.response, c.err), c.want);
    }
    // The writers see their outcomes: 255 with the error of the abort (an
    // interrupted responder counts as "try again").
    EXPECT_EQ(w1.get(), ZR_OK);
    EXPECT_EQ(w2.get(), ZR_OK);
    std::vector<std::pair<int, int>> got = {outcome(0), outcome(1)};
    // Two reader threads collect the outcomes, so either may come first. Sorting makes the
    // comparison independent of that; as both have status 255, the error code decides the order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{255, ZR_EACCES}, {255, ZR_EAGAIN}}));
    // Find-event-message of a responded token.
    std::vector<uint8_t> f(DM_FIND_EVENTMSG_SIZE, 0);
    DmPut32(f.data(), f.size(), DM_FE_SID, sid);
    DmPut32(f.data(), f.size(), DM_FE_TOKEN, static_cast<uint32_t>(a.token()));
    // An answered token can no longer be looked up; here that is ZR_EINVAL, not the ZR_ESRCH of a
    // response.
    EXPECT_EQ(DmigFunc(DMIG_FIND_EVENTMSG, f.data(), f.size()), ZR_EINVAL);
}

TEST_F(DmigSess, EventsWithoutASession)
{
    dt::Mounted mounted(kId);
    start_manager(kFsid);
    struct Case {
        int event;
        uint64_t ino;
        std::pair<int, int> outcome;
    };
    // With no session, unmount simply goes on while the no-space event fails with its own error.
    // None of these events waits for a disposition, unlike the read event in the next test.
    const Case cases[] = {
        {DM_EVENT_UNMOUNT, 0x1234, {0, 0}},
        {DM_EVENT_NOSPACE, 0x1234, {255, ZR_ENOSPC}},
        // A data event for inode 0 is refused before any session is sought.
        {16, 0, {255, ZR_EINVAL}},
        // Not an event of the table.
        {19, 0x1234, {255, ZR_EINVAL}},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        SimDmEventDesc s;
        s.event = c.event;
        s.ino = c.ino;
        std::vector<uint8_t> m = SimDmEventMsg(s);
        // The message builder returns nothing for a kind it does not know. A read event is built
        // instead and its event set overwritten, so that bit 19 gets to the check in an otherwise
        // valid message.
        if (m.empty()) {
            s.event = 16;
            m = SimDmEventMsg(s);
            DmPut64(m.data(), m.size(), DMFS_EVH_EVENTSET, 1ull << c.event);
        }
        // The write can run on the test's own thread, as no case needs a response. It returns
        // ZR_OK even for a refused event; the refusal is found in the outcome.
        EXPECT_EQ(DmigFsFunc(nullptr, kFsid, 4, DMIGFS_WRITE, m.data(), static_cast<uint32_t>(m.size()), 0), ZR_OK);
        EXPECT_EQ(outcome(n++), c.outcome);
    }
}

TEST_F(DmigSess, WriterWaitsForADisposition)
{
    dt::Mounted mounted(kId);
    start_manager(kFsid);
    start_manager(kFsid);
    uint32_t sid = create("late");
    SimDmEventDesc s;
    std::future<ZrError_t> w = write(s);
    // The writer sleeps until a session takes the read event.
    EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // A session without a disposition for the event is not offered it, even while the writer is
    // waiting.
    EXPECT_EQ(get(sid).err, ZR_EAGAIN);
    // Setting the disposition wakes the writer, whose event then reaches the session without being
    // written again.
    ASSERT_EQ(set_disp(sid, 1ull << 16), ZR_OK);
    Event e = next(sid);
    ASSERT_EQ(e.err, ZR_OK);
    EXPECT_EQ(respond(sid, e.token(), DM_RESP_CONTINUE, 0), ZR_OK);
    EXPECT_EQ(w.get(), ZR_OK);
    EXPECT_EQ(outcome(0), std::make_pair(0, 0));
}

TEST_F(DmigSess, GetEventsWaits)
{
    dt::Mounted mounted(kId);
    start_manager(kFsid);
    start_manager(kFsid);
    uint32_t sid = create("reader");
    ASSERT_EQ(set_disp(sid, (1ull << 16) | (1ull << 20)), ZR_OK);
    // Without the wait flag: 27 at once; with a limit of five seconds the
    // (automatic) clock reaches it: 27.
    EXPECT_EQ(get(sid).err, ZR_EAGAIN);
    EXPECT_EQ(get(sid, true, 5000000).err, ZR_EAGAIN);
    // A limit of 1 means none: the reader waits for the event, and the
    // session cannot be destroyed meanwhile.
    std::future<Event> r = std::async(std::launch::async, [sid] { return get(sid, true, 1); });
    ASSERT_TRUE(wait_until([&] {
        // The session's own counter of waiting readers is read under its lock, which the find call
        // returns held. Destroying before the reader is counted would succeed and leave nothing to
        // test.
        dmig_sess *s = nullptr;
        if (dmig_find_session_and_lock(sid, &s) != ZR_OK)
            return false;
        bool waiting = s->dmig_sess_waiting_cnt == 1;
        dmig_sess_unlock(s);
        return waiting;
    }));
    EXPECT_EQ(destroy(sid), ZR_EBUSY);
    SimDmEventDesc s;
    // This event is asynchronous: the writer finishes once the message is accepted, without a
    // response.
    s.event = DM_EVENT_DESTROY;
    std::future<ZrError_t> w = write(s);
    Event e = r.get();
    ASSERT_EQ(e.err, ZR_OK);
    EXPECT_EQ(e.type(), DM_EVENT_DESTROY);
    EXPECT_EQ(w.get(), ZR_OK);
    // A buffer too small: 22 with the length needed, the message kept.
    std::future<ZrError_t> w2 = write(s);
    Event small;
    ASSERT_TRUE(wait_until([&] { return (small = get(sid, false, 0, 16)).err != ZR_EAGAIN; }));
    EXPECT_EQ(small.err, ZR_E2BIG);
    // The needed length is the message header plus the 24 + 192 bytes of this event kind.
    EXPECT_EQ(small.msg.size(), size_t{DM_EVMSG_HDR_SIZE + 24 + 192});
    // Getting the message now shows that the failed attempt left it in the queue.
    EXPECT_EQ(get(sid).err, ZR_OK);
    EXPECT_EQ(w2.get(), ZR_OK);
    // With no reader waiting and no message left, the destroy that failed before goes through.
    EXPECT_EQ(destroy(sid), ZR_OK);
}

TEST_F(DmigSess, MountEventsGoToEverySessionWithTheMountFlag)
{
    uint32_t a = create("a"), b = create("b"), c = create("c");
    // Sessions a and c ask for mount events and b does not, so b shows that delivery follows the
    // disposition and not mere existence.
    ASSERT_EQ(set_disp(a, 1ull << DM_EVENT_MOUNT, 40, true, -1), ZR_OK);
    ASSERT_EQ(set_disp(c, 1ull << DM_EVENT_MOUNT, 40, true, -1), ZR_OK);
    ASSERT_EQ(dmig_send_mount_event(kFsid, DM_EVENT_MOUNT, 0x42, 1, 0, 0, "/mnt/qvfs1", "qvfs1", 1,
                                    DM_MSGTYPE_ASYNC_MSG),
              ZR_OK);
    Event ea = get(a), ec = get(c);
    EXPECT_EQ(get(b).err, ZR_EAGAIN);
    ASSERT_EQ(ea.err, ZR_OK);
    ASSERT_EQ(ec.err, ZR_OK);
    EXPECT_EQ(dt::hex(ea.payload(), ea.paylen()), dt::hex(ec.payload(), ec.paylen()));
    // Each session gets a message of its own with the same payload. The numbers are consecutive, a
    // before c, as the sessions are served in the order they were created.
    EXPECT_EQ(ec.seq(), ea.seq() + 1);
    EXPECT_EQ(DmGet64(ea.payload(), ea.paylen(), DM_ME_MODE), 1u);
}

// A take-over that meets a session being destroyed fails as for a session
// that is gone: it neither renames a session the destroy then frees nor
// reports it as living on. The destroy is held in its walk of the
// file-system records: a thread holds their list while it waits for a
// record this test holds.
TEST_F(DmigSess, ATakeOverOfASessionBeingDestroyedFails)
{
    const uint32_t sid = create("doomed");
    // The futures are declared before held on purpose. Locals are destroyed in reverse order, so
    // held first releases the record and only then do the futures wait for their threads; the
    // other way round an early return would hang.
    std::future<ZrError_t> list_holder, destroyed;
    dmigfs_fsm *f = nullptr;
    ASSERT_EQ(dmfs_find_fsm_and_lock(kFsid, &f, 0, 0), ZR_OK);
    // Let go on every way out (before the threads are waited for).
    struct Held {
        dmigfs_fsm *f;
        ~Held()
        {
            if (f != nullptr)
                dmfs_fsm_unlock(f);
        }
    } held{f};
    list_holder = std::async(std::launch::async, [] {
        // This call finds the record locked by the test and sleeps on it while holding the list.
        // That keeps the destroy, which needs the list, from getting further than its mark.
        dmigfs_fsm *g = nullptr;
        ZrError_t e = dmfs_find_fsm_and_lock(kFsid, &g, 0, 0);
        if (e == ZR_OK)
            dmfs_fsm_unlock(g);
        return e;
    });
    ASSERT_TRUE(wait_until(
        [&] {
            zrRwlock_t *l = &f->dmfs_fsm_lock;
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&l->rw_spinlock, &fl);
            // An entry in the lock's queue means that the other thread has reached the record and
            // sleeps there. The queue may be looked at only under the lock's spinlock.
            bool waiting = !EmptyList(&l->rw_inuseq);
            linuxif_spinunlock_irqrestore(&l->rw_spinlock, fl);
            return waiting;
        },
        kWaitBound, "a waiter holding the record list"));
    destroyed = std::async(std::launch::async, [sid] { return destroy(sid); });
    // Marked as dying: no longer found, not yet gone.
    ASSERT_TRUE(wait_until([&] { return query(sid) == ZR_EINVAL; }, kWaitBound, "the destroy's mark"));
    // The doomed session still exists in memory, but its mark must make it count as missing. The
    // id returned was used up by the attempt and is checked below to name no session.
    const uint32_t heir = create("heir", sid, ZR_EINVAL);
    dmfs_fsm_unlock(f);
    // The record has just been released by hand, so held must not release it a second time.
    held.f = nullptr;
    EXPECT_EQ(list_holder.get(), ZR_OK);
    EXPECT_EQ(destroyed.get(), ZR_OK);
    EXPECT_EQ(query(heir), ZR_EINVAL);
    // Nothing is left of it; the next session is made as usual.
    uint32_t next = create("next");
    EXPECT_EQ(query(next), ZR_OK);
    EXPECT_EQ(destroy(next), ZR_OK);
}

// Take-overs of a session while another thread queries it: the text and
// the id change under the session's lock, which the query reads them under.
TEST_F(DmigSess, TakeOversWhileTheSessionIsQueried)
{
    std::atomic<uint32_t> cur{create("s0")};
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        // cur may be replaced between the load and the query. The query then fails for the old id,
        // which is expected, so only successful answers are checked and counted.
        while (!stop.load()) {
            std::string info;
            if (query(cur.load(), &info) == ZR_OK) {
                EXPECT_EQ(info.compare(0, 1, "s"), 0) << info;
                seen++;
            }
        }
    });
    for (int i = 1; i <= 200; i++) {
        std::string name = "s" + std::to_string(i);
        // The new id is published only after the take-over has returned, and each round takes over
        // the session made by the one before, so one session lives through all 200 names.
        cur = create(name.c_str(), cur.load());
    }
    // The rounds may be over before the reader has had a single success. The last id stays valid,
    // so waiting here guarantees at least one checked answer. Up to the join only EXPECT is used:
    // leaving the function with the thread still joinable would end the program.
    EXPECT_TRUE(wait_until([&] { return seen.load() > 0; }, kWaitBound, "a query answered"));
    stop = true;
    reader.join();
    std::string info;
    ASSERT_EQ(query(cur.load(), &info), ZR_OK);
    EXPECT_EQ(info, "s200");
    EXPECT_EQ(destroy(cur.load()), ZR_OK);
}

} // namespace
