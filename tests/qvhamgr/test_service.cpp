// qvhamgr_daemon as the service manager runs it: the readiness notice once
// it serves, one daemon per server, and a quiet exit when unconfigured.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include "tests/qvhamgr/hm_fixture.h"
#include "tests/support/outside_tools.h"

namespace hmtest {
namespace {

// Starts the program named by QVHAMGR_DAEMON as root against a scratch tree under /tmp and judges
// it from outside: by a datagram on a socket, a status request over its port, its exit code and
// its output. SetUp builds the tree, picks a port and fills envs, and both tests hand that same
// environment to the daemon, through execve or through the shell line of EnvLine. TearDown removes
// the tree.
class HmServiceTest : public ::testing::Test {
protected:
    std::string root;
    uint16_t port = 0;
    std::vector<std::string> envs;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the daemon needs root";
        char tmpl[] = "/tmp/qvhamgrsvc_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        ASSERT_EQ(0, RunShell("mkdir -p '" + root + "/host/usr/dorq/install' '" + root + "/host/var/lock/subsys' '" +
                              root + "/zrfs/config' '" + root + "/zrfs/debug' '" + root + "/zrfs/install'"));
        // With this marker the daemon goes on to serve; UnconfiguredQuitsQuietly removes it again
        // to get the early exit.
        Touch(root + "/host/usr/dorq/install/.qvtw_ha_configured");
        port = PairPort();
        ASSERT_NE(0, port);
        Touch(root + "/zrfs/config/ha_peer", "127.0.0.3:" + std::to_string(port) + "\n");
        envs = {"ZRFSROOT=" + root + "/zrfs", "QVTEST_HOST_ROOT=" + root + "/host", "WATCHER_NODETACH=1",
                "WATCHER_NORESTART=1", "QVTEST_CTL_RECORD=" + root + "/ctl", "NOTIFY_SOCKET=" + root + "/notify",
                "PATH=/usr/bin:/bin"};
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp, when root is still empty and there is nothing
        // to remove.
        if (!root.empty())
            (void)RunShell("rm -rf '" + root + "'");
    }
    std::string EnvLine()
    {
        // "env -i" starts from an empty environment, so nothing from the test runner's own
        // variables reaches the daemon.
        std::string s = "env -i";
        for (auto &e : envs)
            s += " '" + e + "'";
        return s;
    }
};

TEST_F(HmServiceTest, ReadyOnceServingAndOneDaemonPerServer)
{
    int ns = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = root + "/notify";
    // Strictly less leaves room for the terminating zero, which the zeroed sa already holds.
    ASSERT_LT(path.size(), sizeof sa.sun_path);
    memcpy(sa.sun_path, path.c_str(), path.size());
    // Bound before the fork, so a notice sent at once is queued here and not lost.
    ASSERT_EQ(0, bind(ns, reinterpret_cast<sockaddr *>(&sa), sizeof sa));

    // Everything the child needs is built before the fork.
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = QVHAMGR_DAEMON, host = "localhost";
    char *argv[] = {prog.data(), host.data(), nullptr};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child becomes leader of a new process group whose id is pid, which is what lets
        // kill(-pid) below reach its descendants too.
        setsid();
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    struct pollfd p = {ns, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 60000)) << "no readiness notice";
    char msg[64] = {};
    ASSERT_GT(recv(ns, msg, sizeof msg - 1, 0), 0);
    EXPECT_STREQ("READY=1", msg);
    close(ns);

    // Ready means serving.
    in46addr_t lo;
    GetLoopbackAddr(&lo);
    char reason[HAMGR_REASON_LEN];
    int fd = hm_connect(&lo, port, reason);
    ASSERT_GE(fd, 0) << reason;
    hmstate st{};
    EXPECT_EQ(0, hm_cmd_req(fd, &st, nullptr, HM_GET_STATUS, HM_FLAG_LOCAL, 0, reason)) << reason;
    close(fd);

    std::string out;
    // The first daemon is still running, so this second start for the same server meets its lock
    // and must end with status 0, not an error.
    EXPECT_EQ(0, RunShell(EnvLine() + " '" + prog + "' localhost", &out));
    EXPECT_NE(std::string::npos, out.find("qvhamgr_daemon: lock file is not free")) << out;

    kill(-pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

TEST_F(HmServiceTest, UnconfiguredQuitsQuietly)
{
    unlink((root + "/host/usr/dorq/install/.qvtw_ha_configured").c_str());
    std::string out;
    EXPECT_EQ(0, RunShell(EnvLine() + " '" + std::string(QVHAMGR_DAEMON) + "' localhost", &out));
    EXPECT_NE(std::string::npos, out.find("HAMgr: system is unconfigured--quitting\n")) << out;
}

}  // namespace
}  // namespace hmtest
