// Inside the administration library: the connection table, the library
// flags, tracing, and the calls that the shared library keeps hidden (the
// static archive offers them to the programs built in this tree).
//
// Lock order: con_list_lock, then one slot's sendrecv_lock. No path takes
// con_list_lock while it holds a slot lock; the request calls take only the
// slot lock, the connect, release and teardown take con_list_lock first.
#pragma once
#include <atomic>
#include <cstdint>
#include "libqvadmin/qvadmin.h"
#include "libutil/zrlog.h"
#include "libutil/zrthread.h"

struct FsmPortMap;

// A text of a peer or caller copied into a field of cap bytes: cut, and
// always terminated.
void qva_copy_text(char *dst, size_t cap, const char *src);

// ---- connection table ----

typedef enum {
    QVACONN_TYPE_ANY = -1,      // validation argument only
    QVACONN_TYPE_CLOSED = 0,
    QVACONN_TYPE_NSCON = 1,
    QVACONN_TYPE_FSMCON = 2,
} QVAC_ConnType_t;

enum { QVACONN_PRIVATE = 0x1 };     // connect flag: never shared

typedef struct qv_connection {
    // Read without a lock by validation; written under con_list_lock.
    std::atomic<int> type;
    // Written under sendrecv_lock (a check or reconnect of the slot's user,
    // atomically), and with both locks held when the slot is emptied; read
    // under sendrecv_lock, or atomically under con_list_lock alone.
    int fd;
    // Held around every request and reply on this connection. Created once
    // with the table and never destroyed, so a thread blocked on it never
    // meets a re-created mutex.
    thread_mutex_t sendrecv_lock;
    // The rest: written under con_list_lock while the slot is created,
    // cleared or its priority is recorded.
    char hostname[QVA_NAME_LEN];
    char fsname[QVA_NAME_LEN];
    int fspriority;
    int ref_count;
    uint32_t capabilities;      // written with both locks, read under sendrecv_lock
    int flags;
} qv_connection_t;

extern qv_connection_t QVAdminConnection[QVA_MAX_CONNECTIONS];
extern thread_mutex_t con_list_lock;
extern thread_mutex_t parser_lock;

// Status of one slot, for the administration object tree.
typedef struct QVAConn {
    int64_t QVAC_fd;
    QVAC_ConnType_t QVAC_conntype;
    char QVAC_hostname[QVA_NAME_LEN];
    char QVAC_fsname[QVA_NAME_LEN];
    int QVAC_fspriority;
    int QVAC_ref_count;
    uint64_t QVAC_capabilities;
} QVAConn_t;

int QVAdmin_Ready(void);
int QVAdmin_Privileged(void);
int QVAdmin_MutexReady(void);
char *QVAdmin_AllocReasonBuffer(void);

int QvAdConConnectMsecs(char *QvAdHostname, char *QvAdFsmName, int *QvAdFdOut, char *ErrMsg, size_t ErrMsgSz,
                        int flags, int HaveLock, int msecs, uint16_t altport);
int QvAdConConnect(char *QvAdHostname, char *QvAdFsmName, int *QvAdFdOut, char *ErrMsg, size_t ErrMsgSz, int flags,
                   int HaveLock);
int QvAdConValidate(int QvAdConnFd, int QvAdConnType, char *ErrMsg, size_t ErrMsgSz);
int QVAConnStat(int QvAdFd, QVAConn_t *QVAConn);
int _QvAdConFind(const char *hostname, const char *fsname);
int _QvAdConIsMatch(const qv_connection_t *slot, const char *hostname, const char *fsname);
// The release rule of the disconnect calls, after their validation: 0.
// logbad: log a reference count below 1 (the port-mapper form does).
int QvAdConRelease(int handle, bool logbad);

// The descriptor of a slot under its lock, for one exchange.
struct QvAdSlotLock {
    qv_connection_t *slot;
    explicit QvAdSlotLock(int handle) : slot(&QVAdminConnection[handle]) { thread_mutex_lock(&slot->sendrecv_lock); }
    ~QvAdSlotLock() { thread_mutex_unlock(&slot->sendrecv_lock); }
    QvAdSlotLock(const QvAdSlotLock &) = delete;
    QvAdSlotLock &operator=(const QvAdSlotLock &) = delete;
    int fd() const { return slot->fd; }
};

// request(fd) on the connection of `handle` with its lock held: one exchange.
template <typename Request> auto QvAdLocked(int handle, Request request)
{
    QvAdSlotLock l(handle);
    return request(l.fd());
}

// A caller's reason buffer (256 bytes), or a scratch one when the caller
// gave none; cleared on the way in.
struct QvaReason {
    char own[QVA_REASON_LEN] = "";
    char *p;
    explicit QvaReason(char *caller) : p(caller ? caller : own) { p[0] = 0; }
    void set(const char *text) { qva_copy_text(p, QVA_REASON_LEN, text); }
};

int QVA_DiskPathState_SnPrintf(uint32_t path_state, char *Buff, size_t BuffSz);
int QVAFsmListSnPrintf(QVAFsmList_t *QVAFsmList, char *Buff, size_t BuffSz);

// ---- port mapper (hidden forms) ----

int _QVAdmin_NSName2Handle(char *hostname);
// filter: 1 managers only. function: the caller's name for traces.
int _QVAdmin_NSListLocalCore(int nshandle, int ordinal, int filter, const char *function,
                             QVAFsServiceState_t *fssitem, char *reason);
// The mapping of a port-mapper record (with its local state in the free-form
// area) to a local service entry.
void QVAdmin_PortMapToServiceState(const FsmPortMap *pm, QVAFsServiceState_t *out);

// List walks that the port mapper drives end at the record's ordinal limit.
enum { QVA_ORDINAL_LIMIT = 0x10000, QVA_PROXY_MAX_RESTARTS = 32 };

// ---- manager (hidden forms) ----

int _QVAdmin_FSMName2Handle(char *fsmname);
void SprintfQVAClientList(QVAClientList_t *QVAClientList, char *Buff, size_t BuffSz);

// ---- starting and stopping (hidden forms) ----

typedef uint32_t QVAFSM_action_t;
enum { QVAFSM_ACTION_START = 1, QVAFSM_ACTION_STOP = 2, QVAFSM_ACTION_FAILOVER = 4 };

int QVAdmin_FSMStartAndWaitCore(int nshandle, char *fsname, char *hostname, int timeout, int once,
                                QVAFsServiceState_t *fsstate, char *reason);
int _QVAdmin_QVAFsm_StartStopFsm(QVAFsm_t *QVAFsm, QVAFSM_action_t QVAFSM_action, char *Errmsg, int Errmsg_sz);
int WaitForStoppedFsm(int pmsock, char *fsmname, char *hostname, int *timeout, int locked);
// The HA peer named in "ha_peer" of the configuration directory: 1 with the
// host in peer (256 bytes), else 0.
int getHApeer(char *peer, size_t peersz);
// The answer of a start, stop or activate request as a library code; a
// failed exchange (-1) stays -1.
int QVAdmin_MapStartStopAnswer(int answer);

// ---- configuration files and install directories (hidden forms) ----

char *QVAdmin_GetZrfsBinDir(void);
char *QVAdmin_GetZrfsConfigDir(void);
char *QVAdmin_GetZrfsLogRoot(void);
// put non-zero stores buf, else only validates it.
int QVAdmin_PutOrValidateFSConfig(int put, char *fsname, char *buf, int msgfmt, char **msgstr);

// ---- quotas (hidden forms) ----

// Reasons are 256-byte buffers (null: none). The directory-quota name
// "D:<id>" of a directory by path type (QVA_PATH_*): 0, -1, or the error of
// opening the directory; its descriptor goes to *fd_out when asked for.
int DirQuotaPath2Name(const char *fsname, unsigned int path_type, char *path, char *name, unsigned int name_len,
                      int *fd_out, char *reason);
// The identifier of a directory of the mounted file system f_fsname: 0 with
// its descriptor left open in *fd_out, the errno of the open, or -1.
int Dir2DID(const char *f_fsname, const char *path, uint64_t *did_out, int *fd_out, char *error_msg);
// The mount point of file system fsname in the host's mount table: 0 or -1.
int find_mount(const char *fsname, char *mountpoint, unsigned int mp_len, char *reason);
// A name-space command (DIRQUOTA_*) on a directory of a mounted file system.
int MarkDestroyCreateDirQuotaNameSpace(const char *fsname, unsigned int path_type, char *path, unsigned int command,
                                       char *reason);

// ---- tracing ----

// Debug facility 3: bit 0 general detail, bit 1 entry and exit lines.
bool qva_trace_on(int bit);
#define QVA_TRACE(...)                                          \
    do {                                                        \
        if (qva_trace_on(QVA_DEBUG_ENTRY_EXIT))                 \
            __zrfs_debugfn(0, __VA_ARGS__);                     \
    } while (0)
#define QVA_DETAIL(...)                                         \
    do {                                                        \
        if (qva_trace_on(QVA_DEBUG_GENERAL))                    \
            __zrfs_debugfn(0, __VA_ARGS__);                     \
    } while (0)
// Error messages go to the log writer at error level whatever the flags.
enum { QVA_LOG_DEBUG = 0, QVA_LOG_ERROR = 3 };
#define QVA_ERROR(...) __zrfs_logfn(QVA_LOG_ERROR, __VA_ARGS__)

