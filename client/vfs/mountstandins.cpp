// Stand-ins for what the mount set-up, the release and the disk tables call
// in code that is built later: the directory and security-descriptor
// caches, the LAN proxy, the buffer cache, the quota cache and the
// I/O completion threads. Each is
// a weak definition with the owner's contract in its simplest safe form;
// the owner's definition replaces it (and this file loses the entry).
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/mounttimers.h"
#include "client/vfs/unmount.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "client/net/fsmcom.h"

#define ZR_STANDIN __attribute__((weak))

ZR_STANDIN ZrError_t InitDcache(int32_t) { return ZR_OK; }
ZR_STANDIN void FreeDcacheMi(MountInfo_t *) {}
ZR_STANDIN ZrError_t SecDescInit(MountInfo_t *) { return ZR_OK; }
ZR_STANDIN void SecDescDestroy(MountInfo_t *) {}
ZR_STANDIN ZrError_t InitPxInfo(MountInfo_t *, mntargs_t *) { return ZR_OK; }
ZR_STANDIN void FreePxInfo(MountInfo_t *) {}
ZR_STANDIN int PxGetDmonCount(MountInfo_t *) { return 0; }
ZR_STANDIN void PxCheckDiskAccess(MountInfo_t *, mi_disktab_t *) {}
ZR_STANDIN void FreeDirDupChains(MountInfo_t *) {}
ZR_STANDIN void io_retry_terminate(void) {}
ZR_STANDIN ZrError_t PxMountConnect(MountInfo_t *, FsmConnection_t *) { return ZR_ENOENT; }
ZR_STANDIN ZrError_t PxMountServe(MountInfo_t *) { return ZR_OK; }
ZR_STANDIN void PxMountShutdown(MountInfo_t *) {}
ZR_STANDIN void io_retry_setup(void) {}
ZR_STANDIN void zrFixupStripeAlignment(MountInfo_t *, int) {}
ZR_STANDIN ZrError_t StartQoSRequest(MountInfo_t *) { return ZR_OK; }
ZR_STANDIN void mi_dirgarbclean(MountInfo_t *) {}
ZR_STANDIN void RtTokenCheck(MountInfo_t *) {}
ZR_STANDIN void ZrRtioChime(PartInfo_t *) {}
ZR_STANDIN void ZrCancelRtio(PartInfo_t *) {}
// A buffer I/O daemon with no buffers to write: it counts itself out at once.
ZR_STANDIN void ZrBufIODaemon(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_iorspinlock, &fl);
    f_mi->mi_buffercache_iods--;
    linuxif_spinunlock_irqrestore(&f_mi->mi_iorspinlock, fl);
    ZrBcastRelease(&f_mi->mi_bcdone);
}
ZR_STANDIN void RtioTerminate(MountInfo_t *) {}

// One record per buffer size on FsList.fi_buff_cache, counted by its
// mounts; its geometry only (no buffers until the buffer cache exists).
ZR_STANDIN bufinfo_t *ZrInitBufInfo(uint32_t f_bufsize, uint32_t, uint32_t, uint32_t f_cap, uint32_t f_lowdirty,
                                    uint32_t f_highdirty, int)
{
    bufinfo_t *fresh = static_cast<bufinfo_t *>(zrZoneAlloc(sizeof(bufinfo_t), ALLOC_NORM, noZone));
    if (fresh == nullptr)
        return nullptr;
    linuxif_memset(fresh, 0, sizeof *fresh);
    fresh->bi_magic = BI_MAGIC;
    linuxif_spinlock_init(&fresh->bi_bcspinlock);
    linuxif_spinlock_init(&fresh->bi_statspinlock);
    fresh->bi_bufsize = f_bufsize;
    fresh->bi_cap = static_cast<int32_t>(f_cap);
    uint64_t nbufs = (static_cast<uint64_t>(f_cap) << 20) / f_bufsize;
    fresh->bi_nbufs = static_cast<int32_t>(nbufs > 0x7fffffff ? 0x7fffffff : nbufs);
    uint64_t low = f_lowdirty != 0 ? (static_cast<uint64_t>(f_lowdirty) << 20) / f_bufsize : nbufs / 4;
    uint64_t high = f_highdirty != 0 ? (static_cast<uint64_t>(f_highdirty) << 20) / f_bufsize : nbufs / 2;
    fresh->bi_lowdirty = static_cast<int32_t>(low > 0x7fffffff ? 0x7fffffff : low);
    fresh->bi_highdirty = static_cast<int32_t>(high > 0x7fffffff ? 0x7fffffff : high);

    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    bufinfo_t *bi = FsList.fi_buff_cache;
    while (bi != nullptr && bi->bi_bufsize != f_bufsize)
        bi = bi->bi_next;
    if (bi == nullptr) {
        bi = fresh;
        fresh = nullptr;
        bi->bi_next = FsList.fi_buff_cache;
        FsList.fi_buff_cache = bi;
    }
    bi->bi_mounts++;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (fresh != nullptr)
        zrZoneFree(fresh, sizeof *fresh, noZone);
    return bi;
}

ZR_STANDIN void ZrPutBufInfo(bufinfo_t *f_bi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    bool last = --f_bi->bi_mounts == 0;
    if (last) {
        bufinfo_t **pp = &FsList.fi_buff_cache;
        while (*pp != nullptr && *pp != f_bi)
            pp = &(*pp)->bi_next;
        if (*pp == f_bi)
            *pp = f_bi->bi_next;
    }
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (last)
        zrZoneFree(f_bi, sizeof *f_bi, noZone);
}
