// The HA manager's one message, HAMgrMsg: 256 big-endian bytes, the same
// layout for requests and replies, spoken between qvhamgr and its daemon and
// between the two daemons of a pair. Its fields are listed once
// (HAMgrMsgFields) and that list drives the encoder and the decoder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include "include/zrfsmsg.h"

enum {
    HAMGR_MSG_SIZE = 256,
    HAMGR_MSG_TYPE = 27,        // header type; the class is MSGCLASS_HAMGR (8)
    HAMGR_DEFAULT_PORT = 5189,
    HAMGR_REASON_LEN = 256,
};

// Who sent a request (`flags`).
enum { HM_FLAG_LOCAL = 1, HM_FLAG_PEER = 2 };

// Reply `status`.
enum { HM_ST_OK = 0, HM_ST_REFUSED = 2, HM_ST_FAILED = 3 };

// Commands.
enum {
    HM_GET_STATUS = 1,
    HM_START = 2,
    HM_STOP = 3,
    HM_CONFIG = 4,
    HM_SET_PRIMARY = 5,
    HM_PEERDOWN = 6,
    HM_PEERUP = 7,
    HM_FORCE_SMITH = 8,
    HM_CLEAR = 9,
    HM_SET_MODE = 10,
    HM_START_ZRFS = 11,
    HM_CMD_MAX = 11,
};

// Modes; peerdown only ever describes the peer.
enum {
    HM_MODE_DEFAULT = 0,
    HM_MODE_SINGLE = 1,
    HM_MODE_CONFIG = 2,
    HM_MODE_LOCKED = 3,
    HM_MODE_PEERDOWN = 4,
    HM_MODE_FAILED_STARTUP = 5,
    HM_MODE_MAX = 5,
};
// File-system statuses.
enum {
    HM_STAT_STOPPED = 0,
    HM_STAT_RUNNING = 1,
    HM_STAT_PRIMARY = 2,
    HM_STAT_UNCONFIGURED = 3,
    HM_STAT_UNKNOWN = 4,
    HM_STAT_MAX = 4,
};

typedef struct HAMgrMsg {
    zrfsmsg_t stdmsg;
    uint16_t type;
    uint16_t port;
    uint16_t flags;
    uint16_t status;
    uint16_t sub_status;
    uint8_t ipaddr[16];
    uint32_t version;
    uint32_t _data32;
    uint32_t _option1;
    uint32_t _option2;
    uint16_t peer_reachable;
    uint16_t local_mode;
    uint16_t local_status;
    uint16_t local_peerdown;
    uint32_t local_mode_ts;
    uint32_t local_peerdown_ts;
    uint16_t peer_mode;
    uint16_t peer_status;
    uint32_t peer_mode_ts;
} HAMgrMsg;

// The body after the 24-byte header, in wire order.
template <typename IO, typename M> inline void HAMgrMsgFields(IO &io, M &m)
{
    io.be16(m.type);
    io.be16(m.port);
    io.be16(m.flags);
    io.be16(m.status);
    io.be16(m.sub_status);
    io.pad(2);
    io.bytes(m.ipaddr, sizeof m.ipaddr);
    io.be32(m.version);
    io.be32(m._data32);
    io.be32(m._option1);
    io.be32(m._option2);
    io.be16(m.peer_reachable);
    io.be16(m.local_mode);
    io.be16(m.local_status);
    io.be16(m.local_peerdown);
    io.be32(m.local_mode_ts);
    io.be32(m.local_peerdown_ts);
    io.be16(m.peer_mode);
    io.be16(m.peer_status);
    io.be32(m.peer_mode_ts);
    io.pad(164);
}

// Writes all 256 bytes; the header's magic and length are set here.
void HAMgrMsgEncode(const HAMgrMsg *m, uint8_t out[HAMGR_MSG_SIZE]);

// Decoding results.
enum {
    HM_DEC_OK = 0,
    HM_DEC_SHORT = -1,      // fewer bytes than the header says, or under 24
    HM_DEC_MAGIC = -2,
    HM_DEC_LENGTH = -3,     // length field not 256
    HM_DEC_CLASS = -4,      // not class 8, type 27
    HM_DEC_VALUE = -5,      // a field outside its range (request flags, modes, statuses)
};
// A request as a daemon reads it: exactly 256 bytes, class 8 type 27, flags
// 1 or 2, and for a request from the peer its modes, status and peerdown
// flag in range, since the daemon stores them. Unknown command codes pass
// (they are answered "unsupported"), and so does a "set mode" value, which
// the daemon refuses with 2/7 before using it. The message is zero
// unless HM_DEC_OK (class and type are filled for the caller's log).
[[nodiscard]] int HAMgrMsgDecodeRequest(const uint8_t *in, size_t len, HAMgrMsg *m);
// The header of a reply: HM_DEC_OK with its length (24..256) in *total, or
// an error; a reply shorter than 24 or longer than 256 is refused.
[[nodiscard]] int HAMgrMsgDecodeReplyHeader(const uint8_t *in, size_t len, zrfsmsg_t *h);
// A whole reply of h->length bytes (the rest reads as zero); its modes and
// statuses must be in range unless the header carries a failure.
[[nodiscard]] int HAMgrMsgDecodeReply(const uint8_t *in, size_t len, HAMgrMsg *m);

// Names; out-of-range values read "<unknown>" rather than indexing a table.
const char *HmModeName(unsigned mode);
const char *HmStateName(unsigned status);
const char *HmCmdName(unsigned cmd);
// Mode by name for the state file: -1 when unknown.
int HmModeByName(const char *name);

// The requester's text for a reply reason, built into buf (256 bytes as a
// rule). debugdir names the debug directory for texts that point at a file.
void HmReasonText(char *buf, size_t len, const char *debugdir, unsigned cmd, unsigned flags, unsigned mode,
                  unsigned status, unsigned sub_status);

// The pair's state as one side sees it.
typedef struct hmstate {
    uint16_t hm_lmode;
    uint16_t hm_lstatus;
    time_t hm_lmode_ts;
    uint16_t hm_pmode;
    uint16_t hm_pstatus;
    time_t hm_pmode_ts;
    uint16_t hm_peerdown;
    time_t hm_peerdown_ts;
} hmstate;

// AllowedStates[local mode][peer mode]: 1 when the pair may be in it.
extern const uint8_t AllowedStates[HM_MODE_MAX + 1][HM_MODE_MAX + 1];
// The table lookup with both indices checked first: out of range is never allowed.
bool HmAllowed(unsigned lmode, unsigned pmode);

// Reason codes.
enum {
    HM_R_PEER_FAILED_STARTUP = 1,
    HM_R_LOCAL_START = 2,
    HM_R_PEER_START = 4,
    HM_R_LOCKED_START = 6,
    HM_R_INVALID_STATE = 7,
    HM_R_PEER_NOT_LOCKED = 8,
    HM_R_LOCAL_STOP = 9,
    HM_R_PEER_STOP = 10,
    HM_R_BAD_PEER_CMD = 11,
    HM_R_SET_PRIMARY = 13,
    HM_R_PEER_NEEDED = 14,
    HM_R_PEER_PRIMARY = 15,
    HM_R_LOCAL_PRIMARY = 16,
    HM_R_LOCAL_MODE = 17,
    HM_R_PEER_MODE = 18,
    HM_R_IMPROPER_MODE = 19,
    HM_R_SMITH_FAILED = 20,
    HM_R_PEERDOWN_COMM = 24,
    HM_R_PEERUP_LOCAL_MODE = 26,
    HM_R_PEERUP_NOT_SET = 27,
    HM_R_UNCONFIGURED = 28,
    HM_R_PEER_MUST_BE_OFF = 30,
    HM_R_ENABLE_RESETS = 31,
    HM_R_BAD_START_ZRFS = 32,
};

#define HAMGR_LOG_NAME "ha_mgr.out"
#define HAMGR_TRACE_NAME "hamgr_cmds_trace"
