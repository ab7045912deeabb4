// Create of files, directories, device nodes, FIFOs and sockets through the
// manager, with the replay test after a failover (an exclusive create that
// finds its own entry), the wait for space through the data-management
// application and the take-over of an open the manager made for the new
// file.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrnames.h"
#include "client/net/fsmrecon.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrpath.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrrw.h"

namespace {
// Passed to ZrPanic and to the type-mismatch trace as the source name, so both report the same
// string.
const char zr_srcfile[] = "client/vfs/shared/sh_create";

constexpr int kExclCreate = 0x20;      // LOOKUP_EXCLCREATE
constexpr int kTruncCreate = 0x40;
constexpr int kClientPermChecked = 0x80;
// In octal this is 02000, the set-group-id bit of a POSIX mode.
constexpr uint32_t kSetGid = 0x400;
constexpr uint64_t kCapDirTimes = 0x1000;
constexpr uint32_t kEventNoSpace = 21;

// The expression text goes through "%s" and not as the format itself, so a percent sign in it
// cannot be taken for a conversion.
void panic_unless(bool f_ok, int f_line, const char *f_expr)
{
    if (!f_ok)
        ZrPanic(1, 0, f_line, zr_srcfile, "%s", f_expr);
}

// Either the mount or the directory itself may have asked for the event; one set bit is enough.
// The bit tested is 1 << 21, that is 0x200000.
bool nospace_wanted(MountInfo_t *f_mi, zrnode_t *f_zrdp)
{
    uint64_t bit = uint64_t{1} << kEventNoSpace;
    return (f_mi->mi_attr.fs_eventset & bit) != 0 || (f_zrdp->zr_attr.events & bit) != 0;
}

// The directory gained an entry (its lock held).
void dir_gained(zrnode_t *f_zrdp, bool f_subdir, const tmspec_t &f_ctime)
{
    // With the capability set, the directory takes the ctime sent with the create and nothing is
    // queued. Without it the client stamps the times itself and must queue the directory as dirty
    // afterwards, once the spinlock is released.
    MountInfo_t *mi = f_zrdp->zr_mi;
    bool dirtimes = (mi->mi_capabilities & kCapDirTimes) != 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrdp->zr_spinlock, &fl);
    if (dirtimes) {
        f_zrdp->zr_attr.mtime = f_ctime;
        f_zrdp->zr_attr.ctime = f_ctime;
    } else {
        (void)UpdateTimestamps(f_zrdp, ZR_AT_MTIME | ZR_AT_CTIME);
    }
    if (f_subdir)
        f_zrdp->zr_attr.nsubdirs++;
    f_zrdp->zr_attr.nchildren++;
    linuxif_spinunlock_irqrestore(&f_zrdp->zr_spinlock, fl);
    zrdir_inval_cache(f_zrdp, 0);
    // A cached "no such name" for the new entry would otherwise hide it from later lookups.
    ZrNcPurgeNegatives(f_zrdp, 1);
    if (!dirtimes)
        QueueDirty(f_zrdp);
}
} // namespace

// Logs an invalid name once while MI_UTF8_WARNED stays set on the mount. The string is checked
// without the spinlock, so two callers may both find a bad name; the second test under the lock
// lets only the one that sets the flag write the message.
void ZrChUTF8Check(const char *f_op, const char *f_name, MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool warned = (f_mi->mi_flags & MI_UTF8_WARNED) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    if (warned || CheckUTF8String(f_name) == conversionOK)
        return;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool mine = !(f_mi->mi_flags & MI_UTF8_WARNED);
    f_mi->mi_flags |= MI_UTF8_WARNED;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    if (mine)
        sLog(4, "%s: invalid UTF-8 name '%s'", f_op, f_name);
}

// Fills f_desc from scratch with the owner, group, mode and times to send for a new entry. Uid and
// gid come from the calling task's filesystem ids, f_credp only answers the group-membership
// question. An unknown f_type gives ZR_EINVAL before f_desc is touched.
ZrError_t ZrCreateAttrs(zrnode_t *f_zrdp, ZrCred_t *f_credp, FsmDesc_t *f_desc, int f_type, uint32_t f_perm,
                        uint32_t f_aflags, uint64_t f_dev, uint64_t f_seckey)
{
    uint32_t uid = linuxif_get_fsuid(), gid = linuxif_get_fsgid();
    ZRTRACE(vnops_log, 0x1,
            "ZrCreateAttrs zrdp 0x%p uid %d gid %d umask 0%o type %d shareaccess 0%o attrs 0x%x security_key 0x%llx",
            static_cast<void *>(f_zrdp), uid, gid, 022, f_type, f_perm, f_aflags,
            static_cast<unsigned long long>(f_seckey));
    // These are the POSIX file-type bits of a mode. Devices, FIFOs and sockets are also marked
    // special, which is what lets f_dev reach the descriptor.
    uint32_t typebits;
    bool special = false;
    switch (f_type) {
    case VOP_FILETYPE_REG: typebits = 0x8000; break;
    case VOP_FILETYPE_DIR: typebits = 0x4000; break;
    case VOP_FILETYPE_BLK: typebits = 0x6000; special = true; break;
    case VOP_FILETYPE_CHR: typebits = 0x2000; special = true; break;
    case VOP_FILETYPE_LNK: typebits = 0xa000; break;
    case VOP_FILETYPE_FIFO: typebits = 0x1000; special = true; break;
    case VOP_FILETYPE_SOCK: typebits = 0xc000; special = true; break;
    default:
        ZRTRACE(vnops_log, 0x1, "ZrCreateAttrs zrdp 0x%p bad filetype %d", static_cast<void *>(f_zrdp), f_type);
        return ZR_EINVAL;
    }
    bool isdir = f_type == VOP_FILETYPE_DIR;
    ZRTRACE(vnops_log, 0x2, "GetModeFromCredUmask: f_umask/0%o f_isdir/%d effmask/0%o return mode/0%o", 022, isdir,
            022, isdir ? 0755 : 0644);
    linuxif_memset(f_desc, 0, sizeof *f_desc);
    VopGetattrV4D_t &a = f_desc->fd_attr;
    a.filetype = static_cast<uint8_t>(f_type);
    a.misc_flags = special ? 1 : 0;
    if (special)
        f_desc->fd_rdev = f_dev;
    // Mode and group are read under one spinlock hold, so the set-group-id bit and the group it
    // applies to belong together.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrdp->zr_spinlock, &fl);
    bool dirsgid = (f_zrdp->zr_attr.mode & kSetGid) != 0;
    uint32_t dirgid = f_zrdp->zr_attr.gid;
    linuxif_spinunlock_irqrestore(&f_zrdp->zr_spinlock, fl);
    a.uid = uid;
    // A set-group-id directory passes its group on. With directory mode 02755 and gid 50, a new
    // file gets gid 50 whatever the caller's group is, and a new subdirectory gets gid 50 and the
    // bit as well.
    a.gid = dirsgid ? dirgid : gid;
    // Only the permission, set-id and sticky bits of f_perm survive; the type comes from f_type.
    // For a regular file with 0644 this gives 0x8000 | 0x1a4 = 0x81a4, octal 0100644.
    a.mode = (f_perm & 07777) | typebits;
    if (isdir && dirsgid)
        a.mode |= kSetGid;
    // A file may keep the set-group-id bit only for a group its creator
    // holds.
    if (!isdir && (a.mode & kSetGid) && uid != 0 && !CredHasGroup(f_credp, a.gid))
        a.mode &= ~kSetGid;
    // Only the low eight bits count. A directory loses bit 0x10, so 0x11 becomes 0x01; anything
    // else keeps its flags, unless they are zero, when they become 0x10.
    uint8_t af = static_cast<uint8_t>(f_aflags);
    a.attr_flags = isdir ? static_cast<uint8_t>(af & ~0x10u) : (af != 0 ? af : 0x10);
    a.user_flags = 0;
    a.nt_sd_key = f_seckey;
    // This ctime is more than a time stamp: create_judge compares it with the one in the manager's
    // answer to recognise an entry made by an earlier send of the same create.
    zrtimespec_t now;
    ZrGetCurTime(&now);
    a.ctime.tv_sec = static_cast<uint32_t>(now.tv_sec);
    a.ctime.tv_nsec = static_cast<uint32_t>(now.tv_nsec);
    a.crttime = static_cast<uint32_t>(now.tv_sec);
    ZRTRACE(vnops_log, 0x2, "ZrCreateAttrs zrdp 0x%p uid %d gid %d mode 0%o attr_flags 0x%x return error/%d",
            static_cast<void *>(f_zrdp), a.uid, a.gid, a.mode, a.attr_flags, 0);
    return ZR_OK;
}

// Decides whether an entry that was already there may be opened by a create, and empties it if
// asked. The caller must hold the node's write lock. The truncate gets f_filelocked by pointer, so
// the caller has to look at it again on return, whatever the result.
ZrError_t ZrCreateExists(zrnode_t *f_zrp, uint32_t f_amode, uint32_t f_fmode, ZrCred_t *f_credp, int f_cflags,
                         int *f_filelocked)
{
    ZRTRACE(sh_vnops_log, 0x1, "ZrCreateExists: zrp/0x%p amode/0%o fmode/0%o createflags/0x%x",
            static_cast<void *>(f_zrp), f_amode, f_fmode, f_cflags);
    panic_unless(*f_filelocked > 0, __LINE__, "*f_filelocked > 0");
    ZrError_t err = ZR_OK;
    uint8_t type = f_zrp->zr_attr.filetype;
    // A directory can never be opened by a create. Exclusive refuses a regular file here; other
    // types go on to the access check.
    if (type == VOP_FILETYPE_DIR || ((f_cflags & kExclCreate) && type == VOP_FILETYPE_REG)) {
        err = ZR_EEXIST;
    } else if ((err = _zrAccess(f_zrp, f_amode, f_credp, 0)) != ZR_OK) {
    } else if ((f_cflags & kTruncCreate) && type == VOP_FILETYPE_REG) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrCreateExists f_zrp 0x%p -> ZrFileTruncate(0)", static_cast<void *>(f_zrp));
        // Bit MI_OPT_SPARSE of the mount options is passed on as truncate flag 1.
        int flags = (f_zrp->zr_mi->mi_mnt_opt & MI_OPT_SPARSE) ? 1 : 0;
        err = ZrFileTruncate(f_zrp, 0, f_credp, flags, f_filelocked);
        ZRTRACE(sh_vnops_log, 0x4, "ZrCreateExists: zrp/0x%p truncate error %d", static_cast<void *>(f_zrp), err);
        // The attributes are flushed only while the lock is still held; if the truncate gave it
        // up, the flush is left out and the truncate's success stands.
        if (err == ZR_OK && *f_filelocked)
            err = FlushAttrs(f_zrp, FSM_PENDOK | FL_ALL);
    }
    ZRTRACE(sh_vnops_log, 0x2, "ZrCreateExists: zrp/0x%p filelocked/%d error/%d", static_cast<void *>(f_zrp),
            *f_filelocked, err);
    return err;
}

namespace {

// One create call: its arguments, the same for every pass.
struct CreateCall {
    // Not held by the pass in general. ZrShCreate keeps a hold on it across the whole call, and
    // the pass takes its own only where it lets the directory lock go.
    zrnode_t *zrdp;
    const char *name;
    ZrCred_t *credp;
    int type;
    uint32_t perm;
    uint32_t aflags;
    int cflags;
    uint64_t dev;
    uint64_t seckey;
    ZrOsNodeCtx_t *ctx;
    // Null means the mode worked out by ZrCreateAttrs is used.
    const uint32_t *forcedmode;
    MountInfo_t *mi;
    FsmConnection_t *fc;
};

// What one pass holds; the end of the pass releases exactly that.
struct CreatePass {
    // Connection generation read before the pass took any lock; a different value later means a
    // failover happened in between.
    uint32_t rgen = 0;
    // Each flag is set right after its lock, hold or state is gained and cleared as soon as it is
    // given up. create_end acts on these flags alone, so a new early return stays correct only if
    // they are kept exact.
    bool chglocked = false, dirlocked = false, dirheld = false, created = false, exists = false, resent = false,
         nodelocked = false, tookopen = false;
    bool rerun = false;            // the node went away in a failover: the whole create again
    // Set by the manager's answer when it opened the file along with the create. That open must
    // end up either on the node (tookopen) or closed by create_end.
    int newbie = 0;
    uint32_t open_rgen = 0;
    uint64_t lsn = 0;
    ZrCookie_t cookie = 0;
    zrnode_t *zrp = nullptr;
    FsmDesc_t *desc = nullptr;
    // Copy of the attributes as sent, needed because the descriptor is overwritten by the answer.
    VopGetattrV4D_t sent = {};
};

// The name and the directory checked, both locks taken, the attributes to
// send made.
ZrError_t create_prepare(const CreateCall &f_c, CreatePass &f_p)
{
    // On failure whatever was taken so far stays in f_p for create_end to release, so the returns
    // here undo nothing themselves.
    zrnode_t *zrdp = f_c.zrdp;
    ZrError_t err;
    // A name of 255 bytes passes, one of 256 is refused.
    if (linuxif_strlen(f_c.name) > 255)
        return ZR_ENAMETOOLONG;
    if (ZrNsDotName(f_c.name))
        return ZR_EINVAL;
    // The connection's change lock comes before the directory lock. nospace_wait takes them again
    // in the same order; reversing it in one place would invite a deadlock.
    if ((err = zrAcqReadLock(&f_c.fc->fc_node_chg_lock, 0)) != ZR_OK)
        return err;
    f_p.chglocked = true;
    if ((err = zrAcqWriteLock(&zrdp->zr_rwlock, 0)) != ZR_OK)
        return err;
    {
        // The call reports through dl whether the directory lock is still held. dirlocked must
        // follow it even on error, or create_end would release a lock that is gone or leave one
        // behind.
        int dl = 1;
        err = CheckZrattrCached(zrdp, f_c.credp, FSM_PENDOK, &dl);
        f_p.dirlocked = dl != 0;
        if (err != ZR_OK)
            return err;
        panic_unless(f_p.dirlocked, __LINE__, "dirlocked");
    }
    if (zrdp->zr_attr.filetype != VOP_FILETYPE_DIR)
        return ZR_ENOTDIR;
    // Only regular files are put to this quota check.
    if (f_c.type == VOP_FILETYPE_REG && (err = QuotaCheckNewFile(zrdp, f_c.credp)) != ZR_OK)
        return err;
    f_p.desc = static_cast<FsmDesc_t *>(zrZoneAlloc(sizeof(FsmDesc_t), ALLOC_NORM, rawZone));
    if (f_p.desc == nullptr)
        return ZR_ENOMEM;
    if ((err = ZrCreateAttrs(zrdp, f_c.credp, f_p.desc, f_c.type, f_c.perm, f_c.aflags, f_c.dev, f_c.seckey)) != ZR_OK)
        return err;
    // Replaces the whole mode, type bits and set-group-id result included, so the caller must
    // supply a complete one.
    if (f_c.forcedmode != nullptr)
        f_p.desc->fd_attr.mode = *f_c.forcedmode;
    // Taken after the forced mode is in place, so that every resend carries it too.
    f_p.sent = f_p.desc->fd_attr;
    return ZR_OK;
}

// Out of space with the data-management application asking to hear of it:
// both locks let go while it makes room. True when the create is to be sent
// again, else *f_err is the create's result.
bool nospace_wait(const CreateCall &f_c, CreatePass &f_p, ZrError_t *f_err)
{
    zrnode_t *zrdp = f_c.zrdp;
    FsmConnection_t *fc = f_c.fc;
    ZRTRACE(vnops_log, 0x4, "ZrCreate: zrp/0x%p DM_EVENT_NOSPACE", static_cast<void *>(zrdp));
    // With both locks let go nothing else in the pass keeps the directory alive, so a hold bridges
    // the gap until its lock is taken again.
    ZR_HOLD(zrdp);
    zrRelLock(&zrdp->zr_rwlock);
    f_p.dirlocked = false;
    zrRelLock(&fc->fc_node_chg_lock);
    f_p.chglocked = false;
    // The result is kept until both locks are back, because a resend needs them. A failure to
    // relock takes precedence over it.
    ZrError_t ev = FsmDmigEventNoSpace(zrdp, kEventNoSpace);
    ZrError_t e = zrAcqReadLock(&fc->fc_node_chg_lock, 0);
    if (e != ZR_OK) {
        ZRTRACE(vnops_log, 0x4, "ZrCreate: zrp/0x%p nd_chg_lck_rdlock FAILED! error/%d", static_cast<void *>(zrdp), e);
        ZR_RELE(zrdp);
        *f_err = e;
        return false;
    }
    f_p.chglocked = true;
    e = zrAcqWriteLock(&zrdp->zr_rwlock, ZR_LOCK_NOINTR);
    ZR_RELE(zrdp);
    if (e != ZR_OK) {
        ZRTRACE(vnops_log, 0x4, "ZrCreate: zrp/0x%p RELOCK FAILED! error/%d", static_cast<void *>(zrdp), e);
        *f_err = e;
        return false;
    }
    f_p.dirlocked = true;
    // ZR_EAGAIN from the event also means try the create again. Any other error takes the place of
    // ZR_ENOSPC as the create's result.
    if (ev == ZR_OK || ev == ZR_EAGAIN)
        return true;
    *f_err = ev;
    return false;
}

// The create sent to the manager, again after a failover and after room
// was made.
ZrError_t create_send(const CreateCall &f_c, CreatePass &f_p)
{
    for (;;) {
        // The previous answer may have overwritten the attributes. Without this, a resend could
        // carry another ctime and the replay test would compare the wrong values.
        f_p.desc->fd_attr = f_p.sent;
        ZrError_t err =
            FsmCreateWithZrp(f_c.zrdp, ZrNsIgnoreCase(f_c.mi), (f_c.cflags & kClientPermChecked) ? 1 : 0, f_c.name,
                             &f_p.cookie, f_p.desc, 0, &f_p.newbie, &f_p.open_rgen, &f_p.lsn, nullptr, 0);
        // The earlier send may or may not have made the entry, so the pass remembers that it was
        // repeated. A resend after room was made does not set the flag, since ZR_ENOSPC was a
        // definite answer.
        if (err == ZR_EAGAIN) {
            f_p.resent = true;
            continue;
        }
        if (err == ZR_ENOSPC && nospace_wanted(f_c.mi, f_c.zrdp) && nospace_wait(f_c, f_p, &err))
            continue;
        return err;
    }
}

// The manager's answer read: an entry already there may be this create's
// own (sent again after a failover) or an existing file to open.
ZrError_t create_judge(const CreateCall &f_c, CreatePass &f_p, ZrError_t f_err)
{
    // This returns before created is set, so create_end makes no attempt to remove the name.
    if (f_err == ZR_EINTR) {
        // Whether the manager made the entry is unknown, and a remove by
        // name could take an entry that is not this create's: the
        // directory is read again from the manager instead.
        ZrNsSetFlags2(f_c.zrdp, ZR_ATTRS_STALE, 0);
        zrdir_inval_cache(f_c.zrdp, 0);
        return f_err;
    }
    if (f_err == ZR_EEXIST) {
        // The answer's attributes describe the entry that was found. If 1000/500 was sent and
        // 1000/500 comes back after a resend, the entry is this create's own; 1000/501 belongs to
        // someone else. Without a resend, equal times prove nothing and the entry counts as
        // foreign.
        const tmspec_t &got = f_p.desc->fd_attr.ctime;
        ZRTRACE(vnops_log, 0x4,
                "ZrCreate idempotency check excl create retried %d (flags & LOOKUP_EXCLCREATE) %d curtime %u/%u "
                "srvrtime %u/%u",
                f_p.resent, (f_c.cflags & kExclCreate) != 0, f_p.sent.ctime.tv_sec, f_p.sent.ctime.tv_nsec, got.tv_sec,
                got.tv_nsec);
        if (f_p.resent && (f_c.cflags & kExclCreate) && got.tv_sec == f_p.sent.ctime.tv_sec &&
            got.tv_nsec == f_p.sent.ctime.tv_nsec) {
            ZRTRACE(vnops_log, 0x4, "ZrCreate exclusive create idempotency check converts VOP_EXIST to VOP_SUCCESS");
            f_err = ZR_OK;
        } else if ((f_c.cflags & kExclCreate) || f_c.type == VOP_FILETYPE_DIR) {
            return f_err;
        } else {
            // The error is cleared so that the pass goes on to fetch the node; create_end turns
            // the result back into ZR_EEXIST.
            f_p.exists = true;
            f_err = ZR_OK;
        }
    }
    if (f_err != ZR_OK)
        return f_err;
    // A create answer without a file type describes no node.
    if (f_p.desc->fd_attr.filetype == 0) {
        // create_take_node will not run after this error, so created has to be set here for
        // create_end to remove the entry.
        f_p.created = !f_p.exists;
        return ZR_EGENERIC;
    }
    return ZR_OK;
}

// The directory counts the entry; the node is found or made, checked
// against the answer and entered in the name cache.
ZrError_t create_take_node(const CreateCall &f_c, CreatePass &f_p)
{
    zrnode_t *zrdp = f_c.zrdp;
    FsmDesc_t *desc = f_p.desc;
    f_p.created = !f_p.exists;
    dir_gained(zrdp, f_p.created && f_c.type == VOP_FILETYPE_DIR, f_p.sent.ctime);
    if (!f_p.created) {
        // dir_gained counted an entry that was already there.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrdp->zr_spinlock, &fl);
        zrdp->zr_attr.nchildren--;
        linuxif_spinunlock_irqrestore(&zrdp->zr_spinlock, fl);
    }
    // The directory lock is given up before the node is looked up and locked, while ZrNcEnter
    // still needs the directory; the hold covers that stretch.
    ZR_HOLD(zrdp);
    f_p.dirheld = true;
    zrRelLock(&zrdp->zr_rwlock);
    f_p.dirlocked = false;
    ZrError_t err;
    {
        // Asks for the node write-locked. nodelocked is set only after success, so a failed lookup
        // leaves no lock to release.
        uint32_t lm = WRITE_ACCESS;
        err = GetZrnodeLsn(f_c.mi, f_p.cookie, desc->fd_attr.gen, zrdp->zr_cookie, desc->fd_attr.filetype,
                           desc->fd_attr.affinity, &f_p.zrp, &lm, 0, f_c.ctx, f_c.name, f_p.lsn);
    }
    // Held from before the send until the node has been looked up, apart from a wait for space.
    zrRelLock(&f_c.fc->fc_node_chg_lock);
    f_p.chglocked = false;
    // ZR_EEXIST tells the callers that an existing entry was found and opened. Coming from the
    // lookup it would be mistaken for that, with no node behind it.
    panic_unless(err != ZR_EEXIST, __LINE__, "error != VOP_EXIST");
    if (err != ZR_OK) {
        f_p.zrp = nullptr;
        return err;
    }
    zrnode_t *zrp = f_p.zrp;
    f_p.nodelocked = true;
    // The manager's type wins over the requested one. If a regular file was asked for and the
    // answer describes a FIFO, the result becomes ZR_EEXIST, so the caller does not take the node
    // for a fresh file.
    if (desc->fd_attr.filetype != f_c.type) {
        ZRTRACE(vnops_log, 0x4, "ZrCreate %s:%d - f_filetype %d attr 0x%p attr->filetype %d", zr_srcfile, __LINE__,
                f_c.type, static_cast<void *>(&desc->fd_attr), desc->fd_attr.filetype);
        f_p.exists = true;
    }
    {
        // As with the directory, the check may give up the lock and says so through fl.
        int fl = 1;
        err = ValidateFsmDesc(zrp, desc, f_c.credp, 0, &fl);
        f_p.nodelocked = fl != 0;
    }
    if (err != ZR_OK) {
        ZrSetLockOverride(&zrp->zr_rwlock);
        MdRelOsNode(zrp);
        ZrClearLockOverride(&zrp->zr_rwlock);
        // With generation 7 at the start of the pass and 8 now, a missing node is put down to the
        // failover and the whole create runs again. With the generation unchanged, ZR_ENOENT is
        // the final result.
        if (err == ZR_ENOENT && ZrConnRgen(f_c.fc) != f_p.rgen)
            f_p.rerun = true;
    } else if ((err = ZrNcEnter(zrdp, zrp, f_c.name, f_c.ctx, 0, nullptr)) != ZR_OK) {
        ZrSetLockOverride(&zrp->zr_rwlock);
        MdRelOsNode(zrp);
        ZrClearLockOverride(&zrp->zr_rwlock);
    }
    ZR_RELE(zrdp);
    f_p.dirheld = false;
    return err;
}

// The new node handed out with the open the manager made for it.
void create_hand_out(const CreateCall &f_c, CreatePass &f_p, zrnode_t **f_zrpp)
{
    zrnode_t *zrp = f_p.zrp;
    // Runs with the node write-locked. The hold taken here outlives that lock, which create_end
    // releases, so ZrCreate's caller gets a node that is held but not locked and must drop the
    // hold.
    panic_unless(f_p.nodelocked, __LINE__, "filelocked");
    *f_zrpp = zrp;
    ZR_HOLD(zrp);
    bool moved = ZrConnRgen(f_c.fc) != f_p.rgen;
    // The manager's open is recorded on the node together with the generation it was made in. If
    // the connection has moved on since, the attributes are marked stale as well.
    if (f_p.newbie) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        zrp->zr_flags2 |= ZR_FSM_OPEN | ZR_WRITE_OPEN | ZR_OPEN_USED;
        zrp->zr_open_rgen = f_p.open_rgen;
        if (moved)
            zrp->zr_flags2 |= ZR_ATTRS_STALE;
        ZRTRACE(vnops_log, 0x4, "ZrCreate: NEWBIE cookie 0x%llx zrp 0x%p opencnt %d marked stale %d",
                static_cast<unsigned long long>(f_p.cookie), static_cast<void *>(zrp), zrp->zr_opencnt, moved);
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
        QueueDirty(zrp);
        // From here the node owns the open, and create_end must not close it.
        f_p.tookopen = true;
    }
    // After a failover, a node with a nonzero zr_lsn is offered to TryFsmRecreate, whose result
    // does not change the create's. It is queued as dirty unless the open above has already done
    // so.
    if (zrp->zr_lsn != 0) {
        if (moved)
            (void)TryFsmRecreate(zrp, 0);
        if (!f_p.newbie)
            QueueDirty(zrp);
    }
}

// The end of a pass: the node handed out, or the entry this pass made
// removed again; then everything the pass still holds let go.
ZrError_t create_end(const CreateCall &f_c, CreatePass &f_p, ZrError_t f_err, zrnode_t **f_zrpp)
{
    // Runs at the end of every pass, even when create_prepare failed at its first check. The
    // change lock goes first, before the node is handed out or the manager is called again.
    FsmConnection_t *fc = f_c.fc;
    if (f_p.chglocked)
        zrRelLock(&fc->fc_node_chg_lock);
    if (f_err == ZR_OK) {
        create_hand_out(f_c, f_p, f_zrpp);
        if (f_p.exists)
            f_err = ZR_EEXIST;
    } else if (f_p.created) {
        // The outcome is only traced; the caller gets the error that made the pass fail.
        ZrError_t e =
            FsmRemove(fc, f_c.zrdp->zr_cookie, ZrNsIgnoreCase(f_c.mi), f_c.name, static_cast<uint8_t>(f_c.type),
                      linuxif_get_fsuid(), linuxif_get_fsgid(), nullptr, nullptr, 0, 0, nullptr, 0);
        ZRTRACE(vnops_log, 0x4, "ZrCreate: removed the new entry '%s' again, error %d", f_c.name, e);
    }
    // No node took the open, so it is closed by cookie with no node given, and repeated for as
    // long as the manager answers ZR_EAGAIN.
    if (f_p.newbie && !f_p.tookopen) {
        ZrError_t e;
        do {
            e = FsmClose(fc, nullptr, f_p.cookie, 1, FSM_PENDOK);
        } while (e == ZR_EAGAIN);
    }
    if (f_p.desc != nullptr)
        zrZoneFree(f_p.desc, sizeof(FsmDesc_t), rawZone);
    if (f_p.dirlocked)
        zrRelLock(&f_c.zrdp->zr_rwlock);
    if (f_p.dirheld)
        ZR_RELE(f_c.zrdp);
    // A node handed out stays valid past this point through the hold from create_hand_out.
    if (f_p.nodelocked && f_p.zrp != nullptr)
        zrRelLock(&f_p.zrp->zr_rwlock);
    if (f_err != ZR_OK && f_err != ZR_EEXIST)
        *f_zrpp = nullptr;
    return f_err;
}

// Each step runs only if the one before succeeded, except that create_judge sees every result of
// create_send. create_end runs in all cases.
ZrError_t create_pass(const CreateCall &f_c, CreatePass &f_p, zrnode_t **f_zrpp)
{
    ZrError_t err = create_prepare(f_c, f_p);
    if (err == ZR_OK)
        err = create_judge(f_c, f_p, create_send(f_c, f_p));
    if (err == ZR_OK)
        err = create_take_node(f_c, f_p);
    return create_end(f_c, f_p, err, f_zrpp);
}

} // namespace

// Creates the entry and returns its node held and unlocked. ZR_OK means a new entry. ZR_EEXIST may
// come with the node of an existing one, which the caller then has to release; with any other
// error *f_zrpp is null.
ZrError_t ZrCreate(zrnode_t *f_zrdp, zrnode_t **f_zrpp, const char *f_name, ZrCred_t *f_credp, int f_type,
                   uint32_t f_perm, uint32_t f_aflags, int f_cflags, uint64_t f_dev, uint64_t f_seckey,
                   ZrOsNodeCtx_t *f_ctx, const uint32_t *f_forcedmode)
{
    MountInfo_t *mi = f_zrdp->zr_mi;
    const CreateCall c = {f_zrdp, f_name,   f_credp, f_type,       f_perm, f_aflags,     f_cflags,
                          f_dev,  f_seckey, f_ctx,   f_forcedmode, mi,     mi->mi_fsmcon};
    kelstat_timer_t timer;
    kelstat_rec_time(&timer);
    *f_zrpp = nullptr;
    ZrError_t err;
    bool rerun = false;
    do {
        ZRTRACE(vnops_log, 0x1,
                "ZrCreate%s zrdp 0x%p name '%s' type %d shareaccess 0%o attrs 0x%x desiredaccess 0%o flags 0x%x rdev "
                "0x%llx security_key 0x%llx",
                rerun ? " (retry)" : "", static_cast<void *>(f_zrdp), f_name, f_type, f_perm, f_aflags, 0, f_cflags,
                static_cast<unsigned long long>(f_dev), static_cast<unsigned long long>(f_seckey));
        // A fresh pass for each round, so no lock flag, open or resent mark carries over. The
        // generation is read before anything else, so a failover at any later point of the pass
        // shows up as a difference.
        CreatePass p;
        p.rgen = ZrConnRgen(c.fc);
        err = create_pass(c, p, f_zrpp);
        rerun = p.rerun;
    } while (rerun);
    ZrNsStatEnd(mi, KELSTAT_VNOPS_CREATE, &timer);
    ZRTRACE(vnops_log, 0x2, "ZrCreate: zrdp 0x%p zrp 0x%p zrp->zr_refcnt/%d return error/%d",
            static_cast<void *>(f_zrdp), static_cast<void *>(*f_zrpp), *f_zrpp != nullptr ? (*f_zrpp)->zr_refcnt : 0,
            err);
    return err;
}

// Checks the name and the directory, creates the entry and opens an existing one if the flags
// allow. On success the caller gets the node and must consult *f_filelocked for whether its write
// lock is held. On failure *f_filelocked is 0 and *f_zrpp is left untouched.
ZrError_t ZrShCreateWithSecurityKey(zrnode_t *f_zrdp, const char *f_name, int f_cflags, uint32_t f_amode,
                                    uint32_t f_fmode, int f_type, uint64_t f_dev, uint64_t f_seckey, ZrCred_t *f_credp,
                                    ZrOsNodeCtx_t *f_ctx, zrnode_t **f_zrpp, int *f_filelocked)
{
    MountInfo_t *mi = f_zrdp->zr_mi;
    *f_filelocked = 0;
    ZRTRACE(sh_vnops_log, 0x81, "ZrShCreate: f_zrdp 0x%p name <%s> amode 0%o fmode 0%o type %d rdev 0x%llx",
            static_cast<void *>(f_zrdp), f_name, f_amode, f_fmode, f_type, static_cast<unsigned long long>(f_dev));
    ZRTRACE(sh_vnops_log, 0x81, "ZrShCreate: mi event/0x%llx", static_cast<unsigned long long>(mi->mi_attr.fs_eventset));
    const char *name = f_name;
    char *conv = nullptr;
    zrnode_t *zrp = nullptr;
    ZrError_t err = ZrNsNameIn(mi, f_name, &name, &conv);
    if (err != ZR_OK)
        return err;
    if (ZrNsDotName(name)) {
        err = ZR_EINVAL;
        goto out;
    }
    // Success leaves the directory read-locked, so each path from here on has to release that
    // lock.
    if ((err = VerifyZrp(f_zrdp, READ_ACCESS, 1, f_credp)) != ZR_OK)
        goto out;
    if (mi->mi_mnt_opt & MI_OPT_RDONLY) {
        zrRelLock(&f_zrdp->zr_rwlock);
        err = ZR_EROFS;
        goto out;
    }
    // Adding an entry needs write and search permission on the directory. Having tested both here,
    // the call below sets kClientPermChecked to tell the manager so.
    err = _zrAccess(f_zrdp, ZR_ACC_WRITE | ZR_ACC_EXEC, f_credp, 0);
    // ZrCreate takes the directory's write lock itself, so the read lock must go first; the hold
    // keeps the directory alive across the call.
    ZR_HOLD(f_zrdp);
    zrRelLock(&f_zrdp->zr_rwlock);
    if (err != ZR_OK) {
        ZR_RELE(f_zrdp);
        goto out;
    }
    if (mi->mi_iso8859 == 0)
        ZrChUTF8Check("ZrShCreate", name, mi);
    err = ZrCreate(f_zrdp, &zrp, name, f_credp, f_type, f_fmode, 0, f_cflags | kClientPermChecked, f_dev, f_seckey,
                   f_ctx, nullptr);
    // Also covers the ZR_EEXIST results that never reach dir_gained: the name exists, so a cached
    // miss for it is wrong.
    if (err == ZR_OK || err == ZR_EEXIST)
        ZrNcPurgeNegatives(f_zrdp, 1);
    if ((err != ZR_OK && err != ZR_EEXIST) || (err == ZR_EEXIST && (f_cflags & kExclCreate))) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrShCreate: zrdp/0x%p error/%d flags/0x%x", static_cast<void *>(f_zrdp), err,
                f_cflags);
        // Even an exclusive create can come back with a node, when the manager's answer had a
        // different file type. Both the hold and the OS node reference are then given back.
        if (zrp != nullptr) {
            ZR_RELE(zrp);
            MdRelOsNode(zrp);
            zrp = nullptr;
        }
    } else {
        ZrError_t lerr = zrAcqWriteLock(&zrp->zr_rwlock, 0);
        if (lerr != ZR_OK) {
            ZR_RELE(zrp);
            MdRelOsNode(zrp);
            zrp = nullptr;
            err = lerr;
        } else {
            *f_filelocked = 1;
            // The write lock is now held, so the hold that came from ZrCreate is no longer needed.
            ZR_RELE(zrp);
            if (err == ZR_EEXIST) {
                panic_unless((f_cflags & kExclCreate) == 0, __LINE__, "(f_createflags & LOOKUP_EXCLCREATE) == 0");
                panic_unless(f_type != VOP_FILETYPE_DIR, __LINE__, "f_filetype != VOP_FILETYPE_DIR");
                err = ZrCreateExists(zrp, f_amode, f_fmode, f_credp, f_cflags, f_filelocked);
            }
            if (err != ZR_OK) {
                // ZrCreateExists may have lost the lock on its way to the error, so it is released
                // only if still held.
                if (*f_filelocked)
                    zrRelLock(&zrp->zr_rwlock);
                *f_filelocked = 0;
                MdRelOsNode(zrp);
                zrp = nullptr;
            }
        }
    }
    ZR_RELE(f_zrdp);
out:
    ZrNsNameFree(conv);
    if (err == ZR_OK)
        *f_zrpp = zrp;
    ZRTRACE(sh_vnops_log, 0x2, "ZrShCreate: zrdp 0x%p name/<%s> zrp 0x%p refcnt 0x%x filelocked %d return error %d",
            static_cast<void *>(f_zrdp), name, static_cast<void *>(zrp), zrp != nullptr ? zrp->zr_refcnt : 0,
            *f_filelocked, err);
    return err;
}

// Same create with a security key of 0.
ZrError_t ZrShCreate(zrnode_t *f_zrdp, const char *f_name, int f_cflags, uint32_t f_amode, uint32_t f_fmode,
                     int f_type, uint64_t f_dev, ZrCred_t *f_credp, ZrOsNodeCtx_t *f_ctx, zrnode_t **f_zrpp,
                     int *f_filelocked)
{
    return ZrShCreateWithSecurityKey(f_zrdp, f_name, f_cflags, f_amode, f_fmode, f_type, f_dev, 0, f_credp, f_ctx,
                                     f_zrpp, f_filelocked);
}
