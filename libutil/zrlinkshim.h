// Minimal intrusive doubly linked list for the network layer's caches.
// Stand-in until the shared list containers (ListHdr_t / Link_t) land; the
// use is confined to append, remove and walk so the switch is mechanical.
#pragma once
#include <cstddef>

typedef struct _shim_link {
    struct _shim_link *next;
    struct _shim_link *prev;
    void *data;   // the owning record
} shim_link_t;

typedef struct _shim_hdr {
    shim_link_t *first;
    shim_link_t *last;
} shim_hdr_t;

inline void shim_append(shim_hdr_t *h, shim_link_t *n, void *data)
{
    n->data = data;
    n->next = nullptr;
    n->prev = h->last;
    if (h->last != nullptr)
        h->last->next = n;
    else
        h->first = n;
    h->last = n;
}

inline void shim_remove(shim_hdr_t *h, shim_link_t *n)
{
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else
        h->first = n->next;
    if (n->next != nullptr)
        n->next->prev = n->prev;
    else
        h->last = n->prev;
    n->next = n->prev = nullptr;
}
