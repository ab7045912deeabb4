// A replay that meets a file the new manager no longer knows closes that
// file by force and goes on; a replay that fails for another reason is
// tried again at the next failover check instead of leaving the mount
// answering "not connected" until it is unmounted.
#include "client/vfs/mounttimers.h"
#include "tests/recon/recon_fixture.h"

namespace {

using rt::kRoot;

class ReplayFail : public rt::Failover {
protected:
    // A node open at the manager as the open path leaves it, on the dirty
    // list: for writing with its one name, or for reading with none left.
    zrnode_t *Open(const std::string &name, bool writer)
    {
        uint64_t cookie = mgr.Namespace().Mkfile(kRoot, name);
        zrnode_t *z = Node(cookie, name);
        if (z == nullptr)
            return nullptr;
        refs_[z] = NodeLocked(z, [&] { return z->zr_refcnt; });
        EXPECT_EQ(FsmOpenMsg(fc, z, writer ? 0x1 : 0x2, MSG_WAITREPLY), ZR_OK);
        NodeLocked(z, [&] {
            z->zr_flags2 |= ZR_FSM_OPEN | (writer ? ZR_WRITE_OPEN : ZR_READ_OPEN);
            return z->zr_attr.nchildren = writer ? 1 : 0;
        });
        Dirty(z);
        return z;
    }
};

// Another client removes two open files while the manager fails over: their
// re-opens are answered 26 and they are closed by force; the healthy file is
// re-opened, the reconnect succeeds and the mount goes on.
TEST_F(ReplayFail, FilesRemovedDuringTheFailoverAreClosedAndTheMountGoesOn)
{
    zrnode_t *healthy = Open("h.dat", true);
    zrnode_t *gone_w = Open("gw.dat", true);
    zrnode_t *gone_r = Open("gr.dat", false);
    ASSERT_TRUE(healthy != nullptr && gone_w != nullptr && gone_r != nullptr);
    kt::clear_log();
    size_t from = FailOver(true, [&] {
        EXPECT_TRUE(mgr.Namespace().Lose(kRoot, "gw.dat"));
        EXPECT_TRUE(mgr.Namespace().Lose(kRoot, "gr.dat"));
    });
    std::vector<std::string> seen = Since(from);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "open:h.dat:9"), 1) << ::testing::PrintToString(seen);
    EXPECT_EQ(kt::count_log("got ESTALE for reopen, about to manually close"), 2);
    EXPECT_EQ(kt::count_log("Cannot resync open state with FSM on host"), 0);
    ExpectClosedByForce(gone_w, "removed while open for writing");
    ExpectClosedByForce(gone_r, "removed while open for reading");
    SimNode h{};
    ASSERT_TRUE(mgr.Namespace().Get(healthy->zr_cookie, &h));
    EXPECT_EQ(h.opens, 1u);
    // Requests about any other file are answered.
    VopGetattrV4D_t a{};
    EXPECT_EQ(FsmGetAttr(fc, healthy->zr_cookie, &a, FSM_PENDOK, 0), ZR_OK);
    EXPECT_FALSE(Flags() & FC_FSM_RECONFAILED);
}

// The forced close of a file whose lock the replay restores (the restore
// holds the mount's lock mutex): its lock goes locally, and a create the
// old manager had not made durable is not made again at the new one.
TEST_F(ReplayFail, AForcedCloseUnderTheLockRestoreForgetsTheFilesCreate)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi.mi_dirtylock, &fl);
    mi.mi_attr.last_lsn_synced = 9;
    linuxif_spinunlock_irqrestore(&mi.mi_dirtylock, fl);
    zrnode_t *z = Open("locked.dat", true);
    ASSERT_NE(z, nullptr);
    NodeLocked(z, [&] {
        z->zr_flags |= ZR_MTIME_DIRTY;
        return z->zr_lsn = 9;
    });
    uint64_t cookie = z->zr_cookie;
    zrbrl_range_t *r = BrlRangeAlloc();
    r->range_flags = BRL_FLAGS_POSIX;
    r->range_type = BRL_TYPE_EXCL;
    r->range_start = 0;
    r->range_end = 99;
    r->range_id = 10;
    int free_it = 1;
    ASSERT_EQ(BrlFsm_setlock(z, r, &cookie, &free_it), ZR_OK);
    if (free_it)
        BrlRangeFree(r);
    size_t from = FailOver(true, [&] { EXPECT_TRUE(mgr.Namespace().Lose(kRoot, "locked.dat")); });
    std::vector<std::string> seen = Since(from);
    for (const std::string &m : seen)
        EXPECT_EQ(m.rfind("create:", 0), std::string::npos) << ::testing::PrintToString(seen);
    EXPECT_EQ(mgr.Namespace().Lookup(kRoot, "locked.dat"), 0u);
    ExpectClosedByForce(z, "locked and not yet durable");
    EXPECT_EQ(BrlSplay_Empty(&mi, cookie, 10), 1);
}

// The pass fails for a reason other than a stale file: the connection is
// marked failed, and the next turn of the failover check reconnects.
TEST_F(ReplayFail, AFailedReplayIsTriedAgainAtTheNextCheck)
{
    // The end-of-pass open is the only open of this replay.
    mgr.Namespace().FailNext(VOP_OPEN, 255, ZR_EIO, 1);
    size_t from = FailOver(false);
    EXPECT_FALSE(Flags() & FC_CONNECTED);
    // A turn queues the failover on a daemon; turning again before that
    // daemon has dropped the connection (which clears the failure) would
    // find the heartbeat late as well and start a second reconnect over the
    // first.
    bool armed = true;
    bool back = wait_until(
        [&] {
            Pace(fc);
            uint64_t f = Flags();
            if (!(f & FC_FSM_RECONFAILED))
                armed = true;
            bool failed = (f & FC_FSM_RECONFAILED) && (f & FC_SOCK_ALIVE) &&
                          !(f & (FC_CONNECTED | FC_RECON_ACTIVE | FC_MOUNTING));
            if (failed && armed) {
                // One turn of the check, ten seconds after the last.
                linuxif_test_clock_advance(10000000);
                ZrFastFailOverDetect(&mi);
                armed = false;
            }
            std::vector<std::string> seen = Since(from);
            return (Flags() & FC_CONNECTED) && !(Flags() & FC_RECON_ACTIVE) &&
                   std::find(seen.begin(), seen.end(), "mountupdate") != seen.end();
        },
        kWaitBound, "the reconnect after the failed replay");
    EXPECT_TRUE(back) << ::testing::PrintToString(Since(from)) << " flags " << std::hex << Flags();
    std::vector<std::string> seen = Since(from);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "connect"), 2) << ::testing::PrintToString(seen);
    VopGetattrV4D_t a{};
    EXPECT_EQ(FsmGetAttr(fc, kRoot, &a, FSM_PENDOK, 0), ZR_OK);
}

} // namespace
