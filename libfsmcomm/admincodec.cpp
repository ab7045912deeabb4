// Byte layouts of the administrative request and reply records. Offsets are
// counted from the start of the message (the header is 24 bytes).
#include <cstring>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmadmin.h"

namespace {

constexpr size_t H = ZRFSMSG_HDR_SIZE;

// Writer positioned behind the header; requests need the whole record.
ZrByteWriter body_writer(uint8_t *buf, size_t bufsz, size_t need)
{
    ZrByteWriter w(buf, bufsz < need ? 0 : bufsz);
    w.seek(H);
    return w;
}

// Reader over the reply as received, refused when shorter than need.
bool reply_reader(const uint8_t *buf, size_t len, size_t need, ZrByteReader *r)
{
    if (!buf || len < need)
        return false;
    *r = ZrByteReader(buf, len);
    r->seek(H);
    return true;
}

int done(const ZrByteWriter &w) { return w.ok() ? 0 : -1; }
int done(const ZrByteReader &r) { return r.ok() ? 0 : FSMADMIN_EBADREPLY; }

void put_addr(ZrByteWriter &w, const in46addr_t &a) { w.bytes(a.s6_addr, ADMIN_ADDR); }
void get_addr(ZrByteReader &r, in46addr_t *a) { r.bytes(a->s6_addr, ADMIN_ADDR); }

}  // namespace

// ---- requests ----

int encode_ATQuotaRecH(const ATQuotaRecH_t *q, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATQUOTAREC_H_SIZE);
    w.be32(q->command);
    w.be32(q->timelimit);
    w.be64(q->hardlimit);
    w.be64(q->softlimit);
    w.text(q->name, ADMIN_TEXT);
    return done(w);
}

int encode_AT2Words(uint32_t w0, uint32_t w1, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, H + 8);
    w.be32(w0);
    w.be32(w1);
    return done(w);
}

int encode_AT4Words(const uint32_t v[4], uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, H + 16);
    for (int i = 0; i < 4; i++)
        w.be32(v[i]);
    return done(w);
}

int encode_ATModifyPartitionH(const ATModifyPartitionH_t *m, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATMODIFYPARTITION_H_SIZE);
    w.be32(m->partnum);
    w.be32(m->flags);
    w.be32(m->device_flags);
    w.be16(m->multi_path_method);
    w.be16(0);     // deprecated mirror read method
    return done(w);
}

int encode_ATKelstatControlReq(const ATKelstatControl_t *k, uint32_t room, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATKELSTAT_REQ_SIZE);
    w.be32(k->kelstat_ctrl_id);
    w.be32(k->kelstat_tbl_id);
    w.be32(k->kelstat_evt_id);
    w.be32(k->kelstat_obj_type);
    w.be32(room);
    w.be32(0);
    return done(w);
}

// ---- replies ----

int encode_ATQuotaRecRD(const ATQuotaRecRD_t *q, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATQUOTAREC_RD_SIZE);
    w.be32(q->quotas_state);
    w.be32(q->timelimit);
    w.be64(q->hardlimit);
    w.be64(q->softlimit);
    w.be64(q->cursize);
    w.be32(q->error);
    w.be32(q->timeout);
    w.text(q->name, ADMIN_TEXT);
    return done(w);
}

int decode_ATQuotaRecRD(const uint8_t *buf, size_t len, ATQuotaRecRD_t *q)
{
    memset(q, 0, sizeof *q);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATQUOTAREC_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    q->quotas_state = r.be32();
    q->timelimit = r.be32();
    q->hardlimit = r.be64();
    q->softlimit = r.be64();
    q->cursize = r.be64();
    q->error = r.be32();
    q->timeout = r.be32();
    r.text(q->name, ADMIN_TEXT, sizeof q->name);
    return done(r);
}

int encode_ATGetDeviceNameRD(const ATGetDeviceNameRD_t *d, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATGETDEVICENAME_RD_SIZE);
    w.be64(d->uniqid);
    w.be64(d->sectors);
    w.be32(d->partgroup);
    w.be32(d->stripenum);
    w.be32(d->connect_count);
    w.be32(d->flags);
    w.text(d->fsmname, ADMIN_TEXT);
    w.text(d->devname, ADMIN_TEXT);
    w.text(d->unittypename, ADMIN_TEXT);
    return done(w);
}

int decode_ATGetDeviceNameRD(const uint8_t *buf, size_t len, ATGetDeviceNameRD_t *d)
{
    memset(d, 0, sizeof *d);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATGETDEVICENAME_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    d->uniqid = r.be64();
    d->sectors = r.be64();
    d->partgroup = r.be32();
    d->stripenum = r.be32();
    d->connect_count = r.be32();
    d->flags = r.be32();
    r.text(d->fsmname, ADMIN_TEXT, sizeof d->fsmname);
    r.text(d->devname, ADMIN_TEXT, sizeof d->devname);
    r.text(d->unittypename, ADMIN_TEXT, sizeof d->unittypename);
    return done(r);
}

int encode_ATGetPartitionV2RD(const ATGetPartitionV2RD_t *p, int older, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, older ? ATGETPARTITION_RD_SIZE : ATGETPARTITIONV2_RD_SIZE);
    w.be32(p->flags);
    w.be32(p->bwm_fps);
    w.be64(p->total_blocks);
    if (!older)
        w.be64(p->rsvd_blocks);
    w.be64(p->free_blocks);
    w.be64(p->alloc_type_mask);
    w.be64(p->alrbtree_ents);
    w.be64(p->alrbtree_free);
    w.be32(p->num_disks);
    w.be32(p->deprecated_num_mirrors);
    w.be32(p->device_flags);
    w.be16(p->multi_path_method);
    w.be16(p->deprecated_mirror_read_method);
    w.be32(p->stripe_breadth);
    w.be32(p->native_key_num);
    w.be32(p->stripe_clusters);
    w.be32(p->unused1);
    w.text(p->partname, ADMIN_TEXT);
    return done(w);
}

static int decode_partition(const uint8_t *buf, size_t len, ATGetPartitionV2RD_t *p, bool older)
{
    memset(p, 0, sizeof *p);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, older ? ATGETPARTITION_RD_SIZE : ATGETPARTITIONV2_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    p->flags = r.be32();
    p->bwm_fps = r.be32();
    p->total_blocks = r.be64();
    p->rsvd_blocks = older ? 0 : r.be64();
    p->free_blocks = r.be64();
    p->alloc_type_mask = r.be64();
    p->alrbtree_ents = r.be64();
    p->alrbtree_free = r.be64();
    p->num_disks = r.be32();
    r.skip(4);      // deprecated number of mirrors: not taken
    p->device_flags = r.be32();
    p->multi_path_method = r.be16();
    r.skip(2);      // deprecated mirror read method: not taken
    p->stripe_breadth = r.be32();
    p->native_key_num = r.be32();
    p->stripe_clusters = r.be32();
    p->unused1 = r.be32();
    r.text(p->partname, ADMIN_TEXT, sizeof p->partname);
    return done(r);
}

int decode_ATGetPartitionV2RD(const uint8_t *buf, size_t len, ATGetPartitionV2RD_t *p)
{
    return decode_partition(buf, len, p, false);
}

int decode_ATGetPartitionRD(const uint8_t *buf, size_t len, ATGetPartitionV2RD_t *p)
{
    return decode_partition(buf, len, p, true);
}

int decode_ATGetPartitionNatKeyRD(const uint8_t *buf, size_t len, uint32_t *numkeys, uint32_t *avail)
{
    *numkeys = 0;
    *avail = 0;
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATGETPARTNATKEY_RD_HDR, &r))
        return FSMADMIN_EBADREPLY;
    *numkeys = r.be32();
    *avail = static_cast<uint32_t>((len - ATGETPARTNATKEY_RD_HDR) / 8);
    return 0;
}

int encode_VfsFsStatRD(const VfsFsStatRD_t *s, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, VFSFSSTAT_RD_SIZE);
    w.be16(s->flags);
    w.be16(s->clients);
    w.be16(s->partgroups);
    w.be16(s->devices);
    w.be32(s->fsblocksize);
    w.be16(s->extent_threshold);
    w.be16(s->max_affinities);
    w.be16(s->version);
    w.be16(s->maxclients);
    w.be32(s->mbufsize);
    w.be64(s->fs_eventset);
    w.be64(s->fstat_epoch);
    w.be64(s->nodes_configured);
    w.be64(s->nodes_free);
    w.be64(s->total_blocks);
    w.be64(s->blocks_free);
    return done(w);
}

int decode_VfsFsStatRD(const uint8_t *buf, size_t len, VfsFsStatRD_t *s)
{
    memset(s, 0, sizeof *s);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, VFSFSSTAT_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    s->flags = r.be16();
    s->clients = r.be16();
    s->partgroups = r.be16();
    s->devices = r.be16();
    s->fsblocksize = r.be32();
    s->extent_threshold = r.be16();
    s->max_affinities = r.be16();
    s->version = r.be16();
    s->maxclients = r.be16();
    s->mbufsize = r.be32();
    r.skip(8);      // the event set stays 0 for the caller
    s->fstat_epoch = r.be64();
    s->nodes_configured = r.be64();
    s->nodes_free = r.be64();
    s->total_blocks = r.be64();
    s->blocks_free = r.be64();
    return done(r);
}

int encode_ATFileCounts(const ATFileCounts_t *c, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATFILECOUNTS_RD_SIZE);
    w.be64(c->files);
    w.be64(c->directories);
    w.be64(c->symlinks);
    w.be64(c->other);
    w.be32(c->converting);
    w.be32(c->pad);
    w.be64(c->done);
    w.be64(c->total);
    return done(w);
}

int decode_ATFileCounts(const uint8_t *buf, size_t len, ATFileCounts_t *c)
{
    memset(c, 0, sizeof *c);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATFILECOUNTS_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    c->files = r.be64();
    c->directories = r.be64();
    c->symlinks = r.be64();
    c->other = r.be64();
    c->converting = r.be32();
    c->pad = r.be32();
    c->done = r.be64();
    c->total = r.be64();
    return done(r);
}

int encode_ATQuotaRD(const ATQuotaRD_t *q, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATQUOTA_RD_SIZE);
    w.be32(q->quotas_state);
    w.be32(q->error);
    w.text(q->rptpath, ADMIN_PATH);
    return done(w);
}

int decode_ATQuotaRD(const uint8_t *buf, size_t len, ATQuotaRD_t *q)
{
    memset(q, 0, sizeof *q);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATQUOTA_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    q->quotas_state = r.be32();
    q->error = r.be32();
    r.text(q->rptpath, ADMIN_PATH, sizeof q->rptpath);
    return done(r);
}

int decode_ATBrlRD(const uint8_t *buf, size_t len, ATBrlRD_t *b)
{
    memset(b, 0, sizeof *b);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATBRL_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    b->brls_state = r.be32();
    b->error = r.be32();
    return done(r);
}

int encode_ATDebugRD(const ATDebugRD_t *d, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATDEBUG_RD_SIZE);
    w.be32(d->debug_flags);
    w.be32(d->rsvd1);
    w.text(d->logpath, ADMIN_PATH);
    return done(w);
}

int decode_ATDebugRD(const uint8_t *buf, size_t len, ATDebugRD_t *d)
{
    memset(d, 0, sizeof *d);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATDEBUG_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    d->debug_flags = r.be32();
    d->rsvd1 = r.be32();
    r.text(d->logpath, ADMIN_PATH, sizeof d->logpath);
    return done(r);
}

int encode_ATQosRD(const ATQosRD_t *q, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATQOS_RD_SIZE);
    const uint32_t v[] = {q->rtios_limit,    q->rtios_cur,  q->rtios_reserve,   q->pad,
                          q->nrtios_hint,    q->nrtios_clients, q->rtmb_limit,  q->rtio_stateflags,
                          q->rvios_req,      q->rvios_cur,  q->rvios_clients};
    for (uint32_t x : v)
        w.be32(x);
    return done(w);
}

int decode_ATQosRD(const uint8_t *buf, size_t len, ATQosRD_t *q)
{
    memset(q, 0, sizeof *q);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATQOS_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    uint32_t *v[] = {&q->rtios_limit, &q->rtios_cur,  &q->rtios_reserve, &q->pad,       &q->nrtios_hint,
                     &q->nrtios_clients, &q->rtmb_limit, &q->rtio_stateflags, &q->rvios_req, &q->rvios_cur,
                     &q->rvios_clients};
    for (uint32_t *x : v)
        *x = r.be32();
    return done(r);
}

int encode_ATQosClntStat(const ATQosClntStat_t *s, uint32_t i, uint8_t *buf, size_t bufsz)
{
    size_t off = ATQOSSTAT_H_SIZE + size_t{i} * ATQOSSTAT_ENTRY_SIZE;
    ZrByteWriter w(buf, bufsz);
    w.seek(off);
    w.be32(s->aqs_ipaddr);
    w.be32(s->aqs_rtios);
    w.be32(s->aqs_nonrtios);
    w.be32(s->aqs_flags);
    w.be32(s->aqs_rvios_req);
    return done(w);
}

int decode_ATQosClntStat(const uint8_t *buf, size_t len, uint32_t i, ATQosClntStat_t *s)
{
    memset(s, 0, sizeof *s);
    ZrByteReader r(buf, len);
    r.seek(ATQOSSTAT_H_SIZE + size_t{i} * ATQOSSTAT_ENTRY_SIZE);
    s->aqs_ipaddr = r.be32();
    s->aqs_rtios = r.be32();
    s->aqs_nonrtios = r.be32();
    s->aqs_flags = r.be32();
    s->aqs_rvios_req = r.be32();
    if (!r.ok()) {
        memset(s, 0, sizeof *s);
        return FSMADMIN_EBADREPLY;
    }
    return 0;
}

int decode_ATGenReportRD(const uint8_t *buf, size_t len, char *rptpath, size_t rptsz)
{
    if (rptpath && rptsz)
        rptpath[0] = 0;
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATGENREPORT_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    r.text(rptpath, ADMIN_PATH, rptsz);
    return done(r);
}

int encode_ATWhoRD(const ATWhoRD_t *e, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATWHO_RD_SIZE);
    w.be32(e->ordinal);
    w.be32(e->flags);
    w.be32(e->type);
    w.be32(e->ncpus);
    w.be32(e->expdate);
    w.be32(e->uptime);
    w.be64(e->hashed_id);
    w.bytes(e->ipaddr, 4);
    w.be32(e->unused1);
    return done(w);
}

int decode_ATWhoRD(const uint8_t *buf, size_t len, ATWhoRD_t *e)
{
    memset(e, 0, sizeof *e);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATWHO_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    e->ordinal = r.be32();
    e->flags = r.be32();
    e->type = r.be32();
    e->ncpus = r.be32();
    e->expdate = r.be32();
    e->uptime = r.be32();
    e->hashed_id = r.be64();
    r.bytes(e->ipaddr, 4);
    e->unused1 = r.be32();
    return done(r);
}

int encode_ATWhoRDv2(const ATWhoRDv2_t *e, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATWHOV2_RD_SIZE);
    w.be32(e->ordinal);
    w.be32(e->flags);
    w.be32(e->type);
    w.be32(e->ncpus);
    w.be32(e->expdate);
    w.be32(e->uptime);
    w.be64(e->hashed_id);
    put_addr(w, e->local_addr);
    put_addr(w, e->remote_addr);
    put_addr(w, e->id);
    w.be32(e->iotest_rate);
    w.be32(e->unused0);
    w.be64(e->iotest_last);
    w.text(e->build_str, ADMIN_PATH);
    w.be64(e->reconnect_ts);
    w.be32(e->num_reconnects);
    w.be32(e->unused1);
    w.be32(e->unused2);
    w.be32(e->unused3);
    return done(w);
}

int decode_ATWhoRDv2(const uint8_t *buf, size_t len, ATWhoRDv2_t *e)
{
    memset(e, 0, sizeof *e);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATWHOV2_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    e->ordinal = r.be32();
    e->flags = r.be32();
    e->type = r.be32();
    e->ncpus = r.be32();
    e->expdate = r.be32();
    e->uptime = r.be32();
    e->hashed_id = r.be64();
    get_addr(r, &e->local_addr);
    get_addr(r, &e->remote_addr);
    get_addr(r, &e->id);
    e->iotest_rate = r.be32();
    e->unused0 = r.be32();
    e->iotest_last = r.be64();
    r.text(e->build_str, ADMIN_PATH, sizeof e->build_str);
    e->reconnect_ts = r.be64();
    e->num_reconnects = r.be32();
    e->unused1 = r.be32();
    e->unused2 = r.be32();
    e->unused3 = r.be32();
    return done(r);
}

int encode_ATProxyRD(const ATProxyRD_t *p, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATPROXY_RD_SIZE);
    w.be32(p->id);
    w.be32(p->gen);
    w.bytes(p->pxid, ADMIN_ADDR);
    put_addr(w, p->pxipaddr);
    const uint32_t v[] = {p->pxport, p->pxpmport, p->pxpmflags, p->windowsize, p->sbsize,
                          p->sbcount, p->unused1, p->ndmons, p->xfertimeout, p->connecttimeout};
    for (uint32_t x : v)
        w.be32(x);
    return done(w);
}

int decode_ATProxyRD(const uint8_t *buf, size_t len, ATProxyRD_t *p)
{
    memset(p, 0, sizeof *p);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATPROXY_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    p->id = r.be32();
    p->gen = r.be32();
    r.bytes(p->pxid, ADMIN_ADDR);
    get_addr(r, &p->pxipaddr);
    uint32_t *v[] = {&p->pxport, &p->pxpmport, &p->pxpmflags, &p->windowsize, &p->sbsize,
                     &p->sbcount, &p->unused1, &p->ndmons, &p->xfertimeout, &p->connecttimeout};
    for (uint32_t *x : v)
        *x = r.be32();
    return done(r);
}

int encode_ATGetDisksRD(const ATGetDisksRD_t *d, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATGETDISKS_BUFSZ);
    w.be32(d->gdr_numreturned);
    w.be32(d->gdr_pad);
    for (const ATDskLabel_t &l : d->gdr_labels) {
        w.be32(l.atdl_num_paths);
        w.be32(l.atdl_sectorsize);
        w.be64(l.atdl_size);
        w.text(l.atdl_name, ADMIN_TEXT);
        for (const ATDskPath_t &p : l.atdl_paths) {
            w.be32(p.atdp_path_state);
            w.be32(p.atdp_pad);
            w.text(p.atdp_devname, ADMIN_TEXT);
        }
    }
    return done(w);
}

int decode_ATGetDisksRD(const uint8_t *buf, size_t len, ATGetDisksRD_t *d)
{
    memset(d, 0, sizeof *d);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, H + 8, &r))
        return FSMADMIN_EBADREPLY;
    uint32_t n = r.be32();
    r.skip(4);
    // Labels the reply announces but does not hold, or more than the record
    // holds, are not returned; likewise paths within a label.
    uint32_t got = 0;
    for (uint32_t i = 0; i < n && i < ATGETDISKS_NLABELS; i++) {
        size_t off = H + 8 + size_t{i} * ATDSKLABEL_SIZE;
        if (len < off + 16 + ADMIN_TEXT)
            break;
        ATDskLabel_t &l = d->gdr_labels[i];
        r.seek(off);
        uint32_t npaths = r.be32();
        l.atdl_sectorsize = r.be32();
        l.atdl_size = r.be64();
        r.text(l.atdl_name, ADMIN_TEXT, sizeof l.atdl_name);
        uint32_t kept = 0;
        for (uint32_t p = 0; p < npaths && p < ATGETDISKS_NPATHS; p++) {
            if (r.remaining() < ATDSKPATH_SIZE)
                break;
            l.atdl_paths[p].atdp_path_state = r.be32();
            l.atdl_paths[p].atdp_pad = r.be32();
            r.text(l.atdl_paths[p].atdp_devname, ADMIN_TEXT, sizeof l.atdl_paths[p].atdp_devname);
            kept++;
        }
        l.atdl_num_paths = kept;
        got++;
    }
    d->gdr_numreturned = got;
    return done(r);
}

int encode_ATMetaDumpRD(const ATMetaDumpRD_t *m, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, ATMETADUMP_RD_SIZE);
    w.be32(m->error);
    w.be32(m->status);
    w.be32(m->scan_iel_completed);
    w.be32(m->scan_iel_total);
    w.be32(m->apply_backlog);
    w.be32(m->is_current);
    w.be64(m->md_num_inodes);
    w.be64(m->fs_num_inodes);
    return done(w);
}

int decode_ATMetaDumpRD(const uint8_t *buf, size_t len, ATMetaDumpRD_t *m)
{
    memset(m, 0, sizeof *m);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATMETADUMP_RD_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    m->error = r.be32();
    m->status = r.be32();
    m->scan_iel_completed = r.be32();
    m->scan_iel_total = r.be32();
    m->apply_backlog = r.be32();
    m->is_current = r.be32();
    m->md_num_inodes = r.be64();
    m->fs_num_inodes = r.be64();
    return done(r);
}

int decode_ATKelstatControlRsp(const uint8_t *buf, size_t len, ATKelstatControl_t *k, const uint8_t **data,
                               size_t *datalen)
{
    *data = nullptr;
    *datalen = 0;
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, ATKELSTAT_RSP_HDR, &r))
        return FSMADMIN_EBADREPLY;
    k->kelstat_tbl_id = r.be32();
    k->kelstat_evt_id = r.be32();
    k->kelstat_obj_type = r.be32();
    k->kelstat_buff_sz_used = r.be32();
    *data = buf + ATKELSTAT_RSP_HDR;
    *datalen = len - ATKELSTAT_RSP_HDR;
    return done(r);
}

int encode_ATGetFsmInfo(const ATGetFsmInfo_t *f, uint8_t *buf, size_t bufsz)
{
    ZrByteWriter w = body_writer(buf, bufsz, H + ATGETFSMINFO_SIZE);
    w.be32(f->size);
    w.be32(f->version);
    w.be64(f->flags);
    w.be32(f->fsblocksize);
    w.be32(f->pad1);
    w.be64(f->bytes_used);
    w.be64(f->bytes_free);
    w.be64(f->inodes_used);
    w.be64(f->inodes_free);
    w.be32(f->connx);
    w.be32(f->pxconnx);
    w.be32(f->cpuload);
    w.be32(f->pad);
    w.be64(f->memsz);
    w.be64(f->vmmemsz);
    w.be64(f->future1);
    w.be64(f->future2);
    return done(w);
}

int decode_ATGetFsmInfo(const uint8_t *buf, size_t len, ATGetFsmInfo_t *f)
{
    memset(f, 0, sizeof *f);
    ZrByteReader r(nullptr, 0);
    if (!reply_reader(buf, len, H + ATGETFSMINFO_SIZE, &r))
        return FSMADMIN_EBADREPLY;
    f->size = r.be32();
    f->version = r.be32();
    f->flags = r.be64();
    f->fsblocksize = r.be32();
    f->pad1 = r.be32();
    f->bytes_used = r.be64();
    f->bytes_free = r.be64();
    f->inodes_used = r.be64();
    f->inodes_free = r.be64();
    f->connx = r.be32();
    f->pxconnx = r.be32();
    f->cpuload = r.be32();
    f->pad = r.be32();
    f->memsz = r.be64();
    f->vmmemsz = r.be64();
    f->future1 = r.be64();
    f->future2 = r.be64();
    return done(r);
}
