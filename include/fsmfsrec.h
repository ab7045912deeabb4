// Records of a mount's manager connection that concern the whole file
// system: the connect handshake (connect message, capability negotiation,
// client identifier), the statistics of the file system and of a stripe
// group, the keep-alive answer, the two-phase flush of file cookies, the
// mount update and the disconnect, and the two administrative requests a
// client sends before it is connected (statistics and the device names).
// The kernel client, the administration library, the stand-in manager, the
// tests and the fuzz targets all go through these lists. Header-only and
// free of library calls, so the kernel client compiles it too.
//
// Records are held natively; every field list below writes and reads the
// body behind the 24-byte header (zrfsmsg_put_body / zrfsmsg_get_body).
// Numbers travel big-endian; offsets count from the start of the message.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/bytecodec.h"
#include "include/zrvoprec.h"   // FSM_MSGTYPE_VOP and its subtypes
#include "include/zrfsmsg.h"
#include "include/zrnettypes.h"

// Message types of class 0, and their subtypes.
enum {
    FSM_MSGTYPE_STATFS = 3,         // file-system and stripe-group statistics
    FSM_MSGTYPE_DISCONNECT = 18,
    FSM_MSGTYPE_MOUNTUPDATE = 24,
    FSM_MSGTYPE_CONNECT_V3 = 31,
};
enum {
    VOP_FLUSH2PC = 32,
    VOP_CAPNEGOTIATE = 48,
    VOP_CLIENTID = 52,
    VOP_VISTREL_PROXNEGO = 82,
};
// Subtypes of the statistics requests: the reply version asked for, and the
// stripe-group request.
enum {
    FSSTAT_SUBTYPE_V1 = 0,
    FSSTAT_SUBTYPE_PART = 1,
    FSSTAT_SUBTYPE_V3 = 3,
    FSSTAT_SUBTYPE_V4 = 4,
};
// Requests of class 2 (administrative) that a client also sends before its
// mount is connected.
enum {
    AT_GETDEVICE = 1,
    AT_FSSTAT = 2,
};

// Message sizes, header included; *_BODY sizes count from byte 24.
enum {
    FSM_NAME_LEN = 256,
    FSMCONNECTV3_SIZE = 288,            // then one 8-byte disk identifier per disk
    FSMCONNECT_RD_FIXED = 16,           // reply body: three markers and the stripe breadth
    FSMCONNECT_RD_ROOM = 20,            // reply room besides 4 bytes per disk
    FSM_INTERFACE_VERSION_V3 = 0x2f,
    FSM_PLATFORM_LINUX = 0x00010000,
    VOPCAPNEGOTIATE_H_SIZE = 48,
    VOPCAPNEGOTIATE_D_BODY = 40,
    VOPCLIENTID_H_SIZE = 1080,
    VOPVISTRELPROXNEGO_H_SIZE = 32,
    VOPVISTRELPROXNEGO_D_BODY = 8,
    CLIENT_BUILDSTRS_LEN = 1024,
    VFSFSSTAT_RD_SIZE = 96,             // the version-1 reply: header and 72 bytes
    VFSFSSTAT_V1_BODY = 72,
    VFSFSSTAT_V3_BODY = 144,            // versions 3 and 4
    VFSFSPARTSTAT_H_SIZE = 32,
    VFSFSPARTSTAT_RD_BODY = 304,
    KEEPALIVE_ANSWER_SIZE = 48,         // the header and 24 zero bytes
    VOPFLUSH2PC_H_SIZE = 2080,
    FLUSH2PC_MAX_COOKIES = 256,
    FSMMOUNTUPDATE_SIZE = 40,
    FSMDISCONNECTV2_SIZE = 200,
    ATGETDEVICENAME_H_SIZE = 32,
    ATGETDEVICENAME_RD_SIZE = 824,      // header and 800 bytes
    ATGETDEVICENAME_RD_BODY = 800,
};

// ---- The hardware-address list of the connect and disconnect messages ----

// The first 162 bytes of the host's 770-byte list (mac_addrs_t), with the
// count capped at 10: the texts travel as the list holds them.
enum { MACADDRS_LEGACY_COUNT = 10, MACADDRS_LEGACY_SIZE = 162 };
typedef struct _mac_addrs_legacy {
    uint8_t mac_addr_count;
    uint8_t mac_addr_padding;
    char mac_addr_str[MACADDRS_LEGACY_COUNT][ZR_MACSTR_LEN];
} mac_addrs_legacy_t;
constexpr auto MacAddrsLegacyFields = [](auto &io, auto &m) {
    io.u8(m.mac_addr_count);
    io.u8(m.mac_addr_padding);
    io.bytes(m.mac_addr_str, sizeof m.mac_addr_str);
};

// ---- Connect handshake ----

// Connect message (type 31): 288 bytes, then the disk identifiers.
typedef struct _FsmConnectV3H {
    uint32_t CapsClient;            // low half of the client capability word
    uint32_t interface_version;     // FSM_INTERFACE_VERSION_V3
    uint32_t platform;              // FSM_PLATFORM_LINUX
    uint32_t ncpus;
    mac_addrs_legacy_t authenticate;
    uint32_t CapsClientUpper;       // high half
    uint32_t ConnectFlags;          // 1: duplicate mounts allowed
    uint32_t qv_version_code;       // (major << 16) | (minor << 8) | release
    // 0 on a mount's first connect; on a reconnect the epoch of the last
    // statistics reply, so the manager can tell a client that missed a
    // metadata change.
    uint64_t ModMetaEpoch;
} FsmConnectV3H_t;
constexpr auto FsmConnectV3HFields = [](auto &io, auto &r) {
    io.be32(r.CapsClient);
    io.be32(r.interface_version);
    io.be32(r.platform);
    io.be32(r.ncpus);
    MacAddrsLegacyFields(io, r.authenticate);
    io.pad(56);     // reserved
    io.pad(2);      // padding of the older form
    io.be32(r.CapsClientUpper);
    io.be32(r.ConnectFlags);
    io.pad(8);      // _Reserved
    io.be32(r.qv_version_code);
    io.be64(r.ModMetaEpoch);
};

// Connect reply body, then one 32-bit answer per disk identifier sent
// (body offset 16 + 4k), of which the client keeps nothing.
typedef struct _FsmConnectV2RD {
    uint32_t resp_marker_1;
    uint32_t resp_fsm_cap;
    uint32_t resp_marker_2;
    uint32_t inode_stripe_breadth;
} FsmConnectV2RD_t;
constexpr auto FsmConnectV2RDFields = [](auto &io, auto &r) {
    io.untaken32(r.resp_marker_1);
    io.untaken32(r.resp_fsm_cap);
    io.untaken32(r.resp_marker_2);
    io.be32(r.inode_stripe_breadth);
};

// Capability negotiation (type 9, subtype 48).
typedef struct _VopCapNegotiateH {
    uint32_t CapsClient;
    uint32_t CapsClientUpper;
} VopCapNegotiateH_t;
constexpr auto VopCapNegotiateHFields = [](auto &io, auto &r) {
    io.be32(r.CapsClient);
    io.be32(r.CapsClientUpper);
    io.pad(12);     // _Reserved
    io.pad(4);
};
// Its reply body. The manager's capability word is CapsFsmUpper << 32 |
// CapsFsm; the fields for other platforms are not taken.
typedef struct _VopCapNegotiateD {
    uint32_t CapsFsm;
    uint32_t UnixNobodyUidOnWindows;
    uint32_t UnixNobodyGidOnWindows;
    uint32_t UnixIdFabricationOnWindows;
    uint32_t UnixFileCreationModeOnWindows;
    uint32_t UnixDirectoryCreationModeOnWindows;
    uint32_t CapsFsmUpper;
    uint32_t qv_version_code;       // the manager's release
    uint64_t zrroot_cookie;
} VopCapNegotiateD_t;
constexpr auto VopCapNegotiateDFields = [](auto &io, auto &r) {
    io.be32(r.CapsFsm);
    io.untaken32(r.UnixNobodyUidOnWindows);
    io.untaken32(r.UnixNobodyGidOnWindows);
    io.untaken32(r.UnixIdFabricationOnWindows);
    io.untaken32(r.UnixFileCreationModeOnWindows);
    io.untaken32(r.UnixDirectoryCreationModeOnWindows);
    io.be32(r.CapsFsmUpper);
    io.be32(r.qv_version_code);
    io.be64(r.zrroot_cookie);
};

// Client identifier (type 9, subtype 52): the id as the client holds it and
// the build's texts, each with its terminating zero, one after another.
typedef struct _VopClientIdH {
    in46addr_t ClientId;
    uint32_t flags;                 // 1
    uint8_t ClientBuildStrs[CLIENT_BUILDSTRS_LEN];
} VopClientIdH_t;
constexpr auto VopClientIdHFields = [](auto &io, auto &r) {
    io.bytes(r.ClientId.s6_addr, sizeof r.ClientId.s6_addr);
    io.be32(r.flags);
    io.pad(12);     // _Reserved
    io.bytes(r.ClientBuildStrs, CLIENT_BUILDSTRS_LEN);
};

// Proxy negotiation (type 9, subtype 82): the client's flags; the manager
// answers with its result (bit 0: the mount may use its proxy) and the
// size of its client table.
typedef struct _VopVistrelProxNegoH {
    uint32_t version;               // 0
    uint32_t flags;
} VopVistrelProxNegoH_t;
constexpr auto VopVistrelProxNegoHFields = [](auto &io, auto &r) {
    io.be32(r.version);
    io.be32(r.flags);
};
typedef struct _VopVistrelProxNegoD {
    uint32_t nego_result;
    uint32_t ClientTableSize;
} VopVistrelProxNegoD_t;
constexpr auto VopVistrelProxNegoDFields = [](auto &io, auto &r) {
    io.be32(r.nego_result);
    io.be32(r.ClientTableSize);
};

// ---- Statistics ----

// Version-1 statistics reply (72 bytes), also the administrative reply. The
// administration library leaves fs_eventset untaken (TakeEventset false).
typedef struct VfsFsStatRD {
    uint16_t flags;
    uint16_t clients;
    uint16_t partgroups;
    uint16_t devices;
    uint32_t fsblocksize;
    uint16_t extent_threshold;
    uint16_t max_affinities;
    uint16_t version;
    uint16_t maxclients;
    uint32_t mbufsize;
    uint64_t fs_eventset;
    uint64_t fstat_epoch;
    uint64_t nodes_configured;
    uint64_t nodes_free;
    uint64_t total_blocks;
    uint64_t blocks_free;
} VfsFsStatRD_t;
template <bool TakeEventset>
constexpr auto VfsFsStatRDFields = [](auto &io, auto &r) {
    io.be16(r.flags);
    io.be16(r.clients);
    io.be16(r.partgroups);
    io.be16(r.devices);
    io.be32(r.fsblocksize);
    io.be16(r.extent_threshold);
    io.be16(r.max_affinities);
    io.be16(r.version);
    io.be16(r.maxclients);
    io.be32(r.mbufsize);
    if constexpr (TakeEventset)
        io.be64(r.fs_eventset);
    else
        io.untaken64(r.fs_eventset);
    io.be64(r.fstat_epoch);
    io.be64(r.nodes_configured);
    io.be64(r.nodes_free);
    io.be64(r.total_blocks);
    io.be64(r.blocks_free);
};

// Statistics reply of versions 3 and 4 (144 bytes). The in-memory layout
// matches the wire offsets, which the field list below is checked against.
typedef struct _VfsFsStatV3RD {
    uint32_t size;                  // 144
    uint32_t pad0;
    uint64_t flags;
    uint8_t fsuuid[16];
    uint16_t clients;
    uint16_t partgroups;
    uint16_t devices;
    uint8_t security_model;
    uint8_t pad1;
    uint32_t fsblocksize;
    uint16_t extent_threshold;
    uint16_t max_affinities;
    uint16_t version;
    uint16_t maxclients;
    uint32_t mbufsize;
    uint64_t fs_eventset;
    uint64_t fstat_epoch;
    uint64_t nodes_configured;
    uint64_t nodes_free;
    uint64_t total_blocks;
    uint64_t blocks_free;
    uint64_t ingest_fencepost_gap;
    uint64_t ingest_max_seg_size;
    uint32_t ingest_max_seg_age;
    uint32_t pad2;
    uint64_t last_lsn_synced;
    uint64_t modmeta_epoch;
} VfsFsStatV3RD_t;
typedef VfsFsStatV3RD_t VfsFsStatV4RD_t;
static_assert(sizeof(VfsFsStatV3RD_t) == VFSFSSTAT_V3_BODY, "statistics reply is 144 bytes");
constexpr auto VfsFsStatV3RDFields = [](auto &io, auto &r) {
    io.be32(r.size);
    io.pad(4);
    io.be64(r.flags);
    io.bytes(r.fsuuid, sizeof r.fsuuid);
    io.be16(r.clients);
    io.be16(r.partgroups);
    io.be16(r.devices);
    io.u8(r.security_model);
    io.pad(1);
    io.be32(r.fsblocksize);
    io.be16(r.extent_threshold);
    io.be16(r.max_affinities);
    io.be16(r.version);
    io.be16(r.maxclients);
    io.be32(r.mbufsize);
    io.be64(r.fs_eventset);
    io.be64(r.fstat_epoch);
    io.be64(r.nodes_configured);
    io.be64(r.nodes_free);
    io.be64(r.total_blocks);
    io.be64(r.blocks_free);
    io.be64(r.ingest_fencepost_gap);
    io.be64(r.ingest_max_seg_size);
    io.be32(r.ingest_max_seg_age);
    io.pad(4);
    io.be64(r.last_lsn_synced);
    io.be64(r.modmeta_epoch);
};

// Stripe-group statistics (type 3, subtype 1) and its reply body.
typedef struct _VfsFsPartStatH {
    uint32_t partnum;
} VfsFsPartStatH_t;
constexpr auto VfsFsPartStatHFields = [](auto &io, auto &r) {
    io.be32(r.partnum);
    io.pad(4);      // reserved
};
typedef struct _VfsFsPartStatRD {
    uint64_t total_blocks;
    uint64_t free_blocks;
    uint32_t stripe_breadth;
    uint32_t stripe_depth;
    uint32_t stripe_clusters;
    uint32_t flags;
    uint64_t alloc_type_mask;
    uint32_t deprecated_num_mirrors;
    uint16_t device_flags;
    uint16_t deprecated_mirror_read_method;
    char partname[FSM_NAME_LEN];    // terminated when read
} VfsFsPartStatRD_t;
constexpr auto VfsFsPartStatRDFields = [](auto &io, auto &r) {
    io.be64(r.total_blocks);
    io.be64(r.free_blocks);
    io.be32(r.stripe_breadth);
    io.be32(r.stripe_depth);
    io.be32(r.stripe_clusters);
    io.be32(r.flags);
    io.be64(r.alloc_type_mask);
    io.untaken32(r.deprecated_num_mirrors);
    io.be16(r.device_flags);
    io.untaken16(r.deprecated_mirror_read_method);
    io.text(r.partname, FSM_NAME_LEN);
};

// ---- Two-phase flush of file cookies (type 9, subtype 32) ----

enum { FLUSH2PC_INTENT = 1, FLUSH2PC_COMMIT = 2 };
typedef struct _VopFlush2pcH {
    uint32_t num_cookies;
    uint32_t flags;                 // FLUSH2PC_INTENT or FLUSH2PC_COMMIT
    uint64_t file_cookies[FLUSH2PC_MAX_COOKIES];
} VopFlush2pcH_t;
// The head alone, and the whole record; cookies follow the head at byte 32.
constexpr auto VopFlush2pcHeadFields = [](auto &io, auto &r) {
    io.be32(r.num_cookies);
    io.be32(r.flags);
};
constexpr auto VopFlush2pcHFields = [](auto &io, auto &r) {
    VopFlush2pcHeadFields(io, r);
    for (auto &c : r.file_cookies)
        io.be64(c);
};
enum { FLUSH2PC_OFF_COOKIES = 32 };

// ---- Mount update (type 24) ----

typedef struct _FsmMountUpdateD {
    uint64_t valid_fields;          // 1
    uint64_t flags;                 // 1: the mount is read-only
} FsmMountUpdateD_t;
constexpr auto FsmMountUpdateDFields = [](auto &io, auto &r) {
    io.be64(r.valid_fields);
    io.be64(r.flags);
};

// ---- Disconnect (type 18) ----

typedef struct _FsmDisConnectV2H {
    uint32_t platform;              // FSM_PLATFORM_LINUX
    uint32_t flags;                 // 1 on an unmount
    mac_addrs_legacy_t authenticate;
} FsmDisConnectV2H_t;
constexpr auto FsmDisConnectV2HFields = [](auto &io, auto &r) {
    io.be32(r.platform);
    io.be32(r.flags);
    MacAddrsLegacyFields(io, r.authenticate);
    io.pad(6);
};

// ---- Device names (class 2, type 1) ----

typedef struct ATGetDeviceNameH {
    uint32_t devnum;                // index, from 0
    uint32_t reserved;
} ATGetDeviceNameH_t;
constexpr auto ATGetDeviceNameHFields = [](auto &io, auto &r) {
    io.be32(r.devnum);
    io.be32(r.reserved);
};
// Texts are terminated when read, whatever the manager sent.
typedef struct ATGetDeviceNameRD {
    uint64_t uniqid;
    uint64_t sectors;
    uint32_t partgroup;
    uint32_t stripenum;
    uint32_t connect_count;
    uint32_t flags;
    char fsmname[FSM_NAME_LEN];
    char devname[FSM_NAME_LEN];
    char unittypename[FSM_NAME_LEN];
} ATGetDeviceNameRD_t;
constexpr auto ATGetDeviceNameRDFields = [](auto &io, auto &r) {
    io.be64(r.uniqid);
    io.be64(r.sectors);
    io.be32(r.partgroup);
    io.be32(r.stripenum);
    io.be32(r.connect_count);
    io.be32(r.flags);
    io.text(r.fsmname, FSM_NAME_LEN);
    io.text(r.devname, FSM_NAME_LEN);
    io.text(r.unittypename, FSM_NAME_LEN);
};

// The latency probe (type 33): the request's body starts with the probe's
// version; the reply's body holds, from its byte 24 and packed, the version
// and the manager's receive and send times in microseconds.
enum { FSM_MSGTYPE_LATENCY = 33 };
enum { VFS_LATENCY_H_SIZE = 48, VFS_LATENCY_RD_BODY = 48, VFS_LATENCY_VERSION = 1 };
typedef struct {
    uint8_t lat_version;
    uint64_t lat_server_recv;
    uint64_t lat_server_send;
} FsmLatency_t;
constexpr auto VfsLatencyHFields = [](auto &io, auto &q) {
    io.u8(q.lat_version);
    io.pad(23);
};
constexpr auto VfsLatencyRDFields = [](auto &io, auto &r) {
    io.pad(24);
    io.u8(r.lat_version);
    io.be64(r.lat_server_recv);
    io.be64(r.lat_server_send);
    io.pad(7);
};
