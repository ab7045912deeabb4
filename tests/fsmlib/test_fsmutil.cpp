// Security identifiers, file types, the error tables and the quota helpers.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "fsmlib/fsmutil.h"

using Bytes = std::vector<uint8_t>;

namespace {
// Wraps GetIdentityNameBySID so a test can compare the name as a string; the SID's kind and the
// return code come back through type and rc.
std::string NameOf(const uint8_t *sid, int numeric, char *type, int *rc)
{
    char name[ZRSID_NAME_MAX];
    // Filled without a terminator, so the call has to store a terminated name on failure too.
    // Otherwise building the returned string would read past the array.
    memset(name, 'x', sizeof name);
    *rc = GetIdentityNameBySID(sid, numeric, type, name);
    return name;
}
}  // namespace

// A Unix SID is revision 1, a count, six zero authority bytes, then little-endian 32-bit words. A
// user id is stored as it is: 1000 is 0x3E8, so E8 03 00 00. A group id has its top bit flipped:
// 100 becomes 0x80000064. The count is 2 when the id itself has the top bit set, which keeps user
// 0x80000001 apart from group 1. Numeric names print the id as signed, hence U:-2147483647.
TEST(Sid, UnixSidBytesAndReadBack)
{
    struct Case {
        char kind;
        uint32_t id;
        Bytes bytes;        // all 16
        char type;
        std::string name;   // numeric form
    } cases[] = {
        {'G', 100, {1, 1, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0x80, 0, 0, 0, 0}, 'G', "G:100"},
        {'U', 1000, {1, 1, 0, 0, 0, 0, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0}, 'U', "U:1000"},
        {'U', 2147483649u, {1, 2, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x80, 0, 0, 0, 0}, 'U', "U:-2147483647"},
        {'G', 0x80000005u, {1, 2, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0}, 'G', "G:-2147483643"},
        {'X', 7, {1, 1, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0x80, 0, 0, 0, 0}, 'G', "G:7"},  // any non-'U' is a group
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t sid[ZRSID_UNIX_BUFSZ];
        // With a count of 1 the SID is only 12 bytes long, yet all 16 are compared. The fill shows
        // that the last four are cleared as well.
        memset(sid, 0xEE, sizeof sid);
        CreateUnixSID(c.kind, c.id, sid);
        EXPECT_EQ(Bytes(sid, sid + 16), c.bytes);
        EXPECT_EQ(sid_is_unix(sid), 1);
        EXPECT_EQ(sid_is_dquota(sid), 0);
        EXPECT_EQ(sid_length(sid), 8 + 4 * sid[1]);
        char type = 0;
        int rc = -1;
        EXPECT_EQ(NameOf(sid, 1, &type, &rc), c.name);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(type, c.type);
    }
}

// With numeric 0 the name is looked up on the host, so this needs user 0 and group 0 to be called
// root and user id 3999999 to be unassigned.
TEST(Sid, NamesOfSystemAccounts)
{
    uint8_t owner[16], group[16];
    GetOwnerGroupSIDs_from_uidgid(0, 0, owner, group);
    char type = 0;
    int rc = -1;
    EXPECT_EQ(NameOf(owner, 0, &type, &rc), "root");
    EXPECT_EQ(type, 'U');
    EXPECT_EQ(NameOf(group, 0, &type, &rc), "root");
    EXPECT_EQ(type, 'G');
    // An id the system does not know falls back to the numeric form.
    CreateUnixSID('U', 3999999, owner);
    EXPECT_EQ(NameOf(owner, 0, &type, &rc), "U:3999999");
}

// A directory SID has a count of 3, so 8 + 4 * 3 = 20 bytes. The 64-bit id sits big-endian in
// bytes 8 to 15, unlike the little-endian Unix ids, and the last four bytes tell D from F.
TEST(Sid, DirectorySids)
{
    uint8_t sid[ZRSID_DQUOTA_LENGTH];
    CreateDirSID('D', 5, sid);
    EXPECT_EQ(Bytes(sid, sid + 20), (Bytes{1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1}));
    EXPECT_EQ(sid_length(sid), 20);
    EXPECT_EQ(sid_is_dquota(sid), 1);
    EXPECT_EQ(sid_is_unix(sid), 0);
    char type = 0;
    int rc = -1;
    EXPECT_EQ(NameOf(sid, 0, &type, &rc), "D:5");
    EXPECT_EQ(type, 'D');
    CreateDirSID('F', 0x0102030405060708ull, sid);
    // The text starts with D: for an F SID too; only the returned type tells the two apart.
    EXPECT_EQ(NameOf(sid, 0, &type, &rc), "D:72623859790382856");
    EXPECT_EQ(type, 'F');
    // An unknown kind in the last byte changes the type to '?' but leaves the name readable.
    sid[19] = 9;
    EXPECT_EQ(NameOf(sid, 0, &type, &rc), "D:72623859790382856");
    EXPECT_EQ(type, '?');
    EXPECT_DEATH(CreateDirSID('U', 1, sid), "ASSERT failed .*type == 'D' \\|\\| type == 'F'");
}

// sid_length looks only at revision and count: revision 0 gives 0, a count up to 16 gives 8 + 4 *
// count, and 17 gives -1. The Unix and directory tests also want revision 1 and a zero authority.
// Length 0 alone does not make a SID empty: revision 0 with a count of 1 has no name either.
TEST(Sid, KindsAndLengthsTable)
{
    struct Case {
        const char *what;
        Bytes sid;
        int length, is_unix, is_dq, name_rc;
        char type;
        std::string name;
    } cases[] = {
        {"empty", Bytes(8, 0), 0, 0, 0, 0, '?', "Empty SID"},
        {"revision 0 with bytes", {0, 1, 0, 0, 0, 0, 0, 0}, 0, 0, 0, ZR_ENOSYS, 0, ""},
        {"revision 2", {2, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 12, 0, 0, ZR_ENOSYS, 0, ""},
        {"unix with authority", {1, 1, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0}, 12, 0, 0, ZR_ENOSYS, 0, ""},
        {"dquota with authority", {1, 3, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1}, 20, 0, 0, ZR_ENOSYS,
         0, ""},
        {"count 4", Bytes{1, 4, 0, 0, 0, 0, 0, 0} , 24, 0, 0, ZR_ENOSYS, 0, ""},
        {"count 16", {1, 16, 0, 0, 0, 0, 0, 0}, 72, 0, 0, ZR_ENOSYS, 0, ""},
        {"count 17", {1, 17, 0, 0, 0, 0, 0, 0}, -1, 0, 0, ZR_ENOSYS, 0, ""},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Some rows list just the header, so zeros are added to keep reads of the words it
        // announces inside the vector.
        c.sid.resize(MAX_ZRSID_LENGTH + 8, 0);
        EXPECT_EQ(sid_length(c.sid.data()), c.length);
        EXPECT_EQ(sid_is_unix(c.sid.data()), c.is_unix);
        EXPECT_EQ(sid_is_dquota(c.sid.data()), c.is_dq);
        // The starting value is one no row expects, so the type must be written on failure as
        // well, where it becomes 0.
        char type = 'z';
        int rc = -1;
        EXPECT_EQ(NameOf(c.sid.data(), 1, &type, &rc), c.name);
        EXPECT_EQ(rc, c.name_rc);
        EXPECT_EQ(type, c.type);
    }
}

TEST(Sid, CopyAndSecurityDescriptor)
{
    // A count of 15 is the largest that CopyZrSID takes here: 8 + 4 * 15 = 68 bytes. The 0xEE
    // behind them shows that the copy stops there.
    Bytes src(68, 0);
    src[0] = 1;
    src[1] = 15;
    for (size_t i = 8; i < 68; i++)
        src[i] = static_cast<uint8_t>(i);
    Bytes dst(80, 0xEE);
    CopyZrSID(dst.data(), src.data());
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 68), src);
    EXPECT_EQ(dst[68], 0xEE);
    // A count of 16 makes 72 bytes, which sid_length accepts but the copy refuses, because its
    // limit is exclusive.
    src[1] = 16;
    EXPECT_DEATH(CopyZrSID(dst.data(), src.data()), "ASSERT failed .*len < MAX_ZRSID_LENGTH");

    // Self-relative descriptor: owner at 20, group at 36.
    Bytes sd(64, 0);
    // Bytes 4 and 8 are the low bytes of the little-endian owner and group offsets. The header
    // takes 20 bytes and each CreateUnixSID call writes 16, so the group can start at 36.
    sd[0] = 1;
    sd[4] = 20;
    sd[8] = 36;
    CreateUnixSID('U', 42, &sd[20]);
    CreateUnixSID('G', 43, &sd[36]);
    uint8_t owner[16], group[16];
    GetOwnerGroupSIDs_from_sdbuf(sd.data(), owner, group);
    EXPECT_EQ(Bytes(owner, owner + 12), Bytes(sd.begin() + 20, sd.begin() + 32));
    EXPECT_EQ(Bytes(group, group + 12), Bytes(sd.begin() + 36, sd.begin() + 48));
    // A descriptor without a group (offset 0) gives an empty group SID, not
    // its own header read as one.
    sd[8] = 0;
    memset(group, 0xEE, sizeof group);
    GetOwnerGroupSIDs_from_sdbuf(sd.data(), owner, group);
    EXPECT_EQ(sid_length(group), 0);
    EXPECT_EQ(Bytes(group, group + 8), Bytes(8, 0));
    // The group now claims 72 bytes from offset 36 of a 64-byte buffer, so the length must be
    // checked before anything is copied.
    sd[36 + 1] = 16;
    sd[8] = 36;
    EXPECT_DEATH(GetOwnerGroupSIDs_from_sdbuf(sd.data(), owner, group), "len < MAX_ZRSID_LENGTH");
}

// Bits 12 to 15 of the mode choose the type. Higher bits are ignored, so 0x141ED is a directory
// like 0x41ED, and a pattern without a type, such as 0xE000, gives 0.
TEST(FileType, ModesTable)
{
    struct {
        uint32_t mode;
        int type;
    } cases[] = {{0x41ED, 1}, {0x81A4, 2}, {0x61B0, 3}, {0x21B0, 4}, {0xA1FF, 5},
                 {0x11B6, 6}, {0xC1ED, 8}, {0xE000, 0}, {0x0000, 0}, {0x141ED, 1}};
    for (auto &c : cases)
        EXPECT_EQ(filemode2filetype(c.mode), c.type) << std::hex << c.mode;
}

// The two tables in full; everything else in range and beyond maps to EIO.
TEST(ErrTables, SystemToFileSystem)
{
    const int listed[][2] = {{0, 0},   {1, 1},   {2, 2},   {3, 38},  {4, 21},  {5, 3},   {6, 55},  {7, 22},
                             {9, 4},   {11, 27}, {12, 20}, {13, 5},  {14, 19}, {16, 6},  {17, 7},  {18, 58},
                             {19, 36}, {20, 9},  {21, 10}, {22, 11}, {27, 44}, {28, 12}, {30, 42}, {31, 13},
                             {32, 54}, {34, 53}, {35, 45}, {36, 16}, {38, 37}, {110, 51}};
    // One entry for each errno from 0 to 110. Those not listed, such as 8, keep code 3, the one
    // errno 5 (EIO) maps to.
    int expect[111];
    for (int &e : expect)
        e = 3;
    for (auto &p : listed)
        expect[p[0]] = p[1];
    for (int e = 0; e <= 110; e++)
        EXPECT_EQ(QVFSErrtoVop(e), ZrErr(expect[e])) << "errno " << e;
    for (int e : {-1, -22, 111, 4096, INT32_MIN, INT32_MAX})
        EXPECT_EQ(QVFSErrtoVop(e), ZR_EIO) << "errno " << e;
}

TEST(ErrTables, FileSystemToSystem)
{
    // Each errno listed in the test above comes back unchanged through this table. The reverse
    // does not hold, since several codes share an errno: 11 and 29 both give 22, which maps back
    // to 11.
    const int listed[][2] = {{0, 0},   {1, 1},   {2, 2},   {4, 9},   {5, 13},  {6, 16},  {7, 17},  {9, 20},
                             {10, 21}, {11, 22}, {12, 28}, {13, 31}, {16, 36}, {19, 14}, {20, 12}, {21, 4},
                             {22, 7},  {27, 11}, {29, 22}, {31, 11}, {34, 16}, {36, 19}, {37, 38}, {38, 3},
                             {42, 30}, {44, 27}, {45, 35}, {51, 110}, {53, 34}, {54, 32}, {55, 6}, {58, 18}};
    int expect[59];
    for (int &e : expect)
        e = EIO;
    for (auto &p : listed)
        expect[p[0]] = p[1];
    for (int c = 0; c <= 58; c++)
        EXPECT_EQ(VopErrtoQVFS(ZrErr(c)), expect[c]) << "code " << c;
    for (int c : {-1, 59, 63, 64, 1000})
        EXPECT_EQ(VopErrtoQVFS(ZrErr(c)), EIO) << "code " << c;
}

// After an upper-case D: only decimal digits are accepted, and the id must lie between 2 and 2^64
// - 1. Leading zeros are fine; one more than the maximum is refused rather than wrapped.
TEST(Quota, DirectoryNames)
{
    struct {
        const char *text;
        int rc;
        uint64_t id;
    } cases[] = {
        {"D:2", 0, 2},          {"D:18446744073709551615", 0, UINT64_MAX}, {"D:007", 0, 7},
        {"D:1", 11, 0},         {"D:0", 11, 0},        {"D:", 11, 0},      {"D:12x", 11, 0},
        {"d:5", 11, 0},         {"D:-5", 11, 0},       {"D: 5", 11, 0},    {"F:5", 11, 0},
        {"D:18446744073709551616", 11, 0},             {"", 11, 0},        {"D", 11, 0},
    };
    for (auto &c : cases) {
        // Failing rows expect 0 instead of 99, so the id is cleared on error.
        uint64_t id = 99;
        EXPECT_EQ(GetValuesByDName(c.text, &id), c.rc) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
    }
}

// Equal limits pass, as do three zeros. The last row breaks all three rules and expects the
// message about zero and non-zero limits, so that check has to come first.
TEST(Quota, ParameterChecks)
{
    struct {
        uint64_t hl, sl;
        uint32_t tl;
        int rc;
        const char *msg;
    } cases[] = {
        {0, 0, 0, 0, ""},
        {10, 5, 7, 0, ""},
        {5, 5, 1, 0, ""},
        {10, 5, 0, -1, "Quota time limit must be non-zero if the soft limit is non-zero, SL = 5, TL = 0."},
        {5, 10, 7, -1, "Quota hard limit is smaller than the soft limit, HL = 5, SL = 10."},
        {5, 0, 7, -1, "Quota hard and soft limits must both be either zero or non-zero, HL = 5, SL = 0."},
        {0, 5, 0, -1, "Quota hard and soft limits must both be either zero or non-zero, HL = 0, SL = 5."},
    };
    for (auto &c : cases) {
        char msg[200] = "";
        EXPECT_EQ(CheckQuotaParameters(c.hl, c.sl, c.tl, msg, sizeof msg), c.rc);
        EXPECT_STREQ(msg, c.msg);
    }
    // The message is cut to 15 characters and a terminator, while the return code stays -1.
    char small[16];
    EXPECT_EQ(CheckQuotaParameters(5, 10, 7, small, sizeof small), -1);
    EXPECT_STREQ(small, "Quota hard limi");
}

TEST(BuildInfo, TagAndTexts)
{
    std::string tag = build_tag();
    EXPECT_EQ(tag, std::string(Revision) + "\n" + Build + "\n" + CreationDate + "\n");
    for (const char *t : {Revision, Build, CreationDate}) {
        // Each text is a digit followed by the @(#) marker that the what command searches for.
        ASSERT_TRUE(isdigit(static_cast<unsigned char>(t[0])));
        EXPECT_EQ(std::string(t + 1, 5), "@(#) ");
    }
    EXPECT_EQ(build_tag(), build_tag());
}

TEST(FileEvent, FieldsBecomeBigEndian)
{
    fse_info in = {0x0102030405060708ull, 0x11223344u, -2, 0xA0B0C0D0u, 7, 9};
    fse_info out;
    VeskarFSEProxyEvent_finfo_hton(&out, &in);
    // Looks at the raw memory, so the expected bytes are the same whatever the host's byte order.
    auto bytes = [](const void *p, size_t n) { return Bytes((const uint8_t *)p, (const uint8_t *)p + n); };
    EXPECT_EQ(bytes(&out.ino, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(bytes(&out.dev, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(bytes(&out.mode, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(bytes(&out.uid, 4), (Bytes{0xA0, 0xB0, 0xC0, 0xD0}));
    EXPECT_EQ(bytes(&out.gid, 4), (Bytes{0, 0, 0, 7}));
    EXPECT_EQ(bytes(&out.nlink, 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 9}));
    // Source and destination may be the same record. This has to come last, as it overwrites the
    // input.
    VeskarFSEProxyEvent_finfo_hton(&in, &in);   // in place
    // Compares whole structures, padding included, and out was never initialised, so this relies
    // on a layout without gaps and on every field being written.
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
}
