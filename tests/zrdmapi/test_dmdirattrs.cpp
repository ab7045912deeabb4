// Directory listings with attributes, against a real directory as the
// mount's root.
#include "tests/zrdmapi/dm_standin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

constexpr dm_fsid_t kFsid = 0x1122334455667788ULL;

struct Rec {
    uint32_t link;
    // Offset and length pairs; the offsets count from the start of their own record, not from the
    // start of the buffer.
    dm_vardata_t handle, attr, name;
    std::string compname;
    std::string value;
    dm_ino_t ino;
};

struct DmDirattrs : ::testing::Test {
    DmStandin k;
    std::filesystem::path root;
    std::vector<uint8_t> rooth = DmFileHandle(kFsid, 2, 0);
    void SetUp() override
    {
        root = std::filesystem::path(k.host_root) / "qvfs1";
        std::filesystem::create_directories(root);
        k.add_mount(root.string(), kFsid);
    }
    // The records of one call, by name.
    static std::map<std::string, Rec> parse(const uint8_t *buf, size_t len)
    {
        // A name met twice in one call overwrites its earlier record, so the size of the map
        // counts distinct names.
        std::map<std::string, Rec> out;
        size_t off = 0;
        // The first record is read before anything is tested, so call this only after
        // dm_get_dirattrs has returned 1.
        for (;;) {
            const uint8_t *r = buf + off;
            Rec rec;
            rec.link = DmGet32(r, len - off, DT_LINK);
            rec.handle = {DmGet32(r, len - off, DT_HANDLE), DmGet32(r, len - off, DT_HANDLE + 4)};
            rec.attr = {DmGet32(r, len - off, DT_ATTR), DmGet32(r, len - off, DT_ATTR + 4)};
            rec.name = {DmGet32(r, len - off, DT_COMPNAME), DmGet32(r, len - off, DT_COMPNAME + 4)};
            rec.compname = reinterpret_cast<const char *>(r + rec.name.vd_offset);
            // The value is taken by its length because no NUL follows it; the name above can be
            // read as a C string.
            rec.value.assign(reinterpret_cast<const char *>(r + rec.attr.vd_offset), rec.attr.vd_length);
            rec.ino = DmGet64(r, len - off, DT_INO);
            out[rec.compname] = rec;
            if (rec.link == 0)
                break;
            // The link is a distance from the current record, so it is added to the offset rather
            // than assigned.
            off += rec.link;
        }
        return out;
    }
};

TEST_F(DmDirattrs, MinimumBuffers)
{
    dm_attrloc_t loc = 0;
    uint8_t buf[400];
    size_t rlen = 0;
    struct Case {
        u_int mask;
        size_t buflen;
        // Sizes one byte short, 239 and 367, pin the exact minimums of 240 and 368; asking for the
        // attribute raises the need by 128.
        size_t need;
    } cases[] = {{0, 239, 240}, {0x2000, 300, 368}, {0x2000, 367, 368}};
    for (const Case &c : cases) {
        EXPECT_EQ(-1, dm_get_dirattrs(1, rooth.data(), 24, 0, c.mask, nullptr, &loc, c.buflen, buf, &rlen));
        EXPECT_EQ(E2BIG, errno);
        // On E2BIG the length output carries the size needed, so a caller can retry with that
        // much.
        EXPECT_EQ(c.need, rlen);
    }
}

TEST_F(DmDirattrs, RecordsOfFilesAndDirectoriesButNotLinks)
{
    std::ofstream(root / "a").close();
    std::filesystem::create_symlink(root / "a", root / "link");
    std::filesystem::create_directory(root / "sub");
    std::vector<uint8_t> buf(4096);
    dm_attrloc_t loc = 0;
    size_t rlen = 0;
    ASSERT_EQ(1, dm_get_dirattrs(1, rooth.data(), 24, 0, 0, nullptr, &loc, buf.size(), buf.data(), &rlen));
    auto recs = parse(buf.data(), rlen);
    EXPECT_EQ(4u, recs.size());
    EXPECT_EQ(0u, recs.count("link"));
    for (const char *n : {".", "..", "a", "sub"})
        EXPECT_EQ(1u, recs.count(n)) << n;
    const Rec &a = recs["a"];
    // The 24-byte handle at 168 ends at 192, and with no attribute value in between the name
    // starts right there. Its length of 2 counts the NUL.
    EXPECT_EQ(192u, a.name.vd_offset);
    EXPECT_EQ(2u, a.name.vd_length);
    // Directory order is not fixed, so "a" may be the last record, whose link is 0.
    EXPECT_TRUE(a.link == 240 || a.link == 0);
    EXPECT_EQ(0u, a.attr.vd_length);
    EXPECT_EQ(168u, a.handle.vd_offset);
    EXPECT_EQ(24u, a.handle.vd_length);
    EXPECT_EQ(std::filesystem::status(root / "a").type(), std::filesystem::file_type::regular);
    struct stat st;
    ASSERT_EQ(0, stat((root / "a").c_str(), &st));
    EXPECT_EQ(st.st_ino & DM_INO_MASK, a.ino);
    size_t sum = 0;
    for (auto &r : recs)
        sum += r.second.link;
    // The links add up to the offset of the last record, which must lie inside the returned
    // length. With four records of 240 bytes that is 720.
    EXPECT_LT(sum, rlen) << "exactly one record, the last, has _link 0";

    // From the cursor the call returned, the directory is at its end.
    size_t rlen2 = 99;
    // Starting rlen2 at 99 shows that the call itself stores the 0.
    EXPECT_EQ(0, dm_get_dirattrs(1, rooth.data(), 24, 0, 0, nullptr, &loc, buf.size(), buf.data(), &rlen2));
    EXPECT_EQ(0u, rlen2);
}

TEST_F(DmDirattrs, AttributeValuesWithTheAttributeBit)
{
    std::ofstream(root / "with").close();
    std::ofstream(root / "without").close();
    struct stat st;
    ASSERT_EQ(0, stat((root / "with").c_str(), &st));
    k.dmattrs[{st.st_ino, "QVEA"}] = {'v', 'a', 'l'};
    std::vector<uint8_t> buf(8192);
    dm_attrloc_t loc = 0;
    size_t rlen = 0;
    char name[] = "QVEA";
    ASSERT_EQ(1, dm_get_dirattrs(1, rooth.data(), 24, 0, 0x2000, name, &loc, buf.size(), buf.data(), &rlen));
    auto recs = parse(buf.data(), rlen);
    EXPECT_EQ("val", recs["with"].value);
    EXPECT_EQ(192u, recs["with"].attr.vd_offset);
    // The three bytes of "val" start at 192 and the name follows at 195, with no padding between
    // them.
    EXPECT_EQ(195u, recs["with"].name.vd_offset);
    EXPECT_EQ(0u, recs["without"].attr.vd_length);
    EXPECT_EQ(1u, recs.count("without")) << "a missing attribute still gets a record";
}

TEST_F(DmDirattrs, SmallBufferResumesAtTheCursor)
{
    for (int i = 0; i < 6; i++)
        std::ofstream(root / ("f" + std::to_string(i))).close();
    std::vector<uint8_t> buf(480);  // two records a call
    dm_attrloc_t loc = 0;
    std::map<std::string, int> seen;
    // Six files plus "." and ".." make eight entries, so four calls of two records and a fifth
    // returning 0 are enough. The limit of ten keeps a cursor that does not advance from looping
    // forever.
    for (int calls = 0; calls < 10; calls++) {
        size_t rlen = 0;
        int rc = dm_get_dirattrs(1, rooth.data(), 24, 0, 0, nullptr, &loc, buf.size(), buf.data(), &rlen);
        ASSERT_GE(rc, 0);
        if (rc == 0)
            break;
        for (auto &r : parse(buf.data(), rlen))
            seen[r.first]++;
    }
    EXPECT_EQ(8u, seen.size());
    for (auto &s : seen)
        EXPECT_EQ(1, s.second) << s.first;
}

TEST_F(DmDirattrs, NotADirectoryOrNoDirectory)
{
    DmStandin s;
    s.add_mount("/mnt/qvfs9", kFsid);  // not a real directory: opens as a device node
    std::vector<uint8_t> buf(1024);
    dm_attrloc_t loc = 0;
    size_t rlen = 0;
    EXPECT_EQ(-1, dm_get_dirattrs(1, rooth.data(), 24, 0, 0, nullptr, &loc, buf.size(), buf.data(), &rlen));
    EXPECT_EQ(EINVAL, errno);
    auto unknown = DmFileHandle(0x99, 2, 0);
    EXPECT_EQ(-1, dm_get_dirattrs(1, unknown.data(), 24, 0, 0, nullptr, &loc, buf.size(), buf.data(), &rlen));
    EXPECT_EQ(EBADF, errno);
}

} // namespace
