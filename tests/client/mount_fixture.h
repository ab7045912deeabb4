// A host with its port-mapper connection and a stand-in manager for
// "qvfs1", the kernel's default mount arguments, and what the mount set-up
// and release tests count: allocations still live in the zones and the
// idle pool threads.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include "client/vfs/vfsops.h"
#include "tests/client/pmcon_fixture.h"
#include "tests/client/zone_count.h"

namespace mt {

using kt::live_allocations;

inline int32_t idle_threads()
{
    int32_t idle = 0;
    EXPECT_EQ(DmonCtl(0, DMONCTL_COUNT, &idle), ZR_OK);
    return idle;
}

// mi_flags as the mount's timer may be changing them.
inline uint64_t mi_flags(MountInfo_t *mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    uint64_t f = mi->mi_flags;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    return f;
}

class MountHost : public pt::PmFixture {
protected:
    SimManager mgr;
    mntargs_t args{};
    char optbuf[MNTARGS_OPTBUF_SIZE] = {};

    void SetUp() override
    {
        PmFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(mgr.Start(), 0);
        pm.AddManager("qvfs1", mgr.Port());
        ZrDefaultMountArgs(&FsList.fi_defargs);
        // Threads start and bind on real time.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        snprintf(optbuf, sizeof optbuf, "ro,noatime");
        memset(optbuf + 11, 'x', sizeof optbuf - 11);   // unterminated
        Args(0);
    }

    // Edits the stand-in manager's answers.
    template <typename F> void Manager(F f)
    {
        SimAdminFixtures fx = mgr.Fixtures();
        f(fx);
        mgr.SetFixtures(fx);
    }

    void TearDown() override
    {
        mgr.Stop();
        PmFixture::TearDown();
    }

    // Mount arguments as the mount command leaves them: names, option text
    // and the connection's time-outs; every tunable 0.
    void Args(uint64_t options)
    {
        memset(&args, 0, sizeof args);
        snprintf(args.ma_fsname, sizeof args.ma_fsname, "qvfs1");
        snprintf(args.ma_mntpoint, sizeof args.ma_mntpoint, "/mnt/qvfs1");
        snprintf(args.ma_fsdispname, sizeof args.ma_fsdispname, "QVFS");
        args.ma_timeout = 10;
        args.ma_mountoptions = options | 0x2 | 0x4;
        args.ma_optbuf = reinterpret_cast<uintptr_t>(optbuf);
    }

    // The set-up as the mount calls it: under the global list lock held for
    // writing, with its override.
    ZrError_t Setup(MountInfo_t **mi, psvol_t *pv)
    {
        EXPECT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
        ZrSetLockOverride(&FsList.fi_rwlock);
        ZrError_t err = ZrMountSetup(&args, pv, mi, 1, 1);
        ZrClearLockOverride(&FsList.fi_rwlock);
        zrRelLock(&FsList.fi_rwlock);
        return err;
    }

    // A record without threads or option text: InitMi alone.
    MountInfo_t *Record()
    {
        psvol_t pv{};
        pv.pv_mntargs = &args;
        pv.pv_remport = mgr.Port();
        MountInfo_t *mi = nullptr;
        EXPECT_EQ(InitMi(&pv, &mi), ZR_OK);
        return mi;
    }

    void Release(MountInfo_t *mi)
    {
        ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
        FreeMi(mi, 5);
        zrRelLock(&FsList.fi_rwlock);
    }

    // Ends the idle pool threads beyond `keep`, and waits until nothing of
    // what was made since `base` remains.
    void ExpectNothingLeft(int32_t keep, int64_t base)
    {
        int32_t extra = idle_threads() - keep;
        if (extra > 0)
            (void)ReleaseDmons(nullptr, extra, DMON_RELEASE_END);
        EXPECT_TRUE(wait_until([&] { return live_allocations() == base; }, kWaitBound, "allocations given back"))
            << live_allocations() - base << " allocations left";
    }
};

} // namespace mt
