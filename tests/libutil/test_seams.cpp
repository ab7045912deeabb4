// The shape every user-space seam shares, on the environment seam: members
// left null keep the defaults, scoped installs nest and give back what they
// found; and the tests' bounded wait ends at its bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include "libutil/zrenv.h"
#include "libutil/zrioctl.h"
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include "tests/support/seam_scope.h"
#include "tests/support/wait_until.h"

namespace {

// The seconds are a template argument, so each value yields a plain function whose address fits
// the table, with no shared variable to set.
template <uint64_t Sec>
void fixed_time(struct timeval *tv)
{
    *tv = {(time_t)Sec, 0};
}

std::string host_path(const char *path)
{
    char buf[256];
    EXPECT_EQ(ZrHostPath(path, buf, sizeof buf), 0);
    return buf;
}

}  // namespace

TEST(EnvSeam, NullMembersKeepTheDefaults)
{
    setenv("QV_SEAM_PROBE", "qvfs1", 1);
    static constexpr zr_env_ops_t clock_only{.gettimeofday_fn = fixed_time<1000>};
    ScopedInstall env(ZrEnvInstall, &clock_only);
    EXPECT_EQ(ZrWallUsec(), 1000u * 1000000u);
    ASSERT_NE(ZrGetenv("QV_SEAM_PROBE"), nullptr);
    EXPECT_STREQ(ZrGetenv("QV_SEAM_PROBE"), "qvfs1");
    EXPECT_EQ(host_path("/proc/net/dev"), "/proc/net/dev");
    EXPECT_GT(ZrMonotonicUsec(), 0u);
    // poll ignores a negative descriptor and a zero timeout returns at once, so the default can be
    // called without an open file.
    struct pollfd none = {-1, 0, 0};
    EXPECT_EQ(ZrPoll(&none, 1, 0), 0);
    // The defaults stay reachable for fakes that pass a call through.
    EXPECT_EQ(ZrEnvDefaults()->getenv_fn("QV_SEAM_PROBE"), ZrGetenv("QV_SEAM_PROBE"));
    unsetenv("QV_SEAM_PROBE");
}

TEST(EnvSeam, ScopesNestAndGiveBackWhatTheyFound)
{
    static constexpr zr_env_ops_t outer_ops{.gettimeofday_fn = fixed_time<100>, .host_root = "/tmp/qvroot"};
    static constexpr zr_env_ops_t inner_ops{.gettimeofday_fn = fixed_time<200>};
    // Install returns the table it replaces, null standing for the defaults, so this call also
    // tells whether the test starts from them.
    ASSERT_EQ(ZrEnvInstall(nullptr), nullptr) << "a test left its table installed";
    {
        ScopedInstall outer(ZrEnvInstall, &outer_ops);
        {
            // The inner table replaces the outer one whole: members it leaves null fall back to
            // the defaults, not to the outer table's values.
            ScopedInstall inner(ZrEnvInstall, &inner_ops);
            EXPECT_EQ(ZrWallUsec(), 200u * 1000000u);
            EXPECT_EQ(host_path("/etc/x"), "/etc/x");   // the inner table has no root
        }
        EXPECT_EQ(ZrWallUsec(), 100u * 1000000u);
        EXPECT_EQ(host_path("/etc/x"), "/tmp/qvroot/etc/x");
    }
    EXPECT_EQ(ZrEnvInstall(nullptr), nullptr);
    // The fakes' 100 and 200 s are far below this bound, so only the system's clock can pass.
    EXPECT_GT(ZrWallUsec(), 1600000000ull * 1000000u);
}

// The kernel-call seam: by default the system's calls (the open with
// close-on-exec); an installed table answers for what it sets, handed its
// context.
TEST(IoctlSeam, DefaultsReachTheSystemAndTablesGetTheirContext)
{
    // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's.
    char path[] = "/tmp/qvseam.XXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    ASSERT_EQ(write(tmp, "qvfs1", 5), 5);
    close(tmp);
    int fd = ZrIoctlOpen(path, O_RDONLY);
    // The open descriptor keeps the file alive, and no name stays behind if a later assertion ends
    // the test.
    unlink(path);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int pending = -1;
    // For a regular file this gives the size less the read position, here 5 - 0.
    EXPECT_EQ(ZrIoctl(fd, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5);

    struct Calls {
        int n = 0;
        unsigned long last = 0;
    } calls;
    zr_ioctl_ops_t fake{};
    fake.ctx = &calls;
    // Captures nothing, as it must to convert to a plain function pointer; the counters reach it
    // through ctx instead.
    fake.ioctl = [](void *ctx, int, unsigned long request, void *) {
        static_cast<Calls *>(ctx)->n++;
        static_cast<Calls *>(ctx)->last = request;
        return 7;
    };
    {
        ScopedInstall ctl(ZrIoctlInstall, &fake);
        EXPECT_EQ(ZrIoctl(fd, 0xC004E583, nullptr), 7);
        EXPECT_EQ(calls.n, 1);
        EXPECT_EQ(calls.last, 0xC004E583ul);
        EXPECT_EQ(ZrIoctlClose(fd), 0) << "the close stays the system's";
    }
    // With the scope ended the call goes to the system again, which refuses the descriptor because
    // the close above was a real one.
    EXPECT_EQ(ZrIoctl(fd, FIONREAD, &pending), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(WaitUntil, EndsAtItsBoundWithTheMessage)
{
    // Taken before the call, so the span measured below cannot come out shorter than the wait
    // itself.
    auto begin = std::chrono::steady_clock::now();
    testing::AssertionResult r = wait_until([] { return false; }, std::chrono::milliseconds(20), "the qvhost1 reply");
    EXPECT_FALSE(r);
    EXPECT_THAT(r.message(), testing::HasSubstr("the qvhost1 reply"));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20));
}

TEST(WaitUntil, SeesWhatAnotherThreadSets)
{
    // Written by one thread and read by the other while both run, hence atomic. The join must come
    // before it goes out of scope.
    std::atomic<bool> set{false};
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        set = true;
    });
    EXPECT_TRUE(wait_until([&] { return set.load(); }));
    t.join();
}
