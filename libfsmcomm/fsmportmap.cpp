// Codecs of the port-mapper record, its sub-records and the records of the
// list replies: each record's fields listed once, driving both directions.
#include "libfsmcomm/fsmportmap.h"
#include <cerrno>
#include <cstring>
#include "include/dsklabel.h"
#include "libfsmcomm/fsmcomm.h"

namespace {

void addr(auto &io, auto &a) { io.bytes(a.s6_addr, 16); }

// ---- the record in its three forms (behind the header) ----

constexpr auto OldPortMap = [](auto &io, auto &p) {
    // Type, port, status and ordinal take bytes 24 to 31 behind the 24-byte header, which puts
    // status at byte 28. PortMapGen keeps type and status at the same places, so either layout
    // reads them alike.
    io.be16(p.type);
    io.be16(p.port);
    io.be16(p.status);
    io.be16(p.ordinal);
    io.bytes(&p.ipaddr.s_addr, 4);     // network order as it stands
    io.be32(p.pid);
    io.text(p.fsmname, FSMPM_FSMNAME_LEN);
    io.bytes(p.msg, OLDFSMPM_MSG_LEN);
};
constexpr auto PortMapGen = [](auto &io, auto &p) {
    io.be16(p.type);
    io.be16(p._data16a);
    io.be16(p.status);
    io.be16(p._data16b);
    io.bytes(p.nmsg, FSMPMGEN_NMSG_LEN);
};

// The encoders write a zero header: the exchange engine fills it.
template <typename F, typename T> void encode_record(F fields, const T &p, uint8_t out[FSMPM_SIZE])
{
    // The writer is limited to the fixed record size, and the fields must start right behind the
    // header because decode_record seeks to the same offset.
    ZrByteWriter w(out, FSMPM_SIZE);
    w.zero(ZRFSMSG_HDR_SIZE);
    (void)ZrEncodeFields(fields, p, w);
}

// A reply shorter than the record reads as if zero-filled; one too short to
// hold the status is refused. The header is read without insisting on the
// magic (raw replies, records built by tests).
template <typename F, typename T> int decode_record(F fields, const uint8_t *in, size_t len, T *p)
{
    // The record is cleared before the length is checked, so a refused reply leaves zeros and no
    // values of an earlier one.
    memset(p, 0, sizeof *p);
    if (!in || len < FSMPM_OFF_ORDINAL)
        return -1;
    // Decoding works on a padded copy, so fields past the received length read as 0 and the
    // caller's buffer is never read beyond len. Bytes past FSMPM_SIZE are ignored.
    uint8_t pad[FSMPM_SIZE];
    size_t n = len < sizeof pad ? len : sizeof pad;
    memcpy(pad, in, n);
    memset(pad + n, 0, sizeof pad - n);
    (void)zrfsmsg_decode(pad, sizeof pad, &p->stdmsg);
    ZrByteReader r(pad, sizeof pad);
    r.seek(ZRFSMSG_HDR_SIZE);
    return ZrDecodeFields(fields, *p, r);
}

// ---- sub-records of the data area ----

template <bool Flags2Raw>
constexpr auto LocalState = [](auto &io, auto &l) {
    // The fields take 36 bytes on the wire. With Flags2Raw the two bytes of flags2 are copied
    // without conversion: 01 00 then reads as 0x0001 on a little-endian host, where be16 gives
    // 0x0100. LocalPortMapEncode uses only the converting form.
    io.be16(l.state);
    io.be16(l.substate);
    io.be32(l.last_change_ts);
    io.be16(l.flags);
    if constexpr (Flags2Raw)
        io.bytes(&l.flags2, sizeof l.flags2);
    else
        io.be16(l.flags2);
    io.be32(l.launch_count);
    io.be32(l.core_count);
    io.be32(l.last_exit_status);
    io.be32(l.last_exit_ts);
    io.be16(l.last_op);
    io.be16(l.unused1);
    io.be32(l.last_op_ts);
};
constexpr auto ProxyConnState = [](auto &io, auto &p) {
    addr(io, p.pcs_id);
    addr(io, p.pcs_addr);
    io.be16(p.pcs_port);
    io.be16(p.pcs_unused1);
    io.be32(p.pcs_flags);
    io.be32(p.pcs_unused2);
    io.be32(p.pcs_unused3);
    io.be64(p.pcs_rbps);
    io.be64(p.pcs_wbps);
    io.text(p.pcs_fsname, PCS_FSNAME_LEN);
};
constexpr auto Version = [](auto &io, auto &v) {
    io.text(v.qv_release, QV_RELEASE_LEN);
    io.be32(v.qv_release_major);
    io.be32(v.qv_release_minor);
    io.be32(v.qv_release_rel);
    io.be32(v.svn_revision);
};
constexpr auto Platform = [](auto &io, auto &p) { io.text(p.pi_ssn, PI_SSN_LEN); };
constexpr auto MacAddrs = [](auto &io, auto &m) {
    io.u8(m.mac_addr_count);
    io.u8(m.mac_addr_padding);
    // Every slot is carried whatever mac_addr_count says, so the record has a fixed size.
    for (auto &s : m.mac_addr_str)
        io.text(s, ZR_MACSTR_LEN);
};
constexpr auto HAMgrStatus = [](auto &io, auto &h) {
    io.be32(h.ham_hanode);
    io.be32(h.ham_haenabled);
    addr(io, h.ham_peer_ipaddr);
};
constexpr auto CctlNssReq = [](auto &io, auto &q) {
    io.be32(q.req_flags);
    io.be32(q.generation);
    io.be32(q.index);
};
constexpr auto CctlNssReply = [](auto &io, auto &h) {
    io.be32(h.total_num_filesystems);
    io.be32(h.cur_num_filesystems);
    io.be32(h.generation);
    io.be16(h.status);
    io.be16(h._unused);
};
constexpr auto FsctlV1 = [](auto &io, auto &e) {
    io.text(e.fsname, CCTL_FSNAME_LEN);
    io.be64(e.fs_ctl);
    io.be32(e.euid);
    io.be32(e.egid);
};
// Both RAS forms end alike, with ras_sec at byte 592 of the record.
constexpr auto RasTail = [](auto &io, auto &m) {
    io.be32(m.ras_sec);
    io.be32(m.ras_usec);
    io.be16(m.ras_type);
    io.be16(m.ras_flags);
    io.text(m.ras_hostname, RAS_TEXT_LEN);
};
// Detail and three texts precede the tail here. RasV2 adds a fourth text, so its detail must be
// shorter by exactly RAS_TEXT_LEN for the tail to stay at the same byte; changing one length means
// changing the other.
constexpr auto Ras = [](auto &io, auto &m) {
    io.text(m.ras_detail, RAS_DETAIL_LEN);
    io.text(m.ras_event, RAS_TEXT_LEN);
    io.text(m.ras_rep_fru, RAS_TEXT_LEN);
    io.text(m.ras_vio_fru, RAS_TEXT_LEN);
    RasTail(io, m);
};
constexpr auto RasV2 = [](auto &io, auto &m) {
    io.text(m.ras_detail, RAS_DETAIL_V2_LEN);
    io.text(m.ras_event, RAS_TEXT_LEN);
    io.text(m.ras_rep_fru, RAS_TEXT_LEN);
    io.text(m.ras_vio_fru, RAS_TEXT_LEN);
    io.text(m.ras_vio_fru_inst, RAS_TEXT_LEN);
    RasTail(io, m);
};
constexpr auto ClientStat = [](auto &io, auto &s) {
    io.be64(s.sc_cookie);
    io.be64(s.sc_read_bytes);
    io.be64(s.sc_write_bytes);
    io.be32(s.sc_read_count);
    io.be32(s.sc_write_count);
};
constexpr auto ClientStats = [](auto &io, auto &s) {
    io.be32(s.sc_num_returned);
    io.be32(s.sc_clear_counters);
    // Both arrays travel in full at 32 bytes an entry; sc_num_returned does not shorten them.
    for (auto &e : s.sc_bytes)
        ClientStat(io, e);
    for (auto &e : s.sc_counts)
        ClientStat(io, e);
};

// ---- list records ----

constexpr auto ClusterRec = [](auto &io, auto &c) {
    // Sizes and offsets in the list records are 16 bits wide, so a record built from them cannot
    // describe more than 65535 bytes.
    io.be16(c.cl_size);
    io.be16(c.cl_cluster_offset);
    io.be16(c.cl_addom_offset);
    io.be16(c.cl_entry_offset);
};
constexpr auto CoordEntryRec = [](auto &io, auto &e) {
    io.be16(e.ce_size);
    io.be16(e.ce_id_offset);
    io.be16(e.ce_id_len);
    io.be16(e.ce_addr_offset);
    io.be32(e.ce_flags);
};
constexpr auto CoordAddrRec = [](auto &io, auto &a) {
    io.be16(a.ca_size);
    io.be16(a.ca_type);
    io.be16(a.ca_addr_offset);
};
// 20 bytes on the wire: four 16-bit fields, the 32-bit pid at byte 8, then flags and three
// offsets.
constexpr auto SvcEntryRec = [](auto &io, auto &e) {
    io.be16(e.sv_size);
    io.be16(e.sv_is_managed);
    io.be16(e.sv_svc_pri);
    io.be16(e.sv_type);
    io.be32(e.sv_pid);
    io.be16(e.sv_flags);
    io.be16(e.sv_fsname_offset);
    io.be16(e.sv_addr_offset);
    io.be16(e.sv_lpm_offset);
};
constexpr auto SvcAddrRec = [](auto &io, auto &a) {
    io.be16(a.sa_size);
    io.be16(a.sa_type);
    io.be16(a.sa_port);
    io.be16(a.sa_flags);
};
constexpr auto IdRec = [](auto &io, auto &i) {
    io.be16(i.id_size);
    io.be16(i.id_addr_offset);
};
// This request is little-endian throughout, unlike the reply records above; switching it to be16
// would turn a length of 5 into 1280 for the peer.
constexpr auto SvcListReqRec = [](auto &io, auto &q) {
    io.le16(q.slr_type);
    io.le16(q.slr_addom_offset);
    io.le16(q.slr_addom_len);
    io.le16(q.slr_cluster_offset);
    io.le16(q.slr_cluster_len);
    io.le16(q.slr_svc_offset);
    io.le16(q.slr_svc_len);
};

// ---- disk records ----

constexpr auto DskV2 = [](auto &io, auto &d) {
    // A fixed layout of 964 bytes: 24 bytes of numbers, 928 of texts, then the path state at byte
    // 952. The two data device names of the compact record have no place here.
    io.be32(d.zrdi_vhsize);
    io.be32(d.zrdi_rawdev_vhsize);
    io.be64(d.zrdi_size);
    io.be32(d.zrdi_dev_arg1);
    io.be32(d.zrdi_dev_arg2);
    io.text(d.zrdi_name, 256);
    io.text(d.zrdi_inquiry_string, 32);
    io.text(d.zrdi_controller_name, 64);
    io.text(d.zrdi_serial_number, 64);
    io.text(d.zrdi_blkdevname, 256);
    io.text(d.zrdi_rawdevname, 256);
    io.be32(d.zrdi_path_state);
    io.u8(d.zrdi_hba_id);
    io.u8(d.zrdi_lun_id);
    io.u8(d.zrdi_cntl_id);
    // Fills the fourth byte after the three ids, so that the sector size starts at byte 960.
    io.pad(1);
    io.be32(d.zrdi_sectorsize);
};

}  // namespace

// Sub-record codecs on a writer or reader already at the record.
#define SUBRECORD(Name, T, fields)                                                                               \
    void Name##Encode(const T *x, ZrByteWriter &w) { (void)ZrEncodeFields(fields, *x, w); }                    \
    void Name##Decode(ZrByteReader &r, T *x) { (void)ZrDecodeFields(fields, *x, r); }

// Each pair shares one field list, so both directions change together. The results are discarded:
// a buffer that is too short shows only in the ok() of the reader or writer, which the caller has
// to check.
SUBRECORD(ProxyConnectionState, ProxyConnectionState_t, ProxyConnState)
SUBRECORD(QvfsVersion, QvfsVersion_t, Version)
SUBRECORD(PlatformInfo, PlatformInfo_t, Platform)
SUBRECORD(MacAddrs, mac_addrs_t, MacAddrs)
SUBRECORD(PMHAMgrStatusReply, PMHAMgrStatusReply_t, HAMgrStatus)
SUBRECORD(CctlLocalReply, cctl_local_reply_t, CctlLocalReplyFields)
SUBRECORD(CctlNssReq, cctl_nss_req_t, CctlNssReq)
SUBRECORD(CctlNssReply, cctl_nss_reply_t, CctlNssReply)
SUBRECORD(FsctlV1, fsctlv1_t, FsctlV1)
SUBRECORD(RasGenericMsg, RasGenericMsg_t, Ras)
SUBRECORD(RasGenericMsgV2, RasGenericMsgV2_t, RasV2)
SUBRECORD(QvfsClientStat, QvfsClientStat_t, ClientStat)
SUBRECORD(QvfsClientStats, QvfsClientStats_t, ClientStats)
SUBRECORD(PMCoordListReply, PMCoordListReply_t, ClusterRec)
SUBRECORD(PMCoordEntry, PMCoordEntry_t, CoordEntryRec)
SUBRECORD(PMCoordAddr, PMCoordAddr_t, CoordAddrRec)
SUBRECORD(PMSvcEntry, PMSvcEntry_t, SvcEntryRec)
SUBRECORD(PMSvcAddr, PMSvcAddr_t, SvcAddrRec)
SUBRECORD(PMIdReply, PMIdReply_t, IdRec)
SUBRECORD(PMSvcListReq, PMSvcListReq_t, SvcListReqRec)
#undef SUBRECORD

void LocalPortMapEncode(const LocalPortMap_t *l, ZrByteWriter &w) { (void)ZrEncodeFields(LocalState<false>, *l, w); }

// With flags2_raw set, flags2 keeps the byte order it arrived in and must not be compared with
// host-order constants without conversion.
void LocalPortMapDecode(ZrByteReader &r, LocalPortMap_t *l, bool flags2_raw)
{
    if (flags2_raw)
        (void)ZrDecodeFields(LocalState<true>, *l, r);
    else
        (void)ZrDecodeFields(LocalState<false>, *l, r);
}

void FsmPortMapLoopback(in46addr_t *a)
{
    memset(a, 0, sizeof *a);
    a->s6_addr[10] = 0xff;
    a->s6_addr[11] = 0xff;
    a->s6_addr[12] = 127;
    a->s6_addr[15] = 1;
}

// Clears everything behind the new name, so a shorter name leaves no remains of a longer one:
// "abc" over "abcdef" ends in zeros, not in "ef". The strlen relies on zrdi_set_text leaving a
// terminator inside the field.
void FsmPortMapSetName(FsmPortMap *p, const char *name)
{
    zrdi_set_text(p->fsmname, sizeof p->fsmname, name);
    size_t n = strlen(p->fsmname);
    memset(p->fsmname + n, 0, sizeof p->fsmname - n);
}

void FsmPortMapEncode(const FsmPortMap *p, uint8_t out[FSMPM_SIZE]) { encode_record(FsmPortMapFields, *p, out); }
int FsmPortMapDecode(const uint8_t *in, size_t len, FsmPortMap *p) { return decode_record(FsmPortMapFields, in, len, p); }
void OldFsmPortMapEncode(const OldFsmPortMap *p, uint8_t out[FSMPM_SIZE]) { encode_record(OldPortMap, *p, out); }
int OldFsmPortMapDecode(const uint8_t *in, size_t len, OldFsmPortMap *p)
{
    return decode_record(OldPortMap, in, len, p);
}
void FsmPortMapGenEncode(const FsmPortMapGen *p, uint8_t out[FSMPM_SIZE]) { encode_record(PortMapGen, *p, out); }
int FsmPortMapGenDecode(const uint8_t *in, size_t len, FsmPortMapGen *p)
{
    return decode_record(PortMapGen, in, len, p);
}

// The length prefix counts only the data, not its own two bytes: three bytes "abc" become 00 03 61
// 62 63.
void PMLenDataEncode(const void *data, uint16_t len, ZrByteWriter &w)
{
    w.be16(len);
    w.bytes(data, len);
}

// Hands out a pointer into the reader's buffer, not a copy, so it is valid only as long as that
// buffer. A length beyond the remaining bytes gives -1 with *data null, though *len then still
// holds the claimed length. Length 0 succeeds with a non-null pointer.
int PMLenDataDecode(ZrByteReader &r, const uint8_t **data, uint16_t *len)
{
    *data = nullptr;
    *len = r.be16();
    if (!r.ok() || *len > r.remaining())
        return -1;
    *data = r.buf + r.pos;
    r.skip(*len);
    return 0;
}

// ---- client-control entries ----

void FsctlEncode(const fsctl_t *e, ZrByteWriter &w)
{
    // Entries are written one behind another, so the length is measured from this position and not
    // from the start of the buffer.
    size_t start = w.pos;
    w.be64(e->fs_ctl);
    w.le16(0);      // fs_len, patched below
    w.bytes(e->fsname, strnlen(e->fsname, sizeof e->fsname - 1));
    w.u8(0);
    // The length covers the whole entry, its fixed part and the terminator included: for "abc" it
    // is 8 + 2 + 3 + 1 = 14. It sits at byte 8, behind fs_ctl.
    w.patch_len16(start + 8, start, true);
}

// Returns the entry's own length, by which a caller steps to the next one, or 0 with *e cleared
// when the entry is malformed. Since 0 makes no progress, a loop over entries has to stop on it.
size_t FsctlDecode(const uint8_t *in, size_t len, fsctl_t *e)
{
    memset(e, 0, sizeof *e);
    ZrByteReader r(in, len);
    e->fs_ctl = r.be64();
    uint16_t fs_len = r.le16();
    // The order matters: the length must exceed the fixed part and fit in the input before memchr
    // may search the name. The terminator has to lie inside this entry, so a name cannot run on
    // into the next.
    if (!r.ok() || fs_len <= FSCTL_FIXED || fs_len > len ||
        !memchr(in + FSCTL_FIXED, 0, fs_len - FSCTL_FIXED)) {
        memset(e, 0, sizeof *e);
        return 0;
    }
    zrdi_set_text(e->fsname, sizeof e->fsname, reinterpret_cast<const char *>(in + FSCTL_FIXED));
    return fs_len;
}

// ---- disk records ----

// The texts of a compact record, in wire order.
static void dsk_texts(zrfsdsklabel_t *d, char *t[8], size_t caps[8])
{
    // Encoder and decoder both take their order from here, so moving a line changes the wire
    // format. The pointers lead into *d itself, and each capacity includes the terminator.
    t[0] = d->zrdi_name, caps[0] = sizeof d->zrdi_name;
    t[1] = d->zrdi_serial_number, caps[1] = sizeof d->zrdi_serial_number;
    t[2] = d->zrdi_blkdevname, caps[2] = sizeof d->zrdi_blkdevname;
    t[3] = d->zrdi_rawdevname, caps[3] = sizeof d->zrdi_rawdevname;
    t[4] = d->zrdi_data_blkdevname, caps[4] = sizeof d->zrdi_data_blkdevname;
    t[5] = d->zrdi_data_rawdevname, caps[5] = sizeof d->zrdi_data_rawdevname;
    t[6] = d->zrdi_inquiry_string, caps[6] = sizeof d->zrdi_inquiry_string;
    t[7] = d->zrdi_controller_name, caps[7] = sizeof d->zrdi_controller_name;
}

// Returns the bytes consumed, or 0 when the record is refused, in which case the label is cleared
// again. The caller's zrdi_next survives either way, so labels already linked into a list can be
// filled in place.
size_t DskLabelMsgDecode(const uint8_t *in, size_t len, zrfsdsklabel_t *d)
{
    if (!d)
        return 0;
    zrfsdsklabel_t *next = d->zrdi_next;
    memset(d, 0, sizeof *d);
    size_t caps[8];
    char *texts[8];
    dsk_texts(d, texts, caps);
    size_t used = DskLabelMsgDecodeTexts(in, len, d, texts, caps, 8);
    if (used == 0)
        memset(d, 0, sizeof *d);
    d->zrdi_next = next;
    return used;
}

// Returns the record's length, or 0 when it does not fit; out may then be partly written and must
// not be sent.
size_t DskLabelMsgEncode(const zrfsdsklabel_t *d, uint8_t *out, size_t outsz)
{
    // dsk_texts takes a non-const label, so the texts are read from a copy.
    zrfsdsklabel_t copy = *d;
    size_t caps[8];
    char *texts[8];
    dsk_texts(&copy, texts, caps);
    ZrByteWriter w(out, outsz);
    w.be32(0);      // zrdi_msglen, patched below
    (void)ZrEncodeFields(DskLabelMsgFixedFields, *d, w);
    for (int i = 0; i < 8; i++) {
        // The texts have no fixed width, only a terminator: an empty one costs a single byte. At
        // most capacity - 1 bytes are taken, which leaves room for the terminator when decoded.
        w.bytes(texts[i], strnlen(texts[i], caps[i] - 1));
        w.u8(0);
    }
    size_t total = w.pos;
    if (!w.ok())
        return 0;
    // A second writer starts again at byte 0 to fill in the length, which counts its own four
    // bytes. This comes after the ok() check, so a truncated record never gets a length.
    ZrByteWriter len(out, outsz);
    len.be32(static_cast<uint32_t>(total));
    return total;
}

// Accepts input longer than one record and reads the first. The link is kept as in
// DskLabelMsgDecode, but a refused call leaves *d unchanged.
int DskLabelV2Decode(const uint8_t *in, size_t len, zrfsdsklabel_t *d)
{
    if (!in || !d || len < DSKV2_SIZE)
        return -1;
    zrfsdsklabel_t *next = d->zrdi_next;
    memset(d, 0, sizeof *d);
    d->zrdi_next = next;
    ZrByteReader r(in, len);
    return ZrDecodeFields(DskV2, *d, r);
}

void DskLabelV2Encode(const zrfsdsklabel_t *d, uint8_t out[DSKV2_SIZE])
{
    ZrByteWriter w(out, DSKV2_SIZE);
    (void)ZrEncodeFields(DskV2, *d, w);
}

// Sets refused only when the peer itself answered that it does not know the request, which tells a
// caller that an older form is worth trying. The reply arrives in the buffer that held the
// request, so the caller must build the next request anew.
int FsmPMExchange(int pmfd, uint8_t *buf, size_t osize, size_t isize, uint32_t *error, bool *refused)
{
    *refused = false;
    if (SendRcvMsg(pmfd, buf, osize, isize, error) == 0)
        return 0;
    *refused = *error == EPERM && FsmRefusedReply(buf, isize);
    return -1;
}
