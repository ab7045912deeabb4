/*
 * Tests three readers of configuration files: the file system list, the variables file and the
 * port range file. A test typically puts a file into a scratch directory, runs the library on it,
 * and compares return codes, values, the bytes written back or the log lines. Reloads depend on a
 * file's modification time, so the tests that refresh set that time by hand after writing. Log
 * output goes through the global WriteLog hook into g_lines, which later tests share, so it has to
 * be cleared before a part that checks it and the hook reset afterwards.
 */
#include "libutil/zrcfgfile.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "include/zrerror.h"
#include "cfg_test_util.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/time.h>
#include <utility>
#include <vector>

namespace {

using cfgtest::DataDir;
using cfgtest::ReadAll;
using cfgtest::WriteAll;

// Moves a file's modification time, so reloads do not depend on the clock.
void SetMtime(const std::string &path, time_t secs)
{
    // Access and modification time get the same whole second, with no microseconds. A failed
    // ASSERT in this helper leaves only the helper; the calling test goes on with the failure
    // recorded.
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

class FsmList : public cfgtest::ScratchDir {};

// Comment lines are entries of their own, with an index and an empty name. That is why fs3, the
// third named entry, is found at index 4.
TEST_F(FsmList, ReadAndFind)
{
    Fixture("fsmlist");
    FsmListHndl_t *h = nullptr;
    ASSERT_EQ(FsmListOpenAt(dir.c_str(), &h, QVFS_FLGS_RDWR_CREATE), 0);
    EXPECT_EQ(h->MtimeOrig, _FsmListGetFileModTime(P("fsmlist").c_str()));
    struct {
        const char *name;
        int prio;
        int compat;
        const char *comment;
    } want[] = {
        {"", 0, 0, "# primary file systems"}, {"fs1", 5, 0, ""}, {"fs2", 0, 0, ""},
        {"", 0, 0, "# legacy entry"},         {"fs3", 0, 1, ""}, {"fs4", 7, 0, ""},
    };
    FsmListEnt_t ent;
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(FsmListRead(h, i, &ent), 0);
        EXPECT_EQ(ent.Index, i);
        EXPECT_STREQ(ent.FsmName, want[i].name);
        EXPECT_EQ(ent.Priority, want[i].prio);
        EXPECT_EQ(ent.Compatibility, want[i].compat);
        EXPECT_STREQ(ent.Comment, want[i].comment);
    }
    // The list has six entries, 0 to 5, so 6 is the first index past the end.
    EXPECT_EQ(FsmListRead(h, 6, &ent), ZR_ENOENT);
    ASSERT_EQ(FsmListFind(h, "fs3", &ent), 0);
    EXPECT_EQ(ent.Index, 4);
    EXPECT_EQ(FsmListFind(h, "nope", &ent), ZR_ENOENT);
    // A failed find also resets the entry, so the fs3 result from the call before does not linger
    // in it.
    EXPECT_EQ(ent.Index, -1);
    EXPECT_STREQ(ent.FsmName, "");
    EXPECT_EQ(FsmListIsModified(h), 0);
    EXPECT_EQ(FsmListClose(h, 0), 0);
}

// Follows one handle through insert, modify, delete, save, reload and a saving close. Indexes
// refer to the working list as it stands at that moment, so the order of the edits matters.
TEST_F(FsmList, EditSaveAndRefresh)
{
    std::string path = Fixture("fsmlist");
    SetMtime(path, 1000000);
    FsmListHndl_t *h = nullptr;
    ASSERT_EQ(FsmListOpenAt(dir.c_str(), &h, QVFS_FLGS_RDWR_CREATE), 0);
    EXPECT_EQ(h->MtimeOrig, 1000000u);

    FsmListEnt_t ent = {};
    strcpy(ent.FsmName, "fs5");
    // One above 32767. The insert is refused and adds nothing: the saved text further down holds a
    // single fs5 line.
    ent.Priority = 32768;
    EXPECT_EQ(FsmListInsert(h, -1, &ent), ZR_EINVAL);
    ent.Priority = 9;
    strcpy(ent.Comment, "added");
    // Index -1 appends at the end, which is why fs5 is the last line after saving.
    ASSERT_EQ(FsmListInsert(h, -1, &ent), 0);
    EXPECT_EQ(FsmListIsModified(h), 1);

    // Apart from its name this entry is all zero, so modifying index 1 with it wipes the priority
    // 5 that fs1 had. The saved line is then a bare "fs1".
    FsmListEnt_t plain = {};
    strcpy(plain.FsmName, "fs1");
    ASSERT_EQ(FsmListModify(h, 1, &plain), 0);
    EXPECT_EQ(FsmListModify(h, 40, &plain), ZR_ENOENT);
    // Index 2 is fs2; the entries behind it move up by one.
    ASSERT_EQ(FsmListDelete(h, 2), 0);
    EXPECT_EQ(FsmListDelete(h, 40), ZR_ENOENT);

    // A changed file does not replace unsaved edits.
    SetMtime(path, 1000100);
    EXPECT_EQ(FsmListRefresh(h), ZR_EBUSY);

    // The refused refresh has kept the edits, and the save goes through although the file's time
    // has changed in between.
    ASSERT_EQ(FsmListSave(h), 0);
    EXPECT_EQ(FsmListIsModified(h), 0);
    // The comment of fs5 becomes a "#" line of its own in front of the entry. The untouched fs4
    // reads as priority 7 but is written with 40000 before it, so saving must keep more than the
    // fields checked in ReadAndFind.
    EXPECT_EQ(ReadAll(path),
              "# primary file systems\nfs1\n# legacy entry\nfs3 . -470\nfs4 . 40000 . 7\n# added\nfs5 . 9\n");

    // Same time: nothing happens. A new time with nothing pending reloads.
    SetMtime(path, 1000000);
    // Puts handle and file on the same time, whatever time the save has left in the handle.
    h->MtimeOrig = 1000000;
    ASSERT_EQ(FsmListRefresh(h), 0);
    WriteAll(path, "other . 3\n");
    // Has to follow the write, because writing sets the modification time to the current clock.
    SetMtime(path, 1000200);
    ASSERT_EQ(FsmListRefresh(h), 0);
    EXPECT_EQ(h->MtimeOrig, 1000200u);
    ASSERT_EQ(FsmListRead(h, 0, &ent), 0);
    EXPECT_STREQ(ent.FsmName, "other");
    EXPECT_EQ(ent.Priority, 3);
    // The reload replaces the whole list; nothing of the longer old one remains behind "other".
    EXPECT_EQ(FsmListRead(h, 1, &ent), ZR_ENOENT);

    // Closing with saving writes the working list.
    strcpy(plain.FsmName, "last");
    // Index 0 inserts in front of "other".
    ASSERT_EQ(FsmListInsert(h, 0, &plain), 0);
    EXPECT_EQ(FsmListClose(h, 1), 0);
    EXPECT_EQ(ReadAll(path), "last\nother . 3\n");
}

TEST_F(FsmList, AddName)
{
    EXPECT_EQ(FsmListAddNameAt(dir.c_str(), "fsA"), 0);
    EXPECT_EQ(FsmListAddNameAt(dir.c_str(), "fsB"), 0);
    // Adding a name that is already listed succeeds without writing a second line.
    EXPECT_EQ(FsmListAddNameAt(dir.c_str(), "fsA"), 0);
    EXPECT_EQ(ReadAll(P("fsmlist")), "fsA\nfsB\n");
    EXPECT_EQ(FsmListAddNameAt(dir.c_str(), std::string(256, 'n').c_str()), -1);
    EXPECT_EQ(FsmListAddNameAt(dir.c_str(), nullptr), -1);
    // A line feed inside a name would turn one entry into two lines. The check of the file below
    // shows that the refused names left it unchanged.
    EXPECT_EQ(FsmListAddNameAt(dir.c_str(), "fsC\nfsD"), -1);
    EXPECT_EQ(ReadAll(P("fsmlist")), "fsA\nfsB\n");
    EXPECT_EQ(FsmListAddNameAt(P("no/such/dir").c_str(), "fsC"), -1);
    // For a missing file the modification time is reported as 0.
    EXPECT_EQ(_FsmListGetFileModTime(P("missing").c_str()), 0u);
}

// The configuration directory is resolved once per process; this runs where
// it can still be pointed at the scratch directory (ctest runs each test in
// its own process).
TEST_F(FsmList, ConfigDirectoryEntryPoints)
{
    setenv("ZRFSCONF", dir.c_str(), 1);
    if (std::string(GetZrfsConfigDir()) != dir)
        GTEST_SKIP() << "configuration directory already resolved to " << GetZrfsConfigDir();
    // The calls from here on get a bare file name or no directory at all, so they reach the
    // scratch files only through ZRFSCONF.
    EXPECT_EQ(FsmListAddName("fsX"), 0);
    FsmListHndl_t *h = nullptr;
    ASSERT_EQ(FsmListOpen(&h, QVFS_FLG_READ), 0);
    FsmListEnt_t ent;
    EXPECT_EQ(FsmListFind(h, "fsX", &ent), 0);
    FsmListClose(h, 0);

    WriteAll(P("qvadmin.conf"), "LOGLIMIT=10\n");
    void *gv = gvar_open("qvadmin.conf", 1);
    ASSERT_NE(gv, nullptr);
    const char *v = gvar_get(gv, "LOGLIMIT");
    EXPECT_STREQ(v, "10");
    gvar_release(gv, v);
    gvar_close(gv);

    WriteAll(P("fsports"), "minport 3000\nmaxport 4000\n");
    uint16_t lo = 0, hi = 0;
    genportrange(&lo, &hi, nullptr, 0);
    EXPECT_EQ(lo, 3000);
    EXPECT_EQ(hi, 4000);
}

class Gvar : public cfgtest::ScratchDir {};

// ROOT is defined twice. A lookup returns the first value, "/x", while iteration also shows the
// later "/again".
TEST_F(Gvar, ExpansionInFileOrder)
{
    std::string path = Fixture("vars.conf");
    void *gv = gvar_open(path.c_str(), 0);
    ASSERT_NE(gv, nullptr);
    struct {
        const char *name;
        const char *value;
    } want[] = {
        {"ROOT", "/x"},       {"DIR", "/x/y"},       {"EARLY", "/z"},     {"LATE", "late"},
        {"CUT", "abc"},       {"KEEP", "$HOME//x"},  {"EMPTY", ""},       {"A", "b"},
        {"SPACED ", " padded value"},                {"REUSE", "/x"},     {"NOPE", nullptr},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.name);
        const char *v = gvar_get(gv, w.name);
        if (w.value == nullptr) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, w.value);
        }
        // For NOPE the value is null, so gvar_release has to accept null.
        gvar_release(gv, v);
    }
    EXPECT_EQ(gvar_get(gv, ""), nullptr);
    EXPECT_EQ(gvar_get(gv, nullptr), nullptr);

    // Iteration gives every variable in file order, duplicates included.
    std::vector<std::pair<std::string, std::string>> seen;
    // A null cursor starts the iteration, and the call that finds no more variables sets it back
    // to null.
    void *cursor = nullptr;
    const char *name = nullptr;
    const char *value;
    while ((value = gvar_next(gv, &cursor, &name)) != nullptr)
        seen.emplace_back(name, value);
    // The ten names found above plus the second ROOT.
    ASSERT_EQ(seen.size(), 11u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("ROOT"), std::string("/x")));
    EXPECT_EQ(seen[9], std::make_pair(std::string("ROOT"), std::string("/again")));
    EXPECT_EQ(cursor, nullptr);

    // ${DIR} gives "/x/y", the unknown ${NONE} gives nothing, "$x" without braces stays as it is,
    // and the unclosed "${LATE" is dropped. The text is passed by address and freed here
    // afterwards, so it has to be heap memory and not a literal.
    char *text = strdup("${DIR}/z${NONE}$x${LATE");
    ASSERT_EQ(gvar_expand(gv, &text), 0);
    EXPECT_STREQ(text, "/x/y/z$x");
    free(text);
    gvar_close(gv);
}

// The second argument of gvar_open decides who wins: with 1 the environment comes before the file,
// which still supplies names the environment lacks; with 0 the file's value is returned. A null
// handle looks in the environment alone.
TEST_F(Gvar, EnvironmentPreference)
{
    std::string path = P("env.conf");
    WriteAll(path, "QVT_GVAR_SHARED=file\nQVT_GVAR_FILEONLY=f\n");
    setenv("QVT_GVAR_SHARED", "env", 1);
    unsetenv("QVT_GVAR_FILEONLY");
    void *pref = gvar_open(path.c_str(), 1);
    void *file = gvar_open(path.c_str(), 0);
    ASSERT_NE(pref, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(gvar_get(pref, "QVT_GVAR_SHARED"), "env");
    const char *fo = gvar_get(pref, "QVT_GVAR_FILEONLY");
    EXPECT_STREQ(fo, "f");
    gvar_release(pref, fo);
    const char *fv = gvar_get(file, "QVT_GVAR_SHARED");
    EXPECT_STREQ(fv, "file");
    gvar_release(file, fv);
    EXPECT_STREQ(gvar_get(nullptr, "QVT_GVAR_SHARED"), "env");
    EXPECT_EQ(gvar_get(nullptr, "QVT_GVAR_FILEONLY"), nullptr);
    // Expansion follows the preference of the handle, hence "env" and not "file".
    char *text = strdup("[${QVT_GVAR_SHARED}]");
    ASSERT_EQ(gvar_expand(pref, &text), 0);
    EXPECT_STREQ(text, "[env]");
    free(text);
    gvar_close(pref);
    gvar_close(file);
    unsetenv("QVT_GVAR_SHARED");
}

// Values are held by count: a string from gvar_get stays valid across reloads until it has been
// released as often as it was fetched.
TEST_F(Gvar, ReloadKeepsHeldValues)
{
    std::string path = P("reload.conf");
    WriteAll(path, "A=one\nB=two\n");
    SetMtime(path, 2000000);
    void *gv = gvar_open(path.c_str(), 0);
    ASSERT_NE(gv, nullptr);
    const char *held = gvar_get(gv, "A");
    const char *held_twice = gvar_get(gv, "A");
    // Compares the pointers, not the text: both calls return the same string, now held twice.
    ASSERT_EQ(held, held_twice);

    // Same time: no reload even though the bytes changed.
    WriteAll(path, "A=changed\n");
    SetMtime(path, 2000000);
    gvar_refresh(gv);
    // B is missing from the new bytes, so finding "two" proves that the file was not read again.
    const char *b = gvar_get(gv, "B");
    EXPECT_STREQ(b, "two");
    gvar_release(gv, b);

    SetMtime(path, 2000001);
    gvar_refresh(gv);
    const char *a = gvar_get(gv, "A");
    EXPECT_STREQ(a, "changed");
    EXPECT_EQ(gvar_get(gv, "B"), nullptr);
    // The old value stays readable until its last release.
    EXPECT_STREQ(held, "one");
    gvar_release(gv, held);
    EXPECT_STREQ(held_twice, "one");
    gvar_release(gv, held_twice);
    gvar_release(gv, a);

    // An unreadable file keeps the previous variables; a missing one drops them.
    WriteAll(path, std::string("A=\0bad\n", 7));
    // The time must move, or the refresh would not try the file at all. The explicit length 7
    // carries the zero byte into the file, where a plain literal would end after "A=".
    SetMtime(path, 2000002);
    gvar_refresh(gv);
    a = gvar_get(gv, "A");
    EXPECT_STREQ(a, "changed");
    gvar_release(gv, a);
    held = gvar_get(gv, "A");
    ASSERT_EQ(unlink(path.c_str()), 0);
    gvar_refresh(gv);
    EXPECT_EQ(gvar_get(gv, "A"), nullptr);
    EXPECT_STREQ(held, "changed");
    // Closing releases held values too.
    gvar_close(gv);

    // A missing file still gives a usable handle without variables; a null path gives no handle.
    void *none = gvar_open(P("never.conf").c_str(), 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(gvar_get(none, "A"), nullptr);
    gvar_close(none);
    EXPECT_EQ(gvar_open(nullptr, 0), nullptr);
}

// Level and text of the lines logged while capture is installed as WriteLog. Nothing empties it
// automatically.
std::vector<std::pair<int, std::string>> g_lines;
void capture(int level, const char *text) { g_lines.emplace_back(level, text); }

// A file that is there but cannot be loaded says why, once per attempt, and
// the variables loaded before stay.
TEST_F(Gvar, LoadFailuresAreReportedAndKeepEarlierValues)
{
    std::string path = P("bad.conf");
    std::string a512(512, 'a');
    // X0 has 64 bytes and each further variable doubles the one before: X4 has 64 * 16 = 1024 and
    // still fits, X5 would have 2048. Without the bound, X39 would need 64 * 2^39 bytes, so the
    // load has to stop early.
    std::string doubling = "X0=" + std::string(64, 'x') + "\n";
    for (int i = 1; i < 40; i++)
        doubling += "X" + std::to_string(i) + "=${X" + std::to_string(i - 1) + "}${X" + std::to_string(i - 1) + "}\n";
    struct Case {
        const char *what;
        // Run inside the loop, since all cases use the same path and need it free at that moment.
        std::function<void()> make;
        std::string why;
    } cases[] = {
        {"zero byte", [&] { WriteAll(path, std::string("A=x\0y\n", 7)); }, "Invalid character in file."},
        {"over-long line", [&] { WriteAll(path, "B=1\nA=" + std::string(1100, 'l') + "\n"); },
         "Line 2 is longer than 1024 bytes."},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         "QVFS Cfg: Error(11) opening '" + path + "': not a regular file"},
        {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
         "QVFS Cfg: Error(11) opening '" + path + "': not a regular file"},
        {"link loop", [&] { ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0); },
         "Too many levels of symbolic links."},
        {"value past the bound", [&] { WriteAll(path, "A=" + a512 + "\nB=${A}${A}\nC=${B}x\n"); },
         "the value of C expands beyond 1024 bytes."},
        {"doubling values", [&] { WriteAll(path, doubling); }, "the value of X5 expands beyond 1024 bytes."},
    };
    WriteLog = capture;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The case before may have left a directory, which unlink does not remove, or something
        // else, which rmdir does not remove. The call that does not fit fails and is ignored.
        unlink(path.c_str());
        rmdir(path.c_str());
        WriteAll(path, "A=good\n");
        // A time far in the past, so that a file created by make, stamped with the current clock,
        // counts as changed.
        SetMtime(path, 3000000);
        void *gv = gvar_open(path.c_str(), 0);
        ASSERT_NE(gv, nullptr);
        // mkfifo, mkdir and symlink fail if the path still exists.
        ASSERT_EQ(unlink(path.c_str()), 0);
        c.make();
        g_lines.clear();
        gvar_refresh(gv);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0], std::make_pair(2, "Variables file '" + path + "' not loaded: " + c.why + "\n"));
        const char *a = gvar_get(gv, "A");
        EXPECT_STREQ(a, "good");
        gvar_release(gv, a);
        gvar_close(gv);
    }
    WriteLog = nullptr;
    unlink(path.c_str());
    rmdir(path.c_str());

    // A value of exactly the bound is taken.
    WriteAll(path, "A=" + a512 + "\nB=${A}${A}\n");
    g_lines.clear();
    WriteLog = capture;
    void *gv = gvar_open(path.c_str(), 0);
    WriteLog = nullptr;
    EXPECT_TRUE(g_lines.empty());
    const char *b = gvar_get(gv, "B");
    ASSERT_NE(b, nullptr);
    // 512 + 512 = 1024 bytes is still accepted; in the table above, C with one byte more is not.
    EXPECT_EQ(strlen(b), GVAR_VALUE_MAX);
    gvar_release(gv, b);
    gvar_close(gv);
}

// ---- Port range ---------------------------------------------------------------

class PortRange : public cfgtest::ScratchDir {
protected:
    // The lines are cleared here because g_lines is global and may still hold those of an earlier
    // test.
    void SetUp() override
    {
        ScratchDir::SetUp();
        g_lines.clear();
        WriteLog = capture;
    }
    void TearDown() override
    {
        WriteLog = nullptr;
        ScratchDir::TearDown();
    }
};

// The file sets 100 as maximum and 200 as minimum. The correction comes after the whole file is
// read and raises the maximum to 65535 instead of exchanging the two. With the last argument 1,
// accepted settings are logged at level 0 as well.
TEST_F(PortRange, SwappedRangeAndBadLines)
{
    uint16_t lo = 9, hi = 9, alt = 9;
    genportrange_at((DataDir() + "/ports_swapped").c_str(), &lo, &hi, &alt, 1);
    EXPECT_EQ(lo, 200);
    EXPECT_EQ(hi, 65535);
    EXPECT_EQ(alt, 5164);
    std::vector<std::pair<int, std::string>> want = {
        {0, "fsports: max port set to 100\n"},
        {0, "fsports: min port set to 200\n"},
        {0, "fsports: altpmap port set to 5164\n"},
        {2, "fsports: Unsupported directive 'bogus' on line 5\n"},
        {2, "fsports: No value recognized on line 6 - ignored.\n"},
        {2, "fsports: Invalid value (70000) specified on line 7 - ignored.\n"},
        {2, "fsports: No value recognized on line 8 - ignored.\n"},
        {2, "fsports: max port set to 65535\n"},
    };
    EXPECT_EQ(g_lines, want);
}

// A range whose two ends are equal is valid and stays as it is. The 9 in alt shows that the call
// really writes the 0.
TEST_F(PortRange, CapitalsHexAndOctal)
{
    uint16_t lo = 0, hi = 0, alt = 9;
    genportrange_at((DataDir() + "/ports_caps").c_str(), &lo, &hi, &alt, 0);
    EXPECT_EQ(lo, 1024);
    EXPECT_EQ(hi, 1024);
    EXPECT_EQ(alt, 0);
    EXPECT_TRUE(g_lines.empty());
}

// The targets start at 9 so that zeros prove they were written. The missing file is logged even
// with the last argument 0, but not when neither minimum nor maximum is asked for.
TEST_F(PortRange, MissingFileAndPartialTargets)
{
    uint16_t lo = 9, hi = 9, alt = 9;
    genportrange_at(dir.c_str(), &lo, &hi, &alt, 0);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 0);
    EXPECT_EQ(alt, 0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], std::make_pair(1, std::string("No fsports file - port range enforcement disabled.\n")));
    g_lines.clear();
    genportrange_at(dir.c_str(), nullptr, nullptr, &alt, 0);
    EXPECT_TRUE(g_lines.empty());

    // Only a maximum: the minimum becomes 1. A value for a target not asked
    // for is read but not stored.
    WriteAll(P("fsports"), "maxport 500\naltpmap 7000\n");
    genportrange_at(dir.c_str(), &lo, &hi, nullptr, 1);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 500);
    // Without both targets there is no correction.
    WriteAll(P("fsports"), "minport 900\nmaxport 5\n");
    // 900 is above 5, yet the minimum stays.
    genportrange_at(dir.c_str(), &lo, nullptr, nullptr, 0);
    EXPECT_EQ(lo, 900);
}

// A FIFO would block the reader and a device never ends: neither is read.
TEST_F(PortRange, OnlyARegularFileIsRead)
{
    std::string path = P("fsports");
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
        // Clears the FIFO of the first round, as symlink would fail on an existing path. In the
        // first round there is nothing to remove.
        unlink(path.c_str());
        ASSERT_EQ(fifo ? mkfifo(path.c_str(), 0600) : symlink("/dev/zero", path.c_str()), 0);
        g_lines.clear();
        uint16_t lo = 9, hi = 9, alt = 9;
        genportrange_at(dir.c_str(), &lo, &hi, &alt, 0);
        EXPECT_EQ(lo, 0);
        EXPECT_EQ(hi, 0);
        EXPECT_EQ(alt, 0);
        // The refusal is logged first, then the path is treated like a missing file: all three
        // ports become 0.
        std::vector<std::pair<int, std::string>> want = {
            {2, "fsports: " + path + " is not a regular file - ignored.\n"},
            {1, "No fsports file - port range enforcement disabled.\n"},
        };
        EXPECT_EQ(g_lines, want);
    }
}

TEST_F(PortRange, OverlongLineIsSkippedNotSplit)
{
    // Split at 254 characters, the tail would read as "maxport 7".
    std::string longline = "minport 100" + std::string(300, ' ') + "maxport 7\n";
    WriteAll(P("fsports"), "maxport 2000\n" + longline + std::string(254, ' ') + "\n");
    uint16_t lo = 0, hi = 0;
    genportrange_at(dir.c_str(), &lo, &hi, nullptr, 0);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 2000);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].second, "fsports: Line 2 is longer than 254 characters - ignored.\n");
}

} // namespace
