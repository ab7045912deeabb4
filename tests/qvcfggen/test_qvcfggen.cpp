// qvcfggen as a program over a scratch install tree: the file system it
// finds in the JSON, what it takes from the reference, the file it writes
// (judged by xmllint and read back through the configuration library), its
// messages and exit statuses, and a write that fails half way.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "libconfig/cfgentry.h"
#include "libconfig/cfgmodel.h"
#include "libconfig/cfgxml.h"
#include "tests/support/outside_tools.h"

namespace {

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns and another process reads it. An existing file is
// truncated first.
void Spit(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// One install tree for the program; the configuration directory is emptied
// before each test.
struct Tree {
    std::string root;
    Tree()
    {
        // mkdtemp writes the chosen suffix over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/qvcfggentest.XXXXXX";
        root = mkdtemp(tmpl);
        // Shells started by system() inherit the environment, so this has to be set before the
        // first run for the program to work inside the scratch tree.
        setenv("ZRFSROOT", root.c_str(), 1);
        mkdir((root + "/config").c_str(), 0755);
        // Inputs live outside config, so ConfigFiles() sees only what a run or a test put there on
        // purpose.
        mkdir((root + "/in").c_str(), 0755);
    }
    // The negation and cast discard the result of system() without a compiler warning; a failed
    // clean-up does not fail a test.
    ~Tree() { (void)!system(("rm -rf '" + root + "'").c_str()); }
};
// The tree is made at the first call and removed when the process exits normally. All tests share
// it, so SetUp() has to clear what the previous test left in config.
Tree &T()
{
    static Tree t;
    return t;
}

// CommandLineAndInputErrors compares this text byte for byte with the program's standard error, so
// spacing and line ends count.
const char kUsage[] = "usage\n"
                      "      qvcfggen -f json_file -r refconfig -p refpath -n fsname -d\n"
                      "                -h              # display usage\n"
                      "                -f json_file    # json file to load\n"
                      "                -r refconfig    # refconfig fs name\n"
                      "                -p refpath      # refconfig file path\n"
                      "                -n fsname       # new file system name\n"
                      "                -d              # turn on debug mode\n";

// The values differ from those in kJson on purpose: maxLogs 4 becomes 5 and fileLocks false
// becomes true, so an update can be seen. Group qvdata has three disks while the JSON names two,
// which shows what happens to the disk left over.
const char kXmlReference[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<configDoc xmlns="http://www.quelvorn.example/qvfs" version="1.0">
  <config configVersion="1.0" name="qvref" fsBlockSize="4096" journalSize="67108864">
    <globals>
      <fileLocks>false</fileLocks>
      <maxLogs>4</maxLogs>
    </globals>
    <diskTypes>
      <diskType typeName="qvtype1" sectors="33554432"/>
    </diskTypes>
    <stripeGroups>
      <stripeGroup index="0" name="qvmeta" metadata="true" journal="true">
        <disk diskLabel="qvr0" diskType="qvtype1" index="0"/>
      </stripeGroup>
      <stripeGroup index="1" name="qvdata" userdata="true">
        <disk diskLabel="qvr1" diskType="qvtype1" index="0"/>
        <disk diskLabel="qvr2" diskType="qvtype1" index="1"/>
        <disk diskLabel="qvr3" diskType="qvtype1" index="2"/>
      </stripeGroup>
    </stripeGroups>
  </config>
</configDoc>
)";

// Here qvdata has two disks, as many as kJson has labels, so no label of the reference remains in
// that group.
const char kAsciiReference[] = "FsBlockSize 4K\nJournalSize 64M\nGlobalSuperUser Yes\nMaxLogs 4\n"
                               "[DiskType qvtype1]\nSectors 33554432\n"
                               "[Disk qvr0]\nType qvtype1\n[Disk qvr1]\nType qvtype1\n[Disk qvr2]\nType qvtype1\n"
                               "[StripeGroup qvmeta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nNode qvr0 0\n"
                               "[StripeGroup qvdata]\nNode qvr1 0\nNode qvr2 1\n";

// The file system qvnew, behind a stand-by object of the same name, a few
// levels down.
const char kJson[] = R"({"site": {"clusters": [{"fileSystems": [
  {"name": "qvnew", "active": false, "maxLogs": 7},
  {"name": "qvnew", "active": true, "fileLocks": true, "maxLogs": 5, "quotaHistoryDays": 5.0,
   "zrRootDir": "/mnt/qvfs1", "auxiliary": {"ignored": 1}, "note": null,
   "stripeGroups": [{"sgName": "qvdata", "sgDisks": ["qvn1", "qvn2"]}]}]}]}})";

// A status of -1 stands for a run that did not end by exiting, such as one killed by a signal; it
// equals no status the tests expect.
struct Result {
    int status = -1;
    std::string out, err;
};

// Makes one shell word of any text. A single quote closes the quoting, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'. A line feed inside the quotes reaches the program
// unchanged, which the case of a name with a line feed needs.
std::string Quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class CfgGen : public ::testing::Test {
protected:
    // Paths of the reference and the JSON file. Standard() reads them when it is called, so a test
    // changes its input by assigning a new path first.
    std::string ref, json;
    void SetUp() override
    {
        // The patterns stand outside the quotes so that the shell expands them. The second one
        // takes hidden files but not "." and "..", and rm -f succeeds even when nothing matches.
        ASSERT_EQ(system(("rm -rf '" + T().root + "/config/'* '" + T().root + "/config/'.[!.]*").c_str()), 0);
        ref = In("qvref.cfgx", kXmlReference);
        json = In("fs.json", kJson);
    }
    std::string In(const std::string &name, const std::string &text)
    {
        std::string p = T().root + "/in/" + name;
        Spit(p, text);
        return p;
    }
    std::string Cfg(const std::string &name) { return T().root + "/config/" + name; }
    // Runs the program with args; prefix: shell commands before it.
    Result Gen(const std::vector<std::string> &args, const std::string &prefix = "")
    {
        // Both capture files lie beside config, not in it, and each run overwrites them.
        std::string out = T().root + "/stdout", err = T().root + "/stderr";
        // With exec the program replaces the shell, so system() reports the program's own end.
        // Limits and ignored signals set by the prefix survive the exec. The prefix is shell code
        // and is therefore not quoted.
        std::string cmd = prefix + " exec " + Quote(QVCFGGEN_PROGRAM);
        for (auto &a : args)
            cmd += " " + Quote(a);
        cmd += " >" + Quote(out) + " 2>" + Quote(err);
        int st = system(cmd.c_str());
        Result r;
        // system() returns a wait status, not an exit code; the code is valid only when WIFEXITED
        // holds.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = ReadWholeFile(out);
        r.err = ReadWholeFile(err);
        return r;
    }
    Result Standard(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"-f", json, "-r", "qvref", "-p", ref, "-n", "qvnew"};
        // Extra options go after the required ones, so a caller can add a switch such as -d
        // without repeating the rest.
        args.insert(args.end(), extra.begin(), extra.end());
        return Gen(args);
    }
    // Everything in the configuration directory.
    std::vector<std::string> ConfigFiles()
    {
        std::vector<std::string> names;
        if (DIR *d = opendir((T().root + "/config").c_str())) {
            // Only "." and ".." are dropped, so a hidden temporary file would show up in the list.
            // A directory that cannot be opened gives an empty list.
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        // readdir returns names in no fixed order; sorting makes the comparison with an expected
        // list stable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A configuration file read back through the library: 0 when it parses and
// validates; what it says in *h.
struct ReadBack {
    // Owned by this object and freed in the destructor, so strings reached through it must be used
    // while the object lives.
    config_handle_t h = nullptr;
    int rc = -1;
    ReadBack(const char *fsname, const std::string &path)
    {
        // A constructor cannot use the ASSERT macros, which return from the function, so a failure
        // here is recorded and the test goes on to check rc.
        EXPECT_EQ(init_config(&h, 3), 0);
        rc = parse_config_file(h, 14, fsname, path.c_str());
    }
    ~ReadBack() { free_config(h); }
    std::string Messages()
    {
        // Starting from null makes a call that sets nothing yield an empty string, and free()
        // accepts null.
        char *m = nullptr;
        emit_message_buffer(h, &m, CFG_MSGFMT_TEXT);
        std::string s = m ? m : "";
        free(m);
        return s;
    }
    // "group:label,label;" for every stripe group.
    std::string Labels()
    {
        // Groups and disks come in list order and each item keeps its separator, so a group qvmeta
        // with the single disk qvr0 gives "qvmeta:qvr0,;".
        std::string s;
        cfg_stripegroup *sg;
        TAILQ_FOREACH(sg, &h->cfg_stripegroups, sg_link) {
            s += std::string(sg->sg_name.value) + ":";
            cfg_disk *d;
            TAILQ_FOREACH(d, &sg->sg_disks, dk_link)
                s += std::string(d->dk_label.value) + ",";
            s += ";";
        }
        return s;
    }
};

TEST_F(CfgGen, WritesTheNamedFileSystemFromTheReference)
{
    Result r = Standard({"-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string path = Cfg("qvnew.cfgx");
    EXPECT_NE(r.out.find("Successfully generated configuration file " + path + ".\n"), std::string::npos) << r.out;
    EXPECT_EQ(ConfigFiles(), std::vector<std::string>{"qvnew.cfgx"}) << "no temporary file is left";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits:
    // only the owner may read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The search and the generation, as the debug lines tell them.
    const char *lines[] = {
        "root is type object in ",
        "There are 1 elements in object root\n",
        "There are 1 elements in array clusters\n",
        "There are 1 elements in object array clusters index 0\n",
        "Process file systems array in object array clusters index 0\n",
        "Check file system name qvnew\nFound object for file system qvnew\nSkipping filesystem object for standby."
        "Check file system name qvnew\nFound object for file system qvnew\n",
        "Changing fsname in config from qvref to qvnew\n",
        "Updated global fileLocks -> true\n",
        "Updated global maxLogs -> 5\n",
        "Updated global quotaHistoryDays -> 5.000000\n",
        "Updated global zrRootDir -> /mnt/qvfs1\n",
        "Updated global auxiliary -> \n",
        "Updated global note -> \n",
        "Processing disk list for stripe group qvdata (index 0)\n",
        "Updating label for disk qvn1, index 0\nUpdating label for disk qvn2, index 1\n",
        "Successfully completed processing fs qvnew.\n",
    };
    // Each search starts where the previous text was found, so the texts must appear in the listed
    // order. A missing one leaves the position alone, and the later ones are still checked.
    size_t at = 0;
    for (const char *l : lines) {
        size_t found = r.out.find(l, at);
        EXPECT_NE(found, std::string::npos) << "after " << at << ": " << l << "\n" << r.out;
        if (found != std::string::npos)
            at = found;
    }

    ReadBack b("qvnew", path);
    ASSERT_EQ(b.rc, 0) << b.Messages();
    EXPECT_STREQ(b.h->cfg_globals.gl_FsName.value, "qvnew");
    EXPECT_EQ(b.h->cfg_globals.gl_Brls.value, 1u);
    EXPECT_EQ(b.h->cfg_globals.gl_MaxLogs.value, 5u);
    // The JSON gives 5.0 and the debug line prints 5.000000, yet the setting must read back as the
    // whole number 5.
    EXPECT_EQ(b.h->cfg_globals.gl_QuotaHistoryDays.value, 5u);
    EXPECT_STREQ(b.h->cfg_globals.gl_ZrRootDir.value, "/mnt/qvfs1");
    // Labels are replaced by position: qvn1 and qvn2 take the places of qvr1 and qvr2. The third
    // disk keeps qvr3, and qvmeta, which the JSON does not mention, is unchanged.
    EXPECT_EQ(b.Labels(), "qvmeta:qvr0,;qvdata:qvn1,qvn2,qvr3,;");

    // GTEST_SKIP returns from the test, so the schema check stands last; everything above has
    // already been judged.
    if (!HaveTool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    std::string schema = T().root + "/in/qvfs-config.xsd";
    // The explicit length leaves out the last byte that CfgXMLSchemaSize counts.
    Spit(schema, std::string(CfgXMLSchema, CfgXMLSchemaSize - 1));
    EXPECT_EQ(system(("xmllint --noout --nonet --schema " + Quote(schema) + " " + Quote(path) + " >/dev/null 2>&1")
                         .c_str()),
              0);
}

TEST_F(CfgGen, LongOptionsWorkLikeShortOnes)
{
    Result r = Gen({"--file", json, "--refconfig", "qvref", "--refpath", ref, "--fsname", "qvnew", "--debug"});
    ASSERT_EQ(r.status, 0) << r.err;
    // This debug line shows that --debug was taken and that the JSON given by --file was applied.
    EXPECT_NE(r.out.find("Updated global maxLogs -> 5\n"), std::string::npos);
    ReadBack b("qvnew", Cfg("qvnew.cfgx"));
    EXPECT_EQ(b.rc, 0) << b.Messages();
}

// The reference in the ASCII format gives an ASCII file where the library
// looks for one, which reads back.
TEST_F(CfgGen, AnAsciiReferenceIsWrittenInItsOwnFormat)
{
    // The new path is enough to switch the format of the whole run, since Standard() passes ref
    // on.
    ref = In("qvref.cfg", kAsciiReference);
    Result r = Standard();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ConfigFiles(), std::vector<std::string>{"qvnew.cfg"});
    EXPECT_EQ(ReadWholeFile(Cfg("qvnew.cfg")).find("<?xml"), std::string::npos);
    ReadBack b("qvnew", Cfg("qvnew.cfg"));
    ASSERT_EQ(b.rc, 0) << b.Messages();
    EXPECT_EQ(b.h->cfg_globals.gl_MaxLogs.value, 5u);
    EXPECT_EQ(b.Labels(), "qvmeta:qvr0,;qvdata:qvn1,qvn2,;");
}

// Only the first list of file systems is searched; a stand-by object is
// passed over; labels must name disks the reference has.
TEST_F(CfgGen, WhatTheSearchAndTheLabelsDoNotFind)
{
    struct {
        // err is a printf format: %s receives the path of the JSON file. Messages without it
        // ignore the extra argument.
        const char *what, *json, *err;
    } cases[] = {
        {"name in a later list",
         R"({"a": {"fileSystems": [{"name": "qvother"}]}, "b": {"fileSystems": [{"name": "qvnew"}]}})",
         "No file system section found with name qvnew in %s.\n"},
        {"only a stand-by object", R"([{"fileSystems": [{"name": "qvnew", "active": false}]}])",
         "No file system section found with name qvnew in %s.\n"},
        {"no list at all", R"({"name": "qvnew"})", "No file system section found with name qvnew in %s.\n"},
        {"a fourth label", R"({"fileSystems": [{"name": "qvnew", "stripeGroups": [
             {"sgName": "qvdata", "sgDisks": ["qvn1", "qvn2", "qvn3", "qvn4"]}]}]})",
         "Update disk label failed for sg qvdata, disk qvn4 disk index 3\n"},
        {"no such group", R"({"fileSystems": [{"name": "qvnew", "stripeGroups": [
             {"sgName": "qvnone", "sgDisks": ["qvn1"]}]}]})",
         "Update disk label failed for sg qvnone, disk qvn1 disk index 0\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        json = In("case.json", c.json);
        Result r = Standard();
        EXPECT_EQ(r.status, 1);
        char want[512];
        snprintf(want, sizeof want, c.err, json.c_str());
        // Standard error must hold this message and nothing else.
        EXPECT_EQ(r.err, want);
        // Holds for the fourth label too: three labels fit the three disks of qvdata, the one at
        // index 3 fails, and no partly renamed file may appear.
        EXPECT_TRUE(ConfigFiles().empty());
    }
}

TEST_F(CfgGen, CommandLineAndInputErrors)
{
    // As a std::string it can be joined to the literals in the table with +.
    const std::string usage = kUsage;
    std::string missing = T().root + "/in/missing.json";
    struct {
        // Besides naming the case in the trace, this text selects special handling in the loop for
        // "a setting of 256 characters" and "unknown option"; renaming either means changing the
        // loop as well.
        const char *what;
        // The arguments J and R stand for the JSON and reference paths and are replaced in the
        // loop. The cases with a bad name pass x and y, which the test does not create, and expect
        // only the complaint about the name, so that check has to come before the files are
        // opened.
        std::vector<std::string> args;  // empty: the standard command line
        const char *json;               // null: the standard JSON
        // The bad global value expects 0: the message is printed, but the file is still made.
        int status;
        std::string err;                // exact, or a prefix when prefix is set
        bool prefix = false;
    } cases[] = {
        {"help", {"-h"}, nullptr, 0, usage},
        {"long help", {"--help"}, nullptr, 0, usage},
        {"no options", {"-d"}, nullptr, 1, "Json_file is required.\n" + usage},
        {"no reference name", {"-f", "x"}, nullptr, 1, "Refconfig is required.\n" + usage},
        {"no reference path", {"-f", "x", "-r", "qvref"}, nullptr, 1, "Refpath is required.\n" + usage},
        {"no new name", {"-f", "x", "-r", "qvref", "-p", "y"}, nullptr, 1, "Fsname is required.\n" + usage},
        {"unknown option", {"-x"}, nullptr, 1, usage, false},
        {"no JSON file", {"-f", missing, "-r", "qvref", "-p", "y", "-n", "qvnew"}, nullptr, 1,
         "path: No such file or directory\n" + usage},
        {"JSON that does not parse", {}, "{\"fileSystems\": [", 1, "error file ", true},
        {"a scalar root", {}, "5", 1, "Root object is neither object nor array.\n"},
        {"a group without a name", {}, R"({"fileSystems": [{"name": "qvnew", "stripeGroups": [{"sgDisks": []}]}]})",
         1, "Can't find stripegroup name for sg 0\n"},
        {"a label that is no text", {},
         R"({"fileSystems": [{"name": "qvnew", "stripeGroups": [{"sgName": "qvdata", "sgDisks": ["qvn1", 7]}]}]})", 1,
         "Invalid disk label array entryin sg qvdata disk index 1\n"},
        {"a setting with a line feed", {}, R"({"fileSystems": [{"name": "qvnew", "zrRootDir": "/mnt\nMaxLogs 9"}]})",
         1, "Setting zrRootDir holds a control character.\n"},
        {"a label with a line feed", {},
         R"({"fileSystems": [{"name": "qvnew", "stripeGroups": [{"sgName": "qvdata", "sgDisks": ["qv\nn1"]}]}]})", 1,
         "Disk label in sg qvdata disk index 0 holds a control character.\n"},
        {"a setting of 256 characters", {},
         nullptr, 1, "Setting zrRootDir is longer than 255 characters.\n"},
        {"a bad global value", {}, R"({"fileSystems": [{"name": "qvnew", "allocationStrategy": "sideways"}]})", 0,
         "Update global message(s): error: Bad allocation strategy\n"},
        {"a name with a slash", {"-f", "x", "-r", "qvref", "-p", "y", "-n", "../qvx"}, nullptr, 1,
         "Invalid file system name '../qvx'.\n"},
        {"a hidden name", {"-f", "x", "-r", "qvref", "-p", "y", "-n", ".qvx"}, nullptr, 1,
         "Invalid file system name '.qvx'.\n"},
        {"a name with a line feed", {"-f", "x", "-r", "qvref", "-p", "y", "-n", "qv\nx"}, nullptr, 1,
         "Invalid file system name 'qv\nx'.\n"},
        {"no reference file", {"-f", "J", "-r", "qvref", "-p", missing, "-n", "qvnew"}, nullptr, 1,
         "parse_config file " + missing + " -- error: Unable to open " + missing +
             ": No such file or directoryparse_config_file failed\n"},
        {"another reference name", {"-f", "J", "-r", "qvwrong", "-p", "R", "-n", "qvnew"}, nullptr, 1,
         "parse_config file R -- error: File system name mismatch, expect qvwrong found qvref.parse_config_file "
         "failed\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Built at run time: a slash and 255 letters make 256 characters, one more than the limit.
        if (std::string(c.what) == "a setting of 256 characters")
            json = In("case.json", R"({"fileSystems": [{"name": "qvnew", "zrRootDir": "/)" + std::string(255, 'm') +
                                       "\"}]}");
        else
            json = In("case.json", c.json ? c.json : kJson);
        std::vector<std::string> args = c.args;
        for (auto &a : args)
            a = a == "J" ? json : a == "R" ? ref : a;
        Result r = args.empty() ? Standard() : Gen(args);
        std::string err = c.err;
        // rfind at position 0 tests for a leading text. "parse_config file " has 18 characters, so
        // index 18 is the letter R, which gives way to the real path.
        if (err.rfind("parse_config file R ", 0) == 0)
            err.replace(18, 1, ref);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.prefix) {
            EXPECT_EQ(r.err.substr(0, err.size()), err) << r.err;
        } else if (std::string(c.what) == "unknown option") {
            // After the option scanner's own complaint.
            ASSERT_GE(r.err.size(), err.size());
            // The complaint ahead of the usage text is not compared, only the tail. The size check
            // above keeps the unsigned subtraction from wrapping round.
            EXPECT_EQ(r.err.substr(r.err.size() - err.size()), err) << r.err;
        } else {
            EXPECT_EQ(r.err, err);
        }
        // The help cases exit with 0 but have their own arguments and write nothing, so status
        // alone does not decide. A file is expected only for status 0 with the standard command
        // line.
        EXPECT_EQ(ConfigFiles().empty(), c.status != 0 || !c.args.empty()) << "a file only when one was made";
        // SetUp() runs once for the whole table, so a file made by one case has to go before the
        // next case is judged.
        ASSERT_EQ(system(("rm -f '" + T().root + "/config/'*").c_str()), 0);
    }
}

// A write that fails half way (the file-size limit here) leaves the file in
// force as it was, and nothing beside it.
TEST_F(CfgGen, AFailedWriteLeavesTheOldFile)
{
    // Unlike anything the program generates, so the comparison at the end shows whether the file
    // was touched.
    const std::string old = "<!-- the configuration in force -->\n";
    Spit(Cfg("qvnew.cfgx"), old);
    // The limit counts 512-byte blocks: the new file is several times larger.
    Result r = Standard({"-d"});
    // The same input succeeds over an existing file when there is no limit, so the later failure
    // can be put down to the limit.
    ASSERT_EQ(r.status, 0) << r.err;
    // The successful run has replaced the file; the old content must be back before the limited
    // run.
    Spit(Cfg("qvnew.cfgx"), old);
    // Ignoring XFSZ turns an oversized write into an error the program can report, where the
    // signal would otherwise kill it. Two blocks of 512 bytes allow 1024 bytes. The limit covers
    // the redirected output as well, and without -d there is less of that.
    r = Gen({"-f", json, "-r", "qvref", "-p", ref, "-n", "qvnew"}, "trap '' XFSZ; ulimit -f 2;");
    // A run killed by the signal would give -1 here, so 1 also shows that the program handled the
    // error itself.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(Cfg("qvnew.cfgx") + ": "), std::string::npos) << r.err;
    EXPECT_EQ(ReadWholeFile(Cfg("qvnew.cfgx")), old);
    // Hidden names are listed too, so a temporary file left behind under any name fails this
    // check.
    EXPECT_EQ(ConfigFiles(), std::vector<std::string>{"qvnew.cfgx"});
    EXPECT_EQ(r.out.find("Successfully"), std::string::npos);
}

}  // namespace
