// The stand-ins' answers to a kernel client: one small handler per request,
// in a port-mapper table and a manager table, each decoding its request and
// encoding its reply with the client's own record lists.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "libfsmcomm/fsmpm.h"
#include "sim/sim_handler.h"
#include "sim/sim_manager.h"
#include "sim/sim_portmapper.h"

namespace {

constexpr size_t H = ZRFSMSG_HDR_SIZE;

// ---- port mapper ----

bool pm_register(SimPmCall &c)
{
    SimKcPortMapper &k = c.st.kclient;
    c.out.status = k.reg_status;
    c.out.msg[0] = static_cast<uint8_t>(k.checked_mode);
    if (k.reg_short)
        c.length = FSMPM_OFF_MSG;
    // Kept as a registration, so that the port mapper can drop it.
    c.keep_registration = true;
    return true;
}

// One page of the disk list: the records from the page's first index that
// fit the room the client offers (counted from byte 24), the count of all
// disks, and the list's generation as its checksum.
bool pm_disks(SimPmCall &c)
{
    SimKcPortMapper &k = c.st.kclient;
    uint32_t start = c.in.ordinal & 0x7FFFu;
    if (c.in.ordinal & 0x8000u)
        k.rescans++;
    if (start == 0)
        k.pages = 0;
    int page = k.pages++;
    if (page == k.bump_at)
        c.pm.disk_generation++;
    uint32_t total = static_cast<uint32_t>(c.st.disks.size()) + k.count_extra;
    memset(c.out.fsmname, 0, sizeof c.out.fsmname);
    c.out.status = 0;
    c.out._data32 = c.pm.disk_generation.load();
    c.out.pid = total;
    c.out.port = 0;
    if (c.in.pid == 0)
        return true;            // a rescan alone
    if (total != 0 && start >= total) {
        c.out.status = PORTMAP_STATUS_LAST;
        return true;
    }
    size_t room = c.in.port > FSMPM_OFF_FSMNAME - H ? c.in.port - (FSMPM_OFF_FSMNAME - H) : 0;
    uint32_t most = k.page_records != 0 ? k.page_records : c.in.pid;
    std::vector<uint8_t> body;
    uint16_t n = 0;
    for (size_t i = start; page != k.empty_at && i < c.st.disks.size() && n < most; i++) {
        uint8_t rec[4096];
        size_t len = DskLabelMsgEncode(&c.st.disks[i], rec, sizeof rec);
        if (len == 0 || body.size() + len > room)
            break;
        body.insert(body.end(), rec, rec + len);
        n++;
    }
    c.out.port = n;
    c.tail = std::move(body);
    c.tail_at = FSMPM_OFF_FSMNAME;
    c.length = c.tail_at + c.tail.size() < FSMPM_SIZE ? size_t{FSMPM_SIZE} : c.tail_at + c.tail.size();
    return true;
}

bool pm_nic(SimPmCall &c)
{
    c.out.status = 1;
    for (auto &e : c.st.kclient.nics)
        if (e.first == c.in.fsmname) {
            c.out.status = 0;
            c.out.ipaddr = e.second;
        }
    return true;
}

bool pm_ras(SimPmCall &c)
{
    c.out.status = c.st.kclient.ras_status;
    return true;
}

const SimPmHandler kPm[] = {
    {PORTMAP_KCLIENT_REGISTER, pm_register},
    {PORTMAP_KCLIENT_DISKS, pm_disks},
    {PORTMAP_NIC_IPADDR, pm_nic},
    {PORTMAP_KCLIENT_RAS, pm_ras},
};

// ---- manager ----

std::vector<uint8_t> fail(SimMgrCall &c, uint16_t err)
{
    return SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, err);
}

// A handler behind the scripted failures: a request the fixtures fail is
// answered with its error, any other by the handler.
template <std::vector<uint8_t> (*Handler)(SimMgrCall &)> std::vector<uint8_t> scripted(SimMgrCall &c)
{
    std::vector<uint8_t> f;
    return simh::scripted_failure(c, &f) ? f : Handler(c);
}

// A reply of H + bodysize bytes carrying rec.
template <typename F, typename T> std::vector<uint8_t> reply(SimMgrCall &c, F fields, const T &rec, size_t bodysize)
{
    std::vector<uint8_t> r = SimReplyFrame(c.req.data(), H + bodysize);
    if (zrfsmsg_put_body(fields, rec, r.data(), r.size(), H + bodysize) != 0)
        return fail(c, EIO);
    return r;
}

std::vector<uint8_t> done(SimMgrCall &c) { return SimReplyFrame(c.req.data(), H); }

std::vector<uint8_t> connect(SimMgrCall &c)
{
    FsmConnectV3H_t q;
    if (zrfsmsg_get_body(FsmConnectV3HFields, &q, c.req.data(), c.req.size(), FSMCONNECTV3_SIZE) != 0)
        return fail(c, EINVAL);
    size_t ndisks = (c.req.size() - FSMCONNECTV3_SIZE) / 8;
    FsmConnectV2RD_t rd = {1, static_cast<uint32_t>(c.fx.kclient.caps), 2, c.fx.kclient.inode_stripe_breadth};
    // Each disk identifier is answered with 0 (known), after the record.
    std::vector<uint8_t> r = SimReplyFrame(c.req.data(), H + FSMCONNECT_RD_FIXED + 4 * ndisks);
    if (zrfsmsg_put_body(FsmConnectV2RDFields, rd, r.data(), r.size(), H + FSMCONNECT_RD_FIXED) != 0)
        return fail(c, EIO);
    return r;
}

std::vector<uint8_t> negotiate(SimMgrCall &c)
{
    VopCapNegotiateH_t q;
    if (zrfsmsg_get_body(VopCapNegotiateHFields, &q, c.req.data(), c.req.size(), VOPCAPNEGOTIATE_H_SIZE) != 0)
        return fail(c, EINVAL);
    const SimKcManager &k = c.fx.kclient;
    VopCapNegotiateD_t d = {};
    d.CapsFsm = static_cast<uint32_t>(k.caps);
    d.CapsFsmUpper = static_cast<uint32_t>(k.caps >> 32);
    d.qv_version_code = k.release;
    d.zrroot_cookie = k.root_cookie;
    return reply(c, VopCapNegotiateDFields, d, VOPCAPNEGOTIATE_D_BODY);
}

std::vector<uint8_t> proxy_nego(SimMgrCall &c)
{
    VopVistrelProxNegoH_t q;
    if (zrfsmsg_get_body(VopVistrelProxNegoHFields, &q, c.req.data(), c.req.size(), VOPVISTRELPROXNEGO_H_SIZE) != 0)
        return fail(c, EINVAL);
    const SimKcManager &k = c.fx.kclient;
    VopVistrelProxNegoD_t d = {k.proxy_nego_result, k.client_table_size};
    return reply(c, VopVistrelProxNegoDFields, d, VOPVISTRELPROXNEGO_D_BODY);
}

VfsFsStatRD_t version1(const VfsFsStatV3RD_t &s)
{
    VfsFsStatRD_t v = {};
    v.flags = static_cast<uint16_t>(s.flags);
    v.clients = s.clients;
    v.partgroups = s.partgroups;
    v.devices = s.devices;
    v.fsblocksize = s.fsblocksize;
    v.extent_threshold = s.extent_threshold;
    v.max_affinities = s.max_affinities;
    v.version = s.version;
    v.maxclients = s.maxclients;
    v.mbufsize = s.mbufsize;
    v.fs_eventset = s.fs_eventset;
    v.fstat_epoch = s.fstat_epoch;
    v.nodes_configured = s.nodes_configured;
    v.nodes_free = s.nodes_free;
    v.total_blocks = s.total_blocks;
    v.blocks_free = s.blocks_free;
    return v;
}

// Statistics by the version the subtype asks for; one it does not know is
// answered 14 (function not supported).
std::vector<uint8_t> statistics(SimMgrCall &c)
{
    const SimKcManager &k = c.fx.kclient;
    // What the files hold now is not free: a file's space comes back when
    // it is gone for good.
    VfsFsStatV3RD_t s = k.stat;
    uint64_t used = c.mgr.alloc.UsedBlocks();
    s.blocks_free = s.blocks_free > used ? s.blocks_free - used : 0;
    // The stand-in keeps every change it answered: every create it logged
    // is synced, so the synced position is past the last one (a client
    // replays a create whose position is not below it).
    uint64_t synced = c.mgr.Namespace().Lsn() + 1;
    if (synced > s.last_lsn_synced)
        s.last_lsn_synced = synced;
    switch (c.h.subtype) {
    case FSSTAT_SUBTYPE_V4:
        if (!k.know_v4)
            return fail(c, 14);
        return reply(c, VfsFsStatV3RDFields, s, VFSFSSTAT_V3_BODY);
    case FSSTAT_SUBTYPE_V3:
        if (!k.know_v3)
            return fail(c, 14);
        return reply(c, VfsFsStatV3RDFields, s, VFSFSSTAT_V3_BODY);
    case FSSTAT_SUBTYPE_V1:
        return reply(c, VfsFsStatRDFields<true>, version1(s), VFSFSSTAT_V1_BODY);
    default:
        return fail(c, 14);
    }
}

std::vector<uint8_t> stripe_group(SimMgrCall &c)
{
    VfsFsPartStatH_t q;
    if (zrfsmsg_get_body(VfsFsPartStatHFields, &q, c.req.data(), c.req.size(), VFSFSPARTSTAT_H_SIZE) != 0)
        return fail(c, EINVAL);
    if (q.partnum >= c.fx.kclient.groups.size())
        return fail(c, ENOENT);
    return reply(c, VfsFsPartStatRDFields, c.fx.kclient.groups[q.partnum], VFSFSPARTSTAT_RD_BODY);
}

constexpr uint32_t Fsm(uint8_t type) { return SimMgrCode(MSGCLASS_FSM, type); }

const SimMgrHandler kMgr[] = {
    {Fsm(FSM_MSGTYPE_CONNECT_V3), scripted<connect>},
    {Fsm(FSM_MSGTYPE_VOP), scripted<negotiate>, VOP_CAPNEGOTIATE},
    {Fsm(FSM_MSGTYPE_VOP), scripted<done>, VOP_CLIENTID},
    {Fsm(FSM_MSGTYPE_VOP), scripted<proxy_nego>, VOP_VISTREL_PROXNEGO},
    {Fsm(FSM_MSGTYPE_STATFS), scripted<statistics>, FSSTAT_SUBTYPE_V1},
    {Fsm(FSM_MSGTYPE_STATFS), scripted<statistics>, FSSTAT_SUBTYPE_V3},
    {Fsm(FSM_MSGTYPE_STATFS), scripted<statistics>, FSSTAT_SUBTYPE_V4},
    {Fsm(FSM_MSGTYPE_STATFS), scripted<stripe_group>, FSSTAT_SUBTYPE_PART},
    {SimMgrCode(MSGCLASS_ADMIN, AT_FSSTAT), scripted<statistics>, FSSTAT_SUBTYPE_V3},
    {SimMgrCode(MSGCLASS_ADMIN, AT_FSSTAT), scripted<statistics>, FSSTAT_SUBTYPE_V4},
    {Fsm(FSM_MSGTYPE_DISCONNECT), scripted<done>},
    {Fsm(FSM_MSGTYPE_MOUNTUPDATE), scripted<done>},
};

}  // namespace

const SimPmTable SimPmKclientTable = {kPm, sizeof kPm / sizeof kPm[0]};
const SimMgrTable SimKclientTable = {kMgr, sizeof kMgr / sizeof kMgr[0]};

VfsFsPartStatRD_t SimKcGroup(const char *name, uint64_t total_blocks, uint64_t free_blocks)
{
    VfsFsPartStatRD_t g = {};
    g.total_blocks = total_blocks;
    g.free_blocks = free_blocks;
    g.stripe_breadth = 16;
    g.stripe_depth = 1;
    g.stripe_clusters = 8;
    g.flags = 1;
    g.alloc_type_mask = 0x5;
    g.device_flags = 0x3;
    snprintf(g.partname, sizeof g.partname, "%s", name);
    return g;
}
