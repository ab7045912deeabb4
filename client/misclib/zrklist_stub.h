// Interim intrusive list for the kernel client's zone and trace code, with
// the names and behaviour of the runtime utilities' lists. It is replaced by
// the kernel build of those lists once they join the tree; the namespace
// keeps its symbols apart from theirs until then.
#pragma once
#include <cstddef>
#include "client/misclib/zrkpanic.h"

namespace zrklist_stub {

struct LinkListHdr;
struct LinkList {
    LinkList *n_next;
    LinkList *n_prev;
    LinkListHdr *n_hdr;     // the list the link is on, or NULL
    void *n_data;           // owner record
};
struct LinkListHdr {
    LinkList *h_first;
    LinkList *h_last;
};
typedef LinkListHdr ListHdr_t;
typedef LinkList Link_t;

static inline void InitHdr(ListHdr_t *hdr) { hdr->h_first = hdr->h_last = nullptr; }

static inline void InitNode(Link_t *link, void *owner)
{
    link->n_next = link->n_prev = nullptr;
    link->n_hdr = nullptr;
    link->n_data = owner;
}

static inline bool MemberNodeHdr(const ListHdr_t *hdr, const Link_t *link) { return link->n_hdr == hdr; }
static inline bool MemberNodeAny(const Link_t *link) { return link->n_hdr != nullptr; }

static inline void AppendNode(ListHdr_t *hdr, Link_t *link)
{
    if (link->n_hdr != nullptr)
        ZrPanic(1, 0, __LINE__, "client/misclib/zrklist", "%s", "link->n_hdr == NULL");
    link->n_next = nullptr;
    link->n_prev = hdr->h_last;
    if (hdr->h_last != nullptr)
        hdr->h_last->n_next = link;
    else
        hdr->h_first = link;
    hdr->h_last = link;
    link->n_hdr = hdr;
}

static inline void RemoveNode(ListHdr_t *hdr, Link_t *link)
{
    if (link->n_hdr != hdr)
        ZrPanic(1, 0, __LINE__, "client/misclib/zrklist", "%s", "link->n_hdr == hdr");
    if (link->n_prev != nullptr)
        link->n_prev->n_next = link->n_next;
    else
        hdr->h_first = link->n_next;
    if (link->n_next != nullptr)
        link->n_next->n_prev = link->n_prev;
    else
        hdr->h_last = link->n_prev;
    link->n_next = link->n_prev = nullptr;
    link->n_hdr = nullptr;
}

static inline void *RemoveFirstNode(ListHdr_t *hdr)
{
    Link_t *first = hdr->h_first;
    if (first == nullptr)
        return nullptr;
    RemoveNode(hdr, first);
    return first->n_data;
}

} // namespace zrklist_stub

using zrklist_stub::ListHdr_t;
using zrklist_stub::Link_t;
using zrklist_stub::InitHdr;
using zrklist_stub::InitNode;
using zrklist_stub::MemberNodeHdr;
using zrklist_stub::MemberNodeAny;
using zrklist_stub::AppendNode;
using zrklist_stub::RemoveNode;
using zrklist_stub::RemoveFirstNode;
