// Extended node requests.
#include "client/net/fsmextvops.h"

#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmstub.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrquota.h"

// Carries the rarer operations of a mount to its manager: quotas, extended attributes, security
// descriptors, external representations, link and affinity queries, range moves and swaps, bulk
// create and link, and stripe layout. A call checks the caller's lengths, fills a request record
// in host form, has it encoded into a message buffer, sends it and copies results out only after
// measuring what arrived; short fixed exchanges leave all of that to simple(). Buffers go back
// through cleanup_msgbufs with the same flag word that the send updated, on failures too.
// FsmBulkCreate is the exception, since it hands its reply buffer to the caller. Apart from the
// connection, the shared state touched here is the mount's quota state and options, both under
// mi_spinlock.
extern ModuleLogInfo_t fsmvnops_log;

namespace {
const char zr_srcfile[] = "client/net/fsmextvops";

using fsmstub::build;
using fsmstub::caps_of;
using fsmstub::exchange;
using fsmstub::H;
using fsmstub::malformed;
using fsmstub::NoReply;
using fsmstub::NoReplyFields;
using fsmstub::reply_record;
using fsmstub::simple;

// Names of up to 255 bytes are taken; the records they are copied into start zeroed, and the
// copies leave out the terminator.
constexpr uint32_t kNameMax = 255;

// The quota requests' flag word: no retry after the first time-out with
// FSM_NOPEND.
uint32_t quota_flags(uint32_t f_pendflags) { return MSG_WAITREPLY | ((f_pendflags & FSM_NOPEND) ? MSG_NORETRY : 0u); }

// A NULL name counts as length 0, so the length checks accept it and the name field of the request
// stays all zero.
uint32_t name_len(const char *f_name) { return f_name != nullptr ? static_cast<uint32_t>(linuxif_strlen(f_name)) : 0; }

} // namespace

// Asks the manager for one quota record, found by key or by name according to f_how. The V2
// request is used only when the caller passes f_quotas2 and the manager has MI_CAP_DIRQUOTA;
// otherwise the V1 request goes out and f_quotas2, if given, is filled with zero records. Both
// outputs are left alone on any error. f_quotas1 must be given, while f_quotas2 may be NULL and
// otherwise needs room for VOP_GETQUOTA_V2_COUNT records.
ZrError_t FsmGetquota(FsmConnection_t *f_fsmcon, uint32_t f_how, uint64_t f_key, const char *f_name,
                      VopGetquotaD_t *f_quotas1, VopGetquotaV2D_t *f_quotas2, uint32_t f_pendflags)
{
    MountInfo_t *mi = f_fsmcon->fc_mi;
    if (mi == nullptr || !ZrQuotasEnabled(mi))
        return ZR_ENOTSUPP;
    bool v2 = f_quotas2 != nullptr && (caps_of(f_fsmcon) & MI_CAP_DIRQUOTA);
    // Zeroed so that the half of the lookup that f_how does not use, key or name, goes out as
    // zeros.
    VopGetquotaH_t q = {};
    q.qt_lookuptype = f_how;
    switch (f_how) {
    case GETQUOTA_BYCOOKIE:
    case GETQUOTA_BYUID:
    case GETQUOTA_BYGID:
    case GETQUOTA_BYSDKEY:
        q.qt_key = f_key;
        break;
    case GETQUOTA_BYUNAME:
    case GETQUOTA_BYGNAME:
        // A longer name would be cut by its field and name someone else.
        if (name_len(f_name) > kNameMax)
            return ZR_ENAMETOOLONG;
        if (f_name != nullptr)
            linuxif_memcpy(q.qt_name, f_name, name_len(f_name));
        break;
    default:
        return ZR_EINVAL;
    }
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = quota_flags(f_pendflags);
    ZrError_t err = build(&req, VOP_GETQUOTA_H_SIZE, 0, ReqNoDataZone, v2 ? VOP_GETQUOTA_V2 : VOP_GETQUOTA,
                          VopGetquotaHFields, q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, VOP_GETQUOTA_RD_BODY, ReplyDataZone);
    // Separates an error status in the manager's reply from a failure to get a reply. A time-out
    // leaves err set but refused false, so a connection problem does not switch quota counting
    // off.
    bool refused = false;
    if (err == ZR_OK) {
        err = SendFsmMsg(f_fsmcon, req, rep, &flags);
        if (err == ZR_OK) {
            err = get_msgbuf_error(rep);
            refused = err != ZR_OK;
        }
    }
    // The reply buffer has room for the larger V2 body in both cases, but the length demanded of
    // the reply follows the request that was sent: a V1 answer needs only VOP_GETQUOTA_D_LEN body
    // bytes.
    VopGetquotaRD_t p;
    if (err == ZR_OK)
        err = v2 ? reply_record(rep, VopGetquotaV2RDFields, &p, H + VOP_GETQUOTA_RD_BODY, "FsmGetquota", f_key)
                 : reply_record(rep, VopGetquotaV1RDFields, &p, H + VOP_GETQUOTA_D_LEN, "FsmGetquota", f_key);
    if (err == ZR_OK) {
        *f_quotas1 = p.v1;
        // The V2 part of p is read only after a V2 reply; a V1 reply does not bring it.
        if (f_quotas2 != nullptr)
            for (int i = 0; i < VOP_GETQUOTA_V2_COUNT; i++)
                f_quotas2[i] = v2 ? p.v2[i] : VopGetquotaV2D_t{};
    } else if (refused) {
        // The manager failed the query: the mount stops counting until
        // statistics turn quotas on again.
        linuxif_irqflags_t fl;
        // The state changes under mi_spinlock, and the nodes are freed after the lock is dropped.
        // They are freed only when ZrSetQuotaState reports a change, so of several refused queries
        // only one that really changed the state does the freeing.
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        int changed = ZrSetQuotaState(mi, 0);
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
        if (changed)
            (void)FreeClientQuotaSplayNodes(mi);
    }
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmGetquota how %u key 0x%llx error %d\n", f_how,
            static_cast<unsigned long long>(f_key), err);
    return err;
}

// Sets the limits for one name. A name over 255 bytes is refused before anything is sent, because
// a shortened one could set the limits of somebody else. FSM_NOPEND in f_pendflags makes the first
// time-out final, as it does for FsmGetquota.
ZrError_t FsmSetquota(FsmConnection_t *f_fsmcon, const char *f_name, char f_type, uint64_t f_hardlimit,
                      uint64_t f_softlimit, uint32_t f_timelimit, uint32_t f_pendflags)
{
    ZRTRACE(fsmvnops_log, 0x1, "FsmSetquota entry name %s type '%c' hardlimit 0x%llx softlimit 0x%llx timelimit %u\n",
            f_name != nullptr ? f_name : "", f_type, static_cast<unsigned long long>(f_hardlimit),
            static_cast<unsigned long long>(f_softlimit), f_timelimit);
    if (name_len(f_name) > kNameMax)
        return ZR_ENAMETOOLONG;
    VopSetquotaH_t q = {};
    if (f_name != nullptr)
        linuxif_memcpy(q.qt_name, f_name, name_len(f_name));
    // The type character is widened through a signed 32-bit value: 'u' travels as 0x75, while a
    // char of -1, where char is signed, travels as 0xffffffff.
    q.qt_type = static_cast<uint32_t>(static_cast<int32_t>(f_type));
    q.qt_timelimit = f_timelimit;
    q.qt_softlimit = f_softlimit;
    q.qt_hardlimit = f_hardlimit;
    return simple(f_fsmcon, FSM_MSGTYPE_VOP, VOP_SETQUOTA, VOP_SETQUOTA_H_SIZE, VopSetquotaHFields, q, H, NoReplyFields,
                  static_cast<NoReply *>(nullptr), "FsmSetquota", 0, quota_flags(f_pendflags));
}

// Runs a directory quota command on f_did. There are two results: the return value tells whether
// the exchange worked, and *f_vop_error_out carries the operation's own error from the reply body.
// A caller must look at both, since a return of 0 can come with a nonzero vop_error. The second is
// 0 whenever the function itself fails.
ZrError_t FsmDirQuota(FsmConnection_t *f_fsmcon, uint64_t f_did, uint32_t f_command, uint32_t *f_vop_error_out)
{
    ZRTRACE(fsmvnops_log, 0x1, "FsmDirQuota start (command=%u, did=0x%llx)\n", f_command,
            static_cast<unsigned long long>(f_did));
    *f_vop_error_out = 0;
    MountInfo_t *mi = f_fsmcon->fc_mi;
    // Besides quotas being enabled, this needs the MI_CAP_DIRQUOTA capability; there is no older
    // request to fall back on as FsmGetquota has.
    if (mi == nullptr || !ZrQuotasEnabled(mi) || !(caps_of(f_fsmcon) & MI_CAP_DIRQUOTA))
        return ZR_ENOTSUPP;
    VopDirquotaH_t q = {f_did, f_command};
    VopDirquotaRD_t p;
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = build(&req, VOP_DIRQUOTA_H_SIZE, 0, ReqNoDataZone, VOP_DIRQUOTA, VopDirquotaHFields, q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, VOP_DIRQUOTA_RD_SIZE - H, ReplyDataZone);
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    if (err == ZR_OK)
        err = reply_record(rep, VopDirquotaRDFields, &p, VOP_DIRQUOTA_RD_SIZE, "FsmDirQuota", f_did);
    if (err == ZR_OK)
        *f_vop_error_out = p.vop_error;
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmDirQuota finish, error = %d\n", err);
    return err;
}

// ---------------------------------------------------------------------------
// Extended attributes.

namespace {

// Either of the two bits is enough for the compact attribute form, since FsmXattr tests the mask
// for any bit and not for both.
constexpr uint64_t kCapCompact = 0x10000ull | 0x40000ull;
// With this bit the record's offsets count from the start of the message; without it they count
// from the end of the header.
constexpr uint64_t kCapRecordAtZero = 0x400000ull;

// Returns the message bytes that arrived, header included, so the result compares directly with
// offsets into mb_msgaddr: 40 body bytes behind the 24-byte header give 64. If the body cannot be
// had the result is 0, which fails the length tests of the callers.
uint32_t received(const FsmMsgBuf_t *f_rep)
{
    const uint8_t *body;
    uint32_t len;
    return get_msgbuf_body(f_rep, 0, &body, &len) == ZR_OK ? len + H : 0;
}

} // namespace

// Finds the value in an attribute reply without copying it. f_rec is where the record starts in
// the message, f_len the bytes that arrived, f_room what the caller can take. *f_dlen is set
// before the room test, so with ZR_E2BIG the caller learns the size needed; *f_value is set only
// on success and points into f_msg, so it must be used before the buffer is freed.
ZrError_t ZrDecodeXattrReply(const uint8_t *f_msg, uint32_t f_len, uint32_t f_rec, bool f_fixed, uint32_t f_namelen,
                             uint32_t f_room, uint32_t *f_dlen, const uint8_t **f_value)
{
    // Everything before the name must have arrived, or the head fields would be decoded from bytes
    // that were not received. The sum is 64-bit so that it cannot wrap.
    if (uint64_t{f_rec} + VOP_XATTR_NAME > f_len)
        return ZR_EGENERIC;
    VopXattrHead_t p;
    ZrByteReader r(f_msg, f_len);
    r.seek(f_rec + VOP_XATTR_HEAD);
    (void)ZrDecodeFields(VopXattrHeadFields, p, r);
    *f_dlen = p.xattr_data_len;
    if (p.xattr_data_len > f_room)
        return ZR_E2BIG;
    // In the fixed form the value has a constant place; in the compact form it follows the name,
    // whose length is the one that was requested. With a 5-byte name and 10 value bytes the value
    // starts at f_rec + VOP_XATTR_NAME + 5, and the message must reach 10 bytes beyond that.
    uint64_t at = uint64_t{f_rec} + (f_fixed ? uint64_t{VOP_XATTR_FIXED_DATA} : VOP_XATTR_NAME + uint64_t{f_namelen});
    if (at + p.xattr_data_len > f_len)
        return ZR_EGENERIC;
    *f_value = f_msg + at;
    return ZR_OK;
}

// Gets (0), sets (1) or lists (3) extended attributes; function 2 takes a name but no value. Two
// capabilities shape the message: one picks the fixed or the compact layout, the other where the
// record starts. *f_reply_data_len is the room on entry and the value's length after a decoded get
// or list. With ZR_E2BIG it holds the length the manager reported, so the caller can come back
// with a larger buffer, up to the form's limit.
ZrError_t FsmXattr(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie, uint32_t f_function, uint8_t f_key_type,
                   uint16_t f_flags, const tmspec_t *f_mtime, const char *f_req_name, uint16_t f_req_name_len,
                   const uint8_t *f_req_data, uint16_t f_req_data_len, uint8_t *f_reply_data,
                   uint32_t *f_reply_data_len)
{
    // The length is read for every function, a set included, so it must always be given and hold a
    // value.
    ZR_KASSERT(f_reply_data_len != NULL);
    if (f_req_data_len > VOP_XATTR_VALUE_MAX || f_req_name_len > VOP_XATTR_NAME_MAX)
        return ZR_EINVAL;
    uint64_t caps = caps_of(f_fsmcon);
    bool fixed = !(caps & kCapCompact);
    // R is the offset of the record in the message. Every position below, in the request and in
    // the reply, is R plus an offset within the record, so both layouts share the same code.
    uint32_t R = (caps & kCapRecordAtZero) ? 0 : H;
    bool set = f_function == 1, get = f_function == 0, list = f_function == 3;
    bool named = set || get || f_function == 2;
    // An empty value is a value (a set of length 0); only a length without
    // its bytes is refused.
    if (f_function > 3 || (named && (f_req_name_len == 0 || f_req_name == nullptr)) ||
        (set && f_req_data_len != 0 && f_req_data == nullptr))
        return ZR_EINVAL;
    // The fixed form's fields hold 8 name bytes and 1024 value bytes: more
    // would be cut, or written past them.
    if (fixed && (f_req_name_len > VOP_XATTR_FIXED_NAME_LEN || (set && f_req_data_len > VOP_XATTR_FIXED_DATA_LEN)))
        return ZR_EINVAL;
    // A name passed with a list and a value passed with anything but a set are ignored: their
    // lengths become 0, and neither the sizes nor the copies below count them.
    uint32_t namelen = named ? f_req_name_len : 0, valuelen = set ? f_req_data_len : 0;
    ZrError_t err;
    // Each round allocates new buffers, because after a failed send the engine may still hold the
    // old ones and cleanup_msgbufs then leaves those to it.
    do {
        uint32_t room = *f_reply_data_len;
        uint32_t cut = fixed ? VOP_XATTR_FIXED_DATA_LEN : VOP_XATTR_VALUE_MAX;
        // A room beyond what the form can carry is cut first: in the fixed form a caller offering
        // 5000 bytes asks for 1024.
        if (room > cut)
            room = cut;
        uint32_t reqsize, repsize;
        if (fixed) {
            reqsize = repsize = VOP_XATTR_FIXED_SIZE;
        } else {
            // The compact record is its head, the name, the value and 8 bytes of time if one is
            // given. A set with a 4-byte name, 10 value bytes and a time takes VOP_XATTR_NAME +
            // 22; its reply needs only VOP_XATTR_NAME + 4, since just get and list bring a value
            // back.
            reqsize = VOP_XATTR_NAME + namelen + valuelen + (f_mtime != nullptr ? 8 : 0);
            repsize = VOP_XATTR_NAME + namelen + (get || list ? room : 0);
        }
        // With the record behind the header, both buffers are sized for the larger of request and
        // reply. With the record at offset 0 each size already includes the header, so H is taken
        // off the reply, because InitFsmReply adds the header itself.
        uint32_t big = reqsize > repsize ? reqsize : repsize;
        uint32_t msgsize = R == 0 ? reqsize : H + big;
        uint32_t reproom = R == 0 ? repsize - H : big;
        // A compact message larger than the fixed record is taken from rawZone; all others come
        // from ReqDataZone. Request and reply share the choice, as it rests on the larger of the
        // two.
        int zone = !fixed && big > VOP_XATTR_FIXED_SIZE ? rawZone : ReqDataZone;
        FsmMsgBuf_t *req = nullptr, *rep = nullptr;
        uint32_t flags = MSG_WAITREPLY;
        err = InitFsmRequest(&req, H, msgsize - H, zone, FSM_MSGTYPE_VOP, fixed ? VOP_XATTR : VOP_XATTR_COMPACT);
        if (err == ZR_E2BIG)
            ZRTRACE(fsmvnops_log, 0x10, "FsmXattr function %d reqhdrlen %d reqdatalen %d data len too big for zone %d.\n",
                    static_cast<int>(f_function), static_cast<int>(H), static_cast<int>(msgsize - H), zone);
        if (err == ZR_OK) {
            // The last length field has two meanings: the size of the value for a set, the room
            // offered for the other functions.
            VopXattrHead_t h = {f_filecookie, static_cast<uint8_t>(f_function), f_key_type, f_flags,
                                static_cast<uint16_t>(namelen), static_cast<uint16_t>(set ? valuelen : room)};
            ZrByteWriter w(req->mb_msgaddr, msgsize);
            w.seek(R + VOP_XATTR_HEAD);
            (void)ZrEncodeFields(VopXattrHeadFields, h, w);
            uint8_t *rec = req->mb_msgaddr + R;
            if (namelen != 0)
                linuxif_memcpy(rec + VOP_XATTR_NAME, f_req_name, namelen);
            // This must agree with how ZrDecodeXattrReply places the value. In the compact form it
            // follows the name with no padding, and the time in turn follows the value directly.
            uint32_t value_at = fixed ? uint32_t{VOP_XATTR_FIXED_DATA} : VOP_XATTR_NAME + namelen;
            if (valuelen != 0)
                linuxif_memcpy(rec + value_at, f_req_data, valuelen);
            // Two 32-bit big-endian words, the 8 bytes that the compact size above allows for.
            if (f_mtime != nullptr) {
                ZrByteWriter t(req->mb_msgaddr, msgsize);
                t.seek(R + (fixed ? uint32_t{VOP_XATTR_FIXED_MTIME} : value_at + valuelen));
                t.be32(f_mtime->tv_sec);
                t.be32(f_mtime->tv_nsec);
            }
            err = InitFsmReply(&rep, reproom, zone);
        }
        bool replied = false;
        if (err == ZR_OK) {
            err = SendFsmMsg(f_fsmcon, req, rep, &flags);
            replied = err == ZR_OK;
            if (replied)
                err = get_msgbuf_error(rep);
        }
        // The length is read only from a reply that arrived with its record.
        uint32_t len = replied ? received(rep) : 0;
        // The record is decoded even when the reply carries an error status, since it can still
        // state the length needed. If err is already set and the reply is too short to hold a
        // record, the manager's error stands.
        if ((get || list) && replied) {
            uint32_t dlen = 0;
            const uint8_t *value = nullptr;
            ZrError_t d = ZrDecodeXattrReply(rep->mb_msgaddr, len, R, fixed, namelen, room, &dlen, &value);
            if (d == ZR_E2BIG) {
                *f_reply_data_len = dlen;
                err = ZR_E2BIG;
            } else if (d == ZR_OK) {
                *f_reply_data_len = dlen;
                if (f_reply_data != nullptr && dlen != 0)
                    linuxif_memcpy(f_reply_data, value, dlen);
            } else if (err == ZR_OK || len >= R + VOP_XATTR_NAME) {
                // A failed reply may be a bare header; a whole one must hold
                // what it says.
                err = malformed("FsmXattr", "short", f_filecookie);
            }
        }
        cleanup_msgbufs(req, rep, flags);
    } while (ZrNsResend(err, false));
    ZRTRACE(fsmvnops_log, 0x2, "FsmXattr cookie 0x%llx function %u error %d\n",
            static_cast<unsigned long long>(f_filecookie), f_function, err);
    return err;
}

// ---------------------------------------------------------------------------
// Security descriptors.

ZrError_t FsmSetNTSecurityDescriptor(FsmConnection_t *f_fsmcon, uint64_t f_nt_sd_key, const uint8_t *f_nt_sd)
{
    uint32_t len = static_cast<uint32_t>(f_nt_sd_key >> 32);
    if (len > VOP_NTSD_MAX || (len != 0 && f_nt_sd == nullptr))
        return ZR_EINVAL;
    VopGetSetNTSecurityH_t q = {f_nt_sd_key};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = build(&req, VOP_NTSD_H_SIZE, len, rawZone, VOP_SETNTSD, VopGetSetNTSecurityHFields, q);
    if (err == ZR_OK) {
        if (len != 0)
            linuxif_memcpy(req->mb_msgaddr + VOP_NTSD_H_SIZE, f_nt_sd, len);
        err = InitFsmReply(&rep, 0, ReplyNoDataZone);
    }
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    cleanup_msgbufs(req, rep, flags);
    return err;
}

// Fetches the descriptor for a key into f_nt_sd, which must have room for the length in the key's
// upper 32 bits. The copy takes exactly that many bytes, after checking that they arrived; a
// shorter reply is reported as malformed and f_nt_sd stays unchanged. For length 0 the request is
// still sent but nothing is copied.
ZrError_t FsmGetNTSecurityDescriptor(FsmConnection_t *f_fsmcon, uint64_t f_nt_sd_key, uint8_t *f_nt_sd)
{
    uint32_t len = static_cast<uint32_t>(f_nt_sd_key >> 32);
    if (len > VOP_NTSD_MAX)
        return ZR_EINVAL;
    VopGetSetNTSecurityH_t q = {f_nt_sd_key};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = build(&req, VOP_NTSD_H_SIZE, 0, ReqNoDataZone, VOP_GETNTSD, VopGetSetNTSecurityHFields, q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, VopPad8(len) + 32, rawZone);
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    if (err == ZR_OK && len != 0) {
        if (received(rep) < H + len)
            err = malformed("FsmGetNTSecurityDescriptor", "short", f_nt_sd_key);
        else
            linuxif_memcpy(f_nt_sd, rep->mb_msgaddr + H, len);
    }
    cleanup_msgbufs(req, rep, flags);
    return err;
}

// ---------------------------------------------------------------------------
// External representations.

ZrError_t ZrDecodeExtRepReply(const uint8_t *f_msg, uint32_t f_len, uint32_t f_room, uint32_t *f_fieldlen,
                              uint32_t *f_datalen, uint8_t *f_data, uint32_t *f_count)
{
    VopGetExternalRepR_t p;
    *f_count = 0;
    if (zrfsmsg_get_body(VopGetExternalRepRFields, &p, f_msg, f_len, H + 8) != 0)
        return ZR_EGENERIC;
    // Entries are taken only whole: within what arrived and within the
    // caller's room.
    uint64_t esize = VOP_EXTREP_ENTRY_HEAD + ((uint64_t{p.entry_len} + 7) & ~uint64_t{7});
    if (p.data_len > f_room || VOP_GETEXTREP_RD_FIXED + uint64_t{p.data_len} > f_len)
        return ZR_EGENERIC;
    // An entry takes its head plus the representation rounded up to 8 bytes: entry_len 13 gives a
    // stride of head + 16. The division drops a partial entry at the end, so the last write stays
    // within data_len and with it within f_room.
    uint32_t count = static_cast<uint32_t>(p.data_len / esize);
    ZrByteReader r(f_msg, f_len);
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = uint64_t{i} * esize;
        r.seek(VOP_GETEXTREP_RD_FIXED + at);
        VopExtRepEntry_t e;
        (void)ZrDecodeFields(VopExtRepEntryFields, e, r);
        uint8_t *out = f_data + at;
        // Copied bytewise, so f_data need not be aligned for 64-bit numbers.
        linuxif_memcpy(out + 0, &e.entry_offset, 8);
        linuxif_memcpy(out + 8, &e.entry_end, 8);
        linuxif_memcpy(out + 16, &e.rep_offset, 8);
        linuxif_memcpy(out + 24, &e.rep_flags, 2);
        r.bytes(out + VOP_EXTREP_ENTRY_HEAD, p.entry_len);
    }
    *f_fieldlen = p.entry_len;
    *f_datalen = p.data_len;
    *f_count = count;
    return ZR_OK;
}

// Lists the external representations of a file range. *f_datalen is the room in f_data on entry
// and the length of the data on success; on an error it keeps the room. The key name must be
// shorter than VOP_EXTREP_KEYNAME, and a NULL one is sent as zeros.
ZrError_t FsmGetExternalRep(FsmConnection_t *f_fsmcon, zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_length,
                            const char *f_keyname, uint32_t *f_fieldlen, uint32_t *f_datalen, uint8_t *f_data)
{
    uint32_t room = *f_datalen;
    if (name_len(f_keyname) > VOP_EXTREP_KEYNAME - 1 || room > VOP_EXTREP_ROOM_MAX)
        return ZR_EINVAL;
    VopGetExternalRepH_t q = {};
    q.file_cookie = f_zrp->zr_cookie;
    q.file_offset = f_offset;
    q.length = f_length;
    if (f_keyname != nullptr)
        linuxif_memcpy(q.key_name, f_keyname, name_len(f_keyname));
    q.data_len = room;
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err =
        build(&req, VOP_GETEXTREP_H_SIZE, 0, ReqNoDataZone, VOP_GETEXTREP, VopGetExternalRepHFields, q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, room + 12, rawZone);
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    uint32_t count = 0;
    if (err == ZR_OK &&
        ZrDecodeExtRepReply(rep->mb_msgaddr, received(rep), room, f_fieldlen, f_datalen, f_data, &count) != ZR_OK)
        err = malformed("FsmGetExternalRep", "data beyond the reply or the room", q.file_cookie);
    cleanup_msgbufs(req, rep, flags);
    ZRTRACE(fsmvnops_log, 0x2, "FsmGetExternalRep cookie 0x%llx size %d data %d return cnt %d\n",
            static_cast<unsigned long long>(q.file_cookie), static_cast<int>(room), static_cast<int>(*f_datalen),
            static_cast<int>(count));
    return err;
}

// Writes an external representation entry, or truncates when f_trunc is nonzero; both use the same
// record and differ only in the request type. f_datalen covers f_data and f_split_data alike, so a
// caller that passes both must have that many bytes in each. A NULL pointer leaves its field zero.
ZrError_t FsmSetExternalRep(FsmConnection_t *f_fsmcon, zrnode_t *f_zrp, int f_trunc, uint32_t f_entry_flags,
                            uint64_t f_offset, uint64_t f_length, uint64_t f_dataoffset, const char *f_keyname,
                            uint32_t f_datalen, const uint8_t *f_data, uint32_t f_op_flags,
                            const uint8_t *f_split_data)
{
    if (name_len(f_keyname) > VOP_EXTREP_KEYNAME - 1 || f_datalen > VOP_EXTREP_DATA)
        return ZR_EINVAL;
    VopSetExternalRepH_t q = {};
    q.file_cookie = f_zrp->zr_cookie;
    q.file_offset = f_offset;
    q.data_offset = f_dataoffset;
    q.length = f_length;
    if (f_keyname != nullptr)
        linuxif_memcpy(q.key_name, f_keyname, name_len(f_keyname));
    q.entry_flags = f_entry_flags;
    q.data_len = f_datalen;
    if (f_data != nullptr)
        linuxif_memcpy(q.data, f_data, f_datalen);
    q.op_flags = f_op_flags;
    if (f_split_data != nullptr)
        linuxif_memcpy(q.split_data, f_split_data, f_datalen);
    ZrError_t err = simple(f_fsmcon, FSM_MSGTYPE_VOP, f_trunc ? VOP_SETEXTREP_TRUNC : VOP_SETEXTREP,
                           VOP_SETEXTREP_H_SIZE, VopSetExternalRepHFields, q, H, NoReplyFields,
                           static_cast<NoReply *>(nullptr), "FsmSetExternalRep", q.file_cookie);
    ZRTRACE(fsmvnops_log, 0x2,
            "FsmSetExternalRep trunc %d cookie 0x%llx offset 0x%llx dataoffset 0x%llx length 0x%llx error %d\n", f_trunc,
            static_cast<unsigned long long>(q.file_cookie), static_cast<unsigned long long>(f_offset),
            static_cast<unsigned long long>(f_dataoffset), static_cast<unsigned long long>(f_length), err);
    return err;
}

// ---------------------------------------------------------------------------
// Links and affinities.

ZrError_t FsmGetLinkInfo(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie, const LinkDescriptor_t *f_cur,
                         LinkDescriptor_t *f_next)
{
    // Descriptors are copied to and from the message as raw bytes, so the structure's size must
    // match the wire length exactly.
    static_assert(sizeof(LinkDescriptor_t) == VOP_LINKDESC_LEN, "a link descriptor travels as it is");
    if (f_cur != nullptr)
        ZRTRACE(fsmvnops_log, 0x1, "FsmGetLinkInfo: filecookie 0x%llx parent 0x%llx name '%.*s'\n",
                static_cast<unsigned long long>(f_filecookie), static_cast<unsigned long long>(f_cur->parent_cookie),
                static_cast<int>(sizeof f_cur->name), f_cur->name);
    else
        ZRTRACE(fsmvnops_log, 0x1, "FsmGetLinkInfo: filecookie 0x%llx first link\n",
                static_cast<unsigned long long>(f_filecookie));
    VopGetLinkInfoH_t q = {f_filecookie, f_cur != nullptr ? 0u : 1u};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = build(&req, VOP_GETLINKINFO_H_SIZE, f_cur != nullptr ? VOP_LINKDESC_LEN : 0, ReplyDataZone,
                          VOP_GETLINKINFO, VopGetLinkInfoHFields, q);
    if (err != ZR_OK)
        ZRTRACE(fsmvnops_log, 0x10, "FsmGetLinkInfo: InitFsmRequest failed (%d)\n", err);
    if (err == ZR_OK) {
        if (f_cur != nullptr)
            linuxif_memcpy(req->mb_msgaddr + VOP_GETLINKINFO_H_SIZE, f_cur, VOP_LINKDESC_LEN);
        err = InitFsmReply(&rep, VOP_LINKDESC_LEN, ReplyDataZone);
        if (err != ZR_OK)
            ZRTRACE(fsmvnops_log, 0x10, "FsmGetLinkInfo: InitFsmReply failed (%d)\n", err);
    }
    if (err == ZR_OK)
        err = exchange(f_fsmcon, req, rep, &flags);
    if (err == ZR_OK) {
        if (received(rep) < H + VOP_LINKDESC_LEN)
            err = malformed("FsmGetLinkInfo", "short", f_filecookie);
        else
            linuxif_memcpy(f_next, rep->mb_msgaddr + H, VOP_LINKDESC_LEN);
    }
    cleanup_msgbufs(req, rep, flags);
    return err;
}

// Bit 0x2 of f_flags sends *f_affinity, bit 0x1 stores the answer there, and both may be set.
// Without 0x2 a zero is sent in its place, and without either bit the pointer is not used.
ZrError_t FsmAffinityApi(zrnode_t *f_zrp, uint64_t *f_affinity, uint32_t f_flags)
{
    VopAffinityApiH_t q = {f_flags, f_zrp->zr_cookie, (f_flags & 0x2) ? *f_affinity : 0};
    VopAffinityApiRD_t p;
    ZrError_t err = simple(f_zrp->zr_mi->mi_fsmcon, FSM_MSGTYPE_VOP, VOP_AFFINITY_API, VOP_AFFINITY_H_SIZE,
                           VopAffinityApiHFields, q, VOP_AFFINITY_RD_SIZE, VopAffinityApiRDFields, &p,
                           "FsmAffinityApi", q.file_cookie);
    if (err == ZR_OK && (f_flags & 0x1))
        *f_affinity = p.affinity;
    return err;
}

// Copies the affinity list out of a reply. *f_count is the room in entries on entry and the number
// copied on return. The entries keep the byte order they arrived in; only the count is converted.
ZrError_t ZrDecodeAffinityListReply(const uint8_t *f_msg, uint32_t f_len, uint64_t *f_affinities, uint32_t *f_count)
{
    if (f_len < H + 8)
        return ZR_EGENERIC;
    ZrByteReader r(f_msg, f_len);
    r.seek(H);
    uint32_t n = r.be32();
    // As many as were asked for, were sent and can be.
    uint32_t present = (f_len - H - 8) / 8;
    n = n < *f_count ? n : *f_count;
    n = n < present ? n : present;
    n = n < uint32_t{VOP_AFFINITY_LIST_MAX} ? n : uint32_t{VOP_AFFINITY_LIST_MAX};
    linuxif_memcpy(f_affinities, f_msg + H + 8, 8 * n);
    *f_count = n;
    return ZR_OK;
}

// The request is a bare header: f_zrp only selects the mount's connection and names the file in
// the log. *f_count must hold the room of f_affinities on entry.
ZrError_t FsmGetAffinityListApi(zrnode_t *f_zrp, uint64_t *f_affinities, uint32_t *f_count)
{
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = InitFsmRequest(&req, H, 0, ReqNoDataZone, FSM_MSGTYPE_VOP, VOP_AFFINITYLIST_API);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, VOP_AFFINITYLIST_RD_SIZE - H, ReplyDataZone);
    if (err == ZR_OK)
        err = exchange(f_zrp->zr_mi->mi_fsmcon, req, rep, &flags);
    if (err == ZR_OK && ZrDecodeAffinityListReply(rep->mb_msgaddr, received(rep), f_affinities, f_count) != ZR_OK)
        err = malformed("FsmGetAffinityListApi", "short", f_zrp->zr_cookie);
    cleanup_msgbufs(req, rep, flags);
    return err;
}

// ---------------------------------------------------------------------------
// Moving and swapping.

ZrError_t FsmMoveRange(zrnode_t *f_zrp, ZrCookie_t f_target_cookie, uint64_t f_source_froffset,
                       uint64_t f_target_froffset, uint64_t f_length, tmspec_t f_source_msec, tmspec_t f_target_msec,
                       uint32_t f_flags, uint32_t f_uid, uint32_t f_gid, uint64_t *f_next_offset,
                       VopGetattrV4D_t *f_source_attrs, VopGetattrV4D_t *f_target_attrs)
{
    FsmConnection_t *fc = f_zrp->zr_mi->mi_fsmcon;
    VopMoveRangeH_t q = {f_zrp->zr_cookie, f_target_cookie, f_source_froffset, f_target_froffset, f_length,
                         f_source_msec,    f_target_msec,   f_uid,            f_gid,             f_flags};
    VopMoveRangeRD_t p;
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = build(&req, VOP_MOVERANGE_H_SIZE, 0, ReqNoDataZone, VOP_MOVERANGE, VopMoveRangeHFields, q);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, 264, ReplyDataZone);
    if (err == ZR_OK)
        err = exchange(fc, req, rep, &flags);
    if (err == ZR_OK)
        err = reply_record(rep, VopMoveRangeRDFields, &p, VOP_MOVERANGE_RD_SIZE, "FsmMoveRange", q.source_cookie);
    if (err == ZR_OK) {
        if (f_source_attrs != nullptr)
            ZrDecodeGetattr(fc, &p.source_attrs, f_source_attrs);
        if (f_target_attrs != nullptr)
            ZrDecodeGetattr(fc, &p.target_attrs, f_target_attrs);
        *f_next_offset = p.next_offset;
    }
    cleanup_msgbufs(req, rep, flags);
    return err;
}

// Swaps a range with a temporary file. *f_nblks is 0 on any error, while *f_next_offset keeps its
// old value then, so the caller must check the result before continuing from it.
ZrError_t FsmSwapRange(zrnode_t *f_zrdp, ZrCookie_t f_temp_cookie, uint64_t f_froffset, uint64_t f_length,
                       tmspec_t f_msec, uint32_t f_flags, uint32_t f_uid, uint32_t f_gid, uint64_t *f_next_offset,
                       uint64_t *f_nblks)
{
    *f_nblks = 0;
    VopSwapRangeH_t q = {f_zrdp->zr_cookie, f_temp_cookie, f_froffset, f_length, f_msec, f_uid, f_gid, f_flags};
    VopSwapRangeRD_t p;
    ZrError_t err = simple(f_zrdp->zr_mi->mi_fsmcon, FSM_MSGTYPE_VOP, VOP_SWAPRANGE, VOP_SWAPRANGE_H_SIZE,
                           VopSwapRangeHFields, q, VOP_SWAPRANGE_RD_SIZE, VopSwapRangeRDFields, &p, "FsmSwapRange",
                           q.primary_cookie);
    if (err == ZR_OK) {
        *f_nblks = p.nblocks;
        *f_next_offset = p.next_offset;
    }
    return err;
}

ZrError_t FsmSwapExtents(zrnode_t *f_zrdp, ZrCookie_t f_temp_cookie, uint32_t f_msec, uint32_t f_uid, uint32_t f_gid,
                         uint64_t *f_nblks)
{
    *f_nblks = 0;
    VopSwapExtentsH_t q = {f_zrdp->zr_cookie, f_temp_cookie, f_uid, f_gid, f_msec};
    VopSwapExtentsRD_t p;
    ZrError_t err = simple(f_zrdp->zr_mi->mi_fsmcon, FSM_MSGTYPE_VOP, VOP_SWAPEXTENTS, VOP_SWAPEXTENTS_H_SIZE,
                           VopSwapExtentsHFields, q, VOP_SWAPEXTENTS_RD_SIZE, VopSwapExtentsRDFields, &p,
                           "FsmSwapExtents", q.primary_cookie);
    if (err == ZR_OK)
        *f_nblks = p.nblocks;
    return err;
}

// ---------------------------------------------------------------------------
// Bulk create and bulk link.

namespace {

// A caller's name of stated length: it must end exactly there, inside its
// field.
bool name_ends_at(const char *f_name, uint32_t f_len, uint32_t f_field)
{
    if (f_len >= f_field || f_name[f_len] != 0)
        return false;
    for (uint32_t i = 0; i < f_len; i++)
        if (f_name[i] == 0)
            return false;
    return true;
}

// Translates the caller's flag bits into those of the message and drops bits that are not in the
// table: 0x1100 becomes 0x4 | 0x20 = 0x24.
uint32_t bulk_create_flags(uint32_t f_f)
{
    static const uint32_t map[][2] = {{0x1, 0x1},     {0x80, 0x2},    {0x100, 0x4},    {0x200, 0x8},
                                      {0x1000, 0x20}, {0x4000, 0x40}, {0x8000, 0x80}, {0x10000, 0x100}};
    uint32_t out = 0;
    for (auto &m : map)
        if (f_f & m[0])
            out |= m[1];
    return out;
}

} // namespace

// Creates several files with one request. Entries vary in length, so a first pass checks them and
// adds up their sizes, and a second one writes them. After the exchange, even a failed one,
// *f_replybuf and *f_msgflags belong together: the caller must release the buffer through
// cleanup_msgbufs with those flags, as the engine may still be writing into it. When it fails
// before the exchange, *f_replybuf is NULL.
ZrError_t FsmBulkCreate(zrnode_t *f_zrdp, int f_ignorecase, const BulkCreate_t *f_arg, uint32_t *f_fsmcom_open_rgen,
                        FsmMsgBuf_t **f_replybuf, uint32_t *f_msgflags)
{
    *f_replybuf = nullptr;
    *f_msgflags = 0;
    if (f_fsmcom_open_rgen != nullptr)
        *f_fsmcom_open_rgen = 0;
    int32_t count = f_arg->bc_count;
    // Counts below 1 are refused first, so the cast sees only positive numbers. The 64-bit product
    // keeps a large count from wrapping to a size that seems to fit the caller's buffer.
    if (count < 1 || 16 + uint64_t{sizeof(BulkCreate1_t)} * static_cast<uint32_t>(count) > f_arg->bc_msgsize)
        return ZR_EINVAL;
    uint64_t datalen = 0;
    for (int32_t i = 0; i < count; i++) {
        const BulkCreate1_t &b = f_arg->bc_file[i];
        // bc_reserved serves as the length of the name here.
        if (!name_ends_at(b.bc_name, b.bc_reserved, sizeof b.bc_name) ||
            b.bc_dm_attr_data_len > VOP_BULKCREATE_DM_DATA)
            return ZR_EINVAL;
        datalen += VOP_BULKCREATE_D_COST + VopPad8(b.bc_reserved);
        // Checked after each entry, so the sum stops growing once it passes the limit.
        if (datalen > VOP_BULK_MAX)
            return ZR_ENOMEM;
    }
    FsmConnection_t *fc = f_zrdp->zr_mi->mi_fsmcon;
    VopBulkCreateH_t q = {f_zrdp->zr_cookie, static_cast<uint32_t>(count), 0, bulk_create_flags(f_arg->bc_flags),
                          f_ignorecase ? 2u : 1u};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    ZrError_t err = InitFsmRequest(&req, VOP_BULKCREATE_H_SIZE, static_cast<uint32_t>(datalen), noZone,
                                   FSM_MSGTYPE_VOP, VOP_BULKCREATE);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, VOP_BULKCREATE_RD_PER_FILE * static_cast<uint32_t>(count), noZone);
    if (err != ZR_OK) {
        // Nothing has been sent yet, so neither buffer can be busy and a flag word of 0 frees
        // whatever was allocated.
        cleanup_msgbufs(req, rep, 0);
        return err;
    }
    uint32_t msglen = VOP_BULKCREATE_H_SIZE + static_cast<uint32_t>(datalen);
    ZrByteWriter w(req->mb_msgaddr, msglen);
    uint32_t at = 0;        // from the start of the entry area
    for (int32_t i = 0; i < count; i++) {
        const BulkCreate1_t &b = f_arg->bc_file[i];
        // Must be the same sum as in the first pass, since the message was sized from it.
        uint32_t stride = VOP_BULKCREATE_D_COST + VopPad8(b.bc_reserved);
        VopBulkCreateD_t d = {};
        // Links are offsets from the start of the entry area, and the last is 0. Three entries
        // with strides 100, 108 and 100 get the links 100, 208 and 0.
        d.bulk_create_next = i + 1 < count ? at + stride : 0;
        // The allocation flags count only when the caller marked them with bit 0x2; otherwise 0 is
        // sent.
        d.bulk_create_alloc_flags = (b.bc_flags1 & 0x2) ? b.bc_allocflags : 0;
        d.bulk_create_file_modes = b.bc_mode;
        d.bulk_create_attr_flags = b.bc_win_attr;
        d.bulk_create_filetype = static_cast<uint8_t>(b.bc_filetype);
        d.bulk_create_euid = b.bc_uid;
        d.bulk_create_egid = b.bc_gid;
        d.bulk_create_size = b.bc_size;
        d.bulk_create_allocsize = b.bc_allocsize;
        d.bulk_create_mtime_sec = b.bc_mtime_sec;
        d.bulk_create_mtime_nsec = b.bc_mtime_nsec;
        d.bulk_create_ctime_sec = b.bc_ctime_sec;
        d.bulk_create_ctime_nsec = b.bc_ctime_nsec;
        d.bulk_create_affinity = b.bc_affinity;
        d.bulk_create_ntsd_key = b.bc_ntsd_key;
        d.bulk_create_dm_eventset = b.bc_dm_eventset;
        d.bulk_create_dm_attr_data_len = b.bc_dm_attr_data_len;
        // Without attribute data the name is left out as well, so both fields go out as zeros.
        if (b.bc_dm_attr_data_len != 0) {
            linuxif_memcpy(d.bulk_create_dm_attr_name, b.bc_dm_attr_name, sizeof d.bulk_create_dm_attr_name);
            linuxif_memcpy(d.bulk_create_dm_attr_data, b.bc_dm_attr_data, b.bc_dm_attr_data_len);
        }
        w.seek(VOP_BULKCREATE_H_SIZE + at);
        (void)ZrEncodeFields(VopBulkCreateDFields, d, w);
        fsmstub::put_text(req, VOP_BULKCREATE_H_SIZE + at + VOP_BULKCREATE_D_FIXED, b.bc_name, b.bc_reserved);
        at += stride;
    }
    // The fixed part is encoded last because the size of the entry area is known only after the
    // loop.
    q.bulk_create_msgsize = at;
    ZR_KASSERT(q.bulk_create_msgsize <= datalen);
    w.seek(H);
    (void)ZrEncodeFields(VopBulkCreateHFields, q, w);
    ZR_KASSERT(w.ok());
    // Taken before the send, so that a generation change during the exchange shows up as a
    // difference from the value the caller receives.
    uint32_t rgen = fsmstub::open_rgen(fc);
    uint32_t flags = MSG_WAITREPLY;
    err = exchange(fc, req, rep, &flags);
    // Only the request is released here; the reply and the flag word that guards it go to the
    // caller.
    cleanup_msgbufs(req, nullptr, flags);
    *f_replybuf = rep;
    *f_msgflags = flags;
    if (f_fsmcom_open_rgen != nullptr)
        *f_fsmcom_open_rgen = rgen;
    return err;
}

// Creates several links in one directory, with the same two passes over the entries as
// FsmBulkCreate, but it releases both buffers itself. The parent's attributes are decoded only
// when f_parent_attrs is given, so the size of the reply matters only then.
ZrError_t FsmBulkLink(zrnode_t *f_zrdp, const BulkLink_t *f_bl, uint32_t f_uid, uint32_t f_gid,
                      VopGetattrV4D_t *f_parent_attrs)
{
    uint32_t count = f_bl->bl_entry_count;
    ZRTRACE(fsmvnops_log, 0x1, "FsmBulkLink targdircookie 0x%llx num '%d' \n",
            static_cast<unsigned long long>(f_zrdp->zr_cookie), static_cast<int>(count));
    if (count < 1 || 16 + uint64_t{sizeof(BulkLinkEntry_t)} * count > f_bl->bl_msgsize)
        return ZR_EINVAL;
    uint64_t datalen = 0;
    for (uint32_t i = 0; i < count; i++) {
        const BulkLinkEntry_t &e = f_bl->bl_entry[i];
        if (!name_ends_at(e.ble_name, e.ble_name_len, sizeof e.ble_name))
            return ZR_EINVAL;
        datalen += VOP_BULKLINK_D_COST + VopPad8(e.ble_name_len);
        if (datalen > VOP_BULK_MAX)
            return ZR_ENOMEM;
    }
    MountInfo_t *mi = f_zrdp->zr_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    linuxif_irqflags_t fl;
    // The option is copied under the lock, which is dropped before the request is built and sent,
    // because the sender sleeps until the reply comes.
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    bool nocase = (mi->mi_mnt_opt & MI_OPT_NOCASE) != 0;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    VopBulkLinkH_t q = {f_zrdp->zr_cookie, count, 0, f_bl->bl_flags & 0xfu, nocase ? 2u : 1u, f_uid, f_gid};
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    ZrError_t err = InitFsmRequest(&req, VOP_BULKLINK_H_SIZE, static_cast<uint32_t>(datalen), noZone, FSM_MSGTYPE_VOP,
                                   VOP_BULKLINK);
    if (err == ZR_OK)
        err = InitFsmReply(&rep, VOP_GETATTR_V4_SIZE, ReplyDataZone);
    if (err == ZR_OK) {
        uint32_t msglen = VOP_BULKLINK_H_SIZE + static_cast<uint32_t>(datalen);
        ZrByteWriter w(req->mb_msgaddr, msglen);
        uint32_t at = 0;
        for (uint32_t i = 0; i < count; i++) {
            const BulkLinkEntry_t &e = f_bl->bl_entry[i];
            uint32_t stride = VOP_BULKLINK_D_COST + VopPad8(e.ble_name_len);
            // The inode number may not reach into the generation's bits.
            VopBulkLinkD_t d = {i + 1 < count ? at + stride : 0, e.ble_flags,
                                (uint64_t{e.ble_gen & 0xffu} << 47) | FSMINODE(e.ble_inode)};
            w.seek(VOP_BULKLINK_H_SIZE + at);
            (void)ZrEncodeFields(VopBulkLinkDFields, d, w);
            fsmstub::put_text(req, VOP_BULKLINK_H_SIZE + at + VOP_BULKLINK_D_FIXED, e.ble_name, e.ble_name_len);
            ZRTRACE(fsmvnops_log, 0x4, "FsmBulkLink blep 0x%p len %d i %d name %s\n", static_cast<const void *>(&e),
                    static_cast<int>(e.ble_name_len), static_cast<int>(i), e.ble_name);
            at += stride;
        }
        q.msgsize = at;
        ZR_KASSERT(q.msgsize <= datalen);
        w.seek(H);
        (void)ZrEncodeFields(VopBulkLinkHFields, q, w);
        ZR_KASSERT(w.ok());
        err = exchange(fc, req, rep, &flags);
    }
    VopGetattrV4D_t a;
    if (err == ZR_OK && f_parent_attrs != nullptr) {
        err = reply_record(rep, VopGetattrV4DFields, &a, VOP_BULKLINK_RD_SIZE, "FsmBulkLink", q.parent_cookie);
        if (err == ZR_OK)
            ZrDecodeGetattr(fc, &a, f_parent_attrs);
    }
    cleanup_msgbufs(req, rep, flags);
    return err;
}

// ---------------------------------------------------------------------------
// Stripe layout.

void ZrDecodeExtAttr(const VopExtAttrRD_t *f_net, ExtAttr_t *f_attr)
{
    linuxif_memcpy(&f_attr->e_native_format, f_net->native_format, sizeof f_attr->e_native_format);
    f_attr->e_native_attributes = f_net->native_attributes;
    f_attr->e_special_rdev = f_net->special_rdev;
    f_attr->e_stripe_depth = f_net->stripe_depth;
    f_attr->e_stripe_breadth = f_net->stripe_breadth;
    f_attr->e_stripe_clusters = f_net->stripe_clusters;
}

// f_attr is filled only on success and keeps its contents on an error.
ZrError_t FsmGetExtAttr(FsmConnection_t *f_fsmcon, ZrCookie_t f_filecookie, ExtAttr_t *f_attr)
{
    VopCookieH_t q = {f_filecookie};
    VopExtAttrRD_t p;
    ZrError_t err = simple(f_fsmcon, FSM_MSGTYPE_VOP, VOP_EXTATTR, VOP_EXTATTR_H_SIZE, VopCookieHFields, q,
                           VOP_EXTATTR_RD_SIZE, VopExtAttrRDFields, &p, "FsmGetExtAttr", f_filecookie);
    if (err == ZR_OK)
        ZrDecodeExtAttr(&p, f_attr);
    return err;
}
