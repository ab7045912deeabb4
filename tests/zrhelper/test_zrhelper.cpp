// The helper as a program: started against the stand-in port mapper of its
// install tree, it registers, naps and ends on a signal, on the port mapper
// dropping its registration, or after forty naps, with its log lines in
// order; bad command lines end it without registering. The port mapper's
// launcher starts it as the library's start-and-wait asks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include "../libqvadmin/qva_fixture.h"
#include "libfsmcomm/fsmpm.h"
#include "tests/support/outside_tools.h"
#include "zrhelper/zrhelper.h"

extern char **environ;

using namespace qvatest;

namespace {

// One log line: its level letter and its text (a text that held line feeds
// spans several lines of the file).
struct LogLine {
    char level;
    std::string text;
};

std::vector<LogLine> LogLines(const std::string &path)
{
    static const std::regex head(R"(^(?: ([DI]) |\(([WEFC])\))\[\d{8} \d\d:\d\d:\d\d\.\d{6} \d+\] (.*)$)");
    std::vector<LogLine> out;
    std::istringstream in(ReadWholeFile(path));
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, head))
            out.push_back({(m[1].matched ? m[1] : m[2]).str()[0], m[3].str()});
        else if (!out.empty())
            out.back().text += "\n" + line;
    }
    return out;
}

// The texts, each with its level letter in front ("I:...").
std::vector<std::string> Texts(const std::vector<LogLine> &lines)
{
    std::vector<std::string> t;
    for (auto &l : lines)
        t.push_back(std::string(1, l.level) + ":" + l.text);
    return t;
}

// want appears in texts in this order (other lines may stand between).
::testing::AssertionResult InOrder(const std::vector<std::string> &texts, const std::vector<std::string> &want)
{
    size_t at = 0;
    for (auto &w : want) {
        while (at < texts.size() && texts[at] != w)
            at++;
        if (at == texts.size()) {
            std::string all;
            for (auto &t : texts)
                all += "  " + t + "\n";
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << w << "\" in\n" << all;
        }
        at++;
    }
    return ::testing::AssertionSuccess();
}

bool Has(const std::vector<std::string> &texts, const std::string &text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class Helper : public QvaTest {
protected:
    std::string run_dir;
    pid_t pid = -1;
    static inline int runs = 0;

    void SetUp() override
    {
        QvaTest::SetUp();
        std::string bin = Tree().root + "/bin";
        mkdir(bin.c_str(), 0755);
        Link("zrhelper", ZRHELPER_TESTCLOCK);
        // The helper finds the stand-in through the alternate port map named here.
        Tree().Write(Tree().Config("fsports"), "altpmap " + std::to_string(sim.alt.Port()) + "\n");
        Tree().Write(Tree().Config("qvfs1.cfg"), "# present for the name split\n");
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        QvaTest::TearDown();
    }
    void Link(const char *name, const char *target)
    {
        std::string at = Tree().root + "/bin/" + name;
        unlink(at.c_str());
        ASSERT_EQ(symlink(target, at.c_str()), 0);
    }

    // Starts a program with its own logs root (so its log is its own), its
    // output in files there, and the nap length of the test clock.
    void Start(const char *program, const std::vector<std::string> &args, uint64_t nap_usec = 0,
               mode_t umask_for_child = 0)
    {
        run_dir = Tree().root + "/run" + std::to_string(++runs);
        mkdir(run_dir.c_str(), 0755);
        mkdir((run_dir + "/debug").c_str(), 0755);
        std::vector<std::string> env = {"ZRFSLOGS=" + run_dir, "QVTEST_NAP_USEC=" + std::to_string(nap_usec)};
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "ZRFSLOGS=", 9) != 0 && strncmp(*e, "QVTEST_NAP_USEC=", 16) != 0)
                env.push_back(*e);
        std::vector<std::string> argv = {"zrhelper"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> a, e;
        for (auto &s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (auto &s : env)
            e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, (run_dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (run_dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        mode_t old = umask(umask_for_child);
        int rc = posix_spawn(&pid, program, &fa, nullptr, a.data(), e.data());
        umask(old);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(rc, 0);
    }
    // The exit status, once the program has ended.
    int Exit()
    {
        int st = 0;
        EXPECT_TRUE(wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, kWaitBound, "the helper's exit"));
        pid = -1;
        EXPECT_TRUE(WIFEXITED(st)) << "status " << st << "\n" << ReadWholeFile(run_dir + "/stderr");
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::vector<std::string> Log() { return Texts(LogLines(run_dir + "/debug/qvadmin.log")); }
    // The test clock's report: naps taken, and those begun after termination.
    std::pair<int, int> Naps()
    {
        int naps = -1, after = -1;
        std::string err = ReadWholeFile(run_dir + "/stderr");
        size_t at = err.rfind("naps=");
        if (at != std::string::npos)
            sscanf(err.c_str() + at, "naps=%d after_termination=%d", &naps, &after);
        return {naps, after};
    }
    std::vector<SimMsg> Registrations()
    {
        std::vector<SimMsg> r;
        for (auto &m : sim.pm.Messages())
            if (m.code == PORTMAP_REGISTER_PROC)
                r.push_back(m);
        return r;
    }
    void AwaitRegistration()
    {
        ASSERT_TRUE(wait_until([&] { return sim.pm.Registrations() == 1; }, kWaitBound, "the registration"));
    }
};

std::string Line(const char *form, const std::string &name)
{
    char buf[1024];
    snprintf(buf, sizeof buf, form, name.c_str());
    return buf;
}

// Without a signal or the port mapper ending it: registered as a helper
// process (type 8, read-write and unique), forty naps, the wake-up line.
// -H, -d, -a and -b change nothing of it.
TEST_F(Helper, FortyNapsThenWakeup)
{
    const std::string name = "process/zrhelper/qvfs1";
    const std::vector<std::vector<std::string>> command_lines = {
        {name},
        {"-H", "qvhost2", "-d", "-d", name},
        {"-a", "qvarg", "-b", name},
    };
    for (auto &args : command_lines) {
        SCOPED_TRACE(args.front());
        size_t before = Registrations().size();
        Start(ZRHELPER_TESTCLOCK, args);
        EXPECT_EQ(Exit(), 0);
        EXPECT_EQ(Naps(), std::make_pair(40, 0));
        auto regs = Registrations();
        ASSERT_EQ(regs.size(), before + 1);
        EXPECT_EQ(regs.back().name, name);
        FsmPortMap rec;
        ASSERT_EQ(FsmPortMapDecode(regs.back().bytes.data(), regs.back().bytes.size(), &rec), 0);
        EXPECT_EQ(rec._data32 >> 16, uint32_t{ZRHELPER_SERVICE_TYPE});
        EXPECT_EQ(rec.ordinal, 3) << "read-write and unique";
        EXPECT_EQ(rec.port, 0);
        auto log = Log();
        EXPECT_TRUE(InOrder(log, {Line("I:File system '%s' Helper thread starter.", name),
                                  Line("I:File system '%s' Helper begin.", name),
                                  Line("I:File system '%s' Helper 40 secs nap.", name),
                                  Line("I:File system '%s' Helper wakeup.", name), "I:do_helper_thread Returned",
                                  "I:Terminating"}));
        EXPECT_FALSE(Has(log, "I:Termination_set()"));
    }
}

// A signal, or the port mapper dropping the registration, ends the naps at
// the end of the one under way; the helper then shuts down normally.
TEST_F(Helper, SignalsAndADroppedRegistrationEndTheNaps)
{
    const std::string name = "qvfs1";   // a manager name whose configuration exists
    struct {
        const char *what;
        int sig;    // 0: the port mapper drops the registration
    } cases[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"dropped", 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Naps of 200 ms: forty take long enough for the test to act first.
        Start(ZRHELPER_TESTCLOCK, {name}, 200000, 0);
        AwaitRegistration();
        // Acting once the naps have begun keeps the lines in one order.
        const std::string napping = Line("I:File system '%s' Helper 40 secs nap.", name);
        ASSERT_TRUE(wait_until([&] { return Has(Log(), napping); }, kWaitBound, "the naps"));
        // The helper's own file-creation mask, whatever it was started with.
        std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
        EXPECT_NE(status.find("Umask:\t0022\n"), std::string::npos) << status;
        if (c.sig)
            kill(pid, c.sig);
        else
            sim.pm.DropRegistrations();
        EXPECT_EQ(Exit(), 0);
        auto naps = Naps();
        EXPECT_LT(naps.first, 40);
        EXPECT_LE(naps.second, 1) << "naps begun after termination";
        auto log = Log();
        std::vector<std::string> want = {napping};
        if (c.sig)
            want.push_back("W:Received termination signal " + std::to_string(c.sig));
        for (const char *t : {"I:Termination_set()", "I:do_helper_thread Returned", "I:Terminating"})
            want.push_back(t);
        EXPECT_TRUE(InOrder(log, want));
        EXPECT_FALSE(Has(log, Line("I:File system '%s' Helper wakeup.", name)));
        if (!c.sig) {
            EXPECT_FALSE(InOrder(log, {"W:Received termination signal 15"}));
        }
        ASSERT_TRUE(wait_until([&] { return sim.pm.Registrations() == 0; }));
    }
}

// Whatever goes wrong before the registration, the helper shuts down with
// status 0 and has registered nothing.
TEST_F(Helper, FailuresBeforeRegistrationEndWithZero)
{
    struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> lines;
        uint16_t refuse_registration = 0;   // 2: the port mapper refuses it
    } cases[] = {
        {"no operand", {}, {"E:Failed to get QVFS daemon name for registration"}},
        {"unknown option", {"-x", "qvfs1"},
         {"E:PortMapperProcArgsGet: invalid arguments", "E:Failed to start QVFS daemon processing"}},
        {"option without value", {"qvfs1", "-H"},
         {"E:PortMapperProcArgsGet: invalid arguments", "E:Failed to start QVFS daemon processing"}},
        {"manager name without configuration", {"qvnone"}, {"E:\a\nIllegal File System name 'qvnone'"}},
        {"not a process name", {"proc/zrhelper/qvfs1"}, {"E:\a\nIllegal File System name 'proc/zrhelper/qvfs1'"}},
        {"no such program", {"process/qvmissing/qvfs1"},
         {"E:\a\nIllegal File System name 'process/qvmissing/qvfs1'"}},
        {"program outside the bin directory", {"process/../qvfs1"},
         {"E:\a\nIllegal File System name 'process/../qvfs1'"}},
        {"registration refused", {"qvfs1"},
         {"E:PortMapperProcStart: failed to register", "E:Failed to start QVFS daemon processing"},
         2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim.pm.SetStatus(PORTMAP_REGISTER_PROC, c.refuse_registration);
        Start(ZRHELPER_PROGRAM, c.args);
        EXPECT_EQ(Exit(), 0);
        EXPECT_EQ(sim.pm.Registrations(), 0u);
        auto log = Log();
        auto want = c.lines;
        want.push_back("I:Terminating");
        EXPECT_TRUE(InOrder(log, want));
        EXPECT_FALSE(InOrder(log, {"I:do_helper_thread Returned"}));
    }
    for (auto &m : Registrations())
        EXPECT_EQ(m.name, "qvfs1") << "only the refused registration reached the port mapper";
}

// The process name is cut to 255 characters, registered and logged so.
TEST_F(Helper, ALongNameRegistersAsItsFirst255Characters)
{
    std::string name = "process/zrhelper/" + std::string(300 - 17, 'q');
    std::string cut = name.substr(0, 255);
    Start(ZRHELPER_TESTCLOCK, {name});
    EXPECT_EQ(Exit(), 0);
    auto regs = Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].name, cut);
    EXPECT_TRUE(InOrder(Log(), {Line("I:File system '%s' Helper begin.", cut), "I:Terminating"}));
}

// The port mapper's launcher runs the helper for a process name; the
// library's start-and-wait sees it launched, then stopped with its status.
TEST_F(Helper, StartAndWaitThroughTheLauncher)
{
    sim.pm.launcher.SetBinDir(Tree().root + "/bin");
    int ns = NsConnect();
    ASSERT_GE(ns, 0) << reason;
    char name[] = "process/zrhelper/fs1", lh[] = "localhost";
    int cancel = 0;
    QVAFsServiceState_t st{};
    EXPECT_EQ(QVAdmin_ProcessStartAndWait(ns, name, lh, 60, &cancel, &st, reason), 0) << reason;
    EXPECT_EQ(st.state, FSM_STOPPED);
    EXPECT_EQ(st.last_exit_status, 0);
    EXPECT_EQ(st.launch_count, 1);
    auto regs = Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].name, name);

    // A process name whose program is not in the bin directory is not found.
    char missing[] = "process/qvmissing/fs1";
    EXPECT_EQ(QVAdmin_ProcessStartAndWait(ns, missing, lh, 60, &cancel, &st, reason), QVA_ENOENT) << reason;
    QVAdmin_NSDisconnect(ns);
    EXPECT_EQ(sim.pm.launcher.Running(), 0u);
}

}  // namespace
