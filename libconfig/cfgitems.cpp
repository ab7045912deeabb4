// Disk types, disks and stripe groups: creation and field setters.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmodel.h"
#include "libconfig/cfgmsg.h"

#include <syslog.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Builds a handle's disk types, disks and stripe groups in the order a configuration text presents
// them. Creators append a zeroed record to a handle list, and setters given no element work on the
// tail of that list, so an add call must come before the setters that describe its item. Disks are
// the exception: a disk section and a stripe group may name the same disk in either order, and
// whichever comes second looks for the record the first one left. Stored values take the handle's
// current context, which therefore has to be set up before each call.
static cfg_disktype *last_disktype(config_handle_t c) { return TAILQ_LAST(&c->cfg_disktypes, cfg_disktype_list); }
static cfg_disk *last_disk(config_handle_t c) { return TAILQ_LAST(&c->cfg_fsdisks, cfg_disk_list); }
static cfg_stripegroup *last_sg(config_handle_t c) { return TAILQ_LAST(&c->cfg_stripegroups, cfg_stripegroup_list); }

// ---- Disk types -----------------------------------------------------------

int add_disktype(config_handle_t cfgh, const char *name)
{
    // An absent name is refused by return code alone; the refusals further down also leave a
    // message on the handle.
    if (name == nullptr)
        return 22;
    // The field holds 256 bytes with the terminator, so 255 characters is the longest name
    // accepted. Checking here matters because set_name would cut a longer text without reporting
    // it.
    if (strlen(name) >= CFG_NAME_LEN) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Disk type name is too long. (max: %u)", CFG_NAME_LEN - 1);
        return 1;
    }
    // Zeroed memory leaves the sector fields with null contexts, so they count as not given until
    // their setters run.
    cfg_disktype *dt = (cfg_disktype *)cfg_calloc(1, sizeof *dt);
    if (dt == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Unable to allocate memory for disk type %s", name);
        return 12;
    }
    set_name(&dt->dt_typename, name, cfgh->ctx);
    TAILQ_INSERT_TAIL(&cfgh->cfg_disktypes, dt, dt_link);
    cfgh->cfg_num_disktypes++;
    return 0;
}

// Resolves the target for the disk type setters: the given element, else the newest one. A null
// result means the message is already recorded, so callers just return 1.
static cfg_disktype *disktype_or_last(config_handle_t cfgh, cfg_disktype *dt, const char *nodt)
{
    if (dt == nullptr)
        dt = last_disktype(cfgh);
    if (dt == nullptr)
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "%s", nodt);
    return dt;
}

int _set_disktype_sectors(config_handle_t cfgh, cfg_disktype *dt, uint64_t value)
{
    dt = disktype_or_last(cfgh, dt, "Bad sector count, no disk section defined.");
    if (dt == nullptr)
        return 1;
    set_uint64(&dt->dt_sectors, value, cfgh->ctx);
    return 0;
}
int set_disktype_sectors(config_handle_t cfgh, uint64_t value) { return _set_disktype_sectors(cfgh, nullptr, value); }

// Stores a size between 1 and 4294967295. A value of 0 is replaced by 512 before the range check,
// and a size above the range leaves the earlier value in place.
int _set_disktype_sectorsize(config_handle_t cfgh, cfg_disktype *dt, uint64_t value)
{
    dt = disktype_or_last(cfgh, dt, "Bad sector size, no disk section defined.");
    if (dt == nullptr)
        return 1;
    if (value == 0) {
        syslog(LOG_DEBUG, "_set_disktype_sectorsize: sectorsize set to 512!.\n");
        value = 512;
    }
    if (value > 4294967295u) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Sector size too large.");
        return 1;
    }
    set_uint64(&dt->dt_sectorsize, value, cfgh->ctx);
    return 0;
}
int set_disktype_sectorsize(config_handle_t cfgh, uint64_t value)
{
    return _set_disktype_sectorsize(cfgh, nullptr, value);
}

// ---- Disks ----------------------------------------------------------------

// Disks start zeroed and never leave a group's list once in it.
static bool in_a_group(const cfg_disk *d) { return d->dk_link.tqe_prev != nullptr; }

// Makes a labelled disk that is in no list yet; the caller links it. Index and ordinal come out as
// 0, which is a valid position for both, so each caller must store either a real number or the
// all-ones mark in them before linking.
static int create_disk(config_handle_t cfgh, const char *name, cfg_disk **out)
{
    *out = nullptr;
    if (name == nullptr || name[0] == '\0') {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Invalid disk label name - length 0");
        return 22;
    }
    cfg_disk *d = (cfg_disk *)cfg_calloc(1, sizeof *d);
    if (d == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Unable to allocate memory for disk");
        return 12;
    }
    set_name(&d->dk_label, name, cfgh->ctx);
    *out = d;
    return 0;
}

// Handles a disk section. For example, a group names d1 at index 3, which creates it with no
// ordinal. Adding d0 then gives d0 ordinal 0, and adding d1 finds the existing record, gives it
// ordinal 1 and moves it behind d0, while its place in the group stays untouched.
int add_disk(config_handle_t cfgh, const char *name)
{
    // An absent name passes this test and is refused by create_disk with 22.
    if (name != nullptr && strlen(name) >= CFG_NAME_LEN) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Disk name '%s' is too long. (max: %u)", name,
                    CFG_NAME_LEN - 1);
        return 1;
    }
    // A disk a stripe group named first is given its ordinal here and moves
    // to this position of the disk list.
    cfg_disk *d = nullptr;
    if (name != nullptr) {
        cfg_disk *it;
        TAILQ_FOREACH(it, &cfgh->cfg_fsdisks, dk_fslink) {
            // An index without an ordinal marks a disk that a group created and no disk section
            // has claimed. A disk that already has its ordinal is skipped, so a repeated name
            // yields a second record with the same label.
            if (it->dk_index.value != CFG_UNSET_U64 && it->dk_ordinal.value == CFG_UNSET_U64 &&
                strcmp(it->dk_label.value, name) == 0) {
                d = it;
                break;
            }
        }
    }
    if (d != nullptr) {
        // The disk must leave its old position before it is appended again, since both use the
        // same dk_fslink.
        TAILQ_REMOVE(&cfgh->cfg_fsdisks, d, dk_fslink);
    } else {
        int rc = create_disk(cfgh, name, &d);
        if (rc != 0)
            return rc;
        // Marks the disk as belonging to no group. Left at 0 it would read as the first position
        // of a group, and _add_disk_to_sg would never pick it up.
        d->dk_index.value = CFG_UNSET_U64;
    }
    // At the tail the disk becomes the default target of the set_disk_ functions, whether it is
    // new or moved.
    TAILQ_INSERT_TAIL(&cfgh->cfg_fsdisks, d, dk_fslink);
    // The count before the increment is the ordinal, so numbering starts at 0. Disks known only
    // from a group are not counted until they pass through here.
    set_uint64(&d->dk_ordinal, (uint64_t)cfgh->cfg_num_disks, cfgh->ctx);
    // A disk starts as up; a later set_disk_status overrides this.
    set_boolean(&d->dk_status, 1, cfgh->ctx);
    cfgh->cfg_num_disks++;
    return 0;
}

// Puts a disk into a group, reusing one from a disk section when it is still free. If groups A and
// B both name d1 after a single disk section, A takes that record and B gets a new one with the
// same label and no ordinal.
int _add_disk_to_sg(config_handle_t cfgh, cfg_stripegroup *sg, const char *name, int index)
{
    if (sg == nullptr)
        sg = last_sg(cfgh);
    if (sg == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Bad disk entry - no stripegroup section defined");
        return 1;
    }
    // A negative index would be stored as the all-ones "in no group" mark
    // while the disk sits in this group's list.
    if (index < 0) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Disk %s in stripe group %s has invalid index",
                    name != nullptr ? name : "", sg->sg_name.value);
        return 1;
    }
    // Reported once for the group; the disk is still kept so that the
    // rest of the configuration is checked as written.
    if (sg->sg_num_disks == CFG_MAX_SG_DISKS)
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Too many disks in stripegroup %s. (max: %u)", sg->sg_name.value,
                    CFG_MAX_SG_DISKS);
    cfg_disk *d = nullptr;
    if (name != nullptr) {
        cfg_disk *it;
        TAILQ_FOREACH(it, &cfgh->cfg_fsdisks, dk_fslink) {
            // A disk has one group link: one already in a group is never taken again.
            if (it->dk_index.value == CFG_UNSET_U64 && !in_a_group(it) && strcmp(it->dk_label.value, name) == 0) {
                d = it;
                break;
            }
        }
    }
    if (d != nullptr) {
        set_uint64(&d->dk_index, (uint64_t)(int64_t)index, cfgh->ctx);
    } else {
        // An absent or empty name fails here with 22, before the group's list or count has
        // changed.
        int rc = create_disk(cfgh, name, &d);
        if (rc != 0)
            return rc;
        set_uint64(&d->dk_index, (uint64_t)(int64_t)index, cfgh->ctx);
        // This mark lets a later add_disk recognise the record and give it its ordinal.
        d->dk_ordinal.value = CFG_UNSET_U64;
        // Joining the handle's list makes the disk findable by add_disk. It also becomes the
        // newest disk, so set_disk_ calls without an element now reach it; a reused disk keeps its
        // old position instead.
        TAILQ_INSERT_TAIL(&cfgh->cfg_fsdisks, d, dk_fslink);
    }
    // From here on in_a_group holds for the disk, which keeps another group from linking it
    // through the same dk_link.
    TAILQ_INSERT_TAIL(&sg->sg_disks, d, dk_link);
    sg->sg_num_disks++;
    return 0;
}
int add_disk_to_sg(config_handle_t cfgh, const char *name, int index) { return _add_disk_to_sg(cfgh, nullptr, name, index); }

static cfg_disk *disk_or_last(config_handle_t cfgh, cfg_disk *dk)
{
    if (dk == nullptr)
        dk = last_disk(cfgh);
    if (dk == nullptr)
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Bad disk type, no disk section defined.");
    return dk;
}

// Records the type by name only; whether such a disk type exists is not checked here, so the types
// may be defined later.
int _set_disk_type(config_handle_t cfgh, cfg_disk *dk, const char *value)
{
    dk = disk_or_last(cfgh, dk);
    if (dk == nullptr)
        return 1;
    if (value == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "NULL value passed in for disk type");
        return 1;
    }
    if (strlen(value) >= CFG_NAME_LEN) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Disk type name is too long. (max: %u)", CFG_NAME_LEN - 1);
        return 1;
    }
    set_name(&dk->dk_disktype, value, cfgh->ctx);
    return 0;
}
int set_disk_type(config_handle_t cfgh, const char *value) { return _set_disk_type(cfgh, nullptr, value); }

int _set_disk_devicename(config_handle_t cfgh, cfg_disk *dk, const char *value)
{
    dk = disk_or_last(cfgh, dk);
    if (dk == nullptr)
        return 1;
    // An absent value is let through: set_path then keeps the stored text and attaches the current
    // context.
    if (value != nullptr && strlen(value) >= CFG_PATH_LEN) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Device name is too long. (max: %u)", CFG_PATH_LEN);
        return 1;
    }
    set_path(&dk->dk_devicename, value, cfgh->ctx);
    return 0;
}
int set_disk_devicename(config_handle_t cfgh, const char *value) { return _set_disk_devicename(cfgh, nullptr, value); }

int _set_disk_status(config_handle_t cfgh, cfg_disk *dk, int value)
{
    dk = disk_or_last(cfgh, dk);
    if (dk == nullptr)
        return 1;
    set_boolean(&dk->dk_status, value, cfgh->ctx);
    return 0;
}
int set_disk_status(config_handle_t cfgh, int value) { return _set_disk_status(cfgh, nullptr, value); }

// Parses a decimal ordinal of at most 4294967295; an absent text counts as 0. The search for a
// minus sign is needed besides the range test, because -18446744073709551615 wraps to 1 and would
// otherwise pass. The handle's disk count is not adjusted.
int _set_disk_ordinal(config_handle_t cfgh, cfg_disk *dk, const char *value)
{
    dk = disk_or_last(cfgh, dk);
    if (dk == nullptr)
        return 1;
    // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // reject a good number.
    errno = 0;
    unsigned long long v = value != nullptr ? strtoull(value, nullptr, 10) : 0;
    // A negative text wraps in strtoull; it is as far out of range as a big one.
    if (errno == ERANGE || v > 4294967295ull || (value != nullptr && strchr(value, '-') != nullptr)) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Too many disks in configuration (max %ld)", 4294967295l);
        return 1;
    }
    set_uint64(&dk->dk_ordinal, (uint64_t)v, cfgh->ctx);
    return 0;
}
int set_disk_ordinal(config_handle_t cfgh, const char *value) { return _set_disk_ordinal(cfgh, nullptr, value); }

// Relabels the record itself, so the change shows in both the group's list and the handle's list.
// Unlike the setters it reports failure by return code alone.
int update_disk_label(config_handle_t cfgh, const char *sgname, int index, const char *new_label)
{
    if (sgname == nullptr || new_label == nullptr || strlen(new_label) >= CFG_NAME_LEN)
        return -1;
    cfg_stripegroup *sg;
    TAILQ_FOREACH(sg, &cfgh->cfg_stripegroups, sg_link) {
        if (strcmp(sg->sg_name.value, sgname) != 0)
            continue;
        cfg_disk *d;
        TAILQ_FOREACH(d, &sg->sg_disks, dk_link) {
            // The index is widened the same way as when it was stored. A negative one becomes a
            // huge number, -1 being all ones, which matches no index that _add_disk_to_sg accepts.
            if (d->dk_index.value == (uint64_t)(int64_t)index) {
                set_name(&d->dk_label, new_label, cfgh->ctx);
                return 0;
            }
        }
        // The search ends with the first group of that name, even if a later group with the same
        // name has the index.
        return -1;
    }
    return -1;
}

// ---- Stripe groups --------------------------------------------------------

int add_stripegroup(config_handle_t cfgh, const char *name)
{
    // Testing for equality reports the 257th group; once that one is stored the count has passed
    // 256 and further groups add no message. The group is still created.
    if (cfgh->cfg_num_stripegroups == CFG_MAX_STRIPEGROUPS)
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Too many stripe groups. (max: %u)", CFG_MAX_STRIPEGROUPS);
    // A group without a name is kept under the empty name, which also keeps later name comparisons
    // valid.
    if (name == nullptr)
        name = "";
    if (strlen(name) >= CFG_NAME_LEN) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Stripegroup name is too long. (max: %u)", CFG_NAME_LEN - 1);
        return 1;
    }
    cfg_stripegroup *sg = (cfg_stripegroup *)cfg_calloc(1, sizeof *sg);
    if (sg == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Out of memory adding stripe group %s!", name);
        return 12;
    }
    SLIST_INIT(&sg->sg_affinities);
    // Zeroed memory is not a valid empty tail queue: its tail pointer must point at the head, or
    // the first insertion would write through null.
    TAILQ_INIT(&sg->sg_disks);
    set_name(&sg->sg_name, name, cfgh->ctx);
    // The index gets a context here although no number was given, so only a comparison with the
    // all-ones mark tells whether one has been set.
    set_uint64(&sg->sg_index, CFG_UNSET_U64, cfgh->ctx);
    TAILQ_INSERT_TAIL(&cfgh->cfg_stripegroups, sg, sg_link);
    cfgh->cfg_num_stripegroups++;
    return 0;
}

static cfg_stripegroup *sg_or_last(config_handle_t cfgh, cfg_stripegroup *sg, const char *nosg)
{
    if (sg == nullptr)
        sg = last_sg(cfgh);
    if (sg == nullptr)
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "%s", nosg);
    return sg;
}

// Shared body of the flag setters. The field comes as a member pointer because the group it
// belongs to is known only after sg_or_last has run.
static int sg_flag(config_handle_t cfgh, cfg_stripegroup *sg, element_boolean cfg_stripegroup::*field, int value,
                   const char *nosg)
{
    sg = sg_or_last(cfgh, sg, nosg);
    if (sg == nullptr)
        return 1;
    set_boolean(&(sg->*field), value, cfgh->ctx);
    return 0;
}

// Counterpart of sg_flag for numbers. The value is stored without a range check, and any unit it
// has comes from the current context.
static int sg_number(config_handle_t cfgh, cfg_stripegroup *sg, element_uint64 cfg_stripegroup::*field,
                     uint64_t value, const char *nosg)
{
    sg = sg_or_last(cfgh, sg, nosg);
    if (sg == nullptr)
        return 1;
    set_uint64(&(sg->*field), value, cfgh->ctx);
    return 0;
}

// Each use defines two functions: the underscore form taking a group, and the plain form passing
// null for the newest one. The store argument is an expression over the parameter value, which
// leaves room for a conversion.
#define SG_SETTER(fn, kind, vtype, field, store, nosg)                                  \
    int _##fn(config_handle_t cfgh, cfg_stripegroup *sg, vtype value)                 \
    {                                                                                  \
        return kind(cfgh, sg, &cfg_stripegroup::field, store, nosg);                   \
    }                                                                                  \
    int fn(config_handle_t cfgh, vtype value) { return _##fn(cfgh, nullptr, value); }

// The multipath method is the one entry here that converts explicitly: its int is sign-extended,
// so 4 stays 4 and -1 becomes all ones. The 32-bit realtime values simply widen.
SG_SETTER(set_sg_exclusive, sg_flag, int, sg_exclusive, value, "Bad exclusive flag - no stripegroup section defined")
SG_SETTER(set_sg_exclusive_data, sg_flag, int, sg_exclusivedata, value,
          "Bad exclusive data flag - no stripegroup section defined")
SG_SETTER(set_sg_status, sg_flag, int, sg_status, value, "Bad status - no stripegroup section defined")
SG_SETTER(set_sg_write, sg_flag, int, sg_write, value, "Bad write flag - no stripegroup section defined")
SG_SETTER(set_sg_read, sg_flag, int, sg_read, value, "Bad read flag - no stripegroup section defined")
SG_SETTER(set_sg_data, sg_flag, int, sg_data, value, "Bad data flag - no stripegroup section defined")
SG_SETTER(set_sg_journal, sg_flag, int, sg_journal, value, "Bad journal flag - no stripegroup section defined")
SG_SETTER(set_sg_metadata, sg_flag, int, sg_metadata, value, "Bad metadata flag - no stripegroup section defined")
SG_SETTER(set_sg_index, sg_number, uint64_t, sg_index, value, "Bad status - no stripegroup section defined")
SG_SETTER(set_sg_mpmethod, sg_number, int, sg_mpmethod, (uint64_t)(int64_t)value,
          "Bad multipath method - no stripegroup section defined")
SG_SETTER(set_sg_stripebreadth, sg_number, uint64_t, sg_stripebreadth, value,
          "Bad stripe breadth - no stripegroup section defined")
SG_SETTER(set_sg_rtios, sg_number, uint32_t, sg_rtios, value, "Bad realtime io - no stripegroup section defined")
SG_SETTER(set_sg_rtmb, sg_number, uint32_t, sg_rtmb, value, "Bad realtime mb - no stripegroup section defined")
SG_SETTER(set_sg_rtios_reserve, sg_number, uint32_t, sg_rtios_reserve, value,
          "Bad realtime io reserve - no stripegroup section defined")
SG_SETTER(set_sg_rtmb_reserve, sg_number, uint32_t, sg_rtmb_reserve, value,
          "Bad realtime mb reserve - no stripegroup section defined")
SG_SETTER(set_sg_rt_tokentimeout, sg_number, uint32_t, sg_rt_tokentimeout, value,
          "Bad realtime token timeout - no stripegroup section defined")

int _set_sg_originalname(config_handle_t cfgh, cfg_stripegroup *sg, const char *value)
{
    sg = sg_or_last(cfgh, sg, "set_sg_originalname - no stripegroup section defined");
    if (sg == nullptr)
        return 1;
    // Refused because set_name would keep the old text for a null value and still attach the
    // context, making the name look given.
    if (value == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "NULL value passed in for stripeGroup originalName.");
        return 1;
    }
    if (strlen(value) >= CFG_NAME_LEN) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "stripeGroup originalName is too long. (max: %u)",
                    CFG_NAME_LEN - 1);
        return 1;
    }
    set_name(&sg->sg_originalname, value, cfgh->ctx);
    return 0;
}
int set_sg_originalname(config_handle_t cfgh, const char *value) { return _set_sg_originalname(cfgh, nullptr, value); }

// Returns 0 without looking at the group or the value, so an old configuration using the keyword
// still loads, even where no stripe group exists yet.
int _set_sg_bwm_fps(config_handle_t cfgh, cfg_stripegroup *sg, uint64_t value)
{
    add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_INFO, "BWMFields is no longer used");
    return 0;
}
int set_sg_bwm_fps(config_handle_t cfgh, uint64_t value) { return _set_sg_bwm_fps(cfgh, nullptr, value); }

// Accepted and dropped in the same way, but with no underscore form.
int set_sg_stripe_clusters(config_handle_t cfgh, uint64_t value)
{
    add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_INFO, "Stripe Clusters parameter is no longer used");
    return 0;
}
