// The HA-monitor calls of the volume and disk library, issued through the
// libraries' kernel-call seam to the kernel client's in-process control
// device: registration, check-in, the interval rules, suspend and resume,
// reset on death and its withdrawal, the refusal of other users, a missing
// device, and the smith log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/misclib/zrhamon.h"
#include "fsmlib/hamon.h"
#include "libutil/zrlog.h"
#include "tests/libutil/fake_env.h"
#include "tests/support/inproc_ctldev.h"
#include "tests/support/seam_scope.h"
#include "tests/support/wait_until.h"

namespace {

// Runs fn with stderr redirected and returns what was written, so tests can compare the libraries'
// error reports word for word.
template <typename Fn> std::string captured_stderr(Fn fn)
{
    // Text still buffered from before must go out first, or it would show up in the capture.
    fflush(stderr);
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// The entry of the calling process, read under the monitor's lock: its
// reset-on-death flag and last check-in, or -1s when it is not registered.
struct Entry {
    int death = -1;
    int64_t clock = -1;
    std::string fsname;
};
// Copies the fields while the lock is held, so the result stays valid after the monitor changes or
// frees its entry.
Entry my_entry()
{
    Entry e;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    for (Link_t *l = HAmon_list.h_first; l != nullptr; l = l->n_next) {
        HAmonProc_t *p = static_cast<HAmonProc_t *>(l->n_data);
        // Entries belong to processes: the match is on the thread group id, so it does not matter
        // which thread asks.
        if (p->HAmon_pid == linuxif_get_tgid())
            e = Entry{p->HAmon_death, p->HAmon_clock, p->HAmon_fsname};
    }
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    return e;
}

int64_t monitor_clock()
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&HAmon_spinlock, &fl);
    int64_t v = HAmon_clock;
    linuxif_spinunlock_irqrestore(&HAmon_spinlock, fl);
    return v;
}

// Loads the module for each test and runs it as user 0 on a manual clock. A test that asks for
// reset on death must withdraw it before it ends, because the close in TearDown would otherwise
// reset the node.
class HaCalls : public ::testing::Test {
protected:
    // As a member it is built before SetUp and destroyed after TearDown, so the close in TearDown
    // still goes through it.
    ScopedInstall<zr_ioctl_ops_t> ctl{ZrIoctlInstall, &inproc_ctldev::ops};

    void SetUp() override
    {
        linuxif_test_reset();
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
        linuxif_test_set_fsuid(linuxif_current(), 0);
        // FsName is a global of the library; the monitor stores it with a registration, and the
        // tests look for this name there.
        snprintf(FsName, sizeof FsName, "qvfs1");
        ASSERT_EQ(linuxif_module_load(&zrfs_module), 0);
    }
    void TearDown() override
    {
        // A test may have left another user id behind, so it is put back before the clean-up
        // calls.
        linuxif_test_set_fsuid(linuxif_current(), 0);
        // The device is closed while the module is still loaded; this also ends a registration
        // that is left over.
        HaCloseControlDevice();
        EXPECT_EQ(linuxif_module_unload(), 0);
        snprintf(FsName, sizeof FsName, "none");
        linuxif_test_reset();
    }
};

TEST_F(HaCalls, CommandNumbers)
{
    // The numbers are the agreement between library and kernel client. In the Linux layout
    // 0xC004E583 carries a 4-byte argument size in its upper half, so changing an argument's type
    // changes the command and fails here.
    const struct {
        const char *name;
        unsigned long built, literal;
    } cases[] = {
        {"MON_UPDATE", MON_UPDATE, 0x8008E57C},     {"MON_DEATH", MON_DEATH, 0x8008E57D},
        {"MON_STOPPROC", MON_STOPPROC, 0xE57E},     {"MON_SUSPEND", MON_SUSPEND, 0xE57F},
        {"MON_RESUME", MON_RESUME, 0xE580},         {"MON_SMITH", MON_SMITH, 0xE581},
        {"MON_SMITH_INTERVAL", MON_SMITH_INTERVAL, 0xC004E583},
        {"MON_SMITH_CLR_SOC", MON_SMITH_CLR_SOC, 0xC004E586},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.built, c.literal) << c.name;
}

TEST_F(HaCalls, RegisterUpdateAndStop)
{
    ASSERT_EQ(HaStartProcMon(0), 0);
    Entry e = my_entry();
    EXPECT_EQ(e.death, 0);
    EXPECT_EQ(e.fsname, "qvfs1");
    // Check-ins move the process's last check-in to the monitor's clock.
    for (int i = 0; i < 3; i++) {
        // One tick at a time: the target is read first, the clock moved, and the monitor given
        // time to count it before the next step.
        int64_t next = monitor_clock() + 1;
        linuxif_test_clock_advance(HAMON_TICK_USECS);
        ASSERT_TRUE(wait_until([next] { return monitor_clock() >= next; }));
    }
    // Three ticks have passed, yet the entry still shows 0: the monitor's clock alone does not
    // count as a check-in.
    EXPECT_EQ(my_entry().clock, 0);
    HaStatusUpdate();
    EXPECT_EQ(my_entry().clock, 3);
    // Reset on death is asked for, kept by a plain check-in, withdrawn.
    ASSERT_EQ(HaStartProcMon(1), 0);
    EXPECT_EQ(my_entry().death, 1);
    // Starting again with 0 must not switch the flag off; withdrawing it takes
    // HaClearSmithOnClose.
    ASSERT_EQ(HaStartProcMon(0), 0);
    EXPECT_EQ(my_entry().death, 1);
    ASSERT_EQ(HaClearSmithOnClose(), 0);
    EXPECT_EQ(my_entry().death, 0);
    ASSERT_EQ(HaStopProcMon(), 0);
    EXPECT_EQ(my_entry().death, -1);
    // The end of a process registered without reset on death only ends its
    // registration.
    ASSERT_EQ(HaStartProcMon(0), 0);
    HaCloseControlDevice();
    EXPECT_EQ(my_entry().death, -1);
}

TEST_F(HaCalls, IntervalRules)
{
    // The interval starts at 5. The values 2 and 1001 are refused with errno 22, while 3 and 7 are
    // accepted and returned by the setter.
    EXPECT_EQ(HaGetIntervalTimer(), 5);
    std::string err = captured_stderr([] { EXPECT_EQ(HaSetIntervalTimer(2), -1); });
    EXPECT_EQ(err, "hamon_ioctl: MON_SMITH_INTERVAL error - [errno 22]: Invalid argument\n");
    err = captured_stderr([] { EXPECT_EQ(HaSetIntervalTimer(1001), -1); });
    EXPECT_NE(err.find("Invalid argument"), std::string::npos);
    EXPECT_EQ(HaSetIntervalTimer(7), 7);
    EXPECT_EQ(HaGetIntervalTimer(), 7);
    ASSERT_EQ(HaStartProcMon(0), 0);
    // While a process is registered the interval is fixed: the change gets errno 16 and 7 stays in
    // force until HaStopProcMon.
    err = captured_stderr([] { EXPECT_EQ(HaSetIntervalTimer(9), -1); });
    EXPECT_EQ(err, "hamon_ioctl: MON_SMITH_INTERVAL error - [errno 16]: Device or resource busy\n");
    EXPECT_EQ(HaGetIntervalTimer(), 7);
    ASSERT_EQ(HaStopProcMon(), 0);
    EXPECT_EQ(HaSetIntervalTimer(3), 3);
}

TEST_F(HaCalls, SuspendAndResume)
{
    ASSERT_EQ(HaSuspend(), 0);
    EXPECT_EQ(HAmon_enabled, 0);
    // Resets are off: a self-reset does nothing and answers 0.
    EXPECT_EQ(HaSmith(), 0);
    EXPECT_EQ(HaSmithNow(), 0);
    ASSERT_EQ(HaResume(), 0);
    EXPECT_EQ(HAmon_enabled, 1);
}

TEST_F(HaCalls, OtherUsersAreRefused)
{
    linuxif_test_set_fsuid(linuxif_current(), 1000);
    // Each call must answer -1 and report the refusal. HaStartProcMon prints two lines, one from
    // the common ioctl helper and one of its own. Even HaSmith can be in the table, since it is
    // refused before any reset.
    const struct {
        const char *name;
        int (*call)();
        const char *report;
    } cases[] = {
        {"HaStartProcMon", [] { return HaStartProcMon(1); },
         "hamon_ioctl: ioctl failed: -- [errno 1]: Operation not permitted\n"
         "HaStartProcMon: hamon_ioctl(MON_DEATH) failed: -- [errno 1]: Operation not permitted\n"},
        {"HaStopProcMon", HaStopProcMon, "hamon_ioctl: ioctl failed: -- [errno 1]: Operation not permitted\n"},
        {"HaSuspend", HaSuspend, "hamon_ioctl: ioctl failed: -- [errno 1]: Operation not permitted\n"},
        {"HaResume", HaResume, "hamon_ioctl: ioctl failed: -- [errno 1]: Operation not permitted\n"},
        {"HaSmith", HaSmith, "hamon_ioctl: ioctl failed: -- [errno 1]: Operation not permitted\n"},
        {"HaClearSmithOnClose", HaClearSmithOnClose, "hamon_ioctl: ioctl failed: -- [errno 1]: Operation not permitted\n"},
        {"HaGetIntervalTimer", HaGetIntervalTimer, "hamon_ioctl: MON_SMITH_INTERVAL error - [errno 1]: Operation not permitted\n"},
    };
    for (const auto &c : cases) {
        int r = 0;
        std::string err = captured_stderr([&] { r = c.call(); });
        EXPECT_EQ(r, -1) << c.name;
        EXPECT_EQ(err, c.report) << c.name;
    }
    // HaStatusUpdate gives no result to check, so it stays out of the table and is judged by its
    // report, which carries the name HaStartProcMon.
    std::string err = captured_stderr([] { HaStatusUpdate(); });
    EXPECT_EQ(err,
              "hamon_ioctl: ioctl failed: -- [errno 1]: Operation not permitted\n"
              "HaStartProcMon: hamon_ioctl(MON_UPDATE) failed: -- [errno 1]: Operation not permitted\n");
    // The refused calls must leave no trace: no registration, and resets still enabled.
    EXPECT_EQ(my_entry().death, -1);
    EXPECT_EQ(HAmon_enabled, 1);
}

// Without the device the call fails and says so; the next call tries the
// open again.
TEST_F(HaCalls, MissingDeviceIsTriedAgain)
{
    // This works because no call has opened the device yet; SetUp just loads the module.
    ASSERT_EQ(linuxif_module_unload(), 0);
    std::string err = captured_stderr([] { EXPECT_EQ(HaStopProcMon(), -1); });
    EXPECT_EQ(err, "hamon_ioctl: Cannot open HA Monitor Control Device - [errno 19]: No such device\n");
    // Loaded again for the second attempt, and also because TearDown expects to unload it.
    ASSERT_EQ(linuxif_module_load(&zrfs_module), 0);
    EXPECT_EQ(HaStopProcMon(), 0);
    // The descriptor does not leak into programs the process runs.
    int fd = -1;
    // Looks for the library's descriptor by asking the in-process device about each number, as the
    // library's own variable is not used here.
    for (int i = 0; i < 1024 && fd < 0; i++)
        if (linuxif_ctldev_owns(i))
            fd = i;
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(HaCalls, EndWithResetOnDeathResetsTheNode)
{
    // In this style the child runs the test binary afresh instead of carrying on after a plain
    // fork, which matters because the monitor works in the background.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child registers with reset on death and closes the device without withdrawing it. The
    // hook prints the monitor's log, and the reset ends the child with its own exit code. Code 3
    // means that the registration failed, 4 that the close came back without a reset.
    EXPECT_EXIT(
        {
            linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
            linuxif_test_set_reset_hook([](const char *) { fprintf(stderr, "RESET: %s\n", HAmon_log); });
            if (HaStartProcMon(1) != 0)
                _exit(3);
            HaCloseControlDevice();
            _exit(4);
        },
        ::testing::ExitedWithCode(LINUXIF_RESET_EXIT),
        "RESET: PID [0-9]+: FS \"qvfs1\": SMITH possibly imminent due to unclean shutdown of shared file system");
}

// In a process of its own: the install roots are resolved once.
TEST(HaSmithLog, LinesAppendWithTheirLocalTime)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first message is lost because the debug directory does not exist yet, and logging must
    // carry on afterwards. Microseconds are cut, not rounded: 42999 gives .042. The long line
    // keeps 2024 of its 3000 letters, 2048 less the terminator, the 22 characters of the time
    // stamp and the newline. Exit codes 2, 5 and 6 tell a failed mkdir, a wrong file mode and
    // wrong text apart.
    EXPECT_EXIT(
        {
            FakeEnv env;
            TempDir dir;
            FakeEnv::vars["ZRFSROOT"] = dir.path;
            setenv("TZ", "UTC", 1);
            tzset();
            umask(022);
            // 7 March 2016, 09:05:03.042.
            FakeEnv::set_time(1457341503, 42999);
            HaLogSmith("no debug directory yet: %s", "dropped");
            if (mkdir((dir / "debug").c_str(), 0755) != 0)
                _exit(2);
            HaLogSmith("fence %s", "qvhost1");
            FakeEnv::set_time(1457341504, 0);
            HaLogSmith("%s", std::string(3000, 'z').c_str());
            std::ifstream in(dir / "debug/smithlog");
            std::stringstream ss;
            ss << in.rdbuf();
            // A line with its newline and a terminator fits 2048 bytes.
            std::string want = "03/07/16 09:05:03.042 fence qvhost1\n03/07/16 09:05:04.000 " +
                               std::string(2047 - 22 - 1, 'z') + "\n";
            struct stat st;
            if (stat((dir / "debug/smithlog").c_str(), &st) != 0 || (st.st_mode & 0777) != 0644)
                _exit(5);
            _exit(ss.str() == want ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
