// Port-mapper calls against the stand-in port mapper: host facts, the
// manager and local service lists with their record mapping, searches,
// disks with their checksum, proxy connections and the HA-monitor calls.
#include "libfsmcomm/fsmpm.h"
#include "qva_fixture.h"

namespace qvatest {
namespace {

class QvaPortMapper : public QvaTest {
protected:
    // Stays negative until a connect succeeds. A test that replaces the connection must store the
    // new handle here, or TearDown releases the wrong one.
    int h = -1;
    void SetUp() override
    {
        QvaTest::SetUp();
        h = NsConnect();
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks the handle first.
        ASSERT_GE(h, 0) << reason;
    }
    void TearDown() override
    {
        if (h >= 0)
            QVAdmin_NSDisconnect(h);
        QvaTest::TearDown();
    }
};

TEST_F(QvaPortMapper, HostFacts)
{
    QVAQvfsVersion_t v;
    // The fill pattern makes a field the call leaves unwritten differ from the expected value,
    // where zeroed memory might hide it.
    memset(&v, 0x5A, sizeof v);
    ASSERT_EQ(QVAdmin_NSGetQvfsVersion(h, &v), 0);
    EXPECT_STREQ(v.qva_qv_release, "7.2.1");
    EXPECT_EQ(v.qva_qv_release_major, 7);
    EXPECT_EQ(v.qva_qv_release_minor, 2);
    EXPECT_EQ(v.qva_qv_release_rel, 1);
    EXPECT_EQ(v.qva_svn_revision, 4242);

    QVAPlatformInfo_t pi;
    memset(&pi, 0x5A, sizeof pi);
    ASSERT_EQ(QVAdmin_NSGetPlatformInfo(h, &pi), 0);
    EXPECT_STREQ(pi.qva_pi_ssn, "SIM-SERIAL-0001");

    char os[64];
    QVAHostOSVersion_t osv = {os, sizeof os};
    char err[QVA_REASON_LEN];
    ASSERT_EQ(QVAdmin_GetHostOSVersion(h, &osv, err, sizeof err), 0) << err;
    EXPECT_STREQ(os, "Linux 6.1.0 sim");
    // The text needs 16 bytes with its terminator, so a size of 4 must fail and not hand back a
    // cut string. The buffer behind it is larger; only the stated size counts.
    QVAHostOSVersion_t tiny = {os, 4};
    EXPECT_EQ(QVAdmin_GetHostOSVersion(h, &tiny, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "byte buffer too short"), nullptr) << err;
    QVAHostOSVersion_t none = {nullptr, 0};
    EXPECT_EQ(QVAdmin_GetHostOSVersion(h, &none, err, sizeof err), -1);
    EXPECT_STREQ(err, "Invalid input paramters: NULL string.");

    QVAHAMgrStatus_t ha;
    ASSERT_EQ(QVAdmin_GetHAMgrStatus(h, &ha, err, sizeof err), 0);
    EXPECT_EQ(ha.qva_hanode, 1);
    EXPECT_EQ(ha.qva_haenabled, 1);
    // Addresses are handed out as in6_addr, IPv4 ones included, so all 16 bytes are compared.
    in6_addr lo = Mapped(127, 0, 0, 1);
    EXPECT_EQ(memcmp(&ha.qva_peer_ipaddr, &lo, sizeof lo), 0);

    // Starts at neither answer, so the first call must write the 0. The second call then has to
    // turn that 0 into 1.
    int primary = -1;
    sim.pm.ha_primary = 0;
    ASSERT_EQ(QVAdmin_NSCheckPrimary(h, &primary), 0);
    EXPECT_EQ(primary, 0);
    sim.pm.ha_primary = 1;
    ASSERT_EQ(QVAdmin_NSCheckPrimary(h, &primary), 0);
    EXPECT_EQ(primary, 1);
}

TEST_F(QvaPortMapper, RefusedRequestsGiveTheUnsupportedText)
{
    sim.pm.AddRule(PORTMAP_GET_HOSTOS_VERSION, SIM_REFUSE);
    sim.pm.AddRule(PORTMAP_GET_VERSION, SIM_REFUSE);
    char os[64];
    QVAHostOSVersion_t osv = {os, sizeof os};
    char err[QVA_REASON_LEN];
    // This call has an error buffer and explains the refusal there; the version call below has
    // none and can only return -1.
    EXPECT_EQ(QVAdmin_GetHostOSVersion(h, &osv, err, sizeof err), -1);
    EXPECT_STREQ(err, "PORTMAP_GET_HOST_OS_VERSION: unsupported message");
    QVAQvfsVersion_t v;
    EXPECT_EQ(QVAdmin_NSGetQvfsVersion(h, &v), -1);
}

TEST_F(QvaPortMapper, CoordinatorListIsHandedOutAndFreed)
{
    SimPortMapper::Coord c;
    c.cluster = "east";
    c.addom = "corp";
    SimPortMapper::CoordEntry e;
    e.id = {1, 2, 3};
    e.flags = 5;
    // The two addresses must come back as one address block with a count of 2, just as the three
    // id bytes give an id length of 3.
    e.addrs = {Mapped(192, 0, 2, 1), Mapped(192, 0, 2, 2)};
    c.entries = {e};
    sim.pm.AddCoord(c);
    qva_coord_list_head_t *head = nullptr;
    char err[QVA_REASON_LEN];
    ASSERT_EQ(QVAdmin_GetCoordList(h, &head, err, sizeof err), 0) << err;
    ASSERT_NE(head, nullptr);
    qva_coord_list_t *l = head->qva_first;
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->qva_cluster_name, "east");
    EXPECT_STREQ(l->qva_addom_name, "corp");
    ASSERT_NE(l->qva_entry, nullptr);
    EXPECT_EQ(l->qva_entry->qva_idlen, 3);
    EXPECT_EQ(l->qva_entry->qva_flags, 5u);
    ASSERT_NE(l->qva_entry->qva_addr, nullptr);
    EXPECT_EQ(l->qva_entry->qva_addr->qva_naddr, 2u);
    // The list belongs to the caller until it is given back here. Passing no list must also be
    // harmless: the test only needs the second call to return.
    QVAdmin_FreeCoordList(h, head);
    QVAdmin_FreeCoordList(h, nullptr);
}

TEST_F(QvaPortMapper, TypeNames)
{
    // The last two rows lie just outside the named range 0 to 9, one on either side, and must give
    // a name instead of failing.
    struct {
        int type;
        const char *name;
    } cases[] = {{0, "Empty"}, {1, "FSM"}, {2, "FSD"}, {3, "DMIG"}, {4, "zrmkfs"}, {5, "zrfsck"}, {6, "zrupdatefs"},
                 {7, "qvmetadump"}, {8, "process"}, {9, "daemon"}, {10, "Unknown"}, {-1, "Unknown"}};
    for (auto &c : cases) {
        char buf[QVA_NAME_LEN];
        // The result is the caller's own buffer, so the call can be used directly as an argument;
        // without a buffer the result is null.
        EXPECT_EQ(QVAdmin_NSTypeName(c.type, buf), buf);
        EXPECT_STREQ(buf, c.name) << c.type;
    }
    EXPECT_EQ(QVAdmin_NSTypeName(1, nullptr), nullptr);
}

// The manager list: entries of other service types are skipped with 3, the
// end is 6, and the record's ordinal word gives the state and priority.
TEST_F(QvaPortMapper, ManagerListWalkAndRecordMapping)
{
    // The top bit of the ordinal word marks the active instance and the rest is the priority.
    // 0x8002 gives state 2 and priority 2; the plain 5 further down gives state 1 and priority 5.
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 0x8000 | 2, 2, Mapped(192, 0, 2, 9), 7101));
    sim.pm.AddService(ServiceEntry("process/qvpolicyd", 8, 0x8003, 2));
    sim.pm.AddService(ServiceEntry("qvfs2", 1, 5, 0));

    QVAFsmList_t f;
    ASSERT_EQ(QVAdmin_NSListFsm(h, 0, &f, reason), 0);
    EXPECT_STREQ(f.name, "qvfs1");
    EXPECT_EQ(f.state, 2);
    EXPECT_EQ(f.priority, 2);
    EXPECT_EQ(f.ordinal, 0);
    EXPECT_EQ(f.port, 7101u);
    // The expected pid is built from the port: 4000 + 7101 = 11101.
    EXPECT_EQ(f.pid, 4000u + 7101u);
    in6_addr want = Mapped(192, 0, 2, 9);
    EXPECT_EQ(memcmp(&f.ip_address, &want, sizeof want), 0);
    // The index counts services of all types, so a walk must step over a 3 and stop only at 6.
    // That is why qvfs2 is found at index 2 and reports ordinal 2.
    EXPECT_EQ(QVAdmin_NSListFsm(h, 1, &f, reason), 3);
    ASSERT_EQ(QVAdmin_NSListFsm(h, 2, &f, reason), 0);
    EXPECT_EQ(f.state, 1);
    EXPECT_EQ(f.priority, 5);
    EXPECT_EQ(f.ordinal, 2);
    EXPECT_EQ(QVAdmin_NSListFsm(h, 3, &f, reason), 6);
    // Past what the record's 16-bit ordinal can ask for, the list has ended.
    size_t before = sim.pm.Messages().size();
    // Cut to 16 bits, 0x10000 would become 0 and start the list again from qvfs1, and a walk would
    // never end. The unchanged message count shows that neither index reaches the port mapper.
    EXPECT_EQ(QVAdmin_NSListFsm(h, 0x10000, &f, reason), 6);
    EXPECT_EQ(QVAdmin_NSListFsm(h, -1, &f, reason), 6);
    EXPECT_EQ(sim.pm.Messages().size(), before);

    QVAFsServiceList_t s;
    // The service call does not filter by type: index 1, skipped by the manager call, is an
    // ordinary entry here.
    ASSERT_EQ(QVAdmin_NSListService(h, 1, &s, reason), 0);
    EXPECT_EQ(s.type, 8);
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.priority, 0x8003);     // the whole word for other types
    EXPECT_STREQ(s.name, "process/qvpolicyd");
    ASSERT_EQ(QVAdmin_NSListService(h, 0, &s, reason), 0);
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.priority, 2);
    EXPECT_EQ(QVAdmin_NSListService(h, 3, &s, reason), 6);

    QVAFsServiceState_t p;
    // For the same entry this call does split the word: 0x8003 becomes active 1 and priority 3.
    ASSERT_EQ(QVAdmin_NSListProcess(h, 1, &p, reason), 0);
    EXPECT_EQ(p.type, 8);
    EXPECT_EQ(p.active, 1);
    EXPECT_EQ(p.priority, 3);
    EXPECT_EQ(QVAdmin_NSListProcess(h, 3, &p, reason), 6);
}

TEST_F(QvaPortMapper, LocalListCarriesTheRunState)
{
    SimPortMapper::Service fs = ServiceEntry("qvfs1", 1, 0x8001, FSM_BLOCKED, Mapped(127, 0, 0, 1), 7101);
    // The run-state values differ from one another, so two fields swapped in the mapping would
    // show.
    fs.lpm.substate = 4;
    fs.lpm.last_change_ts = 1111;
    fs.lpm.flags = 0x0102;
    fs.lpm.flags2 = 0x0304;
    fs.lpm.launch_count = 7;
    fs.lpm.core_count = 2;
    fs.lpm.last_exit_status = 139;
    fs.lpm.last_exit_ts = 2222;
    fs.lpm.last_op = 3;
    fs.lpm.last_op_ts = 3333;
    sim.pm.AddService(fs);
    sim.pm.AddService(ServiceEntry("process/qvpolicyd", 8, 0, FSM_REGISTERED));

    QVAFsServiceState_t st;
    ASSERT_EQ(QVAdmin_NSListLocalFsm(h, 0, &st, reason), 0);
    EXPECT_EQ(st.type, 1);
    EXPECT_EQ(st.state, FSM_BLOCKED);
    EXPECT_EQ(st.substate, 4);
    EXPECT_EQ(st.active, 1);
    EXPECT_EQ(st.priority, 1);
    EXPECT_EQ(st.state_change_time, 1111u);
    // Two 16-bit words share this field. The lower half must be exactly the first word; of the
    // upper half the test asks only that it is not zero.
    EXPECT_EQ(st.flags & 0xFFFF, 0x0102u);
    EXPECT_NE(st.flags >> 16, 0u);      // the second word, as the peer sent it
    EXPECT_EQ(st.launch_count, 7);
    EXPECT_EQ(st.core_count, 2);
    EXPECT_EQ(st.last_exit_status, 139);
    EXPECT_EQ(st.last_exit_time, 2222u);
    EXPECT_EQ(st.last_admin_op, 3u);
    EXPECT_EQ(st.last_admin_time, 3333u);
    EXPECT_EQ(st.port, 7101u);

    // A service of another type gives 2 with a reason here, not the 3 of QVAdmin_NSListFsm, so the
    // two walks need different skip checks.
    EXPECT_EQ(QVAdmin_NSListLocalFsm(h, 1, &st, reason), 2);
    EXPECT_STREQ(reason, "Type is not MDC");
    ASSERT_EQ(QVAdmin_NSListLocalProcess(h, 1, &st, reason), 0);
    EXPECT_STREQ(st.name, "process/qvpolicyd");
    EXPECT_EQ(st.state, FSM_REGISTERED);
    EXPECT_EQ(QVAdmin_NSListLocalProcess(h, 2, &st, reason), 6);
    EXPECT_EQ(QVAdmin_NSListLocalFsm(h, 0x10000, &st, reason), 6);
}

TEST_F(QvaPortMapper, SearchFindsLocalServicesByName)
{
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 0, FSM_REGISTERED));
    sim.pm.AddService(ServiceEntry("process/qvpolicyd", 8, 0, FSM_LAUNCHED));
    QVAFsServiceState_t st;
    char name[] = "process/qvpolicyd";
    // The search is not limited to managers: it passes over qvfs1 and returns the process entry.
    ASSERT_EQ(QVAdmin_NSFsmSearch(h, name, &st, reason), 0);
    EXPECT_STREQ(st.name, "process/qvpolicyd");
    EXPECT_EQ(st.state, FSM_LAUNCHED);
    char missing[] = "qvfs9";
    EXPECT_EQ(QVAdmin_NSFsmSearch(h, missing, &st, reason), 2);
    EXPECT_STREQ(reason, "Name 'qvfs9' not found.\n");
    // The record still held the process found above, so an empty name shows that a failed search
    // clears it.
    EXPECT_EQ(st.name[0], 0);
    char empty[] = "";
    EXPECT_EQ(QVAdmin_NSFsmSearch(h, empty, &st, reason), 2);
}

// Priority -1 finds the active instance only; a priority finds the instance
// of that priority whatever its state; other values find nothing.
TEST_F(QvaPortMapper, LocateByPriority)
{
    // qvfs1 has two instances: an inactive one of priority 1, whose address ends in 1, and an
    // active one of priority 0, whose address ends in 2. The inactive one comes first, so taking
    // the first match by name would give the wrong answer for -1.
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 1, 2, Mapped(192, 0, 2, 1)));
    sim.pm.AddService(ServiceEntry("process/x", 8, 0, 2));
    sim.pm.AddService(ServiceEntry("qvfs1", 1, 0x8000, 2, Mapped(192, 0, 2, 2)));
    sim.pm.AddService(ServiceEntry("qvfs2", 1, 0x8000, 2, Mapped(192, 0, 2, 3)));
    // The last octet tells which instance was found. Asking for qvfs1 with priority 1 gives the
    // inactive one although another is active; asking for qvfs2 with priority 1 gives 2, because
    // its only instance has priority 0.
    struct {
        const char *name;
        int priority, rc;
        uint8_t last_octet;
    } cases[] = {
        {"qvfs1", -1, 0, 2}, {"qvfs1", 1, 0, 1}, {"qvfs1", 0, 0, 2},
        {"qvfs1", -2, 2, 0}, {"qvfs3", -1, 2, 0}, {"qvfs2", 1, 2, 0},
    };
    for (auto &c : cases) {
        QVAFsmList_t f;
        char name[QVA_NAME_LEN];
        snprintf(name, sizeof name, "%s", c.name);
        EXPECT_EQ(QVAdmin_NSFsmLocate(h, name, c.priority, &f), c.rc) << c.name << " " << c.priority;
        if (c.rc == 0) {
            EXPECT_EQ(f.ip_address.s6_addr[15], c.last_octet) << c.name << " " << c.priority;
        }
    }
    // A handle other than this connection's gives -1, which a caller can tell from the 2 for a
    // name that was not found.
    EXPECT_EQ(QVAdmin_NSFsmLocate(h + 1, nullptr, -1, nullptr), -1);
}

TEST_F(QvaPortMapper, DisksWithTheirChecksum)
{
    for (int i = 0; i < 3; i++) {
        zrfsdsklabel_t d = {};
        snprintf(d.zrdi_name, sizeof d.zrdi_name, "disk%d", i);
        snprintf(d.zrdi_blkdevname, sizeof d.zrdi_blkdevname, "/dev/qvsd%d", i);
        snprintf(d.zrdi_rawdevname, sizeof d.zrdi_rawdevname, "/dev/rqvsd%d", i);
        snprintf(d.zrdi_serial_number, sizeof d.zrdi_serial_number, "SN%d", i);
        d.zrdi_size = 2097152u + unsigned(i);
        d.zrdi_sectorsize = 512;
        d.zrdi_vhsize = 33;
        d.zrdi_rawdev_vhsize = 44;
        // The first argument comes back as qva_rawdev and the second as qva_blkdev. The bases 100
        // and 200 keep them apart: disk1 must give 101 and 201.
        d.zrdi_dev_arg1 = 100u + unsigned(i);
        d.zrdi_dev_arg2 = 200u + unsigned(i);
        d.zrdi_hba_id = 1;
        d.zrdi_lun_id = uint8_t(i);
        d.zrdi_path_state = 0x5;
        sim.pm.AddDisk(d);
    }
    sim.pm.disk_generation = 77;
    QVADiskStat_t ds[2];
    int n = -1, sum = 0;
    // The checksum goes both ways: the call writes 77 into sum, and the next call passes it back
    // to show which list the walk began with.
    ASSERT_EQ(QVAdmin_NSGetDisks(h, 0, 2, ds, &n, &sum, reason), 0) << reason;
    EXPECT_EQ(n, 2);
    EXPECT_EQ(sum, 77);
    EXPECT_STREQ(ds[1].name, "disk1");
    EXPECT_STREQ(ds[1].blkdev_name, "/dev/qvsd1");
    EXPECT_STREQ(ds[1].rawdev_name, "/dev/rqvsd1");
    EXPECT_STREQ(ds[1].serial_number, "SN1");
    EXPECT_EQ(ds[1].size, 2097153u);
    EXPECT_EQ(ds[1].sector_size, 512u);
    EXPECT_EQ(ds[1].vhsize, 33u);
    EXPECT_EQ(ds[1].rawdev_vhsize, 44u);
    EXPECT_EQ(ds[1].qva_blkdev, 201u);
    EXPECT_EQ(ds[1].qva_rawdev, 101u);
    EXPECT_EQ(ds[1].lun_id, 1u);
    EXPECT_EQ(ds[1].path_state, 0x5u);

    // Only one of the three disks is left from index 2, so the count is 1 although two were asked
    // for. The second record still held disk1 from the call before.
    ASSERT_EQ(QVAdmin_NSGetDisks(h, 2, 2, ds, &n, &sum, reason), 0);
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(ds[0].name, "disk2");
    EXPECT_EQ(ds[1].name[0], 0);    // cleared, not filled

    // The host's disk list changed: a later index with the old checksum asks
    // the caller to start again, and the checksum is the new one.
    sim.pm.disk_generation = 78;
    // Index 10 is past the three disks, yet the result is 7: the changed checksum decides. As sum
    // now holds the new value, the caller can restart from index 0 with it.
    EXPECT_EQ(QVAdmin_NSGetDisks(h, 10, 2, ds, &n, &sum, reason), 7);
    EXPECT_EQ(sum, 78);
    EXPECT_STREQ(QVAdmin_Error2String(7), "Retry from start.");

    ASSERT_EQ(QVAdmin_NSGetDisk(h, 1, ds, reason), 0);
    EXPECT_STREQ(ds[0].name, "disk1");

    sim.pm.SetStatus(PORTMAP_GET_DISKS, 3);
    // Status 3 from the port mapper reaches the caller as 6, the code that also ends the service
    // walks.
    EXPECT_EQ(QVAdmin_NSGetDisks(h, 0, 2, ds, &n, &sum, reason), 6);
}

TEST_F(QvaPortMapper, DiskCallsRefuseBadArguments)
{
    QVADiskStat_t ds[1];
    int n = 0;
    // Counted before the refused calls and compared after them: none of these arguments may cause
    // a request.
    size_t before = sim.pm.Messages().size();
    EXPECT_EQ(QVAdmin_NSGetDisks(h, 0, 1, ds, nullptr, nullptr, reason), -1);
    EXPECT_STREQ(reason, "QVAdmin_NSGetDisks: NULL ndisk value\n");
    for (int count : {0, -1}) {
        EXPECT_EQ(QVAdmin_NSGetDisks(h, 0, count, ds, &n, nullptr, reason), -1);
        EXPECT_NE(reason[0], 0);
    }
    EXPECT_EQ(QVAdmin_NSGetDisks(h + 1, 0, 1, ds, &n, nullptr, reason), -1);
    EXPECT_EQ(sim.pm.Messages().size(), before);
}

TEST_F(QvaPortMapper, RefreshAsksForARescan)
{
    EXPECT_EQ(QVAdmin_NSRefreshDisks(h), 0);
    auto msgs = sim.pm.Messages();
    ASSERT_FALSE(msgs.empty());
    // A rescan has no request code of its own: it is the disk request with a flag set in the
    // ordinal field.
    EXPECT_EQ(msgs.back().code, PORTMAP_GET_DISKS);
    ZrByteReader r(msgs.back().bytes.data(), msgs.back().bytes.size());
    r.seek(FSMPM_OFF_ORDINAL);
    // The mask leaves the other bits of the ordinal free, so the test depends on the flag alone.
    EXPECT_EQ(r.be16() & FSMPM_DISKS_REFRESH, FSMPM_DISKS_REFRESH);
    sim.pm.AddRule(PORTMAP_GET_DISKS, SIM_CLOSE);
    EXPECT_EQ(QVAdmin_NSRefreshDisks(h), -1);
}

TEST_F(QvaPortMapper, ProxyConnections)
{
    // Starts as a pointer that is not null and must not be followed, so the null below can only
    // have been written by the call.
    QVAProxyConnection_t *list = reinterpret_cast<QVAProxyConnection_t *>(1);
    EXPECT_EQ(QVAdmin_NSGetProxyConnections(h, &list), 0);
    EXPECT_EQ(list, nullptr);

    for (int i = 0; i < 3; i++) {
        ProxyConnectionState_t p = {};
        // The index goes into the addresses, the port and both rates, so each record can be told
        // apart: record 2 has port 9002 and rates 2000 and 4000.
        p.pcs_id = Mapped(10, 0, 0, uint8_t(i));
        p.pcs_addr = Mapped(192, 0, 2, uint8_t(i));
        p.pcs_port = uint16_t(9000 + i);
        p.pcs_flags = 1;
        p.pcs_rbps = 1000u * unsigned(i);
        p.pcs_wbps = 2000u * unsigned(i);
        memset(p.pcs_fsname, 'q', sizeof p.pcs_fsname);     // a full field, no terminator
        sim.pm.AddProxy(p);
    }
    // The return value is the number of records, so 0 means an empty list and only a negative
    // value a failure.
    ASSERT_EQ(QVAdmin_NSGetProxyConnections(h, &list), 3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[2].port, 9002u);
    EXPECT_EQ(list[2].rbps, 2000u);
    EXPECT_EQ(list[2].wbps, 4000u);
    EXPECT_EQ(list[1].address.s6_addr[15], 1);
    // The peer's field is full, so the library must add the terminator itself, which leaves
    // QVA_NAME_LEN - 1 characters.
    EXPECT_EQ(strlen(list[0].fsname), size_t{QVA_NAME_LEN} - 1);
    QVAdmin_NSFreeProxyConnections(list);
    QVAdmin_NSFreeProxyConnections(nullptr);
}

// A port mapper that reports a changed list on every answer cannot keep the
// walk going: after a bounded number of restarts the call fails.
TEST_F(QvaPortMapper, ProxyWalkRestartsAreBounded)
{
    sim.pm.SetStatus(PORTMAP_LIST_PROXY, 8);
    QVAProxyConnection_t *list = nullptr;
    EXPECT_EQ(QVAdmin_NSGetProxyConnections(h, &list), -1);
    EXPECT_EQ(list, nullptr);
    // Each attempt ends at its first answer, so the requests are the first attempt plus one for
    // each permitted restart.
    EXPECT_EQ(sim.Count(PORTMAP_LIST_PROXY), size_t{QVA_PROXY_MAX_RESTARTS} + 1);
}

TEST_F(QvaPortMapper, HaMonitorOperations)
{
    // Pairs each wrapper with the operation number it must send. The numbers are not consecutive:
    // status is 6, and no wrapper here sends 5.
    struct {
        int (*call)(int, char *);
        uint32_t op;
    } calls[] = {{QVAdmin_SuspendHaMon, 1}, {QVAdmin_ResumeHaMon, 2}, {QVAdmin_SmithHaMon, 3},
                 {QVAdmin_PrimaryHaMon, 4}, {QVAdmin_StatusHaMon, 6}};
    for (auto &c : calls) {
        // Stops the test on failure, because the last message would then not be the one this call
        // sent.
        ASSERT_EQ(c.call(h, reason), 0);
        auto m = sim.pm.Messages().back();
        EXPECT_EQ(m.code, PORTMAP_HAMON_OP);
        ZrByteReader r(m.bytes.data(), m.bytes.size());
        // The operation travels as a big-endian 32-bit number at this offset.
        r.seek(FSMPM_OFF_DATA32);
        EXPECT_EQ(r.be32(), c.op);
    }
    EXPECT_EQ(QVAdmin_HaMonOp(h, 1, nullptr), -1);
    EXPECT_EQ(QVAdmin_HaMonOp(h + 1, 1, reason), -1);
    // A status other than okay fails the call, and its number is put into the reason text.
    sim.pm.SetStatus(PORTMAP_HAMON_OP, 3);
    EXPECT_EQ(QVAdmin_HaMonOp(h, 1, reason), -1);
    EXPECT_STREQ(reason, "msg.status = 3 (!PORTMAP_STATUS_OKAY)\n");

    // The old handle is released before the library is set up again, and the new one is stored in
    // h for TearDown.
    QVAdmin_NSDisconnect(h);
    Reinit(1000);
    h = NsConnect();
    ASSERT_GE(h, 0);
    size_t before = sim.pm.Messages().size();
    // This result is 1, unlike the -1 of the failures above, and the unchanged message count shows
    // that the call was turned down before anything was sent.
    EXPECT_EQ(QVAdmin_HaMonOp(h, 1, reason), 1);
    EXPECT_EQ(sim.pm.Messages().size(), before);
}

}  // namespace
}  // namespace qvatest
