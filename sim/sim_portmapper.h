// Stand-in port mapper: the authentication opening, manager look-up, and
// every request of the port-mapper record, answered from fixtures for
// services, disks, coordinators, proxies, client controls and host facts.
// Codes it is told to refuse, or does not know, get the "unknown code"
// answer, so senders fall back to older codes.
#pragma once
#include <netinet/in.h>
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "authlib/qvauth.h"
#include "include/dsklabel.h"
#include "libfsmcomm/fsmportmap.h"
#include "sim/sim_launcher.h"
#include "sim/sim_kclient.h"
#include "sim/simcore.h"

struct SimPmCall;

class SimPortMapper : public SimServer {
public:
    ~SimPortMapper() override
    {
        Stop();
        // Before the state its reapers report into goes.
        launcher.StopAll();
    }

    struct Manager {
        std::string name;
        in6_addr addr;          // mapped IPv4 or IPv6
        uint16_t port;
        int standby_replies;    // look-ups answered "stand-by" before "found"
    };
    // A registered service (manager, client, utility...). The name may carry
    // "@cluster/domain"; the service list splits it.
    struct Service {
        std::string name;
        std::string cluster;
        std::string addom;
        uint16_t type = 1;
        uint32_t pid = 0;
        uint16_t port = 0;
        in6_addr addr{};
        bool local = true;
        uint16_t is_managed = 0;
        uint16_t pri = 0;
        uint16_t flags = 0;
        LocalPortMap_t lpm{};
        bool has_lpm = false;
    };
    struct CoordEntry {
        std::vector<uint8_t> id;
        uint32_t flags = 0;
        std::vector<in6_addr> addrs;
    };
    struct Coord {
        std::string cluster, addom;
        std::vector<CoordEntry> entries;
    };
    // What a start or stop request does to the local run state of the
    // services it names: each step is taken once the stand-in's clock (the
    // seam clock of libutil/zrenv.h) has moved after_usec past the request.
    struct Step {
        uint64_t after_usec;
        uint16_t state;             // run state (FSM_STOPPED ...)
        int32_t exit_status = -1;   // with FSM_STOPPED: the exit status; -1 keeps the last one
    };
    struct Timeline {
        std::vector<Step> start;    // start and start once; none: launched and registered at once
        std::vector<Step> stop;     // stop and fail over; none: stopped at once
    };
    // Local flag of a service that has been launched since its last start request.
    static constexpr uint16_t LPM_LAUNCHED = 0x100;
    struct Pending {
        std::string name;
        uint64_t at;
        Step step;
    };

    // What the port mapper knows; guarded by the port mapper's lock while a
    // request handler runs.
    struct State {
        std::vector<Manager> managers;
        std::vector<Service> services;
        std::vector<zrfsdsklabel_t> disks;
        std::vector<Coord> coords;
        std::vector<ProxyConnectionState_t> proxies;
        std::vector<std::pair<in6_addr, std::string>> ids;
        struct Cctl {
            std::string fsname;
            uint64_t rights;
            uint32_t status;
        };
        std::vector<Cctl> cctls;
        std::vector<std::pair<in6_addr, uint16_t>> host_addrs;
        std::map<uint32_t, std::vector<uint8_t>> raw_replies;
        std::map<uint32_t, uint16_t> statuses;
        std::set<int> reg_fds;
        std::map<std::string, Timeline> timelines;
        std::vector<Pending> pending;   // steps not yet taken, in time order
        std::set<std::string> launched; // process names the launcher runs
        SimKcPortMapper kclient;        // what a kernel client is answered
        std::string platform_ssn = "SIM-SERIAL-0001";   // the platform serial number
    };

    // With a bin directory set, a start request for a process name without
    // a timeline runs its program (see sim_launcher.h): the service becomes
    // launched, registered when the program registers under its name, and
    // stopped with the program's exit status when it ends. A name whose
    // program cannot be run is not found.
    SimLauncher launcher;
    // The launcher's report that the program of a process name ended.
    void ProcessExited(const std::string &name, int exit_status);

    // A manager found by look-up; also a local service of type 1.
    void AddManager(const std::string &name, uint16_t port, int standby_replies = 0);
    void AddService(const Service &s);
    void AddDisk(const zrfsdsklabel_t &d);
    void AddCoord(const Coord &c);
    void AddProxy(const ProxyConnectionState_t &p);
    void AddId(const in6_addr &id, const std::string &name);
    // This host's client controls on a file system: the rights word and the
    // status word (0x2: controls configured for this client).
    void AddCctl(const std::string &fsname, uint64_t ctl, uint32_t status = 0x5A);
    void AddHostAddr(const in6_addr &a, uint16_t port);
    // A whole reply (from byte 0; the header is fixed up) for one code, in
    // place of the built one: malformed replies for decoder tests.
    void SetRawReply(uint32_t code, const std::vector<uint8_t> &reply);
    // Record status answered for a code, in place of the built one.
    void SetStatus(uint32_t code, uint16_t status);
    // How the services named `name` move after start and stop requests.
    void SetTimeline(const std::string &name, const Timeline &t);
    // A copy of the service entries as they stand now (steps due taken).
    std::vector<Service> Services();
    // Changes the state under the port mapper's lock (the fixtures of the
    // other request tables among them).
    void Edit(const std::function<void(State &)> &f);
    // Closes every registration connection from the port mapper's side.
    void DropRegistrations();
    size_t Registrations();

    // Require the token exchange with this secret line; empty: no secret.
    void SetSecret(const std::string &line);
    std::atomic<int> auth_successes{0};
    std::atomic<int> auth_failures{0};
    // Answer the opening with "no authentication needed" even with a secret.
    std::atomic<bool> waive_auth{false};

    std::atomic<uint32_t> disk_generation{1};
    // Rescan reads (ordinal 0) before the disk generation moves; -1 never.
    std::atomic<int> rescan_reads_until_change{-1};
    // Disk-list reads before the disk generation moves (once); -1 never.
    std::atomic<int> disk_reads_until_change{-1};
    std::atomic<uint32_t> ha_primary{1};
    // A pair's port mapper: the HA monitor's operation 4 makes this server
    // primary before it is answered.
    std::atomic<bool> primary_on_op4{false};
    std::atomic<uint32_t> cctl_generation{0};
    std::atomic<uint16_t> cctl_list_status{16};

protected:
    void Serve(int fd) override;

private:
    bool Authenticate(int fd, uint16_t code);
    std::vector<uint8_t> Answer(int fd, const std::vector<uint8_t> &req, uint16_t code);
    std::mutex pm_mu_;  // guards st_, key_ and have_key_
    State st_;
    QvfsSecretKey_t key_{};
    bool have_key_ = false;
};

// One request to the port mapper, as its handlers see it: the request
// decoded, and the reply being built. The reply's record starts as a copy of
// the request's; `tail` bytes go from `tail_at` on, and the reply is
// `length` bytes long.
struct SimPmCall {
    SimPortMapper &pm;
    SimPortMapper::State &st;
    int fd;
    uint16_t code;
    const std::vector<uint8_t> &raw;
    FsmPortMap in;
    FsmPortMap out;
    std::vector<uint8_t> tail;
    size_t tail_at = 0;
    size_t length = FSMPM_SIZE;
    bool keep_registration = false;
};

// A row of a request table of another file: false refuses the request.
struct SimPmHandler {
    uint16_t code;
    bool (*handler)(SimPmCall &);
};
struct SimPmTable {
    const SimPmHandler *rows;
    size_t count;
};
// Looked at after the port mapper's own table.
extern const SimPmTable SimPmKclientTable;      // sim_kclient.cpp
extern const SimPmTable SimPmProxyTable;        // sim_pxsrv.cpp
