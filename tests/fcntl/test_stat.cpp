// Reports and attribute changes of a file through the user-space wrappers:
// what each report takes from the node and the mount, the Windows
// attribute and creation-time conversions, links, full paths and the size.
#include <cstring>
#include "client/vfs/zrnsops.h"
#include "tests/fcntl/fcntl_fixture.h"

namespace {

using ft::Fcntl;
using ft::kGroup;
using ft::kOther;
using ft::kUser;
using nt::R;

// Windows times count units of 100 nanoseconds, so a second is ten million of them.
constexpr uint64_t kNtSecond = 10000000ull;
// The Unix epoch on the Windows scale, which starts in 1601. Adding seconds times kNtSecond to it
// converts a Unix time.
constexpr uint64_t kNt1970 = 116444736000000000ull;

class Stat : public Fcntl {
protected:
    template <typename F> void edit(zrnode_t *z, F f)
    {
        // at::under hands back what its callable returns, so the lambda ends with a plain 0 and f
        // itself may return nothing.
        at::under(z, [&] {
            f(z->zr_attr);
            return 0;
        });
    }
};

TEST_F(Stat, ReportsTakeTheNodesAttributes)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    mi.mi_devnum = 9;
    mi.mi_attr.fsblocksize = 4096;
    edit(z, [](VopGetattrV4D_t &a) {
        a.mode = 0644 | 0x8000;        // what the manager sends may carry type bits
        a.size = 12345;
        a.blocks = 4;
        a.nchildren = 2;
        a.uid = kUser;
        a.gid = kGroup;
        a.atime = {100, 1};
        a.mtime = {200, 2};
        a.ctime = {300, 3};
        a.nt_sd_key = 0x11;
        a.affinity = 0x22;
        a.attr_flags = 0x4;
        a.user_flags = 0x33;
    });
    StatReply_t st;
    ASSERT_EQ(ZrApi_ZrFstat(f, &st), 0);
    EXPECT_EQ(st.sr_dev, 9);
    // This report carries the whole cookie as the inode number, while the extended one below
    // passes it through FSMINODE first. The two numbers need not be equal for the same file.
    EXPECT_EQ(st.sr_ino, z->zr_cookie);
    EXPECT_EQ(st.sr_size, 12345u);
    EXPECT_EQ(st.sr_nblocks, 4u);
    // The link count is taken from nchildren, which was set to 2 above.
    EXPECT_EQ(st.sr_nlink, 2);
    EXPECT_EQ(st.sr_bsize, 4096u);
    EXPECT_EQ(st.sr_uid, static_cast<int32_t>(kUser));
    EXPECT_EQ(st.sr_rdev, 0);
    // These three fields hold whole seconds only. The nanoseconds set above can be seen in the
    // extended report alone.
    EXPECT_EQ(st.sr_atim, 100);
    EXPECT_EQ(st.sr_mtim, 200);
    EXPECT_EQ(st.sr_ctim, 300);

    ExtendedStat_t xs;
    ASSERT_EQ(ZrApi_ExtendedStat(f, &xs), 0);
    EXPECT_EQ(xs.sr_ino, FSMINODE(z->zr_cookie)) << "without the generation byte";
    // Octal 0100000 is the same bit as the 0x8000 put into the mode above, so the type appears
    // once and the permission bits are unchanged.
    EXPECT_EQ(xs.sr_mode, 0100644u);
    EXPECT_EQ(xs.sr_mtim.tv_sec, 200u);
    EXPECT_EQ(xs.sr_mtim.tv_nsec, 2u);
    EXPECT_EQ(xs.sr_ctim.tv_nsec, 3u);
    EXPECT_EQ(xs.sr_nt_sd_key, 0x11u);
    EXPECT_EQ(xs.sr_affinity, 0x22u);
    EXPECT_EQ(xs.sr_attr_flags, 0x4u);
    EXPECT_EQ(xs.sr_has_reserved_extents, 0u);
    EXPECT_EQ(xs.sr_user_flags, 0x33u);
    EXPECT_EQ(xs.sr_pad[0] | xs.sr_pad[1], 0);

    // The open state.
    at::set(z, ZR_SHARED_WRITE, ZR_WRITE_OPEN);
    // One flag lives in zr_flags and the other in zr_flags2, and the report draws on both. Shared
    // read was not set and must stay 0, which shows that the two shared modes are told apart.
    OpenStatReply_t os;
    ASSERT_EQ(ZrApi_ZrOpenStat(f, &os), 0);
    EXPECT_EQ(os.os_sharedwrite, 1u);
    EXPECT_EQ(os.os_sharedread, 0u);
    EXPECT_EQ(os.os_localwriter, 1u);
    EXPECT_EQ(os.os_refcount, static_cast<uint32_t>(at::refs(z)));
    // Both flags were set by hand, so they are taken off by hand as well, each from its own word.
    at::under(z, [&] {
        z->zr_flags &= ~ZR_SHARED_WRITE;
        return z->zr_flags2 &= ~ZR_WRITE_OPEN;
    });
}

TEST_F(Stat, TypeBitsAndStoreState)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    // The mode is set to 0640 without type bits, so the type in each report has to come from
    // filetype. For a value outside the four named types, such as 7, ZrFstat falls back to a
    // regular file (0x8000) and StatPlus adds no type bits at all.
    struct Case {
        uint8_t type;
        uint32_t zrstat;     // the unmasked mode's type bits
        uint32_t plus;       // the masked mode's
    } types[] = {
        {VOP_FILETYPE_REG, 0x8000, 0x8000}, {VOP_FILETYPE_DIR, 0x4000, 0x4000}, {VOP_FILETYPE_LNK, 0xA000, 0xA000},
        {VOP_FILETYPE_SOCK, 0xC000, 0xC000}, {7, 0x8000, 0}, {0, 0x8000, 0},
    };
    for (const Case &c : types) {
        edit(z, [&](VopGetattrV4D_t &a) {
            a.filetype = c.type;
            a.mode = 0640;
        });
        StatReply_t st;
        StatPlusReply_t sp;
        ASSERT_EQ(ZrApi_ZrFstat(f, &st), 0);
        ASSERT_EQ(ZrApi_StatPlus(f, &sp), 0);
        EXPECT_EQ(st.sr_mode, 0640 | c.zrstat) << int(c.type);
        EXPECT_EQ(sp.sr_mode, 0640 | c.plus) << int(c.type);
        EXPECT_EQ(sp.sr_ino, z->zr_cookie);
    }
    edit(z, [](VopGetattrV4D_t &a) { a.filetype = VOP_FILETYPE_REG; });
    // With neither bit the state is 1. Bit 0x10000 gives 2 and bit 0x20000 gives 3; with both set,
    // 0x30000, the first one wins and the state is 2.
    struct State {
        uint64_t events;
        int32_t want;
    } states[] = {{0, 1}, {0x10000, 2}, {0x20000, 3}, {0x30000, 2}};
    for (const State &s : states) {
        edit(z, [&](VopGetattrV4D_t &a) { a.events = s.events; });
        StatPlusReply_t sp;
        // The 0xff fill makes the zero check on the reserved words below meaningful: they are zero
        // only if the call wrote them.
        memset(&sp, 0xff, sizeof sp);
        ASSERT_EQ(ZrApi_StatPlus(f, &sp), 0);
        EXPECT_EQ(sp.sr_storestate, s.want) << std::hex << s.events;
        for (uint32_t r : sp.sr_reserved)
            EXPECT_EQ(r, 0u);
    }
    edit(z, [](VopGetattrV4D_t &a) { a.events = 0; });
}

TEST_F(Stat, FileSystemReportAndVersion)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    mi.mi_attr.fsblocksize = 8192;
    mi.mi_attr.fstat_epoch = 0xabc;
    mi.mi_attr.total_blocks = 1000;
    mi.mi_attr.blocks_free = 600;
    mi.mi_inode_stripe_breadth = 16;
    // The loop clears each bit after its case even if the mount had it set to begin with, so the
    // four words are saved here and put back after the loop.
    uint64_t stat0 = mi.mi_stat_flags, opt0 = mi.mi_mnt_opt, caps0 = mi.mi_capabilities, flags0 = mi.mi_flags;
    struct Case {
        uint64_t *word;
        uint64_t bit;
        uint32_t option;
    } cases[] = {
        {&mi.mi_stat_flags, MI_STAT_DMAPI, 0x1},       {&mi.mi_flags, MI_QUOTAS, 0x2},
        {&mi.mi_stat_flags, MI_STAT_CLUSTER_BRL, 0x4}, {&mi.mi_mnt_opt, MI_OPT_NTSD, 0x10},
        {&mi.mi_capabilities, 0x4, 0x20},             {&mi.mi_stat_flags, MI_STAT_RPL, 0x40},
        {&mi.mi_capabilities, 0x10000, 0x80},         {&mi.mi_stat_flags, MI_STAT_RENAME_TRACK, 0x100},
        {&mi.mi_stat_flags, 0x800000000ull, 0x200},
    };
    // The fixture's mount allows the superuser: option 0x8 always.
    for (const Case &c : cases) {
        *c.word |= c.bit;
        StatFsReply_t fs;
        ASSERT_EQ(ZrApi_StatFs(f, &fs), 0);
        EXPECT_EQ(fs.fr_options, c.option | 0x8u) << std::hex << c.option;
        *c.word &= ~c.bit;
        EXPECT_EQ(fs.fr_blocksize, 8192u);
        EXPECT_EQ(fs.fr_epoch, 0xabcu);
        EXPECT_EQ(fs.fr_total_blocks, 1000u);
        EXPECT_EQ(fs.fr_blocks_free, 600u);
        EXPECT_EQ(fs.fr_inode_stripe_width, 16u);
    }
    mi.mi_stat_flags = stat0, mi.mi_mnt_opt = opt0, mi.mi_capabilities = caps0, mi.mi_flags = flags0;

    VerInfoReply_t v;
    memset(&v, 0xff, sizeof v);
    ASSERT_EQ(ZrApi_GetVerInfo(f, &v), 0);
    EXPECT_EQ(v.vr_apiversion, 16u);
    EXPECT_EQ(v.vr_pad1, 0u);
    // strnlen stops at the size of the field, so the check stays inside the reply even when no NUL
    // is found there.
    EXPECT_GT(strnlen(v.vr_version, sizeof v.vr_version), 0u);
    EXPECT_GT(strnlen(v.vr_creationdate, sizeof v.vr_creationdate), 0u);
}

TEST_F(Stat, WindowsAttributes)
{
    zrnode_t *z = file("f");
    zrnode_t *d = file("d", VOP_FILETYPE_DIR);
    // File flag 0x1 maps to 0x2, 0x2 to 0x4, 0x4 to 0x20, 0x8 to 0x1000 and 0x20 to 0x1, and a
    // directory adds 0x10. So a directory with flag 0x1 reports 0x10 | 0x2 = 0x12. A plain file
    // with no flags reports 0x80, the same as one with flag 0x10.
    struct Get {
        zrnode_t *node;
        uint8_t flags;
        uint32_t want;
    } gets[] = {
        {z, 0, 0x80},   {d, 0, 0x10},       {z, 0x20, 0x1},  {z, 0x1 | 0x2, 0x6},
        {z, 0x4, 0x20}, {z, 0x8, 0x1000},   {d, 0x1, 0x12},  {z, 0x10, 0x80},
    };
    for (const Get &g : gets) {
        edit(g.node, [&](VopGetattrV4D_t &a) { a.attr_flags = g.flags; });
        uint32_t nt = 0;
        ASSERT_EQ(ZrApi_GetNtAttributes(fd(g.node), &nt), 0);
        EXPECT_EQ(nt, g.want) << std::hex << int(g.flags);
    }
    int f = fd(z);
    // Setting 0, or only bits that are not taken over (0x1000 and 0x10), stores 0x10 just as 0x80
    // does. 0x26 stores 0x1 | 0x2 | 0x4 = 0x7, and 0x81 keeps both of its bits as 0x20 | 0x10 =
    // 0x30.
    struct Set {
        uint32_t nt;
        uint8_t want;
    } sets[] = {
        {0x80, 0x10}, {0, 0x10}, {0x1000, 0x10}, {0x10, 0x10}, {0x1, 0x20}, {0x2 | 0x4 | 0x20, 0x7},
        {0x81, 0x30},
    };
    // The cases run in sequence, each starting from the flags the one before it left. From 0x8 the
    // first changes the flags to 0x10, the next three leave them there and send nothing, and the
    // last three each send one request.
    edit(z, [](VopGetattrV4D_t &a) { a.attr_flags = 0x8; });
    for (const Set &s : sets) {
        size_t setattrs = sent(VOP_SETATTR).size();
        uint8_t before = at::attr(z).attr_flags;
        ASSERT_EQ(ZrApi_SetNtAttributes(f, s.nt), 0) << std::hex << s.nt;
        EXPECT_EQ(at::attr(z).attr_flags, s.want) << std::hex << s.nt;
        // Only a change goes to the manager.
        EXPECT_EQ(sent(VOP_SETATTR).size(), setattrs + (before != s.want ? 1 : 0)) << std::hex << s.nt;
    }
    // The node could hold the right flags without the manager having them, so the last case's 0x30
    // is looked up in the manager's own copy too.
    SimNode n;
    ASSERT_TRUE(ns().Get(z->zr_cookie, &n));
    EXPECT_EQ(n.attr.attr_flags, 0x30u);
}

TEST_F(Stat, CreationTime)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    at::under(z, [&] {
        // The second member is in nanoseconds: 123400 of them are 1234 units of 100, the tail
        // expected in the value below.
        z->zr_crttime = {5000, 123400};
        return 0;
    });
    int64_t t = 0;
    ASSERT_EQ(ZrApi_GetNtCreateTime(f, &t), 0);
    EXPECT_EQ(static_cast<uint64_t>(t), kNt1970 + 5000 * kNtSecond + 1234);

    // -1 and 0 succeed and leave the time as it was, while -2 is an error. The seconds must fit 32
    // unsigned bits, so 0xFFFFFFFF is the last one accepted. A part of a second is cut off: one
    // second and 99 units store 1. The refused values come before the first accepted change, so
    // they all expect the original 5000.
    struct Case {
        int64_t value;
        int err;
        uint32_t secs;      // the creation time's seconds afterwards
    } cases[] = {
        {-1, 0, 5000},
        {0, 0, 5000},
        {-2, EINVAL, 5000},
        {static_cast<int64_t>(kNt1970 - kNtSecond), EINVAL, 5000},        // before 1970
        {static_cast<int64_t>(kNt1970 + (1ull << 32) * kNtSecond), EINVAL, 5000},   // after 2106
        {static_cast<int64_t>(kNt1970 + kNtSecond + 99), 0, 1},
        {static_cast<int64_t>(kNt1970 + 0xFFFFFFFFull * kNtSecond), 0, 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        // The wrapper reports failure through errno, which a success need not clear, so it is
        // reset before each call and read only when the result is not 0.
        errno = 0;
        int r = ZrApi_SetNtCreateTime(f, c.value);
        EXPECT_EQ(r == 0 ? 0 : errno, c.err) << c.value;
        EXPECT_EQ(at::under(z, [&] { return z->zr_crttime.tv_sec; }), c.secs) << c.value;
    }
    // The sub-second part stays the node's own.
    ASSERT_EQ(ZrApi_SetNtCreateTime(f, static_cast<int64_t>(kNt1970 + 7 * kNtSecond + 5)), 0);
    ASSERT_EQ(ZrApi_GetNtCreateTime(f, &t), 0);
    // The value set ended in 5 units, yet 1234 comes back: only the seconds were replaced, and the
    // node still holds its 123400 nanoseconds.
    EXPECT_EQ(static_cast<uint64_t>(t), kNt1970 + 7 * kNtSecond + 1234);
}

TEST_F(Stat, LinksAndFullPaths)
{
    zrnode_t *z = file("b");
    // The second name is made directly at the manager, which gives the file two links in the same
    // directory R.
    ASSERT_EQ(ns().Link(R, "a", z->zr_cookie), 0);
    int f = fd(z);
    GetLinkInfo_t li = {};
    // A flag of 1 asks for the first link, and the call clears it. The same structure is then
    // passed again with 0 to step to the next link, so its contents must be kept between calls.
    li.li_flags = 1;
    ASSERT_EQ(ZrApi_GetLinkInfo(f, &li), 0);
    EXPECT_EQ(li.li_flags, 0u);
    EXPECT_EQ(li.li_parent_inode, R);
    EXPECT_STREQ(reinterpret_cast<char *>(li.li_name), "a");
    li.li_flags = 0;
    ASSERT_EQ(ZrApi_GetLinkInfo(f, &li), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(li.li_name), "b");
    EXPECT_EQ(rc(ZrApi_GetLinkInfo(f, &li)), ENOENT) << "past the last link, as the stand-in answers it";
    li.li_flags = 3;
    EXPECT_EQ(rc(ZrApi_GetLinkInfo(f, &li)), EINVAL);

    // The path and its NUL must fit.
    std::string want = "/b";
    // "/b" has two characters. Room for 2 leaves no place for the NUL and fails, and room for 3 is
    // just enough.
    char path[64];
    struct Case {
        uint32_t room;
        int err;
    } cases[] = {{static_cast<uint32_t>(want.size()), E2BIG}, {static_cast<uint32_t>(want.size() + 1), 0}};
    for (const Case &c : cases) {
        memset(path, '#', sizeof path);
        EXPECT_EQ(rc(ZrApi_GetFullPath(f, 0, z->zr_cookie, path, c.room)), c.err) << c.room;
        if (c.err == 0)
            EXPECT_STREQ(path, want.c_str());
        else
            EXPECT_EQ(path[0], '#') << "nothing written";
    }
    // Any file's path, by cookie: the superuser's request.
    files.as(kUser, kGroup);
    // The cookie is that of the very file f has open, and the request is still refused for a user
    // other than the superuser.
    EXPECT_EQ(rc(ZrApi_GetFullPath(f, 0, z->zr_cookie, path, sizeof path)), EPERM);
    files.as(0, 0);
}

TEST_F(Stat, SetFileSize)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    own(z, kUser, kGroup, 0644);
    // The "other" caller runs with the file's own group, but 0644 gives the group no write
    // permission, so the result is EACCES. With allocations protected even the owner gets EPERM,
    // and only the superuser gets through.
    struct Case {
        const char *who;
        uint32_t uid;
        bool protect;
        int err;
    } cases[] = {
        {"other", kOther, false, EACCES},
        {"owner, allocations protected", kUser, true, EPERM},
        // A truncate refreshes the node from the manager, which knows
        // another owner: the owner's case comes before the superuser's.
        {"owner", kUser, false, 0},
        {"superuser, allocations protected", 0, true, 0},
    };
    for (const Case &c : cases) {
        // Every round starts again from 4096, so a size of 0 afterwards can only come from that
        // round's own truncate.
        edit(z, [](VopGetattrV4D_t &a) { a.size = 4096; });
        if (c.protect)
            mi.mi_mnt_opt |= MI_OPT_PROTECT_ALLOC;
        files.as(c.uid, kGroup);
        EXPECT_EQ(rc(ZrApi_SetFileSize(f, 0)), c.err) << c.who;
        // Identity and mount option are put back before the size is read, so that no case runs
        // under the settings of the one before it.
        files.as(0, 0);
        mi.mi_mnt_opt &= ~MI_OPT_PROTECT_ALLOC;
        EXPECT_EQ(at::attr(z).size, c.err == 0 ? 0u : 4096u) << c.who;
    }
    // The node lock was given back by the request. The truncates opened
    // the file at the manager and closed it with "defer": the node's last
    // reference closes it, as the inode's release would.
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, 0), ZR_OK);
    EXPECT_EQ(ZrLastRef(z, 0x2, 1), ZR_OK);
}

} // namespace
