// The stand-in manager's change notices and the cookie flush requests.
#include "sim/sim_notice.h"
#include "include/fsmfsrec.h"
#include "sim/sim_handler.h"
#include "sim/sim_manager.h"

namespace {

template <typename F, typename T> std::vector<uint8_t> notice(uint16_t subtype, uint32_t size, uint32_t off, F fields,
                                                              const T &rec)
{
    std::vector<uint8_t> m(size, 0);
    zrfsmsg_t h = {};
    h.length = size;
    h.msgclass = MSGCLASS_FSM;
    h.type = FSM_MSGTYPE_TOKEN;
    h.subtype = subtype;
    (void)zrfsmsg_encode(&h, m.data(), m.size());
    ZrByteWriter w(m.data(), m.size());
    w.seek(off);
    (void)ZrEncodeFields(fields, rec, w);
    return m;
}

// Intent: the batch's cookies are remembered for this connection. Commit:
// the non-zero ones are released, the others of the intent kept.
std::vector<uint8_t> flush2pc(SimMgrCall &c)
{
    std::vector<uint8_t> f;
    if (simh::scripted_failure(c, &f))
        return f;
    VopFlush2pcH_t q;
    if (!simh::decode(c, VopFlush2pcHFields, &q, VOPFLUSH2PC_H_SIZE) || q.num_cookies > FLUSH2PC_MAX_COOKIES)
        return simh::fail(c, EINVAL);
    SimFlushState &st = c.fx.flush;
    std::set<uint64_t> &mine = st.announced[c.conn];
    if (q.flags == FLUSH2PC_INTENT) {
        st.intents++;
        for (uint32_t i = 0; i < q.num_cookies; i++)
            if (q.file_cookies[i] != 0)
                mine.insert(q.file_cookies[i]);
        return SimReplyFrame(c.req.data(), ZRFSMSG_HDR_SIZE);
    }
    if (q.flags != FLUSH2PC_COMMIT)
        return simh::fail(c, EINVAL);
    for (uint32_t i = 0; i < q.num_cookies; i++)
        if (q.file_cookies[i] != 0 && mine.count(q.file_cookies[i]) == 0)
            return simh::fail(c, st.unannounced_error);
    st.commits++;
    for (uint32_t i = 0; i < q.num_cookies; i++)
        if (q.file_cookies[i] != 0) {
            st.released.push_back(q.file_cookies[i]);
            mine.erase(q.file_cookies[i]);
        }
    // What the intent announced and the commit left out stays with the
    // client; a later intent announces it again.
    st.kept.insert(st.kept.end(), mine.begin(), mine.end());
    mine.clear();
    return SimReplyFrame(c.req.data(), ZRFSMSG_HDR_SIZE);
}

const SimMgrHandler kNotice[] = {
    {SimMgrCode(MSGCLASS_FSM, FSM_MSGTYPE_VOP), flush2pc, VOP_FLUSH2PC},
};

} // namespace

const SimMgrTable SimNoticeTable = {kNotice, sizeof kNotice / sizeof kNotice[0]};

std::vector<uint8_t> SimNodeChangeMsg(uint64_t cookie, uint64_t seqno, uint16_t valid_mask,
                                      const VopGetattrV4D_t &attrs, uint64_t flags)
{
    TokenInodeChgV5D_t n = {};
    n.file_cookie = cookie;
    n.seqno = seqno;
    n.valid_mask = valid_mask;
    n.attrs = attrs;
    n.flags = flags;
    return notice(FSM_TOKEN_NODECHG, TOKEN_INODECHG_V5_SIZE, ZRFSMSG_HDR_SIZE, TokenInodeChgV5DFields, n);
}

std::vector<uint8_t> SimOpenChangeMsg(uint64_t cookie, uint64_t seqno, uint16_t shared_flags)
{
    TokenOpenChgD_t o = {cookie, seqno, shared_flags, 0, 0};
    return notice(FSM_TOKEN_OPENCHG, TOKEN_OPENCHG_SIZE, TOKEN_OPENCHG_REC_OFF, TokenOpenChgDFields, o);
}

std::vector<uint8_t> SimFsChangeMsg(uint64_t eventset)
{
    TokenFsChgD_t f = {eventset};
    return notice(FSM_TOKEN_FSCHG, TOKEN_FSCHG_SIZE, ZRFSMSG_HDR_SIZE, TokenFsChgDFields, f);
}

std::vector<uint8_t> SimPartChangeMsg(const TokenPartChgD_t &p)
{
    return notice(FSM_TOKEN_PARTCHG, TOKEN_PARTCHG_SIZE, ZRFSMSG_HDR_SIZE, TokenPartChgDFields, p);
}

std::vector<uint8_t> SimNamespaceChangeMsg(uint64_t cookie, const VopGetattrV4D_t &attrs, bool removed, bool renamed)
{
    // Bits as the client's attribute cache reads them: everything, the
    // link count included (a link or an unlink of one of several names
    // changes it); a rename adds the name purge (0x400).
    constexpr uint16_t kAll = 0xbbff, kPurgeNames = 0x400;
    uint16_t mask = kAll;
    if (renamed)
        mask |= kPurgeNames;
    VopGetattrV4D_t a = attrs;
    if (removed)
        a.nchildren = 0;
    return SimNodeChangeMsg(cookie, attrs.seqno, mask, a);
}
