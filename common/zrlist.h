// Intrusive doubly linked lists. A node is embedded in the record it links
// and remembers the list it is on (n_hdr) and its owner (n_data); one record
// may embed several nodes. Nothing here allocates or locks: each list is
// guarded by its owner's lock, marker operations included.
#pragma once
#include <cstddef>
#include "common/zrbuild.h"

struct LinkList;

struct LinkListHdr {
    LinkList *h_first;  // null when empty
    LinkList *h_last;   // null when empty
};

struct LinkList {
    LinkList *n_next;     // null at the tail
    LinkList *n_prev;     // null at the head
    LinkListHdr *n_hdr;   // list the node is on, null when on none
    void *n_data;         // owning record; null only for iteration markers
};

typedef LinkListHdr ListHdr_t;
typedef LinkList Link_t;

// Number of iterations of one marker list that may be open at a time.
#define FP_MAX_MARKERS 4

// A list whose iterations keep their place while other code removes or
// inserts nodes between steps: each open iteration owns a position marker and
// an end marker, both nodes with null n_data that every walk skips.
typedef struct _fphdr {
    ListHdr_t fp_hdr;
    Link_t fp_marker[FP_MAX_MARKERS];
    Link_t fp_post[FP_MAX_MARKERS];
} FpHdr_t;

ZR_COMMON_NS_BEGIN

void InitHdr(ListHdr_t *f_hdr);
void InitNode(Link_t *f_node, void *f_data);

// Insertions require a node with data that is on no list.
void AppendNode(ListHdr_t *f_hdr, Link_t *f_node);
void InsertFirstNode(ListHdr_t *f_hdr, Link_t *f_node);
// f_node must be on f_hdr.
void InsertBeforeNode(ListHdr_t *f_hdr, Link_t *f_node, Link_t *f_newnode);
void InsertAfterNode(ListHdr_t *f_hdr, Link_t *f_node, Link_t *f_newnode);

// f_node must be on f_hdr; its links and n_hdr become null.
void RemoveNode(ListHdr_t *f_hdr, Link_t *f_node);
// The first node's n_data, or null for an empty list.
void *RemoveFirstNode(ListHdr_t *f_hdr);
// Moves every node of f_src, in order, to the tail of f_dst.
void MoveList(ListHdr_t *f_src, ListHdr_t *f_dst);

static inline bool EmptyList(const ListHdr_t *f_hdr) { return f_hdr->h_first == NULL; }
static inline ListHdr_t *HdrNode(const Link_t *f_node) { return f_node->n_hdr; }
static inline bool MemberNodeHdr(const ListHdr_t *f_hdr, const Link_t *f_node)
{
    return f_node->n_hdr == f_hdr;
}

void FpInitHdr(FpHdr_t *f_fphdr);
// Opens an iteration: its index 0..3, or -1 when the list is empty.
int FpSetMarker(FpHdr_t *f_fphdr);
// n_data of the iteration's next node, or null at its end (always for -1).
void *FpIterate(FpHdr_t *f_fphdr, int f_index);
// Closes the iteration (also one that ended early); -1 does nothing.
void FpClearMarker(FpHdr_t *f_fphdr, int f_index);
// n_data of the first / last node that is not a marker, or null.
void *FpFirstNode(FpHdr_t *f_fphdr);
void *FpLastNode(FpHdr_t *f_fphdr);

ZR_COMMON_NS_END
