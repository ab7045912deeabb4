// A proxy-client mount that finds its servers itself: a manager connection
// to the stand-in manager (which lists the servers' addresses), the host's
// port-mapper connection to a stand-in port mapper (which probes them) and,
// per server, a stand-in port mapper that lists the server's disks beside
// the stand-in proxy server that serves its data.
#pragma once
#include <deque>
#include <memory>
#include <vector>
#include "client/net/fsmrecon.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrpxsrv.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrdisk.h"
#include "tests/proxy/px_fixture.h"
#include "tests/proxy/pxsims.h"

namespace pt {

inline in46addr_t loopback() { return kt::mapped(127, 0, 0, 1); }

// No reconnect of the manager connection: the tests never lose it.
inline ZrError_t no_reconnect(FsmConnection_t *fc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    bool shut = (fc->fc_flags & FC_ZRFS_SHUTDOWN) != 0;
    ReconFailure(fc, 0);
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    return shut ? ZR_EINTR : ZR_ENOTCONN;
}
inline const FsmReconHooks_t kNoReconnect = {nullptr, no_reconnect, nullptr};

// One proxy server host: its data server and its port mapper.
struct SrvHost {
    SimProxyServer *data = nullptr;
    int pm = -1;
    uint16_t pmport = 0;
    uint8_t id[16] = {};
    uint8_t at = 1;                     // the host's address: 127.0.0.<at>
};

class Disc : public Px {
protected:
    PxSims sims;
    int lpm = -1;                       // this host's port mapper
    std::deque<SrvHost> hosts;           // references stay valid as hosts are added
    FsmConnection_t *lpmcon = nullptr;
    bool own_hooks = false;
    static constexpr int kMountDmons = 8;

    void SetUp() override
    {
        Px::SetUp();
        if (HasFatalFailure())
            return;
        if (FsmReconTestHooks == nullptr) {
            FsmReconTestHooks = &kNoReconnect;
            own_hooks = true;
        }
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        linuxif_spinlock_init(&mi.mi_dirtylock);
        InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
        InitDmonQueue(&mi.mi_unsolicitq, "mi_unsolicitq");
        ASSERT_EQ(MdCreateDmons(kMountDmons + 2 + 4, "zrfstest", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&mi.mi_dmonq, kMountDmons, DMON_RELEASE_BIND), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&mi.mi_unsolicitq, 2, DMON_RELEASE_BIND), ZR_OK);
        ASSERT_TRUE(sims.StartManager());
        OpenManager();
        lpm = sims.StartPortMapper();
        ASSERT_EQ(lpm, 0);
        OpenLocalPm();
        // Daemons are made on a real clock: their start is a timed wait.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
    }

    void TearDown() override
    {
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        FreeFsDiskList();
        // The reconnect thread uses the manager connection: it ends first.
        if (!unmounted) {
            PxMntShutdown1(&mi);
            StopDmons(&mi.mi_dmonpxq, 0);
        }
        CloseConn(&mi.mi_fsmcon);
        ClosePm();
        Unmount();
        DestroyDmonQueue(&mi.mi_dmonq);
        DestroyDmonQueue(&mi.mi_unsolicitq);
        sims.StopManager();
        for (auto &h : hosts)
            sims.StopPortMapper(h.pm);
        sims.StopPortMapper(lpm);
        if (own_hooks)
            FsmReconTestHooks = nullptr;
        Px::TearDown();
    }

    // A disk-list fetch's port-mapper connection is freed by its input
    // thread, one of these daemons, after the fetch returned.
    void StopMountDaemons() override
    {
        StopDmons(&mi.mi_dmonq, 0);
        StopDmons(&mi.mi_unsolicitq, 0);
    }

    void OpenManager()
    {
        ASSERT_EQ(MdCreateDmons(1, "zrfstest", 0), ZR_OK);
        mntargs_t ma0 = {};
        ma0.ma_mountoptions = 0x2;          // hard: no moved clock ends a request
        ma0.ma_retrans = 2;
        ma0.ma_mntretrans = 2;
        ma0.ma_timeout = 10;
        FsmConnection_t *c = nullptr;
        ASSERT_EQ(AllocFsmCon(&ma0, &c), ZR_OK);
        c->fc_mi = &mi;
        mi.mi_fsmcon = c;
        linuxif_strcpy(c->fc_fsname, "qvfs1");
        linuxif_strcpy(c->fc_ipaddr, "127.0.0.1");
        c->fc_remoteaddress = loopback();
        c->fc_remoteport = sims.ManagerPort();
        ZrSockInit(c->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
        ASSERT_EQ(ZrSockCreate(c), ZR_OK);
        size_t served = sims.ManagerServed();
        ASSERT_EQ(ZrSockConnect(c, &c->fc_remoteaddress, c->fc_remoteport), ZR_OK);
        ASSERT_TRUE(wait_until([&] { return sims.ManagerServed() > served; }, kWaitBound, "the manager"));
        FsmConFlagsChange(c, FC_CONNECTED, 0);
        ASSERT_EQ(InitSockHandlers(c), ZR_OK);
    }

    // The host's port-mapper connection, published as the control request
    // publishes it; its input thread runs on the global queue.
    void OpenLocalPm()
    {
        ASSERT_EQ(MdCreateDmons(2, "zrfstest", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&FsList.fi_dmonq, 1, DMON_RELEASE_BIND), ZR_OK);
        FsmConnection_t *c = nullptr;
        mntargs_t ma0 = {};
        ma0.ma_mountoptions = 0x2;
        ma0.ma_timeout = 10;
        ma0.ma_retrans = 2;
        ASSERT_EQ(AllocFsmCon(&ma0, &c), ZR_OK);
        FsmConFlagsChange(c, FC_PMCON | FC_PXPMCON, 0);
        in46addr_t lo = loopback();
        ASSERT_EQ(ZrSockOpenTo(c, LINUXIF_AF_INET, &lo, sims.PortMapperPort(lpm)), ZR_OK);
        ASSERT_EQ(InitSockHandlers(c), ZR_OK);
        FsmConFlagsChange(c, FC_CONNECTED | FC_SOCK_ALIVE, 0);
        lpmcon = c;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_pmcon = c;
        FsList.fi_flags |= FI_PMCON;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    }

    void ClosePm()
    {
        if (lpmcon == nullptr)
            return;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_pmcon = nullptr;
        FsList.fi_flags &= ~FI_PMCON;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        FsmConnection_t *c = lpmcon;
        lpmcon = nullptr;
        CloseConn(&c);
    }

    static void CloseConn(FsmConnection_t **cp)
    {
        FsmConnection_t *c = *cp;
        if (c == nullptr)
            return;
        KillSockHandlers(c);
        ASSERT_TRUE(wait_until([&] { return (FsmConFlags(c) & (FC_SOCKIN_RUNNING | FC_RECON_RUNNING)) == 0; },
                               kWaitBound, "connection threads"));
        FreeFsmCon(c);
        *cp = nullptr;
    }

    // A server host with n disks; registered at the manager unless told not.
    // Hosts share 127.0.0.1 unless given their own loopback address.
    SrvHost &Host(int ndisks = 2, bool listed = true, uint32_t sbsize = 64 * 1024, uint8_t at = 1)
    {
        SrvHost h;
        h.at = at;
        const std::string addr = "127.0.0." + std::to_string(at);
        h.data = Server(addr.c_str());
        h.pm = sims.StartPortMapper(addr.c_str());
        EXPECT_GE(h.pm, 0);
        h.pmport = sims.PortMapperPort(h.pm);
        for (int i = 0; i < ndisks; i++)
            sims.AddDisk(h.pm, static_cast<int>(hosts.size()) * 10 + i);
        h.id[0] = 0xC0;
        h.id[15] = static_cast<uint8_t>(hosts.size() + 1);
        hosts.push_back(std::move(h));
        if (listed)
            List(hosts.back(), sbsize);
        return hosts.back();
    }

    ATProxyRD_t Entry(const SrvHost &h, uint32_t sbsize = 64 * 1024)
    {
        ATProxyRD_t e{};
        memcpy(e.pxid, h.id, sizeof e.pxid);
        e.pxipaddr = kt::mapped(127, 0, 0, h.at);
        e.pxport = h.data->Port();
        e.pxpmport = h.pmport;
        e.windowsize = 0;
        e.sbsize = sbsize;
        e.sbcount = 16;
        e.ndmons = 4;
        e.xfertimeout = 20000000;
        e.connecttimeout = 5000000;
        return e;
    }

    void List(const SrvHost &h, uint32_t sbsize)
    {
        sims.EditList([&](std::vector<ATProxyRD_t> &l, uint32_t &, int &) { l.push_back(Entry(h, sbsize)); });
    }

    void Probe(const std::function<void(SimPxProbe &)> &f) { sims.EditProbe(lpm, f); }

    // The address entries in list order: their data ports.
    std::vector<uint32_t> Ports()
    {
        std::vector<uint32_t> v;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_px_spinlock, &fl);
        for (Link_t *l = pxi->px_srvaddrs.fp_hdr.h_first; l != nullptr; l = l->n_next) {
            if (l->n_data == nullptr)
                continue;    // an iteration's place marker
            v.push_back(static_cast<PxSrvAddr_t *>(l->n_data)->sx_internal.sxi_addr.ip_port);
        }
        linuxif_spinunlock_irqrestore(&mi.mi_px_spinlock, fl);
        return v;
    }

    PxSrvAddr_internal_t Addr(size_t k)
    {
        PxSrvAddr_internal_t s{};
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_px_spinlock, &fl);
        Link_t *l = pxi->px_srvaddrs.fp_hdr.h_first;
        for (size_t i = 0; l != nullptr && i < k; i++)
            l = l->n_next;
        if (l != nullptr)
            s = static_cast<PxSrvAddr_t *>(l->n_data)->sx_internal;
        linuxif_spinunlock_irqrestore(&mi.mi_px_spinlock, fl);
        return s;
    }

    // The disk names the active connection to port serves.
    std::vector<std::string> DisksOf(uint16_t port)
    {
        std::vector<std::string> v;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_px_spinlock, &fl);
        for (Link_t *l = pxi->px_activecon.fp_hdr.h_first; l != nullptr; l = l->n_next) {
            if (l->n_data == nullptr)
                continue;    // an iteration's place marker
            auto *pc = static_cast<PxCon_t *>(l->n_data);
            if (pc->pc_remaddr.pa_port != port)
                continue;
            for (Link_t *n = pc->pc_path_disklist.h_first; n != nullptr; n = n->n_next)
                v.push_back(static_cast<name_list_t *>(n->n_data)->label_name);
        }
        linuxif_spinunlock_irqrestore(&mi.mi_px_spinlock, fl);
        return v;
    }

    // Refresh, probe and connect as the mount does; waits for each made
    // connection to become active.
    ZrError_t Discover(int only_unique = 1)
    {
        ZrError_t err = RefreshProxySrvAddr(&mi, mi.mi_fsmcon);
        if (err == ZR_OK)
            err = ProbeProxySrvAddr(&mi, mi.mi_fsmcon);
        if (err == ZR_OK)
            err = ProxyConnectAll(&mi, only_unique);
        if (err == ZR_OK) {
            EXPECT_TRUE(wait_until([&] { return Activated() == Connections(); }, kWaitBound, "activation"));
        }
        return err;
    }
};

} // namespace pt
