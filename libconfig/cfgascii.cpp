// The ASCII format's reader members: identification, file names, the parse
// and its rule actions, the post-parse fix-ups and the defaults.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgascii.h"
#include "libconfig/cfgascii_int.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgvalidate.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

// ---- Parser state ----------------------------------------------------------

config_handle_t ConfigHandle = nullptr;
int CfgLine = 1;
int CurrentSection = SECTION_GLOBALS;
int PartCount = 0;
uint64_t cfgInputRadix = 1;
int cfg_first_tok = 0;

// ---- Rule actions ----------------------------------------------------------

static bool unit_key(int key)
{
    // The range test relies on the numbering of the key constants: a key numbered between these
    // two bounds is treated as a unit key too.
    return (key >= CFG_KEY_InodeExpandMin && key <= CFG_KEY_InodeStripeWidth) || key == CFG_KEY_StripeAlignSize;
}

// A plain number of a unit key counts blocks, one with a suffix bytes.
static int number_units(int key, uint64_t radix)
{
    // A plain 8 arrives with radix 1 and is marked BLOCKS; a number whose suffix gives any other
    // radix is marked BYTES.
    if (unit_key(key))
        return radix == 1 ? BLOCKS : BYTES;
    // The journal sizes are in bytes with or without a suffix, so the radix is not consulted.
    if (key == CFG_KEY_JournalSize || key == CFG_KEY_JournalIcBufSize)
        return BYTES;
    return 0;
}

// The returned context is dropped because the setters take theirs from the handle. The actions
// below therefore call this before their setter, so that messages and values belong to the right
// line and unit.
void ascii_statement(int line, int units) { setup_context(ConfigHandle, line, nullptr, nullptr, units, 1); }

void ascii_global_number(int key, int line, ascii_number n)
{
    ascii_statement(line, number_units(key, n.radix));
    (void)add_global_int_internal(ConfigHandle, key, n.value);
}

void ascii_global_flag(int key, int line, int value)
{
    ascii_statement(line, 0);
    (void)add_global_int_internal(ConfigHandle, key, (uint64_t)value);
}

void ascii_global_path(int key, int line, char *path)
{
    ascii_statement(line, 0);
    (void)add_global_str(ConfigHandle, key, path);
    // Released whether or not the value was accepted, so add_global_str must not hold on to the
    // pointer.
    cfg_free(path);
}

void ascii_global_choice(int key, int line, int value)
{
    ascii_statement(line, 0);
    // The test has to come before the cast, which would turn -1 into 18446744073709551615.
    if (value < 0) {
        add_cfg_msg(ConfigHandle, ConfigHandle->ctx, CFG_MSG_ERROR, "Bad allocation strategy");
        return;
    }
    (void)add_global_int_internal(ConfigHandle, key, (uint64_t)value);
}

void ascii_header(int kind, int line, char *name)
{
    config_handle_t h = ConfigHandle;
    ascii_statement(line, 0);
    switch (kind) {
    case SECTION_DISKTYPE: (void)add_disktype(h, name); break;
    case SECTION_AUTOAFFINITY: (void)add_auto_affinity(h, name); break;
    case SECTION_NOAFFINITY: (void)add_no_affinity(h); break;
    case SECTION_DISK: (void)add_disk(h, name); break;
    // PartCount advances only when both calls succeed. The first group gets 0 and the second 1; if
    // the second is refused, the next accepted one takes 1 and the numbering has no gap.
    case SECTION_STRIPEGROUP:
        // A group's index is its position among the groups of the file.
        if (add_stripegroup(h, name) == 0 && set_sg_index(h, (uint64_t)PartCount) == 0)
            PartCount++;
        break;
    }
    cfg_free(name);
}

// The case labels are literal parser token numbers, so renumbering the grammar's tokens means
// changing them here as well. Only 332 carries a unit, chosen from the radix as for the unit keys;
// a token not listed sets nothing.
void ascii_section_number(int token, int line, ascii_number n)
{
    config_handle_t h = ConfigHandle;
    ascii_statement(line, token == 332 ? (n.radix == 1 ? BLOCKS : BYTES) : 0);
    switch (token) {
    case 316: (void)set_disktype_sectors(h, n.value); break;
    case 309: (void)set_disktype_sectorsize(h, n.value); break;
    case 332: (void)set_sg_stripebreadth(h, n.value); break;
    case 333: (void)set_sg_stripe_clusters(h, n.value); break;
    case 322: (void)set_sg_bwm_fps(h, n.value); break;
    case 362: (void)set_sg_rtmb(h, cfg_clamp32(n.value)); break;
    case 363: (void)set_sg_rtios(h, cfg_clamp32(n.value)); break;
    case 364: (void)set_sg_rtios_reserve(h, cfg_clamp32(n.value)); break;
    case 365: (void)set_sg_rtmb_reserve(h, cfg_clamp32(n.value)); break;
    case 366: (void)set_sg_rt_tokentimeout(h, cfg_clamp32(n.value)); break;
    }
}

void ascii_section_text(int token, int line, char *text)
{
    config_handle_t h = ConfigHandle;
    ascii_statement(line, 0);
    switch (token) {
    // Missing text becomes an empty string, which set_name_extension stores as CFG_NULL_EXTENSION.
    // The other cases hand a null on to their setter unchanged.
    case 297: (void)add_extension_to_affinity(h, text != nullptr ? text : ""); break;
    case 318: (void)set_disk_type(h, text); break;
    case 319: (void)set_disk_devicename(h, text); break;
    case 321: (void)add_affinity_to_sg(h, text); break;
    case 396: (void)set_sg_originalname(h, text); break;
    }
    cfg_free(text);
}

void ascii_section_flag(int token, int line, int value)
{
    config_handle_t h = ConfigHandle;
    ascii_statement(line, 0);
    switch (token) {
    // Disk and stripe-group sections share this token, so the last section header decides. Any
    // section other than SECTION_DISK goes to the stripe-group setter.
    case 317:
        if (CurrentSection == SECTION_DISK)
            (void)set_disk_status(h, value);
        else
            (void)set_sg_status(h, value);
        break;
    case 323: (void)set_sg_exclusive(h, value); break;
    case 324: (void)set_sg_metadata(h, value); break;
    case 325: (void)set_sg_journal(h, value); break;
    case 334: (void)set_sg_read(h, value); break;
    case 335: (void)set_sg_write(h, value); break;
    case 342: (void)set_sg_mpmethod(h, value); break;
    }
}

// An index of 2147483647 is passed on as it is, while 2147483648 becomes -1; a bare cast could
// have turned a huge index into a small valid-looking one.
void ascii_node(int line, char *label, ascii_number index)
{
    ascii_statement(line, 0);
    // An index that does not fit the setter's int is out of range, not cut.
    (void)add_disk_to_sg(ConfigHandle, label, index.value > (uint64_t)INT_MAX ? -1 : (int)index.value);
    cfg_free(label);
}

// No token line is available here, so the scanner's current line is used; with the parser reading
// ahead, it can lie past the faulty statement. The new context is passed straight to the message.
void ascii_syntax_error(const char *msg)
{
    config_context *ctx = setup_context(ConfigHandle, CfgLine, nullptr, nullptr, 0, 1);
    add_cfg_msg(ConfigHandle, ctx, CFG_MSG_ERROR, "line %d: %s", CfgLine, msg);
}

// ---- Members ---------------------------------------------------------------

int ascii_id(const char *name, int fd, const char *inputbuf)
{
    // Exactly the length of "<?xml" with no terminator, hence memcmp below and not a string
    // compare.
    char head[5];
    size_t got = 0;
    if (fd >= 0) {
        // A read may deliver fewer bytes than asked for, so the loop runs until five have arrived
        // or the input ends. The descriptor's offset stays advanced by what was read.
        while (got < sizeof head) {
            ssize_t n = read(fd, head + got, sizeof head - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            got += (size_t)n;
        }
    } else {
        if (inputbuf == nullptr)
            return 0;
        got = strnlen(inputbuf, sizeof head);
        memcpy(head, inputbuf, got);
    }
    // Input shorter than five bytes is claimed as well: an empty file or "<?x" gives 1.
    return got == sizeof head && memcmp(head, "<?xml", sizeof head) == 0 ? 0 : 1;
}

int ascii_filename(const char *fsname, char *path, int size)
{
    return cfg_format_filename(fsname, "cfg", path, size);
}

int ascii_backup_filename(const char *fsname, char *path, int size)
{
    return cfg_format_backup_filename(fsname, "cfg", path, size);
}

int ascii_parse(int fd, config_handle_t cfgh)
{
    // Held for the whole parse because the scanner and parser keep their state in process-wide
    // variables. Rule actions such as add_no_affinity take the guard again underneath, so it has
    // to allow nesting within one thread.
    CfgLibraryGuard hold;
    ConfigHandle = cfgh;
    // A stream of its own over a copy of the descriptor: closing it leaves
    // the caller's descriptor open.
    int copy = dup(fd);
    // A descriptor made by dup shares its offset with the original, so parsing starts where the
    // caller's descriptor stands and moves it forward.
    FILE *in = copy >= 0 ? fdopen(copy, "r") : nullptr;
    if (in == nullptr) {
        char reason[256];
        // This relies on the GNU strerror_r, which returns the text and need not use the buffer.
        // The message is built before close, which could overwrite errno.
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Unable to duplicate configuration file descriptor: %s",
                    strerror_r(errno, reason, sizeof reason));
        if (copy >= 0)
            close(copy);
        return 1;
    }
    lex_begin_config_global();
    ascii_scan_stream(in);
    (void)cfg_yyparse();
    fclose(in);
    // Cleared only after the parse, since the rule actions reach the handle through this variable
    // alone.
    ConfigHandle = nullptr;
    return 0;
}

// ---- Fix-ups and defaults ---------------------------------------------------

static bool triple_is(const Globals_t &g, const uint64_t v[3], int units)
{
    // The order is min, increment, max, and the arrays passed as v must follow it. One differing
    // value or unit is enough for no match.
    const element_uint64 *t[3] = {&g.gl_InodeExpandMin, &g.gl_InodeExpandInc, &g.gl_InodeExpandMax};
    for (int i = 0; i < 3; i++)
        if (t[i]->value != v[i] || t[i]->ctx->units != units)
            return false;
    return true;
}

int ascii_post_parse(int fd, config_handle_t cfgh)
{
    Globals_t &g = cfgh->cfg_globals;
    // Both rows describe the same sizes at 4096 bytes a block: 8 blocks are 32768 bytes, 32 are
    // 131072 and 2048 are 8388608.
    static const uint64_t old_bytes[3] = {32768, 131072, 8388608}, old_blocks[3] = {8, 32, 2048};
    // Only a trio given in full and unlike both old defaults is kept.
    bool all = el_set(g.gl_InodeExpandMin) && el_set(g.gl_InodeExpandInc) && el_set(g.gl_InodeExpandMax);
    if (!all || triple_is(g, old_bytes, BYTES) || triple_is(g, old_blocks, BLOCKS)) {
        config_context *ctx = setup_context(cfgh, 0, nullptr, nullptr, 0, 0);
        // The three are reset together, so a file that gives only the minimum and maximum loses
        // both.
        for (element_uint64 *e : {&g.gl_InodeExpandMin, &g.gl_InodeExpandInc, &g.gl_InodeExpandMax})
            set_uint64(e, 0, ctx);
    }
    cfg_session_reservation_fixup(cfgh);
    return 0;
}

// Where the ASCII format's defaults differ from the XML format's.
static const cfg_default defaults_plain[] = {
    {CFG_KEY_ExtentCountThreshold, CFG_EXTENT_THRESHOLD_DEFAULT, nullptr},
    {CFG_KEY_GlobalSuperUser, 0, nullptr},
    {CFG_KEY_WindowsSecurity, 0, nullptr},
};
// The unit is an argument of the whole cfg_apply_global_defaults call, so defaults counted in
// blocks, in bytes and without a unit need separate tables.
static const cfg_default defaults_blocks[] = {
    {CFG_KEY_InodeExpandMin, 8, nullptr}, {CFG_KEY_InodeExpandMax, 2048, nullptr},
    {CFG_KEY_InodeExpandInc, 32, nullptr}, {CFG_KEY_InodeStripeWidth, 0, nullptr},
    {CFG_KEY_PerfectFitSize, 8, nullptr}, {CFG_KEY_StripeAlignSize, CFG_UNSET_U64, nullptr},
};
// 67108864 bytes is 64 MiB.
static const cfg_default defaults_bytes[] = {
    {CFG_KEY_JournalSize, 67108864, nullptr},
};

int ascii_setup_defaults(config_handle_t cfgh)
{
    cfg_apply_common_defaults(cfgh);
    cfg_apply_global_defaults(cfgh, defaults_plain, 0);
    cfg_apply_global_defaults(cfgh, defaults_blocks, BLOCKS);
    cfg_apply_global_defaults(cfgh, defaults_bytes, BYTES);
    cfg_apply_item_defaults(cfgh);
    return 0;
}

// Filled by position, so the entries must stay in the member order of parse_fxns; a null marks an
// operation this format does not supply.
const struct parse_fxns ascii_fxns = {
    ascii_id, ascii_filename, nullptr, ascii_backup_filename, ascii_setup_defaults, nullptr, ascii_parse,
    ascii_post_parse, ascii_write_to_fd, ascii_write_to_buf, nullptr,
};
