// Shows the shared containers at work: a splay-tree cache answering
// nearest-neighbour lookups, a red-black tree grouping duplicate keys, a list
// iteration that survives removals, and a string-keyed hash table.
#include <cstdio>
#include <initializer_list>
#include "common/zrlist.h"
#include "common/zrrbtree.h"
#include "common/zrsplay.h"
#include "libutil/zrhash.h"

namespace {

// Runs four independent demonstrations, each building its container from local data, querying it
// and printing the answers. The tree and list nodes sit inside the Extent itself, so those
// containers link into the caller's array and the array must outlive the linkage. The void
// pointers they hand back are the Extent addresses given at insertion, which the code casts back.
struct Extent {
    uint64_t start;
    uint64_t len;
    ZrSplayNode_t node;
    Link_t link;
};

// Places a key against the half-open range from nodekey to nodekey + len. For the extent at 128
// with length 64, 191 is Equal while 192 is already Gt.
ZrSplayResult_t InExtent(uint64_t key, uint64_t nodekey, void *info)
{
    const Extent *e = static_cast<const Extent *>(info);
    if (key < nodekey)
        return Lt;
    return key >= nodekey + e->len ? Gt : Equal;
}

void Splay()
{
    Extent ext[4] = {{0, 64, {}, {}}, {128, 64, {}, {}}, {256, 32, {}, {}}, {512, 128, {}, {}}};
    ZrSplayTree_t t;
    ZrSplayInit(&t, nullptr, 0);
    for (Extent &e : ext)
        if (ZrSplayInsert(&t, e.start, &e, &e.node) != 0)
            return;
    printf("splay tree: %u extents\n", t.r_count);
    // Blocks 130 and 600 lie in the extents at 128 and 512. Block 200 falls after the end at 192,
    // between 128 and 256. Block 700 is past the last end, 640, so it has no upper neighbour and
    // -1 is printed.
    for (uint64_t block : {130ULL, 200ULL, 600ULL, 700ULL}) {
        void *info = nullptr, *lt = nullptr, *gt = nullptr;
        int rc = ZrSplayFind(&t, InExtent, block, &info, &lt, &gt);
        if (rc == 0)
            printf("  block %llu lies in extent at %llu\n", static_cast<unsigned long long>(block),
                   static_cast<unsigned long long>(static_cast<Extent *>(info)->start));
        else
            printf("  block %llu is a hole between %lld and %lld\n", static_cast<unsigned long long>(block),
                   lt ? static_cast<long long>(static_cast<Extent *>(lt)->start) : -1LL,
                   gt ? static_cast<long long>(static_cast<Extent *>(gt)->start) : -1LL);
    }
    // Unlinks the nodes while ext still exists, since they are part of it.
    for (Extent &e : ext)
        ZrSplayDelete(&t, e.start, &e.node);
}

void RedBlack()
{
    RbTree_t t;
    // The mask leaves the low byte out of comparisons: 0x100, 0x1FF and 0x180 form group 0x100,
    // while 0x2A0 and 0x205 form group 0x200.
    if (RbtCreate(&t, nullptr, ~0xFFULL) != 0)
        return;
    const char *names[] = {"a", "b", "c", "d", "e"};
    uint64_t keys[] = {0x100, 0x2A0, 0x1FF, 0x180, 0x205};
    for (int i = 0; i < 5; i++)
        if (RbtInsert(&t, keys[i], const_cast<char *>(names[i])) != 0)
            return;
    printf("red-black tree, groups by key & ~0xFF:\n");
    for (RbNode_t *n = RbtBegin(&t); n != RbtEnd(&t); n = RbtNext(&t, n)) {
        // A node leads its group when the list it is linked on is its own head. Without this test,
        // duplicates met during the walk would start groups again.
        if (HdrNode(&n->link) != &n->head)
            continue;  // show each group once, from its leader
        printf("  group 0x%llx:", static_cast<unsigned long long>(n->key & ~0xFFULL));
        for (RbNode_t *m = n; m != nullptr; m = RbtNextDup(m))
            printf(" %s(0x%llx)", static_cast<const char *>(RbtInfo(m)), static_cast<unsigned long long>(m->key));
        printf("\n");
    }
    RbtNuke(&t);
}

void Markers()
{
    Extent ext[5] = {};
    FpHdr_t list;
    FpInitHdr(&list);
    for (int i = 0; i < 5; i++) {
        ext[i].start = static_cast<uint64_t>(i);
        // InitNode ties the link to its Extent, so the iteration can return the Extent and not the
        // link.
        InitNode(&ext[i].link, &ext[i]);
        AppendNode(&list.fp_hdr, &ext[i].link);
    }
    printf("marker iteration removing each visited node and node 3:");
    // The marker keeps the position while nodes disappear. Node 3 is removed during the visit to
    // node 1, so the output is 0 1 2 4. Each node is removed exactly once, and the list ends
    // empty.
    int it = FpSetMarker(&list);
    while (void *d = FpIterate(&list, it)) {
        Extent *e = static_cast<Extent *>(d);
        printf(" %llu", static_cast<unsigned long long>(e->start));
        RemoveNode(&list.fp_hdr, &e->link);
        if (e->start == 1)
            RemoveNode(&list.fp_hdr, &ext[3].link);
    }
    FpClearMarker(&list, it);
    printf("\n");
}

void Hash()
{
    void *h = qv_hash_create(17);
    if (h == nullptr)
        return;
    // The table is given addresses, not numbers, so a search for "fs02" leads to ids[1], which is
    // 2.
    static int ids[] = {1, 2, 3};
    (void)qv_hash_insert(h, "fs01", &ids[0]);
    (void)qv_hash_insert(h, "fs02", &ids[1]);
    (void)qv_hash_insert(h, "archive", &ids[2]);
    printf("hash table: %u names, \"fs02\" -> %d, qv_name_hash(\"a\") = %u\n", qv_hash_count(h),
           *static_cast<int *>(qv_hash_search(h, "fs02")), qv_name_hash("a"));
    printf("hash table of 0 chains: %s\n", qv_hash_create(0) == nullptr ? "refused" : "created");
    qv_hash_destroy(h);
}

}  // namespace

int main()
{
    Splay();
    RedBlack();
    Markers();
    Hash();
    return 0;
}
