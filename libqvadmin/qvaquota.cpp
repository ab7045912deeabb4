// Quotas: user, group and directory quotas through a manager handle, the
// quota state and database commands, and the directory-quota name spaces of
// a mounted file system, reached through the file system's per-file
// requests (extapi/). A directory quota names its directory "D:<id>".
//
// Space figures are bytes for the caller and file-system blocks for the
// manager. A block size of 0, and a conversion that would not fit 64 bits,
// fail the call: a wrapped figure would set or report a wrong limit.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "extapi/zrapi.h"
#include "fsmlib/fsmutil.h"
#include "libfsmcomm/fsmadmin.h"
#include "libqvadmin/qvadmin_int.h"
#include "libutil/zrhostcall.h"
#include "libutil/zrenv.h"
#include "libutil/zrfile.h"

namespace {

// Answer codes of the quota record commands, compared with the error field of an answer once its
// state field has shown that quotas are enabled. The value 22 has a second use: list_user_group
// returns it itself for an entry that came back without a name.
enum {
    STATUS_NOENT = 2,
    STATUS_NODQ = 5,
    STATUS_BUSY = 6,
    STATUS_NOUSER = 22,
    QUOTA_STATE_ENABLED = 1,
    QUOTA_STATE_QUERY = 0,
};

// Vop errors of the name-space commands.
enum { DQ_NOENT = 2, DQ_BUSY = 6, DQ_EXISTS = 7, DQ_DISABLED = 14 };

// Caller flag bits of the list walks go to the top of the command.
constexpr uint32_t list_flags(int flags)
{
    // The three lowest caller bits move to bits 31, 30 and 29, and other bits are dropped. Flags
    // 0x5 gives 0xA0000000, which the caller ORs into the list command; flags 0 leaves the command
    // as it is.
    return (flags & 0x1 ? 0x80000000u : 0u) | (flags & 0x2 ? 0x40000000u : 0u) | (flags & 0x4 ? 0x20000000u : 0u);
}

// This is the GNU form of strerror_r, which may return a constant string and leave buf unwritten.
// Use the returned pointer, not buf, and keep buf alive as long as the text is needed.
const char *syserr(int e, char *buf, size_t n) { return strerror_r(e, buf, n); }

void reasonf(QvaReason &r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The bound is the fixed QVA_REASON_LEN, so r.p must point to at least that many bytes. Longer
// text, such as a message holding a long path, is cut and still terminated.
void reasonf(QvaReason &r, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r.p, QVA_REASON_LEN, fmt, ap);
    va_end(ap);
}

// The terminator must lie within the first QVA_NAME_LEN bytes. strnlen stops there, so an
// unterminated buffer is refused without reading past that limit. An empty name passes, and the
// list walks accept one too.
bool name_fits(const char *name) { return name != nullptr && strnlen(name, QVA_NAME_LEN) < QVA_NAME_LEN; }

// The file system's block size: 0, or -1 when it cannot be had or is 0.
int block_size(int fshandle, uint64_t *bs)
{
    QVAFsmStat_t st;
    // Zero is refused here because round_up divides by this figure. The size is asked of the
    // manager on each call and not kept.
    if (QVAdmin_FSMStat(fshandle, &st) != 0 || st.fsblocksize == 0)
        return -1;
    *bs = st.fsblocksize;
    return 0;
}

// The builtin returns true on overflow and then stores the wrapped product, so *out may be used
// only when this returns true.
bool times_fits(uint64_t n, uint64_t bs, uint64_t *out) { return !__builtin_mul_overflow(n, bs, out); }

// Bytes to whole blocks, rounded up, and the bytes those blocks hold.
bool round_up(uint64_t bytes, uint64_t bs, uint64_t *blocks, uint64_t *rounded)
{
    *blocks = bytes / bs + (bytes % bs != 0 ? 1 : 0);
    // With 4096-byte blocks, 10000 bytes become 3 blocks and 12288 bytes. The largest 64-bit byte
    // count rounds up to 2^52 blocks, whose size no longer fits 64 bits, so the result is false. A
    // block size of 1 leaves the number unchanged, which is how file counts pass through.
    return times_fits(*blocks, bs, rounded);
}

// One quota record exchange and the manager's answer.
struct QuotaAnswer {
    // Carries the name out with the request and the name in the answer back. The list walks read
    // it afterwards to learn which entry they were given.
    char name[ADMIN_TEXT] = "";
    // In the manager's unit: blocks for space quotas, files for file-count quotas. A set fills
    // hard and soft before the exchange, and the answer arrives in the same fields.
    uint64_t hard = 0, soft = 0, used = 0;
    // Two results travel separately: state tells whether quotas are enabled, error how the command
    // went. Callers test state first, so an error of 0 with quotas off is not taken for success.
    uint32_t grace = 0, remaining = 0, state = 0, error = 0;
};

// A nonzero result means the exchange itself failed. A refusal by the manager comes back as 0 here
// with the code in a->error, so callers have to check both.
int exchange(int fshandle, uint32_t command, const char *name, QuotaAnswer *a)
{
    snprintf(a->name, sizeof a->name, "%s", name);
    return QvAdLocked(fshandle, [&](int fd) {
        return FsmQuotaRec(fd, command, a->name, &a->hard, &a->soft, &a->grace, &a->remaining, &a->used, &a->state,
                           &a->error);
    });
}

// The manager's figures into the caller's record (space in bytes when bs is
// the block size, counts with bs 1); false when they do not fit.
bool fill(QVAQuotaStat_t *q, const QuotaAnswer &a, uint64_t bs)
{
    // All three products go to locals first, so a figure that overflows leaves the record as it
    // was. The name and type are left to the caller, because the list walks still need the name
    // that was sent.
    uint64_t hard, soft, used;
    if (!times_fits(a.hard, bs, &hard) || !times_fits(a.soft, bs, &soft) || !times_fits(a.used, bs, &used))
        return false;
    q->hard_limit = hard;
    q->soft_limit = soft;
    q->amt_used = used;
    q->time_limit = a.grace;
    // The wire field is unsigned but is read as a signed 32-bit number, so 0xFFFFFFFF reaches the
    // caller as -1 and not as a huge remaining time.
    q->time_remaining = static_cast<int32_t>(a.remaining);
    return true;
}

// The answer as the caller's whole record, under the given name and type;
// false (the record untouched) when its figures do not fit.
bool give(QVAQuotaStat_t *q, const QuotaAnswer &a, uint64_t bs, const char *name, uint32_t type)
{
    // The record is built aside and copied over in one step at the end. This keeps *q intact on
    // failure, and lets name point into *q itself, since the text is read before *q is
    // overwritten.
    QVAQuotaStat_t out;
    memset(&out, 0, sizeof out);
    if (!fill(&out, a, bs))
        return false;
    qva_copy_text(out.name, sizeof out.name, name);
    out.type = type;
    *q = out;
    return true;
}

// The manager's answer of a user or group get or set: 0 or the code.
int user_group_answer(const QuotaAnswer &a, const char *name, uint32_t type, uint64_t bs, QVAQuotaStat_t *q)
{
    // Disabled quotas and an unknown user or group give the caller the same code. State has to be
    // looked at even when error is 0.
    if (a.state != QUOTA_STATE_ENABLED || a.error == STATUS_NOUSER)
        return QVA_ENOENT;
    // Any other manager code goes to the caller unchanged as a number, so results of these calls
    // are not limited to the QVA_ codes.
    if (a.error != 0)
        return static_cast<int>(a.error);
    return give(q, a, bs, name, type) ? 0 : -1;
}

int get_user_group(const char *fn, int fshandle, char *name, QVAQuotaStat_t *q, uint32_t command, uint32_t type)
{
    // The name is printed only if it passes name_fits, because the trace runs before the checks
    // and a null or unterminated name must not reach %s.
    QVA_TRACE("Enter: %s: fshandle=%d name=%s\n", fn, fshandle, name_fits(name) ? name : "");
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0 || !name_fits(name))
        return -1;
    uint64_t bs;
    if (block_size(fshandle, &bs) != 0)
        return -1;
    QuotaAnswer a;
    int rc = exchange(fshandle, command, name, &a);
    if (rc != 0)
        return rc;
    return user_group_answer(a, name, type, bs, q);
}

int set_user_group(const char *fn, int fshandle, char *name, QVAQuotaStat_t *q, uint32_t command, uint32_t type)
{
    QVA_TRACE("Enter: %s: fshandle=%d name=%s\n", fn, fshandle, name_fits(name) ? name : "");
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    // The handle is checked before the privilege and the privilege before the name, so an
    // unprivileged caller with a valid handle gets QVA_EPERM whatever name it passed.
    if (!QVAdmin_Privileged())
        return QVA_EPERM;
    if (!name_fits(name))
        return -1;
    uint64_t bs, hard, soft, hard_bytes, soft_bytes;
    if (block_size(fshandle, &bs) != 0)
        return -1;
    // Limits are rounded up before they are checked, so the check sees the limits that will be
    // sent. With 4096-byte blocks, a soft limit of 5000 and a hard limit of 8000 both become 2
    // blocks, and the check is given 8192 for each.
    if (!round_up(q->hard_limit, bs, &hard, &hard_bytes) || !round_up(q->soft_limit, bs, &soft, &soft_bytes))
        return -1;
    // These calls have no reason argument, so the text of a refused limit goes to the trace only
    // and the caller sees just -1.
    char why[QVA_REASON_LEN];
    if (CheckQuotaParameters(hard_bytes, soft_bytes, q->time_limit, why, sizeof why) != 0) {
        QVA_TRACE(" Exit: ERROR: %s: %s\n", fn, why);
        return -1;
    }
    // The manager takes blocks, while the checks above used bytes. The grace time needs no
    // conversion and goes as the caller gave it.
    QuotaAnswer a;
    a.hard = hard;
    a.soft = soft;
    a.grace = q->time_limit;
    int rc = exchange(fshandle, command, name, &a);
    if (rc != 0)
        return rc;
    // The caller's record is replaced by what the manager answered, so after a successful set it
    // shows limits in whole blocks, perhaps larger than those asked for.
    return user_group_answer(a, name, type, bs, q);
}

int list_user_group(const char *fn, int fshandle, int flags, QVAQuotaStat_t *q, uint32_t command, uint32_t type,
                    const char *disabled_trace)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", fn, fshandle);
    // q->name is input as well as output: it goes out with the request and is replaced by the name
    // in the answer. Handing the same record back continues the walk from there, so the name must
    // be set, if only to an empty string, before the first call.
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0 || !name_fits(q->name))
        return -1;
    uint64_t bs;
    if (block_size(fshandle, &bs) != 0)
        return -1;
    QuotaAnswer a;
    int rc = exchange(fshandle, command | list_flags(flags), q->name, &a);
    if (rc != 0)
        return rc;
    if (a.state != QUOTA_STATE_ENABLED) {
        // disabled_trace serves as the format string, so whatever text a caller supplies must take
        // a %s for the function name and then a %d for the handle.
        QVA_TRACE(disabled_trace, fn, fshandle);
        return QVA_EOF;
    }
    // A busy name space ends this walk just as the end of the list does. The directory walk
    // differs: its table turns the same status into QVA_ERETRY.
    if (a.error == STATUS_NOENT || a.error == STATUS_BUSY)
        return QVA_EOF;
    if (a.error != 0)
        return static_cast<int>(a.error);
    if (!fill(q, a, bs))
        return -1;
    q->type = type;
    // An entry without a name still has valid figures, and they are already in the record. The
    // placeholder name and the nonzero code tell it apart from a normal entry.
    if (a.name[0] == 0) {
        qva_copy_text(q->name, sizeof q->name, "????");
        return STATUS_NOUSER;
    }
    qva_copy_text(q->name, sizeof q->name, a.name);
    QVA_TRACE(" Exit: OK: %s: fshandle=%d name=%s\n", fn, fshandle, q->name);
    return 0;
}

// The quota record commands of a directory quota type: get, set, list.
struct DirCommands {
    uint32_t get, set, list;
};
// File counts have commands of their own, so the type picks the whole set at once. For an unknown
// type *c stays unset and must not be used.
bool dir_commands(unsigned int quota_type, DirCommands *c)
{
    if (quota_type == QVA_QUOTA_DIR_SPACE)
        *c = {QUOTA_GET_DIR, QUOTA_SET_DIR, QUOTA_LIST_DIR};
    else if (quota_type == QVA_QUOTA_DIR_FILES)
        *c = {QUOTA_GET_DIR2, QUOTA_SET_DIR2, QUOTA_LIST_DIR2};
    else
        return false;
    return true;
}

// Space quotas count blocks, file-count quotas files.
uint64_t dir_unit(unsigned int quota_type, uint64_t bs) { return quota_type == QVA_QUOTA_DIR_SPACE ? bs : 1; }

// What a call makes of an answer: the library's code and the reason. The
// row for kDisabled stands for quotas not enabled; the last row, kOther,
// for any other status (its text may format it with %d).
constexpr uint32_t kDisabled = UINT32_MAX - 1, kOther = UINT32_MAX;
// One row of a result table. The text is used as a format with the manager's status as its only
// argument, so a row may hold at most one %d; rows with fixed text ignore the argument.
struct Outcome {
    uint32_t status;
    int code;
    const char *text;
};

const Outcome kGetOutcomes[] = {
    {kDisabled, QVA_ENOENT, "quotas disabled"},       {STATUS_NOENT, QVA_ENOENT, "no such namespace"},
    {STATUS_NODQ, QVA_ENOENT, "no DQ support in FSM"}, {STATUS_BUSY, QVA_ERETRY, "namespace is busy"},
    {kOther, -1, "error from FSM: %d"},
};
// A list walk ends where a get finds nothing.
const Outcome kListOutcomes[] = {
    {kDisabled, QVA_EOF, "quotas disabled"},       {STATUS_NOENT, QVA_EOF, "no such namespace"},
    {STATUS_NODQ, QVA_EOF, "no DQ support in FSM"}, {STATUS_BUSY, QVA_ERETRY, "namespace is busy"},
    {kOther, -1, "error from FSM: %d"},
};
// Missing directory-quota support is QVA_ENOTSUP for a set, while a get reports it as QVA_ENOENT
// and a list walk as QVA_EOF.
const Outcome kSetOutcomes[] = {
    {kDisabled, QVA_ENOENT, "Quotas are not enabled on this file system."},
    {STATUS_NOENT, QVA_ENOENT, "File or directory namespace not found."},
    {STATUS_BUSY, QVA_ERETRY, "The file system namespace is busy."},
    {STATUS_NODQ, QVA_ENOTSUP, "This file system does not support Directory Quotas."},
    {kOther, -1, "Unexpected error(%d) from FSM setting file/dir quota."},
};
// No kDisabled row is needed, because this request has no separate state field: disabled quotas
// arrive as the ordinary status DQ_DISABLED.
const Outcome kNameSpaceOutcomes[] = {
    {DQ_NOENT, QVA_ENOENT, "No such namespace"},
    {DQ_BUSY, QVA_ERETRY, "Namespace is busy"},
    {DQ_EXISTS, QVA_EEXIST, "Quota namespace already exists."},
    {DQ_DISABLED, QVA_EOF, "Quotas are disabled on this file system."},
    {kOther, -1, "Unexpected error from the FSM: %d"},
};

// True, with the code in *code and the reason set, unless the answer is
// success.
template <size_t N>
bool refused(bool enabled, uint32_t status, const Outcome (&rows)[N], QvaReason &r, int *code)
{
    // Disabled quotas override the status, so an answer with status 0 from a file system without
    // quotas is still refused.
    uint32_t key = enabled ? status : kDisabled;
    if (key == 0)
        return false;
    for (const Outcome &o : rows) {
        // The first matching row wins and kOther matches everything, so it must stay last. Status
        // 9 in kSetOutcomes matches no row of its own and gives -1 with "Unexpected error(9) from
        // FSM setting file/dir quota."
        if (o.status == key || o.status == kOther) {
            // The raw status is formatted, not the key, so the number kDisabled never shows up in
            // a message.
            reasonf(r, o.text, static_cast<int>(status));
            *code = o.code;
            break;
        }
    }
    return true;
}

// The checks before a directory-quota get or list: 0 with the commands and
// the unit of its space figures, or the code.
int dir_start(int fshandle, unsigned int quota_type, const char *name, QvaReason &r, DirCommands *cmd,
              uint64_t *unit)
{
    if (!dir_commands(quota_type, cmd)) {
        reasonf(r, "unknown quota type: %u\n", quota_type);
        return -1;
    }
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0) {
        r.set("invalid fshandle");
        return -1;
    }
    // A null name ends up here as well, since name_fits refuses both cases. The test comes before
    // any request to the manager.
    if (!name_fits(name)) {
        r.set("quota name too long");
        return -1;
    }
    uint64_t bs;
    // The block size is fetched for file-count quotas too, although their unit is 1, so a manager
    // that does not answer is noticed here for both types.
    if (block_size(fshandle, &bs) != 0) {
        r.set("error talking to the FSM");
        return -1;
    }
    *unit = dir_unit(quota_type, bs);
    return 0;
}

// Decodes the octal escapes of a mount-table field in place.
void unescape(char *s)
{
    // Decoding in place works because an escape shrinks from four characters to one, so the write
    // position never passes the read position.
    char *out = s;
    for (const char *in = s; *in; in++) {
        // The first digit stops at 3 so that the value fits one byte: \377 is 255. \040 gives 4 <<
        // 3 = 32, a space. The tests run left to right and stop at the terminator, so a backslash
        // near the end does not read past the string; one without three octal digits is copied as
        // it is.
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out++ = static_cast<char>((in[1] - '0') << 6 | (in[2] - '0') << 3 | (in[3] - '0'));
            in += 3;
        } else {
            *out++ = *in;
        }
    }
    *out = 0;
}

} // namespace

// ---- user and group quotas ----

int QVAdmin_GetUserQuota(int fshandle, char *name, QVAQuotaStat_t *quotastat)
{
    return get_user_group(__func__, fshandle, name, quotastat, QUOTA_GET_USER, QVA_QUOTA_USER);
}

int QVAdmin_GetGroupQuota(int fshandle, char *name, QVAQuotaStat_t *quotastat)
{
    return get_user_group(__func__, fshandle, name, quotastat, QUOTA_GET_GROUP, QVA_QUOTA_GROUP);
}

int QVAdmin_SetUserQuota(int fshandle, char *name, QVAQuotaStat_t *quotastat)
{
    return set_user_group(__func__, fshandle, name, quotastat, QUOTA_SET_USER, QVA_QUOTA_USER);
}

int QVAdmin_SetGroupQuota(int fshandle, char *name, QVAQuotaStat_t *quotastat)
{
    return set_user_group(__func__, fshandle, name, quotastat, QUOTA_SET_GROUP, QVA_QUOTA_GROUP);
}

int QVAdmin_ListUserQuotasWithFlags(int fshandle, int flags, QVAQuotaStat_t *quotastat)
{
    return list_user_group(__func__, fshandle, flags, quotastat, QUOTA_LIST_USER, QVA_QUOTA_USER,
                           " Exit: OK: %s: fshandle=%d Quotas not enabled.\n");
}

int QVAdmin_ListGroupQuotasWithFlags(int fshandle, int flags, QVAQuotaStat_t *quotastat)
{
    return list_user_group(__func__, fshandle, flags, quotastat, QUOTA_LIST_GROUP, QVA_QUOTA_GROUP,
                           " Exit: OK: %s: fshandle=%d ENOENT or quotas disabled.\n");
}

int QVAdmin_ListUserQuotas(int fshandle, QVAQuotaStat_t *quotastat)
{
    return QVAdmin_ListUserQuotasWithFlags(fshandle, 0, quotastat);
}

int QVAdmin_ListGroupQuotas(int fshandle, QVAQuotaStat_t *quotastat)
{
    return QVAdmin_ListGroupQuotasWithFlags(fshandle, 0, quotastat);
}

int QVAdmin_GetQuotasState(int fshandle)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", __func__, fshandle);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    uint32_t state = 0, err = 0;
    char rpt[ADMIN_PATH];
    int rc = QvAdLocked(fshandle, [&](int fd) { return FsmQuotas(fd, QUOTA_STATE_QUERY, 0, &state, rpt, &err); });
    // A failed exchange is -1 and so stays distinct from 0, which means that the manager answered
    // and quotas are not enabled. The report text is needed by the request only and is dropped.
    if (rc != 0)
        return -1;
    return state == QUOTA_STATE_ENABLED ? 1 : 0;
}

int QVAdmin_SetQuotasState(int fshandle, int state)
{
    QVA_TRACE("Enter: %s: fshandle=%d state=%d\n", __func__, fshandle, state);
    return -1;
}

int QVAdmin_AdminQuotaDatabase(int fshandle, int op)
{
    QVA_TRACE("Enter: %s: fshandle=%d op=%d\n", __func__, fshandle, op);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    if (!QVAdmin_Privileged())
        return QVA_EPERM;
    uint32_t state = 0, err = 0;
    char rpt[ADMIN_PATH];
    int rc = QvAdLocked(fshandle,
                        [&](int fd) { return FsmQuotaCmd(fd, static_cast<uint32_t>(op), &state, rpt, &err); });
    if (rc != 0)
        return -1;
    // State is tested before err, so disabled quotas give QVA_EOF whatever the error field holds.
    // A busy manager gives QVA_ERETRY, and other errors are folded into -1.
    if (state != QUOTA_STATE_ENABLED)
        return QVA_EOF;
    if (err == STATUS_BUSY)
        return QVA_ERETRY;
    return err == 0 ? 0 : -1;
}

// ---- directory quotas ----

int QVAdmin_GetDirQuotaByName(int fshandle, unsigned int quota_type, char *name, QVAQuotaStat_t *quotastat,
                              char *reason)
{
    QVA_TRACE("Enter: %s: fshandle=%d name=%s\n", __func__, fshandle, name_fits(name) ? name : "");
    QvaReason r(reason);
    DirCommands cmd;
    uint64_t unit;
    int rc = dir_start(fshandle, quota_type, name, r, &cmd, &unit);
    if (rc != 0)
        return rc;
    QuotaAnswer a;
    if (exchange(fshandle, cmd.get, name, &a) != 0) {
        // a.error starts at 0, so the number in this text is 0 unless the exchange got far enough
        // to fill it in.
        reasonf(r, "error talking to the FSM: %d", static_cast<int>(a.error));
        return -1;
    }
    if (refused(a.state == QUOTA_STATE_ENABLED, a.error, kGetOutcomes, r, &rc))
        return rc;
    if (!give(quotastat, a, unit, name, quota_type)) {
        r.set("quota figures out of range");
        return -1;
    }
    return 0;
}

int QVAdmin_ListDirQuotas(int fshandle, unsigned int quota_type, QVAQuotaStat_t *quotastat, char *reason)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", __func__, fshandle);
    QvaReason r(reason);
    DirCommands cmd;
    uint64_t unit;
    // As in the user and group walks, the name in the caller's record is the position of the walk
    // and is sent with the request.
    int rc = dir_start(fshandle, quota_type, quotastat->name, r, &cmd, &unit);
    if (rc != 0)
        return rc;
    QuotaAnswer a;
    if (exchange(fshandle, cmd.list, quotastat->name, &a) != 0) {
        reasonf(r, "error talking to the FSM: %d", static_cast<int>(a.error));
        return -1;
    }
    // rc is reused to take the table's code. QVA_EOF is the normal end of a walk, which is why
    // only that case is traced as OK, even though the reason text is set for it too.
    if (refused(a.state == QUOTA_STATE_ENABLED, a.error, kListOutcomes, r, &rc)) {
        if (rc == QVA_EOF)
            QVA_TRACE(" Exit: OK: %s: fshandle=%d ENOENT or quotas disabled.\n", __func__, fshandle);
        return rc;
    }
    if (!fill(quotastat, a, unit)) {
        r.set("quota figures out of range");
        return -1;
    }
    quotastat->type = quota_type;
    if (a.name[0] == 0) {
        qva_copy_text(quotastat->name, sizeof quotastat->name, "????");
        return -1;
    }
    qva_copy_text(quotastat->name, sizeof quotastat->name, a.name);
    return 0;
}

int QVAdmin_GetDirQuota(int fshandle, unsigned int quota_type, unsigned int path_type, char *path,
                        QVAQuotaStat_t *quotastat, char *reason)
{
    QVA_TRACE("Enter: %s: fshandle=%d path=%s(%u)\n", __func__, fshandle, path ? path : "", path_type);
    QvaReason r(reason);
    char fsname[QVA_NAME_LEN];
    // A path can be resolved only against a named file system, so the handle is first turned into
    // the name. The path then becomes "D:<id>" and the lookup goes on by name.
    if (QVAdmin_FSMHandle2Name(fshandle, fsname) != 0) {
        r.set("invalid fshandle");
        return -1;
    }
    char name[QVA_NAME_LEN];
    int rc = DirQuotaPath2Name(fsname, path_type, path, name, sizeof name, nullptr, r.p);
    // This may be a positive errno as well as -1, because Dir2DID hands back the error of a failed
    // directory open as it is.
    if (rc != 0)
        return rc;
    return QVAdmin_GetDirQuotaByName(fshandle, quota_type, name, quotastat, reason);
}

int QVAdmin_SetDirQuota(int fshandle, unsigned int quota_type, unsigned int path_type, char *path,
                        QVAQuotaStat_t *quotastat, char *reason)
{
    QVA_TRACE("Enter: %s: hdl=%d pth=%s(%d) typ=%d/%d Lim=%ld/%ld/%d\n", __func__, fshandle, path ? path : "",
              static_cast<int>(path_type), static_cast<int>(quota_type), static_cast<int>(quotastat->type),
              static_cast<long>(quotastat->hard_limit), static_cast<long>(quotastat->soft_limit),
              static_cast<int>(quotastat->time_limit));
    QvaReason r(reason);
    DirCommands cmd;
    if (!dir_commands(quota_type, &cmd)) {
        reasonf(r, "Internal Error: Invalid quota type: %u\n", quota_type);
        return -1;
    }
    char fsname[QVA_NAME_LEN];
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0 ||
        QVAdmin_FSMHandle2Name(fshandle, fsname) != 0) {
        r.set("Internal Error: Invalid handle (Set Dir Quota)");
        return -1;
    }
    // The privilege is checked before the path is looked up, so a refused caller causes no
    // directory to be opened.
    if (!QVAdmin_Privileged()) {
        r.set("Access denied (administrator only).");
        return QVA_EPERM;
    }
    uint64_t bs;
    if (block_size(fshandle, &bs) != 0) {
        r.set("Error communicating with the FSM");
        return -1;
    }
    char name[QVA_NAME_LEN];
    int rc = DirQuotaPath2Name(fsname, path_type, path, name, sizeof name, nullptr, r.p);
    if (rc != 0)
        return rc;
    // For file counts the unit is 1, so the limits go through round_up unchanged and the byte
    // figures given to the check are the counts themselves.
    uint64_t unit = dir_unit(quota_type, bs), hard, soft, hard_bytes, soft_bytes;
    if (!round_up(quotastat->hard_limit, unit, &hard, &hard_bytes) ||
        !round_up(quotastat->soft_limit, unit, &soft, &soft_bytes)) {
        r.set("quota limit out of range");
        return -1;
    }
    if (CheckQuotaParameters(hard_bytes, soft_bytes, quotastat->time_limit, r.p, QVA_REASON_LEN) != 0)
        return -1;
    QuotaAnswer a;
    a.hard = hard;
    a.soft = soft;
    a.grace = quotastat->time_limit;
    if (exchange(fshandle, cmd.set, name, &a) != 0) {
        reasonf(r, "Error (%d) communicating with the FSM.", static_cast<int>(a.error));
        return -1;
    }
    if (refused(a.state == QUOTA_STATE_ENABLED, a.error, kSetOutcomes, r, &rc))
        return rc;
    // The caller's record is rewritten from the answer: name becomes the "D:<id>" form, and space
    // limits come back rounded to whole blocks.
    if (!give(quotastat, a, unit, name, quota_type)) {
        r.set("quota figures out of range");
        return -1;
    }
    return 0;
}

// ---- names, paths and name spaces ----

int find_mount(const char *fsname, char *mountpoint, unsigned int mp_len, char *reason)
{
    QvaReason r(reason);
    char table[ADMIN_PATH];
    FILE *f = nullptr;
    // If the table cannot be located or opened, f stays null, the loop is skipped and the caller
    // gets the same "could not find" answer as for a file system that is not mounted.
    if (ZrHostPath("/proc/mounts", table, sizeof table) == 0)
        f = fopen(table, "re");
    // -1 means not found so far, and -2 means found but too long. The difference only keeps the
    // first reason from being overwritten after the loop; callers see -1 for both.
    int rc = -1;
    char *line = nullptr;
    size_t cap = 0;
    while (f != nullptr && getline(&line, &cap, f) > 0) {
        char *save = nullptr;
        char *dev = strtok_r(line, " \t\n", &save);
        char *mp = strtok_r(nullptr, " \t\n", &save);
        char *type = strtok_r(nullptr, " \t\n", &save);
        // Hosted mounts are listed under the host's type.
        if (!ZrHostIsOurFsType(type))
            continue;
        // Decoding has to come after the split: a space inside a field is written as \040, and
        // decoding it earlier would make strtok_r cut the field in two.
        unescape(dev);
        if (strcmp(dev, fsname) != 0)
            continue;
        unescape(mp);
        if (strlen(mp) >= mp_len || strlen(mp) >= ADMIN_PATH) {
            reasonf(r, "mount point of file system '%s' is too long", fsname);
            rc = -2;
            break;
        }
        memcpy(mountpoint, mp, strlen(mp) + 1);
        rc = 0;
        break;
    }
    free(line);
    if (f != nullptr)
        fclose(f);
    if (rc == -1)
        reasonf(r, "could not find mount point for file system '%s'", fsname);
    return rc == 0 ? 0 : -1;
}

int Dir2DID(const char *f_fsname, const char *path, uint64_t *did_out, int *fd_out, char *error_msg)
{
    QvaReason r(error_msg);
    char err[128];
    int fd;
    int e = OpenDir(path, &fd);
    if (e != 0) {
        reasonf(r, "Error opening directory '%s': %s", path, syserr(e, err, sizeof err));
        return e;
    }
    StatReply_t st;
    char fsname[QVA_NAME_LEN];
    // ENOTTY is what a descriptor gives when its file system does not know the request, so it is
    // reported as a foreign file system and not as a failed stat.
    if ((e = ZrApi_ZrFstat(fd, &st)) != 0) {
        if (e == ENOTTY)
            reasonf(r, "Directory '%s' is not on a known file system.\n", path);
        else
            reasonf(r, "Cannot stat directory '%s': %s", path, syserr(e, err, sizeof err));
    } else if ((st.sr_mode & 0xF000) != 0x4000) {
        // The mask takes the file-type bits of the mode, where 0x4000 marks a directory. The
        // branch leaves e at 0, and the call still fails through the shared exit below.
        reasonf(r, "The path '%s' is not a directory", path);
    } else if ((e = ZrApi_GetFsName(fd, fsname, sizeof fsname)) != 0) {
        reasonf(r, "Cannot get file system name of file '%s': %s", path, syserr(e, err, sizeof err));
    } else if (strcmp(fsname, f_fsname) != 0) {
        // An inode number means something only within its own file system. Without this comparison
        // the id of a directory elsewhere would be used as a quota name here.
        reasonf(r, "Directory '%s' is not in file system '%s' (it's in '%s')", path, f_fsname, fsname);
    } else {
        *did_out = st.sr_ino;
        // Ownership of the descriptor passes to a caller that asked for it and must close it;
        // otherwise it is closed here. Only this branch returns without reaching the shared close
        // below.
        if (fd_out != nullptr)
            *fd_out = fd;
        else
            close(fd);
        return 0;
    }
    close(fd);
    return -1;
}

int DirQuotaPath2Name(const char *fsname, unsigned int path_type, char *path, char *name, unsigned int name_len,
                      int *fd_out, char *reason)
{
    // Both outputs are reset before the first check, so each early return leaves an empty name and
    // a descriptor of -1.
    if (name != nullptr && name_len > 0)
        name[0] = 0;
    if (fd_out != nullptr)
        *fd_out = -1;
    QvaReason r(reason);
    if (path == nullptr) {
        r.set("no path given");
        return -1;
    }
    char full[ADMIN_PATH];
    if (path_type == QVA_PATH_RELATIVE) {
        char mp[ADMIN_PATH];
        if (find_mount(fsname, mp, sizeof mp, nullptr) != 0) {
            reasonf(r, "error finding mountpoint for file system '%s'", fsname);
            return -1;
        }
        // A cut path could name a different, existing directory, so truncation is an error.
        // snprintf returns the length it wanted, which makes a result equal to the buffer size too
        // long already.
        if (static_cast<size_t>(snprintf(full, sizeof full, "%s/%s", mp, path)) >= sizeof full) {
            r.set("full path too long");
            return -1;
        }
    } else if (path_type == QVA_PATH_ABSOLUTE) {
        if (strnlen(path, sizeof full) >= sizeof full) {
            r.set("full path too long");
            return -1;
        }
        memcpy(full, path, strlen(path) + 1);
    } else {
        reasonf(r, "unknown path type: %u", path_type);
        return -1;
    }
    uint64_t did;
    int fd;
    int rc = Dir2DID(fsname, full, &did, &fd, r.p);
    if (rc != 0)
        return rc;
    // Inode 1234 gives "D:1234" and needs 7 bytes with the terminator. A null name is allowed for
    // callers that want only the descriptor, as the name-space commands do.
    if (name != nullptr && static_cast<unsigned>(snprintf(name, name_len, "D:%lu", did)) >= name_len) {
        // A shortened id such as "D:123" would name another directory, so the buffer is emptied
        // before the failure is returned.
        name[0] = 0;
        close(fd);
        r.set("name buffer too short");
        return -1;
    }
    if (fd_out != nullptr)
        *fd_out = fd;
    else
        close(fd);
    QVA_TRACE(" Exit: OK: %s: fsname=%s %s -> %lu\n", __func__, fsname, full, did);
    return 0;
}

int QVAdmin_DirQuotaName2Path(const char *fsname, char *name, unsigned int path_type, char *path,
                              unsigned int path_len, char *reason)
{
    if (path != nullptr && path_len > 0)
        path[0] = 0;
    QvaReason r(reason);
    uint64_t did;
    if (name == nullptr || GetValuesByDName(name, &did) != 0) {
        r.set("invalid name");
        return -1;
    }
    if (path_type != QVA_PATH_RELATIVE && path_type != QVA_PATH_ABSOLUTE)
        return -1;
    char mp[ADMIN_PATH];
    if (find_mount(fsname, mp, sizeof mp, r.p) != 0)
        return -1;
    int fd;
    char err[128];
    // The mount point is opened only to have a descriptor on the right file system for the path
    // request. It is closed right after the request, before the result is looked at.
    int e = OpenDir(mp, &fd);
    if (e != 0) {
        reasonf(r, "Error opening mount point '%s': %s", mp, syserr(e, err, sizeof err));
        return -1;
    }
    char found[ZREXT_PATH_MAX] = "";
    e = ZrApi_GetFullPath(fd, 0, did, found, sizeof found);
    close(fd);
    if (e != 0) {
        reasonf(r, "error talking to the FSM: %d", e);
        return -1;
    }
    found[sizeof found - 1] = 0;
    // Avoids both a missing and a doubled slash: mount point "/mnt/x" with "a/b" or with "/a/b"
    // gives "/mnt/x/a/b". For a relative result the path is passed on as it was received.
    const char *sep = found[0] == '/' ? "" : "/";
    int n = path_type == QVA_PATH_RELATIVE ? snprintf(path, path_len, "%s", found)
                                           : snprintf(path, path_len, "%s%s%s", mp, sep, found);
    if (path == nullptr || n < 0 || static_cast<unsigned>(n) >= path_len) {
        if (path != nullptr && path_len > 0)
            path[0] = 0;
        r.set("string too short to hold path");
        return -1;
    }
    QVA_TRACE(" Exit: OK: %s: fsname=%s %lu -> %s\n", __func__, fsname, did, path);
    return 0;
}

int MarkDestroyCreateDirQuotaNameSpace(const char *fsname, unsigned int path_type, char *path, unsigned int command,
                                       char *reason)
{
    QvaReason r(reason);
    // Checked before the path is resolved, so a caller without the privilege opens nothing and
    // learns nothing about the path.
    if (!QVAdmin_Privileged()) {
        r.set("insufficient privileges");
        return QVA_EPERM;
    }
    int fd;
    int rc = DirQuotaPath2Name(fsname, path_type, path, nullptr, 0, &fd, r.p);
    if (rc != 0)
        return rc;
    uint32_t vop = 0;
    // Two results have to be kept apart: rc tells whether the request got through, vop what the
    // manager decided. The descriptor came from DirQuotaPath2Name and is owned here, so it is
    // closed before either is examined.
    rc = ZrApi_DirQuota(fd, command, &vop);
    close(fd);
    if (rc != 0) {
        reasonf(r, "Communications error with the FSM: %d", rc);
        return -1;
    }
    return refused(true, vop, kNameSpaceOutcomes, r, &rc) ? rc : 0;
}

int QVAdmin_CreateDirQuotaNameSpace(const char *fsname, unsigned int path_type, char *path, char *reason)
{
    return MarkDestroyCreateDirQuotaNameSpace(fsname, path_type, path, DIRQUOTA_CREATE, reason);
}

int QVAdmin_DestroyDirQuotaNameSpace(const char *fsname, unsigned int path_type, char *path, char *reason)
{
    return MarkDestroyCreateDirQuotaNameSpace(fsname, path_type, path, DIRQUOTA_DESTROY, reason);
}

int QVAdmin_MarkDirQuotaNameSpace(const char *fsname, unsigned int path_type, char *path, char *reason)
{
    return MarkDestroyCreateDirQuotaNameSpace(fsname, path_type, path, DIRQUOTA_MARK, reason);
}
