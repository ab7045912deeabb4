// Symbolic links: made by the manager, read from it once, after which the
// node keeps the target (the first filler of the cache wins). The cache
// also lets a link the manager lost in a failover be made again.
#include "client/misclib/zrnames.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrpath.h"

namespace {
// Creates links, hands their text to readers and keeps the per-node target cache. ZrShSymlinkLsn
// does the creation and ZrShSymlink is the same call for callers that want no results back.
// ZrShReadlink answers from the cache when it is filled, else fetches through read_target and
// offers its buffer to ZrSymlinkCacheFill. ZrReadSymlink goes straight to the manager and neither
// reads nor fills the cache. Cached text is in the manager's encoding and its length leaves out
// the terminator, whereas the length from read_target counts it.
const char zr_srcfile[] = "client/vfs/shared/sh_symlink";

constexpr int kNameMax = ZR_SYMLINK_NAME_BUFLEN - 1;   // 255
constexpr int kTargetMax = ZR_SYMLINK_TGT_BUFLEN - 1;  // 351

// Names come from nameMaxZone and targets from noZone, so a buffer must go back through the free
// function of its own kind, which passes the matching size and zone.
char *alloc_name(void) { return static_cast<char *>(zrZoneAlloc(ZR_SYMLINK_NAME_BUFLEN, ALLOC_NORM, nameMaxZone)); }
void free_name(char *f_buf)
{
    if (f_buf != nullptr)
        zrZoneFree(f_buf, ZR_SYMLINK_NAME_BUFLEN, nameMaxZone);
}
char *alloc_target(void) { return static_cast<char *>(zrZoneAlloc(ZR_SYMLINK_TGT_BUFLEN, ALLOC_NORM, noZone)); }
void free_target(char *f_buf)
{
    if (f_buf != nullptr)
        zrZoneFree(f_buf, ZR_SYMLINK_TGT_BUFLEN, noZone);
}

// A link's target from the manager into a 352-byte buffer; its length with
// the terminator in *f_len.
ZrError_t read_target(zrnode_t *f_zrp, char *f_buf, int *f_len)
{
    FsmConnection_t *fc = f_zrp->zr_mi->mi_fsmcon;
    ZrError_t err;
    // The request is repeated for as long as ZrNsResend asks for it. Reading changes nothing at
    // the manager, so unlike the creation below a repeat needs no special handling.
    do {
        err = FsmReadLink(fc, f_zrp->zr_cookie, f_len, f_buf);
    } while (ZrNsResend(err, false));
    return err;
}
} // namespace

// Offers a target buffer to the node. A return of 1 means the node now owns f_buf and the caller
// must not free it; 0 means another filler came first and the buffer is still the caller's.
int ZrSymlinkCacheFill(zrnode_t *f_zrp, char *f_buf, int f_buflen, int f_len)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    // The test and the three stores share one hold of the spinlock, so two fillers cannot both win
    // and a reader under the lock sees pointer and lengths that belong together.
    bool take = f_zrp->zr_symlink_target == nullptr;
    if (take) {
        f_zrp->zr_symlink_target = f_buf;
        f_zrp->zr_symlink_tgt_buflen = f_buflen;
        f_zrp->zr_symlink_tgt_len = f_len;
    }
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return take ? 1 : 0;
}

ZrError_t ZrShSymlinkLsn(zrnode_t *f_zrdp, const char *f_name, const char *f_target, ZrCred_t *f_credp,
                         char **f_namecopy, char **f_tgtcopy, uint64_t *f_lsn, uint64_t *f_cookie)
{
    MountInfo_t *mi = f_zrdp->zr_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    ZRTRACE(sh_vnops_log, 0x1, "ZrShSymlinkLsn: zrdp/0x%p lname <%s> to <%s> ", static_cast<void *>(f_zrdp), f_name,
            f_target);
    // Cleared before the first possible return, so a caller sees null copies on every failure.
    if (f_namecopy != nullptr)
        *f_namecopy = nullptr;
    if (f_tgtcopy != nullptr)
        *f_tgtcopy = nullptr;
    ZrError_t err = VerifyZrp(f_zrdp, WRITE_ACCESS, 1, f_credp);
    if (err != ZR_OK)
        return err;
    // dirlocked tells the exit path whether the directory lock is still held; resent records that
    // the manager may already have carried out an earlier sending.
    bool dirlocked = true, resent = false;
    char *nbuf = nullptr, *tbuf = nullptr;
    const char *name = f_name, *target = f_target;
    uint64_t lsn = 0;
    int iso = mi->mi_iso8859;
    // Checked before any copy, since the strcpy calls below rely on it: 255 characters and the
    // terminator just fill the 256-byte name buffer.
    if (linuxif_strlen(f_name) > kNameMax || linuxif_strlen(f_target) > kTargetMax) {
        err = ZR_ENAMETOOLONG;
        goto out;
    }
    if ((err = _zrAccess(f_zrdp, ZR_ACC_WRITE | ZR_ACC_EXEC, f_credp, 0)) != ZR_OK)
        goto out;
    if (ZrNsDotName(f_name)) {
        err = ZR_EINVAL;
        goto out;
    }
    // A converting mount needs both buffers even when the caller wants no copies, because the
    // converted strings are what is sent.
    if ((f_namecopy != nullptr || iso != 0) && (nbuf = alloc_name()) == nullptr) {
        err = ZR_ENOMEM;
        goto out;
    }
    if ((f_tgtcopy != nullptr || iso != 0) && (tbuf = alloc_target()) == nullptr) {
        err = ZR_ENOMEM;
        goto out;
    }
    if (iso == 0) {
        if (nbuf != nullptr) {
            linuxif_memset(nbuf, 0, ZR_SYMLINK_NAME_BUFLEN);
            linuxif_strcpy(nbuf, f_name);
        }
        if (tbuf != nullptr) {
            linuxif_memset(tbuf, 0, ZR_SYMLINK_TGT_BUFLEN);
            linuxif_strcpy(tbuf, f_target);
        }
        // A converted string can outgrow its buffer although the length test passed: 200 accented
        // Latin-1 letters take 400 bytes in UTF-8. The converters get the buffer size, and a
        // nonzero result ends the call.
        ZrChUTF8Check("ZrShSymlink", f_name, mi);
    } else if (Zr8859_to_UTF8(f_name, nbuf, iso, ZR_SYMLINK_NAME_BUFLEN) != 0 ||
               Zr8859_to_UTF8(f_target, tbuf, iso, ZR_SYMLINK_TGT_BUFLEN) != 0) {
        err = ZR_ENAMETOOLONG;
        goto out;
    }
    if (nbuf != nullptr)
        name = nbuf;
    if (tbuf != nullptr)
        target = tbuf;
    for (;;) {
        err = FsmSymLink(fc, f_zrdp->zr_cookie, name, target, linuxif_get_fsuid(), linuxif_get_fsgid(),
                         ZrNsIgnoreCase(mi), &lsn, nullptr, 0, f_cookie);
        if (!ZrNsResend(err, false))
            break;
        resent = true;
    }
    // After a resend, EEXIST may only mean that the first sending did its work and its reply was
    // lost. The link is looked up and its target compared; an equal target turns the error into
    // success, anything else leaves EEXIST standing. Without a resend the error is taken at face
    // value.
    if (err == ZR_EEXIST && resent) {
        zrnode_t *found = nullptr;
        ZrError_t lerr = LookupZrp(f_zrdp, name, f_credp, 0, nullptr, &found);
        dirlocked = false;
        if (lerr == ZR_OK) {
            char *cur = alloc_target();
            int len = 0;
            // read_target counts the terminator, hence the + 1: for the target "a/b" len must be
            // 4.
            bool same = cur != nullptr && read_target(found, cur, &len) == ZR_OK &&
                        len == static_cast<int>(linuxif_strlen(target)) + 1 && linuxif_strcmp(cur, target) == 0;
            free_target(cur);
            // Copied out before the hold is dropped, as found may not be used after that.
            ZrCookie_t fcookie = found->zr_cookie;
            ZR_RELE(found);
            if (found != f_zrdp)
                MdRelOsNode(found);
            // The directory lock was given up for the lookup, so success also needs it back;
            // ZrNsDirChanged and the release at out both expect it.
            if (same && VerifyZrp(f_zrdp, WRITE_ACCESS, 1, f_credp) == ZR_OK) {
                dirlocked = true;
                err = ZR_OK;
                if (f_cookie != nullptr)
                    *f_cookie = fcookie;
            }
        }
        ZRTRACE(sh_vnops_log, 0x4, "ZrShSymlinkLsn idempotency result: error = %d", err);
    }
    if (err == ZR_OK)
        ZrNsDirChanged(f_zrdp);
out:
    if (dirlocked)
        zrRelLock(&f_zrdp->zr_rwlock);
    // Ownership passes to the caller on success; nulling the local pointer keeps the frees below
    // from taking the buffer back.
    if (err == ZR_OK && f_namecopy != nullptr) {
        *f_namecopy = nbuf;
        nbuf = nullptr;
    }
    if (err == ZR_OK && f_tgtcopy != nullptr) {
        *f_tgtcopy = tbuf;
        tbuf = nullptr;
    }
    free_name(nbuf);
    free_target(tbuf);
    if (err == ZR_OK && f_lsn != nullptr)
        *f_lsn = lsn;
    ZRTRACE(sh_vnops_log, 0x2, "ZrShSymlinkLsn zrdp 0x%p return lsn 0x%llx error %d link 0x%p targ0x%p",
            static_cast<void *>(f_zrdp), static_cast<unsigned long long>(lsn), err,
            f_namecopy != nullptr ? static_cast<void *>(*f_namecopy) : nullptr,
            f_tgtcopy != nullptr ? static_cast<void *>(*f_tgtcopy) : nullptr);
    return err;
}

ZrError_t ZrShSymlink(zrnode_t *f_zrdp, const char *f_name, const char *f_target, ZrCred_t *f_credp)
{
    return ZrShSymlinkLsn(f_zrdp, f_name, f_target, f_credp, nullptr, nullptr, nullptr, nullptr);
}

ZrError_t ZrShReadlink(zrnode_t *f_zrp, zr_uio_t *f_uiop, ZrCred_t *f_credp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    ZRTRACE(sh_vnops_log, 0x1, "ZrShReadlink zrp 0x%p resid 0x%llx", static_cast<void *>(f_zrp),
            static_cast<unsigned long long>(f_uiop->uio_resid));
    ZrError_t err = VerifyZrp(f_zrp, READ_ACCESS, 1, f_credp);
    if (err != ZR_OK)
        return err;
    char *buf = nullptr, *conv = nullptr;
    const char *text = nullptr;
    int len = 0, cachelen = 0;
    bool cached = false;
    // The file type is looked at only after VerifyZrp has succeeded, and both this and the access
    // check come before the cache, so a filled cache does not get round them.
    if (f_zrp->zr_attr.filetype != VOP_FILETYPE_LNK) {
        err = ZR_EINVAL;
        goto out;
    }
    if ((err = _zrAccess(f_zrp, ZR_ACC_READ | ZR_ACC_EXEC, f_credp, 0)) != ZR_OK)
        goto out;
    {
        // A filled cache never changes while the node lives.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        // The pointer is used after the spinlock is dropped, without a copy. That works only
        // because ZrSymlinkCacheFill refuses to replace a target already set.
        if (f_zrp->zr_symlink_target != nullptr && f_zrp->zr_symlink_tgt_len != 0) {
            text = f_zrp->zr_symlink_target;
            len = f_zrp->zr_symlink_tgt_len;
            cached = true;
        }
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    if (!cached) {
        if ((buf = alloc_target()) == nullptr) {
            err = ZR_ENOMEM;
            goto out;
        }
        linuxif_memset(buf, 0, ZR_SYMLINK_TGT_BUFLEN);
        int got = 0;
        if ((err = read_target(f_zrp, buf, &got)) != ZR_OK)
            goto out;
        // The count includes the terminator, so 1 is an empty target and is refused; "a/b" gives
        // got 4 and len 3.
        if (got < 2) {
            err = ZR_EINVAL;
            goto out;
        }
        len = got - 1;
        text = buf;
    }
    // The cache holds the target as the manager has it, which the link's
    // creation also leaves there (and a replay sends again): a converting
    // mount converts it for every reader.
    cachelen = len;
    if (mi->mi_iso8859 != 0) {
        if ((conv = alloc_target()) == nullptr) {
            err = ZR_ENOMEM;
            goto out;
        }
        linuxif_memset(conv, 0, ZR_SYMLINK_TGT_BUFLEN);
        if (ZrUTF8_to_8859(text, conv, mi->mi_iso8859, ZR_SYMLINK_TGT_BUFLEN) != 0) {
            err = ZR_ENAMETOOLONG;
            goto out;
        }
        // Conversion can shorten the text: an accented letter of two UTF-8 bytes becomes one. The
        // reader gets the new length while cachelen keeps the unconverted one.
        len = static_cast<int>(linuxif_strlen(conv));
        text = conv;
    }
    {
        // A short buffer gets a cut-off target and no error, and no terminator is copied: 4 bytes
        // of room for a 7-byte target yield its first 4 bytes.
        int64_t n = f_uiop->uio_resid < len ? f_uiop->uio_resid : len;
        if (ZrUiomove(const_cast<char *>(text), n, UIO_READ, f_uiop) != ZR_OK) {
            err = ZR_EFAULT;
            goto out;
        }
    }
    if (!cached) {
        // The cache keeps the whole target, however much this caller took.
        if (ZrSymlinkCacheFill(f_zrp, buf, ZR_SYMLINK_TGT_BUFLEN, cachelen))
            buf = nullptr;
    }
out:
    ZRTRACE(sh_vnops_log, 0x2, "ZrShReadlink zrdp 0x%p targname '%s' from cache %d return error 0x%x",
            static_cast<void *>(f_zrp), err == ZR_OK && text != nullptr ? "(target)" : "???", cached, err);
    free_target(buf);
    free_target(conv);
    zrRelLock(&f_zrp->zr_rwlock);
    return err;
}

// f_buf must hold ZR_SYMLINK_TGT_BUFLEN bytes, because no size is passed down. The text arrives
// unconverted, even on a converting mount, and its length is not reported.
ZrError_t ZrReadSymlink(zrnode_t *f_zrp, ZrCred_t *f_credp, char *f_buf)
{
    ZRTRACE(vnops_log, 0x1, "ZrReadSymLink zrp 0x%p", static_cast<void *>(f_zrp));
    ZrError_t err = zrAcqReadLock(&f_zrp->zr_rwlock, 0);
    if (err != ZR_OK)
        return err;
    // CheckZrattrCached gets a pointer to this flag and can clear it, so the lock is released at
    // the end only if it is still set.
    int locked = 1;
    err = CheckZrattrCached(f_zrp, f_credp, FSM_PENDOK, &locked);
    if (err == ZR_OK) {
        if (f_zrp->zr_attr.filetype == VOP_FILETYPE_LNK) {
            int len = 0;
            err = read_target(f_zrp, f_buf, &len);
        } else {
            err = ZR_EINVAL;
        }
    }
    if (locked)
        zrRelLock(&f_zrp->zr_rwlock);
    ZRTRACE(vnops_log, 0x1, "ZrReadSymLink zrp 0x%p return error-0x%x", static_cast<void *>(f_zrp), err);
    return err;
}
