// After the client information changed (the local port mapper's port among
// it): every proxy-server mount registers its listeners again. A file of
// its own, so that a program may bring its own definition.
#include "client/net/zrpxsrv.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"

extern ModuleLogInfo_t proxy_subr_log;

[[maybe_unused]] static const char zr_srcfile[] = "client/net/pxrefresh";

void PxSrvRefreshListens(void)
{
    if (zrAcqReadLock(&FsList.fi_rwlock, 0) != ZR_OK) {
        ZRTRACE(proxy_subr_log, 0x1, "PxSrvRefreshListens: error %d", static_cast<int>(ZR_ESRCH));
        return;
    }
    for (Link_t *l = FsList.fi_mi.h_first; l != nullptr; l = l->n_next) {
        auto *mi = static_cast<MountInfo_t *>(l->n_data);
        if (mi->mi_mnt_opt & MI_OPT_PXSERVER)
            PxSrvRecon(mi, mi->mi_fsmcon);
    }
    zrRelLock(&FsList.fi_rwlock);
}
