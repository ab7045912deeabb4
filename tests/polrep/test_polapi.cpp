// The public policy interface: policies written by text and by record,
// loaded by name and key, deleted through the stand-in daemon (which runs
// the store's delete), what governs a path, the blockpool directory and the
// keys of namespace copies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "qvpolicy/lib/qvpolapi.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "tests/polrep/daemon_fixture.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/qvpolicy/pol_fixture.h"

namespace {

using D = SimQvpold;

// Exercises the policy interface against real policy files in a temporary mount, with the
// simulated daemon answering the requests. ApiTest builds the store in its constructor, which runs
// before SetUp starts the daemon, and registers the mount under the same file system id that the
// callbacks return for /mnt/qvfs1; that shared id is what joins the two paths. Tests then check
// three things side by side: the returned code and message, the files left on disk, and the
// requests the daemon received. Tests that need no store use DaemonTest directly, or no fixture.
struct ApiTest : DaemonTest {
    PolDirs dirs;
    std::string pdir;
    qvpol_hndl_t h = {};

    // The store's mount of qvfs1 decodes as the file system's root.
    static int crack_mount(const char *path, qvpol_crack_t *out)
    {
        // The mount's name differs from run to run, so it cannot stand in the base table; other
        // paths fall through to that table.
        if (PolDirs::mnt_ == path) {
            *out = {kFsid, 0, 2, 1, QVPOL_PATH_FS_ROOT};
            return 0;
        }
        return crack(path, out);
    }

    ApiTest()
    {
        // The base class has already installed ops, so changing the entry here is enough.
        ops.crack_path_fn = crack_mount;
        QvPolStandinClear();
        // Registered mounts outlive a fixture object, hence the clear before this and again in the
        // destructor.
        EXPECT_EQ(0, QvPolStandinAddMount(kFsid, dirs.mnt().c_str(), "qvfs1"));
        pdir = dirs.mnt() + "/.rep_private/config";
        // mkdir does not create missing parents, so .rep_private comes before config.
        mkdir((dirs.mnt() + "/.rep_private").c_str(), 0700);
        mkdir(pdir.c_str(), 0700);
        qvpol_store_reset();
        init_policy_module();
        h.QvpDmFsId = kFsid;
    }
    ~ApiTest() override
    {
        qvpol_store_reset();
        QvPolStandinClear();
        free_pol_ras_throttle();
    }
    // Request codes in the order the daemon recorded them, so a test can compare the whole
    // exchange at once.
    std::vector<int> codes()
    {
        std::vector<int> v;
        for (const auto &r : daemon->Requests())
            v.push_back(r.code);
        return v;
    }
};

TEST_F(ApiTest, NamesRefusedBeforeAnythingIsRead)
{
    // A null and an empty name get the same answer. "silver" is an acceptable name and fails only
    // at the lookup, because an update needs an existing policy.
    struct Case {
        qvpol_op_t op;
        const char *name;
        const char *err;
    } cases[] = {
        {QVPOL_OP_CREATEPOLICY, nullptr, "No policy name specified"},
        {QVPOL_OP_UPDATEPOLICY, "", "No policy name specified"},
        {QVPOL_OP_CREATEPOLICY, "key_9", "Policy name 'key_9' is a reserved string 'key_...'."},
        {QVPOL_OP_CREATEPOLICY, "default", "Cannot create the built-in 'default' policy"},
        {QVPOL_OP_UPDATEPOLICY, "default", "Cannot update the built-in 'default' policy"},
        {QVPOL_OP_UPDATEPOLICY, "silver", "Policy lookup failed, policy silver does not exist"},
    };
    for (const Case &c : cases) {
        char err[256] = "";
        EXPECT_EQ(22, _qvp_create_or_update(&h, c.op, c.name, "dedup_pri=1", err, sizeof err));
        EXPECT_STREQ(c.err, err);
    }
    // Holds for the update cases too: a refused name costs no daemon request.
    EXPECT_TRUE(daemon->Requests().empty());
}

TEST_F(ApiTest, CreateLoadAndUpdateByText)
{
    char err[256] = "";
    ASSERT_EQ(0, qvpol_create_by_str(&h, "gold", "dedup_pri=1", err, sizeof err)) << err;
    EXPECT_TRUE(PolDirs::exists(pdir + "/gold"));
    EXPECT_TRUE(daemon->Requests().empty());    // a new policy has no daemon to tell

    Qvp_t *q = nullptr;
    ASSERT_EQ(0, qvpol_load(&h, "gold", 0, &q, err, sizeof err)) << err;
    EXPECT_STREQ("gold", q->qvp_name);
    EXPECT_EQ(1u, q->qvp_dedup_pri);
    char text[4096];
    int n = qvpol_snprintf(QVPOL_FMT_FILE, text, sizeof text, q);
    EXPECT_GT(n, 0);
    EXPECT_NE(nullptr, strstr(text, "dedup_pri")) << text;
    qvp_free(&q);
    // With neither a name nor a key, the load yields the policy called "global".
    ASSERT_EQ(0, qvpol_load(&h, nullptr, 0, &q, err, sizeof err)) << err;
    EXPECT_STREQ("global", q->qvp_name);
    qvp_free(&q);
    // No policy has key 12345, so the load returns 2 (ENOENT) and the caller's pointer must be
    // null afterwards.
    EXPECT_EQ(2, qvpol_load(&h, nullptr, 12345, &q, err, sizeof err));
    EXPECT_STREQ("QVPOL: ERROR(2): lookup_policy: key = 12345", err);
    EXPECT_EQ(nullptr, q);

    // An update of a policy that exists asks its daemon for the summaries
    // (to find dependants) and has it read the policies again.
    ASSERT_EQ(0, qvpol_update_by_str(&h, "gold", "dedup_pri=2", err, sizeof err)) << err;
    // The complete list since SetUp: the create and the loads before it sent nothing, and the
    // summaries are requested before the daemon is told to read again.
    EXPECT_EQ((std::vector<int>{REP_LIST_SUMMARY, REP_UPDATE_POLICY}), codes());
    ASSERT_EQ(0, qvpol_load(&h, "gold", 0, &q, err, sizeof err));
    EXPECT_EQ(2u, q->qvp_dedup_pri);
    qvp_free(&q);
}

TEST_F(ApiTest, UpdateWritesNothingWhenTheDaemonCannotBeReached)
{
    char err[256] = "";
    ASSERT_EQ(0, qvpol_create_by_str(&h, "gold", "dedup_pri=1", err, sizeof err)) << err;
    std::string before = PolDirs::read(pdir + "/gold");
    // Changed only after the create, which needs no daemon.
    server_host = "qvhost3";
    // 107 is ENOTCONN on Linux. The unchanged file below shows that an unreachable daemon stops
    // the update before the policy is written.
    EXPECT_EQ(107, qvpol_update_by_str(&h, "gold", "dedup_pri=7", err, sizeof err));
    EXPECT_EQ("qvpolicyd not running for filesystem " + PolDirs::mnt_ + "\n", std::string(err));
    EXPECT_EQ(before, PolDirs::read(pdir + "/gold"));
}

TEST_F(ApiTest, DependantsOfAChangedPolicyAreRescanned)
{
    // Static so that the lambda needs no capture and can convert to a plain function pointer;
    // cleared first because its contents survive the test.
    static std::vector<std::string> walked;
    walked.clear();
    ops.run_walk_fn = [](const char *path, uint64_t key, int op, char *, size_t) {
        walked.push_back(std::string(path) + " " + std::to_string(key) + " " + std::to_string(op));
        return 0;
    };
    char err[256] = "";
    ASSERT_EQ(0, qvpol_create_by_str(&h, "gold", "dedup_pri=1", err, sizeof err)) << err;
    PolDirs::write(pdir + "/key_5", "inherit=gold\n");
    // The daemon knows a directory policy (key 5) that inherits gold.
    pol_summary_t s = {};
    s.polsum_fsid = kFsid;
    s.polsum_key = 5;
    snprintf(s.polsum_inherit, sizeof s.polsum_inherit, "gold");
    snprintf(s.polsum_mount, sizeof s.polsum_mount, "%s", dirs.mnt().c_str());
    uint8_t buf[1024];
    int n = pol_encode_summary(&s, buf, sizeof buf);
    // The scripted answer is one encoded summary record followed by the closing message with
    // result 0.
    daemon->Script(REP_LIST_SUMMARY, D::Cat({D::Rec(REP_LIST_SUMMARY, buf, static_cast<size_t>(n)), D::Done(0)}));
    ASSERT_EQ(0, qvpol_update_by_str(&h, "gold", "dedup=on", err, sizeof err)) << err;
    // The walk starts at the mount named in the summary, with the dependant's key 5 rather than
    // anything of gold's, followed by the operation number 10.
    EXPECT_EQ((std::vector<std::string>{dirs.mnt() + " 5 10"}), walked);
}

TEST_F(ApiTest, CreateByRecord)
{
    char err[256] = "";
    Qvp_t *q = nullptr;
    ASSERT_EQ(0, qvp_alloc(&q, err, sizeof err));
    q->qvp_name = strdup("gold");
    q->qvp_dedup_pri = 3;
    // The value and its origin entry are set together, as a record filled by hand has no text
    // parser to do it.
    q->qvp_origin[M_dedup_pri] = QVP_ORIGIN_LOCAL;
    ASSERT_EQ(0, qvpol_create(&h, q, err, sizeof err)) << err;
    qvp_free(&q);
    ASSERT_EQ(0, qvpol_load(&h, "gold", 0, &q, err, sizeof err)) << err;
    EXPECT_EQ(3u, q->qvp_dedup_pri);
    qvp_free(&q);
}

TEST_F(ApiTest, DeleteAnswersInUseThenDeletes)
{
    char err[256] = "";
    ASSERT_EQ(0, qvpol_create_by_str(&h, "gold", "dedup_pri=1", err, sizeof err)) << err;
    ASSERT_EQ(0, qvpol_create_by_str(&h, "silver", "inherit=gold", err, sizeof err)) << err;
    Policy_t *p = lookup_policy(kFsid, nullptr, "silver", 0);     // cached: gold is in use
    ASSERT_NE(nullptr, p);
    // This gives up the test's own reference to silver, yet gold stays in use: its delete is
    // refused until silver has been deleted.
    release_policy(p);
    // The path resolves to kFsid, under which the constructor registered the temporary mount, so
    // the delete acts on pdir although the path names another place.
    EXPECT_EQ(7, qvpol_delete("/mnt/qvfs1", "gold", err, sizeof err));
    EXPECT_STREQ("Delete Policy: Policy gold is in use", err);
    EXPECT_EQ(0, qvpol_delete("/mnt/qvfs1", "silver", err, sizeof err));
    EXPECT_EQ(0, qvpol_delete("/mnt/qvfs1", "gold", err, sizeof err));
    EXPECT_FALSE(PolDirs::exists(pdir + "/gold"));
    EXPECT_EQ(2, qvpol_delete("/mnt/qvfs1", "gold", err, sizeof err));
    EXPECT_STREQ("Delete Policy: Policy gold not found", err);
    EXPECT_EQ(22, qvpol_delete("/elsewhere", "gold", err, sizeof err));
    EXPECT_STREQ("Delete Policy: cannot resolve mount point of /elsewhere.", err);
    QvPolStandinClear();
    // The path still resolves through the callback, but its id no longer has a registered mount,
    // which gives a different error from an unresolvable path.
    EXPECT_EQ(1, qvpol_delete("/mnt/qvfs1", "gold", err, sizeof err));
    EXPECT_STREQ("Delete Policy: Filesystem /mnt/qvfs1 not being managed", err);
    pol_delete_t d;
    auto reqs = daemon->Requests();
    // Decodes the payload of the last request to check that the file system id and the name
    // arrived as sent.
    ASSERT_EQ(0, pol_decode_delete(reqs.back().payload.data(), reqs.back().payload.size(), &d));
    EXPECT_EQ(kFsid, d.pol_del_fsid);
    EXPECT_STREQ("gold", d.pol_del_name);
}

TEST_F(DaemonTest, StatKinds)
{
    // The directory below the root reports key 77 of the policy above it, not its own inode 78.
    struct Case {
        const char *path;
        int want;
        uint32_t type;
        uint64_t key;
    } cases[] = {
        {"/mnt/qvfs1", 0, QVPOL_TYPE_FS_ROOT, 0},
        {"/mnt/qvfs1/gold", 0, QVPOL_TYPE_POLICY_ROOT, 77},
        {"/mnt/qvfs1/gold/sub", 0, QVPOL_TYPE_BELOW_ROOT, 77},
        {"/mnt/qvfs1/plain", 0, QVPOL_TYPE_NONE, 0},
        {"/mnt/qvfs1/.rep_private/copy0", 0, QVPOL_TYPE_PRIVATE_ROOT, 88},
        {"/elsewhere", -1, QVPOL_TYPE_NONE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        qvpol_stat_t st;
        // Filled with a non-zero pattern so that a field qvpol_stat leaves unwritten shows up. The
        // failing path must still yield type none and key 0.
        memset(&st, 0xAA, sizeof st);
        char err[256] = "";
        EXPECT_EQ(c.want, qvpol_stat(c.path, &st, err, sizeof err));
        EXPECT_EQ(c.type, st.Qvpol_Type);
        EXPECT_EQ(c.key, st.Qvpol_KeyNbr);
        if (c.want == 0)
            EXPECT_EQ(kFsid, st.Qvpol_FsId);
        else
            EXPECT_STREQ("qvpol_get_key: ERROR(-1): no policy key for '/elsewhere'", err);
    }
}

TEST(PolicyApi, BlockpoolDirectory)
{
    PolDirs dirs;
    // Trailing slashes are dropped, blanks around the name and value are accepted, commented lines
    // are skipped, and a bare "/" counts as none. With two settings the first wins, so "/bp/"
    // before "/other" gives "/bp".
    struct Case {
        const char *text;   // null: no file
        const char *want;   // null: none
    } cases[] = {
        {nullptr, nullptr},
        {"BFST_ROOT=/pool//\n", "/pool"},
        {"   # BFST_ROOT=/x\n", nullptr},
        {"BFST_ROOT=/\n", nullptr},
        {"\n# set up by hand\n  BFST_ROOT=  /bp/\nBFST_ROOT=/other\n", "/bp"},
        {"OTHER=/pool\n", nullptr},
    };
    for (const Case &c : cases) {
        std::string file = dirs.cfg() + "/blockpool_root";
        // Removes the file of the previous case; without this a case that has no file would read
        // the old one.
        unlink(file.c_str());
        if (c.text)
            PolDirs::write(file, c.text);
        char *got = qvpol_get_blockpool_path();
        // EXPECT_STREQ accepts two null pointers as equal, which covers the cases without a
        // result.
        EXPECT_STREQ(c.want, got) << (c.text ? c.text : "(no file)");
        free(got);
    }
    // Matching goes by whole path components: "/poolx" merely shares letters with "/pool". A
    // directory counts as inside itself, and a trailing slash on it makes no difference.
    struct In {
        const char *path, *dir;
        bool want;
    } ins[] = {{"/poolx", "/pool", false}, {"/pool/a", "/pool", true}, {"/pool", "/pool/", true},
               {"/pool2/a", "/pool", false}, {"/a", "/", true}};
    for (const In &i : ins)
        EXPECT_EQ(i.want, qvpol_path_in_dir(i.path, i.dir)) << i.path << " in " << i.dir;
}

TEST_F(DaemonTest, NamespaceCopiesTakeTheNewKey)
{
    static std::vector<std::string> keyed;
    static int fail_on = -1;
    keyed.clear();
    ops.update_event_key_fn = [](const char *path, uint64_t key) {
        keyed.push_back(std::string(path) + "=" + std::to_string(key));
        // fail_on is the zero-based index of the call to fail. With 1, the second call finds size
        // 2, and 2 - 1 matches; with -1 no call matches.
        return static_cast<int>(keyed.size()) - 1 == fail_on ? -1 : 0;
    };
    std::string root = dir + "/root";
    std::string copies = root + "/copies";
    mkdir(root.c_str(), 0700);
    EXPECT_EQ(-1, UpdateRepCopiesPol(root.c_str(), 9));    // no copies directory
    mkdir(copies.c_str(), 0700);
    mkdir((dir + "/t0").c_str(), 0700);
    ASSERT_EQ(0, symlink((dir + "/t0").c_str(), (copies + "/0").c_str()));
    // A relative target is joined to the copies directory, so the callback sees copies + "/../t1".
    // Nothing exists there, and the update still succeeds.
    ASSERT_EQ(0, symlink("../t1", (copies + "/1").c_str()));
    // Slot 2 is a plain file instead of a link and gets removed, while the directory in slot 3 and
    // the name 16 are left alone.
    PolDirs::write(copies + "/2", "stale");
    mkdir((copies + "/3").c_str(), 0700);
    PolDirs::write(copies + "/16", "not a copy slot");
    EXPECT_EQ(0, UpdateRepCopiesPol(root.c_str(), 9));
    EXPECT_EQ((std::vector<std::string>{dir + "/t0=9", copies + "/../t1=9"}), keyed);
    EXPECT_FALSE(PolDirs::exists(copies + "/2"));
    EXPECT_TRUE(PolDirs::exists(copies + "/3"));
    EXPECT_TRUE(PolDirs::exists(copies + "/16"));
    fail_on = 1;
    // The failing call is picked by the size of this list, so it must start empty again.
    keyed.clear();
    EXPECT_EQ(-1, UpdateRepCopiesPol(root.c_str(), 10));
    fail_on = -1;
    // Empties the temporary directory, or the rmdir in TearDown would fail.
    std::string cmd = "rm -rf '" + root + "' '" + dir + "/t0'";
    ASSERT_EQ(0, system(cmd.c_str()));
}

TEST_F(DaemonTest, InitRegistersTheLogAndStartsTheSession)
{
    std::string log = dir + "/qvpolapi.log";
    ASSERT_EQ(1, SetupLogFile(log.c_str(), 1048576, 10));
    static int session = 0;
    ops.init_session_fn = [] { return session; };
    char err[256] = "";
    session = 5;
    EXPECT_EQ(5, qvpol_init(err, sizeof err));
    // The same failure is worded differently for root and for other users, so the expected text
    // follows the effective user id.
    EXPECT_STREQ(geteuid() == 0 ? "Failed to initialize QVFS api\n" : "Privileged operation - access denied\n", err);
    session = 0;
    EXPECT_EQ(0, qvpol_init(err, sizeof err));
    EXPECT_STREQ("qvpolicy API", facilities[1].name);
    LogCapture cap;
    qvpol_set_all_debug(1);
    // Switching on sets the three lowest bits of the first flag word; switching off must clear
    // them again.
    EXPECT_EQ(0x7, facilities[1].debug_flags[0]);
    EXPECT_NE(std::string::npos, cap.take().find("Set debug flag: api_ftw"));
    qvpol_set_all_debug(0);
    EXPECT_EQ(0, facilities[1].debug_flags[0]);
    CloseLog();
    unlink(log.c_str());
    // Starts as a non-null dummy so the test can tell that a failed open resets the caller's
    // handle. The close below then receives that null handle.
    qvpol_hndl_t *hp = reinterpret_cast<qvpol_hndl_t *>(1);
    EXPECT_EQ(22, qvpol_open(nullptr, &hp, err, sizeof err));
    EXPECT_STREQ("QVPOL: ERROR(22): No path supplied.", err);
    EXPECT_EQ(nullptr, hp);
    qvpol_close(&hp);
}

}  // namespace
