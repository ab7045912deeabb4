// The control request entry: record sizes, unknown codes, and the checks
// of the forwarded codes before they reach the local manager process.
#include "tests/dmig/dmig_fixture.h"

namespace {

using dt::Dmig;
// All eight bytes differ, so a swapped, shifted or truncated id cannot compare equal by accident.
constexpr uint64_t kId = 0x1122334455667788ull;
// Holds the bytes 11 22 .. 88 in memory order; on a little-endian machine its integer value is
// therefore not kId.
const uint64_t kFsid = dt::fsid_of(kId);

// Copies the bytes unchanged, because kFsid is already in wire order; a second conversion here
// would swap it back. The record must have at least 8 bytes from `off`.
void put_fsid(std::vector<uint8_t> &r, size_t off) { memcpy(r.data() + off, &kFsid, 8); }

// Reads the big-endian form that event lists have on the channel, and gives it in host order for
// comparison.
uint64_t be64_at(const std::vector<uint8_t> &m, size_t off)
{
    ZrByteReader r(m.data(), m.size());
    r.seek(off);
    return r.be64();
}

// The size check has to come before any access to the record, which is why a null record can be
// passed throughout without a crash.
TEST_F(Dmig, RecordSizesAndCodes)
{
    // The two tables run in parallel by index: code 4 at index 2 goes with 16 bytes. The loop
    // takes its bound from `known` alone, so a new code needs its size at the same place in
    // `sizes`.
    const int32_t known[] = {2, 3, 4, 5, 7, 9, 10, 15, 16, 17, 18, 21, 22, 37, 38, 39, 40};
    const uint32_t sizes[] = {264, 8, 16, 264, 1112, 96, 32, 88, 16, 16, 32, 24, 32, 24, 1256, 1040, 40};
    for (size_t i = 0; i < sizeof known / sizeof known[0]; i++) {
        SCOPED_TRACE(known[i]);
        EXPECT_EQ(dmig_func_size(known[i]), sizes[i]);
        // A wrong size fails before the record is read: nothing at address 0.
        EXPECT_EQ(DmigFunc(known[i], nullptr, sizes[i] + 1), ZR_EFAULT);
        // One byte less fails as one byte more does: the size must match exactly and is not a
        // minimum.
        EXPECT_EQ(DmigFunc(known[i], nullptr, sizes[i] - 1), ZR_EFAULT);
    }
    // These codes fill gaps between the known ones or lie outside them. They give ZR_ENOTSUPP and
    // not ZR_EFAULT, so an unknown code can be told from a bad record.
    for (int32_t code : {0, 6, 8, 11, 12, 13, 14, 19, 20, 23, 30, 36, 41, 1034, -1}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(DmigFunc(code, nullptr, 0), ZR_ENOTSUPP);
    }
    // Code 1 is not size-checked.
    EXPECT_NE(DmigFunc(1, nullptr, 12345), ZR_EFAULT);
}

TEST_F(Dmig, RegistrationKeepsTheEventListAndTheLatestProcess)
{
    // Starts as 1 so that the 0 expected below proves that the first registration wrote the list.
    uint64_t list = 1;
    ASSERT_EQ(DmigInitFsm(kFsid, &list), ZR_OK);
    EXPECT_EQ(list, 0u);
    dmigfs_fsm *f = nullptr;
    // The lookup hands the record back locked. Its fields are read and changed under that lock,
    // and it is released before the next registration uses the same record.
    ASSERT_EQ(dmfs_find_fsm_and_lock(kFsid, &f, 1), ZR_OK);
    EXPECT_EQ(f->dmfs_fsm_process, linuxif_get_tgid());
    f->dmfs_fsm_eventlist = 0x55;
    dmfs_fsm_unlock(f);
    // Registering again finds the existing record and reports its list, 0x55, where a fresh record
    // would give 0.
    ASSERT_EQ(DmigInitFsm(kFsid, &list), ZR_OK);
    EXPECT_EQ(list, 0x55u);
    EXPECT_EQ(dmfs_find_fsm_and_lock(dt::fsid_of(kId + 1), &f, 1), ZR_ENOENT);
}

TEST_F(Dmig, ForwardedWithoutARegisteredManagerFails)
{
    // Event 44 is one that a roll accepts, so ZR_ENOENT can only come from the absent registration
    // and not from the event check.
    std::vector<uint8_t> r(DM_ROLL_EVENTFILE_SIZE, 0);
    put_fsid(r, DM_RL_FSID);
    DmPut32(r.data(), r.size(), DM_RL_EVENT, 44);
    EXPECT_EQ(DmigFunc(DMIG_ROLL_EVENTFILE, r.data(), r.size()), ZR_ENOENT);
    EXPECT_TRUE(seen().empty());
}

// Set (10) and update (40) of a file system's event list: maxevent and the
// events below it are checked; events at or above it are dropped.
TEST_F(Dmig, EventListChecks)
{
    uint64_t list;
    start_manager(kFsid, &list);
    struct Case {
        const char *what;
        uint32_t maxevent;
        uint64_t set;
        ZrError_t want;
        // What the manager should receive once events at or above maxevent are removed; 0 in the
        // refused cases, where it is not compared.
        uint64_t forwarded;     // host order
    };
    // maxevent is exclusive and runs from 1 to 40. With maxevent 6 and events 3, 6 and 30 set,
    // only events 0 to 5 can stay, so 1 << 3 is forwarded. Event 6 would be refused below the
    // limit, but here it is dropped before it matters.
    const Case cases[] = {
        {"maxevent 0", 0, 1ull << 16, ZR_EINVAL, 0},
        {"maxevent 41", 41, 1ull << 16, ZR_EINVAL, 0},
        {"mount below maxevent", 17, (1ull << 16) | (1ull << 1), ZR_EINVAL, 0},
        {"close below maxevent", 17, 1ull << 6, ZR_EINVAL, 0},
        {"mount and close at or above maxevent are dropped", 1, (1ull << 1) | (1ull << 6), ZR_OK, 0},
        {"read below, close above", 6, (1ull << 3) | (1ull << 6) | (1ull << 30), ZR_OK, 1ull << 3},
        {"every event up to 40", 40, DM_FS_EVENT_MASK, ZR_OK, DM_FS_EVENT_MASK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The reader thread takes the same mutex to record a request. The lock must end with
            // this block, since holding it across DmigFunc would leave the call waiting for a
            // reply that the reader could not send.
            std::lock_guard<std::mutex> g(dt::g_local.mu);
            dt::g_local.seen.clear();
        }
        std::vector<uint8_t> r(DM_SET_EVENTLIST_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_SE_MAXEVENT, c.maxevent);
        put_fsid(r, DM_SE_FSID);
        DmPut64(r.data(), r.size(), DM_SE_EVENTSET, c.set);
        EXPECT_EQ(DmigFunc(DMIG_SET_EVENTLIST, r.data(), r.size()), c.want);
        std::vector<uint8_t> u(DM_UPDATE_EVENTLIST_SIZE, 0);
        DmPut32(u.data(), u.size(), DM_UE_MAXEVENT, c.maxevent);
        put_fsid(u, DM_UE_FSID);
        // Event 3 is left out of the events to set but kept in those to clear, so the two fields
        // differ and an exchange of them would show. In the case with maxevent 6 the manager gets
        // 0 to set and 8 to clear.
        DmPut64(u.data(), u.size(), DM_UE_TO_SET, c.set & ~(1ull << 3));
        DmPut64(u.data(), u.size(), DM_UE_TO_CLEAR, c.set);
        EXPECT_EQ(DmigFunc(DMIG_UPDATE_EVENTLIST, u.data(), u.size()), c.want);
        std::vector<std::vector<uint8_t>> s = seen();
        // A refused request must stop before the channel, so neither the set nor the update may
        // have been recorded.
        if (c.want != ZR_OK) {
            EXPECT_TRUE(s.empty());
            continue;
        }
        // Fatal on mismatch because both entries are indexed next. The set comes first: each call
        // returns only after its reply, and the reader records a request before replying.
        ASSERT_EQ(s.size(), 2u);
        // Recorded messages begin with the channel header, so record offsets are moved by its
        // size.
        EXPECT_EQ(be64_at(s[0], ZRFSMSG_HDR_SIZE + DM_SE_EVENTSET), c.forwarded);
        EXPECT_EQ(be64_at(s[1], ZRFSMSG_HDR_SIZE + DM_UE_TO_SET), c.forwarded & ~(1ull << 3));
        EXPECT_EQ(be64_at(s[1], ZRFSMSG_HDR_SIZE + DM_UE_TO_CLEAR), c.forwarded);
        // The caller's set record comes back as forwarded (big-endian).
        EXPECT_EQ(be64_at(r, DM_SE_EVENTSET), c.forwarded);
    }
}

// Follows one list through the calls: the set leaves events 16 and 17, and the update adds 18 and
// clears 16, which leaves 17 and 18, or 0x60000.
TEST_F(Dmig, EventListKeptByTheRecord)
{
    uint64_t list;
    start_manager(kFsid, &list);
    std::vector<uint8_t> r(DM_SET_EVENTLIST_SIZE, 0);
    DmPut32(r.data(), r.size(), DM_SE_MAXEVENT, 40);
    put_fsid(r, DM_SE_FSID);
    DmPut64(r.data(), r.size(), DM_SE_EVENTSET, (1ull << 16) | (1ull << 17));
    ASSERT_EQ(DmigFunc(DMIG_SET_EVENTLIST, r.data(), r.size()), ZR_OK);
    std::vector<uint8_t> u(DM_UPDATE_EVENTLIST_SIZE, 0);
    DmPut32(u.data(), u.size(), DM_UE_MAXEVENT, 40);
    put_fsid(u, DM_UE_FSID);
    DmPut64(u.data(), u.size(), DM_UE_TO_SET, 1ull << 18);
    DmPut64(u.data(), u.size(), DM_UE_TO_CLEAR, 1ull << 16);
    ASSERT_EQ(DmigFunc(DMIG_UPDATE_EVENTLIST, u.data(), u.size()), ZR_OK);
    // Registering again serves as the way to read the kept list. It comes back as big-endian
    // bytes, hence the copy into a buffer and be64_at.
    ASSERT_EQ(DmigInitFsm(kFsid, &list), ZR_OK);
    std::vector<uint8_t> b(8);
    memcpy(b.data(), &list, 8);
    EXPECT_EQ(be64_at(b, 0), (1ull << 17) | (1ull << 18));
    // A refusal from the manager changes nothing.
    dt::g_local.answer = [](std::vector<uint8_t> &) { return ZR_EACCES; };
    // Event 3 would be new in the list, so a change made in spite of the refusal would be visible
    // in the next registration.
    DmPut64(u.data(), u.size(), DM_UE_TO_SET, 1ull << 3);
    EXPECT_EQ(DmigFunc(DMIG_UPDATE_EVENTLIST, u.data(), u.size()), ZR_EACCES);
    uint64_t again;
    ASSERT_EQ(DmigInitFsm(kFsid, &again), ZR_OK);
    // Both values are in the same big-endian form, so they are compared without conversion.
    EXPECT_EQ(again, list);
}

TEST_F(Dmig, EventFilesAndDirectory)
{
    uint64_t list;
    start_manager(kFsid, &list);
    struct Case {
        const char *what;
        int32_t code;
        int32_t event;          // roll and add-entry; the type for get-directory
        uint32_t buflen;
        ZrError_t want;
    };
    // An entry may fill its field to the last byte: 1232 passes and 1233 does not. A negative
    // event reaches the record as 0xFFFFFFFF through the cast below and must be refused too.
    const Case cases[] = {
        {"roll of a remove event", DMIG_ROLL_EVENTFILE, 8, 0, ZR_EINVAL},
        {"roll of a replicate event", DMIG_ROLL_EVENTFILE, 44, 0, ZR_OK},
        {"roll of event 64", DMIG_ROLL_EVENTFILE, 64, 0, ZR_EINVAL},
        {"roll of a negative event", DMIG_ROLL_EVENTFILE, -1, 0, ZR_EINVAL},
        {"entry for a post-create event", DMIG_ADD_EVENTENTRY, 7, 1232, ZR_OK},
        {"entry longer than its field", DMIG_ADD_EVENTENTRY, 7, 1233, ZR_EINVAL},
        {"entry for a read event", DMIG_ADD_EVENTENTRY, 16, 10, ZR_EINVAL},
        {"directory of type 2", DMIG_GET_DIR, 2, 0, ZR_EINVAL},
        {"event directory", DMIG_GET_DIR, 1, 0, ZR_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(dt::g_local.mu);
            dt::g_local.seen.clear();
        }
        // Taking the size from dmig_func_size gets each record past the size check, so a ZR_EINVAL
        // comes from the field under test.
        std::vector<uint8_t> r(static_cast<size_t>(dmig_func_size(c.code)), 0);
        if (c.code == DMIG_GET_DIR) {
            put_fsid(r, DM_GD_FSID);
            DmPut32(r.data(), r.size(), DM_GD_TYPE, static_cast<uint32_t>(c.event));
        } else {
            put_fsid(r, DM_RL_FSID);       // same offset in both records
            DmPut32(r.data(), r.size(), DM_RL_EVENT, static_cast<uint32_t>(c.event));
            if (c.code == DMIG_ADD_EVENTENTRY)
                DmPut32(r.data(), r.size(), DM_AEE_BUFLEN, c.buflen);
        }
        EXPECT_EQ(DmigFunc(c.code, r.data(), r.size()), c.want);
        // An accepted request is forwarded exactly once, a refused one not at all.
        EXPECT_EQ(seen().size(), c.want == ZR_OK ? 1u : 0u);
    }
}

TEST_F(Dmig, DirectoryFromTheManagerEndsWithinItsField)
{
    uint64_t list;
    start_manager(kFsid, &list);
    // Fills the whole field and leaves no terminator, the worst a manager can return for a string.
    dt::g_local.answer = [](std::vector<uint8_t> &rec) {
        memset(rec.data() + DM_GD_BUFFER, 'd', DM_GD_BUFLEN);
        return ZR_OK;
    };
    std::vector<uint8_t> r(DM_GET_DIR_SIZE, 0xEE);
    put_fsid(r, DM_GD_FSID);
    DmPut32(r.data(), r.size(), DM_GD_TYPE, DM_EVENT_DIR);
    ASSERT_EQ(DmigFunc(DMIG_GET_DIR, r.data(), r.size()), ZR_OK);
    // The last byte must have become the terminator, which costs one character of the directory.
    // The 0xEE fill keeps a zero from being there already.
    EXPECT_EQ(strnlen(reinterpret_cast<char *>(r.data() + DM_GD_BUFFER), DM_GD_BUFLEN), DM_GD_BUFLEN - 1u);
}

TEST_F(Dmig, EventListOfAFileSystemNotMountedHereComesBackInHostOrder)
{
    uint64_t list;
    start_manager(kFsid, &list);
    // Events 16, 32 and 33: both 32-bit halves are non-zero, so a swap or a lost half changes the
    // value.
    dt::g_local.answer = [](std::vector<uint8_t> &rec) {
        ZrByteWriter w(rec.data(), rec.size());
        w.seek(DM_GE_EVENTSET);
        w.be64(0x0000000300010000ull);
        return ZR_OK;
    };
    std::vector<uint8_t> r(DM_GET_EVENTLIST_SIZE, 0);
    put_fsid(r, DM_GE_FSID);
    ASSERT_EQ(DmigFunc(DMIG_GET_EVENTLIST, r.data(), r.size()), ZR_OK);
    EXPECT_EQ(DmGet64(r.data(), r.size(), DM_GE_EVENTSET), 0x0000000300010000ull);
}

TEST_F(Dmig, PathToHandleRefusesPathsBeyondTheirField)
{
    struct Case {
        const char *what;
        uint32_t pathlen;
        bool terminated;
        ZrError_t want;
    };
    // pathlen counts the terminator: the valid form has 7 characters and a zero, so 8. The first
    // case has a terminated text and fails on its length alone; the second has an allowed length
    // but no zero within it.
    const Case cases[] = {
        {"length above 1024", 1025, true, ZR_ENAMETOOLONG},
        {"1024 bytes without a terminator", 1024, false, ZR_ENAMETOOLONG},
        // A path the layer cannot resolve.
        {"an unknown path", 8, true, ZR_ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> r(DM_PATH_HANDLE_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_PH_PATHLEN, c.pathlen);
        memset(r.data() + DM_PH_PATH, 'p', c.terminated ? 7 : DM_PATH_MAX);
        EXPECT_EQ(DmigFunc(DMIG_PATH_HANDLE, r.data(), r.size()), c.want);
    }
    // Armed after the loop so that the failing copy belongs to this call; a record that cannot be
    // read ends the request with ZR_EFAULT.
    linuxif_test_fault_arm(LINUXIF_FAULT_COPY_FROM_USER, 0, 1);
    std::vector<uint8_t> r(DM_PATH_HANDLE_SIZE, 0);
    EXPECT_EQ(DmigFunc(DMIG_PATH_HANDLE, r.data(), r.size()), ZR_EFAULT);
}

} // namespace
