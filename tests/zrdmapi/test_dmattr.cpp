// DM and file attributes, invisible I/O, holes and the trace.
#include "tests/zrdmapi/dm_standin.h"
#include "tests/support/seam_scope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr dm_fsid_t kFsid = 0x1122334455667788ULL;

// A new fixture is built for each test, so its tables start empty. The mount added in SetUp lets a
// handle path below /mnt/qvfs1 resolve to inode 42.
struct DmAttr : ::testing::Test {
    DmStandin k;
    std::vector<uint8_t> h = DmFileHandle(kFsid, 42, 1);
    dm_attrname_t name = {{'Q', 'V', 'E', 'A'}};
    void SetUp() override { k.add_mount("/mnt/qvfs1", kFsid); }
};

// The stored value is 32 bytes, tried with an exact buffer, one too small and one larger. The
// value's length is reported in all three cases, so a caller can retry with enough room.
TEST_F(DmAttr, DmAttributeValueAgainstTheCallersBuffer)
{
    uint8_t value[32];
    memset(value, 0x5A, sizeof value);
    ASSERT_EQ(0, dm_set_dmattr(1, h.data(), 24, 0, &name, 0, sizeof value, value));
    struct Case {
        size_t buflen;
        int rc;
        int err;
    } cases[] = {{32, 0, 0}, {16, -1, E2BIG}, {128, 0, 0}};
    for (const Case &c : cases) {
        uint8_t out[128] = {};
        size_t rlen = 0;
        EXPECT_EQ(c.rc, dm_get_dmattr(1, h.data(), 24, 0, &name, c.buflen, out, &rlen)) << c.buflen;
        EXPECT_EQ(32u, rlen);
        if (c.rc == 0) {
            EXPECT_EQ(0, memcmp(value, out, 32));
        } else {
            EXPECT_EQ(c.err, errno);
            // The buffer starts as zeros and the value is all 0x5A, so even a partial copy would
            // show in the first byte.
            EXPECT_EQ(0, out[0]) << "nothing copied";
        }
    }
    ASSERT_EQ(0, dm_remove_dmattr(1, h.data(), 24, 0, 0, &name));
    uint8_t out[32];
    // Starts at 9 so that the expected 0 proves the length was written on failure.
    size_t rlen = 9;
    EXPECT_EQ(-1, dm_get_dmattr(1, h.data(), 24, 0, &name, sizeof out, out, &rlen));
    EXPECT_EQ(ENODATA, errno);
    EXPECT_EQ(0u, rlen);
}

// A value of 128 bytes is the largest accepted, and 129 fails with E2BIG in both the handle and
// descriptor forms. The final count of 1 shows that neither refused call was logged as a request.
TEST_F(DmAttr, SetDmAttributeLimitIsCheckedBeforeOpening)
{
    uint8_t value[129] = {};
    EXPECT_EQ(-1, dm_set_dmattr(1, h.data(), 24, 0, &name, 0, 129, value));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_TRUE(k.opened_paths.empty());
    EXPECT_EQ(-1, dm_set_dmattr_fd(3, 1, 0, &name, 0, 129, value));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(0, dm_set_dmattr(1, h.data(), 24, 0, &name, 0, 128, value));
    EXPECT_EQ(1, k.count(DMF_SET_DMATTR));
}

// An all-zero handle and a handle cut to its first 8 bytes must both give EBADF. The empty path
// list shows the refusal came before any file was opened.
TEST_F(DmAttr, HandleFormsRefuseBadHandlesBeforeOpening)
{
    uint8_t bad[24] = {};
    uint8_t out[8];
    size_t rlen;
    dm_off_t roff;
    dm_size_t rl;
    EXPECT_EQ(-1, dm_get_dmattr(1, bad, 24, 0, &name, 8, out, &rlen));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, dm_punch_hole(1, h.data(), 8, 0, 0, 0)) << "a file-system handle is no file handle";
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, dm_probe_hole(1, bad, 24, 0, 0, 0, &roff, &rl));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, dm_read_invis(1, bad, 24, 0, 0, 8, out));
    EXPECT_EQ(EBADF, errno);
    EXPECT_TRUE(k.opened_paths.empty());
}

// The caller's buffer has room for 4096 bytes, so a reported length of 129 is refused for
// exceeding the attribute limit of 128, not for lack of space.
TEST_F(DmAttr, OversizedValueLengthFromTheKernelIsRefused)
{
    k.answer = [](int code, uint8_t *rec, size_t) {
        if (code != DMF_GET_DMATTR)
            return -1;
        DmPut32(rec, DM_DMATTR_SIZE, DM_GDA_BUFLEN, 129);
        return 0;
    };
    uint8_t out[4096];
    size_t rlen = 0;
    EXPECT_EQ(-1, dm_get_dmattr(1, h.data(), 24, 0, &name, sizeof out, out, &rlen));
    EXPECT_EQ(EIO, errno);
}

// Ten bytes written at offset 4 make the file 14 long. Reading 32 from offset 4 returns 10, and a
// read at 100, past the end, returns 0 without an error.
TEST_F(DmAttr, InvisibleWriteThenReadAndTheRequestErrnoSurvivesTheClose)
{
    char text[] = "qvfs1 data";
    EXPECT_EQ(10, dm_write_invis(1, h.data(), 24, 0, 0, 4, 10, text));
    // Zero-filled because the write leaves out the terminator; the string comparison relies on the
    // zeros after the tenth byte.
    char out[32] = {};
    EXPECT_EQ(10, dm_read_invis(1, h.data(), 24, 0, 4, sizeof out, out));
    EXPECT_STREQ("qvfs1 data", out);
    EXPECT_EQ(0, dm_read_invis(1, h.data(), 24, 0, 100, sizeof out, out));
    // Fails just the read and lets other codes reach the built-in replies. The errno check then
    // proves that closing the file did not overwrite EIO.
    k.answer = [](int code, uint8_t *, size_t) { return code == DMF_READ_INVIS ? EIO : -1; };
    EXPECT_EQ(-1, dm_read_invis(1, h.data(), 24, 0, 0, sizeof out, out));
    EXPECT_EQ(EIO, errno);
    // One descriptor may remain, because the library can keep the control device open between
    // requests.
    EXPECT_TRUE(k.open_fds().size() <= 1) << "the file is closed after a failed request";
}

// The hook treats offset 1 as the failing case and otherwise returns a fixed range, 4096 and 8192,
// that differs from the values sent.
TEST_F(DmAttr, ProbeHoleCopiesTheKernelsRangeOnlyOnSuccess)
{
    k.answer = [](int code, uint8_t *rec, size_t) {
        if (code != DMF_PROBE_HOLE)
            return -1;
        if (DmGet64(rec, DM_PROBE_HOLE_SIZE, DM_PRH_OFFSET) == 1)
            return EINVAL;
        DmPut64(rec, DM_PROBE_HOLE_SIZE, DM_PRH_OFFSET, 4096);
        DmPut64(rec, DM_PROBE_HOLE_SIZE, DM_PRH_LENGTH, 8192);
        return 0;
    };
    dm_off_t roff = -1;
    dm_size_t rlen = 7;
    ASSERT_EQ(0, dm_probe_hole(1, h.data(), 24, 0, 100, 10000, &roff, &rlen));
    EXPECT_EQ(4096, roff);
    EXPECT_EQ(8192u, rlen);
    // Set back to -1 because the failed request's record still holds offset 1; copying it out
    // would change roff.
    roff = -1;
    EXPECT_EQ(-1, dm_probe_hole(1, h.data(), 24, 0, 1, 10000, &roff, &rlen));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, roff);
    EXPECT_EQ(0, dm_punch_hole(1, h.data(), 24, 0, 0, 0));
    EXPECT_EQ(1, k.count(DMF_PUNCH_HOLE));
}

TEST_F(DmAttr, FileAttributesAndTheirRecords)
{
    dm_stat_t st = {};
    ASSERT_EQ(0, dm_get_fileattr(1, h.data(), 24, 0, 0xFFFF, &st));
    EXPECT_EQ(42u, st.dt_ino);
    EXPECT_EQ(40, st.dt_nevents);
    std::vector<uint8_t> seen;
    k.answer = [&](int code, uint8_t *rec, size_t) {
        if (code == DMF_SET_FILEATTR || code == DMF_UPDATE_FILEATTR)
            seen.assign(rec, rec + DM_SET_ATTR_SIZE);
        // Declines after copying, so the built-in reply still answers success.
        return -1;
    };
    dm_fileattr_t fa = {0644, 10, 20, 1, 2, 3, 4, 0};
    ASSERT_EQ(0, dm_set_fileattr(1, h.data(), 24, 0, 0x7, &fa));
    EXPECT_EQ(0x7u, DmGet64(seen.data(), seen.size(), DM_FA_MASK));
    EXPECT_EQ(0644u, DmGet64(seen.data(), seen.size(), 16));
    // Fields are 8 bytes apart from offset 16, so the seventh, with value 4, lies at 16 + 6 * 8 =
    // 64.
    EXPECT_EQ(4u, DmGet64(seen.data(), seen.size(), 64));
    dm_fileattr_v2_t v2 = {};
    v2.fa_mtime = {5, 6};
    v2.fa_size = 4096;
    v2.fa_attr_flags = 1;
    v2.fa_attr_flags_mask = 3;
    int fd = dm_open_by_handle(h.data(), 24, O_RDONLY);
    ASSERT_EQ(0, dm_update_fileattr_fd(fd, 1, 0, 0x250, &v2));
    dm_close_by_handle(h.data(), 24, fd);
    // In this record the modification time is two 32-bit halves, 5 at 48 and 6 at 52, while the
    // size stays 64-bit at 64.
    EXPECT_EQ(5u, DmGet32(seen.data(), seen.size(), 48));
    EXPECT_EQ(6u, DmGet32(seen.data(), seen.size(), 52));
    EXPECT_EQ(4096u, DmGet64(seen.data(), seen.size(), 64));
    EXPECT_EQ(1, seen[72]);
    EXPECT_EQ(3, seen[73]);
}

TEST_F(DmAttr, FileAttributesWithoutOpeningLeaveTheOtherFieldsAlone)
{
    auto dir = std::filesystem::path(k.host_root) / "qvfs1";
    std::filesystem::create_directories(dir);
    DmStandin s;
    s.add_mount(dir.string(), kFsid);
    dm_stat_t st = {};
    st.dt_handle = {168, 24};
    st.dt_emask = 0x30000;
    st.dt_flags = 1;
    st.dt_gen = 99;
    ASSERT_EQ(0, dm_get_fileattr_no_open(1, &kFsid, 8, 0, 0, &st));
    struct stat want;
    ASSERT_EQ(0, stat(dir.c_str(), &want));
    EXPECT_EQ(want.st_ino, st.dt_ino);
    EXPECT_EQ(want.st_dev, st.dt_dev);
    EXPECT_EQ(want.st_dev, st.dt_rdev);
    EXPECT_EQ(0u, st.dt_gen);
    EXPECT_EQ(168u, st.dt_handle.vd_offset);
    EXPECT_EQ(0x30000u, st.dt_emask);
    EXPECT_EQ(1u, st.dt_flags);
    dm_fsid_t unknown = 0x77;
    EXPECT_EQ(-1, dm_get_fileattr_no_open(1, &unknown, 8, 0, 0, &st));
    EXPECT_EQ(ENOENT, errno);
}

// The callback has no context argument, so the count is a global that each test using it must set
// to 0.
int syslog_lines = 0;
void count_syslog(int, const char *) { syslog_lines++; }

// The trace file is looked for once after a reset. The first half creates it too late and expects
// it to stay empty; the second half resets again and expects lines.
TEST_F(DmAttr, TraceIsOffForGoodWithoutTheFileAndWritesLinesWhenItExists)
{
    static const zr_env_ops_t env = {.host_root = nullptr, .syslog_fn = count_syslog};
    zr_env_ops_t ops = env;
    ops.host_root = k.host_root.c_str();
    ScopedInstall<zr_env_ops_t> scope(ZrEnvInstall, &ops);
    std::string log = k.host_root + "/dmapi.log";
    syslog_lines = 0;
    zrdmapi_reset_for_tests(log.c_str());
    k.add_mount("/mnt/qvfs1", kFsid);
    dm_sessid_t sid;
    ASSERT_EQ(0, dm_create_session(0, "a", &sid));
    EXPECT_EQ(0, zrdmapi_debug_flags);
    EXPECT_EQ(0, syslog_lines);
    std::ofstream(log).close();
    ASSERT_EQ(0, dm_create_session(0, "b", &sid));
    EXPECT_EQ(0u, std::filesystem::file_size(log)) << "the file is not looked for again";

    zrdmapi_reset_for_tests(log.c_str());
    k.add_mount("/mnt/qvfs1", kFsid);
    // A leftover errno must not make the successful call below show up as failed in the trace.
    errno = 1234;
    ASSERT_EQ(0, dm_create_session(0, "c", &sid));
    uint8_t v[200] = {};
    // 200 bytes exceed the 128-byte limit, so the call fails with E2BIG, which is 7 on Linux and
    // appears as errno/7 below.
    EXPECT_EQ(-1, dm_set_dmattr(sid, h.data(), 24, 0, &name, 0, sizeof v, v));
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::string t = text.str();
    EXPECT_NE(std::string::npos, t.find("ZrDmapiDebug(pid ")) << t;
    EXPECT_NE(std::string::npos, t.find(": dm_create_session\n")) << t;
    EXPECT_NE(std::string::npos, t.find(":  dm_create_session: success\n")) << "depth indents the outcome: " << t;
    EXPECT_NE(std::string::npos, t.find("dm_set_dmattr: failed, errno/7\n")) << t;
    EXPECT_EQ(0, syslog_lines);
}

// The trace path is a symbolic link to an existing file, so the open fails for a reason other than
// absence. One system log line is expected, tracing stays off, and the target must stay empty.
TEST_F(DmAttr, TraceOpenFailureOtherThanMissingGoesToTheSystemLog)
{
    static zr_env_ops_t ops;
    ops = {};
    ops.syslog_fn = count_syslog;
    ScopedInstall<zr_env_ops_t> scope(ZrEnvInstall, &ops);
    auto link = std::filesystem::path(k.host_root) / "dmapi.log";
    std::filesystem::create_symlink(std::filesystem::path(k.host_root) / "target", link);
    std::ofstream(std::filesystem::path(k.host_root) / "target").close();
    syslog_lines = 0;
    zrdmapi_reset_for_tests(link.c_str());
    zrdmapi_debug("one\n");
    EXPECT_EQ(0, zrdmapi_debug_flags);
    EXPECT_EQ(1, syslog_lines) << "a link in place of the trace file is not followed";
    EXPECT_EQ(0u, std::filesystem::file_size(std::filesystem::path(k.host_root) / "target"));
}

} // namespace
