// The inode entry points over the real namespace operations on a mounted
// qvfs1 (stand-in manager): each namespace change through the layer's host
// calls reaches the manager, a cached name whose node went stale is asked
// for again, a child's name is found by reading its parent for real, and
// root runs only files with an execute bit.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/zrattr.h"
#include "sim/sim_namespace.h"
#include "tests/client/qvfs1_mount.h"
#include "tests/support/wait_until.h"

namespace {

constexpr uint64_t R = SimNamespace::kRoot;
const linuxif_vfs_cred_t kRootCred{0, 0, 0, nullptr};

class InodeNs : public mt::Qvfs1Mount {
protected:
    SimNamespace &ns() { return mgr.Namespace(); }
    static zrnode_t *node(linuxif_inode *ip) { return static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(ip)); }
    static uint64_t cookie(linuxif_inode *ip) { return node(ip)->zr_cookie; }
    size_t lookups()
    {
        size_t n = 0;
        for (const SimMsg &m : mgr.Messages()) {
            zrfsmsg_t h;
            n += m.type == FSM_MSGTYPE_VOP && zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h) == ZRFSMSG_OK &&
                 h.subtype == VOP_LOOKUP && !(h.flags & ZRFSMSG_FLAG_REPLY);
        }
        return n;
    }
    // Requests of a node operation sent so far; with a cookie, only those
    // naming that file (opens and closes).
    size_t sent(uint16_t subtype, uint64_t file = 0)
    {
        size_t n = 0;
        for (const SimMsg &m : mgr.Messages()) {
            zrfsmsg_t h;
            if (m.type != FSM_MSGTYPE_VOP || zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h) != ZRFSMSG_OK ||
                h.subtype != subtype || (h.flags & ZRFSMSG_FLAG_REPLY))
                continue;
            uint64_t named = 0;
            if (subtype == VOP_OPEN) {
                VopOpenH_t q;
                if (zrfsmsg_get_body(VopOpenHFields, &q, m.bytes.data(), m.bytes.size(), VOP_OPEN_H_SIZE) == 0)
                    named = q.file_cookie;
            } else if (subtype == VOP_CLOSE) {
                VopCloseH_t q;
                if (zrfsmsg_get_body(VopCloseV2HFields, &q, m.bytes.data(), m.bytes.size(), VOP_CLOSE_H_SIZE) == 0)
                    named = q.file_cookie;
            }
            n += file == 0 || named == file;
        }
        return n;
    }
    uint32_t opens_at_manager(uint64_t c)
    {
        SimNode n;
        return ns().Get(c, &n) ? n.opens : 0;
    }
    // The node's attributes are to be fetched again (as after a notice).
    static void mark_stale(linuxif_inode *ip)
    {
        zrnode_t *z = node(ip);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
        z->zr_flags2 |= ZR_ATTRS_STALE;
        linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
    }
};

TEST_F(InodeNs, EachNamespaceChangeThroughTheEntryPointsReachesTheManager)
{
    linuxif_inode *root = linuxif_vfs_root(sb);
    ASSERT_NE(root, nullptr);
    linuxif_kstat_t st{};
    linuxif_inode *d = nullptr, *f = nullptr, *l = nullptr;
    linuxif_file *fp = nullptr;

    ASSERT_EQ(linuxif_vfs_mkdir(root, "d", 0750, &kRootCred, &d, &st), 0);
    uint64_t dc = ns().Lookup(R, "d");
    ASSERT_NE(dc, 0u);
    EXPECT_EQ(cookie(d), dc);
    EXPECT_EQ(st.mode, 040750u);
    EXPECT_EQ(st.nlink, 2u);
    ASSERT_EQ(linuxif_vfs_getattr(root, &kRootCred, &st), 0);
    EXPECT_EQ(st.nlink, 3u) << "the new subdirectory's link to the root";

    ASSERT_EQ(linuxif_vfs_create(d, "f", 0640, LINUXIF_O_RDWR | LINUXIF_O_EXCL, &kRootCred, &f, &st, &fp), 0);
    uint64_t fc = ns().Lookup(dc, "f");
    ASSERT_NE(fc, 0u);
    EXPECT_EQ(cookie(f), fc);
    EXPECT_EQ(st.mode, 0100640u);
    ASSERT_EQ(linuxif_vfs_release(fp, &kRootCred), 0);

    ASSERT_EQ(linuxif_vfs_link(f, root, "g", &kRootCred, &st), 0);
    EXPECT_EQ(ns().Lookup(R, "g"), fc);
    EXPECT_EQ(st.nlink, 2u);

    ASSERT_EQ(linuxif_vfs_rename(root, "g", d, "h", &kRootCred), 0);
    EXPECT_EQ(ns().Lookup(R, "g"), 0u);
    EXPECT_EQ(ns().Lookup(dc, "h"), fc);
    linuxif_inode *h = nullptr;
    ASSERT_EQ(linuxif_vfs_lookup(d, "h", &kRootCred, &h, &st), 0);
    EXPECT_EQ(h, f);
    linuxif_vfs_forget(h, 1);
    EXPECT_EQ(linuxif_vfs_lookup(root, "g", &kRootCred, nullptr, &st), -LINUXIF_ENOENT);

    const char target[] = "/mnt/qvfs1/d/h";
    ASSERT_EQ(linuxif_vfs_symlink(root, "l", target, &kRootCred, &l, &st), 0);
    EXPECT_EQ(st.mode & 0170000, 0120000u);
    EXPECT_EQ(cookie(l), ns().Lookup(R, "l"));
    char buf[64] = {};
    EXPECT_EQ(linuxif_vfs_readlink(l, buf, sizeof buf, &kRootCred), static_cast<int>(strlen(target)));
    EXPECT_STREQ(buf, target);

    // The first name goes, the file stays under its second; then it goes.
    ASSERT_EQ(linuxif_vfs_unlink(d, "f", &kRootCred), 0);
    EXPECT_EQ(ns().Lookup(dc, "f"), 0u);
    EXPECT_TRUE(ns().Exists(fc));
    ASSERT_EQ(linuxif_vfs_getattr(f, &kRootCred, &st), 0);
    EXPECT_EQ(st.nlink, 1u);
    ASSERT_EQ(linuxif_vfs_unlink(d, "h", &kRootCred), 0);
    EXPECT_EQ(ns().Lookup(dc, "h"), 0u);
    // Its close after the release was deferred: it goes at its last reference.
    SimNode gone;
    ASSERT_TRUE(ns().Get(fc, &gone));
    EXPECT_EQ(gone.attr.nchildren, 0u);
    ASSERT_EQ(linuxif_vfs_unlink(root, "l", &kRootCred), 0);
    EXPECT_EQ(ns().Lookup(R, "l"), 0u);
    ASSERT_EQ(linuxif_vfs_rmdir(root, "d", &kRootCred), 0);
    EXPECT_FALSE(ns().Exists(dc));
    ASSERT_EQ(linuxif_vfs_getattr(root, &kRootCred, &st), 0);
    EXPECT_EQ(st.nlink, 2u);

    linuxif_vfs_forget(l, 1);
    linuxif_vfs_forget(f, 1);
    EXPECT_TRUE(wait_until([&] { return !ns().Exists(fc); }, kWaitBound, "the removed file gone at its last reference"));
    linuxif_vfs_forget(d, 1);
    linuxif_vfs_forget(root, 1);
}

// A manager that opens a new regular file for its creator: the create's
// open is the file's open (no open request, for writing or reading after
// it), and it ends with the file's last reference whether the file is still
// named or was removed while open. A create that finds the name made no
// open at the manager: the file is opened with a request of its own.
TEST_F(InodeNs, AnOpenMadeByTheCreateIsTheFilesOpenUntilItsLastReference)
{
    ns().OpenOnCreate(true);
    linuxif_inode *root = linuxif_vfs_root(sb);
    ASSERT_NE(root, nullptr);
    const linuxif_vfs_cred_t &user = kRootCred;
    struct Case {
        const char *name;
        bool remove_while_open;
    } cases[] = {{"kept", false}, {"removed", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        linuxif_kstat_t st{};
        linuxif_inode *ip = nullptr;
        linuxif_file *w = nullptr, *r = nullptr;
        size_t opens = sent(VOP_OPEN);
        ASSERT_EQ(linuxif_vfs_create(root, c.name, 0666, LINUXIF_O_RDWR | LINUXIF_O_EXCL, &user, &ip, &st, &w), 0);
        uint64_t fc = ns().Lookup(R, c.name);
        ASSERT_NE(fc, 0u);
        ASSERT_EQ(cookie(ip), fc);
        EXPECT_EQ(opens_at_manager(fc), 1u);
        ASSERT_EQ(linuxif_vfs_open(ip, 0, &user, &r), 0);
        EXPECT_EQ(sent(VOP_OPEN), opens) << "the create's open serves both";
        if (c.remove_while_open) {
            ASSERT_EQ(linuxif_vfs_unlink(root, c.name, &kRootCred), 0);
            EXPECT_TRUE(ns().Exists(fc)) << "still open here";
        }
        ASSERT_EQ(linuxif_vfs_release(w, &user), 0);
        ASSERT_EQ(linuxif_vfs_release(r, &user), 0);
        // Its name no longer holds it either (as when the kernel prunes it).
        linuxif_d_prune_aliases(ip);
        linuxif_vfs_forget(ip, 1);
        EXPECT_TRUE(wait_until([&] { return opens_at_manager(fc) == 0; }, kWaitBound, "the manager's open closed"));
        EXPECT_EQ(sent(VOP_CLOSE, fc), 1u);
        if (c.remove_while_open)
            EXPECT_TRUE(wait_until([&] { return !ns().Exists(fc); }, kWaitBound, "the removed file gone"));
        else
            EXPECT_TRUE(ns().Exists(fc));
    }

    // The name exists: the create answers with the file, opened by a request.
    linuxif_kstat_t st{};
    linuxif_inode *ip = nullptr;
    linuxif_file *w = nullptr;
    size_t opens = sent(VOP_OPEN);
    uint64_t fc = ns().Lookup(R, "kept");
    ASSERT_EQ(linuxif_vfs_create(root, "kept", 0666, LINUXIF_O_RDWR, &user, &ip, &st, &w), 0);
    ASSERT_EQ(cookie(ip), fc);
    EXPECT_EQ(sent(VOP_OPEN, fc), 1u);
    EXPECT_EQ(sent(VOP_OPEN), opens + 1);
    ASSERT_EQ(linuxif_vfs_release(w, &user), 0);
    linuxif_d_prune_aliases(ip);
    linuxif_vfs_forget(ip, 1);
    EXPECT_TRUE(wait_until([&] { return opens_at_manager(fc) == 0; }, kWaitBound, "the manager's open closed"));
    linuxif_vfs_forget(root, 1);
}

// A host whose kernel creates only a name its lookup has just missed: the
// name is not asked for again. One made meanwhile elsewhere (here, at the
// manager behind the client's back) is the create's to find: a plain
// create opens it, an exclusive one, a directory or a link gives EEXIST.
// A name known here is still found, with no request, and a new one is
// cached as a lookup's would be.
TEST_F(InodeNs, CreatesAfterAMissAnswerForNamesMadeMeanwhile)
{
    linuxif_inode *root = linuxif_vfs_root(sb);
    ASSERT_NE(root, nullptr);
    enum What { Create, CreateExcl, Mkdir, Symlink };
    auto make = [&](What w, const char *name, linuxif_inode **ip, linuxif_kstat_t *st) {
        linuxif_file *fp = nullptr;
        int rc;
        switch (w) {
        case Create:
        case CreateExcl: {
            uint32_t fl = LINUXIF_O_RDWR | (w == CreateExcl ? LINUXIF_O_EXCL : 0);
            rc = linuxif_vfs_create_after_miss(root, name, 0644, fl, &kRootCred, ip, st, &fp);
            break;
        }
        case Mkdir:
            rc = linuxif_vfs_mkdir_after_miss(root, name, 0755, &kRootCred, ip, st);
            break;
        case Symlink:
            rc = linuxif_vfs_symlink_after_miss(root, name, "elsewhere", &kRootCred, ip, st);
            break;
        }
        if (fp != nullptr) {
            EXPECT_EQ(linuxif_vfs_release(fp, &kRootCred), 0);
        }
        return rc;
    };
    struct Case {
        const char *name;
        char there;     // made at the manager first: 'f' file, 'd' directory, 'l' link, 0 none
        What what;
        int want;
        size_t own;     // lookups of the client's own creation (a new link is looked up once made)
    } cases[] = {
        {"m_file", 'f', Create, 0, 0},
        {"m_excl", 'f', CreateExcl, -LINUXIF_EEXIST, 0},
        {"m_dir_on_file", 'f', Mkdir, -LINUXIF_EEXIST, 0},
        {"m_dir_on_dir", 'd', Mkdir, -LINUXIF_EEXIST, 0},
        {"m_link_on_file", 'f', Symlink, -LINUXIF_EEXIST, 0},
        {"m_link_on_link", 'l', Symlink, -LINUXIF_EEXIST, 0},
        {"new_file", 0, CreateExcl, 0, 0},
        {"new_dir", 0, Mkdir, 0, 0},
        {"new_link", 0, Symlink, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t had = c.there == 'f'   ? ns().Mkfile(R, c.name, 0644, 5000)
                       : c.there == 'd' ? ns().Mkdir(R, c.name)
                       : c.there == 'l' ? ns().Mksymlink(R, c.name, "there")
                                        : 0;
        size_t asked = lookups();
        linuxif_inode *ip = nullptr;
        linuxif_kstat_t st{};
        ASSERT_EQ(make(c.what, c.name, &ip, &st), c.want);
        EXPECT_EQ(lookups(), asked + c.own) << "the missed name asked for again";
        uint64_t now = ns().Lookup(R, c.name);
        if (had != 0) {
            EXPECT_EQ(now, had) << "the file made meanwhile stays";
        }
        if (c.want != 0)
            continue;
        ASSERT_NE(ip, nullptr);
        EXPECT_EQ(cookie(ip), now);
        if (had != 0) {
            EXPECT_EQ(st.size, 5000u) << "opened, not made anew";
        }
        // Cached now: found here with no request, and a second creation of
        // it refused without one.
        linuxif_inode *again = nullptr;
        ASSERT_EQ(linuxif_vfs_lookup(root, c.name, &kRootCred, &again, &st), 0);
        EXPECT_EQ(again, ip);
        linuxif_vfs_forget(again, 1);
        linuxif_inode *none = nullptr;
        EXPECT_EQ(make(c.what == Create ? CreateExcl : c.what, c.name, &none, &st), -LINUXIF_EEXIST);
        EXPECT_EQ(lookups(), asked + c.own);
        linuxif_vfs_forget(ip, 1);
    }
    linuxif_vfs_forget(root, 1);
}

// A rename on a host whose kernel has just looked the new name up: a new
// name with no entry here is not asked for again, and one made meanwhile
// elsewhere (at the manager behind the client's back) is replaced, as a
// rename replaces a name; a new name known here is still found with no
// request, and one whose entry no longer holds is asked for, so that the
// file now under it is the rename's victim.
TEST_F(InodeNs, RenamesAfterAMissAskOnlyForNamesKnownHere)
{
    linuxif_inode *root = linuxif_vfs_root(sb);
    ASSERT_NE(root, nullptr);
    linuxif_dentry *rootd = linuxif_get_s_root(sb);
    struct Case {
        const char *to;
        char there;     // the new name: 0 none, 'm' made at the manager only, 'k' known here, 's' known but replaced since
        size_t asked;   // lookups the rename sends
    } cases[] = {
        {"r_new", 0, 0},
        {"r_made", 'm', 0},
        {"r_known", 'k', 0},
        {"r_stale", 's', 2},     // the entry's check, then the name itself
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        const std::string from = std::string(c.to) + "_src";
        uint64_t src = ns().Mkfile(R, from, 0644, 100);
        linuxif_inode *sip = nullptr;
        linuxif_kstat_t st{};
        ASSERT_EQ(linuxif_vfs_lookup(root, from.c_str(), &kRootCred, &sip, &st), 0);
        uint64_t old = c.there != 0 ? ns().Mkfile(R, c.to, 0644, 200) : 0;
        linuxif_inode *vip = nullptr;
        if (c.there == 'k' || c.there == 's') {
            ASSERT_EQ(linuxif_vfs_lookup(root, c.to, &kRootCred, &vip, &st), 0);
        }
        if (c.there == 's') {
            // Another client replaced it under the same name.
            ASSERT_TRUE(ns().Lose(R, c.to));
            old = ns().Mkfile(R, c.to, 0644, 300);
            mark_stale(vip);
        }
        size_t asked = lookups();
        ASSERT_EQ(linuxif_vfs_rename_after_miss(root, from.c_str(), root, c.to, &kRootCred), 0);
        EXPECT_EQ(lookups(), asked + c.asked);
        EXPECT_EQ(ns().Lookup(R, c.to), src) << "the new name leads to the moved file";
        EXPECT_EQ(ns().Lookup(R, from), 0u) << "the old name is gone";
        if (old != 0) {
            EXPECT_FALSE(ns().Exists(old)) << "the file the name held is replaced";
        }
        if (c.there == 'k') {
            EXPECT_EQ(linuxif_get_i_nlink(vip), 0u) << "the victim known here loses its name";
        }
        // The moved file is found under its new name.
        linuxif_dentry *d = linuxif_d_lookup(rootd, c.to, static_cast<int>(strlen(c.to)));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(linuxif_dentry_inode(d), sip);
        linuxif_dput(d);
        if (vip != nullptr)
            linuxif_vfs_forget(vip, 1);
        linuxif_vfs_forget(sip, 1);
    }
    linuxif_vfs_forget(root, 1);
}

// A cached name holds without a request while its node is current; once
// the node is stale the manager is asked for the name again, and the name
// holds only if it still leads to the same file.
TEST_F(InodeNs, StaleNamesAreAskedForAgain)
{
    linuxif_inode *root = linuxif_vfs_root(sb);
    linuxif_dentry *rootd = linuxif_get_s_root(sb);
    uint64_t a = ns().Mkfile(R, "a");
    linuxif_inode *ip = nullptr;
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_lookup(root, "a", &kRootCred, &ip, &st), 0);
    ASSERT_EQ(cookie(ip), a);
    linuxif_dentry *d = linuxif_d_lookup(rootd, "a", 1);
    ASSERT_NE(d, nullptr);

    size_t asked = lookups();
    EXPECT_EQ(zrfs_dentry_revalidate(d, 0), 1);
    EXPECT_EQ(lookups(), asked) << "a current node is not asked for";

    mark_stale(ip);
    linuxif_dentry_set_time(d, 77);
    EXPECT_EQ(zrfs_dentry_revalidate(d, 0), 1);
    EXPECT_EQ(lookups(), asked + 1);
    EXPECT_EQ(linuxif_dentry_get_time(d), 0u);
    EXPECT_TRUE(linuxif_d_hashed(d));

    // Another client replaced the file under the same name.
    ASSERT_TRUE(ns().Lose(R, "a"));
    uint64_t a2 = ns().Mkfile(R, "a");
    mark_stale(ip);
    EXPECT_EQ(zrfs_dentry_revalidate(d, 0), 0);
    EXPECT_FALSE(linuxif_d_hashed(d));
    linuxif_dput(d);
    linuxif_inode *ip2 = nullptr;
    ASSERT_EQ(linuxif_vfs_lookup(root, "a", &kRootCred, &ip2, &st), 0);
    EXPECT_EQ(cookie(ip2), a2);

    // The name is gone altogether.
    d = linuxif_d_lookup(rootd, "a", 1);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(ns().Lose(R, "a"));
    mark_stale(ip2);
    EXPECT_EQ(zrfs_dentry_revalidate(d, 0), 0);
    linuxif_dput(d);
    EXPECT_EQ(linuxif_vfs_lookup(root, "a", &kRootCred, nullptr, &st), -LINUXIF_ENOENT);

    linuxif_vfs_forget(ip2, 1);
    linuxif_vfs_forget(ip, 1);
    linuxif_vfs_forget(root, 1);
}

// The export code names a child by reading its parent through the real
// directory reader until the child's number comes by.
TEST_F(InodeNs, ChildNameIsFoundByReadingTheParent)
{
    linuxif_inode *root = linuxif_vfs_root(sb);
    linuxif_dentry *rootd = linuxif_get_s_root(sb);
    uint64_t dc = ns().Mkdir(R, "big");
    for (int i = 0; i < 300; i++)
        ns().Mkfile(dc, "name-" + std::to_string(i));
    uint64_t last = ns().Lookup(dc, "name-299"), first = ns().Lookup(dc, "name-0");
    uint64_t outside = ns().Mkfile(R, "outside");
    linuxif_inode *dip = nullptr;
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_lookup(root, "big", &kRootCred, &dip, &st), 0);
    linuxif_dentry *dd = linuxif_d_lookup(rootd, "big", 3);
    ASSERT_NE(dd, nullptr);

    struct Case {
        const char *what;
        uint64_t cookie;
        int want;
        const char *name;
    } cases[] = {
        {"first made", first, 0, "name-0"},
        {"last made", last, 0, "name-299"},
        {"not in the directory", outside, -LINUXIF_ENOENT, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        linuxif_inode *ip = ByHandle(c.cookie);
        ASSERT_NE(ip, nullptr);
        linuxif_dentry *cd = linuxif_d_alloc_anon(linuxif_igrab(ip));
        ASSERT_NE(cd, nullptr);
        char name[LINUXIF_NAME_MAX + 1] = {};
        EXPECT_EQ(zrfs_get_name(dd, name, cd), c.want);
        EXPECT_STREQ(name, c.name);
        linuxif_d_drop(cd);
        linuxif_dput(cd);
        linuxif_vfs_forget(ip, 1);
    }
    linuxif_dput(dd);
    linuxif_vfs_forget(dip, 1);
    linuxif_vfs_forget(root, 1);
}

// With superuser rights granted by the manager, root reads and writes
// anything and searches any directory, but runs a file only when one of
// its execute bits is set, as the host kernel rules.
TEST_F(InodeNs, RootRunsOnlyFilesWithAnExecuteBit)
{
    ASSERT_NE(mi->mi_stat_flags & MI_STAT_SUOPS, 0u);
    struct Case {
        bool dir;
        uint32_t mode;
        int mask;
        int want;
    } cases[] = {
        {false, 0000, 4, 0},  {false, 0000, 2, 0},  {false, 0644, 1, -LINUXIF_EACCES},
        {false, 0100, 1, 0},  {false, 0010, 1, 0},  {false, 0001, 1, 0},
        {true, 0000, 1, 0},   {true, 0600, 1, 0},
    };
    uint64_t fc = ns().Mkfile(R, "run"), dc = ns().Mkdir(R, "dir");
    linuxif_inode *f = ByHandle(fc), *d = ByHandle(dc);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(d, nullptr);
    for (const Case &c : cases) {
        linuxif_inode *ip = c.dir ? d : f;
        zrnode_t *z = node(ip);
        ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
        z->zr_attr.mode = c.mode;
        ZrAttrtoIattr(z, ip, 0);
        zrRelLock(&z->zr_rwlock);
        EXPECT_EQ(linuxif_vfs_access(ip, c.mask, &kRootCred), c.want)
            << (c.dir ? "directory" : "file") << " mode 0" << std::oct << c.mode << " mask " << c.mask;
    }
    linuxif_vfs_forget(f, 1);
    linuxif_vfs_forget(d, 1);
}

} // namespace
