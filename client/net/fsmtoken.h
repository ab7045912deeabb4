// Token, extent and space requests: the data token that maps a byte range of
// a file to stripe-group blocks (and allocates for writes), the extent list,
// the stripe-group token and its verification after a reconnect, the space
// requests (preallocation, modify space, punch hole, perfect fit), the
// bandwidth-zone notice and the stripe-group I/O grant. Records:
// include/zrtokenrec.h. Each stub follows the engine's pattern
// (client/net/fsmcom.h) and keeps no state; ZR_EAGAIN goes back to the caller
// except where a stub says otherwise.
//
// A reply that breaks the protocol (a short record, a cookie that is not the
// request's, counts that do not fit the caller's array, the 24-extent limit
// or the bytes received, a stripe group of another shape) fails the request
// with ZR_EGENERIC and is written to the kernel log; nothing of it is
// committed.
//
// Locks: mi_disk_rwlock (written) before pi_spacelock; a node's size state
// under zr_spinlock only. No lock is held across a send.
#pragma once
#include <cstdint>
#include "client/net/fsmcom.h"
#include "client/net/fsmvnops.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrsgroup.h"
#include "include/zrtokenrec.h"

struct _ZrCred;

// f_iodesc bits of the data token.
#define TOKEN_IO_KIND1 0x1u         // request kind 1 (else 2)
#define TOKEN_IO_WRITE 0x2u         // allocate for a write
#define TOKEN_IO_KEEP_ALIGN 0x200000u

// Capabilities that choose the data token's version.
#define MI_CAP_TOKEN_V4 0x800ull
#define MI_CAP_TOKEN_V5 0x200000ull

// A data token reply checked against what was received: the counts fit the
// room given, the 24-extent limit and the bytes received; the offsets of the
// reserved-space values, the version-5 quota records (0 without) and the
// size sequence number (0 when the reply carries none).
typedef struct {
    TokenDataV3RD_t td;
    uint32_t ext_off;
    uint32_t rsvd_off;
    uint32_t quota2_off;
    uint32_t seqno_off;
    uint64_t size_seqno;
} TokenDataReply_t;
// Decodes a data token reply of len bytes (the message, header first) of
// version 3, 4 or 5 about file f_cookie; f_exp (NULL: only check) receives
// the extents (f_room of them at most). 0, or ZR_EGENERIC when the reply is
// malformed or about another file (nothing is written to f_exp then).
[[nodiscard]] ZrError_t ZrDecodeDataTokenReply(const uint8_t *f_msg, uint32_t f_len, int f_version, uint32_t f_room,
                                               uint64_t f_cookie, TokenDataReply_t *f_out, zrExtent_t *f_exp);
// Decodes an extent list reply about file f_cookie: at most 24 extents,
// every one received; f_exp is written only when the reply is whole.
[[nodiscard]] ZrError_t ZrDecodeExtentListReply(const uint8_t *f_msg, uint32_t f_len, uint64_t f_cookie,
                                                TokenDataV2RD_t *f_out, zrExtent_t *f_exp);
// Decodes a stripe-group token reply: the fixed part, a shape that can be
// used (breadth and depth not 0) and a variable part of exactly the unit
// map and the keys it announces. 0 or 28.
[[nodiscard]] ZrError_t ZrDecodePartTokenReply(const uint8_t *f_msg, uint32_t f_len, TokenPartV2RD_t *f_out);

// The data token: extents of [f_offset, f_offset + f_len) into f_exp.
// *f_numextents is the room of f_exp on entry and the count on success
// (untouched on error). f_iodesc: TOKEN_IO_*; f_nblocks may be NULL. A
// write needs zr_resextentlock held by the caller.
[[nodiscard]] ZrError_t FsmDataToken(zrnode_t *f_zrp, uint64_t f_offset, uint64_t f_len, zrExtent_t *f_exp,
                                     uint32_t f_iodesc, int *f_numextents, uint64_t *f_nblocks, uint16_t f_flags);
// Up to 24 extents from f_offset on.
[[nodiscard]] ZrError_t FsmGetExtentList(zrnode_t *f_zrp, uint64_t f_offset, zrExtent_t *f_exp, int *f_numextents);

// The stripe-group token into f_partinfo (its pi_mi set). 0, or an error with
// f_partinfo as it was: ZR_EINVAL for a group outside the mount's table,
// ZR_ENOMEM, ZR_EGENERIC, the engine's or the manager's (1: not all the
// group's disks are reachable).
[[nodiscard]] ZrError_t FsmPartToken(FsmConnection_t *f_fsmcom, uint32_t f_partnum, PartInfo_t *f_partinfo);
// After a reconnect: the known token of a group checked against the
// manager's (11 when its shape or a known unit changed) and its state taken.
// 21 for 27.
[[nodiscard]] ZrError_t FsmVerifyPartToken(MountInfo_t *f_mi, uint32_t f_partnum, PartInfo_t *f_pinfo);
[[nodiscard]] ZrError_t VerifyPartTokens(MountInfo_t *f_mi);

// Granted reserved space of every stripe group from a data token reply (the
// reader at the first value; it is left after the last). ZR_EGENERIC when the
// reply's group count is not the mount's or a slot is empty.
[[nodiscard]] ZrError_t update_rsvd_space(MountInfo_t *mi, ZrByteReader *f_granted, uint32_t pgroups);
// The native keys of a stripe-group token (count big-endian keys at f_start)
// as a new list: 0, ZR_ENOMEM, or ZR_EGENERIC for a key of 0; the list is
// empty on error.
[[nodiscard]] ZrError_t zrGetKeys(uint32_t num_keys, nativekey_t **newkey_list, const uint8_t *f_start);
void zrFreeKeyList(nativekey_t *keylist);

// Space records of the per-file control requests (host order).
typedef struct {
    uint64_t a_size;
    uint64_t a_type;            // already in wire byte order
    uint64_t a_affinity;
    uint64_t a_unused1;
    uint64_t a_unused2;
    uint16_t a_special_flags;
} AllocSpace_t;
typedef struct {
    uint16_t v_types;
    uint64_t v_file_cookie_a;
    uint64_t v_file_cookie_b;
    uint64_t v_froffset;
    uint64_t v_unused1;
} ModifySpace_t;
typedef struct {
    uint64_t p_byte_start;
    uint64_t p_byte_end;
} PunchHole_t;

[[nodiscard]] ZrError_t FsmAllocSpace(FsmConnection_t *f_comm, zrnode_t *f_zrp, const AllocSpace_t *f_allocspace,
                                      struct _ZrCred *f_credp);
[[nodiscard]] ZrError_t FsmAllocSpaceApi(zrnode_t *f_zrp, uint64_t *f_size, uint64_t *f_allocdsize,
                                         uint64_t *f_offset, uint64_t f_affinity, uint16_t f_allocflags,
                                         uint16_t f_ctlflags, zrExtent_t *f_exp, uint64_t f_oldsize,
                                         uint64_t *f_nblks, uint64_t *f_fsblocks, struct _ZrCred *f_credp);
[[nodiscard]] ZrError_t FsmModifySpace(FsmConnection_t *f_fsmcom, const ModifySpace_t *f_ms);
// 6 (busy) without sending for a file open more than once here.
[[nodiscard]] ZrError_t FsmPunchHole(FsmConnection_t *f_fsmcom, zrnode_t *f_zrp, const PunchHole_t *f_ph);
// Repeats on 27, and on 47 after a second; then refreshes the node's size.
[[nodiscard]] ZrError_t FsmPunchHoleApi(zrnode_t *f_zrp, uint64_t *f_start, uint64_t *f_end, uint64_t *f_fileblks,
                                        uint64_t *f_blksfreed, uint64_t *f_fsblocks);
[[nodiscard]] ZrError_t FsmPunchHoleApi_core(zrnode_t *f_zrp, uint64_t *f_start, uint64_t *f_end, uint32_t f_flags,
                                             uint64_t *f_fileblks, uint64_t *f_blksfreed, uint64_t *f_fsblocks);
[[nodiscard]] ZrError_t FsmSetPerfectFitStatus(zrnode_t *f_zrp, uint32_t f_status);
[[nodiscard]] ZrError_t FsmGetPerfectFitStatus(zrnode_t *f_zrp, int *f_status);
// One way: the engine's result.
[[nodiscard]] ZrError_t FsmBwmZone(FsmConnection_t *f_comm, ZrCookie_t f_filecookie, uint32_t f_zone, int32_t f_field,
                                   uint32_t f_fieldsz);
// 11 for a group outside the mount's table.
[[nodiscard]] ZrError_t FsmReqPartitionIO(FsmConnection_t *f_fsmcom, uint32_t f_partnum);

// Defined by the data I/O and attribute code, called by the token requests.
// Bytes of reserved space the mount's buffer cache holds.
uint64_t zrReservedSpace(struct buff_info *bip, MountInfo_t *mi);
// Fetches the node's size and attributes from the manager.
[[nodiscard]] ZrError_t GetFsmSize(zrnode_t *zrp);
