// Top-down splay tree (Sleator and Tarjan). The splay needs no memory and no
// recursion: the tree's own r_dummy node heads the two partial trees. Built
// into libutil and, with ZR_KERNEL_BUILD, into the kernel client.
#include "common/zrsplay.h"
#include "include/zrerror.h"
#include "common/zrplatform.h"

// Keeps unique keys in a binary tree that moves the last node reached by a search to the root.
// Insertion, lookup and removal build on that: after ZrSplay the key's place is at the root, so
// linking, reading or unlinking happens there. The searches also collect the nearest nodes on both
// sides, which ZrSplayFind can report. Splaying uses r_dummy inside the tree as scratch space, so
// two operations on one tree must not overlap, even lookups. ZrSplayInit must precede other calls,
// and ZrSplayIterate walks with its own work list and leaves the shape alone.
ZR_COMMON_NS_BEGIN

namespace {

// Nearest nodes below and above the key among those passed on the search path.
struct SplayNear {
    ZrSplayNode_t *lt;
    ZrSplayNode_t *gt;
};

inline ZrSplayResult_t compare_node(ZrSplayCompare_t f_compare, uint64_t f_key, ZrSplayNode_t *f_node)
{
    if (f_compare != NULL)
        return f_compare(f_key, f_node->key, f_node->info);
    return f_key < f_node->key ? Lt : (f_key > f_node->key ? Gt : Equal);
}

// Compares once and records the node as a neighbour candidate. The search
// path descends towards the key, so the last candidate on each side is the
// nearest one.
inline ZrSplayResult_t visit(ZrSplayCompare_t f_compare, uint64_t f_key, ZrSplayNode_t *f_node,
                             SplayNear *f_near)
{
    // Searching 25 in a root 20 with children 10 and 30 records 20 as lt and then 30 as gt. Equal
    // records nothing.
    ZrSplayResult_t res = compare_node(f_compare, f_key, f_node);
    if (res == Gt)
        f_near->lt = f_node;
    else if (res == Lt)
        f_near->gt = f_node;
    return res;
}

// Splays the node with the key, or the last node of its search path, to the
// root of a non-empty tree. Returns the comparison of the key with the new
// root (Equal when found). Every node is compared once.
ZrSplayResult_t ZrSplay(ZrSplayTree_t *f_tree, ZrSplayCompare_t f_compare, uint64_t f_key, SplayNear *f_near)
{
    // The two halves of the header are crossed: hold->right heads the left partial tree, whose
    // keys lie below the search key, and hold->left heads the right one.
    ZrSplayNode_t *hold = &f_tree->r_dummy;
    hold->left = NULL;
    hold->right = NULL;
    ZrSplayNode_t *l = hold;  // right-most node of the left partial tree
    ZrSplayNode_t *r = hold;  // left-most node of the right partial tree
    ZrSplayNode_t *t = f_tree->r_root;
    ZrSplayResult_t res = visit(f_compare, f_key, t, f_near);
    for (;;) {
        if (res == Lt) {
            ZrSplayNode_t *y = t->left;
            if (y == NULL)
                break;
            ZrSplayResult_t ry = visit(f_compare, f_key, y, f_near);
            if (ry == Lt) {
                // zig-zig: rotate right, then link the new top to the right tree
                t->left = y->right;
                y->right = t;
                t = y;
                // Stopping here keeps res correct: it is Lt for the old t, and y, the new t, also
                // compared Lt.
                if (t->left == NULL)
                    break;
                r->left = t;
                r = t;
                t = t->left;
                res = visit(f_compare, f_key, t, f_near);
            } else {
                // Only t is linked away. y becomes the current node and its result ry is carried
                // into the next round, so it is not compared again.
                r->left = t;
                r = t;
                t = y;
                res = ry;
            }
        } else if (res == Gt) {
            ZrSplayNode_t *y = t->right;
            if (y == NULL)
                break;
            ZrSplayResult_t ry = visit(f_compare, f_key, y, f_near);
            // Mirror of the left side: rotate left, then link the new top into the left partial
            // tree.
            if (ry == Gt) {
                t->right = y->left;
                y->left = t;
                t = y;
                if (t->right == NULL)
                    break;
                l->right = t;
                l = t;
                t = t->right;
                res = visit(f_compare, f_key, t, f_near);
            } else {
                l->right = t;
                l = t;
                t = y;
                res = ry;
            }
        } else {
            break;  // Equal, or a comparison without an order
        }
    }
    // t's subtrees fill the open inner ends of the partial trees before those trees are hung under
    // t. If a partial tree is empty, l or r is still hold, and the same statements simply give t
    // its own subtree back.
    l->right = t->left;
    r->left = t->right;
    t->left = hold->right;
    t->right = hold->left;
    hold->left = NULL;
    hold->right = NULL;
    f_tree->r_root = t;
    return res;
}

// Brings the smallest node of a non-empty subtree to its top.
ZrSplayNode_t *ZrSplayLeft(ZrSplayTree_t *f_tree, ZrSplayNode_t *f_top)
{
    // Only hold->left is needed, because no node sorts below the minimum and the left partial tree
    // would stay empty. r_root is not changed here; the caller attaches the result.
    ZrSplayNode_t *hold = &f_tree->r_dummy;
    hold->left = NULL;
    ZrSplayNode_t *r = hold;
    ZrSplayNode_t *t = f_top;
    while (t->left != NULL) {
        ZrSplayNode_t *y = t->left;
        t->left = y->right;
        y->right = t;
        t = y;
        if (t->left == NULL)
            break;
        r->left = t;
        r = t;
        t = t->left;
    }
    // t has no left child now. Its right subtree goes to the open end of the collected nodes,
    // which then become its right side.
    r->left = t->right;
    t->right = hold->left;
    hold->left = NULL;
    return t;
}

// A null subtree gives null, which ZrSplayFind passes on as a missing neighbour.
inline ZrSplayNode_t *subtree_min(ZrSplayNode_t *f_node)
{
    if (f_node != NULL)
        while (f_node->left != NULL)
            f_node = f_node->left;
    return f_node;
}

inline ZrSplayNode_t *subtree_max(ZrSplayNode_t *f_node)
{
    if (f_node != NULL)
        while (f_node->right != NULL)
            f_node = f_node->right;
    return f_node;
}

// The magic is cleared in both modes, but storage is freed only if the tree allocated it.
// Otherwise the memory stays with the caller.
inline void release_node(ZrSplayTree_t *f_tree, ZrSplayNode_t *f_node)
{
    f_node->magic = 0;
    if (f_tree->r_flags & ZRSPLAY_ALLOC_NODES)
        zrc_free(f_node, sizeof *f_node);
}

// One pending node of ZrSplayIterate. The entry belongs to the walk; the tree node it points to
// does not.
struct SplayWork {
    ZrSplayNode_t *node;
    SplayWork *next;
};

void free_work(SplayWork *f_head)
{
    while (f_head != NULL) {
        // The link has to be read before its entry is freed.
        SplayWork *next = f_head->next;
        zrc_free(f_head, sizeof *f_head);
        f_head = next;
    }
}

}  // namespace

// Sets the tree to empty without freeing nodes, so a tree in use has to be emptied first.
void ZrSplayInit(ZrSplayTree_t *f_tree, ZrSplayCompare_t f_compare, uint16_t f_flags)
{
    f_tree->r_root = NULL;
    f_tree->r_compare = f_compare;
    f_tree->r_count = 0;
    f_tree->r_flags = f_flags;
    f_tree->r_dummy.left = NULL;
    f_tree->r_dummy.right = NULL;
    f_tree->r_dummy.info = NULL;
    f_tree->r_dummy.magic = ZRSPLAY_NODE_MAGIC;
    f_tree->r_dummy.flags = 0;
    f_tree->r_dummy.key = 0;
}

// With ZRSPLAY_ALLOC_NODES f_node is ignored and a node is allocated. Otherwise f_node itself is
// linked in and must stay valid until it is removed.
int ZrSplayInsert(ZrSplayTree_t *f_tree, uint64_t f_key, void *f_info, ZrSplayNode_t *f_node)
{
    ZrSplayNode_t *node = f_node;
    if (f_tree->r_flags & ZRSPLAY_ALLOC_NODES) {
        node = static_cast<ZrSplayNode_t *>(zrc_alloc(sizeof *node, (f_tree->r_flags & ZRSPLAY_ALLOC_SLEEP) != 0));
        if (node == NULL)
            return ZR_ENOMEM;
    } else if (node == NULL) {
        return ZR_EINVAL;
    }
    node->magic = ZRSPLAY_NODE_MAGIC;
    node->key = f_key;
    node->info = f_info;
    node->flags = 0;
    node->left = NULL;
    node->right = NULL;

    if (f_tree->r_root != NULL) {
        SplayNear near = {NULL, NULL};
        ZrSplayResult_t res = ZrSplay(f_tree, f_tree->r_compare, f_key, &near);
        ZrSplayNode_t *root = f_tree->r_root;
        // The splay left the key's neighbour at the root, so the tree can be cut beside it.
        // Inserting 25 with root 20 and children 10 and 30 gives Gt: 25 takes 20, still holding
        // 10, on its left and 30 on its right.
        if (res == Gt) {
            node->left = root;
            node->right = root->right;
            root->right = NULL;
        } else if (res == Lt) {
            node->right = root;
            node->left = root->left;
            root->left = NULL;
        } else {
            // Equal: the key is taken. A comparison without an order leaves
            // no place for the node either.
            release_node(f_tree, node);
            // A refused insert may already have splayed the tree, and a caller's node comes back
            // with magic 0.
            return res == Equal ? ZR_EEXIST : ZR_EINVAL;
        }
    }
    f_tree->r_root = node;
    f_tree->r_count++;
    return ZR_OK;
}

int ZrSplayFind(ZrSplayTree_t *f_tree, ZrSplayCompare_t f_compare, uint64_t f_key, void **f_info,
                void **f_lt_info, void **f_gt_info)
{
    SplayNear near = {NULL, NULL};
    // Stays Inval for an empty tree, which then reports ZR_ENOENT with null neighbours.
    ZrSplayResult_t res = Inval;
    if (f_tree->r_root != NULL)
        res = ZrSplay(f_tree, f_compare != NULL ? f_compare : f_tree->r_compare, f_key, &near);
    ZrSplayNode_t *root = f_tree->r_root;
    if (res == Equal) {
        if (f_info != NULL)
            *f_info = root->info;
        // On a hit the path candidates are not enough, since nearer nodes can lie below the found
        // one. Finding 20 at the root over 10 and 30 records no candidate at all, yet 10 and 30
        // are its neighbours. A miss ran to the end of the path, so its candidates are final.
        near.lt = f_lt_info != NULL ? subtree_max(root->left) : NULL;
        near.gt = f_gt_info != NULL ? subtree_min(root->right) : NULL;
    }
    ZrSplayNode_t **lt_node = &near.lt;
    ZrSplayNode_t **gt_node = &near.gt;
    ZRC_FAULT_CHECK(!*lt_node || *gt_node != *lt_node || (!*gt_node),
                    "!lt_node || *gt_node != *lt_node || (!*gt_node)");
    if (f_lt_info != NULL)
        *f_lt_info = near.lt != NULL ? near.lt->info : NULL;
    if (f_gt_info != NULL)
        *f_gt_info = near.gt != NULL ? near.gt->info : NULL;
    return res == Equal ? ZR_OK : ZR_ENOENT;
}

// The node is located by key; f_node serves only the consistency check. An absent key can still
// rearrange the tree.
int ZrSplayNuke(ZrSplayTree_t *f_tree, uint64_t f_key, ZrSplayNode_t *f_node, void **f_info)
{
    if (f_info != NULL)
        *f_info = NULL;
    ZrSplayNode_t *user_node = f_node;
    if (user_node != NULL)
        ZRC_FAULT_CHECK(f_key == user_node->key, "key == user_node->key");
    ZrSplayNode_t *root = f_tree->r_root;
    if (root == NULL)
        return ZR_ENOENT;
    // A key already at the root skips the splay.
    if (compare_node(f_tree->r_compare, f_key, root) != Equal) {
        SplayNear near = {NULL, NULL};
        if (ZrSplay(f_tree, f_tree->r_compare, f_key, &near) != Equal)
            return ZR_ENOENT;
        root = f_tree->r_root;
    }
    if (root->left == NULL) {
        f_tree->r_root = root->right;
    } else if (root->right == NULL) {
        f_tree->r_root = root->left;
    } else {
        // The smallest node of the right side has no left child, so the whole left side can hang
        // there without breaking the order. Removing 20 from between 10 and 30 makes 30 the root
        // with 10 on its left.
        ZrSplayNode_t *tmp = ZrSplayLeft(f_tree, root->right);
        ZRC_FAULT_CHECK(tmp->left == NULL, "tmp->left == NULL");
        tmp->left = root->left;
        f_tree->r_root = tmp;
    }
    root->left = NULL;
    root->right = NULL;
    // The info must be read before release_node, which may free the node.
    if (f_info != NULL)
        *f_info = root->info;
    release_node(f_tree, root);
    f_tree->r_count--;
    return ZR_OK;
}

int ZrSplayDelete(ZrSplayTree_t *f_tree, uint64_t f_key, ZrSplayNode_t *f_node)
{
    return ZrSplayNuke(f_tree, f_key, f_node, NULL);
}

// The work list is a queue for level order and a stack for pre-order. With root 40, children 20
// and 60, and 10 and 30 under 20, the list after visiting 20 is 60, 10, 30 or 10, 30, 60.
int ZrSplayIterate(ZrSplayTree_t *f_tree, ZrSplayIterate_t f_op, void *f_data, int f_depth_first)
{
    if (f_tree->r_root == NULL)
        return ZR_OK;
    if (f_op == NULL)
        return ZR_ENOENT;
    SplayWork *head = static_cast<SplayWork *>(zrc_alloc(sizeof *head, false));
    if (head == NULL)
        return ZR_ENOMEM;
    head->node = f_tree->r_root;
    head->next = NULL;
    SplayWork *tail = head;
    while (head != NULL) {
        SplayWork *cur = head;
        head = cur->next;
        // An empty list needs a null tail, or the next append would write to the entry freed
        // below.
        if (head == NULL)
            tail = NULL;
        ZrSplayNode_t *node = cur->node;
        zrc_free(cur, sizeof *cur);
        // The children are read after this call, so the node must still be intact when f_op
        // returns.
        if (f_op(node, f_data) != 0) {
            free_work(head);
            return ZR_EINTR;
        }
        ZrSplayNode_t *first = f_depth_first ? node->right : node->left;
        ZrSplayNode_t *second = f_depth_first ? node->left : node->right;
        ZrSplayNode_t *kids[2] = {first, second};
        for (ZrSplayNode_t *kid : kids) {
            if (kid == NULL)
                continue;
            SplayWork *w = static_cast<SplayWork *>(zrc_alloc(sizeof *w, false));
            // Nodes visited before this failure have already been passed to f_op, so the walk may
            // end half done.
            if (w == NULL) {
                free_work(head);
                return ZR_ENOMEM;
            }
            w->node = kid;
            if (f_depth_first) {
                // pushed right then left: the left subtree comes out first
                w->next = head;
                head = w;
                if (tail == NULL)
                    tail = w;
            } else {
                w->next = NULL;
                if (tail != NULL)
                    tail->next = w;
                else
                    head = w;
                tail = w;
            }
        }
    }
    return ZR_OK;
}

ZR_COMMON_NS_END
