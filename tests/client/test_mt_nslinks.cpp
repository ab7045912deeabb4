// Link, remove, rename and symbolic links end to end against the stand-in
// manager, with the replay of a request the manager carried out before it
// dropped the connection, ZR_EAGAIN and ZR_ESYNCING answers, and the
// symbolic-link target cache (also where the reconnect makes a lost link
// again).
#include "client/net/fsmrecon.h"
#include "client/vfs/zrdir.h"
#include "tests/client/ns_fixture.h"

namespace {

using nt::Ns;
using nt::R;

class NsLinks : public Ns {
protected:
    zrnode_t *get_node(zrnode_t *dir, const std::string &name)
    {
        zrnode_t *z = nullptr;
        EXPECT_EQ(lookup(dir, name, &z), ZR_OK) << name;
        return z;
    }
    // A symbolic link "l" made through this client, its node holding the
    // create's journal position and the target in its cache, as the
    // platform's symbolic-link entry leaves them.
    void CachedLink(zrnode_t **zl, uint64_t *cookie)
    {
        char *name = nullptr, *tgt = nullptr;
        uint64_t lsn = 0;
        ASSERT_EQ(ZrShSymlinkLsn(root, "l", "/mnt/qvfs1/t", &cred, &name, &tgt, &lsn, cookie), ZR_OK);
        ASSERT_NE(lsn, 0u);
        zrnode_t *z = *zl = get_node(root, "l");
        at::under(z, [&] {
            z->zr_lsn = lsn;
            z->zr_symlink_name = name;
            return 0;
        });
        ASSERT_EQ(ZrSymlinkCacheFill(z, tgt, ZR_SYMLINK_TGT_BUFLEN, static_cast<int>(strlen(tgt))), 1);
    }
};

TEST_F(NsLinks, LinkRemoveAndRenameChangeTheNamespace)
{
    uint64_t f = ns().Mkfile(R, "f");
    uint64_t d = ns().Mkdir(R, "d");
    zrnode_t *zf = get_node(root, "f"), *zd = get_node(root, "d");
    ASSERT_EQ(ZrShLink(zd, zf, "g", &cred), ZR_OK);
    EXPECT_EQ(cookie_of(d, "g"), f);
    EXPECT_EQ(at::attr(zf).nchildren, 2u);

    ASSERT_EQ(ZrShRename(zd, root, "g", zf, "h", nullptr, &cred), ZR_OK);
    EXPECT_EQ(cookie_of(d, "g"), 0u);
    EXPECT_EQ(cookie_of(R, "h"), f);

    // Remove without the node: the name is looked up.
    ASSERT_EQ(ZrShRemove(root, nullptr, "h", nullptr, &cred, nullptr, VOP_FILETYPE_REG), ZR_OK);
    EXPECT_EQ(cookie_of(R, "h"), 0u);
    ASSERT_EQ(ZrShRemove(root, nullptr, "f", zf, &cred, nullptr, VOP_FILETYPE_REG), ZR_OK);
    EXPECT_FALSE(ns().Exists(f));
    put(zf);
    // The directory's read positions were mapped: its map goes with it.
    ZrError_t derr;
    dir_dups_t *map = mi_dirgetslot(&mi, d, DIR_DUP_CREATE, &derr);
    ASSERT_NE(map, nullptr);
    mi_dirputslot(&mi, map);
    int removed = __atomic_load_n(&dirs_removed, __ATOMIC_RELAXED);
    ASSERT_EQ(ZrShRemove(root, nullptr, "d", zd, &cred, nullptr, VOP_FILETYPE_DIR), ZR_OK);
    EXPECT_FALSE(ns().Exists(d));
    EXPECT_EQ(__atomic_load_n(&dirs_removed, __ATOMIC_RELAXED), removed + 1);
    FreeDirDupChains(&mi);      // the unmount's part
    put(zd);
    // Nothing is left locked.
    EXPECT_EQ(zrAcqWriteLock(&root->zr_rwlock, 0), ZR_OK);
    zrRelLock(&root->zr_rwlock);
}

TEST_F(NsLinks, WrongKindsAndNamesAreRefused)
{
    ns().Mkfile(R, "f");
    uint64_t d = ns().Mkdir(R, "d");     // empty: its links are its own
    zrnode_t *zf = get_node(root, "f"), *zd = get_node(root, "d");
    struct Case {
        const char *what;
        std::function<ZrError_t()> op;
        ZrError_t want;
    } cases[] = {
        {"rmdir of a file", [&] { return ZrShRemove(root, nullptr, "f", zf, &cred, nullptr, VOP_FILETYPE_DIR); },
         ZR_ENOTDIR},
        {"unlink of a directory", [&] { return ZrShRemove(root, nullptr, "d", nullptr, &cred, nullptr, 1); },
         ZR_EISDIR},
        {"link of a directory", [&] { return ZrShLink(root, zd, "e", &cred); }, ZR_EPERM},
        {"link named dot", [&] { return ZrShLink(zd, zf, ".", &cred); }, ZR_EINVAL},
        {"remove of dot dot", [&] { return ZrShRemove(zd, nullptr, "..", nullptr, &cred, nullptr, 2); }, ZR_EINVAL},
        {"directory into itself", [&] { return ZrShRename(root, zd, "d", zd, "x", nullptr, &cred); }, ZR_EINVAL},
        {"rename from dot", [&] { return ZrShRename(root, zd, ".", nullptr, "x", nullptr, &cred); }, ZR_EINVAL},
        {"rename of a missing name", [&] { return ZrShRename(root, zd, "none", nullptr, "x", nullptr, &cred); },
         ZR_ENOENT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.op(), c.want) << c.what;
    EXPECT_NE(cookie_of(R, "f"), 0u);
    EXPECT_EQ(cookie_of(d, "x"), 0u);
    EXPECT_EQ(at::attr(zf).nchildren, 1u);
    put(zf);
    put(zd);
}

// Each request carried out and then the connection dropped, answered
// ZR_EAGAIN, or answered ZR_ESYNCING: the operation ends as if the manager
// had answered once.
TEST_F(NsLinks, ResentRequestsRecogniseTheirOwnWork)
{
    enum Fault { DROP, RETRY, SYNCING };
    struct Case {
        const char *what;
        uint16_t subtype;
        Fault fault;
    } cases[] = {
        {"link dropped", VOP_LINK, DROP},       {"link 27", VOP_LINK, RETRY},     {"link 47", VOP_LINK, SYNCING},
        {"remove dropped", VOP_REMOVE, DROP},   {"remove 27", VOP_REMOVE, RETRY}, {"remove 47", VOP_REMOVE, SYNCING},
        {"rename dropped", VOP_RENAME, DROP},   {"rename 27", VOP_RENAME, RETRY}, {"rename 47", VOP_RENAME, SYNCING},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n);
        n++;
        uint64_t f = ns().Mkfile(R, a);
        zrnode_t *zf = get_node(root, a);
        size_t before = sent(c.subtype).size();
        if (c.fault == DROP)
            ns().DropAfter(c.subtype);
        else
            ns().FailNext(c.subtype, ZRFSMSG_STATUS_EXTENDED, c.fault == RETRY ? ZR_EAGAIN : ZR_ESYNCING);
        ZrError_t err = ZR_EIO;
        auto op = [&] {
            switch (c.subtype) {
            case VOP_LINK: err = ZrShLink(root, zf, b.c_str(), &cred); break;
            case VOP_REMOVE: err = ZrShRemove(root, nullptr, a.c_str(), zf, &cred, nullptr, 1); break;
            default: err = ZrShRename(root, root, a.c_str(), zf, b.c_str(), nullptr, &cred); break;
            }
        };
        if (c.fault == SYNCING)
            advancing(op);
        else
            op();
        EXPECT_EQ(err, ZR_OK) << c.what;
        EXPECT_EQ(sent(c.subtype).size(), before + 2) << c.what;
        switch (c.subtype) {
        case VOP_LINK:
            EXPECT_EQ(cookie_of(R, b), f) << c.what;
            EXPECT_EQ(at::attr(zf).nchildren, 2u) << c.what;   // counted once
            break;
        case VOP_REMOVE: EXPECT_FALSE(ns().Exists(f)) << c.what; break;
        default:
            EXPECT_EQ(cookie_of(R, a), 0u) << c.what;
            EXPECT_EQ(cookie_of(R, b), f) << c.what;
            break;
        }
        put(zf);
    }
}

TEST_F(NsLinks, ResentRequestsThatFindOtherWorkFail)
{
    uint64_t f = ns().Mkfile(R, "f");
    uint64_t g = ns().Mkfile(R, "g");
    zrnode_t *zf = get_node(root, "f");
    // The link's name leads elsewhere: 7.
    ns().FailNext(VOP_LINK, ZRFSMSG_STATUS_EXTENDED, ZR_EAGAIN);
    EXPECT_EQ(ZrShLink(root, zf, "g", &cred), ZR_EEXIST);
    EXPECT_EQ(at::attr(zf).nchildren, 1u);
    // The rename's source is gone and the target is another file: 2.
    ns().FailNext(VOP_RENAME, ZRFSMSG_STATUS_EXTENDED, ZR_EAGAIN);
    EXPECT_EQ(ZrShRename(root, root, "none", zf, "g", nullptr, &cred), ZR_ENOENT);
    EXPECT_EQ(cookie_of(R, "g"), g);
    EXPECT_EQ(cookie_of(R, "f"), f);
    put(zf);
}

TEST_F(NsLinks, AFailedRemoveStillStampsTheDirectory)
{
    ns().Mkfile(R, "f");
    zrnode_t *zf = get_node(root, "f");
    undirty();
    ns().FailNext(VOP_REMOVE, ZRFSMSG_STATUS_EXTENDED, ZR_EACCES);
    EXPECT_EQ(ZrShRemove(root, nullptr, "f", zf, &cred, nullptr, 1), ZR_EACCES);
    EXPECT_TRUE(dirty_listed(root));
    EXPECT_TRUE(at::flags(root) & (ZR_MTIME_DIRTY | ZR_CTIME_DIRTY));
    put(zf);
}

TEST_F(NsLinks, AttributeRepliesUpdateTheNodes)
{
    caps(FSM_CAP_V6 | 0x2);
    uint64_t d = ns().Mkdir(R, "d");
    ns().Mkfile(d, "f");
    ns().Mkfile(d, "keep");
    zrnode_t *zd = get_node(root, "d"), *zf = get_node(zd, "f");
    ASSERT_EQ(ZrShRename(zd, root, "f", zf, "f2", nullptr, &cred), ZR_OK);
    // The directories' counts come from the manager's records.
    EXPECT_EQ(at::attr(zd).nchildren, sim(d).attr.nchildren);
    EXPECT_EQ(at::attr(root).nchildren, sim(R).attr.nchildren);
    ASSERT_EQ(ZrShRemove(root, nullptr, "f2", zf, &cred, nullptr, 1), ZR_OK);
    EXPECT_EQ(at::attr(root).nchildren, sim(R).attr.nchildren);
    EXPECT_EQ(at::attr(zf).nchildren, 0u);
    put(zf);
    put(zd);
}

TEST_F(NsLinks, SymbolicLinksAndTheirTargetCache)
{
    std::string target = "/mnt/qvfs1/" + std::string(340, 't');     // 351 bytes
    ASSERT_EQ(target.size(), 351u);
    ASSERT_EQ(ZrShSymlink(root, "l", target.c_str(), &cred), ZR_OK);
    uint64_t l = cookie_of(R, "l");
    ASSERT_NE(l, 0u);
    EXPECT_EQ(sim(l).target, target);
    zrnode_t *zl = get_node(root, "l");
    // A small buffer takes the first bytes; the cache keeps the whole.
    char small[16] = {}, big[400] = {};
    zr_uio_t *u = zr_uio_allocate_one(UIO_SYSSPACE, UIO_READ, 0, small, sizeof small);
    ASSERT_EQ(ZrShReadlink(zl, u, &cred), ZR_OK);
    EXPECT_EQ(std::string(small, sizeof small), target.substr(0, sizeof small));
    zr_uio_free(u);
    EXPECT_EQ(zl->zr_symlink_tgt_len, 351);
    size_t reads = sent(VOP_READLINK).size();
    u = zr_uio_allocate_one(UIO_SYSSPACE, UIO_READ, 0, big, sizeof big);
    ASSERT_EQ(ZrShReadlink(zl, u, &cred), ZR_OK);
    EXPECT_EQ(std::string(big), target);
    EXPECT_EQ(u->uio_resid, static_cast<int64_t>(sizeof big - 351));
    zr_uio_free(u);
    EXPECT_EQ(sent(VOP_READLINK).size(), reads);
    char raw[ZR_SYMLINK_TGT_BUFLEN] = {};
    ASSERT_EQ(ZrReadSymlink(zl, &cred, raw), ZR_OK);
    EXPECT_EQ(std::string(raw), target);
    put(zl);

    // Limits, and a link's target read from a file.
    EXPECT_EQ(ZrShSymlink(root, std::string(256, 'n').c_str(), "t", &cred), ZR_ENAMETOOLONG);
    EXPECT_EQ(ZrShSymlink(root, std::string(255, 'n').c_str(), "t", &cred), ZR_OK);
    EXPECT_EQ(ZrShSymlink(root, "m", (target + "x").c_str(), &cred), ZR_ENAMETOOLONG);
    EXPECT_EQ(ZrShSymlink(root, "..", "t", &cred), ZR_EINVAL);
    ns().Mkfile(R, "f");
    zrnode_t *zf = get_node(root, "f");
    u = zr_uio_allocate_one(UIO_SYSSPACE, UIO_READ, 0, big, sizeof big);
    EXPECT_EQ(ZrShReadlink(zf, u, &cred), ZR_EINVAL);
    zr_uio_free(u);
    put(zf);
}

TEST_F(NsLinks, ResentSymbolicLinkComparesTheTarget)
{
    ns().DropAfter(VOP_SYMLINK_V2);
    char *name = nullptr, *tgt = nullptr;
    uint64_t lsn = 0, cookie = 0;
    ASSERT_EQ(ZrShSymlinkLsn(root, "mine", "/mnt/qvfs1/a", &cred, &name, &tgt, &lsn, &cookie), ZR_OK);
    EXPECT_EQ(cookie, cookie_of(R, "mine"));
    ASSERT_NE(name, nullptr);
    ASSERT_NE(tgt, nullptr);
    EXPECT_STREQ(name, "mine");
    EXPECT_STREQ(tgt, "/mnt/qvfs1/a");
    zrZoneFree(name, ZR_SYMLINK_NAME_BUFLEN, nameMaxZone);
    zrZoneFree(tgt, ZR_SYMLINK_TGT_BUFLEN, noZone);

    ns().Mksymlink(R, "theirs", "/mnt/qvfs1/b");
    ns().FailNext(VOP_SYMLINK_V2, ZRFSMSG_STATUS_EXTENDED, ZR_EAGAIN);
    name = tgt = nullptr;
    EXPECT_EQ(ZrShSymlinkLsn(root, "theirs", "/mnt/qvfs1/a", &cred, &name, &tgt, &lsn, &cookie), ZR_EEXIST);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(tgt, nullptr);
    EXPECT_EQ(zrAcqWriteLock(&root->zr_rwlock, 0), ZR_OK);
    zrRelLock(&root->zr_rwlock);
}

TEST_F(NsLinks, AReconnectMakesALostSymbolicLinkAgainFromItsCache)
{
    uint64_t cookie = 0;
    zrnode_t *zl = nullptr;
    ASSERT_NO_FATAL_FAILURE(CachedLink(&zl, &cookie));
    // The manager loses the link in a failover.
    ASSERT_TRUE(ns().Lose(R, "l"));
    ASSERT_FALSE(ns().Exists(cookie));
    ASSERT_EQ(zrAcqWriteLock(&zl->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(TryFsmRecreate(zl, 0), ZR_OK);
    zrRelLock(&zl->zr_rwlock);
    EXPECT_EQ(cookie_of(R, "l"), cookie);
    EXPECT_EQ(sim(cookie).target, "/mnt/qvfs1/t");
    put(zl);
}

// A name removed through this client is gone on purpose: the last release
// of the node must not make it again, as it does for a create the manager
// lost.
TEST_F(NsLinks, ARemovedNameIsNotMadeAgain)
{
    uint64_t cookie = 0;
    zrnode_t *zl = nullptr;
    ASSERT_NO_FATAL_FAILURE(CachedLink(&zl, &cookie));
    ASSERT_EQ(ZrShRemove(root, nullptr, "l", nullptr, &cred, nullptr, 1), ZR_OK);
    ASSERT_FALSE(ns().Exists(cookie));
    EXPECT_EQ(at::under(zl, [&] { return static_cast<int>(zl->zr_lsn != 0); }), 0) << "nothing left to replay";
    ASSERT_EQ(zrAcqWriteLock(&zl->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(TryFsmRecreate(zl, 0), ZR_OK);
    zrRelLock(&zl->zr_rwlock);
    EXPECT_EQ(cookie_of(R, "l"), 0u) << "the removed link stays removed";
    put(zl);
}

} // namespace

namespace {

// While the data-management application answers a rename event, the moved
// and the replaced file's own mutexes, which the platform holds for the
// rename, are free: the application may work on those files meanwhile.
TEST_F(NsLinks, RenameEventLetsThePlatformsFileMutexesGo)
{
    uint64_t a = ns().Mkfile(R, "a");
    ns().Mkfile(R, "b");
    zrnode_t *za = get_node(root, "a"), *zb = get_node(root, "b");
    ASSERT_NE(za->zr_ip, nullptr);
    ASSERT_NE(zb->zr_ip, nullptr);
    // A tiering record older than rename tracking: every rename is told.
    mgr.dmig.SetAttr(R, "QVEA", std::vector<uint8_t>(18, 0));
    mi.mi_stat_flags |= MI_STAT_DMAPI;
    mi.mi_attr.fs_eventset |= uint64_t{1} << 10;
    mgr.dmig.Script({{SimDmigAnswer::HOLD}});

    // Both mutexes in address order, as the platform takes them.
    linuxif_inode *lo = za->zr_ip < zb->zr_ip ? za->zr_ip : zb->zr_ip;
    linuxif_inode *hi = za->zr_ip < zb->zr_ip ? zb->zr_ip : za->zr_ip;
    std::atomic<int> rc{-1};
    std::thread renamer([&] {
        linuxif_lock_i_mutex(lo);
        linuxif_lock_i_mutex(hi);
        rc = ZrShRename(root, root, "a", za, "b", zb, &cred);
        linuxif_unlock_i_mutex(hi);
        linuxif_unlock_i_mutex(lo);
    });
    bool held = wait_until([&] { return mgr.dmig.Held() == 1 || rc.load() != -1; }, kWaitBound,
                           "the rename event at the manager") && mgr.dmig.Held() == 1;
    EXPECT_TRUE(held);
    std::atomic<bool> took{false};
    std::thread app([&] {
        linuxif_lock_i_mutex(lo);
        linuxif_lock_i_mutex(hi);
        linuxif_unlock_i_mutex(hi);
        linuxif_unlock_i_mutex(lo);
        took = true;
    });
    if (held) {
        EXPECT_TRUE(wait_until([&] { return took.load(); }, kWaitBound, "both mutexes during the event"));
    }
    mgr.dmig.ReleaseAll();
    app.join();
    renamer.join();
    EXPECT_EQ(rc.load(), ZR_OK);
    EXPECT_EQ(cookie_of(R, "b"), a);
    put(za);
    put(zb);
}

} // namespace
