// The life of inodes and directory entries: refreshing an inode from its
// node, revalidating cached names (negative ones, while in use, by the
// directory stamp), whether an idle entry stays, and the end of an inode.
#include "client/vfs/linux26/md_vnops.h"

#include "client/dmiglib/dmig.h"
#include "client/misclib/zrkpanic.h"
#include "client/net/fsmcom.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrnsops.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrsupport.h"
#include "common/zrlist.h"

extern ModuleLogInfo_t md_vnops_log;

namespace {
const char zr_srcfile[] = "client/vfs/linux26/md_vnops";

zrnode_t *valid_node(linuxif_inode *f_ip) { return zrfs_node_of(f_ip); }

bool is_dir_inode(linuxif_inode *f_ip) { return (linuxif_get_i_mode(f_ip) & 0xf000) == 0x4000; }

// A negative entry holds while its directory has neither changed nor been
// re-read from a new manager connection.
bool negative_valid(linuxif_dentry *f_dentry, linuxif_dentry *f_parent, zrnode_t *f_pzrp)
{
    if (f_parent == f_dentry || f_pzrp == nullptr)
        return false;
    uint32_t rgen = ZrConnRgen(f_pzrp->zr_mi->mi_fsmcon);
    ZrSpinHold s(&f_pzrp->zr_spinlock);
    return linuxif_dentry_get_time(f_dentry) == zrfs_dir_stamp(f_pzrp) && f_pzrp->zr_rgen == rgen &&
           !(f_pzrp->zr_flags2 & ZR_ATTRS_STALE);
}

bool positive_valid(linuxif_dentry *f_dentry, linuxif_dentry *f_parent, zrnode_t *f_pzrp, linuxif_inode *f_ip,
                    zrnode_t *f_zrp, int f_invalid)
{
    uint32_t fl2;
    {
        ZrSpinHold s(&f_zrp->zr_spinlock);
        fl2 = f_zrp->zr_flags2;
        if (fl2 & ZR_NC_PURGE)
            f_zrp->zr_flags2 &= ~ZR_NC_PURGE;
    }
    if (fl2 & ZR_NC_PURGE) {
        zrfs_inode_name_invalidate(f_ip);
        return false;
    }
    if (f_parent == f_dentry) {
        linuxif_dentry_set_time(f_dentry, 0);
        return true;
    }
    uint32_t rgen = ZrConnRgen(f_zrp->zr_mi->mi_fsmcon);
    uint32_t fl;
    {
        ZrSpinHold s(&f_zrp->zr_spinlock);
        fl = f_zrp->zr_flags;
        fl2 = f_zrp->zr_flags2;
    }
    if (fl & (ZR_DEAD | ZR_DYING))
        return false;
    if (!f_invalid && f_zrp->zr_rgen == rgen && !(fl2 & ZR_ATTRS_STALE))
        return true;
    uint32_t pfl2 = 0;
    if (f_pzrp != nullptr) {
        ZrSpinHold s(&f_pzrp->zr_spinlock);
        pfl2 = f_pzrp->zr_flags2;
    }
    if (f_pzrp == nullptr || (pfl2 & ZR_DIR_READING))
        return !f_invalid;
    // Ask again by name.
    ZrCookie_t cookie = f_zrp->zr_cookie;
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    zrnode_t *found = nullptr;
    ZrError_t err = ZrShLookup(f_pzrp, linuxif_dentry_name(f_dentry), linuxif_dentry_name_len(f_dentry), &cred,
                               nullptr, &found);
    if (err == ZR_ENOENT)
        return false;
    if (err != ZR_OK)
        return true;   // a manager failure does not cost the cached name
    bool same = found == f_zrp && found->zr_ip == f_ip && found->zr_cookie == cookie;
    if (same)
        linuxif_dentry_set_time(f_dentry, 0);
    ZrReleZrp(found, 0, zr_srcfile, __LINE__);
    MdRelOsNode(found);
    return same;
}

// A node found in use goes to the young end of its bucket's list, when the
// bucket is free to take.
void touch_node(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    if (mi->mi_zrphash != nullptr) {
        ZrHash_t *h = ZrHashOf(mi, f_zrp->zr_cookie);
        if (zrTryWriteLock(&h->h_lock) == ZR_OK) {
            if (MemberNodeHdr(&h->h_zrlru, &f_zrp->zr_lrulink)) {
                RemoveNode(&h->h_zrlru, &f_zrp->zr_lrulink);
                AppendNode(&h->h_zrlru, &f_zrp->zr_lrulink);
            }
            zrRelLock(&h->h_lock);
        }
    }
    uint32_t secs = ZrGetCurSecs(nullptr);
    ZrSpinHold s(&f_zrp->zr_spinlock);
    f_zrp->zr_refsecs = secs;
}
} // namespace

int zrfs_revalidate(linuxif_inode *f_ip)
{
    zrnode_t *zrp = valid_node(f_ip);
    if (zrp == nullptr)
        return -LINUXIF_ESTALE;
    ZrCred_t cred = {ZRFS_CRED_CALLER};
    ZrError_t err = VerifyZrp(zrp, READ_ACCESS, 1, &cred);
    if (err == ZR_OK) {
        ZrAttrtoIattr(zrp, f_ip, 0);
        zrRelLock(&zrp->zr_rwlock);
    }
    return VopErrtoLinux(err);
}

int zrfs_dentry_revalidate(linuxif_dentry *f_dentry, int f_invalid)
{
    // An entry under a handle name stays the super-user's: anyone else's
    // walk looks it up again, and the lookup refuses them.
    if (linuxif_get_fsuid() != 0 && linuxif_dentry_name_len(f_dentry) == DM_SPECIAL_NAME_LEN &&
        linuxif_strncmp(linuxif_dentry_name(f_dentry), DM_SPECIAL_PREFIX, DM_SPECIAL_PREFIX_LEN) == 0)
        return 0;
    linuxif_dentry *parent = linuxif_get_parent(f_dentry);
    zrnode_t *pzrp = valid_node(linuxif_dentry_inode(parent));
    linuxif_inode *ip = linuxif_dentry_inode(f_dentry);
    zrnode_t *zrp = nullptr;
    bool valid;
    if (ip == nullptr) {
        valid = negative_valid(f_dentry, parent, pzrp);
    } else if (linuxif_is_bad_inode(ip) || (zrp = valid_node(ip)) == nullptr) {
        valid = false;
    } else {
        valid = positive_valid(f_dentry, parent, pzrp, ip, zrp, f_invalid);
        if (!valid && is_dir_inode(ip))
            linuxif_shrink_dcache_parent(f_dentry);
    }
    if (valid && zrp != nullptr)
        touch_node(zrp);
    if (!valid)
        linuxif_d_drop(f_dentry);
    linuxif_dput(parent);
    return valid ? 1 : 0;
}

int zrfs_dentry_delete(linuxif_dentry *f_dentry, void *, void *)
{
    linuxif_inode *ip = linuxif_dentry_inode(f_dentry);
    // A negative entry (no node) goes: another host may create the name at
    // any time, which this host's stamps need not show.
    zrnode_t *zrp = ip != nullptr ? valid_node(ip) : nullptr;
    if (zrp == nullptr)
        return 1;
    ZrSpinHold s(&zrp->zr_spinlock);
    return static_cast<int>(zrp->zr_flags & (ZR_DEAD | ZR_DYING));
}

void zrfs_put_inode(linuxif_inode *f_ip)
{
    if (linuxif_get_i_count(f_ip) == 1)
        (void)linuxif_write_inode_now(f_ip, 1);
}

void zrfs_delete_inode(linuxif_inode *f_ip)
{
    linuxif_sigset_t saved;
    zrfs_suspend_signals_noint(&saved, nullptr);
    zrnode_t *zrp = valid_node(f_ip);
    MountInfo_t *mi = zrp != nullptr ? zrp->zr_mi : nullptr;
    if (zrp != nullptr && mi->mi_zrphash != nullptr) {
        ZrCookie_t cookie = zrp->zr_cookie;
        ZrHash_t *h = ZrHashOf(mi, cookie);
        if (zrAcqWriteLock(&h->h_lock, ZR_LOCK_NOINTR) == ZR_OK) {
            ZrCred_t cred = {ZRFS_CRED_CALLER};
            // The verification may take the bucket lock again.
            ZrSetLockOverride(&h->h_lock);
            ZrError_t err = VerifyZrp(zrp, 0x14, 1, &cred);
            ZrClearLockOverride(&h->h_lock);
            if (err != ZR_OK) {
                ZrLogError(&md_vnops_log, "zrfs_delete_inode", __LINE__, zrp, err);
                zrRelLock(&h->h_lock);
            } else if (zrp->zr_ip == f_ip && zrp->zr_cookie == cookie) {
                err = ZrLastRef(zrp, 2, 0);
                if (err != ZR_OK)
                    ZrLogError(&md_vnops_log, "zrfs_delete_inode", __LINE__, zrp, err);
                err = RemoveZrpEntries(zrp, ZRRM_RELEASED, LOCK_HELD, LOCK_HELD, 0);
                if (err != ZR_OK) {
                    zrRelLock(&h->h_lock);
                    ZrLogError(&md_vnops_log, "zrfs_delete_inode", __LINE__, zrp, err);
                }
            } else {
                zrRelLock(&zrp->zr_rwlock);
                zrRelLock(&h->h_lock);
            }
        }
    }
    linuxif_clear_inode(f_ip);
    zrfs_resume_signals_noint(&saved, nullptr);
}

void linuxif_iput(linuxif_inode *f_ip) { linuxif_iput_real(f_ip); }
