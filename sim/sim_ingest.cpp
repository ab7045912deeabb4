// The stand-in manager's answers to the ingest-parameter and event-command
// requests: each recorded, one small handler per request.
#include "sim/sim_ingest.h"
#include "include/zrerror.h"
#include "sim/sim_handler.h"
#include "sim/sim_manager.h"

namespace {

std::vector<uint8_t> ingest_param(SimMgrCall &c)
{
    VfsSetIngestParamH_t q;
    if (!simh::decode(c, VfsSetIngestParamHFields, &q, VFS_INGESTPARAM_SIZE))
        return simh::fail(c, ZR_EINVAL);
    // Taken only after the decode, so a malformed request is refused and leaves no trace in the
    // list.
    std::lock_guard<std::mutex> g(c.mgr.ingest.mu);
    c.mgr.ingest.params.push_back(q);
    return SimReplyFrame(c.req.data(), ZRFSMSG_HDR_SIZE);
}

std::vector<uint8_t> event_cmd(SimMgrCall &c)
{
    EventCtlReq_t q;
    // The command is carried twice, in the header's subtype and in the record, and the two must
    // agree.
    if (!simh::decode(c, EventCtlReqFields, &q, EVENTCTL_REQ_SIZE) || q.dedup_cmd != c.h.subtype)
        return simh::fail(c, ZR_EINVAL);
    std::lock_guard<std::mutex> g(c.mgr.ingest.mu);
    c.mgr.ingest.commands.push_back(q);
    // Commands other than 1 and 3 are acknowledged with a bare header.
    if (q.dedup_cmd != 1 && q.dedup_cmd != 3)
        return SimReplyFrame(c.req.data(), ZRFSMSG_HDR_SIZE);
    // Encoded while the lock is still held, because a test may be changing the answer.
    return simh::reply_fields(c, KeyGenFields, c.mgr.ingest.answer, size_t{ZRFSMSG_HDR_SIZE} + KEY_GEN_SIZE);
}

constexpr uint32_t Code(uint8_t type) { return SimMgrCode(MSGCLASS_FSM, type); }

const SimMgrHandler kIngest[] = {
    {Code(FSM_MSGTYPE_INGESTPARAM), ingest_param},
    {Code(FSM_MSGTYPE_EVENTCMD), event_cmd},
};

}  // namespace

// The count is computed from the array, so a new request needs only a new row.
const SimMgrTable SimIngestTable = {kIngest, sizeof kIngest / sizeof kIngest[0]};
