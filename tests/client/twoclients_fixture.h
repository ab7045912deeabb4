// Two clients of one stand-in manager: the namespace fixture's mount, and
// a second one with its own connection (from 127.0.0.2), mount record, node
// cache and root node.
#pragma once
#include "tests/client/ns_fixture.h"

namespace nt {

// A second client of the same manager: its own connection, mount and node
// cache.
class TwoClients : public Ns {
protected:
    MountInfo_t mi2{};
    FsmConnection_t *fc2 = nullptr;
    zrnode_t *root2 = nullptr;

    void SetUp() override
    {
        Ns::SetUp();
        if (HasFatalFailure())
            return;
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        mi2.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi2.mi_spinlock);
        linuxif_spinlock_init(&mi2.mi_dirtylock);
        linuxif_spinlock_init(&mi2.mi_px_spinlock);
        InitDmonQueue(&mi2.mi_dmonq, "mi_dmonq");
        InitDmonQueue(&mi2.mi_unsolicitq, "mi_unsolicitq");
        ASSERT_EQ(MdCreateDmons(kMountDmons + kUnsolDmons + 1, "zrfstest", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&mi2.mi_dmonq, kMountDmons, DMON_RELEASE_BIND), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&mi2.mi_unsolicitq, kUnsolDmons, DMON_RELEASE_BIND), ZR_OK);
        kt::cache_mount(&mi2);
        OpenFor(&mi2, &fc2, Opts(), "127.0.0.2");
        if (HasFatalFailure())
            return;
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
        mi2.mi_stat_flags = mi.mi_stat_flags;
        mi2.mi_capabilities = mi.mi_capabilities;
        zrInitRwlock(&mi2.mi_brl_splay_mutex);
        BrlFsm_localinit(&mi2);
        uint32_t lm = WRITE_ACCESS;
        ASSERT_EQ(GetZrnode(&mi2, R, ZR_ANYGEN, R, VOP_FILETYPE_DIR, 0, &root2, &lm, 0, nullptr, nullptr), ZR_OK);
        nt::hold(root2);
        mi2.mi_rootzrp = root2;
        int locked = 1;
        ASSERT_EQ(CheckZrattrCached(root2, nullptr, FSM_PENDOK, &locked), ZR_OK);
        zrRelLock(&root2->zr_rwlock);
    }

    void TearDown() override
    {
        if (root2 != nullptr) {
            undirty2();
            ZrMountRootRelease(&mi2);
            mi2.mi_rootzrp = nullptr;
        }
        if (fc2 != nullptr) {
            linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
            KillSockHandlers(fc2);
            EXPECT_TRUE(wait_until(
                [&] {
                    linuxif_irqflags_t fl;
                    linuxif_spinlock_irqsave(&fc2->fc_spinlock, &fl);
                    bool run = (fc2->fc_flags & (FC_SOCKIN_RUNNING | FC_RECON_RUNNING)) != 0;
                    linuxif_spinunlock_irqrestore(&fc2->fc_spinlock, fl);
                    return !run;
                },
                kWaitBound, "second client's threads"));
            // Its notice work (the first client's changes) ends first.
            StopDmons(&mi2.mi_unsolicitq, 0);
            FreeFsmCon(fc2);
            mi2.mi_fsmcon = nullptr;
        }
        StopDmons(&mi2.mi_dmonq, 0);
        StopDmons(&mi2.mi_unsolicitq, 0);
        // The notices the second client's changes sent the first are
        // handled before the first's connection goes.
        StopDmons(&mi.mi_unsolicitq, 0);
        // The first client's nodes are still there: only this cache goes.
        EXPECT_EQ(FlushZrnodes(&mi2), ZR_OK);
        ZrFreeNodeHash(&mi2);
        EXPECT_EQ(linuxif_test_sb_inodes(mi2.mi_machdep.milinux_sb), 0);
        EXPECT_EQ(linuxif_sb_destroy(mi2.mi_machdep.milinux_sb), 0);
        DestroyDmonQueue(&mi2.mi_dmonq);
        DestroyDmonQueue(&mi2.mi_unsolicitq);
        Ns::TearDown();
    }

    void undirty2()
    {
        for (;;) {
            zrnode_t *z = nullptr;
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&mi2.mi_dirtylock, &fl);
            if (mi2.mi_dirtyzrps.h_first != nullptr)
                z = static_cast<zrnode_t *>(mi2.mi_dirtyzrps.h_first->n_data);
            linuxif_spinunlock_irqrestore(&mi2.mi_dirtylock, fl);
            if (z == nullptr)
                return;
            DequeueDirty(z, 0);
        }
    }
};

} // namespace nt
