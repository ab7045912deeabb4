// Comparison of the configuration in force with a new one: the findings, their
// severity by caller, and the list of required actions.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "cfgtest.h"

namespace {

using namespace cfgtest;

// A vector keeps the sequence, so comparing two of these also checks the order in which the
// actions were recorded, not just which ones are present.
typedef std::vector<std::pair<int, int>> Actions;   // (type, order), newest first

// Walks the list from its head without changing it, so it serves both for expected contents and
// for proving that a handle has no actions at all.
Actions ActionList(const Handle &c)
{
    Actions out;
    cfg_action *a;
    SLIST_FOREACH(a, &c->cfg_actions, action_link)
        out.emplace_back((int)a->action_type, a->action_order);
    return out;
}

// Expected entries as they should appear after recording. The tests pass only the type to
// set_required_action, so the second number checks the order that the library fills in itself.
const std::pair<int, int> MKFS{1, 1}, UNMOUNT{2, 2}, UPDATEFS{3, 3}, METADUMP{4, 4};

// Each row starts from a fresh handle, records its types in sequence and then checks the list
// itself and is_action_set against the same expectation. The steps after the loop cover an entry
// that is already present and a failed allocation.
TEST(CfgActions, RecordingRules)
{
    struct Row {
        const char *name;
        std::vector<int> record;
        Actions want;
    } rows[] = {
        {"each once, newest first", {3, 2, 4}, {METADUMP, UNMOUNT, UPDATEFS}},
        {"repeats add nothing", {2, 2, 3, 3}, {UPDATEFS, UNMOUNT}},
        {"mkfs supersedes", {3, 2, 1, 4, 2}, {MKFS}},
        {"mkfs twice", {1, 1}, {MKFS}},
        {"outside 1 to 4", {0, 5, -1, 9}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handle c;
        // The sequence matters. For {3, 2, 1, 4, 2} the 1 must displace the 3 and 2 already
        // listed, and the later 4 and 2 must not be added beside it, leaving only MKFS.
        for (int a : r.record)
            set_required_action(c.h, (transform_actions)a);
        EXPECT_EQ(ActionList(c), r.want);
        // Runs one past each end of the valid types 1 to 4, so 0 and 5 must report as not set. The
        // result is compared with exactly 1 or 0, so another non-zero value would fail.
        for (int t = 0; t <= 5; t++) {
            bool listed = false;
            for (auto &a : r.want)
                listed |= a.first == t;
            EXPECT_EQ(is_action_set(c.h, (transform_actions)t), listed ? 1 : 0) << t;
        }
    }
    Handle c;
    set_required_action(c.h, ACTION_UPDATEFS);
    // Spoils the order of the existing entry so that the next call shows what a repeat does: it
    // must add no second entry, yet bring the order back from 9 to 3.
    SLIST_FIRST(&c->cfg_actions)->action_order = 9;
    set_required_action(c.h, ACTION_UPDATEFS);
    EXPECT_EQ(ActionList(c), (Actions{UPDATEFS}));
    // With the allocation failure armed around this one call, the unmount action must not appear
    // and the earlier UPDATEFS entry must survive untouched.
    cfg_alloc_fail_arm(0, 1);
    set_required_action(c.h, ACTION_UNMOUNT);
    cfg_alloc_fail_arm(0, 0);
    EXPECT_EQ(ActionList(c), (Actions{UPDATEFS}));
}

// The severity depends on both the caller and the action. Callers 6 and 10 get an error for mkfs
// but only a warning for updatefs, while callers 1, 2 and 13 get an error for both. Unmount and
// metadump stay warnings for every caller tried. The comparison rows below rely on the same split.
TEST(CfgActions, SeverityByCaller)
{
    for (int caller = 0; caller <= 14; caller++) {
        Handle c(caller);
        bool mkfs_error = caller == 1 || caller == 2 || caller == 6 || caller == 10 || caller == 13;
        bool update_error = caller == 1 || caller == 2 || caller == 13;
        EXPECT_EQ(get_add_msg_type(c.h, ACTION_MKFS), mkfs_error ? E : W) << caller;
        EXPECT_EQ(get_add_msg_type(c.h, ACTION_UPDATEFS), update_error ? E : W) << caller;
        EXPECT_EQ(get_add_msg_type(c.h, ACTION_UNMOUNT), W) << caller;
        EXPECT_EQ(get_add_msg_type(c.h, ACTION_METADUMP), W) << caller;
    }
}

// ---- Findings -------------------------------------------------------------

typedef std::function<void(Handle &)> Change;
const Change None = [](Handle &) {};

// One comparison case. Both sides start from the same baseline and each gets only its own change,
// so a setting meant to be equal on both sides has to be applied in both old_change and
// new_change. The messages and actions are those expected on the new handle.
struct Row {
    const char *name;
    int caller;
    Change old_change, new_change;
    Msgs want;
    Actions actions;
};

// Builds the old and new configurations for each row, validates both, compares them and checks
// messages, actions and return code. Matching is exact: an extra, missing or reordered message
// fails the row.
void RunRows(const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handle o(r.caller), n(r.caller);
        Baseline(o);
        r.old_change(o);
        Baseline(n);
        r.new_change(n);
        (void)validate_cfg_semantics(o.h);
        (void)validate_cfg_semantics(n.h);
        // Taken after both semantic validations, so whatever those report is left out and only
        // messages from the comparison are matched. Their results are ignored, since a row may set
        // a value that is invalid in itself, such as the 600 MiB journal.
        size_t mark = n.Mark();
        size_t old_mark = o.Mark();
        int rc = validate_cfg_transformation(r.caller, "qvfs1", o.h, n.h);
        Msgs got = n.Since(mark);
        EXPECT_EQ(got, r.want) << Show(got);
        EXPECT_EQ(ActionList(n), r.actions);
        // The comparison must leave the old handle alone: no actions recorded on it and no
        // messages added since old_mark.
        EXPECT_TRUE(ActionList(o).empty());
        EXPECT_EQ(o.Mark(), old_mark);
        // The return code follows the severity of the messages, not the presence of actions. A
        // journal size change under caller 6 only warns and returns 0 although UPDATEFS is
        // recorded; under caller 2 the same change is an error and returns -1.
        bool any_error = false;
        for (const Msg &m : got)
            any_error |= m.first == E;
        EXPECT_EQ(rc, any_error ? -1 : 0);
    }
}

// The comma operator runs Stmt() first and then the setter, whose name gets a leading underscore:
// ON_SG(c, "qvdata", set_sg_journal, 1) becomes c.Stmt() followed by _set_sg_journal(c.h,
// c.SG("qvdata"), 1). The handle argument is expanded several times, so pass a plain variable.
#define ON_SG(c, name, setter, ...) ((c).Stmt(), _##setter((c).h, (c).SG(name), __VA_ARGS__))
#define ON_DISK(c, label, setter, ...) ((c).Stmt(), _##setter((c).h, (c).DiskNamed(label), __VA_ARGS__))

// Meant to be applied to both sides, so that enabling the archive is not itself a finding. Its
// effect is then an extra METADUMP beside the action that the real change needs.
void Archive(Handle &c)
{
    c.Global(CFG_KEY_Tierwarden, 1);
    c.Global(CFG_KEY_RestoreJournal, 1);
}

// Messages and actions are independent here. A new block size is reported without recording any
// action, while turning named streams on records UPDATEFS without any message.
TEST(CfgCompare, GlobalSettings)
{
    const Change bs8k = [](Handle &c) { c.Global(CFG_KEY_FsBlockSize, 8192, BYTES); };
    const std::string bs_msg =
        "new fsBlockSize (8192) does not match existing fsBlockSize (4096), file system must be remade";
    // 128 MiB lies inside the 16MB to 512MB range quoted in the message, so this is a valid
    // change. Caller 10 is silent about it but still gets an error for the 600 MiB value, which is
    // out of range.
    const Change journal128 = [](Handle &c) { c.Global(CFG_KEY_JournalSize, 128 * CFG_MIB, BYTES); };
    const std::string journal_msg = "Journal size changed - updatefs required";
    const Change tw = [](Handle &c) { c.Global(CFG_KEY_Tierwarden, 1); };
    // Captures by value because the returned function outlives the parameters. The changes run in
    // the order given, so b can override a setting made by a.
    auto both = [](Change a, Change b) { return [=](Handle &c) { a(c); b(c); }; };
    // Used only on the new side, it makes the file system become HA shared; used on both sides, it
    // was shared already. Quotas kept on are an error in the first case and accepted in the
    // second.
    auto shared = [](Change more) {
        return [=](Handle &c) {
            c.Global(CFG_KEY_HaFsType, 1);
            more(c);
        };
    };
    const Change quotas = [](Handle &c) { c.Global(CFG_KEY_Quotas, 1); };
    const Change policy = [](Handle &c) { c.Global(CFG_KEY_QvPolicy, 1); };
    RunRows({
        {"same", 6, None, None, {}, {}},
        {"block size, caller 6", 6, None, bs8k, {{E, bs_msg}}, {}},
        {"block size, caller 4", 4, None, bs8k, {{W, bs_msg}}, {}},
        {"block size, caller 3", 3, None, bs8k, {}, {}},
        {"block size, caller 13", 13, None, bs8k, {}, {}},
        {"archive disabled", 6, tw, None, {{E, "Tierwarden cannot be disabled."}}, {}},
        {"archive enabled", 6, None, tw,
         {{W, "Tierwarden has been enabled which requires restarting the file system to generate a metadata dump."}},
         {METADUMP}},
        {"restore journals enabled", 6, both(tw, [](Handle &c) { c.Global(CFG_KEY_RestoreJournal, 0); }), tw,
         {{W, "Restore Journals have been enabled for a Tierwarden file system which requires restarting the file "
              "system to generate a metadata dump."}},
         {METADUMP}},
        {"journal size, caller 6", 6, None, journal128, {{W, journal_msg}}, {UPDATEFS}},
        {"journal size, caller 2", 2, None, journal128, {{E, journal_msg}}, {UPDATEFS}},
        {"journal size, archived", 6, Archive, both(Archive, journal128), {{W, journal_msg}}, {METADUMP, UPDATEFS}},
        {"journal size, caller 10", 10, None, journal128, {}, {}},
        {"journal size out of range, caller 10", 10, None,
         [](Handle &c) { c.Global(CFG_KEY_JournalSize, 600 * CFG_MIB, BYTES); },
         {{E, "The journal size has changed and the new size is not valid.\nJournal Size must be between 16MB and "
              "512MB. The recommended size is 64MB"}},
         {}},
        {"journal size, caller 13", 13, None, journal128, {}, {}},
        {"HA shared with archive", 6, tw, shared(tw),
         {{E, "The HA Shared file system cannot be Tierwarden enabled"}}, {}},
        {"HA shared with policy", 6, None, shared(policy),
         {{E, "The HA Shared file system cannot be Replication/Dedup enabled"}}, {}},
        {"HA shared with quotas", 6, quotas, shared(quotas),
         {{E, "Quotas cannot be enabled on the HA shared file system."},
          {E, "Disable quotas on this file system to use it as the HA shared file system."}},
         {}},
        {"HA shared already, quotas and policy kept", 6, shared(both(quotas, policy)), shared(both(quotas, policy)), {},
         {}},
        {"HA shared already, quotas turned on", 6, shared(None), shared(quotas),
         {{E, "Quotas cannot be enabled on the HA shared file system."}}, {}},
        {"named streams on", 6, None, [](Handle &c) { c.Global(CFG_KEY_NamedStreams, 1); }, {}, {UPDATEFS}},
        {"named streams off", 6, [](Handle &c) { c.Global(CFG_KEY_NamedStreams, 1); }, None,
         {{E, "Named Streams cannot be disabled."}}, {}},
        {"buffer cache below 32M", 6, None, [](Handle &c) { c.Global(CFG_KEY_BufferCacheSize, 16 * CFG_MIB); },
         {{E, "Buffer Cache Size cannot be reduced below minimum of 32MB."}}, {}},
    });
}

TEST(CfgCompare, DisksAndStripeGroups)
{
    // Changes the label in place, so the disk keeps its position and its group. One relabel can
    // therefore give two findings with different numbers: qvdisk3 is ordinal 3 in the whole
    // configuration but disk 2 within qvdata. The captured pointers are string literals, which
    // stay valid.
    auto relabel = [](const char *from, const char *to) {
        return [=](Handle &c) { set_name(&c.DiskNamed(from)->dk_label, to, c.Stmt()); };
    };
    // Defines a disk without putting it in a group. On the old side it balances the qvdisk4 that
    // the new side adds, so the disk totals agree and only the grouping differs.
    const Change extra_disk = [](Handle &c) { c.Disk("qvdisk4"); };
    const Change append_data = [](Handle &c) {
        c.Disk("qvdisk4");
        ON_SG(c, "qvdata", add_disk_to_sg, "qvdisk4", 3);
    };
    const std::string appended = "Stripe group at index 1 has new disks appended - file system must be unmounted and "
                                 "updatefs must be run to complete stripe group expansion";
    const Change third_group = [](Handle &c) {
        c.Disk("qvdisk4");
        c.Group("qvmore", false, false, true, {"qvdisk4"});
    };
    // Gives the disk a second type with the sizes passed in. The sector count and sector size rows
    // each expect a single finding, while the caller 10 row passes both 1 << 26 and 4096 and
    // expects none.
    auto retype = [](const char *label, uint64_t sectors, uint64_t sectorsize) {
        return [=](Handle &c) {
            c.DiskType("qvtype2", sectors, sectorsize);
            ON_DISK(c, label, set_disk_type, "qvtype2");
        };
    };
    RunRows({
        {"fewer disks", 6, extra_disk, None, {{E, "The total number of disks in the configuration has decreased."}}, {}},
        {"label changed", 6, None, relabel("qvdisk3", "qvdiskx"),
         {{E, "Disk label for disk at ordinal 3 changed (qvdiskx) - mkfs required."},
          {E, "Disk label for disk 2 of stripegroup 'qvdata' changed - mkfs required."}},
         {MKFS}},
        {"label changed, caller 4", 4, None, relabel("qvdisk3", "qvdiskx"),
         {{W, "Disk label for disk at ordinal 3 changed (qvdiskx) - mkfs required."},
          {W, "Disk label for disk 2 of stripegroup 'qvdata' changed - mkfs required."}},
         {MKFS}},
        {"label changed, caller 13", 13, None, relabel("qvdisk3", "qvdiskx"),
         {{E, "Disk label for disk 2 of stripegroup 'qvdata' changed - mkfs required."}}, {MKFS}},
        {"both group names changed", 6, None,
         [](Handle &c) {
             // Each group is looked up by its old name before being renamed. Both renames must be
             // reported, so the comparison may not stop at the first, and the messages quote the
             // old names.
             set_name(&c.SG("qvmeta")->sg_name, "qvmeta2", c.Stmt());
             set_name(&c.SG("qvdata")->sg_name, "qvdata2", c.Stmt());
         },
         {{E, "Stripe group name \"qvmeta\" changed at index 0 - mkfs required"},
          {E, "Stripe group name \"qvdata\" changed at index 1 - mkfs required"}},
         {MKFS}},
        {"name changed, caller 13, group without user data", 13, None,
         [](Handle &c) { set_name(&c.SG("qvmeta")->sg_name, "qvmeta2", c.Stmt()); }, {}, {}},
        {"metadata group takes user data", 6, None, [](Handle &c) { ON_SG(c, "qvmeta", set_sg_exclusive, 0); },
         {{E, "Stripe group userdata field changed at index 0 - mkfs required."}}, {MKFS}},
        {"data group takes metadata", 6, None, [](Handle &c) { ON_SG(c, "qvdata", set_sg_metadata, 1); },
         {{E, "Stripe group metadata field changed at index 1 - mkfs required"}}, {MKFS}},
        {"breadth changed", 6, None, [](Handle &c) { ON_SG(c, "qvdata", set_sg_stripebreadth, 32); },
         {{E, "Stripe group stripebreadth changed at index 1 - mkfs required"}}, {MKFS}},
        {"breadth same in bytes", 6, None,
         [](Handle &c) {
             // The macro calls Stmt() without a unit, so this is spelled out to give the breadth
             // in bytes. 16 * 4096 is 65536 bytes, or 16 blocks at the 4096 byte block size, and
             // must compare equal to the breadth in the baseline.
             c.Stmt(BYTES);
             _set_sg_stripebreadth(c.h, c.SG("qvdata"), 16 * 4096);
         },
         {}, {}},
        {"breadth changed, caller 10", 10, None, [](Handle &c) { ON_SG(c, "qvdata", set_sg_stripebreadth, 32); }, {},
         {}},
        {"fewer disks in a group", 6, None,
         [](Handle &c) {
             // Takes the last disk out by hand, keeping the list, the group's count and the disk's
             // own index in step. The disk stays defined, so the finding about a lower total is
             // not expected, only the one for the group.
             cfg_stripegroup *sg = c.SG("qvdata");
             cfg_disk *d = TAILQ_LAST(&sg->sg_disks, cfg_disk_list);
             TAILQ_REMOVE(&sg->sg_disks, d, dk_link);
             sg->sg_num_disks--;
             d->dk_index.value = CFG_UNSET_U64;
         },
         {{E, "New stripe group at index 1 has fewer disks than old stripe group - mkfs required"}}, {MKFS}},
        {"disk appended to the metadata group", 6, None,
         [](Handle &c) {
             // The old side has no qvdisk4 here, yet only the metadata finding is expected: a
             // larger disk total is not reported by itself, unlike a smaller one.
             c.Disk("qvdisk4");
             ON_SG(c, "qvmeta", add_disk_to_sg, "qvdisk4", 1);
         },
         {{E, "Stripe group at index 0 contains metadata - appending disks requires mkfs"}}, {MKFS}},
        {"disk appended to a data group, caller 6", 6, extra_disk, append_data, {{W, appended}}, {UPDATEFS, UNMOUNT}},
        {"disk appended to a data group, caller 2", 2, extra_disk, append_data, {{E, appended}}, {UPDATEFS, UNMOUNT}},
        {"disk appended, archived", 6, [](Handle &c) { Archive(c); c.Disk("qvdisk4"); },
         [=](Handle &c) {
             Archive(c);
             append_data(c);
         },
         {{W, appended}}, {METADUMP, UPDATEFS, UNMOUNT}},
        {"disk appended, caller 10", 10, extra_disk, append_data, {}, {}},
        {"disk appended with a relabel", 6, extra_disk,
         [=](Handle &c) {
             // The relabel decides the outcome. The message about appended disks is not expected,
             // and MKFS stands alone in place of the unmount and updatefs actions.
             append_data(c);
             relabel("qvdisk2", "qvdisky")(c);
         },
         {{E, "Disk label for disk at ordinal 2 changed (qvdisky) - mkfs required."},
          {E, "Disk label for disk 1 of stripegroup 'qvdata' changed - mkfs required."}},
         {MKFS}},
        {"sector count changed", 6, None, retype("qvdisk3", 1ull << 26, 512),
         {{E, "Number of sectors in disk 2 of stripegroup 'qvdata' changed - mkfs or updatefs required."}}, {MKFS}},
        {"sector size changed", 6, None, retype("qvdisk3", 1ull << 25, 4096),
         {{E, "Sector size for disk 2 of stripegroup 'qvdata' changed - mkfs or updatefs required."}}, {MKFS}},
        {"disk type changed, caller 10", 10, None, retype("qvdisk3", 1ull << 26, 4096), {}, {}},
        {"group missing", 6, third_group, extra_disk,
         {{E, "New configuration is missing stripe group index 2 - mkfs required"}}, {MKFS}},
        {"group added", 6, extra_disk, third_group,
         {{W, "Stripe groups have been added to new configuration, updatefs is required."}}, {UPDATEFS}},
        {"group added, archived", 3, [](Handle &c) { Archive(c); c.Disk("qvdisk4"); },
         [=](Handle &c) {
             Archive(c);
             third_group(c);
         },
         {{W, "Stripe groups have been added to new configuration, updatefs is required."}}, {METADUMP, UPDATEFS}},
        {"group added, caller 10", 10, extra_disk, third_group, {}, {}},
        {"journal moved", 6, None,
         [](Handle &c) {
             // Clears the flag on one group and sets it on the other, so the new configuration
             // still has a journal and the finding is a move rather than a missing journal.
             ON_SG(c, "qvmeta", set_sg_journal, 0);
             ON_SG(c, "qvdata", set_sg_journal, 1);
         },
         {{W, "Journal has moved to a new stripe group - updatefs required"}}, {UPDATEFS}},
        {"journal moved, caller 13", 13, None,
         [](Handle &c) {
             ON_SG(c, "qvmeta", set_sg_journal, 0);
             ON_SG(c, "qvdata", set_sg_journal, 1);
         },
         {}, {}},
    });
}

// Removes the only journal from the old side and then from the new side. Either way the comparison
// must fail with exactly one error naming the side at fault.
TEST(CfgCompare, MissingJournals)
{
    for (bool old_missing : {true, false}) {
        Handle o(6, CFG_MSG_DEBUG, "XML"), n(6, CFG_MSG_DEBUG, "XML");
        Baseline(o);
        Baseline(n);
        Handle &missing = old_missing ? o : n;
        ON_SG(missing, "qvmeta", set_sg_journal, 0);
        (void)validate_cfg_semantics(o.h);
        (void)validate_cfg_semantics(n.h);
        size_t mark = n.Mark();
        EXPECT_EQ(validate_cfg_transformation(6, "qvfs1", o.h, n.h), -1);
        // Read from the new handle in both passes, because a fault in the old configuration is
        // reported there too.
        EXPECT_EQ(n.Since(mark),
                  (Msgs{{E, old_missing ? "Journal missing from original config" : "Journal missing from new config"}}));
    }
}

}  // namespace
