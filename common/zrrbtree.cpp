// Red-black tree with duplicate groups. Balancing follows Cormen, Leiserson
// and Rivest; deleting a node with two children moves its successor's key,
// info and group membership into it and frees the successor's storage. Built
// into libutil and, with ZR_KERNEL_BUILD, into the kernel client.
#include "common/zrrbtree.h"
#include "include/zrerror.h"
#include "common/zrplatform.h"

// Stores 64-bit keys with info pointers in sorted order and, when r_dupmask is set, chains nodes
// whose masked keys agree into lists. Insertion walks down to a free place, links a red node there
// and repairs colours upwards; deletion splices one node out and repairs from the gap. A single
// sentinel replaces missing children and the root's parent, so the fix-up loops read colours
// without null tests. Deletion borrows the sentinel's parent field and restores it before
// returning. RbtCreate must run first because the other tree operations read r_sentinel.
ZR_COMMON_NS_BEGIN

namespace {

#define RB_CHECK(cond, text) ZRC_PANIC_CHECK(cond, text)

// The info pointer is passed along, so a comparison function can order nodes by more than the
// 64-bit key.
inline RbCompareResult_t compare_key(RbCompareFunc_t f_compare, uint64_t f_key, RbNode_t *f_node)
{
    if (f_compare != NULL)
        return f_compare(f_key, f_node->key, f_node->info);
    return f_key < f_node->key ? RbLt : (f_key > f_node->key ? RbGt : RbEqual);
}

inline RbNode_t *node_of(Link_t *f_link)
{
    return static_cast<RbNode_t *>(f_link->n_data);
}

// Needs a real right child: y moves up, x becomes its left child, and y's old left subtree, which
// sorts between the two, goes under x. In-order sequence is unchanged; colours are left to the
// caller.
void rotate_left(RbTree_t *f_tree, RbNode_t *x)
{
    RbNode_t *nil = f_tree->r_sentinel;
    RbNode_t *y = x->right;
    x->right = y->left;
    // The sentinel's parent must stay untouched. During delete_fixup x may be the sentinel, and
    // its parent field is then the sole record of where the repair stands.
    if (y->left != nil)
        y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        f_tree->r_root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

// Mirror image of rotate_left; x needs a real left child.
void rotate_right(RbTree_t *f_tree, RbNode_t *x)
{
    RbNode_t *nil = f_tree->r_sentinel;
    RbNode_t *y = x->left;
    x->left = y->right;
    if (y->right != nil)
        y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        f_tree->r_root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// Repairs a red node under a red parent. A red uncle lets the colours be swapped and the problem
// move two levels up; a black uncle ends it with one or two rotations.
void insert_fixup(RbTree_t *f_tree, RbNode_t *z)
{
    while (z->parent->color == RED) {
        // A red parent is not the root, which is black between operations, so the grandparent is a
        // real node.
        RbNode_t *gp = z->parent->parent;
        if (z->parent == gp->left) {
            RbNode_t *y = gp->right;
            if (y->color == RED) {
                z->parent->color = BLACK;
                y->color = BLACK;
                gp->color = RED;
                z = gp;
            } else {
                // An inner grandchild is first rotated to the outside. z then names the lower of
                // the two red nodes again, so the next steps handle both shapes alike.
                if (z == z->parent->right) {
                    z = z->parent;
                    rotate_left(f_tree, z);
                }
                z->parent->color = BLACK;
                z->parent->parent->color = RED;
                rotate_right(f_tree, z->parent->parent);
            }
        } else {
            RbNode_t *y = gp->left;
            if (y->color == RED) {
                z->parent->color = BLACK;
                y->color = BLACK;
                gp->color = RED;
                z = gp;
            } else {
                if (z == z->parent->left) {
                    z = z->parent;
                    rotate_right(f_tree, z);
                }
                z->parent->color = BLACK;
                z->parent->parent->color = RED;
                rotate_left(f_tree, z->parent->parent);
            }
        }
    }
    // The recolouring may have climbed to the root and left it red. Blackening it adds one black
    // node to each path, so the paths stay balanced.
    f_tree->r_root->color = BLACK;
}

// Paths through x are one black node short. The loop either moves that shortage towards the root
// or removes it by rotation; a red x absorbs it by turning black at the end.
void delete_fixup(RbTree_t *f_tree, RbNode_t *x)
{
    while (x != f_tree->r_root && x->color == BLACK) {
        if (x == x->parent->left) {
            RbNode_t *w = x->parent->right;
            if (w->color == RED) {
                w->color = BLACK;
                x->parent->color = RED;
                rotate_left(f_tree, x->parent);
                // The rotation gave x a new sibling: a former child of the red w, hence black. The
                // cases below depend on that.
                w = x->parent->right;
            }
            // Reddening w makes both sides equally short, so the shortage now belongs to the
            // parent.
            if (w->left->color == BLACK && w->right->color == BLACK) {
                w->color = RED;
                x = x->parent;
            } else {
                // The final rotation needs a red outer child. Here only the inner one is red, so
                // it is rotated into w's place, with the old w as its red outer child.
                if (w->right->color == BLACK) {
                    w->left->color = BLACK;
                    w->color = RED;
                    rotate_right(f_tree, w);
                    w = x->parent->right;
                }
                // w takes over the parent's place and colour, while the blackened parent drops to
                // x's side and supplies the missing black node. Setting x to the root ends the
                // loop.
                w->color = x->parent->color;
                x->parent->color = BLACK;
                w->right->color = BLACK;
                rotate_left(f_tree, x->parent);
                x = f_tree->r_root;
            }
        } else {
            RbNode_t *w = x->parent->left;
            if (w->color == RED) {
                w->color = BLACK;
                x->parent->color = RED;
                rotate_right(f_tree, x->parent);
                w = x->parent->left;
            }
            if (w->right->color == BLACK && w->left->color == BLACK) {
                w->color = RED;
                x = x->parent;
            } else {
                if (w->left->color == BLACK) {
                    w->right->color = BLACK;
                    w->color = RED;
                    rotate_left(f_tree, w);
                    w = x->parent->left;
                }
                w->color = x->parent->color;
                x->parent->color = BLACK;
                w->left->color = BLACK;
                rotate_right(f_tree, x->parent);
                x = f_tree->r_root;
            }
        }
    }
    x->color = BLACK;
}

// The element held by dup leaves its duplicate group. A leader hands the rest
// of the group to the next member.
void group_leave(RbNode_t *dup)
{
    // A list header lives inside the leader's node, so comparing it with dup's own head tells
    // whether dup leads the group.
    ListHdr_t *hdr = HdrNode(&dup->link);
    if (hdr == &dup->head) {
        RB_CHECK(node_of(hdr->h_first) == dup, "dup == z");
        RemoveNode(&dup->head, &dup->link);
        if (!EmptyList(&dup->head)) {
            RbNode_t *next = node_of(dup->head.h_first);
            RB_CHECK((HdrNode(&next->link)) == &dup->head, "(HdrNode(&next->link)) == &dup->head");
            RB_CHECK(EmptyList(&next->head), "EmptyList(&next->head)");
            // The remaining links must move to the next member's header before dup's storage is
            // reused or freed. Members find their leader through that header.
            MoveList(&dup->head, &next->head);
        }
        return;
    }
    RB_CHECK(hdr != NULL && hdr->h_first != NULL, "(HdrNode(&dup->link)) == &cur->head");
    RbNode_t *cur = node_of(hdr->h_first);
    RB_CHECK(cur->magic == RBT_MAGIC, "cur->magic == RBT_MAGIC");
    RB_CHECK((HdrNode(&dup->link)) == &cur->head, "(HdrNode(&dup->link)) == &cur->head");
    RemoveNode(hdr, &dup->link);
}

// z's storage takes over the element of y, which is about to be freed,
// including y's place in its duplicate group. z has left its own group.
void group_take_over(RbNode_t *z, RbNode_t *y)
{
    RB_CHECK(EmptyList(&z->head), "EmptyList(&z->head)");
    ListHdr_t *hdr = HdrNode(&y->link);
    if (hdr == &y->head) {
        RemoveNode(&y->head, &y->link);
        // z is linked before the rest is moved in, because the leader has to be the first entry:
        // group_leave finds it through h_first.
        AppendNode(&z->head, &z->link);
        MoveList(&y->head, &z->head);
    } else {
        // As an ordinary member, z joins at the tail instead of taking y's old position, so the
        // order within the group can change.
        RemoveNode(hdr, &y->link);
        AppendNode(hdr, &z->link);
    }
}

RbNode_t *subtree_min(RbNode_t *f_node, RbNode_t *f_nil)
{
    while (f_node->left != f_nil)
        f_node = f_node->left;
    return f_node;
}

// Returns the topmost node that compares equal, or NULL. Results other than RbEqual and RbLt send
// the search right.
RbNode_t *search(RbTree_t *f_tree, RbCompareFunc_t f_compare, uint64_t f_key)
{
    RbNode_t *nil = f_tree->r_sentinel;
    RbNode_t *x = f_tree->r_root;
    while (x != nil) {
        RbCompareResult_t res = compare_key(f_compare, f_key, x);
        if (res == RbEqual)
            return x;
        x = res == RbLt ? x->left : x->right;
    }
    return NULL;
}

void free_node(RbNode_t *f_node)
{
    // Clearing the magic first marks the node as removed for the RBT_MAGIC checks.
    f_node->magic = 0;
    zrc_free(f_node, sizeof *f_node);
}

}  // namespace

int RbtCreate(RbTree_t *f_tree, RbCompareFunc_t f_compare, uint64_t f_dupmask)
{
    RbNode_t *nil = static_cast<RbNode_t *>(zrc_alloc(sizeof *nil, false));
    if (nil == NULL)
        return ZR_ENOMEM;
    // The self-links make walks that reach the sentinel stay there, and its zero magic sets it
    // apart from real nodes.
    nil->left = nil;
    nil->right = nil;
    nil->parent = nil;
    nil->info = NULL;
    nil->color = BLACK;
    nil->magic = 0;
    nil->key = 0;
    InitHdr(&nil->head);
    InitNode(&nil->link, nil);
    f_tree->r_root = nil;
    f_tree->r_sentinel = nil;
    f_tree->r_compare = f_compare;
    f_tree->r_dupmask = f_dupmask;
    f_tree->r_depth = 0;
    f_tree->r_spare = 0;
    return ZR_OK;
}

// Equal keys go to the right, so inserting a key twice yields two nodes. The allocation comes
// first, so a failure leaves the tree unchanged.
int RbtInsert(RbTree_t *f_tree, uint64_t f_key, void *f_info)
{
    RbNode_t *z = static_cast<RbNode_t *>(zrc_alloc(sizeof *z, false));
    if (z == NULL)
        return ZR_ENOMEM;
    RbNode_t *nil = f_tree->r_sentinel;
    RbNode_t *y = nil;
    RbNode_t *x = f_tree->r_root;
    RbNode_t *dup = NULL;
    bool go_left = false;
    while (x != nil) {
        y = x;
        // Any member will do, since its link leads to the shared header. With r_dupmask 0xF0, keys
        // 0x12 and 0x1F differ by 0x0D, which masks to 0, so they are grouped; 0x12 and 0x22
        // differ by 0x30 and are not.
        if (dup == NULL && f_tree->r_dupmask != 0 && ((x->key ^ f_key) & f_tree->r_dupmask) == 0)
            dup = x;
        if (f_tree->r_compare != NULL)
            go_left = f_tree->r_compare(f_key, x->key, x->info) == RbLt;
        else
            go_left = f_key < x->key;
        x = go_left ? x->left : x->right;
    }

    z->left = nil;
    z->right = nil;
    z->parent = y;
    z->info = f_info;
    z->color = RED;
    z->magic = RBT_MAGIC;
    z->key = f_key;
    InitHdr(&z->head);
    InitNode(&z->link, z);
    if (dup != NULL)
        AppendNode(HdrNode(&dup->link), &z->link);  // joins the group at its tail
    else
        AppendNode(&z->head, &z->link);             // a group of one

    if (y == nil)
        f_tree->r_root = z;
    else if (go_left)
        y->left = z;
    else
        y->right = z;
    // Inserting 10, 20, 30 puts red 30 under red 20 with the sentinel as black uncle. 20 turns
    // black, 10 red, and a left rotation makes 20 the root.
    insert_fixup(f_tree, z);
    RbNode_t *root = f_tree->r_root;
    RB_CHECK(root->parent == nil, "root->parent == NIL");
    return ZR_OK;
}

// A given f_compare must agree with the order in which the nodes were placed, or the descent can
// miss the key. The outputs are left alone when nothing is found.
int RbtFind(RbTree_t *f_tree, RbCompareFunc_t f_compare, uint64_t f_key, void **f_info, ListHdr_t **f_duplist)
{
    RbNode_t *x = search(f_tree, f_compare != NULL ? f_compare : f_tree->r_compare, f_key);
    if (x == NULL)
        return ZR_ENOENT;
    RB_CHECK(x->magic == RBT_MAGIC, "rbp->magic == RBT_MAGIC");
    if (f_info != NULL)
        *f_info = x->info;
    // This points into the leader's node, so it does not outlast a deletion of that leader.
    if (f_duplist != NULL)
        *f_duplist = HdrNode(&x->link);
    return ZR_OK;
}

int RbtDelete(RbTree_t *f_tree, uint64_t f_key)
{
    RbNode_t *nil = f_tree->r_sentinel;
    RbNode_t *z = search(f_tree, f_tree->r_compare, f_key);
    if (z == NULL)
        return ZR_ENOENT;
    RB_CHECK(z->magic == RBT_MAGIC, "z->magic == RBT_MAGIC");

    // y is the node that leaves the tree structure. With two children it is the successor, which
    // has no left child and so can be spliced out.
    RbNode_t *y = (z->left == nil || z->right == nil) ? z : subtree_min(z->right, nil);
    RB_CHECK(y->magic == RBT_MAGIC, "y->magic == RBT_MAGIC");
    RbNode_t *x = y->left != nil ? y->left : y->right;
    x->parent = y->parent;  // also when x is the sentinel: the fix-up climbs from it
    if (y->parent == nil)
        f_tree->r_root = x;
    else if (y == y->parent->left)
        y->parent->left = x;
    else
        y->parent->right = x;

    // z must leave its group while it still holds the old element; group_take_over expects an
    // empty head. If z leads a group that y heads next, leadership passes to y here and back to
    // z's storage below.
    group_leave(z);
    if (y != z) {
        // Node pointers do not follow elements here. Deleting 20 from a root 20 with children 10
        // and 30 leaves 30 in the old node of 20 and frees the old node of 30.
        z->key = y->key;
        z->info = y->info;
        group_take_over(z, y);
    }
    // Removing a red node changes no black count, so only a black one needs repair.
    if (y->color == BLACK)
        delete_fixup(f_tree, x);
    nil->parent = nil;
    nil->color = BLACK;
    free_node(y);
    return ZR_OK;
}

RbNode_t *RbtBegin(RbTree_t *f_tree)
{
    RbNode_t *nil = f_tree->r_sentinel;
    if (f_tree->r_root == nil)
        return nil;
    return subtree_min(f_tree->r_root, nil);
}

// The successor is the leftmost node on the right or, without a right child, the first ancestor
// reached from its left side. From the largest key the climb ends at the sentinel, which equals
// RbtEnd.
RbNode_t *RbtNext(RbTree_t *f_tree, RbNode_t *f_node)
{
    RbNode_t *i = f_node;
    RB_CHECK(i->magic == RBT_MAGIC, "i->magic == RBT_MAGIC");
    RbNode_t *nil = f_tree->r_sentinel;
    if (i->right != nil)
        return subtree_min(i->right, nil);
    RbNode_t *y = i->parent;
    while (y != nil && i == y->right) {
        i = y;
        y = y->parent;
    }
    return y;
}

RbNode_t *RbtEnd(RbTree_t *f_tree)
{
    return f_tree->r_sentinel;
}

// The sentinel has magic 0, so the result of RbtEnd fails this check.
void *RbtInfo(RbNode_t *f_node)
{
    RbNode_t *rbp = f_node;
    RB_CHECK(rbp->magic == RBT_MAGIC, "rbp->magic == RBT_MAGIC");
    return rbp->info;
}

RbNode_t *RbtNextDup(RbNode_t *f_node)
{
    RbNode_t *rbp = f_node;
    RB_CHECK(rbp->magic == RBT_MAGIC, "rbp->magic == RBT_MAGIC");
    Link_t *next = rbp->link.n_next;
    return next != NULL ? node_of(next) : NULL;
}

void RbtNuke(RbTree_t *f_tree)
{
    RbNode_t *nil = f_tree->r_sentinel;
    if (nil == NULL)
        return;
    // Post-order without a stack: descend to a leaf, free it, climb.
    RbNode_t *x = f_tree->r_root;
    while (x != nil) {
        if (x->left != nil) {
            x = x->left;
        } else if (x->right != nil) {
            x = x->right;
        } else {
            RbNode_t *rbp = x;
            RB_CHECK(rbp->magic == RBT_MAGIC, "rbp->magic == RBT_MAGIC");
            RbNode_t *p = x->parent;
            // Clearing the parent's pointer makes the parent look like a leaf once both children
            // are gone. Otherwise the loop would descend into freed storage.
            if (p != nil) {
                if (p->left == x)
                    p->left = nil;
                else
                    p->right = nil;
            }
            free_node(x);
            x = p;
        }
    }
    RbtDestroy(f_tree);
}

// Nulling r_sentinel makes a second RbtNuke or RbtDestroy a no-op.
void RbtDestroy(RbTree_t *f_tree)
{
    if (f_tree->r_sentinel != NULL)
        zrc_free(f_tree->r_sentinel, sizeof *f_tree->r_sentinel);
    f_tree->r_root = NULL;
    f_tree->r_sentinel = NULL;
}

ZR_COMMON_NS_END
