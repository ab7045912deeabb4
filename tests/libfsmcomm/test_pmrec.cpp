// Golden bytes of the port-mapper record, its older and list forms, every
// sub-record and the disk records, pinned to their offsets.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "include/dsklabel.h"
#include "libfsmcomm/fsmportmap.h"

using Bytes = std::vector<uint8_t>;

namespace {
// Reads big-endian numbers at fixed offsets of a golden image.
uint32_t BE(const uint8_t *b, size_t off, int n)
{
    uint32_t v = 0;
    // The bytes are shifted in most significant first, so 08 04 yields 0x0804. The result is 32
    // bits wide, which limits n to 4; 64-bit fields are checked as halves.
    for (int i = 0; i < n; i++)
        v = v << 8 | b[off + i];
    return v;
}
// Bytes 0 to 14 count up from 0xA0 and the last one is the argument. Unequal neighbours let a
// shifted or byte-swapped copy show, and the last byte tells two addresses in one record apart.
in46addr_t Addr(uint8_t last)
{
    in46addr_t a;
    for (int i = 0; i < 16; i++)
        a.s6_addr[i] = static_cast<uint8_t>(0xA0 + i);
    a.s6_addr[15] = last;
    return a;
}
}  // namespace

TEST(PortMapRecord, CurrentFormAtItsOffsets)
{
    FsmPortMap p = {};
    p.type = 0x0804;
    p.port = 0x1234;
    p.status = 0x0506;
    p.ordinal = 0x8007;
    p._data32 = 0xDEADBEEF;
    p.pid = 0x01020304;
    FsmPortMapSetName(&p, "fsA");
    p.ipaddr = Addr(0x42);
    // Marking the first and last message bytes pins both ends of the field: they must land at 312
    // and 1023, which makes the message 712 bytes long and the record 1024.
    p.msg[0] = 0x99;
    p.msg[FSMPM_MSG_LEN - 1] = 0x77;
    uint8_t b[FSMPM_SIZE];
    // The fill shows up any byte the encoder leaves alone. The zero header and the zero at 295,
    // the end of the name field, count as evidence only because the buffer did not start as zeros.
    memset(b, 0xEE, sizeof b);
    FsmPortMapEncode(&p, b);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(b[i], 0) << i;    // the engine fills the header
    EXPECT_EQ(BE(b, 24, 2), 0x0804u);
    EXPECT_EQ(BE(b, 26, 2), 0x1234u);
    EXPECT_EQ(BE(b, 28, 2), 0x0506u);
    EXPECT_EQ(BE(b, 30, 2), 0x8007u);
    EXPECT_EQ(BE(b, 32, 4), 0xDEADBEEFu);
    EXPECT_EQ(BE(b, 36, 4), 0x01020304u);
    // Four bytes are compared so that the terminator is covered as well. The name field runs from
    // 40 to 295, and the 16 address bytes follow at 296.
    EXPECT_EQ(0, memcmp(b + 40, "fsA\0", 4));
    EXPECT_EQ(b[295], 0);
    EXPECT_EQ(b[296], 0xA0);
    EXPECT_EQ(b[311], 0x42);
    EXPECT_EQ(b[312], 0x99);
    EXPECT_EQ(b[1023], 0x77);

    FsmPortMap q;
    // This is an ASSERT because q starts uninitialised: after a failed decode the comparisons
    // below would read indeterminate values.
    ASSERT_EQ(FsmPortMapDecode(b, sizeof b, &q), 0);
    EXPECT_EQ(q.type, p.type);
    EXPECT_EQ(q.ordinal, p.ordinal);
    EXPECT_EQ(q._data32, p._data32);
    EXPECT_EQ(q.pid, p.pid);
    EXPECT_STREQ(q.fsmname, "fsA");
    EXPECT_EQ(0, memcmp(&q.ipaddr, &p.ipaddr, 16));
    EXPECT_EQ(0, memcmp(q.msg, p.msg, FSMPM_MSG_LEN));
}

TEST(PortMapRecord, DecodingIsBoundedByTheReply)
{
    uint8_t b[FSMPM_SIZE] = {};
    b[28] = 0;
    b[29] = 3;          // status 3
    memset(b + 40, 'x', 256);   // no terminator in the name field
    // Byte 300 is byte 4 of the address, which starts at 296. It is set so that the short decode
    // below can show that bytes lying in the buffer but beyond the stated length are not taken.
    b[300] = 0x55;
    FsmPortMap q;
    // Only 40 bytes arrived: the status counts, nothing behind the length.
    ASSERT_EQ(FsmPortMapDecode(b, 40, &q), 0);
    // The status occupies bytes 28 and 29 and so lies within the 40 received bytes. Name and
    // address start at 40 or later and must come out as zeros, although q was not cleared and the
    // buffer holds other data there.
    EXPECT_EQ(q.status, 3);
    EXPECT_STREQ(q.fsmname, "");
    EXPECT_EQ(q.ipaddr.s6_addr[4], 0);
    // Whole: the unterminated name is cut to 255 characters.
    ASSERT_EQ(FsmPortMapDecode(b, sizeof b, &q), 0);
    // The field holds 256 x characters and no zero. The decoder must give up the last one for a
    // terminator, or strlen would run on into the next member.
    EXPECT_EQ(strlen(q.fsmname), 255u);
    // Too short to hold a status: refused.
    EXPECT_EQ(FsmPortMapDecode(b, 29, &q), -1);
}

TEST(PortMapRecord, OlderAndListForms)
{
    // This form has a four-byte address at 32, where the current form keeps _data32. With no
    // 16-byte address after the name, its message starts at 296 instead of 312.
    OldFsmPortMap o = {};
    o.type = 0x04;
    o.port = 80;
    // s_addr is already in network order, so the encoder has to copy its bytes unchanged. Swapping
    // them as it does the other numbers would put 01 00 00 7F on the wire of a little-endian host.
    o.ipaddr.s_addr = htonl(0x7F000001);
    o.pid = 9;
    strcpy(o.fsmname, "old");
    o.msg[0] = 0x11;
    uint8_t b[FSMPM_SIZE];
    OldFsmPortMapEncode(&o, b);
    EXPECT_EQ(BE(b, 24, 2), 4u);
    EXPECT_EQ(BE(b, 32, 4), 0x7F000001u);   // the IPv4 address in network order
    EXPECT_EQ(BE(b, 36, 4), 9u);
    EXPECT_EQ(0, memcmp(b + 40, "old", 4));
    EXPECT_EQ(b[296], 0x11);                // data from byte 296
    OldFsmPortMap o2;
    ASSERT_EQ(OldFsmPortMapDecode(b, sizeof b, &o2), 0);
    EXPECT_EQ(o2.ipaddr.s_addr, o.ipaddr.s_addr);

    // The list form has just four 16-bit words after the header, and its data begins at byte 32.
    // The buffer still holds the older record, whose byte 32 was 0x7F, so finding 0x5A there
    // proves that this encoder wrote it.
    FsmPortMapGen g = {};
    g.type = 0x33;
    g._data16a = 0xA1A2;
    g.status = 7;
    g._data16b = 0xB1B2;
    g.nmsg[0] = 0x5A;
    FsmPortMapGenEncode(&g, b);
    EXPECT_EQ(BE(b, 24, 2), 0x33u);
    EXPECT_EQ(BE(b, 26, 2), 0xA1A2u);
    EXPECT_EQ(BE(b, 28, 2), 7u);
    EXPECT_EQ(BE(b, 30, 2), 0xB1B2u);
    EXPECT_EQ(b[32], 0x5A);
    FsmPortMapGen g2;
    ASSERT_EQ(FsmPortMapGenDecode(b, sizeof b, &g2), 0);
    EXPECT_EQ(g2._data16b, 0xB1B2);
}

TEST(PortMapRecord, SubRecordsAtTheirOffsets)
{
    // The blocks below share this buffer, and each starts at byte 0 with a new writer. Old bytes
    // remain from block to block, so check only offsets that the current block has written.
    uint8_t b[720];
    {
        // The values differ from one another and follow the member order, so two swapped members
        // cannot cancel out. The 16-bit members come in pairs, which keeps the 32-bit ones on
        // multiples of four: 3 at byte 4, 7 at 12, 13 at 32.
        LocalPortMap_t l = {1, 2, 3, 4, 0x0506, 7, 8, 9, 10, 11, 12, 13};
        ZrByteWriter w(b, sizeof b);
        LocalPortMapEncode(&l, w);
        EXPECT_EQ(w.pos, size_t{LOCALPORTMAP_SIZE});
        EXPECT_EQ(BE(b, 0, 2), 1u);
        EXPECT_EQ(BE(b, 4, 4), 3u);
        EXPECT_EQ(BE(b, 8, 2), 4u);
        EXPECT_EQ(BE(b, 10, 2), 0x0506u);
        EXPECT_EQ(BE(b, 12, 4), 7u);
        EXPECT_EQ(BE(b, 24, 4), 10u);
        EXPECT_EQ(BE(b, 28, 2), 11u);
        EXPECT_EQ(BE(b, 32, 4), 13u);
        LocalPortMap_t c, raw;
        // Two readers are needed so that both decodes begin at byte 0 of the same record.
        ZrByteReader r(b, LOCALPORTMAP_SIZE), r2(b, LOCALPORTMAP_SIZE);
        LocalPortMapDecode(r, &c, false);
        // The last argument selects whether flags2 is converted. With false it becomes the number
        // 0x0506; with true the bytes 05 06 are stored as they came, which a little-endian host
        // would read as 0x0605.
        LocalPortMapDecode(r2, &raw, true);
        EXPECT_EQ(c.flags2, 0x0506);
        EXPECT_EQ(0, memcmp(&raw.flags2, b + 10, 2));   // as received
        EXPECT_EQ(c.last_op_ts, 13u);
    }
    {
        ProxyConnectionState_t p = {};
        p.pcs_id = Addr(1);
        p.pcs_addr = Addr(2);
        p.pcs_port = 0x0102;
        p.pcs_flags = 0x03040506;
        // Each half of the 64-bit count differs, so the check at 48 proves that the high half goes
        // first. The write count follows at 56, and its small value therefore appears in the low
        // half at 60.
        p.pcs_rbps = 0x1122334455667788ull;
        p.pcs_wbps = 0x99;
        strcpy(p.pcs_fsname, "pfs");
        ZrByteWriter w(b, sizeof b);
        ProxyConnectionStateEncode(&p, w);
        EXPECT_EQ(w.pos, size_t{PROXYCONNSTATE_SIZE});
        EXPECT_EQ(b[15], 1);
        EXPECT_EQ(b[31], 2);
        EXPECT_EQ(BE(b, 32, 2), 0x0102u);
        EXPECT_EQ(BE(b, 36, 4), 0x03040506u);
        EXPECT_EQ(BE(b, 48, 4), 0x11223344u);
        EXPECT_EQ(BE(b, 60, 4), 0x99u);
        EXPECT_EQ(0, memcmp(b + 64, "pfs", 4));
        ProxyConnectionState_t q;
        ZrByteReader r(b, PROXYCONNSTATE_SIZE);
        ProxyConnectionStateDecode(r, &q);
        EXPECT_EQ(q.pcs_rbps, p.pcs_rbps);
        EXPECT_STREQ(q.pcs_fsname, "pfs");
    }
    {
        QvfsVersion_t v = {};
        // The release text fills a fixed 128 bytes, whatever its length. The four numbers follow
        // as 32-bit words at 128, 132, 136 and 140.
        strcpy(v.qv_release, "7.1.0");
        v.qv_release_major = 7;
        v.qv_release_minor = 1;
        v.qv_release_rel = 0;
        v.svn_revision = 0xABCDEF;
        ZrByteWriter w(b, sizeof b);
        QvfsVersionEncode(&v, w);
        EXPECT_EQ(w.pos, size_t{QVFSVERSION_SIZE});
        EXPECT_EQ(BE(b, 128, 4), 7u);
        EXPECT_EQ(BE(b, 132, 4), 1u);
        EXPECT_EQ(BE(b, 140, 4), 0xABCDEFu);
    }
    {
        // The address follows two 32-bit words and so covers bytes 8 to 23; its last byte, 3, is
        // the one checked.
        PMHAMgrStatusReply_t h = {1, 2, Addr(3)};
        ZrByteWriter w(b, sizeof b);
        PMHAMgrStatusReplyEncode(&h, w);
        EXPECT_EQ(w.pos, size_t{HAMGR_STATUS_SIZE});
        EXPECT_EQ(BE(b, 0, 4), 1u);
        EXPECT_EQ(BE(b, 4, 4), 2u);
        EXPECT_EQ(b[23], 3);
    }
    {
        cctl_nss_req_t q = {1, 0x22, 3};
        ZrByteWriter w(b, sizeof b);
        CctlNssReqEncode(&q, w);
        EXPECT_EQ(w.pos, 12u);
        EXPECT_EQ(BE(b, 4, 4), 0x22u);
        cctl_nss_reply_t h = {5, 6, 7, 16, 0};
        // A second writer is needed because the first already stands at 12, while the reply is
        // checked from byte 0.
        ZrByteWriter w2(b, sizeof b);
        CctlNssReplyEncode(&h, w2);
        EXPECT_EQ(w2.pos, size_t{CCTL_NSS_REPLY_FIXED});
        EXPECT_EQ(BE(b, 8, 4), 7u);
        EXPECT_EQ(BE(b, 12, 2), 16u);
    }
    {
        QvfsClientStat_t s = {1, 2, 3, 4, 5};
        ZrByteWriter w(b, sizeof b);
        QvfsClientStatEncode(&s, w);
        EXPECT_EQ(w.pos, size_t{QVFS_STAT_SIZE});
        EXPECT_EQ(BE(b, 20, 4), 3u);
        EXPECT_EQ(BE(b, 24, 4), 4u);
        EXPECT_EQ(BE(b, 28, 4), 5u);
    }
}

TEST(PortMapRecord, RasFormsPutTheTimeAtTheSamePlace)
{
    uint8_t b[720];
    RasGenericMsg_t m = {};
    // One letter per text is enough to find where each field starts. The detail takes 400 bytes,
    // then the event and the two unit names take 64 each: 400, 464, 528, and the time comes after
    // them at 592.
    strcpy(m.ras_detail, "d");
    strcpy(m.ras_event, "e");
    strcpy(m.ras_rep_fru, "r");
    strcpy(m.ras_vio_fru, "v");
    m.ras_sec = 0x11111111;
    m.ras_usec = 0x22222222;
    m.ras_type = 1;
    strcpy(m.ras_hostname, "h");
    ZrByteWriter w(b, sizeof b);
    RasGenericMsgEncode(&m, w);
    EXPECT_EQ(w.pos, size_t{RAS_RECORD_SIZE});
    EXPECT_EQ(b[400], 'e');
    EXPECT_EQ(b[464], 'r');
    EXPECT_EQ(b[528], 'v');
    EXPECT_EQ(BE(b, RAS_OFF_SEC, 4), 0x11111111u);
    EXPECT_EQ(BE(b, 596, 4), 0x22222222u);
    EXPECT_EQ(BE(b, 600, 2), 1u);
    EXPECT_EQ(b[604], 'h');

    // The second form has one more 64-byte text and pays for it with a detail of 336 bytes. 336 +
    // 4 * 64 is again 592, so code that touches only the time can treat both forms alike.
    RasGenericMsgV2_t v = {};
    strcpy(v.ras_event, "e");
    strcpy(v.ras_vio_fru_inst, "i");
    v.ras_sec = 0x33333333;
    // The buffer still holds the first form, with 'v' at 528 and another time, so a field this
    // encoder skipped would fail the checks.
    ZrByteWriter w2(b, sizeof b);
    RasGenericMsgV2Encode(&v, w2);
    EXPECT_EQ(w2.pos, size_t{RAS_RECORD_SIZE});
    EXPECT_EQ(b[336], 'e');
    EXPECT_EQ(b[528], 'i');
    EXPECT_EQ(BE(b, RAS_OFF_SEC, 4), 0x33333333u);
    RasGenericMsgV2_t v2;
    ZrByteReader r(b, RAS_RECORD_SIZE);
    RasGenericMsgV2Decode(r, &v2);
    EXPECT_STREQ(v2.ras_vio_fru_inst, "i");
    EXPECT_EQ(v2.ras_sec, 0x33333333u);
}

namespace {
zrfsdsklabel_t SampleDisk()
{
    zrfsdsklabel_t d = {};
    d.zrdi_vhsize = 0x100;
    d.zrdi_rawdev_vhsize = 0x200;
    // The two halves differ, 5 above and 6 below, so that the record tests can tell which half is
    // written first and that neither is dropped.
    d.zrdi_size = 0x0000000500000006ull;
    d.zrdi_dev_arg1 = 0x0801;
    d.zrdi_dev_arg2 = 0x0801;
    strcpy(d.zrdi_name, "disk0");
    strcpy(d.zrdi_inquiry_string, "VEND PROD");
    strcpy(d.zrdi_controller_name, "ctl");
    strcpy(d.zrdi_serial_number, "SN1");
    strcpy(d.zrdi_blkdevname, "/dev/sdb");
    strcpy(d.zrdi_rawdevname, "/dev/raw1");
    strcpy(d.zrdi_data_blkdevname, "/dev/sdb1");
    strcpy(d.zrdi_data_rawdevname, "/dev/raw2");
    d.zrdi_path_state = 0x31;
    d.zrdi_hba_id = 1;
    d.zrdi_lun_id = 2;
    d.zrdi_cntl_id = 3;
    d.zrdi_sectorsize = 512;
    return d;
}
}  // namespace

TEST(DiskRecord, CompactFormGolden)
{
    zrfsdsklabel_t d = SampleDisk();
    uint8_t b[400];
    size_t n = DskLabelMsgEncode(&d, b, sizeof b);
    // The texts follow one another with no padding, in an order of their own: serial number
    // second, inquiry and controller last. sizeof also counts the final terminator, giving 63
    // bytes for the eight texts.
    const char texts[] = "disk0\0SN1\0/dev/sdb\0/dev/raw1\0/dev/sdb1\0/dev/raw2\0VEND PROD\0ctl";
    ASSERT_EQ(n, DSKMSG_FIXED + sizeof texts);
    EXPECT_EQ(BE(b, 0, 4), n);
    EXPECT_EQ(BE(b, 4, 4), 0x100u);
    EXPECT_EQ(BE(b, 8, 4), 0x200u);
    EXPECT_EQ(BE(b, 12, 4), 0x31u);        // path state before the size
    EXPECT_EQ(BE(b, 16, 4), 5u);
    EXPECT_EQ(BE(b, 20, 4), 6u);
    EXPECT_EQ(BE(b, 24, 4), 0x0801u);
    EXPECT_EQ(BE(b, 28, 4), 0x0801u);
    // The three ids take one byte each. Byte 35 lies unused between them and the sector size,
    // which stays on a multiple of four.
    EXPECT_EQ(b[32], 1);
    EXPECT_EQ(b[33], 2);
    EXPECT_EQ(b[34], 3);
    EXPECT_EQ(BE(b, 36, 4), 512u);
    EXPECT_EQ(0, memcmp(b + 40, texts, sizeof texts));

    zrfsdsklabel_t e = {};
    // The return value is the number of bytes the record took, so a caller can step to the next
    // one in a reply. Zero means that the record was not decoded.
    ASSERT_EQ(DskLabelMsgDecode(b, n, &e), n);
    EXPECT_EQ(e.zrdi_size, d.zrdi_size);
    EXPECT_STREQ(e.zrdi_data_rawdevname, "/dev/raw2");
    EXPECT_STREQ(e.zrdi_controller_name, "ctl");
    EXPECT_EQ(e.zrdi_sectorsize, 512u);
}

TEST(DiskRecord, MalformedCompactRecordsAreNotDecoded)
{
    zrfsdsklabel_t d = SampleDisk();
    uint8_t b[400];
    size_t n = DskLabelMsgEncode(&d, b, sizeof b);
    zrfsdsklabel_t e = {};
    EXPECT_EQ(DskLabelMsgDecode(b, n - 1, &e), 0u);      // past the received bytes
    uint8_t c[400];
    memcpy(c, b, n);
    // The record's own length is set to one less than the fixed part while all n bytes are still
    // passed in. The refusal must therefore come from the length word and not from a short buffer.
    c[3] = DSKMSG_FIXED - 1;
    c[2] = 0;
    EXPECT_EQ(DskLabelMsgDecode(c, n, &e), 0u);          // below the fixed part
    memcpy(c, b, n);
    c[0] = c[1] = c[2] = 0;
    // n is 103 here, so the record claims 101 bytes. That drops the terminator and the l of "ctl",
    // leaving a text that does not end inside the record.
    c[3] = static_cast<uint8_t>(n - 2);                  // the last text is cut off
    EXPECT_EQ(DskLabelMsgDecode(c, n, &e), 0u);
    // A text longer than its field is cut to the field less one.
    std::string longinq(100, 'Q');
    strcpy(d.zrdi_inquiry_string, "");
    n = DskLabelMsgEncode(&d, b, sizeof b);
    // The long text cannot pass through the encoder, since the struct field could not hold it. So
    // only the 40 fixed bytes are kept, and the texts are appended by hand, each with its
    // terminator.
    Bytes big(b, b + 40);
    const char *parts[] = {"disk0", "SN1", "/dev/sdb", "/dev/raw1", "/dev/sdb1", "/dev/raw2", longinq.c_str(), "ctl"};
    for (auto p : parts)
        big.insert(big.end(), p, p + strlen(p) + 1);
    big[0] = 0;
    big[1] = 0;
    // The copied length belongs to the shorter record and has to be replaced. The new size is 40 +
    // 154 = 194, which is 00 C2 in the two low bytes.
    big[2] = static_cast<uint8_t>(big.size() >> 8);
    big[3] = static_cast<uint8_t>(big.size());
    ASSERT_EQ(DskLabelMsgDecode(big.data(), big.size(), &e), big.size());
    EXPECT_EQ(strlen(e.zrdi_inquiry_string), size_t{ZRDI_INQUIRY_LEN - 1});
    // Cutting the text must not leave the reader in the middle of it. If the rest of the Q
    // characters were not skipped, they would be taken for the controller name.
    EXPECT_STREQ(e.zrdi_controller_name, "ctl");
}

TEST(DiskRecord, OldestFormGolden)
{
    zrfsdsklabel_t d = SampleDisk();
    // Here the texts sit in fixed fields, so the offsets do not depend on their lengths. The path
    // state moves behind them to 952, where the compact form has it before the size.
    uint8_t b[DSKV2_SIZE];
    DskLabelV2Encode(&d, b);
    EXPECT_EQ(BE(b, 0, 4), 0x100u);
    EXPECT_EQ(BE(b, 4, 4), 0x200u);
    EXPECT_EQ(BE(b, 12, 4), 6u);
    EXPECT_EQ(BE(b, 16, 4), 0x0801u);
    EXPECT_EQ(0, memcmp(b + 24, "disk0", 6));
    EXPECT_EQ(0, memcmp(b + 280, "VEND PROD", 10));
    EXPECT_EQ(0, memcmp(b + 312, "ctl", 4));
    EXPECT_EQ(0, memcmp(b + 376, "SN1", 4));
    EXPECT_EQ(0, memcmp(b + 440, "/dev/sdb", 9));
    EXPECT_EQ(0, memcmp(b + 696, "/dev/raw1", 10));
    EXPECT_EQ(BE(b, 952, 4), 0x31u);
    EXPECT_EQ(b[956], 1);
    EXPECT_EQ(b[957], 2);
    EXPECT_EQ(b[958], 3);
    EXPECT_EQ(BE(b, 960, 4), 512u);
    zrfsdsklabel_t e = {};
    ASSERT_EQ(DskLabelV2Decode(b, sizeof b, &e), 0);
    EXPECT_STREQ(e.zrdi_rawdevname, "/dev/raw1");
    // This form has no room for the two data device names, so after decoding they are empty even
    // though SampleDisk sets them.
    EXPECT_STREQ(e.zrdi_data_blkdevname, "");
    EXPECT_EQ(DskLabelV2Decode(b, sizeof b - 1, &e), -1);
}

TEST(DiskEntry, TextThatFillsItsFieldIsCut)
{
    zrfsdsklabel_t d = {};
    // The text is exactly as long as the field, the smallest length that leaves no room for the
    // terminator. One character must go, and the returned count is that of the characters kept.
    std::string s(ZRDI_INQUIRY_LEN, 'I');
    EXPECT_EQ(zrdi_set_text(d.zrdi_inquiry_string, sizeof d.zrdi_inquiry_string, s.c_str()),
              size_t{ZRDI_INQUIRY_LEN - 1});
    EXPECT_EQ(d.zrdi_inquiry_string[ZRDI_INQUIRY_LEN - 1], 0);
    // The optional last argument limits how much of the source is read, so a text without a
    // terminator can be passed with its length.
    EXPECT_EQ(zrdi_set_text(d.zrdi_name, sizeof d.zrdi_name, "abcdef", 3), 3u);
    EXPECT_STREQ(d.zrdi_name, "abc");
    // A list is freed entry by entry.
    zrfsdsklabel_t *a = static_cast<zrfsdsklabel_t *>(calloc(1, sizeof *a));
    // calloc leaves the second entry's zrdi_next null, which ends the list. Both entries come from
    // the heap because the call below releases them.
    a->zrdi_next = static_cast<zrfsdsklabel_t *>(calloc(1, sizeof *a));
    zrdi_free_list(a);
}
