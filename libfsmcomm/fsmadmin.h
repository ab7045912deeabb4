// Class-2 administrative requests on an admin-tap connection to a manager:
// statistics, disks and stripe groups, quotas, byte-range-lock and debug
// state, real-time I/O figures, the client list, LAN proxy servers, reports
// and metadata-dump control.
//
// Every request is a small fixed record behind the 24-byte header, every
// reply one record in the same buffer. The records below hold host-order
// values; the encode_/decode_ functions are the only code that touches their
// bytes (all numbers big-endian on the wire). Decoders read no further than
// the reply that arrived: a reply too short for its record is refused
// (FSMADMIN_EBADREPLY), and counts of keys, entries, labels and paths are cut
// to what the reply and the caller's record hold.
//
// Members return 0, or -1 with *error set to 12 when no buffer can be had or
// to the exchange's code (from the request/reply engine: 104 closed,
// 110 no reply in time, 28 a failed reply without extended error, or the
// manager's extended error). Callers serialise each connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/zrlist.h"
#include "include/fsmfsrec.h"
#include "libutil/zrnet.h"
// The proxy list records are shared with the kernel client.
#include "include/zrpxmsg.h"

// A reply too short for its record, or otherwise not what was asked.
enum { FSMADMIN_EBADREPLY = 22 };

// Request types of class 2 (AT_GETDEVICE and AT_FSSTAT, which the kernel
// client also sends, are in include/fsmfsrec.h).
enum {
    AT_GETPARTITION = 3,
    AT_MODIFYPARTITION = 5,
    AT_DEBUG = 6,
    AT_GETPARTNATKEYS = 8,
    AT_WHO = 10,
    AT_GETQOS = 11,
    AT_QUOTAS = 12,
    AT_QUOTAREC = 13,
    AT_QUOTACMD = 14,
    AT_BRLS = 15,
    AT_OPENFILEREPORT = 16,
    AT_QOSSTAT = 17,
    AT_GETPARTITION_V2 = 18,
    AT_GENREPORT = 21,
    AT_WHO_V2 = 22,
    AT_STARTIOTEST = 24,
    AT_GETPROXYSRV = 25,
    AT_RESETRPL = 28,
    AT_REFRESHDISKS = 29,
    AT_GETDISKS = 30,
    AT_KELSTAT = 31,
    AT_GETFSMINFO = 33,
    AT_METADUMP = 34,
    AT_FILECOUNTS = 35,
};

// Sizes on the wire. Requests include the header; replies are the header
// plus the record (those of the records shared with the kernel client are
// in include/fsmfsrec.h).
enum {
    ADMIN_BUFSZ = 4096,
    ADMIN_TEXT = 256,
    ADMIN_PATH = 1024,
    ADMIN_ADDR = 16,

    ATQUOTAREC_H_SIZE = 304,
    ATQUOTAREC_RD_SIZE = 320,
    ATGETPARTITION_H_SIZE = 32,
    ATGETPARTITIONV2_RD_SIZE = 368,
    ATGETPARTITION_RD_SIZE = 360,
    ATMODIFYPARTITION_H_SIZE = 40,
    ATGETPARTNATKEY_H_SIZE = 32,
    ATGETPARTNATKEY_RD_HDR = 32,        // keys follow, 8 bytes each
    ATFILECOUNTS_RD_SIZE = 80,
    ATQUOTA_H_SIZE = 32,
    ATQUOTA_RD_SIZE = 1056,
    ATBRL_H_SIZE = 32,
    ATBRL_RD_SIZE = 32,
    ATDEBUG_H_SIZE = 32,
    ATDEBUG_RD_SIZE = 1056,
    ATQOS_H_SIZE = 40,
    ATQOS_RD_SIZE = 68,
    ATQOSSTAT_H_SIZE = 32,
    ATQOSSTAT_ENTRY_SIZE = 20,          // from byte 32 of the reply
    ATQOSSTAT_MAX_ENTRIES = 32,         // per reply
    ATSIOT_H_SIZE = 40,
    ATGENREPORT_H_SIZE = 40,
    ATGENREPORT_RD_SIZE = 1048,
    ATWHO_H_SIZE = 32,
    ATWHO_RD_SIZE = 64,                 // the older 40-byte entry
    ATWHOV2_RD_SIZE = 1168,             // the 1144-byte entry
    ATGETDISKS_H_SIZE = 32,
    ATDSKPATH_SIZE = 264,
    ATDSKLABEL_SIZE = 17168,
    ATGETDISKS_NLABELS = 2,
    ATGETDISKS_NPATHS = 64,
    ATGETDISKS_BUFSZ = 34368,
    ATMETADUMP_H_SIZE = 32,
    ATMETADUMP_RD_SIZE = 64,
    ATKELSTAT_REQ_SIZE = 48,
    ATKELSTAT_RSP_HDR = 40,             // statistics data follow
    ATKELSTAT_MAX_DATA = ADMIN_BUFSZ - ATKELSTAT_RSP_HDR,
    ATGETFSMINFO_SIZE = 104,            // the record; sent as the request size too
    FSSTAT_SUMMARY_REQ_SIZE = 144,
};

// Walks that the manager drives end at these limits, so a manager that never
// answers "no more" cannot hold the caller or exhaust its memory.
enum {
    FSM_WHO_MAX_CLIENTS = 65536,
    FSM_PROXY_WALK_MAX = 4096,          // requests of one proxy walk, restarts included
    FSM_PROXY_MAX_RESTARTS = 32,
    FSM_QOSSTAT_MAX_CLIENTS = 65536,
    FSM_WHO_GROW = 20,
};

// Quota record command codes (option bits in the top three bits of the list commands).
enum {
    QUOTA_GET_USER = 0,
    QUOTA_GET_GROUP = 1,
    QUOTA_SET_USER = 2,
    QUOTA_SET_GROUP = 3,
    QUOTA_LIST_USER = 4,
    QUOTA_LIST_GROUP = 5,
    QUOTA_GET_DIR = 6,
    QUOTA_SET_DIR = 7,
    QUOTA_LIST_DIR = 8,
    QUOTA_GET_DIR2 = 9,
    QUOTA_SET_DIR2 = 10,
    QUOTA_LIST_DIR2 = 11,
};

// ---- Records ----

// Requests behind the header. Fields named "reserved", "unused" or
// "pad" travel as zero.
typedef struct ATGetPartitionH {
    uint32_t partnum;
    uint32_t reserved;
} ATGetPartitionH_t;
typedef ATGetPartitionH_t ATGetPartitionNatKeyH_t;

typedef struct ATQuotaH {
    uint32_t command;
    uint32_t quotas_state;
} ATQuotaH_t;

typedef struct ATBrlH {
    uint32_t command;
    uint32_t brls_state;
} ATBrlH_t;

typedef struct ATDebugH {
    uint32_t command;
    uint32_t debug_flags;
} ATDebugH_t;

enum { ATQOS_VERSION = 2, ATQOS_FLAGS = 1 };
typedef struct ATQosH {
    uint32_t partnum;
    uint32_t version;
    uint32_t flags;
} ATQosH_t;

// Request and reply head of the real-time client statistics: in the reply of
// index 0, qs_clientindex is the number of clients; entries follow at byte 32.
typedef struct _atqosstath {
    uint32_t qs_clientindex;
    uint32_t qs_sg;
} ATQosStatH_t;

typedef struct ATSiotH {
    uint32_t ordinal;
    uint32_t seconds;
} ATSiotH_t;

typedef struct ATGenReportH {
    uint32_t report_type;
} ATGenReportH_t;

typedef struct ATWhoH {
    uint32_t ordinal;
} ATWhoH_t;

typedef struct ATGetDisksH {
    uint32_t disk_index;
} ATGetDisksH_t;

typedef struct ATMetaDumpH {
    uint32_t command;
} ATMetaDumpH_t;

typedef struct ATKelstatControlReq_s {
    uint32_t kelstat_ctrl_id;
    uint32_t kelstat_tbl_id;
    uint32_t kelstat_evt_id;
    uint32_t kelstat_obj_type;
    uint32_t kelstat_buff_sz_alloc;     // room for data in the reply
} ATKelstatControlReq_t;

typedef struct ATKelstatControlRsp_s {
    uint32_t kelstat_tbl_id;
    uint32_t kelstat_evt_id;
    uint32_t kelstat_obj_type;
    uint32_t kelstat_buff_sz_used;      // statistics bytes behind the record
} ATKelstatControlRsp_t;

typedef struct ATGetPartitionNatKeyRD {
    uint32_t numkeys;
    uint32_t rsvd1;                     // keys of 8 bytes each follow
} ATGetPartitionNatKeyRD_t;

typedef struct ATGenReportRD {
    char rptpath[ADMIN_PATH];
} ATGenReportRD_t;

typedef struct ATQuotaRecH {
    uint32_t command;
    uint32_t timelimit;
    uint64_t hardlimit;
    uint64_t softlimit;
    char name[ADMIN_TEXT];
} ATQuotaRecH_t;

typedef struct ATQuotaRecRD {
    uint32_t quotas_state;
    uint32_t timelimit;
    uint64_t hardlimit;
    uint64_t softlimit;
    uint64_t cursize;
    uint32_t error;
    uint32_t timeout;
    char name[ADMIN_TEXT];
} ATQuotaRecRD_t;

// Both stripe-group replies decode into this record; the older one has no
// rsvd_blocks (0). The deprecated mirror fields are never taken.
typedef struct ATGetPartitionV2RD {
    uint32_t flags;
    uint32_t bwm_fps;
    uint64_t total_blocks;
    uint64_t rsvd_blocks;
    uint64_t free_blocks;
    uint64_t alloc_type_mask;
    uint64_t alrbtree_ents;
    uint64_t alrbtree_free;
    uint32_t num_disks;
    uint32_t deprecated_num_mirrors;
    uint32_t device_flags;
    uint16_t multi_path_method;
    uint16_t deprecated_mirror_read_method;
    uint32_t stripe_breadth;
    uint32_t native_key_num;
    uint32_t stripe_clusters;
    uint32_t unused1;
    char partname[ADMIN_TEXT];
} ATGetPartitionV2RD_t;

typedef struct ATModifyPartitionH {
    uint32_t partnum;
    uint32_t flags;
    uint32_t device_flags;
    uint16_t multi_path_method;     // the deprecated mirror read method behind it is sent as 0
} ATModifyPartitionH_t;

enum { VFSFSSTAT_FLAG_PARTITION_V2 = 0x1000 };

typedef struct ATFileCounts {
    uint64_t files;
    uint64_t directories;
    uint64_t symlinks;
    uint64_t other;
    uint32_t converting;
    uint32_t pad;
    uint64_t done;
    uint64_t total;
} ATFileCounts_t;

typedef struct ATQuotaRD {
    uint32_t quotas_state;
    uint32_t error;
    char rptpath[ADMIN_PATH];
} ATQuotaRD_t;

typedef struct ATBrlRD {
    uint32_t brls_state;
    uint32_t error;
} ATBrlRD_t;

typedef struct ATDebugRD {
    uint32_t debug_flags;
    uint32_t rsvd1;
    char logpath[ADMIN_PATH];
} ATDebugRD_t;

typedef struct ATQosRD {
    uint32_t rtios_limit;
    uint32_t rtios_cur;
    uint32_t rtios_reserve;
    uint32_t pad;
    uint32_t nrtios_hint;
    uint32_t nrtios_clients;
    uint32_t rtmb_limit;
    uint32_t rtio_stateflags;
    uint32_t rvios_req;
    uint32_t rvios_cur;
    uint32_t rvios_clients;
} ATQosRD_t;

typedef struct _atqosclntstat {
    uint32_t aqs_ipaddr;
    uint32_t aqs_rtios;
    uint32_t aqs_nonrtios;
    uint32_t aqs_flags;
    uint32_t aqs_rvios_req;
} ATQosClntStat_t;
enum { AQS_FLAG_REPORTED = 0x4 };     // entries with this bit enter the result

// The older 40-byte client-list entry.
typedef struct ATWhoRD {
    uint32_t ordinal;
    uint32_t flags;
    uint32_t type;
    uint32_t ncpus;
    uint32_t expdate;
    uint32_t uptime;
    uint64_t hashed_id;
    uint8_t ipaddr[4];      // IPv4, network order
    uint32_t unused1;
} ATWhoRD_t;

typedef struct ATWhoRDv2 {
    uint32_t ordinal;
    uint32_t flags;
    uint32_t type;
    uint32_t ncpus;
    uint32_t expdate;
    uint32_t uptime;
    uint64_t hashed_id;
    in46addr_t local_addr;
    in46addr_t remote_addr;
    in46addr_t id;
    uint32_t iotest_rate;
    uint32_t unused0;
    uint64_t iotest_last;
    char build_str[ADMIN_PATH];
    uint64_t reconnect_ts;
    uint32_t num_reconnects;
    uint32_t unused1;
    uint32_t unused2;
    uint32_t unused3;
} ATWhoRDv2_t;
enum { WHO_FLAG_ACTIVE = 0x1, WHO_FLAG_ACTIVE2 = 0x2 };     // entries with neither are skipped

typedef struct _atdskpath {
    uint32_t atdp_path_state;
    uint32_t atdp_pad;
    char atdp_devname[ADMIN_TEXT];
} ATDskPath_t;

typedef struct _atdsklabel {
    uint32_t atdl_num_paths;
    uint32_t atdl_sectorsize;
    uint64_t atdl_size;
    char atdl_name[ADMIN_TEXT];
    ATDskPath_t atdl_paths[ATGETDISKS_NPATHS];
} ATDskLabel_t;

typedef struct ATGetDisksRD {
    uint32_t gdr_numreturned;
    uint32_t gdr_pad;
    ATDskLabel_t gdr_labels[ATGETDISKS_NLABELS];
} ATGetDisksRD_t;

typedef struct ATMetaDumpRD {
    uint32_t error;
    uint32_t status;
    uint32_t scan_iel_completed;
    uint32_t scan_iel_total;
    uint32_t apply_backlog;
    uint32_t is_current;
    uint64_t md_num_inodes;
    uint64_t fs_num_inodes;
} ATMetaDumpRD_t;
enum { METADUMP_REBUILD = 1, METADUMP_SUSPEND = 2, METADUMP_RESUME = 3, METADUMP_STATUS = 4 };
enum { METADUMP_ENOTENABLED = 14 };

// The caller's statistics-control record: identifiers in, identifiers, used
// size and data out. kelstat_buff holds kelstat_buff_sz_alloc bytes.
typedef struct ATKelstatControl {
    uint32_t kelstat_ctrl_id;
    uint32_t kelstat_tbl_id;
    uint32_t kelstat_evt_id;
    uint32_t kelstat_obj_type;
    uint32_t kelstat_buff_sz_alloc;
    uint32_t kelstat_buff_sz_used;
    void *kelstat_buff;
} ATKelstatControl_t;

typedef struct ATGetFsmInfo {
    uint32_t size;
    uint32_t version;
    uint64_t flags;
    uint32_t fsblocksize;
    uint32_t pad1;
    uint64_t bytes_used;
    uint64_t bytes_free;
    uint64_t inodes_used;
    uint64_t inodes_free;
    uint32_t connx;
    uint32_t pxconnx;
    uint32_t cpuload;
    uint32_t pad;
    uint64_t memsz;
    uint64_t vmmemsz;
    uint64_t future1;
    uint64_t future2;
} ATGetFsmInfo_t;

// LAN proxy server record, built by the proxy-server list (its address
// entry is include/zrpxmsg.h's).
typedef struct _pxsrvaddr {
    PxSrvAddr_internal_t sx_internal;
    void *sx_listencon;     // the kernel client's proxy connection; empty here
    Link_t sx_link;         // owner: the record
} PxSrvAddr_t;

// ---- Encoders and decoders ----
// One codec pair per record, built from one field list, used by the members,
// the stand-in manager, the tests and the fuzz targets alike. encode_X writes
// the record behind a header already in buf (see buildreqmsg) and returns 0,
// or -1 when buf is too small. decode_X takes the message as received (header
// included, len bytes) and returns 0, or FSMADMIN_EBADREPLY when it is too
// short for the record (the record is then zero).
#define FSMADMIN_CODEC(T)                                                                  \
    [[nodiscard]] int encode_##T(const T##_t *r, uint8_t *buf, size_t bufsz);               \
    [[nodiscard]] int decode_##T(const uint8_t *buf, size_t len, T##_t *r);

// Requests.
FSMADMIN_CODEC(ATGetDeviceNameH)
FSMADMIN_CODEC(ATGetPartitionH)
FSMADMIN_CODEC(ATModifyPartitionH)
FSMADMIN_CODEC(ATQuotaH)
FSMADMIN_CODEC(ATQuotaRecH)
FSMADMIN_CODEC(ATBrlH)
FSMADMIN_CODEC(ATDebugH)
FSMADMIN_CODEC(ATQosH)
FSMADMIN_CODEC(ATQosStatH)
FSMADMIN_CODEC(ATSiotH)
FSMADMIN_CODEC(ATGenReportH)
FSMADMIN_CODEC(ATWhoH)
FSMADMIN_CODEC(ATProxyH)
FSMADMIN_CODEC(ATGetDisksH)
FSMADMIN_CODEC(ATMetaDumpH)
FSMADMIN_CODEC(ATKelstatControlReq)
// Replies.
FSMADMIN_CODEC(ATQuotaRecRD)
FSMADMIN_CODEC(ATGetDeviceNameRD)
FSMADMIN_CODEC(ATGetPartitionV2RD)
FSMADMIN_CODEC(VfsFsStatRD)
FSMADMIN_CODEC(ATFileCounts)
FSMADMIN_CODEC(ATQuotaRD)
FSMADMIN_CODEC(ATBrlRD)
FSMADMIN_CODEC(ATDebugRD)
FSMADMIN_CODEC(ATQosRD)
FSMADMIN_CODEC(ATGenReportRD)
FSMADMIN_CODEC(ATWhoRD)
FSMADMIN_CODEC(ATWhoRDv2)
FSMADMIN_CODEC(ATProxyRD)
FSMADMIN_CODEC(ATMetaDumpRD)
FSMADMIN_CODEC(ATGetFsmInfo)
#undef FSMADMIN_CODEC

// Replies with data behind the record. The key reply's numkeys as the
// manager sent it, and in *avail how many keys the reply holds.
[[nodiscard]] int encode_ATGetPartitionNatKeyRD(const ATGetPartitionNatKeyRD_t *r, const uint64_t *keys,
                                                uint32_t nkeys, uint8_t *buf, size_t bufsz);
[[nodiscard]] int decode_ATGetPartitionNatKeyRD(const uint8_t *buf, size_t len, uint32_t *numkeys, uint32_t *avail);
// The statistics bytes: *data / *datalen, what the reply holds behind the record.
[[nodiscard]] int encode_ATKelstatControlRsp(const ATKelstatControlRsp_t *r, const void *data, size_t datalen,
                                             uint8_t *buf, size_t bufsz);
[[nodiscard]] int decode_ATKelstatControlRsp(const uint8_t *buf, size_t len, ATKelstatControlRsp_t *r,
                                             const uint8_t **data, size_t *datalen);

// The older stripe-group reply: the same record without rsvd_blocks (0).
[[nodiscard]] int encode_ATGetPartitionRD(const ATGetPartitionV2RD_t *r, uint8_t *buf, size_t bufsz);
[[nodiscard]] int decode_ATGetPartitionRD(const uint8_t *buf, size_t len, ATGetPartitionV2RD_t *r);
// Entry i (0-based) of a statistics reply; FSMADMIN_EBADREPLY beyond the reply.
[[nodiscard]] int encode_ATQosClntStat(const ATQosClntStat_t *r, uint32_t i, uint8_t *buf, size_t bufsz);
[[nodiscard]] int decode_ATQosClntStat(const uint8_t *buf, size_t len, uint32_t i, ATQosClntStat_t *r);
// Labels and paths beyond the reply, the record or the counts are left zero.
[[nodiscard]] int encode_ATGetDisksRD(const ATGetDisksRD_t *r, uint8_t *buf, size_t bufsz);
[[nodiscard]] int decode_ATGetDisksRD(const uint8_t *buf, size_t len, ATGetDisksRD_t *r);

// ---- Members ----

int FsmGetDevice(int sockfd, uint32_t ordinal, ATGetDeviceNameRD_t *device, uint32_t *error);
int FsmFsStat(int sockfd, VfsFsStatRD_t *pfsstat, uint32_t *error);
int FsmPing(int fsm_fd, char *ErrMsg, size_t ErrMsgSz);
int FsmGetPartition(int sockfd, uint32_t ordinal, ATGetPartitionV2RD_t *partition, const VfsFsStatRD_t *vfsstat,
                    uint32_t *error);
int FSMModifyPartition(int sockfd, uint32_t partnum, uint32_t partflags, uint32_t device_flags,
                       uint16_t multi_path_method, uint32_t *error);
int FsmDebug(int sockfd, uint32_t command, uint32_t debug_flags, uint32_t *debug_ret, char *logpath,
             uint32_t *error);
// Returns numkeys (keys copied: at most maxkeys and what the reply holds), or -1.
int FsmGetPartitionNativeKeys(int sockfd, uint32_t ordinal, uint64_t *keylist, uint32_t maxkeys, uint32_t *error);
int FsmGetQos(int sockfd, uint32_t ordinal, ATQosRD_t *qos, uint32_t *error);
int FsmQuotas(int sockfd, uint32_t command, uint32_t quotas_state, uint32_t *quotas_ret, char *rptpath,
              uint32_t *error);
int FsmQuotaRec(int sockfd, uint32_t command, char *name, uint64_t *hardlim, uint64_t *softlim, uint32_t *timelim,
                uint32_t *timeout, uint64_t *cursize, uint32_t *quotas_state, uint32_t *error);
int FsmQuotaCmd(int sockfd, uint32_t command, uint32_t *quotas_state, char *rptpath, uint32_t *error);
int FsmBrls(int sockfd, uint32_t command, uint32_t brls_state, uint32_t *brls_ret, uint32_t *error);
int FsmGenOpenFileReport(int sockfd, char *rptpath, uint32_t *error);
// 0, -1 (exchange), -2 (no memory for the result), -3 (a later request failed).
int FsmGetQosStat(int sockfd, uint32_t sg, ATQosClntStat_t **clientarray, uint32_t *maxentry, uint32_t *error);
int FsmGenReport(int sockfd, uint32_t report_type, char *rptpath, uint32_t *error);
int FsmStartIoTest(int sockfd, uint32_t fsm_capabilities, uint32_t ordinal, int seconds, char *failure,
                   size_t failuresz);
// 0, or an error code (20 when a record cannot be allocated).
int FsmGetProxySrvAt(int f_sockfd, ListHdr_t *f_list);
int FsmResetRPL(int sockfd, uint16_t msg_subtype);
int FsmRefreshDisks(int sockfd, uint32_t *error);
int FsmGetDisks(int sockfd, uint32_t index, ATGetDisksRD_t *disks, uint32_t *error);
// 0, or an error code.
int FsmKelstatControl(int fsm_socket, ATKelstatControl_t *qnb);
int FsmMetaDump(int sockfd, uint32_t command, uint32_t *error);
// 0, 12, or the error code.
int FsmGetFileCountsAt(int f_sockfd, ATFileCounts_t *counts);

// Client list: 0 with the array (the caller frees it with free()) and its
// length, or the error code with an empty list and a message.
int FsmWho(int sockfd, uint32_t fsm_capabilities, ATWhoRDv2_t **who_ret, uint32_t *client_count, char *ErrMsg,
           size_t ErrMsgSz);
int FsmOneWho(int sockfd, uint32_t fsm_capabilities, uint32_t ordinal, ATWhoRDv2_t *who, char *ErrMsg,
              size_t ErrMsgSz);

// Proxy server records.
int AllocSrvAddr(PxSrvAddr_t **f_sxaddr);
void FreeSrvAddr(PxSrvAddr_t *f_sxaddr);
void FreeAllSrvAddr(ListHdr_t *f_list);
// "aabbccddeeff" -> "aa-bb-cc-dd-ee-ff" in a 32-byte display buffer.
enum { MACADDR_DISPLAY_SIZE = 32 };
void FormatMacAddr(const char *f_macaddr, char *f_dispbuf);

// ---- File-system summary of the managers on this host ----
//
// The manager list comes from the port mapper's list request. What is used
// of a list entry, and the two steps that reach the port mapper, go through
// FsmInfoOps so that tests can list managers of their own.
typedef struct FsmInfoEntry {
    char fsmname[ADMIN_TEXT];
    uint16_t ordinal;           // bit 15: the manager is active
    in46addr_t ipaddr;
    uint16_t port;
} FsmInfoEntry_t;
enum { FSMINFO_ACTIVE = 0x8000, FSMINFO_LIST_END = 2, FSMINFO_MAX_ENTRIES = 4096 };
typedef struct FsmInfoOps {
    // A connected socket to this host's port mapper, or -1 with a reason.
    int (*pm_connect)(char *failure, size_t failuresz);
    // Manager entry `ordinal`: 0, FSMINFO_LIST_END after the last, else a
    // failure with a reason (256 bytes).
    int (*list_fsm)(int pmfd, int ordinal, FsmInfoEntry_t *entry, char *reason);
} FsmInfoOps_t;
extern FsmInfoOps_t FsmInfoOps;
extern const FsmInfoOps_t FsmInfoOpsDefault;

// Appends "sfs=name,used bytes,free bytes,used inodes,free inodes,
// connections,proxy connections,cpu load,memory,virtual memory&" for every
// active manager of this host to fsmstr (fsmstrsz bytes, kept terminated).
// 1 when the whole list was walked, 0 when listing stopped early.
int returnFsmInfo(char *fsmstr, size_t fsmstrsz);
