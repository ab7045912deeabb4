// Sorted groupings: every duplicate check and every join of the comparison
// sorts once instead of comparing each item with every other.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>

namespace {
// Pairs a key with its position in the caller's array. The key text is only borrowed, so it must
// stay alive until the sort in build is done.
struct name_item {
    const char *key;
    int pos;
};
int cmp_name(const void *a, const void *b, void *fold_case)
{
    const name_item *x = (const name_item *)a, *y = (const name_item *)b;
    int c = *(const int *)fold_case ? strcasecmp(x->key, y->key) : strcmp(x->key, y->key);
    // qsort_r is not stable, so equal names are ordered by position; build relies on this to make
    // the lowest position the head of a run.
    return c != 0 ? c : (x->pos > y->pos) - (x->pos < y->pos);
}

int cmp_keyed(const void *a, const void *b)
{
    const cfg_keyed *x = (const cfg_keyed *)a, *y = (const cfg_keyed *)b;
    // Keys are compared, not subtracted, because a 64-bit difference need not fit the int result.
    if (x->key != y->key)
        return x->key < y->key ? -1 : 1;
    return (x->pos > y->pos) - (x->pos < y->pos);
}

// Sorts the items that have a key (fill gives their count) and chains the
// runs of equal keys; items hold their position in `pos`.
template <class Item, class Fill, class Sort, class Same>
int build(cfg_dups *d, int n, Fill fill, Sort sort, Same same)
{
    // At least one element is requested, so an n of 0 does not ask for zero bytes, whose null
    // result would read as out of memory.
    size_t room = (size_t)(n > 0 ? n : 1);
    d->n = n;
    d->next = (int *)cfg_malloc(sizeof(int) * room);
    d->group = (int *)cfg_malloc(sizeof(int) * room);
    Item *items = (Item *)cfg_malloc(sizeof(Item) * room);
    // Both arrays are assigned before this test, so cfg_dups_free can release whichever one was
    // obtained.
    if (d->next == nullptr || d->group == nullptr || items == nullptr) {
        cfg_free(items);
        cfg_dups_free(d);
        return 12;
    }
    // -1 stays in both arrays for an item without a key, and in next for the last item of a run.
    for (int i = 0; i < n; i++)
        d->next[i] = d->group[i] = -1;
    int m = fill(items);
    sort(items, m);
    int head = -1;
    // Keys b, a, b sort to positions 1, 0, 2, which gives group {0, 1, 0} and next {2, -1, -1}. A
    // key that occurs once forms a group of its own.
    for (int i = 0; i < m; i++) {
        if (i == 0 || !same(items[i - 1], items[i]))
            head = items[i].pos;
        d->group[items[i].pos] = head;
        if (i + 1 < m && same(items[i], items[i + 1]))
            d->next[items[i].pos] = items[i + 1].pos;
    }
    cfg_free(items);
    return 0;
}
}  // namespace

void cfg_dups_free(cfg_dups *d)
{
    cfg_free(d->next);
    cfg_free(d->group);
    d->next = nullptr;
    d->group = nullptr;
    d->n = 0;
}

int cfg_dups_by_name(cfg_dups *d, const char *const *keys, int n, int fold_case)
{
    return build<name_item>(
        d, n,
        [&](name_item *items) {
            int m = 0;
            for (int i = 0; i < n; i++)
                if (keys[i] != nullptr)
                    items[m++] = {keys[i], i};
            return m;
        },
        [&](name_item *items, int m) { qsort_r(items, (size_t)m, sizeof *items, cmp_name, &fold_case); },
        [&](const name_item &a, const name_item &b) {
            // Equality must fold case exactly as cmp_name does, or equal names would not lie side
            // by side.
            return (fold_case ? strcasecmp(a.key, b.key) : strcmp(a.key, b.key)) == 0;
        });
}

int cfg_dups_by_u64(cfg_dups *d, const uint64_t *keys, const unsigned char *has_key, int n)
{
    return build<cfg_keyed>(
        d, n,
        [&](cfg_keyed *items) {
            int m = 0;
            for (int i = 0; i < n; i++)
                if (has_key == nullptr || has_key[i])
                    items[m++] = {keys[i], i, nullptr};
            return m;
        },
        [](cfg_keyed *items, int m) { cfg_keyed_sort(items, m); },
        [](const cfg_keyed &a, const cfg_keyed &b) { return a.key == b.key; });
}

void cfg_keyed_sort(cfg_keyed *a, int n)
{
    if (n > 1)
        qsort(a, (size_t)n, sizeof *a, cmp_keyed);
}

const cfg_keyed *cfg_keyed_find(const cfg_keyed *a, int n, uint64_t key)
{
    // Needs the order cfg_keyed_sort gives. The range narrows to the first key not below the
    // wanted one: for 5 in 3, 5, 5, 9 it goes 0-4, 0-2, 0-1, 1-1, and the 5 with the lower
    // position is returned.
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (a[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && a[lo].key == key ? &a[lo] : nullptr;
}

// ---- Lists as arrays ------------------------------------------------------

// walk(f) calls f for every item of one list, in order.
template <class T, class Walk> static T **to_array(zrfs_config_t *cfg, int *n, bool *ok, Walk walk)
{
    int count = 0;
    // The list is walked twice, to count and then to fill, so it must not change in between.
    walk([&](T *) { count++; });
    *n = 0;
    *ok = true;
    // An empty list also gives null; only *ok tells it from a failed allocation.
    if (count == 0)
        return nullptr;
    T **a = (T **)cfg_malloc(sizeof(T *) * (size_t)count);
    if (a == nullptr) {
        *ok = false;
        add_cfg_msg(cfg, nullptr, CFG_MSG_ERROR, "Unable to allocate memory for configuration check");
        return nullptr;
    }
    walk([&](T *x) { a[(*n)++] = x; });
    return a;
}

cfg_stripegroup **cfg_sg_array(zrfs_config_t *cfg, int *n, bool *ok)
{
    return to_array<cfg_stripegroup>(cfg, n, ok, [cfg](auto f) {
        cfg_stripegroup *sg;
        TAILQ_FOREACH(sg, &cfg->cfg_stripegroups, sg_link)
            f(sg);
    });
}

cfg_disk **cfg_disk_array(zrfs_config_t *cfg, int *n, bool *ok)
{
    return to_array<cfg_disk>(cfg, n, ok, [cfg](auto f) {
        cfg_disk *d;
        TAILQ_FOREACH(d, &cfg->cfg_fsdisks, dk_fslink)
            f(d);
    });
}

cfg_disk **cfg_sg_disk_array(zrfs_config_t *cfg, cfg_stripegroup *sg, int *n, bool *ok)
{
    return to_array<cfg_disk>(cfg, n, ok, [sg](auto f) {
        cfg_disk *d;
        // These disks are chained by dk_link, not by the dk_fslink that cfg_disk_array follows.
        TAILQ_FOREACH(d, &sg->sg_disks, dk_link)
            f(d);
    });
}
