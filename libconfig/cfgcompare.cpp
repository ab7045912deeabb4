// Comparison of the configuration in force with a new one: findings go to
// the new handle as messages, with the actions the change requires.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgvalidate.h"

#include <cstring>

// Compares globals, then disks, then stripe groups of two configurations and records what it finds
// on the new handle, as messages and as entries in its action list. Old and new items are joined
// through arrays sorted by ordinal or index. A validator returns -1 when the handle's error count
// rose since its entry, so 0 can still come with warnings and pending actions. The caller argument
// selects which checks run, while the severity of a finding that needs an action follows
// cfg_caller in the handle. Once mkfs is required it stays the only action, and later ones are
// dropped.
static int grew(const zrfs_config_t *cfg, int before) { return cfg->cfg_num_errors > before ? -1 : 0; }

// ---- The action list ------------------------------------------------------

void set_required_action(config_handle_t cfgh, enum transform_actions action)
{
    // The range test relies on ACTION_MKFS being the lowest and ACTION_METADUMP the highest value
    // of the enum. A new action has to be numbered between them or it is ignored here.
    if (action < ACTION_MKFS || action > ACTION_METADUMP)
        return;
    if (is_action_set(cfgh, ACTION_MKFS))
        return;     // making the file system again supersedes everything
    if (action == ACTION_MKFS) {
        // Allocated before the list is emptied, so that running out of memory leaves the actions
        // collected so far in place.
        cfg_action *a = (cfg_action *)cfg_calloc(1, sizeof *a);
        if (a == nullptr)
            return;
        while (cfg_action *old = SLIST_FIRST(&cfgh->cfg_actions)) {
            SLIST_REMOVE_HEAD(&cfgh->cfg_actions, action_link);
            cfg_free(old);
        }
        a->action_type = ACTION_MKFS;
        a->action_order = 1;
        SLIST_INSERT_HEAD(&cfgh->cfg_actions, a, action_link);
        return;
    }
    // Unmount, update and dump each run at their own step.
    const int order = (int)action;
    cfg_action *a;
    // The list holds one entry per action type, so a second request for the same action only finds
    // the first one.
    SLIST_FOREACH(a, &cfgh->cfg_actions, action_link) {
        if (a->action_type == action) {
            if (a->action_order > order)
                a->action_order = order;
            return;
        }
    }
    a = (cfg_action *)cfg_calloc(1, sizeof *a);
    if (a == nullptr)
        return;
    a->action_type = action;
    a->action_order = order;
    // Entries go in at the head, so the list runs from the latest request to the earliest. The
    // sequence in which to carry them out is in action_order, not in the list position.
    SLIST_INSERT_HEAD(&cfgh->cfg_actions, a, action_link);
}

int is_action_set(config_handle_t cfgh, enum transform_actions action)
{
    cfg_action *a;
    SLIST_FOREACH(a, &cfgh->cfg_actions, action_link)
        if (a->action_type == action)
            return 1;
    return 0;
}

int get_add_msg_type(zrfs_config_t *cfg, enum transform_actions action)
{
    // The numbers are caller codes. Codes 6 and 10, for example, get an error for a change that
    // needs mkfs but only a warning for one that needs updatefs, and code 3 gets a warning for
    // both. Unmount and metadata dump come out as warnings for every code.
    const int c = cfg->cfg_caller;
    if (action == ACTION_MKFS)
        return (c == 1 || c == 2 || c == 6 || c == 10 || c == 13) ? CFG_MSG_ERROR : CFG_MSG_WARNING;
    if (action == ACTION_UPDATEFS)
        return (c == 1 || c == 2 || c == 13) ? CFG_MSG_ERROR : CFG_MSG_WARNING;
    return CFG_MSG_WARNING;
}

// A finding that requires `action`, with its severity, and the action.
#define REQUIRE(action, ctx, ...)                                                  \
    do {                                                                           \
        add_cfg_msg(cfg, ctx, get_add_msg_type(cfg, action), __VA_ARGS__);         \
        set_required_action(cfg, action);                                          \
    } while (0)

// An archiving file system with restore journals needs a fresh metadata dump
// after a change that updates it in place.
static void dump_if_archived(zrfs_config_t *cfg)
{
    // Reads the new configuration, so both settings must be on after the change. If mkfs is
    // already required, set_required_action drops the dump.
    if (el_on(cfg->cfg_globals.gl_Tierwarden) && el_on(cfg->cfg_globals.gl_RestoreJournal))
        set_required_action(cfg, ACTION_METADUMP);
}

static uint64_t block_size(const zrfs_config_t *cfg)
{
    // An unset block size counts as 4096, so a configuration that leaves it out compares equal to
    // one that spells out 4096.
    return el_set(cfg->cfg_globals.gl_FsBlockSize) ? cfg->cfg_globals.gl_FsBlockSize.value : 4096;
}

// Both limits are themselves valid sizes.
static bool journal_size_valid(uint64_t v) { return v >= 16 * CFG_MIB && v <= 512 * CFG_MIB; }

// ---- Globals --------------------------------------------------------------

int validate_global_transform(zrfs_config_t *oldcfg, zrfs_config_t *cfg, int caller)
{
    int before = cfg->cfg_num_errors;
    const Globals_t *o = &oldcfg->cfg_globals;
    Globals_t *n = &cfg->cfg_globals;

    uint64_t obs = block_size(oldcfg), nbs = block_size(cfg);
    if (obs != nbs && caller != 3 && caller != 13)
        add_cfg_msg(cfg, n->gl_FsBlockSize.ctx, get_add_msg_type(cfg, ACTION_MKFS),
                    "new fsBlockSize (%ld) does not match existing fsBlockSize (%ld), file system must be remade",
                    (long)nbs, (long)obs);

    bool otw = el_on(o->gl_Tierwarden), ntw = el_on(n->gl_Tierwarden);
    // At most one of these branches runs. When Tierwarden and restore journals are switched on
    // together, the second branch reports alone and its single dump serves both. The dump is
    // requested directly because dump_if_archived would skip a file system that has Tierwarden
    // without restore journals.
    if (otw && !ntw) {
        add_cfg_msg(cfg, n->gl_Tierwarden.ctx, CFG_MSG_ERROR, "Tierwarden cannot be disabled.");
    } else if (!otw && ntw) {
        add_cfg_msg(cfg, n->gl_Tierwarden.ctx, CFG_MSG_WARNING,
                    "Tierwarden has been enabled which requires restarting the file system to generate a metadata "
                    "dump.");
        set_required_action(cfg, ACTION_METADUMP);
    } else if (otw && ntw && !el_on(o->gl_RestoreJournal) && el_on(n->gl_RestoreJournal)) {
        add_cfg_msg(cfg, n->gl_RestoreJournal.ctx, CFG_MSG_WARNING,
                    "Restore Journals have been enabled for a Tierwarden file system which requires restarting the "
                    "file system to generate a metadata dump.");
        set_required_action(cfg, ACTION_METADUMP);
    }

    if (o->gl_JournalSize.value != n->gl_JournalSize.value) {
        // Caller 10 only has the new size checked against the limits: going from 64 MB to 128 MB
        // passes silently, going to 8 MB is an error. Caller 13 gets no finding. For the others
        // any difference calls for updatefs, and the limits are not checked here.
        if (caller == 10) {
            if (!journal_size_valid(n->gl_JournalSize.value))
                add_cfg_msg(cfg, n->gl_JournalSize.ctx, CFG_MSG_ERROR,
                            "The journal size has changed and the new size is not valid.\nJournal Size must be "
                            "between %dMB and %dMB. The recommended size is %dMB",
                            16, 512, 64);
        } else if (caller != 13) {
            REQUIRE(ACTION_UPDATEFS, n->gl_JournalSize.ctx, "Journal size changed - updatefs required");
            dump_if_archived(cfg);
        }
    }

    // A conflicting feature is reported only when the change introduces the conflict. If the old
    // file system was already HA shared with the same feature on, it passes. Quotas on a file
    // system that is only now becoming shared give both quota messages; quotas newly enabled on
    // one that was already shared give just the first.
    if (el_set(n->gl_HaFsType) && n->gl_HaFsType.value == 1) {
        config_context *ctx = n->gl_HaFsType.ctx;
        bool was_shared = el_set(o->gl_HaFsType) && o->gl_HaFsType.value == 1;
        if (ntw && !(was_shared && otw))
            add_cfg_msg(cfg, ctx, CFG_MSG_ERROR, "The HA Shared file system cannot be Tierwarden enabled");
        if (el_on(n->gl_QvPolicy) && !(was_shared && el_on(o->gl_QvPolicy)))
            add_cfg_msg(cfg, ctx, CFG_MSG_ERROR, "The HA Shared file system cannot be Replication/Dedup enabled");
        if (el_on(n->gl_Quotas)) {
            if (!(was_shared && el_on(o->gl_Quotas)))
                add_cfg_msg(cfg, ctx, CFG_MSG_ERROR, "Quotas cannot be enabled on the HA shared file system.");
            if (!was_shared)
                add_cfg_msg(cfg, ctx, CFG_MSG_ERROR,
                            "Disable quotas on this file system to use it as the HA shared file system.");
        }
    }

    // Enabling named streams queues updatefs without a message, so a caller has to read the action
    // list as well as the result.
    bool ons = el_on(o->gl_NamedStreams), nns = el_on(n->gl_NamedStreams);
    if (ons && !nns)
        add_cfg_msg(cfg, n->gl_NamedStreams.ctx, CFG_MSG_ERROR, "Named Streams cannot be disabled.");
    else if (!ons && nns)
        set_required_action(cfg, ACTION_UPDATEFS);

    // Only crossing the 32 MB line downwards is an error. A cache that was already at 16 MB may go
    // to 8 MB without a finding here.
    if (o->gl_BufferCacheSize.value >= 32 * CFG_MIB && n->gl_BufferCacheSize.value < 32 * CFG_MIB)
        add_cfg_msg(cfg, n->gl_BufferCacheSize.ctx, CFG_MSG_ERROR,
                    "Buffer Cache Size cannot be reduced below minimum of 32MB.");
    return grew(cfg, before);
}

// Has no findings of its own. Changed sector counts and sizes are found per disk in
// validate_disk_in_sg_transform, through each disk's type pointer.
int validate_disktype_transform(zrfs_config_t *oldcfg, zrfs_config_t *cfg) { return 0; }

// ---- Disks ----------------------------------------------------------------

// Items keyed by ordinal or index, sorted so that each join is a binary
// search instead of a walk over the other list.
static cfg_keyed *keyed_disks(zrfs_config_t *cfg, cfg_disk **disks, int n, bool by_index)
{
    // One element more than needed keeps the request above zero bytes for an empty list, so null
    // can be read as a failed allocation. The caller frees the array; its entries point at the
    // configuration's own disks, which must outlive it.
    cfg_keyed *k = (cfg_keyed *)cfg_malloc(sizeof *k * (size_t)(n + 1));
    if (k == nullptr) {
        add_cfg_msg(cfg, nullptr, CFG_MSG_ERROR, "Unable to allocate memory for configuration check");
        return nullptr;
    }
    for (int i = 0; i < n; i++)
        k[i] = {by_index ? disks[i]->dk_index.value : disks[i]->dk_ordinal.value, i, disks[i]};
    cfg_keyed_sort(k, n);
    return k;
}

int validate_disk_transform(zrfs_config_t *oldcfg, zrfs_config_t *cfg, int caller)
{
    int before = cfg->cfg_num_errors;
    if (caller == 13)
        return 0;
    // A lower count is reported here once. The join below adds nothing for the missing disks,
    // since an old ordinal without a partner is passed over.
    if (cfg->cfg_num_disks < oldcfg->cfg_num_disks)
        add_cfg_msg(cfg, nullptr, CFG_MSG_ERROR, "The total number of disks in the configuration has decreased.");
    int no = 0, nn = 0;
    bool ok1, ok2;
    cfg_disk **olds = cfg_disk_array(oldcfg, &no, &ok1);
    cfg_disk **news = cfg_disk_array(cfg, &nn, &ok2);
    // The join needs both lists complete. Otherwise nk stays null, the comparison is skipped and
    // control still reaches the frees below.
    cfg_keyed *nk = ok1 && ok2 ? keyed_disks(cfg, news, nn, false) : nullptr;
    if (nk != nullptr) {
        for (int i = 0; i < no; i++) {
            const cfg_keyed *k = cfg_keyed_find(nk, nn, olds[i]->dk_ordinal.value);
            // Walks the run of equal keys, so duplicate ordinals are each compared: with keys 1,
            // 2, 2, 5 and ordinal 2, two disks are visited. This relies on the search returning
            // the first of the run. The bound is tested before the key because the run may end at
            // the end of the array.
            for (; k != nullptr && k < nk + nn && k->key == olds[i]->dk_ordinal.value; k++) {
                cfg_disk *nd = (cfg_disk *)k->item;
                // REQUIRE uses the variable named cfg without taking it as an argument, so in
                // every function that uses the macro this name must mean the new handle.
                if (strcmp(olds[i]->dk_label.value, nd->dk_label.value) != 0)
                    REQUIRE(ACTION_MKFS, nd->dk_index.ctx, "Disk label for disk at ordinal %ld changed (%s) - mkfs required.",
                            (long)nd->dk_ordinal.value, nd->dk_label.value);
            }
        }
    }
    cfg_free(nk);
    cfg_free(olds);
    cfg_free(news);
    return grew(cfg, before);
}

int validate_disk_in_sg_transform(zrfs_config_t *cfg, cfg_stripegroup *oldsg, cfg_stripegroup *newsg,
                                  cfg_disk *olddisk, cfg_disk *newdisk, int caller)
{
    int before = cfg->cfg_num_errors;
    config_context *ctx = newdisk->dk_index.ctx;
    long idx = (long)newdisk->dk_index.value;
    const char *sgname = newsg->sg_name.value;
    const cfg_disktype *ot = olddisk->dk_disktype_p, *nt = newdisk->dk_disktype_p;
    // Caller 10 skips the geometry checks but not the label check below. A disk without a resolved
    // type has no sizes to compare.
    if (caller != 10 && ot != nullptr && nt != nullptr) {
        if (ot->dt_sectors.value != nt->dt_sectors.value)
            REQUIRE(ACTION_MKFS, ctx, "Number of sectors in disk %ld of stripegroup '%s' changed - mkfs or updatefs required.",
                    idx, sgname);
        if (ot->dt_sectorsize.value != nt->dt_sectorsize.value)
            REQUIRE(ACTION_MKFS, ctx, "Sector size for disk %ld of stripegroup '%s' changed - mkfs or updatefs required.",
                    idx, sgname);
    }
    // Disks are paired by their index in the group here, not by ordinal as in
    // validate_disk_transform. Swapping two disks inside a group leaves the labels at their
    // ordinals unchanged and shows up only in this test.
    if (strcmp(olddisk->dk_label.value, newdisk->dk_label.value) != 0)
        REQUIRE(ACTION_MKFS, ctx, "Disk label for disk %ld of stripegroup '%s' changed - mkfs required.", idx, sgname);
    return grew(cfg, before);
}

// ---- Stripe groups --------------------------------------------------------

static uint64_t breadth_bytes(const cfg_stripegroup *sg, uint64_t bs)
{
    const element_uint64 &b = sg->sg_stripebreadth;
    // A breadth not given in bytes counts file-system blocks: 256 with a block size of 4096 is
    // 1048576, equal to the same breadth written in bytes.
    return el_bytes(b) ? b.value : b.value * bs;
}

static void compare_sg_disks(zrfs_config_t *cfg, cfg_stripegroup *oldsg, cfg_stripegroup *newsg, int caller)
{
    int no = 0, nn = 0;
    bool ok1, ok2;
    cfg_disk **olds = cfg_sg_disk_array(cfg, oldsg, &no, &ok1);
    cfg_disk **news = cfg_sg_disk_array(cfg, newsg, &nn, &ok2);
    cfg_keyed *nk = ok1 && ok2 ? keyed_disks(cfg, news, nn, true) : nullptr;
    if (nk != nullptr) {
        for (int i = 0; i < no; i++) {
            uint64_t idx = olds[i]->dk_index.value;
            // Old disks without a partner at their index are passed over, and appended disks are
            // not looked at because the outer loop runs over the old ones.
            for (const cfg_keyed *k = cfg_keyed_find(nk, nn, idx); k != nullptr && k < nk + nn && k->key == idx; k++)
                (void)validate_disk_in_sg_transform(cfg, oldsg, newsg, olds[i], (cfg_disk *)k->item, caller);
        }
    }
    cfg_free(nk);
    cfg_free(olds);
    cfg_free(news);
}

int validate_stripegroup_transform(zrfs_config_t *cfg, cfg_stripegroup *oldsg, cfg_stripegroup *newsg, int caller)
{
    int before = cfg->cfg_num_errors;
    // For caller 13 only groups that held user data in the old configuration are compared.
    if (caller == 13 && !el_on(oldsg->sg_data))
        return 0;
    config_context *ctx = newsg->sg_name.ctx;
    // With another name at the same index the remaining fields are not worth comparing: mkfs is
    // already required, so the function stops here.
    if (strcmp(oldsg->sg_name.value, newsg->sg_name.value) != 0) {
        REQUIRE(ACTION_MKFS, ctx, "Stripe group name \"%s\" changed at index %ld - mkfs required", oldsg->sg_name.value,
                (long)oldsg->sg_index.value);
        return grew(cfg, before);
    }
    const bool nmeta = el_on(newsg->sg_metadata), njournal = el_on(newsg->sg_journal), ndata = el_on(newsg->sg_data);
    // Taking user data away from a group always needs mkfs. Adding it does so only if the group
    // holds metadata or the journal in the new configuration; a group with neither may gain user
    // data without a finding.
    if (el_on(oldsg->sg_data) != ndata && (nmeta || njournal || !ndata))
        REQUIRE(ACTION_MKFS, newsg->sg_data.ctx, "Stripe group userdata field changed at index %ld - mkfs required.",
                (long)newsg->sg_index.value);
    if (el_on(oldsg->sg_metadata) != nmeta)
        REQUIRE(ACTION_MKFS, newsg->sg_metadata.ctx, "Stripe group metadata field changed at index %ld - mkfs required",
                (long)newsg->sg_index.value);
    // The new block size converts both breadths. Two equal block counts therefore still match
    // after fsBlockSize changes, and that change is reported once, with the globals.
    const uint64_t bs = block_size(cfg);
    if (caller != 10 && breadth_bytes(oldsg, bs) != breadth_bytes(newsg, bs))
        REQUIRE(ACTION_MKFS, newsg->sg_stripebreadth.ctx, "Stripe group stripebreadth changed at index %ld - mkfs required",
                (long)oldsg->sg_index.value);
    if (newsg->sg_num_disks < oldsg->sg_num_disks) {
        // For caller 10 a group without metadata may lose disks without a finding, and its
        // remaining disks are then not compared.
        if (caller != 10 || nmeta)
            REQUIRE(ACTION_MKFS, ctx, "New stripe group at index %ld has fewer disks than old stripe group - mkfs required",
                    (long)oldsg->sg_index.value);
    } else if (newsg->sg_num_disks > oldsg->sg_num_disks && nmeta) {
        REQUIRE(ACTION_MKFS, ctx, "Stripe group at index %ld contains metadata - appending disks requires mkfs",
                (long)newsg->sg_index.value);
    } else {
        compare_sg_disks(cfg, oldsg, newsg, caller);
        // The existing disks have to be compared first, because a changed label or geometry there
        // requires mkfs and makes the expansion steps pointless. The test covers the whole handle,
        // so mkfs required by an earlier group also suppresses this message.
        if (!is_action_set(cfg, ACTION_MKFS) && caller != 10 && newsg->sg_num_disks > oldsg->sg_num_disks) {
            add_cfg_msg(cfg, ctx, get_add_msg_type(cfg, ACTION_UPDATEFS),
                        "Stripe group at index %ld has new disks appended - file system must be unmounted and updatefs "
                        "must be run to complete stripe group expansion",
                        (long)newsg->sg_index.value);
            set_required_action(cfg, ACTION_UNMOUNT);
            set_required_action(cfg, ACTION_UPDATEFS);
            dump_if_archived(cfg);
        }
    }
    return grew(cfg, before);
}

// The last group holding the journal, and the highest index.
static cfg_stripegroup *journal_group(zrfs_config_t *cfg, uint64_t *highest)
{
    cfg_stripegroup *sg, *j = nullptr;
    *highest = 0;
    bool any = false;
    TAILQ_FOREACH(sg, &cfg->cfg_stripegroups, sg_link) {
        if (el_on(sg->sg_journal))
            j = sg;
        // The list is not assumed to be sorted by index: groups 0, 2, 1 give 2. An empty list
        // gives 0.
        if (!any || sg->sg_index.value > *highest)
            *highest = sg->sg_index.value;
        any = true;
    }
    return j;
}

int validate_stripegroups_transform(zrfs_config_t *oldcfg, zrfs_config_t *cfg, int caller)
{
    int before = cfg->cfg_num_errors;
    int no = 0, nn = 0;
    bool ok1, ok2;
    cfg_stripegroup **olds = cfg_sg_array(oldcfg, &no, &ok1);
    cfg_stripegroup **news = cfg_sg_array(cfg, &nn, &ok2);
    cfg_keyed *nk = ok1 && ok2 ? (cfg_keyed *)cfg_malloc(sizeof(cfg_keyed) * (size_t)(nn + 1)) : nullptr;
    if (nk == nullptr) {
        if (ok1 && ok2)
            add_cfg_msg(cfg, nullptr, CFG_MSG_ERROR, "Unable to allocate memory for configuration check");
    } else {
        for (int i = 0; i < nn; i++)
            nk[i] = {news[i]->sg_index.value, i, news[i]};
        cfg_keyed_sort(nk, nn);
        for (int i = 0; i < no; i++) {
            uint64_t idx = olds[i]->sg_index.value;
            const cfg_keyed *k = cfg_keyed_find(nk, nn, idx);
            // A group that has disappeared has no element in the new configuration to point at,
            // hence the null context. The loop below would read through k, so this case must leave
            // first.
            if (k == nullptr) {
                REQUIRE(ACTION_MKFS, nullptr, "New configuration is missing stripe group index %ld - mkfs required",
                        (long)idx);
                continue;
            }
            for (; k < nk + nn && k->key == idx; k++)
                (void)validate_stripegroup_transform(cfg, olds[i], (cfg_stripegroup *)k->item, caller);
        }
    }
    cfg_free(nk);
    cfg_free(olds);
    cfg_free(news);

    uint64_t ohigh, nhigh;
    cfg_stripegroup *oj = journal_group(oldcfg, &ohigh), *nj = journal_group(cfg, &nhigh);
    // Growth is judged by the highest index: 0 to 2 before and 0 to 3 now requires updatefs. If
    // mkfs is already required, the message still appears but the action is not added.
    if (nhigh > ohigh && caller != 10 && caller != 13) {
        REQUIRE(ACTION_UPDATEFS, nullptr, "Stripe groups have been added to new configuration, updatefs is required.");
        dump_if_archived(cfg);
    }
    // A missing journal is an error for every caller. Both null cases come first because the last
    // branch reads the index of both groups.
    if (oj == nullptr) {
        add_cfg_msg(cfg, nullptr, CFG_MSG_ERROR, "Journal missing from original config");
    } else if (nj == nullptr) {
        add_cfg_msg(cfg, nullptr, CFG_MSG_ERROR, "Journal missing from new config");
    } else if (caller != 10 && caller != 13 && oj->sg_index.value != nj->sg_index.value) {
        REQUIRE(ACTION_UPDATEFS, nj->sg_index.ctx, "Journal has moved to a new stripe group - updatefs required");
        dump_if_archived(cfg);
    }
    return grew(cfg, before);
}

int validate_cfg_transformation(int caller, const char *fsname, config_handle_t oldcfg, config_handle_t cfg)
{
    // The three results are dropped on purpose: each stage adds to the same error count, which is
    // compared once at the end. An error in one stage does not stop the next, so one run collects
    // the findings of all three.
    int before = cfg->cfg_num_errors;
    (void)validate_global_transform(oldcfg, cfg, caller);
    (void)validate_disk_transform(oldcfg, cfg, caller);
    (void)validate_stripegroups_transform(oldcfg, cfg, caller);
    return grew(cfg, before);
}
