// The stripe-group table of a mount (mi_ptab).
#include "client/misclib/zrmemalloc.h"
#include "client/net/zrfsreq.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrsgroup.h"

ZrError_t ZrAllocPartTable(MountInfo_t *f_mi, uint32_t f_count)
{
    // Groups beyond the table could not be recorded: such a file system is
    // refused rather than overrun the table.
    if (f_count > MI_MAXPGROUPS) {
        sLog(2, "fs '%s': %u stripe groups exceed the %u a mount can hold", f_mi->mi_fsmcon->fc_fsname, f_count,
             MI_MAXPGROUPS);
        return ZR_EINVAL;
    }
    uint32_t bytes = MI_MAXPGROUPS * sizeof(PartInfo_t *);
    PartInfo_t **tab = static_cast<PartInfo_t **>(zrZoneAlloc(bytes, ALLOC_NORM, rawZone));
    if (tab == nullptr) {
        sLog(6, "fs '%s': no memory for the stripe-group table", f_mi->mi_fsmcon->fc_fsname);
        return ZR_ENOMEM;
    }
    linuxif_memset(tab, 0, bytes);
    f_mi->mi_ptab = tab;
    f_mi->mi_ptabsize = MI_MAXPGROUPS;
    f_mi->mi_npgroups = f_count;
    return ZR_OK;
}

void ZrFreePartTable(MountInfo_t *f_mi)
{
    if (f_mi->mi_ptab == nullptr)
        return;
    for (uint32_t i = 0; i < f_mi->mi_ptabsize; i++)
        if (f_mi->mi_ptab[i] != nullptr)
            FreePartGroup(f_mi->mi_ptab[i]);
    zrZoneFree(f_mi->mi_ptab, f_mi->mi_ptabsize * static_cast<uint32_t>(sizeof(PartInfo_t *)), rawZone);
    f_mi->mi_ptab = nullptr;
    f_mi->mi_ptabsize = 0;
}
