// Opens and closes at the manager, the deferred close, the last reference
// and fsync end to end against the stand-in manager; and two clients of
// one manager seeing each other's namespace changes.
#include "tests/client/twoclients_fixture.h"

namespace {

using nt::Ns;
using nt::R;

class NsOpen : public Ns {
protected:
    // The node cache filled to a share of the way to its maximum.
    void cache_fill(uint32_t active, uint32_t hi, uint32_t max)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        mi.mi_zrnodecache.cs_activecnt = active;
        mi.mi_zrnodecache.cs_hi = hi;
        mi.mi_zrnodecache.cs_max = max;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    }
    ZrError_t last_ref(zrnode_t *z, int force)
    {
        EXPECT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
        return ZrLastRef(z, force, 1);
    }
};

TEST_F(NsOpen, OpensReachTheManagerOnlyWhenNeeded)
{
    zrnode_t *w = file("w"), *r = file("r");
    uint64_t wc = w->zr_cookie, rc = r->zr_cookie;
    size_t opens = sent(VOP_OPEN).size();
    // Open for writing, then for reading: one request.
    ASSERT_EQ(open_zrp(w, WRITE_ACCESS, &cred), ZR_OK);
    ASSERT_EQ(open_zrp(w, READ_ACCESS, &cred), ZR_OK);
    EXPECT_EQ(sent(VOP_OPEN).size(), opens + 1);
    EXPECT_EQ(w->zr_opencnt, 2);
    EXPECT_TRUE(at::flags2(w) & ZR_WRITE_OPEN);
    // Open for reading, then for writing: the upgrade asks again.
    ASSERT_EQ(open_zrp(r, READ_ACCESS, &cred), ZR_OK);
    EXPECT_EQ(at::flags2(r) & (ZR_READ_OPEN | ZR_WRITE_OPEN), ZR_READ_OPEN);
    ASSERT_EQ(open_zrp(r, WRITE_ACCESS, &cred), ZR_OK);
    EXPECT_EQ(sent(VOP_OPEN).size(), opens + 3);
    EXPECT_EQ(at::flags2(r) & (ZR_READ_OPEN | ZR_WRITE_OPEN), ZR_WRITE_OPEN);
    EXPECT_EQ(sim(rc).opens, 2u);
    // A directory is counted, never opened at the manager.
    zrnode_t *d = nullptr;
    ns().Mkdir(R, "d");
    ASSERT_EQ(lookup(root, "d", &d), ZR_OK);
    ASSERT_EQ(open_zrp(d, READ_ACCESS, &cred), ZR_OK);
    EXPECT_EQ(d->zr_opencnt, 1);
    EXPECT_EQ(sent(VOP_OPEN).size(), opens + 3);
    EXPECT_EQ(close_zrp(d, &cred, 0), ZR_OK);
    EXPECT_EQ(d->zr_opencnt, 0);
    put(d);

    // Closes without deferral: the last one closes at the manager.
    cache_fill(100, 100, 100);
    size_t closes = sent(VOP_CLOSE).size();
    EXPECT_EQ(close_zrp(w, &cred, 0), ZR_OK);
    EXPECT_EQ(sent(VOP_CLOSE).size(), closes);
    EXPECT_EQ(close_zrp(w, &cred, 0), ZR_OK);
    EXPECT_EQ(sent(VOP_CLOSE).size(), closes + 1);
    EXPECT_EQ(at::flags2(w) & (ZR_READ_OPEN | ZR_WRITE_OPEN | ZR_DEFER_CLOSE), 0u);
    EXPECT_EQ(sim(wc).opens, 0u);
    EXPECT_EQ(close_zrp(r, &cred, 0), ZR_OK);
    EXPECT_EQ(close_zrp(r, &cred, 0), ZR_OK);
    put(w);
    put(r);
}

TEST_F(NsOpen, ALastCloseIsDeferredWhileTheCacheHasRoom)
{
    zrnode_t *z = file("f");
    size_t opens = sent(VOP_OPEN).size(), closes = sent(VOP_CLOSE).size();
    cache_fill(10, 100, 200);
    ASSERT_EQ(open_zrp(z, READ_ACCESS, &cred), ZR_OK);
    ASSERT_EQ(close_zrp(z, &cred, 0), ZR_OK);
    EXPECT_EQ(sent(VOP_CLOSE).size(), closes);
    EXPECT_EQ(at::flags2(z) & ZR_DEFER_CLOSE, ZR_DEFER_CLOSE);
    EXPECT_TRUE(dirty_listed(z));
    // The next open uses the manager's open.
    ASSERT_EQ(open_zrp(z, READ_ACCESS, &cred), ZR_OK);
    EXPECT_EQ(sent(VOP_OPEN).size(), opens + 1);
    EXPECT_EQ(at::flags2(z) & ZR_DEFER_CLOSE, 0u);
    // Past the middle of high mark and maximum the close goes out.
    cache_fill(150, 100, 200);
    ASSERT_EQ(close_zrp(z, &cred, 0), ZR_OK);
    EXPECT_EQ(sent(VOP_CLOSE).size(), closes + 1);
    EXPECT_EQ(at::flags2(z) & (ZR_READ_OPEN | ZR_DEFER_CLOSE), 0u);
    put(z);
}

TEST_F(NsOpen, LastReferenceClosesOnlyWhenForced)
{
    zrnode_t *z = file("f");
    cache_fill(10, 100, 200);
    ASSERT_EQ(open_zrp(z, WRITE_ACCESS, &cred), ZR_OK);
    size_t closes = sent(VOP_CLOSE).size();
    EXPECT_EQ(last_ref(z, 0), ZR_OK);
    EXPECT_EQ(z->zr_opencnt, 1);
    EXPECT_EQ(sent(VOP_CLOSE).size(), closes);
    EXPECT_EQ(last_ref(z, 0x2), ZR_OK);
    EXPECT_EQ(z->zr_opencnt, 0);
    EXPECT_EQ(sent(VOP_CLOSE).size(), closes + 1);
    EXPECT_EQ(at::flags2(z) & ZR_FSM_OPEN_MASK, 0u);
    EXPECT_EQ(sim(z->zr_cookie).opens, 0u);
    put(z);
}

TEST_F(NsOpen, OpenResendsOn27And47)
{
    zrnode_t *z = file("f");
    ns().FailNext(VOP_OPEN, ZRFSMSG_STATUS_EXTENDED, ZR_EAGAIN, 2);
    size_t opens = sent(VOP_OPEN).size();
    ASSERT_EQ(open_zrp(z, READ_ACCESS, &cred), ZR_OK);
    EXPECT_EQ(sent(VOP_OPEN).size(), opens + 3);
    cache_fill(100, 100, 100);
    ASSERT_EQ(close_zrp(z, &cred, 0), ZR_OK);
    ns().FailNext(VOP_OPEN, ZRFSMSG_STATUS_EXTENDED, ZR_ESYNCING, 1);
    ZrError_t err = ZR_EIO;
    advancing([&] { err = open_zrp(z, READ_ACCESS, &cred); });
    EXPECT_EQ(err, ZR_OK);
    EXPECT_EQ(z->zr_opencnt, 1);
    ASSERT_EQ(close_zrp(z, &cred, 0), ZR_OK);
    // A failed open leaves the count alone.
    ns().FailNext(VOP_OPEN, ZRFSMSG_STATUS_EXTENDED, ZR_EACCES, 1);
    EXPECT_EQ(open_zrp(z, READ_ACCESS, &cred), ZR_EACCES);
    EXPECT_EQ(z->zr_opencnt, 0);
    put(z);
}

TEST_F(NsOpen, FlushWritesDirtyAttributes)
{
    zrnode_t *z = file("f");
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    at::under(z, [&] {
        z->zr_attr.size = 77;
        z->zr_flags |= ZR_SIZE_DIRTY;
        z->zr_flags2 |= ZR_SIZE_CHANGE;
        return 0;
    });
    size_t setattrs = sent(VOP_SETATTR).size();
    EXPECT_EQ(ZrFileFlush(z, 0x4), ZR_OK);
    EXPECT_EQ(sent(VOP_SETATTR).size(), setattrs + 1);
    EXPECT_EQ(sim(z->zr_cookie).attr.size, 77u);
    // Data only with nothing to say: no request.
    EXPECT_EQ(ZrFileFlush(z, 0x4), ZR_OK);
    EXPECT_EQ(sent(VOP_SETATTR).size(), setattrs + 1);
    // A pending asynchronous I/O error is returned at once.
    at::set(z, 0, ZR_EIO_PENDING);
    EXPECT_EQ(ZrFileFlush(z, 0), ZR_EIO);
    zrRelLock(&z->zr_rwlock);
    put(z);
}

using TwoClients = nt::TwoClients;

TEST_F(TwoClients, EachSeesTheOthersNamespaceChanges)
{
    // One creates, the other finds it.
    ASSERT_EQ(create(root, "shared"), ZR_OK);
    zrnode_t *z2 = nullptr;
    ASSERT_EQ(lookup(root2, "shared", &z2), ZR_OK);
    EXPECT_EQ(z2->zr_cookie, cookie_of(R, "shared"));
    // The other renames it; the first finds the new name only.
    ASSERT_EQ(ZrShRename(root2, root2, "shared", z2, "moved", nullptr, &cred), ZR_OK);
    zrnode_t *z1 = nullptr;
    EXPECT_EQ(lookup(root, "shared", &z1), ZR_ENOENT);
    ASSERT_EQ(lookup(root, "moved", &z1), ZR_OK);
    EXPECT_EQ(z1->zr_cookie, z2->zr_cookie);
    // The first links and removes; the second follows.
    ASSERT_EQ(ZrShLink(root, z1, "again", &cred), ZR_OK);
    ASSERT_EQ(ZrShRemove(root, nullptr, "moved", z1, &cred, nullptr, VOP_FILETYPE_REG), ZR_OK);
    zrnode_t *z = nullptr;
    EXPECT_EQ(lookup(root2, "moved", &z), ZR_ENOENT);
    ASSERT_EQ(lookup(root2, "again", &z), ZR_OK);
    EXPECT_EQ(z, z2);
    put(z);
    // A symbolic link made by one is read by the other.
    ASSERT_EQ(ZrShSymlink(root2, "l", "/mnt/qvfs1/again", &cred), ZR_OK);
    ASSERT_EQ(lookup(root, "l", &z), ZR_OK);
    char buf[64] = {};
    zr_uio_t *u = zr_uio_allocate_one(UIO_SYSSPACE, UIO_READ, 0, buf, sizeof buf);
    EXPECT_EQ(ZrShReadlink(z, u, &cred), ZR_OK);
    zr_uio_free(u);
    EXPECT_STREQ(buf, "/mnt/qvfs1/again");
    put(z);
    put(z1);
    put(z2);
}

// A file open on one client loses its last name on the other: the first
// client's node still leads to it, but a link through that node finds no
// file to name (its last close frees it, and a new name would lead
// nowhere).
TEST_F(TwoClients, AFileWithNoNameLeftGetsNoNewOne)
{
    ASSERT_EQ(create(root, "f"), ZR_OK);
    zrnode_t *z1 = nullptr, *z2 = nullptr;
    ASSERT_EQ(lookup(root, "f", &z1), ZR_OK);
    const uint64_t f = z1->zr_cookie;
    // Open at the manager only: the client's own open count plays no part.
    ASSERT_EQ(FsmOpenMsg(fc, z1, 0x2, MSG_WAITREPLY), ZR_OK);
    ASSERT_EQ(lookup(root2, "f", &z2), ZR_OK);
    ASSERT_EQ(ZrShRemove(root2, nullptr, "f", z2, &cred, nullptr, VOP_FILETYPE_REG), ZR_OK);
    ASSERT_TRUE(ns().Exists(f));     // kept for the open
    EXPECT_EQ(ZrShLink(root, z1, "g", &cred), ZR_ENOENT);
    EXPECT_EQ(cookie_of(R, "g"), 0u);
    EXPECT_EQ(sim(f).attr.nchildren, 0u);
    put(z1);
    put(z2);
}

// One client renames a name onto another name of the same file, which it
// did not know the other client had just linked: nothing changes, and the
// file keeps both names and its link count.
TEST_F(TwoClients, ARenameOntoAnotherNameOfTheSameFileChangesNothing)
{
    ASSERT_EQ(create(root, "a"), ZR_OK);
    zrnode_t *z1 = nullptr, *z2 = nullptr;
    ASSERT_EQ(lookup(root, "a", &z1), ZR_OK);
    const uint64_t f = z1->zr_cookie;
    ASSERT_EQ(lookup(root2, "a", &z2), ZR_OK);
    ASSERT_EQ(ZrShLink(root2, z2, "b", &cred), ZR_OK);
    ASSERT_EQ(ZrShRename(root, root, "a", z1, "b", nullptr, &cred), ZR_OK);
    EXPECT_EQ(cookie_of(R, "a"), f);
    EXPECT_EQ(cookie_of(R, "b"), f);
    EXPECT_EQ(sim(f).attr.nchildren, 2u);
    put(z1);
    put(z2);
}

} // namespace
