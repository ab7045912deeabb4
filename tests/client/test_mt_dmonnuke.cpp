// Deferred frees of a port-mapper connection and of a mount record: at once
// without daemons, else by the last daemon leaving the queue, after the work
// queued before it.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrmount.h"
#include "tests/client/client_fixture.h"
#include "tests/client/zone_count.h"
#include "tests/support/wait_until.h"

namespace {

// What was freed, in order, with the work the daemons did before.
std::mutex g_mu;
std::vector<std::string> g_events;
void note(const std::string &what)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_events.push_back(what);
}
std::vector<std::string> events()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_events;
}

// The general allocator's frees each piece of work saw.
std::vector<uint64_t> g_frees_seen;
void work(void *what)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_frees_seen.push_back(MdOsFrees());
    }
    note(static_cast<const char *>(what));
}

// Work that holds its daemon until the test opens the gate.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
std::atomic<bool> g_in_gate{false};
void gated_work(void *what)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_frees_seen.push_back(MdOsFrees());
    }
    g_in_gate = true;
    std::unique_lock<std::mutex> g(g_gate_mu);
    g_gate_cv.wait(g, [] { return g_gate_open; });
    g.unlock();
    note(static_cast<const char *>(what));
}
void open_gate()
{
    std::lock_guard<std::mutex> g(g_gate_mu);
    g_gate_open = true;
    g_gate_cv.notify_all();
}

// A port-mapper connection as its shutdown hands it over for freeing; it
// goes back to the general allocator as three blocks (the record, its
// socket record and its drain buffer).
constexpr uint64_t kConnBlocks = 3;
FsmConnection_t *shut_connection()
{
    FsmConnection_t *c = nullptr;
    EXPECT_EQ(AllocFsmCon(nullptr, &c), ZR_OK);
    c->fc_flags |= FC_ZRFS_SHUTDOWN;
    return c;
}

// Idle pool threads, as the thread-control request counts them.
int32_t waiting()
{
    int32_t n = -1;
    EXPECT_EQ(DmonCtl(0, DMONCTL_COUNT, &n), ZR_OK);
    return n;
}

} // namespace

namespace {

class DeferredFree : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::reset_layer();
        // Binding waits for its threads with a time limit: real time, so a
        // slow thread is not mistaken for a lost one.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        g_events.clear();
        g_frees_seen.clear();
    }
    void TearDown() override
    {
        StopDmons(&FsList.fi_dmonq, 0);
        (void)ReleaseDmons(nullptr, waiting(), DMON_RELEASE_END);
        linuxif_test_join_threads();
        EXPECT_EQ(waiting(), 0);
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
    void bind(dmonReqQ_t *q, int n)
    {
        ASSERT_EQ(MdCreateDmons(n, "zrfstest", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(q, n, DMON_RELEASE_BIND), ZR_OK);
    }
    // Queues one piece of work per name, stops the queue's daemons and waits
    // until their threads have ended (the last one runs the free hook after
    // it has left the queue).
    void work_then_stop(dmonReqQ_t *q, std::vector<const char *> names)
    {
        for (const char *n : names)
            ASSERT_EQ(_DebugDmonEnqReq(q, reinterpret_cast<dmonfunc_t>(work), "work", 1, const_cast<char *>(n),
                                       nullptr, nullptr, nullptr),
                      ZR_OK);
        StopDmons(q, 0);
        linuxif_test_join_threads();
    }
};

TEST_F(DeferredFree, PortMapperConnection)
{
    uint64_t f0 = MdOsFrees();
    SetPmconNuke(shut_connection());   // no daemon on the global queue
    EXPECT_EQ(MdOsFrees() - f0, kConnBlocks);

    bind(&FsList.fi_dmonq, 3);
    FsmConnection_t *later = shut_connection();
    uint64_t f1 = MdOsFrees();
    SetPmconNuke(later);
    EXPECT_EQ(MdOsFrees(), f1);
    work_then_stop(&FsList.fi_dmonq, {"a", "b"});
    // The daemons run the work side by side; the free comes after all of it.
    std::vector<std::string> seen = events();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(g_frees_seen, (std::vector<uint64_t>{f1, f1}));
    EXPECT_EQ(MdOsFrees() - f1, kConnBlocks);
    // The hook ran once and is gone: the queue can be served again.
    EXPECT_EQ(FsList.fi_dmonq.q_freefunc, nullptr);
}

// A mount record as the set-up makes it, its connection's send daemon
// included; freed means every allocation of it given back.
TEST_F(DeferredFree, MountRecord)
{
    ZrDefaultMountArgs(&FsList.fi_defargs);
    mntargs_t ma{};
    snprintf(ma.ma_fsname, sizeof ma.ma_fsname, "qvfs1");
    auto record = [&] {
        psvol_t pv{};
        pv.pv_mntargs = &ma;
        MountInfo_t *m = nullptr;
        EXPECT_EQ(InitMi(&pv, &m), ZR_OK);
        return m;
    };
    // Never set up, destroyed, or without daemons: released at once.
    for (int how = 0; how < 3; how++) {
        SCOPED_TRACE(how);
        int64_t before = kt::live_allocations();
        MountInfo_t *m = record();
        ASSERT_NE(m, nullptr);
        if (how == 0)
            m->mi_dmonq.q_magic = 0;
        if (how == 1)
            DestroyDmonQueue(&m->mi_dmonq);
        SetMiNuke(m);
        EXPECT_TRUE(wait_until([&] { return kt::live_allocations() == before; }, kWaitBound, "the record freed"));
    }

    // With daemons: the last one to leave frees it, after the work queued.
    // The stop only asks them to leave (nobody may wait on the queue of a
    // record its last daemon frees); the work holds one daemon until the
    // other has gone.
    int64_t before = kt::live_allocations();
    MountInfo_t *m = record();
    ASSERT_NE(m, nullptr);
    bind(&m->mi_dmonq, 2);
    uint64_t f0 = MdOsFrees();
    SetMiNuke(m);
    EXPECT_EQ(MdOsFrees(), f0);
    ASSERT_EQ(_DebugDmonEnqReq(&m->mi_dmonq, reinterpret_cast<dmonfunc_t>(gated_work), "work", 1,
                               const_cast<char *>("flush"), nullptr, nullptr, nullptr),
              ZR_OK);
    ASSERT_TRUE(wait_until([] { return g_in_gate.load(); }, kWaitBound, "the work started"));
    StopDmons(&m->mi_dmonq, 2);
    EXPECT_EQ(kt::live_allocations() > before, true);     // still held by the working daemon
    open_gate();
    EXPECT_TRUE(wait_until([&] { return kt::live_allocations() == before; }, kWaitBound, "the record freed"));
    EXPECT_EQ(events(), (std::vector<std::string>{"flush"}));
    EXPECT_EQ(g_frees_seen, (std::vector<uint64_t>{f0}));
    memset(&FsList.fi_defargs, 0, sizeof FsList.fi_defargs);
}

} // namespace
