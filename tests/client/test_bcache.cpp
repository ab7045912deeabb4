// The buffer cache's arithmetic and bookkeeping (water marks, hash sizes,
// sharing between mounts, reserved space, the per-mount dirty limit) and
// the data-management events, owners and hooks beside the read/write core.
#include <gtest/gtest.h>
#include <cstring>
#include <thread>
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/rwevents.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"
#include "tests/client/client_fixture.h"
#include "tests/client/dmig_hooks.h"
#include "tests/client/nodeglue_fixture.h"

// The data-management calls of the data path for the whole program,
// steered by dmig_hooks.h.
namespace {
// The range hooks count the call, note a kind number with the range they were handed, and return
// the answer a test has set in dmh. The kind tells a test which call came last: 1 read, 2 write, 3
// asynchronous read, 4 blocklet check.
ZrError_t HookRead(zrnode_t *, uint64_t f_offset, uint64_t f_length, int)
{
    dmh::g_calls++;
    dmh::g_last = {1, f_offset, f_length};
    return dmh::g_answer;
}
ZrError_t HookWrite(zrnode_t *, uint64_t f_offset, uint64_t f_length)
{
    dmh::g_calls++;
    dmh::g_last = {2, f_offset, f_length};
    return dmh::g_answer;
}
ZrError_t HookAsyncRead(zrnode_t *, uint64_t f_offset, uint64_t f_length, int *f_first)
{
    dmh::g_calls++;
    dmh::g_last = {3, f_offset, f_length};
    *f_first = dmh::g_first;
    return dmh::g_answer;
}
// The incoming range is recorded before it is overwritten, so g_last shows what the caller asked
// about and not the hole it got back. Only answer 2 changes the range; other answers leave it as
// it came.
ZrError_t HookBlockletCheck(zrnode_t *, uint64_t *f_start, int64_t *f_len, int *)
{
    dmh::g_calls++;
    dmh::g_last = {4, *f_start, static_cast<uint64_t>(*f_len)};
    if (dmh::g_blocklet_answer == 2) {
        *f_start = dmh::g_hole_start;
        *f_len = dmh::g_hole_len;
    }
    return static_cast<ZrError_t>(dmh::g_blocklet_answer);
}
// Counted apart from g_calls, so a test that expects two calls means the check and the event,
// without this one.
void HookBlockletDone(zrnode_t *) { dmh::g_done_calls++; }
const rw_dmig_ops_t kHooks = {HookRead, HookWrite, HookAsyncRead, HookBlockletCheck, HookBlockletDone};
// The comma expression stores the table pointer during static initialisation, before main starts
// any test. The bool exists only to give that assignment a place to run.
[[maybe_unused]] const bool hooks_installed = (rw_dmig_ops = &kHooks, true);
}  // namespace

namespace {

TEST(BufMarks, DefaultAndExplicitWaterMarks)
{
    struct Case {
        const char *what;
        uint32_t shift;
        int32_t nbufs;
        uint32_t low_mib, high_mib;
        int32_t low, high;
    };
    // Explicit marks are given in MiB but kept in buffers: at shift 14 a buffer is 16 KiB, so 2
    // and 4 MiB become 128 and 256. By default the high mark is two thirds of the cache (3000
    // gives 2000) and the low mark lies 16 MiB below it, which is 16 buffers of 1 MiB or 256 of 64
    // KiB. With 64 buffers that window would not fit, so the low mark is one third, 21.
    const Case cases[] = {
        {"1 MiB buffers: 512 MiB cap, then 16 MiB window", 20, 1024, 0, 0, 496, 512},
        {"64 KiB buffers: window cut to 256 buffers", 16, 3000, 0, 0, 1744, 2000},
        {"high not above low counts as not explicit", 16, 3000, 200, 100, 1744, 2000},
        {"explicit marks inside the cache", 14, 1000, 2, 4, 128, 256},
        {"explicit marks above the cache: thirds", 14, 64, 1, 2, 21, 42},
        {"small cache, defaults", 14, 64, 0, 0, 21, 42},
    };
    for (const Case &c : cases) {
        bufinfo_t b{};
        b.bi_bufshift = c.shift;
        b.bi_nbufs = c.nbufs;
        ZrSetHighLowMarks(c.low_mib, c.high_mib, &b);
        EXPECT_EQ(b.bi_lowdirty, c.low) << c.what;
        EXPECT_EQ(b.bi_highdirty, c.high) << c.what;
    }
}

// The expected table is several times larger than the buffer count (100 gives 797, 128 gives
// 1021), does not shrink below 509 for small caches, and is about four times the count at 2^20. No
// buffers means no table.
TEST(BufMarks, HashSizeFollowsTheBufferCount)
{
    const struct {
        int32_t cap;
        uint32_t size;
    } cases[] = {{0, 0}, {1, 509}, {63, 509}, {100, 797}, {128, 1021}, {1000, 7499}, {1 << 20, 4193633}};
    for (const auto &c : cases)
        EXPECT_EQ(ZrBufHashSizeFor(c.cap), c.size) << c.cap;
}

// The reservation starts at 32 MiB and doubles until it covers twice the dirty data, with
// bi_rsvd_req as the ceiling. In the last case 600 MiB dirty asks for 1200 MiB, so the result
// stops at 1 GiB.
TEST(BufMarks, ReservedSpaceDoublesUpToTwiceTheDirtyData)
{
    const struct {
        int64_t rsvd_req;
        int32_t dirty_mib;
        uint64_t want;
    } cases[] = {
        {1ll << 30, 100, 256ull << 20},   // 32, 64, 128, 256
        {1ll << 30, 10, 32ull << 20},     // twice the need below 32 MiB
        {16ll << 20, 100, 16ull << 20},   // never above the cache's ceiling
        {1ll << 30, 600, 1ull << 30},
    };
    for (const auto &c : cases) {
        bufinfo_t b{};
        // With 1 MiB buffers the dirty count of the mount reads directly as MiB.
        b.bi_bufshift = 20;
        b.bi_rsvd_req = c.rsvd_req;
        MountInfo_t m{};
        m.mi_bcdirtycnt = c.dirty_mib;
        EXPECT_EQ(zrReservedSpace(&b, &m), c.want) << c.dirty_mib;
        // The result is also left in the mount, so a caller may read it from either place.
        EXPECT_EQ(m.mi_rsvd_req, c.want);
    }
}

TEST(BufMarks, StripeGroupReservationsRaiseTheRequest)
{
    PartInfo_t groups[2] = {};
    // The empty slot in the middle must be stepped over: the table is walked by mi_npgroups, which
    // counts slots and not groups present.
    PartInfo_t *ptab[3] = {&groups[0], nullptr, &groups[1]};
    groups[0].pi_reserve_space = 400ull << 20;
    groups[0].pi_reserve_used = 300ull << 20;    // 100 MiB over half
    groups[1].pi_reserve_space = 100ull << 20;
    groups[1].pi_reserve_used = 40ull << 20;     // under half
    for (PartInfo_t &g : groups)
        linuxif_spinlock_init(&g.pi_spacelock);
    MountInfo_t m{};
    m.mi_ptab = ptab;
    m.mi_npgroups = 3;
    // Only what lies above half of a group's reservation is added up: 300 of 400 MiB gives 100.
    // The second group, 40 of 100, adds nothing and does not lower the sum.
    EXPECT_EQ(zrRsvdHalfUsed(&m), 100ull << 20);
    bufinfo_t b{};
    b.bi_bufshift = 20;
    b.bi_rsvd_req = 1ll << 30;
    // Ten dirty buffers alone would give 32 MiB, as in the test before, so the larger answer comes
    // from the space used in the stripe groups.
    m.mi_bcdirtycnt = 10;
    EXPECT_EQ(zrReservedSpace(&b, &m), 1ull << 30);   // twice the 300 MiB used: 1 GiB, the ceiling
    groups[0].pi_reserve_used = 0;
    EXPECT_EQ(zrRsvdHalfUsed(&m), 0u);
}

// The fixture holds the lock of the file system list for writing from SetUp to TearDown, because
// joining and leaving a cache changes the list of shared caches. TearDown expects that list to be
// empty, so a test must call ZrPutBufInfo once for each successful join.
class BufShare : public ::testing::Test {
protected:
    MountInfo_t mi{};
    zrnode_t z{};
    void SetUp() override
    {
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
        mi.mi_fsbbits = 12;
        mi.mi_fsbmask = 4095;
        linuxif_spinlock_init(&mi.mi_spinlock);
        z.zr_magic = ZR_MAGIC;
        z.zr_cookie = 0x1234;
        z.zr_mi = &mi;
        z.zr_effsize = 1 << 20;
        zrInitRwlock(&z.zr_rwlock);
        linuxif_spinlock_init(&z.zr_spinlock);
    }
    void TearDown() override
    {
        zrRelLock(&FsList.fi_rwlock);
        EXPECT_EQ(FsList.fi_buff_cache, nullptr);
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
    // f_size must be a power of two, since the shift is its count of trailing zero bits (16384
    // gives 14) and the mask is f_size - 1. f_cap is in MiB: 1 with 16 KiB buffers makes 64 of
    // them.
    bufinfo_t *join(uint32_t f_size, uint32_t f_cap)
    {
        uint32_t shift = static_cast<uint32_t>(__builtin_ctz(f_size));
        return ZrInitBufInfo(f_size, f_size - 1, shift, f_cap, 0, 0, 1);
    }
};

TEST_F(BufShare, MountsOfOneSizeShareOneCacheThatOnlyGrows)
{
    bufinfo_t *a = join(16384, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kt::count_log("Can't enqueue ZrBCFlusher"), 1);   // no daemon: the cache goes on without
    EXPECT_EQ(a->bi_nbufs, 64);
    EXPECT_EQ(a->bi_bufhashsize, 509u);
    EXPECT_EQ(a->bi_rsvd_req, (64 + 6) * 16384);
    mi.mi_buff_cache = a;
    // A buffer attached before the hash grows is found after it.
    ZrError_t err = ZR_EIO;
    // This buffer is hashed while the table has 509 slots. The next join grows the table to 1021,
    // so the lookup below succeeds only if attached buffers are moved to their new slots.
    zrfsBC_t *pbch = zrBufGet(&z, 3 * 16384, 0, zrWRITE | zrNORDB4WRT, &err, 0, nullptr);
    ASSERT_NE(pbch, nullptr);
    EXPECT_EQ(err, ZR_OK);
    (void)zrBufPut(&z, pbch, 0, zrREAD);

    kt::clear_log();
    bufinfo_t *b = join(16384, 2);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->bi_cap, 128);
    EXPECT_EQ(a->bi_nbufs, 128);
    EXPECT_EQ(a->bi_bufhashsize, 1021u);
    EXPECT_EQ(kt::count_log("(resized): buf size/16384 count/128 hash size/1021"), 1);
    // The search takes any offset inside the buffer, here 100 bytes into the fourth one. The
    // offset of the fifth finds nothing, as that buffer was not attached.
    EXPECT_EQ(ZrBufSearch(a, &z, 3 * 16384 + 100), pbch);
    EXPECT_EQ(ZrBufSearch(a, &z, 4 * 16384), nullptr);

    kt::clear_log();
    EXPECT_EQ(join(16384, 1), a);                       // a smaller wish changes nothing
    EXPECT_EQ(a->bi_nbufs, 128);
    EXPECT_EQ(kt::count_log("resized"), 0);
    // The join that changed no sizes still counts as a mount, so three puts are due at the end.
    EXPECT_EQ(a->bi_mounts, 3);

    // A different buffer size gets a cache of its own: 1 MiB in 64 KiB buffers is 16.
    bufinfo_t *other = join(65536, 1);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, a);
    EXPECT_EQ(other->bi_nbufs, 16);
    ZrPutBufInfo(other);
    for (int i = 0; i < 3; i++)
        ZrPutBufInfo(a);
}

TEST_F(BufShare, TooFewBuffersFailTheFirstMount)
{
    // The first five page allocations succeed and the next hundred fail, more than the 59 still
    // wanted, so the shortage lasts until the fault is disarmed with zeros. Five of 64 refuse the
    // mount, while the 20 allowed further down are enough.
    linuxif_test_fault_arm(LINUXIF_FAULT_GET_PAGES, 5, 100);
    EXPECT_EQ(join(16384, 1), nullptr);
    EXPECT_EQ(kt::count_log("can't get 64 buffers when mounting.  Allocated only 5 so failing."), 1);
    linuxif_test_fault_arm(LINUXIF_FAULT_GET_PAGES, 0, 0);
    // Enough of them: the cache keeps what it got.
    linuxif_test_fault_arm(LINUXIF_FAULT_GET_PAGES, 20, 100);
    bufinfo_t *a = join(16384, 1);
    linuxif_test_fault_arm(LINUXIF_FAULT_GET_PAGES, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->bi_nbufs, 20);
    EXPECT_EQ(kt::count_log("ZRFS: allocated 20 out of 64 buffers"), 1);
    ZrPutBufInfo(a);
}

// The counters are set by hand to stand for writers that do not exist. At first this mount owns
// all 60 dirty buffers; later it owns 2 of 62, which leaves 60 to the others.
TEST_F(BufShare, PerMountDirtyLimitHoldsOnlyWhenAnotherMountWaits)
{
    bufinfo_t *a = join(16384, 1);
    ASSERT_NE(a, nullptr);
    mi.mi_buff_cache = a;
    mi.mi_bcdirtycnt = 60;
    a->bi_dirty_ndone = 60;
    // One mount: never held, whatever it has dirtied.
    EXPECT_EQ(zrMiOverDirty(&mi, a, nullptr, nullptr), ZR_OK);
    EXPECT_EQ(a->bi_dirty_checks, 0u);
    // Shared, another mount's thread waits for a buffer, this mount holds
    // more than half of what is left: the writer waits (here: interrupted).
    a->bi_mounts = 2;
    a->bi_buffercachewant = 1;
    // The signal is raised beforehand so that the wait ends at once with ZR_EINTR. No other thread
    // here would wake the writer.
    linuxif_test_raise_signal(linuxif_current());
    EXPECT_EQ(zrMiOverDirty(&mi, a, nullptr, nullptr), ZR_EINTR);
    linuxif_test_clear_signal(linuxif_current());
    EXPECT_EQ(a->bi_dirty_checks, 1u);
    EXPECT_EQ(a->bi_dirty_throttles, 1u);
    // An interrupted writer has to take itself off the waiter count again.
    EXPECT_EQ(a->bi_dirtywaiters, 0);
    // Competitors holding more than what is left: not held (unsigned).
    mi.mi_bcdirtycnt = 2;
    a->bi_dirty_ndone = 62;
    EXPECT_EQ(zrMiOverDirty(&mi, a, nullptr, nullptr), ZR_OK);
    // The second mount was only pretended, so the count goes back to one before the single put;
    // otherwise the cache would outlive the test and TearDown would find it on the list.
    a->bi_mounts = 1;
    a->bi_buffercachewant = 0;
    a->bi_dirty_ndone = 0;
    mi.mi_bcdirtycnt = 0;
    ZrPutBufInfo(a);
}

// The cache here is a bare structure with a 64 KiB buffer size and no buffers, enough for the
// event code to round ranges. The file is 1 MiB and the read-ahead is two buffers.
class DmEvents : public kt::NodeGlue {
protected:
    bufinfo_t cache{};
    zrnode_t *z = nullptr;
    void SetUp() override
    {
        kt::NodeGlue::SetUp();
        dmh::reset();
        cache.bi_bufsize = 65536;
        cache.bi_bufshift = 16;
        cache.bi_bufmask = 65535;
        mi.mi_buff_cache = &cache;
        mi.mi_buffercache_readahead = 2;
        z = node(0x2001);
        z->zr_attr.size = 1 << 20;
    }
    void TearDown() override
    {
        dmh::reset();
        kt::NodeGlue::TearDown();
    }
    // Runs the events of one transfer with the node read-locked; the lock
    // must be held again afterwards.
    ZrError_t events(int f_rw, uint64_t f_off, int64_t f_len, int f_invis = 0)
    {
        EXPECT_EQ(zrAcqReadLock(&z->zr_rwlock, 0), ZR_OK);
        int locked = 1;
        ZrError_t err = rwzrp_events_generalized(&mi, z, f_rw, f_off, f_len, &locked, f_invis, nullptr);
        // The callee may drop the lock while an event is out and reports its state through locked.
        // On success it is held again, on failure it is not, so the helper releases it only in the
        // first case.
        EXPECT_EQ(locked != 0, err == ZR_OK);
        if (locked)
            zrRelLock(&z->zr_rwlock);
        return err;
    }
};

TEST_F(DmEvents, ReadEventReleasesTheLockAndWidensBlockletRanges)
{
    // No event set: nothing is sent.
    EXPECT_EQ(events(0, 0, 100), ZR_OK);
    EXPECT_EQ(dmh::g_calls, 0);

    mi.mi_attr.fs_eventset = ZR_DM_EVENT_READ;
    EXPECT_EQ(events(0, 70000, 100), ZR_OK);
    EXPECT_EQ(dmh::g_calls, 1);
    EXPECT_EQ(dmh::g_last.kind, 1);
    EXPECT_EQ(dmh::g_last.offset, 70000u);
    EXPECT_EQ(dmh::g_last.length, 100u);

    // Blocklets: the range grows to whole buffers plus the read-ahead, and
    // the blocklet check decides.
    dmh::reset();
    mi.mi_capabilities = 0x4;
    mi.mi_attr.fs_eventset = ZR_DM_EVENT_READ | ZR_DM_EVENT_BLOCKLET;
    EXPECT_EQ(events(0, 70000, 100), ZR_OK);
    EXPECT_EQ(dmh::g_calls, 1);
    EXPECT_EQ(dmh::g_last.kind, 4);
    // Offset 70000 lies in the second buffer, so the range starts at 65536 and covers that buffer
    // and two of read-ahead, 196608 bytes. The check reports no hole, hence no read event follows.
    EXPECT_EQ(dmh::g_last.offset, 65536u);
    EXPECT_EQ(dmh::g_last.length, 3u * 65536);
    // A hole in it: the event covers the hole.
    dmh::reset();
    dmh::g_blocklet_answer = 2;
    dmh::g_hole_start = 131072;
    dmh::g_hole_len = 65536;
    EXPECT_EQ(events(0, 70000, 100), ZR_OK);
    EXPECT_EQ(dmh::g_calls, 2);
    EXPECT_EQ(dmh::g_last.kind, 1);
    EXPECT_EQ(dmh::g_last.offset, 131072u);
    EXPECT_EQ(dmh::g_done_calls, 1);
    // Clipped at the end of the file.
    dmh::reset();
    z->zr_attr.size = 100000;
    EXPECT_EQ(events(0, 70000, 100), ZR_OK);
    EXPECT_EQ(dmh::g_last.offset, 65536u);
    // The widened range would end at 262144, but the file ends at 100000, which leaves 34464
    // bytes.
    EXPECT_EQ(dmh::g_last.length, 100000u - 65536);
    // Starting in the buffer after the one holding the end of file: none.
    dmh::reset();
    EXPECT_EQ(events(0, 131072, 10), ZR_OK);
    EXPECT_EQ(dmh::g_calls, 0);
    // The application's error fails the transfer, lock not held.
    dmh::reset();
    dmh::g_blocklet_answer = 2;
    dmh::g_hole_start = 65536;
    dmh::g_hole_len = 4096;
    // The check itself still reports a hole; the error comes from the read event sent for it.
    dmh::g_answer = ZR_EIO;
    EXPECT_EQ(events(0, 70000, 100), ZR_EIO);
    EXPECT_EQ(zrLockState(&z->zr_rwlock), uint32_t{RW_IDLE});
    // A reference that keeps the node alive while the lock is dropped must be given back on the
    // error path too.
    EXPECT_EQ(z->zr_refcnt, 0);
}

TEST_F(DmEvents, WriteEventsSkipZeroFillAndRelockForWriting)
{
    mi.mi_attr.fs_eventset = ZR_DM_EVENT_WRITE;
    z->zr_flags |= ZR_ZEROFILL;
    EXPECT_EQ(events(1, 0, 4096), ZR_OK);
    EXPECT_EQ(dmh::g_calls, 0);
    z->zr_flags &= ~ZR_ZEROFILL;

    // The helper takes the lock for reading, so the call is made directly here. A writer must get
    // the lock back in write mode, since it goes on to change the file.
    EXPECT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    int locked = 1;
    EXPECT_EQ(rwzrp_events_generalized(&mi, z, 1, 8192, 4096, &locked, 0, nullptr), ZR_OK);
    EXPECT_EQ(locked, 1);
    EXPECT_TRUE(zrLockState(&z->zr_rwlock) & RW_WRITE);
    zrRelLock(&z->zr_rwlock);
    EXPECT_EQ(dmh::g_last.kind, 2);
    EXPECT_EQ(dmh::g_last.offset, 8192u);
    EXPECT_EQ(dmh::g_last.length, 4096u);
}

TEST_F(DmEvents, FileServerReadOfARetrievingFileComesBackLater)
{
    mi.mi_nnfsdmons = 1;
    mi.mi_capabilities = 0x4;
    mi.mi_attr.fs_eventset = ZR_DM_EVENT_READ | ZR_DM_EVENT_BLOCKLET;
    dmh::g_blocklet_answer = 2;
    dmh::g_hole_start = 0;
    dmh::g_hole_len = 65536;
    // The reader is treated as the file server by its thread name, on a mount with mi_nnfsdmons
    // set. It uses the asynchronous event and gets ZR_ETIMEDOUT instead of sleeping until the data
    // arrives.
    dmh::g_first = 0;                  // another request started the retrieval
    linuxif_test_set_name(linuxif_current(), "nfsd");
    EXPECT_EQ(events(0, 0, 100), ZR_ETIMEDOUT);
    EXPECT_EQ(dmh::g_last.kind, 3);
    // Not the file server: the reader waits for the application.
    linuxif_test_set_name(linuxif_current(), "cat");
    EXPECT_EQ(events(0, 0, 100), ZR_OK);
    EXPECT_EQ(dmh::g_last.kind, 1);
}

TEST_F(DmEvents, OwnersAreRecordedOnlyForMappedFiles)
{
    zrnode_t *b = bound(0x2002);
    EXPECT_EQ(CheckOwner(b), 0);
    SaveOwner(b);                                     // nothing mapped: nothing recorded
    EXPECT_EQ(CheckOwner(b), 0);
    // One page in the inode's mapping is what makes the file count as mapped; SaveOwner did
    // nothing before it.
    ASSERT_EQ(linuxif_test_page_add(b->zr_ip, 0, 0), 0);
    SaveOwner(b);
    EXPECT_EQ(CheckOwner(b), 1);
    // A second thread inside a transfer takes a linked entry of its own.
    std::thread([&] {
        EXPECT_EQ(CheckOwner(b), 0);
        SaveOwner(b);
        EXPECT_EQ(CheckOwner(b), 1);
        ClearOwner(b);
        EXPECT_EQ(CheckOwner(b), 0);
    }).join();
    // The first owner uses the entry inside the node, the second thread one linked behind it.
    // ClearOwner empties an entry but leaves it linked for reuse; FreeOwners is what takes it off.
    EXPECT_NE(b->zr_io_owns.o_next, nullptr);
    EXPECT_EQ(CheckOwner(b), 1);
    ClearOwner(b);
    EXPECT_EQ(CheckOwner(b), 0);
    FreeOwners(b);
    EXPECT_EQ(b->zr_io_owns.o_next, nullptr);
    ASSERT_EQ(zrAcqWriteLock(&b->zr_rwlock, 0), ZR_OK);
    // The page added above must go before the node is released, and removing it needs the write
    // lock.
    EXPECT_EQ(MdRemoveBufs(b), ZR_OK);
    zrRelLock(&b->zr_rwlock);
    release(b);
}

// The calls build on each other's state. A limit of 4 lowers the 10 clusters, a later limit of 8
// does not raise them again, and InitBpZone sets pi_bpsize to 1 where zrCalcBpCount left it at 0.
TEST(BpZone, ClusterLimitAndMark)
{
    PartInfo_t p{};
    p.pi_clusters = 10;
    EXPECT_EQ(zrCalcBpCount(nullptr, &p, 4), ZR_OK);
    EXPECT_EQ(p.pi_clusters, 4u);
    EXPECT_EQ(p.pi_bpsize, 0u);
    EXPECT_EQ(InitBpZone(nullptr, &p, 8), ZR_OK);
    EXPECT_EQ(p.pi_clusters, 4u);
    EXPECT_EQ(p.pi_bpsize, 1u);
    EXPECT_EQ(InitBpZone(nullptr, &p, 0), ZR_OK);       // no limit configured
    EXPECT_EQ(p.pi_clusters, 4u);
    EXPECT_EQ(DeleteBpZone(&p), ZR_OK);
}

} // namespace
