// Intrusive lists and marker iteration. Built into libutil and, with
// ZR_KERNEL_BUILD, into the kernel client.
#include "common/zrlist.h"
#include "common/zrplatform.h"

// Links and unlinks nodes embedded in records and lets iterations survive changes to the list
// between steps. The link_ helpers and unlink_node do the pointer work, while the public functions
// add the checks; n_hdr is the proof of membership they rely on. A node goes through InitNode
// before it first joins a list. An iteration runs from FpSetMarker through repeated FpIterate
// calls to FpClearMarker.
ZR_COMMON_NS_BEGIN

namespace {

// A node joining a list must belong to a record and be on no other list;
// linking it twice would tie two lists together.
inline void check_joining(const Link_t *f_node)
{
    // Null n_data is how the Fp walks recognise a marker, so a record linked without data would be
    // skipped by them.
    ZRC_FAULT_CHECK(f_node->n_data != NULL, "f_node->n_data != NULL");
    ZRC_PANIC_CHECK(f_node->n_hdr == NULL, "f_node->n_hdr == NULL");
}

// Does no checking itself, which lets FpSetMarker link markers that check_joining would reject for
// their null n_data.
inline void link_tail(ListHdr_t *f_hdr, Link_t *f_node)
{
    f_node->n_next = NULL;
    f_node->n_prev = f_hdr->h_last;
    // On an empty list the node becomes both first and last.
    if (f_hdr->h_last != NULL)
        f_hdr->h_last->n_next = f_node;
    else
        f_hdr->h_first = f_node;
    f_hdr->h_last = f_node;
    f_node->n_hdr = f_hdr;
}

inline void link_head(ListHdr_t *f_hdr, Link_t *f_node)
{
    f_node->n_prev = NULL;
    f_node->n_next = f_hdr->h_first;
    if (f_hdr->h_first != NULL)
        f_hdr->h_first->n_prev = f_node;
    else
        f_hdr->h_last = f_node;
    f_hdr->h_first = f_node;
    f_node->n_hdr = f_hdr;
}

// Links f_newnode between two adjacent nodes of f_hdr.
inline void link_between(ListHdr_t *f_hdr, Link_t *f_prev, Link_t *f_next, Link_t *f_newnode)
{
    f_newnode->n_prev = f_prev;
    f_newnode->n_next = f_next;
    f_prev->n_next = f_newnode;
    f_next->n_prev = f_newnode;
    f_newnode->n_hdr = f_hdr;
}

inline void unlink_node(ListHdr_t *f_hdr, Link_t *f_node)
{
    // With the wrong header, removing an end node would overwrite h_first or h_last of an
    // unrelated list.
    ZRC_FAULT_CHECK(f_node->n_hdr == f_hdr, "f_node->n_hdr == f_hdr");
    if (f_node->n_prev != NULL)
        f_node->n_prev->n_next = f_node->n_next;
    else
        f_hdr->h_first = f_node->n_next;
    if (f_node->n_next != NULL)
        f_node->n_next->n_prev = f_node->n_prev;
    else
        f_hdr->h_last = f_node->n_prev;
    // Clearing n_hdr lets the node join a list again; n_data stays, and RemoveFirstNode reads it
    // after unlinking.
    f_node->n_next = NULL;
    f_node->n_prev = NULL;
    f_node->n_hdr = NULL;
}

inline void check_splice(ListHdr_t *f_hdr, Link_t *f_node, Link_t *f_newnode)
{
    ZRC_FAULT_CHECK(f_node != NULL, "f_node");
    ZRC_FAULT_CHECK(f_newnode != NULL, "f_newnode");
    ZRC_FAULT_CHECK(MemberNodeHdr(f_hdr, f_node), "MemberNodeHdr(f_hdr, f_node)");
    // Also catches f_newnode being f_node itself, which would otherwise be linked to itself.
    ZRC_FAULT_CHECK(!MemberNodeHdr(f_hdr, f_newnode), "!MemberNodeHdr(f_hdr, f_newnode)");
    check_joining(f_newnode);
}

// Lets -1 through, the index FpSetMarker returns for an empty list, so callers can pass it on
// unchecked.
inline int check_index(int f_index)
{
    ZRC_FAULT_CHECK(f_index >= -1 && f_index < FP_MAX_MARKERS, "marker");
    return f_index;
}

}  // namespace

void InitHdr(ListHdr_t *f_hdr)
{
    f_hdr->h_first = NULL;
    f_hdr->h_last = NULL;
}

// Must not be used on a linked node: its neighbours would still point to it while it claims to be
// on no list.
void InitNode(Link_t *f_node, void *f_data)
{
    f_node->n_next = NULL;
    f_node->n_prev = NULL;
    f_node->n_hdr = NULL;
    f_node->n_data = f_data;
}

void AppendNode(ListHdr_t *f_hdr, Link_t *f_node)
{
    check_joining(f_node);
    link_tail(f_hdr, f_node);
}

void InsertFirstNode(ListHdr_t *f_hdr, Link_t *f_node)
{
    check_joining(f_node);
    link_head(f_hdr, f_node);
}

void InsertBeforeNode(ListHdr_t *f_hdr, Link_t *f_node, Link_t *f_newnode)
{
    check_splice(f_hdr, f_node, f_newnode);
    // link_between needs a neighbour on both sides, so insertion before the head takes the
    // link_head path, which also updates h_first.
    if (f_hdr->h_first == f_node) {
        ZRC_FAULT_CHECK(f_node->n_prev == NULL, "f_node->n_prev == NULL");
        link_head(f_hdr, f_newnode);
        return;
    }
    Link_t *prev = f_node->n_prev;
    ZRC_FAULT_CHECK(prev != NULL, "prev");
    link_between(f_hdr, prev, f_node, f_newnode);
}

void InsertAfterNode(ListHdr_t *f_hdr, Link_t *f_node, Link_t *f_newnode)
{
    check_splice(f_hdr, f_node, f_newnode);
    if (f_hdr->h_last == f_node) {
        ZRC_FAULT_CHECK(f_node->n_next == NULL, "f_node->n_next == NULL");
        link_tail(f_hdr, f_newnode);
        return;
    }
    Link_t *next = f_node->n_next;
    ZRC_FAULT_CHECK(next != NULL, "next");
    link_between(f_hdr, f_node, next, f_newnode);
}

void RemoveNode(ListHdr_t *f_hdr, Link_t *f_node)
{
    unlink_node(f_hdr, f_node);
}

void *RemoveFirstNode(ListHdr_t *f_hdr)
{
    Link_t *node = f_hdr->h_first;
    if (node == NULL)
        return NULL;
    unlink_node(f_hdr, node);
    return node->n_data;
}

// Nodes are moved one at a time because each n_hdr has to change to f_dst, so the cost grows with
// the length of f_src. An open iteration marker in f_src would stop at AppendNode's data check.
void MoveList(ListHdr_t *f_src, ListHdr_t *f_dst)
{
    // Moving a list onto itself would take and append its head for ever.
    if (f_src == f_dst)
        return;
    while (f_src->h_first != NULL) {
        Link_t *node = f_src->h_first;
        unlink_node(f_src, node);
        AppendNode(f_dst, node);
    }
}

void FpInitHdr(FpHdr_t *f_fphdr)
{
    InitHdr(&f_fphdr->fp_hdr);
    for (int i = 0; i < FP_MAX_MARKERS; i++) {
        InitNode(&f_fphdr->fp_marker[i], NULL);
        InitNode(&f_fphdr->fp_post[i], NULL);
    }
}

// A slot is free while its marker's n_hdr is null; a fifth simultaneous iteration fails the check
// below. Markers count as nodes for EmptyList, so a list holding only another iteration's markers
// still yields an index.
int FpSetMarker(FpHdr_t *f_fphdr)
{
    ListHdr_t *hdr = &f_fphdr->fp_hdr;
    if (EmptyList(hdr))
        return -1;
    int i = 0;
    while (i < FP_MAX_MARKERS && f_fphdr->fp_marker[i].n_hdr != NULL)
        i++;
    ZRC_FAULT_CHECK(i < FP_MAX_MARKERS, "marker");
    Link_t *marker = &f_fphdr->fp_marker[i];
    Link_t *post = &f_fphdr->fp_post[i];
    ZRC_PANIC_CHECK(marker->n_hdr == NULL && post->n_hdr == NULL, "f_node->n_hdr == NULL");
    marker->n_data = NULL;
    post->n_data = NULL;
    // The two markers enclose the records present now. With A and B the list becomes marker, A, B,
    // post; a C appended later lands behind post and is not visited by this iteration.
    link_head(hdr, marker);
    link_tail(hdr, post);
    return i;
}

// Moves the marker past the record before returning it, so the caller may remove that record. From
// marker, A, B, post the first call returns A and leaves A, marker, B, post; even with A gone, the
// next call returns B. At the end the marker stays where it is.
void *FpIterate(FpHdr_t *f_fphdr, int f_index)
{
    if (check_index(f_index) < 0)
        return NULL;
    ListHdr_t *hdr = &f_fphdr->fp_hdr;
    Link_t *marker = &f_fphdr->fp_marker[f_index];
    Link_t *post = &f_fphdr->fp_post[f_index];
    ZRC_FAULT_CHECK(marker->n_hdr == hdr, "f_node->n_hdr == f_hdr");
    for (Link_t *n = marker->n_next; n != NULL && n != post; n = n->n_next) {
        if (n->n_data == NULL)
            continue;  // a marker of this or another iteration
        unlink_node(hdr, marker);
        if (n->n_next != NULL)
            link_between(hdr, n, n->n_next, marker);
        else
            link_tail(hdr, marker);
        return n->n_data;
    }
    return NULL;
}

// Needed for each index other than -1, even after FpIterate returned null; otherwise the slot
// stays taken and EmptyList stays false. Clearing an index twice stops at unlink_node's check.
void FpClearMarker(FpHdr_t *f_fphdr, int f_index)
{
    if (check_index(f_index) < 0)
        return;
    ListHdr_t *hdr = &f_fphdr->fp_hdr;
    unlink_node(hdr, &f_fphdr->fp_marker[f_index]);
    unlink_node(hdr, &f_fphdr->fp_post[f_index]);
}

// Null here means no records are left, which EmptyList cannot tell while an iteration is open.
void *FpFirstNode(FpHdr_t *f_fphdr)
{
    for (Link_t *n = f_fphdr->fp_hdr.h_first; n != NULL; n = n->n_next)
        if (n->n_data != NULL)
            return n->n_data;
    return NULL;
}

void *FpLastNode(FpHdr_t *f_fphdr)
{
    // Starts at h_last but may step back over several markers, as each open iteration adds a post
    // at the tail.
    for (Link_t *n = f_fphdr->fp_hdr.h_last; n != NULL; n = n->n_prev)
        if (n->n_data != NULL)
            return n->n_data;
    return NULL;
}

ZR_COMMON_NS_END
