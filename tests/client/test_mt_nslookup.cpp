// Lookup and create end to end against the stand-in manager: the special
// handle names, "." and "..", resends, the directory stamp; creates of
// each kind, the existing-name rules, the owner and group rule, and the
// replay of an exclusive create that the manager carried out before it
// dropped the connection.
#include "client/vfs/linux26/md_vnops.h"
#include "tests/client/ns_fixture.h"

namespace {

using nt::Ns;

uint32_t be32(const std::vector<uint8_t> &m, size_t off)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v = v << 8 | m.at(off + i);
    return v;
}
using nt::R;

// The handle name of (fsid, inode, gen) as the data-management library
// writes it.
std::string handle_name(uint64_t fsid, uint64_t inode, uint32_t gen)
{
    uint8_t b[24] = {};
    for (int i = 0; i < 8; i++) {
        b[i] = static_cast<uint8_t>(fsid >> (56 - 8 * i));
        b[16 + i] = static_cast<uint8_t>(inode >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; i++)
        b[12 + i] = static_cast<uint8_t>(gen >> (24 - 8 * i));
    std::string s = "__ZRFS_Handle.";
    const char *hex = "0123456789abcdef";
    for (uint8_t c : b) {
        s.push_back(hex[c >> 4]);
        s.push_back(hex[c & 0xf]);
    }
    return s;
}

TEST_F(Ns, LookupFindsNamesThroughTheManager)
{
    uint64_t d = ns().Mkdir(R, "d");
    uint64_t f = ns().Mkfile(d, "f", 0640, 42);
    zrnode_t *zd = nullptr, *zf = nullptr;
    ASSERT_EQ(lookup(root, "d", &zd), ZR_OK);
    EXPECT_EQ(zd->zr_cookie, d);
    ZrOsNodeCtx_t ctx{~0ull};
    ASSERT_EQ(lookup(zd, "f", &zf, &ctx), ZR_OK);
    EXPECT_EQ(zf->zr_cookie, f);
    EXPECT_EQ(zf->zr_attr.size, 42u);
    EXPECT_EQ(at::refs(zf), 2);     // the caller's hold and the inode's
    // The stamp: (mtime seconds ^ nanoseconds) + directory generation, 32 bits.
    uint32_t want = (zd->zr_attr.mtime.tv_sec ^ zd->zr_attr.mtime.tv_nsec) + zd->zr_dirgen;
    EXPECT_EQ(ctx.d_time, uint64_t{want});
    put(zf);

    // "." anywhere and ".." in the root are the directory itself; ".."
    // elsewhere asks the manager.
    size_t lookups = sent(VOP_LOOKUP).size();
    zrnode_t *z = nullptr;
    ASSERT_EQ(lookup(zd, ".", &z), ZR_OK);
    EXPECT_EQ(z, zd);
    put(z);
    ASSERT_EQ(lookup(root, "..", &z), ZR_OK);
    EXPECT_EQ(z, root);
    put(z);
    EXPECT_EQ(sent(VOP_LOOKUP).size(), lookups);
    ASSERT_EQ(lookup(zd, "..", &z), ZR_OK);
    EXPECT_EQ(z, root);
    put(z);
    EXPECT_EQ(sent(VOP_LOOKUP).size(), lookups + 1);

    EXPECT_EQ(lookup(zd, "none", &z), ZR_ENOENT);
    EXPECT_EQ(z, nullptr);

    // Not a directory: 9, and the node is left unlocked.
    ASSERT_EQ(lookup(zd, "f", &zf), ZR_OK);
    EXPECT_EQ(lookup(zf, "x", &z), ZR_ENOTDIR);
    EXPECT_EQ(zrAcqWriteLock(&zf->zr_rwlock, 0), ZR_OK);
    zrRelLock(&zf->zr_rwlock);
    put(zf);

    // A manager that keeps answering ZR_EAGAIN is asked again until it
    // answers.
    ns().FailNext(VOP_LOOKUP, ZRFSMSG_STATUS_EXTENDED, ZR_EAGAIN, 3);
    lookups = sent(VOP_LOOKUP).size();
    ASSERT_EQ(lookup(zd, "f", &zf), ZR_OK);
    EXPECT_EQ(sent(VOP_LOOKUP).size(), lookups + 4);
    put(zf);
    put(zd);
}

TEST_F(Ns, SpecialHandleNames)
{
    uint64_t f = ns().Mkfile(R, "f");
    mi.mi_attr.fstat_epoch = 0x1122334455667788ull;
    zrnode_t *zf = nullptr, *z = nullptr;
    ASSERT_EQ(lookup(root, "f", &zf), ZR_OK);
    // A handle's cookie carries the low byte of the generation at bit 47;
    // the stand-in's cookies have 0 there.
    uint32_t gen = 0x100;
    at::under(zf, [&] { return zf->zr_attr.gen = gen; });
    const uint64_t fsid = mi.mi_attr.fstat_epoch;
    struct Case {
        const char *what;
        std::string name;
        uint32_t fsuid;
        ZrError_t want;
        bool found;
    } cases[] = {
        {"cached node", handle_name(fsid, f, gen), 0, ZR_OK, true},
        {"not the superuser", handle_name(fsid, f, gen), 1000, ZR_EPERM, false},
        {"another file system", handle_name(fsid + 1, f, gen), 0, ZR_ENOENT, false},
        {"another generation", handle_name(fsid, f, gen + 0x100), 0, ZR_ENOENT, false},
        // Not cached: the manager resolves it as an ordinary name.
        {"uncached node", handle_name(fsid, f + 0x1000, gen), 0, ZR_ENOENT, false},
        {"61 characters", handle_name(fsid, f, gen).substr(0, 61), 1000, ZR_ENOENT, false},
        {"63 characters", handle_name(fsid, f, gen) + "0", 1000, ZR_ENOENT, false},
    };
    for (const Case &c : cases) {
        linuxif_test_set_fsuid(linuxif_current(), c.fsuid);
        size_t lookups = sent(VOP_LOOKUP).size();
        z = nullptr;
        EXPECT_EQ(lookup(root, c.name, &z), c.want) << c.what;
        EXPECT_EQ(z == zf, c.found) << c.what;
        bool asked = sent(VOP_LOOKUP).size() > lookups;
        EXPECT_EQ(asked, c.name.size() != 62 || std::string(c.what) == "uncached node") << c.what;
        if (z != nullptr)
            put(z);
    }
    linuxif_test_set_fsuid(linuxif_current(), 0);
    put(zf);
}

// The inode entry point over the real lookup: a name too long is refused
// before the manager is asked; a name the manager does not know becomes a
// negative entry, except in a directory being read.
TEST_F(Ns, InodeLookupChecksTheNameAndCachesWhatIsMissing)
{
    ASSERT_NE(root->zr_ip, nullptr);
    linuxif_dentry *rootd = linuxif_d_alloc_anon(linuxif_igrab(root->zr_ip));
    ASSERT_NE(rootd, nullptr);
    linuxif_dentry *d = linuxif_d_alloc(rootd, "x", 1);

    std::string longname(256, 'n');
    size_t lookups = sent(VOP_LOOKUP).size();
    linuxif_dentry *r = zrfs_lookup(root->zr_ip, d, longname.c_str(), 256);
    ASSERT_TRUE(linuxif_IS_ERR(r));
    EXPECT_EQ(linuxif_PTR_ERR(r), -LINUXIF_ENAMETOOLONG);
    EXPECT_FALSE(linuxif_d_hashed(d));
    EXPECT_EQ(sent(VOP_LOOKUP).size(), lookups);

    at::under(root, [&] { return root->zr_flags2 |= ZR_DIR_READING; });
    r = zrfs_lookup(root->zr_ip, d, "x", 1);
    ASSERT_TRUE(linuxif_IS_ERR(r));
    EXPECT_EQ(linuxif_PTR_ERR(r), -LINUXIF_ENOENT);
    EXPECT_FALSE(linuxif_d_hashed(d));
    EXPECT_GT(sent(VOP_LOOKUP).size(), lookups);
    at::under(root, [&] { return root->zr_flags2 &= ~ZR_DIR_READING; });

    EXPECT_EQ(zrfs_lookup(root->zr_ip, d, "x", 1), nullptr);
    EXPECT_TRUE(linuxif_d_hashed(d));
    EXPECT_EQ(linuxif_dentry_inode(d), nullptr);

    linuxif_d_drop(d);
    linuxif_dput(d);
    linuxif_d_drop(rootd);
    linuxif_dput(rootd);
}

TEST_F(Ns, CreateMakesEachKindAndUpdatesTheDirectory)
{
    struct Case {
        const char *name;
        int type;
        uint32_t modebits;
    } cases[] = {
        {"file", VOP_FILETYPE_REG, 0x8000}, {"dir", VOP_FILETYPE_DIR, 0x4000}, {"fifo", VOP_FILETYPE_FIFO, 0x1000},
        {"sock", VOP_FILETYPE_SOCK, 0xc000}, {"chr", VOP_FILETYPE_CHR, 0x2000},
    };
    for (const Case &c : cases) {
        uint32_t children = at::attr(root).nchildren, subdirs = at::attr(root).nsubdirs;
        zrnode_t *z = nullptr;
        ASSERT_EQ(create(root, c.name, c.type, 0x20, 0640, &z), ZR_OK) << c.name;
        uint64_t cookie = cookie_of(R, c.name);
        ASSERT_NE(cookie, 0u) << c.name;
        EXPECT_EQ(z->zr_cookie, cookie);
        EXPECT_EQ(z->zr_attr.filetype, c.type) << c.name;
        SimNode n = sim(cookie);
        EXPECT_EQ(n.attr.filetype, c.type) << c.name;
        EXPECT_EQ(be32(last(VOP_CREATE_V6 + (c.type == VOP_FILETYPE_DIR)), 32) & 0xf000, c.modebits) << c.name;
        EXPECT_EQ(n.attr.mode & 07777, 0640u) << c.name;
        EXPECT_EQ(at::attr(root).nchildren, children + 1) << c.name;
        EXPECT_EQ(at::attr(root).nsubdirs, subdirs + (c.type == VOP_FILETYPE_DIR)) << c.name;
        EXPECT_TRUE(dirty_listed(root)) << c.name;
        MdRelOsNode(z);
    }
    zrnode_t *z = nullptr;
    int locked = 1;
    EXPECT_EQ(ZrShCreate(root, "bad", 0x20, 0, 0644, 7, 0, &cred, nullptr, &z, &locked), ZR_EINVAL);
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(cookie_of(R, "bad"), 0u);
}

TEST_F(Ns, CreateRefusals)
{
    ns().Mkfile(R, "f");
    ns().Mkdir(R, "d");
    struct Case {
        const char *what;
        std::string name;
        int type, cflags;
        bool rdonly;
        ZrError_t want;
    } cases[] = {
        {"256 bytes", std::string(256, 'n'), VOP_FILETYPE_REG, 0x20, false, ZR_ENAMETOOLONG},
        {"dot", ".", VOP_FILETYPE_REG, 0x20, false, ZR_EINVAL},
        {"dot dot", "..", VOP_FILETYPE_DIR, 0x20, false, ZR_EINVAL},
        {"read-only mount", "new", VOP_FILETYPE_REG, 0x20, true, ZR_EROFS},
        {"exclusive on a file", "f", VOP_FILETYPE_REG, 0x20, false, ZR_EEXIST},
        {"directory that exists", "d", VOP_FILETYPE_DIR, 0x20, false, ZR_EEXIST},
        {"file over a directory", "d", VOP_FILETYPE_REG, 0, false, ZR_EEXIST},
    };
    for (const Case &c : cases) {
        if (c.rdonly)
            mi.mi_mnt_opt |= MI_OPT_RDONLY;
        EXPECT_EQ(create(root, c.name, c.type, c.cflags), c.want) << c.what;
        mi.mi_mnt_opt &= ~MI_OPT_RDONLY;
    }
    EXPECT_EQ(cookie_of(R, "new"), 0u);
    // 255 bytes are fine.
    EXPECT_EQ(create(root, std::string(255, 'n')), ZR_OK);
}

TEST_F(Ns, NonExclusiveCreateOfAFileReturnsItAndTruncatesOnRequest)
{
    uint64_t f = ns().Mkfile(R, "f", 0644, 4096);
    zrnode_t *z = nullptr;
    ASSERT_EQ(create(root, "f", VOP_FILETYPE_REG, 0, 0644, &z), ZR_OK);
    EXPECT_EQ(z->zr_cookie, f);
    EXPECT_EQ(sim(f).attr.size, 4096u);
    MdRelOsNode(z);
    ASSERT_EQ(create(root, "f", VOP_FILETYPE_REG, 0x40, 0644, &z), ZR_OK);
    EXPECT_EQ(at::attr(z).size, 0u);
    EXPECT_EQ(sim(f).attr.size, 0u);     // written back at once
    // The truncate opened the file at the manager and closed it with
    // "defer": the node's last reference closes it, as the inode's release
    // would.
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(ZrLastRef(z, 0x2, 1), ZR_OK);
    MdRelOsNode(z);
}

TEST_F(Ns, CreateTakesTheDirectorysGroupAndKeepsSetGidOnlyForMembers)
{
    uint64_t d = ns().Mkdir(R, "g", 02775);
    zrnode_t *zd = nullptr;
    ASSERT_EQ(lookup(root, "g", &zd), ZR_OK);
    at::under(zd, [&] { return zd->zr_attr.gid = 500; });
    linuxif_task *me = linuxif_current();
    linuxif_test_set_fsuid(me, 1000);
    linuxif_test_set_fsgid(me, 100);
    mi.mi_stat_flags &= ~MI_STAT_SUOPS;
    at::under(zd, [&] { return zd->zr_attr.mode = 0x4000 | 02777; });
    struct Case {
        const char *name;
        int type;
        uint32_t mode;
        bool member;
        uint32_t want;
    } cases[] = {
        {"sub", VOP_FILETYPE_DIR, 0755, false, 02755},        // directories inherit set-group-id
        {"member", VOP_FILETYPE_REG, 02755, true, 02755},
        {"outsider", VOP_FILETYPE_REG, 02755, false, 0755},
    };
    for (const Case &c : cases) {
        uint32_t groups[1] = {500};
        linuxif_test_set_groups(me, groups, c.member ? 1 : 0);
        ASSERT_EQ(create(zd, c.name, c.type, 0x20, c.mode), ZR_OK) << c.name;
        SimNode n = sim(cookie_of(d, c.name));
        EXPECT_EQ(n.attr.gid, 500u) << c.name;
        EXPECT_EQ(n.attr.uid, 1000u) << c.name;
        EXPECT_EQ(n.attr.mode & 07777, c.want) << c.name;
    }
    linuxif_test_set_groups(me, nullptr, 0);
    linuxif_test_set_fsuid(me, 0);
    linuxif_test_set_fsgid(me, 0);
    put(zd);
}

TEST_F(Ns, ExclusiveCreateCarriedOutBeforeAFailoverSucceeds)
{
    // The manager makes the file, then drops the connection; the create
    // sent again finds the entry with its own time.
    ns().DropAfter(VOP_CREATE_V6);
    zrnode_t *z = nullptr;
    ASSERT_EQ(create(root, "mine", VOP_FILETYPE_REG, 0x20, 0644, &z), ZR_OK);
    EXPECT_GE(sent(VOP_CREATE_V6).size(), 2u);
    EXPECT_EQ(z->zr_cookie, cookie_of(R, "mine"));
    MdRelOsNode(z);

    // An entry made by someone else (another time) stays an error.
    ns().Mkfile(R, "theirs");
    ns().FailNext(VOP_CREATE_V6, ZRFSMSG_STATUS_EXTENDED, ZR_EAGAIN, 1);
    EXPECT_EQ(create(root, "theirs"), ZR_EEXIST);
}

TEST_F(Ns, InvalidUtf8NamesAreReportedOncePerMount)
{
    kt::clear_log();
    const char bad1[] = "bad\xff" "1", bad2[] = "bad\xfe" "2";
    ASSERT_EQ(create(root, bad1), ZR_OK);
    ASSERT_EQ(create(root, bad2), ZR_OK);
    EXPECT_EQ(kt::count_log("invalid UTF-8 name"), 1);
    EXPECT_TRUE(mi.mi_flags & MI_UTF8_WARNED);
}

} // namespace

namespace {

TEST_F(Ns, AnInterruptedCreateMarksTheDirectoryForAFreshReadAndRemovesNothing)
{
    ns().Mkfile(R, "there");
    ns().FailNext(VOP_CREATE_V6, ZRFSMSG_STATUS_EXTENDED, ZR_EINTR);
    size_t removes = sent(VOP_REMOVE).size();
    EXPECT_EQ(create(root, "there", VOP_FILETYPE_REG, 0), ZR_EINTR);
    EXPECT_TRUE(at::flags2(root) & ZR_ATTRS_STALE);
    EXPECT_EQ(sent(VOP_REMOVE).size(), removes);
    EXPECT_NE(cookie_of(R, "there"), 0u);
}

} // namespace
