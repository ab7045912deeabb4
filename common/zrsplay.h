// Top-down splay tree keyed by 64-bit keys. Nodes are embedded in the
// caller's records or, with ZRSPLAY_ALLOC_NODES, allocated by the tree. Every
// lookup rearranges the tree, so lookups need the owner's exclusive lock just
// as changes do. Keys are unique within a tree.
#pragma once
#include <cstdint>
#include "common/zrbuild.h"

#define ZRSPLAY_NODE_MAGIC 0xFEEDCAFEu

// Tree flags (r_flags); other bits are kept for the owner.
#define ZRSPLAY_ALLOC_NODES 0x1u  // the tree allocates and frees its own nodes
#define ZRSPLAY_ALLOC_SLEEP 0x4u  // kernel build: node allocation may sleep and does not fail

// Result of comparing a search key with a node.
typedef enum {
    Inval = 0,
    Lt = 1,     // the key sorts before the node
    Equal = 2,
    Gt = 3,
} ZrSplayResult_t;

typedef struct _zrsplaynode {
    struct _zrsplaynode *left;
    struct _zrsplaynode *right;
    void *info;       // the caller's record
    uint32_t magic;   // ZRSPLAY_NODE_MAGIC while in a tree, 0 after removal
    uint32_t flags;   // 0 on insertion; free for the caller
    uint64_t key;
} ZrSplayNode_t;

// (search key, node key, node info) -> where the key sorts relative to the node.
typedef ZrSplayResult_t (*ZrSplayCompare_t)(uint64_t f_key, uint64_t f_nodekey, void *f_info);
// (node, caller data) -> 0 to go on, anything else stops the walk.
typedef int (*ZrSplayIterate_t)(ZrSplayNode_t *f_node, void *f_data);

typedef struct _zrsplaytree {
    ZrSplayNode_t *r_root;       // null when empty
    ZrSplayCompare_t r_compare;  // null: unsigned comparison of keys
    uint32_t r_count;
    uint32_t r_flags;
    ZrSplayNode_t r_dummy;       // scratch header of the partial trees while splaying
} ZrSplayTree_t;

ZR_COMMON_NS_BEGIN

void ZrSplayInit(ZrSplayTree_t *f_tree, ZrSplayCompare_t f_compare, uint16_t f_flags);

// 0; ZR_EEXIST when the key is present; ZR_EINVAL when the tree does not
// allocate and f_node is null (or the comparison gave no order); ZR_ENOMEM
// when allocation fails.
[[nodiscard]] int ZrSplayInsert(ZrSplayTree_t *f_tree, uint64_t f_key, void *f_info, ZrSplayNode_t *f_node);

// 0 with *f_info set when found, else ZR_ENOENT. f_compare (or the tree's)
// orders the search. f_lt_info / f_gt_info (optional) receive the info of the
// nearest node below / above the key, or null.
[[nodiscard]] int ZrSplayFind(ZrSplayTree_t *f_tree, ZrSplayCompare_t f_compare, uint64_t f_key,
                              void **f_info, void **f_lt_info, void **f_gt_info);

// 0, or 2 when absent. A given f_node must carry f_key.
int ZrSplayDelete(ZrSplayTree_t *f_tree, uint64_t f_key, ZrSplayNode_t *f_node);
// As ZrSplayDelete; *f_info receives the removed node's info (null when absent).
int ZrSplayNuke(ZrSplayTree_t *f_tree, uint64_t f_key, ZrSplayNode_t *f_node, void **f_info);

// Visits every node without splaying: level order, or pre-order when
// f_depth_first. 0 when all were visited or the tree is empty; 2 when f_op is
// null; 20 when the work list cannot grow; 21 when f_op stopped the walk.
// f_op must not insert or remove nodes.
[[nodiscard]] int ZrSplayIterate(ZrSplayTree_t *f_tree, ZrSplayIterate_t f_op, void *f_data, int f_depth_first);

ZR_COMMON_NS_END
