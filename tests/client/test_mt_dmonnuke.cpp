// Deferred frees of a port-mapper connection and of a mount record: at once
// without daemons, else by the last daemon leaving the queue, after the work
// queued before it.
#include <gtest/gtest.h>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "tests/client/client_fixture.h"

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

// The mount code's side, recorded.
void NukeMi(void *f_arg) { note(std::string("NukeMi ") + (f_arg != nullptr ? "mi" : "null")); }
void NukeMiFromDmon(void *f_arg) { note(std::string("NukeMiFromDmon ") + (f_arg != nullptr ? "mi" : "null")); }

namespace {

class DeferredFree : public ::testing::Test {
protected:
    MountInfo_t mi{};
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
        if (mi.mi_dmonq.q_magic == DMONQ_MAGIC)
            StopDmons(&mi.mi_dmonq, 0);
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

TEST_F(DeferredFree, MountRecord)
{
    // Never set up, destroyed, or without daemons: released at once.
    SetMiNuke(&mi);
    InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
    SetMiNuke(&mi);
    DestroyDmonQueue(&mi.mi_dmonq);
    SetMiNuke(&mi);
    EXPECT_EQ(events(), (std::vector<std::string>{"NukeMi mi", "NukeMi mi", "NukeMi mi"}));

    g_events.clear();
    InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
    bind(&mi.mi_dmonq, 2);
    SetMiNuke(&mi);
    EXPECT_TRUE(events().empty());
    work_then_stop(&mi.mi_dmonq, {"flush"});
    EXPECT_EQ(events(), (std::vector<std::string>{"flush", "NukeMiFromDmon mi"}));
}

} // namespace
