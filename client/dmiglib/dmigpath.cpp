// Path to handle (control request): through the file system's own lookup
// at the manager when asked and possible, else through the kernel's path
// resolution.
#include "client/dmiglib/dmig.h"

#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmvnops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"

extern ModuleLogInfo_t dmig_log;

namespace {

constexpr uint32_t kFlagOwnLookup = 0x1;
constexpr uint32_t kFlagNoFollow = 0x2;

int build_from_private(void *f_node, uint8_t *f_rec)
{
    return md_build_handle_from_inode(static_cast<zrnode_t *>(f_node), f_rec);
}

// The path's rest below a mount point: leading "/", "./" and a lone "."
// dropped. Null when it climbs out ("..").
const char *rest_below(const char *f_rest)
{
    for (;;) {
        while (*f_rest == '/')
            f_rest++;
        if (f_rest[0] == '.' && f_rest[1] == '/') {
            f_rest += 2;
            continue;
        }
        if (f_rest[0] == '.' && f_rest[1] == 0)
            return f_rest + 1;
        break;
    }
    if (f_rest[0] == '.' && f_rest[1] == '.')
        return nullptr;
    return f_rest;
}

// The handle of what rest names below the directory (its node f_dir itself
// when rest is empty), asked of the manager; into the record.
ZrError_t lookup_below(MountInfo_t *f_mi, ZrCookie_t f_dircookie, zrnode_t *f_dir, const char *f_rest,
                       uint8_t *f_rec)
{
    uint8_t h[DM_HANDLE_MAX];
    uint64_t hlen = 0;
    if (*f_rest == 0) {
        if (f_dir == nullptr)
            return ZR_ENOENT;
        ZrError_t err = dmig_zrp_to_handle(f_dir, h, &hlen);
        if (err != ZR_OK)
            return err;
    } else {
        auto *desc = static_cast<FsmDesc_t *>(zrZoneAlloc(sizeof(FsmDesc_t), ALLOC_NOSLEEP, rawZone));
        if (desc == nullptr)
            return ZR_ENOMEM;
        linuxif_memset(desc, 0, sizeof *desc);
        ZrCookie_t cookie = 0;
        ZrError_t err = FsmLookup(f_mi->mi_fsmcon, f_dircookie, 0, f_rest, &cookie, desc, 0);
        uint32_t gen = desc->fd_attr.gen;
        zrZoneFree(desc, sizeof *desc, rawZone);
        if (err != ZR_OK)
            return err;
        dmig_make_handle(dmig_mi_fsid(f_mi), cookie, gen, h, &hlen);
    }
    DmPutBytes(f_rec, DM_PATH_HANDLE_SIZE, DM_PH_HANDLE, h, DM_HANDLE_MAX);
    DmPut64(f_rec, DM_PATH_HANDLE_SIZE, DM_PH_HANDLEN, hlen);
    return ZR_OK;
}

// A relative path from the caller's current directory, when that is a
// node of a file system mounted here.
ZrError_t own_lookup_relative(const char *f_path, uint8_t *f_rec)
{
    const char *rest = rest_below(f_path);
    if (rest == nullptr)
        return ZR_ENOENT;
    // The current directory is what "." names for the caller.
    linuxif_inode *ip = nullptr;
    if (linuxif_path_lookup(".", 1, &ip) != 0)
        return ZR_ENOENT;
    auto *dir = static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(ip));
    ZrError_t err = ZR_ENOENT;
    if (dir != nullptr && dir->zr_magic == ZR_MAGIC) {
        if (zrAcqReadLock(&FsList.fi_rwlock, 0) != ZR_OK) {
            err = ZR_ESRCH;
        } else {
            bool mounted = false;
            for (Link_t *l = FsList.fi_mi.h_first; l != nullptr && !mounted; l = l->n_next)
                mounted = l->n_data == dir->zr_mi;
            zrRelLock(&FsList.fi_rwlock);
            // The inode reference keeps its mount until it is given back.
            if (mounted)
                err = lookup_below(dir->zr_mi, dir->zr_cookie, dir, rest, f_rec);
        }
    }
    linuxif_iput_real(ip);
    return err;
}

// What the own lookup found: 0 filled, 2 give up (use the kernel's path
// resolution), or an error.
ZrError_t own_lookup(const char *f_path, uint8_t *f_rec)
{
    if (f_path[0] != '/')
        return own_lookup_relative(f_path, f_rec);
    if (zrAcqReadLock(&FsList.fi_rwlock, 0) != ZR_OK)
        return ZR_ESRCH;
    MountInfo_t *found = nullptr;
    const char *rest = nullptr;
    for (Link_t *l = FsList.fi_mi.h_first; l != nullptr && found == nullptr; l = l->n_next) {
        auto *mi = static_cast<MountInfo_t *>(l->n_data);
        size_t n = linuxif_strlen(mi->mi_mntpoint);
        // A mount point of "/" is a prefix of every absolute path.
        size_t cmp = (n == 1 && mi->mi_mntpoint[0] == '/') ? 0 : n;
        if (n == 0 || linuxif_strncmp(mi->mi_mntpoint, f_path, cmp) != 0)
            continue;
        if (f_path[cmp] == 0 || f_path[cmp] == '/') {
            found = mi;
            rest = f_path + cmp;
        }
    }
    zrRelLock(&FsList.fi_rwlock);
    if (found == nullptr)
        return ZR_ENOENT;
    rest = rest_below(rest);
    if (rest == nullptr)
        return ZR_ENOENT;
    return lookup_below(found, found->mi_zrroot_cookie, found->mi_rootzrp, rest, f_rec);
}

} // namespace

ZrError_t dmig_path_to_handle(void *f_ubuf)
{
    auto *rec = static_cast<uint8_t *>(zrZoneAlloc(DM_PATH_HANDLE_SIZE, ALLOC_NOSLEEP, rawZone));
    if (rec == nullptr)
        return ZR_ENOMEM;
    ZrError_t err = linuxif_copy_from_user(rec, f_ubuf, DM_PATH_HANDLE_SIZE) != 0 ? ZR_EFAULT : ZR_OK;
    const char *path = reinterpret_cast<const char *>(rec + DM_PH_PATH);
    if (err == ZR_OK) {
        // The path must end within its field: the record is the caller's.
        bool terminated = false;
        for (uint32_t i = 0; i < DM_PATH_MAX && !terminated; i++)
            terminated = path[i] == 0;
        if (DmGet32(rec, DM_PATH_HANDLE_SIZE, DM_PH_PATHLEN) > DM_PATH_MAX || !terminated)
            err = ZR_ENAMETOOLONG;
    }
    uint32_t flags = err == ZR_OK ? DmGet32(rec, DM_PATH_HANDLE_SIZE, DM_PH_FLAGS) : 0;
    bool done = false;
    if (err == ZR_OK && (flags & kFlagOwnLookup)) {
        ZrError_t lerr = own_lookup(path, rec);
        if (lerr == ZR_OK)
            done = true;
        else if (lerr != ZR_ENOENT)
            err = lerr;
    }
    if (err == ZR_OK && !done) {
        linuxif_set_handle_builder(build_from_private);
        int rc = linuxif_user_path_get_handle(path, (flags & kFlagNoFollow) ? 0 : 1, rec);
        if (rc != 0)
            err = LinuxErrtoVop(rc);
    }
    if (err == ZR_OK && linuxif_copy_to_user(f_ubuf, rec, DM_PATH_HANDLE_SIZE) != 0)
        err = ZR_EFAULT;
    ZRTRACE(dmig_log, 0x2, "dmig_path_to_handle: flags 0x%x error %d\n", flags, static_cast<int>(err));
    zrZoneFree(rec, DM_PATH_HANDLE_SIZE, rawZone);
    return err;
}
