// The per-file data-management requests through the file ioctl entry, as
// the data-management library issues them: handles, DM attributes and file
// attributes reach their handlers with the caller's record, and each is the
// superuser's alone.
#include <cstring>
#include <string>
#include <vector>
#include "client/dmiglib/dmig.h"
#include "include/zrdmrec.h"
#include "tests/fcntl/fcntl_fixture.h"

namespace {

using ft::Fcntl;
using nt::R;

// Fixture for requests that carry data-management handles: on top of the base set-up it gives the
// mount an epoch and a root cookie, which the tests pass on through mi and R.
class DmFcntl : public Fcntl {
protected:
    void SetUp() override
    {
        Fcntl::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so it has to be
        // tested here before the mount is touched.
        if (HasFatalFailure())
            return;
        mi.mi_attr.fstat_epoch = 0x0A0B0C0D01020304ull;
        mi.mi_zrroot_cookie = R;
    }
};

// Sets, reads and removes one attribute by name, and asks the manager directly after the set and
// after the removal, so a request that merely returns 0 does not pass.
TEST_F(DmFcntl, HandlesAndDmAttributesRoundTrip)
{
    zrnode_t *z = file("h");
    int f = fd(z);
    std::vector<uint8_t> ph(DM_PATH_HANDLE_SIZE, 0);
    ASSERT_EQ(req(f, F_DM_FD_TO_HANDLE, ph.data()), 0);
    uint8_t want[DM_HANDLE_MAX] = {};
    // The comparison runs over all DM_HANDLE_MAX bytes of a zeroed buffer, so whatever follows a
    // shorter encoding must match too, not just the handle itself.
    DmHandleEncode(want, dmig_mi_fsid(&mi), z->zr_cookie, z->zr_attr.gen);
    EXPECT_EQ(memcmp(ph.data() + DM_PH_HANDLE, want, DM_HANDLE_MAX), 0);
    EXPECT_EQ(DmGet64(ph.data(), ph.size(), DM_PH_HANDLEN), uint64_t{DM_FILE_HANDLE_LEN});

    std::vector<uint8_t> set(DM_DMATTR_SIZE, 0);
    memcpy(set.data() + DM_DA_NAME, "QVEA", 4);
    // The set record takes its length as 16 bits at DM_SDA_BUFLEN; the get record below has 32
    // bits at DM_GDA_BUFLEN.
    DmPut16(set.data(), set.size(), DM_SDA_BUFLEN, 5);
    memcpy(set.data() + DM_DA_VALUE, "hello", 5);
    ASSERT_EQ(req(f, F_DM_SET_DMATTR, set.data()), 0);
    std::vector<uint8_t> v;
    ASSERT_TRUE(mgr.dmig.GetAttr(z->zr_cookie, "QVEA", &v));
    EXPECT_EQ(std::string(v.begin(), v.end()), "hello");

    std::vector<uint8_t> get(DM_DMATTR_SIZE, 0);
    memcpy(get.data() + DM_DA_NAME, "QVEA", 4);
    // The length field works both ways: it goes in as the room for the value and comes back as the
    // value's length, here 5.
    DmPut32(get.data(), get.size(), DM_GDA_BUFLEN, DM_DMATTR_MAX);
    ASSERT_EQ(req(f, F_DM_GET_DMATTR, get.data()), 0);
    EXPECT_EQ(DmGet32(get.data(), get.size(), DM_GDA_BUFLEN), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(get.data() + DM_DA_VALUE), 5), "hello");

    std::vector<uint8_t> rm(DM_REMOVE_DMATTR_SIZE, 0);
    memcpy(rm.data() + DM_DA_NAME, "QVEA", 4);
    ASSERT_EQ(req(f, F_DM_REMOVE_DMATTR, rm.data()), 0);
    EXPECT_FALSE(mgr.dmig.GetAttr(z->zr_cookie, "QVEA", &v));
    EXPECT_EQ(req(f, F_DM_GET_DMATTR, get.data()), ENODATA);

    // Handle to path needs no node lock; the root's handle is the empty path.
    std::vector<uint8_t> hp(DM_HANDLE_PATH_SIZE, 0);
    uint64_t len = 0;
    dmig_make_handle(dmig_mi_fsid(&mi), R, z->zr_attr.gen, hp.data() + DM_HP_DIRHANDLE, &len);
    // Both handles share len, so each length is stored before the next call overwrites it.
    DmPut64(hp.data(), hp.size(), DM_HP_DIRHANDLEN, len);
    dmig_make_handle(dmig_mi_fsid(&mi), R & DM_INO_MASK, 0, hp.data() + DM_HP_HANDLE, &len);
    DmPut64(hp.data(), hp.size(), DM_HP_HANDLEN, len);
    // The record started out zeroed; without this fill, the empty path expected below would be
    // there even if the request wrote nothing.
    memset(hp.data() + DM_HP_PATH, 'x', 16);
    ASSERT_EQ(req(f, F_DM_HANDLE_TO_PATH, hp.data()), 0);
    EXPECT_EQ(hp[DM_HP_PATH], 0);
    // The records must be readable.
    EXPECT_EQ(req(f, F_DM_FD_TO_HANDLE, nullptr), EFAULT);
    EXPECT_EQ(req(f, F_DM_GET_DMATTR, nullptr), EFAULT);
}

TEST_F(DmFcntl, FileAttributesReadAndChanged)
{
    // Created at the manager first, so that the mode and size read back below are known.
    ns().Mkfile(R, "fa", 0640, 4096);
    zrnode_t *z = file("fa");
    int f = fd(z);
    // Filled with 0xEE so that a stat field the request leaves alone does not pass for a zero;
    // only the mask is then cleared.
    std::vector<uint8_t> g(DM_GET_ATTR_SIZE, 0xEE);
    DmPut64(g.data(), g.size(), DM_FA_MASK, 0);
    ASSERT_EQ(req(f, F_DM_GET_FILEATTR, g.data()), 0);
    const uint8_t *st = g.data() + DM_FA_STAT;
    // 0100640 is the regular-file type 0100000 together with the permissions 0640.
    EXPECT_EQ(DmGet64(st, DM_STAT_SIZE, DT_MODE), 0100640u);
    EXPECT_EQ(DmGet64(st, DM_STAT_SIZE, DT_SIZE), 4096u);
    EXPECT_EQ(DmGet64(st, DM_STAT_SIZE, DT_INO), z->zr_cookie & DM_INO_MASK);

    // Mode and modification time (version 1), then size and time with
    // nanoseconds (version 2).
    std::vector<uint8_t> s(DM_SET_ATTR_SIZE, 0);
    DmPut64(s.data(), s.size(), DM_FA_MASK, 0x1 | 0x10);
    DmPut64(s.data(), s.size(), 16, 0600);
    DmPut64(s.data(), s.size(), 48, 12345);
    ASSERT_EQ(req(f, F_DM_SET_FILEATTR, s.data()), 0);
    EXPECT_EQ(at::attr(z).mode & 07777, 0600u);
    EXPECT_EQ(at::attr(z).mtime.tv_sec, 12345u);
    std::vector<uint8_t> u(DM_SET_ATTR_SIZE, 0);
    DmPut64(u.data(), u.size(), DM_FA_MASK, 0x40 | 0x10);
    // Version 1 holds the seconds as 64 bits at offset 48; version 2 splits the same eight bytes
    // into 32-bit seconds at 48 and nanoseconds at 52.
    DmPut32(u.data(), u.size(), 48, 777);
    DmPut32(u.data(), u.size(), 52, 99);
    DmPut64(u.data(), u.size(), 64, 8192);
    ASSERT_EQ(req(f, F_DM_UPDATE_FILEATTR, u.data()), 0);
    EXPECT_EQ(at::attr(z).size, 8192u);
    EXPECT_EQ(at::attr(z).mtime.tv_nsec, 99u);
}

// Every per-file data-management request refuses a caller who is not the
// superuser before it reads the record or asks the manager.
TEST_F(DmFcntl, EveryRequestIsTheSuperusers)
{
    zrnode_t *z = file("p");
    int f = fd(z);
    std::vector<uint8_t> rec(2048, 0);
    files.as(ft::kUser, ft::kGroup);
    // The caller owns the file and may write it, so the refusals below cannot come from the file's
    // own permissions.
    own(z, ft::kUser, ft::kGroup, 0666);
    const unsigned long codes[] = {F_DM_GET_FILEATTR, F_DM_SET_FILEATTR, F_DM_GET_DMATTR,    F_DM_SET_DMATTR,
                                   F_DM_FD_TO_HANDLE, F_DM_HANDLE_TO_PATH, F_DM_REMOVE_DMATTR, F_DM_UPDATE_FILEATTR};
    for (unsigned long code : codes)
        EXPECT_EQ(req(f, code, rec.data()), EPERM) << std::hex << code;
    files.as(0, 0);
    EXPECT_EQ(mgr.dmig.Requests(DMIG_DMATTR_GET) + mgr.dmig.Requests(DMIG_DMATTR_SET), 0u);
}

} // namespace
