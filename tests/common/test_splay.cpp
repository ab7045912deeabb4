/*
 * Checks a splay tree with unique 64-bit keys whose nodes are either embedded in the caller's
 * records or allocated by the tree. SplayModel runs random operations on the tree and on a
 * std::map, comparing results and neighbours at each step and the whole contents at intervals.
 * InOrder validates the structure, while PreOrder and LevelOrder work out from the raw links the
 * sequences that ZrSplayIterate has to produce. Further tests cover long ascending runs, boundary
 * cases, comparisons supplied by the caller and, in the kernel build, which allocations are made
 * and how their failure is handled.
 */
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <vector>
#include "common/zrsplay.h"
#include "include/zrerror.h"
#include "tests/common/container_test.h"

namespace {

// The key is stored beside the node so that InOrder can confirm that a node's info pointer leads
// to the right record.
struct Rec {
    uint64_t key;
    ZrSplayNode_t node;
};

// In-order contents after checking the search order, magic and count.
std::vector<uint64_t> InOrder(ZrSplayTree_t *t)
{
    std::vector<uint64_t> keys;
    // A std::function is used because the lambda has to call itself by name.
    std::function<void(ZrSplayNode_t *)> walk = [&](ZrSplayNode_t *n) {
        if (n == nullptr)
            return;
        walk(n->left);
        EXPECT_EQ(n->magic, ZRSPLAY_NODE_MAGIC);
        // This cast requires a Rec behind each info pointer, so InOrder does not suit trees filled
        // with null or with extents.
        EXPECT_EQ(static_cast<Rec *>(n->info)->key, n->key);
        keys.push_back(n->key);
        walk(n->right);
    };
    walk(t->r_root);
    // The comparison is strict, so a duplicate key fails just like a misplaced one.
    for (size_t i = 1; i < keys.size(); i++)
        EXPECT_LT(keys[i - 1], keys[i]);
    EXPECT_EQ(t->r_count, keys.size());
    return keys;
}

// Visit orders of the current shape, computed independently.
std::vector<ZrSplayNode_t *> PreOrder(ZrSplayNode_t *root)
{
    std::vector<ZrSplayNode_t *> out;
    std::function<void(ZrSplayNode_t *)> walk = [&](ZrSplayNode_t *n) {
        if (n == nullptr)
            return;
        // A node is recorded before its children, left subtree ahead of right.
        out.push_back(n);
        walk(n->left);
        walk(n->right);
    };
    walk(root);
    return out;
}

// Goes through the tree level by level, left to right, using a queue: each node taken from the
// front puts its children at the back.
std::vector<ZrSplayNode_t *> LevelOrder(ZrSplayNode_t *root)
{
    std::vector<ZrSplayNode_t *> out;
    std::deque<ZrSplayNode_t *> q;
    if (root != nullptr)
        q.push_back(root);
    while (!q.empty()) {
        ZrSplayNode_t *n = q.front();
        q.pop_front();
        out.push_back(n);
        if (n->left)
            q.push_back(n->left);
        if (n->right)
            q.push_back(n->right);
    }
    return out;
}

// Returning 0 lets the walk go on; data is the vector that receives the nodes.
int Collect(ZrSplayNode_t *n, void *data)
{
    static_cast<std::vector<ZrSplayNode_t *> *>(data)->push_back(n);
    return 0;
}

// Returns nonzero on the third node, which must end the walk early.
int StopAtThird(ZrSplayNode_t *n, void *data)
{
    auto *v = static_cast<std::vector<ZrSplayNode_t *> *>(data);
    v->push_back(n);
    return v->size() == 3 ? 1 : 0;
}

// Turns a missing neighbour into null, the value find reports in that case.
void *InfoOf(const std::map<uint64_t, Rec *> &m, std::map<uint64_t, Rec *>::const_iterator it)
{
    return it == m.end() ? nullptr : it->second;
}

// Keys with collisions, both ends of the range and the top bit.
std::vector<uint64_t> CandidateKeys()
{
    std::vector<uint64_t> keys;
    // Multiples of 3 leave gaps, so adding one to such a key gives a value that lies between two
    // candidates.
    for (uint64_t k = 0; k < 150; k++)
        keys.push_back(k * 3);
    for (uint64_t k : std::initializer_list<uint64_t>{UINT64_MAX, UINT64_MAX - 1, 1ULL << 63, (1ULL << 63) - 1, 1ULL << 32})
        keys.push_back(k);
    return keys;
}

struct SplayModel : ContainerTest, testing::WithParamInterface<bool> {};

// Long random sequences against std::map: insert, find with neighbours,
// delete and nuke, with the tree's nodes either embedded or its own.
TEST_P(SplayModel, MatchesStdMap)
{
    const bool tree_allocates = GetParam();
    std::vector<uint64_t> cand = CandidateKeys();
    // Sized once and not grown afterwards, since embedded nodes are linked by address.
    std::vector<Rec> recs(cand.size());
    for (size_t i = 0; i < cand.size(); i++)
        recs[i].key = cand[i];
    std::map<uint64_t, Rec *> model;
    ZrSplayTree_t t;
    ZrSplayInit(&t, nullptr, tree_allocates ? ZRSPLAY_ALLOC_NODES : 0);
    std::mt19937_64 rng(42);

    for (int step = 0; step < 40000; step++) {
        size_t idx = rng() % cand.size();
        Rec *r = &recs[idx];
        // The sum can also land on another candidate: UINT64_MAX wraps to 0, and UINT64_MAX - 1
        // becomes UINT64_MAX. The lookups and removals below therefore ask the model whether the
        // key is present and do not rely on exact.
        uint64_t key = cand[idx] + (rng() % 8 == 0 ? 1 : 0);  // sometimes a key never inserted
        bool exact = key == cand[idx];
        switch (rng() % 4) {
        case 0: {
            // Only an unaltered key belongs to the record r, so a shifted one is not inserted.
            if (!exact)
                break;
            if (model.count(key)) {
                // A second node for a taken key is refused and left unmarked.
                Rec spare{key, {}};
                EXPECT_EQ(ZrSplayInsert(&t, key, &spare, tree_allocates ? nullptr : &spare.node), ZR_EEXIST);
                EXPECT_EQ(spare.node.magic, 0u);
            } else {
                int rc = ZrSplayInsert(&t, key, r, tree_allocates ? nullptr : &r->node);
                ASSERT_EQ(rc, ZR_OK);
                model[key] = r;
            }
            break;
        }
        case 1: {
            // The outputs start as a non-null junk value, so a neighbour that find fails to write
            // cannot pass for a correct null.
            void *info = reinterpret_cast<void *>(1), *lt = reinterpret_cast<void *>(1),
                 *gt = reinterpret_cast<void *>(1);
            int rc = ZrSplayFind(&t, nullptr, key, &info, &lt, &gt);
            auto it = model.find(key);
            // With keys 0, 3 and 6, looking up 3 expects neighbours 0 and 6, the key itself being
            // excluded. Looking up 4 expects 3 and 6, as the lower bound is 6 and its predecessor
            // 3.
            auto up = model.upper_bound(key);
            auto low = model.lower_bound(key);
            EXPECT_EQ(rc, it != model.end() ? ZR_OK : ZR_ENOENT);
            if (it != model.end()) {
                EXPECT_EQ(info, it->second);
            }
            EXPECT_EQ(gt, InfoOf(model, up)) << key;
            EXPECT_EQ(lt, low == model.begin() ? nullptr : std::prev(low)->second) << key;
            break;
        }
        case 2: {
            void *info = reinterpret_cast<void *>(1);
            int rc = ZrSplayNuke(&t, key, nullptr, &info);
            auto it = model.find(key);
            if (it != model.end()) {
                EXPECT_EQ(rc, ZR_OK);
                EXPECT_EQ(info, it->second);
                // An embedded node loses its magic on leaving the tree; a node the tree allocated
                // cannot be inspected any more.
                if (!tree_allocates) {
                    EXPECT_EQ(it->second->node.magic, 0u);
                }
                model.erase(it);
            } else {
                EXPECT_EQ(rc, ZR_ENOENT);
                // On a miss the output must be overwritten with null, not left at its starting
                // value.
                EXPECT_EQ(info, nullptr);
            }
            break;
        }
        case 3: {
            bool present = model.count(key) != 0;
            // The test for presence guards the subscript, which would otherwise add an empty entry
            // to the model. The tree takes a null node as well and then goes by the key alone.
            ZrSplayNode_t *node = (!tree_allocates && present) ? &model[key]->node : nullptr;
            EXPECT_EQ(ZrSplayDelete(&t, key, node), present ? ZR_OK : ZR_ENOENT);
            model.erase(key);
            break;
        }
        }
        if (step % 500 == 0) {
            std::vector<uint64_t> want;
            for (auto &kv : model)
                want.push_back(kv.first);
            ASSERT_EQ(InOrder(&t), want);
            std::vector<ZrSplayNode_t *> seen;
            // The last argument selects the order: 1 visits a node before its subtrees, 0 goes
            // level by level.
            ASSERT_EQ(ZrSplayIterate(&t, Collect, &seen, 1), ZR_OK);
            EXPECT_EQ(seen, PreOrder(t.r_root));
            seen.clear();
            ASSERT_EQ(ZrSplayIterate(&t, Collect, &seen, 0), ZR_OK);
            EXPECT_EQ(seen, LevelOrder(t.r_root));
        }
    }
    // Null is passed in both modes, so embedded nodes are also removed by key alone. The model is
    // left unchanged while it is being looped over.
    for (auto &kv : model)
        ASSERT_EQ(ZrSplayDelete(&t, kv.first, nullptr), ZR_OK);
    EXPECT_EQ(t.r_root, nullptr);
    EXPECT_EQ(t.r_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Nodes, SplayModel, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &p) { return p.param ? "TreeOwned" : "Embedded"; });

// Sequential inserts make a path; finds must still splay it correctly.
TEST_F(ContainerTest, SplaySequentialKeysAndDuplicateInsert)
{
    std::vector<Rec> recs(2000);
    ZrSplayTree_t t;
    ZrSplayInit(&t, nullptr, 0);
    for (size_t i = 0; i < recs.size(); i++) {
        recs[i].key = i;
        ASSERT_EQ(ZrSplayInsert(&t, i, &recs[i], &recs[i].node), ZR_OK);
    }
    // Key 5 was inserted early in the ascending run, so the duplicate has to be detected far from
    // the most recent insertions.
    Rec extra{5, {}};
    EXPECT_EQ(ZrSplayInsert(&t, 5, &extra, &extra.node), ZR_EEXIST);
    EXPECT_EQ(extra.node.magic, 0u);
    EXPECT_EQ(t.r_count, 2000u);
    void *info = nullptr;
    ASSERT_EQ(ZrSplayFind(&t, nullptr, 5, &info, nullptr, nullptr), ZR_OK);
    EXPECT_EQ(info, &recs[5]);
    EXPECT_EQ(t.r_root, &recs[5].node);  // found node is at the root
    EXPECT_EQ(InOrder(&t).size(), 2000u);
    // Even keys are removed with their node given and odd ones by key only; 1000 must remain in
    // between.
    for (size_t i = 0; i < recs.size(); i += 2)
        ASSERT_EQ(ZrSplayDelete(&t, i, &recs[i].node), ZR_OK);
    EXPECT_EQ(InOrder(&t).size(), 1000u);
    for (size_t i = 1; i < recs.size(); i += 2)
        ASSERT_EQ(ZrSplayDelete(&t, i, nullptr), ZR_OK);
    EXPECT_EQ(t.r_root, nullptr);
}

TEST_F(ContainerTest, SplayEdgeCases)
{
    ZrSplayTree_t t;
    ZrSplayInit(&t, nullptr, 0);
    EXPECT_EQ(t.r_dummy.magic, ZRSPLAY_NODE_MAGIC);
    // Non-null starting values prove that find writes null neighbours even when the tree is empty.
    void *lt = &t, *gt = &t, *info = nullptr;
    EXPECT_EQ(ZrSplayFind(&t, nullptr, 3, &info, &lt, &gt), ZR_ENOENT);
    EXPECT_EQ(lt, nullptr);
    EXPECT_EQ(gt, nullptr);
    EXPECT_EQ(ZrSplayIterate(&t, nullptr, nullptr, 0), ZR_OK);  // empty: no op needed
    EXPECT_EQ(ZrSplayDelete(&t, 3, nullptr), ZR_ENOENT);
    // The tree was set up without node allocation, so an insert has to bring its own node.
    EXPECT_EQ(ZrSplayInsert(&t, 3, nullptr, nullptr), ZR_EINVAL);

    Rec a{10, {}}, b{20, {}}, c{30, {}};
    // Inserted as 20, 10, 30, so neither end of the range arrives first.
    for (Rec *r : {&b, &a, &c})
        ASSERT_EQ(ZrSplayInsert(&t, r->key, r, &r->node), ZR_OK);
    EXPECT_EQ(a.node.flags, 0u);
    EXPECT_EQ(ZrSplayFind(&t, nullptr, 5, &info, &lt, &gt), ZR_ENOENT);
    EXPECT_EQ(lt, nullptr);
    EXPECT_EQ(gt, &a);
    EXPECT_EQ(ZrSplayFind(&t, nullptr, 35, &info, &lt, &gt), ZR_ENOENT);
    EXPECT_EQ(lt, &c);
    EXPECT_EQ(gt, nullptr);
    // A missing callback is tolerated on the empty tree above but reported once there are nodes to
    // visit.
    EXPECT_EQ(ZrSplayIterate(&t, nullptr, nullptr, 0), ZR_ENOENT);

    std::vector<ZrSplayNode_t *> seen;
    // A fourth node ensures that stopping at the third really leaves one unvisited.
    Rec d{40, {}};
    ASSERT_EQ(ZrSplayInsert(&t, d.key, &d, &d.node), ZR_OK);
    EXPECT_EQ(ZrSplayIterate(&t, StopAtThird, &seen, 1), ZR_EINTR);
    EXPECT_EQ(seen.size(), 3u);

    // The key is present, but the node handed in is the one for key 10, and that mismatch must
    // stop the delete.
    EXPECT_FAULT_CHECK((void)ZrSplayDelete(&t, 20, &a.node), "key == user_node->key");
    for (Rec *r : {&a, &b, &c, &d})
        ASSERT_EQ(ZrSplayDelete(&t, r->key, &r->node), ZR_OK);
}

// A caller's comparison: reverse order in the tree, and an extent-style
// range lookup passed to find.
struct Extent {
    uint64_t start;
    uint64_t len;
};

// Larger keys sort first: 200 against node key 100 yields Lt.
ZrSplayResult_t Reverse(uint64_t key, uint64_t nodekey, void *)
{
    return key > nodekey ? Lt : (key < nodekey ? Gt : Equal);
}

// Matches a key anywhere in the half-open range from start to start + len. The extent at 100 with
// length 50 covers 100 to 149, and 150 is already beyond it. The third argument is the info
// pointer of the node being compared, and the extents must not overlap for the search to have one
// answer.
ZrSplayResult_t InExtent(uint64_t key, uint64_t nodekey, void *info)
{
    const Extent *e = static_cast<const Extent *>(info);
    if (key < nodekey)
        return Lt;
    return key >= nodekey + e->len ? Gt : Equal;
}

TEST_F(ContainerTest, SplayCallerComparisons)
{
    ZrSplayTree_t t;
    ZrSplayInit(&t, Reverse, ZRSPLAY_ALLOC_NODES);
    Extent e[3] = {{0, 50}, {100, 50}, {200, 50}};
    for (Extent &x : e)
        ASSERT_EQ(ZrSplayInsert(&t, x.start, &x, nullptr), ZR_OK);
    void *info, *lt, *gt;
    // In reverse order "below" 100 is the larger key.
    EXPECT_EQ(ZrSplayFind(&t, nullptr, 150, &info, &lt, &gt), ZR_ENOENT);
    // The tree order is 200, 100, 0, so 150 falls between the first two: 200 comes before it and
    // 100 after it.
    EXPECT_EQ(lt, &e[2]);
    EXPECT_EQ(gt, &e[1]);
    for (Extent &x : e)
        ASSERT_EQ(ZrSplayDelete(&t, x.start, nullptr), ZR_OK);

    // The tree was emptied before being set up again, because it owns its nodes and a new start
    // would lose track of them.
    ZrSplayInit(&t, nullptr, ZRSPLAY_ALLOC_NODES);
    for (Extent &x : e)
        ASSERT_EQ(ZrSplayInsert(&t, x.start, &x, nullptr), ZR_OK);
    // The range comparison is used for this lookup only. It agrees with the ascending order in
    // which the extents were inserted, and that is what lets the descent find them.
    ASSERT_EQ(ZrSplayFind(&t, InExtent, 120, &info, &lt, &gt), ZR_OK);
    EXPECT_EQ(info, &e[1]);
    EXPECT_EQ(lt, &e[0]);
    EXPECT_EQ(gt, &e[2]);
    // 170 lies past the end of the second extent at 149 and before the third at 200, so these two
    // are the neighbours.
    EXPECT_EQ(ZrSplayFind(&t, InExtent, 170, &info, &lt, &gt), ZR_ENOENT);
    EXPECT_EQ(lt, &e[1]);
    EXPECT_EQ(gt, &e[2]);
    for (Extent &x : e)
        ASSERT_EQ(ZrSplayDelete(&t, x.start, nullptr), ZR_OK);
}

#ifdef ZR_KERNEL_BUILD
TEST_F(ContainerTest, SplayKernelMemoryFromRawZone)
{
    ZrSplayTree_t t;
    ZrSplayInit(&t, nullptr, ZRSPLAY_ALLOC_NODES);
    for (uint64_t k = 0; k < 20; k++)
        ASSERT_EQ(ZrSplayInsert(&t, k, nullptr, nullptr), ZR_OK);
    // One allocation per node, all through the no-sleep path and all still held.
    EXPECT_EQ(g_kern_zone.taken_nosleep, 20);
    EXPECT_EQ(g_kern_zone.live, 20);

    // A failed no-sleep allocation: 20, tree unchanged.
    g_kern_zone.fail_nosleep_after = 0;
    EXPECT_EQ(ZrSplayInsert(&t, 99, nullptr, nullptr), ZR_ENOMEM);
    EXPECT_EQ(t.r_count, 20u);
    EXPECT_EQ(ZrSplayFind(&t, nullptr, 99, nullptr, nullptr, nullptr), ZR_ENOENT);

    // The walk's work list fails part way: 20, and the list is given back.
    std::vector<ZrSplayNode_t *> seen;
    // Five allocations are too few for a level-order walk over 20 nodes, so it has to give up
    // midway.
    g_kern_zone.fail_nosleep_after = 5;
    EXPECT_EQ(ZrSplayIterate(&t, Collect, &seen, 0), ZR_ENOMEM);
    // Only the 20 tree nodes may still be held; the memory for the walk must have been returned
    // despite the error.
    EXPECT_EQ(g_kern_zone.live, 20);
    g_kern_zone.fail_nosleep_after = -1;

    // With bit 4 node allocation may sleep.
    ZrSplayTree_t s;
    ZrSplayInit(&s, nullptr, ZRSPLAY_ALLOC_NODES | ZRSPLAY_ALLOC_SLEEP);
    // No-sleep allocations now fail at once, so the insert can succeed only by taking the sleeping
    // path.
    g_kern_zone.fail_nosleep_after = 0;
    EXPECT_EQ(ZrSplayInsert(&s, 1, nullptr, nullptr), ZR_OK);
    EXPECT_EQ(g_kern_zone.taken_sleep, 1);
    EXPECT_EQ(ZrSplayDelete(&s, 1, nullptr), ZR_OK);
    // Lifts the limit before the first tree is emptied.
    g_kern_zone.fail_nosleep_after = -1;

    for (uint64_t k = 0; k < 20; k++)
        ASSERT_EQ(ZrSplayDelete(&t, k, nullptr), ZR_OK);
}
#endif

}  // namespace
