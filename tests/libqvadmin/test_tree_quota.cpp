// The tree's quota folders, played as the tool plays them: the row texts of
// every limit condition, and user, group and directory quotas against the
// stand-in manager of qvfs1 (active on localhost) with its in-process mount.
#include "dirquota_fixture.h"
#include "tree_fixture.h"

namespace qvatest {
namespace {

// Checks the quota folders at two levels. The first test inserts hand-built quota objects into a
// bare tree and compares the row text for each limit condition. The fixture tests start at a
// computer object, open folder after folder down to a quota folder, then run new, save and delete
// there. Their results are checked in the rows, in the simulated manager's quota records and, for
// directories, in the recorded kernel calls. Objects hold limits in bytes while the records count
// 4096-byte blocks, so expected values differ by that factor.
QVAObj_t *QuotaObj(const char *name, uint32_t type, uint64_t hard, uint64_t soft, uint64_t used, uint32_t grace,
                   int32_t remaining, const char *path = "")
{
    bool dir = type >= QVA_QUOTA_DIR_SPACE;
    QVAObj_t *o = QVAObj_Alloc(dir ? _QVATree_Op_QUOTA_DIR : _QVATree_Op_QUOTA_USER_GRP);
    snprintf(o->QVA_Name, sizeof o->QVA_Name, "%s", name);
    o->QVA_Type = dir ? QVAOBJ_TYPE_QUOTA_DIR : type == 1 ? QVAOBJ_TYPE_QUOTA_USER : QVAOBJ_TYPE_QUOTA_GROUP;
    QVAQuotaStat_t &q = o->QVA_Union.QVAObjQuota.QVAQuotaStat;
    q.type = type;
    q.hard_limit = hard;
    q.soft_limit = soft;
    q.amt_used = used;
    q.time_limit = grace;
    q.time_remaining = remaining;
    snprintf(o->QVA_Union.QVAObjQuota.QVAPath, sizeof o->QVA_Union.QVAObjQuota.QVAPath, "%s", path);
    return o;
}

TEST(TreeQuotaRows, EveryLimitCondition)
{
    TreeTool t;
    QVAObj_t *ug = _QVATree_NewObj(_QVATree_Op_QUOTA_USER_GRP_ALL, "Users & Groups", QVAOBJ_TYPE_QUOTA_USER_GRP_ALL, 1,
                                   0);
    QVAObj_t *dirs = _QVATree_NewObj(_QVATree_Op_QUOTA_DIR_ALL, "Directories", QVAOBJ_TYPE_QUOTA_DIR_ALL, 1, 0);
    ASSERT_EQ(QVATree_Insert(t.tree, t.Root(), ug), 0);
    ASSERT_EQ(QVATree_Insert(t.tree, t.Root(), dirs), 0);
    // Grace is given in minutes and remaining time in seconds: 1500 minutes show as 1d- 1h- 0m,
    // 3660 seconds as 0d- 1h- 1m, and -120 as two minutes behind a minus sign. Reaching the hard
    // limit already counts as exceeding it, so hard 0 with soft 100 is exceeded at zero usage,
    // whereas usage equal to the soft limit gives no warning.
    const struct {
        const char *what;
        QVAObj_t *folder;
        QVAObj_t *quota;
        const char *row;
    } cases[] = {
        {"hard 0, soft 100: hard limit exceeded", ug, QuotaObj("a", 1, 0, 100, 0, 0, 0),
         "a | User | 0 | 100 | 0 |    0d- 0h- 0m | Exceeded! | !! HARD LIMIT EXCEEDED !!"},
        {"used reaches the hard limit", ug, QuotaObj("b", 2, 1024, 512, 1024, 60, 0),
         "b | Group | 1K | 512 | 1K |    0d- 1h- 0m | Exceeded! | !! HARD LIMIT EXCEEDED !!"},
        {"over the soft limit, time left", ug, QuotaObj("c", 1, 4096, 1024, 2048, 1500, 3660),
         "c | User | 4K | 1K | 2K |    1d- 1h- 0m |    0d- 1h- 1m | Warning: Soft limit exceeded"},
        {"over the soft limit, time gone", ug, QuotaObj("d", 1, 4096, 1024, 2048, 10, -120),
         "d | User | 4K | 1K | 2K |    0d- 0h-10m | -  0d- 0h- 2m | !! Soft limit expired !!"},
        {"under the soft limit", ug, QuotaObj("e", 1, 4096, 1024, 1024, 10, 0),
         "e | User | 4K | 1K | 1K |    0d- 0h-10m |  | "},
        {"no limits, user", ug, QuotaObj("f", 1, 0, 0, 5, 0, 0), "f | User | Unlimited | Unlimited | 5 | Unlimited |  | "},
        {"no limits, directory", dirs, QuotaObj("D:9", 4, 0, 0, 5, 0, 0, "/p"),
         "D:9 | Files | Unlimited | Unlimited | 5 | Unlimited | Unlimited | /p | "},
        {"directory data over its hard limit", dirs, QuotaObj("D:8", 3, 2048, 1024, 4096, 0, 0, "/q"),
         "D:8 | Data | 2K | 1K | 4K |    0d- 0h- 0m | Exceeded! | /q | !! HARD LIMIT EXCEEDED !!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(QVATree_Insert(t.tree, c.folder, c.quota), 0);
        auto rows = t.Rows(c.folder);
        // Row 0 holds the column titles, so one quota makes two rows. This holds for each case
        // only because the previous quota was freed from the shared folder.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1], c.row);
        // The table entry is const, so its pointer is copied into a local whose address can be
        // handed over.
        QVAObj_t *q = c.quota;
        QVATree_FreeBranch(t.tree, &q);
    }
    QVATblRow_t row;
    // Zeroing the row also sets its row number to 0, which asks for the column titles instead of a
    // quota.
    memset(&row, 0, sizeof row);
    ASSERT_EQ(QVATree_Insert(t.tree, dirs, QuotaObj("D:7", 3, 1, 1, 0, 0, 0)), 0);
    ASSERT_EQ(t.Op(QVA_OP_LV_ROW_GETBYNBR, dirs, &row, sizeof row), 0);
    EXPECT_EQ(row.QVAColCnt, 9);
    // Columns 2 to 6, the limits, usage and two times, carry alignment 1; name, type, path and
    // message carry 0. Directory rows have nine columns, one more than user and group rows,
    // because Path sits before Message.
    const uint8_t align[] = {0, 0, 1, 1, 1, 1, 1, 0, 0};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(row.QVACol[i].Align, align[i]) << row.QVACol[i].Text;
    EXPECT_STREQ(row.QVACol[7].Text, "Path");
}

class TreeQuota : public QvaDirQuota {
protected:
    // Held by pointer so that the tree can be created after the simulation is set up and freed
    // before it is torn down.
    std::unique_ptr<TreeTool> t;
    QVAObj_t *computer = nullptr;

    void SetUp() override
    {
        QvaDirQuota::SetUp();
        sim.pm.Edit([](SimPortMapper::State &st) {
            for (auto &s : st.services)
                if (s.name == "qvfs1")
                    s.pri |= 0x8000;
        });
        // The directory rows below expect this path next to the quota's name.
        fullpath_answer = "/projects";
        t = std::make_unique<TreeTool>();
        computer = t->AddComputer("localhost");
        ASSERT_NE(computer, nullptr);
    }
    void TearDown() override
    {
        // The tree goes first, while the simulation it talks to still exists. From here on
        // computer points to freed memory.
        t.reset();
        QvaDirQuota::TearDown();
    }
    // Walks from the computer to the named quota folder and returns it opened, or null after
    // recording a failure when a level is missing. Callers must check for null. The checks inside
    // are non-fatal because a fatal gtest assertion cannot be used in a function that returns a
    // value.
    QVAObj_t *Open(const char *folder)
    {
        QVAObj_t *o = computer;
        for (const char *n : {"File Systems", "qvfs1", "Quotas", folder}) {
            // Each level is opened before its child is looked up by name. The loop therefore opens
            // the parents only, and the folder found last is opened after it.
            EXPECT_EQ(t->Open(o), 0) << t->msg;
            o = TreeTool::Child(o, n);
            if (!o) {
                ADD_FAILURE() << "no " << n;
                return nullptr;
            }
        }
        EXPECT_EQ(t->Open(o), 0) << folder << ": " << t->msg;
        return o;
    }
    // Finds a quota by name and type together, since a name alone is ambiguous: amy exists as user
    // and group, and D:4096 can have a data and a file-count quota. Returns null when there is no
    // match.
    QVAObj_t *Quota(QVAObj_t *folder, const char *name, uint32_t type)
    {
        for (QVAObj_t *o = folder->QVA_Child; o; o = o->QVA_SibRight)
            if (strcmp(o->QVA_Name, name) == 0 && o->QVA_Union.QVAObjQuota.QVAQuotaStat.type == type)
                return o;
        return nullptr;
    }
};

TEST_F(TreeQuota, DisabledQuotasShowOneMessage)
{
    // A copy of the current fixtures, so that nothing but the quota state differs from the other
    // tests.
    SimAdminFixtures off = fx;
    off.quotas_state = 0;
    Use(off);
    QVAObj_t *quotas = nullptr;
    for (const char *f : {"Users & Groups", "Directories"}) {
        QVAObj_t *o = Open(f);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(t->Rows(o), (std::vector<std::string>{"Message", "Quotas are not enabled."})) << f;
        // Both folders have the same parent, which is kept to check that its own rows still list
        // them when quotas are off.
        quotas = o->QVA_Parent;
    }
    EXPECT_EQ(t->Rows(quotas), (std::vector<std::string>{"Name | Description", "Directories | Directory Quotas",
                                                         "Users & Groups | User & Group Quotas"}));
}

TEST_F(TreeQuota, UserAndGroupQuotasNewSaveDelete)
{
    // Limits and usage are in blocks here: 4, 2 and 3 blocks of 4096 bytes appear as 16K, 8K and
    // 12K. The 120 seconds left appear as two minutes.
    Put(SIM_QUOTA_USER, "amy", Record("amy", 4, 2, 3, 60, 120));
    Put(SIM_QUOTA_GROUP, "amy", Record("amy", 8, 4, 1, 60));
    Put(SIM_QUOTA_USER, "zed", Record("zed", 0, 0, 0, 0, 0));
    QVAObj_t *ug = Open("Users & Groups");
    ASSERT_NE(ug, nullptr);
    // The record zed has neither limits nor usage, and no row is expected for it.
    EXPECT_EQ(t->Rows(ug), (std::vector<std::string>{
                               "Name | Type | Limit Hard | Limit Soft | Used | Grace Period | Time Remaining | Message",
                               "amy | User | 16K | 8K | 12K |    0d- 1h- 0m |    0d- 0h- 2m | Warning: Soft limit exceeded",
                               "amy | Group | 32K | 16K | 4K |    0d- 1h- 0m |  | "}));
    QVAObj_t *amy = Quota(ug, "amy", 1);
    ASSERT_NE(amy, nullptr);
    EXPECT_EQ(amy->QVA_Type, QVAOBJ_TYPE_QUOTA_USER);
    EXPECT_EQ(t->Allow(ug, QVA_OP_NEW), OP_IS_ALLOWED);
    for (QVAOp_e op : {QVA_OP_NEW, QVA_OP_DELETE, QVA_OP_PROPERTIES})
        EXPECT_EQ(t->Allow(amy, op), OP_IS_ALLOWED);
    // Allow presets its answer to OP_IS_NOOP and ignores the status of the call, so a failed query
    // would look the same as this result.
    EXPECT_EQ(t->Allow(amy, QVA_OP_START), OP_IS_NOOP);

    QVAQuotaStat_t bob = Limits(8192, 4096, 30);
    snprintf(bob.name, sizeof bob.name, "bob");
    bob.type = 1;
    ASSERT_EQ(t->Op(QVA_OP_NEW, ug, &bob, sizeof bob), 0) << t->msg;
    // The 8192 bytes asked for are stored as two blocks.
    EXPECT_EQ(sim.fsm.Fixtures().quota_records[SIM_QUOTA_USER]["bob"].hardlimit, 2u);
    // The folder is not opened again in between: the new quota must already be among its children.
    EXPECT_NE(Quota(ug, "bob", 1), nullptr);
    bob.type = 7;
    EXPECT_EQ(t->Op(QVA_OP_NEW, ug, &bob, sizeof bob), 22);
    EXPECT_STREQ(t->msg, "Bad quota type (7) adding new quota bob");
    EXPECT_EQ(t->Op(QVA_OP_NEW, ug, &bob, sizeof bob - 1), 22);

    // Save takes no separate data; it sends what the object itself holds. 40960 bytes become 10
    // blocks.
    amy->QVA_Union.QVAObjQuota.QVAQuotaStat.hard_limit = 40960;
    ASSERT_EQ(t->Op(QVA_OP_SAVE, amy), 0) << t->msg;
    EXPECT_EQ(sim.fsm.Fixtures().quota_records[SIM_QUOTA_USER]["amy"].hardlimit, 10u);

    QVAObj_t *gamy = Quota(ug, "amy", 2);
    ASSERT_NE(gamy, nullptr);
    ASSERT_EQ(t->Op(QVA_OP_DELETE, gamy), 0) << t->msg;
    ATQuotaRecRD_t g = sim.fsm.Fixtures().quota_records[SIM_QUOTA_GROUP]["amy"];
    // Deleting means that limits and grace time are zero in the record.
    EXPECT_EQ(g.hardlimit + g.softlimit + g.timelimit, 0u);
    EXPECT_EQ(t->Rows(ug).back(), "bob | User | 8K | 4K | 0 |    0d- 0h-30m |  | ");

    // Refused by the library for an unprivileged caller.
    Reinit(1000);
    // Back to a valid type, so that the refusal comes from the caller's identity and not from the
    // type check.
    bob.type = 1;
    EXPECT_EQ(t->Op(QVA_OP_NEW, ug, &bob, sizeof bob), 1);
    EXPECT_STREQ(t->msg, "Error 1 adding new quota bob");
    EXPECT_EQ(t->Op(QVA_OP_SAVE, Quota(ug, "amy", 1)), 1);
    EXPECT_STREQ(t->msg, "Error 1 updating quota amy");
}

TEST_F(TreeQuota, DirectoryQuotasAndTheirNameSpace)
{
    QVAObj_t *dirs = Open("Directories");
    ASSERT_NE(dirs, nullptr);
    EXPECT_EQ(t->Rows(dirs), (std::vector<std::string>{
                                 "Name | Type | Limit Hard | Limit Soft | Used | Grace Period | Time Remaining | Path | "
                                 "Message",
                                 "D:4096 | Data | 16K | 8K | 4K |    0d- 1h- 0m |  | /projects | "}));

    // A file-count quota on the same directory: its name space exists already.
    vop = 7;
    // Drops the calls recorded while the folder was opened, so the count and the index below refer
    // to this operation alone.
    kernel.Clear();
    QVAObjQuota_t nq;
    memset(&nq, 0, sizeof nq);
    nq.QVAQuotaStat = Limits(100, 50, 10);
    nq.QVAQuotaStat.type = QVA_QUOTA_DIR_FILES;
    // The request names the directory by its full path under the mount point, while the resulting
    // object shows the path without that prefix.
    snprintf(nq.QVAPath, sizeof nq.QVAPath, "%s/projects", mnt.c_str());
    ASSERT_EQ(t->Op(QVA_OP_NEW, dirs, &nq, sizeof nq), 0) << t->msg;
    ASSERT_EQ(kernel.Count(F_DIRQUOTA), 1u);
    // The index fixes the order too: the quota request must be the third call. Its first word is 3
    // here and 2 when the name space is removed at the end.
    EXPECT_EQ(kernel.Calls()[2].sent, fakekernel::Bytes(fakekernel::Rec(40).u32(0, 3)));
    QVAObj_t *files = Quota(dirs, "D:4096", QVA_QUOTA_DIR_FILES);
    QVAObj_t *data = Quota(dirs, "D:4096", QVA_QUOTA_DIR_SPACE);
    ASSERT_TRUE(files && data);
    EXPECT_STREQ(files->QVA_Union.QVAObjQuota.QVAPath, "/projects");

    // A bad type is refused before the name space is touched.
    kernel.Clear();
    nq.QVAQuotaStat.type = 1;
    EXPECT_EQ(t->Op(QVA_OP_NEW, dirs, &nq, sizeof nq), 22);
    EXPECT_STREQ(t->msg, ("Bad quota type (1) adding new dir quota " + mnt + "/projects").c_str());
    EXPECT_EQ(kernel.Count(F_DIRQUOTA), 0u);

    // Save, then delete one kind while the other still limits: only cleared.
    data->QVA_Union.QVAObjQuota.QVAQuotaStat.soft_limit = 4 * 4096;
    ASSERT_EQ(t->Op(QVA_OP_SAVE, data), 0) << t->msg;
    // 4 * 4096 bytes come back as 4 blocks.
    EXPECT_EQ(sim.fsm.Fixtures().quota_records[SIM_QUOTA_DIRSPACE]["D:4096"].softlimit, 4u);
    files = Quota(dirs, "D:4096", QVA_QUOTA_DIR_FILES);
    ASSERT_EQ(t->Op(QVA_OP_DELETE, files), 0) << t->msg;
    // The call list was last cleared before the bad type was tried, so this covers the refusal,
    // the save and this delete together.
    EXPECT_EQ(kernel.Count(F_DIRQUOTA), 0u);
    EXPECT_EQ(sim.fsm.Fixtures().quota_records[SIM_QUOTA_DIRFILES]["D:4096"].hardlimit, 0u);

    // The last kind with limits goes with the whole name space.
    data = Quota(dirs, "D:4096", QVA_QUOTA_DIR_SPACE);
    vop = 0;
    ASSERT_EQ(t->Op(QVA_OP_DELETE, data), 0) << t->msg;
    // The count was still zero after the previous delete, so this one request belongs to the
    // delete just made.
    ASSERT_EQ(kernel.Count(F_DIRQUOTA), 1u);
    // Searches by request code, so other calls may come before or after it.
    for (const fakekernel::Call &c : kernel.Calls()) {
        if (c.request == F_DIRQUOTA) {
            EXPECT_EQ(c.sent, fakekernel::Bytes(fakekernel::Rec(40).u32(0, 2)));
        }
    }
    EXPECT_EQ(t->Allow(dirs, QVA_OP_NEW), OP_IS_ALLOWED);
}

}  // namespace
}  // namespace qvatest
