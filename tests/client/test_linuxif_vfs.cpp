// The layer's name cache and host calls over a small in-memory file system
// behind the operation tables: lookups cache positive and negative names,
// name changes keep the cache right, a directory keeps one entry, and every
// inode and entry is gone once the cache is pruned.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "client/linuxif/linuxif.h"
#include "tests/client/client_fixture.h"

namespace {

struct MemNode {
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t nlink = 1;
    std::map<std::string, uint64_t> kids;
    std::string target;
};

struct MemFs {
    std::map<uint64_t, MemNode> nodes;
    uint64_t next = 2;
    uint32_t stamp = 1;         // negative entries carry it
    int lookups = 0;            // calls that reached the file system
    bool revalidate = true;     // the stamp test is on
    std::vector<std::string> xattrs;    // extended attribute names, unprefixed
    int xattr_adds = 0;         // names another caller adds, one after each list call
};

MemFs *fs_of(linuxif_inode *ip) { return static_cast<MemFs *>(linuxif_get_superblock_generic_sbp(linuxif_get_i_sb(ip))); }
uint64_t ino_of(linuxif_inode *ip) { return linuxif_get_i_ino(ip); }

void fill(linuxif_inode *ip, void *desc)
{
    MemNode &n = static_cast<MemFs *>(desc)->nodes[ino_of(ip)];
    linuxif_set_inode_ops(ip, n.mode, 0, 0);
    linuxif_set_i_uid(ip, n.uid);
    linuxif_set_i_gid(ip, n.gid);
    linuxif_set_i_nlink(ip, n.nlink);
}

const linuxif_super_ops_t kSuper = {nullptr, nullptr, fill, nullptr, nullptr, nullptr, nullptr, nullptr};

linuxif_inode *iget(MemFs *fs, linuxif_inode *any, uint64_t ino)
{
    return linuxif_iget(linuxif_get_i_sb(any), ino, fs);
}

// Under the root, "__handle.<ino>" reaches any node, as a handle name does
// in the client: a directory's is added beside its own name.
constexpr char kHandleName[] = "__handle.";

std::string handle_name(linuxif_inode *ip) { return kHandleName + std::to_string(ino_of(ip)); }

linuxif_dentry *mem_lookup(linuxif_inode *dir, linuxif_dentry *d, const char *name, int len)
{
    MemFs *fs = fs_of(dir);
    fs->lookups++;
    std::string n(name, static_cast<size_t>(len));
    if (ino_of(dir) == 1 && n.rfind(kHandleName, 0) == 0) {
        auto it = fs->nodes.find(strtoull(n.c_str() + strlen(kHandleName), nullptr, 10));
        if (it != fs->nodes.end()) {
            int is_dir = (it->second.mode & 0170000) == 0040000;
            return linuxif_d_splice_alias(iget(fs, dir, it->first), d, is_dir);
        }
    }
    MemNode &p = fs->nodes[ino_of(dir)];
    auto it = p.kids.find(std::string(name, static_cast<size_t>(len)));
    if (it == p.kids.end()) {
        linuxif_d_add_null(d, fs->stamp);
        return nullptr;
    }
    return linuxif_d_splice_alias(iget(fs, dir, it->second), d, 0);
}

int make(linuxif_inode *dir, linuxif_dentry *d, uint32_t mode, const char *target)
{
    MemFs *fs = fs_of(dir);
    uint64_t ino = fs->next++;
    MemNode n;
    n.mode = mode;
    n.uid = linuxif_get_fsuid();
    n.gid = linuxif_get_fsgid();
    n.nlink = (mode & 0170000) == 0040000 ? 2 : 1;
    if (target != nullptr)
        n.target = target;
    fs->nodes[ino] = n;
    fs->nodes[ino_of(dir)].kids[linuxif_dentry_name(d)] = ino;
    linuxif_d_instantiate(d, iget(fs, dir, ino));
    return 0;
}

int mem_create(linuxif_inode *dir, linuxif_dentry *d, uint32_t mode, int, int, int) { return make(dir, d, mode, nullptr); }
int mem_mkdir(linuxif_inode *dir, linuxif_dentry *d, uint32_t mode)
{
    linuxif_add_i_nlink(dir, 1);
    return make(dir, d, 0040000 | mode, nullptr);
}
int mem_symlink(linuxif_inode *dir, linuxif_dentry *d, const char *target) { return make(dir, d, 0120777, target); }

int mem_link(linuxif_dentry *src, linuxif_inode *dir, linuxif_dentry *d)
{
    linuxif_inode *ip = linuxif_dentry_inode(src);
    fs_of(dir)->nodes[ino_of(dir)].kids[linuxif_dentry_name(d)] = ino_of(ip);
    linuxif_inc_i_count(ip);
    linuxif_add_i_nlink(ip, 1);
    linuxif_d_instantiate(d, ip);
    return 0;
}

int mem_remove(linuxif_inode *dir, linuxif_dentry *d)
{
    MemFs *fs = fs_of(dir);
    linuxif_inode *ip = linuxif_dentry_inode(d);
    if (!fs->nodes[ino_of(ip)].kids.empty())
        return -LINUXIF_ENOTEMPTY;
    fs->nodes[ino_of(dir)].kids.erase(linuxif_dentry_name(d));
    linuxif_add_i_nlink(ip, -1);
    return 0;
}

int mem_rename(linuxif_inode *sdir, linuxif_dentry *sd, linuxif_inode *tdir, linuxif_dentry *td)
{
    MemFs *fs = fs_of(sdir);
    uint64_t ino = fs->nodes[ino_of(sdir)].kids[linuxif_dentry_name(sd)];
    fs->nodes[ino_of(sdir)].kids.erase(linuxif_dentry_name(sd));
    fs->nodes[ino_of(tdir)].kids[linuxif_dentry_name(td)] = ino;
    linuxif_d_invalidate_rename(sd, td);
    return 0;
}

int mem_readlink(linuxif_dentry *d, char *buf, int len)
{
    const std::string &t = fs_of(linuxif_dentry_inode(d))->nodes[ino_of(linuxif_dentry_inode(d))].target;
    int n = static_cast<int>(t.size()) < len ? static_cast<int>(t.size()) : len;
    memcpy(buf, t.data(), static_cast<size_t>(n));
    return n;
}

int mem_revalidate(linuxif_dentry *d, int)
{
    if (linuxif_dentry_inode(d) != nullptr)
        return 1;
    linuxif_dentry *p = linuxif_get_parent(d);
    MemFs *fs = fs_of(linuxif_dentry_inode(p));
    linuxif_dput(p);
    return !fs->revalidate || linuxif_dentry_get_time(d) == fs->stamp;
}

const linuxif_inode_ops_t kInodeOps = {mem_lookup, mem_create, nullptr,    mem_mkdir,  mem_symlink,
                                       mem_link,   mem_rename, mem_remove, mem_remove, nullptr,
                                       nullptr,    nullptr,    nullptr,    mem_readlink};
const linuxif_dentry_ops_t kDentryOps = {mem_revalidate, nullptr};

// Directory reading and handles: a handle is the inode number.
int mem_readdir(linuxif_inode *dir, void *ctx, linuxif_filldir_t fill, int64_t *offset, int)
{
    const MemNode &n = fs_of(dir)->nodes[ino_of(dir)];
    int64_t at = 0;
    for (const auto &kid : n.kids) {
        if (at++ < *offset)
            continue;
        if (fill(ctx, kid.first.c_str(), static_cast<int>(kid.first.size()), at, kid.second, 0) != 0)
            return 0;
        *offset = at;
    }
    return 0;
}

int mem_encode(linuxif_inode *ip, uint32_t *w)
{
    w[0] = static_cast<uint32_t>(ino_of(ip));
    w[1] = 0;
    return 0;
}
uint32_t mem_generation(linuxif_inode *) { return 5; }

linuxif_dentry *mem_decode(linuxif_super_block *sb, uint32_t *fh, int len, int type, linuxif_acceptable_t ok, void *ctx)
{
    return linuxif_find_exported_dentry(sb, fh, type == LINUXIF_FH_PARENT && len >= 4 ? fh + 2 : nullptr, ok, ctx);
}

linuxif_dentry *mem_get_dentry(linuxif_super_block *sb, void *words)
{
    MemFs *fs = static_cast<MemFs *>(linuxif_get_superblock_generic_sbp(sb));
    uint64_t ino = static_cast<uint32_t *>(words)[0];
    if (fs->nodes.count(ino) == 0)
        return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(-LINUXIF_ESTALE));
    linuxif_dentry *d = linuxif_d_alloc_anon(linuxif_iget(sb, ino, fs));
    linuxif_d_drop(d);
    return d;
}

linuxif_dentry *mem_get_parent(linuxif_dentry *child)
{
    linuxif_inode *ip = linuxif_dentry_inode(child);
    MemFs *fs = fs_of(ip);
    for (const auto &n : fs->nodes)
        for (const auto &kid : n.second.kids)
            if (kid.second == ino_of(ip)) {
                uint32_t w[2] = {static_cast<uint32_t>(n.first), 0};
                return mem_get_dentry(linuxif_get_i_sb(ip), w);
            }
    return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(-LINUXIF_ESTALE));
}

struct NameSearch {
    char *name;
    uint64_t ino;
    bool found;
};
int find_one(void *buf, const char *name, int len, int64_t, uint64_t ino, unsigned)
{
    NameSearch *s = static_cast<NameSearch *>(buf);
    if (ino != s->ino)
        return 0;
    memcpy(s->name, name, static_cast<size_t>(len));
    s->name[len] = '\0';
    s->found = true;
    return 1;
}
int mem_get_name(linuxif_dentry *parent, char *name, linuxif_dentry *child)
{
    linuxif_file *f = linuxif_dentry_open(parent, nullptr, 0);
    if (linuxif_IS_ERR(f))
        return static_cast<int>(linuxif_PTR_ERR(f));
    NameSearch s = {name, ino_of(linuxif_dentry_inode(child)), false};
    int rc = linuxif_vfs_readdir(f, find_one, &s);
    linuxif_fput(f);
    return rc != 0 ? rc : s.found ? 0 : -LINUXIF_ENOENT;
}

const linuxif_file_ops_t kFileOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, mem_readdir, nullptr, nullptr, nullptr};
const linuxif_export_ops_t kExportOps = {mem_encode,     mem_generation, nullptr,     mem_decode,
                                         mem_get_dentry, mem_get_parent, mem_get_name};
// The names as the client's handler lists them; another caller may add one
// right after any call.
int mem_listxattr(linuxif_inode *ip, char *buf, size_t size)
{
    MemFs *fs = fs_of(ip);
    std::string all;
    for (auto &n : fs->xattrs)
        all += n + std::string(1, '\0');
    int rc = static_cast<int>(all.size());
    if (buf != nullptr && all.size() > size)
        rc = -LINUXIF_ERANGE;
    else if (buf != nullptr)
        memcpy(buf, all.data(), all.size());
    if (fs->xattr_adds > 0) {
        fs->xattr_adds--;
        fs->xattrs.push_back("added" + std::to_string(fs->xattrs.size()));
    }
    return rc;
}

const linuxif_xattr_ops_t kXattrOps = {nullptr, nullptr, mem_listxattr};
const linuxif_fs_ops_t kFsOps = {&kInodeOps, &kFileOps, &kDentryOps, &kExportOps, nullptr, &kXattrOps};

class LayerVfs : public ::testing::Test {
protected:
    MemFs fs;
    linuxif_super_block *sb = nullptr;
    linuxif_inode *root = nullptr;     // the host's reference
    const linuxif_vfs_cred_t user{100, 100, 0, nullptr};

    void SetUp() override
    {
        kt::reset_layer();
        fs.nodes[1].mode = 0040777;
        fs.nodes[1].nlink = 2;
        sb = linuxif_sb_create(&kSuper, &fs);
        ASSERT_NE(sb, nullptr);
        linuxif_sb_set_fs_ops(sb, &kFsOps);
        linuxif_inode *rip = linuxif_iget(sb, 1, &fs);
        ASSERT_NE(rip, nullptr);
        ASSERT_EQ(linuxif_set_s_params(sb, rip, 4096, 1ull << 40), 0);
        root = linuxif_vfs_root(sb);
        ASSERT_EQ(root, rip);
    }
    void TearDown() override
    {
        linuxif_vfs_forget(root, 1);
        linuxif_prune_dcache(sb);
        linuxif_dentry *r = linuxif_get_s_root(sb);
        linuxif_inode *rip = linuxif_dentry_inode(r);
        linuxif_clear_s_root(sb);
        linuxif_iput_real(rip);
        EXPECT_EQ(linuxif_test_sb_dentries(sb), 0);
        EXPECT_EQ(linuxif_test_sb_inodes(sb), 0);
        EXPECT_EQ(linuxif_sb_destroy(sb), 0);
        linuxif_test_reset();
    }

    int Lookup(linuxif_inode *dir, const char *name, linuxif_inode **ipp = nullptr)
    {
        linuxif_inode *ip = nullptr;
        linuxif_kstat_t st{};
        int rc = linuxif_vfs_lookup(dir, name, &user, &ip, &st);
        if (rc == 0 && ipp != nullptr)
            *ipp = ip;
        else if (rc == 0)
            linuxif_vfs_forget(ip, 1);
        return rc;
    }
};

TEST_F(LayerVfs, NameOperationsRoundTrip)
{
    linuxif_inode *dir = nullptr;
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_mkdir(root, "d", 0755, &user, &dir, &st), 0);
    EXPECT_EQ(st.mode, 0040755u);
    EXPECT_EQ(st.uid, 100u);
    EXPECT_EQ(linuxif_get_i_nlink(root), 3u);

    linuxif_file *f = nullptr;
    linuxif_inode *file = nullptr;
    ASSERT_EQ(linuxif_vfs_create(dir, "f", 0644, LINUXIF_O_RDWR, &user, &file, &st, &f), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(linuxif_vfs_release(f, &user), 0);
    EXPECT_EQ(linuxif_vfs_create(dir, "f", 0644, LINUXIF_O_RDWR | LINUXIF_O_EXCL, &user, nullptr, &st, &f),
              -LINUXIF_EEXIST);
    EXPECT_EQ(f, nullptr);

    linuxif_inode *again = nullptr;
    ASSERT_EQ(Lookup(dir, "f", &again), 0);
    EXPECT_EQ(again, file);
    linuxif_vfs_forget(again, 1);

    // Rename moves the cached name: the old one answers "not found" from
    // the cache, the new one finds the same inode.
    ASSERT_EQ(linuxif_vfs_rename(dir, "f", root, "g", &user), 0);
    int before = fs.lookups;
    EXPECT_EQ(Lookup(dir, "f"), -LINUXIF_ENOENT);
    ASSERT_EQ(Lookup(root, "g", &again), 0);
    EXPECT_EQ(again, file);
    linuxif_vfs_forget(again, 1);
    EXPECT_EQ(fs.lookups, before + 1);   // only the dropped source name was asked again

    ASSERT_EQ(linuxif_vfs_link(file, dir, "h", &user, &st), 0);
    EXPECT_EQ(st.nlink, 2u);
    ASSERT_EQ(linuxif_vfs_symlink(root, "s", "d/h", &user, nullptr, &st), 0);
    linuxif_inode *sl = nullptr;
    ASSERT_EQ(Lookup(root, "s", &sl), 0);
    char buf[16] = {};
    EXPECT_EQ(linuxif_vfs_readlink(sl, buf, sizeof buf, &user), 3);
    EXPECT_STREQ(buf, "d/h");
    EXPECT_EQ(linuxif_vfs_readlink(file, buf, sizeof buf, &user), -LINUXIF_EINVAL);
    linuxif_vfs_forget(sl, 1);

    // Refusals the layer makes before the file system is asked.
    const struct {
        int rc;
        int expect;
    } refusals[] = {
        {linuxif_vfs_unlink(root, "d", &user), -LINUXIF_EISDIR},
        {linuxif_vfs_rmdir(root, "g", &user), -LINUXIF_ENOTDIR},
        {linuxif_vfs_rmdir(root, "d", &user), -LINUXIF_ENOTEMPTY},
        {linuxif_vfs_rename(root, "d", dir, "sub", &user), -LINUXIF_EINVAL},
        {linuxif_vfs_rename(root, "g", root, "d", &user), -LINUXIF_EISDIR},
        {linuxif_vfs_link(dir, root, "dl", &user, &st), -LINUXIF_EPERM},
        {linuxif_vfs_lookup(root, std::string(256, 'n').c_str(), &user, nullptr, nullptr), -LINUXIF_ENAMETOOLONG},
        {linuxif_vfs_lookup(root, "..", &user, nullptr, nullptr), -LINUXIF_EINVAL},
        {linuxif_vfs_lookup(file, "x", &user, nullptr, nullptr), -LINUXIF_ENOTDIR},
        {linuxif_vfs_mkdir(root, "g", 0755, &user, nullptr, &st), -LINUXIF_EEXIST},
    };
    for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; i++)
        EXPECT_EQ(refusals[i].rc, refusals[i].expect) << "case " << i;

    ASSERT_EQ(linuxif_vfs_unlink(root, "g", &user), 0);
    ASSERT_EQ(linuxif_vfs_unlink(dir, "h", &user), 0);
    ASSERT_EQ(linuxif_vfs_unlink(root, "s", &user), 0);
    EXPECT_EQ(linuxif_get_i_nlink(file), 0u);
    linuxif_vfs_forget(file, 1);
    linuxif_vfs_forget(dir, 1);
    ASSERT_EQ(linuxif_vfs_rmdir(root, "d", &user), 0);
    EXPECT_EQ(Lookup(root, "d"), -LINUXIF_ENOENT);
    // Only the root is alive once the idle names are gone.
    linuxif_prune_dcache(sb);
    EXPECT_EQ(linuxif_test_sb_inodes(sb), 1);
}

// A name moved to a shorter one reaches the file system whole: the removal
// after the rename asks for the new name, not the tail of the old one.
TEST_F(LayerVfs, ANameRenamedShorterIsRemovedByItsNewName)
{
    linuxif_inode *dir = nullptr;
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_mkdir(root, "tmp", 0755, &user, &dir, &st), 0);
    linuxif_file *f = nullptr;
    ASSERT_EQ(linuxif_vfs_create(dir, "key_7.1234", 0644, LINUXIF_O_RDWR, &user, nullptr, &st, &f), 0);
    EXPECT_EQ(linuxif_vfs_release(f, &user), 0);
    ASSERT_EQ(linuxif_vfs_rename(dir, "key_7.1234", root, "key_7", &user), 0);
    EXPECT_EQ(fs.nodes[1].kids.count("key_7"), 1u);
    ASSERT_EQ(linuxif_vfs_unlink(root, "key_7", &user), 0);
    EXPECT_EQ(fs.nodes[1].kids.count("key_7"), 0u) << "the file system removed the new name";
    EXPECT_EQ(Lookup(root, "key_7"), -LINUXIF_ENOENT);
    linuxif_vfs_forget(dir, 1);
    ASSERT_EQ(linuxif_vfs_rmdir(root, "tmp", &user), 0);
}

TEST_F(LayerVfs, NegativeNamesAreCachedUntilTheirStampIsOld)
{
    EXPECT_EQ(Lookup(root, "missing"), -LINUXIF_ENOENT);
    EXPECT_EQ(Lookup(root, "missing"), -LINUXIF_ENOENT);
    EXPECT_EQ(fs.lookups, 1);
    fs.stamp++;   // the directory changed
    EXPECT_EQ(Lookup(root, "missing"), -LINUXIF_ENOENT);
    EXPECT_EQ(fs.lookups, 2);
    // A name created meanwhile elsewhere is found once the stamp moves.
    fs.nodes[7].mode = 0100644;
    fs.nodes[1].kids["missing"] = 7;
    EXPECT_EQ(Lookup(root, "missing"), -LINUXIF_ENOENT);
    fs.stamp++;
    EXPECT_EQ(Lookup(root, "missing"), 0);
    // Creation over a cached negative name uses that entry.
    linuxif_inode *ip = nullptr;
    linuxif_kstat_t st{};
    EXPECT_EQ(Lookup(root, "new"), -LINUXIF_ENOENT);
    ASSERT_EQ(linuxif_vfs_mkdir(root, "new", 0700, &user, &ip, &st), 0);
    EXPECT_EQ(Lookup(root, "new"), 0);
    linuxif_vfs_forget(ip, 1);
}

TEST_F(LayerVfs, DirectoryKeepsOneEntryUnlessJustAdded)
{
    linuxif_inode *dir = nullptr;
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_mkdir(root, "d", 0755, &user, &dir, &st), 0);
    linuxif_dentry *rootd = linuxif_get_s_root(sb);
    linuxif_dentry *named = linuxif_d_lookup(rootd, "d", 1);
    ASSERT_NE(named, nullptr);

    // Found again under another name (as a handle lookup would): the one
    // entry moves there.
    linuxif_dentry *other = linuxif_d_alloc(rootd, "e", 1);
    ASSERT_NE(other, nullptr);
    linuxif_dentry *got = linuxif_d_splice_alias(linuxif_igrab(dir), other, 0);
    EXPECT_EQ(got, named);
    EXPECT_STREQ(std::string(linuxif_dentry_name(got), linuxif_dentry_name_len(got)).c_str(), "e");
    EXPECT_EQ(linuxif_d_lookup(rootd, "d", 1), nullptr);
    linuxif_dput(got);
    linuxif_dput(other);
    EXPECT_EQ(linuxif_test_d_aliases(dir), 1);

    // Added beside it: two names.
    linuxif_dentry *beside = linuxif_d_alloc(rootd, "f", 1);
    EXPECT_EQ(linuxif_d_splice_alias(linuxif_igrab(dir), beside, 1), nullptr);
    EXPECT_EQ(linuxif_test_d_aliases(dir), 2);
    linuxif_dput(beside);
    linuxif_dput(named);

    // Shrinking the root's idle children frees both names and their
    // references: only the host's reference keeps the directory.
    linuxif_shrink_dcache_parent(rootd);
    EXPECT_EQ(linuxif_test_d_aliases(dir), 0);
    EXPECT_EQ(linuxif_get_i_count(dir), 1);
    linuxif_vfs_forget(dir, 1);
}

// Another host moved a directory below one of its own subdirectories as
// this cache knows them: the directory found there gets a new entry, and
// neither a lookup nor a rename leaves two entries holding each other (the
// teardown finds every entry and inode freed).
TEST_F(LayerVfs, ADirectoryFoundBelowItsOwnEntryMakesNoLoop)
{
    linuxif_inode *x = nullptr, *y = nullptr;
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_mkdir(root, "x", 0755, &user, &x, &st), 0);
    ASSERT_EQ(linuxif_vfs_mkdir(x, "y", 0755, &user, &y, &st), 0);
    linuxif_dentry *rootd = linuxif_get_s_root(sb);
    linuxif_dentry *xd = linuxif_d_lookup(rootd, "x", 1);
    ASSERT_NE(xd, nullptr);
    linuxif_dentry *yd = linuxif_d_lookup(xd, "y", 1);
    ASSERT_NE(yd, nullptr);
    // Parents followed a few steps up: a loop never gets to the root.
    auto reaches_root = [&](linuxif_dentry *d) {
        bool found = false;
        linuxif_dentry *cur = linuxif_get_parent(d);
        for (int i = 0; i < 16 && !found; i++) {
            found = cur == rootd;
            linuxif_dentry *up = linuxif_get_parent(cur);
            linuxif_dput(cur);
            cur = up;
        }
        linuxif_dput(cur);
        return found;
    };

    // A lookup below y finds x.
    linuxif_dentry *found = linuxif_d_alloc(yd, "x", 1);
    ASSERT_NE(found, nullptr);
    linuxif_dentry *got = linuxif_d_splice_alias(linuxif_igrab(x), found, 0);
    linuxif_dentry *now = got != nullptr ? got : found;
    EXPECT_EQ(linuxif_dentry_inode(now), x);
    EXPECT_TRUE(reaches_root(now));
    EXPECT_TRUE(reaches_root(yd));
    EXPECT_EQ(linuxif_d_lookup(rootd, "x", 1), nullptr);
    if (got != nullptr)
        linuxif_dput(got);
    linuxif_dput(found);

    // A rename of y's entry to below itself, as a lookup meanwhile could
    // leave this cache.
    linuxif_dentry *target = linuxif_d_alloc(yd, "z", 1);
    ASSERT_NE(target, nullptr);
    linuxif_d_invalidate_rename(yd, target);
    EXPECT_TRUE(reaches_root(yd));
    linuxif_dput(target);
    linuxif_dput(yd);
    linuxif_dput(xd);
    linuxif_vfs_forget(y, 1);
    linuxif_vfs_forget(x, 1);
}

// A directory reached by its handle name as well has one set of names: each
// of its names finds what the other cached, a removal asks the file system
// for the name itself and leaves it under neither, and new names go where
// the tree has the directory.
TEST_F(LayerVfs, ADirectoryWithAHandleNameKeepsOneSetOfNames)
{
    linuxif_inode *dir = nullptr, *sub = nullptr, *file = nullptr;
    linuxif_kstat_t st{};
    linuxif_file *f = nullptr;
    ASSERT_EQ(linuxif_vfs_mkdir(root, "d", 0755, &user, &dir, &st), 0);
    ASSERT_EQ(linuxif_vfs_mkdir(dir, "sub", 0755, &user, &sub, &st), 0);
    ASSERT_EQ(linuxif_vfs_create(dir, "f", 0644, LINUXIF_O_RDWR, &user, &file, &st, &f), 0);
    EXPECT_EQ(linuxif_vfs_release(f, &user), 0);
    // Opened by handle: both directories get their handle names.
    for (linuxif_inode *ip : {dir, sub}) {
        linuxif_inode *got = nullptr;
        ASSERT_EQ(Lookup(root, handle_name(ip).c_str(), &got), 0);
        EXPECT_EQ(got, ip);
        linuxif_vfs_forget(got, 1);
        EXPECT_EQ(linuxif_test_d_aliases(ip), 2);
    }
    linuxif_dentry *rootd = linuxif_get_s_root(sb);
    std::string hd = handle_name(dir);
    linuxif_dentry *own = linuxif_d_lookup(rootd, "d", 1);
    linuxif_dentry *beside = linuxif_d_lookup(rootd, hd.c_str(), static_cast<int>(hd.size()));
    ASSERT_NE(own, nullptr);
    ASSERT_NE(beside, nullptr);
    ASSERT_NE(own, beside);
    auto entry = [](linuxif_dentry *parent, const char *name) {
        linuxif_dentry *e = linuxif_d_lookup(parent, name, static_cast<int>(strlen(name)));
        linuxif_dentry *was = e;
        if (e != nullptr)
            linuxif_dput(e);
        return was;
    };
    EXPECT_NE(entry(own, "f"), nullptr);
    EXPECT_EQ(entry(own, "f"), entry(beside, "f"));
    EXPECT_EQ(entry(own, "sub"), entry(beside, "sub"));
    int asked = fs.lookups;
    EXPECT_EQ(Lookup(dir, "f"), 0);
    EXPECT_EQ(Lookup(dir, "sub"), 0);
    EXPECT_EQ(fs.lookups, asked) << "cached names are found whichever name the directory has";
    // The directory cannot move below itself, whichever name it has.
    EXPECT_EQ(linuxif_vfs_rename(root, "d", dir, "x", &user), -LINUXIF_EINVAL);

    // Removals by the directory's inode, as the host makes them.
    ASSERT_EQ(linuxif_vfs_rmdir(dir, "sub", &user), 0);
    ASSERT_EQ(linuxif_vfs_unlink(dir, "f", &user), 0);
    for (const char *name : {"sub", "f"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs.nodes[ino_of(dir)].kids.count(name), 0u) << "the file system removed that very name";
        for (linuxif_dentry *p : {own, beside}) {
            linuxif_dentry *e = linuxif_d_lookup(p, name, static_cast<int>(strlen(name)));
            EXPECT_TRUE(e == nullptr || linuxif_dentry_inode(e) == nullptr);
            if (e != nullptr)
                linuxif_dput(e);
        }
        EXPECT_EQ(Lookup(dir, name), -LINUXIF_ENOENT);
    }
    // Found again by its own name, the directory keeps its handle name.
    EXPECT_EQ(Lookup(root, "d"), 0);
    EXPECT_EQ(entry(rootd, hd.c_str()), beside);
    EXPECT_EQ(linuxif_test_d_aliases(dir), 2);

    linuxif_dput(own);
    linuxif_dput(beside);
    linuxif_vfs_forget(file, 1);
    linuxif_vfs_forget(sub, 1);
    linuxif_vfs_forget(dir, 1);
    ASSERT_EQ(linuxif_vfs_rmdir(root, "d", &user), 0);
}

TEST_F(LayerVfs, GenericAttributeChangesFollowTheOwnerRules)
{
    linuxif_inode *ip = nullptr;
    linuxif_kstat_t st{};
    linuxif_file *f = nullptr;
    ASSERT_EQ(linuxif_vfs_create(root, "f", 0664, LINUXIF_O_RDWR, &user, &ip, &st, &f), 0);
    EXPECT_EQ(linuxif_vfs_release(f, &user), 0);
    ASSERT_EQ(linuxif_test_page_add(ip, 0, 0), 0);
    ASSERT_EQ(linuxif_test_page_add(ip, 3, 0), 0);
    const uint32_t groups[] = {300};
    const linuxif_vfs_cred_t other{101, 300, 1, groups};
    const linuxif_vfs_cred_t rootcred{0, 0, 0, nullptr};
    linuxif_iattr_t a{};
    a.ia_valid = LINUXIF_ATTR_MODE;
    a.ia_mode = 02755;
    EXPECT_EQ(linuxif_vfs_setattr(ip, &a, &other, &st), -LINUXIF_EPERM);
    // The owner outside the file's group loses the set-group-id bit.
    linuxif_set_i_gid(ip, 300);
    a.ia_mode = 02755;
    ASSERT_EQ(linuxif_vfs_setattr(ip, &a, &user, &st), 0);
    EXPECT_EQ(st.mode, 0100755u);
    a.ia_valid = LINUXIF_ATTR_UID;
    a.ia_uid = 101;
    EXPECT_EQ(linuxif_vfs_setattr(ip, &a, &user, &st), -LINUXIF_EPERM);
    ASSERT_EQ(linuxif_vfs_setattr(ip, &a, &rootcred, &st), 0);
    EXPECT_EQ(st.uid, 101u);
    // A size change needs write permission and cuts the page cache.
    a.ia_valid = LINUXIF_ATTR_SIZE;
    a.ia_size = 5000;
    EXPECT_EQ(linuxif_vfs_setattr(ip, &a, &user, &st), -LINUXIF_EACCES);
    ASSERT_EQ(linuxif_vfs_setattr(ip, &a, &other, &st), 0);
    EXPECT_EQ(st.size, 5000u);
    EXPECT_EQ(linuxif_test_page_count(ip, nullptr), 1);
    EXPECT_EQ(linuxif_vfs_setattr(root, &a, &rootcred, &st), -LINUXIF_EISDIR);
    linuxif_vfs_forget(ip, 1);
}

// Only entries reachable by name are accepted: a disconnected one is
// reconnected under its parent by the generic decoding.
int connected_only(void *, linuxif_dentry *d)
{
    linuxif_dentry *p = linuxif_get_parent(d);
    bool named = p != d;
    linuxif_dput(p);
    return named;
}

TEST_F(LayerVfs, HandlesReconnectUnderTheirParent)
{
    linuxif_inode *dir = nullptr;
    linuxif_inode *file = nullptr;
    linuxif_kstat_t st{};
    linuxif_file *f = nullptr;
    ASSERT_EQ(linuxif_vfs_mkdir(root, "d", 0755, &user, &dir, &st), 0);
    ASSERT_EQ(linuxif_vfs_create(dir, "f", 0644, LINUXIF_O_RDWR, &user, &file, &st, &f), 0);
    EXPECT_EQ(linuxif_vfs_release(f, &user), 0);
    linuxif_prune_dcache(sb);   // no cached names: decoding must find them

    linuxif_dentry *rootd = linuxif_get_s_root(sb);
    linuxif_dentry *dd = linuxif_d_lookup(rootd, "d", 1);
    EXPECT_EQ(dd, nullptr);

    // A file handle with its parent: reconnected by name under the parent.
    uint32_t fh[7] = {static_cast<uint32_t>(ino_of(file)), 0, static_cast<uint32_t>(ino_of(dir)), 0, 0, 0, 5};
    linuxif_dentry *d = mem_decode(sb, fh, 7, LINUXIF_FH_PARENT, connected_only, nullptr);
    ASSERT_FALSE(linuxif_IS_ERR(d));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(linuxif_dentry_inode(d), file);
    EXPECT_EQ(std::string(linuxif_dentry_name(d), linuxif_dentry_name_len(d)), "f");
    linuxif_dput(d);
    // A directory handle: reconnected through its parent's lookup.
    uint32_t dh[5] = {static_cast<uint32_t>(ino_of(dir)), 0, 0, 0, 5};
    d = mem_decode(sb, dh, 5, LINUXIF_FH_OBJECT, connected_only, nullptr);
    ASSERT_FALSE(linuxif_IS_ERR(d));
    EXPECT_EQ(linuxif_dentry_inode(d), dir);
    linuxif_dentry *p = linuxif_get_parent(d);
    EXPECT_EQ(p, rootd);
    linuxif_dput(p);
    linuxif_dput(d);
    EXPECT_EQ(Lookup(root, "d"), 0);
    // A generation that is not the inode's, or a file that is gone: stale.
    dh[4] = 6;
    d = linuxif_decode_fh(sb, dh, 5, LINUXIF_FH_OBJECT);
    ASSERT_TRUE(linuxif_IS_ERR(d));
    EXPECT_EQ(linuxif_PTR_ERR(d), -LINUXIF_ESTALE);
    dh[0] = 99;
    d = linuxif_decode_fh(sb, dh, 5, LINUXIF_FH_OBJECT);
    ASSERT_TRUE(linuxif_IS_ERR(d));
    EXPECT_EQ(linuxif_PTR_ERR(d), -LINUXIF_ESTALE);
    // A file that lost its name: nothing to reconnect.
    fs.nodes[ino_of(dir)].kids.clear();
    d = mem_decode(sb, fh, 7, LINUXIF_FH_PARENT, connected_only, nullptr);
    ASSERT_TRUE(linuxif_IS_ERR(d));
    EXPECT_EQ(linuxif_PTR_ERR(d), -LINUXIF_ENOENT);
    fs.nodes[ino_of(dir)].kids["f"] = ino_of(file);

    // Reading the directory through an open file moves its position.
    linuxif_file *df = nullptr;
    ASSERT_EQ(linuxif_vfs_open(dir, 0, &user, &df), 0);
    std::vector<std::string> names;
    auto collect = [](void *buf, const char *name, int len, int64_t, uint64_t, unsigned) {
        static_cast<std::vector<std::string> *>(buf)->emplace_back(name, static_cast<size_t>(len));
        return 0;
    };
    EXPECT_EQ(linuxif_vfs_readdir_as(df, collect, &names, &user), 0);
    EXPECT_EQ(names, std::vector<std::string>{"f"});
    EXPECT_EQ(linuxif_file_pos(df), 1);
    EXPECT_EQ(linuxif_vfs_open(dir, LINUXIF_O_RDWR, &user, &f), -LINUXIF_EISDIR);
    EXPECT_EQ(linuxif_vfs_release(df, &user), 0);

    linuxif_vfs_forget(file, 1);
    linuxif_vfs_forget(dir, 1);
}

// The list of extended attribute names while other callers add names: a
// caller with room gets a whole list, one asking the length a length, and
// only a buffer too small for the list is refused.
TEST_F(LayerVfs, AttributeNamesAreListedWhileTheListGrows)
{
    fs.xattrs = {"colour", "shape"};
    fs.xattr_adds = 4;
    std::vector<char> buf(65536);
    int n = linuxif_vfs_listxattr(root, buf.data(), buf.size(), &user);
    ASSERT_GT(n, 0) << "a 64 KiB buffer";
    std::string got(buf.data(), static_cast<size_t>(n));
    const std::string first("user.colour\0user.shape\0", 23);
    EXPECT_EQ(0u, got.find(first)) << got;
    EXPECT_EQ('\0', got.back());
    n = linuxif_vfs_listxattr(root, nullptr, 0, &user);
    EXPECT_GE(n, static_cast<int>(got.size())) << "the length alone";
    n = linuxif_vfs_listxattr(root, buf.data(), first.size(), &user);
    EXPECT_EQ(-LINUXIF_ERANGE, n) << "a buffer for the first two names only";
}

} // namespace
