// Inode entry points: each takes the nodes of the kernel's inodes, calls
// one portable operation with the caller's credential, brings the kernel's
// inodes and entries up to date, and converts the error.
#include "client/vfs/linux26/md_vnops.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmrecon.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrnsops.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsupport.h"

// Carries out the kernel's name and attribute requests on nodes. Name operations leave the locking
// to the portable call and then adjust link counts, times and entries to match, while attribute
// operations verify the node first and keep its zr_rwlock until they finish. Calls that may give
// up that lock report it through a filelocked flag, and every later step that needs the lock tests
// the flag. An inode without a usable node is answered as a stale handle. Mount flags are copied
// under mi_spinlock and used after it is released.
extern ModuleLogInfo_t md_vnops_log;

namespace {
const char zr_srcfile[] = "client/vfs/linux26/md_vnops";

// The file type sits in the top four bits of a POSIX mode: 0x81a4 masks to 0x8000, a regular file,
// and leaves 0644 as permissions.
constexpr uint32_t kTypeMask = 0xf000;
constexpr uint32_t kReg = 0x8000;
constexpr uint32_t kDir = 0x4000;
constexpr uint32_t kLnk = 0xa000;
// A lookup refuses lengths from this value up, so the longest name is 255 bytes, as zrfs_statvfs
// reports.
constexpr int kNameMax = 256;
// The longest target zrfs_followlink reads, without the terminator it adds.
constexpr uint64_t kLinkMax = 351;
constexpr uint32_t kFlushAll = 0x2CE;

zrnode_t *node_of(linuxif_inode *f_ip) { return zrfs_node_of(f_ip); }
zrnode_t *node_of(linuxif_dentry *f_d) { return f_d != nullptr ? zrfs_node_of(linuxif_dentry_inode(f_d)) : nullptr; }

// For an operation that succeeded but returned a node without an inode: there is nothing to attach
// to the entry, so the system is stopped.
[[noreturn]] void no_inode(int f_line) { ZrPanic(0, 0, f_line, zr_srcfile, "ip"); __builtin_unreachable(); }

linuxif_dentry *err_entry(int f_err) { return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(f_err)); }

// The accepted range is 0 to 4294967295 seconds; -1 and 4294967296 both fail.
bool tm_fits(const linuxif_timespec_t &f_t) { return f_t.tv_sec >= 0 && f_t.tv_sec <= 0xffffffffll; }

// Narrows without checking, so tm_fits must have accepted the time first.
tmspec_t tm_of(const linuxif_timespec_t &f_t)
{
    return tmspec_t{static_cast<uint32_t>(f_t.tv_sec), static_cast<uint32_t>(f_t.tv_nsec)};
}

// Creation shared by create, mknod and mkdir.
int create_common(linuxif_inode *f_dir, linuxif_dentry *f_dentry, int f_cflags, uint32_t f_amode, uint32_t f_fmode,
                  int f_type, uint64_t f_dev, int f_trunc, bool f_mkdir)
{
    zrnode_t *dzrp = node_of(f_dir);
    if (dzrp == nullptr) {
        // Each failure before the entry is filled drops it, so the next use of the name asks again
        // instead of trusting an entry without a result.
        linuxif_d_drop(f_dentry);
        return -LINUXIF_ESTALE;
    }
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    zrnode_t *zrp = nullptr;
    int filelocked = 0;
    // On success filelocked tells whether the node's zr_rwlock is still held, and from here this
    // function has to release it.
    ZrError_t err = ZrShCreate(dzrp, linuxif_dentry_name(f_dentry), f_cflags, f_amode, f_fmode, f_type, f_dev, &cred,
                               nullptr, &zrp, &filelocked);
    if (err != ZR_OK) {
        linuxif_d_drop(f_dentry);
        return VopErrtoLinux(err);
    }
    linuxif_inode *ip = zrp->zr_ip;
    if (ip == nullptr)
        no_inode(__LINE__);
    // The new directory's ".." is one more link to its parent.
    if (f_mkdir)
        linuxif_add_i_nlink(f_dir, 1);
    linuxif_d_instantiate(f_dentry, ip);
    // A file just made is empty and skips this; only an existing file opened with truncation has a
    // size to remove. The size may be read and changed only while the lock is held.
    if (f_trunc && filelocked && zrp->zr_attr.size != 0) {
        uint64_t mntopt;
        {
            ZrSpinHold s(&zrp->zr_mi->mi_spinlock);
            mntopt = zrp->zr_mi->mi_mnt_opt;
        }
        int flags = (mntopt & MI_OPT_SPARSE) ? 1 : 0;
        // The truncation can give up the lock and clear filelocked, so the flush and the copy to
        // the inode each test it again.
        err = ZrFileTruncate(zrp, 0, &cred, flags, &filelocked);
        if (err == ZR_OK && filelocked)
            err = FlushAttrs(zrp, kFlushAll);
        if (err == ZR_OK && filelocked)
            ZrAttrtoIattr(zrp, ip, 0);
    }
    if (filelocked)
        zrRelLock(&zrp->zr_rwlock);
    // A truncation error is returned with the entry left in place, because the file does exist.
    return VopErrtoLinux(err);
}

} // namespace

// Gives null for a missing inode, an empty slot, the marker, or a node whose magic does not match.
// Callers need only the one null test before they use the node.
zrnode_t *zrfs_node_of(linuxif_inode *f_ip)
{
    if (f_ip == nullptr)
        return nullptr;
    void *p = linuxif_get_inode_generic_ip(f_ip);
    if (p == nullptr || p == ZRFS_INODE_MARKER)
        return nullptr;
    zrnode_t *zrp = static_cast<zrnode_t *>(p);
    return zrp->zr_magic == ZR_MAGIC ? zrp : nullptr;
}

// Folds the modification time and the generation into 32 bits: seconds 5, nanoseconds 3 and
// generation 10 give (5 ^ 3) + 10 = 16. A new generation changes the stamp even when the time
// stays equal. Different states can share a stamp, so equality is no proof that nothing changed.
uint32_t zrfs_dir_stamp(zrnode_t *f_zrdp)
{
    return (f_zrdp->zr_attr.mtime.tv_sec ^ f_zrdp->zr_attr.mtime.tv_nsec) + f_zrdp->zr_dirgen;
}

linuxif_dentry *zrfs_lookup(linuxif_inode *f_dir, linuxif_dentry *f_dentry, const char *f_name, int f_namelen)
{
    if (f_namelen >= kNameMax)
        return err_entry(VopErrtoLinux(ZR_ENAMETOOLONG));
    zrnode_t *dzrp = node_of(f_dir);
    if (dzrp == nullptr)
        return err_entry(-LINUXIF_ESTALE);
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    // Brings back the time stamp that a negative entry is given below.
    ZrOsNodeCtx_t ctx = {};
    zrnode_t *zrp = nullptr;
    ZrError_t err = ZrShLookup(dzrp, f_name, f_namelen, &cred, &ctx, &zrp);
    if (err == ZR_OK) {
        linuxif_inode *ip = zrp->zr_ip;
        if (ip == nullptr)
            no_inode(__LINE__);
        // A directory reached through its handle name is added beside the
        // name it has, not moved from it.
        int just_add = f_namelen == 62 && linuxif_strncmp(f_name, "__ZRFS_Handle.", 14) == 0 &&
                       zrp->zr_attr.filetype == VOP_FILETYPE_DIR;
        linuxif_dentry *r = linuxif_d_splice_alias(ip, f_dentry, just_add);
        // The lookup's hold is dropped only after the splice, so the node stays held while its
        // inode is being attached.
        ZrReleZrp(zrp, 0, zr_srcfile, __LINE__);
        return r;
    }
    if (err == ZR_ENOENT) {
        uint32_t fl2;
        {
            ZrSpinHold s(&dzrp->zr_spinlock);
            fl2 = dzrp->zr_flags2;
        }
        // While the directory is being read a negative entry could outlive
        // a name the read is about to show: the answer is not cached.
        if (fl2 & ZR_DIR_READING)
            return err_entry(-LINUXIF_ENOENT);
        // The null returned after this means the name is known to be absent, and the entry itself
        // now records that; an error pointer would not be cached.
        linuxif_d_add_null(f_dentry, static_cast<uint32_t>(ctx.d_time));
        return nullptr;
    }
    return err_entry(VopErrtoLinux(err));
}

int zrfs_create(linuxif_inode *f_dir, linuxif_dentry *f_dentry, uint32_t f_mode, int f_amode, int f_excl, int f_trunc)
{
    if ((f_mode & kTypeMask) != kReg) {
        // Only regular files are made here; the other types come through zrfs_mknod and
        // zrfs_mkdir.
        linuxif_d_drop(f_dentry);
        return VopErrtoLinux(ZR_EINVAL);
    }
    return create_common(f_dir, f_dentry, f_excl ? 0x20 : 0, static_cast<uint32_t>(f_amode), f_mode,
                         VOP_FILETYPE_REG, 0, f_trunc, false);
}

int zrfs_mknod(linuxif_inode *f_dir, linuxif_dentry *f_dentry, uint32_t f_mode, uint64_t f_dev)
{
    int type;
    switch (f_mode & kTypeMask) {
    case 0x6000:
        type = VOP_FILETYPE_BLK;
        break;
    case 0x2000:
        type = VOP_FILETYPE_CHR;
        break;
    case 0x1000:
        type = VOP_FILETYPE_FIFO;
        break;
    case 0xc000:
        type = VOP_FILETYPE_SOCK;
        break;
    // Regular files, directories and modes without type bits end here as well.
    default:
        linuxif_d_drop(f_dentry);
        return VopErrtoLinux(ZR_EINVAL);
    }
    return create_common(f_dir, f_dentry, 0, f_mode, f_mode, type, f_dev, 0, false);
}

// Passes the 0x20 that zrfs_create passes for an exclusive creation, whatever the caller asked.
// The final argument makes create_common count the parent's extra link.
int zrfs_mkdir(linuxif_inode *f_dir, linuxif_dentry *f_dentry, uint32_t f_mode)
{
    return create_common(f_dir, f_dentry, 0x20, ZR_ACC_WRITE, f_mode, VOP_FILETYPE_DIR, 0, 0, true);
}

int zrfs_symlink(linuxif_inode *f_dir, linuxif_dentry *f_dentry, const char *f_target)
{
    zrnode_t *dzrp = node_of(f_dir);
    if (dzrp == nullptr)
        return -LINUXIF_ESTALE;
    MountInfo_t *mi = dzrp->zr_mi;
    const char *name = linuxif_dentry_name(f_dentry);
    int namelen = linuxif_dentry_name_len(f_dentry);
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    ZrError_t err;
    // One pass creates the link, looks it up again and fills the entry. The pass is repeated only
    // when the name is missing and the connection generation has moved on.
    for (;;) {
        // Read before the creation, so that a reconnect at any later point of this pass shows up
        // as a different generation.
        uint32_t rgen = ZrConnRgen(mi->mi_fsmcon);
        char *namecopy = nullptr;
        char *tgtcopy = nullptr;
        uint64_t lsn = 0;
        uint64_t cookie = 0;
        err = ZrShSymlinkLsn(dzrp, name, f_target, &cred, &namecopy, &tgtcopy, &lsn, &cookie);
        if (err != ZR_OK)
            break;
        zrnode_t *zrp = nullptr;
        err = ZrShLookup(dzrp, name, namelen, &cred, nullptr, &zrp);
        // Taken from the lookup alone. The ZR_ENOENT set below for a replaced file does not count
        // as missing and therefore does not cause another creation.
        const bool missing = err == ZR_ENOENT;
        // A cookie of 0 gives nothing to compare with, and the node found is then accepted.
        if (err == ZR_OK && cookie != 0 && cookie != zrp->zr_cookie) {
            // Another file took the name meanwhile.
            ZrReleZrp(zrp, 0, zr_srcfile, __LINE__);
            // On the paths where the entry does not take the inode, the node's inode must be let
            // go too; the successful path leaves this out.
            MdRelOsNode(zrp);
            err = ZR_ENOENT;
        } else if (err == ZR_OK) {
            err = zrAcqWriteLock(&zrp->zr_rwlock, 0);
            if (err != ZR_OK) {
                ZrReleZrp(zrp, 0, zr_srcfile, __LINE__);
                MdRelOsNode(zrp);
            } else {
                // The hold is exchanged for the lock in this order, so the node is never without
                // protection in between.
                ZrReleZrp(zrp, 0, zr_srcfile, __LINE__);
                linuxif_inode *ip = zrp->zr_ip;
                if (ip == nullptr)
                    no_inode(__LINE__);
                linuxif_d_instantiate(f_dentry, ip);
                if (lsn != 0 && namecopy != nullptr && tgtcopy != nullptr) {
                    bool kept = false;
                    {
                        // The node takes both copies or neither, and only if it has no name and
                        // target yet. The log number is stored in either case.
                        ZrSpinHold s(&zrp->zr_spinlock);
                        zrp->zr_lsn = lsn;
                        if (zrp->zr_symlink_name == nullptr && zrp->zr_symlink_target == nullptr) {
                            zrp->zr_symlink_name = namecopy;
                            zrp->zr_symlink_target = tgtcopy;
                            zrp->zr_symlink_tgt_buflen = ZR_SYMLINK_TGT_BUFLEN;
                            // The copy's own length: the target as sent, converted
                            // from ISO 8859 on a converting mount.
                            zrp->zr_symlink_tgt_len = static_cast<uint32_t>(linuxif_strlen(tgtcopy));
                            kept = true;
                        }
                    }
                    // The node owns the copies now; clearing the pointers keeps the frees below
                    // from releasing them.
                    if (kept)
                        namecopy = tgtcopy = nullptr;
                    QueueDirty(zrp);
                    // The manager may have lost the creation in a failover:
                    // it is replayed from the copies.
                    if (ZrConnRgen(mi->mi_fsmcon) != rgen)
                        (void)TryFsmRecreate(zrp, 0);
                }
                zrRelLock(&zrp->zr_rwlock);
            }
        }
        // Copies the node did not take are freed here on each pass, before a retry overwrites the
        // pointers. The sizes must be those of the buffers, not of the strings.
        if (namecopy != nullptr)
            zrZoneFree(namecopy, ZR_SYMLINK_NAME_BUFLEN, nameMaxZone);
        if (tgtcopy != nullptr)
            zrZoneFree(tgtcopy, ZR_SYMLINK_TGT_BUFLEN, 0);
        // The manager reconnected during the creation and does not know the
        // name: create it again.
        if (missing && ZrConnRgen(mi->mi_fsmcon) != rgen)
            continue;
        break;
    }
    return VopErrtoLinux(err);
}

int zrfs_link(linuxif_dentry *f_source, linuxif_inode *f_dir, linuxif_dentry *f_dentry)
{
    linuxif_inode *ip = linuxif_dentry_inode(f_source);
    zrnode_t *zrp = node_of(ip);
    zrnode_t *dzrp = node_of(f_dir);
    if (zrp == nullptr || dzrp == nullptr) {
        linuxif_d_drop(f_dentry);
        return -LINUXIF_ESTALE;
    }
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    ZrError_t err = ZrShLink(dzrp, zrp, linuxif_dentry_name(f_dentry), &cred);
    if (err != ZR_OK) {
        linuxif_d_drop(f_dentry);
        return VopErrtoLinux(err);
    }
    // Filling an entry uses up one inode reference, and the source entry keeps its own, so another
    // is taken for the new name.
    linuxif_inc_i_count(ip);
    linuxif_add_i_nlink(ip, 1);
    linuxif_set_i_ctime(ip, nullptr);
    linuxif_d_instantiate(f_dentry, ip);
    return 0;
}

int zrfs_rename(linuxif_inode *f_sdir, linuxif_dentry *f_sdentry, linuxif_inode *f_tdir, linuxif_dentry *f_tdentry)
{
    zrnode_t *sdzrp = node_of(f_sdir);
    zrnode_t *tdzrp = node_of(f_tdir);
    linuxif_inode *sip = linuxif_dentry_inode(f_sdentry);
    zrnode_t *szrp = node_of(sip);
    linuxif_inode *tip = linuxif_dentry_inode(f_tdentry);
    zrnode_t *tzrp = node_of(tip);
    // A target without an inode is an unused name and is allowed; a target that has an inode but
    // no node is stale.
    if (sdzrp == nullptr || tdzrp == nullptr || szrp == nullptr || (tip != nullptr && tzrp == nullptr))
        return -LINUXIF_ESTALE;
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    ZrError_t err = ZrShRename(sdzrp, tdzrp, linuxif_dentry_name(f_sdentry), szrp, linuxif_dentry_name(f_tdentry),
                               tzrp, &cred);
    if (err != ZR_OK)
        return VopErrtoLinux(err);
    // Read again, because the entry's inode may have changed while the rename ran.
    tip = linuxif_dentry_inode(f_tdentry);
    linuxif_set_i_ctime(sip, nullptr);
    if (tip != nullptr) {
        // The replaced file loses the link that was its name.
        linuxif_add_i_nlink(tip, -1);
        linuxif_set_i_ctime(tip, nullptr);
    }
    linuxif_set_i_ctime(f_sdir, nullptr);
    // A moved directory takes its ".." along. Moving it from a parent with 3 links to one with 2
    // leaves 2 and 3. If it replaces an empty directory, that one loses its second link, from 2 to
    // 0, and the new parent's count stays, since one subdirectory took another's place.
    if ((linuxif_get_i_mode(sip) & kTypeMask) == kDir) {
        linuxif_add_i_nlink(f_sdir, -1);
        if (tip != nullptr)
            linuxif_add_i_nlink(tip, -1);
        else
            linuxif_add_i_nlink(f_tdir, 1);
    }
    linuxif_d_invalidate_rename(f_sdentry, f_tdentry);
    return 0;
}

namespace {
int remove_common(linuxif_inode *f_dir, linuxif_dentry *f_dentry, int f_type)
{
    zrnode_t *dzrp = node_of(f_dir);
    linuxif_inode *ip = linuxif_dentry_inode(f_dentry);
    zrnode_t *zrp = node_of(ip);
    if (dzrp == nullptr || zrp == nullptr)
        return -LINUXIF_ESTALE;
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    ZrError_t err = ZrShRemove(dzrp, nullptr, linuxif_dentry_name(f_dentry), zrp, &cred, nullptr, f_type);
    if (err != ZR_OK)
        return VopErrtoLinux(err);
    // An empty directory has two links, its name and its own ".", and both go at once; another
    // file loses one name and may live on under others.
    if (f_type == VOP_FILETYPE_DIR)
        linuxif_set_i_nlink(ip, 0);
    else
        linuxif_add_i_nlink(ip, -1);
    linuxif_set_i_ctime(f_dir, nullptr);
    linuxif_set_i_mtime(f_dir, nullptr);
    linuxif_set_i_ctime(ip, nullptr);
    linuxif_add_i_nlink(f_dir, -1);
    return 0;
}
} // namespace

int zrfs_rmdir(linuxif_inode *f_dir, linuxif_dentry *f_dentry) { return remove_common(f_dir, f_dentry, VOP_FILETYPE_DIR); }
int zrfs_remove(linuxif_inode *f_dir, linuxif_dentry *f_dentry) { return remove_common(f_dir, f_dentry, VOP_FILETYPE_REG); }

int zrfs_access(linuxif_inode *f_ip, int f_mask)
{
    zrnode_t *zrp = node_of(f_ip);
    if (zrp == nullptr)
        return -LINUXIF_ESTALE;
    uint32_t type = linuxif_get_i_mode(f_ip) & kTypeMask;
    // Bit 0x2 asks for writing. Devices, pipes and sockets are let through, since writing to them
    // does not change the file system.
    if ((f_mask & 0x2) && linuxif_IS_RDONLY(f_ip) && (type == kReg || type == kDir || type == kLnk))
        return VopErrtoLinux(ZR_EROFS);
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    // Success returns with the node's lock held and failure without it, so only the path after
    // this check releases it.
    ZrError_t err = VerifyZrp(zrp, READ_ACCESS, 1, &cred);
    if (err != ZR_OK)
        return VopErrtoLinux(err);
    // Moves the three request bits to the owner's place in a mode: 5, read and execute, becomes
    // 0500.
    err = _zrAccess(zrp, static_cast<uint32_t>(f_mask & 0x7) << 6, &cred, 0);
    zrRelLock(&zrp->zr_rwlock);
    return VopErrtoLinux(err);
}

int zrfs_setattr(linuxif_dentry *f_dentry, linuxif_iattr_t *f_attr)
{
    linuxif_inode *ip = linuxif_dentry_inode(f_dentry);
    zrnode_t *zrp = node_of(ip);
    if (zrp == nullptr)
        return -LINUXIF_ESTALE;
    // The kernel's own rules come first, before any lock is taken or the node is touched.
    int rc = linuxif_inode_change_ok(ip, f_attr);
    if (rc != 0)
        return rc;
    // The records keep times as unsigned 32-bit seconds: a time they cannot
    // hold is refused, never wrapped.
    if (((f_attr->ia_valid & 0x10) && !tm_fits(f_attr->ia_atime)) ||
        ((f_attr->ia_valid & 0x20) && !tm_fits(f_attr->ia_mtime)))
        return VopErrtoLinux(ZR_EOVERFLOW);
    MountInfo_t *mi = zrp->zr_mi;
    // The mount's flags as the statistics daemon leaves them.
    uint64_t miflags, statflags, mntopt;
    {
        // The three words are copied under one hold, so they agree with each other, and no
        // spinlock is held across the calls below.
        ZrSpinHold s(&mi->mi_spinlock);
        miflags = mi->mi_flags;
        statflags = mi->mi_stat_flags;
        mntopt = mi->mi_mnt_opt;
    }
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    ZrError_t err = VerifyZrp(zrp, WRITE_ACCESS, 1, &cred);
    if (err != ZR_OK)
        return VopErrtoLinux(err);
    int filelocked = 1;
    const uint32_t mask = f_attr->ia_valid;
    // A forced mode change is the kernel's own removal of set-ID bits on a
    // write or size change, which any writer makes.
    const uint32_t checked = mask & ~(0x8u | ((mask & LINUXIF_ATTR_FORCE) ? 0x1u : 0u));
    // The size bit is left out of this check: a mask of 0x9 has only 0x1 examined, and with the
    // force bit neither of the two.
    err = ZrCheckSetattrPerms(zrp, MdAttrMaskToZrAttrMask(checked), 0, &cred, linuxif_get_fsuid(), &cred,
                              f_attr->ia_uid, f_attr->ia_gid, 1);
    // Remembers that iostart succeeded, so that ioend is called exactly then, even if a later step
    // fails.
    bool io = false;
    if (err == ZR_OK && (mask & 0x20)) {
        // No write may be under way while the modification time changes.
        err = iostart(zrp, WRITE_ACCESS, &filelocked);
        io = err == ZR_OK;
    }
    if (err == ZR_OK && (mask & 0x3f) != 0) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        VopGetattrV4D_t &a = zrp->zr_attr;
        if (mask & 0x1) {
            zrp->zr_flags |= ZR_MODE_DIRTY;
            // Only the low twelve bits are replaced and the type stays: 0100644 with a request of
            // 0755 becomes 0100755.
            a.mode = (a.mode & ~07777u) | (f_attr->ia_mode & 07777u);
            (void)UpdateTimestamps(zrp, ZR_AT_CTIME);
        }
        if (mask & 0x6) {
            if (miflags & MI_QUOTAS) {
                if ((mask & 0x4) && f_attr->ia_gid != a.gid) {
                    // The quota check is a call that may take time, so it runs without the
                    // spinlock and with interrupts enabled again. The node's fields are read
                    // afresh once the spinlock is back.
                    linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
                    err = QuotaCheckChgrp(zrp, &cred, f_attr->ia_gid);
                    linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
                    if (err == ZR_OK)
                        a.project_zruuid = 0;
                } else {
                    a.owner_zruuid = 0;
                }
            }
            if (err == ZR_OK) {
                // A change of owner or group by an unprivileged caller strips the set-ID bits, so
                // 04755 becomes 0755. Privilege needs both file-system user 0 and the mount's
                // MI_STAT_SUOPS.
                if (!MdPrivilegedCred(&cred, (statflags & MI_STAT_SUOPS) != 0) && (a.mode & 06000u)) {
                    // The cleared bits must reach the manager too.
                    a.mode &= ~06000u;
                    zrp->zr_flags |= ZR_MODE_DIRTY;
                }
                // The comparisons must come before the assignments below; afterwards the values
                // would be equal and no change would be marked dirty.
                if ((mask & 0x2) && f_attr->ia_uid != a.uid) {
                    zrp->zr_flags |= ZR_UID_DIRTY;
                    (void)UpdateTimestamps(zrp, ZR_AT_CTIME);
                }
                if ((mask & 0x4) && f_attr->ia_gid != a.gid) {
                    zrp->zr_flags |= ZR_GID_DIRTY;
                    (void)UpdateTimestamps(zrp, ZR_AT_CTIME);
                }
                if (mask & 0x2)
                    a.uid = f_attr->ia_uid;
                if (mask & 0x4)
                    a.gid = f_attr->ia_gid;
            }
        }
        if (err == ZR_OK && (mask & 0x30)) {
            // Setting the access time alone on a mount without access times does not move the
            // change time, but the access time itself is still stored and marked.
            bool atime_only = (mask & 0x30) == 0x10;
            if (!(atime_only && (statflags & MI_STAT_NOATIME)))
                (void)UpdateTimestamps(zrp, ZR_AT_CTIME);
            if (mask & 0x10) {
                a.atime = tm_of(f_attr->ia_atime);
                zrp->zr_flags |= ZR_ATIME_DIRTY;
            }
            if (mask & 0x20) {
                tmspec_t m = tm_of(f_attr->ia_mtime);
                UpdateBufMtime(zrp, m);
                a.mtime = m;
                zrp->zr_flags |= ZR_MTIME_DIRTY;
            }
        }
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
    }
    if (err == ZR_OK) {
        // The size changes after the other attributes, outside the spinlock. The low bit of flags
        // carries the sparse option, as in create_common.
        if (mask & 0x8) {
            int flags = (mntopt & MI_OPT_SPARSE) ? 3 : 2;
            err = ZrFileTruncate(zrp, f_attr->ia_size, &cred, flags, &filelocked);
        }
        // One flush sends the dirty attributes marked above; it needs the lock, which the
        // truncation may have given up.
        if (err == ZR_OK && filelocked)
            err = FlushAttrs(zrp, kFlushAll);
        // Also done when the truncation or flush failed, so the inode shows what the node now
        // holds.
        if (filelocked)
            ZrAttrtoIattr(zrp, ip, 0);
    }
    // Ends the write section before the node is unlocked, and is told whether the lock is still
    // held.
    if (io)
        ioend(zrp, WRITE_ACCESS, filelocked);
    if (filelocked)
        zrRelLock(&zrp->zr_rwlock);
    // The kernel drops its cached pages past the new end only after the size change has succeeded
    // and the node's lock is free.
    if (err == ZR_OK && (mask & 0x8))
        (void)linuxif_vmtruncate(ip, f_attr->ia_size);
    return VopErrtoLinux(err);
}

int zrfs_getattr(void *, linuxif_dentry *f_dentry, linuxif_kstat_t *f_stat)
{
    linuxif_inode *ip = linuxif_dentry_inode(f_dentry);
    zrnode_t *zrp = node_of(ip);
    if (zrp == nullptr)
        return -LINUXIF_ESTALE;
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    ZrError_t err = VerifyZrp(zrp, READ_ACCESS, 1, &cred);
    if (err != ZR_OK)
        return VopErrtoLinux(err);
    // The attributes reach the inode under the node's lock; the caller's structure is then filled
    // from the inode.
    ZrAttrtoIattr(zrp, ip, 0);
    zrRelLock(&zrp->zr_rwlock);
    linuxif_generic_fillattr(ip, f_stat, zrp->zr_mi->mi_io_blksize);
    return 0;
}

// The buffer must hold kLinkMax + 1 = 352 bytes, as a target of full length puts its terminator at
// index 351.
int zrfs_followlink(linuxif_dentry *f_dentry, char *f_buf)
{
    zrnode_t *zrp = node_of(f_dentry);
    if (zrp == nullptr)
        return -LINUXIF_ESTALE;
    zr_uio_t *uio = zr_uio_allocate_one(UIO_SYSSPACE, UIO_READ, 0, f_buf, kLinkMax);
    if (uio == nullptr)
        return -LINUXIF_ENOMEM;
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    ZrError_t err = ZrShReadlink(zrp, uio, &cred);
    if (err == ZR_OK) {
        // The remainder locates the end: a 10-byte target leaves 341 of 351, so the terminator
        // goes to index 10. A negative remainder counts as 0, which keeps the index within the
        // buffer.
        int64_t resid = uio->uio_resid < 0 ? 0 : uio->uio_resid;
        f_buf[kLinkMax - static_cast<uint64_t>(resid)] = '\0';
    }
    zr_uio_free(uio);
    return VopErrtoLinux(err);
}

int zrfs_readlink(linuxif_dentry *f_dentry, char *f_ubuf, int f_buflen)
{
    zrnode_t *zrp = node_of(f_dentry);
    if (zrp == nullptr)
        return -LINUXIF_ESTALE;
    // A negative length would turn into a huge unsigned one in the request below.
    if (f_buflen < 0)
        return -LINUXIF_EINVAL;
    zr_uio_t *uio = zr_uio_allocate_one(UIO_USERSPACE, UIO_READ, 0, f_ubuf, static_cast<uint64_t>(f_buflen));
    if (uio == nullptr)
        return -LINUXIF_ENOMEM;
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    ZrError_t err = ZrShReadlink(zrp, uio, &cred);
    // The result is the number of bytes delivered, with no terminator added: a buffer of 100 with
    // 90 left returns 10. It has to be worked out before the request is freed.
    int rc = err == ZR_OK ? f_buflen - static_cast<int>(uio->uio_resid) : VopErrtoLinux(err);
    zr_uio_free(uio);
    return rc;
}
