// The stand-in manager's answers to administrative requests, from fixtures.
// Replies are built with the same encoders the client decodes with.
#include <cerrno>
#include <cstring>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "sim/sim.h"

namespace {

constexpr size_t H = ZRFSMSG_HDR_SIZE;

struct Req {
    uint32_t w[6];
};

Req words(const std::vector<uint8_t> &req)
{
    Req r = {};
    ZrByteReader rd(req.data(), req.size());
    rd.seek(H);
    for (uint32_t &w : r.w)
        w = rd.be32();     // past the end reads as 0
    return r;
}

std::vector<uint8_t> failed(const uint8_t *req, uint16_t err)
{
    std::vector<uint8_t> r = SimReplyFrame(req, H);
    ZrByteWriter w(r.data(), r.size());
    w.seek(ZRFSMSG_OFF_STATUS);
    w.u8(ZRFSMSG_STATUS_EXTENDED);
    w.seek(ZRFSMSG_OFF_EXTERR);
    w.be16(err);
    return r;
}

void set_text(char *dst, size_t n, const std::string &s) { snprintf(dst, n, "%s", s.c_str()); }

bool is_set_command(uint32_t c)
{
    return c == QUOTA_SET_USER || c == QUOTA_SET_GROUP || c == QUOTA_SET_DIR || c == QUOTA_SET_DIR2;
}

}  // namespace

void SimManager::SetFixtures(const SimAdminFixtures &f)
{
    std::lock_guard<std::mutex> g(fx_mu_);
    fx_ = f;
}

SimAdminFixtures SimManager::Fixtures()
{
    std::lock_guard<std::mutex> g(fx_mu_);
    return fx_;
}

std::vector<uint8_t> SimManager::AdminReply(const std::vector<uint8_t> &req, const zrfsmsg_t &h)
{
    const uint8_t *rq = req.data();
    std::lock_guard<std::mutex> g(fx_mu_);
    SimAdminFixtures &f = fx_;
    auto fi = f.fail_type.find(h.type);
    if (fi != f.fail_type.end())
        return failed(rq, fi->second);
    Req a = words(req);
    std::vector<uint8_t> r;
    auto frame = [&](size_t len) {
        r = SimReplyFrame(rq, len);
        return r.data();
    };
    int rc = 0;
    switch (h.type) {
    case AT_GETDEVICE:
        if (a.w[0] >= f.devices.size())
            return failed(rq, ENOENT);
        {
            uint8_t *out = frame(ATGETDEVICENAME_RD_SIZE);
            rc = encode_ATGetDeviceNameRD(&f.devices[a.w[0]], out, r.size());
        }
        break;
    case AT_FSSTAT:
        {
            uint8_t *out = frame(VFSFSSTAT_RD_SIZE);
            rc = encode_VfsFsStatRD(&f.fsstat, out, r.size());
        }
        break;
    case AT_GETPARTITION:
    case AT_GETPARTITION_V2: {
        if (a.w[0] >= f.partitions.size())
            return failed(rq, ENOENT);
        bool older = h.type == AT_GETPARTITION;
        {
            uint8_t *out = frame(older ? ATGETPARTITION_RD_SIZE : ATGETPARTITIONV2_RD_SIZE);
            rc = encode_ATGetPartitionV2RD(&f.partitions[a.w[0]], older,
                                       out, r.size());
        }
        break;
    }
    case AT_MODIFYPARTITION: {
        if (a.w[0] >= f.partitions.size())
            return failed(rq, ENOENT);
        ZrByteReader rd(rq, req.size());
        rd.seek(H + 12);
        f.partitions[a.w[0]].flags = a.w[1];
        f.partitions[a.w[0]].device_flags = a.w[2];
        f.partitions[a.w[0]].multi_path_method = rd.be16();
        frame(H);
        break;
    }
    case AT_DEBUG: {
        if (a.w[0] == 1)
            f.debug_flags = a.w[1] & f.debug_accept_mask;
        ATDebugRD_t d = {};
        d.debug_flags = f.debug_flags;
        set_text(d.logpath, sizeof d.logpath, f.logpath);
        {
            uint8_t *out = frame(ATDEBUG_RD_SIZE);
            rc = encode_ATDebugRD(&d, out, r.size());
        }
        break;
    }
    case AT_GETPARTNATKEYS: {
        if (a.w[0] >= f.natkeys.size())
            return failed(rq, ENOENT);
        const auto &k = f.natkeys[a.w[0]];
        uint8_t *p = frame(ATGETPARTNATKEY_RD_HDR + 8 * k.size());
        ZrByteWriter w(p, r.size());
        w.seek(H);
        w.be32(static_cast<uint32_t>(k.size()));
        w.be32(0);
        for (uint64_t key : k)
            w.bytes(&key, 8);   // opaque: sent in the manager's own byte order
        rc = w.ok() ? 0 : -1;
        break;
    }
    case AT_WHO:
    case AT_WHO_V2: {
        if (a.w[0] >= f.clients.size())
            return failed(rq, ENOENT);
        const ATWhoRDv2_t &c = f.clients[a.w[0]];
        if (h.type == AT_WHO_V2) {
            {
            uint8_t *out = frame(ATWHOV2_RD_SIZE);
            rc = encode_ATWhoRDv2(&c, out, r.size());
        }
        } else {
            ATWhoRD_t o = {};
            o.ordinal = c.ordinal;
            o.flags = c.flags;
            o.type = c.type;
            o.ncpus = c.ncpus;
            o.expdate = c.expdate;
            o.uptime = c.uptime;
            o.hashed_id = c.hashed_id;
            memcpy(o.ipaddr, &c.remote_addr.s6_addr[12], 4);
            {
            uint8_t *out = frame(ATWHO_RD_SIZE);
            rc = encode_ATWhoRD(&o, out, r.size());
        }
        }
        break;
    }
    case AT_GETQOS:
        if (a.w[0] >= f.qos.size() || a.w[1] != 2 || a.w[2] != 1)
            return failed(rq, a.w[0] >= f.qos.size() ? ENOENT : EINVAL);
        {
            uint8_t *out = frame(ATQOS_RD_SIZE);
            rc = encode_ATQosRD(&f.qos[a.w[0]], out, r.size());
        }
        break;
    case AT_QUOTAS:
    case AT_QUOTACMD: {
        if (h.type == AT_QUOTAS && a.w[0] == 1)
            f.quotas_state = a.w[1];
        ATQuotaRD_t q = {};
        q.quotas_state = f.quotas_state;
        q.error = f.quota_error;
        set_text(q.rptpath, sizeof q.rptpath, f.rptpath);
        {
            uint8_t *out = frame(ATQUOTA_RD_SIZE);
            rc = encode_ATQuotaRD(&q, out, r.size());
        }
        break;
    }
    case AT_QUOTAREC: {
        ZrByteReader rd(rq, req.size());
        rd.seek(H);
        ATQuotaRecRD_t in = {};
        uint32_t command = rd.be32();
        in.timelimit = rd.be32();
        in.hardlimit = rd.be64();
        in.softlimit = rd.be64();
        rd.text(in.name, ADMIN_TEXT, sizeof in.name);
        ATQuotaRecRD_t out = {};
        if (is_set_command(command)) {
            in.quotas_state = 1;
            ATQuotaRecRD_t &slot = f.quota_records[in.name];
            in.cursize = slot.cursize;
            slot = in;
        }
        auto it = f.quota_records.find(in.name);
        if (it != f.quota_records.end())
            out = it->second;
        {
            uint8_t *o = frame(ATQUOTAREC_RD_SIZE);
            rc = encode_ATQuotaRecRD(&out, o, r.size());
        }
        break;
    }
    case AT_BRLS: {
        if (a.w[0] == 1)
            f.brls_state = a.w[1];
        uint8_t *p = frame(ATBRL_RD_SIZE);
        ZrByteWriter w(p, r.size());
        w.seek(H);
        w.be32(f.brls_state);
        w.be32(0);
        break;
    }
    case AT_OPENFILEREPORT:
    case AT_GENREPORT: {
        uint8_t *p = frame(ATGENREPORT_RD_SIZE);
        ZrByteWriter w(p, r.size());
        w.seek(H);
        std::string path = f.rptpath;
        if (h.type == AT_GENREPORT)
            path += "." + std::to_string(a.w[0]);
        w.text(path.c_str(), ADMIN_PATH);
        break;
    }
    case AT_QOSSTAT: {
        uint32_t n = static_cast<uint32_t>(f.qos_clients.size());
        uint32_t from = a.w[0] < n ? a.w[0] : n;
        uint32_t count = n - from < uint32_t{ATQOSSTAT_MAX_ENTRIES} ? n - from : uint32_t{ATQOSSTAT_MAX_ENTRIES};
        uint8_t *p = frame(ATQOSSTAT_H_SIZE + size_t{count} * ATQOSSTAT_ENTRY_SIZE);
        ZrByteWriter w(p, r.size());
        w.seek(H);
        w.be32(n);
        w.be32(a.w[1]);
        for (uint32_t i = 0; i < count && rc == 0; i++)
            rc = encode_ATQosClntStat(&f.qos_clients[from + i], i, p, r.size());
        break;
    }
    case AT_STARTIOTEST:
    case AT_RESETRPL:
    case AT_REFRESHDISKS:
        frame(H);
        break;
    case AT_GETPROXYSRV: {
        ATProxyRD_t p = {};
        p.gen = f.proxy_gen;
        bool stale = a.w[0] != 0 && a.w[1] != f.proxy_gen;
        if (f.proxy_zero_replies > 0 || stale) {
            if (f.proxy_zero_replies > 0)
                f.proxy_zero_replies--;
        } else if (a.w[0] >= f.proxies.size()) {
            return failed(rq, ENOENT);
        } else {
            p = f.proxies[a.w[0]];
            p.gen = f.proxy_gen;
            p.id = a.w[0] + 1;
        }
        {
            uint8_t *out = frame(ATPROXY_RD_SIZE);
            rc = encode_ATProxyRD(&p, out, r.size());
        }
        break;
    }
    case AT_GETDISKS: {
        ATGetDisksRD_t *d = new ATGetDisksRD_t();
        for (uint32_t i = 0; i < ATGETDISKS_NLABELS && size_t{a.w[0]} + i < f.disks.size(); i++) {
            d->gdr_labels[i] = f.disks[a.w[0] + i];
            d->gdr_numreturned++;
        }
        {
            uint8_t *out = frame(ATGETDISKS_BUFSZ);
            rc = encode_ATGetDisksRD(d, out, r.size());
        }
        delete d;
        break;
    }
    case AT_KELSTAT: {
        // Data go along only when they fit the room the request offers.
        uint32_t room = a.w[4];
        size_t data = f.kelstat_data.size() <= room ? f.kelstat_data.size() : 0;
        uint8_t *p = frame(ATKELSTAT_RSP_HDR + data);
        ZrByteWriter w(p, r.size());
        w.seek(H);
        w.be32(a.w[1]);
        w.be32(a.w[2]);
        w.be32(a.w[3]);
        w.be32(static_cast<uint32_t>(f.kelstat_data.size()));
        w.bytes(f.kelstat_data.data(), data);
        break;
    }
    case AT_GETFSMINFO:
        {
            uint8_t *out = frame(H + ATGETFSMINFO_SIZE);
            rc = encode_ATGetFsmInfo(&f.fsminfo, out, r.size());
        }
        break;
    case AT_METADUMP:
        {
            uint8_t *out = frame(ATMETADUMP_RD_SIZE);
            rc = encode_ATMetaDumpRD(&f.metadump, out, r.size());
        }
        break;
    case AT_FILECOUNTS:
        {
            uint8_t *out = frame(ATFILECOUNTS_RD_SIZE);
            rc = encode_ATFileCounts(&f.file_counts, out, r.size());
        }
        break;
    default:
        return failed(rq, EPERM);     // unknown to this manager
    }
    if (rc != 0)
        return failed(rq, EIO);
    return r;
}
