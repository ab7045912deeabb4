// Client quotas: each mount caches the quota records of the nodes it
// handles (a splay tree by quota id, mi_quotasplay) and checks new files,
// new space, renames and changes of group against them, fetching a record
// again from the manager when it is old, near its limit or missing. Only
// 43 ("Disk quota exceeded") reaches the callers of the checks; any other
// failure lets the operation go on. The first time a record's soft limit is
// passed the calling process's terminal gets a warning.
//
// Locks: mi_quotalock (always taken for writing, without interruption)
// guards the tree and every record in it, the charges and the warning flag;
// a node's quota ids are read and written under its zr_spinlock, never with
// mi_quotalock held. No manager request is made with mi_quotalock held. The
// mount's quota state bit (mi_flags MI_QUOTAS) changes under mi_spinlock.
#pragma once
#include <cstdint>
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsupport.h"
#include "common/zrsplay.h"
#include "include/zrvopext.h"

typedef uint64_t zrUUID_t;

// mi_stat_flags bit: root is exempt from quotas.
#define MI_STAT_QUOTA_ROOT_EXEMPT 0x1ull

typedef struct {
    zrUUID_t qi_uuid;           // never 0
    uint64_t qi_softlimit;      // blocks, or files for 'F'; both limits 0 or both set
    uint64_t qi_hardlimit;
    uint64_t qi_usage;          // the manager's
    int64_t qi_timeout;         // seconds: end of the soft limit's grace time; 0 none running
    uint32_t qi_timelimit;      // the grace time, shown in minutes
    int qi_warned;              // the soft-limit warning was given
} quotainfo;

typedef struct {
    uint32_t qs_type;           // 'U', 'G', 'D', 'F', or another letter of the manager's
    quotainfo qs_quotainfo;
    uint64_t qs_timestamp;      // nanoseconds: when the limits were last stored
    uint64_t qs_nwritten;       // charged here since then
    ZrSplayNode_t qs_splaynode; // in mi_quotasplay, keyed by qi_uuid
} clientQuotaSplayRec_t;

// Lookup kinds of the quota request.
enum getquota_req_type {
    GETQUOTA_INVAL = 0,
    GETQUOTA_BYCOOKIE = 1,
    GETQUOTA_BYUNAME = 2,
    GETQUOTA_BYGNAME = 3,
    GETQUOTA_BYUID = 4,
    GETQUOTA_BYGID = 5,
    GETQUOTA_BYSDKEY = 6,
    GETQUOTA_PASTLAST = 7,
};

// Whether the manager has quotas on for the mount (mi_flags MI_QUOTAS).
bool ZrQuotasEnabled(MountInfo_t *mi);

// The mount's tree and lock, empty (mount) and emptied (unmount).
void ZrQuotaInitMount(MountInfo_t *mi);
void ZrQuotaFiniMount(MountInfo_t *mi);

// Checks: 0 or 43.
[[nodiscard]] ZrError_t QuotaCheckNewFile(zrnode_t *zrp, ZrCred_t *creds);
[[nodiscard]] ZrError_t QuotaCheckNewAlloc(zrnode_t *zrp, int64_t count, ZrCred_t *creds, int *allow_reserved);
[[nodiscard]] ZrError_t QuotaCheckAlloc(zrnode_t *zrp, int64_t offset, int64_t count, ZrCred_t *creds,
                                        int *allow_reserved);
[[nodiscard]] ZrError_t QuotaCheckRename(zrnode_t *sdir_zrp, zrnode_t *tdir_zrp, zrnode_t *moving_zrp,
                                         ZrCred_t *creds);
[[nodiscard]] ZrError_t QuotaCheckChgrp(zrnode_t *zrp, ZrCred_t *creds, uint32_t target_group);
[[nodiscard]] ZrError_t QuotaCheckSetSecurity(zrnode_t *zrp, uint64_t target_sdkey);

// The node's records present and fresh (no charge): the driver's result.
[[nodiscard]] ZrError_t ZrMaybeRefreshZRPQuotas(zrnode_t *zrp);
// 1 when the caller is root and the mount exempts root.
int QuotaSuperUser(MountInfo_t *mi, ZrCred_t *creds);
// With mi_spinlock held: want 1 turns quotas on, 0 off; 1 when that changed.
int ZrSetQuotaState(MountInfo_t *mi, uint32_t want);
// Fetches and stores the node's records.
[[nodiscard]] ZrError_t ZrRefreshZRPQuotas(zrnode_t *zrp);
// Stores the user part (unless 'G') and the project part (unless 'U'); 'B'
// both.
[[nodiscard]] ZrError_t AddQuotasToSplay(MountInfo_t *mi, VopGetquotaD_t *quota, char which);
[[nodiscard]] ZrError_t AddQuotasV2ToSplay(MountInfo_t *mi, VopGetquotaV2D_t *quota);
// Inserts or updates one record (id not 0): 0, 20, 11 for limits that are
// not both 0 or both set, or a lock error.
[[nodiscard]] ZrError_t UpdateClientQuotaSplay(uint32_t type, MountInfo_t *mi, zrUUID_t uuid, uint64_t softlimit,
                                               uint64_t hardlimit, uint64_t usage, int64_t timeout,
                                               uint32_t timelimit);
[[nodiscard]] ZrError_t FreeClientQuotaSplayNodes(MountInfo_t *mi);
[[nodiscard]] ZrError_t DeleteClientQuotaSplayNode(MountInfo_t *mi, zrUUID_t id);
