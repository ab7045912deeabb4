// Logical-block provisioning of thin LUNs (the provisioning and block-limits
// pages, capacity, which ranges are mapped, releasing ranges) and the copy
// offload between two LUNs of one array of our own line. Every command goes
// through the pass-through on the path's data handle, which must be open.
//
// The replies and parameter lists are records of their own, each with one
// encoder and one decoder: the library builds what it sends and reads what
// it receives through them, and the fake target of the tests answers with
// the same functions.
#pragma once
#include <cstddef>
#include <cstdint>
#include "fsmlib/diskinfo.h"

// ---- Logical block provisioning page (VPD 0xB2) ----
struct scsi_lb_provision {
    uint8_t lbp_byte0;          // peripheral byte
    uint8_t lbp_page;           // 0xB2
    uint16_t lbp_pagelen;
    uint8_t lbp_threshold_exp;  // a provisioning unit is 2^exp blocks
    uint8_t lbp_bits;
    uint8_t lbp_type;           // low 3 bits
    uint8_t lbp_reserved;
};
enum : uint8_t {
    LBP_LBPU = 0x80,    // UNMAP supported
    LBP_LBPWS = 0x40,
    LBP_LBPWS10 = 0x20,
    LBP_LBPRZ = 0x04,
    LBP_ANC_SUP = 0x02,
    LBP_DP = 0x01,
};
enum { LBP_TYPE_FULL = 0, LBP_TYPE_RESOURCE = 1, LBP_TYPE_THIN = 2 };
enum { SCSI_LB_PROVISION_SIZE = 8 };

// ---- Block limits page (VPD 0xB0) ----
struct scsi_blk_limits {
    uint8_t bl_byte0;
    uint8_t bl_page;            // 0xB0
    uint16_t bl_pagelen;
    uint16_t bl_opt_xfer_grn;   // bytes 6-7
    uint32_t bl_max_xfer_len;
    uint32_t bl_opt_xfer_len;
    uint32_t bl_max_pref_len;
    uint32_t bl_max_unmap_lba;  // most blocks one UNMAP may release
    uint32_t bl_max_unmap_desc;
    uint32_t bl_opt_unmap_gran;
    uint32_t bl_unmap_gran_align;
};
enum { SCSI_BLK_LIMITS_SIZE = 36 };

// ---- READ CAPACITY (16) reply ----
struct scsi_capacity_16 {
    uint64_t sc_capacity;       // last LBA
    uint32_t sc_lbasize;
    uint8_t sc_byte12;
    uint8_t sc_byte13;
    uint8_t sc_byte14;          // non-zero: the LUN is thin-provisioned
    uint8_t sc_byte15;
    uint8_t sc_other[16];
};
enum { SCSI_CAPACITY_16_SIZE = 32 };

// Decoders read what arrived (len bytes); a reply shorter than the record
// reads as if zero-filled. Encoders write the whole record (the fake target).
void scsi_lb_provision_decode(const uint8_t *buf, size_t len, scsi_lb_provision *p);
void scsi_lb_provision_encode(const scsi_lb_provision *p, uint8_t out[SCSI_LB_PROVISION_SIZE]);
void scsi_blk_limits_decode(const uint8_t *buf, size_t len, scsi_blk_limits *b);
void scsi_blk_limits_encode(const scsi_blk_limits *b, uint8_t out[SCSI_BLK_LIMITS_SIZE]);
void scsi_capacity_16_decode(const uint8_t *buf, size_t len, scsi_capacity_16 *c);
void scsi_capacity_16_encode(const scsi_capacity_16 *c, uint8_t out[SCSI_CAPACITY_16_SIZE]);

// ---- GET LBA STATUS parameter data ----
// A 4-byte length of what follows, 4 reserved bytes, then descriptors.
struct lba_status_desc {
    uint64_t lsd_lba;
    uint32_t lsd_nblocks;
    uint8_t lsd_status;         // low 4 bits of its byte
};
enum { LBA_STATUS_MAPPED = 0, LBA_STATUS_DEALLOCATED = 1, LBA_STATUS_ANCHORED = 2 };
enum { LBA_STATUS_HDR_SIZE = 8, LBA_STATUS_DESC_SIZE = 16 };
// Whole descriptors in a reply of len bytes, as far as both its stated
// length and len reach.
uint32_t lba_status_count(const uint8_t *buf, size_t len);
// Descriptor i of such a reply: 0, or -1 when it is not whole in the reply.
int lba_status_decode(const uint8_t *buf, size_t len, uint32_t i, lba_status_desc *d);
// Header and n descriptors: the bytes written, or 0 when they do not fit.
size_t lba_status_encode(const lba_status_desc *d, uint32_t n, uint8_t *out, size_t outsz);

// ---- UNMAP parameter list: one block descriptor ----
enum { SCSI_UNMAP_LIST_SIZE = 24 };
void scsi_unmap_list_encode(uint64_t lba, uint32_t nblocks, uint8_t out[SCSI_UNMAP_LIST_SIZE]);
// 0 with the range, or -1 when the lengths are not those of one descriptor.
int scsi_unmap_list_decode(const uint8_t *buf, size_t len, uint64_t *lba, uint32_t *nblocks);

// ---- EXTENDED COPY (list identifier form, one segment) ----
enum {
    QVXCP_CDB_SIZE = 16,
    QVXCP_TARGET_DESC_SIZE = 32,
    QVXCP_TARGET_ID_PART = 24,      // what qvxcp_set_target_desc fills
    QVXCP_SEGMENT_SIZE = 28,
    QVXCP_PARAM_SIZE = 108,
    QVXCP_ID_LEN = 16,
    QVXCP_TD_IDENT = 0xE4,          // identification descriptor target
    QVXCP_SEG_BLOCK_TO_BLOCK = 0x02,
    QVXCP_MAX_BLOCKS = 0xFFFF,      // larger copies are split by the caller
};
// A LUN named by its NAA identifier.
struct qvxcp_target_desc {
    uint8_t td_type;            // QVXCP_TD_IDENT
    uint8_t td_lu;              // logical unit, peripheral device type 0
    uint16_t td_rel_port;
    uint8_t td_code_set;        // 1: raw bytes
    uint8_t td_id_type;         // association 0, NAA
    uint8_t td_id_len;          // 16
    uint8_t td_id[QVXCP_ID_LEN];
    uint32_t td_block_size;     // 24 bits on the wire
};
struct qvxcp_segment {
    uint8_t sg_type;            // QVXCP_SEG_BLOCK_TO_BLOCK
    uint16_t sg_desc_len;       // 24
    uint16_t sg_src_index;
    uint16_t sg_dst_index;
    uint16_t sg_nblocks;
    uint64_t sg_src_lba;
    uint64_t sg_dst_lba;
};
struct qvxcp_params {
    uint8_t xp_list_id;
    uint8_t xp_flags;           // 0x11
    uint16_t xp_td_len;         // 64
    uint32_t xp_sd_len;         // 28
    uint32_t xp_inline_len;     // 0
    qvxcp_target_desc xp_td[2]; // source, destination
    qvxcp_segment xp_seg;
};
// Target descriptor of a LUN: the identifier from the serial number's 32
// hexadecimal digits (two per byte, high digit first; any other character,
// and every digit past the text's end, counts as 0).
void qvxcp_target_desc_init(qvxcp_target_desc *td, const char *serial, uint32_t block_size);
void qvxcp_params_encode(const qvxcp_params *p, uint8_t out[QVXCP_PARAM_SIZE]);
// 0, or -1 when fewer than QVXCP_PARAM_SIZE bytes are given.
int qvxcp_params_decode(const uint8_t *buf, size_t len, qvxcp_params *p);

// Fills bytes 0 to 23 of a target descriptor from a serial number text.
void qvxcp_set_target_desc(uint8_t *desc, const char *serial);
// A block number, most significant byte first.
void qvxcp_set_blkno(uint8_t *field, uint64_t blkno);

// ---- Commands ----
// Each returns the pass-through's status (0 success) and prints at most one
// message with `verbose`. The INQUIRY calls fill at most 255 bytes of buf
// and zero the rest; a page too short to hold what identification reads
// from it (5 bytes of 0xB2, 24 of 0xB0) counts as a failure. `received`
// (may be null) gets the bytes that arrived.
[[nodiscard]] int32_t disk_get_lb_provision(info_s *info, uint8_t *buf, int maxbuf, int verbose,
                                            int *received = nullptr);
[[nodiscard]] int32_t disk_get_block_limits(info_s *info, uint8_t *buf, int maxbuf, int verbose,
                                            int *received = nullptr);
[[nodiscard]] int32_t disk_read_capacity(info_s *info, uint8_t *buf, int maxbuf, int verbose);
// One range per command; the caller keeps it within the LUN's maximum
// unmap LBA count.
[[nodiscard]] int32_t disk_unmap(info_s *info, uint64_t lba, uint32_t nblks, int verbose);
[[nodiscard]] int32_t disk_get_lba_status(info_s *info, uint64_t lba, uint8_t *buf, int maxbuf, int verbose);

// Copies nblks blocks from src_blk on src to dst_blk on dst with one
// EXTENDED COPY sent on the source's data handle: 0, or -1 with errno
// (ENODEV a path not on our array line, ENXIO paths on different arrays,
// EIO the command failed). Successive copies of a process carry successive
// list identifiers modulo 256, the first being 1.
[[nodiscard]] int ZrXcopy(info_s *src, info_s *dst, uint64_t src_blk, uint64_t dst_blk, uint16_t nblks,
                          int verbose);
