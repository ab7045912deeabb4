// A mount with its deferred inode release (the daemon and its list) over
// the node-glue super block, and a connection record for its flags.
#pragma once
#include <gtest/gtest.h>
#include "client/net/fsmcom.h"
#include "client/vfs/linux26/md_dputter.h"
#include "tests/client/nodeglue_fixture.h"
#include "tests/support/wait_until.h"

namespace kt {

inline int run_dputter(void *mi)
{
    zrfs_dputter(mi);
    return 0;
}

class DputMount : public NodeGlue {
protected:
    FsmConnection_t fc{};

    void SetUp() override
    {
        NodeGlue::SetUp();
        if (HasFatalFailure())
            return;
        linuxif_spinlock_init(&fc.fc_spinlock);
        zrInitRwlock(&fc.fc_node_chg_lock);
        fc.fc_flags = FC_CONNECTED | FC_HARD;
        mi.mi_fsmcon = &fc;
        zrInitRwlock(&mi.mi_listlock);
        InitHdr(&mi.mi_dirtyzrps);
        linuxif_spinlock_init(&mi.mi_dirtylock);
        linuxmi_t *md = &mi.mi_machdep;
        InitHdr(&md->milinux_dputlist);
        linuxif_spinlock_init(&md->milinux_dputlock);
        ZrBcastInit(&md->milinux_dputwait);
        ZrBcastInit(&md->milinux_dpwaitdone);
    }

    void TearDown() override
    {
        linuxif_test_join_threads();
        NodeGlue::TearDown();
    }

    uint64_t Flags()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&fc.fc_spinlock, &fl);
        uint64_t f = fc.fc_flags;
        linuxif_spinunlock_irqrestore(&fc.fc_spinlock, fl);
        return f;
    }

    // A node bound to its inode, linked as the node cache links its nodes.
    zrnode_t *Node(ZrCookie_t cookie)
    {
        zrnode_t *z = bound(cookie);
        InitNode(&z->zr_dlink, z);
        InitNode(&z->zr_dirtylink, z);
        return z;
    }

    void StartDaemon()
    {
        ASSERT_GE(linuxif_kernel_thread(run_dputter, &mi, 0, "zrfs_dputter"), 0);
        ASSERT_TRUE(wait_until([&] { return (Flags() & FC_DPUTTER_RUNNING) != 0; }, kWaitBound, "daemon running"));
    }
};

} // namespace kt
