// Validation of the stripe groups: each group, its disks and its real-time
// limits, then the rules over all groups.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgvalidate.h"

#include <cstring>

// Checks the stripe groups of a configuration, fills in defaults and derived limits, and reports
// its findings as messages on the handle. validate_cfg_stripegroups indexes the groups and their
// duplicates once, runs check_group on each, which goes on to the disks and the real-time limits,
// and then judges the groups together. State is shared through cfg: the growth of cfg_num_errors
// decides a result, and cfg_total_dataspace sums the usable space. In check_group the defaults for
// user data and stripe breadth must be set before the later steps read them. Both message macros
// need a variable named cfg in scope.
#define ERR(ctx, ...) add_cfg_msg(cfg, ctx, CFG_MSG_ERROR, __VA_ARGS__)
#define WARN(ctx, ...) add_cfg_msg(cfg, ctx, CFG_MSG_WARNING, __VA_ARGS__)

typedef unsigned __int128 u128;

// Turns the error count taken at the start of a check into its result, so a check can go on after
// a finding and still fail at the end.
static int grew(const zrfs_config_t *cfg, int before) { return cfg->cfg_num_errors > before ? -1 : 0; }

static bool is_ascii(const zrfs_config_t *cfg)
{
    // A configuration without a format counts as not ASCII, and so gets none of the ASCII-only
    // defaults.
    return cfg->fmt != nullptr && strcmp(cfg->fmt->fmt_name, "ASCII") == 0;
}

static uint32_t ctx_line(const config_context *ctx) { return ctx != nullptr ? ctx->line : 0; }

// ---- Real-time limits -----------------------------------------------------

static const uint64_t RTIOS_MAX = 2147483647;
static const uint64_t RTMB_MAX = 4294967295u;

static u128 stripe_width(uint64_t breadth_blocks, uint64_t num_disks, uint64_t bs)
{
    // The cast on the first factor makes the whole product 128 bits wide; casting the finished
    // product would keep a value already wrapped at 64 bits. For example, 4 disks with 4096-byte
    // blocks and a breadth of 16 blocks give 262144 bytes.
    return (u128)num_disks * bs * breadth_blocks;
}

// The limit from a rate in MB/s over a stripe width W: false when W is 0 or
// the limit does not fit.
static bool limit_from_rate(uint64_t rtmb, u128 w, uint64_t *out)
{
    if (w == 0)
        return false;
    // The division rounds down: 100 MB/s over a width of 262144 bytes gives 400 stripes per
    // second, while a rate below one stripe per second gives 0, which the callers treat as no
    // limit from the rate.
    u128 l = (u128)rtmb * CFG_MIB / w;
    if (l > RTIOS_MAX)
        return false;
    *out = (uint64_t)l;
    return true;
}

// The smaller of the limit from the rate and the plain I/O count, where 0 means not given. With
// 400 from the rate, a count of 300 gives 300 and a count of 500 gives 400. On a return of 1 the
// output is left untouched.
int compute_rtios(uint64_t stripebreadth, uint64_t num_disks, uint64_t fs_blocksize, uint64_t rtmb_param,
                  uint64_t rtios_param, uint64_t *computed_rtios)
{
    uint64_t l = 0;
    if (rtmb_param != 0 && !limit_from_rate(rtmb_param, stripe_width(stripebreadth, num_disks, fs_blocksize), &l))
        return 1;
    if (rtios_param != 0 && (l == 0 || rtios_param < l))
        l = rtios_param;
    *computed_rtios = l;
    return 0;
}

// Raises *computed_rtios to a minimum and never lowers it, so the caller must set it beforehand. A
// width of 262144 bytes gives a minimum of 4, and a width of one MiB or more gives 1.
int compute_rtios_default(uint64_t stripebreadth, uint64_t num_disks, uint64_t fs_blocksize, uint64_t *computed_rtios)
{
    u128 w = stripe_width(stripebreadth, num_disks, fs_blocksize);
    if (w == 0)
        return 1;
    // One stripe per second or one MiB per second, whichever is more.
    uint64_t m = (uint64_t)((w > CFG_MIB ? w : (u128)CFG_MIB) / w);
    if (*computed_rtios < m)
        *computed_rtios = m;
    return 0;
}

// A limit from a rate and an I/O count, with the context of the setting it
// came from (the count's when neither gives one); false when the rate
// overflows.
static bool rt_amount(const element_uint64 &rtmb, const element_uint64 &rtios, u128 w, uint64_t *out,
                      config_context **ctx)
{
    // Zero stands for no limit yet, which lets the count below take over when there is no rate or
    // the rate rounds down to 0.
    uint64_t l = 0;
    *ctx = rtios.ctx;
    if (rtmb.value != 0) {
        // On failure *out is not written, and *ctx still names the I/O count, so the caller
        // reports with the context of the rate itself.
        if (!limit_from_rate(rtmb.value, w, &l))
            return false;
        *ctx = rtmb.ctx;
    }
    // The comparison is strict: when both settings give the same limit, the context of the rate is
    // kept.
    if (rtios.value != 0 && (l == 0 || rtios.value < l)) {
        l = rtios.value;
        *ctx = rtios.ctx;
    }
    *out = l;
    return true;
}

// Derives sg_rtios_limit and sg_rtios_reserve_limit from the settings of the group. Returns 1
// without a message when the block size is 0, since no stripe width can be computed then;
// otherwise -1 or 0 by the error count.
int validate_cfg_rtios(zrfs_config_t *cfg, cfg_stripegroup *sg)
{
    int before = cfg->cfg_num_errors;
    const uint64_t bs = cfg->cfg_globals.gl_FsBlockSize.value;
    if (bs == 0)
        return 1;
    const char *name = sg->sg_name.value;
    // The breadth may be given in bytes or in blocks, and stripe_width wants blocks: 65536 bytes
    // with 4096-byte blocks become 16. A byte value smaller than one block becomes 0, and with it
    // the width.
    uint64_t breadth = el_bytes(sg->sg_stripebreadth) ? sg->sg_stripebreadth.value / bs : sg->sg_stripebreadth.value;
    // A negative count becomes 0 here; cast directly, it would turn into a huge number of disks.
    uint64_t ndisks = (uint64_t)(sg->sg_num_disks > 0 ? sg->sg_num_disks : 0);
    u128 w = stripe_width(breadth, ndisks, bs);

    if (el_set(sg->sg_rtmb) && sg->sg_rtmb.value > RTMB_MAX) {
        ERR(sg->sg_rtmb.ctx, "RTMB amount in stripegroup %s is too high", name);
        return grew(cfg, before);
    }
    if (el_set(sg->sg_rtios) && sg->sg_rtios.value > RTIOS_MAX) {
        ERR(sg->sg_rtios.ctx, "RTIOS amount in stripegroup %s is too high", name);
        return grew(cfg, before);
    }
    // Unlike the two checks above, the reserve checks do not return, so both reserves are reported
    // in one pass and the limit is still computed.
    if (el_set(sg->sg_rtios_reserve) && sg->sg_rtios_reserve.value > RTIOS_MAX)
        ERR(sg->sg_rtios_reserve.ctx, "RTIOS reserve amount in stripegroup %s is too high", name);
    if (el_set(sg->sg_rtmb_reserve) && sg->sg_rtmb_reserve.value > RTMB_MAX)
        ERR(sg->sg_rtmb_reserve.ctx, "RTMB reserve amount in stripegroup %s is too high", name);

    uint64_t limit = 0;
    config_context *lctx = nullptr;
    if (!rt_amount(sg->sg_rtmb, sg->sg_rtios, w, &limit, &lctx))
        ERR(sg->sg_rtmb.ctx, "RTMB amount in stripegroup %s is too high, overflows RTIOS", name);
    else
        set_uint64(&sg->sg_rtios_limit, limit, lctx);

    // Cleared before the return below, so that a group without a real-time limit ends with a
    // reserve of 0 even when it is checked a second time.
    sg->sg_rtios_reserve_limit.value = 0;
    if (sg->sg_rtios_limit.value == 0)
        return grew(cfg, before);

    uint64_t reserve = 0;
    config_context *rctx = nullptr;
    if (!rt_amount(sg->sg_rtmb_reserve, sg->sg_rtios_reserve, w, &reserve, &rctx)) {
        ERR(sg->sg_rtmb_reserve.ctx, "RTMB reserve amount in stripegroup %s is too high, overflows RTIOS", name);
    } else if (w == 0) {
        // Reached only when no reserve rate is given, because rt_amount already fails for a rate
        // over a zero width.
        ERR(sg->sg_name.ctx, "RT reserve amount in stripegroup %s is invalid", name);
    } else {
        // A copy is raised so that the comparison below can tell whether the minimum took effect.
        // If it did, the value came from no reserve setting and gets the context of the group's
        // name.
        uint64_t raised = reserve;
        (void)compute_rtios_default(breadth, ndisks, bs, &raised);
        set_uint64(&sg->sg_rtios_reserve_limit, raised, raised != reserve ? sg->sg_name.ctx : rctx);
    }
    // The minimum counts here too: without any reserve setting, a width of 262144 bytes reserves
    // 4, so a limit of 4 or less is an error. After a rejected reserve the right side is still 0
    // and the limit is not, so no second error follows.
    if (sg->sg_rtios_limit.value <= sg->sg_rtios_reserve_limit.value)
        ERR(sg->sg_rtios_limit.ctx, "RT reserve amount in stripegroup %s is equal to or greater than configured RT amount",
            name);
    return grew(cfg, before);
}

// ---- Disks of one group ---------------------------------------------------

static int check_sg_disks(zrfs_config_t *cfg, cfg_stripegroup *sg, bool count_space)
{
    int before = cfg->cfg_num_errors;
    const char *name = sg->sg_name.value;
    if (TAILQ_EMPTY(&sg->sg_disks)) {
        ERR(sg->sg_name.ctx, "Stripe Group %s has no disks!", name);
        return grew(cfg, before);
    }
    const size_t count = (size_t)(sg->sg_num_disks > 0 ? sg->sg_num_disks : 0);
    // At least one byte is requested, so that a null result means lack of memory and not a count
    // of zero.
    unsigned char *seen = (unsigned char *)cfg_calloc(count > 0 ? count : 1, 1);
    if (seen == nullptr) {
        ERR(sg->sg_name.ctx, "Unable to allocate memory for configuration check");
        return grew(cfg, before);
    }
    unsigned walked = 0, sized = 0;
    uint64_t total = 0, smallest = UINT64_MAX;
    cfg_disk *d;
    TAILQ_FOREACH(d, &sg->sg_disks, dk_link) {
        // Counted before any check, so the comparison with the expected number covers disks with a
        // bad or duplicate index as well.
        walked++;
        const char *label = d->dk_label.value;
        uint64_t idx = d->dk_index.value;
        // This must come before seen is read, as idx is taken from the configuration and would
        // otherwise reach past the array.
        if (idx >= count) {
            ERR(d->dk_index.ctx, "Disk %s in stripe group %s has invalid index", label, name);
            continue;
        }
        // A second disk with the same index is skipped before its size is added, so each index
        // contributes to the space at most once.
        if (seen[idx]) {
            ERR(d->dk_index.ctx, "stripe group %s has disk %s with duplicate index", name, label);
            continue;
        }
        if (!el_set(d->dk_disktype) || d->dk_disktype.value[0] == '\0')
            ERR(d->dk_label.ctx, "stripe group %s has disk %s with no disk type", name, label);
        // Marked before the size is known: a disk whose size cannot be computed still fills its
        // index and is not reported as missing.
        seen[idx] = 1;
        uint64_t size;
        if (calc_disk_size(cfg, d, &size) == 0) {
            // The sum stops at UINT64_MAX instead of wrapping to a small total.
            total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
            if (size < smallest)
                smallest = size;
            sized++;
        }
    }
    if (sized > 0) {
        // Every disk counts only as much as the smallest one. Sizes of 100, 100 and 80 give 240
        // usable out of 280, so 40 are reported as wasted.
        u128 usable = (u128)smallest * sized;
        if (usable < total) {
            char wasted[CFG_SIZE_TEXT_LEN];
            // The narrowing cast loses nothing, since usable is below the 64-bit total in this
            // branch.
            round_to_nearest_Xbyte(wasted, (int64_t)(total - (uint64_t)usable));
            WARN(sg->sg_name.ctx, "Stripe group %s has mismatched size disks: %s bytes wasted.", name, wasted);
        }
        // Only groups with user data add to the total. check_group has settled the data flag
        // before it calls this.
        if (count_space && el_on(sg->sg_data)) {
            u128 sum = (u128)cfg->cfg_total_dataspace + usable;
            cfg->cfg_total_dataspace = sum > UINT64_MAX ? UINT64_MAX : (uint64_t)sum;
        }
    }
    for (size_t i = 0; i < count; i++)
        if (!seen[i])
            ERR(sg->sg_name.ctx, "Stripe Group %s is missing a disk for index %u", name, (unsigned)i);
    if (walked != (unsigned)sg->sg_num_disks)
        ERR(sg->sg_name.ctx, "Number of disks found in stripe group %s does not equal disks expected (%u vs %u)", name,
            walked, (unsigned)sg->sg_num_disks);
    cfg_free(seen);
    return grew(cfg, before);
}

// Each call adds the space of a user-data group to cfg_total_dataspace again, so a second call for
// the same group counts it twice.
int validate_cfg_sg_disks(zrfs_config_t *cfg, cfg_stripegroup *sg) { return check_sg_disks(cfg, sg, true); }

// ---- One group ------------------------------------------------------------

// The groups in definition order with their duplicates by name, by index and
// among the journal holders.
typedef struct sg_index {
    // The array belongs to the index and is freed with it; the groups it points to stay with the
    // configuration.
    cfg_stripegroup **sgs;
    int n;
    // group[i] is the position of the earliest group with the same key as group i, and next[i]
    // leads to the following one, negative at the end.
    cfg_dups names, indexes, journals;
} sg_index;

// Also cleans up after a failed build. That works because sg_index_build zeroes the structure
// before it fills it.
static void sg_index_free(sg_index *ix)
{
    cfg_dups_free(&ix->names);
    cfg_dups_free(&ix->indexes);
    cfg_dups_free(&ix->journals);
    cfg_free(ix->sgs);
    *ix = {};
}

static bool sg_index_build(zrfs_config_t *cfg, sg_index *ix)
{
    *ix = {};
    bool ok;
    ix->sgs = cfg_sg_array(cfg, &ix->n, &ok);
    if (!ok)
        return false;
    int n = ix->n;
    // One element more than needed keeps the request above zero bytes, where malloc may return
    // null without being out of memory.
    const char **names = (const char **)cfg_malloc(sizeof(char *) * (size_t)(n + 1));
    uint64_t *keys = (uint64_t *)cfg_malloc(sizeof(uint64_t) * (size_t)(n + 1));
    unsigned char *journal = (unsigned char *)cfg_malloc((size_t)n + 1);
    bool built = names != nullptr && keys != nullptr && journal != nullptr;
    if (built) {
        for (int i = 0; i < n; i++) {
            names[i] = ix->sgs[i]->sg_name.value;
            keys[i] = ix->sgs[i]->sg_index.value;
            // Taken once, at build time. A journal later given to the first group by default is
            // not in this index, which hides no duplicate, as that happens only when no group has
            // a journal.
            journal[i] = el_on(ix->sgs[i]->sg_journal);
        }
        built = cfg_dups_by_name(&ix->names, names, n, 0) == 0 && cfg_dups_by_u64(&ix->indexes, keys, nullptr, n) == 0;
        if (built) {
            // With the same key everywhere and the journal flags as the selection, all journal
            // holders fall into one set, so any two of them count as duplicates.
            for (int i = 0; i < n; i++)
                keys[i] = 0;
            built = cfg_dups_by_u64(&ix->journals, keys, journal, n) == 0;
        }
    }
    cfg_free(names);
    cfg_free(keys);
    cfg_free(journal);
    if (!built) {
        ERR(nullptr, "Unable to allocate memory for configuration check");
        sg_index_free(ix);
    }
    return built;
}

// Checks the group at pos and ORs its contents into *journal, *meta and *data, which the caller
// must have initialised. Pass count_space as false when the group's space is already in the total.
static int check_group(zrfs_config_t *cfg, const sg_index *ix, int pos, int *journal, int *meta, int *data,
                       bool count_space)
{
    int before = cfg->cfg_num_errors;
    cfg_stripegroup *sg = ix->sgs[pos];
    const char *name = sg->sg_name.value;
    const uint32_t line = ctx_line(sg->sg_index.ctx);

    bool exclusive = el_on(sg->sg_exclusive);
    // User data is switched on unless the group is exclusive and holds journal or metadata. ASCII
    // configurations get it even when the setting was given; other formats only when it was not.
    if (!(exclusive && (el_on(sg->sg_journal) || el_on(sg->sg_metadata))) &&
        (is_ascii(cfg) || !el_set(sg->sg_data)))
        set_boolean(&sg->sg_data, 1, setup_context(cfg, (int)line, nullptr, nullptr, 0, 1));

    // Read after the default above, so d includes it. A group without any content can therefore
    // only come from a format other than ASCII, with user data set to off.
    bool j = el_on(sg->sg_journal), m = el_on(sg->sg_metadata), d = el_on(sg->sg_data);
    if ((j || m) && !(el_on(sg->sg_read) && el_on(sg->sg_write)))
        ERR(sg->sg_name.ctx, "Stripe group %s has journal or metadata and therefore must be set to full read/write.",
            name);
    if (!j && !m && !d) {
        if (cfg->cfg_caller == 3)
            ERR(sg->sg_name.ctx,
                "Stripe group %s should be configured for at least one content type (journal, metadata, or "
                "userdata).",
                name);
        else
            WARN(sg->sg_name.ctx,
                 "Stripe group %s should be configured for at least one content type (journal, metadata, or "
                 "userdata).  ",
                 name);
    }
    bool has_affinities = !SLIST_EMPTY(&sg->sg_affinities);
    if (el_on(sg->sg_exclusivedata) && !has_affinities)
        ERR(sg->sg_exclusivedata.ctx, "Stripe group %s has exclusive data set, but no affinities", name);
    if ((exclusive || el_on(sg->sg_exclusivedata)) && (j || m) && has_affinities)
        ERR(sg->sg_name.ctx, "Stripe Group %s has both exclusive metadata/journal and exclusive affinities, not allowed",
            name);

    const uint64_t bs = cfg->cfg_globals.gl_FsBlockSize.value;
    if (el_set(sg->sg_stripebreadth)) {
        if (sg->sg_stripebreadth.value == 0)
            ERR(sg->sg_stripebreadth.ctx, "Stripe group %s's Stripe Breadth must be non-zero", name);
        else if (bs != 0 && el_bytes(sg->sg_stripebreadth) && sg->sg_stripebreadth.value % bs != 0)
            ERR(sg->sg_stripebreadth.ctx, "Stripe group %s's Stripe Breadth is not a multiple of the FS Block Size",
                name);
    } else {
        // The default is 16 blocks, or 65536 bytes with 4096-byte blocks. It must be in place
        // before validate_cfg_rtios computes the stripe width.
        set_uint64(&sg->sg_stripebreadth, 16, setup_context(cfg, (int)line, nullptr, nullptr, BLOCKS, 1));
    }

    if (el_set(sg->sg_bwm_fps) && sg->sg_bwm_fps.value == 0)
        ERR(sg->sg_bwm_fps.ctx, "BWM FPS field's value must be non-zero.");

    // Each duplicate is reported once, from the earliest group that has it.
    if (ix->names.group[pos] == pos)
        for (int k = ix->names.next[pos]; k >= 0; k = ix->names.next[k])
            ERR(ix->sgs[k]->sg_name.ctx, "stripeGroup name '%s' duplicate definition", name);
    // If positions 0, 2 and 3 share an index, position 0 reports two errors, and positions 2 and 3
    // none.
    if (ix->indexes.group[pos] == pos)
        for (int k = ix->indexes.next[pos]; k >= 0; k = ix->indexes.next[k])
            ERR(sg->sg_index.ctx, "'%s' and '%s' have a duplicate index (%ld)", name, ix->sgs[k]->sg_name.value,
                (long)sg->sg_index.value);
    if (j && ix->journals.group[pos] == pos)
        for (int k = ix->journals.next[pos]; k >= 0; k = ix->journals.next[k])
            ERR(ix->sgs[k]->sg_journal.ctx, "stripeGroups '%s' and '%s' both contain journal data, not allowed", name,
                ix->sgs[k]->sg_name.value);

    (void)check_sg_disks(cfg, sg, count_space);
    (void)validate_cfg_rtios(cfg, sg);

    *journal |= j;
    *meta |= m;
    *data |= el_on(sg->sg_data);
    return grew(cfg, before);
}

// Checks one group but indexes all of them to find its duplicates. A clash is reported only when
// cur is the earliest group involved. A group that is not in the configuration is not checked, and
// the result is 0.
int validate_cfg_stripegroup(zrfs_config_t *cfg, cfg_stripegroup *cur, int *journal, int *meta, int *data)
{
    int before = cfg->cfg_num_errors;
    sg_index ix;
    if (!sg_index_build(cfg, &ix))
        return -1;
    for (int i = 0; i < ix.n; i++)
        if (ix.sgs[i] == cur)
            (void)check_group(cfg, &ix, i, journal, meta, data, true);
    sg_index_free(&ix);
    return grew(cfg, before);
}

// ---- All groups -----------------------------------------------------------

int validate_cfg_stripegroups(zrfs_config_t *cfg)
{
    int before = cfg->cfg_num_errors;
    // Leaving here for an empty list lets the code below rely on a first group.
    if (TAILQ_EMPTY(&cfg->cfg_stripegroups)) {
        ERR(nullptr, "no stripeGroups defined");
        return grew(cfg, before);
    }
    sg_index ix;
    if (!sg_index_build(cfg, &ix))
        return -1;
    const size_t count = (size_t)ix.n;
    unsigned char *seen = (unsigned char *)cfg_calloc(count, 1);
    if (seen == nullptr) {
        ERR(nullptr, "Unable to allocate memory for configuration check");
        sg_index_free(&ix);
        return -1;
    }
    int journal = 0, meta = 0, data = 0;
    bool excl_meta = false, mixed = false, excl_data = false;
    for (int i = 0; i < ix.n; i++) {
        cfg_stripegroup *sg = ix.sgs[i];
        // Fresh flags for each group: the three combinations below describe a single group, while
        // journal, meta and data collect over all of them.
        int j = 0, m = 0, d = 0;
        (void)check_group(cfg, &ix, i, &j, &m, &d, true);
        journal |= j;
        meta |= m;
        data |= d;
        // Indexes must run from 0 to count - 1, and this test also guards the write to seen.
        if (sg->sg_index.value >= count) {
            ERR(sg->sg_index.ctx, "Stripe Group %s has invalid index %ld", sg->sg_name.value, (long)sg->sg_index.value);
            continue;
        }
        seen[sg->sg_index.value] = 1;
        excl_meta |= m && !d;
        mixed |= m && d;
        excl_data |= d && !m;
    }
    // A duplicate index leaves a gap: three groups with indexes 0, 1 and 1 are also reported as
    // missing index 2.
    for (size_t k = 0; k < count; k++)
        if (!seen[k])
            ERR(nullptr, "Missing a Stripe Group for index %u", (unsigned)k);

    // The layout rules and the defaults apply only to groups without errors so far, so a faulty
    // configuration is not altered by them.
    if (cfg->cfg_num_errors == before) {
        const int caller = cfg->cfg_caller;
        if (mixed && !excl_meta && excl_data) {
            if (caller == 3 || caller == 10)
                ERR(nullptr, "If one stripe group has mixed data/metadata, either all stripe groups must be mixed "
                             "data/metadata or at least one stripe group must be exclusive metadata");
            else
                WARN(nullptr, "Sub-optimal stripe group configuration detected:  Combining mixed data/metadata stripe "
                              "groups with exclusive data stripegroups may create a scenario where file system cannot "
                              "create/modify files even if there is data space left.");
        }
        // The first group in definition order, which need not be the one with index 0.
        cfg_stripegroup *first = ix.sgs[0];
        bool missing = false;
        if (!journal) {
            missing = true;
            if (is_ascii(cfg)) {
                WARN(nullptr, "Exactly one stripe group must contain journal data - defaulting to the first stripe "
                              "group");
                set_boolean(&first->sg_journal, 1, first->sg_name.ctx);
            } else {
                ERR(nullptr, "Exactly one stripe group must contain journal data");
            }
        }
        if (!meta) {
            missing = true;
            if (is_ascii(cfg)) {
                WARN(nullptr, "At least one stripe group must contain metadata - defaulting to the first stripe group");
                set_boolean(&first->sg_metadata, 1, first->sg_name.ctx);
            } else {
                ERR(nullptr, "At least one stripe group must contain metadata");
            }
        }
        // The first group is checked again with its new content; its space
        // was counted the first time (its user-data flag cannot change).
        if (missing)
            (void)check_group(cfg, &ix, 0, &journal, &meta, &data, false);
    }

    // Runs after the defaults, so metadata just given to the first group counts. If that group has
    // another index than 0, the group with index 0 still lacks metadata and is reported.
    for (int i = 0; i < ix.n; i++) {
        cfg_stripegroup *sg = ix.sgs[i];
        if (sg->sg_index.value == 0 && !el_on(sg->sg_metadata))
            ERR(sg->sg_name.ctx, "First stripe group must have metadata enabled");
    }
    if (!data)
        ERR(nullptr, "At least one stripe group must contain user data");

    cfg_free(seen);
    sg_index_free(&ix);
    return grew(cfg, before);
}
