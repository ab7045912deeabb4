// The port-mapper record and the records carried in it that the kernel
// client and user space (the library, the stand-in port mapper, tests, fuzz
// targets) both read or write, each listed once. Header-only, free of
// library calls and allocation, so the kernel client compiles it too; the
// user-space codecs of libfsmcomm/fsmportmap.h are built on these lists.
// Numbers travel big-endian; offsets count from the start of the message.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "include/zrnettypes.h"

enum {
    FSMPM_SIZE = 1024,
    FSMPM_OFF_TYPE = 24,        // 16 bits: request code
    FSMPM_OFF_PORT = 26,        // 16 bits: port, or a count in some replies
    FSMPM_OFF_STATUS = 28,      // 16 bits: reply status
    FSMPM_OFF_ORDINAL = 30,     // 16 bits: list index or flags
    FSMPM_OFF_DATA32 = 32,      // 32 bits; the older record's IPv4 address
    FSMPM_OFF_PID = 36,
    FSMPM_OFF_FSMNAME = 40,
    FSMPM_OFF_IPADDR = 296,
    FSMPM_OFF_MSG = 312,
    FSMPM_FSMNAME_LEN = 256,
    FSMPM_MSG_LEN = 712,
    OLDFSMPM_OFF_MSG = 296,
    OLDFSMPM_MSG_LEN = 728,
    FSMPMGEN_OFF_NMSG = 32,
    FSMPMGEN_NMSG_LEN = 992,
};

// Request codes (the record's type field).
enum {
    PORTMAP_LOOKUP_ACTIVATE = 0x82,
    PORTMAP_LOOKUP_ACTIVATE_OLD = 0x02,
    PORTMAP_LOOKUP = 0x8C,
    PORTMAP_LOOKUP_OLD = 0x0C,
    PORTMAP_START = 0x0804,
    PORTMAP_START_V1 = 0x84,
    PORTMAP_START_V0 = 0x04,
    PORTMAP_STOP = 0x0805,
    PORTMAP_STOP_V1 = 0x85,
    PORTMAP_STOP_V0 = 0x05,
    PORTMAP_STOP_FAILOVER = 0x080D,
    PORTMAP_STOP_FAILOVER_V1 = 0x8D,
    PORTMAP_STOP_FAILOVER_V0 = 0x0D,
    PORTMAP_START_ONCE = 0x081B,
    PORTMAP_STARTSTOP_OP4 = 0x0833,
    PORTMAP_STARTSTOP_OP5 = 0x0834,
    PORTMAP_ACTIVATE = 0x080A,
    PORTMAP_ACTIVATE_OLD = 0x0A,
    PORTMAP_ACTIVATE_VOTES = 0x0822,
    PORTMAP_ACTIVATE_VOTES_OLD = 0x22,
    PORTMAP_PING = 0x0B,
    PORTMAP_GET_AUTH_IDS = 0x11,
    PORTMAP_AUTH = 0x13,
    PORTMAP_GET_DISKS = 0x080E,
    PORTMAP_GET_DISKS_V1 = 0x17,
    PORTMAP_GET_DISKS_V0 = 0x15,
    PORTMAP_LIST_LOCAL = 0x1C,
    PORTMAP_LIST_PROXY = 0x1E,
    PORTMAP_REGISTER_UTILITY = 0x23,
    PORTMAP_LIST = 0x24,
    PORTMAP_LIST_V1 = 0x83,
    PORTMAP_LIST_V0 = 0x03,
    PORTMAP_QUERY_ID = 0x25,
    PORTMAP_GET_LOCAL_CCTLS = 0x26,
    PORTMAP_GET_NSS_CCTLS = 0x35,
    PORTMAP_GET_NSS_CCTLS_OLD = 0x27,
    PORTMAP_HAMON_OP = 0x28,
    PORTMAP_HA_CHECK_PRIMARY = 0x29,
    PORTMAP_REGISTER_PROC = 0x2A,
    PORTMAP_DISK_RESCAN = 0x2B,
    PORTMAP_GET_VERSION = 0x2D,
    PORTMAP_RAS_EVENT = 0x2E,
    PORTMAP_RAS_EVENT_V2 = 0x32,
    PORTMAP_GET_STATS = 0x2F,
    PORTMAP_GET_PATH = 0x30,
    PORTMAP_GET_PLATFORM_INFO = 0x31,
    PORTMAP_GET_SVC_LIST = 0x33,
    PORTMAP_GET_LCL_SVC_LIST = 0x34,
    PORTMAP_GET_NSS_COORD_LIST = 0x37,
    PORTMAP_GET_NSS_ID = 0x38,
    PORTMAP_GET_HOSTOS_VERSION = 0x39,
    PORTMAP_GET_HA_MGR_STATUS = 0x3A,
    PORTMAP_GET_ID_LIST = 0x3E,
    // Requests of the kernel client.
    PORTMAP_KCLIENT_DISKS = 0x16,       // one page of the host's disk list
    PORTMAP_NIC_IPADDR = 0x1D,          // IP address of a hardware address
    PORTMAP_KCLIENT_RAS = 0x1F,         // a RAS event of the kernel client
    PORTMAP_KCLIENT_REGISTER = 0x86,    // registration; the reply sets the consistency-check mode
    PORTMAP_MOUNT_EVENT = 0x92,         // one way, in a message of type 14
};

enum {
    PORTMAP_STATUS_OKAY = 0,
    PORTMAP_STATUS_NO_AUTH = 2,     // reply to PORTMAP_AUTH: no authentication asked
    PORTMAP_STATUS_STANDBY = 5,     // reply to a look-up: the manager is in stand-by
    PORTMAP_STATUS_LAST = 1,        // reply to a kernel disk-list page: nothing more to list
};

// The current record.
typedef struct FsmPortMap {
    zrfsmsg_t stdmsg;           // header; the engine fills it in requests
    uint16_t type;
    uint16_t port;
    uint16_t status;
    uint16_t ordinal;
    uint32_t _data32;
    uint32_t pid;
    char fsmname[FSMPM_FSMNAME_LEN];
    in46addr_t ipaddr;
    uint8_t msg[FSMPM_MSG_LEN]; // request-specific data, kept as bytes
} FsmPortMap;

// Fields behind the header, in wire order. The head (bytes 24 to 39) is a
// list of its own so that a reader of a few fields need not hold a whole
// record; any record with these member names can be run through it.
constexpr auto FsmPortMapHeadFields = [](auto &io, auto &p) {
    io.be16(p.type);
    io.be16(p.port);
    io.be16(p.status);
    io.be16(p.ordinal);
    io.be32(p._data32);
    io.be32(p.pid);
};
constexpr auto FsmPortMapFields = [](auto &io, auto &p) {
    FsmPortMapHeadFields(io, p);
    io.text(p.fsmname, FSMPM_FSMNAME_LEN);
    io.bytes(p.ipaddr.s6_addr, sizeof p.ipaddr.s6_addr);
    io.bytes(p.msg, FSMPM_MSG_LEN);
};

// The head alone, for readers that take nothing else.
typedef struct FsmPortMapHead {
    uint16_t type;
    uint16_t port;
    uint16_t status;
    uint16_t ordinal;
    uint32_t _data32;
    uint32_t pid;
} FsmPortMapHead_t;

// Local client-control reply (rootdir follows len_residue).
enum { CCTL_LOCAL_FIXED = 22, CCTL_ROOTDIR_LEN = 256 };
typedef struct _cctl_local_reply {
    uint64_t fs_ctl;
    uint32_t fs_ctl_status;
    uint32_t euid;
    uint32_t egid;
    uint16_t len_residue;
    char rootdir[CCTL_ROOTDIR_LEN];
} cctl_local_reply_t;

// The fixed part alone (CCTL_LOCAL_FIXED bytes), for a reader that does not
// take rootdir, and the whole reply.
constexpr auto CctlLocalReplyFixedFields = [](auto &io, auto &c) {
    io.be64(c.fs_ctl);
    io.be32(c.fs_ctl_status);
    io.be32(c.euid);
    io.be32(c.egid);
    io.be16(c.len_residue);
};
constexpr auto CctlLocalReplyFields = [](auto &io, auto &c) {
    CctlLocalReplyFixedFields(io, c);
    io.text(c.rootdir, CCTL_ROOTDIR_LEN);
};

// ---- Disk records ----

// Compact disk record, packed one after another: zrdi_msglen (this record's
// length, texts included), the fixed fields below, then NUL-terminated
// texts: label name, serial number, block device, raw device, and in the
// records the user-space requests ask for also data block device, data raw
// device, inquiry and controller. A reader takes the texts it needs and
// goes on by zrdi_msglen.
enum { DSKMSG_FIXED = 40 };
// The fixed part as the kernel client holds it (user space decodes into its
// zrfsdsklabel_t, which has the same member names).
typedef struct _zrfsdsklabel_msg {
    uint32_t zrdi_vhsize;
    uint32_t zrdi_rawdev_vhsize;
    uint32_t zrdi_path_state;
    uint64_t zrdi_size;
    uint32_t zrdi_dev_arg1;
    uint32_t zrdi_dev_arg2;
    uint8_t zrdi_hba_id;
    uint8_t zrdi_lun_id;
    uint8_t zrdi_cntl_id;
    uint32_t zrdi_sectorsize;
} zrfsdsklabel_msg_t;
constexpr auto DskLabelMsgFixedFields = [](auto &io, auto &d) {
    io.be32(d.zrdi_vhsize);
    io.be32(d.zrdi_rawdev_vhsize);
    io.be32(d.zrdi_path_state);
    io.be64(d.zrdi_size);
    io.be32(d.zrdi_dev_arg1);
    io.be32(d.zrdi_dev_arg2);
    io.u8(d.zrdi_hba_id);
    io.u8(d.zrdi_lun_id);
    io.u8(d.zrdi_cntl_id);
    io.pad(1);      // zrdi_unused1
    io.be32(d.zrdi_sectorsize);
};

// Decodes one compact record from the len bytes at in: the fixed fields into
// *d and the first ntexts texts into texts[i] (caps[i] bytes each, cut and
// always terminated). Returns the record's length, the distance to the next
// one, or 0 when the record is not whole: a length below the fixed part or
// past len, or one of the texts taken not terminated inside the record.
template <typename D>
inline size_t DskLabelMsgDecodeTexts(const uint8_t *in, size_t len, D *d, char *const *texts, const size_t *caps,
                                     int ntexts)
{
    if (in == nullptr || len < DSKMSG_FIXED)
        return 0;
    ZrByteReader r(in, len);
    uint32_t msglen = r.be32();
    if (msglen < DSKMSG_FIXED || msglen > len)
        return 0;
    if (ZrDecodeFields(DskLabelMsgFixedFields, *d, r) != 0)
        return 0;
    size_t pos = DSKMSG_FIXED;
    for (int i = 0; i < ntexts; i++) {
        size_t end = pos;
        while (end < msglen && in[end] != 0)
            end++;
        if (end >= msglen)
            return 0;       // unterminated inside the record
        size_t n = 0;
        if (caps[i] > 0) {
            for (; n < end - pos && n < caps[i] - 1; n++)
                texts[i][n] = static_cast<char>(in[pos + n]);
            texts[i][n] = 0;
        }
        pos = end + 1;
    }
    return msglen;
}

// ---- RAS events of the kernel client (request PORTMAP_KCLIENT_RAS) ----

// At byte 312 of the record; 660 bytes. Texts are cut to their field less
// one byte and terminated.
enum {
    RASMSG_SIZE = 660,
    RASMSG_DETAIL_LEN = 512,
    RASMSG_EVENT_LEN = 64,
    RASMSG_HOSTNAME_LEN = 64,
};
typedef struct _RasMsg {
    char ras_detail[RASMSG_DETAIL_LEN];
    char ras_event[RASMSG_EVENT_LEN];
    uint32_t ras_sec;
    uint32_t ras_usec;
    uint16_t ras_type;          // 1
    uint16_t ras_flags;         // 1
    uint32_t ras_rsvd[2];
    char ras_hostname[RASMSG_HOSTNAME_LEN];
} RasMsg_t;
constexpr auto RasMsgFields = [](auto &io, auto &m) {
    io.text(m.ras_detail, RASMSG_DETAIL_LEN);
    io.text(m.ras_event, RASMSG_EVENT_LEN);
    io.be32(m.ras_sec);
    io.be32(m.ras_usec);
    io.be16(m.ras_type);
    io.be16(m.ras_flags);
    io.be32(m.ras_rsvd[0]);
    io.be32(m.ras_rsvd[1]);
    io.text(m.ras_hostname, RASMSG_HOSTNAME_LEN);
};

// The one-way mount event travels in a message of this type, not 0.
enum { PORTMAP_MOUNT_EVENT_MSGTYPE = 14 };
