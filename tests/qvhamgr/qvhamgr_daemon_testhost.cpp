// qvhamgr_daemon for the tests: the control device is a stand-in whose
// requests are appended to QVTEST_CTL_RECORD; its reset ends this host's
// daemon (its process group) after recording it, as a reset would. Fixed
// host paths lie under QVTEST_HOST_ROOT when it is set.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include "fsmlib/hamon.h"
#include "libutil/zrenv.h"
#include "libutil/zrioctl.h"
#include "qvhamgr/hmcmd.h"

namespace {

void Record(const char *what)
{
    const char *path = getenv("QVTEST_CTL_RECORD");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%s %ld\n", what, static_cast<long>(getpid()));
    (void)write(fd, line, static_cast<size_t>(n));
    fsync(fd);
    close(fd);
}

int Open(void *, const char *, int) { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

int Ioctl(void *, int, unsigned long req, void *)
{
    if (req == MON_SUSPEND)
        Record("disable");
    else if (req == MON_RESUME)
        Record("enable");
    else if (req == MON_SMITH) {
        Record("reset");
        kill(-getpgrp(), SIGKILL);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    static zr_ioctl_ops_t ops;
    ops.open = Open;
    ops.ioctl = Ioctl;
    ZrIoctlInstall(&ops);
    static zr_env_ops_t env;
    env.host_root = getenv("QVTEST_HOST_ROOT");
    ZrEnvInstall(&env);
    return QvHamgrDaemonMain(argc, argv);
}
