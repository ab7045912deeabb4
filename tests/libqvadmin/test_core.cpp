// Library set-up, status texts, helpers and the connection table: sharing,
// validation, ping on reuse, reconnect in place, release and teardown.
#include <fcntl.h>
#include <sys/socket.h>
#include <cerrno>
#include <thread>
#include "libfsmcomm/fsmpm.h"
#include "qva_fixture.h"

// Declared outside the namespaces and with C linkage, so that it names the global symbol itself.
// The size counts seven texts and the null that ends them.
extern "C" const char *const BuildInfo[8];

namespace qvatest {
namespace {

// The known codes run from 0 to 12, and 25 stands alone after a gap. The values tried on both
// sides of these ranges, -1, 13, 24 and 26, share one text for unknown codes.
TEST(QvaTexts, ErrorTextsOfEveryCode)
{
    struct {
        int code;
        const char *text;
    } cases[] = {
        {-1, "Unknown error."},
        {0, "No Error."},
        {1, "Permission denied."},
        {2, "Entry not found."},
        {3, "Object already exists."},
        {4, "No configuration."},
        {5, "Object is not local."},
        {6, "End of file/list."},
        {7, "Retry from start."},
        {8, "A timeout occured."},
        {9, "The operation was interrupted."},
        {10, "Blocked by HA operation."},
        {11, "Blocaked by HA mis-configuration."},
        {12, "Non-approved daemon."},
        {13, "Unknown error."},
        {24, "Unknown error."},
        {25, "Operation is not supported."},
        {26, "Unknown error."},
    };
    for (auto &c : cases)
        EXPECT_STREQ(QVAdmin_Error2String(c.code), c.text) << c.code;
}

// A size moves to the next unit only when it is greater than 1024 of the present one. So 1024
// stays "1024.00" B, while 1025 becomes 1025/1024, printed as "1.00" KB. The largest 64-bit value
// is just under 16 times 2 to the 60th and rounds to "16.00" EB.
TEST(QvaTexts, SizeStrChoosesTheUnitByStrictComparison)
{
    struct {
        uint64_t size;
        const char *value, *unit;
    } cases[] = {
        {0, "0.00", "B"},
        {1024, "1024.00", "B"},
        {1025, "1.00", "KB"},
        {1536, "1.50", "KB"},
        {1048576, "1024.00", "KB"},
        {1073741824, "1024.00", "MB"},
        {1073741825, "1.00", "GB"},
        {(uint64_t{1} << 40) + 1, "1.00", "TB"},
        {(uint64_t{1} << 50) * 3, "3.00", "PB"},
        {UINT64_MAX, "16.00", "EB"},
    };
    for (auto &c : cases) {
        char v[32], u[8];
        QVAdmin_SizeStr(c.size, v, u);
        EXPECT_STREQ(v, c.value) << c.size;
        EXPECT_STREQ(u, c.unit) << c.size;
    }
}

TEST(QvaTexts, NibbleStringSplitsOffTheFirstField)
{
    char in[] = "qvfs1/qvhost1/extra";
    char out[32];
    // The result points behind the first separator, and later separators stay in the rest. Without
    // a separator the whole text is copied and the result is null, which is how a caller knows
    // that it has the last field.
    char *rest = QVAdmin_nibble_string(in, out, '/');
    EXPECT_STREQ(out, "qvfs1");
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "qvhost1/extra");
    char whole[] = "qvfs1";
    EXPECT_EQ(QVAdmin_nibble_string(whole, out, '/'), nullptr);
    EXPECT_STREQ(out, "qvfs1");
}

// Several bits can be set at once, so the order of the tests decides the text. 0x7 reads as
// Active, so bit 0x1 wins over 0x2; 0xC reads as Available, so 0x4 wins over 0x8; and 0x4 also
// wins over the top bit. 0x3 has neither 0x4 nor 0x8 and gets the text for unknown states.
TEST(QvaTexts, DiskPathStateTextsInTheirOrder)
{
    struct {
        uint32_t state;
        const char *text;
    } cases[] = {
        {0x5, "Active"},          {0x6, "Primary"},          {0x7, "Active"},
        {0x4, "Available"},       {0x9, "Passive"},          {0xA, "Secondary"},
        {0x8, "Standby"},         {0xC, "Available"},        {0x10000000, "Deferred Close"},
        {0x20000000, "Label Not Verified"}, {0x40000000, "Unusable"}, {0x80000000, "Unavailable"},
        {0x30000000, "Deferred Close"},     {0x4 | 0x80000000, "Available"}, {0, "<Unknwon>"},
        {0x3, "<Unknwon>"},
    };
    for (auto &c : cases) {
        char b[64];
        EXPECT_EQ(QVA_DiskPathState_SnPrintf(c.state, b, sizeof b), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(b, c.text) << std::hex << c.state;
    }
    // Room for three characters and the terminator: a short buffer gets a cut text that is still
    // terminated.
    char small[4];
    QVA_DiskPathState_SnPrintf(0x5, small, sizeof small);
    EXPECT_STREQ(small, "Act");
}

TEST(QvaTexts, ManagerListEntryLine)
{
    QVAFsmList_t e{};
    e.state = 2;
    // The address prints in plain dotted IPv4 form, followed by the port.
    e.ip_address = Mapped(192, 0, 2, 7);
    e.port = 7101;
    e.pid = 42;
    e.priority = 1;
    e.ordinal = 3;
    snprintf(e.name, sizeof e.name, "qvfs1");
    char b[256];
    int n = QVAFsmListSnPrintf(&e, b, sizeof b);
    EXPECT_STREQ(b, "Name=qvfs1 State=ACTIVE Addr=192.0.2.7:7101 Pid=42 Pri=1 Ordinal=3s");
    EXPECT_EQ(n, static_cast<int>(strlen(b)));
    // A state without a name is printed with its number, so the line stays useful for values the
    // formatter does not know.
    e.state = 7;
    QVAFsmListSnPrintf(&e, b, sizeof b);
    EXPECT_NE(strstr(b, "State=<Invalid 7>"), nullptr);
}

// Before QVAdmin_Init, and after teardown, every entry refuses.
TEST(QvaNotReady, CallsBeforeInitAndAfterTeardown)
{
    Tree();
    // Has to live until the end of the test, since the set-up and teardown calls run inside the
    // loop.
    TestSeams seams;
    for (int round = 0; round < 2; round++) {
        // Teardown of a library that is not set up succeeds and does nothing harmful to the checks
        // that follow, so it may be called twice in a row.
        EXPECT_EQ(QVAdmin_Teardown(), 0);
        char reason[QVA_REASON_LEN] = "x";
        // The two connect calls report the same condition differently: this one gives -22, the
        // manager's gives -1. Each replaces the old contents of the reason buffer.
        EXPECT_EQ(QVAdmin_NSConnect(nullptr, reason), -22);
        EXPECT_STREQ(reason, "QV Admin Connect: Library not ready.");
        QVAFsmList_t e{};
        snprintf(e.name, sizeof e.name, "qvfs1");
        EXPECT_EQ(QVAdmin_FSMConnect(0, &e, reason), -1);
        EXPECT_STREQ(reason, "QVAdmin connect - library is not initialized.\n");
        char msg[QVA_REASON_LEN] = "";
        EXPECT_EQ(QvAdConValidate(0, QVACONN_TYPE_ANY, msg, sizeof msg), -1);
        EXPECT_STREQ(msg, "The QV Admin library has not been initialized.");
        QVAConn_t st;
        EXPECT_EQ(QVAConnStat(0, &st), -1);
        EXPECT_EQ(QVAdmin_NSName2Handle(nullptr), -1);
        EXPECT_EQ(QVAdmin_FSMName2Handle(e.name), -1);
        // Round two: after a set-up and a teardown.
        QVAdmin_Init();
        QVAdmin_Teardown();
    }
}

// The seam replaces the effective user id, so both outcomes can be tried whoever runs the tests.
// Changing it to 1000 has no effect on a repeated QVAdmin_Init; only Reinit makes the library
// decide again.
TEST_F(QvaTest, InitDecidesPrivilegeOnceFromTheEffectiveUserId)
{
    EXPECT_EQ(QVAdmin_Privileged(), 1);
    EXPECT_EQ(QVAdmin_Ready(), 1);
    Seam::euid = 1000;
    QVAdmin_Init();     // a repeated set-up keeps the decision
    EXPECT_EQ(QVAdmin_Privileged(), 1);
    Reinit(1000);
    EXPECT_EQ(QVAdmin_Privileged(), 0);
    EXPECT_EQ(QVAdmin_MutexReady(), 1);
}

// The texts show the type numbers: 0 for a closed slot, 1 for a port mapper and 2 for a manager.
// The last case picks a slot other than the connected one, which is still closed because this test
// has made just one connection.
TEST_F(QvaTest, ValidationRefusesHandlesOutsideTheTableAndWrongTypes)
{
    int h = NsConnect();
    ASSERT_GE(h, 0);
    struct {
        int handle, type;
        const char *text;
    } cases[] = {
        {20, QVACONN_TYPE_ANY, "Invalid connection handle: 20\n"},
        {-1, QVACONN_TYPE_ANY, "Invalid connection handle: -1\n"},
        {h, QVACONN_TYPE_FSMCON, "Invalid connection type. Expected 2 but type is 1.\n"},
        {h == 0 ? 1 : 0, QVACONN_TYPE_NSCON, "Invalid connection type. Expected 1 but type is 0.\n"},
    };
    for (auto &c : cases) {
        char msg[QVA_REASON_LEN] = "";
        EXPECT_EQ(QvAdConValidate(c.handle, c.type, msg, sizeof msg), -1);
        EXPECT_STREQ(msg, c.text);
    }
    // A caller that wants no text may pass a null buffer of size zero.
    EXPECT_EQ(QvAdConValidate(h, QVACONN_TYPE_NSCON, nullptr, 0), 0);
    EXPECT_EQ(QvAdConValidate(h, QVACONN_TYPE_ANY, nullptr, 0), 0);
    // The disconnect of a manager refuses a port-mapper handle.
    EXPECT_EQ(QVAdmin_FSMDisconnect(h), -1);
    EXPECT_EQ(QVAdmin_NSDisconnect(20), -1);
    EXPECT_EQ(QVAdmin_NSDisconnect(h), 0);
}

TEST_F(QvaTest, ConnectsToOnePeerShareASlotUntilTheLastRelease)
{
    int a = NsConnect();
    int b = NsConnect();
    ASSERT_GE(a, 0);
    EXPECT_EQ(a, b);
    QVAConn_t st;
    ASSERT_EQ(QVAConnStat(a, &st), 0);
    EXPECT_EQ(st.QVAC_ref_count, 2);
    EXPECT_EQ(st.QVAC_conntype, QVACONN_TYPE_NSCON);
    EXPECT_EQ(sim.pm.Connections(), 1u);
    // Handing the slot out again checked the connection with a ping.
    EXPECT_EQ(sim.Count(PORTMAP_PING), 1u);

    // Remembered before the first release, to ask the system afterwards whether the descriptor is
    // still open.
    int fd = QVAdminConnection[a].fd;
    EXPECT_EQ(QVAdmin_NSDisconnect(a), 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);     // still open for the other holder
    ASSERT_EQ(QVAConnStat(a, &st), 0);
    EXPECT_EQ(st.QVAC_ref_count, 1);
    EXPECT_EQ(QVAdmin_NSName2Handle(nullptr), a);
    // An empty name finds the same port mapper as a null one.
    char empty[] = "";
    EXPECT_EQ(QVAdmin_NSName2Handle(empty), a);

    EXPECT_EQ(QVAdmin_NSDisconnect(b), 0);
    ASSERT_EQ(QVAConnStat(a, &st), 0);
    EXPECT_EQ(st.QVAC_conntype, QVACONN_TYPE_CLOSED);
    EXPECT_EQ(st.QVAC_ref_count, 0);
    EXPECT_EQ(QVAdmin_NSName2Handle(nullptr), -1);
}

// The private connect comes first, so the shared one would find a matching slot if it were willing
// to take it. The second private connect then has both a private and a shared slot to avoid.
TEST_F(QvaTest, PrivateConnectTakesItsOwnSlotThatOthersNeverShare)
{
    sim.pm.AddManager("qvfs1", sim.fsm.Port());
    QVAFsmList_t e = Entry("qvfs1");
    int priv = QVAdmin_FSMConnectWithFlags(0, &e, QVACONN_PRIVATE, reason, 0);
    ASSERT_GE(priv, 0) << reason;
    int shared1 = FsmConnect();
    int shared2 = FsmConnect();
    int priv2 = QVAdmin_FSMConnectWithFlags(0, &e, QVACONN_PRIVATE, reason, 0);
    ASSERT_GE(shared1, 0);
    EXPECT_NE(priv, shared1);
    EXPECT_EQ(shared1, shared2);
    EXPECT_NE(priv2, priv);
    EXPECT_NE(priv2, shared1);
    // The shared handle is in the list twice because it was handed out twice, and each connect is
    // matched by one release.
    for (int h : {priv, shared1, shared2, priv2})
        EXPECT_EQ(QVAdmin_FSMDisconnect(h), 0);
}

TEST_F(QvaTest, ManagerSlotStatusAndNames)
{
    sim.pm.AddManager("qvfs1", sim.fsm.Port());
    QVAFsmList_t e = Entry("qvfs1");
    e.priority = 3;
    int h = QVAdmin_FSMConnect(0, &e, reason);
    ASSERT_GE(h, 0) << reason;
    QVAConn_t st;
    ASSERT_EQ(QVAConnStat(h, &st), 0);
    // The status field holds the handle, not the socket's descriptor.
    EXPECT_EQ(st.QVAC_fd, h);
    EXPECT_EQ(st.QVAC_conntype, QVACONN_TYPE_FSMCON);
    EXPECT_STREQ(st.QVAC_fsname, "qvfs1");
    char host[QVA_NAME_LEN];
    GetHostFromIp(&e.ip_address, host);
    EXPECT_STREQ(st.QVAC_hostname, host);
    EXPECT_EQ(st.QVAC_capabilities, SimManager::FSM_CAPS_DEFAULT);
    // The priority given at connect time is kept in the slot, as the next line shows, but the
    // status reports 0.
    EXPECT_EQ(st.QVAC_fspriority, 0);   // not reported
    EXPECT_EQ(QVAdminConnection[h].fspriority, 3);
    char out[QVA_NAME_LEN];
    EXPECT_EQ(QVAdmin_FSMHostname(h, out), 0);
    EXPECT_STREQ(out, host);
    EXPECT_EQ(QVAdmin_FSMHandle2Name(h, out), 0);
    EXPECT_STREQ(out, "qvfs1");
    // The slot after this one was never connected, so asking for its name is an error.
    EXPECT_EQ(QVAdmin_FSMHandle2Name(h + 1, out), -1);

    EXPECT_EQ(QVAdmin_FSMDisconnect(h), 0);
    // The status of a free slot can still be read while the library is set up; it then says
    // closed, with a count of zero.
    ASSERT_EQ(QVAConnStat(h, &st), 0);
    EXPECT_EQ(st.QVAC_conntype, QVACONN_TYPE_CLOSED);
    EXPECT_EQ(st.QVAC_ref_count, 0);
}

// A peer that dropped the connection fails the ping when the slot is handed
// out again: the old socket is closed and a new one made in the same slot.
TEST_F(QvaTest, FailedPingReconnectsInPlaceAndClosesTheOldSocket)
{
    int h = NsConnect();
    ASSERT_GE(h, 0);
    int oldfd = QVAdminConnection[h].fd;
    in46addr_t a;
    uint16_t oldport = 0, port = 0;
    // The system may give the same descriptor number to a new socket, so the local port is what
    // identifies the old one.
    ASSERT_EQ(GetSockName(oldfd, &a, &oldport), 0);
    sim.pm.AddRule(PORTMAP_PING, SIM_CLOSE, 1);
    int again = NsConnect();
    EXPECT_EQ(again, h);
    EXPECT_NE(QVAdminConnection[h].fd, -1);
    // The old socket is gone: its number is free, or names another socket
    // (the stand-ins in this process open sockets too).
    if (fcntl(oldfd, F_GETFD) != -1 && GetSockName(oldfd, &a, &port) == 0) {
        EXPECT_NE(port, oldport);
    }
    QVAConn_t st;
    ASSERT_EQ(QVAConnStat(h, &st), 0);
    // The new socket sits in the same slot and both holders are counted, so the handle of the
    // first connect stays valid.
    EXPECT_EQ(st.QVAC_ref_count, 2);
    QVAQvfsVersion_t v;
    EXPECT_EQ(QVAdmin_NSGetQvfsVersion(h, &v), 0);
    EXPECT_EQ(sim.pm.Connections(), 2u);    // served, so surely accepted
    QVAdmin_NSDisconnect(h);
    QVAdmin_NSDisconnect(h);
}

// A reconnect that fails on a shared slot leaves it to its other holder with
// no socket; a failed connect on a fresh slot frees it, and the text names
// the peer kind.
TEST_F(QvaTest, FailedConnectsFreeFreshSlotsAndNameThePeer)
{
    int h = NsConnect();
    ASSERT_GE(h, 0);
    sim.pm.AddRule(PORTMAP_PING, SIM_CLOSE, 1);
    sim.alt.pm_port = 1;    // the port mapper "moved" where nothing listens
    // On Linux -113 is -EHOSTUNREACH. The ping fails first, then the reconnect finds no listener
    // on port 1.
    EXPECT_EQ(NsConnect(), -113);
    EXPECT_NE(strstr(reason, "QvAdmin Connect: (Re)connect failed to FSMPM at '' - "), nullptr) << reason;
    QVAConn_t st;
    ASSERT_EQ(QVAConnStat(h, &st), 0);
    EXPECT_EQ(st.QVAC_conntype, QVACONN_TYPE_NSCON);
    // The failed caller is not counted, so it must not disconnect; the one reference is that of
    // the first holder.
    EXPECT_EQ(st.QVAC_ref_count, 1);
    EXPECT_EQ(QVAdminConnection[h].fd, -1);
    // The holder's next connect tries again.
    sim.alt.pm_port = sim.pm.Port();
    // Success needs no fresh slot: the same one gets a socket again, and the count returns to 2,
    // hence the two releases below.
    EXPECT_EQ(NsConnect(), h);
    EXPECT_NE(QVAdminConnection[h].fd, -1);
    QVAdmin_NSDisconnect(h);
    QVAdmin_NSDisconnect(h);

    // A manager the port mapper does not know.
    int m = FsmConnect("nosuchfs");
    EXPECT_EQ(m, -113);
    EXPECT_NE(strstr(reason, "QvAdmin Connect: (Re)connect failed to MDC 'nosuchfs' at '"), nullptr) << reason;
    // Looks at the whole table, so a slot left behind by the failed manager connect is found
    // wherever it is.
    for (int i = 0; i < QVA_MAX_CONNECTIONS; i++)
        EXPECT_EQ(QVAdminConnection[i].type.load(), QVACONN_TYPE_CLOSED) << i;
}

// With two slots for one name, the lookup returns the first one that has a socket. If no match has
// one, it still returns a slot of that name instead of -1.
TEST_F(QvaTest, NameLookupPrefersAConnectedManagerSlot)
{
    sim.pm.AddManager("qvfs1", sim.fsm.Port());
    QVAFsmList_t e = Entry("qvfs1");
    int a = QVAdmin_FSMConnectWithFlags(0, &e, QVACONN_PRIVATE, reason, 0);
    int b = QVAdmin_FSMConnectWithFlags(0, &e, QVACONN_PRIVATE, reason, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    char name[] = "qvfs1";
    EXPECT_EQ(QVAdmin_FSMName2Handle(name), a);
    // Slot a loses its socket (as after a failed reconnect).
    thread_mutex_lock(&con_list_lock);
    thread_mutex_lock(&QVAdminConnection[a].sendrecv_lock);
    close(QVAdminConnection[a].fd);
    QVAdminConnection[a].fd = -1;
    thread_mutex_unlock(&QVAdminConnection[a].sendrecv_lock);
    thread_mutex_unlock(&con_list_lock);
    EXPECT_EQ(QVAdmin_FSMName2Handle(name), b);
    QVAdmin_FSMDisconnect(b);
    EXPECT_EQ(QVAdmin_FSMName2Handle(name), a);     // the last match, unconnected
    QVAdmin_FSMDisconnect(a);
    EXPECT_EQ(QVAdmin_FSMName2Handle(name), -1);
}

// Teardown ends an exchange that waits on a silent peer at once (the socket
// is shut down first) and closes the descriptor only after the exchange let
// go of the connection.
TEST_F(QvaTest, TeardownShutsDownBeforeItCloses)
{
    // The long wait rules out a timeout as the cause, so when the exchange ends it is teardown
    // that ended it. It is set before the connection is made.
    Seam::SetEnv("TIMEDWAIT_VALUE", "3600");
    int h = NsConnect();
    ASSERT_GE(h, 0);
    sim.pm.AddRule(PORTMAP_GET_VERSION, SIM_DROP);
    // Starts with a value that is neither success nor the expected -1, so a call that never
    // finished cannot pass. It is atomic because the other thread writes it.
    std::atomic<int> result{1};
    std::thread t([&] {
        QVAQvfsVersion_t v;
        result = QVAdmin_NSGetQvfsVersion(h, &v);
    });
    // The request reached the stand-in: the exchange is in flight.
    ASSERT_TRUE(wait_until([&] { return sim.Count(PORTMAP_GET_VERSION) > 0; }, kWaitBound, "the request"));
    EXPECT_EQ(QVAdmin_Teardown(), 0);
    // The thread refers to local variables of this test, so it must have ended before they go, and
    // before its result is read.
    t.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(QVAdminConnection[h].type.load(), QVACONN_TYPE_CLOSED);
    EXPECT_EQ(QVAdminConnection[h].fd, -1);
}

// A caller that holds the connection lock of the slot it may get connects
// without waiting for itself.
TEST_F(QvaTest, LockedConnectByTheHolderOfTheSlotLock)
{
    int h = NsConnect();
    ASSERT_GE(h, 0);
    thread_mutex_lock(&QVAdminConnection[h].sendrecv_lock);
    // The plain connect would check the shared slot with a ping and need this same lock. The
    // variant must neither wait for the lock nor release it on return.
    int again = QVAdmin_NSConnect_Locked(nullptr, reason);
    // Still the caller's: another thread cannot take it.
    EXPECT_NE(pthread_mutex_trylock(&QVAdminConnection[h].sendrecv_lock.mutex), 0);
    thread_mutex_unlock(&QVAdminConnection[h].sendrecv_lock);
    EXPECT_EQ(again, h);
    // The one ping shows that the slot was really checked for reuse while the caller held its
    // lock.
    EXPECT_EQ(sim.Count(PORTMAP_PING), 1u);
    QVAdmin_NSDisconnect(h);
    QVAdmin_NSDisconnect(h);
}

TEST(QvaBuildInfo, StampedObjects)
{
    char release[64];
    snprintf(release, sizeof release, "%d.%d.%d", BuildInfoReleaseMajor, BuildInfoReleaseMinor, BuildInfoReleaseRel);
    EXPECT_STREQ(BuildInfoRelease, release);
    // The left side is a std::string, so the characters are compared, not the addresses.
    EXPECT_EQ(std::to_string(BuildInfoRevision), BuildInfoRevisionFull);
    EXPECT_EQ(strlen(BuildInfoId), 1u);
    EXPECT_GT(strlen(BuildInfoBranch), 0u);
    EXPECT_GT(strlen(BuildInfoWorkArea), 0u);
    // The number is year, month and day in one. 20240131, for example, divided by 10000 gives
    // 2024, of which the last two digits are 24, and the remainder 131 equals month 1 times 100
    // plus day 31.
    EXPECT_EQ(std::to_string(BuildInfoDateYMD / 10000), BuildInfoDateYearFullStr);
    EXPECT_EQ(BuildInfoDateYear, BuildInfoDateYMD / 10000 % 100);
    int month = 0, day = 0, year = 0, hour = 0, minute = 0;
    char ampm[3] = "";
    // The width of 2 for the last field leaves room for the terminator in the three-character
    // buffer. All six fields must be read for the checks below to mean anything.
    ASSERT_EQ(sscanf(BuildInfoDateStr, "%2d/%2d/%2d %2d:%2d %2s", &month, &day, &year, &hour, &minute, ampm), 6)
        << BuildInfoDateStr;
    EXPECT_EQ(month * 100 + day, BuildInfoDateYMD % 10000);
    EXPECT_EQ(year, BuildInfoDateYear);
    EXPECT_TRUE(hour >= 1 && hour <= 12);
    EXPECT_TRUE(strcmp(ampm, "AM") == 0 || strcmp(ampm, "PM") == 0);
    // The hidden table: seven texts, then the end.
    EXPECT_EQ(BuildInfo[0], BuildInfoRelease);
    EXPECT_EQ(BuildInfo[1], BuildInfoRevisionFull);
    EXPECT_EQ(BuildInfo[5], BuildInfoBranch);
    EXPECT_EQ(BuildInfo[6], BuildInfoId);
    for (int i = 0; i < 7; i++)
        EXPECT_NE(BuildInfo[i], nullptr) << i;
    EXPECT_EQ(BuildInfo[7], nullptr);
}

TEST_F(QvaTest, ReasonBuffersComeFromTheLibrary)
{
    char *b = QVAdmin_AllocReasonBuffer();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0], 0);
    // The first and the last byte are looked at, so the buffer must have its full length and be
    // terminated at both ends. Releasing null is allowed, which spares callers a test when no
    // message was set.
    EXPECT_EQ(b[QVA_REASON_LEN - 1], 0);
    QVAdmin_FreeReasonBuffer(b);
    QVAdmin_FreeReasonBuffer(nullptr);
}

}  // namespace
}  // namespace qvatest
