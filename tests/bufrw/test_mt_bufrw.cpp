// Buffered read and write over file-backed disks: data written through the
// buffer cache lands at the sectors the stripe formula gives and reads
// back by a second client; partial blocks are read before they are
// written, whole buffers are not; read-ahead follows sequential and
// backward reads and stops at the end of the file; range flush, discard
// and invalidation; an injected write error reaches the flush; a
// cancelled read-ahead leaves no stale buffer; an unmount drains queued
// writes; hits keep the least recently used buffer the next victim and,
// from several threads, are all counted.
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include "client/vfs/shared/sh_nsutil.h"
#include "tests/bufrw/bufrw_fixture.h"

// Read-before-write entries compare and print by their fields.
inline bool operator==(const zr_rb4w_extent_t &a, const zr_rb4w_extent_t &b)
{
    return a.rb_start == b.rb_start && a.rb_end == b.rb_end && a.rb_flag == b.rb_flag;
}
inline void PrintTo(const zr_rb4w_extent_t &e, std::ostream *os)
{
    *os << "[" << e.rb_start << ", " << e.rb_end << ") " << e.rb_flag;
}

namespace {

using bw::kBuf;
constexpr uint32_t kFileBufs = 12;
constexpr uint64_t kFile = uint64_t{kFileBufs} * kBuf;

class Buffered : public bw::BufRw {
protected:
    std::vector<char> ref;   // what the file should hold

    void SetUp() override
    {
        bw::BufRw::SetUp();
        if (HasFatalFailure())
            return;
        extent(0, kFile, 0);
        size(kFile);
        ref.assign(kFile, 0);
    }

    // Writes f_len bytes tagged f_tag at f_off and records them.
    void put(uint64_t f_off, uint64_t f_len, uint8_t f_tag, zrnode_t *f_zrp = nullptr)
    {
        dt::Mem m(f_len);
        dt::tag(m.p, f_off, f_len, f_tag);
        ASSERT_EQ(xfer(f_zrp != nullptr ? f_zrp : zr.get(), true, f_off, m.p, f_len), static_cast<int64_t>(f_len));
        if (ref.size() < f_off + f_len)
            ref.resize(f_off + f_len);
        memcpy(ref.data() + f_off, m.p, f_len);
    }

    std::vector<char> get(zrnode_t *f_zrp, uint64_t f_off, uint64_t f_len)
    {
        dt::Mem m(f_len);
        EXPECT_EQ(xfer(f_zrp, false, f_off, m.p, f_len), static_cast<int64_t>(f_len));
        return std::vector<char>(m.p, m.p + f_len);
    }

    std::vector<char> want(uint64_t f_off, uint64_t f_len)
    {
        return std::vector<char>(ref.begin() + static_cast<long>(f_off), ref.begin() + static_cast<long>(f_off + f_len));
    }

    uint64_t disk_reads()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_iosspinlock, &fl);
        uint64_t n = mi.mi_bufio_nreads;
        linuxif_spinunlock_irqrestore(&mi.mi_iosspinlock, fl);
        return n;
    }
};

TEST_F(Buffered, WritesReachTheStripeSectorsAndASecondClient)
{
    struct W {
        uint64_t off, len;
    };
    const W writes[] = {
        {0, kBuf},                                  // one whole aligned buffer
        {kBuf + 100, 300},                          // inside one block
        {3 * kBuf - 1000, 2 * kBuf + 1500},         // unaligned, across three buffers
        {5 * kBuf + 8192, 4096},                    // one whole block inside a buffer
        {kFile - 10, 10},                           // the last bytes of the file
    };
    uint8_t t = 1;
    for (const W &w : writes)
        put(w.off, w.len, t++);
    EXPECT_GT(dirty(zr.get()), 0);
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    EXPECT_EQ(dirty(zr.get()), 0);
    EXPECT_EQ(on_disk(0, kFile), ref);
    zrnode_t *other = second();
    EXPECT_EQ(get(other, 0, kFile), ref);
    // The writer's own cache agrees too.
    EXPECT_EQ(get(zr.get(), 0, kFile), ref);
}

TEST_F(Buffered, PartialBlocksAreReadFirstWholeBuffersAreNot)
{
    struct Case {
        const char *what;
        uint64_t off, len;
        uint64_t reads;
    };
    const Case cases[] = {
        {"one aligned buffer", 2 * kBuf, kBuf, 0},
        {"100 bytes inside a block", 6 * kBuf + 5000, 100, 1},
        {"past the end of the file", kFile, 3000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.off + c.len > kFile)
            extent(kFile, kBuf, kFile);
        uint64_t before = disk_reads();
        put(c.off, c.len, 7);
        // The completion counts a read after it wakes the writer.
        if (c.reads != 0) {
            EXPECT_TRUE(wait_until([&] { return disk_reads() - before >= c.reads; }, kWaitBound, "the read counted"));
        }
        EXPECT_EQ(disk_reads() - before, c.reads);
    }
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    EXPECT_EQ(on_disk(0, kFile), want(0, kFile));
}

TEST_F(Buffered, RangeFlushWritesOnlyItsRangeAndDiscardLosesDataPastTheOffset)
{
    for (uint32_t b = 0; b < 4; b++)
        put(uint64_t{b} * kBuf, kBuf, static_cast<uint8_t>(10 + b));
    int flushed = -1;
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY, kBuf, 3 * kBuf, &flushed), ZR_OK);
    EXPECT_EQ(flushed, 2);
    EXPECT_EQ(dirty(zr.get()), 2);
    EXPECT_EQ(on_disk(kBuf, 2 * kBuf), want(kBuf, 2 * kBuf));
    EXPECT_EQ(on_disk(0, kBuf), std::vector<char>(kBuf, 0));
    // Nothing dirty left in the range: nothing is started.
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY, kBuf, 3 * kBuf, &flushed), ZR_OK);
    EXPECT_EQ(flushed, 0);

    // Discard from the middle of buffer 0: its first part stays (rounded up
    // to a block), the rest of it reads as zeros, later buffers go unwritten.
    const uint64_t cut = kBuf / 2 + 10;
    ASSERT_EQ(toss(zr.get(), cut), ZR_OK);
    EXPECT_EQ(dirty(zr.get()), 1);
    for (uint32_t b = 1; b < 4; b++)
        EXPECT_EQ(buf_flags(zr.get(), uint64_t{b} * kBuf), -1) << b;
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    std::vector<char> disk0 = on_disk(0, kBuf);
    std::vector<char> expect0 = want(0, kBuf);
    std::fill(expect0.begin() + static_cast<long>(cut), expect0.end(), 0);
    EXPECT_EQ(disk0, expect0);
    EXPECT_EQ(on_disk(3 * kBuf, kBuf), std::vector<char>(kBuf, 0));
}

TEST_F(Buffered, AnotherClientsChangeDropsTheBuffersAtTheNextTransfer)
{
    put(0, kBuf, 3);
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    zr->zr_bufmtime = {100, 5};
    zr->zr_attr.mtime = {100, 5};
    (void)get(zr.get(), 0, kBuf);
    EXPECT_NE(buf_flags(zr.get(), 0), -1) << "same time: the buffer stays";
    // The disk changes under the cache, and the manager reports a new time.
    zrnode_t *other = second();
    dt::Mem m(kBuf);
    dt::tag(m.p, 0, kBuf, 9);
    ASSERT_EQ(xfer(other, true, 0, m.p, kBuf), static_cast<int64_t>(kBuf));
    ASSERT_EQ(flush(other, FLUSH_DIRTY), ZR_OK);
    zr->zr_attr.mtime = {101, 0};
    EXPECT_EQ(get(zr.get(), 0, kBuf), std::vector<char>(m.p, m.p + kBuf));
}

TEST_F(Buffered, WriteErrorIsReportedByTheFlush)
{
    put(0, kBuf, 4);
    mi.mi_io_retry_time = 1;
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ERROR, 0, 1000);
    // The transfer's own error or, once its path is marked failed, 36.
    ZrError_t err = flush(zr.get(), FLUSH_DIRTY);
    EXPECT_TRUE(err == ZR_EIO || err == ZR_ENODEV) << err;
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ERROR, 0, 0);
    // The completion marks the file after the flusher has its error.
    EXPECT_TRUE(wait_until(
        [&] {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&zr->zr_spinlock, &fl);
            bool marked = (zr->zr_flags2 & ZR_EIO_PENDING) != 0;
            linuxif_spinunlock_irqrestore(&zr->zr_spinlock, fl);
            return marked;
        },
        kWaitBound, "the file marked"));
    EXPECT_EQ(dirty(zr.get()), 0);
}

class ReadAhead : public Buffered {
protected:
    void SetUp() override
    {
        Buffered::SetUp();
        if (HasFatalFailure())
            return;
        mi.mi_buffercache_readahead = 4;
    }
    // Buffers of the file now in the cache.
    std::vector<uint32_t> cached()
    {
        std::vector<uint32_t> v;
        for (uint32_t b = 0; b < kFileBufs; b++)
            if (buf_flags(zr.get(), uint64_t{b} * kBuf) != -1)
                v.push_back(b);
        return v;
    }
};

TEST_F(ReadAhead, SequentialReadsReadAheadAndStopAtTheEnd)
{
    struct Step {
        uint32_t buf;
        std::vector<uint32_t> cached;
        int64_t last;   // zr_lastbufread after it
    };
    const Step steps[] = {
        {0, {0}, -1},
        {1, {0, 1, 2, 3, 4, 5}, 1},
        {2, {0, 1, 2, 3, 4, 5, 6}, 2},
        {3, {0, 1, 2, 3, 4, 5, 6, 7}, 3},
        {4, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 4},
        {5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 5},
        {6, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 6},
        {7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, -2},   // the read-ahead reached the end
        {9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 9},
        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, -1},   // on again
        {5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, -2},   // a jump of more than N / 2 switches it off
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.buf);
        (void)get(zr.get(), uint64_t{s.buf} * kBuf, kBuf);
        EXPECT_EQ(cached(), s.cached);
        EXPECT_EQ(static_cast<int64_t>(zr->zr_lastbufread), s.last);
        ASSERT_TRUE(wait_until([&] { return quiet(); }, std::chrono::seconds(60), "read-aheads"));
    }
    EXPECT_EQ(get(zr.get(), 0, kFile), want(0, kFile));
}

TEST_F(ReadAhead, BackwardReadsReadOneBufferNBehind)
{
    // The read of the last buffer jumps from nowhere: no read-ahead; each
    // read that ends where the one before began reads buffer N behind it.
    const uint32_t order[] = {kFileBufs - 1, kFileBufs - 2, kFileBufs - 3, kFileBufs - 4};
    for (uint32_t b : order) {
        (void)get(zr.get(), uint64_t{b} * kBuf, kBuf);
        ASSERT_TRUE(wait_until([&] { return quiet(); }, std::chrono::seconds(60), "read-aheads"));
    }
    std::vector<uint32_t> expect = {kFileBufs - 8, kFileBufs - 7, kFileBufs - 4, kFileBufs - 3, kFileBufs - 2,
                                    kFileBufs - 1};
    EXPECT_EQ(cached(), expect);
    EXPECT_EQ(get(zr.get(), 0, kFile), want(0, kFile));
}

// No buffer I/O thread runs until the test starts one: queued requests
// stay queued.
class Queued : public Buffered {
protected:
    int Iods() override { return 0; }
};

TEST_F(Queued, CancelledReadAheadLeavesNoStaleBuffer)
{
    mi.mi_buffercache_readahead = 4;
    (void)get(zr.get(), 0, kBuf);
    (void)get(zr.get(), kBuf, kBuf);   // read-ahead of buffers 2 to 5, queued
    EXPECT_EQ(buf_flags(zr.get(), 2 * kBuf) & BC_VALID, 0);
    // The range is written meanwhile by another path: the read-aheads of it
    // must not become valid.
    zrCancelRaRange(zr.get(), 2 * kBuf, 4 * kBuf);
    start_iods(1);
    ASSERT_TRUE(wait_until([&] { return quiet(); }, std::chrono::seconds(60), "read-aheads"));
    EXPECT_EQ(buf_flags(zr.get(), 2 * kBuf) & BC_VALID, 0);
    EXPECT_EQ(buf_flags(zr.get(), 3 * kBuf) & BC_VALID, 0);
    EXPECT_NE(buf_flags(zr.get(), 4 * kBuf) & BC_VALID, 0);
    put(2 * kBuf, 100, 5);
    EXPECT_EQ(get(zr.get(), 2 * kBuf, kBuf), want(2 * kBuf, kBuf));
}

TEST_F(Queued, DiscardCancelsQueuedWritesAndTheirWaitersSeeAnError)
{
    put(0, kBuf, 6);
    put(kBuf, kBuf, 7);
    int flushed = 0;
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY | FLUSH_ASYNC, 0, 0, &flushed), ZR_OK);
    EXPECT_EQ(flushed, 2);
    ASSERT_EQ(toss(zr.get(), 0), ZR_OK);
    EXPECT_TRUE(quiet());
    EXPECT_EQ(dirty(zr.get()), 0);
    EXPECT_EQ(on_disk(0, 2 * kBuf), std::vector<char>(2 * kBuf, 0));
}

// The buffer of f_off and its state, looked up under the node's spin lock.
struct BufState {
    zrfsBC_t *b = nullptr;
    int refs = 0;
    uint32_t lock = 0;
};
BufState buf_state(zrnode_t *f_zrp, bufinfo_t *f_bip, uint64_t f_off, zrfsBC_t *f_known = nullptr)
{
    BufState st;
    linuxif_irqflags_t fl, cfl;
    NodeSpin(f_zrp, &fl);
    st.b = f_known != nullptr ? f_known : ZrBufSearch(f_bip, f_zrp, f_off);
    if (st.b != nullptr) {
        linuxif_spinlock_irqsave(&st.b->bc_spinlock, &cfl);
        st.refs = BufRefs(st.b);
        linuxif_spinunlock_irqrestore(&st.b->bc_spinlock, cfl);
        st.lock = zrLockState(&st.b->bc_rwlock);
    }
    NodeUnspin(f_zrp, fl);
    return st;
}

// A write of 100 bytes inside a block reads the buffer first, through the
// queue, and waits for that read; a discard from 0 takes the read off the
// queue. The writer gets the I/O error with nothing written, and its error
// path alone gives back the buffer's lock and reference: the buffer is
// left idle, unreferenced and unlocked, and works again once threads run.
TEST_F(Queued, DiscardCancelsAQueuedReadBeforeWriteAndTheWriterSeesAnError)
{
    dt::Mem m(100);
    dt::tag(m.p, 100, 100, 11);
    ZrError_t werr = ZR_OK;
    int64_t moved = -1;
    std::thread writer([&] { moved = xfer(zr.get(), true, 100, m.p, 100, &werr); });
    BufState st;
    ASSERT_TRUE(wait_until(
        [&] {
            st = buf_state(zr.get(), bip, 0);
            linuxif_irqflags_t fl, cfl;
            linuxif_spinlock_irqsave(&mi.mi_iorspinlock, &fl);
            bool queued = mi.mi_bufio_req_pending == 1;
            linuxif_spinunlock_irqrestore(&mi.mi_iorspinlock, fl);
            bool waits = false;
            if (st.b != nullptr) {
                linuxif_spinlock_irqsave(&st.b->bc_spinlock, &cfl);
                waits = (st.b->bc_flags & BC_IOWAIT) != 0;
                linuxif_spinunlock_irqrestore(&st.b->bc_spinlock, cfl);
            }
            return queued && waits;
        },
        kWaitBound, "the writer waiting for its queued read"));
    // The writer holds the node lock for writing, as a discard needs it held.
    EXPECT_EQ(zrTossFileRange(zr.get(), 0, nullptr, 0), ZR_OK);
    writer.join();
    EXPECT_EQ(werr, ZR_EIO);
    EXPECT_EQ(moved, 0);
    EXPECT_TRUE(quiet());
    EXPECT_EQ(buf_flags(zr.get(), 0), -1);
    EXPECT_EQ(dirty(zr.get()), 0);
    BufState after = buf_state(zr.get(), bip, 0, st.b);
    EXPECT_EQ(after.refs, 0);
    EXPECT_EQ(after.lock, static_cast<uint32_t>(RW_IDLE)) << "the buffer's lock released once, by the writer";
    EXPECT_EQ(on_disk(0, kBuf), std::vector<char>(kBuf, 0));
    start_iods(1);
    put(100, 100, 12);
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    EXPECT_EQ(get(zr.get(), 0, kBuf), want(0, kBuf));
}

// A read in the calling thread fails at the disk: the reader gets the
// error and nothing, the buffer stays invalid and is given back (no lock,
// no reference), and a second read of it, while its path is still down,
// fails the same way instead of finding a stuck buffer.
TEST_F(Buffered, FailedReadReachesTheReaderAndGivesTheBufferBack)
{
    put(0, 2 * kBuf, 13);
    drop(zr.get());
    mi.mi_io_retry_time = 1;
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ERROR, 0, 1000);
    dt::Mem m(kBuf);
    memset(m.p, 0x5a, kBuf);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ZrError_t err = ZR_OK;
        EXPECT_EQ(xfer(zr.get(), false, kBuf, m.p, kBuf, &err), 0);
        // The transfer's own error or, once its path is marked failed, 36.
        EXPECT_TRUE(err == ZR_EIO || err == ZR_ENODEV) << err;
        ASSERT_TRUE(wait_until([&] { return quiet(); }, kWaitBound, "the failed read's end"));
        BufState st = buf_state(zr.get(), bip, kBuf);
        if (st.b != nullptr) {
            EXPECT_EQ(buf_flags(zr.get(), kBuf) & BC_VALID, 0);
            EXPECT_EQ(st.refs, 0);
            EXPECT_EQ(st.lock, static_cast<uint32_t>(RW_IDLE));
        }
    }
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ERROR, 0, 0);
    EXPECT_EQ(std::vector<char>(m.p, m.p + kBuf), std::vector<char>(kBuf, 0x5a)) << "nothing reached the caller";
}

TEST_F(Queued, UnmountDrainsQueuedWrites)
{
    put(0, kBuf, 8);
    put(4 * kBuf, kBuf, 9);
    int flushed = 0;
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY | FLUSH_ASYNC, 0, 0, &flushed), ZR_OK);
    EXPECT_EQ(flushed, 2);
    FsmConFlagsChange(fc.get(), FC_ZRFS_SHUTDOWN, FC_CONNECTED);
    start_iods(1);
    stop_iods();
    ASSERT_TRUE(wait_until([&] { return quiet() && dirty(zr.get()) == 0; }, std::chrono::seconds(60), "the writes"));
    EXPECT_EQ(on_disk(0, kFile), ref);
}

} // namespace

namespace {

TEST_F(Buffered, RandomReadAcrossThreeBuffersIsPreReadInParallel)
{
    put(5 * kBuf, 3 * kBuf, 2);
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    drop(zr.get());
    uint64_t reads = bip->bi_partial_reads + bip->bi_full_reads;
    EXPECT_EQ(get(zr.get(), 5 * kBuf + 100, 2 * kBuf + 500), want(5 * kBuf + 100, 2 * kBuf + 500));
    // One read per buffer, all started before the first is waited for; the
    // last one only as far as the request goes.
    EXPECT_EQ(bip->bi_partial_reads + bip->bi_full_reads - reads, 3u);
}

// Direct reads of a file with buffers cached: those over ranges no buffer
// holds keep the file's lock shared and reach the disk together (both wait
// on the held device at once), with the disk's bytes; one over a dirty
// buffer, wholly or in part, sees the buffered bytes, which it writes first.
TEST_F(Buffered, DirectReadsBesideCachedBuffersGoTogetherAndSeeDirtyOnes)
{
    zr->zr_attr.filetype = VOP_FILETYPE_REG;
    ZrCred_t cred{};
    auto direct = [&](uint64_t f_off, uint64_t f_len) {
        dt::Mem m(f_len);
        zr_uio_t *u = zr_uio_allocate_one(UIO_SYSSPACE, UIO_READ, f_off, m.p, f_len);
        EXPECT_NE(u, nullptr);
        EXPECT_EQ(zrAcqReadLock(&zr->zr_rwlock, ZR_LOCK_NOINTR), ZR_OK);
        int filelocked = 1;
        EXPECT_EQ(rwzrp(zr.get(), u, 0, ZR_O_DIRECT, 0, reinterpret_cast<struct _ZrCred *>(&cred), &filelocked,
                        nullptr),
                  ZR_OK);
        if (filelocked)
            zrRelLock(&zr->zr_rwlock);
        EXPECT_EQ(u->uio_resid, 0);
        zr_uio_free(u);
        return std::vector<char>(m.p, m.p + f_len);
    };
    for (uint32_t b = 0; b < kFileBufs; b++)
        put(uint64_t{b} * kBuf, kBuf, static_cast<uint8_t>(20 + b));
    drop(zr.get());
    // One clean buffer cached, away from the reads (the last: no read-ahead
    // follows it).
    const uint64_t cached = (kFileBufs - 1) * uint64_t{kBuf};
    EXPECT_EQ(get(zr.get(), cached, dt::kBlock), want(cached, dt::kBlock));
    ASSERT_NE(buf_flags(zr.get(), cached), -1);
    ASSERT_TRUE(wait_until([&] { return quiet(); }, kWaitBound, "no buffer I/O"));

    linuxif_test_bio_hold(1);
    const uint64_t at[2] = {3 * kBuf, 7 * kBuf + dt::kBlock};
    std::vector<char> got[2];
    std::thread readers[2];
    for (int i = 0; i < 2; i++)
        readers[i] = std::thread([&, i] { got[i] = direct(at[i], dt::kBlock); });
    EXPECT_TRUE(wait_until([] { return linuxif_test_bio_queued() == 2; }, kWaitBound, "both reads at the disk"));
    linuxif_test_bio_hold(0);
    for (int i = 0; i < 2; i++) {
        readers[i].join();
        EXPECT_EQ(got[i], want(at[i], dt::kBlock)) << i;
    }

    const struct {
        const char *what;
        uint64_t off, len;
    } cases[] = {
        {"inside the dirty buffer", 5 * kBuf + dt::kBlock, dt::kBlock},
        {"ending in it", 4 * kBuf + 2 * dt::kBlock, kBuf},
        {"starting in its last block", 6 * kBuf - dt::kBlock, 2 * dt::kBlock},
    };
    uint8_t t = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put(5 * kBuf, kBuf, t++);
        ASSERT_GT(dirty(zr.get()), 0);
        EXPECT_EQ(direct(c.off, c.len), want(c.off, c.len));
        EXPECT_EQ(on_disk(5 * kBuf, kBuf), want(5 * kBuf, kBuf));
    }
}

// A copy from the caller's memory that faults part way: the write stops
// at the fault, and what the buffer never received is neither written nor
// taken from whatever the buffer held before.
TEST_F(Buffered, FaultingCopyWritesOnlyWhatWasCopied)
{
    put(0, kBuf, 1);
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    drop(zr.get());
    // Another file's data in the free buffers.
    zrnode_t *other = second();
    other->zr_cookie = 0x999;
    put(kBuf, kBuf, 0x55, other);
    ASSERT_EQ(toss(other, 0), ZR_OK);

    dt::Mem m(kBuf);
    dt::tag(m.p, 0, kBuf, 3);
    linuxif_test_user_fault(m.p + 4096, kBuf - 4096);
    ZrError_t err = ZR_OK;
    EXPECT_EQ(xfer(zr.get(), true, 0, m.p, kBuf, &err, zrUSERSPACE), 4096);
    linuxif_test_user_fault_clear();     // the memory may serve a later copy
    EXPECT_EQ(err, ZR_OK) << "bytes moved: the short count, not the fault";
    memcpy(ref.data(), m.p, 4096);
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    EXPECT_EQ(on_disk(0, kBuf), want(0, kBuf));
    EXPECT_EQ(get(zr.get(), 0, kBuf), want(0, kBuf));
}

// A copy into the caller's memory that faults part way: the read moves on
// by what was copied, fills nothing past it, and gives its buffer back
// (no reference or read lock left behind), whether the read lies within
// one buffer or crosses into the next.
TEST_F(Buffered, FaultingCopyReadsOnlyWhatWasCopiedAndGivesTheBufferBack)
{
    put(0, 2 * kBuf, 1);
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    struct Case {
        const char *what;
        uint64_t off, len, fault;
        int64_t moved;
        ZrError_t err;
    };
    const Case cases[] = {
        {"within one buffer, part way", 4096, 8192, 4096, 4096, ZR_OK},
        {"within one buffer, at its first byte", 0, 4096, 0, 0, ZR_EFAULT},
        {"across two buffers, in the second", kBuf - 4096, 8192, 4096, 4096, ZR_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int pass = 0; pass < 2; pass++) {          // the buffers read in, then hit
            dt::Mem m(c.len);
            memset(m.p, 0x7e, c.len);
            linuxif_test_user_fault(m.p + c.fault, c.len - c.fault);
            ZrError_t err = ZR_OK;
            EXPECT_EQ(xfer(zr.get(), false, c.off, m.p, c.len, &err, zrUSERSPACE), c.moved);
            linuxif_test_user_fault_clear();
            EXPECT_EQ(err, c.err);
            std::vector<char> w = want(c.off, static_cast<uint64_t>(c.moved));
            w.resize(c.len, 0x7e);
            EXPECT_EQ(std::vector<char>(m.p, m.p + c.len), w);
        }
        // The flush's writes release their buffers after the flush returns;
        // a lock the reads left behind never comes free.
        auto free_bufs = [&] {
            for (uint64_t b = 0; b < 2; b++) {
                zrfsBC_t *p = ZrBufSearch(bip, zr.get(), b * kBuf);
                if (p == nullptr || BufRefs(p) != 0 || zrLockState(&p->bc_rwlock) != RW_IDLE)
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(wait_until(free_bufs, kWaitBound, "the buffers free"));
        for (uint64_t b = 0; b < 2; b++) {
            zrfsBC_t *p = ZrBufSearch(bip, zr.get(), b * kBuf);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(BufRefs(p), 0);
            EXPECT_EQ(zrLockState(&p->bc_rwlock), static_cast<uint32_t>(RW_IDLE));
        }
    }
    EXPECT_EQ(get(zr.get(), 0, 2 * kBuf), want(0, 2 * kBuf));
}

// A read within one buffer holds a ready buffer by its read lock alone (no
// reference): while it holds it, a victim scan passes the buffer over and a
// discard of the file's buffers waits for it; its release pays a buffer
// waiter's wake-up only when nobody else holds the buffer.
TEST_F(Buffered, ReadyBufferHeldByItsReadLockAloneStaysWithItsReader)
{
    put(0, 2 * kBuf, 4);
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    const uint64_t piece = 4096;
    const int blocks = static_cast<int>((piece + mi.mi_fsbmask) >> mi.mi_fsbbits);
    // Takes buffer 0 as the read does, after a read made it the node's last.
    auto take = [&]() -> zrfsBC_t * {
        EXPECT_EQ(get(zr.get(), 0, piece), want(0, piece));
        linuxif_irqflags_t fl;
        NodeSpin(zr.get(), &fl);
        zrfsBC_t *p = ZrBufTakeReady(zr.get(), 0, blocks, zrREAD | zrKERNELSPACE, 0);
        NodeUnspin(zr.get(), fl);
        return p;
    };
    auto set_want = [&](int32_t f_n) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&bip->bi_bcspinlock, &fl);
        __atomic_store_n(&bip->bi_buffercachewant, f_n, __ATOMIC_RELAXED);
        linuxif_spinunlock_irqrestore(&bip->bi_bcspinlock, fl);
    };

    struct Wake {
        const char *what;
        bool other_ref;     // another holder keeps a reference meanwhile
        int32_t want_after;
    };
    const Wake wakes[] = {{"the buffer comes free", false, 0}, {"another holder keeps it", true, 1}};
    for (const Wake &w : wakes) {
        SCOPED_TRACE(w.what);
        zrfsBC_t *p = take();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(BufRefs(p), 0);
        if (w.other_ref)
            RefBuffer(p);
        set_want(1);
        ZrBufPutReady(zr.get(), p);
        EXPECT_EQ(__atomic_load_n(&bip->bi_buffercachewant, __ATOMIC_RELAXED), w.want_after);
        set_want(0);
        if (w.other_ref)
            (void)DerefBuffer(p);
        EXPECT_EQ(zrLockState(&p->bc_rwlock), static_cast<uint32_t>(RW_IDLE));
    }

    zrfsBC_t *p = take();
    ASSERT_NE(p, nullptr);
    // Every other buffer is free and clean: the scan takes them all but this.
    ListHdr_t victims;
    InitHdr(&victims);
    ScanBiLru(bip, &victims, SCAN_ALL, &mi);
    int taken = 0;
    while (void *v = RemoveFirstNode(&victims)) {
        zrfsBC_t *b = static_cast<zrfsBC_t *>(v);
        EXPECT_NE(b, p);
        if (b != p)
            zrRelLock(&b->bc_rwlock);
        taken++;
    }
    EXPECT_GT(taken, 0);
    EXPECT_EQ(p->bc_zrp, zr.get());

    // A discard waits for the reader's lock and finds its bytes untouched.
    std::atomic<bool> dropped{false};
    std::thread discard([&] {
        drop(zr.get());
        dropped = true;
    });
    EXPECT_TRUE(wait_until([&] { return (zrLockState(&p->bc_rwlock) & RW_WANT) != 0; }, kWaitBound,
                           "the discard waiting for the buffer"));
    EXPECT_FALSE(dropped.load());
    EXPECT_EQ(p->bc_zrp, zr.get());
    EXPECT_EQ(buf_flags(zr.get(), 0) & BC_VALID, BC_VALID);
    EXPECT_EQ(std::vector<char>(static_cast<char *>(p->bc_buf), static_cast<char *>(p->bc_buf) + kBuf),
              want(0, kBuf));
    ZrBufPutReady(zr.get(), p);
    discard.join();
    EXPECT_TRUE(dropped.load());
    EXPECT_EQ(buf_flags(zr.get(), 0), -1);
    EXPECT_EQ(BufRefs(p), 0);
    EXPECT_EQ(zrLockState(&p->bc_rwlock), static_cast<uint32_t>(RW_IDLE));
    EXPECT_EQ(get(zr.get(), 0, 2 * kBuf), want(0, 2 * kBuf));
}

class Reserved : public Buffered {
protected:
    void SetUp() override
    {
        Buffered::SetUp();
        if (HasFatalFailure())
            return;
        part.pi_reserve_space = 64ull << 20;
    }
    void TearDown() override
    {
        // Reserved space reaches the disks only through the manager, which
        // this mount lacks: its data is discarded.
        if (zr != nullptr) {
            EXPECT_EQ(toss(zr.get(), 0), ZR_OK);
        }
        Buffered::TearDown();
        EXPECT_EQ(part.pi_reserve_used, 0u);
    }
    ZrError_t check(uint64_t f_off, uint64_t f_len, int f_cap, std::vector<zr_rb4w_extent_t> *f_list)
    {
        f_list->assign(static_cast<size_t>(f_cap), zr_rb4w_extent_t{});
        int n = f_cap;
        ZrError_t err = VerifyAlloc(zr.get(), f_off, f_len, 1, zrWRITE, &n, f_list->data(), 0);
        f_list->resize(static_cast<size_t>(n));
        return err;
    }
};

TEST_F(Reserved, ReadBeforeWriteListDescribesDataAndEmptyRuns)
{
    std::vector<zr_rb4w_extent_t> list;
    // Past the end with reservations allowed: one reserved run, no data.
    ASSERT_EQ(check(kFile, 3 * kBuf, 8, &list), ZR_OK);
    std::vector<zr_rb4w_extent_t> expect = {{kFile, kFile + 3 * kBuf, 1}};
    EXPECT_EQ(list, expect);
    EXPECT_GT(part.pi_reserve_used, 0u);

    // A buffered write into the reserved space: its block now holds data.
    dt::Mem m(100);
    dt::tag(m.p, kFile + kBuf + 10, 100, 4);
    ASSERT_EQ(xfer(zr.get(), true, kFile + kBuf + 10, m.p, 100, nullptr, 0, 1), 100);
    ASSERT_EQ(check(kFile, 3 * kBuf, 8, &list), ZR_OK);
    expect = {{kFile, kFile + kBuf, 1}, {kFile + kBuf, kFile + kBuf + 4096, 2}, {kFile + kBuf + 4096, kFile + 3 * kBuf, 1}};
    EXPECT_EQ(list, expect);
    dt::Mem r(100);
    ASSERT_EQ(xfer(zr.get(), false, kFile + kBuf + 10, r.p, 100), 100);
    EXPECT_EQ(memcmp(r.p, m.p, 100), 0);

    // Two extents do not fit a list of one: 22, with the first described.
    ASSERT_EQ(check(kFile - kBuf, 2 * kBuf, 1, &list), ZR_E2BIG);
    expect = {{0, kFile, 2}};
    EXPECT_EQ(list, expect);
}

TEST_F(Reserved, WriteWithMoreRangesThanTheFirstListRetriesWithALargerOne)
{
    // One-block allocations that do not follow each other on the disks:
    // the write needs one range per block, more than the first 170.
    const uint64_t B = dt::kBlock, n = 180;
    EXPECT_EQ(RelAllExtents(zr.get(), 1), ZR_OK);
    for (uint64_t b = 0; b < n; b++)
        extent(b * B, B, 2 * b * B);
    size(n * B);
    ref.assign(n * B, 0);
    put(0, (n - 1) * B, 6);
    drop(zr.get());
    EXPECT_EQ(get(zr.get(), 0, (n - 1) * B), want(0, (n - 1) * B));
    std::vector<zr_rb4w_extent_t> list;
    ASSERT_EQ(check(0, (n - 1) * B, 170, &list), ZR_E2BIG);
    ASSERT_EQ(check(0, (n - 1) * B, 340, &list), ZR_OK);
    EXPECT_EQ(list.size(), static_cast<size_t>(n - 1));
}

} // namespace

// The manager's side of a cut: it frees the whole blocks past the new end
// (a test punches the disks there); the client asks nothing else of it.
namespace cut {
inline std::function<void(uint64_t)> g_punch;
inline std::vector<uint64_t> g_from;
} // namespace cut

extern "C" ZrError_t __wrap__Z15FsmPunchHoleApiP7_zrnodePmS1_S1_S1_S1_(zrnode_t *, uint64_t *f_start, uint64_t *,
                                                                        uint64_t *f_fileblks, uint64_t *f_freed,
                                                                        uint64_t *f_fsblocks)
{
    cut::g_from.push_back(*f_start);
    if (cut::g_punch)
        cut::g_punch(*f_start);
    *f_fileblks = *f_freed = *f_fsblocks = 0;
    return ZR_OK;
}

namespace {

// A file cut and grown again reads zeros past the cut through the buffered
// path, whether the buffer holding the cut is dirty, clean or only on the
// disks; the block holding the cut stays the file's, the manager frees the
// whole blocks after it.
TEST_F(Buffered, DataPastACutReadsAsZerosOnceTheFileGrowsAgain)
{
    enum State { DIRTY, CLEAN, ON_DISK };
    struct Case {
        const char *what;
        uint64_t cut;
        State state;
    } cases[] = {
        {"inside a block, dirty", kBuf + 5000, DIRTY},
        {"inside a block, clean", kBuf + 5000, CLEAN},
        {"inside a block, only on disk", kBuf + 5000, ON_DISK},
        {"at a block, only on disk", 2 * kBuf + dt::kBlock, ON_DISK},
        {"at a buffer, dirty", 3 * kBuf, DIRTY},
    };
    const uint64_t len = 4 * kBuf;
    cut::g_punch = [&](uint64_t from) { punch(from, len); };
    // A regular file whose attributes this client holds (nothing to fetch).
    zr->zr_attr.filetype = VOP_FILETYPE_REG;
    zr->zr_flags |= ZRATTR_CACHED;
    // Small writes of the mount go through the cache (as the zeroing does).
    mi.mi_mnt_opt |= MI_OPT_BUFCACHE;
    mi.mi_auto_dma_write_length = 1u << 20;
    uint8_t tag = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cut::g_from.clear();
        put(0, len, tag++);
        if (c.state != DIRTY) {
            ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
        }
        if (c.state == ON_DISK)
            drop(zr.get());
        ZrCred_t cred{0};
        for (uint64_t to : {c.cut, len}) {
            lock(zr.get());
            int locked = 1;
            ASSERT_EQ(ZrFileTruncate(zr.get(), to, &cred, 0, &locked), ZR_OK);
            EXPECT_EQ(locked, 1);
            zrRelLock(&zr->zr_rwlock);
            // Extents asked for again would come back as the file's.
            if (to == c.cut)
                extent(0, len, 0);
        }
        ASSERT_EQ(cut::g_from.size(), 1u);
        EXPECT_EQ(cut::g_from[0], (c.cut + dt::kBlock - 1) / dt::kBlock * dt::kBlock);
        std::fill(ref.begin() + static_cast<long>(c.cut), ref.begin() + static_cast<long>(len), 0);
        EXPECT_EQ(get(zr.get(), 0, len), want(0, len)) << "from the cache";
        ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
        drop(zr.get());
        EXPECT_EQ(get(zr.get(), 0, len), want(0, len)) << "from the disks";
        EXPECT_EQ(on_disk(0, len), want(0, len));
    }
    cut::g_punch = nullptr;
}

} // namespace

namespace {

// Hits on cached buffers: the cache list still gives the least recently
// used buffer as the next victim, although hits on buffers among the most
// recently used ones leave them where they are; hits from several threads
// at once (copies into the caller's memory) are all counted and all read
// the right bytes.
class Recency : public bw::BufRw {
protected:
    int32_t nbufs = 0;

    void SetUp() override
    {
        bw::BufRw::SetUp();
        if (HasFatalFailure())
            return;
        nbufs = bip->bi_nbufs;
        ASSERT_GE(nbufs, 64);
        extent(0, uint64_t(nbufs + 8) * kBuf, 0);
        size(uint64_t(nbufs + 8) * kBuf);
    }

    void read_buf(int32_t f_buf)
    {
        dt::Mem m(kBuf);
        EXPECT_EQ(xfer(zr.get(), false, uint64_t(f_buf) * kBuf, m.p, kBuf), int64_t{kBuf});
    }
    bool cached(int32_t f_buf) { return buf_flags(zr.get(), uint64_t(f_buf) * kBuf) != -1; }
};

TEST_F(Recency, HitsKeepTheLeastRecentlyUsedBufferTheNextVictim)
{
    // Buffer b of the file in buffer b of the cache, used in that order.
    for (int32_t b = 0; b < nbufs; b++)
        read_buf(b);
    for (int32_t b = 0; b < nbufs; b++)
        ASSERT_TRUE(cached(b)) << b;
    struct Step {
        std::vector<int32_t> hits;   // cached buffers read again
        int32_t miss;                // then a buffer not cached
        int32_t gone;                // the buffer it replaces
        std::vector<int32_t> kept;
    };
    const int32_t n = nbufs;
    const Step steps[] = {
        // The oldest, read again, moves away from the list's head; the
        // newest, read again, stays near its tail.
        {{0, n - 1}, n, 1, {0, 2, n - 1}},
        // Every buffer from the head on, read again, is passed over.
        {{2, 3, 4}, n + 1, 5, {2, 3, 4, 6, n}},
        // Hits among the newest change nothing.
        {{n, n - 1, 3, n + 1}, n + 2, 6, {0, 2, 3, 4, 7}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.miss);
        for (int32_t b : s.hits) {
            ASSERT_TRUE(cached(b)) << b;
            read_buf(b);
        }
        read_buf(s.miss);
        EXPECT_TRUE(cached(s.miss));
        EXPECT_FALSE(cached(s.gone));
        for (int32_t b : s.kept)
            EXPECT_TRUE(cached(b)) << b;
    }
}

TEST_F(Recency, ConcurrentHitsAreAllCountedAndReadTheirBytes)
{
    constexpr int kThreads = 4, kReads = 300;
    constexpr uint64_t kPiece = 4096;
    const uint64_t len = 16 * uint64_t{kBuf};
    std::vector<char> ref(len);
    {
        dt::Mem m(len);
        dt::tag(m.p, 0, len, 7);
        ASSERT_EQ(xfer(zr.get(), true, 0, m.p, len), static_cast<int64_t>(len));
        memcpy(ref.data(), m.p, len);
    }
    ASSERT_EQ(flush(zr.get(), FLUSH_DIRTY), ZR_OK);
    const uint64_t hits = ZrBufReadHits(bip);
    const uint64_t misses = __atomic_load_n(&bip->bi_read_stats.cs_misses, __ATOMIC_RELAXED);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            dt::Mem m(kPiece);
            for (int i = 0; i < kReads; i++) {
                // Pieces of every buffer, each thread in another order.
                uint64_t off = (uint64_t(i) * 7 + uint64_t(t) * 5) % (len / kPiece) * kPiece;
                if (xfer(zr.get(), false, off, m.p, kPiece, nullptr, zrUSERSPACE) != static_cast<int64_t>(kPiece) ||
                    memcmp(m.p, ref.data() + off, kPiece) != 0)
                    bad++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(ZrBufReadHits(bip) - hits, uint64_t{kThreads * kReads});
    EXPECT_EQ(__atomic_load_n(&bip->bi_read_stats.cs_misses, __ATOMIC_RELAXED), misses);
}

} // namespace
