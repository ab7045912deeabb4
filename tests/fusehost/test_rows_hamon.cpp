// The HA monitor of a hosted client: a process registers through the host's
// control device as the HA daemon does; when it ends with a reset on death
// pending, or stops checking in, the node (the host) resets, and its mount
// stops being served.
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include "fsmlib/hamon.h"
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

constexpr int kInterval = 3;  // the shortest interval the monitor takes

// A registered process in a child: it sets the interval (when given),
// registers with or without a reset on death, says so on a pipe, then
// either ends at once or waits, never checking in, until it is killed.
struct Registrant {
    pid_t pid = -1;

    bool Start(Host *h, int interval, int death, bool end_at_once)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("QVFS_HOST_SOCKET", h->sock.c_str(), 1);
            if (interval != 0 && HaSetIntervalTimer(interval) != interval)
                _exit(1);
            if (HaStartProcMon(death) != 0)
                _exit(2);
            char ok = 'r';
            if (write(ready[1], &ok, 1) != 1)
                _exit(3);
            if (end_at_once)
                _exit(0);
            for (;;)
                pause();
        }
        close(ready[1]);
        char got = 0;
        bool ok = pid > 0 && read(ready[0], &got, 1) == 1 && got == 'r';
        close(ready[0]);
        return ok;
    }
    ~Registrant()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The host ended by a node reset: its exit status is the layer's reset
// status and it said so; the mount it served is taken away.
void ExpectReset(Host *h, std::chrono::milliseconds bound)
{
    EXPECT_EQ(98, rm::Reap(h->host, bound)) << h->Log();
    h->host = -1;
    EXPECT_NE(std::string::npos, h->Log().find("node reset")) << h->Log();
    if (rm::Mounted(h->mnt)) {
        struct stat st;
        errno = 0;
        EXPECT_EQ(-1, stat((h->mnt + "/.").c_str(), &st)) << "nothing serves the mount any more";
        EXPECT_EQ(ENOTCONN, errno) << strerror(errno);
        EXPECT_EQ(0, umount2(h->mnt.c_str(), MNT_DETACH)) << strerror(errno);
    }
    h->mounted = false;
}

TEST_F(RealMount, HaRegistrantEndingWithResetOnDeathResetsTheHost)
{
    Host *h = MountedHost(1);
    ASSERT_NE(nullptr, h);
    Registrant r;
    ASSERT_TRUE(r.Start(h, 0, 1, true));
    ExpectReset(h, kWaitBound);
}

TEST_F(RealMount, HaRegistrationThatLapsesResetsTheHost)
{
    Host *h = StartHost(1);
    ASSERT_NE(nullptr, h);
    // A process registered without a reset on death that ends only ends
    // its registration; it also sets the interval the next one gets.
    Registrant kept;
    ASSERT_TRUE(kept.Start(h, kInterval, 0, true));
    int status = 0;
    ASSERT_EQ(kept.pid, waitpid(kept.pid, &status, 0));
    kept.pid = -1;
    EXPECT_EQ(0, kill(h->host, 0)) << "the host lives on";

    auto t0 = std::chrono::steady_clock::now();
    Registrant silent;
    ASSERT_TRUE(silent.Start(h, 0, 0, false));
    // Missed for two intervals and a tick at most; never before one.
    ExpectReset(h, std::chrono::milliseconds(2 * kInterval * 1000 + 500) + kWaitBound);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::seconds(kInterval));
}

}  // namespace
