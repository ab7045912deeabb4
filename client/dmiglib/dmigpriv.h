// Helpers shared by the per-file data-management requests: the caller's
// identity and mount state, the node's lock for a handler's length, and
// zeroed kernel staging records.
#pragma once
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"

namespace dmigpriv {

inline constexpr char zr_srcfile[] = "client/dmiglib/dmigpriv";

// Flush flags of a data-management change of a node's attributes.
constexpr uint32_t kFlushDmig = 750;

inline bool is_root() { return linuxif_get_fsuid() == 0; }

inline bool read_only(const zrnode_t *f_zrp) { return (f_zrp->zr_mi->mi_mnt_opt & MI_OPT_RDONLY) != 0; }

// The node's lock for the length of a handler: the caller's, or taken
// here after verifying the node. Given back on every exit.
class NodeUse {
public:
    NodeUse(zrnode_t *f_zrp, int f_vmode, struct _ZrCred *f_cred, int f_locked)
        : zrp_(f_zrp), vmode_(f_vmode), took_(!f_locked)
    {
        err_ = took_ ? VerifyZrp(f_zrp, f_vmode, 1, f_cred) : ZR_OK;
        if (err_ != ZR_OK)
            took_ = false;
    }
    ~NodeUse()
    {
        if (took_)
            zrRelLock(&zrp_->zr_rwlock);
    }
    NodeUse(const NodeUse &) = delete;
    NodeUse &operator=(const NodeUse &) = delete;
    ZrError_t err() const { return err_; }
    // A manager round trip without the node's lock (and with a reference),
    // the lock taken back uninterruptibly whatever the trip gave.
    template <typename F> ZrError_t unlocked(F f)
    {
        ZR_HOLD(zrp_);
        zrRelLock(&zrp_->zr_rwlock);
        ZrError_t err = f();
        ZrError_t lerr = vmode_ == static_cast<int>(READ_ACCESS) ? zrAcqReadLock(&zrp_->zr_rwlock, ZR_LOCK_NOINTR)
                                                                   : zrAcqWriteLock(&zrp_->zr_rwlock, ZR_LOCK_NOINTR);
        ZR_KASSERT(lerr == ZR_OK);
        ZR_RELE(zrp_);
        return err;
    }

private:
    zrnode_t *zrp_;
    int vmode_;
    bool took_;
    ZrError_t err_ = ZR_OK;
};

// A zeroed kernel staging record.
struct Staging {
    uint8_t *p;
    uint32_t size;
    explicit Staging(uint32_t n) : size(n)
    {
        p = static_cast<uint8_t *>(zrZoneAlloc(n, ALLOC_NOSLEEP, rawZone));
        if (p)
            linuxif_memset(p, 0, n);
    }
    ~Staging()
    {
        if (p)
            zrZoneFree(p, size, rawZone);
    }
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;
    ZrError_t in(const void *f_ubuf, uint32_t n) const
    {
        if (p == nullptr)
            return ZR_ENOMEM;
        return linuxif_copy_from_user(p, f_ubuf, n) != 0 ? ZR_EFAULT : ZR_OK;
    }
    ZrError_t out(void *f_ubuf) const { return linuxif_copy_to_user(f_ubuf, p, size) != 0 ? ZR_EFAULT : ZR_OK; }
};

} // namespace dmigpriv
