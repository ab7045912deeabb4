// Golden bytes of every node operation, token, space and extended node
// record: each field's value, written
// big-endian at the offset the protocol gives it, every other byte zero
// (pads are written as zeros over whatever the buffer held), and the decode
// of those bytes encoding to the same bytes again.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "include/zrfsmsg.h"
#include "include/zrtokenrec.h"
#include "include/zrvopext.h"
#include "include/zrvoprec.h"

namespace {

// Checks message records against offset lists written by hand. Each test fills a record with
// telling values and hands golden the field table, the message size and a list of Field entries;
// golden builds the expected message from that list and compares it with the encoded one. Offsets
// count from the start of the message, header included. Helpers such as attr and attr_at go in
// pairs, one giving the record and the other its expected bytes at a chosen base, so the values of
// both must be changed together.
struct Field {
    size_t off;      // from the start of the message
    size_t width;    // bytes
    uint64_t value;
};

using Fields = std::vector<Field>;

// Joins two lists into a new one, so that a longer version of a message can be written as the
// shorter one plus its additions. The order is free, since each entry has an absolute offset; if
// two entries overlapped, the later one would win.
Fields operator+(Fields a, const Fields &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes any pair of field table and record type that zrfsmsg_put_body and zrfsmsg_get_body accept.
// It checks the encoding, the refusal of a short message and the way back, in that order, because
// the decoding works on the bytes already found right.
template <typename F, typename T> void golden(const char *name, F fields, const T &rec, size_t size, const Fields &want)
{
    SCOPED_TRACE(name);
    // The buffer starts as 0xEE, so a pad that the encoder skips keeps that value and fails
    // against the expected zero.
    std::vector<uint8_t> m(size, 0xEE);
    ASSERT_EQ(zrfsmsg_put_body(fields, rec, m.data(), m.size(), size), 0);
    std::vector<uint8_t> expect(size, 0);
    for (size_t i = 0; i < ZRFSMSG_HDR_SIZE; i++)
        expect[i] = 0xEE;     // the header is not the record's
    for (const Field &f : want) {
        // Stops a wrong offset in a test's list from writing past the expected buffer.
        ASSERT_LE(f.off + f.width, size) << f.off;
        // Most significant byte first: width 4 and value 0x01020304 shift by 24, 16, 8 and 0 and
        // give 01 02 03 04.
        for (size_t i = 0; i < f.width; i++)
            expect[f.off + i] = static_cast<uint8_t>(f.value >> (8 * (f.width - 1 - i)));
    }
    for (size_t i = 0; i < size; i++)
        EXPECT_EQ(m[i], expect[i]) << "byte " << i;
    // A record one byte short does not decode; the whole one comes back.
    T back;
    // The buffer length is one less than the message size while the size asked for stays the same,
    // so the refusal comes from the missing last byte.
    EXPECT_NE(zrfsmsg_get_body(fields, &back, m.data(), size - 1, size), 0);
    ASSERT_EQ(zrfsmsg_get_body(fields, &back, m.data(), m.size(), size), 0);
    // The decoded record is compared by encoding it again and not with the source struct, since
    // padding inside the struct and members that this version does not carry have no defined
    // match. The fresh 0xEE filling makes the header bytes equal too.
    std::vector<uint8_t> again(size, 0xEE);
    ASSERT_EQ(zrfsmsg_put_body(fields, back, again.data(), again.size(), size), 0);
    EXPECT_EQ(again, m);
}

// The values count upwards through the record: the byte at offset n holds n + 1, from 0x01 at 0 to
// 0x78 at 119. Thus size at offset 24 begins with 0x19, and a swapped, shifted or byte-reversed
// field gives a mismatch that points to the place the byte came from.
VopGetattrV4D_t attr()
{
    VopGetattrV4D_t a = {};
    a.filetype = 0x01;
    a.fsid = 0x02;
    a.attr_flags = 0x03;
    a.misc_flags = 0x04;
    a.events = 0x05060708;
    a.nchildren = 0x090a0b0c;
    a.mode = 0x0d0e0f10;
    a.uid = 0x11121314;
    a.gid = 0x15161718;
    a.size = 0x191a1b1c1d1e1f20;
    a.blocks = 0x2122232425262728;
    a.seqno = 0x292a2b2c2d2e2f30;
    a.atime = {0x31323334, 0x35363738};
    a.ctime = {0x393a3b3c, 0x3d3e3f40};
    a.mtime = {0x41424344, 0x45464748};
    a.gen = 0x494a4b4c;
    a.user_flags = 0x4d4e4f50;
    a.nt_sd_key = 0x5152535455565758;
    a.affinity = 0x595a5b5c5d5e5f60;
    a.owner_zruuid = 0x6162636465666768;
    a.project_zruuid = 0x696a6b6c6d6e6f70;
    a.nsubdirs = 0x71727374;
    a.crttime = 0x75767778;
    return a;
}

// The attribute record at base: 120 bytes, or 112 without the last two.
Fields attr_at(size_t base, bool v4 = true)
{
    Fields f = {{base + 0, 1, 0x01},
                {base + 1, 1, 0x02},
                {base + 2, 1, 0x03},
                {base + 3, 1, 0x04},
                {base + 4, 4, 0x05060708},
                {base + 8, 4, 0x090a0b0c},
                {base + 12, 4, 0x0d0e0f10},
                {base + 16, 4, 0x11121314},
                {base + 20, 4, 0x15161718},
                {base + 24, 8, 0x191a1b1c1d1e1f20},
                {base + 32, 8, 0x2122232425262728},
                {base + 40, 8, 0x292a2b2c2d2e2f30},
                {base + 48, 4, 0x31323334},
                {base + 52, 4, 0x35363738},
                {base + 56, 4, 0x393a3b3c},
                {base + 60, 4, 0x3d3e3f40},
                {base + 64, 4, 0x41424344},
                {base + 68, 4, 0x45464748},
                {base + 72, 4, 0x494a4b4c},
                {base + 76, 4, 0x4d4e4f50},
                {base + 80, 8, 0x5152535455565758},
                {base + 88, 8, 0x595a5b5c5d5e5f60},
                {base + 96, 8, 0x6162636465666768},
                {base + 104, 8, 0x696a6b6c6d6e6f70}};
    // The last two fields take bytes 112 to 119. Records that embed the shorter form pass false,
    // and their next field then starts 112 bytes after the base.
    if (v4)
        f = f + Fields{{base + 112, 4, 0x71727374}, {base + 116, 4, 0x75767778}};
    return f;
}

VopGetattrV2D_t attr_v2()
{
    VopGetattrV4D_t a = attr();
    VopGetattrV2D_t b;
    // This holds only while the shorter struct is a leading part of the longer one in memory. A
    // member inserted in just one of them would shift the values here, and the comparison with
    // attr_at would fail.
    memcpy(&b, &a, sizeof b);     // the same fields in the same places
    return b;
}

TEST(VopRecords, AttributeRecords)
{
    golden("VopGetattrV4D", VopGetattrV4DFields, attr(), 24 + 120, attr_at(24));
    golden("VopGetattrV2D", VopGetattrV2DFields, attr_v2(), 24 + 112, attr_at(24, false));
}

TEST(VopRecords, LookupGetSetAttributes)
{
    // The first request has no gaps: an 8-byte cookie at 24, then 4-byte fields at 32 and 36.
    VopLookupH_t lq = {0x1111111111111111, 6, 1};
    golden("VopLookupH", VopLookupHFields, lq, VOP_LOOKUP_H_SIZE,
           {{24, 8, 0x1111111111111111}, {32, 4, 6}, {36, 4, 1}});
    VopLookupV5RD_t lr = {};
    lr.file_cookie = 0xa1a2a3a4a5a6a7a8;
    lr.partgroup = 0xb1b2b3b4;
    lr.lkup_idiext_flags = 0xc1c2c3c4;
    lr.op_flags = 0xd1d2d3d4;
    lr.crttime = 0xe1e2e3e4;
    lr.special_rdev = 0xf1f2f3f4f5f6f7f8;
    lr.native_format = 0x8182838485868788;
    lr.frblock = 0x9192939495969798;
    lr.base = 0x7172737475767778;
    lr.end = 0x6162636465666768;
    // The attributes sit in the middle of the reply, at 88. They take 120 bytes, so the two fields
    // after them start at 208.
    lr.attr = attr();
    lr.VopLkUpRspVer = 5;
    // 216 is the first byte after this very field, which lies at 212 and is 4 bytes wide.
    lr.VopLkUpNmOffset = 216;
    golden("VopLookupV5RD", VopLookupV5RDFields, lr, VOP_LOOKUP_RD_SIZE,
           Fields{{24, 8, 0xa1a2a3a4a5a6a7a8},
                  {32, 4, 0xb1b2b3b4},
                  {36, 4, 0xc1c2c3c4},
                  {40, 4, 0xd1d2d3d4},
                  {44, 4, 0xe1e2e3e4},
                  {48, 8, 0xf1f2f3f4f5f6f7f8},
                  {56, 8, 0x8182838485868788},
                  {64, 8, 0x9192939495969798},
                  {72, 8, 0x7172737475767778},
                  {80, 8, 0x6162636465666768},
                  {208, 4, 5},
                  {212, 4, 216}} +
               attr_at(88));
    VopCookieH_t cq = {0x0102030405060708};
    golden("VopCookieH", VopCookieHFields, cq, VOP_COOKIE_H_SIZE, {{24, 8, 0x0102030405060708}});

    // The record is encoded twice. The first pass puts ones into the members that must not reach
    // the message, and the second runs the full comparison.
    VopSetattrV2H_t sq = {};
    sq.file_cookie = 0x1112131415161718;
    sq.attr_flags = 0x21;
    sq.align1 = 0xff;              // never taken
    sq.align2 = 0xffff;
    sq.crttime = 0x22232425;
    sq.valid_mask = 0x26272829;
    sq.mode = 0x2a2b2c2d;
    sq.uid = 0x2e2f3031;
    sq.gid = 0x32333435;
    sq.size = 0x3637383940414243;
    // All ones, so that a leak into bytes 64 to 71 could not be taken for the zeros required
    // there.
    sq.blocks = 0xffffffffffffffff;
    sq.atime = {0x44454647, 0x48494a4b};
    sq.mtime = {0x4c4d4e4f, 0x50515253};
    sq.ctime = {0x54555657, 0x58595a5b};
    sq.events = 0x5c5d5e5f;
    sq.user_flags = 0x60616263;
    sq.nt_sd_key = 0x6465666768696a6b;
    // Encoded by hand to look at the forced zeros alone; the 0xEE filling also tells a written
    // zero from a byte left untouched.
    std::vector<uint8_t> m(VOP_SETATTR_H_SIZE, 0xEE);
    ASSERT_EQ(zrfsmsg_put_body(VopSetattrV2HFields, sq, m.data(), m.size(), VOP_SETATTR_H_SIZE), 0);
    EXPECT_EQ(m[33], 0);
    EXPECT_EQ(m[34], 0);
    for (int i = 64; i < 72; i++)
        EXPECT_EQ(m[i], 0) << i;
    // Now cleared for golden. The list below has no entry for 33 to 35 or 64 to 71, so these bytes
    // are expected to be zero there as well.
    sq.align1 = 0;
    sq.align2 = 0;
    sq.blocks = 0;
    golden("VopSetattrV2H", VopSetattrV2HFields, sq, VOP_SETATTR_H_SIZE,
           {{24, 8, 0x1112131415161718},
            {32, 1, 0x21},
            {36, 4, 0x22232425},
            {40, 4, 0x26272829},
            {44, 4, 0x2a2b2c2d},
            {48, 4, 0x2e2f3031},
            {52, 4, 0x32333435},
            {56, 8, 0x3637383940414243},
            {72, 4, 0x44454647},
            {76, 4, 0x48494a4b},
            {80, 4, 0x4c4d4e4f},
            {84, 4, 0x50515253},
            {88, 4, 0x54555657},
            {92, 4, 0x58595a5b},
            {96, 4, 0x5c5d5e5f},
            {100, 4, 0x60616263},
            {104, 8, 0x6465666768696a6b}});
    VopSetattrRD_t sr = {0x7172737475767778};
    golden("VopSetattrRD", VopSetattrRDFields, sr, VOP_SETATTR_RD_SIZE, {{24, 8, 0x7172737475767778}});
}

TEST(VopRecords, Resynchronisation)
{
    VopGetResyncAttrH_t q = {0x0102030405060708, 0x1112131415161718};
    golden("VopGetResyncAttrH", VopGetResyncAttrHFields, q, VOP_RESYNC_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}});
    // One struct serves both reply versions; the field table passed to golden decides whether
    // modify_seqno is carried.
    VopGetResyncAttrV2D_t p = {};
    p.attr = attr();
    p.extent_count = 3;
    Fields ext;
    // The index is added to each value, so an extent stored in the wrong slot is seen.
    for (uint32_t i = 0; i < VOP_RESYNC_EXTENTS; i++) {
        p.extent[i] = {0xf0000000 + i, 0xe0000000 + i, 0xd000000000000000 + i, 0xc000000000000000 + i,
                       0xb000000000000000 + i};
        // The attributes end at 24 + 120 = 144, the count takes 4 bytes and a pad of 4 follows, so
        // the extents start at 152. Each has 32 bytes: extent 1 lies at 184 to 215. All slots are
        // written, although extent_count says 3.
        size_t o = 152 + 32 * i;
        ext = ext + Fields{{o, 4, 0xf0000000 + i},
                           {o + 4, 4, 0xe0000000 + i},
                           {o + 8, 8, 0xd000000000000000 + i},
                           {o + 16, 8, 0xc000000000000000 + i},
                           {o + 24, 8, 0xb000000000000000 + i}};
    }
    p.modify_seqno = 0x8182838485868788;
    Fields common = attr_at(24) + Fields{{144, 4, 3}} + ext;
    golden("VopGetResyncAttrV2D", VopGetResyncAttrV2DFields, p, VOP_RESYNC_V2_RD_SIZE,
           common + Fields{{472, 8, 0x8182838485868788}});
    // The older reply has no such field, so its list stops after the extents.
    p.modify_seqno = 0;
    golden("VopGetResyncAttrV1D", VopGetResyncAttrV1DFields, p, VOP_RESYNC_RD_SIZE, common);
}

TEST(VopRecords, OpenCloseAndOneWayMessages)
{
    // The fields narrow from 8 to 2 to 1 byte; whatever follows offset 34 up to the message size
    // must be zero.
    VopOpenH_t oq = {0x0102030405060708, 0x0a0b, 0x0c};
    golden("VopOpenH", VopOpenHFields, oq, VOP_OPEN_H_SIZE, {{24, 8, 0x0102030405060708}, {32, 2, 0x0a0b}, {34, 1, 0x0c}});
    // The initialisers follow the member order of the struct. Here that is also the order on the
    // wire: 4, 2 and 2 bytes fill 24 to 31, and the 8-byte fields then follow without a gap.
    VopOpenRD_t orp = {0x11121314, 0x1516, 0x1718, 0x2122232425262728, 0x3132333435363738, 0x4142434445464748,
                       0x5152535455565758, 0x6162636465666768};
    golden("VopOpenRD", VopOpenRDFields, orp, VOP_OPEN_RD_SIZE,
           {{24, 4, 0x11121314},
            {28, 2, 0x1516},
            {30, 2, 0x1718},
            {32, 8, 0x2122232425262728},
            {40, 8, 0x3132333435363738},
            {48, 8, 0x4142434445464748},
            {56, 8, 0x5152535455565758},
            {64, 8, 0x6162636465666768}});
    // The fourth value has its top bits set, so it would show a field cut to 32 bits or less.
    VopCloseH_t cq = {0x0102030405060708, 0x0c03, 0x1112131415161718, 0xFFFFFFFFFFFFF03Full, 0x2122232425262728};
    // The part shared by both close requests. The 2-byte field at 32 is followed by six zero
    // bytes, because the next one starts at 40.
    Fields plain = {{24, 8, 0x0102030405060708}, {32, 2, 0x0c03}, {40, 8, 0x1112131415161718}};
    golden("VopCloseBlockletH", VopCloseBlockletHFields, cq, VOP_CLOSE_BLOCKLET_H_SIZE,
           plain + Fields{{48, 8, 0xFFFFFFFFFFFFF03Full}, {56, 8, 0x2122232425262728}});
    // The V2 table carries neither member, so the same struct is used again with both cleared.
    cq.offset = cq.length = 0;
    golden("VopCloseV2H", VopCloseV2HFields, cq, VOP_CLOSE_H_SIZE, plain);
    // The first field of this reply is at 48, not 24. Bytes 24 to 47 belong to the body but carry
    // nothing and must be written as zeros.
    VopCloseRD_t cr = {0x3132333435363738, 0x0003};
    golden("VopCloseRD", VopCloseRDFields, cr, VOP_CLOSE_RD_SIZE, {{48, 8, 0x3132333435363738}, {56, 2, 3}});
    VopOpenRetH_t rq = {0x4142434445464748, 0x0102, 0x03};
    golden("VopOpenRetH", VopOpenRetHFields, rq, VOP_OPENRET_H_SIZE,
           {{24, 8, 0x4142434445464748}, {32, 2, 0x0102}, {34, 1, 0x03}});
    VopTknRetH_t tq = {0x5152535455565758, 0x6162636465666768};
    golden("VopTknRetH", VopTknRetHFields, tq, VOP_TKNRET_H_SIZE,
           {{24, 8, 0x5152535455565758}, {32, 8, 0x6162636465666768}});
}

TEST(VopRecords, CreateInItsThreeVersions)
{
    // One struct holds the fields of all three versions. The lists grow from v4 to v5 to the full
    // one, so an offset set in v4 is checked in each version.
    VopCreateH_t q = {};
    q.parent_cookie = 0x0102030405060708;
    q.file_modes = 0x11121314;
    q.euid = 0x15161718;
    q.egid = 0x191a1b1c;
    q.attr_flags = 0x03;
    q.op_flags = 0x1d1e1f20;
    q.crttime = 0x21222324;
    q.affinity = 0x2526272829303132;
    q.nt_sd_key = 0x3334353637383940;
    q.ctime = {0x41424344, 0x45464748};
    q.valid_mask = 0x0060;
    q.sharemode = 0x49;
    q.recreate_cookie = 0x5152535455565758;
    q.recreate_gen = 0x61626364;
    q.recreate_lsn = 0x7172737475767778;
    // The single flag byte at 44 leaves 45 to 47 as a pad before the 4-byte field at 48.
    Fields v4 = {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}, {36, 4, 0x15161718}, {40, 4, 0x191a1b1c},
                 {44, 1, 0x03},           {48, 4, 0x1d1e1f20}, {52, 4, 0x21222324}, {56, 8, 0x2526272829303132},
                 {64, 8, 0x3334353637383940}};
    Fields v5 = v4 + Fields{{72, 4, 0x41424344}, {76, 4, 0x45464748}, {80, 2, 0x0060}};
    // The newest version puts sharemode at 82, right behind the 2-byte mask at 80. The pads are 83
    // to 87 before the cookie and 100 to 103 before the last field.
    golden("VopCreateV6H", VopCreateV6HFields, q, VOP_CREATE_V6_H_SIZE,
           v5 + Fields{{82, 1, 0x49}, {88, 8, 0x5152535455565758}, {96, 4, 0x61626364}, {104, 8, 0x7172737475767778}});
    // A copy with the newest fields cleared; it is cut down once more for the oldest version
    // below.
    VopCreateH_t q5 = q;
    q5.sharemode = 0;
    q5.recreate_cookie = 0;
    q5.recreate_gen = 0;
    q5.recreate_lsn = 0;
    golden("VopCreateV5H", VopCreateV5HFields, q5, VOP_CREATE_V5_H_SIZE, v5);
    q5.ctime = {0, 0};
    q5.valid_mask = 0;
    golden("VopCreateV4H", VopCreateV4HFields, q5, VOP_CREATE_V4_H_SIZE, v4);

    VopCreateRD_t r = {};
    r.file_cookie = 0x8182838485868788;
    r.partgroup = 0x91929394;
    r.flags = 0x80000001;
    r.special_rdev = 0xa1a2a3a4a5a6a7a8;
    r.native_format = 0xb1b2b3b4b5b6b7b8;
    r.frblock = 0xc1c2c3c4c5c6c7c8;
    r.base = 0xd1d2d3d4d5d6d7d8;
    r.end = 0xe1e2e3e4e5e6e7e8;
    // The create reply embeds the shorter attribute form, so nsubdirs and crttime are not part of
    // it.
    r.attr = attr_v2();
    r.last_synced_lsn = 0x1213141516171819;
    r.this_create_lsn = 0x2223242526272829;
    // The attributes start at 80 and have 112 bytes, which puts the two fields of the V3 reply at
    // 192 and 200.
    Fields v2 = Fields{{24, 8, 0x8182838485868788},
                       {32, 4, 0x91929394},
                       {36, 4, 0x80000001},
                       {40, 8, 0xa1a2a3a4a5a6a7a8},
                       {48, 8, 0xb1b2b3b4b5b6b7b8},
                       {56, 8, 0xc1c2c3c4c5c6c7c8},
                       {64, 8, 0xd1d2d3d4d5d6d7d8},
                       {72, 8, 0xe1e2e3e4e5e6e7e8}} +
                attr_at(80, false);
    golden("VopCreateV3RD", VopCreateV3RDFields, r, VOP_CREATE_V3_RD_SIZE,
           v2 + Fields{{192, 8, 0x1213141516171819}, {200, 8, 0x2223242526272829}});
    // The V2 reply ends with the attributes, and both members are cleared before the struct is
    // used for it.
    r.last_synced_lsn = r.this_create_lsn = 0;
    golden("VopCreateV2RD", VopCreateV2RDFields, r, VOP_CREATE_V2_RD_SIZE, v2);
}

TEST(VopRecords, RemoveRenameLink)
{
    // The last member, cookie, travels only in the V3 request, which appends it at 48 to an
    // otherwise equal layout.
    VopRemoveH_t q = {0x0102030405060708, 0x11121314, 0x15161718, 0x00000201, 3, 0x2122232425262728};
    Fields v1 = {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}, {36, 4, 0x15161718}, {40, 4, 0x201}, {44, 4, 3}};
    golden("VopRemoveHV3", VopRemoveHV3Fields, q, VOP_REMOVE_V3_H_SIZE, v1 + Fields{{48, 8, 0x2122232425262728}});
    q.cookie = 0;
    golden("VopRemoveH", VopRemoveHFields, q, VOP_REMOVE_H_SIZE, v1);
    // Two full attribute records stand back to back at 24 and 24 + 120 = 144; the flags follow at
    // 144 + 120 = 264.
    VopRemoveRD_t rr = {};
    rr.parent_attrs = attr();
    rr.target_attrs = attr();
    rr.flags = 0x31323334;
    rr.delete_error = 0x41424344;
    golden("VopRemoveRD", VopRemoveRDFields, rr, VOP_REMOVE_RD_SIZE,
           attr_at(24) + attr_at(144) + Fields{{264, 4, 0x31323334}, {268, 4, 0x41424344}});

    VopRenameH_t nq = {0x0102030405060708, 0x1112131415161718, 0x21222324, 0x25262728, 2, 2};
    golden("VopRenameH", VopRenameHFields, nq, VOP_RENAME_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 4, 0x21222324}, {44, 4, 0x25262728},
            {48, 4, 2}, {52, 4, 2}});
    // Three attribute records and nothing else: 24, 144 and 264, ending at byte 384.
    VopRenameRD_t nr = {attr(), attr(), attr()};
    golden("VopRenameRD", VopRenameRDFields, nr, VOP_RENAME_RD_SIZE, attr_at(24) + attr_at(144) + attr_at(264));

    // Laid out like the rename request up to offset 48, but with one 4-byte field there where
    // rename has two.
    VopLinkH_t kq = {0x0102030405060708, 0x1112131415161718, 0x21222324, 0x25262728, 2};
    golden("VopLinkH", VopLinkHFields, kq, VOP_LINK_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 4, 0x21222324}, {44, 4, 0x25262728},
            {48, 4, 2}});
}

TEST(VopRecords, SymbolicLinksPathsAndStreams)
{
    VopSymLinkH_t q = {0x0102030405060708, 0x11121314, 0x15161718, 10, 0x21222324, 0x3132333435363738,
                       0x4142434445464748};
    // The four fields common to both versions; V2 fills the space from 44 to 63 with three more.
    Fields v1 = {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}, {36, 4, 0x15161718}, {40, 4, 10}};
    golden("VopSymLinkV2H", VopSymLinkV2HFields, q, VOP_SYMLINK_V2_H_SIZE,
           v1 + Fields{{44, 4, 0x21222324}, {48, 8, 0x3132333435363738}, {56, 8, 0x4142434445464748}});
    q.recreate_gen = 0;
    q.recreate_cookie = q.recreate_lsn = 0;
    golden("VopSymLinkH", VopSymLinkHFields, q, VOP_SYMLINK_H_SIZE, v1);
    // As in the close reply, the first 24 body bytes are unused and must be zero.
    VopSymLinkRD_t r = {0x5152535455565758, 0x6162636465666768, 0x7172737475767778};
    golden("VopSymLinkRD", VopSymLinkRDFields, r, VOP_SYMLINK_RD_SIZE,
           {{48, 8, 0x5152535455565758}, {56, 8, 0x6162636465666768}, {64, 8, 0x7172737475767778}});

    VopFullPathReverseH_t fq = {0x0102030405060708, 0x1112131415161718, 0x92, 0x21222324};
    golden("VopFullPathReverseH", VopFullPathReverseHFields, fq, VOP_FULLPATH_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 4, 0x92}, {44, 4, 0x21222324}});
    VopFullPathReverseRDV2_t fr = {0x3132333435363738};
    // This size constant counts only the body, so the header's 24 bytes are added; the request
    // size above already includes them.
    golden("VopFullPathReverseRDV2", VopFullPathReverseRDV2Fields, fr, 24 + VOP_FULLPATH_V2_RD,
           {{24, 8, 0x3132333435363738}});

    VopNamedStreamH_t sq = {};
    sq.file_cookie = 0x0102030405060708;
    sq.flags = 0x1112;
    sq.op = 0x13;
    sq.namelen = 3;
    // In the list below the text is written as one big-endian number: the three bytes of "abc"
    // become 0x616263 with width 3.
    memcpy(sq.name, "abc", 3);
    sq.name[VOP_NAMEDSTREAM_NAMEMAX - 1] = 0x7a;   // the field's last byte
    // The field runs from 36 to 159. Marking its last byte shows that the whole fixed field is
    // carried and not just the 3 bytes that namelen gives.
    golden("VopNamedStreamH", VopNamedStreamHFields, sq, VOP_NAMEDSTREAM_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 2, 0x1112}, {34, 1, 0x13}, {35, 1, 3}, {36, 3, 0x616263},
            {159, 1, 0x7a}});
    VopNamedStreamD_t sr = {0x4142434445464748};
    golden("VopNamedStreamD", VopNamedStreamDFields, sr, 32, {{24, 8, 0x4142434445464748}});
}

TEST(VopRecords, PaddedTextLengths)
{
    // A text and its terminator, rounded up to eight bytes.
    EXPECT_EQ(VopPad8(0), 8u);
    // Seven characters and the terminator fill 8 bytes exactly. Eight characters need 9 and go up
    // to 16; 255 need 256, already a multiple of eight.
    EXPECT_EQ(VopPad8(7), 8u);
    EXPECT_EQ(VopPad8(8), 16u);
    EXPECT_EQ(VopPad8(255), 256u);
}

// ---------------------------------------------------------------------------
// Tokens, extents and space.

Fields quota_at(size_t b)
{
    // The record has 80 bytes without a gap: four 8-byte fields, two of 4, four of 8 and two of 4.
    // Each value repeats the field's number in the record, so a mismatch names the field whose
    // bytes were found.
    return {{b + 0, 8, 0x0101010101010101}, {b + 8, 8, 0x0202020202020202},  {b + 16, 8, 0x0303030303030303},
            {b + 24, 8, 0x0404040404040404}, {b + 32, 4, 0x05050505},        {b + 36, 4, 0x06060606},
            {b + 40, 8, 0x0707070707070707}, {b + 48, 8, 0x0808080808080808}, {b + 56, 8, 0x0909090909090909},
            {b + 64, 8, 0x0a0a0a0a0a0a0a0a}, {b + 72, 4, 0x0b0b0b0b},        {b + 76, 4, 0x0c0c0c0c}};
}
VopGetquotaD_t quota()
{
    // A positional list, so its order must follow the members of VopGetquotaD_t.
    return {0x0101010101010101, 0x0202020202020202, 0x0303030303030303, 0x0404040404040404, 0x05050505, 0x06060606,
            0x0707070707070707, 0x0808080808080808, 0x0909090909090909, 0x0a0a0a0a0a0a0a0a, 0x0b0b0b0b, 0x0c0c0c0c};
}
VopGetquotaV2D_t quota_v2()
{
    VopGetquotaV2D_t q = {};
    q.dq_type = 'D';
    // The dq_pad members do travel, unlike the align members of the attribute request, which are
    // forced to zero. They get values of their own to show it.
    q.dq_pad1 = 0x11;
    q.dq_pad2 = 0x1213;
    q.dq_pad3 = 0x14151617;
    q.dq_zruuid = 0x2122232425262728;
    q.dq_softlimit = 0x3132333435363738;
    q.dq_hardlimit = 0x4142434445464748;
    q.dq_cursize = 0x5152535455565758;
    q.dq_timeout = 0x61626364;
    q.dq_timelimit = 0x71727374;
    return q;
}
Fields quota_v2_at(size_t b)
{
    // The listed fields end at b + 48. Used at 80-byte steps, the record leaves b + 48 to b + 79
    // to be zero.
    return {{b, 1, 'D'},
            {b + 1, 1, 0x11},
            {b + 2, 2, 0x1213},
            {b + 4, 4, 0x14151617},
            {b + 8, 8, 0x2122232425262728},
            {b + 16, 8, 0x3132333435363738},
            {b + 24, 8, 0x4142434445464748},
            {b + 32, 8, 0x5152535455565758},
            {b + 40, 4, 0x61626364},
            {b + 44, 4, 0x71727374}};
}

TEST(TokenRecords, DataTokensAndExtents)
{
    // Two 4-byte and three 8-byte fields make the 32 bytes added to the header size.
    TokenDataExtentRD_t e = {0x01020304, 0x05060708, 0x1112131415161718, 0x2122232425262728, 0x3132333435363738};
    golden("TokenDataExtentRD", TokenDataExtentRDFields, e, 24 + 32,
           {{24, 4, 0x01020304}, {28, 4, 0x05060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728},
            {48, 8, 0x3132333435363738}});

    TokenDataH_t q = {0xa1a2a3a4a5a6a7a8, 0xb1b2b3b4b5b6b7b8, 0xc1c2c3c4c5c6c7c8, 0xd1d2d3d4d5d6d7d8,
                      0xe1e2e3e4e5e6e7e8, 0xf1f2f3f4,         0x9192,             0x8182838485868788,
                      0x7172737475767778};
    // The shortest request ends at 56; the next version continues there up to 80, and the newest
    // adds one 8-byte field at 80.
    Fields head = {{24, 8, 0xa1a2a3a4a5a6a7a8},
                   {32, 8, 0xb1b2b3b4b5b6b7b8},
                   {40, 8, 0xc1c2c3c4c5c6c7c8},
                   {48, 8, 0xd1d2d3d4d5d6d7d8}};
    Fields v3 = head + Fields{{56, 8, 0xe1e2e3e4e5e6e7e8}, {64, 4, 0xf1f2f3f4}, {68, 2, 0x9192},
                              {72, 8, 0x8182838485868788}};
    // Carries only the first four members. The others are given as 0 because the base version has
    // no place for them.
    TokenDataH_t q56 = {q.file_cookie, q.byte_offs, q.byte_len_hint, q.affinity, 0, 0, 0, 0, 0};
    golden("TokenDataH", TokenDataHFields, q56, TOKEN_DATA_H_SIZE, head);
    TokenDataH_t q80 = q;
    // The middle version lacks only this member, so the rest of the full request is kept.
    q80.allocation_session = 0;
    golden("TokenDataV3H", TokenDataV3HFields, q80, TOKEN_DATA_V3_H_SIZE, v3);
    golden("TokenDataV4H", TokenDataV4HFields, q, TOKEN_DATA_V4_H_SIZE, v3 + Fields{{80, 8, 0x7172737475767778}});

    // The quota record is embedded at 48, straight after the fixed fields.
    TokenDataV3RD_t r = {0x0102030405060708, 0x1112131415161718, 0x21222324, 0x31323334, quota()};
    golden("TokenDataV3RD", TokenDataV3RDFields, r, TOKEN_DATA_RD_FIXED,
           Fields{{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 4, 0x21222324},
                  {44, 4, 0x31323334}} +
               quota_at(48));
    // The older reply has the same four fields at the same offsets and no quota.
    TokenDataV2RD_t l = {0x0102030405060708, 0x1112131415161718, 0x21222324, 0x31323334};
    golden("TokenDataV2RD", TokenDataV2RDFields, l, TOKEN_DATA_V2_RD_FIXED,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 4, 0x21222324}, {44, 4, 0x31323334}});
}

TEST(TokenRecords, StripeGroupToken)
{
    // The 4-byte field at 24 is followed by a pad of 4, since the 8-byte one is aligned to 32.
    TokenPartV2H_t q = {0x01020304, 0x1112131415161718};
    golden("TokenPartV2H", TokenPartV2HFields, q, TOKEN_PART_H_SIZE, {{24, 4, 0x01020304}, {32, 8, 0x1112131415161718}});
    TokenPartV2RD_t r = {};
    r.total_blocks = 0x0102030405060708;
    r.free_blocks = 0x1112131415161718;
    r.flags = 0x21222324;
    r.stripe_breadth = 0x31323334;
    r.stripe_depth = 0x4142;
    r.deprecated_num_mirrors = 0x4344;
    r.device_flags = 0x4546;
    r.deprecated_mirror_read_method = 0x4748;
    r.multi_path_method = 0x494a;
    r.stripe_clusters = 0x51525354;
    // The name field starts at 64 and the next field at 320, so it has 256 bytes. "sg0" stands in
    // the list as 0x736730, and the rest of the field is zero from the initialiser.
    memcpy(r.partname, "sg0", 3);
    r.num_native_keys = 0x61626364;
    r.granted_reserved = 0x7172737475767778;
    r.alloc_type_mask = 0x8182838485868788;
    // Five 2-byte fields from 48 to 57 leave a pad at 58 and 59 before stripe_clusters; another
    // pad at 324 to 327 lies before the last two fields.
    golden("TokenPartV2RD", TokenPartV2RDFields, r, TOKEN_PART_RD_FIXED,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 4, 0x21222324}, {44, 4, 0x31323334},
            {48, 2, 0x4142}, {50, 2, 0x4344}, {52, 2, 0x4546}, {54, 2, 0x4748}, {56, 2, 0x494a},
            {60, 4, 0x51525354}, {64, 3, 0x736730}, {320, 4, 0x61626364}, {328, 8, 0x7172737475767778},
            {336, 8, 0x8182838485868788}});
}

TEST(TokenRecords, SpaceRequests)
{
    // The third member is an array of 8 bytes, which goes out in array order. Read as one
    // big-endian number it is the 0xa1a2a3a4a5a6a7a8 expected at 40.
    VopAllocSpaceH_t a = {0x0102030405060708, 0x1112131415161718, {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8},
                          0x2122232425262728};
    golden("VopAllocSpaceH", VopAllocSpaceHFields, a, VOP_ALLOCSPACE_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0xa1a2a3a4a5a6a7a8},
            {48, 8, 0x2122232425262728}});
    VopAllocSpaceApiH_t aq = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 0x3132333435363738,
                              0x4142434445464748, 0x5152, 0x6162};
    golden("VopAllocSpaceApiH", VopAllocSpaceApiHFields, aq, VOP_ALLOCSPACE_API_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728},
            {48, 8, 0x3132333435363738}, {56, 8, 0x4142434445464748}, {64, 2, 0x5152}, {66, 2, 0x6162}});
    // The inner braces are an extent record. It takes the same 32 bytes as in the token reply,
    // from 56 to 87, and the last field follows at 88.
    VopAllocSpaceApiRD_t ar = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 0x3132333435363738,
                               {0x41424344, 0x45464748, 0x5152535455565758, 0x6162636465666768, 0x7172737475767778},
                               0x8182838485868788};
    golden("VopAllocSpaceApiRD", VopAllocSpaceApiRDFields, ar, VOP_ALLOCSPACE_API_RD_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728},
            {48, 8, 0x3132333435363738}, {56, 4, 0x41424344}, {60, 4, 0x45464748}, {64, 8, 0x5152535455565758},
            {72, 8, 0x6162636465666768}, {80, 8, 0x7172737475767778}, {88, 8, 0x8182838485868788}});
    VopModifySpaceH_t m = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728};
    golden("VopModifySpaceH", VopModifySpaceHFields, m, VOP_MODIFYSPACE_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728}});
    VopPunchHoleH_t p = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728};
    golden("VopPunchHoleH", VopPunchHoleHFields, p, VOP_PUNCHHOLE_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728}});
    // A temporary will do here, since golden only reads the record through a const reference.
    golden("VopPunchHoleRD", VopPunchHoleRDFields, VopPunchHoleRD_t{0x0102030405060708}, VOP_PUNCHHOLE_RD_SIZE,
           {{24, 8, 0x0102030405060708}});
    VopPunchHoleApiRD_t pr = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 0x3132333435363738,
                              0x4142434445464748};
    golden("VopPunchHoleApiRD", VopPunchHoleApiRDFields, pr, VOP_PUNCHHOLE_API_RD_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728},
            {48, 8, 0x3132333435363738}, {56, 8, 0x4142434445464748}});
    golden("VopPerfectFitH", VopPerfectFitHFields, VopPerfectFitH_t{0x0102030405060708, 0x11121314},
           VOP_PERFECTFIT_H_SIZE, {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}});
    golden("VopPerfectFitRD", VopPerfectFitRDFields, VopPerfectFitRD_t{0x11121314}, VOP_PERFECTFIT_RD_SIZE,
           {{24, 4, 0x11121314}});
    // 0xFFFFFFFE has nearly every bit set, so it would show a carry or sign extension into its
    // neighbours at 32 and 40.
    golden("FsmCfBwmH", FsmCfBwmHFields, FsmCfBwmH_t{0x0102030405060708, 0x11121314, 0xFFFFFFFE, 0x31323334},
           FSM_CFBWM_H_SIZE, {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}, {36, 4, 0xFFFFFFFE}, {40, 4, 0x31323334}});
    golden("FsmDataRequestPartH", FsmDataRequestPartHFields, FsmDataRequestPartH_t{0x01020304}, FSM_DATAREQPART_H_SIZE,
           {{24, 4, 0x01020304}});
}

// ---------------------------------------------------------------------------
// Quotas.

TEST(ExtRecords, Quotas)
{
    golden("VopGetquotaD", VopGetquotaDFields, quota(), 24 + 80, quota_at(24));
    golden("VopGetquotaV2D", VopGetquotaV2DFields, quota_v2(), 24 + 80, quota_v2_at(24));
    // The struct is zeroed first, so the unused part of the name field is encoded as zeros, as the
    // list expects.
    VopGetquotaH_t q = {};
    q.qt_lookuptype = 0x01020304;
    q.qt_key = 0x1112131415161718;
    memcpy(q.qt_name, "qvuser", 6);
    golden("VopGetquotaH", VopGetquotaHFields, q, VOP_GETQUOTA_H_SIZE,
           {{24, 4, 0x01020304}, {32, 8, 0x1112131415161718}, {40, 6, 0x717675736572}});
    VopGetquotaRD_t r = {};
    r.v1 = quota();
    // Each v2 slot gets the same record. The list below names them at 104, 184, 264 and 344, 80
    // bytes apart, behind the v1 record that fills 24 to 103.
    for (auto &d : r.v2)
        d = quota_v2();
    golden("VopGetquotaV2RD", VopGetquotaV2RDFields, r, 24 + VOP_GETQUOTA_RD_BODY,
           quota_at(24) + quota_v2_at(104) + quota_v2_at(184) + quota_v2_at(264) + quota_v2_at(344));
    // The V1 reply is the first 80 bytes of the same struct; the v2 slots are left empty because
    // they are not carried.
    golden("VopGetquotaV1RD", VopGetquotaV1RDFields, VopGetquotaRD_t{quota(), {}}, 24 + 80, quota_at(24));
    VopSetquotaH_t s = {};
    memcpy(s.qt_name, "1000", 4);
    // Example: 0x85 as a signed char is -123, which widened to 32 bits is 0xFFFFFF85. The field
    // must carry all four bytes and not the letter alone.
    s.qt_type = 0xFFFFFF85;      // a type letter above 127, sign-extended
    s.qt_timelimit = 0x21222324;
    s.qt_softlimit = 0x3132333435363738;
    s.qt_hardlimit = 0x4142434445464748;
    // The name comes first here and fills 24 to 279, which puts the type at 280.
    golden("VopSetquotaH", VopSetquotaHFields, s, VOP_SETQUOTA_H_SIZE,
           {{24, 4, 0x31303030}, {280, 4, 0xFFFFFF85}, {284, 4, 0x21222324}, {288, 8, 0x3132333435363738},
            {296, 8, 0x4142434445464748}});
    golden("VopDirquotaH", VopDirquotaHFields, VopDirquotaH_t{0x0102030405060708, 0x11121314}, VOP_DIRQUOTA_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}});
    // Another reply whose only field stands at 48, behind 24 zero bytes.
    golden("VopDirquotaRD", VopDirquotaRDFields, VopDirquotaRD_t{0x21222324}, VOP_DIRQUOTA_RD_SIZE,
           {{48, 4, 0x21222324}});
}

TEST(ExtRecords, AttributesDescriptorsRepresentations)
{
    // 16 bytes of body, 24 + 16 = 40, with no gap; each field has a value of its own, down to the
    // two single bytes at 32 and 33.
    VopXattrHead_t x = {0x0102030405060708, 0x11, 0x12, 0x1314, 0x1516, 0x1718};
    golden("VopXattrHead", VopXattrHeadFields, x, 40,
           {{24, 8, 0x0102030405060708}, {32, 1, 0x11}, {33, 1, 0x12}, {34, 2, 0x1314}, {36, 2, 0x1516},
            {38, 2, 0x1718}});
    golden("VopGetSetNTSecurityH", VopGetSetNTSecurityHFields, VopGetSetNTSecurityH_t{0x0102030405060708},
           VOP_NTSD_H_SIZE, {{24, 8, 0x0102030405060708}});
    // The empty braces clear key_name before two characters are copied in. The field runs from 48
    // to 79, so the flags after it are at 80.
    VopGetExternalRepH_t g = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728, {}, 0x31323334};
    memcpy(g.key_name, "k1", 2);
    golden("VopGetExternalRepH", VopGetExternalRepHFields, g, VOP_GETEXTREP_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728},
            {48, 2, 0x6b31}, {80, 4, 0x31323334}});
    golden("VopGetExternalRepR", VopGetExternalRepRFields, VopGetExternalRepR_t{0x01020304, 0x11121314}, 32,
           {{24, 4, 0x01020304}, {28, 4, 0x11121314}});
    // The listed fields take 26 of the entry's 32 bytes; the last six are a pad and must be zero.
    VopExtRepEntry_t e = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 0x3132};
    golden("VopExtRepEntry", VopExtRepEntryFields, e, 24 + 32,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728}, {48, 2, 0x3132}});
    VopSetExternalRepH_t sr = {};
    sr.file_cookie = 0x0102030405060708;
    sr.file_offset = 0x1112131415161718;
    sr.data_offset = 0x2122232425262728;
    sr.length = 0x3132333435363738;
    memcpy(sr.key_name, "k1", 2);
    sr.entry_flags = 0x41424344;
    // Two bytes are declared as used, yet the byte at index 63 is set too: the data field has a
    // fixed 64 bytes, 96 to 159, and goes out whole whatever data_len says.
    sr.data_len = 2;
    sr.data[0] = 0xd1;
    sr.data[63] = 0xd2;
    sr.op_flags = 0x51525354;
    // The second data field starts at 164, directly after the 4-byte op_flags, and its index 63
    // lands at 227.
    sr.split_data[0] = 0xe1;
    sr.split_data[63] = 0xe2;
    golden("VopSetExternalRepH", VopSetExternalRepHFields, sr, VOP_SETEXTREP_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728},
            {48, 8, 0x3132333435363738}, {56, 2, 0x6b31}, {88, 4, 0x41424344}, {92, 4, 2}, {96, 1, 0xd1},
            {159, 1, 0xd2}, {160, 4, 0x51525354}, {164, 1, 0xe1}, {227, 1, 0xe2}});
}

TEST(ExtRecords, LinksAffinitiesMovesAndLayout)
{
    golden("VopGetLinkInfoH", VopGetLinkInfoHFields, VopGetLinkInfoH_t{0x0102030405060708, 1}, VOP_GETLINKINFO_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 4, 1}});
    // The 4-byte value at 24 needs a pad of 4 before the first 8-byte field at 32.
    golden("VopAffinityApiH", VopAffinityApiHFields, VopAffinityApiH_t{2, 0x0102030405060708, 0x1112131415161718},
           VOP_AFFINITY_H_SIZE, {{24, 4, 2}, {32, 8, 0x0102030405060708}, {40, 8, 0x1112131415161718}});
    golden("VopAffinityApiRD", VopAffinityApiRDFields, VopAffinityApiRD_t{0x0102030405060708}, VOP_AFFINITY_RD_SIZE,
           {{24, 8, 0x0102030405060708}});
    VopGetAffinityListApiRD_t al = {};
    al.num_keys = 0x01020304;
    al.affinity_keys[0] = 0xa1;
    // The first and last bytes of the array are marked. The last must land on the last byte of the
    // message, which ties the array's length to the message size.
    al.affinity_keys[sizeof al.affinity_keys - 1] = 0xa2;
    golden("VopGetAffinityListApiRD", VopGetAffinityListApiRDFields, al, VOP_AFFINITYLIST_RD_SIZE,
           {{24, 4, 0x01020304}, {32, 1, 0xa1}, {VOP_AFFINITYLIST_RD_SIZE - 1, 1, 0xa2}});
    // The inner braces are times, each of two 4-byte halves, so from 64 on the message is a run of
    // 4-byte fields up to 88.
    VopMoveRangeH_t mv = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 0x3132333435363738,
                          0x4142434445464748, {0x51525354, 0x55565758}, {0x61626364, 0x65666768}, 0x71727374,
                          0x75767778, 0x81828384};
    golden("VopMoveRangeH", VopMoveRangeHFields, mv, VOP_MOVERANGE_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728},
            {48, 8, 0x3132333435363738}, {56, 8, 0x4142434445464748}, {64, 4, 0x51525354}, {68, 4, 0x55565758},
            {72, 4, 0x61626364}, {76, 4, 0x65666768}, {80, 4, 0x71727374}, {84, 4, 0x75767778}, {88, 4, 0x81828384}});
    // The same shape as the remove reply, two attribute records, but with a single 8-byte field at
    // 264.
    VopMoveRangeRD_t mr = {attr(), attr(), 0x0102030405060708};
    golden("VopMoveRangeRD", VopMoveRangeRDFields, mr, VOP_MOVERANGE_RD_SIZE,
           attr_at(24) + attr_at(144) + Fields{{264, 8, 0x0102030405060708}});
    VopSwapRangeH_t sw = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 0x3132333435363738,
                          {0x41424344, 0x45464748}, 0x51525354, 0x55565758, 0x61626364};
    golden("VopSwapRangeH", VopSwapRangeHFields, sw, VOP_SWAPRANGE_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728},
            {48, 8, 0x3132333435363738}, {56, 4, 0x41424344}, {60, 4, 0x45464748}, {64, 4, 0x51525354},
            {68, 4, 0x55565758}, {72, 4, 0x61626364}});
    golden("VopSwapRangeRD", VopSwapRangeRDFields, VopSwapRangeRD_t{0x0102030405060708, 0x1112131415161718},
           VOP_SWAPRANGE_RD_SIZE, {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}});
    // Two cookies and three 4-byte fields; the field at 48 is not a multiple of eight long, so
    // what remains of the message after it must be zero.
    VopSwapExtentsH_t se = {0x0102030405060708, 0x1112131415161718, 0x21222324, 0x25262728, 0x31323334};
    golden("VopSwapExtentsH", VopSwapExtentsHFields, se, VOP_SWAPEXTENTS_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 4, 0x21222324}, {44, 4, 0x25262728},
            {48, 4, 0x31323334}});
    golden("VopSwapExtentsRD", VopSwapExtentsRDFields, VopSwapExtentsRD_t{0x0102030405060708},
           VOP_SWAPEXTENTS_RD_SIZE, {{24, 8, 0x0102030405060708}});
    // The first member is raw bytes sent in array order. The field at 40 ends at 47 and the next
    // starts at 56, which leaves 48 to 55 as a pad to be written as zeros.
    VopExtAttrRD_t ea = {{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8}, 0x1112131415161718, 0x2122232425262728,
                         0x31323334, 0x41424344, 0x51525354};
    golden("VopExtAttrRD", VopExtAttrRDFields, ea, VOP_EXTATTR_RD_SIZE,
           {{24, 8, 0xa1a2a3a4a5a6a7a8}, {32, 8, 0x1112131415161718}, {40, 8, 0x2122232425262728},
            {56, 4, 0x31323334}, {60, 4, 0x41424344}, {64, 4, 0x51525354}});
}

TEST(ExtRecords, BulkCreateAndLink)
{
    VopBulkCreateH_t bc = {0x0102030405060708, 0x11121314, 0x21222324, 0x31323334, 0x41424344};
    golden("VopBulkCreateH", VopBulkCreateHFields, bc, VOP_BULKCREATE_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}, {36, 4, 0x21222324}, {40, 4, 0x31323334},
            {44, 4, 0x41424344}});
    VopBulkCreateD_t d = {};
    d.bulk_create_next = 0x01020304;
    d.bulk_create_alloc_flags = 0x05060708;
    d.bulk_create_file_modes = 0x090a0b0c;
    d.bulk_create_attr_flags = 0x0d0e;
    d.bulk_create_filetype = 0x0f;
    d.bulk_create_euid = 0x11121314;
    d.bulk_create_egid = 0x15161718;
    d.bulk_create_size = 0x2122232425262728;
    d.bulk_create_allocsize = 0x3132333435363738;
    d.bulk_create_mtime_sec = 0x41424344;
    d.bulk_create_mtime_nsec = 0x45464748;
    d.bulk_create_ctime_sec = 0x51525354;
    d.bulk_create_ctime_nsec = 0x55565758;
    d.bulk_create_affinity = 0x6162636465666768;
    d.bulk_create_ntsd_key = 0x7172737475767778;
    d.bulk_create_dm_eventset = 0x8182838485868788;
    // Raw bytes again, copied with a length of 8, so the literal's terminator is left out.
    memcpy(d.bulk_create_dm_attr_name, "\x91\x92\x93\x94\x95\x96\x97\x98", 8);
    d.bulk_create_dm_attr_data_len = 0xa1a2;
    d.bulk_create_dm_attr_data[0] = 0xb1;
    // Index 127 lands at 120 + 127 = 247, the last byte of the entry's fixed part: 248 - 24 = 224
    // bytes. The 2-byte length at 112 does not shorten the field.
    d.bulk_create_dm_attr_data[127] = 0xb2;
    // The entry as it stands in a message at byte 24.
    golden("VopBulkCreateD", VopBulkCreateDFields, d, 24 + VOP_BULKCREATE_D_FIXED,
           {{24, 4, 0x01020304}, {28, 4, 0x05060708}, {32, 4, 0x090a0b0c}, {36, 2, 0x0d0e}, {38, 1, 0x0f},
            {40, 4, 0x11121314}, {44, 4, 0x15161718}, {48, 8, 0x2122232425262728}, {56, 8, 0x3132333435363738},
            {64, 4, 0x41424344}, {68, 4, 0x45464748}, {72, 4, 0x51525354}, {76, 4, 0x55565758},
            {80, 8, 0x6162636465666768}, {88, 8, 0x7172737475767778}, {96, 8, 0x8182838485868788},
            {104, 8, 0x9192939495969798}, {112, 2, 0xa1a2}, {120, 1, 0xb1}, {247, 1, 0xb2}});
    VopBulkLinkH_t bl = {0x0102030405060708, 0x11121314, 0x21222324, 0x31323334, 0x41424344, 0x51525354, 0x61626364};
    golden("VopBulkLinkH", VopBulkLinkHFields, bl, VOP_BULKLINK_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}, {36, 4, 0x21222324}, {40, 4, 0x31323334},
            {44, 4, 0x41424344}, {48, 4, 0x51525354}, {52, 4, 0x61626364}});
    // The 2-byte value at 28 leaves 30 and 31 as a pad before the 8-byte field. The constant
    // counts the entry alone, so the header size is added.
    golden("VopBulkLinkD", VopBulkLinkDFields, VopBulkLinkD_t{0x01020304, 0x1112, 0x2122232425262728},
           24 + VOP_BULKLINK_D_FIXED, {{24, 4, 0x01020304}, {28, 2, 0x1112}, {32, 8, 0x2122232425262728}});
}

} // namespace
