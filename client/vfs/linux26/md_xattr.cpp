// The user namespace's extended attributes: values live on the manager,
// with the node's attribute cache in front of it. The request carries no
// create or replace flag, so those are decided here from what the cache or
// the manager says exists.
#include "client/misclib/zrkpanic.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmextvops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_vnops.h"
#include "client/vfs/zrsupport.h"
#include "client/vfs/zrxattr.h"

// Serves get, set, list and remove of user attributes on an inode. Get and set check the name
// first, and every entry point then takes the node through Locked, which gives the lock back on
// every return path. Get and set use the node's attribute cache and reach the manager through ask,
// while list goes straight to the manager. Cache entries are stored only while the node is held
// for writing, and the node layer's errors leave as negative Linux errnos.
extern ModuleLogInfo_t md_vnops_log;

namespace {
[[maybe_unused]] const char zr_srcfile[] = "client/vfs/linux26/md_xattr";

// On the wire the user namespace is key type 2; a list asks with 0x10.
constexpr uint8_t kWireUser = 2;
constexpr uint16_t kListFlags = 0x10;
enum { kGet = 0, kSet = 1, kRemove = 2, kList = 3 };

// The node of the inode, verified and locked in f_mode.
struct Locked {
    // Null whenever the lock is not held: callers test it and return rc, and the destructor uses
    // it to decide whether there is a lock to release.
    zrnode_t *zrp = nullptr;
    int rc = 0;
    Locked(linuxif_inode *f_ip, int f_mode)
    {
        zrp = zrfs_node_of(f_ip);
        if (zrp == nullptr) {
            rc = -LINUXIF_ESTALE;
            return;
        }
        ZrCred_t cred = {ZRFS_CRED_CALLER};
        ZrError_t err = VerifyZrp(zrp, f_mode, 1, &cred);
        if (err != ZR_OK) {
            rc = VopErrtoLinux(err);
            zrp = nullptr;
        }
    }
    ~Locked()
    {
        if (zrp != nullptr)
            zrRelLock(&zrp->zr_rwlock);
    }
    // A copy would release the same lock twice.
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

FsmConnection_t *conn(zrnode_t *f_zrp) { return f_zrp->zr_mi->mi_fsmcon; }

// Clamps instead of truncating: a buffer of 0x100000000 bytes is offered as 0xffffffff, where a
// plain cast would give 0.
uint32_t room_of(size_t f_size) { return f_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(f_size); }

ZrError_t ask(zrnode_t *f_zrp, int f_function, const char *f_name, uint32_t f_len, const void *f_value,
              uint32_t f_vlen, void *f_buf, uint32_t *f_room)
{
    // Used when set and remove pass no f_room, so that FsmXattr still gets a pointer, to a room of
    // 0.
    uint32_t none = 0;
    return FsmXattr(conn(f_zrp), f_zrp->zr_cookie, static_cast<uint32_t>(f_function), kWireUser,
                    f_function == kList ? kListFlags : 0, nullptr, f_name, static_cast<uint16_t>(f_len),
                    static_cast<const uint8_t *>(f_value), static_cast<uint16_t>(f_vlen),
                    static_cast<uint8_t *>(f_buf), f_room != nullptr ? f_room : &none);
}

bool not_found(ZrError_t f_err) { return f_err == ZR_ENOENT || f_err == ZR_ENOATTR; }

// 1 when the name exists, 0 when not, or -errno.
int exists(zrnode_t *f_zrp, const char *f_name, uint32_t f_len)
{
    int c = zrfs_xattr_cache_lookup(f_zrp, f_name, f_len, XATTR_KEY_USER);
    if (c == ZR_OK)
        return 1;
    if (c == ZR_ENOATTR)
        return 0;
    // The value itself is not wanted. With zero room, an answer that it does not fit still proves
    // that the name exists, so ZR_E2BIG and ZR_ERANGE count as a yes below.
    uint32_t room = 0;
    ZrError_t err = ask(f_zrp, kGet, f_name, f_len, nullptr, 0, nullptr, &room);
    if (err == ZR_OK || err == ZR_E2BIG || err == ZR_ERANGE)
        return 1;
    if (not_found(err)) {
        (void)zrfs_xattr_cache_set(f_zrp, f_name, f_len, XATTR_KEY_USER, nullptr, 0);
        return 0;
    }
    return VopErrtoLinux(err);
}

int remove(zrnode_t *f_zrp, const char *f_name, uint32_t f_len)
{
    if (zrfs_xattr_cache_lookup(f_zrp, f_name, f_len, XATTR_KEY_USER) == ZR_ENOATTR)
        return -LINUXIF_ENODATA;
    ZrError_t err = ask(f_zrp, kRemove, f_name, f_len, nullptr, 0, nullptr, nullptr);
    // A name the manager does not know is cached as absent too, but the caller still gets
    // -LINUXIF_ENODATA because nothing was removed.
    if (err == ZR_OK || not_found(err))
        (void)zrfs_xattr_cache_set(f_zrp, f_name, f_len, XATTR_KEY_USER, nullptr, 0);
    if (err == ZR_OK)
        return 0;
    if (not_found(err))
        return -LINUXIF_ENODATA;
    return err == ZR_E2BIG ? -LINUXIF_ERANGE : VopErrtoLinux(err);
}
}  // namespace

int zrfs_xattr_user_get(linuxif_inode *f_ip, const char *f_name, void *f_buf, size_t f_size)
{
    if (f_name == nullptr || f_name[0] == '\0')
        return -LINUXIF_EINVAL;
    size_t len = linuxif_strlen(f_name);
    // Set refuses names this long, so get reports them as missing rather than as too long.
    if (len > MAX_XATTR_NAME)
        return -LINUXIF_ENODATA;
    // Write access although this is a read, because the answer may be stored in the node's cache.
    Locked l(f_ip, WRITE_ACCESS);
    if (l.zrp == nullptr)
        return l.rc;
    uint32_t n = static_cast<uint32_t>(len);
    int rc = zrfs_xattr_cache_get(l.zrp, f_name, n, XATTR_KEY_USER, f_buf, f_buf != nullptr ? f_size : 0);
    if (rc >= 0)
        return rc;
    if (rc == -ZR_E2BIG)
        return -LINUXIF_ERANGE;
    if (rc == -ZR_ENOATTR)
        return -LINUXIF_ENODATA;
    uint32_t room = f_buf != nullptr ? room_of(f_size) : 0;
    ZrError_t err = ask(l.zrp, kGet, f_name, n, nullptr, 0, f_buf, &room);
    ZRTRACE(md_vnops_log, 0x2, "zrfs_xattr_user_get zrp 0x%p len %u error %d", static_cast<void *>(l.zrp), room, err);
    if (err == ZR_OK) {
        // A size query brings no bytes to store, so only a read into a buffer fills the cache.
        if (f_buf != nullptr)
            (void)zrfs_xattr_cache_set(l.zrp, f_name, n, XATTR_KEY_USER, f_buf, room);
        return static_cast<int>(room);
    }
    // Too little room is an error only for a caller with a buffer; for a size query, the length
    // left in room is the answer.
    if (err == ZR_E2BIG || err == ZR_ERANGE)
        return f_buf != nullptr ? -LINUXIF_ERANGE : static_cast<int>(room);
    if (not_found(err)) {
        (void)zrfs_xattr_cache_set(l.zrp, f_name, n, XATTR_KEY_USER, nullptr, 0);
        return -LINUXIF_ENODATA;
    }
    return VopErrtoLinux(err);
}

int zrfs_xattr_user_set(linuxif_inode *f_ip, const char *f_name, const void *f_value, size_t f_size, int f_flags)
{
    if (f_name == nullptr || f_name[0] == '\0')
        return -LINUXIF_EINVAL;
    if (f_size > MAX_XATTR_SIZE)
        return -LINUXIF_ERANGE;
    size_t len = linuxif_strlen(f_name);
    if (len > MAX_XATTR_NAME)
        return -LINUXIF_E2BIG;
    // One hold covers the existence test and the store, so no other holder of the node's lock can
    // add or remove the name between them.
    Locked l(f_ip, WRITE_ACCESS);
    if (l.zrp == nullptr)
        return l.rc;
    uint32_t n = static_cast<uint32_t>(len);
    // Replace with a null value of size 0 is the removal request. It has to be caught before the
    // flag checks, which would let it through to the store.
    if (f_value == nullptr && f_size == 0 && (f_flags & ZRFS_XATTR_REPLACE))
        return remove(l.zrp, f_name, n);
    if (f_flags & (ZRFS_XATTR_CREATE | ZRFS_XATTR_REPLACE)) {
        int there = exists(l.zrp, f_name, n);
        if (there < 0)
            return there;
        if (there && (f_flags & ZRFS_XATTR_CREATE))
            return -LINUXIF_EEXIST;
        if (!there && (f_flags & ZRFS_XATTR_REPLACE))
            return -LINUXIF_ENODATA;
    }
    uint32_t size = static_cast<uint32_t>(f_size);
    ZrError_t err = ask(l.zrp, kSet, f_name, n, f_value, size, nullptr, nullptr);
    ZRTRACE(md_vnops_log, 0x2, "zrfs_xattr_user_set zrp 0x%p size %u error %d", static_cast<void *>(l.zrp), size, err);
    if (err == ZR_OK) {
        (void)zrfs_xattr_cache_set(l.zrp, f_name, n, XATTR_KEY_USER, f_value, size);
        return 0;
    }
    if (not_found(err))
        return -LINUXIF_ENODATA;
    return err == ZR_E2BIG ? -LINUXIF_ERANGE : VopErrtoLinux(err);
}

int zrfs_xattr_user_list(linuxif_inode *f_ip, char *f_buf, size_t f_size)
{
    // Read access is enough, as list does not touch the cache.
    Locked l(f_ip, READ_ACCESS);
    if (l.zrp == nullptr)
        return l.rc;
    uint32_t room = f_buf != nullptr ? room_of(f_size) : 0;
    ZrError_t err = ask(l.zrp, kList, nullptr, 0, nullptr, 0, f_buf, &room);
    if (err == ZR_OK)
        return static_cast<int>(room);
    if (err == ZR_E2BIG || err == ZR_ERANGE)
        return f_buf != nullptr ? -LINUXIF_ERANGE : static_cast<int>(room);
    return VopErrtoLinux(err);
}

const linuxif_xattr_ops_t zrfs_xattr_ops = {zrfs_xattr_user_get, zrfs_xattr_user_set, zrfs_xattr_user_list};
