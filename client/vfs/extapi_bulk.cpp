// Bulk create and bulk link: many entries of one directory in one manager
// request. The dispatcher holds the directory's inode mutex, the
// connection's node-change lock shared and the directory node exclusive,
// and hands in the whole message with the number of bytes it copied.
#include "client/net/fsmextvops.h"
#include "client/net/fsmvnops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/extapi.h"
#include "client/misclib/zrkpanic.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrdir.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnodechg.h"
#include "client/vfs/zrnsops.h"
#include "client/vfs/zrpath.h"
#include "client/vfs/zrrw.h"
#include "include/bytecodec.h"

// Creates or links many entries of one directory through one manager request. Both entry points
// check the message size and the names, have check_dir approve the directory, send with resends
// through ExtApiRetry, and finish with touch_dir while the directory is still locked. Create also
// completes each entry in prepare before sending, then walks the reply and lets adopt turn its
// records into cached nodes on the mount's bulk list. The caller's f_dirlocked flag is shared
// throughout: it must be set on entry and is cleared as soon as the directory lock is given up.
extern ModuleLogInfo_t extapi_log;

namespace {
const char zr_srcfile[] = "client/vfs/extapi_bulk";

// bc_flags
constexpr uint32_t BULK_NO_OPEN = 0x1, BULK_KEEP_MODE = 0x2, BULK_KEEP_OWNER = 0x4, BULK_KEEP_MTIME = 0x8,
                   BULK_KEEP_CTIME = 0x10, BULK_KEEP_AFFINITY = 0x40, BULK_KEEP_NTSD = 0x80,
                   BULK_KEEP_EVENTS = 0x100, BULK_KEEP_DMATTR = 0x200, BULK_WIN_ATTR = 0x2000;
constexpr uint32_t BC1_DIRECTORY = 0x1, BC1_ALLOCFLAGS = 0x2;
// Top bit of the flags in a create reply: the manager left the file open for this client. The
// remaining bits describe an extent, so adopt masks this one off before using them.
constexpr uint32_t kCreateOpened = 0x80000000u;
constexpr char kHandlePrefix[] = "__ZRFS_Handle.";

// Judged by the current thread's file system uid, not by the credentials handed to the handlers.
bool superuser() { return linuxif_get_fsuid() == 0; }


// Tells whether ZR_ENOSPC is worth taking to the data-management application; without the event
// enabled on the mount, the error goes straight to the caller.
bool nospace_event(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool on = (f_mi->mi_attr.fs_eventset & ZR_DM_EVENT_NOSPACE) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return on;
}


// The directory current, a directory, and writable and searchable by the
// caller.
ZrError_t check_dir(zrnode_t *f_zrdp, ZrCred_t *f_credp, int *f_dirlocked)
{
    // The attributes are brought up to date before filetype is read, and the lock flag goes along
    // by address, so callers must look at it again afterwards instead of assuming the lock is
    // held.
    ZrError_t err = CheckZrattrCached(f_zrdp, f_credp, 512, f_dirlocked);
    if (err != ZR_OK)
        return err;
    if (f_zrdp->zr_attr.filetype != VOP_FILETYPE_DIR)
        return ZR_ENOTDIR;
    return _zrAccess(f_zrdp, ZR_ACC_WRITE | ZR_ACC_EXEC, f_credp, 0);
}

// After the manager changed the directory: its times, its caches and its
// attribute sync.
void touch_dir(zrnode_t *f_zrdp, uint32_t f_newdirs)
{
    linuxif_irqflags_t fl;
    NodeSpin(f_zrdp, &fl);
    f_zrdp->zr_attr.nchildren += f_newdirs;
    f_zrdp->zr_attr.nsubdirs += f_newdirs;
    NodeUnspin(f_zrdp, fl);
    (void)UpdateTimestamps(f_zrdp, ZR_AT_MTIME | ZR_AT_CTIME);
    zrdir_inval_cache(f_zrdp, 0);
    // Names cached as absent may be among those just created or linked; left in place, they would
    // go on answering that the entry does not exist.
    ZrNcPurgeNegatives(f_zrdp, 1);
    QueueDirty(f_zrdp);
}

// Refuses the empty name, "." and "..", any name with a slash, and names of exactly 62 characters
// starting with the handle prefix. A name with that prefix but another length passes.
bool name_ok(const char *f_name, uint32_t f_len)
{
    if (f_len == 0 || (f_len == 1 && f_name[0] == '.') || (f_len == 2 && f_name[0] == '.' && f_name[1] == '.'))
        return false;
    for (uint32_t i = 0; i < f_len; i++)
        if (f_name[i] == '/')
            return false;
    return !(f_len == 62 && linuxif_strncmp(f_name, kHandlePrefix, sizeof kHandlePrefix - 1) == 0);
}

// One entry checked and completed as the manager takes it (steps in order;
// the first refusal ends the request before anything is sent).
ZrError_t prepare(zrnode_t *f_zrdp, ZrCred_t *f_credp, uint32_t f_flags, bool f_restricted, BulkCreate1_t *f_b,
                  uint32_t *f_newdirs, uint32_t *f_crttime)
{
    // Tested before the keep flags clear unused fields further down, so a restricted caller is
    // refused for a nonzero value even where it would have been dropped.
    if (f_restricted && (f_b->bc_size != 0 || f_b->bc_dm_eventset != 0 || f_b->bc_dm_attr_data_len != 0))
        return ZR_EPERM;
    // The scan stops at the end of the array, so a name without a terminator gives len equal to
    // the array size and is refused. The length is kept in bc_reserved, which ExtApiBulkCreate
    // reads again when it drops negative dentries.
    uint32_t len = 0;
    while (len < sizeof f_b->bc_name && f_b->bc_name[len] != '\0')
        len++;
    if (len >= sizeof f_b->bc_name)
        return ZR_ENAMETOOLONG;
    f_b->bc_reserved = len;
    if (!name_ok(f_b->bc_name, len))
        return ZR_EINVAL;
    // Checked whether or not BULK_KEEP_DMATTR is set: an oversized length fails the request even
    // though it would be zeroed below.
    if (f_b->bc_dm_attr_data_len > sizeof f_b->bc_dm_attr_data)
        return ZR_EINVAL;
    int type = VOP_FILETYPE_REG;
    // The directory flag wins: an entry with both flags set is a directory and its allocation
    // flags are not converted.
    if (f_b->bc_flags1 & BC1_DIRECTORY) {
        type = VOP_FILETYPE_DIR;
        (*f_newdirs)++;
    } else if (f_b->bc_flags1 & BC1_ALLOCFLAGS) {
        f_b->bc_allocflags = ExtApiConvertAllocFlags(f_b->bc_allocflags);
    }
    f_b->bc_filetype = static_cast<uint64_t>(type);
    FsmDesc_t desc;
    linuxif_memset(&desc, 0, sizeof desc);
    uint32_t aflags = (f_flags & BULK_WIN_ATTR) ? (f_b->bc_win_attr & 0xFF) : 0;
    // Computes the attributes a normal create in this directory would get. Owner, group, Windows
    // attributes and creation time are taken from the result, the owner and group only when the
    // caller did not ask to keep its own.
    ZrError_t err = ZrCreateAttrs(f_zrdp, f_credp, &desc, type, 0, aflags, 0, 0);
    if (err != ZR_OK)
        return err;
    const VopGetattrV4D_t &a = desc.fd_attr;
    *f_crttime = a.crttime;
    uint32_t typebits = type == VOP_FILETYPE_DIR ? 0x4000 : 0x8000;
    uint32_t mode = (f_flags & BULK_KEEP_MODE) ? ((f_b->bc_mode & 0xFFF) | typebits) : ((a.mode & ~0xFFFu) | typebits);
    // A caller who is not the superuser never makes a set-id file.
    if (!superuser())
        mode &= ~0xC00u;
    // The finished mode must have the owner write bit, 0x80, unless the caller is the superuser
    // and the mount lets the superuser act as such.
    if (!(mode & 0x80) && !(superuser() && ExtApiGlobalSuperuser(f_zrdp->zr_mi)))
        return ZR_EACCES;
    f_b->bc_mode = static_cast<uint16_t>(mode);
    if (!(f_flags & BULK_KEEP_OWNER)) {
        f_b->bc_uid = a.uid;
        f_b->bc_gid = a.gid;
    }
    // The caller's own value is replaced here; it counts only through its low eight bits, passed
    // to ZrCreateAttrs above when BULK_WIN_ATTR is set.
    f_b->bc_win_attr = static_cast<uint16_t>(a.attr_flags);
    zrtimespec_t now;
    // Read once per entry, so modification and change time are equal when neither is kept.
    ZrGetCurTime(&now);
    if (!(f_flags & BULK_KEEP_MTIME)) {
        f_b->bc_mtime_sec = static_cast<uint32_t>(now.tv_sec);
        f_b->bc_mtime_nsec = static_cast<uint32_t>(now.tv_nsec);
    }
    if (!(f_flags & BULK_KEEP_CTIME)) {
        f_b->bc_ctime_sec = static_cast<uint32_t>(now.tv_sec);
        f_b->bc_ctime_nsec = static_cast<uint32_t>(now.tv_nsec);
    }
    if (!(f_flags & BULK_KEEP_AFFINITY))
        f_b->bc_affinity = 0;
    if (!(f_flags & BULK_KEEP_NTSD))
        f_b->bc_ntsd_key = 0;
    if (!(f_flags & BULK_KEEP_EVENTS))
        f_b->bc_dm_eventset = 0;
    if (!(f_flags & BULK_KEEP_DMATTR))
        f_b->bc_dm_attr_data_len = 0;
    return ZR_OK;
}

// One new file of the manager's answer set up in the node cache and put on
// the mount's bulk list, which keeps it and its inode for a while. *f_open
// stays set when the manager's open for this client is still to be closed.
// A node found but not set up gives its inode back.
ZrError_t adopt(zrnode_t *f_zrdp, const BulkCreate1_t &f_b, const VopCreateRD_t &f_e, uint32_t f_crttime,
                uint32_t f_open_rgen, ZrCred_t *f_credp, bool *f_open)
{
    MountInfo_t *mi = f_zrdp->zr_mi;
    FsmDesc_t desc;
    linuxif_memset(&desc, 0, sizeof desc);
    ZrDecodeGetattrV2toV4(&f_e.attr, &desc.fd_attr);
    // The creation time is the one prepare obtained for this entry, set over whatever the
    // conversion of the older attribute format left.
    desc.fd_attr.crttime = f_crttime;
    desc.fd_rdev = f_e.special_rdev;
    uint32_t extflags = f_e.flags & ~kCreateOpened;
    if (extflags != 0) {
        zrExtent_t &x = desc.fd_ext;
        x.e_fsmflags = extflags;
        x.e_partgroup = f_e.partgroup;
        x.e_lblk = f_e.frblock;
        x.e_pbaseblk = f_e.base;
        x.e_pendblk = f_e.end;
        x.e_flags |= EXT_FROM_FSM;
    }
    zrnode_t *z = nullptr;
    uint32_t lm = WRITE_ACCESS;
    ZrError_t err = GetZrnode(mi, f_e.file_cookie, desc.fd_attr.gen, f_zrdp->zr_cookie, desc.fd_attr.filetype,
                              desc.fd_attr.affinity, &z, &lm, 0, nullptr, nullptr);
    // No node was obtained, so there is no inode to give back. *f_open stays as it was and the
    // caller closes the manager's open.
    if (err != ZR_OK)
        return err;
    int locked = 1;
    // bc_filetype was set by prepare, so this compares what was asked for with what the manager
    // answered.
    if (desc.fd_attr.filetype != f_b.bc_filetype)
        err = ZR_EEXIST;        // the name is another kind of object
    if (err == ZR_OK)
        err = ValidateFsmDesc(z, &desc, f_credp, 0, &locked);
    if (err == ZR_OK)
        err = ZrNcEnter(f_zrdp, z, f_b.bc_name, nullptr, 0, nullptr);
    if (err == ZR_OK) {
        // Taken before the node is appended, so the list never holds an entry without its
        // reference. Flags, link and count then change together under mi_batspinlock, with the
        // node's spinlock nested inside it.
        ZR_HOLD(z);     // the bulk list's
        linuxif_irqflags_t bfl;
        linuxif_spinlock_irqsave(&mi->mi_batspinlock, &bfl);
        {
            linuxif_irqflags_t fl;
            NodeSpin(z, &fl);
            z->zr_flags2 |= ZR_BULK_LISTED | ZR_BULK_INODE;
            // The manager's open is handed to the node: the deferred-close flag and the open's
            // generation are recorded, and *f_open is cleared below so that the caller does not
            // close it as well.
            if (*f_open) {
                z->zr_flags2 |= ZR_DEFER_CLOSE | ZR_WRITE_OPEN;
                z->zr_open_rgen = f_open_rgen;
                ZRTRACE(extapi_log, 0x4, "ExtApiBulkCreate: NEWBIE cookie 0x%llx zrp 0x%p opencnt/%d",
                        static_cast<unsigned long long>(f_e.file_cookie), static_cast<void *>(z), z->zr_opencnt);
            }
            NodeUnspin(z, fl);
        }
        AppendNode(&mi->mi_batlist, &z->zr_tmplink);
        mi->mi_batcount++;
        linuxif_spinunlock_irqrestore(&mi->mi_batspinlock, bfl);
        *f_open = false;
    }
    if (locked)
        zrRelLock(&z->zr_rwlock);
    // On success the inode stays with the bulk list, as ZR_BULK_INODE records; on failure nobody
    // else would give it back.
    if (err != ZR_OK)
        MdRelOsNode(z);
    return err;
}

} // namespace

ZrError_t ExtApiBulkCreate(zrnode_t *f_zrdp, BulkCreate_t *f_msg, uint32_t f_copied, BulkCreateResponse_t *f_response,
                           ZrCred_t *f_credp, int *f_dirlocked)
{
    if (!*f_dirlocked)
        ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "*f_dirlocked");
    MountInfo_t *mi = f_zrdp->zr_mi;
    bool root = superuser();
    if (!root && ZrQuotasEnabled(mi)) {
        ZRTRACE(extapi_log, 0x4, "ExtApiBulkCreate ERROR quotas unsupported");
        return ZR_ENOSYS;
    }
    if (!root && (mi->mi_mnt_opt & MI_OPT_PROTECT_ALLOC))
        return ZR_EPERM;
    // For a caller who is not the superuser, 0x100 alone gives a restricted create, whereas 0x104,
    // events plus owner, is refused.
    uint32_t keep = f_msg->bc_flags & (BULK_KEEP_OWNER | BULK_KEEP_EVENTS | BULK_KEEP_DMATTR);
    bool restricted = false;
    if (!root && keep == BULK_KEEP_EVENTS) {
        ZRTRACE(extapi_log, 0x4, "ExtApiBulkCreate non-root invis create");
        restricted = true;
    } else if (!root && keep != 0) {
        ZRTRACE(extapi_log, 0x4, "ExtApiBulkCreate ERROR must be root");
        return ZR_EPERM;
    }
    // Times and descriptor keys of the caller's own choosing are the
    // superuser's to give.
    uint32_t flags = f_msg->bc_flags;
    if (!root && (flags & (BULK_KEEP_MTIME | BULK_KEEP_CTIME | BULK_KEEP_NTSD))) {
        ZRTRACE(extapi_log, 0x4, "ExtApiBulkCreate ERROR times or keys need root");
        return ZR_EPERM;
    }
    int32_t count = f_msg->bc_count;
    if (count > BULKCREATE_MAX_FILES)
        return ZR_E2BIG;
    // An empty request must still be 1280 bytes long. A negative count gets the same size here but
    // is refused by the next test. The upper bound checked above also keeps the crttimes array
    // large enough.
    uint64_t want = count <= 0 ? 1280 : 16 + uint64_t{sizeof(BulkCreate1_t)} * static_cast<uint32_t>(count);
    if (count < 0 || f_msg->bc_msgsize != want || f_copied != want)
        return ZR_EINVAL;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    // Nodes in use and nodes on the bulk list count together: with cs_max 1000, 900 active and 100
    // listed already reach the limit, and the scan is called with 1 instead of 0.
    bool maxed = mi->mi_zrnodecache.cs_activecnt + static_cast<uint32_t>(mi->mi_batcount) >= mi->mi_zrnodecache.cs_max;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    (void)ZrScanBulkList(mi, maxed ? 1 : 0, 0);
    ZrError_t err = check_dir(f_zrdp, f_credp, f_dirlocked);
    if (err != ZR_OK || count == 0)
        return err;
    uint32_t newdirs = 0;
    uint32_t crttimes[BULKCREATE_MAX_FILES];
    // All entries are prepared before anything is sent, so a bad last entry leaves the directory
    // unchanged.
    for (int32_t i = 0; i < count && err == ZR_OK; i++)
        err = prepare(f_zrdp, f_credp, flags, restricted, &f_msg->bc_file[i], &newdirs, &crttimes[i]);
    if (err != ZR_OK)
        return err;
    f_msg->bc_flags = flags;

    int nocase = (mi->mi_mnt_opt & MI_OPT_NOCASE) ? 1 : 0;
    FsmMsgBuf_t *rep = nullptr;
    uint32_t repflags = 0, rgen = 0;
    for (;;) {
        err = ExtApiRetry(1, [&] {
            // A resend would overwrite rep, so the previous reply is freed first. This also covers
            // another round of the outer loop; the last reply is freed at the end of the function.
            if (rep != nullptr)
                cleanup_msgbufs(nullptr, rep, repflags);
            rep = nullptr;
            return FsmBulkCreate(f_zrdp, nocase, f_msg, &rgen, &rep, &repflags);
        });
        if (err != ZR_ENOSPC || !nospace_event(mi))
            break;
        // The data-management application may free space: ask it, then
        // send again with what it answered.
        ZR_HOLD(f_zrdp);
        // The application is asked without the directory lock, and the hold keeps the node alive
        // meanwhile. If the lock cannot be retaken, *f_dirlocked is cleared so that the dispatcher
        // does not release it again.
        zrRelLock(&f_zrdp->zr_rwlock);
        ZrError_t ev = FsmDmigEventNoSpace(f_zrdp, 21);
        ZrError_t lerr = zrAcqWriteLock(&f_zrdp->zr_rwlock, ZR_LOCK_NOINTR);
        ZR_RELE(f_zrdp);
        if (lerr != ZR_OK) {
            *f_dirlocked = 0;
            err = lerr;
            break;
        }
        if (ev != ZR_OK) {
            err = ev;
            break;
        }
    }
    if (err == ZR_OK) {
        touch_dir(f_zrdp, newdirs);
        if (f_zrdp->zr_ip != nullptr)
            for (int32_t i = 0; i < count; i++)
                (void)linuxif_d_invalidate_neg_dentry(f_zrdp->zr_ip, f_msg->bc_file[i].bc_name,
                                                      static_cast<int>(f_msg->bc_file[i].bc_reserved));
        bool setup = !(flags & BULK_NO_OPEN);
        // adopt still uses the directory after its lock is gone, so a reference must be taken
        // before the release.
        if (setup)
            ZR_HOLD(f_zrdp);
        zrRelLock(&f_zrdp->zr_rwlock);
        *f_dirlocked = 0;
        // Every entry is gone through: a file whose set-up fails exists at
        // the manager all the same, and the first error is answered.
        ZrByteReader r(rep->mb_msgaddr, rep->mb_msglen);
        for (int32_t i = 0; i < count; i++) {
            VopCreateRD_t e;
            linuxif_memset(&e, 0, sizeof e);
            // Each record is found from its index, not from where the last decode stopped: entry 2
            // starts two record sizes after the message header.
            r.seek(ZRFSMSG_HDR_SIZE + static_cast<uint32_t>(i) * VOP_BULKCREATE_RD_PER_FILE);
            if (ZrDecodeFields(VopCreateV2RDFields, e, r) != 0) {
                err = err != ZR_OK ? err : ZR_EGENERIC;
                break;
            }
            bool open = (e.flags & kCreateOpened) != 0;
            // An entry without a cookie or a file type describes no node.
            ZrError_t one = ZR_OK;
            if (e.file_cookie == 0 || e.attr.filetype == 0) {
                one = ZR_EGENERIC;
            } else {
                // Filled in before the set-up, so the caller learns the cookie and generation of a
                // file that exists at the manager even when adopt then fails.
                if (f_response != nullptr) {
                    f_response->bc_cookies[i].bc_inum = e.file_cookie;
                    f_response->bc_cookies[i].bc_igen = e.attr.gen;
                }
                if (setup)
                    one = adopt(f_zrdp, f_msg->bc_file[i], e, crttimes[i], rgen, f_credp, &open);
            }
            // Still set when BULK_NO_OPEN skipped adopt or adopt failed; the open is then closed
            // at once, since no node carries it.
            if (open && e.file_cookie != 0)
                (void)FsmClose(mi->mi_fsmcon, nullptr, e.file_cookie, 1, 0x400);
            if (err == ZR_OK)
                err = one;
        }
        if (setup)
            ZR_RELE(f_zrdp);
        ZRTRACE(extapi_log, 0x2, "ExtApiBulkCreate dir 0x%p count %d no_open %d error %d",
                static_cast<void *>(f_zrdp), count, setup ? 0 : 1, err);
    }
    if (rep != nullptr)
        cleanup_msgbufs(nullptr, rep, repflags);
    return err;
}

ZrError_t ExtApiBulkLink(zrnode_t *f_zrdp, BulkLink_t *f_msg, uint32_t f_copied, ZrCred_t *f_credp, int *f_dirlocked)
{
    if (!*f_dirlocked)
        ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "*f_dirlocked");
    uint32_t count = f_msg->bl_entry_count;
    if (count == 0)
        return ZR_OK;
    // Computed in 64 bits, so a huge count cannot wrap round to a small size that would match the
    // message.
    uint64_t want = 16 + uint64_t{sizeof(BulkLinkEntry_t)} * count;
    if (f_msg->bl_msgsize != want || f_copied != want) {
        ZRTRACE(extapi_log, 0x4, "ExtApiBulkLink bad msgsize %d should be %d.", f_msg->bl_msgsize,
                static_cast<int>(want > 0x7fffffff ? 0x7fffffff : want));
        return ZR_EINVAL;
    }
    for (uint32_t i = 0; i < count; i++) {
        const BulkLinkEntry_t &e = f_msg->bl_entry[i];
        // The order matters: the length is known to lie inside the array before it is used as an
        // index to check the terminator.
        if (e.ble_name_len == 0 || e.ble_name_len >= sizeof e.ble_name || e.ble_name[e.ble_name_len] != '\0' ||
            !name_ok(e.ble_name, e.ble_name_len))
            return ZR_EINVAL;
    }
    ZrError_t err = check_dir(f_zrdp, f_credp, f_dirlocked);
    if (err != ZR_OK)
        return err;
    VopGetattrV4D_t attrs;
    linuxif_memset(&attrs, 0, sizeof attrs);
    uint32_t uid = linuxif_get_fsuid(), gid = linuxif_get_fsgid();
    err = ExtApiRetry(1, [&] { return FsmBulkLink(f_zrdp, f_msg, uid, gid, &attrs); });
    // On failure the returned attributes are not used; the cached ones are marked stale instead.
    if (err != ZR_OK) {
        linuxif_irqflags_t fl;
        NodeSpin(f_zrdp, &fl);
        f_zrdp->zr_flags2 |= ZR_ATTRS_STALE;
        NodeUnspin(f_zrdp, fl);
    } else if (attrs.seqno != 0) {
        NodeChange(f_zrdp, attrs.seqno, 0x108, &attrs, 0, f_dirlocked, 0);
    }
    // NodeChange received the lock flag by address, so it is tested again before touch_dir changes
    // the directory.
    if (err == ZR_OK && *f_dirlocked)
        touch_dir(f_zrdp, 0);
    return err;
}
