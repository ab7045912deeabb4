// The ingest-parameter and event-command requests.
#include "client/net/fsmingest.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "include/fsmingestrec.h"

// Sends two kinds of request to the file system manager and turns each answer into a ZrError_t.
// The public functions pack their arguments into a record and pass it to one shared template,
// which builds and encodes the request, prepares the reply buffer, sends, and reads the status
// from the reply. The buffers belong to an Exchange in the public function's frame, so FsmEventCmd
// can still decode the reply body after the send.
extern ModuleLogInfo_t fsmvfs_log;

namespace {
// Both buffers of one exchange, released by the engine's busy rules.
struct Exchange {
    FsmMsgBuf_t *req = nullptr;
    FsmMsgBuf_t *rep = nullptr;
    uint32_t flags = MSG_WAITREPLY;
    // This also runs when exchange fails early, with rep or both pointers still null.
    ~Exchange() { cleanup_msgbufs(req, rep, flags); }
};

template <typename F, typename T>
ZrError_t exchange(FsmConnection_t *f_fc, Exchange *f_x, uint8_t f_type, uint16_t f_subtype, F f_fields, const T &f_rec,
                   uint32_t f_size, uint32_t f_replybody, int f_replyzone)
{
    ZrError_t err = InitGenericRequest(&f_x->req, f_size, 0, ReqNoDataZone, f_type, f_subtype, MSGCLASS_FSM);
    if (err != ZR_OK)
        return err;
    if (zrfsmsg_put_body(f_fields, f_rec, f_x->req->mb_msgaddr, f_x->req->mb_msglen, f_size) != 0)
        return ZR_EGENERIC;
    err = InitFsmReply(&f_x->rep, f_replybody, f_replyzone);
    if (err != ZR_OK)
        return err;
    err = SendFsmMsg(f_fc, f_x->req, f_x->rep, &f_x->flags);
    return err == ZR_OK ? get_msgbuf_error(f_x->rep) : err;
}
}  // namespace

ZrError_t FsmSetIngestParam(FsmConnection_t *f_fsmcom, zrnode_t *, uint64_t f_fencepost_gap, uint64_t f_max_seg_size,
                            uint32_t f_max_seg_age)
{
    VfsSetIngestParamH_t q = {f_fencepost_gap, f_max_seg_size, f_max_seg_age};
    Exchange x;
    return exchange(f_fsmcom, &x, FSM_MSGTYPE_INGESTPARAM, 0, VfsSetIngestParamHFields, q, VFS_INGESTPARAM_SIZE, 0,
                    ReplyNoDataZone);
}

ZrError_t FsmEventCmd(FsmConnection_t *f_fsmcom, int f_cmd, uint64_t f_key, uint32_t f_flags, unsigned long f_addr)
{
    EventCtlReq_t q = {static_cast<uint16_t>(f_cmd), f_flags, f_key};
    Exchange x;
    ZrError_t err = exchange(f_fsmcom, &x, FSM_MSGTYPE_EVENTCMD, static_cast<uint16_t>(f_cmd), EventCtlReqFields, q,
                             EVENTCTL_REQ_SIZE, EVENTCTL_REPLY_ROOM, ReplyDataZone);
    // Commands other than 1 and 3 end here with the status alone; f_addr is not used for them.
    if (err != ZR_OK || (f_cmd != 1 && f_cmd != 3))
        return err;
    const uint8_t *body = nullptr;
    uint32_t bodylen = 0;
    err = get_msgbuf_body(x.rep, KEY_GEN_SIZE, &body, &bodylen);
    if (err != ZR_OK)
        return err;
    key_gen_t kg;
    // Both lengths count from the start of the message, so the header size is added to each.
    if (zrfsmsg_get_body(KeyGenFields, &kg, x.rep->mb_msgaddr, ZRFSMSG_HDR_SIZE + bodylen,
                         size_t{ZRFSMSG_HDR_SIZE} + KEY_GEN_SIZE) != 0)
        return ZR_EGENERIC;
    ZRTRACE(fsmvfs_log, 0x4, "FsmEventCmd metadata gen 0x%x data gen 0x%x", kg.md_gen, kg.data_gen);
    return linuxif_copy_to_user(reinterpret_cast<void *>(f_addr), &kg, sizeof kg) == 0 ? ZR_OK : ZR_EFAULT;
}
