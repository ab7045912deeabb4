// The inode entry points on a mounted qvfs1 (stand-in manager), driven
// through the layer's host calls: the permission and attribute-change
// decisions match the host kernel's on real files, handles name files by
// cookie, and unmount finds no inode still referenced.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "client/net/fsmcom.h"
#include "client/vfs/linux26/md_vfsops.h"
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/zrattr.h"
#include "sim/sim_namespace.h"
#include "tests/client/qvfs1_mount.h"

namespace {

// Each test takes inodes by cookie through ByHandle, calls the layer on them and gives the
// reference back with linuxif_vfs_forget at its end. The permission test works in pairs:
// host_answers runs the operations in a child process that has taken on the caller's ids, on new
// files under /tmp, then the test puts the same mode and owner into one cached qvfs1 node and
// makes the matching requests there. Error numbers are compared, and for the set-group-id chmod
// the resulting mode too. The handle test checks the reference count after each table case, so a
// leak on an error path shows.
class InodeOps : public mt::Qvfs1Mount {};

TEST_F(InodeOps, HostCallsLeaveNoInodeReferencedAtUnmount)
{
    const linuxif_vfs_cred_t user{100, 100, 0, nullptr};
    linuxif_inode *root = linuxif_vfs_root(sb);
    ASSERT_NE(root, nullptr);
    linuxif_kstat_t st{};
    ASSERT_EQ(linuxif_vfs_getattr(root, &user, &st), 0);
    EXPECT_EQ(st.mode & 0170000, 0040000u);
    EXPECT_EQ(st.blksize, mi->mi_io_blksize);
    EXPECT_EQ(linuxif_vfs_lookup(root, "nothing-here", &user, nullptr, &st), -LINUXIF_ENOENT);
    // 256 characters is one more than the 255 Linux allows in a path component, so this is the
    // shortest name refused for its length.
    EXPECT_EQ(linuxif_vfs_lookup(root, std::string(256, 'x').c_str(), &user, nullptr, &st), -LINUXIF_ENAMETOOLONG);

    uint64_t cookie = mgr.Namespace().Mkfile(SimNamespace::kRoot, "f", 0644, 10);
    ASSERT_NE(cookie, 0u);
    linuxif_inode *ip = ByHandle(cookie);
    ASSERT_NE(ip, nullptr);
    ASSERT_EQ(linuxif_vfs_getattr(ip, &user, &st), 0);
    EXPECT_EQ(st.size, 10u);
    EXPECT_EQ(st.mode, 0100644u);
    // The handle round trip names the same inode.
    linuxif_dentry *d = linuxif_d_alloc_anon(linuxif_igrab(ip));
    ASSERT_NE(d, nullptr);
    uint32_t fh[8];
    // The length counts 32-bit words and works both ways: the room in fh goes in, the words used
    // come back for the decode.
    int len = 8;
    ASSERT_EQ(linuxif_encode_fh(d, fh, &len, 0), LINUXIF_FH_OBJECT);
    linuxif_d_drop(d);
    linuxif_dput(d);
    linuxif_dentry *back = linuxif_decode_fh(sb, fh, len, LINUXIF_FH_OBJECT);
    ASSERT_FALSE(linuxif_IS_ERR(back));
    EXPECT_EQ(linuxif_dentry_inode(back), ip);
    linuxif_dput(back);
    linuxif_vfs_forget(ip, 1);
    linuxif_vfs_forget(root, 1);
}

// ---------------------------------------------------------------------------
// Decisions against the host kernel.

struct Caller {
    uint32_t uid, gid;
    std::vector<uint32_t> groups;
};

// The values index kOpNames, the host's files and its results, and kOps is their count. A new
// operation needs a name at the same position and a case in both switches; the second one treats
// whatever it does not list as "times now".
enum Op { AccR, AccW, AccX, Chmod, ChmodSgid, ChownSelf, ChownOther, ChgrpOwn, ChgrpOther, AtimeSet, TimesNow, kOps };
const char *const kOpNames[] = {"access r", "access w", "access x", "chmod 0640", "chmod 02755", "chown self",
                                "chown 105", "chgrp own gid", "chgrp 999", "atime given", "times now"};
constexpr uint32_t kOwner = 100;
constexpr uint32_t kGroup = 200;

// The host kernel's answers (0 or an errno) for one caller on files of one
// mode, each operation on a file of its own; the mode after the set-group-id
// chmod.
std::vector<int> host_answers(const std::string &dir, uint32_t mode, const Caller &c, uint32_t *sgid_mode)
{
    std::vector<std::string> paths;
    // Separate files keep an earlier chmod or chown from changing the answer to a later operation.
    for (int op = 0; op < kOps; op++) {
        std::string p = dir + "/f" + std::to_string(op);
        int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(chown(p.c_str(), kOwner, kGroup), 0);
        // The mode goes on after the owner because Linux drops the set-id bits of an executable
        // file when it changes hands: in the other order 06755 would become 0755. An explicit
        // chmod also escapes the umask.
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        paths.push_back(p);
    }
    int pfd[2];
    EXPECT_EQ(pipe(pfd), 0);
    // A process that has given up uid 0 in all three ids cannot take it back, so a child does it
    // and the parent stays root for the next caller.
    pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        int res[kOps];
        // The groups and gid must change while the child is still root; after setresuid it may no
        // longer do so. An empty list clears the groups inherited from root. The real ids matter
        // as well as the effective ones, since access() judges by the real ones.
        bool ok = setgroups(c.groups.size(), c.groups.data()) == 0 && setresgid(c.gid, c.gid, c.gid) == 0 &&
                  setresuid(c.uid, c.uid, c.uid) == 0;
        auto rc = [](int r) { return r == 0 ? 0 : errno; };
        // Only the access time is given, as UTIME_OMIT leaves the other alone. Setting a chosen
        // time takes ownership or privilege, while the null form used for TimesNow is also open to
        // a caller with write permission.
        struct timespec given[2] = {{1000, 0}, {0, UTIME_OMIT}};
        for (int op = 0; op < kOps && ok; op++) {
            const char *p = paths[static_cast<size_t>(op)].c_str();
            switch (op) {
            case AccR: res[op] = rc(access(p, R_OK)); break;
            case AccW: res[op] = rc(access(p, W_OK)); break;
            case AccX: res[op] = rc(access(p, X_OK)); break;
            case Chmod: res[op] = rc(chmod(p, 0640)); break;
            case ChmodSgid: res[op] = rc(chmod(p, 02755)); break;
            case ChownSelf: res[op] = rc(chown(p, c.uid, static_cast<gid_t>(-1))); break;
            case ChownOther: res[op] = rc(chown(p, 105, static_cast<gid_t>(-1))); break;
            case ChgrpOwn: res[op] = rc(chown(p, static_cast<uid_t>(-1), c.gid)); break;
            case ChgrpOther: res[op] = rc(chown(p, static_cast<uid_t>(-1), 999)); break;
            case AtimeSet: res[op] = rc(utimensat(AT_FDCWD, p, given, 0)); break;
            case TimesNow: res[op] = rc(utimensat(AT_FDCWD, p, nullptr, 0)); break;
            }
        }
        // If the ids could not be set nothing is written, and the parent's check of the byte count
        // fails. The eleven ints fit well within a pipe's atomic write, so one read gets them
        // whole.
        ssize_t w = ok ? write(pfd[1], res, sizeof res) : 0;
        // _exit skips the exit handlers and buffered output the child copied from the test
        // process.
        _exit(w == static_cast<ssize_t>(sizeof res) ? 0 : 1);
    }
    // With the parent's write end closed, a child that exits without writing gives end of file
    // here; otherwise the read would block forever.
    close(pfd[1]);
    std::vector<int> out(kOps, -1);
    ssize_t r = read(pfd[0], out.data(), sizeof(int) * kOps);
    close(pfd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(r, static_cast<ssize_t>(sizeof(int) * kOps));
    struct stat sst;
    // A permitted chmod can still lose the set-group-id bit: owner 100 with gid 100 is outside
    // group 200 and ends with 0755, while the same owner with gid 200 keeps 02755.
    EXPECT_EQ(stat(paths[ChmodSgid].c_str(), &sst), 0);
    *sgid_mode = sst.st_mode & 07777;
    for (const std::string &p : paths)
        unlink(p.c_str());
    return out;
}

TEST_F(InodeOps, AccessAndAttributeDecisionsMatchTheHostKernel)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the host's answers for other callers need root";
    ASSERT_NE(mi->mi_stat_flags & MI_STAT_SUOPS, 0u);
    char tmpl[] = "/tmp/qvfs1-hostXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp makes the directory 0700, which would turn every operation of a caller other than
    // root into EACCES before the file's own mode counted.
    ASSERT_EQ(chmod(tmpl, 0755), 0);
    const std::string dir = tmpl;

    uint64_t cookie = mgr.Namespace().Mkfile(SimNamespace::kRoot, "t", 0644);
    linuxif_inode *ip = ByHandle(cookie);
    ASSERT_NE(ip, nullptr);
    zrnode_t *zrp = static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(ip));

    // The odd modes show that one class alone decides. With 0070 the owner is refused even when in
    // group 200, though member 101 gets everything; with 0707 the members are refused and
    // strangers pass. Root still needs some execute bit for "access x", so 0644 refuses it.
    const uint32_t modes[] = {0644, 0600, 0070, 0707, 0755, 06755, 0000, 0222, 0111};
    const Caller callers[] = {
        {0, 0, {}},            // root
        {kOwner, 100, {}},     // owner outside the group
        {kOwner, kGroup, {}},  // owner in the group
        {101, kGroup, {}},     // group member
        {102, 300, {kGroup}},  // member by a supplementary group
        {103, 300, {}},        // anybody else
    };
    int compared = 0;
    for (uint32_t mode : modes) {
        for (const Caller &c : callers) {
            uint32_t host_sgid_mode = 0;
            std::vector<int> host = host_answers(dir, mode, c, &host_sgid_mode);
            linuxif_vfs_cred_t cred{c.uid, c.gid, static_cast<int>(c.groups.size()), c.groups.data()};
            for (int op = 0; op < kOps; op++) {
                // The file as the host's was before the operation.
                ASSERT_EQ(zrAcqWriteLock(&zrp->zr_rwlock, 0), ZR_OK);
                // One node serves every round, so whatever the last successful chmod or chown left
                // must be overwritten, under the node's write lock.
                zrp->zr_attr.mode = mode;
                zrp->zr_attr.uid = kOwner;
                zrp->zr_attr.gid = kGroup;
                ZrAttrtoIattr(zrp, ip, 0);
                zrRelLock(&zrp->zr_rwlock);
                linuxif_iattr_t a{};
                linuxif_kstat_t st{};
                int ours;
                switch (op) {
                case AccR: ours = linuxif_vfs_access(ip, 4, &cred); break;
                case AccW: ours = linuxif_vfs_access(ip, 2, &cred); break;
                case AccX: ours = linuxif_vfs_access(ip, 1, &cred); break;
                case Chmod:
                case ChmodSgid:
                    a.ia_valid = LINUXIF_ATTR_MODE;
                    a.ia_mode = op == Chmod ? 0640 : 02755;
                    ours = linuxif_vfs_setattr(ip, &a, &cred, &st);
                    // The mode is compared only after success, because a chmod can succeed and yet
                    // drop the set-group-id bit, which the error number would not show.
                    if (op == ChmodSgid && ours == 0) {
                        EXPECT_EQ(st.mode & 07777, host_sgid_mode) << "mode 0" << std::oct << mode << std::dec
                                                                   << " caller " << c.uid;
                    }
                    break;
                case ChownSelf:
                case ChownOther:
                    a.ia_valid = LINUXIF_ATTR_UID;
                    a.ia_uid = op == ChownSelf ? c.uid : 105;
                    ours = linuxif_vfs_setattr(ip, &a, &cred, &st);
                    break;
                case ChgrpOwn:
                case ChgrpOther:
                    a.ia_valid = LINUXIF_ATTR_GID;
                    a.ia_gid = op == ChgrpOwn ? c.gid : 999;
                    ours = linuxif_vfs_setattr(ip, &a, &cred, &st);
                    break;
                case AtimeSet:
                    a.ia_valid = LINUXIF_ATTR_ATIME | LINUXIF_ATTR_ATIME_SET;
                    a.ia_atime = {1000, 0};
                    ours = linuxif_vfs_setattr(ip, &a, &cred, &st);
                    break;
                default:
                    // Without ATIME_SET the request means the current time, which has the looser
                    // permission rule of the host's null form.
                    a.ia_valid = LINUXIF_ATTR_ATIME;
                    ours = linuxif_vfs_setattr(ip, &a, &cred, &st);
                    break;
                }
                // The layer returns negative errno values and the host list holds positive ones,
                // so a refusal of -13 is compared as 13.
                EXPECT_EQ(-ours, host[static_cast<size_t>(op)])
                    << kOpNames[op] << " mode 0" << std::oct << mode << std::dec << " caller " << c.uid << "/"
                    << c.gid;
                compared++;
            }
        }
    }
    // Nine modes, six callers and eleven operations make 594 comparisons. Losing one caller leaves
    // 495 and fails here, so a table cut short does not pass unnoticed.
    EXPECT_GT(compared, 500);
    rmdir(tmpl);
    linuxif_vfs_forget(ip, 1);
}

} // namespace

namespace {

// Handles: what each type and length reads, the epoch check, and the
// generation the layer adds.
TEST_F(InodeOps, HandlesDecodeByTypeAndLength)
{
    EXPECT_EQ(zrfs_epoch(mi->mi_rootzrp), 0x1122334455667788ull);
    uint64_t cookie = mgr.Namespace().Mkfile(SimNamespace::kRoot, "h", 0644);
    linuxif_inode *ip = ByHandle(cookie);
    ASSERT_NE(ip, nullptr);
    // Taken before the dentry gets its own reference through igrab, so the resting count further
    // down is base + 1.
    const int base = linuxif_get_i_count(ip);
    linuxif_dentry *rootd = linuxif_get_s_root(sb);
    linuxif_dentry *fd = linuxif_d_alloc(rootd, "h", 1);
    ASSERT_NE(fd, nullptr);
    linuxif_d_add(fd, linuxif_igrab(ip));

    // Encode and decode are symmetric for both types.
    for (int connectable = 0; connectable < 2; connectable++) {
        uint32_t fh[8] = {};
        int len = 8;
        int type = linuxif_encode_fh(fd, fh, &len, connectable);
        ASSERT_EQ(type, connectable ? LINUXIF_FH_PARENT : LINUXIF_FH_OBJECT);
        // Five words are the cookie (2), the epoch (2) and the generation (1); a connectable
        // handle adds the parent's cookie (2).
        EXPECT_EQ(len, connectable ? 7 : 5);
        EXPECT_EQ(fh[0], static_cast<uint32_t>(cookie));
        EXPECT_EQ(fh[1], static_cast<uint32_t>(cookie >> 32));
        linuxif_dentry *d = linuxif_decode_fh(sb, fh, len, type);
        ASSERT_FALSE(linuxif_IS_ERR(d)) << "type " << type;
        EXPECT_EQ(linuxif_dentry_inode(d), ip);
        linuxif_dput(d);
        // Three words hold neither form, and the refused call reports the length it would have
        // needed.
        int small = 3;
        EXPECT_EQ(linuxif_encode_fh(fd, fh, &small, connectable), LINUXIF_FH_TOO_SMALL);
        EXPECT_EQ(small, len);
    }

    const uint32_t lo = static_cast<uint32_t>(cookie), hi = static_cast<uint32_t>(cookie >> 32);
    const uint32_t rlo = static_cast<uint32_t>(SimNamespace::kRoot), rhi = 0;
    // The epoch's high half comes first in a handle, whereas a cookie's low half does.
    const uint32_t eh = 0x11223344, el = 0x55667788;
    struct Case {
        const char *what;
        int type;
        std::vector<uint32_t> words;
        int expect;   // 1 the file, 0 no entry, else -errno
    };
    // A handle may end after its cookies, and an epoch of 0 is accepted although the mount's is
    // not 0. Otherwise both halves must match: el + 1 spoils the low one, 1 in place of eh the
    // high one.
    const Case cases[] = {
        {"object", 1, {lo, hi}, 1},
        {"object with epoch", 1, {lo, hi, eh, el, 0}, 1},
        {"object with epoch 0", 1, {lo, hi, 0, 0, 0}, 1},
        {"object with another epoch", 1, {lo, hi, eh, el + 1, 0}, -LINUXIF_ESTALE},
        {"object and parent", 2, {lo, hi, rlo, rhi}, 1},
        {"object and parent with epoch", 2, {lo, hi, rlo, rhi, eh, el, 0}, 1},
        {"object and parent with another epoch", 2, {lo, hi, rlo, rhi, 1, el, 0}, -LINUXIF_ESTALE},
        {"object and parent in five words", 2, {lo, hi, eh, el, 0}, 0},
        {"one word", 1, {lo}, 0},
        {"unknown type", 3, {lo, hi, eh, el, 0}, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> w = c.words;
        linuxif_dentry *d = zrfs_decode_fh(sb, w.data(), static_cast<int>(w.size()), c.type, nullptr, nullptr);
        if (c.expect == 1) {
            ASSERT_TRUE(d != nullptr && !linuxif_IS_ERR(d)) << c.what;
            EXPECT_EQ(linuxif_dentry_inode(d), ip) << c.what;
            linuxif_dput(d);
        } else if (c.expect == 0) {
            EXPECT_EQ(d, nullptr) << c.what;
        } else {
            ASSERT_TRUE(linuxif_IS_ERR(d)) << c.what;
            EXPECT_EQ(linuxif_PTR_ERR(d), c.expect) << c.what;
        }
        EXPECT_EQ(linuxif_get_i_count(ip), base + 1) << c.what;
    }

    // A generation that is not the file's: stale, and nothing kept.
    uint32_t gen = zrfs_inode_generation(ip) + 1;
    uint32_t words[2] = {lo, hi};
    linuxif_dentry *d = zrfs_get_dentry_verf(sb, words, nullptr, &gen);
    ASSERT_TRUE(linuxif_IS_ERR(d));
    EXPECT_EQ(linuxif_PTR_ERR(d), -LINUXIF_ESTALE);
    // The cached file keeps its node bound to its own inode.
    EXPECT_EQ(static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(ip))->zr_ip, ip);
    // The epoch is right here, so only the generation in the last word can make the handle stale.
    uint32_t fh[5] = {lo, hi, eh, el, gen};
    d = linuxif_decode_fh(sb, fh, 5, LINUXIF_FH_OBJECT);
    ASSERT_TRUE(linuxif_IS_ERR(d));
    EXPECT_EQ(linuxif_PTR_ERR(d), -LINUXIF_ESTALE);
    EXPECT_EQ(linuxif_get_i_count(ip), base + 1);

    linuxif_dput(fd);
    linuxif_vfs_forget(ip, 1);
}

} // namespace
