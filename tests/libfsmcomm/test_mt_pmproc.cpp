// Registration with the local port mapper (reached through the alternate
// port map named in the port-range file), the watch thread, and the in-use
// check of a file system.
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include "fsmtest.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrthread.h"
#include "sim/sim.h"

using namespace fsmtest;

namespace {

// Guards LogLines, because the watch thread under test may log while the test thread is searching.
std::mutex LogMu;
std::vector<std::pair<int, std::string>> LogLines;
void CaptureLog(int level, const char *text)
{
    std::lock_guard<std::mutex> g(LogMu);
    LogLines.emplace_back(level, text);
}
// Compares the whole text including its newline, so a change in wording or level in the library
// shows up here.
bool LoggedLine(int level, const std::string &text)
{
    std::lock_guard<std::mutex> g(LogMu);
    for (auto &l : LogLines)
        if (l.first == level && l.second == text)
            return true;
    return false;
}

std::atomic<int> Terminations{0};
void OnTermination() { Terminations++; }

// The registration calls take no port for the alternate port map, so the fixture writes its port
// into the ports file. The remembered port is dropped after the file is written, otherwise the new
// entry would not be read.
class PmProc : public ::testing::Test {
protected:
    SimAltPmap alt;
    SimPortMapper pm;
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(LogMu);
            LogLines.clear();
        }
        PmProcLogFn = CaptureLog;
        AuthenticateConnection.store(0);
        ASSERT_EQ(pm.Start(), 0);
        ASSERT_EQ(alt.Start(), 0);
        alt.pm_port = pm.Port();
        WriteFile(ConfDir() + "/fsports", "altpmap " + std::to_string(alt.Port()) + "\n");
        alt_forget_port();
    }
    void TearDown() override
    {
        alt.Stop();
        pm.Stop();
        unlink((ConfDir() + "/fsports").c_str());
        alt_forget_port();
        // Takes the capture function out again so that later tests in the process do not log into
        // this list.
        PmProcLogFn = nullptr;
    }
    SimMsg LastPm()
    {
        auto m = pm.Messages();
        return m.empty() ? SimMsg{} : m.back();
    }
};

int OpenFds()
{
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

}  // namespace

TEST(PmProcArgs, OptionsAndOperand)
{
    PmProcLogFn = CaptureLog;
    char host[32] = "", arg[8] = "", proc[16] = "";
    int b = 0, d = 0;
    const char *argv1[] = {"prog", "-H", "hostA", "-b", "-a", "argument-too-long", "-d", "-b", "helper1", nullptr};
    // The count is 9 without the closing null. "-b" appears twice and is counted, giving 2, and
    // the long argument is cut to seven characters plus the terminator for its 8-byte buffer.
    EXPECT_EQ(PortMapperProcArgsGet(9, const_cast<char **>(argv1), arg, sizeof arg, host, sizeof host, proc,
                                    sizeof proc, &b, &d),
              0);
    EXPECT_STREQ(host, "hostA");
    EXPECT_STREQ(arg, "argumen");   // within its size, terminated
    EXPECT_EQ(b, 2);
    EXPECT_EQ(d, 1);
    EXPECT_STREQ(proc, "helper1");

    // Absent outputs: the options are accepted and ignored.
    EXPECT_EQ(PortMapperProcArgsGet(9, const_cast<char **>(argv1), nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                    nullptr),
              0);

    const char *argv2[] = {"prog", "-x", nullptr};
    EXPECT_EQ(PortMapperProcArgsGet(2, const_cast<char **>(argv2), arg, sizeof arg, host, sizeof host, proc,
                                    sizeof proc, &b, &d),
              -1);
    EXPECT_TRUE(LoggedLine(0, "PortMapperProcArgsGet: invalid arguments\n"));
    // "-H" is the last argument and has no value. It must be refused rather than read beyond the
    // count.
    const char *argv3[] = {"prog", "-H", nullptr};
    EXPECT_EQ(PortMapperProcArgsGet(2, const_cast<char **>(argv3), arg, sizeof arg, host, sizeof host, proc,
                                    sizeof proc, &b, &d),
              -1);
    PmProcLogFn = nullptr;
}

TEST_F(PmProc, RegistrationRecord)
{
    int error = 99;
    int s = PortMapperProcReg(0xABCD, 4100, "helper", 1, 1, &error);
    ASSERT_GE(s, 0);
    EXPECT_EQ(error, 0);
    auto m = LastPm();
    EXPECT_EQ(m.code, uint32_t{PORTMAP_REGISTER_PROC});
    EXPECT_EQ(m.name, "helper");
    EXPECT_EQ(BE(m.bytes, FSMPM_OFF_PORT, 2), 4100u);
    // The 16-bit value travels in the upper half of the 32-bit field: 0xABCD becomes 0xABCD0000.
    EXPECT_EQ(BE(m.bytes, FSMPM_OFF_DATA32, 4), 0xABCD0000u);
    // The two flags share this field. With both set it is 3, and with the first cleared, as in the
    // second registration below, it is 2.
    EXPECT_EQ(BE(m.bytes, FSMPM_OFF_ORDINAL, 2), 3u);
    EXPECT_EQ(BE(m.bytes, FSMPM_OFF_PID, 4), static_cast<uint32_t>(getpid()));
    in46addr_t local;
    uint16_t lport;
    ASSERT_EQ(GetSockName(s, &local, &lport), 0);
    EXPECT_EQ(memcmp(m.bytes.data() + FSMPM_OFF_IPADDR, &local, 16), 0);
    EXPECT_TRUE(wait_until([&] { return pm.Registrations() == 1; }));
    close(s);

    s = PortMapperProcReg(1, 4100, "helper", 0, 1, &error);
    ASSERT_GE(s, 0);
    EXPECT_EQ(BE(LastPm().bytes, FSMPM_OFF_ORDINAL, 2), 2u);
    close(s);

    s = UtilityPortMapperReg(4200, "zrfsck", 0, 1, &error);
    ASSERT_GE(s, 0);
    m = LastPm();
    EXPECT_EQ(m.code, uint32_t{PORTMAP_REGISTER_UTILITY});
    EXPECT_EQ(BE(m.bytes, FSMPM_OFF_DATA32, 4), 0u);
    EXPECT_EQ(BE(m.bytes, FSMPM_OFF_PORT, 2), 4200u);
    // A utility registration leaves the address field zero, whereas the process registration above
    // fills in the socket's own address.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(m.bytes[FSMPM_OFF_IPADDR + i], 0);
    close(s);
}

TEST_F(PmProc, DuplicateIsRefusedAndOtherStatusesAccepted)
{
    pm.SetStatus(PORTMAP_REGISTER_PROC, 2);
    int error = 0;
    size_t conns = pm.Connections();
    // Taken before the refused call, so that a socket left open on the failure path shows as a
    // higher count.
    int fds = OpenFds();
    EXPECT_EQ(PortMapperProcReg(0, 4100, "helper", 0, 1, &error), -1);
    // Status 2 has its own error, -2, so a caller can tell a duplicate from a failed exchange,
    // which gives -1. Another status such as 5 is only logged and the registration stands.
    EXPECT_EQ(error, -2);
    EXPECT_EQ(pm.Connections(), conns + 1);
    EXPECT_EQ(pm.Registrations(), 0u);
    // No socket left open (the stand-in closes its end once ours is gone).
    EXPECT_TRUE(wait_until([&] { return OpenFds() == fds; }));

    pm.SetStatus(PORTMAP_REGISTER_PROC, 5);
    int s = PortMapperProcReg(0, 4100, "helper", 0, 1, &error);
    EXPECT_GE(s, 0);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(LoggedLine(0, "received bad status (5) from fsmpm.\n"));
    close(s);

    pm.SetStatus(PORTMAP_REGISTER_UTILITY, 5);
    s = UtilityPortMapperReg(0, "u", 0, 0, &error);
    EXPECT_GE(s, 0);
    EXPECT_TRUE(LoggedLine(0, "received bad status from fsmpm.\n"));
    close(s);

    pm.AddRule(PORTMAP_REGISTER_PROC, SIM_CLOSE);
    EXPECT_EQ(PortMapperProcReg(0, 4100, "helper", 0, 1, &error), -1);
    EXPECT_EQ(error, -1);
    EXPECT_TRUE(LoggedLine(7, "SendRcvMsg to mapper failed.\n"));
}

TEST_F(PmProc, UnreachablePortMapper)
{
    alt.Stop();
    int error = 0;
    EXPECT_EQ(PortMapperProcReg(0, 4100, "helper", 0, 1, &error), -1);
    EXPECT_EQ(error, -1);
    EXPECT_TRUE(LoggedLine(0, "Failed to connect to fsmpm.\n"));
    EXPECT_EQ(PortMapperProcStart(0, 4100, "helper", 0, 1, OnTermination), -1);
    EXPECT_TRUE(LoggedLine(0, "PortMapperProcStart: failed to register\n"));
}

TEST_F(PmProc, WatchThreadRunsTheTerminationOnce)
{
    Terminations = 0;
    // Thread ids are reused, so compare against a cleared value rather than
    // the id some earlier thread left behind.
    const pthread_t before{};
    StarterLast.store(before);
    ASSERT_EQ(PortMapperProcStart(7, 4100, "helper", 1, 0, OnTermination), 0);
    ASSERT_TRUE(wait_until([&] { return pm.Registrations() == 1; }));
    EXPECT_EQ(Terminations.load(), 0);
    // Ends the connection the watch thread is holding, which is its signal to run the termination
    // routine.
    pm.DropRegistrations();
    ASSERT_TRUE(wait_until([&] { return Terminations.load() == 1; }));
    // The thread ends after it (recorded by the starter), and never runs
    // the routine again.
    ASSERT_TRUE(wait_until([&] { return !pthread_equal(StarterLast.load(), before); }));
    EXPECT_EQ(Terminations.load(), 1);
    // The stand-in forgets the registration on its own connection thread.
    EXPECT_TRUE(wait_until([&] { return pm.Registrations() == 0; }));
}

TEST_F(PmProc, InUseCheck)
{
    pm.AddManager("fsA", 7000);
    EXPECT_EQ(fsinuse("fsA"), 1);
    EXPECT_EQ(fsinuse("fsB"), 0);
    EXPECT_EQ(getfsms(), 0);
    int n = 0;
    for (fsmlist_t *e = FsmHead; e; e = e->fsmnext)
        n++;
    // fsinuse has already filled the list twice by now, so appending would give more than one
    // entry.
    EXPECT_EQ(n, 1);    // rebuilt, not appended to
    EXPECT_STREQ(FsmTail->fsmname, "fsA");

    // This process holds the file system as a utility.
    SimPortMapper::Service u;
    u.name = "fsA";
    u.type = SVC_TYPE_FSCK;
    u.pid = static_cast<uint32_t>(getpid());
    pm.AddService(u);
    EXPECT_EQ(fsmissecured("fsA"), 1);
    // The manager is still registered, but the file system is held by this very process, so it
    // does not count as in use by others.
    EXPECT_EQ(fsinuse("fsA"), 0);
    EXPECT_EQ(fsmissecured("fsB"), 0);

    // A port mapper that cannot be asked gives no certainty.
    alt.Stop();
    EXPECT_EQ(fsinuse("fsA"), FSINUSE_UNKNOWN);
    // A failed query must leave the list empty. Old entries would look like a current answer.
    EXPECT_EQ(FsmHead, nullptr);
    EXPECT_EQ(fsmissecured("fsA"), 0);
}
