// The tree's quota objects: the quotas folder of a file system, its user and
// group quotas and its directory quotas with their name spaces.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include "libqvadmin/qvatree.h"
#include "libutil/zrlog.h"
#include "libutil/zropts.h"

namespace {

// Name of the child that quota_state puts under a folder while quotas are off. quota_rows looks
// for the same name to choose its columns, so both must keep using this constant.
const char STATUS_NODE[] = "Status";

// Guards the union: QVAObjQuota may be read only on these three types, and a status child carries
// QVAObjInfDflt instead.
bool is_quota(const QVAObj_t *o)
{
    return o->QVA_Type == QVAOBJ_TYPE_QUOTA_USER || o->QVA_Type == QVAOBJ_TYPE_QUOTA_GROUP ||
           o->QVA_Type == QVAOBJ_TYPE_QUOTA_DIR;
}

void num(int64_t v, char *buf, size_t sz) { IntToStr64(v, buf, sz); }

// One quota as a row of a quota folder; `dir` adds the path column.
void quota_cells(QVATblRow_t *row, QVAObj_t *o, bool dir)
{
    // A status child has nothing but its text, which goes in column 0 to match the single
    // "Message" header that quota_rows picks for that case.
    if (o->QVA_Type == QVAOBJ_TYPE_INF_DFLT) {
        _QVATree_Cell(row, 0, o->QVA_Union.QVAObjInfDflt.Text, 0);
        return;
    }
    const QVAQuotaStat_t &q = o->QVA_Union.QVAObjQuota.QVAQuotaStat;
    const char *type = dir ? (q.type == QVA_QUOTA_DIR_SPACE ? "Data" : "Files")
                           : (q.type == QVA_QUOTA_USER ? "User" : "Group");
    // One nonzero limit is enough to put the quota in force. With all three at zero the record
    // only reports usage, and the limit columns keep their "Unlimited" defaults.
    bool in_force = q.hard_limit != 0 || q.soft_limit != 0 || q.time_limit != 0;
    char hard[64] = "Unlimited", soft[64] = "Unlimited", grace[64] = "Unlimited", used[64], remain[64] = "";
    const char *message = "";
    num(static_cast<int64_t>(q.amt_used), used, sizeof used);
    if (in_force) {
        num(static_cast<int64_t>(q.hard_limit), hard, sizeof hard);
        num(static_cast<int64_t>(q.soft_limit), soft, sizeof soft);
        QvMinutesToDHM(static_cast<int>(q.time_limit), grace, sizeof grace);
        // The hard limit is tested first because usage at or over it is usually over the soft
        // limit too. The hard test includes equality, the soft one does not: with hard 100 and
        // soft 80, a usage of 80 shows no message, 81 gives the soft limit text and 100 gives
        // "Exceeded!".
        if (q.amt_used >= q.hard_limit) {
            ZrSnprintf(remain, sizeof remain, "Exceeded!");
            message = "!! HARD LIMIT EXCEEDED !!";
        } else if (q.amt_used > q.soft_limit) {
            // The remaining time is in seconds and the formatter takes minutes, so 5400 becomes
            // 90. The expiry test uses the undivided seconds: -30 divides to 0 minutes, yet it
            // still counts as expired.
            QvMinutesToDHM(q.time_remaining / 60, remain, sizeof remain);
            message = q.time_remaining < 0 ? "!! Soft limit expired !!" : "Warning: Soft limit exceeded";
        }
    } else if (dir) {
        // Directory rows spell out "Unlimited" for the remaining time, while user and group rows
        // leave that cell blank.
        ZrSnprintf(remain, sizeof remain, "Unlimited");
    }
    // The running index keeps the cells in header order. With the path cell the message lands in
    // column 8, without it in column 7, so a new column must be added here and in the header and
    // alignment arrays of quota_rows at the same position.
    int c = 0;
    _QVATree_Cell(row, c++, o->QVA_Name, 0);
    _QVATree_Cell(row, c++, type, 0);
    _QVATree_Cell(row, c++, hard, 0);
    _QVATree_Cell(row, c++, soft, 0);
    _QVATree_Cell(row, c++, used, 0);
    _QVATree_Cell(row, c++, grace, 0);
    _QVATree_Cell(row, c++, remain, 0);
    if (dir)
        _QVATree_Cell(row, c++, o->QVA_Union.QVAObjQuota.QVAPath, 0);
    _QVATree_Cell(row, c, message, 0);
}

// These two wrappers fix the `dir` flag, since the row callback passed to _QVATree_FolderRow takes
// just a row and an object.
void fill_user_grp(QVATblRow_t *row, QVAObj_t *o) { quota_cells(row, o, false); }
void fill_dir(QVATblRow_t *row, QVAObj_t *o) { quota_cells(row, o, true); }

// Chooses the column set for a folder and leaves finding and filling the row to
// _QVATree_FolderRow. The choice is made again on each row request, so the columns follow the
// folder's current children.
int quota_rows(QVATree_t *tree, QVAOp_e op, QVAObj_t *obj, void *data, bool dir, char *msg, size_t msgsz)
{
    static const char *const ug_hdr[] = {"Name", "Type", "Limit Hard", "Limit Soft", "Used",
                                         "Grace Period", "Time Remaining", "Message"};
    static const char *const dir_hdr[] = {"Name", "Type", "Limit Hard", "Limit Soft", "Used",
                                          "Grace Period", "Time Remaining", "Path", "Message"};
    // The alignment arrays run parallel to the headers, one entry per column. The counts passed
    // below, 8 or 9, must match the length of both.
    static const uint8_t ug_align[] = {0, 0, 1, 1, 1, 1, 1, 0};
    static const uint8_t dir_align[] = {0, 0, 1, 1, 1, 1, 1, 0, 0};
    static const char *const status_hdr[] = {"Message"};
    // Only the first child is examined. A status child further down the list would leave the full
    // quota columns in place.
    QVAObj_t *first = obj->QVA_Child;
    if (first && first->QVA_Type == QVAOBJ_TYPE_INF_DFLT &&
        strncmp(first->QVA_Name, STATUS_NODE, QVA_OBJ_NAME_LEN) == 0)
        return _QVATree_FolderRow(tree, op, obj, data, status_hdr, 1, nullptr, dir ? fill_dir : fill_user_grp, msg,
                                  msgsz);
    return _QVATree_FolderRow(tree, op, obj, data, dir ? dir_hdr : ug_hdr, dir ? 9 : 8, dir ? dir_align : ug_align,
                              dir ? fill_dir : fill_user_grp, msg, msgsz);
}

// The record into the child of the same name and quota type, made when
// missing.
int quota_child(QVATree_t *tree, QVAObj_t *folder, const QVAQuotaStat_t &q, QVAObjType_e type, QVATreeOpFunc_t op,
                const char *path, char *msg, size_t msgsz)
{
    // Both lambdas below and the error texts use this one bounded copy, so the name searched for
    // is also the name reported.
    char name[QVA_NAME_LEN];
    qva_copy_text(name, sizeof name, q.name);
    int rc = _QVATree_Confirm(
        tree, folder, name, type, op, 0, 0,
        [&](QVAObj_t *k) {
            // The record's own type has to match as well as the name. A directory's Data and Files
            // quotas share a name and the node type QVAOBJ_TYPE_QUOTA_DIR, so without the last
            // test the second would be taken for the first. is_quota comes first so that the union
            // is not read on a status child.
            return is_quota(k) && strncmp(k->QVA_Name, name, QVA_OBJ_NAME_LEN) == 0 &&
                   k->QVA_Union.QVAObjQuota.QVAQuotaStat.type == q.type;
        },
        [&](QVAObj_t *o) {
            // Stores the full record in the node, including the usage and times that the rows show
            // and the limits that a later save sends back. User and group quotas pass an empty
            // path.
            o->QVA_Type = type;
            QVAObjQuota_t &oq = o->QVA_Union.QVAObjQuota;
            oq.QVAQuotaStat = q;
            qva_copy_text(oq.QVAQuotaStat.name, sizeof oq.QVAQuotaStat.name, q.name);
            _QVATree_SetText(oq.QVAPath, sizeof oq.QVAPath, path);
        });
    if (rc == 12)
        _QVATree_Msg(msg, msgsz, "Out of memory on quota '%s'", name);
    else if (rc != 0)
        _QVATree_Msg(msg, msgsz, "Unexpected error inserting node '%s'", name);
    return rc;
}

// The manager's quota state: 1 enabled; 0 shown as the folder's status
// child; otherwise a failure with its message.
int quota_state(QVATree_t *tree, QVAObj_t *obj, int h, int *rc, char *msg, size_t msgsz)
{
    // The result has three ranges: negative is an error, zero means disabled and positive means
    // enabled.
    int st = QVAdmin_GetQuotasState(h);
    if (st < 0) {
        // The negative code is handed on with its sign turned, so -5 reaches the caller as 5. The
        // return value is 0 here as in the disabled case, and callers tell the two apart by `*rc`.
        _QVATree_Msg(msg, msgsz, "Error retrieving Quota State: %s", QVAdmin_Error2String(st));
        *rc = -st;
        return 0;
    }
    // Disabled quotas are not a failure: if the status child can be set, `*rc` is 0 and the
    // refresh ends as a success with that child in the folder.
    if (st == 0) {
        *rc = _QVATree_MsgNode_Set(tree, obj, STATUS_NODE, "Quotas are not enabled.", msg, msgsz);
        return 0;
    }
    *rc = 0;
    return 1;
}

// Lists the users and then the groups from the FSM and merges each record into the folder through
// quota_child. The first error ends both walks, and nodes already merged stay in the tree.
int user_grp_refresh(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    if (quota_state(tree, obj, h, &rc, msg, msgsz)) {
        static const struct {
            int (*list)(int, QVAQuotaStat_t *);
            const char *what;
        } walks[] = {{QVAdmin_ListUserQuotas, "user"}, {QVAdmin_ListGroupQuotas, "group"}};
        for (const auto &w : walks) {
            QVAQuotaStat_t q;
            // Each walk starts with a zeroed record, so the group listing does not begin with the
            // last user's data. Within a walk, each call receives the record as the previous call
            // filled it, so the loop body should leave it unchanged.
            memset(&q, 0, sizeof q);
            int r = QVA_EOF;
            while (rc == 0 && (r = w.list(h, &q)) == 0) {
                // Entries with no usage, limits or remaining time are passed over. One with usage
                // but no limits is kept and appears as "Unlimited", which is also how a deleted
                // quota looks if its user still has files counted.
                if (q.amt_used == 0 && q.hard_limit == 0 && q.soft_limit == 0 && q.time_limit == 0 &&
                    q.time_remaining == 0)
                    continue;
                // The node type follows the type in the record, not the walk that produced it.
                rc = quota_child(tree, obj, q, q.type == QVA_QUOTA_USER ? QVAOBJ_TYPE_QUOTA_USER : QVAOBJ_TYPE_QUOTA_GROUP,
                                 _QVATree_Op_QUOTA_USER_GRP, "", msg, msgsz);
            }
            // This test has to precede the one on `r`. When quota_child fails, `r` is still 0 from
            // the successful list call, and the test below would replace the real message with
            // "Unexpected QVA error 0".
            if (rc != 0)
                break;
            // QVA_EOF is the normal end of a listing; another value here is an error from the list
            // call.
            if (r != QVA_EOF) {
                _QVATree_Msg(msg, msgsz, "Unexpected QVA error %d listing %s quotas", r, w.what);
                rc = r;
                break;
            }
        }
    }
    m.Release();
    return rc;
}

// Creates a quota from a caller's QVAQuotaStat_t. No node is added directly: the closing refresh
// reads the new quota back from the FSM, so the tree shows what the FSM stored.
int user_grp_new(QVATree_t *tree, QVAObj_t *obj, void *data, size_t datasz, char *msg, size_t msgsz)
{
    // The size must match exactly, since the bytes are copied as a whole structure.
    if (!data || datasz != sizeof(QVAQuotaStat_t)) {
        _QVATree_Msg(msg, msgsz, "Internal Error: Bad data size for a new quota");
        return 22;
    }
    QVAQuotaStat_t q;
    // Working on a copy lets the name be terminated without writing to the caller's buffer. The
    // name is used as a C string from here on.
    memcpy(&q, data, sizeof q);
    q.name[sizeof q.name - 1] = 0;
    if (q.type != QVA_QUOTA_USER && q.type != QVA_QUOTA_GROUP) {
        _QVATree_Msg(msg, msgsz, "Bad quota type (%d) adding new quota %s", static_cast<int>(q.type), q.name);
        return 22;
    }
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    rc = q.type == QVA_QUOTA_USER ? QVAdmin_SetUserQuota(h, q.name, &q) : QVAdmin_SetGroupQuota(h, q.name, &q);
    // The hold ends before the refresh because user_grp_refresh takes a hold of its own.
    m.Release();
    // A result of 2 gets its own text, as the likely cause is a mistyped user or group name.
    if (rc == 2) {
        _QVATree_Msg(msg, msgsz, "FSM returned 'Not Found'. Verify %s '%s' exists",
                     q.type == QVA_QUOTA_USER ? "user" : "group", q.name);
        return rc;
    }
    if (rc != 0) {
        _QVATree_Msg(msg, msgsz, "Error %d adding new quota %s", rc, q.name);
        return rc;
    }
    return QVATree_Op(tree, QVA_OP_REFRESH_CHILDREN, obj, nullptr, 0, msg, msgsz);
}

// Save (or, with the limits cleared, delete) one user or group quota.
int user_grp_set(QVATree_t *tree, QVAObj_t *obj, bool clear, char *msg, size_t msgsz)
{
    // A copy is changed and sent, so if the FSM refuses a delete the node still has its old
    // limits.
    QVAQuotaStat_t q = obj->QVA_Union.QVAObjQuota.QVAQuotaStat;
    char name[QVA_NAME_LEN];
    qva_copy_text(name, sizeof name, obj->QVA_Name);
    if (q.type != QVA_QUOTA_USER && q.type != QVA_QUOTA_GROUP) {
        _QVATree_Msg(msg, msgsz, "Bad quota type (%d) for quota %s", static_cast<int>(q.type), name);
        return 22;
    }
    if (clear)
        q.hard_limit = q.soft_limit = q.time_limit = 0;
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    rc = q.type == QVA_QUOTA_USER ? QVAdmin_SetUserQuota(h, name, &q) : QVAdmin_SetGroupQuota(h, name, &q);
    m.Release();
    if (rc != 0) {
        _QVATree_Msg(msg, msgsz, "Error %d updating quota %s", rc, name);
        return rc;
    }
    // The refresh may free this object.
    return QVATree_Op(tree, QVA_OP_REFRESH_CHILDREN, obj->QVA_Parent, nullptr, 0, msg, msgsz);
}

// Runs one listing for space quotas and one for file quotas. The records carry a name but no path,
// so each path is looked up before the node is stored.
int dir_refresh(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    QVAObj_t *fs = m.fs;
    const char *fsname = fs->QVA_Union.QVAObjFS.QVAFsmList.name;
    if (quota_state(tree, obj, h, &rc, msg, msgsz)) {
        for (unsigned type : {unsigned{QVA_QUOTA_DIR_SPACE}, unsigned{QVA_QUOTA_DIR_FILES}}) {
            QVAQuotaStat_t q;
            memset(&q, 0, sizeof q);
            char reason[QVA_REASON_LEN] = "";
            int r = QVA_EOF;
            bool stop = false;
            while (rc == 0 && (r = QVAdmin_ListDirQuotas(h, type, &q, reason)) == 0) {
                if (q.type != QVA_QUOTA_DIR_SPACE && q.type != QVA_QUOTA_DIR_FILES) {
                    _QVATree_Msg(msg, msgsz, "Unexpected dir quota type %d on '%s'", static_cast<int>(q.type),
                                 q.name);
                    stop = true;
                    break;
                }
                char path[QVA_QUOTA_PATH_LEN], why[QVA_REASON_LEN] = "";
                // The path is asked for in relative form and kept that way in the node. dir_save
                // and dir_delete pass it back with QVA_PATH_RELATIVE, so the form must stay the
                // same in all three.
                int pr = QVAdmin_DirQuotaName2Path(fsname, q.name, QVA_PATH_RELATIVE, path, sizeof path, why);
                if (pr != 0) {
                    _QVATree_Msg(msg, msgsz, "Unexpected error (%d) looking for Quota path for '%s'.\n%s", pr, q.name,
                                 why);
                    rc = pr;
                    break;
                }
                rc = quota_child(tree, obj, q, QVAOBJ_TYPE_QUOTA_DIR, _QVATree_Op_QUOTA_DIR, path, msg, msgsz);
            }
            // As with the user and group walks, failures inside the loop are handled before `r` is
            // judged, because `r` is then still 0 and the message is already set.
            if (rc != 0 || stop)
                break;
            if (r != QVA_EOF) {
                _QVATree_Msg(msg, msgsz, "Unexpected QVA error %d listing dir quotas", r);
                rc = r;
                break;
            }
        }
    }
    m.Release();
    return rc;
}

// Takes a whole QVAObjQuota_t, as a directory quota needs its path besides the limits. The name
// space must exist before a limit can be set on it, so the work is two calls in fixed order:
// create, then set.
int dir_new(QVATree_t *tree, QVAObj_t *obj, void *data, size_t datasz, char *msg, size_t msgsz)
{
    if (!data || datasz != sizeof(QVAObjQuota_t)) {
        _QVATree_Msg(msg, msgsz, "Internal Error: Bad data size for a new dir quota");
        return 22;
    }
    QVAObjQuota_t nq;
    memcpy(&nq, data, sizeof nq);
    nq.QVAPath[sizeof nq.QVAPath - 1] = 0;
    QVAQuotaStat_t &q = nq.QVAQuotaStat;
    // Checked before the name space is made, so a refused quota leaves nothing.
    if (q.type != QVA_QUOTA_DIR_SPACE && q.type != QVA_QUOTA_DIR_FILES) {
        _QVATree_Msg(msg, msgsz, "Bad quota type (%d) adding new dir quota %s", static_cast<int>(q.type), nq.QVAPath);
        return 22;
    }
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    QVAObj_t *fs = m.fs;
    char reason[QVA_REASON_LEN] = "";
    rc = QVAdmin_CreateDirQuotaNameSpace(fs->QVA_Union.QVAObjFS.QVAFsmList.name, QVA_PATH_ABSOLUTE, nq.QVAPath,
                                         reason);
    // An existing name space is accepted: a directory that has a Data quota already has one when a
    // Files quota is added.
    if (rc != 0 && rc != QVA_EEXIST) {
        m.Release();
        _QVATree_SetText(msg, msgsz, reason);
        return rc;
    }
    __zrfs_logfn(1, "QVAdmin_SetDirQuota: %s Typ=%d Lim=0x%lx\n", nq.QVAPath, static_cast<int>(q.type),
                 static_cast<unsigned long>(q.hard_limit));
    // Cleared so that text left by the name space call, for example about an existing name space,
    // cannot be shown as the reason for a failure of the next call.
    reason[0] = 0;
    rc = QVAdmin_SetDirQuota(h, q.type, QVA_PATH_ABSOLUTE, nq.QVAPath, &q, reason);
    m.Release();
    if (rc == 2) {
        _QVATree_Msg(msg, msgsz, "FSM returned 'Not Found'. Verify %s '%s' exists",
                     q.type == QVA_QUOTA_DIR_SPACE ? "directory" : "file", nq.QVAPath);
        return rc;
    }
    if (rc != 0) {
        // The FSM's own reason is preferred; the numbered message is used when it gave none.
        if (reason[0])
            _QVATree_SetText(msg, msgsz, reason);
        else
            _QVATree_Msg(msg, msgsz, "Error %d adding new quota %s", rc, nq.QVAPath);
        return rc;
    }
    return QVATree_Op(tree, QVA_OP_REFRESH_CHILDREN, obj, nullptr, 0, msg, msgsz);
}

// Sends the limits held in the node to the FSM. The name space is already there, so unlike dir_new
// this needs no create step.
int dir_save(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    QVAObjQuota_t &oq = obj->QVA_Union.QVAObjQuota;
    QVAQuotaStat_t q = oq.QVAQuotaStat;
    char reason[QVA_REASON_LEN] = "";
    rc = QVAdmin_SetDirQuota(h, q.type, QVA_PATH_RELATIVE, oq.QVAPath, &q, reason);
    m.Release();
    if (rc != 0) {
        _QVATree_Msg(msg, msgsz, "Error (%d) updating quota %s: %s", rc, obj->QVA_Name, reason);
        return rc;
    }
    // The parent is refreshed because it owns the listing; `obj` must not be used after this call,
    // as the refresh may free it.
    return QVATree_Op(tree, QVA_OP_REFRESH_CHILDREN, obj->QVA_Parent, nullptr, 0, msg, msgsz);
}

// Data and Files quotas of one directory share a name space, so deleting one must not take the
// other along. The sibling nodes decide between clearing this kind's limits and destroying the
// name space.
int dir_delete(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    QVAObj_t *fs = m.fs;
    QVAObjQuota_t &oq = obj->QVA_Union.QVAObjQuota;
    uint32_t other = oq.QVAQuotaStat.type == QVA_QUOTA_DIR_SPACE ? QVA_QUOTA_DIR_FILES : QVA_QUOTA_DIR_SPACE;
    const QVAObj_t *twin = nullptr;
    // Looks among the siblings for the same name with the other type. An object without a parent
    // simply has no twin.
    for (QVAObj_t *k = obj->QVA_Parent ? obj->QVA_Parent->QVA_Child : nullptr; k; k = k->QVA_SibRight)
        if (k->QVA_Type == QVAOBJ_TYPE_QUOTA_DIR && strncmp(k->QVA_Name, obj->QVA_Name, QVA_OBJ_NAME_LEN) == 0 &&
            k->QVA_Union.QVAObjQuota.QVAQuotaStat.type == other) {
            twin = k;
            break;
        }
    const QVAQuotaStat_t *tq = twin ? &twin->QVA_Union.QVAObjQuota.QVAQuotaStat : nullptr;
    char reason[QVA_REASON_LEN] = "";
    // A twin counts only if it has a limit. If Data is deleted while Files has a hard limit of
    // 500, just the Data limits are cleared; if the Files limits are all 0, the name space is
    // destroyed.
    if (tq && (tq->hard_limit != 0 || tq->soft_limit != 0 || tq->time_limit != 0)) {
        // The other kind still limits the directory: only this kind goes.
        QVAQuotaStat_t q = oq.QVAQuotaStat;
        q.hard_limit = q.soft_limit = q.time_limit = 0;
        rc = QVAdmin_SetDirQuota(h, q.type, QVA_PATH_RELATIVE, oq.QVAPath, &q, reason);
        if (rc != 0)
            _QVATree_Msg(msg, msgsz, "Error %d updating quota %s", rc, obj->QVA_Name);
    } else {
        rc = QVAdmin_DestroyDirQuotaNameSpace(fs->QVA_Union.QVAObjFS.QVAFsmList.name, QVA_PATH_RELATIVE, oq.QVAPath,
                                              reason);
        if (rc != 0)
            _QVATree_Msg(msg, msgsz, "Error %d deleting quota namespace %s", rc, oq.QVAPath);
    }
    m.Release();
    // On failure the tree is left as it was, so the quota stays visible.
    if (rc != 0)
        return rc;
    return QVATree_Op(tree, QVA_OP_REFRESH_CHILDREN, obj->QVA_Parent, nullptr, 0, msg, msgsz);
}

// Writes to the request only to grant it. On a refusal the result field keeps the value the caller
// put there, so the caller must set it beforehand.
void allow(void *data, bool yes)
{
    if (yes)
        static_cast<QVAOp_OpAllow_t *>(data)->IsOpAllowedRes = OP_IS_ALLOWED;
}

// For QVA_OP_ALLOW, `data` is a QVAOp_OpAllow_t that names the operation in question and also
// receives the answer. It is used without a null test, so the caller must supply one.
QVAOp_e asked(void *data) { return static_cast<QVAOp_OpAllow_t *>(data)->QVAOp; }

// Answers the menu question for a single quota. NEW is granted here too, while the creation itself
// is done by the folder handlers.
bool one_quota_allows(QVAOp_e q) { return q == QVA_OP_NEW || q == QVA_OP_DELETE || q == QVA_OP_PROPERTIES; }

const char *const quota_all_hdr[] = {"Name", "Description"};

void fill_quota_all(QVATblRow_t *row, QVAObj_t *o)
{
    _QVATree_Cell(row, 0, o->QVA_Name, 0);
    _QVATree_Cell(row, 1,
                  o->QVA_Type == QVAOBJ_TYPE_QUOTA_USER_GRP_ALL ? "User & Group Quotas" : "Directory Quotas", 0);
}

// Both quota folders: rows, refresh, a new quota, and NEW on the menu.
int quota_folder(QVATree_t *tree, QVAOp_e op, QVAObj_t *obj, void *data, size_t datasz, bool dir, char *msg,
                 size_t msgsz)
{
    switch (op) {
    case QVA_OP_LV_ROW_GETBYOBJ:
    case QVA_OP_LV_ROW_GETBYNBR:
        return quota_rows(tree, op, obj, data, dir, msg, msgsz);
    case QVA_OP_REFRESH_CHILDREN:
        return dir ? dir_refresh(tree, obj, msg, msgsz) : user_grp_refresh(tree, obj, msg, msgsz);
    case QVA_OP_NEW:
        return dir ? dir_new(tree, obj, data, datasz, msg, msgsz) : user_grp_new(tree, obj, data, datasz, msg, msgsz);
    // A folder grants NEW and nothing else, because deleting and editing belong to the single
    // quotas under it.
    case QVA_OP_ALLOW:
        allow(data, asked(data) == QVA_OP_NEW);
        return 0;
    default:
        return 19;
    }
}

}  // namespace

// Handles the top quotas node, whose children are two fixed folders. Its refresh makes no FSM
// call; the quotas are read when the folders themselves are refreshed.
int _QVATree_Op_QUOTA_ALL(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                          size_t ErrMsgSz)
{
    switch (QVAOp) {
    case QVA_OP_LV_ROW_GETBYOBJ:
    case QVA_OP_LV_ROW_GETBYNBR:
        return _QVATree_FolderRow(QVATree, QVAOp, QVAObj, Data, quota_all_hdr, 2, nullptr, fill_quota_all, ErrMsg,
                                  ErrMsgSz);
    case QVA_OP_REFRESH_CHILDREN: {
        static const struct {
            const char *name;
            QVAObjType_e type;
            QVATreeOpFunc_t op;
        } kids[] = {{"Users & Groups", QVAOBJ_TYPE_QUOTA_USER_GRP_ALL, _QVATree_Op_QUOTA_USER_GRP_ALL},
                    {"Directories", QVAOBJ_TYPE_QUOTA_DIR_ALL, _QVATree_Op_QUOTA_DIR_ALL}};
        // Stops at the first folder that cannot be made, so "Directories" is not tried if "Users &
        // Groups" fails. Codes other than 12 are returned without a message being written here.
        for (const auto &k : kids) {
            int rc = _QVATree_EnsureFolder(QVATree, QVAObj, k.name, k.type, k.op, 0);
            if (rc == 12)
                _QVATree_Msg(ErrMsg, ErrMsgSz, "Out of memory Quota node '%s'", k.name);
            if (rc != 0)
                return rc;
        }
        return 0;
    }
    default:
        return 19;
    }
}

int _QVATree_Op_QUOTA_USER_GRP_ALL(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t DataSz,
                                   char *ErrMsg, size_t ErrMsgSz)
{
    return quota_folder(QVATree, QVAOp, QVAObj, Data, DataSz, false, ErrMsg, ErrMsgSz);
}

int _QVATree_Op_QUOTA_USER_GRP(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t,
                               char *ErrMsg, size_t ErrMsgSz)
{
    switch (QVAOp) {
    // Deleting a user or group quota is a save with all limits at zero, which is why both
    // operations share one function.
    case QVA_OP_SAVE:
    case QVA_OP_DELETE:
        return user_grp_set(QVATree, QVAObj, QVAOp == QVA_OP_DELETE, ErrMsg, ErrMsgSz);
    case QVA_OP_ALLOW:
        allow(Data, one_quota_allows(asked(Data)));
        return 0;
    default:
        return 19;
    }
}

int _QVATree_Op_QUOTA_DIR_ALL(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t DataSz,
                              char *ErrMsg, size_t ErrMsgSz)
{
    return quota_folder(QVATree, QVAOp, QVAObj, Data, DataSz, true, ErrMsg, ErrMsgSz);
}

int _QVATree_Op_QUOTA_DIR(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                          size_t ErrMsgSz)
{
    switch (QVAOp) {
    case QVA_OP_SAVE:
        return dir_save(QVATree, QVAObj, ErrMsg, ErrMsgSz);
    // Unlike user and group quotas, a directory quota has a separate delete path, because its name
    // space may have to go as well.
    case QVA_OP_DELETE:
        return dir_delete(QVATree, QVAObj, ErrMsg, ErrMsgSz);
    case QVA_OP_ALLOW:
        allow(Data, one_quota_allows(asked(Data)));
        return 0;
    default:
        return 19;
    }
}
