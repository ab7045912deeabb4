// The token, extent and space requests against the stand-in manager's
// allocator: what each request carries, what the client takes from the
// reply, the stripe-group token and its verification after a reconnect,
// and replies whose counts or lengths do not add up.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <thread>
#include "client/vfs/zrfsinfo.h"
#include "tests/client/tokens_fixture.h"

namespace {

using tk::be;
using tk::kBlock;
using tk::Tokens;
constexpr size_t H = ZRFSMSG_HDR_SIZE;

// Every version of the data token: a write allocates in runs of the stripe
// breadth, a read of the same range finds what the write made, and the
// request carries the fields of its version.
TEST_F(Tokens, DataTokenWritesAllocateAndReadsFindByVersion)
{
    struct Case {
        const char *what;
        uint64_t caps;
        uint16_t write_subtype, read_subtype;
        size_t size;
    } cases[] = {
        {"version 3", 0, TOKEN_DATA_WRITE_V3, TOKEN_DATA_READ_V3, TOKEN_DATA_V3_H_SIZE},
        {"version 4", MI_CAP_TOKEN_V4, TOKEN_DATA_V4, TOKEN_DATA_V4, TOKEN_DATA_V4_H_SIZE},
        {"version 5", MI_CAP_TOKEN_V4 | MI_CAP_TOKEN_V5, TOKEN_DATA_V5, TOKEN_DATA_V5, TOKEN_DATA_V4_H_SIZE},
    };
    alloc().SetGranted(77);
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        caps(c.caps);
        zrnode_t *z = file("f" + std::to_string(k++));
        z->zr_sestype = 0x55;
        z->zr_allocsession = 0x66;
        zrExtent_t ext[24] = {};
        ext[0].e_flags = 0x100;          // fields the token does not fill stay
        int n = 24;
        uint64_t nblocks = 0;
        ASSERT_EQ(zrAcqWriteLock(&z->zr_resextentlock, 0), ZR_OK);
        ASSERT_EQ(FsmDataToken(z, 0, 3 * kBlock, ext, TOKEN_IO_WRITE, &n, &nblocks, 0x4), ZR_OK);
        zrRelLock(&z->zr_resextentlock);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(nblocks, 4u * kBlock / 512);    // one stripe breadth, in 512-byte units
        EXPECT_EQ(ext[0].e_lblk, 0u);
        EXPECT_EQ(ext[0].e_pendblk - ext[0].e_pbaseblk, 3u);
        EXPECT_EQ(ext[0].e_fsmflags, 1u);
        EXPECT_EQ(ext[0].e_partgroup & 0x1ffu, 0u);
        EXPECT_EQ(ext[0].e_partgroup >> 9, 2u);   // the group's depth
        EXPECT_EQ(ext[0].e_flags, 0x100u);
        EXPECT_EQ(parts[0].pi_reserve_space, 77u);
        EXPECT_EQ(parts[1].pi_reserve_space, 77u);
        auto sim = alloc().Extents(z->zr_cookie);
        ASSERT_EQ(sim.size(), 1u);
        EXPECT_EQ(sim.begin()->second.base, ext[0].e_pbaseblk);

        std::vector<uint8_t> m = last_typed(FSM_MSGTYPE_TOKEN, c.write_subtype);
        ASSERT_EQ(m.size(), c.size);
        EXPECT_EQ(header(m).extended_error, TOKEN_KIND_2);
        EXPECT_EQ(be(m, 24, 8), z->zr_cookie);
        EXPECT_EQ(be(m, 32, 8), 0u);
        EXPECT_EQ(be(m, 40, 8), 3u * kBlock);
        EXPECT_EQ(be(m, 48, 8), 0x55u);
        EXPECT_EQ(be(m, 64, 4), 2u);
        EXPECT_EQ(be(m, 68, 2), 0x4u);   // the caller's flags
        if (c.size > TOKEN_DATA_V3_H_SIZE) {
            EXPECT_EQ(be(m, 80, 8), 0x66u);
        }

        zrExtent_t rd[24] = {};
        n = 24;
        ASSERT_EQ(FsmDataToken(z, kBlock, kBlock, rd, TOKEN_IO_KIND1, &n, nullptr, 0), ZR_OK);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(rd[0].e_pbaseblk, ext[0].e_pbaseblk);
        EXPECT_EQ(header(last_typed(FSM_MSGTYPE_TOKEN, c.read_subtype)).extended_error, TOKEN_KIND_1);
        EXPECT_EQ(alloc().Extents(z->zr_cookie).size(), 1u);   // a read allocates nothing
    }
}

// A write of a file whose size is dirty carries the size and clears the
// dirty bits afterwards, unless the size moved meanwhile; the size sequence
// number only grows.
TEST_F(Tokens, DataTokenCarriesADirtySizeAndTakesTheSequence)
{
    caps(MI_CAP_TOKEN_V4 | MI_CAP_TOKEN_V5);
    zrnode_t *z = file("s", 5000);
    z->zr_flags |= 0x40;
    z->zr_flags2 |= 0x100;
    zrExtent_t ext[24];
    int n = 24;
    ASSERT_EQ(write_token(z, 0, 100, ext, &n), ZR_OK);
    std::vector<uint8_t> m = last_typed(FSM_MSGTYPE_TOKEN, TOKEN_DATA_V5);
    EXPECT_EQ(be(m, 72, 8), 5000u);
    EXPECT_EQ(be(m, 68, 2) & 0x3, 0x3u);
    EXPECT_EQ(z->zr_flags & 0x40, 0u);
    EXPECT_EQ(z->zr_flags2 & 0x100, 0u);
    EXPECT_EQ(z->zr_size_seqno, 1u);

    // The size changes while the request is out: the bits stay.
    z->zr_flags |= 0x40;
    z->zr_flags2 |= 0x100;
    mgr.HoldReplies(true);
    ZrError_t err = ZR_EIO;
    std::thread t([&] {
        int nn = 24;
        err = write_token(z, 0, 100, ext, &nn);
    });
    ASSERT_TRUE(wait_until([&] { return mgr.Held() == 1; }, kWaitBound, "the held reply"));
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
    z->zr_attr.size = 6000;
    linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
    mgr.HoldReplies(false);
    EXPECT_EQ(mgr.ReleaseHeld(), 1u);
    t.join();
    EXPECT_EQ(err, ZR_OK);
    EXPECT_EQ(z->zr_flags & 0x40, 0x40u);
    EXPECT_EQ(z->zr_flags2 & 0x100, 0x100u);
    EXPECT_EQ(z->zr_size_seqno, 1u);

    // A read carries no size.
    ASSERT_EQ(FsmDataToken(z, 0, 100, ext, 0, &n, nullptr, 0), ZR_OK);
    EXPECT_EQ(be(last_typed(FSM_MSGTYPE_TOKEN, TOKEN_DATA_V5), 72, 8), 0u);
}

// When the write asks the manager not to align to the stripe, and when it
// marks a large sequential write.
TEST_F(Tokens, DataTokenAlignmentAndSequentialFlags)
{
    struct Case {
        const char *what;
        uint64_t size, effsize, off, len;
        uint32_t flags2, iodesc;
        bool pmflag;
        uint16_t want;
    } cases[] = {
        {"range beyond the size", 1000, 0, 0, 4096, 0, 0, false, 0},
        {"range ending below the size", 9000, 0, 0, 4096, 0, 0, false, 0x1000},
        {"range ending below what was written", 0, 9000, 0, 4096, 0, 0, false, 0x1000},
        {"node asks, caller does not keep", 0, 0, 0, 4096, 0x800, 0, false, 0x1000},
        {"node asks, caller keeps its alignment", 0, 0, 0, 4096, 0x800, TOKEN_IO_KEEP_ALIGN, false, 0},
        {"large sequential write", 0x800001, 0, 0x800001, 4096, 0x100000, 0, true, 0x8000},
        {"large, port mapper flag off", 0x800001, 0, 0x800001, 4096, 0x100000, 0, false, 0},
        {"sequential but small", 0x800000, 0, 0x800000, 4096, 0x100000, 0, true, 0},
        {"wrapping range", 10, 0, ~uint64_t{0} - 10, 100, 0, 0, false, 0},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zrnode_t *z = file("a" + std::to_string(k++), c.size);
        z->zr_effsize = c.effsize;
        z->zr_flags2 = c.flags2;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        FsList.fi_flags = c.pmflag ? (FsList.fi_flags | FI_PMFLAG2) : (FsList.fi_flags & ~FI_PMFLAG2);
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        zrExtent_t ext[24];
        int n = 24;
        ZrError_t err = write_token(z, c.off, c.len, ext, &n, 0, TOKEN_IO_WRITE | c.iodesc);
        EXPECT_TRUE(err == ZR_OK || err == ZR_ENOSPC) << err;
        EXPECT_EQ(be(last_typed(FSM_MSGTYPE_TOKEN, TOKEN_DATA_WRITE_V3), 68, 2) & 0x9000u, c.want);
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    FsList.fi_flags &= ~FI_PMFLAG2;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
}

// The manager's errors come back; a reply whose counts do not fit the
// caller's room is refused and the count stays as it was.
TEST_F(Tokens, DataTokenErrorsAndRoom)
{
    zrnode_t *z = file("e");
    zrExtent_t ext[24];
    // Two extents: file blocks 0 and 8, exact runs.
    for (uint64_t b : {0u, 8u}) {
        int n = 24;
        ASSERT_EQ(write_token(z, b * kBlock, kBlock, ext, &n, ALLOCSPACE_NO_AUTO_STRIPE_ALIGN_V2), ZR_OK);
    }
    // A read learns the holes too: 0, [1, 8), 8, [9, 16).
    int n = 3;
    EXPECT_EQ(FsmDataToken(z, 0, 16 * kBlock, ext, 0, &n, nullptr, 0), ZR_EGENERIC);
    EXPECT_EQ(n, 3);
    n = 4;
    EXPECT_EQ(FsmDataToken(z, 0, 16 * kBlock, ext, 0, &n, nullptr, 0), ZR_OK);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(ext[1].e_fsmflags, 255u);
    EXPECT_EQ(ext[2].e_lblk, 8u);

    alloc().FailNext(FSM_MSGTYPE_TOKEN, TOKEN_DATA_READ_V3, ZR_EAGAIN);
    n = 24;
    EXPECT_EQ(FsmDataToken(z, 0, kBlock, ext, 0, &n, nullptr, 0), ZR_EAGAIN);
    EXPECT_EQ(n, 24);
    zrnode_t *gone = node(0x777777);
    zrInitRwlock(&gone->zr_resextentlock);
    EXPECT_EQ(write_token(gone, 0, kBlock, ext, &n), ZR_ENOENT);

    // A mount that counts another number of groups than the reply.
    mi.mi_npgroups = 1;
    EXPECT_EQ(FsmDataToken(z, 0, kBlock, ext, 0, &n, nullptr, 0), ZR_EGENERIC);
    mi.mi_npgroups = 2;
    ptab[1] = nullptr;           // an empty slot
    EXPECT_EQ(FsmDataToken(z, 0, kBlock, ext, 0, &n, nullptr, 0), ZR_EGENERIC);
    ptab[1] = &parts[1];
    EXPECT_EQ(n, 24);

    // Space runs out, and a user over its hard limit.
    Fixtures([](SimAdminFixtures &fx) { fx.kclient.groups[1].flags = 2; });
    zrnode_t *big = file("big");
    EXPECT_EQ(write_token(big, 0, 20000ull * kBlock, ext, &n), ZR_ENOSPC);
    SimQuotaRec q;
    q.type = 'U';
    q.softlimit = 4;
    q.hardlimit = 6;
    alloc().SetQuota(SimQuotaId('U', 0), q);
    EXPECT_EQ(write_token(big, 0, 8 * kBlock, ext, &n), ZR_EDQUOT);
    EXPECT_EQ(write_token(big, 0, 4 * kBlock, ext, &n), ZR_OK);
}

// The decoder on replies built by hand: counts against the room, the limit
// of 24 and what arrived; where the size sequence number is.
TEST(TokenReplies, DataTokenCountsAndLengths)
{
    auto reply = [](uint32_t n, uint32_t g, int version, bool seqno, size_t cut = 0) {
        size_t size = TOKEN_DATA_RD_FIXED + 32 * n + 8 * g + (version == 5 ? 320 : 0) + (seqno ? 8 : 0);
        std::vector<uint8_t> m(size, 0);
        TokenDataV3RD_t rd = {};
        rd.td_file_cookie = 0xC0;
        rd.td_file_extents = n;
        rd.td_npgroups = g;
        EXPECT_EQ(zrfsmsg_put_body(TokenDataV3RDFields, rd, m.data(), m.size(), TOKEN_DATA_RD_FIXED), 0);
        for (uint32_t i = 0; i < n; i++)
            m[TOKEN_DATA_RD_FIXED + 32 * i + 15] = static_cast<uint8_t>(i + 1);    // frblock
        if (seqno)
            m[size - 1] = 0x99;
        m.resize(size - cut);
        return m;
    };
    struct Case {
        const char *what;
        uint32_t n, g;
        int version;
        bool seqno;
        size_t cut;
        uint32_t room;
        ZrError_t want;
        uint32_t seqno_off;
    } cases[] = {
        {"3 extents, 2 groups, version 5 with the sequence", 3, 2, 5, true, 0, 24, ZR_OK, 128 + 96 + 16 + 320},
        {"the same without it", 3, 2, 5, false, 0, 24, ZR_OK, 0},
        {"no extents, no groups", 0, 0, 3, true, 0, 24, ZR_OK, 128},
        {"a sequence cut short", 1, 1, 4, true, 4, 24, ZR_OK, 0},
        {"more extents than the room", 3, 2, 4, false, 0, 2, ZR_EGENERIC, 0},
        {"more than 24", 25, 0, 4, false, 0, 100, ZR_EGENERIC, 0},
        {"extents beyond what arrived", 3, 0, 4, false, 1, 24, ZR_EGENERIC, 0},
        {"groups beyond what arrived", 1, 4, 4, false, 1, 24, ZR_EGENERIC, 0},
        {"version 5 records missing", 1, 1, 5, false, 1, 24, ZR_EGENERIC, 0},
        {"a huge group count", 1, 0x20000000, 4, false, 0, 24, ZR_EGENERIC, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool huge = c.g > 1000;
        std::vector<uint8_t> m = reply(c.n, huge ? 0 : c.g, c.version, c.seqno, c.cut);
        if (huge)
            m[44] = 0x20;       // the count says far more than was sent
        zrExtent_t ext[24];
        memset(ext, 0xAB, sizeof ext);
        TokenDataReply_t d;
        EXPECT_EQ(ZrDecodeDataTokenReply(m.data(), static_cast<uint32_t>(m.size()), c.version, c.room, 0xC0, &d, ext),
                  c.want);
        if (c.want != ZR_OK) {
            EXPECT_EQ(ext[0].e_lblk, 0xABABABABABABABABull);    // nothing written
            continue;
        }
        EXPECT_EQ(d.seqno_off, c.seqno_off);
        if (c.seqno_off != 0 && c.seqno) {
            EXPECT_EQ(d.size_seqno, 0x99u);
        }
        for (uint32_t i = 0; i < c.n; i++)
            EXPECT_EQ(ext[i].e_lblk, i + 1);
    }
    // Another file's reply.
    std::vector<uint8_t> m = reply(1, 0, 4, false);
    TokenDataReply_t d;
    zrExtent_t e[1];
    EXPECT_EQ(ZrDecodeDataTokenReply(m.data(), static_cast<uint32_t>(m.size()), 4, 24, 0xC1, &d, e), ZR_EGENERIC);
}

// The extent list: up to 24 extents from an offset on, all 24 slots filled
// when the file has more.
TEST_F(Tokens, ExtentListFillsUpTo24)
{
    zrnode_t *z = file("x");
    zrExtent_t ext[24];
    int n = 24;
    for (uint64_t b = 0; b < 30; b++)
        ASSERT_EQ(write_token(z, 2 * b * kBlock, kBlock, ext, &n, ALLOCSPACE_NO_AUTO_STRIPE_ALIGN_V2), ZR_OK);
    ASSERT_EQ(alloc().Extents(z->zr_cookie).size(), 30u);
    memset(ext, 0, sizeof ext);
    n = 0;
    ASSERT_EQ(FsmGetExtentList(z, 0, ext, &n), ZR_OK);
    EXPECT_EQ(n, 24);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(ext[i].e_lblk, 2u * i) << i;
    ASSERT_EQ(FsmGetExtentList(z, 40 * kBlock, ext, &n), ZR_OK);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(ext[0].e_lblk, 40u);
    std::vector<uint8_t> m = last_typed(FSM_MSGTYPE_TOKEN, TOKEN_EXTENT_LIST);
    ASSERT_EQ(m.size(), size_t{TOKEN_DATA_H_SIZE});
    EXPECT_EQ(be(m, 32, 8), 40u * kBlock);

    // Replies that claim more than 24 or more than arrived.
    std::vector<uint8_t> r(TOKEN_DATA_V2_RD_FIXED + 32 * 25, 0);
    TokenDataV2RD_t rd = {0xC0, 0, 25, 0};
    ASSERT_EQ(zrfsmsg_put_body(TokenDataV2RDFields, rd, r.data(), r.size(), TOKEN_DATA_V2_RD_FIXED), 0);
    TokenDataV2RD_t d;
    zrExtent_t big[25];
    EXPECT_EQ(ZrDecodeExtentListReply(r.data(), static_cast<uint32_t>(r.size()), 0xC0, &d, big), ZR_EGENERIC);
    rd.td_file_extents = 2;
    ASSERT_EQ(zrfsmsg_put_body(TokenDataV2RDFields, rd, r.data(), r.size(), TOKEN_DATA_V2_RD_FIXED), 0);
    EXPECT_EQ(ZrDecodeExtentListReply(r.data(), TOKEN_DATA_V2_RD_FIXED + 63, 0xC0, &d, big), ZR_EGENERIC);
    EXPECT_EQ(ZrDecodeExtentListReply(r.data(), TOKEN_DATA_V2_RD_FIXED + 64, 0xC0, &d, big), ZR_OK);
}

// The stripe-group token fills the group, its unit map and its keys; what
// cannot be used is refused with the group left as it was.
TEST_F(Tokens, PartTokenFillsTheGroup)
{
    PartInfo_t &p = parts[1];
    EXPECT_EQ(p.pi_nblks, 10000u);
    EXPECT_EQ(p.pi_breadth, tk::kBreadth);
    EXPECT_EQ(p.pi_depth, 2u);
    EXPECT_EQ(p.pi_clusters, 8u);
    EXPECT_EQ(p.pi_device_flags, 3u);
    EXPECT_EQ(p.pi_alloc_type_mask, 5u);
    EXPECT_STREQ(p.pi_partname, "sg1");
    ASSERT_NE(p.pi_unitmap, nullptr);
    EXPECT_EQ(p.pi_unitmap[1], 1u);

    alloc().SetUnits(1, {7, 9, 11});
    alloc().SetKeys(1, {0x1111, 0x2222});
    alloc().SetGranted(12);
    p.pi_reserve_used = 5;
    Fixtures([](SimAdminFixtures &fx) { fx.kclient.groups[1] = tk::group("sgx", 1, 500, 3); });
    ASSERT_EQ(FsmPartToken(fc, 1, &p), ZR_OK);
    EXPECT_EQ(p.pi_depth, 3u);
    EXPECT_EQ(p.pi_unitmap[2], 11u);
    ASSERT_EQ(p.pi_num_keys, 2u);
    ASSERT_NE(p.pi_native_keys, nullptr);
    EXPECT_EQ(p.pi_native_keys->nativekey, 0x1111u);
    EXPECT_EQ(p.pi_native_keys->next->nativekey, 0x2222u);
    EXPECT_EQ(p.pi_reserve_space, 12u);
    EXPECT_EQ(p.pi_reserve_used, 0u);
    std::vector<uint8_t> m = last_typed(FSM_MSGTYPE_TOKEN, TOKEN_PART);
    ASSERT_EQ(m.size(), size_t{TOKEN_PART_H_SIZE});
    EXPECT_EQ(be(m, 24, 4), 1u);

    struct Case {
        const char *what;
        std::function<void()> setup;
        ZrError_t want;
    } cases[] = {
        {"a native key of 0", [&] { alloc().SetKeys(1, {0x1, 0}); }, ZR_EGENERIC},
        {"no disks in the group", [&] { Fixtures([](SimAdminFixtures &fx) { fx.kclient.groups[1].stripe_depth = 0; }); },
         ZR_EGENERIC},
        {"breadth 0", [&] { Fixtures([](SimAdminFixtures &fx) { fx.kclient.groups[1].stripe_breadth = 0; }); },
         ZR_EGENERIC},
        {"not all disks reachable", [&] { alloc().FailNext(FSM_MSGTYPE_TOKEN, TOKEN_PART, ZR_EPERM); }, ZR_EPERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixtures([](SimAdminFixtures &fx) { fx.kclient.groups[1] = tk::group("sgx", 1, 500, 3); });
        alloc().SetKeys(1, {0x1111, 0x2222});
        c.setup();
        EXPECT_EQ(FsmPartToken(fc, 1, &p), c.want);
        EXPECT_EQ(p.pi_depth, 3u);
        EXPECT_EQ(p.pi_num_keys, 2u);
        EXPECT_EQ(p.pi_unitmap[2], 11u);
    }
    EXPECT_EQ(FsmPartToken(fc, 4, &p), ZR_EINVAL);      // past the mount's table
}

// Reconnect: a known group is checked against the manager's token and its
// state taken; a moved shape or a moved known unit fails with nothing
// changed.
TEST_F(Tokens, VerifyPartTokenStatesAndShape)
{
    PartInfo_t &p = parts[0];
    struct Case {
        const char *what;
        uint32_t old_flags;
        uint16_t old_status;
        uint32_t bpsize;
        uint32_t new_flags;
        ZrError_t want;
        uint32_t flags_after;
        uint16_t status_after;
        const char *log;
    } cases[] = {
        {"unchanged", 1, 3, 1, 1, ZR_OK, 1, 3, nullptr},
        {"missing, still down", 2, 0x11, 1, 2, ZR_OK, 2, 0x1, nullptr},
        {"down to up without a pool", 2, 1, 0, 1, ZR_OK, 1, 3,
         "Stripe group 'sg0' is UP on filesystem qvfs1 (was DOWN)"},
        {"stays down, flags change", 2, 1, 1, 0x100 | 2, ZR_OK, 0x102, 1,
         "Stripe group 'sg0' is DOWN on filesystem qvfs1 (was DOWN)"},
        {"up to down", 1, 3, 1, 0, ZR_OK, 2, 1, "Stripe group 'sg0' is DOWN on filesystem qvfs1 (was UP)"},
        {"partial", 1, 3, 1, 3, ZR_OK, 2, 0x11, nullptr},
        {"exclusive metadata", 1, 3, 1, 0x407, ZR_OK, 2, 0x11, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixtures([&](SimAdminFixtures &fx) { fx.kclient.groups[0].flags = c.new_flags; });
        p.pi_fsmflags = c.old_flags;
        p.pi_status = c.old_status;
        p.pi_bpsize = c.bpsize;
        kt::clear_log();
        EXPECT_EQ(FsmVerifyPartToken(&mi, 0, &p), c.want);
        EXPECT_EQ(p.pi_fsmflags, c.flags_after);
        EXPECT_EQ(p.pi_status, c.status_after);
        EXPECT_EQ(p.pi_bpsize, 1u);
        if (c.log != nullptr) {
            EXPECT_EQ(kt::count_log(c.log), 1);
        } else {
            EXPECT_EQ(kt::count_log("Stripe group 'sg0'"), 0);
        }
    }

    // Units: an unknown one is taken silently, a known one may not move.
    Fixtures([](SimAdminFixtures &fx) { fx.kclient.groups[0].flags = 1; });
    p.pi_fsmflags = 1;
    p.pi_unitmap[1] = 0xfffff;
    alloc().SetUnits(0, {0, 5});
    ASSERT_EQ(FsmVerifyPartToken(&mi, 0, &p), ZR_OK);
    EXPECT_EQ(p.pi_unitmap[1], 5u);
    alloc().SetUnits(0, {3, 5});
    Fixtures([](SimAdminFixtures &fx) { fx.kclient.groups[0].flags = 0x801; });
    EXPECT_EQ(FsmVerifyPartToken(&mi, 0, &p), ZR_EINVAL);
    EXPECT_EQ(p.pi_unitmap[0], 0u);
    EXPECT_EQ(p.pi_fsmflags, 1u);

    // Shape.
    alloc().SetUnits(0, {0, 5});
    struct Shape {
        const char *what;
        uint64_t blocks;
        uint32_t depth;
    } shapes[] = {{"blocks", 9999, 2}, {"depth", 10000, 3}};
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.what);
        Fixtures([&](SimAdminFixtures &fx) { fx.kclient.groups[0] = tk::group("sg0", 1, s.blocks, s.depth); });
        EXPECT_EQ(FsmVerifyPartToken(&mi, 0, &p), ZR_EINVAL);
        EXPECT_EQ(p.pi_depth, 2u);
    }
    Fixtures([](SimAdminFixtures &fx) { fx.kclient.groups[0] = tk::group("sg0", 1); });
    alloc().FailNext(FSM_MSGTYPE_TOKEN, TOKEN_PART, ZR_EAGAIN);
    EXPECT_EQ(FsmVerifyPartToken(&mi, 0, &p), ZR_EINTR);
}

// All groups: known ones verified, unknown ones fetched, empty slots skipped;
// ZR_EAGAIN comes back as ZR_EINTR.
TEST_F(Tokens, VerifyPartTokensWalksTheTable)
{
    mi.mi_npgroups = 3;
    Fixtures([](SimAdminFixtures &fx) { fx.kclient.groups.push_back(tk::group("sg2", 1)); });
    parts[1].pi_status = 0;
    size_t before = sent_typed(FSM_MSGTYPE_TOKEN, TOKEN_PART).size();
    ASSERT_EQ(VerifyPartTokens(&mi), ZR_OK);
    EXPECT_EQ(sent_typed(FSM_MSGTYPE_TOKEN, TOKEN_PART).size(), before + 2);
    alloc().FailNext(FSM_MSGTYPE_TOKEN, TOKEN_PART, ZR_EAGAIN, 2);
    EXPECT_EQ(VerifyPartTokens(&mi), ZR_EINTR);
    mi.mi_npgroups = 2;
}

// Preallocation, modify space, punch hole, perfect fit, the bandwidth zone
// and the stripe-group grant.
TEST_F(Tokens, SpaceRequests)
{
    zrnode_t *z = file("p");
    AllocSpace_t as = {};
    as.a_size = 3 * kBlock;
    as.a_type = 0x0102030405060708ull;
    as.a_affinity = 9;
    as.a_special_flags = 0x21;
    ASSERT_EQ(FsmAllocSpace(fc, z, &as, nullptr), ZR_OK);
    std::vector<uint8_t> m = last(VOP_ALLOCSPACE);
    ASSERT_EQ(m.size(), size_t{VOP_ALLOCSPACE_H_SIZE});
    EXPECT_EQ(header(m).extended_error, 0x21);
    EXPECT_EQ(be(m, 32, 8), 3u * kBlock);
    EXPECT_EQ(0, memcmp(&m[40], &as.a_type, 8));     // as the caller handed it
    EXPECT_EQ(be(m, 48, 8), 9u);
    EXPECT_EQ(alloc().Extents(z->zr_cookie).size(), 1u);

    uint64_t size = 2 * kBlock, allocd = 0, offset = 8 * kBlock, nblks = 0, fsblocks = 0;
    zrExtent_t e = {};
    ASSERT_EQ(FsmAllocSpaceApi(z, &size, &allocd, &offset, 3, 0x4, 0x5, &e, 77, &nblks, &fsblocks, nullptr), ZR_OK);
    EXPECT_EQ(allocd, 2u * kBlock);
    EXPECT_EQ(nblks, 5u * kBlock / 512);
    EXPECT_EQ(e.e_lblk, 8u);
    EXPECT_EQ(fsblocks, alloc().FreeBlocks(0) + alloc().FreeBlocks(1));
    m = last(VOP_ALLOCSPACE_API);
    EXPECT_EQ(be(m, 40, 8), 77u);
    EXPECT_EQ(be(m, 64, 2), 0x5u);
    EXPECT_EQ(be(m, 66, 2), 0x4u);

    ModifySpace_t ms = {0x3, z->zr_cookie, z->zr_cookie, 100, 0};
    EXPECT_EQ(FsmModifySpace(fc, &ms), ZR_OK);
    EXPECT_EQ(header(last(VOP_MODIFYSPACE)).extended_error, 3);
    ms.v_file_cookie_b = 0x999999;
    EXPECT_EQ(FsmModifySpace(fc, &ms), ZR_ENOENT);

    // Punch the first block: the node's blocks (512-byte units) follow.
    PunchHole_t ph = {0, kBlock - 1};
    z->zr_opencnt = 2;
    size_t sent0 = sent(VOP_PUNCHHOLE).size();
    EXPECT_EQ(FsmPunchHole(fc, z, &ph), ZR_EBUSY);
    EXPECT_EQ(sent(VOP_PUNCHHOLE).size(), sent0);
    z->zr_opencnt = 1;
    ASSERT_EQ(FsmPunchHole(fc, z, &ph), ZR_OK);
    EXPECT_EQ(z->zr_attr.blocks, 4u * kBlock / 512);

    EXPECT_EQ(FsmSetPerfectFitStatus(z, 1), ZR_OK);
    int status = 0;
    EXPECT_EQ(FsmGetPerfectFitStatus(z, &status), ZR_OK);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(be(last(VOP_SETPERFECTFIT), 32, 4), 1u);

    ASSERT_EQ(FsmBwmZone(fc, z->zr_cookie, 0x10, -2, 8), ZR_OK);
    ASSERT_TRUE(wait_until([&] { return !last_typed(FSM_MSGTYPE_BWMZONE, 0).empty(); }, kWaitBound, "the zone"));
    m = last_typed(FSM_MSGTYPE_BWMZONE, 0);
    ASSERT_EQ(m.size(), size_t{FSM_CFBWM_H_SIZE});
    EXPECT_EQ(be(m, 32, 4), 0x10u);
    EXPECT_EQ(be(m, 36, 4), 0xFFFFFFFEu);
    EXPECT_EQ(be(m, 40, 4), 8u);

    EXPECT_EQ(FsmReqPartitionIO(fc, 1), ZR_OK);
    EXPECT_EQ(be(last_typed(FSM_MSGTYPE_PARTIO, 0), 24, 4), 1u);
    EXPECT_EQ(FsmReqPartitionIO(fc, 2), ZR_EINVAL);     // not a group of the mount
    EXPECT_EQ(FsmReqPartitionIO(fc, 65), ZR_EINVAL);
}

// Punch hole through the external interface: sent again at once on ZR_EAGAIN
// and after a second on ZR_ESYNCING; then the node's size is fetched again.
TEST_F(Tokens, PunchHoleApiRetries)
{
    zrnode_t *z = file("h", 8 * kBlock);
    zrExtent_t ext[24];
    int n = 24;
    ASSERT_EQ(write_token(z, 0, 8 * kBlock, ext, &n), ZR_OK);
    alloc().FailNext(FSM_MSGTYPE_VOP, VOP_PUNCHHOLE_API, ZR_ESYNCING, 2);
    uint64_t t0 = linuxif_getnanotime();
    uint64_t start = kBlock, end = 3 * kBlock - 1, fileblks = 0, freed = 0, fsblocks = 0;
    size_t sent0 = sent(VOP_PUNCHHOLE_API).size(), attrs0 = sent(VOP_GETATTR).size();
    std::atomic<linuxif_task *> task{nullptr};
    ZrError_t err = ZR_EIO;
    std::thread t([&] {
        task = linuxif_current();
        err = FsmPunchHoleApi(z, &start, &end, &fileblks, &freed, &fsblocks);
    });
    // Each second is given once the requester sleeps in it: no request of
    // its own is out, and its deadline is fixed.
    for (size_t k = 1; k <= 2; k++) {
        ASSERT_TRUE(wait_until(
            [&] {
                linuxif_task *tt = task.load();
                return sent(VOP_PUNCHHOLE_API).size() == sent0 + k && Waiting() == 0 && tt != nullptr &&
                       linuxif_test_in_timed_sleep(tt);
            },
            kWaitBound, "the requester waiting out a second"));
        linuxif_test_clock_advance(1000000);
    }
    t.join();
    ASSERT_EQ(err, ZR_OK);
    EXPECT_EQ(linuxif_getnanotime() - t0, 2000000000u);
    EXPECT_EQ(sent(VOP_PUNCHHOLE_API).size(), sent0 + 3);
    EXPECT_EQ(sent(VOP_GETATTR).size(), attrs0 + 1);
    EXPECT_EQ(freed, 2u * kBlock / 512);
    EXPECT_EQ(fileblks, 6u * kBlock / 512);
    EXPECT_EQ(mi.mi_attr.blocks_free, fsblocks);
    alloc().FailNext(FSM_MSGTYPE_VOP, VOP_PUNCHHOLE_API, ZR_EAGAIN, 1);
    EXPECT_EQ(FsmPunchHoleApi(z, &start, &end, &fileblks, &freed, &fsblocks), ZR_OK);
    alloc().FailNext(FSM_MSGTYPE_VOP, VOP_PUNCHHOLE_API, ZR_EACCES, 1);
    EXPECT_EQ(FsmPunchHoleApi(z, &start, &end, &fileblks, &freed, &fsblocks), ZR_EACCES);
}

} // namespace
