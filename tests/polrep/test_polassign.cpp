// Assigning policies to directories and removing them: path kinds, keys,
// reassignment, reconciling, links into the private directory, the
// blockpool directory and the walks started.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>
#include "include/zrdmrec.h"
#include "qvpolicy/lib/qvpolapi.h"
#include "qvpolicy/lib/qvpollink.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/qvpolicy/pol_fixture.h"
#include "tests/support/seam_scope.h"

namespace {

// Checks assigning and removing directory policies against real directories and key files, with
// path decoding and tree walks replaced by callbacks. The fixture pairs directories on disk with
// rows in a static table, which decides what kind of path the library sees and which key it
// carries. start_walk only records its arguments and returns walk_result, so tests can demand or
// forbid a walk and make one fail. The progress record it allocates is tracked through the freed
// counter, which shows whether the library or the caller ended up owning it.
constexpr dm_fsid_t kFs = 0x2222;

struct Assign : testing::Test {
    PolDirs dirs;
    LogCapture log;
    std::string pdir;
    // Static because the callbacks have no object to reach; the constructor resets these four
    // members so that no test sees another's state.
    static inline std::map<std::string, qvpol_crack_t> table;
    static inline std::vector<std::string> walks;
    static inline int walk_result = 0;
    static inline int freed = 0;

    static int crack(const char *path, qvpol_crack_t *out)
    {
        auto it = table.find(path);
        if (it == table.end())
            return -1;
        *out = it->second;
        return 0;
    }
    static int crack_handle(const char *path, qvpol_crack_t *out)
    {
        if (crack(path, out) != 0)
            return -1;
        // Table rows hold a null handle, so a fresh buffer is allocated on each call and handed
        // over through out, with hlen matching its size.
        uint8_t *h = static_cast<uint8_t *>(calloc(1, 24));
        DmHandleEncode(h, out->fsid, out->inum, 1);
        out->handle = h;
        out->hlen = 24;
        return 0;
    }
    static int start_walk(const char *path, uint64_t key, int op, void **progress, char *err, size_t errsz)
    {
        walks.push_back(std::string(path) + " " + std::to_string(key) + " " + std::to_string(op));
        *progress = malloc(8);
        // The record has already been allocated at this point, so a refused walk also leaves one
        // behind for the library to release.
        if (walk_result != 0)
            snprintf(err, errsz, "walk refused");
        return walk_result;
    }
    static void progress_free(void **p)
    {
        // Counts only real records, so a call with a null record does not disturb the totals.
        if (*p)
            freed++;
        free(*p);
        *p = nullptr;
    }
    static int resolve(const char *, dm_fsid_t *fsid, char *mount, size_t mountsz)
    {
        *fsid = kFs;
        snprintf(mount, mountsz, "%s", PolDirs::mnt_.c_str());
        return 0;
    }
    qvpol_link_ops_t ops{.crack_path_fn = crack,
                         .crack_path_handle_fn = crack_handle,
                         .resolve_fs_fn = resolve,
                         .start_walk_fn = start_walk,
                         .progress_free_fn = progress_free};
    ScopedInstall<qvpol_link_ops_t> link{QvPolLinkInstall, &ops};

    std::string p(const std::string &rel) { return dirs.mnt() + rel; }
    // Creates the directory and its table row together. A real directory without a row cannot be
    // decoded, since crack fails on it.
    void dir(const std::string &rel, uint64_t key, uint64_t inum, int type)
    {
        mkdir(p(rel).c_str(), 0700);
        table[p(rel)] = {kFs, key, inum, 1, type, nullptr, 0};
    }

    Assign()
    {
        table.clear();
        walks.clear();
        walk_result = 0;
        freed = 0;
        QvPolStandinClear();
        EXPECT_EQ(0, QvPolStandinAddMount(kFs, dirs.mnt().c_str(), "qvfs1"));
        mkdir(p("/.rep_private").c_str(), 0700);
        pdir = p("/.rep_private/config");
        mkdir(pdir.c_str(), 0700);
        qvpol_store_reset();
        init_policy_module();
        table[dirs.mnt()] = {kFs, 0, 2, 1, QVPOL_PATH_FS_ROOT, nullptr, 0};
        dir("/new", 0, 100, QVPOL_PATH_NO_KEY);
        dir("/gold", 200, 200, QVPOL_PATH_POLICY_ROOT);
        dir("/gold/sub", 200, 201, QVPOL_PATH_BELOW_ROOT);
        // The key is 300 but the inode 301, unlike /gold where both are 200. This is the mismatch
        // that a plain assignment refuses and reconciling repairs.
        dir("/mism", 300, 301, QVPOL_PATH_POLICY_ROOT);
        dir("/.rep_private/copy0", 400, 400, QVPOL_PATH_PRIVATE_ROOT);
        dir("/pool", 0, 500, QVPOL_PATH_NO_KEY);
        dir("/pool/x", 0, 501, QVPOL_PATH_NO_KEY);
        dir("/poolx", 0, 502, QVPOL_PATH_NO_KEY);
        char err[256];
        EXPECT_EQ(0, create_policy(kFs, "gold", "dedup_pri=1", err, sizeof err)) << err;
        EXPECT_EQ(0, create_policy(kFs, "silver", "dedup_pri=2", err, sizeof err)) << err;
        // Key files are named after the directory's key, so key_200 belongs to /gold and key_300
        // to /mism.
        PolDirs::write(pdir + "/key_200", "inherit=gold\n");
        PolDirs::write(pdir + "/key_300", "inherit=gold\n");
    }
    ~Assign() override
    {
        qvpol_store_reset();
        QvPolStandinClear();
        free_pol_ras_throttle();
    }
};

TEST_F(Assign, PathKindsAndKeys)
{
    // The cases share one store, so their order matters: "another inherit" moves /gold to silver,
    // which the later reconcile error reports. The table does not change, so /new still decodes as
    // having no key when it is reconciled. With a wanted key of 0 the inode becomes the key (100
    // for /new), while /poolx takes the requested 77 instead of its inode 502.
    struct Case {
        const char *what;
        std::string path;
        const char *inherit;
        uint64_t wanted;
        int reconcile;
        int want;
        uint64_t key;
        std::string walk;   // empty: none
        const char *err;    // start of the reason
    } cases[] = {
        {"file-system root", "", "gold", 0, 0, 13, 0, "",
         "Assign Policy: Can't set or update a policy on the root of the filesystem."},
        {"below a root", "/gold/sub", "gold", 0, 0, 22, 0, "", "Assign Policy: "},
        {"no inherit name", "/new", "", 0, 0, 22, 0, "", "Assign Policy: Requires named policy to inherit from."},
        {"new assignment", "/new", "gold", 0, 0, 0, 100, "/new 100 3", ""},
        {"same again", "/gold", "gold", 0, 0, 0, 200, "", ""},
        {"another inherit", "/gold", "silver", 0, 0, 0, 200, "", ""},
        {"mismatched key", "/mism", "gold", 0, 0, 22, 0, "",
         "Assign Policy: Cannot assign policy to "},
        {"reconcile to the inode", "/mism", "gold", 0, 1, 0, 301, "/mism 301 13", ""},
        {"reconcile another inherit", "/gold", "gold", 0, 1, 22, 0, "",
         "Reconcile Policy: Can't change the inherited policy (from silver to gold)."},
        {"reconcile a new directory", "/new", "gold", 0, 1, 22, 0, "", "Reconcile Policy: "},
        {"in the blockpool", "/pool/x", "gold", 0, 0, 22, 0, "", "Assign Policy: Path "},
        {"beside the blockpool", "/poolx", "gold", 77, 0, 0, 77, "/poolx 77 3", ""},
        {"not a directory", "/gold/file", "gold", 0, 0, 20, 0, "", "Assign Policy: Path "},
    };
    PolDirs::write(dirs.cfg() + "/blockpool_root", "BFST_ROOT=" + p("/pool") + "/\n");
    PolDirs::write(p("/gold/file"), "x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        walks.clear();
        uint64_t key = c.wanted;
        qvp_progress_t *prog = nullptr;
        char err[512] = "";
        EXPECT_EQ(c.want, qvpol_assign_ext(p(c.path).c_str(), c.inherit, &key, c.reconcile, 0, &prog, err, sizeof err));
        // A find result of 0 means the message begins with the expected text; the rest holds paths
        // that vary.
        EXPECT_EQ(0u, std::string(err).find(c.err)) << err;
        if (c.want == 0) {
            // The key is compared only on success; for refused cases the table's 0 is not checked.
            EXPECT_EQ(c.key, key);
        }
        if (c.walk.empty()) {
            EXPECT_TRUE(walks.empty());
            EXPECT_EQ(nullptr, prog);
        } else {
            EXPECT_EQ(std::vector<std::string>{dirs.mnt() + c.walk}, walks);
            EXPECT_NE(nullptr, prog);
            // progress_free takes the address of a void pointer, so the typed pointer is copied
            // into one first.
            void *v = prog;
            progress_free(&v);
        }
    }
    EXPECT_NE(std::string::npos, PolDirs::read(pdir + "/key_100").find("gold"));
    // Still silver after the refused reconcile to gold, so the refusal changed nothing on disk.
    EXPECT_NE(std::string::npos, PolDirs::read(pdir + "/key_200").find("silver"));
}

TEST_F(Assign, LinkIntoThePrivateDirectoryIsFollowed)
{
    // The target is relative to .rep_private and so leads to /new in the mount, whose inode 100
    // becomes the key. The second link has the same text but lies outside the private directory
    // and is refused with 20 (ENOTDIR).
    ASSERT_EQ(0, symlink("../new", p("/.rep_private/link").c_str()));
    ASSERT_EQ(0, symlink("../new", p("/outside").c_str()));
    uint64_t key = 0;
    char err[512] = "";
    EXPECT_EQ(0, qvpol_assign(p("/.rep_private/link").c_str(), "gold", &key, 0, nullptr, err, sizeof err)) << err;
    EXPECT_EQ(100u, key);
    EXPECT_EQ(1, freed);    // no caller record: the walk's record is released
    EXPECT_EQ(20, qvpol_assign(p("/outside").c_str(), "gold", &key, 0, nullptr, err, sizeof err));
}

TEST_F(Assign, FailedWalkReleasesTheRecord)
{
    walk_result = 5;
    uint64_t key = 0;
    qvp_progress_t *prog = nullptr;
    char err[512] = "";
    EXPECT_EQ(5, qvpol_assign(p("/new").c_str(), "gold", &key, 0, &prog, err, sizeof err));
    EXPECT_STREQ("walk refused", err);
    // The caller asked for the record but must not receive it after a failure; the count of 1
    // shows the library released it.
    EXPECT_EQ(nullptr, prog);
    EXPECT_EQ(1, freed);
}

TEST_F(Assign, Unassign)
{
    qvp_progress_t *prog = nullptr;
    char err[512] = "";
    // /new has no key and so is no policy root. It is refused before a walk is started.
    EXPECT_EQ(22, qvpol_unassign(p("/new").c_str(), &prog, err, sizeof err));
    EXPECT_EQ("Unassign Policy: " + p("/new") + " is not the root of an existing policy.", std::string(err));
    EXPECT_TRUE(walks.empty());
    walk_result = 5;
    EXPECT_EQ(5, qvpol_unassign(p("/gold").c_str(), &prog, err, sizeof err));
    // The key file goes only once the walk has been accepted, so after a failed start the
    // assignment remains and the same call can be repeated.
    EXPECT_TRUE(PolDirs::exists(pdir + "/key_200"));
    EXPECT_EQ(nullptr, prog);
    walk_result = 0;
    EXPECT_EQ(0, qvpol_unassign(p("/gold").c_str(), &prog, err, sizeof err)) << err;
    EXPECT_FALSE(PolDirs::exists(pdir + "/key_200"));
    // Looks at the last entry because the refused attempt was recorded as well.
    EXPECT_EQ(p("/gold") + " 200 8", walks.back());
    ASSERT_NE(nullptr, prog);
    void *v = prog;
    progress_free(&v);
    // The path has no table row, so decoding fails and the result is ENOENT.
    EXPECT_EQ(ENOENT, qvpol_unassign(p("/elsewhere").c_str(), &prog, err, sizeof err));
}

}  // namespace
