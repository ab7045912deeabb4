/*
 * Runs a program with its standard output on a pipe and later collects its exit. The start call
 * opens and checks the file once, forks, and has the child exec that same descriptor, while a
 * second, close-on-exec pipe tells the parent whether the exec worked. After a successful start
 * the caller reads the handle's stream and then calls the finish function, which closes the stream
 * and reaps the child.
 */
#include "fsmlib/extprog.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

extern char **environ;

namespace {

// Descriptors the child arranges, kept above the standard ones so that no
// dup2 overwrites one still needed.
constexpr int HIGH_FD = 10;
// In the child: the program's file (left open for interpreters, which read
// a script through /dev/fd/3) and the exec-failure report.
constexpr int CHILD_PROG_FD = 3;
constexpr int CHILD_STATUS_FD = 4;

// Takes over fd: it is closed even when the duplication fails, and the errno of fcntl survives the
// close.
int high_dup(int fd)
{
    int h = fcntl(fd, F_DUPFD_CLOEXEC, HIGH_FD);
    int e = errno;
    close(fd);
    errno = e;
    return h;
}

void close_all(int *fds, int n)
{
    for (int i = 0; i < n; i++)
        if (fds[i] >= 0)
            close(fds[i]);
}

// Only async-signal-safe calls from here to the exec.
[[noreturn]] void child(int nul, int out_w, int prog, int status_w, char *const argv[], int maxfd)
{
    int err = 0;
    if (dup2(nul, 0) < 0 || dup2(out_w, 1) < 0 || dup2(prog, CHILD_PROG_FD) < 0 ||
        dup3(status_w, CHILD_STATUS_FD, O_CLOEXEC) < 0) {
        err = errno;
    } else {
        // Descriptors 0 to 4 stay; the loop does the same job where the system call fails.
        if (syscall(SYS_close_range, CHILD_STATUS_FD + 1, ~0u, 0) != 0)
            for (int fd = CHILD_STATUS_FD + 1; fd < maxfd; fd++)
                close(fd);
        fexecve(CHILD_PROG_FD, argv, environ);
        err = errno;
    }
    ssize_t n = write(CHILD_STATUS_FD, &err, sizeof err);
    (void)n;
    // Reached only without a successful exec. _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    _exit(127);
}

}  // namespace

int zr_prog_start(const char *path, char *const argv[], zr_prog_t *p)
{
    p->pid = -1;
    p->out = nullptr;
    int prog = open(path, O_PATH | O_CLOEXEC);
    if (prog < 0)
        return -1;
    struct stat st;
    if (fstat(prog, &st) != 0) {
        int e = errno;
        close(prog);
        errno = e;
        return -1;
    }
    // Checked on the open descriptor, so the file examined is the one executed. Mode 0775 is
    // refused, since 0775 & 022 leaves 020; 0755 passes.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ZrGetEuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        Error_Output("%s is not run: it must be a regular file owned by root or uid %u and not writable by group "
                     "or others (owner %u, mode 0%o)\n",
                     path, (unsigned)ZrGetEuid(), (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777));
        close(prog);
        errno = EPERM;
        return -1;
    }
    // prog, nul, output read/write ends, exec-report read/write ends.
    int fds[6] = {-1, -1, -1, -1, -1, -1};
    fds[0] = high_dup(prog);
    int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nul >= 0)
        fds[1] = high_dup(nul);
    int out[2] = {-1, -1}, status[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) == 0) {
        fds[2] = high_dup(out[0]);
        fds[3] = high_dup(out[1]);
    }
    if (pipe2(status, O_CLOEXEC) == 0) {
        fds[4] = high_dup(status[0]);
        fds[5] = high_dup(status[1]);
    }
    for (int fd : fds)
        if (fd < 0) {
            int e = errno;
            close_all(fds, 6);
            errno = e;
            return -1;
        }
    // Looked up before the fork because sysconf is not async-signal-safe.
    long maxfd = sysconf(_SC_OPEN_MAX);
    if (maxfd < 0 || maxfd > INT_MAX)
        maxfd = 65536;
    pid_t pid = fork();
    if (pid == 0)
        child(fds[1], fds[3], fds[0], fds[5], argv, (int)maxfd);
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    // While the parent held these write ends, neither pipe would reach end of file, and the read
    // below would block after a good exec.
    close(fds[3]);
    close(fds[5]);
    if (pid < 0) {
        close(fds[2]);
        close(fds[4]);
        errno = e;
        return -1;
    }
    // The report pipe closes at the exec; a number on it is the exec's failure.
    int err = 0;
    ssize_t n;
    do
        n = read(fds[4], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(fds[4]);
    // End of file gives n == 0 and means the exec succeeded. A full int means it failed, so the
    // child is reaped here and its errno passed on.
    if (n == (ssize_t)sizeof err) {
        close(fds[2]);
        int st2;
        while (waitpid(pid, &st2, 0) < 0 && errno == EINTR) {
        }
        errno = err != 0 ? err : ENOEXEC;
        return -1;
    }
    p->out = fdopen(fds[2], "r");
    if (p->out == nullptr) {
        e = errno;
        close(fds[2]);
        int st2;
        while (waitpid(pid, &st2, 0) < 0 && errno == EINTR) {
        }
        errno = e;
        return -1;
    }
    p->pid = pid;
    return 0;
}

int zr_prog_finish(zr_prog_t *p, int *status)
{
    if (p->out != nullptr) {
        // Closed before the wait: a child still writing then gets SIGPIPE or EPIPE instead of
        // blocking on a full pipe forever.
        fclose(p->out);
        p->out = nullptr;
    }
    if (p->pid <= 0)
        return -1;
    int st = 0;
    pid_t r;
    do
        r = waitpid(p->pid, &st, 0);
    while (r < 0 && errno == EINTR);
    p->pid = -1;
    if (r < 0)
        return -1;
    // This is the raw wait status: exit code 1 arrives as 256. A non-zero exit still returns 0.
    if (status != nullptr)
        *status = st;
    return 0;
}
