// A file replaced by a rename is gone on purpose, as a removed one is: the
// create its node still remembered is not made again under the old name
// once that name is free. The manager's statistics tell how far its
// journal is synced, after which no create needs replaying at all.
#include "client/net/fsmrecon.h"
#include "client/net/zrfsreq.h"
#include "client/vfs/mounttimers.h"
#include "tests/client/ns_fixture.h"

namespace {

using nt::Ns;
using nt::R;

class NsReplaced : public Ns {
protected:
    uint64_t Lsn(zrnode_t *z) { return at::under(z, [&] { return z->zr_lsn; }); }
};

TEST_F(NsReplaced, AFileReplacedByARenameIsNotMadeAgain)
{
    zrnode_t *za = nullptr, *zb = nullptr;
    ASSERT_EQ(create(root, "a", VOP_FILETYPE_REG, 0x20, 0644, &za), ZR_OK);
    ASSERT_EQ(create(root, "b", VOP_FILETYPE_REG, 0x20, 0644, &zb), ZR_OK);
    uint64_t old_b = zb->zr_cookie;
    ASSERT_NE(Lsn(zb), 0u) << "the create of b is not yet synced";
    // a over b, then b (the former a) removed: the name "b" is free.
    ASSERT_EQ(ZrShRename(root, root, "a", za, "b", zb, &cred), ZR_OK);
    ASSERT_EQ(ZrShRemove(root, nullptr, "b", za, &cred, nullptr, VOP_FILETYPE_REG), ZR_OK);
    ASSERT_EQ(cookie_of(R, "b"), 0u);
    EXPECT_EQ(Lsn(zb), 0u) << "nothing of the replaced file left to replay";
    // What the last release of the replaced node does.
    ASSERT_EQ(zrAcqWriteLock(&zb->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(TryFsmRecreate(zb, 0), ZR_OK);
    zrRelLock(&zb->zr_rwlock);
    EXPECT_EQ(cookie_of(R, "b"), 0u) << "the replaced file came back";
    EXPECT_FALSE(ns().Exists(old_b));
    MdRelOsNode(za);
    MdRelOsNode(zb);
}

TEST_F(NsReplaced, TheStatisticsCarryTheSyncedJournalPosition)
{
    zrnode_t *z = nullptr;
    ASSERT_EQ(create(root, "c", VOP_FILETYPE_REG, 0x20, 0644, &z), ZR_OK);
    uint64_t lsn = Lsn(z);
    ASSERT_NE(lsn, 0u);
    caps(mi.mi_capabilities | MI_CAP_STATFS_V4);
    ASSERT_EQ(ZrStatVfs(&mi, 1), ZR_OK);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi.mi_dirtylock, &fl);
    uint64_t synced = mi.mi_attr.last_lsn_synced;
    linuxif_spinunlock_irqrestore(&mi.mi_dirtylock, fl);
    // Positions below it are durable: the create this manager answered
    // (and so kept) is not made again by a replay.
    EXPECT_GT(synced, lsn) << "a create the manager kept still counted as not synced";
    MdRelOsNode(z);
}

} // namespace
