// The extended node requests against the stand-in manager: extended
// attributes in both forms and both framings, security descriptors,
// external representations, links, affinities, moves and swaps, bulk
// create and bulk link, and a file's stripe layout; the limits answered
// before anything is sent.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "tests/client/tokens_fixture.h"

namespace {

using tk::be;
using tk::kBlock;
using tk::R;
using tk::Tokens;
// The framing tests compare a record's start with this length, so the check for a zero area runs
// only in the rows whose record starts at 24.
constexpr size_t H = ZRFSMSG_HDR_SIZE;

class Ext : public Tokens {
protected:
    // The two forms travel under different message codes, so the form has to match the
    // capabilities last set; with the other one this would look among the wrong messages.
    std::vector<uint8_t> LastXattr(bool fixed) { return last(fixed ? VOP_XATTR : VOP_XATTR_COMPACT); }
};

// Each form and framing: a value set with its time, read back, listed and
// removed; the record sits where the framing puts it and the message is as
// long as the form says.
TEST_F(Ext, XattrFormsAndFramings)
{
    // The lengths add up from the record's layout. Compact: 40 bytes of head, 2 of name, 5 of
    // value and 8 of time make 55. Fixed: the name always takes 8 and the value 1024, so 40 + 8 +
    // 1024 + 8 is 1080 whatever is stored. The framing with a zero area adds 24 to either.
    struct Case {
        const char *what;
        // Bit 0x400000 moves the record to the first byte and leaves the form alone; 0x10000, or
        // 0x40000 in the last row, goes with the compact form.
        uint64_t caps;
        bool fixed;
        size_t rec;             // where the record starts
        size_t set_size;        // the set message's length
    } cases[] = {
        {"fixed, behind a zero area", 0, true, 24, 24 + 1080},
        {"fixed, from the first byte", 0x400000, true, 0, 1080},
        {"compact, behind a zero area", 0x10000, false, 24, 24 + 40 + 2 + 5 + 8},
        {"compact, from the first byte", 0x40000 | 0x400000, false, 0, 40 + 2 + 5 + 8},
    };
    // Every round gets a file of its own, so the listing below finds just the one attribute set in
    // that round.
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        caps(c.caps);
        uint64_t f = ns().Mkfile(R, "x" + std::to_string(k++));
        // The two halves differ in every byte, so a swapped pair or a wrong byte order shows up in
        // the checks of the time.
        tmspec_t t = {0x11223344, 0x55667788};
        uint32_t none = 0;
        // The third argument picks the function: 0 gets, 1 sets, 2 removes, 3 lists. It lands in
        // the byte at 32 of the record, the two arguments after it at 33 and 34.
        ASSERT_EQ(FsmXattr(fc, f, 1, 3, 0x9, &t, "k1", 2, reinterpret_cast<const uint8_t *>("hello"), 5, nullptr,
                           &none),
                  ZR_OK);
        std::vector<uint8_t> m = LastXattr(c.fixed);
        ASSERT_EQ(m.size(), c.set_size);
        // Offsets count from the record's start, and its first 24 bytes hold none of the checked
        // fields. With r at 0 the message header lies there; with r at 24 they are bytes 24 to 47,
        // which must be zero, and the file's cookie follows at 48.
        size_t r = c.rec;
        EXPECT_EQ(be(m, r + 24, 8), f);
        EXPECT_EQ(m[r + 32], 1);
        EXPECT_EQ(m[r + 33], 3);
        EXPECT_EQ(be(m, r + 34, 2), 0x9u);
        EXPECT_EQ(be(m, r + 36, 2), 2u);
        EXPECT_EQ(be(m, r + 38, 2), 5u);
        EXPECT_EQ(std::string(m.begin() + r + 40, m.begin() + r + 42), "k1");
        // In the compact form everything after the head is packed without padding: the name at 40,
        // the value at 42 and the time at 47, which is not aligned. In the fixed form the places
        // stay at 48 and 1072.
        size_t value = r + (c.fixed ? 48 : 42), mtime = r + (c.fixed ? 1072 : 47);
        EXPECT_EQ(std::string(m.begin() + value, m.begin() + value + 5), "hello");
        EXPECT_EQ(be(m, mtime, 4), 0x11223344u);
        EXPECT_EQ(be(m, mtime + 4, 4), 0x55667788u);
        if (r == H) {
            for (size_t i = H; i < 2 * H; i++)
                EXPECT_EQ(m[i], 0) << i;        // the zero area in front of the record
        }

        // The size of this buffer shows up again in the get: 40 of head, 2 of name and 100 of room
        // make the reply length of 142 used below.
        uint8_t buf[100];
        uint32_t len = sizeof buf;
        ASSERT_EQ(FsmXattr(fc, f, 0, 3, 0, nullptr, "k1", 2, nullptr, 0, buf, &len), ZR_OK);
        EXPECT_EQ(len, 5u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "hello");
        m = LastXattr(c.fixed);
        // A get carries neither value nor time; behind a zero area the
        // message is as long as the larger of request (42) and reply (142).
        EXPECT_EQ(m.size(), c.fixed ? c.set_size : r == 0 ? 42u : H + 142);
        EXPECT_EQ(be(m, r + 38, 2), 100u);                            // the room
        // The length goes in as the room and comes out as the length used. The get has left 5 in
        // it, so it must be set again before each call that reads.
        len = sizeof buf;
        ASSERT_EQ(FsmXattr(fc, f, 3, 3, 0, nullptr, nullptr, 0, nullptr, 0, buf, &len), ZR_OK);
        EXPECT_EQ(len, 3u);
        // Names in a listing keep their terminating zero and the length counts it, hence 3 for
        // "k1"; the string is built with an explicit length so that the zero takes part in the
        // comparison.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), std::string("k1\0", 3));
        ASSERT_EQ(FsmXattr(fc, f, 2, 3, 0, nullptr, "k1", 2, nullptr, 0, nullptr, &none), ZR_OK);
        len = sizeof buf;
        // Asking for the removed name is what shows that the removal took effect at the manager.
        EXPECT_EQ(FsmXattr(fc, f, 0, 3, 0, nullptr, "k1", 2, nullptr, 0, buf, &len), ZR_ENOATTR);
    }
}

// The length of a value comes back also when it does not fit (22) and with a
// failed status that carries the record (53); the room is cut to the form's
// field; a ZR_EAGAIN sends the whole request again.
TEST_F(Ext, XattrLengthsRoomAndRetry)
{
    caps(0x10000);
    uint64_t f = ns().Mkfile(R, "len");
    std::string v(20, 'v');
    uint32_t none = 0;
    ASSERT_EQ(FsmXattr(fc, f, 1, 0, 0, nullptr, "big", 3, reinterpret_cast<const uint8_t *>(v.data()), 20, nullptr,
                       &none),
              ZR_OK);
    // No buffer and a room of 0 is the way to ask for a value's length: the call fails with
    // ZR_E2BIG, yet the length is filled in.
    uint32_t len = 0;
    EXPECT_EQ(FsmXattr(fc, f, 0, 0, 0, nullptr, "big", 3, nullptr, 0, nullptr, &len), ZR_E2BIG);
    EXPECT_EQ(len, 20u);

    uint8_t buf[64];
    len = sizeof buf;
    {
        // The planted status serves one request only. The block ends before the call, so the test
        // does not hold the manager's lock while the manager answers.
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        mgr.xnode.xattr_status_next = ZR_ERANGE;
    }
    EXPECT_EQ(FsmXattr(fc, f, 0, 0, 0, nullptr, "big", 3, nullptr, 0, buf, &len), ZR_ERANGE);
    // The length went in as 64, so 20 can only have come from the record in the failed reply.
    EXPECT_EQ(len, 20u);

    {
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        mgr.xnode.xattr_status_next = ZR_EAGAIN;
    }
    // Counted just before the call: the first request is answered with the planted ZR_EAGAIN and
    // the repeat succeeds, which makes two more messages while the caller sees only ZR_OK.
    size_t n0 = sent(VOP_XATTR_COMPACT).size();
    len = sizeof buf;
    EXPECT_EQ(FsmXattr(fc, f, 0, 0, 0, nullptr, "big", 3, nullptr, 0, buf, &len), ZR_OK);
    EXPECT_EQ(sent(VOP_XATTR_COMPACT).size(), n0 + 2);

    std::vector<uint8_t> room(9000);
    // Both capability sets put the record at 24, so the room is read at 24 + 38 in either form.
    // The 9000 bytes offered are cut to 7168 in the compact form and 1024 in the fixed one.
    for (uint64_t c : {uint64_t{0x10000}, uint64_t{0}}) {
        caps(c);
        len = 9000;
        ASSERT_EQ(FsmXattr(fc, f, 3, 0, 0, nullptr, nullptr, 0, nullptr, 0, room.data(), &len), ZR_OK);
        EXPECT_EQ(be(LastXattr(c == 0), 24 + 38, 2), c == 0 ? 1024u : 7168u);
    }
}

// Limits answered before anything is sent.
TEST_F(Ext, XattrLimits)
{
    uint64_t f = ns().Mkfile(R, "lim");
    std::vector<uint8_t> big(7169, 1);
    std::string n126(126, 'n');
    uint32_t len = 0;
    // The form matters to the last two rows: a name of 9 or a value of 1025 is within the compact
    // limits of 125 and 7168 and is refused only because caps is 0.
    struct Case {
        const char *what;
        uint64_t caps;
        uint32_t fn;
        const char *name;
        uint16_t namelen;
        const uint8_t *data;
        uint16_t datalen;
    } cases[] = {
        {"value over 7168", 0x10000, 1, "a", 1, big.data(), 7169},
        {"name over 125", 0x10000, 0, n126.c_str(), 126, nullptr, 0},
        {"set of a length without its bytes", 0x10000, 1, "a", 1, nullptr, 5},
        {"get without a name", 0x10000, 0, nullptr, 0, nullptr, 0},
        {"unknown function", 0x10000, 4, "a", 1, nullptr, 0},
        {"fixed form, name over 8", 0, 0, "ninechars", 9, nullptr, 0},
        {"fixed form, value over 1024", 0, 1, "a", 1, big.data(), 1025},
    };
    // Both codes are counted, because the rows switch between the forms; an unchanged sum shows
    // that no refused call sent anything under either.
    size_t n0 = sent(VOP_XATTR).size() + sent(VOP_XATTR_COMPACT).size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        caps(c.caps);
        EXPECT_EQ(FsmXattr(fc, f, c.fn, 0, 0, nullptr, c.name, c.namelen, c.data, c.datalen, nullptr, &len),
                  ZR_EINVAL);
    }
    EXPECT_EQ(sent(VOP_XATTR).size() + sent(VOP_XATTR_COMPACT).size(), n0);
}

TEST_F(Ext, SecurityDescriptors)
{
    // A length of 13 is no multiple of 4 or 8, so the message length of 45 also shows that the
    // descriptor is sent without padding.
    uint8_t sd[13];
    for (size_t i = 0; i < sizeof sd; i++)
        sd[i] = static_cast<uint8_t>(0xA0 + i);
    // The key carries the descriptor's length in its upper 32 bits, here 13. The calls take no
    // separate length, so the caller's buffer must be as large as the key says.
    uint64_t key = uint64_t{13} << 32 | 0x77;
    ASSERT_EQ(FsmSetNTSecurityDescriptor(fc, key, sd), ZR_OK);
    std::vector<uint8_t> m = last(VOP_SETNTSD);
    ASSERT_EQ(m.size(), 32u + 13);
    EXPECT_EQ(be(m, 24, 8), key);
    EXPECT_EQ(0, memcmp(&m[32], sd, 13));
    uint8_t back[13] = {};
    ASSERT_EQ(FsmGetNTSecurityDescriptor(fc, key, back), ZR_OK);
    EXPECT_EQ(0, memcmp(back, sd, 13));
    // A key that claims more than the manager holds, or more than any
    // descriptor may be.
    uint8_t more[20];
    // Adding 7 to the upper half makes a key for 20 bytes with the same lower half. The manager
    // looks up the whole key, so this is a different descriptor and is not found.
    EXPECT_EQ(FsmGetNTSecurityDescriptor(fc, key + (uint64_t{7} << 32), more), ZR_ENOENT);
    {
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        // Now the key exists and promises 20 bytes, but only 13 are stored. The reply falls short
        // of the key's length and the call fails instead of handing back a partial descriptor.
        mgr.xnode.descriptors[uint64_t{20} << 32 | 0x77].assign(13, 0);
    }
    EXPECT_EQ(FsmGetNTSecurityDescriptor(fc, uint64_t{20} << 32 | 0x77, more), ZR_EGENERIC);
    EXPECT_EQ(FsmGetNTSecurityDescriptor(fc, uint64_t{VOP_NTSD_MAX + 1} << 32, more), ZR_EINVAL);
    EXPECT_EQ(FsmSetNTSecurityDescriptor(fc, uint64_t{VOP_NTSD_MAX + 1} << 32, sd), ZR_EINVAL);
}

// Entries of 5 bytes take 40 each; only whole entries that fit the room
// are written, at the offsets they have in the reply.
TEST_F(Ext, ExternalRepresentations)
{
    zrnode_t *z = file("rep");
    const uint8_t d1[5] = {1, 2, 3, 4, 5}, d2[3] = {9, 9, 9};
    ASSERT_EQ(FsmSetExternalRep(fc, z, 0, 0x3, 0, 100, 7, "key1", 5, d1, 0x2, d1), ZR_OK);
    ASSERT_EQ(FsmSetExternalRep(fc, z, 0, 0x4, 100, 50, 8, "key1", 3, d2, 0, nullptr), ZR_OK);
    std::vector<uint8_t> m = last(VOP_SETEXTREP);
    ASSERT_EQ(m.size(), size_t{VOP_SETEXTREP_H_SIZE});
    // The order on the wire differs from that of the arguments: the offset 100 is at 32, the
    // representation's offset 8 at 40, and the length 50 only after it at 48.
    EXPECT_EQ(be(m, 32, 8), 100u);
    EXPECT_EQ(be(m, 40, 8), 8u);
    EXPECT_EQ(be(m, 48, 8), 50u);
    EXPECT_EQ(text(m, 56), "key1");
    EXPECT_EQ(be(m, 88, 4), 4u);
    EXPECT_EQ(be(m, 92, 4), 3u);
    EXPECT_EQ(m[96], 9);

    uint8_t out[200];
    // The pattern makes bytes that the call leaves alone visible; the check of reserved1 below
    // relies on it.
    memset(out, 0xEE, sizeof out);
    uint32_t field = 0, len = sizeof out;
    ASSERT_EQ(FsmGetExternalRep(fc, z, 0, 1000, "key1", &field, &len, out), ZR_OK);
    // The field is as wide as the longest representation in the list, 5 here, although the second
    // has only 3 bytes. Each entry is 32 bytes plus that field rounded up to 8, so two entries
    // take 80.
    EXPECT_EQ(field, 5u);
    EXPECT_EQ(len, 80u);
    ea_entry_rep_t e;
    // Copied out because a byte array gives no promise of the alignment the entry type needs. The
    // second entry starts at 40, right after the first.
    memcpy(&e, out + 40, sizeof e);
    EXPECT_EQ(e.entry_offset, 100u);
    EXPECT_EQ(e.entry_end, 150u);              // the end is exclusive
    EXPECT_EQ(e.rep_offset, 8u);
    EXPECT_EQ(e.rep_flags, 4u);
    EXPECT_EQ(e.reserved1, 0xEEEEu);         // not written
    EXPECT_EQ(out[40 + 32], 9);
    EXPECT_EQ(out[40 + 32 + 3], 0);          // the field's padding
    m = last(VOP_GETEXTREP);
    EXPECT_EQ(be(m, 80, 4), 200u);

    // Room for one entry only.
    len = 40;
    ASSERT_EQ(FsmGetExternalRep(fc, z, 0, 1000, "key1", &field, &len, out), ZR_OK);
    EXPECT_EQ(len, 40u);
    // A truncating set starts the list anew.
    ASSERT_EQ(FsmSetExternalRep(fc, z, 1, 0, 0, 10, 0, "key1", 0, nullptr, 0, nullptr), ZR_OK);
    // A truncating set goes out under a message code of its own, so it has to be looked for there.
    EXPECT_FALSE(last(VOP_SETEXTREP_TRUNC).empty());

    // The key's field runs from 56 to 88 in the message. A key of 32 characters would fill it and
    // leave no place for the terminating zero, so it is refused.
    std::string k32(32, 'k');
    std::vector<uint8_t> d65(65, 1);
    len = sizeof out;
    EXPECT_EQ(FsmGetExternalRep(fc, z, 0, 1, k32.c_str(), &field, &len, out), ZR_EINVAL);
    EXPECT_EQ(FsmSetExternalRep(fc, z, 0, 0, 0, 1, 0, k32.c_str(), 1, d1, 0, nullptr), ZR_EINVAL);
    EXPECT_EQ(FsmSetExternalRep(fc, z, 0, 0, 0, 1, 0, "k", 65, d65.data(), 0, nullptr), ZR_EINVAL);
}

TEST_F(Ext, LinksAffinitiesAndLayout)
{
    uint64_t d = ns().Mkdir(R, "dir");
    uint64_t f = ns().Mkfile(d, "named");
    LinkDescriptor_t next = {};
    // Without a previous descriptor the walk starts at the file's first link, and the message says
    // so with a 1 at 32. Handing back the descriptor just received asks for the one after it, and
    // ZR_ENOENT ends the walk.
    ASSERT_EQ(FsmGetLinkInfo(fc, f, nullptr, &next), ZR_OK);
    EXPECT_EQ(be(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&next), reinterpret_cast<uint8_t *>(&next) + 8), 0,
                 8),
              d);     // kept in wire byte order
    EXPECT_STREQ(next.name, "named");
    EXPECT_EQ(be(last(VOP_GETLINKINFO), 32, 4), 1u);
    LinkDescriptor_t after = {};
    EXPECT_EQ(FsmGetLinkInfo(fc, f, &next, &after), ZR_ENOENT);
    std::vector<uint8_t> m = last(VOP_GETLINKINFO);
    ASSERT_EQ(m.size(), 40u + 264);
    EXPECT_EQ(be(m, 32, 4), 0u);
    // The descriptor returns to the manager byte for byte. That is why it is kept in wire order: a
    // caller that converted its fields would send back a different position.
    EXPECT_EQ(0, memcmp(&m[40], &next, 264));

    zrnode_t *z = node(f);
    uint64_t a = 0x4242;
    ASSERT_EQ(FsmAffinityApi(z, &a, 0x2), ZR_OK);
    // Cleared between the set (0x2) and the get (0x1), so that the value found afterwards must
    // have come from the manager.
    a = 0;
    ASSERT_EQ(FsmAffinityApi(z, &a, 0x1), ZR_OK);
    EXPECT_EQ(a, 0x4242u);
    EXPECT_EQ(be(last(VOP_AFFINITY_API), 40, 8), 0u);     // a get sends no affinity

    {
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        // More keys than one call returns, so that the cut at 255 can be seen with a room of 400.
        for (uint64_t i = 1; i <= 300; i++)
            mgr.xnode.affinity_list.push_back(i);
    }
    struct Case {
        uint32_t room, want;
    } cases[] = {{255, 255}, {10, 10}, {400, 255}};
    for (const Case &c : cases) {
        // Always 400 zeroed slots, whatever room is stated, so keys[n] exists in each row and
        // would show a key written past the count.
        std::vector<uint64_t> keys(400, 0);
        uint32_t n = c.room;
        ASSERT_EQ(FsmGetAffinityListApi(z, keys.data(), &n), ZR_OK);
        EXPECT_EQ(n, c.want);
        EXPECT_EQ(keys[0], __builtin_bswap64(1));     // wire byte order
        EXPECT_EQ(keys[n], 0u);
    }
    // The request is a bare header with no body to state the room in, so a room of 10 has to be
    // honoured when the reply is copied out.
    EXPECT_EQ(last(VOP_AFFINITYLIST_API).size(), H);

    ExtAttr_t x = {};
    // Set beforehand to show that the call fills in single fields and does not clear the whole
    // structure.
    x.e_unused1 = 0x99;
    ASSERT_EQ(FsmGetExtAttr(fc, f, &x), ZR_OK);
    EXPECT_EQ(x.e_stripe_depth, 2u);
    EXPECT_EQ(x.e_stripe_breadth, tk::kBreadth);
    EXPECT_EQ(x.e_stripe_clusters, 8u);
    EXPECT_EQ(x.e_native_format, uint64_t{VOP_FILETYPE_REG} << 56);    // unconverted
    EXPECT_EQ(x.e_unused1, 0x99u);
}

TEST_F(Ext, MovesAndSwaps)
{
    zrnode_t *a = file("a"), *b = file("b");
    zrExtent_t ext[24];
    int n = 24;
    // Gives the first file its blocks; the second has none yet, so the extent found there after
    // the swap must have come over from the first.
    ASSERT_EQ(write_token(a, 0, 8 * kBlock, ext, &n), ZR_OK);
    // A value other than the expected 0, so that the check proves the call wrote the count.
    uint64_t blocks = 7;
    ASSERT_EQ(FsmSwapExtents(a, b->zr_cookie, 5, 1, 2, &blocks), ZR_OK);
    EXPECT_EQ(blocks, 0u);
    EXPECT_EQ(alloc().Extents(b->zr_cookie).size(), 1u);
    std::vector<uint8_t> m = last(VOP_SWAPEXTENTS);
    EXPECT_EQ(be(m, 32, 8), b->zr_cookie);
    EXPECT_EQ(be(m, 48, 4), 5u);

    uint64_t next = 0;
    ASSERT_EQ(FsmSwapRange(a, b->zr_cookie, 0, 4 * kBlock, tmspec_t{3, 4}, 1, 5, 6, &next, &blocks), ZR_OK);
    EXPECT_EQ(next, 4u * kBlock);
    EXPECT_EQ(blocks, 8u * kBlock / 512);     // 512-byte units
    m = last(VOP_SWAPRANGE);
    EXPECT_EQ(be(m, 56, 4), 3u);
    EXPECT_EQ(be(m, 72, 4), 1u);

    VopGetattrV4D_t sa = {}, ta = {};
    ASSERT_EQ(FsmMoveRange(a, b->zr_cookie, 0, kBlock, 2 * kBlock, tmspec_t{1, 2}, tmspec_t{3, 4}, 0x8, 10, 20, &next,
                           &sa, &ta),
              ZR_OK);
    EXPECT_EQ(next, 2u * kBlock);
    EXPECT_EQ(sa.filetype, VOP_FILETYPE_REG);
    m = last(VOP_MOVERANGE);
    ASSERT_EQ(m.size(), size_t{VOP_MOVERANGE_H_SIZE});
    EXPECT_EQ(be(m, 48, 8), kBlock);
    EXPECT_EQ(be(m, 80, 4), 10u);
    EXPECT_EQ(be(m, 88, 4), 0x8u);
    EXPECT_EQ(FsmSwapExtents(a, 0x99999, 0, 0, 0, &blocks), ZR_ENOENT);
    // The count still held the result of the range swap, so a failing call clears it too.
    EXPECT_EQ(blocks, 0u);
}

// A bulk request as the external interface hands it: the fixed head and
// room for count entries.
template <typename Rec, typename Entry> struct Bulk {
    std::vector<uint8_t> bytes;
    // Zeroed, so fields and names a test does not set are 0 and empty. Entries follow the 16-byte
    // head at a stride of the full entry size, with the name field at its full width.
    explicit Bulk(size_t count) : bytes(16 + sizeof(Entry) * count, 0) {}
    // Worked out from the vector at each call, so a copied request points into its own bytes and
    // can be changed without touching the one it was copied from.
    Rec *rec() { return reinterpret_cast<Rec *>(bytes.data()); }
    Entry *entry(size_t i) { return reinterpret_cast<Entry *>(bytes.data() + 16 + sizeof(Entry) * i); }
};

TEST_F(Ext, BulkCreate)
{
    uint64_t d = ns().Mkdir(R, "bulk");
    zrnode_t *dir = node(d, VOP_FILETYPE_DIR);
    Bulk<BulkCreate_t, BulkCreate1_t> b(2);
    b.rec()->bc_count = 2;
    // The size covers the head as well as the entries; the checks of the count against the record
    // depend on it.
    b.rec()->bc_msgsize = static_cast<uint32_t>(b.bytes.size());
    b.rec()->bc_flags = 0x8201;
    const char *names[] = {"one", "second"};
    for (int i = 0; i < 2; i++) {
        BulkCreate1_t *e = b.entry(i);
        snprintf(e->bc_name, sizeof e->bc_name, "%s", names[i]);
        // Despite its name, this field states the length of the file's name, and a value that
        // disagrees with the string is refused below.
        e->bc_reserved = static_cast<uint32_t>(strlen(names[i]));
        e->bc_mode = 0640;
        e->bc_filetype = VOP_FILETYPE_REG;
        // Only the first entry has the bit that lets bc_allocflags through; the same value in the
        // second must go out as 0.
        e->bc_flags1 = i == 0 ? 0x2 : 0;
        e->bc_allocflags = 0x77;
        e->bc_size = 100;
    }
    b.entry(1)->bc_dm_attr_data_len = 3;
    memcpy(b.entry(1)->bc_dm_attr_name, "dmattr01", 8);
    memcpy(b.entry(1)->bc_dm_attr_data, "xyz", 3);
    FsmMsgBuf_t *rep = nullptr;
    uint32_t flags = 0, rgen = 99;
    ASSERT_EQ(FsmBulkCreate(dir, 0, b.rec(), &rgen, &rep, &flags), ZR_OK);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rgen, fc->fc_open_rgen);
    for (int i = 0; i < 2; i++) {
        VopCreateRD_t cr;
        // The reply has one header and then records of 168 bytes, in the order of the request.
        // Moving the start by 168 for each file puts the next record where a body is expected
        // after a header, so each is read as a message of 24 + 168.
        ASSERT_EQ(zrfsmsg_get_body(VopCreateV2RDFields, &cr, rep->mb_msgaddr + 168 * i, 24 + 168, 24 + 168), 0);
        EXPECT_EQ(cr.file_cookie, ns().Lookup(d, names[i]));
    }
    // The reply buffer is the caller's to give back, together with the flags the call returned,
    // and only once the records have been read.
    cleanup_msgbufs(nullptr, rep, flags);

    std::vector<uint8_t> m = last(VOP_BULKCREATE);
    // After 80 fixed bytes each entry takes 264 + 8, that is 272. The name begins at 256 within
    // the entry, so the second entry starts at 352 and its name at 608.
    ASSERT_EQ(m.size(), 80u + 264 + 8 + 264 + 8);
    EXPECT_EQ(be(m, 32, 4), 2u);
    EXPECT_EQ(be(m, 36, 4), 264u + 8 + 264 + 8);
    EXPECT_EQ(be(m, 40, 4), 0x89u);
    EXPECT_EQ(be(m, 44, 4), 1u);
    EXPECT_EQ(be(m, 80, 4), 272u);          // the next entry
    EXPECT_EQ(be(m, 84, 4), 0x77u);         // taken: bc_flags1 0x2
    EXPECT_EQ(text(m, 80 + 256), "one");
    EXPECT_EQ(be(m, 352, 4), 0u);           // the last
    EXPECT_EQ(be(m, 356, 4), 0u);           // not taken
    EXPECT_EQ(be(m, 352 + 88, 2), 3u);
    EXPECT_EQ(text(m, 352 + 80), "dmattr01");
    EXPECT_EQ(text(m, 352 + 96), "xyz");
    EXPECT_EQ(text(m, 352 + 256), "second");

    struct Case {
        const char *what;
        // Each edit spoils one thing in a fresh copy of the good request; the entry handed in is
        // the first, whose name "one" has 3 characters.
        std::function<void(BulkCreate_t *, BulkCreate1_t *)> edit;
        ZrError_t want;
    } cases[] = {
        {"no file", [](BulkCreate_t *r, BulkCreate1_t *) { r->bc_count = 0; }, ZR_EINVAL},
        {"more files than the record holds", [](BulkCreate_t *r, BulkCreate1_t *) { r->bc_count = 3; }, ZR_EINVAL},
        {"a name longer than stated", [](BulkCreate_t *, BulkCreate1_t *e) { e->bc_reserved = 2; }, ZR_EINVAL},
        {"a name shorter than stated", [](BulkCreate_t *, BulkCreate1_t *e) { e->bc_reserved = 5; }, ZR_EINVAL},
        {"a stated length past the field", [](BulkCreate_t *, BulkCreate1_t *e) { e->bc_reserved = 5000; }, ZR_EINVAL},
        {"too much attribute data", [](BulkCreate_t *, BulkCreate1_t *e) { e->bc_dm_attr_data_len = 129; },
         ZR_EINVAL},
    };
    size_t n0 = sent(VOP_BULKCREATE).size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bulk<BulkCreate_t, BulkCreate1_t> x = b;
        c.edit(x.rec(), x.entry(0));
        // A pointer that is neither null nor usable, to show that a refused call resets it and
        // leaves the caller nothing to release.
        rep = reinterpret_cast<FsmMsgBuf_t *>(1);
        EXPECT_EQ(FsmBulkCreate(dir, 0, x.rec(), nullptr, &rep, &flags), c.want);
        EXPECT_EQ(rep, nullptr);
    }
    EXPECT_EQ(sent(VOP_BULKCREATE).size(), n0);

    // Past 64 KiB of entries: 52 files with names of 1000 bytes.
    Bulk<BulkCreate_t, BulkCreate1_t> big(52);
    // Each entry takes 264 + 1000 bytes on the wire, so 52 of them come to 65728, just above
    // 65536, while 51 would come to 64464.
    big.rec()->bc_count = 52;
    big.rec()->bc_msgsize = static_cast<uint32_t>(big.bytes.size());
    for (int i = 0; i < 52; i++) {
        // The bytes after the 1000 letters are still zero from the constructor and end the name.
        memset(big.entry(i)->bc_name, 'a' + i % 26, 1000);
        big.entry(i)->bc_reserved = 1000;
    }
    EXPECT_EQ(FsmBulkCreate(dir, 0, big.rec(), nullptr, &rep, &flags), ZR_ENOMEM);
}

TEST_F(Ext, BulkLink)
{
    uint64_t d = ns().Mkdir(R, "links");
    uint64_t f = ns().Mkfile(R, "target");
    zrnode_t *dir = node(d, VOP_FILETYPE_DIR);
    Bulk<BulkLink_t, BulkLinkEntry_t> b(2);
    b.rec()->bl_entry_count = 2;
    b.rec()->bl_msgsize = static_cast<uint32_t>(b.bytes.size());
    // Bit 0x1 would unlink instead; the bits above the low four are not sent.
    b.rec()->bl_flags = 0x32;
    const char *names[] = {"l1", "second"};
    for (int i = 0; i < 2; i++) {
        BulkLinkEntry_t *e = b.entry(i);
        snprintf(e->ble_name, sizeof e->ble_name, "%s", names[i]);
        e->ble_name_len = static_cast<uint32_t>(strlen(names[i]));
        // Both names link to the same file, so one cookie is expected in the entries.
        e->ble_inode = f;
        e->ble_gen = SimNamespace::kGen;
        e->ble_flags = 0x5;
    }
    VopGetattrV4D_t pa = {};
    ASSERT_EQ(FsmBulkLink(dir, b.rec(), 7, 8, &pa), ZR_OK);
    EXPECT_EQ(ns().Lookup(d, "second"), f);
    EXPECT_EQ(pa.filetype, VOP_FILETYPE_DIR);
    std::vector<uint8_t> m = last(VOP_BULKLINK);
    // Here an entry is 24 + 8 bytes, its name starting at 16 within it: 56 + 2 * 32 is 120, the
    // entries' total of 64 stands at 36, and the step to the second entry is 32.
    ASSERT_EQ(m.size(), 56u + 24 + 8 + 24 + 8);
    EXPECT_EQ(be(m, 36, 4), 64u);
    EXPECT_EQ(be(m, 40, 4), 0x2u);          // the low four bits
    EXPECT_EQ(be(m, 44, 4), 1u);
    EXPECT_EQ(be(m, 48, 4), 7u);
    EXPECT_EQ(be(m, 56, 4), 32u);
    EXPECT_EQ(be(m, 60, 2), 0x5u);
    // The cookie is put together from the entry: the generation from bit 47 up, the inode number
    // below it.
    EXPECT_EQ(be(m, 64, 8), uint64_t{1} << 47 | f);
    EXPECT_EQ(text(m, 72), "l1");

    // Inode 0x1234 of generation 0x1ff: only the generation's low byte goes
    // in; an inode number reaching into its bits is masked.
    struct Case {
        uint64_t inode;
        uint32_t gen;
        // The generation 0x1ff is cut to 0xff, and 0xff << 47 is 0x7f800000000000. In the second
        // row the 0xff in the inode's upper bits is dropped, which leaves 1 << 47, or
        // 0x800000000000, over 0x1234.
        uint64_t cookie;
    } cases[] = {{0x1234, 0x1ff, 0x7f800000001234}, {0x1234 | (uint64_t{0xff} << 47), 0x01, 0x800000001234}};
    for (const Case &c : cases) {
        Bulk<BulkLink_t, BulkLinkEntry_t> x(1);
        x.rec()->bl_entry_count = 1;
        x.rec()->bl_msgsize = static_cast<uint32_t>(x.bytes.size());
        snprintf(x.entry(0)->ble_name, 256, "z");
        x.entry(0)->ble_name_len = 1;
        x.entry(0)->ble_inode = c.inode;
        x.entry(0)->ble_gen = c.gen;
        // No such file exists, but the request does go out before the manager refuses it, so its
        // cookie can be read from the last message. The directory's attributes may be left out
        // with a null pointer.
        EXPECT_EQ(FsmBulkLink(dir, x.rec(), 0, 0, nullptr), ZR_ENOENT);
        EXPECT_EQ(be(last(VOP_BULKLINK), 64, 8), c.cookie);
    }
    Bulk<BulkLink_t, BulkLinkEntry_t> x = b;
    // The name "second" has 6 characters, so a stated 3 is refused, as in the bulk create.
    x.entry(1)->ble_name_len = 3;
    EXPECT_EQ(FsmBulkLink(dir, x.rec(), 0, 0, nullptr), ZR_EINVAL);
    x.rec()->bl_entry_count = 0;
    EXPECT_EQ(FsmBulkLink(dir, x.rec(), 0, 0, nullptr), ZR_EINVAL);
}

} // namespace
