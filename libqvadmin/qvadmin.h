/* libqvadmin: the administration interface of the file system. A tool calls
 * QVAdmin_Init, connects to a port mapper (QVAdmin_NSConnect*) or a manager
 * (QVAdmin_FSMConnect*), which gives a handle (0 to 19) shared by every
 * connect to the same peer, makes requests on the handle, disconnects, and
 * calls QVAdmin_Teardown.
 *
 * Results: 0, the library's codes 1 to 12 and 25 (texts from
 * QVAdmin_Error2String) or -1; connects return the handle or a negative
 * code (-22 library not ready, -23 table full, -113 connect failed). Calls
 * that change something need a privileged caller (effective user id 0 when
 * QVAdmin_Init ran) and return 1 otherwise. Reason buffers belong to the
 * caller and hold 256 bytes; the library always terminates them. Lists the
 * library allocates are released with the matching QVAdmin_Free* call.
 * Any thread may call; each request holds its connection for one exchange. */
#ifndef QVADMIN_H
#define QVADMIN_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include "buildinfo/qvbuildinfo.h"

#if defined(__GNUC__)
#define QVA_API __attribute__((visibility("default")))
#else
#define QVA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 16-byte address: IPv6 as it is, IPv4 as ::ffff:a.b.c.d. */
typedef struct in6_addr in46addr_t;

enum {
    QVA_REASON_LEN = 256,
    QVA_NAME_LEN = 256,
    QVA_MAX_CONNECTIONS = 20,
};

/* Library status codes. */
enum {
    QVA_OK = 0,
    QVA_EPERM = 1,
    QVA_ENOENT = 2,
    QVA_EEXIST = 3,
    QVA_ENOCONFIG = 4,
    QVA_ENOTLOCAL = 5,
    QVA_EOF = 6,
    QVA_ERETRY = 7,
    QVA_ETIMEDOUT = 8,
    QVA_EINTR = 9,
    QVA_EHABLOCKED = 10,
    QVA_EHACONFIG = 11,
    QVA_ENOTAPPROVED = 12,
    QVA_ENOTSUP = 25,
    /* connect only, without texts of their own */
    QVA_ENOTREADY = 22,
    QVA_ETABLEFULL = 23,
    QVA_ECONNECT = 113,
};

/* ---- set-up, codes, helpers ---- */

QVA_API int QVAdmin_Init(void);
QVA_API int QVAdmin_Teardown(void);
QVA_API char *QVAdmin_Error2String(int error);
QVA_API void QVAdmin_FreeReasonBuffer(char *buffer);
/* value_str and unit_str: "%2.2f" of the size in its unit, and "B" to "EB". */
QVA_API void QVAdmin_SizeStr(uint64_t size, char *value_str, char *unit_str);
/* hname holds 256 bytes; the address text when it has no name. */
QVA_API char *QVAdmin_GetHostFromIp(in46addr_t *address, char *hname);
/* Cuts in at the first separator: out gets the first field; returns the
 * rest, or null when there is no separator. */
QVA_API char *QVAdmin_nibble_string(char *in, char *out, char separator);

/* ---- debug log and trace flags ---- */

enum {
    QVA_DEBUG_FACILITY = 3,
    QVA_DEBUG_GENERAL = 0,      /* bit: extra detail */
    QVA_DEBUG_ENTRY_EXIT = 1,   /* bit: call entry and exit lines */
};
QVA_API void QVAdmin_DebugInit(char *program_name);
QVA_API void QVAdmin_DebugAtExit(void);
QVA_API void QVAdmin_DebugSet(int flags, int facility);
QVA_API void QVAdmin_DebugUnset(int flags, int facility);
QVA_API void QVAdmin_DebugClearFlags(int facility);
QVA_API int QVAdmin_DebugIsSet(int flags, int facility);

/* ---- port mapper ---- */

/* One manager of the port mapper's manager list. state: 0 down, 1 inactive,
 * 2 active. */
typedef struct QVAFsmList {
    int ordinal;
    int state;
    int priority;
    in46addr_t ip_address;
    uint32_t port;
    uint32_t pid;
    char name[QVA_NAME_LEN];
} QVAFsmList_t;
typedef QVAFsmList_t QVAFsm_t;

/* One entry of the same list, any service type. */
typedef struct QVAFsServiceList {
    int type;
    int ordinal;
    int state;
    int priority;
    in46addr_t ip_address;
    uint32_t port;
    uint32_t pid;
    char name[QVA_NAME_LEN];
} QVAFsServiceList_t;

/* Run states of a local service (the runtime library's names, same guard). */
#ifndef QV_FSM_RUN_STATES
#define QV_FSM_RUN_STATES
enum { FSM_STOPPED = 0, FSM_LAUNCHED = 1, FSM_REGISTERED = 2, FSM_DYING = 3, FSM_BLOCKED = 4,
       FSM_RELAUNCH = 5 };
#endif

/* One local service with its run state. flags: the first flag word in the
 * low 16 bits, the second in the high 16 bits. */
typedef struct QVAFsServiceState {
    int type;
    int state;
    int substate;
    int active;
    uint32_t state_change_time;
    int priority;
    in46addr_t ip_address;
    uint32_t port;
    uint32_t pid;
    char name[QVA_NAME_LEN];
    uint32_t flags;
    int launch_count;
    int core_count;
    int last_exit_status;
    uint32_t last_exit_time;
    uint32_t last_admin_op;
    uint32_t last_admin_time;
} QVAFsServiceState_t;

typedef struct QVADiskStat {
    char name[QVA_NAME_LEN];
    char blkdev_name[QVA_NAME_LEN];
    char rawdev_name[QVA_NAME_LEN];
    char inquiry_string[QVA_NAME_LEN];
    char controller_name[QVA_NAME_LEN];
    char serial_number[QVA_NAME_LEN];
    uint64_t size;
    uint32_t vhsize;
    uint32_t sector_size;
    uint32_t rawdev_vhsize;
    uint32_t qva_blkdev;
    uint32_t qva_rawdev;
    uint32_t hba_id;
    uint32_t lun_id;
    uint32_t path_state;
} QVADiskStat_t;

typedef struct QVAProxyConnection {
    in46addr_t id;
    in46addr_t address;
    uint32_t port;
    uint32_t flags;
    uint64_t rbps;
    uint64_t wbps;
    char fsname[QVA_NAME_LEN + 1];
} QVAProxyConnection_t;

typedef struct QVAQvfsVersion {
    char qva_qv_release[128];
    int qva_qv_release_major;
    int qva_qv_release_minor;
    int qva_qv_release_rel;
    int qva_svn_revision;
} QVAQvfsVersion_t;

typedef struct QVAPlatformInfo {
    char qva_pi_ssn[64];
} QVAPlatformInfo_t;

typedef struct QVAHostOSVersion {
    char *qva_host_os_version;
    int qva_host_os_version_buf_size;
} QVAHostOSVersion_t;

typedef struct QVAHAMgrStatus {
    int qva_hanode;
    int qva_haenabled;
    in46addr_t qva_peer_ipaddr;
} QVAHAMgrStatus_t;

/* Coordinator list, owned by the library until QVAdmin_FreeCoordList. */
typedef struct qva_coord_addr {
    struct qva_coord_addr *qva_next;
    uint16_t qva_type;
    uint32_t qva_naddr;
    in46addr_t *qva_addr;
} qva_coord_addr_t;
typedef struct qva_coord_entry {
    struct qva_coord_entry *qva_next;
    const uint8_t *qva_id;
    uint16_t qva_idlen;
    uint32_t qva_flags;
    qva_coord_addr_t *qva_addr;
} qva_coord_entry_t;
typedef struct qva_coord_list {
    struct qva_coord_list *qva_next;
    const char *qva_cluster_name;
    const char *qva_addom_name;
    qva_coord_entry_t *qva_entry;
} qva_coord_list_t;
typedef struct qva_coord_list_head {
    qva_coord_list_t *qva_first;
} qva_coord_list_head_t;

QVA_API int QVAdmin_NSConnect(char *hostname, char *reason);
QVA_API int QVAdmin_NSConnectMsecs(char *hostname, char *reason, int msecs, uint16_t altport);
QVA_API int QVAdmin_NSConnect_Locked(char *hostname, char *reason);
QVA_API int QVAdmin_NSDisconnect(int nshandle);
QVA_API int QVAdmin_NSName2Handle(char *hostname);

QVA_API int QVAdmin_GetCoordList(int nshandle, qva_coord_list_head_t **coord_list_head, char *err_str,
                                 int err_str_len);
QVA_API void QVAdmin_FreeCoordList(int nshandle, qva_coord_list_head_t *coord_list_head);
QVA_API int QVAdmin_GetHostOSVersion(int nshandle, QVAHostOSVersion_t *version, char *err_str, int err_str_len);
QVA_API int QVAdmin_GetHAMgrStatus(int nshandle, QVAHAMgrStatus_t *status, char *err_str, int err_str_len);
QVA_API int QVAdmin_NSGetPlatformInfo(int nshandle, QVAPlatformInfo_t *info);
QVA_API int QVAdmin_NSCheckPrimary(int nshandle, int *primary);
QVA_API int QVAdmin_NSGetQvfsVersion(int nshandle, QVAQvfsVersion_t *version);
QVA_API char *QVAdmin_NSTypeName(int type, char *in_string);

QVA_API int QVAdmin_NSGetProxyConnections(int nshandle, QVAProxyConnection_t **connectionlist);
QVA_API void QVAdmin_NSFreeProxyConnections(QVAProxyConnection_t *connectionlist);
/* chksum: stored by a call at index 0; later indexes must present it, else 7. */
QVA_API int QVAdmin_NSGetDisks(int pmhandle, int diskidx, int count, QVADiskStat_t *diskstat, int *ndisk,
                               int *chksum, char *reason_string);
QVA_API int QVAdmin_NSGetDisk(int pmhandle, int diskidx, QVADiskStat_t *diskstat, char *reason_string);
QVA_API int QVAdmin_NSRefreshDisks(int pmhandle);

/* List walks: ordinal 0, 1, 2, ... until the call returns 6. */
QVA_API int QVAdmin_NSFsmSearch(int nshandle, char *fsmname, QVAFsServiceState_t *fssitem, char *reason);
QVA_API int QVAdmin_NSListLocalProcess(int nshandle, int ordinal, QVAFsServiceState_t *fssitem, char *reason);
QVA_API int QVAdmin_NSListLocalFsm(int nshandle, int ordinal, QVAFsServiceState_t *fssitem, char *reason);
QVA_API int QVAdmin_NSListService(int nshandle, int ordinal, QVAFsServiceList_t *fssitem, char *reason);
QVA_API int QVAdmin_NSListProcess(int nshandle, int ordinal, QVAFsServiceState_t *fsstate, char *reason);
QVA_API int QVAdmin_NSListFsm(int nshandle, int ordinal, QVAFsmList_t *fsmstruct, char *reason);
/* priority -1: the active instance; else the instance of that priority. */
QVA_API int QVAdmin_NSFsmLocate(int nshandle, char *fsmname, int priority, QVAFsmList_t *fsmlist);

QVA_API int QVAdmin_HaMonOp(int nshandle, int op, char *reason);
QVA_API int QVAdmin_SuspendHaMon(int nshandle, char *reason_string);
QVA_API int QVAdmin_ResumeHaMon(int nshandle, char *reason_string);
QVA_API int QVAdmin_SmithHaMon(int nshandle, char *reason_string);
QVA_API int QVAdmin_PrimaryHaMon(int nshandle, char *reason_string);
QVA_API int QVAdmin_StatusHaMon(int nshandle, char *reason_string);

/* ---- manager ---- */

typedef struct QVAFsmStat {
    int global_superuser;
    int windows_security;
    int bandwidth_mgmt;
    int qos;
    int quotas;
    int clients;
    int stripegroups;
    int devices;
    int data_migration;
    uint32_t mbufsize;
    uint32_t fsblocksize;
    uint64_t fstat_epoch;
    uint64_t total_blocks;
    uint64_t free_blocks;
} QVAFsmStat_t;

typedef struct QVASgStat {
    char name[QVA_NAME_LEN];
    int ordinal;
    int index;
    int status;
    int metadata;
    int journal;
    int realtime;
    int exclusive;
    uint32_t mp_method;
    uint32_t depth;
    uint32_t breadth;
    uint32_t affinity_flags;
    uint32_t affinity_count;
    uint32_t deprecated_mirrors;
    uint32_t device_flags;
    uint32_t deprecated_mirror_method;
    uint64_t total_blocks;
    uint64_t free_blocks;
    uint64_t rsvd_blocks;
    uint32_t affinity;
    uint32_t native_key;
} QVASgStat_t;

typedef struct QVAQosStat {
    uint32_t rtios_limit;
    uint32_t rtmb_limit;
    uint32_t rtios_reserve;
    uint32_t rtios_cur;
    uint32_t nrtios_clients;
    uint32_t nrtios_hint;
} QVAQosStat_t;

/* Client types 2 manager, 3 client, 4 name server, 5 admin; flag bits
 * 0x20000 LAN proxy server, 0x40000 LAN proxy client, 0x80000 NDAD. */
typedef struct QVAClientList {
    uint32_t ordinal;
    uint32_t flags;
    uint32_t type;
    uint32_t ncpus;
    uint32_t expires;
    uint32_t uptime;
    uint64_t hashed_id;
    in46addr_t ip_address;
    in46addr_t local_address;
    in46addr_t id;
    uint32_t iotest_rate;
    uint32_t unused;
    uint64_t iotest_last;
    char build_str[1024];
    uint64_t reconnect_ts;
    uint32_t num_reconnects;
} QVAClientList_t;

typedef struct QVAFSMDisk {
    uint64_t id;
    uint64_t sectors;
    uint32_t stripegroup;
    uint32_t stripe_position;
    uint32_t connect_count;
    uint32_t device_up;
    char labelname[QVA_NAME_LEN];
    char devname[QVA_NAME_LEN];
    char unittypename[QVA_NAME_LEN];
} QVAFSMDisk_t;

typedef struct QVAProxyServer {
    in46addr_t id;
    in46addr_t address;
    uint32_t port;
} QVAProxyServer_t;

typedef struct QVAProxyServerV2 {
    in46addr_t id;
    in46addr_t address;
    uint32_t port;
    uint32_t pmport;
    uint32_t pmflags;
    uint32_t windowsize;
    uint32_t sbsize;
    uint32_t sbcount;
    uint32_t ndmons;
    uint32_t xfertimeout;
    uint32_t connecttimeout;
    uint32_t unused1;
} QVAProxyServerV2_t;

typedef struct QVAFileCounts {
    uint64_t qva_files;
    uint64_t qva_directories;
    uint64_t qva_symlinks;
    uint64_t qva_other;
    uint32_t qva_converting;
    uint64_t qva_done;
    uint64_t qva_total;
} QVAFileCounts_t;

typedef struct QVAConversionProgress {
    uint64_t qva_cnv_inodes_done;
    uint64_t qva_cnv_inodes_total;
} QVAConversionProgress_t;

QVA_API int QVAdmin_FSMConnectWithFlagsMsecs(QVAFsmList_t *fsmstruct, int flags, char *reason, int msecs,
                                             uint16_t altport);
QVA_API int QVAdmin_FSMConnectWithFlags(int _UNUSED_, QVAFsmList_t *fsmstruct, int flags, char *reason,
                                        uint16_t altport);
QVA_API int QVAdmin_FSMConnectMsecs(QVAFsmList_t *fsmstruct, char *reason, int msecs, uint16_t altport);
QVA_API int QVAdmin_FSMConnect(int _UNUSED_, QVAFsmList_t *fsmstruct, char *reason);
QVA_API int QVAdmin_FSMDisconnect(int fshandle);
QVA_API int QVAdmin_FSMName2Handle(char *fsmname);
QVA_API int QVAdmin_FSMHostname(int fshandle, char *hostname);
QVA_API int QVAdmin_FSMHandle2Name(int fshandle, char *fsmname);
QVA_API int QVAdmin_LocalFSMConnect(int nshandle, QVAFsServiceState_t *fsmservice, char *reason);

QVA_API int QVAdmin_FSMStat(int fshandle, QVAFsmStat_t *fsmstat);
QVA_API int QVAdmin_StripeGroupStat(int fshandle, int sgnum, QVASgStat_t *sgstat);
QVA_API int QVAdmin_UpStripeGroup(int fshandle, int sgnum);
QVA_API int QVAdmin_DownStripeGroup(int fshandle, int sgnum);
/* *affinity_list is released with free(). */
QVA_API int QVAdmin_StripeGroupAffinities(int fshandle, int sgnum, uint64_t **affinity_list, int *list_size);
QVA_API int QVAdmin_QosStat(int fshandle, int sgnum, QVAQosStat_t *qosstat);
QVA_API int QVAdmin_GetBrlsState(int fshandle);
QVA_API int QVAdmin_FSMGetDebug(int fshandle, uint32_t *debug_flags);
QVA_API int QVAdmin_FSMSetDebug(int fshandle, uint32_t *debug_flags);
QVA_API int QVAdmin_FsmResetRPL(int fshandle);
QVA_API int QVAdmin_GetFSMDiskList(int fshandle, int index, QVAFSMDisk_t *disklist);
QVA_API int QVAdmin_GetFileCounts(int fshandle, QVAFileCounts_t *qvacounts);
QVA_API int QVAdmin_GetConversionProgress(int fshandle, QVAConversionProgress_t *qvastat);
QVA_API int QVAdmin_MultiPathMethod(int fshandle, int sgnum, int method);

QVA_API int QVAdmin_GetClientList(int fshandle, QVAClientList_t **clientlist);
QVA_API void QVAdmin_FreeClientList(QVAClientList_t *clientlist);
QVA_API int QVAdmin_FSGetProxyServersV2(int fshandle, QVAProxyServerV2_t **serverlist);
QVA_API int QVAdmin_FSGetProxyServers(int fshandle, QVAProxyServer_t **serverlist);
QVA_API void QVAdmin_FSFreeProxyServersV2(QVAProxyServerV2_t *serverlist);
QVA_API void QVAdmin_FSFreeProxyServers(QVAProxyServer_t *serverlist);
QVA_API char *QVAdmin_DecodeID(in46addr_t *id, in46addr_t *addr, char *buf, int bufsize);

/* ---- quotas ---- */

/* One quota. Space values (types 1 to 3) are in bytes; file counts (type 4)
 * as they are. */
typedef struct QVAQuotaStat {
    char name[QVA_NAME_LEN];    /* user, group or directory-quota name ("D:<id>") */
    uint32_t type;
    uint64_t amt_used;
    uint64_t hard_limit;
    uint64_t soft_limit;
    uint32_t time_limit;        /* grace time */
    int32_t time_remaining;
} QVAQuotaStat_t;

enum {
    QVA_QUOTA_USER = 1,
    QVA_QUOTA_GROUP = 2,
    QVA_QUOTA_DIR_SPACE = 3,
    QVA_QUOTA_DIR_FILES = 4,
};
/* Path types of the directory-quota calls. */
enum {
    QVA_PATH_RELATIVE = 1,      /* to the file system's mount point */
    QVA_PATH_ABSOLUTE = 2,
};

/* Quota names hold at most 255 characters; longer ones are refused (-1).
 * List walks: the record's name is the cursor, empty for the first call;
 * repeat with the same record until the call returns 6. */
QVA_API int QVAdmin_GetUserQuota(int fshandle, char *name, QVAQuotaStat_t *quotastat);
QVA_API int QVAdmin_GetGroupQuota(int fshandle, char *name, QVAQuotaStat_t *quotastat);
QVA_API int QVAdmin_SetUserQuota(int fshandle, char *name, QVAQuotaStat_t *quotastat);
QVA_API int QVAdmin_SetGroupQuota(int fshandle, char *name, QVAQuotaStat_t *quotastat);
QVA_API int QVAdmin_ListUserQuotasWithFlags(int fshandle, int flags, QVAQuotaStat_t *quotastat);
QVA_API int QVAdmin_ListGroupQuotasWithFlags(int fshandle, int flags, QVAQuotaStat_t *quotastat);
QVA_API int QVAdmin_ListUserQuotas(int fshandle, QVAQuotaStat_t *quotastat);
QVA_API int QVAdmin_ListGroupQuotas(int fshandle, QVAQuotaStat_t *quotastat);
/* 1 enabled, 0 not, negative on failure. */
QVA_API int QVAdmin_GetQuotasState(int fshandle);
/* Not offered: always -1. */
QVA_API int QVAdmin_SetQuotasState(int fshandle, int state);
QVA_API int QVAdmin_AdminQuotaDatabase(int fshandle, int op);

QVA_API int QVAdmin_GetDirQuotaByName(int fshandle, unsigned int quota_type, char *name, QVAQuotaStat_t *quotastat,
                                      char *reason);
QVA_API int QVAdmin_GetDirQuota(int fshandle, unsigned int quota_type, unsigned int path_type, char *path,
                                QVAQuotaStat_t *quotastat, char *reason);
QVA_API int QVAdmin_SetDirQuota(int fshandle, unsigned int quota_type, unsigned int path_type, char *path,
                                QVAQuotaStat_t *quotastat, char *reason);
QVA_API int QVAdmin_ListDirQuotas(int fshandle, unsigned int quota_type, QVAQuotaStat_t *quotastat, char *reason);
/* Name spaces of the mounted file system fsname; privileged callers only. */
QVA_API int QVAdmin_CreateDirQuotaNameSpace(const char *fsname, unsigned int path_type, char *path, char *reason);
QVA_API int QVAdmin_DestroyDirQuotaNameSpace(const char *fsname, unsigned int path_type, char *path, char *reason);
QVA_API int QVAdmin_MarkDirQuotaNameSpace(const char *fsname, unsigned int path_type, char *path, char *reason);
QVA_API int QVAdmin_DirQuotaName2Path(const char *fsname, char *name, unsigned int path_type, char *path,
                                      unsigned int path_len, char *reason);

/* ---- starting, stopping and activating ---- */

/* timeout in seconds; cancel, when given, is set to 0 by the call and may
 * be set non-zero by another thread to end a wait (result 9). */
QVA_API int QVAdmin_FSMStart(int nshandle, char *fsname, char *hostname, char *reason);
QVA_API int QVAdmin_FSMActivate(int nshandle, char *fsname, char *hostname, char *reason);
QVA_API int QVAdmin_FSMStartAndWaitOnce(int nshandle, char *fsname, char *hostname, int timeout,
                                        QVAFsServiceState_t *fsstate, char *reason);
QVA_API int QVAdmin_FSMStartHA(int nshandle, char *fsname, char *reason);
QVA_API int QVAdmin_FSMStartAndWaitHA(int nshandle, char *fsname, int timeout, QVAFsServiceState_t *fsstate,
                                      char *reason);
QVA_API int QVAdmin_FSMStop(int pmhandle, char *fsname, int fail, char *reason);
QVA_API int QVAdmin_FSMStopByHost(int nshandle, char *fsname, char *hostname, char *reason);
QVA_API int QVAdmin_FSMStopAndWait(int nshandle, char *fsname, int timeout, char *reason);
QVA_API int QVAdmin_ProcessStartAndWait(int nshandle, char *fsname, char *hostname, int timeout, int *cancel,
                                        QVAFsServiceState_t *fsstate, char *reason);
QVA_API int QVAdmin_ProcessStopAndWait(int nshandle, char *fsname, char *hostname, int timeout, int *cancel,
                                       char *reason);

#ifdef __cplusplus
}
#endif

#endif
