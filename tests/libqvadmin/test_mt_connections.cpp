// The connection table under several threads: one shared peer that keeps
// dropping connections, and a table filled from many threads at once.
#include <thread>
#include <vector>
#include "libfsmcomm/fsmpm.h"
#include "qva_fixture.h"

namespace qvatest {
namespace {

// Threads connect to one port mapper, ask it something and release it, all
// through one shared slot, while the stand-in closes the connection now and
// then: every connect hands out that slot (reconnected in place after a
// failed ping), and the slot is free once all are done.
TEST_F(QvaTest, ThreadsShareOnePeerWhileItDropsConnections)
{
    constexpr int kThreads = 4, kRounds = 150;
    std::atomic<int> ok{0}, failed{0}, bad_handle{0};
    std::atomic<int> first{-1};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++)
        workers.emplace_back([&, t] {
            char why[QVA_REASON_LEN];
            for (int r = 0; r < kRounds; r++) {
                // One thread has the stand-in drop the connection at the next
                // question, whoever asks it.
                if (t == 0 && r % 10 == 5)
                    sim.pm.AddRule(PORTMAP_GET_VERSION, SIM_CLOSE, 1);
                int h = QVAdmin_NSConnect(nullptr, why);
                int expected = -1;
                if (h < 0 || (!first.compare_exchange_strong(expected, h) && expected != h)) {
                    bad_handle++;
                    continue;
                }
                QVAQvfsVersion_t v;
                if (QVAdmin_NSGetQvfsVersion(h, &v) == 0 && v.qva_qv_release_major == 7)
                    ok++;
                else
                    failed++;
                if (QVAdmin_NSDisconnect(h) != 0)
                    bad_handle++;
            }
        });
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(bad_handle.load(), 0);
    EXPECT_EQ(ok.load() + failed.load(), kThreads * kRounds);
    EXPECT_GT(ok.load(), 0);
    EXPECT_GT(failed.load(), 0);
    EXPECT_GT(sim.pm.Connections(), 1u);
    QVAConn_t st;
    ASSERT_EQ(QVAConnStat(first.load(), &st), 0);
    EXPECT_EQ(st.QVAC_conntype, QVACONN_TYPE_CLOSED);
    EXPECT_EQ(st.QVAC_ref_count, 0);
}

// Twenty-one distinct managers connected from as many threads at once: the
// table holds twenty, the last connect is told it is full.
TEST_F(QvaTest, TwentyFirstPeerFindsTheTableFull)
{
    constexpr int kPeers = QVA_MAX_CONNECTIONS + 1;
    for (int i = 0; i < kPeers; i++)
        sim.pm.AddManager("qvfs" + std::to_string(i), sim.fsm.Port());
    std::atomic<int> go{0};
    int handle[kPeers];
    char why[kPeers][QVA_REASON_LEN];
    std::vector<std::thread> threads;
    for (int i = 0; i < kPeers; i++)
        threads.emplace_back([&, i] {
            EXPECT_TRUE(wait_until([&] { return go.load() != 0; }, kWaitBound, "the start"));
            QVAFsmList_t e = Entry(("qvfs" + std::to_string(i)).c_str());
            // Twenty-one connects at once on a loaded machine: the port
            // map's greeting gets a bound no scheduling delay reaches.
            handle[i] = QVAdmin_FSMConnectWithFlagsMsecs(&e, 0, why[i], 60000, 0);
        });
    go = 1;
    for (auto &t : threads)
        t.join();
    int full = -1;
    std::vector<bool> seen(QVA_MAX_CONNECTIONS, false);
    for (int i = 0; i < kPeers; i++) {
        if (handle[i] == -23) {
            EXPECT_EQ(full, -1) << "more than one connect found the table full";
            full = i;
            EXPECT_STREQ(why[i], "QV Admin Connect: Too many open connections.");
            continue;
        }
        ASSERT_GE(handle[i], 0) << why[i];
        ASSERT_LT(handle[i], QVA_MAX_CONNECTIONS);
        EXPECT_FALSE(seen[handle[i]]) << "handle given twice";
        seen[handle[i]] = true;
    }
    ASSERT_NE(full, -1);
    // A released slot takes the peer that did not fit.
    int freed = full == 0 ? 1 : 0;
    EXPECT_EQ(QVAdmin_FSMDisconnect(handle[freed]), 0);
    QVAFsmList_t e = Entry(("qvfs" + std::to_string(full)).c_str());
    EXPECT_EQ(QVAdmin_FSMConnect(0, &e, reason), handle[freed]);
    handle[full] = handle[freed];
    for (int i = 0; i < kPeers; i++) {
        if (i != freed) {
            EXPECT_EQ(QVAdmin_FSMDisconnect(handle[i]), 0);
        }
    }
    for (int i = 0; i < QVA_MAX_CONNECTIONS; i++)
        EXPECT_EQ(QVAdminConnection[i].type.load(), QVACONN_TYPE_CLOSED);
}

}  // namespace
}  // namespace qvatest
