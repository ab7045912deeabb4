// Entry points over a scratch install tree: storing with backups, lookups,
// names that may not become paths, validation against the file in force,
// removal and atomic replacement.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include "asciitest.h"
#include "xmltest.h"
#include "../libutil/fake_env.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

namespace {

using namespace cfgtest;

// Builds a small configuration that passes validation. The extra text lands after the three global
// settings and before the first section header, so it is read as more globals: a caller can add a
// harmless setting or repeat FsBlockSize with a bad value without touching the sections.
std::string Sound(const char *extra = "")
{
    return std::string("FsBlockSize 4K\nJournalSize 64M\nGlobalSuperUser Yes\n") + extra +
           "[DiskType qvtype1]\nSectors 33554432\n[Disk qvdisk0]\nType qvtype1\n[Disk qvdisk1]\nType qvtype1\n"
           "[StripeGroup qvmeta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nNode qvdisk0 0\n"
           "[StripeGroup qvdata]\nNode qvdisk1 0\n";
}

// Lists the backups kept for one file system. A history directory that does not exist gives an
// empty list, the same as one with nothing in it, so an empty result also covers a file system
// that was never backed up.
std::vector<std::string> History(const char *fsname)
{
    std::vector<std::string> out;
    std::string dir = Root() + "/data/" + fsname + "/config_history";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives no useful order, and callers compare h[0] and h[1] by position. A plain name
    // sorts before the same name with "-1" appended, and "qvfs1.cfg." sorts before "qvfs1.cfgx."
    // because '.' is lower than 'x'.
    std::sort(out.begin(), out.end());
    return out;
}

class CfgEntry : public ::testing::Test {
protected:
    FakeEnv env;
    void SetUp() override
    {
        // The install roots are read once per process, through the seam.
        FakeEnv::vars["ZRFSROOT"] = Root();
        ASSERT_EQ(initialize_roots(), 0);
        // Makes sure the library took the scratch tree as its root before a test stores or removes
        // anything. A fatal failure in SetUp keeps the test body from running.
        ASSERT_EQ(std::string(GetZrfsConfigDir()), Root() + "/config");
        // The stars stand outside the single quotes so that the shell expands them while the root
        // itself stays quoted. The data and config directories survive; only their contents go,
        // and -f keeps an already empty tree from counting as an error.
        std::string cmd = "rm -rf '" + Root() + "/data/'* '" + Root() + "/config/'*";
        ASSERT_EQ(system(cmd.c_str()), 0);
        // No test moves this clock, so all stores within one test fall into the same second and
        // their backup names compete.
        FakeEnv::set_time(1700000000);
    }
    std::string CfgPath(const char *fsname) { return Root() + "/config/" + fsname + ".cfg"; }
};

TEST_F(CfgEntry, StoreKeepsEachOldFileInTheHistory)
{
    Handle c;
    ASSERT_EQ(put_config_buffer(c.h, 6, "qvfs1", Sound().c_str()), 0) << Show(c.Messages());
    EXPECT_EQ(Slurp(CfgPath("qvfs1")), Sound());
    // The first store had no older file to keep, so there must be no backup yet.
    EXPECT_TRUE(History("qvfs1").empty());
    // Two more in the same second: neither backup overwrites the other.
    for (const char *extra : {"Quotas Yes\n", "Quotas No\n"}) {
        Handle n;
        ASSERT_EQ(put_config_buffer(n.h, 6, "qvfs1", Sound(extra).c_str()), 0) << Show(n.Messages());
    }
    std::vector<std::string> h = History("qvfs1");
    // Fatal, because the checks that follow index both elements.
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1], h[0] + "-1");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(h[0].rfind("qvfs1.cfg.", 0), 0u);
    std::string dir = Root() + "/data/qvfs1/config_history/";
    // Each backup holds what its store replaced: the second store saved the plain text, the third
    // saved "Quotas Yes", and "Quotas No" is the file left in force.
    EXPECT_EQ(Slurp(dir + h[0]), Sound());
    EXPECT_EQ(Slurp(dir + h[1]), Sound("Quotas Yes\n"));
    EXPECT_EQ(Slurp(CfgPath("qvfs1")), Sound("Quotas No\n"));
    EXPECT_EQ(is_named_fs_configured("qvfs1"), 1);
    EXPECT_EQ(is_named_fs_configured("qvfs2"), 0);
}

TEST_F(CfgEntry, AConfigurationWithErrorsIsNeverStored)
{
    Handle c;
    EXPECT_EQ(put_config_buffer(c.h, 6, "qvfs1", "FsBlockSize 3000\n"), 1);
    struct stat st;
    // The refused text must leave no file at all, not even a partial one.
    EXPECT_NE(stat(CfgPath("qvfs1").c_str(), &st), 0);

    Handle good;   // a handle holds one configuration: a fresh one per call
    ASSERT_EQ(put_config_buffer(good.h, 6, "qvfs1", Sound().c_str()), 0);
    Handle quiet(6, 0, nullptr);    // no texts kept, errors still count
    EXPECT_EQ(put_config_buffer(quiet.h, 6, "qvfs1", Sound("FsBlockSize 3000\n").c_str()), 1);
    // A refused store also leaves the file already in force exactly as it was.
    EXPECT_EQ(Slurp(CfgPath("qvfs1")), Sound());
}

TEST_F(CfgEntry, NamesThatWouldLeaveTheDirectoryAreRefused)
{
    // Covers path separators, the two directory names, a leading dot, the empty name and control
    // characters. Each entry point that takes a name has to refuse these by itself, since any of
    // them may be called first.
    for (const char *name : {"../qvfs1", "qv/fs", ".", "..", ".qvhidden", "", "qv\nfs1", "qvfs1\x7f"}) {
        SCOPED_TRACE(name);
        Handle c;
        char *path = nullptr;
        EXPECT_EQ(get_config_path(c.h, name, &path), 22);
        EXPECT_EQ(put_config_buffer(c.h, 6, name, Sound().c_str()), 22);
        EXPECT_EQ(remove_named_config(c.h, 6, name), 22);
        EXPECT_EQ(backup_fsconfig(c.h, name, nullptr), 22);
        char dir[CFG_PATH_BUF];
        EXPECT_EQ(config_directory_setup(c.h, name, dir, sizeof dir), 22);
        // This call has three answers: 1 configured, 0 not configured, -1 for a refused name. A
        // caller that tests it as a plain truth value would take the refusal for a yes.
        EXPECT_EQ(is_named_fs_configured(name), -1);
    }
    EXPECT_EQ(fsname_ok("qvfs1:a.b-c_d"), 1);
    // One character over the limit: names may have 1 to 255.
    EXPECT_EQ(fsname_ok(std::string(256, 'q').c_str()), 0);
    EXPECT_EQ(fsname_ok("qv fs"), 0);
    EXPECT_EQ(fsname_ok(nullptr), 0);
}

TEST_F(CfgEntry, ValidationAgainstTheFileInForce)
{
    Handle fresh;
    // No file is in force yet, so the text is judged on its own.
    EXPECT_EQ(validate_config_buffer(fresh.h, 6, "qvfs1", nullptr, Sound().c_str()), 0) << Show(fresh.Messages());

    Handle store;
    ASSERT_EQ(put_config_buffer(store.h, 6, "qvfs1", Sound().c_str()), 0);
    Handle changed;
    std::string renamed = Sound();
    // Both headers are 20 characters long, so only the group's name changes and its node line
    // stays. If the header were not found, replace would throw instead of quietly testing an
    // unchanged text.
    renamed.replace(renamed.find("[StripeGroup qvdata]"), 20, "[StripeGroup qvdat2]");
    // The text is sound by itself; -1 reports a conflict with the stored file, while the bad name
    // further down gives 1. Groups count from 0, so qvdata, the second one, is index 1 in the
    // message.
    EXPECT_EQ(validate_config_buffer(changed.h, 6, "qvfs1", nullptr, renamed.c_str()), -1);
    EXPECT_EQ(changed.Messages(E), (Msgs{{E, "Stripe group name \"qvdata\" changed at index 1 - mkfs required"}}));
    EXPECT_TRUE(is_action_set(changed.h, ACTION_MKFS));

    Handle old_mode;
    config_handle_t current = nullptr;
    // This variant also hands back a handle for the file in force, and the required action is
    // recorded there instead of on the handle passed in. The caller owns that handle and releases
    // it with free_config.
    EXPECT_EQ(validate_config_buffer_old(old_mode.h, 6, "qvfs1", nullptr, renamed.c_str(), &current), -1);
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(is_action_set(current, ACTION_MKFS));
    free_config(current);

    Handle badname;
    EXPECT_EQ(validate_config_buffer(badname.h, 6, "qv fs", nullptr, Sound().c_str()), 1);
    EXPECT_EQ(badname.Messages(E).back().second,
              "fsname (qv fs) in config file " + std::string(badname->cfg_origfilename) +
                  " is not valid.\nLength must be 1-255, valid characters: -A-Za-z0-9_.:");
}

// In the old mode the file in force is the configuration being checked: a
// file that does not parse is reported, never passed as valid.
TEST_F(CfgEntry, OldModeFailsWhenTheFileInForceDoesNotParse)
{
    struct Row {
        const char *what;
        std::string text;
        int want;
    } rows[] = {
        {"syntax error", Sound("FsBlockSize Yes\n"), 1},
        {"validation error", Sound("FsBlockSize 3000\n"), 1},
        {"empty file", "", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Written directly, because put_config_buffer would refuse these texts.
        Spit(CfgPath("qvfs1"), r.text);
        Handle old_mode;
        config_handle_t current = nullptr;
        // The buffer passed in is sound in every row, so the failure can come only from the file
        // in force.
        EXPECT_EQ(validate_config_buffer_old(old_mode.h, 6, "qvfs1", nullptr, Sound().c_str(), &current), r.want);
        // The handle comes back even when the check fails, carrying the errors, so it still has to
        // be freed.
        ASSERT_NE(current, nullptr);
        EXPECT_GE(config_errors(current), 1);
        free_config(current);
        // Named by the caller instead of looked up: the same.
        Handle named;
        // The old handle has just been freed; without the reset, a call that set nothing would
        // lead to a second free.
        current = nullptr;
        EXPECT_EQ(validate_config_buffer_old(named.h, 6, "qvfs1", CfgPath("qvfs1").c_str(), Sound().c_str(), &current),
                  r.want);
        free_config(current);
    }
    // The new mode keeps comparing with nothing when the file in force is broken.
    Handle fresh;
    EXPECT_EQ(validate_config_buffer(fresh.h, 6, "qvfs1", nullptr, Sound().c_str()), 0) << Show(fresh.Messages());
}

TEST_F(CfgEntry, LookupsAndDuplicates)
{
    Handle c;
    char *path = nullptr;
    EXPECT_EQ(get_config_path(c.h, "qvfs1", &path), 2);
    Spit(CfgPath("qvfs1"), Sound());
    ASSERT_EQ(get_config_path(c.h, "qvfs1", &path), 0);
    EXPECT_EQ(std::string(path), CfgPath("qvfs1"));
    // The path and the texts returned by these lookups belong to the caller and are released with
    // cfg_free.
    cfg_free(path);
    char *text = nullptr;
    ASSERT_EQ(get_named_config_buffer(c.h, "qvfs1", &text), 0);
    EXPECT_EQ(std::string(text), Sound());
    cfg_free(text);
    uint64_t size;
    int err;
    // Works without a handle; the size it reports does not include the terminator.
    text = get_config("qvfs1", &size, &err);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(size, Sound().size());
    cfg_free(text);

    // An XML file beside the ASCII one: every lookup fails, naming both.
    Spit(Root() + "/config/qvfs1.cfgx", "<?xml version=\"1.0\"?>\n");
    // The exact comparison of messages would otherwise also see whatever the earlier failed lookup
    // left on this handle.
    c.ClearMessages();
    EXPECT_EQ(get_config_path(c.h, "qvfs1", &path), 17);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Duplicate configuration files found for file system qvfs1:\n\t" + Root() +
                                          "/config/qvfs1.cfgx\n\t" + CfgPath("qvfs1")}}));
}

TEST_F(CfgEntry, RemoveBacksUpFirst)
{
    Handle c;
    EXPECT_EQ(remove_named_config(c.h, 6, "qvfs1"), 2);
    Handle store, remove;
    ASSERT_EQ(put_config_buffer(store.h, 6, "qvfs1", Sound().c_str()), 0);
    ASSERT_EQ(remove_named_config(remove.h, 6, "qvfs1"), 0);
    struct stat st;
    EXPECT_NE(stat(CfgPath("qvfs1").c_str(), &st), 0);
    // The store found nothing to back up, so this single entry was made by the removal.
    ASSERT_EQ(History("qvfs1").size(), 1u);
}

TEST_F(CfgEntry, ReplacementIsAllOrNothing)
{
    Handle c;
    std::string src = Root() + "/config/source.cfg", dst = Root() + "/config/target.cfg";
    Spit(src, "new text\n");
    Spit(dst, "the only good copy\n");
    // An exclusive copy never touches an existing file.
    EXPECT_EQ(copy_config_file(c.h, src.c_str(), dst.c_str(), 1, 0600), EEXIST);
    EXPECT_EQ(Slurp(dst), "the only good copy\n");
    // A replacement that cannot be completed leaves the target as it was and
    // no temporary file behind.
    std::string dirtarget = Root() + "/config/adir";
    // A regular file cannot be renamed over a directory, which makes this a target whose
    // replacement has to fail.
    ASSERT_EQ(mkdir(dirtarget.c_str(), 0755), 0);
    EXPECT_NE(copy_config_file(c.h, src.c_str(), dirtarget.c_str(), 0, 0600), 0);
    struct stat st;
    ASSERT_EQ(stat(dirtarget.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(copy_config_file(c.h, src.c_str(), dst.c_str(), 0, 0640), 0);
    EXPECT_EQ(Slurp(dst), "new text\n");
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    // The mode passed to the copy decides the permissions of the replaced file.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // ls -A shows dot files without "." and "..", and grep fails when no line matches. The
    // pipeline takes grep's status, so a nonzero result from system means that nothing hidden was
    // left.
    std::string left = "ls -A '" + Root() + "/config' | grep -c '^\\.' > /dev/null";
    EXPECT_NE(system(left.c_str()), 0);   // no hidden temporary files
}

TEST_F(CfgEntry, UpdateRewritesThroughTheHandler)
{
    Handle c;
    ASSERT_EQ(put_config_buffer(c.h, 6, "qvfs1", Sound().c_str()), 0);
    Handle h;
    ASSERT_EQ(parse_config_file(h.h, 14, "qvfs1", CfgPath("qvfs1").c_str()), 0) << Show(h.Messages());
    setup_context(h.h, 0, nullptr, nullptr, 0, 1);
    // Changes only the parsed configuration in the handle; the file on disk follows when
    // update_config_file writes it out.
    ASSERT_EQ(update_disk_label(h.h, "qvdata", 0, "qvdisk9"), 0);
    ASSERT_EQ(update_config_file(h.h, "qvfs1"), 0);
    EXPECT_NE(Slurp(CfgPath("qvfs1")).find("Node qvdisk9 0"), std::string::npos);
    // The first store had nothing to keep, so the one backup is the file that the update replaced.
    EXPECT_EQ(History("qvfs1").size(), 1u);
}

TEST_F(CfgEntry, FormatsThatAreNotThere)
{
    Handle store, c;
    ASSERT_EQ(put_config_buffer(store.h, 6, "qvfs1", Sound().c_str()), 0);
    char *text = nullptr;
    // The ASCII format has no template; only the XML format has one.
    EXPECT_EQ(get_config_template_buffer(c.h, "qvfs1", "ASCII", &text), 22);
    EXPECT_EQ(get_config_template_buffer(c.h, "qvfs1", "QVNONE", &text), 22);
    // A missing output pointer gives -1, unlike the 22 for a format that has no template or is not
    // known.
    EXPECT_EQ(get_config_template_buffer(c.h, "qvfs1", nullptr, nullptr), -1);
    EXPECT_EQ(write_config_file_to_fd(c.h, "QVNONE", 1), -1);
}

}  // namespace

namespace {

using namespace cfgtest;

// With the XML format registered, conversion and templates work.
TEST_F(CfgEntry, ConversionAndTemplatesThroughTheXmlFormat)
{
    Handle store;
    ASSERT_EQ(put_config_buffer(store.h, 6, "qvfs1", Sound().c_str()), 0);
    Handle conv;
    char *text = nullptr;
    ASSERT_EQ(autoconvert_config(conv.h, "qvfs1", &text), 0) << Show(conv.Messages());
    std::string xml = Take(text);
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    EXPECT_NE(xml.find("name=\"qvfs1\""), std::string::npos);
    Handle check;
    // The ASCII original is still in force, so 0 also means that the conversion changed nothing
    // that would call for a new file system.
    EXPECT_EQ(validate_config_buffer(check.h, 6, "qvfs1", nullptr, xml.c_str()), 0) << Show(check.Messages());

    // The cast gives both elements the same type; a bare nullptr would keep the list's element
    // type from being deduced.
    for (const char *fmt : {"XML", (const char *)nullptr}) {
        SCOPED_TRACE(fmt != nullptr ? fmt : "any format");
        Handle t;
        ASSERT_EQ(get_config_template_buffer(t.h, "qvfs2", fmt, &text), 0) << Show(t.Messages());
        std::string tmpl = Take(text);
        // Checked, then written with its name and defaults in it.
        EXPECT_NE(tmpl.find("name=\"qvfs2\""), std::string::npos) << tmpl;
        EXPECT_NE(tmpl.find("<stripeGroup index=\"4\" name=\"RegularFiles\""), std::string::npos) << tmpl;
        EXPECT_NE(tmpl.find("<globalSuperUser>true</globalSuperUser>"), std::string::npos) << tmpl;
        Handle again;
        // The generated template has to pass validation as it stands, without being edited first.
        EXPECT_EQ(validate_config_buffer(again.h, 0, "qvfs2", nullptr, tmpl.c_str()), 0) << Show(again.Messages());
    }
}

TEST_F(CfgEntry, StoringXmlReplacesAnAsciiFile)
{
    Handle store;
    ASSERT_EQ(put_config_buffer(store.h, 6, "qvfs1", Sound().c_str()), 0);
    Handle conv;
    char *text = nullptr;
    ASSERT_EQ(autoconvert_config(conv.h, "qvfs1", &text), 0);
    std::string xml = Take(text);
    // A text on few lines is stored indented.
    std::string flat;
    // With all line breaks removed, any found in the stored file must have been put there by the
    // store.
    for (char ch : xml)
        if (ch != '\n')
            flat += ch;
    Handle put;
    ASSERT_EQ(put_config_buffer(put.h, 6, "qvfs1", flat.c_str()), 0) << Show(put.Messages());
    struct stat st;
    // The ASCII file has to go, since with both files present every lookup would fail as a
    // duplicate.
    EXPECT_NE(stat(CfgPath("qvfs1").c_str(), &st), 0);
    std::string stored = Slurp(Root() + "/config/qvfs1.cfgx");
    EXPECT_NE(stored.find("\n  <config "), std::string::npos) << stored;
    std::vector<std::string> h = History("qvfs1");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].rfind("qvfs1.cfg.", 0), 0u);

    // Storing again keeps the XML file's copy, under its own suffix.
    Handle put2;
    ASSERT_EQ(put_config_buffer(put2.h, 6, "qvfs1", stored.c_str()), 0) << Show(put2.Messages());
    h = History("qvfs1");
    ASSERT_EQ(h.size(), 2u);
    // The newer backup comes second because of the sort order of the two suffixes, not because of
    // its age.
    EXPECT_EQ(h[1].rfind("qvfs1.cfgx.", 0), 0u);

    Handle out;
    ASSERT_EQ(parse_config_file(out.h, 6, "qvfs1", (Root() + "/config/qvfs1.cfgx").c_str()), 0);
    // Lies outside the config directory, so it cannot be taken for a configuration. SetUp does not
    // clear this place, so O_TRUNC deals with a file left by an earlier run.
    std::string path = Root() + "/written.cfgx";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The descriptor stays open after the write and remains the caller's to close.
    EXPECT_EQ(write_config_file_to_fd(out.h, "XML", fd), 0);
    close(fd);
    EXPECT_EQ(Slurp(path), WriteXml(out));
}

}  // namespace
