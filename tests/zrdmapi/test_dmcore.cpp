// Control device, service start, sessions, event lists and event files.
#include "tests/zrdmapi/dm_standin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr dm_fsid_t kFsid = 0x1122334455667788ULL;

// SetUp adds the mount before each test body, so handles carrying kFsid resolve to a known file
// system.
struct DmCore : ::testing::Test {
    DmStandin k;
    void SetUp() override { k.add_mount("/mnt/qvfs1", kFsid); }
};

// With n refusals the device is opened n + 1 times, up to 3. Two refusals succeed on the third
// descriptor, while three use up the attempts and return EBADF.
TEST_F(DmCore, EbadfIsRetriedOnAFreshDescriptorAtMostThreeTimes)
{
    struct Case {
        int ebadf;
        int rc;
        int opens;
    } cases[] = {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, -1, 3}};
    for (const Case &c : cases) {
        // Drops the kept descriptor, so the first request in each case has to open the device and
        // the count starts from a known state.
        zrdmapi_reset_for_tests();
        k.device_opens = 0;
        k.ebadf_next = c.ebadf;
        dm_sessid_t sid = 0;
        errno = 0;
        EXPECT_EQ(c.rc, dm_create_session(0, "qvhost1 mover", &sid)) << c.ebadf;
        if (c.rc < 0) {
            EXPECT_EQ(EBADF, errno);
        }
        EXPECT_EQ(c.opens, k.device_opens) << c.ebadf;
    }
}

// Three calls share one open until the release. After it, the create and the destroy each open the
// device, which makes 1 + 2 = 3, and close it again.
TEST_F(DmCore, KeptDescriptorIsOpenedOnceAndReleaseMakesEachRequestOpenItsOwn)
{
    char *version = nullptr;
    ASSERT_EQ(0, dm_init_service(&version));
    EXPECT_STREQ("ZRFS DMAPI (XDSM) API, Release 1.0.", version);
    dm_sessid_t sid;
    ASSERT_EQ(0, dm_create_session(0, "a", &sid));
    ASSERT_EQ(0, dm_create_session(0, "b", &sid));
    EXPECT_EQ(1, k.device_opens);
    dm_release_dmfd();
    EXPECT_TRUE(k.open_fds().empty());
    ASSERT_EQ(0, dm_create_session(0, "c", &sid));
    ASSERT_EQ(0, dm_destroy_session(sid));
    EXPECT_EQ(3, k.device_opens);
    EXPECT_TRUE(k.open_fds().empty()) << "no descriptor is kept after release";
}

// ENOENT and EACCES are reported as ENOSYS, while EPERM is passed on unchanged. The reset before
// each case makes the opening step run again.
TEST_F(DmCore, InitServiceStartsOnceAndReportsAMissingDevice)
{
    struct Case {
        int open_errno;
        int want;
    } cases[] = {{ENOENT, ENOSYS}, {EPERM, EPERM}, {EACCES, ENOSYS}};
    for (const Case &c : cases) {
        zrdmapi_reset_for_tests();
        k.device_open_errno = c.open_errno;
        char *version = nullptr;
        EXPECT_EQ(-1, dm_init_service(&version));
        EXPECT_EQ(c.want, errno);
        k.device_open_errno = 0;
        // The opening step is never repeated: a later call succeeds at once.
        EXPECT_EQ(0, dm_init_service(&version));
        EXPECT_NE(nullptr, version);
        // No start request is logged, although the second call succeeds after the device has
        // become available.
        EXPECT_EQ(0, k.count(DMIG_INIT_SERVICE));
    }
}

// The limit is 256 bytes with the terminator, so 255 characters fit and 256 fail with E2BIG. A
// null or empty text is stored as a default name.
TEST_F(DmCore, SessionTexts)
{
    std::string longest(255, 'x');
    std::string too_long(256, 'x');
    struct Case {
        const char *info;
        int rc;
        const char *stored;
    } cases[] = {
        {nullptr, 0, "noname session"},
        {"", 0, "noname session"},
        {"qvhost1 policy", 0, "qvhost1 policy"},
        {longest.c_str(), 0, longest.c_str()},
        {too_long.c_str(), -1, nullptr},
    };
    for (const Case &c : cases) {
        // Compared after a refused text to show that the length check comes before any request.
        size_t before = k.calls.size();
        dm_sessid_t sid = 0;
        ASSERT_EQ(c.rc, dm_create_session(0, c.info, &sid));
        if (c.rc < 0) {
            EXPECT_EQ(E2BIG, errno);
            EXPECT_EQ(before, k.calls.size()) << "nothing sent";
            continue;
        }
        char buf[256];
        size_t rlen = 0;
        ASSERT_EQ(0, dm_query_session(sid, sizeof buf, buf, &rlen));
        EXPECT_STREQ(c.stored, buf);
        // The reported length includes the terminator: "qvhost1 policy" has 14 characters and
        // gives 15.
        EXPECT_EQ(strlen(c.stored) + 1, rlen);
    }
}

// "qvhost1" needs 7 characters plus a terminator. A 7-byte buffer therefore fails and reports 8,
// and the retry with 8 succeeds.
TEST_F(DmCore, QuerySessionBufferOneShortReportsTheNeededLength)
{
    dm_sessid_t sid;
    ASSERT_EQ(0, dm_create_session(0, "qvhost1", &sid));
    char buf[8];
    size_t rlen = 0;
    EXPECT_EQ(-1, dm_query_session(sid, 7, buf, &rlen));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(8u, rlen);
    EXPECT_EQ(0, dm_query_session(sid, 8, buf, &rlen));
}

// The hook fills the text field with no terminator, which must give EIO rather than a read past
// the field. It answers before the session table is consulted, so id 7 needs no session.
TEST_F(DmCore, UnterminatedSessionTextFromTheKernelIsRefused)
{
    k.answer = [](int code, uint8_t *rec, size_t size) {
        if (code != DMIG_QUERY_SESS)
            return -1;
        memset(rec + DM_QS_INFO, 'z', DM_SESS_INFO_LEN);
        return 0;
    };
    char buf[512];
    size_t rlen = 0;
    EXPECT_EQ(-1, dm_query_session(7, sizeof buf, buf, &rlen));
    EXPECT_EQ(EIO, errno);
}

// Each bad case goes through both set and update and must log no request. The maxevent cases pair
// a bad count with a bad handle, so EINVAL proves the count is checked first.
TEST_F(DmCore, EventListChecksComeInOrder)
{
    auto fh = DmFileHandle(kFsid, 77, 3);
    uint8_t badh[24] = {};  // file-system id 0
    // The global handle is the pointer value 1 with length 1; it is a marker and must not be
    // dereferenced.
    void *global = reinterpret_cast<void *>(1);
    dm_eventset_t set = 1ULL << DM_EVENT_READ;
    struct Case {
        const char *what;
        const void *h;
        size_t hlen;
        u_int maxevent;
        int err;
    } cases[] = {
        {"maxevent 0 before the handle", badh, sizeof badh, 0, EINVAL},
        {"maxevent 41 before the handle", badh, sizeof badh, 41, EINVAL},
        {"invalid handle", badh, sizeof badh, 40, EBADF},
        {"global handle names no file system", global, 1, 40, EBADF},
    };
    for (const Case &c : cases) {
        size_t before = k.calls.size();
        EXPECT_EQ(-1, dm_set_eventlist(1, c.h, c.hlen, 0, &set, c.maxevent)) << c.what;
        EXPECT_EQ(c.err, errno) << c.what;
        EXPECT_EQ(-1, dm_update_eventlist(1, c.h, c.hlen, 0, &set, &set, c.maxevent)) << c.what;
        EXPECT_EQ(c.err, errno) << c.what;
        EXPECT_EQ(before, k.calls.size()) << c.what;
    }
    u_int n = 0;
    // A zero element count wins over the bad handle here too, giving EINVAL.
    EXPECT_EQ(-1, dm_get_eventlist(1, badh, sizeof badh, 0, 0, &set, &n));
    EXPECT_EQ(EINVAL, errno);

    // A file handle goes per file, a file-system handle to the device.
    EXPECT_EQ(0, dm_set_eventlist(1, fh.data(), fh.size(), 0, &set, 40));
    EXPECT_EQ(1, k.count(DMF_SET_EVENTLIST));
    EXPECT_EQ(0, k.count(DMIG_SET_EVENTLIST));
    EXPECT_TRUE(k.open_fds().size() <= 1) << "the file is closed again";
    // The first 8 bytes of the same handle are its file-system id, so length 8 sends the request
    // to the device instead of the file.
    EXPECT_EQ(0, dm_get_eventlist(1, fh.data(), 8, 0, 40, &set, &n));
    EXPECT_EQ(1, k.count(DMIG_GET_EVENTLIST));
    EXPECT_EQ(0, dm_get_eventlist(1, fh.data(), fh.size(), 0, 40, &set, &n));
    EXPECT_EQ(1, k.count(DMF_GET_EVENTLIST));
}

// The hook fills in the count and the set and then fails. Room for 4 events was offered and 40 are
// needed, so the caller must receive the 40 despite the E2BIG.
TEST_F(DmCore, GetEventListReturnsTheKernelsSetAndCountOnTheControlPathAlsoAfterFailure)
{
    k.answer = [](int code, uint8_t *rec, size_t size) {
        if (code != DMIG_GET_EVENTLIST)
            return -1;
        DmPut32(rec, size, DM_GE_NELEM, 40);
        DmPut64(rec, size, DM_GE_EVENTSET, 0x30000);
        return E2BIG;
    };
    dm_eventset_t set = 0;
    u_int n = 0;
    EXPECT_EQ(-1, dm_get_eventlist(1, &kFsid, 8, 0, 4, &set, &n));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(40u, n);
    EXPECT_EQ(0x30000u, set);
}

// Adding accepts the blocklet event with up to 1232 bytes but refuses the read event. Rolling
// accepts the replicate and postcreate events and refuses 8, 46 and -1. Refusals must leave the
// request log unchanged.
TEST_F(DmCore, EventFileEvents)
{
    // One byte larger than the longest accepted entry, so the 1233-byte case still points at valid
    // memory.
    uint8_t entry[1233] = {};
    struct Case {
        bool roll;
        dm_eventtype_t ev;
        size_t len;
        int rc;
    } cases[] = {
        {false, DM_EVENT_READ, 64, -1},   {false, DM_EVENT_BLOCKLET, 64, 0}, {false, DM_EVENT_BLOCKLET, 1232, 0},
        {false, DM_EVENT_BLOCKLET, 1233, -1}, {true, 8, 0, -1},             {true, DM_EVENT_REPLICATE, 0, 0},
        {true, 46, 0, -1},                {true, -1, 0, -1},                {true, DM_EVENT_POSTCREATE, 0, 0},
    };
    for (const Case &c : cases) {
        size_t before = k.calls.size();
        int rc = c.roll ? dm_roll_eventfile(1, kFsid, c.ev) : dm_add_evententry(1, kFsid, c.ev, c.len, entry);
        EXPECT_EQ(c.rc, rc) << c.ev << "/" << c.len;
        if (rc < 0) {
            EXPECT_EQ(EINVAL, errno);
            EXPECT_EQ(before, k.calls.size());
        } else {
            // The last logged code tells which of the two requests was sent.
            EXPECT_EQ(c.roll ? DMIG_ROLL_EVENTFILE : DMIG_ADD_EVENTENTRY, k.calls.back());
        }
    }
}

// An unknown kind and a null buffer both give EINVAL.
TEST_F(DmCore, GetDirKindAndLength)
{
    char buf[1024];
    EXPECT_EQ(-1, dm_get_dir(kFsid, 2, buf));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, dm_get_dir(kFsid, DM_EVENT_DIR, nullptr));
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(0, dm_get_dir(kFsid, DM_EVENT_DIR, buf));
    EXPECT_STREQ("/var/qvfs1/events", buf);
    // 1024 characters leave no room for a terminator in the 1024-byte buffer, so the result is cut
    // to 1023.
    k.event_dir = std::string(1024, 'd');
    ASSERT_EQ(0, dm_get_dir(kFsid, DM_EVENT_DIR, buf));
    EXPECT_EQ(1023u, strlen(buf));
}

// The hook copies the record and declines, so the built-in reply succeeds and the sent bytes can
// be inspected.
TEST_F(DmCore, SetDispCopiesTheHandleUnlessGlobal)
{
    std::vector<uint8_t> seen;
    k.answer = [&](int code, uint8_t *rec, size_t size) {
        if (code == DMIG_SET_DISP)
            seen.assign(rec, rec + size);
        return -1;
    };
    dm_eventset_t set = 0x10;
    ASSERT_EQ(0, dm_set_disp(5, reinterpret_cast<void *>(1), 1, 0, &set, 40));
    EXPECT_EQ(1u, DmGet32(seen.data(), seen.size(), DM_SD_HANDLE_LEN));
    // For the global handle the length 1 is sent but the handle field stays zero, since the
    // pointer value 1 has no bytes to copy.
    EXPECT_EQ(0u, DmGet64(seen.data(), seen.size(), DM_SD_HANDLE));
    ASSERT_EQ(0, dm_set_disp(5, &kFsid, 8, 0, &set, 40));
    EXPECT_EQ(0, memcmp(&kFsid, seen.data() + DM_SD_HANDLE, 8));
    EXPECT_EQ(0x10u, DmGet64(seen.data(), seen.size(), DM_SD_EVENTSET));
    // A file-system id of zero is not a valid handle, so the call must fail with EBADF.
    uint8_t bad[8] = {};
    EXPECT_EQ(-1, dm_set_disp(5, bad, 8, 0, &set, 40));
    EXPECT_EQ(EBADF, errno);
}

} // namespace
