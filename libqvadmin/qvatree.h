// The administration object tree: the document model a graphical tool
// outside this system drives. The tool keeps its own handles in the tree and
// its objects, installs one notification function, and asks for everything
// (list-view rows, refreshes, new objects, saves, deletions, starts and
// stops) through QVATree_Op. Built into the library as hidden functions; no
// program of this tree calls them except the demo.
//
// Single-threaded: the tree has no locks and is used by the tool's one
// thread; notifications are called synchronously. The connections beneath
// are the library's shared, reference-counted ones.
//
// Status values are errno numbers: 0, 2 not found or no more rows, 12 out of
// memory, 19 not handled by the object's own function, 22 bad argument or
// refused, 95 no operation function; statuses of the library calls pass
// through. Failures write a reason into the caller's message buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include "libqvadmin/qvadmin.h"
#include "libqvadmin/qvadmin_int.h"

typedef enum QVAObjType_e {
    _QVAOBJ_TYPE_INVALID_ = 0,
    _QVAOBJ_TYPE_FREED_ = 1,
    _QVAOBJ_TYPE_DUMMY_ = 2,
    QVAOBJ_TYPE_STATUS = 3,
    QVAOBJ_TYPE_INF_DFLT = 4,
    QVAOBJ_TYPE_ROOT = 5,
    QVAOBJ_TYPE_CHECKBOX = 6,
    QVAOBJ_TYPE_COMPUTER = 7,
    QVAOBJ_TYPE_FS_ALL = 8,
    QVAOBJ_TYPE_FS_ACTIVE = 9,
    QVAOBJ_TYPE_FS_STANDBY = 10,
    QVAOBJ_TYPE_FS_DOWN = 11,
    QVAOBJ_TYPE_DISK_ALL = 12,
    QVAOBJ_TYPE_DISK = 13,
    QVAOBJ_TYPE_SG_ALL = 14,
    QVAOBJ_TYPE_SG_ONLINE = 15,
    QVAOBJ_TYPE_SG_OFFLINE = 16,
    QVAOBJ_TYPE_SG_DISABLED = 17,
    QVAOBJ_TYPE_QUOTA_ALL = 18,
    QVAOBJ_TYPE_QUOTA_USER_GRP_ALL = 19,
    QVAOBJ_TYPE_QUOTA_USER = 20,
    QVAOBJ_TYPE_QUOTA_GROUP = 21,
    QVAOBJ_TYPE_QUOTA_DIR_ALL = 22,
    QVAOBJ_TYPE_QUOTA_DIR = 23,
    QVAOBJ_TYPE_CLIENT_ALL = 24,
    QVAOBJ_TYPE_CLIENT = 25,
    QVAOBJ_TYPE_QOS_ALL = 26,
    QVAOBJ_TYPE_QOS = 27,
    QVAOBJ_TYPE_DEBUG = 28,
    _QVAOBJ_TYPE_LAST_ = 29,
} QVAObjType_e;

typedef enum QVAOp_e {
    _QVA_OP_INVALID_ = 0,
    QVA_OP_LV_ROW_GETBYOBJ = 1,
    QVA_OP_LV_ROW_GETBYNBR = 2,
    QVA_OP_REFRESH_NODE = 3,
    QVA_OP_REFRESH_CHILDREN = 4,
    QVA_OP_NEW = 5,
    QVA_OP_OPEN = 6,
    QVA_OP_SAVE = 7,
    QVA_OP_CLOSE = 8,
    QVA_OP_DELETE = 9,
    QVA_OP_START = 10,
    QVA_OP_STOP = 11,
    QVA_OP_FAILOVER = 12,
    QVA_OP_ACTIVATE = 13,
    QVA_OP_REFRESH = 14,
    QVA_OP_PROPERTIES = 15,
    QVA_OP_ALLOW = 16,
    _QVA_OP_LAST_ = 17,
} QVAOp_e;

enum {
    QVA_OBJ_NAME_LEN = 256,
    QVA_OBJ_TEXT_LEN = 80,      // status messages and value texts
    QVA_CELL_TEXT_LEN = 81,
    QVA_ROW_COLS = 20,
    QVA_QUOTA_PATH_LEN = 512,
};

typedef struct QVAStatus_s {
    char Msg[QVA_OBJ_TEXT_LEN];
    int IsBusy;
} QVAStatus_t;

// An information object's value: its text, else the signed number, else
// the unsigned one. The whole record (112 bytes) is what a refresh compares.
typedef struct QVAObjInfDflt_s {
    char Text[QVA_OBJ_TEXT_LEN];
    int Int64IsValid;
    int64_t Int64;
    int Uint64IsValid;
    uint64_t Uint64;
} QVAObjInfDflt_t;
static_assert(sizeof(QVAObjInfDflt_t) == 112, "value record compared as a whole");

typedef struct QVAObjCheckBox_s {
    int IsChecked;
} QVAObjCheckBox_t;

typedef struct QVAObjFS_s {
    QVAFsmList_t QVAFsmList;
    QVAFsmStat_t QVAFsmStat;    // only for an active file system
} QVAObjFS_t;

typedef struct QVAObjQuota_s {
    QVAQuotaStat_t QVAQuotaStat;
    char QVAPath[QVA_QUOTA_PATH_LEN];   // directory quotas only
} QVAObjQuota_t;

typedef union QVAObjUnion_u {
    QVAStatus_t QVAStatus;
    QVAObjInfDflt_t QVAObjInfDflt;
    QVAObjCheckBox_t QVAObjCheckBox;
    QVAConn_t QVAConn;
    QVAObjFS_t QVAObjFS;
    uint32_t QVAFsmDbgFlags;
    QVADiskStat_t QVADiskStat;
    QVASgStat_t QVASgStat;
    QVAClientList_t QVAClientList;
    QVAQosStat_t QVAQosStat;
    QVAObjQuota_t QVAObjQuota;
} QVAObjUnion_t;

struct QVATree_s;
struct QVAObj_s;
typedef int (*QVATreeOpFunc_t)(struct QVATree_s *QVATree, QVAOp_e QVAOp, struct QVAObj_s *QVAObj, void *Data,
                               size_t DataSz, char *ErrMsg, size_t ErrMsgSz);

typedef struct QVAObj_s {
    char QVA_Name[QVA_OBJ_NAME_LEN];
    QVAObjType_e QVA_Type;
    QVAObjUnion_t QVA_Union;
    int QVA_IsDir;
    int QVA_SubDirsAllowed;
    int QVA_IsStale;
    int QVA_ReadOnly;
    struct QVAObj_s *QVA_Parent;
    struct QVAObj_s *QVA_Child;
    struct QVAObj_s *QVA_SibLeft;
    struct QVAObj_s *QVA_SibRight;
    QVATreeOpFunc_t QVATreeOpFunc;
    void *GUI_TreeViewHndl;
    void *GUI_ListViewHndl;
} QVAObj_t;

typedef enum QVANotifyCmd_e {
    QVANOTIFY_STATUS = 0,
    QVANOTIFY_INSERT = 1,
    QVANOTIFY_DETACH = 2,
    QVANOTIFY_MODIFY = 3,
    QVANOTIFY_CURRDIR = 4,
} QVANotifyCmd_e;

typedef struct QVANotify_s {
    QVANotifyCmd_e QVANotifyCmd;
    struct QVATree_s *QVATree;
    QVAObj_t *QVAObj;
} QVANotify_t;
// Receives a record valid for the duration of the call.
typedef void (*QVANotifyFunc_t)(QVANotify_t *QVANotify);

typedef struct QVATree_s {
    QVAObj_t *QVAObj_Root;
    QVAObj_t *QVAObj_Currdir;   // what the list view shows, or null
    void *GUI_DocHndl;
    QVANotifyFunc_t GUI_NotifyFunc;
} QVATree_t;

typedef struct QVATblCell_s {
    char Text[QVA_CELL_TEXT_LEN];
    uint8_t Align;              // 1 on the numeric columns of the quota headers
} QVATblCell_t;

typedef struct QVATblRow_s {
    int QVATblRowNbr;           // 0: the header
    QVATblCell_t QVACol[QVA_ROW_COLS];
    int QVAColCnt;
    QVAObj_t *QVAObj;           // null for the header
} QVATblRow_t;

typedef enum { OP_IS_NOOP = 0, OP_IS_DENIED = 1, OP_IS_ALLOWED = 2 } QVAOpAllowRes_e;
typedef struct QVAOp_OpAllow_s {
    QVAOp_e QVAOp;
    QVAOpAllowRes_e IsOpAllowedRes;
} QVAOp_OpAllow_t;

typedef enum {
    QVAOP_INVALID = 0,
    QVAOP_START_ONE = 1,
    QVAOP_STOP_ONE = 2,
    QVAOP_STOP_ALL = 3,
    QVAOP_FAILOVER = 4,
    QVAOP_ACTIVATE = 5,
} QVAOp_Action_e;
typedef struct QVAOp_StartStop_s {
    QVAOp_Action_e QVA_Action;
    char TargName[QVA_NAME_LEN];
    char Hostname[QVA_NAME_LEN];
    uint32_t WaitTimeMs;        // 0: do not wait
    QVAObj_t *QVAObj;
    QVATree_t *QVATree;
} QVAOp_StartStop_t;

// ---- tree and objects ----

QVATree_t *QVATree_Alloc(void);
void QVATree_Free(QVATree_t **QVATree);
void QVATree_GUI_DocHndlSet(QVATree_t *QVATree, void *GUI_DocHndl);
void QVATree_NotifyFuncSet(QVATree_t *QVATree, QVANotifyFunc_t NotifyFunc);
QVAObj_t *QVATree_Currdir_Get(QVATree_t *QVATree);
int QVATree_Currdir_Set(QVATree_t *QVATree, QVAObj_t *QVAObj, char *ErrMsg, size_t ErrMsgSz);
QVAObj_t *QVAObj_Alloc(QVATreeOpFunc_t OpFunc);
void QVAObj_Free(QVAObj_t **QVAObj);
int QVATree_Insert(QVATree_t *QVATree, QVAObj_t *QVAPrnt, QVAObj_t *QVAObj);
void QVATree_DetachNode(QVATree_t *QVATree, QVAObj_t *QVAObj);
void QVATree_FreeBranch(QVATree_t *QVATree, QVAObj_t **QVAObj);
int QVATree_FindChild(QVAObj_t *QVAPrnt, QVAObj_t *QVAStart, const char *Name, QVAObj_t **Found);
QVAObj_t *QVATree_FindChildByType(QVATree_t *QVATree, QVAObj_t *QVAObj, QVAObjType_e Type);
QVAObj_t *QVATree_FindPrntByType(QVATree_t *QVATree, QVAObj_t *QVAObj, QVAObjType_e Type);
QVAObj_t *QVATree_FindChildByNbr(QVATree_t *QVATree, QVAObj_t *QVAPrnt, int RowNbr);
const char *QVAObjType_to_str(int Type);
int QVATree_Op(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t DataSz, char *ErrMsg,
               size_t ErrMsgSz);
int QVATree_Refresh(QVATree_t *QVATree, QVAObj_t *QVAObj, int Flags);

// ---- shared with the object operations ----

void _QVATree_RefreshChildren_Begin(QVATree_t *QVATree, QVAObj_t *QVAPrnt);
void _QVATree_RefreshChildren_End(QVATree_t *QVATree, QVAObj_t *QVAPrnt);
void _QVATree_Refresh_Updated(QVAObj_t *QVAObj);
int _QVATree_Insert_Dummy_Child(QVATree_t *QVATree, QVAObj_t *QVAPrnt);
void _QVATree_Notify(QVATree_t *QVATree, QVANotifyCmd_e Cmd, QVAObj_t *QVAObj);

int _QVATree_Op_Default(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_INF_DFLT(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_DUMMY(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_ROOT(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_COMPUTER(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _Default_QVATblRow_Fm_Obj(QVATblRow_t *Row);
int _QVATblRow_Fm_QVAObjInfDflt(QVATblRow_t *Row);
int _QVATree_MsgNode_Set(QVATree_t *QVATree, QVAObj_t *QVAPrnt, const char *Name, const char *Message,
                         char *ErrMsg, size_t ErrMsgSz);

int _QVAConn_NSConnect(QVAObj_t *QVAObj, QVAObj_t **Computer, QVAConn_t **QVAConn, char *ErrMsg, size_t ErrMsgSz);
int _QVAConn_FSMConnect(QVAObj_t *QVAObj, int *FsmHndl, QVAObj_t **FsObj, char *ErrMsg, size_t ErrMsgSz);
int _QVAConn_NSDisonnect(QVAObj_t *Computer, char *ErrMsg, size_t ErrMsgSz);
void _QVAConn_FSMDisconnect(int *FsmHndl);

// A manager connection for one operation on an object below a file system,
// released on every exit (or earlier with Release).
struct QVATreeFsmHold {
    int h = -1;
    QVAObj_t *fs = nullptr;
    int rc;
    QVATreeFsmHold(QVAObj_t *obj, char *msg, size_t msgsz) : rc(_QVAConn_FSMConnect(obj, &h, &fs, msg, msgsz)) {}
    ~QVATreeFsmHold() { _QVAConn_FSMDisconnect(&h); }
    void Release() { _QVAConn_FSMDisconnect(&h); }
    QVATreeFsmHold(const QVATreeFsmHold &) = delete;
    QVATreeFsmHold &operator=(const QVATreeFsmHold &) = delete;
};

// Texts into the tree's fixed fields: cut to fit, always terminated.
void _QVATree_SetText(char *Field, size_t FieldSz, const char *Text);
void _QVATree_Msg(char *ErrMsg, size_t ErrMsgSz, const char *Fmt, ...) __attribute__((format(printf, 3, 4)));

// A folder child found by name (confirmed) or made: 0, 12 or the insertion's status.
int _QVATree_EnsureFolder(QVATree_t *QVATree, QVAObj_t *QVAPrnt, const char *Name, QVAObjType_e Type,
                          QVATreeOpFunc_t OpFunc, int SubDirs);

// Helpers of the object operations: a new read-only object; insertion that
// frees an object it could not link; a value record with its text; a value
// child found by label (updated, confirmed, MODIFY only when `modify` and
// changed) or made; one row cell (the column count follows); a header; the
// row operations of a folder whose row n shows its n-th child through `fill`.
QVAObj_t *_QVATree_NewObj(QVATreeOpFunc_t Op, const char *Name, QVAObjType_e Type, int IsDir, int SubDirs);
int _QVATree_InsertNew(QVATree_t *QVATree, QVAObj_t *QVAPrnt, QVAObj_t *QVAObj);
QVAObjInfDflt_t _QVATree_Value(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
int _QVATree_SetValue(QVATree_t *QVATree, QVAObj_t *QVAPrnt, const char *Label, const QVAObjInfDflt_t &Value,
                      bool Modify, char *ErrMsg, size_t ErrMsgSz);
void _QVATree_Cell(QVATblRow_t *Row, int Col, const char *Text, uint8_t Align);
void _QVATree_Header(QVATblRow_t *Row, const char *const *Cols, int N, const uint8_t *Aligns);
int _QVATree_FolderRow(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, const char *const *Hdr,
                       int NCols, const uint8_t *Aligns, void (*Fill)(QVATblRow_t *, QVAObj_t *), char *ErrMsg,
                       size_t ErrMsgSz);

// The common refresh pattern: the first child that `match` accepts (or a new
// one with the name, type, operation and folder flags) gets `fill`, is
// confirmed, and is then notified MODIFY, or inserted when new. 0, 12 when
// memory is short, or the insertion's status.
template <typename Match, typename Fill>
int _QVATree_Confirm(QVATree_t *QVATree, QVAObj_t *Folder, const char *Name, QVAObjType_e Type, QVATreeOpFunc_t Op,
                     int IsDir, int SubDirs, Match match, Fill fill)
{
    QVAObj_t *o = Folder->QVA_Child;
    while (o && !match(o))
        o = o->QVA_SibRight;
    bool fresh = o == nullptr;
    if (fresh && !(o = _QVATree_NewObj(Op, Name, Type, IsDir, SubDirs)))
        return 12;
    fill(o);
    _QVATree_Refresh_Updated(o);
    if (!fresh) {
        _QVATree_Notify(QVATree, QVANOTIFY_MODIFY, o);
        return 0;
    }
    return _QVATree_InsertNew(QVATree, Folder, o);
}

// ---- the object types below a computer ----

int _QVATree_Op_FS_ALL(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_FS(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_FS_StartStop(QVAOp_StartStop_t *Rec, char *ErrMsg, size_t ErrMsgSz);
int _QVATree_Op_SG_ALL(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_SG(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_QOS_ALL(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_QOS(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_CLIENT_ALL(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_CLIENT(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_DISK_ALL(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_DISK(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_QUOTA_ALL(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_QUOTA_USER_GRP_ALL(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_QUOTA_USER_GRP(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_QUOTA_DIR_ALL(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_QUOTA_DIR(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_DEBUG(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);
int _QVATree_Op_CHECKBOX(QVATree_t *, QVAOp_e, QVAObj_t *, void *, size_t, char *, size_t);

// The size text of a byte count: its leading 20 bits with a binary unit.
void _QVATree_SizeText(uint64_t Bytes, char *Buff, size_t BuffSz);

// The legend of the manager's debug flags, searched in order; ends with a
// value-0 entry.
typedef struct QVAFsmDbgLegend_s {
    uint32_t Value;
    const char *Name;
    const char *Legend;
} QVAFsmDbgLegend_t;
extern const QVAFsmDbgLegend_t QVAFsmDbgLegend[];
