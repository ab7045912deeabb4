// Record and whole-file locks on a mounted qvfs1, taken by two processes
// through the lock entry point and held at the stand-in manager: conflicts
// refused or reported, a waiting lock granted when the holder lets go, a
// close releasing its process's locks, and bad requests refused before
// anything is sent; the same between two client processes, each with a
// client of its own.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "client/vfs/linux26/md_fileops.h"
#include "tests/trunc/trunc_fixture.h"

namespace {

constexpr int kGetLk = 5, kSetLk = 6, kSetLkW = 7;
constexpr int R = 0, W = 1, U = 2;
constexpr int32_t kA = 4101, kB = 4102;       // the two processes
constexpr int64_t kEof = -1;

// A lock call made by a process of its own (a kernel thread with that
// process id), watched until it ends.
struct Caller {
    std::function<int()> fn;
    int32_t tgid;
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<int> done{0};
    std::atomic<int> result{0};

    static int body(void *arg)
    {
        auto *c = static_cast<Caller *>(arg);
        linuxif_test_set_tgid(linuxif_current(), c->tgid);
        c->task = linuxif_current();
        c->result = c->fn();
        c->done = 1;
        return 0;
    }
};

struct Lock {
    int type;
    int64_t start, end;
};

// Lock calls made as a process of the test's choosing.
class LockCalls : public tf::Mounted {
protected:
    // Runs fn as process tgid and waits for it.
    int As(int32_t tgid, std::function<int()> fn)
    {
        Caller c{std::move(fn), tgid};
        EXPECT_GT(linuxif_kernel_thread(Caller::body, &c, 0, "qvlock"), 0);
        EXPECT_TRUE(wait_until([&] { return c.done.load() == 1; }, kWaitBound, "the lock call"));
        return c.result.load();
    }

    // One lock call of the entry point; a test's result record gets what
    // the kernel record holds afterwards.
    int Call(linuxif_inode *on, int cmd, Lock l, uint32_t flags = 0x1, Lock *after = nullptr, int32_t *pid = nullptr)
    {
        linuxif_file_lock *fl = linuxif_test_file_lock_make(flags, linuxif_get_tgid(), nullptr);
        linuxif_set_flock_type(fl, l.type);
        linuxif_set_flock_start(fl, l.start);
        linuxif_set_flock_end(fl, l.end);
        int rc = zrfs_flock(on, cmd, fl);
        if (after != nullptr)
            *after = {linuxif_get_flock_type(fl), linuxif_get_flock_start(fl), linuxif_get_flock_end(fl)};
        if (pid != nullptr)
            *pid = linuxif_file_lock_pid(fl);
        linuxif_test_file_lock_free(fl);
        return rc;
    }

    std::vector<SimBrlLock> Held() { return mgr.Fixtures().brl.locks; }
};

class Flock : public LockCalls {
protected:
    uint64_t cookie = 0;
    linuxif_inode *ip = nullptr;

    void SetUp() override
    {
        LockCalls::SetUp();
        if (HasFatalFailure())
            return;
        cookie = mgr.Namespace().Mkfile(SimNamespace::kRoot, "locked", 0666, 1u << 20);
        ASSERT_NE(cookie, 0u);
        ip = ByHandle(cookie);
        ASSERT_NE(ip, nullptr);
    }
    void TearDown() override
    {
        if (ip != nullptr)
            linuxif_vfs_forget(ip, 1);
        LockCalls::TearDown();
    }
};

// A sequence of POSIX lock calls by two processes; a test reports the
// conflicting lock and its owner, or unlock when there is none.
TEST_F(Flock, RecordLocksBetweenTwoProcesses)
{
    struct Step {
        const char *what;
        int32_t who;
        int cmd;
        Lock l;
        int want;
        Lock reported;        // for a test
        int32_t owner;
    } steps[] = {
        {"A writes 0-99", kA, kSetLk, {W, 0, 99}, 0, {}, 0},
        {"B cannot read 50-149", kB, kSetLk, {R, 50, 149}, -LINUXIF_EAGAIN, {}, 0},
        {"B is told of A's lock", kB, kGetLk, {R, 50, 149}, 0, {W, 0, 99}, kA},
        {"B sees 100-199 free", kB, kGetLk, {W, 100, 199}, 0, {U, 100, 199}, 0},
        {"B reads 100-199", kB, kSetLk, {R, 100, 199}, 0, {}, 0},
        {"A shares a read of 150", kA, kSetLk, {R, 150, 150}, 0, {}, 0},
        {"A cannot write 150", kA, kSetLk, {W, 150, 150}, -LINUXIF_EAGAIN, {}, 0},
        {"A lets everything go", kA, kSetLk, {U, 0, kEof}, 0, {}, 0},
        {"B writes 0-99 now", kB, kSetLk, {W, 0, 99}, 0, {}, 0},
        {"A is told of B's read", kA, kGetLk, {W, 120, 130}, 0, {R, 100, 199}, kB},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        Lock after{};
        int32_t pid = 0;
        EXPECT_EQ(As(s.who, [&] { return Call(ip, s.cmd, s.l, 0x1, &after, &pid); }), s.want);
        if (s.cmd == kGetLk) {
            EXPECT_EQ(after.type, s.reported.type);
            EXPECT_EQ(after.start, s.reported.start);
            EXPECT_EQ(after.end, s.reported.end);
            if (s.reported.type != U) {
                EXPECT_EQ(pid, s.owner);
            }
        }
    }
    std::vector<SimBrlLock> held = Held();
    ASSERT_EQ(held.size(), 2u);
    for (const SimBrlLock &l : held)
        EXPECT_EQ(l.pid, static_cast<uint64_t>(kB));
}

// A waiting write lock sleeps until the holder lets go, then is granted.
TEST_F(Flock, WaitingLockIsGrantedWhenReleased)
{
    ASSERT_EQ(As(kA, [&] { return Call(ip, kSetLk, {R, 0, kEof}); }), 0);
    Caller waiter{[&] { return Call(ip, kSetLkW, {W, 10, 19}); }, kB};
    ASSERT_GT(linuxif_kernel_thread(Caller::body, &waiter, 0, "qvlockw"), 0);
    ASSERT_TRUE(wait_until([&] { return mgr.Fixtures().brl.waiters.size() == 1; }, kWaitBound,
                           "the waiting request at the manager"));
    EXPECT_EQ(waiter.done.load(), 0);
    ASSERT_EQ(As(kA, [&] { return Call(ip, kSetLk, {U, 0, kEof}); }), 0);
    ASSERT_TRUE(wait_until([&] { return waiter.done.load() == 1; }, kWaitBound, "the grant"));
    EXPECT_EQ(waiter.result.load(), 0);
    std::vector<SimBrlLock> held = Held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].pid, static_cast<uint64_t>(kB));
    EXPECT_EQ(held[0].type, 2u);
    EXPECT_EQ(held[0].start, 10u);
    EXPECT_EQ(held[0].end, 19u);
}

// Whole-file locks: the second process is refused while the first holds
// one, and the first one's close releases it.
TEST_F(Flock, WholeFileLockReleasedAtClose)
{
    const linuxif_vfs_cred_t user{0, 0, 0, nullptr};
    linuxif_file *f = nullptr;
    ASSERT_EQ(As(kA, [&] {
                  int rc = linuxif_vfs_open(ip, 2, &user, &f);
                  return rc != 0 ? rc : Call(ip, kSetLk, {W, 0, kEof}, 0);
              }),
              0);
    EXPECT_EQ(As(kB, [&] { return Call(ip, kSetLk, {W, 0, kEof}, 0); }), -LINUXIF_EAGAIN);
    ASSERT_EQ(Held().size(), 1u);
    ASSERT_EQ(As(kA, [&] { return linuxif_vfs_release(f, &user); }), 0);
    EXPECT_TRUE(Held().empty());
    EXPECT_EQ(As(kB, [&] { return Call(ip, kSetLk, {W, 0, kEof}, 0); }), 0);
    ASSERT_EQ(Held().size(), 1u);
    EXPECT_EQ(Held()[0].end, ~uint64_t{0});
}

// Requests refused before anything reaches the manager, and a zero-length
// lock that runs to the end of the file.
TEST_F(Flock, RangesTypesAndCommands)
{
    linuxif_inode *root = linuxif_vfs_root(sb);
    ASSERT_NE(root, nullptr);
    struct Case {
        const char *what;
        linuxif_inode *on;
        int cmd;
        Lock l;
        int want;
    } cases[] = {
        {"negative start", ip, kSetLk, {W, -1, 10}, -LINUXIF_EINVAL},
        {"end before start", ip, kSetLk, {W, 100, 50}, -LINUXIF_EOVERFLOW},
        {"past the largest offset", ip, kSetLk, {W, 0x7fffffffffffff00, INT64_MAX - 1}, 0},
        {"unknown type", ip, kSetLk, {7, 0, 10}, -LINUXIF_EINVAL},
        {"unknown command", ip, 9, {W, 0, 10}, -LINUXIF_EINVAL},
        {"a directory", root, kSetLk, {W, 0, 10}, -LINUXIF_EISDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(As(kA, [&] { return Call(c.on, c.cmd, c.l); }), c.want);
    }
    // Only the lock that fits was sent.
    ASSERT_EQ(Held().size(), 1u);
    ASSERT_EQ(As(kA, [&] { return Call(ip, kSetLk, {U, 0, kEof}); }), 0);
    // End one below the start: to the end of the file.
    ASSERT_EQ(As(kA, [&] { return Call(ip, kSetLk, {R, 4096, 4095}); }), 0);
    std::vector<SimBrlLock> held = Held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].start, 4096u);
    EXPECT_EQ(held[0].end, ~uint64_t{0});
    linuxif_vfs_forget(root, 1);
}

} // namespace

namespace {

constexpr int32_t kPeer = 4201;     // the process of the second client

// The second client: this program run again with the manager's port and
// two pipe ends. It mounts qvfs1 against the first program's manager and
// makes the lock calls it is sent, one line each ("cmd type start end"),
// answering "result type start end pid" with what the kernel record holds
// afterwards.
class LockPeer : public LockCalls {
protected:
    bool peer = false;

    void SetUp() override
    {
        peer = getenv("QV_LOCKPEER_PORT") != nullptr;
        if (!peer)
            GTEST_SKIP() << "run by the two-client test as its second process";
        LockCalls::SetUp();
    }
    void TearDown() override
    {
        if (peer)
            LockCalls::TearDown();
    }
    void BeforeMount() override
    {
        uint16_t port = static_cast<uint16_t>(atoi(getenv("QV_LOCKPEER_PORT")));
        pm.Edit([port](SimPortMapper::State &st) {
            for (auto &m : st.managers)
                if (m.name == "qvfs1")
                    m.port = port;
            for (auto &s : st.services)
                if (s.name == "qvfs1")
                    s.port = port;
        });
    }
};

TEST_F(LockPeer, LocksAsAsked)
{
    const linuxif_vfs_cred_t user{0, 0, 0, nullptr};
    FILE *in = fdopen(atoi(getenv("QV_LOCKPEER_IN")), "r");
    ASSERT_NE(in, nullptr);
    int out = atoi(getenv("QV_LOCKPEER_OUT"));
    linuxif_inode *root = linuxif_vfs_root(sb), *ip = nullptr;
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_lookup(root, "locked", &user, &ip, &st), 0);
    ASSERT_GT(dprintf(out, "ready\n"), 0);
    char line[128];
    while (fgets(line, sizeof line, in) != nullptr) {
        int cmd = 0, type = 0;
        long long start = 0, end = 0;
        ASSERT_EQ(sscanf(line, "%d %d %lld %lld", &cmd, &type, &start, &end), 4) << line;
        Lock after{};
        int32_t pid = 0;
        int rc = As(kPeer, [&] { return Call(ip, cmd, {type, start, end}, 0x1, &after, &pid); });
        ASSERT_GT(dprintf(out, "%d %d %lld %lld %d\n", rc, after.type, static_cast<long long>(after.start),
                          static_cast<long long>(after.end), pid),
                  0);
    }
    fclose(in);
    close(out);
    linuxif_vfs_forget(ip, 1);
    linuxif_vfs_forget(root, 1);
}

// The first client's side of a conversation with the second.
struct Peer {
    pid_t pid = -1;
    int to = -1, from = -1;
    std::string pending;

    ::testing::AssertionResult Start(uint16_t port)
    {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            return ::testing::AssertionFailure() << "pipe: " << strerror(errno);
        // Everything the child needs is made before the fork: it only execs.
        std::vector<std::string> extra = {"QV_LOCKPEER_PORT=" + std::to_string(port),
                                          "QV_LOCKPEER_IN=" + std::to_string(down[0]),
                                          "QV_LOCKPEER_OUT=" + std::to_string(up[1])};
        std::vector<char *> envp;
        for (char **e = environ; *e != nullptr; e++)
            envp.push_back(*e);
        for (std::string &s : extra)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=LockPeer.LocksAsAsked";
        char exe[] = "/proc/self/exe";
        char *argv[] = {exe, filter.data(), nullptr};
        pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            execve(exe, argv, envp.data());
            _exit(127);
        }
        close(down[0]);
        close(up[1]);
        to = down[1];
        from = up[0];
        if (pid < 0)
            return ::testing::AssertionFailure() << "fork: " << strerror(errno);
        std::string l;
        if (!Line(&l) || l != "ready")
            return ::testing::AssertionFailure() << "the second client did not mount: '" << l << "'";
        return ::testing::AssertionSuccess();
    }
    // One line from the peer, waited for at most the bound.
    bool Line(std::string *l)
    {
        auto until = std::chrono::steady_clock::now() + kWaitBound;
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                *l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{from, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char b[256];
            ssize_t n = read(from, b, sizeof b);
            if (n <= 0)
                return false;
            pending.append(b, static_cast<size_t>(n));
        }
    }
    void Send(int cmd, Lock l) { (void)!dprintf(to, "%d %d %lld %lld\n", cmd, l.type, static_cast<long long>(l.start), static_cast<long long>(l.end)); }
    struct Answer {
        int rc = -999;
        Lock after{};
        int32_t owner = 0;
    };
    Answer Read()
    {
        Answer a;
        std::string l;
        long long s = 0, e = 0;
        if (Line(&l) && sscanf(l.c_str(), "%d %d %lld %lld %d", &a.rc, &a.after.type, &s, &e, &a.owner) == 5) {
            a.after.start = s;
            a.after.end = e;
        }
        return a;
    }
    Answer Ask(int cmd, Lock l)
    {
        Send(cmd, l);
        return Read();
    }
    // Ends the conversation; the peer's exit status.
    int Stop()
    {
        if (to >= 0)
            close(to);
        to = -1;
        int status = -1;
        if (pid > 0) {
            bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kWaitBound,
                                    "the second client's end");
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        pid = -1;
        if (from >= 0)
            close(from);
        from = -1;
        return status;
    }
    ~Peer() { (void)Stop(); }
};

// Two client processes, each with its own client, against one manager:
// each sees the other's locks, a waiting lock of one is granted when the
// other lets go, and what one still holds when it leaves is not in the
// other's way.
TEST_F(Flock, LocksBetweenTwoClientProcesses)
{
    Peer peer;
    ASSERT_TRUE(peer.Start(mgr.Port()));
    auto here = [&](int cmd, Lock l, Lock *after = nullptr, int32_t *owner = nullptr) {
        return As(kA, [&] { return Call(ip, cmd, l, 0x1, after, owner); });
    };
    EXPECT_EQ(peer.Ask(kSetLk, {W, 0, 99}).rc, 0);
    EXPECT_EQ(here(kSetLk, {R, 50, 149}), -LINUXIF_EAGAIN);
    Lock after{};
    int32_t owner = 0;
    EXPECT_EQ(here(kGetLk, {R, 50, 149}, &after, &owner), 0);
    EXPECT_EQ(after.type, W);
    EXPECT_EQ(after.start, 0);
    EXPECT_EQ(after.end, 99);
    EXPECT_EQ(owner, kPeer);
    EXPECT_EQ(here(kSetLk, {R, 100, 199}), 0);
    Peer::Answer a = peer.Ask(kGetLk, {W, 150, 160});
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.after.type, R);
    EXPECT_EQ(a.after.start, 100);
    EXPECT_EQ(a.owner, kA);
    EXPECT_EQ(peer.Ask(kSetLk, {W, 150, 150}).rc, -LINUXIF_EAGAIN);

    // The peer waits for a write lock over this side's read lock.
    peer.Send(kSetLkW, {W, 100, 109});
    ASSERT_TRUE(wait_until([&] { return mgr.Fixtures().brl.waiters.size() == 1; }, kWaitBound,
                           "the second client's waiting request at the manager"));
    EXPECT_EQ(here(kSetLk, {U, 0, kEof}), 0);
    EXPECT_EQ(peer.Read().rc, 0);
    std::vector<SimBrlLock> held = Held();
    ASSERT_EQ(held.size(), 2u);
    for (const SimBrlLock &l : held)
        EXPECT_EQ(l.pid, static_cast<uint64_t>(kPeer));

    // The peer lets go of everything and leaves.
    EXPECT_EQ(peer.Ask(kSetLk, {U, 0, kEof}).rc, 0);
    int status = peer.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(Held().empty());
    EXPECT_EQ(here(kSetLk, {W, 0, 199}), 0);
}

} // namespace
