// The stand-ins' side of proxy-server discovery: the port mapper's probe of
// one address and the manager's registration of a server's listening
// address. The list request itself is answered by sim_admin.cpp from the
// same fixture (SimAdminFixtures::proxies).
#include <cstring>
#include "include/zrpxmsg.h"
#include "sim/sim_handler.h"
#include "sim/sim_manager.h"
#include "sim/sim_portmapper.h"

namespace {

// The probe carries the address record big-endian in the message area
// (include/zrpxmsg.h); the answer is the record updated.
bool pm_probe(SimPmCall &c)
{
    SimPxProbe &p = c.st.kclient.pxprobe;
    PxSrvAddr_internal_t s{};
    ZrByteReader r(c.in.msg, PX_SRVADDR_WIRE_SIZE);
    if (ZrDecodeFields(PxSrvAddrInternalFields, s, r) != 0) {
        c.out.status = 1;
        return true;
    }
    p.seen.emplace_back(c.in.pid, s.sxi_addr.ip_port);
    c.out.status = 0;
    // The answer is the record sent, with the unique and tested bits set or
    // cleared: the client's own connected mark comes back as it was.
    const uint32_t kept = s.sxi_flags & 0x1u;
    s.sxi_flags = kept | p.default_flags;
    for (const SimPxProbeRule &rule : p.rules)
        if (memcmp(&rule.addr, &s.sxi_addr.ip_addr, 16) == 0 && (rule.port == 0 || rule.port == s.sxi_addr.ip_port)) {
            c.out.status = rule.status;
            s.sxi_flags = kept | rule.flags;
            if (rule.new_ndx >= 0)
                s.sxi_new_path_ndx = static_cast<uint16_t>(rule.new_ndx);
            s.sxi_server_id = rule.server_id;
            break;
        }
    s.sxi_server_count = p.server_count;
    s.sxi_remot_ipaddr = s.sxi_addr.ip_addr;
    s.sxi_remot_port = s.sxi_addr.ip_port;
    memset(c.out.msg, 0, sizeof c.out.msg);
    ZrByteWriter w(c.out.msg, sizeof c.out.msg);
    (void)ZrEncodeFields(PxSrvAddrInternalFields, s, w);
    return true;
}

const SimPmHandler kPm[] = {
    {PX_PROBE_TYPE, pm_probe},
};

// A registration adds or replaces the address (same server, address and
// port), a withdrawal removes it; either moves the list's generation.
std::vector<uint8_t> registration(SimMgrCall &c)
{
    std::vector<uint8_t> failed;
    if (simh::scripted_failure(c, &failed))
        return failed;
    ProxyIpInfo_t p{};
    if (!simh::decode(c, ProxyIpInfoFields, &p, PX_REG_SIZE))
        return simh::fail(c, EINVAL);
    c.fx.proxy_regs.push_back(p);
    auto &list = c.fx.proxies;
    for (size_t i = 0; i < list.size(); i++)
        if (memcmp(&list[i].pxipaddr, &p.p_pxipaddr, 16) == 0 && list[i].pxport == p.p_pxport) {
            list.erase(list.begin() + static_cast<long>(i));
            break;
        }
    if (p.p_flags == PX_REG_REGISTER) {
        ATProxyRD_t e{};
        memcpy(e.pxid, p.p_pxid, sizeof e.pxid);
        e.pxipaddr = p.p_pxipaddr;
        e.pxport = p.p_pxport;
        e.pxpmport = p.p_pxpmport;
        e.pxpmflags = p.p_pxpmflags;
        e.windowsize = p.p_windowsize;
        e.sbsize = p.p_sbsize;
        e.sbcount = p.p_sbcount;
        e.ndmons = p.p_ndmons;
        e.xfertimeout = p.p_xfertimeout;
        e.connecttimeout = p.p_connecttimeout;
        list.push_back(e);
    } else if (p.p_flags != PX_REG_WITHDRAW) {
        return simh::fail(c, EINVAL);
    }
    for (size_t i = 0; i < list.size(); i++)
        list[i].id = static_cast<uint32_t>(i);
    c.fx.proxy_gen++;
    std::vector<uint8_t> out = SimReplyFrame(c.req.data(), PX_REG_SIZE);
    memcpy(out.data() + ZRFSMSG_HDR_SIZE, c.req.data() + ZRFSMSG_HDR_SIZE, PX_REG_SIZE - ZRFSMSG_HDR_SIZE);
    return out;
}

const SimMgrHandler kMgr[] = {
    {SimMgrCode(MSGCLASS_FSM, PX_REG_TYPE), registration, PX_REG_SUBTYPE},
};

}  // namespace

const SimPmTable SimPmProxyTable = {kPm, sizeof kPm / sizeof kPm[0]};
const SimMgrTable SimProxyRegTable = {kMgr, sizeof kMgr / sizeof kMgr[0]};
