// The block cache and the position maps under several threads at once:
// readers that find, add and release blocks of a few directories while
// others mark them stale, with fewer buffers than blocks so that buffers
// change hands; and translations of the same shared keys from several
// threads, which must agree on every index.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "tests/dir/cache_fixture.h"

namespace {

using dt::Mount;
using Cache = dt::CacheBase;

// Three directories with ten positions each make 30 possible blocks for 4 buffers. Threads count
// failures in an atomic, which is asserted on once they have been joined.
TEST_F(Cache, ReadersWritersAndInvalidationsShareFewBuffers)
{
    Mount m(4);
    ASSERT_EQ(InitDcache(4), ZR_OK);
    MountInfo_t *mi = m.mi.get();
    zrnode_t *dirs[3] = {dir(mi, 0xa00), dir(mi, 0xa01), dir(mi, 0xa02)};
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 1500; i++) {
                zrnode_t *z = dirs[(i + t) % 3];
                // Since 7 and 10 have no common factor, each thread walks through all ten
                // positions, 0 to 144 in steps of 16. For i = 3 and t = 1 this is 22 % 10 = 2, so
                // position 32. All of them fit in the one byte that is used as the block's fill
                // value.
                uint64_t pos = static_cast<uint64_t>((i * 7 + t) % 10) * 16;
                if (i % 97 == 0) {
                    // Marking a directory stale is done under its write lock. The lookups and
                    // saves below run without that lock, so a marking can fall between them.
                    if (zrAcqWriteLock(&z->zr_rwlock, 0) != ZR_OK) {
                        bad++;
                        continue;
                    }
                    zrdir_inval_cache(z, 0);
                    zrRelLock(&z->zr_rwlock);
                    continue;
                }
                int eof = 0;
                zrFsmDirBlock_t *d = zrdir_get_dblk(mi, z, pos, &eof);
                if (d != nullptr) {
                    // The buffer stays this block's while it is held.
                    if (d->d_fsmoffset != pos || d->d_fsmdirblk[31] != static_cast<uint8_t>(pos))
                        bad++;
                    // The yield gives the other threads a chance to take over the buffer. If
                    // holding it did not protect it, the second look would find another block's
                    // bytes.
                    std::this_thread::yield();
                    if (d->d_fsmdirblk[0] != static_cast<uint8_t>(pos))
                        bad++;
                    zrdir_put_dblk(d);
                } else if (!eof) {
                    // No lock spans the miss and the save, so several threads can save the same
                    // block at about the same time.
                    zrFsmDirBlock_t *n = zrdir_alloc_dblk();
                    if (n == nullptr) {
                        bad++;
                        continue;
                    }
                    n->d_zrp = z;
                    n->d_cookie = z->zr_cookie;
                    n->d_fsmoffset = pos;
                    // The next position is 16 further on, so neighbouring blocks meet without
                    // overlapping. A lookup can therefore only match the block that starts at pos,
                    // which the d_fsmoffset check above relies on.
                    n->d_dirent_cookie = pos + 16;
                    n->d_msglen = 32;
                    uint8_t data[32];
                    memset(data, static_cast<int>(pos), sizeof data);
                    zrdir_save_dblk(mi, n, data);
                }
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(FsList.fi_dirbufs, 4);
    FreeDcacheMi(mi);
    EXPECT_EQ(FsList.fi_dirbufs, 0);
}

TEST_F(Cache, ThreadsTranslatingTheSameSharedKeysAgree)
{
    Mount m(0);
    MountInfo_t *mi = m.mi.get();
    zrnode_t *z = dir(mi, 0xb00, ZR_DIR_DUPS);
    constexpr int kThreads = 4, kKeys = 300;
    std::vector<std::vector<uint32_t>> got(kThreads, std::vector<uint32_t>(kKeys));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kKeys; i++) {
                // Since 13 and 300 have no common factor, each thread meets every k exactly once,
                // starting 7 further on than the thread before it. Every slot of got is filled,
                // and each thread writes only its own row, so got needs no lock.
                int k = (i * 13 + t * 7) % kKeys;
                ZrError_t err;
                std::string n = "n" + std::to_string(k);
                // The 300 names fall on five hash keys, 60 names to a key, so it is the name that
                // separates entries with the same key.
                got[static_cast<size_t>(t)][static_cast<size_t>(k)] = dirmap_dtou(
                    z, 0x800000 + static_cast<uint32_t>(k % 5), static_cast<uint32_t>(n.size()), n.c_str(), 1, &err);
            }
        });
    for (auto &t : ts)
        t.join();
    // 300 different indices with 33 as the lowest and 332 as the highest leave no gaps: threads
    // racing to enter the same name neither use up an index nor hand out one twice.
    std::set<uint32_t> seen;
    for (int k = 0; k < kKeys; k++) {
        for (int t = 1; t < kThreads; t++)
            EXPECT_EQ(got[0][static_cast<size_t>(k)], got[static_cast<size_t>(t)][static_cast<size_t>(k)]) << k;
        seen.insert(got[0][static_cast<size_t>(k)]);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kKeys));
    EXPECT_EQ(*seen.begin(), 33u);
    EXPECT_EQ(*seen.rbegin(), 33u + kKeys - 1);
    FreeDirDupChains(mi);
}

} // namespace
