// The built programs themselves: each name picks its form of the command
// line. Run only to their usage errors, which need no privileges, no port
// mapper and no mount.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

struct Ran {
    int status = -1;
    std::string err;
};

// Runs the program under the given argv[0] with its standard error read.
Ran Exec(const char *path, std::vector<std::string> args)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path, argv.data());
        _exit(127);
    }
    close(fds[1]);
    Ran r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

TEST(MountPrograms, NameChoosesTheForm)
{
    struct Case {
        const char *path;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        // Positional: too few arguments.
        {MOUNT_ZRFS_BIN, {"mount_zrfs", "qvfs1"}, "Usage: mount_zrfs [-t zrfs] [-o options..]"},
        // The same program under the other name takes options.
        {MOUNT_ZRFS_BIN, {"/sbin/mount.zrfs", "-t", "nfs", "qvfs1", "/mnt/qvfs1"}, "Unknown filesystem type nfs"},
        {MOUNT_DOT_ZRFS_BIN, {MOUNT_DOT_ZRFS_BIN, "-t", "nfs", "qvfs1", "/mnt/qvfs1"}, "Unknown filesystem type nfs"},
        {MOUNT_DOT_ZRFS_BIN, {"mount_zrfs", "-o"}, "Usage: mount_zrfs"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Ran r = Exec(c.path, c.args);
        EXPECT_EQ(r.status, 22) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("threads=<value>"), std::string::npos) << "the usage lists the options";
    }
}

}  // namespace
