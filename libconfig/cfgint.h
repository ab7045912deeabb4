// Private to the configuration library: element predicates and the sorted
// groupings that keep duplicate checks and comparisons linear-logarithmic.
#pragma once
#include <cstdint>
#include "libconfig/cfgmodel.h"

// A setting is set when its element has a context, explicit when that
// context says the text gave it, and in bytes or blocks by its unit.
template <class E> inline bool el_set(const E &e) { return e.ctx != nullptr; }
template <class E> inline bool el_explicit(const E &e) { return e.ctx != nullptr && e.ctx->set == 1; }
template <class E> inline bool el_bytes(const E &e) { return e.ctx != nullptr && e.ctx->units == BYTES; }
inline bool el_on(const element_boolean &e) { return e.ctx != nullptr && e.value != 0; }

inline uint8_t cfg_flag(int v) { return v != 0 ? 1 : 0; }

// Items with equal keys chained in their order: next[i] is the next later
// item with the key of item i (-1 at the end of the chain), group[i] the
// earliest item of that key (-1 for an item without a key). A duplicate is
// reported once, against the earliest item, so the messages stay linear in
// the number of items.
typedef struct cfg_dups {
    int n;
    int *next;
    int *group;
} cfg_dups;
// keys[i] null: item i has no key. fold_case compares letters ignoring case.
// 0, or 12 when memory runs out (d is then empty).
int cfg_dups_by_name(cfg_dups *d, const char *const *keys, int n, int fold_case);
int cfg_dups_by_u64(cfg_dups *d, const uint64_t *keys, const unsigned char *has_key, int n);
void cfg_dups_free(cfg_dups *d);

// Items sorted by a 64-bit key and then by their position, for joins.
typedef struct cfg_keyed {
    uint64_t key;
    int pos;
    void *item;
} cfg_keyed;
void cfg_keyed_sort(cfg_keyed *a, int n);
// The first entry with the key, or null; entries with that key follow it.
const cfg_keyed *cfg_keyed_find(const cfg_keyed *a, int n, uint64_t key);

// The stripe group and disk lists as arrays (definition/list order); null
// with 0 entries for an empty list, null after an error message when memory
// runs out (*ok cleared).
cfg_stripegroup **cfg_sg_array(zrfs_config_t *cfg, int *n, bool *ok);
cfg_disk **cfg_disk_array(zrfs_config_t *cfg, int *n, bool *ok);
cfg_disk **cfg_sg_disk_array(zrfs_config_t *cfg, cfg_stripegroup *sg, int *n, bool *ok);

// Holds a context reference for the duration of a scope.
struct CfgCtxRef {
    config_context *ctx;
    explicit CfgCtxRef(config_context *c) : ctx(c) { context_hold(ctx); }
    ~CfgCtxRef() { context_release(ctx); }
    CfgCtxRef(const CfgCtxRef &) = delete;
    CfgCtxRef &operator=(const CfgCtxRef &) = delete;
};

// Replaces target atomically: fill writes the new content into a temporary
// file beside it, which is flushed, given mode and renamed over target. On
// any failure the temporary file is removed and target is as it was. 0, an
// errno, or fill's own result.
#include <sys/types.h>
int cfg_replace_file(const char *target, mode_t mode, int (*fill)(int fd, void *arg), void *arg);
// A text for cfg_replace_file.
typedef struct text_arg_t {
    const char *text;
    size_t len;
} text_arg_t;
int cfg_fill_text(int fd, void *arg);
