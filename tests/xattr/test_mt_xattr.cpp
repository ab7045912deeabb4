// User extended attributes on a mounted qvfs1, end to end through the
// layer's host calls to the stand-in manager: the namespace and size
// limits, create and replace, the node's cache in front of the manager
// (hits, negative entries, eviction, invalidation by a notice) and the
// data-management attributes sharing that cache.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "client/vfs/zrattr.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrxattr.h"
#include "sim/sim_notice.h"
#include "tests/support/wait_until.h"
#include "tests/xattr/xattr_fixture.h"

namespace {

// The ids differ between the callers, so kOther matches neither the owner nor the group of a file
// kOwner creates; the access test needs that for its refusals.
const linuxif_vfs_cred_t kRoot{0, 0, 0, nullptr};
const linuxif_vfs_cred_t kOwner{100, 100, 0, nullptr};
const linuxif_vfs_cred_t kOther{200, 200, 0, nullptr};

// The helpers go through the layer's host calls with full names, prefix included, except
// OnManager, which looks straight into the manager's store. Comparing the two views shows whether
// a change really left the node's cache.
class Xattr : public xt::Mounted {
protected:
    // An empty string comes back both for an error and for a value of length 0, so callers tell
    // them apart by rc. The buffer is larger than the longest value a set accepts here (1024), so
    // it never causes a range error itself.
    std::string Get(linuxif_inode *ip, const char *name, int *rc, const linuxif_vfs_cred_t *cred = &kRoot)
    {
        char buf[2048];
        *rc = linuxif_vfs_getxattr(ip, name, buf, sizeof buf, cred);
        // The test for a positive rc also keeps a negative error from turning into a huge length
        // in the cast.
        return *rc > 0 ? std::string(buf, static_cast<size_t>(*rc)) : std::string();
    }
    int Set(linuxif_inode *ip, const char *name, const std::string &v, int flags = 0,
            const linuxif_vfs_cred_t *cred = &kRoot)
    {
        return linuxif_vfs_setxattr(ip, name, v.data(), v.size(), flags, cred);
    }
    std::vector<std::string> List(linuxif_inode *ip)
    {
        char buf[4096];
        int n = linuxif_vfs_listxattr(ip, buf, sizeof buf, &kRoot);
        std::vector<std::string> out;
        // Names lie back to back, each ended by a zero byte. For user.colour and user.shape, at
        // goes 0, 12, 23 and stops at n = 23. A negative n skips the loop, so a failed list looks
        // like an empty one.
        for (int at = 0; at < n;) {
            out.emplace_back(buf + at);
            at += static_cast<int>(out.back().size()) + 1;
        }
        return out;
    }
    // The manager's own copy of a file's attribute.
    std::string OnManager(uint64_t cookie, const std::string &name)
    {
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        auto &a = mgr.xnode.xattrs[cookie];
        auto it = a.find(name);
        return it == a.end() ? std::string("<none>") : std::string(it->second.begin(), it->second.end());
    }
};

TEST_F(Xattr, SetGetListRemoveReachTheManager)
{
    uint64_t cookie = 0;
    linuxif_inode *ip = File("f", 0644, &cookie);
    ASSERT_NE(ip, nullptr);
    ASSERT_EQ(Set(ip, "user.colour", "blue"), 0);
    ASSERT_EQ(Set(ip, "user.shape", "round"), 0);
    EXPECT_EQ(OnManager(cookie, "colour"), "blue");
    int rc = 0;
    EXPECT_EQ(Get(ip, "user.colour", &rc), "blue");
    EXPECT_EQ(linuxif_vfs_getxattr(ip, "user.colour", nullptr, 0, &kRoot), 4) << "length query";
    std::vector<std::string> names = List(ip);
    EXPECT_EQ(names, (std::vector<std::string>{"user.colour", "user.shape"}));
    // Each name counts with its ending zero: 11 + 1 for user.colour and 10 + 1 for user.shape make
    // 23.
    EXPECT_EQ(linuxif_vfs_listxattr(ip, nullptr, 0, &kRoot), 23);
    char small[10];
    EXPECT_EQ(linuxif_vfs_listxattr(ip, small, sizeof small, &kRoot), -LINUXIF_ERANGE);
    ASSERT_EQ(linuxif_vfs_removexattr(ip, "user.colour", &kRoot), 0);
    EXPECT_EQ(OnManager(cookie, "colour"), "<none>");
    Get(ip, "user.colour", &rc);
    EXPECT_EQ(rc, -LINUXIF_ENODATA);
    EXPECT_EQ(List(ip), (std::vector<std::string>{"user.shape"}));
}

// Names and sizes at the limits; nothing over a limit reaches the manager.
TEST_F(Xattr, LimitsAndNamespaces)
{
    linuxif_inode *ip = File("limits");
    ASSERT_NE(ip, nullptr);
    // The limit counts the part after "user.": 117 characters pass although the full name has 122,
    // and one more is refused.
    const std::string n117 = "user." + std::string(117, 'n'), n118 = "user." + std::string(118, 'n');
    const std::string v1024(1024, 'v'), v1025(1025, 'v');
    // The order matters: the first case stores the name of 117 and so fills the cache entry that
    // the second one reads without a request. Reading a name too long to exist reports no data,
    // while setting it reports the size error.
    struct Case {
        const char *what;
        std::string name;
        const std::string *value;   // none: a get
        int want;
        bool reaches_manager;
    } cases[] = {
        {"name of 117 set", n117, &v1024, 0, true},
        {"name of 117 read", n117, nullptr, 1024, false},   // served from the cache
        {"name of 118 set", n118, &v1024, -LINUXIF_E2BIG, false},
        {"name of 118 read", n118, nullptr, -LINUXIF_ENODATA, false},
        {"value of 1025", "user.big", &v1025, -LINUXIF_ERANGE, false},
        {"empty name", "user.", &v1024, -LINUXIF_EINVAL, false},
        {"trusted namespace set", "trusted.x", &v1024, -LINUXIF_EOPNOTSUPP, false},
        {"security namespace read", "security.x", nullptr, -LINUXIF_EOPNOTSUPP, false},
        {"missing name", "user.absent", nullptr, -LINUXIF_ENODATA, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Requests are counted over the whole life of the manager, so each case compares against
        // the count just before its own call.
        size_t before = Vops(VOP_XATTR_COMPACT);
        int rc = 0;
        if (c.value != nullptr)
            rc = Set(ip, c.name.c_str(), *c.value);
        else
            Get(ip, c.name.c_str(), &rc);
        EXPECT_EQ(rc, c.want);
        EXPECT_EQ(Vops(VOP_XATTR_COMPACT) > before, c.reaches_manager);
    }
}

// An empty value is a value: stored, listed, and read back with length 0,
// from the cache and from the manager; removing it is a different thing.
TEST_F(Xattr, AnEmptyValueIsStoredAndReadBack)
{
    uint64_t cookie = 0;
    linuxif_inode *ip = File("empty", 0644, &cookie);
    ASSERT_NE(ip, nullptr);
    // A null pointer with length 0 is one way to pass an empty value; the Set below passes a valid
    // pointer with length 0. Both must store the attribute, not remove it.
    ASSERT_EQ(linuxif_vfs_setxattr(ip, "user.flag", nullptr, 0, 0, &kRoot), 0);
    ASSERT_EQ(Set(ip, "user.other", ""), 0);
    EXPECT_EQ(OnManager(cookie, "flag"), "");
    EXPECT_EQ(List(ip), (std::vector<std::string>{"user.flag", "user.other"}));
    zrnode_t *z = Node(ip);
    char buf[16];
    // The cached pass has to come first, while the entries left by the sets are still there; the
    // second pass then empties the cache so that the manager must answer.
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "from the cache" : "from the manager");
        if (!cached)
            Locked(z, [&] {
                // No name and zero length stand for every entry of the node. The lambda returns 0
                // only because Locked keeps the result of what it runs, which a void lambda could
                // not give.
                zrfs_xattr_cache_invalidate(z, nullptr, 0, 0);
                return 0;
            });
        EXPECT_EQ(linuxif_vfs_getxattr(ip, "user.flag", nullptr, 0, &kRoot), 0) << "length query";
        EXPECT_EQ(linuxif_vfs_getxattr(ip, "user.flag", buf, sizeof buf, &kRoot), 0);
    }
    // A value replaced by an empty one, and an empty one by a value.
    ASSERT_EQ(Set(ip, "user.other", "x", LINUXIF_XATTR_REPLACE), 0);
    ASSERT_EQ(Set(ip, "user.other", "", LINUXIF_XATTR_REPLACE), 0);
    EXPECT_EQ(OnManager(cookie, "other"), "");
    // Create fails here only if a stored empty value counts as existing; a check by length would
    // take user.flag for missing.
    EXPECT_EQ(Set(ip, "user.flag", "", LINUXIF_XATTR_CREATE), -LINUXIF_EEXIST);
    ASSERT_EQ(linuxif_vfs_removexattr(ip, "user.flag", &kRoot), 0);
    EXPECT_EQ(OnManager(cookie, "flag"), "<none>");
    EXPECT_EQ(linuxif_vfs_getxattr(ip, "user.flag", nullptr, 0, &kRoot), -LINUXIF_ENODATA);
}

// Create and replace decide from what exists; a refused set changes nothing.
TEST_F(Xattr, CreateAndReplaceFlags)
{
    uint64_t cookie = 0;
    linuxif_inode *ip = File("flags", 0644, &cookie);
    ASSERT_NE(ip, nullptr);
    ASSERT_EQ(Set(ip, "user.there", "old"), 0);
    // The node's cache is dropped between cases so that both sources of
    // the answer (cache and manager) are used.
    struct Case {
        const char *what;
        const char *name;
        int flags;
        bool drop_cache;
        int want;
        const char *after;     // the manager's value afterwards
    } cases[] = {
        {"create over an existing name (cached)", "there", LINUXIF_XATTR_CREATE, false, -LINUXIF_EEXIST, "old"},
        {"create over an existing name (manager)", "there", LINUXIF_XATTR_CREATE, true, -LINUXIF_EEXIST, "old"},
        {"replace a missing name (manager)", "absent", LINUXIF_XATTR_REPLACE, true, -LINUXIF_ENODATA, "<none>"},
        {"replace a missing name (negative entry)", "absent", LINUXIF_XATTR_REPLACE, false, -LINUXIF_ENODATA,
         "<none>"},
        {"replace an existing name", "there", LINUXIF_XATTR_REPLACE, true, 0, "new"},
        {"create a new name", "fresh", LINUXIF_XATTR_CREATE, false, 0, "new"},
        {"plain set over an existing name", "fresh", 0, false, 0, "new"},
    };
    // The cases build on each other. The first finds the value cached by the set above, the
    // replace that the manager refuses leaves the negative entry the next case uses, and "fresh"
    // must be created before it can be overwritten.
    zrnode_t *z = Node(ip);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.drop_cache)
            Locked(z, [&] {
                zrfs_xattr_cache_invalidate(z, nullptr, 0, 0);
                return 0;
            });
        EXPECT_EQ(Set(ip, (std::string("user.") + c.name).c_str(), "new", c.flags), c.want);
        EXPECT_EQ(OnManager(cookie, c.name), c.after);
    }
}

TEST_F(Xattr, CacheServesRepeatsAndRemembersMissingNames)
{
    linuxif_inode *ip = File("cache");
    ASSERT_NE(ip, nullptr);
    ASSERT_EQ(Set(ip, "user.a", "12345678"), 0);
    // Taken after the set, whose request must not count. From here the reads must be served by
    // what the set left in the cache.
    size_t before = Vops(VOP_XATTR_COMPACT);
    int rc = 0;
    EXPECT_EQ(Get(ip, "user.a", &rc), "12345678");
    char tiny[4];
    // Eight bytes are stored and four are offered: the cached answer must be an error, not a
    // shortened value.
    EXPECT_EQ(linuxif_vfs_getxattr(ip, "user.a", tiny, sizeof tiny, &kRoot), -LINUXIF_ERANGE) << "from the cache";
    EXPECT_EQ(Vops(VOP_XATTR_COMPACT), before);
    // Too small a buffer is refused the same way by the manager's answer.
    zrnode_t *z = Node(ip);
    Locked(z, [&] {
        zrfs_xattr_cache_invalidate(z, nullptr, 0, 0);
        return 0;
    });
    EXPECT_EQ(linuxif_vfs_getxattr(ip, "user.a", tiny, sizeof tiny, &kRoot), -LINUXIF_ERANGE) << "from the manager";
    // Exactly one more request: the dropped cache forced a single question to the manager, and the
    // reads before it asked none.
    EXPECT_EQ(Vops(VOP_XATTR_COMPACT), before + 1);

    // Removing twice: the second answer comes from the negative entry.
    ASSERT_EQ(linuxif_vfs_removexattr(ip, "user.a", &kRoot), 0);
    // Counted after the first removal, which does go to the manager; neither the second removal
    // nor the read may add to it.
    size_t after_remove = Vops(VOP_XATTR_COMPACT);
    EXPECT_EQ(linuxif_vfs_removexattr(ip, "user.a", &kRoot), -LINUXIF_ENODATA);
    Get(ip, "user.a", &rc);
    EXPECT_EQ(rc, -LINUXIF_ENODATA);
    EXPECT_EQ(Vops(VOP_XATTR_COMPACT), after_remove);
}

TEST_F(Xattr, FifthNameEvictsTheLeastRecentlyUsed)
{
    linuxif_inode *ip = File("lru");
    ASSERT_NE(ip, nullptr);
    // Four names fill the cache, in order of use 1, 2, 3, 4. The read of 1 makes that 2, 3, 4, 1,
    // so the fifth name pushes out 2.
    for (const char *n : {"user.1", "user.2", "user.3", "user.4"})
        ASSERT_EQ(Set(ip, n, n), 0);
    int rc = 0;
    Get(ip, "user.1", &rc);     // 1 becomes the most recent: 2 is now the oldest
    ASSERT_EQ(Set(ip, "user.5", "5"), 0);
    zrnode_t *z = Node(ip);
    struct Case {
        const char *name;
        int want;
    } cases[] = {{"2", ZR_ENOENT}, {"1", ZR_OK}, {"3", ZR_OK}, {"4", ZR_OK}, {"5", ZR_OK}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cache is asked directly, by bare name and with the node locked. A Get of the evicted
        // name would succeed through the manager and hide the eviction.
        EXPECT_EQ(Locked(z, [&] { return zrfs_xattr_cache_lookup(z, c.name, 1, XATTR_KEY_USER); }), c.want);
    }
    EXPECT_EQ(Locked(z, [&] { return z->zr_xattr_cache->xattr_count; }), 4u);
}

// The cache keeps values up to what leaves an entry, header and value, at
// 4096 bytes (longer ones come only from the cache's other users) and tells
// key types apart.
TEST_F(Xattr, CacheSizesAndKeyTypes)
{
    linuxif_inode *ip = File("sizes");
    ASSERT_NE(ip, nullptr);
    zrnode_t *z = Node(ip);
    const uint32_t max = 4096 - sizeof(Xattr_Cache_Entry_t);
    // Both buffers hold 4096 bytes, which covers max + 1 as well, since the entry header takes at
    // least one byte.
    std::vector<uint8_t> v(4096, 0x5a), out(4096);
    // The counter belongs to the global FsList and not to this node, so it is read under its lock
    // and only its growth during the test is checked.
    auto toobig_count = [] {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_perflock, &fl);
        int32_t n = FsList.fi_xcsettoobig;
        linuxif_spinunlock_irqrestore(&FsList.fi_perflock, fl);
        return n;
    };
    int32_t toobig = toobig_count();
    // One hold of the node lock spans the whole sequence, because the cache functions expect it
    // held and each step relies on the entries left by the one before.
    Locked(z, [&] {
        EXPECT_EQ(zrfs_xattr_cache_set(z, "max", 3, XATTR_KEY_DM, v.data(), max), 0);
        EXPECT_EQ(zrfs_xattr_cache_get(z, "max", 3, XATTR_KEY_DM, out.data(), out.size()), (int)max);
        // A value too big to cache is not an error for the caller, hence 0. The old entry must go
        // all the same, or later reads would return a value that has been replaced.
        EXPECT_EQ(zrfs_xattr_cache_set(z, "max", 3, XATTR_KEY_DM, v.data(), max + 1), 0);
        EXPECT_EQ(zrfs_xattr_cache_get(z, "max", 3, XATTR_KEY_DM, out.data(), out.size()), -ZR_ENOENT)
            << "a value too big drops the old one";
        EXPECT_EQ(zrfs_xattr_cache_set(z, "k", 1, XATTR_KEY_DM, "dm", 2), 0);
        EXPECT_EQ(zrfs_xattr_cache_get(z, "k", 1, XATTR_KEY_USER, nullptr, 0), -ZR_ENOENT) << "other key type";
        EXPECT_EQ(zrfs_xattr_cache_get(z, "k", 1, 0x4, nullptr, 0), 2) << "overlapping mask";
        // Two bytes are stored and one is offered. The cache's own call reports this as a negative
        // ZR_E2BIG, while the host call reports a short buffer as LINUXIF_ERANGE.
        EXPECT_EQ(zrfs_xattr_cache_get(z, "k", 1, XATTR_KEY_DM, out.data(), 1), -ZR_E2BIG);
        return 0;
    });
    EXPECT_EQ(toobig_count(), toobig + 1);
}

// Fresh attributes from a notice drop what the node had cached.
TEST_F(Xattr, NoticeOfAnotherClientsChangeDropsTheCache)
{
    uint64_t cookie = 0;
    linuxif_inode *ip = File("shared", 0644, &cookie);
    ASSERT_NE(ip, nullptr);
    ASSERT_EQ(Set(ip, "user.v", "one"), 0);
    {
        // Writing into the manager's store directly stands for a change by another client of which
        // this node has not been told, so its cached "one" stays.
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        mgr.xnode.xattrs[cookie]["v"] = {'t', 'w', 'o'};
    }
    int rc = 0;
    EXPECT_EQ(Get(ip, "user.v", &rc), "one") << "cached until told";
    zrnode_t *z = Node(ip);
    SimNode n;
    ASSERT_TRUE(mgr.Namespace().Get(cookie, &n));
    // The notice carries a sequence number 10 ahead of the node's present one, so that it counts
    // as newer. That number is read under the node's spin lock, as its writers hold it.
    ASSERT_TRUE(mgr.Push(SimNodeChangeMsg(cookie, Spun(z, [&] { return z->zr_seqno; }) + 10, VM_XFLAGS, n.attr)));
    // Push returning does not mean the node has handled the notice, so the test waits for the
    // cache to empty before reading; otherwise the read could still find "one".
    ASSERT_TRUE(wait_until([&] { return Locked(z, [&] { return z->zr_xattr_cache->xattr_count == 0; }); }, kWaitBound,
                           "the notice to empty the cache"));
    EXPECT_EQ(Get(ip, "user.v", &rc), "two");
}

// The kernel's checks around the handler: owners and readers by mode bits,
// user attributes only on files and directories.
TEST_F(Xattr, AccessByCallerAndFile)
{
    // The directory is open to everyone so that kOwner, who is not root, can create the file and
    // the link in it.
    linuxif_inode *dir = ByHandle(mgr.Namespace().Mkdir(SimNamespace::kRoot, "pub", 0777));
    ASSERT_NE(dir, nullptr);
    linuxif_inode *mine = nullptr, *sym = nullptr;
    linuxif_kstat_t st{};
    linuxif_file *fp = nullptr;
    ASSERT_EQ(linuxif_vfs_create(dir, "mine", 0640, LINUXIF_O_RDWR, &kOwner, &mine, &st, &fp), 0);
    // Inodes obtained outside ByHandle must be added to held by hand, since TearDown gives back
    // the references listed there before it unmounts.
    held.push_back(mine);
    linuxif_vfs_release(fp, &kOwner);
    ASSERT_EQ(linuxif_vfs_symlink(dir, "sym", "mine", &kOwner, &sym, &st), 0);
    held.push_back(sym);
    // The attribute is stored up front so that the owner's read has one byte to return, which is
    // the wanted result 1. Root later writes the same value, so the cases do not disturb each
    // other.
    ASSERT_EQ(Set(mine, "user.k", "v", 0, &kOwner), 0);
    // A symbolic link answers differently by direction: writing is not permitted even for its
    // owner, while reading just reports that there is no such attribute.
    struct Case {
        const char *what;
        linuxif_inode *ip;
        const linuxif_vfs_cred_t *cred;
        bool write;
        int want;
    } cases[] = {
        {"owner reads", mine, &kOwner, false, 1},
        {"other reads a 0640 file", mine, &kOther, false, -LINUXIF_EACCES},
        {"other writes", mine, &kOther, true, -LINUXIF_EACCES},
        {"root writes", mine, &kRoot, true, 0},
        {"owner writes a symbolic link", sym, &kOwner, true, -LINUXIF_EPERM},
        {"owner reads a symbolic link", sym, &kOwner, false, -LINUXIF_ENODATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 0;
        if (c.write)
            rc = Set(c.ip, "user.k", "v", 0, c.cred);
        else
            Get(c.ip, "user.k", &rc, c.cred);
        EXPECT_EQ(rc, c.want);
    }
}

}  // namespace
