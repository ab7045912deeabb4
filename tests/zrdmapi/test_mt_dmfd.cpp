// The kept control descriptor under concurrent requests, its release, and
// a descriptor closed behind the library's back.
#include "tests/support/wait_until.h"
#include "tests/zrdmapi/dm_standin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DmKeptDescriptor, RequestsRacingReleaseNeverSeeTheirDescriptorClosed)
{
    DmStandin k;
    char *version;
    ASSERT_EQ(0, dm_init_service(&version));
    constexpr int kThreads = 4, kCalls = 200;
    std::atomic<int> started{0}, failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&] {
            started++;
            for (int i = 0; i < kCalls; i++) {
                dm_sessid_t sid;
                if (dm_create_session(0, "qvhost1", &sid) != 0 || dm_destroy_session(sid) != 0)
                    failures++;
            }
        });
    }
    // The release waits until the threads have all started, so that it can fall among their
    // requests.
    ASSERT_TRUE(wait_until([&] { return started.load() == kThreads; }, kWaitBound, "threads started"));
    dm_release_dmfd();
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(k.open_fds().empty()) << "every descriptor is closed once released";
}

TEST(DmKeptDescriptor, NumberReusedByAnotherFileIsForgottenNotClosed)
{
    DmStandin k;
    char *version;
    ASSERT_EQ(0, dm_init_service(&version));
    auto fds = k.open_fds();
    ASSERT_EQ(1u, fds.size());
    int kept = *fds.begin();

    // Closed behind the library's back, the number now names a decoy file.
    ASSERT_EQ(0, k.close(kept));
    std::string decoy = k.host_root + "/decoy";
    int dfd = ::open(decoy.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(dfd, 0);
    // open takes the lowest free number, which is often the one just closed; if it is not, dup2
    // puts the decoy there.
    if (dfd != kept) {
        ASSERT_EQ(kept, dup2(dfd, kept));
        ::close(dfd);
    }

    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; t++)
        ts.emplace_back([&] {
            dm_sessid_t sid;
            if (dm_create_session(0, "qvhost2", &sid) != 0)
                failures++;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_NE(-1, fcntl(kept, F_GETFD)) << "the decoy is still open";
    // A successful write shows that the number still names the writable decoy.
    EXPECT_EQ(5, write(kept, "decoy", 5));
    ::close(kept);
}

TEST(DmKeptDescriptor, DeviceAnsweringEbadfIsClosedNotLeaked)
{
    DmStandin k;
    char *version;
    ASSERT_EQ(0, dm_init_service(&version));
    k.ebadf_next = 1;
    dm_sessid_t sid;
    ASSERT_EQ(0, dm_create_session(0, "qvhost3", &sid));
    auto fds = k.open_fds();
    EXPECT_EQ(1u, fds.size());
    // One open came from dm_init_service and one from the retry after EBADF; with a single
    // descriptor left, the refused one was closed.
    EXPECT_EQ(2, k.device_opens) << "only the fresh device descriptor stays open";
}

} // namespace
