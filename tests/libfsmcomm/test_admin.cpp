// Every administrative request against the stand-in manager on loopback:
// the bytes each member sends (pinned to their offsets) and what it makes
// of the manager's answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include "fsmtest.h"
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmconnect.h"
#include "sim/sim.h"

using namespace fsmtest;
using Bytes = std::vector<uint8_t>;

namespace {

// An expected request: header with the given size, class 2, type and
// subtype; body words at explicit offsets. The cookie (bytes 16..23) is
// not compared.
struct Expect {
    // The expected message, zero-filled, so any byte that no helper sets is also checked to be
    // zero in the request that was sent.
    Bytes b;
    // The size becomes both the length of the buffer and the length written into the header. It
    // must be at least 16 because the header bytes are copied unconditionally; the smallest
    // request used here is 24, a header with no body.
    Expect(size_t size, uint8_t type, uint16_t subtype = 0) : b(size, 0)
    {
        // Bytes 5 to 7 hold the message size as a 24-bit big-endian number and bytes 12 and 13 the
        // subtype. For example, size 304 (0x130) gives 00 01 30, and subtype 0x0A0B gives 0A 0B.
        const uint8_t hdr[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
                                 2, type, 0, 0, uint8_t(subtype >> 8), uint8_t(subtype), 0, 0};
        memcpy(b.data(), hdr, 16);
    }
    // The three width helpers return the object itself, so a whole request can be written as one
    // chained expression in the table of cases.
    Expect &W16(size_t off, uint16_t v) { return Put(off, v, 2); }
    Expect &W32(size_t off, uint32_t v) { return Put(off, v, 4); }
    Expect &W64(size_t off, uint64_t v) { return Put(off, v, 8); }
    // Copies the characters without their terminator; the zero fill supplies it and the rest of
    // the field. The text must fit between off and the end of the message, as nothing is grown
    // here.
    Expect &Text(size_t off, const char *s)
    {
        memcpy(&b[off], s, strlen(s));
        return *this;
    }
    // Writes the low n bytes of v, most significant first. With v = 0x0304 and n = 2, the first
    // pass shifts by 8 and stores 03, the second shifts by 0 and stores 04.
    Expect &Put(size_t off, uint64_t v, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            b[off + i] = uint8_t(v >> (8 * (n - 1 - i)));
        return *this;
    }
};

// Takes the message by value, so the zeroing happens on a private copy. Expect leaves the same
// eight bytes zero, which is what lets the two compare equal.
Bytes NoCookie(Bytes b)
{
    // A message shorter than 24 bytes has no complete cookie; it is returned as it is and then
    // fails the comparison on its length.
    if (b.size() >= 24)
        memset(&b[16], 0, 8);
    return b;
}

// Builds the IPv4-mapped IPv6 form ::ffff:a.b.c.d, the form in which the fixtures and the expected
// results hold IPv4 addresses.
in46addr_t Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // The first ten bytes must be zero for the address to count as mapped, so the structure is
    // cleared before the rest is filled in.
    in46addr_t x = {};
    x.s6_addr[10] = x.s6_addr[11] = 0xff;
    x.s6_addr[12] = a;
    x.s6_addr[13] = b;
    x.s6_addr[14] = c;
    x.s6_addr[15] = d;
    return x;
}

// Gives each test its own manager and one connection on which the connect exchange has already
// been done. GoogleTest builds a fresh object per test, so fixtures, the message log and err do
// not carry over from one test to the next.
class AdminTest : public ::testing::Test {
protected:
    SimManager fsm;
    // Starts at -1 so that TearDown, which GoogleTest runs even after a fatal failure in SetUp,
    // does not close a descriptor that was never opened.
    int fd = -1;
    // Filled by send_at_connect with what the manager announces; the I/O test request is checked
    // against these bits.
    uint32_t caps = 0;
    // Shared error output of the calls. It keeps its value between calls, so a check of it has to
    // follow directly after the call it is about.
    uint32_t err = 0;
    char msg[256] = "";

    // The order matters: the port is known once the manager runs, and the connect exchange needs
    // the socket. That exchange is logged as the first message, so counts taken from the log must
    // allow for it.
    void SetUp() override
    {
        ASSERT_EQ(fsm.Start(), 0);
        fd = Connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send_at_connect(fd, &err, &caps), 0);
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        fsm.Stop();
    }
    // Opens a plain TCP connection to the manager's port on 127.0.0.1. The result is a descriptor
    // the caller has to close, or -1.
    int Connect()
    {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(fsm.Port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure the socket is closed here, since the caller gets -1 and has nothing left to
        // close.
        if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    // Gives the newest logged message with its cookie cleared, ready to compare with Expect. A
    // member that sends several requests is therefore judged by its last one.
    Bytes Last()
    {
        auto m = fsm.Messages();
        // An empty log gives an empty vector, so the comparison fails normally instead of reading
        // the back of an empty container.
        return m.empty() ? Bytes() : NoCookie(m.back().bytes);
    }
    // Lists the request types in sending order and leaves out the connect message from SetUp, so a
    // test can count or inspect just what it caused itself.
    std::vector<uint8_t> Types()
    {
        std::vector<uint8_t> t;
        for (auto &m : fsm.Messages())
            if (m.type != AT_CONNECT_TYPE)
                t.push_back(m.type);
        return t;
    }
    static ATWhoRDv2_t Client(uint32_t flags, uint8_t last_octet)
    {
        ATWhoRDv2_t c = {};
        c.flags = flags;
        c.type = 3;
        c.ncpus = 8;
        c.hashed_id = 0x1122334455667700ull | last_octet;
        c.remote_addr = Mapped(10, 0, 0, last_octet);
        snprintf(c.build_str, sizeof c.build_str, "build %u", last_octet);
        return c;
    }
};

}  // namespace

// The bytes of every request record as sent.
TEST_F(AdminTest, RequestRecordsOnTheWire)
{
    // The lists are made long enough for the highest index asked for below: device 3, partition 2
    // and QoS entry 3 need four elements where they are used.
    SimAdminFixtures f;
    f.devices.resize(4);
    f.partitions.resize(4);
    // Four partitions with empty key lists. FsmGetPartitionNativeKeys returns a count of keys
    // rather than a plain status, so an empty list makes its result 0 and lets it share the common
    // check in the loop.
    f.natkeys.resize(4);
    f.qos.resize(4);
    f.clients.push_back(Client(1, 1));
    f.proxies.resize(1);
    f.proxies[0].pxipaddr = Mapped(10, 1, 1, 1);
    // Three bytes fit in the 64-byte buffer passed below, so the statistics call succeeds.
    f.kelstat_data = {1, 2, 3};
    // This flag reaches st through the FsmFsStat case and makes the next case send the version 2
    // partition request (type 18). The case that passes a null pointer sends the older type 3.
    f.fsstat.flags = VFSFSSTAT_FLAG_PARTITION_V2;
    fsm.SetFixtures(f);

    ATGetDeviceNameRD_t dev;
    // Left unset here and filled by the FsmFsStat case, which therefore has to stay ahead of the
    // partition case that passes &st.
    VfsFsStatRD_t st;
    ATGetPartitionV2RD_t part;
    ATQosRD_t qos;
    ATWhoRDv2_t who;
    uint64_t keys[4];
    uint32_t u = 0;
    char path[ADMIN_PATH];
    ListHdr_t list;
    ATFileCounts_t counts;
    auto *disks = new ATGetDisksRD_t();
    uint8_t kbuf[64];
    // The first four words and the buffer size, 64, go out at offsets 24 to 40; the used size and
    // the pointer are for the answer and are not part of the expected request.
    ATKelstatControl_t kel = {1, 2, 3, 4, sizeof kbuf, 0, kbuf};
    uint64_t hl = 100, sl = 50, cur = 0;
    uint32_t tl = 600, tout = 0, state = 0;
    char qname[ADMIN_TEXT] = "alice";

    // One row per call. The lambdas capture the locals above by reference and run later in the
    // loop, so those locals must live until it ends and the rows run in table order. For the proxy
    // list, want describes the request that ends the walk: with one proxy it asks for id 1.
    struct Case {
        const char *member;
        std::function<int()> call;
        Expect want;
    } cases[] = {
        {"FsmGetDevice", [&] { return FsmGetDevice(fd, 3, &dev, &err); }, Expect(32, 1).W32(24, 3)},
        {"FsmFsStat", [&] { return FsmFsStat(fd, &st, &err); }, Expect(24, 2)},
        {"FsmGetPartition v2", [&] { return FsmGetPartition(fd, 2, &part, &st, &err); }, Expect(32, 18).W32(24, 2)},
        {"FsmGetPartition", [&] { return FsmGetPartition(fd, 1, &part, nullptr, &err); }, Expect(32, 3).W32(24, 1)},
        {"FSMModifyPartition", [&] { return FSMModifyPartition(fd, 2, 0x10, 0x20, 0x0304, &err); },
         Expect(40, 5).W32(24, 2).W32(28, 0x10).W32(32, 0x20).W16(36, 0x0304)},
        {"FsmDebug", [&] { return FsmDebug(fd, 1, 0x8001, &u, path, &err); },
         Expect(32, 6).W32(24, 1).W32(28, 0x8001)},
        {"FsmGetPartitionNativeKeys", [&] { return FsmGetPartitionNativeKeys(fd, 2, keys, 4, &err); },
         Expect(32, 8).W32(24, 2)},
        {"FsmGetQos", [&] { return FsmGetQos(fd, 3, &qos, &err); },
         Expect(40, 11).W32(24, 3).W32(28, 2).W32(32, 1)},
        {"FsmQuotas", [&] { return FsmQuotas(fd, 1, 2, &u, path, &err); }, Expect(32, 12).W32(24, 1).W32(28, 2)},
        {"FsmQuotaRec",
         [&] { return FsmQuotaRec(fd, QUOTA_SET_USER, qname, &hl, &sl, &tl, &tout, &cur, &state, &err); },
         Expect(304, 13).W32(24, 2).W32(28, 600).W64(32, 100).W64(40, 50).Text(48, "alice")},
        {"FsmQuotaCmd", [&] { return FsmQuotaCmd(fd, 5, &u, path, &err); }, Expect(32, 14).W32(24, 5)},
        {"FsmBrls", [&] { return FsmBrls(fd, 1, 3, &u, &err); }, Expect(32, 15).W32(24, 1).W32(28, 3)},
        {"FsmGenOpenFileReport", [&] { return FsmGenOpenFileReport(fd, path, &err); }, Expect(24, 16)},
        {"FsmGenReport", [&] { return FsmGenReport(fd, 7, path, &err); }, Expect(40, 21).W32(24, 7)},
        {"FsmOneWho", [&] { return FsmOneWho(fd, FSM_CAP_CLIENT_LIST_V2, 0, &who, msg, sizeof msg); },
         Expect(32, 22)},
        {"FsmOneWho v1", [&] { return FsmOneWho(fd, 0, 0, &who, msg, sizeof msg); }, Expect(32, 10).W32(24, 1)},
        {"FsmStartIoTest", [&] { return FsmStartIoTest(fd, FSM_CAP_IO_TEST, 4, 5, msg, sizeof msg); },
         Expect(40, 24).W32(24, 4).W32(28, 5)},
        {"FsmGetProxySrvAt", [&] { return FsmGetProxySrvAt(fd, &list); }, Expect(32, 25).W32(24, 1).W32(28, 1)},
        {"FsmResetRPL", [&] { return FsmResetRPL(fd, 0x0A0B); }, Expect(24, 28, 0x0A0B)},
        {"FsmRefreshDisks", [&] { return FsmRefreshDisks(fd, &err); }, Expect(24, 29)},
        {"FsmGetDisks", [&] { return FsmGetDisks(fd, 6, disks, &err); }, Expect(32, 30).W32(24, 6)},
        {"FsmKelstatControl", [&] { return FsmKelstatControl(fd, &kel); },
         Expect(48, 31).W32(24, 1).W32(28, 2).W32(32, 3).W32(36, 4).W32(40, 64)},
        {"FsmGetFileCountsAt", [&] { return FsmGetFileCountsAt(fd, &counts); }, Expect(24, 35)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.member);
        // Some members report through err and others through msg, so both are printed when a call
        // fails; one of them may be left from an earlier row.
        EXPECT_EQ(c.call(), 0) << err << " " << msg;
        EXPECT_EQ(Last(), c.want.b);
    }
    // The list filled by the proxy case belongs to the caller and is released here after the loop.
    FreeAllSrvAddr(&list);
    delete disks;
}

TEST_F(AdminTest, QuotaRecordSetAndGet)
{
    // Command 0 sends zero limits even when the caller's outputs hold some;
    // a reply with state 0 leaves the caller's values alone.
    uint64_t hl = 7, sl = 6, cur = 5;
    // These starting values differ from zero and from one another, so both a limit leaking into
    // the request and an output overwritten by the reply would be noticed.
    uint32_t tl = 4, tout = 3, state = 9;
    char name[ADMIN_TEXT] = "bob";
    ASSERT_EQ(FsmQuotaRec(fd, QUOTA_GET_USER, name, &hl, &sl, &tl, &tout, &cur, &state, &err), 0);
    // Nothing is set between offset 24 and the name at 48, so the expected command, time limit and
    // both limits are zero although the caller's variables held 4, 7 and 6.
    EXPECT_EQ(Last(), Expect(304, 13).Text(48, "bob").b);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(hl, 7u);
    EXPECT_EQ(sl, 6u);
    EXPECT_EQ(tl, 4u);
    EXPECT_EQ(tout, 3u);
    EXPECT_EQ(cur, 5u);
    EXPECT_STREQ(name, "bob");

    hl = 1000;
    sl = 800;
    tl = 3600;
    ASSERT_EQ(FsmQuotaRec(fd, QUOTA_SET_USER, name, &hl, &sl, &tl, &tout, &cur, &state, &err), 0);
    // A set answers with state 1, the sign that a record now exists for the name; the get before
    // it gave 0.
    EXPECT_EQ(state, 1u);
    // Fresh outputs whose starting values differ from the expected answers. cur2 starts at 1
    // because the usage should come back as 0.
    uint64_t hl2 = 0, sl2 = 0, cur2 = 1;
    uint32_t tl2 = 0, tout2 = 0, state2 = 0;
    ASSERT_EQ(FsmQuotaRec(fd, QUOTA_GET_USER, name, &hl2, &sl2, &tl2, &tout2, &cur2, &state2, &err), 0);
    EXPECT_EQ(state2, 1u);
    EXPECT_EQ(hl2, 1000u);
    EXPECT_EQ(sl2, 800u);
    EXPECT_EQ(tl2, 3600u);
    EXPECT_EQ(cur2, 0u);
    EXPECT_EQ(err, 0u);

    // Directory quotas: set commands 7 and 10 carry limits, 6 and 9 do not.
    char dname[ADMIN_TEXT] = "D:42";
    // The set puts the time limit at 28, the hard limit at 32 and the soft limit at 40, the same
    // places as for a user; the command word is what differs.
    ASSERT_EQ(FsmQuotaRec(fd, QUOTA_SET_DIR2, dname, &hl, &sl, &tl, &tout, &cur, &state, &err), 0);
    EXPECT_EQ(Last(), Expect(304, 13).W32(24, 10).W32(28, 3600).W64(32, 1000).W64(40, 800).Text(48, "D:42").b);
    // The get carries the command and the name alone, so offsets 28 to 47 are zero again.
    ASSERT_EQ(FsmQuotaRec(fd, QUOTA_GET_DIR2, dname, &hl, &sl, &tl, &tout, &cur, &state, &err), 0);
    EXPECT_EQ(Last(), Expect(304, 13).W32(24, 9).Text(48, "D:42").b);
}

TEST_F(AdminTest, QuotaStateRequestsAndReports)
{
    SimAdminFixtures f;
    f.quotas_state = 2;
    f.quota_error = 17;
    f.rptpath = "/tmp/quota.rpt";
    fsm.SetFixtures(f);
    uint32_t state = 0;
    char path[ADMIN_PATH] = "";
    ASSERT_EQ(FsmQuotaCmd(fd, 4, &state, path, &err), 0);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(err, 17u);   // the manager's error word; the result is still 0
    EXPECT_STREQ(path, "/tmp/quota.rpt");
    // The second argument is the new state and comes back in the reply. state still held 2 from
    // the previous call, so reading 0 shows that it was written.
    ASSERT_EQ(FsmQuotas(fd, 1, 0, &state, path, &err), 0);
    EXPECT_EQ(state, 0u);
    // The manager adds the requested report number to its path, so the suffix .3 shows that the
    // argument arrived.
    ASSERT_EQ(FsmGenReport(fd, 3, path, &err), 0);
    EXPECT_STREQ(path, "/tmp/quota.rpt.3");
    // Starts at a value other than the expected 6, so the check cannot pass on an output that was
    // never written.
    uint32_t brl = 9;
    ASSERT_EQ(FsmBrls(fd, 1, 6, &brl, &err), 0);
    EXPECT_EQ(brl, 6u);
}

TEST_F(AdminTest, DebugSetThatTheManagerDoesNotTakeFails)
{
    SimAdminFixtures f;
    // The manager keeps every bit but the lowest one, so any odd flag value comes back changed.
    f.debug_accept_mask = ~1u;
    f.logpath = "/var/log/fsm/debug";
    fsm.SetFixtures(f);
    uint32_t flags = 0;
    char path[ADMIN_PATH] = "unchanged";
    // Asking for 5 gives 5 & ~1 = 4. The answer differs from the request, so the call fails with
    // err 38; flags still reports the 4 that took effect, while path is left alone.
    EXPECT_EQ(FsmDebug(fd, 1, 5, &flags, path, &err), -1);
    EXPECT_EQ(err, 38u);
    EXPECT_EQ(flags, 4u);
    EXPECT_STREQ(path, "unchanged");
    // 6 has its lowest bit clear and passes the mask unchanged, so the set succeeds and the log
    // path is copied out.
    ASSERT_EQ(FsmDebug(fd, 1, 6, &flags, path, &err), 0);
    EXPECT_EQ(flags, 6u);
    EXPECT_STREQ(path, "/var/log/fsm/debug");
    ASSERT_EQ(FsmDebug(fd, 0, 0, &flags, path, &err), 0);    // a read takes whatever it gets
    EXPECT_EQ(flags, 6u);
}

TEST_F(AdminTest, StatisticsDevicesAndStripeGroups)
{
    SimAdminFixtures f;
    // Positional values in the order of the record's fields. The 0xFFFF is fs_eventset, which is
    // not handed to the caller and must read 0 below; the last two are the total and the free
    // blocks.
    f.fsstat = {VFSFSSTAT_FLAG_PARTITION_V2, 3, 2, 4, 4096, 8, 2, 7, 64, 1 << 20, 0xFFFF, 9, 1000, 400, 100000,
                25000};
    ATGetDeviceNameRD_t d = {};
    d.uniqid = 0xABCDEF;
    d.sectors = 1 << 30;
    d.partgroup = 1;
    snprintf(d.devname, sizeof d.devname, "/dev/sdq");
    // The device of interest sits at index 1 behind an empty one, so a request that ignored its
    // index would return the wrong record.
    f.devices = {ATGetDeviceNameRD_t{}, d};
    ATGetPartitionV2RD_t p = {};
    p.total_blocks = 500;
    p.rsvd_blocks = 20;
    p.free_blocks = 300;
    // A nonzero value in a field the client drops; the decoded record must show 0 instead.
    p.deprecated_num_mirrors = 9;
    p.multi_path_method = 2;
    snprintf(p.partname, sizeof p.partname, "DataFiles");
    f.partitions = {p};
    f.natkeys = {{0x0102030405060708ull, 0x1112131415161718ull, 3}};
    f.file_counts = {10, 20, 30, 40, 1, 0, 5, 6};
    fsm.SetFixtures(f);

    VfsFsStatRD_t st;
    ASSERT_EQ(FsmFsStat(fd, &st, &err), 0);
    EXPECT_EQ(st.fsblocksize, 4096u);
    EXPECT_EQ(st.blocks_free, 25000u);
    EXPECT_EQ(st.fs_eventset, 0u);
    // The ping succeeds whenever the statistics request does. The failure test makes it fail
    // through the AT_FSSTAT error.
    EXPECT_EQ(FsmPing(fd, msg, sizeof msg), 0);

    ATGetDeviceNameRD_t got;
    ASSERT_EQ(FsmGetDevice(fd, 1, &got, &err), 0);
    EXPECT_EQ(got.uniqid, 0xABCDEFu);
    EXPECT_STREQ(got.devname, "/dev/sdq");
    // There are two devices, so index 5 is refused by the manager and its error number arrives in
    // err.
    EXPECT_EQ(FsmGetDevice(fd, 5, &got, &err), -1);
    EXPECT_EQ(err, uint32_t{ENOENT});

    ATGetPartitionV2RD_t gp;
    // st was filled by the earlier call and carries the version 2 flag, so the newer record is
    // asked for and rsvd_blocks has a value.
    ASSERT_EQ(FsmGetPartition(fd, 0, &gp, &st, &err), 0);
    EXPECT_EQ(gp.rsvd_blocks, 20u);
    EXPECT_EQ(gp.free_blocks, 300u);
    EXPECT_EQ(gp.deprecated_num_mirrors, 0u);
    EXPECT_STREQ(gp.partname, "DataFiles");
    // A copy with the flag cleared selects the older request. That record has no place for the
    // reserved blocks, so the field must come back as 0 and not keep the 20 from the call before.
    VfsFsStatRD_t old = st;
    old.flags = 0;
    ASSERT_EQ(FsmGetPartition(fd, 0, &gp, &old, &err), 0);
    EXPECT_EQ(gp.rsvd_blocks, 0u);
    EXPECT_EQ(gp.free_blocks, 300u);
    EXPECT_EQ(gp.multi_path_method, 2u);
    // Confirms that the older request type was really sent, not just that the result looked like
    // the older form.
    EXPECT_EQ(Types().back(), AT_GETPARTITION);

    ASSERT_EQ(FSMModifyPartition(fd, 0, 0x44, 0x55, 3, &err), 0);
    // The manager applies the request to its own fixtures, so the stored word shows that the new
    // flags, and not the 0x44 passed before them, ended up in device_flags.
    EXPECT_EQ(fsm.Fixtures().partitions[0].device_flags, 0x55u);

    // Keys: as many as the reply holds and the caller has room for, bytes as sent.
    uint64_t keys[4] = {};
    EXPECT_EQ(FsmGetPartitionNativeKeys(fd, 0, keys, 4, &err), 3);
    EXPECT_EQ(keys[0], 0x0102030405060708ull);
    EXPECT_EQ(keys[2], 3u);
    uint64_t two[2] = {};
    EXPECT_EQ(FsmGetPartitionNativeKeys(fd, 0, two, 2, &err), 2);
    EXPECT_EQ(two[1], 0x1112131415161718ull);

    ATFileCounts_t c;
    ASSERT_EQ(FsmGetFileCountsAt(fd, &c), 0);
    // The reply's eight numbers are taken over as they stand: total is the 6 the manager sent, not
    // a sum of the four counts.
    EXPECT_EQ(c.directories, 20u);
    EXPECT_EQ(c.total, 6u);
    ASSERT_EQ(FsmRefreshDisks(fd, &err), 0);
}

TEST_F(AdminTest, FailuresAndShortReplies)
{
    SimAdminFixtures f;
    // Each entry makes the manager refuse one request type with the given error number.
    f.fail_type[AT_FSSTAT] = EACCES;
    f.fail_type[AT_FILECOUNTS] = ENOSPC;
    f.fail_type[AT_GENREPORT] = EBUSY;
    f.fail_type[AT_RESETRPL] = EPERM;
    f.devices.resize(1);
    fsm.SetFixtures(f);
    VfsFsStatRD_t st;
    EXPECT_EQ(FsmFsStat(fd, &st, &err), -1);
    EXPECT_EQ(err, uint32_t{EACCES});
    // The calls report errors in different ways: FsmFsStat returns -1 and sets err, while FsmPing
    // and FsmGetFileCountsAt return the error number itself.
    EXPECT_EQ(FsmPing(fd, msg, sizeof msg), EACCES);
    EXPECT_STREQ(msg, strerror(EACCES));
    ATFileCounts_t c;
    EXPECT_EQ(FsmGetFileCountsAt(fd, &c), ENOSPC);
    char path[ADMIN_PATH];
    EXPECT_EQ(FsmGenReport(fd, 1, path, &err), -1);
    EXPECT_EQ(err, uint32_t{EBUSY});
    // This member has no error output, so a refusal shows as -1 alone.
    EXPECT_EQ(FsmResetRPL(fd, 1), -1);
    // A successful reply of the bare header is too short for any record.
    fsm.AddRule(MSGCLASS_ADMIN << 8 | AT_BRLS, SIM_HEADER_ONLY, 1);
    uint32_t brl = 0;
    // The record's first field starts at offset 24, right where the bare header ends, so the reply
    // is rejected although the manager reported success.
    EXPECT_EQ(FsmBrls(fd, 0, 0, &brl, &err), -1);
    EXPECT_EQ(err, uint32_t{FSMADMIN_EBADREPLY});
    // A failed reply without an extended error.
    fsm.AddRule(MSGCLASS_ADMIN << 8 | AT_GETDEVICE, SIM_FAIL_NOERR, 1);
    ATGetDeviceNameRD_t d;
    EXPECT_EQ(FsmGetDevice(fd, 0, &d, &err), -1);
    // 28 is the number the client reports when the manager fails a request without saying why.
    EXPECT_EQ(err, 28u);
    // The connection stays usable.
    EXPECT_EQ(FsmRefreshDisks(fd, &err), 0);
}

TEST_F(AdminTest, ClientListVersion2SkipsInactiveEntries)
{
    SimAdminFixtures f;
    // Clients 4, 9 and 17 get the flag 0x4 alone and count as inactive. The others alternate
    // between 1 and 2, which shows that either of those bits is enough to be listed.
    for (uint8_t i = 0; i < 25; i++)
        f.clients.push_back(Client(i == 4 || i == 9 || i == 17 ? 0x4 : (i % 2 ? 1 : 2), i));
    f.clients[0].flags = 0;     // ordinal 0 is kept whatever its flags
    fsm.SetFixtures(f);
    ATWhoRDv2_t *list = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(FsmWho(fd, FSM_CAP_CLIENT_LIST_V2, &list, &n, msg, sizeof msg), 0);
    // 25 clients less the three inactive ones. Entries keep their original ordinals, so positions
    // and ordinals drift apart: the last position, 21, holds ordinal 24.
    ASSERT_EQ(n, 22u);
    EXPECT_EQ(list[0].ordinal, 0u);
    EXPECT_EQ(list[4].ordinal, 5u);         // 4 skipped
    EXPECT_EQ(list[21].ordinal, 24u);
    // The low byte of the hash is the client number: 24 is 0x18.
    EXPECT_EQ(list[21].hashed_id, 0x1122334455667718ull);
    EXPECT_STREQ(list[21].build_str, "build 24");
    EXPECT_EQ(memcmp(&list[21].remote_addr, &f.clients[24].remote_addr, 16), 0);
    // The list was allocated by FsmWho and is the caller's to free.
    free(list);
    auto types = Types();
    EXPECT_EQ(std::count(types.begin(), types.end(), AT_WHO_V2), 26);   // 25 and the "not found"

    ATWhoRDv2_t one;
    ASSERT_EQ(FsmOneWho(fd, FSM_CAP_CLIENT_LIST_V2, 24, &one, msg, sizeof msg), 0);
    EXPECT_EQ(one.ordinal, 24u);
    // Client 9 exists but is inactive: the manager answers and FsmOneWho itself rejects the entry.
    // Number 40 does not exist, so there the manager returns the error. Both give ENOENT, and the
    // text tells them apart.
    EXPECT_EQ(FsmOneWho(fd, FSM_CAP_CLIENT_LIST_V2, 9, &one, msg, sizeof msg), ENOENT);
    EXPECT_STREQ(msg, "Fsm 'who' request returned no such client (FsmOneWho).");
    EXPECT_EQ(FsmOneWho(fd, FSM_CAP_CLIENT_LIST_V2, 40, &one, msg, sizeof msg), ENOENT);
    EXPECT_EQ(std::string(msg), std::string("FSM returned error 2 (") + strerror(2) +
                                    ") for 'who' request (FsmOneWho).");
}

TEST_F(AdminTest, OlderClientListGrowsAndConverts)
{
    SimAdminFixtures f;
    for (uint8_t i = 0; i < 25; i++)
        f.clients.push_back(Client(1, i));
    // A client without flags is left out, so from position 3 on each list entry belongs to the
    // client one number higher.
    f.clients[3].flags = 0;
    // This client ends up at position 6 and has no address at all.
    f.clients[7].remote_addr = in46addr_t{};
    fsm.SetFixtures(f);
    ATWhoRDv2_t *list = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(FsmWho(fd, 0, &list, &n, msg, sizeof msg), 0);
    ASSERT_EQ(n, 24u);
    // Position 3 holds client 4, because client 3 was skipped.
    EXPECT_EQ(list[3].hashed_id & 0xFF, 4u);
    // The older record carries four address bytes, which the client expands to the mapped form.
    // Position 10 is client 11, so this must equal ::ffff:10.0.0.11.
    EXPECT_EQ(memcmp(&list[10].remote_addr, &f.clients[11].remote_addr, 16), 0);     // mapped form
    in46addr_t zero = {};
    EXPECT_EQ(memcmp(&list[6].remote_addr, &zero, 16), 0);      // no address stays empty
    EXPECT_STREQ(list[10].build_str, "");                        // not in the older entry
    free(list);

    ATWhoRDv2_t one;
    // Client 3 has no flags and is reported as missing, with a text that differs from the one for
    // the version 2 request.
    EXPECT_EQ(FsmOneWho(fd, 0, 3, &one, msg, sizeof msg), ENOENT);
    EXPECT_STREQ(msg, "FsmOneWho failed - no such client");

    f.fail_type[AT_WHO] = EIO;
    fsm.SetFixtures(f);
    // An impossible pointer, and n still 24 from before: the checks prove that a failed call
    // resets both outputs, so a caller may free the list without looking at the result.
    list = reinterpret_cast<ATWhoRDv2_t *>(0x1);
    EXPECT_EQ(FsmWho(fd, 0, &list, &n, msg, sizeof msg), EIO);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(std::string(msg), std::string("Fsm 'who' (V1) returned error 5 - ") + strerror(EIO));
}

TEST_F(AdminTest, ProxyWalkRestartsAndOrdersById)
{
    SimAdminFixtures f;
    f.proxy_gen = 7;
    f.proxy_zero_replies = 1;    // the first reply says the list changed
    // Deliberately unsorted, so the ascending result below has to come from the client's own
    // ordering.
    uint8_t ids[] = {5, 1, 9, 3};
    for (uint8_t id : ids) {
        ATProxyRD_t p = {};
        // The id is 16 bytes long and only its last byte differs between the proxies, so the
        // ordering has to take the id right to its end into account.
        p.pxid[15] = id;
        p.pxid[0] = id == 9 ? 0 : 0;
        p.pxipaddr = Mapped(10, 2, 0, id);
        // Ports and address are derived from the id: proxy 5 gets ports 1005 and 2005 and the
        // address 10.2.0.5. The loop below uses this to see that the parts of a record stayed
        // together while it was sorted in.
        p.pxport = 1000u + id;
        p.pxpmport = 2000u + id;
        p.windowsize = 64;
        p.connecttimeout = 30;
        f.proxies.push_back(p);
    }
    fsm.SetFixtures(f);
    ListHdr_t list;
    ASSERT_EQ(FsmGetProxySrvAt(fd, &list), 0);
    std::vector<int> got;
    // The list is linked through its own nodes; n_data points to the proxy record.
    for (Link_t *n = list.h_first; n; n = n->n_next) {
        auto *s = static_cast<PxSrvAddr_t *>(n->n_data);
        EXPECT_EQ(s->sx_internal.sxi_addr.ip_port, 1000u + s->sx_internal.sxi_id[15]);
        EXPECT_EQ(s->sx_internal.sxi_addr.ip_addr.s6_addr[15], s->sx_internal.sxi_id[15]);
        EXPECT_EQ(s->sx_internal.sxi_connecttimeout, 30u);
        EXPECT_EQ(s->sx_listencon, nullptr);
        got.push_back(s->sx_internal.sxi_id[15]);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 3, 5, 9}));
    FreeAllSrvAddr(&list);
    // Freeing also resets the header, so the list can be used again or freed twice without harm.
    EXPECT_TRUE(EmptyList(&list));
    // Requests: (0, 0) answered "changed" with generation 7, then (0, 7),
    // (1, 7) ... (4, 7) which ends the walk.
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    for (auto &m : fsm.Messages())
        if (m.type == AT_GETPROXYSRV) {
            // In the request the id stands at offset 24 and the generation at 28, so the reader
            // skips the header and takes them in that order.
            ZrByteReader r(m.bytes.data(), m.bytes.size());
            r.seek(24);
            uint32_t id = r.be32();
            asked.push_back({id, r.be32()});
        }
    EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 7}, {1, 7}, {2, 7}, {3, 7}, {4, 7}}));
}

TEST_F(AdminTest, ProxyWalksAreCapped)
{
    SimAdminFixtures f;
    f.proxies.resize(2);
    f.proxies[0].pxipaddr = Mapped(10, 0, 0, 1);
    f.proxies[1].pxipaddr = Mapped(10, 0, 0, 2);
    f.proxy_zero_replies = 1000000;     // the list "changes" for ever
    fsm.SetFixtures(f);
    ListHdr_t list;
    // Without a limit this walk would never end. After the allowed restarts the call gives up with
    // EOVERFLOW and leaves an empty list.
    EXPECT_EQ(FsmGetProxySrvAt(fd, &list), EOVERFLOW);
    EXPECT_TRUE(EmptyList(&list));
    // One connect message, the first attempt, and one request for each permitted restart.
    EXPECT_EQ(fsm.Messages().size(), 1u + FSM_PROXY_MAX_RESTARTS + 1);

    // The endless changes are switched off, so the next result comes from the refused request and
    // not from the restart limit.
    f.proxy_zero_replies = 0;
    f.fail_type[AT_GETPROXYSRV] = EIO;
    fsm.SetFixtures(f);
    EXPECT_EQ(FsmGetProxySrvAt(fd, &list), EIO);
    EXPECT_TRUE(EmptyList(&list));
}

TEST_F(AdminTest, QosAndRealTimeClientStatistics)
{
    SimAdminFixtures f;
    // Positional values in the order of the record: the 400 is rtmb_limit and the final 1 is
    // rvios_clients, the two fields checked below.
    ATQosRD_t q = {100, 50, 10, 0, 5, 2, 400, 1, 3, 2, 1};
    f.qos = {ATQosRD_t{}, q};
    // Clients whose number is divisible by 3 get flag 0x4 and the rest 0x1. The address and the
    // counters follow from the number, which makes an entry identifiable.
    for (uint32_t i = 0; i < 40; i++)
        f.qos_clients.push_back({0x0A000000u + i, i, 2 * i, i % 3 == 0 ? 0x4u : 0x1u, i});
    fsm.SetFixtures(f);
    ATQosRD_t got;
    ASSERT_EQ(FsmGetQos(fd, 1, &got, &err), 0);
    EXPECT_EQ(got.rtmb_limit, 400u);
    EXPECT_EQ(got.rvios_clients, 1u);

    ATQosClntStat_t *arr = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(FsmGetQosStat(fd, 2, &arr, &n, &err), 0);
    // Entries with flag 0x4 are the ones returned: 14 of the 40. The last is client 39 (0x27),
    // whose second counter is 2 * 39 = 78.
    ASSERT_EQ(n, 14u);     // 0, 3, ..., 39
    EXPECT_EQ(arr[13].aqs_ipaddr, 0x0A000027u);
    EXPECT_EQ(arr[13].aqs_nonrtios, 78u);
    free(arr);
    // Count request, then entries from 0 and from 32.
    std::vector<uint32_t> index;
    for (auto &m : fsm.Messages())
        if (m.type == AT_QOSSTAT) {
            ZrByteReader r(m.bytes.data(), m.bytes.size());
            r.seek(24);
            index.push_back(r.be32());
            EXPECT_EQ(r.be32(), 2u);
        }
    // An entry request brings back up to 32 entries, so 40 clients take two after the one for the
    // count. The second crosses the boundary at 32.
    EXPECT_EQ(index, (std::vector<uint32_t>{0, 0, 32}));

    f.fail_type[AT_QOSSTAT] = EIO;
    fsm.SetFixtures(f);
    // arr still holds the address freed above; a failed call has to replace it with a null pointer
    // so that it is not freed again.
    EXPECT_EQ(FsmGetQosStat(fd, 2, &arr, &n, &err), -1);
    EXPECT_EQ(arr, nullptr);
}

TEST_F(AdminTest, IoTestSecondsAreClamped)
{
    struct {
        // Zero and negative durations become 2 seconds, and anything above 10 becomes 10. 1 and 10
        // are the edges that pass unchanged.
        int asked, sent;
    } cases[] = {{0, 2}, {-4, 2}, {1, 1}, {10, 10}, {30, 10}};
    for (auto &c : cases) {
        ASSERT_EQ(FsmStartIoTest(fd, caps, 1, c.asked, msg, sizeof msg), 0);
        EXPECT_EQ(Last(), Expect(40, 24).W32(24, 1).W32(28, uint32_t(c.sent)).b) << c.asked;
    }
    // Without the capability bit the client refuses by itself, so the message count must stay the
    // same.
    size_t before = fsm.Messages().size();
    EXPECT_EQ(FsmStartIoTest(fd, caps & ~uint32_t{FSM_CAP_IO_TEST}, 1, 3, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "FSM does not support I/O testing");
    EXPECT_EQ(fsm.Messages().size(), before);
    SimAdminFixtures f;
    f.fail_type[AT_STARTIOTEST] = EBUSY;
    fsm.SetFixtures(f);
    EXPECT_EQ(FsmStartIoTest(fd, caps, 1, 3, msg, sizeof msg), -1);
    EXPECT_EQ(std::string(msg), std::string("StartIoTest failed - ") + strerror(EBUSY));
}

TEST_F(AdminTest, DisksAreListedTwoAtATime)
{
    SimAdminFixtures f;
    for (int i = 0; i < 3; i++) {
        ATDskLabel_t l = {};
        snprintf(l.atdl_name, sizeof l.atdl_name, "disk%d", i);
        l.atdl_sectorsize = 512;
        l.atdl_size = 1000u + i;
        l.atdl_num_paths = 2;
        // Just the second path gets a name and a state, so a path read from the wrong slot comes
        // out empty.
        snprintf(l.atdl_paths[1].atdp_devname, 256, "/dev/sd%c", 'a' + i);
        l.atdl_paths[1].atdp_path_state = 1;
        f.disks.push_back(l);
    }
    fsm.SetFixtures(f);
    auto *d = new ATGetDisksRD_t();
    ASSERT_EQ(FsmGetDisks(fd, 0, d, &err), 0);
    // A reply holds at most two labels. The caller continues with the index after the last one it
    // got, here 2, and receives the single remaining disk in slot 0.
    EXPECT_EQ(d->gdr_numreturned, 2u);
    EXPECT_STREQ(d->gdr_labels[1].atdl_name, "disk1");
    EXPECT_STREQ(d->gdr_labels[1].atdl_paths[1].atdp_devname, "/dev/sdb");
    EXPECT_EQ(d->gdr_labels[1].atdl_num_paths, 2u);
    ASSERT_EQ(FsmGetDisks(fd, 2, d, &err), 0);
    EXPECT_EQ(d->gdr_numreturned, 1u);
    EXPECT_EQ(d->gdr_labels[0].atdl_size, 1002u);
    delete d;
}

TEST_F(AdminTest, StatisticsControl)
{
    SimAdminFixtures f;
    f.kelstat_data = {9, 8, 7, 6, 5};
    fsm.SetFixtures(f);
    uint8_t buf[16] = {};
    ATKelstatControl_t k = {1, 2, 3, 4, sizeof buf, 0, buf};
    ASSERT_EQ(FsmKelstatControl(fd, &k), 0);
    // The used size is the length of the data sent, not the size of the buffer.
    EXPECT_EQ(k.kelstat_buff_sz_used, 5u);
    // The sixth byte is included to show that nothing is written beyond the five bytes received.
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{9, 8, 7, 6, 5, 0}));
    uint8_t small[4] = {};
    ATKelstatControl_t k2 = {1, 2, 3, 4, sizeof small, 0, small};
    // Five bytes do not fit in four. The call copies nothing but still reports the needed size, so
    // a caller can come back with a larger buffer.
    EXPECT_EQ(FsmKelstatControl(fd, &k2), E2BIG);
    EXPECT_EQ(k2.kelstat_buff_sz_used, 5u);
    EXPECT_EQ(Bytes(small, small + 4), Bytes(4, 0));
    // A negative descriptor is turned down with EINVAL.
    EXPECT_EQ(FsmKelstatControl(-1, &k), EINVAL);
}

TEST_F(AdminTest, MetadumpMessages)
{
    struct Case {
        uint32_t command;
        // Positional values: error, status, scan completed, scan total, backlog, the current flag,
        // metadump inodes and file system inodes. In the Building row 1 of 4 gives 25.00 percent;
        // with status 3 the current flag chooses between the inode counts and the backlog of 42.
        ATMetaDumpRD_t reply;
        int rc;
        uint32_t err;
        std::string out;
    } cases[] = {
        {1, {}, 0, 0, "Metadump rebuild has been requested.\n"},
        {2, {}, 0, 0, "Metadump update application has been suspended.\n"},
        {3, {}, 0, 0, "Metadump update application has been resumed.\n"},
        {4, {0, 1, 0, 0, 0, 0, 0, 0}, 0, 0, "Status:  Uninitialized\n"},
        {4, {0, 2, 1, 4, 0, 0, 0, 0}, 0, 0, "Status:  Building (25.00 percent complete)\n"},
        {4, {0, 3, 0, 0, 0, 1, 11, 12}, 0, 0, "Status   : Current\nFs Inodes: 12\nMd Inodes: 11\n"},
        {4, {0, 3, 0, 0, 42, 0, 0, 0}, 0, 0, "Status:  Updating (42 bundles pending apply)\n"},
        {4, {0, 9, 0, 0, 0, 0, 0, 0}, 0, 0, "Status:  Unknown\n"},
        {1, {14, 0, 0, 0, 0, 0, 0, 0}, -1, 14, "Metadump is not enabled on this file system.\n"},
        {1, {5, 0, 0, 0, 0, 0, 0, 0}, -1, 5, "Metadump request failed, err 5\n"},
    };
    for (auto &c : cases) {
        SimAdminFixtures f;
        f.metadump = c.reply;
        fsm.SetFixtures(f);
        err = 0;
        // Text still waiting in the stdio buffer is written out first, or it could end up in the
        // captured output and spoil the exact comparison.
        fflush(stdout);
        testing::internal::CaptureStdout();
        int rc = FsmMetaDump(fd, c.command, &err);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, c.out);
        // The command word is sent unchanged, also in the rows where the reply carries an error.
        EXPECT_EQ(Last(), Expect(32, 34).W32(24, c.command).b);
    }
    SimAdminFixtures f;
    f.fail_type[AT_METADUMP] = EACCES;
    fsm.SetFixtures(f);
    EXPECT_EQ(FsmMetaDump(fd, 4, &err), -1);
    // When the manager refuses the request itself, err is 3 and not EACCES. An error inside a
    // successful reply is passed on as it is, like the 14 and the 5 in the table.
    EXPECT_EQ(err, 3u);
}

namespace {
// Replaces the source of the list of managers. Its members are static because FsmInfoOps takes
// plain functions, so the entries and the end code are shared state that a test must set before
// each use.
struct InfoList {
    static inline std::vector<FsmInfoEntry_t> entries;
    // What List returns after the last entry: the regular end mark, or an error to imitate a list
    // that breaks off.
    static inline int end_code = FSMINFO_LIST_END;
    // A real descriptor that the caller can close; List never reads from it.
    static int Connect(char *, size_t) { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
    static int List(int, int ordinal, FsmInfoEntry_t *e, char *reason)
    {
        // The cast turns a negative ordinal into a very large number, so it also counts as past
        // the end.
        if (static_cast<size_t>(ordinal) >= entries.size()) {
            // The caller's reason buffer must hold at least 256 bytes.
            snprintf(reason, 256, "end");
            return end_code;
        }
        *e = entries[static_cast<size_t>(ordinal)];
        return 0;
    }
    static FsmInfoEntry_t Entry(const char *name, uint16_t ordinal, in46addr_t a, uint16_t port)
    {
        FsmInfoEntry_t e = {};
        snprintf(e.fsmname, sizeof e.fsmname, "%s", name);
        e.ordinal = ordinal;
        e.ipaddr = a;
        e.port = port;
        return e;
    }
};
}  // namespace

// Active managers on this host answer with their summary record, or (without
// the capability) with their statistics; inactive and remote ones are not
// asked.
TEST(FsmInfo, SummaryOfTheLocalManagers)
{
    SimManager a, b;
    ASSERT_EQ(a.Start(), 0);
    ASSERT_EQ(b.Start(), 0);
    // These capabilities lack the bit for the summary request, so this manager is asked for its
    // file system statistics instead.
    b.capabilities = 0x1;
    SimAdminFixtures fa;
    fa.fsminfo = {104, 1, 0, 4096, 0, 1000, 2000, 30, 40, 5, 6, 7, 0, 8000, 9000, 0, 0};
    a.SetFixtures(fa);
    SimAdminFixtures fb;
    // The summary is computed from these: used is (100 - 60) * 512 = 20480 bytes, free is 60 * 512
    // = 30720, and 50 - 20 = 30 inodes are in use. Figures the statistics do not contain are
    // printed as 0.
    fb.fsstat.fsblocksize = 512;
    fb.fsstat.total_blocks = 100;
    fb.fsstat.blocks_free = 60;
    fb.fsstat.nodes_configured = 50;
    fb.fsstat.nodes_free = 20;
    fb.fsstat.clients = 3;
    b.SetFixtures(fb);
    in46addr_t lo = Mapped(127, 0, 0, 1);
    // The bit 0x8000 in the ordinal marks an active manager. The idle entry points at the same
    // port as fsA, so asking it by mistake would add messages to that manager's log; the far entry
    // is active but not on this host.
    InfoList::entries = {InfoList::Entry("fsA", 0x8000, lo, a.Port()), InfoList::Entry("idle", 1, lo, a.Port()),
                         InfoList::Entry("far", 0x8002, Mapped(192, 0, 2, 1), 9),
                         InfoList::Entry("fsB", 0x8003, lo, b.Port())};
    InfoList::end_code = FSMINFO_LIST_END;
    FsmInfoOps = {InfoList::Connect, InfoList::List};
    // The buffer already holds text, and the summary has to be appended to it.
    char out[512] = "x=1&";
    EXPECT_EQ(returnFsmInfo(out, sizeof out), 1);
    EXPECT_STREQ(out, "x=1&sfs=fsA,1000,2000,30,40,5,6,7,8000,9000&sfs=fsB,20480,30720,30,20,3,0,0,0,0&");
    // Each manager connection opens with its own admin-tap connect.
    ASSERT_EQ(a.Messages().size(), 2u);
    EXPECT_EQ(a.Messages()[0].type, AT_CONNECT_TYPE);
    EXPECT_EQ(a.Messages()[1].type, AT_GETFSMINFO);
    EXPECT_EQ(a.Messages()[1].bytes.size(), size_t{ATGETFSMINFO_SIZE});
    ASSERT_EQ(b.Messages().size(), 2u);
    EXPECT_EQ(b.Messages()[0].type, AT_CONNECT_TYPE);
    EXPECT_EQ(b.Messages()[1].type, AT_FSSTAT);
    EXPECT_EQ(b.Messages()[1].bytes.size(), size_t{FSSTAT_SUMMARY_REQ_SIZE});

    // A list that fails midway stops the walk; the output stays bounded.
    InfoList::end_code = -1;
    // The entry for fsA takes 40 characters with its closing &, but 40 bytes leave room for 39 and
    // the terminator, so the & is cut off and fsB adds nothing.
    char small[40] = "";
    testing::internal::CaptureStderr();
    // The result is 0 because the walk broke off. The four entries have ordinals 0 to 3, so the
    // error is reported for entry 4.
    EXPECT_EQ(returnFsmInfo(small, sizeof small), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot get FS entry 4 - reason -end"),
              std::string::npos);
    EXPECT_STREQ(small, "sfs=fsA,1000,2000,30,40,5,6,7,8000,9000");
    // FsmInfoOps is global and is put back so that later users in this process do not reach the
    // replacement.
    FsmInfoOps = FsmInfoOpsDefault;
    a.Stop();
    b.Stop();
}
