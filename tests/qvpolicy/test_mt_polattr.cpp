// Flag changes of one file's event attribute from several threads: the inode
// lock keeps each read-modify-write whole, so no thread's bit is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "tests/zrdmapi/dm_standin.h"

namespace {

TEST(AttrConcurrency, FlagChangesAreNotLost)
{
    DmStandin k;
    zrdmapi_reset_for_tests();
    util_init();
    constexpr dm_fsid_t FS = 0x31;
    k.add_mount("/mnt/qvfs1", FS);
    event_attr_t a{1, 0, 0, 0, 0, 0, {}};
    std::vector<uint8_t> raw(EVENT_ATTR_SIZE);
    event_attr_encode(&a, raw.data());
    k.dmattrs[{70, "BFST"}] = raw;
    auto h = DmFileHandle(FS, 70, 1);
    const uint16_t bits[] = {BLK_NOTRUNC, BLK_NODEDUP, BLK_NOREP, BLK_NOOBJS};
    std::vector<std::thread> threads;
    for (uint16_t bit : bits)
        threads.emplace_back([&, bit] {
            for (int i = 0; i < 50; i++) {
                ASSERT_EQ(0, update_event_attr_flags_handle(h.data(), h.size(), bit, 0));
                ASSERT_EQ(0, update_event_attr_flags_handle(h.data(), h.size(), 0, bit));
            }
            // Each thread ends with its bit set, so all four must be present at the end. Had one
            // thread written back flags read before another's last update, that other bit would be
            // missing.
            ASSERT_EQ(0, update_event_attr_flags_handle(h.data(), h.size(), bit, 0));
        });
    for (auto &t : threads)
        t.join();
    event_attr_t got{};
    ASSERT_EQ(0, event_attr_decode(k.dmattrs[{70, "BFST"}].data(), EVENT_ATTR_SIZE, &got));
    EXPECT_EQ(BLK_NOTRUNC | BLK_NODEDUP | BLK_NOREP | BLK_NOOBJS, got.blk_flags);
    zrdmapi_reset_for_tests();
}

}  // namespace
