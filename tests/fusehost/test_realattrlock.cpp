// Extended attributes and locks through a real mount: the system calls
// reach the client's own entry points, so what one host sets or locks,
// another sees.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <functional>
#include <string>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

// Joins the names with a semicolon after each, so a caller can search for a whole name. A file
// with no names gives an empty string. A failure comes back as the error text in angle brackets,
// which matches no expected list and so shows its reason in the test's message.
std::string ListOf(const std::string &path)
{
    char buf[1024];
    ssize_t n = listxattr(path.c_str(), buf, sizeof buf);
    if (n < 0)
        return std::string("<") + strerror(errno) + ">";
    std::string out;
    // listxattr packs the names one after another, each with its own NUL. With "user.colour" and
    // "user.shape" n is 12 + 11 = 23: at goes 0, 12, 23 and the loop ends.
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(buf + at)) + 1)
        out += std::string(buf + at) + ";";
    return out;
}

TEST_F(RealMount, ExtendedAttributesThroughTheKernel)
{
    Host *a = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, a);
    const std::string f = a->mnt + "/f", s = a->mnt + "/s";
    int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(0, close(fd));
    // The target is relative, so the link resolves inside the mount, to the file just made.
    ASSERT_EQ(0, symlink("f", s.c_str()));

    // Flags of 0 create the name or replace its value. The length 4 leaves out the terminating
    // NUL, so only the four letters are stored.
    ASSERT_EQ(0, setxattr(f.c_str(), "user.colour", "blue", 4, 0)) << strerror(errno);
    ASSERT_EQ(0, setxattr(f.c_str(), "user.shape", "round", 5, XATTR_CREATE)) << strerror(errno);
    EXPECT_EQ(4, getxattr(f.c_str(), "user.colour", nullptr, 0)) << "the length alone";
    // Values are stored without a NUL. The zeros past the bytes read are what ends the string for
    // the comparison below.
    char val[16] = {};
    EXPECT_EQ(4, getxattr(f.c_str(), "user.colour", val, sizeof val));
    EXPECT_STREQ("blue", val);
    std::string names = ListOf(f);
    EXPECT_NE(std::string::npos, names.find("user.colour;")) << names;
    EXPECT_NE(std::string::npos, names.find("user.shape;")) << names;
    ASSERT_EQ(0, setxattr(f.c_str(), "user.colour", "green", 5, XATTR_REPLACE)) << strerror(errno);

    // These calls must fail and change nothing, as the other host later expects "green". That
    // value has 5 bytes, so room for 2 gives ERANGE, while a size of 0 would have asked for the
    // length. The symbolic link case needs lsetxattr, since setxattr would follow the link and set
    // the attribute on the file.
    struct {
        const char *what;
        std::function<ssize_t()> call;
        int want;
    } refused[] = {
        {"a value longer than the buffer", [&] { return getxattr(f.c_str(), "user.colour", val, 2); }, ERANGE},
        {"create of a name that exists",
         [&] { return static_cast<ssize_t>(setxattr(f.c_str(), "user.colour", "x", 1, XATTR_CREATE)); }, EEXIST},
        {"replace of a name that is not there",
         [&] { return static_cast<ssize_t>(setxattr(f.c_str(), "user.none", "x", 1, XATTR_REPLACE)); }, ENODATA},
        {"get of a name that is not there", [&] { return getxattr(f.c_str(), "user.none", val, sizeof val); },
         ENODATA},
        {"a namespace the file system does not keep",
         [&] { return static_cast<ssize_t>(setxattr(f.c_str(), "trusted.x", "x", 1, 0)); }, EOPNOTSUPP},
        {"a user attribute on a symbolic link",
         [&] { return static_cast<ssize_t>(lsetxattr(s.c_str(), "user.x", "x", 1, 0)); }, EPERM},
    };
    for (auto &c : refused) {
        // Cleared so that an errno left by an earlier case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(-1, c.call()) << c.what;
        EXPECT_EQ(c.want, errno) << c.what << ": " << strerror(errno);
    }

    // The other host sees the attributes, and their removal.
    Host *b = MountedHostWith(2, SmallCache());
    ASSERT_NE(nullptr, b);
    const std::string fb = b->mnt + "/f";
    memset(val, 0, sizeof val);
    EXPECT_EQ(5, getxattr(fb.c_str(), "user.colour", val, sizeof val)) << strerror(errno);
    EXPECT_STREQ("green", val);
    ASSERT_EQ(0, removexattr(fb.c_str(), "user.colour")) << strerror(errno);
    // The manager's notice of the change reaches the first host after the
    // removal is answered.
    EXPECT_TRUE(wait_until(
        [&] {
            errno = 0;
            // Only ENODATA ends the wait. A call that still finds the value, or fails for another
            // reason, is tried again until the bound.
            return getxattr(f.c_str(), "user.colour", val, sizeof val) == -1 && errno == ENODATA;
        },
        kWaitBound, "the removal seen on the first host"));
    // An exact comparison: the removed name is gone and the other one is untouched.
    EXPECT_EQ("user.shape;", ListOf(f));
    std::string out;
    if (HaveTool("getfattr")) {
        EXPECT_EQ(0, RunShell("getfattr -n user.shape " + f, &out)) << out;
        EXPECT_NE(std::string::npos, out.find("round")) << out;
    }
}

// A child process that holds or asks for locks on command: each request a
// byte on its pipe, each answer the errno (0 done) on the other.
class Locker {
public:
    // Forks the child that will own the locks. Close-on-exec does nothing without an exec, so a
    // Locker made later hands its child a copy of this one's request pipe. This child then sees
    // end of file only once the later child is gone, which destruction in reverse order provides.
    Locker(const std::string &path, int flags)
    {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // If the child kept its own copy of the write end, its read would never return 0 and
            // its loop would not end when the parent closes the pipe.
            close(to[1]);
            close(from[0]);
            // Opened after the fork on purpose: fcntl locks belong to the process and flock locks
            // to the open file description, so each child must have its own of both.
            int fd = open(path.c_str(), flags | O_CLOEXEC);
            char cmd;
            while (read(to[0], &cmd, 1) == 1) {
                int rc = fd < 0 ? errno : Run(fd, cmd) == 0 ? 0 : errno;
                if (cmd == 'c')
                    fd = -1;
                if (write(from[1], &rc, sizeof rc) != sizeof rc)
                    break;
            }
            // _exit skips the exit handlers and the static destructors copied from the test
            // process, which are the parent's to run.
            _exit(0);
        }
        close(to[0]);
        // With the parent's copy closed, the child's death leaves no writer, and Answer reads end
        // of file instead of waiting for a child that is gone.
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    ~Locker()
    {
        // Must come before the reaping: the closed request pipe is what ends the child's loop.
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        if (pid_ > 0)
            rm::Reap(pid_);
    }
    pid_t pid() const { return pid_; }
    // Sends a request without waiting for its answer.
    void Send(char cmd) { ASSERT_EQ(1, write(to_, &cmd, 1)); }
    // The answer of the request sent last (-1 when the child went, -2 when
    // none came within the bound).
    int Answer()
    {
        short rev = 0;
        if (ZrWaitFd(from_, POLLIN, 1, ZrDeadlineMs(static_cast<int>(kWaitBound.count())), &rev) != 0)
            return -2;
        int rc = -1;
        return read(from_, &rc, sizeof rc) == sizeof rc ? rc : -1;
    }
    // Pairs one request with one answer. After a bare Send, its answer must be taken before the
    // next Do, or Do would return the older one.
    int Do(char cmd)
    {
        Send(cmd);
        return Answer();
    }
    // Whether an answer is waiting.
    bool Answered()
    {
        pollfd p{from_, POLLIN, 0};
        // The timeout of 0 makes this a look without waiting, and the answer stays in the pipe for
        // Answer. A child that has gone also counts, as the hang-up is reported too.
        return poll(&p, 1, 0) == 1;
    }

private:
    // w: write-lock bytes 0-99; W: the same, waiting; r: read-lock 200-299;
    // u: unlock all; e/E: flock exclusive without/with waiting; c: close.
    static int Run(int fd, char cmd)
    {
        // Zeroed, so the requests that set no l_start begin at byte 0.
        struct flock fl{};
        fl.l_whence = SEEK_SET;
        switch (cmd) {
        case 'w':
        case 'W':
            fl.l_type = F_WRLCK;
            fl.l_len = 100;
            return fcntl(fd, cmd == 'w' ? F_SETLK : F_SETLKW, &fl);
        case 'r':
            fl.l_type = F_RDLCK;
            fl.l_start = 200;
            fl.l_len = 100;
            return fcntl(fd, F_SETLK, &fl);
        case 'u':
            fl.l_type = F_UNLCK;
            // Start 0 with length 0 means up to the end of the file however far it grows, so both
            // ranges go at once.
            return fcntl(fd, F_SETLK, &fl);
        case 'e': return flock(fd, LOCK_EX | LOCK_NB);
        case 'E': return flock(fd, LOCK_EX);
        case 'c': return close(fd);
        }
        errno = EINVAL;
        return -1;
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

TEST_F(RealMount, ByteRangeLocksHoldAcrossProcessesAndHosts)
{
    Host *a = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, a);
    Host *b = MountedHostWith(2, SmallCache());
    ASSERT_NE(nullptr, b);
    const std::string fa = a->mnt + "/locked", fb = b->mnt + "/locked";
    int fd = open(fa.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, ftruncate(fd, 4096));

    Locker holder(fa, O_RDWR);
    ASSERT_EQ(0, holder.Do('w'));
    ASSERT_EQ(0, holder.Do('r'));

    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 50;
    fl.l_len = 10;
    // F_GETLK takes no lock. It overwrites fl with a lock that stands in the way: asked about
    // bytes 50-59, it answers with the holder's whole range, 0-99. The ask must come from another
    // process than the holder, since a process never conflicts with its own fcntl locks.
    ASSERT_EQ(0, fcntl(fd, F_GETLK, &fl)) << strerror(errno);
    EXPECT_EQ(F_WRLCK, fl.l_type) << "the holder's lock is reported";
    EXPECT_EQ(holder.pid(), fl.l_pid);
    EXPECT_EQ(0, fl.l_start);
    EXPECT_EQ(100, fl.l_len);

    // The holder has bytes 0-99 for writing and 200-299 for reading. Byte 99 is the last one of
    // the first range and 300 the first one past the second. The two asks that succeed leave this
    // process holding 200-249 and 300-309, clear of the 0-99 that the other host asks for below.
    struct {
        const char *what;
        short type;
        off_t start, len;
        int want;
    } asks[] = {
        {"write inside the held write range", F_WRLCK, 50, 10, EAGAIN},
        {"read inside the held write range", F_RDLCK, 99, 1, EAGAIN},
        {"write over the held read range", F_WRLCK, 250, 1, EAGAIN},
        {"read beside a held read range", F_RDLCK, 200, 50, 0},
        {"write just past the held ranges", F_WRLCK, 300, 10, 0},
    };
    for (auto &c : asks) {
        struct flock l{};
        l.l_type = c.type;
        l.l_whence = SEEK_SET;
        l.l_start = c.start;
        l.l_len = c.len;
        errno = 0;
        int rc = fcntl(fd, F_SETLK, &l);
        // POSIX lets a refused F_SETLK give either EACCES or EAGAIN, so both count as EAGAIN.
        EXPECT_EQ(c.want, rc == 0 ? 0 : (errno == EACCES ? EAGAIN : errno)) << c.what << ": " << strerror(errno);
    }

    // A process of the other host meets the same locks.
    Locker other(fb, O_RDWR);
    EXPECT_EQ(EAGAIN, [&] {
        int e = other.Do('w');
        return e == EACCES ? EAGAIN : e;
    }()) << "the lock is the file system's, not this host's";
    // Send and not Do: the answer cannot come before the holder closes, so waiting for it here
    // would only run into the bound.
    other.Send('W');
    EXPECT_FALSE(other.Answered()) << "a waiting lock waits";
    // The holder's close gives its locks up; the waiter gets the range.
    ASSERT_EQ(0, holder.Do('c'));
    EXPECT_EQ(0, other.Answer()) << "granted once the holder closed";
    EXPECT_EQ(0, other.Do('u'));
    EXPECT_EQ(0, close(fd));
}

TEST_F(RealMount, WholeFileLocksGoWithTheirOpenFile)
{
    Host *a = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, a);
    const std::string f = a->mnt + "/flocked";
    // The file has to exist first, because the children open it without O_CREAT.
    int fd = open(f.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, close(fd));

    // Two children make two open file descriptions, which is what lets their flock locks conflict.
    // flock works on a descriptor opened only for reading.
    Locker first(f, O_RDONLY), second(f, O_RDONLY);
    ASSERT_EQ(0, first.Do('e'));
    EXPECT_EQ(EWOULDBLOCK, second.Do('e'));
    second.Send('E');
    EXPECT_FALSE(second.Answered());
    ASSERT_EQ(0, first.Do('c'));
    EXPECT_EQ(0, second.Answer()) << "granted at the holder's close";
}

}  // namespace

namespace {

// An empty value is a value: set, listed, read with length 0 (also by the
// tools and on another host), and distinct from a removed name.
TEST_F(RealMount, AnEmptyAttributeValue)
{
    Host *a = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, a);
    const std::string f = a->mnt + "/f";
    int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(0, close(fd));
    ASSERT_EQ(0, setxattr(f.c_str(), "user.flag", "", 0, 0)) << strerror(errno);
    char val[8];
    // The result 0 is a length here, not just success. A missing name would give -1, and the test
    // ends by checking that difference.
    EXPECT_EQ(0, getxattr(f.c_str(), "user.flag", nullptr, 0)) << strerror(errno);
    EXPECT_EQ(0, getxattr(f.c_str(), "user.flag", val, sizeof val)) << strerror(errno);
    EXPECT_EQ("user.flag;", ListOf(f));
    std::string out;
    if (HaveTool("getfattr")) {
        EXPECT_EQ(0, RunShell("getfattr -n user.flag " + f, &out)) << out;
        EXPECT_NE(std::string::npos, out.find("user.flag")) << out;
    }
    if (HaveTool("setfattr")) {
        // Without -v, setfattr sets the name with an empty value.
        EXPECT_EQ(0, RunShell("setfattr -n user.tool " + f, &out)) << out;
        EXPECT_EQ(0, getxattr(f.c_str(), "user.tool", val, sizeof val)) << strerror(errno);
    }
    Host *b = MountedHostWith(2, SmallCache());
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, getxattr((b->mnt + "/f").c_str(), "user.flag", val, sizeof val)) << strerror(errno);
    ASSERT_EQ(0, removexattr(f.c_str(), "user.flag")) << strerror(errno);
    errno = 0;
    EXPECT_EQ(-1, getxattr(f.c_str(), "user.flag", val, sizeof val));
    EXPECT_EQ(ENODATA, errno);
}

}  // namespace
