// User and group quotas against the stand-in manager: bytes and blocks, the
// manager's statuses as the library's codes, list walks, the quota state
// and database commands, and what is refused before any request.
#include <climits>
#include "quota_fixture.h"

namespace qvatest {
namespace {

TEST_F(QvaQuota, SetRoundsUpToWholeBlocksAndReportsBytes)
{
    Put(SIM_QUOTA_USER, "alice", Record("alice", 0, 0, 3));
    QVAQuotaStat_t q = Limits(4097, 4096, 60);
    char name[] = "alice";
    ASSERT_EQ(QVAdmin_SetUserQuota(h, name, &q), 0);
    // The manager was sent whole blocks: one byte over a block is two.
    ATQuotaRecRD_t kept = sim.fsm.Fixtures().quota_records[SIM_QUOTA_USER]["alice"];
    EXPECT_EQ(kept.hardlimit, 2u);
    EXPECT_EQ(kept.softlimit, 1u);
    EXPECT_EQ(kept.timelimit, 60u);
    // And the record comes back as the manager has it, in bytes.
    EXPECT_EQ(q.hard_limit, 8192u);
    EXPECT_EQ(q.soft_limit, 4096u);
    EXPECT_EQ(q.amt_used, 3u * 4096);
    EXPECT_STREQ(q.name, "alice");
    EXPECT_EQ(q.type, 1u);

    QVAQuotaStat_t g;
    memset(&g, 0x5A, sizeof g);
    ASSERT_EQ(QVAdmin_GetUserQuota(h, name, &g), 0);
    EXPECT_EQ(g.hard_limit, 8192u);
    EXPECT_EQ(g.amt_used, 3u * 4096);
    EXPECT_EQ(g.time_limit, 60u);
    EXPECT_STREQ(g.name, "alice");
}

TEST_F(QvaQuota, GetMapsTheManagersStatuses)
{
    Put(SIM_QUOTA_GROUP, "staff", Record("staff", 10, 5, 2, 30, 7));
    Put(SIM_QUOTA_GROUP, "gone", Record("gone", 0, 0, 0, 0, 0, 22));
    Put(SIM_QUOTA_GROUP, "odd", Record("odd", 0, 0, 0, 0, 0, 13));
    const struct {
        const char *name;
        int result;
    } cases[] = {
        {"staff", 0},
        {"gone", 2},        // no such group
        {"odd", 13},        // another status as it is
        {"nobody", 2},      // answered without a record
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QVAQuotaStat_t q;
        memset(&q, 0x5A, sizeof q);
        char name[QVA_NAME_LEN];
        snprintf(name, sizeof name, "%s", c.name);
        EXPECT_EQ(QVAdmin_GetGroupQuota(h, name, &q), c.result);
        if (c.result == 0) {
            EXPECT_EQ(q.type, 2u);
            EXPECT_EQ(q.hard_limit, 10u * 4096);
            EXPECT_EQ(q.soft_limit, 5u * 4096);
            EXPECT_EQ(q.time_remaining, 7);
        } else {
            EXPECT_EQ(q.type, 0x5A5A5A5Au);
        }
    }
    SimAdminFixtures off = fx;
    off.quotas_state = 0;
    Use(off);
    QVAQuotaStat_t q;
    char staff[] = "staff";
    EXPECT_EQ(QVAdmin_GetGroupQuota(h, staff, &q), 2);
}

// Refused before any quota request: the caller, the limits, the names and
// figures that would not survive the trip.
TEST_F(QvaQuota, SetRefusals)
{
    std::string n255(255, 'u'), n256(256, 'u');
    const struct {
        const char *name;
        std::string user;
        QVAQuotaStat_t limits;
        uint32_t blocksize;
        int result;
        size_t requests;
    } cases[] = {
        {"longest name", n255, Limits(4096, 4096, 1), 4096, 0, 1},
        {"name over 255", n256, Limits(4096, 4096, 1), 4096, -1, 0},
        {"hard without soft", "bob", Limits(4096, 0, 1), 4096, -1, 0},
        {"hard below soft", "bob", Limits(4096, 8192, 1), 4096, -1, 0},
        {"soft without grace", "bob", Limits(8192, 4096, 0), 4096, -1, 0},
        {"block size 0", "bob", Limits(4096, 4096, 1), 0, -1, 0},
        {"rounds past 64 bits", "bob", Limits(UINT64_MAX, 4096, 1), 4096, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimAdminFixtures f = fx;
        f.fsstat.fsblocksize = c.blocksize;
        Use(f);
        size_t before = QuotaCommands().size();
        QVAQuotaStat_t q = c.limits;
        std::vector<char> name(c.user.begin(), c.user.end());
        name.push_back(0);
        EXPECT_EQ(QVAdmin_SetUserQuota(h, name.data(), &q), c.result);
        EXPECT_EQ(QuotaCommands().size() - before, c.requests);
    }
    Reinit(1000);
    h = FsmConnect();
    ASSERT_GE(h, 0);
    QVAQuotaStat_t q = Limits(4096, 4096, 1);
    char bob[] = "bob";
    size_t before = QuotaCommands().size();
    EXPECT_EQ(QVAdmin_SetGroupQuota(h, bob, &q), 1);
    EXPECT_EQ(QuotaCommands().size(), before);
}

// Figures whose bytes would not fit 64 bits fail the call instead of
// wrapping.
TEST_F(QvaQuota, GetRefusesFiguresBeyond64Bits)
{
    Put(SIM_QUOTA_USER, "huge", Record("huge", UINT64_MAX / 4096 + 1, 1, 0));
    QVAQuotaStat_t q;
    memset(&q, 0x5A, sizeof q);
    char huge[] = "huge";
    EXPECT_EQ(QVAdmin_GetUserQuota(h, huge, &q), -1);
    EXPECT_EQ(q.hard_limit, 0x5A5A5A5A5A5A5A5Aull);
    char blocks0[] = "huge";
    SimAdminFixtures f = fx;
    f.fsstat.fsblocksize = 0;
    Use(f);
    EXPECT_EQ(QVAdmin_GetUserQuota(h, blocks0, &q), -1);
}

TEST_F(QvaQuota, ListWalks)
{
    Put(SIM_QUOTA_USER, "amy", Record("amy", 1, 1, 0));
    Put(SIM_QUOTA_USER, "bea", Record("bea", 2, 2, 1));
    Put(SIM_QUOTA_USER, "cal", Record("cal", 3, 3, 2));
    QVAQuotaStat_t q;
    memset(&q, 0, sizeof q);
    std::vector<std::string> seen;
    int rc;
    while ((rc = QVAdmin_ListUserQuotas(h, &q)) == 0) {
        seen.push_back(q.name);
        EXPECT_EQ(q.type, 1u);
        ASSERT_LE(seen.size(), 3u);
    }
    EXPECT_EQ(rc, 6);
    EXPECT_EQ(seen, (std::vector<std::string>{"amy", "bea", "cal"}));
    EXPECT_EQ(q.hard_limit, 3u * 4096);

    // The caller's flags ride in the top bits of the command.
    memset(&q, 0, sizeof q);
    ASSERT_EQ(QVAdmin_ListGroupQuotasWithFlags(h, 0x5, &q), 6);
    EXPECT_EQ(QuotaCommands().back(), 5u | 0x80000000u | 0x20000000u);

    // An entry without a name, and another status of the manager.
    Put(SIM_QUOTA_GROUP, "a", Record("", 1, 1, 0));
    memset(&q, 0, sizeof q);
    EXPECT_EQ(QVAdmin_ListGroupQuotas(h, &q), 22);
    EXPECT_STREQ(q.name, "????");
    Put(SIM_QUOTA_GROUP, "a", Record("a", 1, 1, 0, 0, 0, 13));
    memset(&q, 0, sizeof q);
    EXPECT_EQ(QVAdmin_ListGroupQuotas(h, &q), 13);
    Put(SIM_QUOTA_GROUP, "a", Record("a", 1, 1, 0, 0, 0, 6));
    EXPECT_EQ(QVAdmin_ListGroupQuotas(h, &q), 6);

    // Quotas disabled: the first call ends the walk.
    SimAdminFixtures off = fx;
    off.quotas_state = 0;
    Use(off);
    memset(&q, 0, sizeof q);
    EXPECT_EQ(QVAdmin_ListUserQuotas(h, &q), 6);

    // A cursor that does not end inside the record's name is not sent.
    memset(q.name, 'c', sizeof q.name);
    size_t before = QuotaCommands().size();
    EXPECT_EQ(QVAdmin_ListUserQuotas(h, &q), -1);
    EXPECT_EQ(QuotaCommands().size(), before);
}

TEST_F(QvaQuota, StateAndDatabaseCommands)
{
    EXPECT_EQ(QVAdmin_GetQuotasState(h), 1);
    EXPECT_EQ(QVAdmin_SetQuotasState(h, 0), -1);
    EXPECT_EQ(QVAdmin_AdminQuotaDatabase(h, 3), 0);
    const struct {
        uint32_t state, error;
        int result;
    } cases[] = {{0, 0, 6}, {1, 6, 7}, {1, 5, -1}, {1, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " error " << c.error);
        SimAdminFixtures f = fx;
        f.quotas_state = c.state;
        f.quota_error = c.error;
        Use(f);
        EXPECT_EQ(QVAdmin_AdminQuotaDatabase(h, 2), c.result);
    }
    SimAdminFixtures off = fx;
    off.quotas_state = 0;
    Use(off);
    EXPECT_EQ(QVAdmin_GetQuotasState(h), 0);
    EXPECT_EQ(QVAdmin_GetQuotasState(h + 1), -1);
    Reinit(1000);
    h = FsmConnect();
    ASSERT_GE(h, 0);
    EXPECT_EQ(QVAdmin_AdminQuotaDatabase(h, 2), 1);
}

}  // namespace
}  // namespace qvatest
