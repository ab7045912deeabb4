// qvpostrestore over a restored scratch tree: the files listed (and with -r
// deleted) and the policy leftovers removed, per option set and answer to
// the deduplication question; the command line, the checks before the walk
// and their exit statuses; what lies beyond a link or on another file
// system staying untouched.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "qvutils/qvpostrestore.h"
#include "tests/poltree/postrestore_run.h"
#include "tests/poltree/tree_fixture.h"
#include "tests/qvpolicy/log_capture.h"

namespace {

// Runs qvpostrestore over a scratch tree laid out like a restored one and checks the exit status,
// the output, the list in the log, and what remains on disk and in the attributes. build makes
// directories under different policies, with files that have or lack blocks, then sets their
// attributes; run passes a command line and an answer to the program, and listed and header cover
// the two parts of its log. SetUp builds the tree once, but the option table clears and rebuilds
// it for each case, because a run can delete files and attributes. The last test calls the tag
// check directly on an open file.
std::string slurp(FILE *f) { return SlurpStream(f); }

struct PostRestore : testing::Test {
    ScratchTree t;
    LogCapture log;
    std::string logpath;
    std::string outside;

    using Result = PostRestoreResult;
    // Runs the program with args (the log file goes first) and input on
    // its standard input.
    Result run(std::vector<std::string> args, const std::string &input = "", bool with_log = true)
    {
        std::vector<std::string> words{"/usr/bin/qvpostrestore"};
        // Without with_log the caller gives its own -f or none at all; logpath still goes to the
        // helper.
        if (with_log) {
            words.push_back("-f");
            words.push_back(logpath);
        }
        words.insert(words.end(), args.begin(), args.end());
        return RunPostRestore(words, input, logpath);
    }
    // The listed paths of a log, relative to the tree and sorted.
    std::set<std::string> listed(const std::string &log_text)
    {
        std::set<std::string> s;
        std::istringstream in(log_text);
        std::string line;
        // The header takes three lines, two of text and an empty one, so paths start at the
        // fourth. Cutting root.size() + 1 characters drops the root and its slash: with root "/r",
        // "/r/plain/nob" becomes "plain/nob". A line shorter than the root would make substr
        // throw.
        int n = 0;
        while (std::getline(in, line))
            if (++n > 3)
                s.insert(line.substr(t.root.size() + 1));
        return s;
    }
    std::string header(bool removed)
    {
        return "Files with no allocated blocks in non-managed directories under " + t.root +
               ".\nThese files " + (removed ? "were" : "were not") + " removed.\n\n";
    }

    void SetUp() override { build(); }
    // The restored tree: plain files, an object-store policy, a
    // deduplication policy with a subdirectory, a built-in policy, a
    // relation point of the tiering product, a FIFO and a link out.
    void build()
    {
        // Kept beside the tree's root, so the log is not among the files the program walks.
        logpath = t.dirs.base + "/qvpostrestore.out";
        // Holds the entry qvobj1, which the objs_id of "cold" refers to below.
        PolDirs::write(t.dirs.cfg() + "/objs.conf", "objs_id=qvobj1,access_host_ports=qvhost1,namespaces=qvns1\n",
                       0644);
        char err[256];
        ASSERT_EQ(0, create_policy(kTreeFs, "cold", "objs=on,objs_id=qvobj1,objs_namespace=qvns1", err, sizeof err))
            << err;
        ASSERT_EQ(0, create_policy(kTreeFs, "gold", "dedup=on", err, sizeof err)) << err;
        // These two names supply the keys used in the attributes below: 10 leads to "cold" and 20
        // to "gold".
        t.policy_file("key_10", "inherit=cold\n");
        t.policy_file("key_20", "inherit=gold\n");

        t.mkdirs("plain");
        // nob has a size but no blocks, which is what the program lists. alloc has its blocks and
        // empty needs none, so neither may appear.
        t.file("plain/nob", 100);
        t.file("plain/alloc", 4096, true);
        t.file("plain/empty", 0);
        t.mkdirs("objs");
        t.file("objs/kept", 100);
        t.file("objs/listed", 100);
        t.file("objs/noattr", 100);
        t.mkdirs("dedup/sub");
        t.file("dedup/tagged", 100);
        t.file("dedup/untagged", 100);
        t.file("dedup/data", 4096, true);
        t.file("dedup/sub/deep", 100);
        t.mkdirs("builtin");
        t.file("builtin/file", 100);
        t.mkdirs("tw/below");
        t.file("tw/below/file", 100);
        ASSERT_EQ(0, mkfifo(t.p("plain/fifo").c_str(), 0600));
        outside = t.dirs.base + "/outside";
        t.mkdirs("../outside");
        t.file("../outside/victim", 100);
        ASSERT_EQ(0, symlink(outside.c_str(), t.p("plain/link").c_str()));
        t.enroll();
        // The flags on kept, tagged and deep say that their content is stored elsewhere; listed
        // and untagged lack them. objs/noattr and dedup/sub get no attribute on purpose: the first
        // has to be reported, the second has to take its policy from dedup above it.
        t.set_attr("objs", 10, BLK_POLICY_ROOT);
        t.set_attr("objs/kept", 10, BLK_OBJID_PRESENT);
        t.set_attr("objs/listed", 10, 0);
        t.set_attr("dedup", 20, BLK_POLICY_ROOT);
        t.set_attr("dedup/tagged", 20, BLK_TAG_PRESENT);
        t.set_attr("dedup/untagged", 20, 0);
        t.set_attr("dedup/data", 20, 0);
        t.set_attr("dedup/sub/deep", 20, BLK_TAG_PRESENT);
        t.set_attr("builtin", 0, BLK_POLICY_ROOT);
        t.set_attr("builtin/file", 0, BLK_TAG_PRESENT);
        // Gives the file beyond the link something to lose, so that following the link would show.
        t.set_attr("../outside/victim", 20, 0);
        // The event mask answered below is the same for every file, so this attribute is what sets
        // tw apart as a relation point.
        t.k.dmattrs[{t.ino("tw"), "QVEA"}] = std::vector<uint8_t>(88, 1);
        // The tiering product's relation point watches create, remove and link.
        t.k.answer = [](int code, uint8_t *rec, size_t) -> int {
            if (code != DMF_GET_FILEATTR)
                return -1;
            DmPut64(rec + DM_FA_STAT, DM_STAT_SIZE, DT_EMASK, 0x1120);
            return 0;
        };
    }
};

const char *const QUESTION =
    "File system has deduplicated files stored in blockpool, do you wish to keep them (<y>/n)?";

TEST_F(PostRestore, ListingsAndLeftoversPerOptionsAndAnswer)
{
    // Listed whatever the answer is. builtin/file belongs here although it carries the data tag.
    const std::set<std::string> base_list = {"plain/nob", "objs/listed", "objs/noattr", "dedup/untagged",
                                             "builtin/file"};
    std::set<std::string> with_dedup = base_list;
    // Once deduplicated files are not to be kept, the tagged ones without blocks join the list
    // too.
    with_dedup.insert({"dedup/tagged", "dedup/sub/deep"});
    // dedup/sub is absent because it has no attribute of its own.
    const std::set<std::string> dedup_attrs = {"dedup", "dedup/tagged", "dedup/untagged", "dedup/data",
                                               "dedup/sub/deep"};
    // An answer starting with y or Y and the end of input both keep the files, while n and an
    // empty line drop them. With -b the waiting "n" has no effect, and -p lists as for "n" but
    // leaves the attributes alone.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        bool asked;
        std::set<std::string> listed;
        bool dedup_leftovers_removed;
        bool deleted;
    } cases[] = {
        {"keep: answer y", {}, "y\n", true, base_list, false, false},
        {"keep: answer Yes", {}, "Yes please\n", true, base_list, false, false},
        {"keep: end of input", {}, "", true, base_list, false, false},
        {"drop: answer n", {}, "n\n", true, with_dedup, true, false},
        {"drop: empty line", {}, "\n", true, with_dedup, true, false},
        {"-b keeps without asking", {"-b"}, "n\n", false, base_list, false, false},
        {"-p keeps every leftover", {"-p"}, "n\n", true, with_dedup, false, false},
        {"-r deletes what it lists", {"-r"}, "y\n", true, base_list, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy of the restored state.
        t.k.dmattrs.clear();
        t.removed_reps.clear();
        std::filesystem::remove_all(t.root);
        std::filesystem::remove_all(outside);
        // remove_all took the root and the .rep_private/config below it, where the key files live,
        // so these directories are made again before build writes policies.
        mkdir(t.root.c_str(), 0700);
        mkdir((t.root + "/.rep_private").c_str(), 0700);
        mkdir((t.root + "/.rep_private/config").c_str(), 0700);
        qvpol_store_reset();
        build();
        std::vector<std::string> args = c.args;
        // The extra slashes must not show in the output, where the mount point is expected as
        // t.root alone.
        args.push_back(t.root + "//");
        Result r = run(args, c.input);
        EXPECT_EQ(0, r.rc) << r.err;
        // Compared as a whole, so this is the only complaint allowed; dedup/sub, also without an
        // attribute, must cause none.
        EXPECT_EQ("Unable to obtain BFST EA for qvpolicyd managed file " + t.p("objs/noattr") + ": No data available\n",
                  r.err)
            << "a file without its attribute under an object-store policy is listed";
        EXPECT_EQ(0u, r.out.rfind("Got mount point " + t.root + ".\n", 0)) << r.out;
        EXPECT_EQ(c.asked ? 1 : 0, static_cast<int>(r.out.find(QUESTION) != std::string::npos));
        EXPECT_EQ(0u, r.log.rfind(header(c.deleted), 0)) << r.log;
        EXPECT_EQ(c.listed, listed(r.log));
        for (const std::string &f : c.listed)
            EXPECT_NE(std::string::npos, r.out.find((c.deleted ? "  Removing file " : "  Would remove file ") +
                                                    t.p(f) + ".\n"))
                << f;
        // These three are on the list in every case, so they are gone exactly when the case
        // deletes.
        for (const char *f : {"plain/nob", "objs/listed", "dedup/untagged"})
            EXPECT_EQ(!c.deleted, PolDirs::exists(t.p(f))) << f;
        // dedup/tagged is safe to expect here because the only case with -r answers "y", which
        // keeps it off the list.
        for (const char *f : {"plain/alloc", "plain/empty", "objs/kept", "dedup/tagged", "tw/below/file", "plain/link"})
            EXPECT_TRUE(PolDirs::exists(t.p(f))) << f;
        EXPECT_TRUE(PolDirs::exists(outside + "/victim")) << "beyond a link: never touched";
        // A deleted file has no inode left to look its attribute up by, so the checks below pass
        // over it.
        auto gone = [&](const std::string &f) { return c.deleted && c.listed.count(f) != 0; };
        for (const std::string &f : dedup_attrs) {
            if (gone(f))
                continue;
            EXPECT_EQ(!c.dedup_leftovers_removed, t.has_attr(f)) << f;
        }
        for (const char *f : {"objs", "objs/kept", "objs/listed", "builtin", "builtin/file"}) {
            if (gone(f))
                continue;
            EXPECT_TRUE(t.has_attr(f)) << "object-store and built-in policies keep their leftovers: " << f;
        }
        EXPECT_TRUE(t.has_attr("../outside/victim"));
        std::set<std::pair<ino_t, std::string>> reps(t.removed_reps.begin(), t.removed_reps.end());
        if (c.dedup_leftovers_removed) {
            for (const char *space : {"BLOB", "OBJF", "REPL"})
                EXPECT_EQ(1u, reps.count({t.ino("dedup/tagged"), space})) << space;
            // The directory has no attribute, so its leftovers are found only if the policy of
            // dedup is carried down to it.
            EXPECT_EQ(1u, reps.count({t.ino("dedup/sub"), "BLOB"})) << "the inherited policy reaches subdirectories";
        } else {
            EXPECT_TRUE(reps.empty());
        }
    }
}

TEST_F(PostRestore, TieringRelationPointHidesItsSubtree)
{
    Result r = run({"-vv", t.root}, "y\n");
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Directory " + t.p("tw") + " is under a TW relation point.\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  File is managed by TW, Skipping.\n"));
    EXPECT_NE(std::string::npos, r.out.find("Not a relation point, no attributes found for directory " + t.p("plain")));
    EXPECT_EQ(std::string::npos, r.out.find("Directory " + t.p("tw/below") + " is"))
        << "below a relation point nothing is asked again";
    // The file has a size and no blocks, so it would be listed if it lay in an ordinary directory.
    EXPECT_EQ(0u, listed(r.log).count("tw/below/file"));
}

TEST_F(PostRestore, CommandLineAndChecks)
{
    const std::string usage =
        "Usage: qvpostrestore [-f <log file> [-hrv] <mount_point>\n-f <log file> specifies alternate file for logging "
        "of messages indicating\n   if a file with no allocation was or was not removed.\n   Default is "
        "/usr/dorq/logs/qvpostrestore.out.\n-h print this help and exit.\n-b keep deduplicated files stored in "
        "blockpool.\n-p preserve qvpolicy information (BLOBs, attributes, event bits)\n-r remove all files with no "
        "allocations under <mount_point>\n-v be verbose in command output (repeat to increase verbosity)\n   Normal "
        "command output goes to stdout, Error ouptut goes to stderr.\n\nNote: Use -r with caution and only under the "
        "direction of technical support.\n\n";
    std::string file = t.p("plain/alloc");
    // Only the two help rows end with 0, and -h wins even with a path that does not exist. The
    // other rows end with 1, and their text on standard error tells which check refused them.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool with_log;
        int rc;
        std::string err;  // a prefix of standard error
    } cases[] = {
        {"help", {"-h"}, false, 0, usage},
        {"help before anything else", {"-h", "/nonexistent"}, true, 0, usage},
        {"unknown option", {"-x", t.root}, true, 1, usage},
        {"no mount point", {}, true, 1, usage},
        {"empty mount point", {""}, true, 1, usage},
        {"two mount points", {t.root, t.root}, true, 1, usage},
        {"log file name too long", {"-f", std::string(1024, 'l'), t.root}, false, 1, "Invalid log file name.\n"},
        {"log cannot be opened", {"-f", "/nonexistent/dir/log", t.root}, false, 1,
         "Failed to open logfile /nonexistent/dir/log: No such file or directory.\n"},
        {"mount point missing", {t.root + "/absent"}, true, 1,
         "Failed to stat mount point " + t.root + "/absent: No such file or directory.\n"},
        {"mount point not a directory", {file}, true, 1, file + " is not a directory.\n"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args, "", c.with_log);
        EXPECT_EQ(c.rc, r.rc) << c.what;
        EXPECT_EQ(0u, r.err.rfind(c.err, 0)) << c.what << ": " << r.err;
    }
    // The root keeps its one slash.
    Result r = run({"/nonexistent/"}, "");
    EXPECT_EQ(0u, r.out.rfind("Got mount point /nonexistent.\n", 0)) << r.out;
}

TEST_F(PostRestore, ATreeReadFailureStopsWithOne)
{
    t.mkdirs("lost");
    // The directory was made after the enroll in build, so the tree is enrolled once more.
    t.enroll();
    t.set_attr("lost", 99, BLK_POLICY_ROOT);  // no policy of key 99
    // With -b no question is asked, so the run needs no input.
    Result r = run({"-b", t.root}, "");
    EXPECT_EQ(1, r.rc);
    EXPECT_NE(std::string::npos, r.err.find("Unable to obtain qvpolicy information for directory " + t.p("lost") + ": "))
        << r.err;
    // The header is there although the walk failed.
    EXPECT_EQ(0u, r.log.rfind(header(false), 0)) << "the log holds what was listed up to then";
}

TEST_F(PostRestore, AnotherFileSystemBelowIsNeitherWalkedNorChanged)
{
    std::string m = t.p("plain/mnt");
    ASSERT_EQ(0, mkdir(m.c_str(), 0700));
    if (mount("qvfs1scratch", m.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    FILE *f = fopen((m + "/sparse").c_str(), "w");
    ASSERT_NE(nullptr, f);
    // Gives the file a size of 100 without any blocks, so -r would delete it if the walk entered
    // this file system.
    ASSERT_EQ(0, ftruncate(fileno(f), 100));
    fclose(f);
    Result r = run({"-r", t.root}, "y\n");
    // Looked up while the mount is in place, since the file is out of reach after the unmount; the
    // result is checked later.
    bool still = PolDirs::exists(m + "/sparse");
    // Comes before the expectations, so that the tree can be removed whatever they find.
    umount2(m.c_str(), MNT_DETACH);
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_TRUE(still);
    EXPECT_EQ(0u, listed(r.log).count("plain/mnt/sparse"));
    EXPECT_NE(std::string::npos, r.out.find("Skipping " + m + ": not on the file system of " + t.root + ".\n"))
        << r.out;
}

TEST_F(PostRestore, PathsLongerThanTheOldBufferAreWalked)
{
    // Six names of 200 characters each stay below the 255 allowed for one name, while together
    // with "plain" and "/deep" they make 1216 characters even without the root.
    std::string rel = "plain";
    for (int i = 0; i < 6; i++)
        rel += "/" + std::string(200, static_cast<char>('a' + i));
    t.mkdirs(rel);
    t.file(rel + "/deep", 100);
    ASSERT_GT(t.p(rel + "/deep").size(), 1200u);
    Result r = run({"-r", t.root}, "y\n");
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_EQ(1u, listed(r.log).count(rel + "/deep"));
    // The file has to be gone as well as listed, so both the log line and the deletion handle the
    // full path.
    EXPECT_FALSE(PolDirs::exists(t.p(rel + "/deep")));
}

TEST(PostRestoreTagCheck, FlagsDecideWhetherAFileIsKept)
{
    ScratchTree t;
    t.file("f", 100);
    t.enroll();
    struct Case {
        const char *what;
        bool attr;
        uint16_t flags;
        // Picks the flag that counts: with 1 it is BLK_OBJID_PRESENT, with 0 BLK_TAG_PRESENT.
        // BLK_TRUNCATED alone does not make a file kept, and without an attribute the result is 0,
        // with a message on standard error only.
        int was_enabled;
        int kept;
        const char *out;
        const char *err;
    } cases[] = {
        {"object ids under an object-store policy", true, BLK_OBJID_PRESENT, 1, 1,
         "  Truncated file stored to WAS, Skipping\n", ""},
        {"data tags under a deduplication policy", true, BLK_TAG_PRESENT, 0, 1,
         "  Truncated file stored to blockpool, Skipping\n", ""},
        {"nothing stored, object-store policy", true, 0, 1, 0,
         "  Truncated file under WAS policy, but not stored to WAS.\n", ""},
        {"nothing stored, deduplication policy", true, BLK_TRUNCATED, 0, 0,
         "  Truncated file under WAS policy, but not stored to blockpool.\n", ""},
        {"no attribute", false, 0, 1, 0, "", "Unable to obtain BFST EA for qvpolicyd managed file "},
    };
    for (const Case &c : cases) {
        // Removes the attribute set by the case before, so that the row without one really has
        // none.
        t.k.dmattrs.clear();
        if (c.attr)
            t.set_attr("f", 10, c.flags);
        int fd = open(t.p("f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        FILE *out = tmpfile(), *err = tmpfile();
        EXPECT_EQ(c.kept, qvpr_tag_objid_exists(fd, t.p("f").c_str(), c.was_enabled, 3, out, err)) << c.what;
        close(fd);
        EXPECT_EQ(c.out, slurp(out)) << c.what;
        EXPECT_EQ(0u, slurp(err).rfind(c.err, 0)) << c.what;
    }
}

}  // namespace
