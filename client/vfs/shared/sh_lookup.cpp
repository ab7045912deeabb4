// Lookup of one name in one directory: the special handle names, "." and
// "..", the name-cache hook and the manager's lookup.
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrkpanic.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrpath.h"

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_lookup";

constexpr char kHandlePrefix[] = "__ZRFS_Handle.";
// The 14 characters of the prefix leave 48 for the rest of a 62-character handle name. Both the
// total length and the prefix must match, so a shorter name that begins the same way is looked up
// as an ordinary one.
constexpr int kHandlePrefixLen = 14;
constexpr int kHandleNameLen = 62;

// The directory stamp a revalidation compares against.
uint64_t dir_stamp(zrnode_t *f_zrdp)
{
    // The spinlock keeps the modification time and zr_dirgen from being read halfway through an
    // update made under the same lock.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrdp->zr_spinlock, &fl);
    // The arithmetic stays in 32 bits and wraps, so the upper half of the returned value is zero.
    // With seconds 5, nanoseconds 3 and zr_dirgen 4, the stamp is (5 ^ 3) + 4 = 10.
    uint32_t s = static_cast<uint32_t>(f_zrdp->zr_attr.mtime.tv_sec) ^ static_cast<uint32_t>(f_zrdp->zr_attr.mtime.tv_nsec);
    s += f_zrdp->zr_dirgen;
    linuxif_spinunlock_irqrestore(&f_zrdp->zr_spinlock, fl);
    return uint64_t{s};
}

// A special handle name: the node when it is cached (held, inode
// referenced, unlocked), 2 when it belongs elsewhere, -1 when the manager
// must resolve the name.
int special_lookup(zrnode_t *f_zrdp, const char *f_name, zrnode_t **f_zrpp, ZrError_t *f_err)
{
    MountInfo_t *mi = f_zrdp->zr_mi;
    ZRTRACE(sh_vnops_log, 0x1, "ZrShLookup: SPECIAL_PATH!");
    // Handle names are for fsuid 0 only. A return of 0 means the outcome is settled, with success
    // or failure in f_err; it does not by itself mean a node was found.
    if (linuxif_get_fsuid() != 0) {
        *f_err = ZR_EPERM;
        return 0;
    }
    uint64_t fsid = 0, inode = 0;
    uint32_t gen = 0;
    if (dmig_crack_special_path(f_name, &fsid, &inode, &gen) != ZR_OK) {
        *f_err = ZR_ENOENT;
        return 0;
    }
    // The low byte of the generation goes in from bit 47 up. Inode 0x10 with gen 0x102 keeps only
    // 0x02 and gives 0x1000000000010. Generations that share a low byte give the same cookie,
    // hence the full comparison further down.
    ZrCookie_t cookie = inode | (uint64_t{gen & 0xffu} << 47);
    ZRTRACE(sh_vnops_log, 0x1, "ZrShLookup (special) zrdp/0x%p cookie 0x%llx gen %d", static_cast<void *>(f_zrdp),
            static_cast<unsigned long long>(cookie), static_cast<int>(gen));
    ZRTRACE(sh_vnops_log, 0x1, "ZrShLookup (special) cookie 0x%llxhandle fsid 0x%llx fs fsid 0x%llx",
            static_cast<unsigned long long>(cookie), static_cast<unsigned long long>(fsid),
            static_cast<unsigned long long>(mi->mi_attr.fstat_epoch));
    if (fsid != mi->mi_attr.fstat_epoch) {
        *f_err = ZR_ENOENT;
        return 0;
    }
    zrnode_t *zrp = nullptr;
    uint32_t lockmode = READ_ACCESS;
    // Nothing is written to f_err or f_zrpp here; the caller carries on with the ordinary lookup
    // under the unconverted name.
    if (zrFindZrp(mi, cookie, ZR_ANYGEN, ZRLK_BUCKETLOCK, &lockmode, nullptr, &zrp) != ZR_OK)
        return -1;
    if (zrp->zr_attr.gen == gen) {
        // The hold is taken while the node is still locked, so the node cannot go away between the
        // unlock and the return.
        ZR_HOLD(zrp);
        zrRelLock(&zrp->zr_rwlock);
        *f_zrpp = zrp;
        *f_err = ZR_OK;
        return 0;
    }
    // The cookie matched but the full generation did not, so the name refers to another
    // incarnation of the inode. Both the lock and the inode reference from the find are given
    // back.
    zrRelLock(&zrp->zr_rwlock);
    MdRelOsNode(zrp);
    *f_err = ZR_ENOENT;
    return 0;
}
} // namespace

ZrError_t ZrShLookup(zrnode_t *f_zrdp, const char *f_name, int f_namelen, ZrCred_t *f_credp, ZrOsNodeCtx_t *f_ctx,
                     zrnode_t **f_zrpp)
{
    MountInfo_t *mi = f_zrdp->zr_mi;
    ZRTRACE(sh_vnops_log, 0x1, "ZrShLookup zrdp/0x%p name '%s' ", static_cast<void *>(f_zrdp), f_name);
    zrnode_t *zrp = nullptr;
    ZrError_t err = ZR_OK;
    const char *name = f_name;
    char *conv = nullptr;
    bool special = f_namelen == kHandleNameLen && linuxif_strncmp(f_name, kHandlePrefix, kHandlePrefixLen) == 0;
    if (special) {
        if (special_lookup(f_zrdp, f_name, &zrp, &err) == 0)
            goto out;
    } else {
        // On success name may point into conv, so conv must outlive the last use of name; it is
        // freed only at the out label.
        err = ZrNsNameIn(mi, f_name, &name, &conv);
        if (err != ZR_OK)
            goto out;
    }
    // At the root of the mount ".." resolves to the root itself, as "." does in any directory.
    // Elsewhere ".." goes on to LookupZrp like other names.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0' && f_zrdp == mi->mi_rootzrp))) {
        ZR_HOLD(f_zrdp);
        uint32_t lockmode = READ_ACCESS;
        err = MdVerifyOsNode(f_zrdp, &lockmode);
        if (err != ZR_OK) {
            ZR_RELE(f_zrdp);
            goto out;
        }
        // The unlock below relies on the verification having left the directory locked, so success
        // without the lock is treated as fatal.
        if (!(lockmode & LOCKED_ACCESS))
            ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "lockmode & LOCKED_ACCESS");
        ZR_HOLD(f_zrdp);
        zrRelLock(&f_zrdp->zr_rwlock);
        zrp = f_zrdp;
        goto out;
    }
    err = VerifyZrp(f_zrdp, READ_ACCESS, 1, f_credp);
    if (err != ZR_OK)
        goto out;
    // The stamp is taken before the lookup. If the directory changes meanwhile, the stored value
    // is already out of date and a later comparison notices, instead of accepting an old answer as
    // current.
    if (f_ctx != nullptr)
        f_ctx->d_time = dir_stamp(f_zrdp);
    err = LookupZrp(f_zrdp, name, f_credp, 1, f_ctx, &zrp);
out:
    ZrNsNameFree(conv);
    if (err == ZR_OK)
        *f_zrpp = zrp;
    ZRTRACE(sh_vnops_log, 0x2, "ZrShLookup: zrdp 0x%p zrp 0x%p refcnt %d return error %d", static_cast<void *>(f_zrdp),
            static_cast<void *>(zrp), zrp != nullptr ? zrp->zr_refcnt : 0, err);
    return err;
}

// Must be entered with f_zrdp locked; the lock is gone on return, whether or not the lookup
// succeeds. On success the node comes back held and unlocked, on failure f_zrpp is null.
ZrError_t LookupZrp(zrnode_t *f_zrdp, const char *f_name, ZrCred_t *f_credp, int f_enternc, ZrOsNodeCtx_t *f_ctx,
                    zrnode_t **f_zrpp)
{
    MountInfo_t *mi = f_zrdp->zr_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    ZRTRACE(vnops_log, 0x1, "LookupZrp dirzrp 0x%p name '%s' ", static_cast<void *>(f_zrdp), f_name);
    *f_zrpp = nullptr;
    // These flags record what the common exit has to undo, so each branch must keep them in step
    // with the locks and references it really has.
    bool dirlocked = true, dirheld = false, nodelocked = false, relos = false;
    zrnode_t *zrp = nullptr;
    ZrError_t err = ZR_OK;
    if (f_zrdp->zr_attr.filetype != VOP_FILETYPE_DIR) {
        err = ZR_ENOTDIR;
    } else if (f_name[0] == '.' &&
               (f_name[1] == '\0' || (f_name[1] == '.' && f_name[2] == '\0' && f_zrdp == mi->mi_rootzrp))) {
        // nodelocked stays false because node and directory are the same here, and dirlocked
        // already accounts for the single lock.
        zrp = f_zrdp;
    } else if ((err = _zrAccess(f_zrdp, ZR_ACC_EXEC, f_credp, 0)) == ZR_OK) {
        uint32_t lockmode = READ_ACCESS;
        int r = DoZrNcLookup(f_zrdp, f_name, f_credp, &zrp, &lockmode, f_ctx, 0);
        // Whatever the hook answered, the directory lock is no longer ours to release, but a hold
        // on the directory is.
        dirlocked = false;
        dirheld = true;
        if (r == ZRNC_FOUND) {
            ZRTRACE(vnops_log, 0x1, "LookupZrp DoZrNcLookup found name='%s'", f_name);
            nodelocked = true;
        } else if (r == ZRNC_NEGATIVE || r == ZR_EDELPENDING) {
            ZRTRACE(vnops_log, 0x2, "LookupZrp dirzrp 0x%p %s return error %d", static_cast<void *>(f_zrdp),
                    r == ZR_EDELPENDING ? "VOP_DELPENDING" : "ZRNC_NEGATIVE", r);
            zrp = nullptr;
            // The hook's own code is passed up unchanged as the error.
            err = static_cast<ZrError_t>(r);
        } else if (r != ZRNC_NOTFOUND) {
            // A directory being read may make the hook answer otherwise:
            // the name is simply not there yet.
            zrp = nullptr;
            err = ZR_ENOENT;
        } else {
            FsmDesc_t *desc = static_cast<FsmDesc_t *>(zrZoneAlloc(sizeof(FsmDesc_t), ALLOC_NORM, rawZone));
            if (desc == nullptr) {
                err = ZR_ENOMEM;
            } else {
                linuxif_memset(desc, 0, sizeof *desc);
                // This only tries the lock and never waits. When it is obtained, it is kept across
                // the manager's reply and GetZrnode, so the node is set up before node changes can
                // proceed.
                bool chg = zrTryReadLock(&fc->fc_node_chg_lock) == ZR_OK;
                ZRTRACE(vnops_log, 0x4, "LookupZrp dirzrp 0x%p node change locked %d", static_cast<void *>(f_zrdp),
                        chg);
                ZrCookie_t cookie = 0;
                do {
                    err = FsmLookup(fc, f_zrdp->zr_cookie, ZrNsIgnoreCase(mi), f_name, &cookie, desc, 1);
                } while (ZrNsResend(err, false));
                if (err != ZR_OK) {
                    if (chg)
                        zrRelLock(&fc->fc_node_chg_lock);
                    if (err == ZR_ENOENT) {
                        // The missing name is remembered as a negative entry. A failure to enter
                        // it is only traced, and the caller still gets ZR_ENOENT.
                        ZrError_t e = ZrNcEnter(f_zrdp, nullptr, f_name, f_ctx, 0, nullptr);
                        ZRTRACE(vnops_log, 0x2, "LookupZrp dirzrp 0x%p ZrNc Enter Negative error %d",
                                static_cast<void *>(f_zrdp), e);
                    }
                } else {
                    ZRTRACE(vnops_log, 0x1, "LookupZrp FsmLookup found name='%s'", f_name);
                    uint32_t lm = WRITE_ACCESS;
                    err = GetZrnode(mi, cookie, desc->fd_attr.gen, f_zrdp->zr_cookie, desc->fd_attr.filetype,
                                    desc->fd_attr.affinity, &zrp, &lm, 0, f_ctx, f_name);
                    if (chg)
                        zrRelLock(&fc->fc_node_chg_lock);
                    if (err == ZR_OK) {
                        nodelocked = true;
                        int filelocked = 1;
                        // The reply counts as stale only if the change lock was missed and the
                        // node has no cached attributes. With the lock held, or with ZRATTR_CACHED
                        // set, the value is 0.
                        int stale = (!chg && !(zrp->zr_flags & ZRATTR_CACHED)) ? 1 : 0;
                        err = ValidateFsmDesc(zrp, desc, f_credp, stale, &filelocked);
                        // Validation may give up the node lock, and filelocked reports it; without
                        // this copy the exit could unlock a lock it no longer has.
                        nodelocked = filelocked != 0;
                        if (err != ZR_OK) {
                            relos = true;
                        } else if (f_enternc) {
                            // The name is cached only if the node still carries the attributes of
                            // this reply. With 7 in the descriptor and 9 in the node, the lookup
                            // succeeds but nothing is entered.
                            if (desc->fd_attr.seqno == zrp->zr_attr_seqno) {
                                err = ZrNcEnter(f_zrdp, zrp, f_name, f_ctx, 0, nullptr);
                                // A failed enter fails the whole lookup, so the inode reference
                                // must be given back too.
                                relos = err != ZR_OK;
                            } else {
                                ZRTRACE(vnops_log, 0x4,
                                        "LookupZrp zrp 0x%p name %s not srv seq 0x%llx zrp seq 0x%llx not entering "
                                        "into name cache",
                                        static_cast<void *>(zrp), f_name,
                                        static_cast<unsigned long long>(desc->fd_attr.seqno),
                                        static_cast<unsigned long long>(zrp->zr_attr_seqno));
                            }
                        }
                    } else {
                        zrp = nullptr;
                    }
                }
                zrZoneFree(desc, sizeof(FsmDesc_t), rawZone);
            }
        }
    }
    if (err == ZR_OK) {
        // Taken before the node lock is dropped below, so the result stays valid for the caller.
        ZR_HOLD(zrp);
        *f_zrpp = zrp;
    }
    ZrNsStatEnd(mi, err == ZR_OK ? KELSTAT_VNOPS_LOOKUP : KELSTAT_VNOPS_LOOKUP_ERR, &timer);
    if (dirlocked)
        zrRelLock(&f_zrdp->zr_rwlock);
    if (dirheld)
        ZR_RELE(f_zrdp);
    if (nodelocked && zrp != nullptr)
        zrRelLock(&zrp->zr_rwlock);
    // Comes after the unlock, since the node must not be touched once its inode reference is given
    // back.
    if (relos && zrp != nullptr)
        MdRelOsNode(zrp);
    ZRTRACE(vnops_log, 0x2, "LookupZrp dirzrp 0x%p zrp 0x%p refcnt %d return error %d", static_cast<void *>(f_zrdp),
            static_cast<void *>(*f_zrpp), *f_zrpp != nullptr ? (*f_zrpp)->zr_refcnt : 0, err);
    return err;
}
