// Byte layouts of the administrative request and reply records. Each record's
// fields are listed once; the list drives its encoder and its decoder.
// Offsets count from the start of the message (the header is 24 bytes).
#include <cstring>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmadmin.h"

namespace {

// Turns administrative records into message bytes and back. A field list is a generic lambda that
// takes an io object and a record and names the fields in message order; put() runs it to write
// and get() runs it to read, so both directions share one layout. CODEC joins a list and a message
// size into the public pair of functions for a plain record. Replies with a table or a variable
// tail (QoS client entries, native keys, kelstat data, disk labels) have handwritten functions
// that position a ZrByteWriter or ZrByteReader themselves. Nothing is remembered between calls.
constexpr size_t H = ZRFSMSG_HDR_SIZE;

// Raw bytes without a swap, since s6_addr already holds network order. The deduced types let one
// function serve the const record of an encoder and the writable one of a decoder.
void addr(auto &io, auto &a) { io.bytes(a.s6_addr, ADMIN_ADDR); }
// A text of NUL-separated fields (a client's build text): every byte kept,
// the last one always a terminator once read.
void field_texts(ZrEncodeIO &io, const char (&s)[ADMIN_PATH]) { io.bytes(s, ADMIN_PATH); }
// Chosen by the io type: an encoder brings a const array, a decoder this writable one. A peer that
// fills all ADMIN_PATH bytes still yields a terminated array, at the cost of its last byte.
void field_texts(ZrDecodeIO &io, char (&d)[ADMIN_PATH])
{
    io.bytes(d, ADMIN_PATH);
    d[ADMIN_PATH - 1] = 0;
}

// ---- field lists ----

constexpr auto GetPartitionH = [](auto &io, auto &r) {
    // The order of the calls is the layout. Behind the 24-byte header partnum sits at offset 24
    // and reserved at 28, so swapping two lines changes the message in both directions at once.
    io.be32(r.partnum);
    io.be32(r.reserved);
};
constexpr auto ModifyPartitionH = [](auto &io, auto &r) {
    io.be32(r.partnum);
    io.be32(r.flags);
    io.be32(r.device_flags);
    io.be16(r.multi_path_method);
    // Holds the place of a 16-bit field, so the body stays 4 + 4 + 4 + 2 + 2 = 16 bytes.
    io.pad(2);      // deprecated mirror read method
};
constexpr auto QuotaH = [](auto &io, auto &r) {
    io.be32(r.command);
    io.be32(r.quotas_state);
};
constexpr auto QuotaRecH = [](auto &io, auto &r) {
    io.be32(r.command);
    io.be32(r.timelimit);
    // Two 32-bit words come first, so this starts at 24 + 8 = 32, softlimit at 40 and the name at
    // 48.
    io.be64(r.hardlimit);
    io.be64(r.softlimit);
    io.text(r.name, ADMIN_TEXT);
};
constexpr auto BrlH = [](auto &io, auto &r) {
    io.be32(r.command);
    io.be32(r.brls_state);
};
constexpr auto DebugH = [](auto &io, auto &r) {
    io.be32(r.command);
    io.be32(r.debug_flags);
};
constexpr auto QosH = [](auto &io, auto &r) {
    io.be32(r.partnum);
    io.be32(r.version);
    io.be32(r.flags);
    io.pad(4);
};
constexpr auto QosStatH = [](auto &io, auto &r) {
    io.be32(r.qs_clientindex);
    io.be32(r.qs_sg);
};
constexpr auto SiotH = [](auto &io, auto &r) {
    io.be32(r.ordinal);
    io.be32(r.seconds);
    io.pad(8);      // unused1, unused2
};
constexpr auto GenReportH = [](auto &io, auto &r) {
    io.be32(r.report_type);
    io.pad(12);     // unused1 to unused3
};
constexpr auto WhoH = [](auto &io, auto &r) {
    io.be32(r.ordinal);
    io.pad(4);
};
constexpr auto GetDisksH = [](auto &io, auto &r) {
    io.be32(r.disk_index);
    io.pad(4);
};
constexpr auto MetaDumpH = [](auto &io, auto &r) {
    io.be32(r.command);
    io.pad(4);
};
constexpr auto KelstatControlReq = [](auto &io, auto &r) {
    io.be32(r.kelstat_ctrl_id);
    io.be32(r.kelstat_tbl_id);
    io.be32(r.kelstat_evt_id);
    io.be32(r.kelstat_obj_type);
    io.be32(r.kelstat_buff_sz_alloc);
    // Five words make 20 bytes; the padding brings the body to 24, a multiple of eight.
    io.pad(4);
};

constexpr auto QuotaRecRD = [](auto &io, auto &r) {
    io.be32(r.quotas_state);
    io.be32(r.timelimit);
    io.be64(r.hardlimit);
    io.be64(r.softlimit);
    io.be64(r.cursize);
    io.be32(r.error);
    io.be32(r.timeout);
    io.text(r.name, ADMIN_TEXT);
};
// Both stripe-group replies; the older one has no rsvd_blocks. The
// deprecated mirror fields are sent but never taken.
template <bool Older>
constexpr auto GetPartitionRD = [](auto &io, auto &r) {
    io.be32(r.flags);
    io.be32(r.bwm_fps);
    io.be64(r.total_blocks);
    // Up to total_blocks at offset 32 the two layouts agree. In the newer reply rsvd_blocks takes
    // offset 40 and free_blocks 48; in the older one free_blocks is at 40 and all that follows
    // lies 8 bytes earlier. Reading a reply with the wrong variant therefore shifts the whole rest
    // of the record.
    if constexpr (!Older)
        io.be64(r.rsvd_blocks);
    io.be64(r.free_blocks);
    io.be64(r.alloc_type_mask);
    io.be64(r.alrbtree_ents);
    io.be64(r.alrbtree_free);
    io.be32(r.num_disks);
    // The field keeps its four bytes in the layout, so device_flags stays at the same offset for
    // both sides.
    io.untaken32(r.deprecated_num_mirrors);
    io.be32(r.device_flags);
    io.be16(r.multi_path_method);
    io.untaken16(r.deprecated_mirror_read_method);
    io.be32(r.stripe_breadth);
    io.be32(r.native_key_num);
    io.be32(r.stripe_clusters);
    io.be32(r.unused1);
    io.text(r.partname, ADMIN_TEXT);
};
constexpr auto FileCounts = [](auto &io, auto &r) {
    io.be64(r.files);
    io.be64(r.directories);
    io.be64(r.symlinks);
    io.be64(r.other);
    io.be32(r.converting);
    io.be32(r.pad);
    io.be64(r.done);
    io.be64(r.total);
};
constexpr auto QuotaRD = [](auto &io, auto &r) {
    io.be32(r.quotas_state);
    io.be32(r.error);
    io.text(r.rptpath, ADMIN_PATH);
};
constexpr auto BrlRD = [](auto &io, auto &r) {
    io.be32(r.brls_state);
    io.be32(r.error);
};
constexpr auto DebugRD = [](auto &io, auto &r) {
    io.be32(r.debug_flags);
    io.be32(r.rsvd1);
    io.text(r.logpath, ADMIN_PATH);
};
constexpr auto QosRD = [](auto &io, auto &r) {
    io.be32(r.rtios_limit);
    io.be32(r.rtios_cur);
    io.be32(r.rtios_reserve);
    io.be32(r.pad);
    io.be32(r.nrtios_hint);
    io.be32(r.nrtios_clients);
    io.be32(r.rtmb_limit);
    io.be32(r.rtio_stateflags);
    io.be32(r.rvios_req);
    io.be32(r.rvios_cur);
    io.be32(r.rvios_clients);
};
constexpr auto QosClntStat = [](auto &io, auto &r) {
    io.be32(r.aqs_ipaddr);
    io.be32(r.aqs_rtios);
    io.be32(r.aqs_nonrtios);
    io.be32(r.aqs_flags);
    io.be32(r.aqs_rvios_req);
};
constexpr auto GenReportRD = [](auto &io, auto &r) { io.text(r.rptpath, ADMIN_PATH); };
constexpr auto WhoRD = [](auto &io, auto &r) {
    io.be32(r.ordinal);
    io.be32(r.flags);
    io.be32(r.type);
    io.be32(r.ncpus);
    io.be32(r.expdate);
    io.be32(r.uptime);
    io.be64(r.hashed_id);
    // Four address bytes in the order they travel, not a number to swap; who_v1 copies them as
    // they are into the tail of an IPv4-mapped address.
    io.bytes(r.ipaddr, 4);
    io.be32(r.unused1);
};
constexpr auto WhoRDv2 = [](auto &io, auto &r) {
    io.be32(r.ordinal);
    io.be32(r.flags);
    io.be32(r.type);
    io.be32(r.ncpus);
    io.be32(r.expdate);
    io.be32(r.uptime);
    io.be64(r.hashed_id);
    // Six words and hashed_id match WhoRD, which takes both layouts to offset 24 + 24 + 8 = 56.
    // From here on they differ, so the two replies are not interchangeable.
    addr(io, r.local_addr);
    addr(io, r.remote_addr);
    addr(io, r.id);
    io.be32(r.iotest_rate);
    io.be32(r.unused0);
    io.be64(r.iotest_last);
    field_texts(io, r.build_str);
    io.be64(r.reconnect_ts);
    io.be32(r.num_reconnects);
    io.be32(r.unused1);
    io.be32(r.unused2);
    io.be32(r.unused3);
};
constexpr auto DskLabelHead = [](auto &io, auto &l) {
    // This head takes 4 + 4 + 8 + ADMIN_TEXT bytes. decode_ATGetDisksRD spells out the same sum as
    // 16 + ADMIN_TEXT, so a field added here must be counted there as well.
    io.be32(l.atdl_num_paths);
    io.be32(l.atdl_sectorsize);
    io.be64(l.atdl_size);
    io.text(l.atdl_name, ADMIN_TEXT);
};
constexpr auto DskPath = [](auto &io, auto &p) {
    // The list must add up to ATDSKPATH_SIZE, which decode_ATGetDisksRD uses to test whether
    // another path is present.
    io.be32(p.atdp_path_state);
    io.be32(p.atdp_pad);
    io.text(p.atdp_devname, ADMIN_TEXT);
};
constexpr auto MetaDumpRD = [](auto &io, auto &r) {
    io.be32(r.error);
    io.be32(r.status);
    io.be32(r.scan_iel_completed);
    io.be32(r.scan_iel_total);
    io.be32(r.apply_backlog);
    io.be32(r.is_current);
    io.be64(r.md_num_inodes);
    io.be64(r.fs_num_inodes);
};
constexpr auto KelstatControlRsp = [](auto &io, auto &r) {
    io.be32(r.kelstat_tbl_id);
    io.be32(r.kelstat_evt_id);
    io.be32(r.kelstat_obj_type);
    io.be32(r.kelstat_buff_sz_used);
};
constexpr auto NatKeyRD = [](auto &io, auto &r) {
    io.be32(r.numkeys);
    io.be32(r.rsvd1);
};
constexpr auto GetFsmInfo = [](auto &io, auto &r) {
    io.be32(r.size);
    io.be32(r.version);
    io.be64(r.flags);
    io.be32(r.fsblocksize);
    io.be32(r.pad1);
    io.be64(r.bytes_used);
    io.be64(r.bytes_free);
    io.be64(r.inodes_used);
    io.be64(r.inodes_free);
    io.be32(r.connx);
    io.be32(r.pxconnx);
    io.be32(r.cpuload);
    io.be32(r.pad);
    io.be64(r.memsz);
    io.be64(r.vmmemsz);
    io.be64(r.future1);
    io.be64(r.future2);
};

// ---- running a field list ----

template <typename F, typename T> int put(F fields, const T &rec, uint8_t *buf, size_t bufsz, size_t size)
{
    return zrfsmsg_put_body(fields, rec, buf, bufsz, size);
}
// A reply too short for its record is the caller's FSMADMIN_EBADREPLY.
template <typename F, typename T> int get(F fields, T *rec, const uint8_t *buf, size_t len, size_t size)
{
    // Whatever makes zrfsmsg_get_body fail becomes this single code, so callers have one value to
    // test for a malformed reply.
    return zrfsmsg_get_body(fields, rec, buf, len, size) == 0 ? 0 : FSMADMIN_EBADREPLY;
}

}  // namespace

// The record name is pasted in three places: ATBrlH gives encode_ATBrlH, decode_ATBrlH and the
// struct ATBrlH_t. A layout that borrows another record's struct cannot be made this way, hence
// the handwritten pair for the older stripe-group reply. The record is the first argument when
// encoding and the last when decoding.
#define CODEC(T, fields, size)                                                                                  \
    int encode_##T(const T##_t *r, uint8_t *buf, size_t bufsz) { return put(fields, *r, buf, bufsz, size); }    \
    int decode_##T(const uint8_t *buf, size_t len, T##_t *r) { return get(fields, r, buf, len, size); }

// The third argument is the size of the whole message with its header. ATGETFSMINFO_SIZE counts
// the body alone, which is why the last entry adds H.
CODEC(ATGetDeviceNameH, ATGetDeviceNameHFields, ATGETDEVICENAME_H_SIZE)
CODEC(ATGetPartitionH, GetPartitionH, ATGETPARTITION_H_SIZE)
CODEC(ATModifyPartitionH, ModifyPartitionH, ATMODIFYPARTITION_H_SIZE)
CODEC(ATQuotaH, QuotaH, ATQUOTA_H_SIZE)
CODEC(ATQuotaRecH, QuotaRecH, ATQUOTAREC_H_SIZE)
CODEC(ATBrlH, BrlH, ATBRL_H_SIZE)
CODEC(ATDebugH, DebugH, ATDEBUG_H_SIZE)
CODEC(ATQosH, QosH, ATQOS_H_SIZE)
CODEC(ATQosStatH, QosStatH, ATQOSSTAT_H_SIZE)
CODEC(ATSiotH, SiotH, ATSIOT_H_SIZE)
CODEC(ATGenReportH, GenReportH, ATGENREPORT_H_SIZE)
CODEC(ATWhoH, WhoH, ATWHO_H_SIZE)
CODEC(ATProxyH, ATProxyHFields, ATPROXY_H_SIZE)
CODEC(ATGetDisksH, GetDisksH, ATGETDISKS_H_SIZE)
CODEC(ATMetaDumpH, MetaDumpH, ATMETADUMP_H_SIZE)
CODEC(ATKelstatControlReq, KelstatControlReq, ATKELSTAT_REQ_SIZE)

CODEC(ATQuotaRecRD, QuotaRecRD, ATQUOTAREC_RD_SIZE)
CODEC(ATGetDeviceNameRD, ATGetDeviceNameRDFields, ATGETDEVICENAME_RD_SIZE)
CODEC(ATGetPartitionV2RD, GetPartitionRD<false>, ATGETPARTITIONV2_RD_SIZE)
CODEC(VfsFsStatRD, VfsFsStatRDFields<false>, VFSFSSTAT_RD_SIZE)
CODEC(ATFileCounts, FileCounts, ATFILECOUNTS_RD_SIZE)
CODEC(ATQuotaRD, QuotaRD, ATQUOTA_RD_SIZE)
CODEC(ATBrlRD, BrlRD, ATBRL_RD_SIZE)
CODEC(ATDebugRD, DebugRD, ATDEBUG_RD_SIZE)
CODEC(ATQosRD, QosRD, ATQOS_RD_SIZE)
CODEC(ATGenReportRD, GenReportRD, ATGENREPORT_RD_SIZE)
CODEC(ATWhoRD, WhoRD, ATWHO_RD_SIZE)
CODEC(ATWhoRDv2, WhoRDv2, ATWHOV2_RD_SIZE)
CODEC(ATProxyRD, ATProxyRDFields, ATPROXY_RD_SIZE)
CODEC(ATMetaDumpRD, MetaDumpRD, ATMETADUMP_RD_SIZE)
CODEC(ATGetFsmInfo, GetFsmInfo, H + ATGETFSMINFO_SIZE)
#undef CODEC

int encode_ATGetPartitionRD(const ATGetPartitionV2RD_t *r, uint8_t *buf, size_t bufsz)
{
    // Takes the struct of the newer reply, but this layout has no room for rsvd_blocks, so that
    // value is not sent.
    return put(GetPartitionRD<true>, *r, buf, bufsz, ATGETPARTITION_RD_SIZE);
}

int decode_ATGetPartitionRD(const uint8_t *buf, size_t len, ATGetPartitionV2RD_t *r)
{
    // rsvd_blocks does not come from this message, so a caller must not treat it as something the
    // manager reported.
    return get(GetPartitionRD<true>, r, buf, len, ATGETPARTITION_RD_SIZE);
}

int encode_ATQosClntStat(const ATQosClntStat_t *s, uint32_t i, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w(buf, bufsz);
    // Entry 0 starts right behind ATQOSSTAT_H_SIZE and entry 3 lies three entry sizes further on.
    // Widening i first keeps the product from wrapping at 32 bits where size_t is wider. The
    // header and the other entries are left alone, so a reply is built by one call per client.
    w.seek(ATQOSSTAT_H_SIZE + size_t{i} * ATQOSSTAT_ENTRY_SIZE);
    return ZrEncodeFields(QosClntStat, *s, w);
}

int decode_ATQosClntStat(const uint8_t *buf, size_t len, uint32_t i, ATQosClntStat_t *s)
{
    // Cleared here and again on failure, so an entry cut off after three of its five words comes
    // back as zeros and not half filled.
    memset(s, 0, sizeof *s);
    ZrByteReader r(buf, len);
    r.seek(ATQOSSTAT_H_SIZE + size_t{i} * ATQOSSTAT_ENTRY_SIZE);
    if (ZrDecodeFields(QosClntStat, *s, r) != 0) {
        memset(s, 0, sizeof *s);
        return FSMADMIN_EBADREPLY;
    }
    return 0;
}

int encode_ATGetPartitionNatKeyRD(const ATGetPartitionNatKeyRD_t *k, const uint64_t *keys, uint32_t nkeys,
                                  uint8_t *buf, size_t bufsz)
{
    size_t size = ATGETPARTNATKEY_RD_HDR + size_t{nkeys} * 8;
    // A buffer too small for the fixed part and all keys is presented as zero bytes long. The
    // writer then refuses from the start, and the caller gets -1 and no partial reply.
    ZrByteWriter w(buf, bufsz < size ? 0 : bufsz);
    w.seek(H);
    (void)ZrEncodeFields(NatKeyRD, *k, w);
    // Opaque 8-byte values, in the manager's own byte order.
    w.bytes(keys, size_t{nkeys} * 8);
    return w.ok() ? 0 : -1;
}

// Reports the announced count and, separately, how many whole keys are present. With 20 bytes
// behind the fixed part avail is 20 / 8 = 2, whatever numkeys says, so a caller must read no more
// than avail keys.
int decode_ATGetPartitionNatKeyRD(const uint8_t *buf, size_t len, uint32_t *numkeys, uint32_t *avail)
{
    ATGetPartitionNatKeyRD_t k;
    *numkeys = 0;
    *avail = 0;
    // Success also means len covers the fixed part, so the subtraction below cannot wrap.
    if (get(NatKeyRD, &k, buf, len, ATGETPARTNATKEY_RD_HDR) != 0)
        return FSMADMIN_EBADREPLY;
    *numkeys = k.numkeys;
    *avail = static_cast<uint32_t>((len - ATGETPARTNATKEY_RD_HDR) / 8);
    return 0;
}

int encode_ATKelstatControlRsp(const ATKelstatControlRsp_t *k, const void *data, size_t datalen, uint8_t *buf,
                               size_t bufsz)
{
    // The same all-or-nothing test as for the native keys: fixed part and data must both fit.
    ZrByteWriter w(buf, bufsz < ATKELSTAT_RSP_HDR + datalen ? 0 : bufsz);
    w.seek(H);
    (void)ZrEncodeFields(KelstatControlRsp, *k, w);
    w.bytes(data, datalen);
    return w.ok() ? 0 : -1;
}

// Hands back a pointer into buf and not a copy, so data lives as long as buf does and must not be
// freed. A reply that ends with the fixed part succeeds with datalen 0; a failed one leaves data
// null.
int decode_ATKelstatControlRsp(const uint8_t *buf, size_t len, ATKelstatControlRsp_t *k, const uint8_t **data,
                               size_t *datalen)
{
    *data = nullptr;
    *datalen = 0;
    if (get(KelstatControlRsp, k, buf, len, ATKELSTAT_RSP_HDR) != 0)
        return FSMADMIN_EBADREPLY;
    *data = buf + ATKELSTAT_RSP_HDR;
    *datalen = len - ATKELSTAT_RSP_HDR;
    return 0;
}

int encode_ATGetDisksRD(const ATGetDisksRD_t *d, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w(buf, bufsz < ATGETDISKS_BUFSZ ? 0 : bufsz);
    w.seek(H);
    w.be32(d->gdr_numreturned);
    w.be32(d->gdr_pad);
    // Writes all label and path slots of the record, used or not, so the message has one fixed
    // size; gdr_numreturned tells the reader how many labels count.
    for (const ATDskLabel_t &l : d->gdr_labels) {
        (void)ZrEncodeFields(DskLabelHead, l, w);
        for (const ATDskPath_t &p : l.atdl_paths)
            (void)ZrEncodeFields(DskPath, p, w);
    }
    // The position test catches a field list that no longer matches the size constant, even when
    // all writes fitted.
    return w.ok() && w.pos == ATGETDISKS_BUFSZ ? 0 : -1;
}

int decode_ATGetDisksRD(const uint8_t *buf, size_t len, ATGetDisksRD_t *d)
{
    memset(d, 0, sizeof *d);
    // The 8 bytes are the label count and its padding word; without them there is nothing to
    // decode.
    if (!buf || len < H + 8)
        return FSMADMIN_EBADREPLY;
    ZrByteReader r(buf, len);
    r.seek(H);
    uint32_t n = r.be32();
    // Labels the reply announces but does not hold, or more than the record
    // holds, are not returned; likewise paths within a label.
    uint32_t got = 0;
    for (uint32_t i = 0; i < n && i < ATGETDISKS_NLABELS; i++) {
        // Unused path slots are sent too, so labels lie at a fixed stride. Seeking by index finds
        // label 1 even when label 0 used one path and the reader stopped early.
        size_t off = H + 8 + size_t{i} * ATDSKLABEL_SIZE;
        // A label needs its complete head to be returned, while its paths may be cut short.
        if (len < off + 16 + ADMIN_TEXT)
            break;
        ATDskLabel_t &l = d->gdr_labels[i];
        r.seek(off);
        (void)ZrDecodeFields(DskLabelHead, l, r);
        uint32_t npaths = l.atdl_num_paths;
        uint32_t kept = 0;
        for (uint32_t p = 0; p < npaths && p < ATGETDISKS_NPATHS; p++) {
            if (r.remaining() < ATDSKPATH_SIZE)
                break;
            (void)ZrDecodeFields(DskPath, l.atdl_paths[p], r);
            kept++;
        }
        // Replaces the announced number with the paths decoded: a label that claims 9 but carries
        // 2 ends with 2. A loop up to this count therefore stays within atdl_paths.
        l.atdl_num_paths = kept;
        got++;
    }
    d->gdr_numreturned = got;
    return r.ok() ? 0 : FSMADMIN_EBADREPLY;
}
