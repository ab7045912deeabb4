// zrfs_host started as a program; this test process and its children reach
// the hosted kernel client's control device through the libraries' ordinary
// calls, as programs of the host do where no kernel device exists.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include "extapi/zrapi.h"
#include "fsmlib/hamon.h"
#include "include/zrhostmsg.h"
#include "libutil/zrhostcall.h"
#include "libutil/zrioctl.h"
#include "libutil/zrsockio.h"
#include "tests/fusehost/hostprog.h"
#include "tests/support/wait_until.h"

namespace {

// The monitor's "next message" request (read and write of a pointer-sized
// record, as the client's control device numbers it).
constexpr unsigned long kMonGetLog = _IOWR(0xE5, 0x87, void *);

using hostprog::HostCtl;

TEST_F(HostCtl, RecordsCopiedInAndOutOfTheCaller)
{
    EXPECT_EQ(5, HaGetIntervalTimer()) << "the monitor's default interval";
    EXPECT_EQ(7, HaSetIntervalTimer(7));
    HaCloseControlDevice();
    EXPECT_EQ(7, HaGetIntervalTimer()) << "the host keeps the client's state across descriptors";
    // An argument the caller has not mapped faults in the caller, as a
    // kernel's copy would.
    int fd = ZrIoctlOpen(ZRFSCTL_DEVICE0, O_RDWR);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(-1, ZrIoctl(fd, MON_SMITH_INTERVAL, reinterpret_cast<void *>(16)));
    EXPECT_EQ(EFAULT, errno);
    EXPECT_EQ(0, ZrIoctlClose(fd));
}

TEST_F(HostCtl, EachCallerIsItself)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "callers of other identities need root";
    // The permission switch is kept per process: a second switch-off from
    // the same process is refused, another process gets its own.
    auto switch_off = [] {
        int fd = ZrIoctlOpen(ZRFSCTL_DEVICE, O_RDWR);
        if (fd < 0)
            return 10;
        int first = ZrIoctl(fd, ZRFSCTL_PERMCHK_DISABLE, nullptr);
        int again = ZrIoctl(fd, ZRFSCTL_PERMCHK_DISABLE, nullptr);
        int again_errno = errno;
        int back = ZrIoctl(fd, ZRFSCTL_PERMCHK_ENABLE, nullptr);
        ZrIoctlClose(fd);
        return first == 0 && again == -1 && again_errno == EEXIST && back == 0 ? 0 : 11;
    };
    EXPECT_EQ(0, InChild(0, switch_off));
    EXPECT_EQ(0, InChild(0, switch_off)) << "a new process starts without the switch";
    // The client's own check of the caller: only user 0 may use the device.
    EXPECT_EQ(0, InChild(65534, [] {
        int fd = ZrIoctlOpen(ZRFSCTL_DEVICE, O_RDWR);
        if (fd < 0)
            return 10;
        int rc = ZrIoctl(fd, ZRFSCTL_PERMCHK_DISABLE, nullptr);
        return rc == -1 && errno == EPERM ? 0 : 11;
    }));
}

// A request for the monitor's next message waits until one comes; its
// caller dies meanwhile. The request was sent before the death, so the host
// reads it after, and the wait must end as a dying process's does.
TEST_F(HostCtl, ACallerThatDiesEndsItsWait)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the monitor's log is root's";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ZrHostCtlOpen();
        if (fd < 0)
            _exit(10);
        static char buf[4096];
        zrhost_req_t q{ZRHOST_MAGIC, ZRHOST_VERSION, ZRHOST_OP_CTL_IOCTL, kMonGetLog,
                       reinterpret_cast<uintptr_t>(buf), 0};
        uint8_t b[ZRHOST_REQ_SIZE];
        zrhost_req_encode(&q, b);
        _exit(write(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b) ? 0 : 11);
    }
    // The child is reaped only after the host saw its request: until then
    // it stays a dead process the host can still name, as a caller that
    // dies while its request is under way is.
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
    EXPECT_TRUE(info.si_code == CLD_EXITED && info.si_status == 0) << info.si_code << " " << info.si_status;
    std::string want = "process " + std::to_string(pid) + " left during a request";
    EXPECT_TRUE(wait_until([&] { return Log().find(want) != std::string::npos; }, kWaitBound, "the wait ended"))
        << Log();
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_GT(HaGetIntervalTimer(), 0) << "others are still served";
}

// What mount(2) and umount(2) refuse before the client is asked.
TEST_F(HostCtl, MountRequestsTheHostRefuses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounts are root's";
    std::string file = dir + "/plain";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    struct {
        const char *what;
        std::string target, type;
        const void *data;
        int want;
    } cases[] = {
        {"another file-system type", dir, "ext4", nullptr, ENODEV},
        {"a relative target, which would be the host's own directory's", "mnt", "zrfs", nullptr, EINVAL},
        {"a target that is not there", dir + "/none", "zrfs", nullptr, ENOENT},
        {"a target that is a file", file, "zrfs", nullptr, ENOTDIR},
        {"data the caller has not mapped", dir, "zrfs", reinterpret_cast<const void *>(16), EFAULT},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.want, ZrHostMount("qvfs1", c.target.c_str(), c.type.c_str(), 0, c.data)) << c.what;
    EXPECT_EQ(EINVAL, ZrHostUmount(dir.c_str())) << "nothing is mounted there";
    std::string target = dir;
    EXPECT_EQ(0, InChild(65534, [&] {
        return ZrHostMount("qvfs1", target.c_str(), "zrfs", 0, nullptr) == EPERM &&
                       ZrHostUmount(target.c_str()) == EPERM
                   ? 0
                   : 1;
    })) << "only the super-user mounts and unmounts";
}

TEST_F(HostCtl, MalformedRequestsCloseOnlyTheirConnection)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, sock.c_str());
    struct {
        const char *what;
        uint32_t magic;
        uint16_t version, op;
    } cases[] = {
        {"wrong magic", 0x12345678u, ZRHOST_VERSION, ZRHOST_OP_CTL_OPEN},
        {"another version", ZRHOST_MAGIC, 9, ZRHOST_OP_CTL_OPEN},
        {"a payload over the limit", ZRHOST_MAGIC, ZRHOST_VERSION, ZRHOST_OP_MOUNT},
    };
    for (auto &c : cases) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) << c.what;
        zrhost_req_t q{c.magic, c.version, c.op, 0, 0, c.op == ZRHOST_OP_MOUNT ? ZRHOST_PAYLOAD_MAX + 1u : 0u};
        uint8_t b[ZRHOST_REQ_SIZE];
        zrhost_req_encode(&q, b);
        ASSERT_EQ(0, ZrSendAll(fd, b, sizeof b, ZrDeadlineMs(30000))) << c.what;
        uint8_t a[ZRHOST_ANS_SIZE];
        EXPECT_LE(ZrRecvExact(fd, a, sizeof a, 1, ZrDeadlineMs(30000)), 0) << c.what << ": closed, no answer";
        close(fd);
    }
    // A request before the open, and an unknown operation, are answered.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    for (uint16_t op : {static_cast<uint16_t>(ZRHOST_OP_CTL_IOCTL), static_cast<uint16_t>(77)}) {
        zrhost_req_t q{ZRHOST_MAGIC, ZRHOST_VERSION, op, MON_SMITH_INTERVAL, 0, 0};
        uint8_t b[ZRHOST_REQ_SIZE];
        zrhost_req_encode(&q, b);
        ASSERT_EQ(0, ZrSendAll(fd, b, sizeof b, ZrDeadlineMs(30000)));
        uint8_t a[ZRHOST_ANS_SIZE];
        ASSERT_EQ(ZRHOST_ANS_SIZE, ZrRecvExact(fd, a, sizeof a, 1, ZrDeadlineMs(30000)));
        zrhost_ans_t ans;
        ASSERT_EQ(0, zrhost_ans_decode(a, &ans));
        EXPECT_EQ(-1, ans.result);
        EXPECT_EQ(op == ZRHOST_OP_CTL_IOCTL ? EBADF : EINVAL, ans.error);
    }
    close(fd);
    EXPECT_GT(HaGetIntervalTimer(), 0) << "others are still served";
}

// The host stops on SIGTERM also when its socket's file was removed (a
// cleaned run directory): nothing can connect to it any more, and nothing
// needs to for the stop.
TEST_F(HostCtl, StopsAfterItsSocketFileWasRemoved)
{
    ASSERT_EQ(0, unlink(sock.c_str()));
    ASSERT_EQ(0, kill(host, SIGTERM));
    int status = 0;
    bool ended = wait_until([&] { return waitpid(host, &status, WNOHANG) == host; }, kWaitBound, "the host's exit");
    if (!ended) {
        kill(host, SIGKILL);
        waitpid(host, &status, 0);
    }
    host = -1;
    EXPECT_TRUE(ended) << Log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << Log();
}

}  // namespace
