// Per-file requests about quotas, affinities, stripe groups and disks. The
// file selects the mount; the affinity requests and the directory-quota
// command act on the file itself. Affinity keys cross the interface as
// their big-endian image.
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmextvops.h"
#include "client/net/zrfsreq.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/extapi.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsgroup.h"

// Answers quota, affinity, stripe group and disk requests, mostly by copying a request in, asking
// the manager or reading the mount's tables, and copying a reply out. Errors run through one err
// variable, so later steps are skipped and the cleanup and trace at the end still happen. Group
// and disk tables are read under mi_disk_rwlock in the two listing requests, and that lock is
// released before anything is copied to the caller. Where the caller supplies a count, it is first
// overwritten with 0 and gets its real value only after the answer was gathered.
extern ModuleLogInfo_t extapi_log;

namespace {

// Bounds the key buffer to 1024 * 8 = 8192 bytes, which also keeps room * 8 from overflowing 32
// bits.
constexpr uint32_t kMaxKeys = 1024;     // the largest key capacity a caller may give

uint64_t swap64(uint64_t f_v) { return __builtin_bswap64(f_v); }


// Copies at most n - 1 bytes of a text and terminates it.
void bounded(char *f_to, const char *f_from, uint32_t f_n)
{
    // The test is i + 1 < f_n, so a slot is left for the terminator: with f_n 4, "abcdef" becomes
    // "abc". f_n must be at least 1, because the terminator is written in any case.
    uint32_t i = 0;
    for (; i + 1 < f_n && f_from[i] != '\0'; i++)
        f_to[i] = f_from[i];
    f_to[i] = '\0';
}

} // namespace

ZrError_t ExtApiGetQuota(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    uint64_t b = ExtApiBlockSize(mi);
    GetQuotaReqReply_t r;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    uint32_t type = r.req.gq_type;
    if (err == ZR_OK && type != ZREXT_QUOTA_USER && type != ZREXT_QUOTA_GROUP)
        err = ZR_EINVAL;
    if (err == ZR_OK) {
        // The name is the caller's: it ends inside the record.
        r.req.gq_quotaname[ZREXT_NAME_SIZE - 1] = '\0';
        VopGetquotaD_t q;
        linuxif_memset(&q, 0, sizeof q);
        // The manager's record has separate user and proj fields. Code 3 goes with the proj set
        // read below for a group, code 2 with the user set.
        uint32_t how = type == ZREXT_QUOTA_GROUP ? 3 : 2;
        err = ExtApiRetry(1, [&] {
            return FsmGetquota(mi->mi_fsmcon, how, 0, r.req.gq_quotaname, &q, nullptr, 0);
        });
        if (err == ZR_OK) {
            GetQuotaReply_t out;
            linuxif_memset(&out, 0, sizeof out);
            bool user = type == ZREXT_QUOTA_USER;
            // Limits and current size arrive in blocks and leave in bytes; the two time values are
            // passed through unscaled.
            out.gr_hardlimit = b * (user ? q.userq_hardlimit : q.projq_hardlimit);
            out.gr_softlimit = b * (user ? q.userq_softlimit : q.projq_softlimit);
            out.gr_cursize = b * (user ? q.userq_cursize : q.projq_cursize);
            out.gr_timelimit = user ? q.userq_timelimit : q.projq_timelimit;
            out.gr_timeout = user ? q.userq_timeout : q.projq_timeout;
            err = ExtApiCopyOut(f_arg, &out, sizeof out);
        }
    }
    ZRTRACE(extapi_log, 0x2, "ExtApiGetQuota return error %d", err);
    return err;
}

ZrError_t ExtApiSetQuota(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    uint64_t b = ExtApiBlockSize(mi);
    uint32_t s = mi->mi_fsbbits;
    SetQuotaReq_t q;
    ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
    if (err == ZR_OK) {
        q.sq_quotaname[ZREXT_NAME_SIZE - 1] = '\0';
        // Byte limits to blocks, rounded up; a limit near 2^64 stays the
        // largest count rather than wrapping to 0.
        auto blocks = [&](uint64_t v) { return v > UINT64_MAX - (b - 1) ? UINT64_MAX >> s : (v + b - 1) >> s; };
        // With 4096-byte blocks a limit of 10000 becomes (10000 + 4095) >> 12 = 3 blocks, so
        // reading the quota back gives 12288. A limit of 0 stays 0. The shift matches the rounding
        // only while 1 << mi_fsbbits equals the block size.
        uint64_t hard = blocks(q.sq_hardlimit), soft = blocks(q.sq_softlimit);
        char letter = static_cast<char>(q.sq_type & 0xFF);
        err = ExtApiRetry(0, [&] {
            return FsmSetquota(mi->mi_fsmcon, q.sq_quotaname, letter, hard, soft, q.sq_timelimit, 0);
        });
    }
    ZRTRACE(extapi_log, 0x2, "ExtApiSetQuota return error %d", err);
    return err;
}

ZrError_t ExtApiDirQuota(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    ZRTRACE(extapi_log, 0x1, "ExtApiDirQuota start");
    DirQuotaReqReply_t r;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    if (err == ZR_OK) {
        // The command has to be saved first, because the clearing of the whole record on the next
        // line wipes the request too.
        uint32_t command = r.req.command;
        linuxif_memset(&r, 0, sizeof r);
        uint32_t vop_error = 0;
        err = ExtApiRetry(0, [&] {
            return FsmDirQuota(f_zrp->zr_mi->mi_fsmcon, f_zrp->zr_cookie, command, &vop_error);
        });
        // The manager's own verdict travels inside the reply, apart from err, and reaches the
        // caller only when the exchange itself succeeded.
        r.reply.vop_error = vop_error;
        if (err == ZR_OK)
            err = ExtApiCopyOut(f_arg, &r.reply, sizeof r.reply);
    }
    ZRTRACE(extapi_log, 0x2, "ExtApiDirQuota return error %d", err);
    return err;
}

ZrError_t ExtApiGetAffinity(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    GetAffinityReply_t r = {0};
    uint64_t key = 0;
    // Writing a zero reply first shows that the address can be written before the manager is
    // asked, and leaves the caller with 0 if the query then fails.
    ZrError_t err = ExtApiCopyOut(f_arg, &r, sizeof r);
    if (err == ZR_OK)
        err = ExtApiRetry(0, [&] { return FsmAffinityApi(f_zrp, &key, 0x1); });
    if (err == ZR_OK) {
        // The swap is unconditional: 0x0102030405060708 becomes 0x0807060504030201. Setting an
        // affinity applies the same swap in the other direction, so a key that is set and read
        // back is unchanged.
        r.ar_affinity = swap64(key);
        err = ExtApiCopyOut(f_arg, &r, sizeof r);
    }
    ZRTRACE(extapi_log, 0x2, "ExtApiGetAffinity zrp 0x%p useraffinity 0x%llx return error %d",
            static_cast<void *>(f_zrp), static_cast<unsigned long long>(r.ar_affinity), err);
    return err;
}

ZrError_t ExtApiSetAffinity(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    SetAffinityReq_t q;
    uint64_t key = 0;
    ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
    if (err == ZR_OK) {
        key = swap64(q.sq_affinity);
        err = ExtApiRetry(0, [&] { return FsmAffinityApi(f_zrp, &key, 0x2); });
    }
    ZRTRACE(extapi_log, 0x2, "ExtApiSetAffinity zrp 0x%p zraffinity 0x%llx return error %d",
            static_cast<void *>(f_zrp), static_cast<unsigned long long>(key), err);
    return err;
}

ZrError_t ExtApiGetAffinityList(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    auto *r = static_cast<GetAffinityListReply_t *>(zrZoneAlloc(sizeof(GetAffinityListReply_t), ALLOC_NOSLEEP, rawZone));
    if (r == nullptr)
        return ZR_ENOMEM;
    // The whole record is copied out, not just the filled entries, so it is cleared to keep old
    // zone memory from reaching the caller.
    linuxif_memset(r, 0, sizeof *r);
    ZrError_t err = ExtApiRetry(0, [&] {
        // The count goes in as the capacity and comes back as the number found. It is set inside
        // the lambda so that a repeated call starts from the full capacity again.
        r->alr_count = ZREXT_AFFINITY_LIST_MAX;
        return FsmGetAffinityListApi(f_zrp, r->alr_affinities, &r->alr_count);
    });
    if (err == ZR_OK)
        err = ExtApiCopyOut(f_arg, r, sizeof *r);
    ZRTRACE(extapi_log, 0x2, "ExtApiGetAffinityList zrp 0x%p count %u return error %d", static_cast<void *>(f_zrp),
            r->alr_count, err);
    zrZoneFree(r, sizeof *r, rawZone);
    return err;
}

// Translates both ways between a group's ordinal and its name, using the mount's own table without
// asking the manager. The flag picks the direction, and the same union carries the ordinal or the
// name.
ZrError_t ExtApiGetSgname(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    SgNameReqReply_t r;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    if (err == ZR_OK) {
        SgNameReply_t out;
        linuxif_memset(&out, 0, sizeof out);
        // Not found is the starting assumption; just a match in one of the branches below clears
        // it.
        err = ZR_ENOENT;
        if (r.req.sq_flags & SGNAME_BY_ORDINAL) {
            uint32_t id = r.req.sq_un.squ_id;
            // The table can have empty slots, so an ordinal inside the range still needs the null
            // test.
            if (id < mi->mi_npgroups && mi->mi_ptab[id] != nullptr) {
                bounded(out.sr_un.sru_buf, mi->mi_ptab[id]->pi_partname, sizeof out.sr_un.sru_buf);
                err = ZR_OK;
            }
        } else {
            r.req.sq_un.squ_buf[ZREXT_NAME_SIZE - 1] = '\0';
            for (uint32_t i = 0; i < mi->mi_npgroups; i++) {
                PartInfo_t *pi = mi->mi_ptab[i];
                if (pi != nullptr && linuxif_strncmp(pi->pi_partname, r.req.sq_un.squ_buf, sizeof pi->pi_partname) == 0) {
                    out.sr_un.sru_id = i;
                    err = ZR_OK;
                    break;
                }
            }
        }
        if (err == ZR_OK)
            err = ExtApiCopyOut(f_arg, &out, sizeof out);
    }
    ZRTRACE(extapi_log, 0x2, "ExtApiGetSgname mi 0x%p reqsize %lu replysize %lu return error 0x%x",
            static_cast<void *>(mi), static_cast<unsigned long>(sizeof(SgNameReq_t)),
            static_cast<unsigned long>(sizeof(SgNameReply_t)), err);
    return err;
}

namespace {

// The group's information and up to f_room keys (big-endian) into f_keys;
// *f_nkeys the keys stored. 22 when the group has more keys than room.
ZrError_t sg_info(MountInfo_t *f_mi, uint32_t f_sg, bool f_counted, uint32_t f_room, uint64_t *f_keys,
                  SgInfoReply_t *f_out, uint32_t *f_nkeys)
{
    auto *rec = static_cast<PartInfo_t *>(zrZoneAlloc(sizeof(PartInfo_t), ALLOC_NOSLEEP, rawZone));
    if (rec == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(rec, 0, sizeof *rec);
    // The number comes from the caller and is checked here, before it is sent to the manager or
    // used as an index into mi_ptab.
    ZrError_t err = f_sg < f_mi->mi_npgroups ? ZR_OK : ZR_ENOENT;
    if (err == ZR_OK)
        err = ExtApiRetry(0, [&] { return FsmStatPart(f_mi->mi_fsmcon, f_sg, rec); });
    if (err == ZR_OK) {
        f_out->sri_totblks = rec->pi_nblks;
        f_out->sri_freeblks = rec->pi_freeblks;
        f_out->sri_breadth = rec->pi_breadth;
        f_out->sri_depth = rec->pi_depth;
        // Flags are only ever added with OR, so the caller must hand in a cleared reply.
        if (rec->pi_fsmflags & 0x1)
            f_out->sri_flags |= 0x2;
        if (rec->pi_device_flags & 0x2)
            f_out->sri_flags |= 0x20;
        f_out->sri_bsize = ExtApiBlockSize(f_mi);
        // Taken after the manager has answered, so the lock is not held across that exchange.
        // Space figures come from the manager's record, while name, state and keys come from the
        // mount's table.
        err = zrAcqWriteLock(&f_mi->mi_disk_rwlock, 0);
    }
    if (err == ZR_OK) {
        PartInfo_t *pi = f_mi->mi_ptab[f_sg];
        static const struct {
            uint32_t fsm;
            uint32_t flag;
        } kOwn[] = {{0x4, 0x4}, {0x8, 0x8}, {0x400, 0x10}};
        if (pi->pi_status & 0x1)
            f_out->sri_flags |= 0x1;
        // Translates the group's flag bits to the interface's. For example 0x404 sets 0x4 and
        // 0x10, giving 0x14.
        for (const auto &k : kOwn)
            if (pi->pi_fsmflags & k.fsm)
                f_out->sri_flags |= k.flag;
        bounded(f_out->sri_name, pi->pi_partname, sizeof f_out->sri_name);
        uint32_t k = pi->pi_num_keys;
        // A count with room 0 skips this test, so the caller can get the group's information
        // without its keys. With 5 keys and room 3 the request fails before a key is stored,
        // rather than returning a partial list.
        if (f_counted && f_room > 0 && k > f_room) {
            err = ZR_E2BIG;
        } else if (f_keys != nullptr) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&pi->pi_spacelock, &fl);
            uint32_t n = 0;
            // The walk is limited by the list's end, the recorded key count and the room, so a
            // list longer than its count cannot run past f_keys. The group's space lock keeps the
            // list still meanwhile.
            for (nativekey_t *nk = pi->pi_native_keys; nk != nullptr && n < k && n < f_room; nk = nk->next)
                f_keys[n++] = swap64(nk->nativekey);
            linuxif_spinunlock_irqrestore(&pi->pi_spacelock, fl);
            *f_nkeys = n;
        }
        zrRelLock(&f_mi->mi_disk_rwlock);
    }
    zrZoneFree(rec, sizeof *rec, rawZone);
    return err;
}

} // namespace

ZrError_t ExtApiGetSgInfo(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    SgInfoReqReply_t r;
    uint64_t *keys = nullptr;
    uint32_t room = 0, nkeys = 0;
    ZrError_t err = ExtApiCopyIn(&r.req, f_arg, sizeof r.req);
    // Kept as a separate copy because the reply part of r is cleared later, while the caller's two
    // inner addresses are needed to the end.
    SgInfoReq_t q = r.req;
    if (err == ZR_OK && q.sqi_keycnt != 0) {
        err = ExtApiCopyIn(&room, q.sqi_keycnt, sizeof room);
        if (err == ZR_OK && room > kMaxKeys)
            err = ZR_E2BIG;
        uint32_t zero = 0;
        // The caller's count is zeroed before the real work, so a later failure does not leave its
        // capacity there looking like a result.
        if (err == ZR_OK)
            err = ExtApiCopyOut(q.sqi_keycnt, &zero, sizeof zero);
        if (err == ZR_OK && room > 0 && q.sqi_keys != 0) {
            keys = static_cast<uint64_t *>(zrZoneAlloc(room * 8, ALLOC_NOSLEEP, rawZone));
            if (keys == nullptr)
                err = ZR_ENOMEM;
        }
    }
    if (err == ZR_OK) {
        linuxif_memset(&r.reply, 0, sizeof r.reply);
        err = sg_info(mi, q.sqi_id, q.sqi_keycnt != 0, room, keys, &r.reply, &nkeys);
    }
    // A nonzero room implies that a count address was given. nkeys stays 0 when the caller gave no
    // key address, so the key copy below never uses a null buffer.
    if (err == ZR_OK && room > 0) {
        err = ExtApiCopyOut(q.sqi_keycnt, &nkeys, sizeof nkeys);
        if (err == ZR_OK && nkeys > 0)
            err = ExtApiCopyOut(q.sqi_keys, keys, nkeys * 8);
    }
    if (err == ZR_OK)
        err = ExtApiCopyOut(f_arg, &r.reply, sizeof r.reply);
    if (keys != nullptr)
        zrZoneFree(keys, room * 8, rawZone);
    ZRTRACE(extapi_log, 0x2, "ExtApiGetSgInfo mi 0x%p reqsize %lu replysize %lu return error 0x%x",
            static_cast<void *>(mi), static_cast<unsigned long>(sizeof(SgInfoReq_t)),
            static_cast<unsigned long>(sizeof(SgInfoReply_t)), err);
    return err;
}

namespace {

// Record i of the group's disks under mi_disk_rwlock. 22 when the caller's
// room is below the group's depth, 2 past the last disk, 3 for a damaged
// table.
ZrError_t disk_record(MountInfo_t *f_mi, mi_disktab_t *f_tab, uint32_t f_sg, uint32_t f_i, uint32_t f_room,
                      ZrDiskInfo_t *f_rec)
{
    // The lock is taken anew for each record so that it is not held while the caller's memory is
    // written. The group may change between two records, which is why depth, room and unit map are
    // all checked again here.
    ZrError_t err = zrAcqWriteLock(&f_mi->mi_disk_rwlock, 0);
    if (err != ZR_OK)
        return err;
    PartInfo_t *pi = f_mi->mi_ptab[f_sg];
    uint32_t n = pi->pi_depth;
    DiskInfo_t *d = nullptr;
    if (f_room < n)
        err = ZR_E2BIG;
    else if (f_i >= n)
        err = ZR_ENOENT;
    else if (pi->pi_unitmap == nullptr || pi->pi_unitmap[f_i] >= f_tab->mi_ndisks ||
             (d = f_tab->mi_di[pi->pi_unitmap[f_i]]) == nullptr)
        err = ZR_EIO;
    else if (d->d_npaths != 0 && d->d_paths == nullptr)
        err = ZR_EIO;
    if (err == ZR_OK) {
        // The caller reuses one buffer for all disks; without clearing it, the tail of a longer
        // name or an extra path would carry over into the next record.
        linuxif_memset(f_rec, 0, sizeof *f_rec);
        bounded(f_rec->di_name, d->d_fsmname, sizeof f_rec->di_name);
        uint32_t j = 0;
        // Active paths are packed together: with active, inactive, active, the first and third
        // land in slots 0 and 1 and the count is 2. j never passes k, so the limit on k also keeps
        // j inside di_paths.
        for (uint32_t k = 0; k < d->d_npaths && k < ZRDISKINFO_NPATHS; k++) {
            const pathinfo_t *p = &d->d_paths[k].d_info;
            if (!(p->path_state & PATH_ACTIVE))
                continue;
            bounded(f_rec->di_paths[j].d_bdev, p->path_blkdevname, sizeof f_rec->di_paths[j].d_bdev);
            bounded(f_rec->di_paths[j].d_rdev, p->path_rawdevname, sizeof f_rec->di_paths[j].d_rdev);
            j++;
        }
        f_rec->di_npaths = j;
        f_rec->di_sectorsize = d->d_sectorsize;
        // The offset is scaled by 512, so 2048 gives 1048576. The mount option decides which of
        // the two offsets is used.
        f_rec->di_vhsize = 512u * ((f_mi->mi_mnt_opt & MI_OPT_STRIPE_ALIGN) ? d->d_voloffset_stripealigned
                                                                          : d->d_voloffset);
        f_rec->di_nameloc = 1024;
        linuxif_memcpy(f_rec->di_serialnum, d->d_serial_number, sizeof f_rec->di_serialnum);
    }
    zrRelLock(&f_mi->mi_disk_rwlock);
    return err;
}

} // namespace

// Works in two stages: the group's depth is read once under the lock to check the caller's room,
// then the records are built and copied out one at a time. Without a count address it only checks
// the group and takes the lock once, returning no data.
ZrError_t ExtApiGetDiskInfo(zrnode_t *f_zrp, unsigned long f_arg, ZrCred_t *, int *)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    DiskInfoReq_t q;
    uint32_t room = 0, filled = 0, n = 0;
    ZrDiskInfo_t *rec = nullptr;
    mi_disktab_t *tab = nullptr;
    ZrError_t err = ExtApiCopyIn(&q, f_arg, sizeof q);
    if (err == ZR_OK && q.sq_dcnt != 0) {
        uint32_t zero = 0;
        err = ExtApiCopyIn(&room, q.sq_dcnt, sizeof room);
        if (err == ZR_OK)
            err = ExtApiCopyOut(q.sq_dcnt, &zero, sizeof zero);
        if (err == ZR_OK) {
            rec = static_cast<ZrDiskInfo_t *>(zrZoneAlloc(sizeof(ZrDiskInfo_t), ALLOC_NOSLEEP, rawZone));
            if (rec == nullptr)
                err = ZR_ENOMEM;
        }
    }
    if (err == ZR_OK && q.sq_sg >= mi->mi_npgroups)
        err = ZR_ENOENT;
    if (err == ZR_OK)
        err = zrAcqWriteLock(&mi->mi_disk_rwlock, 0);
    if (err == ZR_OK) {
        PartInfo_t *pi = mi->mi_ptab[q.sq_sg];
        // A group that is not up counts as having no disks, so the request succeeds with a count
        // of 0 instead of failing.
        n = (pi->pi_status & PI_UP) ? pi->pi_depth : 0;
        if (n == 0)
            ZRTRACE(extapi_log, 0x4, "ExtApiGetDiskInfo mi 0x%p sg %d offline", static_cast<void *>(mi), q.sq_sg);
        if (q.sq_dcnt != 0 && room < n)
            err = ZR_E2BIG;
        zrRelLock(&mi->mi_disk_rwlock);
    }
    bool listing = err == ZR_OK && n > 0 && q.sq_dinfobuf != 0 && q.sq_dcnt != 0 && room > 0;
    // The reference is held over the whole listing and dropped near the end, on success and on
    // error alike.
    if (listing)
        tab = GetDiskReference(mi);
    if (tab != nullptr && tab->mi_di == nullptr)
        err = ZR_EIO;
    for (uint32_t i = 0; tab != nullptr && err == ZR_OK && i < n && i < room; i++) {
        err = disk_record(mi, tab, q.sq_sg, i, room, rec);
        // The group became shallower since its depth was read. The records already copied stand,
        // and the count reports just those.
        if (err == ZR_ENOENT) {
            err = ZR_OK;
            break;
        }
        if (err == ZR_OK)
            err = ExtApiCopyOut(q.sq_dinfobuf + static_cast<uint64_t>(i) * sizeof(ZrDiskInfo_t), rec, sizeof *rec);
        if (err == ZR_OK)
            filled++;
    }
    // The count is written only for a whole answer.
    if (err == ZR_OK && q.sq_dinfobuf != 0 && q.sq_dcnt != 0 && room != 0)
        err = ExtApiCopyOut(q.sq_dcnt, &filled, sizeof filled);
    if (tab != nullptr)
        DropDiskReference(tab);
    if (rec != nullptr)
        zrZoneFree(rec, sizeof *rec, rawZone);
    ZRTRACE(extapi_log, 0x2, "ExtApiGetDiskInfo mi 0x%p reqsize %lu return error 0x%x", static_cast<void *>(mi),
            static_cast<unsigned long>(sizeof(DiskInfoReq_t)), err);
    return err;
}
