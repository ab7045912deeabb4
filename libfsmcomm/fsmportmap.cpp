// Codecs of the port-mapper record and its sub-records.
#include "libfsmcomm/fsmportmap.h"
#include <cerrno>
#include <cstring>
#include "fsmlib/dsklabel.h"
#include "libfsmcomm/fsmcomm.h"

static void put_addr(ZrByteWriter &w, const in46addr_t *a) { w.bytes(a->s6_addr, 16); }
static void get_addr(ZrByteReader &r, in46addr_t *a) { r.bytes(a->s6_addr, 16); }

void FsmPortMapLoopback(in46addr_t *a)
{
    memset(a, 0, sizeof *a);
    a->s6_addr[10] = 0xff;
    a->s6_addr[11] = 0xff;
    a->s6_addr[12] = 127;
    a->s6_addr[15] = 1;
}

void FsmPortMapSetName(FsmPortMap *p, const char *name)
{
    zrdi_set_text(p->fsmname, sizeof p->fsmname, name);
    size_t n = strlen(p->fsmname);
    memset(p->fsmname + n, 0, sizeof p->fsmname - n);
}

// Reads the header without insisting on the magic (raw replies, records
// built by tests) and leaves the cursor at byte 24.
static int decode_head(const uint8_t *in, size_t len, zrfsmsg_t *h, ZrByteReader &r)
{
    if (len < FSMPM_OFF_ORDINAL)
        return -1;
    (void)zrfsmsg_decode(in, len, h);
    r.seek(FSMPM_OFF_TYPE);
    return 0;
}

// A reply shorter than the record reads as if zero-filled.
struct Padded {
    uint8_t b[FSMPM_SIZE];
    Padded(const uint8_t *in, size_t len)
    {
        size_t n = len < sizeof b ? len : sizeof b;
        memcpy(b, in, n);
        memset(b + n, 0, sizeof b - n);
    }
};

void FsmPortMapEncode(const FsmPortMap *p, uint8_t out[FSMPM_SIZE])
{
    ZrByteWriter w(out, FSMPM_SIZE);
    w.zero(ZRFSMSG_HDR_SIZE);
    w.be16(p->type);
    w.be16(p->port);
    w.be16(p->status);
    w.be16(p->ordinal);
    w.be32(p->_data32);
    w.be32(p->pid);
    w.text(p->fsmname, FSMPM_FSMNAME_LEN);
    put_addr(w, &p->ipaddr);
    w.bytes(p->msg, FSMPM_MSG_LEN);
}

int FsmPortMapDecode(const uint8_t *in, size_t len, FsmPortMap *p)
{
    memset(p, 0, sizeof *p);
    if (!in)
        return -1;
    Padded pad(in, len);
    ZrByteReader r(pad.b, sizeof pad.b);
    if (decode_head(in, len, &p->stdmsg, r) != 0)
        return -1;
    p->type = r.be16();
    p->port = r.be16();
    p->status = r.be16();
    p->ordinal = r.be16();
    p->_data32 = r.be32();
    p->pid = r.be32();
    r.text(p->fsmname, FSMPM_FSMNAME_LEN, sizeof p->fsmname);
    get_addr(r, &p->ipaddr);
    r.bytes(p->msg, FSMPM_MSG_LEN);
    return r.ok() ? 0 : -1;
}

void OldFsmPortMapEncode(const OldFsmPortMap *p, uint8_t out[FSMPM_SIZE])
{
    ZrByteWriter w(out, FSMPM_SIZE);
    w.zero(ZRFSMSG_HDR_SIZE);
    w.be16(p->type);
    w.be16(p->port);
    w.be16(p->status);
    w.be16(p->ordinal);
    w.bytes(&p->ipaddr.s_addr, 4);      // network order as it stands
    w.be32(p->pid);
    w.text(p->fsmname, FSMPM_FSMNAME_LEN);
    w.bytes(p->msg, OLDFSMPM_MSG_LEN);
}

int OldFsmPortMapDecode(const uint8_t *in, size_t len, OldFsmPortMap *p)
{
    memset(p, 0, sizeof *p);
    if (!in)
        return -1;
    Padded pad(in, len);
    ZrByteReader r(pad.b, sizeof pad.b);
    if (decode_head(in, len, &p->stdmsg, r) != 0)
        return -1;
    p->type = r.be16();
    p->port = r.be16();
    p->status = r.be16();
    p->ordinal = r.be16();
    r.bytes(&p->ipaddr.s_addr, 4);
    p->pid = r.be32();
    r.text(p->fsmname, FSMPM_FSMNAME_LEN, sizeof p->fsmname);
    r.bytes(p->msg, OLDFSMPM_MSG_LEN);
    return r.ok() ? 0 : -1;
}

void FsmPortMapGenEncode(const FsmPortMapGen *p, uint8_t out[FSMPM_SIZE])
{
    ZrByteWriter w(out, FSMPM_SIZE);
    w.zero(ZRFSMSG_HDR_SIZE);
    w.be16(p->type);
    w.be16(p->_data16a);
    w.be16(p->status);
    w.be16(p->_data16b);
    w.bytes(p->nmsg, FSMPMGEN_NMSG_LEN);
}

int FsmPortMapGenDecode(const uint8_t *in, size_t len, FsmPortMapGen *p)
{
    memset(p, 0, sizeof *p);
    if (!in)
        return -1;
    Padded pad(in, len);
    ZrByteReader r(pad.b, sizeof pad.b);
    if (decode_head(in, len, &p->stdmsg, r) != 0)
        return -1;
    p->type = r.be16();
    p->_data16a = r.be16();
    p->status = r.be16();
    p->_data16b = r.be16();
    r.bytes(p->nmsg, FSMPMGEN_NMSG_LEN);
    return r.ok() ? 0 : -1;
}

// ---- sub-records ----

void LocalPortMapEncode(const LocalPortMap_t *l, ZrByteWriter &w)
{
    w.be16(l->state);
    w.be16(l->substate);
    w.be32(l->last_change_ts);
    w.be16(l->flags);
    w.be16(l->flags2);
    w.be32(l->launch_count);
    w.be32(l->core_count);
    w.be32(l->last_exit_status);
    w.be32(l->last_exit_ts);
    w.be16(l->last_op);
    w.be16(l->unused1);
    w.be32(l->last_op_ts);
}

void LocalPortMapDecode(ZrByteReader &r, LocalPortMap_t *l, bool flags2_raw)
{
    l->state = r.be16();
    l->substate = r.be16();
    l->last_change_ts = r.be32();
    l->flags = r.be16();
    if (flags2_raw)
        r.bytes(&l->flags2, sizeof l->flags2);
    else
        l->flags2 = r.be16();
    l->launch_count = r.be32();
    l->core_count = r.be32();
    l->last_exit_status = r.be32();
    l->last_exit_ts = r.be32();
    l->last_op = r.be16();
    l->unused1 = r.be16();
    l->last_op_ts = r.be32();
}

void ProxyConnectionStateEncode(const ProxyConnectionState_t *p, ZrByteWriter &w)
{
    put_addr(w, &p->pcs_id);
    put_addr(w, &p->pcs_addr);
    w.be16(p->pcs_port);
    w.be16(p->pcs_unused1);
    w.be32(p->pcs_flags);
    w.be32(p->pcs_unused2);
    w.be32(p->pcs_unused3);
    w.be64(p->pcs_rbps);
    w.be64(p->pcs_wbps);
    w.text(p->pcs_fsname, PCS_FSNAME_LEN);
}

void ProxyConnectionStateDecode(ZrByteReader &r, ProxyConnectionState_t *p)
{
    get_addr(r, &p->pcs_id);
    get_addr(r, &p->pcs_addr);
    p->pcs_port = r.be16();
    p->pcs_unused1 = r.be16();
    p->pcs_flags = r.be32();
    p->pcs_unused2 = r.be32();
    p->pcs_unused3 = r.be32();
    p->pcs_rbps = r.be64();
    p->pcs_wbps = r.be64();
    r.text(p->pcs_fsname, PCS_FSNAME_LEN, sizeof p->pcs_fsname);
}

void QvfsVersionEncode(const QvfsVersion_t *v, ZrByteWriter &w)
{
    w.text(v->qv_release, QV_RELEASE_LEN);
    w.be32(v->qv_release_major);
    w.be32(v->qv_release_minor);
    w.be32(v->qv_release_rel);
    w.be32(v->svn_revision);
}

void QvfsVersionDecode(ZrByteReader &r, QvfsVersion_t *v)
{
    r.text(v->qv_release, QV_RELEASE_LEN, sizeof v->qv_release);
    v->qv_release_major = r.be32();
    v->qv_release_minor = r.be32();
    v->qv_release_rel = r.be32();
    v->svn_revision = r.be32();
}

void PMHAMgrStatusReplyEncode(const PMHAMgrStatusReply_t *h, ZrByteWriter &w)
{
    w.be32(h->ham_hanode);
    w.be32(h->ham_haenabled);
    put_addr(w, &h->ham_peer_ipaddr);
}

void PMHAMgrStatusReplyDecode(ZrByteReader &r, PMHAMgrStatusReply_t *h)
{
    h->ham_hanode = r.be32();
    h->ham_haenabled = r.be32();
    get_addr(r, &h->ham_peer_ipaddr);
}

void CctlNssReqEncode(const cctl_nss_req_t *q, ZrByteWriter &w)
{
    w.be32(q->req_flags);
    w.be32(q->generation);
    w.be32(q->index);
}

void CctlNssReplyEncode(const cctl_nss_reply_t *h, ZrByteWriter &w)
{
    w.be32(h->total_num_filesystems);
    w.be32(h->cur_num_filesystems);
    w.be32(h->generation);
    w.be16(h->status);
    w.be16(h->_unused);
}

void CctlNssReplyDecode(ZrByteReader &r, cctl_nss_reply_t *h)
{
    h->total_num_filesystems = r.be32();
    h->cur_num_filesystems = r.be32();
    h->generation = r.be32();
    h->status = r.be16();
    h->_unused = r.be16();
}

static void ras_tail_encode(ZrByteWriter &w, uint32_t sec, uint32_t usec, uint16_t type, uint16_t flags,
                            const char *host)
{
    w.be32(sec);
    w.be32(usec);
    w.be16(type);
    w.be16(flags);
    w.text(host, RAS_TEXT_LEN);
}

// Both RAS forms end alike.
template <typename M>
static void ras_tail_decode(ZrByteReader &r, M *m)
{
    m->ras_sec = r.be32();
    m->ras_usec = r.be32();
    m->ras_type = r.be16();
    m->ras_flags = r.be16();
    r.text(m->ras_hostname, RAS_TEXT_LEN, sizeof m->ras_hostname);
}

void RasGenericMsgEncode(const RasGenericMsg_t *m, ZrByteWriter &w)
{
    w.text(m->ras_detail, RAS_DETAIL_LEN);
    w.text(m->ras_event, RAS_TEXT_LEN);
    w.text(m->ras_rep_fru, RAS_TEXT_LEN);
    w.text(m->ras_vio_fru, RAS_TEXT_LEN);
    ras_tail_encode(w, m->ras_sec, m->ras_usec, m->ras_type, m->ras_flags, m->ras_hostname);
}

void RasGenericMsgDecode(ZrByteReader &r, RasGenericMsg_t *m)
{
    r.text(m->ras_detail, RAS_DETAIL_LEN, sizeof m->ras_detail);
    r.text(m->ras_event, RAS_TEXT_LEN, sizeof m->ras_event);
    r.text(m->ras_rep_fru, RAS_TEXT_LEN, sizeof m->ras_rep_fru);
    r.text(m->ras_vio_fru, RAS_TEXT_LEN, sizeof m->ras_vio_fru);
    ras_tail_decode(r, m);
}

void RasGenericMsgV2Encode(const RasGenericMsgV2_t *m, ZrByteWriter &w)
{
    w.text(m->ras_detail, RAS_DETAIL_V2_LEN);
    w.text(m->ras_event, RAS_TEXT_LEN);
    w.text(m->ras_rep_fru, RAS_TEXT_LEN);
    w.text(m->ras_vio_fru, RAS_TEXT_LEN);
    w.text(m->ras_vio_fru_inst, RAS_TEXT_LEN);
    ras_tail_encode(w, m->ras_sec, m->ras_usec, m->ras_type, m->ras_flags, m->ras_hostname);
}

void RasGenericMsgV2Decode(ZrByteReader &r, RasGenericMsgV2_t *m)
{
    r.text(m->ras_detail, RAS_DETAIL_V2_LEN, sizeof m->ras_detail);
    r.text(m->ras_event, RAS_TEXT_LEN, sizeof m->ras_event);
    r.text(m->ras_rep_fru, RAS_TEXT_LEN, sizeof m->ras_rep_fru);
    r.text(m->ras_vio_fru, RAS_TEXT_LEN, sizeof m->ras_vio_fru);
    r.text(m->ras_vio_fru_inst, RAS_TEXT_LEN, sizeof m->ras_vio_fru_inst);
    ras_tail_decode(r, m);
}

void QvfsClientStatEncode(const QvfsClientStat_t *s, ZrByteWriter &w)
{
    w.be64(s->sc_cookie);
    w.be64(s->sc_read_bytes);
    w.be64(s->sc_write_bytes);
    w.be32(s->sc_read_count);
    w.be32(s->sc_write_count);
}

void QvfsClientStatDecode(ZrByteReader &r, QvfsClientStat_t *s)
{
    s->sc_cookie = r.be64();
    s->sc_read_bytes = r.be64();
    s->sc_write_bytes = r.be64();
    s->sc_read_count = r.be32();
    s->sc_write_count = r.be32();
}

// ---- disk records ----

// The texts of a compact record, in wire order.
static void dsk_texts(zrfsdsklabel_t *d, char *t[8], size_t caps[8])
{
    t[0] = d->zrdi_name, caps[0] = sizeof d->zrdi_name;
    t[1] = d->zrdi_serial_number, caps[1] = sizeof d->zrdi_serial_number;
    t[2] = d->zrdi_blkdevname, caps[2] = sizeof d->zrdi_blkdevname;
    t[3] = d->zrdi_rawdevname, caps[3] = sizeof d->zrdi_rawdevname;
    t[4] = d->zrdi_data_blkdevname, caps[4] = sizeof d->zrdi_data_blkdevname;
    t[5] = d->zrdi_data_rawdevname, caps[5] = sizeof d->zrdi_data_rawdevname;
    t[6] = d->zrdi_inquiry_string, caps[6] = sizeof d->zrdi_inquiry_string;
    t[7] = d->zrdi_controller_name, caps[7] = sizeof d->zrdi_controller_name;
}

size_t DskLabelMsgDecode(const uint8_t *in, size_t len, zrfsdsklabel_t *d)
{
    if (!in || !d || len < DSKMSG_FIXED)
        return 0;
    ZrByteReader r(in, len);
    uint32_t msglen = r.be32();
    if (msglen < DSKMSG_FIXED || msglen > len)
        return 0;
    zrfsdsklabel_t *next = d->zrdi_next;
    memset(d, 0, sizeof *d);
    d->zrdi_next = next;
    d->zrdi_vhsize = r.be32();
    d->zrdi_rawdev_vhsize = r.be32();
    d->zrdi_path_state = r.be32();
    d->zrdi_size = r.be64();
    d->zrdi_dev_arg1 = r.be32();
    d->zrdi_dev_arg2 = r.be32();
    d->zrdi_hba_id = r.u8();
    d->zrdi_lun_id = r.u8();
    d->zrdi_cntl_id = r.u8();
    (void)r.u8();   // zrdi_unused1
    d->zrdi_sectorsize = r.be32();
    size_t caps[8];
    char *texts[8];
    dsk_texts(d, texts, caps);
    size_t pos = DSKMSG_FIXED;
    for (int i = 0; i < 8; i++) {
        const void *nul = pos < msglen ? memchr(in + pos, 0, msglen - pos) : nullptr;
        if (!nul)
            return 0;   // unterminated inside the record
        size_t n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - (in + pos));
        zrdi_set_text(texts[i], caps[i], reinterpret_cast<const char *>(in + pos), n);
        pos += n + 1;
    }
    return r.ok() ? msglen : 0;
}

size_t DskLabelMsgEncode(const zrfsdsklabel_t *d, uint8_t *out, size_t outsz)
{
    zrfsdsklabel_t copy = *d;
    size_t caps[8];
    char *texts[8];
    dsk_texts(&copy, texts, caps);
    size_t total = DSKMSG_FIXED;
    for (int i = 0; i < 8; i++)
        total += strnlen(texts[i], caps[i] - 1) + 1;
    if (total > outsz)
        return 0;
    ZrByteWriter w(out, outsz);
    w.be32(static_cast<uint32_t>(total));
    w.be32(d->zrdi_vhsize);
    w.be32(d->zrdi_rawdev_vhsize);
    w.be32(d->zrdi_path_state);
    w.be64(d->zrdi_size);
    w.be32(d->zrdi_dev_arg1);
    w.be32(d->zrdi_dev_arg2);
    w.u8(d->zrdi_hba_id);
    w.u8(d->zrdi_lun_id);
    w.u8(d->zrdi_cntl_id);
    w.u8(0);
    w.be32(d->zrdi_sectorsize);
    for (int i = 0; i < 8; i++) {
        size_t n = strnlen(texts[i], caps[i] - 1);
        w.bytes(texts[i], n);
        w.u8(0);
    }
    return w.ok() ? total : 0;
}

int DskLabelV2Decode(const uint8_t *in, size_t len, zrfsdsklabel_t *d)
{
    if (!in || !d || len < DSKV2_SIZE)
        return -1;
    zrfsdsklabel_t *next = d->zrdi_next;
    memset(d, 0, sizeof *d);
    d->zrdi_next = next;
    ZrByteReader r(in, len);
    d->zrdi_vhsize = r.be32();
    d->zrdi_rawdev_vhsize = r.be32();
    d->zrdi_size = r.be64();
    d->zrdi_dev_arg1 = r.be32();
    d->zrdi_dev_arg2 = r.be32();
    r.text(d->zrdi_name, 256, sizeof d->zrdi_name);
    r.text(d->zrdi_inquiry_string, 32, sizeof d->zrdi_inquiry_string);
    r.text(d->zrdi_controller_name, 64, sizeof d->zrdi_controller_name);
    r.text(d->zrdi_serial_number, 64, sizeof d->zrdi_serial_number);
    r.text(d->zrdi_blkdevname, 256, sizeof d->zrdi_blkdevname);
    r.text(d->zrdi_rawdevname, 256, sizeof d->zrdi_rawdevname);
    d->zrdi_path_state = r.be32();
    d->zrdi_hba_id = r.u8();
    d->zrdi_lun_id = r.u8();
    d->zrdi_cntl_id = r.u8();
    (void)r.u8();
    d->zrdi_sectorsize = r.be32();
    return r.ok() ? 0 : -1;
}

void DskLabelV2Encode(const zrfsdsklabel_t *d, uint8_t out[DSKV2_SIZE])
{
    ZrByteWriter w(out, DSKV2_SIZE);
    w.be32(d->zrdi_vhsize);
    w.be32(d->zrdi_rawdev_vhsize);
    w.be64(d->zrdi_size);
    w.be32(d->zrdi_dev_arg1);
    w.be32(d->zrdi_dev_arg2);
    w.text(d->zrdi_name, 256);
    w.text(d->zrdi_inquiry_string, 32);
    w.text(d->zrdi_controller_name, 64);
    w.text(d->zrdi_serial_number, 64);
    w.text(d->zrdi_blkdevname, 256);
    w.text(d->zrdi_rawdevname, 256);
    w.be32(d->zrdi_path_state);
    w.u8(d->zrdi_hba_id);
    w.u8(d->zrdi_lun_id);
    w.u8(d->zrdi_cntl_id);
    w.u8(0);
    w.be32(d->zrdi_sectorsize);
}

int FsmPMExchange(int pmfd, uint8_t *buf, size_t osize, size_t isize, uint32_t *error, bool *refused)
{
    *refused = false;
    if (SendRcvMsg(pmfd, buf, osize, isize, error) == 0)
        return 0;
    *refused = *error == EPERM && FsmRefusedReply(buf, isize);
    return -1;
}
