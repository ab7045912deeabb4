// A mount host's thread acting for a caller in another process: the
// caller's identity as /proc tells it, and user copies that reach the
// caller's memory, refusing what it has not mapped.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <vector>
#include "client/linuxif/linuxif.h"

namespace {

// A child process that maps two pages (the second one taken away again),
// fills the first with a pattern, tells where it is, then waits for a
// command: 'c' answers whether the page holds `kWritten` now, 'i' changes
// its identity (groups, name and session: `Changed`), 'q' quits.
struct Child {
    pid_t pid = -1;
    // `to` carries one-byte commands to the child and `from` its address and answers; -1 marks an
    // end that was not opened, which Stop leaves alone.
    int to[2] = {-1, -1}, from[2] = {-1, -1};
    // The child maps the page after the fork, so this number is an address in the child only; in
    // the parent it may point to nothing or to something else.
    uintptr_t page = 0;
    static constexpr char kWritten[] = "written by the host for its caller";

    // Returns once the child has sent its page address, which it does after setting groups and
    // name and filling the page, so a test may read its identity at once.
    bool Start(bool own_groups)
    {
        if (pipe(to) != 0 || pipe(from) != 0)
            return false;
        pid = fork();
        if (pid < 0)
            return false;
        // The child leaves through _exit, so the exit handlers and stdio buffers it copied from
        // the test program are not run or flushed a second time.
        if (pid == 0) {
            if (own_groups) {
                gid_t gs[2] = {4101, 4102};
                if (setgroups(2, gs) != 0)
                    _exit(2);
            }
            prctl(PR_SET_NAME, "qvcaller", 0, 0, 0);
            char *p = static_cast<char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (p == MAP_FAILED)
                _exit(3);
            // Giving back the second half leaves a hole right behind the page, so page + 4096 is
            // known to be unmapped instead of perhaps belonging to a neighbouring mapping.
            munmap(p + 4096, 4096);
            // The cast keeps the low eight bits: byte 37 is 259 and is stored as 3. The pattern
            // repeats only every 256 bytes, so a shifted copy shows.
            for (int i = 0; i < 4096; i++)
                p[i] = static_cast<char>(i * 7);
            uintptr_t a = reinterpret_cast<uintptr_t>(p);
            if (write(from[1], &a, sizeof a) != sizeof a)
                _exit(4);
            char cmd;
            while (read(to[0], &cmd, 1) == 1 && cmd != 'q') {
                // Offset 100 is where the test writes, and the size includes the ending zero byte.
                // For 'i' this result is replaced below.
                char ok = memcmp(p + 100, kWritten, sizeof kWritten) == 0 ? 'y' : 'n';
                if (cmd == 'i') {
                    gid_t g = 4103;
                    // setsid fails for a process group leader. A freshly forked child is not one,
                    // but it is after this call, so a second 'i' would answer 'n'.
                    ok = setgroups(1, &g) == 0 && prctl(PR_SET_NAME, "qvrenamed", 0, 0, 0) == 0 && setsid() > 0
                             ? 'y'
                             : 'n';
                }
                if (write(from[1], &ok, 1) != 1)
                    _exit(5);
            }
            _exit(0);
        }
        return read(from[0], &page, sizeof page) == sizeof page;
    }
    // Blocks until the child has answered, so whatever the command did is finished on return. 0
    // means that a pipe failed and differs from both 'y' and 'n'.
    char Ask(char c = 'c')
    {
        char ok = 0;
        if (write(to[1], &c, 1) != 1 || read(from[0], &ok, 1) != 1)
            return 0;
        return ok;
    }
    void Stop()
    {
        if (pid > 0) {
            char q = 'q';
            (void)!write(to[1], &q, 1);
            int st;
            // An exited child keeps its /proc entry until it is waited for, so the tests can
            // expect -ESRCH only after this wait.
            waitpid(pid, &st, 0);
            pid = -1;
        }
        for (int fd : {to[0], to[1], from[0], from[1]})
            if (fd >= 0)
                close(fd);
    }
    ~Child() { Stop(); }
};

TEST(LayerHost, CallerReadFromProc)
{
    linuxif_caller_t me;
    // The id passed is a thread's, and the tgid expected back is that of the whole process.
    ASSERT_EQ(0, linuxif_host_read_caller(static_cast<int32_t>(syscall(SYS_gettid)), 1234, 5678, &me));
    EXPECT_EQ(getpid(), me.tgid);
    EXPECT_EQ(getsid(0), me.session);
    EXPECT_EQ(1234u, me.fsuid) << "the host's word for the request is kept";
    EXPECT_EQ(5678u, me.fsgid);
    std::vector<gid_t> gs(static_cast<size_t>(getgroups(0, nullptr)));
    ASSERT_EQ(static_cast<int>(gs.size()), getgroups(static_cast<int>(gs.size()), gs.data()));
    // At most 32 groups are reported: with 40 groups ngroups is 32, and the loop below compares
    // just those.
    ASSERT_EQ(static_cast<int>(std::min<size_t>(gs.size(), 32)), me.ngroups);
    for (int i = 0; i < me.ngroups; i++)
        EXPECT_EQ(gs[static_cast<size_t>(i)], me.groups[i]);

    // setgroups needs privilege, so only this second half is skipped for an ordinary user; the
    // checks above have already run.
    if (geteuid() != 0)
        GTEST_SKIP() << "a caller with groups of its own needs root";
    Child c;
    ASSERT_TRUE(c.Start(true));
    linuxif_caller_t other;
    ASSERT_EQ(0, linuxif_host_read_caller(c.pid, 0, 0, &other));
    EXPECT_EQ(c.pid, other.tgid);
    EXPECT_STREQ("qvcaller", other.comm);
    ASSERT_EQ(2, other.ngroups);
    EXPECT_EQ(4101u, other.groups[0]);
    EXPECT_EQ(4102u, other.groups[1]);
    // Stop sets c.pid to -1, so the number is kept for the read that must fail.
    pid_t gone = c.pid;
    c.Stop();
    EXPECT_EQ(-ESRCH, linuxif_host_read_caller(gone, 0, 0, &other));
}

// Every request sees the caller as it is then: a process that changes its
// groups, name or session between two requests is read anew, not as it was.
TEST(LayerHost, CallerChangesAreSeenByTheNextRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing a caller's groups needs root";
    Child c;
    ASSERT_TRUE(c.Start(true));
    linuxif_caller_t before, after;
    ASSERT_EQ(0, linuxif_host_read_caller(c.pid, 0, 0, &before));
    ASSERT_EQ(2, before.ngroups);
    EXPECT_EQ(getsid(0), before.session);
    // The answer comes after the change, so the read below cannot overtake it.
    ASSERT_EQ('y', c.Ask('i'));
    ASSERT_EQ(0, linuxif_host_read_caller(c.pid, 0, 0, &after));
    EXPECT_EQ(c.pid, after.tgid);
    ASSERT_EQ(1, after.ngroups);
    EXPECT_EQ(4103u, after.groups[0]);
    EXPECT_STREQ("qvrenamed", after.comm);
    EXPECT_EQ(c.pid, after.session) << "a new session is led by the caller";
    EXPECT_EQ(getsid(c.pid), after.session);

    pid_t gone = c.pid;
    c.Stop();
    EXPECT_EQ(-ESRCH, linuxif_host_read_caller(gone, 0, 0, &after)) << "gone since it was last read";
}

TEST(LayerHost, ActingForACallerSeesItsIdentityAndMemory)
{
    Child c;
    ASSERT_TRUE(c.Start(false));
    linuxif_caller_t who;
    ASSERT_EQ(0, linuxif_host_read_caller(c.pid, 4321, 8765, &who));
    // The child was started without groups of its own, which would need root; the list is set by
    // hand, and linuxif_check_gid must go by it.
    who.ngroups = 1;
    who.groups[0] = 4101;

    uint32_t own_uid = linuxif_get_fsuid();
    int32_t own_tgid = linuxif_get_tgid();
    // Up to linuxif_host_leave the checks are EXPECT and not ASSERT: an early return would leave
    // the thread acting for the child.
    linuxif_host_enter(&who);
    EXPECT_EQ(4321u, linuxif_get_fsuid());
    EXPECT_EQ(8765u, linuxif_get_fsgid());
    EXPECT_EQ(c.pid, linuxif_get_tgid());
    EXPECT_TRUE(linuxif_check_gid(4101));
    char name[16];
    linuxif_get_procname(name, sizeof name);
    EXPECT_STREQ("qvcaller", name);

    auto *page = reinterpret_cast<char *>(c.page);
    std::vector<char> got(4096);
    EXPECT_EQ(0, linuxif_copy_from_user(got.data(), page, got.size()));
    bool same = true;
    for (int i = 0; i < 4096; i++)
        same = same && got[static_cast<size_t>(i)] == static_cast<char>(i * 7);
    EXPECT_TRUE(same) << "the caller's bytes, not ours at that address";
    EXPECT_EQ(0, linuxif_copy_to_user(page + 100, Child::kWritten, sizeof Child::kWritten));

    // What the caller has not mapped faults, also when the range only ends
    // there; nothing is half-reported as done.
    struct {
        const char *what;
        char *addr;
        size_t len;
    } faults[] = {
        {"the page the caller gave back", page + 4096, 16},
        {"a range running into it", page + 4000, 200},
        {"address zero's page", reinterpret_cast<char *>(16), 8},
    };
    // The middle case starts inside the mapped page: 4000 + 200 ends at 4200, 104 bytes past its
    // end, and the copy must still report failure in both directions.
    for (auto &f : faults) {
        char buf[256] = {};
        EXPECT_NE(0, linuxif_copy_from_user(buf, f.addr, f.len)) << f.what;
        EXPECT_NE(0, linuxif_copy_to_user(f.addr, buf, f.len)) << f.what;
    }
    linuxif_host_leave();

    // The child compares its own memory, which proves that the bytes arrived there and not at the
    // same address in this process.
    EXPECT_EQ('y', c.Ask()) << "the write reached the caller";
    EXPECT_EQ(own_uid, linuxif_get_fsuid());
    EXPECT_EQ(own_tgid, linuxif_get_tgid());
    char mine[8] = "local";
    char back[8] = {};
    EXPECT_EQ(0, linuxif_copy_from_user(back, mine, sizeof mine)) << "our own memory again after leaving";
    EXPECT_STREQ("local", back);
}

}  // namespace
