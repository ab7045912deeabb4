// Several threads in the dispatcher at once on one file: attribute changes
// that give the node lock up to shared while they wait for the manager,
// reports, and requests that take no node lock, all finishing with the
// last change in place.
#include <atomic>
#include <thread>
#include <vector>
#include "tests/fcntl/fcntl_fixture.h"

namespace {

using ft::Fcntl;

TEST_F(Fcntl, ThreadsShareTheDispatcher)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    auto worker = [&](int which) {
        for (int i = 0; i < kRounds; i++) {
            int r = 0;
            switch (which) {
            case 0:
                r = ZrApi_SetNtAttributes(f, (i & 1) ? 0x2u : 0x4u);
                break;
            case 1: {
                StatReply_t st;
                r = ZrApi_ZrFstat(f, &st);
                break;
            }
            case 2: {
                char name[256];
                r = ZrApi_GetFsName(f, name, sizeof name);
                break;
            }
            default: {
                uint32_t nt = 0;
                r = ZrApi_GetNtAttributes(f, &nt);
                break;
            }
            }
            if (r != 0)
                failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; w++)
        threads.emplace_back(worker, w);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // The last change (round 19: hidden) is cached and at the manager.
    EXPECT_EQ(at::attr(z).attr_flags, 0x1u);
    SimNode n;
    ASSERT_TRUE(ns().Get(z->zr_cookie, &n));
    EXPECT_EQ(n.attr.attr_flags, 0x1u);
}

} // namespace
