// The port-map codec: the 1024-byte port-mapper record in its current, older
// and list-reply forms, the request codes, the sub-records carried in its data
// area, the records of the list replies, and their codecs (the record, its
// codes and the records the kernel client shares are in include/fsmpmrec.h,
// whose field lists these codecs run). Records are held
// natively (host order); each record's fields are listed once and that list
// drives its encoder and its decoder (include/bytecodec.h). The library, the
// stand-in port mapper, the tests and the fuzz targets all go through these.
// Numbers travel big-endian except where a field says otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/bytecodec.h"
#include "include/fsmpmrec.h"
#include "include/zrfsmsg.h"
#include "libutil/zrnet.h"


// The record of the older request codes: an IPv4 address (network order) in
// place of _data32 and the data from byte 296.
typedef struct OldFsmPortMap {
    zrfsmsg_t stdmsg;
    uint16_t type;
    uint16_t port;
    uint16_t status;
    uint16_t ordinal;
    struct in_addr ipaddr;
    uint32_t pid;
    char fsmname[FSMPM_FSMNAME_LEN];
    uint8_t msg[OLDFSMPM_MSG_LEN];
} OldFsmPortMap;

// The form of the list replies.
typedef struct FsmPortMapGen {
    zrfsmsg_t stdmsg;
    uint16_t type;
    uint16_t _data16a;
    uint16_t status;
    uint16_t _data16b;
    uint8_t nmsg[FSMPMGEN_NMSG_LEN];
} FsmPortMapGen;

// Encoders write the whole 1024 bytes; the header bytes are zero (the
// exchange engine fills them). Decoders read the header and the fields from
// the first len bytes of a reply; bytes past len read as zero. They return
// 0, or -1 when len does not reach past the status field (nothing believed).
void FsmPortMapEncode(const FsmPortMap *p, uint8_t out[FSMPM_SIZE]);
[[nodiscard]] int FsmPortMapDecode(const uint8_t *in, size_t len, FsmPortMap *p);
void OldFsmPortMapEncode(const OldFsmPortMap *p, uint8_t out[FSMPM_SIZE]);
[[nodiscard]] int OldFsmPortMapDecode(const uint8_t *in, size_t len, OldFsmPortMap *p);
void FsmPortMapGenEncode(const FsmPortMapGen *p, uint8_t out[FSMPM_SIZE]);
[[nodiscard]] int FsmPortMapGenDecode(const uint8_t *in, size_t len, FsmPortMapGen *p);

// A name into a 256-byte field: at most 255 characters, terminated.
void FsmPortMapSetName(FsmPortMap *p, const char *name);
// ::ffff:127.0.0.1.
void FsmPortMapLoopback(in46addr_t *a);

// ---- Sub-records of the data area (offsets count from byte 312) ----

enum { LOCALPORTMAP_SIZE = 36 };
typedef struct LocalPortMap {
    uint16_t state;
    uint16_t substate;
    uint32_t last_change_ts;
    uint16_t flags;
    uint16_t flags2;
    uint32_t launch_count;
    uint32_t core_count;
    uint32_t last_exit_status;
    uint32_t last_exit_ts;
    uint16_t last_op;
    uint16_t unused1;
    uint32_t last_op_ts;
} LocalPortMap_t;
void LocalPortMapEncode(const LocalPortMap_t *l, ZrByteWriter &w);
// flags2_raw: keep flags2 in the byte order it arrived in (the local list).
void LocalPortMapDecode(ZrByteReader &r, LocalPortMap_t *l, bool flags2_raw);

enum { PCS_FSNAME_LEN = 256, PROXYCONNSTATE_SIZE = 320 };
typedef struct ProxyConnectionState {
    in46addr_t pcs_id;
    in46addr_t pcs_addr;
    uint16_t pcs_port;
    uint16_t pcs_unused1;
    uint32_t pcs_flags;
    uint32_t pcs_unused2;
    uint32_t pcs_unused3;
    uint64_t pcs_rbps;
    uint64_t pcs_wbps;
    char pcs_fsname[PCS_FSNAME_LEN];
} ProxyConnectionState_t;
void ProxyConnectionStateEncode(const ProxyConnectionState_t *p, ZrByteWriter &w);
void ProxyConnectionStateDecode(ZrByteReader &r, ProxyConnectionState_t *p);

enum { QV_RELEASE_LEN = 128, QVFSVERSION_SIZE = 144 };
typedef struct QvfsVersion {
    char qv_release[QV_RELEASE_LEN];
    uint32_t qv_release_major;
    uint32_t qv_release_minor;
    uint32_t qv_release_rel;
    uint32_t svn_revision;
} QvfsVersion_t;
void QvfsVersionEncode(const QvfsVersion_t *v, ZrByteWriter &w);
void QvfsVersionDecode(ZrByteReader &r, QvfsVersion_t *v);

enum { PI_SSN_LEN = 64 };
typedef struct PlatformInfo {
    char pi_ssn[PI_SSN_LEN];
} PlatformInfo_t;
void PlatformInfoEncode(const PlatformInfo_t *p, ZrByteWriter &w);
void PlatformInfoDecode(ZrByteReader &r, PlatformInfo_t *p);

// A 16-bit length and that many bytes: the host OS version text (length with
// its terminator) and the name-server machine id. Decode gives a pointer into
// the reader's buffer, or -1 when the length passes what is there.
void PMLenDataEncode(const void *data, uint16_t len, ZrByteWriter &w);
[[nodiscard]] int PMLenDataDecode(ZrByteReader &r, const uint8_t **data, uint16_t *len);

// The host's hardware-address list (770 bytes), at byte 1024 of the reply to
// the hardware-address request.
void MacAddrsEncode(const mac_addrs_t *m, ZrByteWriter &w);
void MacAddrsDecode(ZrByteReader &r, mac_addrs_t *m);

enum { HAMGR_STATUS_SIZE = 24 };
typedef struct PMHAMgrStatusReply {
    uint32_t ham_hanode;
    uint32_t ham_haenabled;
    in46addr_t ham_peer_ipaddr;
} PMHAMgrStatusReply_t;
void PMHAMgrStatusReplyEncode(const PMHAMgrStatusReply_t *h, ZrByteWriter &w);
void PMHAMgrStatusReplyDecode(ZrByteReader &r, PMHAMgrStatusReply_t *h);

void CctlLocalReplyEncode(const cctl_local_reply_t *c, ZrByteWriter &w);
void CctlLocalReplyDecode(ZrByteReader &r, cctl_local_reply_t *c);

typedef struct _cctl_nss_req {
    uint32_t req_flags;
    uint32_t generation;
    uint32_t index;
} cctl_nss_req_t;
void CctlNssReqEncode(const cctl_nss_req_t *q, ZrByteWriter &w);
void CctlNssReqDecode(ZrByteReader &r, cctl_nss_req_t *q);

enum { CCTL_NSS_REPLY_FIXED = 16, FSCTL_FIXED = 10, FSCTLV1_SIZE = 80, CCTL_FSNAME_LEN = 64 };
typedef struct _cctl_nss_reply {
    uint32_t total_num_filesystems;
    uint32_t cur_num_filesystems;
    uint32_t generation;
    uint16_t status;
    uint16_t _unused;
} cctl_nss_reply_t;
void CctlNssReplyEncode(const cctl_nss_reply_t *h, ZrByteWriter &w);
void CctlNssReplyDecode(ZrByteReader &r, cctl_nss_reply_t *h);

// Entries of a client-control list: the current form `_fsctl` (fs_ctl, then
// fs_len, the entry's length, little-endian unlike the rest, then the name)
// and the older 80-byte `_fsctlv1`.
typedef struct _fsctl {
    uint64_t fs_ctl;
    char fsname[CCTL_FSNAME_LEN];
} fsctl_t;
typedef struct _fsctlv1 {
    char fsname[CCTL_FSNAME_LEN];
    uint64_t fs_ctl;
    uint32_t euid;
    uint32_t egid;
} fsctlv1_t;
void FsctlEncode(const fsctl_t *e, ZrByteWriter &w);
// The entry's length, or 0 when it is not whole inside the len bytes at in:
// a length below its fixed part or past len, or a name not terminated in it.
size_t FsctlDecode(const uint8_t *in, size_t len, fsctl_t *e);
void FsctlV1Encode(const fsctlv1_t *e, ZrByteWriter &w);
void FsctlV1Decode(ZrByteReader &r, fsctlv1_t *e);

enum {
    CCTL_NSS_STATUS_NONE = 4,
    CCTL_NSS_STATUS_UNSUPPORTED = 8,
    CCTL_NSS_STATUS_LIST = 16,
};

// RAS records; both forms put ras_sec at byte 592 of the record.
enum {
    RAS_DETAIL_LEN = 400,
    RAS_DETAIL_V2_LEN = 336,
    RAS_TEXT_LEN = 64,
    RAS_OFF_SEC = 592,
    RAS_RECORD_SIZE = 668,
};
typedef struct _RasGenericMsg {
    char ras_detail[RAS_DETAIL_LEN];
    char ras_event[RAS_TEXT_LEN];
    char ras_rep_fru[RAS_TEXT_LEN];
    char ras_vio_fru[RAS_TEXT_LEN];
    uint32_t ras_sec;
    uint32_t ras_usec;
    uint16_t ras_type;
    uint16_t ras_flags;
    char ras_hostname[RAS_TEXT_LEN];
} RasGenericMsg_t;
typedef struct _RasGenericMsgV2 {
    char ras_detail[RAS_DETAIL_V2_LEN];
    char ras_event[RAS_TEXT_LEN];
    char ras_rep_fru[RAS_TEXT_LEN];
    char ras_vio_fru[RAS_TEXT_LEN];
    char ras_vio_fru_inst[RAS_TEXT_LEN];
    uint32_t ras_sec;
    uint32_t ras_usec;
    uint16_t ras_type;
    uint16_t ras_flags;
    char ras_hostname[RAS_TEXT_LEN];
} RasGenericMsgV2_t;
void RasGenericMsgEncode(const RasGenericMsg_t *m, ZrByteWriter &w);
void RasGenericMsgDecode(ZrByteReader &r, RasGenericMsg_t *m);
void RasGenericMsgV2Encode(const RasGenericMsgV2_t *m, ZrByteWriter &w);
void RasGenericMsgV2Decode(ZrByteReader &r, RasGenericMsgV2_t *m);

// Client statistics of a file system.
enum { QVFS_STAT_ENTRIES = 10, QVFS_STAT_SIZE = 32 };
typedef struct QvfsClientStat {
    uint64_t sc_cookie;
    uint64_t sc_read_bytes;
    uint64_t sc_write_bytes;
    uint32_t sc_read_count;
    uint32_t sc_write_count;
} QvfsClientStat_t;
typedef struct QvfsClientStats {
    uint32_t sc_num_returned;
    uint32_t sc_clear_counters;
    QvfsClientStat_t sc_bytes[QVFS_STAT_ENTRIES];
    QvfsClientStat_t sc_counts[QVFS_STAT_ENTRIES];
} QvfsClientStats_t;
void QvfsClientStatEncode(const QvfsClientStat_t *s, ZrByteWriter &w);
void QvfsClientStatDecode(ZrByteReader &r, QvfsClientStat_t *s);
// The whole statistics record (the request sends it with the clear flag).
void QvfsClientStatsEncode(const QvfsClientStats_t *s, ZrByteWriter &w);
void QvfsClientStatsDecode(ZrByteReader &r, QvfsClientStats_t *s);

// ---- Records of the list replies (coordinators, services, ids) ----
// Every record starts with its own 16-bit size; offsets count from the start
// of the record that holds them. A record is written with its size field 0
// and the size patched once its contents are in (ZrByteWriter::patch_len16).

enum {
    PMCL_FIXED = 8,     // cluster record, fixed part
    PMCE_FIXED = 12,    // coordinator entry
    PMCA_FIXED = 6,     // coordinator address record
    PMSE_FIXED = 20,    // service entry
    PMSA_FIXED = 8,     // service address record, behind it a type-1 address
    PMSA_IN46_SIZE = 24,
    PMID_FIXED = 4,
    PMSLR_FIXED = 14,   // service-list request filters
    PM_ADDR_IN46 = 1,   // the one address type defined: 16 bytes
};

typedef struct PMCoordListReply {
    uint16_t cl_size;
    uint16_t cl_cluster_offset;     // 0: no name
    uint16_t cl_addom_offset;
    uint16_t cl_entry_offset;
} PMCoordListReply_t;
typedef PMCoordListReply_t PMSvcListReply_t;
typedef struct PMCoordEntry {
    uint16_t ce_size;
    uint16_t ce_id_offset;          // 0: no id
    uint16_t ce_id_len;
    uint16_t ce_addr_offset;
    uint32_t ce_flags;
} PMCoordEntry_t;
typedef struct PMCoordAddr {
    uint16_t ca_size;
    uint16_t ca_type;
    uint16_t ca_addr_offset;        // the addresses fill the record from here
} PMCoordAddr_t;
typedef struct PMSvcEntry {
    uint16_t sv_size;
    uint16_t sv_is_managed;
    uint16_t sv_svc_pri;            // bit 15: marked; bits 0-14: priority
    uint16_t sv_type;
    uint32_t sv_pid;
    uint16_t sv_flags;              // bit 0: the full multihome address list
    uint16_t sv_fsname_offset;      // 0: absent
    uint16_t sv_addr_offset;
    uint16_t sv_lpm_offset;
} PMSvcEntry_t;
typedef struct PMSvcAddr {
    uint16_t sa_size;
    uint16_t sa_type;
    uint16_t sa_port;
    uint16_t sa_flags;
} PMSvcAddr_t;
typedef struct PMIdReply {
    uint16_t id_size;
    uint16_t id_addr_offset;
} PMIdReply_t;
// Little-endian, unlike the rest of the protocol.
typedef struct PMSvcListReq {
    uint16_t slr_type;
    uint16_t slr_addom_offset;
    uint16_t slr_addom_len;         // lengths include the terminator
    uint16_t slr_cluster_offset;
    uint16_t slr_cluster_len;
    uint16_t slr_svc_offset;
    uint16_t slr_svc_len;
} PMSvcListReq_t;

void PMCoordListReplyEncode(const PMCoordListReply_t *c, ZrByteWriter &w);
void PMCoordListReplyDecode(ZrByteReader &r, PMCoordListReply_t *c);
void PMCoordEntryEncode(const PMCoordEntry_t *e, ZrByteWriter &w);
void PMCoordEntryDecode(ZrByteReader &r, PMCoordEntry_t *e);
void PMCoordAddrEncode(const PMCoordAddr_t *a, ZrByteWriter &w);
void PMCoordAddrDecode(ZrByteReader &r, PMCoordAddr_t *a);
void PMSvcEntryEncode(const PMSvcEntry_t *e, ZrByteWriter &w);
void PMSvcEntryDecode(ZrByteReader &r, PMSvcEntry_t *e);
void PMSvcAddrEncode(const PMSvcAddr_t *a, ZrByteWriter &w);
void PMSvcAddrDecode(ZrByteReader &r, PMSvcAddr_t *a);
void PMIdReplyEncode(const PMIdReply_t *i, ZrByteWriter &w);
void PMIdReplyDecode(ZrByteReader &r, PMIdReply_t *i);
void PMSvcListReqEncode(const PMSvcListReq_t *q, ZrByteWriter &w);
void PMSvcListReqDecode(ZrByteReader &r, PMSvcListReq_t *q);

// ---- Disk records ----

// Compact form (include/fsmpmrec.h), one per disk, each followed by its
// eight texts (name, serial, block device, raw device, data block device,
// data raw device, inquiry, controller); zrdi_msglen covers the texts.
// The oldest form, one disk at byte 1024 of a 2016-byte reply.
enum { DSKV2_SIZE = 964 };

struct zrfsdsklabel;
// Decodes one compact record from the len bytes at in. Returns its
// zrdi_msglen (the distance to the next record), or 0 when the record is not
// whole: a length below the fixed part or past len, or a text that is not
// terminated inside the record.
size_t DskLabelMsgDecode(const uint8_t *in, size_t len, struct zrfsdsklabel *d);
// Builds one compact record into out (room outsz); returns its length or 0.
size_t DskLabelMsgEncode(const struct zrfsdsklabel *d, uint8_t *out, size_t outsz);
// The oldest form (data device names empty).
[[nodiscard]] int DskLabelV2Decode(const uint8_t *in, size_t len, struct zrfsdsklabel *d);
void DskLabelV2Encode(const struct zrfsdsklabel *d, uint8_t out[DSKV2_SIZE]);

// The one-shot exchange used by every port-mapper request: 0 on success;
// -1 with *error, and *refused set when the peer answered "unknown code"
// (reply status 255, extended error 1).
[[nodiscard]] int FsmPMExchange(int pmfd, uint8_t *buf, size_t osize, size_t isize, uint32_t *error, bool *refused);
