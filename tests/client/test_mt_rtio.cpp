// Real-time I/O requests: the records' bytes at their offsets, each request
// against the stand-in manager (what it sends, what it takes from the
// reply, how a failed reply ends), the per-client statistics, the bandwidth
// reservation item with its rate conversion, and the manager's callbacks:
// answered, then handed to the group's state, or refused with the logs.
#include "tests/client/engine_fixture.h"

#include <algorithm>
#include <mutex>
#include <string>
#include "client/net/fsmrtio.h"

namespace {

using Bytes = std::vector<uint8_t>;

// --- Records -----------------------------------------------------------------

// Byte i of a pattern holds i & 0xFF, so a decoded field equals the
// big-endian number at its offset.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

uint64_t be_at(size_t off, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width; i++)
        v = v << 8 | static_cast<uint8_t>(off + i);
    return v;
}

struct Field {
    const char *name;
    uint64_t got;
    size_t off, width;
};
#define F(rec, f, off, w) {#f, static_cast<uint64_t>(static_cast<uint32_t>(rec.f)), off, w}
#define F64(rec, f, off) {#f, static_cast<uint64_t>(rec.f), off, 8}

struct RecordCase {
    const char *record;
    size_t size;
    // Decodes a message of len bytes (the pattern) and names the fields.
    std::function<int(const Bytes &, size_t, std::vector<Field> *)> decode;
};

TEST(RtioRecords, RepliesDecodeEachFieldFromItsOffset)
{
    std::vector<RecordCase> cases = {
        {"RtioReqH", RTIO_REQ_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f) {
             RtioReqH_t r;
             int rc = zrfsmsg_get_body(RtioReqHFields, &r, b.data(), n, RTIO_REQ_SIZE);
             *f = {F(r, h_rtios, 24, 4),     F(r, h_sg, 28, 4),        F(r, h_flags, 32, 4),
                   F(r, h_msgversion, 36, 4), F(r, h_retrtios, 40, 4), F64(r, h_gen, 48),
                   F(r, h_nonrtios, 56, 4),  F(r, h_fsmrtiocur, 60, 4), F(r, h_reqerror, 64, 4),
                   F(r, h_clientid, 72, 4),  F(r, h_clientipaddr, 76, 4)};
             return rc;
         }},
        {"RtioReqRD", RTIO_REQ_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f) {
             RtioReqRD_t r;
             int rc = zrfsmsg_get_body(RtioReqRDFields, &r, b.data(), n, RTIO_REQ_RD_SIZE);
             *f = {F(r, d_flags, 24, 4),      F(r, d_sg, 28, 4),    F(r, d_rtios, 32, 4),
                   F(r, d_nonrtios, 36, 4),   F(r, d_fsmrtiocur, 40, 4), F(r, d_error, 44, 4),
                   F(r, d_clientipaddr, 48, 4)};
             return rc;
         }},
        {"RtioQueryRD", RTIO_QUERY_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f) {
             RtioQueryRD_t r;
             int rc = zrfsmsg_get_body(RtioQueryRDFields, &r, b.data(), n, RTIO_QUERY_RD_SIZE);
             *f = {F(r, q_sg, 24, 4),   F(r, q_stateflags, 28, 4), F(r, q_limit, 32, 4),
                   F(r, q_cur, 36, 4), F(r, q_nrtio_hint, 48, 4), F(r, q_nrtio_clients, 52, 4)};
             return r.q_reserve != 0 || r.q_pad != 0 ? -99 : rc;     // not taken
         }},
        {"RtioQueryRD_v3", RTIO_QUERY_RD_V3_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f) {
             RtioQueryRD_v3_t r;
             int rc = zrfsmsg_get_body(RtioQueryRDV3Fields, &r, b.data(), n, RTIO_QUERY_RD_V3_SIZE);
             *f = {F(r, q_sg, 24, 4),         F(r, q_stateflags, 28, 4),   F(r, q_limit, 32, 4),
                   F(r, q_rtiocur, 36, 4),    F(r, q_rviocur, 40, 4),      F(r, q_rvioreq, 44, 4),
                   F(r, q_nrtio_hint, 56, 4), F(r, q_nrtio_clients, 60, 4), F(r, q_rvio_clients, 64, 4)};
             return r.q_reserve != 0 || r.q_pad != 0 ? -99 : rc;
         }},
        {"RtClntStatRD", RT_CLNTSTAT_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f) {
             static RtClntStatRD_t r;
             int rc = zrfsmsg_get_body(RtClntStatRDFields, &r, b.data(), n, RT_CLNTSTAT_RD_SIZE);
             *f = {F(r, q_maxclients, 24, 4),          F(r, q_stats[0].qs_ipaddr, 32, 4),
                   F(r, q_stats[0].qs_flags, 44, 4),   F(r, q_stats[1].qs_ipaddr, 48, 4),
                   F(r, q_stats[63].qs_ipaddr, 1040, 4), F(r, q_stats[63].qs_flags, 1052, 4)};
             return rc;
         }},
        {"RtClntStatRD_v3", RT_CLNTSTAT_RD_V3_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f) {
             static RtClntStatRD_v3_t r;
             int rc = zrfsmsg_get_body(RtClntStatRDV3Fields, &r, b.data(), n, RT_CLNTSTAT_RD_V3_SIZE);
             *f = {F(r, q_maxclients, 24, 4),            F(r, q_stats[0].qs_ipaddr, 32, 4),
                   F(r, q_stats[0].qs_rvios_req, 48, 4),  F(r, q_stats[1].qs_ipaddr, 52, 4),
                   F(r, q_stats[63].qs_nonrtios, 1300, 4), F(r, q_stats[63].qs_rvios_req, 1308, 4)};
             return rc;
         }},
        {"rvioitem", RVIO_ITEM_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f) {
             rvioitem_t r;
             int rc = zrfsmsg_get_body(RvioItemFields, &r, b.data(), n, RVIO_ITEM_SIZE);
             *f = {F(r, qos_flags, 24, 4), F(r, qos_npgroups, 28, 4), F(r, qos_bw[0], 32, 4),
                   F(r, qos_bw[1], 36, 4), F(r, qos_bw[63], 284, 4)};
             return rc;
         }},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.record);
        Bytes b = pattern(c.size);
        std::vector<Field> fields;
        ASSERT_EQ(c.decode(b, b.size(), &fields), 0);
        for (const Field &f : fields)
            EXPECT_EQ(f.got, be_at(f.off, f.width)) << f.name << " at " << f.off;
        // One byte short is refused.
        EXPECT_EQ(c.decode(b, b.size() - 1, &fields), -1);
    }
}

// The request record's bytes as the manager reads them: signed values in
// two's complement, padding zero whatever the record held.
TEST(RtioRecords, RequestRecordBytes)
{
    RtioReqH_t q{};
    q.h_stdmsg = {RTIO_REQ_SIZE, MSGCLASS_RTIO, RTIO_MSGTYPE, ZRFSMSG_FLAG_REPLY, 0, RTIO_SUB_CALLBACK, 0,
                  0x0102030405060708ull};
    q.h_rtios = -2;
    q.h_sg = 0x01020304;
    q.h_flags = 0x181;
    q.h_msgversion = 2;
    q.h_retrtios = 0x11121314;
    q.h_pad0 = 0x77777777;
    q.h_gen = 0x2122232425262728ull;
    q.h_nonrtios = 0x31323334;
    q.h_fsmrtiocur = 0x41424344;
    q.h_reqerror = 0x51525354;
    q.h_pad1 = 0x77777777;
    q.h_clientid = 0x61626364;
    q.h_clientipaddr = 0x7f000001;
    Bytes m(RTIO_REQ_SIZE, 0xee);
    ASSERT_EQ(zrfsmsg_encode(&q.h_stdmsg, m.data(), m.size()), ZRFSMSG_OK);
    ASSERT_EQ(zrfsmsg_put_body(RtioReqHFields, q, m.data(), m.size(), RTIO_REQ_SIZE), 0);
    const Bytes want = {
        0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0x00, 0x00, 0x50, 0x05, 0x10, 0x01, 0x00,   // marker, length 80, class 5, type 16
        0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,   // subtype 0, error 0, cookie
        0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x01, 0x81,   // 24 rtios, 28 sg, 32 flags
        0x00, 0x00, 0x00, 0x02, 0x11, 0x12, 0x13, 0x14, 0x00, 0x00, 0x00, 0x00,   // 36 version, 40 retrtios, 44 pad
        0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33, 0x34,   // 48 gen, 56 nonrtios
        0x41, 0x42, 0x43, 0x44, 0x51, 0x52, 0x53, 0x54, 0x00, 0x00, 0x00, 0x00,   // 60 fsmrtiocur, 64 reqerror, 68 pad
        0x61, 0x62, 0x63, 0x64, 0x7F, 0x00, 0x00, 0x01,                           // 72 clientid, 76 address
    };
    EXPECT_EQ(m, want);
    RtioReqH_t back;
    ASSERT_EQ(zrfsmsg_get_body(RtioReqHFields, &back, m.data(), m.size(), RTIO_REQ_SIZE), 0);
    EXPECT_EQ(back.h_rtios, -2);
    EXPECT_EQ(back.h_gen, q.h_gen);
    EXPECT_EQ(back.h_pad0, 0);
}

// --- Against the stand-in ----------------------------------------------------

// The state handler's calls, as a test double put into the state table.
struct StateCall {
    PartInfo_t *pi;
    int event;
    ZrError_t error;
    RtioReqH_t cb;
    bool locked;
};
std::mutex g_state_mu;
std::vector<StateCall> g_state_calls;

ZrError_t record_state(MountInfo_t *, PartInfo_t *pi, int event, ZrError_t error, void *arg, linuxif_irqflags_t irq)
{
    bool locked = __atomic_load_n(&pi->pi_spinlock.sl_word, __ATOMIC_ACQUIRE) == 1;
    StateCall c{pi, event, error, *static_cast<RtioReqH_t *>(arg), locked};
    linuxif_spinunlock_irqrestore(&pi->pi_spinlock, irq);
    std::lock_guard<std::mutex> g(g_state_mu);
    g_state_calls.push_back(c);
    return ZR_OK;
}

size_t state_calls()
{
    std::lock_guard<std::mutex> g(g_state_mu);
    return g_state_calls.size();
}

constexpr uint32_t kRtCode = SimMgrCode(MSGCLASS_RTIO, RTIO_MSGTYPE);
constexpr uint32_t kGroups = 3;
constexpr int32_t kUnset = -7;      // a rate nobody stored

class Rtio : public et::Engine {
protected:
    static constexpr size_t kRoom = RTIO_MAXGROUPS + 2;
    PartInfo_t parts[kRoom]{};
    PartInfo_t *ptab[kRoom]{};
    zrnode_t node{};
    RtFsdStateFunc_t saved_state = nullptr;
    static constexpr uint16_t kState = 4;

    void SetUp() override
    {
        Engine::SetUp();
        for (size_t i = 0; i < kRoom; i++) {
            linuxif_spinlock_init(&parts[i].pi_spinlock);
            parts[i].pi_mi = &mi;
            parts[i].pi_ordinal = static_cast<uint32_t>(i);
            parts[i].pi_depth = 4;
            parts[i].pi_breadth = 16;
            parts[i].pi_rvios = kUnset;
            ptab[i] = &parts[i];
        }
        mi.mi_attr.fsblocksize = 4096;
        mi.mi_ptab = ptab;
        mi.mi_npgroups = kGroups;
        node.zr_mi = &mi;
        std::vector<SimRtioGroup> groups(kGroups);
        groups[1].limit = 100;
        groups[1].nrtio_hint = 40;
        groups[1].stateflags = 0x3;
        groups[1].reserve = 10;
        groups[1].rviocur = 5;
        groups[1].rvioreq = 6;
        groups[1].rvio_clients = 2;
        mgr.rtio.SetGroups(groups);
        saved_state = RtFsdStateVector[kState];
        RtFsdStateVector[kState] = record_state;
        std::lock_guard<std::mutex> g(g_state_mu);
        g_state_calls.clear();
    }

    void TearDown() override
    {
        RtFsdStateVector[kState] = saved_state;
        Engine::TearDown();
    }

    // The real-time messages the manager received, newest last.
    std::vector<SimMsg> RtMessages()
    {
        std::vector<SimMsg> out;
        for (SimMsg &m : mgr.Messages())
            if (m.code == kRtCode)
                out.push_back(std::move(m));
        return out;
    }

    std::vector<int32_t> Rates(uint32_t n)
    {
        std::vector<int32_t> r;
        for (uint32_t i = 0; i < n; i++)
            r.push_back(parts[i].pi_rvios);
        return r;
    }

    bool RvioSet() { return (mi.mi_mountoptions & MI_MOUNTOPT_RVIO) != 0; }

    // What the test set before a manager message reaches the connection's
    // threads: the input thread takes fc_spinlock for each header it reads.
    void Publish()
    {
        Locked([] { return 0; });
    }
    bool Push(const Bytes &m)
    {
        Publish();
        return mgr.Push(m);
    }
    uint64_t CallBack(uint32_t sg, uint32_t flags)
    {
        Publish();
        return mgr.rtio.Callback(mgr, sg, flags);
    }
};

RtioReqH_t request(int32_t rtios, uint32_t sg, uint32_t flags)
{
    RtioReqH_t q{};
    q.h_rtios = rtios;
    q.h_sg = sg;
    q.h_flags = flags;
    return q;
}

// Reservations count against the group's limit; the reply's grant, rate,
// total, verdict and address reach the caller's record; the queries show
// the account; a release of 0 gives everything back; a token request is
// its own subtype.
TEST_F(Rtio, ReserveQueryAndReleaseAgainstTheManager)
{
    struct Step {
        int32_t rtios;
        uint32_t flags;
        int evt;
        int32_t granted, verdict, total;
    } steps[] = {
        {60, RTIO_FLAG_ACQUIRE, 0, 60, 0, 60},
        {50, RTIO_FLAG_ACQUIRE, 0, 0, ZR_EBUSY, 60},      // more than is left
        {30, RTIO_FLAG_ACQUIRE, 0, 30, 0, 90},
        {20, RTIO_FLAG_RELEASE, 0, 20, 0, 70},
    };
    for (const Step &s : steps) {
        RtioReqH_t q = request(s.rtios, 1, s.flags);
        q.h_clientipaddr = 0xdeadbeef;
        ASSERT_EQ(FsmReqRt(&mi, &parts[1], &q, s.evt), ZR_OK);
        EXPECT_EQ(q.h_retrtios, s.granted) << s.rtios;
        EXPECT_EQ(q.h_reqerror, s.verdict) << s.rtios;
        EXPECT_EQ(q.h_fsmrtiocur, s.total) << s.rtios;
        EXPECT_EQ(q.h_nonrtios, 40);
        EXPECT_EQ(q.h_clientipaddr, 0u);
        EXPECT_EQ(q.h_rtios, s.rtios);      // what was asked stays
    }
    RtioReqH_t tok = request(1, 1, RTIO_FLAG_ACQUIRE);
    ASSERT_EQ(FsmReqRt(&mi, &parts[1], &tok, RTIO_EVT_TOKEN), ZR_OK);
    EXPECT_EQ(tok.h_reqerror, 0);

    RtioReqH_t q = request(0, 1, 0x10);
    RtioQueryRD_t st{};
    st.q_reserve = kUnset;
    st.q_pad = 99;
    ASSERT_EQ(FsmGetRtio(&mi, &parts[1], &q, &st), ZR_OK);
    EXPECT_EQ(st.q_sg, 1u);
    EXPECT_EQ(st.q_stateflags, 3);
    EXPECT_EQ(st.q_limit, 100);
    EXPECT_EQ(st.q_cur, 70);
    EXPECT_EQ(st.q_nrtio_hint, 40);
    EXPECT_EQ(st.q_nrtio_clients, 1u);
    EXPECT_EQ(st.q_reserve, kUnset);        // the manager's 10 is not taken
    EXPECT_EQ(st.q_pad, 99u);
    RtioQueryRD_v3_t v3{};
    v3.q_reserve = kUnset;
    ASSERT_EQ(FsmGetRtio_V3(&mi, &parts[1], &q, &v3), ZR_OK);
    EXPECT_EQ(v3.q_rtiocur, 70);
    EXPECT_EQ(v3.q_rviocur, 5);
    EXPECT_EQ(v3.q_rvioreq, 6);
    EXPECT_EQ(v3.q_rvio_clients, 2u);
    EXPECT_EQ(v3.q_nrtio_clients, 1u);
    EXPECT_EQ(v3.q_reserve, kUnset);

    RtioReqH_t all = request(0, 1, RTIO_FLAG_RELEASE);
    ASSERT_EQ(FsmReqRt(&mi, &parts[1], &all, 0), ZR_OK);
    EXPECT_EQ(all.h_retrtios, 70);
    EXPECT_EQ(all.h_fsmrtiocur, 0);
    EXPECT_EQ(mgr.rtio.Groups()[1].cur, 0);
}

// Each stub's message: class 5, type 16, its subtype, the fields it sets
// (version 2 always) and zeros everywhere else, whatever the caller's
// record held.
TEST_F(Rtio, EachRequestCarriesItsSubtypeAndOnlyItsFields)
{
    RtioReqH_t full = request(33, 1, RTIO_FLAG_ACQUIRE);
    full.h_retrtios = 5;
    full.h_gen = 6;
    full.h_nonrtios = 7;
    full.h_reqerror = 8;
    full.h_clientid = 9;
    full.h_clientipaddr = 10;
    RtioQueryRD_t st;
    RtioQueryRD_v3_t st3;
    static RtClntStatRD_t qos;
    static RtClntStatRD_v3_t qos3;
    struct Row {
        const char *stub;
        std::function<ZrError_t()> call;
        uint16_t subtype;
        RtioReqH_t sent;        // the body expected
    } rows[] = {
        {"FsmReqRt token", [&] { RtioReqH_t q = full; return FsmReqRt(&mi, &parts[1], &q, RTIO_EVT_TOKEN); },
         RTIO_SUB_TOKEN, request(33, 1, RTIO_FLAG_ACQUIRE)},
        {"FsmReqRt", [&] { RtioReqH_t q = full; return FsmReqRt(&mi, &parts[1], &q, 0); }, RTIO_SUB_RESERVE,
         request(33, 1, RTIO_FLAG_ACQUIRE)},
        {"FsmGetRtio", [&] { RtioReqH_t q = full; return FsmGetRtio(&mi, &parts[1], &q, &st); }, RTIO_SUB_QUERY,
         request(0, 1, RTIO_FLAG_ACQUIRE)},
        {"FsmGetRtio_V3", [&] { RtioReqH_t q = full; return FsmGetRtio_V3(&mi, &parts[1], &q, &st3); },
         RTIO_SUB_QUERY_V3, request(0, 1, RTIO_FLAG_ACQUIRE)},
        {"FsmGetClntQos", [&] { return FsmGetClntQos(&node, 2, 17, &qos); }, RTIO_SUB_CLNTQOS, request(0, 2, 0)},
        {"FsmGetClntQos_V3", [&] { return FsmGetClntQos_V3(&node, 2, 17, &qos3); }, RTIO_SUB_CLNTQOS_V3,
         request(0, 2, 0)},
        {"FsmGetRvioItem", [&] { return FsmGetRvioItem(&mi); }, RTIO_SUB_RVIOITEM, request(0, 0, 0)},
    };
    rows[4].sent.h_clientid = 17;
    rows[5].sent.h_clientid = 17;
    for (Row &r : rows) {
        SCOPED_TRACE(r.stub);
        size_t before = RtMessages().size();
        ASSERT_EQ(r.call(), ZR_OK);
        std::vector<SimMsg> msgs = RtMessages();
        ASSERT_EQ(msgs.size(), before + 1);
        const Bytes &got = msgs.back().bytes;
        ASSERT_EQ(got.size(), RTIO_REQ_SIZE);
        zrfsmsg_t h;
        ASSERT_EQ(zrfsmsg_decode(got.data(), got.size(), &h), ZRFSMSG_OK);
        EXPECT_EQ(h.msgclass, MSGCLASS_RTIO);
        EXPECT_EQ(h.type, RTIO_MSGTYPE);
        EXPECT_EQ(h.subtype, r.subtype);
        EXPECT_EQ(h.flags, 0);
        r.sent.h_msgversion = RTIO_MSGVERSION;
        Bytes want(RTIO_REQ_SIZE, 0);
        ASSERT_EQ(zrfsmsg_put_body(RtioReqHFields, r.sent, want.data(), want.size(), RTIO_REQ_SIZE), 0);
        EXPECT_EQ(Bytes(got.begin() + ZRFSMSG_HDR_SIZE, got.end()), Bytes(want.begin() + ZRFSMSG_HDR_SIZE, want.end()));
    }
}

// A refused, failed or short reply ends every request with the manager's
// error or 28, and the caller's record takes nothing from it.
TEST_F(Rtio, FailedRepliesGiveTheirErrorAndChangeNothing)
{
    struct Fault {
        SimAction action;
        ZrError_t want;
    } faults[] = {
        {SIM_REFUSE, ZR_EPERM},           // status 255, extended error 1
        {SIM_FAIL_NOERR, ZR_EGENERIC},    // any other status
        {SIM_HEADER_ONLY, ZR_EGENERIC},   // success without the record
    };
    parts[0].pi_fsmflags = PI_FSM_RVIO;
    rvioitem_t item{};
    item.qos_flags = RVIO_FLAG_IOS;
    item.qos_npgroups = kGroups;
    item.qos_bw[0] = 12;
    mgr.rtio.SetItem(item);
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.action);
        mgr.ClearRules();
        mgr.AddRule(kRtCode, f.action);
        RtioReqH_t q = request(10, 1, RTIO_FLAG_ACQUIRE);
        q.h_retrtios = kUnset;
        EXPECT_EQ(FsmReqRt(&mi, &parts[1], &q, 0), f.want);
        EXPECT_EQ(q.h_retrtios, kUnset);
        RtioQueryRD_t st{};
        st.q_limit = kUnset;
        EXPECT_EQ(FsmGetRtio(&mi, &parts[1], &q, &st), f.want);
        EXPECT_EQ(st.q_limit, kUnset);
        static RtClntStatRD_v3_t qos;
        memset(&qos, 0xab, sizeof qos);
        EXPECT_EQ(FsmGetClntQos_V3(&node, 1, 0, &qos), f.want);
        EXPECT_EQ(qos.q_maxclients, 0u);
        EXPECT_EQ(qos.q_stats[63].qs_rvios_req, 0u);      // cleared before asking
        EXPECT_EQ(FsmGetRvioItem(&mi), f.want);
        EXPECT_EQ(parts[0].pi_rvios, kUnset);
        EXPECT_FALSE(RvioSet());
    }
    mgr.ClearRules();
}

// A reservation the manager does not answer ends after one wait period even
// on a hard mount, and is not sent again; the state machine decides.
TEST_F(Rtio, ReservationIsNotSentAgainAfterATimeout)
{
    SetFlags(FC_HARD, FC_SOFT);
    mgr.AddRule(kRtCode, SIM_DROP);
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    uint64_t t0 = linuxif_monotonic_us();
    RtioReqH_t q = request(10, 1, RTIO_FLAG_ACQUIRE);
    EXPECT_EQ(FsmReqRt(&mi, &parts[1], &q, 0), ZR_ETIME);
    EXPECT_EQ((linuxif_monotonic_us() - t0) / Period(), 1u);
    linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
    // Anything sent again would reach the manager before this round trip.
    ASSERT_EQ(Exchange({}, 0, MSG_WAITREPLY).err, ZR_OK);
    EXPECT_EQ(RtMessages().size(), 1u);
}

// Valid entries land in their own slots, the others stay zero; the older
// form looks only at the first q_maxclients entries, the newer at all 64.
TEST_F(Rtio, ClientStatisticsTakeValidEntriesInTheirSlots)
{
    std::vector<SimRtioGroup> groups = mgr.rtio.Groups();
    groups[2].clients = {
        {0x0a000001, 11, 21, QOS_CLNT_VALID, 31},
        {0x0a000002, 12, 22, 0x1, 32},                  // not valid
        {0x0a000003, 13, 23, QOS_CLNT_VALID | 0x1, 33},
        {0x0a000004, 14, 24, QOS_CLNT_VALID, 34},
        {0x0a000005, 15, 25, QOS_CLNT_VALID, 35},
    };
    groups[2].maxclients = 3;
    mgr.rtio.SetGroups(groups);

    static RtClntStatRD_t v1;
    memset(&v1, 0xab, sizeof v1);
    ASSERT_EQ(FsmGetClntQos(&node, 2, 0, &v1), ZR_OK);
    EXPECT_EQ(v1.q_maxclients, 3u);
    EXPECT_EQ(v1.q_pad0, 0u);
    EXPECT_EQ(v1.q_stats[0].qs_ipaddr, 0x0a000001u);
    EXPECT_EQ(v1.q_stats[0].qs_rtios, 11u);
    EXPECT_EQ(v1.q_stats[0].qs_nonrtios, 21u);
    EXPECT_EQ(v1.q_stats[0].qs_flags, QOS_CLNT_VALID);
    EXPECT_EQ(v1.q_stats[1].qs_ipaddr, 0u);
    EXPECT_EQ(v1.q_stats[2].qs_flags, QOS_CLNT_VALID | 0x1);
    EXPECT_EQ(v1.q_stats[3].qs_ipaddr, 0u);            // beyond q_maxclients
    EXPECT_EQ(v1.q_stats[63].qs_flags, 0u);

    static RtClntStatRD_v3_t v3;
    memset(&v3, 0xab, sizeof v3);
    ASSERT_EQ(FsmGetClntQos_V3(&node, 2, 0, &v3), ZR_OK);
    EXPECT_EQ(v3.q_maxclients, 3u);
    std::vector<uint32_t> addrs, rvios;
    for (const QosClntStat_v3_t &e : v3.q_stats) {
        addrs.push_back(e.qs_ipaddr);
        rvios.push_back(e.qs_rvios_req);
    }
    std::vector<uint32_t> want_addrs(RTIO_MAXCLIENTS, 0), want_rvios(RTIO_MAXCLIENTS, 0);
    for (uint32_t i : {0u, 2u, 3u, 4u}) {
        want_addrs[i] = 0x0a000001 + i;
        want_rvios[i] = 31 + i;
    }
    EXPECT_EQ(addrs, want_addrs);
    EXPECT_EQ(rvios, want_rvios);

    // Entries from a client index on.
    ASSERT_EQ(FsmGetClntQos_V3(&node, 2, 3, &v3), ZR_OK);
    EXPECT_EQ(v3.q_stats[0].qs_ipaddr, 0x0a000004u);
    EXPECT_EQ(v3.q_stats[1].qs_ipaddr, 0x0a000005u);
    EXPECT_EQ(v3.q_stats[2].qs_ipaddr, 0u);
}

// 100 megabytes per second on a group of 4 disks, breadth 16 blocks and
// 4096-byte blocks is 400 operations per second (104857600 / 262144). The
// stripe's size and the numerator are 64-bit; a stripe of no size stores
// nothing; a rate beyond the field holds at its largest value.
TEST_F(Rtio, ReservedRateConversion)
{
    struct Row {
        int partnum;
        uint32_t mb, ios;
        uint32_t depth, breadth, blocksize;
        ZrError_t want;
        int32_t rvios;
    } rows[] = {
        {0, 100, 0, 4, 16, 4096, ZR_OK, 400},
        {1, 1, 0, 4, 16, 4096, ZR_OK, 4},
        {2, 100, 55, 4, 16, 4096, ZR_OK, 55},                    // a rate in operations wins
        {0, 0, 0, 4, 16, 4096, ZR_OK, 0},
        // 256 x 4096 x 4096 is 2^32: a 32-bit divisor would be 0.
        {1, 65536, 0, 256, 4096, 4096, ZR_OK, 16},
        // 2^52 / 512 does not fit 32 bits; cut to its low bits it would be negative.
        {2, 0xffffffffu, 0, 1, 1, 512, ZR_OK, 0x7fffffff},
        {0, 0, 0x80000000u, 4, 16, 4096, ZR_OK, 0x7fffffff},
        // A stripe beyond 64 bits is larger than any numerator.
        {1, 0xffffffffu, 0, 0xffffffffu, 0xffffffffu, 0xffffffffu, ZR_OK, 0},
        {2, 100, 0, 0, 16, 4096, ZR_EINVAL, kUnset},
        {2, 100, 0, 4, 0, 4096, ZR_EINVAL, kUnset},
        {2, 100, 0, 4, 16, 0, ZR_EINVAL, kUnset},
        {-1, 0, 5, 4, 16, 4096, ZR_EINVAL, kUnset},
        {3, 0, 5, 4, 16, 4096, ZR_EINVAL, kUnset},               // not below the mount's count
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.partnum << " " << r.mb << " MB/s " << r.ios << " ios " << r.depth
                                        << "x" << r.breadth << "x" << r.blocksize);
        for (PartInfo_t &p : parts) {
            p.pi_rvios = kUnset;
            p.pi_depth = r.depth;
            p.pi_breadth = r.breadth;
        }
        mi.mi_attr.fsblocksize = r.blocksize;
        EXPECT_EQ(Store_Rvios(&mi, r.partnum, r.mb, r.ios), r.want);
        int slot = r.partnum >= 0 ? r.partnum : 0;
        EXPECT_EQ(parts[slot].pi_rvios, r.want == ZR_OK ? r.rvios : kUnset);
    }
    ptab[1] = nullptr;      // a group without its record
    EXPECT_EQ(Store_Rvios(&mi, 1, 0, 5), ZR_EINVAL);
}

// The reservation item fetched at mount: each group that takes
// reservations gets its rate (or the one rate for all), the others 0; an
// empty item changes nothing; an item for another count, for more groups
// than it has rates, or a mount with an empty slot store nothing.
TEST_F(Rtio, ReservationItemStoresEachGroupsRate)
{
    struct Row {
        const char *what;
        int32_t flags;
        uint32_t npgroups;          // the item's
        uint32_t mount_groups;
        std::vector<uint32_t> bw;
        std::vector<uint32_t> fsmflags;
        int empty_slot;             // -1: none
        ZrError_t want;
        bool set;
        std::vector<int32_t> rvios;
    } rows[] = {
        {"operations each", RVIO_FLAG_IOS, 3, 3, {10, 20, 30}, {PI_FSM_RVIO, 0, PI_FSM_RVIO}, -1, ZR_OK, true,
         {10, 0, 30}},
        {"one for all", RVIO_FLAG_IOS | RVIO_FLAG_ONE, 3, 3, {7, 20, 30}, {PI_FSM_RVIO, 0, PI_FSM_RVIO | 0x1}, -1,
         ZR_OK, true, {7, 0, 7}},
        {"megabytes", 0, 3, 3, {100, 50, 1}, {PI_FSM_RVIO, 0, PI_FSM_RVIO}, -1, ZR_OK, true, {400, 0, 4}},
        {"megabytes, one for all", RVIO_FLAG_ONE, 3, 3, {100}, {PI_FSM_RVIO, PI_FSM_RVIO, PI_FSM_RVIO}, -1, ZR_OK,
         true, {400, 400, 400}},
        {"empty item", RVIO_FLAG_IOS, 0, 3, {10, 20, 30}, {PI_FSM_RVIO, PI_FSM_RVIO, PI_FSM_RVIO}, -1, ZR_OK, false,
         {kUnset, kUnset, kUnset}},
        {"another count", RVIO_FLAG_IOS, 2, 3, {10, 20}, {PI_FSM_RVIO, PI_FSM_RVIO, PI_FSM_RVIO}, -1, ZR_EGENERIC,
         false, {kUnset, kUnset, kUnset}},
        {"more groups than rates", RVIO_FLAG_IOS | RVIO_FLAG_ONE, 65, 65, {10}, {PI_FSM_RVIO}, -1, ZR_EGENERIC,
         false, {kUnset, kUnset, kUnset}},
        {"empty slot", RVIO_FLAG_IOS, 3, 3, {10, 20, 30}, {PI_FSM_RVIO, PI_FSM_RVIO, PI_FSM_RVIO}, 1, ZR_EINVAL,
         false, {kUnset, kUnset, kUnset}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (size_t i = 0; i < kRoom; i++) {
            ptab[i] = &parts[i];
            parts[i].pi_rvios = kUnset;
            parts[i].pi_fsmflags = i < r.fsmflags.size() ? r.fsmflags[i] : PI_FSM_RVIO;
        }
        if (r.empty_slot >= 0)
            ptab[r.empty_slot] = nullptr;
        mi.mi_npgroups = r.mount_groups;
        mi.mi_mountoptions = 0;
        rvioitem_t item{};
        item.qos_flags = r.flags;
        item.qos_npgroups = r.npgroups;
        for (size_t i = 0; i < r.bw.size(); i++)
            item.qos_bw[i] = r.bw[i];
        mgr.rtio.SetItem(item);
        EXPECT_EQ(FsmGetRvioItem(&mi), r.want);
        EXPECT_EQ(RvioSet(), r.set);
        EXPECT_EQ(Rates(3), r.rvios);
    }
}

// A group that takes megabytes but has no stripe size keeps its rate and
// fails the item, once every other group has its rate.
TEST_F(Rtio, ReservationItemReportsAGroupItCannotConvert)
{
    for (PartInfo_t &p : parts)
        p.pi_fsmflags = PI_FSM_RVIO;
    parts[0].pi_depth = 0;
    rvioitem_t item{};
    item.qos_npgroups = kGroups;
    item.qos_bw[0] = 100;
    item.qos_bw[1] = 100;
    item.qos_bw[2] = 1;
    mgr.rtio.SetItem(item);
    kt::clear_log();
    EXPECT_EQ(FsmGetRvioItem(&mi), ZR_EINVAL);
    EXPECT_EQ(Rates(3), (std::vector<int32_t>{kUnset, 400, 4}));
    EXPECT_TRUE(RvioSet());
    EXPECT_EQ(kt::count_log("Stripe group 0 has no stripe size"), 1);
}

// --- Callbacks ---------------------------------------------------------------

// A callback as the manager sends it, every field filled.
Bytes callback_msg(uint32_t sg, uint64_t cookie)
{
    RtioReqH_t cb{};
    cb.h_stdmsg = {RTIO_REQ_SIZE, MSGCLASS_RTIO, RTIO_MSGTYPE, 0, 0, RTIO_SUB_CALLBACK, 0, cookie};
    cb.h_rtios = 25;
    cb.h_sg = sg;
    cb.h_flags = RTIO_FLAG_ACQUIRE;
    cb.h_msgversion = 3;
    cb.h_retrtios = 4;
    cb.h_gen = 0x0102030405060708ull;
    cb.h_nonrtios = 5;
    cb.h_fsmrtiocur = 6;
    cb.h_reqerror = 7;
    cb.h_clientid = 8;
    cb.h_clientipaddr = 9;
    Bytes m(RTIO_REQ_SIZE, 0);
    EXPECT_EQ(zrfsmsg_encode(&cb.h_stdmsg, m.data(), m.size()), ZRFSMSG_OK);
    EXPECT_EQ(zrfsmsg_put_body(RtioReqHFields, cb, m.data(), m.size(), RTIO_REQ_SIZE), 0);
    return m;
}

Bytes body_bytes(const RtioReqH_t &r)
{
    Bytes m(RTIO_REQ_SIZE, 0);
    EXPECT_EQ(zrfsmsg_put_body(RtioReqHFields, r, m.data(), m.size(), RTIO_REQ_SIZE), 0);
    return Bytes(m.begin() + ZRFSMSG_HDR_SIZE, m.end());
}

// The client's answers to callbacks, as the manager received them.
std::vector<RtioReqH_t> answers(SimManager &mgr)
{
    std::vector<RtioReqH_t> out;
    for (const SimMsg &m : mgr.Messages()) {
        RtioReqH_t a;
        if (m.code != kRtCode || zrfsmsg_get_body(RtioReqHFields, &a, m.bytes.data(), m.bytes.size(), RTIO_REQ_SIZE))
            continue;
        (void)zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &a.h_stdmsg);
        if (a.h_stdmsg.flags & ZRFSMSG_FLAG_REPLY)
            out.push_back(a);
    }
    return out;
}

// The callback is answered with its cookie and its five fields (nothing
// else), then handed with the group's lock held to the handler of the
// group's state as event 4 with the decoded record.
TEST_F(Rtio, CallbackIsAnsweredThenHandedToTheGroupsState)
{
    parts[1].pi_state = kState;
    ASSERT_TRUE(Push(callback_msg(1, 0xa1a2a3a4a5a6a7a8ull)));
    ASSERT_TRUE(wait_until([&] { return state_calls() == 1; }, kWaitBound, "the state handler"));
    ASSERT_EQ(Exchange({}, 0, MSG_WAITREPLY).err, ZR_OK);     // the answer is in before this
    std::vector<RtioReqH_t> a = answers(mgr);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].h_stdmsg.msgclass, MSGCLASS_RTIO);
    EXPECT_EQ(a[0].h_stdmsg.type, RTIO_MSGTYPE);
    EXPECT_EQ(a[0].h_stdmsg.subtype, RTIO_SUB_CALLBACK);
    EXPECT_EQ(a[0].h_stdmsg.flags, ZRFSMSG_FLAG_REPLY);
    EXPECT_EQ(a[0].h_stdmsg.length, RTIO_REQ_SIZE);
    EXPECT_EQ(a[0].h_stdmsg.msg_cookie, 0xa1a2a3a4a5a6a7a8ull);
    RtioReqH_t want{};
    want.h_rtios = 25;
    want.h_sg = 1;
    want.h_flags = RTIO_FLAG_ACQUIRE;
    want.h_msgversion = 3;
    want.h_gen = 0x0102030405060708ull;
    EXPECT_EQ(body_bytes(a[0]), body_bytes(want));

    std::lock_guard<std::mutex> g(g_state_mu);
    const StateCall &c = g_state_calls[0];
    EXPECT_EQ(c.pi, &parts[1]);
    EXPECT_EQ(c.event, RTIO_EVT_CALLBACK);
    EXPECT_EQ(c.error, ZR_OK);
    EXPECT_TRUE(c.locked);
    EXPECT_EQ(c.cb.h_rtios, 25);
    EXPECT_EQ(c.cb.h_gen, 0x0102030405060708ull);
    EXPECT_EQ(c.cb.h_reqerror, 7);
    EXPECT_EQ(c.cb.h_stdmsg.msg_cookie, 0xa1a2a3a4a5a6a7a8ull);
}

// The stand-in manager's own callbacks: a new generation each, with the
// group's non-real-time rate; every one is answered.
TEST_F(Rtio, ManagerCallsBackWithNewGenerations)
{
    parts[1].pi_state = kState;
    uint64_t c1 = CallBack(1, RTIO_FLAG_ACQUIRE);
    uint64_t c2 = CallBack(1, RTIO_FLAG_RELEASE);
    ASSERT_NE(c1, 0u);
    ASSERT_NE(c2, c1);
    EXPECT_EQ(CallBack(kGroups, RTIO_FLAG_ACQUIRE), 0u);
    ASSERT_TRUE(wait_until([&] { return state_calls() == 2; }, kWaitBound, "both callbacks"));
    ASSERT_TRUE(wait_until([&] { return answers(mgr).size() == 2; }, kWaitBound, "both answers"));
    std::vector<RtioReqH_t> a = answers(mgr);
    std::sort(a.begin(), a.end(), [](const RtioReqH_t &x, const RtioReqH_t &y) { return x.h_gen < y.h_gen; });
    EXPECT_EQ(a[0].h_stdmsg.msg_cookie, c1);
    EXPECT_EQ(a[0].h_gen, 1u);
    EXPECT_EQ(a[0].h_flags, RTIO_FLAG_ACQUIRE);
    EXPECT_EQ(a[0].h_rtios, 40);
    EXPECT_EQ(a[1].h_stdmsg.msg_cookie, c2);
    EXPECT_EQ(a[1].h_gen, 2u);
    EXPECT_EQ(a[1].h_flags, RTIO_FLAG_RELEASE);
    EXPECT_EQ(mgr.rtio.Groups()[1].gen, 2u);
}

// Callbacks that reach no state: dropped by the group (no answer, nothing
// logged as failed), for a group the mount does not have or has no record
// of, and when the answer cannot be sent (logged both times).
TEST_F(Rtio, CallbacksThatReachNoState)
{
    parts[1].pi_state = kState;
    parts[2].pi_state = kState;
    struct Row {
        const char *what;
        std::function<void()> setup;
        uint32_t sg;
        std::vector<std::string> logs;
        bool cannot_send;
    } rows[] = {
        {"dropped", [&] { parts[1].pi_status = PI_STATUS_RTIO_NOCALLBACK; }, 1,
         {"Dropping callback on stripe group 1"}, false},
        {"bogus group", [] {}, 7,
         {"Bogus partition group index 7 received on callback",
          "Can not send callback to FSM for filesystem 'qvfs1', zrfs error 'Invalid argument' (11)"},
         false},
        {"no record", [&] { ptab[2] = nullptr; }, 2,
         {"Bogus partition group index 2 received on callback",
          "Can not send callback to FSM for filesystem 'qvfs1', zrfs error 'Invalid argument' (11)"},
         false},
        {"answer not sent",
         [&] {
             parts[0].pi_state = kState;
             linuxif_test_fault_arm(LINUXIF_FAULT_SOCK_SEND, 0, 1);
         },
         0, {}, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        kt::clear_log();
        r.setup();
        ASSERT_TRUE(Push(callback_msg(r.sg, 77)));
        const char *fail = "Can not send callback to FSM for filesystem 'qvfs1', zrfs error '";
        for (const std::string &l : r.logs) {
            ASSERT_TRUE(wait_until([&] { return kt::count_log(l) == 1; }, kWaitBound, l.c_str()));
        }
        if (r.cannot_send) {
            ASSERT_TRUE(wait_until([&] { return kt::count_log(fail) == 1; }, kWaitBound, "the failed answer"));
            EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_SOCK_SEND), 1u);
        } else if (r.logs.size() == 1) {
            EXPECT_EQ(kt::count_log(fail), 0);
        }
        ASSERT_EQ(Exchange({}, 0, MSG_WAITREPLY).err, ZR_OK);
        EXPECT_TRUE(answers(mgr).empty());
        EXPECT_EQ(state_calls(), 0u);
    }
}

} // namespace
