// A host's port-mapper connection to the stand-in port mapper, opened the
// way the control request opens it, and (Mount) a mount whose manager
// connection reaches the stand-in manager through the port mapper's answer.
// Requests wait for real replies under a manual clock: the tests move time
// only where a wait is the subject; the default mount arguments are hard,
// so a moved clock never ends a request.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "client/misclib/zrmemzone.h"
#include "client/net/fsmcom.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"
#include "libfsmcomm/fsmportmap.h"
#include "sim/sim_manager.h"
#include "sim/sim_portmapper.h"
#include "tests/client/client_fixture.h"
#include "tests/support/wait_until.h"

namespace pt {

using kt::mapped;

// Reply period (tenths of a second) of the port-mapper connection and of
// mounts made while the clock runs ten times faster than real time: a
// minute of the layer's time, six real seconds, so that a stand-in's reply
// on a loaded machine under a sanitizer is waited for, not timed out.
constexpr uint16_t kLoadedReplyTimeout = 600;

// The hardware-address list the client information hands over: n texts.
inline mac_addrs_t macs(int n)
{
    mac_addrs_t m = {};
    m.mac_addr_count = static_cast<uint8_t>(n);
    for (int i = 0; i < n && i < ZR_MAX_MACADDRS; i++)
        snprintf(m.mac_addr_str[i], sizeof m.mac_addr_str[i], "0x0242ac1100%02x", i);
    return m;
}

inline const in46addr_t kClientId = mapped(10, 0, 0, 7);

// A disk of the host as the port mapper lists it.
inline zrfsdsklabel_t disk(int i)
{
    zrfsdsklabel_t d = {};
    d.zrdi_vhsize = 1024;
    d.zrdi_rawdev_vhsize = 2048;
    d.zrdi_size = 1000000u + static_cast<uint64_t>(i);
    d.zrdi_dev_arg1 = 0x800 + static_cast<uint32_t>(i);
    d.zrdi_dev_arg2 = 0x900 + static_cast<uint32_t>(i);
    d.zrdi_path_state = 0x1;
    d.zrdi_hba_id = 1;
    d.zrdi_lun_id = static_cast<uint8_t>(i);
    d.zrdi_cntl_id = 3;
    d.zrdi_sectorsize = 512;
    snprintf(d.zrdi_name, sizeof d.zrdi_name, "qvfs1_disk%d", i);
    snprintf(d.zrdi_serial_number, sizeof d.zrdi_serial_number, "SN%05d", i);
    snprintf(d.zrdi_blkdevname, sizeof d.zrdi_blkdevname, "/dev/sdq%d", i);
    snprintf(d.zrdi_rawdevname, sizeof d.zrdi_rawdevname, "/dev/raw/rawq%d", i);
    snprintf(d.zrdi_inquiry_string, sizeof d.zrdi_inquiry_string, "QVSIM DISK");
    return d;
}

// The records of one request code the port mapper received, decoded.
inline std::vector<FsmPortMap> records(SimPortMapper &pm, uint32_t code)
{
    std::vector<FsmPortMap> v;
    for (const SimMsg &m : pm.Messages())
        if (m.code == code) {
            FsmPortMap p;
            EXPECT_EQ(FsmPortMapDecode(m.bytes.data(), m.bytes.size(), &p), 0);
            v.push_back(p);
        }
    return v;
}

inline uint32_t fi_flags() { return FsListFlags(); }

inline uint64_t fc_flags(FsmConnection_t *fc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    uint64_t f = fc->fc_flags;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    return f;
}

class PmFixture : public ::testing::Test {
protected:
    SimPortMapper pm;
    long socks0 = 0;

    void SetUp() override
    {
        kt::reset_layer();
        InitSyslog(7);
        // Binding pool threads waits with a time limit: real time until open.
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_flags &= ~(FI_UNMOUNTALL | FI_PMFLAG2 | FI_PMCON | FI_PMSHUTDOWN);
        FsList.fi_pmcon = nullptr;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        __atomic_store_n(&Qvfs_Checked_Build, 0, __ATOMIC_RELAXED);
        socks0 = linuxif_test_sock_live();
        ASSERT_EQ(pm.Start(), 0);
        SetDefaults();
        ClientInfo(pm.Port(), 0);
        Configure();
        ASSERT_EQ(Reopen(), ZR_OK);
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    }

    // Opens the connection as the control request does, after the program
    // that drives the client started the idle pool threads that the global
    // queue takes (a shutdown ends the queue's threads). Binding threads
    // waits with a time limit, so time runs, faster than real time: the
    // pauses of a failed opening's teardown pass quickly, and a request
    // period that runs out is retried (hard).
    ZrError_t Reopen()
    {
        linuxif_test_clock_mode(LINUXIF_CLOCK_ACCEL, 10);
        int cpus = MdNumCpus();
        int32_t want = cpus >= 16 ? 25 : cpus + 9;
        int32_t idle = 0;
        EXPECT_EQ(DmonCtl(0, DMONCTL_COUNT, &idle), ZR_OK);
        if (idle < want) {
            EXPECT_EQ(MdCreateDmons(want - idle, "zrfstest", 0), ZR_OK);
        }
        return StartPmRecon("test");
    }

    // Before the connection opens: the port mapper's answers.
    virtual void Configure() {}

    void TearDown() override
    {
        // The shutdown's pauses pass at once.
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        ShutdownPmcon(0);
        EXPECT_EQ(GetPmcon(), nullptr);
        EXPECT_EQ(fi_flags() & (FI_PMCON | FI_PMSHUTDOWN), 0u);
        StopDmons(&FsList.fi_dmonq, 0);
        int32_t idle = 0;
        (void)DmonCtl(0, DMONCTL_COUNT, &idle);
        (void)ReleaseDmons(nullptr, idle, DMON_RELEASE_END);
        linuxif_test_join_threads();
        pm.Stop();
        EXPECT_EQ(Jsocks, 0);
        EXPECT_EQ(linuxif_test_sock_live(), socks0);
        __atomic_store_n(&Qvfs_Checked_Build, 0, __ATOMIC_RELAXED);
        memset(&FsList.fi_defargs, 0, sizeof FsList.fi_defargs);
        zrZoneDestroyAll();
        InitSyslog(6);
        linuxif_test_reset();
    }

    void SetDefaults()
    {
        mntargs_t &ma = FsList.fi_defargs;
        memset(&ma, 0, sizeof ma);
        ma.ma_timeout = kLoadedReplyTimeout;
        ma.ma_retrans = 2;
        ma.ma_mntretrans = 2;
        ma.ma_mountoptions = 0x2 | 0x4;     // hard
    }

    void ClientInfo(uint16_t port, uint16_t flags)
    {
        mac_addrs_t m = macs(12);
        ASSERT_EQ(SetClInfo(&m, port, flags, &kClientId, 0, 0), ZR_OK);
    }

    FsmConnection_t *Pm() { return GetPmcon(); }
};

// A mount of "qvfs1" whose manager the port mapper names; its connection is
// open with its threads running on the mount's queues, not yet connected.
class Mount : public PmFixture {
protected:
    SimManager mgr;
    MountInfo_t mi{};
    FsmConnection_t *fc = nullptr;
    PartInfo_t *ptab[8] = {};
    static constexpr int kMountDmons = 4, kUnsolDmons = 2;

    void SetUp() override
    {
        PmFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(mgr.Start(), 0);
        pm.AddManager("qvfs1", mgr.Port());
        mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&mi.mi_dirtylock);
        linuxif_spinlock_init(&mi.mi_px_spinlock);
        mi.mi_ptab = ptab;
        mi.mi_ptabsize = 8;
        InitDmonQueue(&mi.mi_dmonq, "mi_dmonq");
        InitDmonQueue(&mi.mi_unsolicitq, "mi_unsolicitq");
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(MdCreateDmons(kMountDmons + kUnsolDmons + 1, "zrfstest", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&mi.mi_dmonq, kMountDmons, DMON_RELEASE_BIND), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&mi.mi_unsolicitq, kUnsolDmons, DMON_RELEASE_BIND), ZR_OK);
        Open();
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    }

    void TearDown() override
    {
        if (!StopThreads())
            return;
        Close();
        for (PartInfo_t *&p : ptab)
            if (p != nullptr) {
                FreePartGroup(p);
                p = nullptr;
            }
        DestroyDmonQueue(&mi.mi_dmonq);
        DestroyDmonQueue(&mi.mi_unsolicitq);
        mgr.Stop();
        PmFixture::TearDown();
    }

    // As an unmount does before it frees anything: the connection's
    // threads first (a reconnect's tail still walks the stripe groups),
    // then the mount's daemons, which run what they still had queued first.
    // Harmless once done. False if the connection's threads live on.
    bool StopThreads()
    {
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        if (fc != nullptr) {
            KillSockHandlers(fc);
            ::testing::AssertionResult ended = wait_until(
                [&] { return (fc_flags(fc) & (FC_SOCKIN_RUNNING | FC_RECON_RUNNING)) == 0; }, kWaitBound,
                "connection threads");
            EXPECT_TRUE(ended);
            if (!ended)
                return false;
        }
        StopDmons(&mi.mi_dmonq, 0);
        StopDmons(&mi.mi_unsolicitq, 0);
        return true;
    }

    // The manager's answers to a kernel client, changed in place.
    template <typename F> void Manager(F f)
    {
        SimAdminFixtures fx = mgr.Fixtures();
        f(fx);
        mgr.SetFixtures(fx);
    }

    void Open()
    {
        in46addr_t addr;
        uint16_t port = 0;
        ASSERT_EQ(GetFsmAddr(Pm(), &addr, &port, "qvfs1"), ZR_OK);
        ASSERT_EQ(port, mgr.Port());
        ASSERT_EQ(MdCreateDmons(1, "zrfstest", 0), ZR_OK);     // the send daemon's
        ASSERT_EQ(AllocFsmCon(&FsList.fi_defargs, &fc), ZR_OK);
        fc->fc_mi = &mi;
        mi.mi_fsmcon = fc;
        linuxif_strcpy(fc->fc_fsname, "qvfs1");
        ZrInetNtoA(fc->fc_ipaddr, addr.s6_addr);
        fc->fc_remoteaddress = addr;
        fc->fc_remoteport = port;
        (void)ZrSockInit(fc->fc_sock, LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP);
        ASSERT_EQ(ZrSockCreate(fc), ZR_OK);
        size_t served = mgr.ConnectionsServed();
        ASSERT_EQ(ZrSockConnect(fc, &addr, port), ZR_OK);
        ASSERT_TRUE(wait_until([&] { return mgr.ConnectionsServed() > served; }, kWaitBound,
                               "the manager serving the connection"));
        ASSERT_EQ(InitSockHandlers(fc), ZR_OK);
    }

    // What the mount code does once the handshake is through.
    void Connected()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        fc->fc_flags |= FC_CONNECTED;
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    }

    void Close()
    {
        if (fc == nullptr)
            return;
        KillSockHandlers(fc);
        ASSERT_TRUE(wait_until([&] { return (fc_flags(fc) & (FC_SOCKIN_RUNNING | FC_RECON_RUNNING)) == 0; },
                               kWaitBound, "connection threads"));
        FreeFsmCon(fc);
        fc = nullptr;
        mi.mi_fsmcon = nullptr;
    }

    // Messages of a class and type the manager received, in order.
    std::vector<SimMsg> Received(uint8_t msgclass, uint8_t type)
    {
        std::vector<SimMsg> v;
        for (const SimMsg &m : mgr.Messages())
            if (m.msgclass == msgclass && m.type == type)
                v.push_back(m);
        return v;
    }

    uint64_t Caps()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        uint64_t c = mi.mi_capabilities;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
        return c;
    }
};

} // namespace pt
