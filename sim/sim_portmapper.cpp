// The stand-in port mapper: each request code is a row of the handler table
// below, each handler one small function over the decoded request. Replies
// are built with the port-map codec the library decodes with.
#include "sim/sim_portmapper.h"
#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrenv.h"
#include "libutil/zropts.h"

namespace {

// Builds the name as NAME, NAME@CLUSTER or NAME@CLUSTER/DOMAIN: "fs1", "c1", "d1" give
// "fs1@c1/d1". A domain without a cluster is left out. list_entry uses this form both to match a
// requested name and to fill the reply.
std::string full_name(const SimPortMapper::Service &s)
{
    std::string n = s.name;
    if (!s.cluster.empty()) {
        n += "@" + s.cluster;
        if (!s.addom.empty())
            n += "/" + s.addom;
    }
    return n;
}

in6_addr loopback()
{
    in6_addr a;
    FsmPortMapLoopback(&a);
    return a;
}

// The IPv4 part of a mapped address as the record's 32-bit word, so that its
// bytes land in order on the wire.
uint32_t v4_word(const in6_addr &a)
{
    return uint32_t{a.s6_addr[12]} << 24 | uint32_t{a.s6_addr[13]} << 16 | uint32_t{a.s6_addr[14]} << 8 |
           a.s6_addr[15];
}

// A writer over the reply record's data area (byte 312 on).
ZrByteWriter data_writer(FsmPortMap &p) { return ZrByteWriter(p.msg, sizeof p.msg); }

// Tail records built in a scratch buffer, then placed at `at`.
template <typename F> bool put_tail(SimPmCall &c, size_t at, size_t room, F build)
{
    // `room` is the upper limit for the tail. When the builder reports failure the call is left
    // untouched, and the handler passes the false on as a refusal.
    std::vector<uint8_t> buf(room);
    ZrByteWriter w(buf.data(), buf.size());
    if (!build(w))
        return false;
    // Cut to what was written, since callers work out the reply length from the tail's size.
    buf.resize(w.pos);
    c.tail = std::move(buf);
    c.tail_at = at;
    return true;
}

// ---- handlers: each answers one kind of request; false refuses it ----

bool lookup(SimPmCall &c)
{
    // This status stands when no manager has the name; a match below replaces it.
    c.out.status = 1;
    for (auto &m : c.st.managers) {
        if (m.name != c.in.fsmname)
            continue;
        // A positive count is used up one lookup at a time: with 2, two lookups are told standby
        // and the third gets the port. A negative count is not decremented, so that manager stays
        // on standby.
        if (m.standby_replies != 0) {
            if (m.standby_replies > 0)
                m.standby_replies--;
            c.out.status = PORTMAP_STATUS_STANDBY;
            break;
        }
        c.out.status = PORTMAP_STATUS_OKAY;
        c.out.port = m.port;
        // The field of the other record form gets an address where nothing
        // listens (127.0.0.2), so a client reading the wrong one fails.
        in6_addr decoy = m.addr;
        decoy.s6_addr[15] = 2;
        // The two older codes carry the address in _data32, the others in ipaddr; whichever field
        // the form does not use gets the decoy.
        bool older = c.code == PORTMAP_LOOKUP_OLD || c.code == PORTMAP_LOOKUP_ACTIVATE_OLD;
        c.out._data32 = v4_word(older ? m.addr : decoy);
        c.out.ipaddr = older ? decoy : m.addr;
        break;
    }
    return true;
}

// ---- run states on a timeline ----

uint32_t seconds(uint64_t usec) { return static_cast<uint32_t>(usec / 1000000u); }

// Applies one due step to the services of that name. The caller holds pm_mu_. The time stamps show
// when the step was taken, which can be later than when it fell due, because steps are taken only
// when advance runs.
void take_step(SimPortMapper::State &st, const SimPortMapper::Pending &p)
{
    for (auto &svc : st.services) {
        if (svc.name != p.name)
            continue;
        uint64_t now = ZrMonotonicUsec();
        svc.has_lpm = true;
        svc.lpm.state = p.step.state;
        svc.lpm.last_change_ts = seconds(now);
        // schedule clears this flag when a start is asked for, so it shows whether the latest
        // start has got as far as launching.
        if (p.step.state == FSM_LAUNCHED) {
            svc.lpm.launch_count++;
            svc.lpm.flags |= SimPortMapper::LPM_LAUNCHED;
        }
        if (p.step.state == FSM_STOPPED) {
            // Clears the top bit that activate sets and keeps the rest: 0x8005 becomes 0x0005.
            svc.pri &= 0x7FFF;      // no longer the active instance
            // A negative exit status in the step leaves the previous exit status and its time as
            // they were.
            if (p.step.exit_status >= 0) {
                svc.lpm.last_exit_status = static_cast<uint32_t>(p.step.exit_status);
                svc.lpm.last_exit_ts = seconds(now);
            }
        }
    }
}

// Takes every step whose time has come, in time order.
void advance(SimPortMapper::State &st)
{
    // No thread drives the timelines: states move when Answer or Services calls this. The loop
    // stops at the first step still in the future, so it depends on schedule keeping `pending`
    // sorted by time.
    uint64_t now = ZrMonotonicUsec();
    size_t done = 0;
    while (done < st.pending.size() && st.pending[done].at <= now)
        take_step(st, st.pending[done++]);
    // Removed in one go after the loop, so the indexes stay valid while the steps are taken.
    st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<long>(done));
}

// PORTMAP_STARTSTOP_OP4 and OP5 are in neither this list nor the one in is_stop. start_stop still
// answers them with a status, but schedule returns early and no run state moves.
bool is_start(uint16_t code)
{
    return code == PORTMAP_START || code == PORTMAP_START_V1 || code == PORTMAP_START_V0 ||
           code == PORTMAP_START_ONCE;
}
bool is_stop(uint16_t code)
{
    return code == PORTMAP_STOP || code == PORTMAP_STOP_V1 || code == PORTMAP_STOP_V0 ||
           code == PORTMAP_STOP_FAILOVER || code == PORTMAP_STOP_FAILOVER_V1 || code == PORTMAP_STOP_FAILOVER_V0;
}

// The steps a start or stop request sets going; a new request replaces
// the steps of an earlier one not yet taken.
void schedule(SimPmCall &c)
{
    // Turns one accepted request into dated steps: drop the name's waiting steps, note the
    // operation on the service, choose the timeline, queue its steps and sort the queue again for
    // advance.
    bool start = is_start(c.code);
    if (!start && !is_stop(c.code))
        return;
    std::string name = c.in.fsmname;
    uint64_t now = ZrMonotonicUsec();
    auto &pending = c.st.pending;
    // Runs from the back, so erasing an element does not shift those still to be looked at.
    for (size_t i = pending.size(); i-- > 0;)
        if (pending[i].name == name)
            pending.erase(pending.begin() + static_cast<long>(i));
    for (auto &svc : c.st.services)
        if (svc.name == name) {
            // The request is noted at once, even when the first step of its timeline comes later.
            svc.lpm.last_op = c.code;
            svc.lpm.last_op_ts = seconds(now);
            if (start)
                svc.lpm.flags &= static_cast<uint16_t>(~SimPortMapper::LPM_LAUNCHED);
        }
    std::vector<SimPortMapper::Step> steps;
    auto t = c.st.timelines.find(name);
    if (t != c.st.timelines.end())
        steps = start ? t->second.start : t->second.stop;
    // Used for a name without a timeline and also for a timeline whose list for this direction is
    // empty. These steps have no delay, so the second advance in Answer takes them before the
    // reply goes out: after a plain start the service is already FSM_REGISTERED.
    if (steps.empty())
        steps = start ? std::vector<SimPortMapper::Step>{{0, FSM_LAUNCHED}, {0, FSM_REGISTERED}}
                      : std::vector<SimPortMapper::Step>{{0, FSM_STOPPED}};
    // Delays count from the request, not from the step before: delays of 0 and 500000 put the
    // second step half a second after the request.
    for (auto &s : steps)
        pending.push_back({name, now + s.after_usec, s});
    // The sort must be stable: the default start has two steps with the same time, and
    // FSM_LAUNCHED has to stay ahead of FSM_REGISTERED.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const SimPortMapper::Pending &a, const SimPortMapper::Pending &b) { return a.at < b.at; });
}

// A process name started through the launcher: launched now, the rest as
// the program registers and ends.
bool launch(SimPmCall &c)
{
    std::string name = c.in.fsmname;
    // The callback outlives this call, so it holds the port mapper's pointer and its own copy of
    // the name, not `c`. ProcessExited locks pm_mu_, which Answer is holding here, so the callback
    // must not run on this thread before Launch returns.
    SimPortMapper *pm = &c.pm;
    pid_t pid = c.pm.launcher.Launch(name, [pm, name](int status) { pm->ProcessExited(name, status); });
    // A failed launch is still an answered request: the client gets status 1, not the refusal that
    // a false return leads to.
    if (pid < 0) {
        c.out.status = 1;
        return true;
    }
    SimPortMapper::Service *svc = nullptr;
    for (auto &s : c.st.services)
        if (s.name == name)
            svc = &s;
    // The first launch of a name adds a service for it; later launches reuse that entry and raise
    // its launch count.
    if (!svc) {
        SimPortMapper::Service s;
        s.name = name;
        s.type = 8;     // helper processes register as type 8
        s.addr = loopback();
        s.is_managed = 1;
        c.st.services.push_back(s);
        // Taken after the push, because growing the list can move its elements.
        svc = &c.st.services.back();
    }
    uint64_t now = ZrMonotonicUsec();
    svc->pid = static_cast<uint32_t>(pid);
    svc->has_lpm = true;
    svc->lpm.state = FSM_LAUNCHED;
    svc->lpm.flags |= SimPortMapper::LPM_LAUNCHED;
    svc->lpm.launch_count++;
    svc->lpm.last_change_ts = seconds(now);
    svc->lpm.last_op = c.code;
    svc->lpm.last_op_ts = seconds(now);
    // Lets do_register recognise the program when it registers under this name and move it on to
    // FSM_REGISTERED.
    c.st.launched.insert(name);
    c.out.status = 0;
    return true;
}

// Start and stop: known services succeed and move along their timeline,
// others are not found. A scripted refusal moves nothing.
bool start_stop(SimPmCall &c)
{
    // A real process is started only for a start request whose name begins with the 8 characters
    // "process/", with the launcher enabled and neither a timeline for the name nor a scripted
    // status for the code. Otherwise the scripted behaviour below applies.
    if (is_start(c.code) && strncmp(c.in.fsmname, "process/", 8) == 0 && c.pm.launcher.Enabled() &&
        c.st.timelines.find(c.in.fsmname) == c.st.timelines.end() && c.st.statuses.find(c.code) == c.st.statuses.end())
        return launch(c);
    bool known = false;
    for (auto &s : c.st.services)
        known = known || s.name == c.in.fsmname;
    c.out.status = known ? 0 : 1;
    // Answer puts the scripted status into the reply later. It is looked up here as well so that a
    // request about to be answered with an error does not change run states; a scripted 0 counts
    // as success.
    auto scripted = c.st.statuses.find(c.code);
    if (known && (scripted == c.st.statuses.end() || scripted->second == 0))
        schedule(c);
    return true;
}

// Activation makes the named manager the active instance.
bool activate(SimPmCall &c)
{
    // Sets the top bit of the priority, which the list replies show and take_step clears when a
    // timeline stops the service. The other bits of the priority stay, and a service of another
    // type with the same name is left alone.
    bool known = false;
    for (auto &s : c.st.services)
        if (s.name == c.in.fsmname && s.type == SVC_TYPE_FSM) {
            known = true;
            s.pri |= 0x8000;
        }
    c.out.status = known ? 0 : 1;
    return true;
}

// Acknowledges requests that have no effect here; the message itself can still be seen among the
// recorded ones.
bool answered(SimPmCall &c)
{
    c.out.status = 0;
    return true;
}

bool hamon_op(SimPmCall &c)
{
    // Operation 4 makes this host primary when the test has switched that on; a later ha_primary
    // request then reports it.
    if (c.in._data32 == 4 && c.pm.primary_on_op4.load())
        c.pm.ha_primary = 1;
    c.out.status = 0;
    return true;
}

bool ha_primary(SimPmCall &c)
{
    c.out._data32 = c.pm.ha_primary.load();
    return true;
}

// Serves one entry per request: by ordinal, so a client can count up from 0 until it gets status
// 1, or for the local list by full name. The ordinal counts within the filtered list, so the same
// number can mean different services in the two lists.
bool list_entry(SimPmCall &c, bool local)
{
    std::vector<const SimPortMapper::Service *> list;
    for (auto &s : c.st.services)
        if (!local || s.local)
            list.push_back(&s);
    const SimPortMapper::Service *hit = nullptr;
    // A name takes precedence over the ordinal, and must match in its full form with cluster and
    // domain. If several entries match, the last one is used.
    if (local && c.in.fsmname[0]) {
        for (auto *s : list)
            if (full_name(*s) == c.in.fsmname)
                hit = s;
    } else if (c.in.ordinal < list.size()) {
        hit = list[c.in.ordinal];
    }
    // The reply began as a copy of the request, so it is wiped to keep the request's fields from
    // coming back as if they described a service. The type is put back so that a miss still
    // carries the request code; a hit replaces it with the service's type.
    uint16_t type = c.out.type;
    memset(&c.out, 0, sizeof c.out);
    c.out.type = type;
    if (!hit) {
        c.out.status = 1;
        return true;
    }
    c.out.port = hit->port;
    // The ordinal field carries the priority in the reply, not the position asked for.
    c.out.ordinal = hit->pri;
    c.out.type = hit->type;
    c.out.pid = hit->pid;
    FsmPortMapSetName(&c.out, full_name(*hit).c_str());
    if (c.code == PORTMAP_LIST_V0) {
        // The V0 form has its IPv4 address in this word. The newer forms put the managed flag in
        // its upper half, where 1 becomes 0x00010000, and the address in ipaddr.
        c.out._data32 = v4_word(hit->addr);
    } else {
        c.out._data32 = static_cast<uint32_t>(hit->is_managed) << 16;
        c.out.ipaddr = hit->addr;
    }
    if (local) {
        ZrByteWriter w = data_writer(c.out);
        LocalPortMapEncode(&hit->lpm, w);
    }
    return true;
}
bool list_all(SimPmCall &c) { return list_entry(c, false); }
bool list_local(SimPmCall &c) { return list_entry(c, true); }

bool proxy(SimPmCall &c)
{
    // The ordinal picks the connection; the first number past the end gets status 1, which tells a
    // client walking the list to stop.
    if (c.in.ordinal < c.st.proxies.size()) {
        ZrByteWriter w = data_writer(c.out);
        ProxyConnectionStateEncode(&c.st.proxies[c.in.ordinal], w);
    } else {
        c.out.status = 1;
    }
    return true;
}

bool disks(SimPmCall &c)
{
    // The top bit is not part of the position: 0x8003 starts at disk 3.
    size_t start = c.in.ordinal & 0x7FFF;
    c.out.status = 0;
    // The V0 form returns a single label behind the fixed record. Past the last disk no tail is
    // set, yet the length stays the same and Answer leaves that space zero.
    if (c.code == PORTMAP_GET_DISKS_V0) {
        c.length = FSMPM_DISKS_V0_BUFSZ;
        if (start < c.st.disks.size()) {
            c.tail.resize(DSKV2_SIZE);
            DskLabelV2Encode(&c.st.disks[start], c.tail.data());
            c.tail_at = FSMPM_SIZE;
        }
        return true;
    }
    // Records from byte 40, within the room the request offers.
    size_t room = c.in.port;
    // The request reuses record fields as limits: port is the room in bytes and pid the largest
    // number of labels.
    uint32_t want = c.in.pid;
    uint16_t n = 0;
    std::vector<uint8_t> body;
    for (size_t i = start; i < c.st.disks.size() && n < want; i++) {
        uint8_t rec[2048];
        size_t len = DskLabelMsgEncode(&c.st.disks[i], rec, sizeof rec);
        // Labels are sent whole or not at all. With room for 1000 bytes and labels of 400, two are
        // sent, since a third would need 1200; the client can ask again from start + 2.
        if (len == 0 || body.size() + len > room)
            break;
        body.insert(body.end(), rec, rec + len);
        n++;
    }
    // The labels are laid over the record from the name field on. Without this, a short or empty
    // list would leave the requested name showing behind them.
    memset(c.out.fsmname, 0, sizeof c.out.fsmname);
    c.out.port = n;
    // Lets a test change the generation after a set number of reads. With 2, the first read
    // reports the old generation and the second the new one, because the count reaches 0 before
    // the generation is put in the reply. At 0 nothing more changes.
    int left = c.pm.disk_reads_until_change.load();
    if (left > 0) {
        if (--left == 0)
            c.pm.disk_generation++;
        c.pm.disk_reads_until_change.store(left);
    }
    c.out._data32 = c.pm.disk_generation.load();
    c.tail = std::move(body);
    c.tail_at = FSMPM_OFF_FSMNAME;
    // The reply is at least one full record long, however few labels it holds.
    c.length = c.tail_at + c.tail.size() < FSMPM_SIZE ? size_t{FSMPM_SIZE} : c.tail_at + c.tail.size();
    return true;
}

bool rescan(SimPmCall &c)
{
    // Only requests with ordinal 0 use up the countdown; the others just read the current
    // generation. A countdown of 1 raises the generation in time for this same reply.
    if (c.in.ordinal == 0) {
        int left = c.pm.rescan_reads_until_change.load();
        if (left > 0 && --left == 0)
            c.pm.disk_generation++;
        c.pm.rescan_reads_until_change.store(left);
    }
    c.out._data32 = c.pm.disk_generation.load();
    return true;
}

bool query_id(SimPmCall &c)
{
    c.out.status = 1;
    // The whole 16-byte address has to be equal. The loop does not stop at a match, so for a
    // repeated id the name added last is the one returned.
    for (auto &e : c.st.ids)
        if (memcmp(&e.first, &c.in.ipaddr, sizeof e.first) == 0) {
            c.out.status = 0;
            FsmPortMapSetName(&c.out, e.second.c_str());
        }
    return true;
}

bool local_cctls(SimPmCall &c)
{
    c.out.status = 1;
    // When a file system was added more than once, the later entry overwrites the earlier one in
    // the reply.
    for (auto &e : c.st.cctls)
        if (e.fsname == c.in.fsmname) {
            c.out.status = 0;
            cctl_local_reply_t r = {};
            r.fs_ctl = e.rights;
            r.fs_ctl_status = e.status;
            ZrByteWriter w = data_writer(c.out);
            CctlLocalReplyEncode(&r, w);
        }
    return true;
}

bool nss_cctls(SimPmCall &c)
{
    bool older = c.code == PORTMAP_GET_NSS_CCTLS_OLD;
    // This status travels inside the reply body, while the record's own status stays 0. Unless it
    // is CCTL_NSS_STATUS_LIST, the body has no entries and its generation is 0.
    uint16_t st = c.pm.cctl_list_status.load();
    bool list = st == CCTL_NSS_STATUS_LIST;
    std::vector<clientfsctls_t> entries;
    if (list)
        for (auto &e : c.st.cctls) {
            clientfsctls_t f = {};
            zrdi_set_text(f.fsname, sizeof f.fsname, e.fsname.c_str());
            f.fs_ctl = e.rights;
            entries.push_back(f);
        }
    uint32_t n = static_cast<uint32_t>(entries.size());
    cctl_nss_reply_t head = {n, n, list ? c.pm.cctl_generation.load() : 0, st, 0};
    c.out.status = 0;
    if (!put_tail(c, FSMPM_OFF_MSG, size_t{FSMPM_CCTL_REPLY_SIZE} - FSMPM_OFF_MSG, [&](ZrByteWriter &w) {
            return FsmPMEncodeCctlsReply(&head, entries.data(), n, older, w) == 0;
        }))
        return false;
    // Short replies are brought up to the size of one full record, as disks does.
    size_t end = c.tail_at + c.tail.size();
    c.length = end < FSMPM_SIZE ? size_t{FSMPM_SIZE} : end;
    return true;
}

bool version(SimPmCall &c)
{
    QvfsVersion_t v = {};
    // The text and the three numbers below state the same release, so change them together.
    snprintf(v.qv_release, sizeof v.qv_release, "%s", "7.2.1");
    v.qv_release_major = 7;
    v.qv_release_minor = 2;
    v.qv_release_rel = 1;
    v.svn_revision = 4242;
    ZrByteWriter w = data_writer(c.out);
    QvfsVersionEncode(&v, w);
    return true;
}

bool platform(SimPmCall &c)
{
    PlatformInfo_t p = {};
    snprintf(p.pi_ssn, sizeof p.pi_ssn, "%s", c.st.platform_ssn.c_str());
    ZrByteWriter w = data_writer(c.out);
    PlatformInfoEncode(&p, w);
    return true;
}

bool host_os(SimPmCall &c)
{
    static const char os[] = "Linux 6.1.0 sim";
    ZrByteWriter w = data_writer(c.out);
    // sizeof counts the closing NUL, so 16 bytes are sent for the 15 characters.
    PMLenDataEncode(os, sizeof os, w);
    return true;
}

bool ha_manager(SimPmCall &c)
{
    PMHAMgrStatusReply_t h = {1, 1, loopback()};
    ZrByteWriter w = data_writer(c.out);
    PMHAMgrStatusReplyEncode(&h, w);
    return true;
}

bool nss_id(SimPmCall &c)
{
    static const uint8_t id[6] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
    ZrByteWriter w = data_writer(c.out);
    PMLenDataEncode(id, sizeof id, w);
    return true;
}

bool auth_ids(SimPmCall &c)
{
    mac_addrs_t m = {};
    // Must agree with the number of strings filled in below.
    m.mac_addr_count = 2;
    snprintf(m.mac_addr_str[0], sizeof m.mac_addr_str[0], "%s", "0x0242ac110002");
    snprintf(m.mac_addr_str[1], sizeof m.mac_addr_str[1], "%s", "0x0242ac110003");
    // The addresses follow the fixed record, and Answer cuts the reply to this length, so the
    // default length would lose them.
    c.length = FSMPM_AUTHIDS_SIZE;
    return put_tail(c, FSMPM_SIZE, MAC_ADDRS_SIZE, [&](ZrByteWriter &w) {
        MacAddrsEncode(&m, w);
        return w.ok();
    });
}

bool path(SimPmCall &c)
{
    // Makes up a path from the requested name: "qvfs1" gives "/qvfs1/dir/file".
    FsmPortMapSetName(&c.out, (std::string("/") + c.in.fsmname + "/dir/file").c_str());
    return true;
}

bool stats(SimPmCall &c)
{
    QvfsClientStats_t ask, s = {};
    ZrByteReader r(c.in.msg, sizeof c.in.msg);
    QvfsClientStatsDecode(r, &ask);
    s.sc_num_returned = 1;
    // The request's clear flag is only echoed; the counters below are constants and are not reset.
    s.sc_clear_counters = ask.sc_clear_counters;
    s.sc_bytes[0] = {0x1234, 4096, 8192, 1, 2};
    ZrByteWriter w = data_writer(c.out);
    QvfsClientStatsEncode(&s, w);
    return true;
}

// Keeps texts and nodes alive while a list built from the fixtures is encoded.
struct ListStore {
    // Deques, because adding at the end leaves existing elements where they are. The nodes point
    // at each other and at these texts, and a vector would break those pointers as it grew.
    std::deque<std::string> texts;
    std::deque<pm_svc_list_t> clusters;
    std::deque<pm_svc_entry_t> entries;
    std::deque<pm_svc_addr_t> addrs;
    std::deque<pm_svc_lpm_t> lpms;
    std::deque<pm_coord_list_t> cclusters;
    std::deque<pm_coord_entry_t> centries;
    std::deque<pm_coord_addr_t> caddrs;
    char *Text(const std::string &s)
    {
        texts.push_back(s);
        return texts.back().data();
    }
    template <typename T> T *Node(std::deque<T> &d)
    {
        d.emplace_back();
        // Zeroed so that `next` and the optional pointers start out null; link relies on that to
        // find the end of a list.
        memset(&d.back(), 0, sizeof(T));
        return &d.back();
    }
};

// Appends at the end, so the reply keeps the order of the fixtures. The node's own `next` must
// already be null.
template <typename T> void link(T **first, T *node)
{
    while (*first)
        first = &(*first)->next;
    *first = node;
}

bool svc_list(SimPmCall &c)
{
    // Type 0 and null texts mean no filter; the filters that are given must all match.
    int type = 0;
    const char *addom = nullptr, *cluster = nullptr, *svc = nullptr;
    if (FsmPMDecodeSvcListReq(c.in.msg, sizeof c.in.msg, &type, &addom, &cluster, &svc) != 0)
        return false;
    bool local = c.code == PORTMAP_GET_LCL_SVC_LIST;
    ListStore ls;
    pm_svc_list_head_t head = {nullptr};
    pm_svc_list_t *cur = nullptr;
    for (auto &s : c.st.services) {
        if ((local && !s.local) || (type && s.type != type) || (addom && s.addom != addom) ||
            (cluster && s.cluster != cluster) || (svc && s.name != svc))
            continue;
        // Consecutive services of one cluster and domain share a record.
        if (!cur || s.cluster != cur->psl_cluster_name || s.addom != cur->psl_addom_name) {
            // Only the latest record is compared, so services in clusters A, A, B, A give three
            // records, the last a second one for A.
            cur = ls.Node(ls.clusters);
            cur->psl_cluster_name = ls.Text(s.cluster);
            cur->psl_addom_name = ls.Text(s.addom);
            link(&head.first, cur);
        }
        pm_svc_entry_t *e = ls.Node(ls.entries);
        e->pse_svcname = ls.Text(s.name);
        e->pse_is_managed = s.is_managed;
        e->pse_svc_pri = s.pri;
        e->pse_type = s.type;
        e->pse_pid = s.pid;
        e->pse_flags = s.flags;
        pm_svc_addr_t *a = ls.Node(ls.addrs);
        a->psa_type = PM_ADDR_IN46;
        a->psa_port = s.port;
        a->psa_addr = s.addr;
        e->pse_addr = a;
        // Without a run state the pointer stays null from Node.
        if (s.has_lpm) {
            // The values below are assigned by position, so their order has to follow the fields
            // of pm_svc_lpm_t.
            pm_svc_lpm_t *l = ls.Node(ls.lpms);
            *l = {s.lpm.state,       s.lpm.substate,     s.lpm.last_change_ts, s.lpm.flags,
                  s.lpm.flags2,      s.lpm.launch_count, s.lpm.core_count,     s.lpm.last_exit_status,
                  s.lpm.last_exit_ts, s.lpm.last_op,     s.lpm.unused1,        s.lpm.last_op_ts};
            e->pse_lpm = l;
        }
        link(&cur->psl_entry, e);
    }
    c.out.status = 0;
    if (!put_tail(c, FSMPMGEN_OFF_NMSG, size_t{FSMPM_LIST_REPLY_SIZE} - FSMPMGEN_OFF_NMSG,
                  [&](ZrByteWriter &w) { return FsmPMEncodeSvcList(&head, w) == 0; }))
        return false;
    // Ends exactly at the last byte of the list. Unlike the disk and cctl replies it is not filled
    // up to a full record, and Answer shortens its buffer to match.
    c.length = c.tail_at + c.tail.size();
    return true;
}

bool coord_list(SimPmCall &c)
{
    ListStore ls;
    pm_coord_list_head_t head = {nullptr};
    for (auto &k : c.st.coords) {
        pm_coord_list_t *cl = ls.Node(ls.cclusters);
        // Points straight at the fixture's text without a copy, which holds because Answer keeps
        // pm_mu_ locked until the list is encoded. An empty text is sent as absent.
        cl->pcl_cluster_name = k.cluster.empty() ? nullptr : k.cluster.c_str();
        cl->pcl_addom_name = k.addom.empty() ? nullptr : k.addom.c_str();
        link(&head.first, cl);
        for (auto &e : k.entries) {
            pm_coord_entry_t *ce = ls.Node(ls.centries);
            ce->pce_id = e.id.empty() ? nullptr : e.id.data();
            // The id is passed as bytes with a length, not as a NUL-ended text.
            ce->pce_idlen = static_cast<uint16_t>(e.id.size());
            ce->pce_flags = e.flags;
            pm_coord_addr_t *a = ls.Node(ls.caddrs);
            a->pca_type = PM_ADDR_IN46;
            a->pca_naddr = static_cast<uint32_t>(e.addrs.size());
            a->pca_addr = const_cast<in46addr_t *>(e.addrs.data());     // only read by the encoder
            ce->pce_addr = a;
            link(&cl->pcl_entry, ce);
        }
    }
    c.out.status = 0;
    if (!put_tail(c, FSMPM_OFF_MSG, size_t{FSMPM_LIST_REPLY_SIZE} - FSMPM_OFF_MSG,
                  [&](ZrByteWriter &w) { return FsmPMEncodeCoordList(&head, w) == 0; }))
        return false;
    c.length = c.tail_at + c.tail.size();
    return true;
}

bool id_list(SimPmCall &c)
{
    ListStore ls;
    pm_id_list_head_t head = {nullptr};
    for (auto &h : c.st.host_addrs) {
        pm_svc_addr_t *a = ls.Node(ls.addrs);
        a->psa_type = PM_ADDR_IN46;
        a->psa_port = h.second;
        a->psa_addr = h.first;
        link(&head.first, a);
    }
    c.out.status = 0;
    if (!put_tail(c, FSMPMGEN_OFF_NMSG, size_t{FSMPM_LIST_REPLY_SIZE} - FSMPMGEN_OFF_NMSG,
                  [&](ZrByteWriter &w) { return FsmPMEncodeIdList(&head, w) == 0; }))
        return false;
    c.length = c.tail_at + c.tail.size();
    return true;
}

bool do_register(SimPmCall &c)
{
    c.out.status = 0;
    // Only a wish at this point: Answer remembers the connection once the final status is known to
    // be 0, so a scripted refusal leaves it out.
    c.keep_registration = true;
    // Completes what launch began. A program the launcher did not start may register too, but its
    // service's run state is left as it is.
    if (c.code == PORTMAP_REGISTER_PROC && c.st.launched.count(c.in.fsmname))
        for (auto &s : c.st.services)
            if (s.name == c.in.fsmname) {
                s.lpm.state = FSM_REGISTERED;
                s.lpm.last_change_ts = seconds(ZrMonotonicUsec());
            }
    return true;
}

// Answer searches this table before the kernel-client and proxy tables, so a code listed here
// hides a row with the same code there. A handler shared by several codes reads c.code to choose
// the reply form.
const struct {
    uint16_t code;
    bool (*handler)(SimPmCall &);
} kHandlers[] = {
    {PORTMAP_LOOKUP, lookup},
    {PORTMAP_LOOKUP_OLD, lookup},
    {PORTMAP_LOOKUP_ACTIVATE, lookup},
    {PORTMAP_LOOKUP_ACTIVATE_OLD, lookup},
    {PORTMAP_START, start_stop},
    {PORTMAP_START_V1, start_stop},
    {PORTMAP_START_V0, start_stop},
    {PORTMAP_STOP, start_stop},
    {PORTMAP_STOP_V1, start_stop},
    {PORTMAP_STOP_V0, start_stop},
    {PORTMAP_STOP_FAILOVER, start_stop},
    {PORTMAP_STOP_FAILOVER_V1, start_stop},
    {PORTMAP_STOP_FAILOVER_V0, start_stop},
    {PORTMAP_START_ONCE, start_stop},
    {PORTMAP_STARTSTOP_OP4, start_stop},
    {PORTMAP_STARTSTOP_OP5, start_stop},
    {PORTMAP_ACTIVATE, activate},
    {PORTMAP_ACTIVATE_OLD, activate},
    {PORTMAP_ACTIVATE_VOTES, activate},
    {PORTMAP_ACTIVATE_VOTES_OLD, activate},
    {PORTMAP_PING, answered},
    {PORTMAP_HAMON_OP, hamon_op},
    {PORTMAP_RAS_EVENT, answered},
    {PORTMAP_RAS_EVENT_V2, answered},
    {PORTMAP_HA_CHECK_PRIMARY, ha_primary},
    {PORTMAP_LIST, list_all},
    {PORTMAP_LIST_V1, list_all},
    {PORTMAP_LIST_V0, list_all},
    {PORTMAP_LIST_LOCAL, list_local},
    {PORTMAP_LIST_PROXY, proxy},
    {PORTMAP_GET_DISKS, disks},
    {PORTMAP_GET_DISKS_V1, disks},
    {PORTMAP_GET_DISKS_V0, disks},
    {PORTMAP_DISK_RESCAN, rescan},
    {PORTMAP_QUERY_ID, query_id},
    {PORTMAP_GET_LOCAL_CCTLS, local_cctls},
    {PORTMAP_GET_NSS_CCTLS, nss_cctls},
    {PORTMAP_GET_NSS_CCTLS_OLD, nss_cctls},
    {PORTMAP_GET_VERSION, version},
    {PORTMAP_GET_PLATFORM_INFO, platform},
    {PORTMAP_GET_HOSTOS_VERSION, host_os},
    {PORTMAP_GET_HA_MGR_STATUS, ha_manager},
    {PORTMAP_GET_NSS_ID, nss_id},
    {PORTMAP_GET_AUTH_IDS, auth_ids},
    {PORTMAP_GET_PATH, path},
    {PORTMAP_GET_STATS, stats},
    {PORTMAP_GET_SVC_LIST, svc_list},
    {PORTMAP_GET_LCL_SVC_LIST, svc_list},
    {PORTMAP_GET_NSS_COORD_LIST, coord_list},
    {PORTMAP_GET_ID_LIST, id_list},
    {PORTMAP_REGISTER_PROC, do_register},
    {PORTMAP_REGISTER_UTILITY, do_register},
};

}  // namespace

// ---- fixtures ----

void SimPortMapper::AddManager(const std::string &name, uint16_t port, int standby_replies)
{
    Manager m;
    m.name = name;
    m.addr = loopback();
    m.port = port;
    m.standby_replies = standby_replies;
    // A manager is also entered as a service; otherwise lookup would find it, but the lists and
    // the start, stop and activate requests would not.
    Service sv;
    sv.name = name;
    sv.type = 1;
    sv.port = port;
    sv.addr = m.addr;
    // A made-up process number that follows the port: port 5000 gives 6000.
    sv.pid = 1000 + static_cast<uint32_t>(port);
    sv.is_managed = 1;
    // Both entries go in under one lock, so no request sees the manager without its service.
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.managers.push_back(m);
    st_.services.push_back(sv);
}

void SimPortMapper::AddService(const Service &s)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.services.push_back(s);
}
void SimPortMapper::AddDisk(const zrfsdsklabel_t &d)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.disks.push_back(d);
}
void SimPortMapper::AddCoord(const Coord &c)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.coords.push_back(c);
}
void SimPortMapper::AddProxy(const ProxyConnectionState_t &p)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.proxies.push_back(p);
}
void SimPortMapper::AddId(const in6_addr &id, const std::string &name)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.ids.emplace_back(id, name);
}
void SimPortMapper::AddCctl(const std::string &fsname, uint64_t ctl, uint32_t status)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.cctls.push_back({fsname, ctl, status});
}
void SimPortMapper::AddHostAddr(const in6_addr &a, uint16_t port)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.host_addrs.emplace_back(a, port);
}
// The reply given here replaces the handler altogether: it does not run and no state moves. Answer
// still writes a fresh header over the first ZRFSMSG_HDR_SIZE bytes.
void SimPortMapper::SetRawReply(uint32_t code, const std::vector<uint8_t> &reply)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.raw_replies[code] = reply;
}
// Overrides just the status of a reply: the handler still runs and fills in the rest. A non-zero
// status for a start or stop code also keeps the timeline from moving.
void SimPortMapper::SetStatus(uint32_t code, uint16_t status)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.statuses[code] = status;
}
// Read when a start or stop arrives, so steps already waiting are not changed. A timeline also
// keeps a "process/" name from being launched for real.
void SimPortMapper::SetTimeline(const std::string &name, const Timeline &t)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    st_.timelines[name] = t;
}
std::vector<SimPortMapper::Service> SimPortMapper::Services()
{
    std::lock_guard<std::mutex> g(pm_mu_);
    // Brings the run states up to now first; without this a test polling here would see no
    // progress between requests.
    advance(st_);
    return st_.services;
}
// Called back by the launcher when a process it started ends; the name is the one given to launch.
void SimPortMapper::ProcessExited(const std::string &name, int exit_status)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    uint32_t now = seconds(ZrMonotonicUsec());
    for (auto &s : st_.services)
        if (s.name == name) {
            s.lpm.state = FSM_STOPPED;
            s.lpm.last_change_ts = now;
            s.lpm.last_exit_status = static_cast<uint32_t>(exit_status);
            s.lpm.last_exit_ts = now;
        }
}

// Runs `f` with the lock held, so a group of changes appears to requests as one. `f` must not call
// another method that takes pm_mu_, which would deadlock, nor keep a reference to the state
// afterwards.
void SimPortMapper::Edit(const std::function<void(State &)> &f)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    f(st_);
}
void SimPortMapper::DropRegistrations()
{
    std::lock_guard<std::mutex> g(pm_mu_);
    // Ends the connections without closing the descriptors. Serve's pending read then fails, it
    // returns, and its guard takes the descriptor out of this set.
    for (int fd : st_.reg_fds)
        shutdown(fd, SHUT_RDWR);
}
size_t SimPortMapper::Registrations()
{
    std::lock_guard<std::mutex> g(pm_mu_);
    return st_.reg_fds.size();
}
void SimPortMapper::SetSecret(const std::string &line)
{
    std::lock_guard<std::mutex> g(pm_mu_);
    // An empty line turns the check off again.
    have_key_ = !line.empty();
    auth_fold_secret(line.data(), line.size(), &key_);
}

// ---- serving ----

std::vector<uint8_t> SimPortMapper::Answer(int fd, const std::vector<uint8_t> &req, uint16_t code)
{
    // Held from here to the finished reply, so handlers can use the state freely and keep pointers
    // into it. For the same reason they must not call the public methods that lock.
    std::lock_guard<std::mutex> g(pm_mu_);
    auto raw = st_.raw_replies.find(code);
    if (raw != st_.raw_replies.end()) {
        std::vector<uint8_t> r = raw->second;
        // A shorter scripted reply is lengthened so that the header copied below fits.
        if (r.size() < ZRFSMSG_HDR_SIZE)
            r.resize(ZRFSMSG_HDR_SIZE);
        std::vector<uint8_t> head = SimReplyFrame(req.data(), r.size());
        memcpy(r.data(), head.data(), ZRFSMSG_HDR_SIZE);
        return r;
    }
    // Filled by position, so this order has to follow the members of SimPmCall. The reply length
    // starts at one full record, and handlers with longer or shorter replies change it.
    SimPmCall c{*this, st_, fd, code, req, {}, {}, {}, 0, FSMPM_SIZE, false};
    (void)FsmPortMapDecode(req.data(), req.size(), &c.in);
    // The reply starts as the request, so fields a handler does not set go back as they came.
    c.out = c.in;
    // Takes steps that fell due since the last request, so that the handler sees the current run
    // states.
    advance(st_);
    bool known = false, found = false;
    for (auto &h : kHandlers)
        if (h.code == code) {
            known = h.handler(c);
            found = true;
            break;
        }
    // Searched only if the table above had no row; `found` ends both loops at the first match, so
    // a handler runs at most once.
    static const SimPmTable *const tables[] = {&SimPmKclientTable, &SimPmProxyTable};
    for (const SimPmTable *t : tables)
        for (size_t i = 0; i < t->count && !found; i++)
            if (t->rows[i].code == code) {
                known = t->rows[i].handler(c);
                found = true;
            }
    // Takes the steps without delay that this request has just scheduled.
    advance(st_);
    if (!known)
        return {};
    // Applied after the handler so that the scripted status wins; a refused request has already
    // returned above.
    auto st = st_.statuses.find(code);
    if (st != st_.statuses.end())
        c.out.status = st->second;
    // Checked against the final status, after the override.
    if (c.keep_registration && c.out.status == 0)
        st_.reg_fds.insert(fd);

    // The buffer must hold both the full encoded record and the tail, whatever length was asked
    // for. It is cut or extended to c.length only after both are in place.
    size_t size = c.length;
    if (size < FSMPM_SIZE)
        size = FSMPM_SIZE;
    if (size < c.tail_at + c.tail.size())
        size = c.tail_at + c.tail.size();
    std::vector<uint8_t> r(size, 0);
    FsmPortMapEncode(&c.out, r.data());
    // Copied after the record, because some tails start inside it and have to replace its bytes.
    if (!c.tail.empty())
        memcpy(r.data() + c.tail_at, c.tail.data(), c.tail.size());
    r.resize(c.length);
    // Built last, since the header is made for the reply's final size and must overwrite what the
    // record put at the front.
    std::vector<uint8_t> head = SimReplyFrame(req.data(), r.size());
    memcpy(r.data(), head.data(), ZRFSMSG_HDR_SIZE);
    return r;
}

bool SimPortMapper::Authenticate(int fd, uint16_t code)
{
    bool have_key;
    QvfsSecretKey_t key;
    {
        // The key is copied so that the lock is not held while waiting for the client's answer.
        std::lock_guard<std::mutex> g(pm_mu_);
        have_key = have_key_;
        key = key_;
    }
    FsmPortMap p = {};
    p.type = code;
    // Without a secret, or with the check waived, the client is told NO_AUTH and the result is
    // still true, so Serve treats the connection as authenticated.
    bool exchange = have_key && !waive_auth.load();
    p.status = exchange ? PORTMAP_STATUS_OKAY : PORTMAP_STATUS_NO_AUTH;
    std::vector<uint8_t> r(FSMPM_SIZE);
    FsmPortMapEncode(&p, r.data());     // answered raw, as asked
    if (!SendScripted(fd, code, r))
        return false;
    if (!exchange)
        return true;
    uint64_t challenge = 0;
    // Both sides must use the same secret. A result other than 1 counts as a failure, and the
    // false return makes Serve end the connection.
    if (server_send_challenge_key(fd, &challenge) < 0 || server_authenticate_response_key(fd, &key, challenge) != 1) {
        auth_failures++;
        return false;
    }
    auth_successes++;
    return true;
}

void SimPortMapper::Serve(int fd)
{
    // Takes the descriptor out of the registrations on whichever path Serve returns. Erasing one
    // that was not registered does nothing. The destructor locks pm_mu_, so Serve must not return
    // while holding it.
    struct RegGuard {
        SimPortMapper *pm;
        int fd;
        ~RegGuard()
        {
            std::lock_guard<std::mutex> g(pm->pm_mu_);
            pm->st_.reg_fds.erase(fd);
        }
    } reg_guard{this, fd};
    bool authenticated = false;
    std::vector<uint8_t> buf;
    while (!Stopping()) {
        zrfsmsg_t h = {};
        bool framed = false;
        // Records sent raw (activation, the authentication opening) are 1024 bytes.
        if (!ReadMessage(fd, buf, &h, &framed, FSMPM_SIZE))
            return;
        FsmPortMap rec;
        (void)FsmPortMapDecode(buf.data(), buf.size(), &rec);
        uint16_t code = rec.type;
        SimMsg m;
        m.code = code;
        m.msgclass = h.msgclass;
        m.type = h.type;
        m.raw = !framed;
        m.name = rec.fsmname;
        m.bytes = buf;
        // Recorded before the authentication check, so Messages also shows requests that are then
        // turned away.
        Record(std::move(m));

        bool guarded;
        {
            // Read again for each message, so a secret set later also applies to connections
            // already open that have not authenticated.
            std::lock_guard<std::mutex> g(pm_mu_);
            guarded = have_key_;
        }
        // Handled before the check below, or a guarded port mapper could not be authenticated to
        // at all. Even with the check waived, a client of a guarded one has to send this opening
        // first.
        if (code == PORTMAP_AUTH) {
            if (!Authenticate(fd, code))
                return;
            authenticated = true;
            continue;
        }
        if (guarded && !authenticated)
            return;     // a client that skipped the check gets nothing
        if (framed && h.type == PORTMAP_MOUNT_EVENT_MSGTYPE)
            continue;   // a one-way event
        // An empty result means that no table has the code or that the handler refused, for
        // instance over a request it could not decode; both get the same refusal.
        std::vector<uint8_t> reply = Answer(fd, buf, code);
        if (reply.empty())   // unknown here: the refusal that makes senders fall back
            reply = SimFailReply(buf.data(), ZRFSMSG_STATUS_EXTENDED, EPERM, FSMPM_SIZE);
        if (!SendScripted(fd, code, reply))
            return;
    }
}
