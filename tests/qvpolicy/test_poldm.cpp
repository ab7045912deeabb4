// The policy library's data-management helpers against the in-process
// stand-in of the kernel client's data-management requests: the session,
// path decoding, event attribute rules, event files, orders and patterns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <string>
#include <functional>
#include <map>
#include <vector>
#include "extapi/zrapi_int.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "tests/qvpolicy/bfst_bytes.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/qvpolicy/pol_fixture.h"
#include "tests/zrdmapi/dm_standin.h"

namespace {

// File system id that file() registers paths under. Handles built with DmFileHandle(FS, ino, 1)
// reach the same files, because file() also registers generation 1.
constexpr dm_fsid_t FS = 0x1122334455667788ULL;

struct Dm : testing::Test {
    DmStandin k;
    LogCapture log;
    void SetUp() override
    {
        zrdmapi_reset_for_tests();
        k.add_mount("/mnt/qvfs1", FS);
        util_init();
    }
    // The reset runs before and after a test, so what the client library keeps between calls, such
    // as its control descriptor, does not carry over in either direction.
    void TearDown() override { zrdmapi_reset_for_tests(); }
    // An empty attr registers the file with no attribute at all, which is a different case from an
    // attribute holding key 0 and flags 0. CrackPathKinds needs both forms: "plain" and "zero".
    void file(const std::string &path, dm_ino_t ino, const std::vector<uint8_t> &attr = {})
    {
        k.add_path(path, FS, ino, 1);
        if (!attr.empty())
            k.dmattrs[{ino, "BFST"}] = attr;
    }
    // Returns a copy. The lookup uses operator[], so asking for an attribute that was never stored
    // yields an empty vector and also leaves an empty entry in k.dmattrs.
    std::vector<uint8_t> attr_of(dm_ino_t ino) { return k.dmattrs[{ino, "BFST"}]; }
};

TEST_F(Dm, CrackPathKinds)
{
    file("/mnt/qvfs1", 2);
    file("/mnt/qvfs1/plain", 10);
    // An attribute is present here but has key 0 and no flags, and it must be classed the same as
    // having none.
    file("/mnt/qvfs1/zero", 11, bfst(0, 0));
    // No root flag is set: the file counts as a policy root because its key, 12, equals its own
    // inode number. The next file shows the other way, where the flag makes a root although key 99
    // differs from inode 13.
    file("/mnt/qvfs1/root", 12, bfst(12, 0));
    file("/mnt/qvfs1/flagroot", 13, bfst(99, BLK_POLICY_ROOT));
    // Both root flags are set, and the expected type is the private root, so the private flag has
    // to be looked at first.
    file("/mnt/qvfs1/private", 14, bfst(99, BLK_PRIVATE_ROOT | BLK_POLICY_ROOT));
    file("/mnt/qvfs1/under", 15, bfst(99, 0));
    struct Case {
        const char *path;
        // The file system id handed in. Zero asks the call to fill in the one it finds; another
        // value is compared with it, so 0x42 turns the "under" file into QVPATH_OTHER_FS while its
        // key 99 is still delivered.
        dm_fsid_t asked;
        int rc, type;
        uint64_t key;
    } cases[] = {
        {"/mnt/qvfs1", 0, 0, QVPATH_FS_ROOT, 0},
        {"/mnt/qvfs1/plain", 0, 0, QVPATH_NO_POLICY, 0},
        {"/mnt/qvfs1/zero", 0, 0, QVPATH_NO_POLICY, 0},
        {"/mnt/qvfs1/root", 0, 0, QVPATH_POLICY_ROOT, 12},
        {"/mnt/qvfs1/flagroot", 0, 0, QVPATH_POLICY_ROOT, 99},
        {"/mnt/qvfs1/private", 0, 0, QVPATH_PRIVATE_ROOT, 99},
        {"/mnt/qvfs1/under", 0, 0, QVPATH_UNDER_POLICY, 99},
        {"/mnt/qvfs1/under", 0x42, 0, QVPATH_OTHER_FS, 99},
        {"/mnt/qvfs1/under", FS, 0, QVPATH_UNDER_POLICY, 99},
        {"/mnt/qvfs1/missing", 0, -1, QVPATH_UNRESOLVED, 0},
    };
    // A throwaway call makes the library open the descriptor it keeps. Counting before it would
    // make that one descriptor look like a leak at the end of the loop.
    uint64_t warm = 0;
    crack_path((char *)"/mnt/qvfs1", nullptr, nullptr, nullptr, &warm, nullptr, nullptr, nullptr);
    auto fds_before = k.open_fds();  // the kept control descriptor
    for (const Case &c : cases) {
        dm_fsid_t fsid = c.asked;
        // The outputs start at values that no case expects, so a call that forgot to write the key
        // or the generation would fail the comparison. Key 77, for instance, must become 0 for the
        // mount point.
        uint64_t key = 77, ino = 0;
        uint32_t gen = 0;
        int type = -1;
        EXPECT_EQ(c.rc, crack_path((char *)c.path, nullptr, nullptr, &fsid, &key, &ino, &gen, &type)) << c.path;
        // The type is checked on failure too: a missing path returns -1 but still reports
        // QVPATH_UNRESOLVED. The remaining outputs are compared only after success.
        EXPECT_EQ(c.type, type) << c.path;
        if (c.rc == 0) {
            EXPECT_EQ(c.key, key) << c.path;
            EXPECT_EQ(c.asked != 0 ? c.asked : FS, fsid) << "a given fsid stays: " << c.path;
            EXPECT_EQ(1u, gen);
        }
    }
    EXPECT_EQ(fds_before, k.open_fds()) << "every descriptor closed";
}

TEST_F(Dm, CrackPathHandles)
{
    file("/mnt/qvfs1/under", 15, bfst(99, 0));
    void *h = nullptr;
    size_t hlen = 0;
    size_t before = k.calls.size();
    // Asking for a handle without giving a place for its length is an error, and h must not have
    // been touched by a request when it is refused.
    EXPECT_EQ(-1, crack_path((char *)"/mnt/qvfs1/under", &h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(before, k.calls.size()) << "refused before any request";

    // A null *fhandlep gets the handle made here.
    uint64_t ino = 0;
    ASSERT_EQ(0, crack_path((char *)"/mnt/qvfs1/under", &h, &hlen, nullptr, nullptr, &ino, nullptr, nullptr));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(24u, hlen);
    EXPECT_EQ(15u, ino);
    // The caller's handle is used (and kept) even without a path.
    void *mine = h;
    int type = 0;
    uint64_t key = 0;
    // With a null path the handle is the only input, so key 99 and the type come from the file it
    // names. The length passed in is the one returned by the previous call.
    ASSERT_EQ(0, crack_path(nullptr, &mine, &hlen, nullptr, &key, nullptr, nullptr, &type));
    EXPECT_EQ(h, mine);
    EXPECT_EQ(99u, key);
    EXPECT_EQ(QVPATH_UNDER_POLICY, type);
    // Freed once only: mine and h are the same pointer, as checked above, and the call that
    // received the handle did not take it over.
    dm_handle_free(h, hlen);
}

// Scripted answers for the session calls: sessions listed, dispositions,
// tokens and pending events.
struct Session : Dm {
    // Ids returned by the listing request, in this order. The names belonging to them live in
    // k.sessions, so a take-over test has to fill both.
    std::vector<dm_sessid_t> listed;
    std::vector<uint8_t> disp;
    size_t disp_need = 0;  // answer E2BIG while the buffer is smaller
    std::vector<dm_token_t> tokens;
    std::vector<dm_token_t> pending;
    std::vector<std::pair<dm_token_t, int>> responses;
    std::vector<std::vector<uint8_t>> disp_cleared;

    void SetUp() override
    {
        Dm::SetUp();
        k.answer = [this](int code, uint8_t *rec, size_t size) -> int {
            switch (code) {
            case DMIG_GETALL_SESS: {
                if (listed.empty())
                    return -1;
                // The same field carries the caller's room in and the real count out, so it has to
                // be read before it is overwritten. The count goes back even with E2BIG, which
                // lets the caller size its next buffer.
                uint64_t room = DmGet64(rec, size, DM_GAS_NELEM);
                DmPut64(rec, size, DM_GAS_NELEM, listed.size());
                if (room < listed.size())
                    return E2BIG;
                // The record holds the user buffer's address as a 64-bit number. Session ids are
                // written there as 32-bit values, and only after the room check has passed.
                auto *out = (uint32_t *)(uintptr_t)DmGet64(rec, size, DM_GAS_UBUF);
                for (size_t i = 0; i < listed.size(); i++)
                    out[i] = listed[i];
                return 0;
            }
            case DMIG_GETALL_DISP: {
                uint32_t room = DmGet32(rec, size, DM_GAD_BUFLEN);
                DmPut32(rec, size, DM_GAD_BUFLEN, (uint32_t)disp.size());
                // disp_need can demand more than the data takes, while the length reported above
                // stays at disp.size(). With two records the answer says 192 bytes and still
                // refuses a 1536-byte buffer, so the caller cannot rely on the reported length
                // alone to grow.
                if (room < disp_need || room < disp.size())
                    return E2BIG;
                // An empty vector may have a null data pointer, and memcpy with a null pointer is
                // undefined even for zero bytes.
                if (!disp.empty())
                    memcpy((void *)(uintptr_t)DmGet64(rec, size, DM_GAD_UBUF), disp.data(), disp.size());
                return 0;
            }
            case DMIG_SET_DISP: {
                uint32_t hl = DmGet32(rec, size, DM_SD_HANDLE_LEN);
                // The handle travels inside the record, so it is copied out now; the record
                // belongs to the caller and does not outlast the request.
                disp_cleared.emplace_back(rec + DM_SD_HANDLE, rec + DM_SD_HANDLE + hl);
                // Clearing a disposition means setting an empty event set. Checked here, the rule
                // applies to every such request a test in this fixture causes, without each test
                // repeating it.
                EXPECT_EQ(0u, DmGet64(rec, size, DM_SD_EVENTSET));
                return 0;
            }
            case DMIG_GETALL_TOK: {
                uint32_t room = DmGet32(rec, size, DM_GAT_NELEM);
                DmPut32(rec, size, DM_GAT_NELEM, (uint32_t)tokens.size());
                if (room < tokens.size())
                    return E2BIG;
                auto *out = (int32_t *)(uintptr_t)DmGet64(rec, size, DM_GAT_UBUF);
                for (size_t i = 0; i < tokens.size(); i++)
                    out[i] = tokens[i];
                return 0;
            }
            // Hands out one event per request and answers EAGAIN once the queue is empty, which is
            // what ends the caller's draining loop.
            case DMIG_GET_EVENTS: {
                if (pending.empty())
                    return EAGAIN;
                auto *out = (uint8_t *)(uintptr_t)DmGet64(rec, size, DM_GEV_BUFP);
                // A message is 24 bytes, zero except for the token at offset 8. It is removed from
                // the queue only after being written, since front() is read for the token first.
                memset(out, 0, 24);
                DmPut32(out, 24, 8, (uint32_t)pending.front());
                pending.erase(pending.begin());
                DmPut64(rec, size, DM_GEV_BUFLEN, 24);
                return 0;
            }
            case DMIG_RESPOND_EVENT:
                // The token is stored as an unsigned 32-bit field and cast back to the signed
                // token type, so it compares directly with the values the tests queue.
                responses.emplace_back((dm_token_t)DmGet32(rec, size, DM_RE_TOKEN),
                                       (int)DmGet16(rec, size, DM_RE_RETERRNO));
                return 0;
            default:
                return -1;
            }
        };
    }
    // Appends one 96-byte disposition record: the link to the next record at offset 0 (0 ends the
    // chain), the handle's offset 24 at offset 8, its length 8 at offset 12, and eight bytes of
    // fs_byte as the handle. Tests damage single fields afterwards with DmPut32.
    void add_disp(uint8_t fs_byte, bool last)
    {
        // The start is kept as an index because resize may move the storage. The new bytes come
        // zeroed, so fields not set below are 0.
        size_t at = disp.size();
        disp.resize(at + 96);
        DmPut32(disp.data() + at, 96, 0, last ? 0 : 96);
        DmPut32(disp.data() + at, 96, 8, 24);
        DmPut32(disp.data() + at, 96, 12, 8);
        memset(disp.data() + at + 24, fs_byte, 8);
    }
};

TEST_F(Session, TakeOverUsesTheFirstOfDuplicateSessions)
{
    k.sessions[101] = "qvpold";
    k.sessions[102] = "other";
    k.sessions[103] = "qvpold";
    // Listing order decides which session wins: 101 comes before 103, so 101 is taken over and 103
    // is only logged. The session named "other" shows that names are compared.
    listed = {101, 102, 103};
    ASSERT_EQ(0, init_dmig_api((char *)"qvpold", 1));
    EXPECT_EQ(101u, sid);
    std::string text = log.take();
    EXPECT_NE(std::string::npos, text.find("Found session qvpold [101]"));
    EXPECT_NE(std::string::npos, text.find("Found duplicate qvpold session: 103 - it will be ignored."));
    EXPECT_EQ(3u, k.sessions.size()) << "the duplicate is left alone";
    EXPECT_EQ(0, k.count(DMIG_CREATE_SESS));

    // None of that name: a new one.
    ASSERT_EQ(0, init_dmig_api((char *)"fresh", 1));
    EXPECT_EQ(1, k.count(DMIG_CREATE_SESS));
    EXPECT_EQ("fresh", k.sessions[sid]);
    teardown_dmig_api(0);
    // Tearing down with 0 destroys the session as well. count() is used because indexing the map
    // would create the very entry whose absence is being checked.
    EXPECT_EQ(0u, k.sessions.count(sid));

    // A null name is an error only when a session is to be taken over or created. With 0 as the
    // second argument the call succeeds and sends no request at all.
    EXPECT_EQ(-1, init_dmig_api(nullptr, 1));
    size_t before = k.calls.size();
    EXPECT_EQ(0, init_dmig_api(nullptr, 0)) << "without take-over only the kept descriptor goes";
    EXPECT_EQ(before, k.calls.size());
}

TEST_F(Session, CleanupClearsDispositionsAndAnswersEvents)
{
    add_disp(0xA1, false);
    add_disp(0xA2, true);
    disp_need = 4000;  // the first 1536-byte ask is too small
    tokens = {5, 6};
    // Tokens -2 and 0 get no response, but they must not stop the draining either: 9 and 11 come
    // after them and are still answered.
    pending = {-2, 9, 0, 11};
    cleanup_session(300);
    ASSERT_EQ(2u, disp_cleared.size());
    EXPECT_EQ(std::vector<uint8_t>(8, 0xA1), disp_cleared[0]);
    EXPECT_EQ(std::vector<uint8_t>(8, 0xA2), disp_cleared[1]);
    // The two handles can only have been delivered to a buffer of at least 4000 bytes, so the
    // refused first ask has to be followed by a larger one.
    EXPECT_GE(k.count(DMIG_GETALL_DISP), 2);
    // Fixes order and codes together: tokens already outstanding on the session are answered
    // first, with EINTR, then the events still pending, with EAGAIN.
    std::vector<std::pair<dm_token_t, int>> want = {{5, EINTR}, {6, EINTR}, {9, EAGAIN}, {11, EAGAIN}};
    EXPECT_EQ(want, responses);
}

TEST_F(Session, DispositionWalkStaysInsideTheAnswer)
{
    add_disp(0xB1, false);
    // The answer is 96 bytes long, so following a link of 4096 would read far outside it. The
    // record itself is intact and is still cleared before the walk ends.
    DmPut32(disp.data(), 96, 0, 4096);  // a link past the returned length
    cleanup_session(300);
    EXPECT_EQ(1u, disp_cleared.size());
    disp.clear();
    add_disp(0xB2, false);
    // Handle offset 24 plus length 200 gives 224, beyond the 96 bytes returned, so no request may
    // be built from this record. Its link of 96 points exactly at the end of the answer and has to
    // end the walk as well.
    DmPut32(disp.data(), 96, 12, 200);  // a handle length past the answer
    disp_cleared.clear();
    cleanup_session(300);
    EXPECT_TRUE(disp_cleared.empty());

    // An answer that keeps asking for no more room ends the growing, and the
    // tokens are still answered.
    disp_need = size_t(1) << 30;
    tokens = {8};
    int asks = k.count(DMIG_GETALL_DISP);
    cleanup_session(300);
    // Both asks are refused while the reported length stays at 96 bytes. Exactly two shows that
    // the growing ends when the answer brings no higher demand, instead of allocating up to the
    // gigabyte set in disp_need.
    EXPECT_EQ(2, k.count(DMIG_GETALL_DISP) - asks);
    EXPECT_TRUE(disp_cleared.empty());
    ASSERT_EQ(1u, responses.size());
    EXPECT_EQ(8, responses[0].first);
}

// ---- Event attribute ----

TEST(EventAttr, CodecIsBigEndianAtFixedOffsets)
{
    // Distinct values per byte make a swapped byte order or a shifted field visible. Flags 0x0401,
    // for example, must come out as 04 01 at offsets 12 and 13.
    event_attr_t a{0x0102030405060708ULL, 0x11121314, 0x0401, 0x2122, 0x31323334, 0x41424344, {0x51525354, 0x61626364}};
    uint8_t raw[EVENT_ATTR_SIZE];
    event_attr_encode(&a, raw);
    const uint8_t want[EVENT_ATTR_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x04, 0x01, 0x21, 0x22,
                                           0x31, 0x32, 0x33, 0x34, 0x41, 0x42, 0x43, 0x44, 0x51, 0x52, 0x53, 0x54,
                                           0x61, 0x62, 0x63, 0x64};
    EXPECT_EQ(0, memcmp(want, raw, sizeof raw));
    event_attr_t b{};
    ASSERT_EQ(0, event_attr_decode(raw, sizeof raw, &b));
    // Compares the structures as raw memory, here and in the update tests. That holds only while
    // event_attr_t has no padding, so a new field that introduces some would make these
    // comparisons unreliable.
    EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
    // One byte less than the 32 of a full attribute is refused.
    EXPECT_EQ(-1, event_attr_decode(raw, 31, &b));
}

// Each case starts from an attribute in the caller's memory, applies one update and checks three
// things: whether a write was sent, what the caller's copy holds afterwards, and what was stored.
// Sequence numbers follow the wrap rule of cmp_seqno, so 5 replaces 0xFFFFFFF0, being 21 steps
// later, but does not replace 7.
TEST_F(Dm, AttributeUpdateRules)
{
    struct Case {
        const char *what;
        // The braces hold key, creator, flags, replication status, attribute sequence number,
        // sequence number and time, in that order. The creator is set only while it is 0, so 77
        // replaces 0 but not 5.
        event_attr_t stored;
        bool with_time;
        tmspec_t t;
        uint32_t create_id;
        // mask names bits to clear and flags names bits to set. Stored 0x0041 with mask 0x0040 and
        // flags 0x0002 gives 0x0003. Only the result has to be consistent, which is why clearing
        // 0x0001 and setting 0x0400 in one call is accepted.
        uint16_t flags, mask;
        uint32_t seqno, uflags;
        bool writes;
        event_attr_t want;
    } cases[] = {
        {"same flags, nothing else: no write", {9, 0, 0x0001, 3, 0, 0, {10, 0}}, false, {}, 0, 0x0001, 0, 0, 0, false,
         {9, 0, 0x0001, 3, 0, 0, {10, 0}}},
        {"sequence wrap accepted", {9, 0, 0, 0, 0, 0xFFFFFFF0, {10, 0}}, true, {20, 1}, 0, 0, 0, 5, EA_SEQNO_MODE, true,
         {9, 0, 0, 0, 0, 5, {20, 1}}},
        {"older sequence refused", {9, 0, 0, 0, 0, 7, {10, 0}}, true, {20, 1}, 0, 0, 0, 5, EA_SEQNO_MODE, false,
         {9, 0, 0, 0, 0, 7, {10, 0}}},
        {"equal sequence accepted", {9, 0, 0, 0, 0, 5, {10, 0}}, true, {20, 1}, 0, 0, 0, 5, EA_SEQNO_MODE, true,
         {9, 0, 0, 0, 0, 5, {20, 1}}},
        {"tagged file keeps a later ingest time", {9, 0, 0x0001, 4, 0, 0, {30, 0}}, true, {20, 0}, 0, 0, 0, 0, 0,
         false, {9, 0, 0x0001, 4, 0, 0, {30, 0}}},
        {"tagged file takes a later event, replication status cleared", {9, 0, 0x0001, 4, 0, 0, {30, 0}}, true,
         {30, 5}, 0, 0, 0, 0, 0, true, {9, 0, 0x0001, 0, 0, 0, {30, 5}}},
        {"keep replication status", {9, 0, 0, 4, 0, 0, {30, 0}}, true, {40, 0}, 0, 0, 0, 0, EA_KEEP_REP_STATUS, true,
         {9, 0, 0, 4, 0, 0, {40, 0}}},
        {"creator set once", {9, 0, 0, 0, 0, 0, {}}, false, {}, 77, 0, 0, 0, 0, true, {9, 77, 0, 0, 0, 0, {}}},
        {"creator kept", {9, 5, 0, 0, 0, 0, {}}, false, {}, 77, 0, 0, 0, 0, false, {9, 5, 0, 0, 0, 0, {}}},
        {"attribute sequence bumped", {9, 0, 0, 2, 0xFFFFFFFF, 0, {}}, false, {}, 0, 0, 0, 0, EA_BUMP_ATTR_SEQNO, true,
         {9, 0, 0, 0, 0, 0, {}}},
        {"flags set and cleared", {9, 0, 0x0041, 0, 0, 0, {}}, false, {}, 0, 0x0002, 0x0040, 0, 0, true,
         {9, 0, 0x0003, 0, 0, 0, {}}},
        {"switch tags to object ids in one call", {9, 0, 0x0001, 0, 0, 0, {}}, false, {}, 0, 0x0400, 0x0001, 0, 0,
         true, {9, 0, 0x0400, 0, 0, 0, {}}},
    };
    file("/mnt/qvfs1/f", 20);
    int fd = open_by_handle(nullptr, DmFileHandle(FS, 20, 1).data(), 24, O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const Case &c : cases) {
        // The stored attribute is removed so that a read below can only see this case's own write.
        // The starting state reaches the function through the structure a, not through the file.
        k.dmattrs.erase({20, "BFST"});
        event_attr_t a = c.stored;
        tmspec_t t = c.t;
        int before = k.count(DMF_SET_DMATTR);
        // The return value is 0 even when an older sequence number or an earlier time leaves the
        // attribute alone. A caller sees that nothing was taken over only by looking at its
        // structure.
        EXPECT_EQ(0, update_event_attr_fd(fd, c.with_time ? &t : nullptr, c.create_id, &a, c.flags, c.mask, c.seqno,
                                          c.uflags))
            << c.what;
        EXPECT_EQ(c.writes ? 1 : 0, k.count(DMF_SET_DMATTR) - before) << c.what;
        EXPECT_EQ(0, memcmp(&c.want, &a, sizeof a)) << c.what;
        // Without a write there is nothing to read back, because the attribute was erased at the
        // start of the round.
        if (c.writes) {
            event_attr_t back{};
            ASSERT_EQ(0, read_event_attr_fd(fd, &back)) << c.what;
            EXPECT_EQ(0, memcmp(&c.want, &back, sizeof back)) << c.what;
        }
    }
    ZrIoctlClose(fd);
}

TEST_F(Dm, BothTagsAndObjectIds)
{
    // 0x0401 combines 0x0001 for tags with 0x0400 for object ids, two states that exclude each
    // other.
    file("/mnt/qvfs1/f", 21, bfst(9, 0x0401));
    int fd = open_by_handle(nullptr, DmFileHandle(FS, 21, 1).data(), 24, O_RDONLY);
    ASSERT_GE(fd, 0);
    // Stored damaged: the file is refused, nothing written.
    event_attr_t a{};
    ASSERT_EQ(0, read_event_attr_fd(fd, &a));
    int before = k.count(DMF_SET_DMATTR);
    // The requested flag 0x0002 has nothing to do with the conflict. The update is refused because
    // of what is stored, so a damaged file cannot be rewritten by an unrelated change.
    EXPECT_EQ(-1, update_event_attr_fd(fd, nullptr, 0, &a, 0x0002, 0, 0, 0));
    EXPECT_EQ(before, k.count(DMF_SET_DMATTR));
    EXPECT_NE(std::string::npos, log.take().find("both"));
    // The caller asking for both fails the consistency check (which stops a
    // checked build); nothing is written.
    event_attr_t tagged{9, 0, 0x0001, 0, 0, 0, {}};
    EXPECT_EQ(-1, update_event_attr_fd(fd, nullptr, 0, &tagged, 0x0400, 0, 0, 0));
    EXPECT_EQ(before, k.count(DMF_SET_DMATTR));
    // The refused flag must not have been merged into the caller's structure either, or the next
    // update through it would carry both bits.
    EXPECT_EQ(0x0001, tagged.blk_flags);
    ZrIoctlClose(fd);
}

TEST_F(Dm, CreateEventAttribute)
{
    std::vector<std::vector<uint8_t>> entries;
    dm_eventset_t events = 0;
    k.answer = [&](int code, uint8_t *rec, size_t size) -> int {
        if (code == DMIG_ADD_EVENTENTRY) {
            // The entry's bytes sit inside the request record, so they are copied out at the
            // length the request states.
            entries.emplace_back(rec + DM_AEE_BUFFER, rec + DM_AEE_BUFFER + DmGet32(rec, size, DM_AEE_BUFLEN));
            return 0;
        }
        if (code == DMF_GET_EVENTLIST) {
            DmPut64(rec, DM_GET_EVENTLIST_SIZE, DM_GE_EVENTSET, events);
            DmPut32(rec, DM_GET_EVENTLIST_SIZE, DM_GE_NELEM, 40);
            return 0;
        }
        return -1;
    };
    // The length and time of the blocklet entry come from this structure, not from the file: 5000
    // and 1700000000 have to reappear in the decoded entry below.
    struct stat64 st{};
    st.st_size = 5000;
    st.st_mtim = {1700000000, 42};

    file("/mnt/qvfs1/new", 30);
    ASSERT_EQ(0, create_event_attr((char *)"/mnt/qvfs1/new", 7, 0x0010, &st));
    event_attr_t a{};
    // The two attr_of calls return separate copies, and both live until the end of the full
    // expression, so the data pointer stays valid throughout the decode.
    ASSERT_EQ(0, event_attr_decode(attr_of(30).data(), attr_of(30).size(), &a));
    EXPECT_EQ(7u, a.blk_key);
    EXPECT_EQ(0x0010, a.blk_flags);
    ASSERT_EQ(1u, entries.size());
    dm_blocklet_entry_t e{};
    ASSERT_EQ(0, blocklet_entry_decode(entries[0].data(), entries[0].size(), &e));
    EXPECT_EQ(BLOCKLET_MARKER, e.blk_marker);
    EXPECT_EQ(30u, e.blk_ino);
    EXPECT_EQ(7u, e.blk_key);
    EXPECT_EQ(5000u, e.blk_length);
    EXPECT_EQ(1700000000u, e.blk_ddtime.tv_sec);
    EXPECT_EQ(1, k.count(DMF_UPDATE_EVENTLIST)) << "blocklet event armed";

    // A truncated file (read event set): flag 0x0002, no entry.
    events = EVSET_READ;
    file("/mnt/qvfs1/trunc", 31);
    ASSERT_EQ(0, create_event_attr((char *)"/mnt/qvfs1/trunc", 7, 0, &st));
    // The caller passed flags 0, so BLK_TRUNCATED was added by the function after it found the
    // read event set on the file.
    ASSERT_EQ(0, event_attr_decode(attr_of(31).data(), 32, &a));
    EXPECT_EQ(BLK_TRUNCATED, a.blk_flags);
    EXPECT_EQ(1u, entries.size());

    // Same key: nothing written; other key: only the key changes.
    int sets = k.count(DMF_SET_DMATTR);
    ASSERT_EQ(0, create_event_attr((char *)"/mnt/qvfs1/new", 7, 0, &st));
    EXPECT_EQ(sets, k.count(DMF_SET_DMATTR));
    // Flags 0 in the call do not clear the stored 0x0010: changing the key is not a fresh start,
    // and it sends no second blocklet entry either.
    ASSERT_EQ(0, create_event_attr((char *)"/mnt/qvfs1/new", 8, 0, &st));
    ASSERT_EQ(0, event_attr_decode(attr_of(30).data(), 32, &a));
    EXPECT_EQ(8u, a.blk_key);
    EXPECT_EQ(0x0010, a.blk_flags);
    EXPECT_EQ(1u, entries.size());
    auto fds_before = k.open_fds();
    EXPECT_EQ(-1, create_event_attr((char *)"/mnt/qvfs1/none", 8, 0, &st));
    // The failing path must not leave a descriptor behind.
    EXPECT_EQ(fds_before, k.open_fds());
}

TEST_F(Dm, BlockletEventNeedsA64ByteEventFile)
{
    auto h = DmFileHandle(FS, 40, 3);
    // The event type makes the difference here: the same handle is accepted for DM_EVENT_REPLICATE
    // further down. The refusal has to come before any entry is added.
    EXPECT_EQ(-1, send_blocklet_event(h.data(), 24, DM_EVENT_BLOCKLET_CLOUD_DESTROY, 0, 1, 0, 0, 0, 0, nullptr, 0));
    EXPECT_EQ(0, k.count(DMIG_ADD_EVENTENTRY));
    EXPECT_NE(std::string::npos, log.take().find("cannot send event blocklet_objs_delete"));
    uint8_t tag[20];
    memset(tag, 0xEE, sizeof tag);
    std::vector<uint8_t> got;
    k.answer = [&](int code, uint8_t *rec, size_t) -> int {
        if (code == DMIG_ADD_EVENTENTRY)
            got.assign(rec + DM_AEE_BUFFER, rec + DM_AEE_BUFFER + 64);
        return -1;
    };
    ASSERT_EQ(0, send_blocklet_event(h.data(), 24, DM_EVENT_REPLICATE, 4, 1, 2, 3, 4, 5, tag, sizeof tag));
    dm_blocklet_entry_t e{};
    ASSERT_EQ(0, blocklet_entry_decode(got.data(), got.size(), &e));
    // The generation is not an argument of the call; the 3 comes out of the handle built at the
    // top.
    EXPECT_EQ(3u, e.blk_gen);
    EXPECT_EQ(0xEE, e.blk_tag[15]) << "a long tag is cut to 16 bytes";
}

// External representations scripted per request.
struct Rep : Dm {
    // One extent from start up to but not including end. rep is the position belonging to start,
    // and fill is the byte repeated through the tag or object field.
    struct Entry {
        uint64_t start, end, rep;
        uint8_t fill;
    };
    std::map<std::string, std::vector<Entry>> reps;
    // Records each allocation query as offset and size before it is answered, so tests can check
    // how a range was split even when the answer was "nothing there".
    std::vector<std::pair<uint64_t, uint64_t>> alloc_asks;
    // Left unset, each allocation query gets ENOENT, meaning no data on disk.
    std::function<int(uint64_t off, uint64_t len, GetAllocatedRangeReqReply_t *)> alloc;
    bool ignore_range = false;  // answer every entry whatever was asked
    int fd = -1;
    void SetUp() override
    {
        Dm::SetUp();
        file("/mnt/qvfs1/r", 50, bfst(1, 0x0001));
        k.answer = [this](int code, uint8_t *rec, size_t) -> int {
            if (code == F_GETEXTERNALREP) {
                auto *r = (ExternalRepSet_t *)rec;
                // Indexing creates an empty list for a name no test filled in, and such a request
                // then ends in ENOENT.
                std::vector<Entry> &list = reps[r->ext_keyname];
                uint32_t field = std::string(r->ext_keyname) == "OBJF" ? 64 : 16;
                // An answer record is a 32-byte head plus its field: 80 bytes in general, 96 for
                // "OBJF". The room is taken from ext_datalen now, because that field is reused
                // below for the number of bytes delivered.
                uint32_t stride = 32 + field, room = r->ext_datalen, used = 0;
                auto *out = (uint8_t *)(uintptr_t)r->ext_data;
                for (const Entry &e : list) {
                    // Overlap test on half-open ranges: an entry from 4096 to 8192 is skipped for
                    // a request of 0 to 4096 and for one starting at 8192.
                    if (!ignore_range && (e.end <= r->ext_offset || e.start >= r->ext_offset + r->ext_length))
                        continue;
                    // Only whole records are delivered. A caller with more entries than room has
                    // to ask again from a later offset, which the batch test relies on.
                    if (used + stride > room)
                        break;
                    ea_entry_rep_t head{e.start, e.end, e.rep, 0, 0, 0};
                    memcpy(out + used, &head, 32);
                    memset(out + used + 32, e.fill, field);
                    used += stride;
                }
                r->ext_fieldlen = field;
                r->ext_datalen = used;
                return used == 0 ? ENOENT : 0;
            }
            if (code == F_GETALLOCATEDRANGE) {
                auto *r = (GetAllocatedRangeReqReply_t *)rec;
                alloc_asks.emplace_back(r->req.aq_offset, r->req.aq_size);
                return alloc ? alloc(r->req.aq_offset, r->req.aq_size, r) : ENOENT;
            }
            return -1;
        };
        fd = open_by_handle(nullptr, DmFileHandle(FS, 50, 1).data(), 24, O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        ZrIoctlClose(fd);
        Dm::TearDown();
    }
};

TEST_F(Rep, BlobTagRangesAndReplicaEntries)
{
    // For the second case below, 6000 lies 1904 bytes into the entry, so the position is 100000 +
    // 1904 = 101904 and 8192 - 6000 = 2192 bytes remain. In the third, the entry starts at 4096
    // and the request ends at 6000, leaving 1904 bytes.
    reps["BLOB"] = {{4096, 8192, 100000, 0x5A}};
    uint8_t tag[16];
    uint64_t eo, el, er, bo, bl;
    struct Case {
        uint64_t off, len;
        int rc;
        uint64_t bo, bl;
    } cases[] = {
        {4096, 4096, 0, 100000, 4096},   // exactly the entry
        {6000, 100000, 0, 101904, 2192}, // starts inside: rest of the entry
        {0, 6000, 0, 100000, 1904},      // entry starts after offset, inside the range
        {0, 4000, ENOENT, 0, 0},         // nothing there
    };
    for (const Case &c : cases) {
        bo = bl = 0;
        EXPECT_EQ(c.rc, get_blobtag_from_attr(fd, c.off, c.len, tag, &eo, &el, &er, &bo, &bl)) << c.off;
        if (c.rc == 0) {
            EXPECT_EQ(c.bo, bo) << c.off;
            EXPECT_EQ(c.bl, bl) << c.off;
            // The entry's own offset and length are reported uncut, whichever part of it the
            // request touched.
            EXPECT_EQ(4096u, eo);
            EXPECT_EQ(4096u, el);
            EXPECT_EQ(0x5A, tag[0]);
        }
    }
    reps["REPL"] = {{4096, 8192, 555, 0x5A}};
    uint64_t rb = 0;
    // Unlike the blob lookup, the replica lookup accepts only a range equal to the whole entry.
    // Anything less gives 2, which is ENOENT on Linux, and not a partial position.
    EXPECT_EQ(0, get_repl_blob_offset(fd, 4096, 4096, tag, &rb));
    EXPECT_EQ(555u, rb);
    EXPECT_EQ(2, get_repl_blob_offset(fd, 5000, 1000, tag, &rb)) << "a range starting inside the entry";
    EXPECT_EQ(2, get_repl_blob_offset(fd, 4096, 1000, tag, &rb)) << "not the whole entry";
}

TEST_F(Rep, EntryOutsideTheAskedRangeRefusesTheFile)
{
    // A misbehaving answer: an entry that ends before the asked offset.
    reps["BLOB"] = {{0, 100, 7, 1}};
    // The previous script is copied into the new one before the assignment replaces it; without
    // that copy the wrapper would have nothing to forward to.
    k.answer = [this, inner = k.answer](int code, uint8_t *rec, size_t size) -> int {
        if (code == F_GETEXTERNALREP) {
            auto *r = (ExternalRepSet_t *)rec;
            // Widens the request to 0 to 100 so that the script's overlap filter lets the entry
            // through, although the caller asked from 5000. The library has to judge the answer
            // against the range it asked for itself.
            r->ext_offset = 0;
            r->ext_length = 100;
        }
        return inner(code, rec, size);
    };
    uint8_t tag[16];
    uint64_t eo, el, er, bo, bl;
    // The result is -1 and not ENOENT: an answer that makes no sense must not be mistaken for "no
    // tag here".
    EXPECT_EQ(-1, get_blobtag_from_attr(fd, 5000, 100, tag, &eo, &el, &er, &bo, &bl));
    EXPECT_NE(std::string::npos, log.take().find("outside the asked range"));
}

TEST_F(Rep, PendingSegmentsRoundTheSegmentSize)
{
    // 3 MiB segments are examined as 4 MiB ones.
    const uint64_t MiB = 1 << 20;
    alloc = [](uint64_t, uint64_t, GetAllocatedRangeReqReply_t *) { return 2; };  // nothing allocated
    EXPECT_EQ(0, has_pending_segments(fd, 1, 3 * MiB, MiB, 10 * MiB));
    // The start of 1 MiB falls in the first segment, which is examined from 0, and the 10 MiB end
    // falls in the third, examined in full up to 12 MiB.
    std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 4 * MiB}, {4 * MiB, 4 * MiB}, {8 * MiB, 4 * MiB}};
    EXPECT_EQ(want, alloc_asks);
    EXPECT_EQ(0, has_pending_segments(fd, 1, 0, 0, 10 * MiB));
    EXPECT_EQ(0, has_pending_segments(fd, 1, 16 * MiB, 0, 10 * MiB));
    // Data on disk without an object-store entry: not fully stored.
    alloc = [](uint64_t o, uint64_t s, GetAllocatedRangeReqReply_t *r) {
        // The reply repeats the asked range, so each segment looks completely allocated.
        r->reply.ar_offset = o;
        r->reply.ar_size = s;
        return 0;
    };
    EXPECT_EQ(1, has_pending_segments(fd, 1, 4 * MiB, 0, 10 * MiB));
    // One entry from 0 to 16 MiB covers the three 4 MiB segments, so the same allocation that was
    // pending a moment ago now counts as stored.
    reps["OBJF"] = {{0, 16 * MiB, 0, 'o'}};
    EXPECT_EQ(0, has_pending_segments(fd, 1, 4 * MiB, 0, 10 * MiB));
    // Retrieval: stored but not on disk.
    alloc = [](uint64_t, uint64_t, GetAllocatedRangeReqReply_t *) { return 2; };
    // The second argument selects the direction. With 0 the roles are reversed: the object-store
    // entry is there and the missing allocation makes the segment pending.
    EXPECT_EQ(1, has_pending_segments(fd, 0, 4 * MiB, 0, 10 * MiB));
}

TEST_F(Rep, CollectGathersInBatchesAndStopsWithoutProgress)
{
    std::vector<Entry> many;
    for (uint64_t i = 0; i < 45; i++)
        many.push_back({i * 100, i * 100 + 100, i, (uint8_t)i});
    reps["BLOB"] = many;
    event_attr_t a{};
    uint8_t *tags = nullptr;
    // The result is the number of entries, and the table is allocated for the caller, who releases
    // it with free. The 45 entries of 100 bytes fill the 4500-byte file without a gap.
    EXPECT_EQ(45, collect_open_file_info(fd, 0, 0, 1, &a, &tags, 4500));
    ASSERT_NE(nullptr, tags);
    extrep_entry_t e{};
    // Entries are packed TAG_ENTRY_SIZE bytes apart. Checking the last one, number 44 at offset 44
    // * 100 = 4400, shows that later batches were appended in the right place.
    ASSERT_EQ(0, extrep_entry_decode(tags + 44 * TAG_ENTRY_SIZE, TAG_ENTRY_SIZE, &e));
    EXPECT_EQ(4400u, e.entry_offset);
    free(tags);
    // An answer that repeats an entry ending before the asked offset makes
    // no progress: the gathering stops.
    reps["BLOB"] = {{0, 50, 0, 1}};
    ignore_range = true;
    // The entry ends at 50 in a file of 4500 bytes, so the gathering continues and receives it
    // again. The result 2 shows that the repeat is still counted once before the gathering ends.
    EXPECT_EQ(2, collect_open_file_info(fd, 0, 0, 1, &a, &tags, 4500));
    ignore_range = false;
    free(tags);
    // Filters and modes.
    EXPECT_EQ(-1, collect_open_file_info(fd, 0, 1, 1, &a, &tags, 4500)) << "filter_in wants a stale replica";
    EXPECT_EQ(-1, collect_open_file_info(fd, 0, 0, 9, &a, &tags, 4500));
    EXPECT_EQ(0, collect_open_file_info(fd, 0, 0, 0, &a, &tags, 4500)) << "no replication target";
    // tags still held the freed address after the previous block, so a null here means the pointer
    // was overwritten and a caller may pass it to free without harm.
    EXPECT_EQ(nullptr, tags);
}

TEST_F(Rep, PendingBlobs)
{
    reps["BLOB"] = {{0, 1000, 0, 1}, {1000, 3000, 0, 2}};
    alloc = [](uint64_t o, uint64_t s, GetAllocatedRangeReqReply_t *r) {
        r->reply.ar_offset = o;
        r->reply.ar_size = s;
        return 0;
    };
    EXPECT_EQ(0, has_pending_blobs(fd, 0, 3000));
    // Only the first 500 bytes of the asked range are allocated and the answer announces nothing
    // further. The first blob is 1000 bytes long, so part of it is missing.
    alloc = [](uint64_t o, uint64_t, GetAllocatedRangeReqReply_t *r) {
        r->reply.ar_offset = o;
        r->reply.ar_size = 500;
        r->reply.ar_more = 0;
        return 0;
    };
    EXPECT_EQ(1, has_pending_blobs(fd, 0, 3000)) << "a short allocation with nothing more";
    // Again 500 bytes per answer, but with more announced. Each following query starts where the
    // last piece ended, so the first blob is covered in two pieces and the second, 2000 bytes
    // long, in four.
    alloc = [](uint64_t o, uint64_t, GetAllocatedRangeReqReply_t *r) {
        r->reply.ar_offset = o;
        r->reply.ar_size = 500;
        r->reply.ar_more = 1;
        return 0;
    };
    EXPECT_EQ(0, has_pending_blobs(fd, 0, 3000)) << "allocated in pieces";
    // The size is more than either blob needs, but the first 10 bytes of the range are not
    // covered, so the length alone must not decide.
    alloc = [](uint64_t o, uint64_t, GetAllocatedRangeReqReply_t *r) {
        r->reply.ar_offset = o + 10;
        r->reply.ar_size = 5000;
        return 0;
    };
    EXPECT_EQ(1, has_pending_blobs(fd, 0, 3000)) << "allocation begins later";
}

// ---- Event files, names, orders ----

struct Files : testing::Test {
    PolDirs dirs;
    LogCapture log;
    // Writes a 16-byte header followed by payload filler bytes. 28 is the event number that
    // get_event_name calls BLOCKLET. The payload need not be a multiple of an entry size, which
    // the "partial" case uses.
    std::string write_event_file(const std::string &name, uint32_t marker, size_t payload)
    {
        std::string p = dirs.mnt() + "/" + name;
        event_file_hdr_t h{marker, 28, 1, 0};
        uint8_t raw[EVENT_FILE_HDR_SIZE];
        event_file_hdr_encode(&h, raw);
        std::string body((const char *)raw, sizeof raw);
        body.append(payload, 'x');
        PolDirs::write(p, body);
        return p;
    }
};

// The count is the payload divided by the entry size, rounded down: 128 / 64 and 130 / 64 both
// give 2. A file with a bad marker is deleted unless the command line asked for it, and an entry
// size of 0 is refused instead of being divided by.
TEST_F(Files, OpenEventFile)
{
    struct Case {
        const char *name;
        uint32_t marker;
        size_t payload, entry_size;
        int from_cli;
        bool ok, kept;
        size_t entries;
    } cases[] = {
        {"good", EVENT_FILE_MARKER, 128, 64, 0, true, true, 2},
        {"partial", EVENT_FILE_MARKER, 130, 64, 0, true, true, 2},
        {"empty", EVENT_FILE_MARKER, 0, 64, 0, true, true, 0},
        {"badmarker", 0xEFEFEFEE, 128, 64, 0, false, false, 0},
        {"badmarker_cli", 0xEFEFEFEE, 128, 64, 1, false, true, 0},
        {"zero_entry", EVENT_FILE_MARKER, 128, 0, 1, false, true, 0},
    };
    for (const Case &c : cases) {
        std::string p = write_event_file(c.name, c.marker, c.payload);
        // Starts at 99 so that the expected 0 proves the count is written on the failing paths
        // too.
        size_t n = 99;
        int fd = open_event_file((char *)p.c_str(), c.from_cli, c.entry_size, &n);
        EXPECT_EQ(c.ok, fd >= 0) << c.name;
        EXPECT_EQ(c.entries, n) << c.name;
        EXPECT_EQ(c.kept, PolDirs::exists(p)) << c.name;
        if (fd >= 0) {
            // The descriptor is left just behind the 16-byte header, so the caller's first read
            // returns the first entry.
            EXPECT_EQ(16, lseek(fd, 0, SEEK_CUR)) << c.name;
            close(fd);
        }
    }
    std::string shortp = dirs.mnt() + "/short";
    // Four bytes of marker without the rest of the header. Too short to be an event file, it is
    // deleted just like one with a bad marker.
    PolDirs::write(shortp, "\xEF\xEF\xEF\xEF");
    size_t n = 0;
    EXPECT_EQ(-1, open_event_file((char *)shortp.c_str(), 0, 64, &n));
    EXPECT_FALSE(PolDirs::exists(shortp));
    EXPECT_NE(std::string::npos, log.take().find("Bad header in event file"));
}

TEST(Orders, SequenceNumbersAndTimes)
{
    // The order follows the shorter way round the 32-bit circle. From 0xF0000000 to 0x0FFFFFFF is
    // 0x1FFFFFFF steps forward, so the first number is the older one although it is larger as a
    // plain value.
    struct Case {
        uint32_t s1, s2;
        int sign;
    } cases[] = {
        {0xFFFFFFF0, 5, -1}, {5, 0xFFFFFFF0, 1}, {5, 5, 0}, {7, 5, 1}, {5, 7, -1}, {0xF0000000, 0x0FFFFFFF, -1},
        {0x0FFFFFFF, 0xEFFFFFFF, 1},
    };
    for (const Case &c : cases) {
        int r = cmp_seqno(c.s1, c.s2);
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << std::hex << c.s1 << " " << c.s2;
    }
    // The distance itself is returned, not just a sign: 5 - 0xFFFFFFF0 is 21 in 32-bit arithmetic.
    EXPECT_EQ(21, cmp_seqno(5, 0xFFFFFFF0));
    // c has the largest second part and is still the earliest, because the seconds are compared
    // first.
    tmspec_t a{10, 5}, b{10, 7}, c{9, 999};
    EXPECT_LT(cmp_tmspec(&a, &b), 0);
    EXPECT_GT(cmp_tmspec(&a, &c), 0);
    EXPECT_EQ(0, cmp_tmspec(&a, &a));
    EXPECT_STREQ("INVALID", get_event_name(46));
    EXPECT_STREQ("BLOCKLET", get_event_name(28));
    EXPECT_STREQ("BLOCKLET_CLOUD_DESTROY", get_event_name(45));
    EXPECT_STREQ("CANCEL", get_event_name(0));
}

TEST(Orders, SortCallbacks)
{
    // Builds an encoded 64-byte entry, since the sort callbacks compare raw records as they stand
    // in an event file and not decoded structures.
    auto entry = [](uint64_t ino, uint32_t gen, uint64_t off, uint64_t key, tmspec_t t, uint16_t flags,
                    uint32_t seq) {
        dm_blocklet_entry_t e{};
        e.blk_ino = ino;
        e.blk_gen = gen;
        e.blk_offset = off;
        e.blk_key = key;
        e.blk_ddtime = t;
        e.blk_flags = flags;
        // The sequence number has no field of its own here: it is placed in the tag at byte 4, in
        // little-endian order.
        ZrByteWriter w(e.blk_tag, 16);
        w.seek(4);
        w.le32(seq);
        std::vector<uint8_t> raw(64);
        blocklet_entry_encode(&e, raw.data());
        return raw;
    };
    // The high bits outside the inode mask do not order inodes.
    auto a = entry(5 | (1ULL << 47), 1, 0, 0, {}, 0, 0), b = entry(5, 2, 0, 0, {}, 0, 0);
    // With bit 47 masked off both inodes are 5, so generation 1 against 2 decides. If the bit
    // counted, a would sort after b.
    EXPECT_LT(inode_order_sort(a.data(), b.data()), 0);
    EXPECT_LT(dedup_cand_sort(a.data(), b.data()), 0);
    auto k1 = entry(1, 0, 0, 3, {20, 0}, 0, 0), k2 = entry(1, 0, 0, 3, {10, 0}, 0, 0), k3 = entry(1, 0, 0, 2, {30, 0}, 0, 0);
    EXPECT_GT(policy_key_sort(k1.data(), k2.data()), 0);
    // The key outranks the time: key 3 sorts after key 2 although its time, 20, is earlier than
    // 30.
    EXPECT_GT(policy_key_sort(k1.data(), k3.data()), 0);
    // Sequence numbers (flag 0x0100) compare with the wrap rule.
    auto s1 = entry(1, 0, 0, 3, {50, 0}, 0x0100, 0xFFFFFFF0), s2 = entry(1, 0, 0, 3, {10, 0}, 0x0100, 4);
    // By sequence number 0xFFFFFFF0 comes before 4 across the wrap, while the times 50 and 10
    // would give the opposite order. The result shows which of the two was used.
    EXPECT_LT(policy_key_gen_sort(s1.data(), s2.data()), 0);
    auto t1 = entry(1, 0, 0, 3, {50, 0}, 0, 0), t2 = entry(1, 0, 0, 3, {10, 0}, 0x0100, 4);
    EXPECT_GT(policy_key_gen_sort(t1.data(), t2.data()), 0) << "mixed flags fall back to the time";
}

TEST_F(Files, ReportPaths)
{
    // The state selects the suffix: 6, 8 and 9 mean disabled, while 1, 5, 7, 10 and 12 mean
    // failed. States 0 and 13 and an unknown one such as 1000 give the bare name.
    struct Case {
        uint32_t state;
        const char *suffix;
    } cases[] = {{0, ""}, {1, ".failed"}, {5, ".failed"}, {6, ".disabled"}, {7, ".failed"}, {8, ".disabled"},
                 {9, ".disabled"}, {10, ".failed"}, {12, ".failed"}, {13, ""}, {1000, ""}};
    time_t t = 1700000000;
    struct tm tm;
    // The date directory follows local time, so the expected name is computed the same way and the
    // test does not depend on the time zone it runs in.
    localtime_r(&t, &tm);
    char date[32];
    strftime(date, sizeof date, "%F", &tm);
    for (const Case &c : cases) {
        char path[4096];
        ASSERT_EQ(0, build_report_path(path, sizeof path, t, (char *)"qvfs1", 12, 34, c.state));
        EXPECT_EQ(dirs.data() + "/qvfs1/rep_reports/" + date + "/report_12_34" + c.suffix, path);
    }
    char path[4096];
    std::string want = dirs.data() + "/qvfs1/rep_reports/" + date + "/report_12_34.disabled";
    // The size has to include the terminating null: the length plus one just fits. With the length
    // alone the result is 75, EOVERFLOW on Linux, and not a shortened path.
    EXPECT_EQ(0, build_report_path(path, want.size() + 1, t, (char *)"qvfs1", 12, 34, 6));
    EXPECT_EQ(75, build_report_path(path, want.size(), t, (char *)"qvfs1", 12, 34, 6)) << "one byte short";
    ASSERT_EQ(0, build_perf_path(path, sizeof path, t, (char *)"qvfs1", 1, 2));
    EXPECT_EQ(dirs.data() + "/qvfs1/rep_performance/" + date + "/perf_1_2.txt", path);
    struct stat st;
    ASSERT_EQ(0, stat((dirs.data() + "/qvfs1/rep_performance").c_str(), &st));
    // Building the path also creates the rep_performance directory, and its mode must give nothing
    // to others.
    EXPECT_EQ(0750u, st.st_mode & 0777);
    EXPECT_FALSE(PolDirs::exists(dirs.data() + "/qvfs1/rep_performance/" + date)) << "no date directory";
}

TEST_F(Files, CheckPath)
{
    std::string base = dirs.mnt();
    std::string p = base + "/a/b/c";
    // Mode 0 means check only, so the missing directories are reported and not created.
    EXPECT_EQ(-1, checkpath((char *)p.c_str(), 1, 0)) << "missing, mode 0";
    // The result tells the cases apart: 2 when something had to be created, 1 when everything was
    // there. The second argument, 1, treats the last component as a file name; with 0, as further
    // down, "c" becomes a directory too.
    EXPECT_EQ(2, checkpath((char *)p.c_str(), 1, 0750));
    EXPECT_TRUE(PolDirs::exists(base + "/a/b"));
    EXPECT_FALSE(PolDirs::exists(base + "/a/b/c")) << "the last component is dropped";
    EXPECT_EQ(1, checkpath((char *)p.c_str(), 1, 0750)) << "already there";
    EXPECT_EQ(2, checkpath((char *)p.c_str(), 0, 0700));
    EXPECT_EQ(-1, checkpath((char *)"rel/path", 0, 0700));
    PolDirs::write(base + "/file", "x");
    std::string through = base + "/file/below";
    EXPECT_EQ(-1, checkpath((char *)through.c_str(), 0, 0700)) << "a file in the way";
    EXPECT_EQ(-1, checkdir((char *)(base + "/file").c_str(), 0700));
    // Filled with junk so that the empty string expected below shows the buffer was really
    // written.
    char rel[4096] = "junk";
    EXPECT_EQ(1, checkpath_klr((char *)p.c_str(), 0, 0, rel));
    EXPECT_STREQ("", rel);
}

TEST(Patterns, NameSets)
{
    // The pattern lists end with a null pointer, which is the only thing that tells the matcher
    // where to stop.
    char *dedup[] = {(char *)"*.tmp", nullptr};
    char *trunc[] = {(char *)"keep*", (char *)"*.log", nullptr};
    PolicyConfig_t pc{};
    pc.polcfg_dedup_regex_split = dedup;
    pc.polcfg_trunc_regex_split = trunc;
    Policy_t p{&pc, nullptr, 1};
    // which picks the list: 1 is deduplication and 3 is truncation. Other values match nothing
    // here, even for a name that the first list would accept. The pattern must fit the whole name,
    // so "a.tmpx" fails against "*.tmp".
    struct Case {
        int which;
        const char *name;
        int want;
    } cases[] = {{1, "a.tmp", 1}, {1, "a.tmpx", 0}, {3, "keepme", 1}, {3, "x.log", 1}, {3, "x.txt", 0},
                 {2, "a.tmp", 0}, {4, "a.tmp", 0}, {0, "a.tmp", 0}, {5, "a.tmp", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.want, match_name_to_regex(&p, c.which, (char *)c.name)) << c.which << " " << c.name;
    EXPECT_EQ(0, match_fd_to_regex(&p, 3, 0)) << "without replication on";
}

}  // namespace

namespace {

// Builds a tiering attribute with the key in the first 8 bytes and the class at byte 16, both
// big-endian. The remaining bytes keep the filler 0x11, so a rewrite that zeroed or shortened the
// attribute would show.
std::vector<uint8_t> qvea(uint64_t key, uint32_t cls, size_t len = QVEA_SIZE)
{
    std::vector<uint8_t> v(len, 0x11);
    ZrByteWriter w(v.data(), v.size());
    w.be64(key);
    w.seek(16);
    w.be32(cls);
    return v;
}

TEST_F(Dm, TieringAttributeTests)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> attr;
        // The directory test needs both key and class, while the file test is satisfied by either.
        // A class without a key therefore counts on a file but not on a directory.
        int dir_present, key_no_class, file_present, cls;
    } cases[] = {
        {"none", {}, 0, 0, 0, 0},
        {"key and class", qvea(5, 3), 1, 0, 1, 3},
        {"key without class", qvea(5, 0), 0, 1, 1, 0},
        {"class without key", qvea(0, 3), 0, 0, 1, 3},
    };
    file("/mnt/qvfs1/t", 60);
    int fd = open_by_handle(nullptr, DmFileHandle(FS, 60, 1).data(), 24, O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const Case &c : cases) {
        k.dmattrs.erase({60, "QVEA"});
        if (!c.attr.empty())
            k.dmattrs[{60, "QVEA"}] = c.attr;
        EXPECT_EQ(c.dir_present, klr_present_on_dir_fd(fd)) << c.what;
        EXPECT_EQ(c.key_no_class, klr_key_no_class_fd(fd)) << c.what;
        EXPECT_EQ(c.file_present, klr_present_on_file_fd(fd)) << c.what;
        EXPECT_EQ(c.cls, klr_get_class_fd(fd)) << c.what;
    }
    // No-store flag: bit 0x10 of byte 15, the rest and the length as read.
    k.dmattrs[{60, "QVEA"}] = qvea(5, 3, 40);
    ASSERT_EQ(0, set_klr_no_store_fd(fd));
    std::vector<uint8_t> want = qvea(5, 3, 40);
    want[15] |= 0x10;
    // Compares all 40 bytes, so the rewrite must keep the length it read as well as the key and
    // class.
    EXPECT_EQ(want, (k.dmattrs[{60, "QVEA"}]));
    k.dmattrs.erase({60, "QVEA"});
    EXPECT_EQ(0, set_klr_no_store_fd(fd)) << "nothing to do without the attribute";
    EXPECT_EQ(0u, k.dmattrs.count({60, "QVEA"}));
    ZrIoctlClose(fd);
}

TEST_F(Dm, RemoveDataEventsKeepsTheTieringProductsEvents)
{
    std::vector<std::pair<uint64_t, uint64_t>> updates;
    k.answer = [&](int code, uint8_t *rec, size_t) -> int {
        if (code == DMF_UPDATE_EVENTLIST)
            updates.emplace_back(DmGet64(rec, DM_UPDATE_EVENTLIST_SIZE, DM_UE_TO_SET),
                                 DmGet64(rec, DM_UPDATE_EVENTLIST_SIZE, DM_UE_TO_CLEAR));
        return -1;
    };
    file("/mnt/qvfs1/e", 61, bfst(4, BLK_TAG_PRESENT | BLK_TRUNCATED));
    auto h = DmFileHandle(FS, 61, 1);
    int fd = open_by_handle(nullptr, h.data(), 24, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, remove_data_events(fd, h.data(), 24, BLK_TRUNCATED));
    event_attr_t a{};
    ASSERT_EQ(0, read_event_attr_fd(fd, &a));
    // The last argument of the call names attribute flags to drop. BLK_TAG_PRESENT was not named
    // and has to survive.
    EXPECT_EQ(BLK_TAG_PRESENT, a.blk_flags);
    k.dmattrs[{61, "QVEA"}] = qvea(5, 3);
    EXPECT_EQ(0, remove_data_events(fd, h.data(), 24, 0));
    // Without the tiering attribute the whole mask 0x60070000 is cleared. With it only 0x10000
    // goes, which leaves the bits 0x60060000 armed for the other product.
    std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 0x60070000}, {0, 0x10000}};
    EXPECT_EQ(want, updates);

    // Events for the tiering product's truncation.
    updates.clear();
    EXPECT_EQ(0, if_klr_set_truncatable_fd(fd));
    k.dmattrs.erase({61, "QVEA"});
    EXPECT_EQ(0, if_klr_set_truncatable_fd(fd));
    EXPECT_EQ(0, set_klr_truncatable_fd(fd, 1));
    // Three calls but two updates: the "if" variant sends nothing once the attribute is gone,
    // whereas set_klr_truncatable_fd arms its events regardless of it.
    want = {{0x40000000, 0}, {0x60000000, 0}};
    EXPECT_EQ(want, updates);
    ZrIoctlClose(fd);
}

TEST(SubDirs, CreateOpenAndRemoveWhenEmpty)
{
    PolDirs dirs;
    int pfd = open(dirs.mnt().c_str(), O_RDONLY | O_DIRECTORY);
    // The name is formed from the number, zero-padded to six digits, below the given directory
    // descriptor. The returned descriptor belongs to the caller, who closes it.
    int d = create_sub_dir(pfd, 7);
    ASSERT_GE(d, 0);
    close(d);
    EXPECT_TRUE(PolDirs::exists(dirs.mnt() + "/dir_000007"));
    d = create_sub_dir(pfd, 7);
    ASSERT_GE(d, 0) << "an existing one is opened";
    close(d);
    PolDirs::write(dirs.mnt() + "/dir_000007/0x5.1", "x");
    // A directory that still has entries is not an error: the call returns 0 and leaves it. A
    // caller therefore cannot tell from the result whether the directory went away.
    EXPECT_EQ(0, unlink_sub_dir(pfd, 7));
    EXPECT_TRUE(PolDirs::exists(dirs.mnt() + "/dir_000007")) << "not empty: kept";
    unlink((dirs.mnt() + "/dir_000007/0x5.1").c_str());
    EXPECT_EQ(0, unlink_sub_dir(pfd, 7));
    EXPECT_FALSE(PolDirs::exists(dirs.mnt() + "/dir_000007"));
    EXPECT_EQ(-1, open_sub_dir(pfd, 7));
    close(pfd);
}

}  // namespace

namespace {

TEST_F(Dm, DefaultSeamAsksTheMountCache)
{
    ScopedInstall<qvpol_ops_t> defaults{QvPolInstall, nullptr};
    k.add_mount("/mnt/qvfs2", 0x99);
    qvpol_mnt_t m[4];
    int n = QvPolReportMounts(m, 4);
    ASSERT_EQ(2, n);
    // Collected by path because the order in which mounts are reported is not part of the
    // contract.
    std::map<std::string, dm_fsid_t> got;
    for (int i = 0; i < n; i++) {
        got[m[i].path] = m[i].fsid;
        // The name comes from the mount's data and not from its path: /mnt/qvfs2 reports "qvfs1"
        // too.
        EXPECT_STREQ("qvfs1", m[i].fsname);
    }
    EXPECT_EQ(FS, got["/mnt/qvfs1"]);
    EXPECT_EQ(0x99u, got["/mnt/qvfs2"]);
    EXPECT_EQ(1, QvPolReportMounts(m, 1)) << "no more than asked";
    // The mounts already reported are the baseline, so nothing has changed until the third one is
    // added.
    EXPECT_EQ(0, QvPolMountsChanged());
    k.add_mount("/mnt/qvfs3", 0x98);
    EXPECT_EQ(1, QvPolMountsChanged());
    char name[64];
    EXPECT_EQ(0, QvPolFsName("/mnt/qvfs1", name, sizeof name));
    EXPECT_STREQ("qvfs1", name);
    EXPECT_NE(0, QvPolFsName("/mnt/nothing", name, sizeof name));
    auto h = DmFileHandle(FS, 12, 1);
    dm_fsid_t fsid = 0;
    EXPECT_EQ(0, QvPolHandleFsid(h.data(), h.size(), &fsid));
    EXPECT_EQ(FS, fsid);
    uint8_t bad[24] = {};
    // The buffer is large enough, but the stated length of 3 is too short for a handle, and the
    // length is what counts.
    EXPECT_NE(0, QvPolHandleFsid(bad, 3, &fsid));
}

}  // namespace
