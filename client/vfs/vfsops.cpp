// Core start and shutdown of the client.
#include "client/vfs/vfsops.h"

#include "client/misclib/zrhamon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"

extern ModuleLogInfo_t vfsops_log;

namespace {

kelstat_tbl_t *const kGlobalTables[] = {&kelstat_tbl_vfsops, &kelstat_tbl_vnops, &kelstat_tbl_bcache};

} // namespace

void ZrDefaultMountArgs(mntargs_t *f_ma)
{
    linuxif_memset(f_ma, 0, sizeof *f_ma);
    f_ma->ma_ndmons = 12;
    f_ma->ma_naiodmons = 8;
    f_ma->ma_retrans = 12;
    f_ma->ma_sysloglevel = 6;
    f_ma->ma_timeout = 100;
    f_ma->ma_mntretrans = 1;
    f_ma->ma_mntretry = 100;
    f_ma->ma_cachelow = 28672;
    f_ma->ma_cachehigh = 30720;
    f_ma->ma_cachemax = 40960;
    f_ma->ma_cacheholdsecs = 45;
    f_ma->ma_cachebufsize = 65536;
    f_ma->ma_buffercachecap = 32;
    f_ma->ma_buffercache_iods = 8;
    f_ma->ma_buffercache_readahead = 16;
    f_ma->ma_stripeclusters = 8;
    f_ma->ma_attrflushsecs = 30;
    f_ma->ma_shattrflushsecs = 2;
    f_ma->ma_memalign = 512;
    f_ma->ma_blkbufsize = 0x80000;
    f_ma->ma_nrtiotokenhold = 60;
    f_ma->ma_dircachesize = 0xa00000;
    linuxif_strcpy(f_ma->ma_fsdispname, "QVFS");
    f_ma->ma_pxpath = 2;
    f_ma->ma_io_penalty_time = 300;
}

ZrError_t ZrfsInit(void)
{
    zrInitLockModule();
    // Every lock, list and wait of FsList back in its initial state.
    FsListReset();
    InitDebugLog(ZRLOG_DEFAULT_SIZE);
    (void)InitSyslog(6);
    if (zrZoneInit() != ZR_OK) {
        ZRTRACE(vfsops_log, 0x2, "ZrfsInit return error %d", static_cast<int>(ZR_ENOMEM));
        // A start that failed can be tried again.
        zrTerminateLockModule();
        return ZR_ENOMEM;
    }
    AddLogModules();
    SetLogLevel(~0ull, ~0ull);
    ZrDefaultMountArgs(&FsList.fi_defargs);
    InitDmonQueue(&FsList.fi_dmonq, "fi_dmonq");
    HAmonInit();
    ZrDumpMemSizes();
    for (kelstat_tbl_t *t : kGlobalTables)
        kelstat_grp_insert(&kelstat_grp_qvfs, t);
    kelstat_grp_reset(&kelstat_grp_qvfs, KELSTAT_ARR_ALL);
    InitPermChkDisabled();
    return ZR_OK;
}

// Every table the start inserted leaves the group: a table left behind
// would be read after the module's memory is gone.
void ZrfsShutdown(void)
{
    for (kelstat_tbl_t *t : kGlobalTables)
        kelstat_grp_remove(&kelstat_grp_qvfs, t);
    TearDownPermChkDisabled();
    HAmonShutdown();
    DestroyDmonQueue(&FsList.fi_dmonq);
}
