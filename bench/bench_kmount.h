// A mount's manager connection to the stand-in manager, with the daemons of
// its queues, for the benchmarks of the kernel client's exchanges. Built
// once; a failure to set it up aborts the benchmark.
#pragma once
#include <unistd.h>
#include <cstdlib>
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/net/zrsock.h"
#include "client/vfs/zrmount.h"
#include "sim/sim_manager.h"

namespace qvbench {

inline void quiet_log(const char *) {}

// A hard-mounted manager connection of f_mi to the stand-in on loopback,
// connected, with its input thread running (the handshake is not ours).
inline FsmConnection_t *connect_manager(SimManager &f_mgr, MountInfo_t *f_mi)
{
    mntargs_t ma = {};
    ma.ma_mountoptions = 0x2;   // hard: a slow run never times out
    ma.ma_timeout = 100;
    FsmConnection_t *fc = nullptr;
    if (AllocFsmCon(&ma, &fc) != ZR_OK)
        abort();
    fc->fc_mi = f_mi;
    in46addr_t lo = {};
    lo.s6_addr[10] = lo.s6_addr[11] = 0xff;
    lo.s6_addr[12] = 127;
    lo.s6_addr[15] = 1;
    fc->fc_remoteaddress = lo;
    fc->fc_remoteport = f_mgr.Port();
    ZrSockInit(fc->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
    size_t served = f_mgr.ConnectionsServed();
    if (ZrSockCreate(fc) != ZR_OK || ZrSockConnect(fc, &lo, f_mgr.Port()) != ZR_OK)
        abort();
    // The stand-in may speak first once it serves the connection.
    while (f_mgr.ConnectionsServed() == served)
        usleep(100);
    fc->fc_flags |= FC_CONNECTED;
    if (InitSockHandlers(fc) != ZR_OK)
        abort();
    return fc;
}

struct KernMount {
    SimManager mgr;
    MountInfo_t mi{};
    FsmConnection_t *fc = nullptr;

    KernMount()
    {
        linuxif_test_set_log_hook(quiet_log);
        if (zrZoneInit() != ZR_OK || mgr.Start() != 0)
            abort();
        mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&mi.mi_dirtylock);
        linuxif_spinlock_init(&mi.mi_px_spinlock);
        InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
        InitDmonQueue(&mi.mi_unsolicitq, "mi_unsolicitq");
        if (MdCreateDmons(5, "zrfsbench", 0) != ZR_OK || ReleaseDmons(&mi.mi_dmonq, 3, DMON_RELEASE_BIND) != ZR_OK ||
            ReleaseDmons(&mi.mi_unsolicitq, 1, DMON_RELEASE_BIND) != ZR_OK)
            abort();
        fc = connect_manager(mgr, &mi);
    }
};

} // namespace qvbench
