// Reaching a manager: the alternate port map gives the port mapper's port,
// the port mapper (optionally authenticated) gives the manager's address,
// and a connect message opens the manager connection as a pseudo-client or
// as an admin tap. Every socket returned belongs to the caller.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "libutil/zrnet.h"

// Alternate port-map record: 32 bytes, eight big-endian 32-bit words.
enum {
    ALTPMAP_SIZE = 32,
    ALTPMAP_NPARAM = 7,
    ALTPMAP_GREETING = 1,
    ALTPMAP_REQUEST = 2,
    ALTPMAP_REPLY = 3,
    ALTPMAP_DEFAULT_PORT = 5164,
};
constexpr uint32_t ALTPMAP_OPCODE(uint32_t kind) { return 0x61700000u | (kind & 0xffu); }   // "ap", 0, kind
constexpr uint32_t ALTPMAP_PROG_ZRFS = 0x5A524653u;    // "ZRFS"
constexpr uint32_t ALTPMAP_VERS_ZRFS = 47;
constexpr uint32_t ALTPMAP_PROTO_TCP = 6;
// The name server's heartbeat answer (include/nsshb.h).
constexpr uint32_t ALTPMAP_PROG_ZRFS_HB = 0x5A724653u;     // "ZrFS"
constexpr uint32_t ALTPMAP_PROTO_UDP = 17;

typedef struct _altpmap {
    uint32_t opcode;
    uint32_t param[ALTPMAP_NPARAM];
} altpmap_t;

void altpmap_encode(const altpmap_t *a, uint8_t out[ALTPMAP_SIZE]);
void altpmap_decode(const uint8_t in[ALTPMAP_SIZE], altpmap_t *a);

// The per-process choice of the alternate port-map port.
extern std::atomic<int> AltPmapPortKnown;
extern std::atomic<int> AltPmapPort;
uint16_t alt_choose_port(uint32_t altport);
void alt_forget_port(void);     // lets tests start over as a new process would

uint16_t alt_getport_msecs(const in46addr_t *a, uint32_t program, uint32_t versnum, uint32_t protocol, int msecs,
                           uint32_t altport);
uint16_t alt_getport(const in46addr_t *a, uint32_t program, uint32_t versnum, uint32_t protocol);

// The sockets returned below are close-on-exec; each connect is bounded by
// the exchange's wait limit (ZrExchangeWaitMs).
int FsmPMConnectMsecs(const char *hostname, char *failure, size_t failure_msgsz, int msecs, uint32_t altport);
int FsmPMConnect(const char *hostname, char *failure, size_t failure_msgsz);
// The authentication opening on a fresh port-mapper connection, then the
// challenge and response (authlib): positive on success, 0 on failure.
[[nodiscard]] int send_pm_auth(int pm_sock);

int FsmGetSocketMsecs(const char *hostname, const char *fsname, int activate, char *failure, size_t failure_msgsz,
                      int isAT, uint32_t *fsm_capabilities, int msecs, uint32_t altport);
int FsmGetSocket(const char *hostname, const char *fsname, int activate, char *failure, size_t failure_msgsz,
                 int isAT, uint32_t *fsm_capabilities);

// Manager capability bits of the admin-tap reply.
enum {
    FSM_CAP_CLIENT_LIST_V2 = 0x01,
    FSM_CAP_IO_TEST = 0x02,
    FSM_CAP_FS_SUMMARY = 0x20,
};

// Connect messages.
enum {
    AT_CONNECT_TYPE = 7,        // class 2
    AT_CONNECT_SIZE = 32,
    AT_CONNECT_RD_SIZE = 32,
    FSM_CONNECT_TYPE = 1,       // class 0
    FSM_CONNECT_V2_SIZE = 264,
    FSM_INTERFACE_VERSION = 47,
    FSM_CONNECT_BUFSZ = 4096,
    FSM_CONNECT_MACS = 10,      // hardware-address texts of the legacy list
};

typedef struct ATConnectH {
    uint32_t at_capabilities;
    uint32_t reserved;
} ATConnectH_t;
typedef struct ATConnectRD {
    uint32_t fsm_capabilities;
    uint32_t reserved;
} ATConnectRD_t;
typedef struct FsmConnectV2H {
    uint32_t CapsClient;
    uint32_t interface_version;
    uint32_t platform;
    uint32_t ncpus;
    uint8_t mac_addr_count;     // of `authenticate`, a legacy hardware-address list
    uint8_t mac_addr_padding;
    char mac_addr_str[FSM_CONNECT_MACS][ZR_MACSTR_LEN];
    char reserved[56];
    uint32_t CapsClientUpper;
} FsmConnectV2H_t;

// Codecs of the connect records behind the header (encode: into a message
// whose header is in place; decode: from a message as received). 0 or -1.
[[nodiscard]] int encode_ATConnectH(const ATConnectH_t *r, uint8_t *buf, size_t bufsz);
[[nodiscard]] int decode_ATConnectH(const uint8_t *buf, size_t len, ATConnectH_t *r);
[[nodiscard]] int encode_ATConnectRD(const ATConnectRD_t *r, uint8_t *buf, size_t bufsz);
[[nodiscard]] int decode_ATConnectRD(const uint8_t *buf, size_t len, ATConnectRD_t *r);
[[nodiscard]] int encode_FsmConnectV2H(const FsmConnectV2H_t *r, uint8_t *buf, size_t bufsz);
[[nodiscard]] int decode_FsmConnectV2H(const uint8_t *buf, size_t len, FsmConnectV2H_t *r);

// The whole requests this library sends, header included.
[[nodiscard]] int encode_at_connect(uint8_t *out, size_t outsz);
[[nodiscard]] int encode_fsm_connect_v2(uint8_t *out, size_t outsz);
[[nodiscard]] int send_at_connect(int sockfd, uint32_t *error, uint32_t *capabilities);
[[nodiscard]] int fsm_connect_client(int sockfd, uint32_t *error);

enum { TESTLINK_WAIT_MS = 500 };
int TestLink(const in46addr_t *ipaddr, uint16_t port, int *keep_open, char *failure);
