/*
 * Checks the configuration file list through its calls: opening and parsing in three dialects,
 * saving, finding, inserting, deleting, copying and comparing. Tests work in a scratch directory
 * on a named fixture or on bytes they write themselves; they open the file into a list, compare it
 * with a table through ExpectEntries, then save and compare the raw bytes. Closing with a second
 * argument of 1 saves first, with 0 it drops unsaved edits. Later steps within a test build on the
 * list or file that earlier steps left, so their order matters. The last test feeds generated
 * bytes through the same open, save and reopen cycle.
 */
#include "libutil/zrcfgfile.h"
#include "include/zrerror.h"
#include "cfg_test_util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using cfgtest::ReadAll;
using cfgtest::WriteAll;

// One expected entry. A null name or comment means the entry has none, which differs from an empty
// string; an empty vals means no values at all, while {""} is one empty value.
struct Ent {
    const char *name;
    std::vector<std::string> vals;
    const char *comment;
    int meta;
};

// Makes a null text printable and comparable: constructing std::string from null is undefined, and
// the marker keeps null apart from "".
std::string S(const char *s) { return s ? s : "<null>"; }

// Walks the list with QvfsCfgNext from a null cursor until it returns non-zero, checking each
// entry against the same position in want. An ASSERT that fails here leaves only this helper; the
// calling test goes on.
void ExpectEntries(QvfsCfg_t *cfg, const std::vector<Ent> &want)
{
    CfgEnt_t *e = nullptr;
    size_t i = 0;
    while (QvfsCfgNext(cfg, &e) == 0) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // Must stop the walk before want[i] is read past its end. A list that is too long fails
        // here, one that is too short fails at the final count.
        ASSERT_LT(i, want.size());
        EXPECT_EQ(S(e->QvfsCfgName), S(want[i].name));
        EXPECT_EQ(S(e->QvfsCfgComment), S(want[i].comment));
        EXPECT_EQ(e->IsMetaData, want[i].meta);
        size_t n = 0;
        // The bound of 64 is the most values an entry takes, so a full entry is counted without
        // relying on a null behind its last value.
        while (n < 64 && e->QvfsCfgVals[n] != nullptr)
            n++;
        // Fatal on a mismatch, because the loop below indexes the expected values with the actual
        // count.
        ASSERT_EQ(n, want[i].vals.size());
        for (size_t v = 0; v < n; v++)
            EXPECT_EQ(e->QvfsCfgVals[v], want[i].vals[v]);
        i++;
    }
    EXPECT_EQ(i, want.size());
}

class CfgFile : public cfgtest::ScratchDir {};

// In the words dialect a comment behind values belongs to that entry, an indented line has values
// but no name, and metadata lines carry their mark in IsMetaData while their name keeps the "@".
TEST_F(CfgFile, WordsDialectParse)
{
    std::string path = Fixture("words.cfg");
    QvfsCfg_t *cfg = nullptr;
    char err[256];
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLG_READ, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), 0) << err;
    ExpectEntries(cfg, {
                           {nullptr, {}, "# managers served here", 0},
                           {"alpha", {"1", "2"}, "# trailing note", 0},
                           {"beta gamma", {"two words", "3"}, nullptr, 0},
                           {nullptr, {"indented", "value"}, nullptr, 0},
                           {"@meta line kept", {}, nullptr, 1},
                           {"@key", {"val"}, nullptr, 1},
                           {"smart quoted", {"x"}, nullptr, 0},
                           {"delta", {"5", "six"}, nullptr, 0},
                           {"last", {}, nullptr, 0},
                       });
    // Each value slot has an integer and a flag that says whether the text was a number. Entry 1
    // is alpha with "1" and "2", so slots 0 and 1 are valid and slot 2, which has no value, is
    // not.
    CfgEnt_t *e = nullptr;
    ASSERT_EQ(QvfsCfgEnum(cfg, 1, &e), 0);
    EXPECT_EQ(e->QvfsCfgIntsValid[0], 1);
    EXPECT_EQ(e->QvfsCfgInts[0], 1);
    EXPECT_EQ(e->QvfsCfgIntsValid[1], 1);
    EXPECT_EQ(e->QvfsCfgInts[1], 2);
    EXPECT_EQ(e->QvfsCfgIntsValid[2], 0);
    EXPECT_EQ(e->_WorkBuffSz, QVFSCFG_WORKBUFF_SZ);
    // Entry 7 is delta with "5" and "six": the second value exists but is no number, so its flag
    // and its integer are both 0.
    ASSERT_EQ(QvfsCfgEnum(cfg, 7, &e), 0);
    EXPECT_EQ(e->QvfsCfgIntsValid[0], 1);
    EXPECT_EQ(e->QvfsCfgIntsValid[1], 0);
    EXPECT_EQ(e->QvfsCfgInts[1], 0);
    // The list has nine entries, 0 to 8, so 9 is the first index past the end. That is "not found"
    // and clears the result, whereas a negative index or a null list is an invalid argument.
    EXPECT_EQ(QvfsCfgEnum(cfg, 9, &e), ZR_ENOENT);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(QvfsCfgEnum(cfg, -1, &e), ZR_EINVAL);
    EXPECT_EQ(QvfsCfgEnum(nullptr, 0, &e), ZR_EINVAL);
    EXPECT_EQ(QvfsCfgClose(&cfg, 0, err, sizeof err), 0);
    EXPECT_EQ(cfg, nullptr);
    // The first close set the pointer to null, and closing a null list again succeeds.
    EXPECT_EQ(QvfsCfgClose(&cfg, 0, err, sizeof err), 0);
}

// Saving rewrites the whole file from the list, so the layout becomes the writer's own while the
// content stays. The file has to be opened for writing here, unlike in the parse test.
TEST_F(CfgFile, WordsDialectSaveKeepsFormat)
{
    std::string path = Fixture("words.cfg");
    QvfsCfg_t *cfg = nullptr;
    char err[256];
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLGS_RDWR_CREATE, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), 0);
    ASSERT_EQ(QvfsCfgSave(cfg, err, sizeof err), 0) << err;
    // Comments behind values move to the line above; values follow the name
    // after one blank, a nameless line starts with its first value and a
    // metadata line is written the same way after its "# "; only tokens
    // that hold blanks are quoted (with 0x22).
    const std::string want =
        "# managers served here\n"
        "# trailing note\n"
        "alpha 1 2\n"
        "\"beta gamma\" \"two words\" 3\n"
        "indented value\n"
        "# @meta line kept\n"
        "# @key val\n"
        "\"smart quoted\" x\n"
        "delta 5 six\n"
        "last\n";
    EXPECT_EQ(ReadAll(path), want);
    // The temporary name used while saving must not remain beside the file.
    EXPECT_FALSE(Exists("words.cfg~"));
    // Read back, the nameless line's first value is its name and the
    // metadata value is part of the metadata name, as any reader of the
    // format sees them; a second round writes the same bytes.
    ASSERT_EQ(QvfsCfgClose(&cfg, 0, err, sizeof err), 0);
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLGS_RDWR_CREATE, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), 0);
    ExpectEntries(cfg, {
                           {nullptr, {}, "# managers served here", 0},
                           {nullptr, {}, "# trailing note", 0},
                           {"alpha", {"1", "2"}, nullptr, 0},
                           {"beta gamma", {"two words", "3"}, nullptr, 0},
                           {"indented", {"value"}, nullptr, 0},
                           {"@meta line kept", {}, nullptr, 1},
                           {"@key val", {}, nullptr, 1},
                           {"smart quoted", {"x"}, nullptr, 0},
                           {"delta", {"5", "six"}, nullptr, 0},
                           {"last", {}, nullptr, 0},
                       });
    // This close saves again, and since the list came from the writer's own output the bytes must
    // not change.
    ASSERT_EQ(QvfsCfgClose(&cfg, 1, err, sizeof err), 0) << err;
    EXPECT_EQ(ReadAll(path), want);
}

// References such as ${ROOT} stay as plain text, whether the name is defined earlier, later or not
// closed. Blanks next to the equals sign belong to the name or value, and a repeated name makes a
// second entry instead of replacing the first.
TEST_F(CfgFile, NameValueDialect)
{
    std::string path = Fixture("vars.conf");
    QvfsCfg_t *cfg = nullptr;
    char err[256];
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLGS_RDWR_CREATE, QVFSCFG_TYPE_NAMEVAL, &cfg, err, sizeof err), 0);
    ExpectEntries(cfg, {
                           {nullptr, {}, "# variables", 0},
                           {"ROOT", {"/x"}, nullptr, 0},
                           {"DIR", {"${ROOT}/y"}, nullptr, 0},
                           {"EARLY", {"${LATE}/z"}, nullptr, 0},
                           {"LATE", {"late"}, nullptr, 0},
                           {"CUT", {"abc${ROOT"}, nullptr, 0},
                           {"KEEP", {"$HOME/${ROOT}"}, nullptr, 0},
                           {"EMPTY", {}, nullptr, 0},
                           {"A", {"b", "c"}, nullptr, 0},
                           {"SPACED ", {" padded value"}, nullptr, 0},
                           {"ROOT", {"/again"}, nullptr, 0},
                           {"REUSE", {"${ROOT}"}, nullptr, 0},
                       });
    // For entry A with "b" and "c" this save writes "A=b", so "c" is lost. EMPTY has no value and
    // is written without an equals sign.
    ASSERT_EQ(QvfsCfgClose(&cfg, 1, err, sizeof err), 0) << err;
    // Dialect 2 writes the first value only.
    EXPECT_EQ(ReadAll(path),
              "# variables\nROOT=/x\nDIR=${ROOT}/y\nEARLY=${LATE}/z\nLATE=late\nCUT=abc${ROOT\n"
              "KEEP=$HOME/${ROOT}\nEMPTY\nA=b\nSPACED = padded value\nROOT=/again\nREUSE=${ROOT}\n");
}

// Entries of this dialect have values and no name, and blanks inside or at the end of a value are
// kept, as in "a b" and "c ".
TEST_F(CfgFile, ValuesDialect)
{
    std::string path = Fixture("values.cfg");
    QvfsCfg_t *cfg = nullptr;
    char err[256];
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLGS_RDWR_CREATE, QVFSCFG_TYPE_VALUES, &cfg, err, sizeof err), 0);
    ExpectEntries(cfg, {
                           {nullptr, {"a b", "c "}, "# note", 0},
                           {nullptr, {"1", "2", "3"}, nullptr, 0},
                       });
    CfgEnt_t *e = nullptr;
    ASSERT_EQ(QvfsCfgEnum(cfg, 1, &e), 0);
    EXPECT_EQ(e->QvfsCfgInts[2], 3);
    ASSERT_EQ(QvfsCfgClose(&cfg, 1, err, sizeof err), 0) << err;
    // Values go back separated by one blank, which this dialect does not
    // split at: read again, each line is one value.
    EXPECT_EQ(ReadAll(path), "# note\na b c \n1 2 3\n");
}

// Quotes are added only where reading the plain text back would lose the
// token; everything else is written in the file's own form.
TEST_F(CfgFile, WriterQuotesOnlyWhatRereadingWouldLose)
{
    // A case inserts name and vals, expects line in the file, and expects back when the file is
    // read again. Line and back are separate because reading is not always the inverse: in dialect
    // 0 the blank written after a closing quote becomes part of the next value, so "r s" returns
    // as " r s".
    struct Case {
        const char *what;
        QvfsCfgType_t type;
        const char *name;
        std::vector<const char *> vals;
        const char *line;   // as written
        Ent back;           // as read back
    } cases[] = {
        {"blank, equals, hash and empty in dialect 3", QVFSCFG_TYPE_WORDS, "n", {"a b", "x=y", "c#d", "", "plain"},
         "n \"a b\" \"x=y\" \"c#d\" \"\" plain", {"n", {"a b", "x=y", "c#d", "", "plain"}, nullptr, 0}},
        {"name with a tab in dialect 3", QVFSCFG_TYPE_WORDS, "two\twords", {"v"}, "\"two\twords\" v",
         {"two\twords", {"v"}, nullptr, 0}},
        {"blanks stay plain in dialect 2", QVFSCFG_TYPE_NAMEVAL, "N ", {" padded  value"}, "N = padded  value",
         {"N ", {" padded  value"}, nullptr, 0}},
        {"equals and empty in dialect 2", QVFSCFG_TYPE_NAMEVAL, "E", {"a=b"}, "E=\"a=b\"", {"E", {"a=b"}, nullptr, 0}},
        {"empty value in dialect 2", QVFSCFG_TYPE_NAMEVAL, "Z", {""}, "Z=\"\"", {"Z", {""}, nullptr, 0}},
        {"hash in dialect 0", QVFSCFG_TYPE_VALUES, nullptr, {"p#q", "r s"}, "\"p#q\" r s",
         {nullptr, {"p#q", " r s"}, nullptr, 0}},
        {"nameless dialect 3 line has no leading blank", QVFSCFG_TYPE_WORDS, nullptr, {"x", "y"}, "x y",
         {"x", {"y"}, nullptr, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = P("quote.cfg");
        // The open below reads a file that exists, so without this the entry of the previous case
        // would still be in the list.
        unlink(path.c_str());
        QvfsCfg_t *cfg = nullptr;
        char err[256];
        ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLGS_RDWR_CREATE, c.type, &cfg, err, sizeof err), 0) << err;
        std::vector<const char *> vals = c.vals;
        // QvfsCfgInsert takes no count; a null pointer ends the value array.
        vals.push_back(nullptr);
        ASSERT_EQ(QvfsCfgInsert(cfg, -1, c.name, vals.data(), nullptr, err, sizeof err), 0) << err;
        ASSERT_EQ(QvfsCfgClose(&cfg, 1, err, sizeof err), 0) << err;
        EXPECT_EQ(ReadAll(path), std::string(c.line) + "\n");
        ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLG_READ, c.type, &cfg, err, sizeof err), 0) << err;
        ExpectEntries(cfg, {c.back});
        QvfsCfgClose(&cfg, 0, nullptr, 0);
    }
}

// A run of CR and LF bytes after text ends one line, so "second\r\rthird" gives two entries and no
// empty one between them. Line ends at the very start of the file do give one empty entry, however
// many they are here.
TEST_F(CfgFile, BlankLinesAndLineEnds)
{
    std::string path = P("blank.cfg");
    WriteAll(path, "\n\nfirst 1\n\n\r\nsecond\r\rthird");
    QvfsCfg_t *cfg = nullptr;
    char err[256];
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLG_READ, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), 0);
    ExpectEntries(cfg, {{nullptr, {}, nullptr, 0}, {"first", {"1"}, nullptr, 0}, {"second", {}, nullptr, 0},
                        {"third", {}, nullptr, 0}});
    QvfsCfgClose(&cfg, 0, nullptr, 0);

    // Line ends that straddle the read chunk do not make an empty entry.
    std::string line(1000, 'a');
    // The 100 line ends take bytes 1000 to 1099, so the run crosses the 1024 mark and has to be
    // recognised as one run on both sides of it.
    WriteAll(path, line + std::string(100, '\n') + "next\n");
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLG_READ, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), 0);
    ExpectEntries(cfg, {{line.c_str(), {}, nullptr, 0}, {"next", {}, nullptr, 0}});
    QvfsCfgClose(&cfg, 0, nullptr, 0);

    // An empty file is a valid list with no entries, not an error.
    WriteAll(path, "");
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLG_READ, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), 0);
    ExpectEntries(cfg, {});
    QvfsCfgClose(&cfg, 0, nullptr, 0);

    // An open quote on the last line ends with the line, with or without a
    // line end behind it.
    for (const char *text : {"name \"never closed", "name \"never closed\n"}) {
        WriteAll(path, text);
        ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLG_READ, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), 0) << err;
        ExpectEntries(cfg, {{"name", {"never closed"}, nullptr, 0}});
        QvfsCfgClose(&cfg, 0, nullptr, 0);
    }
}

// A FIFO would block open() until a writer comes and a device never ends:
// only regular files are read, for reading and for editing alike.
TEST_F(CfgFile, OnlyRegularFilesAreRead)
{
    // If the open were to wait for a writer, this test would hang rather than fail, as nothing
    // ever opens the other end.
    std::string fifo = P("fifo.cfg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string dir = P("dir.cfg");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Case {
        std::string path;
        QvfsFlgs_t flags;
        int rc;             // a directory opened for writing is refused by open() itself
    } cases[] = {{fifo, QVFS_FLGS_RDONLY, ZR_EINVAL},      {fifo, QVFS_FLGS_RDWR_CREATE, ZR_EINVAL},
                 {dir, QVFS_FLGS_RDONLY, ZR_EINVAL},       {dir, QVFS_FLGS_RDWR_CREATE, EISDIR},
                 {"/dev/zero", QVFS_FLGS_RDONLY, ZR_EINVAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        QvfsCfg_t *cfg = nullptr;
        char err[256];
        EXPECT_EQ(QvfsCfgOpen(c.path.c_str(), c.flags, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), c.rc);
        EXPECT_EQ(cfg, nullptr);
        // The number in the message is the returned code. The extra "not a regular file" is there
        // only when the file type was the reason; for EISDIR the system's refusal stands alone.
        std::string want = "QVFS Cfg: Error(" + std::to_string(c.rc) + ") opening '" + c.path + "'";
        EXPECT_EQ(std::string(err), c.rc == ZR_EINVAL ? want + ": not a regular file" : want);
    }
    // Opening with the create flags must not have replaced the FIFO by a file; lstat looks at the
    // name itself.
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(CfgFile, ParseFailures)
{
    // The text is a std::string because two cases hold a zero byte, where a C string would end.
    // Those are built with their length: "\0abc\n" is 5 bytes and "ok\nab\0c\n" is 8.
    struct Case {
        const char *what;
        std::string text;
        int rc;
        std::string msg;
    };
    // Name "n" followed by 64 values, the largest entry that is accepted. The first failing case
    // appends one more " v".
    std::string v64 = "n";
    for (int i = 0; i < 64; i++)
        v64 += " v";
    // Limits are met from just above: 1025 plain bytes are one too many. In the last case 'n', a
    // blank and a quote make 3 bytes, and 1021 more make exactly 1024, a length that plain text
    // may have but an open quote may not.
    std::vector<Case> cases = {
        {"65 values", "ok 1\n" + v64 + " v\n", ZR_E2BIG, "Line 'n' has too many fields."},
        {"zero byte first", std::string("\0abc\n", 5), ZR_EINVAL, "Invalid character in file."},
        {"zero byte inside", std::string("ok\nab\0c\n", 8), ZR_EINVAL, "Invalid character in file."},
        {"line over 1024", std::string(1025, 'x') + "\n", ZR_E2BIG, "Line 1 is longer than 1024 bytes."},
        {"long second line", "a\n" + std::string(3000, 'y'), ZR_E2BIG, "Line 2 is longer than 1024 bytes."},
        {"quote cut by the chunk", "n \"" + std::string(1021, 'q') + "\n", ZR_E2BIG, "Line is too long."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = P("bad.cfg");
        WriteAll(path, c.text);
        // A marker that is not null and is never dereferenced: only a failing open that writes
        // null itself can satisfy the check below.
        QvfsCfg_t *cfg = reinterpret_cast<QvfsCfg_t *>(0x1);
        char err[256] = "";
        EXPECT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLG_READ, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), c.rc);
        EXPECT_EQ(cfg, nullptr);
        EXPECT_EQ(err, c.msg);
    }
    // 64 values, and lines of exactly 1024 bytes, are accepted.
    std::vector<std::string> fits = {v64 + "\n", std::string(1024, 'x') + "\nnext\n", std::string(1024, 'x'),
                                     std::string(1024, 'x') + "\r\n" + std::string(1024, 'z')};
    // These sit exactly on the limits. A line end is not part of the 1024 bytes, be it LF, CR LF
    // or the end of the file, so each of these must open.
    for (const std::string &t : fits) {
        std::string path = P("ok.cfg");
        WriteAll(path, t);
        QvfsCfg_t *cfg = nullptr;
        char err[256] = "";
        EXPECT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLG_READ, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), 0) << err;
        QvfsCfgClose(&cfg, 0, nullptr, 0);
    }

    char err[64];
    QvfsCfg_t *cfg = nullptr;
    std::string missing = P("missing.cfg");
    EXPECT_EQ(QvfsCfgOpen(missing.c_str(), QVFS_FLG_READ, 3, &cfg, err, sizeof err), ENOENT);
    // ENOENT is 2. With 64 bytes of buffer the message is cut to 63 characters and a terminating
    // null, hence the substr on the expected text.
    EXPECT_EQ(std::string(err), ("QVFS Cfg: Error(2) opening '" + missing + "'").substr(0, sizeof err - 1));
    // A path beyond the limit must be reported, not cut to a shorter one that could name another
    // file.
    std::string longpath = P(std::string(300, 'l'));
    EXPECT_EQ(QvfsCfgOpen(longpath.c_str(), QVFS_FLG_READ, 3, &cfg, err, sizeof err), ZR_ENAMETOOLONG);
    // The message is bounded by the caller's size.
    char tiny[8];
    // Eight bytes hold seven characters and the null, and the return code is the same as with a
    // large buffer.
    EXPECT_EQ(QvfsCfgOpen(missing.c_str(), QVFS_FLG_READ, 3, &cfg, tiny, sizeof tiny), ENOENT);
    EXPECT_STREQ(tiny, "QVFS Cf");
}

// Walks one list through insert, find, value edits and removal, then checks what is saved. Every
// index below depends on the edits before it.
TEST_F(CfgFile, EditingEntries)
{
    std::string path = P("edit.cfg");
    QvfsCfg_t *cfg = nullptr;
    char err[256];
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLGS_RDWR_CREATE, QVFSCFG_TYPE_WORDS, &cfg, err, sizeof err), 0);
    const char *v1[] = {"1", "0x10", nullptr};
    const char *v2[] = {"two", nullptr};
    // Position -1 appends, and so does a position past the end such as 99. The list grows as b;
    // then a, b; then a, b, c; and the comment put at 1 gives a, comment, b, c.
    ASSERT_EQ(QvfsCfgInsert(cfg, -1, "b", v1, "second", err, sizeof err), 0);
    ASSERT_EQ(QvfsCfgInsert(cfg, 0, "a", nullptr, nullptr, err, sizeof err), 0);
    ASSERT_EQ(QvfsCfgInsert(cfg, 99, "c", v2, "# third", err, sizeof err), 0);
    ASSERT_EQ(QvfsCfgInsert(cfg, 1, nullptr, nullptr, "only a comment", err, sizeof err), 0);
    ExpectEntries(cfg, {{"a", {}, nullptr, 0},
                        {nullptr, {}, "only a comment", 0},
                        {"b", {"1", "0x10"}, "second", 0},
                        {"c", {"two"}, "# third", 0}});

    CfgEnt_t *e = nullptr;
    int idx = 0;
    // The search array has 64 slots like an entry, and the slots without an initialiser are null,
    // which ends the wanted values.
    char *want_vals[64] = {const_cast<char *>("1"), const_cast<char *>("0x10")};
    ASSERT_EQ(QvfsCfgFind(cfg, "b", want_vals, nullptr, &e, &idx), 0);
    EXPECT_EQ(idx, 2);
    EXPECT_EQ(e->QvfsCfgInts[1], 16);
    // A null argument is left out of the comparison: the first call looks at name and comment, the
    // second only at the comment, and reports 1 for a difference.
    EXPECT_EQ(CfgEntCmp(e, "b", nullptr, "second"), 0);
    EXPECT_EQ(CfgEntCmp(e, nullptr, nullptr, "other"), 1);
    // Values match as a whole list: "1" alone does not find an entry that has "1" and "0x10". A
    // failed search resets both results, the entry to null and the index to -1.
    char *fewer[64] = {const_cast<char *>("1")};
    EXPECT_EQ(QvfsCfgFind(cfg, "b", fewer, nullptr, &e, &idx), ZR_ENOENT);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(idx, -1);
    // A search may use the comment alone, and the entry result may be null when only the index is
    // wanted.
    ASSERT_EQ(QvfsCfgFind(cfg, nullptr, nullptr, "# third", nullptr, &idx), 0);
    EXPECT_EQ(idx, 3);

    // Values: insert at a position, append, delete; integers follow.
    ASSERT_EQ(QvfsCfgFind(cfg, "b", nullptr, nullptr, &e, nullptr), 0);
    // Each inserted value adds its length and a terminating null to the size: "7k" takes 3 bytes
    // and "end" takes 4.
    size_t before = e->_WorkBuffSz;
    ASSERT_EQ(QvfsCfgEntValInsert(e, 0, "7k"), 0);
    ASSERT_EQ(QvfsCfgEntValInsert(e, -1, "end"), 0);
    EXPECT_EQ(e->_WorkBuffSz, before + 3 + 4);
    // Unlike an insert into the list, a value position past the end is refused and not treated as
    // an append: the entry has four values here, and 9 is out of range.
    EXPECT_EQ(QvfsCfgEntValInsert(e, 9, "x"), ZR_EINVAL);
    EXPECT_EQ(QvfsCfgEntValInsert(e, 0, nullptr), ZR_EINVAL);
    // The name and comment must still read correctly after the entry's text storage has grown
    // twice.
    EXPECT_STREQ(e->QvfsCfgName, "b");
    EXPECT_STREQ(e->QvfsCfgComment, "second");
    // A suffix k multiplies by 1024, so "7k" is 7168. Slot 3 holds "end", which is text and
    // therefore has no valid integer.
    EXPECT_EQ(e->QvfsCfgInts[0], 7168);
    EXPECT_EQ(e->QvfsCfgIntsValid[3], 0);
    // The values were 7k, 1, 0x10, end. Removing slot 1 moves the later ones down, and their
    // integers have to move with them.
    ASSERT_EQ(QvfsCfgEntValDelete(e, 1), 0);
    EXPECT_STREQ(e->QvfsCfgVals[1], "0x10");
    EXPECT_EQ(e->QvfsCfgInts[1], 16);
    EXPECT_STREQ(e->QvfsCfgVals[2], "end");
    EXPECT_EQ(e->QvfsCfgVals[3], nullptr);
    EXPECT_EQ(QvfsCfgEntValDelete(e, 64), ZR_EINVAL);
    // Three values are left, so 61 more fill all 64 slots and the next insert is refused.
    for (int i = 3; i < 64; i++)
        ASSERT_EQ(QvfsCfgEntValInsert(e, -1, "v"), 0);
    EXPECT_EQ(QvfsCfgEntValInsert(e, -1, "v"), ZR_E2BIG);

    // Takes out the entry that is only a comment, leaving a, b, c. Removal separates an index past
    // the end from a negative one with the same two codes as QvfsCfgEnum.
    EXPECT_EQ(QvfsCfgRemove(cfg, 1), 0);
    EXPECT_EQ(QvfsCfgRemove(cfg, 5), ZR_ENOENT);
    EXPECT_EQ(QvfsCfgRemove(cfg, -1), ZR_EINVAL);
    ASSERT_EQ(QvfsCfgSave(cfg, err, sizeof err), 0) << err;
    std::string saved = ReadAll(path);
    // The comment inserted as "second" gets its "# " from the writer, while "# third" already has
    // it and is written unchanged.
    EXPECT_EQ(saved.substr(0, 26), "a\n# second\nb 7k 0x10 end v");
    EXPECT_EQ(saved.substr(saved.size() - 16), "v\n# third\nc two\n");
    QvfsCfgClose(&cfg, 0, nullptr, 0);
}

// Each way an entry can be too large has its own message, so the texts below show which check
// refused it: the comment alone, name and comment together, or the values.
TEST_F(CfgFile, InsertLimits)
{
    QvfsCfg_t *cfg = nullptr;
    char err[128];
    ASSERT_EQ(QvfsCfgOpen(P("lim.cfg").c_str(), QVFS_FLGS_RDWR_CREATE, 3, &cfg, err, sizeof err), 0);
    std::string c1024(1024, 'c'), c1023(1023, 'c');
    EXPECT_EQ(QvfsCfgInsert(cfg, -1, nullptr, nullptr, c1024.c_str(), err, sizeof err), ZR_E2BIG);
    EXPECT_STREQ(err, "QVFS Cfg: Line is too long to insert into config file");
    EXPECT_EQ(QvfsCfgInsert(cfg, -1, nullptr, nullptr, c1023.c_str(), err, sizeof err), 0);
    // 600 characters fit on their own, but two such texts make 1200, so it is the sum that is
    // refused.
    std::string half(600, 'h');
    EXPECT_EQ(QvfsCfgInsert(cfg, -1, half.c_str(), nullptr, half.c_str(), err, sizeof err), ZR_E2BIG);
    EXPECT_STREQ(err, "QVFS Cfg: : Line is too long to insert into config file (2)");
    const char *vals[] = {half.c_str(), nullptr};
    EXPECT_EQ(QvfsCfgInsert(cfg, -1, half.c_str(), vals, nullptr, err, sizeof err), ZR_E2BIG);
    EXPECT_STREQ(err, "QVFS Cfg: Line is too long to insert into config file(3)");
    std::vector<const char *> v65(65, "v");
    v65.push_back(nullptr);
    EXPECT_EQ(QvfsCfgInsert(cfg, -1, "n", v65.data(), nullptr, err, sizeof err), ZR_E2BIG);
    // Ends the array one value earlier. The same call with 64 values must now be accepted.
    v65[64] = nullptr;
    EXPECT_EQ(QvfsCfgInsert(cfg, -1, "n", v65.data(), nullptr, err, sizeof err), 0);

    // Texts with line ends would inject lines of their own.
    const char *nl_vals[] = {"ok", "two\nlines", nullptr};
    EXPECT_EQ(QvfsCfgInsert(cfg, -1, "fs\ninjected", nullptr, nullptr, err, sizeof err), ZR_EINVAL);
    EXPECT_EQ(QvfsCfgInsert(cfg, -1, "n", nl_vals, nullptr, err, sizeof err), ZR_EINVAL);
    EXPECT_EQ(QvfsCfgInsert(cfg, -1, "n", nullptr, "note\r", err, sizeof err), ZR_EINVAL);
    // The only entry named "n" that was accepted is the one with 64 values. Deleting one makes
    // room, so the refusal of "a\nb" cannot come from a full entry.
    CfgEnt_t *last = nullptr;
    ASSERT_EQ(QvfsCfgFind(cfg, "n", nullptr, nullptr, &last, nullptr), 0);
    EXPECT_EQ(QvfsCfgEntValDelete(last, 0), 0);
    EXPECT_EQ(QvfsCfgEntValInsert(last, 0, "a\nb"), ZR_EINVAL);

    // The writer refuses an entry line longer than 1022 characters.
    std::string w(1023, 'w');
    // Insert accepts 1023 characters although the writer does not, so a list can hold an entry
    // that cannot be saved. The error shows up at the save and quotes the start of the offending
    // line; the comment of 1023 characters earlier in the list does not trigger it.
    ASSERT_EQ(QvfsCfgInsert(cfg, -1, w.c_str(), nullptr, nullptr, err, sizeof err), 0);
    EXPECT_EQ(QvfsCfgSave(cfg, err, sizeof err), ZR_E2BIG);
    EXPECT_EQ(std::string(err).substr(0, 32), "QVFS Cfg: Line is too long 'wwww");
    EXPECT_FALSE(Exists("lim.cfg~"));
    QvfsCfgClose(&cfg, 0, nullptr, 0);
}

// Copies keep the path but have no open file of their own. The comparison is not symmetric, so the
// order of its arguments matters below.
TEST_F(CfgFile, CopyAndCompare)
{
    std::string path = Fixture("words.cfg");
    QvfsCfg_t *a = nullptr, *b = nullptr;
    char err[128];
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLG_READ, 3, &a, err, sizeof err), 0);
    ASSERT_EQ(QvfsCfgCopy(&b, a, err, sizeof err), 0);
    EXPECT_EQ(b->QvfsHndl, nullptr);
    EXPECT_STREQ(b->QvfsCfgPath, a->QvfsCfgPath);
    EXPECT_EQ(QvfsCfgCmp(a, b), 0);
    // Copies are built like inserts: the metadata mark stays behind.
    CfgEnt_t *meta = nullptr;
    // Entry 4 is marked as metadata in the source but not in the copy, yet the two lists compared
    // equal above: the comparison does not look at that mark.
    ASSERT_EQ(QvfsCfgEnum(b, 4, &meta), 0);
    EXPECT_STREQ(meta->QvfsCfgName, "@meta line kept");
    EXPECT_EQ(meta->IsMetaData, 0);
    EXPECT_EQ(QvfsCfgCmp(nullptr, nullptr), 0);
    EXPECT_EQ(QvfsCfgCmp(a, nullptr), 1);

    // An entry grown past the entry buffer does not fit a copy.
    CfgEnt_t *e = nullptr;
    ASSERT_EQ(QvfsCfgEnum(a, 1, &e), 0);
    // Two values of 900 characters can be added to an existing entry, because its storage grows,
    // but a copy inserts the entry in one piece and meets the size limit.
    std::string big(900, 'b');
    ASSERT_EQ(QvfsCfgEntValInsert(e, -1, big.c_str()), 0);
    ASSERT_EQ(QvfsCfgEntValInsert(e, -1, big.c_str()), 0);
    EXPECT_NE(QvfsCfgCmp(a, b), 0);
    QvfsCfg_t *c = reinterpret_cast<QvfsCfg_t *>(0x1);
    EXPECT_EQ(QvfsCfgCopy(&c, a, err, sizeof err), ZR_E2BIG);
    EXPECT_EQ(c, nullptr);
    EXPECT_STREQ(err, "QVFS Cfg: Line is too long to insert into config file(3)");
    // Slots 0 and 1 are "1" and "2", and the long texts are in 2 and 3. With one of them gone the
    // entry fits a copy again; deleting the other from a then makes a and c differ.
    ASSERT_EQ(QvfsCfgEntValDelete(e, 3), 0);
    ASSERT_EQ(QvfsCfgCopy(&c, a, err, sizeof err), 0) << err;
    EXPECT_EQ(QvfsCfgCmp(a, c), 0);
    ASSERT_EQ(QvfsCfgEntValDelete(e, 2), 0);
    EXPECT_NE(QvfsCfgCmp(a, c), 0);

    // B's missing name or comment is not compared; a different count is.
    ASSERT_EQ(QvfsCfgRemove(c, 0), 0);
    QvfsCfg_t *d = nullptr;
    ASSERT_EQ(QvfsCfgCopy(&d, b, err, sizeof err), 0);
    CfgEnt_t *de = nullptr;
    ASSERT_EQ(QvfsCfgEnum(d, 1, &de), 0);
    // Entry 1 had a comment. With it missing from the second list the comparison passes, and with
    // the arguments swapped it is missing from the first and counts as a difference.
    de->QvfsCfgComment = nullptr;
    EXPECT_EQ(QvfsCfgCmp(b, d), 0);
    EXPECT_NE(QvfsCfgCmp(d, b), 0);
    ASSERT_EQ(QvfsCfgRemove(d, 0), 0);
    EXPECT_EQ(QvfsCfgCmp(b, d), 1);
    d->QvfsCfgType = 2;
    EXPECT_EQ(QvfsCfgCmp(b, d), 1);
    // The path is compared before type and count: those still differ, but the result turns from 1
    // to negative. This needs a scratch path that sorts after "/a".
    strcpy(d->QvfsCfgPath, "/a");
    EXPECT_LT(QvfsCfgCmp(d, b), 0);

    for (QvfsCfg_t **l : {&a, &b, &c, &d})
        QvfsCfgClose(l, 0, nullptr, 0);
}

// A save writes a temporary file first, normally the file's name with "~" behind it. When that
// name is taken, a letter from a to z is added, so a file that belongs to someone else is not
// overwritten.
TEST_F(CfgFile, SaveThroughLetteredTemporaryName)
{
    std::string path = Fixture("fsmlist", "list");
    WriteAll(P("list~"), "someone else's backup\n");
    QvfsCfg_t *cfg = nullptr;
    char err[256];
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLGS_RDWR_CREATE, 3, &cfg, err, sizeof err), 0);
    ASSERT_EQ(QvfsCfgInsert(cfg, -1, "fs9", nullptr, nullptr, err, sizeof err), 0);
    ASSERT_EQ(QvfsCfgSave(cfg, err, sizeof err), 0) << err;
    EXPECT_EQ(ReadAll(P("list~")), "someone else's backup\n");
    // The temporary file has taken the place of the real one, so nothing is left under its
    // lettered name.
    EXPECT_FALSE(Exists("list~a"));
    EXPECT_EQ(ReadAll(path).substr(ReadAll(path).size() - 4), "fs9\n");

    // With every name taken the stale "~z" is replaced.
    for (char c = 'a'; c <= 'z'; c++)
        WriteAll(P(std::string("list~") + c), "stale\n");
    ASSERT_EQ(QvfsCfgRemove(cfg, 0), 0);
    ASSERT_EQ(QvfsCfgSave(cfg, err, sizeof err), 0) << err;
    EXPECT_EQ(ReadAll(path).substr(0, 4), "fs1 ");
    // Only the last name is given up: "~z" was used and moved into place, while "~y" still has its
    // old content.
    EXPECT_FALSE(Exists("list~z"));
    EXPECT_EQ(ReadAll(P("list~y")), "stale\n");

    // The handle follows the new file.
    QvfsSz_t n = 3;
    char buf[4] = {};
    ASSERT_EQ(QvfsSeek(cfg->QvfsHndl, 0), 0);
    ASSERT_EQ(QvfsRead(cfg->QvfsHndl, buf, &n), 0);
    EXPECT_STREQ(buf, "fs1");
    QvfsCfgClose(&cfg, 0, nullptr, 0);
}

// The new content goes to a temporary file first, so a write error part way leaves the real file
// as it was.
TEST_F(CfgFile, FailedSaveLeavesOriginalIntact)
{
    std::string path = Fixture("words.cfg");
    const std::string original = ReadAll(path);
    QvfsCfg_t *cfg = nullptr;
    char err[256];
    ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLGS_RDWR_CREATE, 3, &cfg, err, sizeof err), 0);
    // Eight names of 1000 characters make over 8000 bytes, well past the limit of 4096 set below.
    std::string big(1000, 'q');
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(QvfsCfgInsert(cfg, -1, big.c_str(), nullptr, nullptr, err, sizeof err), 0);

    // Writes past a small file-size limit fail (EFBIG), as a full disk would.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write passes the limit; ignored, the write
    // fails with EFBIG instead.
    void (*prev)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so an ordinary process can raise it
    // again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The results are kept and checked only after the limit is restored. A fatal check in between
    // would leave the small limit in force for the tests that follow.
    int rc = QvfsCfgSave(cfg, err, sizeof err);
    int close_rc = QvfsCfgClose(&cfg, 1, nullptr, 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, prev);

    EXPECT_EQ(rc, EFBIG);
    EXPECT_STREQ(err, "QVFS Cfg: Error writing to the configuration file (27)");
    EXPECT_EQ(ReadAll(path), original);
    EXPECT_FALSE(Exists("words.cfg~"));
    // A failed save on close keeps the list with the caller.
    EXPECT_EQ(close_rc, EFBIG);
    // The list survived the failed close, so the same call works once the limit is back and the
    // edits reach the file.
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(QvfsCfgClose(&cfg, 1, err, sizeof err), 0) << err;
    EXPECT_NE(ReadAll(path).find(big), std::string::npos);
}

// The whole text has to match, ignoring case: a trailing blank, an abbreviation or "01" is
// unknown, and so are an empty and a null text.
TEST(ThreeState, Table)
{
    struct {
        const char *s;
        ThreeState_t v;
    } cases[] = {{"yes", THREEST_YES}, {"YeS", THREEST_YES}, {"1", THREEST_YES}, {"no", THREEST_NO},
                 {"NO", THREEST_NO},   {"0", THREEST_NO},    {"yes ", THREEST_UNKNOWN},
                 {"y", THREEST_UNKNOWN}, {"01", THREEST_UNKNOWN}, {"", THREEST_UNKNOWN},
                 {nullptr, THREEST_UNKNOWN}};
    for (const auto &c : cases)
        EXPECT_EQ(ThreeStateFmStr(c.s), c.v) << (c.s ? c.s : "null");
}

} // namespace

namespace {

// Random files built from the bytes the reader treats specially. Every file
// parses or fails cleanly; without quote bytes inside tokens, what a save
// writes reads back to the same list and saves to the same bytes.
class CfgFileRandom : public cfgtest::ScratchDir {
protected:
    // Uses the memory file system when it is a writable directory, since each round writes and
    // reads its file several times; otherwise the usual base is taken.
    std::string Base() const override
    {
        struct stat st;
        return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
                   ? "/dev/shm"
                   : ScratchDir::Base();
    }
};

TEST_F(CfgFileRandom, SaveReadBackIsStable)
{
    // Two alphabets: the first includes quote bytes, for which only clean handling and a second
    // save are required; the second has none, and there the saved bytes are compared too.
    const char with_quotes[] = {'a', 'b', '1', ' ', '\t', '=', '#', '@', '\n', '\r', '"', '\x93', '\x94', 'k'};
    const char plain[] = {'a', 'b', '1', '0', ' ', '\t', '=', '#', '@', '\n', '\r', 'x', '-'};
    // A fixed start value makes each run produce the same files, so a round number from a failure
    // is enough to repeat it. The unsigned product wraps by definition, and the result is between
    // 0 and 32767.
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    std::string path = P("rand.cfg");
    for (int round = 0; round < 300; round++) {
        // Even rounds use quotes and the type changes with round % 3, so every six rounds cover
        // each alphabet with each type.
        bool quotes = round % 2 == 0;
        std::string text;
        size_t len = next() % 400;
        for (size_t i = 0; i < len; i++)
            text += quotes ? with_quotes[next() % sizeof with_quotes] : plain[next() % sizeof plain];
        QvfsCfgType_t type = (QvfsCfgType_t[]){0, 2, 3}[round % 3];
        SCOPED_TRACE("round " + std::to_string(round));
        WriteAll(path, text);
        QvfsCfg_t *cfg = nullptr;
        char err[256];
        int rc = QvfsCfgOpen(path.c_str(), QVFS_FLGS_RDWR_CREATE, type, &cfg, err, sizeof err);
        // Refused input is a valid outcome as long as no list is handed back.
        if (rc != 0) {
            EXPECT_EQ(cfg, nullptr);
            continue;
        }
        // A list that was read may still be one the writer refuses; such a round has no saved form
        // to check.
        if (QvfsCfgSave(cfg, err, sizeof err) != 0) {
            QvfsCfgClose(&cfg, 0, nullptr, 0);
            continue;
        }
        std::string first = ReadAll(path);
        QvfsCfg_t *again = nullptr;
        // Whatever the writer has produced must open and save again, also in the rounds with
        // quotes.
        ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLGS_RDWR_CREATE, type, &again, err, sizeof err), 0) << err;
        ASSERT_EQ(QvfsCfgSave(again, err, sizeof err), 0) << err;
        // A comment that itself begins with "# @" reads back as a metadata
        // line: the format has no way to write it otherwise.
        if (!quotes && text.find("# @") == std::string::npos) {
            EXPECT_EQ(ReadAll(path), first) << "input:\n" << text;
            // Dialect 2 keeps only the first value, and comments behind
            // values move to lines of their own, so compare the saved forms.
            QvfsCfg_t *third = nullptr;
            ASSERT_EQ(QvfsCfgOpen(path.c_str(), QVFS_FLG_READ | QVFS_FLG_WRITE, type, &third, err, sizeof err), 0);
            // This list was opened with different flags from the other one. Copying them over
            // keeps that difference out of the comparison and leaves the content to decide.
            third->QvfsFlgs = again->QvfsFlgs;
            EXPECT_EQ(QvfsCfgCmp(again, third), 0);
            QvfsCfgClose(&third, 0, nullptr, 0);
        }
        QvfsCfgClose(&again, 0, nullptr, 0);
        QvfsCfgClose(&cfg, 0, nullptr, 0);
    }
}

} // namespace
