// The buffer cache at work: many threads over a cache smaller than what
// they touch, the flusher between its water marks, a failed flush and its
// report, reads before writes, and the read-ahead that never waits.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>
#include "client/vfs/zrsupport.h"
#include "tests/client/bcache_fixture.h"

namespace {

using bt::BufCache;
using bt::kBufSize;

uint8_t pattern(int f_round, int f_file, uint64_t f_buf)
{
    return static_cast<uint8_t>(1 + f_round * 37 + f_file * 11 + f_buf * 3);
}

// The flusher is asleep on its wait object.
bool flusher_asleep(bufinfo_t *f_bip)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_bip->bi_bcspinlock, &fl);
    bool asleep = linuxif_waitqueue_active(&f_bip->bi_bcflushneeded) && !f_bip->bi_flusheractive;
    linuxif_spinunlock_irqrestore(&f_bip->bi_bcspinlock, fl);
    return asleep;
}

TEST_F(BufCache, ThreadsOverACacheSmallerThanTheirFilesKeepEveryByte)
{
    constexpr int kWriters = 4, kReaders = 2, kRounds = 3;
    constexpr uint64_t kFileBufs = 32;                  // 4 x 32 buffers against 64 in the cache
    ASSERT_EQ(counts().nbufs, 64);
    std::vector<zrnode_t *> files;
    for (int f = 0; f < kWriters; f++)
        files.push_back(node(1 + f, kFileBufs * kBufSize));
    // A file the readers share, written and flushed before they start.
    zrnode_t *shared = node(9, 16 * kBufSize);
    ASSERT_EQ(zrAcqWriteLock(&shared->zr_rwlock, 0), ZR_OK);
    for (uint64_t b = 0; b < 16; b++)
        ASSERT_TRUE(write_buf(shared, b * kBufSize, pattern(0, 9, b)));
    zrRelLock(&shared->zr_rwlock);

    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int f = 0; f < kWriters; f++)
        threads.emplace_back([&, f] {
            zrnode_t *z = files[static_cast<size_t>(f)];
            if (zrAcqWriteLock(&z->zr_rwlock, 0) != ZR_OK) {
                bad++;
                return;
            }
            for (int r = 0; r < kRounds; r++) {
                for (uint64_t b = 0; b < kFileBufs; b++)
                    if (!write_buf(z, b * kBufSize, pattern(r, f, b)))
                        bad++;
                for (uint64_t b = 0; b < kFileBufs; b++)
                    if (read_buf(z, b * kBufSize) != pattern(r, f, b))
                        bad++;
            }
            zrRelLock(&z->zr_rwlock);
        });
    for (int t = 0; t < kReaders; t++)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                if (zrAcqReadLock(&shared->zr_rwlock, 0) != ZR_OK) {
                    bad++;
                    return;
                }
                for (uint64_t b = 0; b < 16; b++)
                    if (read_buf(shared, b * kBufSize) != pattern(0, 9, b))
                        bad++;
                zrRelLock(&shared->zr_rwlock);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);

    flush_all();
    for (int f = 0; f < kWriters; f++)
        for (uint64_t b = 0; b < kFileBufs; b++) {
            std::vector<uint8_t> d = on_disk(files[static_cast<size_t>(f)], b * kBufSize, kBufSize);
            ASSERT_EQ(std::vector<uint8_t>(kBufSize, pattern(kRounds - 1, f, b)), d) << "file " << f << " buf " << b;
        }
    // The files are twice the cache: however the threads took turns, most
    // buffers were replaced, and reading them all again through the cache
    // misses.
    for (int f = 0; f < kWriters; f++) {
        zrnode_t *z = files[static_cast<size_t>(f)];
        ASSERT_EQ(zrAcqReadLock(&z->zr_rwlock, 0), ZR_OK);
        for (uint64_t b = 0; b < kFileBufs; b++)
            EXPECT_EQ(read_buf(z, b * kBufSize), pattern(kRounds - 1, f, b)) << "file " << f << " buf " << b;
        zrRelLock(&z->zr_rwlock);
    }
    EXPECT_GT(bip->bi_read_stats.cs_misses, 0u);
    Counts c = counts();
    EXPECT_EQ(c.dirty, 0);
    EXPECT_EQ(c.nbufs, 64);
}

// Readers close behind one another through a file half as large again as
// the cache: each buffer is hit by the readers behind the one that read it
// in, its last reference dropped (without the buffer's lock) while the next
// reader's lookup takes one, and it is taken for another piece soon after
// nobody holds it. It is never taken from under a holder (who would read
// another piece's bytes), and every reference is given back.
TEST_F(BufCache, ReadersSharingMoreThanTheCacheKeepTheirBuffers)
{
    constexpr int kReaders = 4, kReads = 3000;
    constexpr uint64_t kFileBufs = 96;                  // against 64 in the cache
    ASSERT_EQ(counts().nbufs, 64);
    zrnode_t *z = node(1, kFileBufs * kBufSize);
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    for (uint64_t b = 0; b < kFileBufs; b++)
        ASSERT_TRUE(write_buf(z, b * kBufSize, pattern(0, 1, b)));
    zrRelLock(&z->zr_rwlock);
    flush_all();
    const uint64_t hits0 = ZrBufReadHits(bip), misses0 = bip->bi_read_stats.cs_misses;

    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReads; i++) {
                uint64_t b = static_cast<uint64_t>(i + t) % kFileBufs;
                if (zrAcqReadLock(&z->zr_rwlock, 0) != ZR_OK) {
                    bad++;
                    return;
                }
                if (read_buf(z, b * kBufSize) != pattern(0, 1, b))
                    bad++;
                zrRelLock(&z->zr_rwlock);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(ZrBufReadHits(bip), hits0);
    EXPECT_GT(bip->bi_read_stats.cs_misses, misses0);
    EXPECT_EQ(counts().nbufs, 64);
}

TEST_F(BufCache, FlusherWritesFromAboveTheHighMarkDownToTheLowMark)
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    // 64 buffers, default marks: 42 and 21.
    ASSERT_EQ(bip->bi_highdirty, 42);
    ASSERT_EQ(bip->bi_lowdirty, 21);
    ASSERT_TRUE(wait_until([&] { return flusher_asleep(bip); }));
    zrnode_t *z = node(1, 64 * kBufSize);
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    for (int i = 0; i < 42; i++) {
        ASSERT_TRUE(write_buf(z, static_cast<uint64_t>(i) * kBufSize, 0x11));
        Counts c = counts();
        EXPECT_EQ(c.dirty, i + 1);
        EXPECT_EQ(c.ndone, i + 1);
    }
    // At the mark the flusher was never woken.
    EXPECT_TRUE(flusher_asleep(bip));
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi.mi_iosspinlock, &fl);
    EXPECT_EQ(mi.mi_bufio_nwrites, 0);
    linuxif_spinunlock_irqrestore(&mi.mi_iosspinlock, fl);

    ASSERT_TRUE(write_buf(z, 42 * kBufSize, 0x11));
    ASSERT_TRUE(wait_until([&] {
        Counts c = counts();
        return c.dirty == 21 && c.ndone == 21 && flusher_asleep(bip);
    }));
    // The oldest dirty buffers went first.
    EXPECT_EQ(on_disk(z, 0, kBufSize), std::vector<uint8_t>(kBufSize, 0x11));
    EXPECT_EQ(on_disk(z, 21 * kBufSize, kBufSize), std::vector<uint8_t>(kBufSize, 0x11));
    EXPECT_EQ(on_disk(z, 22 * kBufSize, kBufSize), std::vector<uint8_t>(kBufSize, 0));
    EXPECT_EQ(dirty_of(z), 21);

    // Below the high mark again: dirtying more wakes nobody.
    ASSERT_TRUE(write_buf(z, 43 * kBufSize, 0x22));
    Counts c = counts();
    EXPECT_EQ(c.dirty, 22);
    EXPECT_TRUE(flusher_asleep(bip));
    zrRelLock(&z->zr_rwlock);
}

TEST_F(BufCache, FailedFlushMarksTheFileAndSwitchesWriteBackOffOnce)
{
    zrnode_t *z = node(2, 4 * kBufSize);
    z->basename = const_cast<char *>("data.bin");
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    ASSERT_TRUE(write_buf(z, kBufSize, 0x5a));
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ERROR, 0, 1);
    flush_all();
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_BIO_ERROR), 1u);
    ASSERT_TRUE(wait_until([] { return kt::count_log("DATA buffer flush failed") == 1; }));
    EXPECT_EQ(kt::count_log("fs 'qvfs1': DATA buffer flush failed for inode 0x2 (\"data.bin\") file offset 16384 "
                            "I/O length 16384 zrfs error"),
              1);
    ASSERT_TRUE(wait_until([] { return kt::count_log("writeback has been disabled") == 1; }));
    EXPECT_EQ(force_sync_io, 2);
    // The buffer is clean (not written), the file carries the error once.
    EXPECT_EQ(dirty_of(z), 0);
    ZrError_t err = ZR_OK;
    EXPECT_EQ(ZrCheckIoErr(z, &err), 1);
    EXPECT_EQ(err, ZR_EIO);
    err = ZR_OK;
    EXPECT_EQ(ZrCheckIoErr(z, &err), 0);

    // A second failure is reported but does not repeat the switch-off.
    ASSERT_TRUE(write_buf(z, 0, 0x6b));
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ERROR, 0, 1);
    flush_all();
    ASSERT_TRUE(wait_until([] { return kt::count_log("DATA buffer flush failed") == 2; }));
    ASSERT_TRUE(wait_until([&] {                                  // the report let go of the file
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
        bool one = z->zr_refcnt == 1;
        linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
        return one;
    }));
    EXPECT_EQ(kt::count_log("writeback has been disabled"), 1);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(BufCache, ReadBeforeWriteReadsOnlyThePiecesThatHoldData)
{
    zrnode_t *z = node(3, 4 * kBufSize);
    // What the disk holds for the file's first buffer.
    {
        std::vector<uint8_t> junk(kBufSize, 0xab);
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, junk.data(), kBufSize, static_cast<off_t>(3 * bt::kRegion)), (ssize_t)kBufSize);
        close(fd);
    }
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    zr_rb4w_extent_t ranges[] = {{0, 8192, 1}, {8192, 16384, 2}, {16384, 65536, 2}};
    ZrError_t err = ZR_EIO;
    zrfsBC_t *pbch = zrBufGet(z, 0, 1, zrWRITE, &err, 3, ranges);
    ASSERT_NE(pbch, nullptr);
    EXPECT_EQ(err, ZR_OK);
    const auto *p = static_cast<const uint8_t *>(pbch->bc_buf);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 8192), std::vector<uint8_t>(8192, 0));
    EXPECT_EQ(std::vector<uint8_t>(p + 8192, p + kBufSize), std::vector<uint8_t>(8192, 0xab));
    EXPECT_EQ(pbch->bc_len, 4);
    (void)zrBufPut(z, pbch, 4096, zrWRITE);

    // Ranges that do not cover the buffer: nothing, and no error (the
    // caller checks the allocation again).
    zr_rb4w_extent_t gap[] = {{16384, 20480, 2}};
    err = ZR_EIO;
    EXPECT_EQ(zrBufGet(z, kBufSize, 1, zrWRITE, &err, 1, gap), nullptr);
    EXPECT_EQ(err, ZR_OK);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(BufCache, PartlyReadBufferIsCompletedWhenMoreOfItIsWanted)
{
    zrnode_t *z = node(5, 4 * kBufSize);
    {
        std::vector<uint8_t> data(kBufSize);
        for (uint32_t i = 0; i < kBufSize; i++)
            data[i] = static_cast<uint8_t>(i / 4096 + 1);   // block n holds n + 1
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data.data(), kBufSize, static_cast<off_t>(5 * bt::kRegion)), (ssize_t)kBufSize);
        close(fd);
    }
    ASSERT_EQ(zrAcqReadLock(&z->zr_rwlock, 0), ZR_OK);
    // Only block 2 is read.
    ZrError_t err = ZR_EIO;
    zrfsBC_t *pbch = zrBufGet(z, 2 * 4096, 1, zrREAD | zrPARTIAL, &err, 0, nullptr);
    ASSERT_NE(pbch, nullptr);
    const auto *p = static_cast<const uint8_t *>(pbch->bc_buf);
    EXPECT_EQ(p[2 * 4096], 3);
    EXPECT_EQ(p[4095], 0);
    EXPECT_EQ(pbch->bc_validlen, 1);
    EXPECT_EQ(pbch->bc_len, 3);
    (void)zrBufPut(z, pbch, 0, zrREAD);
    // Inside the valid part: a hit, nothing more read.
    pbch = zrBufGet(z, 2 * 4096 + 100, 1, zrREAD | zrPARTIAL, &err, 0, nullptr);
    ASSERT_NE(pbch, nullptr);
    EXPECT_EQ(pbch->bc_validlen, 1);
    (void)zrBufPut(z, pbch, 0, zrREAD);
    EXPECT_EQ(bip->bi_partial_read_fixups, 0u);
    // The whole buffer: completed under the write lock, read again whole.
    pbch = zrBufGet(z, 0, 0, zrREAD, &err, 0, nullptr);
    ASSERT_NE(pbch, nullptr);
    p = static_cast<const uint8_t *>(pbch->bc_buf);
    for (uint32_t b = 0; b < 4; b++)
        EXPECT_EQ(p[b * 4096 + 7], b + 1) << b;
    EXPECT_EQ(pbch->bc_validlen, 0);
    EXPECT_EQ(pbch->bc_len, 4);
    (void)zrBufPut(z, pbch, 0, zrREAD);
    EXPECT_EQ(bip->bi_partial_read_fixups, 1u);
    EXPECT_EQ(bip->bi_partial_reads, 1u);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(BufCache, ReadAheadNeverWaits)
{
    zrnode_t *z = node(4, 80 * kBufSize);
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    // Every buffer held: no victim for a read-ahead.
    std::vector<zrfsBC_t *> held;
    for (uint64_t b = 0; b < 64; b++) {
        ZrError_t err = ZR_OK;
        zrfsBC_t *pbch = zrBufGet(z, b * kBufSize, 0, zrWRITE | zrNORDB4WRT, &err, 0, nullptr);
        ASSERT_NE(pbch, nullptr) << b;
        held.push_back(pbch);
    }
    struct Case {
        const char *what;
        uint64_t off;
        ZrError_t want;
    };
    const Case cases[] = {
        {"no free buffer", 70 * kBufSize, ZR_ENOMEM},
        {"buffer locked", 5 * kBufSize, ZR_EBUSY},
    };
    for (const Case &c : cases) {
        ZrError_t err = ZR_OK;
        EXPECT_EQ(zrBufGet(z, c.off, 0, zrREAD | zrREADAHEAD, &err, 0, nullptr), nullptr) << c.what;
        EXPECT_EQ(err, c.want) << c.what;
    }
    for (size_t b = 0; b < held.size(); b++)
        (void)zrBufPut(z, held[b], (b + 1) * kBufSize, zrWRITE);
    flush_all();
    // A read-ahead of a new buffer: the read owns it and makes it valid.
    ZrError_t err = ZR_EIO;
    EXPECT_EQ(zrBufGet(z, 75 * kBufSize, 0, zrREAD | zrREADAHEAD, &err, 0, nullptr), nullptr);
    EXPECT_EQ(err, ZR_OK);
    ASSERT_TRUE(wait_until([&] {
        zrfsBC_t *p = ZrBufSearch(bip, z, 75 * kBufSize);
        if (p == nullptr)
            return false;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&p->bc_spinlock, &fl);
        bool done = (p->bc_flags & BC_VALID) && BufRefs(p) == 0;
        linuxif_spinunlock_irqrestore(&p->bc_spinlock, fl);
        return done;
    }));
    EXPECT_EQ(read_buf(z, 75 * kBufSize), 0);
    zrRelLock(&z->zr_rwlock);
}

} // namespace
