// A proxy client finds its servers: the manager's address list (paged,
// restarted when it changes generation, bounded), the local port mapper's
// probe (positions, refusals, unique and tested addresses), and the
// connection to every usable server with the disk list of its port mapper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include "tests/proxy/pxsrv_fixture.h"

namespace pt {
namespace {

using Discovery = Disc;

TEST_F(Discovery, AnEmptyListRefreshesAndTheProbeFindsNothing)
{
    EXPECT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    EXPECT_TRUE(Ports().empty());
    EXPECT_EQ(ProbeProxySrvAddr(&mi, mi.mi_fsmcon), ZR_ENOENT);
    EXPECT_EQ(ProxyConnectAll(&mi, 1), ZR_OK);
}

TEST_F(Discovery, TheListIsTakenWithEachServersSettings)
{
    SrvHost &a = Host();
    SrvHost &b = Host(2, true, 128 * 1024);
    ASSERT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    ASSERT_EQ(Ports(), (std::vector<uint32_t>{a.data->Port(), b.data->Port()}));
    PxSrvAddr_internal_t s = Addr(1);
    EXPECT_EQ(memcmp(s.sxi_id, b.id, 16), 0);
    EXPECT_EQ(s.sxi_addr.ip_pmport, b.pmport);
    EXPECT_EQ(s.sxi_sbsize, 128u * 1024);
    EXPECT_EQ(s.sxi_sbcount, 16u);
    EXPECT_EQ(s.sxi_connecttimeout, 5000000u);
    uint32_t gen = 0;
    sims.EditList([&](std::vector<ATProxyRD_t> &, uint32_t &g, int &) { gen = g; });
    EXPECT_EQ(s.sxi_gen, gen & 0xffff);
    // A second refresh finds the same entries again.
    ASSERT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    EXPECT_EQ(Ports().size(), 2u);
}

// A manager whose list changes generation during the walk: the walk starts
// again from the first entry; what the new generation no longer lists goes
// at the next scan's clean-up.
TEST_F(Discovery, AGenerationChangeRestartsTheWalk)
{
    SrvHost &a = Host();
    ASSERT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    ASSERT_EQ(Ports().size(), 1u);
    // a withdrawn, b listed, in a new generation that the walk meets.
    SrvHost &b = Host(2, false);
    sims.EditList([&](std::vector<ATProxyRD_t> &l, uint32_t &gen, int &zero) {
        l = {Entry(b)};
        gen++;
        zero = 1;
    });
    ASSERT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    EXPECT_EQ(Ports(), (std::vector<uint32_t>{a.data->Port(), b.data->Port()}));
    FreeAllPxSrv(pxi, 0);
    EXPECT_EQ(Ports(), (std::vector<uint32_t>{b.data->Port()}));
}

// What the manager answers that ends a refresh, and with what.
struct RefreshCase {
    const char *name;
    uint16_t ext;            // class-2 list requests answered status 255 with this
    ZrError_t want;
};

class RefreshFailure : public Disc, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshFailure, EndsTheRefreshWithItsError)
{
    const RefreshCase &c = GetParam();
    Host();
    sims.FailList(c.ext);
    size_t before = sims.ManagerMessages();
    EXPECT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), c.want);
    EXPECT_TRUE(Ports().empty());
    // Status 255 without an error is not repeated.
    if (c.ext == 0) {
        EXPECT_EQ(sims.ManagerMessages() - before, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, RefreshFailure,
                         ::testing::Values(RefreshCase{"StatusWithoutError", 0, ZR_EGENERIC},
                                           RefreshCase{"EndOfList", ZR_ENOENT, ZR_OK},
                                           RefreshCase{"IoError", 5, static_cast<ZrError_t>(5)},
                                           RefreshCase{"NoMemory", ZR_ENOMEM, ZR_ENOMEM}),
                         [](const ::testing::TestParamInfo<RefreshCase> &i) { return std::string(i.param.name); });

// A transfer size of 0 would split a request forever, and one that is not
// whole sectors cannot be served: such an address is skipped, the others
// are taken.
TEST_F(Discovery, AnAddressWithAnUnusableTransferSizeIsSkipped)
{
    Host(2, true, 0);
    Host(2, true, 1000);
    SrvHost &good = Host(2, true, 64 * 1024);
    ASSERT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    EXPECT_EQ(Ports(), (std::vector<uint32_t>{good.data->Port()}));
}

// A manager whose list keeps changing generation is left for the next scan.
TEST_F(Discovery, GenerationRestartsAreBounded)
{
    Host();
    sims.EditList([&](std::vector<ATProxyRD_t> &, uint32_t &, int &zero) { zero = 1000; });
    EXPECT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_EAGAIN);
    size_t before = sims.ManagerMessages();
    EXPECT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_EAGAIN);
    EXPECT_EQ(sims.ManagerMessages() - before, size_t{PX_REFRESH_MAX_RESTARTS} + 1);
}

// A manager whose list never ends is cut off.
TEST_F(Discovery, AListThatNeverEndsIsBounded)
{
    SrvHost &a = Host();
    // More entries than a refresh takes, all naming one address.
    sims.EditList([&](std::vector<ATProxyRD_t> &l, uint32_t &, int &) { l.assign(PX_REFRESH_MAX_REPLIES + 1, Entry(a)); });
    EXPECT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_EGENERIC);
    EXPECT_EQ(Ports().size(), 1u);
}

// The port mapper may order the addresses otherwise: after the probe the
// list follows its positions, entries of one position keeping their order.
TEST_F(Discovery, TheProbeOrdersTheListByItsPositions)
{
    SrvHost &a = Host(), &b = Host(), &c = Host();
    Probe([&](SimPxProbe &p) {
        p.rules = {{kt::mapped(127, 0, 0, 1), a.data->Port(), 0, 6, 2, 0},
                   {kt::mapped(127, 0, 0, 1), b.data->Port(), 0, 6, 1, 0},
                   {kt::mapped(127, 0, 0, 1), c.data->Port(), 0, 6, 1, 1}};
        p.server_count = 2;
    });
    ASSERT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    ASSERT_EQ(ProbeProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    EXPECT_EQ(Ports(), (std::vector<uint32_t>{b.data->Port(), c.data->Port(), a.data->Port()}));
    EXPECT_EQ(Addr(1).sxi_server_id, 1);
    EXPECT_EQ(Count(&PxInfo_t::px_num_servers), 2u);
    // Pass 1 then pass 2, each over every entry.
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    Probe([&](SimPxProbe &p) { seen = p.seen; });
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].first, 1u);
    EXPECT_EQ(seen[3].first, 2u);
}

TEST_F(Discovery, EveryListedServerIsConnectedWithItsDiskList)
{
    SrvHost &a = Host(2), &b = Host(3);
    ASSERT_EQ(Discover(), ZR_OK);
    EXPECT_EQ(Activated(), 2u);
    EXPECT_EQ(DisksOf(a.data->Port()), (std::vector<std::string>{"qvfs1_disk0", "qvfs1_disk1"}));
    EXPECT_EQ(DisksOf(b.data->Port()).size(), 3u);
}

// Only addresses the port mapper found unique and tested are tried first;
// when none is, nothing is tried and the pass answers 0.
TEST_F(Discovery, OnlyUniqueSkipsUntestedAddresses)
{
    SrvHost &a = Host();
    Probe([&](SimPxProbe &p) { p.default_flags = 0x2; });
    ASSERT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    ASSERT_EQ(ProbeProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    EXPECT_EQ(ProxyConnectAll(&mi, 1), ZR_OK);
    EXPECT_EQ(Connections(), 0u);
    EXPECT_EQ(a.data->Connects(), 0);
    EXPECT_EQ(ProxyConnectAll(&mi, 0), ZR_OK);
    EXPECT_TRUE(wait_until([&] { return Activated() == 1; }, kWaitBound, "the connection"));
}

// A server whose disk list cannot be fetched yields no connection; the
// others are still tried; with none made the pass answers 30.
TEST_F(Discovery, AServerWithoutDiskListIsNotConnected)
{
    SrvHost &a = Host(), &b = Host();
    sims.StopPortMapper(a.pm);
    ASSERT_EQ(Discover(), ZR_OK);
    EXPECT_EQ(a.data->Connects(), 0);
    EXPECT_EQ(b.data->Connects(), 1);
    sims.StopPortMapper(b.pm);
    ShutdownAllPxcon(pxi, PXCON_SHUTDOWN, 0);
    ASSERT_TRUE(wait_until([&] { return Connections() == 0; }, kWaitBound, "the shutdown"));
    EXPECT_EQ(ProxyConnectAll(&mi, 1), ZR_EHOSTUNREACH);
}

// The mount's step: connected, and the reconnect thread queued; a mount
// without any server is told why.
TEST_F(Discovery, TheMountConnectsAndStartsTheReconnectThread)
{
    Host();
    ASSERT_EQ(MdCreateDmons(1, "zrfspxd", 0), ZR_OK);
    ASSERT_EQ(ReleaseDmons(&mi.mi_dmonpxq, 1, DMON_RELEASE_BIND), ZR_OK);
    ASSERT_EQ(PxMountConnect(&mi, mi.mi_fsmcon), ZR_OK);
    EXPECT_TRUE(wait_until([&] { return Activated() == 1; }, kWaitBound, "the connection"));
}

// Without any server the proxy is not in use and the mount goes on; the
// RAS event goes out once per file system, however often it is mounted.
TEST_F(Discovery, AMountWithoutServersGoesOnAndTellsOnce)
{
    ClearFsRasSent("qvfs1", "KX_EVT_INITIALIZATION_FAIL");
    kt::clear_log();
    for (int mount = 0; mount < 3; mount++)
        EXPECT_EQ(PxMountConnect(&mi, mi.mi_fsmcon), ZR_ENOENT);
    EXPECT_EQ(kt::count_log("Can not probe proxy SrvAddr"), 3);
    EXPECT_EQ(sims.PortMapperReceived(lpm, PORTMAP_KCLIENT_RAS), 1u);
    // The note that it was sent lives with the module; it goes here.
    ClearFsRasSent("qvfs1", "KX_EVT_INITIALIZATION_FAIL");
}

// After a manager reconnect each connection gets its server's disk list
// again; with no connection to give it to the answer is 30.
TEST_F(Discovery, ReconnectedDisksReachTheConnections)
{
    SrvHost &a = Host(1);
    ASSERT_EQ(Discover(), ZR_OK);
    ASSERT_EQ(DisksOf(a.data->Port()).size(), 1u);
    sims.AddDisk(a.pm, 5);
    EXPECT_EQ(ProxyReconnDisk(&mi), ZR_OK);
    EXPECT_EQ(DisksOf(a.data->Port()).size(), 2u);
    ShutdownAllPxcon(pxi, PXCON_SHUTDOWN, 0);
    ASSERT_TRUE(wait_until([&] { return Connections() == 0; }, kWaitBound, "the shutdown"));
    EXPECT_EQ(ProxyReconnDisk(&mi), ZR_EHOSTUNREACH);
}

// The reconnect thread's full scan: a lost server is found and connected
// again, an address already connected is held, each scan after as well.
TEST_F(Discovery, TheFullScanReconnectsALostServer)
{
    SrvHost &a = Host(2, true, 64 * 1024, 2), &b = Host(2, true, 64 * 1024, 3);
    ASSERT_EQ(Discover(), ZR_OK);
    ASSERT_EQ(Activated(), 2u);
    a.data->CloseAll();
    ASSERT_TRUE(wait_until([&] { return Connections() == 1; }, kWaitBound, "the loss"));
    kt::clear_log();
    EXPECT_EQ(PxClntRescanServers(pxi, 0), ZR_OK);
    EXPECT_TRUE(wait_until([&] { return Activated() == 2; }, kWaitBound, "the reconnect"));
    EXPECT_EQ(kt::count_log("Reconnecting to Disk Proxy Server"), 1);
    EXPECT_EQ(PxClntRescanServers(pxi, 0), ZR_EHOSTUNREACH);
    EXPECT_EQ(kt::count_log("Reconnecting to Disk Proxy Server"), 1);
    EXPECT_EQ(Connections(), 2u);
    EXPECT_EQ(a.data->Connects(), 2);
    EXPECT_EQ(b.data->Connects(), 1);
}

// The address is what a connection holds: a second server listed on the
// address of a connected one is not connected by a scan.
TEST_F(Discovery, AnAddressAlreadyConnectedIsHeldForEveryEntryOnIt)
{
    SrvHost &a = Host();
    ASSERT_EQ(Discover(), ZR_OK);
    SrvHost &b = Host();
    EXPECT_EQ(PxClntRescanServers(pxi, 0), ZR_EHOSTUNREACH);
    EXPECT_EQ(Connections(), 1u);
    EXPECT_EQ(a.data->Connects(), 1);
    EXPECT_EQ(b.data->Connects(), 0);
}

// A server that accepts each connection and closes it at once, as one does
// whose stock of pre-made connections is empty or that refuses the client.
class ClosingListener {
public:
    ClosingListener()
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd_, 16) != 0 ||
            getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        th_ = std::thread([this] {
            for (int fd; (fd = accept(lfd_, nullptr, nullptr)) >= 0;) {
                close(fd);
                accepted_++;
            }
        });
    }
    ~ClosingListener()
    {
        if (lfd_ >= 0)
            shutdown(lfd_, SHUT_RDWR);
        if (th_.joinable())
            th_.join();
        if (lfd_ >= 0)
            close(lfd_);
    }
    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }

private:
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread th_;
};

// A server that closes each connection at once may free the connection
// before the connect step returns: the step hands the disk list to the
// connection before its threads run, never after. Many attempts, so that
// the close often wins.
TEST_F(Discovery, AServerClosingDuringTheConnectLeavesNothingBehind)
{
    ClosingListener srv;
    ASSERT_NE(srv.Port(), 0);
    SrvHost &h = Host(2, false);
    sims.EditList([&](std::vector<ATProxyRD_t> &l, uint32_t &, int &) {
        ATProxyRD_t e = Entry(h);
        e.pxport = srv.Port();
        l = {e};
    });
    ASSERT_EQ(RefreshProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    ASSERT_EQ(ProbeProxySrvAddr(&mi, mi.mi_fsmcon), ZR_OK);
    const long socks = linuxif_test_sock_live();
    constexpr int kAttempts = 200;
    for (int i = 0; i < kAttempts; i++) {
        ZrError_t err = ProxyConnectAll(&mi, 0);
        // Made, or already gone while the step ran.
        ASSERT_TRUE(err == ZR_OK || err == ZR_EHOSTUNREACH) << err;
    }
    EXPECT_TRUE(wait_until([&] { return Connections() == 0; }, kWaitBound, "every connection's end"));
    // The port-mapper connections of the disk lists are freed by their
    // input threads on the way out, once their sockets are released.
    EXPECT_TRUE(wait_until([&] { return linuxif_test_sock_live() == socks; }, kWaitBound, "every socket released"));
    EXPECT_GT(srv.Accepted(), 0);
    EXPECT_EQ(Activated(), 0u);
}

} // namespace
} // namespace pt
