// Client quotas against the stand-in manager's quota records: the limit
// tests on worked examples, the soft-limit warning, the grace time, the
// reserved-space hint, root's exemption, renames and changes of group,
// when records are fetched again, and the quota requests themselves.
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>
#include "tests/client/tokens_fixture.h"

namespace {

using tk::be;
using tk::kBlock;
using tk::R;

std::mutex g_tty_mu;
std::vector<std::string> g_tty;
void tty(const char *text)
{
    std::lock_guard<std::mutex> g(g_tty_mu);
    g_tty.push_back(text);
}
std::vector<std::string> ttys()
{
    std::lock_guard<std::mutex> g(g_tty_mu);
    return g_tty;
}

const uint64_t kUser = SimQuotaId('U', 0), kGroup = SimQuotaId('G', 0);

class Quotas : public tk::Tokens {
protected:
    void SetUp() override
    {
        tk::Tokens::SetUp();
        if (HasFatalFailure())
            return;
        caps(MI_CAP_DIRQUOTA);
        SetQuotas(true);
        {
            std::lock_guard<std::mutex> g(g_tty_mu);
            g_tty.clear();
        }
        linuxif_test_set_tty_hook(tty);
        linuxif_test_set_fsuid(linuxif_current(), 1000);
    }
    void TearDown() override
    {
        linuxif_test_set_tty_hook(nullptr);
        linuxif_test_set_fsuid(linuxif_current(), 0);
        tk::Tokens::TearDown();
    }

    void SetQuotas(bool on)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        (void)ZrSetQuotaState(&mi, on ? 1 : 0);
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    }
    bool QuotasOn()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        bool on = (mi.mi_flags & MI_QUOTAS) != 0;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
        return on;
    }

    void Quota(uint64_t id, uint8_t type, uint64_t soft, uint64_t hard, uint64_t usage, uint32_t timeout = 0)
    {
        SimQuotaRec q;
        q.type = type;
        q.softlimit = soft;
        q.hardlimit = hard;
        q.usage = usage;
        q.timeout = timeout;
        q.timelimit = 7;
        alloc().SetQuota(id, q);
    }

    // The cached record of an id, or null.
    clientQuotaSplayRec_t *Cached(uint64_t id)
    {
        void *info = nullptr;
        if (ZrSplayFind(&mi.mi_quotasplay, nullptr, id, &info, nullptr, nullptr) != 0)
            return nullptr;
        return static_cast<clientQuotaSplayRec_t *>(info);
    }

    size_t Queries() { return sent(VOP_GETQUOTA_V2).size() + sent(VOP_GETQUOTA).size(); }

    // Bytes to charge n blocks.
    static int64_t Blocks(int64_t n) { return n * kBlock; }
};

// Usage 90, soft 100, hard 200: a charge of 20 passes and warns once, with
// limit and usage in bytes; later charges do not warn again until a fetch
// reports the usage back at or below the soft limit. Both limits 0 never
// refuse.
TEST_F(Quotas, SoftLimitWarnsOnceAndHardLimitRefuses)
{
    zrnode_t *z = file("w");
    Quota(kUser, 'U', 100, 200, 90);
    int allow = -1;
    ASSERT_EQ(QuotaCheckNewAlloc(z, Blocks(20), nullptr, &allow), ZR_OK);
    EXPECT_EQ(z->zr_attr.owner_zruuid, kUser);
    std::vector<std::string> t = ttys();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], "WARNING: user soft quota exceeded.\r\nLimit: 409600 bytes, Usage: 450560 bytes, TimeLeft: 7 "
                    "minute(s)\r\n");
    ASSERT_EQ(QuotaCheckNewAlloc(z, Blocks(20), nullptr, &allow), ZR_OK);
    EXPECT_EQ(ttys().size(), 1u);
    // The hard room is what the manager counts (110); the local charges
    // only make the record be fetched sooner.
    EXPECT_EQ(Cached(kUser)->qs_nwritten, 40u);
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(111), nullptr, &allow), ZR_EDQUOT);
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(110), nullptr, &allow), ZR_OK);

    // A fetch with the usage back under the soft limit arms the warning
    // again.
    Quota(kUser, 'U', 100, 200, 50);
    ASSERT_EQ(ZrRefreshZRPQuotas(z), ZR_OK);
    EXPECT_EQ(Cached(kUser)->qs_quotainfo.qi_warned, 0);
    EXPECT_EQ(Cached(kUser)->qs_nwritten, 0u);
    ASSERT_EQ(QuotaCheckNewAlloc(z, Blocks(60), nullptr, &allow), ZR_OK);
    EXPECT_EQ(ttys().size(), 2u);

    // No limits: nothing is refused, nothing warns.
    Quota(kUser, 'U', 0, 0, 1u << 30);
    ASSERT_EQ(ZrRefreshZRPQuotas(z), ZR_OK);
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(1) << 20, nullptr, &allow), ZR_OK);
    EXPECT_EQ(ttys().size(), 2u);
}

// Each kind of record: its warning text and what it counts.
TEST_F(Quotas, WarningTextsByKind)
{
    struct Case {
        uint8_t type;
        const char *text;
    } cases[] = {
        {'G', "WARNING: group soft quota exceeded.\r\nLimit: 40960 bytes, Usage: 45056 bytes, TimeLeft: 7 minute(s)\r\n"},
        {'D', "WARNING: dir soft quota exceeded.\r\nLimit: 40960 bytes, Usage: 45056 bytes, TimeLeft: 7 minute(s)\r\n"},
        {'X', "WARNING: unknown soft quota exceeded.\r\nLimit: 40960 bytes, Usage: 45056 bytes, TimeLeft: 7 "
              "minute(s)\r\n"},
        {'F', "WARNING: dirfiles soft quota exceeded.\r\nLimit: 10 files, Usage: 11 files, TimeLeft: 7 minute(s)\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(UpdateClientQuotaSplay(c.type, &mi, 0x77, 10, 20, 10, 0, 7), ZR_OK);
        zrnode_t *z = file(std::string("k") + static_cast<char>(c.type));
        z->zr_attr.owner_zruuid = 0x77;
        z->zr_attr.project_zruuid = 0x78;
        ASSERT_EQ(UpdateClientQuotaSplay('G', &mi, 0x78, 0, 0, 0, 0, 0), ZR_OK);
        size_t before = ttys().size();
        if (c.type == 'F') {
            z->zr_attr.owner_zruuid = 0x79;
            ASSERT_EQ(UpdateClientQuotaSplay('U', &mi, 0x79, 0, 0, 0, 0, 0), ZR_OK);
            z->zr_dq_zruuid[0] = 0x77;
            ASSERT_EQ(QuotaCheckNewFile(z, nullptr), ZR_OK);
        } else {
            ASSERT_EQ(QuotaCheckNewAlloc(z, Blocks(1), nullptr, nullptr), ZR_OK);
        }
        ASSERT_EQ(ttys().size(), before + 1);
        EXPECT_EQ(ttys().back(), c.text);
        ASSERT_EQ(DeleteClientQuotaSplayNode(&mi, 0x77), ZR_OK);
    }
    EXPECT_EQ(DeleteClientQuotaSplayNode(&mi, 0x77), ZR_ENOENT);
}

// With the grace time over, a charge above the soft room fails although the
// hard room would take it; the warning then says no time is left.
TEST_F(Quotas, GraceTimeOver)
{
    zrnode_t *z = file("g");
    int64_t now = ZrGetCurSecs(nullptr);
    Quota(kUser, 'U', 100, 200, 90, static_cast<uint32_t>(now - 10));
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(11), nullptr, nullptr), ZR_EDQUOT);
    ASSERT_EQ(ttys().size(), 1u);
    EXPECT_NE(ttys()[0].find("TimeLeft: 0 minute(s)"), std::string::npos);
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(10), nullptr, nullptr), ZR_OK);
    // Still running: the hard room counts, minutes left are shown.
    Quota(kUser, 'U', 100, 200, 90, static_cast<uint32_t>(now + 600));
    ASSERT_EQ(ZrRefreshZRPQuotas(z), ZR_OK);
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(50), nullptr, nullptr), ZR_OK);
    EXPECT_NE(ttys().back().find("TimeLeft: 10 minute(s)"), std::string::npos);
}

// Room x block size of 0x1fffffff bytes or less tells the allocator not to
// use reserved space; above that the hint stays.
TEST_F(Quotas, ReservedSpaceHint)
{
    zrnode_t *z = file("r");
    const int64_t edge = 0x1fffffff / kBlock;     // blocks of room at the edge
    struct Case {
        int64_t room;
        int want;
    } cases[] = {{edge, 0}, {edge + 1, 1}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room);
        Quota(kUser, 'U', 1000000, 1000000, 1000000 - c.room);
        ASSERT_EQ(ZrRefreshZRPQuotas(z), ZR_OK);
        int allow = -1;
        EXPECT_EQ(QuotaCheckNewAlloc(z, 0, nullptr, &allow), ZR_OK);
        EXPECT_EQ(allow, c.want);
    }
}

// Root with the exemption is never charged and never asks; root without it
// is charged like anyone.
TEST_F(Quotas, RootExemption)
{
    zrnode_t *z = file("root");
    Quota(kUser, 'U', 1, 2, 2);
    linuxif_test_set_fsuid(linuxif_current(), 0);
    mi.mi_stat_flags |= MI_STAT_QUOTA_ROOT_EXEMPT;
    int allow = -1;
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(5), nullptr, &allow), ZR_OK);
    EXPECT_EQ(allow, 1);
    EXPECT_EQ(QuotaCheckNewFile(z, nullptr), ZR_OK);
    EXPECT_EQ(Queries(), 0u);
    mi.mi_stat_flags &= ~MI_STAT_QUOTA_ROOT_EXEMPT;
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(5), nullptr, &allow), ZR_EDQUOT);
    EXPECT_EQ(allow, 0);
}

// A record is fetched again when it is 3 s old, or 1 s old and near its
// hard limit, or over 1 ms old and about to pass it; a fresh record with
// room costs no request.
TEST_F(Quotas, StaleRecordsAreFetchedAgain)
{
    zrnode_t *z = file("st");
    // Far from the limit (512 MiB is 131072 blocks).
    Quota(kUser, 'U', 1000000, 1000000, 0);
    ASSERT_EQ(QuotaCheckNewAlloc(z, Blocks(1), nullptr, nullptr), ZR_OK);
    size_t q0 = Queries();
    struct Step {
        uint64_t advance_us;
        int64_t blocks;
        bool asks;
    } far[] = {{0, 1, false}, {2999000, 1, false}, {1000, 1, true}};
    for (const Step &s : far) {
        linuxif_test_clock_advance(s.advance_us);
        ASSERT_EQ(QuotaCheckNewAlloc(z, Blocks(s.blocks), nullptr, nullptr), ZR_OK);
        EXPECT_EQ(Queries(), q0 + (s.asks ? 1 : 0)) << s.advance_us;
        q0 = Queries();
    }
    // Near the limit: one second is enough.
    Quota(kUser, 'U', 1000, 1000, 0);
    ASSERT_EQ(ZrRefreshZRPQuotas(z), ZR_OK);
    q0 = Queries();
    Step near[] = {{999000, 1, false}, {1000, 1, true}};
    for (const Step &s : near) {
        linuxif_test_clock_advance(s.advance_us);
        ASSERT_EQ(QuotaCheckNewAlloc(z, Blocks(s.blocks), nullptr, nullptr), ZR_OK);
        EXPECT_EQ(Queries(), q0 + (s.asks ? 1 : 0)) << s.advance_us;
        q0 = Queries();
    }
    // About to pass it: after 2 ms it is asked again, and then refused.
    linuxif_test_clock_advance(2000);
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(1001), nullptr, nullptr), ZR_EDQUOT);
    EXPECT_EQ(Queries(), q0 + 1);
}

// Missing records, quotas off, and manager failures let the operation go
// on; a failed query turns quotas off for the mount and empties the cache.
TEST_F(Quotas, FailuresLetTheOperationGoOn)
{
    zrnode_t *z = file("m");
    // A record of the manager with a soft limit but no hard one is not
    // kept; the check gives up on it and lets the operation go on.
    Quota(kUser, 'U', 5, 0, 0);
    size_t q0 = Queries();
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(1), nullptr, nullptr), ZR_OK);
    EXPECT_EQ(Queries() - q0, 1u);
    EXPECT_EQ(Cached(kUser), nullptr);

    // The node names a user record the manager never reports: fetched
    // three times in one check, then the operation goes on.
    Quota(kUser, 'D', 0, 0, 0);       // reported as a directory record instead
    zrnode_t *y = file("y");
    y->zr_attr.owner_zruuid = 0x1234;
    y->zr_attr.project_zruuid = kGroup;
    q0 = Queries();
    EXPECT_EQ(QuotaCheckNewAlloc(y, Blocks(1), nullptr, nullptr), ZR_OK);
    EXPECT_EQ(Queries() - q0, 3u);
    EXPECT_EQ(ZrMaybeRefreshZRPQuotas(y), ZR_ENOENT);
    EXPECT_EQ(Queries() - q0, 6u);
    Quota(kUser, 'U', 0, 0, 0);

    // Quotas off: checks pass and ask nothing.
    SetQuotas(false);
    q0 = Queries();
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(1) << 30, nullptr, nullptr), ZR_OK);
    EXPECT_EQ(ZrMaybeRefreshZRPQuotas(z), ZR_EINVAL);
    EXPECT_EQ(Queries(), q0);
    VopGetquotaD_t v1;
    EXPECT_EQ(FsmGetquota(fc, GETQUOTA_BYUID, 0, nullptr, &v1, nullptr, 0), ZR_ENOTSUPP);

    // A failed query turns them off and empties the cache.
    SetQuotas(true);
    Quota(kUser, 'U', 10, 20, 0);
    ASSERT_EQ(ZrRefreshZRPQuotas(z), ZR_OK);
    ASSERT_NE(Cached(kUser), nullptr);
    alloc().FailNext(FSM_MSGTYPE_VOP, VOP_GETQUOTA_V2, ZR_EIO);
    linuxif_test_clock_advance(3000000);      // old enough to be fetched again
    EXPECT_EQ(QuotaCheckNewAlloc(z, Blocks(1000), nullptr, nullptr), ZR_OK);
    EXPECT_FALSE(QuotasOn());
    EXPECT_EQ(Cached(kUser), nullptr);
}

// A rename charges the moving regular file's blocks and one file to the
// target directory's quotas that the source does not share, then makes
// the file's records be fetched again.
TEST_F(Quotas, RenameChargesTheTargetsOwnQuotas)
{
    uint64_t src = ns().Mkdir(R, "src"), dst = ns().Mkdir(R, "dst");
    zrnode_t *sdir = node(src, VOP_FILETYPE_DIR), *tdir = node(dst, VOP_FILETYPE_DIR);
    const uint64_t shared = 0xD0, own = 0xD1, files = 0xF1;
    ASSERT_EQ(UpdateClientQuotaSplay('U', &mi, kUser, 0, 0, 0, 0, 0), ZR_OK);
    ASSERT_EQ(UpdateClientQuotaSplay('G', &mi, kGroup, 0, 0, 0, 0, 0), ZR_OK);
    ASSERT_EQ(UpdateClientQuotaSplay('D', &mi, shared, 1, 1, 1, 0, 0), ZR_OK);   // full, but shared
    ASSERT_EQ(UpdateClientQuotaSplay('D', &mi, own, 100, 100, 95, 0, 0), ZR_OK);
    ASSERT_EQ(UpdateClientQuotaSplay('F', &mi, files, 10, 10, 9, 0, 0), ZR_OK);
    for (zrnode_t *d : {sdir, tdir}) {
        d->zr_attr.owner_zruuid = kUser;
        d->zr_attr.project_zruuid = kGroup;
    }
    sdir->zr_dq_zruuid[0] = shared;
    tdir->zr_dq_zruuid[0] = shared;
    tdir->zr_dq_zruuid[1] = own;
    tdir->zr_dq_zruuid[2] = files;

    struct Case {
        const char *what;
        uint8_t type;
        uint64_t blocks512;
        ZrError_t want;
    } cases[] = {
        {"a directory", VOP_FILETYPE_DIR, 1000 * 8, ZR_OK},
        {"a symbolic link", VOP_FILETYPE_LNK, 1000 * 8, ZR_OK},
        {"a file that fits", VOP_FILETYPE_REG, 5 * 8, ZR_OK},
        {"a file too big", VOP_FILETYPE_REG, 6 * 8, ZR_EDQUOT},
    };
    size_t q0 = Queries();
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zrnode_t *m = node(0x9000 + k++, c.type);
        m->zr_attr.blocks = c.blocks512;
        m->zr_attr.owner_zruuid = kUser;
        EXPECT_EQ(QuotaCheckRename(sdir, tdir, m, nullptr), c.want);
        EXPECT_EQ(m->zr_attr.owner_zruuid, c.type == VOP_FILETYPE_REG && c.want == ZR_OK ? 0u : kUser);
        // Undo the charge so each case starts alike.
        Cached(own)->qs_nwritten = 0;
        Cached(files)->qs_nwritten = 0;
    }
    EXPECT_EQ(Queries(), q0);
    // The file count is charged too: a full count refuses.
    ASSERT_EQ(UpdateClientQuotaSplay('F', &mi, files, 10, 10, 10, 0, 0), ZR_OK);
    zrnode_t *m = node(0x9100, VOP_FILETYPE_REG);
    EXPECT_EQ(QuotaCheckRename(sdir, tdir, m, nullptr), ZR_EDQUOT);
}

// A change of group asks for the new group's record; an empty file asks
// nothing. A new security descriptor is checked against its owner and
// group.
TEST_F(Quotas, ChangeOfGroupAndDescriptor)
{
    zrnode_t *z = file("cg");
    size_t q0 = Queries();
    EXPECT_EQ(QuotaCheckChgrp(z, nullptr, 55), ZR_OK);
    EXPECT_EQ(Queries(), q0);
    z->zr_attr.blocks = 10 * 8;
    Quota(SimQuotaId('G', 55), 'G', 100, 100, 95);
    EXPECT_EQ(QuotaCheckChgrp(z, nullptr, 55), ZR_EDQUOT);
    std::vector<uint8_t> m = last(VOP_GETQUOTA);      // no directory records wanted
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(be(m, 24, 4), uint64_t{GETQUOTA_BYGID});
    EXPECT_EQ(be(m, 32, 8), 55u);
    Quota(SimQuotaId('G', 55), 'G', 100, 100, 90);
    EXPECT_EQ(QuotaCheckChgrp(z, nullptr, 55), ZR_OK);

    Quota(SimQuotaId('U', 7), 'U', 100, 100, 95);
    Quota(SimQuotaId('G', 8), 'G', 0, 0, 0);
    EXPECT_EQ(QuotaCheckSetSecurity(z, uint64_t{8} << 32 | 7), ZR_EDQUOT);
    Quota(SimQuotaId('U', 7), 'U', 100, 100, 0);
    EXPECT_EQ(QuotaCheckSetSecurity(z, uint64_t{8} << 32 | 7), ZR_OK);
}

// Records of the manager whose limits are not both set or both 0, or with
// id 0, are not kept; the tree empties record by record.
TEST_F(Quotas, StoringRecords)
{
    EXPECT_EQ(UpdateClientQuotaSplay('U', &mi, 0, 1, 2, 0, 0, 0), ZR_EINVAL);
    EXPECT_EQ(UpdateClientQuotaSplay('U', &mi, 5, 1, 0, 0, 0, 0), ZR_EINVAL);
    EXPECT_EQ(UpdateClientQuotaSplay('U', &mi, 5, 0, 1, 0, 0, 0), ZR_EINVAL);
    EXPECT_EQ(Cached(5), nullptr);
    for (uint64_t id = 1; id <= 5; id++)
        ASSERT_EQ(UpdateClientQuotaSplay('U', &mi, id, 1, 2, 0, 0, 0), ZR_OK);
    VopGetquotaD_t v1 = {};
    v1.userq_zruuid = 0x21;
    v1.projq_zruuid = 0x22;
    ASSERT_EQ(AddQuotasToSplay(&mi, &v1, 'U'), ZR_OK);
    EXPECT_NE(Cached(0x21), nullptr);
    EXPECT_EQ(Cached(0x22), nullptr);
    ASSERT_EQ(AddQuotasToSplay(&mi, &v1, 'G'), ZR_OK);
    EXPECT_EQ(Cached(0x22)->qs_type, uint32_t{'G'});
    VopGetquotaV2D_t v2 = {};
    v2.dq_type = 'Q';
    ASSERT_EQ(AddQuotasV2ToSplay(&mi, &v2), ZR_OK);     // id 0: nothing
    v2.dq_zruuid = 0x23;
    ASSERT_EQ(AddQuotasV2ToSplay(&mi, &v2), ZR_OK);
    EXPECT_EQ(Cached(0x23)->qs_type, uint32_t{'Q'});
    EXPECT_EQ(mi.mi_quotasplay.r_count, 8u);
    ASSERT_EQ(FreeClientQuotaSplayNodes(&mi), ZR_OK);
    EXPECT_EQ(mi.mi_quotasplay.r_count, 0u);
    SetQuotas(false);
    ASSERT_EQ(UpdateClientQuotaSplay('U', &mi, 9, 1, 2, 0, 0, 0), ZR_OK);   // not kept while off
    EXPECT_EQ(Cached(9), nullptr);
}

// The data token's reply carries the file's records; they are stored while
// quotas are on.
TEST_F(Quotas, DataTokenRepliesFeedTheCache)
{
    caps(MI_CAP_DIRQUOTA | MI_CAP_TOKEN_V4 | MI_CAP_TOKEN_V5);
    Quota(kUser, 'U', 100, 200, 3);
    Quota(kGroup, 'G', 300, 400, 4);
    Quota(SimQuotaId('D', R), 'D', 500, 600, 5);
    zrnode_t *z = file("dt");
    zrExtent_t ext[24];
    int n = 24;
    ASSERT_EQ(write_token(z, 0, kBlock, ext, &n), ZR_OK);
    ASSERT_NE(Cached(kUser), nullptr);
    EXPECT_EQ(Cached(kUser)->qs_quotainfo.qi_hardlimit, 200u);
    EXPECT_EQ(Cached(kGroup)->qs_quotainfo.qi_softlimit, 300u);
    ASSERT_NE(Cached(SimQuotaId('D', R)), nullptr);
    EXPECT_EQ(Cached(SimQuotaId('D', R))->qs_type, uint32_t{'D'});
    // The allocation was charged at the manager (one stripe breadth).
    SimQuotaRec q;
    ASSERT_TRUE(alloc().Quota(kUser, &q));
    EXPECT_EQ(q.usage, 3u + tk::kBreadth);
}

// The quota requests: the lookup kinds and what each sends, the version
// the capabilities choose, names too long, set and directory quota.
TEST_F(Quotas, QuotaRequests)
{
    Quota(SimQuotaId('U', 1000), 'U', 1, 2, 3);
    Quota(SimQuotaId('G', 1000), 'G', 4, 5, 6);
    struct Case {
        uint32_t how;
        uint64_t key;
        const char *name;
        ZrError_t want;
        uint64_t user, group;
    } cases[] = {
        {GETQUOTA_BYUID, 1000, nullptr, ZR_OK, SimQuotaId('U', 1000), 0},
        {GETQUOTA_BYGID, 1000, nullptr, ZR_OK, 0, SimQuotaId('G', 1000)},
        {GETQUOTA_BYUNAME, 0, "1000", ZR_OK, SimQuotaId('U', 1000), 0},
        {GETQUOTA_BYGNAME, 0, "1000", ZR_OK, 0, SimQuotaId('G', 1000)},
        {GETQUOTA_BYSDKEY, uint64_t{1000} << 32 | 1000, nullptr, ZR_OK, SimQuotaId('U', 1000), SimQuotaId('G', 1000)},
        {GETQUOTA_INVAL, 0, nullptr, ZR_EINVAL, 0, 0},
        {GETQUOTA_PASTLAST, 0, nullptr, ZR_EINVAL, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        size_t n0 = sent(VOP_GETQUOTA_V2).size();
        VopGetquotaD_t v1 = {};
        VopGetquotaV2D_t v2[4];
        EXPECT_EQ(FsmGetquota(fc, c.how, c.key, c.name, &v1, v2, 0), c.want);
        EXPECT_EQ(sent(VOP_GETQUOTA_V2).size(), n0 + (c.want == ZR_OK ? 1 : 0));
        if (c.want != ZR_OK)
            continue;
        EXPECT_EQ(v1.userq_zruuid, c.user);
        EXPECT_EQ(v1.projq_zruuid, c.group);
        std::vector<uint8_t> m = last(VOP_GETQUOTA_V2);
        ASSERT_EQ(m.size(), size_t{VOP_GETQUOTA_H_SIZE});
        EXPECT_EQ(be(m, 24, 4), c.how);
        EXPECT_EQ(be(m, 32, 8), c.name != nullptr ? 0 : c.key);
        EXPECT_EQ(text(m, 40), c.name != nullptr ? c.name : "");
    }
    // Without the capability: version 1, and the four records are cleared.
    caps(0);
    VopGetquotaD_t v1;
    VopGetquotaV2D_t v2[4];
    memset(v2, 0xEE, sizeof v2);
    ASSERT_EQ(FsmGetquota(fc, GETQUOTA_BYUID, 1000, nullptr, &v1, v2, 0), ZR_OK);
    EXPECT_EQ(v2[3].dq_zruuid, 0u);
    EXPECT_EQ(last(VOP_GETQUOTA).size(), size_t{VOP_GETQUOTA_H_SIZE});
    std::string longname(256, 'n');
    EXPECT_EQ(FsmGetquota(fc, GETQUOTA_BYUNAME, 0, longname.c_str(), &v1, nullptr, 0), ZR_ENAMETOOLONG);
    EXPECT_EQ(FsmSetquota(fc, longname.c_str(), 'U', 2, 1, 0, 0), ZR_ENAMETOOLONG);

    ASSERT_EQ(FsmSetquota(fc, "42", 'G', 20, 10, 30, FSM_NOPEND), ZR_OK);
    SimQuotaRec q;
    ASSERT_TRUE(alloc().Quota(SimQuotaId('G', 42), &q));
    EXPECT_EQ(q.hardlimit, 20u);
    EXPECT_EQ(q.softlimit, 10u);
    EXPECT_EQ(q.timelimit, 30u);
    EXPECT_EQ(be(last(VOP_SETQUOTA), 280, 4), uint64_t{'G'});

    uint32_t vop = 99;
    EXPECT_EQ(FsmDirQuota(fc, R, 3, &vop), ZR_ENOTSUPP);     // needs the capability
    EXPECT_EQ(vop, 0u);
    caps(MI_CAP_DIRQUOTA);
    ASSERT_EQ(FsmDirQuota(fc, R, 3, &vop), ZR_OK);
    EXPECT_EQ(vop, 0u);
    EXPECT_EQ(be(last(VOP_DIRQUOTA), 32, 4), 3u);
    uint64_t f = ns().Mkfile(R, "nd");
    ASSERT_EQ(FsmDirQuota(fc, f, 3, &vop), ZR_OK);
    EXPECT_EQ(vop, uint32_t{ZR_ENOTDIR});
}

} // namespace
