// Size changes of files on a mounted qvfs1: what each file type allows,
// the node's size, marks and times after a shrink, a grow and a truncate
// to the same size, the size the manager holds after an attribute change
// (what every other client reads), and the data-management events a size
// change raises with every lock on the file let go while they are out.
#include <thread>
#include "client/misclib/zrlock.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrrw.h"
#include "tests/trunc/trunc_fixture.h"

namespace {

bool node_locked_now(zrnode_t *zrp)
{
    if (zrTryWriteLock(&zrp->zr_rwlock) != ZR_OK)
        return true;
    zrRelLock(&zrp->zr_rwlock);
    return false;
}

ZrError_t record_event(int kind, zrnode_t *zrp, uint64_t a, uint64_t b)
{
    bool locked = node_locked_now(zrp);
    std::function<void(zrnode_t *)> in_event;
    ZrError_t answer;
    {
        std::lock_guard<std::mutex> g(tf::g_mu);
        tf::g_calls.push_back({kind, a, b, locked});
        in_event = tf::g_in_event;
        answer = tf::g_event_answer;
    }
    if (in_event)
        in_event(zrp);
    return answer;
}

} // namespace

extern "C" ZrError_t __wrap__Z17FsmDmigEventTruncP7_zrnodemm(zrnode_t *zrp, uint64_t off, uint64_t len)
{
    return record_event(1, zrp, off, len);
}
extern "C" ZrError_t __wrap__Z17FsmDmigEventWriteP7_zrnodemm(zrnode_t *zrp, uint64_t off, uint64_t len)
{
    return record_event(2, zrp, off, len);
}
extern "C" ZrError_t __wrap__Z15zrTossFileRangeP7_zrnodemPii(zrnode_t *zrp, uint64_t off, int *, int)
{
    std::lock_guard<std::mutex> g(tf::g_mu);
    tf::g_calls.push_back({3, off, 0, true});
    return ZR_OK;
}

extern "C" ZrError_t __wrap__Z16ZeroRangeExtentsP7_zrnodemmP7_ZrCredPii(zrnode_t *zrp, uint64_t start, uint64_t end,
                                                                        struct _ZrCred *, int *, int)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
    bool nostripe = (zrp->zr_flags2 & ZR_NOSTRIPEALGN) != 0;
    linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
    std::lock_guard<std::mutex> g(tf::g_mu);
    tf::g_calls.push_back({4, start, end, nostripe});
    return tf::g_zero_answer;
}

namespace {

constexpr uint64_t kSize = 10000;

struct NodeState {
    uint64_t size;
    uint32_t flags, flags2;
    tmspec_t mtime, ctime;
};

class Truncate : public tf::Mounted {
protected:
    uint64_t cookie = 0;
    linuxif_inode *ip = nullptr;
    zrnode_t *zrp = nullptr;

    void SetUp() override
    {
        tf::Mounted::SetUp();
        if (HasFatalFailure())
            return;
        cookie = mgr.Namespace().Mkfile(SimNamespace::kRoot, "f", 0644, kSize);
        ASSERT_NE(cookie, 0u);
        ip = ByHandle(cookie);
        ASSERT_NE(ip, nullptr);
        zrp = Node(ip);
        ASSERT_NE(zrp, nullptr);
    }
    void TearDown() override
    {
        if (ip != nullptr)
            linuxif_vfs_forget(ip, 1);
        tf::Mounted::TearDown();
    }

    NodeState State()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        NodeState s{zrp->zr_attr.size, zrp->zr_flags, zrp->zr_flags2, zrp->zr_attr.mtime, zrp->zr_attr.ctime};
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
        return s;
    }
    void Set(uint64_t size, uint8_t type)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        zrp->zr_attr.size = size;
        zrp->zr_attr.filetype = type;
        zrp->zr_flags &= ~ZR_SIZE_DIRTY;
        zrp->zr_flags2 &= ~(ZR_SIZE_CHANGE | ZR_NOSTRIPEALGN);
        zrp->zr_attr.mtime = zrp->zr_attr.ctime = tmspec_t{};
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
    }
    // ZrFileTruncate as its callers run it: node lock held.
    ZrError_t Run(uint64_t size, int flags, int *locked)
    {
        EXPECT_EQ(zrAcqWriteLock(&zrp->zr_rwlock, ZR_LOCK_NOINTR), ZR_OK);
        *locked = 1;
        ZrCred_t cred{};
        ZrError_t err = ZrFileTruncate(zrp, size, &cred, flags, locked);
        if (*locked)
            zrRelLock(&zrp->zr_rwlock);
        return err;
    }
};

// What each file type allows, and what a size change leaves on the node:
// the size, the mark that sends it, the preallocation mark only for a
// preallocation, the modification and change times, and the discard of
// what lies beyond a smaller end, after the rest of the block holding that
// end is zeroed.
TEST_F(Truncate, SizeChangeByFileType)
{
    struct Case {
        const char *what;
        uint8_t type;
        uint64_t to;
        int flags;
        ZrError_t want;
        bool changed;         // size, marks and times set
        bool discard;
        uint64_t zero_to;     // the zeroing after the new end reaches this (0: none)
    } cases[] = {
        {"shrink", VOP_FILETYPE_REG, 4000, 0, ZR_OK, true, true, 4096},
        {"shrink to a block", VOP_FILETYPE_REG, 8192, 0, ZR_OK, true, true, 0},
        {"shrink into the last block", VOP_FILETYPE_REG, 9000, 0, ZR_OK, true, true, kSize},
        {"shrink to 0", VOP_FILETYPE_REG, 0, 0, ZR_OK, true, true, 0},
        {"grow", VOP_FILETYPE_REG, 1u << 20, 0, ZR_OK, true, false, 0},
        {"grow for a preallocation", VOP_FILETYPE_REG, 1u << 20, 0x4, ZR_OK, true, false, 0},
        {"same size", VOP_FILETYPE_REG, kSize, 0, ZR_OK, true, false, 0},
        {"data object", VOP_FILETYPE_DATA, 100, 0, ZR_OK, true, true, 4096},
        {"FIFO to its size", VOP_FILETYPE_FIFO, kSize, 0, ZR_OK, false, false, 0},
        {"FIFO to another size", VOP_FILETYPE_FIFO, 0, 0, ZR_EINVAL, false, false, 0},
        {"device to its size", VOP_FILETYPE_CHR, kSize, 0, ZR_OK, false, false, 0},
        {"socket to another size", VOP_FILETYPE_SOCK, 1, 0, ZR_EINVAL, false, false, 0},
        {"directory", VOP_FILETYPE_DIR, kSize, 0, ZR_EINVAL, false, false, 0},
        {"symbolic link", VOP_FILETYPE_LNK, 0, 0, ZR_EINVAL, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Set(kSize, c.type);
        tf::reset();
        int locked = 0;
        EXPECT_EQ(Run(c.to, c.flags, &locked), c.want);
        EXPECT_EQ(locked, 1);
        NodeState s = State();
        EXPECT_EQ(s.size, c.changed ? c.to : kSize);
        EXPECT_EQ((s.flags & ZR_SIZE_DIRTY) != 0, c.changed);
        EXPECT_EQ((s.flags2 & ZR_SIZE_CHANGE) != 0, c.changed && (c.flags & 0x4));
        EXPECT_EQ(s.mtime.tv_sec != 0 && s.ctime.tv_sec != 0, c.changed);
        EXPECT_EQ(s.flags2 & ZR_NOSTRIPEALGN, 0u);
        std::vector<tf::Call> calls = tf::calls();
        ASSERT_EQ(calls.size(), (c.discard ? 1u : 0u) + (c.zero_to != 0 ? 1u : 0u));
        if (c.zero_to != 0) {
            EXPECT_EQ(calls[0].kind, 4);
            EXPECT_EQ(calls[0].a, c.to);
            EXPECT_EQ(calls[0].b, c.zero_to);
        }
        if (c.discard) {
            EXPECT_EQ(calls.back().kind, 3);
            EXPECT_EQ(calls.back().a, c.to);
        }
    }
    Set(kSize, VOP_FILETYPE_REG);
}

// With zeroing asked for, a grow zeroes what is allocated in the range it
// opens, with stripe alignment off meanwhile; a failed zeroing leaves the
// size and marks as they were and alignment on again.
TEST_F(Truncate, GrowZeroesTheNewRange)
{
    struct Case {
        const char *what;
        uint64_t to;
        ZrError_t zero;
        ZrError_t want;
        uint64_t size_after;
        uint64_t zero_from, zero_to;      // 0, 0: no zeroing
        bool nostripe;                    // stripe alignment off while it runs
    } cases[] = {
        {"grow", 50000, ZR_OK, ZR_OK, 50000, kSize, 50000, true},
        {"zeroing fails", 50000, ZR_EIO, ZR_EIO, kSize, kSize, 50000, true},
        {"shrink zeroes the rest of its block", 4000, ZR_OK, ZR_OK, 4000, 4000, 4096, false},
        {"shrink fails with its zeroing", 4000, ZR_EIO, ZR_EIO, kSize, 4000, 4096, false},
        {"same size zeroes nothing", kSize, ZR_OK, ZR_OK, kSize, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Set(kSize, VOP_FILETYPE_REG);
        tf::reset();
        tf::g_zero_answer = c.zero;
        int locked = 0;
        EXPECT_EQ(Run(c.to, 0x1, &locked), c.want);
        EXPECT_EQ(locked, 1);
        NodeState s = State();
        EXPECT_EQ(s.size, c.size_after);
        EXPECT_EQ((s.flags & ZR_SIZE_DIRTY) != 0, c.want == ZR_OK);
        EXPECT_EQ(s.flags2 & ZR_NOSTRIPEALGN, 0u);
        std::vector<tf::Call> zeroing;
        for (const tf::Call &k : tf::calls())
            if (k.kind == 4)
                zeroing.push_back(k);
        ASSERT_EQ(zeroing.size(), c.zero_to != 0 ? 1u : 0u);
        if (c.zero_to != 0) {
            EXPECT_EQ(zeroing[0].a, c.zero_from);
            EXPECT_EQ(zeroing[0].b, c.zero_to);
            EXPECT_EQ(zeroing[0].node_locked, c.nostripe);
        }
    }
}

// An attribute change of the size reaches the manager, which every other
// client asks: down mid-block, up past the old end, down to 0.
TEST_F(Truncate, NewSizeReachesTheManager)
{
    const linuxif_vfs_cred_t root{0, 0, 0, nullptr};
    for (uint64_t to : {uint64_t{4097}, uint64_t{3} << 20, uint64_t{0}}) {
        SCOPED_TRACE(to);
        linuxif_iattr_t a{};
        a.ia_valid = LINUXIF_ATTR_SIZE;
        a.ia_size = to;
        linuxif_kstat_t st{};
        ASSERT_EQ(linuxif_vfs_setattr(ip, &a, &root, &st), 0);
        EXPECT_EQ(st.size, to);
        EXPECT_EQ(ManagerSize(cookie), to);
        EXPECT_EQ(State().flags & ZR_SIZE_DIRTY, 0u);
    }
}

class TruncateEvents : public Truncate {
protected:
    uint64_t EventSet() override { return uint64_t{1} << 18; }     // truncate events for the file system
};

// A shrink raises the truncate event with the node lock let go; the
// application may change the size meanwhile, and the shrink then works on
// what it left; a failed event returns unlocked with the old size. A grow
// raises the write event only when asked, for the range it opens.
TEST_F(TruncateEvents, EventsGoOutUnlocked)
{
    struct Case {
        const char *what;
        uint32_t file_events;
        uint64_t to;
        std::function<void(zrnode_t *)> in_event;
        ZrError_t answer;
        ZrError_t want;
        std::vector<tf::Call> calls;
        uint64_t size_after;
        int locked_after;
    } cases[] = {
        {"shrink", 0, 4000, nullptr, ZR_OK, ZR_OK,
         {{1, 4000, kSize, false}, {4, 4000, 4096, false}, {3, 4000, 0, true}}, 4000, 1},
        {"the application shrank it already", 0, 4000,
         [](zrnode_t *z) {
             linuxif_irqflags_t fl;
             linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
             z->zr_attr.size = 4000;
             linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
         },
         ZR_OK, ZR_OK, {{1, 4000, kSize, false}}, 4000, 1},
        {"the application grew it", 0, 4000,
         [](zrnode_t *z) {
             linuxif_irqflags_t fl;
             linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
             z->zr_attr.size = 2000;
             linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
         },
         ZR_OK, ZR_OK, {{1, 4000, kSize, false}}, 4000, 1},
        {"event interrupted", 0, 4000, nullptr, ZR_EINTR, ZR_EINTR, {{1, 4000, kSize, false}}, kSize, 0},
        {"grow, no write event wanted", 0, 50000, nullptr, ZR_OK, ZR_OK, {}, 50000, 1},
        {"grow with the file's write event", 1u << 17, 50000, nullptr, ZR_OK, ZR_OK,
         {{2, kSize, 50000 - kSize, false}}, 50000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Set(kSize, VOP_FILETYPE_REG);
        zrp->zr_attr.events = c.file_events;
        tf::reset();
        tf::g_in_event = c.in_event;
        tf::g_event_answer = c.answer;
        int locked = 0;
        EXPECT_EQ(Run(c.to, 0, &locked), c.want);
        EXPECT_EQ(locked, c.locked_after);
        EXPECT_FALSE(node_locked_now(zrp));
        std::vector<tf::Call> got = tf::calls();
        ASSERT_EQ(got.size(), c.calls.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].kind, c.calls[i].kind) << i;
            EXPECT_EQ(got[i].a, c.calls[i].a) << i;
            EXPECT_EQ(got[i].b, c.calls[i].b) << i;
            if (got[i].kind != 3) {
                EXPECT_FALSE(got[i].node_locked) << i;
            }
        }
        EXPECT_EQ(State().size, c.size_after);
    }
    zrp->zr_attr.events = 0;
}

// Through an attribute change the host holds the inode's i_mutex and
// allocation semaphore; both are free while the event is out (another
// thread takes them), and held again after it.
TEST_F(TruncateEvents, InodeLocksAreFreeDuringTheEvent)
{
    std::atomic<int> took{0};
    tf::g_in_event = [&](zrnode_t *) {
        std::thread other([&] {
            linuxif_lock_i_mutex(ip);
            linuxif_down_write_alloc_sem(ip);
            linuxif_up_write_alloc_sem(ip);
            linuxif_unlock_i_mutex(ip);
            took = 1;
        });
        EXPECT_TRUE(wait_until([&] { return took.load() == 1; }, kWaitBound, "the inode locks taken elsewhere"));
        other.join();
    };
    const linuxif_vfs_cred_t root{0, 0, 0, nullptr};
    linuxif_iattr_t a{};
    a.ia_valid = LINUXIF_ATTR_SIZE;
    a.ia_size = 100;
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_setattr(ip, &a, &root, &st), 0);
    EXPECT_EQ(took.load(), 1);
    EXPECT_EQ(ManagerSize(cookie), 100u);
    std::vector<tf::Call> got = tf::calls();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, 1);
    EXPECT_EQ(got[1].kind, 4);
    EXPECT_EQ(got[2].kind, 3);
}

} // namespace
