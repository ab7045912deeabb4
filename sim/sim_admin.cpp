// The stand-in manager's administrative requests: one small handler per
// request type, each decoding its request and encoding its reply with the
// codecs the library uses.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "sim/sim_handler.h"
#include "sim/sim_manager.h"

namespace {

// The size of a bare acknowledgement, a reply with no record behind its header, as
// modify_partition and done send it. Handlers are reached through kAdmin, read or change the
// fixtures in c.fx and return a whole reply frame; a refusal is a frame too, built by fail, so
// errors travel back the same way as answers.
constexpr size_t H = ZRFSMSG_HDR_SIZE;

using simh::fail;
using simh::reply;
using simh::request;
using simh::set_text;

std::vector<uint8_t> get_device(SimMgrCall &c)
{
    ATGetDeviceNameH_t q;
    std::vector<uint8_t> r;
    // When request returns false, r already holds the frame to send back, so it is returned as it
    // is. The other handlers that decode a request follow the same pattern.
    if (!request(c, decode_ATGetDeviceNameH, &q, &r))
        return r;
    // devnum indexes the fixtures directly, so a caller can count up from 0 until ENOENT marks the
    // end of the list.
    if (q.devnum >= c.fx.devices.size())
        return fail(c, ENOENT);
    return reply(c, encode_ATGetDeviceNameRD, c.fx.devices[q.devnum], ATGETDEVICENAME_RD_SIZE);
}

std::vector<uint8_t> fs_stat(SimMgrCall &c) { return reply(c, encode_VfsFsStatRD, c.fx.fsstat, VFSFSSTAT_RD_SIZE); }

std::vector<uint8_t> get_partition(SimMgrCall &c)
{
    ATGetPartitionH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATGetPartitionH, &q, &r))
        return r;
    if (q.partnum >= c.fx.partitions.size())
        return fail(c, ENOENT);
    const ATGetPartitionV2RD_t &p = c.fx.partitions[q.partnum];
    // Both versions are served from the same V2 record; the request type alone picks the encoder
    // and the size.
    if (c.h.type == AT_GETPARTITION)
        return reply(c, encode_ATGetPartitionRD, p, ATGETPARTITION_RD_SIZE);
    return reply(c, encode_ATGetPartitionV2RD, p, ATGETPARTITIONV2_RD_SIZE);
}

std::vector<uint8_t> modify_partition(SimMgrCall &c)
{
    ATModifyPartitionH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATModifyPartitionH, &q, &r))
        return r;
    if (q.partnum >= c.fx.partitions.size())
        return fail(c, ENOENT);
    // Held by reference so that the change lands in the fixtures and a later get_partition reports
    // it.
    ATGetPartitionV2RD_t &p = c.fx.partitions[q.partnum];
    p.flags = q.flags;
    p.device_flags = q.device_flags;
    p.multi_path_method = q.multi_path_method;
    return SimReplyFrame(c.req.data(), H);
}

std::vector<uint8_t> debug(SimMgrCall &c)
{
    ATDebugH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATDebugH, &q, &r))
        return r;
    // Only command 1 stores; other commands just read. Bits outside the accept mask are dropped:
    // with a mask of 0x0f, a request for 0x35 stores 0x05. The reply is built afterwards, so it
    // shows what was really kept.
    if (q.command == 1)
        c.fx.debug_flags = q.debug_flags & c.fx.debug_accept_mask;
    ATDebugRD_t d = {};
    d.debug_flags = c.fx.debug_flags;
    set_text(d.logpath, sizeof d.logpath, c.fx.logpath);
    return reply(c, encode_ATDebugRD, d, ATDEBUG_RD_SIZE);
}

std::vector<uint8_t> native_keys(SimMgrCall &c)
{
    ATGetPartitionNatKeyH_t q;
    std::vector<uint8_t> r;
    // The key request is read with the decoder of the plain partition request, so q must stay a
    // type that decoder accepts.
    if (!request(c, decode_ATGetPartitionH, &q, &r))
        return r;
    if (q.partnum >= c.fx.natkeys.size())
        return fail(c, ENOENT);
    const auto &k = c.fx.natkeys[q.partnum];
    ATGetPartitionNatKeyRD_t head = {static_cast<uint32_t>(k.size()), 0};
    // The frame grows by 8 bytes for each key: three keys take the fixed part plus 24 bytes.
    r = SimReplyFrame(c.req.data(), ATGETPARTNATKEY_RD_HDR + 8 * k.size());
    if (encode_ATGetPartitionNatKeyRD(&head, k.data(), head.numkeys, r.data(), r.size()) != 0)
        return fail(c, EIO);
    return r;
}

std::vector<uint8_t> who(SimMgrCall &c)
{
    ATWhoH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATWhoH, &q, &r))
        return r;
    if (q.ordinal >= c.fx.clients.size())
        return fail(c, ENOENT);
    const ATWhoRDv2_t &e = c.fx.clients[q.ordinal];
    if (c.h.type == AT_WHO_V2)
        return reply(c, encode_ATWhoRDv2, e, ATWHOV2_RD_SIZE);
    // The older list is made from the same clients.
    ATWhoRD_t o = {};
    o.ordinal = e.ordinal;
    o.flags = e.flags;
    o.type = e.type;
    o.ncpus = e.ncpus;
    o.expdate = e.expdate;
    o.uptime = e.uptime;
    o.hashed_id = e.hashed_id;
    // The older record has room for four address bytes, so only the last four of the 16 are
    // copied. For an IPv4-mapped address these are the IPv4 address; of any other address the
    // first twelve bytes are lost.
    memcpy(o.ipaddr, &e.remote_addr.s6_addr[12], 4);
    return reply(c, encode_ATWhoRD, o, ATWHO_RD_SIZE);
}

std::vector<uint8_t> qos(SimMgrCall &c)
{
    ATQosH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATQosH, &q, &r))
        return r;
    if (q.partnum >= c.fx.qos.size())
        return fail(c, ENOENT);
    // The partition is checked before this, so an unknown one answers ENOENT even when the version
    // or flags are wrong as well.
    if (q.version != ATQOS_VERSION || q.flags != ATQOS_FLAGS)
        return fail(c, EINVAL);
    return reply(c, encode_ATQosRD, c.fx.qos[q.partnum], ATQOS_RD_SIZE);
}

std::vector<uint8_t> brls(SimMgrCall &c)
{
    ATBrlH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATBrlH, &q, &r))
        return r;
    // Command 1 stores the state before the reply is built, so a set is answered with the new
    // state.
    if (q.command == 1)
        c.fx.brls_state = q.brls_state;
    ATBrlRD_t d = {c.fx.brls_state, 0};
    return reply(c, encode_ATBrlRD, d, ATBRL_RD_SIZE);
}

std::vector<uint8_t> open_file_report(SimMgrCall &c)
{
    // The request's body is not looked at here; the path comes from the fixtures alone.
    ATGenReportRD_t d = {};
    set_text(d.rptpath, sizeof d.rptpath, c.fx.rptpath);
    return reply(c, encode_ATGenReportRD, d, ATGENREPORT_RD_SIZE);
}

std::vector<uint8_t> gen_report(SimMgrCall &c)
{
    ATGenReportH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATGenReportH, &q, &r))
        return r;
    ATGenReportRD_t d = {};
    // The type is appended in decimal, giving each report type its own path: a base of /tmp/r and
    // type 3 answer /tmp/r.3.
    set_text(d.rptpath, sizeof d.rptpath, c.fx.rptpath + "." + std::to_string(q.report_type));
    return reply(c, encode_ATGenReportRD, d, ATGENREPORT_RD_SIZE);
}

// Up to 32 client entries from the index asked for; the head gives the
// number of clients.
std::vector<uint8_t> qos_stat(SimMgrCall &c)
{
    ATQosStatH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATQosStatH, &q, &r))
        return r;
    uint32_t n = static_cast<uint32_t>(c.fx.qos_clients.size());
    // An index past the end is clamped to n. That keeps n - from from wrapping and gives a count
    // of 0, so the caller gets the head alone and not an error.
    uint32_t from = q.qs_clientindex < n ? q.qs_clientindex : n;
    // With 40 clients, index 0 gives 32 entries and index 32 gives the remaining 8.
    uint32_t count = n - from < uint32_t{ATQOSSTAT_MAX_ENTRIES} ? n - from : uint32_t{ATQOSSTAT_MAX_ENTRIES};
    ATQosStatH_t head = {n, q.qs_sg};
    r = SimReplyFrame(c.req.data(), ATQOSSTAT_H_SIZE + size_t{count} * ATQOSSTAT_ENTRY_SIZE);
    int rc = encode_ATQosStatH(&head, r.data(), r.size());
    // i is the slot within this reply, from + i the client's place in the whole list. The first
    // failed encode ends the loop and turns the reply into EIO.
    for (uint32_t i = 0; i < count && rc == 0; i++)
        rc = encode_ATQosClntStat(&c.fx.qos_clients[from + i], i, r.data(), r.size());
    return rc == 0 ? r : fail(c, EIO);
}

std::vector<uint8_t> done(SimMgrCall &c) { return SimReplyFrame(c.req.data(), H); }

std::vector<uint8_t> proxy(SimMgrCall &c)
{
    ATProxyH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATProxyH, &q, &r))
        return r;
    ATProxyRD_t p = {};
    p.gen = c.fx.proxy_gen;
    // An id of 0 starts a walk and is accepted with any generation; a later id must carry the
    // current one.
    bool stale = q.id != 0 && q.gen != c.fx.proxy_gen;
    // A scripted zero reply and a stale generation both answer with a record that is zero except
    // for the current generation. The counter drops only while it is positive, so a stale request
    // cannot take it below 0.
    if (c.fx.proxy_zero_replies > 0 || stale) {
        if (c.fx.proxy_zero_replies > 0)
            c.fx.proxy_zero_replies--;
    } else if (q.id >= c.fx.proxies.size()) {
        return fail(c, ENOENT);
    } else {
        p = c.fx.proxies[q.id];
        p.gen = c.fx.proxy_gen;
        // The reply's id is the one to ask for next. With two proxies, id 0 answers 1, id 1
        // answers 2, and id 2 gets ENOENT.
        p.id = q.id + 1;
    }
    return reply(c, encode_ATProxyRD, p, ATPROXY_RD_SIZE);
}

std::vector<uint8_t> get_disks(SimMgrCall &c)
{
    ATGetDisksH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATGetDisksH, &q, &r))
        return r;
    auto *d = new ATGetDisksRD_t();
    // The index is widened before the addition so that, with a 64-bit size_t, a value near the top
    // of 32 bits cannot wrap back into the list. An index past the end adds no labels and is still
    // answered as a success.
    for (uint32_t i = 0; i < ATGETDISKS_NLABELS && size_t{q.disk_index} + i < c.fx.disks.size(); i++) {
        d->gdr_labels[i] = c.fx.disks[q.disk_index + i];
        d->gdr_numreturned++;
    }
    r = reply(c, encode_ATGetDisksRD, *d, ATGETDISKS_BUFSZ);
    delete d;
    return r;
}

// Statistics data go along only when they fit the room the request offers.
std::vector<uint8_t> kelstat(SimMgrCall &c)
{
    ATKelstatControlReq_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATKelstatControlReq, &q, &r))
        return r;
    size_t data = c.fx.kelstat_data.size() <= q.kelstat_buff_sz_alloc ? c.fx.kelstat_data.size() : 0;
    // The response states the full data size even when the data are left out: with 1000 bytes held
    // and 512 offered, none are sent but 1000 is reported, so the caller can learn the room it
    // needs.
    ATKelstatControlRsp_t k = {q.kelstat_tbl_id, q.kelstat_evt_id, q.kelstat_obj_type,
                               static_cast<uint32_t>(c.fx.kelstat_data.size())};
    r = SimReplyFrame(c.req.data(), ATKELSTAT_RSP_HDR + data);
    if (encode_ATKelstatControlRsp(&k, c.fx.kelstat_data.data(), data, r.data(), r.size()) != 0)
        return fail(c, EIO);
    return r;
}

std::vector<uint8_t> fsm_info(SimMgrCall &c) { return reply(c, encode_ATGetFsmInfo, c.fx.fsminfo, H + ATGETFSMINFO_SIZE); }

std::vector<uint8_t> metadump(SimMgrCall &c)
{
    ATMetaDumpH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATMetaDumpH, &q, &r))
        return r;
    return reply(c, encode_ATMetaDumpRD, c.fx.metadump, ATMETADUMP_RD_SIZE);
}

std::vector<uint8_t> file_counts(SimMgrCall &c)
{
    return reply(c, encode_ATFileCounts, c.fx.file_counts, ATFILECOUNTS_RD_SIZE);
}

constexpr uint32_t A(uint8_t type) { return SimMgrCode(MSGCLASS_ADMIN, type); }

// A handler listed for two types tells them apart by c.h.type.
const SimMgrHandler kAdmin[] = {
    {A(AT_GETDEVICE), get_device},
    {A(AT_FSSTAT), fs_stat},
    {A(AT_GETPARTITION), get_partition},
    {A(AT_GETPARTITION_V2), get_partition},
    {A(AT_MODIFYPARTITION), modify_partition},
    {A(AT_DEBUG), debug},
    {A(AT_GETPARTNATKEYS), native_keys},
    {A(AT_WHO), who},
    {A(AT_WHO_V2), who},
    {A(AT_GETQOS), qos},
    {A(AT_BRLS), brls},
    {A(AT_OPENFILEREPORT), open_file_report},
    {A(AT_GENREPORT), gen_report},
    {A(AT_QOSSTAT), qos_stat},
    {A(AT_STARTIOTEST), done},
    {A(AT_RESETRPL), done},
    {A(AT_REFRESHDISKS), done},
    {A(AT_GETPROXYSRV), proxy},
    {A(AT_GETDISKS), get_disks},
    {A(AT_KELSTAT), kelstat},
    {A(AT_GETFSMINFO), fsm_info},
    {A(AT_METADUMP), metadump},
    {A(AT_FILECOUNTS), file_counts},
};

}  // namespace

// The count comes from the array itself, so a new entry in kAdmin needs no change here.
const SimMgrTable SimAdminTable = {kAdmin, sizeof kAdmin / sizeof kAdmin[0]};
