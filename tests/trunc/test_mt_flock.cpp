// Record and whole-file locks on a mounted qvfs1, taken by two processes
// through the lock entry point and held at the stand-in manager: conflicts
// refused or reported, a waiting lock granted when the holder lets go, a
// close releasing its process's locks, and bad requests refused before
// anything is sent.
#include <atomic>
#include <functional>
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

class Flock : public tf::Mounted {
protected:
    uint64_t cookie = 0;
    linuxif_inode *ip = nullptr;

    void SetUp() override
    {
        tf::Mounted::SetUp();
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
        tf::Mounted::TearDown();
    }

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
            if (s.reported.type != U)
                EXPECT_EQ(pid, s.owner);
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
