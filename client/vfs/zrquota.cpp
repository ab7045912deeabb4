// Client quotas: the per-mount cache of quota records and the checks made
// against it.
#include "client/vfs/zrquota.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmextvops.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nsutil.h"

extern ModuleLogInfo_t quotas_log;

namespace {
[[maybe_unused]] const char zr_srcfile[] = "client/vfs/zrquota";

constexpr ZrError_t kStale = ZR_ESTALE;
constexpr int64_t kNsPerMs = 1000000;
constexpr int kMaxRefreshes = 2;

typedef ZrError_t (*QuotaCallback_t)(zrnode_t *zrp, clientQuotaSplayRec_t *rec, int refreshes, void *ctx);

typedef struct {
    int *allow_reserved;
    int64_t nblocks;
} QuotaCheckNewAlloc_t;
typedef struct {
    int64_t nblocks;
    zrUUID_t sdir_uuids[4];
} QuotaCheckRename_t;

ZrError_t lock_tree(MountInfo_t *mi) { return zrAcqWriteLock(&mi->mi_quotalock, ZR_LOCK_NOINTR); }
void unlock_tree(MountInfo_t *mi) { zrRelLock(&mi->mi_quotalock); }

// With mi_quotalock held.
clientQuotaSplayRec_t *find(MountInfo_t *mi, zrUUID_t id)
{
    void *info = nullptr;
    if (ZrSplayFind(&mi->mi_quotasplay, nullptr, id, &info, nullptr, nullptr) != 0)
        return nullptr;
    return static_cast<clientQuotaSplayRec_t *>(info);
}

void free_rec(clientQuotaSplayRec_t *rec) { zrZoneFree(rec, sizeof *rec, rawZone); }

uint32_t block_size(MountInfo_t *mi)
{
    if (mi->mi_attr.fsblocksize != 0)
        return mi->mi_attr.fsblocksize;
    return mi->mi_fsbbits < 32 ? 1u << mi->mi_fsbbits : 1u;
}

// A file's allocated blocks in file-system blocks (512-byte units in the
// attributes).
int64_t file_blocks(zrnode_t *zrp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
    uint64_t b = zrp->zr_attr.blocks;
    linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
    uint32_t bits = zrp->zr_mi->mi_fsbbits < 63 ? zrp->zr_mi->mi_fsbbits : 63;
    // In bytes first, as the attributes count; a count whose bytes pass
    // 2^63 is not a file and is held there.
    uint64_t bytes = b > (uint64_t{1} << 54) ? uint64_t{1} << 63 : b << 9;
    return static_cast<int64_t>((bytes >> bits) & ~(uint64_t{1} << 63));
}

int64_t now_secs() { return static_cast<int64_t>(ZrGetCurSecs(nullptr)); }

// A record is fetched again when it is 3 s old, or 1 s old and near its
// hard limit, or over 1 ms old and about to pass it.
bool stale(zrnode_t *zrp, const clientQuotaSplayRec_t *rec, int64_t amount)
{
    const quotainfo &q = rec->qs_quotainfo;
    int64_t age = static_cast<int64_t>((linuxif_getnanotime() - rec->qs_timestamp) / kNsPerMs);
    int64_t remaining = static_cast<int64_t>(q.qi_hardlimit) - static_cast<int64_t>(q.qi_usage) -
                        static_cast<int64_t>(rec->qs_nwritten) - amount;
    uint32_t bits = zrp->zr_mi->mi_fsbbits < 62 ? zrp->zr_mi->mi_fsbbits : 62;
    int64_t threshold = rec->qs_type == 'F' ? 1000 : int64_t{0x20000000} >> bits;
    bool near = remaining < threshold && q.qi_hardlimit != 0;
    return (near || age >= 3000) && (age >= 1000 || remaining < 0) && age > 1;
}

void alertSoftQuotaExceeded(zrnode_t *zrp, clientQuotaSplayRec_t *rec, int64_t n)
{
    quotainfo &q = rec->qs_quotainfo;
    if (q.qi_warned)
        return;
    q.qi_warned = 1;
    uint32_t minutes = q.qi_timelimit;
    if (q.qi_timeout != 0) {
        int64_t left = q.qi_timeout - now_secs();
        minutes = left > 0 ? static_cast<uint32_t>(left / 60) : 0;
    }
    const char *name = "unknown", *unit = "bytes";
    int64_t factor = block_size(zrp->zr_mi);
    switch (rec->qs_type) {
    case 'U':
        name = "user";
        break;
    case 'G':
        name = "group";
        break;
    case 'D':
        name = "dir";
        break;
    case 'F':
        name = "dirfiles";
        unit = "files";
        factor = 1;
        break;
    default:
        break;
    }
    char text[256];
    (void)linuxif_snprintf(text, sizeof text,
                           "WARNING: %s soft quota exceeded.\r\nLimit: %lld %s, Usage: %lld %s, TimeLeft: %u "
                           "minute(s)\r\n",
                           name, static_cast<long long>(factor * static_cast<int64_t>(q.qi_softlimit)), unit,
                           static_cast<long long>(factor * (static_cast<int64_t>(q.qi_usage) + n)), unit, minutes);
    MdSendAlert(text);
}

// With mi_quotalock held: 0 (charged) or 43.
ZrError_t checkQuotaLimit(zrnode_t *zrp, int64_t n, clientQuotaSplayRec_t *rec, int *allow_reserved)
{
    quotainfo &q = rec->qs_quotainfo;
    if (q.qi_hardlimit == 0)
        return ZR_OK;
    int64_t softroom = static_cast<int64_t>(q.qi_softlimit) - static_cast<int64_t>(q.qi_usage);
    if (n > softroom && !q.qi_warned)
        alertSoftQuotaExceeded(zrp, rec, n);
    int64_t room = static_cast<int64_t>(q.qi_hardlimit) - static_cast<int64_t>(q.qi_usage);
    if (q.qi_timeout != 0 && q.qi_softlimit != 0 && now_secs() >= q.qi_timeout)
        room = softroom;
    // room x block size <= 0x1fffffff bytes, without the product.
    if (allow_reserved != nullptr && room <= int64_t{0x1fffffff} / block_size(zrp->zr_mi))
        *allow_reserved = 0;
    if (room < n)
        return ZR_EDQUOT;
    rec->qs_nwritten += static_cast<uint64_t>(n);
    return ZR_OK;
}

ZrError_t QuotaCheckNewFile_cb(zrnode_t *zrp, clientQuotaSplayRec_t *rec, int refreshes, void *)
{
    if (rec->qs_type != 'F')
        return ZR_OK;
    if (refreshes == 0 && stale(zrp, rec, 1))
        return kStale;
    return checkQuotaLimit(zrp, 1, rec, nullptr);
}

ZrError_t QuotaCheckNewAlloc_cb(zrnode_t *zrp, clientQuotaSplayRec_t *rec, int refreshes, void *ctx)
{
    if (rec->qs_type == 'F')
        return ZR_OK;
    QuotaCheckNewAlloc_t *c = static_cast<QuotaCheckNewAlloc_t *>(ctx);
    if (refreshes == 0 && stale(zrp, rec, c->nblocks))
        return kStale;
    return checkQuotaLimit(zrp, c->nblocks, rec, c->allow_reserved);
}

ZrError_t QuotaCheckRename_cb(zrnode_t *zrp, clientQuotaSplayRec_t *rec, int refreshes, void *ctx)
{
    QuotaCheckRename_t *c = static_cast<QuotaCheckRename_t *>(ctx);
    int64_t amount;
    if (rec->qs_type == 'F')
        amount = 1;
    else if (rec->qs_type == 'D' && c->nblocks != 0)
        amount = c->nblocks;
    else
        return ZR_OK;
    // The file stays under the quotas both directories share.
    for (zrUUID_t id : c->sdir_uuids)
        if (id == rec->qs_quotainfo.qi_uuid)
            return ZR_OK;
    if (refreshes == 0 && stale(zrp, rec, amount))
        return kStale;
    return checkQuotaLimit(zrp, amount, rec, nullptr);
}

ZrError_t ZrMaybeRefreshZRPQuotas_cb(zrnode_t *zrp, clientQuotaSplayRec_t *rec, int refreshes, void *)
{
    return refreshes == 0 && stale(zrp, rec, 0) ? kStale : ZR_OK;
}

// Runs the callback on each of the node's records, refreshing them from
// the manager when they are missing (at most three times) or stale.
ZrError_t maybe_refresh(zrnode_t *zrp, QuotaCallback_t cb, void *ctx)
{
    MountInfo_t *mi = zrp->zr_mi;
    int refreshes = 0;
    bool just_refreshed = false;
    for (bool first = true;; first = false) {
        if (!ZrQuotasEnabled(mi))
            return ZR_EINVAL;
        zrUUID_t ids[6];
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        bool known = zrp->zr_attr.owner_zruuid != 0 && zrp->zr_attr.project_zruuid != 0;
        if (!(first && known) && !just_refreshed) {
            linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
            ZrError_t err = ZrRefreshZRPQuotas(zrp);
            if (err != ZR_OK)
                return err;
            refreshes++;
            just_refreshed = true;
            continue;
        }
        ids[0] = zrp->zr_attr.owner_zruuid;
        ids[1] = zrp->zr_attr.project_zruuid;
        for (int i = 0; i < 4; i++)
            ids[2 + i] = zrp->zr_dq_zruuid[i];
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
        just_refreshed = false;

        ZrError_t err = lock_tree(mi);
        if (err != ZR_OK)
            return err;
        bool again = false;
        for (zrUUID_t id : ids) {
            if (id == 0)
                continue;
            clientQuotaSplayRec_t *rec = find(mi, id);
            ZrError_t r = rec != nullptr ? cb(zrp, rec, refreshes, ctx) : kStale;
            if (r == ZR_OK)
                continue;
            unlock_tree(mi);
            if (r != kStale)
                return r;
            if (rec == nullptr && refreshes > kMaxRefreshes)
                return ZR_ENOENT;
            err = ZrRefreshZRPQuotas(zrp);
            if (err != ZR_OK)
                return err;
            refreshes++;
            just_refreshed = true;
            again = true;
            break;
        }
        if (!again) {
            unlock_tree(mi);
            return ZR_OK;
        }
    }
}

// Asks the manager, sending again on ZR_EAGAIN and after a second on
// ZR_ESYNCING.
ZrError_t get_quota(MountInfo_t *mi, uint32_t how, uint64_t key, VopGetquotaD_t *v1, VopGetquotaV2D_t *v2)
{
    ZrError_t err;
    bool interrupted = false;
    do
        err = FsmGetquota(mi->mi_fsmcon, how, key, nullptr, v1, v2, 0);
    while (ZrNsResend(err, true, &interrupted));
    return interrupted ? ZR_EINTR : err;
}

ZrError_t DoQuotaCheck(zrnode_t *zrp, zrUUID_t id, int64_t n)
{
    MountInfo_t *mi = zrp->zr_mi;
    if (id == 0 || lock_tree(mi) != ZR_OK)
        return ZR_OK;
    clientQuotaSplayRec_t *rec = find(mi, id);
    ZrError_t r = rec != nullptr ? checkQuotaLimit(zrp, n, rec, nullptr) : ZR_OK;
    unlock_tree(mi);
    return r;
}

ZrError_t QuotaUpdateAndCheck(zrnode_t *zrp, VopGetquotaD_t *quota, char which, int64_t nblocks)
{
    if (AddQuotasToSplay(zrp->zr_mi, quota, which) != ZR_OK)
        return ZR_OK;
    return DoQuotaCheck(zrp, which == 'U' ? quota->userq_zruuid : quota->projq_zruuid, nblocks);
}

ZrError_t only_43(ZrError_t r) { return r == ZR_EDQUOT ? ZR_EDQUOT : ZR_OK; }

} // namespace

// ---------------------------------------------------------------------------

bool ZrQuotasEnabled(MountInfo_t *mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    bool on = (mi->mi_flags & MI_QUOTAS) != 0;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    return on;
}

void ZrQuotaInitMount(MountInfo_t *mi)
{
    ZrSplayInit(&mi->mi_quotasplay, nullptr, 0);
    zrInitRwlock(&mi->mi_quotalock);
}

void ZrQuotaFiniMount(MountInfo_t *mi)
{
    (void)FreeClientQuotaSplayNodes(mi);
    zrDelRwlock(&mi->mi_quotalock);
}

int QuotaSuperUser(MountInfo_t *mi, ZrCred_t *)
{
    return linuxif_get_fsuid() == 0 && (mi->mi_stat_flags & MI_STAT_QUOTA_ROOT_EXEMPT) ? 1 : 0;
}

int ZrSetQuotaState(MountInfo_t *mi, uint32_t want)
{
    if (want == 1 && !(mi->mi_flags & MI_QUOTAS)) {
        mi->mi_flags |= MI_QUOTAS;
        return 1;
    }
    if (want == 0 && (mi->mi_flags & MI_QUOTAS)) {
        mi->mi_flags &= ~MI_QUOTAS;
        return 1;
    }
    return 0;
}

ZrError_t UpdateClientQuotaSplay(uint32_t type, MountInfo_t *mi, zrUUID_t uuid, uint64_t softlimit,
                                 uint64_t hardlimit, uint64_t usage, int64_t timeout, uint32_t timelimit)
{
    // The manager's records: a soft limit without a hard one (or the other
    // way round) could not be checked, so it is not kept.
    if (uuid == 0 || (softlimit == 0) != (hardlimit == 0)) {
        ZRTRACE(quotas_log, 0x10, "UpdateClientQuotaSplay: refused id 0x%llx soft 0x%llx hard 0x%llx\n",
                static_cast<unsigned long long>(uuid), static_cast<unsigned long long>(softlimit),
                static_cast<unsigned long long>(hardlimit));
        return ZR_EINVAL;
    }
    clientQuotaSplayRec_t *spare = nullptr;
    for (;;) {
        ZrError_t err = lock_tree(mi);
        if (err != ZR_OK) {
            if (spare != nullptr)
                free_rec(spare);
            return err;
        }
        if (!ZrQuotasEnabled(mi)) {
            unlock_tree(mi);
            if (spare != nullptr)
                free_rec(spare);
            return ZR_OK;
        }
        clientQuotaSplayRec_t *rec = find(mi, uuid);
        bool insert = false;
        if (rec == nullptr) {
            if (spare == nullptr) {
                unlock_tree(mi);
                spare = static_cast<clientQuotaSplayRec_t *>(zrZoneAlloc(sizeof *spare, ALLOC_NORM, rawZone));
                if (spare == nullptr)
                    return ZR_ENOMEM;
                linuxif_memset(spare, 0, sizeof *spare);
                spare->qs_quotainfo.qi_uuid = uuid;
                continue;
            }
            rec = spare;
            spare = nullptr;
            insert = true;
        }
        quotainfo &q = rec->qs_quotainfo;
        if (usage <= softlimit)
            q.qi_warned = 0;
        rec->qs_type = type;
        q.qi_softlimit = softlimit;
        q.qi_hardlimit = hardlimit;
        q.qi_usage = usage;
        q.qi_timeout = timeout;
        q.qi_timelimit = timelimit;
        rec->qs_timestamp = linuxif_getnanotime();
        rec->qs_nwritten = 0;
        if (insert && ZrSplayInsert(&mi->mi_quotasplay, uuid, rec, &rec->qs_splaynode) != 0)
            spare = rec;
        unlock_tree(mi);
        if (spare != nullptr)
            free_rec(spare);
        return ZR_OK;
    }
}

ZrError_t AddQuotasToSplay(MountInfo_t *mi, VopGetquotaD_t *quota, char which)
{
    ZrError_t first = ZR_OK;
    if (which != 'G' && quota->userq_zruuid != 0)
        first = UpdateClientQuotaSplay('U', mi, quota->userq_zruuid, quota->userq_softlimit, quota->userq_hardlimit,
                                       quota->userq_cursize, quota->userq_timeout, quota->userq_timelimit);
    if (which != 'U' && quota->projq_zruuid != 0) {
        ZrError_t err = UpdateClientQuotaSplay('G', mi, quota->projq_zruuid, quota->projq_softlimit,
                                               quota->projq_hardlimit, quota->projq_cursize, quota->projq_timeout,
                                               quota->projq_timelimit);
        if (first == ZR_OK)
            first = err;
    }
    return first;
}

ZrError_t AddQuotasV2ToSplay(MountInfo_t *mi, VopGetquotaV2D_t *quota)
{
    if (quota->dq_zruuid == 0)
        return ZR_OK;
    return UpdateClientQuotaSplay(quota->dq_type, mi, quota->dq_zruuid, quota->dq_softlimit, quota->dq_hardlimit,
                                  quota->dq_cursize, quota->dq_timeout, quota->dq_timelimit);
}

ZrError_t FreeClientQuotaSplayNodes(MountInfo_t *mi)
{
    ZrError_t err = lock_tree(mi);
    if (err != ZR_OK)
        return err;
    for (;;) {
        void *info = nullptr, *next = nullptr;
        // Id 0 is never kept: the search gives the smallest record.
        (void)ZrSplayFind(&mi->mi_quotasplay, nullptr, 0, &info, nullptr, &next);
        if (next == nullptr)
            break;
        clientQuotaSplayRec_t *rec = static_cast<clientQuotaSplayRec_t *>(next);
        int d = ZrSplayDelete(&mi->mi_quotasplay, rec->qs_quotainfo.qi_uuid, &rec->qs_splaynode);
        if (d != 0) {
            err = static_cast<ZrError_t>(d);
            break;
        }
        free_rec(rec);
    }
    unlock_tree(mi);
    return err;
}

ZrError_t DeleteClientQuotaSplayNode(MountInfo_t *mi, zrUUID_t id)
{
    ZrError_t err = lock_tree(mi);
    if (err != ZR_OK)
        return err;
    clientQuotaSplayRec_t *rec = find(mi, id);
    if (rec != nullptr && ZrSplayDelete(&mi->mi_quotasplay, id, &rec->qs_splaynode) == 0)
        free_rec(rec);
    else
        err = ZR_ENOENT;
    unlock_tree(mi);
    return err;
}

ZrError_t ZrRefreshZRPQuotas(zrnode_t *zrp)
{
    MountInfo_t *mi = zrp->zr_mi;
    VopGetquotaD_t v1;
    VopGetquotaV2D_t v2[VOP_GETQUOTA_V2_COUNT];
    ZrError_t err = get_quota(mi, GETQUOTA_BYCOOKIE, zrp->zr_cookie, &v1, v2);
    if (err != ZR_OK)
        return err;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
    if (v1.userq_zruuid != 0)
        zrp->zr_attr.owner_zruuid = v1.userq_zruuid;
    if (v1.projq_zruuid != 0)
        zrp->zr_attr.project_zruuid = v1.projq_zruuid;
    int n = 0;
    for (auto &d : v2)
        if (d.dq_zruuid != 0)
            zrp->zr_dq_zruuid[n++] = d.dq_zruuid;
    while (n < 4)
        zrp->zr_dq_zruuid[n++] = 0;
    linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
    err = AddQuotasToSplay(mi, &v1, 'B');
    for (auto &d : v2) {
        ZrError_t e = AddQuotasV2ToSplay(mi, &d);
        if (err == ZR_OK)
            err = e;
    }
    return err;
}

ZrError_t ZrMaybeRefreshZRPQuotas(zrnode_t *zrp) { return maybe_refresh(zrp, ZrMaybeRefreshZRPQuotas_cb, nullptr); }

ZrError_t QuotaCheckNewFile(zrnode_t *zrp, ZrCred_t *creds)
{
    if (QuotaSuperUser(zrp->zr_mi, creds))
        return ZR_OK;
    return only_43(maybe_refresh(zrp, QuotaCheckNewFile_cb, nullptr));
}

ZrError_t QuotaCheckNewAlloc(zrnode_t *zrp, int64_t count, ZrCred_t *creds, int *allow_reserved)
{
    if (allow_reserved != nullptr)
        *allow_reserved = 1;
    if (QuotaSuperUser(zrp->zr_mi, creds))
        return ZR_OK;
    int64_t bs = block_size(zrp->zr_mi);
    QuotaCheckNewAlloc_t c = {allow_reserved, count > 0 ? count / bs + (count % bs != 0) : 0};
    return only_43(maybe_refresh(zrp, QuotaCheckNewAlloc_cb, &c));
}

ZrError_t QuotaCheckAlloc(zrnode_t *zrp, int64_t, int64_t count, ZrCred_t *creds, int *allow_reserved)
{
    return QuotaCheckNewAlloc(zrp, count, creds, allow_reserved);
}

ZrError_t QuotaCheckRename(zrnode_t *sdir_zrp, zrnode_t *tdir_zrp, zrnode_t *moving_zrp, ZrCred_t *)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&moving_zrp->zr_spinlock, &fl);
    bool regular = moving_zrp->zr_attr.filetype == VOP_FILETYPE_REG;
    linuxif_spinunlock_irqrestore(&moving_zrp->zr_spinlock, fl);
    if (!regular)
        return ZR_OK;
    QuotaCheckRename_t c;
    c.nblocks = file_blocks(moving_zrp);
    linuxif_spinlock_irqsave(&sdir_zrp->zr_spinlock, &fl);
    for (int i = 0; i < 4; i++)
        c.sdir_uuids[i] = sdir_zrp->zr_dq_zruuid[i];
    linuxif_spinunlock_irqrestore(&sdir_zrp->zr_spinlock, fl);
    if (maybe_refresh(tdir_zrp, QuotaCheckRename_cb, &c) == ZR_EDQUOT)
        return ZR_EDQUOT;
    // Its records are fetched again at its next check, under its new
    // directory.
    linuxif_spinlock_irqsave(&moving_zrp->zr_spinlock, &fl);
    moving_zrp->zr_attr.owner_zruuid = 0;
    linuxif_spinunlock_irqrestore(&moving_zrp->zr_spinlock, fl);
    return ZR_OK;
}

ZrError_t QuotaCheckChgrp(zrnode_t *zrp, ZrCred_t *creds, uint32_t target_group)
{
    int64_t nblocks = file_blocks(zrp);
    if (nblocks == 0 || QuotaSuperUser(zrp->zr_mi, creds))
        return ZR_OK;
    VopGetquotaD_t v1;
    if (get_quota(zrp->zr_mi, GETQUOTA_BYGID, target_group, &v1, nullptr) != ZR_OK || !ZrQuotasEnabled(zrp->zr_mi))
        return ZR_OK;
    return only_43(QuotaUpdateAndCheck(zrp, &v1, 'G', nblocks));
}

ZrError_t QuotaCheckSetSecurity(zrnode_t *zrp, uint64_t target_sdkey)
{
    int64_t nblocks = file_blocks(zrp);
    if (nblocks == 0)
        return ZR_OK;
    MountInfo_t *mi = zrp->zr_mi;
    VopGetquotaD_t v1;
    if (get_quota(mi, GETQUOTA_BYSDKEY, target_sdkey, &v1, nullptr) != ZR_OK || !ZrQuotasEnabled(mi) ||
        AddQuotasToSplay(mi, &v1, 'B') != ZR_OK)
        return ZR_OK;
    ZrError_t r = DoQuotaCheck(zrp, v1.userq_zruuid, nblocks);
    if (r == ZR_OK)
        r = DoQuotaCheck(zrp, v1.projq_zruuid, nblocks);
    return only_43(r);
}
