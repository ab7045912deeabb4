// Directory reading against the stand-in manager's directory blocks in all
// three formats: complete listings, positions that resume where they say
// (also with names that share hash keys and under the 32-bit compatibility
// option), the block cache in front of the manager, the caller's buffer
// limits, and replies that break the formats.
#include <gtest/gtest.h>
#include <algorithm>
#include <set>
#include "tests/dir/dir_fixture.h"

namespace {

using dt::Dir;
using dt::Ent;
constexpr uint64_t R = SimNamespace::kRoot;

struct Case {
    const char *what;
    dt::Version v;
    int32_t bufs;           // directory cache buffers (0: no cache)
    bool compat;
    // The mask limits which bits of a name's hash key remain. ~0u keeps them all; 0x7 leaves at
    // most eight different keys for the 300 names, so long runs of names share one.
    uint32_t key_mask;
    uint32_t fsblocksize;
    // A small room makes a call stop in the middle of a block, and the next call must find its way
    // back from the position alone. Only the row with 1000 has room for all 300 entries in one
    // call.
    size_t room;            // entries per getdents call
};

const Case kCases[] = {
    {"v1", dt::V1, 0, false, ~0u, 4096, 7},
    {"v1 cached small blocks", dt::V1, 64, false, ~0u, 1024, 5},
    {"v2", dt::V2, 0, false, ~0u, 4096, 7},
    {"v2 cached", dt::V2, 64, false, ~0u, 4096, 1000},
    {"v2 shared keys", dt::V2, 0, false, 0x7, 4096, 7},
    {"v2 shared keys cached", dt::V2, 64, false, 0x7, 4096, 3},
    {"v3", dt::V3, 0, false, ~0u, 4096, 7},
    {"v3 cached compat", dt::V3, 64, true, ~0u, 4096, 11},
    {"v3 shared keys", dt::V3, 0, false, 0x7, 4096, 7},
    {"v3 shared keys compat cached", dt::V3, 64, true, 0x7, 4096, 5},
};

class Listing : public Dir, public ::testing::WithParamInterface<Case> {};

TEST_P(Listing, EveryNameOnceAndEveryPositionResumesAtItsEntry)
{
    const Case &c = GetParam();
    version(c.v);
    compat(c.compat);
    mi.mi_attr.fsblocksize = c.fsblocksize;
    if (c.bufs)
        cache(c.bufs);
    SimDirblkOptions o;
    o.key_mask = c.key_mask;
    // The version 1 blocks are never larger than the mount's block size: 4096 gives 2048, and 1024
    // gives 1024.
    o.v1_blksize = std::min<uint32_t>(c.fsblocksize, 2048);
    SimDirblkSet(ns(), o);
    uint64_t d = ns().Mkdir(R, "big");
    std::set<std::string> want;
    for (int i = 0; i < 300; i++) {
        // Up to 36 trailing letters make the names 7 to 45 characters long, so the entries differ
        // in size and blocks do not fill up evenly.
        std::string n = "entry-" + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x');
        // Every tenth entry is a directory. The type check further down reads the number back out
        // of the name to know which type to expect.
        if (i % 10 == 0)
            ASSERT_NE(ns().Mkdir(d, n), 0u);
        else
            ASSERT_NE(ns().Mkfile(d, n), 0u);
        want.insert(n);
    }
    zrnode_t *z = dirnode(d);
    std::vector<Ent> all = list(z, 0, c.room);
    std::vector<std::string> got = dt::names(all);
    std::set<std::string> seen(got.begin(), got.end());
    // The count is needed beside the set comparison, because a name listed twice would vanish in
    // the set.
    EXPECT_EQ(got.size(), want.size()) << c.what;
    EXPECT_EQ(seen, want) << c.what;
    for (const Ent &e : all) {
        uint64_t cookie = ns().Lookup(d, e.name);
        // The inode number equals the cookie only while the cookie has no bits that zrDirFormat
        // masks off; InodeNumbersTypesAndRoom covers cookies that do.
        EXPECT_EQ(e.ino, cookie) << e.name;
        if (c.compat) {
            // Under the compatibility option a position has to fit a signed 32-bit offset.
            EXPECT_LE(static_cast<uint64_t>(e.offset), 0x7fffffffull) << e.name;
        }
    }
    // Directories report type 4, files 8.
    for (const Ent &e : all)
        EXPECT_EQ(e.type, std::stoi(e.name.substr(6)) % 10 == 0 ? 4u : 8u) << e.name;
    // Each position handed with an entry names that entry.
    for (size_t i = 0; i < all.size(); i += 13) {
        // Steps of 13 run from 0 to 299, since 13 * 23 = 299, so the last entry is among those
        // tried and the branch for the end of the directory is reached.
        int64_t pos = all[i].offset;
        std::vector<Ent> one;
        ASSERT_EQ(getdents(z, &pos, 1, &one), ZR_OK) << c.what << " at " << i;
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].name, all[i].name) << c.what << " at " << i;
        // And the position after it resumes with the next one.
        std::vector<Ent> next;
        // The call above moved pos to the first entry it had no room for, so this one must begin
        // there, with nothing skipped or repeated.
        ASSERT_EQ(getdents(z, &pos, 1, &next), ZR_OK);
        if (i + 1 < all.size()) {
            ASSERT_EQ(next.size(), 1u);
            EXPECT_EQ(next[0].name, all[i + 1].name) << c.what << " after " << i;
        } else {
            EXPECT_TRUE(next.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Listing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             // Spaces are replaced because GoogleTest accepts only letters, digits
                             // and underscores in the name of a parameterized test.
                             std::string s = i.param.what;
                             std::replace(s.begin(), s.end(), ' ', '_');
                             return s;
                         });

TEST_F(Dir, EmptyDirectoriesAndEndPositionsAskNothing)
{
    uint64_t d = ns().Mkdir(R, "empty");
    zrnode_t *z = dirnode(d);
    for (dt::Version v : {dt::V1, dt::V2, dt::V3}) {
        version(v);
        EXPECT_TRUE(list(z).empty()) << v;
    }
    // The count is taken after the listings above, as those may well ask the manager. From here on
    // it must not move.
    size_t before = requests();
    // In formats 2 and 3 the positions 1 and 3 both stand for the end: a read from either
    // succeeds, returns nothing, leaves the position as it was and sends no request.
    for (dt::Version v : {dt::V2, dt::V3})
        for (int64_t end : {1, 3}) {
            version(v);
            int64_t pos = end;
            std::vector<Ent> got;
            ASSERT_EQ(getdents(z, &pos, SIZE_MAX, &got), ZR_OK);
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(pos, end);
        }
    EXPECT_EQ(requests(), before);
}

TEST_F(Dir, CacheAnswersARereadUntilTheDirectoryIsMarkedStale)
{
    for (dt::Version v : {dt::V1, dt::V2, dt::V3}) {
        SCOPED_TRACE(v);
        version(v);
        cache(16);
        uint64_t d = ns().Mkdir(R, "c" + std::to_string(v));
        for (int i = 0; i < 200; i++)
            ns().Mkfile(d, "f" + std::to_string(i));
        zrnode_t *z = dirnode(d);
        // The number must not be 0, since 0 counts as having no sequence number and the checked
        // marking below would then drop the blocks.
        z->zr_modify_seqno = 5;
        // This first listing fills the cache; its requests are the base that the later counts are
        // compared with.
        size_t first = list(z).size();
        size_t asked = requests();
        EXPECT_EQ(list(z).size(), first);
        EXPECT_EQ(requests(), asked) << "the second listing, end included, comes from the cache";

        // The same sequence number keeps the blocks; marking without the
        // check, or a new modification time, does not.
        ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
        zrdir_inval_cache(z, 1);
        zrRelLock(&z->zr_rwlock);
        EXPECT_EQ(list(z).size(), first);
        EXPECT_EQ(requests(), asked);
        ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
        zrdir_inval_cache(z, 0);
        zrRelLock(&z->zr_rwlock);
        // The new file is added behind the cache's back. Old blocks would still give the old
        // count, so one entry more proves that the directory was read again.
        ns().Mkfile(d, "late");
        EXPECT_EQ(list(z).size(), first + 1);
        EXPECT_GT(requests(), asked);
        asked = requests();
        // Nothing marks the directory this time: a modification time that differs from the one the
        // blocks were saved under is enough to have it read again.
        z->zr_attr.mtime.tv_sec++;
        EXPECT_EQ(list(z).size(), first + 1);
        EXPECT_GT(requests(), asked);
        // The next round calls cache(16) again and should start from nothing, so the mount's
        // blocks go first and then the host-wide table, in the same order as in TearDown.
        FreeDcacheMi(&mi);
        FreeDcache();
    }
}

TEST_F(Dir, AFullCallerGetsTheEntryFirstNextTimeAndSingleModeOneEntry)
{
    for (dt::Version v : {dt::V1, dt::V2, dt::V3}) {
        SCOPED_TRACE(v);
        version(v);
        uint64_t d = ns().Mkdir(R, "full" + std::to_string(v));
        for (int i = 0; i < 5; i++)
            ns().Mkfile(d, "n" + std::to_string(i));
        zrnode_t *z = dirnode(d);
        std::vector<Ent> all = list(z);
        ASSERT_EQ(all.size(), 5u);
        int64_t pos = 0;
        std::vector<Ent> got;
        // With no room at all the call still succeeds, and the position stays at 0 because the
        // entry that was refused is the one to start with next time.
        ASSERT_EQ(getdents(z, &pos, 0, &got), ZR_OK);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(pos, 0);
        ASSERT_EQ(getdents(z, &pos, 2, &got), ZR_OK);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].name, all[0].name);
        // Single-entry mode: exactly one per call.
        std::vector<Ent> one;
        // The sink has unlimited room here, so it is DB_ONE that stops after one entry. Two
        // entries were taken before, so this one is all[2].
        ASSERT_EQ(getdents(z, &pos, SIZE_MAX, &one, DB_ONE), ZR_OK);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].name, all[2].name);
    }
}

// One broken reply: edit changes the bytes of a reply in place, and want is the error that ReadDir
// must return for it.
struct Bad {
    const char *what;
    dt::Version v;
    std::function<void(std::vector<uint8_t> &)> edit;
    ZrError_t want;
};

// The header is decoded, changed and encoded again, so the reply stays well formed and differs in
// its status alone.
void set_status(std::vector<uint8_t> &r, uint8_t status)
{
    zrfsmsg_t h;
    ASSERT_EQ(zrfsmsg_decode(r.data(), r.size(), &h), ZRFSMSG_OK);
    h.status = status;
    ASSERT_EQ(zrfsmsg_encode(&h, r.data(), r.size()), ZRFSMSG_OK);
}
// Replies are big-endian, so 0x1234 is stored as 0x12, 0x34. An offset outside the reply makes
// at() throw instead of writing past the end.
void put16(std::vector<uint8_t> &r, size_t off, uint16_t v)
{
    r.at(off) = static_cast<uint8_t>(v >> 8);
    r.at(off + 1) = static_cast<uint8_t>(v);
}
// The high half goes first: 300 becomes the bytes 0, 0, 1, 0x2c.
void put32(std::vector<uint8_t> &r, size_t off, uint32_t v)
{
    put16(r, off, static_cast<uint16_t>(v >> 16));
    put16(r, off + 2, static_cast<uint16_t>(v));
}

TEST_F(Dir, RepliesThatBreakTheFormatsAreRefusedAndChangeNothing)
{
    // The heads are the offsets at which the directory block starts in a reply of each version.
    // Most edits below count from there, but the two for the next key write at byte 28 of the
    // reply itself.
    constexpr size_t D2 = VOP_READDIR2_R_HEAD, D3 = VOP_READDIR3_R_HEAD, D1 = VOP_READDIR_R_HEAD;
    const Bad bad[] = {
        {"v2 signature", dt::V2, [](auto &r) { put16(r, D2, 0x1234); }, ZR_EBADMSG},
        {"v2 entry count beyond the data", dt::V2, [](auto &r) { put16(r, D2 + 4, 0x7fff); }, ZR_EBADMSG},
        {"v2 entry beyond the data", dt::V2, [](auto &r) { put16(r, D2 + 32 + 4, 0xfff0); }, ZR_EBADMSG},
        {"v2 entry without a name", dt::V2, [](auto &r) { put16(r, D2 + 32 + 6, 8); }, ZR_EBADMSG},
        {"v2 next key name too long", dt::V2, [](auto &r) { put32(r, 28, 300); }, ZR_EBADMSG},
        {"v2 next key name outside the reply", dt::V2, [](auto &r) { put32(r, 28, 20); }, ZR_EBADMSG},
        {"v2 block too long", dt::V2,
         [](auto &r) {
             r.resize(D2 + 2048 + 10);
             SimFixLength(r);
         },
         ZR_EBADMSG},
        {"v3 entry length", dt::V3, [](auto &r) { put16(r, D3 + 24 + 14, 0x2000); }, ZR_EBADMSG},
        {"v3 name with a NUL", dt::V3,
         [](auto &r) {
             // The two bytes at 12 and 13 of the first entry are a big-endian offset from the
             // start of the block. Following it leads to the name, where one byte is overwritten
             // with 0.
             size_t offs = size_t{r.at(D3 + 24 + 12)} << 8 | r.at(D3 + 24 + 13);
             r.at(D3 + offs + 9) = 0;
         },
         ZR_EBADMSG},
        {"v3 short head", dt::V3,
         [](auto &r) {
             r.resize(30);
             SimFixLength(r);
         },
         ZR_EBADMSG},
        {"v1 type", dt::V1, [](auto &r) { put16(r, D1 + 2, 0x4432); }, ZR_EBADMSG},
        {"v1 entry inside the key records", dt::V1, [](auto &r) { put16(r, D1 + 32 + 4, 8); }, ZR_EBADMSG},
        {"status 255", dt::V3, [](auto &r) { vt::status_255(r, ZR_EACCES); }, ZR_EACCES},
        {"status 7", dt::V2, [](auto &r) { set_status(r, 7); }, ZR_EGENERIC},
    };
    uint64_t d = ns().Mkdir(R, "bad");
    for (int i = 0; i < 20; i++)
        ns().Mkfile(d, "name" + std::to_string(i));
    zrnode_t *z = dirnode(d);
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        version(b.v);
        SimDirblkOptions o;
        // Only the two next-key rows use the mask 0x1, which leaves two keys for all names; the
        // other rows keep the full keys.
        o.key_mask = b.v == dt::V2 && std::string(b.what).find("next key") != std::string::npos ? 0x1 : ~0u;
        o.edit = b.edit;
        o.edit_times = 1;
        SimDirblkSet(ns(), o);
        int64_t pos = 0;
        std::vector<Ent> got;
        // The next-key cases need a block that ends inside a shared key.
        if (o.key_mask == 0x1) {
            for (int i = 0; i < 200; i++)
                ns().Mkfile(d, "more" + std::to_string(i) + std::string(40, 'y'));
        }
        ZrError_t err = getdents(z, &pos, SIZE_MAX, &got);
        EXPECT_EQ(err, b.want);
        EXPECT_EQ(pos, 0);
        // getdents hands over what the callback received even when it fails, so an empty list
        // shows that no entry was delivered from a broken reply before it was refused. The
        // position moves only on success.
        EXPECT_TRUE(got.empty());
    }
}

TEST_F(Dir, SharedKeysMarkTheDirectoryAndSplitGroupsStayOutOfTheCache)
{
    version(dt::V2);
    cache(64);
    SimDirblkOptions o;
    o.key_mask = 0x1;       // two keys for all names: groups span blocks
    SimDirblkSet(ns(), o);
    uint64_t d = ns().Mkdir(R, "dups");
    for (int i = 0; i < 150; i++)
        ns().Mkfile(d, "g" + std::to_string(i) + std::string(20, 'z'));
    zrnode_t *z = dirnode(d);
    // With nine entries per call it takes 17 calls to deliver 150 names, so most calls resume
    // inside a group that shares one key.
    EXPECT_EQ(list(z, 0, 9).size(), 150u);
    // The test sets neither flag itself; both come from reading the directory.
    EXPECT_TRUE(z->zr_flags2 & ZR_DIR_DUPS);
    EXPECT_TRUE(z->zr_flags2 & ZR_DIR_NOCACHE);
    // Positions inside a group are map indices from 33 on.
    std::vector<Ent> all = list(z);
    int64_t lo = INT64_MAX;
    // The search starts at the second entry, since the first may stand at the start of the
    // directory, which lies below every map index.
    for (size_t i = 1; i < all.size(); i++)
        lo = std::min(lo, all[i].offset);
    // This is the second listing of the directory. The lowest index is 33 only if the names got
    // back the indices they were given the first time.
    EXPECT_EQ(lo, 33);
}

TEST_F(Dir, NamesConvertedToTheHostsSingleByteSet)
{
    version(dt::V3);
    mi.mi_iso8859 = 1;
    uint64_t d = ns().Mkdir(R, "latin");
    // The name is stored in UTF-8, where the last letter takes two bytes. In the single-byte set
    // it is the one byte 0xe9, so the listed name is four bytes long instead of five.
    ns().Mkfile(d, "caf\xc3\xa9");
    std::vector<Ent> all = list(dirnode(d));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "caf\xe9");
}

TEST(DirFormat, InodeNumbersTypesAndRoom)
{
    MountInfo_t mi = {};
    linuxif_spinlock_init(&mi.mi_spinlock);
    fsmdir_t f = {};
    const uint8_t cookie[8] = {0x01, 0x22, 0x80, 0x00, 0x12, 0x34, 0x56, 0x78};    // generation bits set
    // The bytes are copied in the order in which the manager sends them, most significant first,
    // whatever the byte order of the host.
    memcpy(&f.dir_inode, cookie, 8);
    strcpy(f.dir_name, "abc");
    f.dir_namlen = 3;
    // 3 + 20 = 23, and masking with 0x1f8 rounds it down to 16, a multiple of 8. Shifted left by 8
    // it is 0x1000, which a little-endian host stores as the bytes 0x00, 0x10: a big-endian 16.
    f.dir_reclen = static_cast<uint16_t>(((3 + 20) & 0x1f8) << 8);  // big-endian 16
    struct Row {
        bool compat;
        filldir_t fill;
        // Without the option the mask clears the generation bits, which turns 0x0122800012345678
        // into 0x0100000012345678. With it only the low 32 bits remain, 0x12345678.
        uint64_t ino;
    } rows[] = {
        {false, dt::collect, 0x0122800012345678ull & 0x7f807fffffffffffull},
        {true, dt::collect, 0x12345678ull},
    };
    for (const Row &r : rows) {
        mi.mi_flags = r.compat ? MI_COMPAT32 : 0;
        dt::Sink s;
        // The result is the room that the entry used up, here its record length of 16 out of the
        // 100 offered. The position 77 is passed on unchanged.
        int n = zrDirFormat(&mi, &f, &s, 100, 77, r.fill);
        ASSERT_EQ(n, 16);
        ASSERT_EQ(s.got.size(), 1u);
        EXPECT_EQ(s.got[0].ino, r.ino);
        EXPECT_EQ(s.got[0].offset, 77);
    }
    dt::Sink s;
    // A room of 15 is one byte short of the record length, so the result is 0 and the callback is
    // not called.
    EXPECT_EQ(zrDirFormat(&mi, &f, &s, 15, 0, dt::collect), 0);
    EXPECT_EQ(zrDirFormat(&mi, &f, &s, 0, 0, dt::collect), 0);
    EXPECT_TRUE(s.got.empty());
    // The index is the type stored in the entry and the value is what the reader is told: 1 gives
    // 4 for a directory and 2 gives 8 for a file, as the listings above expect.
    const unsigned types[] = {0, 4, 8, 6, 2, 10, 1, 0, 12, 0, 0};
    for (unsigned t = 0; t < 11; t++)
        EXPECT_EQ(zrfs_fsmtype(static_cast<uint8_t>(t)), types[t]) << t;
    // A type far beyond the known ones also gives 0, so an odd value in a reply is reported as an
    // unknown type.
    EXPECT_EQ(zrfs_fsmtype(200), 0u);
}

} // namespace
