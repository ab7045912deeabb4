// Stopping the mount host while another process still holds a file open on
// its mount: the stop ends within its bound, the client's own unmount runs,
// and the log says what was cut short. The holder's descriptor is then dead.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

TEST_F(RealMount, StopWithAFileHeldOpenByAnotherProcess)
{
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    std::string file = h->mnt + "/held";
    int opened[2], go[2];
    ASSERT_EQ(0, pipe(opened));
    ASSERT_EQ(0, pipe(go));
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(opened[0]);
        close(go[1]);
        int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        char ok = fd >= 0 && write(fd, "qvfs1", 5) == 5;
        (void)!write(opened[1], &ok, 1);
        char c;
        (void)!read(go[0], &c, 1);
        // The mount is gone under the descriptor: nothing reads through it.
        char b[8];
        _exit(pread(fd, b, sizeof b, 0) < 0 ? 0 : 1);
    }
    close(opened[1]);
    close(go[0]);
    char ok = 0;
    ASSERT_EQ(1, read(opened[0], &ok, 1));
    ASSERT_EQ(1, ok) << "the holder opened and wrote the file";

    kill(h->host, SIGTERM);
    int rc = rm::Reap(h->host);
    h->host = -1;
    EXPECT_EQ(0, rc) << "a clean stop within the bound (-1: still running, killed)\n" << h->Log();
    std::string log = h->Log();
    EXPECT_NE(std::string::npos, log.find(h->mnt + ": 1 files and 0 directories still open there were closed"))
        << log;
    EXPECT_NE(std::string::npos, log.find(h->mnt + " unmounted (0)")) << "the client's own unmount ran\n" << log;
    EXPECT_FALSE(rm::Mounted(h->mnt));

    close(go[1]);
    EXPECT_EQ(0, rm::Reap(holder)) << "the holder's descriptor still read";
    close(opened[0]);
}

}  // namespace
