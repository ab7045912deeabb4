// Node support: I/O vectors and data moves, the permission-check switch,
// waits, time accessors and the address text.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <type_traits>
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrsupport.h"
#include "libutil/zrnet.h"
#include "tests/client/client_fixture.h"

// Runs the support helpers against a kernel layer whose clock, signals, credentials and memory
// faults the tests steer through linuxif_test_ calls. The Support fixture resets that layer and
// sets up the zones before each test, and afterwards destroys the zones and resets the layer
// again. The address text test needs neither and stands outside the fixture. This counter links
// the client-information test to SetClInfo: the function below takes the place of the proxy's
// refresh, so a rise in the count shows that SetClInfo asked for one.
int g_refreshes = 0;
// The LAN proxy's refresh of its listeners, counted.
void PxSrvRefreshListens(void) { g_refreshes++; }

namespace {

class Support : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The layer is reset before the zones are made. If zrZoneInit fails, the ASSERT keeps the
        // test body from running, though TearDown still does.
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
    }
    void TearDown() override
    {
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
};

TEST_F(Support, UiomoveStepsThroughVectorsAndStopsAtTheResidual)
{
    char a[4] = {}, b[1] = {}, c[8] = {};
    zr_uio_t *u = zr_uio_allocate(4, UIO_USERSPACE, UIO_READ, 1000);
    ASSERT_NE(u, nullptr);
    // A fixed part of 80 bytes and 16 for each of the four vectors asked for: 144 bytes.
    EXPECT_EQ(u->zru_size, 80 + 16 * 4);
    EXPECT_EQ(u->uio_limit, ~uint64_t{0});
    ASSERT_EQ(zr_uio_addiov(u, a, sizeof a), ZR_OK);
    ASSERT_EQ(zr_uio_addiov(u, b, 0), ZR_OK);                    // skipped
    ASSERT_EQ(zr_uio_addiov(u, b, sizeof b), ZR_OK);
    ASSERT_EQ(zr_uio_addiov(u, c, sizeof c), ZR_OK);
    // The residual is the sum of the vector lengths, 4 + 0 + 1 + 8 = 13; the empty vector is
    // accepted and adds nothing.
    EXPECT_EQ(u->uio_resid, 13);
    const char src[] = "0123456789";
    // UIO_READ moves from the plain buffer into the vectors. Seven bytes fill a with 4 and b with
    // 1, and leave 2 for c, so residual and offset become 13 - 7 = 6 and 1000 + 7 = 1007.
    ASSERT_EQ(ZrUiomove(const_cast<char *>(src), 7, UIO_READ, u), ZR_OK);
    EXPECT_EQ(std::string(a, 4), "0123");
    EXPECT_EQ(b[0], '4');
    EXPECT_EQ(std::string(c, 2), "56");
    EXPECT_EQ(u->uio_resid, 6);
    EXPECT_EQ(u->uio_offset, 1007u);
    EXPECT_EQ(u->uio_iovcnt, 1);                                 // a, the empty one and b used up
    zr_uio_t *cp = zr_uio_copy(u);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp->uio_resid, 6);
    // The copy is freed by itself, and the original still has to be freed after it.
    zr_uio_free(cp);
    zr_uio_free(u);

    // A residual smaller than the first vector moves only the residual.
    char d[16];
    memset(d, '.', sizeof d);
    u = zr_uio_allocate_one(UIO_SYSSPACE, UIO_READ, 0, d, sizeof d);
    // The vector has room for 16 bytes and the caller asks for 10, but the residual of 3 decides.
    // The move still reports success, so a caller learns of the short move from the residual and
    // not from the return code.
    u->uio_resid = 3;
    ASSERT_EQ(ZrUiomove(const_cast<char *>(src), 10, UIO_READ, u), ZR_OK);
    EXPECT_EQ(std::string(d, 4), "012.");
    EXPECT_EQ(u->uio_resid, 0);
    zr_uio_free(u);
}

TEST_F(Support, UiomoveWriteDirectionAndFaults)
{
    char user[6] = "hello";
    char kbuf[6] = {};
    zr_uio_t *u = zr_uio_allocate_one(UIO_USERSPACE, UIO_WRITE, 0, user, 5);
    ASSERT_EQ(ZrUiomove(kbuf, 5, UIO_WRITE, u), ZR_OK);
    EXPECT_STREQ(kbuf, "hello");
    // A reset makes the same request usable again, but its vector has to be added anew.
    zr_uio_reset(u, UIO_USERSPACE, UIO_WRITE, 0);
    ASSERT_EQ(zr_uio_addiov(u, user, 5), ZR_OK);
    linuxif_test_user_fault(user, 5);
    EXPECT_EQ(ZrUiomove(kbuf, 5, UIO_WRITE, u), ZR_EFAULT);
    // A segment value that the move does not know is refused with EINVAL, which keeps it apart
    // from the EFAULT of a failed copy.
    u->uio_segflg = 7;
    EXPECT_EQ(ZrUiomove(kbuf, 5, UIO_WRITE, u), ZR_EINVAL);
    zr_uio_free(u);

    u = zr_uio_allocate_one(UIO_SYSSPACE, UIO_READ, 10, kbuf, 6);
    // Stepping by 2 without a move: offset 10 becomes 12, the base advances by 2, and vector
    // length and residual both fall from 6 to 4.
    zr_uio_update(u, 2);
    EXPECT_EQ(u->uio_offset, 12u);
    EXPECT_EQ(u->uio_iov->iov_base, kbuf + 2);
    EXPECT_EQ(u->uio_iov->iov_len, 4u);
    EXPECT_EQ(u->uio_resid, 4);
    zr_uio_free(u);
}

TEST_F(Support, PermissionCheckSwitchPerProcess)
{
    InitPermChkDisabled();
    EXPECT_EQ(PermCheckIsDisabled(), 0);
    EXPECT_EQ(PermChkRemoveDisabled(), ZR_ENOENT);
    // Only adding is tried without privilege. The refusal must leave no entry, or the add as user
    // 0 below would give EEXIST.
    linuxif_test_set_fsuid(linuxif_current(), 1000);
    EXPECT_EQ(PermChkAddDisabled(), ZR_EPERM);
    linuxif_test_set_fsuid(linuxif_current(), 0);
    EXPECT_EQ(PermChkAddDisabled(), ZR_OK);
    EXPECT_EQ(PermChkAddDisabled(), ZR_EEXIST);
    EXPECT_EQ(PermCheckIsDisabled(), 1);
    EXPECT_EQ(PermChkRemoveDisabled(), ZR_OK);
    EXPECT_EQ(PermCheckIsDisabled(), 0);
    EXPECT_EQ(PermChkRemoveDisabled(), ZR_ENOENT);
    linuxif_test_fail_nosleep(0);
}

TEST_F(Support, WaitRunsOutOnTheLayerClock)
{
    uint64_t t0 = linuxif_monotonic_us();
    EXPECT_EQ(ZrWait(250000), ZR_ETIME);
    EXPECT_GE(linuxif_monotonic_us() - t0, 250000u);
    linuxif_test_fail_nosleep(1);                                // no broadcast object: the shared one
    EXPECT_EQ(ZrWait(1000), ZR_ETIME);
    linuxif_test_fail_nosleep(0);
    // A pending signal ends the wait early with EINTR. It is cleared afterwards because the long
    // waits below must run to their end.
    linuxif_test_raise_signal(linuxif_current());
    EXPECT_EQ(ZrWait(1000000), ZR_EINTR);
    linuxif_test_clear_signal(linuxif_current());

    // Waits that do not fit the broadcast wait's signed time stay bounded
    // and keep their whole length.
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    // 0x80000000 is one above the largest signed 32-bit value, and 0xffffffff would read as -1.
    // The elapsed time is compared for equality, so a wait cut into pieces must add up to exactly
    // the length asked for.
    for (uint32_t usecs : {0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(usecs);
        t0 = linuxif_monotonic_us();
        EXPECT_EQ(ZrWait(usecs), ZR_ETIME);
        EXPECT_EQ(linuxif_monotonic_us() - t0, usecs);
    }
}

TEST_F(Support, TimeAndProcessAccessors)
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    linuxif_test_clock_set_wall(1700000000, 250000);
    zrtimespec_t t;
    ZrGetCurTime(&t);
    EXPECT_EQ(t.tv_sec, 1700000000);
    EXPECT_EQ(t.tv_nsec, 250000000);
    EXPECT_EQ(ZrGetCurSecs(nullptr), 1700000000u);
    uint64_t p = zrGetPerfTime();
    // Seconds times 1000000 plus the microseconds: 1700000000 and 250000 give 1700000000250000.
    EXPECT_EQ(p, 1700000000250000u);
    linuxif_test_clock_advance(1500);
    EXPECT_EQ(zrGetPerfTimeElapsed(p), 1500);
    // The result is the second time minus the first and is signed: 4 - 10 = -6.
    EXPECT_EQ(zrGetPerfTimeBetween(10, 4), -6);
    EXPECT_EQ(zrPerfTimeToMicroseconds(77), 77u);
    EXPECT_EQ(ZrGetThreadId(), linuxif_current());
    EXPECT_EQ(zrGetPid(), linuxif_get_pid());
    EXPECT_GE(MdNumCpus(), 1);
    linuxif_test_set_name(linuxif_current(), "qvtool");
    char name[8];
    EXPECT_EQ(zrGetPidName(12345, name, sizeof name), 0);
    EXPECT_STREQ(name, "qvtool");
}

// The control request hands the user-space records over unchanged: both
// sides see the one type.
static_assert(std::is_same_v<decltype(fsmpm_id), in46addr_t>);
static_assert(std::is_same_v<decltype(FsList.fi_macaddrs), mac_addrs_t>);

// The proxy listeners are refreshed only when the port mapper's port or
// this client's identifier changed.
TEST_F(Support, ClientInformation)
{
    mac_addrs_t macs = {};
    macs.mac_addr_count = 2;
    // Fourteen characters and the terminator make the 15 bytes copied.
    memcpy(macs.mac_addr_str[0], "0x0011223344aa", 15);
    memcpy(macs.mac_addr_str[1], "0x0011223344bb", 15);
    in46addr_t id = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}};
    g_refreshes = 0;
    ASSERT_EQ(SetClInfo(&macs, 4711, 0x2, &id, 30000, 30100), ZR_OK);
    EXPECT_EQ(g_refreshes, 1);
    EXPECT_TRUE(FsList.fi_flags & FI_CLINFO);
    EXPECT_TRUE(FsList.fi_flags & FI_PMFLAG2);
    mac_addrs_t got;
    GetAuthString(&got);
    EXPECT_EQ(memcmp(&got, &macs, sizeof got), 0);
    uint16_t flags = 0;
    EXPECT_EQ(GetFsmPmPort(&flags), 4711);
    EXPECT_EQ(flags, 0x2);
    // The flags and the upper port change here but count for no refresh; they are stored all the
    // same, as the checks below show.
    ASSERT_EQ(SetClInfo(&macs, 4711, 0x0, &id, 30000, 30200), ZR_OK);   // same port and id
    EXPECT_EQ(g_refreshes, 1);
    EXPECT_EQ(fsports_maxport, 30200);
    EXPECT_EQ(GetFsmPmPort(&flags), 4711);
    EXPECT_EQ(flags, 0);
    id.s6_addr[15] = 8;
    ASSERT_EQ(SetClInfo(&macs, 4711, 0x0, &id, 30000, 30200), ZR_OK);
    EXPECT_EQ(g_refreshes, 2);
    in46addr_t cid;
    GetClientId(&cid);
    EXPECT_EQ(cid.s6_addr[15], 8);
}

TEST_F(Support, CredentialGroupsAndPrivilege)
{
    linuxif_task *me = linuxif_current();
    linuxif_test_set_fsuid(me, 1000);
    linuxif_test_set_fsgid(me, 100);
    const uint32_t groups[] = {20, 30};
    linuxif_test_set_groups(me, groups, 2);
    ZrCred_t cred = {0};
    EXPECT_TRUE(CredHasGroup(&cred, 100));
    EXPECT_FALSE(CredHasGroup(nullptr, 100));                    // without a credential only the groups count
    EXPECT_TRUE(CredHasGroup(nullptr, 30));
    EXPECT_FALSE(CredHasGroup(&cred, 40));
    EXPECT_FALSE(MdPrivilegedCred(&cred, 1));
    linuxif_test_set_fsuid(me, 0);
    EXPECT_TRUE(MdPrivilegedCred(&cred, 1));
    // With a second argument of 0 even user 0 is not privileged.
    EXPECT_FALSE(MdPrivilegedCred(&cred, 0));
    linuxif_test_set_groups(me, nullptr, 0);
}

TEST(SupportText, InetNtoA)
{
    struct Case {
        uint8_t a[16];
        const char *text;
    };
    // Only the prefix of ten zero bytes and two 0xff bytes gives dotted text. The fourth address
    // has a single 0xff and stays in hex, where bytes 1 and 2 print as 102. Leading zeros of a
    // group are dropped, but runs of zero groups are not shortened.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0:0:0:0:0:0:0:1"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1b, 0x21, 0xff, 0xfe, 0x3a, 0xab, 0xcd},
         "fe80:0:0:0:21b:21ff:fe3a:abcd"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 1, 2, 3, 4}, "0:0:0:0:0:ff:102:304"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case &c : cases) {
        char buf[64];
        // The filling makes a missing terminator show up as trailing x characters.
        memset(buf, 'x', sizeof buf);
        ZrInetNtoA(buf, c.a);
        EXPECT_STREQ(buf, c.text);
        // The longest text has 8 * 4 digits and 7 colons, 39 characters, within the 46 bytes usual
        // for an IPv6 address text.
        EXPECT_LT(strlen(buf), 46u);
    }
}

} // namespace
