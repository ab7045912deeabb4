// Stand-ins for what the node cache, the attribute cache and node release
// call in code not built yet: the cookie flush of purged nodes, the data
// path's buffers and extents, the directory block cache, the name-cache
// purge, the extended-attribute cache and client quotas. Each is a weak
// definition with the owner's contract in its simplest safe form; the
// owner's definition replaces it (and this file loses the entry).
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrfsreq.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrnodecache.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"
#include "include/bytecodec.h"

#define ZR_STANDIN __attribute__((weak))

namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_nodestandins";

void zero_slot(FlushBuf_t *f_fb, uint32_t f_slot)
{
    ZrByteWriter w(f_fb->f_vopbuf->mb_msgaddr, f_fb->f_vopbuf->mb_msglen);
    w.seek(FLUSH2PC_OFF_COOKIES + 8u * f_slot);
    w.be64(0);
}

void send_dmon(void *f_mi, void *f_hl, void *f_fb)
{
    SendFlushBuf(static_cast<MountInfo_t *>(f_mi), static_cast<ZrHash_t *>(f_hl), static_cast<FlushBuf_t *>(f_fb));
}

// Queues the sending of a buffer; a buffer that cannot be queued is
// dropped (the manager keeps those cookies). The bucket is write-held.
void queue_send(MountInfo_t *f_mi, ZrHash_t *f_hl, FlushBuf_t *f_fb)
{
    if (_DebugDmonEnqReq(&f_mi->mi_dmonq, reinterpret_cast<dmonfunc_t>(send_dmon), "SendFlushBuf", 3, f_mi, f_hl,
                         f_fb, nullptr) != ZR_OK) {
        sLog(3, "Can't schedule cookie flush to fsm.");
        FreeFlush2pc(f_hl, f_fb, LOCK_HELD, 1);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Cookie flush.

ZR_STANDIN ZrError_t AddFlushBuf(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t **f_flushbuf, zrnode_t *f_zrp,
                                 uint32_t *f_cookiecnt)
{
    FlushBuf_t *fb = *f_flushbuf;
    ZR_KASSERT(fb != nullptr);
    uint32_t n = *f_cookiecnt;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_hashlist->h_spinlock, &fl);
        ZR_KASSERT(n < FLUSH2PC_MAX_COOKIES && n == Flush2pcCount(fb));
        int rc = ZrSplayInsert(&fb->f_tree, f_zrp->zr_cookie, &fb->f_splaylink[n], &fb->f_splaylink[n]);
        if (rc == ZR_OK)
            rc = Flush2pcAddCookie(fb, f_zrp->zr_cookie);
        linuxif_spinunlock_irqrestore(&f_hashlist->h_spinlock, fl);
        if (rc == ZR_EEXIST)
            return ZR_OK;
        if (rc != ZR_OK)
            return static_cast<ZrError_t>(rc);
    }
    if (++*f_cookiecnt < FLUSH2PC_MAX_COOKIES)
        return ZR_OK;
    queue_send(f_mi, f_hashlist, fb);
    *f_cookiecnt = 0;
    *f_flushbuf = nullptr;
    return AllocFlush2pc(f_hashlist, f_flushbuf);
}

ZR_STANDIN void ForceFlushBuf(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf)
{
    if (f_flushbuf != nullptr)
        queue_send(f_mi, f_hashlist, f_flushbuf);
}

ZR_STANDIN void SendFlushBuf(MountInfo_t *f_mi, ZrHash_t *f_hashlist, FlushBuf_t *f_flushbuf)
{
    ZrError_t err = SendFlushIntent(f_mi, f_hashlist, f_flushbuf);
    if (err != ZR_OK) {
        FreeFlush2pc(f_hashlist, f_flushbuf, LOCK_FREE, err != ZR_EBUSY);
        return;
    }
    // No node-change notice may be half applied when the cookies go.
    FsmConnection_t *fc = f_mi->mi_fsmcon;
    if (zrAcqWriteLock(&fc->fc_node_chg_lock, ZR_LOCK_NOINTR) == ZR_OK)
        zrRelLock(&fc->fc_node_chg_lock);
    (void)SendFlushCommit(f_mi, f_hashlist, f_flushbuf);
}

ZR_STANDIN void ScanFlushList(ZrHash_t *f_hashlist, ZrCookie_t f_cookie)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_hashlist->h_spinlock, &fl);
    for (Link_t *l = f_hashlist->h_flushlist.h_first; l != nullptr; l = l->n_next) {
        FlushBuf_t *fb = static_cast<FlushBuf_t *>(l->n_data);
        ZR_KASSERT(Flush2pcCount(fb) <= FLUSH2PC_MAX_COOKIES);
        void *info = nullptr;
        if (ZrSplayFind(&fb->f_tree, nullptr, f_cookie, &info, nullptr, nullptr) != ZR_OK)
            continue;
        ZrSplayNode_t *slot = static_cast<ZrSplayNode_t *>(info);
        int rc = ZrSplayDelete(&fb->f_tree, f_cookie, slot);
        ZR_KASSERT(rc == ZR_OK);
        zero_slot(fb, static_cast<uint32_t>(slot - fb->f_splaylink));
        break;
    }
    linuxif_spinunlock_irqrestore(&f_hashlist->h_spinlock, fl);
}

// ---------------------------------------------------------------------------
// Data path: no buffers yet (the extent cache is client/vfs/zrextent.h).

ZR_STANDIN void ConvertAllRsvdExtents(zrnode_t *) {}
ZR_STANDIN ZrError_t zrFlushBufs(zrnode_t *, int) { return ZR_OK; }
ZR_STANDIN ZrError_t zrFlushBufsRange(zrnode_t *, int, uint64_t, uint64_t, int, int *f_started)
{
    if (f_started != nullptr)
        *f_started = 0;
    return ZR_OK;
}
ZR_STANDIN void zrRemoveBufs(zrnode_t *, int) {}
ZR_STANDIN uint64_t get_bip_seqno(MountInfo_t *) { return 1; }

// ---------------------------------------------------------------------------
// Directory block cache: no blocks are cached yet; what the owner does for
// every node is kept.
ZR_STANDIN void zrdir_inval_cache(zrnode_t *f_zrdp, int)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrdp->zr_spinlock, &fl);
    if (f_zrdp->zr_attr.filetype == VOP_FILETYPE_DIR)
        f_zrdp->zr_dirgen++;
    f_zrdp->zr_bufmtime.tv_sec = 1;
    linuxif_spinunlock_irqrestore(&f_zrdp->zr_spinlock, fl);
}

// Name cache: a caller holding the node spin lock only marks the node; the
// next purge made without it clears the mark.
ZR_STANDIN void _ZrNcPurge(zrnode_t *f_zrp, int f_locked)
{
    if (f_locked) {
        f_zrp->zr_flags2 |= ZR_NC_PURGE;
        return;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    f_zrp->zr_flags2 &= ~ZR_NC_PURGE;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}

// Extended attributes are not cached yet.
ZR_STANDIN void zrfs_xattr_cache_invalidate(zrnode_t *) {}
ZR_STANDIN void zrfs_xattr_cache_free(zrnode_t *) {}
