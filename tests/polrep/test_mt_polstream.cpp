// Threads sharing one status stream: each request and its whole answer are
// one unit, so every thread reads its own answers.
#include <gtest/gtest.h>
#include <thread>
#include "libutil/zrlog.h"
#include "tests/polrep/daemon_fixture.h"

namespace {

void quiet(int, const char *, ...) {}

TEST_F(DaemonTest, ThreadsShareOneStatusStream)
{
    daemon->Script(REP_SET_DEBUG, SimQvpold::Cat({SimQvpold::Msg(REP_MSG_INFO, "a\n"), SimQvpold::Done(3)}));
    daemon->Script(REP_SET_TEST_MODE, SimQvpold::Cat({SimQvpold::Msg(REP_MSG_WARN, "b\n"), SimQvpold::Done(4)}));
    zrfs_logfunc_t saved = __zrfs_logfn;
    __zrfs_logfn = quiet;
    Stream s;
    int bad[2] = {0, 0};
    std::thread a([&] {
        for (int i = 0; i < 50; i++)
            bad[0] += set_debug_flags(s, 1) != 3;
    });
    std::thread b([&] {
        for (int i = 0; i < 50; i++)
            bad[1] += set_test_mode(s, "fast") != 4;
    });
    a.join();
    b.join();
    __zrfs_logfn = saved;
    EXPECT_EQ(0, bad[0]);
    EXPECT_EQ(0, bad[1]);
    EXPECT_EQ(100u, daemon->Requests().size());
}

}  // namespace
