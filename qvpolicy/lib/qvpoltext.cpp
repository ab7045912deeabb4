// The policy text: its parser, its writer, and the validation of a policy.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpolutil.h"
#include "libutil/zropts.h"
#include "qvpolicy/lib/qvobjs.h"
#include "qvpolicy/lib/qvpolfields.h"
#include "qvpolicy/lib/qvpolrec.h"

namespace {

// Turns policy text into a PolicyConfig_t, prints one back as text, and judges whether its
// settings fit together. Parsing cuts the text into lines and options, looks each up in
// PolicyOptions, and lets apply_option store it according to the kind given in PolFields; the
// writer walks that same PolFields table. polcfg_origin ties the steps together: the parser marks
// what the text set, uses the marks to refuse repeats, and the writer prints by them. Inheritance
// runs after the whole text has been read, through qvpol_store_hooks, so this code does not call
// the store directly.
constexpr uint64_t U32MAX = 0xffffffffu;
// store_number narrows with a plain cast, so the upper bounds in the table below are the only
// limits this code sets on a single number.
constexpr uint64_t I32MAX = 0x7fffffffu;
constexpr uint64_t I64MAX = 0x7fffffffffffffffull;

// The objs_ and was_ rows share ids, so both spellings fill one field, and objs_pri=1 followed by
// was_pri=2 counts as a repeat. Keep each objs_ row first: apply_option names the first row with a
// matching id in its message. The rep_input choices are numbered in the order written, 0 for on, 1
// for off and 2 for disabled, and apply_option relies on that order. The null row ends the search.
const Option PolicyOptions[] = {
    {"name=%s", M_name, 0, 0, "policy id", 0, QVOPT_INVALID, 0},
    {"inherit=%s", M_inherit, 0, 0, "inherit attributes from the named policy", 0, QVOPT_INVALID, 0},
    {"key=%d", M_key, 0, 0, "policy key value", 0, QVOPT_INVALID, 0},
    {"root=%s", M_root, 0, 0, "root directory of a key policy", 0, QVOPT_INVALID, 0},
    {"affinity=%s", M_affinity, 0, 0, "affinity to assign data to", 0, QVOPT_INVALID, 0},
    {"ingest_off=%s", M_ingest_sched, 0, 0, "time window when ingest is disabled", 0, QVOPT_INVALID, 0},
    {"dedup=%b", M_dedup_onoff, 0, 0, "enable deduplication", 0, QVOPT_INVALID, 0},
    {"objs=%b", M_cloud_onoff, 0, 0, "enable object storage", 0, QVOPT_INVALID, 0},
    {"was=%b", M_cloud_onoff, 0, 0, "enable object storage", 1, QVOPT_INVALID, 0},
    {"dedup_filter=%b", M_dedup_filter_onoff, 0, 0, "metadata filtering on dedup", 0, QVOPT_INVALID, 0},
    {"max_seg_size=%D", M_dedup_max_seg_sz, 0, I64MAX, "maximum ingest segment size", 0, QVOPT_INVALID, 0},
    {"max_seg_age=%t", M_dedup_max_seg_age, 0, I32MAX, "maximum ingest segment age", 0, QVOPT_INVALID, 0},
    {"dedup_age=%t", M_dedup_min_age, 0, U32MAX, "minimum age before deduplication", 0, QVOPT_INVALID, 0},
    {"dedup_min_size=%D", M_dedup_min_size, 0, 0, "smaller files are not deduplicated", 0, QVOPT_INVALID, 0},
    {"dedup_seg_size=%D", M_dedup_seg_size, 0, 0, "largest piece handled at once", 0, QVOPT_INVALID, 0},
    {"dedup_min_round=%D", M_dedup_min_round, 0, 0, "dedup minimum rounding size", 0, QVOPT_INVALID, 0},
    {"dedup_max_round=%D", M_dedup_max_round, 0, 0, "dedup maximum rounding size", 0, QVOPT_INVALID, 0},
    {"dedup_skip=%s", M_dedup_regex, 0, 0, "filter out files", 0, QVOPT_INVALID, 0},
    {"dedup_pri=%d", M_dedup_pri, 0, 999, "relative priority", 0, QVOPT_INVALID, 0},
    {"dedup_bfst=%s", M_dedup_bfst, 0, 0, "block-pool server address", 0, QVOPT_INVALID, 0},
    {"fencepost_gap=%D", M_dedup_gap_size, 0, I64MAX, "fence-post gap size", 0, QVOPT_INVALID, 0},
    {"objs_id=%s", M_cloud_id, 0, 0, "object-storage configuration identifier", 0, QVOPT_INVALID, 0},
    {"was_id=%s", M_cloud_id, 0, 0, "object-storage configuration identifier", 1, QVOPT_INVALID, 0},
    {"objs_namespace=%s", M_cloud_container, 0, 0, "target or steering namespaces", 0, QVOPT_INVALID, 0},
    {"was_namespace=%s", M_cloud_container, 0, 0, "target or steering namespaces", 1, QVOPT_INVALID, 0},
    {"objs_age=%t", M_cloud_min_age, 0, U32MAX, "minimum age before storing", 0, QVOPT_INVALID, 0},
    {"was_age=%t", M_cloud_min_age, 0, U32MAX, "minimum age before storing", 1, QVOPT_INVALID, 0},
    {"objs_min_size=%D", M_cloud_min_size, 0, 0, "smaller files are not stored", 0, QVOPT_INVALID, 0},
    {"was_min_size=%D", M_cloud_min_size, 0, 0, "smaller files are not stored", 1, QVOPT_INVALID, 0},
    {"objs_seg_size=%D", M_cloud_seg_size, 0, 0, "largest piece handled at once", 0, QVOPT_INVALID, 0},
    {"was_seg_size=%D", M_cloud_seg_size, 0, 0, "largest piece handled at once", 1, QVOPT_INVALID, 0},
    {"objs_skip=%s", M_cloud_regex, 0, 0, "filter out files", 0, QVOPT_INVALID, 0},
    {"was_skip=%s", M_cloud_regex, 0, 0, "filter out files", 1, QVOPT_INVALID, 0},
    {"objs_pri=%d", M_cloud_pri, 0, 999, "relative priority", 0, QVOPT_INVALID, 0},
    {"was_pri=%d", M_cloud_pri, 0, 999, "relative priority", 1, QVOPT_INVALID, 0},
    {"trunc=%b", M_trunc_onoff, 0, 0, "enable truncation", 0, QVOPT_INVALID, 0},
    {"trunc_age=%t", M_trunc_min_age, 0, U32MAX, "minimum age before truncation", 0, QVOPT_INVALID, 0},
    {"trunc_min_size=%D", M_trunc_min_size, 0, 0, "minimum file size to truncate", 0, QVOPT_INVALID, 0},
    {"trunc_low_water=%d", M_trunc_low_water, 0, 100, "low watermark for truncation", 0, QVOPT_INVALID, 0},
    {"trunc_high_water=%d", M_trunc_high_water, 0, 100, "high watermark for truncation", 0, QVOPT_INVALID, 0},
    {"trunc_stub_size=%D", M_trunc_stub_size, 0, 0, "stub left after truncation", 0, QVOPT_INVALID, 0},
    {"trunc_skip=%s", M_trunc_regex, 0, 0, "filter out files", 0, QVOPT_INVALID, 0},
    {"trunc_pri=%d", M_trunc_pri, 0, 999, "relative priority", 0, QVOPT_INVALID, 0},
    {"rep_input=|on,true|off,false|disabled", M_rep_input_ctrl, 0, 0, "whether the tree may be a replication target",
     0, QVOPT_INVALID, 0},
    {"rep_output=%b", M_rep_output_onoff, 0, 0, "replication output", 0, QVOPT_INVALID, 0},
    {"rep_subtree=%b", M_rep_subtree_onoff, 0, 0, "replicate subtrees", 0, QVOPT_INVALID, 0},
    {"rep_dedup=%b", M_rep_dedup_onoff, 0, 0, "replicate with deduplicated data", 0, QVOPT_INVALID, 0},
    {"rep_compress=%b", M_rep_compress_onoff, 0, 0, "compression on the wire", 0, QVOPT_INVALID, 0},
    {"rep_encrypt=%b", M_rep_encrypt_onoff, 0, 0, "encryption on the wire", 0, QVOPT_INVALID, 0},
    {"rep_report=%b", M_rep_report_onoff, 0, 0, "generate replication reports", 0, QVOPT_INVALID, 0},
    {"rep_target=%s", M_rep_target, 0, 0, "a replication target", 0, QVOPT_INVALID, 0},
    {"rep_inline_size=%D", M_rep_inline_size, 0, U32MAX, "files smaller than this are replicated inline", 0,
     QVOPT_INVALID, 0},
    {"rep_copies=%d", M_rep_copies, 0, 16, "number of namespace copies to keep", 0, QVOPT_INVALID, 0},
    {"rep_realize=%s", M_rep_realize, 0, 0, "name to use on the target system", 0, QVOPT_INVALID, 0},
    {"rep_callout=%s", M_rep_callout, 0, 0, "replication callout script", 0, QVOPT_INVALID, 0},
    {"rep_name=%s", M_rep_name, 0, 0, "name on the replication target", 0, QVOPT_INVALID, 0},
    {"rep_relation=%s", M_rep_relation, 0, 0, "tiering relation point on the target", 0, QVOPT_INVALID, 0},
    {"rep_skip=%s", M_rep_regex, 0, 0, "filter out files", 0, QVOPT_INVALID, 0},
    {"rep_off=%s", M_rep_sched_str, 0, 0, "time window when replication is disabled", 0, QVOPT_INVALID, 0},
    {"rep_pri=%d", M_rep_pri, 0, 999, "relative priority", 0, QVOPT_INVALID, 0},
    {nullptr, 0, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
};


// Returns null for an id without a PolFields entry; apply_option then has nothing to store for it
// and reports success.
const PolField *field_of(uint32_t id)
{
    for (size_t i = 0; i < PolFieldCount; i++)
        if (PolFields[i].id == id)
            return &PolFields[i];
    return nullptr;
}

// Copies before freeing, so a failed allocation leaves the old text in place and src may even be
// the text being replaced. src must not be null.
bool replace_text(char **dst, const char *src)
{
    char *c = strdup(src);
    if (c == nullptr)
        return false;
    free(*dst);
    *dst = c;
    return true;
}

// Resets each entry after freeing it, so a second call cannot free a container twice. The loop is
// bounded by the array size as well as by the count.
void clear_steering(PolicyConfig_t *pc)
{
    for (int i = 0; i < pc->polcfg_cloud_steer_cnt && i < QVP_MAX_STEER; i++) {
        free(pc->polcfg_cloud_steer_entries[i].container);
        pc->polcfg_cloud_steer_entries[i] = {0, nullptr};
    }
    pc->polcfg_cloud_steer_cnt = 0;
}

// Namespace steering: "size:size:...:ns|ns|..." or one namespace. 0, or -1
// with the message.
int parse_steering(PolicyConfig_t *pc, const char *value, char *msg, size_t msgsz)
{
    // Old entries go first, before the value is looked at. A single namespace therefore leaves a
    // count of 0, which validate_policy takes as the sign to check polcfg_cloud_container itself.
    clear_steering(pc);
    if (strchr(value, ':') == nullptr)
        return 0;
    char *copy = strdup(value);
    if (copy == nullptr) {
        qvpol_msg(msg, msgsz, "memory allocation failure");
        return -1;
    }
    // Entries are collected here and moved into pc only when the whole value has parsed. For
    // "1000:5000:a|b|c" the result is {1000,a}, {5000,b}, {0,c} with a count of 3.
    steer_entry_t ent[QVP_MAX_STEER] = {};
    int n = 0;  // sizes so far
    char *part = copy;
    char *colon;
    int rc = 0;
    while (rc == 0 && (colon = strchr(part, ':')) != nullptr) {
        *colon = '\0';
        // Accepting this size makes n + 1 sizes and so n + 2 ranges, because the last range has no
        // size of its own. Checking for both now keeps ent[n] inside the array later.
        if (n + 2 > QVP_MAX_STEER) {
            qvpol_msg(msg, msgsz, "Too many steering entries %d defined, max %d is allowed.\n", n + 2, QVP_MAX_STEER);
            rc = -1;
            break;
        }
        const char *cur = part;
        uint64_t v = 0;
        const char *why = "";
        // The number must fill the whole part up to the colon; anything left over after it is an
        // error.
        if (!parse_number(&cur, &v, &why) || *cur != '\0') {
            qvpol_msg(msg, msgsz, "faild to parse steering namespaces: %s\n", why[0] ? why : "invalid number");
            rc = -1;
            break;
        }
        // Equal sizes are refused too, since they would leave an empty range between them. The
        // first size has nothing to be compared with.
        if (n > 0 && v <= ent[n - 1].file_size) {
            qvpol_msg(msg, msgsz, "OBJS steering file size should be in increasing order.\n");
            rc = -1;
            break;
        }
        ent[n++].file_size = v;
        part = colon + 1;
    }
    int ns = 0;
    char *save = nullptr;
    // After an error among the sizes the first name is null and the loop is skipped. strtok_r
    // treats a run of separators as one, so "a||b" yields two names.
    for (char *name = rc == 0 ? strtok_r(part, "|", &save) : nullptr; name != nullptr;
         name = strtok_r(nullptr, "|", &save)) {
        // n sizes divide files into n + 1 ranges, so two sizes allow three names and a fourth
        // fails.
        if (ns >= n + 1) {
            qvpol_msg(msg, msgsz,
                    "OBJS steering namespaces doesn't match the number of steering file size ranges.\n");
            rc = -1;
            break;
        }
        // The token points into copy, which is freed below, so the entry needs its own string.
        ent[ns].container = strdup(name);
        if (ent[ns].container == nullptr) {
            qvpol_msg(msg, msgsz, "memory allocation failure");
            rc = -1;
            break;
        }
        ns++;
    }
    free(copy);
    // ent starts zeroed, so freeing every container is harmless for slots that were never filled.
    // The configuration is left with no steering, as its old entries are already gone.
    if (rc != 0) {
        for (auto &e : ent)
            free(e.container);
        return -1;
    }
    // Ownership of the container strings passes to pc here, and clear_steering later frees them.
    for (int i = 0; i <= n; i++)
        pc->polcfg_cloud_steer_entries[i] = ent[i];
    // Entry i holds the lower bound of range i + 1; the last has none.
    pc->polcfg_cloud_steer_entries[n].file_size = 0;
    pc->polcfg_cloud_steer_cnt = n + 1;
    return 0;
}

// Both tests are needed: strspn alone would accept 48 digits followed by other characters.
bool is_hex48(const char *s)
{
    return strlen(s) == 48 && strspn(s, "0123456789abcdefABCDEF") == 48;
}

// Stores a decoded number into its field by kind.
void store_number(PolicyConfig_t *pc, const PolField &f, uint64_t v)
{
    // Chooses the width and sign of the write from the field's kind, which must match the real
    // type at pc_off or neighbouring fields would be overwritten. Kinds that are not plain numbers
    // are ignored.
    switch (f.kind) {
    case PK_U32: pc_at<uint32_t>(pc, f.pc_off) = (uint32_t)v; break;
    case PK_I32: pc_at<int32_t>(pc, f.pc_off) = (int32_t)v; break;
    case PK_U64: pc_at<uint64_t>(pc, f.pc_off) = v; break;
    case PK_I64: pc_at<int64_t>(pc, f.pc_off) = (int64_t)v; break;
    default: break;
    }
}

// The difference lies in the report: parse_policy_string passes a FAIL message on as it is, while
// a SYNTAX message gets the line number and policy in front and also raises an event.
enum ApplyRc { APPLY_OK = 0, APPLY_FAIL = 1, APPLY_SYNTAX = 2 };

// Applies one option; on failure the message is in msg.
ApplyRc apply_option(PolicyConfig_t *pc, uint32_t id, uint64_t num, const char *value, int do_inherit,
                     bool *targets_reset, char *msg, size_t msgsz)
{
    const PolField *f = field_of(id);
    // The writer puts these values on one line, many of them between quotes, so a quote or line
    // break inside would read back as something else. Three ids are listed by name because they
    // are handled before the field's kind is looked at.
    bool is_text = id == M_name || id == M_inherit || id == M_root ||
                   (f != nullptr && (f->kind == PK_TEXT || f->kind == PK_SCHED || f->kind == PK_NAMESPACE ||
                                     f->kind == PK_TARGETS || f->kind == PK_AFFINITY));
    if (is_text && !qvpol_text_ok(value)) {
        // Finds the option's spelling for the message; strcspn cuts "objs_id=%s" down to
        // "objs_id".
        const Option *o = PolicyOptions;
        while (o->m_name != nullptr && o->m_option != id)
            o++;
        qvpol_msg(msg, msgsz, "Option %.*s may not hold quotes or line breaks", (int)strcspn(o->m_name, "="),
                o->m_name);
        return APPLY_SYNTAX;
    }
    switch (id) {
    case M_name:
        // The first name wins. A configuration that already carries one keeps it, and the new
        // value is neither compared nor checked.
        if (pc->polcfg_name != nullptr)
            return APPLY_OK;
        if (strlen(value) > QVP_NAME_MAX) {
            qvpol_msg(msg, msgsz, "policy name too long");
            return APPLY_FAIL;
        }
        if (!qvpol_name_ok(value)) {
            qvpol_msg(msg, msgsz, "Invalid policy name");
            return APPLY_FAIL;
        }
        if (!replace_text(&pc->polcfg_name, value))
            break;
        pc->polcfg_flags |= POL_NAME_SET;
        return APPLY_OK;
    case M_inherit:
        // The inherited policy is looked up as a file of the policy directory.
        if (!qvpol_name_ok(value)) {
            qvpol_msg(msg, msgsz, "Invalid policy name to inherit from");
            return APPLY_FAIL;
        }
        return replace_text(&pc->polcfg_inherit, value) ? APPLY_OK : APPLY_FAIL;
    case M_key:
        // A key in the text can only confirm the one the configuration already has. With key 7
        // set, "key=7" passes and "key=8" fails; with no key set, any value but 0 is refused.
        if (num == pc->polcfg_key)
            return APPLY_OK;
        if (pc->polcfg_key != 0)
            qvpol_msg(msg, msgsz, "Policy file key %ld doesn't match key option value %ld", (long)pc->polcfg_key,
                    (long)num);
        else
            qvpol_msg(msg, msgsz, "Option 'key' not allowed");
        return APPLY_FAIL;
    case M_root: {
        // The same option has two meanings. Without inheritance the text is kept as given; with
        // it, the value must be a stored handle and becomes a path below the mount, such as
        // /fs/__ZRFS_Handle. followed by the 48 digits.
        if (!do_inherit) {
            // Written back unquoted: a comma would split it.
            if (strchr(value, ',') != nullptr) {
                qvpol_msg(msg, msgsz, "Policy root must not hold a comma");
                return APPLY_FAIL;
            }
            return replace_text(&pc->polcfg_root, value) ? APPLY_OK : APPLY_FAIL;
        }
        // A stored root is a handle: anything else would make another path.
        if (!is_hex48(value)) {
            qvpol_msg(msg, msgsz, "Policy root must be a stored handle of 48 hexadecimal digits");
            return APPLY_FAIL;
        }
        char path[4096];
        // A result as long as the buffer or longer means the path was cut, and a cut path would
        // name a different file.
        if (ZrSnprintf(path, sizeof path, "%s/__ZRFS_Handle.%s", pc->polcfg_mount != nullptr ? pc->polcfg_mount : "",
                       value) >= (int)sizeof path) {
            qvpol_msg(msg, msgsz, "Policy root path too long");
            return APPLY_FAIL;
        }
        return replace_text(&pc->polcfg_root, path) ? APPLY_OK : APPLY_FAIL;
    }
    default:
        break;
    }
    if (f == nullptr)
        return APPLY_OK;
    switch (f->kind) {
    case PK_AFFINITY: {
        size_t n = strlen(value);
        // The limit also protects the copy below, which writes n bytes into an 8-byte array.
        if (n > 8) {
            qvpol_msg(msg, msgsz, "Affinity value must be 8 chars of less");
            return APPLY_FAIL;
        }
        // Written back unquoted: a comma would split it.
        if (strchr(value, ',') != nullptr) {
            qvpol_msg(msg, msgsz, "Affinity value must be printable");
            return APPLY_FAIL;
        }
        char a[8];
        // Short values are padded with blanks, so "ab" is stored as those two letters and six
        // spaces. The field has no terminator, and the writer adds one in its own buffer.
        memset(a, ' ', sizeof a);
        memcpy(a, value, n);
        for (char c : a)
            if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7e) {
                qvpol_msg(msg, msgsz, "Affinity value must be printable");
                return APPLY_FAIL;
            }
        memcpy(&pc->polcfg_affinity, a, 8);
        return APPLY_OK;
    }
    case PK_SCHED: {
        char **dst = &pc_at<char *>(pc, f->pc_off);
        // Brackets are optional on input and are not stored: "[ab]" and "ab" both end up as "ab".
        // Whatever follows the first closing bracket is dropped.
        if (value[0] == '[') {
            const char *close = strchr(value + 1, ']');
            if (close == nullptr) {
                qvpol_msg(msg, msgsz, "Bad schedule specifier");
                return APPLY_FAIL;
            }
            // The length leaves out both brackets: in "[ab]" the closing one is at offset 3, which
            // gives 2 characters.
            char *s = strndup(value + 1, (size_t)(close - value - 1));
            if (s == nullptr)
                break;
            free(*dst);
            *dst = s;
            return APPLY_OK;
        }
        // Written back in brackets: a bracket inside would cut it.
        if (strchr(value, ']') != nullptr) {
            qvpol_msg(msg, msgsz, "Bad schedule specifier");
            return APPLY_FAIL;
        }
        return replace_text(dst, value) ? APPLY_OK : APPLY_FAIL;
    }
    case PK_TEXT: {
        char **dst = &pc_at<char *>(pc, f->pc_off);
        if (!replace_text(dst, value))
            break;
        if (id == M_rep_realize)
            qvp_strip_trailing_slash(*dst);
        return APPLY_OK;
    }
    case PK_NAMESPACE:
        // Steering is parsed before the text is replaced, so a malformed value never becomes the
        // stored namespace text. The full text is kept beside the entries split out of it.
        if (parse_steering(pc, value, msg, msgsz) != 0)
            return APPLY_FAIL;
        return replace_text(&pc->polcfg_cloud_container, value) ? APPLY_OK : APPLY_FAIL;
    case PK_TARGETS:
        // The first target in a text drops those the configuration already had, and later ones are
        // added. A configuration holding A that reads targets B and C ends with B and C.
        if (!*targets_reset) {
            *targets_reset = true;
            free_policy_targets(pc);
        }
        return add_policy_target(pc, value, msg, msgsz) == 0 ? APPLY_OK : APPLY_FAIL;
    case PK_FLAG:
    case PK_REPFLAG: {
        // Many options share one word, so only this option's bit changes.
        uint32_t &w = pc_at<uint32_t>(pc, f->pc_off);
        w = num ? (w | f->bit) : (w & ~f->bit);
        return APPLY_OK;
    }
    case PK_REPINPUT:
        // The old choice is cleared first, so that one of the three states is set and not a mix of
        // them.
        pc->polcfg_rep_flags &= ~POL_REP_INPUT_MASK;
        pc->polcfg_rep_flags |= num == 0 ? POL_REP_INPUT_TRUE : num == 1 ? POL_REP_INPUT_FALSE : POL_REP_INPUT_DISABLED;
        return APPLY_OK;
    default:
        store_number(pc, *f, num);
        return APPLY_OK;
    }
    // The breaks in the schedule and text cases land here when a string could not be copied.
    qvpol_msg(msg, msgsz, "memory allocation failure");
    return APPLY_FAIL;
}

}  // namespace

// Reads options separated by commas or newlines into pc, then merges the inherited policy if
// do_inherit is set. Returns 0, or -1 with a message in ErrMsg. The first error stops the parse,
// but options applied before it stay in pc, so a caller must not use pc as complete after a
// failure.
int parse_policy_string(dm_fsid_t fsid, PolicyConfig_t *pc, char *options, int options_len, int do_inherit,
                        int recurse, char **inheritance, char *ErrMsg, size_t ErrMsgSz)
{
    if (options == nullptr)
        options_len = 0;
    // Reading stops at options_len or at an earlier terminator. A null text or a length of zero or
    // less counts as empty, which is no error and still leads on to inheritance.
    size_t len = options != nullptr ? strnlen(options, options_len > 0 ? (size_t)options_len : 0) : 0;
    // Work on a terminated copy: the caller's text need not end at options_len.
    char *text = (char *)malloc(len + 1);
    if (text == nullptr) {
        qvpol_msg(ErrMsg, ErrMsgSz, "memory allocation failure");
        return -1;
    }
    memcpy(text, options, len);
    text[len] = '\0';
    bool targets_reset = false;
    int line = 0;
    int rc = 0;
    char *p = text;
    while (rc == 0 && p < text + len) {
        line++;
        // Ending the line here keeps parse_option from running into the next one and lets errors
        // be counted by line.
        char *nl = strchr(p, '\n');
        if (nl != nullptr)
            *nl = '\0';
        const char *cur = p;
        for (;;) {
            uint64_t num = 0;
            char value[512];
            char detail[512];
            value[0] = '\0';
            // Leading, doubled and trailing commas are skipped, so empty items are not errors.
            while (*cur == ',')
                cur++;
            // parse_option moves cur forward, so the start is kept for naming the option in the
            // repeat message.
            const char *opt = cur;
            uint32_t id = parse_option(&cur, PolicyOptions, &num, value, sizeof value, detail, sizeof detail);
            if (id == OPTION_END)
                break;
            ApplyRc ar = APPLY_OK;
            if (id == OPTION_ERROR) {
                // A repeat is recognised by its origin mark, not its value, so the same value
                // twice is refused too. rep_target is exempt because it may list several targets,
                // and name because apply_option ignores a second one. The size test comes first to
                // keep the index within polcfg_origin.
                ar = APPLY_SYNTAX;
            } else if (id < QVP_NFIELDS && pc->polcfg_origin[id] == QVP_ORIGIN_LOCAL && id != M_rep_target &&
                       id != M_name) {
                qvpol_msg(detail, sizeof detail, "Policy option %.*s specified more than once",
                        (int)strcspn(opt, "=,"), opt);
                ar = APPLY_SYNTAX;
            } else {
                // Marked before the value is stored; this is what the repeat test above sees and
                // what later makes the writer print the field.
                pc->polcfg_origin[id] = QVP_ORIGIN_LOCAL;
                ar = apply_option(pc, id, num, value, do_inherit, &targets_reset, detail, sizeof detail);
            }
            if (ar == APPLY_FAIL) {
                qvpol_msg(ErrMsg, ErrMsgSz, "%s", detail);
                rc = -1;
                break;
            }
            if (ar == APPLY_SYNTAX) {
                char linemsg[600];
                // A policy with a key is identified by it, and any other by its name, which may
                // still be unset at this point.
                if (pc->polcfg_key != 0)
                    ZrSnprintf(linemsg, sizeof linemsg, "Policy syntax error line %d for key: %ld", line,
                               (long)pc->polcfg_key);
                else
                    ZrSnprintf(linemsg, sizeof linemsg, "Policy syntax error line %d for name: %s", line,
                               pc->polcfg_name != nullptr ? pc->polcfg_name : "");
                // Some messages end in a line break, which would split the combined message in
                // two.
                size_t dl = strlen(detail);
                if (dl > 0 && detail[dl - 1] == '\n')
                    detail[--dl] = '\0';
                if (dl > 0)
                    qvpol_msg(ErrMsg, ErrMsgSz, "%s: %s", linemsg, detail);
                else
                    qvpol_msg(ErrMsg, ErrMsgSz, "%s", linemsg);
                RasEvent(KX_EVT_REP_DEDUPE_COMM, "%s", linemsg);
                rc = -1;
                break;
            }
        }
        // The line break was overwritten with a terminator, so the next line starts one past it.
        // Text ending in a line break adds no empty last line.
        p = nl != nullptr ? nl + 1 : text + len;
    }
    free(text);
    // Waits until the whole text is read, so that local settings are already marked wherever the
    // inherit line stood.
    if (rc != 0 || !do_inherit || pc->polcfg_inherit == nullptr)
        return rc;
    QVPOL_DEBUG("Performing inherit from %s\n", pc->polcfg_inherit);
    // The range test also guards the write below, so the caller's inheritance array needs
    // QVPOL_INHERIT_MAX slots.
    if (recurse < 0 || recurse >= QVPOL_INHERIT_MAX) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Policy inheritance too deep");
        return -1;
    }
    // Only the pointer is stored: the entry is valid just as long as pc keeps this name.
    if (inheritance != nullptr && pc->polcfg_name != nullptr)
        inheritance[recurse] = pc->polcfg_name;
    if (qvpol_store_hooks.inherit == nullptr) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Failed to inherit policy %s", pc->polcfg_inherit);
        return -1;
    }
    // The hook is given pc itself, so it gets a separate copy of the name that stays valid even if
    // polcfg_inherit is replaced during the call.
    char *inh = strdup(pc->polcfg_inherit);
    if (inh == nullptr) {
        qvpol_msg(ErrMsg, ErrMsgSz, "memory allocation failure");
        return -1;
    }
    rc = qvpol_store_hooks.inherit(fsid, pc, inh, recurse, inheritance, ErrMsg, ErrMsgSz);
    free(inh);
    return rc;
}

// ---- Writer ----

namespace {

// Appends formatted text to a fixed buffer and keeps counting once it is full. With sz 10, adding
// 8 and then 5 characters stores 9 and a terminator, while total becomes 13.
struct Out {
    char *buf;
    size_t sz;
    size_t total = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        // Once total passes sz the offset stays at sz, and vsnprintf gets a null buffer of size 0:
        // it only measures and writes nothing.
        size_t off = total < sz ? total : sz;
        int n = vsnprintf(sz > off ? buf + off : nullptr, sz > off ? sz - off : 0, fmt, ap);
        va_end(ap);
        if (n > 0)
            total += (size_t)n;
    }
};

}  // namespace

// Returns the length of the full text without its terminator, even if the buffer was too small. A
// null buf can be used to measure first; a result of bufsz or more means the text was cut.
size_t format_policy_contents(const PolicyConfig_t *pc, uint8_t fmt, char *buf, size_t bufsz)
{
    if (buf == nullptr)
        bufsz = 0;
    if (bufsz > 0) {
        buf[0] = '\0';
        buf[bufsz - 1] = '\0';
    }
    Out o{buf, bufsz};
    bool display = fmt == QVPOL_FMT_DISPLAY;
    if (pc->polcfg_name != nullptr)
        o.add("name=%s\n", pc->polcfg_name);
    // Prints the parent even when none was set: "default" has no parent, "global" falls back to
    // default, and any other policy, including one with only a key, falls back to global.
    if (pc->polcfg_inherit != nullptr)
        o.add("inherit=%s\n", pc->polcfg_inherit);
    else if (pc->polcfg_name != nullptr && strcmp(pc->polcfg_name, "default") == 0)
        ;
    else if (pc->polcfg_name != nullptr && strcmp(pc->polcfg_name, "global") == 0)
        o.add("inherit=default\n");
    else
        o.add("inherit=global\n");
    if (pc->polcfg_key != 0)
        o.add("key=%ld\n", (long)pc->polcfg_key);
    if (pc->polcfg_root != nullptr) {
        char real[4096];
        // Only the display form asks the hook for a path, and it falls back to the stored text
        // when there is no hook or the hook fails.
        if (display && qvpol_store_hooks.root_path != nullptr && qvpol_store_hooks.root_path(pc, 1, real, sizeof real) == 0)
            o.add("root=%s\n", real);
        else
            o.add("root=%s\n", pc->polcfg_root);
    }
    // Fields come out in table order, not in the order they were read. Local ones are printed in
    // every format, inherited ones only for display, and fields with any other origin are left
    // out.
    for (size_t i = 0; i < PolFieldCount; i++) {
        const PolField &f = PolFields[i];
        qvp_origin_t org = pc->polcfg_origin[f.id];
        if (!(org == QVP_ORIGIN_LOCAL || (display && org == QVP_ORIGIN_INHERITED)))
            continue;
        char num[64];
        switch (f.kind) {
        case PK_AFFINITY: {
            // The stored affinity is 8 bytes without a terminator, so the ninth byte is added
            // here. Padding blanks are printed too.
            char a[9];
            memcpy(a, &pc->polcfg_affinity, 8);
            a[8] = '\0';
            o.add("affinity=%s\n", a);
            break;
        }
        case PK_TEXT:
        case PK_SCHED:
        case PK_NAMESPACE: {
            const char *t = pc_at<char *>(pc, f.pc_off);
            if (t == nullptr)
                break;
            if (f.kind == PK_SCHED) {
                // Puts back the brackets that apply_option removed, so the line parses to the same
                // schedule.
                o.add("%s=\"[%s]\"\n", f.key, t);
            } else if (f.id == M_rep_realize) {
                // pc is const, so trailing slashes are left out by limiting the printed length
                // instead of editing the string. A value made only of slashes prints as empty.
                size_t n = strlen(t);
                while (n > 0 && t[n - 1] == '/')
                    n--;
                o.add("%s=\"%.*s\"\n", f.key, (int)n, t);
            } else {
                o.add("%s=\"%s\"\n", f.key, t);
            }
            break;
        }
        case PK_FLAG:
        case PK_REPFLAG: {
            bool on = (pc_at<uint32_t>(pc, f.pc_off) & f.bit) != 0;
            if (f.form == PF_ONOFF)
                o.add("%s=%s\n", f.key, on ? "on" : "off");
            else
                o.add("%s=%s\n", f.key, on ? "true" : "false");
            break;
        }
        case PK_REPINPUT: {
            uint32_t rf = pc->polcfg_rep_flags;
            // Tested in order, so a word with neither the true nor the false bit prints as
            // disabled.
            o.add("rep_input=%s\n", (rf & POL_REP_INPUT_TRUE) ? "true" : (rf & POL_REP_INPUT_FALSE) ? "false" : "disabled");
            break;
        }
        case PK_TARGETS:
            // Each target gets a line of its own, which the parser accepts as repeated rep_target
            // options.
            for (uint32_t t = 0; t < pc->polcfg_rep_targ_cnt; t++)
                o.add("rep_target=\"%s\"\n", pc->polcfg_rep_target[t]->raw_target);
            break;
        case PK_U32:
        case PK_I32:
        case PK_U64:
        case PK_I64: {
            // Signed 32-bit values are widened with their sign, so -1 becomes all one bits and the
            // cast back to int below prints -1 again.
            uint64_t v = f.kind == PK_U32 ? pc_at<uint32_t>(pc, f.pc_off)
                       : f.kind == PK_I32 ? (uint64_t)(int64_t)pc_at<int32_t>(pc, f.pc_off)
                       : pc_at<uint64_t>(pc, f.pc_off);
            if (f.form == PF_SIZE) {
                format_number(v, num, sizeof num);
                o.add("%s=%s\n", f.key, num);
            } else if (f.form == PF_AGE) {
                format_interval(v, num, sizeof num);
                o.add("%s=%s\n", f.key, num);
            } else {
                o.add("%s=%d\n", f.key, (int)v);
            }
            break;
        }
        }
    }
    return o.total;
}

// ---- Validation ----

int validate_policy(const PolicyConfig_t *pc, dm_fsid_t fsid, char *ErrMsg, size_t ErrMsgSz)
{
    (void)fsid;
    const char *why = nullptr;
    char detail[4096] = "";
    bool dedup = pc->polcfg_flags & POL_DEDUP, cloud = pc->polcfg_flags & POL_CLOUD,
         repout = pc->polcfg_flags & POL_REP_OUTPUT;
    // An empty text counts as not set, the same as a null one.
    bool has_id = pc->polcfg_cloud_id != nullptr && pc->polcfg_cloud_id[0] != '\0';
    bool has_ns = pc->polcfg_cloud_container != nullptr && pc->polcfg_cloud_container[0] != '\0';
    if (pc->polcfg_name == nullptr && pc->polcfg_key == 0)
        why = "a policy must have a key or a name";
    else if (pc->polcfg_dedup_max_round < pc->polcfg_dedup_min_round)
        why = "dedup_max_round cannot be less than dedup_min_round";
    else if (dedup && cloud)
        why = "Cannot have both dedup and OBJS enabled in same policy";
    else if (cloud && repout)
        why = "Cannot have OBJS and replication enabled in same policy";
    else if (cloud && !has_id)
        why = "objs_id must be specified when OBJS is turned on";
    else if (cloud && !has_ns)
        why = "objs_namespace must be specified when OBJS is turned on";
    else if (cloud) {
        // Steering names several namespaces: each must exist.
        char reason[4096];
        bool bad = false;
        if (pc->polcfg_cloud_steer_cnt > 0) {
            // Stops at the first namespace that fails, so reason still describes that one when it
            // is copied into detail.
            for (int i = 0; i < pc->polcfg_cloud_steer_cnt && !bad; i++)
                if (pc->polcfg_cloud_steer_entries[i].container != nullptr)
                    bad = verify_was_policy_params(pc->polcfg_cloud_id, pc->polcfg_cloud_steer_entries[i].container,
                                                   reason, sizeof reason) != 0;
        } else {
            // Without steering entries the container text is itself the one namespace to check.
            bad = verify_was_policy_params(pc->polcfg_cloud_id, pc->polcfg_cloud_container, reason, sizeof reason) != 0;
        }
        if (bad) {
            why = "objs_id/objs_namespace must exist in objs.conf: ";
            ZrSnprintf(detail, sizeof detail, "%s", reason);
        }
    } else if (has_id || has_ns)
        why = "OBJS must be turned on to configure OBJS-related parameters";
    if (why == nullptr) {
        // Both zero is accepted and skips the comparison. 70 and 80 pass, 0 and 80 fail the first
        // test, and 80 and 80 fail the second because equal marks are refused.
        bool lowz = pc->polcfg_trunc_low_water == 0, highz = pc->polcfg_trunc_high_water == 0;
        if (lowz != highz)
            why = "high/low watermarks must both be zero or non-zero";
        else if (!lowz && pc->polcfg_trunc_low_water >= pc->polcfg_trunc_high_water)
            why = "the high watermark must be greater than the low watermark";
        else if (pc->polcfg_name != nullptr && pc->polcfg_inherit != nullptr &&
                 strcmp(pc->polcfg_name, pc->polcfg_inherit) == 0)
            why = "A policy can't inherit from itself";
        else if (repout && pc->polcfg_rep_targ_cnt == 0)
            why = "replication requires target definitions";
    }
    if (why == nullptr)
        return 1;
    char real[4096];
    const char *p1 = pc->polcfg_name != nullptr ? pc->polcfg_name : "";
    const char *p2 = "";
    // When the root can be resolved, the message says "on" and the path in place of the name,
    // which also identifies a policy that has only a key.
    if (pc->polcfg_root != nullptr && qvpol_store_hooks.root_path != nullptr &&
        qvpol_store_hooks.root_path(pc, 0, real, sizeof real) == 0) {
        p1 = "on ";
        p2 = real;
    }
    char msg[4096];
    ZrSnprintf(msg, sizeof msg, "Policy '%s%s' failed validation:\nReason: %s%s\nParams: inherit=%s root=%s", p1, p2,
               why, detail, pc->polcfg_inherit != nullptr ? pc->polcfg_inherit : "NULL",
               pc->polcfg_root != nullptr ? pc->polcfg_root : "NULL");
    qvpol_msg(ErrMsg, ErrMsgSz, "%s", msg);
    __zrfs_logfn(LOG_LVL_ERROR, "%s\n", msg);
    // The hook can hold back the event for this name or key, but the caller's message and the log
    // line are written regardless. Without a hook the event is raised each time.
    if (qvpol_store_hooks.need_ras == nullptr || qvpol_store_hooks.need_ras(pc->polcfg_name, pc->polcfg_key))
        RasEvent(KX_EVT_REP_DEDUPE_COMM, "%s", msg);
    return 0;
}
