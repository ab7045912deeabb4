// The per-file request dispatcher through the file ioctl entry: which
// numbers it knows, user copies that fault, the bulk messages' size checks,
// the caller's rights to each kind of request, and the older requests it
// carries out itself against the stand-in manager.
#include <cstring>
#include <vector>
#include "tests/fcntl/fcntl_fixture.h"

namespace {

using ft::Fcntl;
using ft::kGroup;
using ft::kOther;
using ft::kUser;

TEST_F(Fcntl, NumbersOutsideTheTableAreRefused)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    uint8_t rec[64] = {};
    // A known function under another version byte is not the request.
    const unsigned long codes[] = {0xA03, 0x908, 0x1008, 0x1108, 0xA08 | 0x10000, 0x4FF, 0xF4D, 0x0};
    for (unsigned long c : codes)
        EXPECT_EQ(req(f, c, rec), EINVAL) << std::hex << c;

    // An unknown number is refused only after the node was verified; the
    // one number without a request is refused without looking at it.
    at::set(z, ZR_DEAD);
    int unknown = req(f, 0xA03, rec);
    EXPECT_NE(unknown, 0);
    EXPECT_NE(unknown, EINVAL);
    EXPECT_EQ(req(f, F_NOREQUEST_V4, rec), EINVAL);
    at::under(z, [&] { return z->zr_flags &= ~ZR_DEAD; });
}

TEST_F(Fcntl, UserCopiesThatFaultChangeNothing)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    size_t zones = sent(VOP_MODIFYSPACE).size();

    // A record that cannot be read: nothing is sent.
    alignas(8) uint8_t rec[64] = {};
    linuxif_test_user_fault(rec, sizeof rec);
    EXPECT_EQ(req(f, F_BWMZONE, rec), EFAULT);
    EXPECT_EQ(at::under(z, [&] { return z->zr_bwmzone; }), 0u);
    linuxif_test_user_fault_clear();

    // No record at all.
    const unsigned long need_record[] = {F_BWMZONE, F_MODIFYSPACE, F_GETFSNAME, F_ALLOCSPACE_V4};
    for (unsigned long c : need_record)
        EXPECT_EQ(req(f, c, nullptr), EFAULT) << std::hex << c;
    EXPECT_EQ(sent(VOP_MODIFYSPACE).size(), zones);

    // A reply that cannot be written.
    char name[256];
    memset(name, 'x', sizeof name);
    linuxif_test_user_fault(name, sizeof name);
    EXPECT_EQ(req(f, F_GETFSNAME, name), EFAULT);
    linuxif_test_user_fault_clear();
}

TEST_F(Fcntl, FileSystemNameIsTerminatedAndBounded)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    struct Case {
        size_t len;
        size_t written;    // bytes the request writes, the NUL included
    } cases[] = {{5, 6}, {254, 255}, {255, 256}};
    for (const Case &c : cases) {
        std::string fsname(c.len, 'q');
        linuxif_strcpy(fc->fc_fsname, fsname.c_str());
        char out[300];
        memset(out, '#', sizeof out);
        ASSERT_EQ(req(f, F_GETFSNAME, out), 0) << c.len;
        EXPECT_EQ(std::string(out, c.len), fsname);
        EXPECT_EQ(out[c.written - 1], '\0') << c.len;
        EXPECT_EQ(out[c.written], '#') << c.len << ": nothing past the name";
    }
    linuxif_strcpy(fc->fc_fsname, "qvfs1");
    char out[256];
    ASSERT_EQ(ZrApi_GetFsName(f, out, sizeof out), 0);
    EXPECT_STREQ(out, "qvfs1");
}

TEST_F(Fcntl, BulkMessagesAreSizedBeforeTheyAreCopied)
{
    zrnode_t *d = file("d", VOP_FILETYPE_DIR);
    int f = fd(d);
    struct Case {
        unsigned long code;
        uint32_t size;
        int want;
    } cases[] = {
        {F_BULKCREATE, BULK_MSG_MAX + 1, ENOMEM},
        {F_BULKLINK, BULK_MSG_MAX + 1, ENOMEM},
        {F_BULKCREATE, 8, EINVAL},      // smaller than its own header
        {F_BULKLINK, 0, EINVAL},
    };
    for (const Case &c : cases) {
        // Only the prefix may be read: everything past it faults.
        std::vector<uint8_t> msg(4096, 0);
        memcpy(msg.data() + 4, &c.size, 4);
        linuxif_test_user_fault(msg.data() + EXTAPI_BULK_PREFIX, msg.size() - EXTAPI_BULK_PREFIX);
        EXPECT_EQ(req(f, c.code, msg.data()), c.want) << std::hex << c.code << std::dec << " size " << c.size;
        linuxif_test_user_fault_clear();
    }
}

// Who may issue which kind of request: a report to anyone with the file
// open; a change of the file to its owner or a writer; an allocation to a
// writer only; a request about the mount or other files to the superuser.
TEST_F(Fcntl, RightsByCallerAndFile)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    // Allowed, each request answers this.
    AllocSpaceV4Req_t reg = {};
    reg.a_special_flags = 0x800;            // registers a session type, allocates nothing
    ModifySpaceV4Req_t ms = {};
    ms.v_file_cookie_a = z->zr_cookie;
    ms.v_file_cookie_b = z->zr_cookie;
    char name[256];
    struct Req {
        const char *what;
        unsigned long code;
        void *arg;
    } reqs[] = {
        {"report", F_GETFSNAME, name},
        {"change", F_CLEARCONCWRITE_V4, nullptr},
        {"allocation", F_ALLOCSPACE_V4, &reg},
        {"mount-wide", F_MODIFYSPACE, &ms},
    };
    struct Case {
        const char *who;
        uint32_t uid, gid, mode;
        int want[4];     // report, change, allocation, mount-wide
    } cases[] = {
        {"superuser", 0, 0, 0000, {0, 0, 0, 0}},
        {"owner, writable", kUser, kGroup, 0600, {0, 0, 0, EPERM}},
        {"owner, read-only", kUser, kGroup, 0400, {0, 0, EACCES, EPERM}},
        {"group writer", kOther, kGroup, 0660, {0, 0, 0, EPERM}},
        {"group reader", kOther, kGroup, 0640, {0, EACCES, EACCES, EPERM}},
        {"other", kOther, kOther, 0644, {0, EACCES, EACCES, EPERM}},
        {"other, world-writable", kOther, kOther, 0666, {0, 0, 0, EPERM}},
    };
    own(z, kUser, kGroup, 0644);
    for (const Case &c : cases) {
        own(z, kUser, kGroup, c.mode);
        files.as(c.uid, c.gid);
        for (size_t i = 0; i < 4; i++) {
            size_t modifies = sent(VOP_MODIFYSPACE).size();
            int got = req(f, reqs[i].code, reqs[i].arg);
            EXPECT_EQ(got, c.want[i]) << c.who << ": " << reqs[i].what;
            if (got != 0) {
                EXPECT_EQ(sent(VOP_MODIFYSPACE).size(), modifies) << c.who << ": refused before the manager";
            }
        }
    }
    files.as(0, 0);
    ASSERT_EQ(zrAddSessType(z, static_cast<uint64_t>(zrGetSessId()), 0), ZR_OK);
}

TEST_F(Fcntl, OlderRequestsCarriedOutByTheDispatcher)
{
    zrnode_t *z = file("f");
    int f = fd(z);

    // A session type registered: nothing goes to the manager.
    size_t allocs = sent(VOP_ALLOCSPACE).size();
    AllocSpaceV4Req_t reg = {};
    reg.a_special_flags = 0x800;
    reg.a_type = __builtin_bswap64(0x4242);
    ASSERT_EQ(req(f, F_ALLOCSPACE_V4, &reg), 0);
    EXPECT_EQ(sent(VOP_ALLOCSPACE).size(), allocs);
    EXPECT_EQ(zrGetSessType(z, static_cast<uint64_t>(zrGetSessId())), 0x4242u);
    ASSERT_EQ(zrAddSessType(z, static_cast<uint64_t>(zrGetSessId()), 0), ZR_OK);

    // The real-time mark: refused on a mount without real-time I/O; set
    // twice harmlessly; cleared once.
    EXPECT_EQ(req(f, F_ENABLERTIO_V4, nullptr), EPERM);
    EXPECT_EQ(req(f, F_DISABLERTIO_V4, nullptr), EINVAL);
    mi.mi_mnt_opt |= MI_OPT_RTIO;
    EXPECT_EQ(req(f, F_ENABLERTIO_V4, nullptr), 0);
    EXPECT_EQ(req(f, F_ENABLERTIO_V4, nullptr), 0);
    EXPECT_TRUE(at::flags(z) & ZR_REALTIME);
    EXPECT_EQ(req(f, F_DISABLERTIO_V4, nullptr), 0);
    EXPECT_EQ(req(f, F_DISABLERTIO_V4, nullptr), EINVAL);
    mi.mi_mnt_opt &= ~MI_OPT_RTIO;

    // Concurrent writes.
    EXPECT_EQ(req(f, F_SETCONCWRITE_V4, nullptr), 0);
    EXPECT_TRUE(at::flags(z) & ZR_CONCWRITE);
    EXPECT_EQ(req(f, F_CLEARCONCWRITE_V4, nullptr), 0);
    EXPECT_FALSE(at::flags(z) & ZR_CONCWRITE);

    // The bandwidth zone is kept once the manager took it.
    BwmZone_t zone = {7, 2, 4, 0};
    ASSERT_EQ(req(f, F_BWMZONE, &zone), 0);
    EXPECT_EQ(at::under(z, [&] { return z->zr_bwmzone; }), 7u);

    // The extended attributes come back in the caller's layout.
    ExtAttrV4Reply_t ea;
    memset(&ea, 0xee, sizeof ea);
    ASSERT_EQ(req(f, F_GETEXTATTR, &ea), 0);
    EXPECT_EQ(ea.e_pad, 0u);
}

} // namespace
