/*
 * Exercises an intrusive doubly linked list and, on top of it, iterations that tolerate insertions
 * and removals because they keep their position as marker nodes inside the list itself. ListTest
 * supplies sixteen records with two links each, and FpTest adds a header with marker slots and a
 * step helper that yields ids. Contents walks a header front to back, checks the links on the way
 * and returns the ids, so one comparison covers both order and structure. An iteration is opened
 * with FpSetMarker, stepped with FpIterate and closed with FpClearMarker, which unlinks its
 * markers.
 */
#include <algorithm>
#include <random>
#include <vector>
#include "common/zrlist.h"
#include "tests/common/container_test.h"

namespace {

struct Item {
    int id;
    // Two links let one record sit on two lists at once, since a link can belong to a single
    // header at a time.
    Link_t link;
    Link_t link2;
};

struct ListTest : ContainerTest {
    std::vector<Item> items;
    ListHdr_t hdr;

    void SetUp() override
    {
        ContainerTest::SetUp();
        // The vector gets its full size before any link is set up: the links hold the addresses of
        // their records, and a later growth would move the records away from under them.
        items.resize(16);
        for (int i = 0; i < 16; i++) {
            items[i].id = i;
            InitNode(&items[i].link, &items[i]);
            InitNode(&items[i].link2, &items[i]);
        }
        InitHdr(&hdr);
    }
    Link_t *L(int i) { return &items[i].link; }
};

// The ids on a list, after checking every link, the header and n_hdr.
std::vector<int> Contents(ListHdr_t *hdr)
{
    std::vector<int> ids;
    Link_t *prev = nullptr;
    // prev is advanced before n, so inside the body it is the node just passed, and after the loop
    // it is the last node, or null for an empty list.
    for (Link_t *n = hdr->h_first; n != nullptr; prev = n, n = n->n_next) {
        EXPECT_EQ(n->n_prev, prev);
        EXPECT_EQ(n->n_hdr, hdr);
        // A marker carries no data, so one left behind on the list shows up as -1 and spoils the
        // comparison with the expected ids.
        ids.push_back(n->n_data != nullptr ? static_cast<Item *>(n->n_data)->id : -1);
    }
    EXPECT_EQ(hdr->h_last, prev);
    EXPECT_EQ(EmptyList(hdr), ids.empty());
    return ids;
}

using V = std::vector<int>;

TEST_F(ListTest, InsertionsAtEveryPlaceKeepLinksConsistent)
{
    // The list grows as 1; 0 1; 0 1 3; 0 1 2 3; 4 0 1 2 3; 4 0 1 2 3 5; and finally 4 6 0 1 2 3 5.
    AppendNode(&hdr, L(1));
    InsertFirstNode(&hdr, L(0));
    AppendNode(&hdr, L(3));
    InsertBeforeNode(&hdr, L(3), L(2));  // middle
    InsertBeforeNode(&hdr, L(0), L(4));  // head
    InsertAfterNode(&hdr, L(3), L(5));   // tail
    InsertAfterNode(&hdr, L(4), L(6));   // middle
    EXPECT_EQ(Contents(&hdr), (V{4, 6, 0, 1, 2, 3, 5}));
    EXPECT_TRUE(MemberNodeHdr(&hdr, L(6)));
    EXPECT_EQ(HdrNode(L(6)), &hdr);
    EXPECT_EQ(HdrNode(L(7)), nullptr);

    RemoveNode(&hdr, L(4));  // head
    RemoveNode(&hdr, L(5));  // tail
    RemoveNode(&hdr, L(1));  // middle
    EXPECT_EQ(Contents(&hdr), (V{6, 0, 2, 3}));
    // Removal clears the links and the owner but keeps the data pointer, so the node can go onto a
    // list again without another InitNode.
    EXPECT_EQ(L(1)->n_next, nullptr);
    EXPECT_EQ(L(1)->n_prev, nullptr);
    EXPECT_EQ(L(1)->n_hdr, nullptr);
    EXPECT_EQ(L(1)->n_data, &items[1]);

    EXPECT_EQ(RemoveFirstNode(&hdr), &items[6]);
    EXPECT_EQ(RemoveFirstNode(&hdr), &items[0]);
    EXPECT_EQ(RemoveFirstNode(&hdr), &items[2]);
    EXPECT_EQ(RemoveFirstNode(&hdr), &items[3]);
    EXPECT_EQ(RemoveFirstNode(&hdr), nullptr);
    EXPECT_EQ(Contents(&hdr), V{});
}

TEST_F(ListTest, OneRecordOnTwoListsAndMoveListKeepsOrder)
{
    ListHdr_t other;
    InitHdr(&other);
    for (int i = 0; i < 4; i++) {
        AppendNode(&hdr, L(i));
        // Inserting at the front reverses the order, so the two lists hold the same records in
        // opposite sequence and a mix-up between link and link2 would be noticed.
        InsertFirstNode(&other, &items[i].link2);
    }
    EXPECT_EQ(Contents(&other), (V{3, 2, 1, 0}));

    ListHdr_t dst;
    InitHdr(&dst);
    AppendNode(&dst, L(9));
    // The source goes behind what dst already holds. Contents also requires each moved node to
    // name dst as its header, so relinking the ends alone is not enough.
    MoveList(&hdr, &dst);
    EXPECT_EQ(Contents(&hdr), V{});
    EXPECT_EQ(Contents(&dst), (V{9, 0, 1, 2, 3}));
    MoveList(&hdr, &dst);  // from an empty list
    EXPECT_EQ(Contents(&dst), (V{9, 0, 1, 2, 3}));
    MoveList(&dst, &dst);  // onto itself
    EXPECT_EQ(Contents(&dst), (V{9, 0, 1, 2, 3}));
    EXPECT_EQ(Contents(&other), (V{3, 2, 1, 0}));
}

TEST_F(ListTest, MisuseStops)
{
    Link_t bare;
    // Null data is what distinguishes a marker from an ordinary node, hence the insertions must
    // refuse a plain node without data.
    InitNode(&bare, nullptr);
    AppendNode(&hdr, L(0));
    ListHdr_t other;
    InitHdr(&other);
    AppendNode(&other, L(1));

    EXPECT_FAULT_CHECK(AppendNode(&hdr, &bare), "f_node->n_data != NULL");
    EXPECT_FAULT_CHECK(InsertFirstNode(&hdr, &bare), "f_node->n_data != NULL");
    EXPECT_FAULT_CHECK(InsertBeforeNode(&hdr, L(0), nullptr), "f_newnode");
    EXPECT_FAULT_CHECK(InsertAfterNode(&hdr, nullptr, L(2)), "f_node");
    // L(2) is on no list here, so it cannot serve as the anchor.
    EXPECT_FAULT_CHECK(InsertAfterNode(&hdr, L(2), L(3)), "MemberNodeHdr(f_hdr, f_node)");
    // The anchor is a valid member, so the call gets as far as the check on the new node, which is
    // that same member.
    EXPECT_FAULT_CHECK(InsertAfterNode(&hdr, L(0), L(0)), "!MemberNodeHdr(f_hdr, f_newnode)");
    // L(1) belongs to the other list and L(2) to none; both must fail the same ownership check.
    EXPECT_FAULT_CHECK(RemoveNode(&hdr, L(1)), "f_node->n_hdr == f_hdr");
    EXPECT_FAULT_CHECK(RemoveNode(&hdr, L(2)), "f_node->n_hdr == f_hdr");
    // A node on another list would tie the two lists together.
    EXPECT_PANIC_CHECK(AppendNode(&hdr, L(1)), "f_node->n_hdr == NULL");
    EXPECT_PANIC_CHECK(InsertFirstNode(&hdr, L(1)), "f_node->n_hdr == NULL");
    EXPECT_PANIC_CHECK(InsertAfterNode(&hdr, L(0), L(1)), "f_node->n_hdr == NULL");
    // L(2) joins the list only now, because the checks above need it unlinked.
    AppendNode(&hdr, L(2));
    EXPECT_PANIC_CHECK(InsertBeforeNode(&hdr, L(2), L(1)), "f_node->n_hdr == NULL");
}

struct FpTest : ListTest {
    FpHdr_t fp;
    void SetUp() override
    {
        ListTest::SetUp();
        FpInitHdr(&fp);
    }
    void Fill(int n)
    {
        for (int i = 0; i < n; i++)
            AppendNode(&fp.fp_hdr, L(i));
    }
    // Returns the id of the next node, or -1 at the end; real ids start at 0, so the two cannot be
    // confused.
    int Next(int it)
    {
        void *d = FpIterate(&fp, it);
        return d != nullptr ? static_cast<Item *>(d)->id : -1;
    }
};

TEST_F(FpTest, EmptyListAndIndexMinusOne)
{
    // An empty list yields -1 instead of a slot. Stepping and closing both accept that index, so a
    // caller can run the usual sequence without testing for it.
    EXPECT_EQ(FpSetMarker(&fp), -1);
    EXPECT_EQ(FpIterate(&fp, -1), nullptr);
    FpClearMarker(&fp, -1);
    EXPECT_EQ(FpFirstNode(&fp), nullptr);
    EXPECT_EQ(FpLastNode(&fp), nullptr);
}

TEST_F(FpTest, RemovalsAndInsertionsDuringIteration)
{
    Fill(6);
    int it = FpSetMarker(&fp);
    ASSERT_EQ(it, 0);
    EXPECT_EQ(Next(it), 0);
    RemoveNode(&fp.fp_hdr, L(0));  // the node just returned
    EXPECT_EQ(Next(it), 1);
    RemoveNode(&fp.fp_hdr, L(2));  // one not yet visited
    // With M for the position marker and P for the end marker, the list is now 1 M 3 4 5 P. The
    // four insertions turn it into 12 1 13 M 10 3 4 5 P 11, so of the new nodes only 10 is still
    // ahead of the iteration.
    InsertBeforeNode(&fp.fp_hdr, L(3), L(10));  // spliced ahead of the position marker
    InsertAfterNode(&fp.fp_hdr, L(1), L(13));   // behind the position marker
    AppendNode(&fp.fp_hdr, L(11));              // behind the end marker
    InsertFirstNode(&fp.fp_hdr, L(12));         // in front of the iteration
    EXPECT_EQ(Next(it), 10);
    EXPECT_EQ(Next(it), 3);
    RemoveNode(&fp.fp_hdr, L(4));
    RemoveNode(&fp.fp_hdr, L(3));
    EXPECT_EQ(Next(it), 5);
    EXPECT_EQ(Next(it), -1);
    // Stepping again after the end keeps reporting the end.
    EXPECT_EQ(Next(it), -1);
    FpClearMarker(&fp, it);
    EXPECT_EQ(Contents(&fp.fp_hdr), (V{12, 1, 13, 10, 5, 11}));
    // Closing must unlink both nodes of the slot, the position marker and the end marker.
    EXPECT_EQ(fp.fp_marker[0].n_hdr, nullptr);
    EXPECT_EQ(fp.fp_post[0].n_hdr, nullptr);
}

TEST_F(FpTest, FourIterationsSkipEachOtherAndAFifthStops)
{
    Fill(3);
    int its[4];
    for (int i = 0; i < 4; i++) {
        its[i] = FpSetMarker(&fp);
        EXPECT_EQ(its[i], i);
    }
    // Interleaved steps: each iteration sees every node once, never a marker.
    for (int step = 0; step < 3; step++)
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(Next(its[i]), step);
    // All four are at their end, yet none has been closed, so their markers are still on the list
    // for the next two checks.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Next(its[i]), -1);
    EXPECT_EQ(static_cast<Item *>(FpFirstNode(&fp))->id, 0);
    EXPECT_EQ(static_cast<Item *>(FpLastNode(&fp))->id, 2);
    EXPECT_FAULT_CHECK(FpSetMarker(&fp), "marker");

    // A closed slot is the next one handed out.
    FpClearMarker(&fp, 2);
    // Slots 0, 1 and 3 are still open, which leaves 2 as the only possible answer.
    EXPECT_EQ(FpSetMarker(&fp), 2);
    EXPECT_FAULT_CHECK(FpClearMarker(&fp, 7), "marker");
    for (int i = 0; i < 4; i++)
        FpClearMarker(&fp, i);
    EXPECT_EQ(Contents(&fp.fp_hdr), (V{0, 1, 2}));
    // Slot 1 was closed in the loop above, so its marker is on no list and the ownership check of
    // the removal stops the second close.
    EXPECT_FAULT_CHECK(FpClearMarker(&fp, 1), "f_node->n_hdr == f_hdr");
}

TEST_F(FpTest, FirstAndLastSkipMarkers)
{
    Fill(2);
    int a = FpSetMarker(&fp);
    EXPECT_EQ(Next(a), 0);
    EXPECT_EQ(Next(a), 1);  // marker a now sits behind node 1, before its end marker
    RemoveNode(&fp.fp_hdr, L(0));
    RemoveNode(&fp.fp_hdr, L(1));
    EXPECT_EQ(FpFirstNode(&fp), nullptr);
    EXPECT_EQ(FpLastNode(&fp), nullptr);
    EXPECT_FALSE(EmptyList(&fp.fp_hdr));  // only markers left
    FpClearMarker(&fp, a);
    EXPECT_TRUE(EmptyList(&fp.fp_hdr));
}

// Two interleaved iterations while other code removes nodes (visited or not)
// and adds nodes at both ends: each visits, in order, exactly the nodes that
// were there when it opened and were not removed before it reached them.
TEST_F(FpTest, RandomisedRemovalsDuringTwoIterations)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        std::vector<Item> pool(40);
        FpInitHdr(&fp);
        // Between 1 and 30 nodes start on the list: at least one, because an empty list would give
        // no marker slot, and at most 30 of the 40, so that ten or more remain to be added later.
        int initial = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < 40; i++) {
            pool[i].id = i;
            InitNode(&pool[i].link, &pool[i]);
        }
        for (int i = 0; i < initial; i++)
            AppendNode(&fp.fp_hdr, &pool[i].link);
        int next_new = initial;
        // Both iterations open before anything is added, so nodes numbered from initial upwards
        // lie outside both of them.
        int it[2] = {FpSetMarker(&fp), FpSetMarker(&fp)};
        std::vector<int> seen[2];
        std::vector<bool> removed(40, false);
        bool done[2] = {false, false};
        while (!done[0] || !done[1]) {
            int which = static_cast<int>(rng() % 2);
            if (!done[which]) {
                void *d = FpIterate(&fp, it[which]);
                if (d == nullptr)
                    done[which] = true;
                else {
                    int id = static_cast<Item *>(d)->id;
                    EXPECT_FALSE(removed[id]);
                    seen[which].push_back(id);
                }
            }
            switch (rng() % 4) {
            case 0: {  // remove a random live node
                // Only ids below next_new have been put on the list. A removed one is not added
                // again, so removed[] stays valid for the whole round.
                int victim = static_cast<int>(rng() % next_new);
                if (!removed[victim]) {
                    RemoveNode(&fp.fp_hdr, &pool[victim].link);
                    removed[victim] = true;
                }
                break;
            }
            case 1:
                if (next_new < 40) {
                    if (rng() % 2)
                        AppendNode(&fp.fp_hdr, &pool[next_new].link);
                    else
                        InsertFirstNode(&fp.fp_hdr, &pool[next_new].link);
                    next_new++;
                }
                break;
            default:
                break;
            }
        }
        for (int w = 0; w < 2; w++) {
            // Visited in order, only initial nodes, each live when visited.
            EXPECT_TRUE(std::is_sorted(seen[w].begin(), seen[w].end()));
            for (int id : seen[w])
                EXPECT_LT(id, initial);
            // Every initial node still on the list was visited.
            for (int id = 0; id < initial; id++) {
                // A node that is gone by now may have been removed before or after its visit, so
                // only the survivors can be demanded.
                if (!removed[id]) {
                    EXPECT_NE(std::find(seen[w].begin(), seen[w].end(), id), seen[w].end()) << id;
                }
            }
            FpClearMarker(&fp, it[w]);
        }
        // The list holds exactly the live nodes, markers gone.
        for (Link_t *n = fp.fp_hdr.h_first; n != nullptr; n = n->n_next) {
            // This must stop the test before the cast below, as a leftover marker has no record to
            // read.
            ASSERT_NE(n->n_data, nullptr);
            EXPECT_FALSE(removed[static_cast<Item *>(n->n_data)->id]);
        }
        while (RemoveFirstNode(&fp.fp_hdr) != nullptr) {
        }
    }
}

}  // namespace
