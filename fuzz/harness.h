// The bodies of the fuzz targets, built in every tree: the libFuzzer entry
// points (fuzz_*.cpp, clang only) call them, and a test replays each target's
// seed corpus through them under the sanitizers. Each runs every decoder of
// its input on the bytes given and checks decode(encode(x)) == x for what
// decodes (a mismatch stops the process), then returns a result for the
// seed test: what the main call under test returned.
#pragma once
#include <cstddef>
#include <cstdint>

// The message header, the alternate port-map record, the authentication
// token, and the exchange engine reading replies off a socket: the first
// byte picks the reply buffer (24 + byte), the rest is what the peer sends.
// Returns the first exchange's result.
int FuzzMsgDecode(const uint8_t *data, size_t size);

// A manager's admin-tap reply (first byte odd) or a port mapper's answer to
// the authentication opening (even). Returns the call's result.
int FuzzConnect(const uint8_t *data, size_t size);

// The administrative reply decoders on the whole input; then the first byte
// picks a member (low three bits modulo 7; bit 7: the newer client list) and
// the rest frames a stream of manager replies: per reply two length bytes,
// a status byte (kept when a multiple of 4), two bytes for the extended
// error (2 when the first is a multiple of 8), then the body. Returns the
// member's result.
int FuzzAdmin(const uint8_t *data, size_t size);

// The port-mapper reply decoders on the whole input: the record in its
// forms, disk records one after another, the client-control list in both
// entry forms, the coordinator, service and id lists, and the name splitter.
// Returns a bit per decoder that accepted the input (FUZZ_PM_*).
enum {
    FUZZ_PM_DISKS = 1,
    FUZZ_PM_CCTLS = 2,
    FUZZ_PM_CCTLS_OLDER = 4,
    FUZZ_PM_COORDS = 8,
    FUZZ_PM_SERVICES = 16,
    FUZZ_PM_IDS = 32,
};
int FuzzPmReplies(const uint8_t *data, size_t size);

// The start of a disk: the first byte picks the block size, the second is
// not used, the rest is the label area. Returns 1 when the label reader
// found a label.
int FuzzLabel(const uint8_t *data, size_t size);

// A device's replies and the lists sent to it on the whole input: the
// provisioning and block-limits pages, the READ CAPACITY (16) reply, the
// GET LBA STATUS descriptors, the UNMAP list and the EXTENDED COPY list.
// Returns a bit per decoder that accepted the input (FUZZ_DEV_*); the
// fixed-size pages take any input.
enum {
    FUZZ_DEV_LBA_STATUS = 1,
    FUZZ_DEV_UNMAP = 2,
    FUZZ_DEV_XCOPY = 4,
};
int FuzzDevReplies(const uint8_t *data, size_t size);

// A configuration document: the first byte's low bit picks the property-list
// variant, the rest is the text, read as a file is (schema check, settings,
// defaults, validation). What was read is written again and must read back.
// Returns the first parse's result.
int FuzzConfigXml(const uint8_t *data, size_t size);

// A configuration file in either format, read as the entry points read a
// file (the format found by its content): stripe groups' disk indexes and
// path settings are what it is after. Whatever the read found, no disk
// stands in two groups' lists. A configuration read without errors is
// written in the ASCII and the XML format: each writer refuses what its
// format cannot carry, and what it writes reads back without errors, the
// path settings and the groups' disks as they were. Returns the parse's
// result.
int FuzzConfigAscii(const uint8_t *data, size_t size);

// The kernel client's connection input thread over a loopback stream: byte 0
// picks the message-size limit (8192 + 256 * byte), bytes 1..4 the reply room
// of four requests waiting for cookies 0..3 (low seven bits; bit 7: cut
// replies accepted), byte 5 bit 0 whether the connection has a mount; the
// rest is what the manager sends. Returns FUZZ_SI_* bits for what the stream
// reached (-1 when the input is too short or too long).
enum {
    FUZZ_SI_REPLIED = 1,        // a reply was delivered to its request
    FUZZ_SI_TOOBIG = 2,         // a reply was refused as too big for its buffer
    FUZZ_SI_KEEPALIVE = 4,      // a keep-alive raised the mount's synced position
};
int FuzzSockInput(const uint8_t *data, size_t size);

// The metadata's own blocks on the whole input: the configuration
// information block (the input cut or zero-padded to 65536 bytes) and the
// metadata block header of a block of exactly the input's length, whose
// bottom magic is taken to be the inverse of its top magic. Returns a bit
// per check that accepted the input (FUZZ_MD_*).
enum {
    FUZZ_MD_CFGI = 1,       // a configuration text came out
    FUZZ_MD_MCAN = 2,       // both magics in place
    FUZZ_MD_MCAN_SUM = 4,   // a CRC-32 or CRC-32C checksum that matches
};
int FuzzMetaBlocks(const uint8_t *data, size_t size);

// A name server's heartbeat reply as the probe reads it (include/nsshb.h):
// the header, then each entry while it lies inside the bytes; each decoded
// header and entry re-encoded and decoded the same. Returns the number of
// entries read, or the reader's negative result (NSS_HB_*).
int FuzzHeartbeat(const uint8_t *data, size_t size);

// A policy text: byte 0 bit 0 reads the rest as a policy file (stored roots,
// inheritance through the store), else as an option string; bit 1 also
// reads it as one replication target. A text that parses is written in file
// form, read again and written again: both writings must be the same.
// Returns the parser's result.
int FuzzPolicyText(const uint8_t *data, size_t size);

// A schedule text. Returns 1 when it parsed.
int FuzzSchedule(const uint8_t *data, size_t size);

// Byte 0 (mod 4) picks: 0 the rest taken apart as a handle (returns its
// kind); else the rest as the kernel's answer to path-to-handle (1), the
// session query (2) or a DM attribute read (3), read by the library
// (returns the call's result).
int FuzzDmapi(const uint8_t *data, size_t size);

// An object-store configuration file (in a private configuration
// directory), read by the parser and by the segment-size reader for the
// identifier "a". Returns the number of configurations, or -1.
int FuzzObjsConf(const uint8_t *data, size_t size);

// The kernel client's decoders of port-mapper and manager replies: byte 0
// bit 0 marks a disk listing for a LAN-proxy client, the rest is a reply as
// received. It is read as a disk-list page (the elements then freed) and
// as each fixed reply record of the connect handshake and the statistics,
// each decoded record re-encoded and decoded the same. Returns FUZZ_KR_*
// bits for what accepted the input (-1 when empty).
enum {
    FUZZ_KR_PAGE = 1,           // a whole disk-list page
    FUZZ_KR_STATFS = 2,         // a statistics reply of version 3 or 4
};
int FuzzKernReplies(const uint8_t *data, size_t size);

// The kernel's data-management control requests (harness_dmig.cpp):
// FuzzDmigFunc takes a function code (4 bytes), a record size (4 bytes,
// below 2048) and the record; FuzzDmigHandle reads the input as a handle
// and as a special handle name (the handle kind, 0x10 when the name
// decodes); FuzzDmigReplies takes byte 0 as the pick of a forwarded code and
// the rest as the local manager's answer (status, extended error, record).
// Each returns the request's result.
int FuzzDmigFunc(const uint8_t *data, size_t size);
int FuzzDmigHandle(const uint8_t *data, size_t size);
int FuzzDmigReplies(const uint8_t *data, size_t size);
// A message the local manager process writes through the manager channel.
int FuzzDmigWrite(const uint8_t *data, size_t size);

// The kernel client's decoders of the variable-length token replies: byte 0
// picks the data token's version (3 + byte % 3), byte 1 the room of the
// caller's extent array; the rest is a reply as received. It is read as a
// data token, an extent list and a stripe-group token (whose native keys
// are then built and freed); every offset a decoder accepts lies within the
// reply and every count within its bounds. Returns FUZZ_TR_* bits for what
// accepted the input (-1 when too short).
enum {
    FUZZ_TR_DATA = 1,           // a data token reply
    FUZZ_TR_EXTLIST = 2,        // an extent list reply
    FUZZ_TR_PART = 4,           // a stripe-group token reply
};
int FuzzTokenReplies(const uint8_t *data, size_t size);

// The kernel client's decoders of the variable extended node replies: byte
// 0 bit 0 puts the extended-attribute record at the message's start (else
// behind a zero area), bit 1 picks the fixed form; byte 1 is the caller's
// room in units of 16 bytes, byte 2 the name's length; the rest is a reply
// as received. It is read as an extended-attribute value, an external
// representation and an affinity list; nothing is taken from beyond what
// arrived or written beyond the room. Returns FUZZ_XR_* bits for what
// accepted the input (-1 when too short).
enum {
    FUZZ_XR_XATTR = 1,          // a value that fits
    FUZZ_XR_EXTREP = 2,         // external representation entries
    FUZZ_XR_AFFINITY = 4,       // an affinity list
};
int FuzzExtReplies(const uint8_t *data, size_t size);

// A directory block as the manager sends it: byte 0 (mod 3) picks the
// format (byte-positioned, 32-bit keys, 64-bit keys), byte 1 the scan's
// options (bit 0 name conversion, bit 2 the 32-bit compatibility option,
// bit 4 a start key, and for 32-bit keys the reply's shared-key flags
// 0x2, 0x4, 0x20); the rest is the block. It is checked as the readers
// check one and, when accepted, walked entry by entry: nothing is read from
// outside the block and every name delivered is terminated and 1 to 255
// bytes long. Returns FUZZ_DB_* bits (-1 when too short).
enum {
    FUZZ_DB_ACCEPTED = 1,       // the block passed the check
    FUZZ_DB_ENTRIES = 2,        // and gave at least one entry
};
int FuzzDirBlocks(const uint8_t *data, size_t size);

// The LAN proxy client (kernel client code). FuzzPxConnect: any bytes as a
// connect message; one that decodes must encode to the same body (1, else
// 0). FuzzPxStream: byte 0 picks which of three pending requests (cookies
// 1 to 3, 4096 bytes each) are reads, the rest is what the server sends;
// the receive thread runs until the stream ends, and every request must
// then be completed exactly once with no more bytes than it asked for.
// Returns FUZZ_PX_* bits.
enum {
    FUZZ_PX_COMPLETED = 1,      // a request completed with all its bytes
    FUZZ_PX_SERVERERROR = 2,    // a request completed with a server's error
};
int FuzzPxConnect(const uint8_t *data, size_t size);
int FuzzPxStream(const uint8_t *data, size_t size);

// The LAN proxy server and the client's server discovery (kernel client
// code). FuzzPxSrvStream: byte 0 bit 0 says whether the client was admitted
// already, the rest is what a client host sends to a server mount that has
// no disk; the receive thread runs until the stream ends, every receive
// buffer must come back, and what the server sent must be whole replies,
// each refusing its request (a read's without data). FuzzPxListReplies: the
// bytes as a run of the manager's 104-byte list replies, each taken into
// the address list as a refresh takes it: no address twice, only usable
// transfer sizes, the count kept equal to the list's. FuzzPxProbeAnswer:
// the bytes as the port mapper's probe answer; an entry taken must encode
// back the same. Each returns FUZZ_PXS_*, FUZZ_PXL_* or FUZZ_PXP_* bits.
enum {
    FUZZ_PXS_TAKEN = 1,         // a request was handed to a worker
    FUZZ_PXL_TAKEN = 1,         // an address entered the list
    FUZZ_PXL_SKIPPED = 2,       // a reply was skipped or named a listed address
    FUZZ_PXP_TAKEN = 1,         // the answer was taken
    FUZZ_PXP_REFUSED = 2,       // the answer refused the address
};
int FuzzPxSrvStream(const uint8_t *data, size_t size);
int FuzzPxListReplies(const uint8_t *data, size_t size);
int FuzzPxProbeAnswer(const uint8_t *data, size_t size);
