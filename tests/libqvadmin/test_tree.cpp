// The object tree itself: order of insertion, the placeholder, detaching and
// freeing, the dispatcher's data checks, statuses and defaults, the row
// fillers, refresh and the current directory, and the recent connections
// file. Broken caller invariants end the process, so those run in children.
#include <fstream>
#include <set>
#include <sstream>
#include "qva_fixture.h"
#include "tree_fixture.h"

namespace qvatest {
namespace {

// An operation function that counts its calls, answers 19 (so the defaults
// run), and on a refresh confirms only the children named in `keep`.
struct Probe {
    // Static because an operation function is a plain function pointer without a place for test
    // data. SetUp of TreeModel resets both members, since they outlive a single test.
    static inline int calls = 0;
    static inline std::set<std::string> keep;
    static int Op(QVATree_t *, QVAOp_e op, QVAObj_t *o, void *, size_t, char *, size_t)
    {
        calls++;
        // The refresh frees each child that was not marked through _QVATree_Refresh_Updated, so an
        // empty keep set empties the folder.
        if (op == QVA_OP_REFRESH_CHILDREN)
            for (QVAObj_t *c = o->QVA_Child; c; c = c->QVA_SibRight)
                if (keep.count(c->QVA_Name))
                    _QVATree_Refresh_Updated(c);
        return op == QVA_OP_REFRESH_CHILDREN ? 0 : 19;
    }
};

// Returns an object that is not yet in a tree and belongs to the caller until QVATree_Insert takes
// it. The type follows isdir, which is why folders show as "All Clients" and the rest as "Client"
// in the rows; subdirs decides whether an inserted folder gets a placeholder.
QVAObj_t *Obj(const char *name, int isdir, int subdirs = 0, QVATreeOpFunc_t op = Probe::Op)
{
    QVAObj_t *o = QVAObj_Alloc(op);
    snprintf(o->QVA_Name, sizeof o->QVA_Name, "%s", name);
    o->QVA_Type = isdir ? QVAOBJ_TYPE_CLIENT_ALL : QVAOBJ_TYPE_CLIENT;
    o->QVA_IsDir = isdir;
    o->QVA_SubDirsAllowed = subdirs;
    return o;
}

// Fixture with one folder, top, below the root, whose operations all go to Probe.
class TreeModel : public ::testing::Test {
protected:
    TreeTool t;
    QVAObj_t *top = nullptr;
    void SetUp() override
    {
        Probe::calls = 0;
        Probe::keep.clear();
        top = Obj("top", 1);
        ASSERT_EQ(QVATree_Insert(t.tree, t.Root(), top), 0);
        // Drops the notifications of inserting top, so that a test sees only its own.
        t.rec.log.clear();
    }
};

TEST_F(TreeModel, AllocMakesTheRootCurrentWithItsPlaceholder)
{
    // A tree of its own, because the test frees it and the fixture's tree is still needed
    // afterwards.
    QVATree_t *tree = QVATree_Alloc();
    ASSERT_NE(tree, nullptr);
    QVAObj_t *root = tree->QVAObj_Root;
    EXPECT_STREQ(root->QVA_Name, "Connections");
    EXPECT_EQ(root->QVA_Type, QVAOBJ_TYPE_ROOT);
    EXPECT_EQ(QVATree_Currdir_Get(tree), root);
    ASSERT_NE(root->QVA_Child, nullptr);
    EXPECT_STREQ(root->QVA_Child->QVA_Name, "_NEED_REFRESH_");
    EXPECT_EQ(root->QVA_Child->QVA_Type, _QVAOBJ_TYPE_DUMMY_);
    EXPECT_EQ(root->QVA_ReadOnly, 1);
    // Takes the address of the pointer and sets it to null, as QVATree_FreeBranch does.
    QVATree_Free(&tree);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(QVATree_Currdir_Get(nullptr), nullptr);
    EXPECT_STREQ(QVAObjType_to_str(QVAOBJ_TYPE_SG_DISABLED), "Stripe Group (Disabled)");
    // Type numbers outside the table, above or below, give an empty string and never a null
    // pointer.
    EXPECT_STREQ(QVAObjType_to_str(99), "");
    EXPECT_STREQ(QVAObjType_to_str(-1), "");
}

TEST_F(TreeModel, InsertionOrder)
{
    struct Item {
        const char *name;
        int isdir;
    };
    // Folders form a group ahead of the other objects, and names are compared only within a group:
    // the folder "z" precedes the file "a". The comparison is by byte value, so "B" (0x42) comes
    // before "a" (0x61).
    const struct {
        const char *what;
        std::vector<Item> items;
        std::vector<std::string> order;
    } cases[] = {
        {"folders first, each by name", {{"b", 1}, {"a", 0}, {"c", 1}}, {"b", "c", "a"}},
        {"byte order", {{"b", 0}, {"B", 0}, {"a", 0}}, {"B", "a", "b"}},
        {"equal names keep insertion order", {{"x", 0}, {"x", 0}, {"w", 0}}, {"w", "x", "x"}},
        {"a folder before smaller files", {{"a", 0}, {"z", 1}}, {"z", "a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QVAObj_t *p = Obj("p", 1);
        ASSERT_EQ(QVATree_Insert(t.tree, top, p), 0);
        std::vector<QVAObj_t *> made;
        for (const Item &i : c.items) {
            made.push_back(Obj(i.name, i.isdir));
            ASSERT_EQ(QVATree_Insert(t.tree, p, made.back()), 0);
        }
        EXPECT_EQ(TreeTool::Names(p), c.order);
        // Links agree both ways and every child knows its parent.
        for (QVAObj_t *o = p->QVA_Child; o; o = o->QVA_SibRight) {
            EXPECT_EQ(o->QVA_Parent, p);
            if (o->QVA_SibRight) {
                EXPECT_EQ(o->QVA_SibRight->QVA_SibLeft, o);
            }
        }
        // The first child must not point back to anything, or a walk to the left would leave the
        // list.
        EXPECT_EQ(p->QVA_Child->QVA_SibLeft, nullptr);
        // Unlinks p from top and frees it with its children, so the next case can start with a new
        // folder of the same name.
        QVATree_FreeBranch(t.tree, &p);
        EXPECT_EQ(p, nullptr);
    }
    // The second "x" went after the first.
    QVAObj_t *x1 = Obj("x", 0), *x2 = Obj("x", 0);
    ASSERT_EQ(QVATree_Insert(t.tree, top, x1), 0);
    ASSERT_EQ(QVATree_Insert(t.tree, top, x2), 0);
    EXPECT_EQ(x1->QVA_SibRight, x2);
    QVAObj_t *found = nullptr;
    EXPECT_EQ(QVATree_FindChild(top, nullptr, "x", &found), 0);
    EXPECT_EQ(found, x1);
    // Without a parent the search starts at the given sibling and includes it, so x2 finds itself
    // although x1 has the same name. With neither parent nor sibling the answer is 22, as opposed
    // to 2 for a name not found.
    EXPECT_EQ(QVATree_FindChild(nullptr, x2, "x", &found), 0);
    EXPECT_EQ(found, x2);
    EXPECT_EQ(QVATree_FindChild(top, nullptr, "nothing", &found), 2);
    EXPECT_EQ(QVATree_FindChild(nullptr, nullptr, "x", &found), 22);
    // x1 is already in the tree, and inserting it again would end the process. The 22 shows that
    // the arguments are checked before that invariant.
    EXPECT_EQ(QVATree_Insert(nullptr, top, x1), 22);
    EXPECT_EQ(QVATree_Insert(t.tree, top, nullptr), 22);
}

TEST_F(TreeModel, PlaceholderStandsForUnloadedChildren)
{
    QVAObj_t *f = Obj("f", 1, 1);
    ASSERT_EQ(QVATree_Insert(t.tree, top, f), 0);
    // The folder is reported before its placeholder, so a listener already knows the parent when
    // the child arrives.
    EXPECT_EQ(t.rec.log, (std::vector<std::string>{"INSERT f", "INSERT _NEED_REFRESH_"}));
    EXPECT_EQ(TreeTool::Names(f), std::vector<std::string>{"_NEED_REFRESH_"});
    // A folder without subfolders gets none.
    QVAObj_t *g = Obj("g", 1, 0);
    ASSERT_EQ(QVATree_Insert(t.tree, top, g), 0);
    EXPECT_EQ(g->QVA_Child, nullptr);

    t.rec.log.clear();
    ASSERT_EQ(QVATree_Insert(t.tree, f, Obj("child", 0)), 0);
    // The first real child displaces the placeholder, and the detach is reported first, so both
    // are never in the folder together.
    EXPECT_EQ(t.rec.log, (std::vector<std::string>{"DETACH _NEED_REFRESH_", "INSERT child"}));
    EXPECT_EQ(TreeTool::Names(f), std::vector<std::string>{"child"});

    // Finders.
    EXPECT_EQ(QVATree_FindChildByType(t.tree, top, QVAOBJ_TYPE_CLIENT_ALL), f);
    EXPECT_EQ(QVATree_FindChildByType(t.tree, top, QVAOBJ_TYPE_DISK), nullptr);
    EXPECT_EQ(QVATree_FindPrntByType(t.tree, f->QVA_Child, QVAOBJ_TYPE_ROOT), t.Root());
    // The search upward begins with the object itself, so f is its own answer when its type fits.
    EXPECT_EQ(QVATree_FindPrntByType(t.tree, f, QVAOBJ_TYPE_CLIENT_ALL), f);
    // The numbers run depth first over all descendants, without the starting object: f is 0, the
    // child inside f is 1 and g is 2. Number 3 is past the end.
    EXPECT_EQ(QVATree_FindChildByNbr(t.tree, top, 0), f);
    EXPECT_EQ(QVATree_FindChildByNbr(t.tree, top, 2), g);
    EXPECT_EQ(QVATree_FindChildByNbr(t.tree, top, 3), nullptr);
}

// The dispatcher refuses bad data before any operation function runs.
TEST_F(TreeModel, DispatcherChecksTheData)
{
    QVATblRow_t row;
    // The operation asked about, and the answer. The answer starts as OP_IS_NOOP, which must
    // survive the refused call.
    QVAOp_OpAllow_t allow = {QVA_OP_REFRESH, OP_IS_NOOP};
    // Sizes are compared exactly, one byte less or more being refused, and a null record counts as
    // one of the wrong size. The row number is examined only once the size fits, so -1 gets a
    // message of its own.
    const struct {
        const char *what;
        QVAOp_e op;
        void *data;
        size_t size;
        int row;
        const char *msg;
    } cases[] = {
        {"row record too small", QVA_OP_LV_ROW_GETBYNBR, &row, sizeof row - 1, 1,
         "Internal Error: Wrong size for table row structure.\n"},
        {"row record too large", QVA_OP_LV_ROW_GETBYOBJ, &row, sizeof row + 1, 1,
         "Internal Error: Wrong size for table row structure.\n"},
        {"no row record", QVA_OP_LV_ROW_GETBYNBR, nullptr, sizeof row, 1,
         "Internal Error: Wrong size for table row structure.\n"},
        {"row -1", QVA_OP_LV_ROW_GETBYNBR, &row, sizeof row, -1,
         "Internal Error: Bad row number for QVA_OP_LV_ROW_GETBYNBR'"},
        {"allow record of another size", QVA_OP_ALLOW, &allow, sizeof allow + 4, 0,
         "Internal Error: Wrong size for 'Allow Menu' structure.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memset(&row, 0x5A, sizeof row);
        row.QVATblRowNbr = c.row;
        EXPECT_EQ(t.Op(c.op, top, c.data, c.size), 22);
        EXPECT_STREQ(t.msg, c.msg);
        EXPECT_EQ(Probe::calls, 0);
        // No status line either: the checks come before the "Running" notification as well as
        // before the object's function.
        EXPECT_TRUE(t.rec.log.empty());
    }
    EXPECT_EQ(allow.IsOpAllowedRes, OP_IS_NOOP);    // a record of the wrong size is not written

    EXPECT_EQ(QVATree_Op(nullptr, QVA_OP_OPEN, top, nullptr, 0, t.msg, sizeof t.msg), 22);
    EXPECT_STREQ(t.msg, "Null arguments to QVATree_Op\n");
    EXPECT_EQ(t.Op(QVA_OP_OPEN, nullptr), 22);
    // An object without an operation function is an error of its own, 95, distinct from the 22 for
    // bad arguments. The function is put back below.
    top->QVATreeOpFunc = nullptr;
    EXPECT_EQ(t.Op(QVA_OP_OPEN, top), 95);
    EXPECT_STREQ(t.msg, "Internal Error: Object has no OpFunc support.\n");
    top->QVATreeOpFunc = Probe::Op;
}

// What the defaults answer when an object's function gives back 19, and the
// status notifications around named operations.
TEST_F(TreeModel, DefaultsAndStatuses)
{
    // When the object's function declines with 19, the operations that would change something fail
    // with 22 and a message, while open, failover and properties succeed and leave the message
    // empty.
    const struct {
        QVAOp_e op;
        int status;
        const char *msg;
        const char *done;
    } cases[] = {
        {QVA_OP_DELETE, 22, "Cannot delete 'top'", "* ERROR *: Delete of 'top'"},
        {QVA_OP_START, 22, "'Start' operation is not supported for 'top'", "* ERROR *: Start of 'top'"},
        {QVA_OP_STOP, 22, "'Stop' operation is not supported for 'top'", "* ERROR *: Stop of 'top'"},
        {QVA_OP_ACTIVATE, 22, "'Activate' operation is not supported for 'top'", "* ERROR *: Activate of 'top'"},
        {QVA_OP_OPEN, 0, "", "Done: Open of 'top'"},
        {QVA_OP_FAILOVER, 0, "", "Done: Failover of 'top'"},
        {QVA_OP_PROPERTIES, 0, "", "Done: Properties of 'top'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        t.rec.log.clear();
        EXPECT_EQ(t.Op(c.op, top), c.status);
        EXPECT_STREQ(t.msg, c.msg);
        // Exactly two notifications for each operation, one before and one with the outcome; the
        // first 16 characters checked next are the fixed part of the "Running" line.
        ASSERT_EQ(t.rec.log.size(), 2u);
        EXPECT_EQ(t.rec.log[0].substr(0, 16), "STATUS Running: ");
        EXPECT_EQ(t.rec.log[1], std::string("STATUS ") + c.done);
    }
    // Row and menu questions show no status; without a notification
    // function there is none either.
    t.rec.log.clear();
    EXPECT_EQ(t.Allow(top, QVA_OP_DELETE), OP_IS_NOOP);
    EXPECT_TRUE(t.rec.log.empty());
    // Without a listener the operation must still run and answer as before, so the notification is
    // not a precondition.
    QVATree_NotifyFuncSet(t.tree, nullptr);
    EXPECT_EQ(t.Op(QVA_OP_DELETE, top), 22);
    QVATree_NotifyFuncSet(t.tree, TreeRecorder::Notify);
    EXPECT_TRUE(t.rec.log.empty());

    // Every object may be refreshed, information objects too.
    QVAObj_t *v = QVAObj_Alloc(_QVATree_Op_INF_DFLT);
    v->QVA_Type = QVAOBJ_TYPE_INF_DFLT;
    snprintf(v->QVA_Name, sizeof v->QVA_Name, "Size");
    ASSERT_EQ(QVATree_Insert(t.tree, top, v), 0);
    // A folder, a plain information object and the root answer alike, so these two answers do not
    // depend on the type of object.
    for (QVAObj_t *o : {top, v, t.Root()}) {
        EXPECT_EQ(t.Allow(o, QVA_OP_REFRESH), OP_IS_ALLOWED) << o->QVA_Name;
        EXPECT_EQ(t.Allow(o, QVA_OP_CLOSE), OP_IS_NOOP) << o->QVA_Name;
    }
    // New on the root is how a computer is added, which LongTextsAreCut exercises with bad names.
    EXPECT_EQ(t.Allow(t.Root(), QVA_OP_NEW), OP_IS_ALLOWED);
}

TEST_F(TreeModel, RowFillers)
{
    QVAObj_t *b = Obj("b", 1), *a = Obj("a", 0);
    ASSERT_EQ(QVATree_Insert(t.tree, top, b), 0);
    ASSERT_EQ(QVATree_Insert(t.tree, top, a), 0);
    int end = 0;
    // The first row is the header. The folder precedes the file although its name sorts later.
    EXPECT_EQ(t.Rows(top, &end), (std::vector<std::string>{"Name | Type", "b | All Clients", "a | Client"}));
    EXPECT_EQ(end, 2);
    EXPECT_STREQ(t.msg, "No more child nodes for top");
    // An empty folder has no rows at all.
    EXPECT_TRUE(t.Rows(a, &end).empty());
    // Without children the first request already ends with 2, so not even a header row is
    // produced.
    EXPECT_EQ(end, 2);

    // One row by object.
    QVATblRow_t row;
    // Filled with a pattern, so that the cleared third column below is the filler's work and not
    // memory that happened to be zero.
    memset(&row, 0x5A, sizeof row);
    row.QVAObj = b;
    ASSERT_EQ(t.Op(QVA_OP_LV_ROW_GETBYOBJ, top, &row, sizeof row), 0);
    // A row fetched by object has no position in the listing, hence -1.
    EXPECT_EQ(row.QVATblRowNbr, -1);
    EXPECT_EQ(row.QVAColCnt, 2);
    EXPECT_STREQ(row.QVACol[0].Text, "b");
    EXPECT_EQ(row.QVACol[2].Text[0], 0);    // cleared

    // Value rows: text, then the signed value, then the unsigned one.
    const struct {
        QVAObjType_e type;
        const char *text;
        int i_valid;
        int64_t i;
        int u_valid;
        uint64_t u;
        const char *row;
    } cases[] = {
        {QVAOBJ_TYPE_INF_DFLT, "shown", 1, 7, 1, 8, "v | shown"},
        {QVAOBJ_TYPE_INF_DFLT, "", 1, 4096, 1, 8, "v | 4K"},
        {QVAOBJ_TYPE_INF_DFLT, "", 1, -3, 0, 0, "v | -3"},
        {QVAOBJ_TYPE_INF_DFLT, "", 0, 0, 1, 255, "v | 0xff"},
        {QVAOBJ_TYPE_INF_DFLT, "", 0, 0, 0, 0, "v | <Not Initialized>"},
        {QVAOBJ_TYPE_DISK, "shown", 1, 1, 1, 1, "<No Object> | ????"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        // Never inserted into the tree, so QVAObj_Free may release it directly; a linked object
        // would end the process.
        QVAObj_t *v = QVAObj_Alloc(_QVATree_Op_INF_DFLT);
        snprintf(v->QVA_Name, sizeof v->QVA_Name, "v");
        v->QVA_Type = c.type;
        QVAObjInfDflt_t &d = v->QVA_Union.QVAObjInfDflt;
        snprintf(d.Text, sizeof d.Text, "%s", c.text);
        d.Int64IsValid = c.i_valid;
        d.Int64 = c.i;
        d.Uint64IsValid = c.u_valid;
        d.Uint64 = c.u;
        memset(&row, 0, sizeof row);
        row.QVAObj = v;
        ASSERT_EQ(_QVATblRow_Fm_QVAObjInfDflt(&row), 0);
        EXPECT_EQ(std::string(row.QVACol[0].Text) + " | " + row.QVACol[1].Text, c.row);
        QVAObj_Free(&v);
    }
    memset(&row, 0, sizeof row);
    ASSERT_EQ(_QVATblRow_Fm_QVAObjInfDflt(&row), 0);
    EXPECT_STREQ(row.QVACol[0].Text, "<No Object>");
}

// Texts longer than the tree's fields are cut and terminated.
TEST_F(TreeModel, LongTextsAreCut)
{
    std::string host(300, 'h');
    QVAObj_t *c = t.AddComputer(host.c_str());
    ASSERT_EQ(c, nullptr);  // not found under its full name: the name was cut
    c = TreeTool::Child(t.Root(), std::string(255, 'h').c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(strlen(c->QVA_Name), 255u);
    EXPECT_EQ(strlen(c->QVA_Union.QVAConn.QVAC_hostname), 255u);
    // Adding a computer does not connect to it: the descriptor stays at -1.
    EXPECT_EQ(c->QVA_Union.QVAConn.QVAC_fd, -1);
    auto rows = t.Rows(t.Root());
    ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
    EXPECT_EQ(rows[1], std::string(79, 'h') + " | Computer");   // 80-character name cell
    t.rec.log.clear();
    EXPECT_EQ(t.Op(QVA_OP_OPEN, c), 0);
    ASSERT_EQ(t.rec.log.size(), 2u);
    // The status text is cut to 79 characters: 15 for "Done: Open of '" and 64 of the name, which
    // loses the closing quote. "STATUS " is put in front by the recorder and is not part of the
    // limit.
    EXPECT_EQ(t.rec.log[1].size(), strlen("STATUS ") + 79);
    EXPECT_EQ(t.rec.log[1].substr(0, 24), "STATUS Done: Open of 'hh");

    // The root refuses a new computer without a name.
    EXPECT_EQ(t.Op(QVA_OP_NEW, t.Root(), const_cast<char *>(""), 1), 22);
    EXPECT_EQ(t.Op(QVA_OP_NEW, t.Root(), nullptr, 0), 22);
}

TEST_F(TreeModel, RefreshFreesWhatItNoLongerFinds)
{
    QVAObj_t *f = Obj("f", 1), *g = Obj("g", 1), *h = Obj("h", 0);
    for (QVAObj_t *o : {f, g, h})
        ASSERT_EQ(QVATree_Insert(t.tree, top, o), 0);
    ASSERT_EQ(QVATree_Insert(t.tree, g, Obj("g1", 0)), 0);
    // Opening makes g the current directory and refreshes it, with the keep set still empty at
    // this point.
    ASSERT_EQ(t.Open(g), 0);
    EXPECT_EQ(QVATree_Currdir_Get(t.tree), g);
    EXPECT_EQ(t.rec.log.back(), "CURRDIR g");
    // g1 was not confirmed by g's refresh when it was opened.
    EXPECT_EQ(g->QVA_Child, nullptr);

    // Opening the current directory again does nothing.
    t.rec.log.clear();
    ASSERT_EQ(t.Open(g), 0);
    EXPECT_TRUE(t.rec.log.empty());

    // g is left out, so the refresh of top frees it. It was the current directory, which therefore
    // becomes null rather than pointing to freed memory, and the variable g must not be used from
    // here on.
    Probe::keep = {"f", "h"};
    t.rec.log.clear();
    EXPECT_EQ(QVATree_Refresh(t.tree, top, 0), 0);
    EXPECT_NE(t.rec.Find("DETACH g"), std::string::npos);
    EXPECT_EQ(QVATree_Currdir_Get(t.tree), nullptr);
    EXPECT_EQ(TreeTool::Names(top), (std::vector<std::string>{"f", "h"}));

    // A folder whose children were never loaded is left alone.
    QVAObj_t *p = Obj("p", 1, 1);
    ASSERT_EQ(QVATree_Insert(t.tree, top, p), 0);
    // p has to be in the set too, or the refresh of top would free it before its own children come
    // into question.
    Probe::keep = {"f", "h", "p"};
    Probe::calls = 0;
    EXPECT_EQ(QVATree_Refresh(t.tree, top, 0), 0);
    EXPECT_EQ(TreeTool::Names(p), std::vector<std::string>{"_NEED_REFRESH_"});
    // The refresh goes down into f, but h is no folder and p holds only its placeholder, so
    // neither of them gets a call.
    EXPECT_EQ(Probe::calls, 2);     // top and f

    // A failed open keeps the current directory.
    ASSERT_EQ(t.Open(f), 0);
    f->QVATreeOpFunc = nullptr;
    top->QVATreeOpFunc = nullptr;
    // The open fails with 95 because top has no function now, and only a successful open may move
    // the current directory away from f.
    EXPECT_EQ(t.Open(top), 95);
    EXPECT_EQ(QVATree_Currdir_Get(t.tree), f);
}

TEST_F(TreeModel, MessageNode)
{
    ASSERT_EQ(_QVATree_MsgNode_Set(t.tree, top, "Status", "first", t.msg, sizeof t.msg), 0);
    QVAObj_t *s = TreeTool::Child(top, "Status");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->QVA_Type, QVAOBJ_TYPE_INF_DFLT);
    t.rec.log.clear();
    ASSERT_EQ(_QVATree_MsgNode_Set(t.tree, top, "Status", std::string(100, 'm').c_str(), t.msg, sizeof t.msg), 0);
    // The second call finds the node by name and changes its text in place, so there is no second
    // "Status" and the pointer s remains valid.
    EXPECT_EQ(t.rec.log, std::vector<std::string>{"MODIFY Status"});
    EXPECT_EQ(strlen(s->QVA_Union.QVAObjInfDflt.Text), 79u);
    // Without a name there is no node to look for: 22 is returned, and the number also appears in
    // the message.
    EXPECT_EQ(_QVATree_MsgNode_Set(t.tree, top, nullptr, "x", t.msg, sizeof t.msg), 22);
    EXPECT_STREQ(t.msg, "Unexpected error 22 Message node");
}

// Broken caller invariants end the process with the failed expression.
TEST(TreeDeath, BrokenInvariantsPanic)
{
    // Each lambda captures nothing and so converts to a function pointer. It runs in the child
    // that EXPECT_DEATH starts, and expr must match what the child writes to stderr before it
    // ends.
    const struct {
        const char *what;
        void (*run)();
        const char *expr;
    } cases[] = {
        {"insert an attached object",
         [] {
             TreeTool t;
             QVAObj_t *o = Obj("o", 0);
             (void)QVATree_Insert(t.tree, t.Root(), o);
             (void)QVATree_Insert(t.tree, t.Root(), o);
         },
         "QVAObj->QVA_Parent == NULL"},
        {"insert an object with a sibling",
         [] {
             // No parent is given here, yet the leftover sibling link is what ends the process: an
             // object must be free of links before it is inserted.
             TreeTool t;
             QVAObj_t *o = Obj("o", 0), *p = Obj("p", 0);
             o->QVA_SibRight = p;
             (void)QVATree_Insert(t.tree, nullptr, o);
         },
         "QVAObj->QVA_SibRight == NULL"},
        {"detach an object with children",
         [] {
             TreeTool t;
             // The root holds at least its placeholder, which counts as a child. Children have to
             // go before their parent can be detached.
             QVATree_DetachNode(t.tree, t.Root());
         },
         "QVAObj->QVA_Child == NULL"},
        {"free a linked object",
         [] {
             TreeTool t;
             QVAObj_t *o = Obj("o", 0);
             (void)QVATree_Insert(t.tree, t.Root(), o);
             // Still linked to the root, so it cannot be freed on its own; it would first need a
             // detach, or QVATree_FreeBranch.
             QVAObj_Free(&o);
         },
         "QVAObj->QVA_Parent == NULL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.run(), c.expr);
    }
}

// ---- recent connections ----

class TreeRecent : public QvaTest {
protected:
    std::string File() { return Tree().Config("cfg.zrntadmin"); }
    // Returns the whole file as one string, or an empty one when it cannot be opened.
    std::string Read()
    {
        std::ifstream f(File());
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Removes the connections file so that its entries cannot turn up in a later test.
    void TearDown() override
    {
        unlink(File().c_str());
        QvaTest::TearDown();
    }
};

// The load runs once per process, so it runs in a child of its own.
TEST_F(TreeRecent, LoadStopsAtTheFirstMissingNumberAndRunsOnce)
{
    // A fresh process runs only this test: its own install tree and a
    // load that has not run yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [this] {
        // Number 2 is missing, so the load ends after RecentConn1 and qvhost4 is not taken,
        // although its entry is well formed.
        Tree().Write(File(), "RecentConn0=qvhost2\nRecentConn1=qvhost3\nRecentConn3=qvhost4\n");
        TreeTool a;
        int rc = a.Op(QVA_OP_REFRESH_CHILDREN, a.Root());
        std::vector<std::string> want = {"qvhost2", "qvhost3"};
        bool first = rc == 0 && TreeTool::Names(a.Root()) == want;
        QVAObj_t *c = TreeTool::Child(a.Root(), "qvhost3");
        // A remembered computer is only listed, with the kind of connection it would use, and is
        // not connected to by the load.
        first = first && c && c->QVA_Union.QVAConn.QVAC_fd == -1 &&
                c->QVA_Union.QVAConn.QVAC_conntype == QVACONN_TYPE_NSCON;
        // A second tree in the same process gets nothing from the file. Its refresh still succeeds
        // and removes the placeholder, so the root is left without children.
        TreeTool b;
        rc = b.Op(QVA_OP_REFRESH_CHILDREN, b.Root());
        bool second = rc == 0 && b.Root()->QVA_Child == nullptr;
        // The parent sees both results in the text, so a failure tells which half went wrong.
        // _exit then ends the child at once, without running the fixture's teardown in it.
        fprintf(stderr, "first=%d second=%d\n", first, second);
        _exit(first && second ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "first=1 second=1");
}

TEST_F(TreeRecent, SaveWritesTheComputersAndDropsEveryOlderEntry)
{
    // Old entries are recognised by a number after RecentConn, whatever its size and however often
    // it occurs: 11 and 12 lie beyond any gap, and 0 appears twice. RecentConnX has no number and
    // is another setting, which must stay.
    Tree().Write(File(), "# kept\nOther=x\nRecentConn0=old0\nRecentConn11=old11\nRecentConn12=old12\n"
                         "RecentConn0=dup\nRecentConnX=kept\n");
    TreeTool t;
    // Added out of order on purpose. The save numbers the computers from 0 in the order of the
    // tree, which is by name, so qvhost2 becomes entry 0.
    for (const char *h : {"qvhost3", "qvhost2", "qvhost4"})
        ASSERT_NE(t.AddComputer(h), nullptr);
    ASSERT_EQ(t.Op(QVA_OP_SAVE, t.Root()), 0) << t.msg;
    std::string text = Read();
    EXPECT_NE(text.find("Other=x"), std::string::npos) << text;
    EXPECT_NE(text.find("RecentConnX=kept"), std::string::npos) << text;
    EXPECT_NE(text.find("RecentConn0=qvhost2\nRecentConn1=qvhost3\nRecentConn2=qvhost4\n"), std::string::npos)
        << text;
    for (const char *gone : {"old0", "old11", "old12", "dup"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    EXPECT_EQ(t.Allow(t.Root(), QVA_OP_SAVE), OP_IS_ALLOWED);
}

}  // namespace
}  // namespace qvatest
