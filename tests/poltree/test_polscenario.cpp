// The policy interface driving the tree walks over a scratch tree: assign a
// directory a policy inheriting "gold", reassign it unchanged, reconcile a
// key that came from elsewhere, and unassign it. Paths decode from the
// directories' own event attributes, as the file system's would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include "qvpolicy/lib/qvpolapi.h"
#include "qvpolicy/lib/qvpolwalk.h"
#include "tests/poltree/tree_fixture.h"
#include "tests/qvpolicy/log_capture.h"

namespace {

// Drives assign, reassign, reconcile and unassign through the policy interface against a scratch
// tree, and checks the outcome in the tree's attributes and its key file. SetUp makes the tree
// reachable through a static pointer, installs link operations that answer from the recorded BFST
// attributes, creates the policy and enrolls the files. A test then starts an operation and, where
// a progress record comes back, waits for its end with finish before looking at the attributes.
// The second test hands a dependant's summary record straight to the update call and counts the
// event requests it causes.
struct Scenario : testing::Test {
    ScratchTree t;
    LogCapture log;
    // The link operations are plain functions without a context argument, so they find the running
    // test's tree here. SetUp must set it before it installs them.
    static inline ScratchTree *tree = nullptr;

    static int crack(const char *path, qvpol_crack_t *out)
    {
        struct stat st;
        if (stat(path, &st) != 0)
            return -1;
        std::string p = path;
        // Trailing slashes go so that the root compares equal to tree->root however it was
        // spelled; the size check keeps a lone "/" from becoming empty.
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        *out = qvpol_crack_t{};
        out->fsid = kTreeFs;
        out->inum = st.st_ino;
        out->igen = 1;
        if (p == tree->root) {
            out->path_type = QVPOL_PATH_FS_ROOT;
            return 0;
        }
        auto it = tree->k.dmattrs.find({st.st_ino, "BFST"});
        if (it == tree->k.dmattrs.end()) {
            out->path_type = QVPOL_PATH_NO_KEY;
            return 0;
        }
        event_attr_t a{};
        event_attr_decode(it->second.data(), it->second.size(), &a);
        out->key = a.blk_key;
        // After an assignment to proj, this reports proj itself as the policy root and proj/a as
        // below it, both with the same key.
        out->path_type = (a.blk_flags & BLK_POLICY_ROOT) ? QVPOL_PATH_POLICY_ROOT : QVPOL_PATH_BELOW_ROOT;
        return 0;
    }
    static int crack_handle(const char *path, qvpol_crack_t *out)
    {
        if (crack(path, out) != 0)
            return -1;
        return dm_path_to_handle_client(path, &out->handle, &out->hlen);
    }
    static int resolve(const char *, dm_fsid_t *fsid, char *mount, size_t mountsz)
    {
        *fsid = kTreeFs;
        snprintf(mount, mountsz, "%s", tree->root.c_str());
        return 0;
    }
    qvpol_link_ops_t link{.crack_path_fn = crack, .crack_path_handle_fn = crack_handle, .resolve_fs_fn = resolve};
    std::unique_ptr<ScopedInstall<qvpol_link_ops_t>> in;
    char err[256] = "";

    void SetUp() override
    {
        tree = &t;
        in = std::make_unique<ScopedInstall<qvpol_link_ops_t>>(QvPolLinkInstall, &link);
        ASSERT_EQ(0, create_policy(kTreeFs, "gold", "dedup=on,dedup_min_size=0", err, sizeof err)) << err;
        t.mkdirs("proj/a/b");
        t.file("proj/one", 10);
        t.file("proj/a/two", 10, true);
        t.file("proj/a/b/three", 0);
        // Has to follow the creation of the files: one made after enroll has no handle, and a walk
        // fails on it.
        t.enroll();
    }
    // Waits for a walk the interface started: its result.
    int finish(qvp_progress_t **p)
    {
        // A null record means that no walk was started. The value -100 sets this apart from a
        // walk's own result, so a caller expecting 0 fails here without touching the null record.
        if (*p == nullptr)
            return -100;
        int r;
        // 110 says that the walk had not ended within this wait, so the loop asks again; any other
        // value is the final result.
        while ((r = qvpol_progress(*p, 1000, err, sizeof err)) == 110) {
        }
        // Read after the walk has ended, when the count is final, and before the free, which also
        // sets the caller's pointer to null.
        files = (*p)->Qvpa_file_cnt.load();
        qvpol_progress_free(p);
        return r;
    }
    int files = 0;
    std::string keyfile(uint64_t key) { return t.root + "/.rep_private/config/key_" + std::to_string(key); }
};

const char *const kTreeRel[] = {"proj", "proj/one", "proj/a", "proj/a/two", "proj/a/b", "proj/a/b/three"};

TEST_F(Scenario, AssignReassignReconcileUnassign)
{
    uint64_t key = 0;
    qvp_progress_t *p = nullptr;
    ASSERT_EQ(0, qvpol_assign(t.p("proj").c_str(), "gold", &key, 0, &p, err, sizeof err)) << err;
    EXPECT_EQ(static_cast<uint64_t>(t.ino("proj")), key) << "a new root's key is its inode number";
    ASSERT_EQ(0, finish(&p)) << err;
    EXPECT_EQ(3, files);
    EXPECT_TRUE(PolDirs::exists(keyfile(key)));
    for (const char *rel : kTreeRel)
        EXPECT_EQ(key, t.attr(rel).blk_key) << rel;
    EXPECT_TRUE(t.attr("proj").blk_flags & BLK_POLICY_ROOT);

    // The same policy again: nothing to walk.
    uint64_t again = 0;
    ASSERT_EQ(0, qvpol_assign(t.p("proj").c_str(), "gold", &again, 0, &p, err, sizeof err)) << err;
    EXPECT_EQ(key, again);
    // finish left p null after the first assignment, so a null here shows that this call set no
    // new record.
    EXPECT_EQ(nullptr, p);

    // A tree restored elsewhere carries another key: reconcile rewrites it.
    const uint64_t old_key = 4242;
    // The foreign key gets a key file of its own, also inheriting "gold", so that only the key
    // differs from what proj had before.
    t.policy_file("key_4242", "inherit=gold\n");
    for (const char *rel : kTreeRel)
        t.set_attr(rel, old_key, std::string(rel) == "proj" ? BLK_POLICY_ROOT : 0);
    uint64_t rec = 0;
    ASSERT_EQ(0, qvpol_assign_ext(t.p("proj").c_str(), "gold", &rec, 1, 0, &p, err, sizeof err)) << err;
    EXPECT_EQ(key, rec);
    ASSERT_EQ(0, finish(&p)) << err;
    for (const char *rel : kTreeRel)
        EXPECT_EQ(key, t.attr(rel).blk_key) << rel;

    ASSERT_EQ(0, qvpol_unassign(t.p("proj").c_str(), &p, err, sizeof err)) << err;
    ASSERT_EQ(0, finish(&p)) << err;
    for (const char *rel : kTreeRel)
        EXPECT_FALSE(t.has_attr(rel)) << rel;
    EXPECT_FALSE(PolDirs::exists(keyfile(key)));
}

TEST_F(Scenario, DependantsRescanWhenASwitchTurnsOn)
{
    uint64_t key = 0;
    qvp_progress_t *p = nullptr;
    ASSERT_EQ(0, qvpol_assign(t.p("proj").c_str(), "gold", &key, 0, &p, err, sizeof err)) << err;
    ASSERT_EQ(0, finish(&p)) << err;
    // A run walk (waited for to its end) over each dependant's root asks
    // for the files to be ingested again.
    std::string root = t.p("proj");
    pol_sum_t dep{};
    // Borrows the buffer of root, which therefore has to outlive the update call.
    dep.polsum_mount = root.data();
    dep.polsum_key = key;
    dep.polsum_need_update = 1;
    dep.polsum_flags = 0;  // deduplication was off before
    // The count runs from the start of the test, so only the difference belongs to the update.
    int before = t.k.count(DMIG_ADD_EVENTENTRY);
    EXPECT_EQ(0, update_dependent_policies(kTreeFs, &dep, err, sizeof err)) << err;
    // proj/one and proj/a/two hold 10 bytes each and proj/a/b/three is empty, hence 2 and not 3.
    EXPECT_EQ(2, t.k.count(DMIG_ADD_EVENTENTRY) - before) << "one event per file with data";
}

}  // namespace
