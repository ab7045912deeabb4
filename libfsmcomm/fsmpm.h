// Requests to a port mapper over a connected socket. Unless said otherwise a
// function returns 0 or -1 and writes a reason into a 256-byte caller buffer
// (which may be null): "unsupported message" when the port mapper does not
// know the request in any of its forms, else the exchange's error text.
// Requests that exist in several generations are sent newest first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include "include/dsklabel.h"
#include "libfsmcomm/fsmportmap.h"
#include "libutil/zrnet.h"

enum { FSMPM_REASON_LEN = 256 };

// Longest walk of a list that the port mapper drives (entries until it says
// "no more"); a peer that never ends the list cannot hold the caller.
enum { FSMPM_WALK_MAX = 4096 };

// ---- managers and processes ----

// Results of FsmPMStartStopFsm (and of FsmActivateFsm where named).
enum {
    FSMPM_SS_SUCCESS = 0,
    FSMPM_SS_EXISTS = 1,
    FSMPM_SS_NOT_FOUND = 2,
    FSMPM_SS_NOT_CONFIGURED = 3,
    FSMPM_SS_NOT_LOCAL = 4,
    FSMPM_SS_HA_TIMERS = 6,
    FSMPM_SS_NOT_PRIMARY = 7,
    FSMPM_SS_NOT_APPROVED = 8,
};
enum {
    FSMPM_OP_STOP = 0,
    FSMPM_OP_START = 1,
    FSMPM_OP_STOP_FAILOVER = 2,
    FSMPM_OP_START_ONCE = 3,
    FSMPM_OP_4 = 4,
    FSMPM_OP_5 = 5,
};
// Operation `start` for `fsmname` on the port the caller put in pmsg->port.
// Reply statuses other than those of the table above count as success.
int FsmPMStartStopFsm(int pmfd, int start, const char *fsmname, FsmPortMap *pmsg, char *reason);

// Activation, sent raw (without the header magic). votes != 0 asks with
// votes. 0 activated (any status but 1 and 6), 2 not found, 5 internal use
// only, or -1; a port mapper that refuses both codes activated nothing (-1,
// "unsupported message"). The reply is read within the reply wait limit.
enum { FSMPM_ACT_NOT_FOUND = 2, FSMPM_ACT_INTERNAL = 5 };
int FsmActivateFsm(int pmfd, const char *fsmname, int votes, FsmPortMap *pmsg, char *reason);

// Manager-list entry `ordinal` into pmsg: 0, 2 at the end of the list, -22
// when no form is known, or the negated exchange error.
int FsmPMListFsm(int pmfd, int ordinal, FsmPortMap *pmsg, char *reason);
// Next local entry; ordinal -1 asks by the name already in pmsg. 0, 2 at the
// end, -1. FsmPMLocalState decodes the entry's local state (flags2 kept in
// the byte order it arrived in).
int FsmPMListLocalFsm(int pmfd, int ordinal, FsmPortMap *pmsg, char *reason);
void FsmPMLocalState(const FsmPortMap *pmsg, LocalPortMap_t *lpm);
// 1 when a local entry named fsmname exists, else 0.
int FsmPMSearchLocalFsmlist(int pmfd, const char *fsmname, FsmPortMap *pmap);
// 0 with the entry (FsmPMProxyState decodes it), 2 no such index, 1 for
// status 8, -1.
int FsmPMListProxyConnection(int pmfd, int ordinal, FsmPortMap *pmsg, char *reason);
void FsmPMProxyState(const FsmPortMap *pmsg, ProxyConnectionState_t *pcs);

// ---- disks ----

enum {
    FSMPM_DISKS_BUFSZ = 8208,
    FSMPM_DISKS_ZERO = 8192,
    FSMPM_DISKS_ROOM = 8152,
    FSMPM_DISKS_V0_BUFSZ = 2016,
    FSMPM_DISKS_V0_ZERO = 2000,
    FSMPM_DISKS_REFRESH = 0x8000,
    FSMPM_RESCAN_LIMIT_MS = 84000,
};
// Disk records from index `ordinal` into gdstruct (room for ret_count); the
// number stored, -2 when the disk generation in *chksum changed (the new one
// is stored), or -1 with the system's text (errno set).
int FsmPMGetDisks(int pmfd, int ordinal, int ret_count, int refresh, zrfsdsklabel_t *gdstruct, int *chksum,
                  char *reason);
// Rescan: 0 or the port mapper's status; with wait and the request
// answered, until the generation changes (dots on standard output) or 84
// seconds pass (-1).
int FsmPMDiskRescan(int pmfd, char *reason, int wait);

// ---- small queries ----

int FsmPMPing(int pmfd, char *ErrMsg, size_t ErrMsgSz);
int FsmPMHaCheckPrimary(int pmfd, int *primary, char *reason);
int FsmPMHaMonOp(int pmfd, int op, char *reason);
int FsmPMGetLocalCctls(int pmfd, const char *f_fsname, uint64_t *f_ctl, uint32_t *f_st, char *reason);

typedef struct _clientfsctls {
    char fsname[CCTL_FSNAME_LEN];
    uint64_t fs_ctl;
    uint32_t euid;
    uint32_t egid;
    char *rootdir;
} clientfsctls_t;
typedef struct _clientctl {
    uint32_t generation;
    uint32_t num_filesystems;
    uint32_t status;
    clientfsctls_t *fsctls;     // malloc'd; the caller frees
} clientctl_t;
enum { CCTL_V1_MAX = 8, CCTL_CLIENT_STATUS_LIST = 2, FSMPM_CCTL_REPLY_SIZE = 32768 };
// 0 or 1 (older form truncated, or no form known), a non-zero reply status
// unchanged, or -1 (also for an inconsistent reply).
int FsmPMGetCctlsFromNss(int pmfd, clientctl_t *pctl, const in46addr_t *clientip, char *reason, size_t reason_len);
// The decoder behind it, on a whole reply of len bytes (older: the 80-byte
// entries of the older code). Same results.
int FsmPMDecodeCctlsReply(const uint8_t *buf, size_t len, bool older, clientctl_t *pctl, char *reason,
                          size_t reason_len);
// Its encoder (the stand-in port mapper, tests, fuzz targets): the reply's
// head as given and n entries in the current or older form, from the
// writer's position (byte 312 of the reply). 0, or -1 when they do not fit.
[[nodiscard]] int FsmPMEncodeCctlsReply(const cctl_nss_reply_t *head, const clientfsctls_t *entries, uint32_t n,
                                        bool older, ZrByteWriter &w);

int FsmPMQueryID(int pmfd, const in46addr_t *id, char *buffer, size_t buffer_size, char *reason);
// Name of client id `id`, from the process cache when fresh (300 seconds),
// else from the port mapper at `addr`, else the id's own host name.
char *FsmPMDecodeID(const in46addr_t *id, const char *addr, char *buffer, size_t buffer_size);
enum { FSMPM_IDCACHE_USEC = 300000000 };

int FsmPMGetQvfsVersion(int pmfd, QvfsVersion_t *qvfsversion, char *reason);
int FsmPMGetPlatformInfo(int pmfd, PlatformInfo_t *platforminfo, char *reason);
int FsmPMGetHostOSVersion(int pmfd, char *version, size_t version_len, char *emsg, size_t emsg_len);
int FsmPMGetHAMgrState(int pmfd, uint32_t *hanode, uint32_t *haenabled, in46addr_t *peer_ipaddr, char *emsg,
                       size_t emsg_len);
// *idlenp: room of idp on entry, bytes stored on return.
int FsmPMGetNssId(int pmfd, uint8_t *idp, uint16_t *idlenp, char *emsg, size_t emsg_len);
enum { FSMPM_AUTHIDS_SIZE = 1794, MAC_ADDRS_SIZE = 770 };
// 1 with the host's hardware-address list, 0 when the reply does not carry
// one, -1 (errno set).
int FsmPMGetAuthIds(int pmfd, mac_addrs_t *macaddrs, char *reason);
int FsmPMGetQvfsPath(int pmfd, const char *fsname, uint64_t qvfspath, char *filepath, size_t filepath_len,
                     char *reason);
int FsmPMGetQvfsStats(int pmfd, QvfsClientStats_t *qvfsstats, const char *fsname, char *reason);

// ---- RAS events ----

int FsmPmRasEvent(int f_pmfd, const char *f_event, const char *f_rep_fru, const char *f_vio_fru,
                  const char *f_vio_fru_inst, const char *f_detail, uint32_t f_secs, uint32_t f_usecs);
int SendPmGenRasEvent(const char *f_event, const char *f_rep_fru, const char *f_vio_fru, const char *f_vio_fru_inst,
                      const char *f_detail, uint32_t f_secs, uint32_t f_usecs);
int SendPmRasEvent(const char *f_event, const char *f_detail, uint32_t f_secs, uint32_t f_usecs);

// ---- list replies: coordinators, services and ids ----

enum { FSMPM_LIST_REPLY_SIZE = 32768 };

typedef struct pm_coord_addr {
    struct pm_coord_addr *next;
    uint16_t pca_type;
    uint32_t pca_naddr;
    in46addr_t *pca_addr;       // pca_naddr addresses, inside this node
} pm_coord_addr_t;
typedef struct pm_coord_entry {
    struct pm_coord_entry *next;
    const uint8_t *pce_id;      // null when the entry has none
    uint16_t pce_idlen;
    uint32_t pce_flags;
    pm_coord_addr_t *pce_addr;
} pm_coord_entry_t;
typedef struct pm_coord_list {
    struct pm_coord_list *next;
    const char *pcl_cluster_name;   // null when absent
    const char *pcl_addom_name;
    pm_coord_entry_t *pcl_entry;
} pm_coord_list_t;
typedef struct pm_coord_list_head {
    pm_coord_list_t *first;
} pm_coord_list_head_t;

typedef struct pm_svc_addr {
    struct pm_svc_addr *next;
    uint16_t psa_type;
    uint16_t psa_port;
    uint16_t psa_flags;
    in46addr_t psa_addr;
} pm_svc_addr_t;
typedef struct pm_svc_lpm {
    uint16_t lpm_state;
    uint16_t lpm_substate;
    uint32_t lpm_last_change_ts;
    uint16_t lpm_flags;
    uint16_t lpm_flags2;
    uint32_t lpm_launch_count;
    uint32_t lpm_core_count;
    uint32_t lpm_last_exit_status;
    uint32_t lpm_last_exit_ts;
    uint16_t lpm_last_op;
    uint16_t lpm_unused1;
    uint32_t lpm_last_op_ts;
} pm_svc_lpm_t;
typedef struct pm_svc_entry {
    struct pm_svc_entry *next;
    char *pse_svcname;
    uint16_t pse_is_managed;
    uint16_t pse_svc_pri;
    uint16_t pse_type;
    uint32_t pse_pid;
    uint16_t pse_flags;
    pm_svc_lpm_t *pse_lpm;      // null when absent
    pm_svc_addr_t *pse_addr;
} pm_svc_entry_t;
typedef struct pm_svc_list {
    struct pm_svc_list *next;
    char *psl_cluster_name;     // "" when absent
    char *psl_addom_name;
    pm_svc_entry_t *psl_entry;
} pm_svc_list_t;
typedef struct pm_svc_list_head {
    pm_svc_list_t *first;
} pm_svc_list_head_t;
typedef struct pm_svc_addr_head {
    pm_svc_addr_t *first;
} pm_svc_addr_head_t;
typedef pm_svc_addr_head_t pm_id_list_head_t;

// Service types (sv_type, also the type of manager-list entries).
enum {
    SVC_TYPE_FSM = 1,
    SVC_TYPE_CLIENT = 2,
    SVC_TYPE_DMIG = 3,
    SVC_TYPE_MKFS = 4,
    SVC_TYPE_FSCK = 5,
    SVC_TYPE_UPDATEFS = 6,
    SVC_TYPE_METADUMP = 7,
    SVC_TYPE_RMT_MOVER = 8,
    SVC_TYPE_POLICYD = 9,
    SVC_TYPE_STATD = 10,
};
const char *FsmPMSvcTypeName(int type);

int FsmPMGetCoordList(int pmfd, pm_coord_list_head_t **headpp, char *emsg, size_t emsg_len);
void FsmPMFreeCoordList(pm_coord_list_head_t *cl_headp);
int FsmPMGetSvcList(int pmfd, pm_svc_list_head_t **headpp, char *emsg, size_t emsg_len, int type,
                    const char *addom_name, const char *cluster_name, const char *svc_name);
int FsmPMGetLclSvcList(int pmfd, pm_svc_list_head_t **headpp, char *emsg, size_t emsg_len, int type,
                       const char *addom_name, const char *cluster_name, const char *svc_name);
int _FsmPMGetSvcList(int pmfd, pm_svc_list_head_t **headpp, char *emsg, size_t emsg_len, int type,
                     const char *addom_name, const char *cluster_name, const char *svc_name, int local);
int _FsmPMGetSvcListCompat(int pmfd, pm_svc_list_head_t **headpp, char *emsg, size_t emsg_len, int type,
                           const char *addom_name, const char *cluster_name, const char *svc_name, int local);
void FsmPMFreeSvcList(pm_svc_list_head_t *sl_headp);
void FsmPMPrintSvcList(const pm_svc_list_head_t *sl_headp, FILE *stream);
int FsmPMGetIdList(int pmfd, pm_id_list_head_t **headpp, char *emsg, size_t emsg_len);
void FsmPMPrintIdList(const pm_id_list_head_t *id_headp, FILE *stream);
void FsmPMFreeIdList(pm_id_list_head_t *id_headp);

// The decoders behind the requests, on a whole reply of `len` bytes (header
// included). 0 with a new list, or -1 with the check's text.
int FsmPMDecodeCoordList(const uint8_t *reply, size_t len, pm_coord_list_head_t **headpp, char *emsg,
                         size_t emsg_len);
int FsmPMDecodeSvcList(const uint8_t *reply, size_t len, pm_svc_list_head_t **headpp, char *emsg, size_t emsg_len);
int FsmPMDecodeIdList(const uint8_t *reply, size_t len, pm_id_list_head_t **headpp, char *emsg, size_t emsg_len);
// Builds the service-list request's data (at byte 312): its length, or -1
// when the names do not fit. The decoder gives the filters back (names point
// into `in`, null when not given), or -1 when a name lies outside the len
// bytes or does not end where its length says.
int FsmPMEncodeSvcListReq(uint8_t *out, size_t outsz, int type, const char *addom_name, const char *cluster_name,
                          const char *svc_name);
[[nodiscard]] int FsmPMDecodeSvcListReq(const uint8_t *in, size_t len, int *type, const char **addom_name,
                                        const char **cluster_name, const char **svc_name);

// The encoders of the list replies, from lists in the decoded form: the
// records from the writer's position (byte 312 of a coordinator reply, 32 of
// the others). 0, or -1 when they do not fit or a record passes 16 bits.
// An absent or empty name is sent as absent.
[[nodiscard]] int FsmPMEncodeCoordList(const pm_coord_list_head_t *h, ZrByteWriter &w);
[[nodiscard]] int FsmPMEncodeSvcList(const pm_svc_list_head_t *h, ZrByteWriter &w);
[[nodiscard]] int FsmPMEncodeIdList(const pm_id_list_head_t *h, ZrByteWriter &w);

int extract_embedded_cluster(char *fsp, char *cp, size_t clen, char *ap, size_t alen);
int add_addr_list(pm_svc_addr_head_t *headp, const uint8_t *addrp, const uint8_t *endp, char *emsg, size_t emsg_len);

// ---- process registration ----

int PortMapperProcArgsGet(int argc, char **argv, char *proc_arg, size_t proc_arg_len, char *hostname,
                          size_t hostname_len, char *procname, size_t procname_len, int *option_b, int *option_d);
int PortMapperProcReg(uint16_t _data32, uint16_t portnum, const char *name, int rw, int unique, int *error);
int PortMapperProcStart(uint16_t _data32, uint16_t port, const char *procname, int rw, int unique,
                        void (*termination_set)(void));
void *PortMapperProcThread(void *arg);
int UtilityPortMapperReg(uint16_t port, const char *name, int rw, int unique, int *error);

typedef struct proc_thread_params {
    int pmsock;
    void (*termination_set)(void);
} proc_thread_params_t;

// 1 in use, 0 not in use; FSINUSE_UNKNOWN when the local port mapper could
// not be asked (no certainty either way).
enum { FSINUSE_UNKNOWN = -1 };
int fsinuse(const char *filename);
int fsmissecured(const char *filename);
int getfsms(void);

typedef struct fsmlist {
    char fsmname[FSMPM_FSMNAME_LEN];
    struct fsmlist *fsmnext;
} fsmlist_t;
extern fsmlist_t *FsmHead;
extern fsmlist_t *FsmTail;
extern int Dflag;

// Where registration log lines go (level 0 most severe, 7 debug): the level
// logger unless replaced (tests).
typedef void (*pmproc_log_fn_t)(int level, const char *text);
extern pmproc_log_fn_t PmProcLogFn;
