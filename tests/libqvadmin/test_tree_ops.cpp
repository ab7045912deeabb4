// The tree's object types end to end, played as the tool plays them: two
// computers (localhost and qvhost2 on 127.0.0.2) each with a stand-in port
// mapper, and the stand-in manager of qvfs1, which is active on localhost and
// standby on qvhost2; qvfs2 is a standby on localhost.
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmpm.h"
#include "qva_fixture.h"
#include "tree_fixture.h"

namespace qvatest {
namespace {

// Builds one disk record as a port mapper would report it. The one device name fills both the
// block and the raw field, and fields not set here stay zero. Size is the same for every disk; the
// disk test reads its 2097152 back as "2M", so the sector size takes no part in that text.
zrfsdsklabel_t Disk(const char *name, const char *dev, const char *serial, uint32_t state)
{
    zrfsdsklabel_t d = {};
    snprintf(d.zrdi_name, sizeof d.zrdi_name, "%s", name);
    snprintf(d.zrdi_blkdevname, sizeof d.zrdi_blkdevname, "%s", dev);
    snprintf(d.zrdi_rawdevname, sizeof d.zrdi_rawdevname, "%s", dev);
    snprintf(d.zrdi_serial_number, sizeof d.zrdi_serial_number, "%s", serial);
    snprintf(d.zrdi_inquiry_string, sizeof d.zrdi_inquiry_string, "QVSIM DISK");
    d.zrdi_size = 2097152;
    d.zrdi_sectorsize = 512;
    d.zrdi_hba_id = 1;
    d.zrdi_lun_id = 3;
    d.zrdi_path_state = state;
    return d;
}

// Fixture shared by these tests. The base class's sim plays localhost, while alt2 and pm2 play
// qvhost2. Both computers lead to the one manager, sim.fsm, so a change to its data shows through
// either of them.
class TreeOps : public QvaTest {
protected:
    SimAltPmap alt2;
    SimPortMapper pm2;
    SimAdminFixtures fx;
    std::unique_ptr<TreeTool> t;
    // Borrowed pointers into the tree that t holds. They are good only while the computer stays in
    // the tree, so c1 must not be used after a close.
    QVAObj_t *c1 = nullptr, *c2 = nullptr;

    // Runs in a fixed order: servers first, then the manager's data and both mappers' tables, then
    // the library and the tree. An ASSERT that fails leaves SetUp at once, with c1 and c2 still
    // null.
    void SetUp() override
    {
        Tree();
        sim.StartServers();
        ASSERT_EQ(pm2.Start(0, "127.0.0.2"), 0);
        // The two alternate mappers listen on one port number and differ only by address. A return
        // of 0 means that no such port was obtained.
        ASSERT_NE(StartOnCommonPort({{&sim.alt, nullptr}, {&alt2, "127.0.0.2"}}), 0);
        sim.Wire();
        // pm2 was started on port 0, so its real port is known only now and has to be read back
        // for alt2 to hand out.
        alt2.pm_port = pm2.Port();

        fx.fsstat.flags = VFSFSSTAT_FLAG_PARTITION_V2 | 0x80;
        // Two groups, matching the two entries each in partitions, natkeys and qos below. Change
        // these together.
        fx.fsstat.partgroups = 2;
        fx.fsstat.fsblocksize = 4096;
        // 262144 blocks of 4096 bytes are 1073741824 bytes, listed as "1G"; 65536 free of 262144
        // is the "25%".
        fx.fsstat.total_blocks = 262144;
        fx.fsstat.blocks_free = 65536;
        ATGetPartitionV2RD_t meta = {};
        // With these bits the tree shows the group as enabled, with Journal and Metadata both
        // "Yes". The copy below has only 0x2 and shows as disabled.
        meta.flags = 0x1 | 0x4 | 0x8;
        meta.total_blocks = 1000;
        meta.free_blocks = 600;
        meta.rsvd_blocks = 10;
        meta.num_disks = 2;
        meta.device_flags = 0x7;
        meta.multi_path_method = 1;
        meta.stripe_breadth = 16;
        snprintf(meta.partname, sizeof meta.partname, "MetaFiles");
        // Copied after meta is complete, so the two groups differ in flags and name alone.
        ATGetPartitionV2RD_t data = meta;
        data.flags = 0x2;
        snprintf(data.partname, sizeof data.partname, "DataFiles");
        fx.partitions = {meta, data};
        fx.natkeys = {{}, {}};
        ATQosRD_t q = {};
        q.rtios_limit = 100;
        q.rtmb_limit = 50;
        q.rtios_reserve = 10;
        q.rtios_cur = 7;
        q.nrtios_clients = 3;
        q.nrtios_hint = 2;
        // Matched to the partitions by position: the filled entry belongs to MetaFiles and the
        // zeroed one to DataFiles, although the views list DataFiles first.
        fx.qos = {q, ATQosRD_t{}};
        ATWhoRDv2_t c = {};
        c.ordinal = 0;
        c.flags = 1 | 0x20000;
        c.type = 3;
        c.ncpus = 8;
        // 90061 is 86400 + 3600 + 60 + 1 seconds, shown as "1d-1h-1m" with the odd second dropped.
        c.uptime = 90061;
        c.hashed_id = 0xC0FFEE;
        c.remote_addr = Mapped(127, 0, 0, 2);
        snprintf(c.build_str, sizeof c.build_str, "qvfs build 7");
        ATWhoRDv2_t anon = c;
        anon.ordinal = 1;
        anon.type = 2;
        anon.flags = 1;
        // An all-zero address gives no host to name, which is what makes the tree invent an
        // "Unknown ..." name for this client.
        anon.remote_addr = in6_addr{};
        fx.clients = {c, anon};
        fx.debug_flags = 0x5;
        sim.fsm.SetFixtures(fx);

        sim.pm.AddManager("qvfs1", sim.fsm.Port());
        // The 0x8000 bit in pri is what makes a file system active in the tree. qvfs2 is added
        // without it and so comes up as standby.
        sim.pm.Edit([](SimPortMapper::State &st) {
            for (auto &s : st.services)
                if (s.name == "qvfs1")
                    s.pri |= 0x8000;
        });
        sim.pm.AddService(ServiceEntry("qvfs2", 1, 3, FSM_REGISTERED));
        // Three device paths to one disk, with the same name and serial number. The tree must fold
        // them into a single qvdisk0 that describes the last path, /dev/qvsd0c.
        for (const char *dev : {"/dev/qvsd0a", "/dev/qvsd0b", "/dev/qvsd0c"})
            sim.pm.AddDisk(Disk("qvdisk0", dev, "SN0", 0x5));
        sim.pm.AddDisk(Disk("qvdisk1", "/dev/qvsd1", "SN1", 0x9));
        pm2.AddService(ServiceEntry("qvfs1", 1, 1, FSM_REGISTERED, Mapped(127, 0, 0, 2)));
        pm2.Edit([this](SimPortMapper::State &st) {
            st.managers.push_back({"qvfs1", Mapped(127, 0, 0, 1), sim.fsm.Port(), 0});
        });
        QVAdmin_Init();
        t = std::make_unique<TreeTool>();
        c1 = t->AddComputer("localhost");
        c2 = t->AddComputer("qvhost2");
        ASSERT_TRUE(c1 && c2);
    }
    void TearDown() override
    {
        // The tree goes first, while the servers it talked to are still running. alt2 and pm2
        // belong to this fixture, so they are stopped here after the base class has finished.
        t.reset();
        QvaTest::TearDown();
        alt2.Stop();
        pm2.Stop();
    }
    // Opens a path of folders from a start, each as the tool would.
    QVAObj_t *Walk(QVAObj_t *from, std::initializer_list<const char *> names)
    {
        QVAObj_t *o = from;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A failed open is recorded and the walk goes on; only a missing child
        // ends it, with null.
        EXPECT_EQ(t->Open(o), 0) << t->msg;
        for (const char *n : names) {
            o = TreeTool::Child(o, n);
            if (!o) {
                ADD_FAILURE() << "no " << n;
                return nullptr;
            }
            EXPECT_EQ(t->Open(o), 0) << n << ": " << t->msg;
        }
        return o;
    }
    // Fills the request that the start, stop, activate and failover operations take. The caller
    // passes it with its exact size, as a wrong size is refused with 22.
    QVAOp_StartStop_t Action(QVAOp_Action_e a, const char *fs, const char *host, QVAObj_t *obj)
    {
        QVAOp_StartStop_t r;
        // Clears the whole structure, so fields not set below reach the library as zero.
        memset(&r, 0, sizeof r);
        r.QVA_Action = a;
        snprintf(r.TargName, sizeof r.TargName, "%s", fs);
        snprintf(r.Hostname, sizeof r.Hostname, "%s", host);
        r.QVAObj = obj;
        r.QVATree = t->tree;
        return r;
    }
    // Counts every message with this code that the mapper still lists, not just those since the
    // last step, so expected counts are running totals.
    static size_t Count(SimPortMapper &pm, uint32_t code)
    {
        size_t n = 0;
        for (auto &m : pm.Messages())
            n += m.code == code;
        return n;
    }
};

TEST_F(TreeOps, OpeningAComputerNotifiesItsTwoFolders)
{
    // Drops what SetUp logged while adding the computers, so the exact comparison below covers
    // this open alone.
    t->rec.log.clear();
    ASSERT_EQ(t->Open(c1), 0) << t->msg;
    // The computer's own placeholder goes before its folders come, and each new folder gets a
    // placeholder in turn, to be replaced when it is opened. The current folder moves only after
    // the refresh is done.
    EXPECT_EQ(t->rec.log, (std::vector<std::string>{
                              "STATUS Running: Refresh of 'localhost'", "DETACH _NEED_REFRESH_",
                              "INSERT File Systems", "INSERT _NEED_REFRESH_", "INSERT Disks", "INSERT _NEED_REFRESH_",
                              "STATUS Done: Refresh of 'localhost'", "CURRDIR localhost"}));
    // Rows come sorted by name, not in the order of insertion seen in the log.
    EXPECT_EQ(t->Rows(c1), (std::vector<std::string>{"Name | Type", "Disks | All Disks",
                                                     "File Systems | All File Systems"}));
    EXPECT_EQ(t->Allow(c1, QVA_OP_CLOSE), OP_IS_ALLOWED);
    EXPECT_EQ(t->Allow(c1, QVA_OP_DELETE), OP_IS_NOOP);
    // Closing takes the computer out of the tree.
    ASSERT_EQ(t->Op(QVA_OP_CLOSE, c1), 0);
    EXPECT_EQ(TreeTool::Names(t->Root()), std::vector<std::string>{"qvhost2"});
    // The closed computer was the current folder, so the tree must not keep pointing at it.
    EXPECT_EQ(QVATree_Currdir_Get(t->tree), nullptr);
}

TEST_F(TreeOps, FileSystemsAndWhatLiesBelow)
{
    QVAObj_t *list = Walk(c1, {"File Systems"});
    ASSERT_NE(list, nullptr);
    // Size and free space are filled only for the active file system; a standby shows dashes.
    EXPECT_EQ(t->Rows(list), (std::vector<std::string>{"Name | Host | State | Size | Free",
                                                       "qvfs1 | localhost | Active | 1G | 25%",
                                                       "qvfs2 | localhost | Standby | - | -"}));
    QVAObj_t *fs1 = TreeTool::Child(list, "qvfs1"), *fs2 = TreeTool::Child(list, "qvfs2");
    ASSERT_TRUE(fs1 && fs2);
    EXPECT_EQ(fs1->QVA_Type, QVAOBJ_TYPE_FS_ACTIVE);
    EXPECT_EQ(fs2->QVA_Type, QVAOBJ_TYPE_FS_STANDBY);
    EXPECT_EQ(fs1->QVA_Union.QVAObjFS.QVAFsmStat.total_blocks, 262144u);

    ASSERT_EQ(t->Open(fs1), 0) << t->msg;
    // Folders come before plain values, and each group is sorted by name. Folders leave the Value
    // column blank and values leave the Type column blank.
    EXPECT_EQ(t->Rows(fs1), (std::vector<std::string>{
                                "Name | Value | Type", "Clients |   | All Clients", "Debug |   | Debug",
                                "Quality of Service |   | Quality of Service", "Quotas |   | All Quotas",
                                "Stripe Groups |   | All Stripe Groups", "Host | localhost |  ",
                                "Percent Free | 25% |  ", "Size | 1G |  ", "State | Active |  "}));
    // The quotas folder was refreshed with the file system.
    EXPECT_EQ(TreeTool::Names(TreeTool::Child(fs1, "Quotas")),
              (std::vector<std::string>{"Directories", "Users & Groups"}));
    ASSERT_EQ(t->Open(fs2), 0) << t->msg;
    EXPECT_EQ(TreeTool::Names(fs2), (std::vector<std::string>{"Host", "State"}));
    // Stop fits an active file system, while start on it is a no-op. Start is also offered on the
    // list itself, with the request naming the target.
    EXPECT_EQ(t->Allow(fs1, QVA_OP_STOP), OP_IS_ALLOWED);
    EXPECT_EQ(t->Allow(fs1, QVA_OP_START), OP_IS_NOOP);
    EXPECT_EQ(t->Allow(list, QVA_OP_START), OP_IS_ALLOWED);

    // Stripe groups: one enabled, one disabled (never "offline").
    QVAObj_t *sgs = Walk(fs1, {"Stripe Groups"});
    EXPECT_EQ(TreeTool::Names(sgs), (std::vector<std::string>{"DataFiles", "MetaFiles"}));
    EXPECT_EQ(TreeTool::Child(sgs, "DataFiles")->QVA_Type, QVAOBJ_TYPE_SG_DISABLED);
    // Row 0 is the header, so index 1 is the first stripe group.
    EXPECT_EQ(t->Rows(sgs)[1], "DataFiles | Stripe Group (Disabled)");
    QVAObj_t *meta = Walk(sgs, {"MetaFiles"});
    EXPECT_EQ(t->Rows(meta), (std::vector<std::string>{
                                 "Name | Value", "Affinity Cnt | 0", "Blocks: Free | 600", "Blocks: Reserved | 10",
                                 "Blocks: Total | 1000", "Breadth | 16", "Device Flags | Read/Write",
                                 "Exclusive | No", "Index | 0", "Journal | Yes", "Metadata | Yes",
                                 "Multi-path | Static", "Name | MetaFiles", "Nbr of Disks | 2", "Ordinal | 1",
                                 "Realtime | Off", "Status | Enabled"}));

    QVAObj_t *qos = Walk(fs1, {"Quality of Service"});
    EXPECT_EQ(t->Rows(qos), (std::vector<std::string>{
                                "Stripe Group | Max IO/Sec | Max MB/Sec | Reserve | Curr IO/Sec | Clients | Hint",
                                "DataFiles | 0 | 0 | 0 | 0 | 0 | 0", "MetaFiles | 100 | 50 | 10 | 7 | 3 | 2"}));
    Walk(qos, {"MetaFiles"});
    EXPECT_EQ(t->Rows(TreeTool::Child(qos, "MetaFiles"))[2], "Current: IO/Sec | 7");

    QVAObj_t *clients = Walk(fs1, {"Clients"});
    auto rows = t->Rows(clients);
    // Header plus two clients. This must be fatal, since the lines below index the rows directly.
    ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows) << t->msg;
    EXPECT_EQ(rows[0], "Host | Type");
    EXPECT_EQ(rows[1].substr(0, 8), "Unknown ");
    // The generated middle of the name varies, so only the fixed 8-character start and the
    // 28-character end, " | File System Manager (FSM)", are compared.
    EXPECT_EQ(rows[1].substr(rows[1].size() - 28), " | File System Manager (FSM)");
    EXPECT_EQ(rows[2], "qvhost2 | Client (ZIVE Server)");
    // A client without an address gets a new name at every refresh.
    std::string unknown = rows[1].substr(0, rows[1].find(" |"));
    ASSERT_EQ(t->Op(QVA_OP_REFRESH_CHILDREN, clients), 0);
    EXPECT_EQ(TreeTool::Child(clients, unknown.c_str()), nullptr);
    QVAObj_t *cl = Walk(clients, {"qvhost2"});
    auto crow = t->Rows(cl);
    ASSERT_EQ(crow.size(), 17u);
    for (const char *want : {"Uptime | 1d-1h-1m", "Hashed ID | 0xc0ffee", "ZIVE Server | Yes", "ZIVE Client | No",
                             "Expires | <Unspecified>", "Reconnect Time | <Unspecified>", "IP Address | qvhost2",
                             "Local Address | <Unspecified>", "Type | Client", "Build | qvfs build 7"})
        EXPECT_NE(std::find(crow.begin(), crow.end(), want), crow.end()) << want;

    // The manager's debug flags as check boxes.
    QVAObj_t *dbg = Walk(fs1, {"Debug"});
    EXPECT_EQ(dbg->QVA_Union.QVAFsmDbgFlags, 0x5u);
    rows = t->Rows(dbg, nullptr);
    // One header and 32 check boxes, as many as the flag word has bits. Unset flags are listed
    // too.
    ASSERT_EQ(rows.size(), 33u);
    EXPECT_EQ(rows[0], "Set | Debug Name");
    EXPECT_EQ(rows[1], " | Administrative Tap Management");
    // This text is left in the message even though every row came back, so here it does not signal
    // a failure.
    EXPECT_STREQ(t->msg, "No Debug Flag found.");
    EXPECT_EQ(TreeTool::Child(dbg, "General Information")->QVA_Union.QVAObjCheckBox.IsChecked, 1);
    EXPECT_EQ(TreeTool::Child(dbg, "Messages")->QVA_Union.QVAObjCheckBox.IsChecked, 1);
    EXPECT_EQ(TreeTool::Child(dbg, "Sockets")->QVA_Union.QVAObjCheckBox.IsChecked, 0);
    QVAObj_t *box = TreeTool::Child(dbg, "Quotas");
    EXPECT_EQ(t->Allow(box, QVA_OP_PROPERTIES), OP_IS_ALLOWED);
    QVATblRow_t row;
    memset(&row, 0, sizeof row);
    // The object is the lookup key; the call fills in the columns. Column 0 is the check mark and
    // column 1 the flag's name.
    row.QVAObj = box;
    ASSERT_EQ(t->Op(QVA_OP_LV_ROW_GETBYOBJ, box, &row, sizeof row), 0);
    EXPECT_STREQ(row.QVACol[1].Text, "Quotas");
}

TEST_F(TreeOps, DisksOnePerNameAndTheLatestDescription)
{
    QVAObj_t *disks = Walk(c1, {"Disks"});
    EXPECT_EQ(TreeTool::Names(disks), (std::vector<std::string>{"qvdisk0", "qvdisk1"}));
    QVAObj_t *d0 = Walk(disks, {"qvdisk0"});
    auto rows = t->Rows(d0);
    EXPECT_EQ(rows, (std::vector<std::string>{"Name | Value", "Controller | <Not Initialized>", "Device (Block) | /dev/qvsd0c",
                                              "Device (Raw) | /dev/qvsd0c", "HBA ID | 1", "Inquiry | QVSIM DISK",
                                              "LUN ID | 3", "Name | qvdisk0", "Serial Nbr | SN0", "Size | 2M",
                                              "State | Active"}));
    // The object keeps the exact number, while the row holds only the shortened "2M".
    EXPECT_EQ(TreeTool::Child(d0, "Size")->QVA_Union.QVAObjInfDflt.Uint64, 2097152u);

    // Seen again with a new description: the object takes it.
    sim.pm.Edit([](SimPortMapper::State &st) {
        // Index 2 is the last qvdisk0 path, the one whose description wins; changing an earlier
        // path would not show. pop_back then removes qvdisk1, the last disk added.
        snprintf(st.disks[2].zrdi_serial_number, sizeof st.disks[2].zrdi_serial_number, "SN0-new");
        st.disks.pop_back();
    });
    t->rec.log.clear();
    ASSERT_EQ(t->Op(QVA_OP_REFRESH_CHILDREN, disks), 0) << t->msg;
    // d0 was fetched before the refresh and is still valid: a disk that is seen again is updated
    // in place and logged as MODIFY.
    EXPECT_STREQ(d0->QVA_Union.QVADiskStat.serial_number, "SN0-new");
    EXPECT_NE(t->rec.Find("MODIFY qvdisk0"), std::string::npos);
    EXPECT_NE(t->rec.Find("DETACH qvdisk1"), std::string::npos);
    EXPECT_EQ(TreeTool::Names(disks), std::vector<std::string>{"qvdisk0"});

    sim.pm.Edit([](SimPortMapper::State &st) { st.disks.clear(); });
    // An empty answer is reported as 2, yet the old children are still removed and no placeholder
    // is left.
    EXPECT_EQ(t->Op(QVA_OP_REFRESH_CHILDREN, disks), 2);
    EXPECT_STREQ(t->msg, "No disks found.");
    EXPECT_EQ(disks->QVA_Child, nullptr);
}

TEST_F(TreeOps, StandbyThatBecomesActiveGrowsItsChildren)
{
    QVAObj_t *list = Walk(c2, {"File Systems"});
    QVAObj_t *fs = TreeTool::Child(list, "qvfs1");
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->QVA_Type, QVAOBJ_TYPE_FS_STANDBY);
    ASSERT_EQ(t->Open(fs), 0);
    EXPECT_EQ(TreeTool::Names(fs), (std::vector<std::string>{"Host", "State"}));
    EXPECT_EQ(t->Rows(fs)[2], "State | Standby |  ");

    // Entry 0 is the only service on pm2. Setting the active bit here plays a takeover that the
    // tree learns of only by refreshing.
    pm2.Edit([](SimPortMapper::State &st) { st.services[0].pri |= 0x8000; });
    t->rec.log.clear();
    EXPECT_EQ(QVATree_Refresh(t->tree, t->Root(), 0), 0);
    // The same object changes type in place, so pointers to it survive the change, and the folders
    // of an active file system grow beneath it in the same refresh.
    EXPECT_EQ(fs->QVA_Type, QVAOBJ_TYPE_FS_ACTIVE);
    EXPECT_NE(t->rec.Find("MODIFY qvfs1"), std::string::npos);
    EXPECT_NE(t->rec.Find("MODIFY State"), std::string::npos);
    EXPECT_EQ(TreeTool::Names(fs), (std::vector<std::string>{"Clients", "Debug", "Quality of Service", "Quotas",
                                                             "Stripe Groups", "Host", "Percent Free", "Size",
                                                             "State"}));
    EXPECT_EQ(TreeTool::Names(TreeTool::Child(fs, "Quotas")),
              (std::vector<std::string>{"Directories", "Users & Groups"}));
}

TEST_F(TreeOps, DebugFlagsSaveThroughThePrivilegedCall)
{
    QVAObj_t *dbg = Walk(c1, {"File Systems", "qvfs1", "Debug"});
    ASSERT_NE(dbg, nullptr);
    // Shares no bit with the initial 0x5, which proves that a save replaces the whole word:
    // "General Information" must go off, not just "Quotas" on.
    uint32_t flags = 0x1000 | 0x2;
    t->rec.log.clear();
    ASSERT_EQ(t->Op(QVA_OP_SAVE, dbg, &flags, sizeof flags), 0) << t->msg;
    EXPECT_EQ(sim.fsm.Fixtures().debug_flags, 0x1002u);
    // The boxes already show the new word without a refresh asked for by the test.
    EXPECT_EQ(TreeTool::Child(dbg, "Quotas")->QVA_Union.QVAObjCheckBox.IsChecked, 1);
    EXPECT_EQ(TreeTool::Child(dbg, "General Information")->QVA_Union.QVAObjCheckBox.IsChecked, 0);
    EXPECT_EQ(t->rec.log.front(), "STATUS Running: Save of 'Debug'");
    EXPECT_EQ(t->rec.log.back(), "STATUS Done: Save of 'Debug'");

    // Eight bytes where the save expects four. The size is checked, so the value is never taken as
    // flags.
    uint64_t wide = 0x1;
    EXPECT_EQ(t->Op(QVA_OP_SAVE, dbg, &wide, sizeof wide), 22);
    EXPECT_STREQ(t->msg, "Internal Error: Bad data size on Save FSM Dbg flags");

    // An unprivileged caller is refused by the library; nothing is sent.
    Reinit(1000);
    // Marks where the manager's messages stand now, so that the loop below looks only at what the
    // refused save may have caused.
    size_t sets = sim.fsm.Messages().size();
    flags = 0x4;
    EXPECT_EQ(t->Op(QVA_OP_SAVE, dbg, &flags, sizeof flags), 1);
    EXPECT_STREQ(t->msg, "Cannot set debug information for 'qvfs1'");
    EXPECT_EQ(sim.fsm.Fixtures().debug_flags, 0x1002u);
    size_t debug_requests = 0;
    auto msgs = sim.fsm.Messages();
    // Only debug requests are counted, so other traffic would not fail the test.
    for (size_t i = sets; i < msgs.size(); i++)
        debug_requests += msgs[i].code == ((2u << 8) | AT_DEBUG);
    EXPECT_EQ(debug_requests, 0u);
}

// The steps build on one another: each leaves mapper state and message counts that the next relies
// on, so they cannot be reordered freely.
TEST_F(TreeOps, StartStopFailoverAndActivate)
{
    QVAObj_t *list1 = Walk(c1, {"File Systems"});
    QVAObj_t *list2 = Walk(c2, {"File Systems"});
    QVAObj_t *fs1 = TreeTool::Child(list1, "qvfs1");
    ASSERT_NE(fs1, nullptr);

    // Start: the answer the port mapper scripts becomes the status.
    QVAOp_StartStop_t r = Action(QVAOP_START_ONE, "qvfs2", "localhost", list1);
    ASSERT_EQ(t->Op(QVA_OP_START, list1, &r, sizeof r), 0) << t->msg;
    EXPECT_EQ(Count(sim.pm, PORTMAP_START), 1u);
    // Makes the mapper answer the next start with status 2. The operation returns its own code, 3,
    // along with the text for that status.
    sim.pm.SetStatus(PORTMAP_START, 2);
    EXPECT_EQ(t->Op(QVA_OP_START, list1, &r, sizeof r), 3);
    EXPECT_STREQ(t->msg, "FSM is already running");

    // Activate qvfs1 on qvhost2: after the whole tree's refresh it is active there.
    fs1 = TreeTool::Child(list1, "qvfs1");
    // Objects are looked up again before each operation, because an earlier one may have detached
    // and rebuilt them.
    QVAObj_t *fs1b = TreeTool::Child(list2, "qvfs1");
    r = Action(QVAOP_ACTIVATE, "qvfs1", "qvhost2", fs1b);
    ASSERT_EQ(t->Op(QVA_OP_ACTIVATE, fs1b, &r, sizeof r), 0) << t->msg;
    EXPECT_EQ(TreeTool::Child(list2, "qvfs1")->QVA_Type, QVAOBJ_TYPE_FS_ACTIVE);

    // Fail over from localhost: every computer's qvfs1 goes before the
    // refresh brings the listed ones back, and the list view moves up.
    QVAObj_t *sgs = Walk(fs1, {"Stripe Groups"});
    ASSERT_NE(sgs, nullptr);
    t->rec.log.clear();
    r = Action(QVAOP_FAILOVER, "qvfs1", "localhost", fs1);
    ASSERT_EQ(t->Op(QVA_OP_FAILOVER, fs1, &r, sizeof r), 0) << t->msg;
    EXPECT_EQ(Count(sim.pm, PORTMAP_STOP_FAILOVER), 1u);
    size_t first_insert = t->rec.Find("INSERT qvfs1");
    ASSERT_NE(first_insert, std::string::npos);
    size_t d1 = t->rec.Find("DETACH qvfs1");
    // Searches on from just past the first hit to find the other computer's qvfs1. A missing entry
    // gives npos, the largest value, so the comparisons below then fail as they should.
    size_t d2 = t->rec.Find("DETACH qvfs1", d1 + 1);
    EXPECT_LT(d1, first_insert);
    EXPECT_LT(d2, first_insert);
    // The view has to leave for the computer before the objects under it are detached, or the
    // current folder would point at something no longer in the tree.
    EXPECT_LT(t->rec.Find("CURRDIR localhost"), d1);
    EXPECT_EQ(QVATree_Currdir_Get(t->tree), c1);
    EXPECT_EQ(t->rec.log.back(), "STATUS Done: Failover of 'qvfs1'");

    // Stop on one host, then on every host that lists it.
    fs1b = TreeTool::Child(list2, "qvfs1");
    r = Action(QVAOP_STOP_ONE, "qvfs1", "qvhost2", fs1b);
    ASSERT_EQ(t->Op(QVA_OP_STOP, fs1b, &r, sizeof r), 0) << t->msg;
    // The request goes to the mapper of the named host, so it is counted on pm2 and not on
    // localhost's.
    EXPECT_EQ(Count(pm2, PORTMAP_STOP), 1u);
    fs1 = TreeTool::Child(list1, "qvfs1");
    r = Action(QVAOP_STOP_ALL, "qvfs1", "localhost", fs1);
    ASSERT_EQ(t->Op(QVA_OP_STOP, fs1, &r, sizeof r), 0) << t->msg;
    // Still one in total on localhost, as the earlier single stop went to qvhost2.
    EXPECT_EQ(Count(sim.pm, PORTMAP_STOP), 1u);

    // Refusals.
    fs1 = TreeTool::Child(list1, "qvfs1");
    r = Action(QVAOP_INVALID, "qvfs1", "localhost", fs1);
    EXPECT_EQ(t->Op(QVA_OP_STOP, fs1, &r, sizeof r), 22);
    EXPECT_STREQ(t->msg, "Internal Error: Bad FS Op");
    // One byte short is enough for a refusal, before the action is looked at for what it asks.
    EXPECT_EQ(t->Op(QVA_OP_STOP, fs1, &r, sizeof r - 1), 22);
    // Names under .invalid are reserved never to resolve, so this fails on the host lookup in any
    // network.
    r = Action(QVAOP_STOP_ONE, "qvfs1", "nohost.invalid", fs1);
    EXPECT_NE(t->Op(QVA_OP_STOP, fs1, &r, sizeof r), 0);
    EXPECT_NE(strstr(t->msg, "ERROR ("), nullptr) << t->msg;
    EXPECT_EQ(t->Op(QVA_OP_DELETE, fs1), 22);
    EXPECT_STREQ(t->msg, "Cannot delete 'qvfs1'");
}

TEST_F(TreeOps, UnreachableComputerLeavesTheFolderEmpty)
{
    QVAObj_t *far = t->AddComputer("nohost.invalid");
    ASSERT_NE(far, nullptr);
    // Adding and opening the computer both succeed, since its two folders are fixed. The host is
    // first needed when "File Systems" is opened.
    ASSERT_EQ(t->Open(far), 0);
    QVAObj_t *list = TreeTool::Child(far, "File Systems");
    t->rec.log.clear();
    EXPECT_NE(t->Open(list), 0);
    EXPECT_NE(strstr(t->msg, "ERROR ("), nullptr) << t->msg;
    EXPECT_EQ(list->QVA_Child, nullptr);    // the placeholder went with the failed refresh
    // A failed open does not move the current folder; it stays where the last good open left it.
    EXPECT_EQ(QVATree_Currdir_Get(t->tree), far);
    EXPECT_EQ(t->rec.log.back(), "STATUS * ERROR *: Refresh of 'File Systems'");
    // No descriptor is kept after the failure.
    EXPECT_EQ(far->QVA_Union.QVAConn.QVAC_fd, -1);
    // The other computers' connections were not touched.
    EXPECT_NE(Walk(c1, {"File Systems"}), nullptr);
}

}  // namespace
}  // namespace qvatest
