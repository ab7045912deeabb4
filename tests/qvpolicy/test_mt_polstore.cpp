// The policy store under concurrent lookups, releases, rewrites and cache
// checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "qvpolicy/lib/qvpolstore.h"
#include "tests/qvpolicy/pol_fixture.h"

namespace {

// Three readers look up, hold and release two policies while one writer rewrites the parent,
// checks the cache and purges stale entries. The store is reset before and after, so no cached
// policy crosses into another test.
constexpr dm_fsid_t FS = 0x42;

TEST(StoreConcurrency, LookupsRewritesAndChecksInterleave)
{
    PolDirs dirs;
    QvPolStandinClear();
    ASSERT_EQ(QvPolStandinAddMount(FS, dirs.mnt().c_str(), "qvfs1"), 0);
    std::string pdir = dirs.mnt() + "/.rep_private/config";
    mkdir((dirs.mnt() + "/.rep_private").c_str(), 0700);
    mkdir(pdir.c_str(), 0700);
    qvpol_store_reset();
    init_policy_module();
    char err[4096];
    ASSERT_EQ(create_policy(FS, "s1", "dedup_pri=1", err, sizeof err), 0) << err;
    ASSERT_EQ(create_policy(FS, "s2", "inherit=s1,trunc_pri=2", err, sizeof err), 0) << err;

    // The threads only count failures here; the main thread checks the total after the joins.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                // The sum makes readers alternate out of step: at i = 0, thread 1 asks for s1
                // while threads 0 and 2 ask for s2.
                Policy_t *p = lookup_policy(FS, nullptr, (i + t) % 2 ? "s1" : "s2", 0);
                if (p == nullptr) {
                    bad++;
                    continue;
                }
                Policy_t *q = hold_policy(p);
                // The writer stores only 0 to 29 and the first value is 1, so anything above 100
                // means a damaged or freed configuration.
                if (q->pol_config->polcfg_dedup_pri > 100)
                    bad++;
                release_policy(q);
                release_policy(p);
            }
        });
    }
    std::thread writer([&] {
        char e[4096];
        for (int i = 0; i < 30; i++) {
            std::string opts = "dedup_pri=" + std::to_string(i % 100);
            if (update_policy(FS, "s1", opts.c_str(), e, sizeof e) != 0)
                bad++;
            daemon_check_policy_cache(FS);
            if (i % 10 == 0)
                purge_stale_policies(FS);
        }
    });
    for (auto &r : readers)
        r.join();
    writer.join();
    EXPECT_EQ(bad.load(), 0);
    Policy_t *p = lookup_policy(FS, nullptr, "s2", 0);
    ASSERT_NE(p, nullptr);
    // s2 sets only trunc_pri itself, so its dedup_pri comes from s1, whose last rewrite was i =
    // 29.
    EXPECT_EQ(p->pol_config->polcfg_dedup_pri, 29u);
    release_policy(p);
    qvpol_store_reset();
    QvPolStandinClear();
}

}  // namespace
