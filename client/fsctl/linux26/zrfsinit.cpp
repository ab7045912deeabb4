// Module start and end, and the entry points the layer takes.
#include "client/fsctl/linux26/zrfsctl.h"

#include "client/fsctl/linux26/fsctl_calls.h"
#include "client/linuxif/linuxif_module.h"
#include "client/misclib/linux/md_linuxif.h"
#include "client/misclib/zrlock.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/zrras.h"
#include "client/vfs/zrfsinfo.h"

extern ModuleLogInfo_t md_vfsops_log;

namespace {

const char kFsType[] = "zrfs";
// The daemon zone's element, allocated once at start to prove the zone works.
constexpr uint32_t kProbeSize = 112;

// What module end and a failed start undo after the core start succeeded,
// in the end's order.
void undo_core(void)
{
    // The queue's daemons and zones go below: no failure may reach it now.
    __atomic_store_n(&ZrRasHook, static_cast<zr_ras_hook_t>(nullptr), __ATOMIC_RELEASE);
    LinuxRemoveModules();
    RemoveLogModules();
    zrTerminateLockModule();
    ZrfsShutdown();
    DmigFsMsghFreeAll();
    zrZoneDestroyAll();
    UnInitDebugLog();
}

} // namespace

int version_mismatch = 0;

const linuxif_module_t zrfs_module = {LinuxZrfsInit, zrfs_cleanup, zrfsctl_ioctl, zrfsctl_release};

// A failed step undoes the steps before it, so a start can be tried again.
int LinuxZrfsInit(void)
{
    if (linuxif_verify(zrfs_linuxif_table, zrfs_linuxif_size_table) != 0) {
        version_mismatch = 1;
        return 1;
    }
    version_mismatch = 0;
    DmigFsMsghInit();
    ZrError_t zerr = ZrfsInit();
    int result = 0;
    if (zerr != ZR_OK) {
        result = VopErrtoLinux(zerr);
        DmigFsMsghFreeAll();
    } else {
        FsList.fi_machdep.filinux_fstype = 0;
        LinuxAddModules();
        SetLogLevel(~0ull, ~0ull);
        void *probe = zrZoneAlloc(kProbeSize, ALLOC_NOSLEEP, dmonZone);
        if (probe == nullptr) {
            result = VopErrtoLinux(ZR_ENOMEM);
        } else {
            zrZoneFree(probe, kProbeSize, dmonZone);
            result = linuxif_register_filesystem(kFsType);
        }
        ZRTRACE(md_vfsops_log, 4, "LinuxZrfsInit zrerror/%d syserr/%d", static_cast<int>(zerr), result);
        if (result != 0)
            undo_core();
        else
            // Allocation failures report through the queue: the failing
            // thread must neither allocate nor wait for the port mapper.
            __atomic_store_n(&ZrRasHook, &ZrQueueRasEvent, __ATOMIC_RELEASE);
    }
    if (result != 0)
        sLog(5, "Can not initialize filesystem, system error %d", result);
    return result;
}

int zrfs_cleanup(void)
{
    ZRTRACE(md_vfsops_log, 1, "cleanup_module entry");
    if (version_mismatch) {
        version_mismatch = 0;
        return 0;
    }
    ZrError_t err = ZrUnmountAll(0x8, 0x100000, 2);
    if (err != ZR_OK) {
        sLog(5, "Can not unmount all filesystems");
    } else {
        FreeNc();
        FreeDcache();
        FreeFsDiskList();
        ShutdownPmcon(0);
        (void)linuxif_unregister_filesystem(kFsType);
        dmig_drop_all_sessions();
        dmfs_destroy_fsm();
        undo_core();
    }
    ZRTRACE(md_vfsops_log, 2, "cleanup_module error 0x%x", static_cast<unsigned>(err));
    return err;
}
