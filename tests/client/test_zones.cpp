// Memory zones: table, accounting, failure handling, write-back switch,
// dynamic zones and the assertion texts.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "client/misclib/zrmemzone.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"
#include "client/vfs/debuglog.h"
#include "tests/client/client_fixture.h"

namespace {

// Exercises the zone allocator through its own calls and judges it by returned pointers, global
// counters, captured log lines and RAS events. The fixture resets the layer underneath, hooks the
// RAS output and initialises the zones before a test body runs, then destroys the zones before
// resetting the layer again. The counters, the write-back switch and this event list are globals
// shared with the allocator, so tests compare against a baseline or rely on that setup. Failures
// are injected through the layer's fault controls, and time moves on a test clock, which lets
// sleeps and hour-long report intervals be checked exactly.
std::vector<std::pair<std::string, std::string>> g_ras;
// Both strings are copied into the list, so the pointers need not outlive the call.
void capture_ras(const char *event, const char *text) { g_ras.emplace_back(event, text); }

class Zones : public ::testing::Test {
protected:
    // The hook goes in and old events are cleared before zrZoneInit, so an event raised during
    // initialisation would be counted too. A failed ASSERT here skips the test body, but TearDown
    // still runs.
    void SetUp() override
    {
        kt::reset_layer();
        g_ras.clear();
        ZrRasHook = capture_ras;
        force_sync_io = 0;
        InitSyslog(7);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
    }
    // The zones must go first, while the layer that holds their caches still has its state; the
    // reset comes last.
    void TearDown() override
    {
        zrZoneDestroyAll();
        ZrRasHook = nullptr;
        force_sync_io = 0;
        InitSyslog(6);
        linuxif_test_reset();
    }
};

// Sleeping allocations that succeed, from an OS-cache zone.
void succeed(int n)
{
    // Each element is freed before the next is taken, so any n leaves nothing in use. A failed
    // ASSERT only leaves this helper; the calling test carries on.
    for (int i = 0; i < n; i++) {
        void *p = zrZoneAlloc(100, ALLOC_NORM, FsmReqZone);
        ASSERT_NE(p, nullptr);
        zrZoneFree(p, 100, FsmReqZone);
    }
}

// The size 777 and the number of DynamicZone, which prints as 27, reappear in the failure texts
// checked below.
void fail_once()
{
    // No dynamic zone of this size exists: a sleeping failure.
    EXPECT_EQ(zrZoneAlloc(777, ALLOC_NORM, DynamicZone), nullptr);
}

TEST_F(Zones, TableSizesNamesTagsAndSpareSlots)
{
    struct Row {
        int zone;
        uint32_t size;
        uint32_t flags;
        const char *name;
        const char *tag;
    } rows[] = {
        {FsmReqZone, 256, 1, "zrfs_fsm_req", "FsRq"},
        {FsmCallbackZone, 1048, 1, "zrfs_fsm_callback", "clbk"},
        {zrnodeZone, 1240, 1, "zrfs_zrnode", "zrnd"},
        {extentZone, 120, 1, "zrfs_extent", "exte"},
        {nozoneSmall, 512, 0, "zrfs_nozone_small", "nzsm"},
        {nozoneLarge, 65536, 0, "zrfs_nozone_large", "nzlg"},
        {brlraZone, 80, 1, "zrfs_brlra", "brlr"},
        {sockioIrpZone, 0, 0, "", ""},
        {blkbufZone, 0, 0, "", ""},
    };
    // Spare slots count as valid although their size is 0 and their name and tag are empty, so
    // z_valid alone does not say that a zone can serve a request.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.zone);
        const zrZone_t &z = zrZones[r.zone];
        EXPECT_EQ(z.z_valid, ZONE_VALID);
        EXPECT_EQ(zrZoneSize(r.zone), r.size);
        EXPECT_EQ(z.z_flags, r.flags);
        EXPECT_STREQ(z.z_name, r.name);
        // A tag may fill its four bytes with no terminator, so its length is bounded by strnlen
        // instead of being read as a C string.
        EXPECT_EQ(std::string(z.z_tag, strnlen(z.z_tag, 4)), r.tag);
    }
    // Every OS-cache zone has its cache, named as in the table.
    EXPECT_EQ(linuxif_test_cache_live("zrfs_dirchash"), 0);
    // The count is -1 when no cache of that name exists, and 0 when it exists with nothing
    // allocated. nozoneSmall is carved from chunks and so has no cache.
    EXPECT_EQ(linuxif_test_cache_live("zrfs_nozone_small"), -1);
}

TEST_F(Zones, CheckSize)
{
    EXPECT_EQ(zrZoneCheckSize(200, nozoneSmall), ZR_OK);
    EXPECT_EQ(zrZoneCheckSize(512, nozoneSmall), ZR_OK);
    EXPECT_EQ(zrZoneCheckSize(600, nozoneSmall), ZR_E2BIG);
    // rawZone has no size limit, while a spare slot has limit 0 and refuses even one byte.
    EXPECT_EQ(zrZoneCheckSize(600, rawZone), ZR_OK);
    EXPECT_EQ(zrZoneCheckSize(1, sockioIrpZone), ZR_E2BIG);
}

TEST_F(Zones, ZeroSizeIsNullAndCountsNothing)
{
    // A null result for size 0 is not a failure: even as a sleeping call it must neither raise
    // memalloc_failures nor switch write-back off.
    EXPECT_EQ(zrZoneAlloc(0, ALLOC_NORM, FsmReqZone), nullptr);
    EXPECT_EQ(zrZoneAlloc(0, ALLOC_NORM, sockioIrpZone), nullptr);
    EXPECT_EQ(memalloc_failures, 0);
    EXPECT_EQ(force_sync_io, 0);
}

TEST_F(Zones, ChunkAccountingOrderAndRecordedSize)
{
    // The tests measure growth from this baseline, so memory already counted before the test does
    // not matter.
    uint32_t mem0 = ZrMemSize;
    // A 200-byte request takes one 512-byte element, yet ZrMemSize grows by a whole chunk, because
    // chunks are what is counted.
    void *a = zrZoneAlloc(200, ALLOC_NORM, nozoneSmall);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ZrMemSize, mem0 + ALLOC_SIZE);
    EXPECT_EQ(zrZones[nozoneSmall].z_inuse, 1u);
    // Fill the first chunk (128 elements of 512 bytes).
    std::vector<void *> held;
    // Starts at 1 because a already holds the first element; 127 more fill the chunk.
    for (int i = 1; i < 128; i++)
        held.push_back(zrZoneAlloc(512, ALLOC_NORM, nozoneSmall));
    EXPECT_EQ(ZrMemSize, mem0 + ALLOC_SIZE);
    // b leaves the vector because it is freed on its own below; left in, the final loop would free
    // it twice.
    void *b = held.back();
    held.pop_back();
    // Elements freed A then B come back A then B.
    zrZoneFree(a, 0, nozoneSmall);      // size 0: the recorded request size
    zrZoneFree(b, 512, nozoneSmall);
    EXPECT_EQ(zrZoneAlloc(10, ALLOC_NORM, nozoneSmall), a);
    // With a and b taken again the chunk is back to 128 in use, which is why the next request must
    // add a chunk and bring z_inuse to 129.
    EXPECT_EQ(zrZoneAlloc(10, ALLOC_NORM, nozoneSmall), b);
    // The next one needs a second chunk.
    void *c = zrZoneAlloc(10, ALLOC_NORM, nozoneSmall);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ZrMemSize, mem0 + 2 * ALLOC_SIZE);
    EXPECT_EQ(zrZones[nozoneSmall].z_inuse, 129u);
    zrZoneFree(a, 10, nozoneSmall);
    zrZoneFree(b, 10, nozoneSmall);
    zrZoneFree(c, 10, nozoneSmall);
    for (void *p : held)
        zrZoneFree(p, 512, nozoneSmall);
    EXPECT_EQ(zrZones[nozoneSmall].z_inuse, 0u);
    // Chunks stay until the zone is destroyed.
    EXPECT_EQ(ZrMemSize, mem0 + 2 * ALLOC_SIZE);
    // With nothing in use, deleting the zone gives back both chunks and logs no FreeChunks line.
    // TearDown still destroys the zones afterwards, so that has to cope with one already deleted.
    ZrDeleteZone(nozoneSmall);
    EXPECT_EQ(ZrMemSize, mem0);
    EXPECT_EQ(kt::count_log("FreeChunks"), 0);
}

// Three full chunks of 8 elements (0-7, 8-15, 16-23); frees in later and
// earlier chunks, in
// several orders: the oldest chunk with a free element serves first, and
// within it the element freed first.
TEST_F(Zones, OldestChunkServesFirstAcrossChunks)
{
    std::vector<void *> e;
    for (int i = 0; i < 24; i++)
        e.push_back(zrZoneAlloc(8192, ALLOC_NORM, nozoneBig));
    struct Case {
        std::vector<int> freed;     // indexes into e, freed in this order
        std::vector<int> served;    // what the next allocations return
    };
    const Case cases[] = {
        {{17, 9}, {9, 17}},             // later chunk freed first
        {{20, 3, 12, 5}, {3, 5, 12, 20}},
        {{23, 8}, {8, 23}},             // the newest chunk, then the middle one
        {{22, 18}, {22, 18}},           // one chunk: in the order freed
        {{0}, {0}},
    };
    // The served list holds the same elements as the freed list, so all 24 are in use again before
    // the next case. In the second case 20, 3, 12 and 5 are freed: the first chunk gives 3 then 5,
    // the second gives 12, the third gives 20.
    for (const Case &c : cases) {
        for (int i : c.freed)
            zrZoneFree(e[i], 8192, nozoneBig);
        for (int i : c.served)
            EXPECT_EQ(zrZoneAlloc(100, ALLOC_NORM, nozoneBig), e[i]) << "element " << i;
    }
    EXPECT_EQ(zrZones[nozoneBig].z_inuse, 24u);
    uint32_t mem = ZrMemSize;
    void *next = zrZoneAlloc(100, ALLOC_NORM, nozoneBig);      // all full: a fourth chunk
    EXPECT_EQ(ZrMemSize, mem + ALLOC_SIZE);
    zrZoneFree(next, 0, nozoneBig);
    for (void *p : e)
        zrZoneFree(p, 0, nozoneBig);
    EXPECT_EQ(zrZones[nozoneBig].z_inuse, 0u);
}

TEST_F(Zones, LargestSizesAndGeneralAllocator)
{
    uint64_t allocs = MdOsAllocs();
    // Exactly at the limit, so it still comes from a chunk, one that holds this single element.
    void *one = zrZoneAlloc(65536, ALLOC_NORM, nozoneLarge);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(zrZones[nozoneLarge].z_inuse, 1u);
    // One byte over the limit goes to the general allocator: z_inuse stays at 1, and the
    // extentZone request below likewise leaves its cache at 0.
    void *big = zrZoneAlloc(65537, ALLOC_NORM, nozoneLarge);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(zrZones[nozoneLarge].z_inuse, 1u);
    void *big2 = zrZoneAlloc(65537, ALLOC_NORM, extentZone);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_extent"), 0);
    void *huge = zrZoneAlloc(300000, ALLOC_NORM, rawZone);   // page allocator
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(huge) % 4096, 0u);
    zrZoneFree(big, 65537, nozoneLarge);
    zrZoneFree(big2, 65537, extentZone);
    zrZoneFree(huge, 300000, rawZone);
    zrZoneFree(one, 65536, nozoneLarge);
    // Three buffers, plus the chunk block, its record, its descriptor index
    // and its one descriptor.
    EXPECT_EQ(MdOsAllocs() - allocs, 3u + 4u);
}

TEST_F(Zones, OsCacheAccountingAndZeroSizeFree)
{
    void *p = zrZoneAlloc(120, ALLOC_NORM, extentZone);
    // A one-byte request still costs a full cache element, so two elements are live.
    void *q = zrZoneAlloc(1, ALLOC_NOSLEEP, extentZone);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_extent"), 2);
    // Size 0 is accepted here because the cache is known from the zone; rawZone has no such help
    // and asserts on it.
    zrZoneFree(p, 0, extentZone);
    zrZoneFree(q, 1, extentZone);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_extent"), 0);
}

TEST_F(Zones, NoSleepFailureLeavesNoTrace)
{
    // Stays on for the whole test, so the later ALLOC_NORM success shows that only non-sleeping
    // requests are refused.
    linuxif_test_fail_nosleep(1);
    EXPECT_EQ(zrZoneAlloc(100, ALLOC_NOSLEEP, FsmReqZone), nullptr);
    EXPECT_EQ(zrZoneAlloc(100, ALLOC_NOSLEEP, rawZone), nullptr);
    // Sleeping requests are not affected.
    void *p = zrZoneAlloc(100, ALLOC_NORM, FsmReqZone);
    ASSERT_NE(p, nullptr);
    zrZoneFree(p, 100, FsmReqZone);
    EXPECT_EQ(memalloc_failures, 0);
    EXPECT_EQ(force_sync_io, 0);
    EXPECT_TRUE(g_ras.empty());
}

// The shared containers built into the client take their memory through the
// zones: a splay tree's own nodes without sleeping (so an insertion can fail
// with 20 and leave the tree as it was), unless the tree lets them sleep.
TEST_F(Zones, SharedContainersAllocateThroughTheZones)
{
    ZrSplayTree_t t;
    ZrSplayInit(&t, nullptr, ZRSPLAY_ALLOC_NODES);
    linuxif_test_fail_nosleep(1);
    EXPECT_EQ(ZrSplayInsert(&t, 1, nullptr, nullptr), ZR_ENOMEM);
    EXPECT_EQ(t.r_count, 0u);
    // Initialising again loses no node, since the failed insertion left the tree empty. The
    // non-sleeping fault is still on, so success now proves that the node was allocated with
    // sleeping allowed.
    ZrSplayInit(&t, nullptr, ZRSPLAY_ALLOC_NODES | ZRSPLAY_ALLOC_SLEEP);
    EXPECT_EQ(ZrSplayInsert(&t, 1, nullptr, nullptr), ZR_OK);
    linuxif_test_fail_nosleep(0);
    EXPECT_EQ(ZrSplayDelete(&t, 1, nullptr), ZR_OK);
}

TEST_F(Zones, SleepingAllocationRetriesWithGrowingSleeps)
{
    // Lets no allocation through first, then fails three, so the fourth attempt succeeds.
    ASSERT_EQ(linuxif_test_cache_fail("zrfs_fsm_req", 0, 3), 0);
    uint64_t t0 = linuxif_monotonic_us();
    void *p = zrZoneAlloc(256, ALLOC_NORM, FsmReqZone);
    // The sleeps add up to 1 + 2 + 3 = 6 seconds, or 6000000 microseconds. Exact equality works
    // only because the clock is the layer's test clock.
    ASSERT_NE(p, nullptr);
    // Slept 1 s, 2 s and 3 s between the four attempts.
    EXPECT_EQ(linuxif_monotonic_us() - t0, 6000000u);
    EXPECT_EQ(memalloc_failures, 0);      // the call itself succeeded
    zrZoneFree(p, 256, FsmReqZone);

    // The same retry applies outside the caches: one failed kmalloc costs one sleep of 1 second.
    linuxif_test_fault_arm(LINUXIF_FAULT_KMALLOC, 0, 1);
    t0 = linuxif_monotonic_us();
    p = zrZoneAlloc(100, ALLOC_NORM, rawZone);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(linuxif_monotonic_us() - t0, 1000000u);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_KMALLOC), 1u);
    zrZoneFree(p, 100, rawZone);
}

TEST_F(Zones, FailureSwitchesWriteBackOffAndReportsOnce)
{
    fail_once();
    // The value 1 means switched off by a failed allocation, which can be undone; the I/O error
    // test uses 2, which successes do not clear.
    EXPECT_EQ(force_sync_io, 1);
    EXPECT_EQ(memalloc_failures, 1);
    EXPECT_EQ(memalloc_failsize, 777u);
    EXPECT_EQ(memalloc_failzone, DynamicZone);
    EXPECT_EQ(kt::count_log("The memory zone for size 777 was not found."), 1);
    EXPECT_EQ(kt::count_log("writeback has been disabled due to failed memory allocation.  Write"), 1);
    EXPECT_EQ(kt::count_log("Memory allocation of 777 bytes failed zone type 27 flags 0x0."), 1);
    // Both RAS events go out on the failing call.
    ASSERT_EQ(g_ras.size(), 2u);
    EXPECT_EQ(g_ras[0].first, "KX_EVT_SYS_RES_FAIL");
    EXPECT_EQ(g_ras[0].second,
              "Memory allocation of 777 bytes failed zone type 27 flags 0x0.  Further memory failures for this "
              "client will not be reported for one hour.");
    EXPECT_EQ(g_ras[1].first, "KX_EVT_PERF_DEGRADED");
    // The event text has one space before "Write" where the log line has two, so the two strings
    // cannot be checked with one pattern.
    EXPECT_NE(g_ras[1].second.find("failed memory allocation. Write performance"), std::string::npos);

    // A second failure within the hour: no new reports, no second critical line.
    fail_once();
    EXPECT_EQ(g_ras.size(), 2u);
    EXPECT_EQ(kt::count_log("bytes failed zone type"), 1);
    EXPECT_EQ(memalloc_failures, 2);
    // After an hour the next sleeping call reports the new failure.
    linuxif_test_clock_advance(3601ull * 1000000);
    // The call that triggers the report succeeds itself; it only notices the failure still
    // unreported. KX_EVT_PERF_DEGRADED is not repeated after an hour, so one event is added, not
    // two.
    succeed(1);
    ASSERT_EQ(g_ras.size(), 3u);
    EXPECT_EQ(g_ras[2].first, "KX_EVT_SYS_RES_FAIL");
    EXPECT_EQ(memalloc_reported, 2);
}

TEST_F(Zones, WriteBackReturnsAfter5001Successes)
{
    fail_once();
    ASSERT_EQ(force_sync_io, 1);
    // Without the restart the total would be 4000 + 5000 = 9000, well past the threshold, and
    // write-back would already be on at the next check. Only the 5001st success after the latest
    // failure brings it back.
    succeed(4000);
    fail_once();                 // restarts the count
    succeed(5000);
    EXPECT_EQ(force_sync_io, 1);
    succeed(1);
    EXPECT_EQ(force_sync_io, 0);
    EXPECT_EQ(kt::count_log("writeback has been re-enabled due to memory availability stabilization"), 1);
}

TEST_F(Zones, IoErrorSwitchStaysAndReportsIoText)
{
    force_sync_io = 2;
    // More successes than the 5001 that undo an allocation failure, yet the switch stays at 2, and
    // thousands of calls produce one event.
    succeed(6000);
    EXPECT_EQ(force_sync_io, 2);
    ASSERT_EQ(g_ras.size(), 1u);
    EXPECT_EQ(g_ras[0].first, "KX_EVT_PERF_DEGRADED");
    EXPECT_NE(g_ras[0].second.find("due to an unrecoverable I/O error. Write"), std::string::npos);
    // One second past a day, after which the degraded-performance event is sent again.
    linuxif_test_clock_advance(86401ull * 1000000);
    succeed(1);
    EXPECT_EQ(g_ras.size(), 2u);
}

TEST_F(Zones, DynamicZonesByExactSize)
{
    ASSERT_EQ(CreateMemZone(300, 4, "dyn_cache_300"), ZR_OK);
    // A second creation of the same size adds a creator instead of a zone, so two deletions are
    // needed before the cache goes, and a third returns ZR_ENOENT.
    ASSERT_EQ(CreateMemZone(300, 4, "again"), ZR_OK);         // shares the zone
    ASSERT_EQ(CreateMemZone(1000, 0, "a name longer than twenty-three characters"), ZR_OK);
    EXPECT_EQ(linuxif_test_cache_live("dyn_cache_300"), 0);
    void *p = zrZoneAlloc(300, ALLOC_NORM, DynamicZone);
    void *q = zrZoneAlloc(1000, ALLOC_NORM, DynamicZone);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(linuxif_test_cache_live("dyn_cache_300"), 1);
    // The match is exact: 299 bytes would fit the 300-byte zone but are still refused.
    EXPECT_EQ(zrZoneAlloc(299, ALLOC_NORM, DynamicZone), nullptr);
    zrZoneFree(p, 300, DynamicZone);
    zrZoneFree(q, 1000, DynamicZone);
    // q is already freed, which does no harm because the lookup by size fails first. 999 is 0x3e7:
    // the free path prints the size in hex, the allocation path in decimal.
    zrZoneFree(q, 999, DynamicZone);          // no zone of that size: logged, nothing freed
    EXPECT_EQ(kt::count_log("The memory zone for size 0x3e7 was not found."), 1);
    EXPECT_EQ(DeleteMemZone(300), ZR_OK);
    EXPECT_EQ(linuxif_test_cache_live("dyn_cache_300"), 0);   // one creator left
    EXPECT_EQ(DeleteMemZone(300), ZR_OK);
    EXPECT_EQ(linuxif_test_cache_live("dyn_cache_300"), -1);
    EXPECT_EQ(DeleteMemZone(300), ZR_ENOENT);
    EXPECT_EQ(DeleteMemZone(1000), ZR_OK);
}

TEST_F(Zones, PopulateAndDumpSizes)
{
    // Populating must not show up as elements in use, so the live count stays 0.
    EXPECT_EQ(ZrPopulateZones(), ZR_OK);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_fsm_req"), 0);

    InitDebugLog(32768);
    ASSERT_EQ(AddLogModule(&memalloc_log), ZR_OK);
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    std::vector<char> buf(32768);
    uint32_t len = 0;
    SetLogLevel(~0ull, 0x2);
    ZrDumpMemSizes();                       // level bit 4 off: nothing
    ASSERT_EQ(GetMsgLog(buf.data(), 32768, &len, 0), ZR_OK);
    EXPECT_EQ(len, 0u);
    SetLogLevel(~0ull, 0x4);
    ZrDumpMemSizes();
    ASSERT_EQ(GetMsgLog(buf.data(), 32768, &len, 0), ZR_OK);
    // Built from the returned length, so the text need not end in a terminator. The lines read as
    // name, zone number and size, which ties the expected strings to the order of the zone table.
    std::string out(buf.data(), len);
    EXPECT_NE(out.find("> FsmReqZone(1)/256\n"), std::string::npos);
    EXPECT_NE(out.find("> sockioIrpZone(9)/0\n"), std::string::npos);
    EXPECT_NE(out.find("> brlraZone(36)/80\n"), std::string::npos);
    // memalloc_log is not local to this test, so it is taken off the log before the log itself is
    // shut down.
    EXPECT_EQ(RemoveLogModule(&memalloc_log), ZR_OK);
    UnInitDebugLog();
}

TEST_F(Zones, DestroyReportsInUseChunkElementsWithoutAddresses)
{
    void *p = zrZoneAlloc(200, ALLOC_NORM, nozoneSmall);
    ASSERT_NE(p, nullptr);
    // p is deliberately still held. The report gives the 200 bytes asked for, not the 512-byte
    // element, and the loop below checks that no line contains a hex number.
    ZrDeleteZone(nozoneSmall);
    ASSERT_EQ(kt::count_log("FreeChunks: Freeing in use piece size/200"), 1);
    for (const std::string &l : kt::log_lines())
        EXPECT_EQ(l.find("0x"), std::string::npos) << l;
}

TEST_F(Zones, DestroyReportsCacheStillInUse)
{
    void *p = zrZoneAlloc(64, ALLOC_NORM, brlZone);
    ASSERT_NE(p, nullptr);
    ZrDeleteZone(brlZone);
    EXPECT_EQ(kt::count_log("<3>MdOsZoneDestroy: not all of <zrfs_brl> freed\n"), 1);
    free(p);    // the layer leaves it, as the kernel would
}

// Uses no fixture because zrZoneInit itself must fail here, so the resets and the destroy are done
// by hand.
TEST(ZoneInit, FailedCacheCreationFailsStartAndUndoes)
{
    kt::reset_layer();
    // Lets five cache creations pass and fails the sixth, which the log line names as
    // zrfs_reply_nodata. The caches made before it must be removed again, hence -1 for
    // zrfs_fsm_req.
    linuxif_test_fault_arm(LINUXIF_FAULT_CACHE_CREATE, 5, 1);
    EXPECT_EQ(zrZoneInit(), ZR_ENOMEM);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_CACHE_CREATE), 1u);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_fsm_req"), -1);
    EXPECT_EQ(linuxif_test_cache_live("zrfs_reply_nodata"), -1);
    EXPECT_EQ(zrZones[FsmReqZone].z_valid, 0u);
    EXPECT_EQ(kt::count_log("Can not create <zrfs_reply_nodata> cached zone!"), 1);
    // A later start succeeds.
    ASSERT_EQ(zrZoneInit(), ZR_OK);
    zrZoneDestroyAll();
    linuxif_test_reset();
}

// Assertion texts (each stops the program like a kernel panic).
class ZonesDeathTest : public Zones {};

TEST_F(ZonesDeathTest, AssertionTexts)
{
    // In this style each child runs the test afresh from the start, SetUp included, so a case
    // never sees elements left by an earlier one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        void (*fn)();
        // Used as a regular expression, which is why parentheses in the expected texts are
        // escaped.
        const char *text;
    } cases[] = {
        {[] { (void)zrZoneAlloc(8, ALLOC_NORM, sockioIrpZone); }, "f_size <= zone->z_allocsize"},
        {[] { (void)zrZoneAlloc(8, ALLOC_NORM, widepathZone); }, "f_size <= zone->z_allocsize"},
        {[] { (void)zrZoneAlloc(8, ALLOC_NOSLEEP, nozoneMed); }, "\\(f_flags & ALLOC_NOSLEEP\\) == 0"},
        {[] { (void)zrZoneAlloc(8, ALLOC_NORM, 37); }, "f_zonetype < lastZone"},
        {[] { zrZoneFree(nullptr, 8, 40); }, "f_zonetype < lastZone"},
        {[] { (void)zrZoneCheckSize(8, noZone); }, "\\(f_zonetype < lastZone\\) && \\(f_zonetype != noZone\\)"},
        {[] { zrZoneFree(reinterpret_cast<void *>(16), 0, rawZone); }, "f_size line"},
        {[] { zrZoneFree(reinterpret_cast<void *>(16), 8, nozoneSmall); }, "zone->z_inuse > 0"},
        {[] {
             void *p = zrZoneAlloc(8, ALLOC_NORM, nozoneSmall);
             // One byte into an element: the address lies inside a chunk, but no element begins
             // there.
             zrZoneFree(static_cast<char *>(p) + 1, 8, nozoneSmall);
         },
         "found"},
        {[] {
             // This allocation only keeps z_inuse above 0; without it the z_inuse assertion would
             // fire before the search for a chunk.
             void *p = zrZoneAlloc(8, ALLOC_NORM, nozoneSmall);
             (void)p;
             static char other[16];
             zrZoneFree(other, 8, nozoneSmall);
         },
         "chunk line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The child must exit by itself with the panic code, so a crash by signal would not pass.
        // The pattern's tail also ties the assertion to the memalloc source.
        EXPECT_EXIT(c.fn(), ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT),
                    std::string("ZRFS ASSERTION FAILED: ") + c.text + ".* file memalloc");
    }
}

// A failed check of the shared code panics through the client's own panic.
TEST_F(ZonesDeathTest, SharedCodeChecksPanicThroughTheClient)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto append_twice = [] {
        ListHdr_t a;
        ListHdr_t b;
        Link_t n;
        int owner = 0;
        InitHdr(&a);
        InitHdr(&b);
        InitNode(&n, &owner);
        // The first append records its list in the node's n_hdr, so the second finds it set and
        // panics instead of linking one node into two lists.
        AppendNode(&a, &n);
        AppendNode(&b, &n);
    };
    EXPECT_EXIT(append_twice(), ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT),
                "ZRFS ASSERTION FAILED: f_node->n_hdr == NULL line [0-9]+ file zrlist");
}

} // namespace
