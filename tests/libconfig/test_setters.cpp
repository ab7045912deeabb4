// The handle, its contexts, the global keys and every setter: what each
// accepts, what it refuses and with which message.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "cfgtest.h"

namespace {

using namespace cfgtest;

// Builds text of an exact length for the limit tests. The letter is arbitrary; what counts is the
// number of characters before the ending zero. The path tests, for example, store Long(1023) and
// see Long(1024) refused.
std::string Long(size_t n) { return std::string(n, 'q'); }

// ---- Contexts -------------------------------------------------------------

TEST(CfgContext, HandleHoldsCurrentContextAndReleasesUnused)
{
    // A context is counted by its holders: the handle holds the current one and each element set
    // from it holds it once. The test follows that count through 1, 2, 2, 1 and then the release.
    // The counts are exact, so an extra or missing reference fails here before it becomes a leak
    // or a use after free.
    Handle c;
    config_context *a = c.Stmt();
    EXPECT_EQ(a->used, 1u);     // the handle's own reference
    EXPECT_EQ(a->set, 1u);
    element_uint64 e = {};
    // The element takes a reference of its own, which is what lets its context outlive the
    // statement it came from.
    set_uint64(&e, 7, a);
    EXPECT_EQ(a->used, 2u);
    set_uint64(&e, 8, a);       // the same context again changes nothing
    EXPECT_EQ(a->used, 2u);
    // Starting a new statement makes the handle drop its reference to the previous context. That
    // context lives on only because the element still holds it, so the count falls from 2 to 1 and
    // not to 0.
    config_context *b = c.Stmt();
    EXPECT_EQ(a->used, 1u);     // only the element now
    EXPECT_EQ(c->ctx, b);
    // Dropping the last reference also has to clear the element's pointer, because a null ctx is
    // how the rest of these tests recognise an element that is not set.
    element_unset(&e.ctx);      // frees a (ASan reports a leak or a double free otherwise)
    EXPECT_EQ(e.ctx, nullptr);
}

// Covers a setter being given the context that the element already holds as its sole owner. If the
// setter released the old reference before taking the new one, the count would pass through 0 and
// the context would be freed while still in use.
TEST(CfgContext, ReattachingAnElementsOwnContextKeepsIt)
{
    Handle c;
    element_uint64 e = {};
    set_uint64(&e, 1, c.Stmt());
    c.Stmt();                           // e's context is held by e alone now
    ASSERT_EQ(e.ctx->used, 1u);
    config_context *own = e.ctx;
    set_uint64(&e, 2, e.ctx);           // the reference is never dropped to zero
    ASSERT_EQ(e.ctx, own);
    EXPECT_EQ(own->used, 1u);
    EXPECT_EQ(own->line, 1u);
    EXPECT_EQ(e.value, 2u);
    element_unset(&e.ctx);
}

TEST(CfgContext, CreateCopiesIdsAndDupKeepsFields)
{
    // Contexts built directly start with a count of 0, since nobody holds them yet. Neither the
    // handle nor an element will release them, so the test frees both itself at the end.
    Handle c;
    config_context *x = _create_context(c.h, 12, Long(80).c_str(), "(null)", BLOCKS, 0);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->used, 0u);
    EXPECT_EQ(std::string(x->id), Long(63));
    EXPECT_EQ(std::string(x->attr), "");
    config_context *y = _dup_context(c.h, x);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->line, 12u);
    EXPECT_EQ(y->units, BLOCKS);
    EXPECT_EQ(y->set, 0u);
    EXPECT_EQ(std::string(y->id), Long(63));
    // The copy takes the fields but not the reference count, which starts again at 0. A copied
    // count would stand for holders that the new context does not have.
    EXPECT_EQ(y->used, 0u);
    cfg_free(x);
    cfg_free(y);
}

TEST(CfgContext, MessageKeepsItsContextAlive)
{
    // A queued message refers to the context it was raised about, and it can be read long after
    // both the statement and the element are gone. The message therefore has to count as a holder
    // too.
    Handle c;
    element_boolean e = {};
    set_boolean(&e, 5, c.Stmt());
    EXPECT_EQ(e.value, 1);
    add_cfg_msg(c.h, e.ctx, E, "about e");
    // Both other holders are removed here: the new statement takes away the handle's reference and
    // the unset takes away the element's. The count of 1 checked below can then belong only to the
    // message.
    c.Stmt();
    element_unset(&e.ctx);
    cfg_msg_t *m = TAILQ_FIRST(&c->cfg_global_msgs);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ctx->line, 1u);
    EXPECT_EQ(m->ctx->used, 1u);
}

TEST(CfgContext, AllocationFailures)
{
    Handle c;
    // Arming with (0, 1) makes the allocation inside the next call fail, and (0, 0) ends that. The
    // disarming comes straight after the call under test, so that the allocations made by the
    // checks are not hit.
    cfg_alloc_fail_arm(0, 1);
    EXPECT_EQ(setup_context(c.h, 3, nullptr, nullptr, 0, 1), nullptr);
    cfg_alloc_fail_arm(0, 0);
    // After the failure the handle has no current context at all, and the error is still recorded
    // as a message without one.
    EXPECT_EQ(c->ctx, nullptr);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Unable to allocate context pointer"}}));

    // The handle variable starts with a non-null junk value, so the check below proves that a
    // failed init_config writes null to it and does not merely leave it alone. The result 12 is
    // ENOMEM.
    config_handle_t h = reinterpret_cast<config_handle_t>(1);
    cfg_alloc_fail_arm(0, 1);
    EXPECT_EQ(init_config(&h, 3), 12);
    cfg_alloc_fail_arm(0, 0);
    EXPECT_EQ(h, nullptr);
}

// ---- Registry -------------------------------------------------------------

TEST(CfgRegistry, NamesInListOrderNewestFirst)
{
    // With a null format name the handle has no format selected, which the check that fmt is null
    // relies on. Listing and looking up formats must work without one.
    Handle c(6, 4, nullptr);
    // The registry keeps the address of this table and not a copy, as the lookup below shows by
    // comparing pointers. The table must therefore outlive the handle, and static storage sees to
    // that.
    static const parse_fxns none = {};
    ASSERT_EQ(register_fmt(c.h, "QVTEST", &none), 0);
    char **names;
    int n;
    ASSERT_EQ(get_format_names(c.h, &names, &n), 0);
    std::vector<std::string> got(names, names + n);
    std::vector<std::string> want = {"QVTEST"};
    // The built-in table is walked backwards because the newest registration is listed first: the
    // last built-in comes right after QVTEST and the first one ends the list. The loop counts down
    // with i-- in the condition, since an unsigned index cannot go below 0.
    for (size_t i = cfg_builtin_format_count; i-- > 0;)
        want.push_back(cfg_builtin_formats[i].name);
    EXPECT_EQ(got, want);
    free_format_names(&names, &n);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c->fmt, nullptr);
    EXPECT_EQ(cfg_find_format(c.h, "QVTEST")->fxns, &none);
    EXPECT_EQ(cfg_find_format(c.h, "QVNONE"), nullptr);
}

// ---- Global keys ----------------------------------------------------------

TEST(CfgGlobals, EveryKeyedGlobalStoresUnderItsKey)
{
    // Driven by the library's own key table, so a key added there is tested without a change here.
    // Each key gets a new handle, which keeps the messages and the stored value of one key out of
    // the next.
    for (size_t i = 0; i < cfg_global_key_count; i++) {
        const cfg_global_key &k = cfg_global_keys[i];
        SCOPED_TRACE(k.field);
        Handle c;
        // The table gives the place of each field as a byte offset into the globals, and the kind
        // says which element type lies there. The casts below are valid only while kind and offset
        // describe the same field.
        char *base = (char *)&c->cfg_globals + k.offset;
        switch (k.kind) {
        case GK_BOOLEAN:
            if (k.key == CFG_KEY_CaseInsensitive)
                continue;   // a rule of its own below
            // Any non-zero number counts as true and is stored as 1, so 9 must read back as 1 and
            // not as 9.
            EXPECT_EQ(c.Global(k.key, 9), 0);
            EXPECT_EQ(((element_boolean *)base)->value, 1);
            EXPECT_EQ(((element_boolean *)base)->ctx, c->ctx);
            EXPECT_EQ(c.Global(k.key, 0), 0);
            EXPECT_EQ(((element_boolean *)base)->value, 0);
            break;
        case GK_UINT64:
            // Both keys do more than store their value: the first may also fill the perfect-fit
            // size and the second treats the unset value specially. Each has its own test further
            // down.
            if (k.key == CFG_KEY_InodeExpandMin || k.key == CFG_KEY_StripeAlignSize)
                continue;
            // The value needs more than 32 bits, so a setter that narrowed it on the way would
            // store 0x23456789 and fail.
            EXPECT_EQ(c.Global(k.key, 0x123456789ull), 0);
            EXPECT_EQ(((element_uint64 *)base)->value, 0x123456789ull);
            EXPECT_EQ(((element_uint64 *)base)->ctx, c->ctx);
            break;
        case GK_PATH:
            // The result on this route is 1 even though the path is stored and no error is
            // recorded, so 1 must not be read as a refusal here. Numbers given through Global
            // return 0 when they are accepted.
            EXPECT_EQ(c.Path(k.key, "/mnt/qvfs1"), 1);
            EXPECT_STREQ(((element_path *)base)->value, "/mnt/qvfs1");
            EXPECT_EQ(((element_path *)base)->ctx, c->ctx);
            // A path is not a number.
            EXPECT_EQ(c.Global(k.key, 1), 1);
            break;
        case GK_TEXT:
            EXPECT_EQ(c.Path(k.key, "qv aux text"), 1);
            EXPECT_STREQ(((element_utf8string *)base)->value, "qv aux text");
            // A null text is accepted and clears the earlier value, so the pointer itself has to
            // become null.
            EXPECT_EQ(c.Path(k.key, nullptr), 1);
            EXPECT_EQ(((element_utf8string *)base)->value, nullptr);
            break;
        }
        // The single message expected for a path key comes from the number offered to it above.
        // The other kinds have to finish without any error.
        EXPECT_EQ(c.Messages(E), (k.kind == GK_PATH ? Msgs{{E, "Unknown global token " + std::to_string(k.key)}} : Msgs{}));
    }
}

// These keys are still accepted, with result 0, so that older configurations load. What differs is
// the notice: some keys give one, some are silent, and key 276 speaks to caller 3 but not to
// caller 6.
TEST(CfgGlobals, KeysWithoutAField)
{
    struct Row {
        int key;
        uint64_t value;
        int caller;
        Msgs want;
    } rows[] = {
        {264, 1, 6, {{I, "Attribute Token Size no longer used"}}},
        {270, 0, 6, {{I, "Max MB Per Client Reserve' DEPRECATED, setting ReservedSpace to FALSE"}}},
        {270, 5, 6, {{I, "Max MB Per Client Reserve' has been deprecated, ignoring."}}},
        {274, 1, 6, {{I, "Static Inodes is no longer used"}}},
        {276, 1, 3, {{I, "Force Stripe Alignment is no longer used"}}},
        {276, 1, 6, {}},
        {279, 1, 6, {}},
        {295, 1, 6, {}},
        {304, 1, 6, {}},
        {310, 1, 6, {}},
        {287, 1, 6, {{I, "Buffer Cache Blocksize is no longer used"}}},
        {288, 1, 6, {{I, "Buffer Pool Size no longer used"}}},
        {290, 1, 6, {{I, "Dir Cache Size is no longer used"}}},
        {291, 1, 6, {{I, "Dir Cache Size is no longer used"}}},
        {300, 1, 6, {{I, "IO Hang Limit is no longer used"}}},
        {307, 1, 6, {{I, "MBuf Size is no longer used"}}},
        {308, 1, 6, {{I, "MBufs is no longer used"}}},
        {327, 1, 6, {{I, "Journal IC Buffer Size is no longer used"}}},
        {328, 1, 6, {{I, "Journal IC Buffer Number is no longer used"}}},
        {361, 1, 6, {{I, "Readdir Forced Version is no longer used"}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.key);
        Handle c(r.caller);
        // Both fields get a value opposite to what a stray write would be likely to leave:
        // ReservedSpace is on and GlobalSuperUser is off. The loop can then tell which of the
        // ignored keys changed something.
        c.Global(CFG_KEY_ReservedSpace, 1);
        c.Global(CFG_KEY_GlobalSuperUser, 0);
        EXPECT_EQ(c.Global(r.key, r.value), 0);
        EXPECT_EQ(c.Messages(), r.want) << Show(c.Messages());
        // Key 270 has one side effect: given 0 it turns ReservedSpace off. Given 5 it only reports
        // that it is ignored, and the field stays at 1 as it does for the other rows.
        EXPECT_EQ(c->cfg_globals.gl_ReservedSpace.value, r.key == 270 && r.value == 0 ? 0 : 1);
        EXPECT_EQ(c->cfg_globals.gl_GlobalSuperUser.value, 0);
    }
}

TEST(CfgGlobals, UnknownKeysAreRefused)
{
    // A sample of numbers that no numeric key uses, with 0 and -1 as the edges. Key 392 is among
    // them because it names a text field: it is refused as a number here and accepted through Path
    // in the limits test.
    for (int key : {263, 297, 309, 311, 325, 329, 337, 339, 347, 355, 356, 362, 366, 376, 378, 386, 389, 392, 393,
                    396, 398, 400, 0, -1}) {
        Handle c;
        EXPECT_EQ(c.Global(key, 1), 1);
        EXPECT_EQ(c.Messages(), (Msgs{{E, "Unknown global token " + std::to_string(key)}}));
    }
}

TEST(CfgGlobals, InodeExpandMinAlsoGivesPerfectFitOnce)
{
    // The first non-zero InodeExpandMin also becomes the perfect-fit size and shares its context.
    // A 0 gives nothing, 4096 sets both, and a later 8192 changes InodeExpandMin alone because the
    // perfect-fit size is already set.
    Handle c;
    const Globals_t &g = c->cfg_globals;
    c.Global(CFG_KEY_InodeExpandMin, 0);
    EXPECT_FALSE(g.gl_PerfectFitSize.ctx);
    c.Global(CFG_KEY_InodeExpandMin, 4096);
    EXPECT_EQ(g.gl_PerfectFitSize.value, 4096u);
    EXPECT_EQ(g.gl_PerfectFitSize.ctx, g.gl_InodeExpandMin.ctx);
    c.Global(CFG_KEY_InodeExpandMin, 8192);
    EXPECT_EQ(g.gl_InodeExpandMin.value, 8192u);
    EXPECT_EQ(g.gl_PerfectFitSize.value, 4096u);
}

TEST(CfgGlobals, StripeAlignNotGivenIsRecordedInBytes)
{
    // The unset value is not a number of blocks, so it is recorded with units of BYTES. The
    // statement's own context must keep BLOCKS, because other elements may share it, and so the
    // setter attaches a changed copy with the same line.
    Handle c;
    const element_uint64 &sa = c->cfg_globals.gl_StripeAlignSize;
    c.Global(CFG_KEY_StripeAlignSize, CFG_UNSET_U64, BLOCKS);
    ASSERT_TRUE(sa.ctx);
    EXPECT_NE(sa.ctx, c->ctx);
    EXPECT_EQ(sa.ctx->units, BYTES);
    EXPECT_EQ(sa.ctx->line, c->ctx->line);
    EXPECT_EQ(c->ctx->units, BLOCKS);
    // A real value replaces the copy with the statement's own context, and the units are those of
    // the statement again.
    c.Global(CFG_KEY_StripeAlignSize, 64, BLOCKS);
    EXPECT_EQ(sa.ctx, c->ctx);
    EXPECT_EQ(sa.value, 64u);
    // When the statement is in BYTES already, nothing in the context has to change. No copy is
    // made and the element holds the statement's context directly.
    c.Global(CFG_KEY_StripeAlignSize, CFG_UNSET_U64, BYTES);
    EXPECT_EQ(sa.ctx, c->ctx);
}

TEST(CfgGlobals, CaseInsensitiveIsAlwaysOff)
{
    // A request to enable the setting is answered with an error, and the element is stored as 0
    // with a context. It therefore counts as given, but off, and a request for 0 passes without a
    // message.
    Handle c;
    c.Global(CFG_KEY_CaseInsensitive, 1);
    EXPECT_EQ(c->cfg_globals.gl_CaseInsensitive.value, 0);
    EXPECT_TRUE(c->cfg_globals.gl_CaseInsensitive.ctx);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "CaseInsensitive cannot be enabled when using Quelvorn MDCs.\nThe CaseInsensitive "
                                      "global setting must be removed.\nRunning zrupdatefs may also be required."}}));
    c.ClearMessages();
    c.Global(CFG_KEY_CaseInsensitive, 0);
    EXPECT_EQ(c.Messages(), Msgs{});
}

TEST(CfgGlobals, PathLimits)
{
    struct Row {
        int key;
        const char *too_long;
    } rows[] = {
        {281, "Restore Journal directory path is too long."},
        {285, "Event file directory path is too long."},
        {289, "ZrRootDir directory path is too long."},
        {301, "On Panic action path is too long."},
        {392, "FS Name is too long."},
    };
    for (const Row &r : rows) {
        Handle c;
        // Looks the field up by its key, as the library does, so one loop can check fields whose
        // names differ. The cast relies on each key in the rows above belonging to a path element.
        const element_path *p = (const element_path *)((char *)&c->cfg_globals + cfg_global_key_lookup(r.key)->offset);
        c.Path(r.key, Long(1023).c_str());
        EXPECT_EQ(strlen(p->value), 1023u);
        // One character more than the field takes. The text is refused as a whole and not cut, so
        // the earlier path of 1023 characters remains.
        c.Path(r.key, Long(1024).c_str());
        EXPECT_EQ(c.Messages(), (Msgs{{E, r.too_long}}));
        EXPECT_EQ(p->ctx->line, 1u);
    }
    Handle c;
    add_fsname(c.h, "qvfs1");
    add_auxdata(c.h, (const unsigned char *)"aux");
    EXPECT_STREQ(c->cfg_globals.gl_FsName.value, "qvfs1");
    EXPECT_STREQ(c->cfg_globals.gl_auxData.value, "aux");
}

TEST(CfgGlobals, DeleteInodeExpandValues)
{
    // The loop gives each field 100. The order matters for one of them: setting InodeExpandMin
    // also fills the perfect-fit size, and the delete below does not take that value back.
    Handle c;
    for (int k : {CFG_KEY_InodeDeleteMax, CFG_KEY_InodeExpandMin, CFG_KEY_InodeExpandInc, CFG_KEY_InodeExpandMax})
        c.Global(k, 100);
    delete_inode_expand_values(c.h);
    const Globals_t &g = c->cfg_globals;
    for (const element_uint64 *e : {&g.gl_InodeDeleteMax, &g.gl_InodeExpandMin, &g.gl_InodeExpandInc,
                                    &g.gl_InodeExpandMax}) {
        EXPECT_EQ(e->value, 0u);
        EXPECT_EQ(e->ctx, nullptr);
    }
    EXPECT_EQ(g.gl_PerfectFitSize.value, 100u);  // given by the first InodeExpandMin
}

// ---- Field setters --------------------------------------------------------

// One setter of a stripe-group field: both forms, the element it writes, a
// value and what is stored.
struct SgRow {
    const char *name;
    std::function<int(config_handle_t, int64_t)> plain;
    std::function<int(config_handle_t, cfg_stripegroup *, int64_t)> given;
    // Widens any field type to 64 bits so that one table can hold them all. A signed field is
    // extended by its sign, which is why the multipath method of -1 is expected back as all ones.
    std::function<uint64_t(const cfg_stripegroup *)> stored;
    std::function<const config_context *(const cfg_stripegroup *)> ctx;
    int64_t value;
    uint64_t want;
    // The message for a call made before any group exists. Both forms of a setter share it: the
    // plain form finds no last group, and the explicit form is handed a null one.
    const char *no_group;
};

// Builds a row from the setter's name by pasting an underscore in front for the form that takes
// the group. The lambdas capture nothing, and the macro keeps the two forms from being paired
// wrongly by hand.
#define SG_BOOL(fn, field, v, w, msg)                                                                          \
    {#fn, [](config_handle_t h, int64_t x) { return fn(h, (int)x); },                                          \
     [](config_handle_t h, cfg_stripegroup *s, int64_t x) { return _##fn(h, s, (int)x); },                    \
     [](const cfg_stripegroup *s) { return (uint64_t)s->field.value; },                                        \
     [](const cfg_stripegroup *s) -> const config_context * { return s->field.ctx; }, v, w, msg}
// Same as the flag macro, with the setter's own parameter type added. The row's 64-bit number is
// converted to that type first, so the values chosen must fit it, as 4294967295 does for uint32_t.
#define SG_NUM(fn, type, field, v, w, msg)                                                                     \
    {#fn, [](config_handle_t h, int64_t x) { return fn(h, (type)x); },                                         \
     [](config_handle_t h, cfg_stripegroup *s, int64_t x) { return _##fn(h, s, (type)x); },                   \
     [](const cfg_stripegroup *s) { return (uint64_t)s->field.value; },                                        \
     [](const cfg_stripegroup *s) -> const config_context * { return s->field.ctx; }, v, w, msg}

TEST(CfgSetters, StripeGroupFields)
{
    const SgRow rows[] = {
        SG_BOOL(set_sg_exclusive, sg_exclusive, 3, 1, "Bad exclusive flag - no stripegroup section defined"),
        SG_BOOL(set_sg_exclusive_data, sg_exclusivedata, 1, 1,
                "Bad exclusive data flag - no stripegroup section defined"),
        SG_BOOL(set_sg_status, sg_status, 0, 0, "Bad status - no stripegroup section defined"),
        SG_BOOL(set_sg_write, sg_write, -1, 1, "Bad write flag - no stripegroup section defined"),
        SG_BOOL(set_sg_read, sg_read, 1, 1, "Bad read flag - no stripegroup section defined"),
        SG_BOOL(set_sg_data, sg_data, 2, 1, "Bad data flag - no stripegroup section defined"),
        SG_BOOL(set_sg_journal, sg_journal, 1, 1, "Bad journal flag - no stripegroup section defined"),
        SG_BOOL(set_sg_metadata, sg_metadata, 1, 1, "Bad metadata flag - no stripegroup section defined"),
        SG_NUM(set_sg_index, uint64_t, sg_index, 0x100000000ll, 0x100000000ull,
               "Bad status - no stripegroup section defined"),
        SG_NUM(set_sg_mpmethod, int, sg_mpmethod, -1, ~0ull, "Bad multipath method - no stripegroup section defined"),
        SG_NUM(set_sg_stripebreadth, uint64_t, sg_stripebreadth, 1ll << 40, 1ull << 40,
               "Bad stripe breadth - no stripegroup section defined"),
        SG_NUM(set_sg_rtios, uint32_t, sg_rtios, 4294967295ll, 4294967295ull,
               "Bad realtime io - no stripegroup section defined"),
        SG_NUM(set_sg_rtmb, uint32_t, sg_rtmb, 100, 100, "Bad realtime mb - no stripegroup section defined"),
        SG_NUM(set_sg_rtios_reserve, uint32_t, sg_rtios_reserve, 7, 7,
               "Bad realtime io reserve - no stripegroup section defined"),
        SG_NUM(set_sg_rtmb_reserve, uint32_t, sg_rtmb_reserve, 8, 8,
               "Bad realtime mb reserve - no stripegroup section defined"),
        SG_NUM(set_sg_rt_tokentimeout, uint32_t, sg_rt_tokentimeout, 30, 30,
               "Bad realtime token timeout - no stripegroup section defined"),
    };
    for (const SgRow &r : rows) {
        SCOPED_TRACE(r.name);
        Handle c;
        // A statement comes first so that there is a current context for the messages and the new
        // groups to refer to.
        c.Stmt();
        // Both forms are tried without a group before any is added. The two errors stay in the
        // list, and the size check at the end of the loop body uses them to show that the later
        // calls added no message.
        EXPECT_EQ(r.plain(c.h, r.value), 1);
        EXPECT_EQ(r.given(c.h, nullptr, r.value), 1);
        EXPECT_EQ(c.Messages(), (Msgs{{E, r.no_group}, {E, r.no_group}}));
        add_stripegroup(c.h, "qvsg0");
        add_stripegroup(c.h, "qvsg1");
        // Two groups are needed to tell the forms apart: the plain one must write to the group
        // defined last and leave the first one untouched.
        cfg_stripegroup *first = TAILQ_FIRST(&c->cfg_stripegroups), *last = c.SG("qvsg1");
        config_context *ctx = c.Stmt();
        EXPECT_EQ(r.plain(c.h, r.value), 0);
        EXPECT_EQ(r.stored(last), r.want);
        EXPECT_EQ(r.ctx(last), ctx);
        // The index is the exception among these fields, because creating a group already attaches
        // a context to it. Comparing it with itself leaves it out of the check, while the other
        // fields must still have no context.
        EXPECT_EQ(r.ctx(first), r.name == std::string("set_sg_index") ? first->sg_index.ctx : nullptr);
        ctx = c.Stmt();
        EXPECT_EQ(r.given(c.h, first, r.value), 0);
        EXPECT_EQ(r.stored(first), r.want);
        EXPECT_EQ(r.ctx(first), ctx);
        EXPECT_EQ(c.Messages().size(), 2u);
    }
}

TEST(CfgSetters, StripeGroupCreationAndNames)
{
    Handle c;
    c.Stmt();
    EXPECT_EQ(add_stripegroup(c.h, Long(255).c_str()), 0);
    cfg_stripegroup *sg = TAILQ_FIRST(&c->cfg_stripegroups);
    // A new group gets no number yet: the index holds the unset value but already carries the
    // context of the statement that created the group.
    EXPECT_EQ(sg->sg_index.value, CFG_UNSET_U64);
    EXPECT_EQ(sg->sg_index.ctx, c->ctx);
    EXPECT_EQ(add_stripegroup(c.h, Long(256).c_str()), 1);
    EXPECT_EQ(c->cfg_num_stripegroups, 1);
    EXPECT_EQ(set_sg_originalname(c.h, nullptr), 1);
    EXPECT_EQ(set_sg_originalname(c.h, Long(256).c_str()), 1);
    EXPECT_EQ(set_sg_originalname(c.h, "qvold"), 0);
    EXPECT_STREQ(sg->sg_originalname.value, "qvold");
    // Both setters are kept for old configurations. They return 0 and give a notice, but they
    // store nothing, so the field still has no context afterwards.
    EXPECT_EQ(set_sg_bwm_fps(c.h, 5), 0);
    EXPECT_EQ(set_sg_stripe_clusters(c.h, 5), 0);
    EXPECT_FALSE(sg->sg_bwm_fps.ctx);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Stripegroup name is too long. (max: 255)"},
                                  {E, "NULL value passed in for stripeGroup originalName."},
                                  {E, "stripeGroup originalName is too long. (max: 255)"},
                                  {I, "BWMFields is no longer used"},
                                  {I, "Stripe Clusters parameter is no longer used"}}));
    Handle empty;
    EXPECT_EQ(set_sg_originalname(empty.h, "qvold"), 1);
    EXPECT_EQ(empty.Messages(), (Msgs{{E, "set_sg_originalname - no stripegroup section defined"}}));
}

TEST(CfgSetters, TheStripeGroupPastTheLimitIsKeptWithOneError)
{
    Handle c;
    // Going past the limit is not a refusal: the four groups beyond 256 are added and counted like
    // the rest. The limit shows up as a single error, not as one for each group.
    for (int i = 0; i < 260; i++)
        EXPECT_EQ(add_stripegroup(c.h, ("qvsg" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(c->cfg_num_stripegroups, 260);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Too many stripe groups. (max: 256)"}}));
}

TEST(CfgSetters, DiskTypes)
{
    Handle c;
    EXPECT_EQ(set_disktype_sectors(c.h, 5), 1);
    EXPECT_EQ(set_disktype_sectorsize(c.h, 512), 1);
    EXPECT_EQ(add_disktype(c.h, nullptr), 22);
    EXPECT_EQ(add_disktype(c.h, Long(256).c_str()), 1);
    EXPECT_EQ(add_disktype(c.h, Long(255).c_str()), 0);
    EXPECT_EQ(add_disktype(c.h, "qvtype1"), 0);
    cfg_disktype *first = TAILQ_FIRST(&c->cfg_disktypes), *last = TAILQ_LAST(&c->cfg_disktypes, cfg_disktype_list);
    EXPECT_EQ(c->cfg_num_disktypes, 2);
    struct Row {
        uint64_t in;
        int rc;
        // The rows run in order on one disk type. A size of 0 stands for the default of 512, the
        // largest 32-bit number is accepted, and one more is refused, leaving the previous row's
        // value in place.
        uint64_t stored;
    } rows[] = {{0, 0, 512}, {4096, 0, 4096}, {4294967295ull, 0, 4294967295ull}, {4294967296ull, 1, 4294967295ull}};
    for (const Row &r : rows) {
        EXPECT_EQ(set_disktype_sectorsize(c.h, r.in), r.rc);
        EXPECT_EQ(last->dt_sectorsize.value, r.stored);
    }
    // The sector count has no 32-bit limit, unlike the sector size, and 1 << 40 shows that it is
    // stored in full.
    EXPECT_EQ(set_disktype_sectors(c.h, 1ull << 40), 0);
    EXPECT_EQ(_set_disktype_sectors(c.h, first, 9), 0);
    EXPECT_EQ(_set_disktype_sectorsize(c.h, first, 1024), 0);
    EXPECT_EQ(last->dt_sectors.value, 1ull << 40);
    EXPECT_EQ(first->dt_sectors.value, 9u);
    EXPECT_EQ(first->dt_sectorsize.value, 1024u);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Bad sector count, no disk section defined."},
                                  {E, "Bad sector size, no disk section defined."},
                                  {E, "Disk type name is too long. (max: 255)"},
                                  {E, "Sector size too large."}}));
}

TEST(CfgSetters, DiskFields)
{
    const std::string no_disk = "Bad disk type, no disk section defined.";
    Handle c;
    EXPECT_EQ(set_disk_type(c.h, "qvtype1"), 1);
    EXPECT_EQ(set_disk_devicename(c.h, "/dev/qv0"), 1);
    EXPECT_EQ(set_disk_status(c.h, 0), 1);
    EXPECT_EQ(set_disk_ordinal(c.h, "0"), 1);
    EXPECT_EQ(c.Messages(), (Msgs{{E, no_disk}, {E, no_disk}, {E, no_disk}, {E, no_disk}}));
    c.ClearMessages();

    c.Stmt();
    ASSERT_EQ(add_disk(c.h, "qvdisk0"), 0);
    ASSERT_EQ(add_disk(c.h, "qvdisk1"), 0);
    cfg_disk *d0 = c.DiskNamed("qvdisk0"), *d1 = c.DiskNamed("qvdisk1");
    // The rows build on one another, because they all change the same disk. A refused value must
    // leave what the row before stored: after the type of 256 characters, the one of 255 is still
    // expected. Reordering rows changes what they should find.
    struct Row {
        const char *what;
        std::function<int(cfg_disk *)> set;
        int rc;
        std::function<std::string(const cfg_disk *)> stored;
        std::string want;
        const char *msg;
    } rows[] = {
        {"type", [&](cfg_disk *d) { return _set_disk_type(c.h, d, "qvtype1"); }, 0,
         [](const cfg_disk *d) { return std::string(d->dk_disktype.value); }, "qvtype1", nullptr},
        {"type 255", [&](cfg_disk *d) { return _set_disk_type(c.h, d, Long(255).c_str()); }, 0,
         [](const cfg_disk *d) { return std::string(d->dk_disktype.value); }, Long(255), nullptr},
        {"type 256", [&](cfg_disk *d) { return _set_disk_type(c.h, d, Long(256).c_str()); }, 1,
         [](const cfg_disk *d) { return std::string(d->dk_disktype.value); }, Long(255),
         "Disk type name is too long. (max: 255)"},
        {"type null", [&](cfg_disk *d) { return _set_disk_type(c.h, d, nullptr); }, 1,
         [](const cfg_disk *d) { return std::string(d->dk_disktype.value); }, Long(255),
         "NULL value passed in for disk type"},
        {"device 1023", [&](cfg_disk *d) { return _set_disk_devicename(c.h, d, ("/" + Long(1022)).c_str()); }, 0,
         [](const cfg_disk *d) { return std::to_string(strlen(d->dk_devicename.value)); }, "1023", nullptr},
        {"device 1024", [&](cfg_disk *d) { return _set_disk_devicename(c.h, d, ("/" + Long(1023)).c_str()); }, 1,
         [](const cfg_disk *d) { return std::to_string(strlen(d->dk_devicename.value)); }, "1023",
         "Device name is too long. (max: 1024)"},
        {"status", [&](cfg_disk *d) { return _set_disk_status(c.h, d, 0); }, 0,
         [](const cfg_disk *d) { return std::to_string(d->dk_status.value); }, "0", nullptr},
        {"status 7", [&](cfg_disk *d) { return _set_disk_status(c.h, d, 7); }, 0,
         [](const cfg_disk *d) { return std::to_string(d->dk_status.value); }, "1", nullptr},
        {"ordinal max", [&](cfg_disk *d) { return _set_disk_ordinal(c.h, d, "4294967295"); }, 0,
         [](const cfg_disk *d) { return std::to_string(d->dk_ordinal.value); }, "4294967295", nullptr},
        {"ordinal over", [&](cfg_disk *d) { return _set_disk_ordinal(c.h, d, "4294967296"); }, 1,
         [](const cfg_disk *d) { return std::to_string(d->dk_ordinal.value); }, "4294967295",
         "Too many disks in configuration (max 4294967295)"},
        {"ordinal negative", [&](cfg_disk *d) { return _set_disk_ordinal(c.h, d, "-1"); }, 1,
         [](const cfg_disk *d) { return std::to_string(d->dk_ordinal.value); }, "4294967295",
         "Too many disks in configuration (max 4294967295)"},
        {"ordinal 12", [&](cfg_disk *d) { return _set_disk_ordinal(c.h, d, "12"); }, 0,
         [](const cfg_disk *d) { return std::to_string(d->dk_ordinal.value); }, "12", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Messages are read from this mark on, so a row sees just those of its own call although
        // the handle is shared.
        size_t mark = c.Mark();
        EXPECT_EQ(r.set(d0), r.rc);
        EXPECT_EQ(r.stored(d0), r.want);
        EXPECT_EQ(c.Since(mark), (r.msg ? Msgs{{E, r.msg}} : Msgs{}));
    }
    // The plain forms set the disk defined last.
    EXPECT_EQ(set_disk_type(c.h, "qvtype2"), 0);
    EXPECT_STREQ(d1->dk_disktype.value, "qvtype2");
    EXPECT_STREQ(d0->dk_disktype.value, Long(255).c_str());
}

TEST(CfgSetters, DiskPlacementEitherOrder)
{
    Handle c;
    c.Stmt();
    add_stripegroup(c.h, "qvsg0");
    ASSERT_EQ(add_disk(c.h, "qvdisk0"), 0);
    // The group names a disk that has no definition yet. An entry is created with its index in the
    // group, but it has no ordinal and is not counted as a disk until add_disk names it.
    ASSERT_EQ(add_disk_to_sg(c.h, "qvdisk1", 0), 0);   // named by the group first
    ASSERT_EQ(add_disk_to_sg(c.h, "qvdisk0", 1), 0);
    EXPECT_EQ(c->cfg_num_disks, 1);
    ASSERT_EQ(add_disk(c.h, "qvdisk2"), 0);
    // Defining the disk fills in the entry that the group made instead of adding a second one. It
    // takes ordinal 2 and moves to the end of the list, so list order and ordinal order agree.
    ASSERT_EQ(add_disk(c.h, "qvdisk1"), 0);             // now given its ordinal
    std::vector<std::string> order;
    cfg_disk *d;
    // Each entry reads label@ordinal/index. The signed cast makes an unset number print as -1, as
    // for qvdisk2, which belongs to no group.
    TAILQ_FOREACH(d, &c->cfg_fsdisks, dk_fslink)
        order.push_back(std::string(d->dk_label.value) + "@" + std::to_string((int64_t)d->dk_ordinal.value) + "/" +
                        std::to_string((int64_t)d->dk_index.value));
    EXPECT_EQ(order, (std::vector<std::string>{"qvdisk0@0/1", "qvdisk2@1/-1", "qvdisk1@2/0"}));
    EXPECT_EQ(c->cfg_num_disks, 3);
    EXPECT_EQ(c.SG("qvsg0")->sg_num_disks, 2);
    EXPECT_EQ(c.DiskNamed("qvdisk1")->dk_status.value, 1);
    EXPECT_EQ(c.Messages(), Msgs{});
}

TEST(CfgSetters, DiskRefusals)
{
    Handle c;
    c.Stmt();
    EXPECT_EQ(add_disk_to_sg(c.h, "qvdisk0", 0), 1);
    EXPECT_EQ(add_disk(c.h, Long(256).c_str()), 1);
    EXPECT_EQ(add_disk(c.h, ""), 22);
    // The failed allocation must leave no trace: the count stays at 0 and the list stays empty.
    // The add that follows shows that the handle is still usable.
    cfg_alloc_fail_arm(0, 1);
    EXPECT_EQ(add_disk(c.h, "qvdisk0"), 12);
    cfg_alloc_fail_arm(0, 0);
    EXPECT_EQ(c->cfg_num_disks, 0);
    EXPECT_TRUE(TAILQ_EMPTY(&c->cfg_fsdisks));
    EXPECT_EQ(add_disk(c.h, Long(255).c_str()), 0);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Bad disk entry - no stripegroup section defined"},
                                  {E, "Disk name '" + Long(256) + "' is too long. (max: 255)"},
                                  {E, "Invalid disk label name - length 0"},
                                  {E, "Unable to allocate memory for disk"}}));
}

TEST(CfgSetters, TheDiskPastTheGroupLimitIsKeptWithOneError)
{
    Handle c;
    c.Stmt();
    add_stripegroup(c.h, "qvsg0");
    add_stripegroup(c.h, "qvsg1");
    // The first group goes three disks over the limit of 127 and the second one stops exactly on
    // it. One error is expected in total, and the disks past the limit are kept.
    for (int i = 0; i < 130; i++)
        ASSERT_EQ(_add_disk_to_sg(c.h, TAILQ_FIRST(&c->cfg_stripegroups), ("qvdisk" + std::to_string(i)).c_str(), i), 0);
    for (int i = 0; i < 127; i++)
        ASSERT_EQ(add_disk_to_sg(c.h, ("qvdiskb" + std::to_string(i)).c_str(), i), 0);
    EXPECT_EQ(TAILQ_FIRST(&c->cfg_stripegroups)->sg_num_disks, 130);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Too many disks in stripegroup qvsg0. (max: 127)"}}));
}

TEST(CfgSetters, UpdateDiskLabel)
{
    Handle c;
    c.Stmt();
    add_stripegroup(c.h, "qvsg0");
    add_disk_to_sg(c.h, "qvdisk0", 0);
    add_disk_to_sg(c.h, "qvdisk1", 1);
    add_stripegroup(c.h, "qvsg0");      // only the first of the name counts
    add_disk_to_sg(c.h, "qvdisk2", 2);
    // A disk is found by group name and index, and the new label shows in the list of all disks as
    // well. Index 2 exists only in the second group called qvsg0, which the search does not reach,
    // so that call gives -1.
    EXPECT_EQ(update_disk_label(c.h, "qvsg0", 1, "qvnew1"), 0);
    EXPECT_EQ(update_disk_label(c.h, "qvsg0", 2, "qvnew2"), -1);
    EXPECT_EQ(update_disk_label(c.h, "qvnone", 0, "qvnew3"), -1);
    EXPECT_EQ(update_disk_label(c.h, "qvsg0", 0, Long(256).c_str()), -1);
    std::vector<std::string> labels;
    cfg_disk *d;
    TAILQ_FOREACH(d, &c->cfg_fsdisks, dk_fslink)
        labels.push_back(d->dk_label.value);
    EXPECT_EQ(labels, (std::vector<std::string>{"qvdisk0", "qvnew1", "qvdisk2"}));
}

// ---- Affinities -----------------------------------------------------------

std::vector<std::string> Extensions(const cfg_extension *x)
{
    // Collects the extensions in list order, which is newest first. The expected lists in the
    // tests therefore read in the reverse of the order in which they were added.
    std::vector<std::string> out;
    for (; x != nullptr; x = SLIST_NEXT(x, ex_link))
        out.push_back(x->ex_extension.value);
    return out;
}

TEST(CfgAffinity, StripeGroupAffinities)
{
    Handle c;
    c.Stmt();
    EXPECT_EQ(add_affinity_to_sg(c.h, "qvaff"), 1);
    add_stripegroup(c.h, "qvsg0");
    // The short name fits and is kept as it is. The next one has 10 characters and is cut to 8
    // with a warning, while an automatic affinity with too long a name is refused instead.
    EXPECT_EQ(add_affinity_to_sg(c.h, "qvshort"), 0);
    EXPECT_EQ(add_affinity_to_sg(c.h, "qvlongname"), 0);
    cfg_stripegroup *sg = c.SG("qvsg0");
    std::vector<std::string> names;
    cfg_affinity *a;
    SLIST_FOREACH(a, &sg->sg_affinities, af_link)
        names.push_back(a->af_str.value);
    EXPECT_EQ(names, (std::vector<std::string>{"qvlongna", "qvshort"}));
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Bad affinity - no stripegroup section defined"},
                                  {W, "Affinity truncated from qvlongname to qvlongna (8 character limit)."}}));
}

TEST(CfgAffinity, ExtensionsAreRoutedToTheLastAffinitySection)
{
    Handle c;
    c.Stmt();
    EXPECT_EQ(add_extension_to_affinity(c.h, "txt"), 1);
    EXPECT_EQ(add_extension_to_noaffinity(c.h, "txt"), 1);
    EXPECT_EQ(add_auto_affinity(c.h, "qvtoolong"), 1);
    EXPECT_EQ(add_auto_affinity(c.h, nullptr), 22);
    EXPECT_EQ(add_auto_affinity(c.h, "qvmedia"), 0);
    EXPECT_EQ(add_extension_to_affinity(c.h, "mov"), 0);
    // An empty extension is valid and is stored under the text .NULL, and a null pointer is stored
    // the same way in the no-affinity set. A dot inside an extension is an error.
    EXPECT_EQ(add_extension_to_affinity(c.h, ""), 0);
    EXPECT_EQ(add_extension_to_affinity(c.h, "a.b"), 1);
    EXPECT_EQ(add_no_affinity(c.h), 0);
    // The target of this call depends on the section opened last. After add_no_affinity the
    // extension joins the no-affinity set, and after the next add_auto_affinity it goes to that
    // affinity again.
    EXPECT_EQ(add_extension_to_affinity(c.h, "tmp"), 0);     // to the no-affinity set
    EXPECT_EQ(add_no_affinity(c.h), 0);                      // still one set
    EXPECT_EQ(add_extension_to_noaffinity(c.h, nullptr), 0);
    EXPECT_EQ(add_auto_affinity(c.h, "qvdocs"), 0);
    EXPECT_EQ(add_extension_to_affinity(c.h, "doc"), 0);

    EXPECT_EQ(c->cfg_num_autoaffinities, 2);
    EXPECT_EQ(c->cfg_num_noaffinities, 1);
    cfg_autoaffinity *media = TAILQ_FIRST(&c->cfg_autoaffinity);
    EXPECT_EQ(Extensions(SLIST_FIRST(&media->aa_extensions)), (std::vector<std::string>{".NULL", "mov"}));
    EXPECT_EQ(media->aa_num_extensions, 2);
    cfg_noaffinity *na = TAILQ_FIRST(&c->cfg_noaffinity);
    EXPECT_EQ(Extensions(SLIST_FIRST(&na->na_extensions)), (std::vector<std::string>{".NULL", "tmp"}));
    EXPECT_EQ(na->na_num_extensions, 2);
    EXPECT_EQ(Extensions(SLIST_FIRST(&TAILQ_LAST(&c->cfg_autoaffinity, cfg_autoaffinity_list)->aa_extensions)),
              (std::vector<std::string>{"doc"}));
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Bad auto affinity extensions, no auto affinities defined."},
                                  {E, "Bad no affinity extensions, no no affinities defined."},
                                  {E, "AutoAffinity name is too long. (max: 8)"},
                                  {E, "Bad extension '.' is not a valid character."}}));
}

TEST(CfgAffinity, AllocationFailureLeavesListsAsTheyWere)
{
    Handle c;
    c.Stmt();
    add_auto_affinity(c.h, "qvmedia");
    cfg_alloc_fail_arm(0, 1);
    EXPECT_EQ(add_extension_to_affinity(c.h, "mov"), 12);
    cfg_alloc_fail_arm(0, 0);
    // The counter must not run ahead of the list, so it is still 0 after the failed allocation.
    EXPECT_EQ(TAILQ_FIRST(&c->cfg_autoaffinity)->aa_num_extensions, 0);
    EXPECT_EQ(c.Messages(), (Msgs{{E, "Unable to allocate memory for auto affinity extension"}}));
}

}  // namespace
