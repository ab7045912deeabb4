// Private to the configuration library: element predicates and the sorted
// groupings that keep duplicate checks and comparisons linear-logarithmic.
#pragma once
#include <cstddef>
#include <cstdint>
#include "libconfig/cfgentry.h"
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

// A text for cfg_replace_file (cfgentry.h).
typedef struct text_arg_t {
    const char *text;
    size_t len;
} text_arg_t;
int cfg_fill_text(int fd, void *arg);

// ---- What the formats share ---------------------------------------------------

// A default for a global: a number, or a path when path is given.
typedef struct cfg_default {
    int key;
    uint64_t value;
    const char *path;
} cfg_default;
// Stores each row whose global has no context, with a context of line 0,
// the given unit and set flag 0.
void cfg_apply_global_defaults(config_handle_t cfgh, const cfg_default *rows, size_t n, int units);
template <size_t N> inline void cfg_apply_global_defaults(config_handle_t cfgh, const cfg_default (&rows)[N], int units)
{
    cfg_apply_global_defaults(cfgh, rows, N, units);
}
// The defaults both formats give to globals without units.
void cfg_apply_common_defaults(config_handle_t cfgh);
// Disk types: sector size 512. Stripe groups: up, readable, writable,
// rotating, no real-time limits, no content flags, not exclusive.
void cfg_apply_item_defaults(config_handle_t cfgh);
// Session reservation on without a size: the size becomes 1 GiB.
void cfg_session_reservation_fixup(config_handle_t cfgh);
// "<config dir>/<fsname>.<suffix>"; the length the full text needs.
int cfg_format_filename(const char *fsname, const char *suffix, char *path, int size);
// "<fsname>.<suffix>.<YYYY-MM-DD_hh-mm-ss>" of the local time, or the
// seconds since the epoch when there is no local time.
int cfg_format_backup_filename(const char *fsname, const char *suffix, char *path, int size);
// Renders the handle and writes the whole text to fd: 0, the renderer's
// failure, or the write's (with a message).
int cfg_write_rendered(int fd, config_handle_t cfgh, int (*render)(char **, config_handle_t));

// The real-time setters take 32 bits; a larger number is kept as the
// largest, which validation refuses, rather than cut to its low bits.
inline uint32_t cfg_clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v; }
