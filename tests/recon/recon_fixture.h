// A mounted file system "qvfs1" for the failover tests: the port mapper
// names the stand-in manager, the connect handshake is done, one stripe
// group holds its token, and the mount has its node cache and lock tree.
// FailOver() stops the manager, starts it again on another port, points
// the port mapper there and waits for the client's replay to finish.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "client/net/fsmbrl.h"
#include "client/net/fsmrecon.h"
#include "client/net/fsmtoken.h"
#include "client/net/fsmvnops.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrnodecache.h"
#include "include/zrtokenrec.h"
#include "include/zrvoprec.h"
#include "tests/client/nodecache_fixture.h"
#include "tests/client/pmcon_fixture.h"

namespace rt {

constexpr uint64_t kRoot = SimNamespace::kRoot;
constexpr uint64_t kEpoch = 77;

inline VfsFsStatV3RD_t fs_stat()
{
    VfsFsStatV3RD_t s = {};
    s.size = 144;
    s.partgroups = 1;
    s.fsblocksize = 4096;
    s.fstat_epoch = kEpoch;
    s.modmeta_epoch = 15;
    return s;
}

inline VfsFsPartStatRD_t group()
{
    VfsFsPartStatRD_t g = {};
    g.total_blocks = 10000;
    g.free_blocks = 10000;
    g.stripe_breadth = 4;
    g.stripe_depth = 2;
    g.stripe_clusters = 8;
    g.flags = 1;
    g.alloc_type_mask = 0x5;
    g.device_flags = 0x3;
    snprintf(g.partname, sizeof g.partname, "sg0");
    return g;
}

class Failover : public pt::Mount {
protected:
    std::vector<zrnode_t *> dirty_;             // nodes the test put on the dirty list
    std::map<uint64_t, std::string> names_;     // cookie -> name in message labels
    std::map<zrnode_t *, int32_t> refs_;        // each node's references before it was opened

    void SetUp() override
    {
        pt::Mount::SetUp();
        if (HasFatalFailure())
            return;
        linuxif_spinlock_init(&mi.mi_disklock);
        zrInitRwlock(&mi.mi_disk_rwlock);
        zrInitRwlock(&mi.mi_brl_splay_mutex);
        BrlFsm_localinit(&mi);
        InitHdr(&mi.mi_sess_types);
        InitHdr(&mi.mi_dirtyzrps);
        mi.mi_io_blksize = 1 << 20;
        mi.mi_sectorsize = 512;
        linuxif_strncpy(mi.mi_mntpoint, "/mnt/qvfs1", sizeof mi.mi_mntpoint - 1);
        mi.mi_machdep.milinux_sb = linuxif_sb_create(&kt::kCacheOps, &mi);
        ASSERT_NE(mi.mi_machdep.milinux_sb, nullptr);
        ASSERT_EQ(ZrInitNodeHash(&mi, nullptr), ZR_OK);
        Manager([](SimAdminFixtures &fx) {
            fx.kclient.stat = fs_stat();
            fx.kclient.groups = {group()};
        });
        // The mount's handshake, statistics and stripe group.
        ASSERT_EQ(FsmConnect(fc, nullptr, 1), ZR_OK);
        Connected();
        ASSERT_EQ(FsmStatVfs(fc, &mi.mi_attr, 0, 0), ZR_OK);
        ASSERT_EQ(mi.mi_attr.fstat_epoch, kEpoch);
        mi.mi_npgroups = mi.mi_attr.partgroups;
        ASSERT_EQ(BuildPartGroup(fc, &mi, 0), ZR_OK);
        ASSERT_TRUE(ptab[0]->pi_status & PI_TOKEN_KNOWN);
        names_[0] = "none";
    }

    void TearDown() override
    {
        for (zrnode_t *z : dirty_) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
            z->zr_flags &= ~ZRATTR_DIRTY;
            z->zr_flags2 &= ~(ZR_FSM_OPEN_MASK | ZR_SIZE_CHANGE);
            z->zr_lsn = 0;
            linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
            DequeueDirty(z, 0);
        }
        EXPECT_EQ(BrlFsm_unmount(&mi), 0);
        EXPECT_EQ(linuxif_test_cache_live("zrfs_brl"), 0);
        EXPECT_EQ(linuxif_test_cache_live("zrfs_brlra"), 0);
        // A failover's forced closes run on the mount's daemons and hold
        // their nodes until done: the node cache goes after them.
        if (!StopThreads())
            return;
        if (mi.mi_zrphash != nullptr) {
            EXPECT_EQ(FlushZrnodes(&mi), ZR_OK);
            ZrFreeNodeHash(&mi);
        }
        if (mi.mi_machdep.milinux_sb != nullptr) {
            EXPECT_EQ(linuxif_sb_destroy(mi.mi_machdep.milinux_sb), 0);
        }
        zrDelRwlock(&mi.mi_brl_splay_mutex);
        pt::Mount::TearDown();
        zrDelRwlock(&mi.mi_disk_rwlock);
    }

    // A cached node of a file, unlocked; the node cache keeps it.
    zrnode_t *Node(uint64_t cookie, const std::string &name)
    {
        zrnode_t *z = nullptr;
        uint32_t lockmode = WRITE_ACCESS;
        EXPECT_EQ(GetZrnode(&mi, cookie, SimNamespace::kGen, kRoot, VOP_FILETYPE_REG, 0, &z, &lockmode,
                            ZRLK_LOCKNODE, nullptr, name.c_str()),
                  ZR_OK);
        if (z == nullptr)
            return nullptr;
        zrRelLock(&z->zr_rwlock);
        names_[cookie] = name;
        return z;
    }

    // As the open and create paths leave a node the manager must hear of
    // again after a failover: on the dirty list.
    void Dirty(zrnode_t *z)
    {
        QueueDirty(z);
        dirty_.push_back(z);
    }

    template <typename F> static auto NodeLocked(zrnode_t *z, F f)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
        auto r = f();
        linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
        return r;
    }

    bool OnDirtyList(zrnode_t *z)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_dirtylock, &fl);
        bool on = MemberNodeHdr(&mi.mi_dirtyzrps, &z->zr_dirtylink);
        linuxif_spinunlock_irqrestore(&mi.mi_dirtylock, fl);
        return on;
    }

    bool OnDeadList(zrnode_t *z)
    {
        ZrHash_t *h = ZrHashOf(&mi, z->zr_cookie);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&h->h_spinlock, &fl);
        bool on = MemberNodeHdr(&h->h_zrdead, &z->zr_deadlink);
        linuxif_spinunlock_irqrestore(&h->h_spinlock, fl);
        return on;
    }

    // What a forced close leaves of a node, once the mount's daemon has
    // closed it (and let it go); refs_ holds its references from before.
    void ExpectClosedByForce(zrnode_t *z, const char *what)
    {
        SCOPED_TRACE(what);
        EXPECT_TRUE(wait_until(
            [&] { return OnDeadList(z) && NodeLocked(z, [&] { return z->zr_refcnt; }) == refs_[z]; }, kWaitBound,
            "the close on the mount's daemon"));
        NodeLocked(z, [&] {
            EXPECT_TRUE(z->zr_flags & ZR_STALE);
            EXPECT_TRUE(z->zr_flags & ZR_DYING);
            EXPECT_EQ(z->zr_flags & ZRATTR_DIRTY, 0u);
            EXPECT_EQ(z->zr_flags2 & ZR_FSM_OPEN_MASK, 0u);
            EXPECT_EQ(z->zr_opencnt, 0);
            EXPECT_EQ(z->zr_lsn, 0u);
            return 0;
        });
        EXPECT_FALSE(OnDirtyList(z));
        // Nothing is left for the test's clean-up to take off the list.
        dirty_.erase(std::remove(dirty_.begin(), dirty_.end(), z), dirty_.end());
    }

    uint64_t Flags() { return pt::fc_flags(fc); }
    // f() under a connection's spin lock (the mount's with Con).
    template <typename F> static auto Locked(FsmConnection_t *c, F f)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&c->fc_spinlock, &fl);
        auto r = f();
        linuxif_spinunlock_irqrestore(&c->fc_spinlock, fl);
        return r;
    }
    template <typename F> auto Con(F f) { return Locked(fc, f); }

    // What the manager received from `from` on, one label per request.
    std::vector<std::string> Since(size_t from)
    {
        std::vector<std::string> out;
        std::vector<SimMsg> all = mgr.Messages();
        for (size_t i = from; i < all.size(); i++)
            out.push_back(Label(all[i]));
        return out;
    }

    std::string Label(const SimMsg &m)
    {
        zrfsmsg_t h;
        if (zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h) != ZRFSMSG_OK)
            return "?";
        std::string t = std::to_string(h.msgclass) + "/" + std::to_string(h.type) + "/" + std::to_string(h.subtype);
        if (h.msgclass != MSGCLASS_FSM)
            return t;
        switch (h.type) {
        case FSM_MSGTYPE_CONNECT_V3:
            return "connect";
        case FSM_MSGTYPE_STATFS:
            return "statfs";
        case FSM_MSGTYPE_MOUNTUPDATE:
            return "mountupdate";
        case FSM_MSGTYPE_TOKEN:
            return h.subtype == TOKEN_PART ? "sgtoken" : t;
        case FSM_MSGTYPE_BRL:
            return h.subtype == BRLOP_RESTORELOCK ? "restore" : h.subtype == BRLOP_RESTOREDONE ? "restoredone" : t;
        case FSM_MSGTYPE_VOP:
            break;
        default:
            return t;
        }
        switch (h.subtype) {
        case VOP_CAPNEGOTIATE:
            return "capneg";
        case VOP_CLIENTID:
            return "clientid";
        case VOP_CREATE_V6: {
            VopCreateH_t q{};
            (void)zrfsmsg_get_body(VopCreateV6HFields, &q, m.bytes.data(), m.bytes.size(), VOP_CREATE_V6_H_SIZE);
            return "create:" + names_[q.recreate_cookie];
        }
        case VOP_OPEN: {
            VopOpenH_t q{};
            (void)zrfsmsg_get_body(VopOpenHFields, &q, m.bytes.data(), m.bytes.size(), VOP_OPEN_H_SIZE);
            char fl[8];
            snprintf(fl, sizeof fl, "%x", q.flags);
            return "open:" + names_[q.file_cookie] + ":" + fl;
        }
        default:
            return t;
        }
    }

    // The manager goes away and comes back on another port, knowing no
    // lock and no open (a new instance); the port mapper names the new
    // port. Waits until the replay has sent its mount update (or, with
    // replayed false, until the reconnect gave up); returns the index of
    // the first message to the new instance. `meanwhile` runs while the
    // client cannot reach the manager (another client's work).
    size_t FailOver(bool replayed = true, const std::function<void()> &meanwhile = {})
    {
        uint32_t rgen = Con([&] { return fc->fc_rgen; });
        size_t from = mgr.Messages().size();
        EXPECT_EQ(mgr.Restart(), 0);
        Manager([](SimAdminFixtures &fx) { fx.brl = SimBrlState{}; });
        mgr.Namespace().ForgetOpens();
        if (meanwhile)
            meanwhile();
        uint16_t port = mgr.Port();
        pm.Edit([port](SimPortMapper::State &s) {
            for (auto &m : s.managers)
                if (m.name == "qvfs1")
                    m.port = port;
            for (auto &sv : s.services)
                if (sv.name == "qvfs1")
                    sv.port = port;
        });
        bool done = wait_until(
            [&] {
                Pace(fc);
                if (!replayed)
                    return (Flags() & FC_FSM_RECONFAILED) != 0 && !(Flags() & FC_RECON_ACTIVE);
                std::vector<std::string> seen = Since(from);
                // The replay's tail (real-time groups, proxy registration)
                // runs after the mount update: the reconnect must be over.
                return std::find(seen.begin(), seen.end(), "mountupdate") != seen.end() &&
                       !(Flags() & FC_RECON_ACTIVE);
            },
            kWaitBound, "the reconnect to the new manager");
        EXPECT_TRUE(done);
        if (replayed) {
            EXPECT_GT(Con([&] { return fc->fc_rgen; }), rgen);
            EXPECT_TRUE(Flags() & FC_CONNECTED);
        }
        return from;
    }

    // A connection's input thread paces its socket attempts on the clock,
    // which moves only while it sleeps with its deadline fixed.
    static void Pace(FsmConnection_t *c)
    {
        linuxif_task *t = Locked(c, [&] { return c->fc_inputtask; });
        if (t != nullptr && linuxif_test_in_timed_sleep(t))
            linuxif_test_clock_advance(1000000);
    }
};

} // namespace rt
