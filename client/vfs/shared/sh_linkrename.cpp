// Link, remove and rename through the manager. Each request is sent again
// on ZR_EAGAIN at once and on ZR_ESYNCING after a second (ZrNsResend); a
// request that had to be sent again and then finds its own work done (a
// link whose name leads to the source, a remove answered "not found", a
// rename whose target name leads to the source) counts as done. The directories and nodes involved take
// the attributes the manager returned, or are stamped and queued for
// write-back.
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrkpanic.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrdir.h"
#include "client/vfs/zrnodechg.h"
#include "client/vfs/zrpath.h"
#include "client/vfs/zrquota.h"

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_linkrename";

constexpr uint64_t kCapAttrReplies = 0x2;
constexpr uint32_t kEventRename = 10;

bool data_file(zrnode_t *f_zrp)
{
    uint8_t t = f_zrp->zr_attr.filetype;
    return t == VOP_FILETYPE_REG || t == VOP_FILETYPE_DATA;
}

VopGetattrV4D_t *attr_rec(void)
{
    auto *r = static_cast<VopGetattrV4D_t *>(zrZoneAlloc(sizeof(VopGetattrV4D_t), ALLOC_NORM, rawZone));
    if (r != nullptr)
        linuxif_memset(r, 0, sizeof *r);
    return r;
}
void free_rec(VopGetattrV4D_t *f_rec)
{
    if (f_rec != nullptr)
        zrZoneFree(f_rec, sizeof(VopGetattrV4D_t), rawZone);
}

// A directory whose entries a remove or rename changed (locked): stamped,
// or marked for a fresh fetch after a failed request with attribute
// replies, then the manager's record when it sent one.
void dir_after(zrnode_t *f_zrdp, bool f_v2, ZrError_t f_err, const VopGetattrV4D_t *f_rec, bool *f_locked)
{
    if (f_v2 && f_err != ZR_OK)
        ZrNsSetFlags2(f_zrdp, ZR_ATTRS_STALE, 0);
    ZrNsDirChanged(f_zrdp);
    if (f_err == ZR_OK && f_v2 && f_rec != nullptr) {
        int l = 1;
        NodeChange(f_zrdp, f_rec->seqno, 0x108, f_rec, 0, &l, 0);
        *f_locked = l != 0;
    }
}
// The manager has just removed a name of the node: when that was the name
// it was created under, or its only one, the create is no longer anything
// to replay. Re-creating it when the node's last reference goes (for a
// create the manager might have lost) would bring the removed file back.
void forget_create(zrnode_t *f_zrp, ZrCookie_t f_dircookie, const char *f_name)
{
    ZrSpinHold s(&f_zrp->zr_spinlock);
    if (f_zrp->zr_lsn == 0)
        return;
    const char *created = f_zrp->zr_attr.filetype == VOP_FILETYPE_LNK ? f_zrp->zr_symlink_name : f_zrp->basename;
    bool same = f_zrp->zr_dircookie == f_dircookie && created != nullptr && linuxif_strcmp(created, f_name) == 0;
    if (same || f_zrp->zr_attr.filetype == VOP_FILETYPE_DIR || f_zrp->zr_attr.nchildren <= 1)
        f_zrp->zr_lsn = 0;
}
} // namespace


ZrError_t ZrShLink(zrnode_t *f_tdzrp, zrnode_t *f_szrp, const char *f_name, ZrCred_t *f_credp)
{
    MountInfo_t *mi = f_tdzrp->zr_mi;
    ZRTRACE(sh_vnops_log, 0x1, "ZrShlink: zrdp/0x%p trg <%s>", static_cast<void *>(f_tdzrp), f_name);
    const char *name = f_name;
    char *conv = nullptr;
    ZrError_t err = ZrNsNameIn(mi, f_name, &name, &conv);
    if (err == ZR_OK) {
        if (mi->mi_iso8859 == 0)
            ZrChUTF8Check("ZrShLink", name, mi);
        err = ZrLink(f_tdzrp, f_szrp, name, f_credp);
    }
    ZrNsNameFree(conv);
    ZRTRACE(sh_vnops_log, 0x2, "ZrShlink zrdp 0x%p return error 0x%x", static_cast<void *>(f_tdzrp), err);
    return err;
}

ZrError_t ZrLink(zrnode_t *f_tdzrp, zrnode_t *f_szrp, const char *f_name, ZrCred_t *f_credp)
{
    MountInfo_t *mi = f_tdzrp->zr_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    ZRTRACE(vnops_log, 0x1, "ZrLink: targzrdp 0x%p srczrp 0x%p targname '%s' ", static_cast<void *>(f_tdzrp),
            static_cast<void *>(f_szrp), f_name);
    ZrError_t err = VerifyZrp(f_tdzrp, WRITE_ACCESS, 1, f_credp);
    if (err != ZR_OK) {
        ZrNsStatEnd(mi, KELSTAT_VNOPS_LINK, &timer, true);
        return err;
    }
    bool dirlocked = true, srclocked = false, replayed = false, resent = false;
    if ((err = VerifyZrp(f_szrp, WRITE_ACCESS, 1, f_credp)) != ZR_OK)
        goto out;
    srclocked = true;
    if ((err = _zrAccess(f_tdzrp, ZR_ACC_WRITE | ZR_ACC_EXEC, f_credp, 0)) != ZR_OK)
        goto out;
    if (ZrNsDotName(f_name)) {
        err = ZR_EINVAL;
        goto out;
    }
    if (f_szrp->zr_attr.filetype == VOP_FILETYPE_DIR) {
        err = ZR_EPERM;
        goto out;
    }
    for (;;) {
        err = FsmLink(fc, f_tdzrp->zr_cookie, f_szrp->zr_cookie, f_name, linuxif_get_fsuid(), linuxif_get_fsgid(),
                      ZrNsIgnoreCase(mi));
        if (!ZrNsResend(err, true))
            break;
        resent = true;
    }
    if (err == ZR_EEXIST && resent) {
        zrnode_t *found = nullptr;
        ZrSetLockOverride(&f_szrp->zr_rwlock);
        ZrError_t lerr = LookupZrp(f_tdzrp, f_name, f_credp, 0, nullptr, &found);
        ZrClearLockOverride(&f_szrp->zr_rwlock);
        dirlocked = false;
        if (lerr == ZR_OK)
            ZR_RELE(found);
        if (lerr == ZR_OK && found == f_szrp) {
            MdRelOsNode(found);
            zrRelLock(&f_szrp->zr_rwlock);
            srclocked = false;
            err = ZR_EEXIST;
            if (VerifyZrp(f_tdzrp, WRITE_ACCESS, 1, f_credp) == ZR_OK) {
                dirlocked = true;
                if (VerifyZrp(f_szrp, WRITE_ACCESS, 1, f_credp) == ZR_OK) {
                    srclocked = true;
                    err = ZR_OK;
                    replayed = true;
                }
            }
        } else if (lerr == ZR_OK) {
            MdRelOsNode(found);
        }
        ZRTRACE(vnops_log, 0x4, "ZrLink: idempotency result: error = %d", err);
    }
    if (err == ZR_OK) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_szrp->zr_spinlock, &fl);
        (void)UpdateTimestamps(f_szrp, ZR_AT_CTIME);
        if (!replayed)
            f_szrp->zr_attr.nchildren++;
        linuxif_spinunlock_irqrestore(&f_szrp->zr_spinlock, fl);
        QueueDirty(f_szrp);
        ZrNsDirChanged(f_tdzrp);
    }
out:
    if (srclocked)
        zrRelLock(&f_szrp->zr_rwlock);
    if (dirlocked)
        zrRelLock(&f_tdzrp->zr_rwlock);
    ZrNsStatEnd(mi, KELSTAT_VNOPS_LINK, &timer);
    ZRTRACE(vnops_log, 0x2, "ZrLink: zrtdp 0x%p f_srczrp 0x%p name '%s' return error/%d", static_cast<void *>(f_tdzrp),
            static_cast<void *>(f_szrp), f_name, err);
    return err;
}

namespace {
// A name change changed the node (locked): its change time moves, and goes
// to the manager with the next write-back.
void changed(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    (void)UpdateTimestamps(f_zrp, ZR_AT_CTIME);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    QueueDirty(f_zrp);
}

// Without attribute-returning replies nothing tells the client what a
// remove left: the counts it raised at create and link come down again
// (a file with no name left is the manager's to report).
void lost_name(zrnode_t *f_zrdp, zrnode_t *f_zrp)
{
    bool dir = f_zrp->zr_attr.filetype == VOP_FILETYPE_DIR;
    linuxif_irqflags_t fl;
    if (!dir) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        if (f_zrp->zr_attr.nchildren > 1)
            f_zrp->zr_attr.nchildren--;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    linuxif_spinlock_irqsave(&f_zrdp->zr_spinlock, &fl);
    if (f_zrdp->zr_attr.nchildren > 0)
        f_zrdp->zr_attr.nchildren--;
    if (dir && f_zrdp->zr_attr.nsubdirs > 2)
        f_zrdp->zr_attr.nsubdirs--;
    linuxif_spinunlock_irqrestore(&f_zrdp->zr_spinlock, fl);
}
} // namespace

ZrError_t ZrFileDelete(zrnode_t *f_zrdp, zrnode_t *f_zrp, const char *f_name, ZrCred_t *f_credp, int f_type,
                       uint32_t f_closeflags, int *f_fileclosed)
{
    MountInfo_t *mi = f_zrdp->zr_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    ZRTRACE(vnops_log, 0x1, "ZrFileDelete: zrdp 0x%p name/'%s' zrp 0x%p cookie 0x%llx close flags 0x%x",
            static_cast<void *>(f_zrdp), f_name, static_cast<void *>(f_zrp),
            static_cast<unsigned long long>(f_zrp->zr_cookie), f_closeflags);
    ZR_HOLD(f_zrdp);
    bool dirlocked = true, nodelocked = false, applied = false;
    bool v2 = (mi->mi_capabilities & kCapAttrReplies) != 0;
    VopGetattrV4D_t *prec = nullptr, *nrec = nullptr;
    ZrError_t err = ZR_OK;
    if (f_zrdp->zr_attr.filetype != VOP_FILETYPE_DIR) {
        err = ZR_ENOTDIR;
        goto end;
    }
    if ((err = _zrAccess(f_zrdp, ZR_ACC_WRITE | ZR_ACC_EXEC, f_credp, 0)) != ZR_OK)
        goto end;
    if (f_zrp->zr_attr.filetype == VOP_FILETYPE_DIR)
        _ZrNcPurge(f_zrp, 0);
    else
        ZrNcRemove(f_zrdp, f_name);
    if (v2) {
        if ((err = zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR)) != ZR_OK)
            goto end;
        nodelocked = true;
        prec = attr_rec();
        nrec = attr_rec();
        if (prec == nullptr || nrec == nullptr) {
            err = ZR_ENOMEM;
            goto end;
        }
    }
    {
        bool resent = false;
        for (;;) {
            err = FsmRemove(fc, f_zrdp->zr_cookie, ZrNsIgnoreCase(mi), f_name, static_cast<uint8_t>(f_type),
                            linuxif_get_fsuid(), linuxif_get_fsgid(), prec, nrec, v2 ? 1 : 0, f_closeflags,
                            f_fileclosed, f_zrp->zr_cookie);
            if (!ZrNsResend(err, true))
                break;
            resent = true;
        }
        // The manager carried the remove out before it failed over.
        if (err == ZR_ENOENT && resent)
            err = ZR_OK;
    }
    if (err == ZR_OK)
        forget_create(f_zrp, f_zrdp->zr_cookie, f_name);
    if (err == ZR_OK && !v2)
        lost_name(f_zrdp, f_zrp);
    if (v2) {
        if (err == ZR_OK) {
            // Only a record the manager filled is applied. A file that keeps
            // other names was changed by losing this one.
            if (nrec->seqno != 0 && nrec->nchildren != 0 && f_zrp->zr_attr.filetype != VOP_FILETYPE_DIR)
                changed(f_zrp);
            if (nrec->seqno != 0) {
                int l = 1;
                NodeChange(f_zrp, nrec->seqno, 0x100, nrec, 0, &l, 0);
                nodelocked = l != 0;
            }
            if (prec->seqno != 0) {
                int l = 1;
                NodeChange(f_zrdp, prec->seqno, 0x108, prec, 0, &l, 0);
                dirlocked = l != 0;
            }
            applied = true;
        } else {
            ZrNsSetFlags2(f_zrp, ZR_ATTRS_STALE, 0);
            ZrNsSetFlags2(f_zrdp, ZR_ATTRS_STALE, 0);
            _ZrNcPurge(f_zrp, 0);
        }
    }
end:
    if (nodelocked) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        bool queue = !applied && data_file(f_zrp) && f_zrp->zr_attr.nchildren == 0 &&
                     (f_zrp->zr_opencnt != 0 || (f_zrp->zr_flags2 & ZR_FSM_OPEN_MASK));
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        if (queue)
            QueueDirty(f_zrp);
        zrRelLock(&f_zrp->zr_rwlock);
    }
    if (dirlocked)
        ZrNsDirChanged(f_zrdp);
    ZrNsStatEnd(mi, KELSTAT_VNOPS_DELETE, &timer);
    ZRTRACE(vnops_log, 0x1, "ZrFileDelete: zrdp 0x%p error/%d", static_cast<void *>(f_zrdp), err);
    if (dirlocked)
        zrRelLock(&f_zrdp->zr_rwlock);
    ZR_RELE(f_zrdp);
    free_rec(prec);
    free_rec(nrec);
    return err;
}

ZrError_t ZrShRemove(zrnode_t *f_zrdp, void *f_osdir, const char *f_name, zrnode_t *f_zrp, ZrCred_t *f_credp,
                     ZrOsNodeCtx_t *f_ctx, int f_type)
{
    MountInfo_t *mi = f_zrdp->zr_mi;
    bool rmdir = f_type == VOP_FILETYPE_DIR;
    ZRTRACE(sh_vnops_log, 0x1, "ZrShRemove: zrdp 0x%p name '%s' %s", static_cast<void *>(f_zrdp), f_name,
            rmdir ? "rmdir" : "unlink");
    if (ZrNsDotName(f_name))
        return ZR_EINVAL;
    bool passed = f_zrp != nullptr;
    ZrError_t err = VerifyZrp(f_zrdp, passed ? WRITE_ACCESS : READ_ACCESS, 1, f_credp);
    if (err != ZR_OK)
        return err;
    bool dirlocked = true, held = false, nodelocked = false, lookedup = false;
    zrnode_t *zrp = f_zrp;
    uint64_t removed = 0;
    const char *name = f_name;
    char *conv = nullptr;
    if ((err = ZrNsNameIn(mi, f_name, &name, &conv)) != ZR_OK)
        goto out;
    if ((err = _zrAccess(f_zrdp, ZR_ACC_WRITE | ZR_ACC_EXEC, f_credp, 0)) != ZR_OK)
        goto out;
    if (passed) {
        ZR_HOLD(zrp);
        held = true;
        if ((err = zrAcqWriteLock(&zrp->zr_rwlock, 0)) != ZR_OK)
            goto out;
        nodelocked = true;
    } else {
        err = LookupZrp(f_zrdp, name, f_credp, 0, f_ctx, &zrp);
        dirlocked = false;
        if (err != ZR_OK) {
            zrp = nullptr;
            goto out;
        }
        if (zrp == f_zrdp) {
            ZR_RELE(zrp);
            zrp = nullptr;
            err = ZR_EINVAL;
            goto out;
        }
        lookedup = true;
        ZR_HOLD(zrp);
        held = true;
        if ((err = zrAcqWriteLock(&zrp->zr_rwlock, 0)) != ZR_OK)
            goto out;
        nodelocked = true;
    }
    if (rmdir && zrp->zr_attr.filetype != VOP_FILETYPE_DIR) {
        err = ZR_ENOTDIR;
        goto out;
    }
    if (!rmdir && zrp->zr_attr.filetype == VOP_FILETYPE_DIR) {
        err = ZR_EISDIR;
        goto out;
    }
    removed = zrp->zr_cookie;
    if ((err = zrdir_delete_dircache(zrp)) != ZR_OK)
        goto out;
    if (passed) {
        zrRelLock(&zrp->zr_rwlock);
        nodelocked = false;
    } else {
        // The platform takes the name, the lock, the lookup's hold and its
        // inode reference.
        (void)MdRemove(zrp, static_cast<zrnode_t *>(f_osdir), name);
        nodelocked = false;
        lookedup = false;
        if ((err = zrAcqWriteLock(&f_zrdp->zr_rwlock, 0)) != ZR_OK)
            goto out;
        dirlocked = true;
    }
    if ((err = _zrAccess(f_zrdp, ZR_ACC_WRITE | ZR_ACC_EXEC, f_credp, 0)) != ZR_OK)
        goto out;
    err = ZrFileDelete(f_zrdp, zrp, name, f_credp, zrp->zr_attr.filetype, 0, nullptr);
    dirlocked = false;
    if (err == ZR_OK && rmdir) {
        // The removed directory's read positions are of no further use.
        ZrError_t derr;
        (void)mi_dirgetslot(f_zrdp->zr_mi, removed, DIR_DUP_REMOVE, &derr);
        ZrNsSetFlags2(zrp, 0, ZR_DIR_DUPS);
    }
out:
    if (nodelocked)
        zrRelLock(&zrp->zr_rwlock);
    if (held)
        ZR_RELE(zrp);
    if (lookedup) {
        ZR_RELE(zrp);
        MdRelOsNode(zrp);
    }
    if (dirlocked)
        zrRelLock(&f_zrdp->zr_rwlock);
    ZrNsNameFree(conv);
    ZRTRACE(sh_vnops_log, 0x2, "ZrShRemove zrdp 0x%p zrp 0x%p name '%s' return error %d", static_cast<void *>(f_zrdp),
            static_cast<void *>(zrp), f_name, err);
    return err;
}

namespace {
// What a rename holds while it runs, given back in one place: the source
// directory comes in write-locked; the source node is held (and the
// platform node too when the rename looked it up itself) and later
// write-locked, as is the target directory; the attribute records and the
// converted names are its own.
struct RenameHold {
    zrnode_t *sdzrp = nullptr;
    zrnode_t *tdzrp = nullptr;
    zrnode_t *szrp = nullptr;
    bool sdlocked = true, sdheld = false, tdlocked = false;
    bool srcheld = false, srclocked = false, srcos = false;
    VopGetattrV4D_t *sdrec = nullptr, *tdrec = nullptr, *nrec = nullptr;
    char *sconv = nullptr, *tconv = nullptr;

    void release()
    {
        if (tdlocked)
            zrRelLock(&tdzrp->zr_rwlock);
        if (sdlocked)
            zrRelLock(&sdzrp->zr_rwlock);
        if (sdheld)
            ZR_RELE(sdzrp);
        if (srclocked)
            zrRelLock(&szrp->zr_rwlock);
        if (srcheld)
            ZR_RELE(szrp);
        if (srcos)
            MdRelOsNode(szrp);
        free_rec(sdrec);
        free_rec(tdrec);
        free_rec(nrec);
        ZrNsNameFree(sconv);
        ZrNsNameFree(tconv);
    }
};

// One rename's inputs and what its phases decide.
struct Rename {
    MountInfo_t *mi = nullptr;
    FsmConnection_t *fc = nullptr;
    zrnode_t *sdzrp = nullptr, *tdzrp = nullptr;
    zrnode_t *szrp_given = nullptr;     // the caller's source node, or null
    zrnode_t *tzrp = nullptr;           // the node the target name leads to, or null
    ZrCred_t *credp = nullptr;
    const char *sname = nullptr, *tname = nullptr;     // as the manager takes them
    bool quota = false, managed = false;
    // The data-management rename event: its class, whether it goes out,
    // and whether that is settled yet.
    uint32_t evstate = 0;
    int32_t cls = 0;
    int send = 0;
    bool decided = false;
    bool v2 = false;               // the manager answers with attribute records
    bool resent = false;
    RenameHold h;
};

// The names, both directories and the caller's rights on them. The source
// directory is held and unlocked from here on.
ZrError_t rename_check_dirs(Rename *f_r, const char *f_sname, const char *f_tname)
{
    ZrError_t err;
    if ((err = ZrNsNameIn(f_r->mi, f_sname, &f_r->sname, &f_r->h.sconv)) != ZR_OK ||
        (err = ZrNsNameIn(f_r->mi, f_tname, &f_r->tname, &f_r->h.tconv)) != ZR_OK)
        return err;
    if (f_r->mi->mi_iso8859 == 0)
        ZrChUTF8Check("ZrShRename", f_r->tname, f_r->mi);
    if (ZrNsDotName(f_r->sname))
        return ZR_EINVAL;
    if ((err = _zrAccess(f_r->sdzrp, ZR_ACC_WRITE | ZR_ACC_EXEC, f_r->credp, 0)) != ZR_OK)
        return err;
    if (f_r->quota && ZrMaybeRefreshZRPQuotas(f_r->sdzrp) != ZR_OK)
        f_r->quota = false;
    ZR_HOLD(f_r->sdzrp);
    f_r->h.sdheld = true;
    zrRelLock(&f_r->sdzrp->zr_rwlock);
    f_r->h.sdlocked = false;
    if (ZrNsDotName(f_r->tname))
        return ZR_EINVAL;
    if ((err = VerifyZrp(f_r->tdzrp, NO_ACCESS, 1, f_r->credp)) != ZR_OK ||
        (err = _zrAccess(f_r->tdzrp, ZR_ACC_WRITE | ZR_ACC_EXEC, f_r->credp, 0)) != ZR_OK)
        return err;
    if (f_r->managed && !f_r->decided) {
        int l = 0;
        f_r->send = dmig_sendrename_check(f_r->tdzrp, f_r->credp, 1, &f_r->cls, l, &f_r->evstate);
        f_r->decided = f_r->send != 0;
        ZRTRACE(sh_vnops_log, 0x4, "ZrShRename class/%d sendev/%d tdlock=%d", f_r->cls, f_r->send, l);
    }
    return ZR_OK;
}

// The source node, held: the caller's, or looked up by name (none when the
// name is gone).
ZrError_t rename_find_source(Rename *f_r)
{
    RenameHold &h = f_r->h;
    if (h.szrp != nullptr) {
        ZR_HOLD(h.szrp);
        h.srcheld = true;
        return ZR_OK;
    }
    ZrError_t err = zrAcqReadLock(&f_r->sdzrp->zr_rwlock, 0);
    if (err != ZR_OK)
        return err;
    err = LookupZrp(f_r->sdzrp, f_r->sname, f_r->credp, 0, nullptr, &h.szrp);
    if (err == ZR_ENOENT) {
        h.szrp = nullptr;
        return ZR_OK;
    }
    if (err != ZR_OK) {
        h.szrp = nullptr;
        ZRTRACE(sh_vnops_log, 0x2, "ZrShRename zrsdp 0x%p refcnt %d srczrp 0x%p refcnt %d error %d",
                static_cast<void *>(f_r->sdzrp), f_r->sdzrp->zr_refcnt, nullptr, 0, err);
        return err;
    }
    h.srcheld = h.srcos = true;
    return ZR_OK;
}

// The last say on the data-management event, from the source node and,
// when still open, from whether the target name exists.
ZrError_t rename_decide_event(Rename *f_r)
{
    zrnode_t *szrp = f_r->h.szrp;
    int l = 0;
    bool reg = szrp != nullptr && szrp->zr_attr.filetype == VOP_FILETYPE_REG;
    if (szrp != nullptr && (reg || f_r->cls == 0))
        f_r->send = dmig_sendrename_check(szrp, f_r->credp, 2, &f_r->cls, l, &f_r->evstate);
    if (f_r->send == 0 && f_r->cls != 0) {
        zrnode_t *tzrp = nullptr;
        ZrError_t err = zrAcqReadLock(&f_r->tdzrp->zr_rwlock, 0);
        if (err != ZR_OK)
            return err;
        err = LookupZrp(f_r->tdzrp, f_r->tname, f_r->credp, 0, nullptr, &tzrp);
        ZRTRACE(sh_vnops_log, 0x2, "ZrShRename zrtp 0x%p refcnt %d srczrp 0x%p refcnt %d error %d",
                static_cast<void *>(tzrp), tzrp != nullptr ? tzrp->zr_refcnt : 0, static_cast<void *>(szrp),
                szrp != nullptr ? szrp->zr_refcnt : 0, err);
        if (err == ZR_OK) {
            f_r->send = 1;
            ZR_RELE(tzrp);
            if (tzrp != f_r->tdzrp)
                MdRelOsNode(tzrp);
        } else if (err != ZR_ENOENT) {
            return err;
        }
    }
    ZRTRACE(sh_vnops_log, 0x4, "ZrShRename2 class/%d send/%d sendev/%d srclock=%d", f_r->cls, f_r->send, f_r->send, l);
    return ZR_OK;
}

// The rename event, when the file system or a directory asks for it.
ZrError_t rename_event(Rename *f_r)
{
    MountInfo_t *mi = f_r->mi;
    zrnode_t *szrp = f_r->h.szrp;
    uint64_t bit = uint64_t{1} << kEventRename;
    bool wanted = ((mi->mi_attr.fs_eventset | f_r->sdzrp->zr_attr.events | f_r->tdzrp->zr_attr.events) & bit) != 0;
    bool kind = szrp == nullptr || szrp->zr_attr.filetype == VOP_FILETYPE_REG ||
                szrp->zr_attr.filetype == VOP_FILETYPE_DIR;
    if (!wanted || !kind)
        return ZR_OK;
    ZrError_t err = ZR_OK;
    ZR_HOLD(f_r->tdzrp);
    ZRTRACE(sh_vnops_log, 0x4, "ZrShRename: zrsdp/0x%p zrtdp/0x%p name1<%s> name2<%s> DM_EVENT_RENAME",
            static_cast<void *>(f_r->sdzrp), static_cast<void *>(f_r->tdzrp), f_r->sname, f_r->tname);
    // The application may work on these nodes while it answers: the
    // platform's mutexes for this rename are let go meanwhile.
    linuxif_inode *held[2] = {nullptr, nullptr};
    if (linuxif_rename_need_target_unlock()) {
        held[0] = f_r->tzrp != nullptr ? f_r->tzrp->zr_ip : nullptr;
        held[1] = f_r->szrp_given != nullptr ? f_r->szrp_given->zr_ip : nullptr;
        if (held[0] != nullptr && held[1] != nullptr && held[1] < held[0]) {
            linuxif_inode *t = held[0];
            held[0] = held[1];
            held[1] = t;
        }
    } else if (f_r->sdzrp == mi->mi_rootzrp) {
        held[0] = f_r->sdzrp->zr_ip;
    } else if (f_r->tdzrp == mi->mi_rootzrp) {
        held[0] = f_r->tdzrp->zr_ip;
    }
    for (linuxif_inode *ip : held)
        if (ip != nullptr)
            linuxif_unlock_i_mutex(ip);
    if (f_r->send)
        err = FsmDmigEventRename(f_r->sdzrp, f_r->sname, f_r->tdzrp, f_r->tname, 0, kEventRename);
    for (linuxif_inode *ip : held)     // the platform's order
        if (ip != nullptr)
            linuxif_lock_i_mutex(ip);
    ZR_RELE(f_r->tdzrp);
    return err;
}

// The target directory and the source node write-locked, the quota
// checked, and the records for the manager's attribute replies.
ZrError_t rename_lock(Rename *f_r)
{
    RenameHold &h = f_r->h;
    ZrError_t err = zrAcqWriteLock(&f_r->tdzrp->zr_rwlock, 0);
    if (err != ZR_OK)
        return err;
    h.tdlocked = true;
    if (h.szrp != nullptr) {
        if ((err = zrAcqWriteLock(&h.szrp->zr_rwlock, 0)) != ZR_OK)
            return err;
        h.srclocked = true;
        f_r->v2 = (f_r->mi->mi_capabilities & kCapAttrReplies) != 0;
    }
    if (f_r->quota && (err = QuotaCheckRename(f_r->sdzrp, f_r->tdzrp, h.szrp, f_r->credp)) != ZR_OK)
        return err;
    ZrNcRemove(f_r->tdzrp, f_r->tname);
    if (f_r->v2) {
        h.sdrec = attr_rec();
        h.nrec = attr_rec();
        if (f_r->sdzrp != f_r->tdzrp)
            h.tdrec = attr_rec();
        if (h.sdrec == nullptr || h.nrec == nullptr || (f_r->sdzrp != f_r->tdzrp && h.tdrec == nullptr))
            return ZR_ENOMEM;
    }
    return ZR_OK;
}

// A resent rename answered "not found" may have been done by its first
// sending: so it was when the target name now leads to the source node.
bool rename_already_done(Rename *f_r)
{
    ZRTRACE(sh_vnops_log, 0x4, "ZrShRename: idempotency check");
    auto *desc = static_cast<FsmDesc_t *>(zrZoneAlloc(sizeof(FsmDesc_t), ALLOC_NORM, rawZone));
    if (desc == nullptr) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrShRename: idempotency check no memory");
        return false;
    }
    linuxif_memset(desc, 0, sizeof *desc);
    ZrCookie_t cookie = 0;
    ZrError_t lerr;
    do {
        lerr = FsmLookup(f_r->fc, f_r->tdzrp->zr_cookie, ZrNsIgnoreCase(f_r->mi), f_r->tname, &cookie, desc, 0);
    } while (ZrNsResend(lerr, false));
    bool done = false;
    if (lerr != ZR_OK) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrShRename: idempotency lookup error %d", lerr);
    } else if (cookie == f_r->h.szrp->zr_cookie) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrShRename: idempotency check cookie matched");
        done = true;
    } else {
        ZRTRACE(sh_vnops_log, 0x4, "ZrShRename: idempotency cookie mismatch wanted 0x%llx got 0x%llx",
                static_cast<unsigned long long>(f_r->h.szrp->zr_cookie), static_cast<unsigned long long>(cookie));
    }
    zrZoneFree(desc, sizeof(FsmDesc_t), rawZone);
    return done;
}

// The request itself, sent again while the manager asks for it.
ZrError_t rename_send(Rename *f_r)
{
    RenameHold &h = f_r->h;
    ZrError_t err;
    for (;;) {
        err = FsmRename(f_r->fc, f_r->sdzrp, f_r->tdzrp, ZrNsIgnoreCase(f_r->mi), f_r->sname, f_r->tname,
                        linuxif_get_fsuid(), linuxif_get_fsgid(), h.sdrec, h.tdrec, h.nrec, f_r->v2 ? 1 : 0);
        if (!ZrNsResend(err, true))
            break;
        f_r->resent = true;
    }
    if (err == ZR_ENOENT && f_r->resent && h.szrp != nullptr && rename_already_done(f_r))
        err = ZR_OK;
    return err;
}

// The source node, the replaced target and both directories after the
// answer, whatever it was; the locks taken for the request are let go.
void rename_update(Rename *f_r, ZrError_t f_err)
{
    RenameHold &h = f_r->h;
    zrnode_t *szrp = h.szrp;
    // The target the rename replaced lost its name, as by a remove.
    if (f_err == ZR_OK && f_r->tzrp != nullptr && f_r->tzrp != szrp)
        forget_create(f_r->tzrp, f_r->tdzrp->zr_cookie, f_r->tname);
    if (h.srclocked) {
        // A new name changes the node, as a new link does.
        if (f_err == ZR_OK)
            changed(szrp);
        if (f_r->v2 && f_err == ZR_OK) {
            int l = 1;
            if (h.nrec->seqno != 0)
                NodeChange(szrp, h.nrec->seqno, 0x8100, h.nrec, 0, &l, 0);
            h.srclocked = l != 0;
            if (szrp->zr_lsn != 0)
                UpdateNameSpace(szrp, f_r->tdzrp->zr_cookie, f_r->tname);
        } else if (f_r->v2) {
            ZrNsSetFlags2(szrp, ZR_ATTRS_STALE, 0);
            _ZrNcPurge(szrp, 0);
        }
        if (h.srclocked)
            zrRelLock(&szrp->zr_rwlock);
        h.srclocked = false;
    }
    // The replaced name took one of its node's links along: the node's
    // count (and times) as cached no longer hold.
    if (f_err == ZR_OK && f_r->tzrp != nullptr && f_r->tzrp != szrp)
        ZrNsSetFlags2(f_r->tzrp, ZR_ATTRS_STALE, 0);
    if (!h.tdlocked)
        ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "targdirlocked");
    dir_after(f_r->tdzrp, f_r->v2, f_err, f_r->sdzrp != f_r->tdzrp ? h.tdrec : h.sdrec, &h.tdlocked);
    if (h.tdlocked) {
        if (f_r->tdzrp == f_r->sdzrp)
            h.sdlocked = true;
        else
            zrRelLock(&f_r->tdzrp->zr_rwlock);
        h.tdlocked = false;
    }
    if (!h.sdlocked && zrAcqWriteLock(&f_r->sdzrp->zr_rwlock, ZR_LOCK_NOINTR) == ZR_OK)
        h.sdlocked = true;
    ZrNcRemove(f_r->sdzrp, f_r->sname);
    if (h.sdlocked && f_r->sdzrp != f_r->tdzrp)
        dir_after(f_r->sdzrp, f_r->v2, f_err, h.sdrec, &h.sdlocked);
}

ZrError_t rename_run(Rename *f_r, const char *f_sname, const char *f_tname)
{
    if (f_r->managed) {
        int l = 1;
        f_r->send = dmig_sendrename_check(f_r->sdzrp, f_r->credp, 4, &f_r->cls, l, &f_r->evstate);
        f_r->decided = f_r->send != 0;
    }
    ZrError_t err = rename_check_dirs(f_r, f_sname, f_tname);
    if (err == ZR_OK)
        err = rename_find_source(f_r);
    if (err == ZR_OK && f_r->managed && !f_r->decided)
        err = rename_decide_event(f_r);
    if (err == ZR_OK && f_r->h.szrp == f_r->tdzrp)
        err = ZR_EINVAL;
    if (err == ZR_OK)
        err = rename_event(f_r);
    if (err == ZR_OK)
        err = rename_lock(f_r);
    if (err != ZR_OK)
        return err;
    err = rename_send(f_r);
    if (err == ZR_ENOENT && !f_r->resent)
        return err;
    rename_update(f_r, err);
    return err;
}
} // namespace

ZrError_t ZrShRename(zrnode_t *f_sdzrp, zrnode_t *f_tdzrp, const char *f_sname, zrnode_t *f_szrp, const char *f_tname,
                     zrnode_t *f_tzrp, ZrCred_t *f_credp)
{
    MountInfo_t *mi = f_sdzrp->zr_mi;
    ZRTRACE(sh_vnops_log, 0x1, "ZrShRename: f_srczrdp 0x%p targzrdp 0x%p srcname '%s' ", static_cast<void *>(f_sdzrp),
            static_cast<void *>(f_tdzrp), f_sname);
    ZrError_t err = VerifyZrp(f_sdzrp, WRITE_ACCESS, 1, f_credp);
    if (err != ZR_OK)
        return err;
    Rename r;
    r.mi = mi;
    r.fc = mi->mi_fsmcon;
    r.sdzrp = r.h.sdzrp = f_sdzrp;
    r.tdzrp = r.h.tdzrp = f_tdzrp;
    r.szrp_given = r.h.szrp = f_szrp;
    r.tzrp = f_tzrp;
    r.credp = f_credp;
    r.sname = f_sname;
    r.tname = f_tname;
    r.quota = (mi->mi_flags & MI_QUOTAS) && !QuotaSuperUser(mi, f_credp) && f_sdzrp != f_tdzrp;
    r.managed = (mi->mi_stat_flags & MI_STAT_DMAPI) != 0;
    err = rename_run(&r, f_sname, f_tname);
    r.h.release();
    zrnode_t *szrp = r.h.szrp;
    ZRTRACE(sh_vnops_log, 0x2,
            "ZrShRename srcname '%s' sdvp 0x%p to targ '%s' targdvp 0x%p srczrp 0x%p refcnt %d return error %d",
            f_sname, static_cast<void *>(f_sdzrp), f_tname, static_cast<void *>(f_tdzrp), static_cast<void *>(szrp),
            szrp != nullptr ? szrp->zr_refcnt : 0, err);
    return err;
}
