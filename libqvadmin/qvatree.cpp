// The administration object tree: objects and their order, the dispatcher
// with its status notifications and default operations, refresh, the current
// directory, the connection helpers, the root and computer objects, and the
// recent connections file.
#include "libqvadmin/qvatree.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include "libutil/zrcfgfile.h"
#include "libutil/zrlog.h"
#include "libutil/zropts.h"
#include "libutil/zrpanic.h"

// Written as a single expression so it can stand wherever a call can. The condition is evaluated
// once, and its source text is handed to DoPanic as the message.
#define QVATREE_ASSERT(expr) ((expr) ? (void)0 : DoPanic("ASSERT failed ", #expr, 1, __FILE__, __LINE__))

namespace {

// Name given to the placeholder child that marks a folder as not yet read. The code recognises
// placeholders by their type, not by this text.
const char NEED_REFRESH[] = "_NEED_REFRESH_";
const char RECENT_FILE[] = "/cfg.zrntadmin";
const char RECENT_PREFIX[] = "RecentConn";

// Loaded into the first tree that refreshes its root in the process.
std::atomic<bool> recent_loaded{false};

// Indexed directly by object type, so the order must follow the type values exactly. Values
// without a display text hold an empty string to keep later entries in place.
const char *const type_texts[] = {
    "<Invalid>", "<Free>", "<Dummy>", "", "Value", "All", "", "Computer",
    "All File Systems", "File System (Active)", "File System (Standby)", "File System (Down)",
    "All Disks", "Disk", "All Stripe Groups", "Stripe Group (Online)", "Stripe Group (Offline)",
    "Stripe Group (Disabled)", "All Quotas", "", "Quota (User)", "Quota (Group)", "", "Quota (Directory)",
    "All Clients", "Client", "Quality of Service", "Quality of Service", "Debug", "<Last>",
};
// Indexes run from 0 through _QVAOBJ_TYPE_LAST_ inclusive, hence the extra one. This catches a
// missing or surplus entry at build time, but not two entries in the wrong order.
static_assert(sizeof type_texts / sizeof type_texts[0] == _QVAOBJ_TYPE_LAST_ + 1);

// The word status messages use, or null for the operations that show none.
const char *op_word(QVAOp_e op)
{
    switch (op) {
    case QVA_OP_LV_ROW_GETBYOBJ:
    case QVA_OP_LV_ROW_GETBYNBR:
    case QVA_OP_ALLOW:
        return nullptr;
    case QVA_OP_REFRESH_NODE:
    case QVA_OP_REFRESH_CHILDREN:
    case QVA_OP_REFRESH:
        return "Refresh";
    case QVA_OP_NEW:
        return "Creating";
    case QVA_OP_OPEN:
        return "Open";
    case QVA_OP_SAVE:
        return "Save";
    case QVA_OP_CLOSE:
        return "Close";
    case QVA_OP_DELETE:
        return "Delete";
    case QVA_OP_START:
        return "Start";
    case QVA_OP_STOP:
        return "Stop";
    case QVA_OP_FAILOVER:
        return "Failover";
    case QVA_OP_ACTIVATE:
        return "Activate";
    case QVA_OP_PROPERTIES:
        return "Properties";
    default:
        return "Unknown Operation";
    }
}

// Accepts null, so callers can pass a child or head pointer without checking whether the list is
// empty.
bool is_dummy(const QVAObj_t *o) { return o && o->QVA_Type == _QVAOBJ_TYPE_DUMMY_; }

// Folders first, each group in byte order of the name: true when `a` may
// stand before `b` (equal names keep insertion order).
bool sorts_before_or_equal(const QVAObj_t *a, const QVAObj_t *b)
{
    // A folder "z" goes before a non-folder "a", because the names are compared only when both are
    // of the same kind.
    if (a->QVA_IsDir != b->QVA_IsDir)
        return a->QVA_IsDir != 0;
    // Zero counts as true here, so the walk in QVATree_Insert passes equal names and puts the
    // newcomer after them.
    return strncmp(a->QVA_Name, b->QVA_Name, QVA_OBJ_NAME_LEN) <= 0;
}

// A computer as the root's NEW and the recent connections make it.
QVAObj_t *new_computer(const char *host)
{
    // The object comes zeroed and unlinked. The caller owns it until QVATree_Insert links it into
    // a tree.
    QVAObj_t *c = QVAObj_Alloc(_QVATree_Op_COMPUTER);
    if (!c)
        return nullptr;
    _QVATree_SetText(c->QVA_Name, sizeof c->QVA_Name, host);
    _QVATree_SetText(c->QVA_Union.QVAConn.QVAC_hostname, sizeof c->QVA_Union.QVAConn.QVAC_hostname, host);
    c->QVA_Type = QVAOBJ_TYPE_COMPUTER;
    c->QVA_IsDir = 1;
    c->QVA_SubDirsAllowed = 1;
    // Zeroed memory would leave 0 here, which _QVAConn_NSDisonnect would take for an open
    // connection. -1 is the value for none.
    c->QVA_Union.QVAConn.QVAC_fd = -1;
    c->QVA_Union.QVAConn.QVAC_conntype = QVACONN_TYPE_NSCON;
    return c;
}

void recent_path(char *path, size_t sz) { ZrSnprintf(path, sz, "%s%s", GetZrfsConfigDir(), RECENT_FILE); }

// "RecentConn" followed by digits only: every number a save ever wrote.
bool is_recent_entry(const char *name)
{
    if (!name || strncmp(name, RECENT_PREFIX, sizeof RECENT_PREFIX - 1) != 0)
        return false;
    const char *p = name + sizeof RECENT_PREFIX - 1;
    // The bare prefix is refused: "RecentConn12" is an entry, while "RecentConn" and
    // "RecentConn1a" are not.
    if (!*p)
        return false;
    for (; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

int recent_load(QVATree_t *tree, QVAObj_t *prnt, char *msg, size_t msgsz)
{
    // The flag covers the whole process, so once one tree has loaded the list, any later tree gets
    // success and no computers from here.
    if (recent_loaded.load())
        return 0;
    if (!tree || !prnt) {
        _QVATree_Msg(msg, msgsz, "Internal Error: Bad tree/prnt on initial load.");
        return 22;
    }
    char path[1024];
    recent_path(path, sizeof path);
    QvfsCfg_t *cfg = nullptr;
    int rc = QvfsCfgOpen(path, QVFS_FLGS_RDWR_CREATE, QVFSCFG_TYPE_NAMEVAL, &cfg, msg, msgsz);
    if (rc != 0)
        return rc;
    int status = 0;
    // Numbers are tried from 0 upward and the first one that cannot be found ends the list. With
    // entries 0, 1 and 3, only 0 and 1 are loaded, which is why recent_save numbers without gaps.
    for (int n = 0;; n++) {
        char name[32];
        ZrSnprintf(name, sizeof name, "%s%d", RECENT_PREFIX, n);
        CfgEnt_t *ent = nullptr;
        int idx = -1;
        if (QvfsCfgFind(cfg, name, nullptr, nullptr, &ent, &idx) != 0) {
            // Set only when the end of the list is reached. A failed open or a memory shortage
            // leaves it false, so a later call can try again.
            recent_loaded = true;
            break;
        }
        const char *host = ent->QvfsCfgVals[0] ? ent->QvfsCfgVals[0] : "";
        QVAObj_t *c = new_computer(host);
        if (!c) {
            _QVATree_Msg(msg, msgsz, "Out of memory on initial load");
            status = 12;
            break;
        }
        // A computer that cannot be attached is dropped and the loop goes on; only the text in msg
        // tells of it, not the return value. QVATree_FreeBranch is used because the insert can
        // fail after the object is already linked.
        if (QVATree_Insert(tree, prnt, c) != 0) {
            QVATree_FreeBranch(tree, &c);
            _QVATree_Msg(msg, msgsz, "Failed to attach recently used object %s", host);
        }
    }
    // The close gets its own buffer so that a message already placed in msg survives.
    char closemsg[256] = "";
    int crc = QvfsCfgClose(&cfg, 0, closemsg, sizeof closemsg);
    // A memory shortage is reported as such, not as the close's success.
    return status != 0 ? status : crc;
}

int recent_save(QVATree_t *tree, QVAObj_t *prnt, char *msg, size_t msgsz)
{
    (void)tree;
    if (!prnt) {
        _QVATree_Msg(msg, msgsz, "Internal Error: Invalid parent.  Save recent conns");
        return 22;
    }
    char path[1024];
    recent_path(path, sizeof path);
    QvfsCfg_t *cfg = nullptr;
    int rc = QvfsCfgOpen(path, QVFS_FLGS_RDWR_CREATE, QVFSCFG_TYPE_NAMEVAL, &cfg, msg, msgsz);
    if (rc != 0)
        return rc;
    // Every numbered entry goes, whatever its number: one left above the
    // new count would shadow nothing now but come back on a later load.
    for (int idx = 0;;) {
        CfgEnt_t *ent = nullptr;
        if (QvfsCfgEnum(cfg, idx, &ent) != 0)
            break;
        // After a removal idx stays put, since the following entry is expected to move into the
        // same position. Entries that are not recent connections are stepped over and kept.
        if (is_recent_entry(ent->QvfsCfgName)) {
            if (QvfsCfgRemove(cfg, idx) != 0)
                break;
        } else {
            idx++;
        }
    }
    int status = 0, i = 0;
    // Entries are written in tree order, which is the sorted order of the names and not the order
    // in which the computers were added.
    for (QVAObj_t *c = prnt->QVA_Child; c; c = c->QVA_SibRight) {
        if (c->QVA_Type != QVAOBJ_TYPE_COMPUTER)
            continue;
        char name[32];
        // The counter advances only for computers, so other children leave no hole in the
        // numbering that recent_load depends on.
        ZrSnprintf(name, sizeof name, "%s%d", RECENT_PREFIX, i++);
        const char *vals[2] = {c->QVA_Name, nullptr};
        status = QvfsCfgInsert(cfg, -1, name, vals, nullptr, msg, msgsz);
        if (status != 0)
            break;
    }
    char closemsg[256] = "";
    int crc = QvfsCfgClose(&cfg, 1, closemsg, sizeof closemsg);
    // A failed close takes precedence over an earlier insert error: both its code and its message
    // replace what was there.
    if (crc != 0) {
        _QVATree_SetText(msg, msgsz, closemsg);
        return crc;
    }
    // An entry that could not be written is a failed save.
    return status;
}

}  // namespace

// ---- texts ----

void _QVATree_SetText(char *Field, size_t FieldSz, const char *Text)
{
    if (!Field || FieldSz == 0)
        return;
    // Null text clears the field, so callers can pass optional strings straight through.
    qva_copy_text(Field, FieldSz, Text ? Text : "");
}

void _QVATree_Msg(char *ErrMsg, size_t ErrMsgSz, const char *Fmt, ...)
{
    // Error buffers are optional throughout. Callers that do not want the text pass null and 0, as
    // the connection helpers do when cleaning up.
    if (!ErrMsg || ErrMsgSz == 0)
        return;
    va_list ap;
    va_start(ap, Fmt);
    // Text too long for the buffer is cut, and the result is still terminated.
    vsnprintf(ErrMsg, ErrMsgSz, Fmt, ap);
    va_end(ap);
}

const char *QVAObjType_to_str(int Type)
{
    // The upper bound itself is valid because the table has an entry for it. Out-of-range values
    // give an empty string rather than null, so the result can be copied or printed directly.
    if (Type < 0 || Type > _QVAOBJ_TYPE_LAST_)
        return "";
    return type_texts[Type];
}

// ---- tree and objects ----

void _QVATree_Notify(QVATree_t *QVATree, QVANotifyCmd_e Cmd, QVAObj_t *QVAObj)
{
    if (!QVATree || !QVATree->GUI_NotifyFunc)
        return;
    // The record lives on this stack frame. A receiver that needs its contents later must copy
    // them before returning.
    QVANotify_t n = {Cmd, QVATree, QVAObj};
    QVATree->GUI_NotifyFunc(&n);
}

QVAObj_t *QVAObj_Alloc(QVATreeOpFunc_t OpFunc)
{
    // Zeroed memory gives null links, a cleared stale mark and type 0, so callers set only what
    // differs.
    QVAObj_t *o = static_cast<QVAObj_t *>(calloc(1, sizeof(QVAObj_t)));
    if (!o)
        return nullptr;
    o->QVATreeOpFunc = OpFunc;
    o->QVA_ReadOnly = 1;
    return o;
}

void QVAObj_Free(QVAObj_t **QVAObjPtr)
{
    if (!QVAObjPtr || !*QVAObjPtr)
        return;
    QVAObj_t *QVAObj = *QVAObjPtr;
    // Only a fully detached object without children may be freed; otherwise neighbours or children
    // would keep pointers to released memory. Linked objects go through QVATree_FreeBranch, which
    // detaches first.
    QVATREE_ASSERT(QVAObj->QVA_Parent == NULL);
    QVATREE_ASSERT(QVAObj->QVA_Child == NULL);
    QVATREE_ASSERT(QVAObj->QVA_SibLeft == NULL);
    QVATREE_ASSERT(QVAObj->QVA_SibRight == NULL);
    memset(QVAObj, 0, sizeof *QVAObj);
    QVAObj->QVA_Type = _QVAOBJ_TYPE_FREED_;
    free(QVAObj);
    *QVAObjPtr = nullptr;
}

QVATree_t *QVATree_Alloc(void)
{
    QVATree_t *t = static_cast<QVATree_t *>(calloc(1, sizeof(QVATree_t)));
    if (!t)
        return nullptr;
    QVAObj_t *root = QVAObj_Alloc(_QVATree_Op_ROOT);
    if (!root) {
        free(t);
        return nullptr;
    }
    _QVATree_SetText(root->QVA_Name, sizeof root->QVA_Name, "Connections");
    root->QVA_Type = QVAOBJ_TYPE_ROOT;
    root->QVA_IsDir = 1;
    root->QVA_SubDirsAllowed = 1;
    // The insert can report an error after linking the root, when only its placeholder could not
    // be made. Such a tree is kept, and it is given up only if the root was not linked.
    if (QVATree_Insert(t, nullptr, root) != 0 && !t->QVAObj_Root) {
        QVAObj_Free(&root);
        free(t);
        return nullptr;
    }
    // Set directly, without the refresh and notification of QVATree_Currdir_Set; no notify
    // function can be registered yet at this point.
    t->QVAObj_Currdir = root;
    return t;
}

void QVATree_Free(QVATree_t **QVATree)
{
    if (!QVATree || !*QVATree)
        return;
    QVATree_t *t = *QVATree;
    // Freeing the top object moves QVAObj_Root to its right sibling, so the loop ends when the top
    // level is empty. Detach notifications still go out here, so the notify function must remain
    // usable until this returns.
    while (t->QVAObj_Root) {
        QVAObj_t *top = t->QVAObj_Root;
        QVATree_FreeBranch(t, &top);
    }
    free(t);
    *QVATree = nullptr;
}

void QVATree_GUI_DocHndlSet(QVATree_t *QVATree, void *GUI_DocHndl)
{
    if (QVATree)
        QVATree->GUI_DocHndl = GUI_DocHndl;
}

void QVATree_NotifyFuncSet(QVATree_t *QVATree, QVANotifyFunc_t NotifyFunc)
{
    if (QVATree)
        QVATree->GUI_NotifyFunc = NotifyFunc;
}

// The result can be null even for a valid tree, because detaching the current directory clears it.
QVAObj_t *QVATree_Currdir_Get(QVATree_t *QVATree) { return QVATree ? QVATree->QVAObj_Currdir : nullptr; }

// Links an unattached object into the sorted child list of QVAPrnt, or into the top level when
// QVAPrnt is null. On success the tree owns the object. A non-zero result does not prove it was
// left out: callers test QVA_Parent to see whether it was linked before the placeholder failed.
int QVATree_Insert(QVATree_t *QVATree, QVAObj_t *QVAPrnt, QVAObj_t *QVAObj)
{
    if (!QVATree || !QVAObj)
        return 22;
    QVATREE_ASSERT(QVAObj->QVA_Parent == NULL);
    QVATREE_ASSERT(QVAObj->QVA_SibLeft == NULL);
    QVATREE_ASSERT(QVAObj->QVA_SibRight == NULL);
    // A pointer to the list head lets both levels share the code below, and it sees the new head
    // after the placeholder is removed.
    QVAObj_t **head = QVAPrnt ? &QVAPrnt->QVA_Child : &QVATree->QVAObj_Root;
    // The first real child replaces the placeholder. Only the head is checked, where a placeholder
    // stands when it is the sole child.
    if (is_dummy(*head)) {
        QVAObj_t *ph = *head;
        QVATree_FreeBranch(QVATree, &ph);
    }
    QVAObj_t *after = nullptr;
    // Finds the last object the newcomer must follow. Inserting folder "B" among folders "A" and
    // "C" passes "A" and stops at "C", so after is "A". Null means the newcomer becomes the head.
    for (QVAObj_t *o = *head; o && sorts_before_or_equal(o, QVAObj); o = o->QVA_SibRight)
        after = o;
    QVAObj->QVA_Parent = QVAPrnt;
    QVAObj->QVA_SibLeft = after;
    // Must be read before the left neighbour or the head is redirected below, or the rest of the
    // list would be lost.
    QVAObj->QVA_SibRight = after ? after->QVA_SibRight : *head;
    if (QVAObj->QVA_SibRight)
        QVAObj->QVA_SibRight->QVA_SibLeft = QVAObj;
    if (after)
        after->QVA_SibRight = QVAObj;
    else
        *head = QVAObj;
    // Sent once all links are set, so the receiver can look at the neighbours, and before the
    // placeholder is added, so a parent is announced ahead of its child.
    _QVATree_Notify(QVATree, QVANOTIFY_INSERT, QVAObj);
    // A new folder gets a placeholder so that it shows as having content before it is read. If
    // this fails, the folder itself stays linked although an error is returned.
    if (!is_dummy(QVAObj) && QVAObj->QVA_IsDir && QVAObj->QVA_SubDirsAllowed)
        return _QVATree_Insert_Dummy_Child(QVATree, QVAObj);
    return 0;
}

int _QVATree_Insert_Dummy_Child(QVATree_t *QVATree, QVAObj_t *QVAPrnt)
{
    QVAObj_t *d = QVAObj_Alloc(_QVATree_Op_DUMMY);
    if (!d)
        return 12;
    d->QVA_Type = _QVAOBJ_TYPE_DUMMY_;
    d->QVA_IsDir = 1;
    _QVATree_SetText(d->QVA_Name, sizeof d->QVA_Name, NEED_REFRESH);
    // The recursion stops here, because QVATree_Insert adds no child beneath a placeholder.
    return QVATree_Insert(QVATree, QVAPrnt, d);
}

// Unlinks one childless object without freeing it; ownership passes back to the caller.
void QVATree_DetachNode(QVATree_t *QVATree, QVAObj_t *QVAObj)
{
    if (!QVATree || !QVAObj)
        return;
    QVATREE_ASSERT(QVAObj->QVA_Child == NULL);
    // Cleared so that the tree does not keep pointing at an object that is about to leave it.
    if (QVATree->QVAObj_Currdir == QVAObj)
        QVATree->QVAObj_Currdir = nullptr;
    // With a left sibling that sibling is redirected; otherwise the object was first in its list,
    // so the parent's child pointer or the tree's root pointer moves on.
    if (QVAObj->QVA_SibLeft)
        QVAObj->QVA_SibLeft->QVA_SibRight = QVAObj->QVA_SibRight;
    else if (QVAObj->QVA_Parent)
        QVAObj->QVA_Parent->QVA_Child = QVAObj->QVA_SibRight;
    else if (QVATree->QVAObj_Root == QVAObj)
        QVATree->QVAObj_Root = QVAObj->QVA_SibRight;
    if (QVAObj->QVA_SibRight)
        QVAObj->QVA_SibRight->QVA_SibLeft = QVAObj->QVA_SibLeft;
    QVAObj->QVA_Parent = QVAObj->QVA_SibLeft = QVAObj->QVA_SibRight = nullptr;
    // The links are already cleared, so the receiver can no longer learn from the object where it
    // used to stand.
    _QVATree_Notify(QVATree, QVANOTIFY_DETACH, QVAObj);
}

// Frees the children before their parent, as both the detach and the free demand. The tree must
// not be null for a linked object: QVATree_DetachNode would then do nothing and the assertions in
// QVAObj_Free would fail.
void QVATree_FreeBranch(QVATree_t *QVATree, QVAObj_t **QVAObj)
{
    if (!QVAObj || !*QVAObj)
        return;
    QVAObj_t *o = *QVAObj;
    // Each pass removes the first child, which makes the next sibling the first, so no separate
    // iterator can go stale.
    while (o->QVA_Child) {
        QVAObj_t *c = o->QVA_Child;
        QVATree_FreeBranch(QVATree, &c);
    }
    QVATree_DetachNode(QVATree, o);
    QVAObj_Free(QVAObj);
}

// Searches one level only. With QVAStart the search begins at that object, itself included, and
// moves right; otherwise it begins at the first child. Returns 0 when found, 2 when not and 22 for
// unusable arguments; Found may be null for a mere existence test.
int QVATree_FindChild(QVAObj_t *QVAPrnt, QVAObj_t *QVAStart, const char *Name, QVAObj_t **Found)
{
    if (Found)
        *Found = nullptr;
    if (!QVAStart && (!QVAPrnt || !Name))
        return 22;
    if (!Name)
        return 22;
    for (QVAObj_t *o = QVAStart ? QVAStart : QVAPrnt->QVA_Child; o; o = o->QVA_SibRight)
        if (strncmp(o->QVA_Name, Name, QVA_OBJ_NAME_LEN) == 0) {
            if (Found)
                *Found = o;
            return 0;
        }
    return 2;
}

QVAObj_t *QVATree_FindChildByType(QVATree_t *, QVAObj_t *QVAObj, QVAObjType_e Type)
{
    for (QVAObj_t *o = QVAObj ? QVAObj->QVA_Child : nullptr; o; o = o->QVA_SibRight)
        if (o->QVA_Type == Type)
            return o;
    return nullptr;
}

// The search starts with the object itself, so a computer finds itself. The tree argument is
// unused and may be null.
QVAObj_t *QVATree_FindPrntByType(QVATree_t *, QVAObj_t *QVAObj, QVAObjType_e Type)
{
    for (QVAObj_t *o = QVAObj; o; o = o->QVA_Parent)
        if (o->QVA_Type == Type)
            return o;
    return nullptr;
}

QVAObj_t *QVATree_FindChildByNbr(QVATree_t *, QVAObj_t *QVAPrnt, int RowNbr)
{
    QVAObj_t *o = QVAPrnt ? QVAPrnt->QVA_Child : nullptr;
    // Rows count from 1: for row 3 the loop steps twice from the first child. Row 0 also gives the
    // first child, which _QVATree_Op_Default relies on, and a row past the end gives null.
    for (int n = 1; o && n < RowNbr; n++)
        o = o->QVA_SibRight;
    return o;
}

// First half of a mark and sweep. Each child is marked stale, the refresh confirms those that
// still exist through _QVATree_Refresh_Updated, and _QVATree_RefreshChildren_End removes the rest.
// Children created in between start unmarked and so survive.
void _QVATree_RefreshChildren_Begin(QVATree_t *, QVAObj_t *QVAPrnt)
{
    for (QVAObj_t *o = QVAPrnt ? QVAPrnt->QVA_Child : nullptr; o; o = o->QVA_SibRight)
        o->QVA_IsStale = 1;
}

void _QVATree_RefreshChildren_End(QVATree_t *QVATree, QVAObj_t *QVAPrnt)
{
    QVAObj_t *o = QVAPrnt ? QVAPrnt->QVA_Child : nullptr;
    while (o) {
        // Taken before the free, since afterwards the object and its sibling link are gone.
        QVAObj_t *next = o->QVA_SibRight;
        if (o->QVA_IsStale)
            QVATree_FreeBranch(QVATree, &o);
        o = next;
    }
}

void _QVATree_Refresh_Updated(QVAObj_t *QVAObj)
{
    if (QVAObj)
        QVAObj->QVA_IsStale = 0;
}

// ---- rows ----

int _Default_QVATblRow_Fm_Obj(QVATblRow_t *Row)
{
    Row->QVAColCnt = 2;
    // Row 0 is the heading. Requests by object arrive with row number -1 from QVATree_Op, so they
    // are never mistaken for it.
    if (Row->QVATblRowNbr == 0) {
        _QVATree_SetText(Row->QVACol[0].Text, QVA_CELL_TEXT_LEN, "Name");
        _QVATree_SetText(Row->QVACol[1].Text, QVA_CELL_TEXT_LEN, "Type");
        return 0;
    }
    const QVAObj_t *o = Row->QVAObj;
    // A missing object still makes a displayable row and counts as success.
    if (!o) {
        _QVATree_SetText(Row->QVACol[0].Text, QVA_CELL_TEXT_LEN, "<No Object>");
        _QVATree_SetText(Row->QVACol[1].Text, QVA_CELL_TEXT_LEN, "????");
        return 0;
    }
    _QVATree_SetText(Row->QVACol[0].Text, QVA_OBJ_TEXT_LEN, o->QVA_Name);
    _QVATree_SetText(Row->QVACol[1].Text, QVA_CELL_TEXT_LEN, QVAObjType_to_str(o->QVA_Type));
    return 0;
}

int _QVATblRow_Fm_QVAObjInfDflt(QVATblRow_t *Row)
{
    Row->QVAColCnt = 2;
    const QVAObj_t *o = Row->QVAObj;
    // The type is checked before the union is read, because other types keep different data in the
    // same memory.
    if (!o || o->QVA_Type != QVAOBJ_TYPE_INF_DFLT) {
        _QVATree_SetText(Row->QVACol[0].Text, QVA_CELL_TEXT_LEN, "<No Object>");
        _QVATree_SetText(Row->QVACol[1].Text, QVA_CELL_TEXT_LEN, "????");
        return 0;
    }
    const QVAObjInfDflt_t &v = o->QVA_Union.QVAObjInfDflt;
    char *val = Row->QVACol[1].Text;
    _QVATree_SetText(Row->QVACol[0].Text, QVA_CELL_TEXT_LEN, o->QVA_Name);
    // The first form present wins: text, then the signed number, then the unsigned number in
    // hexadecimal. An unsigned 255 alone shows as 0xff, while any text hides both numbers.
    if (v.Text[0])
        _QVATree_SetText(val, QVA_CELL_TEXT_LEN, v.Text);
    else if (v.Int64IsValid)
        IntToStr64(v.Int64, val, QVA_CELL_TEXT_LEN);
    else if (v.Uint64IsValid)
        ZrSnprintf(val, QVA_CELL_TEXT_LEN, "0x%lx", static_cast<unsigned long>(v.Uint64));
    else
        _QVATree_SetText(val, QVA_CELL_TEXT_LEN, "<Not Initialized>");
    return 0;
}

// ---- operations ----

int _QVATree_Op_Default(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                        size_t ErrMsgSz)
{
    // Reached when an object's own function answers 19. Data needs no check here, as QVATree_Op
    // has already verified it for the row operations.
    switch (QVAOp) {
    case QVA_OP_LV_ROW_GETBYNBR: {
        QVATblRow_t *row = static_cast<QVATblRow_t *>(Data);
        // Row 0 resolves to the first child, so a folder without children reports an error even
        // for its heading row.
        QVAObj_t *c = QVAObj->QVA_Child ? QVATree_FindChildByNbr(QVATree, QVAObj, row->QVATblRowNbr) : nullptr;
        if (!c) {
            _QVATree_Msg(ErrMsg, ErrMsgSz, "No more child nodes for %s", QVAObj->QVA_Name);
            return 2;
        }
        // The heading belongs to no object, so the child found for row 0 is not passed on.
        row->QVAObj = row->QVATblRowNbr == 0 ? nullptr : c;
        return _Default_QVATblRow_Fm_Obj(row);
    }
    case QVA_OP_LV_ROW_GETBYOBJ:
        return _Default_QVATblRow_Fm_Obj(static_cast<QVATblRow_t *>(Data));
    case QVA_OP_DELETE:
        _QVATree_Msg(ErrMsg, ErrMsgSz, "Cannot delete '%s'", QVAObj->QVA_Name);
        return 22;
    case QVA_OP_START:
        _QVATree_Msg(ErrMsg, ErrMsgSz, "'Start' operation is not supported for '%s'", QVAObj->QVA_Name);
        return 22;
    case QVA_OP_STOP:
        _QVATree_Msg(ErrMsg, ErrMsgSz, "'Stop' operation is not supported for '%s'", QVAObj->QVA_Name);
        return 22;
    case QVA_OP_ACTIVATE:
        _QVATree_Msg(ErrMsg, ErrMsgSz, "'Activate' operation is not supported for '%s'", QVAObj->QVA_Name);
        return 22;
    // Operations without a default count as done, so an object function may answer 19 for anything
    // it has no work for.
    default:
        return 0;
    }
}

// Returns 95 rather than 19, so QVATree_Op does not fall back to the defaults and every operation
// on such an object fails, row requests included.
int _QVATree_Op_INF_DFLT(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t) { return 95; }

// Answers 19 to everything, which hands every operation to _QVATree_Op_Default.
int _QVATree_Op_DUMMY(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t) { return 19; }

// Single entry point for operations. It checks and prepares Data, announces the start, runs the
// object's own function, falls back to the default when that answers 19, and announces the
// outcome. Object functions rely on the checks made here and cast Data without repeating them.
int QVATree_Op(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t DataSz, char *ErrMsg,
               size_t ErrMsgSz)
{
    if (!QVATree || !QVAObj) {
        _QVATree_Msg(ErrMsg, ErrMsgSz, "Null arguments to QVATree_Op\n");
        return 22;
    }
    if (!QVAObj->QVATreeOpFunc) {
        _QVATree_Msg(ErrMsg, ErrMsgSz, "Internal Error: Object has no OpFunc support.\n");
        return 95;
    }
    // The operation may free the object; the status messages use this copy.
    char name[QVA_OBJ_NAME_LEN];
    _QVATree_SetText(name, sizeof name, QVAObj->QVA_Name);
    const char *word = nullptr;
    QVAOp_OpAllow_t *allow = nullptr;
    switch (QVAOp) {
    case QVA_OP_LV_ROW_GETBYOBJ:
    case QVA_OP_LV_ROW_GETBYNBR: {
        // The exact size is required before the cast, so a caller with a different idea of the
        // structure is refused instead of having its memory overwritten.
        if (!Data || DataSz != sizeof(QVATblRow_t)) {
            _QVATree_Msg(ErrMsg, ErrMsgSz, "Internal Error: Wrong size for table row structure.\n");
            return 22;
        }
        QVATblRow_t *row = static_cast<QVATblRow_t *>(Data);
        if (QVAOp == QVA_OP_LV_ROW_GETBYNBR && row->QVATblRowNbr < 0) {
            _QVATree_Msg(ErrMsg, ErrMsgSz, "Internal Error: Bad row number for QVA_OP_LV_ROW_GETBYNBR'");
            return 22;
        }
        // Cells are cleared so that a row structure reused from an earlier call shows no leftover
        // text.
        memset(row->QVACol, 0, sizeof row->QVACol);
        row->QVAColCnt = 0;
        // The two requests use the fields in opposite ways: by object, the object is input and the
        // number is set to -1; by number, the number is input and the object is the result.
        if (QVAOp == QVA_OP_LV_ROW_GETBYOBJ)
            row->QVATblRowNbr = -1;
        else
            row->QVAObj = nullptr;
        break;
    }
    case QVA_OP_ALLOW:
        // A record of another size is not written at all.
        if (!Data || DataSz != sizeof(QVAOp_OpAllow_t)) {
            _QVATree_Msg(ErrMsg, ErrMsgSz, "Internal Error: Wrong size for 'Allow Menu' structure.\n");
            return 22;
        }
        allow = static_cast<QVAOp_OpAllow_t *>(Data);
        break;
    case QVA_OP_REFRESH_CHILDREN:
        // Marking must come before the object's function runs, because that function clears the
        // marks of the children it finds again.
        _QVATree_RefreshChildren_Begin(QVATree, QVAObj);
        word = op_word(QVAOp);
        break;
    default:
        word = op_word(QVAOp);
        break;
    }
    QVAObj_t *status = nullptr;
    if (word && QVATree->GUI_NotifyFunc) {
        // A free-standing object that only carries the message. It is never linked into the tree,
        // so it can be freed directly at the end.
        status = QVAObj_Alloc(nullptr);
        if (!status) {
            _QVATree_Msg(ErrMsg, ErrMsgSz, "Out of memory in Tree OP\n");
            return 22;
        }
        status->QVA_Type = QVAOBJ_TYPE_STATUS;
        _QVATree_SetText(status->QVA_Name, sizeof status->QVA_Name, name);
        status->QVA_Union.QVAStatus.IsBusy = 1;
        _QVATree_Msg(status->QVA_Union.QVAStatus.Msg, QVA_OBJ_TEXT_LEN, "Running: %s of '%s'", word, name);
        _QVATree_Notify(QVATree, QVANOTIFY_STATUS, status);
    }
    // After this call QVAObj may be gone, as with a close. Only a child refresh touches it again
    // below, so a function handling that operation must not free its own object.
    int rc = QVAObj->QVATreeOpFunc(QVATree, QVAOp, QVAObj, Data, DataSz, ErrMsg, ErrMsgSz);
    if (rc == 19)
        rc = _QVATree_Op_Default(QVATree, QVAOp, QVAObj, Data, DataSz, ErrMsg, ErrMsgSz);
    // The sweep runs whatever the result was. A refresh that returns early must therefore first
    // confirm the children it wants to keep.
    if (QVAOp == QVA_OP_REFRESH_CHILDREN)
        _QVATree_RefreshChildren_End(QVATree, QVAObj);
    // Refreshing is allowed unless the object has said otherwise: only an answer still at
    // OP_IS_NOOP is changed.
    if (allow && allow->QVAOp == QVA_OP_REFRESH && allow->IsOpAllowedRes == OP_IS_NOOP)
        allow->IsOpAllowedRes = OP_IS_ALLOWED;
    if (status) {
        status->QVA_Union.QVAStatus.IsBusy = 0;
        // The same status object is sent a second time with IsBusy cleared, so the receiver can
        // pair the end with the start.
        _QVATree_Msg(status->QVA_Union.QVAStatus.Msg, QVA_OBJ_TEXT_LEN,
                     rc == 0 ? "Done: %s of '%s'" : "* ERROR *: %s of '%s'", word, name);
        _QVATree_Notify(QVATree, QVANOTIFY_STATUS, status);
        QVAObj_Free(&status);
    }
    return rc;
}

int QVATree_Currdir_Set(QVATree_t *QVATree, QVAObj_t *QVAObj, char *ErrMsg, size_t ErrMsgSz)
{
    if (!QVATree || !QVAObj) {
        _QVATree_Msg(ErrMsg, ErrMsgSz, "Null arguments to QVATree_Op\n");
        return 22;
    }
    if (QVATree->QVAObj_Currdir == QVAObj)
        return 0;
    // The children are read before the switch, so a failure does not make the new directory
    // current. The old one stays, unless the refresh itself detached it.
    int rc = QVATree_Op(QVATree, QVA_OP_REFRESH_CHILDREN, QVAObj, nullptr, 0, ErrMsg, ErrMsgSz);
    if (rc != 0)
        return rc;
    QVATree->QVAObj_Currdir = QVAObj;
    _QVATree_Notify(QVATree, QVANOTIFY_CURRDIR, QVAObj);
    return 0;
}

// Refreshes the given object and its siblings to the right, and descends through folders that were
// already read. Failures do not stop the walk: their messages stay in a local buffer and the
// result is 0.
int QVATree_Refresh(QVATree_t *QVATree, QVAObj_t *QVAObj, int Flags)
{
    for (QVAObj_t *o = QVAObj; o;) {
        char msg[256] = "";
        // Held across the refresh so the calls beneath share one connection.
        int fsh = -1;
        QVAObj_t *computer = nullptr;
        // The file system types are tested as a range, so their values must stay adjacent, with
        // FS_ACTIVE lowest and FS_DOWN highest.
        if (o->QVA_Type >= QVAOBJ_TYPE_FS_ACTIVE && o->QVA_Type <= QVAOBJ_TYPE_FS_DOWN) {
            QVAObj_t *fs = nullptr;
            (void)_QVAConn_FSMConnect(o, &fsh, &fs, msg, sizeof msg);
        } else if (o->QVA_Type == QVAOBJ_TYPE_COMPUTER) {
            QVAConn_t *conn = nullptr;
            // On failure no reference is held, so computer stays null and the disconnect below is
            // skipped.
            if (_QVAConn_NSConnect(o, &computer, &conn, msg, sizeof msg) != 0)
                computer = nullptr;
        }
        // A folder that still holds its placeholder has not been opened yet, and it is left that
        // way so the refresh does not read the whole tree.
        if (o->QVA_IsDir && !is_dummy(o) && !is_dummy(o->QVA_Child)) {
            (void)QVATree_Op(QVATree, QVA_OP_REFRESH_CHILDREN, o, nullptr, 0, msg, sizeof msg);
            // Looked up only after the refresh, which may have freed or replaced the former first
            // child.
            QVAObj_t *first = o->QVA_Child;
            // Folders sort first, so if the first child is not a folder, none of its siblings is.
            // One call is enough for all of them, since it walks the siblings itself.
            if (first && first->QVA_IsDir && !is_dummy(first))
                QVATree_Refresh(QVATree, first, Flags);
        }
        _QVAConn_FSMDisconnect(&fsh);
        if (computer)
            (void)_QVAConn_NSDisonnect(computer, msg, sizeof msg);
        o = o->QVA_SibRight;
    }
    return 0;
}

// Creates or updates a text child under the parent. Calling it again with the same name changes
// the existing child instead of adding another.
int _QVATree_MsgNode_Set(QVATree_t *QVATree, QVAObj_t *QVAPrnt, const char *Name, const char *Message,
                         char *ErrMsg, size_t ErrMsgSz)
{
    if (!QVAPrnt || !Name) {
        _QVATree_Msg(ErrMsg, ErrMsgSz, "Unexpected error %d Message node", 22);
        return 22;
    }
    QVAObj_t *o = nullptr;
    bool fresh = QVATree_FindChild(QVAPrnt, nullptr, Name, &o) != 0;
    if (fresh) {
        o = QVAObj_Alloc(_QVATree_Op_INF_DFLT);
        if (!o) {
            _QVATree_Msg(ErrMsg, ErrMsgSz, "Out of memory on Message node '%s'", Name);
            return 12;
        }
        _QVATree_SetText(o->QVA_Name, sizeof o->QVA_Name, Name);
    }
    // Everything is set anew because the child found by name may have been of another type, whose
    // data in the union would otherwise be read as text and numbers.
    o->QVA_Type = QVAOBJ_TYPE_INF_DFLT;
    o->QVA_IsDir = 0;
    o->QVA_SubDirsAllowed = 0;
    o->QVATreeOpFunc = _QVATree_Op_INF_DFLT;
    memset(&o->QVA_Union, 0, sizeof o->QVA_Union);
    _QVATree_SetText(o->QVA_Union.QVAObjInfDflt.Text, QVA_OBJ_TEXT_LEN, Message);
    // Confirms the node, so a message set during a child refresh survives the sweep that follows.
    _QVATree_Refresh_Updated(o);
    if (!fresh) {
        _QVATree_Notify(QVATree, QVANOTIFY_MODIFY, o);
        return 0;
    }
    int rc = QVATree_Insert(QVATree, QVAPrnt, o);
    // Freed here only if it was not linked; once linked it belongs to the tree.
    if (rc != 0 && !o->QVA_Parent)
        QVAObj_Free(&o);
    return rc;
}

// ---- connections ----

int _QVAConn_NSDisonnect(QVAObj_t *Computer, char *ErrMsg, size_t ErrMsgSz)
{
    if (!Computer || Computer->QVA_Type != QVAOBJ_TYPE_COMPUTER) {
        _QVATree_Msg(ErrMsg, ErrMsgSz, "Cannot connect.  Object '%s' is not a computer.",
                     Computer ? Computer->QVA_Name : "");
        return 22;
    }
    QVAConn_t *c = &Computer->QVA_Union.QVAConn;
    if (c->QVAC_fd != -1) {
        int fd = static_cast<int>(c->QVAC_fd);
        (void)QVAdmin_NSDisconnect(fd);
        // The connection can be shared, so giving up one use need not end it. The descriptor is
        // forgotten only when its status can no longer be read.
        if (QVAConnStat(fd, c) != 0)
            c->QVAC_fd = -1;
    }
    return 0;
}

// Finds the computer at or above the object and takes a reference to its connection. Each success
// must be matched by one _QVAConn_NSDisonnect on the returned computer. On failure both results
// are null and nothing is left to release.
int _QVAConn_NSConnect(QVAObj_t *QVAObj, QVAObj_t **Computer, QVAConn_t **QVAConn, char *ErrMsg, size_t ErrMsgSz)
{
    if (Computer)
        *Computer = nullptr;
    if (QVAConn)
        *QVAConn = nullptr;
    QVAObj_t *c = QVATree_FindPrntByType(nullptr, QVAObj, QVAOBJ_TYPE_COMPUTER);
    if (!c) {
        _QVATree_Msg(ErrMsg, ErrMsgSz, "No parent \"Computer\" found for node '%s'.", QVAObj ? QVAObj->QVA_Name : "");
        return 2;
    }
    char reason[QVA_REASON_LEN] = "";
    int r = QVAdmin_NSConnect(c->QVA_Name, reason);
    if (r < 0) {
        // Failures arrive as negated error numbers: -113 becomes status 113, which is also what
        // the caller gets back.
        int status = -r;
        char why[QVA_REASON_LEN];
        if (status == 113)
            ZrSnprintf(why, sizeof why, "Services (FSMPM) may be stopped on '%s'", c->QVA_Name);
        else
            ZrSnprintf(why, sizeof why, "Error %d connecting to FSMPM on '%s'", status, c->QVA_Name);
        _QVATree_Msg(ErrMsg, ErrMsgSz, "%s\n\nERROR (%d): %s", reason, status, why);
        // No reference was taken; the record may name a slot that another
        // computer holds now, so it is left alone.
        return status;
    }
    int rc = QVAConnStat(r, &c->QVA_Union.QVAConn);
    if (rc != 0) {
        _QVATree_Msg(ErrMsg, ErrMsgSz, "Error %d getting status of connecting to '%s'", rc, c->QVA_Name);
        // Here a reference was taken, so the descriptor is stored first; otherwise
        // _QVAConn_NSDisonnect could find -1 and release nothing.
        c->QVA_Union.QVAConn.QVAC_fd = r;
        (void)_QVAConn_NSDisonnect(c, nullptr, 0);
        return rc;
    }
    if (Computer)
        *Computer = c;
    if (QVAConn)
        *QVAConn = &c->QVA_Union.QVAConn;
    return 0;
}

// Opens a handle for the file system at or above the object. The caller must release it with
// _QVAConn_FSMDisconnect, which accepts the -1 left behind by a failure.
int _QVAConn_FSMConnect(QVAObj_t *QVAObj, int *FsmHndl, QVAObj_t **FsObj, char *ErrMsg, size_t ErrMsgSz)
{
    if (FsmHndl)
        *FsmHndl = -1;
    if (FsObj)
        *FsObj = nullptr;
    QVAObj_t *fs = QVAObj;
    while (fs && !(fs->QVA_Type >= QVAOBJ_TYPE_FS_ACTIVE && fs->QVA_Type <= QVAOBJ_TYPE_FS_DOWN))
        fs = fs->QVA_Parent;
    if (!fs) {
        _QVATree_Msg(ErrMsg, ErrMsgSz, "No parent file system for '%s'", QVAObj ? QVAObj->QVA_Name : "");
        return 22;
    }
    QVAObj_t *computer = nullptr;
    QVAConn_t *conn = nullptr;
    // The connection to the computer is needed only while the handle is being obtained, and it is
    // given back below whether or not that succeeds.
    int rc = _QVAConn_NSConnect(fs, &computer, &conn, ErrMsg, ErrMsgSz);
    if (rc != 0)
        return rc;
    char reason[QVA_REASON_LEN] = "";
    int h = QVAdmin_FSMConnect(static_cast<int>(conn->QVAC_fd), &fs->QVA_Union.QVAObjFS.QVAFsmList, reason);
    if (h < 0) {
        rc = -h;
        _QVATree_SetText(ErrMsg, ErrMsgSz, reason);
        h = -1;
    }
    (void)_QVAConn_NSDisonnect(computer, nullptr, 0);
    if (FsmHndl)
        *FsmHndl = h;
    // Set even when the handle could not be opened, so the caller can still tell which file system
    // was meant.
    if (FsObj)
        *FsObj = fs;
    return rc;
}

void _QVAConn_FSMDisconnect(int *FsmHndl)
{
    // A value of -1 means nothing is open. The variable is reset to it on release, so a second
    // call does nothing.
    if (!FsmHndl || *FsmHndl == -1)
        return;
    int h = *FsmHndl;
    *FsmHndl = -1;
    (void)QVAdmin_FSMDisconnect(h);
}

// ---- root and computers ----

int _QVATree_Op_ROOT(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t DataSz, char *ErrMsg,
                     size_t ErrMsgSz)
{
    switch (QVAOp) {
    case QVA_OP_NEW: {
        // The name as far as the data goes, cut to the name field.
        char host[QVA_OBJ_NAME_LEN] = "";
        if (Data) {
            // DataSz limits the read, as the data need not be terminated; with size 5, "server"
            // gives "serve". Size 0 stands for a string of unstated length, which is then limited
            // by the name field.
            size_t n = strnlen(static_cast<const char *>(Data), DataSz ? DataSz : sizeof host);
            // At most one byte less than the buffer is copied, and the buffer starts zeroed, so
            // the name stays terminated.
            memcpy(host, Data, n < sizeof host ? n : sizeof host - 1);
        }
        if (!host[0]) {
            _QVATree_Msg(ErrMsg, ErrMsgSz, "Internal Error: No host name for new connection");
            return 22;
        }
        QVAObj_t *c = new_computer(host);
        if (!c) {
            _QVATree_Msg(ErrMsg, ErrMsgSz, "Out of memory");
            return 12;
        }
        int rc = QVATree_Insert(QVATree, QVAObj, c);
        if (rc != 0) {
            _QVATree_Msg(ErrMsg, ErrMsgSz, "Failed to attach new connection %s", host);
            // The insert may fail before or after linking. A linked computer must be detached
            // along with anything beneath it, while an unlinked one can be freed directly.
            if (c->QVA_Parent)
                QVATree_FreeBranch(QVATree, &c);
            else
                QVAObj_Free(&c);
        }
        return rc;
    }
    case QVA_OP_REFRESH_NODE:
        _QVATree_Notify(QVATree, QVANOTIFY_MODIFY, QVAObj);
        [[fallthrough]];
    case QVA_OP_REFRESH_CHILDREN:
        // Nothing outside the tree says which computers still exist, so each is confirmed;
        // otherwise the sweep in QVATree_Op would drop the user's connections.
        if (QVAObj->QVA_Child && !is_dummy(QVAObj->QVA_Child)) {
            for (QVAObj_t *o = QVAObj->QVA_Child; o; o = o->QVA_SibRight)
                _QVATree_Refresh_Updated(o);
            return 0;
        }
        // Removed before loading, so that the root ends up empty rather than unread when there are
        // no recent connections.
        if (is_dummy(QVAObj->QVA_Child)) {
            QVAObj_t *ph = QVAObj->QVA_Child;
            QVATree_FreeBranch(QVATree, &ph);
        }
        return recent_load(QVATree, QVAObj, ErrMsg, ErrMsgSz);
    case QVA_OP_SAVE:
        return recent_save(QVATree, QVAObj, ErrMsg, ErrMsgSz);
    case QVA_OP_ALLOW: {
        QVAOp_OpAllow_t *a = static_cast<QVAOp_OpAllow_t *>(Data);
        // Only the operations named here are granted; for others the record keeps the value the
        // caller put in.
        if (a->QVAOp == QVA_OP_NEW || a->QVAOp == QVA_OP_SAVE || a->QVAOp == QVA_OP_REFRESH)
            a->IsOpAllowedRes = OP_IS_ALLOWED;
        return 0;
    }
    default:
        return 19;
    }
}

namespace {

// Finds the folder child `name`, or makes it; confirmed either way.
int ensure_folder(QVATree_t *tree, QVAObj_t *prnt, const char *name, QVAObjType_e type, QVATreeOpFunc_t op,
                  int subdirs)
{
    QVAObj_t *o = nullptr;
    // Keeping the existing folder preserves everything already read beneath it, and confirming it
    // saves it from the sweep.
    if (QVATree_FindChild(prnt, nullptr, name, &o) == 0) {
        _QVATree_Refresh_Updated(o);
        return 0;
    }
    o = QVAObj_Alloc(op);
    if (!o)
        return 12;
    _QVATree_SetText(o->QVA_Name, sizeof o->QVA_Name, name);
    o->QVA_Type = type;
    o->QVA_IsDir = 1;
    o->QVA_SubDirsAllowed = subdirs;
    int rc = QVATree_Insert(tree, prnt, o);
    // If only the placeholder failed, the folder is linked and belongs to the tree, so it must not
    // be freed although the error is returned.
    if (rc != 0 && !o->QVA_Parent)
        QVAObj_Free(&o);
    return rc;
}

}  // namespace

int _QVATree_EnsureFolder(QVATree_t *tree, QVAObj_t *prnt, const char *name, QVAObjType_e type, QVATreeOpFunc_t op,
                          int subdirs)
{
    // Makes the helper above, private to this file by its unnamed namespace, callable from
    // elsewhere.
    return ensure_folder(tree, prnt, name, type, op, subdirs);
}

int _QVATree_Op_COMPUTER(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                         size_t ErrMsgSz)
{
    switch (QVAOp) {
    case QVA_OP_REFRESH_CHILDREN: {
        // The two folders are fixed and need no connection. Both allow subfolders, so a new one
        // gets a placeholder and its content is read only when it is opened.
        int rc = ensure_folder(QVATree, QVAObj, "File Systems", QVAOBJ_TYPE_FS_ALL, _QVATree_Op_FS_ALL, 1);
        if (rc == 0)
            rc = ensure_folder(QVATree, QVAObj, "Disks", QVAOBJ_TYPE_DISK_ALL, _QVATree_Op_DISK_ALL, 1);
        if (rc == 12)
            _QVATree_Msg(ErrMsg, ErrMsgSz, "Out of memory");
        return rc;
    }
    case QVA_OP_CLOSE:
        // Frees the computer and all beneath it. Only the local parameter is nulled, so the caller
        // of the operation must not use its own pointer afterwards.
        QVATree_FreeBranch(QVATree, &QVAObj);
        return 0;
    case QVA_OP_ALLOW: {
        QVAOp_OpAllow_t *a = static_cast<QVAOp_OpAllow_t *>(Data);
        if (a->QVAOp == QVA_OP_CLOSE || a->QVAOp == QVA_OP_REFRESH)
            a->IsOpAllowedRes = OP_IS_ALLOWED;
        return 0;
    }
    default:
        // Leaves the operation to _QVATree_Op_Default, which refuses a delete, start, stop or
        // activate with a message naming the computer.
        return 19;
    }
}
