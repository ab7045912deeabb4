// qvhamgr run as a program against the daemon in-process.
#include <gtest/gtest.h>
#include "tests/qvhamgr/hm_fixture.h"
#include "tests/support/outside_tools.h"

namespace hmtest {
namespace {

// Runs the real command in a process of its own against the daemon in this one. The fakes work
// only here: the command's own fixed paths lie under root/host, while the daemon uses the paths in
// cfg.
class HmCommandTest : public HmDaemonTest {
protected:
    std::string out, err;

    void SetUp() override
    {
        HmDaemonTest::SetUp();
        if (::testing::Test::HasFatalFailure())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "the command and the daemon's local requests need root";
        // The command looks for its own configured marker under its host root, apart from the
        // daemon's in cfg.configured_marker, so a test can remove one and keep the other.
        ASSERT_EQ(0, RunShell("mkdir -p '" + root + "/host/usr/dorq/install'"));
        Touch(root + "/host/usr/dorq/install/.qvtw_ha_configured");
        // Listening, because another process can reach the daemon only through its socket.
        Boot(true);
    }

    // Returns the command's exit code. HA_IDLE_FAILED_STARTUP names the daemon's failed marker, so
    // both sides look at the same file and "clear" removes the one that blocks the daemon.
    int Run(const std::string &args)
    {
        std::string cmd = "(cd '" + root + "' && ZRFSROOT='" + root + "' ZRFSCONF='" + root +
                          "/cfg' HA_IDLE_FAILED_STARTUP='" + cfg.failed_marker + "' QVTEST_HOST_ROOT='" + root +
                          "/host' " + QVHAMGR_TESTHOST + " " + args + " >out 2>err </dev/null)";
        // Each run writes both files anew, so out and err hold only the last run.
        int rc = RunShell(cmd);
        out = ReadWholeFile(root + "/out");
        err = ReadWholeFile(root + "/err");
        return rc;
    }
};

TEST_F(HmCommandTest, Usage)
{
    // Wrong in different ways: no command, a mode that cannot be set by name, a missing or unknown
    // word after force, a word too many, an unknown option.
    for (const char *args : {"", "mode=peerdown", "force", "force smash", "status extra", "-x status", "clear now"}) {
        EXPECT_EQ(255, Run(args)) << args << err;
        EXPECT_EQ(0u, err.find("Usage: qvhamgr_testhost [-m|-v] <cmd>\n  Where <cmd> is one of:\n    status\n")) << err;
        EXPECT_NE(std::string::npos, err.find("    force smith\n    clear\n    mode=<mode>\n  Where <mode> is one of:\n"
                                              "        default\n        single\n        config\n        locked\n"));
        EXPECT_EQ(std::string::npos, err.find("--primary"));
    }
}

TEST_F(HmCommandTest, StatusForms)
{
    // An unreachable peer is no failure of "status": it exits 0 and shows the remote status as
    // unknown.
    peer.Stop();
    EXPECT_EQ(0, Run("-m -v status"));
    EXPECT_EQ(":default:stopped:default:unknown:\n", out);
    host.running = true;
    // On the same port again, since the daemon's peer file names it.
    ASSERT_EQ(0, peer.Start(port, "127.0.0.3"));
    peer.SetState(HM_MODE_LOCKED, HM_STAT_STOPPED);
    EXPECT_EQ(0, Run("status"));
    EXPECT_EQ("LocalMode=default\nLocalStatus=running\nRemoteMode=locked\nRemoteStatus=stopped\n", out);
}

TEST_F(HmCommandTest, UnconfiguredServer)
{
    // The daemon's own marker stays, so it is the command's check that finds the server
    // unconfigured.
    unlink((root + "/host/usr/dorq/install/.qvtw_ha_configured").c_str());
    EXPECT_EQ(0, Run("-m start"));
    EXPECT_EQ(":default:unconfigured:default:unknown:\n", out);
}

TEST_F(HmCommandTest, RefusalPrintsReasonAndState)
{
    // SetUp left the peer in default, which does not go with config. The reason goes to stderr,
    // and the unchanged state is still printed to stdout.
    EXPECT_EQ(1, Run("mode=config"));
    EXPECT_EQ("******Set mode to 'config' failed. \n[Operation prevented because this can bring\n the cluster into "
              "invalid state, i.e. local mode\n is incompatible with the peer mode.] \n",
              err);
    EXPECT_EQ("LocalMode=default\nLocalStatus=stopped\nRemoteMode=default\nRemoteStatus=stopped\n", out);
}

TEST_F(HmCommandTest, CautionOnlyLeavingSingle)
{
    // With the peer locked, both single and config are allowed, so each can be entered and left
    // again.
    peer.SetState(HM_MODE_LOCKED, HM_STAT_STOPPED);
    ASSERT_EQ(0, Run("mode=single"));
    ASSERT_EQ(0, Run("mode=default"));
    EXPECT_NE(std::string::npos, out.find("CAUTION: Before attempting to start Quelvorn on the secondary\n"));
    // A failed refresh is only reported; the run above still exited 0.
    EXPECT_NE(std::string::npos, err.find("Attempt to refresh meta-data disk paths failed."));
    ASSERT_EQ(0, Run("mode=config"));
    ASSERT_EQ(0, Run("mode=default"));
    EXPECT_EQ(std::string::npos, out.find("CAUTION"));
}

TEST_F(HmCommandTest, ClearWithDaemonUnreachableKeepsTheMarker)
{
    Touch(cfg.failed_marker, "when\n");
    // Only stopped here. The object is deleted at the end, and d set to null so that TearDown does
    // not stop it a second time.
    HmDaemonStop(d);
    EXPECT_EQ(1, Run("-m clear"));
    EXPECT_EQ(":error:error:error:error:\n", out);
    EXPECT_NE(std::string::npos, err.find("******Failed to connect to qvhamgr_daemon: "));
    EXPECT_EQ(0, access(cfg.failed_marker.c_str(), F_OK));
    delete d;
    d = nullptr;
}

TEST_F(HmCommandTest, ClearRemovesTheMarker)
{
    Touch(cfg.failed_marker, "when\n");
    // Blocked while the marker is there; reason 1 counts as success.
    EXPECT_EQ(0, Run("-m mode=locked"));
    EXPECT_EQ(":failed_startup:unknown:failed_startup:unknown:\n", out);
    EXPECT_EQ(0, Run("clear"));
    EXPECT_NE(0, access(cfg.failed_marker.c_str(), F_OK));
    // The local mode is default, so the blocked mode=locked was not carried out even though it
    // exited 0.
    EXPECT_EQ("LocalMode=default\nLocalStatus=stopped\nRemoteMode=default\nRemoteStatus=stopped\n", out);
}

TEST_F(HmCommandTest, ForceSmithReportsTheFailedReset)
{
    // The fake device returns from the reset request, so the node is still up and the command has
    // to report a failure.
    EXPECT_EQ(1, Run("force smith"));
    EXPECT_NE(std::string::npos, err.find("******Force smith request failed. \n[An HA Reset was requested"));
    EXPECT_EQ(1u, FakeCtl::Count(MON_SMITH)) << "the daemon's reset call";
}

}  // namespace
}  // namespace hmtest
