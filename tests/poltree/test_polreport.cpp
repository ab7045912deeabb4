// The per-file report against golden text: one row per flag set and kind of
// entry, the directory forms, special files, and the hole report that names
// only files whose stored or allocated bytes fall short of their size.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <array>
#include <string>
#include <vector>
#include "qvpolicy/lib/qvpolwalk.h"
#include "tests/poltree/tree_fixture.h"
#include "tests/qvpolicy/log_capture.h"

namespace {

constexpr long MTIME = 1700000000;  // 2023-11-14 22:13:20 UTC

// Members are destroyed in reverse order, so in takes the link hook out again before link, which
// it points to, goes away. Keep in declared after link.
struct Report : testing::Test {
    ScratchTree t;
    LogCapture log;
    std::string saved_tz;
    // Places every path containing "/mnt/" below the root of the test file system and fails for
    // others. The result is cleared first, so a failed call leaves no old fields behind.
    static int crack(const char *path, qvpol_crack_t *out)
    {
        *out = qvpol_crack_t{};
        out->fsid = kTreeFs;
        out->path_type = QVPOL_PATH_BELOW_ROOT;
        return strstr(path, "/mnt/") != nullptr ? 0 : -1;
    }
    qvpol_link_ops_t link{.crack_path_fn = crack};
    ScopedInstall<qvpol_link_ops_t> in{QvPolLinkInstall, &link};

    void SetUp() override
    {
        const char *tz = getenv("TZ");
        // An empty string stands for "was not set" and makes TearDown remove the variable again.
        saved_tz = tz ? tz : "";
        // The golden times are written in UTC, so the zone is fixed for each test; tzset makes the
        // C library take it up.
        setenv("TZ", "UTC", 1);
        tzset();
        PolDirs::write(t.dirs.cfg() + "/objs.conf", "objs_id=qvobj1,access_host_ports=qvhost1,namespaces=qvns1\n", 0644);
        char err[256];
        ASSERT_EQ(0, create_policy(kTreeFs, "cold", "objs=on,objs_id=qvobj1,objs_namespace=qvns1", err, sizeof err))
            << err;
        // Key 30 inherits the object store settings of "cold". This is where the "objs-id: qvobj1"
        // line and the namespace qvns1 in the golden texts come from.
        t.policy_file("key_30", "inherit=cold\n");
    }
    void TearDown() override
    {
        if (saved_tz.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved_tz.c_str(), 1);
        tzset();
    }
    // A file of size bytes with the fixed modification time.
    void make(const std::string &rel, off_t size, bool allocated = false)
    {
        t.file(rel, size, allocated);
        // The first pair is the access time, the second the modification time. They are set after
        // the file is made, since writing it would move the modification time.
        struct timespec ts[2] = {{MTIME, 0}, {MTIME, 123456789}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, t.p(rel).c_str(), ts, 0));
    }
    // Entries of a space: {offset, end, object offset}, each with its tag or
    // object id made of one repeated character.
    void entries(const std::string &rel, const char *space, std::vector<std::array<uint64_t, 3>> list, char fill)
    {
        bool obj = std::string(space) == "OBJF";
        size_t stride = obj ? CLOUD_ENTRY_SIZE : TAG_ENTRY_SIZE;
        // Every byte starts as the fill character and the encoding then writes only the numbers.
        // What remains is the tag or object id, so a fill of 't' (0x74) is printed as 7474 and so
        // on.
        std::vector<uint8_t> raw(list.size() * stride, static_cast<uint8_t>(fill));
        for (size_t i = 0; i < list.size(); i++) {
            // The second number is an end, not a length: {524288, 1048576, 4096} is reported as
            // offset 524288, length 524288 and boffset 4096.
            extrep_entry_t e{list[i][0], list[i][1], list[i][2], 0};
            extrep_entry_encode(&e, raw.data() + i * stride);
        }
        t.reps[{t.ino(rel), space}] = raw;
    }
    std::string report(const std::string &rel, qvpol_op_t op, int mode = 3)
    {
        struct stat64 st;
        EXPECT_EQ(0, lstat64(t.p(rel).c_str(), &st));
        char *buf = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&buf, &len);
        // Only directories are told apart here. A fifo is passed as FTW_F too, so the report has
        // to find out from the mode that it is no regular file.
        int flag = S_ISDIR(st.st_mode) ? FTW_D : FTW_F;
        EXPECT_EQ(0, report_filespace_to(out, t.p(rel).c_str(), op, mode, &st, flag));
        fclose(out);
        std::string s(buf, len);
        free(buf);
        return s;
    }
    // Golden text with {P} for the path and {I} for the inode number.
    std::string golden(const std::string &rel, std::string text)
    {
        // Each search starts again at the front of the text, so a value must not contain its own
        // mark or the loop would not end.
        for (auto [mark, value] : {std::pair<std::string, std::string>{"{P}", t.p(rel)},
                                   {"{I}", std::to_string(t.ino(rel))}})
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), value);
        return text;
    }
};

const char *const TIMES = "    mtime: 2023-11-14 22:13:20.123456789 UTC\n   ingest: 2023-11-14 22:13:21.000000005 UTC\n";

TEST_F(Report, FileForms)
{
    // NO_TAG has no flag bit of its own: it is printed when neither tags nor object ids are
    // present, as the next test shows with flags of 0.
    struct Case {
        const char *what;
        uint16_t flags;
        uint16_t rep_status;
        const char *space;  // entries, or null
        std::vector<std::array<uint64_t, 3>> list;
        std::string text;
    } cases[] = {
        {"no tags, every word", 0x0004 | 0x0002 | 0x0008 | 0x0010 | 0x0080 | 0x0800 | 0x0020 | 0x0040 | 0x0200, 1,
         nullptr, {},
         "{P}\n   policy: 30    inode: {I}\n    flags: ROOT TRUNC NOTRUNC NODEDUP NOREP NOOBJS TARGET REPLICATED "
         "REP_STALE BLK_TAG_ERROR NO_TAG\n" + std::string(TIMES) +
             "     size:      1048576 disk blocks: 0\n    seqno:      7 blk seqno:      3\n    objs-id: qvobj1\n"},
        {"data tags, one with an object offset", BLK_TAG_PRESENT, 0, "BLOB", {{0, 524288, 0}, {524288, 1048576, 4096}},
         "{P}\n   policy: 30    inode: {I}\n    flags: TAG\n" + std::string(TIMES) +
             "     size:      1048576 disk blocks: 0\n    seqno:      7 blk seqno:      3\n    objs-id: qvobj1\n"
             "   offset:            0 length:     524288 tag: 74747474747474747474747474747474\n"
             "   offset:       524288 length:     524288 tag: 74747474747474747474747474747474\n"
             "    boffset:      4096\n"},
        {"object ids with the policy's namespace", BLK_OBJID_PRESENT, 0, "OBJF", {{0, 1048576, 0}},
         "{P}\n   policy: 30    inode: {I}\n    flags: OBJECT_ID\n" + std::string(TIMES) +
             "     size:      1048576 disk blocks: 0\n    seqno:      7 blk seqno:      3\n    objs-id: qvobj1\n"
             "   offset:            0 length:    1048576 tag: " + std::string(64, 'o') + " namespace: qvns1\n"},
    };
    for (const Case &c : cases) {
        make("f", 1048576);
        // All rows reuse the file "f", so entries left from the row before would otherwise be
        // answered again.
        t.reps.clear();
        t.set_attr("f", 30, c.flags, c.rep_status, {1700000001, 5}, 7, 3);
        if (c.space != nullptr)
            entries("f", c.space, c.list, c.space == std::string("OBJF") ? 'o' : 't');
        EXPECT_EQ(golden("f", c.text), report("f", QVPOL_OP_REPORT)) << c.what;
    }
}

TEST_F(Report, PolicyWithoutObjectStoreAndDirectoriesAndSpecialFiles)
{
    make("plain", 10);
    t.set_attr("plain", 44, 0, 0, {1700000001, 5}, 7, 3);  // no policy of that key
    EXPECT_EQ(golden("plain", "{P}\n   policy: 44    inode: {I}\n    flags: NO_TAG\n" + std::string(TIMES) +
                                  "     size:           10 disk blocks: 0\n    seqno:      7 blk seqno:      3\n"),
              report("plain", QVPOL_OP_REPORT));

    // A private root prints one "ROOT (private)", not two words, and BLK_TRUNCATED prints nothing
    // for a directory. The blank before the line end belongs to the format.
    struct Dir {
        const char *rel;
        uint16_t flags;
        const char *text;
    } dirs[] = {
        {"d1", BLK_POLICY_ROOT | BLK_NODEDUP | BLK_NOREP | BLK_NOOBJS, "{P}: [ 30 {I}] ROOT NODEDUP NOREP NOOBJS \n"},
        {"d2", BLK_PRIVATE_ROOT | BLK_POLICY_ROOT, "{P}: [ 30 {I}] ROOT (private) \n"},
        {"d3", BLK_TRUNCATED, "{P}: [ 30 {I}] \n"},
    };
    for (const Dir &d : dirs) {
        t.mkdirs(d.rel);
        t.set_attr(d.rel, 30, d.flags);
        EXPECT_EQ(golden(d.rel, d.text), report(d.rel, QVPOL_OP_REPORT)) << d.rel;
        EXPECT_EQ("", report(d.rel, QVPOL_OP_REPORT_HOLE)) << "no directories in the hole report";
    }
    t.mkdirs("bare");
    EXPECT_EQ("", report("bare", QVPOL_OP_REPORT)) << "no attribute: nothing";

    // The fifo has no attribute either, yet it gets its line, unlike the bare directory above.
    ASSERT_EQ(0, mkfifo(t.p("fifo").c_str(), 0600));
    EXPECT_EQ(golden("fifo", "{P}: Not a regular file.\n"), report("fifo", QVPOL_OP_REPORT));
    EXPECT_EQ("", report("fifo", QVPOL_OP_REPORT_HOLE));
}

TEST_F(Report, HoleReportNamesOnlyFilesShortOfTheirSize)
{
    // Stored bytes are added up from the entries: 32768 + 32768 reaches 65536, so that file is not
    // listed although it has no disk blocks. One entry of 32768 falls short. Plain files are
    // judged by their allocated blocks.
    struct Case {
        const char *what;
        off_t size;
        bool allocated;
        uint16_t flags;
        const char *space;
        std::vector<std::array<uint64_t, 3>> list;
        bool listed;
    } cases[] = {
        {"fully allocated plain file", 65536, true, 0, nullptr, {}, false},
        {"no blocks, no tags", 65536, false, 0, nullptr, {}, true},
        {"tags cover the size", 65536, false, BLK_TAG_PRESENT, "BLOB", {{0, 32768, 0}, {32768, 65536, 0}}, false},
        {"tags fall short", 65536, false, BLK_TAG_PRESENT, "BLOB", {{0, 32768, 0}}, true},
        {"object ids cover the size", 65536, false, BLK_OBJID_PRESENT, "OBJF", {{0, 65536, 0}}, false},
        {"tags present but none returned", 65536, false, BLK_TAG_PRESENT, nullptr, {}, true},
    };
    for (const Case &c : cases) {
        make("h", c.size, c.allocated);
        t.reps.clear();
        t.set_attr("h", 30, c.flags);
        if (c.space != nullptr)
            entries("h", c.space, c.list, 'h');
        std::string out = report("h", QVPOL_OP_REPORT_HOLE);
        EXPECT_EQ(c.listed, out.rfind(t.p("h") + "\n   policy: 30", 0) == 0) << c.what << "\n" << out;
        // The check above only looks for the expected beginning; this one makes sure an unlisted
        // file prints nothing at all.
        EXPECT_EQ(c.listed, !out.empty()) << c.what;
    }
}

TEST_F(Report, WalkPrintsEveryEntry)
{
    t.mkdirs("w");
    make("w/a", 10);
    t.enroll();
    t.set_attr("w", 30, BLK_POLICY_ROOT);
    t.set_attr("w/a", 30, 0, 0, {1700000001, 5}, 7, 3);
    struct stat64 st;
    ASSERT_EQ(0, lstat64(t.p("w").c_str(), &st));
    // The walk prints to the process's standard output, so the capture has to start before the
    // walk does.
    testing::internal::CaptureStdout();
    qvp_progress_t *p = nullptr;
    char err[256];
    ASSERT_EQ(0, qvpol_tree_walk(const_cast<char *>(t.p("w").c_str()), QVPOL_OP_REPORT, 0, 0, &st, &p, err, sizeof err));
    int r;
    // 110 means the walk is still running. The output may be collected only after another value
    // comes back, or the last entries could be missing.
    while ((r = qvpol_progress(p, 1000, err, sizeof err)) == 110) {
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, r) << err;
    qvpol_progress_free(&p);
    // The directory comes before its contents, and the walk shows it with a trailing slash that a
    // direct report of a directory does not have.
    EXPECT_EQ(golden("w", "{P}/: [ 30 {I}] ROOT \n") +
                  golden("w/a", "{P}\n   policy: 30    inode: {I}\n    flags: NO_TAG\n" + std::string(TIMES) +
                                    "     size:           10 disk blocks: 0\n    seqno:      7 blk seqno:      3\n"
                                    "    objs-id: qvobj1\n"),
              out);
}

}  // namespace
