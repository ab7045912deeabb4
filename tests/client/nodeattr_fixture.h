// Nodes of a mount's cache whose files live in the stand-in manager's
// namespace, for the attribute cache, node validation and node release.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <vector>
#include "client/vfs/zrattr.h"
#include "client/vfs/zrnodecache.h"
#include "tests/client/vops_fixture.h"

namespace at {

constexpr uint64_t R = SimNamespace::kRoot;

// Reads or changes a node under its spin lock.
template <typename F> auto under(zrnode_t *z, F f)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
    auto r = f();
    linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
    return r;
}
inline uint32_t flags(zrnode_t *z) { return under(z, [&] { return z->zr_flags; }); }
inline uint32_t flags2(zrnode_t *z) { return under(z, [&] { return z->zr_flags2; }); }
inline int32_t refs(zrnode_t *z) { return under(z, [&] { return z->zr_refcnt; }); }
inline VopGetattrV4D_t attr(zrnode_t *z) { return under(z, [&] { return z->zr_attr; }); }
inline void set(zrnode_t *z, uint32_t f, uint32_t f2 = 0)
{
    under(z, [&] {
        z->zr_flags |= f;
        z->zr_flags2 |= f2;
        return 0;
    });
}

class NodeAttr : public vt::Vops {
protected:
    void TearDown() override
    {
        undirty();
        quiesce();
        // The mount's daemons end before its cache goes, as at unmount:
        // whatever they still had queued runs first.
        Close();
        StopDmons(&mi.mi_dmonq, 0);
        vt::Vops::TearDown();
    }

    // Waits until the mount's daemons have run what was queued for the
    // cache (purge requests, cookie flushes): the cache goes away next.
    void quiesce()
    {
        auto idle = [&] {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&mi.mi_dmonq.q_SpinLock, &fl);
            bool empty = EmptyList(&mi.mi_dmonq.q_PendingReq);
            linuxif_spinunlock_irqrestore(&mi.mi_dmonq.q_SpinLock, fl);
            linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
            empty = empty && !(mi.mi_zrnodecache.cs_flags & 0x2);
            linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
            for (int b = 0; b < ZR_NHASH && empty; b++) {
                ZrHash_t *hl = mi.mi_zrphash[b];
                if (zrAcqReadLock(&hl->h_lock, 0) != ZR_OK)
                    return false;
                empty = EmptyList(&hl->h_flushlist);
                zrRelLock(&hl->h_lock);
            }
            return empty;
        };
        for (int round = 0; round < 3; round++) {
            ASSERT_TRUE(wait_until(idle, kWaitBound, "the mount's queued cache work"));
            // A pass that had just begun has ended once the list lock was had.
            ASSERT_EQ(zrAcqWriteLock(&mi.mi_listlock, ZR_LOCK_NOINTR), ZR_OK);
            zrRelLock(&mi.mi_listlock);
        }
    }

    // Takes every node off the dirty list (a test's leftovers).
    void undirty()
    {
        for (;;) {
            zrnode_t *z = nullptr;
            {
                linuxif_irqflags_t fl;
                linuxif_spinlock_irqsave(&mi.mi_dirtylock, &fl);
                if (mi.mi_dirtyzrps.h_first != nullptr)
                    z = static_cast<zrnode_t *>(mi.mi_dirtyzrps.h_first->n_data);
                linuxif_spinunlock_irqrestore(&mi.mi_dirtylock, fl);
            }
            if (z == nullptr)
                return;
            under(z, [&] {
                z->zr_flags2 &= ~(ZR_FSM_OPEN | ZR_OPEN_USED);
                return 0;
            });
            DequeueDirty(z, 0);
        }
    }

    // The cached node of a file of the namespace, with its attributes
    // fetched, write-locked.
    zrnode_t *get(uint64_t cookie, uint8_t type = VOP_FILETYPE_REG)
    {
        zrnode_t *z = nullptr;
        uint32_t lm = WRITE_ACCESS;
        EXPECT_EQ(GetZrnode(&mi, cookie, SimNamespace::kGen, R, type, 0, &z, &lm, ZRLK_LOCKNODE, nullptr, nullptr),
                  ZR_OK);
        if (z == nullptr)
            return nullptr;
        int locked = 1;
        EXPECT_EQ(CheckZrattrCached(z, nullptr, FSM_PENDOK, &locked), ZR_OK);
        EXPECT_EQ(locked, 1);
        return z;
    }

    // On its bucket's dead list.
    bool dead_listed(zrnode_t *z)
    {
        ZrHash_t *hl = ZrHashOf(&mi, z->zr_cookie);
        EXPECT_EQ(zrAcqReadLock(&hl->h_lock, 0), ZR_OK);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&hl->h_spinlock, &fl);
        bool on = MemberNodeHdr(&hl->h_zrdead, &z->zr_deadlink);
        linuxif_spinunlock_irqrestore(&hl->h_spinlock, fl);
        zrRelLock(&hl->h_lock);
        return on;
    }

    bool dirty_listed(zrnode_t *z)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_dirtylock, &fl);
        bool on = MemberNodeHdr(&mi.mi_dirtyzrps, &z->zr_dirtylink);
        linuxif_spinunlock_irqrestore(&mi.mi_dirtylock, fl);
        return on;
    }

    void reconnect()
    {
        Locked([&] { return ++fc->fc_rgen; });
    }

    SimNode sim(uint64_t cookie)
    {
        SimNode n;
        EXPECT_TRUE(ns().Get(cookie, &n));
        return n;
    }

    // The next resync reply of the manager, changed by edit.
    void edit_resync(std::function<void(VopGetResyncAttrV2D_t &)> edit)
    {
        uint16_t st = (mi.mi_capabilities & FSM_CAP_RESYNC_V2) ? VOP_RESYNC_V2 : VOP_RESYNC;
        ns().EditNext(st, [edit, st](std::vector<uint8_t> &r) {
            VopGetResyncAttrV2D_t p;
            if (st == VOP_RESYNC_V2) {
                ASSERT_EQ(zrfsmsg_get_body(VopGetResyncAttrV2DFields, &p, r.data(), r.size(), VOP_RESYNC_V2_RD_SIZE),
                          0);
                edit(p);
                ASSERT_EQ(zrfsmsg_put_body(VopGetResyncAttrV2DFields, p, r.data(), r.size(), VOP_RESYNC_V2_RD_SIZE),
                          0);
            } else {
                ASSERT_EQ(zrfsmsg_get_body(VopGetResyncAttrV1DFields, &p, r.data(), r.size(), VOP_RESYNC_RD_SIZE), 0);
                edit(p);
                ASSERT_EQ(zrfsmsg_put_body(VopGetResyncAttrV1DFields, p, r.data(), r.size(), VOP_RESYNC_RD_SIZE), 0);
            }
        });
    }
};

} // namespace at
