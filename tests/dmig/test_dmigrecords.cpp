// Byte layouts of the data-management records and events, handles and the
// special handle name.
#include <set>
#include "tests/dmig/dmig_fixture.h"

namespace {

using dt::hex;
// Its bytes differ from one another, so the expected strings show both the place and the order of
// each byte.
constexpr uint64_t kId = 0x1122334455667788ull;

// Counts in bytes, and a byte takes two hex digits.
std::string zeros(size_t n) { return std::string(2 * n, '0'); }
// The hex form of a name in a fixed field, filled up with zeros. `s` must not be longer than
// `width`, or the subtraction wraps around.
std::string text_field(const std::string &s, size_t width)
{
    return hex(reinterpret_cast<const uint8_t *>(s.data()), s.size()) + zeros(width - s.size());
}

// The 0xAA fill makes a byte that the encoder skips appear as "aa". The position check catches a
// field list that is shorter or longer than the declared size.
template <typename F, typename T> std::string encoded(F fields, const T &rec, size_t size)
{
    std::vector<uint8_t> b(size, 0xAA);
    ZrByteWriter w(b.data(), b.size());
    EXPECT_EQ(ZrEncodeFields(fields, rec, w), 0);
    EXPECT_EQ(w.pos, size);
    return hex(b);
}

// Encodes one filled structure per event and compares it with its big-endian form, mostly one
// field to a line of the expected text.
TEST(DmigRecords, ClientEventNetworkForms)
{
    // 1 << 17 is 0x20000 in eight bytes. The length 32 is that of the read data encoded next:
    // three fields of 8 bytes, one of 4 and 4 zero bytes.
    DmigCliEventH_t h{1ull << 17, DMIG_CLI_DATA_OFFSET, 32};
    EXPECT_EQ(encoded(DmigCliEventHFields, h, DMIG_CLI_EVENT_H_SIZE - ZRFSMSG_HDR_SIZE),
              "0000000000020000"
              "00000028"
              "00000020");

    DmigCliEventReadD_t rd{0x0102030405060708ull, 0x1122334455667788ull, 0x20, 0xA1B2C3D4u};
    EXPECT_EQ(encoded(DmigCliEventReadDFields, rd, DMIG_CLI_DATA_SIZE),
              "0102030405060708"
              "1122334455667788"
              "0000000000000020"
              "a1b2c3d4"
              "00000000");

    // The negative value keeps its two's complement form over 64 bits, so -5 becomes
    // fffffffffffffffb.
    DmigCliEventUnMountD_t um{0x10, 1, static_cast<uint64_t>(-5), 9};
    EXPECT_EQ(encoded(DmigCliEventUnMountDFields, um, DMIG_CLI_UNMOUNT_SIZE),
              "0000000000000010"
              "0000000000000001"
              "fffffffffffffffb"
              "00000009"
              "00000000");

    DmigCliEventNospaceD_t ns{0x7f, 3};
    EXPECT_EQ(encoded(DmigCliEventNospaceDFields, ns, DMIG_CLI_NOSPACE_SIZE),
              "000000000000007f"
              "00000003"
              "00000000");

    // Needs no filler: four 8-byte and four 4-byte fields make 48 bytes.
    DmigCliEventBlockLetD_t bl{1, 2, 3, DM_BLOCKLET_FENCE, 0x5f5e1000, 7, 0x1000, 0x2000};
    EXPECT_EQ(encoded(DmigCliEventBlockLetDFields, bl, DMIG_CLI_BLOCKLET_SIZE),
              "0000000000000001"
              "0000000000000002"
              "00000003"
              "0000000b"
              "5f5e1000"
              "00000007"
              "0000000000001000"
              "0000000000002000");

    // The attribute copy has a fixed width of 128 bytes, 3 used and 125 zero, and its real length
    // follows in the last field.
    DmigCliEventDestroyD_t ds{};
    ds.dmcli_de_inode = 0x20;
    memcpy(ds.dmcli_de_attr_name, "QVEA", 4);
    ds.dmcli_de_inodegen = 4;
    memcpy(ds.dmcli_de_attr_copy, "abc", 3);
    ds.dmcli_de_attr_len = 3;
    EXPECT_EQ(encoded(DmigCliEventDestroyDFields, ds, DMIG_CLI_DESTROY_SIZE),
              "0000000000000020"
              "5156454100000000"
              "00000004"
              "616263" + zeros(125) + "00000003");

    // Each name takes 256 bytes whatever its length: the mount point has 10 characters and 246
    // zeros.
    DmigCliEventMountD_t mt{};
    mt.dmcli_me_root = 0x100;
    mt.dmcli_me_rootgen = 1;
    mt.dmcli_me_mode = 1;
    strcpy(mt.dmcli_me_mountpnt, "/mnt/qvfs1");
    strcpy(mt.dmcli_me_fsname, "qvfs1");
    EXPECT_EQ(encoded(DmigCliEventMountDFields, mt, DMIG_CLI_MOUNT_SIZE),
              "0000000000000100"
              "0000000000000000"
              "00000001"
              "00000000"
              "0000000000000001" +
                  text_field("/mnt/qvfs1", 256) + text_field("qvfs1", 256));

    // A name as long as its field is cut to leave the terminator.
    DmigCliEventRenameD_t rn{};
    rn.dmcli_rn_old_parent = 0x200;
    rn.dmcli_rn_new_parent = 0x300;
    rn.dmcli_rn_rval = 0;
    rn.dmcli_rn_old_parentgen = 5;
    rn.dmcli_rn_new_parentgen = 6;
    // Fills the field to its last byte with no terminator; 255 characters and a zero are expected
    // on the wire.
    memset(rn.dmcli_rn_old_name, 'x', sizeof rn.dmcli_rn_old_name);
    strcpy(rn.dmcli_rn_new_name, "b");
    EXPECT_EQ(encoded(DmigCliEventRenameDFields, rn, DMIG_CLI_RENAME_SIZE),
              "0000000000000200"
              "0000000000000300"
              "00000000"
              "00000000"
              "00000005"
              "00000006" +
                  text_field(std::string(255, 'x'), 256) + text_field("b", 256));

    DmigCliEventCreateD_t cr{};
    cr.dmcli_cr_parent = 1;
    cr.dmcli_cr_child = 2;
    cr.dmcli_cr_mode = 0x81a4;
    cr.dmcli_cr_rval = static_cast<uint64_t>(-1);
    cr.dmcli_cr_parentgen = 3;
    cr.dmcli_cr_childgen = 4;
    strcpy(cr.dmcli_cr_name, "f");
    EXPECT_EQ(encoded(DmigCliEventCreateDFields, cr, DMIG_CLI_CREATE_SIZE),
              "0000000000000001"
              "0000000000000002"
              "00000000000081a4"
              "ffffffffffffffff"
              "00000003"
              "00000004" +
                  text_field("f", 256));

    // Fields not set here are zero through the braces. The 4 zero bytes after the name bring the
    // 284 bytes before them to 288, a multiple of 8.
    DmigCliEventRemoveD_t rm{};
    rm.dmcli_rm_parent = 1;
    rm.dmcli_rm_mode = 0x41ed;
    rm.dmcli_rm_parentgen = 3;
    strcpy(rm.dmcli_rm_name, "d");
    EXPECT_EQ(encoded(DmigCliEventRemoveDFields, rm, DMIG_CLI_REMOVE_SIZE),
              "0000000000000001"
              "00000000000041ed"
              "0000000000000000"
              "00000003" +
                  text_field("d", 256) + "00000000");
}

// Handles keep their fields big-endian, while event messages are little-endian: event 17 reads
// "11000000" and the token -2 reads "feffffff".
TEST(DmigRecords, HandleAndEventMessageForms)
{
    uint8_t h[DM_HANDLE_MAX];
    memset(h, 0xAA, sizeof h);
    uint64_t hlen = 0;
    // Bits 63 and 47 of the inode number are dropped: FF80FF.. goes in and 7f807f.. comes out. The
    // length 000e is 14, for 2 bytes of pad, 4 of generation and 8 of inode. Only 24 bytes count
    // as the handle, but the rest of the 64 is zeroed.
    dmig_make_handle(dt::fsid_of(kId), 0xFF80FFFFFFFFFFFFull, 0xDEADBEEF, h, &hlen);
    EXPECT_EQ(hlen, 24u);
    EXPECT_EQ(hex(h, sizeof h),
              "1122334455667788"
              "000e"
              "0000"
              "deadbeef"
              "7f807fffffffffff" +
                  zeros(40));

    uint8_t m[DM_EVMSG_HDR_SIZE + DM_DATA_EVENT_SIZE + 24];
    memset(m, 0xAA, sizeof m);
    // The last value, 48 or 0x30, is the size of what follows the header: 24 bytes of data event
    // and 24 of handle.
    DmEventMsgHdrEncode(m, sizeof m, DM_EVENT_WRITE, DM_ASYNC_TOKEN, 5, 48);
    DmDataEventEncode(m + DM_EVMSG_HDR_SIZE, sizeof m - DM_EVMSG_HDR_SIZE, h, 24, 0x1000, 0x200);
    EXPECT_EQ(hex(m, sizeof m),
              "00000000"
              "11000000"
              "feffffff"
              "05000000"
              "18000000"
              "30000000"
              // dm_data_event
              "18000000"
              "18000000"
              "0010000000000000"
              "0002000000000000" +
                  hex(h, 24));

    uint8_t b[DM_BLOCKLET_EVENT_SIZE + 24];
    // The handle starts right after the fixed part, at 56 or 0x38, the same size that
    // DmEventStructSize gives for event 28.
    DmBlockletEventEncode(b, sizeof b, h, 24, DM_BLOCKLET_FENCE, 2, 0x1000, 0x2000);
    EXPECT_EQ(hex(b, sizeof b),
              "38000000"
              "18000000"
              "0000000000000000"
              "0b00000000000000"
              "0200000000000000"
              "0010000000000000"
              "0020000000000000"
              "0000000000000000" +
                  hex(h, 24));

    uint8_t d[DM_DISPINFO_STRIDE];
    memset(d, 0, sizeof d);
    // An entry that is not the last links to the next one by its own size, 0x60 or 96 bytes. Its
    // handle lies at offset 24 and is 8 bytes long.
    DmDispinfoEncode(d, sizeof d, false, dt::fsid_of(kId), 0x30000);
    EXPECT_EQ(hex(d, sizeof d),
              "60000000"
              "00000000"
              "18000000"
              "08000000"
              "0000030000000000"
              "1122334455667788" +
                  zeros(64));
    // The last entry has link 0, which is how a reader of the list knows where to stop.
    DmDispinfoEncode(d, sizeof d, true, dt::fsid_of(kId), 0x30000);
    EXPECT_EQ(DmGet32(d, sizeof d, DM_DI_LINK), 0u);

    EXPECT_EQ(DmMountEventReserve(10, 5, false), 89u);
    // The flag alone adds 64 bytes to the reserve: 153 against 89.
    EXPECT_EQ(DmMountEventReserve(10, 5, true), 153u);
    EXPECT_EQ(DmNamespEventReserve(true, 3, -1), 132u);
    EXPECT_EQ(DmNamespEventReserve(false, -1, -1), 64u);
}

TEST(DmigRecords, EventStructures)
{
    const std::set<int> ns = {1, 3, 5, 7, 8, 9, 10, 11, 12, 14, 21, 37};
    const std::set<int> data = {16, 17, 18, 20, 32, 33, 34, 35, 36, 38};
    // Runs one value past both ends of the range; events in neither set, apart from 28, must give
    // 0.
    for (int ev = -1; ev <= DM_EVENT_MAX_VALUE + 1; ev++) {
        SCOPED_TRACE(ev);
        uint32_t want = ns.count(ev) ? 48 : data.count(ev) ? 24 : ev == 28 ? 56 : 0;
        EXPECT_EQ(DmEventStructSize(ev), want);
    }
    // The file-system mask: events 2-5, 7-21, 24, 25, 28-30, 32-39.
    uint64_t m = 0;
    // Builds the mask from event numbers, so a wrong constant fails here and not in the tests that
    // use it.
    for (int ev : {2, 3, 4, 5, 24, 25, 28, 29, 30})
        m |= 1ull << ev;
    for (int ev = 7; ev <= 21; ev++)
        m |= 1ull << ev;
    for (int ev = 32; ev <= 39; ev++)
        m |= 1ull << ev;
    EXPECT_EQ(m, DM_FS_EVENT_MASK);
    // The limit itself is excluded: bits 0 to 39 are set and bit 40 is not.
    EXPECT_EQ(DmEventsBelow(40), (1ull << 40) - 1);
}

// Changes one byte or the length of a good handle at a time and asks each accessor about the
// result, so that they agree on what a valid handle is.
TEST(DmigRecords, CrackHandle)
{
    uint8_t good[DM_HANDLE_MAX];
    uint64_t hlen;
    dmig_make_handle(dt::fsid_of(kId), 0x1234, 77, good, &hlen);
    struct Case {
        const char *what;
        std::function<void(uint8_t *)> change;
        uint64_t len;
        int want;
    };
    // The fid length in bytes 8 and 9 must be the handle length less 10, so 14 for 24 bytes. A
    // handle of 16 bytes with 6 there is consistent and still refused, because only the lengths 8
    // and 24 are accepted for these two kinds.
    const Case cases[] = {
        {"a file handle", nullptr, 24, FILE_HANDLE},
        {"fid length 15 in a 24-byte handle", [](uint8_t *p) { p[9] = 15; }, 24, BAD_HANDLE},
        {"non-zero pad", [](uint8_t *p) { p[11] = 1; }, 24, BAD_HANDLE},
        {"a file-system handle", nullptr, 8, FILESYSTEM_HANDLE},
        {"zero fsid, length 8", [](uint8_t *p) { memset(p, 0, 8); }, 8, BAD_HANDLE},
        {"zero fsid, length 24", [](uint8_t *p) { memset(p, 0, 8); }, 24, BAD_HANDLE},
        {"length 7", nullptr, 7, BAD_HANDLE},
        {"length 65", nullptr, 65, BAD_HANDLE},
        {"length 16 with a matching fid length", [](uint8_t *p) { p[9] = 6; }, 16, BAD_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Eight bytes longer than the largest handle, so the case with length 65 stays within the
        // array. The copy is made anew for each case, and no change reaches the next one.
        uint8_t h[DM_HANDLE_MAX + 8];
        memcpy(h, good, DM_HANDLE_MAX);
        if (c.change)
            c.change(h);
        uint64_t fsid = 0, ino = 0;
        uint32_t gen = 0;
        EXPECT_EQ(crack_handle(h, c.len, &fsid, &ino, &gen), c.want);
        EXPECT_EQ(dmig_handle_is_valid(h, c.len), c.want != BAD_HANDLE);
        if (c.want == FILE_HANDLE) {
            EXPECT_EQ(fsid, dt::fsid_of(kId));
            EXPECT_EQ(ino, 0x1234u);
            EXPECT_EQ(gen, 77u);
            EXPECT_EQ(dmig_handle_to_ino(h, c.len, &ino), ZR_OK);
        } else {
            // A file-system handle is valid but has no inode or generation, so these fail while
            // the fsid below is still returned.
            EXPECT_EQ(dmig_handle_to_ino(h, c.len, &ino), ZR_EBADF);
            EXPECT_EQ(dmig_handle_to_igen(h, c.len, &gen), ZR_EBADF);
        }
        EXPECT_EQ(dmig_handle_to_fsid(h, c.len, &fsid), c.want == BAD_HANDLE ? ZR_EBADF : ZR_OK);
    }
    // Null result pointers are accepted here. The global handle is valid to crack but belongs to
    // no file system, so asking for its fsid fails.
    EXPECT_EQ(crack_handle(DM_GLOBAL_HANP, 1, nullptr, nullptr, nullptr), GLOBAL_HANDLE);
    EXPECT_EQ(crack_handle(nullptr, 24, nullptr, nullptr, nullptr), BAD_HANDLE);
    EXPECT_EQ(dmig_handle_to_fsid(DM_GLOBAL_HANP, 1, nullptr), ZR_EBADF);
    // Only the low 8 bits of the generation enter the cookie, moved up by 47: 0x1FF counts as
    // 0xFF. The inode number keeps the low bits.
    EXPECT_EQ(dmig_cookie(0x1234, 0x1FF), 0x1234ull | (0xFFull << 47));
}

// Takes the base fixture because the name check depends on the current task's fsuid, which needs
// the layer in a known state.
class DmigSpecialName : public dt::Dmig {};

TEST_F(DmigSpecialName, DecodesEitherCaseForRootOnly)
{
    uint8_t h[DM_HANDLE_MAX];
    uint64_t hlen;
    // This inode number already has bits 63 and 47 clear, so it can be expected back unchanged.
    dmig_make_handle(dt::fsid_of(kId), 0x7F807FFFFFFFFFFFull, 0xA0B0C0D0, h, &hlen);
    std::string lower = hex(h, 24), upper = lower;
    for (char &ch : upper)
        ch = static_cast<char>(toupper(ch));
    std::string z = lower;
    // The replaced digit is the first of the fsid, a 1. Read as 0 it turns 0x1122.. into 0x0122..,
    // which is what the mask in the table gives.
    z[0] = 'z';     // any other character counts as 0
    struct Case {
        const char *what;
        std::string name;
        uint32_t fsuid;
        ZrError_t want;
        // In host order, unlike the fsid from crack_handle, which keeps the handle's byte order.
        uint64_t fsid;
    };
    // The prefix must be followed by exactly 48 digits, two for each byte of the handle: 47 and 49
    // both fail. A refused name gives ZR_ENOENT, as if no such file existed.
    const Case cases[] = {
        {"lower case", DM_SPECIAL_PREFIX + lower, 0, ZR_OK, kId},
        {"upper case", DM_SPECIAL_PREFIX + upper, 0, ZR_OK, kId},
        {"a letter outside hex", DM_SPECIAL_PREFIX + z, 0, ZR_OK, kId & 0x0FFFFFFFFFFFFFFFull},
        {"not root", DM_SPECIAL_PREFIX + lower, 1000, ZR_ENOENT, 0},
        {"one digit short", DM_SPECIAL_PREFIX + lower.substr(1), 0, ZR_ENOENT, 0},
        {"one character more", DM_SPECIAL_PREFIX + lower + "0", 0, ZR_ENOENT, 0},
        {"another prefix", "__ZRFS_Handlx." + lower, 0, ZR_ENOENT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set for each case, since the one before may have left the task with another user.
        linuxif_test_set_fsuid(linuxif_current(), c.fsuid);
        uint64_t fsid = 0, ino = 0;
        uint32_t gen = 0;
        EXPECT_EQ(dmig_crack_special_path(c.name.c_str(), &fsid, &ino, &gen), c.want);
        if (c.want == ZR_OK) {
            EXPECT_EQ(fsid, c.fsid);
            EXPECT_EQ(ino, 0x7F807FFFFFFFFFFFull);
            EXPECT_EQ(gen, 0xA0B0C0D0u);
        }
    }
    // Gives the task back its root identity after the last case.
    linuxif_test_set_fsuid(linuxif_current(), 0);
}

} // namespace
