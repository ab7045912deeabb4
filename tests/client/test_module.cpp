// Module start and end through the layer: what a start sets up and an end
// takes down, the inert module after a failed layout check, starts that fail
// at each step leaving nothing behind, and ends refused while something is
// still in use.
#include <gtest/gtest.h>
#include <string>
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/linuxif/linuxif_module.h"
#include "client/misclib/zrhamon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/misclib/zrmemzone.h"
#include "client/net/zrras.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/kelstat/kelstat_qvfs.h"
#include "tests/client/client_fixture.h"

namespace {

// The count comes back through n, which starts at 0, so a call that leaves it untouched reads as
// no modules. The other results are requested but not used.
uint32_t log_modules()
{
    static ModuleLogInfo_t mods[MAX_DEBUGMOD];
    uint64_t mask = 0;
    uint32_t n = 0, flags = 0;
    int32_t size = 0;
    GetLogInfo(mods, &mask, &n, &flags, &size);
    return n;
}

// What a loaded module has set up, all of it or none.
void expect_loaded(bool loaded, const char *when)
{
    // Failures below are reported at this helper's own lines; the trace adds which call of it was
    // running.
    SCOPED_TRACE(when);
    EXPECT_EQ(linuxif_test_fs_registered("zrfs"), loaded ? 1 : 0);
    EXPECT_EQ(log_modules(), loaded ? 57u : 0u);
    EXPECT_EQ(kelstat_grp_qvfs.kelstat_tbl_first, loaded ? &kelstat_tbl_vfsops : nullptr);
    // Both sides are bools, so any z_valid other than ZONE_VALID counts as not set up.
    EXPECT_EQ(zrZones[dmonZone].z_valid == ZONE_VALID, loaded);
    // Allocation failures queue their reports only while the queue exists.
    EXPECT_EQ(ZrRasHook, loaded ? ZrQueueRasEvent : nullptr);
}

// Each test starts from a reset layer. TearDown unloads before it resets and ignores the result,
// because a passing test has already unloaded the module, while one stopped by a failed ASSERT may
// still have it loaded.
class Module : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::reset_layer();
        linuxif_test_set_fsuid(linuxif_current(), 0);
    }
    void TearDown() override
    {
        (void)linuxif_module_unload();
        linuxif_test_reset();
    }
};

TEST_F(Module, StartSetsUpAndEndTakesDown)
{
    // The second round proves that an end leaves a state from which a full start works again, with
    // the same defaults.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(linuxif_module_load(&zrfs_module), 0);
        expect_loaded(true, "after start");
        // A second load is refused, and the checks after it show that the running module keeps its
        // state.
        EXPECT_EQ(linuxif_module_load(&zrfs_module), -LINUXIF_EBUSY);
        // The ids must be 1, 2 and 3 in both rounds, so numbering starts over after an end; a
        // counter that ran on would give 4 here in round two.
        EXPECT_EQ(kelstat_tbl_vfsops.kelstat_tbl_id, 1u);
        EXPECT_EQ(kelstat_tbl_vnops.kelstat_tbl_id, 2u);
        EXPECT_EQ(kelstat_tbl_bcache.kelstat_tbl_id, 3u);
        int32_t interval = 0;
        EXPECT_EQ(HAmonSmithInterval(&interval), ZR_OK);
        EXPECT_EQ(interval, HAMON_DEFAULT_INTERVAL);
        EXPECT_EQ(FsList.fi_waitingdmons, 0) << "no thread runs";
        // No mount, no port-mapper connection or client information yet; the
        // label list will be fetched on the first mount.
        EXPECT_TRUE(EmptyList(&FsList.fi_mi));
        EXPECT_EQ(FsList.fi_flags & (FI_PMCON | FI_CLINFO), 0u);
        EXPECT_NE(FsList.fi_diskchksum, FsList.fi_newchecksum);
        const mntargs_t &d = FsList.fi_defargs;
        EXPECT_EQ(d.ma_ndmons, 12u);
        EXPECT_EQ(d.ma_naiodmons, 8u);
        EXPECT_EQ(d.ma_retrans, 12u);
        EXPECT_EQ(d.ma_sysloglevel, 6u);
        EXPECT_EQ(d.ma_timeout, 100u);
        EXPECT_EQ(d.ma_mntretrans, 1u);
        EXPECT_EQ(d.ma_mntretry, 100u);
        EXPECT_EQ(d.ma_mountoptions, 0u);
        // The two lower limits are 70% and 75% of the maximum: 40960 * 0.70 = 28672 and 40960 *
        // 0.75 = 30720. Low stays below high, and high below the maximum.
        EXPECT_EQ(d.ma_cachelow, 28672u);
        EXPECT_EQ(d.ma_cachehigh, 30720u);
        EXPECT_EQ(d.ma_cachemax, 40960u);
        EXPECT_EQ(d.ma_cacheholdsecs, 45u);
        EXPECT_EQ(d.ma_cachebufsize, 65536u);
        EXPECT_EQ(d.ma_buffercachecap, 32u);
        EXPECT_EQ(d.ma_buffercache_iods, 8u);
        EXPECT_EQ(d.ma_buffercache_readahead, 16u);
        EXPECT_EQ(d.ma_stripeclusters, 8u);
        EXPECT_EQ(d.ma_attrflushsecs, 30u);
        EXPECT_EQ(d.ma_shattrflushsecs, 2u);
        EXPECT_EQ(d.ma_memalign, 512u);
        EXPECT_EQ(d.ma_blkbufsize, 0x80000u);
        EXPECT_EQ(d.ma_nrtiotokenhold, 60u);
        EXPECT_EQ(d.ma_dircachesize, 0xa00000u);
        EXPECT_STREQ(d.ma_fsdispname, "QVFS");
        EXPECT_EQ(d.ma_pxpath, 2u);
        EXPECT_EQ(d.ma_io_penalty_time, 300u);
        EXPECT_EQ(d.ma_io_retry_time, 0u);
        EXPECT_EQ(d.ma_max_dma, 0u);
        int fd = linuxif_ctldev_open();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(linuxif_ctldev_ioctl(fd, DEBUG_ON, 0), 0);
        // The descriptor pins the module.
        EXPECT_EQ(linuxif_module_unload(), -LINUXIF_EBUSY);
        // Fatal on failure, because a descriptor left open would make the unload below answer
        // busy.
        ASSERT_EQ(linuxif_ctldev_close(fd), 0);
        ASSERT_EQ(linuxif_module_unload(), 0);
        expect_loaded(false, "after end");
        EXPECT_EQ(linuxif_ctldev_open(), -LINUXIF_ENODEV);
    }
}

TEST_F(Module, FailedLayoutCheckLeavesTheModuleInert)
{
    linuxif_test_layout_mismatch(1);
    // The result is a positive 1, not a negative error: the module stays loaded but sets nothing
    // up, so it still needs the unload below, which must succeed.
    EXPECT_EQ(linuxif_module_load(&zrfs_module), 1);
    EXPECT_EQ(version_mismatch, 1);
    expect_loaded(false, "inert");
    EXPECT_EQ(linuxif_ctldev_open(), -LINUXIF_ENODEV);
    EXPECT_EQ(linuxif_module_unload(), 0);
    expect_loaded(false, "after the end of an inert module");
    linuxif_test_layout_mismatch(0);
    // A result of 0 shows that the earlier mismatch is not remembered across an unload.
    ASSERT_EQ(linuxif_module_load(&zrfs_module), 0);
    expect_loaded(true, "a start that passes the check");
    EXPECT_EQ(linuxif_module_unload(), 0);
}

// Each failing step: the start answers its error, undoes what it did, and a
// start after it works.
TEST_F(Module, FailedStartsLeaveNothingBehind)
{
    const struct {
        const char *name;
        void (*arm)();
        void (*disarm)();
        int want;
    } cases[] = {
        {"a zone cannot be created", [] { linuxif_test_fault_arm(LINUXIF_FAULT_CACHE_CREATE, 0, 1); }, [] {},
         -LINUXIF_ENOMEM},
        {"the daemon zone fails its probe", [] { linuxif_test_fault_arm(LINUXIF_FAULT_CACHE_ALLOC, 0, 1); }, [] {},
         -LINUXIF_ENOMEM},
        {"the file-system type is taken", [] { ASSERT_EQ(linuxif_register_filesystem("zrfs"), 0); },
         [] { ASSERT_EQ(linuxif_unregister_filesystem("zrfs"), 0); }, -LINUXIF_EBUSY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first two cases expect the same error and so the same message; without clearing, the
        // second would count 2 instead of 1.
        kt::clear_log();
        c.arm();
        EXPECT_EQ(linuxif_module_load(&zrfs_module), c.want);
        // This has to come before the check: in the last case the test itself holds the name
        // "zrfs", which would still show as registered.
        c.disarm();
        expect_loaded(false, "after the failed start");
        EXPECT_EQ(kt::count_log("Can not initialize filesystem, system error " + std::to_string(c.want)), 1);
        EXPECT_EQ(linuxif_ctldev_open(), -LINUXIF_ENODEV);
        ASSERT_EQ(linuxif_module_load(&zrfs_module), 0);
        expect_loaded(true, "the next start");
        // A module left loaded would make the next load answer busy, which is also the result the
        // last case wants, so that case could pass for the wrong reason.
        ASSERT_EQ(linuxif_module_unload(), 0);
    }
}

// A mounted file system keeps the whole module in place: its end is not
// even tried.
int mount_nothing(linuxif_super_block *, void *, int) { return 0; }
// Mounting this type succeeds without doing anything, so the mount's only role in the test is to
// exist.
const linuxif_fs_type_t kPlainFs = {mount_nothing, nullptr, nullptr, nullptr};

TEST_F(Module, EndRefusedWhileMounted)
{
    ASSERT_EQ(linuxif_module_load(&zrfs_module), 0);
    linuxif_super_block *sb = nullptr;
    ASSERT_EQ(linuxif_mount(&kPlainFs, 1, 0, nullptr, &sb), 0);
    kt::clear_log();
    EXPECT_EQ(linuxif_module_unload(), -LINUXIF_EBUSY);
    // The log was cleared just before the unload, so a count of 0 shows that the module's own end
    // routine never got as far as reporting mounted file systems.
    EXPECT_EQ(kt::count_log("Can not unmount all filesystems"), 0);
    expect_loaded(true, "after the refused end");
    int fd = linuxif_ctldev_open();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(linuxif_ctldev_close(fd), 0);
    // The descriptor is closed and the mount removed before the last unload, since either one
    // alone would keep it refused.
    EXPECT_EQ(linuxif_umount(sb), 0);
    EXPECT_EQ(linuxif_module_unload(), 0);
    expect_loaded(false, "after the end");
}

} // namespace
