// The probe's collector: name servers, coordinators, managers, clients and
// proxy hosts, each host visited once in discovery order, gathered into one
// JSON report whose keys keep their insertion order.
#include "libqvadmin/qvaprobe.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include "common/zrutf8.h"
#include "include/nsshb.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrnet.h"
#include "libutil/zropts.h"
#include "libutil/zrsockio.h"

namespace {

// Bounds of the list walks: ordinals are 16 bits; quota walks end sooner.
enum { CONNECT_MS = 1000, HB_WAIT_MS = 1000, ORDINAL_LIMIT = 0x10000, LIST_LIMIT = 1 << 20 };

// Peer texts become JSON strings whatever their bytes: a byte that does not
// start a valid UTF-8 sequence is replaced by U+FFFD, so no key is lost.
std::string clean(const char *s)
{
    if (!s)
        s = "";
    std::string out;
    const auto *p = reinterpret_cast<const UTF8 *>(s);
    size_t len = strlen(s);
    for (size_t i = 0; i < len;) {
        // The table gives the number of bytes that should follow a lead byte, so n is the whole
        // sequence. The length test comes before the legality test to keep that from reading past
        // the text. For "a" followed by E2 82, the E2 needs three bytes but two are left, so each
        // of the two becomes a U+FFFD.
        size_t n = size_t{static_cast<uint8_t>(trailingBytesForUTF8[p[i]])} + 1;
        if (n <= 4 && i + n <= len && isLegalUTF8Sequence(p + i, p + i + n)) {
            out.append(s + i, n);
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i++;
        }
    }
    return out;
}

json_t *jtext(const char *s)
{
    std::string t = clean(s);
    json_t *j = json_stringn(t.data(), t.size());
    // If the string cannot be made, the replacement character is tried instead, so the key still
    // gets a value where possible.
    return j ? j : json_string("\xEF\xBF\xBD");
}

json_t *jint(int64_t v) { return json_integer(static_cast<json_int_t>(v)); }

// Blocks times a unit as a JSON number, held at the largest one on overflow.
json_t *jproduct(uint64_t a, uint64_t b)
{
    uint64_t r;
    // JSON integers are signed 64-bit here, so a product that fits in uint64_t may still be too
    // large. For example 2^40 blocks of 2^30 bytes overflow and are reported as INT64_MAX, not as
    // a small wrapped number.
    if (__builtin_mul_overflow(a, b, &r) || r > uint64_t{INT64_MAX})
        r = uint64_t{INT64_MAX};
    return jint(static_cast<int64_t>(r));
}

// Takes over the reference to v, also when the insert fails, so a freshly made value can be passed
// in directly and must not be released afterwards. A value set under an existing key replaces the
// old one.
void set(json_t *o, const char *key, json_t *v) { (void)json_object_set_new(o, key, v); }

std::string addr_text(const in46addr_t &a)
{
    char t[256];
    // The text is copied into the returned string before the local buffer goes away.
    return RawIp(&a, t);
}

std::string host_name(in46addr_t a)
{
    char n[QVA_NAME_LEN];
    return QVAdmin_GetHostFromIp(&a, n);
}

// The run-date form of local time.
std::string local_date(time_t t)
{
    struct tm tm;
    char buf[128];
    if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm) == 0)
        return "";
    return buf;
}

void put_error(char *error, int size, const char *fmt, const char *arg = "", const char *arg2 = "")
{
    // Messages are optional, so a null buffer or a size of zero or less is ignored. The format may
    // use at most two %s; arguments that it does not use are harmless.
    if (error && size > 0)
        snprintf(error, size_t(size), fmt, arg, arg2);
}

// Appliance model codes of our own line.
const struct {
    const char *code, *name;
} kModels[] = {
    {"J10", "Halbrek J10"},
    {"J20", "Halbrek J20"},
    {"M40", "Halbrek M40 metadata appliance"},
    {"G80", "Halbrek G80 gateway"},
};

const char *const kServiceTypes[] = {"",         "fsm",        "fsd",     "dmig",      "zrmkfs",  "zrfsck",
                                     "zrupdatefs", "qvmetadump", "fs_mover", "qvpolicyd", "qvstatd"};

// One host of the report. Its index is its position in hosts_ and serves as its number in links,
// and obj is the JSON object that the steps fill in over time. The served and mounts lists grow
// during the walks and are written to obj only at the end of Probe::Run.
struct Host {
    std::string name, addr;
    int index = 0;
    json_t *obj = nullptr;
    bool nameserver = false, appliance = false, mdc = false, facts = false, client_seen = false;
    int major = 0;
    std::vector<std::string> served, mounts;
};

class Probe {
public:
    Probe(QVAQVPStatus_t *s, char *error, int size) : st_(s), err_(error), errsz_(size) {}
    ~Probe()
    {
        // The probe keeps its own reference to each of these values. What goes into the report is
        // added with calls that take a further reference, so releasing them here leaves the
        // finished report intact.
        for (auto &h : hosts_)
            json_decref(h->obj);
        json_decref(domains_);
        json_decref(links_);
        json_decref(disks_);
        json_decref(disk_types_);
    }
    int Run();

private:
    Host *Record(const std::string &name, const in46addr_t *addr, bool nameserver);
    void Facts(Host &h);
    void Disks(Host &h, int ns);
    void AddDisk(Host &h, const QVADiskStat_t &d, json_t *names);
    void Services(Host &h, int ns);
    json_t *Appliance(const char *ssn);
    json_t *Cluster(const std::string &addom, const std::string &cluster);
    void FileSystems(int ns);
    void Manager(const QVAFsmList_t &e, int ordinal, const Host &mh, json_t *fsobj);
    void StripeGroups(int fh, const QVAFsmStat_t &fs, const char *full, json_t *fsobj);
    void Quotas(int fh, json_t *fsobj);
    void Clients(int fh, const char *full, int ordinal, json_t *fsobj);
    void ProxyPeers(Host &h, const char *full, bool gateway, json_t *list);
    void Link(int source, int target, const char *type);
    void Heartbeat(const in46addr_t &addr);

    QVAQVPStatus_t *st_;
    char *err_;
    int errsz_;
    // Held through pointers so that a Host stays at the same address when the vector grows.
    // by_name_ and the references passed down to Manager, Clients and ProxyPeers stay good while
    // new hosts are added.
    std::vector<std::unique_ptr<Host>> hosts_;
    std::unordered_map<std::string, Host *> by_name_;
    json_t *domains_ = json_array();
    json_t *links_ = json_array();
    json_t *disks_ = json_object();
    json_t *disk_types_ = json_object();
    std::map<std::string, QVADiskStat_t> first_seen_;   // by disk name
    std::map<std::string, bool> hb_fss_;                // name -> HA-shared, from heartbeat replies
};

Host *Probe::Record(const std::string &name, const in46addr_t *addr, bool nameserver)
{
    // A host is known by its name alone, and the address from its first sighting is kept. Facts
    // runs only for a new name, so a host met as manager, client and proxy peer is asked for its
    // facts once.
    auto it = by_name_.find(name);
    if (it != by_name_.end()) {
        Host *h = it->second;
        // A host first met in another role may turn out to be a name server later. Facts has run
        // by then, so the key is added here, and only for a host that was up, which matches what
        // Facts does for a new one.
        if (nameserver && !h->nameserver) {
            h->nameserver = true;
            if (h->facts && json_object_get(h->obj, "hostStatus") &&
                strcmp(json_string_value(json_object_get(h->obj, "hostStatus")), "up") == 0)
                set(h->obj, "fsNameserver", json_true());
        }
        return h;
    }
    auto h = std::make_unique<Host>();
    h->name = name;
    h->addr = addr ? addr_text(*addr) : "unknown";
    // Taken before the host is pushed, so the first host gets index 0 and the number equals its
    // position in hosts_.
    h->index = static_cast<int>(hosts_.size());
    h->nameserver = nameserver;
    h->obj = json_object();
    set(h->obj, "host", jtext(name.c_str()));
    set(h->obj, "addr", jtext(h->addr.c_str()));
    Host *raw = h.get();
    hosts_.push_back(std::move(h));
    by_name_[name] = raw;
    Facts(*raw);
    return raw;
}

void Probe::Facts(Host &h)
{
    char reason[QVA_REASON_LEN] = "";
    int ns = QVAdmin_NSConnectMsecs(const_cast<char *>(h.name.c_str()), reason, CONNECT_MS, st_->altport);
    // Set before the connection is known to work, because a host that is down is also a finished
    // visit: it goes into the report with its status and without the other keys.
    h.facts = true;
    if (ns < 0) {
        set(h.obj, "hostStatus", json_string("down"));
        return;
    }
    set(h.obj, "hostStatus", json_string("up"));
    QVAQvfsVersion_t v;
    memset(&v, 0, sizeof v);
    if (QVAdmin_NSGetQvfsVersion(ns, &v) == 0) {
        v.qva_qv_release[sizeof v.qva_qv_release - 1] = 0;
        set(h.obj, "qvfsRelease", jtext(v.qva_qv_release));
        set(h.obj, "qvfsMajor", jint(v.qva_qv_release_major));
        set(h.obj, "qvfsMinor", jint(v.qva_qv_release_minor));
        set(h.obj, "qvfsRel", jint(v.qva_qv_release_rel));
        set(h.obj, "qvfsReleaseRev", jint(v.qva_svn_revision));
        // Kept outside the JSON as well, since Probe::Manager asks for file counts only from hosts
        // whose major release is above 4. It stays 0 when the host is down or gives no version.
        h.major = v.qva_qv_release_major;
    }
    int primary = 0;
    if (QVAdmin_NSCheckPrimary(ns, &primary) == 0)
        set(h.obj, "haPrimary", json_boolean(primary));
    QVAPlatformInfo_t pi;
    memset(&pi, 0, sizeof pi);
    if (QVAdmin_NSGetPlatformInfo(ns, &pi) == 0) {
        pi.qva_pi_ssn[sizeof pi.qva_pi_ssn - 1] = 0;
        size_t n = strlen(pi.qva_pi_ssn);
        // Trailing line ends are cut off first. A number made only of line ends then counts as
        // none, and the host is not marked as an appliance.
        while (n > 0 && (pi.qva_pi_ssn[n - 1] == '\n' || pi.qva_pi_ssn[n - 1] == '\r'))
            pi.qva_pi_ssn[--n] = 0;
        if (n > 0) {
            h.appliance = true;
            set(h.obj, "appliance", Appliance(pi.qva_pi_ssn));
        }
    }
    char os[1024] = "";
    QVAHostOSVersion_t osv = {os, static_cast<int>(sizeof os)};
    if (QVAdmin_GetHostOSVersion(ns, &osv, reason, sizeof reason) == 0) {
        os[sizeof os - 1] = 0;
        set(h.obj, "osVersion", jtext(os));
    }
    if (h.nameserver)
        set(h.obj, "fsNameserver", json_true());
    QVAHAMgrStatus_t ha;
    memset(&ha, 0, sizeof ha);
    if (QVAdmin_GetHAMgrStatus(ns, &ha, reason, sizeof reason) == 0) {
        set(h.obj, "haNode", jint(ha.qva_hanode));
        set(h.obj, "haEnabled", json_boolean(ha.qva_haenabled));
        set(h.obj, "haPeerIp", jtext(addr_text(ha.qva_peer_ipaddr).c_str()));
    }
    // Disks and Services use the connection opened above, so they must run before it is closed at
    // the end of this function.
    if (st_->get_disks)
        Disks(h, ns);
    if (st_->get_services)
        Services(h, ns);
    (void)QVAdmin_NSDisconnect(ns);
}

json_t *Probe::Appliance(const char *ssn)
{
    json_t *a = json_object();
    set(a, "serialNumber", jtext(ssn));
    char maker[3] = "", model[4] = "";
    int year = 0, week = 0, number = 0;
    // The widths split a fixed layout and keep maker and model within their buffers, one byte
    // larger for the terminator. "AB2314J1000042" gives maker AB, year 23, week 14, model J10 and
    // number 42, reported with build year 2023. Unless all five parts are read, only the serial
    // number is reported.
    if (sscanf(ssn, "%2s%2d%2d%3s%5d", maker, &year, &week, model, &number) == 5) {
        set(a, "manufacturer", jtext(maker));
        set(a, "buildYear", jint(year + 2000));
        set(a, "buildWeek", jint(week));
        // A model code that is not in the table adds no "model" key, while the other parts are
        // still reported.
        for (auto &m : kModels)
            if (strcmp(m.code, model) == 0)
                set(a, "model", json_string(m.name));
        set(a, "number", jint(number));
    }
    return a;
}

// The walk asks batches of 32 until the end (6); a changed disk list (7)
// starts it again at 0, so each disk is reported once. Disks are taken only
// from a walk that reached the end.
void Probe::Disks(Host &h, int ns)
{
    std::vector<QVADiskStat_t> got;
    std::vector<QVADiskStat_t> batch(QVAPROBE_DISK_BATCH);
    int chksum = 0, restarts = 0, idx = 0;
    char reason[QVA_REASON_LEN];
    for (;;) {
        int n = 0;
        int rc = QVAdmin_NSGetDisks(ns, idx, QVAPROBE_DISK_BATCH, batch.data(), &n, &chksum, reason);
        if (rc == QVA_ERETRY) {
            // Giving up here returns before hostDisks is set, so the host shows no disk list at
            // all instead of a mixed one. The restart limit keeps a host whose disks change
            // constantly from holding the probe forever.
            if (++restarts > QVAPROBE_DISK_RESTARTS)
                return;
            got.clear();
            idx = 0;
            continue;
        }
        if (rc == QVA_EOF)
            break;
        if (rc != 0)
            return;
        if (n <= 0 || idx + n > LIST_LIMIT)
            break;      // a reply that does not advance ends the walk
        got.insert(got.end(), batch.begin(), batch.begin() + n);
        // The next batch starts after the disks received, not at a fixed step. With batches of 32,
        // 32 and 5 the index goes 32, 64, 69, and the request at 69 meets the end.
        idx += n;
    }
    // Disks are entered into the shared tables only after the walk. A restart in the middle
    // therefore cannot leave a disk counted twice or a host listed twice for it.
    json_t *names = json_array();
    for (const QVADiskStat_t &d : got)
        AddDisk(h, d, names);
    set(h.obj, "hostDisks", names);
}

void Probe::AddDisk(Host &h, const QVADiskStat_t &d, json_t *names)
{
    // Disks are keyed by their name as the report shows it; labels match
    // the name as the port mapper sent it.
    std::string name = clean(d.name);
    json_t *entry = json_object_get(disks_, name.c_str());
    if (entry) {
        (void)json_array_append_new(json_object_get(entry, "diskHosts"), jtext(h.name.c_str()));
        const QVADiskStat_t &first = first_seen_[name];
        // A label that an earlier host matched is checked against this host's disk of the same
        // name. A different serial number or inquiry text means two different disks share the
        // label, and the status goes from 0 to 22. Only a status of 0 is changed, so 22 stays once
        // it is set.
        for (int i = 0; i < st_->disk_status_count; i++) {
            QVADiskMatchStatus_t &m = st_->disk_status_array[i];
            if (m.disk_match_status == 0 && strcmp(d.name, m.disk_label_match) == 0 &&
                (strcmp(first.serial_number, d.serial_number) != 0 ||
                 strcmp(first.inquiry_string, d.inquiry_string) != 0))
                m.disk_match_status = 22;
        }
    } else {
        // The first sighting sets the record that later hosts are compared with. A label asked for
        // by the caller gets a copy of the disk and status 0 in place of the 2 that Probe::Run
        // started it with.
        first_seen_[name] = d;
        for (int i = 0; i < st_->disk_status_count; i++) {
            QVADiskMatchStatus_t &m = st_->disk_status_array[i];
            if (strcmp(d.name, m.disk_label_match) == 0) {
                m.disk_stat = d;
                m.disk_match_status = 0;
            }
        }
        entry = json_object();
        set(entry, "diskName", jtext(d.name));
        set(entry, "diskSize", jproduct(d.size, d.sector_size));
        set(entry, "diskSector", jint(d.sector_size));
        json_t *hosts = json_array();
        (void)json_array_append_new(hosts, jtext(h.name.c_str()));
        set(entry, "diskHosts", hosts);
        set(entry, "diskInquiry", jtext(d.inquiry_string));
        set(entry, "diskController", jtext(d.controller_name));
        set(entry, "diskSerial", jtext(d.serial_number));
        // Keys of the report are the texts as JSON shows them.
        const char *key = json_string_value(json_object_get(entry, "diskName"));
        (void)json_object_set_new(disks_, key, entry);
        // The disks_ object owns the entry by now, so entry and the texts read from it are
        // borrowed and must not be released here.
        const char *cls = json_string_value(json_object_get(entry, "diskInquiry"));
        json_t *type = json_object_get(disk_types_, cls);
        uint64_t size = static_cast<uint64_t>(json_integer_value(json_object_get(entry, "diskSize")));
        if (!type) {
            type = json_object();
            set(type, "diskCLass", json_string(cls));
            set(type, "diskSize", jint(0));
            set(type, "diskCount", jint(0));
            (void)json_object_set_new(disk_types_, cls, type);
        }
        // Totals per inquiry text are updated only on a disk's first sighting, so a disk that
        // three hosts can see adds its size and count once. The sum is held at the largest JSON
        // number, as single sizes are.
        uint64_t sum = static_cast<uint64_t>(json_integer_value(json_object_get(type, "diskSize")));
        set(type, "diskSize", jproduct(sum + size < sum ? UINT64_MAX : sum + size, 1));
        set(type, "diskCount", jint(json_integer_value(json_object_get(type, "diskCount")) + 1));
    }
    (void)json_array_append_new(names, jtext(d.name));
}

void Probe::Services(Host &h, int ns)
{
    json_t *list = json_array();
    char reason[QVA_REASON_LEN];
    for (int ord = 0; ord < ORDINAL_LIMIT; ord++) {
        QVAFsServiceState_t s;
        memset(&s, 0, sizeof s);
        // Ends at the list's end and equally on a failure, so the services read up to then are
        // still reported.
        if (QVAdmin_NSListLocalProcess(ns, ord, &s, reason) != 0)
            break;
        s.name[sizeof s.name - 1] = 0;
        json_t *o = json_object();
        set(o, "name", jtext(s.name));
        // The bounds match the 11 entries of kServiceTypes. A service with a type beyond them is
        // still listed, only without the "type" key.
        if (s.type >= 0 && s.type <= 10)
            set(o, "type", json_string(kServiceTypes[s.type]));
        set(o, "state", jtext(decode_state(static_cast<uint16_t>(s.state))));
        // A registered service is shown with its pid and port. In any other state the substate is
        // decoded into a reason instead, so a reader of the report finds either the pair or the
        // reason.
        if (s.state == FSM_REGISTERED) {
            set(o, "pid", jint(s.pid));
            set(o, "port", jint(s.port));
        } else {
            set(o, "reason", jtext(decode_substate(static_cast<uint16_t>(s.substate))));
        }
        time_t t = static_cast<time_t>(s.state_change_time);
        struct tm tm;
        char when[64] = "";
        if (localtime_r(&t, &tm))
            snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        set(o, "stateChange", json_string(when));
        set(o, "launches", jint(s.launch_count));
        set(o, "coreDumps", jint(s.core_count));
        (void)json_array_append_new(list, o);
    }
    set(h.obj, "services", list);
}

// Domain and cluster by their names (texts already made UTF-8).
json_t *Probe::Cluster(const std::string &addom, const std::string &cluster)
{
    json_t *dom = nullptr;
    size_t i;
    json_t *v;
    json_array_foreach(domains_, i, v) {
        if (addom == json_string_value(json_object_get(v, "addomName")))
            dom = v;
    }
    if (!dom) {
        dom = json_object();
        set(dom, "addomName", json_string(addom.c_str()));
        set(dom, "clusters", json_array());
        (void)json_array_append_new(domains_, dom);
    }
    // The returned cluster is borrowed: domains_ owns it, and callers add to it in place. Asking
    // again for the same two names gives the same object, which is how answers from several
    // servers end up in one cluster.
    json_t *clusters = json_object_get(dom, "clusters");
    json_array_foreach(clusters, i, v) {
        if (cluster == json_string_value(json_object_get(v, "clusterName")))
            return v;
    }
    json_t *c = json_object();
    set(c, "clusterName", json_string(cluster.c_str()));
    set(c, "fileSystems", json_array());
    (void)json_array_append_new(clusters, c);
    return c;
}

void Probe::Link(int source, int target, const char *type)
{
    // The meaning of target depends on the type: "mdc" and "mount" links point from a host's index
    // to a position in the manager list, while "dlc" links join two host indexes.
    if (!st_->do_links)
        return;
    json_t *l = json_object();
    set(l, "source", jint(source));
    set(l, "target", jint(target));
    set(l, "type", json_string(type));
    (void)json_array_append_new(links_, l);
}

void Probe::FileSystems(int ns)
{
    char reason[QVA_REASON_LEN];
    for (int n = 0; n < ORDINAL_LIMIT; n++) {
        QVAFsmList_t e;
        memset(&e, 0, sizeof e);
        if (QVAdmin_NSListFsm(ns, n, &e, reason) != 0)
            break;
        e.name[sizeof e.name - 1] = 0;
        // The splitter may look one byte past the name's terminator.
        char fsname[QVA_NAME_LEN + 2] = "";
        memcpy(fsname, e.name, sizeof e.name);
        char cl[QVA_NAME_LEN] = "", ad[QVA_NAME_LEN] = "";
        (void)extract_embedded_cluster(fsname, cl, sizeof cl, ad, sizeof ad);
        json_t *cluster = Cluster(clean(ad), clean(cl));
        json_t *list = json_object_get(cluster, "fileSystems");
        // From here on fsname is the name left after the split and is what the report shows, while
        // e.name keeps the full text, which is used for the heartbeat lookup and for the host's
        // own lists.
        std::string name = clean(fsname), addr = addr_text(e.ip_address);
        bool known = false;
        size_t i;
        json_t *v;
        // The same list is often read from several name servers. An entry with the same name and
        // address is taken as already reported, while the same name at another address gets an
        // entry of its own, so each manager of one file system is shown.
        json_array_foreach(list, i, v) {
            if (name == json_string_value(json_object_get(v, "name")) &&
                addr == json_string_value(json_object_get(v, "addr")))
                known = true;
        }
        if (known)
            continue;
        Host *mh = Record(host_name(e.ip_address), &e.ip_address, false);
        mh->served.push_back(clean(e.name));
        mh->mdc = true;
        Link(mh->index, n, "mdc");
        json_t *fs = json_object();
        set(fs, "name", json_string(name.c_str()));
        set(fs, "host", jtext(mh->name.c_str()));
        set(fs, "addr", json_string(addr.c_str()));
        set(fs, "port", jint(e.port));
        set(fs, "active", json_boolean(e.state == 2));
        // Finds only names learned from heartbeat replies so far, so Heartbeat has to run for a
        // server before its list is walked here. A name that no reply mentioned is reported as
        // false.
        auto hb = hb_fss_.find(e.name);
        set(fs, "hashared", json_boolean(hb != hb_fss_.end() && hb->second));
        if (e.state == 2)
            Manager(e, n, *mh, fs);
        (void)json_array_append_new(list, fs);
    }
}

void Probe::Manager(const QVAFsmList_t &e, int ordinal, const Host &mh, json_t *fs)
{
    char reason[QVA_REASON_LEN] = "";
    // A copy, because the connect call takes a pointer it may write through and e is const here.
    QVAFsmList_t entry = e;
    int fh = QVAdmin_FSMConnectMsecs(&entry, reason, CONNECT_MS, st_->altport);
    if (fh < 0)
        return;
    QVAFsmStat_t stat;
    memset(&stat, 0, sizeof stat);
    if (QVAdmin_FSMStat(fh, &stat) == 0) {
        // The epoch is in microseconds and also serves as the file system's id in hex. A value of
        // 1600000000000000 gives the time 1600000000 in seconds and the id 0005af3107a40000.
        time_t made = static_cast<time_t>(stat.fstat_epoch / 1000000u);
        set(fs, "mkfsTime", json_string(local_date(made).c_str()));
        char fsid[32];
        snprintf(fsid, sizeof fsid, "%016lx", static_cast<unsigned long>(stat.fstat_epoch));
        set(fs, "fsid", json_string(fsid));
        set(fs, "size", jproduct(stat.total_blocks, stat.fsblocksize));
        set(fs, "free", jproduct(stat.free_blocks, stat.fsblocksize));
        set(fs, "blockSize", jint(stat.fsblocksize));
        set(fs, "connections", jint(stat.clients));
        set(fs, "managed", json_boolean(stat.data_migration));
        set(fs, "quotas", json_boolean(stat.quotas));
        set(fs, "qos", json_boolean(stat.qos || stat.bandwidth_mgmt));
        QVAFileCounts_t counts;
        // The host's release is tested first, so an older manager is not sent the request at all.
        // The counts are read only after a 0, since the record is not cleared beforehand.
        if (mh.major > 4 && QVAdmin_GetFileCounts(fh, &counts) == 0) {
            set(fs, "files", jint(static_cast<int64_t>(counts.qva_files)));
            set(fs, "directories", jint(static_cast<int64_t>(counts.qva_directories)));
        }
        if (st_->get_quotas && stat.quotas)
            Quotas(fh, fs);
        StripeGroups(fh, stat, e.name, fs);
    }
    // Stands outside the block above, so clients are still collected when the statistics request
    // failed.
    if (st_->get_clients)
        Clients(fh, e.name, ordinal, fs);
    (void)QVAdmin_FSMDisconnect(fh);
}

void Probe::StripeGroups(int fh, const QVAFsmStat_t &stat, const char *full, json_t *fs)
{
    // All disks are read first and then sorted into their groups below, because each disk names
    // its stripe group and the group does not list its disks. A failure ends this loop, and the
    // disks read so far are used.
    std::vector<QVAFSMDisk_t> disks;
    for (int i = 0; i < stat.devices && i < ORDINAL_LIMIT; i++) {
        QVAFSMDisk_t d;
        memset(&d, 0, sizeof d);
        if (QVAdmin_GetFSMDiskList(fh, i, &d) != 0)
            break;
        d.labelname[sizeof d.labelname - 1] = 0;
        disks.push_back(d);
    }
    json_t *groups = json_array();
    for (int sg = 0; sg < stat.stripegroups && sg < ORDINAL_LIMIT; sg++) {
        QVASgStat_t g;
        memset(&g, 0, sizeof g);
        // One group that cannot be read is left out, and the rest are still reported.
        if (QVAdmin_StripeGroupStat(fh, sg, &g) != 0)
            continue;
        g.name[sizeof g.name - 1] = 0;
        json_t *o = json_object();
        set(o, "sgName", jtext(g.name));
        set(o, "sgEnabled", json_boolean(g.status));
        set(o, "metadata", json_boolean(g.metadata));
        set(o, "journal", json_boolean(g.journal));
        set(o, "exclusive", json_boolean(g.exclusive));
        // A group holds user data if it is not exclusive, or if it is exclusive but reserved for
        // neither metadata nor journal. An exclusive metadata group gets no "data" key at all, not
        // a false one.
        if (!g.exclusive || (!g.metadata && !g.journal))
            set(o, "data", json_true());
        set(o, "stripeBreadth", jint(g.breadth));
        set(o, "size", jproduct(g.total_blocks, stat.fsblocksize));
        set(o, "reserved", jproduct(g.rsvd_blocks, stat.fsblocksize));
        set(o, "free", jproduct(g.free_blocks, stat.fsblocksize));
        json_t *aff = json_array();
        uint64_t *keys = nullptr;
        int nkeys = 0;
        if (QVAdmin_StripeGroupAffinities(fh, sg, &keys, &nkeys) == 0 && keys) {
            for (int k = 0; k < nkeys; k++) {
                // A key packs up to eight characters into 64 bits, first character in the top
                // byte. 0x5669646500000000 becomes "Vide", and the ninth byte ends a text that
                // uses all eight.
                char key[9] = "";
                for (int b = 0; b < 8; b++)
                    key[b] = static_cast<char>(keys[k] >> (56 - 8 * b));
                (void)json_array_append_new(aff, jtext(key));
            }
        }
        // The array belongs to the caller after the request. It is freed on every path, which is
        // fine when it is still null.
        free(keys);
        set(o, "affinities", aff);
        json_t *labels = json_array();
        for (const QVAFSMDisk_t &d : disks) {
            if (d.stripegroup != static_cast<uint32_t>(sg))
                continue;
            (void)json_array_append_new(labels, jtext(d.labelname));
            // Tells the caller of the probe which file system uses a label it asked about. The
            // text is cut to the field's size, and it stays empty for a label found in no stripe
            // group.
            for (int i = 0; i < st_->disk_status_count; i++) {
                QVADiskMatchStatus_t &m = st_->disk_status_array[i];
                if (strcmp(m.disk_label_match, d.labelname) == 0)
                    snprintf(m.active_fs, sizeof m.active_fs, "%s", full);
            }
        }
        set(o, "sgDisks", labels);
        (void)json_array_append_new(groups, o);
    }
    set(fs, "stripeGroups", groups);
}

void Probe::Quotas(int fh, json_t *fs)
{
    static const struct {
        const char *key, *type;
        int kind;
    } kLists[] = {{"userQuotas", "user", QVA_QUOTA_USER},
                  {"groupQuotas", "group", QVA_QUOTA_GROUP},
                  {"dirQuotas", "dir", QVA_QUOTA_DIR_SPACE}};
    for (auto &l : kLists) {
        json_t *list = json_array();
        QVAQuotaStat_t q;
        // The record is both answer and cursor: each call gets the previous entry back and moves
        // on from it, and a cleared one starts the list. It must therefore not be cleared inside
        // the loop.
        memset(&q, 0, sizeof q);
        std::string last;
        char reason[QVA_REASON_LEN];
        // On the first step there is no previous name to compare with, so the n > 0 test below
        // keeps an entry whose name is empty from ending the walk at once.
        for (int n = 0; n < LIST_LIMIT; n++) {
            int rc = l.kind == QVA_QUOTA_USER    ? QVAdmin_ListUserQuotas(fh, &q)
                     : l.kind == QVA_QUOTA_GROUP ? QVAdmin_ListGroupQuotas(fh, &q)
                                                 : QVAdmin_ListDirQuotas(fh, QVA_QUOTA_DIR_SPACE, &q, reason);
            q.name[sizeof q.name - 1] = 0;
            // The walk ends at the list's end (6), on a failure, or when the
            // cursor does not move.
            if (rc != 0 || (n > 0 && last == q.name))
                break;
            last = q.name;
            json_t *o = json_object();
            set(o, "name", jtext(q.name));
            set(o, "type", json_string(l.type));
            set(o, "currSize", jproduct(q.amt_used, 1));
            set(o, "hardLimit", jproduct(q.hard_limit, 1));
            set(o, "softLimit", jproduct(q.soft_limit, 1));
            (void)json_array_append_new(list, o);
        }
        set(fs, l.key, list);
    }
}

void Probe::Clients(int fh, const char *full, int ordinal, json_t *fs)
{
    static const char *const kBuildKeys[] = {"qvfsReleaseRev", "qvfsBuild", "qvfsTarget", "qvfsDate",
                                             "qvfsDir",        "qvfsBranch", "qvfsBuildId"};
    json_t *out = json_array();
    QVAClientList_t *list = nullptr;
    int count = QVAdmin_GetClientList(fh, &list);
    for (int i = 0; i < count; i++) {
        QVAClientList_t &c = list[i];
        if (c.type != 3)
            continue;
        Host *h = Record(host_name(c.ip_address), &c.ip_address, false);
        // Build details and CPU count describe the host and not the mount, so they are taken from
        // the first client entry seen for it. The mount itself is recorded every time.
        if (!h->client_seen) {
            h->client_seen = true;
            c.build_str[sizeof c.build_str - 1] = 0;
            // The build string is a row of texts, each ended by a zero byte, in the order of
            // kBuildKeys. "123", "45" and then an empty text set the first two keys and stop.
            // Ending the last byte by hand above keeps strlen inside the buffer.
            const char *p = c.build_str, *end = c.build_str + sizeof c.build_str - 1;
            for (const char *key : kBuildKeys) {
                if (p >= end || !*p)
                    break;
                set(h->obj, key, jtext(p));
                p += strlen(p) + 1;
            }
            set(h->obj, "cpus", jint(c.ncpus));
        }
        h->mounts.push_back(clean(full));
        Link(h->index, ordinal, "mount");
        json_t *o = json_object();
        set(o, "host", jtext(h->name.c_str()));
        set(o, "addr", json_string(addr_text(c.ip_address).c_str()));
        set(o, "upTime", jint(c.uptime));
        set(o, "reConnects", jint(c.num_reconnects));
        // The two roles are separate bits, and the hybrid key is true for a client without bit
        // 0x80000. So 0x40000 is a client and hybrid, 0xC0000 is a client only, and 0x60000 is
        // both gateway and client and gets both peer lists.
        bool gateway = c.flags & 0x20000, client = c.flags & 0x40000;
        set(o, "dlcGateway", json_boolean(gateway));
        set(o, "dlcClient", json_boolean(client));
        set(o, "dlcHybridClient", json_boolean(client && !(c.flags & 0x80000)));
        if (gateway) {
            json_t *peers = json_array();
            ProxyPeers(*h, full, true, peers);
            set(o, "dlcClients", peers);
        }
        if (client) {
            json_t *peers = json_array();
            ProxyPeers(*h, full, false, peers);
            set(o, "dlcGateways", peers);
        }
        (void)json_array_append_new(out, o);
    }
    // The list is released only for a positive count, and after the loop, since c refers into it.
    // On a failure the loop does not run and the file system gets an empty client array.
    if (count > 0)
        QVAdmin_FreeClientList(list);
    set(fs, "clients", out);
}

// The hosts at the other end of h's proxy connections for this file system.
void Probe::ProxyPeers(Host &h, const char *full, bool gateway, json_t *peers)
{
    char reason[QVA_REASON_LEN] = "";
    int ns = QVAdmin_NSConnectMsecs(const_cast<char *>(h.name.c_str()), reason, CONNECT_MS, st_->altport);
    if (ns < 0)
        return;
    QVAProxyConnection_t *list = nullptr;
    // The whole list is copied out, and the connection is closed before the peers are recorded.
    // Recording a new peer opens a connection to that host, so this one is not held open
    // meanwhile.
    int count = QVAdmin_NSGetProxyConnections(ns, &list);
    (void)QVAdmin_NSDisconnect(ns);
    char shortname[QVA_NAME_LEN + 2] = "";
    snprintf(shortname, sizeof shortname, "%s", full);
    // A host may report the file system with or without its cluster part, so both forms are
    // accepted. From "vol1@c1" the short form is "vol1"; a name without "@" leaves the two forms
    // equal.
    shortname[strcspn(shortname, "@")] = 0;
    for (int i = 0; i < count; i++) {
        QVAProxyConnection_t &c = list[i];
        c.fsname[sizeof c.fsname - 1] = 0;
        if (strcmp(c.fsname, full) != 0 && strcmp(c.fsname, shortname) != 0)
            continue;
        Host *other = Record(host_name(c.address), &c.address, false);
        (void)json_array_append_new(peers, jtext(other->name.c_str()));
        // The link always runs from gateway to client, whichever end was asked. Peers without the
        // flag are still listed as peers but add no link.
        if (c.flags & 1)
            Link(gateway ? h.index : other->index, gateway ? other->index : h.index, "dlc");
    }
    if (count > 0)
        QVAdmin_NSFreeProxyConnections(list);
}

// Which file systems the name server at addr knows as HA-shared. Problems
// are told on standard error and leave "hashared" false.
void Probe::Heartbeat(const in46addr_t &addr)
{
    uint16_t port = alt_getport_msecs(&addr, ALTPMAP_PROG_ZRFS_HB, ALTPMAP_VERS_ZRFS, ALTPMAP_PROTO_UDP, HB_WAIT_MS,
                                      st_->altport);
    // No port means that no heartbeat service was found at that address, and the function ends
    // without a message. Failures after this point are reported.
    if (port == 0)
        return;
    // Cleared first, because a failure to find the own address is only reported and the query is
    // then sent with the zero address.
    in46addr_t self;
    memset(&self, 0, sizeof self);
    char me[256] = "";
    if (gethostname(me, sizeof me - 1) != 0)
        fprintf(stderr, "gethostname: %s\n", strerror(errno));
    else if (GetHostByName(me, &self) != 0)
        fprintf(stderr, "GetHostByName: %s\n", strerror(errno));
    std::string where = addr_text(addr);
    struct sockaddr_storage ss;
    socklen_t sl = ZrSockAddr(&addr, port, &ss);
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "socket: %s\n", strerror(errno));
        return;
    }
    // Connected: the kernel passes on replies from the queried address only.
    uint8_t query[NSS_MSG_SIZE];
    nss_msg_t q = nss_hb_query(self);
    (void)nss_msg_encode(&q, query, sizeof query);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0 || send(fd, query, sizeof query, 0) < 0) {
        fprintf(stderr, "SendTo: %s\n", strerror(errno));
        close(fd);
        return;
    }
    short rev = 0;
    // The wait is bounded, since a lost datagram would otherwise stop the whole probe. There is
    // one try, and no answer within the time leaves the file systems of this server unmarked.
    if (ZrWaitFd(fd, POLLIN, 1, ZrDeadlineMs(HB_WAIT_MS), &rev) != 0) {
        if (errno == ETIMEDOUT)
            fprintf(stderr, "No heartbeat response from %s\n", where.c_str());
        else
            fprintf(stderr, "select: %s\n", strerror(errno));
        close(fd);
        return;
    }
    auto *buf = static_cast<uint8_t *>(malloc(NSS_REPLY_MAX));
    if (!buf) {
        fprintf(stderr, "malloc: %s\n", strerror(ENOMEM));
        close(fd);
        return;
    }
    // A socket reported as ready may still have nothing to read when the datagram is thrown away
    // in between. MSG_DONTWAIT turns that case into an error instead of a wait without end.
    ssize_t got = recv(fd, buf, NSS_REPLY_MAX, MSG_DONTWAIT);
    close(fd);
    nss_msg_t r;
    if (got < 0) {
        fprintf(stderr, "No heartbeat response from %s\n", where.c_str());
        free(buf);
        return;
    }
    int rc = nss_hb_reply_decode(buf, size_t(got), &r, [this](const nss_fss_msg_t &e) {
        // A name already known keeps its flag.
        hb_fss_.emplace(e.nsfm_fss, (e.nsfm_flags & NSFM_FLAG_HA_SHARED) != 0);
    });
    if (rc == NSS_HB_SHORT)
        fprintf(stderr, "HB reply too short: %d\n", static_cast<int>(got));
    else if (rc == NSS_HB_BADTYPE)
        fprintf(stderr, "Bad HB reply: %x\n", r.nsm_type);
    else if (rc == NSS_HB_UNPACKED)
        fprintf(stderr, "fss list not compressed, bailing!\n");
    free(buf);
}

int Probe::Run()
{
    // Reset before any check can fail, so every label reads as not found after a run that ended
    // early. AddDisk then moves the status to 0 or 22 and StripeGroups fills in active_fs.
    for (int i = 0; i < st_->disk_status_count; i++) {
        st_->disk_status_array[i].disk_match_status = 2;
        st_->disk_status_array[i].active_fs[0] = 0;
    }
    if (st_->num_hostnames < 1) {
        put_error(err_, errsz_, "At least one hostname must be supplied.");
        return -1;
    }
    char reason[QVA_REASON_LEN] = "";
    // The work goes in three passes: the hosts are asked for coordinators, then the named name
    // servers are walked, then the hosts themselves. Coordinators come first so that their
    // heartbeat replies are known before any file system is listed.
    for (int i = 0; i < st_->num_hostnames; i++) {
        int ns = QVAdmin_NSConnectMsecs(st_->hostnames[i], reason, CONNECT_MS, st_->altport);
        if (ns < 0)
            continue;
        qva_coord_list_head_t *head = nullptr;
        if (QVAdmin_GetCoordList(ns, &head, reason, sizeof reason) == 0 && head) {
            for (qva_coord_list_t *l = head->qva_first; l; l = l->qva_next) {
                json_t *cluster = Cluster(clean(l->qva_addom_name), clean(l->qva_cluster_name));
                // The cluster owns the array as soon as it is set, and the loop goes on filling it
                // through the borrowed pointer. A later host's answer for the same cluster
                // replaces the whole array, so coordinators are not listed twice.
                json_t *coords = json_array();
                set(cluster, "coordinators", coords);
                for (qva_coord_entry_t *e = l->qva_entry; e; e = e->qva_next) {
                    json_t *o = json_object();
                    (void)json_array_append_new(coords, o);
                    for (qva_coord_addr_t *a = e->qva_addr; a; a = a->qva_next) {
                        if (a->qva_type != 1)
                            continue;
                        for (uint32_t k = 0; k < a->qva_naddr; k++) {
                            in46addr_t ip = a->qva_addr[k];
                            (void)Record(host_name(ip), &ip, true);
                            set(o, "coordAddr", json_string(addr_text(ip).c_str()));
                            Heartbeat(ip);
                        }
                    }
                }
            }
            QVAdmin_FreeCoordList(ns, head);
        }
        (void)QVAdmin_NSDisconnect(ns);
    }
    for (int i = 0; i < st_->num_nameservers; i++) {
        char *name = st_->nameservers[i];
        in46addr_t a;
        // A name that cannot be resolved is still recorded, with the address "unknown", and a
        // connection is tried. Only the heartbeat needs the address and is skipped.
        bool known = GetHostByName(name, &a) == 0;
        if (!known)
            fprintf(stderr, "cannot get address for %s\n", name);
        (void)Record(name, known ? &a : nullptr, true);
        if (known)
            Heartbeat(a);
        int ns = QVAdmin_NSConnectMsecs(name, reason, CONNECT_MS, st_->altport);
        if (ns < 0) {
            fprintf(stderr, "Cannot contact Quelvorn on host %s: %s\n", name, reason);
            continue;
        }
        FileSystems(ns);
        (void)QVAdmin_NSDisconnect(ns);
    }
    (void)json_object_set(st_->root, "administrativeDomains", domains_);
    // The domains are already part of the report and are shared with it by reference, so file
    // systems found in this last pass still appear there.
    int contacted = 0;
    for (int i = 0; i < st_->num_hostnames; i++) {
        char *name = st_->hostnames[i];
        in46addr_t a;
        bool known = GetHostByName(name, &a) == 0;
        (void)Record(name, known ? &a : nullptr, false);
        int ns = QVAdmin_NSConnectMsecs(name, reason, CONNECT_MS, st_->altport);
        if (ns < 0)
            continue;
        // Only this pass counts. Reaching name servers alone is not enough, and with none of the
        // listed hosts answering the run fails before the host list is written.
        contacted++;
        FileSystems(ns);
        (void)QVAdmin_NSDisconnect(ns);
    }
    if (contacted == 0) {
        put_error(err_, errsz_, "None of the supplied hosts could be contacted.");
        return -1;
    }
    // Written last because the mdc flag and the two lists can change until the final walk is over.
    // The append takes its own reference, as the destructor still releases the one in the Host.
    json_t *hosts = json_array();
    for (auto &h : hosts_) {
        if (!h->facts) {
            fprintf(stderr, "Problem with host %s\n", h->name.c_str());
            continue;
        }
        set(h->obj, "mdc", json_boolean(h->mdc));
        json_t *served = json_array(), *mounts = json_array();
        for (auto &f : h->served)
            (void)json_array_append_new(served, json_string(f.c_str()));
        for (auto &f : h->mounts)
            (void)json_array_append_new(mounts, json_string(f.c_str()));
        set(h->obj, "hostFileSystems", served);
        set(h->obj, "fsMounts", mounts);
        (void)json_array_append(hosts, h->obj);
    }
    set(st_->root, "hosts", hosts);
    if (st_->do_links)
        (void)json_object_set(st_->root, "links", links_);
    // Both keys are left out when no disk was found, so a reader of the report must allow for
    // their absence.
    if (json_object_size(disks_) > 0) {
        (void)json_object_set(st_->root, "disks", disks_);
        (void)json_object_set(st_->root, "diskTypes", disk_types_);
    }
    return 0;
}

}  // namespace

int QVAdmin_QvProbe(QVAQVPStatus_t *settings, char *error, int size)
{
    // Cleared first, so after a success, or a failure that sets no text, the caller does not find
    // an old message.
    if (error && size > 0)
        error[0] = 0;
    // The caller makes the root object and owns it. It is filled in place, and after a failure it
    // may hold a part of the report, so the return value has to be checked before it is used.
    if (!settings || !settings->root) {
        put_error(error, size, "No report to fill.");
        return -1;
    }
    Probe p(settings, error, size);
    return p.Run();
}

// Runs the probe on the local host only to fill in matches: the disk found for each label, its
// status and the file system that uses it. The JSON report is a by-product and is thrown away.
int QVAdmin_DisksInUse(QVADiskMatchStatus_t *matches, int count)
{
    char localhost[] = "localhost";
    char *hosts[] = {localhost};
    QVAQVPStatus_t s;
    // Clearing the settings turns off everything not set below, so there are no name servers,
    // links, quotas or services, and the alternate port is 0.
    memset(&s, 0, sizeof s);
    s.root = json_object();
    s.get_clients = 1;
    s.get_disks = 1;
    s.hostnames = hosts;
    s.num_hostnames = 1;
    s.disk_status_count = count;
    s.disk_status_array = matches;
    char error[QVA_REASON_LEN] = "";
    if (!s.root)
        snprintf(error, sizeof error, "No memory");
    int rc = s.root ? QVAdmin_QvProbe(&s, error, sizeof error) : -1;
    // Released on both paths; json_decref accepts the null left by a failed allocation. The
    // results survive because they are in the caller's array and not in the report.
    json_decref(s.root);
    if (rc != 0) {
        mylog(4, "Can't verify disk labels with qvprobe:\n%s\n", error);
        return -1;
    }
    return 0;
}
