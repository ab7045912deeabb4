// The per-mount cache of NT security descriptors by key. Entries are never
// evicted: a descriptor stays cached from its first set or read until the
// mount goes. A key names a descriptor only by length and CRC, so a hit is
// taken for a set only when the cached bytes are the caller's.
#include "client/vfs/zrsecdesc.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmextvops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrattr.h"
#include "common/zrcrc.h"

// Keeps a mount's NT security descriptors in memory and moves them to and from the manager. An
// entry sits in a splay tree for lookup by key and in a list that SecDescDestroy empties, both
// under milinux_ntsd_spinlock. A set derives the key from the bytes, sends an uncached descriptor
// to the manager, caches it and stores the key in the node; a get fetches, validates and caches on
// a miss. A buffer that enters the cache belongs to it, so callers compare the pointer they get
// back with their own. SecDescInit has to run before any lookup.
extern ModuleLogInfo_t security_log;

int32_t g_SecDescCacheNbrEntries = 0;

namespace {
[[maybe_unused]] const char zr_srcfile[] = "client/vfs/sec_desc";

constexpr uint16_t kTreeFlags = 2;
constexpr uint32_t kFlushSdKey = 0x3CE;
constexpr int kStatEvery = 100;
constexpr char kDeadStamp[] = "DeadSd!";

// Buffer sizes are computed in 64 bits: a key's length may be anything.
uint64_t buf_size(uint64_t f_len) { return (f_len + 7) & ~uint64_t{7}; }
uint32_t key_len(zr_security_key_t f_key) { return static_cast<uint32_t>(f_key >> 32); }

bool uses_sd(MountInfo_t *f_mi)
{
    ZrSpinHold s(&f_mi->mi_spinlock);
    return (f_mi->mi_mnt_opt & MI_OPT_NTSD) != 0;
}

linuxmi_t *md(MountInfo_t *f_mi) { return &f_mi->mi_machdep; }

void free_entry(SecDescCacheEnt_t *f_e) { zrZoneFree(f_e, sizeof *f_e, 0); }
}  // namespace

uint32_t _SecDescSdToCrc(const uint8_t *f_sd, uint32_t f_len)
{
    return f_len == 0 ? 0 : Crc32(f_sd, static_cast<long>(f_len));
}

// Length in the upper 32 bits, CRC in the lower: 200 bytes with CRC 0x89ABCDEF give
// 0x000000C889ABCDEF. key_len takes the length out again.
zr_security_key_t _SecDescSdToKey(const uint8_t *f_sd, uint32_t f_len)
{
    return (uint64_t{f_len} << 32) | _SecDescSdToCrc(f_sd, f_len);
}

// Rounds the size up to a multiple of 8, so 13 bytes get 16, and zeroes the tail too. Length 0 or
// a rounded size above ZR_SD_MAX is ZR_EINVAL; *f_sd is null after a failure.
ZrError_t SecDescSdAlloc(uint32_t f_len, uint8_t **f_sd)
{
    *f_sd = nullptr;
    uint64_t size = buf_size(f_len);
    if (size == 0 || size > ZR_SD_MAX)
        return ZR_EINVAL;
    uint8_t *p = static_cast<uint8_t *>(zrZoneAlloc(static_cast<uint32_t>(size), ALLOC_NORM, rawZone));
    if (p == nullptr)
        return ZR_ENOMEM;
    memset(p, 0, size);
    *f_sd = p;
    return ZR_OK;
}

// f_len must be the length given at allocation, since the size to free is worked out from it. The
// 7-byte stamp fits even the smallest buffer, which has 8. A null buffer is accepted.
void SecDescSdFree(uint32_t f_len, uint8_t **f_sd)
{
    if (*f_sd == nullptr)
        return;
    // A stale reference then shows what it points to.
    linuxif_memcpy(*f_sd, kDeadStamp, sizeof kDeadStamp - 1);
    zrZoneFree(*f_sd, static_cast<uint32_t>(buf_size(f_len)), rawZone);
    *f_sd = nullptr;
}

ZrError_t SecDescInit(MountInfo_t *f_mi)
{
    InitHdr(&md(f_mi)->milinux_ntsd_head);
    linuxif_spinlock_init(&md(f_mi)->milinux_ntsd_spinlock);
    ZrSplayInit(&md(f_mi)->milinux_ntsd_tree, nullptr, kTreeFlags);
    return md_SecDescInit(f_mi);
}

void SecDescDestroy(MountInfo_t *f_mi)
{
    md_SecDescDestroy(f_mi);
    linuxmi_t *m = md(f_mi);
    ZrSpinHold s(&m->milinux_ntsd_spinlock);
    while (!EmptyList(&m->milinux_ntsd_head)) {
        SecDescCacheEnt_t *e = static_cast<SecDescCacheEnt_t *>(RemoveFirstNode(&m->milinux_ntsd_head));
        __atomic_sub_fetch(&g_SecDescCacheNbrEntries, 1, __ATOMIC_RELAXED);
        // The entry still supplies the key and the tree link for these steps, so it is freed last.
        SecDescSdFree(key_len(e->sdce_sdkey), &e->sdce_sdp);
        (void)ZrSplayDelete(&m->milinux_ntsd_tree, e->sdce_sdkey, &e->sdce_splaylink);
        free_entry(e);
    }
}

// Hands out the cache's own buffer, not a copy: the caller must not free it, and it stays valid
// until SecDescDestroy. A hit also moves to the front of the list.
ZrError_t _SecDescCacheFind(MountInfo_t *f_mi, zr_security_key_t f_key, uint8_t **f_sd)
{
    linuxmi_t *m = md(f_mi);
    *f_sd = nullptr;
    ZrSpinHold s(&m->milinux_ntsd_spinlock);
    void *info = nullptr;
    if (ZrSplayFind(&m->milinux_ntsd_tree, nullptr, f_key, &info, nullptr, nullptr) != 0)
        return ZR_ENOENT;
    SecDescCacheEnt_t *e = static_cast<SecDescCacheEnt_t *>(info);
    RemoveNode(&m->milinux_ntsd_head, &e->sdce_link);
    InsertFirstNode(&m->milinux_ntsd_head, &e->sdce_link);
    *f_sd = e->sdce_sdp;
    return ZR_OK;
}

// On ZR_OK *f_sd is what the cache holds: either the caller's buffer, now owned by the cache, or
// an equal one cached earlier, and then the caller still has to free its own. On an error the
// caller keeps its buffer.
ZrError_t _SecDescCacheSd(MountInfo_t *f_mi, zr_security_key_t f_key, uint8_t **f_sd, uint32_t *f_mode)
{
    // Allocated before the spin lock is taken, because this allocation may sleep. The price is an
    // entry that is thrown away when the key turns out to be present.
    SecDescCacheEnt_t *e = static_cast<SecDescCacheEnt_t *>(zrZoneAlloc(sizeof(SecDescCacheEnt_t), ALLOC_NORM, 0));
    if (e == nullptr)
        return ZR_ENOMEM;
    memset(e, 0, sizeof *e);
    e->sdce_sdkey = f_key;
    e->sdce_sdp = *f_sd;
    InitNode(&e->sdce_link, e);
    uint32_t mode = 0;
    (void)md_SecDescSdToEveryoneMode(*f_sd, &mode);
    linuxmi_t *m = md(f_mi);
    ZrError_t err = ZR_OK;
    int32_t count = -1;
    {
        ZrSpinHold s(&m->milinux_ntsd_spinlock);
        void *info = nullptr;
        // Looked up again under the lock, since another thread may have cached the key after the
        // caller's own lookup missed.
        if (ZrSplayFind(&m->milinux_ntsd_tree, nullptr, f_key, &info, nullptr, nullptr) == 0) {
            SecDescCacheEnt_t *have = static_cast<SecDescCacheEnt_t *>(info);
            if (memcmp(have->sdce_sdp, *f_sd, key_len(f_key)) != 0) {
                err = ZR_EEXIST;
            } else {
                *f_sd = have->sdce_sdp;
                *f_mode = have->sdce_mode;
            }
        } else {
            e->sdce_mode = mode;
            err = static_cast<ZrError_t>(ZrSplayInsert(&m->milinux_ntsd_tree, f_key, e, &e->sdce_splaylink));
            if (err == ZR_OK) {
                InsertFirstNode(&m->milinux_ntsd_head, &e->sdce_link);
                *f_mode = mode;
                // Null marks the entry as taken: the count below goes up by one and the free is
                // skipped.
                e = nullptr;
            }
        }
        // Adding 0 just reads the count when nothing was inserted.
        count = __atomic_add_fetch(&g_SecDescCacheNbrEntries, e == nullptr ? 1 : 0, __ATOMIC_RELAXED);
    }
    if (e != nullptr)
        free_entry(e);
    if (count != 0 && count % kStatEvery == 0)
        sLog(6, "Quelvorn Client: STAT: SD Cache for '%s' at %d entries.", f_mi->mi_mntpoint, count);
    return err;
}

// *f_sd comes back null if the call fails before the bytes are cached, and the buffer is then
// still the caller's. Once they are cached it points to the cache's copy, even when FlushAttrs
// fails afterwards; *f_key is written only on full success.
ZrError_t SecDescSdSet(zrnode_t *f_zrp, uint32_t f_len, zr_security_key_t *f_key, uint8_t **f_sd)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    uint8_t *own = *f_sd;
    *f_sd = nullptr;
    if (!uses_sd(mi))
        return ZR_ENOTSUPP;
    if (f_len == 0 || own == nullptr || f_len > ZR_SD_MAX)
        return ZR_EINVAL;
    zr_security_key_t key = _SecDescSdToKey(own, f_len);
    uint8_t *sd = nullptr;
    ZrError_t err = _SecDescCacheFind(mi, key, &sd);
    if (err == ZR_OK) {
        // Same length and CRC is not the same descriptor: the key cannot
        // name two, so the file must not get the other one.
        if (memcmp(sd, own, f_len) != 0) {
            ZRTRACE(security_log, 0x4, "SecDescSdSet zrp 0x%p key 0x%llx held by another descriptor",
                    static_cast<void *>(f_zrp), static_cast<unsigned long long>(key));
            return ZR_EEXIST;
        }
    } else {
        // The manager gets the descriptor before the cache does, so a later hit on the key can
        // skip this request.
        err = FsmSetNTSecurityDescriptor(mi->mi_fsmcon, key, own);
        if (err != ZR_OK)
            return err;
        sd = own;
        uint32_t mode = 0;
        err = _SecDescCacheSd(mi, key, &sd, &mode);
        if (err != ZR_OK)
            return err;
    }
    *f_sd = sd;
    {
        ZrSpinHold s(&f_zrp->zr_spinlock);
        // Flag and key change in one lock hold, so a reader under the lock cannot see the new key
        // without its dirty mark.
        f_zrp->zr_flags |= ZR_SDKEY_DIRTY;
        f_zrp->zr_attr.nt_sd_key = key;
    }
    // A node being created sends the key with its creation.
    if (f_zrp->zr_cookie != 0) {
        err = FlushAttrs(f_zrp, kFlushSdKey);
        if (err != ZR_OK)
            return err;
    }
    *f_key = key;
    return ZR_OK;
}

// The bytes returned belong to the cache and must not be freed. A mount without the descriptor
// option and a key of 0 both give ZR_ENOENT; a length above ZR_SD_MAX gives ZR_EINVAL before
// anything is allocated.
ZrError_t SecDescSdGet(zr_security_key_t f_key, zrnode_t *f_zrp, uint8_t **f_sd)
{
    *f_sd = nullptr;
    MountInfo_t *mi = f_zrp->zr_mi;
    if (!uses_sd(mi) || f_key == 0)
        return ZR_ENOENT;
    uint32_t len = key_len(f_key);
    if (len > ZR_SD_MAX)
        return ZR_EINVAL;
    uint8_t *sd = nullptr;
    ZrError_t err = _SecDescCacheFind(mi, f_key, &sd);
    if (err == ZR_OK) {
        *f_sd = sd;
        return ZR_OK;
    }
    if (err != ZR_ENOENT)
        return err;
    uint8_t *buf = nullptr;
    err = SecDescSdAlloc(len, &buf);
    // A key with length 0 names no descriptor, so the allocator's ZR_EINVAL is reported as not
    // found.
    if (err != ZR_OK)
        return err == ZR_EINVAL ? ZR_ENOENT : err;
    do {
        err = FsmGetNTSecurityDescriptor(mi->mi_fsmcon, f_key, buf);
    } while (ZrNsResend(err, false));
    if (err != ZR_OK) {
        SecDescSdFree(len, &buf);
        return err;
    }
    // Checked before caching, because a cached entry is not replaced and bad bytes would stay
    // until the mount goes. ZR_EAGAIN leaves the retry to the caller.
    if (!md_SecDescSdIsValid(len, buf)) {
        sLog(3, "File cookie 0x%llx has bad security descriptor key 0x%llx retrying",
             static_cast<unsigned long long>(f_zrp->zr_cookie), static_cast<unsigned long long>(f_key));
        SecDescSdFree(len, &buf);
        return ZR_EAGAIN;
    }
    sd = buf;
    uint32_t mode = 0;
    err = _SecDescCacheSd(mi, f_key, &sd, &mode);
    if (err == ZR_OK) {
        // Another thread cached the same bytes during the fetch, so its copy is returned and this
        // one freed.
        if (sd != buf)
            SecDescSdFree(len, &buf);
        *f_sd = sd;
        return ZR_OK;
    }
    SecDescSdFree(len, &buf);
    // Other bytes came in under this key first. The cache holds one entry for a key, so that entry
    // is the answer.
    if (err == ZR_EEXIST)
        return _SecDescCacheFind(mi, f_key, f_sd);
    return err;
}

// Looks only in the cache and does not fetch, so 0 can mean an uncached key as well as a mode of
// 0.
uint32_t SecDescEveryoneMode(MountInfo_t *f_mi, zr_security_key_t f_key)
{
    linuxmi_t *m = md(f_mi);
    ZrSpinHold s(&m->milinux_ntsd_spinlock);
    void *info = nullptr;
    if (ZrSplayFind(&m->milinux_ntsd_tree, nullptr, f_key, &info, nullptr, nullptr) != 0)
        return 0;
    return static_cast<SecDescCacheEnt_t *>(info)->sdce_mode;
}
