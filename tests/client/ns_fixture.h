// A mount with its root node, connected to the stand-in manager's
// namespace, for the namespace operations end to end. The connection is
// rebuilt when the manager drops it (a double of the reconnect, which makes
// a new socket to the manager and completes at once), so a request that
// the manager carried out before dropping the connection is sent again.
#pragma once
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include "client/net/fsmbrl.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrnsops.h"
#include "tests/client/nodeattr_fixture.h"

namespace nt {

using at::R;

inline std::atomic<uint16_t> g_port{0};

inline ZrError_t reconnect(FsmConnection_t *fsmcon)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &fl);
    bool shut = (fsmcon->fc_flags & FC_ZRFS_SHUTDOWN) != 0;
    linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, fl);
    if (shut)
        return ZR_EINTR;
    // A request sent on the lost socket may not yet sleep for its reply:
    // the wake-up below must find it asleep, or it would wait for a reply
    // that never comes (the engine's own answer is its time-out, which a
    // manual clock never reaches).
    auto all_asleep = [fsmcon] {
        linuxif_irqflags_t f;
        linuxif_spinlock_irqsave(&fsmcon->fc_spinlock, &f);
        bool ok = true;
        for (Link_t *l = fsmcon->fc_replylist.h_first; l != nullptr && ok; l = l->n_next) {
            FsmRequest_t *r = static_cast<FsmRequest_t *>(l->n_data);
            linuxif_irqflags_t rf;
            linuxif_spinlock_irqsave(&r->r_spinlock, &rf);
            ok = (r->r_state & (MsgWaiting | MsgReplied)) != 0;
            linuxif_spinunlock_irqrestore(&r->r_spinlock, rf);
        }
        linuxif_spinunlock_irqrestore(&fsmcon->fc_spinlock, f);
        return ok;
    };
    (void)wait_until(all_asleep, kWaitBound, "requests asleep for their replies");
    return et::rebuild_socket(fsmcon, g_port.load());
}
inline const FsmReconHooks_t kRecon = {nullptr, reconnect, nullptr};

inline void rele(zrnode_t *z) { ZrReleZrp(z, 0, "tests/client/ns_fixture", __LINE__); }
inline void hold(zrnode_t *z) { ZrHoldZrp(z, 0, "tests/client/ns_fixture", __LINE__); }

class Ns : public at::NodeAttr {
protected:
    ZrCred_t cred{0};
    zrnode_t *root = nullptr;

    void SetUp() override
    {
        FsmReconTestHooks = &kRecon;
        at::NodeAttr::SetUp();
        if (HasFatalFailure())
            return;
        g_port = mgr.Port();
        mi.mi_stat_flags |= MI_STAT_SUOPS;
        mi.mi_zrroot_cookie = R;
        caps(FSM_CAP_V6);
        zrInitRwlock(&mi.mi_brl_splay_mutex);
        BrlFsm_localinit(&mi);
        ASSERT_EQ(zrAcqReadLock(&fc->fc_node_chg_lock, 0), ZR_OK);
        uint32_t lm = WRITE_ACCESS;
        ZrError_t err = GetZrnode(&mi, R, ZR_ANYGEN, R, VOP_FILETYPE_DIR, 0, &root, &lm, 0, nullptr, nullptr);
        zrRelLock(&fc->fc_node_chg_lock);
        ASSERT_EQ(err, ZR_OK);
        hold(root);
        mi.mi_rootzrp = root;
        int locked = 1;
        ASSERT_EQ(CheckZrattrCached(root, nullptr, FSM_PENDOK, &locked), ZR_OK);
        zrRelLock(&root->zr_rwlock);
    }

    void TearDown() override
    {
        undirty();
        ZrMountRootRelease(&mi);
        mi.mi_rootzrp = nullptr;
        at::NodeAttr::TearDown();
        FsmReconTestHooks = nullptr;
    }

    // A name looked up: the node held with its inode referenced, or none.
    ZrError_t lookup(zrnode_t *dir, const std::string &name, zrnode_t **out, ZrOsNodeCtx_t *ctx = nullptr)
    {
        *out = nullptr;
        return ZrShLookup(dir, name.c_str(), static_cast<int>(name.size()), &cred, ctx, out);
    }
    // Gives back what a lookup returned.
    static void put(zrnode_t *z)
    {
        if (z == nullptr)
            return;
        rele(z);
        MdRelOsNode(z);
    }
    // A create as the platform makes it; the node comes back unlocked with
    // its inode reference (give it back with MdRelOsNode).
    ZrError_t create(zrnode_t *dir, const std::string &name, int type = VOP_FILETYPE_REG, int cflags = 0x20,
                     uint32_t mode = 0644, zrnode_t **out = nullptr)
    {
        zrnode_t *z = nullptr;
        int locked = 0;
        ZrError_t err = ZrShCreate(dir, name.c_str(), cflags, ZR_ACC_WRITE, mode, type, 0, &cred, nullptr, &z, &locked);
        EXPECT_EQ(locked, err == ZR_OK ? 1 : 0);
        if (err == ZR_OK) {
            zrRelLock(&z->zr_rwlock);
            if (out != nullptr)
                *out = z;
            else
                MdRelOsNode(z);
        }
        return err;
    }
    uint64_t cookie_of(uint64_t dir, const std::string &name) { return ns().Lookup(dir, name); }
    // A file of the root, made at the manager when missing, looked up.
    zrnode_t *file(const std::string &name)
    {
        if (cookie_of(R, name) == 0)
            ns().Mkfile(R, name);
        zrnode_t *z = nullptr;
        EXPECT_EQ(lookup(root, name, &z), ZR_OK);
        return z;
    }

    // Runs f on a thread of its own, giving it each second it waits out
    // once no request of its own is out.
    template <typename F> void advancing(F f)
    {
        std::atomic<linuxif_task *> task{nullptr};
        std::atomic<bool> done{false}, seen{false};
        // The thread stays until its end was seen: its task is read below.
        std::thread t([&] {
            task = linuxif_current();
            f();
            done = true;
            (void)wait_until([&] { return seen.load(); }, kWaitBound, "the end seen");
        });
        for (;;) {
            ASSERT_TRUE(wait_until(
                [&] {
                    linuxif_task *tt = task.load();
                    return done.load() || (tt != nullptr && Waiting() == 0 && linuxif_test_in_timed_sleep(tt));
                },
                kWaitBound, "the operation done or waiting out a second"));
            if (done.load())
                break;
            linuxif_test_clock_advance(1000000);
        }
        seen = true;
        t.join();
    }
};

} // namespace nt
