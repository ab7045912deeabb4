// Stand-in manager for the demo.
//   sim_fsmd [--port N] [--caps N] [--portfile PATH] [--demo-fixtures] [--disk NAME=SECTORS]...
// --demo-fixtures: a small file system with clients, proxies, a stripe group
// of two disks and a quota for the administrative requests.
// --disk: a disk of 512-byte sectors for kernel clients to mount, each its
// own stripe group of 4 KiB blocks after a 1 MiB label area; the file
// system's root is the stand-in namespace's.
// --dm-word NAME=EVENTS: files created with that name get that DM word.
// --dm-answers E,...: the errors client data-management events get, in turn.
// --dm-forward SOCKET: client events go to the local data-management
// manager process listening there (sim_dmmgr -l), which writes them to the
// sessions; each is answered with its outcome.
// --dm-hold FIFO: each event's answer waits for a byte on that FIFO.
// --event-dir: the event directory the directory dump writes into.
// --kclient-caps: capability bits added to those kernel clients are told.
// --client N: host qvhostN (identifier 127.0.0.N) is an active client in the
// client list.
// A kernel client's create of a regular file also opens it for the client;
// --plain-create: it does not (the client sends an open of its own).
// --reserve BYTES: the space each client may reserve on every stripe group
// (none by default, so that writes into new space allocate at once).
// --brl-resync SECS: how long the record locks of a client whose connection
// ended are kept for it to restore (the file system's default, 20, if not
// given); then they go.
// --state-dir DIR: what the manager acknowledged is kept in DIR and taken
// up again at start, so that it survives a kill (see sim/sim_store.h);
// without it the manager starts empty each time.
// Kernel clients are told that the superuser keeps its rights on the file
// system, as a site's manager tells them by default; --no-suops: they are
// not (root is then an ordinary user but for its capabilities).
// --counts FILE: the requests answered are counted by kind in FILE (made
// anew), which others read while the manager runs (sim/sim_counts.h).
// Times of nodes come from this machine's clock.
// Writes its port to the port file once listening; runs until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include "sim/sim.h"
#include "sim/sim_counts.h"
#include "sim/sim_dmmgr.h"
#include "sim/sim_namespace.h"
#include "sim/sim_store.h"

static SimAdminFixtures DemoFixtures()
{
    SimAdminFixtures f;
    f.fsstat.flags = VFSFSSTAT_FLAG_PARTITION_V2;
    f.fsstat.clients = 3;
    f.fsstat.partgroups = 1;
    f.fsstat.fsblocksize = 4096;
    f.fsstat.total_blocks = 262144;
    f.fsstat.blocks_free = 200000;
    f.fsstat.nodes_configured = 4096;
    f.fsstat.nodes_free = 3000;
    ATGetPartitionV2RD_t p = {};
    p.total_blocks = 262144;
    p.rsvd_blocks = 1024;
    p.free_blocks = 200000;
    p.num_disks = 2;
    snprintf(p.partname, sizeof p.partname, "DataFiles");
    f.partitions = {p};
    for (uint32_t i = 0; i < 2; i++) {
        ATGetDeviceNameRD_t d = {};
        d.uniqid = 0xD15C0000u + i;
        d.sectors = 1048576;
        d.stripenum = i;
        d.connect_count = 3;
        snprintf(d.fsmname, sizeof d.fsmname, "data%u", i);
        snprintf(d.devname, sizeof d.devname, "/dev/sim%u", i + 1);
        snprintf(d.unittypename, sizeof d.unittypename, "SIM VIRTUAL DISK");
        f.devices.push_back(d);
    }
    const char *builds[] = {"manager host", "client host a", "client host b", "gone host"};
    for (uint8_t i = 0; i < 4; i++) {
        ATWhoRDv2_t c = {};
        c.flags = i == 3 ? 0 : 1;
        c.ncpus = 4u + i;
        c.hashed_id = 0xC0FFEE00u + i;
        c.remote_addr.s6_addr[10] = c.remote_addr.s6_addr[11] = 0xff;
        c.remote_addr.s6_addr[12] = 127;
        c.remote_addr.s6_addr[15] = static_cast<uint8_t>(1 + i);
        snprintf(c.build_str, sizeof c.build_str, "%s", builds[i]);
        f.clients.push_back(c);
    }
    for (uint8_t id : {7, 2}) {
        ATProxyRD_t x = {};
        x.pxid[15] = id;
        x.pxipaddr = f.clients[1].remote_addr;
        x.pxport = 5000u + id;
        x.windowsize = 65536;
        f.proxies.push_back(x);
    }
    f.proxy_gen = 3;
    ATQuotaRecRD_t q = {};
    q.quotas_state = 1;
    q.hardlimit = 1 << 30;
    q.softlimit = 1 << 29;
    q.timelimit = 3600;
    q.cursize = 12345678;
    snprintf(q.name, sizeof q.name, "alice");
    f.quota_records[SIM_QUOTA_USER]["alice"] = q;
    return f;
}
// The statistics flag that grants the superuser its rights on the mount.
constexpr uint32_t kSuperuserOps = 0x1;

// What a kernel client's mount is told of a file system over these disks.
static void KclientDisks(SimAdminFixtures *f, const std::vector<std::pair<std::string, uint64_t>> &disks, bool suops)
{
    f->kclient.root_cookie = SimNamespace::kRoot;
    // Quotas are on (flags 0x80) and directory quotas announced (bit 41).
    f->kclient.caps |= 1ull << 41;
    // Removes and renames answer with the attributes they leave (bit 14):
    // a client learns that a file it holds open has no name left.
    f->kclient.caps |= 1ull << 14;
    VfsFsStatV3RD_t &s = f->kclient.stat;
    s.size = 144;
    s.flags = 0x80 | 0x100 | (suops ? kSuperuserOps : 0);
    s.partgroups = static_cast<uint32_t>(disks.size());
    s.fsblocksize = 4096;
    s.mbufsize = 65536;
    s.nodes_configured = 500000;
    s.nodes_free = 499000;
    s.fstat_epoch = 0x5f5e1000ull;
    f->kclient.groups.clear();
    for (size_t i = 0; i < disks.size(); i++) {
        uint64_t blocks = (disks[i].second * 512 - 1048576) / 4096;
        f->kclient.groups.push_back(SimKcGroup(("sg" + std::to_string(i)).c_str(), blocks, blocks));
        s.total_blocks += blocks;
        s.blocks_free += blocks;
        ATGetDeviceNameRD_t d = {};
        d.uniqid = 0xD15C0000u + static_cast<uint32_t>(i);
        d.sectors = disks[i].second / 2;
        d.partgroup = static_cast<uint32_t>(i);
        snprintf(d.fsmname, sizeof d.fsmname, "%s", disks[i].first.c_str());
        f->devices.push_back(d);
    }
}

int main(int argc, char **argv)
{
    SimManager fsm;
    int port = 0;
    const char *portfile = nullptr;
    std::vector<std::pair<std::string, uint64_t>> disks;
    bool dm_log = false;
    std::vector<uint16_t> dm_answers;
    int dm_hold = -1;
    std::string dm_forward;
    uint64_t kclient_caps = 0;
    long brl_resync = -1;
    std::vector<int> listed_clients;
    bool open_on_create = true;
    std::string state_dir;
    std::string counts_file;
    bool suops = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--port" && v) {
            port = atoi(v);
            i++;
        } else if (a == "--caps" && v) {
            fsm.capabilities = static_cast<uint32_t>(strtoul(v, nullptr, 0));
            i++;
        } else if (a == "--demo-fixtures") {
            fsm.SetFixtures(DemoFixtures());
        } else if (a == "--portfile" && v) {
            portfile = v;
            i++;
        } else if (a == "--disk" && v) {
            std::string m = v;
            size_t eq = m.find('=');
            char *end = nullptr;
            uint64_t sectors = eq == std::string::npos ? 0 : strtoull(m.c_str() + eq + 1, &end, 0);
            // At least the label area and one stripe of the group.
            if (sectors < 4096 || *end != '\0') {
                fprintf(stderr, "sim_fsmd: --disk NAME=SECTORS (at least 4096 sectors)\n");
                return 2;
            }
            disks.emplace_back(m.substr(0, eq), sectors);
            i++;
        } else if (a == "--dm-word" && v) {
            std::string m = v;
            size_t eq = m.find('=');
            char *end = nullptr;
            unsigned long events = eq == std::string::npos ? 0 : strtoul(m.c_str() + eq + 1, &end, 0);
            if (eq == std::string::npos || eq == 0 || *end != '\0') {
                fprintf(stderr, "sim_fsmd: --dm-word NAME=EVENTS\n");
                return 2;
            }
            fsm.Namespace().EventsOnCreate(m.substr(0, eq), static_cast<uint32_t>(events));
            dm_log = true;
            i++;
        } else if (a == "--dm-hold" && v) {
            // Each event's answer waits (at most 30 s) for one byte written
            // to this FIFO, so that a test can act while it is pending.
            dm_hold = open(v, O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (dm_hold < 0) {
                perror("sim_fsmd: --dm-hold FIFO");
                return 2;
            }
            dm_log = true;
            i++;
        } else if (a == "--dm-answers" && v) {
            // The errors the client's data-management events get, in order;
            // 0 once they are used up.
            std::string m = v;
            for (size_t at = 0; at <= m.size();) {
                size_t comma = m.find(',', at);
                std::string one = m.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                char *end = nullptr;
                unsigned long e = strtoul(one.c_str(), &end, 0);
                if (one.empty() || *end != '\0' || e > 0xffff) {
                    fprintf(stderr, "sim_fsmd: --dm-answers ERROR[,ERROR]...\n");
                    return 2;
                }
                dm_answers.push_back(static_cast<uint16_t>(e));
                if (comma == std::string::npos)
                    break;
                at = comma + 1;
            }
            dm_log = true;
            i++;
        } else if (a == "--dm-forward" && v) {
            dm_forward = v;
            dm_log = true;
            i++;
        } else if (a == "--kclient-caps" && v) {
            // Capability bits added to what kernel clients are told.
            kclient_caps = strtoull(v, nullptr, 0);
            i++;
        } else if (a == "--event-dir" && v) {
            // Where the directory dump (event command 6) writes its files.
            std::lock_guard<std::mutex> g(fsm.polhelp.mu);
            fsm.polhelp.event_dir = v;
            i++;
        } else if (a == "--client" && v) {
            int n = atoi(v);
            if (n < 1 || n > 254) {
                fprintf(stderr, "sim_fsmd: --client N (1-254)\n");
                return 2;
            }
            listed_clients.push_back(n);
            i++;
        } else if (a == "--plain-create") {
            open_on_create = false;
        } else if (a == "--reserve" && v) {
            fsm.alloc.SetGranted(strtoull(v, nullptr, 0));
            i++;
        } else if (a == "--brl-resync" && v) {
            char *end = nullptr;
            long secs = strtol(v, &end, 10);
            if (end == v || *end != 0 || secs < 0 || secs > 60) {
                fprintf(stderr, "sim_fsmd: --brl-resync SECS (0-60)\n");
                return 2;
            }
            brl_resync = secs;
            i++;
        } else if (a == "--state-dir" && v) {
            state_dir = v;
            i++;
        } else if (a == "--counts" && v) {
            counts_file = v;
            i++;
        } else if (a == "--no-suops") {
            suops = false;
        } else {
            fprintf(stderr, "usage: sim_fsmd [--port N] [--caps N] [--portfile PATH] [--demo-fixtures] "
                            "[--disk NAME=SECTORS] [--dm-word NAME=EVENTS] [--dm-answers ERROR,...] "
                            "[--dm-forward SOCKET] [--dm-hold FIFO] [--event-dir DIR] [--kclient-caps N] "
                            "[--reserve BYTES] [--brl-resync SECS] [--state-dir DIR] [--counts FILE] "
                            "[--no-suops]...\n");
            return 2;
        }
    }
    if (!disks.empty()) {
        SimAdminFixtures f = fsm.Fixtures();
        KclientDisks(&f, disks, suops);
        f.kclient.caps |= kclient_caps;
        fsm.SetFixtures(f);
    }
    if (brl_resync >= 0) {
        SimAdminFixtures f = fsm.Fixtures();
        f.brl.resync_us = static_cast<uint64_t>(brl_resync) * 1000000;
        fsm.SetFixtures(f);
    }
    if (!listed_clients.empty()) {
        SimAdminFixtures f = fsm.Fixtures();
        for (int n : listed_clients) {
            ATWhoRDv2_t w{};
            w.id.s6_addr[10] = w.id.s6_addr[11] = 0xff;
            w.id.s6_addr[12] = 127;
            w.id.s6_addr[15] = static_cast<uint8_t>(n);
            w.remote_addr = w.id;
            w.flags = WHO_FLAG_ACTIVE;
            f.clients.push_back(w);
        }
        fsm.SetFixtures(f);
    }
    if (dm_log) {
        // Each client event on the output (its bit and its record in hex),
        // then the next answer: the scripted one, else the local manager
        // process's.
        auto answers = std::make_shared<std::deque<uint16_t>>(dm_answers.begin(), dm_answers.end());
        auto lock = std::make_shared<std::mutex>();
        fsm.dmig.Forward([&fsm, answers, lock, dm_hold, dm_forward](const std::vector<uint8_t> &msg) -> uint16_t {
            std::vector<SimDmigEvent> evs = fsm.dmig.Events();
            uint16_t err = 0;
            bool scripted = dm_forward.empty();
            {
                std::lock_guard<std::mutex> g(*lock);
                if (!answers->empty()) {
                    err = answers->front();
                    answers->pop_front();
                    scripted = true;
                }
            }
            // The hand-over waits for a session: no lock held meanwhile.
            if (!scripted)
                err = SimDmHandOver(dm_forward, msg);
            std::lock_guard<std::mutex> g(*lock);
            std::string hex;
            char two[3];
            for (uint8_t b : evs.back().data) {
                snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
            printf("sim_fsmd: dm event %d data %s answer %u\n", evs.back().event, hex.c_str(), err);
            fflush(stdout);
            if (dm_hold >= 0) {
                pollfd p = {dm_hold, POLLIN, 0};
                char c;
                if (poll(&p, 1, 30000) == 1)
                    (void)!read(dm_hold, &c, 1);
            }
            return err;
        });
    }
    SimBlockStopSignals();
    fsm.KeepBodies(false);  // only what arrived is told at exit
    fsm.Namespace().OpenOnCreate(open_on_create);
    std::unique_ptr<SimStore> store;
    if (!state_dir.empty()) {
        store = std::make_unique<SimStore>(state_dir);
        std::string why;
        if (!store->Load(fsm, &why)) {
            fprintf(stderr, "sim_fsmd: %s\n", why.c_str());
            return 1;
        }
        SimStore *st = store.get();
        fsm.SetKeeper([st, &fsm] {
            std::string err;
            if (st->Save(fsm, &err))
                return true;
            fprintf(stderr, "sim_fsmd: cannot keep the tables: %s\n", err.c_str());
            return false;
        });
    }
    if (!counts_file.empty()) {
        int fd = open(counts_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        void *p = fd >= 0 && ftruncate(fd, simcounts::kBytes) == 0
                      ? mmap(nullptr, simcounts::kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
        if (fd >= 0)
            close(fd);
        if (p == MAP_FAILED) {
            perror("sim_fsmd: counts file");
            return 1;
        }
        fsm.CountInto(static_cast<uint64_t *>(p));
    }
    fsm.Namespace().RealClock(true);
    if (fsm.Start(static_cast<uint16_t>(port)) != 0) {
        perror("sim_fsmd: listen");
        return 1;
    }
    printf("sim_fsmd: manager on 127.0.0.1:%u\n", fsm.Port());
    fflush(stdout);
    if (portfile && !SimWritePortFile(portfile, std::to_string(fsm.Port()) + "\n"))
        return 1;
    SimWaitStopSignal();
    fsm.Stop();
    auto msgs = fsm.Messages();
    printf("sim_fsmd: %zu messages received:", msgs.size());
    for (auto &m : msgs)
        printf(" class %u type %u;", m.msgclass, m.type);
    printf("\n");
    return 0;
}
