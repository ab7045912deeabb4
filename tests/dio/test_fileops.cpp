// The file entry points' own rules: the open mode they pass, the kernel NFS
// server's opens left untracked unless the mount asks, and the owner and
// conflict answer of whole-file locks.
#include <gtest/gtest.h>
#include <cstring>
#include <thread>
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/linux26/md_fileops.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnsops.h"
#include "tests/client/client_fixture.h"

namespace fo {
// The two overrides below write these globals and the tests read them back; g_lock_answer goes the
// other way, set by a test and returned to the caller.
int g_opens = 0, g_open_mode = 0;
uint64_t g_owner = 0;
ZrError_t g_lock_answer = ZR_OK;
} // namespace fo

// The entry point's call of the manager open, taken at link time (the
// test program wraps the symbol): the mode it passes is what is checked.
extern "C" ZrError_t __wrap__Z8open_zrpP7_zrnodeiP7_ZrCred(zrnode_t *, int f_mode, struct _ZrCred *)
{
    fo::g_opens++;
    fo::g_open_mode = f_mode;
    return ZR_OK;
}
// Takes the lock call made under zrfs_flock: it keeps the owner it was handed and gives back the
// preset answer, so no real lock is taken.
ZrError_t ZrShFlockOp(linuxif_file_lock *, zrnode_t *, int, int, uint64_t f_owner)
{
    fo::g_owner = f_owner;
    return fo::g_lock_answer;
}

namespace {

// The three callbacks use the inode's generic pointer as its link to the node. The node is a
// fixture member, so detach clears the link and frees nothing.
int same(linuxif_inode *ip, void *desc) { return linuxif_get_inode_generic_ip(ip) == desc; }
int attach(linuxif_inode *ip, void *desc)
{
    linuxif_set_inode_generic_ip(ip, desc);
    return 0;
}
void detach(linuxif_inode *ip) { linuxif_set_inode_generic_ip(ip, nullptr); }

class FileOps : public ::testing::Test {
protected:
    MountInfo_t mi{};
    zrnode_t zr{};
    linuxif_super_ops_t ops{};
    linuxif_super_block *sb = nullptr;
    linuxif_inode *ip = nullptr;

    void SetUp() override
    {
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        zr.zr_magic = ZR_MAGIC;
        zr.zr_mi = &mi;
        ops.so_compare = same;
        ops.so_set = attach;
        ops.so_clear_inode = detach;
        sb = linuxif_sb_create(&ops, &mi);
        ASSERT_NE(sb, nullptr);
        ip = linuxif_iget(sb, 7, &zr);
        ASSERT_NE(ip, nullptr);
        fo::g_opens = 0;
    }
    // Undoes SetUp in reverse: the inode goes before its super block, whose destroy must return 0,
    // and the zones go last.
    void TearDown() override
    {
        linuxif_iput_real(ip);
        EXPECT_EQ(linuxif_sb_destroy(sb), 0);
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
    // The name is set inside a fresh thread that then makes the open itself, so the test's own
    // thread does not set it. The join comes before rc is read, as the thread writes it by
    // reference.
    int open_as(const char *proc, int mode)
    {
        int rc = 0;
        std::thread t([&] {
            linuxif_set_dmon_fields(proc);
            rc = zrfs_open(ip, mode);
        });
        t.join();
        return rc;
    }
};

TEST_F(FileOps, OpenPassesTheAccessAndLeavesNfsServerOpensUntracked)
{
    struct Case {
        const char *proc;
        int mode;
        uint64_t opts;
        // A row with 0 opens also expects access 0, the value the loop resets g_open_mode to, as
        // the manager open is not reached.
        int opens;
        int access;
    } const cases[] = {
        {"qvapp", 0x2, 0, 1, static_cast<int>(WRITE_ACCESS)},
        {"qvapp", 0x1, 0, 1, static_cast<int>(READ_ACCESS)},
        {"nfsd", 0x2, 0, 0, 0},
        {"nfsd4", 0x1, 0, 0, 0},
        {"nfsd", 0x2, MI_OPT_NFSOPEN, 1, static_cast<int>(WRITE_ACCESS)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.proc << " mode " << c.mode);
        // The node points at mi, so the option holds for the next open.
        mi.mi_mnt_opt = c.opts;
        // Without this reset the first nfsd row would see 2, left by the two qvapp opens.
        fo::g_opens = 0;
        fo::g_open_mode = 0;
        EXPECT_EQ(open_as(c.proc, c.mode), 0);
        EXPECT_EQ(fo::g_opens, c.opens);
        EXPECT_EQ(fo::g_open_mode, c.access);
    }
}

TEST_F(FileOps, LockOwnerIsTheProcessForPosixLocksAndAConflictIsEagain)
{
    // Only the pointer's value counts, as the expected owner 0x5000; no memory backs it, so it
    // must not be dereferenced.
    linuxif_file *file = reinterpret_cast<linuxif_file *>(0x5000);
    struct Case {
        uint32_t flags;
        ZrError_t answer;
        // With flag 0x1 the owner is the 4242 given to the lock, otherwise the file pointer's
        // value.
        uint64_t owner;
        // ZR_EBUSY comes back as -EAGAIN, while ZR_ENOENT keeps its own meaning as -ENOENT.
        int rc;
    } const cases[] = {
        {0x1, ZR_OK, 4242, 0},
        {0x0, ZR_OK, 0x5000, 0},
        {0x1, ZR_EBUSY, 4242, -LINUXIF_EAGAIN},
        {0x0, ZR_ENOENT, 0x5000, -LINUXIF_ENOENT},
    };
    for (const Case &c : cases) {
        linuxif_file_lock *fl = linuxif_test_file_lock_make(c.flags, 4242, file);
        ASSERT_NE(fl, nullptr);
        fo::g_lock_answer = c.answer;
        EXPECT_EQ(zrfs_flock(ip, 6, fl), c.rc);
        EXPECT_EQ(fo::g_owner, c.owner);
        linuxif_test_file_lock_free(fl);
    }
}

} // namespace
