// Node support on nodes: permission checks, attribute-change rules, session
// types, I/O errors, kernel request vectors, signals, and the glue between
// nodes and kernel inodes, page caches and block devices.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/rwevents.h"
#include "client/vfs/zrsupport.h"
#include "tests/client/dmig_hooks.h"
#include "tests/client/nodeglue_fixture.h"

namespace {

using kt::NodeGlue;
const char zr_srcfile[] = "tests/client/nodeglue";

// Caller identity of the current task.
void as_caller(uint32_t uid, uint32_t gid, std::initializer_list<uint32_t> groups = {}, uint32_t caps = 0)
{
    // Each call replaces the whole identity. Groups and capabilities left out of a call become
    // empty, so a table row can't inherit them from the row before it.
    linuxif_task *t = linuxif_current();
    linuxif_test_set_fsuid(t, uid);
    linuxif_test_set_fsgid(t, gid);
    std::vector<uint32_t> g(groups);
    linuxif_test_set_groups(t, g.data(), static_cast<int>(g.size()));
    linuxif_test_set_caps(t, caps);
}

// Each row sets the identity, mount flags, file type and mode afresh on one shared node, then asks
// _zrAccess once. The rows treat uid 100 as the node's owner and gid 200 as its group.
TEST_F(NodeGlue, AccessByModeClassMountOptionsAndCapabilities)
{
    struct Case {
        const char *what;
        uint32_t fsuid, fsgid;
        std::initializer_list<uint32_t> groups;
        uint32_t caps;
        uint8_t type;
        uint32_t mode;
        uint32_t want;
        uint64_t mnt_opt, stat_flags;
        bool kernel_cred;
        ZrError_t expect;
    };
    // The first class that fits the caller decides alone. With mode 0007 the owner, uid 100, gets
    // the owner digit 0 and is refused a read that the other digit 7 would grant. The kernel row
    // combines mode 0000 with a read-only mount and still expects success, so that credential has
    // to win over both checks.
    const Case cases[] = {
        {"owner reads", 100, 1, {}, 0, VOP_FILETYPE_REG, 0600, ZR_ACC_READ, 0, 0, false, ZR_OK},
        {"owner cannot execute", 100, 1, {}, 0, VOP_FILETYPE_REG, 0644, ZR_ACC_EXEC, 0, 0, false, ZR_EACCES},
        {"owner class only, even when other allows", 100, 1, {}, 0, VOP_FILETYPE_REG, 0007, ZR_ACC_READ, 0, 0, false,
         ZR_EACCES},
        {"supplementary group reads", 7, 1, {200}, 0, VOP_FILETYPE_REG, 0640, ZR_ACC_READ, 0, 0, false, ZR_OK},
        {"group cannot write", 7, 1, {200}, 0, VOP_FILETYPE_REG, 0640, ZR_ACC_WRITE, 0, 0, false, ZR_EACCES},
        {"fs gid with a credential counts", 7, 200, {}, 0, VOP_FILETYPE_REG, 0060, ZR_ACC_READ | ZR_ACC_WRITE, 0, 0,
         false, ZR_OK},
        {"other reads", 7, 1, {}, 0, VOP_FILETYPE_REG, 0604, ZR_ACC_READ, 0, 0, false, ZR_OK},
        {"other cannot write", 7, 1, {}, 0, VOP_FILETYPE_REG, 0604, ZR_ACC_WRITE, 0, 0, false, ZR_EACCES},
        {"override capability writes", 7, 1, {}, LINUXIF_CAP_DAC_OVERRIDE, VOP_FILETYPE_REG, 0604, ZR_ACC_WRITE, 0, 0,
         false, ZR_OK},
        {"read-search capability cannot write", 7, 1, {}, LINUXIF_CAP_DAC_READ_SEARCH, VOP_FILETYPE_REG, 0600,
         ZR_ACC_WRITE, 0, 0, false, ZR_EACCES},
        {"read-only mount refuses writes", 100, 1, {}, 0, VOP_FILETYPE_REG, 0666, ZR_ACC_WRITE, MI_OPT_RDONLY, 0,
         false, ZR_EROFS},
        {"read-only mount reads", 100, 1, {}, 0, VOP_FILETYPE_REG, 0644, ZR_ACC_READ, MI_OPT_RDONLY, 0, false, ZR_OK},
        {"no-exec mount, regular file", 100, 1, {}, 0, VOP_FILETYPE_REG, 0755, ZR_ACC_EXEC, MI_OPT_NOEXEC, 0, false,
         ZR_EPERM},
        {"no-exec mount, directory", 100, 1, {}, 0, VOP_FILETYPE_DIR, 0755, ZR_ACC_EXEC, MI_OPT_NOEXEC, 0, false,
         ZR_OK},
        {"root with superuser operations", 0, 0, {}, 0, VOP_FILETYPE_REG, 0000, ZR_ACC_WRITE, 0, MI_STAT_SUOPS, false,
         ZR_OK},
        {"root without them is an ordinary caller", 0, 0, {}, 0, VOP_FILETYPE_REG, 0000, ZR_ACC_READ, 0, 0, false,
         ZR_EACCES},
        {"pre-verified kernel caller", 7, 1, {}, 0, VOP_FILETYPE_REG, 0000, ZR_ACC_WRITE, MI_OPT_RDONLY, 0, true,
         ZR_OK},
    };
    zrnode_t *z = bound(0x1001);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        as_caller(c.fsuid, c.fsgid, c.groups, c.caps);
        mi.mi_mnt_opt = c.mnt_opt;
        mi.mi_stat_flags = c.stat_flags;
        z->zr_attr.filetype = c.type;
        z->zr_attr.mode = c.mode;
        ZrAttrtoIattr(z, z->zr_ip, 0);   // capabilities look at the inode's mode
        // A zero credential is still a credential: it lets the fs gid count as a group, which a
        // null pointer does not. ZRCRED_KERNEL marks the caller as already verified.
        ZrCred_t cred = {c.kernel_cred ? uint32_t{ZRCRED_KERNEL} : 0u};
        EXPECT_EQ(_zrAccess(z, c.want, &cred, 0), c.expect);
    }
    // The last row left the mount read-only. Without this reset the write checks below would meet
    // the mount option first and give ZR_EROFS instead of ZR_EACCES.
    mi.mi_mnt_opt = 0;
    mi.mi_stat_flags = 0;
    // Without a credential the fs gid does not count as a group.
    as_caller(7, 200);
    // Uid 7 with fs gid 200 passed on mode 0060 in the table, where a credential was given. With a
    // null one the caller falls into the other class, whose digit is 0.
    z->zr_attr.mode = 0060;
    EXPECT_EQ(_zrAccess(z, ZR_ACC_READ, nullptr, 0), ZR_EACCES);
    // A process that turned the checks off passes.
    as_caller(0, 0);
    // Registration happens as root, but the check that follows runs as uid 7 and gid 1. The
    // exemption therefore belongs to the process and outlives a change of identity.
    ASSERT_EQ(PermChkAddDisabled(), 0);
    as_caller(7, 1);
    EXPECT_EQ(_zrAccess(z, ZR_ACC_WRITE, nullptr, 0), ZR_OK);
    EXPECT_EQ(PermChkRemoveDisabled(), 0);
    // The same call as before the removal now fails, which shows that the registration alone had
    // let it through.
    EXPECT_EQ(_zrAccess(z, ZR_ACC_WRITE, nullptr, 0), ZR_EACCES);
    release(z);
}

// Tests ZrCheckSetattrPerms on a 0644 node, again with uid 100 as owner and gid 200 as group.
// Every caller in the table has fs gid 1 and the supplementary group 300.
TEST_F(NodeGlue, AttributeChangeRules)
{
    // A target id matters just when its bit is in the mask, so rows that don't change it leave it
    // 0. A nonzero utime means the caller supplies explicit times; 0 means the times are set to
    // now.
    struct Case {
        const char *what;
        uint32_t fsuid;
        uint64_t stat_flags;
        uint32_t mask;
        int utime;
        uint32_t acting, target_uid, target_gid;
        int restrict_chown;
        ZrError_t expect;
    };
    // The group rows differ only in the target. 300 passes because the caller holds it, 301 fails
    // because the caller doesn't, and 200 passes without membership because it is already the
    // file's group. Bit 0x80 is no known change, so even the owner is refused, while the
    // privileged row carries the same bit and passes.
    const Case cases[] = {
        {"owner changes the mode", 100, 0, ZR_AT_MODE, 0, 100, 0, 0, 0, ZR_OK},
        {"stranger cannot change the mode", 7, 0, ZR_AT_MODE, 0, 7, 0, 0, 0, ZR_EPERM},
        {"stranger cannot set the event set", 7, 0, ZR_AT_EVENTS, 0, 7, 0, 0, 0, ZR_EPERM},
        {"owner gives the file away", 100, 0, ZR_AT_UID, 0, 100, 55, 0, 0, ZR_OK},
        {"restricted chown keeps it", 100, 0, ZR_AT_UID, 0, 100, 55, 0, 1, ZR_EPERM},
        {"restricted chown to oneself", 100, 0, ZR_AT_UID, 0, 100, 100, 0, 1, ZR_OK},
        {"group change to a held group", 100, 0, ZR_AT_GID, 0, 100, 0, 300, 0, ZR_OK},
        {"group change to another group", 100, 0, ZR_AT_GID, 0, 100, 0, 301, 0, ZR_EPERM},
        {"group unchanged needs no membership", 100, 0, ZR_AT_GID, 0, 100, 0, 200, 0, ZR_OK},
        {"size needs write access", 7, 0, ZR_AT_SIZE, 0, 7, 0, 0, 0, ZR_EPERM},
        {"owner sets the size", 100, 0, ZR_AT_SIZE, 0, 100, 0, 0, 0, ZR_OK},
        {"stranger sets explicit times", 7, 0, ZR_AT_MTIME | ZR_AT_ATIME, 1, 7, 0, 0, 0, ZR_EPERM},
        {"stranger without write access touches", 7, 0, ZR_AT_MTIME, 0, 7, 0, 0, 0, ZR_EPERM},
        {"owner sets explicit times", 100, 0, ZR_AT_MTIME | ZR_AT_CTIME, 1, 100, 0, 0, 0, ZR_OK},
        {"unknown change bit", 100, 0, 0x80, 0, 100, 0, 0, 0, ZR_EPERM},
        {"privileged caller changes anything", 0, MI_STAT_SUOPS, ZR_AT_UID | ZR_AT_MODE | 0x80, 1, 0, 9, 9, 1, ZR_OK},
    };
    zrnode_t *z = bound(0x1002, VOP_FILETYPE_REG, 0644);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        as_caller(c.fsuid, 1, {300});
        mi.mi_stat_flags = c.stat_flags;
        ZrCred_t cred = {0};
        EXPECT_EQ(ZrCheckSetattrPerms(z, c.mask, c.utime, &cred, c.acting, &cred, c.target_uid, c.target_gid,
                                      c.restrict_chown),
                  c.expect);
    }
    // A stranger with write access may set the times to now.
    as_caller(7, 1);
    // Mode 0646 gives the other class digit 6, so uid 7 can now write. With 0644 the table expects
    // ZR_EPERM for the same kind of request.
    z->zr_attr.mode = 0646;
    ZrCred_t cred = {0};
    EXPECT_EQ(ZrCheckSetattrPerms(z, ZR_AT_MTIME | ZR_AT_ATIME, 0, &cred, 7, &cred, 0, 0, 0), ZR_OK);
    release(z);
}

// Checks the translation bit by bit, then with bits that have no counterpart, then with all known
// bits together.
TEST(NodeSupportMasks, KernelAttributeBitsMapToChangeBits)
{
    EXPECT_EQ(MdAttrMaskToZrAttrMask(0x1), ZR_AT_MODE);
    EXPECT_EQ(MdAttrMaskToZrAttrMask(0x2), ZR_AT_UID);
    EXPECT_EQ(MdAttrMaskToZrAttrMask(0x4), ZR_AT_GID);
    EXPECT_EQ(MdAttrMaskToZrAttrMask(0x8), ZR_AT_SIZE);
    EXPECT_EQ(MdAttrMaskToZrAttrMask(0x10), ZR_AT_ATIME);
    EXPECT_EQ(MdAttrMaskToZrAttrMask(0x20), ZR_AT_MTIME);
    EXPECT_EQ(MdAttrMaskToZrAttrMask(0x40), ZR_AT_CTIME);
    // Everything above the seven known bits is dropped without an error, so unknown kernel bits
    // can't turn into a change request.
    EXPECT_EQ(MdAttrMaskToZrAttrMask(0xffffff80u), 0u);
    // The seven results add up to 0x778, that is 0x78 for bits 3 to 6 plus 0x700 for bits 8 to 10.
    // Bit 0x80 stays clear, the same bit that the attribute rules treat as unknown.
    EXPECT_EQ(MdAttrMaskToZrAttrMask(0x7f), 0x778u);
}

// The calls take a node, but the entries sit in a list on its mount, keyed by session. Adding an
// entry is also the moment when entries of other process names are cleared out.
TEST_F(NodeGlue, SessionTypesPerSessionAndProcessName)
{
    zrnode_t *z = node(0x1003);
    linuxif_test_set_name(linuxif_current(), "mover");
    EXPECT_EQ(zrGetSessType(z, 11), 0u);
    ASSERT_EQ(zrAddSessType(z, 11, 0x5), ZR_OK);
    ASSERT_EQ(zrAddSessType(z, 12, 0x6), ZR_OK);
    EXPECT_EQ(zrGetSessType(z, 11), 0x5u);
    ASSERT_EQ(zrAddSessType(z, 11, 0x7), ZR_OK);   // replaces
    EXPECT_EQ(zrGetSessType(z, 11), 0x7u);
    EXPECT_EQ(zrGetSessType(z, 12), 0x6u);
    // Counting the list shows that the second add for session 11 replaced its entry. The three
    // adds leave two entries, and a duplicate would not show in the lookups above.
    int n = 0;
    for (Link_t *l = mi.mi_sess_types.h_first; l != nullptr; l = l->n_next)
        n++;
    EXPECT_EQ(n, 2);
    zrfsSA_t *sa = static_cast<zrfsSA_t *>(mi.mi_sess_types.h_first->n_data);
    char buf[32];
    EXPECT_EQ(ZrVerifyPid(sa, buf, sizeof buf), ZR_OK);
    EXPECT_STREQ(buf, "mover");
    // Another process name: the old entries are gone with their process.
    linuxif_test_set_name(linuxif_current(), "other");
    // This is the last use of sa. The add that follows clears out entries registered under the old
    // name, so the pointer must not be used after it.
    EXPECT_EQ(ZrVerifyPid(sa, buf, sizeof buf), ZR_EINVAL);
    ASSERT_EQ(zrAddSessType(z, 13, 0x8), ZR_OK);
    EXPECT_EQ(zrGetSessType(z, 11), 0u);
    EXPECT_EQ(zrGetSessType(z, 12), 0u);
    EXPECT_EQ(zrGetSessType(z, 13), 0x8u);
    ASSERT_EQ(zrAddSessType(z, 13, 0), ZR_OK);     // type 0 only unregisters
    // Only session 13 was unregistered, so an empty list proves that entries 11 and 12 had really
    // been removed and were not just hidden from lookups.
    EXPECT_EQ(mi.mi_sess_types.h_first, nullptr);
}

TEST_F(NodeGlue, PendingIoErrorIsTakenOnce)
{
    zrnode_t *z = node(0x1004);
    ZrError_t err = ZR_OK;
    EXPECT_EQ(ZrCheckIoErr(z, &err), 0);
    z->zr_flags2 |= ZR_EIO_PENDING;
    // A result of 1 tells the caller that err was just filled from the pending flag. Taking the
    // error clears the flag, so the next check on this node won't report it again.
    EXPECT_EQ(ZrCheckIoErr(z, &err), 1);
    EXPECT_EQ(err, ZR_EIO);
    EXPECT_EQ(z->zr_flags2 & ZR_EIO_PENDING, 0u);
    // An error the caller already has wins; the pending one is still taken.
    z->zr_flags2 |= ZR_EIO_PENDING;
    err = ZR_ENOSPC;
    // The result is 0 because err was left as it was. The flag is cleared all the same, so ZR_EIO
    // won't surface on a later call.
    EXPECT_EQ(ZrCheckIoErr(z, &err), 0);
    EXPECT_EQ(err, ZR_ENOSPC);
    EXPECT_EQ(z->zr_flags2 & ZR_EIO_PENDING, 0u);
}

TEST_F(NodeGlue, LogErrorNamesCookieSourceAndText)
{
    InitSyslog(7);
    zrnode_t *z = node(0x2a);
    ZrLogError(nullptr, "client/vfs/zrsubr", 77, z, ZR_ENOENT);
    // Covers both fallbacks in one message: a null node is logged as cookie 0x0, and error 200,
    // which is 0xc8, has no text of its own and gets NoErrMsg.
    ZrLogError(nullptr, "client/vfs/zrsubr", 78, nullptr, static_cast<ZrError_t>(200));
    EXPECT_EQ(kt::count_log(std::string("Error on cookie 0x2a from client/vfs/zrsubr @ line # 77, zrfs error '") +
                            ZrErrStr(ZR_ENOENT) + "' (0x2)"),
              1);
    EXPECT_EQ(kt::count_log(std::string("Error on cookie 0x0 from client/vfs/zrsubr @ line # 78, zrfs error '") +
                            NoErrMsg + "' (0xc8)"),
              1);
}

// The record built from a kernel request must describe exactly uio_resid bytes, even when the
// request's vectors offer more room. Vectors that aren't needed are left out and the last one kept
// is shortened.
TEST_F(NodeGlue, VectorsFromKernelRequestCoverExactlyItsResidual)
{
    char a[8], b[8], c[8];
    linuxif_iovec_t iov[] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
    // The vectors hold 24 bytes but the residual is 11. The first gives 8, the second is cut to 3
    // and the third drops out, hence the count of 2 below. The 1 is the write direction.
    linuxif_uio_t k = {iov, 3, LINUXIF_UIO_SYSSPACE, 1, 4096, 11};
    zr_uio_t *u = zr_uio_allocate_using_uio(&k);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->zru_iovcnt, 2);
    EXPECT_EQ(u->uio_iovcnt, 2);
    EXPECT_EQ(u->uio_resid, 11);
    EXPECT_EQ(u->zru_iov[1].iov_len, 3u);
    EXPECT_EQ(u->zru_direction, UIO_WRITE);
    EXPECT_EQ(u->uio_segflg, UIO_SYSSPACE);
    EXPECT_EQ(u->uio_offset, 4096u);
    // A write moves from the vectors into the buffer, never past the residual.
    std::memset(a, 'a', sizeof a);
    std::memset(b, 'b', sizeof b);
    // The buffer is zeroed and larger than the 11 bytes that can move. The bytes after them stay
    // zero and end the string, so a move past the residual would show up as extra letters.
    char dst[24] = {};
    ASSERT_EQ(ZrUiomove(dst, sizeof dst, UIO_WRITE, u), ZR_OK);
    EXPECT_EQ(std::string(dst), "aaaaaaaabbb");

    // Reset into a record with room: same cut, user space, read.
    k.uio_segflg = LINUXIF_UIO_USERSPACE;
    k.uio_rw = 0;
    // 20 bytes need all three vectors: 8, 8 and 4.
    k.uio_resid = 20;
    // The record starts with the opposite space and direction, so the checks below fail unless the
    // reset overwrites both.
    zr_uio_t *r = zr_uio_allocate(3, UIO_SYSSPACE, UIO_WRITE, 0);
    ASSERT_EQ(zr_uio_reset_using_uio(r, &k), ZR_OK);
    EXPECT_EQ(r->uio_iovcnt, 3);
    EXPECT_EQ(r->uio_resid, 20);
    EXPECT_EQ(r->zru_iov[2].iov_len, 4u);
    EXPECT_EQ(r->zru_spacetype, UIO_USERSPACE);
    EXPECT_EQ(r->zru_direction, UIO_READ);
    // Other space types are refused and leave the record alone.
    k.uio_segflg = 2;
    EXPECT_EQ(zr_uio_reset_using_uio(r, &k), ZR_EINVAL);
    EXPECT_EQ(r->uio_resid, 20);
    // The allocating variant reports the same refusal as a null pointer, so there is no record to
    // free here.
    EXPECT_EQ(zr_uio_allocate_using_uio(&k), nullptr);
    zr_uio_free(r);
    zr_uio_free(u);
}

// Two pairs of calls are tested. The intr pair hides ordinary signals but lets a fatal one
// through; the noint pair hides the fatal one too. Each resume needs the mask that its own suspend
// saved.
TEST_F(NodeGlue, SignalsSuspendedAroundManagerWaits)
{
    linuxif_task *t = linuxif_current();
    linuxif_sigset_t saved;
    linuxif_test_raise_signal(t);
    EXPECT_TRUE(linuxif_signal_pending());
    zrfs_suspend_signals_intr(&saved);
    EXPECT_FALSE(linuxif_signal_pending());        // ordinary signal blocked
    linuxif_test_raise_fatal_signal(t);
    EXPECT_TRUE(linuxif_signal_pending());         // the fatal one still ends waits
    zrfs_resume_signals_intr(&saved);
    linuxif_test_clear_signal(t);

    linuxif_sigset_t saved2;
    zrfs_suspend_signals_noint(&saved2, nullptr);
    linuxif_test_raise_fatal_signal(t);
    EXPECT_FALSE(linuxif_signal_pending());
    zrfs_resume_signals_noint(&saved2, nullptr);
    // A signal raised while blocked is held back, not lost, and becomes visible once the saved
    // mask is restored.
    EXPECT_TRUE(linuxif_signal_pending());
    linuxif_test_clear_signal(t);
    EXPECT_EQ(ZrGetRfsLimit(nullptr), linuxif_get_rfs_limit());
}

// Follows one inode from creation to eviction. Node and inode point at each other, the inode owns
// one reference on the node, and MdAllocOsNode returns with the node write-locked, so the caller
// has to release that lock.
TEST_F(NodeGlue, AllocOsNodeBindsAnInodeAndLocksTheNode)
{
    zrnode_t *z = node(0x8080000000001005ull, VOP_FILETYPE_DIR, 0755);
    z->zr_attr.nsubdirs = 4;
    z->zr_attr.size = 4096;
    // The low 16 bits of 0x10003 are 3, so the inode size expected below is 4096 + 3 = 4099. The
    // upper part of the generation must not leak into the size.
    z->zr_dirgen = 0x10003;
    z->zr_attr.mtime = {1700000123, 5};
    ASSERT_EQ(MdAllocOsNode(z, nullptr), ZR_OK);
    linuxif_inode *ip = z->zr_ip;
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(linuxif_get_inode_generic_ip(ip), z);
    EXPECT_EQ(z->zr_refcnt, 1);                    // the inode's
    EXPECT_EQ(linuxif_get_i_count(ip), 1);
    EXPECT_TRUE(zrLockState(&z->zr_rwlock) & RW_WRITE);
    EXPECT_EQ(linuxif_get_i_mode(ip), 040755u);
    EXPECT_EQ(linuxif_get_i_nlink(ip), 4u);        // subdirectory count of a directory
    EXPECT_EQ(linuxif_get_i_size(ip), 4096u + 3);  // plus the low 16 bits of the directory generation
    EXPECT_EQ(linuxif_get_i_ino(ip), FSMINODE(0x8080000000001005ull));
    EXPECT_EQ(linuxif_get_i_blksize(ip), 1u << 20);
    // The kernel's table holds it under its cookie, not the number
    // applications see: a later look-up by cookie finds it.
    EXPECT_EQ(by_number(0x8080000000001005ull), ip);
    EXPECT_EQ(linuxif_get_i_count(ip), 2);
    // Gives back the reference that the lookup by cookie took. Without this the later counts would
    // be one too high and the final release would not evict the inode.
    zrfs_iput(ip);
    linuxif_timespec_t ts;
    linuxif_get_i_mtime(ip, &ts);
    EXPECT_EQ(ts.tv_sec, 1700000123);
    EXPECT_EQ(ts.tv_nsec, 5);
    zrRelLock(&z->zr_rwlock);

    // A second node of the same file finds the inode bound to the first.
    zrnode_t *dup = node(0x8080000000001005ull, VOP_FILETYPE_DIR);
    // The losing node must come back untouched: no reference, no lock, and no extra count on the
    // inode that belongs to the first node.
    EXPECT_EQ(MdAllocOsNode(dup, nullptr), ZR_EEXIST);
    EXPECT_EQ(dup->zr_refcnt, 0);
    EXPECT_EQ(linuxif_get_i_count(ip), 1);
    EXPECT_EQ(zrLockState(&dup->zr_rwlock), uint32_t{RW_IDLE});

    // The last inode reference evicts it and detaches the node.
    release(z);
    EXPECT_EQ(kt::g_cleared, 1);
    // The node outlives its inode. Eviction clears the link, marks the node ZR_RECLAIMED and
    // returns the reference the inode held.
    EXPECT_EQ(z->zr_ip, nullptr);
    EXPECT_TRUE(z->zr_flags & ZR_RECLAIMED);
    EXPECT_EQ(z->zr_refcnt, 0);
}

TEST_F(NodeGlue, AllocOsNodeFailures)
{
    // No memory for the inode.
    zrnode_t *z = node(0x1006);
    // With the inode lookup made to fail, the caller sees ZR_ENOENT, and the reference meant for
    // the inode has to be given back.
    linuxif_test_fault_arm(LINUXIF_FAULT_IGET, 0, 1);
    EXPECT_EQ(MdAllocOsNode(z, nullptr), ZR_ENOENT);
    EXPECT_EQ(z->zr_refcnt, 0);
    // A node that died before it could be locked leaves a bad inode, which
    // is released.
    zrnode_t *dead = node(0x1007);
    dead->zr_flags |= ZR_DEAD;
    // Here an inode is obtained first and the failure comes at the lock, so more has to be undone:
    // the node's reference, its link to the inode and the lock state.
    EXPECT_EQ(MdAllocOsNode(dead, nullptr), ZR_ENOENT);
    EXPECT_EQ(dead->zr_refcnt, 0);
    EXPECT_EQ(dead->zr_ip, nullptr);
    EXPECT_EQ(zrLockState(&dead->zr_rwlock), uint32_t{RW_IDLE});
}

TEST_F(NodeGlue, InodeNumbersAndModesByFileType)
{
    struct Case {
        uint8_t type;
        uint32_t mode_bits;
    } cases[] = {{VOP_FILETYPE_REG, 0100000}, {VOP_FILETYPE_DIR, 0040000}, {VOP_FILETYPE_BLK, 0060000},
                 {VOP_FILETYPE_CHR, 0020000}, {VOP_FILETYPE_LNK, 0120000}, {VOP_FILETYPE_FIFO, 0010000},
                 {VOP_FILETYPE_SOCK, 0140000}, {VOP_FILETYPE_DATA, 0100000}};
    // The cookie is incremented for each type, so every row gets an inode of its own. It also has
    // bits above the low 32, which the compatibility check further down depends on.
    ZrCookie_t cookie = 0x7f00000100002000ull;
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        zrnode_t *z = bound(++cookie, c.type, 07640);
        // The permission part 07640 includes the set-id and sticky bits, which must survive next
        // to the type bits. VOP_FILETYPE_DATA is shown to the kernel as a regular file.
        EXPECT_EQ(linuxif_get_i_mode(z->zr_ip), c.mode_bits | 07640);
        EXPECT_EQ(linuxif_get_i_nlink(z->zr_ip), 1u);
        release(z);
    }
    // 32-bit compatibility cuts the number applications see, not the key
    // the inode is filed under.
    mi.mi_flags = MI_COMPAT32;
    zrnode_t *z = bound(0x7f00000100003000ull);
    // The low 32 bits of 0x7f00000100003000 are 0x00003000. The lookup that follows still needs
    // the full cookie, because different files can share the shortened number.
    EXPECT_EQ(linuxif_get_i_ino(z->zr_ip), 0x00003000ull);
    EXPECT_EQ(by_number(0x7f00000100003000ull), z->zr_ip);
    zrfs_iput(z->zr_ip);
    // A directory with fewer than two subdirectory links counts its entries.
    z->zr_attr.filetype = VOP_FILETYPE_DIR;
    // One subdirectory link is below two, so the link count comes from nchildren, which is 9. The
    // directory with nsubdirs 4 in the allocation test reports 4 instead.
    z->zr_attr.nsubdirs = 1;
    z->zr_attr.nchildren = 9;
    ZrAttrtoIattr(z, z->zr_ip, 0);
    EXPECT_EQ(linuxif_get_i_nlink(z->zr_ip), 9u);
    z->zr_attr.size = 777;
    ZrSizeToInodeSize(z);
    EXPECT_EQ(linuxif_get_i_size(z->zr_ip), 777u);
    ZrAttrtoIattr(z, nullptr, 1);   // no inode: nothing happens
    release(z);
}

// The compare function decides whether an inode found in the kernel's table is the wanted one. It
// normally reads the node behind the inode, but during set-up there is no node yet and it must use
// what was parked in the inode.
TEST_F(NodeGlue, CompareMatchesParkedCookieWhileAnInodeIsBeingSetUp)
{
    zrnode_t *z = bound(0x1010);
    linuxif_inode *ip = z->zr_ip;
    igetdesc_t want{};
    want.i_info.iu_cookie = 0x1010;
    want.i_gen = 3;
    want.i_flags = IGET_COOKIE;
    EXPECT_EQ(zrfs_inode_compare(ip, &want), 1);
    // Generation 255 matches whatever the node has, while 3 matched because it is the node's own.
    want.i_gen = 255;
    EXPECT_EQ(zrfs_inode_compare(ip, &want), 1);
    // The counter is shared by all compares, so the test checks how much it grows. It grows when
    // the cookie matches but the generation doesn't.
    int bad = zrfs_compare_bad;
    want.i_gen = 4;
    EXPECT_EQ(zrfs_inode_compare(ip, &want), 0);
    EXPECT_EQ(zrfs_compare_bad, bad + 1);
    want.i_info.iu_cookie = 0x1011;
    want.i_gen = 255;
    EXPECT_EQ(zrfs_inode_compare(ip, &want), 0);

    // Under construction: the parked values decide.
    ASSERT_EQ(zrfs_set_locked_inode(ip, &want), 0);
    EXPECT_EQ(linuxif_get_inode_generic_ip(ip), ZRFS_INODE_MARKER);
    EXPECT_EQ(zrfs_inode_compare(ip, &want), 1);
    want.i_info.iu_cookie = 0x1012;
    EXPECT_EQ(zrfs_inode_compare(ip, &want), 0);
    // A node with a bad magic is never matched.
    linuxif_set_inode_generic_ip(ip, z);
    z->zr_magic = 0;
    want.i_info.iu_cookie = 0x1010;
    EXPECT_EQ(zrfs_inode_compare(ip, &want), 0);
    // The magic is restored before the release, since a node without it would not be recognised as
    // one.
    z->zr_magic = ZR_MAGIC;
    linuxif_set_i_size(ip, 0);
    release(z);
}

// On success the caller owns two things: the node lock and a reference on the inode. The mode
// argument works both ways: it asks for read or write access and comes back with LOCKED_ACCESS
// set.
TEST_F(NodeGlue, VerifyOsNodeTakesAnInodeReferenceAndTheLock)
{
    zrnode_t *z = bound(0x1020);
    linuxif_inode *ip = z->zr_ip;
    ZR_HOLD(z);   // a lookup's reference, which the lock takes over
    uint32_t mode = READ_ACCESS;
    ASSERT_EQ(MdVerifyOsNode(z, &mode), ZR_OK);
    EXPECT_TRUE(mode & LOCKED_ACCESS);
    EXPECT_TRUE(zrLockState(&z->zr_rwlock) & RW_READ);   // cached attributes: a read lock
    // The count was 2, one for the inode and one for the lookup. It is 1 now because the lookup's
    // reference was used up, so the caller must not release it again.
    EXPECT_EQ(z->zr_refcnt, 1);
    EXPECT_EQ(linuxif_get_i_count(ip), 2);
    zrRelLock(&z->zr_rwlock);
    MdRelOsNode(z);
    EXPECT_EQ(linuxif_get_i_count(ip), 1);

    // A dead node: the lock is given back with the inode reference.
    ZR_HOLD(z);
    z->zr_flags |= ZR_DEAD;
    mode = WRITE_ACCESS;
    // On failure the lookup's reference is not used up. That is why the test still has to call
    // ZR_RELE afterwards, unlike in the successful case.
    EXPECT_EQ(MdVerifyOsNode(z, &mode), ZR_EGENERIC);
    EXPECT_EQ(linuxif_get_i_count(ip), 1);
    EXPECT_EQ(zrLockState(&z->zr_rwlock), uint32_t{RW_IDLE});
    z->zr_flags &= ~ZR_DEAD;
    ZR_RELE(z);

    // After the inode let go, verification sets up a new one for the node.
    release(z);
    ASSERT_EQ(z->zr_ip, nullptr);
    ZR_HOLD(z);
    mode = WRITE_ACCESS;
    // With no inode left, verification goes through creating one. The lookup's reference is used
    // up and the new inode takes its own, so the count ends at 1 again.
    ASSERT_EQ(MdVerifyOsNode(z, &mode), ZR_OK);
    EXPECT_TRUE(mode & LOCKED_ACCESS);
    ASSERT_NE(z->zr_ip, nullptr);
    EXPECT_EQ(z->zr_refcnt, 1);                    // the new inode's
    zrRelLock(&z->zr_rwlock);
    release(z);
}

TEST_F(NodeGlue, RemoveOsNodeDetachesOnce)
{
    zrnode_t *z = bound(0x1030);
    linuxif_inode *ip = z->zr_ip;
    // The extra reference keeps the inode alive after the detach, so its cleared node pointer can
    // still be inspected.
    ASSERT_NE(linuxif_igrab(ip), nullptr);
    MdRemoveOsNode(z);
    EXPECT_EQ(z->zr_ip, nullptr);
    EXPECT_EQ(linuxif_get_inode_generic_ip(ip), nullptr);
    EXPECT_EQ(z->zr_refcnt, 0);
    MdRemoveOsNode(z);                             // once only
    EXPECT_EQ(z->zr_refcnt, 0);
    // Two references are left, the one from binding and the one grabbed above. They are dropped
    // through ip because the node no longer points to its inode. The second drop evicts it.
    zrfs_iput(ip);
    zrfs_iput(ip);
    EXPECT_EQ(kt::g_cleared, 1);
}

// MdRemove uses up three things the caller brings: a node reference, the write lock and an inode
// reference. The test acquires all three first and then finds each count back at the level of a
// merely bound node.
TEST_F(NodeGlue, RemoveGivesBackReferenceLockAndInode)
{
    zrnode_t *z = bound(0x1031);
    linuxif_inode *ip = linuxif_igrab(z->zr_ip);
    ZR_HOLD(z);
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(MdRemove(z, nullptr, "name"), ZR_OK);
    EXPECT_EQ(z->zr_refcnt, 1);                    // the inode's, still bound
    EXPECT_EQ(zrLockState(&z->zr_rwlock), uint32_t{RW_IDLE});
    EXPECT_EQ(linuxif_get_i_count(ip), 1);
    release(z);
    EXPECT_EQ(z->zr_refcnt, 0);
}

// MdTryInactive may let go of an inode only when nothing but unused directory entries keeps it.
// The test tries each obstacle in turn, then another inode user, then the idle case, and last a
// node without an inode.
TEST_F(NodeGlue, TryInactiveLetsTheKernelDropAnIdleInode)
{
    ZrHash_t bucket{};
    zrInitRwlock(&bucket.h_lock);
    zrnode_t *z = bound(0x1040);
    // The inode's one reference goes to an unused directory entry.
    linuxif_dentry *d = linuxif_d_alloc_anon(z->zr_ip);
    ASSERT_NE(d, nullptr);
    linuxif_dput(d);
    ASSERT_EQ(linuxif_get_i_count(z->zr_ip), 1);

    linuxif_irqflags_t s;
    // Each row sets up one obstacle and removes it again, so a busy result can be traced to that
    // obstacle alone.
    struct Busy {
        const char *what;
        void (*on)(zrnode_t *, MountInfo_t *);
        void (*off)(zrnode_t *, MountInfo_t *);
    } busy[] = {
        {"root", [](zrnode_t *z, MountInfo_t *mi) { mi->mi_rootzrp = z; },
         [](zrnode_t *, MountInfo_t *mi) { mi->mi_rootzrp = nullptr; }},
        {"open", [](zrnode_t *z, MountInfo_t *) { z->zr_opencnt = 1; },
         [](zrnode_t *z, MountInfo_t *) { z->zr_opencnt = 0; }},
        {"open at the manager", [](zrnode_t *z, MountInfo_t *) { z->zr_flags2 |= 0x200000; },
         [](zrnode_t *z, MountInfo_t *) { z->zr_flags2 = 0; }},
        {"referenced", [](zrnode_t *z, MountInfo_t *) { z->zr_refcnt++; },
         [](zrnode_t *z, MountInfo_t *) { z->zr_refcnt--; }},
    };
    for (const Busy &b : busy) {
        SCOPED_TRACE(b.what);
        b.on(z, &mi);
        // MdTryInactive is entered with the node's spinlock held and comes back with it held,
        // whatever the result. The caller therefore unlocks after every call.
        linuxif_spinlock_irqsave(&z->zr_spinlock, &s);
        EXPECT_EQ(MdTryInactive(z, &s, &bucket), ZR_EBUSY);
        linuxif_spinunlock_irqrestore(&z->zr_spinlock, s);
        b.off(z, &mi);
        EXPECT_EQ(kt::g_cleared, 0);
    }

    // The caller holds the bucket and node locks, as the purge does.
    ASSERT_EQ(zrAcqWriteLock(&bucket.h_lock, 0), ZR_OK);
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    // Another user of the inode keeps it alive: busy, still bound.
    linuxif_inode *ip = linuxif_igrab(z->zr_ip);
    linuxif_spinlock_irqsave(&z->zr_spinlock, &s);
    EXPECT_EQ(MdTryInactive(z, &s, &bucket), ZR_EBUSY);
    linuxif_spinunlock_irqrestore(&z->zr_spinlock, s);
    EXPECT_EQ(z->zr_ip, ip);
    // Its entry was pruned; now only the grabbed reference holds the inode.
    ASSERT_EQ(linuxif_get_i_count(ip), 1);
    // A new entry takes over the grabbed reference and goes unused at once. This restores the idle
    // state, so the next attempt can succeed.
    d = linuxif_d_alloc_anon(ip);
    ASSERT_NE(d, nullptr);
    linuxif_dput(d);

    // Idle: the release path calls back into the file system on this thread
    // and finds the bucket and node locks its caller holds overridable.
    static ZrHash_t *s_bucket;
    // The bucket is passed through a static so that the hook needs no capture.
    s_bucket = &bucket;
    kt::g_on_clear = [](zrnode_t *n) {
        // This thread already holds both locks for writing, so a plain acquire could not succeed
        // here. It works because MdTryInactive marks the locks as overridable while the inode is
        // released.
        ASSERT_EQ(zrAcqWriteLock(&s_bucket->h_lock, 0), ZR_OK);
        ASSERT_EQ(zrAcqWriteLock(&n->zr_rwlock, 0), ZR_OK);
        zrRelLock(&n->zr_rwlock);
        zrRelLock(&s_bucket->h_lock);
    };
    linuxif_spinlock_irqsave(&z->zr_spinlock, &s);
    EXPECT_EQ(MdTryInactive(z, &s, &bucket), ZR_OK);
    linuxif_spinunlock_irqrestore(&z->zr_spinlock, s);
    EXPECT_EQ(kt::g_cleared, 1);
    EXPECT_TRUE(z->zr_flags & ZR_RECLAIMED);
    EXPECT_EQ(z->zr_refcnt, 0);
    // The override must end with the call. If it stayed, later code on this thread could pass a
    // lock it doesn't hold.
    EXPECT_FALSE(IsLockOverride(&z->zr_rwlock));
    zrRelLock(&z->zr_rwlock);
    zrRelLock(&bucket.h_lock);

    // Without an inode there is nothing to make inactive.
    kt::clear_log();
    InitSyslog(7);
    linuxif_spinlock_irqsave(&z->zr_spinlock, &s);
    // The previous success cleared zr_ip. A missing inode is reported as ZR_EINVAL and logged, so
    // it can be told apart from a busy node.
    EXPECT_EQ(MdTryInactive(z, &s, &bucket), ZR_EINVAL);
    linuxif_spinunlock_irqrestore(&z->zr_spinlock, s);
    EXPECT_EQ(kt::count_log("MdTryInactive: NULL ip for 0x"), 1);
}

// A node counts as unused when its reference count is just what its inode accounts for, it isn't
// open and the tested flag bit is clear. Each condition is broken alone and then restored.
TEST_F(NodeGlue, FlushNodesBusyWhileUsedBeyondItsInode)
{
    zrnode_t *z = bound(0x1050);
    EXPECT_EQ(MdFlushNodes(&mi, z, nullptr), ZR_OK);   // only the inode's reference
    z->zr_refcnt++;
    EXPECT_EQ(MdFlushNodes(&mi, z, nullptr), ZR_EBUSY);
    z->zr_refcnt--;
    z->zr_opencnt = 1;
    EXPECT_EQ(MdFlushNodes(&mi, z, nullptr), ZR_EBUSY);
    z->zr_opencnt = 0;
    z->zr_flags2 = 0x1;
    EXPECT_EQ(MdFlushNodes(&mi, z, nullptr), ZR_EBUSY);
    z->zr_flags2 = 0;
    release(z);
    // Detached: no reference may remain at all.
    EXPECT_EQ(MdFlushNodes(&mi, z, nullptr), ZR_OK);
    // The same count of 1 that was fine while an inode was bound now means busy, because no inode
    // is left to explain it.
    z->zr_refcnt = 1;
    EXPECT_EQ(MdFlushNodes(&mi, z, nullptr), ZR_EBUSY);
    z->zr_refcnt = 0;
}

// Covers three cases: write back and drop, write back and keep, and a second invalidation that
// arrives while the first is running. In each case the caller's node lock must still be held when
// the call returns.
TEST_F(NodeGlue, FlushRemoveBufsWritesBackAndDropsPages)
{
    zrnode_t *z = bound(0x1060);
    linuxif_inode *ip = z->zr_ip;
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(MdRemoveBufs(z), ZR_OK);               // nothing cached: nothing done
    EXPECT_EQ(kt::g_writepages, 0);

    // Pages 0 and 1 are dirty and page 5 is clean. Two writes are therefore expected, while all
    // three pages must be gone afterwards.
    ASSERT_EQ(linuxif_test_page_add(ip, 0, 1), 0);
    ASSERT_EQ(linuxif_test_page_add(ip, 1, 1), 0);
    ASSERT_EQ(linuxif_test_page_add(ip, 5, 0), 0);
    // The caller is inside a transfer of the mapped file.
    SaveOwner(z);
    ASSERT_EQ(CheckOwner(z), 1);
    static zrnode_t *s_owned;
    static int s_owner_during;
    s_owned = z;
    // Starting at -1 separates a hook that never ran from one that ran and found no owner, which
    // stores 0.
    s_owner_during = -1;
    kt::g_on_writepage = [](linuxif_inode *, uint64_t) {
        s_owner_during = CheckOwner(s_owned);
        return 0;
    };
    EXPECT_EQ(MdRemoveBufs(z), ZR_OK);
    kt::g_on_writepage = nullptr;
    EXPECT_EQ(kt::g_writepages, 2);
    EXPECT_EQ(linuxif_test_page_count(ip, nullptr), 0);
    EXPECT_EQ(s_owner_during, 0);                    // ownership given up around the flush
    EXPECT_EQ(CheckOwner(z), 0);                     // and not taken back: nothing is mapped now
    EXPECT_TRUE(zrLockState(&z->zr_rwlock) & RW_WRITE);
    EXPECT_EQ(z->zr_flags & ZR_MMAP_INVALIDATING, 0u);
    // The count is back to the inode's single reference, so the flush left none of its own behind.
    EXPECT_EQ(z->zr_refcnt, 1);
    zrRelLock(&z->zr_rwlock);

    // A plain flush keeps the pages, clean, and the read lock.
    ASSERT_EQ(linuxif_test_page_add(ip, 2, 1), 0);
    ASSERT_EQ(zrAcqReadLock(&z->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(MdFlushBufs(z), ZR_OK);
    // Set to -1 so that the 0 checked below must have come from the page count.
    int dirty = -1;
    EXPECT_EQ(linuxif_test_page_count(ip, &dirty), 1);
    EXPECT_EQ(dirty, 0);
    EXPECT_TRUE(zrLockState(&z->zr_rwlock) & RW_READ);
    zrRelLock(&z->zr_rwlock);

    // A second invalidation asked for while one runs makes the running one
    // go round again and returns at once.
    ASSERT_EQ(linuxif_test_page_add(ip, 3, 1), 0);
    static zrnode_t *s_z;
    static int s_nested;
    s_z = z;
    // The value -1 also works as a guard. The hook can run for several pages, but only its first
    // run starts the nested invalidation.
    s_nested = -1;
    kt::g_on_writepage = [](linuxif_inode *, uint64_t) {
        if (s_nested == -1) {
            // Waiting here would block for good, since the running invalidation is further up on
            // the same thread. The call sets ZR_MMAP_REINVAL and returns 0, and the outer one
            // clears the flag when it goes round again.
            s_nested = MdFlushRemoveBufs(s_z, 2, 1);
            EXPECT_TRUE(s_z->zr_flags2 & ZR_MMAP_REINVAL);
        }
        return 0;
    };
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(MdRemoveBufs(z), ZR_OK);
    EXPECT_EQ(s_nested, 0);
    EXPECT_EQ(z->zr_flags2 & ZR_MMAP_REINVAL, 0u);
    EXPECT_EQ(z->zr_flags & ZR_MMAP_INVALIDATING, 0u);
    EXPECT_EQ(linuxif_test_page_count(ip, nullptr), 0);
    zrRelLock(&z->zr_rwlock);
    release(z);
}

TEST_F(NodeGlue, InodeMutexAndDataManagementEntryPoints)
{
    zrnode_t *z = bound(0x1070, VOP_FILETYPE_DIR, 0755);
    // The inode mutex calls are made with the node locked, because MdUnlockDir stops on an idle
    // node lock, as the death test at the end shows.
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    MdLockDir(z);
    MdUnlockDir(z);
    MdLockFile(z);
    MdUnlockFile(z);
    zrRelLock(&z->zr_rwlock);

    // The directory entry needs an inode reference of its own, because the one from binding is
    // given back by the final release.
    linuxif_inode *ip = linuxif_igrab(z->zr_ip);
    linuxif_dentry *d = linuxif_d_alloc_anon(ip);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(zrfs_managed(d), 0);
    dmh::reset();
    // The event is wanted by the file system but MI_STAT_DMAPI is still off on the mount. Sending
    // must then succeed without reaching the hook.
    mi.mi_attr.fs_eventset = ZR_DM_EVENT_WRITE;
    EXPECT_EQ(zrfs_send_event(ip, 0, 0, 100), 0);
    EXPECT_EQ(dmh::g_calls, 0);
    mi.mi_stat_flags = MI_STAT_DMAPI;
    EXPECT_NE(zrfs_managed(d), 0);
    EXPECT_EQ(zrfs_send_event(ip, 1, 4096, 8191), 0);
    EXPECT_EQ(dmh::g_calls, 1);
    EXPECT_EQ(dmh::g_last.kind, 2);
    EXPECT_EQ(dmh::g_last.offset, 4096u);
    EXPECT_EQ(dmh::g_last.length, 4096u);   // bytes 4096 to 8191
    mi.mi_attr.fs_eventset = 0;
    EXPECT_EQ(zrLockState(&z->zr_rwlock), uint32_t{RW_IDLE});
    // No invalidation running: the wait returns at once, lock released.
    EXPECT_EQ(zrfs_wait_inval(ip), 0);
    EXPECT_EQ(zrLockState(&z->zr_rwlock), uint32_t{RW_IDLE});
    // A thread owning the node's I/O never waits.
    z->zr_flags |= ZR_MMAP_INVALIDATING;
    // The flag says an invalidation is running and no other thread will clear it, so a wait here
    // would never end. Ownership of the I/O is what lets the call return.
    z->zr_io_owns.o_owner = ZrGetThreadId();
    EXPECT_EQ(zrfs_wait_inval(ip), 0);
    z->zr_io_owns.o_owner = nullptr;
    z->zr_flags &= ~ZR_MMAP_INVALIDATING;
    // Dropping the entry from the table first makes the dput free it together with its inode
    // reference. An entry still hashed would stay cached and keep the inode alive.
    linuxif_d_drop(d);
    linuxif_dput(d);
    release(z);
}

// Temporary file standing in for a disk.
struct TempDisk {
    char path[64];
    TempDisk()
    {
        // The path must be a writable array because mkstemp puts the chosen name in place of the X
        // characters.
        std::snprintf(path, sizeof path, "/tmp/qvdiskXXXXXX");
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        // Gives the file a size of 1 MiB, so that it has sectors to offer when opened as a disk.
        EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
    }
    // Runs even when a failed ASSERT leaves the test early, so no file stays behind.
    ~TempDisk() { unlink(path); }
};

TEST_F(NodeGlue, DiskPathsOpenExclusivelyWithTheSectorSize)
{
    TempDisk disk;
    DiskPath_t p{}, q{};
    std::snprintf(p.d_info.path_blkdevname, sizeof p.d_info.path_blkdevname, "%s", disk.path);
    // Copied while p is still closed, so q names the same device but has no open handle.
    q = p;
    ASSERT_EQ(MdOpenOnePath(&p, &mi), ZR_OK);
    ASSERT_NE(p.d_rdev, nullptr);
    EXPECT_EQ(linuxif_get_blocksize(p.d_rdev), 512);
    // Another mount cannot have the device while this one holds it...
    MountInfo_t other = mi;
    EXPECT_EQ(MdOpenOnePath(&q, &other), ZR_EBUSY);
    EXPECT_EQ(q.d_rdev, nullptr);
    // ...unless both share devices.
    mi.mi_mnt_opt = other.mi_mnt_opt = MI_OPT_SHARED_DEV | MI_OPT_RDONLY;
    EXPECT_EQ(MdClosePath(&p), 0);
    EXPECT_EQ(p.d_rdev, nullptr);
    EXPECT_EQ(MdClosePath(&p), 0);                  // closing a closed path does nothing
    ASSERT_EQ(MdOpenOnePath(&p, &mi), ZR_OK);
    ASSERT_EQ(MdOpenOnePath(&q, &other), ZR_OK);
    EXPECT_EQ(MdClosePath(&p), 0);
    EXPECT_EQ(MdClosePath(&q), 0);
    // A sector size the device cannot take fails and leaves it closed.
    mi.mi_mnt_opt = 0;
    mi.mi_sectorsize = 4096;
    linuxif_test_set_sector_size(4096);
    ASSERT_EQ(MdOpenOnePath(&p, &mi), ZR_OK);
    EXPECT_EQ(linuxif_get_blocksize(p.d_rdev), 4096);
    EXPECT_EQ(MdClosePath(&p), 0);
    // 1000 is not a power of two, so it can't be a block size on any device.
    mi.mi_sectorsize = 1000;
    EXPECT_EQ(MdOpenOnePath(&p, &mi), ZR_EINVAL);
    EXPECT_EQ(p.d_rdev, nullptr);
    mi.mi_sectorsize = 512;                         // below the device's sectors
    EXPECT_EQ(MdOpenOnePath(&p, &mi), ZR_EINVAL);
    // A name without its end inside the field, or an empty one.
    DiskPath_t bad{};
    EXPECT_EQ(MdOpenOnePath(&bad, &mi), ZR_EINVAL);
    // Fills the whole field and leaves no terminating zero. The open must notice this within the
    // field and not read on into the memory behind it.
    std::memset(bad.d_info.path_blkdevname, 'x', sizeof bad.d_info.path_blkdevname);
    EXPECT_EQ(MdOpenOnePath(&bad, &mi), ZR_EINVAL);
    EXPECT_EQ(bad.d_rdev, nullptr);
    // A missing device.
    std::snprintf(q.d_info.path_blkdevname, sizeof q.d_info.path_blkdevname, "%s.missing", disk.path);
    EXPECT_EQ(MdOpenOnePath(&q, &mi), ZR_ENOENT);
}

// GoogleTest runs suites whose names end in DeathTest before the others, which is why these checks
// have a fixture of their own.
class NodeGlueDeathTest : public NodeGlue {};

TEST_F(NodeGlueDeathTest, BrokenInvariantsStop)
{
    // In this style each death statement runs in a freshly started process that repeats the test
    // up to that point. Changes made inside a statement, such as clearing zr_flags, don't reach
    // the parent's node.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zrnode_t *z = node(0x1080);
    EXPECT_DEATH(
        {
            uint32_t mode = NO_ACCESS;
            (void)MdVerifyOsNode(z, &mode);
        },
        "NO_ACCESS");
    EXPECT_DEATH(
        {
            z->zr_flags = 0;
            (void)_zrAccess(z, ZR_ACC_READ, nullptr, 0);
        },
        "ZRATTR_CACHED");
    // A node fresh from node() has no references, so one release already breaks the rule that the
    // count is positive.
    EXPECT_DEATH(ZR_RELE(z), "zr_refcnt > 0");
    // File type 0 has no mode bits to give the inode, so the set-up stops instead of creating an
    // inode without a type.
    zrnode_t *untyped = node(0x1081, 0);
    EXPECT_DEATH((void)MdAllocOsNode(untyped, nullptr), "kModeTypeMask");
    EXPECT_DEATH(MdUnlockDir(z), "state != RW_IDLE");
}

} // namespace
