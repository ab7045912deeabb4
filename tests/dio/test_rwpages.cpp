// Page-cache transfers of whole pages over file-backed disks: pages are
// grouped into runs of consecutive file offsets, each run read or written at
// its own offset; the page holding the end of file is cleared past it; a
// failed run does not stop the later ones and its error is the call's; every
// page is unmapped and completed with the call's result; the node's times
// follow the direction when the caller holds the node; an answer ZR_EAGAIN
// repeats the run after the attribute check, whose failure ends the run.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <vector>
#include "client/vfs/linux26/md_fileops.h"
#include "tests/dio/dio_fixture.h"

// The manager's side of a run, scripted: the extent mapping answers ZR_EAGAIN
// (try again) g_again times, and the attribute check answers g_check.
namespace rp {
std::atomic<int> g_again{0};
std::atomic<int> g_checks{0};
std::atomic<int> g_check_flags{0};
ZrError_t g_check = ZR_OK;
bool g_scripted = false;
} // namespace rp

extern "C" ZrError_t __real__Z11zrMapExtentP7_zrnodemmjPP9_zrExtent(zrnode_t *, uint64_t, uint64_t, uint32_t,
                                                                       zrExtent_t **);
extern "C" ZrError_t __wrap__Z11zrMapExtentP7_zrnodemmjPP9_zrExtent(zrnode_t *f_zrp, uint64_t f_off, uint64_t f_len,
                                                                       uint32_t f_iodesc, zrExtent_t **f_exp)
{
    int n = rp::g_again.load();
    while (n > 0 && !rp::g_again.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0)
        return ZR_EAGAIN;
    return __real__Z11zrMapExtentP7_zrnodemmjPP9_zrExtent(f_zrp, f_off, f_len, f_iodesc, f_exp);
}
extern "C" ZrError_t __real__Z17CheckZrattrCachedP7_zrnodeP7_ZrCrediPi(zrnode_t *, struct _ZrCred *, int, int *);
extern "C" ZrError_t __wrap__Z17CheckZrattrCachedP7_zrnodeP7_ZrCrediPi(zrnode_t *f_zrp, struct _ZrCred *f_cred,
                                                                         int f_pend, int *f_locked)
{
    if (!rp::g_scripted)
        return __real__Z17CheckZrattrCachedP7_zrnodeP7_ZrCrediPi(f_zrp, f_cred, f_pend, f_locked);
    rp::g_checks++;
    rp::g_check_flags = f_pend;
    return rp::g_check;
}

namespace {

using dt::kBlock;
using dt::Mem;

class RwPages : public dt::Dio {
protected:
    static constexpr uint64_t kFile = 16 * kBlock;
    Mem file_image{kFile};
    std::vector<Mem *> mem;
    std::vector<linuxif_page *> pages;
    ZrCred_t cred{};

    void SetUp() override
    {
        dt::Dio::SetUp();
        if (HasFatalFailure())
            return;
        zr->zr_attr.filetype = VOP_FILETYPE_REG;
        InitNode(&zr->zr_dirtylink, zr.get());
        extent(0, kFile, 8 * kBlock);
        size(kFile);
        dt::tag(file_image.p, 0, kFile, 0x4e);
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, file_image.p, kFile, 0, zrWRITE | zrKERNELSPACE), ZR_OK);
    }
    void TearDown() override
    {
        rp::g_scripted = false;
        rp::g_again = 0;
        linuxif_test_fault_arm(LINUXIF_FAULT_KMALLOC, 0, 0);
        linuxif_test_set_rfs_limit(linuxif_current(), ~uint64_t{0});
        for (linuxif_page *p : pages)
            linuxif_test_page_free(p);
        for (Mem *m : mem)
            delete m;
        undirty();
        dt::Dio::TearDown();
    }

    // Takes the node off the mount's dirty list (no attribute flush runs
    // here to do it).
    void undirty()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_dirtylock, &fl);
        if (MemberNodeHdr(&mi.mi_dirtyzrps, &zr->zr_dirtylink)) {
            RemoveNode(&mi.mi_dirtyzrps, &zr->zr_dirtylink);
            mi.mi_dirtycnt--;
        }
        linuxif_spinunlock_irqrestore(&mi.mi_dirtylock, fl);
    }

    // One page of its own memory per file offset, filled with f_fill.
    std::vector<linuxif_page *> make(const std::vector<uint64_t> &f_offsets, int f_fill)
    {
        std::vector<linuxif_page *> v;
        for (uint64_t off : f_offsets) {
            Mem *m = new Mem(kBlock);
            memset(m->p, f_fill, kBlock);
            mem.push_back(m);
            linuxif_page *p = linuxif_test_page_make(m->p, off);
            pages.push_back(p);
            v.push_back(p);
        }
        return v;
    }
    bool disk_holds(uint64_t f_off, const char *f_want, size_t f_len)
    {
        size_t disk = 0;
        uint64_t at = 0;
        where(f_off + 8 * kBlock, &disk, &at);
        std::vector<char> got = raw(disk, at, f_len);
        return memcmp(got.data(), f_want, f_len) == 0;
    }
};

TEST_F(RwPages, ReadFillsEachPageFromItsOwnOffset)
{
    // Runs: {0, 1, 2}, {5}, {4} (going back starts a run), {9, 10}.
    const std::vector<uint64_t> offs = {0, kBlock, 2 * kBlock, 5 * kBlock, 4 * kBlock, 9 * kBlock, 10 * kBlock};
    std::vector<linuxif_page *> v = make(offs, 0x5a);
    int locked = 0;
    ASSERT_EQ(ZrRwPages(zr.get(), v.data(), static_cast<int>(v.size()), 0, &cred, &locked), ZR_OK);
    for (size_t i = 0; i < v.size(); i++) {
        SCOPED_TRACE(offs[i]);
        EXPECT_EQ(memcmp(linuxif_page_address(v[i]), file_image.p + offs[i], kBlock), 0);
        EXPECT_EQ(linuxif_test_page_result(v[i]), 0);
        EXPECT_EQ(linuxif_test_page_mapped(v[i]), 0);
    }
}

TEST_F(RwPages, PageHoldingTheEndOfFileIsClearedPastIt)
{
    struct Case {
        const char *what;
        uint64_t size;
        uint64_t page;        // file offset of the page read
        uint64_t data;        // bytes of file data expected at its start
    } const cases[] = {
        {"end inside the page", 10 * kBlock + 100, 10 * kBlock, 100},
        {"end at the page start", 10 * kBlock, 10 * kBlock, 0},
        {"end at the next page", 11 * kBlock, 10 * kBlock, kBlock},
        {"page before the end page", 11 * kBlock + 1, 10 * kBlock, kBlock},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size(c.size);
        std::vector<linuxif_page *> v = make({c.page}, 0x5a);
        int locked = 0;
        ASSERT_EQ(ZrRwPages(zr.get(), v.data(), 1, 0, &cred, &locked), ZR_OK);
        const char *p = static_cast<const char *>(linuxif_page_address(v[0]));
        EXPECT_EQ(memcmp(p, file_image.p + c.page, c.data), 0);
        EXPECT_TRUE(std::all_of(p + c.data, p + kBlock, [](char b) { return b == 0; }));
    }
}

TEST_F(RwPages, WriteLandsEachPageAtItsOffset)
{
    const std::vector<uint64_t> offs = {3 * kBlock, 4 * kBlock, 12 * kBlock, 7 * kBlock};
    std::vector<linuxif_page *> v = make(offs, 0);
    for (size_t i = 0; i < v.size(); i++)
        dt::tag(static_cast<char *>(linuxif_page_address(v[i])), offs[i], kBlock, 0x61);
    int locked = 0;
    ASSERT_EQ(ZrRwPages(zr.get(), v.data(), static_cast<int>(v.size()), 1, &cred, &locked), ZR_OK);
    for (size_t i = 0; i < v.size(); i++) {
        SCOPED_TRACE(offs[i]);
        EXPECT_TRUE(disk_holds(offs[i], static_cast<const char *>(linuxif_page_address(v[i])), kBlock));
        EXPECT_EQ(linuxif_test_page_result(v[i]), 0);
    }
    // Pages not written keep their bytes.
    EXPECT_TRUE(disk_holds(5 * kBlock, file_image.p + 5 * kBlock, kBlock));
    EXPECT_EQ(zr->zr_attr.size, kFile);
}

TEST_F(RwPages, FailedRunIsTheResultLaterRunsStillMoveAndEveryPageIsCompleted)
{
    // The caller may not write past 8 blocks: the run {9, 10} fails, the
    // run {2} after it is written all the same.
    linuxif_test_set_rfs_limit(linuxif_current(), 8 * kBlock);
    const std::vector<uint64_t> offs = {0, 9 * kBlock, 10 * kBlock, 2 * kBlock};
    std::vector<linuxif_page *> v = make(offs, 0);
    for (size_t i = 0; i < v.size(); i++)
        dt::tag(static_cast<char *>(linuxif_page_address(v[i])), offs[i], kBlock, 0x33);
    int locked = 0;
    EXPECT_EQ(ZrRwPages(zr.get(), v.data(), static_cast<int>(v.size()), 1, &cred, &locked), ZR_EFBIG);
    EXPECT_TRUE(disk_holds(0, static_cast<const char *>(linuxif_page_address(v[0])), kBlock));
    EXPECT_TRUE(disk_holds(2 * kBlock, static_cast<const char *>(linuxif_page_address(v[3])), kBlock));
    EXPECT_TRUE(disk_holds(9 * kBlock, file_image.p + 9 * kBlock, 2 * kBlock));
    for (linuxif_page *p : v) {
        EXPECT_EQ(linuxif_test_page_result(p), ZR_EFBIG);
        EXPECT_EQ(linuxif_test_page_mapped(p), 0);
    }
}

TEST_F(RwPages, TimesFollowTheDirectionWhenTheCallerHoldsTheNode)
{
    const uint32_t kTimes = ZR_MTIME_DIRTY | ZR_CTIME_DIRTY | ZR_ATIME_DIRTY | ZR_ATIME_LOCAL;
    struct Case {
        const char *what;
        int direction;
        int locked;
        bool atimedelay;
        uint32_t want;
    } const cases[] = {
        {"read", 0, 1, false, ZR_ATIME_DIRTY},
        {"read, access time kept by the manager", 0, 1, true, ZR_ATIME_LOCAL},
        {"write", 1, 1, false, ZR_MTIME_DIRTY | ZR_CTIME_DIRTY},
        {"node not held", 1, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zr->zr_flags &= ~kTimes;
        mi.mi_mnt_opt = c.atimedelay ? MI_OPT_ATIMEDELAY : 0;
        std::vector<linuxif_page *> v = make({kBlock}, 0);
        int locked = c.locked;
        ASSERT_EQ(ZrRwPages(zr.get(), v.data(), 1, c.direction, &cred, &locked), ZR_OK);
        EXPECT_EQ(zr->zr_flags & kTimes, c.want);
        EXPECT_EQ(MemberNodeHdr(&mi.mi_dirtyzrps, &zr->zr_dirtylink), c.want != 0);
        undirty();
    }
}

TEST_F(RwPages, TryAgainRepeatsTheRunAfterTheAttributeCheckAndShortMemoryIsWaitedOut)
{
    // Two runs: {1, 2} and {6}. The first transfer of the call meets what
    // the row scripts.
    struct Case {
        const char *what;
        int direction;
        int again;            // answers ZR_EAGAIN before the mapping goes through
        ZrError_t check;      // the attribute check's answer
        bool short_memory;    // the first run's transfer record finds no memory at first
        ZrError_t want;
        int checks;
        bool first_run_moved;
    } const cases[] = {
        {"read: 27 once", 0, 1, ZR_OK, false, ZR_OK, 1, true},
        {"write: 27 three times", 1, 3, ZR_OK, false, ZR_OK, 3, true},
        {"read: the check fails, the later run still moves", 0, 1, ZR_ESTALE, false, ZR_ESTALE, 1, false},
        {"write: the check fails, the later run still moves", 1, 1, ZR_ESTALE, false, ZR_ESTALE, 1, false},
        {"read: no memory for the transfer record at first", 0, 0, ZR_OK, true, ZR_OK, 0, true},
    };
    const std::vector<uint64_t> offs = {kBlock, 2 * kBlock, 6 * kBlock};
    uint8_t t = 0x70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t++;
        std::vector<linuxif_page *> v = make(offs, 0x5a);
        for (size_t i = 0; i < v.size(); i++)
            dt::tag(static_cast<char *>(linuxif_page_address(v[i])), offs[i], kBlock, t);
        rp::g_checks = 0;
        rp::g_check = c.check;
        rp::g_scripted = true;
        rp::g_again = c.again;
        if (c.short_memory)
            linuxif_test_fault_arm(LINUXIF_FAULT_KMALLOC, 0, 1);
        int locked = 1;
        EXPECT_EQ(ZrRwPages(zr.get(), v.data(), static_cast<int>(v.size()), c.direction, &cred, &locked), c.want);
        EXPECT_EQ(rp::g_again.load(), 0);
        EXPECT_EQ(rp::g_checks.load(), c.checks);
        if (c.checks > 0) {
            EXPECT_EQ(rp::g_check_flags.load(), 512);
        }
        if (c.short_memory) {
            EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_KMALLOC), 1u);
        }
        rp::g_scripted = false;
        for (size_t i = 0; i < v.size(); i++) {
            SCOPED_TRACE(offs[i]);
            bool moved = i == 2 || c.first_run_moved;
            const char *page = static_cast<const char *>(linuxif_page_address(v[i]));
            if (c.direction) {
                std::vector<char> want(kBlock);
                dt::tag(want.data(), offs[i], kBlock, t);
                EXPECT_TRUE(disk_holds(offs[i], moved ? want.data() : file_image.p + offs[i], kBlock));
            } else if (moved) {
                EXPECT_EQ(memcmp(page, file_image.p + offs[i], kBlock), 0);
            }
            EXPECT_EQ(linuxif_test_page_result(v[i]), c.want);
            EXPECT_EQ(linuxif_test_page_mapped(v[i]), 0);
        }
        // The disk holds the file image again for the next row.
        ASSERT_EQ(AlignedIO(zr.get(), nullptr, file_image.p, kFile, 0, zrWRITE | zrKERNELSPACE), ZR_OK);
        undirty();
    }
}

} // namespace
