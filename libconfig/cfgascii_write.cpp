// The canonical ASCII text of a handle.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgascii.h"
#include "libconfig/cfgascii_int.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgvalidate.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// How a global is written, and when it is left out.
enum wfmt {
    // W_YES_IF_ON and W_NO_IF_OFF write a line for one of the two values only, so the other leaves
    // no trace in the text. W_UNIT picks its form from the units of the element, and W_EXTENTS
    // decodes the stored value before writing it.
    W_STRATEGY, W_HATYPE, W_YESNO, W_DEC, W_SIGNED, W_SIZE, W_PATH, W_HEX, W_OCTAL, W_UNIT, W_EXTENTS,
    W_YES_IF_ON, W_NO_IF_OFF, W_VISTREL,
};
// S_VALUE is tested for numbers and booleans, S_EMPTY for paths only. Even with S_NONE an element
// gives no line when its ctx is null.
enum wskip { S_NONE, S_VALUE, S_EMPTY };

struct wrow {
    int key;
    wfmt fmt;
    wskip skip;
    // Read with S_VALUE only, and compared with the value as it is stored, before a format such as
    // W_EXTENTS decodes it.
    uint64_t skip_value;
};

// The canonical order. The session reservation size is written as a size so
// that it reads back as the same number of bytes.
const wrow global_rows[] = {
    {CFG_KEY_AllocationStrategy, W_STRATEGY, S_NONE, 0},
    {CFG_KEY_HaFsType, W_HATYPE, S_NONE, 0},
    {CFG_KEY_Brls, W_YESNO, S_NONE, 0},
    {CFG_KEY_BrlResyncTimeout, W_DEC, S_NONE, 0},
    {CFG_KEY_BufferCacheSize, W_SIZE, S_NONE, 0},
    {CFG_KEY_ZrRootDir, W_PATH, S_NONE, 0},
    {CFG_KEY_Tierwarden, W_YESNO, S_NONE, 0},
    {CFG_KEY_Debug, W_HEX, S_NONE, 0},
    {CFG_KEY_DirWarp, W_YESNO, S_NONE, 0},
    {CFG_KEY_ExtentCountThreshold, W_EXTENTS, S_VALUE, CFG_EXTENT_THRESHOLD_DEFAULT},
    {CFG_KEY_EnableVistrel, W_YES_IF_ON, S_NONE, 0},
    {CFG_KEY_VistrelUseProxy, W_YES_IF_ON, S_NONE, 0},
    {CFG_KEY_EnforceAcls, W_YES_IF_ON, S_NONE, 0},
    {CFG_KEY_VistrelSearchLevel, W_VISTREL, S_NONE, 0},
    {CFG_KEY_ForcePerfectFit, W_YESNO, S_NONE, 0},
    {CFG_KEY_FsBlockSize, W_SIZE, S_NONE, 0},
    {CFG_KEY_GlobalSuperUser, W_YESNO, S_NONE, 0},
    {CFG_KEY_InodeCacheSize, W_SIZE, S_NONE, 0},
    {CFG_KEY_InodeExpandMin, W_UNIT, S_NONE, 0},
    {CFG_KEY_InodeExpandInc, W_UNIT, S_NONE, 0},
    {CFG_KEY_InodeExpandMax, W_UNIT, S_NONE, 0},
    {CFG_KEY_InodeDeleteMax, W_SIZE, S_NONE, 0},
    {CFG_KEY_InodeStripeWidth, W_UNIT, S_NONE, 0},
    {CFG_KEY_JournalSize, W_SIZE, S_NONE, 0},
    {CFG_KEY_MaxLogSize, W_SIZE, S_NONE, 0},
    {CFG_KEY_MaxLogs, W_DEC, S_NONE, 0},
    {CFG_KEY_NamedStreams, W_YES_IF_ON, S_NONE, 0},
    {CFG_KEY_PerfectFitSize, W_UNIT, S_NONE, 0},
    {CFG_KEY_RemoteNotification, W_YESNO, S_NONE, 0},
    {CFG_KEY_ReservedSpace, W_YESNO, S_NONE, 0},
    {CFG_KEY_FSMRealtime, W_YESNO, S_NONE, 0},
    {CFG_KEY_FSMMemlocked, W_YESNO, S_NONE, 0},
    {CFG_KEY_QvPolicy, W_YESNO, S_NONE, 0},
    {CFG_KEY_OpHangLimitSecs, W_DEC, S_VALUE, 180},
    {CFG_KEY_Quotas, W_YESNO, S_NONE, 0},
    {CFG_KEY_QuotaHistoryDays, W_DEC, S_NONE, 0},
    {CFG_KEY_RestoreJournal, W_YESNO, S_NONE, 0},
    {CFG_KEY_RestoreJournalDir, W_PATH, S_EMPTY, 0},
    {CFG_KEY_RestoreJournalMaxHours, W_DEC, S_NONE, 0},
    {CFG_KEY_RestoreJournalMaxMB, W_DEC, S_NONE, 0},
    {CFG_KEY_StripeAlignSize, W_UNIT, S_VALUE, CFG_UNSET_U64},
    {CFG_KEY_TrimOnClose, W_SIZE, S_VALUE, 0},
    {CFG_KEY_UnixDirectoryCreationModeOnWindows, W_OCTAL, S_VALUE, 0755},
    {CFG_KEY_UnixIdFabricationOnWindows, W_YESNO, S_NONE, 0},
    {CFG_KEY_UnixFileCreationModeOnWindows, W_OCTAL, S_VALUE, 0644},
    {CFG_KEY_UnixNobodyUidOnWindows, W_SIGNED, S_NONE, 0},
    {CFG_KEY_UnixNobodyGidOnWindows, W_SIGNED, S_NONE, 0},
    {CFG_KEY_WindowsSecurity, W_YESNO, S_NONE, 0},
    {CFG_KEY_EventFiles, W_NO_IF_OFF, S_NONE, 0},
    {CFG_KEY_EventFileDir, W_PATH, S_EMPTY, 0},
    {CFG_KEY_AllocSessionReservationSize, W_SIZE, S_VALUE, 0},
};

// State of one rendering, handed by reference through the put_ functions. A failure does not stop
// the walk: it is noted here and judged once, at the end of ascii_write_to_buf.
struct writer {
    config_handle_t h;
    expandable_buffer *eb;
    int rc;         // the first failure of ebprintf
    bool unwritable;
};

// Later calls still run after a failure but cannot replace the first code. The do/while makes the
// macro one statement, so that it can be the unbraced body of an if with an else, as in put_name.
#define PUT(w, ...)                                    \
    do {                                               \
        int put_rc = ebprintf((w).eb, __VA_ARGS__);     \
        if (put_rc != 0 && (w).rc == 0)                \
            (w).rc = put_rc;                           \
    } while (0)

// Lines the values up at column 24 with tab stops of eight: a word of 4 letters needs three tabs
// (8, 16, 24), one of 15 needs two (16, 24), one of 20 a single tab. From 24 letters on the value
// moves further right.
const char *fancy_tabs(const char *keyword)
{
    size_t n = strlen(keyword);
    return n < 8 ? "\t\t\t" : n < 16 ? "\t\t" : "\t";
}

const char *size_text(char *buf, uint64_t v)
{
    pq(buf, (int64_t)v);
    return buf;
}

// Whether a text reads back as itself without quotes in a scanner state.
bool plain_name(const char *s, unsigned state)
{
    size_t n = strlen(s);
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!isalnum((unsigned char)s[i]) && strchr("._-", s[i]) == nullptr)
            return false;
    // A name spelled like a keyword of this state would be scanned as that keyword, so it needs
    // quotes. The same name may stay plain in another state.
    if (ascii_keyword_find(s, n, state) != nullptr)
        return false;
    if ((state & (AS_GLOBALS | AS_DISKTYPE | AS_DISK | AS_STRIPEGROUP)) == 0)
        return true;
    // What the scanner would take for a number.
    const char *d = s[0] == '-' ? s + 1 : s;
    size_t dn = strlen(d);
    // "-12" leaves d at "12", which is all digits; "0x1F" has only hex digits after its prefix;
    // "64K" is digits up to its last letter. All three get quotes, while "disk12" fails every test
    // and stays plain.
    bool digits = dn > 0 && strspn(d, "0123456789") == dn;
    bool hex = dn > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X') && strspn(d + 2, "0123456789abcdefABCDEF") == dn - 2;
    bool suffixed = d == s && n > 1 && strchr("kKmMgGtT", s[n - 1]) != nullptr && strspn(s, "0123456789") == n - 1;
    return !(digits || hex || suffixed);
}

// Whether a text reads back as one path token: name characters and "/",
// ":", "\\", with at least one of those three.
bool path_token(const char *s)
{
    size_t n = strlen(s);
    if (n == 0 || n > ASCII_TEXT_MAX)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!isalnum((unsigned char)s[i]) && strchr("._-/:\\", s[i]) == nullptr)
            return false;
    // "data" is refused here for want of a separator, while "/data" and "C:\data" pass. A blank
    // anywhere has already failed the loop above.
    return strpbrk(s, "/:\\") != nullptr;
}

// A name as a token of that state: plain where it reads back so, quoted
// otherwise; a text with a double quote or a line break cannot be written.
void put_name(writer &w, const char *fmt_before, const char *name, const char *fmt_after, unsigned state,
              bool force_quotes = false)
{
    // The line is dropped and the walk goes on, so further names of this kind in the same handle
    // are reported too.
    if (strpbrk(name, "\"\n") != nullptr) {
        add_cfg_msg(w.h, nullptr, CFG_MSG_ERROR, "Name '%s' cannot be written in the ASCII format", name);
        w.unwritable = true;
        return;
    }
    if (!force_quotes && plain_name(name, state))
        PUT(w, "%s%s%s", fmt_before, name, fmt_after);
    else
        PUT(w, "%s\"%s\"%s", fmt_before, name, fmt_after);
}

// Goes by the key, not by what was written: a global whose row skipped its line counts as handled,
// or the second pass of put_globals would write the value that the row left out.
bool written_by_rows(int key)
{
    for (const wrow &r : global_rows)
        if (r.key == key)
            return true;
    return false;
}

// Writes at most one line. The key table gives the place and kind of the element inside
// cfg_globals, the keyword table gives the word to write; a key missing from either is passed over
// silently.
void put_global(writer &w, int key, wfmt fmt, wskip skip, uint64_t skip_value)
{
    const cfg_global_key *gk = cfg_global_key_lookup(key);
    const ascii_keyword *kw = ascii_global_keyword(key);
    if (gk == nullptr || kw == nullptr)
        return;
    // What base points to follows from gk->kind alone: element_path, element_boolean, or
    // element_uint64 for every other kind. A kind or offset that does not match the field would
    // make the casts below read the wrong memory.
    const char *base = (const char *)&w.h->cfg_globals + gk->offset;
    const char *word = kw->word, *tabs = fancy_tabs(word);
    char sz[CFG_SIZE_TEXT_LEN];
    if (gk->kind == GK_PATH) {
        const element_path *p = (const element_path *)base;
        // Without S_EMPTY, an empty path that has a ctx goes on to path_token, fails there and
        // makes the whole handle unwritable.
        if (p->ctx == nullptr || (skip == S_EMPTY && p->value[0] == '\0'))
            return;
        // A path cannot be quoted: what is not one path token would read
        // back as something else, or as more settings.
        if (!path_token(p->value)) {
            add_cfg_msg(w.h, nullptr, CFG_MSG_ERROR, "%s path '%s' cannot be written in the ASCII format", word,
                        p->value);
            w.unwritable = true;
            return;
        }
        PUT(w, "%s%s%s\n", word, tabs, p->value);
        return;
    }
    uint64_t v;
    const config_context *ctx;
    if (gk->kind == GK_BOOLEAN) {
        v = ((const element_boolean *)base)->value;
        ctx = ((const element_boolean *)base)->ctx;
    } else {
        v = ((const element_uint64 *)base)->value;
        ctx = ((const element_uint64 *)base)->ctx;
    }
    // OpHangLimitSecs of 180 is left out, 181 gives a line. The test looks at the value only, so a
    // 180 that was given explicitly is left out as well.
    if (ctx == nullptr || (skip == S_VALUE && v == skip_value))
        return;
    static const char *const strategies[] = {"BAD!", "Round", "Fill", "Balance"};
    static const char *const hatypes[] = {"HaUnmonitored", "HaShared", "HaManaged", "HaUnmanaged"};
    switch (fmt) {
    case W_STRATEGY: PUT(w, "%s%s%s\n", word, tabs, v <= 3 ? strategies[v] : "Invalid"); break;
    case W_HATYPE: PUT(w, "%s%s%s\n", word, tabs, v <= 3 ? hatypes[v] : "BadHaType"); break;
    case W_YESNO: PUT(w, "%s%s%s\n", word, tabs, v ? "Yes" : "No"); break;
    case W_YES_IF_ON:
        if (v)
            PUT(w, "%s%sYes\n", word, tabs);
        break;
    case W_NO_IF_OFF:
        if (!v)
            PUT(w, "%s%sNo\n", word, tabs);
        break;
    case W_VISTREL: PUT(w, "%s%s%s\n", word, tabs, v == 3 ? "ReadWrite" : "FsSearch"); break;
    case W_DEC: PUT(w, "%s%s%lu\n", word, tabs, (unsigned long)v); break;
    // The stored bits are taken as signed: with a 64-bit long, 2^64 - 2 comes out as -2.
    case W_SIGNED: PUT(w, "%s%s%ld\n", word, tabs, (long)v); break;
    case W_SIZE: PUT(w, "%s%s%s\n", word, tabs, size_text(sz, v)); break;
    case W_HEX: PUT(w, "%s%s0x%x\n", word, tabs, (unsigned)v); break;
    // %o gives no leading zero, so it is written by hand: decimal 448 becomes 0700.
    case W_OCTAL: PUT(w, "%s%s0%o\n", word, tabs, (unsigned)v); break;
    case W_UNIT:
        if (ctx->units == BYTES)
            PUT(w, "%s%s%s\n", word, tabs, size_text(sz, v));
        else
            PUT(w, "%s%s%lu\n", word, tabs, (unsigned long)v);
        break;
    case W_EXTENTS:
        PUT(w, "%s%s%s\n", word, tabs, size_text(sz, cfg_extent_threshold_decode(v)));
        break;
    default: break;
    }
}

void put_globals(writer &w)
{
    PUT(w, "# Globals\n\n");
    for (const wrow &r : global_rows)
        put_global(w, r.key, r.fmt, r.skip, r.skip_value);
    // Every other global the reader takes, so that nothing given is lost.
    for (size_t i = 0; i < ascii_keyword_count; i++) {
        const ascii_keyword &k = ascii_keywords[i];
        // The states must equal AS_GLOBALS exactly, so a keyword that other sections share is
        // passed over. The token of a global keyword serves as its key, and written_by_rows keeps
        // a setting from appearing twice.
        if (k.states != AS_GLOBALS || k.kind == AK_WORD || written_by_rows(k.token) ||
            cfg_global_key_lookup(k.token) == nullptr)
            continue;
        bool unit = (k.token >= CFG_KEY_InodeExpandMin && k.token <= CFG_KEY_InodeStripeWidth);
        put_global(w, k.token, k.kind == AK_YESNO ? W_YESNO : unit ? W_UNIT : W_DEC, S_NONE, 0);
    }
}

// Lists kept newest first are written oldest first, so that reading the
// text builds them again in the same order.
void put_extensions(writer &w, cfg_extension *x, unsigned state)
{
    // A list c, b, a is written a, b, c, and a reader that puts each one at the head ends with c,
    // b, a again. The recursion is as deep as the list is long.
    if (x == nullptr)
        return;
    put_extensions(w, SLIST_NEXT(x, ex_link), state);
    if (strcmp(x->ex_extension.value, CFG_NULL_EXTENSION) == 0)
        PUT(w, "Extension\n");
    else
        put_name(w, "Extension ", x->ex_extension.value, "\n", state);
}

void put_affinities(writer &w, cfg_affinity *a)
{
    if (a == nullptr)
        return;
    put_affinities(w, SLIST_NEXT(a, af_link));
    put_name(w, "Affinity ", a->af_str.value, "\n", AS_STRIPEGROUP);
}

// Metadata, Journal and Exclusive get a line for each group, whether set or not; the optional
// settings only when el_set holds. Nodes keep the order of their list, affinities are reversed.
void put_stripegroup(writer &w, cfg_stripegroup *sg)
{
    put_name(w, "[StripeGroup ", sg->sg_name.value, "]\n", AS_STRIPEGROUP);
    if (el_set(sg->sg_status))
        PUT(w, "Status %s\n", sg->sg_status.value ? "Up" : "Down");
    if (el_set(sg->sg_stripebreadth)) {
        // The line counts blocks: a breadth of 65536 bytes with a block size of 4096 is written as
        // 16, while one not kept in bytes goes out unchanged. 4096 stands in when no block size is
        // set, and a block size set to 0 skips the division.
        uint64_t bs = el_set(w.h->cfg_globals.gl_FsBlockSize) ? w.h->cfg_globals.gl_FsBlockSize.value : 4096;
        uint64_t b = sg->sg_stripebreadth.value;
        PUT(w, "StripeBreadth %lu\n", (unsigned long)(el_bytes(sg->sg_stripebreadth) && bs != 0 ? b / bs : b));
    }
    PUT(w, "Metadata %s\n", sg->sg_metadata.value ? "Yes" : "No");
    PUT(w, "Journal %s\n", sg->sg_journal.value ? "Yes" : "No");
    // The format has one word for both: a data group whose affinities are
    // exclusive (as an XML text says it) is written Exclusive too.
    PUT(w, "Exclusive %s\n", el_on(sg->sg_exclusive) || el_on(sg->sg_exclusivedata) ? "Yes" : "No");
    if (el_set(sg->sg_read))
        PUT(w, "Read %s\n", sg->sg_read.value ? "Enabled" : "Disabled");
    if (el_set(sg->sg_write))
        PUT(w, "Write %s\n", sg->sg_write.value ? "Enabled" : "Disabled");
    const struct {
        const char *word;
        const element_uint64 *e;
    } rt[] = {{"Rtmb", &sg->sg_rtmb}, {"Rtios", &sg->sg_rtios}, {"RtmbReserve", &sg->sg_rtmb_reserve},
              {"RtiosReserve", &sg->sg_rtios_reserve}, {"RtTokenTimeout", &sg->sg_rt_tokentimeout}};
    for (const auto &r : rt)
        if (el_set(*r.e))
            PUT(w, "%s %lu\n", r.word, (unsigned long)r.e->value);
    if (el_set(sg->sg_mpmethod)) {
        static const char *const methods[] = {"Rotate", "Static", "Sticky", "Balance", "Cycle"};
        uint64_t m = sg->sg_mpmethod.value;
        PUT(w, "MultiPathMethod %s\n", m <= 4 ? methods[m] : "Invalid");
    }
    if (el_set(sg->sg_originalname))
        put_name(w, "OriginalName ", sg->sg_originalname.value, "\n", AS_STRIPEGROUP);
    cfg_disk *d;
    TAILQ_FOREACH(d, &sg->sg_disks, dk_link) {
        char index[32];
        // put_name takes the text after the name in one piece, so index and line end are built
        // first: label d1 with index 0 gives "Node d1 0". A 64-bit index needs at most 20
        // characters, so with blank, line end and terminator 23 of the 32 bytes suffice.
        snprintf(index, sizeof index, " %ld\n", (long)d->dk_index.value);
        put_name(w, "Node ", d->dk_label.value, index, AS_STRIPEGROUP);
    }
    put_affinities(w, SLIST_FIRST(&sg->sg_affinities));
    PUT(w, "\n");
}

// Disk types come before the disks that name them in Type, and disks before the stripe groups that
// name them in Node, so a name is defined before its use.
void put_sections(writer &w)
{
    config_handle_t h = w.h;
    PUT(w, "# Disk Types\n\n");
    cfg_disktype *dt;
    TAILQ_FOREACH(dt, &h->cfg_disktypes, dt_link) {
        put_name(w, "[DiskType ", dt->dt_typename.value, "]\n", AS_DISKTYPE);
        PUT(w, "Sectors %lu\n", (unsigned long)dt->dt_sectors.value);
        if (el_set(dt->dt_sectorsize))
            PUT(w, "SectorSize %lu\n", (unsigned long)dt->dt_sectorsize.value);
    }
    // An empty list leaves out the heading too, whereas the headings of disk types, disks and
    // stripe groups are written every time.
    if (!TAILQ_EMPTY(&h->cfg_autoaffinity)) {
        PUT(w, "# Auto Affinities\n\n");
        cfg_autoaffinity *aa;
        TAILQ_FOREACH(aa, &h->cfg_autoaffinity, aa_link) {
            put_name(w, "[AutoAffinity ", aa->aa_affinity.value, "]\n", AS_AUTOAFFINITY);
            put_extensions(w, SLIST_FIRST(&aa->aa_extensions), AS_AUTOAFFINITY);
        }
    }
    if (!TAILQ_EMPTY(&h->cfg_noaffinity)) {
        PUT(w, "# No Affinities\n\n");
        cfg_noaffinity *na;
        TAILQ_FOREACH(na, &h->cfg_noaffinity, na_link) {
            PUT(w, "[NoAffinity]\n");
            put_extensions(w, SLIST_FIRST(&na->na_extensions), AS_NOAFFINITY);
        }
    }
    PUT(w, "# Disks\n\n");
    cfg_disk *d;
    TAILQ_FOREACH(d, &h->cfg_fsdisks, dk_fslink) {
        put_name(w, "[Disk ", d->dk_label.value, "]\n", AS_DISK);
        if (d->dk_disktype.value[0] != '\0')
            put_name(w, "Type ", d->dk_disktype.value, "\n", AS_DISK);
        PUT(w, "Status %s\n", d->dk_status.value ? "UP" : "DOWN");
        // Written quoted: a device path is not a name, and only a quoted
        // text reads back as one.
        if (el_set(d->dk_devicename) && d->dk_devicename.value[0] != '\0')
            put_name(w, "DeviceName ", d->dk_devicename.value, "\n", AS_DISK, true);
    }
    PUT(w, "# Stripe Groups\n\n");
    cfg_stripegroup *sg;
    TAILQ_FOREACH(sg, &h->cfg_stripegroups, sg_link)
        put_stripegroup(w, sg);
}

}  // namespace

// On 0, *buf holds memory from cfg_malloc that passes to the caller. On failure it stays null, and
// the code is 12 when memory runs out, 22 when a name or path cannot be written, 7 when the text
// was truncated or ebprintf failed otherwise.
int ascii_write_to_buf(char **buf, config_handle_t cfgh)
{
    *buf = nullptr;
    writer w = {cfgh, nullptr, 0, false};
    if (initialize_expandable_buffer(&w.eb, 4096, 2, 8) != 0) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Enable to allocate memory for config\n");
        return 12;
    }
    put_globals(w);
    put_sections(w);
    int rc = 0;
    // Tested first: the message was given where the name was met, so no second one follows, and
    // this code hides a buffer failure of the same run.
    if (w.unwritable) {
        rc = 22;
    } else if (w.rc != 0 || expandable_buffer_truncated(w.eb)) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Config file too large, output truncated\n");
        rc = w.rc == 12 ? 12 : 7;
    } else {
        size_t size = get_expandable_buffer_size(w.eb);
        char *out = (char *)cfg_malloc(size);
        if (out == nullptr) {
            add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Enable to allocate memory for config\n");
            rc = 12;
        } else {
            (void)get_expandable_buffer_string(w.eb, size, out);
            *buf = out;
        }
    }
    destroy_expandable_buffer(w.eb);
    return rc;
}

int ascii_write_to_fd(int fd, config_handle_t cfgh) { return cfg_write_rendered(fd, cfgh, ascii_write_to_buf); }
