// Real-time I/O messages between the kernel client and the manager: class 5,
// type 16. One request record serves as the client's request, as the
// manager's callback and as the client's answer to a callback; each request
// has its own reply record. Every record's fields are listed once
// (include/bytecodec.h) and drive both directions, so the client, the
// stand-in manager and the tests encode and decode through the same lists.
// The lists cover the body (from byte 24); the header goes through
// zrfsmsg_encode/zrfsmsg_decode. Integers are big-endian on the wire.
#pragma once
#include <cstdint>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"

inline constexpr uint8_t RTIO_MSGTYPE = 16;
inline constexpr uint32_t RTIO_MSGVERSION = 2;      // every request carries it
inline constexpr uint32_t RTIO_MAXCLIENTS = 64;     // entries of a statistics reply
inline constexpr uint32_t RTIO_MAXGROUPS = 64;      // rates of a bandwidth reservation item

// Subtypes.
enum {
    RTIO_SUB_CALLBACK = 0,          // the manager's callback, and the answer (header flags: reply)
    RTIO_SUB_TOKEN = 1,             // non-real-time token asked for or given back
    RTIO_SUB_RESERVE = 2,           // real-time operations reserved (0x1) or released (0x2)
    RTIO_SUB_QUERY = 3,
    RTIO_SUB_CLNTQOS = 6,
    RTIO_SUB_QUERY_V3 = 8,
    RTIO_SUB_CLNTQOS_V3 = 9,
    RTIO_SUB_RVIOITEM = 10,
};

// Whole message sizes (header included).
inline constexpr uint32_t RTIO_REQ_SIZE = 80;
inline constexpr uint32_t RTIO_REQ_RD_SIZE = 24 + 32;
inline constexpr uint32_t RTIO_QUERY_RD_SIZE = 24 + 32;
inline constexpr uint32_t RTIO_QUERY_RD_V3_SIZE = 24 + 44;
inline constexpr uint32_t RT_CLNTSTAT_RD_SIZE = 24 + 1032;
inline constexpr uint32_t RT_CLNTSTAT_RD_V3_SIZE = 24 + 1288;
inline constexpr uint32_t RVIO_ITEM_SIZE = 24 + 264;

// Request flags (h_flags); in a callback 0x1 says the group is in real-time
// mode and 0x2 that it left it.
enum : uint32_t {
    RTIO_FLAG_ACQUIRE = 0x1,
    RTIO_FLAG_RELEASE = 0x2,
};
// A statistics entry whose qs_flags has this bit is valid.
enum : uint32_t { QOS_CLNT_VALID = 0x4 };
// qos_flags of the bandwidth reservation item.
enum : int32_t {
    RVIO_FLAG_IOS = 0x2,            // the rates are operations per second, else megabytes per second
    RVIO_FLAG_ONE = 0x4,            // qos_bw[0] holds the rate of every stripe group
};

// Signed fields travel as their two's-complement bits.
inline void rtio_i32(ZrEncodeIO &io, int32_t v) { io.be32(static_cast<uint32_t>(v)); }
inline void rtio_i32(ZrDecodeIO &io, int32_t &v)
{
    uint32_t u = 0;
    io.be32(u);
    v = static_cast<int32_t>(u);
}
// A signed field the peer sends and a reader leaves alone.
inline void rtio_i32_untaken(ZrEncodeIO &io, int32_t v) { io.untaken32(static_cast<uint32_t>(v)); }
inline void rtio_i32_untaken(ZrDecodeIO &io, int32_t &) { io.pad(4); }

// The request, the manager's callback and the answer to a callback. The
// real-time state machine keeps its requests in this form, in host order.
typedef struct _RtioReqH {
    zrfsmsg_t h_stdmsg;             // a callback's cookie goes back in its answer
    int32_t h_rtios;                // operations per second asked for or given back
    uint32_t h_sg;                  // stripe group
    uint32_t h_flags;
    uint32_t h_msgversion;
    int32_t h_retrtios;             // granted
    int32_t h_pad0;
    uint64_t h_gen;                 // the manager's generation of a callback
    int32_t h_nonrtios;
    int32_t h_fsmrtiocur;
    int32_t h_reqerror;
    int32_t h_pad1;
    uint32_t h_clientid;
    uint32_t h_clientipaddr;
} RtioReqH_t;
constexpr auto RtioReqHFields = [](auto &io, auto &h) {
    rtio_i32(io, h.h_rtios);
    io.be32(h.h_sg);
    io.be32(h.h_flags);
    io.be32(h.h_msgversion);
    rtio_i32(io, h.h_retrtios);
    io.pad(4);
    io.be64(h.h_gen);
    rtio_i32(io, h.h_nonrtios);
    rtio_i32(io, h.h_fsmrtiocur);
    rtio_i32(io, h.h_reqerror);
    io.pad(4);
    io.be32(h.h_clientid);
    io.be32(h.h_clientipaddr);
};

// Reply to a token or reservation request.
typedef struct {
    uint32_t d_flags;
    uint32_t d_sg;
    int32_t d_rtios;
    int32_t d_nonrtios;
    int32_t d_fsmrtiocur;
    int32_t d_error;                // the manager's verdict: 0 granted, 18 or 23 pended
    uint32_t d_clientipaddr;        // a client that did not answer the manager (with 23)
    uint32_t d_pad1;
} RtioReqRD_t;
constexpr auto RtioReqRDFields = [](auto &io, auto &d) {
    io.be32(d.d_flags);
    io.be32(d.d_sg);
    rtio_i32(io, d.d_rtios);
    rtio_i32(io, d.d_nonrtios);
    rtio_i32(io, d.d_fsmrtiocur);
    rtio_i32(io, d.d_error);
    io.be32(d.d_clientipaddr);
    io.pad(4);
};

// A stripe group's real-time state. The reader keeps its own q_reserve and
// q_pad.
typedef struct {
    uint32_t q_sg;
    int32_t q_stateflags;
    int32_t q_limit;
    int32_t q_cur;
    int32_t q_reserve;
    uint32_t q_pad;
    int32_t q_nrtio_hint;
    uint32_t q_nrtio_clients;
} RtioQueryRD_t;
constexpr auto RtioQueryRDFields = [](auto &io, auto &q) {
    io.be32(q.q_sg);
    rtio_i32(io, q.q_stateflags);
    rtio_i32(io, q.q_limit);
    rtio_i32(io, q.q_cur);
    rtio_i32_untaken(io, q.q_reserve);
    io.untaken32(q.q_pad);
    rtio_i32(io, q.q_nrtio_hint);
    io.be32(q.q_nrtio_clients);
};

typedef struct {
    uint32_t q_sg;
    int32_t q_stateflags;
    int32_t q_limit;
    int32_t q_rtiocur;
    int32_t q_rviocur;
    int32_t q_rvioreq;
    int32_t q_reserve;
    uint32_t q_pad;
    int32_t q_nrtio_hint;
    uint32_t q_nrtio_clients;
    uint32_t q_rvio_clients;
} RtioQueryRD_v3_t;
constexpr auto RtioQueryRDV3Fields = [](auto &io, auto &q) {
    io.be32(q.q_sg);
    rtio_i32(io, q.q_stateflags);
    rtio_i32(io, q.q_limit);
    rtio_i32(io, q.q_rtiocur);
    rtio_i32(io, q.q_rviocur);
    rtio_i32(io, q.q_rvioreq);
    rtio_i32_untaken(io, q.q_reserve);
    io.untaken32(q.q_pad);
    rtio_i32(io, q.q_nrtio_hint);
    io.be32(q.q_nrtio_clients);
    io.be32(q.q_rvio_clients);
};

// Per-client statistics of a stripe group: a head and 64 entries. The
// caller's records are these structs, cleared before a request.
typedef struct {
    uint32_t qs_ipaddr;
    uint32_t qs_rtios;
    uint32_t qs_nonrtios;
    uint32_t qs_flags;
} QosClntStat_t;
typedef struct {
    uint32_t qs_ipaddr;
    uint32_t qs_rtios;
    uint32_t qs_nonrtios;
    uint32_t qs_flags;
    uint32_t qs_rvios_req;
} QosClntStat_v3_t;
typedef struct {
    uint32_t q_maxclients;
    uint32_t q_pad0;
    QosClntStat_t q_stats[RTIO_MAXCLIENTS];
} RtClntStatRD_t;
typedef struct {
    uint32_t q_maxclients;
    uint32_t q_pad0;
    QosClntStat_v3_t q_stats[RTIO_MAXCLIENTS];
} RtClntStatRD_v3_t;
static_assert(sizeof(RtClntStatRD_t) == RT_CLNTSTAT_RD_SIZE - ZRFSMSG_HDR_SIZE);
static_assert(sizeof(RtClntStatRD_v3_t) == RT_CLNTSTAT_RD_V3_SIZE - ZRFSMSG_HDR_SIZE);

constexpr auto RtClntStatHeadFields = [](auto &io, auto &r) {
    io.be32(r.q_maxclients);
    io.pad(4);
};
constexpr auto QosClntStatFields = [](auto &io, auto &s) {
    io.be32(s.qs_ipaddr);
    io.be32(s.qs_rtios);
    io.be32(s.qs_nonrtios);
    io.be32(s.qs_flags);
};
constexpr auto QosClntStatV3Fields = [](auto &io, auto &s) {
    QosClntStatFields(io, s);
    io.be32(s.qs_rvios_req);
};
// The whole replies; a reader that converts entry by entry runs the head's
// list and then the entry's, which is the same order.
constexpr auto RtClntStatRDFields = [](auto &io, auto &r) {
    RtClntStatHeadFields(io, r);
    for (auto &s : r.q_stats)
        QosClntStatFields(io, s);
};
constexpr auto RtClntStatRDV3Fields = [](auto &io, auto &r) {
    RtClntStatHeadFields(io, r);
    for (auto &s : r.q_stats)
        QosClntStatV3Fields(io, s);
};

// The bandwidth reservation item a mount fetches: one rate per stripe group.
typedef struct {
    int32_t qos_flags;
    uint32_t qos_npgroups;
    uint32_t qos_bw[RTIO_MAXGROUPS];
} rvioitem_t;
constexpr auto RvioItemFields = [](auto &io, auto &v) {
    rtio_i32(io, v.qos_flags);
    io.be32(v.qos_npgroups);
    for (auto &bw : v.qos_bw)
        io.be32(bw);
};
