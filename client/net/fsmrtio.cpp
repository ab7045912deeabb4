// Real-time I/O requests to the manager and the answer to its callbacks.
#include "client/net/fsmrtio.h"

#include "client/net/fsmrecords.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"

// Carries real-time I/O requests to the manager and the manager's callbacks back into the client.
// A request is a record from wire_request, framed by build_request and run through exchange, which
// checks the reply and hands its body to the caller's decoder. In the other direction RtioCallback
// decodes a callback, send_answer echoes it under the manager's cookie, and only then does the
// stripe group's state handler run. FsmGetRvioItem and Store_Rvios turn the manager's rate table
// into a per-group rate. A group's status, state and stored rate are accessed here under
// pi_spinlock, which is released before an answer is sent.
extern ModuleLogInfo_t fsmrtio_log;

// RtioCallback decodes with the same field list and size as the requests, so the two constants may
// not drift apart.
static_assert(uint32_t{RTIO_CALLBACK_SIZE} == RTIO_REQ_SIZE, "a callback is a request record");
static_assert(RTIO_MSGTYPE == uint8_t{FSM_MSGTYPE_RTIO});

namespace {
const char zr_srcfile[] = "client/net/fsmrtio";

// An answer to the manager goes out once, on whatever socket is up, with
// the manager's cookie: 0x10e.
constexpr uint32_t kAnswerFlags = MSG_NOREPLY | MSG_RECON | MSG_NORETRY | MSG_KEEPCOOKIE;
static_assert(kAnswerFlags == 0x10e);

// The fields a request carries; every other byte is 0 on the wire.
RtioReqH_t wire_request(int32_t f_rtios, uint32_t f_sg, uint32_t f_flags, uint32_t f_clientid)
{
    RtioReqH_t q;
    // Clears the result fields and the embedded header too. FsmReqRt writes its results into the
    // caller's record, and a record used again for the next request must not send them back.
    linuxif_memset(&q, 0, sizeof q);
    q.h_rtios = f_rtios;
    q.h_sg = f_sg;
    q.h_flags = f_flags;
    q.h_clientid = f_clientid;
    q.h_msgversion = RTIO_MSGVERSION;
    return q;
}

// On success the caller owns *f_reqp and must free it or pass it to cleanup_msgbufs. On failure
// nothing is left to free, so callers simply return the error.
ZrError_t build_request(FsmMsgBuf_t **f_reqp, uint16_t f_subtype, const RtioReqH_t &f_q)
{
    ZrError_t err = InitGenericRequest(f_reqp, RTIO_REQ_SIZE, 0, ReqNoDataZone, RTIO_MSGTYPE, f_subtype, MSGCLASS_RTIO);
    if (err != ZR_OK)
        return err;
    if (zrfsmsg_put_body(RtioReqHFields, f_q, (*f_reqp)->mb_msgaddr, (*f_reqp)->mb_msglen, RTIO_REQ_SIZE) != 0) {
        FreeFsmMessage(*f_reqp);
        *f_reqp = nullptr;
        return ZR_EGENERIC;
    }
    return ZR_OK;
}

// One request and its reply of replysize bytes: the reply's status is
// checked (status 0, or 255 with error 0, is success) and its body, once
// known to hold the whole record, handed to decode(reader).
template <typename Decode>
ZrError_t exchange(FsmConnection_t *f_fc, uint16_t f_subtype, const RtioReqH_t &f_q, uint32_t f_replysize, int f_zone,
                   uint32_t f_flags, Decode f_decode)
{
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    ZrError_t err = build_request(&req, f_subtype, f_q);
    if (err != ZR_OK)
        return err;
    // f_replysize counts the header, while the reply buffer and the body check take the body
    // alone. The subtraction is unsigned, so a size below ZRFSMSG_HDR_SIZE would wrap to a huge
    // length.
    uint32_t bodysize = f_replysize - ZRFSMSG_HDR_SIZE;
    err = InitFsmReply(&rep, bodysize, f_zone);
    if (err != ZR_OK) {
        FreeFsmMessage(req);
        return err;
    }
    // The flags go in by address and cleanup_msgbufs gets the same variable afterwards, so
    // whatever the send leaves in them reaches the cleanup. Passing the original constant there
    // would lose it.
    err = SendFsmMsg(f_fc, req, rep, &f_flags);
    if (err == ZR_OK)
        err = get_msgbuf_error(rep);
    if (err == ZR_OK) {
        const uint8_t *body = nullptr;
        uint32_t len = 0;
        err = get_msgbuf_body(rep, bodysize, &body, &len);
        if (err == ZR_OK) {
            // The decoder has to copy out what the caller needs, since the reply buffer is given
            // up right after it returns.
            ZrByteReader r(body, len);
            err = f_decode(r);
        }
    }
    // Reached on success and on every error from the send onwards; the earlier exits have nothing
    // in flight and free the request directly.
    cleanup_msgbufs(req, rep, f_flags);
    return err;
}

template <typename Fields, typename T> ZrError_t decode_into(Fields f_fields, T &f_rec, ZrByteReader &f_r)
{
    return ZrDecodeFields(f_fields, f_rec, f_r) == 0 ? ZR_OK : ZR_EGENERIC;
}

template <typename Query, typename Fields>
ZrError_t get_rtio(MountInfo_t *f_mi, RtioReqH_t *f_req, uint16_t f_subtype, uint32_t f_replysize, Query *f_reply,
                   Fields f_fields)
{
    // Only the group and the flags of the caller's record go out; its rtios and client id are sent
    // as 0.
    RtioReqH_t q = wire_request(0, f_req->h_sg, f_req->h_flags, 0);
    // Straight into the caller's record: its q_reserve and q_pad are not
    // read from the reply.
    ZrError_t err = exchange(f_mi->mi_fsmcon, f_subtype, q, f_replysize, ReplyNoDataZone, MSG_WAITREPLY,
                             [&](ZrByteReader &r) { return decode_into(f_fields, *f_reply, r); });
    ZRTRACE(fsmrtio_log, 0x1, "FsmGetRtio mi 0x%p sg %u subtype %u error %d\n", static_cast<void *>(f_mi), f_req->h_sg,
            f_subtype, static_cast<int>(err));
    return err;
}

// The statistics replies: entries are converted one by one into the same
// slot of the caller's record, valid ones only.
template <typename Stat, typename EntryFields>
ZrError_t get_clnt_qos(const char *f_name, zrnode_t *f_zrp, uint32_t f_sg, uint32_t f_clientid, uint16_t f_subtype,
                       uint32_t f_replysize, bool f_every_entry, Stat *f_reply, EntryFields f_entry_fields)
{
    MountInfo_t *mi = f_zrp->zr_mi;
    // Slots the reply does not mark valid stay 0, and so does the whole record when the exchange
    // fails before decoding.
    linuxif_memset(f_reply, 0, sizeof *f_reply);
    ZRTRACE(fsmrtio_log, 0x1, "%s mi 0x%p client index %d\n", f_name, static_cast<void *>(mi),
            static_cast<int>(f_clientid));
    RtioReqH_t q = wire_request(0, f_sg, 0, f_clientid);
    ZrError_t err =
        exchange(mi->mi_fsmcon, f_subtype, q, f_replysize, ReplyDataZone, MSG_WAITREPLY, [&](ZrByteReader &r) {
            // The head comes before the entries and supplies q_maxclients, which may bound the
            // loop below.
            if (ZrDecodeFields(RtClntStatHeadFields, *f_reply, r) != 0)
                return ZR_EGENERIC;
            // The capacity of q_stats is the upper limit whatever the manager reports. Without
            // f_every_entry, a q_maxclients of 5 decodes slots 0 to 4, and a count above
            // RTIO_MAXCLIENTS still stops at RTIO_MAXCLIENTS.
            uint32_t n = RTIO_MAXCLIENTS;
            if (!f_every_entry && f_reply->q_maxclients < n)
                n = f_reply->q_maxclients;
            for (uint32_t i = 0; i < n; i++) {
                // Decoded into a copy, because an invalid entry must still be consumed to keep the
                // reader in step with the next one. Entries keep their index: if entry 2 is
                // invalid and entry 3 valid, slot 2 stays 0 and slot 3 is filled.
                auto e = f_reply->q_stats[i];
                if (ZrDecodeFields(f_entry_fields, e, r) != 0)
                    return ZR_EGENERIC;
                if (e.qs_flags & QOS_CLNT_VALID)
                    f_reply->q_stats[i] = e;
            }
            return ZR_OK;
        });
    ZRTRACE(fsmrtio_log, 0x1, "%s mi 0x%p max %d return error %d\n", f_name, static_cast<void *>(mi),
            static_cast<int>(f_reply->q_maxclients), static_cast<int>(err));
    return err;
}

ZrError_t send_answer(FsmConnection_t *f_fc, const RtioReqH_t &f_cb)
{
    RtioReqH_t a = wire_request(f_cb.h_rtios, f_cb.h_sg, f_cb.h_flags, 0);
    // Overrides the version set by wire_request, so the answer carries the version and generation
    // the manager used in its callback.
    a.h_msgversion = f_cb.h_msgversion;
    a.h_gen = f_cb.h_gen;
    FsmMsgBuf_t *req = nullptr;
    ZrError_t err = build_request(&req, RTIO_SUB_CALLBACK, a);
    if (err != ZR_OK)
        return err;
    // The header is read back from the built request and only the flags and the cookie are
    // replaced, which keeps the other fields as build_request set them.
    zrfsmsg_t h;
    (void)zrfsmsg_decode(req->mb_msgaddr, req->mb_msglen, &h);
    h.flags = ZRFSMSG_FLAG_REPLY;
    h.msg_cookie = f_cb.h_stdmsg.msg_cookie;
    (void)zrfsmsg_encode(&h, req->mb_msgaddr, req->mb_msglen);
    uint32_t flags = kAnswerFlags;
    err = SendFsmMsg(f_fc, req, nullptr, &flags);
    cleanup_msgbufs(req, nullptr, flags);
    return err;
}

} // namespace

// ZR_OK means only that a reply arrived and was decoded. The manager's own verdict is in
// f_req->h_reqerror, which the caller has to check separately.
ZrError_t FsmReqRt(MountInfo_t *f_mi, PartInfo_t *f_pi, RtioReqH_t *f_req, int f_evt)
{
    ZRTRACE(fsmrtio_log, 0x1, "FsmReqRt mi 0x%p pi 0x%p rtios 0x%x flags 0x%x evt %d\n", static_cast<void *>(f_mi),
            static_cast<void *>(f_pi), static_cast<unsigned>(f_req->h_rtios), f_req->h_flags, f_evt);
    RtioReqH_t q = wire_request(f_req->h_rtios, f_req->h_sg, f_req->h_flags, 0);
    // Any event other than RTIO_EVT_TOKEN goes out as a reservation.
    uint16_t subtype = f_evt == RTIO_EVT_TOKEN ? RTIO_SUB_TOKEN : RTIO_SUB_RESERVE;
    // Never sent again after a time-out: the state machine decides what
    // follows.
    ZrError_t err = exchange(f_mi->mi_fsmcon, subtype, q, RTIO_REQ_RD_SIZE, ReplyNoDataZone,
                             MSG_WAITREPLY | MSG_NORETRY, [&](ZrByteReader &r) {
                                 // Decoded into a local record first, so a failed decode leaves
                                 // the caller's result fields as they were.
                                 RtioReqRD_t d;
                                 if (ZrDecodeFields(RtioReqRDFields, d, r) != 0)
                                     return ZR_EGENERIC;
                                 f_req->h_retrtios = d.d_rtios;
                                 f_req->h_nonrtios = d.d_nonrtios;
                                 f_req->h_fsmrtiocur = d.d_fsmrtiocur;
                                 f_req->h_reqerror = d.d_error;
                                 f_req->h_clientipaddr = d.d_clientipaddr;
                                 return ZR_OK;
                             });
    ZRTRACE(fsmrtio_log, 0x1,
            "FsmReqRt pi 0x%p wanted %d got rtios %d nonrtios %d fsmrtiocur %d reqerror %d error %d\n",
            static_cast<void *>(f_pi), f_req->h_rtios, f_req->h_retrtios, f_req->h_nonrtios, f_req->h_fsmrtiocur,
            f_req->h_reqerror, static_cast<int>(err));
    return err;
}

// The group asked about is the one in f_req->h_sg; the PartInfo_t argument plays no part.
ZrError_t FsmGetRtio(MountInfo_t *f_mi, PartInfo_t *, RtioReqH_t *f_req, RtioQueryRD_t *f_reply)
{
    return get_rtio(f_mi, f_req, RTIO_SUB_QUERY, RTIO_QUERY_RD_SIZE, f_reply, RtioQueryRDFields);
}

ZrError_t FsmGetRtio_V3(MountInfo_t *f_mi, PartInfo_t *, RtioReqH_t *f_req, RtioQueryRD_v3_t *f_reply)
{
    return get_rtio(f_mi, f_req, RTIO_SUB_QUERY_V3, RTIO_QUERY_RD_V3_SIZE, f_reply, RtioQueryRDV3Fields);
}

ZrError_t FsmGetClntQos(zrnode_t *f_zrp, uint32_t f_sg, uint32_t f_clientid, RtClntStatRD_t *f_reply)
{
    return get_clnt_qos("FsmGetClntQos", f_zrp, f_sg, f_clientid, RTIO_SUB_CLNTQOS, RT_CLNTSTAT_RD_SIZE, false,
                        f_reply, QosClntStatFields);
}

ZrError_t FsmGetClntQos_V3(zrnode_t *f_zrp, uint32_t f_sg, uint32_t f_clientid, RtClntStatRD_v3_t *f_reply)
{
    // Here the reply is read as holding all RTIO_MAXCLIENTS entries, so q_maxclients is reported
    // to the caller but does not shorten the loop.
    return get_clnt_qos("FsmGetClntQos_V3", f_zrp, f_sg, f_clientid, RTIO_SUB_CLNTQOS_V3, RT_CLNTSTAT_RD_V3_SIZE,
                        true, f_reply, QosClntStatV3Fields);
}

// Fetches the table of reserved rates and stores one rate per stripe group. The table is checked
// in full before the mount is changed.
ZrError_t FsmGetRvioItem(MountInfo_t *f_mi)
{
    rvioitem_t item;
    linuxif_memset(&item, 0, sizeof item);
    RtioReqH_t q = wire_request(0, 0, 0, 0);
    ZrError_t err = exchange(f_mi->mi_fsmcon, RTIO_SUB_RVIOITEM, q, RVIO_ITEM_SIZE, ReplyDataZone, MSG_WAITREPLY,
                             [&](ZrByteReader &r) { return decode_into(RvioItemFields, item, r); });
    if (err != ZR_OK) {
        ZRTRACE(fsmrtio_log, 0x1, "FsmGetRvioItem mi 0x%p error %d\n", static_cast<void *>(f_mi),
                static_cast<int>(err));
        return err;
    }
    ZRTRACE(fsmrtio_log, 0x1, "FsmGetRvioItem: npgroups=%d, qos_flags=%d, bw0=%d, bw1=%d, bw2=%d \n",
            static_cast<int>(item.qos_npgroups), item.qos_flags, static_cast<int>(item.qos_bw[0]),
            static_cast<int>(item.qos_bw[1]), static_cast<int>(item.qos_bw[2]));
    // An empty table is a success: neither the mount option nor any rate stored earlier is
    // touched.
    if (item.qos_npgroups == 0)
        return ZR_OK;
    // The item has room for 64 rates; a count beyond that, or one that is
    // not the mount's, describes some other file system: nothing is stored.
    if (item.qos_npgroups != f_mi->mi_npgroups || item.qos_npgroups > RTIO_MAXGROUPS)
        return ZR_EGENERIC;
    // Checked for all groups before the option bit is set, so a missing group record cannot leave
    // the mount half updated.
    for (uint32_t i = 0; i < item.qos_npgroups; i++)
        if (f_mi->mi_ptab[i] == nullptr)
            return ZR_EINVAL;
    linuxif_irqflags_t fl;
    // Covers the option bit only and is released before the loop, so mi_spinlock is not held when
    // Store_Rvios takes a group's pi_spinlock.
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    __atomic_fetch_or(&f_mi->mi_mountoptions, MI_MOUNTOPT_RVIO, __ATOMIC_RELAXED);    // also read unlocked
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    ZrError_t first = ZR_OK;
    for (uint32_t i = 0; i < item.qos_npgroups; i++) {
        ZrError_t e;
        int sg = static_cast<int>(i);
        if (f_mi->mi_ptab[i]->pi_fsmflags & PI_FSM_RVIO) {
            // With RVIO_FLAG_ONE the first rate applies to every flagged group: for rates 100 and
            // 40, groups 0 and 1 both get 100; without the flag, group 1 gets 40. RVIO_FLAG_IOS
            // then decides whether the value is stored as it is or converted from MB/s.
            uint32_t v = (item.qos_flags & RVIO_FLAG_ONE) ? item.qos_bw[0] : item.qos_bw[i];
            e = (item.qos_flags & RVIO_FLAG_IOS) ? Store_Rvios(f_mi, sg, 0, v) : Store_Rvios(f_mi, sg, v, 0);
        } else {
            // A group without the flag has its rate reset to 0, which clears one left from an
            // earlier table.
            e = Store_Rvios(f_mi, sg, 0, 0);
        }
        // A failing group does not stop the others from being stored; the first error is the one
        // returned.
        if (first == ZR_OK)
            first = e;
    }
    return first;
}

// Stores the rate in stripes per second when it comes from f_mb, or f_ios unchanged. A non-zero
// f_ios takes precedence and needs no stripe geometry; both 0 clears the rate.
ZrError_t Store_Rvios(MountInfo_t *f_mi, int f_partnum, uint32_t f_mb, uint32_t f_ios)
{
    if (f_partnum < 0 || static_cast<uint32_t>(f_partnum) >= f_mi->mi_npgroups || f_mi->mi_ptab[f_partnum] == nullptr)
        return ZR_EINVAL;
    PartInfo_t *pi = f_mi->mi_ptab[f_partnum];
    uint64_t rate = f_ios;
    if (f_ios == 0 && f_mb != 0) {
        // Bytes of one stripe, in 64 bits: the three factors overflow 32
        // bits on large groups. A product beyond 64 bits exceeds any
        // numerator (below 2^52), so the rate is 0.
        uint64_t depth_breadth = uint64_t{pi->pi_depth} * pi->pi_breadth;
        uint64_t stripe = 0;
        // Must precede the division below, as a zero depth, breadth or block size would make the
        // divisor 0. The old rate is kept in that case.
        if (depth_breadth == 0 || f_mi->mi_attr.fsblocksize == 0) {
            sLog(3, "Stripe group %d has no stripe size; reserved rate of %u MB/s not stored", f_partnum, f_mb);
            return ZR_EINVAL;
        }
        // For example, depth 16, breadth 4 and 4096-byte blocks give a stripe of 262144 bytes, so
        // 100 MB/s becomes 104857600 / 262144 = 400. The division rounds down: 1 MB/s on a 4 MB
        // stripe is stored as 0.
        if (__builtin_mul_overflow(depth_breadth, uint64_t{f_mi->mi_attr.fsblocksize}, &stripe))
            rate = 0;
        else
            rate = (uint64_t{f_mb} << 20) / stripe;
    }
    // A rate beyond the field is held at its largest value, never cut to
    // its low bits.
    int32_t v = rate > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(rate);
    linuxif_irqflags_t fl;
    // Taken only for the store itself; the checks, the log call and the early returns above all
    // happen without the lock.
    linuxif_spinlock_irqsave(&pi->pi_spinlock, &fl);
    pi->pi_rvios = v;
    linuxif_spinunlock_irqrestore(&pi->pi_spinlock, fl);
    return ZR_OK;
}

ZrError_t RtioCallback(FsmConnection_t *f_fsmcon, const uint8_t *f_msg, uint32_t f_msglen)
{
    RtioReqH_t cb;
    // Rejects a message that does not hold a full record. The header is then decoded separately
    // into h_stdmsg, because send_answer needs its cookie.
    if (zrfsmsg_get_body(RtioReqHFields, &cb, f_msg, f_msglen, RTIO_REQ_SIZE) != 0)
        return ZR_EGENERIC;
    (void)zrfsmsg_decode(f_msg, f_msglen, &cb.h_stdmsg);
    MountInfo_t *mi = f_fsmcon->fc_mi;
    ZRTRACE(fsmrtio_log, 0x1, "RtioCallback mi 0x%p sg 0x%x rtios 0x%x flags 0x%x gen 0x%llx\n",
            static_cast<void *>(mi), cb.h_sg, static_cast<unsigned>(cb.h_rtios), cb.h_flags,
            static_cast<unsigned long long>(cb.h_gen));
    // A connection without a mount counts as having no groups, so every index fails the test below
    // and mi is not dereferenced. The index comes off the wire: with 4 groups, 0 to 3 are accepted
    // and 4 is bogus.
    uint32_t npgroups = mi != nullptr ? mi->mi_npgroups : 0;
    PartInfo_t *pi = cb.h_sg < npgroups ? mi->mi_ptab[cb.h_sg] : nullptr;
    // Stays -1 in the closing trace when no group was found.
    int state = -1;
    ZrError_t err = ZR_OK;
    bool unsent = false;      // bogus, or the answer failed
    if (pi == nullptr) {
        // Also a group whose record is missing: nothing to hand it to.
        sLog(4, "Bogus partition group index %d received on callback", static_cast<int>(cb.h_sg));
        err = ZR_EINVAL;
        unsent = true;
    } else {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&pi->pi_spinlock, &fl);
        // A callback dropped for this status bit is neither answered nor given to the state
        // machine, and the function still returns ZR_OK.
        bool drop = (pi->pi_status & PI_STATUS_RTIO_NOCALLBACK) != 0;
        state = pi->pi_state;
        linuxif_spinunlock_irqrestore(&pi->pi_spinlock, fl);
        if (drop) {
            sLog(7, "Dropping callback on stripe group %d", static_cast<int>(cb.h_sg));
        } else {
            // The manager hears first; only an answered callback reaches the
            // state machine.
            err = send_answer(f_fsmcon, cb);
            unsent = err != ZR_OK;
            if (!unsent) {
                linuxif_spinlock_irqsave(&pi->pi_spinlock, &fl);
                // Read again because the lock was released while the answer went out and the state
                // may have moved on; the handler must match the current one.
                state = pi->pi_state;
                // The state indexes RtFsdStateVector, so a value past its end must stop here.
                ZR_KASSERT(state < RTIO_NSTATES);
                // The handler is entered with pi_spinlock held and receives the saved interrupt
                // flags. Nothing here unlocks afterwards, so releasing the lock is the handler's
                // job, and pi fields must not be touched after this call as if it were still held.
                err = RtFsdStateVector[state](mi, pi, RTIO_EVT_CALLBACK, ZR_OK, &cb, fl);
            }
        }
    }
    // An error from the state handler is returned and traced but does not produce this message.
    if (unsent)
        sLog(3, "Can not send callback to FSM for filesystem '%s', zrfs error '%s' (%d)", f_fsmcon->fc_fsname,
             ZrErrStr(err), static_cast<int>(err));
    ZRTRACE(fsmrtio_log, 0x1, "RtioCallback mi 0x%p sg 0x%x flags 0x%x rtios 0x%x state %d return error %d\n",
            static_cast<void *>(mi), cb.h_sg, cb.h_flags, static_cast<unsigned>(cb.h_rtios), state,
            static_cast<int>(err));
    return err;
}
