// Coordinator, service and id lists: from the stand-in port mapper, through
// the fallback walk, and the decoders' checks on hand-made replies.
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <string>
#include "libfsmcomm/fsmpm.h"
#include "pmtest.h"
#include "sim/sim.h"

using namespace fsmtest;
using Bytes = std::vector<uint8_t>;

namespace {

// The pid and port follow from the type: an FSM service, type 1, gets pid 101 and port 6001, which
// the tests check. Services of one type therefore share both, and only the names tell them apart.
SimPortMapper::Service Svc(const char *name, const char *cluster, const char *addom, uint16_t type, bool local = true)
{
    SimPortMapper::Service s;
    s.name = name;
    s.cluster = cluster;
    s.addom = addom;
    s.type = type;
    s.local = local;
    s.pid = 100 + type;
    s.port = 6000 + type;
    s.addr = Mapped("10.0.0.1");
    s.is_managed = 1;
    return s;
}

class PmLists : public PmFixture {
protected:
    void AddThree()
    {
        // The one service with local state, so a test can tell an entry that carries it from those
        // whose pse_lpm stays null.
        auto a = Svc("fsA", "c1", "d1", SVC_TYPE_FSM);
        a.has_lpm = true;
        a.lpm.state = 3;
        a.lpm.launch_count = 2;
        pm.AddService(a);
        // Registered as not local, so it shows up in the full list and is left out of the local
        // one.
        pm.AddService(Svc("cli", "c1", "d1", SVC_TYPE_CLIENT, false));
        // Empty cluster and domain names put this service in a group of its own, which Names()
        // renders as "/:fsB".
        pm.AddService(Svc("fsB", "", "", SVC_TYPE_FSM));
    }
};

// Flattens the two-level list in list order, one "cluster/domain:name" string per entry. Two
// neighbouring nodes with the same names look like one here, so a test that cares about the
// grouping has to count the nodes itself.
std::vector<std::string> Names(const pm_svc_list_head_t *h)
{
    std::vector<std::string> out;
    for (auto *c = h->first; c; c = c->next)
        for (auto *e = c->psl_entry; e; e = e->next)
            out.push_back(std::string(c->psl_cluster_name) + "/" + c->psl_addom_name + ":" + e->pse_svcname);
    return out;
}

// Replies built with the port-map codec from lists in the decoded form; a
// malformed reply is a valid one with one record's field changed.
template <typename Head>
Bytes Encode(size_t at, const Head *h, int (*encode)(const Head *, ZrByteWriter &))
{
    // The records start at offset at; everything before it stays zero, as the decoders' checks
    // under test are about the records.
    Bytes r(FSMPM_LIST_REPLY_SIZE, 0);
    ZrByteWriter w(r.data(), r.size());
    w.seek(at);
    EXPECT_EQ(encode(h, w), 0);
    // Cutting the reply to what was written puts its end right behind the last record. The size
    // checks depend on that: one more byte in a record's size field must already reach past the
    // end.
    r.resize(w.pos);
    return r;
}
// Decodes the record at offset at, lets change edit it and encodes it back over the same bytes, so
// the reply keeps its length and its other records. Both codec functions must belong to the record
// type found at that offset. A caller passing a bare lambda has to name T, since it cannot be
// deduced through std::function.
template <typename T>
void Alter(Bytes &b, size_t at, void (*decode)(ZrByteReader &, T *), void (*encode)(const T *, ZrByteWriter &),
           const std::function<void(T &)> &change)
{
    ZrByteReader r(b.data() + at, b.size() - at);
    T rec;
    decode(r, &rec);
    change(rec);
    ZrByteWriter w(b.data() + at, b.size() - at);
    encode(&rec, w);
}

// One service list: a cluster without names holding one entry with the
// given addresses.
struct SvcFixture {
    // Room for two addresses, so a caller may give at most two pairs. The structures below point
    // at each other inside this object; a copy would still point into the original.
    pm_svc_addr_t addrs[2] = {};
    pm_svc_entry_t entry = {};
    pm_svc_list_t cluster = {};
    pm_svc_list_head_t head = {};
    char name[8] = "svc";
    char none[1] = "";
    SvcFixture(std::initializer_list<std::pair<uint16_t, uint8_t>> types_and_last, uint16_t pri = 0)
    {
        // Points at the link to fill next, first the entry's own and then that of the address just
        // added, so the addresses keep the order given and an empty list leaves pse_addr null.
        pm_svc_addr_t **next = &entry.pse_addr;
        size_t i = 0;
        for (auto &t : types_and_last) {
            addrs[i].psa_type = t.first;
            addrs[i].psa_port = 9000;
            addrs[i].psa_addr.s6_addr[10] = addrs[i].psa_addr.s6_addr[11] = 0xff;
            addrs[i].psa_addr.s6_addr[15] = t.second;
            *next = &addrs[i];
            next = &addrs[i++].next;
        }
        entry.pse_svcname = name;
        entry.pse_is_managed = 1;
        entry.pse_svc_pri = pri;
        entry.pse_type = 1;
        entry.pse_pid = 42;
        cluster.psl_cluster_name = none;
        cluster.psl_addom_name = none;
        cluster.psl_entry = &entry;
        head.first = &cluster;
    }
    // The reply owns its bytes, so it may outlive the fixture; the tests call this on a temporary.
    Bytes Reply() const { return Encode(FSMPMGEN_OFF_NMSG, &head, FsmPMEncodeSvcList); }
};

// Runs a print function on a memory stream and returns what it wrote. fn is a plain function
// pointer, so a lambda passed here cannot capture; what it prints has to come in through arg.
std::string Capture(void (*fn)(FILE *, const void *), const void *arg)
{
    char *text = nullptr;
    size_t n = 0;
    FILE *f = open_memstream(&text, &n);
    fn(f, arg);
    // Closing flushes the stream and settles text and n, so the string may only be built after it.
    // The buffer is then the caller's to free.
    fclose(f);
    std::string s(text, n);
    free(text);
    return s;
}

}  // namespace

TEST_F(PmLists, ServiceListFromTheStandIn)
{
    AddThree();
    pm_svc_list_head_t *h = nullptr;
    ASSERT_EQ(FsmPMGetSvcList(fd, &h, why, sizeof why, 0, nullptr, nullptr, nullptr), 0) << why;
    // Entries come back in the order they were added, and the service without names is kept rather
    // than dropped.
    EXPECT_EQ(Names(h), (std::vector<std::string>{"c1/d1:fsA", "c1/d1:cli", "/:fsB"}));
    auto *e = h->first->psl_entry;
    EXPECT_EQ(e->pse_type, SVC_TYPE_FSM);
    EXPECT_EQ(e->pse_pid, 101u);
    ASSERT_NE(e->pse_lpm, nullptr);
    EXPECT_EQ(e->pse_lpm->lpm_state, 3);
    EXPECT_EQ(e->pse_lpm->lpm_launch_count, 2u);
    ASSERT_NE(e->pse_addr, nullptr);
    EXPECT_EQ(e->pse_addr->psa_port, 6001);
    EXPECT_EQ(e->pse_addr->psa_addr.s6_addr[12], 10);
    // An entry without local state has a null pointer, not a zeroed record.
    EXPECT_EQ(e->next->pse_lpm, nullptr);
    FsmPMFreeSvcList(h);

    // Filters travel little-endian in the request.
    ASSERT_EQ(FsmPMGetSvcList(fd, &h, why, sizeof why, SVC_TYPE_FSM, "d1", "c1", "fsA"), 0);
    EXPECT_EQ(Names(h), (std::vector<std::string>{"c1/d1:fsA"}));
    FsmPMFreeSvcList(h);
    auto req = pm.Messages().back().bytes;
    const uint8_t want[] = {1, 0, 14, 0, 3, 0, 17, 0, 3, 0, 20, 0, 4, 0, 'd', '1', 0, 'c', '1', 0, 'f', 's', 'A', 0};
    EXPECT_EQ(memcmp(req.data() + FSMPM_OFF_MSG, want, sizeof want), 0);

    ASSERT_EQ(FsmPMGetLclSvcList(fd, &h, why, sizeof why, 0, nullptr, nullptr, nullptr), 0);
    // "cli" is missing because it was added as not local.
    EXPECT_EQ(Names(h), (std::vector<std::string>{"c1/d1:fsA", "/:fsB"}));
    EXPECT_EQ(pm.Messages().back().code, uint32_t{PORTMAP_GET_LCL_SVC_LIST});
    FsmPMFreeSvcList(h);

    // Nothing registered: the reply ends at byte 32, an empty list.
    SimPortMapper empty;
    ASSERT_EQ(empty.Start(), 0);
    int s = ConnectLoopback(empty.Port());
    ASSERT_EQ(FsmPMGetSvcList(s, &h, why, sizeof why, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(h->first, nullptr);
    FsmPMFreeSvcList(h);
    close(s);
    // A null result pointer is refused with a message of its own instead of being written through.
    EXPECT_EQ(FsmPMGetSvcList(fd, nullptr, why, sizeof why, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(why, "received NULL pointer");
}

TEST_F(PmLists, FallbackWalkGroupsByClusterAndDomain)
{
    AddThree();
    // Same cluster and domain as the first two, but added after "fsB", so the walk meets it once
    // the group has already changed.
    pm.AddService(Svc("fsC", "c1", "d1", SVC_TYPE_FSM));
    // Refusing the list request is what sends the client to the walk. The rule has no use count
    // and still holds for the later calls in this test.
    pm.AddRule(PORTMAP_GET_SVC_LIST, SIM_REFUSE);
    pm_svc_list_head_t *h = nullptr;
    ASSERT_EQ(FsmPMGetSvcList(fd, &h, why, sizeof why, 0, nullptr, nullptr, nullptr), 0);
    // Consecutive entries of one cluster share a node; a change starts one.
    EXPECT_EQ(Names(h), (std::vector<std::string>{"c1/d1:fsA", "c1/d1:cli", "/:fsB", "c1/d1:fsC"}));
    int nodes = 0;
    for (auto *c = h->first; c; c = c->next)
        nodes++;
    // Three nodes for four entries: fsA and cli share one, fsB has its own, and fsC opens another
    // although its names match the first. Names() alone would not show this.
    EXPECT_EQ(nodes, 3);
    auto *e = h->first->psl_entry;
    EXPECT_EQ(e->pse_is_managed, 1);
    EXPECT_EQ(e->pse_pid, 101u);
    EXPECT_EQ(e->pse_addr->psa_port, 6001);
    FsmPMFreeSvcList(h);
    std::vector<uint32_t> codes;
    for (auto &m : pm.Messages())
        codes.push_back(m.code);
    // One refused list request, then five walk messages: one for each of the four services and a
    // last one that finds the end.
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x33, 0x24, 0x24, 0x24, 0x24, 0x24}));

    // Filters on the walk.
    ASSERT_EQ(FsmPMGetSvcList(fd, &h, why, sizeof why, SVC_TYPE_FSM, "d1", "c1", nullptr), 0);
    // The type filter drops "cli" and the cluster filter drops "fsB", so filtering works on the
    // walk as it does on the full request.
    EXPECT_EQ(Names(h), (std::vector<std::string>{"c1/d1:fsA", "c1/d1:fsC"}));
    FsmPMFreeSvcList(h);

    // The local walk takes the local state.
    pm.AddRule(PORTMAP_GET_LCL_SVC_LIST, SIM_REFUSE);
    ASSERT_EQ(FsmPMGetLclSvcList(fd, &h, why, sizeof why, 0, nullptr, nullptr, "fsA"), 0);
    ASSERT_EQ(Names(h), (std::vector<std::string>{"c1/d1:fsA"}));
    ASSERT_NE(h->first->psl_entry->pse_lpm, nullptr);
    EXPECT_EQ(h->first->psl_entry->pse_lpm->lpm_launch_count, 2u);
    FsmPMFreeSvcList(h);

    // Without the manager list either.
    pm.AddRule(PORTMAP_LIST, SIM_REFUSE);
    // With both ways refused the call fails with a negative code. h still holds the address of the
    // list freed above, so the null check below shows that a failing call resets it.
    EXPECT_EQ(FsmPMGetSvcList(fd, &h, why, sizeof why, 0, nullptr, nullptr, nullptr), -22);
    EXPECT_STREQ(why, "unsupported message");
    EXPECT_EQ(h, nullptr);
}

TEST_F(PmLists, FallbackWalkEndsAndIsCapped)
{
    AddThree();
    pm.AddRule(PORTMAP_GET_SVC_LIST, SIM_REFUSE);
    // A failed reply naming no error ends the list where it is.
    pm.AddRule(PORTMAP_LIST, SIM_ANSWER, 1);
    // The rules for one code apply in the order added: the first walk message is answered, the
    // second fails. The call still returns 0 and keeps the one entry it had.
    pm.AddRule(PORTMAP_LIST, SIM_FAIL_NOERR, 1);
    pm_svc_list_head_t *h = nullptr;
    ASSERT_EQ(FsmPMGetSvcList(fd, &h, why, sizeof why, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Names(h).size(), 1u);
    FsmPMFreeSvcList(h);
    // A failure with an error code is the negated code.
    pm.ClearRules();
    pm.AddRule(PORTMAP_GET_SVC_LIST, SIM_REFUSE);
    pm.AddRule(PORTMAP_LIST, SIM_CLOSE, 1);
    EXPECT_EQ(FsmPMGetSvcList(fd, &h, why, sizeof why, 0, nullptr, nullptr, nullptr), -ECONNRESET);
    close(fd);
    fd = ConnectLoopback(pm.Port());
    // A list that never ends is cut off.
    Bytes r(FSMPM_SIZE, 0);
    // Six bytes take in the terminator. Each walk message gets this same named entry, so no reply
    // ever marks the end.
    memcpy(r.data() + FSMPM_OFF_FSMNAME, "again", 6);
    pm.SetRawReply(PORTMAP_LIST, r);
    ASSERT_EQ(FsmPMGetSvcList(fd, &h, why, sizeof why, 0, nullptr, nullptr, nullptr), 0);
    // Reaching the cap counts as success: the call returns 0 with the entries gathered so far.
    EXPECT_EQ(Names(h).size(), size_t{FSMPM_WALK_MAX});
    FsmPMFreeSvcList(h);
}

TEST_F(PmLists, CoordinatorList)
{
    SimPortMapper::Coord c;
    c.cluster = "c1";
    c.addom = "d1";
    SimPortMapper::CoordEntry e;
    e.id = {0xAA, 0xBB, 0xCC};
    e.flags = 0x11;
    e.addrs = {Mapped("10.0.0.1"), Mapped("10.0.0.2")};
    c.entries.push_back(e);
    // Reuses e for a second entry without an id. The first was stored by value and keeps its three
    // id bytes and two addresses.
    e.id.clear();
    e.addrs = {Mapped("10.0.0.3")};
    c.entries.push_back(e);
    pm.AddCoord(c);
    pm_coord_list_head_t *h = nullptr;
    ASSERT_EQ(FsmPMGetCoordList(fd, &h, why, sizeof why), 0) << why;
    ASSERT_NE(h->first, nullptr);
    EXPECT_STREQ(h->first->pcl_cluster_name, "c1");
    EXPECT_STREQ(h->first->pcl_addom_name, "d1");
    auto *ce = h->first->pcl_entry;
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->pce_idlen, 3);
    EXPECT_EQ(ce->pce_id[2], 0xCC);
    EXPECT_EQ(ce->pce_flags, 0x11u);
    ASSERT_NE(ce->pce_addr, nullptr);
    EXPECT_EQ(ce->pce_addr->pca_naddr, 2u);
    EXPECT_EQ(ce->pce_addr->pca_addr[1].s6_addr[15], 2);
    ASSERT_NE(ce->next, nullptr);
    // An empty id is decoded to a null pointer, so a reader must look at it before using the
    // bytes.
    EXPECT_EQ(ce->next->pce_id, nullptr);
    FsmPMFreeCoordList(h);
    FsmPMFreeCoordList(nullptr);

    // No records at all: the first check fails.
    SimPortMapper empty;
    ASSERT_EQ(empty.Start(), 0);
    int s = ConnectLoopback(empty.Port());
    // Unlike the service list, a coordinator reply without records is an error and not an empty
    // list.
    EXPECT_EQ(FsmPMGetCoordList(s, &h, why, sizeof why), -1);
    EXPECT_STREQ(why, "cluster size check failure");
    close(s);
    pm.AddRule(PORTMAP_GET_NSS_COORD_LIST, SIM_REFUSE);
    // There is no walk to fall back on here: a refusal is the final result, -1, with the request's
    // name put before the message.
    EXPECT_EQ(FsmPMGetCoordList(fd, &h, why, sizeof why), -1);
    EXPECT_STREQ(why, "PORTMAP_GET_NSS_COORD_LIST: unsupported message");
}

TEST(PmListDecode, CoordinatorChecks)
{
    // A cluster without names; one entry without an id; one address.
    in46addr_t one = {};
    pm_coord_addr_t addr = {nullptr, PM_ADDR_IN46, 1, &one};
    pm_coord_entry_t entry = {nullptr, nullptr, 0, 0, &addr};
    pm_coord_list_t cluster = {nullptr, nullptr, nullptr, &entry};
    pm_coord_list_head_t head = {&cluster};
    const Bytes good = Encode(FSMPM_OFF_MSG, &head, FsmPMEncodeCoordList);
    // With no names and no id, the cluster, entry and address records follow each other directly,
    // so each offset is the one before plus that record's fixed part.
    const size_t cl = FSMPM_OFF_MSG, ce = cl + PMCL_FIXED, ca = ce + PMCE_FIXED;
    // Pins that layout, ending in one 16-byte address. If the encoder placed records elsewhere,
    // the changes below would hit the wrong bytes and the cases would prove nothing.
    ASSERT_EQ(good.size(), ca + PMCA_FIXED + 16);

    // This helper and the two after it each start from a fresh copy of the good reply, so every
    // altered case differs from it in one record.
    auto cluster_with = [&](std::function<void(PMCoordListReply_t &)> f) {
        Bytes b = good;
        Alter(b, cl, PMCoordListReplyDecode, PMCoordListReplyEncode, f);
        return b;
    };
    auto entry_with = [&](std::function<void(PMCoordEntry_t &)> f) {
        Bytes b = good;
        Alter(b, ce, PMCoordEntryDecode, PMCoordEntryEncode, f);
        return b;
    };
    auto addr_with = [&](std::function<void(PMCoordAddr_t &)> f) {
        Bytes b = good;
        Alter(b, ca, PMCoordAddrDecode, PMCoordAddrEncode, f);
        return b;
    };
    const struct {
        const char *name;
        Bytes r;
        int rc;
        const char *msg;
    } cases[] = {
        {"good", good, 0, ""},
        {"past", cluster_with([](auto &c) { c.cl_size++; }), -1, "cluster size check failure"},
        {"entry offset", cluster_with([](auto &c) { c.cl_entry_offset = 50; }), -1, "cluster offset check failure"},
        {"entry size", entry_with([](auto &e) { e.ce_size = 11; }), -1, "cluster entry size check failure"},
        {"address type", addr_with([](auto &a) { a.ca_type = 2; }), -1, "unknown address type 2"},
        {"address offset", addr_with([](auto &a) { a.ca_addr_offset = 10; }), -1, "address offset check failure"},
        {"id past addresses",
         entry_with([](auto &e) {
             // The good entry has no id. These values describe one from offset 12 that ends at 52,
             // and the entry's offset check has to refuse it.
             e.ce_id_offset = 12;
             e.ce_id_len = 40;
         }),
         -1, "cluster entry offset check failure"},
        {"short reply", Bytes(100, 0), -1, "cluster size check failure"},
    };
    // why starts empty for each case, so the good one also shows that success writes no message. h
    // starts null, which FsmPMFreeCoordList accepts.
    for (auto &c : cases) {
        char why[256] = "";
        pm_coord_list_head_t *h = nullptr;
        EXPECT_EQ(FsmPMDecodeCoordList(c.r.data(), c.r.size(), &h, why, sizeof why), c.rc) << c.name;
        EXPECT_STREQ(why, c.msg) << c.name;
        FsmPMFreeCoordList(h);
    }
}

TEST(PmListDecode, ServiceChecks)
{
    // An address of another type is skipped; type 1 is taken.
    const Bytes ok = SvcFixture({{2, 8}, {PM_ADDR_IN46, 7}}).Reply();
    char why[256] = "";
    pm_svc_list_head_t *h = nullptr;
    ASSERT_EQ(FsmPMDecodeSvcList(ok.data(), ok.size(), &h, why, sizeof why), 0) << why;
    auto *e = h->first->psl_entry;
    EXPECT_STREQ(e->pse_svcname, "svc");
    ASSERT_NE(e->pse_addr, nullptr);
    EXPECT_EQ(e->pse_addr->psa_addr.s6_addr[15], 7);
    EXPECT_EQ(e->pse_addr->next, nullptr);
    EXPECT_STREQ(h->first->psl_cluster_name, "");
    FsmPMFreeSvcList(h);

    const size_t cl = FSMPMGEN_OFF_NMSG, se = cl + PMCL_FIXED, sa = se + PMSE_FIXED + 4;    // behind "svc"
    Bytes past = ok, eoff = ok, lpm = ok, short20 = SvcFixture({{PM_ADDR_IN46, 9}}).Reply();
    // The cluster record of a service list goes through the same codec as that of a coordinator
    // list.
    Alter<PMSvcListReply_t>(past, cl, PMCoordListReplyDecode, PMCoordListReplyEncode, [](auto &c) { c.cl_size++; });
    Alter<PMSvcListReply_t>(eoff, cl, PMCoordListReplyDecode, PMCoordListReplyEncode,
                            [](auto &c) { c.cl_entry_offset = 7; });
    Alter<PMSvcAddr_t>(short20, sa, PMSvcAddrDecode, PMSvcAddrEncode, [](auto &a) { a.sa_size = 20; });
    // Local state 50 bytes into the 72-byte entry, no address section: it
    // does not fit whole.
    Alter<PMSvcEntry_t>(lpm, se, PMSvcEntryDecode, PMSvcEntryEncode, [](auto &s) {
        // Offset 50 is within both bounds the expected message prints, not below 20 and not 72 or
        // more. What fails is the length: 22 bytes are left up to 72, too few for the local state.
        s.sv_lpm_offset = 50;
        // Without an address section, the end of the entry is the limit the local state is
        // measured against.
        s.sv_addr_offset = 0;
    });
    // Some messages go on with sizes taken from the reply, so the cases compare the start of the
    // text rather than the whole.
    const struct {
        const char *name;
        Bytes r;
        const char *prefix;
    } cases[] = {
        {"size one past the end", past, "cluster size check failure ("},
        {"entry offset", eoff, "entry offset check failure (7 < 8"},
        {"in46 size", short20, "in46 address size check failure ("},
        {"local state", lpm, "local portmap entry offset check failure (50 < 20 || 50 >= 72)"},
    };
    for (auto &c : cases) {
        // Cleared for every case, so the null check at the end of the loop shows that a failed
        // decode hands out no list.
        h = nullptr;
        EXPECT_EQ(FsmPMDecodeSvcList(c.r.data(), c.r.size(), &h, why, sizeof why), -1) << c.name;
        EXPECT_EQ(std::string(why).rfind(c.prefix, 0), 0u) << c.name << ": " << why;
        EXPECT_EQ(h, nullptr);
    }
}

TEST(PmListDecode, IdListChecks)
{
    pm_svc_addr_t a = {};
    a.psa_type = PM_ADDR_IN46;
    a.psa_port = 9000;
    a.psa_addr.s6_addr[10] = a.psa_addr.s6_addr[11] = 0xff;
    a.psa_addr.s6_addr[15] = 5;
    pm_id_list_head_t list = {&a};
    const Bytes r = Encode(FSMPMGEN_OFF_NMSG, &list, FsmPMEncodeIdList);
    char why[256] = "";
    pm_id_list_head_t *h = nullptr;
    ASSERT_EQ(FsmPMDecodeIdList(r.data(), r.size(), &h, why, sizeof why), 0);
    ASSERT_NE(h->first, nullptr);
    EXPECT_EQ(h->first->psa_addr.s6_addr[15], 5);
    EXPECT_EQ(h->first->psa_port, 9000);
    std::string out = Capture([](FILE *f, const void *p) { FsmPMPrintIdList(static_cast<const pm_id_list_head_t *>(p), f); }, h);
    // The address is stored IPv4-mapped and printed in dotted form, without the mapped prefix.
    EXPECT_EQ(out, "    0.0.0.5:9000\n");
    FsmPMFreeIdList(h);

    Bytes big = r, off = r;
    // The reply ends with the id record, so one byte more in its size runs past the end.
    Alter<PMIdReply_t>(big, FSMPMGEN_OFF_NMSG, PMIdReplyDecode, PMIdReplyEncode, [](auto &i) { i.id_size++; });
    EXPECT_EQ(FsmPMDecodeIdList(big.data(), big.size(), &h, why, sizeof why), -1);
    EXPECT_EQ(std::string(why).rfind("id size check failure (", 0), 0u);
    // Offset 3 is one below the smallest allowed, 4, and so trips the first half of the check; the
    // second half bounds it at 28.
    Alter<PMIdReply_t>(off, FSMPMGEN_OFF_NMSG, PMIdReplyDecode, PMIdReplyEncode, [](auto &i) { i.id_addr_offset = 3; });
    EXPECT_EQ(FsmPMDecodeIdList(off.data(), off.size(), &h, why, sizeof why), -1);
    EXPECT_STREQ(why, "id addr offset check failure (3 < 4 || 3 > 28)");
    // Ends exactly where the id record would begin, so there is nothing to decode and the call
    // must fail.
    Bytes none(FSMPMGEN_OFF_NMSG, 0);
    EXPECT_EQ(FsmPMDecodeIdList(none.data(), none.size(), &h, why, sizeof why), -1);
}

TEST_F(PmLists, IdListFromTheStandIn)
{
    pm.AddHostAddr(Mapped("10.1.1.1"), 0);
    pm.AddHostAddr(Mapped("10.1.1.2"), 0);
    pm_id_list_head_t *h = nullptr;
    ASSERT_EQ(FsmPMGetIdList(fd, &h, why, sizeof why), 0) << why;
    ASSERT_NE(h->first, nullptr);
    ASSERT_NE(h->first->next, nullptr);
    EXPECT_EQ(h->first->next->psa_addr.s6_addr[15], 2);
    FsmPMFreeIdList(h);
}

TEST(PmListNames, ExtractEmbeddedCluster)
{
    // "keep" is a marker: a buffer that still holds it after a call was not written to.
    char cl[32] = "keep", ad[32] = "keep";
    char plain[16] = "name";
    EXPECT_EQ(extract_embedded_cluster(plain, cl, sizeof cl, ad, sizeof ad), 0);
    EXPECT_STREQ(cl, "keep");
    EXPECT_STREQ(ad, "keep");

    char nodom[32] = "fs@clus";
    // The name is cut at the '@' in place, so it must be a writable buffer. Without a '/' the
    // domain buffer is left alone, whatever it held.
    EXPECT_EQ(extract_embedded_cluster(nodom, cl, sizeof cl, ad, sizeof ad), 1);
    EXPECT_STREQ(nodom, "fs");
    EXPECT_STREQ(cl, "clus");
    EXPECT_STREQ(ad, "keep");

    char both[32] = "fs@c9/dom";
    // A size of 3 is the tightest fit for "c9" and its terminator.
    EXPECT_EQ(extract_embedded_cluster(both, cl, 3, ad, sizeof ad), 1);
    EXPECT_STREQ(cl, "c9");
    EXPECT_STREQ(ad, "dom");

    char empty[32] = "fs@";
    // An '@' with nothing behind it is still cut off the name, but the result is 0, as for a name
    // without a cluster.
    EXPECT_EQ(extract_embedded_cluster(empty, cl, sizeof cl, ad, sizeof ad), 0);
    EXPECT_STREQ(empty, "fs");

    // Already split: "@..." behind the terminator.
    char split[32] = {'f', 's', 0, '@', 'c', 'x', '/', 'd', 'x', 0};
    // The function looks behind the name's terminator, so a caller's buffer needs defined bytes
    // there. The initializers of the arrays in this test fill the rest with zeros.
    EXPECT_EQ(extract_embedded_cluster(split, cl, sizeof cl, ad, sizeof ad), 1);
    EXPECT_STREQ(cl, "cx");
    EXPECT_STREQ(ad, "dx");
}

TEST(PmListPrint, ServiceListPrintout)
{
    // Priority 0x8005 is printed as 5: the high bit is not part of the number shown.
    Bytes r = SvcFixture({{PM_ADDR_IN46, 7}}, 0x8005).Reply();
    char why[256];
    pm_svc_list_head_t *h = nullptr;
    ASSERT_EQ(FsmPMDecodeSvcList(r.data(), r.size(), &h, why, sizeof why), 0) << why;
    auto *e = h->first->psl_entry;
    // The decoded entry has no local state, so one is attached by hand. It comes from calloc and
    // goes with the list, as nothing else in the test frees it.
    e->pse_lpm = static_cast<pm_svc_lpm_t *>(calloc(1, sizeof(pm_svc_lpm_t)));
    e->pse_lpm->lpm_state = 2;
    e->pse_lpm->lpm_substate = 1;
    e->pse_lpm->lpm_last_change_ts = 0x10;
    e->pse_lpm->lpm_last_op = 4;
    e->pse_lpm->lpm_last_op_ts = 0x20;
    // The three bits add up to 0xb0, the value expected on the printout's last line.
    e->pse_lpm->lpm_flags = 0x10 | 0x80 | 0x20;
    e->pse_lpm->lpm_last_exit_status = 9;
    e->pse_lpm->lpm_last_exit_ts = 0x30;
    e->pse_lpm->lpm_launch_count = 5;
    e->pse_lpm->lpm_core_count = 1;
    e->pse_flags = 1;
    std::string out =
        Capture([](FILE *f, const void *p) { FsmPMPrintSvcList(static_cast<const pm_svc_list_head_t *>(p), f); }, h);
    // Empty cluster and domain names are both printed as "<unnamed>". The text is compared whole,
    // so any change to spacing or line order in the printer shows up here.
    EXPECT_EQ(out, "\nCluster: <unnamed>@<unnamed>\n"
                   "  name: *svc managed=1 pid=42 type=FSM(1) pri=5\n"
                   "    (has full multihome list)\n"
                   "    0.0.0.7:9000\n"
                   "   State: 2 1 0x10\n   Last Admin: 4 0x20\n   Last Termination: signal(9)+core 0x30\n"
                   "   Launches 5, core dumps 1, flags 0xb0\n");
    FsmPMFreeSvcList(h);
    EXPECT_STREQ(FsmPMSvcTypeName(10), "qvstatd");
    // A type without a name gives a fixed text, so the result can be printed without a null check.
    EXPECT_STREQ(FsmPMSvcTypeName(11), "<unknown>");
}
