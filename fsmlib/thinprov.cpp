/*
 * Translates thin-provisioning and copy-offload records between structs and their SCSI byte
 * layout, and issues the commands that carry them. Each field list is a generic lambda run with
 * either a reader or a writer, so decoding and encoding share one layout. Page queries go through
 * vpd_query and other block commands through send_cmd, both handing back raw bytes for the
 * decoders here. ZrXcopy builds a complete parameter list and sends it through do_scsi_xcopy. The
 * only state kept between calls is the atomic copy list identifier.
 */
#include "fsmlib/thinprov.h"
#include "include/bytecodec.h"
#include "fsmlib/scsi.h"
#include "libutil/zrlog.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// ---- field lists, one per record, driving both directions ----

constexpr auto LbProvision = [](auto &io, auto &p) {
    // The order and width of these calls are the wire format, here as in the lists below. Moving
    // or resizing one shifts every later field in both directions.
    io.u8(p.lbp_byte0);
    io.u8(p.lbp_page);
    io.be16(p.lbp_pagelen);
    io.u8(p.lbp_threshold_exp);
    io.u8(p.lbp_bits);
    io.u8(p.lbp_type);
    io.u8(p.lbp_reserved);
};

// The fields come to 36 bytes. bl_max_unmap_lba occupies bytes 20 to 23, which is why
// disk_get_block_limits insists on 24.
constexpr auto BlkLimits = [](auto &io, auto &b) {
    io.u8(b.bl_byte0);
    io.u8(b.bl_page);
    io.be16(b.bl_pagelen);
    io.pad(2);
    io.be16(b.bl_opt_xfer_grn);
    io.be32(b.bl_max_xfer_len);
    io.be32(b.bl_opt_xfer_len);
    io.be32(b.bl_max_pref_len);
    io.be32(b.bl_max_unmap_lba);
    io.be32(b.bl_max_unmap_desc);
    io.be32(b.bl_opt_unmap_gran);
    io.be32(b.bl_unmap_gran_align);
};

constexpr auto Capacity16 = [](auto &io, auto &c) {
    io.be64(c.sc_capacity);
    io.be32(c.sc_lbasize);
    io.u8(c.sc_byte12);
    io.u8(c.sc_byte13);
    io.u8(c.sc_byte14);
    io.u8(c.sc_byte15);
    io.bytes(c.sc_other, sizeof c.sc_other);
};

// One 16-byte descriptor: an 8-byte address, a 4-byte block count, the status byte and 3 bytes of
// padding.
constexpr auto LbaStatus = [](auto &io, auto &d) {
    io.be64(d.lsd_lba);
    io.be32(d.lsd_nblocks);
    io.u8(d.lsd_status);
    io.pad(3);
};

// Bytes 0 to 23 of a target descriptor: what names the LUN.
constexpr auto TargetId = [](auto &io, auto &t) {
    io.u8(t.td_type);
    io.u8(t.td_lu);
    io.be16(t.td_rel_port);
    io.u8(t.td_code_set);
    io.u8(t.td_id_type);
    io.pad(1);
    io.u8(t.td_id_len);
    io.bytes(t.td_id, sizeof t.td_id);
};

// Extends the 24 identifying bytes to 32 with padding and a 3-byte block size. TargetId stays
// separate so that qvxcp_set_target_desc can write that part alone.
constexpr auto TargetDesc = [](auto &io, auto &t) {
    TargetId(io, t);
    io.pad(5);
    io.be24(t.td_block_size);
};

// These 28 bytes put the source address at byte 12 and the destination address at byte 20.
constexpr auto Segment = [](auto &io, auto &s) {
    io.u8(s.sg_type);
    io.pad(1);
    io.be16(s.sg_desc_len);
    io.be16(s.sg_src_index);
    io.be16(s.sg_dst_index);
    io.pad(2);
    io.be16(s.sg_nblocks);
    io.be64(s.sg_src_lba);
    io.be64(s.sg_dst_lba);
};

// A 16-byte header, two 32-byte targets and one 28-byte segment make 108 bytes. The segment names
// its targets by their position here, 0 and 1.
constexpr auto XcopyParams = [](auto &io, auto &p) {
    io.u8(p.xp_list_id);
    io.u8(p.xp_flags);
    io.be16(p.xp_td_len);
    io.pad(4);
    io.be32(p.xp_sd_len);
    io.be32(p.xp_inline_len);
    TargetDesc(io, p.xp_td[0]);
    TargetDesc(io, p.xp_td[1]);
    Segment(io, p.xp_seg);
};

// A reply shorter than the record reads as if zero-filled.
template <typename F, typename T> void decode_padded(F fields, const uint8_t *buf, size_t len, size_t size, T *rec)
{
    memset(rec, 0, sizeof *rec);
    // size must not exceed this buffer. Input beyond size is ignored, and a null buf decodes to an
    // all-zero record.
    uint8_t pad[64] = {};
    size_t n = buf == nullptr ? 0 : len < size ? len : size;
    if (n > 0)
        memcpy(pad, buf, n);
    ZrByteReader r(pad, size);
    (void)ZrDecodeFields(fields, *rec, r);
}

// out must have room for size bytes, and size must cover the whole field list, because the
// encoder's result is dropped.
template <typename F, typename T> void encode_whole(F fields, const T *rec, uint8_t *out, size_t size)
{
    ZrByteWriter w(out, size);
    (void)ZrEncodeFields(fields, *rec, w);
}

// The list identifier of EXTENDED COPY, process-wide; the first command uses 1.
std::atomic<uint32_t> xcopy_list_id{0};

// INQUIRY of one VPD page into the caller's buffer (zeroed past what
// arrived); a reply shorter than need bytes is a failure.
int32_t vpd_query(info_s *info, int page, uint8_t *buf, int maxbuf, int verbose, int need, int *received,
                  const char *failure)
{
    // A failure, including a reply that is too short, leaves this count at zero even if some bytes
    // were copied to buf.
    if (received != nullptr)
        *received = 0;
    if (buf == nullptr || maxbuf < 0)
        return -1;
    memset(buf, 0, (size_t)maxbuf);
    int got = 0;
    int32_t rc = do_scsi_inquiry(info->fd, info->blkdevice, buf, maxbuf, page, 1, verbose, &got);
    // got never exceeds maxbuf, so a buffer smaller than need fails even when the device answers
    // in full.
    if (rc == 0 && got < need)
        rc = -1;
    if (rc != 0) {
        // failure serves as the format string and must contain exactly one %s, for the device
        // name. The same holds in send_cmd.
        if (verbose)
            printf(failure, info->blkdevice);
        return rc;
    }
    if (received != nullptr)
        *received = got;
    return 0;
}

int32_t send_cmd(info_s *info, const uint8_t *cdb, scsi_dir_t dir, uint8_t *buf, int buflen, int verbose,
                 const char *failure)
{
    if (buf == nullptr || buflen < 0)
        return -1;
    int32_t rc = do_scsi_cmd(info->fd, cdb, dir, buf, buflen, verbose);
    if (rc != 0 && verbose)
        printf(failure, info->blkdevice);
    return rc;
}

}  // namespace

// ---- records ----

void scsi_lb_provision_decode(const uint8_t *buf, size_t len, scsi_lb_provision *p)
{
    decode_padded(LbProvision, buf, len, SCSI_LB_PROVISION_SIZE, p);
}
void scsi_lb_provision_encode(const scsi_lb_provision *p, uint8_t out[SCSI_LB_PROVISION_SIZE])
{
    encode_whole(LbProvision, p, out, SCSI_LB_PROVISION_SIZE);
}
void scsi_blk_limits_decode(const uint8_t *buf, size_t len, scsi_blk_limits *b)
{
    decode_padded(BlkLimits, buf, len, SCSI_BLK_LIMITS_SIZE, b);
}
void scsi_blk_limits_encode(const scsi_blk_limits *b, uint8_t out[SCSI_BLK_LIMITS_SIZE])
{
    encode_whole(BlkLimits, b, out, SCSI_BLK_LIMITS_SIZE);
}
void scsi_capacity_16_decode(const uint8_t *buf, size_t len, scsi_capacity_16 *c)
{
    decode_padded(Capacity16, buf, len, SCSI_CAPACITY_16_SIZE, c);
}
void scsi_capacity_16_encode(const scsi_capacity_16 *c, uint8_t out[SCSI_CAPACITY_16_SIZE])
{
    encode_whole(Capacity16, c, out, SCSI_CAPACITY_16_SIZE);
}

// Counts the whole descriptors that are both announced and present. With 40 bytes received and a
// stated length of 36, the total is 40 and (40 - 8) / 16 gives 2. A partial descriptor at the end
// is not counted.
uint32_t lba_status_count(const uint8_t *buf, size_t len)
{
    if (buf == nullptr || len < LBA_STATUS_HDR_SIZE)
        return 0;
    // The stated length counts the bytes after its own field.
    uint64_t stated = (uint64_t)ZrByteReader(buf, 4).be32() + 4;
    // The sum is kept in 64 bits, so a stated length near the 32-bit limit cannot wrap to a small
    // one, and the smaller of stated and received wins.
    uint64_t usable = stated < len ? stated : len;
    if (usable < LBA_STATUS_HDR_SIZE)
        return 0;
    return (uint32_t)((usable - LBA_STATUS_HDR_SIZE) / LBA_STATUS_DESC_SIZE);
}

// Returns -1 for an index past the last whole descriptor, with *d zeroed, so a caller may simply
// count up until it fails.
int lba_status_decode(const uint8_t *buf, size_t len, uint32_t i, lba_status_desc *d)
{
    memset(d, 0, sizeof *d);
    if (i >= lba_status_count(buf, len))
        return -1;
    ZrByteReader r(buf, len);
    r.seek(LBA_STATUS_HDR_SIZE + (size_t)i * LBA_STATUS_DESC_SIZE);
    if (ZrDecodeFields(LbaStatus, *d, r) != 0)
        return -1;
    // The provisioning status is the low four bits; the rest of the byte is dropped so that
    // callers can compare the value directly.
    d->lsd_status &= 0x0F;
    return 0;
}

// Returns the number of bytes written, or 0 when out is null or too small. Two descriptors take 40
// bytes and store 36 as the length, matching what lba_status_count expects.
size_t lba_status_encode(const lba_status_desc *d, uint32_t n, uint8_t *out, size_t outsz)
{
    uint64_t total = LBA_STATUS_HDR_SIZE + (uint64_t)n * LBA_STATUS_DESC_SIZE;
    if (out == nullptr || total > outsz)
        return 0;
    ZrByteWriter w(out, outsz);
    w.be32((uint32_t)(total - 4));
    w.zero(4);
    for (uint32_t i = 0; i < n; i++)
        (void)ZrEncodeFields(LbaStatus, d[i], w);
    return w.ok() ? (size_t)total : 0;
}

// Builds a list with a single range: an 8-byte header and one 16-byte descriptor. The 24 bytes
// therefore carry lengths of 22 and 16.
void scsi_unmap_list_encode(uint64_t lba, uint32_t nblocks, uint8_t out[SCSI_UNMAP_LIST_SIZE])
{
    ZrByteWriter w(out, SCSI_UNMAP_LIST_SIZE);
    w.be16(SCSI_UNMAP_LIST_SIZE - 2);   // UNMAP data length: what follows the field
    w.be16(SCSI_UNMAP_LIST_SIZE - 8);   // block descriptor data length
    w.zero(4);
    w.be64(lba);
    w.be32(nblocks);
    w.zero(4);
}

// Accepts only the one-range form written by scsi_unmap_list_encode. *lba and *nblocks are
// assigned before the checks, so they mean nothing when -1 is returned.
int scsi_unmap_list_decode(const uint8_t *buf, size_t len, uint64_t *lba, uint32_t *nblocks)
{
    ZrByteReader r(buf, len);
    uint16_t data_len = r.be16();
    uint16_t desc_len = r.be16();
    r.skip(4);
    *lba = r.be64();
    *nblocks = r.be32();
    r.skip(4);
    if (!r.ok() || data_len != SCSI_UNMAP_LIST_SIZE - 2 || desc_len != SCSI_UNMAP_LIST_SIZE - 8)
        return -1;
    return 0;
}

// Turns the hex serial number into the binary identifier, two digits to a byte with the high half
// first: "60A9" becomes 0x60, 0xA9. A null or short serial is filled out with zeros, and a
// character that is not a hex digit counts as zero.
void qvxcp_target_desc_init(qvxcp_target_desc *td, const char *serial, uint32_t block_size)
{
    memset(td, 0, sizeof *td);
    td->td_type = QVXCP_TD_IDENT;
    td->td_code_set = 1;
    td->td_id_type = 3;
    td->td_id_len = QVXCP_ID_LEN;
    size_t len = serial != nullptr ? strnlen(serial, 2 * QVXCP_ID_LEN) : 0;
    for (size_t i = 0; i < 2 * QVXCP_ID_LEN; i++) {
        int v = i < len ? ZrHexDigit((unsigned char)serial[i]) : 0;
        if (v < 0)
            v = 0;
        td->td_id[i / 2] = (uint8_t)(td->td_id[i / 2] | (i % 2 == 0 ? v << 4 : v));
    }
    // The wire field is 24 bits wide, so higher bits of the block size are cut off.
    td->td_block_size = block_size & 0xFFFFFF;
}

void qvxcp_params_encode(const qvxcp_params *p, uint8_t out[QVXCP_PARAM_SIZE])
{
    encode_whole(XcopyParams, p, out, QVXCP_PARAM_SIZE);
}

// Unlike the decoders built on decode_padded, this one reads buf directly without zero fill and
// hands back the field decoder's result.
int qvxcp_params_decode(const uint8_t *buf, size_t len, qvxcp_params *p)
{
    memset(p, 0, sizeof *p);
    ZrByteReader r(buf, len);
    return ZrDecodeFields(XcopyParams, *p, r);
}

// Overwrites only the identifying part of an encoded descriptor. The block size bytes stay as they
// were, so the 0 passed here never reaches desc.
void qvxcp_set_target_desc(uint8_t *desc, const char *serial)
{
    qvxcp_target_desc td;
    qvxcp_target_desc_init(&td, serial, 0);
    ZrByteWriter w(desc, QVXCP_TARGET_ID_PART);
    (void)ZrEncodeFields(TargetId, td, w);
}

// Writes 8 bytes in place, so field must point at the start of an address, such as byte 12 or 20
// of an encoded segment.
void qvxcp_set_blkno(uint8_t *field, uint64_t blkno) { ZrByteWriter(field, 8).be64(blkno); }

// ---- commands ----

int32_t disk_get_lb_provision(info_s *info, uint8_t *buf, int maxbuf, int verbose, int *received)
{
    return vpd_query(info, 0xB2, buf, maxbuf, verbose, 5, received,
                     "disk_get_lb_provision: %s: scsi error on get lb provision command\n");
}

int32_t disk_get_block_limits(info_s *info, uint8_t *buf, int maxbuf, int verbose, int *received)
{
    return vpd_query(info, 0xB0, buf, maxbuf, verbose, 24, received,
                     "disk_get_block_limits: %s: scsi error on get block limits command\n");
}

// Returns the raw reply for scsi_capacity_16_decode. buf is not cleared here and no count is
// reported. A negative maxbuf becomes a zero allocation length, and send_cmd then refuses it.
int32_t disk_read_capacity(info_s *info, uint8_t *buf, int maxbuf, int verbose)
{
    uint8_t cdb[16];
    scsi_service_action_in16_cdb(cdb, SAI_READ_CAPACITY_16, 0, maxbuf < 0 ? 0 : (uint32_t)maxbuf);
    return send_cmd(info, cdb, SCSI_FROM_DEVICE, buf, maxbuf, verbose,
                    "disk_read_capacity: %s: scsi error on read capacity\n");
}

// The range travels in the parameter list, not in the command, which carries only the list's
// length in bytes 7 and 8.
int32_t disk_unmap(info_s *info, uint64_t lba, uint32_t nblks, int verbose)
{
    uint8_t cdb[10] = {};
    ZrByteWriter w(cdb, sizeof cdb);
    w.u8(0x42);
    w.zero(6);
    w.be16(SCSI_UNMAP_LIST_SIZE);
    uint8_t list[SCSI_UNMAP_LIST_SIZE];
    scsi_unmap_list_encode(lba, nblks, list);
    return send_cmd(info, cdb, SCSI_TO_DEVICE, list, sizeof list, verbose,
                    "disk_unmap: %s: scsi error on unmap command\n");
}

// Asks for status from lba onward; the reply in buf is meant for lba_status_count and
// lba_status_decode.
int32_t disk_get_lba_status(info_s *info, uint64_t lba, uint8_t *buf, int maxbuf, int verbose)
{
    uint8_t cdb[16];
    scsi_service_action_in16_cdb(cdb, SAI_GET_LBA_STATUS, lba, maxbuf < 0 ? 0 : (uint32_t)maxbuf);
    return send_cmd(info, cdb, SCSI_FROM_DEVICE, buf, maxbuf, verbose,
                    "scsi_get_lba_status: %s: scsi error on get_lba_status cmd\n");
}

// Has the array copy nblks blocks itself, so the data does not pass through this host. Returns 0,
// or -1 with errno set: ENODEV if either device lacks INFO_JWARRAY, ENXIO if their array names
// differ, and otherwise the ioctl's error or EIO.
int ZrXcopy(info_s *src, info_s *dst, uint64_t src_blk, uint64_t dst_blk, uint16_t nblks, int verbose)
{
    if (!(src->info_flags & INFO_JWARRAY)) {
        if (verbose)
            printf("ZrXcopy: Source device %s is not xcopy capable\n", src->blkdevice);
        errno = ENODEV;
        return -1;
    }
    if (!(dst->info_flags & INFO_JWARRAY)) {
        if (verbose)
            printf("ZrXcopy: Destination device %s is not xcopy capable\n", dst->blkdevice);
        errno = ENODEV;
        return -1;
    }
    if (strncmp(src->array_name, dst->array_name, sizeof src->array_name) != 0) {
        if (verbose)
            printf("ZrXcopy: Source and destination devices are noton the same array\n");
        errno = ENXIO;
        return -1;
    }
    uint8_t cdb[QVXCP_CDB_SIZE];
    ZrByteWriter w(cdb, sizeof cdb);
    w.u8(0x83);
    w.zero(9);
    w.be32(QVXCP_PARAM_SIZE);
    w.zero(2);

    qvxcp_params p = {};
    // fetch_add returns the old value, so adding 1 makes the first identifier 1. The field is one
    // byte wide, so the 256th command carries 0 and numbering goes round again.
    p.xp_list_id = (uint8_t)(xcopy_list_id.fetch_add(1) + 1);
    p.xp_flags = 0x11;
    p.xp_td_len = 2 * QVXCP_TARGET_DESC_SIZE;
    p.xp_sd_len = QVXCP_SEGMENT_SIZE;
    qvxcp_target_desc_init(&p.xp_td[0], src->serial_number, (uint32_t)src->sectorsize);
    qvxcp_target_desc_init(&p.xp_td[1], dst->serial_number, (uint32_t)dst->sectorsize);
    p.xp_seg.sg_type = QVXCP_SEG_BLOCK_TO_BLOCK;
    // The descriptor length leaves out its own first 4 bytes, giving 24 for the 28-byte segment.
    p.xp_seg.sg_desc_len = QVXCP_SEGMENT_SIZE - 4;
    // The indexes refer to xp_td above, source first. Swapping them, or the two descriptors, would
    // reverse the copy.
    p.xp_seg.sg_src_index = 0;
    p.xp_seg.sg_dst_index = 1;
    p.xp_seg.sg_nblocks = nblks;
    p.xp_seg.sg_src_lba = src_blk;
    p.xp_seg.sg_dst_lba = dst_blk;
    uint8_t param[QVXCP_PARAM_SIZE];
    qvxcp_params_encode(&p, param);

    // Cleared so that an old error is not mistaken for this command's when the device rejects it
    // without a system error.
    errno = 0;
    // The command goes to the source device only; the destination is known to the array through
    // its descriptor.
    if (do_scsi_xcopy(src->fd, cdb, sizeof cdb, param, sizeof param, verbose) != 0) {
        // A CHECK CONDITION leaves no system error of its own.
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return 0;
}
