// The daemon on its socket: who may send what, and senders that stall,
// crowd or lie. After each, the daemon's state is unchanged and a proper
// request is still served.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include "libutil/zrnet.h"
#include "libutil/zrsockio.h"
#include "tests/qvhamgr/hm_netfixture.h"

namespace hmtest {
namespace {

TEST_F(HmNetTest, LocalRequestServed)
{
    hmstate s;
    ASSERT_EQ(0, Status(&s));
    EXPECT_EQ(HM_MODE_DEFAULT, s.hm_lmode);
    EXPECT_EQ(HM_STAT_STOPPED, s.hm_lstatus);
}

TEST_F(HmNetTest, WhoMaySendWhat)
{
    peer.SetState(HM_MODE_LOCKED, HM_STAT_STOPPED);
    struct {
        const char *what;
        const char *src;
        int flags;
        int cmd;
        uint32_t data;
        bool answered;
    } cases[] = {
        {"a daemon's request from loopback", "127.0.0.1", HM_FLAG_PEER, HM_SET_MODE, HM_MODE_LOCKED, false},
        {"a daemon's request from a third address", "127.0.0.4", HM_FLAG_PEER, HM_SET_MODE, HM_MODE_LOCKED, false},
        {"a daemon's request from the peer", "127.0.0.3", HM_FLAG_PEER, HM_GET_STATUS, 0, true},
        {"a local request from root on loopback", "127.0.0.1", HM_FLAG_LOCAL, HM_GET_STATUS, 0, true},
    };
    for (auto &c : cases) {
        HAMgrMsg r{};
        EXPECT_EQ(c.answered ? HAMGR_MSG_SIZE : 0, SendFrom(c.src, c.cmd, c.flags, c.data, &r)) << c.what;
        EXPECT_EQ(HM_MODE_DEFAULT, HmDaemonState(d).hm_lmode) << c.what;
    }
    EXPECT_EQ(0, Status());
}

TEST_F(HmNetTest, ModeNineIsRefusedAndNothingChanges)
{
    HAMgrMsg r{};
    ASSERT_EQ(HAMGR_MSG_SIZE, SendFrom("127.0.0.1", HM_SET_MODE, HM_FLAG_LOCAL, 9, &r));
    EXPECT_EQ("2/7", Sts(r));
    EXPECT_EQ(HM_MODE_DEFAULT, HmDaemonState(d).hm_lmode);
    // A peer request naming mode 9 as its own is not even read.
    auto b = Encoded(HM_GET_STATUS, HM_FLAG_PEER);
    b[71] = 9;
    int fd = ConnectFrom("127.0.0.3", true);
    ASSERT_EQ(0, ZrSendAll(fd, b.data(), b.size(), ZrDeadlineMs(30000)));
    EXPECT_EQ(0, Answer(fd));
    close(fd);
    EXPECT_EQ(HM_MODE_DEFAULT, HmDaemonState(d).hm_pmode);
    EXPECT_EQ(0, Status());
}

TEST_F(HmNetTest, WrongClassClosesWithoutReply)
{
    auto b = Encoded(HM_GET_STATUS, HM_FLAG_LOCAL);
    b[8] = 0;
    int fd = ConnectFrom("127.0.0.1");
    ASSERT_EQ(0, ZrSendAll(fd, b.data(), b.size(), ZrDeadlineMs(30000)));
    EXPECT_EQ(0, Answer(fd));
    close(fd);
    EXPECT_EQ(0, Status());
}

TEST_F(HmNetTest, NonRootSenderIsRefused)
{
    uint16_t port = d->port;
    // Built before the fork: the child allocates nothing.
    auto b = Encoded(HM_SET_MODE, HM_FLAG_LOCAL, HM_MODE_LOCKED);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in da{};
        da.sin_family = AF_INET;
        da.sin_port = htons(port);
        da.sin_addr.s_addr = htonl(0x7F000001);
        if (connect(fd, reinterpret_cast<sockaddr *>(&da), sizeof da) != 0)
            _exit(3);
        if (write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
            _exit(4);
        uint8_t r[HAMGR_MSG_SIZE];
        ssize_t n = read(fd, r, sizeof r);
        _exit(n > 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: answered; 2-4: the child could not try";
    EXPECT_EQ(HM_MODE_DEFAULT, HmDaemonState(d).hm_lmode);
    EXPECT_EQ(0, Status());
}

TEST_F(HmNetTest, StalledHalfRequestHoldsNobodyAndIsDropped)
{
    int fd = ConnectFrom("127.0.0.1");
    auto b = Encoded(HM_SET_MODE, HM_FLAG_LOCAL, HM_MODE_LOCKED);
    ASSERT_EQ(0, ZrSendAll(fd, b.data(), 100, ZrDeadlineMs(30000)));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(d->q_lock);
        for (auto &c : d->conns)
            if (c.hm_local_sockfd >= 0 && c.have == 100)
                return true;
        return false;
    }, kWaitBound, "the half request read"));
    EXPECT_EQ(0, Status()) << "others are served meanwhile";
    Clock::Advance(16ull * 1000000);
    EXPECT_EQ(0, Answer(fd)) << "dropped after its 15 s";
    close(fd);
    EXPECT_EQ(HM_MODE_DEFAULT, HmDaemonState(d).hm_lmode);
}

TEST_F(HmNetTest, TwentyFifthConnectionIsRefused)
{
    std::vector<int> idle;
    for (int i = 0; i < HM_MAX_CONNS; i++)
        idle.push_back(ConnectFrom("127.0.0.1"));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(d->q_lock);
        int n = 0;
        for (auto &c : d->conns)
            n += c.hm_local_sockfd >= 0;
        return n == HM_MAX_CONNS;
    }, kWaitBound, "24 connections held"));
    int extra = ConnectFrom("127.0.0.1");
    auto b = Encoded(HM_GET_STATUS, HM_FLAG_LOCAL);
    (void)ZrSendAll(extra, b.data(), b.size(), ZrDeadlineMs(30000));
    EXPECT_EQ(0, Answer(extra));
    close(extra);
    close(idle.back());
    idle.pop_back();
    ASSERT_TRUE(wait_until([&] { return Status() == 0; }, kWaitBound, "a slot free again"));
    for (int fd : idle)
        close(fd);
}

}  // namespace
}  // namespace hmtest
