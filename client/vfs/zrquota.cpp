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

// A callback's request for a refresh. maybe_refresh acts on it itself, fetches the records and
// starts its walk over.
constexpr ZrError_t kStale = ZR_ESTALE;
constexpr int64_t kNsPerMs = 1000000;
// Compared with ">" after each miss, so with the ids known at the start the count runs 0, 1, 2, 3
// and the third fetch is the last one before ZR_ENOENT.
constexpr int kMaxRefreshes = 2;

// Called with mi_quotalock held, so it must not ask the manager for anything. ZR_OK moves on to
// the next id, kStale asks for a refresh, and any other value ends the walk and becomes its
// result. The refreshes argument lets a callback ask for freshness only while nothing has been
// fetched yet.
typedef ZrError_t (*QuotaCallback_t)(zrnode_t *zrp, clientQuotaSplayRec_t *rec, int refreshes, void *ctx);

typedef struct {
    // May be null when the caller does not want the answer.
    int *allow_reserved;
    int64_t nblocks;
} QuotaCheckNewAlloc_t;
typedef struct {
    int64_t nblocks;
    // The quota ids of the directory the file leaves. Unused slots are 0 and match no record,
    // since no record has id 0.
    zrUUID_t sdir_uuids[4];
} QuotaCheckRename_t;

ZrError_t lock_tree(MountInfo_t *f_mi) { return zrAcqWriteLock(&f_mi->mi_quotalock, ZR_LOCK_NOINTR); }
void unlock_tree(MountInfo_t *f_mi) { zrRelLock(&f_mi->mi_quotalock); }

// With mi_quotalock held.
clientQuotaSplayRec_t *find(MountInfo_t *f_mi, zrUUID_t f_id)
{
    void *info = nullptr;
    if (ZrSplayFind(&f_mi->mi_quotasplay, nullptr, f_id, &info, nullptr, nullptr) != 0)
        return nullptr;
    // The tree owns the record, so the pointer holds only until mi_quotalock is released; after
    // that another thread may free it.
    return static_cast<clientQuotaSplayRec_t *>(info);
}

// The record must already be out of the tree, or never have been in it. Size and zone must match
// the zrZoneAlloc call in UpdateClientQuotaSplay.
void free_rec(clientQuotaSplayRec_t *f_rec) { zrZoneFree(f_rec, sizeof *f_rec, rawZone); }

// Never 0 on the fallback path, even for a shift of 32 or more, because callers divide by the
// result.
uint32_t block_size(MountInfo_t *f_mi)
{
    if (f_mi->mi_attr.fsblocksize != 0)
        return f_mi->mi_attr.fsblocksize;
    return f_mi->mi_fsbbits < 32 ? 1u << f_mi->mi_fsbbits : 1u;
}

// A file's allocated blocks in file-system blocks (512-byte units in the
// attributes).
int64_t file_blocks(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    uint64_t b = f_zrp->zr_attr.blocks;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    // The shift is capped because shifting a 64-bit value by 64 or more is undefined.
    uint32_t bits = f_zrp->zr_mi->mi_fsbbits < 63 ? f_zrp->zr_mi->mi_fsbbits : 63;
    // In bytes first, as the attributes count; a count whose bytes pass
    // 2^63 is not a file and is held there.
    uint64_t bytes = b > (uint64_t{1} << 54) ? uint64_t{1} << 63 : b << 9;
    // Rounds down: 16 units are 8192 bytes, or 2 blocks with mi_fsbbits 12, while 7 units are 3584
    // bytes and give 0. Clearing the top bit keeps the signed result from going negative.
    return static_cast<int64_t>((bytes >> bits) & ~(uint64_t{1} << 63));
}

int64_t now_secs() { return static_cast<int64_t>(ZrGetCurSecs(nullptr)); }

// A record is fetched again when it is 3 s old, or 1 s old and near its
// hard limit, or over 1 ms old and about to pass it.
bool stale(zrnode_t *f_zrp, const clientQuotaSplayRec_t *f_rec, int64_t f_amount)
{
    const quotainfo &q = f_rec->qs_quotainfo;
    // Whole milliseconds, so a record 1.9 ms old has age 1 and still counts as fresh in the last
    // test below.
    int64_t age = static_cast<int64_t>((linuxif_getnanotime() - f_rec->qs_timestamp) / kNsPerMs);
    // Signed on purpose: it goes below 0 once the manager's usage, the local charges and this
    // request together pass the hard limit.
    int64_t remaining = static_cast<int64_t>(q.qi_hardlimit) - static_cast<int64_t>(q.qi_usage) -
                        static_cast<int64_t>(f_rec->qs_nwritten) - f_amount;
    uint32_t bits = f_zrp->zr_mi->mi_fsbbits < 62 ? f_zrp->zr_mi->mi_fsbbits : 62;
    // For block quotas the margin is a number of bytes turned into blocks: with mi_fsbbits 12,
    // 0x20000000 >> 12 is 131072 blocks. File quotas use a plain 1000 files.
    int64_t threshold = f_rec->qs_type == 'F' ? 1000 : int64_t{0x20000000} >> bits;
    bool near = remaining < threshold && q.qi_hardlimit != 0;
    // With a hard limit of 1000000 blocks, 900000 used and 10 wanted, 99990 remain, which is under
    // the 131072 margin of 4096-byte blocks. The record is then kept at 500 ms and fetched again
    // from 1000 ms on. Were remaining negative, 2 ms would be enough. Without a hard limit near is
    // false, so only the 3000 ms rule applies.
    return (near || age >= 3000) && (age >= 1000 || remaining < 0) && age > 1;
}

void alertSoftQuotaExceeded(zrnode_t *f_zrp, clientQuotaSplayRec_t *f_rec, int64_t f_n)
{
    quotainfo &q = f_rec->qs_quotainfo;
    if (q.qi_warned)
        return;
    // Set before the alert goes out, so later charges stay quiet until UpdateClientQuotaSplay
    // stores a usage at or below the soft limit and clears it.
    q.qi_warned = 1;
    // With no grace time running yet, the whole grace period is shown. Once qi_timeout is set, the
    // time left replaces it in whole minutes: 150 seconds show as 2, and a passed deadline as 0.
    uint32_t minutes = q.qi_timelimit;
    if (q.qi_timeout != 0) {
        int64_t left = q.qi_timeout - now_secs();
        minutes = left > 0 ? static_cast<uint32_t>(left / 60) : 0;
    }
    const char *name = "unknown", *unit = "bytes";
    // Limits and usage are kept in blocks, so they are multiplied up to bytes for display. File
    // quotas count files and reset the factor to 1.
    int64_t factor = block_size(f_zrp->zr_mi);
    switch (f_rec->qs_type) {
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
                           static_cast<long long>(factor * (static_cast<int64_t>(q.qi_usage) + f_n)), unit, minutes);
    MdSendAlert(text);
}

// With mi_quotalock held: 0 (charged) or 43.
ZrError_t checkQuotaLimit(zrnode_t *f_zrp, int64_t f_n, clientQuotaSplayRec_t *f_rec, int *f_allow_reserved)
{
    quotainfo &q = f_rec->qs_quotainfo;
    // No hard limit means no limit at all: nothing is charged, no warning is given and
    // *f_allow_reserved is left alone.
    if (q.qi_hardlimit == 0)
        return ZR_OK;
    // Goes negative when the usage is already over the soft limit, so even a request for 0 blocks
    // then triggers the warning.
    int64_t softroom = static_cast<int64_t>(q.qi_softlimit) - static_cast<int64_t>(q.qi_usage);
    if (f_n > softroom && !q.qi_warned)
        alertSoftQuotaExceeded(f_zrp, f_rec, f_n);
    int64_t room = static_cast<int64_t>(q.qi_hardlimit) - static_cast<int64_t>(q.qi_usage);
    // Once the grace time has run out the soft limit is enforced like a hard one. With soft 100,
    // hard 200 and usage 120, a request for 10 passes before the deadline (room 80) and is refused
    // after it (room -20).
    if (q.qi_timeout != 0 && q.qi_softlimit != 0 && now_secs() >= q.qi_timeout)
        room = softroom;
    // room x block size <= 0x1fffffff bytes, without the product.
    if (f_allow_reserved != nullptr && room <= int64_t{0x1fffffff} / block_size(f_zrp->zr_mi))
        *f_allow_reserved = 0;
    if (room < f_n)
        return ZR_EDQUOT;
    // stale() subtracts this sum from the remaining room, so local writes bring the next fetch
    // forward. Storing a fresh record sets it back to 0.
    f_rec->qs_nwritten += static_cast<uint64_t>(f_n);
    return ZR_OK;
}

ZrError_t QuotaCheckNewFile_cb(zrnode_t *f_zrp, clientQuotaSplayRec_t *f_rec, int f_refreshes, void *)
{
    if (f_rec->qs_type != 'F')
        return ZR_OK;
    // Freshness is asked for only before the first fetch; otherwise a record that stays near its
    // limit could keep maybe_refresh looping.
    if (f_refreshes == 0 && stale(f_zrp, f_rec, 1))
        return kStale;
    return checkQuotaLimit(f_zrp, 1, f_rec, nullptr);
}

ZrError_t QuotaCheckNewAlloc_cb(zrnode_t *f_zrp, clientQuotaSplayRec_t *f_rec, int f_refreshes, void *f_ctx)
{
    // File-count records have no say over space; QuotaCheckNewFile_cb handles those.
    if (f_rec->qs_type == 'F')
        return ZR_OK;
    QuotaCheckNewAlloc_t *c = static_cast<QuotaCheckNewAlloc_t *>(f_ctx);
    if (f_refreshes == 0 && stale(f_zrp, f_rec, c->nblocks))
        return kStale;
    return checkQuotaLimit(f_zrp, c->nblocks, f_rec, c->allow_reserved);
}

ZrError_t QuotaCheckRename_cb(zrnode_t *f_zrp, clientQuotaSplayRec_t *f_rec, int f_refreshes, void *f_ctx)
{
    QuotaCheckRename_t *c = static_cast<QuotaCheckRename_t *>(f_ctx);
    int64_t amount;
    // A move adds one file and its blocks to the directory quotas of the target. User and group
    // records are passed over, as a rename changes neither owner nor group.
    if (f_rec->qs_type == 'F')
        amount = 1;
    else if (f_rec->qs_type == 'D' && c->nblocks != 0)
        amount = c->nblocks;
    else
        return ZR_OK;
    // The file stays under the quotas both directories share.
    for (zrUUID_t id : c->sdir_uuids)
        if (id == f_rec->qs_quotainfo.qi_uuid)
            return ZR_OK;
    if (f_refreshes == 0 && stale(f_zrp, f_rec, amount))
        return kStale;
    return checkQuotaLimit(f_zrp, amount, f_rec, nullptr);
}

ZrError_t ZrMaybeRefreshZRPQuotas_cb(zrnode_t *f_zrp, clientQuotaSplayRec_t *f_rec, int f_refreshes, void *)
{
    // Charges nothing; a missing record is dealt with by maybe_refresh before the callback is
    // reached.
    return f_refreshes == 0 && stale(f_zrp, f_rec, 0) ? kStale : ZR_OK;
}

// Runs the callback on each of the node's records, refreshing them from
// the manager when they are missing (at most three times) or stale.
ZrError_t maybe_refresh(zrnode_t *f_zrp, QuotaCallback_t f_cb, void *f_ctx)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    int refreshes = 0;
    bool just_refreshed = false;
    for (bool first = true;; first = false) {
        // Tested on each pass because quotas can be switched off while a request to the manager is
        // under way.
        if (!ZrQuotasEnabled(mi))
            return ZR_EINVAL;
        zrUUID_t ids[6];
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        bool known = f_zrp->zr_attr.owner_zruuid != 0 && f_zrp->zr_attr.project_zruuid != 0;
        // Only a first pass with an unknown owner or project id fetches here. After a fetch the
        // ids are taken as they are, so a node that has no project quota, with the id still 0,
        // does not fetch for ever.
        if (!(first && known) && !just_refreshed) {
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
            ZrError_t err = ZrRefreshZRPQuotas(f_zrp);
            if (err != ZR_OK)
                return err;
            refreshes++;
            just_refreshed = true;
            continue;
        }
        // Copied out because zr_spinlock must be released before mi_quotalock is taken.
        ids[0] = f_zrp->zr_attr.owner_zruuid;
        ids[1] = f_zrp->zr_attr.project_zruuid;
        for (int i = 0; i < 4; i++)
            ids[2 + i] = f_zrp->zr_dq_zruuid[i];
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        just_refreshed = false;

        ZrError_t err = lock_tree(mi);
        if (err != ZR_OK)
            return err;
        bool again = false;
        for (zrUUID_t id : ids) {
            if (id == 0)
                continue;
            clientQuotaSplayRec_t *rec = find(mi, id);
            // A missing record is treated like a stale one, but for any callback and after any
            // number of fetches, up to the limit tested below.
            ZrError_t r = rec != nullptr ? f_cb(f_zrp, rec, refreshes, f_ctx) : kStale;
            if (r == ZR_OK)
                continue;
            // From here on the record may be freed by another thread, so rec is only compared with
            // null.
            unlock_tree(mi);
            if (r != kStale)
                return r;
            if (rec == nullptr && refreshes > kMaxRefreshes)
                return ZR_ENOENT;
            err = ZrRefreshZRPQuotas(f_zrp);
            if (err != ZR_OK)
                return err;
            refreshes++;
            just_refreshed = true;
            // Tells the code after the loop that the tree lock is already released and must not be
            // released again.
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
ZrError_t get_quota(MountInfo_t *f_mi, uint32_t f_how, uint64_t f_key, VopGetquotaD_t *f_v1, VopGetquotaV2D_t *f_v2)
{
    ZrError_t err;
    bool interrupted = false;
    do
        err = FsmGetquota(f_mi->mi_fsmcon, f_how, f_key, nullptr, f_v1, f_v2, 0);
    while (ZrNsResend(err, true, &interrupted));
    // An interruption seen while resending outweighs whatever the last request returned.
    return interrupted ? ZR_EINTR : err;
}

// Fails open: id 0, a lock error or an unknown record all let the operation go on. No freshness
// test is made, as the callers have just stored what the manager sent.
ZrError_t DoQuotaCheck(zrnode_t *f_zrp, zrUUID_t f_id, int64_t f_n)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    if (f_id == 0 || lock_tree(mi) != ZR_OK)
        return ZR_OK;
    clientQuotaSplayRec_t *rec = find(mi, f_id);
    ZrError_t r = rec != nullptr ? checkQuotaLimit(f_zrp, f_n, rec, nullptr) : ZR_OK;
    unlock_tree(mi);
    return r;
}

ZrError_t QuotaUpdateAndCheck(zrnode_t *f_zrp, VopGetquotaD_t *f_quota, char f_which, int64_t f_nblocks)
{
    if (AddQuotasToSplay(f_zrp->zr_mi, f_quota, f_which) != ZR_OK)
        return ZR_OK;
    // The user record is checked for 'U' and the project record for any other letter, so 'B' would
    // store both parts but check only the project.
    return DoQuotaCheck(f_zrp, f_which == 'U' ? f_quota->userq_zruuid : f_quota->projq_zruuid, f_nblocks);
}

// Turns ZR_EINVAL (quotas off), ZR_ENOENT (no record), ZR_EINTR and the like into success, so only
// a real refusal stops a file operation.
ZrError_t only_43(ZrError_t f_r) { return f_r == ZR_EDQUOT ? ZR_EDQUOT : ZR_OK; }

} // namespace

// ---------------------------------------------------------------------------

bool ZrQuotasEnabled(MountInfo_t *f_mi)
{
    // Takes mi_spinlock itself, so it must not be called by code that holds that lock, such as a
    // caller of ZrSetQuotaState.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    bool on = (f_mi->mi_flags & MI_QUOTAS) != 0;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return on;
}

void ZrQuotaInitMount(MountInfo_t *f_mi)
{
    ZrSplayInit(&f_mi->mi_quotasplay, nullptr, 0);
    zrInitRwlock(&f_mi->mi_quotalock);
}

void ZrQuotaFiniMount(MountInfo_t *f_mi)
{
    (void)FreeClientQuotaSplayNodes(f_mi);
    // Comes after the records are freed, since freeing them takes this lock.
    zrDelRwlock(&f_mi->mi_quotalock);
}

int QuotaSuperUser(MountInfo_t *f_mi, ZrCred_t *)
{
    // Goes by the calling task's file-system uid; the credentials passed in are not looked at.
    return linuxif_get_fsuid() == 0 && (f_mi->mi_stat_flags & MI_STAT_QUOTA_ROOT_EXEMPT) ? 1 : 0;
}

int ZrSetQuotaState(MountInfo_t *f_mi, uint32_t f_want)
{
    // Values of f_want other than 0 and 1 change nothing and return 0, as does asking for the
    // state already set.
    if (f_want == 1 && !(f_mi->mi_flags & MI_QUOTAS)) {
        f_mi->mi_flags |= MI_QUOTAS;
        return 1;
    }
    if (f_want == 0 && (f_mi->mi_flags & MI_QUOTAS)) {
        f_mi->mi_flags &= ~MI_QUOTAS;
        return 1;
    }
    return 0;
}

ZrError_t UpdateClientQuotaSplay(uint32_t f_type, MountInfo_t *f_mi, zrUUID_t f_uuid, uint64_t f_softlimit,
                                 uint64_t f_hardlimit, uint64_t f_usage, int64_t f_timeout, uint32_t f_timelimit)
{
    // The manager's records: a soft limit without a hard one (or the other
    // way round) could not be checked, so it is not kept.
    if (f_uuid == 0 || (f_softlimit == 0) != (f_hardlimit == 0)) {
        ZRTRACE(quotas_log, 0x10, "UpdateClientQuotaSplay: refused id 0x%llx soft 0x%llx hard 0x%llx\n",
                static_cast<unsigned long long>(f_uuid), static_cast<unsigned long long>(f_softlimit),
                static_cast<unsigned long long>(f_hardlimit));
        return ZR_EINVAL;
    }
    clientQuotaSplayRec_t *spare = nullptr;
    // Runs at most twice. When the id is unknown the lock is dropped to allocate a spare record,
    // and the lookup is then repeated, because another thread may have added the same id or quotas
    // may have gone off meanwhile. A spare that turns out not to be needed is freed on the way
    // out.
    for (;;) {
        ZrError_t err = lock_tree(f_mi);
        if (err != ZR_OK) {
            if (spare != nullptr)
                free_rec(spare);
            return err;
        }
        if (!ZrQuotasEnabled(f_mi)) {
            unlock_tree(f_mi);
            if (spare != nullptr)
                free_rec(spare);
            return ZR_OK;
        }
        clientQuotaSplayRec_t *rec = find(f_mi, f_uuid);
        bool insert = false;
        if (rec == nullptr) {
            if (spare == nullptr) {
                unlock_tree(f_mi);
                spare = static_cast<clientQuotaSplayRec_t *>(zrZoneAlloc(sizeof *spare, ALLOC_NORM, rawZone));
                if (spare == nullptr)
                    return ZR_ENOMEM;
                // Zeroing also leaves qi_warned clear, so a new record can give its first warning.
                linuxif_memset(spare, 0, sizeof *spare);
                spare->qs_quotainfo.qi_uuid = f_uuid;
                continue;
            }
            rec = spare;
            spare = nullptr;
            insert = true;
        }
        quotainfo &q = rec->qs_quotainfo;
        // Usage back at or under the soft limit arms the warning again; while it stays above, a
        // refresh keeps the flag and the user is not warned twice.
        if (f_usage <= f_softlimit)
            q.qi_warned = 0;
        rec->qs_type = f_type;
        q.qi_softlimit = f_softlimit;
        q.qi_hardlimit = f_hardlimit;
        q.qi_usage = f_usage;
        q.qi_timeout = f_timeout;
        q.qi_timelimit = f_timelimit;
        rec->qs_timestamp = linuxif_getnanotime();
        // The usage just stored is the new base, so local charges start over from 0.
        rec->qs_nwritten = 0;
        // A record the tree did not take goes back to spare, so it is freed below once the lock is
        // released.
        if (insert && ZrSplayInsert(&f_mi->mi_quotasplay, f_uuid, rec, &rec->qs_splaynode) != 0)
            spare = rec;
        unlock_tree(f_mi);
        if (spare != nullptr)
            free_rec(spare);
        return ZR_OK;
    }
}

// Both parts are tried even when the first one fails, and the first error is returned. The project
// part is kept as a 'G' record.
ZrError_t AddQuotasToSplay(MountInfo_t *f_mi, VopGetquotaD_t *f_quota, char f_which)
{
    ZrError_t first = ZR_OK;
    if (f_which != 'G' && f_quota->userq_zruuid != 0)
        first =
            UpdateClientQuotaSplay('U', f_mi, f_quota->userq_zruuid, f_quota->userq_softlimit, f_quota->userq_hardlimit,
                                   f_quota->userq_cursize, f_quota->userq_timeout, f_quota->userq_timelimit);
    if (f_which != 'U' && f_quota->projq_zruuid != 0) {
        ZrError_t err = UpdateClientQuotaSplay('G', f_mi, f_quota->projq_zruuid, f_quota->projq_softlimit,
                                               f_quota->projq_hardlimit, f_quota->projq_cursize, f_quota->projq_timeout,
                                               f_quota->projq_timelimit);
        if (first == ZR_OK)
            first = err;
    }
    return first;
}

ZrError_t AddQuotasV2ToSplay(MountInfo_t *f_mi, VopGetquotaV2D_t *f_quota)
{
    // An empty slot in the reply is not an error.
    if (f_quota->dq_zruuid == 0)
        return ZR_OK;
    return UpdateClientQuotaSplay(f_quota->dq_type, f_mi, f_quota->dq_zruuid, f_quota->dq_softlimit,
                                  f_quota->dq_hardlimit, f_quota->dq_cursize, f_quota->dq_timeout,
                                  f_quota->dq_timelimit);
}

ZrError_t FreeClientQuotaSplayNodes(MountInfo_t *f_mi)
{
    ZrError_t err = lock_tree(f_mi);
    if (err != ZR_OK)
        return err;
    for (;;) {
        void *info = nullptr, *next = nullptr;
        // Id 0 is never kept: the search gives the smallest record.
        (void)ZrSplayFind(&f_mi->mi_quotasplay, nullptr, 0, &info, nullptr, &next);
        if (next == nullptr)
            break;
        clientQuotaSplayRec_t *rec = static_cast<clientQuotaSplayRec_t *>(next);
        int d = ZrSplayDelete(&f_mi->mi_quotasplay, rec->qs_quotainfo.qi_uuid, &rec->qs_splaynode);
        if (d != 0) {
            // Stopping is needed here: the record is still in the tree, so the next search would
            // find it again without end.
            err = static_cast<ZrError_t>(d);
            break;
        }
        // Freed only after the delete, because the tree node is embedded in the record itself.
        free_rec(rec);
    }
    unlock_tree(f_mi);
    return err;
}

ZrError_t DeleteClientQuotaSplayNode(MountInfo_t *f_mi, zrUUID_t f_id)
{
    ZrError_t err = lock_tree(f_mi);
    if (err != ZR_OK)
        return err;
    clientQuotaSplayRec_t *rec = find(f_mi, f_id);
    // ZR_ENOENT covers both an unknown id and a delete that failed; in the second case the record
    // stays allocated, since the tree may still point to it.
    if (rec != nullptr && ZrSplayDelete(&f_mi->mi_quotasplay, f_id, &rec->qs_splaynode) == 0)
        free_rec(rec);
    else
        err = ZR_ENOENT;
    unlock_tree(f_mi);
    return err;
}

// Sends one request by the node's cookie, then updates the node's ids under zr_spinlock and the
// cached records under mi_quotalock, one lock after the other. The caller must hold neither.
ZrError_t ZrRefreshZRPQuotas(zrnode_t *f_zrp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    VopGetquotaD_t v1;
    VopGetquotaV2D_t v2[VOP_GETQUOTA_V2_COUNT];
    ZrError_t err = get_quota(mi, GETQUOTA_BYCOOKIE, f_zrp->zr_cookie, &v1, v2);
    if (err != ZR_OK)
        return err;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    // An id of 0 in the reply leaves the node's earlier id in place, for the project as well.
    if (v1.userq_zruuid != 0)
        f_zrp->zr_attr.owner_zruuid = v1.userq_zruuid;
    if (v1.projq_zruuid != 0)
        f_zrp->zr_attr.project_zruuid = v1.projq_zruuid;
    // Packs the directory ids to the front and clears the rest, so ids dropped by the manager do
    // not linger: a reply of 0, 7, 0, 9 is stored as 7, 9, 0, 0.
    int n = 0;
    for (auto &d : v2)
        if (d.dq_zruuid != 0)
            f_zrp->zr_dq_zruuid[n++] = d.dq_zruuid;
    while (n < 4)
        f_zrp->zr_dq_zruuid[n++] = 0;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    err = AddQuotasToSplay(mi, &v1, 'B');
    // Every slot is stored even after an error; the first error is what the caller gets.
    for (auto &d : v2) {
        ZrError_t e = AddQuotasV2ToSplay(mi, &d);
        if (err == ZR_OK)
            err = e;
    }
    return err;
}

ZrError_t ZrMaybeRefreshZRPQuotas(zrnode_t *f_zrp) { return maybe_refresh(f_zrp, ZrMaybeRefreshZRPQuotas_cb, nullptr); }

ZrError_t QuotaCheckNewFile(zrnode_t *f_zrp, ZrCred_t *f_creds)
{
    if (QuotaSuperUser(f_zrp->zr_mi, f_creds))
        return ZR_OK;
    return only_43(maybe_refresh(f_zrp, QuotaCheckNewFile_cb, nullptr));
}

ZrError_t QuotaCheckNewAlloc(zrnode_t *f_zrp, int64_t f_count, ZrCred_t *f_creds, int *f_allow_reserved)
{
    // Set before the exemption test, so an exempt root caller always reads 1.
    if (f_allow_reserved != nullptr)
        *f_allow_reserved = 1;
    if (QuotaSuperUser(f_zrp->zr_mi, f_creds))
        return ZR_OK;
    int64_t bs = block_size(f_zrp->zr_mi);
    // Rounds up to whole blocks without adding to f_count first, which could overflow: 4097 bytes
    // in 4096-byte blocks give 1 + 1 = 2. A count of 0 or less asks for 0 blocks.
    QuotaCheckNewAlloc_t c = {f_allow_reserved, f_count > 0 ? f_count / bs + (f_count % bs != 0) : 0};
    return only_43(maybe_refresh(f_zrp, QuotaCheckNewAlloc_cb, &c));
}

ZrError_t QuotaCheckAlloc(zrnode_t *f_zrp, int64_t, int64_t f_count, ZrCred_t *f_creds, int *f_allow_reserved)
{
    // The offset plays no part: the whole count is checked as if it were new space.
    return QuotaCheckNewAlloc(f_zrp, f_count, f_creds, f_allow_reserved);
}

// Checks the target directory's quotas for a regular file moving in; other file types pass
// unchecked. Each node's zr_spinlock is taken on its own, never two at once, so the order of the
// nodes does not matter.
ZrError_t QuotaCheckRename(zrnode_t *f_sdir_zrp, zrnode_t *f_tdir_zrp, zrnode_t *f_moving_zrp, ZrCred_t *)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_moving_zrp->zr_spinlock, &fl);
    bool regular = f_moving_zrp->zr_attr.filetype == VOP_FILETYPE_REG;
    linuxif_spinunlock_irqrestore(&f_moving_zrp->zr_spinlock, fl);
    if (!regular)
        return ZR_OK;
    QuotaCheckRename_t c;
    c.nblocks = file_blocks(f_moving_zrp);
    linuxif_spinlock_irqsave(&f_sdir_zrp->zr_spinlock, &fl);
    for (int i = 0; i < 4; i++)
        c.sdir_uuids[i] = f_sdir_zrp->zr_dq_zruuid[i];
    linuxif_spinunlock_irqrestore(&f_sdir_zrp->zr_spinlock, fl);
    if (maybe_refresh(f_tdir_zrp, QuotaCheckRename_cb, &c) == ZR_EDQUOT)
        return ZR_EDQUOT;
    // Its records are fetched again at its next check, under its new
    // directory.
    linuxif_spinlock_irqsave(&f_moving_zrp->zr_spinlock, &fl);
    // An owner id of 0 makes maybe_refresh treat the node's ids as unknown, which forces the
    // fetch.
    f_moving_zrp->zr_attr.owner_zruuid = 0;
    linuxif_spinunlock_irqrestore(&f_moving_zrp->zr_spinlock, fl);
    return ZR_OK;
}

// Checks whether the target group has room for all the blocks the file already holds. The record
// is looked up by group id, not through the node, because the node still carries the ids of its
// present group.
ZrError_t QuotaCheckChgrp(zrnode_t *f_zrp, ZrCred_t *f_creds, uint32_t f_target_group)
{
    int64_t nblocks = file_blocks(f_zrp);
    if (nblocks == 0 || QuotaSuperUser(f_zrp->zr_mi, f_creds))
        return ZR_OK;
    VopGetquotaD_t v1;
    if (get_quota(f_zrp->zr_mi, GETQUOTA_BYGID, f_target_group, &v1, nullptr) != ZR_OK ||
        !ZrQuotasEnabled(f_zrp->zr_mi))
        return ZR_OK;
    // 'G' stores and checks only the project part, since the owner does not change.
    return only_43(QuotaUpdateAndCheck(f_zrp, &v1, 'G', nblocks));
}

// A new security descriptor can change owner and group together, so both records that the manager
// returns for the key are stored and checked against the file's full block count.
ZrError_t QuotaCheckSetSecurity(zrnode_t *f_zrp, uint64_t f_target_sdkey)
{
    int64_t nblocks = file_blocks(f_zrp);
    if (nblocks == 0)
        return ZR_OK;
    MountInfo_t *mi = f_zrp->zr_mi;
    VopGetquotaD_t v1;
    if (get_quota(mi, GETQUOTA_BYSDKEY, f_target_sdkey, &v1, nullptr) != ZR_OK || !ZrQuotasEnabled(mi) ||
        AddQuotasToSplay(mi, &v1, 'B') != ZR_OK)
        return ZR_OK;
    ZrError_t r = DoQuotaCheck(f_zrp, v1.userq_zruuid, nblocks);
    // The project is checked only when the user quota did not refuse.
    if (r == ZR_OK)
        r = DoQuotaCheck(f_zrp, v1.projq_zruuid, nblocks);
    return only_43(r);
}
