// Direct transfers over file-backed disks: bytes land at the sectors the
// stripe formula gives and read back; unaligned edges are read, merged and
// written whole; holes read as zeros without a device; injected errors and
// short completions reach the caller and a failed path is retried on the
// other one.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include "tests/dio/dio_fixture.h"
#include "tests/support/wait_until.h"

namespace {

using dt::kBlock;
using dt::Mem;

constexpr uint32_t kUser = zrUSERSPACE;
constexpr uint32_t kKern = zrKERNELSPACE;

bool usage_idle()
{
    for (int i = 0; i < ZR_USAGE_SLOTS; i++)
        if (Hba_usage[i] != 0 || Controller_usage[i] != 0)
            return false;
    return true;
}

class Placement : public dt::Dio, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Placement, BytesLandWhereTheStripeFormulaSaysAndReadBack)
{
    const uint32_t space = GetParam();
    // Two extents, the second far away in the group's space: the request is
    // cut by extent and by stripe unit.
    const uint64_t len = 2u << 20;
    extent(0, 1u << 20, 8 * kBlock);
    extent(1u << 20, 1u << 20, 4000 * kBlock);
    Mem out(len), in(len);
    dt::tag(out.p, 0, len, 0xA5);
    ASSERT_EQ(AlignedIO(zr.get(), nullptr, out.p, len, 0, zrWRITE | space), ZR_OK);
    EXPECT_TRUE(usage_idle());

    for (uint64_t off = 0; off < len; off += kBlock) {
        uint64_t g = off < (1u << 20) ? off + 8 * kBlock : off - (1u << 20) + 4000 * kBlock;
        size_t disk = 0;
        uint64_t at = 0;
        where(g, &disk, &at);
        std::vector<char> got = raw(disk, at, kBlock);
        ASSERT_EQ(memcmp(got.data(), out.p + off, kBlock), 0) << "file block at " << off << " disk " << disk;
    }
    // Nothing before the file-system area was touched.
    std::vector<char> label = raw(0, 0, uint64_t{dt::kVolOffset} * 512);
    EXPECT_TRUE(std::all_of(label.begin(), label.end(), [](char c) { return c == 0; }));

    ASSERT_EQ(AlignedIO(zr.get(), nullptr, in.p, len, 0, zrREAD | space), ZR_OK);
    EXPECT_EQ(memcmp(in.p, out.p, len), 0);
}

INSTANTIATE_TEST_SUITE_P(Space, Placement, ::testing::Values(kUser, kKern));

// The first process writes through its client; a second process, with a
// client of its own over the same disks, reads the bytes back.
class TwoClients : public dt::Dio {};

TEST_F(TwoClients, ASecondProcessReadsWhatTheFirstWrote)
{
    const uint64_t len = 1u << 20;
    extent(0, len, 24 * kBlock);
    Mem buf(len);
    if (reuse) {
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, buf.p, len, 0, zrREAD | kUser), ZR_OK);
        Mem want(len);
        dt::tag(want.p, 0, len, 0x3c);
        EXPECT_EQ(memcmp(buf.p, want.p, len), 0);
        return;
    }
    dt::tag(buf.p, 0, len, 0x3c);
    ASSERT_EQ(AlignedIO(zr.get(), nullptr, buf.p, len, 0, zrWRITE | kKern), ZR_OK);
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string cmd = "QVT_DIO_DIR=" + dir + " " + exe +
                      " --gtest_filter=TwoClients.ASecondProcessReadsWhatTheFirstWrote >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    // And a mismatch is seen: the second process fails on other bytes.
    dt::tag(buf.p, 0, len, 0x3d);
    ASSERT_EQ(AlignedIO(zr.get(), nullptr, buf.p, len, 0, zrWRITE | kKern), ZR_OK);
    EXPECT_NE(system(cmd.c_str()), 0);
}

class Holes : public dt::Dio {};

TEST_F(Holes, ReadZerosWithoutTheDevice)
{
    extent(0, 64 * kBlock, 0, EXT_ZEROFILL);
    Mem in(8 * kBlock);
    memset(in.p, 0x5a, in.n);
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ALLOC, 0, 1000);
    EXPECT_EQ(AlignedIO(zr.get(), nullptr, in.p, in.n, 4 * kBlock, zrREAD | kUser), ZR_OK);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_BIO_ALLOC), 0u);
    EXPECT_TRUE(std::all_of(in.p, in.p + in.n, [](char c) { return c == 0; }));
}

// One vector moved the way the read/write core moves it, against a model
// of the file.
class Unaligned : public dt::Dio {
protected:
    static constexpr uint64_t kFile = 64 * kBlock;
    std::vector<char> model = std::vector<char>(kFile);
    void *alignbuf = nullptr, *alignptr = nullptr, *blkbuf = nullptr;
    uint32_t blkbufsize = 1 << 16;

    void SetUp() override
    {
        dt::Dio::SetUp();
        if (HasFatalFailure())
            return;
        extent(0, kFile, 0);
        Mem first(kFile);
        dt::tag(first.p, 0, kFile, 0x11);
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, first.p, kFile, 0, zrWRITE | kKern), ZR_OK);
        memcpy(model.data(), first.p, kFile);
        size(kFile);
    }
    void TearDown() override
    {
        if (alignbuf != nullptr)
            zrZoneFree(alignbuf, 2 * 4096, rawZone);
        if (blkbuf != nullptr)
            zrZoneFree(blkbuf, blkbufsize, rawZone);
        dt::Dio::TearDown();
    }

    ZrError_t move(uint32_t rw, char *base, uint64_t off, uint64_t len)
    {
        zr_uio_t *u = zr_uio_allocate_one(UIO_USERSPACE, rw == zrWRITE ? UIO_WRITE : UIO_READ, off, base, len);
        EXPECT_NE(u, nullptr);
        int align = ((reinterpret_cast<uintptr_t>(base) ^ off) & 511) ? ZR_ALIGN_APART : 0;
        uint64_t fo = off;
        int64_t left = static_cast<int64_t>(len);
        ZrError_t err = rwzrp_do_iov_dma(&mi, zr.get(), u, &u->uio_iov[0], rw | kUser | zrDIRECTXFER, 512, 511, align,
                                         2 * 4096, &alignbuf, &alignptr, &blkbufsize, &blkbuf, 0, 1, &fo, &left);
        if (err == ZR_OK) {
            EXPECT_EQ(left, 0);
            EXPECT_EQ(fo, off + len);
        }
        zr_uio_free(u);
        return err;
    }
    std::vector<char> disk_file()
    {
        Mem all(kFile);
        EXPECT_EQ(AlignedIO(zr.get(), nullptr, all.p, kFile, 0, zrREAD | kKern), ZR_OK);
        return std::vector<char>(all.p, all.p + kFile);
    }
};

TEST_F(Unaligned, EdgesAreReadMergedAndWrittenWhole)
{
    struct Case {
        uint64_t off, len;
        size_t misalign;        // bytes past a page of the caller's memory
    };
    const Case cases[] = {
        {100, 1000, 0},       // file head 412, body 512 through the bounce buffer, tail 76
        {8, 40000, 8},        // memory head 504, then memory and file aligned
        {4096, 8192, 0},      // aligned: straight from the caller's memory
        {5000, 3, 0},         // inside one sector
        {511, 2, 0},          // across a sector boundary
        {60000, 5536, 100},   // to the end, memory and file apart
        {1, 20000, 3},
    };
    uint8_t t = 0x20;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "off " << c.off << " len " << c.len << " misalign " << c.misalign);
        Mem out(c.len + 4096), in(c.len + 4096);
        char *src = out.p + c.misalign, *dst = in.p + c.misalign;
        dt::tag(src, c.off, c.len, t++);
        ASSERT_EQ(move(zrWRITE, src, c.off, c.len), ZR_OK);
        memcpy(model.data() + c.off, src, c.len);
        std::vector<char> now = disk_file();
        ASSERT_TRUE(now == model) << "first difference at "
                                  << (std::mismatch(now.begin(), now.end(), model.begin()).first - now.begin());
        ASSERT_EQ(move(zrREAD, dst, c.off, c.len), ZR_OK);
        EXPECT_EQ(memcmp(dst, src, c.len), 0);
    }
    EXPECT_TRUE(usage_idle());
}

TEST_F(Unaligned, EdgesPastTheWrittenSizeAreBuiltFromZeros)
{
    size(32768);
    Mem out(4096);
    dt::tag(out.p, 40010, 100, 0x77);
    linuxif_test_fault_arm(LINUXIF_FAULT_BIO_ERROR, 0, 0);
    uint64_t reads_before = linuxif_test_fault_hits(LINUXIF_FAULT_BIO_ERROR);
    ASSERT_EQ(move(zrWRITE, out.p, 40010, 100), ZR_OK);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_BIO_ERROR), reads_before);
    // The sector around the bytes is written whole, zeros around them.
    std::fill(model.begin() + 39936, model.begin() + 40448, 0);
    memcpy(model.data() + 40010, out.p, 100);
    EXPECT_TRUE(disk_file() == model);
    EXPECT_EQ(zr->zr_effsize, 40110u);
}

TEST_F(Unaligned, ConcurrentWritersOfOneSectorKeepEachOthersBytes)
{
    // Writers of one node share its lock under concurrent writes; their
    // read-modify-write of one sector must not undo each other.
    constexpr int kWriters = 16;
    constexpr uint64_t kAt = 1024, kEach = 16;
    std::vector<std::unique_ptr<Mem>> bufs;
    for (int w = 0; w < kWriters; w++) {
        bufs.push_back(std::make_unique<Mem>(4096));
        dt::tag(bufs.back()->p, kAt + kEach * w, kEach, static_cast<uint8_t>(0x40 + w));
    }
    std::atomic<int> ready{0}, failures{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; w++)
        ts.emplace_back([&, w] {
            void *ab = nullptr, *ap = nullptr, *bb = nullptr;
            uint32_t bbs = 1 << 16;
            uint64_t off = kAt + kEach * static_cast<uint64_t>(w);
            zr_uio_t *u = zr_uio_allocate_one(UIO_USERSPACE, UIO_WRITE, off, bufs[w]->p, kEach);
            uint64_t fo = off;
            int64_t left = kEach;
            ready++;
            while (ready.load() < kWriters)
                std::this_thread::yield();
            if (rwzrp_do_iov_dma(&mi, zr.get(), u, &u->uio_iov[0], zrWRITE | kUser | zrDIRECTXFER, 512, 511,
                                 ZR_ALIGN_APART, 2 * 4096, &ab, &ap, &bbs, &bb, 0, 1, &fo, &left) != ZR_OK)
                failures++;
            zr_uio_free(u);
            if (ab != nullptr)
                zrZoneFree(ab, 2 * 4096, rawZone);
        });
    for (std::thread &t : ts)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int w = 0; w < kWriters; w++)
        memcpy(model.data() + kAt + kEach * w, bufs[w]->p, kEach);
    EXPECT_TRUE(disk_file() == model);
}

// Every disk reached by two paths.
class Faults : public dt::Dio {
protected:
    std::vector<uint32_t> Layout() override { return {2, 2, 2}; }
};

TEST_F(Faults, ErrorsAndShortCompletionsReachTheCallerAndAFailedPathIsRetried)
{
    struct Case {
        const char *what;
        int point;             // -1 none
        uint32_t count;
        uint64_t retry_limit;  // microseconds, 0 none
        uint32_t space;
        ZrError_t want;
        int paths_in_error;
        const char *log;
    };
    const Case cases[] = {
        {"no fault", -1, 0, 0, kKern, ZR_OK, 0, nullptr},
        {"one failed bio, retry thread", LINUXIF_FAULT_BIO_ERROR, 1, 0, kKern, ZR_OK, 1, "I/O error detected (3)"},
        {"one failed bio, caller's retry", LINUXIF_FAULT_BIO_ERROR, 1, 0, kUser, ZR_OK, 1, "I/O error detected (3)"},
        {"every bio fails", LINUXIF_FAULT_BIO_ERROR, 1000, 1, kKern, ZR_EIO, 1, "I/O error detected (3)"},
        {"every bio fails, caller's retry", LINUXIF_FAULT_BIO_ERROR, 1000, 1, kUser, ZR_EIO, 1,
         "I/O error detected (3)"},
        {"short completion", LINUXIF_FAULT_BIO_SHORT, 1000, 0, kKern, ZR_EIO, 0, "I/O error detected (3)"},
        {"no bio", LINUXIF_FAULT_BIO_ALLOC, 1, 0, kKern, ZR_ENOMEM, 0, nullptr},
    };
    // Real time, so that the retry limit counts from each request's start.
    // One stripe unit: one transfer on disk 0, reached by two paths.
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
    extent(0, 16 * kBlock, 0);
    const size_t kUnit = dt::kBreadth * kBlock;
    uint8_t t = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (DiskInfo_t *d : disks)
            for (uint32_t k = 0; k < d->d_npaths; k++) {
                d->d_paths[k].d_last_error = 0;
                d->d_paths[k].d_info.path_state = PATH_ACTIVE | PATH_OPEN;
            }
        zr->zr_errtime = 0;
        kt::clear_log();
        mi.mi_io_retry_time = c.retry_limit;
        Mem out(kUnit);
        dt::tag(out.p, 0, out.n, t++);
        if (c.point >= 0)
            linuxif_test_fault_arm(c.point, 0, c.count);
        ZrError_t err = AlignedIO(zr.get(), nullptr, out.p, out.n, 0, zrWRITE | c.space);
        if (c.point >= 0) {
            EXPECT_GE(linuxif_test_fault_hits(c.point), 1u);
            linuxif_test_fault_arm(c.point, 0, 0);
        }
        EXPECT_EQ(err, c.want);
        EXPECT_TRUE(usage_idle());
        int in_error = 0;
        for (DiskInfo_t *d : disks)
            for (uint32_t k = 0; k < d->d_npaths; k++)
                in_error += d->d_paths[k].d_last_error != 0 ? 1 : 0;
        EXPECT_EQ(in_error, c.paths_in_error);
        if (c.log != nullptr) {
            EXPECT_GE(kt::count_log(c.log), 1);
        }
        if (c.want == ZR_OK) {
            Mem in(kUnit);
            ASSERT_EQ(AlignedIO(zr.get(), nullptr, in.p, in.n, 0, zrREAD | kKern), ZR_OK);
            EXPECT_EQ(memcmp(in.p, out.p, out.n), 0);
        }
        // Paths closed after an error are opened again for the next case.
        for (DiskInfo_t *d : disks)
            for (uint32_t k = 0; k < d->d_npaths; k++)
                if (d->d_paths[k].d_rdev == nullptr) {
                    ASSERT_EQ(linuxif_bdev_open(files[static_cast<size_t>(d->d_uniqid - 100)].c_str(), 0, nullptr,
                                                &d->d_paths[k].d_rdev),
                              0);
                }
    }
}

// Disks whose bios hold two pages: a whole stripe unit takes two bios.
class Submission : public dt::Dio {
protected:
    void SetUp() override
    {
        dt::Dio::SetUp();
        if (HasFatalFailure())
            return;
        linuxif_test_set_max_pages(2);
        for (size_t d = 0; d < disks.size(); d++) {
            DiskPath_t *p = &disks[d]->d_paths[0];
            linuxif_bdev_close(p->d_rdev);
            p->d_rdev = nullptr;
            ASSERT_EQ(linuxif_bdev_open(files[d].c_str(), 0, nullptr, &p->d_rdev), 0);
            ASSERT_EQ(linuxif_max_pages(p->d_rdev), 2);
        }
    }
};

// A request the device moves as one bio runs in the caller's thread when
// the device is idle; a request of several bios, or of pieces on several
// disks, is handed to the device threads whole so its transfers overlap, as
// is one whose caller defers the unplug. The bytes land and read back the
// same either way.
TEST_F(Submission, OneBioRequestsRunInTheCallerAndOthersOnTheDevice)
{
    const uint64_t unit = dt::kBreadth * kBlock;
    struct Case {
        const char *what;
        uint64_t off, len;
        uint32_t extra;       // added to the description word
        int want_inline;      // per transfer
    } cases[] = {
        {"one block", kBlock, kBlock, 0, 1},
        {"two blocks, one bio", 8 * unit, 2 * kBlock, 0, 1},
        {"a whole unit, two bios", 2 * unit, unit, 0, 0},
        {"two blocks on two disks", 4 * unit - kBlock, 2 * kBlock, 0, 0},
        {"one block, unplug deferred", 6 * unit, kBlock, zrDEFERUNPLUG, 0},
    };
    extent(0, 16 * unit, 0);
    uint8_t t = 0x40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Mem out(c.len), in(c.len);
        dt::tag(out.p, c.off, c.len, t++);
        for (uint32_t rw : {zrWRITE, zrREAD}) {
            // The device threads are done with the previous request.
            ASSERT_TRUE(wait_until([] { return linuxif_test_bio_queued() == 0; }, kWaitBound, "idle disks"));
            int before = linuxif_test_bio_inline();
            ASSERT_EQ(AlignedIO(zr.get(), nullptr, rw == zrWRITE ? out.p : in.p, c.len, c.off, rw | kKern | c.extra),
                      ZR_OK);
            EXPECT_EQ(linuxif_test_bio_inline() - before, c.want_inline);
        }
        EXPECT_EQ(memcmp(in.p, out.p, c.len), 0);
        for (uint64_t o = 0; o < c.len; o += kBlock) {
            size_t disk = 0;
            uint64_t at = 0;
            where(c.off + o, &disk, &at);
            EXPECT_EQ(memcmp(raw(disk, at, kBlock).data(), out.p + o, kBlock), 0) << "block at " << c.off + o;
        }
    }
}

} // namespace
