// The mount command's flow: both calling forms, the file-system and
// mount-point arguments, the mount table and the duplicate check, the exit
// statuses, and the boot-time rule.
#include "tests/mount/mount_fixture.h"

namespace mounttest {
namespace {

std::string Subst(const std::string &s, const std::string &key, const std::string &value)
{
    std::string out = s;
    for (size_t at = 0; (at = out.find(key, at)) != std::string::npos; at += value.size())
        out.replace(at, key.size(), value);
    return out;
}

TEST_F(MountTest, CallingFormsAndNames)
{
    const std::string host31(31, 'h'), host32(32, 'h'), name255(255, 'n'), name256(256, 'n');
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *source;     // the file system mounted; null: no mount call
        std::string says;       // in the output, or empty
    } cases[] = {
        // Positional form: file system, mount point, options ("rw" without).
        {{"mount_zrfs", "qvfs1", "@MP"}, 0, "qvfs1", "Filesystem qvfs1 mounted on"},
        {{"mount_zrfs", "qvfs1"}, 22, nullptr, "Usage: mount_zrfs [-t zrfs] [-o options..] <filesystem> <local path>"},
        // Option form, under any other name; operands may come first, as the
        // system's mount program passes them.
        {{"mount.zrfs", "-o", "threads=20", "qvfs1", "@MP"}, 0, "qvfs1", ""},
        {{"/sbin/mount.zrfs", "qvfs1", "@MP", "-s", "-t", "zrfs", "-o", "ro"}, 0, "qvfs1", ""},
        {{"mount.zrfs", "qvfs1", "@MP", "further", "operands"}, 0, "qvfs1", ""},
        {{"mount.zrfs", "-t", "nfs", "qvfs1", "@MP"}, 22, nullptr, "Unknown filesystem type nfs"},
        {{"mount.zrfs", "-x", "qvfs1", "@MP"}, 22, nullptr, "Unknown option 'x'"},
        {{"mount.zrfs", "--help"}, 22, nullptr, "Usage: mount.zrfs"},
        {{"mount.zrfs", "qvfs1", "@MP", "-o"}, 22, nullptr, "Option '-o' needs a value"},
        {{"mount.zrfs", "-o", "rw", "qvfs1"}, 22, nullptr, "At least the file system name and the mount point"},
        // File-system argument: [host:]name, first word; nothing named is "default".
        {{"mount_zrfs", "qvhost1:qvfs1", "@MP"}, 0, "qvfs1", ""},
        {{"mount_zrfs", "qvhost1: qvfs1 more", "@MP"}, 0, "qvfs1", ""},
        {{"mount_zrfs", "qvhost1:", "@MP"}, 0, "default", ""},
        {{"mount_zrfs", "", "@MP"}, 0, "default", ""},
        {{"mount_zrfs", "::", "@MP"}, 0, "default", ""},
        {{"mount_zrfs", host31 + ":qvfs1", "@MP"}, 0, "qvfs1", ""},
        {{"mount_zrfs", host32 + ":qvfs1", "@MP"}, 22, nullptr, "Host name " + host32 + " too long"},
        // A path names the file system by its last component when it exists.
        {{"mount_zrfs", "@ROOT/mnt/qvfs1", "@MP"}, 0, "qvfs1", ""},
        {{"mount_zrfs", "/no/such/dir/qvfs1", "@MP"}, 0, "/no/such/dir/qvfs1", ""},
        {{"mount_zrfs", name255, "@MP"}, 0, name255.c_str(), ""},
        {{"mount_zrfs", name256, "@MP"}, 22, nullptr, "too long. Max is 255"},
        // Mount point: must exist; one trailing "/" goes; never cut.
        {{"mount_zrfs", "qvfs1", "@ROOT/mnt/none"}, 22, nullptr, "Can't stat mount point"},
        {{"mount_zrfs", "qvfs1", "@MP/"}, 0, "qvfs1", ""},
        {{"mount_zrfs", "qvfs1", "@LONGMP"}, 22, nullptr, "too long. Max is 255"},
    };
    // An existing mount point of 256 characters.
    std::string longmp = root + "/" + std::string(200, 'a');
    mkdir(longmp.c_str(), 0755);
    longmp += "/" + std::string(254 - longmp.size(), 'b');
    mkdir(longmp.c_str(), 0755);
    ASSERT_EQ(longmp.size(), 255u);
    longmp += "c";
    mkdir(longmp.c_str(), 0755);

    for (const char *name : {"default", "/no/such/dir/qvfs1"})
        pm.AddCctl(name, 0, 0);
    pm.AddCctl(name255, 0, 0);
    for (auto &c : cases) {
        std::vector<std::string> args;
        for (auto &a : c.args)
            args.push_back(a == "@MP" ? Mp() : a == "@MP/" ? Mp() + "/" : a == "@LONGMP" ? longmp : Subst(a, "@ROOT", root));
        SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
        Result r = Fresh(args);
        ExpectOutcome(r, c.status, c.says);
        if (c.source == nullptr) {
            EXPECT_TRUE(rec.calls.empty());
            EXPECT_EQ(ReadFile(Mtab()), "");
            continue;
        }
        const MountCall &m = Only();
        EXPECT_EQ(m.source, c.source);
        EXPECT_EQ(m.target, Mp());
        EXPECT_EQ(m.fstype, "zrfs");
        EXPECT_STREQ(m.rec.ma_fsname, c.source);
        EXPECT_EQ(std::string(m.rec.ma_mntpoint), Mp());
        std::string line = std::string(c.source) + " " + Mp() + " zrfs ";
        EXPECT_EQ(ReadFile(Mtab()).rfind(line, 0), 0u) << ReadFile(Mtab());
    }
}

TEST_F(MountTest, MountTableAndExitStatuses)
{
    struct Case {
        const char *name;
        std::string mtab;           // contents; "->target" makes it a link; "/" a directory; "-" absent /etc
        std::vector<std::string> flags;   // option-form flags before the operands
        std::string options;
        std::vector<int> answers;
        int status;
        bool mounted;               // mount(2) called
        const char *says;
        const char *mtab_after;     // the table's contents afterwards, or null
    } cases[] = {
        {"mounted and recorded", "", {}, "rw", {}, 0, true, "Filesystem qvfs1 mounted on", "qvfs1 @MP zrfs rw,sparse=yes 0 0\n"},
        {"no /etc/mtab to examine", "-", {}, "rw", {}, 1, false, "WARNING: Fstat failure for file /etc/mtab", nullptr},
        {"already listed", "qvfs1 /mnt/other zrfs rw 0 0\n", {}, "rw", {}, 17, false,
         "according to mtab, qvfs1 is already mounted on /mnt/other", "qvfs1 /mnt/other zrfs rw 0 0\n"},
        {"listed under another type", "qvfs1 /mnt/other nfs rw 0 0\n", {}, "rw", {}, 0, true, "mounted on",
         "qvfs1 /mnt/other nfs rw 0 0\nqvfs1 @MP zrfs rw,sparse=yes 0 0\n"},
        {"duplicate allowed in the consistency-check mode", "qvfs1 /mnt/other zrfs rw 0 0\n", {},
         "allowdupmount=yes", {}, 0, true, "mounted on",
         "qvfs1 /mnt/other zrfs rw 0 0\nqvfs1 @MP zrfs allowdupmount=yes,sparse=yes 0 0\n"},
        {"table can't be opened", "/", {}, "rw", {}, 17, false, "Can't open /etc/mtab", nullptr},
        {"table on the proc file system", "->/proc/self/mounts", {}, "allowdupmount=yes", {}, 0, true,
         "Filesystem qvfs1 mounted on", nullptr},
        {"entry can't be written", "->/dev/full", {}, "allowdupmount=yes", {}, 5,
         true, "WARNING: Can't add fs qvfs1 to /etc/mtab", nullptr},
        {"-n: no table, no message", "", {"-n"}, "rw", {}, 0, true, nullptr, ""},
        {"-f: no mount(2), table written", "", {"-f"}, "rw", {}, 0, false, "Filesystem qvfs1 mounted on",
         "qvfs1 @MP zrfs rw,sparse=yes 0 0\n"},
        {"version mismatch", "", {}, "rw", {EPERM}, 1, true, "Possible Client/FSM version mismatch", ""},
    };
    g_env["QVFS_CHECKED_BUILD"] = "1";
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec.calls.clear();
        rec.answers = c.answers;
        (void)!system(("rm -rf '" + root + "/etc'").c_str());
        if (c.mtab != "-") {
            mkdir((root + "/etc").c_str(), 0755);
            if (c.mtab == "/")
                mkdir(Mtab().c_str(), 0755);
            else if (c.mtab.rfind("->", 0) == 0)
                ASSERT_EQ(symlink(c.mtab.c_str() + 2, Mtab().c_str()), 0);
            else
                WriteFile(Mtab(), c.mtab);
        }
        std::vector<std::string> args = {"mount.zrfs"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"-o", c.options, "qvfs1", Mp()});
        Result r = Run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(rec.calls.size(), c.mounted ? 1u : 0u);
        if (c.says) {
            EXPECT_TRUE(r.Says(c.says)) << r.out << r.err;
        } else {
            EXPECT_EQ(r.out + r.err, "");
        }
        if (c.mtab_after) {
            EXPECT_EQ(ReadFile(Mtab()), Subst(c.mtab_after, "@MP", Mp()));
        }
    }
}

// A failure ends with 0 when the service manager mounts at boot: the parent
// is a mount program whose parent is process 1 while the local file systems
// are not yet active, or one started by "mountall" under process 1.
TEST_F(MountTest, BootTimeFailuresEndWithZero)
{
    const pid_t parent = getppid(), grand = 77;
    struct Case {
        const char *name;
        const char *parent_comm;    // null: no stat file
        pid_t parent_ppid;
        const char *grand_comm;     // null: none
        pid_t grand_ppid;
        const char *state;          // the service manager's answer
        bool boot;
        bool asked;                 // the service manager was asked
    } cases[] = {
        {"local file systems starting", "mount", 1, nullptr, 0, "SubState=start\n", true, true},
        {"local file systems active", "mount", 1, nullptr, 0, "SubState=active\n", false, true},
        {"state compared without case", "mount", 1, nullptr, 0, "SubState=ACTIVE", false, true},
        {"answer without a state", "mount", 1, nullptr, 0, "Failed to connect\n", false, true},
        {"started by mountall under init", "mount", grand, "mountall", 1, "", true, false},
        {"mountall not under init", "mount", grand, "mountall", 5, "", false, false},
        {"another grandparent", "mount", grand, "sshd", 1, "", false, false},
        {"parent is no mount program", "bash", 1, nullptr, 0, "SubState=start\n", false, false},
        {"no stat file", nullptr, 0, nullptr, 0, "SubState=start\n", false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        (void)!system(("rm -rf '" + root + "/proc/" + std::to_string(parent) + "' '" + root + "/proc/77'").c_str());
        if (c.parent_comm)
            SetProc(parent, c.parent_comm, c.parent_ppid);
        if (c.grand_comm)
            SetProc(grand, c.grand_comm, c.grand_ppid);
        rec.shell_output = c.state;
        for (const char *type : {"fg", "bg"}) {
            rec.answers = {EIO};
            Result r = FreshMount(std::string("mnt_type=") + type);
            EXPECT_EQ(r.status, c.boot ? 0 : (type[0] == 'f' ? 22 : 5)) << type;
            EXPECT_EQ(rec.forks, c.boot || type[0] == 'f' ? 0 : 1) << type;   // never backgrounded at boot
            bool asked = false;
            for (auto &cmd : rec.commands)
                asked |= cmd == "PATH=/bin:/usr/bin systemctl show local-fs.target -p SubState";
            EXPECT_EQ(asked, c.asked) << type;
        }
    }
    // A usage error is a failure like any other.
    SetProc(parent, "mount", 1);
    rec.shell_output = "SubState=start\n";
    EXPECT_EQ(Run({"mount_zrfs"}).status, 0);
}

}  // namespace
}  // namespace mounttest
