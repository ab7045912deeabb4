// Red-black tree (Cormen, Leiserson and Rivest) keyed by 64-bit keys, with
// equal keys allowed and optional groups of duplicates: two keys are
// duplicates when they agree in every bit of r_dupmask. The tree allocates its
// nodes and its sentinel. Nothing here locks.
#pragma once
#include <cstdint>
#include "common/zrbuild.h"
#include "common/zrlist.h"

#define RBT_MAGIC 0xBADBEDu

typedef enum { BLACK = 0, RED = 1 } RbNodeColor;

typedef enum {
    RbInval = 0,
    RbLt = 1,
    RbEqual = 2,
    RbGt = 3,
} RbCompareResult_t;

// (search key, node key, node info) -> where the key sorts relative to the node.
typedef RbCompareResult_t (*RbCompareFunc_t)(uint64_t f_key, uint64_t f_nodekey, void *f_info);

typedef struct _rbnode {
    struct _rbnode *left;    // the sentinel stands for every missing child
    struct _rbnode *right;
    struct _rbnode *parent;  // the sentinel above the root
    void *info;
    RbNodeColor color;
    uint32_t magic;          // RBT_MAGIC while in the tree, 0 after removal
    uint64_t key;
    ListHdr_t head;          // leader of a duplicate group: the group, own link first
    Link_t link;             // membership in the group's list (n_data = this node)
} RbNode_t;

typedef struct _rbtree {
    RbNode_t *r_root;            // the sentinel when empty
    RbNode_t *r_sentinel;        // black; parent, left and right point to itself
    RbCompareFunc_t r_compare;   // null: unsigned comparison of keys
    uint64_t r_dupmask;          // 0: no duplicate groups
    uint32_t r_depth;            // not used by the tree
    uint32_t r_spare;
} RbTree_t;

ZR_COMMON_NS_BEGIN

// 0, or 20 when the sentinel cannot be allocated.
[[nodiscard]] int RbtCreate(RbTree_t *f_tree, RbCompareFunc_t f_compare, uint64_t f_dupmask);
// 0, or 20 when the node cannot be allocated.
[[nodiscard]] int RbtInsert(RbTree_t *f_tree, uint64_t f_key, void *f_info);
// 0 with *f_info and (optional) *f_duplist, the header of the found node's
// group; 2 when absent. f_compare null: the tree's comparison.
[[nodiscard]] int RbtFind(RbTree_t *f_tree, RbCompareFunc_t f_compare, uint64_t f_key, void **f_info,
                          ListHdr_t **f_duplist);
// Removes the node with the key met first on the search path: 0, or 2.
int RbtDelete(RbTree_t *f_tree, uint64_t f_key);

// In-order walk: for (n = RbtBegin(t); n != RbtEnd(t); n = RbtNext(t, n)).
RbNode_t *RbtBegin(RbTree_t *f_tree);
RbNode_t *RbtNext(RbTree_t *f_tree, RbNode_t *f_node);
RbNode_t *RbtEnd(RbTree_t *f_tree);
void *RbtInfo(RbNode_t *f_node);
// The next node of the node's duplicate group, or null.
RbNode_t *RbtNextDup(RbNode_t *f_node);

// Frees every node and the sentinel; the tree is unusable until RbtCreate.
void RbtNuke(RbTree_t *f_tree);
// Frees only the sentinel, for a tree already emptied.
void RbtDestroy(RbTree_t *f_tree);

ZR_COMMON_NS_END
