// The layer's super blocks, inodes, page cache, directory entries,
// capabilities, signal masks and block devices.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "client/linuxif/linuxif.h"
#include "tests/client/client_fixture.h"
#include "tests/client/inode_fixture.h"

namespace {

using Events = std::vector<std::string>;

using Inodes = kt::FakeFsTest;

// The two descriptors share inode number 5 but differ in their first value, so a lookup has to
// match the owner as well as the number.
TEST_F(Inodes, IgetFindsCreatesAndTellsOwnersApart)
{
    kt::Desc a{1}, b{2};
    linuxif_inode *ia = linuxif_iget(sb, 5, &a);
    ASSERT_NE(ia, nullptr);
    // Taking the events also empties the log, which the later checks for "nothing happened" rely
    // on.
    EXPECT_EQ(fs.take(), (Events{"set:5", "fill:5"}));
    EXPECT_EQ(linuxif_get_i_count(ia), 1);
    EXPECT_EQ(linuxif_get_i_size(ia), kt::kFilledSize);
    EXPECT_EQ(linuxif_get_inode_generic_ip(ia), &a);
    EXPECT_EQ(linuxif_is_bad_inode(ia), 0);

    // Found again: no set, no fill, one more reference.
    EXPECT_EQ(linuxif_iget(sb, 5, &a), ia);
    EXPECT_EQ(linuxif_get_i_count(ia), 2);
    EXPECT_TRUE(fs.take().empty());

    // Same number, another owner: a second inode.
    linuxif_inode *ib = linuxif_iget(sb, 5, &b);
    ASSERT_NE(ib, nullptr);
    EXPECT_NE(ib, ia);
    EXPECT_EQ(linuxif_test_sb_inodes(sb), 2);
    EXPECT_EQ(linuxif_iget(sb, 5, &b), ib);
    EXPECT_EQ(linuxif_get_i_count(ib), 2);

    // A live super block is not destroyed.
    EXPECT_NE(linuxif_sb_destroy(sb), 0);

    // The reported number is the file system's; the table keeps its own.
    linuxif_set_inum(ia, 777);
    EXPECT_EQ(linuxif_get_i_ino(ia), 777u);
    // The inode now reports 777 but is still found under 5. This lookup adds a third reference,
    // which the next line gives back.
    EXPECT_EQ(linuxif_iget(sb, 5, &a), ia);
    linuxif_iput_real(ia);

    fs.take();
    // Two references are left. Dropping the first must run no hook; dropping the second evicts the
    // inode, and the hooks see the number it reports, 777.
    linuxif_iput_real(ia);
    EXPECT_TRUE(fs.take().empty());
    linuxif_iput_real(ia);
    EXPECT_EQ(fs.take(), (Events{"put:777", "delete:777", "clear:777"}));
    EXPECT_EQ(linuxif_test_sb_inodes(sb), 1);
    // ib was looked up twice, so it takes two releases.
    linuxif_iput_real(ib);
    linuxif_iput_real(ib);
}

TEST_F(Inodes, RefusedSetAndFailedFill)
{
    // The second value makes the set hook refuse: the caller gets null, fill is not called and no
    // inode stays in the table.
    kt::Desc refused{1, -LINUXIF_EIO};
    EXPECT_EQ(linuxif_iget(sb, 9, &refused), nullptr);
    EXPECT_EQ(fs.take(), (Events{"set:9"}));
    EXPECT_EQ(linuxif_test_sb_inodes(sb), 0);

    // A failed fill leaves a bad inode that lookups still find until it
    // is evicted like any other.
    kt::Desc bad{1, 0, 1};
    linuxif_inode *ip = linuxif_iget(sb, 9, &bad);
    // Unlike a refused set, a failed fill still returns an inode with a reference, so callers must
    // test for a bad inode and release it too.
    ASSERT_NE(ip, nullptr);
    EXPECT_NE(linuxif_is_bad_inode(ip), 0);
    EXPECT_EQ(linuxif_iget(sb, 9, &bad), ip);
    fs.take();
    linuxif_iput_real(ip);
    linuxif_iput_real(ip);
    EXPECT_EQ(fs.take(), (Events{"put:9", "delete:9", "clear:9"}));
    EXPECT_EQ(linuxif_test_sb_inodes(sb), 0);

    kt::Desc good{1};
    // The bad inode was evicted above, so the same number gets a new inode that does not inherit
    // the mark.
    ip = linuxif_iget(sb, 9, &good);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(linuxif_is_bad_inode(ip), 0);
    linuxif_make_bad_inode(ip);
    EXPECT_NE(linuxif_is_bad_inode(ip), 0);
    linuxif_iput_real(ip);
}

TEST_F(Inodes, LastIputRunsTheHooksInOrder)
{
    struct Case {
        bool with_delete;
        // How many times the delete hook clears the inode itself: 0 leaves it to the layer, and 2
        // must still show a single clear.
        int delete_clears;
        Events expect;
    };
    const Case cases[] = {
        {true, 1, {"put:3", "delete:3", "clear:3"}},
        {true, 2, {"put:3", "delete:3", "clear:3"}},    // clear runs once
        {true, 0, {"put:3", "delete:3", "clear:3"}},    // the layer clears after a forgetful hook
        {false, 0, {"put:3", "clear:3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect.size());
        // The table is changed under a live super block, so the layer has to look at the hook when
        // it evicts, not when the super block was made.
        ops.so_delete_inode = c.with_delete ? kt::fs_delete : nullptr;
        fs.delete_clears = c.delete_clears;
        kt::Desc d{1};
        linuxif_inode *ip = linuxif_iget(sb, 3, &d);
        ASSERT_NE(ip, nullptr);
        ASSERT_EQ(linuxif_test_page_add(ip, 0, 1), 0);   // freed with the inode
        // A live inode can be grabbed; the put hook tries the same during eviction, where it must
        // get null.
        linuxif_inode *extra = linuxif_igrab(ip);
        EXPECT_EQ(extra, ip);
        linuxif_iput_real(extra);
        fs.take();
        // Both expected values are 1, so -1 keeps a result left by the previous case from passing
        // for this one.
        fs.put_count_seen = -1;
        fs.put_igrab_null = -1;
        linuxif_iput_real(ip);
        EXPECT_EQ(fs.take(), c.expect);
        // The reference being dropped is still counted while the put hook runs.
        EXPECT_EQ(fs.put_count_seen.load(), 1);
        EXPECT_EQ(fs.put_igrab_null.load(), 1);     // no new reference while it is evicted
        EXPECT_EQ(linuxif_test_sb_inodes(sb), 0);
    }
}

TEST_F(Inodes, FieldsAndMutex)
{
    kt::Desc d{1};
    linuxif_inode *ip = linuxif_iget(sb, 11, &d);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(linuxif_get_i_sb(ip), sb);
    linuxif_set_inode_ops(ip, 0040755, 0, 0);
    EXPECT_EQ(linuxif_get_i_mode(ip), 0040755u);
    linuxif_set_i_mtime(ip, 1700000000, 5);
    linuxif_timespec_t t;
    linuxif_get_i_mtime(ip, &t);
    EXPECT_EQ(t.tv_sec, 1700000000);
    EXPECT_EQ(t.tv_nsec, 5);
    // `t` still holds the modification time, so a zero here shows that the call filled it in and
    // that setting one time left the other alone.
    linuxif_get_i_atime(ip, &t);
    EXPECT_EQ(t.tv_sec, 0);
    linuxif_lock_i_mutex(ip);
    linuxif_unlock_i_mutex(ip);
    linuxif_iput_real(ip);
}

TEST_F(Inodes, PagesFlushWithErrorsAndTruncateKeepsDirty)
{
    kt::Desc d{1};
    linuxif_inode *ip = linuxif_iget(sb, 4, &d);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(linuxif_inode_mapped(ip), 0);
    EXPECT_EQ(linuxif_flush_inode_pages(ip), 0);
    // Added out of order so that the flush has to do the sorting. Page 1 is the clean one, which
    // gives four pages with three dirty.
    for (uint64_t i : {3, 0, 2, 1})
        ASSERT_EQ(linuxif_test_page_add(ip, i, i != 1), 0);
    // Adding a page that is already there succeeds but makes no second copy: the count below stays
    // 4.
    ASSERT_EQ(linuxif_test_page_add(ip, 1, 0), 0);    // already cached
    int dirty = -1;
    EXPECT_EQ(linuxif_test_page_count(ip, &dirty), 4);
    EXPECT_EQ(dirty, 3);
    EXPECT_NE(linuxif_inode_mapped(ip), 0);

    // Page 2 fails; the pages after it are still written, in order.
    fs.failing_pages = {2};
    EXPECT_EQ(linuxif_flush_inode_pages(ip), -LINUXIF_EIO);
    // The log holds attempts, so the failing page 2 is in it; page 1 was clean and is not.
    EXPECT_EQ(fs.written, (std::vector<uint64_t>{0, 2, 3}));
    EXPECT_EQ(linuxif_test_page_count(ip, &dirty), 4);
    EXPECT_EQ(dirty, 1);

    // Only clean pages go: 0, 1 and 3. Page 2 stays because its data has not been written yet.
    linuxif_truncate_pages_cond(ip);
    EXPECT_EQ(linuxif_test_page_count(ip, &dirty), 1);
    EXPECT_EQ(dirty, 1);

    fs.failing_pages.clear();
    fs.written.clear();
    // Page 2 was left dirty by the failure, so this flush tries it again, and once clean it can be
    // cut too.
    EXPECT_EQ(linuxif_flush_inode_pages(ip), 0);
    EXPECT_EQ(fs.written, (std::vector<uint64_t>{2}));
    linuxif_truncate_pages_cond(ip);
    EXPECT_EQ(linuxif_test_page_count(ip, nullptr), 0);
    EXPECT_EQ(linuxif_inode_mapped(ip), 0);
    linuxif_iput_real(ip);
}

TEST_F(Inodes, FlushWithoutWritepageOnlyCleans)
{
    // With no hook to call, the flush succeeds and marks the page clean, but keeps it cached.
    ops.so_writepage = nullptr;
    kt::Desc d{1};
    linuxif_inode *ip = linuxif_iget(sb, 4, &d);
    ASSERT_NE(ip, nullptr);
    ASSERT_EQ(linuxif_test_page_add(ip, 7, 1), 0);
    EXPECT_EQ(linuxif_flush_inode_pages(ip), 0);
    int dirty = -1;
    EXPECT_EQ(linuxif_test_page_count(ip, &dirty), 1);
    EXPECT_EQ(dirty, 0);
    linuxif_iput_real(ip);
}

TEST_F(Inodes, DentriesHoldTheInodeUntilPrunedOrDropped)
{
    kt::Desc d{1};
    linuxif_inode *ip = linuxif_iget(sb, 20, &d);
    ASSERT_NE(ip, nullptr);
    // On success the entry owns the reference that iget gave us, so the count stays 1 and we must
    // not release it ourselves.
    linuxif_dentry *de = linuxif_d_alloc_anon(ip);     // takes our reference
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(linuxif_get_i_count(ip), 1);
    EXPECT_EQ(linuxif_dentry_inode(de), ip);
    EXPECT_EQ(linuxif_dentry_count(de), 1);
    EXPECT_EQ(linuxif_dget(de), de);
    EXPECT_EQ(linuxif_dentry_count(de), 2);
    linuxif_dput(de);
    linuxif_dput(de);
    // Unused but cached: the inode lives on.
    EXPECT_EQ(linuxif_dentry_count(de), 0);
    EXPECT_EQ(linuxif_test_sb_inodes(sb), 1);
    EXPECT_EQ(linuxif_iget(sb, 20, &d), ip);
    // One reference belongs to the cached entry and one to this lookup.
    EXPECT_EQ(linuxif_get_i_count(ip), 2);

    // Pruning frees only unused entries.
    linuxif_igrab(ip);
    // The entry uses up the reference igrab took just before. The count of 3 is the idle entry's,
    // the lookup's and this entry's.
    linuxif_dentry *busy = linuxif_d_alloc_anon(ip);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(linuxif_get_i_count(ip), 3);
    fs.take();
    linuxif_d_prune_aliases(ip);
    // The idle entry gave its reference back; the one still in use kept its own.
    EXPECT_EQ(linuxif_get_i_count(ip), 2);
    EXPECT_TRUE(fs.take().empty());

    // The last entry pruned evicts the inode.
    linuxif_dput(busy);
    linuxif_iput_real(ip);
    EXPECT_EQ(linuxif_get_i_count(ip), 1);
    linuxif_d_prune_aliases(ip);
    EXPECT_EQ(fs.take(), (Events{"put:20", "delete:20", "clear:20"}));
    EXPECT_EQ(linuxif_test_sb_inodes(sb), 0);

    // A dropped entry goes with its last user, and its inode reference.
    ip = linuxif_iget(sb, 21, &d);
    ASSERT_NE(ip, nullptr);
    de = linuxif_d_alloc_anon(ip);
    ASSERT_NE(de, nullptr);
    linuxif_dget(de);
    // Dropped while it has two users: the first dput leaves it alive, and the last frees it with
    // no prune needed.
    linuxif_d_drop(de);
    linuxif_dput(de);
    EXPECT_EQ(linuxif_test_sb_inodes(sb), 1);
    fs.take();
    linuxif_dput(de);
    EXPECT_EQ(fs.take(), (Events{"put:21", "delete:21", "clear:21"}));
}

// A directory of thousands of names, far past the tables' first size: every
// inode and name is found while the tables grow under them, a dropped name
// is gone, and a name renamed is found under its new name only.
TEST_F(Inodes, ThousandsOfNamesInOneDirectoryStayFoundAsTheTablesGrow)
{
    constexpr int kNames = 5000;
    kt::Desc d{1};
    linuxif_inode *dir = linuxif_iget(sb, 1, &d);
    ASSERT_NE(dir, nullptr);
    linuxif_set_i_mode(dir, 0040755);
    linuxif_dentry *dd = linuxif_d_alloc_anon(dir);
    ASSERT_NE(dd, nullptr);
    auto name = [](int i) { return "f" + std::to_string(i); };
    std::vector<linuxif_dentry *> kids;
    for (int i = 0; i < kNames; i++) {
        // Numbers start at 1000 to stay clear of the directory's own number 1.
        linuxif_inode *ip = linuxif_iget(sb, 1000 + static_cast<uint64_t>(i), &d);
        ASSERT_NE(ip, nullptr);
        std::string n = name(i);
        linuxif_dentry *kid = linuxif_d_alloc(dd, n.c_str(), static_cast<int>(n.size()));
        ASSERT_NE(kid, nullptr);
        // The inode reference moves to the entry, while the entry reference from d_alloc stays
        // with `kids` until the end of the test.
        linuxif_d_add(kid, ip);     // takes the reference
        kids.push_back(kid);
    }
    // The extra one is the directory itself.
    EXPECT_EQ(linuxif_test_sb_inodes(sb), kNames + 1);
    for (int i = 0; i < kNames; i++) {
        std::string n = name(i);
        linuxif_dentry *found = linuxif_d_lookup(dd, n.c_str(), static_cast<int>(n.size()));
        ASSERT_EQ(found, kids[static_cast<size_t>(i)]) << n;
        // A lookup that finds an entry takes a reference; without this dput the entry would still
        // be in use when the prune comes.
        linuxif_dput(found);
        linuxif_inode *ip = linuxif_iget(sb, 1000 + static_cast<uint64_t>(i), &d);
        ASSERT_EQ(ip, linuxif_dentry_inode(kids[static_cast<size_t>(i)])) << n;
        linuxif_iput_real(ip);
    }
    // Every third name dropped; the first renamed over a new name.
    for (int i = 0; i < kNames; i += 3)
        linuxif_d_drop(kids[static_cast<size_t>(i)]);
    linuxif_dentry *target = linuxif_d_alloc(dd, "renamed", 7);
    ASSERT_NE(target, nullptr);
    // The target only supplies the new parent and name. The entry that moves is kids[1], whose
    // index is not a multiple of three, so it was not dropped above.
    linuxif_d_invalidate_rename(kids[1], target);
    linuxif_dput(target);
    linuxif_dentry *moved = linuxif_d_lookup(dd, "renamed", 7);
    EXPECT_EQ(moved, kids[1]);
    if (moved != nullptr)
        linuxif_dput(moved);
    EXPECT_EQ(linuxif_d_lookup(dd, "f1", 2), nullptr);
    // Starts at 2 because name 1 has moved. Name 3 must now be missing, while name 4 must still
    // give the very entry made for it.
    for (int i = 2; i < kNames; i++) {
        std::string n = name(i);
        linuxif_dentry *found = linuxif_d_lookup(dd, n.c_str(), static_cast<int>(n.size()));
        ASSERT_EQ(found, i % 3 == 0 ? nullptr : kids[static_cast<size_t>(i)]) << n;
        if (found != nullptr)
            linuxif_dput(found);
    }
    // Unused, the names and their inodes go with a prune.
    for (linuxif_dentry *kid : kids)
        linuxif_dput(kid);
    // The directory's entry still has a user, so it survives the prune, and its inode is the one
    // left.
    linuxif_prune_dcache(sb);
    EXPECT_EQ(linuxif_test_sb_inodes(sb), 1);
    // The prune above could not free this entry while it was in use; it can go now, and the inode
    // with it.
    linuxif_dput(dd);
    linuxif_d_prune_aliases(dir);
    fs.take();
}

TEST_F(Inodes, FaultPointsForInodeAndEntryMemory)
{
    kt::Desc d{1};
    // Armed this way, the next new inode fails and the one after it succeeds.
    linuxif_test_fault_arm(LINUXIF_FAULT_IGET, 0, 1);
    EXPECT_EQ(linuxif_iget(sb, 30, &d), nullptr);
    // The failure comes before the set hook, so the file system has nothing to undo.
    EXPECT_EQ(fs.sets.load(), 0);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_IGET), 1u);
    linuxif_inode *ip = linuxif_iget(sb, 30, &d);
    ASSERT_NE(ip, nullptr);
    // Finding an existing inode takes no memory.
    linuxif_test_fault_arm(LINUXIF_FAULT_IGET, 0, 1);
    EXPECT_EQ(linuxif_iget(sb, 30, &d), ip);
    linuxif_iput_real(ip);
    // The lookup above needed no memory and did not use up the armed failure, so it is disarmed
    // before it can hit something else.
    linuxif_test_fault_arm(LINUXIF_FAULT_IGET, 0, 0);

    linuxif_test_fault_arm(LINUXIF_FAULT_DALLOC, 0, 1);
    EXPECT_EQ(linuxif_d_alloc_anon(ip), nullptr);
    // The reference passes to the entry only on success. After a failure the caller still owns it,
    // which is why the same inode can be passed again below.
    EXPECT_EQ(linuxif_get_i_count(ip), 1);         // still ours
    linuxif_dentry *de = linuxif_d_alloc_anon(ip);
    ASSERT_NE(de, nullptr);
    linuxif_d_drop(de);
    linuxif_dput(de);
    EXPECT_EQ(linuxif_d_alloc_anon(nullptr), nullptr);
}

TEST_F(Inodes, CapabilitiesOverrideTheModeBits)
{
    kt::Desc d{1};
    linuxif_inode *ip = linuxif_iget(sb, 40, &d);
    ASSERT_NE(ip, nullptr);
    const uint32_t ovr = LINUXIF_CAP_DAC_OVERRIDE, rs = LINUXIF_CAP_DAC_READ_SEARCH;
    struct Case {
        uint32_t caps;
        uint32_t mode;
        int r, w, x;
        // One missing right refuses the whole request. In the last case read and write are
        // covered, but mode 0644 has no execute bit, so asking for all three is refused.
        int granted;
    };
    const Case cases[] = {
        {0, 0100777, 1, 0, 0, 0},
        {0, 0100777, 0, 0, 0, 1},               // nothing asked
        {ovr, 0100000, 1, 1, 0, 1},
        {ovr, 0100000, 0, 0, 1, 0},             // no execute bit on a file
        {ovr, 0100010, 0, 0, 1, 1},             // any execute bit will do
        {ovr, 0040000, 1, 1, 1, 1},             // directory: search granted
        {rs, 0100755, 1, 0, 0, 1},
        {rs, 0100755, 0, 1, 0, 0},
        {rs, 0100755, 0, 0, 1, 0},              // read-search never executes a file
        {rs, 0040000, 1, 0, 1, 1},
        {rs, 0040000, 1, 1, 1, 0},
        {ovr | rs, 0100644, 1, 1, 1, 0},
    };
    linuxif_task *me = linuxif_current();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " caps " << c.caps << " rwx " << c.r
                                        << c.w << c.x);
        // Capabilities belong to the current task and not to the inode, so they are set for each
        // case and put back to 0 after the loop.
        linuxif_test_set_caps(me, c.caps);
        linuxif_set_i_mode(ip, c.mode);
        EXPECT_EQ(linuxif_cap_permitted(ip, c.r, c.w, c.x) != 0, c.granted != 0);
    }
    linuxif_test_set_caps(me, 0);
    linuxif_iput_real(ip);
}

// Serves as a put hook. The count is still 1 when that hook runs, so this takes the very reference
// the outer release is about to drop.
void put_releases_itself(linuxif_inode *ip) { linuxif_iput_real(ip); }

// GoogleTest runs suites whose names end in DeathTest before the others, which is why these tests
// have a class of their own.
class InodesDeathTest : public Inodes {};

// A reference dropped twice stops the program instead of freeing twice.
TEST_F(InodesDeathTest, ReleasingAReferenceNobodyHoldsPanics)
{
    // The threadsafe style runs the program anew for each death check instead of going on in a
    // plain fork, where other threads would be missing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kt::Desc d{1};
    // The statement runs in a child process, so the changed hook does not reach the second check.
    // Both the exit code and the message have to match.
    EXPECT_EXIT(
        {
            ops.so_put_inode = put_releases_itself;
            linuxif_iput_real(linuxif_iget(sb, 50, &d));
        },
        ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT), "no reference to drop");
    // The first dput leaves the entry unused but cached, so the second finds a count of 0 and must
    // panic.
    EXPECT_EXIT(
        {
            linuxif_dentry *de = linuxif_d_alloc_anon(linuxif_iget(sb, 51, &d));
            linuxif_dput(de);
            linuxif_dput(de);
        },
        ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT), "has no user");
}

// ---------------------------------------------------------------------------

class Tasks : public ::testing::Test {
protected:
    void SetUp() override { kt::reset_layer(); }
    void TearDown() override
    {
        // Signals are raised on the task of the thread running the tests, so they are cleared
        // before another test can see them.
        linuxif_test_clear_signal(linuxif_current());
        linuxif_test_reset();
    }
    // An interruptible timed wait on nothing: EINTR or ETIME.
    static int sleep_once()
    {
        linuxif_spinlock_t lock;
        linuxif_waitq_t wq;
        linuxif_spinlock_init(&lock);
        linuxif_init_waitqueue_head(&wq);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&lock, &fl);
        // Nobody wakes this queue, so only a signal or the timeout can end the wait. It returns
        // with the lock held again, hence the unlock below.
        int rc = linuxif_sleepwait(&wq, 1, 1, 1000, &lock, fl);
        linuxif_spinunlock_irqrestore(&lock, fl);
        linuxif_destroy_waitqueue_head(&wq);
        linuxif_spinlock_destroy(&lock);
        return rc;
    }
};

TEST_F(Tasks, SignalMasksHoldBackOrdinarySignalsOnly)
{
    linuxif_task *me = linuxif_current();
    linuxif_test_raise_signal(me);
    EXPECT_NE(linuxif_signal_pending(), 0);

    linuxif_sigset_t outer, inner;
    // The previous mask is saved in `outer`, to be put back by the matching linuxif_sigunintr.
    linuxif_sigintr(&outer, 1);
    EXPECT_EQ(linuxif_signal_pending(), 0);          // blocked, still pending
    EXPECT_EQ(sleep_once(), LINUXIF_ETIME);
    linuxif_set_current_state(LINUXIF_TASK_INTERRUPTIBLE);
    // 0 means that the whole time passed; a pending signal that was not blocked would have cut the
    // sleep short.
    EXPECT_EQ(linuxif_schedule_timeout(500), 0u);

    linuxif_test_raise_fatal_signal(me);
    EXPECT_NE(linuxif_signal_pending(), 0);
    EXPECT_EQ(sleep_once(), LINUXIF_EINTR);

    // With 0 the fatal signal is held back as well, where the outer mask, set with 1, let it
    // through.
    linuxif_sigintr(&inner, 0);
    EXPECT_EQ(linuxif_signal_pending(), 0);
    EXPECT_EQ(sleep_once(), LINUXIF_ETIME);
    // Masks are undone in reverse order: this brings back the outer one, which blocks the ordinary
    // signal but not the fatal one.
    linuxif_sigunintr(&inner);
    EXPECT_EQ(sleep_once(), LINUXIF_EINTR);           // the fatal one again
    linuxif_sigunintr(&outer);

    // Clearing takes both away; the ordinary one alone interrupts again.
    linuxif_test_clear_signal(me);
    EXPECT_EQ(linuxif_signal_pending(), 0);
    EXPECT_EQ(sleep_once(), LINUXIF_ETIME);
    // This also shows that the outer mask is gone; under it an ordinary signal did not end the
    // wait.
    linuxif_test_raise_signal(me);
    EXPECT_EQ(sleep_once(), LINUXIF_EINTR);
}

TEST_F(Tasks, SessionAndFileSizeLimit)
{
    EXPECT_EQ(linuxif_get_session(), static_cast<int32_t>(getsid(0)));
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &rl), 0);
    // No limit is reported as the largest 64-bit value, whatever number the system uses for
    // infinity.
    uint64_t want = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
    EXPECT_EQ(linuxif_get_rfs_limit(), want);
    linuxif_task *me = linuxif_current();
    linuxif_test_set_session(me, 4321);
    linuxif_test_set_rfs_limit(me, 1u << 20);
    EXPECT_EQ(linuxif_get_session(), 4321);
    EXPECT_EQ(linuxif_get_rfs_limit(), 1u << 20);
    // The task outlives this test, so the real session and limit are put back.
    linuxif_test_set_session(me, static_cast<int32_t>(getsid(0)));
    linuxif_test_set_rfs_limit(me, want);
    // A barrier has no result to compare; the test only shows that both can be called.
    linuxif_read_barrier();
    linuxif_write_barrier();
}

// ---------------------------------------------------------------------------

class Bdevs : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        kt::reset_layer();
        const char *t = getenv("TMPDIR");
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `dir` is
        // copied from it afterwards. An empty TMPDIR counts as unset.
        std::string tmpl = std::string(t != nullptr && *t ? t : "/tmp") + "/lxbdev.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        linuxif_test_reset();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    // A sparse file of `size` bytes.
    std::string Disk(const char *name, off_t size, mode_t mode = 0600)
    {
        std::string path = dir + "/" + name;
        // The mode limits later opens, not the one that creates the file, so even a 0400 file can
        // be sized through this descriptor.
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, mode);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
        return path;
    }
};

TEST_F(Bdevs, ExclusiveHolderAndReadOnly)
{
    std::string disk = Disk("disk", 64 << 20);
    // Only the addresses of `a` and `b` matter: they name two holders, and the equal values show
    // that the contents are not compared.
    int a = 0, b = 0;
    linuxif_bdev *x = nullptr, *y = nullptr, *z = nullptr, *shared = nullptr;
    ASSERT_EQ(linuxif_bdev_open(disk.c_str(), 0, &a, &x), 0);
    EXPECT_EQ(linuxif_bdev_open(disk.c_str(), 1, &b, &y), -LINUXIF_EBUSY);
    EXPECT_EQ(y, nullptr);
    ASSERT_EQ(linuxif_bdev_open(disk.c_str(), 1, &a, &z), 0);       // the same holder again
    // An open without a holder makes no claim, so it succeeds beside an exclusive one.
    ASSERT_EQ(linuxif_bdev_open(disk.c_str(), 1, nullptr, &shared), 0);
    // The claim is counted per open: closing the first leaves the second, and the device is free
    // for `b` only after both are closed.
    linuxif_bdev_close(x);
    EXPECT_EQ(linuxif_bdev_open(disk.c_str(), 1, &b, &y), -LINUXIF_EBUSY);   // z still holds it
    linuxif_bdev_close(z);
    ASSERT_EQ(linuxif_bdev_open(disk.c_str(), 1, &b, &y), 0);
    linuxif_bdev_close(y);
    linuxif_bdev_close(shared);

    // Read-only opens need no write permission.
    std::string ro = Disk("ro", 1 << 20, 0400);
    ASSERT_EQ(linuxif_bdev_open(ro.c_str(), 1, &a, &x), 0);
    linuxif_bdev_close(x);
    // Root passes file permission checks, so the refusal can be seen only by an ordinary user.
    if (geteuid() != 0) {
        EXPECT_EQ(linuxif_bdev_open(ro.c_str(), 0, &a, &x), -LINUXIF_EACCES);
    }

    EXPECT_EQ(linuxif_bdev_open((dir + "/none").c_str(), 1, nullptr, &x), -LINUXIF_ENOENT);
    EXPECT_EQ(linuxif_bdev_open(dir.c_str(), 1, nullptr, &x), -LINUXIF_ENOTBLK);
}

TEST_F(Bdevs, BlockSizeRules)
{
    std::string disk = Disk("disk", 1 << 20);
    // 1536 bytes are three blocks of 512 but no whole number of 1024, 2048 or 4096, so this device
    // has to start at 512 where the first starts at 4096.
    std::string odd = Disk("odd", 3 * 512);
    linuxif_bdev *b = nullptr;
    ASSERT_EQ(linuxif_bdev_open(disk.c_str(), 0, nullptr, &b), 0);
    EXPECT_EQ(linuxif_get_blocksize(b), 4096);
    struct Case {
        int size;
        int rc;
    };
    // Powers of two from 512 to 4096 are accepted. 1000 lies in that range but is no power of two;
    // 256 and 8192 lie outside it.
    const Case plain[] = {{512, 0}, {1024, 0}, {4096, 0}, {256, -LINUXIF_EINVAL}, {1000, -LINUXIF_EINVAL},
                          {8192, -LINUXIF_EINVAL}, {0, -LINUXIF_EINVAL}, {-512, -LINUXIF_EINVAL}};
    for (const Case &c : plain) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(linuxif_set_blocksize(b, c.size), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(linuxif_get_blocksize(b), c.size);
        }
    }
    linuxif_bdev_close(b);

    ASSERT_EQ(linuxif_bdev_open(odd.c_str(), 0, nullptr, &b), 0);
    EXPECT_EQ(linuxif_get_blocksize(b), 512);
    linuxif_bdev_close(b);

    // A 2048-byte sector forbids smaller blocks, for devices opened after it.
    linuxif_test_set_sector_size(2048);
    ASSERT_EQ(linuxif_bdev_open(disk.c_str(), 0, nullptr, &b), 0);
    EXPECT_EQ(linuxif_set_blocksize(b, 1024), -LINUXIF_EINVAL);
    EXPECT_EQ(linuxif_set_blocksize(b, 2048), 0);
    linuxif_bdev_close(b);
    ASSERT_EQ(linuxif_bdev_open(odd.c_str(), 0, nullptr, &b), 0);
    // The sector size is the lower bound even here, although 1536 bytes do not fill one block of
    // 2048.
    EXPECT_EQ(linuxif_get_blocksize(b), 2048);
    linuxif_bdev_close(b);

    // The reset also undoes the sector size, so 512 is accepted again; the disk file itself is
    // untouched.
    linuxif_test_reset();
    ASSERT_EQ(linuxif_bdev_open(disk.c_str(), 0, nullptr, &b), 0);
    EXPECT_EQ(linuxif_set_blocksize(b, 512), 0);
    linuxif_bdev_close(b);
}

} // namespace
