// zrfs_host started as a program for the test: this test process and its
// children reach the hosted kernel client's control device through the
// libraries' ordinary calls, as programs of the host do where no kernel
// device exists.
#pragma once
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
#include "fsmlib/hamon.h"
#include "libutil/zrhostcall.h"
#include "libutil/zrioctl.h"
#include "libutil/zrsockio.h"
#include "tests/support/wait_until.h"

namespace hostprog {

class HostCtl : public ::testing::Test {
protected:
    std::string dir, sock;
    pid_t host = -1;

    void SetUp() override
    {
        struct stat st;
        if (stat(ZRFSCTL_DEVICE0, &st) == 0)
            GTEST_SKIP() << "this machine has a kernel control device";
        char tmpl[] = "/tmp/qvhost.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, chmod(dir.c_str(), 0755)) << "callers of every identity reach the socket";
        sock = dir + "/run/host.sock";
        // Readiness comes on a datagram socket of ours, as a service
        // manager's.
        std::string notify = dir + "/notify";
        int nfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, notify.c_str());
        ASSERT_EQ(0, bind(nfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            // Ends with the test, should the test die first.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            setenv("NOTIFY_SOCKET", notify.c_str(), 1);
            int log = open((dir + "/host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (log >= 0)
                dup2(log, 2);
            execl(ZRFS_HOST, "zrfs_host", "-s", sock.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        char msg[64] = {};
        short rev = 0;
        ASSERT_EQ(0, ZrWaitFd(nfd, POLLIN, 1, ZrDeadlineMs(60000), &rev)) << "zrfs_host never became ready";
        ASSERT_GT(recv(nfd, msg, sizeof msg - 1, 0), 0);
        EXPECT_STREQ("READY=1", msg);
        close(nfd);
        setenv(ZRHOST_SOCKET_ENV, sock.c_str(), 1);
    }

    void TearDown() override
    {
        HaCloseControlDevice();
        unsetenv(ZRHOST_SOCKET_ENV);
        if (host > 0) {
            kill(host, SIGTERM);
            int status = 0;
            ASSERT_EQ(host, waitpid(host, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a clean stop, status " << status;
        }
        if (!dir.empty())
            (void)system(("rm -rf '" + dir + "'").c_str());
    }

    std::string Log()
    {
        std::string text;
        FILE *f = fopen((dir + "/host.log").c_str(), "re");
        if (f) {
            char b[4096];
            size_t n;
            while ((n = fread(b, 1, sizeof b, f)) > 0)
                text.append(b, n);
            fclose(f);
        }
        return text;
    }

    // Runs fn in a child process (as uid when not 0); its exit status.
    template <typename F> int InChild(uid_t uid, F fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
                _exit(100);
            _exit(fn());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
    }
};

}  // namespace hostprog
