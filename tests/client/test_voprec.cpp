// Golden bytes of every node operation record: each field's value, written
// big-endian at the offset the protocol gives it, every other byte zero
// (pads are written as zeros over whatever the buffer held), and the decode
// of those bytes encoding to the same bytes again.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "include/zrfsmsg.h"
#include "include/zrvoprec.h"

namespace {

struct Field {
    size_t off;      // from the start of the message
    size_t width;    // bytes
    uint64_t value;
};

using Fields = std::vector<Field>;

Fields operator+(Fields a, const Fields &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <typename F, typename T> void golden(const char *name, F fields, const T &rec, size_t size, const Fields &want)
{
    SCOPED_TRACE(name);
    std::vector<uint8_t> m(size, 0xEE);
    ASSERT_EQ(zrfsmsg_put_body(fields, rec, m.data(), m.size(), size), 0);
    std::vector<uint8_t> expect(size, 0);
    for (size_t i = 0; i < ZRFSMSG_HDR_SIZE; i++)
        expect[i] = 0xEE;     // the header is not the record's
    for (const Field &f : want) {
        ASSERT_LE(f.off + f.width, size) << f.off;
        for (size_t i = 0; i < f.width; i++)
            expect[f.off + i] = static_cast<uint8_t>(f.value >> (8 * (f.width - 1 - i)));
    }
    for (size_t i = 0; i < size; i++)
        EXPECT_EQ(m[i], expect[i]) << "byte " << i;
    // A record one byte short does not decode; the whole one comes back.
    T back;
    EXPECT_NE(zrfsmsg_get_body(fields, &back, m.data(), size - 1, size), 0);
    ASSERT_EQ(zrfsmsg_get_body(fields, &back, m.data(), m.size(), size), 0);
    std::vector<uint8_t> again(size, 0xEE);
    ASSERT_EQ(zrfsmsg_put_body(fields, back, again.data(), again.size(), size), 0);
    EXPECT_EQ(again, m);
}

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
    if (v4)
        f = f + Fields{{base + 112, 4, 0x71727374}, {base + 116, 4, 0x75767778}};
    return f;
}

VopGetattrV2D_t attr_v2()
{
    VopGetattrV4D_t a = attr();
    VopGetattrV2D_t b;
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
    lr.attr = attr();
    lr.VopLkUpRspVer = 5;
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
    sq.blocks = 0xffffffffffffffff;
    sq.atime = {0x44454647, 0x48494a4b};
    sq.mtime = {0x4c4d4e4f, 0x50515253};
    sq.ctime = {0x54555657, 0x58595a5b};
    sq.events = 0x5c5d5e5f;
    sq.user_flags = 0x60616263;
    sq.nt_sd_key = 0x6465666768696a6b;
    std::vector<uint8_t> m(VOP_SETATTR_H_SIZE, 0xEE);
    ASSERT_EQ(zrfsmsg_put_body(VopSetattrV2HFields, sq, m.data(), m.size(), VOP_SETATTR_H_SIZE), 0);
    EXPECT_EQ(m[33], 0);
    EXPECT_EQ(m[34], 0);
    for (int i = 64; i < 72; i++)
        EXPECT_EQ(m[i], 0) << i;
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
    VopGetResyncAttrV2D_t p = {};
    p.attr = attr();
    p.extent_count = 3;
    Fields ext;
    for (uint32_t i = 0; i < VOP_RESYNC_EXTENTS; i++) {
        p.extent[i] = {0xf0000000 + i, 0xe0000000 + i, 0xd000000000000000 + i, 0xc000000000000000 + i,
                       0xb000000000000000 + i};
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
    p.modify_seqno = 0;
    golden("VopGetResyncAttrV1D", VopGetResyncAttrV1DFields, p, VOP_RESYNC_RD_SIZE, common);
}

TEST(VopRecords, OpenCloseAndOneWayMessages)
{
    VopOpenH_t oq = {0x0102030405060708, 0x0a0b, 0x0c};
    golden("VopOpenH", VopOpenHFields, oq, VOP_OPEN_H_SIZE, {{24, 8, 0x0102030405060708}, {32, 2, 0x0a0b}, {34, 1, 0x0c}});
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
    VopCloseH_t cq = {0x0102030405060708, 0x0c03, 0x1112131415161718, 0xFFFFFFFFFFFFF03Full, 0x2122232425262728};
    Fields plain = {{24, 8, 0x0102030405060708}, {32, 2, 0x0c03}, {40, 8, 0x1112131415161718}};
    golden("VopCloseBlockletH", VopCloseBlockletHFields, cq, VOP_CLOSE_BLOCKLET_H_SIZE,
           plain + Fields{{48, 8, 0xFFFFFFFFFFFFF03Full}, {56, 8, 0x2122232425262728}});
    cq.offset = cq.length = 0;
    golden("VopCloseV2H", VopCloseV2HFields, cq, VOP_CLOSE_H_SIZE, plain);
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
    Fields v4 = {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}, {36, 4, 0x15161718}, {40, 4, 0x191a1b1c},
                 {44, 1, 0x03},           {48, 4, 0x1d1e1f20}, {52, 4, 0x21222324}, {56, 8, 0x2526272829303132},
                 {64, 8, 0x3334353637383940}};
    Fields v5 = v4 + Fields{{72, 4, 0x41424344}, {76, 4, 0x45464748}, {80, 2, 0x0060}};
    golden("VopCreateV6H", VopCreateV6HFields, q, VOP_CREATE_V6_H_SIZE,
           v5 + Fields{{82, 1, 0x49}, {88, 8, 0x5152535455565758}, {96, 4, 0x61626364}, {104, 8, 0x7172737475767778}});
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
    r.attr = attr_v2();
    r.last_synced_lsn = 0x1213141516171819;
    r.this_create_lsn = 0x2223242526272829;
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
    r.last_synced_lsn = r.this_create_lsn = 0;
    golden("VopCreateV2RD", VopCreateV2RDFields, r, VOP_CREATE_V2_RD_SIZE, v2);
}

TEST(VopRecords, RemoveRenameLink)
{
    VopRemoveH_t q = {0x0102030405060708, 0x11121314, 0x15161718, 0x00000201, 3, 0x2122232425262728};
    Fields v1 = {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}, {36, 4, 0x15161718}, {40, 4, 0x201}, {44, 4, 3}};
    golden("VopRemoveHV3", VopRemoveHV3Fields, q, VOP_REMOVE_V3_H_SIZE, v1 + Fields{{48, 8, 0x2122232425262728}});
    q.cookie = 0;
    golden("VopRemoveH", VopRemoveHFields, q, VOP_REMOVE_H_SIZE, v1);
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
    VopRenameRD_t nr = {attr(), attr(), attr()};
    golden("VopRenameRD", VopRenameRDFields, nr, VOP_RENAME_RD_SIZE, attr_at(24) + attr_at(144) + attr_at(264));

    VopLinkH_t kq = {0x0102030405060708, 0x1112131415161718, 0x21222324, 0x25262728, 2};
    golden("VopLinkH", VopLinkHFields, kq, VOP_LINK_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 4, 0x21222324}, {44, 4, 0x25262728},
            {48, 4, 2}});
}

TEST(VopRecords, SymbolicLinksPathsAndStreams)
{
    VopSymLinkH_t q = {0x0102030405060708, 0x11121314, 0x15161718, 10, 0x21222324, 0x3132333435363738,
                       0x4142434445464748};
    Fields v1 = {{24, 8, 0x0102030405060708}, {32, 4, 0x11121314}, {36, 4, 0x15161718}, {40, 4, 10}};
    golden("VopSymLinkV2H", VopSymLinkV2HFields, q, VOP_SYMLINK_V2_H_SIZE,
           v1 + Fields{{44, 4, 0x21222324}, {48, 8, 0x3132333435363738}, {56, 8, 0x4142434445464748}});
    q.recreate_gen = 0;
    q.recreate_cookie = q.recreate_lsn = 0;
    golden("VopSymLinkH", VopSymLinkHFields, q, VOP_SYMLINK_H_SIZE, v1);
    VopSymLinkRD_t r = {0x5152535455565758, 0x6162636465666768, 0x7172737475767778};
    golden("VopSymLinkRD", VopSymLinkRDFields, r, VOP_SYMLINK_RD_SIZE,
           {{48, 8, 0x5152535455565758}, {56, 8, 0x6162636465666768}, {64, 8, 0x7172737475767778}});

    VopFullPathReverseH_t fq = {0x0102030405060708, 0x1112131415161718, 0x92, 0x21222324};
    golden("VopFullPathReverseH", VopFullPathReverseHFields, fq, VOP_FULLPATH_H_SIZE,
           {{24, 8, 0x0102030405060708}, {32, 8, 0x1112131415161718}, {40, 4, 0x92}, {44, 4, 0x21222324}});
    VopFullPathReverseRDV2_t fr = {0x3132333435363738};
    golden("VopFullPathReverseRDV2", VopFullPathReverseRDV2Fields, fr, 24 + VOP_FULLPATH_V2_RD,
           {{24, 8, 0x3132333435363738}});

    VopNamedStreamH_t sq = {};
    sq.file_cookie = 0x0102030405060708;
    sq.flags = 0x1112;
    sq.op = 0x13;
    sq.namelen = 3;
    memcpy(sq.name, "abc", 3);
    sq.name[VOP_NAMEDSTREAM_NAMEMAX - 1] = 0x7a;   // the field's last byte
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
    EXPECT_EQ(VopPad8(7), 8u);
    EXPECT_EQ(VopPad8(8), 16u);
    EXPECT_EQ(VopPad8(255), 256u);
}

} // namespace
