// Stand-ins for the servers outside this system: the alternate port map, the
// port mapper and the manager. Real TCP servers on loopback, started
// in-process by tests (ephemeral ports) or as the standalone programs of the
// demo. Each can be scripted per request code and records every message.
// Test and demo tools only; never installed.
#pragma once
#include <netinet/in.h>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <map>
#include "authlib/qvauth.h"
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmadmin.h"
#include "fsmlib/dsklabel.h"
#include "libfsmcomm/fsmportmap.h"

enum SimAction {
    SIM_ANSWER = 0,     // normal reply
    SIM_REFUSE,         // header status 255, extended error 1: "unknown code"
    SIM_DELAY,          // reply after delay_ms
    SIM_DROP,           // no reply; the connection stays open
    SIM_SHORT,          // half the reply, then close
    SIM_OVERSIZE,       // the reply with extra bytes behind it (length says so)
    SIM_CLOSE,          // close without a reply
    SIM_BADMAGIC,       // a reply whose header does not begin with the magic
    SIM_HALFHEADER,     // 12 header bytes, then silence with the connection open
    SIM_FAIL_NOERR,     // header status 7, extended error 0
    SIM_HEADER_ONLY,    // a successful reply of the bare 24-byte header
};

// A reply header (flags: reply; class, type, subtype and cookie of the
// request) in front of a zeroed body, len bytes in all.
std::vector<uint8_t> SimReplyFrame(const uint8_t *req, size_t len);

// Writes `line` to `path` through a temporary file and a rename, so that a
// script waiting for the file never reads half of it. false on failure.
bool SimWritePortFile(const char *path, const std::string &line);

struct SimRule {
    uint32_t code;      // port mapper: record type; manager: class << 8 | type
    SimAction action;
    int delay_ms;
    int times;          // requests it applies to; -1 for all
};

// One message as received.
struct SimMsg {
    uint32_t code;
    uint8_t msgclass;
    uint8_t type;
    bool raw;                   // no header magic (port-mapper raw records)
    std::string name;           // fsmname of a port-mapper record
    std::vector<uint8_t> bytes;
};

class SimServer {
public:
    virtual ~SimServer();
    // Listens on 127.0.0.1:port (0: an ephemeral port). 0 or -1.
    int Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return port_; }

    void AddRule(uint32_t code, SimAction action, int times = -1, int delay_ms = 0);
    void ClearRules();
    std::vector<SimMsg> Messages();
    size_t Connections() const { return accepted_.load(); }

protected:
    virtual void Serve(int fd) = 0;
    // Takes the action for a code, counting down its uses.
    SimAction Action(uint32_t code, int *delay_ms);
    void Record(SimMsg m);
    // Blocking exact read that gives up when the server stops. Bytes read.
    size_t ReadFull(int fd, void *buf, size_t n);
    bool Stopping() const { return stop_.load(); }
    // Sends a reply as the rule for code says; false when the connection
    // must end.
    bool SendScripted(int fd, uint32_t code, std::vector<uint8_t> reply);

private:
    void AcceptLoop();
    int lfd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    std::thread acceptor_;
    std::mutex mu_;     // guards everything below
    std::vector<SimRule> rules_;
    std::vector<SimMsg> log_;
    std::vector<std::thread> conns_;
    std::vector<int> conn_fds_;
};

// Alternate port map: greets, then answers the port of "ZRFS" version 47.
class SimAltPmap : public SimServer {
public:
    std::atomic<uint32_t> pm_port{0};           // answered for "ZRFS"/47/6
    std::atomic<uint32_t> greeting_kind{1};
    std::atomic<uint32_t> greeting_param0{1};
    std::atomic<bool> greet{true};              // false: never greet
    std::atomic<uint32_t> reply_kind{3};

protected:
    void Serve(int fd) override;
};

// Port mapper: authentication opening, manager look-up, and every request of
// the port-mapper record with fixtures for services, disks, coordinators,
// proxies, client controls and host facts. Codes it is told to refuse (or
// does not know) get the "unknown code" answer, so senders fall back.
class SimPortMapper : public SimServer {
public:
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
    // A manager found by look-up; also a local service of type 1.
    void AddManager(const std::string &name, uint16_t port, int standby_replies = 0);
    void AddService(const Service &s);
    void AddDisk(const zrfsdsklabel_t &d);
    void AddCoord(const Coord &c);
    void AddProxy(const ProxyConnectionState_t &p);
    void AddId(const in6_addr &id, const std::string &name);
    void AddCctl(const std::string &fsname, uint64_t ctl);
    void AddHostAddr(const in6_addr &a, uint16_t port);
    // A whole reply (from byte 0; the header is fixed up) for one code, in
    // place of the built one: malformed replies for decoder tests.
    void SetRawReply(uint32_t code, const std::vector<uint8_t> &reply);
    // Record status answered for a code, in place of the built one.
    void SetStatus(uint32_t code, uint16_t status);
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
    std::atomic<uint32_t> ha_primary{1};
    std::atomic<uint32_t> cctl_generation{0};
    std::atomic<uint16_t> cctl_list_status{16};

protected:
    void Serve(int fd) override;

private:
    std::vector<uint8_t> Lookup(const uint8_t *rec, uint16_t code);
    // Builds the reply to a request of the record; empty: refuse it.
    std::vector<uint8_t> Answer(int fd, const std::vector<uint8_t> &req, uint16_t code, bool *keep_reg);
    std::vector<uint8_t> ListEntry(const uint8_t *req, uint16_t code, bool local);
    std::vector<uint8_t> Disks(const uint8_t *req, uint16_t code);
    std::vector<uint8_t> SvcList(const std::vector<uint8_t> &req, bool local);
    std::vector<uint8_t> CoordList(const uint8_t *req);
    std::vector<uint8_t> IdList(const uint8_t *req);
    std::vector<uint8_t> NssCctls(const uint8_t *req, uint16_t code);
    std::mutex pm_mu_;  // guards everything below
    std::vector<Manager> managers_;
    std::vector<Service> services_;
    std::vector<zrfsdsklabel_t> disks_;
    std::vector<Coord> coords_;
    std::vector<ProxyConnectionState_t> proxies_;
    std::vector<std::pair<in6_addr, std::string>> ids_;
    std::vector<std::pair<std::string, uint64_t>> cctls_;
    std::vector<std::pair<in6_addr, uint16_t>> host_addrs_;
    std::map<uint32_t, std::vector<uint8_t>> raw_replies_;
    std::map<uint32_t, uint16_t> statuses_;
    std::vector<int> reg_fds_;
    QvfsSecretKey_t key_{};
    bool have_key_ = false;
};

// What the stand-in manager answers to administrative requests. Lists are
// indexed by the request's ordinal; an ordinal past the end is answered
// "not found" (ENOENT), which ends the client and proxy walks.
struct SimAdminFixtures {
    VfsFsStatRD_t fsstat{};
    std::vector<ATGetDeviceNameRD_t> devices;
    std::vector<ATGetPartitionV2RD_t> partitions;
    std::vector<std::vector<uint64_t>> natkeys;     // by stripe group
    std::vector<ATQosRD_t> qos;                     // by stripe group
    std::vector<ATQosClntStat_t> qos_clients;
    std::vector<ATWhoRDv2_t> clients;               // the older list is made from these
    // Proxies in the manager's order: request id k gets entry k and the next
    // id k + 1. A request with a generation other than proxy_gen (after the
    // first of a walk) is answered with an all-zero address, as is each of
    // the first proxy_zero_replies requests.
    std::vector<ATProxyRD_t> proxies;
    uint32_t proxy_gen = 1;
    int proxy_zero_replies = 0;
    std::vector<ATDskLabel_t> disks;
    std::map<std::string, ATQuotaRecRD_t> quota_records;   // set requests add to it
    uint32_t quotas_state = 1;
    uint32_t quota_error = 0;
    std::string rptpath = "/var/tmp/report";
    uint32_t brls_state = 0;
    uint32_t debug_flags = 0;
    uint32_t debug_accept_mask = 0xFFFFFFFFu;       // flags a set request takes
    std::string logpath = "/var/log/fsm";
    ATMetaDumpRD_t metadump{};
    ATFileCounts_t file_counts{};
    ATGetFsmInfo_t fsminfo{};
    std::vector<uint8_t> kelstat_data;
    // Class-2 types answered with this extended error instead.
    std::map<uint8_t, uint16_t> fail_type;
};

// Manager: the admin-tap and client connect messages, and the
// administrative requests, answered from fixtures.
class SimManager : public SimServer {
public:
    std::atomic<uint32_t> capabilities{FSM_CAPS_DEFAULT};
    static constexpr uint32_t FSM_CAPS_DEFAULT = 0x23;

    void SetFixtures(const SimAdminFixtures &f);
    SimAdminFixtures Fixtures();    // as they are now (set requests change them)

protected:
    void Serve(int fd) override;

private:
    // The reply to a class-2 request other than the connect.
    std::vector<uint8_t> AdminReply(const std::vector<uint8_t> &req, const zrfsmsg_t &h);
    std::mutex fx_mu_;  // guards fx_
    SimAdminFixtures fx_;
};
