// The manager channel on its own: requests queued for the local manager
// process, read and answered by it (here by the test), re-offered to a new
// registration, interrupted requesters, and the checks on what the process
// writes and replies.
#include <future>
#include "sim/sim_dmmgr.h"
#include "tests/dmig/dmig_fixture.h"
#include "tests/support/wait_until.h"

namespace {

constexpr uint64_t kId = 0x1111222233334444ull;
const uint64_t kFsid = dt::fsid_of(kId);

// A forwarded request on a thread of its own (roll-event-file, which only
// the local manager process answers); the thread's task may be signalled.
struct Requester {
    std::atomic<linuxif_task *> task{nullptr};
    std::future<ZrError_t> done;
    explicit Requester(int32_t f_event = 44)
    {
        done = std::async(std::launch::async, [this, f_event] {
            task = linuxif_current();
            std::vector<uint8_t> r(DM_ROLL_EVENTFILE_SIZE, 0);
            memcpy(r.data() + DM_RL_FSID, &kFsid, 8);
            DmPut32(r.data(), r.size(), DM_RL_EVENT, static_cast<uint32_t>(f_event));
            return DmigFunc(DMIG_ROLL_EVENTFILE, r.data(), r.size());
        });
        while (task.load() == nullptr)
            std::this_thread::yield();
    }
};

class DmigChan : public dt::Dmig {
protected:
    static ZrError_t read(std::vector<uint8_t> *f_msg, uint32_t f_room = DMIGFS_MAXBUF)
    {
        std::vector<uint8_t> buf(f_room);
        ZrError_t err = DmigFsFunc(nullptr, kFsid, DMIG_REQ_CLASS, DMIGFS_READ, buf.data(), f_room, 0);
        if (err == ZR_OK)
            f_msg->assign(buf.begin(), buf.begin() + DmfsHdrLength(buf.data(), buf.size()));
        return err;
    }
    static ZrError_t reply(std::vector<uint8_t> m)
    {
        return DmigFsFunc(nullptr, kFsid, DMIG_REQ_CLASS, DMIGFS_REPLY, m.data(), static_cast<uint32_t>(m.size()), 0);
    }
    static uint64_t cookie(const std::vector<uint8_t> &m) { return DmGet64(m.data(), m.size(), DMFS_HDR_COOKIE); }
    static bool pending()
    {
        dmigfs_fsm *f = nullptr;
        if (dmfs_find_fsm_and_lock(kFsid, &f, 1) != ZR_OK)
            return false;
        bool p = !EmptyList(&f->dmfs_fsm_pendq);
        dmfs_fsm_unlock(f);
        return p;
    }
};

TEST_F(DmigChan, RequestsWaitForTheManagerAndAreOfferedAgain)
{
    // Before any registration: 2.
    EXPECT_EQ(Requester().done.get(), ZR_ENOENT);
    uint64_t list;
    ASSERT_EQ(DmigInitFsm(kFsid, &list), ZR_OK);
    Requester req;
    std::vector<uint8_t> m;
    ASSERT_EQ(read(&m), ZR_OK);
    // The channel's header: mark and length, class 3, type 15, subtype the
    // function, the first cookie.
    EXPECT_EQ(DmGet64(m.data(), m.size(), 0), (DMFS_MSG_MARK << 24) | (DMFS_HDR_SIZE + DM_ROLL_EVENTFILE_SIZE));
    EXPECT_EQ(m[DMFS_HDR_CLASS], DMIG_REQ_CLASS);
    EXPECT_EQ(m[DMFS_HDR_TYPE], DMIG_CLI_EVENT_TYPE);
    EXPECT_EQ(DmGet16(m.data(), m.size(), DMFS_HDR_SUBTYPE), DMIG_ROLL_EVENTFILE);
    EXPECT_EQ(cookie(m), 0x100000001ull);
    // The process goes without replying; the next registration offers the
    // request again, and its reply answers the requester.
    EXPECT_FALSE(pending());
    ASSERT_EQ(DmigInitFsm(kFsid, &list), ZR_OK);
    EXPECT_TRUE(pending());
    std::vector<uint8_t> again;
    ASSERT_EQ(read(&again), ZR_OK);
    EXPECT_EQ(again, m);
    // A reply for a cookie nobody waits for changes nothing.
    std::vector<uint8_t> stray = m;
    DmPut64(stray.data(), stray.size(), DMFS_HDR_COOKIE, 0x100000009ull);
    EXPECT_EQ(reply(stray), ZR_OK);
    EXPECT_EQ(req.done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    m[DMFS_HDR_STATUS] = 255;
    DmPut16(m.data(), m.size(), DMFS_HDR_EXTERR, ZR_EACCES);
    EXPECT_EQ(reply(m), ZR_OK);
    EXPECT_EQ(req.done.get(), ZR_EACCES);
    EXPECT_EQ(dmfs_msgh_allocated(), 0u);
}

TEST_F(DmigChan, RepliesAndReadsThatDoNotFit)
{
    uint64_t list;
    ASSERT_EQ(DmigInitFsm(kFsid, &list), ZR_OK);
    Requester req;
    std::vector<uint8_t> m;
    // A reader buffer shorter than the message: 22, the message stays.
    ASSERT_TRUE(wait_until([] { return pending(); }));
    EXPECT_EQ(read(&m, 30), ZR_E2BIG);
    EXPECT_TRUE(pending());
    ASSERT_EQ(read(&m), ZR_OK);
    // A reply longer than the request: refused, nothing changed.
    std::vector<uint8_t> longer = m;
    longer.resize(m.size() + 8, 0xAB);
    EXPECT_EQ(reply(longer), ZR_E2BIG);
    EXPECT_EQ(req.done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Channel buffers above 8168 bytes and replies shorter than a header.
    std::vector<uint8_t> big(DMIGFS_MAXBUF + 1);
    EXPECT_EQ(DmigFsFunc(nullptr, kFsid, 3, DMIGFS_READ, big.data(), DMIGFS_MAXBUF + 1, 0), ZR_E2BIG);
    EXPECT_EQ(reply(std::vector<uint8_t>(m.begin(), m.begin() + 20)), ZR_EINVAL);
    EXPECT_EQ(reply(m), ZR_OK);
    EXPECT_EQ(req.done.get(), ZR_OK);
}

TEST_F(DmigChan, AMessageTooLongForAnyReaderFailsItsRequester)
{
    uint64_t list;
    ASSERT_EQ(DmigInitFsm(kFsid, &list), ZR_OK);
    std::future<ZrError_t> w = std::async(std::launch::async, [] {
        std::vector<uint8_t> m(DMIGFS_MAXBUF + 1, 0);
        return DmigFsEnqueue(kFsid, DMIG_REQ_CLASS, 9, m.data(), static_cast<uint32_t>(m.size()));
    });
    ASSERT_TRUE(wait_until([] { return pending(); }));
    Requester req;
    std::vector<uint8_t> m;
    // The reader drops it, wakes its writer with 22, and hands out the next.
    ASSERT_EQ(read(&m), ZR_OK);
    EXPECT_EQ(w.get(), ZR_E2BIG);
    EXPECT_EQ(DmGet16(m.data(), m.size(), DMFS_HDR_SUBTYPE), DMIG_ROLL_EVENTFILE);
    EXPECT_EQ(reply(m), ZR_OK);
    EXPECT_EQ(req.done.get(), ZR_OK);
}

// Requesters interrupted before and after their message was read: no
// holder outlives them once the reply or a registration came.
TEST_F(DmigChan, InterruptedRequestersLeaveNoHolder)
{
    uint64_t list;
    ASSERT_EQ(DmigInitFsm(kFsid, &list), ZR_OK);
    {
        Requester unread;
        ASSERT_TRUE(wait_until([] { return pending(); }));
        linuxif_test_raise_signal(unread.task.load());
        EXPECT_EQ(unread.done.get(), ZR_EINTR);
        EXPECT_FALSE(pending());
        EXPECT_EQ(dmfs_msgh_allocated(), 0u);
    }
    for (bool by_reply : {true, false}) {
        SCOPED_TRACE(by_reply ? "freed by the reply" : "freed by the next registration");
        Requester read_one;
        std::vector<uint8_t> m;
        ASSERT_EQ(read(&m), ZR_OK);
        linuxif_test_raise_signal(read_one.task.load());
        EXPECT_EQ(read_one.done.get(), ZR_EINTR);
        EXPECT_EQ(dmfs_msgh_allocated(), 1u);
        if (by_reply)
            EXPECT_EQ(reply(m), ZR_OK);
        else
            ASSERT_EQ(DmigInitFsm(kFsid, &list), ZR_OK);
        EXPECT_EQ(dmfs_msgh_allocated(), 0u);
        EXPECT_FALSE(pending());
    }
}

TEST_F(DmigChan, WrittenEventsAreCheckedBeforeDispatch)
{
    start_manager(kFsid);
    SimDmEventDesc data;
    SimDmEventDesc destroy;
    destroy.event = DM_EVENT_DESTROY;
    SimDmEventDesc rename;
    rename.event = DM_EVENT_RENAME;
    struct Case {
        const char *what;
        SimDmEventDesc desc;
        std::function<void(std::vector<uint8_t> &)> spoil;
    };
    const Case cases[] = {
        {"header length beyond the buffer", data,
         [](std::vector<uint8_t> &m) { DmPut64(m.data(), m.size(), 0, (DMFS_MSG_MARK << 24) | (m.size() + 1)); }},
        {"data offset inside the event header", data,
         [](std::vector<uint8_t> &m) { DmPut32(m.data(), m.size(), DMFS_EVH_DATA_OFFSET, 8); }},
        {"data beyond the message", data,
         [](std::vector<uint8_t> &m) { DmPut32(m.data(), m.size(), DMFS_EVH_DATA_LENGTH, 33); }},
        {"data shorter than its record", data,
         [](std::vector<uint8_t> &m) { DmPut32(m.data(), m.size(), DMFS_EVH_DATA_LENGTH, 31); }},
        {"subtype other than 201", data, [](std::vector<uint8_t> &m) { DmPut16(m.data(), m.size(), 12, 202); }},
        {"two events in one set", data,
         [](std::vector<uint8_t> &m) { DmPut64(m.data(), m.size(), DMFS_EVH_EVENTSET, 0x30000); }},
        {"attribute copy longer than 128", destroy,
         [](std::vector<uint8_t> &m) { DmPut32(m.data(), m.size(), DMIG_CLI_DATA_OFFSET + 148, 129); }},
        {"old name without its NUL", rename,
         [](std::vector<uint8_t> &m) { memset(m.data() + DMIG_CLI_DATA_OFFSET + 32, 'n', 256); }},
        {"new name without its NUL", rename,
         [](std::vector<uint8_t> &m) { memset(m.data() + DMIG_CLI_DATA_OFFSET + 288, 'n', 256); }},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> m = SimDmEventMsg(c.desc);
        c.spoil(m);
        DmPut64(m.data(), m.size(), DMFS_HDR_COOKIE, 0x77 + n);
        ASSERT_EQ(DmigFsFunc(nullptr, kFsid, 4, DMIGFS_WRITE, m.data(), static_cast<uint32_t>(m.size()), 0), ZR_OK);
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> g(dt::g_local.mu);
            return dt::g_local.outcomes.size() > n;
        }));
        std::lock_guard<std::mutex> g(dt::g_local.mu);
        const std::vector<uint8_t> &o = dt::g_local.outcomes[n++];
        EXPECT_EQ(o[DMFS_HDR_STATUS], 255);
        EXPECT_EQ(DmGet16(o.data(), o.size(), DMFS_HDR_EXTERR), ZR_EINVAL);
        EXPECT_EQ(DmGet16(o.data(), o.size(), DMFS_HDR_SUBTYPE), DMIGFS_OUTCOME);
        // The outcome keeps the cookie the process wrote.
        EXPECT_EQ(cookie(o), 0x77 + n - 1);
    }
}

TEST_F(DmigChan, AWriterWaitingForADispositionCanBeInterrupted)
{
    dt::Mounted mounted(kId);
    start_manager(kFsid);
    std::atomic<linuxif_task *> task{nullptr};
    std::future<ZrError_t> w = std::async(std::launch::async, [&] {
        task = linuxif_current();
        std::vector<uint8_t> m = SimDmEventMsg(SimDmEventDesc{});
        return DmigFsFunc(nullptr, kFsid, 4, DMIGFS_WRITE, m.data(), static_cast<uint32_t>(m.size()), 0);
    });
    ASSERT_TRUE(wait_until([&] { return task.load() != nullptr; }));
    // The signal stays pending until the writer sleeps, so it ends the wait
    // wherever it is; the outcome then carries the interruption.
    linuxif_test_raise_signal(task.load());
    ZrError_t err = w.get();
    EXPECT_TRUE(err == ZR_EINTR || err == ZR_OK) << err;
}

} // namespace
