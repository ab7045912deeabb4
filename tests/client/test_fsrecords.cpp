// Golden bytes of the records a mount's connection sends and decodes for
// the whole file system, pinned to their offsets: the connect message and
// its reply, the capability negotiation, the client identifier, the
// statistics replies of versions 1 and 3/4, the stripe-group statistics
// and the disconnect; and the kernel client's RAS record inside the
// port-mapper record.
#include <gtest/gtest.h>
#include <cstring>
#include <initializer_list>
#include <vector>
#include "include/fsmfsrec.h"
#include "include/fsmpmrec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes a record behind a zero header into a message of size bytes.
template <typename F, typename T> Bytes encode(F fields, const T &rec, size_t size)
{
    // The buffer starts as zeros, so the header and any gap the field table skips must stay zero
    // to match golden(). EXPECT is used because a fatal ASSERT cannot stand in a function that
    // returns a value.
    Bytes b(size, 0);
    EXPECT_EQ(zrfsmsg_put_body(fields, rec, b.data(), b.size(), size), 0);
    return b;
}

// The bytes expected: zero but for the runs given at their offsets.
struct Run {
    // Counted from the start of the message, header included, so a body offset needs
    // ZRFSMSG_HDR_SIZE (24) added.
    size_t at;
    // The list does not own its bytes; they last until the end of the full expression that calls
    // golden(), so a Run must not be stored for later.
    std::initializer_list<uint8_t> bytes;
};
Bytes golden(size_t size, std::initializer_list<Run> runs)
{
    // Bytes in no run are expected to be zero, so a field written at the wrong place fails twice:
    // where it is missing and where it landed.
    Bytes b(size, 0);
    for (const Run &r : runs) {
        size_t i = r.at;
        // at() throws when a run reaches past size, so a mistyped offset fails the test instead of
        // writing outside the vector. Where runs overlap, the later one wins.
        for (uint8_t v : r.bytes)
            b.at(i++) = v;
    }
    return b;
}

// Copies the text without its NUL; the zeros golden() left behind it stand for the terminator and
// the unused tail. Only the first byte's position is checked, so the caller must leave room for
// the rest.
void text_at(Bytes &b, size_t at, const char *s)
{
    memcpy(&b.at(at), s, strlen(s));
}

TEST(FsRecords, ConnectMessage)
{
    FsmConnectV3H_t c = {};
    c.CapsClient = 0x11223344;
    c.interface_version = 0x2f;
    c.platform = 0x00010000;
    c.ncpus = 8;
    c.authenticate.mac_addr_count = 2;
    // 14 characters and the NUL fit the 16-byte slot, so the slot's last byte stays zero.
    snprintf(c.authenticate.mac_addr_str[0], 16, "0x0242ac110002");
    snprintf(c.authenticate.mac_addr_str[1], 16, "0x0242ac110003");
    memcpy(c.authenticate.mac_addr_str[9], "FEDCBA9876543210", 16);    // all 16 bytes travel
    c.CapsClientUpper = 0x000003BB;
    c.ConnectFlags = 1;
    c.qv_version_code = 0x00050301;
    c.ModMetaEpoch = 0x0102030405060708ull;
    // Numbers travel most significant byte first: version 0x00050301 becomes 0, 5, 3, 1 at 276.
    // The address count is the single byte at 40, and the 16-byte address slots start at 42.
    Bytes want = golden(FSMCONNECTV3_SIZE, {{24, {0x11, 0x22, 0x33, 0x44}},
                                            {28, {0, 0, 0, 0x2f}},
                                            {32, {0, 1, 0, 0}},
                                            {36, {0, 0, 0, 8}},
                                            {40, {2}},
                                            {260, {0, 0, 0x03, 0xBB}},
                                            {264, {0, 0, 0, 1}},
                                            {276, {0, 5, 3, 1}},
                                            {280, {1, 2, 3, 4, 5, 6, 7, 8}}});
    text_at(want, 42, "0x0242ac110002");
    text_at(want, 58, "0x0242ac110003");
    // Slot 9 starts at 42 + 9 * 16 = 186 and is full to its last byte, so there is no NUL on the
    // wire and a string copy would not do.
    memcpy(&want.at(42 + 9 * 16), "FEDCBA9876543210", 16);
    EXPECT_EQ(encode(FsmConnectV3HFields, c, FSMCONNECTV3_SIZE), want);

    // Left uninitialized: the memcmp over the whole struct can hold only if the decoder sets every
    // byte itself, including the fields that are zero on the wire.
    FsmConnectV3H_t back;
    ASSERT_EQ(zrfsmsg_get_body(FsmConnectV3HFields, &back, want.data(), want.size(), FSMCONNECTV3_SIZE), 0);
    EXPECT_EQ(memcmp(&back, &c, sizeof c), 0);

    // The reply: three markers nobody takes, then the stripe breadth.
    Bytes rd = golden(ZRFSMSG_HDR_SIZE + 24, {{24, {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 0, 0, 0, 0x20}}});
    FsmConnectV2RD_t r;
    // The last argument is the least length the decoder accepts. Breadth sits at 36 to 39, so
    // header + 16 = 40 bytes are enough, and the longer 48-byte reply is taken as well.
    ASSERT_EQ(zrfsmsg_get_body(FsmConnectV2RDFields, &r, rd.data(), rd.size(), ZRFSMSG_HDR_SIZE + 16), 0);
    EXPECT_EQ(r.inode_stripe_breadth, 0x20u);
    // The wire holds 9s here; a field the table does not take is decoded as zero, not left as it
    // was.
    EXPECT_EQ(r.resp_marker_1, 0u);
}

TEST(FsRecords, CapabilityNegotiation)
{
    VopCapNegotiateH_t q = {0xA0B0C0D0, 0x00000231};
    EXPECT_EQ(encode(VopCapNegotiateHFields, q, VOPCAPNEGOTIATE_H_SIZE),
              golden(VOPCAPNEGOTIATE_H_SIZE, {{24, {0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0x02, 0x31}}}));

    // The nonzero words from 28 to 47 separate two fields that are taken, so CapsFsmUpper comes
    // out as 0x311 only if it is read at 48 and not directly behind CapsFsm.
    Bytes reply = golden(ZRFSMSG_HDR_SIZE + VOPCAPNEGOTIATE_D_BODY,
                         {{24, {0x00, 0x00, 0x20, 0x01}},       // CapsFsm
                          {28, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5}},
                          {48, {0x00, 0x00, 0x03, 0x11}},       // CapsFsmUpper
                          {52, {0x00, 0x05, 0x00, 0x00}},       // release
                          {56, {0, 0, 0, 0, 0, 0, 0, 0x02}}});  // root cookie
    VopCapNegotiateD_t d;
    ASSERT_EQ(zrfsmsg_get_body(VopCapNegotiateDFields, &d, reply.data(), reply.size(), reply.size()), 0);
    EXPECT_EQ(d.CapsFsm, 0x2001u);
    EXPECT_EQ(d.CapsFsmUpper, 0x311u);
    EXPECT_EQ(d.qv_version_code, 0x50000u);
    EXPECT_EQ(d.zrroot_cookie, 2u);
    EXPECT_EQ(d.UnixNobodyUidOnWindows, 0u);    // not taken
}

TEST(FsRecords, ClientIdentifierAndDisconnect)
{
    VopClientIdH_t id = {};
    // Bytes 10 to 15 of an IPv4-mapped IPv6 address. The address starts at 24 on the wire, so byte
    // 10 is expected at 34 and the flags follow at 40.
    id.ClientId.s6_addr[10] = 0xff;
    id.ClientId.s6_addr[11] = 0xff;
    id.ClientId.s6_addr[12] = 10;
    id.ClientId.s6_addr[15] = 7;
    id.flags = 1;
    // Two strings divided by a NUL: 5 + 1 + 3 = 9 bytes. The length is given outright because a
    // string function would stop at the inner NUL and lose the second one.
    memcpy(id.ClientBuildStrs, "5.3.1\0r77", 9);
    Bytes want = golden(VOPCLIENTID_H_SIZE, {{34, {0xff, 0xff, 10, 0, 0, 7}}, {40, {0, 0, 0, 1}}});
    memcpy(&want.at(56), "5.3.1\0r77", 9);
    EXPECT_EQ(encode(VopClientIdHFields, id, VOPCLIENTID_H_SIZE), want);

    FsmDisConnectV2H_t dc = {};
    dc.platform = 0x00010000;
    dc.flags = 1;
    dc.authenticate.mac_addr_count = 1;
    snprintf(dc.authenticate.mac_addr_str[0], 16, "0x0242ac110002");
    // One run covers three fields: platform at 24, flags at 28 and the address count at 32. As in
    // the connect message, the first address slot lies two bytes behind the count.
    Bytes dw = golden(FSMDISCONNECTV2_SIZE, {{24, {0, 1, 0, 0, 0, 0, 0, 1, 1}}});
    text_at(dw, 34, "0x0242ac110002");
    EXPECT_EQ(encode(FsmDisConnectV2HFields, dc, FSMDISCONNECTV2_SIZE), dw);
}

// Versions 3 and 4: every field at its offset (body offsets + 24).
TEST(FsRecords, StatisticsVersion3)
{
    VfsFsStatV3RD_t s = {};
    s.size = 144;
    // Eight different bytes, so a swapped byte order or a half-written value cannot pass.
    s.flags = 0x0102030405060708ull;
    for (int i = 0; i < 16; i++)
        s.fsuuid[i] = static_cast<uint8_t>(0xA0 + i);
    // The values up to mbufsize count upwards byte by byte, which makes two exchanged neighbours
    // visible in the expected bytes.
    s.clients = 0x1112;
    s.partgroups = 0x1314;
    s.devices = 0x1516;
    s.security_model = 0x17;
    s.fsblocksize = 0x18191A1B;
    s.extent_threshold = 0x1C1D;
    s.max_affinities = 0x1E1F;
    s.version = 0x2021;
    s.maxclients = 0x2223;
    s.mbufsize = 0x24252627;
    // From here each value fits in one byte, so its run names only the field's last byte:
    // fs_eventset ends at body byte 63. The steps are 8 bytes except around ingest_max_seg_age,
    // which ends at 123 and is followed by four zero bytes.
    s.fs_eventset = 0x30;
    s.fstat_epoch = 0x31;
    s.nodes_configured = 0x32;
    s.nodes_free = 0x33;
    s.total_blocks = 0x34;
    s.blocks_free = 0x35;
    s.ingest_fencepost_gap = 0x36;
    s.ingest_max_seg_size = 0x37;
    s.ingest_max_seg_age = 0x38;
    s.last_lsn_synced = 0x39;
    s.modmeta_epoch = 0x3A;
    const size_t B = ZRFSMSG_HDR_SIZE;
    Bytes want = golden(B + VFSFSSTAT_V3_BODY,
                        {{B + 0, {0, 0, 0, 144}},
                         {B + 8, {1, 2, 3, 4, 5, 6, 7, 8}},
                         {B + 16, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD,
                                   0xAE, 0xAF}},
                         {B + 32, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0}},
                         {B + 40, {0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23}},
                         {B + 52, {0x24, 0x25, 0x26, 0x27}},
                         {B + 63, {0x30}},
                         {B + 71, {0x31}},
                         {B + 79, {0x32}},
                         {B + 87, {0x33}},
                         {B + 95, {0x34}},
                         {B + 103, {0x35}},
                         {B + 111, {0x36}},
                         {B + 119, {0x37}},
                         {B + 123, {0x38}},
                         {B + 135, {0x39}},
                         {B + 143, {0x3A}}});
    EXPECT_EQ(encode(VfsFsStatV3RDFields, s, B + VFSFSSTAT_V3_BODY), want);
    VfsFsStatV3RD_t back;
    ASSERT_EQ(zrfsmsg_get_body(VfsFsStatV3RDFields, &back, want.data(), want.size(), want.size()), 0);
    // Comparing the whole struct also covers fields added later, as long as this test gives them a
    // value.
    EXPECT_EQ(memcmp(&back, &s, sizeof s), 0);
    // A reply a byte short is refused whole.
    EXPECT_NE(zrfsmsg_get_body(VfsFsStatV3RDFields, &back, want.data(), want.size() - 1, want.size()), 0);
}

// Version 1 (72 bytes), which the kernel client reads whole and the
// administration library without the event set.
TEST(FsRecords, StatisticsVersion1)
{
    const size_t B = ZRFSMSG_HDR_SIZE;
    // The 16-bit fields hold 1 to 8 in wire order, so devices, the fourth, must read 4 and
    // maxclients, the eighth, 8. The counters behind them show only their last byte, from 31 up to
    // 71, the end of the 72-byte body.
    Bytes wire = golden(B + VFSFSSTAT_V1_BODY, {{B + 0, {0, 1, 0, 2, 0, 3, 0, 4}},
                                                {B + 8, {0, 0, 0x10, 0}},
                                                {B + 12, {0, 5, 0, 6, 0, 7, 0, 8}},
                                                {B + 20, {0, 1, 0, 0}},
                                                {B + 31, {0x41}},
                                                {B + 39, {0x42}},
                                                {B + 47, {0x43}},
                                                {B + 55, {0x44}},
                                                {B + 63, {0x45}},
                                                {B + 71, {0x46}}});
    VfsFsStatRD_t v;
    ASSERT_EQ(zrfsmsg_get_body(VfsFsStatRDFields<true>, &v, wire.data(), wire.size(), wire.size()), 0);
    EXPECT_EQ(v.flags, 1);
    EXPECT_EQ(v.devices, 4);
    EXPECT_EQ(v.fsblocksize, 4096u);
    EXPECT_EQ(v.maxclients, 8);
    EXPECT_EQ(v.mbufsize, 65536u);
    EXPECT_EQ(v.fs_eventset, 0x41u);
    EXPECT_EQ(v.fstat_epoch, 0x42u);
    EXPECT_EQ(v.blocks_free, 0x46u);
    // Encoding the decoded record must give back the same bytes, which shows that no nonzero wire
    // byte was dropped, including those of fields not checked above.
    EXPECT_EQ(encode(VfsFsStatRDFields<true>, v, wire.size()), wire);
    // v still holds 0x41 in fs_eventset from the decode before, so the 0 expected next proves that
    // the field is cleared and not merely skipped.
    ASSERT_EQ(zrfsmsg_get_body(VfsFsStatRDFields<false>, &v, wire.data(), wire.size(), wire.size()), 0);
    EXPECT_EQ(v.fs_eventset, 0u);
    EXPECT_EQ(v.fstat_epoch, 0x42u);
}

// The stripe-group request and reply; the group's name is ended even when
// the manager filled its field.
TEST(FsRecords, StripeGroupStatistics)
{
    VfsFsPartStatH_t q = {0x0A0B};
    EXPECT_EQ(encode(VfsFsPartStatHFields, q, VFSFSPARTSTAT_H_SIZE),
              golden(VFSFSPARTSTAT_H_SIZE, {{24, {0, 0, 0x0A, 0x0B}}}));
    const size_t B = ZRFSMSG_HDR_SIZE;
    // The bytes around device_flags are filler: 9s before it and 8s behind. A read four bytes wide
    // would give 0x30808 instead of 3.
    Bytes wire = golden(B + VFSFSPARTSTAT_RD_BODY, {{B + 7, {0x10}},
                                                    {B + 15, {0x11}},
                                                    {B + 16, {0, 0, 0, 0x12, 0, 0, 0, 0x13, 0, 0, 0, 0x14}},
                                                    {B + 28, {0, 0, 0x04, 0x07}},
                                                    {B + 39, {0x15}},
                                                    {B + 40, {9, 9, 9, 9, 0, 0x3, 8, 8}}});
    // Fills all 256 bytes of the name, leaving no NUL on the wire. The decoder has to give up the
    // last character for one, hence the length of 255 below.
    memset(&wire.at(B + 48), 's', 256);
    VfsFsPartStatRD_t r;
    ASSERT_EQ(zrfsmsg_get_body(VfsFsPartStatRDFields, &r, wire.data(), wire.size(), wire.size()), 0);
    EXPECT_EQ(r.total_blocks, 0x10u);
    EXPECT_EQ(r.free_blocks, 0x11u);
    EXPECT_EQ(r.stripe_breadth, 0x12u);
    EXPECT_EQ(r.stripe_depth, 0x13u);
    EXPECT_EQ(r.stripe_clusters, 0x14u);
    EXPECT_EQ(r.flags, 0x407u);
    EXPECT_EQ(r.alloc_type_mask, 0x15u);
    EXPECT_EQ(r.device_flags, 0x3);
    EXPECT_EQ(r.deprecated_num_mirrors, 0u);
    EXPECT_EQ(strlen(r.partname), 255u);
}

// The kernel client's RAS record at byte 312 of the port-mapper record.
TEST(FsRecords, KernelRasRecord)
{
    RasMsg_t m = {};
    snprintf(m.ras_detail, sizeof m.ras_detail, "detail");
    snprintf(m.ras_event, sizeof m.ras_event, "KX_EVT_X");
    m.ras_sec = 0x01020304;
    m.ras_usec = 0x05060708;
    m.ras_type = 1;
    m.ras_flags = 1;
    // Filled with 0xEE, unlike encode()'s zeros: the encoder must itself write the zero tails of
    // both texts, or the comparison fails.
    Bytes b(RASMSG_SIZE, 0xEE);
    // The record carries no message header of its own, so the field table is run directly on a
    // byte writer and offsets count from 0.
    ZrByteWriter w(b.data(), b.size());
    ASSERT_EQ(ZrEncodeFields(RasMsgFields, m, w), 0);
    ASSERT_EQ(w.pos, size_t{RASMSG_SIZE});
    // The detail text has bytes 0 to 511 and the event name 512 to 575; then come seconds at 576,
    // microseconds at 580, and type and flags as 16-bit values at 584 and 586.
    Bytes want = golden(RASMSG_SIZE, {{576, {1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 1}}});
    text_at(want, 0, "detail");
    text_at(want, 512, "KX_EVT_X");
    EXPECT_EQ(b, want);
    // Checked at compile time, so growing the record or moving its offset breaks the build before
    // any test runs.
    static_assert(FSMPM_OFF_MSG + RASMSG_SIZE <= FSMPM_SIZE, "the record fits the data area");
}

} // namespace
