// Policy records: allocation, targets and the conversions between the
// internal and the public record.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <initializer_list>
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpolutil.h"
#include "qvpolicy/lib/qvpolfields.h"
#include "qvpolicy/lib/qvpolrec.h"

// Builds, fills, converts and frees two forms of a policy record: the internal PolicyConfig_t and
// the public Qvp_t. A conversion allocates a fresh destination, has convert_fields copy the
// settings by walking the PolFields table, then carries the replication targets over as raw text.
// Public targets form a linked list of strings, while add_policy_target parses each string into a
// pol_target_t whose indexes point into the record's shared name array. Failures inside a
// conversion free the half-built record and hand back null with an errno-style code. The table's
// field kinds also steer both free routines, so copying and freeing have to agree on which kinds
// own memory.
qvpol_store_hooks_t qvpol_store_hooks = {nullptr, nullptr, nullptr, nullptr};
const char *const KX_EVT_REP_DEDUPE_COMM = "KX_EVT_REP_DEDUPE_COMM";

namespace {


// Copies a text that may be null; false when memory is short.
bool copy_text(char **dst, const char *src)
{
    *dst = nullptr;
    if (src == nullptr)
        return true;
    *dst = strdup(src);
    return *dst != nullptr;
}

}  // namespace

// Tests bit 0x10 in the first flag byte of facility 0. The pointer and size are checked first
// because the flag array may be absent or empty.
bool qvpol_debug_on(void)
{
    const debug_facility &f = facilities[0];
    return f.debug_flags != nullptr && f.debug_flag_size > 0 && (f.debug_flags[0] & 0x10) != 0;
}

// Accepts null as "no text" and rejects double quotes, carriage returns and newlines. The
// conversions and target functions run text through this before storing it, so a new path that
// stores text should do the same.
bool qvpol_text_ok(const char *s)
{
    return s == nullptr || strpbrk(s, "\"\r\n") == nullptr;
}

bool qvpol_name_ok(const char *name)
{
    // The null and empty tests must come first, since the later ones read the first byte and
    // measure the string. The length limit counts bytes, not characters, and a name of exactly
    // QVP_NAME_MAX bytes passes.
    if (name == nullptr || name[0] == '\0' || name[0] == '.' || strlen(name) > QVP_NAME_MAX)
        return false;
    // The cast to unsigned char keeps bytes above 0x7f from looking negative where char is signed,
    // so they pass the control-character test and UTF-8 names are accepted.
    for (const char *p = name; *p != '\0'; p++)
        if (*p == '/' || *p == ',' || (unsigned char)*p < 0x20 || *p == 0x7f || *p == '"')
            return false;
    return true;
}

// Cuts the string in place and removes every trailing slash: "/a//" becomes "/a", and "/" alone
// becomes an empty string.
void qvp_strip_trailing_slash(char *s)
{
    if (s == nullptr)
        return;
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == '/')
        s[--n] = '\0';
}

// ---- Internal record ----

void init_policy_config(PolicyConfig_t *pc)
{
    // Overwrites whatever the record held without freeing it, so the record must own nothing at
    // this point. The zeroed pointers and counts are what let the free functions run on a record
    // that was only partly filled.
    memset(pc, 0, sizeof *pc);
    pc->polcfg_version = QVP_VERSION;
    // These three start at -1 rather than the zero from memset, which keeps 0 distinct from the
    // initial state.
    pc->polcfg_fencepost_gap = -1;
    pc->polcfg_max_seg_size = -1;
    pc->polcfg_max_seg_age = -1;
}

PolicyConfig_t *alloc_policy_config(void)
{
    auto *pc = (PolicyConfig_t *)malloc(sizeof(PolicyConfig_t));
    if (pc == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "Failed to alloc memory for policy config.\n");
        return nullptr;
    }
    init_policy_config(pc);
    return pc;
}

// Frees both the parsed targets and the shared name array, because each target's target_idx values
// are positions in that array and mean nothing without it. Pointers and counts are reset, so
// add_policy_target can start again from an empty record.
void free_policy_targets(PolicyConfig_t *pc)
{
    for (uint32_t i = 0; i < pc->polcfg_rep_targ_cnt; i++) {
        pol_target_t *t = pc->polcfg_rep_target[i];
        free(t->raw_target);
        free_entry(t->schedule);
        free(t);
    }
    free(pc->polcfg_rep_target);
    pc->polcfg_rep_target = nullptr;
    for (uint32_t i = 0; i < pc->polcfg_target_cnt; i++)
        free(pc->polcfg_target_names[i]);
    free(pc->polcfg_target_names);
    pc->polcfg_target_names = nullptr;
    pc->polcfg_rep_targ_cnt = 0;
    pc->polcfg_target_cnt = 0;
}

// Frees a null-terminated vector of strings together with the vector itself; a null vector is
// accepted.
static void free_split(char **v)
{
    if (v == nullptr)
        return;
    for (char **p = v; *p != nullptr; p++)
        free(*p);
    free(v);
}

// Releases what the record owns but not the record itself, for callers that hold the structure in
// their own storage. free_policy_config adds the final free for heap records.
void free_policy_config_contents(PolicyConfig_t *pc)
{
    if (pc == nullptr)
        return;
    // The hook runs before anything is released, so it can still read the whole record.
    if (qvpol_store_hooks.free_config != nullptr)
        qvpol_store_hooks.free_config(pc);
    free(pc->polcfg_name);
    free(pc->polcfg_inherit);
    free(pc->polcfg_root);
    free(pc->polcfg_mount);
    // Only these three kinds hold an owned string at their offset; other kinds store plain values
    // or are freed elsewhere. A new string kind must be added here, in qvp_free and in
    // convert_fields. The name, inherit, root and mount pointers freed above are not cleared until
    // later, so a string entry for one of them in the table would free it twice.
    for (size_t i = 0; i < PolFieldCount; i++) {
        const PolField &f = PolFields[i];
        if (f.kind == PK_TEXT || f.kind == PK_SCHED || f.kind == PK_NAMESPACE) {
            free(pc_at<char *>(pc, f.pc_off));
            pc_at<char *>(pc, f.pc_off) = nullptr;
        }
    }
    // The second bound keeps the loop inside the array even if the count is larger than
    // QVP_MAX_STEER.
    for (int i = 0; i < pc->polcfg_cloud_steer_cnt && i < QVP_MAX_STEER; i++)
        free(pc->polcfg_cloud_steer_entries[i].container);
    pc->polcfg_cloud_steer_cnt = 0;
    free_entry(pc->polcfg_ingest_sched);
    free_entry(pc->polcfg_rep_sched);
    pc->polcfg_ingest_sched = pc->polcfg_rep_sched = nullptr;
    free_split(pc->polcfg_dedup_regex_split);
    free_split(pc->polcfg_cloud_regex_split);
    free_split(pc->polcfg_trunc_regex_split);
    free_split(pc->polcfg_rep_regex_split);
    free_policy_targets(pc);
    pc->polcfg_name = pc->polcfg_inherit = pc->polcfg_root = pc->polcfg_mount = nullptr;
    // Marks the record as dead while keeping the low 16 bits of its version: 0x0501 would become
    // 0xdead0501. The record has to go through init_policy_config before it is used again.
    pc->polcfg_version = (pc->polcfg_version & 0xffffu) | 0xdead0000u;
}

void free_policy_config(PolicyConfig_t *pc)
{
    if (pc == nullptr)
        return;
    free_policy_config_contents(pc);
    free(pc);
}

// Makes a deep copy of the raw text and schedule, unlinked from any list and from any target
// policy. The target_idx values are copied as they are, so the copy only makes sense beside a name
// array with the same order. The caller owns the result, which is null when memory is short.
pol_target_t *duplicate_target(const pol_target_t *t)
{
    auto *c = (pol_target_t *)malloc(sizeof(pol_target_t));
    if (c != nullptr) {
        *c = *t;
        c->next = nullptr;
        c->tgt_policy = nullptr;
        c->raw_target = t->raw_target != nullptr ? strdup(t->raw_target) : nullptr;
        c->schedule = t->schedule != nullptr ? dup_entry(t->schedule) : nullptr;
        // A null member is an error only if the source had one, which tells a failed copy apart
        // from a field that was empty to begin with.
        if ((t->raw_target != nullptr && c->raw_target == nullptr) || (t->schedule != nullptr && c->schedule == nullptr)) {
            free(c->raw_target);
            free_entry(c->schedule);
            free(c);
            c = nullptr;
        }
    }
    if (c == nullptr)
        __zrfs_logfn(LOG_LVL_ERROR, "duplicate_target: failed to alloc memory for target.\n");
    return c;
}

namespace {

// Checks one target word; null when good, else the message format.
const char *check_target_word(const char *w)
{
    if (strncmp(w, "target:/", 8) != 0)
        return "Target prefix missing: '%s'";
    const char *p = w + 8;
    while (*p != '\0' && *p != ':' && *p != '@')
        p++;
    if (*p != '@')
        return "No host specifier in target: '%s'";
    p++;
    while (*p != '\0' && *p != ':' && *p != '@')
        p++;
    if (*p != ':')
        return "Bad host specifier in target: '%s'";
    p++;
    if (strpbrk(p, ":@") != nullptr)
        return "Bad port field after ':' in target: '%s'";
    return nullptr;
}

}  // namespace

// Parses an optional "[schedule]" followed by one or more blank-separated target words, and
// appends them to the record as a single target. Returns 0 or -1, with the reason passed to
// qvpol_msg. The record must have been initialised, since its arrays are grown with realloc from
// the stored pointers and counts.
int add_policy_target(PolicyConfig_t *pc, const char *str, char *ErrMsg, size_t ErrMsgSz)
{
    if (str == nullptr || !qvpol_text_ok(str)) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Malformed policy target");
        return -1;
    }
    const char *p = str;
    while (*p == ' ' || *p == '\t')
        p++;
    sched_entry_t *sched = nullptr;
    if (*p == '[') {
        p++;
        while (*p == ' ' || *p == '\t')
            p++;
        // Blanks after '[' are already skipped, so close == p catches both "[]" and "[ ]" as an
        // empty schedule.
        const char *close = strchr(p, ']');
        if (close == nullptr || close == p) {
            qvpol_msg(ErrMsg, ErrMsgSz, "Malformed policy target");
            return -1;
        }
        char *s = strndup(p, (size_t)(close - p));
        if (s == nullptr) {
            qvpol_msg(ErrMsg, ErrMsgSz, "memory allocation failure");
            return -1;
        }
        // From here on the parsed schedule is owned locally, and each early return has to free it
        // until it is handed to the target.
        sched = load_entry(s);
        free(s);
        if (sched == nullptr) {
            // The schedule parser has logged its reason.
            qvpol_msg(ErrMsg, ErrMsgSz, "%s", "");
            return -1;
        }
        p = close + 1;
    }
    char work[4096];
    // The limit applies to what follows the schedule, not to the whole text. The copy is needed
    // because strtok_r writes into its input, and it must outlive the loops below, as words[]
    // points into it.
    if (strlen(p) >= sizeof work) {
        free_entry(sched);
        qvpol_msg(ErrMsg, ErrMsgSz, "Policy target too long (at most %zu characters)", sizeof work - 1);
        return -1;
    }
    strcpy(work, p);
    pol_target_t *t = (pol_target_t *)calloc(1, sizeof(pol_target_t));
    // Keeps the complete input, schedule included, so that _pol_targets_to_qvp can hand the same
    // text back and a later parse gives the same schedule.
    if (t == nullptr || (t->raw_target = strdup(str)) == nullptr) {
        free(t);
        free_entry(sched);
        qvpol_msg(ErrMsg, ErrMsgSz, "memory allocation failure");
        return -1;
    }
    t->schedule = sched;
    // Names are added to the record only once the whole text checks out.
    char *words[QVP_MAX_TARGETS];
    uint32_t nw = 0;
    int rc = 0;
    char *save = nullptr;
    for (char *w = strtok_r(work, " \t", &save); w != nullptr; w = strtok_r(nullptr, " \t", &save)) {
        // The limit covers all targets of the policy together: names already in the record plus
        // the words gathered so far. It also keeps nw within words[].
        if (pc->polcfg_target_cnt + nw >= QVP_MAX_TARGETS) {
            qvpol_msg(ErrMsg, ErrMsgSz, "Too many targets to policy");
            rc = -1;
            break;
        }
        const char *bad = check_target_word(w);
        if (bad != nullptr) {
            qvpol_msg(ErrMsg, ErrMsgSz, bad, w);
            rc = -1;
            break;
        }
        words[nw++] = w;
    }
    if (rc == 0 && nw == 0) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Malformed policy target");
        rc = -1;
    }
    if (rc == 0) {
        // Each grown array is stored as soon as its realloc succeeds, because the old block may be
        // gone by then. If the other realloc fails, the record still owns valid, merely larger
        // arrays, and its counts are unchanged.
        auto **names = (char **)realloc(pc->polcfg_target_names, (pc->polcfg_target_cnt + nw) * sizeof(char *));
        if (names != nullptr)
            pc->polcfg_target_names = names;
        auto **tgts = (pol_target_t **)realloc(pc->polcfg_rep_target, (pc->polcfg_rep_targ_cnt + 1) * sizeof(void *));
        if (tgts != nullptr)
            pc->polcfg_rep_target = tgts;
        if (names == nullptr || tgts == nullptr) {
            qvpol_msg(ErrMsg, ErrMsgSz, "memory allocation failure");
            rc = -1;
        }
        for (uint32_t i = 0; rc == 0 && i < nw; i++) {
            char *n = strdup(words[i]);
            if (n == nullptr) {
                qvpol_msg(ErrMsg, ErrMsgSz, "memory allocation failure");
                rc = -1;
                break;
            }
            pc->polcfg_target_names[pc->polcfg_target_cnt] = n;
            // Records where each name landed in the shared array. With two names already present,
            // a text with two words gets target_idx 2 and 3, and the record's count becomes 4.
            // Repeated names are not merged; each word takes its own slot.
            t->target_idx[t->target_cnt++] = pc->polcfg_target_cnt++;
        }
    }
    if (rc != 0) {
        free(t->raw_target);
        free_entry(t->schedule);
        free(t);
        return -1;
    }
    // The target joins the record last, so the failure path above can free it without leaving a
    // dangling pointer in the array.
    pc->polcfg_rep_target[pc->polcfg_rep_targ_cnt++] = t;
    return 0;
}

// ---- Public record ----

int qvp_alloc(Qvp_t **QvpOut, char *ErrMsg, size_t ErrMsgSz)
{
    auto *q = (Qvp_t *)calloc(1, sizeof(Qvp_t));
    *QvpOut = q;
    if (q == nullptr) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Policy: Allocation failed - out of memory");
        return ENOMEM;
    }
    q->qvp_version = QVP_VERSION;
    q->qvp_dedup_max_seg_sz = -1;
    q->qvp_dedup_max_seg_age = -1;
    return 0;
}

// Reads the next pointer before freeing a node, then clears the head so the list can be filled
// again.
void qvp_free_targets(Qvp_t *qvp)
{
    qvp_target_t *t = qvp->qvp_rep_target_first;
    while (t != nullptr) {
        qvp_target_t *n = t->qvp_target_next;
        free(t->qvp_raw_target);
        free(t);
        t = n;
    }
    qvp->qvp_rep_target_first = nullptr;
}

// Frees the record with its strings and targets and clears the caller's pointer, which makes a
// second call through the same pointer harmless. Null at either level is accepted.
void qvp_free(Qvp_t **QvpIn)
{
    if (QvpIn == nullptr || *QvpIn == nullptr)
        return;
    Qvp_t *q = *QvpIn;
    free(q->qvp_name);
    free(q->qvp_inherit);
    free(q->qvp_root);
    for (size_t i = 0; i < PolFieldCount; i++) {
        const PolField &f = PolFields[i];
        if (f.kind == PK_TEXT || f.kind == PK_SCHED || f.kind == PK_NAMESPACE)
            free(qvp_at<char *>(q, f.qvp_off));
    }
    qvp_free_targets(q);
    q->qvp_version = (q->qvp_version & 0xffffu) | 0xdead0000u;
    free(q);
    *QvpIn = nullptr;
}

// Copies the text and adds it at the tail. Order matters: _qvp_targets_to_pol walks the list from
// the head, and that decides the positions of the names in the internal record.
static int append_qvp_target(Qvp_t *qvp, const char *text)
{
    auto *n = (qvp_target_t *)calloc(1, sizeof(qvp_target_t));
    if (n == nullptr || (n->qvp_raw_target = strdup(text)) == nullptr) {
        free(n);
        return ENOMEM;
    }
    qvp_target_t **pp = &qvp->qvp_rep_target_first;
    while (*pp != nullptr)
        pp = &(*pp)->qvp_target_next;
    *pp = n;
    return 0;
}

// Checks only for forbidden characters; the target syntax is not examined until the record is
// converted and add_policy_target parses the text.
int qvp_insert_rep_target_str(Qvp_t *qvp, const char *TrgStr, char *ErrMsg, size_t ErrMsgSz)
{
    if (TrgStr == nullptr || !qvpol_text_ok(TrgStr)) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Insert Rep Trg String: invalid target text");
        return EINVAL;
    }
    if (append_qvp_target(qvp, TrgStr) != 0) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Insert Rep Trg String: Out of memory");
        return ENOMEM;
    }
    // A target added by hand makes the setting local to this policy, so the origin is changed only
    // after the append has succeeded.
    qvp->qvp_origin[M_rep_target] = QVP_ORIGIN_LOCAL;
    return 0;
}

int qvp_insert_rep_target(Qvp_t *qvp, const char *CronStr, const char *TrgDir, const char *TrgHost, char *ErrMsg,
                          size_t ErrMsgSz)
{
    char work[4096];
    // Null parts become empty text. A directory "a" and host "b" without a schedule give "
    // target:/a@b:", whose leading blank the parser skips. A schedule has to bring its own
    // brackets, as none are added here. A result of 4096 or more means the text was cut, and it is
    // refused rather than stored short.
    if (ZrSnprintf(work, sizeof work, "%s target:/%s@%s:", CronStr != nullptr ? CronStr : "",
                   TrgDir != nullptr ? TrgDir : "", TrgHost != nullptr ? TrgHost : "") >= (int)sizeof work) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Policy target too long (at most %zu characters)", sizeof work - 1);
        return EINVAL;
    }
    if (!qvpol_text_ok(work)) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Insert Rep String: invalid target text");
        return EINVAL;
    }
    if (append_qvp_target(qvp, work) != 0) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Insert Rep String: Out of memory");
        return ENOMEM;
    }
    qvp->qvp_origin[M_rep_target] = QVP_ORIGIN_LOCAL;
    return 0;
}

// Passes on the raw text rather than rebuilding it from the parsed parts. It leaves the origin
// alone, since convert_fields copies that. After a failure the nodes already added stay on the
// list, and _policy_to_qvp frees them with the record.
int _pol_targets_to_qvp(const PolicyConfig_t *pol, Qvp_t *qvp, char *ErrMsg, size_t ErrMsgSz)
{
    for (uint32_t i = 0; i < pol->polcfg_rep_targ_cnt; i++) {
        const char *raw = pol->polcfg_rep_target[i]->raw_target;
        if (raw == nullptr || raw[0] == '\0') {
            qvpol_msg(ErrMsg, ErrMsgSz, "ERROR(%d) NULL or empty target string", EINVAL);
            return EINVAL;
        }
        if (append_qvp_target(qvp, raw) != 0) {
            qvpol_msg(ErrMsg, ErrMsgSz, "ERROR(%d) Out of memory", ENOMEM);
            return ENOMEM;
        }
    }
    return 0;
}

// Parses every string anew, so schedules and name indexes are rebuilt in the internal record.
// Targets are added to those already there, which is why the conversion starts with a fresh
// record.
int _qvp_targets_to_pol(const Qvp_t *qvp, PolicyConfig_t *pol, char *ErrMsg, size_t ErrMsgSz)
{
    for (const qvp_target_t *t = qvp->qvp_rep_target_first; t != nullptr; t = t->qvp_target_next) {
        if (t->qvp_raw_target == nullptr || t->qvp_raw_target[0] == '\0') {
            qvpol_msg(ErrMsg, ErrMsgSz, "ERROR(%d) NULL or empty target string", EINVAL);
            return EINVAL;
        }
        QVPOL_DEBUG("_qvp_targets_to_pol: adding '%s'\n", t->qvp_raw_target);
        if (add_policy_target(pol, t->qvp_raw_target, ErrMsg, ErrMsgSz) != 0)
            return EINVAL;
    }
    return 0;
}

namespace {

// Zero is accepted as it stands; otherwise all eight bytes must be printable ASCII. A shorter text
// padded with zero bytes therefore fails, while one padded with blanks passes. Byte order does not
// matter, because every byte meets the same test.
bool affinity_ok(uint64_t a)
{
    if (a == 0)
        return true;
    unsigned char b[8];
    memcpy(b, &a, 8);
    for (unsigned char c : b)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// Copies every setting between the records; to_pol selects the direction.
int convert_fields(PolicyConfig_t *pc, Qvp_t *q, bool to_pol, char *ErrMsg, size_t ErrMsgSz)
{
    struct Txt {
        uint32_t id;
        char **pcf;
        char **qf;
    } special[] = {{M_name, &pc->polcfg_name, &q->qvp_name},
                   {M_inherit, &pc->polcfg_inherit, &q->qvp_inherit},
                   {M_root, &pc->polcfg_root, &q->qvp_root}};
    // Name, inherit and root are handled outside the table loop, as are their origins and the key
    // below.
    for (const Txt &t : special) {
        char **dst = to_pol ? t.pcf : t.qf;
        const char *src = to_pol ? *t.qf : *t.pcf;
        if (!qvpol_text_ok(src)) {
            qvpol_msg(ErrMsg, ErrMsgSz, "Policy: invalid text in field %u", t.id);
            return EINVAL;
        }
        if (!copy_text(dst, src)) {
            qvpol_msg(ErrMsg, ErrMsgSz, "Policy: Allocation failed - out of memory(%u)", t.id);
            return ENOMEM;
        }
    }
    if (to_pol)
        pc->polcfg_key = q->qvp_key;
    else
        q->qvp_key = pc->polcfg_key;
    for (uint32_t id : {M_name, M_inherit, M_key, M_root}) {
        if (to_pol)
            pc->polcfg_origin[id] = q->qvp_origin[id];
        else
            q->qvp_origin[id] = pc->polcfg_origin[id];
    }
    // The flag is set only for a name given on this policy itself; a name with any other origin
    // leaves it alone. The origins must already be copied when this test runs.
    if (to_pol && pc->polcfg_name != nullptr && pc->polcfg_origin[M_name] == QVP_ORIGIN_LOCAL)
        pc->polcfg_flags |= POL_NAME_SET;

    for (size_t i = 0; i < PolFieldCount; i++) {
        const PolField &f = PolFields[i];
        if (to_pol)
            pc->polcfg_origin[f.id] = q->qvp_origin[f.id];
        else
            q->qvp_origin[f.id] = pc->polcfg_origin[f.id];
        switch (f.kind) {
        case PK_TEXT:
        case PK_SCHED:
        case PK_NAMESPACE: {
            char **dst = to_pol ? &pc_at<char *>(pc, f.pc_off) : &qvp_at<char *>(q, f.qvp_off);
            const char *src = to_pol ? qvp_at<char *>(q, f.qvp_off) : pc_at<char *>(pc, f.pc_off);
            if (!qvpol_text_ok(src)) {
                qvpol_msg(ErrMsg, ErrMsgSz, "Policy: invalid text in field %u", f.id);
                return EINVAL;
            }
            if (!copy_text(dst, src)) {
                qvpol_msg(ErrMsg, ErrMsgSz, "Policy: Allocation failed - out of memory(%u)", f.id);
                return ENOMEM;
            }
            // dst may point to null here when the setting has no text, which the strip function
            // accepts.
            if (f.id == M_rep_realize)
                qvp_strip_trailing_slash(*dst);
            break;
        }
        case PK_U32:
        // Signed and unsigned values share a case because only the bits are moved, and they have
        // the same width.
        case PK_I32:
            if (to_pol)
                pc_at<uint32_t>(pc, f.pc_off) = qvp_at<uint32_t>(q, f.qvp_off);
            else
                qvp_at<uint32_t>(q, f.qvp_off) = pc_at<uint32_t>(pc, f.pc_off);
            break;
        case PK_U64:
        case PK_I64:
        case PK_AFFINITY:
            if (to_pol)
                pc_at<uint64_t>(pc, f.pc_off) = qvp_at<uint64_t>(q, f.qvp_off);
            else
                qvp_at<uint64_t>(q, f.qvp_off) = pc_at<uint64_t>(pc, f.pc_off);
            // By this point the value is in the public record whichever way the copy went, so one
            // check on that side covers both directions.
            if (f.kind == PK_AFFINITY && !affinity_ok(q->qvp_affinity)) {
                qvpol_msg(ErrMsg, ErrMsgSz, "Policy: invalid text in field %u", f.id);
                return EINVAL;
            }
            break;
        case PK_FLAG:
        case PK_REPFLAG: {
            // Many flags can share one word, so only this field's bit may change. With word 0x6
            // and bit 0x4, an input of 0 gives 0x2 and an input of 1 leaves 0x6. Only the lowest
            // bit of the public value counts, so 2 also clears the flag.
            uint32_t &word = pc_at<uint32_t>(pc, f.pc_off);
            if (to_pol)
                word = (qvp_at<uint32_t>(q, f.qvp_off) & 1u) ? (word | f.bit) : (word & ~f.bit);
            else
                qvp_at<uint32_t>(q, f.qvp_off) = (word & f.bit) ? QVOPT_TRUE : QVOPT_FALSE;
            break;
        }
        case PK_REPINPUT:
            if (to_pol) {
                // The three input states are separate bits of which at most one should be set, so
                // the old state is cleared first. With a default origin none is set, and the
                // public value is not even checked.
                pc->polcfg_rep_flags &= ~POL_REP_INPUT_MASK;
                if (q->qvp_origin[f.id] != QVP_ORIGIN_DEFAULT) {
                    int32_t v = q->qvp_rep_input_ctrl;
                    if (v != 1 && v != 0 && v != -1) {
                        qvpol_msg(ErrMsg, ErrMsgSz, "Policy: Invalid replication input setting %d", v);
                        return EINVAL;
                    }
                    pc->polcfg_rep_flags |= v == 1 ? POL_REP_INPUT_TRUE
                                                   : v == 0 ? POL_REP_INPUT_FALSE : POL_REP_INPUT_DISABLED;
                }
            } else {
                uint32_t rf = pc->polcfg_rep_flags;
                // Maps the bits back to 1, 0 or -1. No bit at all is valid only for a default
                // origin and reads as 0; with any other origin the record contradicts itself and
                // the conversion fails.
                if (rf & POL_REP_INPUT_TRUE)
                    q->qvp_rep_input_ctrl = 1;
                else if (rf & POL_REP_INPUT_FALSE)
                    q->qvp_rep_input_ctrl = 0;
                else if (rf & POL_REP_INPUT_DISABLED)
                    q->qvp_rep_input_ctrl = -1;
                else if (pc->polcfg_origin[f.id] == QVP_ORIGIN_DEFAULT)
                    q->qvp_rep_input_ctrl = 0;
                else {
                    qvpol_msg(ErrMsg, ErrMsgSz, "Policy: Invalid rep flags (%d/0x%X)", (int)pc->polcfg_origin[f.id],
                            rf);
                    return EINVAL;
                }
            }
            break;
        // Only the origin is copied for targets. The list itself is converted by the callers
        // afterwards, once the plain fields have succeeded.
        case PK_TARGETS:
            break;
        }
    }
    return 0;
}

}  // namespace

// Gives the caller a new public record to release with qvp_free, or null with an error code. The
// source is not changed.
int _policy_to_qvp(Qvp_t **QvpOut, const PolicyConfig_t *pol, char *ErrMsg, size_t ErrMsgSz)
{
    Qvp_t *q = nullptr;
    int rc = qvp_alloc(&q, ErrMsg, ErrMsgSz);
    if (rc == 0)
        rc = convert_fields(const_cast<PolicyConfig_t *>(pol), q, false, ErrMsg, ErrMsgSz);
    if (rc == 0)
        rc = _pol_targets_to_qvp(pol, q, ErrMsg, ErrMsgSz);
    if (rc != 0) {
        // Also reached when the allocation failed; qvp_free then does nothing, and q is null in
        // either case.
        qvp_free(&q);
        __zrfs_logfn(LOG_LVL_ERROR, "_policy_to_qvp: failed %d: %s\n", rc, ErrMsg != nullptr ? ErrMsg : "");
    }
    *QvpOut = q;
    return rc;
}

// The reverse conversion, which is stricter because every target is parsed again. The caller owns
// the result and releases it with free_policy_config.
int _qvp_to_policy(const Qvp_t *qvp, PolicyConfig_t **PolicyOut, char *ErrMsg, size_t ErrMsgSz)
{
    int rc = 0;
    PolicyConfig_t *pc = alloc_policy_config();
    if (pc == nullptr) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Policy: Allocation failed - out of memory (stp1)");
        rc = ENOMEM;
    }
    if (rc == 0)
        rc = convert_fields(pc, const_cast<Qvp_t *>(qvp), true, ErrMsg, ErrMsgSz);
    if (rc == 0)
        rc = _qvp_targets_to_pol(qvp, pc, ErrMsg, ErrMsgSz);
    if (rc != 0) {
        // Accepts null, so the allocation failure above can share this path.
        free_policy_config(pc);
        pc = nullptr;
        __zrfs_logfn(LOG_LVL_ERROR, "_qvp_to_policy: failed %d: %s\n", rc, ErrMsg != nullptr ? ErrMsg : "");
    }
    *PolicyOut = pc;
    return rc;
}
