// The data I/O fixture's mount made a LAN-proxy client: every path of its
// disks is a proxy path, and stand-in proxy servers serve the same disk
// files, so bytes written through a server land where the stripe formula
// says and read back through another.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemzone.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrsock.h"
#include "client/vfs/vfsops.h"
#include "sim/sim_proxy.h"
#include "tests/dio/dio_fixture.h"
#include "tests/support/wait_until.h"

namespace pt {

// Allocations outside the zones' chunks: what a leak would leave behind.
inline int64_t loose_allocations()
{
    return static_cast<int64_t>(MdOsAllocs() - MdOsFrees()) - static_cast<int64_t>(ZrMemSize / ALLOC_SIZE);
}

// The task of the reconnect thread last started, for tests that move a
// manual clock one of its waits at a time.
inline std::atomic<linuxif_task *> g_recon_task{nullptr};
inline void recon_thread(void *mi)
{
    g_recon_task = linuxif_current();
    PxClntReconHandler(static_cast<MountInfo_t *>(mi));
}

class Px : public dt::Dio {
protected:
    std::vector<std::unique_ptr<SimProxyServer>> servers;
    mntargs_t ma{};
    PxInfo_t *pxi = nullptr;
    int64_t loose_before = 0;
    bool unmounted = false;

    virtual uint32_t PxPath() { return 1; }

    void SetUp() override
    {
        dt::Dio::SetUp();
        if (HasFatalFailure())
            return;
        for (DiskInfo_t *d : disks)
            for (uint32_t k = 0; k < d->d_npaths; k++)
                d->d_paths[k].d_info.path_state |= PATH_PROXY;
        loose_before = loose_allocations();
        mi.mi_mnt_opt |= MI_OPT_PXCLIENT;
        ma.ma_pxpath = PxPath();
        InitDmonQueue(&mi.mi_dmonpxq, "mi_dmonpxq");
        InitDmonQueue(&mi.mi_dmonpxrxq, "mi_dmonpxrxq");
        ASSERT_EQ(InitPxInfo(&mi, &ma), ZR_OK);
        pxi = mi.mi_pxinfo;
    }

    void TearDown() override
    {
        Unmount();
        for (auto &s : servers)
            s->Stop();
        servers.clear();
        EXPECT_EQ(linuxif_test_sock_live(), 0);
        // The disks' devices are closed as those of local paths.
        for (DiskInfo_t *d : disks)
            for (uint32_t k = 0; k < d->d_npaths; k++)
                d->d_paths[k].d_info.path_state &= ~PATH_PROXY;
        dt::Dio::TearDown();
    }

    // Both unmount phases; afterwards nothing of the proxy is allocated.
    void Unmount()
    {
        if (unmounted)
            return;
        unmounted = true;
        PxMountShutdown(&mi);
        EXPECT_EQ(mi.mi_pxinfo, nullptr);
        DestroyDmonQueue(&mi.mi_dmonpxq);
        DestroyDmonQueue(&mi.mi_dmonpxrxq);
        // The unmount stops the mount's daemons before it frees the mount;
        // what their threads still free is not left over until then.
        StopMountDaemons();
        EXPECT_EQ(loose_allocations(), loose_before) << "proxy allocations left after unmount";
    }

    // The mount's own daemons, for a fixture that starts them.
    virtual void StopMountDaemons() {}

    // A stand-in server over the fixture's disk files.
    SimProxyServer *Server(const char *addr = nullptr)
    {
        auto s = std::make_unique<SimProxyServer>();
        EXPECT_TRUE(s->Start(addr));
        for (size_t d = 0; d < files.size(); d++)
            s->AddUnit(static_cast<uint32_t>(d), files[d], uint64_t{dt::kVolOffset} * 512);
        servers.push_back(std::move(s));
        return servers.back().get();
    }

    static ProxyNicArgs_t Nic(uint32_t sbkib = 64)
    {
        ProxyNicArgs_t nic{};
        nic.pn_sbsize = sbkib;
        PxNicSettings(nullptr, &nic);
        return nic;
    }

    // A client connection to s, waited on until the server's answer made
    // it active (expect_active) or at least until the server saw it.
    PxCon_t *Connect(SimProxyServer *s, uint16_t server_id = 0, bool expect_active = true)
    {
        ProxyNicArgs_t nic = Nic();
        PxIpAddr_t a{};
        a.pa_addr = kt::mapped(127, 0, 0, 1);
        a.pa_port = s->Port();
        uint32_t before = Activated();
        int seen = s->Connects();
        PxCon_t *pc = nullptr;
        // Daemons are made on a real clock: their start is a timed wait.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        EXPECT_EQ(PxClntConnect(pxi, &a, &nic, server_id, nullptr, &pc), ZR_OK);
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        EXPECT_TRUE(wait_until([&] { return s->Connects() > seen; }, kWaitBound, "the server's connect"));
        if (expect_active) {
            EXPECT_TRUE(wait_until([&] { return Activated() > before; }, kWaitBound, "the connection's activation"));
        }
        return pc;
    }

    // A context counter read under the mount's proxy lock.
    uint32_t Count(uint32_t PxInfo_t::*field)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_px_spinlock, &fl);
        uint32_t n = pxi->*field;
        linuxif_spinunlock_irqrestore(&mi.mi_px_spinlock, fl);
        return n;
    }
    uint32_t Activated() { return Count(&PxInfo_t::px_num_activated); }
    uint32_t Connections() { return Count(&PxInfo_t::px_num_connections); }
    // Holds on the mount's proxy context (an I/O waiting for a connection
    // keeps one).
    int Holds()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_px_spinlock, &fl);
        int h = mi.mi_px_holdcnt;
        linuxif_spinunlock_irqrestore(&mi.mi_px_spinlock, fl);
        return h;
    }
    // An I/O sleeps until a connection is usable (the waiters register
    // under the mount's proxy lock).
    bool IoWaitsForConnection()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_px_spinlock, &fl);
        bool w = linuxif_waitqueue_active(&pxi->px_waitlock) != 0;
        linuxif_spinunlock_irqrestore(&mi.mi_px_spinlock, fl);
        return w;
    }

    // The connection's send thread sleeps with nothing queued: what is
    // queued next leaves together once it is woken.
    static bool SenderIdle(PxCon_t *pc)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pc->pc_spinlock, &fl);
        bool idle = EmptyList(&pc->pc_send_queue) && linuxif_waitqueue_active(&pc->pc_outlock) != 0;
        linuxif_spinunlock_irqrestore(&pc->pc_spinlock, fl);
        return idle;
    }

    // Moves a manual clock a second at a time, each step once the reconnect
    // thread sleeps again on its one-second wait (so each step is a round of
    // its own), until stop() holds after a round or max steps were taken:
    // the steps taken.
    int StepRecon(const std::function<bool()> &stop, int max)
    {
        linuxif_task *t = nullptr;
        EXPECT_TRUE(wait_until([&] { return (t = g_recon_task.load()) != nullptr; }, kWaitBound,
                               "the reconnect thread"));
        uint32_t last = 0;
        int steps = 0;
        while (t != nullptr) {
            if (!wait_until([&] { return linuxif_test_timed_sleeps(t) > last && linuxif_test_in_timed_sleep(t); },
                            kWaitBound, "the reconnect thread's wait")) {
                ADD_FAILURE() << "the reconnect thread never waited again after " << steps << " steps";
                break;
            }
            if (stop() || steps >= max)
                break;
            last = linuxif_test_timed_sleeps(t);
            linuxif_test_clock_advance(1000000);
            steps++;
        }
        return steps;
    }

    // The reconnect thread, on the given clock mode once it runs.
    void StartRecon(int mode = LINUXIF_CLOCK_AUTO)
    {
        g_recon_task = nullptr;
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(MdCreateDmons(1, "zrfspxd", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&mi.mi_dmonpxq, 1, DMON_RELEASE_BIND), ZR_OK);
        linuxif_test_clock_mode(mode, 1);
        ASSERT_EQ(_DebugDmonEnqReq(&mi.mi_dmonpxq, reinterpret_cast<dmonfunc_t>(recon_thread), "PxClntReconHandler", 1,
                                   &mi, nullptr, nullptr, nullptr),
                  ZR_OK);
    }
};

} // namespace pt
