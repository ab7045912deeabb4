// Path choice by multipath method over one disk with three paths: load
// levels, round robin with a passive path, the fixed path and its fallback,
// the error penalty and its expiry, and the answers without a usable path.
#include <gtest/gtest.h>
#include <vector>
#include "tests/dio/dio_fixture.h"

namespace {

class Paths : public dt::Dio {
protected:
    std::vector<uint32_t> Layout() override { return {3}; }

    void TearDown() override
    {
        for (int i = 0; i < ZR_USAGE_SLOTS; i++)
            Hba_usage[i] = Controller_usage[i] = 0;
        dt::Dio::TearDown();
    }

    DiskPath_t *path(int k) { return &disks[0]->d_paths[k]; }

    // The path chosen for unit 0 (-1: none), and the answer.
    int pick(uint32_t method, ZrError_t *f_err = nullptr, uint32_t *f_flags = nullptr)
    {
        iodesc_t *io = __alloc_new_iodesc(zr.get(), 0, 4096, nullptr);
        EXPECT_NE(io, nullptr);
        ZrError_t err = PickPath(&mi, nullptr, &part, 0, method, zr.get(), io, nullptr);
        int k = -1;
        for (uint32_t i = 0; i < disks[0]->d_npaths; i++)
            if (io->io_path == path(static_cast<int>(i)))
                k = static_cast<int>(i);
        if (f_err != nullptr)
            *f_err = err;
        if (f_flags != nullptr)
            *f_flags = io->io_flags;
        if (io->io_disks != nullptr)
            DropDiskReference(io->io_disks);
        io->io_components = 0;
        iodesc_free(io);
        return k;
    }
};

TEST_F(Paths, LoadMethodsPickTheLeastLoadedLevelByLevel)
{
    constexpr uint64_t MB = 1 << 20;
    // All equal: the first path.
    EXPECT_EQ(pick(MP_ROTATE), 0);
    EXPECT_EQ(pick(MP_BALANCE), 0);
    // Rotate looks at the controller first.
    Controller_usage[0] = 10 * MB;
    Controller_usage[1] = 5 * MB;
    Controller_usage[2] = 20 * MB;
    EXPECT_EQ(pick(MP_ROTATE), 1);
    // Balance adds adapter and path load: A 1+1+1 against B 2+0+0.
    Controller_usage[0] = 1 * MB;
    Hba_usage[0] = 1 * MB;
    path(0)->d_path_usage = 1 * MB;
    Controller_usage[1] = 2 * MB;
    Controller_usage[2] = 0;
    path(2)->d_info.path_state |= PATH_UNUSABLE;
    EXPECT_EQ(pick(MP_BALANCE), 1);
    EXPECT_EQ(pick(MP_ROTATE), 0);
    path(0)->d_path_usage = 0;
    // Two paths on one controller: the adapter decides, then the path.
    path(2)->d_info.path_state &= ~PATH_UNUSABLE;
    Controller_usage[0] = Controller_usage[1] = Controller_usage[2] = 0;
    Hba_usage[0] = 0;
    path(1)->d_info.path_cntl_id = 0;
    Hba_usage[1] = 3 * MB;
    EXPECT_EQ(pick(MP_ROTATE), 0);
    Hba_usage[0] = 4 * MB;
    EXPECT_EQ(pick(MP_ROTATE), 1);
    // Ids past the counter tables share the last slot instead of reading
    // beyond them.
    path(0)->d_info.path_hba_id = 200;
    path(0)->d_info.path_cntl_id = 250;
    Controller_usage[ZR_USAGE_SLOTS - 1] = 9 * MB;
    EXPECT_EQ(pick(MP_ROTATE), 1);
}

TEST_F(Paths, CycleStartsAgainAtAPassivePathAndStaticKeepsOne)
{
    std::vector<int> seq;
    for (int i = 0; i < 4; i++)
        seq.push_back(pick(MP_CYCLE));
    EXPECT_EQ(seq, (std::vector<int>{0, 1, 2, 0}));
    disks[0]->d_nxtpath = 0;
    path(2)->d_info.path_state = PATH_PASSIVE | PATH_OPEN;
    seq.clear();
    for (int i = 0; i < 5; i++)
        seq.push_back(pick(MP_CYCLE));
    EXPECT_EQ(seq, (std::vector<int>{0, 1, 0, 1, 0}));

    // Static: the disk's id modulo its active paths, every time.
    path(2)->d_info.path_state = PATH_ACTIVE | PATH_OPEN;
    EXPECT_EQ(pick(MP_STATIC), 1);   // 100 % 3
    EXPECT_EQ(pick(MP_STATIC), 1);
    // In error it chooses by load; with no active path counted it does
    // not divide by zero but chooses by load as well.
    path(1)->d_last_error = ZrGetCurSecs(nullptr);
    EXPECT_EQ(pick(MP_STATIC), 0);
    path(1)->d_last_error = 0;
    disks[0]->d_apaths = 0;
    EXPECT_EQ(pick(MP_STATIC), 0);
}

TEST_F(Paths, FailedPathsWaitOutThePenaltyAndNoPathIsReported)
{
    uint32_t now = ZrGetCurSecs(nullptr);
    path(0)->d_last_error = now - 100;
    EXPECT_EQ(pick(MP_ROTATE), 1);
    path(0)->d_last_error = now - 301;
    kt::clear_log();
    EXPECT_EQ(pick(MP_ROTATE), 0);
    EXPECT_EQ(path(0)->d_last_error, 0u);
    EXPECT_EQ(kt::count_log("restarted "), 1);

    struct Case {
        const char *what;
        uint32_t unit_disk;
        bool all_unusable;
        ZrError_t err;
        int path;
        bool nopath;
    } const cases[] = {
        {"the unit has no disk", 0xfffff, false, ZR_EIO, -1, false},
        {"every path unusable", 0, true, ZR_ENODEV, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unitmap[0] = c.unit_disk;
        for (int k = 0; k < 3; k++)
            path(k)->d_info.path_state = PATH_ACTIVE | PATH_OPEN | (c.all_unusable ? PATH_UNUSABLE : 0);
        ZrError_t err = ZR_OK;
        uint32_t flags = 0;
        EXPECT_EQ(pick(MP_ROTATE, &err, &flags), c.path);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ((flags & IO_NOPATH) != 0, c.nopath);
        EXPECT_EQ(table.mi_direfcnt, 0u);
    }
    unitmap[0] = 0;
}

} // namespace
