// Bulk create and bulk link through the file ioctl entry: the message's
// size and count, names, what a caller who is not the superuser may ask
// for, and the entries the manager ends up with.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "tests/fcntl/fcntl_fixture.h"

namespace {

using ft::Fcntl;
using ft::kGroup;
using ft::kUser;
using nt::R;

// A bulk-create message of n entries named by names (a default name for
// the others).
struct CreateMsg {
    std::vector<uint8_t> bytes;
    explicit CreateMsg(int32_t n, uint32_t flags = 0, uint32_t msgsize = 0)
    {
        uint32_t size = msgsize != 0 ? msgsize : n == 0 ? 1280 : 16 + 1264 * static_cast<uint32_t>(n < 0 ? 0 : n);
        bytes.assign(size < 16 ? 16 : size, 0);
        hdr()->bc_count = n;
        hdr()->bc_msgsize = size;
        hdr()->bc_flags = flags;
        for (int32_t i = 0; i < n && 16 + 1264 * static_cast<size_t>(i + 1) <= bytes.size(); i++)
            name(i, "bulk" + std::to_string(i));
    }
    BulkCreate_t *hdr() { return reinterpret_cast<BulkCreate_t *>(bytes.data()); }
    BulkCreate1_t *file(int i) { return reinterpret_cast<BulkCreate1_t *>(bytes.data() + 16 + 1264 * i); }
    void name(int i, const std::string &n)
    {
        memset(file(i)->bc_name, 0, sizeof file(i)->bc_name);
        memcpy(file(i)->bc_name, n.data(), std::min(n.size(), sizeof file(i)->bc_name));
    }
};

class Bulk : public Fcntl {
protected:
    zrnode_t *dir = nullptr;
    uint64_t dc = 0;
    void SetUp() override
    {
        Fcntl::SetUp();
        if (HasFatalFailure())
            return;
        dir = file("d", VOP_FILETYPE_DIR);
        dc = dir->zr_cookie;
    }
    void TearDown() override
    {
        // Unmounting gives the bulk-created nodes back.
        if (dir != nullptr)
            (void)ZrScanBulkList(&mi, 0, 1);
        Fcntl::TearDown();
    }
    int create(CreateMsg &m) { return req(fd(dir), F_BULKCREATE, m.bytes.data()); }
    // The node on the bulk list with the cookie, or none.
    zrnode_t *listed(uint64_t cookie)
    {
        for (Link_t *l = mi.mi_batlist.h_first; l != nullptr; l = l->n_next)
            if (static_cast<zrnode_t *>(l->n_data)->zr_cookie == cookie)
                return static_cast<zrnode_t *>(l->n_data);
        return nullptr;
    }
    // Manager closes sent for a cookie.
    size_t closes(uint64_t cookie)
    {
        size_t n = 0;
        for (const auto &m : sent(VOP_CLOSE)) {
            uint64_t c = 0;
            for (int i = 0; i < 8; i++)
                c = c << 8 | m[ZRFSMSG_HDR_SIZE + i];
            n += c == cookie;
        }
        return n;
    }
};

TEST_F(Bulk, CountAndSizeMustAgree)
{
    struct Case {
        const char *what;
        int32_t count;
        uint32_t msgsize;
        int err;
    } cases[] = {
        {"nothing", 0, 1280, 0},
        {"two", 2, 2544, 0},
        {"two, one byte more", 2, 2545, EINVAL},
        {"two, one entry short", 2, 1280, EINVAL},
        {"negative", -1, 1280, EINVAL},
        {"over twenty", 21, 16 + 1264 * 21, E2BIG},
    };
    for (const Case &c : cases) {
        size_t before = sent(VOP_BULKCREATE).size();
        CreateMsg m(c.count, 0x2, c.msgsize);
        for (int i = 0; i < c.count && i < 2 && 16 + 1264u * (i + 1) <= m.bytes.size(); i++)
            m.file(i)->bc_mode = 0644;
        EXPECT_EQ(create(m), c.err) << c.what;
        EXPECT_EQ(sent(VOP_BULKCREATE).size(), before + (c.err == 0 && c.count > 0 ? 1 : 0)) << c.what;
    }
    EXPECT_NE(cookie_of(dc, "bulk0"), 0u);
    EXPECT_NE(cookie_of(dc, "bulk1"), 0u);
}

TEST_F(Bulk, NamesAreCheckedBeforeAnythingIsSent)
{
    // -1: passed to the manager, which judges the name itself.
    struct Case {
        std::string name;
        int err;
    } cases[] = {
        {std::string(1023, 'n'), -1},
        {"plain", 0},
        {std::string(1024, 'm'), ENAMETOOLONG},
        {".", EINVAL},
        {"..", EINVAL},
        {"", EINVAL},
        {"a/b", EINVAL},
        {"__ZRFS_Handle." + std::string(48, 'x'), EINVAL},
    };
    for (const Case &c : cases) {
        size_t before = sent(VOP_BULKCREATE).size();
        CreateMsg m(1, 0x2);
        m.name(0, c.name);
        m.file(0)->bc_mode = 0644;
        int got = create(m);
        if (c.err >= 0) {
            EXPECT_EQ(got, c.err) << c.name.size();
        }
        EXPECT_EQ(sent(VOP_BULKCREATE).size(), before + (c.err <= 0 ? 1 : 0)) << c.name.size();
    }
}

TEST_F(Bulk, ResponseCarriesTheNewCookies)
{
    CreateMsg m(3, 0x2 | BULKCREATE_RETURN_COOKIES);
    for (int i = 0; i < 3; i++)
        m.file(i)->bc_mode = 0644;
    m.file(1)->bc_flags1 = 0x1;      // a directory
    m.file(1)->bc_mode = 0755;
    ASSERT_EQ(create(m), 0);
    const auto *resp = reinterpret_cast<const BulkCreateResponse_t *>(m.bytes.data());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(resp->bc_cookies[i].bc_inum, cookie_of(dc, "bulk" + std::to_string(i))) << i;
    EXPECT_EQ(resp->bc_cookies[3].bc_inum, 0u);
    SimNode n;
    ASSERT_TRUE(ns().Get(cookie_of(dc, "bulk1"), &n));
    EXPECT_EQ(n.attr.filetype, VOP_FILETYPE_DIR);

    // Without the flag the caller's message stays as it was.
    CreateMsg plain(1, 0x2);
    plain.name(0, "plain");
    plain.file(0)->bc_mode = 0644;
    std::vector<uint8_t> before = plain.bytes;
    ASSERT_EQ(create(plain), 0);
    EXPECT_EQ(plain.bytes, before);
}

// The new files are set up in the node cache and kept on the bulk list
// with their inodes and the manager's opens; a name that exists as another
// kind of object fails the request while the others are set up, and its
// open goes back.
TEST_F(Bulk, NewFilesAreSetUpInTheNodeCache)
{
    ASSERT_NE(ns().Mkfile(dc, "taken"), 0u);
    ASSERT_NE(ns().Mkdir(dc, "dirtaken"), 0u);
    {
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        mgr.xnode.bulk_open = true;
    }
    // The kernel remembers that "bulk0" does not exist: once while it is
    // looked at, once idle.
    linuxif_dentry *alias = linuxif_d_alloc_anon(linuxif_igrab(dir->zr_ip));
    ASSERT_NE(alias, nullptr);
    linuxif_dentry *busy = linuxif_d_alloc(alias, "bulk0", 5);
    linuxif_d_add_null(busy, 1);
    linuxif_dentry *idle = linuxif_d_alloc(alias, "bulk2", 5);
    linuxif_d_add_null(idle, 1);
    linuxif_dput(idle);
    uint32_t links = at::attr(dir).nchildren, subdirs = at::attr(dir).nsubdirs;
    int32_t listed_before = mi.mi_batcount;

    // Two names that exist as the other kind of object: a file asked for
    // as a directory, a directory asked for as a file.
    CreateMsg m(5, 0x2 | BULKCREATE_RETURN_COOKIES);
    for (int i = 0; i < 5; i++)
        m.file(i)->bc_mode = 0644;
    m.file(1)->bc_flags1 = 0x1;
    m.file(1)->bc_mode = 0755;
    m.name(3, "taken");
    m.file(3)->bc_flags1 = 0x1;
    m.name(4, "dirtaken");
    EXPECT_EQ(create(m), EEXIST);

    EXPECT_EQ(linuxif_d_lookup(alias, "bulk0", 5), nullptr);
    EXPECT_EQ(linuxif_d_lookup(alias, "bulk2", 5), nullptr);
    linuxif_dput(busy);
    EXPECT_EQ(mi.mi_batcount, listed_before + 3);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        uint64_t c = cookie_of(dc, "bulk" + std::to_string(i));
        zrnode_t *z = listed(c);
        ASSERT_NE(z, nullptr);
        SimNode n;
        ASSERT_TRUE(ns().Get(c, &n));
        VopGetattrV4D_t a = at::attr(z);
        EXPECT_EQ(a.filetype, n.attr.filetype);
        EXPECT_EQ(a.mode, n.attr.mode);
        EXPECT_NE(z->zr_flags & ZRATTR_CACHED, 0u);
        EXPECT_EQ(z->zr_flags2 & (ZR_BULK_LISTED | ZR_BULK_INODE), ZR_BULK_LISTED | ZR_BULK_INODE);
        uint32_t opened = i == 1 ? 0 : ZR_DEFER_CLOSE;
        EXPECT_EQ(z->zr_flags2 & ZR_DEFER_CLOSE, opened) << "the manager's open is kept";
        EXPECT_NE(z->zr_ip, nullptr);
        EXPECT_EQ(closes(c), 0u);
    }
    uint64_t taken = cookie_of(dc, "taken");
    EXPECT_EQ(listed(taken), nullptr);
    EXPECT_EQ(closes(taken), 1u) << "the open of the entry not set up goes back";
    EXPECT_EQ(listed(cookie_of(dc, "dirtaken")), nullptr);
    EXPECT_EQ(m.hdr()->bc_count, 5) << "no response after a failure";
    EXPECT_EQ(at::attr(dir).nchildren, links + 2) << "two directories asked for";
    EXPECT_EQ(at::attr(dir).nsubdirs, subdirs + 2);

    // Without opening: the manager's opens go back, nothing is listed, the
    // response still names the files.
    CreateMsg q(2, 0x2 | 0x1 | BULKCREATE_RETURN_COOKIES);
    q.name(0, "plain0");
    q.name(1, "plain1");
    q.file(0)->bc_mode = q.file(1)->bc_mode = 0644;
    ASSERT_EQ(create(q), 0);
    EXPECT_EQ(mi.mi_batcount, listed_before + 3);
    const auto *resp = reinterpret_cast<const BulkCreateResponse_t *>(q.bytes.data());
    for (int i = 0; i < 2; i++) {
        uint64_t c = cookie_of(dc, "plain" + std::to_string(i));
        EXPECT_EQ(resp->bc_cookies[i].bc_inum, c);
        EXPECT_EQ(listed(c), nullptr);
        EXPECT_EQ(closes(c), 1u);
    }

    // A shutdown scan gives every inode back and empties the list; the
    // sync passes then give the manager's opens back.
    ASSERT_EQ(ZrScanBulkList(&mi, 0, 1), ZR_OK);
    EXPECT_EQ(mi.mi_batcount, 0);
    for (int pass = 0; pass < 2; pass++)
        EXPECT_EQ(ZrSyncAttr(&mi, 0), ZR_OK);
    for (int i : {0, 2})
        EXPECT_EQ(closes(cookie_of(dc, "bulk" + std::to_string(i))), 1u) << i;
    linuxif_d_drop(alias);
    linuxif_dput(alias);
}

// What a caller who is not the superuser may ask for.
TEST_F(Bulk, WhatOthersMayAskFor)
{
    own(dir, kUser, kGroup, 0755);
    files.as(kUser, kGroup);
    struct Case {
        const char *what;
        uint32_t flags;
        uint64_t size;
        int err;
    } cases[] = {
        {"type bits alone: no owner write", 0, 0, EACCES},
        {"owners given", 0x2 | 0x4, 0, EPERM},
        {"invisible create", 0x2 | 0x100, 0, 0},
        {"invisible create with a size", 0x2 | 0x100, 4096, EPERM},
        {"its own modification time", 0x2 | 0x8, 0, EPERM},
        {"its own change time", 0x2 | 0x10, 0, EPERM},
        {"its own descriptor key", 0x2 | 0x80, 0, EPERM},
    };
    int k = 0;
    for (const Case &c : cases) {
        CreateMsg m(1, c.flags);
        m.name(0, "o" + std::to_string(k++));
        m.file(0)->bc_mode = 0644;
        m.file(0)->bc_size = c.size;
        EXPECT_EQ(create(m), c.err) << c.what;
    }
    // Set-id bits are dropped; times and keys not asked for are not taken.
    CreateMsg m(1, 0x2);
    m.name(0, "forged");
    m.file(0)->bc_mode = 06755;
    m.file(0)->bc_mtime_sec = 12345;
    m.file(0)->bc_ntsd_key = 0x77;
    ASSERT_EQ(create(m), 0);
    SimNode n;
    ASSERT_TRUE(ns().Get(cookie_of(dc, "forged"), &n));
    EXPECT_EQ(n.attr.mode & 07777, 0755u);
    EXPECT_NE(n.attr.mtime.tv_sec, 12345u);
    EXPECT_EQ(n.attr.nt_sd_key, 0u);
    files.as(0, 0);
}

TEST_F(Bulk, LinksEnterNamesForExistingFiles)
{
    zrnode_t *z = file("target");
    uint64_t ino = FSMINODE(z->zr_cookie);
    uint32_t gen = z->zr_attr.gen;
    std::vector<uint8_t> msg(16 + 3 * 280, 0);    // room behind the message
    auto *bl = reinterpret_cast<BulkLink_t *>(msg.data());
    bl->bl_entry_count = 2;
    bl->bl_msgsize = 16 + 2 * 280;
    for (int i = 0; i < 2; i++) {
        BulkLinkEntry_t &e = bl->bl_entry[i];
        std::string name = "link" + std::to_string(i);
        e.ble_inode = ino;
        e.ble_gen = gen;
        e.ble_name_len = static_cast<uint32_t>(name.size());
        memcpy(e.ble_name, name.c_str(), name.size() + 1);
    }
    // Linking names other files in: the superuser's.
    files.as(kUser, kGroup);
    EXPECT_EQ(req(fd(dir), F_BULKLINK, msg.data()), EPERM);
    files.as(0, 0);
    bl->bl_msgsize += 1;
    EXPECT_EQ(req(fd(dir), F_BULKLINK, msg.data()), EINVAL) << "size other than the count's";
    bl->bl_msgsize -= 1;
    bl->bl_entry[1].ble_name_len = 9;
    EXPECT_EQ(req(fd(dir), F_BULKLINK, msg.data()), EINVAL) << "a name not of its stated length";
    bl->bl_entry[1].ble_name_len = 5;
    EXPECT_EQ(sent(VOP_BULKLINK).size(), 0u);
    ASSERT_EQ(req(fd(dir), F_BULKLINK, msg.data()), 0);
    EXPECT_EQ(cookie_of(dc, "link0"), z->zr_cookie);
    EXPECT_EQ(cookie_of(dc, "link1"), z->zr_cookie);
    (void)R;
}

} // namespace
