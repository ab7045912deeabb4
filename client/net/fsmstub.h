// What the manager request stubs share (node operations, tokens, extended
// node requests): building a request from its record's field list, the
// usual exchange, the reply's record checked against what arrived, a
// one-way message, and the log line of a malformed reply. Internal to
// client/net.
#pragma once
#include <cstdint>
#include "client/misclib/zrkpanic.h"
#include "client/net/fsmcom.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"
#include "include/zrfsmsg.h"
#include "include/zrvoprec.h"

namespace fsmstub {

constexpr uint32_t H = ZRFSMSG_HDR_SIZE;

inline uint64_t caps_of(FsmConnection_t *f_fc) { return f_fc->fc_mi != nullptr ? MiCapabilities(f_fc->fc_mi) : 0; }

inline ZrError_t malformed(const char *f_stub, const char *f_what, uint64_t f_cookie)
{
    sLog(4, "%s: malformed manager reply (%s) for cookie 0x%llx", f_stub, f_what,
         static_cast<unsigned long long>(f_cookie));
    return ZR_EGENERIC;
}

// A request of class 0 and type f_type: hdrsize message bytes (its record
// through the field list) and datalen bytes of data area behind it, all
// zero but the record.
template <typename F, typename T>
ZrError_t build_typed(FsmMsgBuf_t **f_req, uint32_t f_hdrsize, uint32_t f_datalen, int f_zone, uint8_t f_type,
                      uint16_t f_subtype, F f_fields, const T &f_rec)
{
    ZrError_t err = InitFsmRequest(f_req, f_hdrsize, f_datalen, f_zone, f_type, f_subtype);
    if (err != ZR_OK)
        return err;
    if (zrfsmsg_put_body(f_fields, f_rec, (*f_req)->mb_msgaddr, f_hdrsize, f_hdrsize) != 0)
        ZrPanic(1, 0, __LINE__, "client/net/fsmstub", "%s", "record fits its request");
    return ZR_OK;
}
// A node operation (type 9).
template <typename F, typename T>
ZrError_t build(FsmMsgBuf_t **f_req, uint32_t f_hdrsize, uint32_t f_datalen, int f_zone, uint16_t f_subtype,
                F f_fields, const T &f_rec)
{
    return build_typed(f_req, f_hdrsize, f_datalen, f_zone, FSM_MSGTYPE_VOP, f_subtype, f_fields, f_rec);
}

// Copies a text of len bytes and its terminator into the request at off.
inline void put_text(FsmMsgBuf_t *f_req, uint32_t f_off, const char *f_text, uint32_t f_len)
{
    linuxif_memcpy(f_req->mb_msgaddr + f_off, f_text, f_len);
    f_req->mb_msgaddr[f_off + f_len] = 0;
}

// The header's extended error field of a request, which some requests use
// to carry a kind or flags.
inline void set_header_exterr(FsmMsgBuf_t *f_req, uint16_t f_value)
{
    zrfsmsg_t h;
    get_msgbuf_hdr(f_req, &h);
    h.extended_error = f_value;
    (void)zrfsmsg_encode(&h, f_req->mb_msgaddr, H);
}

// The reply's record of size message bytes (header included), or 28 when
// the reply is shorter than the record.
template <typename F, typename T>
ZrError_t reply_record(const FsmMsgBuf_t *f_rep, F f_fields, T *f_rec, uint32_t f_size, const char *f_stub,
                       uint64_t f_cookie)
{
    const uint8_t *body;
    uint32_t len;
    if (get_msgbuf_body(f_rep, f_size - H, &body, &len) != ZR_OK ||
        zrfsmsg_get_body(f_fields, f_rec, f_rep->mb_msgaddr, len + H, f_size) != 0)
        return malformed(f_stub, "short", f_cookie);
    return ZR_OK;
}

// The usual exchange: send with *flags, then the reply's own status.
inline ZrError_t exchange(FsmConnection_t *f_fc, FsmMsgBuf_t *f_req, FsmMsgBuf_t *f_rep, uint32_t *f_flags)
{
    ZrError_t err = SendFsmMsg(f_fc, f_req, f_rep, f_flags);
    if (err == ZR_OK && f_rep != nullptr)
        err = get_msgbuf_error(f_rep);
    return err;
}

// A one-way message of a record alone.
template <typename F, typename T>
ZrError_t one_way_typed(FsmConnection_t *f_fc, uint32_t f_size, uint8_t f_type, uint16_t f_subtype, F f_fields,
                        const T &f_rec, uint32_t f_flags)
{
    FsmMsgBuf_t *req = nullptr;
    ZrError_t err = build_typed(&req, f_size, 0, ReqNoDataZone, f_type, f_subtype, f_fields, f_rec);
    if (err != ZR_OK)
        return err;
    uint32_t flags = f_flags;
    err = SendFsmMsg(f_fc, req, nullptr, &flags);
    cleanup_msgbufs(req, nullptr, flags);
    return err;
}

template <typename F, typename T>
ZrError_t one_way(FsmConnection_t *f_fc, uint32_t f_size, uint16_t f_subtype, F f_fields, const T &f_rec,
                  uint32_t f_flags)
{
    return one_way_typed(f_fc, f_size, FSM_MSGTYPE_VOP, f_subtype, f_fields, f_rec, f_flags);
}

// The connection's open generation as a request goes out.
inline uint32_t open_rgen(FsmConnection_t *f_fc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    uint32_t rgen = f_fc->fc_open_rgen;
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    return rgen;
}

// A whole exchange of one request record and one reply record (or none:
// f_rdsize H), in the zones of the node operations.
template <typename QF, typename Q, typename PF, typename P>
ZrError_t simple(FsmConnection_t *f_fc, uint8_t f_type, uint16_t f_subtype, uint32_t f_hsize, QF f_qfields,
                 const Q &f_q, uint32_t f_rdsize, PF f_pfields, P *f_p, const char *f_stub, uint64_t f_cookie,
                 uint32_t f_flags = MSG_WAITREPLY, uint16_t f_exterr = 0)
{
    FsmMsgBuf_t *req = nullptr, *rep = nullptr;
    uint32_t flags = f_flags;
    ZrError_t err = build_typed(&req, f_hsize, 0, ReqNoDataZone, f_type, f_subtype, f_qfields, f_q);
    if (err == ZR_OK) {
        if (f_exterr != 0)
            set_header_exterr(req, f_exterr);
        err = InitFsmReply(&rep, f_rdsize - H, ReplyNoDataZone);
    }
    if (err == ZR_OK)
        err = exchange(f_fc, req, rep, &flags);
    if (err == ZR_OK && f_p != nullptr)
        err = reply_record(rep, f_pfields, f_p, f_rdsize, f_stub, f_cookie);
    cleanup_msgbufs(req, rep, flags);
    return err;
}

// No reply record.
struct NoReply {
};
constexpr auto NoReplyFields = [](auto &, auto &) {};

} // namespace fsmstub
