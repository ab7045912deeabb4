// Per-file data-management requests: handles of open files, handle to
// path, file attributes and DM attributes.
#include "client/dmiglib/dmig.h"
#include "client/dmiglib/dmigpriv.h"

#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmvnops.h"
#include "client/linuxif/linuxif_errno.h"
#include "client/misclib/zrkpanic.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_inode.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsupport.h"
#include "include/zrvoprec.h"

// Answers data-management requests on a file: it builds handles, turns handles into paths, reads
// and changes file attributes, and gets, sets or removes DM attributes. The fcntl entries test
// is_root() before anything else, copy a fixed-layout record in from user space, work on the node
// through a NodeUse, and copy a record back where the request has an answer. File attributes are
// changed in the node under its spin lock, marked with dirty flags, and then pushed by FlushAttrs.
// DM attributes go through a per-node cache first and then as messages on the mount's connection.
// The rename check at the end reads one such attribute through the kernel-side getter.
extern ModuleLogInfo_t dmig_log;

namespace {
using namespace dmigpriv;
[[maybe_unused]] const char zr_srcfile[] = "client/dmiglib/dmigfile";

// Status flags of the file system read by the rename check and handle to
// path.
constexpr uint64_t kStatRenameTrack = 0x4;
constexpr uint64_t kStatRenameAny = 0x100;
constexpr uint64_t kStatRootDir = 0x40;
constexpr uint32_t kModeType = 0xF000;

// Stores the cookie big-endian in the record's cookie field, whatever the host's byte order,
// unlike DmPut64, which the host-order records use.
void put_cookie_be(uint8_t *f_rec, uint32_t f_size, uint64_t f_cookie)
{
    ZrByteWriter w(f_rec, f_size);
    w.seek(DM_DA_COOKIE);
    w.be64(f_cookie);
}

// Sends a DM attribute record over the mount's connection. The same buffer is request and reply,
// so after the call f_rec holds whatever came back and the caller must have finished with the
// request's contents. The send runs inside f_use.unlocked, so node state read before the call may
// have changed by the time it returns.
ZrError_t dmattr_request(NodeUse &f_use, zrnode_t *f_zrp, int32_t f_func, uint8_t *f_rec, uint32_t f_size)
{
    FsmConnection_t *fc = f_zrp->zr_mi->mi_fsmcon;
    return f_use.unlocked([&] { return send_dmig_msg(fc, DMIG_REQ_CLASS, f_func, f_rec, f_size, f_rec, f_size, 1); });
}

// The user-space form of the kernel's device number.
uint64_t user_dev(uint32_t f_kdev)
{
    // The kernel form has the minor in the low 20 bits. The user form keeps the minor's low 8 bits
    // in place, puts the major at bit 8 and moves the rest of the minor above it. Major 8, minor
    // 0x123 gives 0x23 | 0x800 | 0x100000 = 0x100823.
    uint64_t major = f_kdev >> 20, minor = f_kdev & 0xFFFFF;
    return (minor & 0xFF) | (major << 8) | ((minor & 0xFFF00) << 12);
}

// A DM attribute name fills its 8-byte field or ends at a NUL.
uint32_t dm_name_len(const uint8_t *f_name)
{
    // The bound is tested before the byte is read, so a name that fills its field without a NUL
    // does not run on into the value behind it.
    uint32_t n = 0;
    while (n < DM_DA_VALUE - DM_DA_NAME && f_name[n] != 0)
        n++;
    return n;
}

// The node's cached DM attribute: 0 (*f_len set), 22 (longer than *f_len),
// 52 (known absent) or 2 (not cached).
ZrError_t dm_cache_get(zrnode_t *f_zrp, const uint8_t *f_name, uint8_t *f_value, uint32_t *f_len)
{
    uint32_t n = dm_name_len(f_name);
    // An empty name is reported as not cached, which makes get_dmattr_locked send the request on
    // instead of answering locally.
    if (n == 0)
        return ZR_ENOENT;
    // With no room the cache answers the length alone.
    int rc = zrfs_xattr_cache_get(f_zrp, reinterpret_cast<const char *>(f_name), n, XATTR_KEY_DM, f_value, *f_len);
    // A negative result is a negated errno whose number doubles as the ZrError_t code; zero or
    // more is the length of the cached value.
    if (rc < 0)
        return static_cast<ZrError_t>(-rc);
    // *f_len keeps the caller's room here. A cached 40-byte value with *f_len 16 returns ZR_E2BIG
    // and leaves 16 in place.
    if (static_cast<uint32_t>(rc) > *f_len)
        return ZR_E2BIG;
    *f_len = static_cast<uint32_t>(rc);
    return ZR_OK;
}

// f_value none: the name is known absent.
void dm_cache_set(zrnode_t *f_zrp, const uint8_t *f_name, const uint8_t *f_value, uint32_t f_len)
{
    uint32_t n = dm_name_len(f_name);
    if (n != 0)
        (void)zrfs_xattr_cache_set(f_zrp, reinterpret_cast<const char *>(f_name), n, XATTR_KEY_DM, f_value, f_len);
}

// Forgets what is cached for the name, value or known absence alike, so the next get has to ask
// again. The set and remove requests use it before they send.
void dm_cache_drop(zrnode_t *f_zrp, const uint8_t *f_name)
{
    uint32_t n = dm_name_len(f_name);
    if (n != 0)
        zrfs_xattr_cache_invalidate(f_zrp, reinterpret_cast<const char *>(f_name), n, XATTR_KEY_DM);
}

// Looks in the node's cache first and sends a request on a miss, then caches the answer. The
// record must already hold the node's cookie and the name, since both the request and the cache
// key are taken from it. On success the value is in the record and DM_GDA_BUFLEN holds its real
// length.
ZrError_t get_dmattr_locked(NodeUse &f_use, zrnode_t *f_zrp, uint8_t *f_rec)
{
    uint32_t buflen = DmGet32(f_rec, DM_DMATTR_SIZE, DM_GDA_BUFLEN);
    // The length comes from the caller and later bounds a copy into the record's value field, so
    // it is cut to the size of that field.
    if (buflen > DM_DMATTR_MAX)
        buflen = DM_DMATTR_MAX;
    const uint8_t *name = f_rec + DM_DA_NAME;
    uint32_t len = buflen;
    ZrError_t err = dm_cache_get(f_zrp, name, f_rec + DM_DA_VALUE, &len);
    if (err == ZR_OK) {
        DmPut32(f_rec, DM_DMATTR_SIZE, DM_GDA_BUFLEN, len);
        return ZR_OK;
    }
    // Both answers are final: the attribute is cached but too long for the caller, or it is known
    // absent. Other errors count as a cache miss and go on to the request.
    if (err == ZR_E2BIG || err == ZR_ENOATTR)
        return err;
    // The capped length replaces the caller's own in the request.
    DmPut32(f_rec, DM_DMATTR_SIZE, DM_GDA_BUFLEN, buflen);
    err = dmattr_request(f_use, f_zrp, DMIG_DMATTR_GET, f_rec, DM_DMATTR_SIZE);
    // Absence is cached as well, so repeated gets of a missing attribute are answered without
    // another message.
    if (err == ZR_ENOATTR) {
        dm_cache_set(f_zrp, name, nullptr, 0);
        return err;
    }
    if (err != ZR_OK)
        return err;
    // The reply carries its length big-endian. It is read in that order, checked, and written back
    // with DmPut32 because the callers read it with DmGet32.
    ZrByteReader r(f_rec, DM_DMATTR_SIZE);
    r.seek(DM_GDA_BUFLEN);
    len = r.be32();
    // The value must lie within its field.
    if (len > DM_DMATTR_MAX)
        return ZR_EGENERIC;
    DmPut32(f_rec, DM_DMATTR_SIZE, DM_GDA_BUFLEN, len);
    dm_cache_set(f_zrp, name, f_rec + DM_DA_VALUE, len);
    return ZR_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// Handles.

int md_build_handle_from_inode(zrnode_t *f_zrp, uint8_t *f_rec)
{
    uint8_t h[DM_HANDLE_MAX];
    uint64_t hlen = 0;
    // The result is a negated errno rather than a ZrError_t, so callers test it against 0 and
    // choose their own code.
    if (dmig_zrp_to_handle(f_zrp, h, &hlen) != ZR_OK)
        return -LINUXIF_EBADF;
    DmPutBytes(f_rec, DM_PATH_HANDLE_SIZE, DM_PH_HANDLE, h, DM_HANDLE_MAX);
    DmPut64(f_rec, DM_PATH_HANDLE_SIZE, DM_PH_HANDLEN, hlen);
    return 0;
}

// Reads the caller's whole record first and then overwrites the handle and its length, so the
// other fields go back to the caller as they came in.
ZrError_t dmig_fd_to_handle_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    if (!is_root())
        return ZR_EPERM;
    NodeUse use(f_zrp, f_vmode, f_cred, f_locked);
    if (use.err() != ZR_OK)
        return use.err();
    Staging s(DM_PATH_HANDLE_SIZE);
    ZrError_t err = s.in(f_ubuf, s.size);
    if (err != ZR_OK)
        return err;
    if (md_build_handle_from_inode(f_zrp, s.p) != 0)
        return ZR_EBADF;
    return s.out(f_ubuf);
}

// Resolves a target handle, given the handle of its directory, to a path. Failures after the
// record has been read are kept in err instead of returned at once, because the record is copied
// out either way.
ZrError_t dmig_handle_to_path_fcntl(MountInfo_t *f_mi, void *f_ubuf, int, struct _ZrCred *, int)
{
    if (!is_root())
        return ZR_EPERM;
    Staging s(DM_HANDLE_PATH_SIZE);
    ZrError_t err = s.in(f_ubuf, s.size);
    if (err != ZR_OK)
        return err;
    uint64_t dino = 0, tino = 0;
    uint32_t dgen = 0, tgen = 0;
    uint64_t dlen = DmGet64(s.p, s.size, DM_HP_DIRHANDLEN), tlen = DmGet64(s.p, s.size, DM_HP_HANDLEN);
    uint64_t dircookie = 0;
    // A directory handle that cannot be cracked is an error unless the mount has kStatRootDir set.
    // With the flag, dircookie stays 0 and the look-up goes on without a directory.
    if (crack_handle(s.p + DM_HP_DIRHANDLE, dlen, nullptr, &dino, &dgen) == FILE_HANDLE)
        dircookie = dmig_cookie(dino, dgen);
    else if (!(f_mi->mi_stat_flags & kStatRootDir))
        err = ZR_EINVAL;
    if (err == ZR_OK && crack_handle(s.p + DM_HP_HANDLE, tlen, nullptr, &tino, &tgen) != FILE_HANDLE)
        err = ZR_EINVAL;
    linuxif_memset(s.p + DM_HP_PATH, 0, 8);
    uint64_t cookie = dmig_cookie(tino, tgen);
    // The root of the mount needs no look-up: its path stays empty and the request succeeds.
    if (err == ZR_OK && cookie != f_mi->mi_zrroot_cookie) {
        auto *path = static_cast<char *>(zrZoneAlloc(VOP_FULLPATH_DATA + 1, ALLOC_NOSLEEP, rawZone));
        if (path == nullptr) {
            err = ZR_ENOMEM;
        } else {
            // One byte more than the longest path is allocated and cleared, so the buffer starts
            // out as an empty, terminated string.
            linuxif_memset(path, 0, VOP_FULLPATH_DATA + 1);
            uint64_t sdkey = 0;
            int ignorecase = (f_mi->mi_mnt_opt & 0x8) ? 1 : 0;
            // The look-up is repeated for as long as ZrNsResend asks for it; sdkey lives outside
            // the loop so that its value carries over from one attempt to the next.
            do
                err = FsmGetFullPath(f_mi->mi_fsmcon, dircookie, cookie, 1, tgen, ignorecase, path, &sdkey);
            while (ZrNsResend(err, false));
            if (err == ZR_OK) {
                ZrByteWriter w(s.p, s.size);
                w.seek(DM_HP_PATH);
                w.text(path, DM_PATH_MAX, VOP_FULLPATH_DATA + 1);
            }
            zrZoneFree(path, VOP_FULLPATH_DATA + 1, rawZone);
        }
    }
    // The caller sees the record (an empty path with an error) in every case.
    ZrError_t cerr = s.out(f_ubuf);
    // An error of the look-up itself takes precedence over a failed copy to user space.
    return err != ZR_OK ? err : cerr;
}

// ---------------------------------------------------------------------------
// File attributes.

ZrError_t dmig_get_fileattr_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    if (!is_root())
        return ZR_EPERM;
    NodeUse use(f_zrp, f_vmode, f_cred, f_locked);
    if (use.err() != ZR_OK)
        return use.err();
    Staging s(DM_GET_ATTR_SIZE);
    if (s.p == nullptr)
        return ZR_ENOMEM;
    MountInfo_t *mi = f_zrp->zr_mi;
    uint8_t *st = s.p + DM_FA_STAT;
    const uint32_t n = DM_STAT_SIZE;
    VopGetattrV4D_t a;
    int32_t dirty;
    {
        // The attributes and the dirty-buffer count are copied in one hold of the spin lock so
        // that they belong together. The record is then filled from the copy, without the lock.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        a = f_zrp->zr_attr;
        dirty = f_zrp->zr_dirtybufs;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    DmPut32(st, n, DT_NEVENTS, DM_EVENT_MAX);
    DmPut64(st, n, DT_EMASK, a.events);
    DmPut64(st, n, DT_DEV, user_dev(mi->mi_devnum));
    DmPut64(st, n, DT_RDEV, user_dev(mi->mi_devnum));
    DmPut64(st, n, DT_INO, f_zrp->zr_cookie & DM_INO_MASK);
    DmPut32(st, n, DT_GEN, a.gen);
    // Permission bits come from the stored mode and type bits from the file type, so a type left
    // in a.mode does not leak through: 0x81A4 contributes just 0x1A4.
    DmPut64(st, n, DT_MODE, (a.mode & 0xFFF) | md_type_mode_bits(a.filetype));
    DmPut64(st, n, DT_NLINK, a.nchildren);
    DmPut64(st, n, DT_UID, a.uid);
    DmPut64(st, n, DT_GID, a.gid);
    DmPut64(st, n, DT_SIZE, a.size);
    DmPut64(st, n, DT_ATIME, a.atime.tv_sec);
    DmPut64(st, n, DT_MTIME, a.mtime.tv_sec);
    DmPut64(st, n, DT_CTIME, a.ctime.tv_sec);
    DmPut32(st, n, DT_BLKSIZE, mi->mi_attr.fsblocksize);
    DmPut32(st, n, DT_FLAGS, dirty > 0 ? 1 : 0);
    DmPut64(st, n, DT_AFFINITY, a.affinity);
    DmPut64(st, n, DT_BLOCKS, a.blocks);
    return s.out(f_ubuf);
}

namespace {

// The attribute union of a dm_set_attr record.
struct SetAttr {
    // The mask says which other fields count: 0x1 mode, 0x2 uid, 0x4 gid, 0x8 atime, 0x10 mtime,
    // 0x20 ctime, 0x40 size. Version 1 also uses 0x80 for dtime, version 2 0x200 for the attribute
    // flags.
    uint64_t mask, mode, uid, gid;
    uint64_t t[4];          // atime, mtime, ctime, dtime (seconds; v1)
    tmspec_t ts[3];         // atime, mtime, ctime (v2)
    uint64_t size;
    uint8_t aflags, aflags_mask;
};

// Decodes either layout. Both share the mask and ids up to offset 40. Version 1 then has four
// 64-bit times and the size at 72; version 2 has three pairs of 32-bit seconds and nanoseconds,
// the size at 64 and two flag bytes. The fields of the other version stay zero, so callers must
// pass the version they go on to use.
SetAttr read_setattr(const uint8_t *f_rec, bool f_v2)
{
    SetAttr a{};
    const uint32_t n = DM_SET_ATTR_SIZE;
    a.mask = DmGet64(f_rec, n, DM_FA_MASK);
    a.mode = DmGet64(f_rec, n, 16);
    a.uid = DmGet64(f_rec, n, 24);
    a.gid = DmGet64(f_rec, n, 32);
    if (!f_v2) {
        for (int i = 0; i < 4; i++)
            a.t[i] = DmGet64(f_rec, n, 40 + 8 * i);
        a.size = DmGet64(f_rec, n, 72);
    } else {
        for (int i = 0; i < 3; i++) {
            // Each pair takes 8 bytes: for i = 2, ctime, the seconds are at 56 and the nanoseconds
            // at 60.
            a.ts[i].tv_sec = DmGet32(f_rec, n, 40 + 8 * i);
            a.ts[i].tv_nsec = DmGet32(f_rec, n, 44 + 8 * i);
        }
        a.size = DmGet64(f_rec, n, 64);
        a.aflags = f_rec[72];
        a.aflags_mask = f_rec[73];
    }
    return a;
}

// Version 1 times have whole seconds, so the nanoseconds are zero; the low 32 bits of the seconds
// are kept.
tmspec_t secs(uint64_t f_s)
{
    tmspec_t r;
    r.tv_sec = static_cast<uint32_t>(f_s);
    r.tv_nsec = 0;
    return r;
}

// Mode, owner and group as both versions set them (node spin lock held).
void apply_ids(zrnode_t *f_zrp, const SetAttr &f_a, bool f_ctime_now, const tmspec_t &f_now)
{
    VopGetattrV4D_t &A = f_zrp->zr_attr;
    if (f_a.mask & 0x1) {
        // The file type cannot be changed through the mode. A node with 0x81A4 and a request for
        // 0x41ED ends up with 0x81ED.
        A.mode = (A.mode & kModeType) | (static_cast<uint32_t>(f_a.mode) & ~kModeType);
        f_zrp->zr_flags |= ZR_MODE_DIRTY;
    }
    if (f_a.mask & 0x2) {
        A.uid = static_cast<uint32_t>(f_a.uid);
        f_zrp->zr_flags |= ZR_UID_DIRTY;
    }
    if (f_a.mask & 0x4) {
        A.gid = static_cast<uint32_t>(f_a.gid);
        f_zrp->zr_flags |= ZR_GID_DIRTY;
    }
    // The change time moves only if mode, owner or group was in the mask, and only for a caller
    // that asked for it.
    if (f_ctime_now && (f_a.mask & 0x7)) {
        A.ctime = f_now;
        f_zrp->zr_flags |= ZR_CTIME_DIRTY;
    }
}

} // namespace

// The version 1 request. Everything that can refuse it is checked before the spin lock is taken;
// then the node's attributes change in one hold of the lock and FlushAttrs gives the result. The
// only size accepted is 0, on regular and data files.
ZrError_t dmig_set_fileattr_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    if (!is_root())
        return ZR_EPERM;
    NodeUse use(f_zrp, f_vmode, f_cred, f_locked);
    if (use.err() != ZR_OK)
        return use.err();
    uint8_t rec[DM_SET_ATTR_SIZE];
    if (linuxif_copy_from_user(rec, f_ubuf, sizeof rec) != 0)
        return ZR_EFAULT;
    if (read_only(f_zrp))
        return ZR_EROFS;
    SetAttr a = read_setattr(rec, false);
    // A size change that cannot be made refuses the whole request before
    // anything changes.
    if (a.mask & 0x40) {
        if (a.size != 0)
            return ZR_ENOTSUPP;
        uint8_t type = f_zrp->zr_attr.filetype;
        if (type != VOP_FILETYPE_REG && type != VOP_FILETYPE_DATA)
            return ZR_EINVAL;
    }
    tmspec_t now = ZrNowTmspec();
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        VopGetattrV4D_t &A = f_zrp->zr_attr;
        // The order matters for ctime: this stamps the current time for id changes, an explicit
        // ctime or dtime below replaces it, and a truncation replaces that with the current time
        // again.
        apply_ids(f_zrp, a, true, now);
        if (a.mask & 0x8) {
            A.atime = secs(a.t[0]);
            f_zrp->zr_flags |= ZR_ATIME_DIRTY;
        }
        if (a.mask & 0x10) {
            A.mtime = secs(a.t[1]);
            f_zrp->zr_flags |= ZR_MTIME_DIRTY;
        }
        // If the mask has both bits, ctime wins over dtime.
        if (a.mask & 0x20) {
            A.ctime = secs(a.t[2]);
            f_zrp->zr_flags |= ZR_CTIME_DIRTY;
        } else if (a.mask & 0x80) {
            A.ctime = secs(a.t[3]);
        }
        if (a.mask & 0x40) {
            A.size = 0;
            A.ctime = now;
            f_zrp->zr_flags |= ZR_SIZE_DIRTY | ZR_CTIME_DIRTY;
        }
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    // Done after the spin lock is released. The range starts at offset 0 because the file is now
    // empty.
    if (a.mask & 0x40)
        RelRangeExtents(f_zrp, 0, 1);
    return FlushAttrs(f_zrp, kFlushDmig);
}

// The version 2 request. Unlike version 1 it takes any size and nanosecond times, can change the
// attribute flags, and does not stamp ctime by itself: ctime moves only if the mask names it.
ZrError_t dmig_update_fileattr_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred,
                                     int f_locked)
{
    if (!is_root())
        return ZR_EPERM;
    NodeUse use(f_zrp, f_vmode, f_cred, f_locked);
    if (use.err() != ZR_OK)
        return use.err();
    uint8_t rec[DM_SET_ATTR_SIZE];
    if (linuxif_copy_from_user(rec, f_ubuf, sizeof rec) != 0)
        return ZR_EFAULT;
    ZrError_t err = ZR_EROFS;
    if (!read_only(f_zrp)) {
        SetAttr a = read_setattr(rec, true);
        bool shrunk = false;
        uint64_t newsize = 0;
        {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
            VopGetattrV4D_t &A = f_zrp->zr_attr;
            // With false passed for the stamp, the time argument goes unused; A.ctime merely fills
            // its place.
            apply_ids(f_zrp, a, false, A.ctime);
            const uint32_t dirty[3] = {ZR_ATIME_DIRTY, ZR_MTIME_DIRTY, ZR_CTIME_DIRTY};
            tmspec_t *times[3] = {&A.atime, &A.mtime, &A.ctime};
            // The mask bits follow the array order: i = 1 tests 0x10 and sets mtime with its dirty
            // flag. The pointers lead into zr_attr, so they are used under the spin lock.
            for (int i = 0; i < 3; i++)
                if (a.mask & (0x8u << i)) {
                    *times[i] = a.ts[i];
                    f_zrp->zr_flags |= dirty[i];
                }
            if (a.mask & 0x40) {
                // Compared before the old size is overwritten on the next line; growing a file or
                // keeping its size leaves its extents alone.
                shrunk = a.size < A.size;
                newsize = A.size = a.size;
                f_zrp->zr_flags |= ZR_SIZE_DIRTY;
            }
            if (a.mask & 0x200) {
                // Only bits in the mask change. Flags 0x05 with mask 0x03 and new value 0x02
                // become 0x04 | 0x02 = 0x06.
                A.attr_flags = static_cast<uint8_t>((A.attr_flags & ~a.aflags_mask) | (a.aflags & a.aflags_mask));
                f_zrp->zr_flags |= ZR_AFLAGS_DIRTY;
            }
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        }
        // Extents cached beyond the new end go, as a truncation drops them.
        if (shrunk)
            RelRangeExtents(f_zrp, newsize, 1);
        err = FlushAttrs(f_zrp, kFlushDmig);
    }
    // Runs on the read-only and failed-flush paths too, bringing the Linux inode, if there is one,
    // in line with the node's attributes as they now stand.
    if (f_zrp->zr_ip != nullptr)
        ZrAttrtoIattr(f_zrp, f_zrp->zr_ip, 0);
    return err;
}

// ---------------------------------------------------------------------------
// DM attributes.

ZrError_t dmig_get_dmattr_common(zrnode_t *f_zrp, uint8_t *f_rec, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    NodeUse use(f_zrp, f_vmode, f_cred, f_locked);
    if (use.err() != ZR_OK)
        return use.err();
    return get_dmattr_locked(use, f_zrp, f_rec);
}

ZrError_t dmig_get_dmattr_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    if (!is_root())
        return ZR_EPERM;
    Staging s(DM_DMATTR_SIZE);
    // Only the part in front of the value is read from the caller; the value is output.
    ZrError_t err = s.in(f_ubuf, DM_DA_VALUE);
    if (err != ZR_OK)
        return err;
    // The cookie comes from the node the request was made on and replaces whatever the caller had
    // in that field.
    put_cookie_be(s.p, s.size, f_zrp->zr_cookie);
    err = dmig_get_dmattr_common(f_zrp, s.p, f_vmode, f_cred, f_locked);
    ZrError_t cerr = s.out(f_ubuf);
    return err != ZR_OK ? err : cerr;
}

ZrError_t dmig_set_dmattr_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    if (!is_root())
        return ZR_EPERM;
    if (read_only(f_zrp))
        return ZR_EROFS;
    Staging s(DM_DMATTR_SIZE);
    ZrError_t err = s.in(f_ubuf, s.size);
    if (err != ZR_OK)
        return err;
    // The value must lie within its field.
    if (DmGet16(s.p, s.size, DM_SDA_BUFLEN) > DM_DMATTR_MAX)
        return ZR_E2BIG;
    NodeUse use(f_zrp, f_vmode, f_cred, f_locked);
    if (use.err() != ZR_OK)
        return use.err();
    DmPut64(s.p, s.size, DM_DA_COOKIE, f_zrp->zr_cookie);
    // Dropped before the request and not refilled with the new value, so the next get fetches it.
    // The reply stays in kernel memory; just the result goes back to the caller.
    dm_cache_drop(f_zrp, s.p + DM_DA_NAME);
    return dmattr_request(use, f_zrp, DMIG_DMATTR_SET, s.p, s.size);
}

ZrError_t dmig_remove_dmattr_fcntl(zrnode_t *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred, int f_locked)
{
    if (!is_root())
        return ZR_EPERM;
    if (read_only(f_zrp))
        return ZR_EROFS;
    uint8_t rec[DM_REMOVE_DMATTR_SIZE];
    if (linuxif_copy_from_user(rec, f_ubuf, sizeof rec) != 0)
        return ZR_EFAULT;
    NodeUse use(f_zrp, f_vmode, f_cred, f_locked);
    if (use.err() != ZR_OK)
        return use.err();
    put_cookie_be(rec, sizeof rec, f_zrp->zr_cookie);
    dm_cache_drop(f_zrp, rec + DM_DA_NAME);
    return dmattr_request(use, f_zrp, DMIG_DMATTR_REMOVE, rec, sizeof rec);
}

// Gets the DMIG_TIER_ATTR attribute for callers inside the kernel, with no is_root() test. *f_len
// is the room in f_buf on entry and the length of the value on success. If the value does not fit,
// nothing is copied and *f_len is unchanged.
ZrError_t dmig_get_dmattr_kernel(zrnode_t *f_zrp, int f_vmode, uint8_t *f_buf, uint32_t *f_len,
                                 struct _ZrCred *f_cred, int f_locked)
{
    Staging s(DM_DMATTR_SIZE);
    if (s.p == nullptr)
        return ZR_ENOMEM;
    DmPut32(s.p, s.size, DM_DA_SID, ~0u);
    DmPut32(s.p, s.size, DM_DA_TOKEN, ~0u);
    // Asks for the largest value possible, so the caller's room is compared with the real length
    // below instead of limiting the request.
    DmPut32(s.p, s.size, DM_GDA_BUFLEN, DM_DMATTR_MAX);
    DmPutBytes(s.p, s.size, DM_DA_NAME, DMIG_TIER_ATTR, 4);
    put_cookie_be(s.p, s.size, f_zrp->zr_cookie);
    ZrError_t err = dmig_get_dmattr_common(f_zrp, s.p, f_vmode, f_cred, f_locked);
    if (err != ZR_OK)
        return err;
    uint32_t len = DmGet32(s.p, s.size, DM_GDA_BUFLEN);
    if (len > *f_len)
        return ZR_E2BIG;
    linuxif_memcpy(f_buf, s.p + DM_DA_VALUE, len);
    *f_len = len;
    return ZR_OK;
}

// Compares the class stored in the tier attribute across calls that share *f_class and *f_state.
// Bit 0x1 says a class has been recorded, 0x4 that a difference or a problem was found. With class
// 5 recorded first, a second node with 5 returns 1 and leaves 0x4 clear, while one with 7 returns
// 1 and sets it. Without rename tracking it returns 0 and touches neither.
int dmig_sendrename_check(zrnode_t *f_zrp, struct _ZrCred *f_cred, int f_vmode, int32_t *f_class, int f_locked,
                          uint32_t *f_state)
{
    uint64_t stat = f_zrp->zr_mi->mi_stat_flags;
    if (!(stat & kStatRenameTrack))
        return 0;
    // Once 0x4 is set the outcome is settled, and the attribute need not be fetched again.
    if (*f_state & 0x4)
        return 1;
    uint8_t rec[DM_DMATTR_MAX];
    uint32_t len = sizeof rec;
    ZrError_t err = dmig_get_dmattr_kernel(f_zrp, f_vmode, rec, &len, f_cred, f_locked);
    int32_t cls = 0;
    if (err == ZR_OK) {
        // The class is the 32-bit number at offset 8 and the version the 16-bit one at 16, both
        // big-endian, so a value needs at least 18 bytes. A shorter one, or a version below 6, is
        // treated like an attribute that could not be read.
        ZrByteReader r(rec, len);
        r.skip(8);
        cls = static_cast<int32_t>(r.be32());
        r.skip(4);
        uint16_t ver = r.be16();
        if (!r.ok() || ver < 6) {
            *f_state |= 0x4;
            return 1;
        }
    } else if (err != ZR_ENOATTR) {
        *f_state |= 0x4;
        return 1;
    }
    if (*f_state & 0x1) {
        if (cls != *f_class)
            *f_state |= 0x4;
        return 1;
    }
    // For the first node, this flag makes any class but 0 set 0x4; without it a negative class
    // does. A node without the attribute has class 0 and passes both tests.
    if (stat & kStatRenameAny) {
        *f_state |= 0x2;
        if (cls != 0)
            *f_state |= 0x4;
    } else if (cls < 0) {
        *f_state |= 0x4;
    }
    *f_class = cls;
    *f_state |= 0x1;
    return (*f_state & 0x4) ? 1 : 0;
}
