// Record locks and waits through a real mount, as processes meet them: a
// close leaves other processes' locks alone, blocked waiters each get their
// turn, many waiters neither stall the mount nor outlive a kill, a caller
// waiting on a stopped manager can be killed, and the locks of a host that
// died go.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <functional>
#include <string>
#include <vector>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

// The system call a process is blocked in, as /proc shows it ("running"
// while it runs in user space).
std::string SyscallOf(pid_t pid)
{
    std::string s = ReadWholeFile("/proc/" + std::to_string(pid) + "/syscall");
    return s.substr(0, s.find(' '));
}
bool InSyscall(pid_t pid, long nr) { return SyscallOf(pid) == std::to_string(nr); }

// The first argument of the system call a process is blocked in.
long FirstArgOf(pid_t pid)
{
    std::string s = ReadWholeFile("/proc/" + std::to_string(pid) + "/syscall");
    size_t at = s.find(' ');
    return at == std::string::npos ? -1 : strtol(s.c_str() + at + 1, nullptr, 16);
}

// A child that runs fn and exits with its answer (an errno, 0 done).
pid_t Child(std::function<int()> fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

// F_SETLK or F_SETLKW of a write lock on bytes 0-99 (unlock with F_UNLCK):
// 0 or the errno.
int WriteLock(int fd, int cmd, short type = F_WRLCK)
{
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_len = 100;
    return fcntl(fd, cmd, &fl) == 0 ? 0 : errno;
}

// A lock refused without waiting reads EAGAIN or EACCES.
int Refused(int e) { return e == EACCES ? EAGAIN : e; }

// A process that holds a file open and takes or gives locks on command:
// each command a byte on one pipe, each answer the errno on the other.
class Holder {
public:
    explicit Holder(const std::string &path)
    {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The parent's ends: with them open here the commands never end.
            close(to[1]);
            close(from[0]);
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            char cmd;
            while (read(to[0], &cmd, 1) == 1) {
                int rc = fd < 0 ? errno : Run(fd, path, cmd);
                if (write(from[1], &rc, sizeof rc) != sizeof rc)
                    break;
            }
            _exit(0);
        }
        close(to[0]);
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    ~Holder()
    {
        close(to_);
        close(from_);
        if (pid_ > 0)
            rm::Reap(pid_);
    }
    // The command's answer: the errno, -2 when none came within the bound.
    int Do(char cmd)
    {
        if (write(to_, &cmd, 1) != 1)
            return -1;
        short rev = 0;
        if (ZrWaitFd(from_, POLLIN, 1, ZrDeadlineMs(static_cast<int>(kWaitBound.count())), &rev) != 0)
            return -2;
        int rc = -1;
        return read(from_, &rc, sizeof rc) == sizeof rc ? rc : -1;
    }
    pid_t pid() const { return pid_; }

private:
    // w: lockf bytes 0-99; u: unlock them; o: open and close the file once
    // more (which ends this process's locks on it).
    static int Run(int fd, const std::string &path, char cmd)
    {
        switch (cmd) {
        case 'w': return lockf(fd, F_TLOCK, 100) == 0 ? 0 : errno;
        case 'u': return WriteLock(fd, F_SETLK, F_UNLCK);
        case 'o': {
            int fd2 = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            return fd2 < 0 ? errno : close(fd2) == 0 ? 0 : errno;
        }
        }
        return EINVAL;
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// Whether a process of the other host may take the lock now.
int TryFrom(const std::string &path)
{
    return rm::AsUser(0, [&] {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        return fd < 0 ? 100 : Refused(WriteLock(fd, F_SETLK));
    });
}

class LockWait : public RealMount {
protected:
    Host *Mount(int n) { return MountedHostWith(n, SmallCache()); }

    // Waits for a child's end. One that does not end is blocked in a mount,
    // where a kill cannot reach it: the hosts are killed, which ends every
    // request of their mounts, so that the test can go on. Its exit status,
    // -1 when killed, -3 when the hosts had to go.
    int End(pid_t pid)
    {
        int status = 0;
        if (wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kWaitBound, "a child's end"))
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        for (auto &h : hosts)
            if (h->host > 0) {
                kill(h->host, SIGKILL);
                waitpid(h->host, nullptr, 0);
                h->host = -1;
            }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -3;
    }
};

// A close by a process that holds no lock (here a plain cat, on either
// host) ends no other process's locks; only the holder's own close does.
TEST_F(LockWait, ACloseEndsOnlyTheClosingProcesssLocks)
{
    Host *a = Mount(1);
    ASSERT_NE(nullptr, a);
    Host *b = Mount(2);
    ASSERT_NE(nullptr, b);
    const std::string fa = a->mnt + "/held", fb = b->mnt + "/held";
    int fd = open(fa.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(4096, pwrite(fd, rm::Pattern(4096, 7).data(), 4096, 0));
    ASSERT_EQ(0, close(fd));

    Holder holder(fa);
    ASSERT_EQ(0, holder.Do('w'));
    ASSERT_EQ(EAGAIN, TryFrom(fb)) << "held";
    struct {
        const char *what;
        std::string cmd;
    } closes[] = {
        {"a cat on the holder's host", "cat " + fa + " >/dev/null"},
        {"a cat on the other host", "cat " + fb + " >/dev/null"},
        {"a writer's close on the holder's host", "echo more >>" + fa},
    };
    for (auto &c : closes) {
        std::string out;
        ASSERT_EQ(0, RunShell(c.cmd, &out)) << c.what << ": " << out;
        EXPECT_EQ(EAGAIN, TryFrom(fb)) << "the lock held after " << c.what;
    }
    // The holder's own close of another descriptor of the file ends them.
    ASSERT_EQ(0, holder.Do('o'));
    EXPECT_EQ(0, TryFrom(fb)) << "free once the holder closed the file";
}

// Blocked waiters on two hosts, each winner gone as soon as it has the
// lock: every one of them gets it in turn, none is failed.
TEST_F(LockWait, EveryBlockedWaiterGetsItsTurn)
{
    Host *a = Mount(1);
    ASSERT_NE(nullptr, a);
    Host *b = Mount(2);
    ASSERT_NE(nullptr, b);
    int fd = open((a->mnt + "/turns").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, close(fd));
    Holder holder(a->mnt + "/turns");
    ASSERT_EQ(0, holder.Do('w'));

    constexpr int kWaiters = 6;
    std::vector<pid_t> waiters;
    for (int i = 0; i < kWaiters; i++) {
        std::string path = (i % 2 == 0 ? a : b)->mnt + "/turns";
        waiters.push_back(Child([path] {
            int wfd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            return wfd < 0 ? 100 : WriteLock(wfd, F_SETLKW);
        }));
    }
    for (pid_t w : waiters)
        ASSERT_TRUE(wait_until([&] { return InSyscall(w, SYS_fcntl); }, kWaitBound, "a waiter blocked"));
    ASSERT_EQ(0, holder.Do('u'));
    for (size_t i = 0; i < waiters.size(); i++)
        EXPECT_EQ(0, End(waiters[i])) << "waiter " << i << " on host " << (i % 2 == 0 ? 1 : 2);
}

// Twenty waiters on one held lock, more than the host keeps idle: the
// mount still answers everything else, and the waiters die on a kill.
TEST_F(LockWait, ManyWaitersLeaveTheMountAnsweringAndDieOnKill)
{
    Host *a = Mount(1);
    ASSERT_NE(nullptr, a);
    const std::string f = a->mnt + "/crowded";
    int fd = open(f.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, close(fd));
    Holder holder(f);
    ASSERT_EQ(0, holder.Do('w'));

    // The first catches SIGUSR1, which ends its wait (and only its wait).
    std::vector<pid_t> waiters;
    for (int i = 0; i < 20; i++)
        waiters.push_back(Child([f, i] {
            if (i == 0) {
                struct sigaction sa{};
                sa.sa_handler = [](int) {};
                sigaction(SIGUSR1, &sa, nullptr);
            }
            int wfd = open(f.c_str(), O_RDWR | O_CLOEXEC);
            return wfd < 0 ? 100 : WriteLock(wfd, F_SETLKW);
        }));
    // A waiter that never reaches its lock request is stuck behind the
    // others: the looker below then is too, and the mount is cut off.
    bool all = true;
    for (pid_t w : waiters)
        all = all && wait_until([&] { return InSyscall(w, SYS_fcntl); }, kWaitBound, "a waiter blocked");
    EXPECT_TRUE(all) << "every waiter reached its lock request";

    pid_t looker = Child([&] {
        struct stat st;
        if (stat(a->mnt.c_str(), &st) != 0 || stat(f.c_str(), &st) != 0)
            return errno;
        int rfd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        return rfd < 0 ? errno : close(rfd);
    });
    EXPECT_EQ(0, End(looker)) << "the mount answers while the waiters wait";

    kill(waiters[0], SIGUSR1);
    EXPECT_EQ(EINTR, End(waiters[0])) << "a caught signal ends the lock wait";
    waiters.erase(waiters.begin());
    for (pid_t w : waiters)
        kill(w, SIGKILL);
    for (pid_t w : waiters)
        EXPECT_EQ(-1, End(w)) << "a killed waiter ends";
    // Nothing of theirs stays: the holder's unlock frees the range.
    ASSERT_EQ(0, holder.Do('u'));
    EXPECT_EQ(0, rm::AsUser(0, [&] {
        int tfd = open(f.c_str(), O_RDWR | O_CLOEXEC);
        return tfd < 0 ? 100 : Refused(WriteLock(tfd, F_SETLK));
    }));
}

// With the manager stopped, callers wait for it; a kill ends each wait
// (a lookup of a new name, a read that needs the manager, a create), as
// does a signal that ends the process by default.
TEST_F(LockWait, CallersWaitingOnAStoppedManagerCanBeKilled)
{
    Host *a = Mount(1);
    ASSERT_NE(nullptr, a);
    Host *b = Mount(2);
    ASSERT_NE(nullptr, b);
    // Written on the other host, so that this host holds none of it.
    int fd = open((b->mnt + "/other").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(65536, pwrite(fd, rm::Pattern(65536, 9).data(), 65536, 0));
    ASSERT_EQ(0, fsync(fd));
    ASSERT_EQ(0, close(fd));
    // A reader on this host with the file open, waiting for a byte to read.
    int go[2];
    ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
    const std::string other = a->mnt + "/other";
    pid_t reader = Child([&] {
        int rfd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
        char c, buf[4096];
        if (rfd < 0 || read(go[0], &c, 1) != 1)
            return 100;
        return read(rfd, buf, sizeof buf) < 0 ? errno : 0;
    });
    close(go[0]);
    ASSERT_TRUE(wait_until([&] { return InSyscall(reader, SYS_read); }, kWaitBound, "the reader ready"));

    ASSERT_EQ(0, kill(fsmd, SIGSTOP));
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{fsmd};
    // A signal with no handler whose default ends the process is a kill.
    struct Call {
        const char *what;
        long nr;
        int sig;
        std::function<pid_t()> start;
    } calls[] = {
        {"a lookup of a new name", SYS_newfstatat, SIGKILL,
         [&] {
             std::string p = a->mnt + "/never";
             return Child([p] {
                 struct stat st;
                 return syscall(SYS_newfstatat, AT_FDCWD, p.c_str(), &st, 0) == 0 ? 0 : errno;
             });
         }},
        {"a read", SYS_read, SIGKILL,
         [&] {
             EXPECT_EQ(1, write(go[1], "r", 1));
             return reader;
         }},
        {"a create", SYS_openat, SIGINT,
         [&] {
             std::string p = a->mnt + "/made";
             return Child([p] {
                 int cfd = open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
                 return cfd < 0 ? errno : 0;
             });
         }},
    };
    for (auto &c : calls) {
        pid_t pid = c.start();
        // Blocked in the call, in the mount (the reader's read of its pipe
        // is not the one).
        bool blocked =
            wait_until([&] { return InSyscall(pid, c.nr) && FirstArgOf(pid) != go[0]; }, kWaitBound, c.what);
        // What the host said helps when the call was answered without the
        // manager.
        EXPECT_TRUE(blocked) << c.what << "\n" << a->Log();
        kill(pid, c.sig);
        EXPECT_EQ(-1, End(pid)) << c.what << " ends on " << strsignal(c.sig);
    }
    close(go[1]);
    ASSERT_EQ(0, kill(fsmd, SIGCONT));
    struct stat st;
    EXPECT_EQ(0, stat((a->mnt + "/other").c_str(), &st)) << "answered again once the manager is back";
}

// The locks of a host that died go: a waiter on the other host gets the
// range once the manager has dropped them.
TEST_F(LockWait, ADeadHostsLocksGo)
{
    RestartManager({"--brl-resync", "0"});
    Host *a = Mount(1);
    ASSERT_NE(nullptr, a);
    Host *b = Mount(2);
    ASSERT_NE(nullptr, b);
    int fd = open((a->mnt + "/orphan").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, close(fd));
    {
        Holder holder(b->mnt + "/orphan");
        ASSERT_EQ(0, holder.Do('w'));
        const std::string fa = a->mnt + "/orphan";
        ASSERT_EQ(EAGAIN, TryFrom(fa));
        pid_t waiter = Child([fa] {
            int wfd = open(fa.c_str(), O_RDWR | O_CLOEXEC);
            return wfd < 0 ? 100 : WriteLock(wfd, F_SETLKW);
        });
        ASSERT_TRUE(wait_until([&] { return InSyscall(waiter, SYS_fcntl); }, kWaitBound, "the waiter blocked"));

        ASSERT_EQ(0, kill(b->host, SIGKILL));
        EXPECT_EQ(-1, rm::Reap(b->host));
        b->host = -1;
        EXPECT_EQ(0, End(waiter)) << "the waiter granted once the dead host's lock went";
        EXPECT_EQ(0, TryFrom(fa)) << "and free once the waiter went";
    }
    // The dead host's mount point is left to its owner to detach.
    umount2(b->mnt.c_str(), MNT_DETACH);
}

}  // namespace
