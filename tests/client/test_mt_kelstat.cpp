// Statistics recorded from many threads without a lock, while a reader
// streams the same table out and, later, resets it.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>
#include "client/misclib/zrmemalloc.h"
#include "client/kelstat/kelstat.h"
#include "tests/client/client_fixture.h"

namespace {

// Several threads record into one table of two statistics, a counter at index 0 and a sum at index
// 1, while another thread fetches or resets that table through kelstat_ctrl. record_beside_reader
// starts the reader first and stops it only once every recorder is joined, so the two can overlap
// for the whole run. With a reader that only fetches, the final figures must be exact; with one
// that resets, only their bounds can be checked.
constexpr int kThreads = 4;
constexpr int kRounds = 20000;

class KelstatMt : public ::testing::Test {
protected:
    // The positions are the indexes the recorders use. The empty third entry lies beyond the count
    // of 2 passed to kelstat_tbl_alloc.
    kelstat_help_t help[3] = {
        {KELSTAT_TYPE_CNT, "hits", "s", nullptr, 300, 7, 1, nullptr, 0},
        {KELSTAT_TYPE_SUM, "bytes", "s", nullptr, 300, 7, 1, nullptr, 0},
        {},
    };
    kelstat_grp_t g{};
    kelstat_tbl_t *t = nullptr;

    void SetUp() override
    {
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        t = kelstat_tbl_alloc("Global.Mt", "s", 2, help, 0);
        kelstat_grp_insert(&g, t);
    }
    void TearDown() override
    {
        // The table leaves the group before it is freed, and the zones go only after that.
        kelstat_grp_remove(&g, t);
        kelstat_tbl_free(&t);
        zrZoneDestroyAll();
        linuxif_test_reset();
    }

    // Streams the whole table until told to stop; counts decode failures.
    void reader(std::atomic<bool> *stop, std::atomic<int> *bad, bool reset)
    {
        kelstat_netbuff_t *nb = kelstat_netbuff_alloc(4096);
        while (!stop->load()) {
            kelstat_netbuff_init(nb);
            nb->kelnb_ctrl_id = reset ? KELSTAT_IOCTL_TBL_RESET : KELSTAT_IOCTL_TBL_GET;
            nb->kelnb_buff_sz_alloc = 4096;
            if (kelstat_ctrl(&g, nb) != 0) {
                (*bad)++;
                continue;
            }
            if (reset)
                continue;
            kelstat_tbl_t *r = kelstat_tbl_alloc(nullptr, nullptr, 0, nullptr, 0);
            uint32_t used = 0;
            // A failed decode short-circuits, so the count is read only from a filled table. More
            // than 4 * 20000 = 80000 hits can never have been recorded, so a larger count is a bad
            // read.
            if (kelstat_tbl_fm_net(r, nb->kelnb_buff, nb->kelnb_buff_sz_used, &used) != 0 ||
                r->kelstat_array[0].kelstat_count > int64_t{kThreads} * kRounds)
                (*bad)++;
            kelstat_tbl_free(&r);
        }
        kelstat_netbuff_free(&nb);
    }

    // Records from every thread while the reader streams (or resets) the
    // table; the reader's failures.
    int record_beside_reader(bool reset)
    {
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        std::thread r([&] { reader(&stop, &bad, reset); });
        record_all();
        stop = true;
        // The reader uses stop and bad by reference, so it must end before they go out of scope.
        r.join();
        return bad.load();
    }

    void record_all()
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([this] {
                for (int n = 0; n < kRounds; n++) {
                    kelstat_rec_cnt(t, 0);
                    kelstat_rec_sum(t, 1, n % 7);
                }
            });
        for (std::thread &th : threads)
            th.join();
    }
};

TEST_F(KelstatMt, ConcurrentRecordersLoseNothingWhileAReaderStreams)
{
    EXPECT_EQ(record_beside_reader(false), 0);
    int64_t per_thread = 0;
    // The values run 0 to 6 and add up to 21 per cycle; 20000 rounds are 2857 cycles and one more
    // 0, so 59997 per thread.
    for (int n = 0; n < kRounds; n++)
        per_thread += n % 7;
    EXPECT_EQ(t->kelstat_array[0].kelstat_count, int64_t{kThreads} * kRounds);
    EXPECT_EQ(t->kelstat_array[0].kelstat_total, int64_t{kThreads} * kRounds);
    EXPECT_EQ(t->kelstat_array[1].kelstat_count, int64_t{kThreads} * kRounds);
    EXPECT_EQ(t->kelstat_array[1].kelstat_total, kThreads * per_thread);
    EXPECT_EQ(t->kelstat_array[1].kelstat_min, 0);
    EXPECT_EQ(t->kelstat_array[1].kelstat_max, 6);
}

TEST_F(KelstatMt, ResetsRaceRecordersHarmlessly)
{
    EXPECT_EQ(record_beside_reader(true), 0);
    // A reset may discard any part of the records, so the count has only an upper limit.
    EXPECT_LE(t->kelstat_array[0].kelstat_count, int64_t{kThreads} * kRounds);
    EXPECT_GE(t->kelstat_array[1].kelstat_max, 0);
    EXPECT_LE(t->kelstat_array[1].kelstat_max, 6);
}

} // namespace
