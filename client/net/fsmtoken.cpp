// Token, extent and space requests.
#include "client/net/fsmtoken.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmstub.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrquota.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat_qvfs.h"

// Asks the manager for the right to read, write and allocate, and puts its answers into the node,
// the stripe groups and the mount. A request record is filled from the node or mount, sent through
// the fsmstub helpers, and its reply is decoded and checked in full before shared state changes.
// Data tokens also refresh each group's reserved space, the quotas and the node's size state.
// Stripe-group tokens replace a group's unit map and native keys, which live on the heap and
// change owner. Spinlocks are dropped before a send, so values read under them may have changed by
// the time the reply is in.
extern ModuleLogInfo_t fsmvnops_log;
extern ModuleLogInfo_t fsmtoken_log;

namespace {
const char zr_srcfile[] = "client/net/fsmtoken";

using fsmstub::build_typed;
using fsmstub::exchange;
using fsmstub::H;
using fsmstub::malformed;
using fsmstub::NoReply;
using fsmstub::NoReplyFields;
using fsmstub::simple;

// Node flag bits the data token reads and clears.
constexpr uint32_t kSizeDirty = 0x40u;             // zr_flags
// Cleared together with kSizeDirty once the manager has taken the size that was sent.
constexpr uint32_t kSizeChangePending = 0x100u;    // zr_flags2
constexpr uint32_t kNoAutoAlign = 0x800u;          // zr_flags2
constexpr uint32_t kLargeSequential = 0x100000u;   // zr_flags2
// The file must be larger than this, not equal: a size of 0x800000 does not count as large,
// 0x800001 does.
constexpr uint64_t kLargeSeqSize = 0x800000u;
// Marks a unit map entry that is not known yet. FsmVerifyPartToken may fill such an entry in,
// while a differing known entry is an error there.
constexpr uint32_t kUnknownUnit = 0xfffffu;
// Bytes the version 5 quota entries take in a data token reply, between the per-group grants and
// the trailing sequence number.
constexpr uint32_t kVersion5Quotas = VOP_GETQUOTA_V2_COUNT * VOP_GETQUOTA_V2D_LEN;

// The newest form wins: a mount with both capability bits speaks 5, and one with neither falls
// back to 3. The result picks the subtype, the request layout and the reply length that is
// expected.
int token_version(MountInfo_t *f_mi)
{
    uint64_t caps = MiCapabilities(f_mi);
    return (caps & MI_CAP_TOKEN_V5) ? 5 : (caps & MI_CAP_TOKEN_V4) ? 4 : 3;
}

// Takes mi_spinlock itself, so it must not be called with that lock held.
uint64_t mnt_opt(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    uint64_t o = f_mi->mi_mnt_opt;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return o;
}

// Reserved space the buffer cache holds, when it is to be told.
uint64_t cache_reserve(MountInfo_t *f_mi, bool f_need_opt)
{
    // Without a buffer cache the answer is 0 whatever the option says. With f_need_opt false the
    // option is not looked at, which is how FsmVerifyPartToken reports the reserve on each mount
    // that has a cache.
    if (f_mi->mi_buff_cache == nullptr || (f_need_opt && !(mnt_opt(f_mi) & MI_OPT_BCRESERVE)))
        return 0;
    return zrReservedSpace(f_mi->mi_buff_cache, f_mi);
}

// Copies the fields as they came; block ranges are not checked here, so a caller that needs an
// ordered or non-empty extent has to test it.
void take_extent(zrExtent_t *f_e, const TokenDataExtentRD_t &f_w)
{
    f_e->e_fsmflags = f_w.flags;
    f_e->e_partgroup = f_w.sg;
    f_e->e_lblk = f_w.frblock;
    f_e->e_pbaseblk = f_w.base;
    f_e->e_pendblk = f_w.end;
}

// Decodes n extents from the reader into f_exp.
void take_extents(ZrByteReader &f_r, uint32_t f_n, zrExtent_t *f_exp)
{
    // The decode result is dropped because both decoders have already compared n extents with the
    // reply length. A new caller must make the same check first, and f_exp needs room for n
    // entries.
    for (uint32_t i = 0; i < f_n; i++) {
        TokenDataExtentRD_t w;
        (void)ZrDecodeFields(TokenDataExtentRDFields, w, f_r);
        take_extent(&f_exp[i], w);
    }
}

// The message a reply buffer holds: its bytes up to what arrived.
uint32_t reply_len(const FsmMsgBuf_t *f_rep)
{
    // A minimum body of 0 accepts any reply that has a header. On failure the length is 0, which
    // the decoders then refuse as shorter than their fixed record, so callers need no test of
    // their own.
    const uint8_t *body;
    uint32_t len;
    if (get_msgbuf_body(f_rep, 0, &body, &len) != ZR_OK)
        return 0;
    return len + H;
}

// The stripe-group slot f_sg of the mount, or null when there is none.
PartInfo_t *slot(MountInfo_t *f_mi, uint32_t f_sg)
{
    // The group count and the table size are separate fields, so both bound the index. With 4
    // groups and a table of 8, slot 5 is refused although the table has it; an empty slot inside
    // the bounds gives null as well.
    if (f_mi->mi_ptab == nullptr || f_sg >= f_mi->mi_npgroups || f_sg >= f_mi->mi_ptabsize)
        return nullptr;
    return f_mi->mi_ptab[f_sg];
}

// Quota trouble is only traced and never fails the token, whose extents are already with the
// caller. f_quota2_off has a meaning from version 5 on and is 0 before that.
void update_quotas(MountInfo_t *f_mi, const VopGetquotaD_t *f_quota, int f_version, const uint8_t *f_msg,
                   uint32_t f_len, uint32_t f_quota2_off)
{
    // Works on a copy, since AddQuotasToSplay gets a pointer it may write through and the decoded
    // reply is const here.
    VopGetquotaD_t q = *f_quota;
    ZrError_t err = AddQuotasToSplay(f_mi, &q, 'B');
    if (err != ZR_OK)
        ZRTRACE(fsmvnops_log, 0x10, "update_quotas: AddQuotasToSplay('B') returned error %d\n", err);
    if (f_version < 5)
        return;
    ZrByteReader r(f_msg, f_len);
    r.seek(f_quota2_off);
    for (int i = 0; i < VOP_GETQUOTA_V2_COUNT; i++) {
        VopGetquotaV2D_t v2;
        if (ZrDecodeFields(VopGetquotaV2DFields, v2, r) != 0)
            return;
        err = AddQuotasV2ToSplay(f_mi, &v2);
        if (err != ZR_OK)
            ZRTRACE(fsmvnops_log, 0x10, "update_quotas: AddQuotasV2ToSplay() returned error %d\n", err);
    }
}

// The unit map of a decoded stripe-group token as a new array (pi_depth
// entries, zone 0): 0 or 20.
ZrError_t copy_unitmap(const uint8_t *f_msg, uint32_t f_len, uint32_t f_depth, uint32_t **f_map)
{
    *f_map = static_cast<uint32_t *>(zrZoneAlloc(4 * f_depth, ALLOC_NORM, noZone));
    // The caller owns the array and has to free it with the same depth. Only a reply that
    // ZrDecodePartTokenReply accepted may come here: the entries are read without another length
    // check, and the depth is known not to be 0.
    if (*f_map == nullptr)
        return ZR_ENOMEM;
    ZrByteReader r(f_msg, f_len);
    r.seek(TOKEN_PART_RD_FIXED);
    for (uint32_t i = 0; i < f_depth; i++)
        (*f_map)[i] = r.be32();
    return ZR_OK;
}

// The zone allocator is told the size on free, so f_depth must be the depth the map was allocated
// with, not a newer one. A null map is fine, which lets callers hand over a map they have already
// given away.
void free_unitmap(uint32_t *f_map, uint32_t f_depth)
{
    if (f_map != nullptr)
        zrZoneFree(f_map, 4 * f_depth, noZone);
}

// Two words cover every state: offline and partial groups both read "DOWN".
const char *state_name(uint32_t f_flags) { return (f_flags & PI_STATE_MASK) == PI_STATE_UP ? "UP" : "DOWN"; }

} // namespace

// ---------------------------------------------------------------------------
// Decoders.

ZrError_t ZrDecodeDataTokenReply(const uint8_t *f_msg, uint32_t f_len, int f_version, uint32_t f_room,
                                 uint64_t f_cookie, TokenDataReply_t *f_out, zrExtent_t *f_exp)
{
    // Clearing first makes 0 mean "absent" for the offsets. No real part can start at 0, because
    // the fixed record comes before them all.
    linuxif_memset(f_out, 0, sizeof *f_out);
    // The cookie is compared as well as the length, so a reply that names another file is never
    // applied to this node.
    if (zrfsmsg_get_body(TokenDataV3RDFields, &f_out->td, f_msg, f_len, TOKEN_DATA_RD_FIXED) != 0 ||
        f_out->td.td_file_cookie != f_cookie)
        return ZR_EGENERIC;
    uint32_t n = f_out->td.td_file_extents, g = f_out->td.td_npgroups;
    // The count comes from the reply, so it is held against the caller's array as well as the
    // protocol's limit. A caller with room for 4 gets an error for 5 extents, not a cut list.
    if (n > f_room || n > TOKEN_MAX_EXTENTS)
        return ZR_EGENERIC;
    // Every offset from the counts the reply states, checked against what
    // arrived before anything is read at it.
    uint64_t rsvd = TOKEN_DATA_RD_FIXED + uint64_t{TOKEN_EXTENT_LEN} * n;
    // One 8-byte grant per stripe group follows the extents; 3 groups put quota2 24 bytes after
    // rsvd. The sums are 64 bits wide because the counts come from the reply: in 32 bits, 8 times
    // 0x20000000 would wrap to 0 and pass the length check.
    uint64_t quota2 = rsvd + uint64_t{8} * g;
    uint64_t end = quota2 + (f_version >= 5 ? kVersion5Quotas : 0);
    if (end > f_len)
        return ZR_EGENERIC;
    f_out->ext_off = TOKEN_DATA_RD_FIXED;
    f_out->rsvd_off = static_cast<uint32_t>(rsvd);
    f_out->quota2_off = f_version >= 5 ? static_cast<uint32_t>(quota2) : 0;
    ZrByteReader r(f_msg, f_len);
    // The size sequence number is optional: it is read only if 8 more bytes arrived behind the
    // last required part. Otherwise seqno_off stays 0 and FsmDataToken leaves the node's number
    // alone.
    if (end + 8 <= f_len) {
        f_out->seqno_off = static_cast<uint32_t>(end);
        r.seek(f_out->seqno_off);
        f_out->size_seqno = r.be64();
    }
    r.seek(TOKEN_DATA_RD_FIXED);
    // A null f_exp makes this a pure check, which FsmDataToken uses to validate the reply before
    // it touches the caller's array.
    if (f_exp != nullptr)
        take_extents(r, n, f_exp);
    return ZR_OK;
}

// Takes no room argument, so f_exp must have TOKEN_MAX_EXTENTS entries. Nothing is written to it
// unless cookie, count and length all hold; *f_out may be filled even on failure.
ZrError_t ZrDecodeExtentListReply(const uint8_t *f_msg, uint32_t f_len, uint64_t f_cookie, TokenDataV2RD_t *f_out,
                                  zrExtent_t *f_exp)
{
    if (zrfsmsg_get_body(TokenDataV2RDFields, f_out, f_msg, f_len, TOKEN_DATA_V2_RD_FIXED) != 0 ||
        f_out->td_file_cookie != f_cookie)
        return ZR_EGENERIC;
    uint32_t n = f_out->td_file_extents;
    if (n > TOKEN_MAX_EXTENTS || TOKEN_DATA_V2_RD_FIXED + uint64_t{TOKEN_EXTENT_LEN} * n > f_len)
        return ZR_EGENERIC;
    ZrByteReader r(f_msg, f_len);
    r.seek(TOKEN_DATA_V2_RD_FIXED);
    take_extents(r, n, f_exp);
    return ZR_OK;
}

// Checks shape and length only. The unit map and the keys behind the fixed record are left for
// copy_unitmap and zrGetKeys, which rely on this check having passed.
ZrError_t ZrDecodePartTokenReply(const uint8_t *f_msg, uint32_t f_len, TokenPartV2RD_t *f_out)
{
    if (zrfsmsg_get_body(TokenPartV2RDFields, f_out, f_msg, f_len, TOKEN_PART_RD_FIXED) != 0)
        return ZR_EGENERIC;
    // Geometry the data path divides by.
    if (f_out->stripe_depth == 0 || f_out->stripe_breadth == 0)
        return ZR_EGENERIC;
    // The length must match exactly, not just suffice: depth 4 with 2 keys needs 16 + 16 = 32
    // bytes after the fixed record, and 31 or 33 are both refused. The subtraction cannot wrap,
    // since a message shorter than the fixed record failed above.
    uint64_t var = uint64_t{4} * f_out->stripe_depth + uint64_t{8} * f_out->num_native_keys;
    return f_len - TOKEN_PART_RD_FIXED == var ? ZR_OK : ZR_EGENERIC;
}

// ---------------------------------------------------------------------------
// Data tokens and extent lists.

ZrError_t update_rsvd_space(MountInfo_t *f_mi, ZrByteReader *f_granted, uint32_t f_pgroups)
{
    // The caller has placed the reader on the first grant. The write lock is held from the check
    // to the last store, so the table that was checked is the one that is written.
    ZrError_t err = zrAcqWriteLock(&f_mi->mi_disk_rwlock, 0);
    if (err != ZR_OK)
        return err;
    // Every slot is checked before any is changed.
    bool ok = f_pgroups == f_mi->mi_npgroups && f_granted->remaining() >= uint64_t{8} * f_pgroups;
    // Besides being present, each slot must belong to this mount and carry its own index as
    // ordinal, because the grants are matched to groups by position alone. The loop ends at the
    // first slot that fails.
    for (uint32_t i = 0; ok && i < f_pgroups; i++) {
        PartInfo_t *p = slot(f_mi, i);
        ok = p != nullptr && p->pi_mi == f_mi && p->pi_ordinal == i;
    }
    if (!ok) {
        zrRelLock(&f_mi->mi_disk_rwlock);
        sLog(4, "update_rsvd_space: %u stripe groups granted, %u in the mount", f_pgroups, f_mi->mi_npgroups);
        return ZR_EGENERIC;
    }
    uint64_t most = 0;
    for (uint32_t i = 0; i < f_pgroups; i++) {
        PartInfo_t *p = f_mi->mi_ptab[i];
        // Read outside the spinlock, once per group and in slot order; skipping a read for some
        // group would shift each later grant by one.
        uint64_t v = f_granted->be64();
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&p->pi_spacelock, &fl);
        if (p->pi_reserve_space != v)
            p->pi_reserve_space = v;
        linuxif_spinunlock_irqrestore(&p->pi_spacelock, fl);
        if (v > most)
            most = v;
    }
    zrRelLock(&f_mi->mi_disk_rwlock);
    // One level is recorded for the whole reply, the largest grant: 10, 40 and 20 give 40.
    kelstat_rec_lvl(&kelstat_tbl_bcache, KELSTAT_RESVD_GRANTED, static_cast<int64_t>(most));
    return ZR_OK;
}

// On entry *f_numextents is the room in f_exp, on success the number of extents stored. f_nblocks
// may be null. On an error neither the array nor the counts are touched, though a failure inside
// the exchange or decoding also leaves the groups' reserved space as it was.
ZrError_t FsmDataToken(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, zrExtent_t *f_exp, uint32_t f_iodesc,
                       int *f_numextents, uint64_t *f_nblocks, uint16_t f_flags)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    int version = token_version(mi);
    bool write = (f_iodesc & TOKEN_IO_WRITE) != 0;
    uint32_t room = *f_numextents > 0 ? static_cast<uint32_t>(*f_numextents) : 0;
    uint16_t flags = f_flags;
    if (write) {
        // Writers come here with zr_resextentlock held. Readers need no such lock, so the check
        // sits inside the write branch.
        zrCheckLock(&f_zrp->zr_resextentlock, UIO_WRITE);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        bool large = (f_zrp->zr_flags2 & kLargeSequential) && f_zrp->zr_attr.size > kLargeSeqSize;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        if (large && (FsListFlags() & FI_PMFLAG2))
            flags |= TOKEN_FLAG_LARGE_SEQ;
    }
    // Only version 3 has separate subtypes for reading and writing; versions 4 and 5 use one
    // subtype for both.
    uint16_t subtype = version == 5 ? TOKEN_DATA_V5 : version == 4 ? TOKEN_DATA_V4
                                                                   : write ? TOKEN_DATA_WRITE_V3 : TOKEN_DATA_READ_V3;
    TokenDataH_t q = {};
    q.file_cookie = f_zrp->zr_cookie;
    q.byte_offs = f_offset;
    q.byte_len_hint = f_len;
    q.reserved_space = cache_reserve(mi, true);
    q.npgroups = mi->mi_npgroups;
    // Version 5 alone is not enough: token_version looks at the V5 bit first, so a mount may speak
    // 5 without the V4 bit. The session is then left at 0.
    if (version >= 4 && (MiCapabilities(mi) & MI_CAP_TOKEN_V4))
        q.allocation_session = f_zrp->zr_allocsession;

    // Keeps the size as sent, to be compared with the node's after the reply. The node's lock is
    // not held during the exchange, so the size can move in between.
    uint64_t sent_size = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    q.affinity = f_zrp->zr_sestype;
    if (write) {
        // The size and its flag are set under the same lock as the dirty test, so the manager gets
        // a size that was current when it was marked dirty.
        if (f_zrp->zr_flags & kSizeDirty) {
            q.inode_size = f_zrp->zr_attr.size;
            sent_size = q.inode_size;
            flags |= TOKEN_FLAG_SIZE;
        }
        // The end of the range, saturated: a wrapped sum would look small.
        uint64_t end = f_offset + f_len < f_offset ? ~uint64_t{0} : f_offset + f_len;
        // A range that ends inside the file must not be stretched to a stripe boundary. With size
        // 0x3000, a write of 0x1000 bytes at 0x1000 ends at 0x2000 and sets the flag.
        // TOKEN_IO_KEEP_ALIGN overrides the node's kNoAutoAlign, but not this test on the end.
        if (end < f_zrp->zr_attr.size || end < f_zrp->zr_effsize ||
            ((f_zrp->zr_flags2 & kNoAutoAlign) && !(f_iodesc & TOKEN_IO_KEEP_ALIGN))) {
            flags |= ALLOCSPACE_NO_AUTO_STRIPE_ALIGN_V2;
            ZRTRACE(fsmvnops_log, 0x4, "FsmDataToken(V3) cookie 0x%llx setting ALLOCSPACE_NO_AUTO_STRIPE_ALIGN_V2\n",
                    static_cast<unsigned long long>(f_zrp->zr_cookie));
        }
    }
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    // Stored this late because the branches above are still adding bits to flags.
    q.flags = flags;
    ZRTRACE(fsmvnops_log, 0x1,
            "FsmDataToken(V%d) cookie 0x%llx %s f_offset 0x%llx f_len 0x%llx flags 0x%x, session 0x%llx \n", version,
            static_cast<unsigned long long>(q.file_cookie), write ? "WRITE" : "READ",
            static_cast<unsigned long long>(f_offset), static_cast<unsigned long long>(f_len), flags,
            static_cast<unsigned long long>(q.allocation_session));

    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t msgflags = MSG_WAITREPLY;
    ZrError_t err = version == 3 ? build_typed(&req, TOKEN_DATA_V3_H_SIZE, 0, ReqNoDataZone, FSM_MSGTYPE_TOKEN,
                                               subtype, TokenDataV3HFields, q)
                                 : build_typed(&req, TOKEN_DATA_V4_H_SIZE, 0, ReqNoDataZone, FSM_MSGTYPE_TOKEN,
                                               subtype, TokenDataV4HFields, q);
    if (err == ZR_OK) {
        // The token kind has no field in the record; it travels in the header's extended error
        // field. This has to follow build_typed, which creates the header being changed.
        fsmstub::set_header_exterr(req, (f_iodesc & TOKEN_IO_KIND1) ? TOKEN_KIND_1 : TOKEN_KIND_2);
        // The reply carries 8 bytes for each stripe group, so its buffer grows with the mount; the
        // fixed part covers the rest.
        err = InitFsmReply(&rep, mi->mi_npgroups * 8u + TOKEN_DATA_REPLY_ROOM, ReplyDataZone);
    }
    if (err == ZR_OK)
        err = exchange(fc, req, rep, &msgflags);
    bool replied = err == ZR_OK;
    uint32_t msglen = replied ? reply_len(rep) : 0;
    TokenDataReply_t d;
    // A first pass with no extent array: it checks the whole reply and finds the offsets, while
    // the caller's array stays as it was.
    if (err == ZR_OK &&
        ZrDecodeDataTokenReply(rep->mb_msgaddr, msglen, version, room, q.file_cookie, &d, nullptr) != ZR_OK)
        err = malformed("FsmDataToken", "counts, length or cookie", q.file_cookie);
    if (err == ZR_OK) {
        // The grants go in before the extents are handed out, because this step can still fail, on
        // the lock or on a group count that differs from the mount's.
        ZrByteReader r(rep->mb_msgaddr, msglen);
        r.seek(d.rsvd_off);
        err = update_rsvd_space(mi, &r, d.td.td_npgroups);
    }
    // The second pass reads the same bytes with the same limits, so it cannot fail where the first
    // one passed; its result is dropped for that reason.
    if (err == ZR_OK) {
        (void)ZrDecodeDataTokenReply(rep->mb_msgaddr, msglen, version, room, q.file_cookie, &d, f_exp);
        if (f_nblocks != nullptr)
            *f_nblocks = d.td.td_file_blocks;
        *f_numextents = static_cast<int>(d.td.td_file_extents);
        for (uint32_t i = 0; i < d.td.td_file_extents; i++)
            ZRTRACE(fsmvnops_log, 0x4, "FsmDataToken extent %u sg %u frblock 0x%llx base 0x%llx end 0x%llx\n", i,
                    f_exp[i].e_partgroup, static_cast<unsigned long long>(f_exp[i].e_lblk),
                    static_cast<unsigned long long>(f_exp[i].e_pbaseblk),
                    static_cast<unsigned long long>(f_exp[i].e_pendblk));
        if (ZrQuotasEnabled(mi))
            update_quotas(mi, &d.td.td_quotadata, version, rep->mb_msgaddr, msglen, d.quota2_off);
        if (flags & 0x2) {
            linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
            // The marks are dropped only if the size is still the one that was sent. If 0x5000
            // went out and the file has since grown to 0x6000, the node stays dirty and the next
            // write token carries the new size.
            if (f_zrp->zr_attr.size == sent_size) {
                f_zrp->zr_flags &= ~kSizeDirty;
                f_zrp->zr_flags2 &= ~kSizeChangePending;
                // The sequence number only moves forward, so a late reply with a smaller one
                // cannot set it back.
                if (d.seqno_off != 0 && d.size_seqno > f_zrp->zr_size_seqno)
                    f_zrp->zr_size_seqno = d.size_seqno;
            }
            linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
        }
    }
    // Runs on success and failure alike, and either buffer may still be null. msgflags was passed
    // by address to the send, so the cleanup sees the flags as the send left them.
    cleanup_msgbufs(req, rep, msgflags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmDataToken(V%d) cookie 0x%llx error/%d msglen/%d f_flags/0x%x attr_seqno/0x%llx\n",
            version, static_cast<unsigned long long>(q.file_cookie), err, static_cast<int>(msglen), flags,
            static_cast<unsigned long long>(f_zrp->zr_attr_seqno));
    return err;
}

// Only the start offset is sent; length and flags stay 0. *f_numextents is purely an output here,
// unlike in FsmDataToken, so the caller must bring an array of TOKEN_MAX_EXTENTS entries whatever
// value it holds.
ZrError_t FsmGetExtentList(zrnode_t *f_zrp, uint64_t f_offset, zrExtent_t *f_exp, int *f_numextents)
{
    FsmConnection_t *fc = f_zrp->zr_mi->mi_fsmcon;
    TokenDataH_t q = {};
    q.file_cookie = f_zrp->zr_cookie;
    q.byte_offs = f_offset;
    ZRTRACE(fsmvnops_log, 0x1, "FsmGetExtentList cookie 0x%llx offset 0x%llx\n",
            static_cast<unsigned long long>(q.file_cookie), static_cast<unsigned long long>(f_offset));
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t msgflags = MSG_WAITREPLY;
    ZrError_t err = build_typed(&req, TOKEN_DATA_H_SIZE, 0, ReqNoDataZone, FSM_MSGTYPE_TOKEN, TOKEN_EXTENT_LIST,
                                TokenDataHFields, q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, TOKEN_EXTLIST_REPLY_ROOM, ReplyDataZone);
    if (err == ZR_OK)
        err = exchange(fc, req, rep, &msgflags);
    TokenDataV2RD_t d;
    if (err == ZR_OK) {
        // One pass is enough, as no step after it can fail: the decoder fills f_exp only once all
        // its checks have passed.
        if (ZrDecodeExtentListReply(rep->mb_msgaddr, reply_len(rep), q.file_cookie, &d, f_exp) != ZR_OK)
            err = malformed("FsmGetExtentList", "count, length or cookie", q.file_cookie);
        else
            *f_numextents = static_cast<int>(d.td_file_extents);
    }
    cleanup_msgbufs(req, rep, msgflags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmGetExtentList cookie 0x%llx error %d\n",
            static_cast<unsigned long long>(q.file_cookie), err);
    return err;
}

// ---------------------------------------------------------------------------
// Native keys.

ZrError_t zrGetKeys(uint32_t f_num_keys, nativekey_t **f_newkey_list, const uint8_t *f_start)
{
    *f_newkey_list = nullptr;
    // Points at the link to fill next, first the caller's head and then each new entry's next. The
    // list thus keeps the manager's key order without a special case for the first key; with no
    // keys the head stays null and the result is ZR_OK.
    nativekey_t **tail = f_newkey_list;
    // The reader's bound is computed from the count, not from the message, so the caller must have
    // checked that 8 bytes per key are really there.
    ZrByteReader r(f_start, uint64_t{8} * f_num_keys);
    for (uint32_t i = 0; i < f_num_keys; i++) {
        uint64_t key = r.be64();
        // A key of 0 is refused and the whole list is dropped, so a caller gets either all keys or
        // none.
        if (key == 0) {
            zrFreeKeyList(*f_newkey_list);
            *f_newkey_list = nullptr;
            sLog(4, "zrGetKeys: native key %u of %u is 0", i, f_num_keys);
            return ZR_EGENERIC;
        }
        nativekey_t *k = static_cast<nativekey_t *>(zrZoneAlloc(sizeof(nativekey_t), ALLOC_NORM, noZone));
        if (k == nullptr) {
            zrFreeKeyList(*f_newkey_list);
            *f_newkey_list = nullptr;
            return ZR_ENOMEM;
        }
        k->nativekey = key;
        // Ends the list before the entry is linked in, so zrFreeKeyList can walk it if a later key
        // fails.
        k->next = nullptr;
        *tail = k;
        tail = &k->next;
    }
    return ZR_OK;
}

void zrFreeKeyList(nativekey_t *f_keylist)
{
    while (f_keylist != nullptr) {
        // The link is read before its entry is freed. An empty list is fine.
        nativekey_t *next = f_keylist->next;
        zrZoneFree(f_keylist, sizeof *f_keylist, noZone);
        f_keylist = next;
    }
}

// The list is detached and its count zeroed in one locked step, so a reader under pi_spacelock
// sees both or neither. The freeing happens after the lock is released.
void zrFreeKeys(PartInfo_t *f_pinfo)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_pinfo->pi_spacelock, &fl);
    nativekey_t *old = f_pinfo->pi_native_keys;
    f_pinfo->pi_native_keys = nullptr;
    f_pinfo->pi_num_keys = 0;
    linuxif_spinunlock_irqrestore(&f_pinfo->pi_spacelock, fl);
    zrFreeKeyList(old);
}

// ---------------------------------------------------------------------------
// Stripe-group tokens.

namespace {

// One stripe-group token exchange: the decoded, checked reply with its
// unit map and key list built, or an error with nothing allocated.
struct PartTokenReply {
    TokenPartV2RD_t rd;
    // There is no destructor: after a successful exchange, each path must give units and keys to
    // the group or free them. Both start as null so that a failed exchange leaves nothing to
    // release.
    uint32_t *units = nullptr;
    nativekey_t *keys = nullptr;
};

// Only builds the reply in *f_out and does not touch the group. FsmPartToken and
// FsmVerifyPartToken share it and differ in what they do with the result.
ZrError_t part_token_exchange(FsmConnection_t *f_fc, MountInfo_t *f_mi, uint32_t f_sg, bool f_need_opt,
                              PartTokenReply *f_out, const char *f_stub)
{
    TokenPartV2H_t q = {f_sg, cache_reserve(f_mi, f_need_opt)};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t msgflags = MSG_WAITREPLY | MSG_RECON;
    ZrError_t err =
        build_typed(&req, TOKEN_PART_H_SIZE, 0, ReqNoDataZone, FSM_MSGTYPE_TOKEN, TOKEN_PART, TokenPartV2HFields, q);
    // Room for the manager's largest group: raw zone, whatever its size.
    if (err == ZR_OK)
        err = InitFsmReply(&rep, f_mi->mi_attr.max_affinities * 8u + TOKEN_PART_REPLY_ROOM, rawZone);
    if (err == ZR_OK)
        err = exchange(f_fc, req, rep, &msgflags);
    if (err == ZR_OK) {
        uint32_t len = reply_len(rep);
        if (ZrDecodePartTokenReply(rep->mb_msgaddr, len, &f_out->rd) != ZR_OK)
            err = malformed(f_stub, "stripe group shape or length", f_sg);
        if (err == ZR_OK)
            err = copy_unitmap(rep->mb_msgaddr, len, f_out->rd.stripe_depth, &f_out->units);
        if (err == ZR_OK) {
            // The keys start right behind the unit map: with depth 4 they are 16 bytes after the
            // fixed record. The decoder's exact length check covers this read.
            err = zrGetKeys(f_out->rd.num_native_keys, &f_out->keys,
                            rep->mb_msgaddr + TOKEN_PART_RD_FIXED + 4u * f_out->rd.stripe_depth);
            // Frees the map too when the keys fail, so that callers can return on an error without
            // cleaning up.
            if (err != ZR_OK) {
                free_unitmap(f_out->units, f_out->rd.stripe_depth);
                f_out->units = nullptr;
            }
        }
    }
    cleanup_msgbufs(req, rep, msgflags);
    return err;
}

// Swaps the group's key list and reserved space under pi_spacelock; the old
// list is freed after.
void swap_keys(PartInfo_t *f_p, PartTokenReply *f_r, bool f_reset_used)
{
    // List, count and reserved space change under one hold of the lock, so a reader never pairs an
    // old count with a new list.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_p->pi_spacelock, &fl);
    if (f_reset_used)
        f_p->pi_reserve_used = 0;
    f_p->pi_reserve_space = f_r->rd.granted_reserved;
    nativekey_t *old = f_p->pi_native_keys;
    f_p->pi_num_keys = f_r->rd.num_native_keys;
    f_p->pi_native_keys = f_r->keys;
    linuxif_spinunlock_irqrestore(&f_p->pi_spacelock, fl);
    // The group owns the keys now. Clearing the pointer keeps a later cleanup of the reply from
    // freeing them a second time.
    f_r->keys = nullptr;
    zrFreeKeyList(old);
}

} // namespace

// Takes a group's first token: whatever shape the manager states is accepted and overwrites the
// old one, where FsmVerifyPartToken would compare. On an error the group is left unchanged.
ZrError_t FsmPartToken(FsmConnection_t *f_fsmcom, uint32_t f_partnum, PartInfo_t *f_partinfo)
{
    ZR_KASSERT(f_partinfo != NULL);
    MountInfo_t *mi = f_partinfo->pi_mi;
    ZR_KASSERT(mi != NULL);
    ZRTRACE(fsmtoken_log, 0x1, "FsmPartToken(V2) com 0x%p part %d\n", static_cast<void *>(f_fsmcom),
            static_cast<int>(f_partnum));
    if (f_partnum >= mi->mi_ptabsize)
        return ZR_EINVAL;
    PartTokenReply r;
    ZrError_t err = part_token_exchange(f_fsmcom, mi, f_partnum, true, &r, "FsmPartToken");
    if (err == ZR_OK) {
        // Everything was checked and allocated: now the group takes it.
        PartInfo_t *p = f_partinfo;
        p->pi_nblks = r.rd.total_blocks;
        p->pi_freeblks = r.rd.free_blocks;
        p->pi_fsmflags = r.rd.flags;
        p->pi_breadth = r.rd.stripe_breadth;
        p->pi_clusters = r.rd.stripe_clusters;
        // The old map must go before pi_depth is replaced, since its size on free is worked out
        // from the old depth.
        free_unitmap(p->pi_unitmap, p->pi_depth);
        p->pi_depth = r.rd.stripe_depth;
        p->pi_unitmap = r.units;
        p->pi_device_flags = r.rd.device_flags;
        p->pi_multi_path_method = r.rd.multi_path_method;
        static_assert(sizeof p->pi_partname == sizeof r.rd.partname, "the name fits");
        linuxif_memcpy(p->pi_partname, r.rd.partname, sizeof p->pi_partname);
        p->pi_alloc_type_mask = r.rd.alloc_type_mask;
        // This is a fresh grant, so the count of reserved space in use starts again at 0.
        swap_keys(p, &r, true);
    }
    if (err != ZR_OK)
        ZRTRACE(fsmtoken_log, 0x2, "FsmPartToken(V2) com 0x%p return error %d\n", static_cast<void *>(f_fsmcom), err);
    return err;
}

// Compares a fresh token with a group already in use. The size and geometry must be the same,
// while state, keys, reserved space and unknown units may change. ZR_EAGAIN is turned into
// ZR_EINTR on each error path, so callers never see it.
ZrError_t FsmVerifyPartToken(MountInfo_t *f_mi, uint32_t f_partnum, PartInfo_t *f_pinfo)
{
    PartTokenReply r;
    ZrError_t err = part_token_exchange(f_mi->mi_fsmcon, f_mi, f_partnum, false, &r, "FsmVerifyPartToken");
    if (err != ZR_OK)
        return err == ZR_EAGAIN ? ZR_EINTR : err;
    PartInfo_t *p = f_pinfo;
    // Taken after the exchange, so the lock is not held while waiting for the manager. From here
    // on, each exit must release it and dispose of the map and the keys.
    err = zrAcqWriteLock(&f_mi->mi_disk_rwlock, 0);
    if (err != ZR_OK) {
        free_unitmap(r.units, r.rd.stripe_depth);
        zrFreeKeyList(r.keys);
        return err == ZR_EAGAIN ? ZR_EINTR : err;
    }
    // Extents already handed out are addressed through this geometry, so a changed size, breadth
    // or depth is refused with ZR_EINVAL instead of being taken over.
    if (r.rd.total_blocks != p->pi_nblks) {
        ZRTRACE(fsmtoken_log, 0x10, "FsmVerifyPartToken total blocks old 0x%llx new 0x%llx\n",
                static_cast<unsigned long long>(p->pi_nblks), static_cast<unsigned long long>(r.rd.total_blocks));
        err = ZR_EINVAL;
    } else if (r.rd.stripe_breadth != p->pi_breadth) {
        ZRTRACE(fsmtoken_log, 0x10, "FsmVerifyPartToken breadth old 0x%x new 0x%x\n", p->pi_breadth,
                r.rd.stripe_breadth);
        err = ZR_EINVAL;
    } else if (r.rd.stripe_depth != p->pi_depth) {
        ZRTRACE(fsmtoken_log, 0x10, "FsmVerifyPartToken depth old 0x%x new 0x%x\n", p->pi_depth, r.rd.stripe_depth);
        err = ZR_EINVAL;
    }

    // The new state, worked out before anything changes.
    uint32_t f = r.rd.flags, oldflags = p->pi_fsmflags, newflags = oldflags;
    uint16_t status = p->pi_status;
    const char *newstate = nullptr, *oldstate = state_name(oldflags);
    bool need_pool = false;
    if (err == ZR_OK && f == oldflags) {
        // A partial group is stored as offline plus PART_MISSING. If the manager now reports
        // exactly those offline flags itself, the group is down there too, so the missing mark no
        // longer applies.
        if ((status & PART_MISSING) && (oldflags & PI_STATE_MASK) == PI_STATE_OFFLINE) {
            status &= ~PART_MISSING;
            ZRTRACE(fsmtoken_log, 0x4, "clear PART_MISSING for %s\n", p->pi_partname);
        }
    } else if (err == ZR_OK) {
        ZRTRACE(fsmtoken_log, 0x4, "FsmVerifyPartToken pi_fsmflags old 0x%x new 0x%x\n", oldflags, f);
        switch (f & PI_STATE_MASK) {
        case PI_STATE_PARTIAL:
            if ((f & PI_FSM_EXCL_META) == PI_FSM_EXCL_META) {
                ZRTRACE(fsmtoken_log, 0x4, "FsmVerifyPartToken exclusive metadata SG\n");
            } else if ((f & PI_FSM_EXCL_JOURNAL) == PI_FSM_EXCL_JOURNAL) {
                ZRTRACE(fsmtoken_log, 0x4, "FsmVerifyPartToken exclusive journal SG\n");
            } else {
                ZRTRACE(fsmtoken_log, 0x4,
                        "FsmVerifyPartToken - not all disks accessible - setting SG to DOWN on this client\n");
                ZRTRACE(fsmtoken_log, 0x4, (mnt_opt(f_mi) & MI_OPT_DISKLESS)
                                               ? "FsmVerifyPartToken - diskless mount option is enabled\n"
                                               : "FsmVerifyPartToken - diskless mount option is NOT enabled\n");
            }
            // The group is recorded as offline, not partial. The manager's partial word therefore
            // differs from the stored flags at each verification, and this branch runs again until
            // the state changes. newstate stays null, so no state line is logged.
            newflags = (newflags & ~PI_STATE_MASK) | PI_STATE_OFFLINE;
            status = static_cast<uint16_t>((status & ~PI_UP) | PI_TOKEN_KNOWN | PART_MISSING);
            ZRTRACE(fsmtoken_log, 0x4, "set PART_MISSING for %s\n", p->pi_partname);
            break;
        case PI_STATE_UP:
            // A group coming up for the first time has no buffer pool yet. The need is only noted
            // here; the pool is made after the unit check.
            need_pool = p->pi_bpsize == 0;
            newflags = (newflags & ~PI_STATE_MASK) | PI_STATE_UP;
            status = static_cast<uint16_t>((status | PI_TOKEN_KNOWN | PI_UP) & ~PART_MISSING);
            ZRTRACE(fsmtoken_log, 0x4, "clear PART_MISSING for %s online: UP\n", p->pi_partname);
            // A group that was already up can get here because other flag bits changed, and that
            // is not worth a log line.
            if ((oldflags & PI_STATE_MASK) != PI_STATE_UP)
                newstate = "UP";
            break;
        default:
            newflags = (newflags & ~PI_STATE_MASK) | PI_STATE_OFFLINE;
            status = static_cast<uint16_t>((status | PI_TOKEN_KNOWN) & ~(PI_UP | PART_MISSING));
            ZRTRACE(fsmtoken_log, 0x4, "clear PART_MISSING for %s but NOT online: DOWN\n", p->pi_partname);
            newstate = "DOWN";
            break;
        }
        // In these two bits the manager's values replace the old ones; bits outside them and the
        // state keep what the group had. Old 0x100 and new 0x800 give 0x800.
        newflags = (newflags & ~0x900u) | (f & 0x900u);
    }
    // Known units may not move; unknown ones are taken. Checked before
    // anything is committed.
    uint32_t adopted = 0;
    // Only a group that is to be up has its units compared. The depths were found equal above, so
    // pi_depth is a valid bound for both maps.
    if (err == ZR_OK && (newflags & PI_STATE_UP) && p->pi_unitmap != nullptr) {
        for (uint32_t i = 0; i < p->pi_depth && err == ZR_OK; i++) {
            if (p->pi_unitmap[i] == r.units[i])
                continue;
            // An entry of 0xfffff may become any unit, while a known one, say 3, that now reads 5
            // fails the token. Adoptions are just counted at this point, so a later mismatch
            // leaves the map as it was.
            if (p->pi_unitmap[i] == kUnknownUnit) {
                ZRTRACE(fsmtoken_log, 0x4, "FsmVerifyPartToken BAD unit now 0x%x num 0x%x\n", r.units[i], i);
                adopted++;
            } else {
                ZRTRACE(fsmtoken_log, 0x10, "FsmVerifyPartToken old unit 0x%x new 0x%x num 0x%x\n", p->pi_unitmap[i],
                        r.units[i], i);
                err = ZR_EINVAL;
            }
        }
    }
    // The last step that can fail, and so placed before the first store into the group.
    if (err == ZR_OK && need_pool)
        err = InitBpZone(f_mi, p, p->pi_clusters);
    if (err != ZR_OK) {
        zrRelLock(&f_mi->mi_disk_rwlock);
        free_unitmap(r.units, r.rd.stripe_depth);
        zrFreeKeyList(r.keys);
        return err == ZR_EAGAIN ? ZR_EINTR : err;
    }
    p->pi_fsmflags = newflags;
    p->pi_status = status;
    p->pi_device_flags = r.rd.device_flags;
    if (p->pi_alloc_type_mask != r.rd.alloc_type_mask)
        ZRTRACE(fsmtoken_log, 0x4, "FsmVerifyPartToken: deprecated affinity changed from 0x%llx to 0x%llx\n",
                static_cast<unsigned long long>(p->pi_alloc_type_mask),
                static_cast<unsigned long long>(r.rd.alloc_type_mask));
    p->pi_alloc_type_mask = r.rd.alloc_type_mask;
    // A group without a map takes over the whole new array. Clearing r.units leaves the free below
    // with nothing to do; in the other cases that free releases the array.
    if (p->pi_unitmap == nullptr) {
        p->pi_unitmap = r.units;
        r.units = nullptr;
    } else if (adopted != 0) {
        for (uint32_t i = 0; i < p->pi_depth; i++)
            if (p->pi_unitmap[i] == kUnknownUnit)
                p->pi_unitmap[i] = r.units[i];
    }
    if (p->pi_num_keys != r.rd.num_native_keys)
        ZRTRACE(fsmtoken_log, 0x4, "FsmVerifyPartToken: # of keys changed from %d to %d\n",
                static_cast<int>(p->pi_num_keys), static_cast<int>(r.rd.num_native_keys));
    // The group is in use, so its count of used reserved space is kept, unlike on a first token.
    swap_keys(p, &r, false);
    zrRelLock(&f_mi->mi_disk_rwlock);
    free_unitmap(r.units, r.rd.stripe_depth);
    // Logged once the lock is released. oldstate was worked out from the flags before they were
    // replaced.
    if (newstate != nullptr)
        sLog(5, "Stripe group '%s' is %s on filesystem %s (was %s)", p->pi_partname, newstate,
             f_mi->mi_fsmcon->fc_fsname, oldstate);
    return ZR_OK;
}

// Groups with a known token are verified, the others get their first one. Empty slots are skipped,
// and a failed verification ends the walk.
ZrError_t VerifyPartTokens(MountInfo_t *f_mi)
{
    ZrError_t err = ZR_OK;
    for (uint32_t i = 0; i < f_mi->mi_npgroups; i++) {
        PartInfo_t *p = slot(f_mi, i);
        if (p == nullptr)
            continue;
        if (p->pi_status & PI_TOKEN_KNOWN) {
            err = FsmVerifyPartToken(f_mi, i, p);
            if (err != ZR_OK)
                break;
        } else {
            err = FsmPartToken(f_mi->mi_fsmcon, i, p);
        }
    }
    // FsmPartToken hands ZR_EAGAIN through unchanged, so it is converted here to match what
    // FsmVerifyPartToken returns.
    if (err == ZR_EAGAIN)
        err = ZR_EINTR;
    ZRTRACE(fsmtoken_log, 0x2, "VerifyPartTokens return error 0x%x\n", err);
    return err;
}

// ---------------------------------------------------------------------------
// Space requests.

ZrError_t FsmAllocSpace(FsmConnection_t *f_comm, zrnode_t *f_zrp, const AllocSpace_t *f_allocspace,
                        ZrCred_t *f_credp)
{
    // Quotas are checked before anything is sent, and only when credentials are given: a null
    // f_credp skips the check.
    if (f_credp != nullptr && ZrQuotasEnabled(f_zrp->zr_mi)) {
        ZrError_t err = QuotaCheckNewAlloc(f_zrp, static_cast<int64_t>(f_allocspace->a_size), f_credp, nullptr);
        if (err != ZR_OK)
            return err;
    }
    VopAllocSpaceH_t q = {};
    q.file_cookie = f_zrp->zr_cookie;
    q.size = f_allocspace->a_size;
    linuxif_memcpy(q.type, &f_allocspace->a_type, sizeof q.type);
    q.affinity = f_allocspace->a_affinity;
    ZRTRACE(fsmvnops_log, 0x1, "FsmAllocSpace cookie 0x%llx size 0x%llx\n",
            static_cast<unsigned long long>(q.file_cookie), static_cast<unsigned long long>(q.size));
    // The special flags travel in the header's extended error field, which simple leaves alone
    // when they are 0. A reply size of H means the answer is a bare status.
    return simple(f_comm, FSM_MSGTYPE_VOP, VOP_ALLOCSPACE, VOP_ALLOCSPACE_H_SIZE, VopAllocSpaceHFields, q, H,
                  NoReplyFields, static_cast<NoReply *>(nullptr), "FsmAllocSpace", q.file_cookie, MSG_WAITREPLY,
                  f_allocspace->a_special_flags);
}

// *f_size and *f_offset carry the request in and the manager's result out. All outputs are written
// only on success, so a failed call can be repeated with the same arguments. f_exp may be null.
ZrError_t FsmAllocSpaceApi(zrnode_t *f_zrp, uint64_t *f_size, uint64_t *f_allocdsize, uint64_t *f_offset,
                           uint64_t f_affinity, uint16_t f_allocflags, uint16_t f_ctlflags, zrExtent_t *f_exp,
                           uint64_t f_oldsize, uint64_t *f_nblks, uint64_t *f_fsblocks, ZrCred_t *f_credp)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    if (f_credp != nullptr && ZrQuotasEnabled(mi)) {
        ZrError_t err = QuotaCheckNewAlloc(f_zrp, static_cast<int64_t>(*f_size), f_credp, nullptr);
        if (err != ZR_OK)
            return err;
    }
    // Filled by position. f_ctlflags comes before f_allocflags, the reverse of the parameter list;
    // both parameters have the same type, so swapping them would compile without a word.
    VopAllocSpaceApiH_t q = {f_zrp->zr_cookie, *f_size, f_oldsize, *f_offset, f_affinity, f_ctlflags, f_allocflags};
    VopAllocSpaceApiRD_t p;
    ZrError_t err = simple(mi->mi_fsmcon, FSM_MSGTYPE_VOP, VOP_ALLOCSPACE_API, VOP_ALLOCSPACE_API_H_SIZE,
                           VopAllocSpaceApiHFields, q, VOP_ALLOCSPACE_API_RD_SIZE, VopAllocSpaceApiRDFields, &p,
                           "FsmAllocSpaceApi", q.file_cookie);
    if (err == ZR_OK) {
        *f_size = p.size;
        *f_nblks = p.blocks;
        *f_offset = p.offset;
        *f_fsblocks = p.fsblocks;
        *f_allocdsize = p.allocd_size;
        if (f_exp != nullptr)
            take_extent(f_exp, p.ext);
    }
    ZRTRACE(fsmvnops_log, 0x2, "FsmAllocSpaceApi cookie 0x%llx error %d\n",
            static_cast<unsigned long long>(q.file_cookie), err);
    return err;
}

// The kind of change, v_types, is not part of the record: it goes into the header's extended error
// field.
ZrError_t FsmModifySpace(FsmConnection_t *f_fsmcom, const ModifySpace_t *f_ms)
{
    VopModifySpaceH_t q = {f_ms->v_file_cookie_a, f_ms->v_file_cookie_b, f_ms->v_froffset};
    ZrError_t err = simple(f_fsmcom, FSM_MSGTYPE_VOP, VOP_MODIFYSPACE, VOP_MODIFYSPACE_H_SIZE, VopModifySpaceHFields,
                           q, H, NoReplyFields, static_cast<NoReply *>(nullptr), "FsmModifySpace", q.file_cookie_a,
                           MSG_WAITREPLY, f_ms->v_types);
    ZRTRACE(fsmtoken_log, 0x2, "FsmModifySpace cookies 0x%llx 0x%llx types 0x%x error %d\n",
            static_cast<unsigned long long>(q.file_cookie_a), static_cast<unsigned long long>(q.file_cookie_b),
            f_ms->v_types, err);
    return err;
}

ZrError_t FsmPunchHole(FsmConnection_t *f_fsmcom, zrnode_t *f_zrp, const PunchHole_t *f_ph)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    int32_t opens = f_zrp->zr_opencnt;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    // One open is allowed, a second makes the file busy: counts 0 and 1 go on, 2 returns ZR_EBUSY
    // without a message. The count is a snapshot, as the lock is not held across the send.
    if (opens >= 2)
        return ZR_EBUSY;
    VopPunchHoleH_t q = {f_zrp->zr_cookie, f_ph->p_byte_start, f_ph->p_byte_end};
    VopPunchHoleRD_t p;
    ZrError_t err = simple(f_fsmcom, FSM_MSGTYPE_VOP, VOP_PUNCHHOLE, VOP_PUNCHHOLE_H_SIZE, VopPunchHoleHFields, q,
                           VOP_PUNCHHOLE_RD_SIZE, VopPunchHoleRDFields, &p, "FsmPunchHole", q.file_cookie);
    if (err == ZR_OK) {
        linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
        // The manager's new block count replaces the node's, which saves a separate attribute
        // request.
        f_zrp->zr_attr.blocks = p.nblocks;
        linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    }
    return err;
}

// A single attempt. Start and end are overwritten only on success, which lets FsmPunchHoleApi send
// the same range again.
ZrError_t FsmPunchHoleApi_core(zrnode_t *f_zrp, uint64_t *f_start, uint64_t *f_end, uint32_t, uint64_t *f_fileblks,
                               uint64_t *f_blksfreed, uint64_t *f_fsblocks)
{
    VopPunchHoleH_t q = {f_zrp->zr_cookie, *f_start, *f_end};
    VopPunchHoleApiRD_t p;
    ZrError_t err = simple(f_zrp->zr_mi->mi_fsmcon, FSM_MSGTYPE_VOP, VOP_PUNCHHOLE_API, VOP_PUNCHHOLE_H_SIZE,
                           VopPunchHoleHFields, q, VOP_PUNCHHOLE_API_RD_SIZE, VopPunchHoleApiRDFields, &p,
                           "FsmPunchHoleApi", q.file_cookie);
    if (err == ZR_OK) {
        *f_start = p.start;
        *f_end = p.end;
        *f_blksfreed = p.blksfreed;
        *f_fileblks = p.fileblocks;
        *f_fsblocks = p.fsblocks;
    }
    return err;
}

ZrError_t FsmPunchHoleApi(zrnode_t *f_zrp, uint64_t *f_start, uint64_t *f_end, uint64_t *f_fileblks,
                          uint64_t *f_blksfreed, uint64_t *f_fsblocks)
{
    ZrError_t err;
    bool interrupted = false;
    // ZrNsResend decides from the error whether to try again and notes an interruption. That note
    // is tested before err, so an interrupted call returns ZR_EINTR whatever the last attempt
    // gave.
    do
        err = FsmPunchHoleApi_core(f_zrp, f_start, f_end, 0, f_fileblks, f_blksfreed, f_fsblocks);
    while (ZrNsResend(err, true, &interrupted));
    if (interrupted)
        return ZR_EINTR;
    if (err != ZR_OK)
        return err;
    // The hole is already made at this point: an error from here on means the size refresh failed,
    // and the outputs have been filled all the same.
    err = GetFsmSize(f_zrp);
    if (err != ZR_OK)
        return err;
    MountInfo_t *mi = f_zrp->zr_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    // The free count of the whole file system comes with the reply, so the mount's copy is updated
    // without a further query.
    mi->mi_attr.blocks_free = *f_fsblocks;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    return ZR_OK;
}

ZrError_t FsmSetPerfectFitStatus(zrnode_t *f_zrp, uint32_t f_status)
{
    VopPerfectFitH_t q = {f_zrp->zr_cookie, f_status};
    return simple(f_zrp->zr_mi->mi_fsmcon, FSM_MSGTYPE_VOP, VOP_SETPERFECTFIT, VOP_PERFECTFIT_H_SIZE,
                  VopPerfectFitHFields, q, H, NoReplyFields, static_cast<NoReply *>(nullptr), "FsmSetPerfectFitStatus",
                  q.file_cookie);
}

ZrError_t FsmGetPerfectFitStatus(zrnode_t *f_zrp, int *f_status)
{
    // Get and set share one request record; the status field has no use in a query and is sent as
    // 0.
    VopPerfectFitH_t q = {f_zrp->zr_cookie, 0};
    VopPerfectFitRD_t p;
    ZrError_t err = simple(f_zrp->zr_mi->mi_fsmcon, FSM_MSGTYPE_VOP, VOP_GETPERFECTFIT, VOP_PERFECTFIT_H_SIZE,
                           VopPerfectFitHFields, q, VOP_PERFECTFIT_RD_SIZE, VopPerfectFitRDFields, &p,
                           "FsmGetPerfectFitStatus", q.file_cookie);
    if (err == ZR_OK)
        *f_status = static_cast<int>(p.status);
    return err;
}

// One-way: no reply is awaited, so the result tells only whether the message could be built and
// sent. A negative f_field keeps its bits in the unsigned field, so -1 goes out as 0xffffffff.
ZrError_t FsmBwmZone(FsmConnection_t *f_comm, ZrCookie_t f_filecookie, uint32_t f_zone, int32_t f_field,
                     uint32_t f_fieldsz)
{
    ZRTRACE(fsmtoken_log, 0x1, "FsmBwmZone, zone 0x%x\n", f_zone);
    FsmCfBwmH_t q = {f_filecookie, f_zone, static_cast<uint32_t>(f_field), f_fieldsz};
    ZrError_t err =
        fsmstub::one_way_typed(f_comm, FSM_CFBWM_H_SIZE, FSM_MSGTYPE_BWMZONE, 0, FsmCfBwmHFields, q, MSG_NOREPLY);
    ZRTRACE(fsmtoken_log, 0x2, "FsmBwmZone returning 0x%x \n", err);
    return err;
}

ZrError_t FsmReqPartitionIO(FsmConnection_t *f_fsmcom, uint32_t f_partnum)
{
    ZRTRACE(fsmtoken_log, 0x1, "FsmReqPartitionIO  partnum 0x%x\n", f_partnum);
    MountInfo_t *mi = f_fsmcom->fc_mi;
    // The group number can be checked only when the connection has a mount; without one it goes to
    // the manager as given.
    if (mi != nullptr && slot(mi, f_partnum) == nullptr)
        return ZR_EINVAL;
    FsmDataRequestPartH_t q = {f_partnum};
    ZrError_t err = simple(f_fsmcom, FSM_MSGTYPE_PARTIO, 0, FSM_DATAREQPART_H_SIZE, FsmDataRequestPartHFields, q, H,
                           NoReplyFields, static_cast<NoReply *>(nullptr), "FsmReqPartitionIO", f_partnum);
    ZRTRACE(fsmtoken_log, 0x2, "FsmReqPartitionIO returning 0x%x\n", err);
    return err;
}
