// Quotas, affinities, stripe groups and disks through the user-space
// wrappers: units and byte order at the interface, the callers' capacities,
// and what one client's request changes for another.
#include <cstring>
#include <memory>
#include <vector>
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrsgroup.h"
#include "sim/sim_alloc.h"
#include "tests/fcntl/fcntl_fixture.h"

namespace {

using ft::Fcntl;
using ft::FcntlTwo;

using ft::kBlock;

// Fixture for the quota tests on one client: the mount uses the suite's 4k block size and has its
// quota flag on, without which a quota read fails.
class Quota : public Fcntl {
protected:
    void SetUp() override
    {
        Fcntl::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function, so it has to be looked for
        // here before the mount is touched.
        if (HasFatalFailure())
            return;
        blocks4k({&mi});
        mi.mi_flags |= MI_QUOTAS;
    }
};

TEST_F(Quota, LimitsCrossInBytesAndTravelInBlocks)
{
    int f = fd(file("f"));
    struct Case {
        uint64_t bytes;
        uint64_t blocks;
    } cases[] = {{0, 0}, {1, 1}, {kBlock, 1}, {kBlock + 1, 2}, {10 * kBlock, 10}};
    // Limits given in bytes round up to whole blocks: 1 byte takes 1 block, kBlock exactly still
    // 1, and kBlock + 1 takes 2. Hard and soft limits are set alike, so one expected value serves
    // both.
    for (const Case &c : cases) {
        // A zero soft limit needs a zero hard limit at the manager.
        ASSERT_EQ(ZrApi_SetQuota(f, 'U', "1234", c.bytes, c.bytes, 60), 0) << c.bytes;
        SimQuotaRec q;
        ASSERT_TRUE(mgr.alloc.Quota(SimQuotaId('U', 1234), &q));
        EXPECT_EQ(q.hardlimit, c.blocks) << c.bytes;
        EXPECT_EQ(q.softlimit, c.blocks) << c.bytes;
        EXPECT_EQ(q.timelimit, 60u);
    }
    // Read back: blocks become bytes; the group half for a group quota.
    SimQuotaRec u;
    // The values differ from one another, so a reply with two fields swapped would not pass.
    u.hardlimit = 10, u.softlimit = 8, u.usage = 3, u.timeout = 7, u.timelimit = 60;
    mgr.alloc.SetQuota(SimQuotaId('U', 1234), u);
    SimQuotaRec g;
    g.type = 'G';
    g.hardlimit = 20, g.softlimit = 16, g.usage = 5;
    mgr.alloc.SetQuota(SimQuotaId('G', 55), g);
    GetQuotaReply_t r;
    ASSERT_EQ(ZrApi_GetQuota(f, 'U', "1234", &r), 0);
    EXPECT_EQ(r.gr_hardlimit, 10u * kBlock);
    EXPECT_EQ(r.gr_softlimit, 8u * kBlock);
    EXPECT_EQ(r.gr_cursize, 3u * kBlock);
    EXPECT_EQ(r.gr_timelimit, 60u);
    EXPECT_EQ(r.gr_timeout, 7u);
    ASSERT_EQ(ZrApi_GetQuota(f, 'G', "55", &r), 0);
    EXPECT_EQ(r.gr_hardlimit, 20u * kBlock);
    EXPECT_EQ(r.gr_cursize, 5u * kBlock);

    // An unknown type goes nowhere; a mount without quotas says so.
    size_t gets = sent(VOP_GETQUOTA).size() + sent(VOP_GETQUOTA_V2).size();
    // The type letter is case-sensitive. Both request versions are counted before and after,
    // because either may carry a quota read, and an unchanged sum shows that the refusal came
    // before anything was sent.
    EXPECT_EQ(rc(ZrApi_GetQuota(f, 'u', "1234", &r)), EINVAL);
    EXPECT_EQ(sent(VOP_GETQUOTA).size() + sent(VOP_GETQUOTA_V2).size(), gets);
    // The type and id are the ones that were read successfully above, so the mount flag alone
    // makes this read fail. It is put back for the check that follows.
    mi.mi_flags &= ~MI_QUOTAS;
    EXPECT_NE(rc(ZrApi_GetQuota(f, 'U', "1234", &r)), 0);
    mi.mi_flags |= MI_QUOTAS;
    // Setting is the superuser's.
    files.as(ft::kUser, ft::kGroup);
    EXPECT_EQ(rc(ZrApi_SetQuota(f, 'U', "1234", 0, 0, 0)), EPERM);
    files.as(0, 0);
}

// The call itself succeeds for the directory and for the regular file alike. What the manager
// thought of the command comes back through the separate vop_error argument, ZR_ENOTDIR for the
// regular file.
TEST_F(Quota, DirectoryQuotaCommandsCarryTheManagersResult)
{
    mi.mi_capabilities |= MI_CAP_DIRQUOTA;
    struct Case {
        const char *name;
        uint8_t type;
        uint32_t vop_error;
    } cases[] = {{"d", VOP_FILETYPE_DIR, 0}, {"f", VOP_FILETYPE_REG, ZR_ENOTDIR}};
    for (const Case &c : cases) {
        // Preset to a value neither case expects, so a result that was never stored would be
        // noticed.
        uint32_t vop_error = 0xffff;
        ASSERT_EQ(ZrApi_DirQuota(fd(file(c.name, c.type)), DIRQUOTA_MARK, &vop_error), 0) << c.name;
        EXPECT_EQ(vop_error, c.vop_error) << c.name;
    }
}

TEST_F(Quota, AffinityKeysCrossBigEndian)
{
    zrnode_t *z = file("f");
    int f = fd(z);
    // The wrapper gives the key as the host integer; the record carries
    // its big-endian image.
    SetAffinityReq_t q = {__builtin_bswap64(0x0102030405060708ull)};
    // The record goes in directly, past the wrapper, so the test sees the byte order of the
    // interface itself.
    ASSERT_EQ(req(f, F_SETAFFINITY, &q), 0);
    {
        // The manager's map is read under its own lock, and the block ends the guard before the
        // next request is made.
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        EXPECT_EQ(mgr.xnode.affinities[z->zr_cookie], 0x0102030405060708ull);
    }
    GetAffinityReply_t r;
    ASSERT_EQ(req(f, F_GETAFFINITY, &r), 0);
    // Compared byte by byte in memory, which does not depend on the host's order: the most
    // significant byte, 0x01, must come first and 0x08 last.
    const auto *b = reinterpret_cast<const uint8_t *>(&r.ar_affinity);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[7], 0x08);

    {
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        mgr.xnode.affinity_list = {0x11, 0x22, 0x33};
    }
    GetAffinityListReply_t list;
    // Filled with 0xee so that the zeros expected in the pad and in the entry after the third key
    // must have been written by the request.
    memset(&list, 0xee, sizeof list);
    ASSERT_EQ(req(f, F_GETAFFINITYLIST, &list), 0);
    ASSERT_EQ(list.alr_count, 3u);
    EXPECT_EQ(__builtin_bswap64(list.alr_affinities[0]), 0x11u);
    EXPECT_EQ(__builtin_bswap64(list.alr_affinities[2]), 0x33u);
    EXPECT_EQ(list.alr_affinities[3], 0u);
    EXPECT_EQ(list.alr_pad, 0u);
}

// Stripe groups as the mount has them, and as the manager reports them.
class Groups : public Quota {
protected:
    // Owns what its PartInfo_t points into, the key nodes and the unit map, so these live as long
    // as the group.
    struct Group {
        PartInfo_t pi{};
        std::vector<std::unique_ptr<nativekey_t>> keys;
        std::vector<uint32_t> units;
    };
    // Held by pointer so that a group keeps its address while the vector grows; ptab and the
    // pointer returned by group() rely on that.
    std::vector<std::unique_ptr<Group>> groups;
    std::vector<PartInfo_t *> ptab;
    mi_disktab_t table{};
    std::vector<std::unique_ptr<DiskInfo_t>> disks;
    std::vector<DiskInfo_t *> di;
    std::vector<std::unique_ptr<DiskPath_t[]>> paths;

    void SetUp() override
    {
        Quota::SetUp();
        if (HasFatalFailure())
            return;
        zrInitRwlock(&mi.mi_disk_rwlock);
        linuxif_spinlock_init(&mi.mi_disklock);
    }
    void TearDown() override
    {
        // The tables are members of this fixture, so the mount is detached from them before the
        // base teardown runs, and the lock set up in SetUp is destroyed.
        mi.mi_ptab = nullptr;
        mi.mi_npgroups = 0;
        mi.mi_disks = nullptr;
        zrDelRwlock(&mi.mi_disk_rwlock);
        Quota::TearDown();
    }
    // Adds one group to both sides, the mount's table and the manager's list, so its ordinal is
    // its place in the order of calls. The default status includes PI_UP; a test passes another to
    // get a group that is not up.
    PartInfo_t *group(const char *name, uint32_t depth, std::vector<uint64_t> keys, uint16_t status = PI_UP | 0x1)
    {
        auto g = std::make_unique<Group>();
        snprintf(g->pi.pi_partname, sizeof g->pi.pi_partname, "%s", name);
        g->pi.pi_depth = depth;
        g->pi.pi_status = status;
        linuxif_spinlock_init(&g->pi.pi_spacelock);
        nativekey_t *prev = nullptr;
        // Links the keys in the order given, the first becoming the head. With no keys the head
        // stays null.
        for (uint64_t k : keys) {
            g->keys.push_back(std::make_unique<nativekey_t>(nativekey_t{k, nullptr}));
            if (prev != nullptr)
                prev->next = g->keys.back().get();
            else
                g->pi.pi_native_keys = g->keys.back().get();
            prev = g->keys.back().get();
        }
        g->pi.pi_num_keys = static_cast<uint32_t>(keys.size());
        // Units are numbered from the count of disks added so far, so a group must be created
        // before its own disks and after those of earlier groups. With two disks present, a group
        // of depth 1 gets unit 2, which the next disk() call fills.
        for (uint32_t i = 0; i < depth; i++)
            g->units.push_back(static_cast<uint32_t>(di.size()) + i);
        g->pi.pi_unitmap = g->units.data();
        groups.push_back(std::move(g));
        ptab.push_back(&groups.back()->pi);
        // Taken again after each addition, since growing the vector may move its storage.
        mi.mi_ptab = ptab.data();
        mi.mi_npgroups = static_cast<uint32_t>(ptab.size());
        VfsFsPartStatRD_t rd{};
        rd.total_blocks = 1000;
        rd.free_blocks = 400;
        rd.stripe_breadth = 16;
        rd.stripe_depth = depth;
        rd.flags = 0x1;
        rd.device_flags = 0x2;
        snprintf(rd.partname, sizeof rd.partname, "%s", name);
        Manager([&](SimAdminFixtures &fx) { fx.kclient.groups.push_back(rd); });
        return &groups.back()->pi;
    }
    // A disk with its paths' states, in the installed table.
    void disk(const char *name, std::vector<uint32_t> states)
    {
        auto d = std::make_unique<DiskInfo_t>();
        memset(d.get(), 0, sizeof(DiskInfo_t));
        snprintf(d->d_fsmname, sizeof d->d_fsmname, "%s", name);
        // The whole field is filled, leaving no terminating zero, so a reader has to treat it as a
        // fixed-length array.
        memset(d->d_serial_number, 'S', sizeof d->d_serial_number);
        d->d_sectorsize = 512;
        d->d_voloffset = 2048;
        d->d_voloffset_stripealigned = 4096;
        d->d_npaths = static_cast<uint32_t>(states.size());
        std::unique_ptr<DiskPath_t[]> p(new DiskPath_t[states.size()]);
        for (size_t k = 0; k < states.size(); k++) {
            // The array was allocated without an initialiser, so each entry is cleared before its
            // names and state go in.
            memset(&p[k], 0, sizeof p[k]);
            snprintf(p[k].d_info.path_blkdevname, sizeof p[k].d_info.path_blkdevname, "/dev/%s-p%zu", name, k);
            snprintf(p[k].d_info.path_rawdevname, sizeof p[k].d_info.path_rawdevname, "/dev/raw-%s-p%zu", name, k);
            p[k].d_info.path_state = states[k];
        }
        // Moving the owning pointer into paths does not move the array, so this address stays
        // valid.
        d->d_paths = p.get();
        paths.push_back(std::move(p));
        di.push_back(d.get());
        disks.push_back(std::move(d));
        // As with the group table, the pointer is refreshed because push_back may have moved the
        // array.
        table.mi_di = di.data();
        table.mi_ndisks = static_cast<uint32_t>(di.size());
        table.mi_mount = &mi;
        mi.mi_disks = &table;
    }
};

TEST_F(Groups, NamesAndOrdinals)
{
    group("sg0", 1, {});
    group("qvdata", 1, {});
    int f = fd(file("f"));
    uint32_t id = 0;
    char name[256];
    struct Case {
        uint32_t flags;
        uint32_t id;
        const char *name;
        int err;
        uint32_t want_id;
        const char *want_name;
    } cases[] = {
        {1, 1, "", 0, 1, "qvdata"},
        {1, 2, "", ENOENT, 0, ""},
        {0, 0, "qvdata", 0, 1, ""},
        {0, 0, "qvdat", ENOENT, 0, ""},
    };
    // Flag bit 1 selects the direction, from ordinal to name; without it the name is looked up and
    // the ordinal returned. Ordinal 2 is one past the two groups, and "qvdat" checks that a mere
    // prefix of a name does not match.
    for (const Case &c : cases) {
        id = c.id;
        snprintf(name, sizeof name, "%s", c.name);
        EXPECT_EQ(rc(ZrApi_GetSgName(f, c.flags, &id, name)), c.err) << c.flags << c.id << c.name;
        if (c.err != 0)
            continue;
        if (c.flags & 1)
            EXPECT_STREQ(name, c.want_name);
        else
            EXPECT_EQ(id, c.want_id);
    }
}

// The count is the caller's room on entry and the number of keys on return. Room for 2 of the 3
// keys fails and sets it to 0, room for 0 succeeds without keys, and room for 8 returns 3. A room
// of 1025 is refused with the count left alone.
TEST_F(Groups, InformationAndKeysWithinTheCallersRoom)
{
    PartInfo_t *pi = group("sg0", 2, {0x0102030405060708ull, 0x22, 0x33});
    pi->pi_fsmflags = 0x4 | 0x400;
    int f = fd(file("f"));
    struct Case {
        uint32_t room;
        int err;
        uint32_t count;     // the count afterwards
    } cases[] = {{1025, E2BIG, 1025}, {2, E2BIG, 0}, {0, 0, 0}, {3, 0, 3}, {8, 0, 3}};
    for (const Case &c : cases) {
        uint64_t keys[8] = {};
        uint32_t count = c.room;
        SgInfoReqReply_t r;
        memset(&r, 0, sizeof r);
        r.req.sqi_id = 0;
        // Keys and count are passed by address and so are written apart from the reply. That is
        // how the count can change on a failure that leaves the reply untouched.
        r.req.sqi_keys = reinterpret_cast<uintptr_t>(keys);
        r.req.sqi_keycnt = reinterpret_cast<uintptr_t>(&count);
        int got = req(f, F_GETSGINFO, &r);
        EXPECT_EQ(got, c.err) << c.room;
        EXPECT_EQ(count, c.count) << c.room;
        if (got != 0) {
            EXPECT_EQ(r.reply.sri_name[0], '\0') << "no reply on failure";
            continue;
        }
        EXPECT_EQ(r.reply.sri_totblks, 1000u);
        EXPECT_EQ(r.reply.sri_freeblks, 400u);
        EXPECT_EQ(r.reply.sri_breadth, 16u);
        EXPECT_EQ(r.reply.sri_flags, 0x1u | 0x2 | 0x4 | 0x10 | 0x20);
        EXPECT_EQ(r.reply.sri_bsize, kBlock);
        EXPECT_STREQ(r.reply.sri_name, "sg0");
        if (c.count > 0) {
            // The first key's top byte, 0x01, must lie first in memory; keys cross big-endian, as
            // affinities do.
            const auto *b = reinterpret_cast<const uint8_t *>(&keys[0]);
            EXPECT_EQ(b[0], 0x01);
            EXPECT_EQ(__builtin_bswap64(keys[2]), 0x33u);
        }
    }
    SgInfoReq_t q = {5, 0, 0, 0};
    EXPECT_EQ(req(f, F_GETSGINFO, &q), ENOENT);
}

TEST_F(Groups, DisksWithTheirActivePaths)
{
    // Six paths; the second and the fifth active: the fifth is beyond the
    // four looked at.
    group("sg0", 2, {});
    disk("qvdisk0", {0, PATH_ACTIVE, 0, 0, PATH_ACTIVE, 0});
    disk("qvdisk1", {PATH_ACTIVE});
    // The status lacks PI_UP. Asking for this group's disks later succeeds with a count of 0,
    // although a disk is there for its unit.
    group("offline", 1, {}, 0x1);
    disk("qvdisk2", {PATH_ACTIVE});
    int f = fd(file("f"));
    std::vector<ZrDiskInfo_t> out(3);
    // Room for 3 on entry; the group's depth of 2 decides what comes back, so the third disk in
    // the table is not reported.
    int cnt = 3;
    ASSERT_EQ(ZrApi_GetDiskInfo(f, 0, out.data(), &cnt), 0);
    ASSERT_EQ(cnt, 2);
    EXPECT_STREQ(out[0].di_name, "qvdisk0");
    EXPECT_EQ(out[0].di_npaths, 1u);
    EXPECT_STREQ(out[0].di_paths[0].d_bdev, "/dev/qvdisk0-p1");
    EXPECT_STREQ(out[0].di_paths[0].d_rdev, "/dev/raw-qvdisk0-p1");
    // The volume offset is kept in sectors and reported in bytes: 2048 sectors of 512 are 1048576
    // bytes.
    EXPECT_EQ(out[0].di_vhsize, 2048u * 512);
    EXPECT_EQ(out[0].di_nameloc, 1024u);
    EXPECT_EQ(out[0].di_serialnum[63], 'S');
    EXPECT_STREQ(out[1].di_name, "qvdisk1");

    // With this option the stripe-aligned offset is reported instead, 4096 sectors or 2097152
    // bytes.
    mi.mi_mnt_opt |= MI_OPT_STRIPE_ALIGN;
    cnt = 3;
    ASSERT_EQ(ZrApi_GetDiskInfo(f, 0, out.data(), &cnt), 0);
    EXPECT_EQ(out[0].di_vhsize, 4096u * 512);
    mi.mi_mnt_opt &= ~MI_OPT_STRIPE_ALIGN;

    struct Case {
        uint32_t sg;
        int room;
        int err;
        int count;
    } cases[] = {{0, 1, E2BIG, 0}, {1, 3, 0, 0}, {2, 3, ENOENT, 0}};
    // Too little room, a group that is not up and an unknown group must each leave the count at 0,
    // whatever was passed in.
    for (const Case &c : cases) {
        cnt = c.room;
        EXPECT_EQ(rc(ZrApi_GetDiskInfo(f, c.sg, out.data(), &cnt)), c.err) << c.sg << "/" << c.room;
        EXPECT_EQ(cnt, c.count) << c.sg << "/" << c.room;
    }
    // Failed requests count here too: none may leave a reference behind on the disk table.
    EXPECT_EQ(table.mi_direfcnt, 0u);
}

// One client's quota and affinity requests are what the other sees.
class QuotaTwo : public FcntlTwo {
protected:
    void SetUp() override
    {
        FcntlTwo::SetUp();
        if (HasFatalFailure())
            return;
        // Both mounts need the block size and the quota flag, since one sets in bytes and the
        // other reads in bytes.
        blocks4k({&mi, &mi2});
        mi.mi_flags |= MI_QUOTAS;
        mi2.mi_flags |= MI_QUOTAS;
    }
};

TEST_F(QuotaTwo, OneClientSetsWhatTheOtherReads)
{
    int f1 = fd(file("f"));
    // The same name under the second client's root, so both descriptors lead to one file at the
    // manager.
    int f2 = fd(file_in(root2, "f"));
    ASSERT_EQ(ZrApi_SetQuota(f1, 'G', "77", 8 * kBlock, 4 * kBlock, 30), 0);
    GetQuotaReply_t r;
    ASSERT_EQ(ZrApi_GetQuota(f2, 'G', "77", &r), 0);
    EXPECT_EQ(r.gr_hardlimit, 8u * kBlock);
    EXPECT_EQ(r.gr_softlimit, 4u * kBlock);

    // The other direction: the second client sets and the first reads. Both calls use the
    // wrappers, so the key is a host integer at either end.
    ASSERT_EQ(ZrApi_SetAffinity(f2, 0xabcdef), 0);
    uint64_t key = 0;
    ASSERT_EQ(ZrApi_GetAffinity(f1, &key), 0);
    EXPECT_EQ(key, 0xabcdefu);
}

} // namespace
