// The stand-in manager's answers to what the per-file requests of a kernel
// client send that no other table takes: the latency probe.
#include "include/fsmfsrec.h"
#include "include/zrerror.h"
#include "libutil/zrenv.h"
#include "sim/sim_handler.h"
#include "sim/sim_manager.h"

namespace {

std::vector<uint8_t> latency(SimMgrCall &c)
{
    FsmLatency_t q;
    if (!simh::decode(c, VfsLatencyHFields, &q, VFS_LATENCY_H_SIZE))
        return simh::fail(c, ZR_EINVAL);
    uint64_t now = c.fx.latency_clock_us != 0 ? c.fx.latency_clock_us : ZrMonotonicUsec();
    FsmLatency_t r = {q.lat_version, now, now + 10};
    return simh::reply_fields(c, VfsLatencyRDFields, r, size_t{ZRFSMSG_HDR_SIZE} + VFS_LATENCY_RD_BODY);
}

const SimMgrHandler kExtapi[] = {
    {SimMgrCode(MSGCLASS_FSM, FSM_MSGTYPE_LATENCY), latency},
};

} // namespace

const SimMgrTable SimExtapiTable = {kExtapi, sizeof kExtapi / sizeof kExtapi[0]};
