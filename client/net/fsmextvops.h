// Extended node requests (class 0, type 9; records in include/zrvopext.h):
// quotas and directory quotas, extended attributes, security descriptors,
// external representations, links, affinities, moving and swapping ranges
// and extents, bulk create and bulk link, and a file's stripe layout. Each
// stub follows the node operations' exchange (client/net/fsmvnops.h):
// argument limits are answered with 11 (a quota name over 255 bytes with
// 16) before anything is sent; a reply that breaks the protocol fails the
// request with 28.
#pragma once
#include <cstdint>
#include "client/net/fsmcom.h"
#include "client/net/fsmvnops.h"
#include "client/vfs/zrnode.h"
#include "include/zrextapi.h"
#include "include/zrvopext.h"

// Capability: directory quotas and version 2 quota replies.
#define MI_CAP_DIRQUOTA 0x200000ull

// Quotas. f_quotas2 (four records, or NULL) is cleared when the manager
// answers in version 1. 14 while client quotas are off; a failed reply
// turns them off for the mount.
[[nodiscard]] ZrError_t FsmGetquota(FsmConnection_t *fsmcon, uint32_t f_how, uint64_t f_key, const char *f_name,
                                    VopGetquotaD_t *f_quotas1, VopGetquotaV2D_t *f_quotas2, uint32_t f_pendflags);
[[nodiscard]] ZrError_t FsmSetquota(FsmConnection_t *fsmcon, const char *f_name, char f_type, uint64_t f_hardlimit,
                                    uint64_t f_softlimit, uint32_t f_timelimit, uint32_t f_pendflags);
// *f_vop_error_out receives the manager's own result of the command.
[[nodiscard]] ZrError_t FsmDirQuota(FsmConnection_t *fsmcon, uint64_t f_did, uint32_t f_command,
                                    uint32_t *f_vop_error_out);

// Extended attributes: f_function 0 get, 1 set, 2 remove, 3 list.
// *f_reply_data_len: in, the room of f_reply_data; out, the length of the
// value or list (the length needed when ZR_E2BIG). Sent again while the
// manager answers ZR_EAGAIN. ZR_EINVAL for a value over 7168 bytes, a name
// over 125 (over 8 in the fixed form, and a value over 1024 there), a missing
// name or value, or an unknown function.
[[nodiscard]] ZrError_t FsmXattr(FsmConnection_t *fsmcon, ZrCookie_t f_filecookie, uint32_t f_function,
                                 uint8_t f_key_type, uint16_t f_flags, const tmspec_t *f_mtime, const char *f_req_name,
                                 uint16_t f_req_name_len, const uint8_t *f_req_data, uint16_t f_req_data_len,
                                 uint8_t *f_reply_data, uint32_t *f_reply_data_len);

// The variable replies, checked against what was received (f_len bytes,
// header first). Extended attribute: the value's length and where it is
// (record at f_rec); ZR_E2BIG when longer than f_room, ZR_EGENERIC when it
// did not all arrive.
[[nodiscard]] ZrError_t ZrDecodeXattrReply(const uint8_t *f_msg, uint32_t f_len, uint32_t f_rec, bool f_fixed,
                                           uint32_t f_namelen, uint32_t f_room, uint32_t *f_dlen,
                                           const uint8_t **f_value);
// External representation: whole entries into f_data (f_room bytes), 28
// when the reply claims more than the room or than arrived.
[[nodiscard]] ZrError_t ZrDecodeExtRepReply(const uint8_t *f_msg, uint32_t f_len, uint32_t f_room,
                                            uint32_t *f_fieldlen, uint32_t *f_datalen, uint8_t *f_data,
                                            uint32_t *f_count);
// Affinity list: *f_count in, the room; out, the keys copied.
[[nodiscard]] ZrError_t ZrDecodeAffinityListReply(const uint8_t *f_msg, uint32_t f_len, uint64_t *f_affinities,
                                                  uint32_t *f_count);

// Security descriptors: the upper 32 bits of the key are the descriptor's
// length, at most VOP_NTSD_MAX.
#define VOP_NTSD_MAX 65536u
[[nodiscard]] ZrError_t FsmSetNTSecurityDescriptor(FsmConnection_t *fsmcon, uint64_t f_nt_sd_key, const uint8_t *f_nt_sd);
[[nodiscard]] ZrError_t FsmGetNTSecurityDescriptor(FsmConnection_t *fsmcon, uint64_t f_nt_sd_key, uint8_t *f_nt_sd);

// External representations. Get: *f_datalen in, the room of f_data (at
// most VOP_EXTREP_ROOM_MAX); out, the bytes the manager returned. Only
// whole entries that arrived and fit the room are written.
#define VOP_EXTREP_ROOM_MAX 65536u
[[nodiscard]] ZrError_t FsmGetExternalRep(FsmConnection_t *fsmcon, zrnode_t *f_zrp, uint64_t f_offset,
                                          uint64_t f_length, const char *f_keyname, uint32_t *f_fieldlen,
                                          uint32_t *f_datalen, uint8_t *f_data);
[[nodiscard]] ZrError_t FsmSetExternalRep(FsmConnection_t *fsmcon, zrnode_t *f_zrp, int f_trunc, uint32_t f_entry_flags,
                                          uint64_t f_offset, uint64_t f_length, uint64_t f_dataoffset,
                                          const char *f_keyname, uint32_t f_datalen, const uint8_t *f_data,
                                          uint32_t f_op_flags, const uint8_t *f_split_data);

// The link after f_cur (the first without it) into f_next.
[[nodiscard]] ZrError_t FsmGetLinkInfo(FsmConnection_t *fsmcon, ZrCookie_t f_filecookie, const LinkDescriptor_t *f_cur,
                                       LinkDescriptor_t *f_next);

// f_flags 0x1 get (into *f_affinity), 0x2 set (from it).
[[nodiscard]] ZrError_t FsmAffinityApi(zrnode_t *f_zrp, uint64_t *f_affinity, uint32_t f_flags);
// *f_count: in, the room of f_affinities; out, keys copied (wire order).
[[nodiscard]] ZrError_t FsmGetAffinityListApi(zrnode_t *f_zrp, uint64_t *f_affinities, uint32_t *f_count);

[[nodiscard]] ZrError_t FsmMoveRange(zrnode_t *f_zrp, ZrCookie_t f_target_cookie, uint64_t f_source_froffset,
                                     uint64_t f_target_froffset, uint64_t f_length, tmspec_t f_source_msec,
                                     tmspec_t f_target_msec, uint32_t f_flags, uint32_t f_uid, uint32_t f_gid,
                                     uint64_t *f_next_offset, VopGetattrV4D_t *f_source_attrs,
                                     VopGetattrV4D_t *f_target_attrs);
[[nodiscard]] ZrError_t FsmSwapRange(zrnode_t *f_zrdp, ZrCookie_t f_temp_cookie, uint64_t f_froffset, uint64_t f_length,
                                     tmspec_t f_msec, uint32_t f_flags, uint32_t f_uid, uint32_t f_gid,
                                     uint64_t *f_next_offset, uint64_t *f_nblks);
[[nodiscard]] ZrError_t FsmSwapExtents(zrnode_t *f_zrdp, ZrCookie_t f_temp_cookie, uint32_t f_msec, uint32_t f_uid,
                                       uint32_t f_gid, uint64_t *f_nblks);

// Many files in f_zrdp in one message (f_arg from the external interface,
// each entry's bc_reserved its name's length). On return *f_replybuf holds
// the reply (one VopCreateV2RD per file from byte 24) for the caller to
// release with cleanup_msgbufs(NULL, *f_replybuf, *f_msgflags). ZR_ENOMEM
// when the entries would pass 64 KiB; ZR_EINVAL for no file, more files than
// the record's stated size holds, a name whose stated length is not where it
// ends, or more than 128 bytes of attribute data. Bulk link likewise; its
// inode numbers are masked (FSMINODE) before the generation goes in.
[[nodiscard]] ZrError_t FsmBulkCreate(zrnode_t *f_zrdp, int f_ignorecase, const BulkCreate_t *f_arg,
                                      uint32_t *f_fsmcom_open_rgen, FsmMsgBuf_t **f_replybuf, uint32_t *f_msgflags);
[[nodiscard]] ZrError_t FsmBulkLink(zrnode_t *f_zrdp, const BulkLink_t *f_bl, uint32_t f_uid, uint32_t f_gid,
                                    VopGetattrV4D_t *f_parent_attrs);

// The caller's record of the extended-attribute request (include/zrextapi.h).
typedef ExtAttrV4Reply_t ExtAttr_t;
void ZrDecodeExtAttr(const VopExtAttrRD_t *f_net, ExtAttr_t *f_attr);
[[nodiscard]] ZrError_t FsmGetExtAttr(FsmConnection_t *fsmcon, ZrCookie_t f_filecookie, ExtAttr_t *f_attr);
