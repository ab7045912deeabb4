// Manager calls against the stand-in manager: status, stripe groups and
// their changes, real-time figures, lock and debug state, disks, file
// counts, the client list and the proxy servers, for privileged and
// unprivileged callers.
#include "libfsmcomm/fsmadmin.h"
#include "qva_fixture.h"

namespace qvatest {
namespace {

constexpr uint32_t AdminCode(uint8_t type) { return (2u << 8) | type; }

// h is the one connection that TearDown closes; a test that opens another handle has to close it
// itself. Changes to fx have no effect until they are passed to SetFixtures.
class QvaManager : public QvaTest {
protected:
    int h = -1;
    SimAdminFixtures fx;

    void SetUp() override
    {
        QvaTest::SetUp();
        // Four of the status flags checked by the tests read as 1 with this value, while
        // windows_security and qos read as 0.
        fx.fsstat.flags = VFSFSSTAT_FLAG_PARTITION_V2 | 0x1 | 0x8 | 0x80 | 0x800;
        fx.fsstat.clients = 3;
        fx.fsstat.partgroups = 2;
        fx.fsstat.devices = 4;
        fx.fsstat.fsblocksize = 4096;
        fx.fsstat.mbufsize = 65536;
        fx.fsstat.fstat_epoch = 99;
        fx.fsstat.total_blocks = 262144;
        fx.fsstat.blocks_free = 200000;
        ATGetPartitionV2RD_t up = {};
        up.flags = 0x1 | 0x4 | 0x8;
        up.total_blocks = 1000;
        up.free_blocks = 600;
        up.rsvd_blocks = 10;
        up.alloc_type_mask = 0x1234500000077ull;
        up.num_disks = 2;
        up.device_flags = 0x7;
        up.multi_path_method = 1;
        up.stripe_breadth = 16;
        up.native_key_num = 2;
        snprintf(up.partname, sizeof up.partname, "MetaFiles");
        // Copied from the first group, so figures not replaced here, such as the block counts and
        // device flags, are the same in both groups.
        ATGetPartitionV2RD_t down = up;
        down.flags = 0x2 | 0x100 | 0x400;
        down.native_key_num = 0;
        snprintf(down.partname, sizeof down.partname, "DataFiles");
        fx.partitions = {up, down};
        // One key list for each partition, in the same order; the lengths match native_key_num, 2
        // and 0. AffinityKeys breaks this match on purpose.
        fx.natkeys = {{0x1111, 0x2222}, {}};
        ATQosRD_t q = {};
        q.rtios_limit = 100;
        q.rtmb_limit = 50;
        q.rtios_reserve = 10;
        q.rtios_cur = 7;
        q.nrtios_clients = 3;
        q.nrtios_hint = 2;
        fx.qos = {q};
        sim.fsm.SetFixtures(fx);
        sim.pm.AddManager("qvfs1", sim.fsm.Port());
        h = FsmConnect();
        ASSERT_GE(h, 0) << reason;
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed connect, and then h is negative and
        // there is nothing to close. The handle is closed before the base class takes down what it
        // was connected to.
        if (h >= 0)
            QVAdmin_FSMDisconnect(h);
        QvaTest::TearDown();
    }
    size_t AdminCount(uint8_t type)
    {
        size_t n = 0;
        for (auto &m : sim.fsm.Messages())
            n += m.code == AdminCode(type);
        return n;
    }
    // The library started again as an unprivileged caller, reconnected.
    void Unprivileged()
    {
        Reinit(1000);
        // Replacing h matters for TearDown too, which would otherwise close a handle from before
        // the restart.
        h = FsmConnect();
        ASSERT_GE(h, 0) << reason;
    }
};

TEST_F(QvaManager, StatusFlagsAndFigures)
{
    QVAFsmStat_t st;
    // Filled with a pattern so that a field the call leaves unwritten does not pass by happening
    // to be zero.
    memset(&st, 0x5A, sizeof st);
    ASSERT_EQ(QVAdmin_FSMStat(h, &st), 0);
    EXPECT_EQ(st.global_superuser, 1);
    EXPECT_EQ(st.windows_security, 0);
    EXPECT_EQ(st.bandwidth_mgmt, 1);
    EXPECT_EQ(st.qos, 0);
    EXPECT_EQ(st.quotas, 1);
    EXPECT_EQ(st.data_migration, 1);
    EXPECT_EQ(st.clients, 3);
    EXPECT_EQ(st.stripegroups, 2);
    EXPECT_EQ(st.devices, 4);
    EXPECT_EQ(st.fsblocksize, 4096u);
    EXPECT_EQ(st.mbufsize, 65536u);
    EXPECT_EQ(st.total_blocks, 262144u);
    EXPECT_EQ(st.free_blocks, 200000u);
    EXPECT_EQ(QVAdmin_FSMStat(h + 1, &st), -1);
    // The handle is still valid here; the failure comes from the manager closing the connection on
    // the status request.
    sim.fsm.AddRule(AdminCode(AT_FSSTAT), SIM_CLOSE, 1);
    EXPECT_EQ(QVAdmin_FSMStat(h, &st), -1);
}

TEST_F(QvaManager, StripeGroupStatus)
{
    QVASgStat_t sg;
    ASSERT_EQ(QVAdmin_StripeGroupStat(h, 0, &sg), 0);
    EXPECT_STREQ(sg.name, "MetaFiles");
    // The index counts from 0 and the ordinal from 1, so group 0 has ordinal 1 and group 1 has
    // ordinal 2.
    EXPECT_EQ(sg.index, 0);
    EXPECT_EQ(sg.ordinal, 1);
    EXPECT_EQ(sg.status, 1);
    EXPECT_EQ(sg.metadata, 1);
    EXPECT_EQ(sg.journal, 1);
    EXPECT_EQ(sg.realtime, 0);
    EXPECT_EQ(sg.exclusive, 0);
    // Not every manager bit is passed on: the record holds 0x7 and the caller sees 0x3.
    EXPECT_EQ(sg.device_flags, 0x3u);
    EXPECT_EQ(sg.mp_method, 3u);
    EXPECT_EQ(sg.breadth, 16u);
    EXPECT_EQ(sg.depth, 2u);
    EXPECT_EQ(sg.affinity_count, 2u);
    // Only the low 32 bits of the 64-bit mask reach this field. Both the fixture's mask and the
    // constant here have 0x77 in those bits.
    EXPECT_EQ(sg.affinity_flags, 0x00500000077u & 0xFFFFFFFFu);
    EXPECT_EQ(sg.total_blocks, 1000u);
    EXPECT_EQ(sg.free_blocks, 600u);
    EXPECT_EQ(sg.rsvd_blocks, 10u);
    EXPECT_EQ(sg.deprecated_mirrors, 1u);
    EXPECT_EQ(sg.affinity, 0u);
    ASSERT_EQ(QVAdmin_StripeGroupStat(h, 1, &sg), 0);
    EXPECT_EQ(sg.status, 0);
    EXPECT_EQ(sg.realtime, 1);
    EXPECT_EQ(sg.exclusive, 1);
    EXPECT_EQ(sg.ordinal, 2);
    // The fixture has two groups, so index 2 is the first past the end.
    EXPECT_EQ(QVAdmin_StripeGroupStat(h, 2, &sg), -1);
    EXPECT_EQ(QVAdmin_StripeGroupStat(h, -1, &sg), -1);
}

TEST_F(QvaManager, MultipathMethodsMapToTheLibraryNumbers)
{
    struct {
        uint16_t manager;
        uint32_t library;
    } cases[] = {{0, 1}, {1, 3}, {2, 2}, {3, 4}, {4, 5}, {5, 0}, {0xFFFF, 0}};
    // The two numberings do not run in parallel: manager 1 is library 3 while 2 stays 2. Values
    // from 5 up are unknown to the library and become 0.
    for (auto &c : cases) {
        fx.partitions[0].multi_path_method = c.manager;
        // Handing the fixtures over again is enough, with no new connection, because each status
        // call asks the manager afresh.
        sim.fsm.SetFixtures(fx);
        QVASgStat_t sg;
        ASSERT_EQ(QVAdmin_StripeGroupStat(h, 0, &sg), 0);
        EXPECT_EQ(sg.mp_method, c.library) << c.manager;
    }
}

TEST_F(QvaManager, UpAndDownSendAModifyOnlyWhenTheStateChanges)
{
    // Result 3 means the group is already in the wanted state; no modify request is sent then.
    EXPECT_EQ(QVAdmin_UpStripeGroup(h, 0), 3);
    EXPECT_EQ(QVAdmin_DownStripeGroup(h, 1), 3);
    EXPECT_EQ(AdminCount(AT_MODIFYPARTITION), 0u);
    EXPECT_EQ(QVAdmin_DownStripeGroup(h, 0), 0);
    EXPECT_EQ(QVAdmin_UpStripeGroup(h, 1), 0);
    EXPECT_EQ(AdminCount(AT_MODIFYPARTITION), 2u);
    SimAdminFixtures now = sim.fsm.Fixtures();
    // The state bit alone is left, 2 for down and 1 for up: group 0 goes from 0xD to 2 and group 1
    // from 0x502 to 1.
    EXPECT_EQ(now.partitions[0].flags, 2u);
    // The raw manager values survive the change. Sending back what the status call reports, 0x3
    // and method 3, would alter the record.
    EXPECT_EQ(now.partitions[0].device_flags, 7u);     // kept as they were
    EXPECT_EQ(now.partitions[0].multi_path_method, 1);
    EXPECT_EQ(now.partitions[1].flags, 1u);
    EXPECT_EQ(QVAdmin_UpStripeGroup(h, 5), -1);
}

TEST_F(QvaManager, ChangingCallsRefuseAnUnprivilegedCaller)
{
    Unprivileged();
    // Taken after the reconnect, so the connection's own messages are not counted against the
    // refused calls.
    size_t before = sim.fsm.Messages().size();
    uint32_t flags = 0x10;
    EXPECT_EQ(QVAdmin_DownStripeGroup(h, 0), 1);
    EXPECT_EQ(QVAdmin_DownStripeGroup(19, 0), 1);   // before validation
    EXPECT_EQ(QVAdmin_FSMSetDebug(h, &flags), 1);
    EXPECT_EQ(QVAdmin_FsmResetRPL(h), 1);
    EXPECT_EQ(QVAdmin_MultiPathMethod(h, 0, 1), 1);
    EXPECT_EQ(sim.fsm.Messages().size(), before);
    // Up reads the status before it looks at the caller.
    EXPECT_EQ(QVAdmin_UpStripeGroup(h, 1), 1);
    EXPECT_EQ(AdminCount(AT_MODIFYPARTITION), 0u);
    EXPECT_EQ(sim.fsm.Fixtures().debug_flags, 0u);
    // Reading stays open to everyone.
    EXPECT_EQ(QVAdmin_FSMGetDebug(h, &flags), 0);
}

TEST_F(QvaManager, MultipathMethodIsNotOffered)
{
    // Even a privileged caller with valid arguments gets -1; an unprivileged one gets 1, as the
    // test above shows.
    EXPECT_EQ(QVAdmin_MultiPathMethod(h, 0, 1), -1);
    EXPECT_EQ(QVAdmin_MultiPathMethod(h, -1, 1), -1);
    EXPECT_EQ(QVAdmin_MultiPathMethod(h, 0, -1), -1);
    EXPECT_EQ(QVAdmin_MultiPathMethod(h + 1, 0, 1), -1);
}

TEST_F(QvaManager, AffinityKeys)
{
    uint64_t *keys = nullptr;
    int n = -1;
    ASSERT_EQ(QVAdmin_StripeGroupAffinities(h, 0, &keys, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(keys[0], 0x1111u);
    EXPECT_EQ(keys[1], 0x2222u);
    // The array belongs to the caller and is released with free.
    free(keys);
    ASSERT_EQ(QVAdmin_StripeGroupAffinities(h, 1, &keys, &n), 0);
    EXPECT_EQ(n, 0);
    // With no keys the call succeeds and overwrites the old, already freed pointer with null, so a
    // caller can pass keys to free again.
    EXPECT_EQ(keys, nullptr);
    // The manager announces more keys than it sends.
    fx.natkeys[0] = {0x1111};
    sim.fsm.SetFixtures(fx);
    EXPECT_EQ(QVAdmin_StripeGroupAffinities(h, 0, &keys, &n), -1);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(QvaManager, QosLocksAndDebugFlags)
{
    QVAQosStat_t q;
    ASSERT_EQ(QVAdmin_QosStat(h, 0, &q), 0);
    EXPECT_EQ(q.rtios_limit, 100u);
    EXPECT_EQ(q.rtmb_limit, 50u);
    EXPECT_EQ(q.rtios_reserve, 10u);
    EXPECT_EQ(q.rtios_cur, 7u);
    EXPECT_EQ(q.nrtios_clients, 3u);
    EXPECT_EQ(q.nrtios_hint, 2u);
    // The fixture holds a single record, so index 1 is past the end.
    EXPECT_EQ(QVAdmin_QosStat(h, 1, &q), -1);

    EXPECT_EQ(QVAdmin_GetBrlsState(h), 0);
    fx.brls_state = 1;
    sim.fsm.SetFixtures(fx);
    EXPECT_EQ(QVAdmin_GetBrlsState(h), 1);
    // Only state 1 reads as on; 2 is reported as 0, not passed through.
    fx.brls_state = 2;
    sim.fsm.SetFixtures(fx);
    EXPECT_EQ(QVAdmin_GetBrlsState(h), 0);

    uint32_t flags = 0x24;
    ASSERT_EQ(QVAdmin_FSMSetDebug(h, &flags), 0);
    uint32_t got = 0;
    ASSERT_EQ(QVAdmin_FSMGetDebug(h, &got), 0);
    EXPECT_EQ(got, 0x24u);
    // A manager that takes other flags than those set has failed the set.
    fx.debug_accept_mask = 0x4;
    sim.fsm.SetFixtures(fx);
    flags = 0x24;
    EXPECT_EQ(QVAdmin_FSMSetDebug(h, &flags), -1);

    EXPECT_EQ(QVAdmin_FsmResetRPL(h), 0);
    EXPECT_EQ(AdminCount(AT_RESETRPL), 1u);
}

TEST_F(QvaManager, DiskListWalk)
{
    ATGetDeviceNameRD_t d = {};
    d.uniqid = 0xABCD;
    d.sectors = 4096;
    d.partgroup = 1;
    d.stripenum = 2;
    d.connect_count = 3;
    snprintf(d.fsmname, sizeof d.fsmname, "qvdisk0");
    snprintf(d.devname, sizeof d.devname, "/dev/qvsd0");
    snprintf(d.unittypename, sizeof d.unittypename, "SIM");
    ATGetDeviceNameRD_t down = d;
    down.flags = 1;
    ATGetDeviceNameRD_t noid = d;
    // A disk without an id counts as down even though its flags are those of the disk that is up.
    noid.uniqid = 0;
    fx.devices = {d, down, noid};
    sim.fsm.SetFixtures(fx);
    struct {
        int index, rc;
        // Result 2 marks an index outside the list, at either end, so a walk from 0 upwards stops
        // at the first 2.
        uint32_t up;
    } cases[] = {{0, 0, 1}, {1, 0, 0}, {2, 0, 0}, {3, 2, 0}, {-1, 2, 0}};
    for (auto &c : cases) {
        QVAFSMDisk_t disk;
        memset(&disk, 0, sizeof disk);
        ASSERT_EQ(QVAdmin_GetFSMDiskList(h, c.index, &disk), c.rc) << c.index;
        if (c.rc != 0)
            continue;
        EXPECT_EQ(disk.device_up, c.up) << c.index;
        EXPECT_EQ(disk.sectors, 4096u);
        EXPECT_EQ(disk.stripegroup, 1u);
        EXPECT_EQ(disk.stripe_position, 2u);
        EXPECT_EQ(disk.connect_count, 3u);
        EXPECT_STREQ(disk.labelname, "qvdisk0");
        EXPECT_STREQ(disk.devname, "/dev/qvsd0");
        EXPECT_STREQ(disk.unittypename, "SIM");
    }
}

TEST_F(QvaManager, FileCountsAndConversionProgress)
{
    // Values go by position. The last two, 500 done and 1000 in total, are the same figures the
    // conversion progress call returns.
    fx.file_counts = {10, 20, 30, 40, 1, 0, 500, 1000};
    sim.fsm.SetFixtures(fx);
    QVAFileCounts_t c;
    ASSERT_EQ(QVAdmin_GetFileCounts(h, &c), 0);
    EXPECT_EQ(c.qva_files, 10u);
    EXPECT_EQ(c.qva_directories, 20u);
    EXPECT_EQ(c.qva_symlinks, 30u);
    EXPECT_EQ(c.qva_other, 40u);
    EXPECT_EQ(c.qva_converting, 1u);
    EXPECT_EQ(c.qva_done, 500u);
    EXPECT_EQ(c.qva_total, 1000u);
    QVAConversionProgress_t p;
    ASSERT_EQ(QVAdmin_GetConversionProgress(h, &p), 0);
    EXPECT_EQ(p.qva_cnv_inodes_done, 500u);
    EXPECT_EQ(p.qva_cnv_inodes_total, 1000u);
    fx.fail_type[AT_FILECOUNTS] = 95;
    sim.fsm.SetFixtures(fx);
    // The manager's error number is returned unchanged, and the counts left by the earlier
    // successful call are cleared.
    EXPECT_EQ(QVAdmin_GetFileCounts(h, &c), 95);
    EXPECT_EQ(c.qva_files, 0u);
    EXPECT_EQ(QVAdmin_GetConversionProgress(h, &p), 95);
}

TEST_F(QvaManager, ClientList)
{
    // A pointer that is neither null nor valid, so the check below proves that the call itself
    // stored null. An empty list gives -2, not 0.
    QVAClientList_t *list = reinterpret_cast<QVAClientList_t *>(1);
    EXPECT_EQ(QVAdmin_GetClientList(h, &list), -2);
    EXPECT_EQ(list, nullptr);

    for (uint32_t i = 0; i < 3; i++) {
        ATWhoRDv2_t c = {};
        c.ordinal = i;
        c.flags = 1 | 0x20000;
        c.type = 3;
        c.ncpus = 4 + i;
        c.expdate = 1700000000;
        c.uptime = 90061;
        c.hashed_id = 0xC0FFEE00u + i;
        c.remote_addr = Mapped(192, 0, 2, uint8_t(10 + i));
        c.local_addr = Mapped(192, 0, 2, 1);
        c.id = Mapped(10, 0, 0, uint8_t(i));
        c.iotest_rate = 5;
        c.iotest_last = 6;
        c.reconnect_ts = 7;
        c.num_reconnects = 8;
        // The longest text that fits; the zeroed record supplies the terminating null in the last
        // byte.
        memset(c.build_str, 'b', sizeof c.build_str - 1);
        fx.clients.push_back(c);
    }
    sim.fsm.SetFixtures(fx);
    ASSERT_EQ(QVAdmin_GetClientList(h, &list), 3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[2].ncpus, 6u);
    EXPECT_EQ(list[2].hashed_id, 0xC0FFEE02u);
    EXPECT_EQ(list[2].ip_address.s6_addr[15], 12);
    EXPECT_EQ(list[2].local_address.s6_addr[15], 1);
    EXPECT_EQ(list[2].id.s6_addr[15], 2);
    EXPECT_EQ(list[2].expires, 1700000000u);
    EXPECT_EQ(list[1].num_reconnects, 8u);
    EXPECT_EQ(list[1].unused, 0u);
    EXPECT_EQ(strlen(list[0].build_str), sizeof list[0].build_str - 1);

    char text[2048];
    SprintfQVAClientList(&list[0], text, sizeof text);
    // 90061 seconds are 86400 + 3600 + 60 + 1, shown as 1d-1h-1m; the odd second is dropped.
    EXPECT_NE(strstr(text, "Uptime=1d-1h-1m Hashed Id=0xc0ffee00\n"), nullptr) << text;
    EXPECT_NE(strstr(text, "ProxySrv=Y ProxyClnt=N NDAD=N Type=Client"), nullptr) << text;
    EXPECT_NE(strstr(text, "IoTstRate=5 IoTestLst=6 RconTs=7 RconCnt=8\n"), nullptr) << text;
    QVAdmin_FreeClientList(list);
    QVAdmin_FreeClientList(nullptr);

    // The older request, when the manager does not announce the extended one.
    QVAdmin_FSMDisconnect(h);
    // Changed while no connection is open, so that the new connection meets the new capabilities.
    sim.fsm.capabilities = 0;
    h = FsmConnect();
    ASSERT_GE(h, 0);
    ASSERT_EQ(QVAdmin_GetClientList(h, &list), 3);
    EXPECT_EQ(list[1].ip_address.s6_addr[15], 11);
    QVAdmin_FreeClientList(list);
    EXPECT_GT(AdminCount(AT_WHO), 0u);
}

TEST_F(QvaManager, ProxyServersNeedTheCapability)
{
    ATProxyRD_t p = {};
    p.pxipaddr = Mapped(192, 0, 2, 50);
    p.pxid[15] = 9;
    p.pxport = 9100;
    p.pxpmport = 9101;
    p.pxpmflags = 2;
    p.windowsize = 64;
    p.sbsize = 128;
    p.sbcount = 4;
    p.ndmons = 8;
    p.xfertimeout = 30;
    p.connecttimeout = 15;
    fx.proxies = {p, p};
    fx.proxies[1].pxipaddr = Mapped(192, 0, 2, 51);
    sim.fsm.SetFixtures(fx);

    // As with the client list, a non-null start value shows that the output is written. Without
    // the capability the call succeeds with 0 servers and sends no request.
    QVAProxyServer_t *s1 = reinterpret_cast<QVAProxyServer_t *>(1);
    EXPECT_EQ(QVAdmin_FSGetProxyServers(h, &s1), 0);
    EXPECT_EQ(s1, nullptr);
    EXPECT_EQ(AdminCount(AT_GETPROXYSRV), 0u);

    QVAdmin_FSMDisconnect(h);
    // The extra bit is what makes the library ask for proxy servers; the reconnect lets it take
    // effect.
    sim.fsm.capabilities = SimManager::FSM_CAPS_DEFAULT | 0x4;
    h = FsmConnect();
    ASSERT_GE(h, 0);
    QVAProxyServerV2_t *s2 = nullptr;
    ASSERT_EQ(QVAdmin_FSGetProxyServersV2(h, &s2), 2);
    EXPECT_EQ(s2[0].address.s6_addr[15], 50);
    EXPECT_EQ(s2[1].address.s6_addr[15], 51);
    EXPECT_EQ(s2[0].id.s6_addr[15], 9);
    EXPECT_EQ(s2[0].port, 9100u);
    EXPECT_EQ(s2[0].pmport, 9101u);
    EXPECT_EQ(s2[0].pmflags, 2u);
    EXPECT_EQ(s2[0].windowsize, 64u);
    EXPECT_EQ(s2[0].sbsize, 128u);
    EXPECT_EQ(s2[0].sbcount, 4u);
    EXPECT_EQ(s2[0].ndmons, 8u);
    EXPECT_EQ(s2[0].xfertimeout, 30u);
    EXPECT_EQ(s2[0].connecttimeout, 15u);
    // Each form of the list has its own function to free it, and the two must not be mixed.
    QVAdmin_FSFreeProxyServersV2(s2);
    ASSERT_EQ(QVAdmin_FSGetProxyServers(h, &s1), 2);
    EXPECT_EQ(s1[1].port, 9100u);
    QVAdmin_FSFreeProxyServers(s1);

    fx.proxies.clear();
    sim.fsm.SetFixtures(fx);
    EXPECT_EQ(QVAdmin_FSGetProxyServersV2(h, &s2), 0);
    EXPECT_EQ(s2, nullptr);
    // Unlike the file counts, an error from the manager becomes a plain -1 here and its number is
    // not passed on.
    fx.fail_type[AT_GETPROXYSRV] = 5;
    sim.fsm.SetFixtures(fx);
    EXPECT_EQ(QVAdmin_FSGetProxyServersV2(h, &s2), -1);
}

TEST_F(QvaManager, LocalServiceEntryConnectsAndSharesTheHandle)
{
    QVAFsServiceState_t svc{};
    svc.ip_address = Mapped(127, 0, 0, 1);
    svc.priority = 4;
    snprintf(svc.name, sizeof svc.name, "qvfs1");
    int again = QVAdmin_LocalFSMConnect(-1, &svc, reason);
    // The service entry leads to the connection already open, so the same handle comes back with
    // its reference count raised to 2. The disconnect below drops one reference and leaves h for
    // TearDown.
    EXPECT_EQ(again, h);
    QVAConn_t st;
    ASSERT_EQ(QVAConnStat(h, &st), 0);
    EXPECT_EQ(st.QVAC_ref_count, 2);
    EXPECT_EQ(QVAdmin_FSMDisconnect(again), 0);
    // An entry without a name would open a port-mapper slot: refused.
    QVAFsmList_t unnamed = Entry("");
    EXPECT_EQ(QVAdmin_FSMConnect(0, &unnamed, reason), -1);
    EXPECT_NE(reason[0], 0);
}

// An address without a name is reached by its text.
TEST_F(QvaManager, AddressWithoutANameStillConnects)
{
    QVAFsmList_t e = Entry("qvfs1");
    e.ip_address = Mapped(127, 0, 0, 9);
    int other = QVAdmin_FSMConnect(0, &e, reason);
    ASSERT_GE(other, 0) << reason;
    EXPECT_NE(other, h);    // another host name, another slot
    char host[QVA_NAME_LEN];
    EXPECT_EQ(QVAdmin_FSMHostname(other, host), 0);
    EXPECT_STREQ(host, "127.0.0.9");
    QVAFsmStat_t st;
    EXPECT_EQ(QVAdmin_FSMStat(other, &st), 0);
    // Closed here because TearDown knows only h.
    EXPECT_EQ(QVAdmin_FSMDisconnect(other), 0);
}

TEST_F(QvaManager, DecodeIdAsksThePortMapperAtTheAddress)
{
    in6_addr id = Mapped(10, 1, 2, 3);
    sim.pm.AddId(id, "qvhost7");
    in6_addr at = Mapped(127, 0, 0, 1);
    char buf[64];
    // On success the call returns the caller's own buffer, so the result can be used directly as
    // text.
    EXPECT_EQ(QVAdmin_DecodeID(&id, &at, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "qvhost7");
}

}  // namespace
}  // namespace qvatest
