/*
 * Checks a red-black tree that allows equal keys and links nodes whose keys agree under a mask
 * into duplicate groups. RbChecker recurses through the raw node structure, collects the nodes in
 * order, compares them with the public walk and then validates the group lists. RbModel applies
 * the same random inserts, finds and deletes to the tree and to a std::multimap, running the
 * checker at intervals. The remaining tests pin down the departure of a group's first node,
 * freeing a filled tree, misuse, and allocation failure in the kernel build.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include "common/zrrbtree.h"
#include "include/zrerror.h"
#include "tests/common/container_test.h"

namespace {

using Elem = std::pair<uint64_t, uintptr_t>;  // key, info

// The data pointer of a group link leads back to the tree node that contains the link.
RbNode_t *NodeOf(Link_t *l) { return static_cast<RbNode_t *>(l->n_data); }

// Checks every red-black property, the links, the sentinel and the duplicate
// groups; returns the elements in order.
struct RbChecker {
    RbTree_t *t;
    bool reverse;
    // Filled in order by Subtree, then read by Run and Groups, so Subtree has to come first.
    std::vector<RbNode_t *> nodes;

    // Returns the number of black nodes on a path down to the sentinel, counting the sentinel as
    // 1. A black node with two sentinel children gives 2, a red one gives 1. Both sides must agree
    // at each node.
    int Subtree(RbNode_t *n, RbNode_t *parent)
    {
        RbNode_t *nil = t->r_sentinel;
        if (n == nil)
            return 1;
        EXPECT_EQ(n->magic, RBT_MAGIC);
        EXPECT_EQ(n->parent, parent);
        // A red node may not have a red child. Reading the colour through a missing child works
        // because the sentinel stands there and is black.
        if (n->color == RED) {
            EXPECT_EQ(n->left->color, BLACK);
            EXPECT_EQ(n->right->color, BLACK);
        }
        int lh = Subtree(n->left, n);
        // Recording the node between its two subtrees is what puts the vector into tree order.
        nodes.push_back(n);
        int rh = Subtree(n->right, n);
        EXPECT_EQ(lh, rh) << "black heights differ below key " << n->key;
        return lh + (n->color == BLACK ? 1 : 0);
    }

    std::vector<Elem> Run()
    {
        RbNode_t *nil = t->r_sentinel;
        EXPECT_EQ(nil->color, BLACK);
        EXPECT_EQ(nil->left, nil);
        EXPECT_EQ(nil->right, nil);
        // The sentinel has to point to itself in all directions, so a parent link left over from
        // rebalancing is caught here.
        EXPECT_EQ(nil->parent, nil);
        // An empty tree passes too: its root is the sentinel, which is black and its own parent.
        EXPECT_EQ(t->r_root->color, BLACK);
        EXPECT_EQ(t->r_root->parent, nil);
        // One checker is run repeatedly, so the nodes of the previous run must go.
        nodes.clear();
        Subtree(t->r_root, nil);
        std::vector<Elem> out;
        for (size_t i = 0; i < nodes.size(); i++) {
            // Equal keys are allowed, hence the comparisons are not strict in either direction.
            if (i > 0 && reverse) {
                EXPECT_GE(nodes[i - 1]->key, nodes[i]->key);
            } else if (i > 0) {
                EXPECT_LE(nodes[i - 1]->key, nodes[i]->key);
            }
            out.emplace_back(nodes[i]->key, reinterpret_cast<uintptr_t>(nodes[i]->info));
        }
        // The public walk agrees with the shape.
        size_t i = 0;
        for (RbNode_t *n = RbtBegin(t); n != RbtEnd(t); n = RbtNext(t, n), i++) {
            EXPECT_LT(i, nodes.size());
            // A failed expectation does not end the loop, so an overlong walk must be kept from
            // reading past the vector.
            if (i < nodes.size()) {
                EXPECT_EQ(n, nodes[i]);
            }
        }
        EXPECT_EQ(i, nodes.size());
        Groups();
        return out;
    }

    // Every node is in exactly one group list, led by the node whose head
    // holds it with its own link first; members have empty heads; a group
    // holds exactly the nodes whose keys agree in the mask.
    void Groups()
    {
        // Without a mask each node counts as its own group, keyed by its address. With mask ~0xFF,
        // keys 0x100 and 0x1FF both map to 0x100 and belong together.
        auto group_key = [&](RbNode_t *n) {
            return t->r_dupmask ? (n->key & t->r_dupmask) : reinterpret_cast<uintptr_t>(n);
        };
        std::map<uint64_t, std::set<RbNode_t *>> by_mask;
        for (RbNode_t *n : nodes)
            by_mask[group_key(n)].insert(n);
        std::set<RbNode_t *> in_some_group;
        for (RbNode_t *n : nodes) {
            ListHdr_t *hdr = HdrNode(&n->link);
            // The asserting macros return from the function they are in, which needs a void
            // result; Run returns a vector and therefore uses expectations only.
            ASSERT_NE(hdr, nullptr);
            ASSERT_NE(hdr->h_first, nullptr);
            RbNode_t *leader = NodeOf(hdr->h_first);
            EXPECT_EQ(hdr, &leader->head);
            // A group is examined once, from its leader. For other members it is enough that their
            // own head is unused.
            if (leader != n) {
                EXPECT_TRUE(EmptyList(&n->head));
                continue;
            }
            std::set<RbNode_t *> members;
            for (RbNode_t *m = leader; m != nullptr; m = RbtNextDup(m)) {
                EXPECT_EQ(m->magic, RBT_MAGIC);
                EXPECT_EQ(HdrNode(&m->link), hdr);
                // A repeated node means a loop in the list; the second set spots a node that sits
                // in two groups.
                EXPECT_TRUE(members.insert(m).second);
                EXPECT_TRUE(in_some_group.insert(m).second);
            }
            // Comparing with the full expected set also catches one group split over two lists.
            EXPECT_EQ(members, by_mask[group_key(n)]);
        }
        EXPECT_EQ(in_some_group.size(), nodes.size());
    }
};

// Swaps the two outcomes so that larger keys come first: key 5 against node key 3 gives RbLt and
// goes to the left.
RbCompareResult_t Reverse(uint64_t key, uint64_t nodekey, void *)
{
    return key > nodekey ? RbLt : (key < nodekey ? RbGt : RbEqual);
}

struct RbModel : ContainerTest, testing::WithParamInterface<std::tuple<uint64_t, bool>> {};

// Long random sequences against std::multimap, with many equal keys and
// duplicate groups under several masks.
TEST_P(RbModel, MatchesStdMultimap)
{
    const uint64_t mask = std::get<0>(GetParam());
    const bool reverse = std::get<1>(GetParam());
    RbTree_t t;
    ASSERT_EQ(RbtCreate(&t, reverse ? Reverse : nullptr, mask), ZR_OK);
    RbChecker check{&t, reverse, {}};
    std::multimap<uint64_t, uintptr_t> model;
    std::mt19937_64 rng(1234 + mask);
    // Each insert gets its own nonzero value, which tells elements with the same key apart.
    uintptr_t next_info = 1;
    auto pick_key = [&]() -> uint64_t {
        switch (rng() % 3) {
        // This yields 32 possible keys. For example 0x100, 0x140, 0x180 and 0x1C0 form one group
        // under mask ~0xFF, while all 32 fall together under ~0xFFF.
        case 0: return (rng() % 8) << 8 | (rng() % 4) * 0x40;  // few keys, several groups
        case 1: return rng() % 4096;
        default: return rng();                                 // anywhere, top bit too
        }
    };
    std::vector<uint64_t> recent;

    for (int step = 0; step < 20000; step++) {
        // About half the steps reuse one of the last 64 inserted keys; fully random ones would
        // hardly ever hit an element or create a duplicate.
        uint64_t key = (!recent.empty() && rng() % 2) ? recent[rng() % recent.size()] : pick_key();
        switch (rng() % 6) {
        case 0:
        case 1: {
            uintptr_t info = next_info++;
            ASSERT_EQ(RbtInsert(&t, key, reinterpret_cast<void *>(info)), ZR_OK);
            model.emplace(key, info);
            recent.push_back(key);
            if (recent.size() > 64)
                recent.erase(recent.begin());
            break;
        }
        case 2: {
            void *info = nullptr;
            ListHdr_t *dups = nullptr;
            // The null comparison makes find use the tree's own order, which the reversed tree
            // depends on.
            int rc = RbtFind(&t, nullptr, key, &info, &dups);
            auto range = model.equal_range(key);
            if (range.first == range.second) {
                EXPECT_EQ(rc, ZR_ENOENT);
                break;
            }
            ASSERT_EQ(rc, ZR_OK);
            // Which of several equal keys is found is left open, so any element the model holds
            // under this key will do.
            bool in_model = false;
            for (auto it = range.first; it != range.second; ++it)
                in_model |= it->second == reinterpret_cast<uintptr_t>(info);
            EXPECT_TRUE(in_model);
            bool in_group = false;
            for (Link_t *l = dups->h_first; l != nullptr; l = l->n_next)
                in_group |= NodeOf(l)->info == info;
            EXPECT_TRUE(in_group);
            break;
        }
        default: {
            // Delete removes the element that find reports.
            void *info = nullptr;
            // Delete reports only a status, so find has to run first to reveal which of the equal
            // elements is about to go; the model must drop that same one.
            int found = RbtFind(&t, nullptr, key, &info, nullptr);
            int rc = RbtDelete(&t, key);
            EXPECT_EQ(rc, found);
            if (rc == ZR_OK) {
                auto range = model.equal_range(key);
                auto it = std::find_if(range.first, range.second,
                                       [&](auto &kv) { return kv.second == reinterpret_cast<uintptr_t>(info); });
                ASSERT_NE(it, range.second);
                model.erase(it);
            }
            break;
        }
        }
        // The check visits the whole tree, so it runs every 1000 steps and once more after the
        // last one.
        if (step % 1000 == 0 || step == 19999) {
            std::vector<Elem> got = check.Run();
            std::vector<Elem> want(model.begin(), model.end());
            if (reverse)
                std::stable_sort(got.begin(), got.end(), [](auto &a, auto &b) { return a.first < b.first; });
            // Equal keys may sit in any order: compare as sorted pairs.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            ASSERT_EQ(got, want) << "step " << step;
        }
    }
    // Drain: everything goes, through the delete path.
    while (!model.empty()) {
        uint64_t key = model.begin()->first;
        void *info = nullptr;
        ASSERT_EQ(RbtFind(&t, nullptr, key, &info, nullptr), ZR_OK);
        ASSERT_EQ(RbtDelete(&t, key), ZR_OK);
        auto range = model.equal_range(key);
        model.erase(std::find_if(range.first, range.second,
                                 [&](auto &kv) { return kv.second == reinterpret_cast<uintptr_t>(info); }));
        // Zero is also a multiple of 499, so the final check sees the empty tree.
        if (model.size() % 499 == 0)
            check.Run();
    }
    EXPECT_EQ(RbtBegin(&t), RbtEnd(&t));
    RbtDestroy(&t);
}

// Mask 0 switches groups off, all ones groups equal keys only, and the other two ignore the low 8
// or 12 bits.
INSTANTIATE_TEST_SUITE_P(Masks, RbModel,
                         testing::Values(std::make_tuple(0ULL, false), std::make_tuple(~0xFFULL, false),
                                         std::make_tuple(~0ULL, false), std::make_tuple(~0xFFFULL, true)),
                         [](const testing::TestParamInfo<std::tuple<uint64_t, bool>> &p) {
                             uint64_t m = std::get<0>(p.param);
                             const char *name = m == 0 ? "NoGroups" : m == ~0ULL ? "EqualKeys" : m == ~0xFFULL ? "Low8Free" : "Low12Free";
                             return std::string(name) + (std::get<1>(p.param) ? "Reverse" : "");
                         });

TEST_F(ContainerTest, RbDuplicateGroupLeaderLeaves)
{
    RbTree_t t;
    ASSERT_EQ(RbtCreate(&t, nullptr, ~0xFFULL), ZR_OK);
    EXPECT_EQ(RbtBegin(&t), RbtEnd(&t));
    int a, b, c, d;
    ASSERT_EQ(RbtInsert(&t, 0x100, &a), ZR_OK);
    ASSERT_EQ(RbtInsert(&t, 0x1FF, &b), ZR_OK);
    // This key falls between the arrivals of the 0x100 group, so a wrong grouping would show in
    // the order below.
    ASSERT_EQ(RbtInsert(&t, 0x200, &d), ZR_OK);  // another group
    ASSERT_EQ(RbtInsert(&t, 0x180, &c), ZR_OK);

    ListHdr_t *grp = nullptr, *grp2 = nullptr;
    void *info = nullptr;
    ASSERT_EQ(RbtFind(&t, nullptr, 0x1FF, &info, &grp), ZR_OK);
    EXPECT_EQ(info, &b);
    ASSERT_EQ(RbtFind(&t, nullptr, 0x100, &info, &grp2), ZR_OK);
    // Any member leads to the same list header, the one inside the leader.
    EXPECT_EQ(grp, grp2);
    std::vector<void *> order;
    for (RbNode_t *n = NodeOf(grp->h_first); n != nullptr; n = RbtNextDup(n))
        order.push_back(RbtInfo(n));
    EXPECT_EQ(order, (std::vector<void *>{&a, &b, &c}));  // leader first, then in arrival order

    // The group's header lives in the node being deleted, so the list has to move to the head of
    // the next member, b. The old grp pointer is dead afterwards and is fetched again.
    ASSERT_EQ(RbtDelete(&t, 0x100), ZR_OK);
    ASSERT_EQ(RbtFind(&t, nullptr, 0x1FF, &info, &grp), ZR_OK);
    order.clear();
    for (RbNode_t *n = NodeOf(grp->h_first); n != nullptr; n = RbtNextDup(n))
        order.push_back(RbtInfo(n));
    EXPECT_EQ(order, (std::vector<void *>{&b, &c}));
    // Two keys with the same masked value remain, but a lookup compares the full key and must not
    // settle for them.
    EXPECT_EQ(RbtDelete(&t, 0x100), ZR_ENOENT);
    RbChecker{&t, false, {}}.Run();

    ASSERT_EQ(RbtFind(&t, nullptr, 0x200, &info, &grp2), ZR_OK);
    EXPECT_EQ(info, &d);
    EXPECT_EQ(grp2->h_first, grp2->h_last);  // a group of one
    RbtNuke(&t);
    EXPECT_EQ(t.r_sentinel, nullptr);
}

TEST_F(ContainerTest, RbNukeFreesEverything)
{
    RbTree_t t;
    ASSERT_EQ(RbtCreate(&t, nullptr, 0), ZR_OK);
    // 7919 and 1000 share no factor, so this visits each key from 0 to 999 once in scattered
    // order: 0, 919, 838 and so on.
    for (uint64_t k = 0; k < 1000; k++)
        ASSERT_EQ(RbtInsert(&t, k * 7919 % 1000, nullptr), ZR_OK);
    RbChecker{&t, false, {}}.Run();
    RbtNuke(&t);  // leaks would show under the sanitizer or in the zone books
}

TEST_F(ContainerTest, RbMisuseStops)
{
    RbTree_t t;
    ASSERT_EQ(RbtCreate(&t, nullptr, 0), ZR_OK);
    // A zeroed node lacks the magic value that the accessors demand.
    RbNode_t fake{};
    EXPECT_PANIC_CHECK(RbtInfo(&fake), "rbp->magic == RBT_MAGIC");
    EXPECT_PANIC_CHECK(RbtNextDup(&fake), "rbp->magic == RBT_MAGIC");
    EXPECT_PANIC_CHECK(RbtNext(&t, &fake), "i->magic == RBT_MAGIC");
    RbtDestroy(&t);
}

#ifdef ZR_KERNEL_BUILD
TEST_F(ContainerTest, RbKernelMemoryFromRawZone)
{
    RbTree_t t;
    // The counter is the number of no-sleep allocations that may still succeed; 0 fails the very
    // first, the sentinel.
    g_kern_zone.fail_nosleep_after = 0;
    EXPECT_EQ(RbtCreate(&t, nullptr, 0), ZR_ENOMEM);
    g_kern_zone.fail_nosleep_after = 3;  // the sentinel and two nodes
    ASSERT_EQ(RbtCreate(&t, nullptr, 0), ZR_OK);
    ASSERT_EQ(RbtInsert(&t, 1, nullptr), ZR_OK);
    ASSERT_EQ(RbtInsert(&t, 2, nullptr), ZR_OK);
    EXPECT_EQ(RbtInsert(&t, 3, nullptr), ZR_ENOMEM);
    // The failed insert must leave no trace of key 3.
    EXPECT_EQ(RbtFind(&t, nullptr, 3, nullptr, nullptr), ZR_ENOENT);
    EXPECT_EQ(RbChecker({&t, false, {}}).Run().size(), 2u);
    // All of the tree's memory came through the no-sleep path.
    EXPECT_EQ(g_kern_zone.taken_sleep, 0);
    g_kern_zone.fail_nosleep_after = -1;
    RbtNuke(&t);
}
#endif

}  // namespace
