// Path buffers, path squishing and scanning, the name-cache purge, and a
// node's full path from the stand-in manager with the path-name control
// request.
#include <gtest/gtest.h>
#include <string>
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrpath.h"
#include "tests/client/nodeattr_fixture.h"

namespace {

using at::flags2;
using at::R;

// Adds a path buffer to the node fixture, so that a test can state its input as text and its
// expected result as an offset into that text.
class Paths : public at::NodeAttr {
protected:
    // A buffer holding text, with pn_path at offset at.
    struct Buf {
        zrpath_t pb{};
        // Runs on every way out of a test, including the early return of a failed ASSERT, so no
        // test frees its buffers by hand.
        ~Buf() { PnFree(&pb); }
    };
    // The text is copied without a terminator; the bytes after it are the zeros PnAlloc leaves. A
    // failed ASSERT here returns from this helper only, not from the calling test.
    void fill(Buf &b, const std::string &text, size_t at = 0)
    {
        ASSERT_EQ(PnAlloc(&b.pb, static_cast<int>(text.size())), ZR_OK);
        memcpy(b.pb.pn_buf, text.data(), text.size());
        b.pb.pn_path = b.pb.pn_buf + at;
        // The length counts from pn_path, not from the start of the buffer: "a/bc/d" at offset 4
        // leaves 2.
        b.pb.pn_pathlen = static_cast<uint32_t>(text.size() - at);
    }
    // Null becomes -1, so the tables can list "no such component" beside real offsets.
    static long off(const Buf &b, const char *p) { return p == nullptr ? -1 : p - b.pb.pn_buf; }
};

TEST_F(Paths, BufferSizeClasses)
{
    // Both sides of each class limit are tried. The two smaller classes hold names up to two bytes
    // below their size (166 in 168, 390 in 392), the largest up to one below (1023 in 1024). A
    // negative length gets the same error as one too long.
    const struct {
        int namelen;
        ZrError_t err;
        uint32_t size;
    } cases[] = {{166, ZR_OK, 168}, {167, ZR_OK, 392},  {390, ZR_OK, 392},  {391, ZR_OK, 1024},
                 {1023, ZR_OK, 1024}, {1024, ZR_E2BIG, 0}, {-1, ZR_E2BIG, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.namelen);
        zrpath_t pb{};
        ASSERT_EQ(PnAlloc(&pb, c.namelen), c.err);
        if (c.err != ZR_OK)
            continue;
        EXPECT_EQ(pb.pn_alloclen, c.size);
        // Both strings are built with an explicit length, so the comparison covers the whole
        // allocation and does not stop at the first zero.
        EXPECT_EQ(std::string(pb.pn_buf, c.size), std::string(c.size, '\0'));
        PnFree(&pb);
        EXPECT_EQ(pb.pn_buf, nullptr);
    }
}

// Only whole "." and ".." components are squished; backslashes separate
// like slashes.
TEST_F(Paths, SquishActsOnWholeComponents)
{
    // A ".." with nothing before it is dropped ("../x" gives "x"), while one that ends the path
    // stays, as "a/b/.." shows.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"a/b/../c", "a/c"}, {"./x", "x"},          {"../x", "x"},       {"a\\b\\..\\c", "a\\c"},
        {"a/./b", "a/b"},    {"a/b/../../c", "c"},  {"a./b", "a./b"},    {"a../b", "a../b"},
        {"a/.b/c", "a/.b/c"}, {"a/..b/c", "a/..b/c"}, {"a/b/..", "a/b/.."}, {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // Room for the whole input and its terminator. The check through c_str() ends at the first
        // zero, so bytes left behind it do not count.
        std::string out(strlen(c.in) + 1, '\0');
        int n = PnPathSquish(c.in, out.data());
        EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
        EXPECT_EQ(std::string(out.c_str()), c.out);
    }
}

TEST_F(Paths, ScanningComponents)
{
    // Last and parent components; a backslash is looked for before a slash.
    const struct {
        // Offsets into text, -1 for null. After a trailing separator the last component is the
        // separator itself: "/x/y/" gives 4, with its parent "y" at 3. In "a\b/c" the backslash
        // wins, so "b/c" counts as one component from 2.
        const char *text;
        long last, parent;
    } comps[] = {
        {"\\a\\b", 3, 1}, {"b", 0, -1}, {"a/b", 2, -1}, {"a/", 1, -1}, {"a\\b/c", 2, -1}, {"/x/y/", 4, 3},
    };
    for (const auto &c : comps) {
        SCOPED_TRACE(c.text);
        Buf b;
        fill(b, c.text);
        EXPECT_EQ(off(b, PnFindLastComp(&b.pb)), c.last);
        EXPECT_EQ(off(b, PnFindParentComp(&b.pb)), c.parent);
    }
    // The start of the component ending at pn_path.
    const struct {
        // Separators just before pn_path are passed over first: "ab//" at 4 goes back to 0.
        const char *text;
        size_t at;
        long start;
    } starts[] = {{"a/bc/d", 4, 2}, {"a/bc/d", 6, 5}, {"a/bc/d", 1, 0}, {"/ab", 3, 1}, {"ab//", 4, 0}};
    for (const auto &c : starts) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.at));
        Buf b;
        fill(b, c.text, c.at);
        EXPECT_EQ(off(b, PnFindCompStart(&b.pb)), c.start);
    }
    // Walking a path component by component.
    Buf b;
    fill(b, "//abc\\def");
    char name[PN_NAME_MAX + 1];
    EXPECT_EQ(PnIsSlash(&b.pb), 1);
    // One call passes both leading slashes, or the next extraction would yield an empty name.
    PnSkipSlash(&b.pb);
    ASSERT_EQ(PnExtractName(&b.pb, name), ZR_OK);
    EXPECT_STREQ(name, "abc");
    ASSERT_EQ(PnExtractName(&b.pb, name), ZR_OK);     // at a separator: empty, nothing consumed
    EXPECT_STREQ(name, "");
    PnSkipSlash(&b.pb);
    ASSERT_EQ(PnExtractName(&b.pb, name), ZR_OK);
    EXPECT_STREQ(name, "def");
    // All 9 characters are consumed: two slashes, "abc", the backslash and "def".
    EXPECT_EQ(b.pb.pn_pathlen, 0u);
    EXPECT_EQ(PnIsSlash(&b.pb), 0);
    // A component longer than a name can be is refused whole.
    Buf l;
    fill(l, std::string(256, 'n') + "/x");
    EXPECT_EQ(PnExtractName(&l.pb, name), ZR_ENAMETOOLONG);
    // 256 letters and "/x" make 258, so the refusal consumed nothing.
    EXPECT_EQ(l.pb.pn_pathlen, 258u);
    // Setting a path finds its last component in the buffer.
    Buf s;
    fill(s, "dir\\file");
    char rest[] = "dir\\file";
    PnSetPath(&s.pb, rest);
    // The path handed in is a separate array with the same text; the result must still point into
    // the buffer, at 4, leaving 8 - 4 = 4 characters.
    EXPECT_EQ(off(s, s.pb.pn_lastcomp), 4);
    EXPECT_EQ(s.pb.pn_complen, 4u);
    EXPECT_EQ(s.pb.pn_pathlen, 8u);
}

// A purge under the node spin lock only marks the node; one without it
// clears the mark.
TEST_F(Paths, NamePurgeMarksUnderTheSpinLock)
{
    zrnode_t *z = get(ns().Mkfile(R, "nc"));
    // The node comes back from get() with its lock held.
    zrRelLock(&z->zr_rwlock);
    at::under(z, [&] {
        _ZrNcPurge(z, 1);
        return 0;
    });
    EXPECT_TRUE(flags2(z) & ZR_NC_PURGE);
    _ZrNcPurge(z, 0);
    EXPECT_FALSE(flags2(z) & ZR_NC_PURGE);
}

TEST_F(Paths, FullPathOfANode)
{
    uint64_t d = ns().Mkdir(R, "qvdir");
    uint64_t f = ns().Mkfile(d, "qvfile");
    zrnode_t *z = get(f);
    zrRelLock(&z->zr_rwlock);
    char *path = nullptr;
    // On success the caller owns the path and gives it back with FreeZrpPathname.
    ASSERT_EQ(GetZrpPathname(z, 0, &path, nullptr), ZR_OK);
    EXPECT_STREQ(path, "/qvdir/qvfile");
    FreeZrpPathname(path);
    // The root's path needs no manager.
    mi.mi_zrroot_cookie = R;
    zrnode_t *root = get(R, VOP_FILETYPE_DIR);
    zrRelLock(&root->zr_rwlock);
    // Requests of both versions are counted, so the later comparison holds whichever one a lookup
    // would send.
    size_t asked = sent(VOP_FULLPATH).size() + sent(VOP_FULLPATH_V2).size();
    ASSERT_EQ(GetZrpPathname(root, 0, &path, nullptr), ZR_OK);
    EXPECT_STREQ(path, "\\");
    FreeZrpPathname(path);
    EXPECT_EQ(sent(VOP_FULLPATH).size() + sent(VOP_FULLPATH_V2).size(), asked);
    // A parent is required and not known.
    at::under(z, [&] { return z->zr_dircookie = 0; });
    EXPECT_EQ(GetZrpPathname(z, 1, &path, nullptr), ZR_EINVAL);
    // The pointer still held the freed root path before this call, so null here shows that the
    // failure itself cleared it.
    EXPECT_EQ(path, nullptr);
}

TEST_F(Paths, PathNameControlRequest)
{
    uint64_t f = ns().Mkfile(R, "cp");
    zrnode_t *z = get(f);
    zrRelLock(&z->zr_rwlock);
    // The control request finds the mount by name on this global list, which is changed only under
    // its write lock.
    ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
    InitNode(&mi.mi_link, &mi);
    AppendNode(&FsList.fi_mi, &mi.mi_link);
    zrRelLock(&FsList.fi_rwlock);
    const struct {
        const char *what;
        std::string fsname;
        uint64_t stat_flags;
        uint64_t cookie;
        int32_t error;
        const char *path;
    } cases[] = {
        {"unknown file system", "qvfs9", MI_STAT_RPL, f, 38, nullptr},
        {"no reverse lookups", "qvfs1", 0, f, 38, nullptr},
        {"not cached", "qvfs1", MI_STAT_RPL, f + 0x400000, 2, nullptr},
        {"cached", "qvfs1", MI_STAT_RPL, f, 0, "/cp"},
        {"unterminated name", std::string(256, 'q'), MI_STAT_RPL, f, 38, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mi.mi_stat_flags = c.stat_flags;
        GetZrPathName_t r;
        memset(&r, 0, sizeof r);
        // The copy is capped at the field and adds no terminator; shorter names end in the zeros
        // set above.
        memcpy(r.gpn_fsname, c.fsname.data(), std::min(c.fsname.size(), sizeof r.gpn_fsname));
        r.gpn_cookie = c.cookie;
        // The call itself succeeds in every case; the outcome of the lookup is in gpn_error.
        EXPECT_EQ(GetZrPathName(&r), ZR_OK);
        EXPECT_EQ(r.gpn_error, c.error);
        if (c.path != nullptr) {
            EXPECT_STREQ(r.gpn_path, c.path);
        }
    }
    mi.mi_stat_flags = 0;
    ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
    // The mount belongs to the fixture, so it must leave the global list before the fixture goes
    // away.
    RemoveNode(&FsList.fi_mi, &mi.mi_link);
    zrRelLock(&FsList.fi_rwlock);
}

} // namespace
