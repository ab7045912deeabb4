// The byte codec and the golden bytes of the header and connect records.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "authlib/qvauth.h"
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmconnect.h"

using Bytes = std::vector<uint8_t>;

// Reading past the end yields 0 and marks the reader bad for good, so a decoder can read a whole
// record and test ok() once at the end.
TEST(ByteCodec, ReaderStopsAtTheEndAndStaysBad)
{
    const uint8_t b[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    ZrByteReader r(b, sizeof b);
    EXPECT_EQ(r.be32(), 0x01020304u);
    EXPECT_EQ(r.remaining(), 2u);
    // 2 bytes are left and 4 are needed. The result is 0, not a value made from the part that is
    // there.
    EXPECT_EQ(r.be32(), 0u);            // would pass the end
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(), 0u);              // sticky: nothing more is read
    EXPECT_EQ(r.remaining(), 0u);

    ZrByteReader s(b, sizeof b);
    s.seek(6);                          // the end itself is a valid position
    EXPECT_TRUE(s.ok());
    s.seek(7);
    EXPECT_FALSE(s.ok());

    // The claimed length of 100 must not be believed when there is no buffer.
    ZrByteReader n(nullptr, 100);       // no buffer reads as empty
    EXPECT_EQ(n.u8(), 0u);
    EXPECT_FALSE(n.ok());
}

TEST(ByteCodec, ByteOrdersRoundTrip)
{
    // One term per write below, 31 bytes in all, so remaining() must reach exactly 0.
    uint8_t b[2 + 3 + 4 + 8 + 2 + 4 + 8];
    ZrByteWriter w(b, sizeof b);
    w.be16(0x1234);
    w.be24(0xABCDEF);
    w.be32(0xDEADBEEF);
    w.be64(0x0102030405060708ull);
    w.le16(0x1234);
    w.le32(0xDEADBEEF);
    w.le64(0x0102030405060708ull);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.remaining(), 0u);
    const uint8_t want[] = {0x12, 0x34, 0xAB, 0xCD, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8,
                            0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 8, 7, 6, 5, 4, 3, 2, 1};
    // Keeps the memcmp below from running past the end of either array if one of them is changed.
    ASSERT_EQ(sizeof want, sizeof b);
    EXPECT_EQ(0, memcmp(b, want, sizeof b));
    ZrByteReader r(b, sizeof b);
    EXPECT_EQ(r.be16(), 0x1234);
    EXPECT_EQ(r.be24(), 0xABCDEFu);
    EXPECT_EQ(r.be32(), 0xDEADBEEFu);
    EXPECT_EQ(r.be64(), 0x0102030405060708ull);
    EXPECT_EQ(r.le16(), 0x1234);
    EXPECT_EQ(r.le32(), 0xDEADBEEFu);
    EXPECT_EQ(r.le64(), 0x0102030405060708ull);
    EXPECT_TRUE(r.ok());
}

TEST(ByteCodec, WriterDropsWritesPastTheEnd)
{
    uint8_t b[8];
    // The 0x55 fill shows stray writes: b[2] would reveal a partly written be32, b[4] a write
    // beyond the writer's limit.
    memset(b, 0x55, sizeof b);
    ZrByteWriter w(b, 4);               // only the first 4 bytes are ours
    w.be16(1);
    w.be32(2);                          // does not fit: nothing written
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(b[2], 0x55);
    EXPECT_EQ(b[4], 0x55);
}

TEST(ByteCodec, TextFieldsAreTerminatedBothWays)
{
    uint8_t f[8];
    ZrByteWriter w(f, sizeof f);
    // The field is 8 wide, so 7 characters and a NUL fit.
    w.text("abcdefghij", 8);            // truncated, keeps a terminator
    EXPECT_EQ(0, memcmp(f, "abcdefg\0", 8));
    const uint8_t unterminated[4] = {'w', 'x', 'y', 'z'};
    char out[16];
    ZrByteReader r(unterminated, 4);
    // The arguments are the output, the field's width and the output's size. All 4 characters are
    // kept and a terminator is added, although the field has none.
    r.text(out, 4, sizeof out);
    EXPECT_STREQ(out, "wxyz");
    char small[3];
    ZrByteReader r2(unterminated, 4);
    // An output of 3 holds 2 characters and the NUL. Cutting the text to fit is not an error, so
    // the reader stays ok.
    r2.text(small, 4, sizeof small);
    EXPECT_STREQ(small, "wx");
    EXPECT_TRUE(r2.ok());
}

// The fields have differing bytes, so a swapped order or a shifted offset shows up. Five magic
// bytes come first, then a 24-bit length, four single bytes, two 16-bit fields and the 64-bit
// cookie: 5 + 3 + 4 + 4 + 8 = 24, high byte first throughout.
TEST(MessageHeader, GoldenBytes)
{
    zrfsmsg_t h = {};
    h.length = 0x012345;
    h.msgclass = 2;
    h.type = 7;
    h.flags = 1;
    h.status = 255;
    h.subtype = 0xA1B2;
    h.extended_error = 0x0102;
    h.msg_cookie = 0x1122334455667788ull;
    uint8_t b[24];
    ASSERT_EQ(zrfsmsg_encode(&h, b, sizeof b), ZRFSMSG_OK);
    const uint8_t want[24] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0x01, 0x23, 0x45, 2, 7, 1, 255,
                              0xA1, 0xB2, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(0, memcmp(b, want, 24));
    zrfsmsg_t d;
    ASSERT_EQ(zrfsmsg_decode(b, sizeof b, &d), ZRFSMSG_OK);
    EXPECT_EQ(d.length, 0x012345u);
    EXPECT_EQ(d.subtype, 0xA1B2);
    EXPECT_EQ(d.extended_error, 0x0102);
    EXPECT_EQ(d.msg_cookie, 0x1122334455667788ull);
}

TEST(MessageHeader, DecodeRejectsShortInputAndBadMagic)
{
    uint8_t b[24] = {};
    zrfsmsg_t d;
    EXPECT_EQ(zrfsmsg_decode(b, 23, &d), ZRFSMSG_ESHORT);
    // Long enough this time, but all zeros, so the magic is what fails.
    EXPECT_EQ(zrfsmsg_decode(b, 24, &d), ZRFSMSG_EMAGIC);
    zrfsmsg_t h = {};
    // The value has 27 bits. Encoding still succeeds and drops the top 3, so 0xFFFFFF comes back;
    // the caller has to keep lengths within 24 bits.
    h.length = 0x7FFFFFF;   // only 24 bits travel
    uint8_t small[10];
    EXPECT_EQ(zrfsmsg_encode(&h, small, sizeof small), ZRFSMSG_ESHORT);
    ASSERT_EQ(zrfsmsg_encode(&h, b, sizeof b), ZRFSMSG_OK);
    ASSERT_EQ(zrfsmsg_decode(b, sizeof b, &d), ZRFSMSG_OK);
    EXPECT_EQ(d.length, 0xFFFFFFu);
}

TEST(MessageHeader, BuildersTakeTheNextCookieInNativeOrder)
{
    // The counter is global and is advanced before use, so 41 gives cookie 42. Setting it first
    // makes the bytes independent of the tests that ran earlier.
    MsgNumber.store(41);
    uint8_t b[24];
    ASSERT_EQ(buildclntmsg(b, sizeof b, 5, 9, 0x0304), 0);
    // The arguments 5, 9 and 0x0304 land in class, type and subtype, and the length is the bare
    // header's 24. The cookie's low byte comes first, unlike the other fields, so these bytes hold
    // on a little-endian host.
    const uint8_t want[24] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 24, 5, 9, 0, 0, 3, 4, 0, 0,
                              42, 0, 0, 0, 0, 0, 0, 0};     // cookie 42, little-endian host order
    EXPECT_EQ(0, memcmp(b, want, 24));
    ASSERT_EQ(buildreqmsg(b, sizeof b, 7, 0), 0);
    EXPECT_EQ(b[8], 2);     // admin-tap class
    EXPECT_EQ(b[16], 43);
    // One byte less than a header is refused.
    EXPECT_EQ(buildreqmsg(b, 23, 7, 0), -1);
}

TEST(ConnectRecords, AdminTapConnectGolden)
{
    MsgNumber.store(0);
    // Four spare bytes behind the record act as a guard; the 0xEE fill must survive in them.
    uint8_t b[AT_CONNECT_SIZE + 4];
    memset(b, 0xEE, sizeof b);
    ASSERT_EQ(encode_at_connect(b, sizeof b), 0);
    // The length field says 24 although the record takes 32 bytes.
    const uint8_t want[32] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 24, 2, 7, 0, 0, 0, 0, 0, 0,
                              1,    0,    0,    0,    0,    0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(b, want, 8 + 8 + 8));                   // header (length is the engine's)
    EXPECT_EQ(0, memcmp(b + 24, want + 24, 8));                 // at_capabilities, reserved
    EXPECT_EQ(b[32], 0xEE);                                     // nothing written behind
}

TEST(ConnectRecords, ClientConnectGolden)
{
    MsgNumber.store(0);
    uint8_t b[FSM_CONNECT_V2_SIZE];
    // With this fill, a zero found later must have been written by the encoder and not left over.
    memset(b, 0xEE, sizeof b);
    ASSERT_EQ(encode_fsm_connect_v2(b, sizeof b), 0);
    EXPECT_EQ(b[8], 0);     // class
    EXPECT_EQ(b[9], 1);     // type
    // Four 32-bit numbers, high byte first: 0, 47, 1 and 1.
    const uint8_t nums[16] = {0, 0, 0, 0, 0, 0, 0, 47, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(0, memcmp(b + 24, nums, 16));                     // CapsClient .. ncpus
    EXPECT_EQ(b[40], 1);                                        // mac_addr_count
    EXPECT_EQ(b[41], 0);                                        // mac_addr_padding
    // The field is 16 wide: 14 characters and two zero bytes, which puts the next one at 42 + 16 =
    // 58.
    EXPECT_EQ(0, memcmp(b + 42, "123456789ABCDE\0\0", 16));     // first text
    for (int i = 58; i < 264; i++)
        EXPECT_EQ(b[i], 0) << "offset " << i;                   // nine texts, reserved, pad, CapsClientUpper
    // One byte short of the 264 the record needs.
    EXPECT_EQ(encode_fsm_connect_v2(b, 263), -1);
}

TEST(ConnectRecords, AltPmapRequestGolden)
{
    altpmap_t a = {};
    a.opcode = ALTPMAP_OPCODE(ALTPMAP_REQUEST);
    a.param[0] = ALTPMAP_PROG_ZRFS;
    a.param[1] = ALTPMAP_VERS_ZRFS;
    a.param[2] = ALTPMAP_PROTO_TCP;
    uint8_t b[32];
    altpmap_encode(&a, b);
    // 16 bytes are listed and the language zeroes the rest, so the unused parameters must go out
    // as zeros.
    const uint8_t want[32] = {'a', 'p', 0, 2, 'Z', 'R', 'F', 'S', 0, 0, 0, 47, 0, 0, 0, 6};
    EXPECT_EQ(0, memcmp(b, want, 32));
    altpmap_t d;
    altpmap_decode(b, &d);
    // The upper half is the ASCII pair 'a' 'p' (0x61, 0x70) and the lower half is the request code
    // 2.
    EXPECT_EQ(d.opcode, 0x61700002u);
    EXPECT_EQ(d.param[1], 47u);
}

TEST(ConnectRecords, AuthTokenGolden)
{
    // Each field has its own leading digit, so two exchanged 64-bit fields would show in the
    // bytes.
    qvfs_auth_token_t t = {1, 0x01020304, 0x1112131415161718ull, 0x2122232425262728ull, 0x3132333435363738ull,
                           0x4142434445464748ull};
    uint8_t b[40];
    auth_token_encode(&t, b);
    const uint8_t want[40] = {0, 0, 0, 1, 1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                              0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                              0x37, 0x38, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
    EXPECT_EQ(0, memcmp(b, want, 40));
    qvfs_auth_token_t d;
    auth_token_decode(b, &d);
    // Comparing raw memory works because two 32-bit fields followed by four 64-bit ones leave no
    // padding between them.
    EXPECT_EQ(0, memcmp(&d, &t, sizeof t));
}
