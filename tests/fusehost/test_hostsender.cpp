// Who a request on the mount host's socket acts for, and what one user may
// hold there. Each request is its sender's: a child that inherited a
// connection, a process that gave up root after connecting. Connections are
// bounded per user and in all, and one that sends nothing is closed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/linuxif/fusehost/hostctl.h"
#include "extapi/zrapi.h"
#include "include/zrhostmsg.h"
#include "libutil/zrioctl.h"
#include "libutil/zrsockio.h"
#include "tests/fusehost/hostprog.h"
#include "tests/support/wait_until.h"

namespace {

using hostprog::HostCtl;

constexpr uid_t kNobody = 65534;

// Drops to uid (and the same gid) with no supplementary groups: true when
// done.
bool DropTo(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// Threads of process pid now.
int Threads(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A connection to the socket at path, or -1.
int Connect(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the host serves fd: a request it does not know is answered
// (EINVAL), a connection it refused or dropped is closed unanswered.
bool Served(int fd)
{
    zrhost_req_t q{ZRHOST_MAGIC, ZRHOST_VERSION, 77, 0, 0, 0};
    uint8_t b[ZRHOST_REQ_SIZE];
    zrhost_req_encode(&q, b);
    if (send(fd, b, sizeof b, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof b))
        return false;
    uint8_t a[ZRHOST_ANS_SIZE];
    return ZrRecvExact(fd, a, sizeof a, 1, ZrDeadlineMs(30000)) == ZRHOST_ANS_SIZE;
}

// Whether the host has closed fd (it reads as ended).
bool ClosedByHost(int fd)
{
    short rev = 0;
    if (ZrWaitFd(fd, POLLIN | POLLRDHUP, 1, ZrDeadlineMs(0), &rev) != 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0 || (rev & (POLLHUP | POLLRDHUP)) != 0;
}

// A root process opens the device, then forks: the child's request is the
// child's, its record copied into the child's memory, the parent's left
// alone. And a process that opens the device as root and then gives root up
// is answered as what it has become.
TEST_F(HostCtl, ARequestActsForTheProcessThatSentIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "callers of other identities need root";
    EXPECT_EQ(0, InChild(0, [] {
        static unsigned char when[sizeof(zrfs_mount_change_time_t)];
        memset(when, 0xAB, sizeof when);
        int fd = ZrIoctlOpen(ZRFSCTL_DEVICE, O_RDWR);
        if (fd < 0)
            return 10;
        pid_t child = fork();
        if (child == 0) {
            if (ZrIoctl(fd, GETMNTCHGTIME, when) != 0)
                _exit(1);
            for (unsigned char c : when)
                if (c != 0xAB)
                    _exit(0);
            _exit(2);   // answered, but not into this process
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return 11;
        if (WEXITSTATUS(status) != 0)
            return 20 + WEXITSTATUS(status);
        for (unsigned char c : when)
            if (c != 0xAB)
                return 30;  // the child's answer landed in the parent
        return 0;
    })) << "21: the child's request failed; 22: its answer went elsewhere; 30: into the parent";

    EXPECT_EQ(0, InChild(0, [] {
        int fd = ZrIoctlOpen(ZRFSCTL_DEVICE, O_RDWR);
        if (fd < 0)
            return 10;
        // As root on this connection: the switch is root's to use.
        if (ZrIoctl(fd, ZRFSCTL_PERMCHK_DISABLE, nullptr) != 0 || ZrIoctl(fd, ZRFSCTL_PERMCHK_ENABLE, nullptr) != 0)
            return 11;
        if (!DropTo(kNobody))
            return 12;
        zrfs_mount_change_time_t when;
        int off = ZrIoctl(fd, ZRFSCTL_PERMCHK_DISABLE, nullptr);
        int off_errno = errno;
        int time = ZrIoctl(fd, GETMNTCHGTIME, &when);
        int time_errno = errno;
        return off == -1 && off_errno == EPERM && time == -1 && time_errno == EPERM ? 0 : 13;
    })) << "13: the process that gave up root was still answered as root";
    EXPECT_GT(HaGetIntervalTimer(), 0) << "others are still served";
}

// A user who opens connection after connection gets the share of one user;
// the rest are refused and closed at once, and said so in the log. The
// host's threads stay bounded, and root is still served.
TEST_F(HostCtl, ConnectionFloodingIsBoundedPerUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's connections need root";
    constexpr int kFlood = 300, kShare = HostCtlLimits{}.per_user;
    ASSERT_GT(HaGetIntervalTimer(), 0);
    HaCloseControlDevice();
    int before = Threads(host);
    ASSERT_GT(before, 0);
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    std::string path = sock;
    pid_t flood = fork();
    ASSERT_GE(flood, 0);
    if (flood == 0) {
        close(ready[0]);
        close(go[1]);
        if (!DropTo(kNobody))
            _exit(2);
        static int fds[kFlood];
        for (int i = 0; i < kFlood; i++)
            if ((fds[i] = Connect(path)) < 0)
                _exit(3);
        // Wait (bounded) until the host has closed all but one user's share.
        int open = kFlood;
        uint64_t deadline = ZrDeadlineMs(30000);
        while (open > kShare && ZrNowMs() < deadline) {
            open = 0;
            for (int fd : fds)
                open += !ClosedByHost(fd);
            if (open > kShare)
                usleep(1000);
        }
        int served = 0;
        for (int fd : fds)
            if (!ClosedByHost(fd))
                served += Served(fd);
        char r[2] = {static_cast<char>(open == kShare), static_cast<char>(served == kShare)};
        (void)!write(ready[1], r, sizeof r);
        char c;
        (void)!read(go[0], &c, 1);   // hold them while the host is looked at
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char r[2] = {0, 0};
    ASSERT_EQ(2, read(ready[0], r, sizeof r));
    EXPECT_EQ(1, r[0]) << "one user keeps " << kShare << " connections, the rest are closed";
    EXPECT_EQ(1, r[1]) << "the share it keeps is served";
    EXPECT_LE(Threads(host), before + kShare + 2) << "a thread per held connection only";
    EXPECT_GT(HaGetIntervalTimer(), 0) << "root is still served meanwhile";
    HaCloseControlDevice();
    EXPECT_NE(std::string::npos, Log().find("(user 65534) refused")) << Log();
    close(go[1]);
    int status = 0;
    ASSERT_EQ(flood, waitpid(flood, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(ready[0]);
}

// The limits and the idle time, on a server of this process with small
// figures: each user's share, the share of all users but root, the room of
// everyone; a connection that sends nothing, or half a request, goes after
// the idle time.
class HostLimits : public ::testing::Test {
protected:
    std::string dir, sock;
    HostCtlServer *srv = nullptr;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "other users' connections need root";
        char tmpl[] = "/tmp/qvhostlim.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        sock = dir + "/host.sock";
    }

    void Start(int idle_ms)
    {
        HostCtlLimits lim;
        lim.per_user = 3;
        lim.unprivileged = 5;
        lim.total = 7;
        lim.idle_ms = idle_ms;
        std::string why;
        srv = HostCtlStart(sock, nullptr, "zrfs", &why, lim);
        ASSERT_NE(nullptr, srv) << why;
    }
    void TearDown() override
    {
        if (srv != nullptr) {
            EXPECT_TRUE(HostCtlStop(srv));
        }
        if (!dir.empty())
            (void)system(("rm -rf '" + dir + "'").c_str());
    }

    // A child of uid that opens n connections and answers, on a pipe, how
    // many of them the host serves; it holds them until killed.
    pid_t Holder(uid_t uid, int n, int *answer)
    {
        int a[2];
        if (pipe(a) != 0)
            return -1;
        std::string path = sock;
        pid_t pid = fork();
        if (pid == 0) {
            close(a[0]);
            if (uid != 0 && !DropTo(uid))
                _exit(2);
            std::vector<int> fds;
            char served = 0;
            for (int i = 0; i < n; i++) {
                int fd = Connect(path);
                // Each served before the next, so that the count is exact.
                if (fd >= 0 && Served(fd))
                    served++;
                fds.push_back(fd);
            }
            (void)!write(a[1], &served, 1);
            for (;;)
                pause();
        }
        close(a[1]);
        *answer = a[0];
        return pid;
    }
};

TEST_F(HostLimits, SharesPerUserAndInAll)
{
    Start(600000);
    struct {
        const char *who;
        uid_t uid;
        int tries, served;
    } rows[] = {
        {"one user: its share of 3", kNobody, 5, 3},
        {"another: what is left of 5 for users other than root", kNobody - 1, 5, 2},
        {"root: what is left of 7 in all", 0, 5, 2},
    };
    std::vector<pid_t> held;
    for (auto &row : rows) {
        int answer = -1;
        pid_t pid = Holder(row.uid, row.tries, &answer);
        ASSERT_GT(pid, 0) << row.who;
        held.push_back(pid);
        char served = -1;
        EXPECT_EQ(1, read(answer, &served, 1)) << row.who;
        EXPECT_EQ(row.served, served) << row.who;
        close(answer);
    }
    // Room again once they go.
    for (pid_t pid : held) {
        kill(pid, SIGKILL);
        int status = 0;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
    }
    EXPECT_TRUE(wait_until([&] {
        int fd = Connect(sock);
        bool ok = fd >= 0 && Served(fd);
        if (fd >= 0)
            close(fd);
        return ok;
    }, kWaitBound, "a connection served again"));
}

TEST_F(HostLimits, IdleConnectionsAreClosed)
{
    Start(300);
    int silent = Connect(sock);
    int half = Connect(sock);
    ASSERT_GE(silent, 0);
    ASSERT_GE(half, 0);
    uint8_t b[ZRHOST_REQ_SIZE] = {};
    ASSERT_EQ(10, send(half, b, 10, MSG_NOSIGNAL));
    EXPECT_TRUE(wait_until([&] { return ClosedByHost(silent); }, kWaitBound, "the silent connection closed"));
    EXPECT_TRUE(wait_until([&] { return ClosedByHost(half); }, kWaitBound, "the half request's connection closed"));
    EXPECT_FALSE(Served(silent));
    close(silent);
    close(half);
    int fd = Connect(sock);
    EXPECT_TRUE(fd >= 0 && Served(fd)) << "a connection that asks is served";
    close(fd);
}

}  // namespace
