// mount(2) and what the command does with its failures: the retries of one
// foreground call, the refresh command, and the background mount with its
// period and retry count. Sleeps are recorded through the clock seam.
#include "tests/mount/mount_fixture.h"

namespace mounttest {
namespace {

// Sleeps are recorded in microseconds, so this is one second.
constexpr uint64_t SEC = 1000000;
// Compared as the complete shell command, including the timeout variable in front and the
// redirections that silence it. A change in any part of it must be repeated here.
const char *const kRefresh = "TIMEDWAIT_VALUE=300 /usr/zrfs/bin/zradmin -e 'disks refresh' >/dev/null 2>&1";

// Plays back a list of mount(2) results and checks how often the call is repeated, what happens
// between the tries and which status the command ends with.
TEST_F(MountTest, ForegroundRetries)
{
    // answers holds one errno per call, 0 for success, and an empty list mounts at once. ENODEV
    // gets five tries with a second between them, so four sleeps, but a single try with
    // diskproxy=client. EAGAIN gets five tries without sleeping. EBUSY is worth one refresh, and
    // just when it comes from the first call: after EAGAIN, or a second time, it ends the command.
    struct Case {
        const char *name;
        std::vector<int> answers;
        std::string options;
        int status;
        size_t calls;
        std::vector<uint64_t> sleeps;
        size_t refreshes;
        std::string says;
    } cases[] = {
        {"mounted at once", {}, "rw", 0, 1, {}, 0, ""},
        {"version mismatch", {EPERM}, "rw", 1, 1, {}, 0, "Possible Client/FSM version mismatch. Check installation."},
        {"64-bit inode numbers", {E2BIG}, "rw", 22, 1, {}, 0, "Server requires 64-bit Inode# capability."},
        {"already mounted", {EEXIST}, "rw", 22, 1, {}, 0, "File system already mounted.  Check /proc/mounts."},
        {"disks missing", {ENODEV, ENODEV, ENODEV, ENODEV, ENODEV}, "rw", 19, 5, {SEC, SEC, SEC, SEC}, 0,
         "Error mounting probably due to unavailable disks."},
        {"disks appear", {ENODEV, ENODEV, 0}, "rw", 0, 3, {SEC, SEC}, 0, ""},
        {"proxy servers missing", {ENODEV}, "diskproxy=client", 19, 1, {}, 0,
         "Error mounting possibly due to unavailable LAN servers."},
        {"try again", {EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN}, "rw", 22, 5, {}, 0, ""},
        {"try again, then mounted", {EAGAIN, 0}, "rw", 0, 2, {}, 0, ""},
        {"busy, refreshed", {EBUSY, 0}, "rw", 0, 2, {}, 1, ""},
        {"busy twice", {EBUSY, EBUSY}, "rw", 22, 2, {}, 1, ""},
        {"busy after the first attempt", {EAGAIN, EBUSY}, "rw", 22, 2, {}, 0, ""},
        {"busy, then disks missing, then busy", {EBUSY, ENODEV, EBUSY}, "rw", 22, 3, {SEC}, 1, ""},
        {"other failure", {EIO}, "rw", 22, 1, {}, 0, "Can't mount filesystem 'qvfs1':\tInput/output error\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec.answers = c.answers;
        Result r = FreshMount(c.options);
        ExpectOutcome(r, c.status, c.says);
        // An assertion that stops the test, because the comparison below reads the first recorded
        // call.
        ASSERT_EQ(rec.calls.size(), c.calls);
        EXPECT_EQ(rec.sleeps, c.sleeps);
        // Builds a list with the refresh command repeated as often as the row expects. With 0 the
        // list is empty, so any other command run by the mount would show up as well.
        EXPECT_EQ(rec.commands, std::vector<std::string>(c.refreshes, kRefresh));
        if (c.status != 0) {
            EXPECT_TRUE(r.Says("System log may contain additional details.\n"));
            EXPECT_EQ(ReadFile(Mtab()), "");
        }
        // Every attempt sends the same record.
        for (auto &m : rec.calls) {
            EXPECT_EQ(m.rec.ma_ndmons, 21);
            EXPECT_EQ(std::string(m.rec.ma_mntpoint), Mp());
            EXPECT_EQ(memcmp(&m.rec, &rec.calls[0].rec, sizeof m.rec), 0);
        }
        EXPECT_TRUE(rec.log.empty()) << "the foreground writes to the terminal";
    }
}

// mnt_type=bg: the parent ends with 5 once the child is started; the child
// (played by this process when the fork seam answers 0) detaches, sleeps one
// period, then tries until a try succeeds or the retry count is used up.
TEST_F(MountTest, BackgroundMount)
{
    // The fork columns select the role: a process number means parent, 0 with no errno means
    // child, and an errno means that the fork failed. calls includes the foreground attempt that
    // comes first. The period is timeout in tenths of a second cut to whole seconds: 100 gives 10,
    // 25 gives 2 and 5 gives 0. A failed try is followed by another sleep even when it was the
    // last. With ENODEV the sleeps are 4 in the foreground, 1 period, 4 in the child and 1 period,
    // which makes 10.
    struct Case {
        const char *name;
        pid_t fork_result;
        int fork_errno;
        std::vector<int> answers;
        std::string options;
        int status;
        size_t calls;
        std::vector<uint64_t> sleeps;
        bool recorded;          // the mount-table entry written
        std::string says;       // on the terminal (parent) or in the log (child)
    } cases[] = {
        {"parent", 4321, 0, {EIO}, "mnt_type=bg", 5, 1, {}, false, "Backgrounding mount, process 4321\n"},
        {"fork fails", 0, EAGAIN, {EIO}, "mnt_type=bg", EAGAIN, 1, {}, false, "Can't fork child for background mount"},
        {"mounted on the second try", 0, 0, {EIO, EIO, 0}, "mnt_type=bg,mnt_retry=3", 0, 3, {10 * SEC, 10 * SEC},
         true, "Filesystem qvfs1 mounted on"},
        {"period in whole seconds", 0, 0, {EIO, EIO, 0}, "mnt_type=bg,timeout=5", 0, 3, {0, 0}, true, ""},
        {"retry count 0: one try", 0, 0, {EIO, EIO, 0}, "mnt_type=bg,mnt_retry=0", 22, 2, {10 * SEC, 10 * SEC}, false,
         "Giving up on fs qvfs1"},
        {"retries used up", 0, 0, {EIO, EIO, EIO, 0}, "mnt_type=bg,mnt_retry=2,timeout=25", 22, 3,
         {2 * SEC, 2 * SEC, 2 * SEC}, false, "Giving up on fs qvfs1"},
        {"disks missing in the child", 0, 0, std::vector<int>(10, ENODEV), "mnt_type=bg,mnt_retry=1,timeout=10", 19, 10,
         std::vector<uint64_t>(10, SEC), false, "Giving up on fs qvfs1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec.fork_result = c.fork_result;
        rec.fork_errno = c.fork_errno;
        rec.answers = c.answers;
        Result r = FreshMount(c.options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(rec.forks, 1);
        EXPECT_EQ(rec.calls.size(), c.calls);
        EXPECT_EQ(rec.sleeps, c.sleeps);
        EXPECT_EQ(ReadFile(Mtab()).empty(), !c.recorded);
        // A failed fork also has fork_result 0, so the errno must be looked at too. Detaching and
        // opening and closing the log belong to the child alone.
        bool child = c.fork_result == 0 && c.fork_errno == 0;
        EXPECT_EQ(rec.detaches, child ? 1 : 0);
        EXPECT_EQ(rec.log_opens, child ? 1 : 0);
        EXPECT_EQ(rec.log_closes, child ? 1 : 0);
        // The foreground attempt's failure is on the terminal in every case.
        EXPECT_TRUE(r.err.find("Can't mount filesystem 'qvfs1':") != std::string::npos);
        std::string log;
        for (auto &[priority, text] : rec.log) {
            EXPECT_EQ(priority, LOG_DEBUG);
            // The brackets keep the borders between entries visible in the joined text, so the
            // checks below can tell three entries from one long one.
            log += "[" + text + "]";
        }
        if (!child) {
            EXPECT_TRUE(rec.log.empty());
            EXPECT_TRUE(r.Says(c.says)) << r.err;
            continue;
        }
        // The child writes only to the log; the program prefix, the text and
        // the system error are separate entries.
        if (!c.says.empty()) {
            EXPECT_NE(log.find(c.says), std::string::npos) << log;
        }
        if (c.status != 0) {
            // The reason in the log is the text of the exit status, not of the errno from
            // mount(2): an EIO ends as 22 and is logged with the text for 22.
            EXPECT_NE(log.find("[mount_zrfs: ][Giving up on fs qvfs1][\t" + std::string(strerror(c.status)) + "\n]"),
                      std::string::npos)
                << log;
        } else if (c.recorded) {
            EXPECT_NE(log.find("[mount_zrfs: ][Filesystem qvfs1 mounted on " + Mp() + "\n]"), std::string::npos)
                << log;
        }
    }
}

// Here the child's mount succeeds and what varies is the mount table. With -n neither table nor
// message is wanted, and a table that can't be written turns a successful mount into status 5 with
// a warning.
TEST_F(MountTest, BackgroundChildRecordsOrSkipsTheTable)
{
    struct Case {
        const char *name;
        std::vector<std::string> flags;
        const char *mtab;       // "->target" makes it a link
        std::string options;
        int status;
        const char *logged;     // null: nothing logged after the mount
    } cases[] = {
        {"-n: no table, no message", {"-n"}, "", "mnt_type=bg", 0, nullptr},
        {"table on the proc file system", {}, "->/proc/self/mounts", "mnt_type=bg,allowdupmount=yes", 0,
         "Filesystem qvfs1 mounted on"},
        {"entry can't be written", {}, "->/dev/full", "mnt_type=bg,allowdupmount=yes", 5,
         "WARNING: Can't add fs qvfs1 to /etc/mtab"},
    };
    // The rows with a linked table use allowdupmount=yes, which the options test sees refused when
    // this variable is not set.
    g_env["QVFS_CHECKED_BUILD"] = "1";
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The link from the row before must go first. Otherwise symlink fails on the existing
        // name, and WriteFile would write through the link into its target.
        unlink(Mtab().c_str());
        if (c.mtab[0] == '-') {
            // Skips the two characters of the arrow. Writing to /dev/full fails with a full
            // device, which gives the last row its error.
            ASSERT_EQ(symlink(c.mtab + 2, Mtab().c_str()), 0);
        }
        else
            WriteFile(Mtab(), c.mtab);
        // Run is used here in place of FreshMount to pass the flags, so the records of the
        // previous row are cleared by hand. Otherwise the count of two calls would not hold.
        rec.calls.clear();
        rec.log.clear();
        rec.fork_result = 0;
        // The foreground attempt fails, which leads to the fork, and the child's first try
        // succeeds. That makes the two calls expected below.
        rec.answers = {EIO, 0};
        std::vector<std::string> args = {"mount.zrfs"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"-o", c.options, "qvfs1", Mp()});
        Result r = Run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(rec.calls.size(), 2u);
        std::string log;
        for (auto &e : rec.log)
            log += e.second;
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
    // Puts an ordinary empty file back in place of the link to /dev/full, so that nothing after
    // the loop writes through it.
    unlink(Mtab().c_str());
    WriteFile(Mtab(), "");
}

}  // namespace
}  // namespace mounttest
