// Handles, paths, the descriptor cache and the mount cache.
#include "tests/zrdmapi/dm_standin.h"
#include "include/zrextapi.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr dm_fsid_t kFsid = 0x1122334455667788ULL;

struct DmHandle : ::testing::Test {
    DmStandin k;
    void SetUp() override { k.add_mount("/mnt/qvfs1", kFsid); }
};

TEST(DmHandleForm, CrackHandle)
{
    auto fh = DmFileHandle(kFsid, 0x1234, 7);
    auto bad_fid = fh;
    // Bytes 8 and 9 hold the fid length, high byte first. A file handle has 14 there, since 8 + 2
    // + 14 = 24; 15 no longer agrees with the length passed.
    bad_fid[9] = 15;
    auto bad_pad = fh;
    bad_pad[11] = 1;
    uint8_t zero_fs[8] = {};
    // A 12-byte handle whose fid length claims 2: too short to carry an
    // inode and generation.
    uint8_t short_fh[12] = {};
    memcpy(short_fh, &kFsid, 8);
    // 8 + 2 + 2 = 12, so the length field agrees with the buffer and the refusal must come from
    // the handle being too short.
    short_fh[9] = 2;
    // The global handle is the pointer value 1 with length 1, so it has to be recognised before a
    // byte is read through it. Length 65 is likewise refused by its value, as the buffer holds
    // only 24 bytes.
    struct Case {
        const char *what;
        const void *h;
        size_t len;
        dm_handle_types_t want;
    } cases[] = {
        {"file handle", fh.data(), 24, FILE_HANDLE},
        {"file-system handle", fh.data(), 8, FILESYSTEM_HANDLE},
        {"global", reinterpret_cast<void *>(1), 1, GLOBAL_HANDLE},
        {"fid length 15", bad_fid.data(), 24, BAD_HANDLE},
        {"pad not zero", bad_pad.data(), 24, BAD_HANDLE},
        {"file-system id 0", zero_fs, 8, BAD_HANDLE},
        {"null", nullptr, 24, BAD_HANDLE},
        {"length 7", fh.data(), 7, BAD_HANDLE},
        {"length 65", fh.data(), 65, BAD_HANDLE},
        {"shorter than a file handle", short_fh, sizeof short_fh, BAD_HANDLE},
    };
    for (const Case &c : cases) {
        dm_fsid_t fsid = 0;
        dm_ino_t ino = 0;
        dm_igen_t gen = 0;
        EXPECT_EQ(c.want, dm_crack_handle(c.h, c.len, &fsid, &ino, &gen)) << c.what;
        if (c.want == FILE_HANDLE) {
            EXPECT_EQ(kFsid, fsid);
            EXPECT_EQ(0x1234u, ino);
            EXPECT_EQ(7u, gen);
        }
    }
}

TEST(DmHandleForm, MakeHandleLayoutAndMask)
{
    dm_fsid_t fsid = kFsid;
    // All bits set, so that the handle shows which inode bits the mask clears: bit 63 and bits 47
    // to 54, leaving 7F 80 7F and then FF bytes.
    dm_ino_t ino = 0xFFFFFFFFFFFFFFFFULL;
    dm_igen_t gen = 0x01020304;
    void *h = nullptr;
    size_t len = 0;
    ASSERT_EQ(0, dm_make_handle(&fsid, &ino, &gen, &h, &len));
    ASSERT_EQ(24u, len);
    // The file-system id lies in little-endian order, while the fid length 0x000E, the generation
    // and the inode number are big-endian. The two zero bytes after the fid length are the
    // padding.
    const uint8_t want[24] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x0E, 0, 0,
                              0x01, 0x02, 0x03, 0x04, 0x7F, 0x80, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, memcmp(want, h, 24));
    // Two digits for each of 24 bytes, plus the NUL.
    char hex[49];
    dm_binary_to_hex(h, 24, hex);
    EXPECT_STREQ("887766554433221100", std::string(hex, 18).c_str());
    // Digit 32 is where byte 16, the start of the inode number, begins.
    EXPECT_STREQ("7F807FFFFFFFFFFF", hex + 32);
    dm_binary_to_hex_lc(h, 24, hex);
    EXPECT_STREQ("7f807fffffffffff", hex + 32);
    dm_handle_t nc;
    // The 0xAA fill makes the later zero at byte 40 meaningful: the call must clear space beyond
    // the 24 bytes of the handle.
    memset(&nc, 0xAA, sizeof nc);
    // This variant returns the handle's length, not a status, so 24 is success.
    EXPECT_EQ(24u, dm_make_handle_nocopy(&fsid, &ino, &gen, &nc));
    EXPECT_EQ(0, memcmp(want, nc.bytes, 24));
    EXPECT_EQ(0, nc.bytes[40]);
    void *fsh = nullptr;
    size_t fslen = 0;
    // The file-system handle is a separate allocation, so it and the file handle are each freed.
    ASSERT_EQ(0, dm_handle_to_fshandle(h, len, &fsh, &fslen));
    EXPECT_EQ(8u, fslen);
    EXPECT_EQ(0, memcmp(fsh, h, 8));
    dm_handle_free(fsh, fslen);
    dm_handle_free(h, len);
}

TEST(DmHandleForm, CompareAndHash)
{
    auto a = DmFileHandle(kFsid, 5, 1);
    auto b = a;
    auto c = DmFileHandle(kFsid, 6, 1);
    // With different lengths the result is their difference, 24 - 8 = 16. With equal lengths it is
    // -1, 0 or 1, here because inode 5 sorts before inode 6.
    EXPECT_EQ(16, dm_handle_cmp(a.data(), 24, a.data(), 8));
    EXPECT_EQ(0, dm_handle_cmp(a.data(), 24, b.data(), 24));
    EXPECT_EQ(-1, dm_handle_cmp(a.data(), 24, c.data(), 24));
    EXPECT_EQ(1, dm_handle_cmp(c.data(), 24, a.data(), 24));
    const uint8_t bytes[] = {1, 2, 3};
    // 1 + 2 + 3 = 6. The global handle below hashes to 0, since its pointer cannot be read.
    EXPECT_EQ(6u, dm_handle_hash(bytes, 3));
    EXPECT_EQ(0u, dm_handle_hash(reinterpret_cast<void *>(1), 1));
    EXPECT_EQ(0u, dm_handle_hash(bytes, 0));
}

TEST_F(DmHandle, PathToHandleSendsFlagsAndRefusesBadLengths)
{
    k.add_path("/mnt/qvfs1/a", kFsid, 42, 9);
    std::vector<uint32_t> flags;
    k.answer = [&](int code, uint8_t *rec, size_t size) {
        if (code == DMIG_PATH_HANDLE)
            flags.push_back(DmGet32(rec, size, DM_PH_FLAGS));
        return -1;
    };
    void *h = nullptr;
    size_t len = 0;
    ASSERT_EQ(0, dm_path_to_handle("/mnt/qvfs1/a", &h, &len));
    EXPECT_EQ(24u, len);
    dm_ino_t ino;
    ASSERT_EQ(0, dm_handle_to_ino(h, len, &ino));
    EXPECT_EQ(42u, ino);
    dm_handle_free(h, len);
    ASSERT_EQ(0, dm_path_to_handle_client("/mnt/qvfs1/a", &h, &len));
    dm_handle_free(h, len);
    ASSERT_EQ(0, dm_path_to_handle_client_nf("/mnt/qvfs1/a", &h, &len));
    dm_handle_free(h, len);
    // One entry for each call above, in order: 1 for the plain form, 0 for the client form and 2
    // for the nf form. It is compared before the error cases below can add more.
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 2}), flags);

    // With its NUL the first path takes 1024 bytes and is accepted, so its error is ENOENT from
    // the lookup; one more character fails on length.
    std::string fits(1023, 'p'), too_long(1024, 'p');
    struct Case {
        const char *path;
        int err;
    } cases[] = {{nullptr, EINVAL}, {"", ENOENT}, {too_long.c_str(), ENAMETOOLONG}, {fits.c_str(), ENOENT}};
    for (const Case &c : cases) {
        EXPECT_EQ(-1, dm_path_to_handle(c.path, &h, &len));
        EXPECT_EQ(c.err, errno);
    }
}

TEST_F(DmHandle, KernelFidLengthAboveTheBufferIsRefused)
{
    k.add_path("/mnt/qvfs1/a", kFsid, 42, 9);
    // 8 + 2 + 54 = 64 is the longest handle taken, and 55 would make 65. 0xFFFF also puts the high
    // byte of the length to use.
    for (uint16_t fidlen : {54, 55, 0xFFFF}) {
        k.answer = [&](int code, uint8_t *rec, size_t size) {
            if (code != DMIG_PATH_HANDLE)
                return -1;
            rec[DM_PH_HANDLE + 8] = static_cast<uint8_t>(fidlen >> 8);
            rec[DM_PH_HANDLE + 9] = static_cast<uint8_t>(fidlen);
            return 0;
        };
        void *h = nullptr;
        size_t len = 0;
        int rc = dm_path_to_handle("/mnt/qvfs1/a", &h, &len);
        if (fidlen <= 54) {
            ASSERT_EQ(0, rc);
            EXPECT_EQ(64u, len);
            dm_handle_free(h, len);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(EINVAL, errno);
        }
    }
}

TEST_F(DmHandle, HandleToPathLengths)
{
    auto file = DmFileHandle(kFsid, 42, 1);
    auto root = DmFileHandle(kFsid, 2, 0);
    k.set_full_path(42, "a");
    const std::string mnt = "/mnt/qvfs1";
    char buf[64];
    size_t need = 0;
    ASSERT_EQ(0, dm_handle_to_path(nullptr, 0, file.data(), 24, sizeof buf, buf, &need));
    EXPECT_STREQ("/mnt/qvfs1/a", buf);
    // The mount point has 10 characters, "/a" adds 2 and the NUL 1, so 13 bytes are needed. The
    // root handle adds no component and needs 11.
    EXPECT_EQ(mnt.size() + 3, need);
    ASSERT_EQ(0, dm_handle_to_path(nullptr, 0, root.data(), 24, sizeof buf, buf, &need));
    EXPECT_STREQ("/mnt/qvfs1", buf);
    EXPECT_EQ(mnt.size() + 1, need);
    memset(buf, 'q', sizeof buf);
    // 12 bytes is one too few. The needed size is still reported, and the untouched 'q' shows that
    // no partial path is left behind.
    EXPECT_EQ(-1, dm_handle_to_path(nullptr, 0, file.data(), 24, mnt.size() + 2, buf, &need));
    EXPECT_EQ(ERANGE, errno);
    EXPECT_EQ(mnt.size() + 3, need);
    EXPECT_EQ('q', buf[0]) << "no path written";
    // A stored path with a leading slash must not produce a double slash after the mount point.
    k.set_full_path(42, "/d/a");
    ASSERT_EQ(0, dm_handle_to_path(nullptr, 0, file.data(), 24, sizeof buf, buf, &need));
    EXPECT_STREQ("/mnt/qvfs1/d/a", buf);

    // A size of 0 is an invalid argument, not a buffer that is too small, so EINVAL is expected
    // instead of ERANGE.
    EXPECT_EQ(-1, dm_handle_to_path(nullptr, 0, file.data(), 24, 0, buf, &need));
    EXPECT_EQ(EINVAL, errno);
    auto other = DmFileHandle(0x99, 42, 1);
    EXPECT_EQ(-1, dm_handle_to_path(nullptr, 0, other.data(), 24, sizeof buf, buf, &need));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_TRUE(k.open_fds().size() <= 1) << "the mount point is closed again";
}

TEST_F(DmHandle, NineHoldsAndTheirRelease)
{
    std::vector<std::vector<uint8_t>> hs;
    for (int i = 0; i < 9; i++)
        hs.push_back(DmFileHandle(kFsid, 100 + i, 1));
    // Eight different handles can be held at once; the ninth fails with ENOMEM until one of them
    // is released.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(0, dm_obj_ref_hold(0, 0, hs[i].data(), 24)) << i;
    EXPECT_EQ(-1, dm_obj_ref_hold(0, 0, hs[8].data(), 24));
    EXPECT_EQ(ENOMEM, errno);
    EXPECT_EQ(0, dm_obj_ref_query(0, 0, hs[8].data(), 24));
    ASSERT_EQ(0, dm_obj_ref_rele(0, 0, hs[3].data(), 24));
    EXPECT_EQ(0, dm_obj_ref_hold(0, 0, hs[8].data(), 24));
    EXPECT_EQ(1, dm_obj_ref_query(0, 0, hs[8].data(), 24));
    // The earlier release already removed hs[3], so a second one finds no hold.
    EXPECT_EQ(-1, dm_obj_ref_rele(0, 0, hs[3].data(), 24));
    EXPECT_EQ(ENOENT, errno);
    uint8_t bad[24] = {};
    EXPECT_EQ(-1, dm_obj_ref_hold(0, 0, bad, 24));
    EXPECT_EQ(EBADF, errno);
    // Releasing the global handle succeeds without a matching hold and drops holds made on other
    // handles: hs[0], held since the loop and not released by name, then queries as 0.
    EXPECT_EQ(0, dm_obj_ref_rele(0, 0, reinterpret_cast<void *>(1), 1));
    EXPECT_EQ(0, dm_obj_ref_query(0, 0, hs[0].data(), 24));
}

TEST_F(DmHandle, HeldHandleKeepsOneDescriptorUntilItsLastRelease)
{
    auto h = DmFileHandle(kFsid, 42, 1);
    ASSERT_EQ(0, dm_obj_ref_hold(0, 0, h.data(), 24));
    // Holds on the same handle are counted, so two releases are needed before the descriptor
    // closes.
    ASSERT_EQ(0, dm_obj_ref_hold(0, 0, h.data(), 24));
    int fd = dm_open_by_handle(h.data(), 24, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, dm_open_by_handle(h.data(), 24, O_RDONLY));
    // The name is the handle in hex: file-system id, fid length 000E, padding 0000, generation
    // 00000001 and inode 2A, which is 42.
    const std::string special = "/mnt/qvfs1/__ZRFS_Handle.8877665544332211000E000000000001000000000000002A";
    // Two opens gave the same number, and a single open of the special path shows that the second
    // reused the descriptor.
    EXPECT_EQ(1, std::count(k.opened_paths.begin(), k.opened_paths.end(), special));
    // While the handle is held, closing by handle leaves the descriptor open for later calls.
    dm_close_by_handle(h.data(), 24, fd);
    EXPECT_EQ(1u, k.open_fds().count(fd));
    // Handle calls on a held file reuse its descriptor and leave it open.
    dm_attrname_t name = {{'Q', 'V', 'E', 'A'}};
    EXPECT_EQ(0, dm_set_dmattr(0, h.data(), 24, 0, &name, 0, 4, "abcd"));
    EXPECT_EQ(1u, k.open_fds().count(fd));
    ASSERT_EQ(0, dm_obj_ref_rele(0, 0, h.data(), 24));
    EXPECT_EQ(1u, k.open_fds().count(fd));
    ASSERT_EQ(0, dm_obj_ref_rele(0, 0, h.data(), 24));
    EXPECT_EQ(0u, k.open_fds().count(fd));
}

TEST_F(DmHandle, UnheldHandleOpensAndClosesPerCall)
{
    auto h = DmFileHandle(kFsid, 42, 1);
    int fd = dm_open_by_handle(h.data(), 24, O_RDONLY);
    ASSERT_GE(fd, 0);
    // Without a hold, the same call really closes the descriptor.
    dm_close_by_handle(h.data(), 24, fd);
    EXPECT_EQ(0u, k.open_fds().count(fd));
    auto unknown = DmFileHandle(0x99, 42, 1);
    EXPECT_EQ(-1, dm_open_by_handle(unknown.data(), 24, O_RDONLY));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(DmHandle, MountCacheSizesItsTableByTheNumberOfMounts)
{
    struct Case {
        int mounts;
        // The table grows from 32 to 64 chains between 15 and 16 mounts, so both sides of that
        // step are tried.
        size_t chains;
    } cases[] = {{1, 32}, {15, 32}, {16, 64}, {20, 64}};
    for (const Case &c : cases) {
        DmStandin s;
        for (int i = 0; i < c.mounts; i++)
            s.add_mount("/mnt/qvfs" + std::to_string(i + 1), 0x100 + i);
        // A mount of another type must not be counted; the report below has to match c.mounts
        // exactly.
        s.add_mount("/mnt/other", 0x999, "ext4");
        uint32_t count = 0;
        dm_mnt_cache_t *r = dm_report_mnt_cache(&count);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(static_cast<uint32_t>(c.mounts), count);
        EXPECT_EQ(c.chains, dm_mnt_cache_tab_size());
        // The caller owns the report: each mount string is freed first, then the array that holds
        // the pointers.
        for (uint32_t i = 0; i < count; i++)
            free(r[i].cached_mnt);
        free(r);
        for (int i = 0; i < c.mounts; i++) {
            dm_fsid_t fsid = 0x100 + i;
            char mnt[1024];
            ASSERT_EQ(0, dm_fshandle_to_mountpoint(&fsid, 8, mnt));
            EXPECT_EQ("/mnt/qvfs" + std::to_string(i + 1), std::string(mnt));
        }
    }
}

// Mounts served by the host through FUSE are ours; other FUSE mounts are not.
TEST_F(DmHandle, MountCacheTakesTheHostsFuseMounts)
{
    dm_fsid_t hosted = 0x4343, other = 0x4444;
    k.add_mount("/mnt/qvfs3", hosted, "fuse.qvfs");
    k.add_mount("/mnt/other", other, "fuse.sshfs");
    char mnt[1024];
    ASSERT_EQ(0, dm_fshandle_to_mountpoint(&hosted, 8, mnt));
    EXPECT_STREQ("/mnt/qvfs3", mnt);
    EXPECT_EQ(-1, dm_fshandle_to_mountpoint(&other, 8, mnt));
}

TEST_F(DmHandle, MountCacheRebuildsOnlyAfterTheMountTableChanged)
{
    char mnt[1024];
    ASSERT_EQ(0, dm_fshandle_to_mountpoint(&kFsid, 8, mnt));
    // Building the cache asks for mount handles by path, so the count of these requests shows
    // whether a rebuild took place.
    int builds = k.count(DMIG_PATH_HANDLE);
    dm_fsid_t unknown = 0x4242;
    EXPECT_EQ(-1, dm_fshandle_to_mountpoint(&unknown, 8, mnt));
    EXPECT_EQ(builds, k.count(DMIG_PATH_HANDLE)) << "nothing changed: no rebuild";
    EXPECT_EQ(0, dm_check_mnt_cache_stale());
    k.add_mount("/mnt/qvfs2", unknown);
    EXPECT_EQ(1, dm_check_mnt_cache_stale());
    // The stale cache is rebuilt by this lookup, after which the staleness check answers 0 again.
    ASSERT_EQ(0, dm_fshandle_to_mountpoint(&unknown, 8, mnt));
    EXPECT_STREQ("/mnt/qvfs2", mnt);
    char fsname[1024];
    ASSERT_EQ(0, dm_fshandle_to_filesystem(&unknown, 8, fsname, nullptr));
    EXPECT_STREQ("qvfs1", fsname);
    EXPECT_EQ(0, dm_check_mnt_cache_stale());
}

// A mount whose file-system handle cannot be had (another host's, one going
// away) is left out; the first lookup of the others still finds them.
TEST_F(DmHandle, MountCacheLeavesOutAMountWithoutAHandle)
{
    dm_fsid_t later = 0x4545;
    // Added between the other two mounts, so a build that stopped at the failing one would miss
    // /mnt/qvfs2.
    k.add_mount("/mnt/qvfs0", 0x4646);
    k.add_mount("/mnt/qvfs2", later);
    k.answer = [](int code, uint8_t *rec, size_t) {
        return code == DMIG_PATH_HANDLE && strcmp(reinterpret_cast<char *>(rec + DM_PH_PATH), "/mnt/qvfs0") == 0
                   ? EINVAL
                   : -1;
    };
    struct {
        dm_fsid_t fsid;
        const char *mnt;
    } cases[] = {{kFsid, "/mnt/qvfs1"}, {later, "/mnt/qvfs2"}};
    for (auto &c : cases) {
        char mnt[1024] = {};
        ASSERT_EQ(0, dm_fshandle_to_mountpoint(&c.fsid, 8, mnt)) << c.mnt;
        EXPECT_STREQ(c.mnt, mnt);
    }
    dm_fsid_t left_out = 0x4646;
    char mnt[1024];
    EXPECT_EQ(-1, dm_fshandle_to_mountpoint(&left_out, 8, mnt));
}

TEST_F(DmHandle, RenameTrackingComesFromTheFileSystemStatus)
{
    // Bit 0x100 of the options word, placed at offset 0 of the status record, decides between 1
    // and 0.
    for (uint32_t options : {0x100u, 0u}) {
        DmStandin s;
        s.add_mount("/mnt/qvfs1", kFsid);
        s.answer = [&](int code, uint8_t *rec, size_t) {
            if (code != F_STATFS)
                return -1;
            DmPut32(rec, 64, 0, options);
            return 0;
        };
        EXPECT_EQ(options ? 1 : 0, dm_fs_rename_tracking_enabled(const_cast<dm_fsid_t *>(&kFsid), 8));
    }
    DmStandin s;
    s.add_mount("/mnt/qvfs1", kFsid);
    // A failed status request must give -1, so that it is not mistaken for tracking being off.
    s.answer = [](int code, uint8_t *, size_t) { return code == F_STATFS ? EIO : -1; };
    EXPECT_EQ(-1, dm_fs_rename_tracking_enabled(const_cast<dm_fsid_t *>(&kFsid), 8));
}

TEST_F(DmHandle, SpecialPathThatDoesNotFitIsRefused)
{
    DmStandin s;
    // The mount point is 965 characters long. "/__ZRFS_Handle." adds 15 and the hex handle 48,
    // giving 1028, which is more than a 1024-byte buffer holds.
    std::string deep = "/mnt/" + std::string(960, 'm');
    s.add_mount(deep, kFsid);
    auto h = DmFileHandle(kFsid, 42, 1);
    char mnt[1024], path[1024];
    EXPECT_EQ(-1, dm_format_special_path(h.data(), 24, nullptr, mnt, path));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_STREQ("", path);
    // A file-system handle opens the mount point itself.
    ASSERT_EQ(0, dm_format_special_path(h.data(), 8, nullptr, mnt, path));
    EXPECT_EQ(deep, std::string(path));
}

} // namespace
