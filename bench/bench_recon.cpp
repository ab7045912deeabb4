// Reconnect time after a manager failover, from the loss of the socket to
// the mount being connected again, against the number of open files and
// byte-range locks the client holds (each open file holds one lock). The
// manager (stand-in) stops and starts on another port; the port mapper
// names the new port; the client finds it, rebuilds its socket, repeats the
// handshake and replays its locks and opens.
//
// Reference, measured in the same run: the replay alone (the handshake and
// the same lock restores and re-opens, on the connection as it stands), so
// the ratio shows what detecting the loss and rebuilding the socket add to
// the requests the replay must send anyway. The one-second pause before a
// socket attempt is cut short, as a trigger may, by signalling the
// connection's retry wait. Failover and reference alternate, the order
// rotating from round to round; medians over the rounds.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "bench/bench_common.h"
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmbrl.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmrecon.h"
#include "client/net/fsmtoken.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "sim/sim_manager.h"
#include "sim/sim_namespace.h"
#include "sim/sim_portmapper.h"

namespace {

using qvbench::clk;

void quiet(const char *) {}
void need(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "bench_recon: %s failed\n", what);
        abort();
    }
}

template <typename F> auto con_locked(FsmConnection_t *fc, F f)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    auto r = f();
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    return r;
}

// A host with its port mapper and one mounted file system "qvfs1".
struct Host {
    SimPortMapper pm;
    SimManager mgr;
    MountInfo_t mi{};
    FsmConnection_t *fc = nullptr;
    PartInfo_t *ptab[4] = {};
    std::vector<std::unique_ptr<zrnode_t>> nodes;
    uint64_t next_file = 0;

    Host()
    {
        linuxif_test_set_log_hook(quiet);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        need(zrZoneInit() == ZR_OK, "zones");
        need(pm.Start() == 0 && mgr.Start() == 0, "stand-ins");
        pm.AddManager("qvfs1", mgr.Port());
        mntargs_t &ma = FsList.fi_defargs;
        memset(&ma, 0, sizeof ma);
        ma.ma_timeout = 100;
        ma.ma_retrans = 2;
        ma.ma_mntretrans = 2;
        ma.ma_mountoptions = 0x2 | 0x4;     // hard: a slow run never times out
        mac_addrs_t macs = {};
        macs.mac_addr_count = 1;
        snprintf(macs.mac_addr_str[0], sizeof macs.mac_addr_str[0], "0x0242ac110001");
        in46addr_t id = {};
        id.s6_addr[10] = id.s6_addr[11] = 0xff;
        id.s6_addr[12] = 10;
        id.s6_addr[15] = 7;
        need(SetClInfo(&macs, pm.Port(), 0, &id, 0, 0) == ZR_OK, "client information");
        need(MdCreateDmons(MdNumCpus() + 9 + 8, "zrfsbench", 0) == ZR_OK, "pool threads");
        need(StartPmRecon("bench") == ZR_OK, "port-mapper connection");

        mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&mi.mi_dirtylock);
        linuxif_spinlock_init(&mi.mi_px_spinlock);
        linuxif_spinlock_init(&mi.mi_disklock);
        zrInitRwlock(&mi.mi_disk_rwlock);
        zrInitRwlock(&mi.mi_brl_splay_mutex);
        BrlFsm_localinit(&mi);
        InitHdr(&mi.mi_sess_types);
        InitHdr(&mi.mi_dirtyzrps);
        mi.mi_ptab = ptab;
        mi.mi_ptabsize = 4;
        InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
        InitDmonQueue(&mi.mi_unsolicitq, "mi_unsolicitq");
        need(ReleaseDmons(&mi.mi_dmonq, 4, DMON_RELEASE_BIND) == ZR_OK &&
                 ReleaseDmons(&mi.mi_unsolicitq, 2, DMON_RELEASE_BIND) == ZR_OK,
             "mount threads");

        SimAdminFixtures fx = mgr.Fixtures();
        fx.kclient.stat.size = 144;
        fx.kclient.stat.partgroups = 1;
        fx.kclient.stat.fsblocksize = 4096;
        fx.kclient.stat.fstat_epoch = 77;
        VfsFsPartStatRD_t g = {};
        g.total_blocks = g.free_blocks = 10000;
        g.stripe_breadth = 4;
        g.stripe_depth = 2;
        g.stripe_clusters = 8;
        g.flags = 1;
        g.alloc_type_mask = 0x5;
        g.device_flags = 0x3;
        snprintf(g.partname, sizeof g.partname, "sg0");
        fx.kclient.groups = {g};
        mgr.SetFixtures(fx);

        in46addr_t addr;
        uint16_t port = 0;
        need(GetFsmAddr(GetPmcon(), &addr, &port, "qvfs1") == ZR_OK, "manager look-up");
        need(AllocFsmCon(&FsList.fi_defargs, &fc) == ZR_OK, "connection");
        fc->fc_mi = &mi;
        mi.mi_fsmcon = fc;
        snprintf(fc->fc_fsname, sizeof fc->fc_fsname, "qvfs1");
        ZrInetNtoA(fc->fc_ipaddr, addr.s6_addr);
        fc->fc_remoteaddress = addr;
        fc->fc_remoteport = port;
        (void)ZrSockInit(fc->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
        need(ZrSockCreate(fc) == ZR_OK && ZrSockConnect(fc, &addr, port) == ZR_OK, "socket");
        need(InitSockHandlers(fc) == ZR_OK, "connection threads");
        need(FsmConnect(fc, nullptr, 1) == ZR_OK, "handshake");
        con_locked(fc, [&] { return fc->fc_flags |= FC_CONNECTED; });
        need(FsmStatVfs(fc, &mi.mi_attr, 0, 0) == ZR_OK, "statistics");
        mi.mi_npgroups = mi.mi_attr.partgroups;
        need(BuildPartGroup(fc, &mi, 0) == ZR_OK, "stripe group");
    }

    // Up to n files open for writing, each with one lock.
    void Hold(int n)
    {
        while (static_cast<int>(nodes.size()) < n) {
            uint64_t c = mgr.Namespace().Mkfile(SimNamespace::kRoot, "f" + std::to_string(next_file++));
            need(c != 0, "file");
            auto z = std::make_unique<zrnode_t>();
            memset(z.get(), 0, sizeof(zrnode_t));
            z->zr_magic = ZR_MAGIC;
            zrInitRwlock(&z->zr_rwlock);
            linuxif_spinlock_init(&z->zr_spinlock);
            z->zr_cookie = c;
            z->zr_mi = &mi;
            z->zr_attr.gen = SimNamespace::kGen;
            z->zr_flags2 = ZR_FSM_OPEN | ZR_WRITE_OPEN;
            z->zr_dirtylink.n_data = z.get();
            QueueDirty(z.get());
            zrbrl_range_t *r = BrlRangeAlloc();
            r->range_flags = BRL_FLAGS_POSIX;
            r->range_type = BRL_TYPE_EXCL;
            r->range_start = 0;
            r->range_end = 4095;
            r->range_id = 100;
            int free_it = 1;
            need(BrlSplay_AddRangeMi(&mi, c, r, &free_it) == 0, "lock");
            if (free_it)
                BrlRangeFree(r);
            nodes.push_back(std::move(z));
        }
    }

    size_t MountUpdates()
    {
        size_t n = 0;
        for (const SimMsg &m : mgr.Messages())
            n += m.msgclass == MSGCLASS_FSM && m.type == FSM_MSGTYPE_MOUNTUPDATE;
        return n;
    }

    // The manager fails over; seconds until the mount is connected again.
    // The replay's tail (mount update and the rest) is let finish before
    // the next round, outside the time measured.
    double FailOver()
    {
        uint32_t rgen = con_locked(fc, [&] { return fc->fc_rgen; });
        size_t updates = MountUpdates();
        auto t0 = clk::now();
        need(mgr.Restart() == 0, "manager restart");
        uint16_t port = mgr.Port();
        pm.Edit([port](SimPortMapper::State &s) {
            for (auto &m : s.managers)
                m.port = port;
            for (auto &sv : s.services)
                if (sv.name == "qvfs1")
                    sv.port = port;
        });
        for (;;) {
            bool up = con_locked(fc, [&] {
                ZrBcastSignal(&fc->fc_reconsync);
                return fc->fc_rgen != rgen && (fc->fc_flags & FC_CONNECTED) != 0;
            });
            if (up)
                break;
            std::this_thread::yield();
        }
        double s = qvbench::seconds(t0, clk::now());
        while (MountUpdates() == updates)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return s;
    }

    // The same replay on the connection as it stands.
    double Replay()
    {
        auto t0 = clk::now();
        need(ReconnectFsm(&mi) == ZR_OK, "replay");
        return qvbench::seconds(t0, clk::now());
    }
};

Host &host()
{
    static Host *h = new Host;   // lives until the process ends
    return *h;
}

void BM_Reconnect(benchmark::State &state)
{
    Host &h = host();
    h.Hold(static_cast<int>(state.range(0)));
    std::vector<double> failover, replay;
    int first = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            if ((first + k) % 2 == 0) {
                failover.push_back(h.FailOver() * 1e3);
                if (getenv("QV_BENCH_TRACE"))
                    fprintf(stderr, "failover %.3f ms\n", failover.back());
            }
            else
                replay.push_back(h.Replay() * 1e3);
        }
        first ^= 1;
    }
    double f = qvbench::pct(failover, 0.5), r = qvbench::pct(replay, 0.5);
    state.counters["files_and_locks"] = static_cast<double>(state.range(0));
    state.counters["reconnect_ms_p50"] = f;
    state.counters["reconnect_ms_spread"] = qvbench::pct(failover, 0.9) - qvbench::pct(failover, 0.1);
    state.counters["replay_only_ms_p50"] = r;
    state.counters["reconnect_over_replay"] = r > 0 ? f / r : 0;
}

} // namespace

BENCHMARK(BM_Reconnect)->Arg(0)->Arg(16)->Arg(128)->Arg(1024)->Iterations(9)->UseRealTime();
BENCHMARK_MAIN();
