// Policy tree walks across threads: interruption of a running walk, a
// caller that lets go before the walk ends, and walks running side by side
// (each thread finds its own record). Also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <condition_variable>
#include <mutex>
#include <string>
#include "libutil/zrthread.h"
#include "qvpolicy/lib/qvpolwalk.h"
#include "tests/poltree/tree_fixture.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

// Holds the walk inside its attribute reads until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, released = false;
    void arm(ScratchTree &t)
    {
        t.k.answer = [this](int code, uint8_t *, size_t) -> int {
            if (code == DMF_GET_DMATTR) {
                std::unique_lock<std::mutex> g(mu);
                held = true;
                cv.notify_all();
                cv.wait(g, [&] { return released; });
            }
            return -1;
        };
    }
    testing::AssertionResult wait_held()
    {
        return wait_until(
            [&] {
                std::lock_guard<std::mutex> g(mu);
                return held;
            },
            std::chrono::seconds(10), "the walk held in an entry");
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> g(mu);
            released = true;
        }
        cv.notify_all();
    }
};

struct Walk : testing::Test {
    ScratchTree t;
    LogCapture log;
    char err[256] = "";
    // Starts a walk of op over rel.
    qvp_progress_t *start(const std::string &rel, qvpol_op_t op, uint64_t key)
    {
        struct stat64 st;
        EXPECT_EQ(0, lstat64(t.p(rel).c_str(), &st));
        qvp_progress_t *p = nullptr;
        EXPECT_EQ(0, qvpol_tree_walk(const_cast<char *>(t.p(rel).c_str()), op, 0, key, &st, &p, err, sizeof err));
        return p;
    }
    int finish(qvp_progress_t *p, char *why, size_t whysz)
    {
        int r;
        while ((r = qvpol_progress(p, 1000, why, whysz)) == 110) {
        }
        return r;
    }
};

// Interruption: the walk is held inside its first operation until the
// caller has asked it to stop; it stops at the next entry with 4.
TEST_F(Walk, InterruptStopsAtTheNextEntry)
{
    t.mkdirs("big");
    for (int i = 0; i < 5; i++)
        t.file("big/f" + std::to_string(i), 10);
    t.enroll();
    Gate gate;
    gate.arm(t);
    qvp_progress_t *p = start("big", QVPOL_OP_ASSIGNPOLICY, 8);
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(gate.wait_held());
    EXPECT_EQ(110, qvpol_progress(p, 0, err, sizeof err)) << "running: at once";
    EXPECT_EQ(110, qvpol_progress(p, QVPOL_PROGRESS_INTERRUPT, err, sizeof err));
    gate.release();
    EXPECT_EQ(4, finish(p, err, sizeof err));
    std::string why = err;
    EXPECT_EQ(0u, why.rfind("QvPolicy (_qvpol_tree_walk_nftw64_callback): Error on '" + t.p("big/f"), 0)) << why;
    EXPECT_EQ("'.\nInterrupted", why.substr(why.size() - 14)) << why;
    EXPECT_EQ(1, p->Qvpa_dir_cnt.load()) << "the entry in hand finished";
    EXPECT_EQ(0, p->Qvpa_file_cnt.load());
    EXPECT_EQ(QVPA_STARTED | QVPA_RUNNING | QVPA_DONE | QVPA_INTERRUPT, p->Qvpa_State_Mask);
    qvpol_progress_free(&p);
}

// The caller may let go first: the walk thread frees the record.
TEST_F(Walk, CallerReleasesBeforeTheEnd)
{
    t.mkdirs("d");
    t.file("d/a", 10);
    t.enroll();
    Gate gate;
    gate.arm(t);
    StarterLast.store(pthread_t{});  // thread ids of ended walks come back
    qvp_progress_t *p = start("d", QVPOL_OP_ASSIGNPOLICY, 8);
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(gate.wait_held());
    pthread_t walker = p->Qvpa_pthread;
    qvpol_progress_free(&p);
    gate.release();
    // The walk ends on its own and frees the record (the leak check judges).
    ASSERT_TRUE(wait_until([&] { return pthread_equal(StarterLast.load(), walker) != 0; }, std::chrono::seconds(10),
                           "the walk thread's end"));
    EXPECT_TRUE(t.attr("d").blk_flags & BLK_POLICY_ROOT);
}

TEST_F(Walk, WalksSideBySide)
{
    for (const char *d : {"x", "y"}) {
        t.mkdirs(std::string(d) + "/s");
        for (int i = 0; i < 20; i++)
            t.file(std::string(d) + "/s/f" + std::to_string(i), 10);
    }
    t.enroll();
    qvp_progress_t *px = start("x", QVPOL_OP_ASSIGNPOLICY, 11);
    qvp_progress_t *py = start("y", QVPOL_OP_ASSIGNPOLICY, 12);
    ASSERT_NE(nullptr, px);
    ASSERT_NE(nullptr, py);
    char ex[256], ey[256];
    EXPECT_EQ(0, finish(px, ex, sizeof ex)) << ex;
    EXPECT_EQ(0, finish(py, ey, sizeof ey)) << ey;
    EXPECT_EQ(20, px->Qvpa_file_cnt.load());
    EXPECT_EQ(20, py->Qvpa_file_cnt.load());
    qvpol_progress_free(&px);
    qvpol_progress_free(&py);
    EXPECT_EQ(11u, t.attr("x/s/f7").blk_key);
    EXPECT_EQ(12u, t.attr("y/s/f7").blk_key);
}

}  // namespace
