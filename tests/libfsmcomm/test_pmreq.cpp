// Port-mapper requests against the stand-in port mapper on loopback,
// including the older forms it falls back to when a code is refused.
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "pmtest.h"
#include "sim/sim.h"

using namespace fsmtest;

namespace {

// The index shows in the size, device number, name, path and serial number, so a test can tell
// which record it got and in what order. Disk(1), for example, is "disk1" on /dev/sdc with size
// 1000001.
zrfsdsklabel_t Disk(int i)
{
    zrfsdsklabel_t d = {};
    d.zrdi_vhsize = 0x1000;
    d.zrdi_size = 1000000u + static_cast<unsigned>(i);
    d.zrdi_dev_arg1 = d.zrdi_dev_arg2 = 0x800 + static_cast<unsigned>(i);
    snprintf(d.zrdi_name, sizeof d.zrdi_name, "disk%d", i);
    snprintf(d.zrdi_blkdevname, sizeof d.zrdi_blkdevname, "/dev/sd%c", 'b' + i);
    snprintf(d.zrdi_serial_number, sizeof d.zrdi_serial_number, "SN%d", i);
    strcpy(d.zrdi_inquiry_string, "SIM DISK");
    d.zrdi_sectorsize = 512;
    return d;
}

class PmReq : public PmFixture {
protected:
    // The messages are returned by value, so a result kept in a variable does not grow. Call this
    // again after each request whose message is to be examined.
    std::vector<SimMsg> Sent() { return pm.Messages(); }
    std::vector<uint32_t> Codes() { return MessageCodes(pm); }
};
}  // namespace

// ---- start, stop, activate ----

TEST_F(PmReq, StartFallsBackTwiceWithTheLoopbackInTheOlderField)
{
    pm.AddManager("fs1", 7000);
    pm.AddRule(PORTMAP_START, SIM_REFUSE);
    pm.AddRule(PORTMAP_START_V1, SIM_REFUSE);
    FsmPortMap m = {};
    m.port = 4321;
    // The first two codes are refused and the third is accepted. The caller sees plain success,
    // with no trace of the refusals in the text.
    EXPECT_EQ(FsmPMStartStopFsm(fd, FSMPM_OP_START, "fs1", &m, why), 0);
    EXPECT_STREQ(why, "Success");
    auto s = Sent();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].code, uint32_t{PORTMAP_START});
    EXPECT_EQ(s[1].code, 0x84u);
    EXPECT_EQ(s[2].code, 0x04u);
    // The current form leaves this field zero. The two older ones carry the IPv4 loopback in it,
    // in addition to the 16-byte address that all three send.
    EXPECT_EQ(BE(s[0].bytes, FSMPM_OFF_DATA32, 4), 0u);
    for (auto &x : s) {
        EXPECT_EQ(x.name, "fs1");
        EXPECT_EQ(BE(x.bytes, FSMPM_OFF_PORT, 2), 4321u);
        EXPECT_EQ(x.bytes[FSMPM_OFF_IPADDR + 10], 0xff);     // ::ffff:127.0.0.1
        EXPECT_EQ(x.bytes[FSMPM_OFF_IPADDR + 12], 127);
    }
    EXPECT_EQ(BE(s[1].bytes, FSMPM_OFF_DATA32, 4), 0x7F000001u);
    EXPECT_EQ(BE(s[2].bytes, FSMPM_OFF_DATA32, 4), 0x7F000001u);
}

TEST_F(PmReq, StartStopOperationsAndTheirCodes)
{
    pm.AddManager("fs1", 7000);
    const struct {
        int op;
        uint32_t code;
    } cases[] = {{0, 0x0805}, {1, 0x0804}, {2, 0x080D}, {3, 0x081B}, {4, 0x0833}, {5, 0x0834}};
    for (auto &c : cases) {
        FsmPortMap m = {};
        EXPECT_EQ(FsmPMStartStopFsm(fd, c.op, "fs1", &m, why), 0) << c.op;
        // The latest message is enough here: no code is refused in this loop, so each operation
        // sends one request in its newest form.
        EXPECT_EQ(Codes().back(), c.code);
    }
    // Operations without an older form stop at the first refusal.
    pm.AddRule(PORTMAP_START_ONCE, SIM_REFUSE);
    // Counting the messages on both sides of the call proves that no second code was tried; the
    // return value alone would be -1 either way.
    size_t before = Sent().size();
    FsmPortMap m = {};
    EXPECT_EQ(FsmPMStartStopFsm(fd, FSMPM_OP_START_ONCE, "fs1", &m, why), -1);
    EXPECT_STREQ(why, "unsupported message");
    EXPECT_EQ(Sent().size(), before + 1);
    // All three forms refused.
    pm.AddRule(PORTMAP_STOP, SIM_REFUSE);
    pm.AddRule(PORTMAP_STOP_V1, SIM_REFUSE);
    pm.AddRule(PORTMAP_STOP_V0, SIM_REFUSE);
    EXPECT_EQ(FsmPMStartStopFsm(fd, FSMPM_OP_STOP, "fs1", &m, why), -1);
    EXPECT_STREQ(why, "unsupported message");
}

TEST_F(PmReq, StartStopStatusTable)
{
    // The port mapper's status and the function's result are two numberings that must not be mixed
    // up: status 1 gives 2, status 2 gives 1 and status 10 gives 7. The text for status 2 also
    // depends on whether the request was a start or a stop.
    const struct {
        int op;
        uint16_t status;
        int result;
        const char *text;
    } cases[] = {
        {1, 0, 0, "Success"},
        {1, 1, 2, "No FSM found"},
        {1, 2, 1, "FSM is already running"},
        {0, 2, 1, "FSM already exists"},
        {1, 3, 3, "FSM not configured"},
        {1, 4, 4, "FSM not local"},
        {1, 10, 7, "FSM cannot start on non-Primary server"},
        {1, 11, 6, "HA timers mis-configured"},
        {1, 13, 8, "Cannot start non-approved daemons"},
        // Every other status counts as success: 9 answers a request that is
        // already in effect.
        {1, 9, 0, "Success"},
        {0, 12, 0, "Success"},
    };
    for (auto &c : cases) {
        // The status is set for the one code that the operation sends first, so it has to be
        // chosen to match c.op; set for the other code it would not be seen.
        pm.SetStatus(c.op ? PORTMAP_START : PORTMAP_STOP, c.status);
        FsmPortMap m = {};
        EXPECT_EQ(FsmPMStartStopFsm(fd, c.op, "x", &m, why), c.result) << c.status;
        EXPECT_STREQ(why, c.text);
    }
}

TEST_F(PmReq, ActivationIsSentRawAndFallsBack)
{
    pm.AddManager("fs1", 7000);
    FsmPortMap m = {};
    EXPECT_EQ(FsmActivateFsm(fd, "fs1", 0, &m, why), 0);
    EXPECT_STREQ(why, "FSM Activated");
    auto s = Sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].raw);      // no header magic
    EXPECT_EQ(s[0].code, uint32_t{PORTMAP_ACTIVATE});
    // The other requests carry a filled header, but this one leaves the 24 header bytes as the
    // encoder wrote them, all zero.
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(s[0].bytes[i], 0);

    // With votes; the newer code refused once.
    pm.AddRule(PORTMAP_ACTIVATE_VOTES, SIM_REFUSE, 1);
    m = {};
    // A vote count other than zero selects a different code from the plain activation above. The
    // rule refuses only once, and the older votes code then takes over.
    EXPECT_EQ(FsmActivateFsm(fd, "fs1", 3, &m, why), 0);
    s = Sent();
    // One message is left from the activation without votes; the refused request and its
    // repetition make three.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].code, uint32_t{PORTMAP_ACTIVATE_VOTES});
    EXPECT_EQ(s[2].code, uint32_t{PORTMAP_ACTIVATE_VOTES_OLD});
    EXPECT_EQ(BE(s[2].bytes, FSMPM_OFF_DATA32, 4), 3u);

    m = {};
    EXPECT_EQ(FsmActivateFsm(fd, "nosuch", 0, &m, why), FSMPM_ACT_NOT_FOUND);
    EXPECT_STREQ(why, "FSM Not found");
    // This status is forced for the plain code, so the calls below pass zero votes; a call with
    // votes would send another code and miss it.
    pm.SetStatus(PORTMAP_ACTIVATE, 6);
    EXPECT_EQ(FsmActivateFsm(fd, "fs1", 0, &m, why), FSMPM_ACT_INTERNAL);
    EXPECT_STREQ(why, "Internal use only");
    pm.SetStatus(PORTMAP_ACTIVATE, 3);     // any other status: activated
    EXPECT_EQ(FsmActivateFsm(fd, "fs1", 0, &m, why), 0);
    EXPECT_STREQ(why, "FSM Activated");
    // Refused in both forms: nothing was activated.
    pm.AddRule(PORTMAP_ACTIVATE, SIM_REFUSE);
    pm.AddRule(PORTMAP_ACTIVATE_OLD, SIM_REFUSE);
    EXPECT_EQ(FsmActivateFsm(fd, "fs1", 0, &m, why), -1);
    EXPECT_STREQ(why, "unsupported message");
}

TEST_F(PmReq, ActivationReadHasADeadline)
{
    FsmPortMap m = {};
    {
        // A silent peer: the clock jumps once the stand-in has dropped the request.
        FakeTime ft;
        pm.AddRule(PORTMAP_ACTIVATE, SIM_DROP);
        EXPECT_EQ(FsmActivateFsm(fd, "fs1", 0, &m, why), -1);
        // Errno 110 is ETIMEDOUT on Linux. The number is looked for inside the text because the
        // return value is the same -1 as for other failures.
        EXPECT_NE(std::string(why).find("errno 110"), std::string::npos) << why;
    }
    // The peer that closes mid-reply, on the real clock: a stand-in slowed by
    // load must not pass for a silent one.
    close(fd);
    // The old connection still has an unanswered request on it, so the next case begins on a new
    // one.
    fd = Connect();
    // Without this the drop rule for the same code would still be in place beside the new one.
    pm.ClearRules();
    pm.AddRule(PORTMAP_ACTIVATE, SIM_SHORT);
    EXPECT_EQ(FsmActivateFsm(fd, "fs1", 0, &m, why), -1);
    // A connection that ends in the middle of a reply has to be told apart from a silent peer, so
    // the text must name the reset and not the timeout.
    EXPECT_STREQ(why, "Connection reset");
}

// ---- lists ----

TEST_F(PmReq, ManagerListAndItsOlderForms)
{
    SimPortMapper::Service a;
    a.name = "alpha";
    a.type = SVC_TYPE_FSM;
    a.pid = 77;
    a.port = 5000;
    a.addr = Mapped("10.1.2.3");
    a.is_managed = 1;
    a.pri = 3;
    pm.AddService(a);
    FsmPortMap m;
    ASSERT_EQ(FsmPMListFsm(fd, 0, &m, why), 0);
    EXPECT_STREQ(m.fsmname, "alpha");
    EXPECT_EQ(m.port, 5000);
    EXPECT_EQ(m.pid, 77u);
    EXPECT_EQ(m.type, SVC_TYPE_FSM);
    // The reply reuses general fields for the list: the priority comes back in the ordinal, and
    // the managed flag in the upper 16 bits of _data32, hence the shift.
    EXPECT_EQ(m.ordinal, 3);
    EXPECT_EQ(m._data32 >> 16, 1u);
    EXPECT_EQ(memcmp(&m.ipaddr, &a.addr, 16), 0);
    EXPECT_EQ(FsmPMListFsm(fd, 1, &m, why), 2);     // end of the list

    pm.AddRule(PORTMAP_LIST, SIM_REFUSE);
    ASSERT_EQ(FsmPMListFsm(fd, 0, &m, why), 0);
    EXPECT_EQ(m.type, 1);                           // older code: type 1
    pm.AddRule(PORTMAP_LIST_V1, SIM_REFUSE);
    // The record still holds the address from the call before. Clearing it makes sure that the
    // comparison below sees what this reply delivered.
    memset(&m, 0, sizeof m);
    ASSERT_EQ(FsmPMListFsm(fd, 0, &m, why), 0);
    EXPECT_EQ(memcmp(&m.ipaddr, &a.addr, 16), 0);  // taken from the IPv4 field
    pm.AddRule(PORTMAP_LIST_V0, SIM_REFUSE);
    // When all forms are refused the list call returns -22, where start, stop and activation
    // return -1 for the same text. Callers should test for a negative value and not for one
    // number.
    EXPECT_EQ(FsmPMListFsm(fd, 0, &m, why), -22);
    EXPECT_STREQ(why, "unsupported message");
    // A refusal is not remembered: each call begins again with 0x24. The five calls send one, one,
    // two, three and three requests, ten in all.
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{0x24, 0x24, 0x24, 0x83, 0x24, 0x83, 0x03, 0x24, 0x83, 0x03}));
}

TEST_F(PmReq, FailedReplyWithoutErrorIsANegatedCode)
{
    pm.AddRule(PORTMAP_LIST, SIM_FAIL_NOERR);
    FsmPortMap m;
    // The sign belongs to the list call. The RAS event call, given the same kind of failure,
    // returns a positive 28.
    EXPECT_EQ(FsmPMListFsm(fd, 0, &m, why), -28);
}

TEST_F(PmReq, LocalListByNameAndOrdinal)
{
    SimPortMapper::Service a;
    a.name = "one";
    a.lpm.state = 4;
    a.lpm.flags2 = 0x0102;
    a.lpm.launch_count = 9;
    pm.AddService(a);
    a.name = "two";
    pm.AddService(a);
    a.name = "remote";
    // The last service is not local and must not take up an index, so ordinal 2 is already the end
    // of the list further down.
    a.local = false;
    pm.AddService(a);

    FsmPortMap m = {};
    strcpy(m.fsmname, "two");
    // Ordinal -1 asks for the entry named in m.fsmname. On the wire the ordinal is then 0, the
    // same as for the first entry, and only the name that is kept tells the two requests apart.
    ASSERT_EQ(FsmPMListLocalFsm(fd, -1, &m, why), 0);
    EXPECT_STREQ(m.fsmname, "two");
    auto s = Sent();
    EXPECT_EQ(BE(s.back().bytes, FSMPM_OFF_ORDINAL, 2), 0u);
    EXPECT_EQ(s.back().name, "two");                 // the name is kept
    LocalPortMap_t l;
    FsmPMLocalState(&m, &l);
    EXPECT_EQ(l.state, 4);
    EXPECT_EQ(l.launch_count, 9u);
    // flags2 was set to 0x0102 and travels with the high byte first. The test compares memory and
    // not a number, because the value read from the field depends on the host's byte order.
    const uint8_t raw[2] = {0x01, 0x02};
    EXPECT_EQ(memcmp(&l.flags2, raw, 2), 0);        // flags2 as received

    // A name is put in on purpose, to show that an ordinal of 0 or more overrides it: "one" is
    // returned, not "two".
    strcpy(m.fsmname, "two");
    ASSERT_EQ(FsmPMListLocalFsm(fd, 0, &m, why), 0);
    EXPECT_EQ(Sent().back().name, "");               // with an ordinal the name is cleared
    EXPECT_STREQ(m.fsmname, "one");
    EXPECT_EQ(FsmPMListLocalFsm(fd, 2, &m, why), 2);
    EXPECT_STREQ(why, "FSMPM List Local Fsm: End of File");

    EXPECT_EQ(FsmPMSearchLocalFsmlist(fd, "two", &m), 1);
    // A manager on another host is simply not found, and an empty or null name finds nothing
    // either. The search returns 1 or 0 and gives no error text.
    EXPECT_EQ(FsmPMSearchLocalFsmlist(fd, "remote", &m), 0);
    EXPECT_EQ(FsmPMSearchLocalFsmlist(fd, "", &m), 0);
    EXPECT_EQ(FsmPMSearchLocalFsmlist(fd, nullptr, &m), 0);
}

TEST_F(PmReq, LocalSearchIsCappedAgainstAnEndlessList)
{
    // Every answer is a success with another name: the walk still ends.
    std::vector<uint8_t> r(FSMPM_SIZE, 0);
    // Everything else in the reply is zero, so the status reads as success, and a walk that waited
    // for an end-of-list status would go on forever.
    memcpy(r.data() + FSMPM_OFF_FSMNAME, "other", 6);
    pm.SetRawReply(PORTMAP_LIST_LOCAL, r);
    FsmPortMap m;
    EXPECT_EQ(FsmPMSearchLocalFsmlist(fd, "mine", &m), 0);
    // The limit is on requests sent, not on time. One more than FSMPM_WALK_MAX goes out before the
    // search gives up and reports the name as not found.
    EXPECT_EQ(Sent().size(), size_t{FSMPM_WALK_MAX} + 1);
}

TEST_F(PmReq, ProxyConnections)
{
    ProxyConnectionState_t p = {};
    p.pcs_port = 8000;
    // The count is above 4294967295, the largest 32-bit value, so losing the upper half anywhere
    // on the way would show.
    p.pcs_rbps = 123456789012ull;
    strcpy(p.pcs_fsname, "pfs");
    pm.AddProxy(p);
    FsmPortMap m;
    ASSERT_EQ(FsmPMListProxyConnection(fd, 0, &m, why), 0);
    ProxyConnectionState_t q;
    FsmPMProxyState(&m, &q);
    EXPECT_EQ(q.pcs_port, 8000);
    EXPECT_EQ(q.pcs_rbps, p.pcs_rbps);
    EXPECT_STREQ(q.pcs_fsname, "pfs");
    EXPECT_EQ(FsmPMListProxyConnection(fd, 1, &m, why), 2);
    pm.SetStatus(PORTMAP_LIST_PROXY, 8);
    // Status 8 has a result of its own, 1, apart from 2 for the end of the list and -1 for a
    // status the call does not know. The unknown one is named in the text.
    EXPECT_EQ(FsmPMListProxyConnection(fd, 0, &m, why), 1);
    pm.SetStatus(PORTMAP_LIST_PROXY, 5);
    EXPECT_EQ(FsmPMListProxyConnection(fd, 0, &m, why), -1);
    EXPECT_STREQ(why, "Unknown status 5");
}

// ---- disks ----

TEST_F(PmReq, DisksInTheCurrentForm)
{
    for (int i = 0; i < 3; i++)
        pm.AddDisk(Disk(i));
    pm.disk_generation = 7;
    // There is room for four but only three disks exist, so the returned count, not the size of
    // the array, says how many entries are valid.
    zrfsdsklabel_t d[4];
    int gen = 0;
    ASSERT_EQ(FsmPMGetDisks(fd, 0, 4, 0, d, &gen, why), 3);
    EXPECT_EQ(gen, 7);
    EXPECT_STREQ(d[2].zrdi_name, "disk2");
    EXPECT_STREQ(d[1].zrdi_blkdevname, "/dev/sdc");
    EXPECT_EQ(d[0].zrdi_size, 1000000u);
    auto s = Sent().back();
    EXPECT_EQ(s.code, uint32_t{PORTMAP_GET_DISKS});
    EXPECT_EQ(BE(s.bytes, FSMPM_OFF_PORT, 2), 8152u);
    // The pid field carries the number of records wanted here, which is the 4 passed as room in
    // the array.
    EXPECT_EQ(BE(s.bytes, FSMPM_OFF_PID, 4), 4u);
    EXPECT_EQ(s.bytes.size(), size_t{FSMPM_SIZE});

    // Room for fewer than there are.
    ASSERT_EQ(FsmPMGetDisks(fd, 1, 1, 0, d, &gen, why), 1);
    EXPECT_STREQ(d[0].zrdi_name, "disk1");
    // Refresh sets bit 15 of the ordinal.
    ASSERT_EQ(FsmPMGetDisks(fd, 0, 4, 1, d, &gen, why), 3);
    // The index shares the 16-bit ordinal with the refresh flag. Index 0 with refresh therefore
    // gives exactly 0x8000.
    EXPECT_EQ(BE(Sent().back().bytes, FSMPM_OFF_ORDINAL, 2), 0x8000u);
}

TEST_F(PmReq, DiskGenerationMismatch)
{
    pm.AddDisk(Disk(0));
    pm.disk_generation = 8;
    zrfsdsklabel_t d[2];
    // gen goes both ways: it holds the generation the caller has seen so far and receives the one
    // in the reply.
    int gen = 7;
    // An index above 0 continues an earlier reading, so a changed generation means that the
    // records already held may no longer match. The call returns -2 and stores the new generation,
    // with which the caller can start again from index 0.
    EXPECT_EQ(FsmPMGetDisks(fd, 5, 2, 0, d, &gen, why), -2);
    EXPECT_EQ(gen, 8);
    EXPECT_STREQ(why, "FSMPM checksum mismatch: Wanted=7 Got=8");
    // With index 0 and no refresh the new generation is simply taken.
    gen = 3;
    EXPECT_EQ(FsmPMGetDisks(fd, 0, 2, 0, d, &gen, why), 1);
    EXPECT_EQ(gen, 8);
}

TEST_F(PmReq, DisksFallBackToTheOlderForms)
{
    pm.AddDisk(Disk(0));
    pm.AddDisk(Disk(1));
    zrfsdsklabel_t d[2];
    int gen = 0;
    pm.AddRule(PORTMAP_GET_DISKS, SIM_REFUSE);
    EXPECT_EQ(FsmPMGetDisks(fd, 0, 2, 0, d, &gen, why), 2);
    EXPECT_EQ(Codes().back(), uint32_t{PORTMAP_GET_DISKS_V1});
    pm.AddRule(PORTMAP_GET_DISKS_V1, SIM_REFUSE);
    // The old values and the 0x55 fill make the later checks count: the zero generation and the
    // empty data device name must have been written by the call.
    gen = 5;
    memset(d, 0x55, sizeof d);
    // The oldest form yields one disk per call, although there is room for two and two exist. A
    // caller has to go on with the next index instead of taking a short count for the end.
    EXPECT_EQ(FsmPMGetDisks(fd, 0, 2, 0, d, &gen, why), 1);
    EXPECT_EQ(Codes().back(), uint32_t{PORTMAP_GET_DISKS_V0});
    EXPECT_EQ(gen, 0);
    EXPECT_STREQ(d[0].zrdi_name, "disk0");
    EXPECT_STREQ(d[0].zrdi_blkdevname, "/dev/sdb");
    EXPECT_STREQ(d[0].zrdi_data_blkdevname, "");
    pm.AddRule(PORTMAP_GET_DISKS_V0, SIM_REFUSE);
    EXPECT_EQ(FsmPMGetDisks(fd, 0, 2, 0, d, &gen, why), -1);
    EXPECT_STREQ(why, "message not supported");
}

TEST_F(PmReq, DiskRecordsAreBoundedByTheReply)
{
    // Two records announced; the second claims more bytes than arrived.
    zrfsdsklabel_t one = Disk(0);
    uint8_t rec[1024];
    size_t n = DskLabelMsgEncode(&one, rec, sizeof rec);
    // In a disk reply the records begin right at the name offset, so only the part before it is
    // built as a header. The low byte of the port field announces how many records follow.
    std::vector<uint8_t> r(FSMPM_OFF_FSMNAME, 0);
    r[FSMPM_OFF_PORT + 1] = 2;
    r.insert(r.end(), rec, rec + n);
    r.insert(r.end(), rec, rec + n);
    // This is the low byte of the second record's length. A record of Disk(0) is 72 bytes long, so
    // the second claims 112 while 72 are left.
    r[FSMPM_OFF_FSMNAME + n + 3] = static_cast<uint8_t>(n + 40);
    pm.SetRawReply(PORTMAP_GET_DISKS, r);
    zrfsdsklabel_t d[4];
    int gen = 0;
    // The intact first record is kept and counted; the bad second one ends the reading without
    // turning the whole call into a failure.
    EXPECT_EQ(FsmPMGetDisks(fd, 0, 4, 0, d, &gen, why), 1);
    // A record length of zero does not loop.
    r.resize(FSMPM_OFF_FSMNAME);
    r.insert(r.end(), rec, rec + n);
    // The header still announces two records. A length of zero would not move the reader forward,
    // so the walk has to stop there and return no disks.
    r[FSMPM_OFF_FSMNAME + 3] = 0;
    pm.SetRawReply(PORTMAP_GET_DISKS, r);
    EXPECT_EQ(FsmPMGetDisks(fd, 0, 4, 0, d, &gen, why), 0);
}

TEST_F(PmReq, DiskStatusIsReportedWithNoRecords)
{
    pm.AddDisk(Disk(0));
    pm.SetStatus(PORTMAP_GET_DISKS, 4);
    zrfsdsklabel_t d[1];
    // A port mapper status other than success gives a count of 0, the same as an empty list, so
    // the text is what tells the two apart. The generation pointer may be null.
    EXPECT_EQ(FsmPMGetDisks(fd, 0, 1, 0, d, nullptr, why), 0);
    EXPECT_STREQ(why, "FSMPM returned status=4");
}

TEST_F(PmReq, DiskRescan)
{
    // Every request here is answered: a slow answer must never pass for a
    // timed-out poll.
    FakeTime ft(10000);
    // The last argument says whether to wait. Without waiting one request goes out, with ordinal 1
    // and _data32 all ones.
    EXPECT_EQ(FsmPMDiskRescan(fd, why, 0), 0);
    auto s = Sent().back();
    EXPECT_EQ(BE(s.bytes, FSMPM_OFF_ORDINAL, 2), 1u);
    EXPECT_EQ(BE(s.bytes, FSMPM_OFF_DATA32, 4), 0xFFFFFFFFu);
    // The generation moves on the third read.
    pm.rescan_reads_until_change = 3;
    EXPECT_EQ(FsmPMDiskRescan(fd, why, 1), 0);
    // The last message of a waiting call is a poll. It has ordinal 0, so it reads the generation
    // without starting another rescan.
    EXPECT_EQ(BE(Sent().back().bytes, FSMPM_OFF_ORDINAL, 2), 0u);
    // There is one sleep for each read of the generation, and the earlier call that did not wait
    // added none.
    EXPECT_EQ(FakeTime::sleeps.size(), 3u);
    // A first answer with a status of its own is waited on all the same,
    // and its status is the result.
    pm.SetStatus(PORTMAP_DISK_RESCAN, 3);
    pm.rescan_reads_until_change = 2;
    EXPECT_EQ(FsmPMDiskRescan(fd, why, 1), 3);
    EXPECT_EQ(BE(Sent().back().bytes, FSMPM_OFF_ORDINAL, 2), 0u);
    // The forced status has to go, or the calls below would report 3 instead of their own outcome.
    pm.SetStatus(PORTMAP_DISK_RESCAN, 0);
    // It never moves: the wait ends after 84 seconds.
    pm.rescan_reads_until_change = -1;
    // The list of sleeps is static and keeps growing over calls, so it is emptied to count the
    // next wait alone.
    FakeTime::sleeps.clear();
    EXPECT_EQ(FsmPMDiskRescan(fd, why, 1), -1);
    EXPECT_STREQ(why, "disk rescan timeout");
    EXPECT_EQ(FakeTime::sleeps.size(), 85u);
    // A port mapper without the code is asked for its disks with a rescan.
    pm.AddRule(PORTMAP_DISK_RESCAN, SIM_REFUSE);
    EXPECT_EQ(FsmPMDiskRescan(fd, why, 1), 0);
    s = Sent().back();
    EXPECT_EQ(s.code, uint32_t{PORTMAP_GET_DISKS});
    EXPECT_EQ(BE(s.bytes, FSMPM_OFF_ORDINAL, 2), 0x8000u);
    // Zero records are wanted: the request is sent for its refresh bit alone, and the disks
    // themselves are not needed.
    EXPECT_EQ(BE(s.bytes, FSMPM_OFF_PID, 4), 0u);
}

// ---- small queries ----

TEST_F(PmReq, PingHaAndLocalControls)
{
    EXPECT_EQ(FsmPMPing(fd, why, sizeof why), 0);
    pm.AddRule(PORTMAP_PING, SIM_REFUSE);
    EXPECT_EQ(FsmPMPing(fd, why, sizeof why), 0);      // a refusal is an answer too
    pm.ClearRules();
    // The rule applies once, so it does not affect the case after it.
    pm.AddRule(PORTMAP_PING, SIM_FAIL_NOERR, 1);
    EXPECT_EQ(FsmPMPing(fd, why, sizeof why), 0);      // so is a failure naming no error
    pm.AddRule(PORTMAP_PING, SIM_CLOSE);
    // The result is the positive errno value itself and not -1. ECONNRESET is 104 on Linux, the
    // number that the text repeats.
    EXPECT_EQ(FsmPMPing(fd, why, sizeof why), ECONNRESET);
    EXPECT_STREQ(why, "FSM ping returned error (104): Connection reset by peer");
    close(fd);
    // The peer has closed the old connection, so the queries below need a new one.
    fd = Connect();

    // The start value is neither answer, so a 1 afterwards must have come from the call.
    int primary = -1;
    pm.ha_primary = 1;
    EXPECT_EQ(FsmPMHaCheckPrimary(fd, &primary, why), 0);
    EXPECT_EQ(primary, 1);
    pm.SetStatus(PORTMAP_HA_CHECK_PRIMARY, 3);
    EXPECT_EQ(FsmPMHaCheckPrimary(fd, &primary, why), -1);

    EXPECT_EQ(FsmPMHaMonOp(fd, 5, why), 0);
    EXPECT_EQ(BE(Sent().back().bytes, FSMPM_OFF_DATA32, 4), 5u);
    pm.SetStatus(PORTMAP_HAMON_OP, 2);
    EXPECT_EQ(FsmPMHaMonOp(fd, 5, why), -1);
    EXPECT_STREQ(why, "msg.status = 2 (!PORTMAP_STATUS_OKAY)\n");

    pm.AddCctl("fsA", 0x1122334455667788ull);
    uint64_t ctl = 0;
    uint32_t st = 0;
    EXPECT_EQ(FsmPMGetLocalCctls(fd, "fsA", &ctl, &st, why), 0);
    EXPECT_EQ(ctl, 0x1122334455667788ull);
    EXPECT_EQ(st, 0x5Au);
    // An unknown file system is reported as 1, not as an error of -1. The status pointer may be
    // null when the caller does not need it.
    EXPECT_EQ(FsmPMGetLocalCctls(fd, "nope", &ctl, nullptr, why), 1);
}

TEST_F(PmReq, ClientControlsFromTheNameServer)
{
    pm.AddCctl("fsA", 0x10);
    pm.AddCctl("fsB", 0x20);
    pm.cctl_generation = 9;
    // The struct carries its list from one call to the next. It starts zeroed so that the first
    // call finds no old list in it, and the caller frees the last list at the end of the test.
    clientctl_t c = {};
    in6_addr ip = Mapped("10.0.0.9");
    ASSERT_EQ(FsmPMGetCctlsFromNss(fd, &c, &ip, why, sizeof why), 0);
    EXPECT_EQ(c.generation, 9u);
    EXPECT_EQ(c.status, 2u);
    ASSERT_EQ(c.num_filesystems, 2u);
    EXPECT_STREQ(c.fsctls[1].fsname, "fsB");
    EXPECT_EQ(c.fsctls[1].fs_ctl, 0x20u);
    auto s = Sent().back();
    EXPECT_EQ(BE(s.bytes, FSMPM_OFF_MSG, 4), 1u);        // req_flags
    EXPECT_EQ(s.bytes[FSMPM_OFF_IPADDR + 15], 9);

    // No list: emptied.
    pm.cctl_list_status = 4;
    ASSERT_EQ(FsmPMGetCctlsFromNss(fd, &c, &ip, why, sizeof why), 0);
    // Count and pointer are reset together, so a caller can neither walk nor free the list from
    // the call before.
    EXPECT_EQ(c.num_filesystems, 0u);
    EXPECT_EQ(c.fsctls, nullptr);

    // The older form keeps only eight entries.
    pm.cctl_list_status = 16;
    for (int i = 0; i < 8; i++)
        pm.AddCctl("more" + std::to_string(i), static_cast<uint64_t>(i));
    pm.AddRule(PORTMAP_GET_NSS_CCTLS, SIM_REFUSE);
    // The result is 1 although the list was filled. There are 2 + 8 = 10 entries, and the eight
    // kept are fsA, fsB and more0 to more5, so the last has index 7.
    EXPECT_EQ(FsmPMGetCctlsFromNss(fd, &c, &ip, why, sizeof why), 1);
    EXPECT_STREQ(why, "truncated list from 10 to 8 entries");
    ASSERT_EQ(c.num_filesystems, 8u);
    EXPECT_STREQ(c.fsctls[7].fsname, "more5");
    // Neither form known.
    pm.AddRule(PORTMAP_GET_NSS_CCTLS_OLD, SIM_REFUSE);
    EXPECT_EQ(FsmPMGetCctlsFromNss(fd, &c, &ip, why, sizeof why), 1);
    EXPECT_STREQ(why, "unsupported message");
    // This case also returns 1, like the truncated list. A caller must look at the status or the
    // count to learn whether any entries came.
    EXPECT_EQ(c.status, 8u);
    EXPECT_EQ(c.num_filesystems, 0u);
    free(c.fsctls);
}

TEST_F(PmReq, InconsistentClientControlRepliesFail)
{
    auto reply = [](uint32_t total, uint32_t gen, uint16_t status, std::vector<uint8_t> entries) {
        // The reply is built from its parts: zeros up to the message, the fixed part, then the raw
        // entries. Since nothing is padded, its end is exactly the end of the given entries.
        std::vector<uint8_t> r(FSMPM_OFF_MSG, 0);
        uint8_t h[CCTL_NSS_REPLY_FIXED];
        cctl_nss_reply_t x = {total, total, gen, status, 0};
        ZrByteWriter w(h, sizeof h);
        CctlNssReplyEncode(&x, w);
        r.insert(r.end(), h, h + sizeof h);
        r.insert(r.end(), entries.begin(), entries.end());
        return r;
    };
    // An entry has 8 control bytes with the high one first, its own length, and a terminated name.
    // 8 + 2 + 3 for "fs" gives the 13 at byte 8.
    const std::vector<uint8_t> good = {0, 0, 0, 0, 0, 0, 0, 1, 13, 0, 'f', 's', 0};
    std::vector<uint8_t> past = good;
    // Each bad entry differs from the good one in a single byte, so a failure can be traced to one
    // check.
    past[8] = 200;      // entry length past the reply
    std::vector<uint8_t> unterminated = good;
    unterminated[12] = 'x';
    std::vector<uint8_t> tiny = good;
    tiny[8] = 3;        // below the fixed part
    const struct {
        const char *what;
        std::vector<uint8_t> r;
        int result;
    } cases[] = {
        {"list", reply(1, 1, 16, good), 0},
        {"no list with entries", reply(2, 0, 4, {}), -1},
        {"no list with a generation", reply(0, 5, 8, {}), -1},
        {"count beyond the reply", reply(100000, 1, 16, good), -1},
        {"entry past the reply", reply(1, 1, 16, past), -1},
        {"unterminated name", reply(1, 1, 16, unterminated), -1},
        {"entry below its fixed part", reply(1, 1, 16, tiny), -1},
        {"short header", std::vector<uint8_t>(FSMPM_OFF_MSG + 6, 0), -1},
    };
    // The status decides what may follow: with 4 or 8 there is no list, so a count or a generation
    // beside it is a contradiction. The count of 100000 must be refused against the 13 bytes that
    // are there.
    for (auto &c : cases) {
        pm.SetRawReply(PORTMAP_GET_NSS_CCTLS, c.r);
        clientctl_t ctl = {};
        EXPECT_EQ(FsmPMGetCctlsFromNss(fd, &ctl, nullptr, why, sizeof why), c.result) << c.what;
        // The list is released after each case, failed ones included; a null pointer is harmless
        // to free.
        free(ctl.fsctls);
    }
}

TEST_F(PmReq, IdsVersionsAndHostFacts)
{
    in6_addr id = Mapped("10.9.8.7");
    pm.AddId(id, "clienthost");
    char name[256];
    EXPECT_EQ(FsmPMQueryID(fd, &id, name, sizeof name, why), 0);
    EXPECT_STREQ(name, "clienthost");
    char small[5];
    EXPECT_EQ(FsmPMQueryID(fd, &id, small, sizeof small, why), 0);
    // A host name too long for the buffer is cut to four characters and a terminator, and the call
    // still succeeds. The OS version below is refused instead when it does not fit.
    EXPECT_STREQ(small, "clie");
    in6_addr other = Mapped("10.9.8.6");
    EXPECT_EQ(FsmPMQueryID(fd, &other, name, sizeof name, why), 1);
    EXPECT_STREQ(name, "");

    QvfsVersion_t v;
    ASSERT_EQ(FsmPMGetQvfsVersion(fd, &v, why), 0);
    EXPECT_STREQ(v.qv_release, "7.2.1");
    EXPECT_EQ(v.svn_revision, 4242u);
    PlatformInfo_t pi;
    ASSERT_EQ(FsmPMGetPlatformInfo(fd, &pi, why), 0);
    EXPECT_STREQ(pi.pi_ssn, "SIM-SERIAL-0001");

    char os[64];
    ASSERT_EQ(FsmPMGetHostOSVersion(fd, os, sizeof os, why, sizeof why), 0);
    EXPECT_STREQ(os, "Linux 6.1.0 sim");
    // "Linux 6.1.0 sim" has 15 characters and needs 16 bytes with its terminator, the number given
    // in the error text.
    char tiny[4];
    EXPECT_EQ(FsmPMGetHostOSVersion(fd, tiny, sizeof tiny, why, sizeof why), -1);
    EXPECT_STREQ(why, "PORTMAP_GET_HOSTOS_VERSION: 4 byte buffer too short, needed 16 bytes");
    EXPECT_EQ(FsmPMGetHostOSVersion(fd, nullptr, 0, why, sizeof why), -1);
    EXPECT_STREQ(why, "Invalid input paramters: NULL string.");

    uint32_t node = 0, en = 0;
    in6_addr peer;
    ASSERT_EQ(FsmPMGetHAMgrState(fd, &node, &en, &peer, why, sizeof why), 0);
    EXPECT_EQ(node, 1u);
    EXPECT_EQ(peer.s6_addr[12], 127);
    pm.AddRule(PORTMAP_GET_HA_MGR_STATUS, SIM_REFUSE);
    EXPECT_EQ(FsmPMGetHAMgrState(fd, &node, &en, &peer, why, sizeof why), -1);
    EXPECT_STREQ(why, "PORTMAP_GET_HA_MGR_STATUS: unsupported message");

    uint8_t nid[16];
    // nlen goes in as the size of the buffer and comes back as the length of the id. It has to be
    // set again before each call, since after the first it holds 6.
    uint16_t nlen = sizeof nid;
    ASSERT_EQ(FsmPMGetNssId(fd, nid, &nlen, why, sizeof why), 0);
    EXPECT_EQ(nlen, 6);
    EXPECT_EQ(nid[1], 0x42);
    nlen = 3;
    EXPECT_EQ(FsmPMGetNssId(fd, nid, &nlen, why, sizeof why), -1);
    EXPECT_STREQ(why, "PORTMAP_GET_NSS_ID: 3 byte buffer too short, needed 6 bytes");
    EXPECT_EQ(FsmPMGetNssId(fd, nullptr, &nlen, why, sizeof why), -1);
    EXPECT_STREQ(why, "invalid argument (NULL pointer)");

    mac_addrs_t macs;
    // This call reports success as 1 and failure as 0 with errno set, the reverse of its
    // neighbours, where 0 is success.
    ASSERT_EQ(FsmPMGetAuthIds(fd, &macs, why), 1);
    EXPECT_EQ(macs.mac_addr_count, 2);
    EXPECT_STREQ(macs.mac_addr_str[1], "0x0242ac110003");

    char path[16];
    ASSERT_EQ(FsmPMGetQvfsPath(fd, "fsA", 0x55, path, sizeof path, why), 0);
    EXPECT_STREQ(path, "/fsA/dir/file");
    EXPECT_EQ(BE(Sent().back().bytes, FSMPM_OFF_MSG + 4, 4), 0x55u);
    char cut[6];
    // Six bytes hold "/fsA/" and a terminator. The path is cut without an error, so a caller
    // cannot tell from the result that something is missing.
    ASSERT_EQ(FsmPMGetQvfsPath(fd, "fsA", 0x55, cut, sizeof cut, why), 0);
    EXPECT_STREQ(cut, "/fsA/");

    QvfsClientStats_t st = {};
    // The struct is input as well as output: this member goes out in the second word of the
    // message and asks for the counters to be cleared.
    st.sc_clear_counters = 1;
    ASSERT_EQ(FsmPMGetQvfsStats(fd, &st, "fsA", why), 0);
    EXPECT_EQ(BE(Sent().back().bytes, FSMPM_OFF_MSG + 4, 4), 1u);
    EXPECT_EQ(st.sc_num_returned, 1u);
    EXPECT_EQ(st.sc_bytes[0].sc_write_bytes, 8192u);
}

TEST_F(PmReq, MalformedLengthsInRepliesAreRefused)
{
    std::vector<uint8_t> r(FSMPM_SIZE, 0);
    // Together the two bytes make a length of 0xFFF0, or 65520, while the message part of the
    // reply has 712 bytes.
    r[FSMPM_OFF_MSG] = 0xFF;    // mi_len / osv_len far past the reply
    r[FSMPM_OFF_MSG + 1] = 0xF0;
    pm.SetRawReply(PORTMAP_GET_NSS_ID, r);
    pm.SetRawReply(PORTMAP_GET_HOSTOS_VERSION, r);
    // The buffer is larger than the claimed 65520 bytes, and so is the one for the OS text. The
    // refusal must therefore come from the check against the reply and not from a buffer that is
    // too small.
    uint8_t nid[0xFFFF];
    uint16_t nlen = sizeof nid;
    EXPECT_EQ(FsmPMGetNssId(fd, nid, &nlen, why, sizeof why), -1);
    char os[0x10000];
    EXPECT_EQ(FsmPMGetHostOSVersion(fd, os, sizeof os, why, sizeof why), -1);
    // An OS text that is not terminated inside its length.
    r[FSMPM_OFF_MSG] = 0;
    r[FSMPM_OFF_MSG + 1] = 3;
    // The length of 3 covers only "abc". The zeros after the d lie outside it and must not count
    // as a terminator.
    memcpy(r.data() + FSMPM_OFF_MSG + 2, "abcd", 4);
    pm.SetRawReply(PORTMAP_GET_HOSTOS_VERSION, r);
    EXPECT_EQ(FsmPMGetHostOSVersion(fd, os, sizeof os, why, sizeof why), -1);
    // Hardware addresses need the reply of exactly 1794 bytes.
    pm.SetRawReply(PORTMAP_GET_AUTH_IDS, std::vector<uint8_t>(FSMPM_SIZE, 0));
    mac_addrs_t macs;
    // errno is cleared first so that EINVAL afterwards can only come from this call. The reply
    // used is 1024 bytes long, a size that suits the other requests.
    errno = 0;
    EXPECT_EQ(FsmPMGetAuthIds(fd, &macs, why), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(PmReq, RasEventsInBothForms)
{
    std::string detail(500, 'd');
    // A null instance selects the first record form; the call further down passes one and gets the
    // second form with its shorter detail.
    EXPECT_EQ(FsmPmRasEvent(fd, "EVT", "rep", "vio", nullptr, detail.c_str(), 11, 22), 0);
    auto s = Sent().back();
    EXPECT_EQ(s.code, uint32_t{PORTMAP_RAS_EVENT});
    const uint8_t *rec = s.bytes.data() + FSMPM_OFF_MSG;
    // strnlen stops at the field size, so 399 proves that the 500-character detail was cut and
    // that a terminator sits in the last byte of the field.
    EXPECT_EQ(strnlen(reinterpret_cast<const char *>(rec), 400), 399u);
    EXPECT_EQ(memcmp(rec + 400, "EVT", 4), 0);
    EXPECT_EQ(BE(s.bytes, size_t{FSMPM_OFF_MSG} + RAS_OFF_SEC, 4), 11u);
    EXPECT_EQ(BE(s.bytes, FSMPM_OFF_MSG + 600, 2), 1u);     // ras_type
    EXPECT_EQ(rec[604], 0);                                 // host name left to the port mapper

    std::string inst(100, 'i');
    EXPECT_EQ(FsmPmRasEvent(fd, "EVT", "rep", "vio", inst.c_str(), detail.c_str(), 11, 22), 0);
    s = Sent().back();
    EXPECT_EQ(s.code, uint32_t{PORTMAP_RAS_EVENT_V2});
    // rec points into the bytes of s, which has just been assigned a new message, so the pointer
    // has to be taken again.
    rec = s.bytes.data() + FSMPM_OFF_MSG;
    EXPECT_EQ(strnlen(reinterpret_cast<const char *>(rec), 336), 335u);
    // The instance has a field of 64 bytes, so its 100 characters are cut to 63 and a terminator.
    EXPECT_EQ(strnlen(reinterpret_cast<const char *>(rec + 528), 64), 63u);
    EXPECT_EQ(BE(s.bytes, size_t{FSMPM_OFF_MSG} + RAS_OFF_SEC, 4), 11u);

    pm.AddRule(PORTMAP_RAS_EVENT, SIM_FAIL_NOERR);
    EXPECT_EQ(FsmPmRasEvent(fd, "EVT", "r", "v", nullptr, "d", 1, 2), 28);
}

// Requests that find the port mapper themselves go through the alternate
// port map named in the port-range file.
class PmByHost : public PmReq {
protected:
    SimAltPmap alt;
    // The order matters: the base class provides the port mapper and the configuration directory,
    // and the alternate port map must be running before its port can be written to the file. Any
    // port remembered from an earlier test is dropped last, so that the file is read anew.
    void SetUp() override
    {
        PmReq::SetUp();
        ASSERT_EQ(alt.Start(), 0);
        alt.pm_port = pm.Port();
        WriteFile(ConfDir() + "/fsports", "altpmap " + std::to_string(alt.Port()) + "\n");
        alt_forget_port();
        AuthenticateConnection.store(0);
    }
    // The file is removed before the remembered port is dropped, so a later lookup cannot pick up
    // the stopped port map. The base class goes last because ConfDir and the port mapper belong to
    // it.
    void TearDown() override
    {
        alt.Stop();
        unlink((ConfDir() + "/fsports").c_str());
        alt_forget_port();
        PmReq::TearDown();
    }
};

TEST_F(PmByHost, RasEventToThisHost)
{
    EXPECT_EQ(SendPmRasEvent("EVT", "detail", 1, 2), 0);
    auto s = Sent().back();
    EXPECT_EQ(s.code, uint32_t{PORTMAP_RAS_EVENT});
    // Offsets 464 and 528 are the two unit names of the first record form. The caller passes
    // neither, so both receive the same fixed text; 12 bytes include its terminator.
    EXPECT_EQ(memcmp(s.bytes.data() + FSMPM_OFF_MSG + 464, "KX_FRU_QVFS", 12), 0);
    EXPECT_EQ(memcmp(s.bytes.data() + FSMPM_OFF_MSG + 528, "KX_FRU_QVFS", 12), 0);
}

TEST_F(PmByHost, DecodedIdsAreCachedForFiveMinutes)
{
    FakeTime ft;
    in6_addr id = Mapped("10.7.7.7");
    pm.AddId(id, "cached-host");
    char name[256];
    // Only id queries are counted, since finding the port mapper may add other messages. The count
    // is what separates a cached answer from a new one, as the returned name is the same.
    auto queries = [&] {
        size_t n = 0;
        for (auto &m : pm.Messages())
            n += m.code == PORTMAP_QUERY_ID;
        return n;
    };
    EXPECT_STREQ(FsmPMDecodeID(&id, "127.0.0.1", name, sizeof name), "cached-host");
    EXPECT_EQ(queries(), 1u);
    FakeTime::now += 100000;    // 100 seconds later: from the cache
    EXPECT_STREQ(FsmPMDecodeID(&id, "127.0.0.1", name, sizeof name), "cached-host");
    EXPECT_EQ(queries(), 1u);
    // The clock counts milliseconds, so the entry is now 500 seconds old and past the 300 it is
    // kept for.
    FakeTime::now += 400000;    // stale: asked again
    EXPECT_STREQ(FsmPMDecodeID(&id, "127.0.0.1", name, sizeof name), "cached-host");
    EXPECT_EQ(queries(), 2u);
    // This is 600 seconds after the first query but only 100 after the second. It passes only if
    // the renewal also replaced the time stored with the entry.
    FakeTime::now += 100000;    // the renewed entry is fresh again
    EXPECT_STREQ(FsmPMDecodeID(&id, "127.0.0.1", name, sizeof name), "cached-host");
    EXPECT_EQ(queries(), 2u);
    // An id the port mapper does not know has no name.
    in6_addr unknown = Mapped("192.0.2.1");
    // The caller gets an empty string and not a null pointer, so the result can be printed without
    // a check.
    EXPECT_STREQ(FsmPMDecodeID(&unknown, "127.0.0.1", name, sizeof name), "");
    EXPECT_EQ(queries(), 3u);
}
