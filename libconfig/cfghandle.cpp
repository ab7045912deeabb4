// Creation and release of a handle, the format registry and the library lock.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgascii.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmodel.h"
#include "libconfig/cfgmsg.h"

#include <pthread.h>
#include <cstring>

// ---- Library lock ---------------------------------------------------------
// Recursive: a parse holds it while the setters it calls take it again.

static pthread_mutex_t cfg_lib_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Calls nest within a thread, and each needs its own unlock; other threads get in only after the
// last one.
void cfg_library_lock(void) { pthread_mutex_lock(&cfg_lib_mutex); }
void cfg_library_unlock(void) { pthread_mutex_unlock(&cfg_lib_mutex); }

// Guarded by the library lock.
int Noaffinity_was_last = 0;

// ---- Registry -------------------------------------------------------------

int register_fmt(config_handle_t cfgh, const char *name, const struct parse_fxns *fxns)
{
    cfg_format_entry *e = (cfg_format_entry *)cfg_calloc(1, sizeof *e);
    if (e == nullptr) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to allocate memory for format %s", name);
        return 12;
    }
    // Copies at most one byte less than the field holds. The entry was zeroed, so the last byte
    // stays a terminator even when a long name is cut.
    strncpy(e->fmt_name, name, sizeof e->fmt_name - 1);
    // The function table is borrowed, not copied: it must outlive the handle, and free_config
    // frees only the entry.
    e->fxns = fxns;
    LIST_INSERT_HEAD(&cfgh->cfg_fmt_head, e, entries);
    return 0;
}

// The match is exact and case matters, so "ascii" does not find "ASCII". Of two entries with the
// same name the one registered last is found, since it stands nearer the head.
cfg_format_entry *cfg_find_format(config_handle_t cfgh, const char *name)
{
    cfg_format_entry *e;
    LIST_FOREACH(e, &cfgh->cfg_fmt_head, entries)
        if (strcmp(e->fmt_name, name) == 0)
            return e;
    return nullptr;
}

int get_format_names(config_handle_t cfgh, char ***names, int *namecount)
{
    *names = nullptr;
    *namecount = 0;
    int n = 0;
    cfg_format_entry *e;
    // The entries are counted first so that the array can be allocated in one piece; the second
    // walk then fills it in the same order, newest format first.
    LIST_FOREACH(e, &cfgh->cfg_fmt_head, entries)
        n++;
    // The extra slot stays null and ends the array, so callers can go by the count or by the null.
    // With no formats it still gives a valid array of one null.
    char **out = (char **)cfg_calloc((size_t)n + 1, sizeof *out);
    if (out == nullptr)
        return 12;
    int i = 0;
    LIST_FOREACH(e, &cfgh->cfg_fmt_head, entries) {
        out[i] = cfg_strdup(e->fmt_name);
        if (out[i] == nullptr) {
            // At this point i is the number of names already copied, so exactly those and the
            // array are freed. The caller's outputs still hold the null and 0 set at the start.
            free_format_names(&out, &i);
            return 12;
        }
        i++;
    }
    *names = out;
    *namecount = n;
    return 0;
}

// Accepts a null array, and clears both the pointer and the count, so a second call with the same
// variables finds nothing to free.
void free_format_names(char ***names, int *namecount)
{
    if (*names != nullptr) {
        for (int i = 0; i < *namecount; i++)
            cfg_free((*names)[i]);
        cfg_free(*names);
    }
    *names = nullptr;
    *namecount = 0;
}

int config_errors(config_handle_t cfgh) { return cfgh->cfg_num_errors; }

// ---- Creation and release -------------------------------------------------

int init_config(config_handle_t *cfgh, int msg_level)
{
    *cfgh = nullptr;
    zrfs_config_t *c = (zrfs_config_t *)cfg_calloc(1, sizeof *c);
    if (c == nullptr)
        return 12;
    // Zeroed memory is not enough for the TAILQ heads: an empty one keeps a pointer to its own
    // first field, and inserts write through it. For the same reason a handle must not be moved or
    // copied by value.
    SLIST_INIT(&c->cfg_actions);
    TAILQ_INIT(&c->cfg_disktypes);
    TAILQ_INIT(&c->cfg_autoaffinity);
    TAILQ_INIT(&c->cfg_noaffinity);
    TAILQ_INIT(&c->cfg_stripegroups);
    TAILQ_INIT(&c->cfg_fsdisks);
    TAILQ_INIT(&c->cfg_global_msgs);
    LIST_INIT(&c->cfg_fmt_head);
    c->fmt = nullptr;
    // Set before the formats are registered, because register_fmt can already add a message to
    // this handle.
    c->cfg_msg_level = msg_level;
    // A handler that cannot be registered leaves an error on the handle: a
    // parse can then not find its format and says so.
    for (size_t i = 0; i < cfg_builtin_format_count; i++)
        (void)register_fmt(c, cfg_builtin_formats[i].name, cfg_builtin_formats[i].fxns);
    *cfgh = c;
    return 0;
}

// Walks the key table, so a field with an entry there is covered without a line of its own. Fields
// without an entry have to be listed by hand below.
static void release_globals(Globals_t *g)
{
    for (size_t i = 0; i < cfg_global_key_count; i++) {
        char *base = (char *)g + cfg_global_keys[i].offset;
        // The cast to the right element type matters because it decides where in the element the
        // context is looked for.
        switch (cfg_global_keys[i].kind) {
        case GK_BOOLEAN: element_unset(&((element_boolean *)base)->ctx); break;
        case GK_UINT64: element_unset(&((element_uint64 *)base)->ctx); break;
        case GK_PATH: element_unset(&((element_path *)base)->ctx); break;
        case GK_TEXT: element_unset(&((element_utf8string *)base)->ctx); break;
        }
    }
    // The globals no key sets.
    element_unset(&g->gl_AbmFreeLimit.ctx);
    element_unset(&g->gl_DataMigrationThreadPoolSize.ctx);
    element_unset(&g->gl_MaxConnections.ctx);
    element_unset(&g->gl_ThreadPoolSize.ctx);
    // The loop has dropped only the context of the auxiliary text; the text is a separate
    // allocation and is freed here.
    cfg_free(g->gl_auxData.value);
    g->gl_auxData.value = nullptr;
}

// Does not unlink the disk. The caller must have taken it out of the handle's list first, since
// the links are part of the freed memory.
static void free_disk(cfg_disk *d)
{
    element_unset(&d->dk_label.ctx);
    element_unset(&d->dk_disktype.ctx);
    element_unset(&d->dk_devicename.ctx);
    element_unset(&d->dk_index.ctx);
    element_unset(&d->dk_ordinal.ctx);
    element_unset(&d->dk_status.ctx);
    cfg_free(d);
}

// Takes the first entry instead of the list head, so the head still points at freed memory
// afterwards. Both callers free the owner of the list straight away.
static void free_extensions(cfg_extension *x)
{
    while (x != nullptr) {
        cfg_extension *next = SLIST_NEXT(x, ex_link);
        element_unset(&x->ex_extension.ctx);
        cfg_free(x);
        x = next;
    }
}

// Leaves sg_disks alone: the disks belong to the handle, and free_config has already freed them
// when it gets here, so walking that list would read freed memory.
static void free_stripegroup(cfg_stripegroup *sg)
{
    element_boolean *flags[] = {&sg->sg_exclusive, &sg->sg_status, &sg->sg_write, &sg->sg_read,
                                &sg->sg_journal, &sg->sg_metadata, &sg->sg_data, &sg->sg_exclusivedata};
    for (element_boolean *b : flags)
        element_unset(&b->ctx);
    element_uint64 *nums[] = {&sg->sg_mpmethod, &sg->sg_stripebreadth, &sg->sg_index, &sg->sg_rtios_limit,
                              &sg->sg_rtios_reserve_limit, &sg->sg_rtios, &sg->sg_rtmb, &sg->sg_rtios_reserve,
                              &sg->sg_rtmb_reserve, &sg->sg_rt_tokentimeout, &sg->sg_bwm_fps};
    for (element_uint64 *u : nums)
        element_unset(&u->ctx);
    element_unset(&sg->sg_name.ctx);
    element_unset(&sg->sg_originalname.ctx);
    while (!SLIST_EMPTY(&sg->sg_affinities)) {
        cfg_affinity *a = SLIST_FIRST(&sg->sg_affinities);
        SLIST_REMOVE_HEAD(&sg->sg_affinities, af_link);
        element_unset(&a->af_str.ctx);
        cfg_free(a);
    }
    cfg_free(sg);
}

// Accepts null. The handle and all its entries are gone afterwards, so pointers taken from it,
// such as disks or groups, must not be used any more.
void free_config(zrfs_config_t *cfgdata)
{
    if (cfgdata == nullptr)
        return;
    zrfs_config_t *c = cfgdata;
    release_globals(&c->cfg_globals);
    // Each of these loops takes the first entry, unlinks it and then frees it, so the head never
    // points at freed memory while the loop goes on.
    while (cfg_disktype *dt = TAILQ_FIRST(&c->cfg_disktypes)) {
        TAILQ_REMOVE(&c->cfg_disktypes, dt, dt_link);
        element_unset(&dt->dt_typename.ctx);
        element_unset(&dt->dt_sectors.ctx);
        element_unset(&dt->dt_sectorsize.ctx);
        cfg_free(dt);
    }
    // Every disk is in the handle's list; the groups' lists only borrow them.
    while (cfg_disk *d = TAILQ_FIRST(&c->cfg_fsdisks)) {
        TAILQ_REMOVE(&c->cfg_fsdisks, d, dk_fslink);
        free_disk(d);
    }
    while (cfg_stripegroup *sg = TAILQ_FIRST(&c->cfg_stripegroups)) {
        TAILQ_REMOVE(&c->cfg_stripegroups, sg, sg_link);
        free_stripegroup(sg);
    }
    while (cfg_autoaffinity *aa = TAILQ_FIRST(&c->cfg_autoaffinity)) {
        TAILQ_REMOVE(&c->cfg_autoaffinity, aa, aa_link);
        element_unset(&aa->aa_affinity.ctx);
        free_extensions(SLIST_FIRST(&aa->aa_extensions));
        cfg_free(aa);
    }
    while (cfg_noaffinity *na = TAILQ_FIRST(&c->cfg_noaffinity)) {
        TAILQ_REMOVE(&c->cfg_noaffinity, na, na_link);
        free_extensions(SLIST_FIRST(&na->na_extensions));
        cfg_free(na);
    }
    while (cfg_action *a = SLIST_FIRST(&c->cfg_actions)) {
        SLIST_REMOVE_HEAD(&c->cfg_actions, action_link);
        cfg_free(a);
    }
    while (cfg_msg_t *m = TAILQ_FIRST(&c->cfg_global_msgs)) {
        TAILQ_REMOVE(&c->cfg_global_msgs, m, ce_link);
        // A message holds its context directly and not inside an element, hence the direct
        // release.
        context_release(m->ctx);
        cfg_free(m);
    }
    while (cfg_format_entry *e = LIST_FIRST(&c->cfg_fmt_head)) {
        LIST_REMOVE(e, entries);
        cfg_free(e);
    }
    element_unset(&c->ctx);
    cfg_free(c);
    // The scanner keeps its input buffer between parses; it goes with a handle.
    lex_free_buffer_stack();
}
