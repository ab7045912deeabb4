// Policy tree walks: the progress record's path rules, the walk thread and
// its results, interruption, the operations over a scratch tree, and the
// descriptor walk underneath (links, other file systems, open directories).
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "qvpolicy/lib/qvpolwalk.h"
#include "tests/poltree/tree_fixture.h"
#include "tests/qvpolicy/log_capture.h"

namespace {

// Checks policy tree walks from the outside in: how a progress record normalises or refuses a
// start path, then whole walks over a scratch tree, then the descriptor walk beneath them on a
// plain temporary directory. The Walk fixture's run starts a walk, polls it to its end and copies
// the counters out of the record; the tests then compare the attributes, event requests or
// retrievals the tree recorded. DirWalk needs no enrolled tree: its callbacks log into a Seen
// record, and what they return steers the walk. For the scratch tree, files have to exist before
// enroll to get the handles that operations ask for.
struct stat64 mode_stat(mode_t mode)
{
    struct stat64 st{};
    st.st_mode = mode;
    return st;
}

TEST(WalkRecord, PathRules)
{
    // The length limit applies to the path as supplied. With 1021 characters a directory still
    // fits and is stored with its slash as 1022, while 1022 supplied characters are refused even
    // for a file, which would get no slash.
    struct Case {
        const char *what;
        std::string path;
        mode_t mode;
        int rc;
        std::string stored;
        const char *reason;
    } cases[] = {
        {"directory gets one slash", "a/b", S_IFDIR, 0, "a/b/", ""},
        {"directory with its slash", "a/b/", S_IFDIR, 0, "a/b/", ""},
        {"file loses trailing slashes", "a/f///", S_IFREG, 0, "a/f", ""},
        {"file of slashes only", "///", S_IFREG, 22, "", "Policy: Invalid path supplied"},
        {"empty file path", "", S_IFREG, 22, "", "Policy: Invalid path supplied"},
        {"1021 characters fit", std::string(1021, 'd'), S_IFDIR, 0, std::string(1021, 'd') + "/", ""},
        {"1022 characters", std::string(1022, 'd'), S_IFDIR, 7, "", "Policy: Path too long"},
        {"1022 characters, file", std::string(1022, 'f'), S_IFREG, 7, "", "Policy: Path too long"},
    };
    LogCapture log;
    for (const Case &c : cases) {
        struct stat64 st = mode_stat(c.mode);
        qvp_progress_t *p = reinterpret_cast<qvp_progress_t *>(&st);  // must be cleared on failure
        char err[256] = "";
        EXPECT_EQ(c.rc, qvp_progress_alloc(const_cast<char *>(c.path.c_str()), QVPOL_OP_REPORT, 0x12345, 9, &st, &p,
                                           err, sizeof err))
            << c.what;
        // Compared for successful cases too, so a call that succeeds has to leave err empty.
        EXPECT_STREQ(c.reason, err) << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(nullptr, p) << c.what;
            continue;
        }
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.stored, p->Qvpa_path) << c.what;
        EXPECT_EQ(QVPOL_OP_REPORT, p->Qvpa_Op);
        EXPECT_EQ(9u, p->Qvpa_Keynbr);
        EXPECT_EQ(0x12345u, p->Qvpa_BlkTags);
        EXPECT_EQ(0, p->Qvpa_State_Mask);
        qvpol_progress_free(&p);
        EXPECT_EQ(nullptr, p);
    }
    qvp_progress_t *none = nullptr;
    qvpol_progress_free(&none);  // a null record is nothing to do
}

// The walks over a scratch tree.
struct Walk : testing::Test {
    ScratchTree t;
    LogCapture log;

    // Runs a walk of op over rel to its end: the result, the reason in err.
    int run(const std::string &rel, qvpol_op_t op, uint64_t key = 0, unsigned tags = 0, qvp_progress_t **keep = nullptr)
    {
        struct stat64 st;
        // lstat64 describes the start entry itself, so a link would not be replaced by its target.
        EXPECT_EQ(0, lstat64(t.p(rel).c_str(), &st)) << rel;
        qvp_progress_t *p = nullptr;
        err[0] = 0;
        int r = qvpol_tree_walk(const_cast<char *>(t.p(rel).c_str()), op, tags, key, &st, &p, err, sizeof err);
        // A walk that did not start leaves nothing to poll, and files and dirs keep the values of
        // the run before.
        if (r != 0)
            return r;
        // 110 means still running after this wait; the loop ends with the walk's own result.
        while ((r = qvpol_progress(p, 1000, err, sizeof err)) == 110) {
        }
        // The counters live in the record, so they are copied out before it can be freed.
        files = p->Qvpa_file_cnt.load();
        dirs = p->Qvpa_dir_cnt.load();
        if (keep != nullptr)
            *keep = p;
        else
            qvpol_progress_free(&p);
        return r;
    }
    char err[256] = "";
    int files = 0, dirs = 0;
};

TEST_F(Walk, AssignWritesTheKeyEverywhereAndMarksTheRoot)
{
    t.mkdirs("gold/sub/deeper");
    t.file("gold/a", 4096, true);
    t.file("gold/sub/b", 100);
    t.file("gold/sub/deeper/c", 0);
    ASSERT_EQ(0, mkfifo(t.p("gold/fifo").c_str(), 0600));
    std::filesystem::create_directories(t.dirs.base + "/outside");
    // The path climbs out of the tree's root, so the victim lies beside the tree and can be
    // reached from gold only through the link made next.
    t.file("../outside/victim", 10);
    ASSERT_EQ(0, symlink((t.dirs.base + "/outside").c_str(), t.p("gold/link").c_str()));
    t.enroll();
    ASSERT_EQ(0, run("gold", QVPOL_OP_ASSIGNPOLICY, 77)) << err;
    for (const char *rel : {"gold", "gold/a", "gold/sub", "gold/sub/b", "gold/sub/deeper", "gold/sub/deeper/c"}) {
        ASSERT_TRUE(t.has_attr(rel)) << rel;
        EXPECT_EQ(77u, t.attr(rel).blk_key) << rel;
    }
    EXPECT_TRUE(t.attr("gold").blk_flags & BLK_POLICY_ROOT) << "the start directory is the policy root";
    EXPECT_FALSE(t.attr("gold/sub").blk_flags & BLK_POLICY_ROOT);
    EXPECT_FALSE(t.has_attr("gold/fifo")) << "special files are passed";
    EXPECT_FALSE(t.has_attr("gold/link")) << "links are not handled";
    EXPECT_FALSE(t.has_attr("../outside")) << "links are not followed";
    EXPECT_FALSE(t.has_attr("../outside/victim")) << "links are not followed";
    // The four are a, sub/b, sub/deeper/c and the FIFO, which is counted although it gets no
    // attribute. The link appears in neither counter.
    EXPECT_EQ(4, files) << "three files and the FIFO";
    EXPECT_EQ(3, dirs);
}

TEST_F(Walk, ResultsAndReasons)
{
    struct Case {
        const char *what;
        // The order inside make is what the handle cases turn on: tr/a exists before enroll and
        // passes, while tu/a and ri/a are created after it, have no handle and end the walk with
        // 1.
        std::function<void(ScratchTree &)> make;
        std::string start;
        qvpol_op_t op;
        int rc;
        std::string reason;  // a prefix of the reason; empty: none
    } cases[] = {
        {"report of an empty directory",
         [](ScratchTree &s) {
             s.mkdirs("e");
             s.enroll();
         },
         "e", QVPOL_OP_REPORT_HOLE, 0, ""},
        {"operation outside 3 to 13",
         [](ScratchTree &s) {
             s.mkdirs("o");
             s.enroll();
         },
         "o", QVPOL_OP_UPDATEPOLICY, 22, "QvPolicy (_qvpol_tree_walk_nftw64_callback): Error on '"},
        {"a FIFO as start path: nothing to do",
         [](ScratchTree &s) {
             mkfifo(s.p("pipe").c_str(), 0600);
             s.enroll();
         },
         "pipe", QVPOL_OP_ASSIGNPOLICY, 0, ""},
        {"a single file",
         [](ScratchTree &s) {
             s.file("one", 10);
             s.enroll();
         },
         "one", QVPOL_OP_ASSIGNPOLICY, 0, ""},
        {"truncate: a file under no policy stays, the walk goes on",
         [](ScratchTree &s) {
             s.mkdirs("tr");
             s.file("tr/a", 8192, true);
             s.enroll();
         },
         "tr", QVPOL_OP_TRUNCATE, 0, ""},
        {"truncate: a file without a handle fails",
         [](ScratchTree &s) {
             s.mkdirs("tu");
             s.enroll();
             s.file("tu/a", 8192, true);
         },
         "tu", QVPOL_OP_TRUNCATE, 1, "QvPolicy (_qvpol_tree_walk_nftw64_callback): Error on '"},
        {"reingest: a file without a handle fails",
         [](ScratchTree &s) {
             s.mkdirs("ri");
             s.enroll();
             s.file("ri/a", 10);
         },
         "ri", QVPOL_OP_REINGEST, 1, "QvPolicy (_qvpol_tree_walk_nftw64_callback): Error on '"},
    };
    for (const Case &c : cases) {
        // The cases share one tree that grows from row to row, so each has its own start name and
        // walks only what its own make created.
        c.make(t);
        EXPECT_EQ(c.rc, run(c.start, c.op, 5)) << c.what << ": " << err;
        EXPECT_EQ(0u, std::string(err).rfind(c.reason, 0)) << c.what << ": " << err;
    }
    EXPECT_EQ(5u, t.attr("one").blk_key) << "a single file gets the key";
}

TEST_F(Walk, FailureTexts)
{
    t.mkdirs("f");
    t.enroll();
    // Created after enroll, so it has no handle and the assignment stops at it.
    t.file("f/unknown", 10);
    ASSERT_EQ(1, run("f", QVPOL_OP_ASSIGNPOLICY, 5));
    // The reason has two parts joined by a newline: the entry the callback failed on, then the
    // text of the operation. The table in ResultsAndReasons compares only the beginning.
    EXPECT_EQ("QvPolicy (_qvpol_tree_walk_nftw64_callback): Error on '" + t.p("f/unknown") + "'.\nAssign Policy Failed",
              std::string(err));

    // A start directory gone before the walk reads it.
    t.mkdirs("gone");
    struct stat64 st;
    // The status is taken while the directory still exists, so the start call returns 0 and the
    // failure shows only when the walk is polled, as -1.
    ASSERT_EQ(0, lstat64(t.p("gone").c_str(), &st));
    ASSERT_EQ(0, rmdir(t.p("gone").c_str()));
    qvp_progress_t *p = nullptr;
    ASSERT_EQ(0, qvpol_tree_walk(const_cast<char *>(t.p("gone").c_str()), QVPOL_OP_REPORT, 0, 0, &st, &p, err,
                                 sizeof err));
    int r;
    while ((r = qvpol_progress(p, 1000, err, sizeof err)) == 110) {
    }
    EXPECT_EQ(-1, r);
    EXPECT_STREQ("Policy: File tree walk failed with -1", err);
    qvpol_progress_free(&p);
}

TEST_F(Walk, SkipAndReconcileTouchOnlyAttributedFiles)
{
    t.mkdirs("d/s");
    t.file("d/a", 10);
    t.file("d/s/b", 10);
    t.enroll();
    t.set_attr("d", 3, BLK_POLICY_ROOT);
    t.set_attr("d/a", 3, BLK_TRUNCATED | BLK_NODEDUP);
    t.set_attr("d/s", 3, 0);
    t.set_attr("d/s/b", 3, 0);
    // The given bits are set and those of the mask 0x099C cleared (only the
    // low 16 bits of the tags count).
    ASSERT_EQ(0, run("d", QVPOL_OP_SKIP, 0, 0xFFFF0048)) << err;
    // BLK_TRUNCATED survives because the mask does not cover it, while BLK_NODEDUP is cleared. On
    // d the policy root flag goes as well.
    EXPECT_EQ(BLK_TRUNCATED | BLK_REP_STALE, t.attr("d/a").blk_flags);
    EXPECT_EQ(BLK_REP_STALE, t.attr("d/s/b").blk_flags);
    EXPECT_EQ(BLK_REP_STALE, t.attr("d").blk_flags);
    // Works on what the skip walk left behind: the keys are still 3 and become 40 on all four
    // entries.
    ASSERT_EQ(0, run("d", QVPOL_OP_RECONCILEPOLICY, 40)) << err;
    for (const char *rel : {"d", "d/a", "d/s", "d/s/b"})
        EXPECT_EQ(40u, t.attr(rel).blk_key) << rel;
}

TEST_F(Walk, RemovePolicyClearsAttributesAndEventsAndRetrievesTruncatedFiles)
{
    t.mkdirs("d");
    t.file("d/full", 8192, true);
    // Created without the third argument, the file has a size but no blocks. Both files get flags
    // of 0 below, so it is the missing blocks and not a flag that cause the retrieval.
    t.file("d/stub", 8192);
    t.enroll();
    for (const char *rel : {"d", "d/full", "d/stub"})
        t.set_attr(rel, 3, 0);
    std::vector<uint64_t> cleared;
    // The hook only listens. It returns -1 for each request, which leaves the request to the
    // scratch tree's own handling; the attribute checks below depend on that.
    t.k.answer = [&](int code, uint8_t *rec, size_t) -> int {
        if (code == DMF_UPDATE_EVENTLIST)
            cleared.push_back(DmGet64(rec, DM_UPDATE_EVENTLIST_SIZE, DM_UE_TO_CLEAR));
        return -1;
    };
    ASSERT_EQ(0, run("d", QVPOL_OP_REMOVE_POLICY)) << err;
    for (const char *rel : {"d", "d/full", "d/stub"})
        EXPECT_FALSE(t.has_attr(rel)) << rel;
    EXPECT_EQ(1, t.retrievals) << "only the file without its blocks is brought back";
    // The order in which a directory's entries are read is not fixed, so the values are sorted
    // first. 0x50000000 is bits 28 and 30, for d itself; each of the two files adds bit 29, which
    // gives 0x70000000.
    std::sort(cleared.begin(), cleared.end());
    EXPECT_EQ((std::vector<uint64_t>{0x50000000, 0x70000000, 0x70000000}), cleared)
        << "blocklet and ok-to-punch on the directory, with the policy event on files";
}

TEST_F(Walk, RetrieveBringsBackOnlyFilesShortOfTheirBlocks)
{
    t.mkdirs("d/s");
    t.file("d/full", 8192, true);
    t.file("d/s/stub", 8192);
    // An empty file has no blocks either, but none are missing for its size. It is counted among
    // the 3 files and not retrieved.
    t.file("d/s/empty", 0);
    t.enroll();
    ASSERT_EQ(0, run("d", QVPOL_OP_RETRIEVE)) << err;
    EXPECT_EQ(1, t.retrievals);
    EXPECT_EQ(3, files);
    EXPECT_EQ(2, dirs);
}

TEST_F(Walk, FixEventsEnablesThePolicyEventWhereDataEventsAreOn)
{
    t.mkdirs("d");
    t.file("d/a", 10);
    t.enroll();
    // Bit 16 is the read event, bit 17 the write event and bit 29 the policy event. If 16 or 17 is
    // on and 29 is off, one update sets bit 29 and clears bit 18; otherwise no update is sent.
    struct Case {
        const char *what;
        uint64_t events;
        // Returned as the result of the event list request. With EIO no update follows, yet the
        // walk still ends with 0.
        int get_errno;
        std::vector<std::pair<uint64_t, uint64_t>> updates;  // {set, clear}
    } cases[] = {
        {"read on, policy off", 1ull << 16, 0, {{1ull << 29, 1ull << 18}}},
        {"write on, policy off", 1ull << 17, 0, {{1ull << 29, 1ull << 18}}},
        {"policy already on", (1ull << 16) | (1ull << 29), 0, {}},
        {"no data events", 1ull << 28, 0, {}},
        {"event list unreadable", 0, EIO, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<uint64_t, uint64_t>> updates;
        t.k.answer = [&](int code, uint8_t *rec, size_t) -> int {
            if (code == DMF_GET_EVENTLIST) {
                DmPut64(rec, DM_GET_EVENTLIST_SIZE, DM_GE_EVENTSET, c.events);
                return c.get_errno;
            }
            if (code == DMF_UPDATE_EVENTLIST)
                updates.emplace_back(DmGet64(rec, DM_UPDATE_EVENTLIST_SIZE, DM_UE_TO_SET),
                                     DmGet64(rec, DM_UPDATE_EVENTLIST_SIZE, DM_UE_TO_CLEAR));
            return -1;
        };
        EXPECT_EQ(0, run("d", QVPOL_OP_FIX_EVENTS)) << c.what << ": " << err;
        // The hook answers alike for d and for d/a, so a single expected pair means that only one
        // of the two is updated.
        EXPECT_EQ(c.updates, updates) << c.what;
        EXPECT_EQ(1, files) << c.what;
    }
    // The hook holds references to locals of the loop above, so it is dropped before anything
    // could call it again.
    t.k.answer = nullptr;
}

// ---- The descriptor walk ----

struct DirWalk : testing::Test {
    std::string base;
    DirWalk()
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qvdirwalk.XXXXXX";
        base = mkdtemp(tmpl);
    }
    ~DirWalk() override { std::filesystem::remove_all(base); }
    // What the callbacks gather during one walk. Entries are kept in the order of the visits,
    // max_fds is the highest count seen at a visit, and hook, when set, supplies the return value
    // of visit.
    struct Seen {
        std::vector<std::string> entries;  // "type path"
        std::function<int(const qvpol_walk_ent_t *)> hook;
        int max_fds = 0;
        int leaves = 0;
    };
    // The iterator holds a descriptor of its own while it counts. It is in every result, so the
    // difference between two calls is not affected.
    static int open_fds()
    {
        int n = 0;
        for (auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            n += e.path().filename() != "." ? 1 : 0;
        return n;
    }
    static int visit(void *ctx, const qvpol_walk_ent_t *e)
    {
        Seen &s = *static_cast<Seen *>(ctx);
        // Logged before the hook runs, so an entry whose hook skips or stops the walk is still in
        // the list.
        s.entries.push_back(std::to_string(e->type) + " " + e->path);
        s.max_fds = std::max(s.max_fds, open_fds());
        return s.hook ? s.hook(e) : 0;
    }
    static int leave(void *ctx, const qvpol_walk_ent_t *)
    {
        static_cast<Seen *>(ctx)->leaves++;
        return 0;
    }
    // Called for a directory on another file system, in place of visit; the "other" prefix keeps
    // such entries apart from those logged with a numeric type.
    static void other(void *ctx, const qvpol_walk_ent_t *e)
    {
        static_cast<Seen *>(ctx)->entries.push_back("other " + std::string(e->path));
    }
    int walk(Seen &s, char *err, size_t errsz)
    {
        qvpol_walk_fns_t f{&s, visit, leave, other};
        return qvpol_dirwalk(base.c_str(), &f, err, errsz);
    }
};

TEST_F(DirWalk, DeepTreeStaysUnderTheOpenDirectoryLimit)
{
    std::string path = base;
    for (int i = 0; i < 60; i++) {
        path += "/d" + std::to_string(i);
        ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    }
    // If open fails it returns -1, and close(-1) then fails too, so one assertion covers both
    // calls.
    ASSERT_EQ(0, close(open((path + "/leaf").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)));
    Seen s;
    char err[256];
    int before = open_fds();
    ASSERT_EQ(0, walk(s, err, sizeof err)) << err;
    EXPECT_EQ(62u, s.entries.size()) << "the root, 60 directories and the file";
    // Type 0 is FTW_F. Each directory has a single child, so the order is fixed and the file comes
    // last.
    EXPECT_EQ("0 " + path + "/leaf", s.entries.back());
    // One call for the base and one for each of the 60 directories; the file gets none.
    EXPECT_EQ(61, s.leaves);
    EXPECT_LE(s.max_fds - before, QVPOL_WALK_MAX_OPEN);
    EXPECT_EQ(before, open_fds()) << "nothing left open";
}

TEST_F(DirWalk, LinksSwappedInRedirectNothing)
{
    for (const char *d : {"a", "b", "c"})
        ASSERT_EQ(0, mkdir((base + "/" + d).c_str(), 0700));
    // Lies beside base and not below it, so the fixture's destructor does not remove it and the
    // test does so at its end.
    std::string outside = base + ".outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    ASSERT_EQ(0, close(open((outside + "/secret").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)));
    Seen s;
    bool swapped = false;
    // At the first directory below the root, the other two become links out.
    s.hook = [&](const qvpol_walk_ent_t *e) {
        // Level 1 is directly below base. The reading order is not fixed, so whichever directory
        // comes first does the swap, once, and leaves itself in place. By then the walk may
        // already have read the other two names as directories.
        if (e->level == 1 && !swapped) {
            swapped = true;
            for (const char *d : {"a", "b", "c"}) {
                std::string p = base + "/" + d;
                if (p == e->path)
                    continue;
                rmdir(p.c_str());
                symlink(outside.c_str(), p.c_str());
            }
        }
        return 0;
    };
    char err[256];
    ASSERT_EQ(0, walk(s, err, sizeof err)) << err;
    for (const std::string &e : s.entries)
        EXPECT_EQ(std::string::npos, e.find("secret")) << e;
    int links = 0;
    // rfind with position 0 tests for a prefix, here the type FTW_SL. The two swapped names must
    // be reported as links, which shows that they were seen and not entered.
    for (const std::string &e : s.entries)
        links += e.rfind(std::to_string(FTW_SL) + " ", 0) == 0;
    EXPECT_EQ(2, links);
    std::filesystem::remove_all(outside);
}

TEST_F(DirWalk, SkipStopAndGoneStartDirectory)
{
    ASSERT_EQ(0, mkdir((base + "/skip").c_str(), 0700));
    ASSERT_EQ(0, close(open((base + "/skip/inner").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)));
    Seen s;
    // The test on the level lets the base at level 0 through; skipping that would end the walk at
    // once.
    s.hook = [](const qvpol_walk_ent_t *e) { return e->type == FTW_D && e->level == 1 ? QVPOL_WALK_SKIP : 0; };
    char err[256];
    ASSERT_EQ(0, walk(s, err, sizeof err));
    // The two entries are base and skip itself; inner is missing.
    EXPECT_EQ(2u, s.entries.size()) << "a skipped directory's entries are not walked";

    Seen stop;
    stop.hook = [](const qvpol_walk_ent_t *e) { return e->level == 1 ? 7 : 0; };
    EXPECT_EQ(7, walk(stop, err, sizeof err)) << "any other value stops the walk with it";

    std::filesystem::remove_all(base);
    Seen none;
    EXPECT_EQ(-1, walk(none, err, sizeof err));
    // Has to be read right after the walk, before another call can change errno.
    EXPECT_EQ(ENOENT, errno);
    EXPECT_NE(std::string::npos, std::string(err).find(base)) << err;
    mkdir(base.c_str(), 0700);
}

TEST_F(DirWalk, MountPointsAreNotEntered)
{
    std::string m = base + "/mnt";
    ASSERT_EQ(0, mkdir(m.c_str(), 0700));
    // Mounting needs privileges that the test run may lack, so a refusal skips the test and does
    // not fail it.
    if (mount("qvfs1scratch", m.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    ASSERT_EQ(0, close(open((m + "/inside").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)));
    Seen s;
    char err[256];
    int r = walk(s, err, sizeof err);
    // Unmounted before the first assertion, which could leave the test early and with the mount
    // still in place when the destructor deletes base. MNT_DETACH works even if something still
    // holds the mount busy.
    umount2(m.c_str(), MNT_DETACH);
    ASSERT_EQ(0, r) << err;
    // The mount point shows up once, through other and not through visit, and the file inside it
    // not at all. Type 1 is FTW_D.
    EXPECT_EQ((std::vector<std::string>{"1 " + base, "other " + m}), s.entries);
}

}  // namespace
