// The probe as a program: the report's shape (committed schema), key order
// and values (jq) over a small installation of stand-ins; the disk-label
// text of -D; the command line's errors; the heartbeat query's edge cases.
#include "tests/qvprobe/probe_fixture.h"

namespace probetest {
namespace {

class Probe : public ProbeTest {};

TEST_F(Probe, WithoutOptionsReportsLocalhostOnly)
{
    AddFs(1, "qvfs1", true);
    // localhost is its own coordinator: its heartbeat answer is asked.
    Host(1).pm.AddCoord({"", "", {{{}, 0, {Mapped(1)}}}});
    // The name has to match the one the port mapper lists, as the reply is joined to the file
    // system by name; this entry is what makes hashared true below.
    Host(1).hb.SetEntries({{"qvfs1", NSFM_FLAG_HA_SHARED}});
    // The report goes to standard output here, so r.out holds it and r.file points at the captured
    // output for jq.
    Ran r = Run({}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SchemaErrors(r), "");
    // Indented by 4, keys in insertion order, no links, disks or disk classes.
    EXPECT_NE(r.out.find("\n    \"qvprobeBuildDate\""), std::string::npos) << r.out;
    // jq's plain keys would sort the names; keys_unsorted returns them as written, which makes the
    // order itself part of the test.
    EXPECT_EQ(Jq(r, "keys_unsorted"),
              R"(["qvprobeRunDate","qvprobeBuildDate","qvprobeVersion","administrativeDomains","hosts"])");
    EXPECT_EQ(Jq(r, ".qvprobeVersion"), "\"4.0.2\"");
    EXPECT_EQ(Jq(r, "[.hosts[].host]"), R"(["localhost"])");
    EXPECT_EQ(Jq(r, ".hosts[0] | keys_unsorted"),
              R"(["host","addr","hostStatus","qvfsRelease","qvfsMajor","qvfsMinor","qvfsRel","qvfsReleaseRev",)"
              R"("haPrimary","appliance","osVersion","fsNameserver","haNode","haEnabled","haPeerIp","mdc",)"
              R"("hostFileSystems","fsMounts"])");
    EXPECT_EQ(Jq(r, ".hosts[0] | [.hostStatus, .fsNameserver, .mdc, .hostFileSystems, .fsMounts]"),
              R"(["up",true,true,["qvfs1"],[]])");
    EXPECT_EQ(Jq(r, ".administrativeDomains[0] | [.addomName, .clusters[0].clusterName, .clusters[0].coordinators]"),
              R"(["","",[{"coordAddr":"127.0.0.1"}]])");
    const char *fs = ".administrativeDomains[0].clusters[0].fileSystems[0]";
    EXPECT_EQ(Jq(r, std::string(fs) + " | keys_unsorted"),
              R"(["name","host","addr","port","active","hashared","mkfsTime","fsid","size","free","blockSize",)"
              R"("connections","managed","quotas","qos","files","directories","stripeGroups"])");
    // Sizes are blocks times 4096: 1000 blocks give 4096000 and 400 free ones 1638400. The fsid is
    // fstat_epoch, 1700000000000000, as 16 hex digits with leading zeros.
    EXPECT_EQ(Jq(r, std::string(fs) + " | [.name, .host, .addr, .active, .hashared, .fsid, .size, .free, .blockSize]"),
              R"(["qvfs1","localhost","127.0.0.1",true,true,"00060a24181e4000",4096000,1638400,4096])");
    // Metadata and journal only: no "data" key; the data group's affinity in
    // its eight characters, its disk by label.
    EXPECT_EQ(Jq(r, std::string(fs) + ".stripeGroups | map([.sgName, .data, .size, .reserved, .affinities, .sgDisks])"),
              R"([["MetaFiles",null,409600,0,[],["qvdisk0"]],["DataFiles",true,3686400,40960,["video"],["qvdisk1"]]])");
}

TEST_F(Probe, WholeInstallationInDiscoveryOrder)
{
    // localhost lists qvfs1; qvhost2 is coordinator of c1/dom1, lists
    // qvfs2 there and qvfs1 again. qvfs1's clients: qvhost3 (gateway) and
    // qvhost4 (proxy client), connected to each other.
    SimAdminFixtures fx = Stats();
    // The limit is counted in file system blocks: 10 blocks of 4096 bytes appear as hardLimit
    // 40960 in the report.
    fx.quota_records[SIM_QUOTA_USER]["alice"] = {};
    fx.quota_records[SIM_QUOTA_USER]["alice"].quotas_state = 1;
    fx.quota_records[SIM_QUOTA_USER]["alice"].hardlimit = 10;
    snprintf(fx.quota_records[SIM_QUOTA_USER]["alice"].name, 256, "alice");
    for (int n : {3, 4}) {
        ATWhoRDv2_t c = {};
        c.type = 3;
        // The one flag that differs decides the role: 0x20000 makes qvhost3 the gateway, and
        // 0x40000 alone makes qvhost4 both dlcClient and dlcHybridClient.
        c.flags = (n == 3 ? 0x20000 : 0x40000) | WHO_FLAG_ACTIVE;
        c.ncpus = uint32_t(n * 2);
        c.uptime = 100;
        c.num_reconnects = 1;
        c.remote_addr = Mapped(uint8_t(n));
        // Seven texts, each ended by a zero byte, which the report spreads over qvfsReleaseRev to
        // qvfsBuildId in this order. A piece that began with a digit from 0 to 7 would be
        // swallowed by the octal escape before it, so such a piece needs a split literal.
        static const char build[] = "4242\0build7\0x86_64\0Dec 15\0/src\0main\0R";
        // sizeof takes in the zero bytes between the pieces and the last terminator; a string copy
        // would stop after 4242.
        memcpy(c.build_str, build, sizeof build);
        fx.clients.push_back(c);
        ProxyConnectionState_t p = {};
        // The addresses are crossed, so that both ends report the same connection: qvhost3 names
        // qvhost4 and the other way round.
        p.pcs_addr = Mapped(uint8_t(n == 3 ? 4 : 3));
        p.pcs_flags = 1;
        snprintf(p.pcs_fsname, sizeof p.pcs_fsname, "qvfs1");
        Host(n).pm.AddProxy(p);
    }
    ATWhoRDv2_t admin = {};
    admin.type = 5;     // not a client: left out
    admin.flags = WHO_FLAG_ACTIVE;
    admin.remote_addr = Mapped(9);
    fx.clients.push_back(admin);
    AddFs(1, "qvfs1", true, fx);
    AddFs(2, "qvfs2@c1/dom1", true);
    SimPortMapper::Service again;
    again.name = "qvfs1";
    again.type = 1;
    again.pri = 0x8000;
    again.addr = Mapped(1);
    Host(2).pm.AddService(again);
    Host(1).pm.AddCoord({"c1", "dom1", {{{}, 0, {Mapped(2)}}}});
    // Three listings but two labels. qvdisk1 has the same serial number on both hosts, so it
    // counts as one disk seen from two places.
    Host(3).pm.AddDisk(Disk("qvdisk0", "S0"));
    Host(3).pm.AddDisk(Disk("qvdisk1", "S1"));
    Host(4).pm.AddDisk(Disk("qvdisk1", "S1"));
    // The serial number is split by position: QV, year 26, week 12, model J10, number 00421, which
    // gives 2026, 12 and 421. Its line end must not reach the report.
    Host(4).pm.Edit([](SimPortMapper::State &st) { st.platform_ssn = "QV2612J1000421\n"; });
    Host(2).hb.SetEntries({{"qvfs2@c1/dom1", NSFM_FLAG_HA_SHARED}, {"qvfs1", 0}});

    Ran r = Run({"-a", "-L", "-n", "qvhost2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SchemaErrors(r), "");
    EXPECT_EQ(Jq(r, "keys_unsorted"), R"(["qvprobeRunDate","qvprobeBuildDate","qvprobeVersion",)"
                                      R"("administrativeDomains","hosts","links","disks","diskTypes"])");
    EXPECT_EQ(Jq(r, "[.hosts[] | [.host, .addr, .fsNameserver, .mdc]]"),
              R"([["qvhost2","127.0.0.2",true,true],["localhost","127.0.0.1",null,true],)"
              R"(["qvhost3","127.0.0.3",null,false],["qvhost4","127.0.0.4",null,false]])");
    // qvfs1 once, in the cluster without names; qvfs2 under c1/dom1 with
    // its coordinator.
    EXPECT_EQ(Jq(r, "[.administrativeDomains[] | [.addomName, [.clusters[] | [.clusterName, [.fileSystems[].name], "
                    ".coordinators]]]]"),
              R"([["dom1",[["c1",["qvfs2"],[{"coordAddr":"127.0.0.2"}]]]],["",[["",["qvfs1"],null]]]])");
    // Both flags come from the heartbeat answer of qvhost2; localhost has no entries set, so the 0
    // for qvfs1 is the explicit one given there.
    EXPECT_EQ(Jq(r, "[.administrativeDomains[].clusters[].fileSystems[] | [.name, .hashared]]"),
              R"([["qvfs2",true],["qvfs1",false]])");
    const char *qvfs1 = ".administrativeDomains[1].clusters[0].fileSystems[0]";
    EXPECT_EQ(Jq(r, std::string(qvfs1) + " | [.userQuotas, (.groupQuotas | length), (.dirQuotas | length)]"),
              R"([[{"name":"alice","type":"user","currSize":0,"hardLimit":40960,"softLimit":0}],0,0])");
    EXPECT_EQ(Jq(r, std::string(qvfs1) + ".clients | map([.host, .dlcGateway, .dlcClient, .dlcHybridClient, "
                                          ".dlcClients, .dlcGateways])"),
              R"([["qvhost3",true,false,false,["qvhost4"],null],["qvhost4",false,true,true,null,["qvhost3"]]])");
    EXPECT_EQ(Jq(r, ".hosts[2] | [.qvfsReleaseRev, .qvfsBuild, .qvfsTarget, .qvfsDate, .qvfsDir, .qvfsBranch, "
                    ".qvfsBuildId, .cpus, .fsMounts, .hostDisks]"),
              R"(["4242","build7","x86_64","Dec 15","/src","main","R",6,["qvfs1"],["qvdisk0","qvdisk1"]])");
    EXPECT_EQ(Jq(r, ".hosts[3].appliance"),
              R"({"serialNumber":"QV2612J1000421","manufacturer":"QV","buildYear":2026,"buildWeek":12,)"
              R"("model":"Halbrek J10","number":421})");
    // A serial number of another shape is reported as it is, without the derived keys.
    EXPECT_EQ(Jq(r, ".hosts[2].appliance"), R"({"serialNumber":"SIM-SERIAL-0001"})");
    // The source is an index into hosts. The target is an index into the file systems in report
    // order for mdc and mount, where qvfs2 is 0 and qvfs1 is 1, but an index into hosts for dlc.
    // The dlc link appears twice, once for each end, with the gateway as source both times.
    EXPECT_EQ(Jq(r, ".links | map([.source, .target, .type])"),
              R"([[0,0,"mdc"],[1,1,"mdc"],[2,1,"mount"],[2,3,"dlc"],[3,1,"mount"],[2,3,"dlc"]])");
    EXPECT_EQ(Jq(r, ".disks | map_values([.diskSize, .diskHosts])"),
              R"({"qvdisk0":[1048576,["qvhost3"]],"qvdisk1":[1048576,["qvhost3","qvhost4"]]})");
    // One disk is 2048 sectors of 512 bytes, 1048576 bytes. The class adds up two of them to
    // 2097152, not three, although qvdisk1 is listed by two hosts.
    EXPECT_EQ(Jq(r, ".diskTypes"),
              R"({"QVTEST THINDISK 0001":{"diskCLass":"QVTEST THINDISK 0001","diskSize":2097152,"diskCount":2}})");
    EXPECT_EQ(Jq(r, ".hosts[1].services | map([.name, .type, .state])"), R"([["qvfs1","fsm","STOPPED"]])");
}

TEST_F(Probe, CompactQuotasAndUnreachableHosts)
{
    AddFs(1, "qvfs1", true);
    AddFs(1, "qvfs9", false);
    // The coordinator qvhost50 answers nothing: reported down.
    Host(1).pm.AddCoord({"", "", {{{}, 0, {Mapped(50)}}}});
    Ran r = Run({"-C", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SchemaErrors(r), "");
    std::string compact = ReadWholeFile(r.file);
    // Compact output is a single line, so its one line feed is the one at the end.
    EXPECT_EQ(std::count(compact.begin(), compact.end(), '\n'), 1);
    // localhost has 17 keys, one fewer than the 18 in the default report: fsNameserver is absent
    // because the coordinator is now another host.
    EXPECT_EQ(Jq(r, "[.hosts[] | [.host, .hostStatus, (keys_unsorted | length)]]"),
              R"([["qvhost50","down",6],["localhost","up",17]])");
    // qvfs9 has a manager with the same statistics as qvfs1, yet a standby one yields neither
    // quotas nor a creation time.
    EXPECT_EQ(Jq(r, "[.administrativeDomains[0].clusters[0].fileSystems[] | [.name, .active, has(\"userQuotas\"), "
                    "has(\"mkfsTime\")]]"),
              R"([["qvfs1",true,true,true],["qvfs9",false,false,false]])");
    // A host listed both as coordinator and as start host is visited once.
    Host(1).pm.Edit([](SimPortMapper::State &st) { st.coords = {{"", "", {{{}, 0, {Mapped(1)}}}}}; });
    r = Run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Jq(r, "[.hosts[] | [.host, .fsNameserver]]"), R"([["localhost",true]])");
}

TEST_F(Probe, PeerTextsThatAreNotUtf8AreKept)
{
    // The literal is split because a hex escape takes in all hex digits that follow, and the f of
    // fs is one; the same holds for the d after \xfe.
    AddFs(1, "qv\xff" "fs", false);
    Host(1).pm.AddDisk(Disk("qv\xfe" "d", "S\xfe"));
    Host(2).pm.AddDisk(Disk("qv\xfe" "d", "S\xfe"));
    Ran r = Run({"-d", "-h", "localhost", "-h", "qvhost2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SchemaErrors(r), "");
    // A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD, so the report stays valid
    // JSON and keeps the rest of the name.
    EXPECT_EQ(Jq(r, ".administrativeDomains[0].clusters[0].fileSystems[0].name"), "\"qv\xEF\xBF\xBD" "fs\"");
    // Replacing the bytes must not break the matching: the label and serial number from both hosts
    // still meet in one entry that lists both.
    EXPECT_EQ(Jq(r, "[.hosts[0].hostDisks, (.disks | to_entries | map([.key, .value.diskSerial, .value.diskHosts]))]"),
              "[[\"qv\xEF\xBF\xBD" "d\"],[[\"qv\xEF\xBF\xBD" "d\",\"S\xEF\xBF\xBD\",[\"localhost\",\"qvhost2\"]]]]");
}

// A host with 70 disks whose list changes while the walk is on: the walk
// starts again and reports each disk once.
TEST_F(Probe, SeventyDisksWithAChecksumChangeMidWalk)
{
    for (int i = 0; i < 70; i++)
        Host(1).pm.AddDisk(Disk("d" + std::to_string(i), "S" + std::to_string(i)));
    // The change comes when two reads have already delivered 64 disks. If those were kept when the
    // walk restarts, the host would list 134 entries instead of 70.
    Host(1).pm.disk_reads_until_change = 2;
    Ran r = Run({"-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SchemaErrors(r), "");
    // Length and unique length are both compared, so repeated labels cannot hide. The single
    // diskTypes entry covers all 70, as they share one inquiry text.
    EXPECT_EQ(Jq(r, "[(.hosts[0].hostDisks | length), (.hosts[0].hostDisks | unique | length), (.disks | length), "
                    "(.diskTypes[].diskCount)]"),
              "[70,70,70,70]");
    size_t reads = 0;
    for (auto &m : Host(1).pm.Messages())
        reads += m.code == PORTMAP_GET_DISKS;
    EXPECT_EQ(reads, 2u + 4u);     // two before the change, then 0, 32, 64 and the end
}

TEST_F(Probe, DiskLabelReport)
{
    AddFs(1, "qvfs1@c1/dom1", true);
    // The pairs cover what decides a match: qvdisk0 has one serial number on two hosts and is one
    // disk, while qvdisk1 has S1 on one and OTHER on the other and is ambiguous. spare belongs to
    // no stripe group of the file system.
    Host(2).pm.AddDisk(Disk("qvdisk0", "S0"));
    Host(3).pm.AddDisk(Disk("qvdisk0", "S0"));
    Host(2).pm.AddDisk(Disk("qvdisk1", "S1"));
    Host(3).pm.AddDisk(Disk("qvdisk1", "OTHER"));
    Host(2).pm.AddDisk(Disk("spare", "S9"));
    // The probe starts from localhost, so the coordinator addresses listed there are what leads it
    // to the disks on hosts 2 and 3.
    Host(1).pm.AddCoord({"", "", {{{}, 0, {Mapped(2), Mapped(3)}}}});
    struct Case {
        const char *label;
        int status;
        std::string text;
    } cases[] = {
        {"qvdisk0", 0,
         "Name: qvdisk0, Serial#: S0\n    Size: 2048\n    RAWDevice: /dev/sgqvdisk0\n    BLKDevice: /dev/sdqvdisk0\n"
         "    Inquiry: QVTEST THINDISK 0001\n    Controller: default\n    LabelSize: 1024\n    SectorSize: 512\n"
         "    RawLabelSize: 0\n    BLKDevNum: 0\n    RAWDevNum: 0\n    HBA Id: 0\n    LUN Id: 0\n    Path State: UP\n"
         "    This disk is active in file system qvfs1, cluster c1, addom dom1\n"},
        {"spare", 0, "    This disk is not active in any file system\n"},
        {"qvdisk1", 1, "Error: Found more than one disk with label qvdisk1\n"},
        {"nosuch", 1, "Error: No disk found with label nosuch\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Ran r = Run({"-D", c.label});
        EXPECT_EQ(r.status, c.status) << r.err;
        // A search and not a comparison, since the spare row gives just the closing line of a
        // longer text. Size is in sectors here, 2048, whereas the JSON report gives bytes.
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(ReadWholeFile(r.file), "");      // created, left empty
    }
    // One missing label makes the exit status 1 but does not hold back the text of the label that
    // was found.
    Ran both = Run({"-D", "qvdisk0", "-D", "nosuch"}, true);
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.out.find("Name: qvdisk0"), std::string::npos);
    EXPECT_NE(both.out.find("Error: No disk found with label nosuch"), std::string::npos);
}

TEST_F(Probe, CommandLine)
{
    std::string usage = "usage qvprobe\n";
    // One character over the limit of 255.
    std::string long_label(256, 'x');
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-v"}, 0, "Version 4.0.2, built ", ""},
        {{"--version"}, 0, "Version 4.0.2, built ", ""},
        {{"--help"}, 0, usage, ""},
        {{"extra"}, 1, "Extraneous arguments on command line.\n" + usage, ""},
        {{"-x"}, 1, "Bad command line option\n" + usage, ""},
        {{"-h"}, 1, "Bad command line option\n" + usage, ""},
        {{"-m", "a("}, 1, "Error in regular expression \"a(\": ", ""},
        {{"-n", "nowhere.invalid"}, 1, "Invalid nameserver address: nowhere.invalid\n" + usage, ""},
        {{"-p", "70000"}, 1, "Invalid port number: 70000\n", ""},
        {{"-D", long_label}, 1, "Argument longer than 255 characters", ""},
        {{"-h", "nowhere.invalid"}, 1, "", "None of the supplied hosts could be contacted.\n"},
        {{"-o", "/nonexistent/dir/report"}, 1, "Failed to open output file /nonexistent/dir/report\n", ""},
        {{"-o", "/dev/full"}, 1, "", "Failed to write output file /dev/full\n"},
    };
    // Run puts the fixture's own -p first, so the row with 70000 also shows that a later -p is
    // still checked. The /dev/full row opens without trouble and fails on writing, which needs a
    // report that was gathered successfully.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Ran r = Run(c.args, true);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // This compares a prefix: the version text is followed by a build date, and the regular
        // expression error by the library's own wording. An empty expected text matches anything,
        // so those rows rest on the status and standard error.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
    // -m is checked, not applied; -n keeps the name found for the address.
    AddFs(2, "qvfs2", false);
    Ran r = Run({"-m", "^qv", "-n", "qvhost2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Sorted because the order of hosts does not matter here. localhost is still present although
    // it does not match ^qv.
    EXPECT_EQ(Jq(r, "[.hosts[] | [.host, .fsNameserver]] | sort"), R"([["localhost",null],["qvhost2",true]])");
}

// What the heartbeat reply makes of "hashared", and what it tells on
// standard error.
TEST_F(Probe, HeartbeatReplies)
{
    AddFs(1, "qvfs1", true);
    Host(1).pm.AddCoord({"", "", {{{}, 0, {Mapped(1)}}}});
    auto reply = [](std::vector<SimHeartbeat::Entry> e) { return SimHeartbeat::BuildReply(e); };
    std::vector<uint8_t> empty = reply({});
    std::vector<uint8_t> shared = reply({{"qvfs1", NSFM_FLAG_HA_SHARED}});
    std::vector<uint8_t> bad_type = shared;
    // 130 is 0x82, and the message prints the type in hex, hence "Bad HB reply: 82".
    bad_type[0] = 130;
    std::vector<uint8_t> unpacked = shared;
    // Byte 3 is the low byte of nsm_data16, which is sent high byte first.
    unpacked[3] = 0;
    // The name's length runs past the bytes: the entry is not read.
    std::vector<uint8_t> cut = reply({{"qvfs1", NSFM_FLAG_HA_SHARED, 1, 0, 0, 200}});
    // Bytes come off the end while the length written in the entry stays as built, so the two
    // disagree.
    cut.resize(cut.size() - 100);
    // The same name twice: the first flag stays.
    std::vector<uint8_t> twice = reply({{"qvfs1", NSFM_FLAG_HA_SHARED}, {"qvfs1", 0}});
    // The cut name must not shift the reader: the step to the next entry has to use the full 300
    // bytes, or qvfs1 after it would not be found.
    std::vector<uint8_t> longname = reply({{std::string(300, 'n'), NSFM_FLAG_HA_SHARED}, {"qvfs1", NSFM_FLAG_HA_SHARED}});
    struct Case {
        const char *what;
        std::vector<uint8_t> raw;
        bool silent, decoy;
        const char *hashared, *err;
    } cases[] = {
        {"HA-shared", shared, false, false, "true", ""},
        {"72 bytes, count 0", empty, false, false, "false", ""},
        {"too short", std::vector<uint8_t>(shared.begin(), shared.begin() + 71), false, false, "false",
         "HB reply too short: 71\n"},
        {"bad type", bad_type, false, false, "false", "Bad HB reply: 82\n"},
        {"not packed", unpacked, false, false, "false", "fss list not compressed, bailing!\n"},
        {"name past the end", cut, false, false, "false", ""},
        {"known name keeps its flag", twice, false, false, "true", ""},
        {"long name is cut, next entry read", longname, false, false, "true", ""},
        {"from elsewhere", shared, true, true, "false", "No heartbeat response from 127.0.0.1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All three settings are written for each row, so nothing carries over from the row
        // before.
        Host(1).hb.SetRawReply(c.raw);
        Host(1).hb.silent = c.silent;
        Host(1).hb.decoy_first = c.decoy;
        Ran r = Run({});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Jq(r, ".administrativeDomains[0].clusters[0].fileSystems[0].hashared"), c.hashared);
        if (c.err[0]) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else {
            // An entry that runs past the end, a repeated name and an overlong name are handled
            // without a message; this line fails if one appears.
            EXPECT_EQ(r.err, "");
        }
    }
    // The query as sent: its fixed values and the prober's own address.
    std::vector<nss_msg_t> q = Host(1).hb.Queries();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q[0].nsm_type, NSS_TYPE_HB_QUERY);
    EXPECT_EQ(q[0].nsm_data16, 0x101A);
    EXPECT_EQ(q[0].nsm_revision, 0x102u);
    EXPECT_EQ(q[0].nsm_fss_count, 0u);
}

// The record's bytes at their offsets, and the entry reader's bounds.
TEST(HeartbeatRecord, BytesAndBounds)
{
    // The last part comes first in the argument list: this is 10.1.2.7.
    in6_addr self = Mapped(7, 10, 1, 2);
    nss_msg_t q = nss_hb_query(self);
    uint8_t b[NSS_MSG_SIZE];
    ASSERT_EQ(nss_msg_encode(&q, b, sizeof b), 0);
    EXPECT_EQ(b[0], 9);
    // Numbers are sent high byte first: 0x101A is 10 then 1A, and the 32-bit revision 0x102 ends
    // with 01 at byte 10 and 02 at byte 11.
    EXPECT_EQ(b[2], 0x10);
    EXPECT_EQ(b[3], 0x1A);
    EXPECT_EQ(b[11], 0x02);
    EXPECT_EQ(b[10], 0x01);
    // The prober's address fills bytes 40 to 55; the next 16 bytes, up to 71, end the record.
    EXPECT_EQ(memcmp(b + 40, self.s6_addr, 16), 0);
    EXPECT_EQ(b[56 + 15], 0);
    // A buffer one byte short is refused with -1 rather than filled in part.
    EXPECT_EQ(nss_msg_encode(&q, b, sizeof b - 1), -1);

    std::vector<uint8_t> r = SimHeartbeat::BuildReply({{"qvfs1", NSFM_FLAG_HA_SHARED, 1, 77, 5}});
    // The name travels without a terminating zero, 5 bytes for qvfs1, yet the decoder must hand
    // out a terminated string, as the STREQ below relies on it.
    ASSERT_EQ(r.size(), size_t{NSS_MSG_SIZE + NSS_FSS_HDR_SIZE + 5});
    EXPECT_EQ(r[NSS_MSG_SIZE + 21], 77);    // the port at 20 of the entry
    EXPECT_EQ(r[NSS_MSG_SIZE + 26], 0);     // the name's length at 26
    EXPECT_EQ(r[NSS_MSG_SIZE + 27], 5);
    EXPECT_EQ(r[NSS_MSG_SIZE + 29], NSFM_FLAG_HA_SHARED);
    // The whole reply, one with the last name byte missing, and one with the entry header a byte
    // short. All three decode as NSS_HB_OK, because the leading record is complete, but an
    // incomplete entry is dropped without a call; a caller cannot tell a cut list from the result
    // code.
    for (size_t len : {r.size(), r.size() - 1, size_t{NSS_MSG_SIZE + NSS_FSS_HDR_SIZE - 1}}) {
        nss_msg_t h;
        int seen = 0;
        EXPECT_EQ(nss_hb_reply_decode(r.data(), len, &h, [&](const nss_fss_msg_t &e) {
                      seen++;
                      EXPECT_STREQ(e.nsfm_fss, "qvfs1");
                      EXPECT_EQ(e.nsfm_port, 77);
                  }),
                  NSS_HB_OK);
        EXPECT_EQ(seen, len == r.size() ? 1 : 0) << len;
    }
}

}  // namespace
}  // namespace probetest
