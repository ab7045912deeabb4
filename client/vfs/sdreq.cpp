// External API requests on a file's security descriptor, the attribute
// set that carries the modification time in the same manager request, and
// the per-file switches. The dispatcher holds the node lock in the
// request's mode for the whole handler; flag bits change under zr_spinlock.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmextvops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsdreq.h"
#include "client/vfs/zrsecdesc.h"
#include "client/vfs/zrxattr.h"
#include "include/zrextapi.h"

// Serves external API calls that get or set a file's NT security descriptor, set a user attribute
// along with the modification time, or switch per-file flag bits. The descriptor and attribute
// handlers trace and pass the work to helpers, which copy a record in from the user address f_arg
// and check it before acting on it. Descriptors go through SecDescSdGet and SecDescSdSet, so a
// buffer may end up owned by the mount's cache. The flag switches ignore f_arg and go through
// change_flags.
extern ModuleLogInfo_t extapi_log;

uint64_t ioerror_ext_mask = 0;
uint64_t ioerror_cur_mask = 0;

namespace {
[[maybe_unused]] const char zr_srcfile[] = "client/vfs/sdreq";

constexpr uint8_t kWireUser = 2;
constexpr uint16_t kWithMtime = 4;
constexpr char kUserPrefix[] = "user.";
// Leaves out the terminator, which makes it 5.
constexpr uint32_t kUserPrefixLen = sizeof kUserPrefix - 1;

// The kernel's copy returns the number of bytes it could not copy, so anything but 0 is a failure,
// even when part of the data arrived. copy_out follows the same rule.
ZrError_t copy_in(void *f_to, unsigned long f_arg, size_t f_len)
{
    return linuxif_copy_from_user(f_to, reinterpret_cast<const void *>(f_arg), f_len) == 0 ? ZR_OK : ZR_EFAULT;
}
ZrError_t copy_out(unsigned long f_arg, const void *f_from, size_t f_len)
{
    return linuxif_copy_to_user(reinterpret_cast<void *>(f_arg), f_from, f_len) == 0 ? ZR_OK : ZR_EFAULT;
}

// Clears before it sets, so a bit named in both masks ends up set. Without the spin lock, a change
// to another bit made between the read and the write would be lost.
void change_flags(zrnode_t *f_zrp, uint32_t f_set, uint32_t f_clear)
{
    ZrSpinHold s(&f_zrp->zr_spinlock);
    f_zrp->zr_flags = (f_zrp->zr_flags & ~f_clear) | f_set;
}

ZrError_t traced_switch(zrnode_t *f_zrp, const char *f_name, uint32_t f_set, uint32_t f_clear)
{
    change_flags(f_zrp, f_set, f_clear);
    ZRTRACE(extapi_log, 0x2, "%s zrp 0x%p return error %d", f_name, static_cast<void *>(f_zrp), 0);
    return ZR_OK;
}

// Reads the caller's mask but does not apply it: the result is ZR_EFAULT when the mask cannot be
// read and ZR_ENOTSUPP otherwise. The two global masks are only traced.
ZrError_t err_injection(zrnode_t *f_zrp, unsigned long f_arg, const char *f_name)
{
    uint64_t mask = 0;
    ZrError_t err = copy_in(&mask, f_arg, sizeof mask);
    if (err == ZR_OK)
        err = ZR_ENOTSUPP;
    ZRTRACE(extapi_log, 0x2, "%s zrp 0x%p ext_mask 0x%llx cur_mask 0x%llx return error %d", f_name,
            static_cast<void *>(f_zrp), static_cast<unsigned long long>(ioerror_ext_mask),
            static_cast<unsigned long long>(ioerror_cur_mask), err);
    return err;
}

// A nonzero key in the record picks the descriptor; 0 stands for the file's own. *f_len is written
// only once the key is known, so the caller has to preset it.
ZrError_t get_nt_security(zrnode_t *f_zrp, unsigned long f_arg, uint32_t *f_len)
{
    if (linuxif_get_fsuid() != 0) {
        ZRTRACE(extapi_log, 0x4, "ExtApiGetNTSecurity ERROR called by non-root user.");
        return ZR_EPERM;
    }
    NTSecurityInfo_t rec;
    ZrError_t err = copy_in(&rec, f_arg, sizeof rec);
    if (err != ZR_OK)
        return err;
    zr_security_key_t key = rec.nt_key;
    if (key == 0) {
        // SecDescSdSet changes the key under this same lock.
        ZrSpinHold s(&f_zrp->zr_spinlock);
        key = f_zrp->zr_attr.nt_sd_key;
    }
    if (key == 0) {
        ZRTRACE(extapi_log, 0x4, "ExtApiGetNTSecurity no SD key on file");
        return ZR_ENOATTR;
    }
    // The upper half of a key is the descriptor's length in bytes, so the size is known before
    // anything is fetched: 0x000000C8 there means 200.
    uint32_t len = static_cast<uint32_t>(key >> 32);
    *f_len = len;
    rec.nt_outsize = len;
    rec.nt_key = key;
    if (rec.nt_insize >= len) {
        uint8_t *sd = nullptr;
        // sd comes back pointing at the cache's own bytes, so it is copied out and not freed here.
        err = SecDescSdGet(key, f_zrp, &sd);
        if (err == ZR_OK)
            err = copy_out(rec.buffer, sd, len);
    } else {
        ZRTRACE(extapi_log, 0x4, "ExtApiGetNTSecurity user buffer too small");
        err = ZR_ERANGE;
    }
    // The record goes back whatever happened: a caller whose buffer was
    // too small learns the length it needs.
    if (copy_out(f_arg, &rec, sizeof rec) != ZR_OK)
        err = ZR_EFAULT;
    return err;
}

// Copies the descriptor into a buffer of its own, has SecDescSdSet store it and hands the new key
// back in the record. The length is passed out before the user check, so the trace shows it for a
// refused caller too. ZR_EFAULT from the last copy does not undo the set.
ZrError_t set_nt_security(zrnode_t *f_zrp, unsigned long f_arg, uint32_t *f_len)
{
    NTSecurityInfo_t rec;
    ZrError_t err = copy_in(&rec, f_arg, sizeof rec);
    if (err != ZR_OK)
        return err;
    *f_len = rec.nt_insize;
    if (linuxif_get_fsuid() != 0) {
        ZRTRACE(extapi_log, 0x4, "ExtApiSetNTSecurity ERROR called by non-root user.");
        return ZR_EPERM;
    }
    uint8_t *own = nullptr;
    // Refuses a length of 0 or above the limit before any descriptor bytes are copied in.
    err = SecDescSdAlloc(rec.nt_insize, &own);
    if (err != ZR_OK)
        return err;
    // Stays null until the bytes have arrived, so that a failed copy ends in the free below.
    uint8_t *sd = nullptr;
    err = copy_in(own, rec.buffer, rec.nt_insize);
    if (err == ZR_OK) {
        sd = own;
        zr_security_key_t key = 0;
        err = SecDescSdSet(f_zrp, rec.nt_insize, &key, &sd);
        if (err == ZR_OK) {
            rec.nt_key = key;
            err = copy_out(f_arg, &rec, sizeof rec);
        }
    }
    // sd tells who owns the buffer. If it equals own, the cache has taken the buffer, even when a
    // later step failed, and freeing it would leave the cache with a dangling pointer. If it is
    // null or another address, the set failed earlier or the cache already had equal bytes, and
    // own must be freed here.
    if (sd != own)
        SecDescSdFree(rec.nt_insize, &own);
    return err;
}

// The name proper behind "user." in the record's 16 bytes: 0, 14 for
// another namespace, 11 for a name that is empty or not terminated inside
// its field.
ZrError_t user_name(const AtomicSetXattr_t &f_rec, const char **f_name, uint32_t *f_len)
{
    const char *full = reinterpret_cast<const char *>(f_rec.at_xattr_name);
    if (memcmp(full, kUserPrefix, kUserPrefixLen) != 0)
        return ZR_ENOTSUPP;
    uint32_t n = 0;
    // The prefix leaves 11 of the 16 bytes, one of them for the terminator, so a name has 1 to 10
    // bytes. "user.abc" gives n = 3; without a terminator n runs to 11, and 5 + 11 = 16 is
    // refused. The name returned points into the record and lives no longer than it.
    while (kUserPrefixLen + n < sizeof f_rec.at_xattr_name && full[kUserPrefixLen + n] != '\0')
        n++;
    if (kUserPrefixLen + n == sizeof f_rec.at_xattr_name || n == 0)
        return ZR_EINVAL;
    *f_name = full + kUserPrefixLen;
    *f_len = n;
    return ZR_OK;
}

// The permission check comes first, so a caller without the right gets its error before the record
// is allocated or read.
ZrError_t atomic_set_xattr(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp)
{
    ZrError_t err = ExtApiSwapExtents_permcheck(f_zrp, f_credp, 1);
    if (err != ZR_OK)
        return err;
    AtomicSetXattr_t *rec = static_cast<AtomicSetXattr_t *>(zrZoneAlloc(sizeof *rec, ALLOC_NORM, rawZone));
    if (rec == nullptr)
        return ZR_ENOMEM;
    err = copy_in(rec, f_arg, sizeof *rec);
    const char *name = nullptr;
    uint32_t n = 0;
    if (err == ZR_OK)
        err = user_name(*rec, &name, &n);
    // The value must lie inside its field.
    if (err == ZR_OK && rec->at_data_len > ZREXT_XATTR_DATA_MAX)
        err = ZR_EINVAL;
    if (err == ZR_OK) {
        ZRTRACE(extapi_log, 0x4, "ExtApiAtomicSetXattr zrp 0x%p set body_size %d name <%.*s> mtime sec %d",
                static_cast<void *>(f_zrp), rec->at_data_len, static_cast<int>(n), name,
                static_cast<int>(rec->at_mtime_sec));
        tmspec_t mtime = {rec->at_mtime_sec, rec->at_mtime_nsec};
        uint32_t none = 0;
        // The manager goes first and the local cache follows only on success, so a refused value
        // does not show up locally. The result of the cache update is dropped, because the
        // attribute is already set by then.
        err = FsmXattr(f_zrp->zr_mi->mi_fsmcon, f_zrp->zr_cookie, 1, kWireUser, kWithMtime, &mtime, name,
                       static_cast<uint16_t>(n), rec->at_xattr_data, rec->at_data_len, nullptr, &none);
        if (err == ZR_OK)
            (void)zrfs_xattr_cache_set(f_zrp, name, n, XATTR_KEY_USER, rec->at_xattr_data, rec->at_data_len);
    }
    // name points into rec, so the record is freed only after its last use; the failures after the
    // allocation come through here as well.
    zrZoneFree(rec, sizeof *rec, rawZone);
    return err;
}
}  // namespace

// The traced size stays 0 when the request fails before a key is known.
ZrError_t ExtApiGetNTSecurity(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    ZRTRACE(extapi_log, 0x1, "ExtApiGetNTSecurity zrp 0x%p", static_cast<void *>(f_zrp));
    uint32_t len = 0;
    ZrError_t err = get_nt_security(f_zrp, f_arg, &len);
    ZRTRACE(extapi_log, 0x2, "ExtApiGetNTSecurity zrp 0x%p, sd size=%d, return error %d", static_cast<void *>(f_zrp),
            static_cast<int>(len), err);
    return err;
}

ZrError_t ExtApiSetNTSecurity(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    ZRTRACE(extapi_log, 0x1, "ExtApiSetNTSecurity zrp 0x%p", static_cast<void *>(f_zrp));
    uint32_t len = 0;
    ZrError_t err = set_nt_security(f_zrp, f_arg, &len);
    ZRTRACE(extapi_log, 0x2, "ExtApiSetNTSecurity zrp 0x%p, sd size=%d, return error %d", static_cast<void *>(f_zrp),
            static_cast<int>(len), err);
    return err;
}

ZrError_t ExtApiAtomicSetXattr(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *f_credp, int *)
{
    ZRTRACE(extapi_log, 0x1, "ExtApiAtomicSetXattr zrp 0x%p", static_cast<void *>(f_zrp));
    ZrError_t err = atomic_set_xattr(f_zrp, f_arg, f_credp);
    ZRTRACE(extapi_log, 0x2, "ExtApiAtomicSetXattr zrp 0x%p return error %d", static_cast<void *>(f_zrp), err);
    return err;
}

ZrError_t ExtApiSetConcWrite(zrnode_t *f_zrp, unsigned long, ZrCred_t *, int *)
{
    // Buffered data must not outlive the switch: writers stop excluding
    // each other once the bit is set.
    zrRemoveBufs(f_zrp, 1);
    change_flags(f_zrp, ZR_CONCWRITE, 0);
    ZRTRACE(extapi_log, 0x2, "ExtApiSetConcWrite  zrp 0x%p return error %d", static_cast<void *>(f_zrp), 0);
    return ZR_OK;
}

// Only drops the bit; unlike the set, it removes no buffers first.
ZrError_t ExtApiClearConcWrite(zrnode_t *f_zrp, unsigned long, ZrCred_t *, int *)
{
    return traced_switch(f_zrp, "ExtApiClearConcWrite", 0, ZR_CONCWRITE);
}

ZrError_t ExtApiSetRdholeFail(zrnode_t *f_zrp, unsigned long, ZrCred_t *, int *)
{
    return traced_switch(f_zrp, "ExtApiSetRdholeFail", ZR_HOLEREAD_FAIL, 0);
}

ZrError_t ExtApiClearRdholeFail(zrnode_t *f_zrp, unsigned long, ZrCred_t *, int *)
{
    return traced_switch(f_zrp, "ExtApiClearRdholeFail", 0, ZR_HOLEREAD_FAIL);
}

// Runs the same helper as ExtApiClearErrInjection, so the two differ only in the name traced.
ZrError_t ExtApiSetErrInjection(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    return err_injection(f_zrp, f_arg, "ExtApiSetErrInjection");
}

ZrError_t ExtApiClearErrInjection(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    return err_injection(f_zrp, f_arg, "ExtApiClearErrInjection");
}
