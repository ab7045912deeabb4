// The mount command's system calls as the programs use them (the seam's
// defaults): the background child's detach, the shell with its output, and
// mount(2) reporting its error number.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "client/util/mount_zrfs.h"
#include "client/util/mountsys.h"

namespace {

// After the detach, descriptors 0 to 2 stay open (on /dev/null), so the next
// file opened never becomes standard output or error.
TEST(MountSys, DetachKeepsStandardDescriptorsTaken)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        close(1);
        close(2);
        if (MountSysDefaults()->detach_fn() != 0)
            _exit(1);
        for (int fd = 0; fd <= 2; fd++)
            if (fcntl(fd, F_GETFD) < 0)
                _exit(2);
        int fd = open("/dev/null", O_RDONLY);
        char cwd[16] = "";
        _exit(fd > 2 && getcwd(cwd, sizeof cwd) != nullptr && strcmp(cwd, "/") == 0 && getsid(0) == getpid() ? 0 : 3);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 0);
}

TEST(MountSys, ShellAndMountCalls)
{
    const mountsys_ops_t *sys = MountSysDefaults();
    char out[8];
    EXPECT_EQ(sys->shell_fn("printf 'SubState=active\\n'", out, sizeof out), 0);
    EXPECT_STREQ(out, "SubStat") << "cut to the buffer, terminated";
    EXPECT_EQ(WEXITSTATUS(sys->shell_fn("exit 3", nullptr, 0)), 3);

    mntargs_t args{};
    int err = sys->mount_fn("qvfs1", "/nonexistent/qvfs1", "zrfs", 0, &args);
    EXPECT_NE(err, 0);
    EXPECT_NE(err, -1) << "an error number, not the call's -1";
}

}  // namespace
