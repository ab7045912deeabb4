/*
 * Converts HA manager messages to and from their wire form, decides which pairs of local and peer
 * modes may coexist, and turns numeric codes into text. Requests and replies share the header and
 * body decoders but differ in strictness: a request must have the full size, while a reply may be
 * shorter and is filled up with zeros. Both check the header, then the length, then the values,
 * and hand the body to the caller only when all of that passed. The file keeps no changing state,
 * so its functions can be called in any order.
 */
#include "qvhamgr/hamsg.h"

#include <cstdio>
#include <cstring>

// The row is the local mode and the column the peer mode, both numbered as in ModeNames. The table
// is not symmetric: local default with peer peerdown is [0][4] = 1, while local peerdown with peer
// default is [4][0] = 0.
const uint8_t AllowedStates[HM_MODE_MAX + 1][HM_MODE_MAX + 1] = {
    {1, 0, 0, 1, 1, 1},     // default
    {0, 0, 0, 1, 1, 1},     // single
    {0, 0, 0, 1, 1, 1},     // config
    {1, 1, 1, 1, 1, 1},     // locked
    {0, 0, 0, 0, 0, 0},     // peerdown
    {1, 1, 1, 1, 1, 1},     // failed_startup
};

// The range tests come first, so an out-of-range mode yields false instead of reading past the
// table.
bool HmAllowed(unsigned lmode, unsigned pmode)
{
    return lmode <= HM_MODE_MAX && pmode <= HM_MODE_MAX && AllowedStates[lmode][pmode] == 1;
}

namespace {

// The position is the numeric code. A new mode needs a name here, a row and a column in
// AllowedStates and a higher HM_MODE_MAX.
const char *const ModeNames[] = {"default", "single", "config", "locked", "peerdown", "failed_startup"};
const char *const StateNames[] = {"stopped", "running", "primary", "unconfigured", "unknown"};
// Commands start at 1; entry 0 only keeps the index equal to the code.
const char *const CmdNames[] = {"<unknown>", "get status", "start",  "stop",  "config",     "set primary",
                                "peerdown",  "peerup",     "force smith", "clear", "set mode", "start zrfs"};

}  // namespace

// These three return static strings, which the caller must not free.
const char *HmModeName(unsigned mode) { return mode <= HM_MODE_MAX ? ModeNames[mode] : "<unknown>"; }
const char *HmStateName(unsigned status) { return status <= HM_STAT_MAX ? StateNames[status] : "<unknown>"; }
const char *HmCmdName(unsigned cmd) { return cmd <= HM_CMD_MAX ? CmdNames[cmd] : "<unknown>"; }

// Exact, case-sensitive match: "locked" gives 3, an unknown name -1. name must not be null.
int HmModeByName(const char *name)
{
    for (int i = 0; i <= HM_MODE_MAX; i++)
        if (strcmp(name, ModeNames[i]) == 0)
            return i;
    return -1;
}

void HAMgrMsgEncode(const HAMgrMsg *m, uint8_t out[HAMGR_MSG_SIZE])
{
    // Bytes that no field covers go out as zeros rather than as leftovers from the caller's
    // buffer.
    memset(out, 0, HAMGR_MSG_SIZE);
    // The header is copied so the length can be set without touching the caller's message;
    // whatever length m carried is ignored.
    zrfsmsg_t h = m->stdmsg;
    h.length = HAMGR_MSG_SIZE;
    (void)zrfsmsg_encode(&h, out, HAMGR_MSG_SIZE);
    (void)zrfsmsg_put_body([](auto &io, auto &r) { HAMgrMsgFields(io, r); }, *m, out, HAMGR_MSG_SIZE,
                           HAMGR_MSG_SIZE);
}

namespace {

// Only too few bytes counts as short; every other header failure is reported as HM_DEC_MAGIC.
int DecodeHeader(const uint8_t *in, size_t len, zrfsmsg_t *h)
{
    int rc = zrfsmsg_decode(in, len, h);
    if (rc == ZRFSMSG_ESHORT)
        return HM_DEC_SHORT;
    if (rc != ZRFSMSG_OK)
        return HM_DEC_MAGIC;
    return HM_DEC_OK;
}

// Keeps the codes within the name tables and AllowedStates, and the peerdown flag to 0 or 1.
bool StatesInRange(const HAMgrMsg &m)
{
    return m.local_mode <= HM_MODE_MAX && m.local_status <= HM_STAT_MAX && m.local_peerdown <= 1 &&
           m.peer_mode <= HM_MODE_MAX && m.peer_status <= HM_STAT_MAX;
}

int DecodeBody(const uint8_t *in, size_t len, const zrfsmsg_t &h, HAMgrMsg *m)
{
    // The body of a short reply reads as zeros past its end.
    uint8_t whole[HAMGR_MSG_SIZE] = {};
    // Bounded by both sizes: a short input leaves zeros behind it, a long one cannot overrun
    // whole.
    memcpy(whole, in, len < sizeof whole ? len : sizeof whole);
    if (zrfsmsg_get_body([](auto &io, auto &r) { HAMgrMsgFields(io, r); }, m, whole, sizeof whole,
                         HAMGR_MSG_SIZE) != 0)
        return HM_DEC_SHORT;
    m->stdmsg = h;
    return HM_DEC_OK;
}

}  // namespace

int HAMgrMsgDecodeRequest(const uint8_t *in, size_t len, HAMgrMsg *m)
{
    memset(m, 0, sizeof *m);
    zrfsmsg_t h;
    int rc = DecodeHeader(in, len, &h);
    // Set before rc is tested, so a caller whose request is refused for its length, class or
    // values still sees its class and type. The rest of *m stays zero then.
    m->stdmsg.msgclass = h.msgclass;
    m->stdmsg.type = h.type;
    if (rc != HM_DEC_OK)
        return rc;
    // A wrong length field is HM_DEC_LENGTH; a correct field with too few bytes received is
    // HM_DEC_SHORT.
    if (h.length != HAMGR_MSG_SIZE)
        return HM_DEC_LENGTH;
    if (len < HAMGR_MSG_SIZE)
        return HM_DEC_SHORT;
    if (h.msgclass != MSGCLASS_HAMGR || h.type != HAMGR_MSG_TYPE)
        return HM_DEC_CLASS;
    HAMgrMsg d;
    if (DecodeBody(in, len, h, &d) != HM_DEC_OK)
        return HM_DEC_SHORT;
    if (d.flags != HM_FLAG_LOCAL && d.flags != HM_FLAG_PEER)
        return HM_DEC_VALUE;
    // Only peer requests have their modes and statuses range-checked; for a local request they
    // reach the caller as sent.
    if (d.flags == HM_FLAG_PEER && !StatesInRange(d))
        return HM_DEC_VALUE;
    *m = d;
    return HM_DEC_OK;
}

// Usable on its own to learn a reply's length before its body is there. An accepted length lies
// between the header size and HAMGR_MSG_SIZE, both included, so a buffer of that size holds any
// accepted reply. Class and type are not checked.
int HAMgrMsgDecodeReplyHeader(const uint8_t *in, size_t len, zrfsmsg_t *h)
{
    int rc = DecodeHeader(in, len, h);
    if (rc != HM_DEC_OK)
        return rc;
    if (h->length < ZRFSMSG_HDR_SIZE || h->length > HAMGR_MSG_SIZE)
        return HM_DEC_LENGTH;
    return HM_DEC_OK;
}

int HAMgrMsgDecodeReply(const uint8_t *in, size_t len, HAMgrMsg *m)
{
    memset(m, 0, sizeof *m);
    zrfsmsg_t h;
    int rc = HAMgrMsgDecodeReplyHeader(in, len, &h);
    if (rc != HM_DEC_OK)
        return rc;
    if (len < h.length)
        return HM_DEC_SHORT;
    HAMgrMsg d;
    // Passes the stated length, not len, so bytes received after the end of the reply are not read
    // as fields.
    if (DecodeBody(in, h.length, h, &d) != HM_DEC_OK)
        return HM_DEC_SHORT;
    // A reply with a nonzero status is accepted whatever its state fields hold, so they are
    // meaningful only when status is 0.
    if (h.status == 0 && !StatesInRange(d))
        return HM_DEC_VALUE;
    *m = d;
    return HM_DEC_OK;
}

// The text is chosen by sub_status alone; cmd, flags, mode and status appear only in the default
// text. A text longer than buf is cut but still terminated.
void HmReasonText(char *buf, size_t len, const char *debugdir, unsigned cmd, unsigned flags, unsigned mode,
                  unsigned status, unsigned sub_status)
{
    if (!buf || len == 0)
        return;
    // A null pointer must not reach %s; without a directory the path simply starts with the slash.
    const char *dd = debugdir ? debugdir : "";
    switch (sub_status) {
    case 1:
        snprintf(buf, len, "Actions are blocked on the peer MDC because\n of a previous failed startup of ZRFS.");
        break;
    case 2:
        snprintf(buf, len, "Failed to start ZRFS on the local MDC.\n Please review the %s/%s\n file for clues as to why.",
                 dd, HAMGR_TRACE_NAME);
        break;
    case 4:
        snprintf(buf, len,
                 "Failed to start ZRFS on the peer MDC.\n Please review the %s/%s\n file on that MDC for clues as to why.",
                 dd, HAMGR_TRACE_NAME);
        break;
    case 6:
        snprintf(buf, len, "Failed to start ZRFS on the local MDC\n because it is in 'locked' mode.");
        break;
    case 7:
        snprintf(buf, len, "Operation prevented because this can bring\n the cluster into invalid state, i.e. local "
                           "mode\n is incompatible with the peer mode.");
        break;
    case 8:
        snprintf(buf, len, "Operation prevented because the peer MDC\n must be in 'locked' mode or 'peerdown'.");
        break;
    case 9:
        snprintf(buf, len, "Failed to stop ZRFS on the local MDC.\n Please review the %s/%s\n file for clues as to why.",
                 dd, HAMGR_TRACE_NAME);
        break;
    case 10:
        snprintf(buf, len,
                 "Failed to stop ZRFS on the peer MDC.\n Please review the %s/%s\n file on that MDC for clues as to why.",
                 dd, HAMGR_TRACE_NAME);
        break;
    case 11:
        snprintf(buf, len, "Internal error: invalid command from peer MDC.\n Please review the %s\n file on both MDCs.",
                 HAMGR_LOG_NAME);
        break;
    case 13:
        snprintf(buf, len, "Internal error: Failed to set Primary status.\n Please review the %s\n file.",
                 HAMGR_LOG_NAME);
        break;
    case 14:
        snprintf(buf, len, "Failed because the peer MDC must be\n available for this command.");
        break;
    case 15:
        snprintf(buf, len, "Failed because the peer MDC is in primary mode.");
        break;
    case 16:
        snprintf(buf, len, "Failed because the local MDC is in primary mode.");
        break;
    case 17:
        snprintf(buf, len,
                 "Failed to set a mode on the local MDC.\n Please review the %s\n file on the MDC for clues as to why.",
                 HAMGR_LOG_NAME);
        break;
    case 18:
        snprintf(buf, len,
                 "Failed to set a mode on the peer MDC.\n Please review the %s\n file on that MDC for clues as to why.",
                 HAMGR_LOG_NAME);
        break;
    case 19:
        snprintf(buf, len, "Internal error: Improper mode.\n Please review the %s\n file.", HAMGR_LOG_NAME);
        break;
    case 20:
        snprintf(buf, len, "An HA Reset was requested, or the conditions for\n a potential split-brain scenario were "
                           "detected,\n but the HA reset failed!");
        break;
    case 24:
        snprintf(buf, len, "The peer MDC has communicated while it is designated\n 'peerdown'. Emergency actions are "
                           "being taken to\n protect against a potential split-brain scenario.");
        break;
    case 26:
        snprintf(buf, len, "The 'peerup' command is not allowed when the\n local mode is 'config' or 'single'.");
        break;
    case 27:
        snprintf(buf, len, "The 'peerup' command is invalid when\n peerdown is not set.");
        break;
    case 28:
        snprintf(buf, len, "Internal Error: HAMGR_QVTW_HA_CONFIGURED_NOT_EXIST\n Please review the %s\n file.",
                 HAMGR_LOG_NAME);
        break;
    case 30:
        snprintf(buf, len, "The peer must be off for this command to succeed.");
        break;
    case 31:
        snprintf(buf, len, "Failed to enable HA Resets.\n Please review the %s\n file.", HAMGR_LOG_NAME);
        break;
    case 32:
        snprintf(buf, len, "Internal Error: Invalid request to start ZRFS.\n Please review the %s file.",
                 HAMGR_LOG_NAME);
        break;
    // Numbers without a case, such as 3 or 12, are reported with all the raw values, so an
    // unfamiliar code still leaves something to look up.
    default:
        snprintf(buf, len, "Command (%d) req failed, peer (%d), new_mode(%d), \n status (%d), sub_status(%d).",
                 static_cast<int>(cmd), static_cast<int>(flags), static_cast<int>(mode), static_cast<int>(status),
                 static_cast<int>(sub_status));
        break;
    }
}
