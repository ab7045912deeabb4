// The daemon configuration and schedules, event-file names and candidate
// paths, statistics, namespace helpers, bulk links and tree removal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "extapi/zrapi_int.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/qvpolicy/pol_fixture.h"
#include "tests/zrdmapi/dm_standin.h"

namespace {

// Replaces the global RasFn hook while an instance lives and records each call as event:detail.
// The list is static because the hook is a plain function pointer without a context argument.
struct Ras {
    static inline std::vector<std::string> events;
    static ZrError_t fn(const char *event, const char *detail, uint32_t, uint32_t)
    {
        events.push_back(std::string(event) + ":" + detail);
        return ZR_OK;
    }
    // Member initializers run before the constructor body, so this keeps the previous hook before
    // fn takes its place.
    ras_fn_t saved = RasFn;
    Ras()
    {
        // The list outlives each instance, so entries of an earlier test would otherwise be
        // counted here.
        events.clear();
        RasFn = fn;
    }
    ~Ras() { RasFn = saved; }
};

// Feeds text to the configuration parser through a real file. The results land in the global
// Params, which is why it is reset both before and after each test.
struct Config : testing::Test {
    PolDirs dirs;
    LogCapture log;
    Ras ras;
    std::string file;
    void SetUp() override
    {
        qvpol_params_reset();
        file = dirs.cfg() + "/qvpolicyd.conf";
    }
    void TearDown() override { qvpol_params_reset(); }
    // Replaces the whole file and returns the parser's own result, so each call parses just the
    // given text. Params is not reset here, and values from an earlier call would remain.
    int parse(const std::string &text)
    {
        PolDirs::write(file, text);
        return parse_qvpolicy_config_file((char *)file.c_str());
    }
};

// A missing file is not an error: the parser returns 0 and the reset values stay in force.
TEST_F(Config, MissingFileKeepsDefaults)
{
    EXPECT_EQ(0, parse_qvpolicy_config_file((char *)"/nonexistent/qvpolicyd.conf"));
    EXPECT_EQ(4u, Params.rep_threads);
    EXPECT_EQ(60u, Params.rep_interval.sched_interval);
    EXPECT_EQ(28800u, Params.compact_interval.sched_interval);
    EXPECT_EQ(14500, Params.rep_port);
    EXPECT_EQ(1062, Params.bfst_port);
    EXPECT_EQ(-1, Params.keepalive_idle);
    EXPECT_EQ(4194304u, Params.data_buffer_size);
    EXPECT_EQ(32768u, Params.bfst_lowspace_throttle);
}

// Covers settings separated by commas and by newlines, and a comment line. Some options fill a
// member of another name: objs_delete_threads sets cloud_delete_threads, and trunc_interval sets
// truncate_interval.
TEST_F(Config, Values)
{
    ASSERT_EQ(0, parse("# daemon settings\n"
                       "replicate_threads=8, ingest_threads=100\n"
                       "objs_delete_threads=9,was_delete_cycle=20\n"
                       "delete_interval=[5 0 * * *] 4h\n"
                       "trunc_interval=10m, minimum_compact=2\n"
                       "bnp_version=BNP3, rep_port=7000, bfst_port=65535\n"
                       "keepalive_idle=60, keepalive_count=0\n"
                       "data_buffer_size=1m, bfst_lowspace_stop=100\n"))
        << log.take();
    EXPECT_EQ(8u, Params.rep_threads);
    EXPECT_EQ(100u, Params.ingest_threads);
    EXPECT_EQ(9u, Params.cloud_delete_threads);
    EXPECT_EQ(20u, Params.cloud_delete_cycle);
    // The bracketed form fills trigger_sched and leaves sched_interval at 0. A plain duration such
    // as 10m does the reverse, giving 600 seconds.
    ASSERT_NE(nullptr, Params.delete_interval.trigger_sched);
    EXPECT_EQ(0u, Params.delete_interval.sched_interval);
    EXPECT_EQ(4u * 3600, Params.delete_interval.elapsed_time);
    EXPECT_EQ(600u, Params.truncate_interval.sched_interval);
    EXPECT_EQ(2u, Params.minimum_compact);
    EXPECT_EQ(3, Params.bnp_version);
    EXPECT_EQ(7000, Params.rep_port);
    // The highest port accepted; one more is among the refusals.
    EXPECT_EQ(65535, Params.bfst_port);
    EXPECT_EQ(60, Params.keepalive_idle);
    EXPECT_EQ(0, Params.keepalive_count);
    // For a size the suffix m means 1024 * 1024, while in an interval it means minutes.
    EXPECT_EQ(1048576u, Params.data_buffer_size);
    EXPECT_EQ(100u, Params.bfst_lowspace_stop);
}

// Each row is one bad setting placed on the line after a good one. The parser must return -1, log
// the place and the file, raise one event and keep what it had already read.
TEST_F(Config, Refusals)
{
    struct Case {
        const char *text;
    } cases[] = {
        {"replicate_threads=1"},
        {"rep_port=70000"},
        {"rep_port=65536"},
        {"bfst_port=0"},
        {"sched_interval=30"},
        {"rep_retry_interval=1m"},
        {"data_buffer_size=1k"},
        {"keepalive_idle=7201"},
        {"bnp_version=BNP5"},
        {"delete_interval=[5 0 * *"},
        {"compact_interval=[nonsense]"},
        {"no_such_option=1"},
    };
    for (const Case &c : cases) {
        // Without this, cmd_threads would still be 3 from the previous row and the check below
        // would prove nothing.
        qvpol_params_reset();
        ras.events.clear();
        EXPECT_EQ(-1, parse(std::string("cmd_threads=3\n") + c.text + "\n")) << c.text;
        std::string text = log.take();
        EXPECT_NE(std::string::npos, text.find("qvpolicyd parser failure: at '")) << c.text;
        EXPECT_NE(std::string::npos, text.find("in file " + file)) << c.text;
        // An assertion that ends the test, because the next line indexes the first event.
        ASSERT_EQ(1u, ras.events.size()) << c.text;
        EXPECT_NE(std::string::npos, ras.events[0].find("Unable to parse configuration file"));
        EXPECT_EQ(3u, Params.cmd_threads) << "settings before the error stay: " << c.text;
        // A refused port must not be stored in a shortened form: 70000 cut to 16 bits would be
        // 4464.
        EXPECT_EQ(14500, Params.rep_port) << c.text;
    }
}

// Runs the schedule parser directly on its two forms, a bracketed trigger with an optional
// duration and a plain interval, and then on two malformed triggers.
TEST(EventSched, Texts)
{
    char err[128];
    event_sched_t es{};
    // Makes err a valid string for the failure message even when the parser writes nothing to it.
    err[0] = '\0';
    ASSERT_EQ(0, parse_event_sched(&es, (char *)"[5 0 * * *] 4h", err, sizeof err)) << err;
    ASSERT_NE(nullptr, es.trigger_sched);
    // The text is kept whole, with the duration after the bracket.
    EXPECT_STREQ("[5 0 * * *] 4h", es.trigger_str);
    EXPECT_EQ(0u, es.sched_interval);
    EXPECT_EQ(14400u, es.elapsed_time);
    // The first field is the minute, so bit 5 is set for a trigger at five past midnight.
    EXPECT_TRUE(sched_bit(es.trigger_sched->minute, 5));
    // Must come before es is overwritten, or the allocated trigger would be lost.
    free_event_sched(&es);
    es = {};
    ASSERT_EQ(0, parse_event_sched(&es, (char *)"600", err, sizeof err));
    EXPECT_EQ(600u, es.sched_interval);
    EXPECT_EQ(nullptr, es.trigger_sched);
    EXPECT_EQ(0u, es.elapsed_time);
    err[0] = '\0';
    EXPECT_EQ(-1, parse_event_sched(&es, (char *)"[5 0 * * *", err, sizeof err));
    EXPECT_STREQ("Bad schedule specifier", err);
    // Minutes end at 59, so 99 is refused. The brackets are complete this time, which gives the
    // other message, and it replaces the earlier text instead of being added to it.
    EXPECT_EQ(-1, parse_event_sched(&es, (char *)"[99 0 * * *]", err, sizeof err));
    EXPECT_STREQ("Bad schedule syntax", err);
    EXPECT_EQ(nullptr, es.trigger_sched);
    free_event_sched(&es);
}

// Checks the mapping from event number to name and entry size, the reverse mapping from a path,
// and the building of candidate paths. Numbers without an event file give "unknown" and size 0.
TEST(EventFiles, NamesSizesAndPaths)
{
    struct Case {
        int event;
        const char *name;
        size_t size;
    } cases[] = {{28, "blocklet", 64},        {41, "blocklet_delete", 64}, {42, "blocklet_truncate", 64},
                 {43, "replicate_src", 64},   {44, "replicate", 64},       {45, "blocklet_objs_delete", 112},
                 {16, "unknown", 0},          {46, "unknown", 0}};
    for (const Case &c : cases) {
        EXPECT_STREQ(c.name, event_to_name(c.event));
        EXPECT_EQ(c.size, event_to_entry_size(c.event));
    }
    // The event is the text between the first dot of the last path component and the next dot, if
    // there is one. So blocklet_truncate is not taken for blocklet, a trailing .tmp or .1 is
    // ignored, and a dot in a directory name does not count.
    struct PathCase {
        const char *path;
        int event;
    } paths[] = {
        {"/ev/0x0102.blocklet_truncate", 42},
        {"/ev/0x0102.blocklet_truncate.tmp", 42},
        {"/ev/0x0102.blocklet", 28},
        {"/ev/0x0102.replicate_src.1", 43},
        {"/ev/0x0102.replicate", 44},
        {"/ev/0x0102.blocklet_objs_delete", 45},
        {"/e.v/0x0102", -1},
        {"/ev/0x0102.other", -1},
        {"blocklet", -1},
    };
    for (const PathCase &p : paths)
        EXPECT_EQ(p.event, eventfile_path_to_event((char *)p.path)) << p.path;

    dm_fsid_t fsid;
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Copied bytewise, so on a little-endian machine the last byte, 8, is the most significant and
    // the file name starts with 0x08.
    memcpy(&fsid, bytes, 8);
    char path[4096];
    ASSERT_EQ(0, candidate_file_path("/ev", fsid, 44, ".cand", path, sizeof path));
    EXPECT_STREQ("/ev/0x0807060504030201.replicate.cand", path);
    fs_threads fst{(char *)"/ev2", fsid, 0, 0};
    ASSERT_EQ(0, fsthread_to_candidate_file(&fst, 28, (char *)"", path));
    EXPECT_STREQ("/ev2/0x0807060504030201.blocklet", path);
    fst.event_dir = nullptr;
    // Without an event directory the call fails and also empties path, so the name built just
    // before cannot be used by mistake.
    EXPECT_EQ(-1, fsthread_to_candidate_file(&fst, 28, (char *)"", path));
    EXPECT_STREQ("", path);
    // The full path has 37 characters and does not fit in 20 bytes. This failure is reported as
    // 75, not as -1.
    EXPECT_EQ(75, candidate_file_path("/ev", fsid, 44, ".cand", path, 20));
}

// The event number selects which counters an update touches: 28 the ingest ones, 42 the truncation
// ones and 44 the replication ones. Numbers without counters must change nothing.
TEST(Stats, Counters)
{
    LogCapture log;
    Policy_stats_t stats{};
    PolicyState_t ps{};
    ps.polst_stats = &stats;
    // There is no configuration here; the counters are reached through the state alone.
    Policy_t p{nullptr, &ps, 1};
    _candidate_stats_update(&p, 28, 2, 100, __FILE__, __LINE__);
    _candidate_stats_update(&p, 28, 1, 50, __FILE__, __LINE__);
    EXPECT_EQ(3u, stats.ingest_cand_files);
    EXPECT_EQ(150u, stats.ingest_cand_space);
    _candidate_stats_update(&p, 41, 1, 1, __FILE__, __LINE__);
    EXPECT_NE(std::string::npos, log.take().find("Attempted to update stats for invalid event type (41)"));
    // The snapshot is compared as a whole, so a stray update to any counter is noticed, not just
    // to those named below.
    Policy_stats_t before = stats;
    _pending_stats_update(&p, 41, 1, 1, __FILE__, __LINE__);
    _consumed_stats_update(&p, 43, 1, 1, __FILE__, __LINE__);
    EXPECT_EQ(0, memcmp(&before, &stats, sizeof stats)) << "nothing changes";
    _pending_stats_update(&p, 42, 4, 400, __FILE__, __LINE__);
    _consumed_stats_update(&p, 44, 1, 10, __FILE__, __LINE__);
    EXPECT_EQ(4u, stats.trunc_pend_files);
    EXPECT_EQ(1u, stats.replicated_files);
    EXPECT_EQ(10u, stats.replicated_space);
    pending_stats_reset(&p, 42);
    EXPECT_EQ(0u, stats.trunc_pend_files);
    EXPECT_EQ(0u, stats.trunc_pend_space);
    // The reset touches only the pending truncation counters; the candidates counted earlier
    // remain.
    EXPECT_EQ(3u, stats.ingest_cand_files);
}

// Detaches a test's mount however the test ends.
struct Unmount {
    std::string path;
    // A lazy detach works even while something still uses the mount. As a local of the test body,
    // the guard runs before the fixture's directories are destroyed.
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
};

struct Names : testing::Test {
    PolDirs dirs;
    LogCapture log;
};

// After f is unlinked, c and then b are empty and are removed in turn. The climb ends at a, which
// still holds keep, and that is a success.
TEST_F(Names, CleanupPathRemovesEmptyParentsOnly)
{
    std::string b = dirs.mnt();
    mkdir((b + "/a").c_str(), 0700);
    mkdir((b + "/a/b").c_str(), 0700);
    mkdir((b + "/a/b/c").c_str(), 0700);
    PolDirs::write(b + "/a/keep", "x");
    PolDirs::write(b + "/a/b/c/f", "x");
    std::string f = b + "/a/b/c/f";
    EXPECT_EQ(0, cleanup_path((char *)f.c_str(), 0));
    EXPECT_FALSE(PolDirs::exists(b + "/a/b"));
    EXPECT_TRUE(PolDirs::exists(b + "/a/keep"));
    // The file is already gone, so the unlink fails and no parent is tried.
    EXPECT_EQ(-1, cleanup_path((char *)f.c_str(), 0)) << "unlink failure ends it";
    // 4096 characters leave no room for the terminating null in a path buffer of 4096 bytes.
    std::string toolong(4096, 'x');
    EXPECT_EQ(-1, cleanup_path((char *)toolong.c_str(), 0));
}

TEST_F(Names, CleanupPathStopsAtTheMountPoint)
{
    std::string m = dirs.mnt() + "/m";
    mkdir(m.c_str(), 0700);
    // Mounting needs privileges that a test run may lack, so the test is skipped then, not failed.
    if (mount("qvtmp", m.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a file system here";
    // Created only once the mount has succeeded, so that it never detaches something else.
    Unmount guard{m};
    mkdir((m + "/d").c_str(), 0700);
    PolDirs::write(m + "/d/f", "x");
    std::string f = m + "/d/f";
    // Removing d leaves the root of the mount empty too, so only the mount check, not a remaining
    // entry, ends the climb.
    EXPECT_EQ(0, cleanup_path((char *)f.c_str(), 0));
    EXPECT_FALSE(PolDirs::exists(m + "/d"));
    EXPECT_TRUE(PolDirs::exists(m)) << "the mount point stays";
    EXPECT_TRUE(PolDirs::exists(dirs.mnt()));
}

// Saving renames the directory to the same path with .SAVE added. A second call finds nothing at
// the path, which it logs and treats as success.
TEST_F(Names, SaveNamespace)
{
    std::string p = dirs.mnt() + "/ns";
    mkdir(p.c_str(), 0700);
    ASSERT_EQ(0, save_namespace((char *)p.c_str()));
    EXPECT_FALSE(PolDirs::exists(p));
    EXPECT_NE(std::string::npos, log.take().find("Saving namespace at " + p + " to " + p + ".SAVE."));
    EXPECT_EQ(0, save_namespace((char *)p.c_str()));
    EXPECT_NE(std::string::npos, log.take().find("Nothing to save at"));
}

// Bulk requests answered by a script on a real directory's descriptor.
struct Bulk : testing::Test {
    DmStandin k;
    PolDirs dirs;
    LogCapture log;
    // One list of names for each request, in the order sent, including requests that were answered
    // with an error.
    std::vector<std::vector<std::string>> sent;
    // Gives the answer for a request from its names. Tests replace it to make chosen batches or
    // entries fail.
    std::function<int(const std::vector<std::string> &)> result = [](const std::vector<std::string> &) { return 0; };
    int dfd = -1;
    void SetUp() override
    {
        k.answer = [this](int code, uint8_t *rec, size_t) -> int {
            if (code != F_BULKLINK)
                return -1;
            auto *bl = (BulkLink_t *)rec;
            // The message is a 16-byte header followed by 280 bytes for each entry, so a full
            // batch of 20 takes 5616 bytes.
            EXPECT_EQ(16u + 280u * bl->bl_entry_count, bl->bl_msgsize);
            std::vector<std::string> names;
            // The names are copied into strings because the request buffer is refilled for the
            // next batch and freed at the end of the test.
            for (uint32_t i = 0; i < bl->bl_entry_count; i++)
                names.push_back(bl->bl_entry[i].ble_name);
            sent.push_back(names);
            return result(names);
        };
        dfd = open(dirs.mnt().c_str(), O_RDONLY | O_DIRECTORY);
    }
    void TearDown() override { close(dfd); }
};

// Adding records sends a full batch without being asked; the caller must call execute_bulk_link
// for the rest. The second half follows a failed batch as it is split into single entries.
TEST_F(Bulk, BatchesOfTwentyAndSplitOnFailure)
{
    BulkLink_t *bl = alloc_bulk_link();
    uint32_t count = 0;
    for (int i = 0; i < 25; i++) {
        std::string n = "f" + std::to_string(i);
        ASSERT_EQ(0, add_bulk_link_record(dfd, bl, 100 + i, 1, (char *)n.c_str(), &count, 1, 0));
    }
    // Of 25 records, 20 have gone out as one request and 5 wait in the buffer.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(20u, sent[0].size());
    EXPECT_EQ(5u, count);
    // Sends the remainder and sets count back to 0, which makes the buffer ready for new records.
    EXPECT_EQ(0, execute_bulk_link(dfd, bl, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(5u, sent[1].size());
    EXPECT_EQ(0, execute_bulk_link(dfd, bl, &count));
    EXPECT_EQ(2u, sent.size()) << "nothing sent for no entries";

    // One character above the usual limit of 255 for a file name. The record is refused without
    // being counted, so it cannot spoil the batch.
    std::string longname(256, 'n');
    EXPECT_NE(0, add_bulk_link_record(dfd, bl, 1, 1, (char *)longname.c_str(), &count, 1, 0));
    EXPECT_EQ(0u, count);

    // Unlinks: a batch fails, each entry goes alone; ENOENT stops an entry
    // at once, another error is tried four times.
    sent.clear();
    result = [](const std::vector<std::string> &n) {
        if (n.size() > 1)
            return EIO;
        if (n[0] == "gone")
            return ENOENT;
        if (n[0] == "stuck")
            return EIO;
        return 0;
    };
    for (const char *n : {"ok", "gone", "stuck"})
        add_bulk_link_record(dfd, bl, 1, 1, (char *)n, &count, 1, 0);
    EXPECT_EQ(EIO, execute_bulk_link(dfd, bl, &count));
    // Seven requests in all: the batch of three, one each for ok and gone, and four for stuck,
    // whose error is the one returned.
    std::vector<std::vector<std::string>> want = {
        {"ok", "gone", "stuck"}, {"ok"}, {"gone"}, {"stuck"}, {"stuck"}, {"stuck"}, {"stuck"}};
    EXPECT_EQ(want, sent);
    std::string text = log.take();
    EXPECT_NE(std::string::npos, text.find("Splitting BulkLink of 3 files"));
    EXPECT_NE(std::string::npos, text.find("Failed to BulkLink (unlink) file stuck"));
    // The caller owns the buffer from alloc_bulk_link and releases it with plain free.
    free(bl);
}

// Tree removal in a stand-in mount whose directory dump fails.
struct Tree : testing::Test {
    DmStandin k;
    PolDirs dirs;
    LogCapture log;
    std::string root;
    void SetUp() override
    {
        zrdmapi_reset_for_tests();
        root = dirs.mnt() + "/fs";
        mkdir(root.c_str(), 0700);
        k.add_mount(root, 0x77);
        k.add_path(root, 0x77, 2, 1);
        k.event_dir = dirs.data();
        k.answer = [](int code, uint8_t *rec, size_t) -> int {
            switch (code) {
            case F_STATFS:
                ((StatFsReply_t *)rec)->fr_options = 0x20;
                return 0;
            case F_GETFSNAME:
                return 0;
            // The inode number answered here is the 2 that add_path gave for the root.
            case F_EXTENDEDSTAT:
                ((ExtendedStat_t *)rec)->sr_ino = 2;
                return 0;
            case F_RUNEVENTCMD:
                return EIO;  // no directory dump here
            default:
                return -1;
            }
        };
    }
    void TearDown() override { zrdmapi_reset_for_tests(); }
    // Makes width files in each directory and width subdirectories on each level until depth
    // reaches 0. With width 4 and depth 3 that is 84 directories below the start and 340 files.
    void build(const std::string &at, int width, int depth)
    {
        for (int i = 0; i < width; i++) {
            PolDirs::write(at + "/f" + std::to_string(i), "x");
            if (depth > 0) {
                std::string d = at + "/d" + std::to_string(i);
                mkdir(d.c_str(), 0700);
                build(d, width, depth - 1);
            }
        }
    }
};

// Both symbolic links lead out of the tree, one to a directory and one to a file. The removal has
// to delete the links themselves and leave their targets alone.
TEST_F(Tree, DumpFailureFallsBackAndKeepsLinkTargets)
{
    build(root, 4, 3);
    std::string outside = dirs.mnt() + "/outside";
    mkdir(outside.c_str(), 0700);
    PolDirs::write(outside + "/precious", "x");
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/d1/link").c_str()));
    ASSERT_EQ(0, symlink((outside + "/precious").c_str(), (root + "/flink").c_str()));
    // Success includes the root directory itself, not only its contents.
    EXPECT_EQ(0, cleanup_tree((char *)root.c_str(), 0x4));
    EXPECT_FALSE(PolDirs::exists(root));
    EXPECT_TRUE(PolDirs::exists(outside + "/precious"));
    std::string text = log.take();
    EXPECT_NE(std::string::npos, text.find("directory dump failed")) << text;
    EXPECT_NE(std::string::npos, text.find("remove dir " + root + " forcibly"));
    // The root no longer exists, and that gives -2. The same code is returned below when the path
    // is a regular file.
    EXPECT_EQ(-2, cleanup_tree((char *)root.c_str(), 0));
    PolDirs::write(root, "file");
    EXPECT_EQ(-2, cleanup_tree((char *)root.c_str(), 0));
}

// A bind mount inside d0 leads to a directory that must survive. The fallback has to leave it
// alone and still remove everything else it can.
TEST_F(Tree, FallbackNeverEntersAnotherMount)
{
    build(root, 2, 1);
    std::string other = dirs.mnt() + "/other";
    mkdir(other.c_str(), 0700);
    PolDirs::write(other + "/kept", "x");
    std::string below = root + "/d0/bind";
    mkdir(below.c_str(), 0700);
    if (mount(other.c_str(), below.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here";
    // Declared after the bind mount is in place, so the mount is detached again even if an
    // expectation fails.
    Unmount guard{below};
    EXPECT_EQ(-1, remove_tree_fallback(root.c_str())) << "the mount point stays, so does its directory";
    EXPECT_TRUE(PolDirs::exists(other + "/kept"));
    // The failure under d0 does not end the work: its siblings f0 and d1 are removed all the same.
    EXPECT_FALSE(PolDirs::exists(root + "/f0"));
    EXPECT_FALSE(PolDirs::exists(root + "/d1"));
}

}  // namespace

namespace {

// The callback answers the event command with six known values, and the test checks the field in
// which each one arrives. Then it makes the command fail.
TEST(KeyState, CountersFromEventCommandThree)
{
    DmStandin k;
    uint64_t asked_key = 0;
    // Captured by reference, so setting it later changes the answer without installing a new
    // callback.
    bool fail = false;
    k.answer = [&](int code, uint8_t *rec, size_t) -> int {
        if (code != F_RUNEVENTCMD)
            return -1;
        auto *r = (EventReq_t *)rec;
        EXPECT_EQ(3u, r->ev_cmd);
        asked_key = r->ev_key;
        if (fail)
            return EIO;
        // The request carries its output buffer as an integer address, which has to have room for
        // six 64-bit values.
        auto *out = (uint64_t *)(uintptr_t)r->zr_output_addr;
        // The values differ, 100 to 105, so two exchanged fields would be noticed.
        for (int i = 0; i < 6; i++)
            out[i] = 100 + i;
        return 0;
    };
    PolDirs dirs;
    int fd = open(dirs.mnt().c_str(), O_RDONLY | O_DIRECTORY);
    key_state_t ks{};
    EXPECT_EQ(0, get_policy_key_state(fd, 42, &ks));
    EXPECT_EQ(42u, asked_key);
    EXPECT_EQ(100u, ks.cand_space);
    EXPECT_EQ(101u, ks.deduped_space);
    EXPECT_EQ(102u, ks.cloud_space);
    EXPECT_EQ(103u, ks.trunc_space);
    EXPECT_EQ(104u, ks.rep_src_space);
    EXPECT_EQ(105u, ks.rep_dst_space);
    fail = true;
    EXPECT_EQ(0, get_policy_key_state(fd, 42, &ks)) << "always 0";
    // ks still held the values of the first call, so zeros here show that it was cleared. Since
    // the return value is 0 either way, a caller cannot tell a failure from an empty key.
    EXPECT_EQ(0u, ks.cand_space + ks.rep_dst_space) << "cleared on failure";
    close(fd);
}

// Prints one moment twice: with a last argument of 1 the line has nanoseconds, with 0 it has none.
TEST(FormatTime, Lines)
{
    char buf[256];
    FILE *f = fmemopen(buf, sizeof buf, "w");
    // Five nanoseconds check the padding: the fraction must come out as nine digits, .000000005.
    tmspec_t t{1700000000, 5};
    format_time(f, (char *)"at ", &t, 1);
    format_time(f, (char *)"at ", &t, 0);
    // Closing flushes the stream into buf and ends it with a null, so buf must not be read as a
    // string before this.
    fclose(f);
    time_t secs = 1700000000;
    struct tm tm;
    // The expected text is built from the local time zone as well, so the test holds wherever it
    // runs.
    localtime_r(&secs, &tm);
    char when[64], zone[16];
    strftime(when, sizeof when, "%F %T", &tm);
    strftime(zone, sizeof zone, "%Z", &tm);
    std::string want = std::string("at ") + when + ".000000005 " + zone + "\nat " + when + " " + zone + "\n";
    EXPECT_EQ(want, std::string(buf));
}

}  // namespace
