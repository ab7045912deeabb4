// Helpers shared by the namespace operations (see sh_nsutil.h).
#include "client/vfs/shared/sh_nsutil.h"
#include "client/misclib/zrnames.h"
#include "client/vfs/zrpath.h"

// Both outputs are set before anything can fail, so *f_buf is null after an error or on a mount
// without conversion, and ZrNsNameFree accepts it either way. After a conversion *f_out points
// into *f_buf and dies with it.
ZrError_t ZrNsNameIn(MountInfo_t *f_mi, const char *f_name, const char **f_out, char **f_buf)
{
    *f_buf = nullptr;
    *f_out = f_name;
    if (f_mi->mi_iso8859 == 0)
        return ZR_OK;
    char *buf = static_cast<char *>(zrZoneAlloc(ZR_SYMLINK_NAME_BUFLEN, ALLOC_NORM, nameMaxZone));
    if (buf == nullptr)
        return ZR_ENOMEM;
    // A nonzero result, whatever its cause, comes back as ZR_ENAMETOOLONG, with the buffer already
    // returned to its zone.
    if (Zr8859_to_UTF8(f_name, buf, f_mi->mi_iso8859, ZR_SYMLINK_NAME_BUFLEN - 1) != 0) {
        zrZoneFree(buf, ZR_SYMLINK_NAME_BUFLEN, nameMaxZone);
        return ZR_ENAMETOOLONG;
    }
    *f_buf = buf;
    *f_out = buf;
    return ZR_OK;
}

void ZrNsNameFree(char *f_buf)
{
    if (f_buf != nullptr)
        zrZoneFree(f_buf, ZR_SYMLINK_NAME_BUFLEN, nameMaxZone);
}

void ZrNsStatEnd(MountInfo_t *f_mi, uint32_t f_op, const kelstat_timer_t *f_timer, bool f_global_only)
{
    kelstat_tbl_t *tbls[2] = {&kelstat_tbl_vnops, f_global_only ? nullptr : f_mi->mi_kelstat_tbl_vnops};
    for (kelstat_tbl_t *t : tbls) {
        if (t == nullptr)
            continue;
        // Recording takes a writable timer, so each table gets a fresh copy and both measure from
        // the same start.
        kelstat_timer_t tm = *f_timer;
        (void)kelstat_rec_time_end(t, f_op, &tm);
    }
}

bool ZrNsResend(ZrError_t f_err, bool f_wait_syncing, bool *f_interrupted)
{
    if (f_err == ZR_EAGAIN)
        return true;
    // Without f_wait_syncing, ZR_ESYNCING is final for the caller, like any other result.
    if (f_err != ZR_ESYNCING || !f_wait_syncing)
        return false;
    // A wait ends with ZR_ETIME when its time ran out; only a signal stops.
    if (ZrWait(1000000) == ZR_EINTR && f_interrupted != nullptr) {
        *f_interrupted = true;
        return false;
    }
    return true;
}

void ZrNsDirChanged(zrnode_t *f_zrdp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrdp->zr_spinlock, &fl);
    (void)UpdateTimestamps(f_zrdp, ZR_AT_MTIME | ZR_AT_CTIME);
    linuxif_spinunlock_irqrestore(&f_zrdp->zr_spinlock, fl);
    // These calls run after the spinlock is dropped; it covers only the timestamps.
    zrdir_inval_cache(f_zrdp, 0);
    ZrNcPurgeNegatives(f_zrdp, 1);
    QueueDirty(f_zrdp);
}
