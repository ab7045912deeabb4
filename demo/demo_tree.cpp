// The administration object tree as a graphical tool would drive it, in
// text: two computers (qvhost1 on 127.0.0.1, qvhost2 on 127.0.0.2) with
// stand-in port mappers started here, the stand-in manager of qvfs1 (active
// on qvhost1, standby on qvhost2) and a standby qvfs2. Every folder is
// opened and its list-view rows printed; then the debug flags are saved, the
// file system fails over, the recent connections are saved, and the whole
// tree is printed. Never installed; its output is compared with a golden
// file by the tests.
//   demo_tree
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmconnect.h"
#include "libqvadmin/qvatree.h"
#include "libutil/zrnet.h"
#include "libutil/zrpanic.h"
#include "sim/sim.h"

namespace {

// qvhost1 and qvhost2 stand for two hosts on loopback addresses.
const char *numeric(const char *node)
{
    // The null test comes first because a lookup may pass no node name. Null and unknown names
    // both fall through to nullptr, which makes addr_info use the system resolver unchanged.
    if (node && strcmp(node, "qvhost1") == 0)
        return "127.0.0.1";
    if (node && strcmp(node, "qvhost2") == 0)
        return "127.0.0.2";
    return nullptr;
}

int addr_info(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    const char *num = numeric(node);
    if (!num)
        return getaddrinfo(node, service, hints, res);
    // The hints are const and may be null, so a copy takes the extra flag. AI_NUMERICHOST keeps
    // getaddrinfo from looking up a name, since num is already an address.
    struct addrinfo h = hints ? *hints : addrinfo{};
    h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(num, service, &h, res);
}

// The reverse of addr_info: the two loopback addresses become host names again, and other
// addresses go to the system.
int name_info(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
              socklen_t servlen, int flags)
{
    const uint8_t *v4 = nullptr;
    if (sa->sa_family == AF_INET)
        v4 = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
    else if (sa->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr))
        v4 = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr[12];
    if (v4 && v4[0] == 127 && v4[1] == 0 && v4[2] == 0 && (v4[3] == 1 || v4[3] == 2)) {
        snprintf(host, hostlen, "qvhost%d", v4[3]);
        return 0;
    }
    return getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
}

// Both paths of addr_info get their result from getaddrinfo, so freeaddrinfo is the right way to
// release it.
const zrnet_ops_t resolver = {.addr_info = addr_info, .free_addr_info = freeaddrinfo, .name_info = name_info};

// Gives 127.0.0.x in IPv4-mapped form; mapped(2) is ::ffff:127.0.0.2.
in6_addr mapped(uint8_t last)
{
    in6_addr a{};
    a.s6_addr[10] = a.s6_addr[11] = 0xff;
    a.s6_addr[12] = 127;
    a.s6_addr[15] = last;
    return a;
}

// ---- the tool ----

QVATree_t *tree;
std::ostringstream events;  // notifications of the action being shown
// Set just around the operation in show, so notifications raised while browsing or changing
// folders elsewhere are dropped.
bool recording = false;
int others[5];              // notifications of other objects, by kind

// A range test, which relies on the file system types being numbered without a foreign type
// between the first and the last.
bool is_fs(const QVAObj_t *o) { return o->QVA_Type >= QVAOBJ_TYPE_FS_ACTIVE && o->QVA_Type <= QVAOBJ_TYPE_FS_DOWN; }

// Statuses, the list view's moves and the file systems and computers that
// come and go are shown; the rest is counted.
void notify(QVANotify_t *n)
{
    if (!recording)
        return;
    // Indexed by the notification command, as others is, so the order must follow the command
    // values and both arrays need an entry for each.
    static const char *const cmds[] = {"status", "insert", "detach", "modify", "list view"};
    const QVAObj_t *o = n->QVAObj;
    // Status and list-view notifications are shown for any object, and modifications for none. An
    // insert or detach is shown for a file system or computer; for a stripe group, say, it is only
    // counted.
    bool shown = n->QVANotifyCmd == QVANOTIFY_STATUS || n->QVANotifyCmd == QVANOTIFY_CURRDIR ||
                 (n->QVANotifyCmd != QVANOTIFY_MODIFY && (is_fs(o) || o->QVA_Type == QVAOBJ_TYPE_COMPUTER));
    if (!shown) {
        others[n->QVANotifyCmd]++;
        return;
    }
    // A status notification carries its text in the object's union; the others are shown by the
    // object's name.
    events << "  " << cmds[n->QVANotifyCmd] << ": "
           << (n->QVANotifyCmd == QVANOTIFY_STATUS ? o->QVA_Union.QVAStatus.Msg : o->QVA_Name) << "\n";
}

// Recurses up to the object without a parent and adds names on the way back, so the root comes
// first.
std::string path_of(const QVAObj_t *o)
{
    return o->QVA_Parent ? path_of(o->QVA_Parent) + "/" + o->QVA_Name : std::string(o->QVA_Name);
}

void print_rows(QVAObj_t *folder)
{
    printf("-- %s\n", path_of(folder).c_str());
    for (int n = 0;; n++) {
        QVATblRow_t row;
        memset(&row, 0, sizeof row);
        // Cleared on each pass so that nothing from the previous row remains in the cells; the row
        // wanted is then set by number.
        row.QVATblRowNbr = n;
        char msg[256] = "";
        // There is no row count to ask for: the first number that the tree refuses ends the
        // listing.
        if (QVATree_Op(tree, QVA_OP_LV_ROW_GETBYNBR, folder, &row, sizeof row, msg, sizeof msg) != 0)
            break;
        // The tool draws a check box in the first cell of a flag's row.
        if (row.QVAObj && row.QVAObj->QVA_Type == QVAOBJ_TYPE_CHECKBOX)
            snprintf(row.QVACol[0].Text, sizeof row.QVACol[0].Text, "%s",
                     row.QVAObj->QVA_Union.QVAObjCheckBox.IsChecked ? "[x]" : "[ ]");
        std::string line;
        for (int c = 0; c < row.QVAColCnt; c++)
            line += (c ? " | " : "") + std::string(row.QVACol[c].Text);
        printf("   %s\n", line.c_str());
    }
}

// Opens what the tool would open (folders, and the quality-of-service
// objects that hold values), depth first.
void browse(QVAObj_t *o)
{
    if (!o->QVA_IsDir && o->QVA_Type != QVAOBJ_TYPE_QOS)
        return;
    char msg[256] = "";
    // The folder is opened before its rows and children are read, so children that opening adds
    // are visited too. If it fails, this branch is left out and the caller goes on with the next
    // sibling.
    int rc = QVATree_Currdir_Set(tree, o, msg, sizeof msg);
    if (rc != 0) {
        printf("-- %s: error %d: %s\n", path_of(o).c_str(), rc, msg);
        return;
    }
    print_rows(o);
    for (QVAObj_t *c = o->QVA_Child; c; c = c->QVA_SibRight)
        browse(c);
}

// The loop runs along the siblings and the recursion goes down to the children, so a null child
// list ends a branch.
void print_tree(const QVAObj_t *o, int depth)
{
    for (; o; o = o->QVA_SibRight) {
        std::string what = QVAObjType_to_str(o->QVA_Type);
        if (o->QVA_Type == QVAOBJ_TYPE_INF_DFLT)
            what = std::string("= ") + o->QVA_Union.QVAObjInfDflt.Text;
        else if (o->QVA_Type == QVAOBJ_TYPE_CHECKBOX)
            what = o->QVA_Union.QVAObjCheckBox.IsChecked ? "[x]" : "[ ]";
        else
            what = "(" + what + ")";
        // The empty string padded to depth * 2 makes the indent: depth 3 gives six spaces.
        printf("%*s%s %s\n", depth * 2, "", o->QVA_Name, what.c_str());
        print_tree(o->QVA_Child, depth + 1);
    }
}

// Turns the status and output argument into one pointer, so that lookups can be nested to follow a
// path.
QVAObj_t *child(QVAObj_t *p, const char *name)
{
    QVAObj_t *o = nullptr;
    return QVATree_FindChild(p, nullptr, name, &o) == 0 ? o : nullptr;
}

// Runs one tree operation and reports it. The events and counters are cleared first, and the
// notifications are collected rather than printed at once, because the status line that precedes
// them is known only when the operation returns.
int show(const char *what, QVAOp_e op, QVAObj_t *o, void *data, size_t size)
{
    char msg[256] = "";
    events.str("");
    memset(others, 0, sizeof others);
    recording = true;
    int rc = QVATree_Op(tree, op, o, data, size, msg, sizeof msg);
    recording = false;
    printf("== %s: status %d%s%s\n%s", what, rc, msg[0] ? ", " : "", msg, events.str().c_str());
    if (others[QVANOTIFY_INSERT] || others[QVANOTIFY_DETACH] || others[QVANOTIFY_MODIFY])
        printf("  (other objects: %d inserted, %d removed, %d changed)\n", others[QVANOTIFY_INSERT],
               others[QVANOTIFY_DETACH], others[QVANOTIFY_MODIFY]);
    return rc;
}

// ---- the stand-ins ----

ATGetPartitionV2RD_t stripe_group(const char *name, uint32_t flags)
{
    ATGetPartitionV2RD_t p = {};
    p.flags = flags;
    p.total_blocks = 131072;
    p.free_blocks = 32768;
    p.rsvd_blocks = 512;
    p.num_disks = 1;
    p.device_flags = 0x7;
    p.multi_path_method = 1;
    p.stripe_breadth = 16;
    snprintf(p.partname, sizeof p.partname, "%s", name);
    return p;
}

SimAdminFixtures manager_fixtures()
{
    SimAdminFixtures fx;
    fx.fsstat.flags = VFSFSSTAT_FLAG_PARTITION_V2 | 0x80;
    fx.fsstat.partgroups = 2;
    fx.fsstat.fsblocksize = 4096;
    // The totals match the two stripe groups: 2 x 131072 blocks, of which 2 x 32768 are free.
    fx.fsstat.total_blocks = 262144;
    fx.fsstat.blocks_free = 65536;
    fx.partitions = {stripe_group("MetaFiles", 0x1 | 0x4 | 0x8), stripe_group("DataFiles", 0x2)};
    // The key and quality-of-service lists have one entry per stripe group, in the same order as
    // the partitions. The second group's quality-of-service record is all zeros.
    fx.natkeys = {{}, {}};
    ATQosRD_t q = {};
    q.rtios_limit = 400;
    q.rtmb_limit = 200;
    q.rtios_reserve = 40;
    q.rtios_cur = 12;
    q.nrtios_clients = 2;
    q.nrtios_hint = 5;
    fx.qos = {q, ATQosRD_t{}};
    ATWhoRDv2_t c = {};
    c.flags = 1;
    c.type = 3;
    c.ncpus = 16;
    c.uptime = 200000;
    c.hashed_id = 0x5eed;
    c.remote_addr = mapped(2);
    c.local_addr = mapped(1);
    snprintf(c.build_str, sizeof c.build_str, "qvfs 1.0 demo build");
    // Starts as a copy of c, so the two clients differ only in ordinal, type and remote address,
    // which is zero here.
    ATWhoRDv2_t m = c;
    m.ordinal = 1;
    m.type = 2;
    m.remote_addr = in6_addr{};
    fx.clients = {c, m};
    fx.debug_flags = 0x1 | 0x8;
    ATQuotaRecRD_t r = {};
    r.quotas_state = 1;
    r.hardlimit = 256;
    r.softlimit = 128;
    // The user's usage of 200 lies between the soft limit of 128 and the hard limit of 256.
    r.cursize = 200;
    r.timelimit = 1440;
    r.timeout = 7200;
    snprintf(r.name, sizeof r.name, "qvuser");
    fx.quota_records[SIM_QUOTA_USER]["qvuser"] = r;
    // The record stored for qvuser is a copy, so r can be changed for the group. The state and
    // both time fields keep the values set for the user.
    r.hardlimit = 0;
    r.softlimit = 64;
    r.cursize = 10;
    snprintf(r.name, sizeof r.name, "qvgroup");
    fx.quota_records[SIM_QUOTA_GROUP]["qvgroup"] = r;
    return fx;
}

zrfsdsklabel_t disk(const char *name, const char *dev, const char *serial)
{
    zrfsdsklabel_t d = {};
    snprintf(d.zrdi_name, sizeof d.zrdi_name, "%s", name);
    snprintf(d.zrdi_blkdevname, sizeof d.zrdi_blkdevname, "%s", dev);
    snprintf(d.zrdi_rawdevname, sizeof d.zrdi_rawdevname, "%s", dev);
    snprintf(d.zrdi_serial_number, sizeof d.zrdi_serial_number, "%s", serial);
    snprintf(d.zrdi_inquiry_string, sizeof d.zrdi_inquiry_string, "QVSIM DISK 1.0");
    d.zrdi_size = 4194304;
    d.zrdi_sectorsize = 512;
    d.zrdi_lun_id = 1;
    d.zrdi_path_state = 0x5;
    return d;
}

struct Host {
    SimAltPmap alt;
    SimPortMapper pm;
};

// Both hosts' alternate port maps listen on one port, as the library expects.
bool start_hosts(Host &h1, Host &h2)
{
    // The first host takes a port chosen for it and the second must get the same number on its own
    // address. If that fails, the first is stopped and the pair tries again with a newly chosen
    // port, up to 50 times.
    for (int attempt = 0; attempt < 50; attempt++) {
        if (h1.alt.Start(0, "127.0.0.1") != 0)
            return false;
        if (h2.alt.Start(h1.alt.Port(), "127.0.0.2") == 0)
            break;
        h1.alt.Stop();
    }
    // A zero port on the second host means that no attempt succeeded.
    if (h2.alt.Port() == 0 || h1.pm.Start(0, "127.0.0.1") != 0 || h2.pm.Start(0, "127.0.0.2") != 0)
        return false;
    // The port mappers' ports are known only now that they have started; each alternate port map
    // is given the one of its own host.
    h1.alt.pm_port = h1.pm.Port();
    h2.alt.pm_port = h2.pm.Port();
    // The port is stored before the flag that marks it as known, so the flag does not announce a
    // value not yet there.
    AltPmapPort.store(h1.alt.Port());
    AltPmapPortKnown.store(1);
    return true;
}

}  // namespace

int main()
{
    set_caller_name("demo_tree");
    // A fixed time zone keeps printed times the same on every machine; tzset puts the new setting
    // into effect.
    setenv("TZ", "UTC", 1);
    tzset();
    char root[] = "/tmp/qvtreedemo.XXXXXX";
    // A root given by the environment is used and left in place. Otherwise a temporary directory
    // is made, with mkdtemp filling in the X characters of the array, and removed at the end.
    bool own_root = !getenv("ZRFSROOT");
    if (own_root) {
        if (!mkdtemp(root))
            return 1;
        setenv("ZRFSROOT", root, 1);
    }
    std::string conf = std::string(getenv("ZRFSROOT")) + "/config";
    mkdir(conf.c_str(), 0755);
    // Connections saved by an earlier run must not carry over into this one.
    unlink((conf + "/cfg.zrntadmin").c_str());
    // Installed before the tree is created, so that the names qvhost1 and qvhost2 can be resolved
    // when the computers are added.
    ZrNetInstall(&resolver);

    SimManager fsm;
    Host h1, h2;
    if (fsm.Start() != 0 || !start_hosts(h1, h2)) {
        fprintf(stderr, "cannot start the stand-ins\n");
        return 1;
    }
    fsm.SetFixtures(manager_fixtures());
    h1.pm.AddManager("qvfs1", fsm.Port());
    SimPortMapper::Service standby;
    standby.name = "qvfs2";
    standby.type = 1;
    standby.pri = 2;
    standby.port = 7102;
    standby.addr = mapped(1);
    standby.is_managed = 1;
    h1.pm.AddService(standby);
    // Sets one more bit in the priority word of qvfs1 and leaves its other bits alone; qvfs2 is
    // not touched.
    h1.pm.Edit([](SimPortMapper::State &st) {
        for (auto &s : st.services)
            if (s.name == "qvfs1")
                s.pri |= 0x8000;
    });
    // Three devices share one name and serial number, as several paths to a single disk do.
    for (const char *dev : {"/dev/qvsda", "/dev/qvsdb", "/dev/qvsdc"})
        h1.pm.AddDisk(disk("qvmeta0", dev, "QV0001"));
    h1.pm.AddDisk(disk("qvdata0", "/dev/qvsdd", "QV0002"));
    // Copied from the qvfs2 entry, so the type, port and managed flag carry over; the name,
    // priority and address are replaced.
    SimPortMapper::Service other = standby;
    other.name = "qvfs1";
    other.pri = 1;
    other.addr = mapped(2);
    h2.pm.AddService(other);
    h2.pm.Edit([&fsm](SimPortMapper::State &st) { st.managers.push_back({"qvfs1", mapped(1), fsm.Port(), 0}); });

    QVAdmin_Init();
    tree = QVATree_Alloc();
    QVATree_NotifyFuncSet(tree, notify);
    // The size passed with the name includes its terminating null.
    for (const char *host : {"qvhost2", "qvhost1"})
        show((std::string("new computer ") + host).c_str(), QVA_OP_NEW, tree->QVAObj_Root, const_cast<char *>(host),
             strlen(host) + 1);
    for (QVAObj_t *c = tree->QVAObj_Root->QVA_Child; c; c = c->QVA_SibRight)
        browse(c);
    print_rows(tree->QVAObj_Root);

    QVAObj_t *fs1 = child(child(child(tree->QVAObj_Root, "qvhost1"), "File Systems"), "qvfs1");
    // The fixtures start with 0x1 | 0x8, so saving 0x1 | 0x1000 keeps one flag, clears one and
    // sets one.
    uint32_t flags = 0x1 | 0x1000;
    show("save debug flags", QVA_OP_SAVE, child(fs1, "Debug"), &flags, sizeof flags);
    print_rows(child(fs1, "Debug"));

    // Leaves the list view inside the file system that is about to fail over, so a move forced by
    // the failover shows among the events. This call itself is not recorded.
    QVATree_Currdir_Set(tree, child(fs1, "Stripe Groups"), nullptr, 0);
    QVAOp_StartStop_t r;
    memset(&r, 0, sizeof r);
    r.QVA_Action = QVAOP_FAILOVER;
    snprintf(r.TargName, sizeof r.TargName, "qvfs1");
    snprintf(r.Hostname, sizeof r.Hostname, "qvhost1");
    r.QVAObj = fs1;
    r.QVATree = tree;
    show("fail over qvfs1", QVA_OP_FAILOVER, fs1, &r, sizeof r);

    show("save recent connections", QVA_OP_SAVE, tree->QVAObj_Root, nullptr, 0);
    // Read back from the configuration directory to show what the save wrote.
    std::ifstream saved(conf + "/cfg.zrntadmin");
    std::cout << "-- cfg.zrntadmin\n" << saved.rdbuf() << std::flush;

    printf("== tree\n");
    print_tree(tree->QVAObj_Root, 0);
    // The tree goes before the library is torn down, and the manager stops last, so it is still
    // running while the tree is freed.
    QVATree_Free(&tree);
    QVAdmin_Teardown();
    fsm.Stop();
    // Only the directory made here is deleted. The negation and cast discard the result without a
    // warning about an unused value.
    if (own_root)
        (void)!system((std::string("rm -rf ") + root).c_str());
    return 0;
}
