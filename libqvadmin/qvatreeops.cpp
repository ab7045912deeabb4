// The operations of the tree's object types below a computer: file systems
// with their start and stop, stripe groups, quality of service, clients,
// disks and the manager's debug flags. Quotas are in qvatreequota.cpp.
#include <netinet/in.h>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <string>
#include <vector>
#include "libqvadmin/qvatree.h"
#include "libutil/zrlog.h"
#include "libutil/zropts.h"

const QVAFsmDbgLegend_t QVAFsmDbgLegend[] = {
    {0x1, "general", "General Information"},
    {0x2, "sockets", "Sockets"},
    {0x4, "messages", "Messages"},
    {0x8, "connect", "Connections"},
    {0x10, "vfs", "File system (VFS) requests"},
    {0x20, "vops", "File system file operations (VOPS)"},
    {0x40, "alloc", "Allocations"},
    {0x80, "inodes", "Inodes"},
    {0x100, "tokens", "Tokens"},
    {0x200, "dir", "Directories"},
    {0x400, "attrib", "Attributes"},
    {0x800, "bwm", "Bandwidth Management"},
    {0x1000, "quotas", "Quotas"},
    {0x2000, "atap", "Administrative Tap Management"},
    {0x4000, "io", "I/O"},
    {0x8000, "dmig", "Data Migration"},
    {0x10000, "btree", "B+Trees"},
    {0x20000, "trans", "Transactions"},
    {0x40000, "journal", "Journal Logging"},
    {0x80000, "memory", "Memory Management"},
    {0x100000, "rtio", "QOS Realtime IO"},
    {0x200000, "extapi", "External API"},
    {0x400000, "winsec", "Windows Security"},
    {0x800000, "tail", "Journal Tail Activity"},
    {0x40000000, "xattr", "Xattr manipulation"},
    {0x20000000, "metadump", "Metadump"},
    {0x1000000, "dumpstat", "Dump Statistics (Once Only)"},
    {0x2000000, "extbuf", "Extended Buffers"},
    {0x4000000, "extdir", "Extended Directories"},
    {0x8000000, "queues", "Queues"},
    {0x10000000, "extinode", "Extended Inodes"},
    {0x80000000, "debug", "Development debug"},
    {0xFFFFFFFF, "all", "All debug flags"},
    {0, "none", "No debug flags"},
    {0, nullptr, nullptr},
};

// ---- helpers shared by the object types ----

QVAObj_t *_QVATree_NewObj(QVATreeOpFunc_t op, const char *name, QVAObjType_e type, int isdir, int subdirs)
{
    QVAObj_t *o = QVAObj_Alloc(op);
    if (!o)
        return nullptr;
    _QVATree_SetText(o->QVA_Name, sizeof o->QVA_Name, name);
    o->QVA_Type = type;
    o->QVA_IsDir = isdir;
    o->QVA_SubDirsAllowed = subdirs;
    return o;
}

int _QVATree_InsertNew(QVATree_t *tree, QVAObj_t *prnt, QVAObj_t *o)
{
    int rc = QVATree_Insert(tree, prnt, o);
    // Only a missing placeholder fails after linking; the object stays.
    if (rc != 0 && !o->QVA_Parent)
        QVAObj_Free(&o);
    return rc;
}

QVAObjInfDflt_t _QVATree_Value(const char *fmt, ...)
{
    QVAObjInfDflt_t v;
    memset(&v, 0, sizeof v);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(v.Text, sizeof v.Text, fmt, ap);
    va_end(ap);
    return v;
}

int _QVATree_SetValue(QVATree_t *tree, QVAObj_t *prnt, const char *label, const QVAObjInfDflt_t &v, bool modify,
                      char *msg, size_t msgsz)
{
    QVAObj_t *o = nullptr;
    if (QVATree_FindChild(prnt, nullptr, label, &o) == 0) {
        bool changed = o->QVA_Type != QVAOBJ_TYPE_INF_DFLT || o->QVA_IsDir || o->QVA_SubDirsAllowed ||
                       memcmp(&o->QVA_Union.QVAObjInfDflt, &v, sizeof v) != 0;
        if (changed) {
            o->QVA_Type = QVAOBJ_TYPE_INF_DFLT;
            o->QVA_IsDir = o->QVA_SubDirsAllowed = 0;
            o->QVATreeOpFunc = _QVATree_Op_INF_DFLT;
            memset(&o->QVA_Union, 0, sizeof o->QVA_Union);
            o->QVA_Union.QVAObjInfDflt = v;
        }
        _QVATree_Refresh_Updated(o);
        if (changed && modify)
            _QVATree_Notify(tree, QVANOTIFY_MODIFY, o);
        return 0;
    }
    o = _QVATree_NewObj(_QVATree_Op_INF_DFLT, label, QVAOBJ_TYPE_INF_DFLT, 0, 0);
    if (!o) {
        _QVATree_Msg(msg, msgsz, "Out of memory on value '%s'", label);
        return 12;
    }
    o->QVA_Union.QVAObjInfDflt = v;
    int rc = _QVATree_InsertNew(tree, prnt, o);
    if (rc != 0)
        _QVATree_Msg(msg, msgsz, "Failed to insert value '%s'", label);
    return rc;
}

void _QVATree_Cell(QVATblRow_t *row, int col, const char *text, uint8_t align)
{
    _QVATree_SetText(row->QVACol[col].Text, QVA_CELL_TEXT_LEN, text);
    row->QVACol[col].Align = align;
    if (row->QVAColCnt < col + 1)
        row->QVAColCnt = col + 1;
}

void _QVATree_Header(QVATblRow_t *row, const char *const *cols, int n, const uint8_t *aligns)
{
    for (int i = 0; i < n; i++)
        _QVATree_Cell(row, i, cols[i], aligns ? aligns[i] : 0);
}

int _QVATree_FolderRow(QVATree_t *tree, QVAOp_e op, QVAObj_t *obj, void *data, const char *const *hdr, int ncols,
                       const uint8_t *aligns, void (*fill)(QVATblRow_t *, QVAObj_t *), char *msg, size_t msgsz)
{
    QVATblRow_t *row = static_cast<QVATblRow_t *>(data);
    if (op == QVA_OP_LV_ROW_GETBYNBR) {
        if (row->QVATblRowNbr == 0) {
            _QVATree_Header(row, hdr, ncols, aligns);
            return 0;
        }
        row->QVAObj = QVATree_FindChildByNbr(tree, obj, row->QVATblRowNbr);
        if (!row->QVAObj) {
            _QVATree_Msg(msg, msgsz, "No more child nodes for %s", obj->QVA_Name);
            return 2;
        }
    } else if (!row->QVAObj) {
        _QVATree_Msg(msg, msgsz, "Internal Error: No object for table row of '%s'", obj->QVA_Name);
        return 22;
    }
    fill(row, row->QVAObj);
    return 0;
}

namespace {

const char *const value_hdr[] = {"Name", "Value"};

void fill_value(QVATblRow_t *row, QVAObj_t *) { (void)_QVATblRow_Fm_QVAObjInfDflt(row); }

// Row operations of the objects whose children are values.
int value_rows(QVATree_t *tree, QVAOp_e op, QVAObj_t *obj, void *data, char *msg, size_t msgsz)
{
    return _QVATree_FolderRow(tree, op, obj, data, value_hdr, 2, nullptr, fill_value, msg, msgsz);
}

bool same_name(const QVAObj_t *o, const char *name) { return strncmp(o->QVA_Name, name, QVA_OBJ_NAME_LEN) == 0; }

void child_failed(int rc, const char *name, char *msg, size_t msgsz)
{
    if (rc == 12)
        _QVATree_Msg(msg, msgsz, "Out of memory on '%s'", name);
    else
        _QVATree_Msg(msg, msgsz, "Failed to insert '%s'", name);
}

bool is_fs(const QVAObj_t *o) { return o->QVA_Type >= QVAOBJ_TYPE_FS_ACTIVE && o->QVA_Type <= QVAOBJ_TYPE_FS_DOWN; }

void set_allowed(void *data, bool allowed)
{
    if (allowed)
        static_cast<QVAOp_OpAllow_t *>(data)->IsOpAllowedRes = OP_IS_ALLOWED;
}

QVAOp_e asked(void *data) { return static_cast<QVAOp_OpAllow_t *>(data)->QVAOp; }

void percent_free(const QVAFsmStat_t &st, char *buf, size_t sz)
{
    if (st.total_blocks == 0)
        ZrSnprintf(buf, sz, "-");
    else
        ZrSnprintf(buf, sz, "%ld%%", static_cast<long>(st.free_blocks * 100 / st.total_blocks));
}

void fs_size(const QVAFsmStat_t &st, char *buf, size_t sz)
{
    _QVATree_SizeText(uint64_t{st.fsblocksize} * st.total_blocks, buf, sz);
}

// ---- file-system list ----

const char *fs_state_text(int state)
{
    switch (state) {
    case 2:
        return "Active";
    case 1:
        return "Standby";
    case 0:
        return "Down";
    default:
        return "???";
    }
}

void fill_fs_all(QVATblRow_t *row, QVAObj_t *o)
{
    QVAObjFS_t &fs = o->QVA_Union.QVAObjFS;
    char host[QVA_NAME_LEN];
    QVAdmin_GetHostFromIp(&fs.QVAFsmList.ip_address, host);
    _QVATree_Cell(row, 0, o->QVA_Name, 0);
    _QVATree_Cell(row, 1, host, 0);
    _QVATree_Cell(row, 2, fs_state_text(fs.QVAFsmList.state), 0);
    if (o->QVA_Type == QVAOBJ_TYPE_FS_ACTIVE) {
        char size[64], pct[64];
        fs_size(fs.QVAFsmStat, size, sizeof size);
        percent_free(fs.QVAFsmStat, pct, sizeof pct);
        _QVATree_Cell(row, 3, size, 0);
        _QVATree_Cell(row, 4, pct, 0);
    } else {
        _QVATree_Cell(row, 3, "-", 0);
        _QVATree_Cell(row, 4, "-", 0);
    }
}

// One entry of the port mapper's manager list into the folder.
int fs_entry(QVATree_t *tree, QVAObj_t *folder, const QVAFsmList_t &e, char *msg, size_t msgsz)
{
    QVAObj_t *o = nullptr;
    for (QVAObj_t *c = folder->QVA_Child; c; c = c->QVA_SibRight)
        if (is_fs(c) && strncmp(c->QVA_Name, e.name, QVA_OBJ_NAME_LEN) == 0 &&
            memcmp(&c->QVA_Union.QVAObjFS.QVAFsmList.ip_address, &e.ip_address, sizeof e.ip_address) == 0) {
            o = c;
            break;
        }
    bool fresh = o == nullptr;
    if (fresh) {
        o = _QVATree_NewObj(_QVATree_Op_FS, e.name, QVAOBJ_TYPE_FS_DOWN, 1, 1);
        if (!o) {
            _QVATree_Msg(msg, msgsz, "Out of memory allocating FS node (%s)", e.name);
            return 12;
        }
    }
    o->QVA_Type = e.state == 2 ? QVAOBJ_TYPE_FS_ACTIVE : e.state == 1 ? QVAOBJ_TYPE_FS_STANDBY : QVAOBJ_TYPE_FS_DOWN;
    QVAObjFS_t &fs = o->QVA_Union.QVAObjFS;
    fs.QVAFsmList = e;
    memset(&fs.QVAFsmStat, 0, sizeof fs.QVAFsmStat);
    _QVATree_Refresh_Updated(o);
    int rc = 0;
    if (e.state == 2) {
        char reason[QVA_REASON_LEN] = "";
        int h = QVAdmin_FSMConnect(0, &fs.QVAFsmList, reason);
        int st = h < 0 ? h : QVAdmin_FSMStat(h, &fs.QVAFsmStat);
        if (h >= 0)
            (void)QVAdmin_FSMDisconnect(h);
        if (st != 0) {
            rc = st < 0 ? -st : st;
            _QVATree_Msg(msg, msgsz, "Error retrieving FSM properties for '%s' (code %d)", e.name, rc);
        }
    }
    if (!fresh) {
        _QVATree_Notify(tree, QVANOTIFY_MODIFY, o);
        return rc;
    }
    int irc = _QVATree_InsertNew(tree, folder, o);
    if (irc != 0) {
        _QVATree_Msg(msg, msgsz, "Failed to insert FS node (%s)", e.name);
        return irc;
    }
    return rc;
}

int fs_all_refresh(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    QVAObj_t *computer = nullptr;
    QVAConn_t *conn = nullptr;
    int rc = _QVAConn_NSConnect(obj, &computer, &conn, msg, msgsz);
    if (rc != 0)
        return rc;
    int ns = static_cast<int>(conn->QVAC_fd);
    for (int ordinal = 0;; ordinal++) {
        QVAFsmList_t e;
        memset(&e, 0, sizeof e);
        char reason[QVA_REASON_LEN] = "";
        int r = QVAdmin_NSListFsm(ns, ordinal, &e, reason);
        if (r == 2 || r == QVA_EOF)
            break;
        // Other services share the list; they are not file systems.
        if (r == 3)
            continue;
        if (r != 0) {
            _QVATree_Msg(msg, msgsz, "Failed to list file system %d: %s (Err %d/%s)", ordinal, reason, r,
                         QVAdmin_Error2String(r));
            rc = r < 0 ? -r : r;
            break;
        }
        rc = fs_entry(tree, obj, e, msg, msgsz);
        if (rc != 0)
            break;
    }
    (void)_QVAConn_NSDisonnect(computer, nullptr, 0);
    return rc;
}

// Runs a start or stop record from the tool, then shows the whole tree anew.
int fs_start_stop(QVATree_t *tree, void *data, size_t datasz, char *msg, size_t msgsz)
{
    if (!data || datasz != sizeof(QVAOp_StartStop_t)) {
        _QVATree_Msg(msg, msgsz, "Internal Error: Bad FS Op");
        return 22;
    }
    int rc = _QVATree_Op_FS_StartStop(static_cast<QVAOp_StartStop_t *>(data), msg, msgsz);
    (void)QVATree_Refresh(tree, tree->QVAObj_Root, 0);
    return rc;
}

// ---- one file system ----

const char *const fs_hdr[] = {"Name", "Value", "Type"};

void fill_fs(QVATblRow_t *row, QVAObj_t *o)
{
    bool value = o->QVA_Type == QVAOBJ_TYPE_INF_DFLT;
    _QVATree_Cell(row, 0, o->QVA_Name, 0);
    _QVATree_Cell(row, 1, value ? o->QVA_Union.QVAObjInfDflt.Text : " ", 0);
    _QVATree_Cell(row, 2, value ? " " : QVAObjType_to_str(o->QVA_Type), 0);
}

struct FsFolder {
    const char *name;
    QVAObjType_e type;
    QVATreeOpFunc_t op;
    int subdirs;
};
const FsFolder fs_folders[] = {
    {"Stripe Groups", QVAOBJ_TYPE_SG_ALL, _QVATree_Op_SG_ALL, 1},
    {"Quotas", QVAOBJ_TYPE_QUOTA_ALL, _QVATree_Op_QUOTA_ALL, 1},
    {"Quality of Service", QVAOBJ_TYPE_QOS_ALL, _QVATree_Op_QOS_ALL, 0},
    {"Clients", QVAOBJ_TYPE_CLIENT_ALL, _QVATree_Op_CLIENT_ALL, 1},
    {"Debug", QVAOBJ_TYPE_DEBUG, _QVATree_Op_DEBUG, 0},
};

int fs_folder(QVATree_t *tree, QVAObj_t *obj, const FsFolder &f, char *msg, size_t msgsz)
{
    QVAObj_t *o = nullptr;
    if (QVATree_FindChild(obj, nullptr, f.name, &o) == 0) {
        if (o->QVA_Type != f.type || !o->QVA_IsDir || o->QVA_SubDirsAllowed != f.subdirs) {
            o->QVA_Type = f.type;
            o->QVA_IsDir = 1;
            o->QVA_SubDirsAllowed = f.subdirs;
            o->QVATreeOpFunc = f.op;
            memset(&o->QVA_Union, 0, sizeof o->QVA_Union);
            _QVATree_Notify(tree, QVANOTIFY_MODIFY, o);
        }
        _QVATree_Refresh_Updated(o);
        return 0;
    }
    o = _QVATree_NewObj(f.op, f.name, f.type, 1, f.subdirs);
    if (!o) {
        _QVATree_Msg(msg, msgsz, "Out of memory on '%s'", f.name);
        return 12;
    }
    return _QVATree_InsertNew(tree, obj, o);
}

int fs_refresh(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    const QVAObjFS_t &fs = obj->QVA_Union.QVAObjFS;
    int rc = 0;
    if (obj->QVA_Type == QVAOBJ_TYPE_FS_ACTIVE) {
        for (const FsFolder &f : fs_folders)
            if ((rc = fs_folder(tree, obj, f, msg, msgsz)) != 0)
                return rc;
        char size[64], pct[64];
        fs_size(fs.QVAFsmStat, size, sizeof size);
        percent_free(fs.QVAFsmStat, pct, sizeof pct);
        if ((rc = _QVATree_SetValue(tree, obj, "Size", _QVATree_Value("%s", size), true, msg, msgsz)) != 0 ||
            (rc = _QVATree_SetValue(tree, obj, "Percent Free", _QVATree_Value("%s", pct), true, msg, msgsz)) != 0)
            return rc;
    }
    char host[QVA_NAME_LEN];
    QVAFsmList_t e = fs.QVAFsmList;
    QVAdmin_GetHostFromIp(&e.ip_address, host);
    const char *state = obj->QVA_Type == QVAOBJ_TYPE_FS_ACTIVE    ? "Active"
                        : obj->QVA_Type == QVAOBJ_TYPE_FS_STANDBY ? "Standby"
                        : obj->QVA_Type == QVAOBJ_TYPE_FS_DOWN    ? "Down"
                                                                  : "<Unknown>";
    if ((rc = _QVATree_SetValue(tree, obj, "Host", _QVATree_Value("%s", host), true, msg, msgsz)) != 0 ||
        (rc = _QVATree_SetValue(tree, obj, "State", _QVATree_Value("%s", state), true, msg, msgsz)) != 0)
        return rc;
    QVAObj_t *quotas = QVATree_FindChildByType(tree, obj, QVAOBJ_TYPE_QUOTA_ALL);
    if (quotas && !quotas->QVA_IsStale)
        return QVATree_Op(tree, QVA_OP_REFRESH_CHILDREN, quotas, nullptr, 0, msg, msgsz);
    return 0;
}

// ---- stop-all without a wait: every host that runs the file system ----

int stop_on_every_host(int ns, QVAOp_StartStop_t *rec, char *reason)
{
    std::vector<std::string> hosts;
    for (int ordinal = 0;; ordinal++) {
        QVAFsmList_t e;
        char why[QVA_REASON_LEN] = "";
        int r = QVAdmin_NSListFsm(ns, ordinal, &e, why);
        if (r == 2 || r == 3)
            continue;
        if (r != 0)
            break;
        if (strncmp(e.name, rec->TargName, QVA_NAME_LEN) != 0)
            continue;
        char host[QVA_NAME_LEN];
        QVAdmin_GetHostFromIp(&e.ip_address, host);
        bool seen = false;
        for (const std::string &h : hosts)
            seen = seen || h == host;
        if (!seen)
            hosts.emplace_back(host);
    }
    if (hosts.empty()) {
        qva_copy_text(reason, QVA_REASON_LEN, "FSM not found");
        return QVA_EOF;
    }
    for (std::string &h : hosts) {
        int rc = QVAdmin_FSMStopByHost(ns, rec->TargName, h.data(), reason);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The library's waits count seconds; the tool gives milliseconds.
int wait_seconds(uint32_t ms) { return static_cast<int>((uint64_t{ms} + 999) / 1000); }

// After a stop the file system's objects go from every computer, and a list
// view inside them moves up to its computer.
void forget_stopped(QVATree_t *tree, const char *fsname, char *msg, size_t msgsz)
{
    QVAObj_t *cur = tree->QVAObj_Currdir;
    if (cur && cur->QVA_Type != QVAOBJ_TYPE_COMPUTER) {
        QVAObj_t *computer = QVATree_FindPrntByType(tree, cur, QVAOBJ_TYPE_COMPUTER);
        if (computer && QVATree_Op(tree, QVA_OP_REFRESH_CHILDREN, computer, nullptr, 0, msg, msgsz) == 0) {
            tree->QVAObj_Currdir = computer;
            _QVATree_Notify(tree, QVANOTIFY_CURRDIR, computer);
        }
    }
    QVAObj_t *root = tree->QVAObj_Root;
    for (QVAObj_t *c = root ? root->QVA_Child : nullptr; c; c = c->QVA_SibRight) {
        if (c->QVA_Type != QVAOBJ_TYPE_COMPUTER)
            continue;
        QVAObj_t *list = QVATree_FindChildByType(tree, c, QVAOBJ_TYPE_FS_ALL);
        QVAObj_t *o = list ? list->QVA_Child : nullptr;
        while (o) {
            QVAObj_t *next = o->QVA_SibRight;
            if (strncmp(o->QVA_Name, fsname, QVA_OBJ_NAME_LEN) == 0)
                QVATree_FreeBranch(tree, &o);
            o = next;
        }
    }
}

// ---- stripe groups ----

const char *mp_text(uint32_t m)
{
    static const char *const names[] = {"Rotate", "Sticky", "Static", "Balance", "Cycle"};
    return m >= 1 && m <= 5 ? names[m - 1] : "<Unknown>";
}

const char *dev_flags_text(uint32_t f)
{
    switch (f & 0x3) {
    case 0x3:
        return "Read/Write";
    case 0x1:
        return "Read Only";
    case 0x2:
        return "Write Only";
    default:
        return "Disabled";
    }
}

const char *yes_no(int v) { return v ? "Yes" : "No"; }

int sg_values(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    const QVASgStat_t &s = obj->QVA_Union.QVASgStat;
    char name[QVA_NAME_LEN];
    qva_copy_text(name, sizeof name, s.name);
    const struct {
        const char *label;
        QVAObjInfDflt_t v;
    } vals[] = {
        {"Name", _QVATree_Value("%s", name)},
        {"Ordinal", _QVATree_Value("%d", s.ordinal)},
        {"Index", _QVATree_Value("%d", s.index)},
        {"Status", _QVATree_Value("%s", s.status ? "Enabled" : "* Disabled *")},
        {"Metadata", _QVATree_Value("%s", yes_no(s.metadata))},
        {"Journal", _QVATree_Value("%s", yes_no(s.journal))},
        {"Realtime", _QVATree_Value("%s", s.realtime ? "On" : "Off")},
        {"Exclusive", _QVATree_Value("%s", yes_no(s.exclusive))},
        {"Multi-path", _QVATree_Value("%s", mp_text(s.mp_method))},
        {"Nbr of Disks", _QVATree_Value("%d", static_cast<int>(s.depth))},
        {"Breadth", _QVATree_Value("%d", static_cast<int>(s.breadth))},
        {"Affinity Cnt", _QVATree_Value("%d", static_cast<int>(s.affinity_count))},
        {"Device Flags", _QVATree_Value("%s", dev_flags_text(s.device_flags))},
        {"Blocks: Total", _QVATree_Value("%ld", static_cast<long>(s.total_blocks))},
        {"Blocks: Free", _QVATree_Value("%ld", static_cast<long>(s.free_blocks))},
        {"Blocks: Reserved", _QVATree_Value("%ld", static_cast<long>(s.rsvd_blocks))},
    };
    for (const auto &v : vals) {
        int rc = _QVATree_SetValue(tree, obj, v.label, v.v, false, msg, msgsz);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int sg_all_refresh(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    QVAObj_t *fs = m.fs;
    QVAFsmStat_t st;
    memset(&st, 0, sizeof st);
    int r = QVAdmin_FSMStat(h, &st);
    if (r != 0) {
        rc = r < 0 ? -r : r;
        _QVATree_Msg(msg, msgsz, "Cannot get information for file system of '%s' (SG)", fs->QVA_Name);
    }
    for (int i = 0; rc == 0 && i < st.stripegroups; i++) {
        QVASgStat_t sg;
        memset(&sg, 0, sizeof sg);
        r = QVAdmin_StripeGroupStat(h, i, &sg);
        if (r != 0) {
            rc = r < 0 ? -r : r;
            _QVATree_Msg(msg, msgsz, "Cannot access stripe group information for file system '%s'", fs->QVA_Name);
            break;
        }
        char name[QVA_NAME_LEN];
        qva_copy_text(name, sizeof name, sg.name);
        rc = _QVATree_Confirm(
            tree, obj, name, QVAOBJ_TYPE_SG_ONLINE, _QVATree_Op_SG, 1, 0, [&](QVAObj_t *k) { return same_name(k, name); },
            [&](QVAObj_t *o) {
                o->QVA_Type = sg.status ? QVAOBJ_TYPE_SG_ONLINE : QVAOBJ_TYPE_SG_DISABLED;
                o->QVA_Union.QVASgStat = sg;
            });
        if (rc != 0)
            child_failed(rc, name, msg, msgsz);
    }
    m.Release();
    return rc;
}

// ---- quality of service ----

const char *const qos_all_hdr[] = {"Stripe Group", "Max IO/Sec", "Max MB/Sec", "Reserve",
                                   "Curr IO/Sec",  "Clients",    "Hint"};

void fill_qos_all(QVATblRow_t *row, QVAObj_t *o)
{
    const QVAQosStat_t &q = o->QVA_Union.QVAQosStat;
    const uint32_t v[] = {q.rtios_limit, q.rtmb_limit, q.rtios_reserve, q.rtios_cur, q.nrtios_clients, q.nrtios_hint};
    _QVATree_Cell(row, 0, o->QVA_Name, 0);
    for (int i = 0; i < 6; i++) {
        char t[32];
        ZrSnprintf(t, sizeof t, "%d", static_cast<int>(v[i]));
        _QVATree_Cell(row, i + 1, t, 0);
    }
}

int qos_all_refresh(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    QVAObj_t *fs = m.fs;
    QVAFsmStat_t st;
    memset(&st, 0, sizeof st);
    int r = QVAdmin_FSMStat(h, &st);
    if (r != 0) {
        rc = r < 0 ? -r : r;
        _QVATree_Msg(msg, msgsz, "Unexpected error %d retrieving FSM information for '%s'", r, fs->QVA_Name);
    }
    for (int i = 0; rc == 0 && i < st.stripegroups; i++) {
        QVASgStat_t sg;
        QVAQosStat_t q;
        memset(&sg, 0, sizeof sg);
        memset(&q, 0, sizeof q);
        if ((r = QVAdmin_StripeGroupStat(h, i, &sg)) != 0) {
            rc = r < 0 ? -r : r;
            _QVATree_Msg(msg, msgsz, "Unexpected error %d retrieving SG information for '%s'", r, fs->QVA_Name);
            break;
        }
        if ((r = QVAdmin_QosStat(h, i, &q)) != 0) {
            rc = r < 0 ? -r : r;
            _QVATree_Msg(msg, msgsz, "Unexpected error %d retrieving QOS information for '%s'", r, fs->QVA_Name);
            break;
        }
        char name[QVA_NAME_LEN];
        qva_copy_text(name, sizeof name, sg.name);
        rc = _QVATree_Confirm(
            tree, obj, name, QVAOBJ_TYPE_QOS, _QVATree_Op_QOS, 0, 0, [&](QVAObj_t *k) { return same_name(k, name); },
            [&](QVAObj_t *o) {
                o->QVA_Type = QVAOBJ_TYPE_QOS;
                o->QVA_Union.QVAQosStat = q;
            });
        if (rc != 0)
            child_failed(rc, name, msg, msgsz);
    }
    m.Release();
    return rc;
}

int qos_values(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    const QVAQosStat_t &q = obj->QVA_Union.QVAQosStat;
    const struct {
        const char *label;
        uint32_t v;
    } vals[] = {
        {"Limit: MB/Sec", q.rtmb_limit},       {"Limit: IO/Sec", q.rtios_limit},
        {"Current: IO/Sec", q.rtios_cur},      {"Clients: IO/Sec", q.nrtios_clients},
        {"Reserved: IO/Sec", q.rtios_reserve}, {"Hint: IO/Sec", q.nrtios_hint},
    };
    for (const auto &v : vals) {
        int rc = _QVATree_SetValue(tree, obj, v.label, _QVATree_Value("%d", static_cast<int>(v.v)), false, msg, msgsz);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- clients ----

// Raised for every client without an address at every refresh, process-wide.
std::atomic<int> unknown_clients{0};

bool all_zero(const in46addr_t &a)
{
    static const in46addr_t zero{};
    return memcmp(&a, &zero, sizeof a) == 0;
}

const char *client_type_text(const QVAClientList_t &c)
{
    switch (c.type) {
    case 2:
        return "File System Manager (FSM)";
    case 3:
        return (c.flags & 0x20000) ? "Client (ZIVE Server)" : (c.flags & 0x40000) ? "Client (ZIVE Client)" : "Client";
    case 4:
        return "Name Server";
    case 5:
        return "Admin";
    default:
        return "Unknown";
    }
}

const char *const client_all_hdr[] = {"Host", "Type"};

void fill_client_all(QVATblRow_t *row, QVAObj_t *o)
{
    _QVATree_Cell(row, 0, o->QVA_Name, 0);
    _QVATree_Cell(row, 1, client_type_text(o->QVA_Union.QVAClientList), 0);
}

int client_all_refresh(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    QVAClientList_t *list = nullptr;
    int n = QVAdmin_GetClientList(h, &list);
    if (n < 0) {
        m.Release();
        QVAdmin_FreeClientList(list);
        _QVATree_Msg(msg, msgsz, "Failed to get client list");
        return n;
    }
    for (int i = 0; i < n; i++) {
        const QVAClientList_t &c = list[i];
        char name[QVA_NAME_LEN];
        if (all_zero(c.ip_address))
            ZrSnprintf(name, sizeof name, "Unknown %d", ++unknown_clients);
        else
            QVAdmin_GetHostFromIp(const_cast<in46addr_t *>(&c.ip_address), name);
        rc = _QVATree_Confirm(
            tree, obj, name, QVAOBJ_TYPE_CLIENT, _QVATree_Op_CLIENT, 1, 0,
            [&](QVAObj_t *k) {
                return k->QVA_Type == QVAOBJ_TYPE_CLIENT && same_name(k, name) &&
                       k->QVA_Union.QVAClientList.ordinal == c.ordinal;
            },
            [&](QVAObj_t *o) { o->QVA_Union.QVAClientList = c; });
        if (rc != 0) {
            child_failed(rc, name, msg, msgsz);
            break;
        }
    }
    QVAdmin_FreeClientList(list);
    m.Release();
    return rc;
}

void addr_text(const in46addr_t &a, char *buf)
{
    if (all_zero(a))
        qva_copy_text(buf, QVA_NAME_LEN, "<Unspecified>");
    else
        QVAdmin_GetHostFromIp(const_cast<in46addr_t *>(&a), buf);
}

int client_values(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    const QVAClientList_t &c = obj->QVA_Union.QVAClientList;
    char expires[64] = "<Unspecified>", recon[64] = "<Unspecified>";
    if (c.expires != 0) {
        time_t t = c.expires;
        struct tm tmv;
        localtime_r(&t, &tmv);
        strftime(expires, sizeof expires, "%Y-%m-%d %H:%M:%S", &tmv);
    }
    if (c.reconnect_ts != 0) {
        time_t t = static_cast<time_t>(c.reconnect_ts);
        char buf[64];
        if (ctime_r(&t, buf)) {
            buf[strcspn(buf, "\r\n")] = 0;
            qva_copy_text(recon, sizeof recon, buf);
        }
    }
    char ip[QVA_NAME_LEN], local[QVA_NAME_LEN], id[QVA_NAME_LEN], build[sizeof c.build_str];
    addr_text(c.ip_address, ip);
    addr_text(c.local_address, local);
    addr_text(c.id, id);
    qva_copy_text(build, sizeof build, c.build_str);
    char type[32];
    switch (c.type) {
    case 2:
        ZrSnprintf(type, sizeof type, "FSM");
        break;
    case 3:
        ZrSnprintf(type, sizeof type, "Client");
        break;
    case 4:
        ZrSnprintf(type, sizeof type, "Name Server");
        break;
    case 5:
        ZrSnprintf(type, sizeof type, "Admin");
        break;
    default:
        ZrSnprintf(type, sizeof type, "Unknown(%d)", static_cast<int>(c.type));
    }
    const struct {
        const char *label;
        QVAObjInfDflt_t v;
    } vals[] = {
        {"Ordinal", _QVATree_Value("%d", static_cast<int>(c.ordinal))},
        {"ZIVE Server", _QVATree_Value("%s", yes_no(c.flags & 0x20000))},
        {"ZIVE Client", _QVATree_Value("%s", yes_no(c.flags & 0x40000))},
        {"Type", _QVATree_Value("%s", type)},
        {"Nbr CPUs", _QVATree_Value("%d", static_cast<int>(c.ncpus))},
        {"Expires", _QVATree_Value("%s", expires)},
        {"Uptime", _QVATree_Value("%dd-%dh-%dm", static_cast<int>(c.uptime / 86400),
                                  static_cast<int>(c.uptime % 86400 / 3600), static_cast<int>(c.uptime % 3600 / 60))},
        {"Hashed ID", _QVATree_Value("0x%lx", static_cast<unsigned long>(c.hashed_id))},
        {"IP Address", _QVATree_Value("%s", ip)},
        {"Local Address", _QVATree_Value("%s", local)},
        {"ID", _QVATree_Value("%s", id)},
        {"IO Test Rate", _QVATree_Value("%d", static_cast<int>(c.iotest_rate))},
        {"IO Test Last", _QVATree_Value("%ld", static_cast<long>(c.iotest_last))},
        {"Build", _QVATree_Value("%.79s", build)},
        {"Reconnect Time", _QVATree_Value("%s", recon)},
        {"Reconnect Cnt", _QVATree_Value("%d", static_cast<int>(c.num_reconnects))},
    };
    for (const auto &v : vals) {
        int rc = _QVATree_SetValue(tree, obj, v.label, v.v, false, msg, msgsz);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- disks ----

int disk_all_refresh(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    QVAObj_t *computer = nullptr;
    QVAConn_t *conn = nullptr;
    int rc = _QVAConn_NSConnect(obj, &computer, &conn, msg, msgsz);
    if (rc != 0)
        return rc;
    int ns = static_cast<int>(conn->QVAC_fd);
    int cap = 16, count = 0, chksum = 0;
    QVADiskStat_t *disks = static_cast<QVADiskStat_t *>(calloc(static_cast<size_t>(cap), sizeof *disks));
    if (!disks) {
        _QVATree_Msg(msg, msgsz, "Out of memory (allocating disk info buffer).");
        rc = 12;
    }
    while (rc == 0) {
        if (count == cap) {
            QVADiskStat_t *more =
                static_cast<QVADiskStat_t *>(realloc(disks, sizeof *disks * static_cast<size_t>(cap) * 2));
            if (!more) {
                _QVATree_Msg(msg, msgsz, "Out of memory (allocating disk info buffer).");
                rc = 12;
                break;
            }
            disks = more;
            cap *= 2;
        }
        int n = 0;
        char reason[QVA_REASON_LEN] = "";
        int r = QVAdmin_NSGetDisks(ns, count, cap - count, disks + count, &n, &chksum, reason);
        if (r == 2 || r == QVA_EOF)
            break;
        if (r != 0) {
            _QVATree_Msg(msg, msgsz, "Cannot get disk %d: %s\n", count, reason);
            rc = r < 0 ? -r : r;
            break;
        }
        // A page without entries has nothing more to give.
        if (n <= 0)
            break;
        count += n < cap - count ? n : cap - count;
    }
    if (rc == 0 && count == 0) {
        _QVATree_Msg(msg, msgsz, "No disks found.");
        rc = 2;
    }
    for (int i = 0; rc == 0 && i < count; i++) {
        // One entry per path: the last of a run of equal names stands for the disk.
        if (i + 1 < count && strncmp(disks[i].name, disks[i + 1].name, QVA_NAME_LEN) == 0)
            continue;
        QVADiskStat_t &d = disks[i];
        char name[QVA_NAME_LEN];
        qva_copy_text(name, sizeof name, d.name);
        // A disk seen again takes the description read now.
        rc = _QVATree_Confirm(
            tree, obj, name, QVAOBJ_TYPE_DISK, _QVATree_Op_DISK, 1, 0,
            [&](QVAObj_t *k) { return k->QVA_Type == QVAOBJ_TYPE_DISK && same_name(k, name); },
            [&](QVAObj_t *o) { o->QVA_Union.QVADiskStat = d; });
        if (rc == 12)
            _QVATree_Msg(msg, msgsz, "Out of memory allocating disk node (%s)", name);
        else if (rc != 0)
            _QVATree_Msg(msg, msgsz, "Failed to insert disk node (%s)", name);
    }
    free(disks);
    (void)_QVAConn_NSDisonnect(computer, nullptr, 0);
    return rc;
}

int disk_values(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    const QVADiskStat_t &d = obj->QVA_Union.QVADiskStat;
    char size[64], state[64];
    IntToStr64(static_cast<int64_t>(d.size), size, sizeof size);
    QVA_DiskPathState_SnPrintf(d.path_state, state, sizeof state);
    QVAObjInfDflt_t sz = _QVATree_Value("%s", size);
    sz.Uint64IsValid = 1;
    sz.Uint64 = d.size;
    char text[6][QVA_NAME_LEN];
    const char *const src[6] = {d.name, d.blkdev_name, d.rawdev_name, d.inquiry_string, d.controller_name,
                                d.serial_number};
    for (int i = 0; i < 6; i++)
        qva_copy_text(text[i], sizeof text[i], src[i]);
    const struct {
        const char *label;
        QVAObjInfDflt_t v;
    } vals[] = {
        {"Name", _QVATree_Value("%s", text[0])},
        {"Size", sz},
        {"State", _QVATree_Value("%s", state)},
        {"HBA ID", _QVATree_Value("%d", static_cast<int>(d.hba_id))},
        {"LUN ID", _QVATree_Value("%d", static_cast<int>(d.lun_id))},
        {"Device (Block)", _QVATree_Value("%s", text[1])},
        {"Device (Raw)", _QVATree_Value("%s", text[2])},
        {"Inquiry", _QVATree_Value("%s", text[3])},
        {"Controller", _QVATree_Value("%s", text[4])},
        {"Serial Nbr", _QVATree_Value("%s", text[5])},
    };
    for (const auto &v : vals) {
        int rc = _QVATree_SetValue(tree, obj, v.label, v.v, false, msg, msgsz);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- debug flags ----

const char *legend_of(uint32_t bit)
{
    for (const QVAFsmDbgLegend_t *l = QVAFsmDbgLegend; l->Value != 0; l++)
        if (l->Value == bit)
            return l->Legend;
    return "<Unknown>";
}

int debug_refresh(QVATree_t *tree, QVAObj_t *obj, char *msg, size_t msgsz)
{
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h, rc = 0;
    QVAObj_t *fs = m.fs;
    uint32_t flags = 0;
    int r = QVAdmin_FSMGetDebug(h, &flags);
    m.Release();
    if (r != 0) {
        _QVATree_Msg(msg, msgsz, "Cannot get debug information for file system of '%s'", fs->QVA_Name);
        return r < 0 ? -r : r;
    }
    obj->QVA_Union.QVAFsmDbgFlags = flags;
    for (int bit = 0; bit < 32; bit++) {
        const char *name = legend_of(uint32_t{1} << bit);
        int checked = (flags >> bit) & 1;
        rc = _QVATree_Confirm(
            tree, obj, name, QVAOBJ_TYPE_CHECKBOX, _QVATree_Op_CHECKBOX, 0, 0,
            [&](QVAObj_t *k) { return same_name(k, name); },
            [&](QVAObj_t *o) { o->QVA_Union.QVAObjCheckBox.IsChecked = checked; });
        if (rc != 0) {
            child_failed(rc, name, msg, msgsz);
            return rc;
        }
    }
    return 0;
}

const char *const debug_hdr[] = {"Set", "Debug Name"};

void fill_checkbox(QVATblRow_t *row, QVAObj_t *o)
{
    _QVATree_Cell(row, 0, "", 0);
    _QVATree_Cell(row, 1, o->QVA_Name, 0);
}

int debug_save(QVATree_t *tree, QVAObj_t *obj, void *data, size_t datasz, char *msg, size_t msgsz)
{
    if (!data || datasz != sizeof(uint32_t)) {
        _QVATree_Msg(msg, msgsz, "Internal Error: Bad data size on Save FSM Dbg flags");
        return 22;
    }
    QVATreeFsmHold m(obj, msg, msgsz);
    if (m.rc != 0)
        return m.rc;
    int h = m.h;
    uint32_t flags;
    memcpy(&flags, data, sizeof flags);
    // The library refuses an unprivileged caller (1) before any request.
    int r = QVAdmin_FSMSetDebug(h, &flags);
    m.Release();
    if (r != 0) {
        _QVATree_Msg(msg, msgsz, "Cannot set debug information for '%s'",
                     obj->QVA_Parent ? obj->QVA_Parent->QVA_Name : obj->QVA_Name);
        return r < 0 ? -r : r;
    }
    return QVATree_Op(tree, QVA_OP_REFRESH_CHILDREN, obj, nullptr, 0, msg, msgsz);
}

typedef int (*RowsFn)(QVATree_t *, QVAOp_e, QVAObj_t *, void *, char *, size_t);
typedef int (*RefreshFn)(QVATree_t *, QVAObj_t *, char *, size_t);

// What most object types answer: their rows (by number, and by object where
// by_obj) and their refresh; everything else reaches the defaults.
int rows_and_refresh(QVATree_t *tree, QVAOp_e op, QVAObj_t *obj, void *data, char *msg, size_t msgsz, RowsFn rows,
                     bool by_obj, RefreshFn refresh)
{
    if (rows && (op == QVA_OP_LV_ROW_GETBYNBR || (by_obj && op == QVA_OP_LV_ROW_GETBYOBJ)))
        return rows(tree, op, obj, data, msg, msgsz);
    if (op == QVA_OP_REFRESH_CHILDREN)
        return refresh(tree, obj, msg, msgsz);
    return 19;
}

int qos_all_rows(QVATree_t *tree, QVAOp_e op, QVAObj_t *obj, void *data, char *msg, size_t msgsz)
{
    return _QVATree_FolderRow(tree, op, obj, data, qos_all_hdr, 7, nullptr, fill_qos_all, msg, msgsz);
}

int client_all_rows(QVATree_t *tree, QVAOp_e op, QVAObj_t *obj, void *data, char *msg, size_t msgsz)
{
    return _QVATree_FolderRow(tree, op, obj, data, client_all_hdr, 2, nullptr, fill_client_all, msg, msgsz);
}

}  // namespace

void _QVATree_SizeText(uint64_t Bytes, char *Buff, size_t BuffSz)
{
    unsigned shift = 0;
    while (Bytes > 0xFFFFF) {
        Bytes >>= 10;
        shift += 10;
    }
    IntToStr64(static_cast<int64_t>(Bytes << shift), Buff, BuffSz);
}

// ---- the operation functions ----

int _QVATree_Op_FS_ALL(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t DataSz,
                       char *ErrMsg, size_t ErrMsgSz)
{
    static const char *const hdr[] = {"Name", "Host", "State", "Size", "Free"};
    switch (QVAOp) {
    case QVA_OP_LV_ROW_GETBYOBJ:
    case QVA_OP_LV_ROW_GETBYNBR:
        return _QVATree_FolderRow(QVATree, QVAOp, QVAObj, Data, hdr, 5, nullptr, fill_fs_all, ErrMsg, ErrMsgSz);
    case QVA_OP_REFRESH_CHILDREN:
        return fs_all_refresh(QVATree, QVAObj, ErrMsg, ErrMsgSz);
    case QVA_OP_START:
        return fs_start_stop(QVATree, Data, DataSz, ErrMsg, ErrMsgSz);
    case QVA_OP_ALLOW:
        set_allowed(Data, asked(Data) == QVA_OP_START);
        return 0;
    default:
        return 19;
    }
}

int _QVATree_Op_FS(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t DataSz, char *ErrMsg,
                   size_t ErrMsgSz)
{
    switch (QVAOp) {
    case QVA_OP_LV_ROW_GETBYOBJ:
    case QVA_OP_LV_ROW_GETBYNBR:
        return _QVATree_FolderRow(QVATree, QVAOp, QVAObj, Data, fs_hdr, 3, nullptr, fill_fs, ErrMsg, ErrMsgSz);
    case QVA_OP_REFRESH_CHILDREN:
        return fs_refresh(QVATree, QVAObj, ErrMsg, ErrMsgSz);
    case QVA_OP_START:
    case QVA_OP_STOP:
    case QVA_OP_FAILOVER:
    case QVA_OP_ACTIVATE:
        return fs_start_stop(QVATree, Data, DataSz, ErrMsg, ErrMsgSz);
    case QVA_OP_ALLOW: {
        QVAOp_e q = asked(Data);
        bool up = QVAObj->QVA_Type == QVAOBJ_TYPE_FS_ACTIVE || QVAObj->QVA_Type == QVAOBJ_TYPE_FS_STANDBY;
        set_allowed(Data, (q == QVA_OP_START && QVAObj->QVA_Type == QVAOBJ_TYPE_FS_DOWN) ||
                              ((q == QVA_OP_STOP || q == QVA_OP_FAILOVER || q == QVA_OP_ACTIVATE) && up));
        return 0;
    }
    default:
        return 19;
    }
}

int _QVATree_Op_FS_StartStop(QVAOp_StartStop_t *Rec, char *ErrMsg, size_t ErrMsgSz)
{
    char reason[QVA_REASON_LEN] = "";
    int ns = QVAdmin_NSConnect(Rec->Hostname, reason);
    if (ns < 0) {
        int status = -ns;
        char why[QVA_REASON_LEN];
        if (status == 113)
            ZrSnprintf(why, sizeof why, "Services (FSMPM) may be stopped on '%s'", Rec->Hostname);
        else
            ZrSnprintf(why, sizeof why, "Error %d connecting to FSMPM on '%s'", status, Rec->Hostname);
        _QVATree_Msg(ErrMsg, ErrMsgSz, "%s\n\nERROR (%d): %s", reason, status, why);
        return status;
    }
    int rc;
    bool stopped = false;
    switch (Rec->QVA_Action) {
    case QVAOP_START_ONE:
        if (Rec->WaitTimeMs != 0) {
            QVAFsServiceState_t st;
            rc = QVAdmin_FSMStartAndWaitOnce(ns, Rec->TargName, Rec->Hostname, wait_seconds(Rec->WaitTimeMs), &st,
                                             reason);
        } else {
            rc = QVAdmin_FSMStart(ns, Rec->TargName, Rec->Hostname, reason);
        }
        break;
    case QVAOP_STOP_ALL:
        rc = Rec->WaitTimeMs != 0 ? QVAdmin_FSMStopAndWait(ns, Rec->TargName, wait_seconds(Rec->WaitTimeMs), reason)
                                  : stop_on_every_host(ns, Rec, reason);
        stopped = true;
        break;
    case QVAOP_STOP_ONE:
        rc = QVAdmin_FSMStopByHost(ns, Rec->TargName, Rec->Hostname, reason);
        stopped = true;
        break;
    case QVAOP_FAILOVER:
        rc = QVAdmin_FSMStop(ns, Rec->TargName, 1, reason);
        stopped = true;
        break;
    case QVAOP_ACTIVATE:
        rc = QVAdmin_FSMActivate(ns, Rec->TargName, Rec->Hostname, reason);
        break;
    default:
        _QVATree_Msg(ErrMsg, ErrMsgSz, "Internal Error: Bad FS Op");
        (void)QVAdmin_NSDisconnect(ns);
        return 22;
    }
    if (rc != 0)
        _QVATree_SetText(ErrMsg, ErrMsgSz, reason);
    else if (stopped && Rec->QVATree)
        forget_stopped(Rec->QVATree, Rec->TargName, ErrMsg, ErrMsgSz);
    (void)QVAdmin_NSDisconnect(ns);
    return rc;
}

int _QVATree_Op_SG_ALL(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                       size_t ErrMsgSz)
{
    return rows_and_refresh(QVATree, QVAOp, QVAObj, Data, ErrMsg, ErrMsgSz, nullptr, false, sg_all_refresh);
}

int _QVATree_Op_SG(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                   size_t ErrMsgSz)
{
    return rows_and_refresh(QVATree, QVAOp, QVAObj, Data, ErrMsg, ErrMsgSz, value_rows, true, sg_values);
}

int _QVATree_Op_QOS_ALL(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                        size_t ErrMsgSz)
{
    return rows_and_refresh(QVATree, QVAOp, QVAObj, Data, ErrMsg, ErrMsgSz, qos_all_rows, true, qos_all_refresh);
}

int _QVATree_Op_QOS(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                    size_t ErrMsgSz)
{
    return rows_and_refresh(QVATree, QVAOp, QVAObj, Data, ErrMsg, ErrMsgSz, value_rows, true, qos_values);
}

int _QVATree_Op_CLIENT_ALL(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                           size_t ErrMsgSz)
{
    return rows_and_refresh(QVATree, QVAOp, QVAObj, Data, ErrMsg, ErrMsgSz, client_all_rows, true,
                            client_all_refresh);
}

int _QVATree_Op_CLIENT(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                       size_t ErrMsgSz)
{
    return rows_and_refresh(QVATree, QVAOp, QVAObj, Data, ErrMsg, ErrMsgSz, value_rows, false, client_values);
}

int _QVATree_Op_DISK_ALL(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                         size_t ErrMsgSz)
{
    return rows_and_refresh(QVATree, QVAOp, QVAObj, Data, ErrMsg, ErrMsgSz, nullptr, false, disk_all_refresh);
}

int _QVATree_Op_DISK(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t, char *ErrMsg,
                     size_t ErrMsgSz)
{
    return rows_and_refresh(QVATree, QVAOp, QVAObj, Data, ErrMsg, ErrMsgSz, value_rows, false, disk_values);
}

int _QVATree_Op_DEBUG(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t DataSz,
                      char *ErrMsg, size_t ErrMsgSz)
{
    switch (QVAOp) {
    case QVA_OP_LV_ROW_GETBYOBJ:
    case QVA_OP_LV_ROW_GETBYNBR: {
        int rc = _QVATree_FolderRow(QVATree, QVAOp, QVAObj, Data, debug_hdr, 2, nullptr, fill_checkbox, ErrMsg,
                                    ErrMsgSz);
        if (rc == 2)
            _QVATree_Msg(ErrMsg, ErrMsgSz, "No Debug Flag found.");
        return rc;
    }
    case QVA_OP_REFRESH_CHILDREN:
        return debug_refresh(QVATree, QVAObj, ErrMsg, ErrMsgSz);
    case QVA_OP_SAVE:
        return debug_save(QVATree, QVAObj, Data, DataSz, ErrMsg, ErrMsgSz);
    case QVA_OP_ALLOW:
        set_allowed(Data, asked(Data) == QVA_OP_PROPERTIES);
        return 0;
    default:
        return 19;
    }
}

int _QVATree_Op_CHECKBOX(QVATree_t *QVATree, QVAOp_e QVAOp, QVAObj_t *QVAObj, void *Data, size_t DataSz,
                         char *ErrMsg, size_t ErrMsgSz)
{
    switch (QVAOp) {
    case QVA_OP_LV_ROW_GETBYOBJ: {
        QVATblRow_t *row = static_cast<QVATblRow_t *>(Data);
        fill_checkbox(row, row->QVAObj ? row->QVAObj : QVAObj);
        return 0;
    }
    case QVA_OP_ALLOW: {
        QVAObj_t *p = QVAObj->QVA_Parent;
        if (p && p->QVATreeOpFunc)
            return p->QVATreeOpFunc(QVATree, QVAOp, p, Data, DataSz, ErrMsg, ErrMsgSz);
        return 0;
    }
    default:
        return 19;
    }
}
