// Service names (build and split, every result), the install directories,
// and the configuration calls on the test's configuration directory, before
// and after QVAdmin_Init, with their messages judged by outside tools.
#include <sys/stat.h>
#include <cstdio>
#include "libconfig/cfgxml.h"
#include "qva_fixture.h"
#include "tests/support/outside_tools.h"

namespace qvatest {
namespace {

// A stat that fails for whatever reason reads as absent, not just a missing file, and a link
// counts only if its target exists.
bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A text the library handed out, released the library's way.
std::string Take(char *text)
{
    // Null and empty text both come back as an empty string, so a caller that must tell them apart
    // has to test the pointer first. The copy is made before the buffer is released, and a null
    // pointer may be released too.
    std::string s = text ? text : "";
    QVAdmin_FreeReasonBuffer(text);
    return s;
}

// The extra text lands after the global settings and before the first section header, so it must
// hold global lines, each ending in a newline. The rest is one disk type with two disks, qvdisk0
// for metadata and journal and qvdisk1 for data.
std::string Sound(const char *extra = "")
{
    return std::string("FsBlockSize 4K\nJournalSize 64M\nGlobalSuperUser Yes\n") + extra +
           "[DiskType qvtype1]\nSectors 33554432\n[Disk qvdisk0]\nType qvtype1\n[Disk qvdisk1]\nType qvtype1\n"
           "[StripeGroup qvmeta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nNode qvdisk0 0\n"
           "[StripeGroup qvdata]\nNode qvdisk1 0\n";
}
// Passed as the extra text of Sound, this follows the 4K line, so the document then has two
// FsBlockSize lines. The tests need only that such a text is refused.
const char kBadBlockSize[] = "FsBlockSize 3000\n";

// xmllint's verdict on a document against the configuration schema.
int Xmllint(const std::string &doc, std::string *out)
{
    // The schema comes from the array linked into the test, so the verdict is about the schema the
    // code carries. The size less one keeps the last byte of the array out of the file.
    std::string schema = Tree().root + "/qvfs-config.xsd", path = Tree().root + "/judged.xml";
    Tree().Write(schema, std::string(CfgXMLSchema, CfgXMLSchemaSize - 1));
    Tree().Write(path, doc);
    // The paths stand in single quotes for the shell, so the tree's root must not contain one.
    // With --nonet xmllint fetches nothing from the network, and it exits with 0 only for a
    // document that validates.
    return RunShell("xmllint --noout --nonet --schema '" + schema + "' '" + path + "'", out);
}

// What Python's plistlib makes of a document: 0 when it reads it.
int Plistlib(const std::string &doc, std::string *out)
{
    std::string path = Tree().root + "/judged.plist";
    Tree().Write(path, doc);
    // plistlib raises on a document it cannot read, which makes Python exit with a nonzero status.
    // The path goes in as an argument rather than into the program text, and the sorted keys are
    // printed as output for the caller.
    return RunShell("python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); print(sorted(d))' '" +
                   path + "'",
               out);
}

// ---- names ----

TEST(QvaNames, BuildJoinsThePartsThatAreGiven)
{
    // The table below keeps pointers into this string, so it must outlive the table. An offset of
    // 7 leaves 243 characters, which with the 12 of "process/qvh/" make 255; an offset of 6 makes
    // 256, and the expected result is then empty.
    std::string c250(250, 'c');
    // A null and an empty program or argument mean the same: the part is left out together with
    // its slash. Without a program the "process/" prefix goes too, while a null file system name
    // after a program leaves the trailing slash.
    struct {
        const char *bin, *arg, *cfg;
        std::string want;
    } cases[] = {
        {"qvhelp", "", "qvfs1", "process/qvhelp/qvfs1"},
        {"qvhelp", "qvarg", "qvfs1", "process/qvhelp/qvfs1/qvarg"},
        {"", "", "qvfs1", "qvfs1"},
        {nullptr, nullptr, "qvfs1", "qvfs1"},
        {"qvhelp", "", nullptr, "process/qvhelp/"},
        {"", "qvarg", "qvfs1", "qvfs1/qvarg"},
        // 255 characters fit; 256 are refused, not cut.
        {"qvh", "", c250.c_str() + 7, "process/qvh/" + c250.substr(7)},
        {"qvh", "", c250.c_str() + 6, ""},
        {"qvhelp", "qvarg", c250.c_str(), ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.want);
        // Exactly the documented room: an overrun is caught by the sanitizer.
        std::vector<char> out(QVA_NAME_LEN, 'x');
        // The buffer holds no terminator beforehand, so a refused name reads as empty only if
        // Build writes one itself. The casts are there because the interface takes writable
        // pointers.
        QVAdmin_FSMName_Build(out.data(), const_cast<char *>(c.bin), const_cast<char *>(c.arg),
                              const_cast<char *>(c.cfg));
        EXPECT_EQ(std::string(out.data()), c.want);
    }
}

// Split looks at the disk as well as at the name, so this fixture provides what the expected
// results depend on: a program qvhelp, a file system qvfs1 with one configuration file, and qvdup
// with two. The names qvfs9 and qvmissing must stay absent.
class QvaSplit : public QvaTest {
protected:
    void SetUp() override
    {
        QvaTest::SetUp();
        // The result is not looked at, so a directory left by an earlier test does no harm.
        mkdir((Tree().root + "/bin").c_str(), 0755);
        Tree().Write(Tree().root + "/bin/qvhelp", "#!/bin/sh\n");
        Tree().Write(Tree().Config("qvfs1.cfg"), Sound());
        // Two files of one file system: the lookup's message comes back.
        Tree().Write(Tree().Config("qvdup.cfg"), Sound());
        Tree().Write(Tree().Config("qvdup.cfgx"), "<configDoc/>\n");
    }
    struct Out {
        // No case expects 99, so a call that leaves the result unset shows up as a mismatch.
        int result = 99;
        std::string path, param, name, cfgpath, msg;
    };
    // Split into buffers of exactly the documented sizes.
    Out Split(const std::string &in, bool want_msg = false)
    {
        // None of the four buffers has a terminator at the start. Split must therefore end every
        // output, also on a refusal, or reading them as strings below would run past their ends.
        std::vector<char> path(QVA_PATH_LEN, 'x'), param(QVA_NAME_LEN, 'x'), name(QVA_NAME_LEN, 'x'),
            cfgpath(QVA_PATH_LEN, 'x');
        std::string copy = in;
        // The pointer starts out as neither null nor a real text, so Split has to set it even when
        // there is nothing to say. When no message is wanted a null goes in instead, which Split
        // accepts.
        char *msg = reinterpret_cast<char *>(1);
        Out o;
        QVAdmin_FSMName_Split(copy.data(), path.data(), param.data(), name.data(), cfgpath.data(),
                              want_msg ? &msg : nullptr, &o.result);
        EXPECT_EQ(copy, in) << "the caller's name is left as it was";
        o.path = path.data();
        o.param = param.data();
        o.name = name.data();
        o.cfgpath = cfgpath.data();
        if (want_msg)
            o.msg = Take(msg);
        return o;
    }
    std::string Bin(const std::string &p) { return Tree().root + "/bin/" + p; }
};

TEST_F(QvaSplit, EveryResultWithItsOutputs)
{
    // Refusals give bin/zrerror as the program path, except -5, where the name was well formed but
    // the program is not on disk and all the outputs stay filled in.
    const std::string cfg1 = Tree().Config("qvfs1.cfg"), err = Bin("zrerror");
    // Each is one character longer than the 255 that fit in a name buffer with its terminator, so
    // it must be refused rather than cut.
    std::string long_arg(256, 'a'), long_cfg(256, 'c');
    // A bare name must have a configuration file, or the result is -3, but "process/qvhelp/qvfs9"
    // still gives 1 with an empty configuration path. Outputs found before a refusal are kept: at
    // -4 the name and its configuration path are already there, while the argument stays empty.
    struct {
        std::string in;
        int result;
        std::string path, param, name, cfgpath;
    } cases[] = {
        {"", 0, "", "", "", ""},
        {"qvfs1", 0, "", "", "qvfs1", cfg1},
        {"process/qvhelp/qvfs1/qvarg", 1, Bin("qvhelp"), "qvarg", "qvfs1", cfg1},
        {"process/qvhelp/qvfs9", 1, Bin("qvhelp"), "", "qvfs9", ""},
        {"process/qvhelp", 1, Bin("qvhelp"), "", "", ""},
        {"process/qvhelp/", 1, Bin("qvhelp"), "", "", ""},
        {"proc/qvhelp/qvfs1", -1, err, "", "", ""},
        {"qvfs1/qvhelp", -1, err, "", "", ""},
        {"process//qvfs1", -2, err, "", "", ""},
        {"process/", -2, err, "", "", ""},
        {"qvfs9", -3, err, "", "qvfs9", ""},
        {"process/qvhelp/qvfs1/qvarg/more", -4, err, "", "qvfs1", cfg1},
        {"process/qvmissing/qvfs1/qvarg", -5, Bin("qvmissing"), "qvarg", "qvfs1", cfg1},
        // Fields that would leave their directory, or not fit, are refused.
        {"process/../qvfs1", -2, err, "", "", ""},
        {"process/.qvhelp/qvfs1", -2, err, "", "", ""},
        {"process/qv\thelp/qvfs1", -2, err, "", "", ""},
        {"process/" + std::string(QVA_PATH_LEN, 'b'), -2, err, "", "", ""},
        {"..", -3, err, "", "", ""},
        {".qvfs1", -3, err, "", "", ""},
        {"qvfs\n1", -3, err, "", "", ""},
        {"process/qvhelp/..", -3, err, "", "", ""},
        {"process/qvhelp/" + long_cfg, -3, err, "", "", ""},
        {long_cfg, -3, err, "", "", ""},
        {"process/qvhelp/qvfs1/" + long_arg, -4, err, "", "qvfs1", cfg1},
    };
    for (auto &c : cases) {
        // Some inputs are longer than a whole path buffer, so the trace shows just their start.
        SCOPED_TRACE(c.in.substr(0, 40));
        Out o = Split(c.in);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.path, c.path);
        EXPECT_EQ(o.param, c.param);
        EXPECT_EQ(o.name, c.name);
        EXPECT_EQ(o.cfgpath, c.cfgpath);
    }
}

TEST_F(QvaSplit, TheLookupsMessagesComeBackWhenAsked)
{
    // The result is -3 both for two configuration files and for none, so only the message tells
    // the cases apart. The rfind with position 0 tests for a prefix, as the rest of the message is
    // left open.
    Out o = Split("qvdup", true);
    EXPECT_EQ(o.result, -3);
    EXPECT_EQ(o.msg.rfind("error: Duplicate configuration files found for file system qvdup:", 0), 0u) << o.msg;
    o = Split("qvfs9", true);
    EXPECT_EQ(o.result, -3);
    EXPECT_EQ(o.msg, "") << "nothing to say: no text";
    o = Split("qvfs1", true);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.msg, "");
}

// What Build makes, Split takes apart again.
TEST_F(QvaSplit, BuildAndSplitAreInverse)
{
    // The first two names have a program and come back as 1, the plain one as 0. These results
    // also need the fixture's qvhelp and qvfs1 files, since Split would otherwise refuse some of
    // the names.
    for (auto [bin, arg, cfg] : {std::tuple{"qvhelp", "qvarg", "qvfs1"}, std::tuple{"qvhelp", "", "qvfs1"},
                                 std::tuple{"", "", "qvfs1"}}) {
        char out[QVA_NAME_LEN];
        QVAdmin_FSMName_Build(out, const_cast<char *>(bin), const_cast<char *>(arg), const_cast<char *>(cfg));
        Out o = Split(out);
        EXPECT_EQ(o.result, bin[0] ? 1 : 0) << out;
        EXPECT_EQ(o.param, arg);
        EXPECT_EQ(o.name, cfg);
    }
}

TEST_F(QvaTest, InstallDirectoriesComeFromTheRoot)
{
    // The log root is the installation root itself, not a directory below it; only the program and
    // configuration directories add a part of their own.
    EXPECT_EQ(std::string(QVAdmin_GetZrfsRoot()), Tree().root);
    EXPECT_EQ(std::string(QVAdmin_GetZrfsBinDir()), Tree().root + "/bin");
    EXPECT_EQ(std::string(QVAdmin_GetZrfsConfigDir()), Tree().root + "/config");
    EXPECT_EQ(std::string(QVAdmin_GetZrfsLogRoot()), Tree().root);
}

// ---- configuration texts ----

class QvaConfig : public QvaTest {
protected:
    void SetUp() override
    {
        QvaTest::SetUp();
        // Each test starts without stored configurations or history, so what it finds later is its
        // own doing. The star stands outside the quotes so that the shell expands it, and the
        // config directory itself stays.
        RunShell("rm -rf '" + Tree().root + "/config/'* '" + Tree().root + "/data'");
    }
    std::string Cfg(const char *fs) { return Tree().Config(std::string(fs) + ".cfg"); }
    // The library takes the text through a writable pointer, so it works on a copy and the
    // caller's string cannot change. The message starts as null, so a call that sets none yields
    // an empty string.
    int Put(const char *fs, const std::string &text, int fmt, std::string *msg)
    {
        char *m = nullptr;
        std::string t = text;
        int rc = QVAdmin_PutFSConfig(const_cast<char *>(fs), t.data(), fmt, &m);
        *msg = Take(m);
        return rc;
    }
    // Takes the same arguments and handles the message the same way as Put, so that a test can
    // compare storing with mere checking.
    int Validate(const char *fs, const std::string &text, int fmt, std::string *msg)
    {
        char *m = nullptr;
        std::string t = text;
        int rc = QVAdmin_ValidateFSConfig(const_cast<char *>(fs), t.data(), fmt, &m);
        *msg = Take(m);
        return rc;
    }
    std::string Get(const char *fs, int autoconvert, int fmt, std::string *msg, bool *got = nullptr)
    {
        char *m = nullptr;
        char *text = QVAdmin_GetFSConfig(const_cast<char *>(fs), autoconvert, fmt, &m);
        // This has to be noted before Take, which turns a null text into an empty string and would
        // hide whether a text was returned.
        if (got)
            *got = text != nullptr;
        *msg = Take(m);
        return Take(text);
    }
};

// The steps build on one another: the file that Put stores is what Get reads, what a refused Put
// must leave alone and what Remove finally takes away.
TEST_F(QvaConfig, PutValidateGetAndRemove)
{
    std::string msg;
    EXPECT_EQ(Validate("qvfs1", Sound(), 2, &msg), 0) << msg;
    EXPECT_FALSE(Exists(Cfg("qvfs1"))) << "validation stores nothing";
    EXPECT_EQ(Put("qvfs1", Sound(), 2, &msg), 0) << msg;
    EXPECT_EQ(ReadWholeFile(Cfg("qvfs1")), Sound());

    bool got = false;
    // Without conversion the stored bytes come back unchanged. With it, the next call returns the
    // same configuration as XML with the file system's name added.
    EXPECT_EQ(Get("qvfs1", 0, 2, &msg, &got), Sound());
    EXPECT_EQ(msg.find("error:"), std::string::npos) << msg;
    std::string xml = Get("qvfs1", 1, 2, &msg, &got);
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
    EXPECT_NE(xml.find("name=\"qvfs1\""), std::string::npos);
    EXPECT_EQ(xml_id(nullptr, -1, xml.c_str()), 1);

    // A text with errors is refused and says why; the file stays as it was.
    EXPECT_EQ(Put("qvfs1", Sound(kBadBlockSize), 2, &msg), -1);
    EXPECT_EQ(msg.rfind("error: ", 0), 0u) << msg;
    EXPECT_EQ(Validate("qvfs1", Sound(kBadBlockSize), 2, &msg), -1);
    EXPECT_EQ(msg.rfind("error: ", 0), 0u) << msg;
    EXPECT_EQ(ReadWholeFile(Cfg("qvfs1")), Sound());

    char *m = nullptr;
    EXPECT_EQ(QVAdmin_RemoveFSConfig(const_cast<char *>("qvfs1"), 2, &m), 0) << m;
    // The next call overwrites the pointer, so the first message has to be released here or it
    // would leak.
    Take(m);
    EXPECT_FALSE(Exists(Cfg("qvfs1")));
    EXPECT_TRUE(Exists(Tree().root + "/data/qvfs1/config_history")) << "the removed file is kept there";
    // A file that is already gone gives 2 rather than -1, so a caller can tell it from other
    // failures.
    EXPECT_EQ(QVAdmin_RemoveFSConfig(const_cast<char *>("qvfs1"), 2, &m), 2);
    EXPECT_EQ(Take(m), "error: Unable to remove config file for qvfs1: file not found");
}

TEST_F(QvaConfig, AStoredTextThatDoesNotValidateComesBackWithTheReason)
{
    // Written straight to the disk, because Put would refuse this text.
    Tree().Write(Cfg("qvfs2"), Sound(kBadBlockSize));
    std::string msg;
    bool got = false;
    // An invalid stored text is still returned in full, so a non-null result does not mean that
    // the configuration is valid; the message has to be read as well.
    EXPECT_EQ(Get("qvfs2", 0, 2, &msg, &got), Sound(kBadBlockSize));
    EXPECT_TRUE(got);
    EXPECT_EQ(msg.rfind("error: ", 0), 0u) << msg;

    EXPECT_EQ(Get("qvfs9", 0, 2, &msg, &got), "");
    EXPECT_FALSE(got);
    EXPECT_NE(msg.find("Unable to retrieve location of configuration for qvfs9"), std::string::npos) << msg;
    // The wording for a missing file depends on the conversion flag, hence the two separate
    // checks.
    EXPECT_EQ(Get("qvfs9", 1, 2, &msg, &got), "");
    EXPECT_FALSE(got);
    EXPECT_NE(msg.find("Unable to find config file for qvfs9"), std::string::npos) << msg;
    char *m = reinterpret_cast<char *>(1);
    EXPECT_EQ(QVAdmin_GetFSConfig(nullptr, 0, 2, &m), nullptr);
    EXPECT_EQ(m, nullptr);
}

TEST_F(QvaConfig, MissingArgumentsAndUnsafeNames)
{
    std::string text = Sound();
    char *m = reinterpret_cast<char *>(1);
    // -22 is -EINVAL. The place for the message is required by Put and Validate: without it even a
    // good text is refused and nothing is stored.
    EXPECT_EQ(QVAdmin_PutFSConfig(const_cast<char *>("qvfs1"), text.data(), 2, nullptr), -22);
    EXPECT_EQ(QVAdmin_ValidateFSConfig(const_cast<char *>("qvfs1"), text.data(), 2, nullptr), -22);
    EXPECT_EQ(QVAdmin_PutFSConfig(const_cast<char *>("qvfs1"), nullptr, 2, &m), -22);
    EXPECT_EQ(m, nullptr);
    EXPECT_FALSE(Exists(Cfg("qvfs1")));

    // A valid configuration just outside the config directory. "../qvout" would lead to it, so a
    // name that got through would be read or removed successfully and the checks below would
    // notice.
    Tree().Write(Tree().root + "/qvout.cfg", Sound());
    for (const char *name : {"../qvout", ".qvfs1", "qv\nfs1", "qv/fs1", ""}) {
        SCOPED_TRACE(name);
        std::string msg;
        EXPECT_EQ(Put(name, Sound(), 2, &msg), -1);
        EXPECT_NE(msg, "");
        bool got = true;
        Get(name, 0, 2, &msg, &got);
        EXPECT_FALSE(got);
        // Only failure is required here, not a particular code. The message is released in each
        // round because the next call reuses the pointer.
        EXPECT_NE(QVAdmin_RemoveFSConfig(const_cast<char *>(name), 2, &m), 0);
        Take(m);
    }
    EXPECT_EQ(ReadWholeFile(Tree().root + "/qvout.cfg"), Sound());
    // The -A makes ls list names that start with a dot too, so a file stored for ".qvfs1" would be
    // counted.
    EXPECT_EQ(RunShell("ls -A '" + Tree().root + "/config' | wc -l | grep -qx 0"), 0) << "nothing was written";
}

// Form 1 is the response document, which the configuration schema accepts.
TEST_F(QvaConfig, TheResponseDocumentValidates)
{
    std::string msg;
    // This has to be stored first: the renamed group is an error only in comparison with the file
    // in force.
    ASSERT_EQ(Put("qvfs1", Sound(), 2, &msg), 0) << msg;
    // Sound on its own, but against the file in force a group was renamed.
    std::string renamed = Sound();
    // The 20 is the length of "[StripeGroup qvdata]", and the new header is just as long, so
    // nothing else in the text moves.
    renamed.replace(renamed.find("[StripeGroup qvdata]"), 20, "[StripeGroup qvdat2]");
    EXPECT_EQ(Validate("qvfs1", renamed, 1, &msg), -1);
    EXPECT_NE(msg.find("<response>"), std::string::npos) << msg;
    EXPECT_NE(msg.find("<error"), std::string::npos) << msg;
    // The skip comes after the checks that need no tool, so those run on machines without xmllint
    // too.
    if (!HaveTool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    std::string out;
    EXPECT_EQ(Xmllint(msg, &out), 0) << out << msg;
}

TEST_F(QvaConfig, TemplatesInEachForm)
{
    struct {
        int msgfmt;
        const char *starts;
    } cases[] = {{1, "<configDoc"}, {2, "<configDoc"}, {3, "<plist"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.msgfmt);
        char *m = nullptr;
        // The text is taken in a statement of its own, so that the call has set the message
        // pointer before the next line reads it.
        std::string text = Take(QVAdmin_GetFSTemplate(const_cast<char *>("qvfs1"), c.msgfmt, &m));
        std::string msg = Take(m);
        EXPECT_NE(text.find(c.starts), std::string::npos) << text.substr(0, 300);
        EXPECT_NE(text.find("MetaFiles"), std::string::npos);
        // The messages are the response document whatever the form.
        EXPECT_NE(msg.find("<response>"), std::string::npos) << msg;
        std::string out;
        // Only form 1 is held against the schema; for form 2 the test asks no more than the same
        // opening tag. A missing tool drops just this check, without a skip, so that the other
        // forms are still tried.
        if (c.msgfmt == 1 && HaveTool("xmllint")) {
            EXPECT_EQ(Xmllint(text, &out), 0) << out;
        }
        if (c.msgfmt == 3 && HaveTool("python3")) {
            EXPECT_EQ(Plistlib(text, &out), 0) << out << text.substr(0, 400);
        }
    }
    char *m = reinterpret_cast<char *>(1);
    EXPECT_EQ(QVAdmin_GetFSTemplate(nullptr, 1, &m), nullptr);
    EXPECT_EQ(m, nullptr);
}

// Before the first QVAdmin_Init of a process no configuration call does
// anything. A process of its own, since other tests have set the library up.
TEST(QvaConfigNotReady, EveryCallFailsBeforeTheFirstInit)
{
    // In this style the child starts the test program afresh and runs only this test, so it
    // inherits no library state from the tests before. The lines ahead of the exit check run in
    // the child again, which therefore writes its file too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Tree().Write(Tree().Config("qvfs3.cfg"), Sound());
    // The text to store differs from the file by its Quotas line, so a Put that wrote anything
    // would show in the comparison. The exit status is 0 only if every call failed as expected.
    // The missing message pointer still gives -22, so that check comes before the one for
    // readiness.
    EXPECT_EXIT(
        {
            std::string text = Sound("Quotas Yes\n");
            char *m = reinterpret_cast<char *>(1);
            char fs[] = "qvfs3";
            bool ok = QVAdmin_GetFSConfig(fs, 0, 2, &m) == nullptr && m == nullptr &&
                      QVAdmin_GetFSTemplate(fs, 1, &m) == nullptr &&
                      QVAdmin_PutFSConfig(fs, text.data(), 2, &m) == -1 &&
                      QVAdmin_ValidateFSConfig(fs, text.data(), 2, &m) == -1 &&
                      QVAdmin_RemoveFSConfig(fs, 2, &m) == -1 && m == nullptr &&
                      QVAdmin_PutFSConfig(fs, text.data(), 2, nullptr) == -22;
            exit(ok && ReadWholeFile(Tree().Config("qvfs3.cfg")) == Sound() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadWholeFile(Tree().Config("qvfs3.cfg")), Sound());
    // This test has no fixture to tidy up after it, so it removes its file from the tree itself.
    unlink(Tree().Config("qvfs3.cfg").c_str());
}

}  // namespace
}  // namespace qvatest
