// Stand-ins for the node release code the cache calls (removal from the
// cache, the purge's counting, the final free, the unmount flush) and for
// the cookie flushes. Each is a weak definition with the owner's contract in
// its simplest safe form; the owner's definition replaces it (and this file
// loses the entry). Without a purge, dead nodes wait on their bucket's dead
// list until FlushZrnodes frees them.
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/zrnodecache.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"

#define ZR_STANDIN __attribute__((weak))

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_nodestandins";

// Takes a node out of its bucket's tree once; true when this call did.
bool unhash(ZrHash_t *f_hl, zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    bool was = (f_zrp->zr_flags & ZR_UNHASHED) != 0;
    f_zrp->zr_flags |= ZR_UNHASHED;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    if (was)
        return false;
    int rc = ZrSplayDelete(&f_hl->h_tree, f_zrp->zr_cookie, &f_zrp->zr_splaylink);
    ZR_KASSERT(rc == ZR_OK);
    return true;
}
} // namespace

ZR_STANDIN ZrError_t RemoveZrpEntries(zrnode_t *f_zrp, uint32_t f_flags, NeedLock_t f_hashlock, NeedLock_t f_rwlock,
                                      int f_needrele)
{
    ZrHash_t *hl = ZrHashOf(f_zrp->zr_mi, f_zrp->zr_cookie);
    ZrError_t err = ZR_OK;
    if (f_hashlock == LOCK_FREE)
        err = zrAcqWriteLock(&hl->h_lock, ZR_LOCK_NOINTR);
    if (err == ZR_OK && f_rwlock == LOCK_FREE) {
        err = zrAcqWriteLock(&f_zrp->zr_rwlock, ZR_LOCK_NOINTR);
        if (err != ZR_OK)
            zrRelLock(&hl->h_lock);
    }
    if (err == ZR_OK) {
        bool changed = false;
        // A file without names stays findable by cookie until the purge.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        bool keep = (f_zrp->zr_flags & ZRATTR_CACHED) && f_zrp->zr_attr.nchildren == 0;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        if (!keep)
            changed = unhash(hl, f_zrp);
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        if (!(f_zrp->zr_flags & ZR_BURYING) && !MemberNodeHdr(&hl->h_zrdead, &f_zrp->zr_deadlink)) {
            f_zrp->zr_flags |= ZR_DEAD | ZR_DYING;
            InsertFirstNode(&hl->h_zrdead, &f_zrp->zr_deadlink);
            changed = true;
        }
        if (changed)
            hl->h_treegen++;
        if (f_flags & ZRRM_RELEASED) {
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            MdRemoveOsNode(f_zrp);
        } else {
            if (f_zrp->zr_ip != nullptr)
                (void)MdTryInactive(f_zrp, &fl, hl);
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        }
        zrRelLock(&hl->h_lock);
        zrRelLock(&f_zrp->zr_rwlock);
    }
    if (f_needrele)
        ZR_RELE(f_zrp);
    return err;
}

ZR_STANDIN void ActivatePurge(ZrCache_t *f_cachep, MountInfo_t *f_mi, int f_count)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    if (f_count)
        f_cachep->cs_activecnt++;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
}

ZR_STANDIN void NukeZrNode(zrnode_t *f_zrp, int f_osnode)
{
    ZR_KASSERT(HdrNode(&f_zrp->zr_tmplink) == nullptr && HdrNode(&f_zrp->zr_deadlink) == nullptr &&
               HdrNode(&f_zrp->zr_lrulink) == nullptr && HdrNode(&f_zrp->zr_dirtylink) == nullptr);
    linuxif_irqflags_t fl;
    if (f_osnode == 2) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        ZR_KASSERT(!(f_zrp->zr_flags & ZR_BURYING));
        f_zrp->zr_flags |= ZR_BURYING;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    zrCheckLock(&f_zrp->zr_rwlock, UIO_WRITE);
    if (f_osnode != 0)
        MdRemoveOsNode(f_zrp);
    zrDelRwlock(&f_zrp->zr_rwlock);
    zrDelRwlock(&f_zrp->zr_resextentlock);
    ZrBcastDestroy(&f_zrp->zr_mmap_flinv);
    f_zrp->zr_magic = 0;
    if (f_zrp->basename != nullptr)
        zrZoneFree(f_zrp->basename, static_cast<uint32_t>(linuxif_strlen(f_zrp->basename)) + 1, nameMaxZone);
    if (f_zrp->zr_readevent_cond != nullptr) {
        ZrBcastDestroy(f_zrp->zr_readevent_cond);
        zrZoneFree(f_zrp->zr_readevent_cond, 64, rawZone);
    }
    linuxif_spinlock_destroy(&f_zrp->zr_spinlock);
    zrZoneFree(f_zrp, sizeof *f_zrp, zrnodeZone);
}

ZR_STANDIN ZrError_t FlushZrnodes(MountInfo_t *f_mi)
{
    ZrError_t result = ZR_OK;
    for (int b = 0; b < ZR_NHASH; b++) {
        ZrHash_t *hl = f_mi->mi_zrphash[b];
        ZrError_t err = zrAcqWriteLock(&hl->h_lock, ZR_LOCK_NOINTR);
        if (err != ZR_OK) {
            if (result == ZR_OK)
                result = err;
            continue;
        }
        // Every node stays on the LRU list from its insertion until it is
        // freed, dead ones included.
        Link_t *next = nullptr;
        for (Link_t *l = hl->h_zrlru.h_first; l != nullptr; l = next) {
            next = l->n_next;
            zrnode_t *zrp = static_cast<zrnode_t *>(l->n_data);
            if (zrp == f_mi->mi_rootzrp)
                continue;
            if (zrTryWriteLock(&zrp->zr_rwlock) != ZR_OK) {
                result = ZR_EBUSY;
                continue;
            }
            if (MdFlushNodes(f_mi, zrp, hl) != ZR_OK) {
                zrRelLock(&zrp->zr_rwlock);
                result = ZR_EBUSY;
                continue;
            }
            (void)unhash(hl, zrp);
            hl->h_treegen++;
            RemoveNode(&hl->h_zrlru, l);
            if (MemberNodeHdr(&hl->h_zrdead, &zrp->zr_deadlink))
                RemoveNode(&hl->h_zrdead, &zrp->zr_deadlink);
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
            f_mi->mi_zrnodecache.cs_activecnt--;
            linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
            NukeZrNode(zrp, 2);
        }
        zrRelLock(&hl->h_lock);
    }
    return result;
}

// No cookie flush exists before the two-phase flush is built.
ZR_STANDIN void ScanFlushList(ZrHash_t *, ZrCookie_t) {}
