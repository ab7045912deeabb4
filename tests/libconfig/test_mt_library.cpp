// Handles built and validated on several threads at once: the library's
// process state is guarded by its lock, and independent handles share nothing
// else.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "cfgtest.h"

namespace {

using namespace cfgtest;

// Routing of extensions depends on the last affinity section opened in the
// process; a caller holding the library lock around its sequence gets its own.
TEST(CfgLibraryMt, AffinitySectionsRouteUnderTheLibraryLock)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 200; i++) {
                CfgLibraryGuard hold;
                Handle c;
                c.Stmt();
                add_auto_affinity(c.h, "qvmedia");
                add_no_affinity(c.h);
                add_extension_to_affinity(c.h, ("tmp" + std::to_string(t)).c_str());
                add_auto_affinity(c.h, "qvdocs");
                add_extension_to_affinity(c.h, "doc");
                cfg_noaffinity *na = TAILQ_FIRST(&c->cfg_noaffinity);
                cfg_autoaffinity *docs = TAILQ_LAST(&c->cfg_autoaffinity, cfg_autoaffinity_list);
                if (na->na_num_extensions != 1 || docs->aa_num_extensions != 1 ||
                    TAILQ_FIRST(&c->cfg_autoaffinity)->aa_num_extensions != 0)
                    wrong++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CfgLibraryMt, IndependentHandlesValidateInParallel)
{
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&failed] {
            for (int i = 0; i < 50; i++) {
                Handle o, n;
                Baseline(o);
                Baseline(n);
                n.Disk("qvdisk4");
                n.Stmt();
                _add_disk_to_sg(n.h, n.SG("qvdata"), "qvdisk4", 3);
                o.Disk("qvdisk4");
                if (validate_cfg_semantics(o.h) != 0 || validate_cfg_semantics(n.h) != 0 ||
                    validate_cfg_transformation(6, "qvfs1", o.h, n.h) != 0 || !is_action_set(n.h, ACTION_UPDATEFS))
                    failed++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace
