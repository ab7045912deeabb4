// The whole road of a client data event: the kernel client sends it to the
// stand-in manager, which hands it to the local manager process; that
// process writes it through the manager channel to the session holding the
// event, whose answer comes back as the outcome and then as the manager's
// answer to the client.
#include <future>
#include "client/dmiglib/dmig.h"
#include "client/vfs/zrnodechg.h"
#include "sim/sim_dmmgr.h"
#include "tests/client/nodeattr_fixture.h"
#include "tests/dmig/dmig_fixture.h"
#include "tests/support/wait_until.h"

namespace {

using namespace at;
constexpr uint64_t kId = 0x0A0B0C0D0E0F0102ull;
// SetUp gives the mount kId as its fstat_epoch, while the event writer and the session's
// disposition name the file system by kFsid. Deriving one from the other keeps both ends of the
// road on the same file system.
const uint64_t kFsid = dt::fsid_of(kId);

class DmigRoad : public NodeAttr {
protected:
    void SetUp() override
    {
        NodeAttr::SetUp();
        mi.mi_attr.fstat_epoch = kId;
        DmigFsMsghInit();
        // g_local outlives a single test, so outcomes and an answer left by an earlier one are
        // dropped under its lock before events are written.
        std::lock_guard<std::mutex> g(dt::g_local.mu);
        dt::g_local.outcomes.clear();
        dt::g_local.answer = nullptr;
    }
    void TearDown() override
    {
        // Forwarding is switched off first, so that no further client event enters write_event
        // while the reader, the sessions and the file-system records behind it are dropped.
        mgr.dmig.Forward(nullptr);
        reader.reset();
        dmig_drop_all_sessions();
        dmfs_destroy_fsm();
        DmigFsMsghFreeAll();
        NodeAttr::TearDown();
    }
    std::unique_ptr<dt::ChannelReader> reader;
};

// The local manager process's part: write the event, wait for its outcome.
uint16_t write_event(const std::vector<uint8_t> &f_msg)
{
    // Outcomes are not cleared between the cases of the test, so each forwarded event needs a
    // cookie of its own to find its answer: the first event gets 0x500, the second 0x501.
    static std::atomic<uint64_t> cookie{0x500};
    std::vector<uint8_t> m = f_msg;
    uint64_t c = cookie++;
    DmPut64(m.data(), m.size(), DMFS_HDR_COOKIE, c);
    if (DmigFsFunc(nullptr, kFsid, DMIG_EVENT_CLASS, DMIGFS_WRITE, m.data(), static_cast<uint32_t>(m.size()), 0) !=
        ZR_OK)
        return ZR_EIO;
    std::vector<uint8_t> o;
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(dt::g_local.mu);
        for (const std::vector<uint8_t> &x : dt::g_local.outcomes)
            if (DmGet64(x.data(), x.size(), DMFS_HDR_COOKIE) == c)
                o = x;
        return !o.empty();
    }));
    // The condition groups as "empty, or status 0", so an empty o is not indexed. A missing
    // outcome therefore also returns 0, but by then the failed wait above has been recorded as a
    // test failure.
    return o.empty() || o[DMFS_HDR_STATUS] == 0 ? 0 : DmGet16(o.data(), o.size(), DMFS_HDR_EXTERR);
}

TEST_F(DmigRoad, AReadEventGoesToTheSessionAndBack)
{
    dt::Mounted here(kId);
    uint64_t list;
    ASSERT_EQ(DmigInitFsm(kFsid, &list), ZR_OK);
    reader = std::make_unique<dt::ChannelReader>(kFsid);
    std::vector<uint8_t> cs(DM_CREATE_SESS_SIZE, 0);
    ASSERT_EQ(DmigFunc(DMIG_CREATE_SESS, cs.data(), cs.size()), ZR_OK);
    uint32_t sid = DmGet32(cs.data(), cs.size(), DM_CS_NEW);
    std::vector<uint8_t> sd(DM_SET_DISP_SIZE, 0);
    DmPut32(sd.data(), sd.size(), DM_SD_SID, sid);
    DmPut32(sd.data(), sd.size(), DM_SD_MAXEVENT, DM_EVENT_MAX);
    DmPut32(sd.data(), sd.size(), DM_SD_HANDLE_LEN, DM_FSHANDLE_LEN);
    DmPut64(sd.data(), sd.size(), DM_SD_EVENTSET, 1ull << DM_EVENT_READ);
    memcpy(sd.data() + DM_SD_HANDLE, &kFsid, 8);
    ASSERT_EQ(DmigFunc(DMIG_SET_DISP, sd.data(), sd.size()), ZR_OK);
    mgr.dmig.Forward(write_event);

    uint64_t f = ns().Mkfile(R, "offline", 0644, 100);
    zrnode_t *z = get(f);
    z->zr_attr.events = 1u << DM_EVENT_READ;
    struct Case {
        const char *what;
        uint16_t response, err;
        ZrError_t want;
    };
    const Case cases[] = {
        {"continue", DM_RESP_CONTINUE, 0, ZR_OK},
        {"abort with EACCES", DM_RESP_ABORT, 13, ZR_EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The application: one event, answered as the case says.
        std::future<std::vector<uint8_t>> app = std::async(std::launch::async, [&] {
            // The application needs a thread of its own, because the client's read event below is
            // answered only once this thread has responded. The references it captures stay valid,
            // since the future is waited for within the same pass of the loop.
            std::vector<uint8_t> buf(1024), ge(DM_GET_EVENTS_SIZE, 0);
            DmPut32(ge.data(), ge.size(), DM_GEV_SID, sid);
            // Flag 1 makes get-events wait for a message, so it does not matter whether the
            // application or the client starts first.
            DmPut32(ge.data(), ge.size(), DM_GEV_FLAGS, 1);
            DmPut64(ge.data(), ge.size(), DM_GEV_BUFLEN, buf.size());
            DmPut64(ge.data(), ge.size(), DM_GEV_BUFP, reinterpret_cast<uintptr_t>(buf.data()));
            EXPECT_EQ(DmigFunc(DMIG_GET_EVENTS, ge.data(), ge.size()), ZR_OK);
            // The call writes the message's length over the buffer's, so the 1024 bytes are cut to
            // what arrived and the size check below is exact.
            buf.resize(DmGet64(ge.data(), ge.size(), DM_GEV_BUFLEN));
            std::vector<uint8_t> re(DM_RESPOND_EVENT_SIZE, 0);
            DmPut32(re.data(), re.size(), DM_RE_SID, sid);
            DmPut32(re.data(), re.size(), DM_RE_TOKEN, DmGet32(buf.data(), buf.size(), DM_EVMSG_TOKEN));
            DmPut16(re.data(), re.size(), DM_RE_RESPONSE, c.response);
            DmPut16(re.data(), re.size(), DM_RE_RETERRNO, c.err);
            EXPECT_EQ(DmigFunc(DMIG_RESPOND_EVENT, re.data(), re.size()), ZR_OK);
            return buf;
        });
        // In the abort case errno 13 goes into the response, comes back as the outcome's extended
        // error, is returned by write_event and ends this call as ZR_EACCES.
        EXPECT_EQ(FsmDmigEventRead(z, 0, 100), c.want);
        std::vector<uint8_t> ev = app.get();
        ASSERT_EQ(ev.size(), size_t{DM_EVMSG_HDR_SIZE} + DM_DATA_EVENT_SIZE + DM_DATA_EVENT_RESERVE);
        EXPECT_EQ(DmGet32(ev.data(), ev.size(), DM_EVMSG_TYPE), uint32_t{DM_EVENT_READ});
        // The session sees the file's handle, offset and length.
        uint8_t h[DM_FILE_HANDLE_LEN];
        DmHandleEncode(h, kFsid, f, SimNamespace::kGen);
        std::vector<uint8_t> want(DM_DATA_EVENT_SIZE + DM_DATA_EVENT_RESERVE, 0);
        DmDataEventEncode(want.data(), want.size(), h, DM_FILE_HANDLE_LEN, 0, 100);
        EXPECT_EQ(dt::hex(ev.data() + DM_EVMSG_HDR_SIZE, want.size()), dt::hex(want));
    }
    zrRelLock(&z->zr_rwlock);
}

} // namespace
