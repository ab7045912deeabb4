// Stand-in manager: the admin-tap and client connect messages, and the
// administrative requests, answered from fixtures. Requests are rows of
// {code, handler} tables, one table per area, each in a file of its own
// (connects here and in sim_manager.cpp, administrative requests in
// sim_admin.cpp, real-time I/O in sim_rtio.cpp, the namespace in
// sim_namespace.cpp, the allocator in sim_alloc.cpp, the extended node
// requests in sim_xnode.cpp); the manager's notices join the same way. A
// kernel client's file-system request that no table takes is answered at
// once with its own body, so a client's request engine can be
// driven (and, through the core's scripted faults, held replies and
// Push, misled) before the manager keeps any state.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "libfsmcomm/fsmadmin.h"
#include "sim/sim_alloc.h"
#include "sim/sim_brl.h"
#include "sim/sim_kclient.h"
#include "sim/sim_namespace.h"
#include "sim/sim_notice.h"
#include "sim/sim_rtio.h"
#include "sim/sim_share.h"
#include "sim/sim_dmig.h"
#include "sim/sim_ingest.h"
#include "sim/sim_polhelp.h"
#include "sim/sim_xnode.h"
#include "sim/simcore.h"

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
    std::vector<ProxyIpInfo_t> proxy_regs;          // registrations and withdrawals as received
    std::vector<ATDskLabel_t> disks;
    // Quota records by kind (SimQuotaKind) and name; set requests add to
    // them. A record whose error is not 0 answers every request on it with
    // that error and is not changed by a set. With quotas_state other than
    // 1, every quota record request is answered "not enabled".
    std::map<std::string, ATQuotaRecRD_t> quota_records[4];
    uint32_t quotas_state = 1;
    uint32_t quota_error = 0;
    std::string rptpath = "/var/tmp/report";
    uint32_t brls_state = 0;
    uint32_t debug_flags = 0;
    uint32_t debug_accept_mask = 0xFFFFFFFFu;       // flags a set request takes
    // The manager's clock for latency probes, microseconds (0: the seam
    // clock); a probe is answered as received then and sent 10 later.
    uint64_t latency_clock_us = 0;
    std::string logpath = "/var/log/fsm";
    ATMetaDumpRD_t metadump{};
    ATFileCounts_t file_counts{};
    ATGetFsmInfo_t fsminfo{};
    std::vector<uint8_t> kelstat_data;
    // Class-2 types answered with this extended error instead.
    std::map<uint8_t, uint16_t> fail_type;
    SimKcManager kclient;           // a kernel client's handshake and file-system requests
    SimBrlState brl;                // byte-range locks (sim_brl.cpp)
    SimFlushState flush;            // cookie releases (sim_notice.cpp)
};

class SimManager;

// One request to the manager as its handlers see it.
struct SimMgrCall {
    SimManager &mgr;
    SimAdminFixtures &fx;           // locked while the handler runs
    const std::vector<uint8_t> &req;
    zrfsmsg_t h;
    int conn = -1;                  // the asking connection
};
// A row of a request table: the code is class << 8 | type; a row with a
// subtype takes only requests of that subtype. A row that answers with no
// bytes leaves the request to the rows after it.
struct SimMgrHandler {
    uint32_t code;
    std::vector<uint8_t> (*handler)(SimMgrCall &c);
    int32_t subtype = -1;
};
// The tables the manager answers from, in the order it looks.
struct SimMgrTable {
    const SimMgrHandler *rows;
    size_t count;
};
extern const SimMgrTable SimKclientTable;   // sim_kclient.cpp
extern const SimMgrTable SimConnectTable;
extern const SimMgrTable SimAdminTable;
extern const SimMgrTable SimRtioTable;
extern const SimMgrTable SimQuotaTable;
extern const SimMgrTable SimNamespaceTable;
extern const SimMgrTable SimAllocTable;     // sim_alloc.cpp
extern const SimMgrTable SimXnodeTable;     // sim_xnode.cpp
extern const SimMgrTable SimBrlTable;       // sim_brl.cpp
extern const SimMgrTable SimNoticeTable;    // sim_notice.cpp
extern const SimMgrTable SimDirblkTable;    // sim_dirblk.cpp
extern const SimMgrTable SimDmigTable;      // sim_dmig.cpp
extern const SimMgrTable SimExtapiTable;    // sim_extapi.cpp
extern const SimMgrTable SimIngestTable;    // sim_ingest.cpp
extern const SimMgrTable SimPolHelpTable;   // sim_polhelp.cpp
extern const SimMgrTable SimProxyRegTable;  // sim_pxsrv.cpp
// The allocator's one-way messages (the bandwidth-zone notice).
bool SimAllocOneWay(const zrfsmsg_t &h);
// The nodes the namespace freed give their space and attributes back.
void SimNamespaceDropFreed(SimMgrCall &c);
// The byte-range locks of the connection c.conn, which ended: its blocked
// requests go now, its locks once the lock resync time has passed.
void SimBrlConnectionEnded(SimMgrCall &c);

// The kinds of quota records.
enum SimQuotaKind { SIM_QUOTA_USER, SIM_QUOTA_GROUP, SIM_QUOTA_DIRSPACE, SIM_QUOTA_DIRFILES };

constexpr uint32_t SimMgrCode(uint8_t msgclass, uint8_t type) { return uint32_t{msgclass} << 8 | type; }
// The manager's keep-alive (class 0), and the client's one-way answer to it.
constexpr uint8_t SIM_FSM_KEEPALIVE = 13;

class SimManager : public SimServer {
public:
    SimManager()
    {
        ns_.SetSharing([this](uint64_t cookie, int conn) { return share.Sharing(cookie, conn); });
    }
    ~SimManager() override { Stop(); }
    std::atomic<uint32_t> capabilities{FSM_CAPS_DEFAULT};
    static constexpr uint32_t FSM_CAPS_DEFAULT = 0x23;
    SimRtio rtio;                   // real-time I/O (sim_rtio.h)
    SimAlloc alloc;                 // stripe groups, extents, reservations, quotas (sim_alloc.h)
    SimXnode xnode;                 // extended attributes, descriptors, representations (sim_xnode.h)
    SimDmig dmig;                   // data-management requests and client events (sim_dmig.h)
    SimIngest ingest;               // ingest parameters and event commands (sim_ingest.h)
    SimPolHelp polhelp;             // the directory dump's event directory (sim_polhelp.h)
    SimShare share;                 // which clients hold each file open; revokes (sim_share.h)

    // Runs after every answered request and every client's end, with no
    // other request under way, before the answer leaves: false drops the
    // connection unanswered (what the request did could not be kept).
    // Set before Start.
    void SetKeeper(std::function<bool()> keep) { keeper_ = std::move(keep); }

    // Notices that may wait for one client before it is cut off (its
    // connection shut down, as a client that reads nothing more).
    static constexpr size_t kOutboxLimit = 65536;
    void SetOutboxLimit(size_t n) { outbox_limit_.store(n); }

    // Answered requests counted into simcounts::kSlots counters (see
    // sim/sim_counts.h), which may lie in memory other processes read.
    // Set before Start.
    void CountInto(uint64_t *slots) { counts_ = slots; }

    void SetFixtures(const SimAdminFixtures &f);
    SimAdminFixtures Fixtures();    // as they are now (set requests change them)
    SimNamespace &Namespace() { return ns_; }

protected:
    void Serve(int fd) override;

private:
    // A client reads its answers and the notices of other clients' changes
    // in the order the changes were made here, so that an older picture of
    // a node never arrives after a newer one. Each connection has an outbox
    // in that order: notices ready to go and the place of the answer being
    // made. The connection's own thread writes the notices before its
    // answer, then the answer; the outbox's writer writes those that come
    // while no answer is being made. So no thread ever waits for a client
    // other than its own: one that reads nothing holds up only its own
    // writer, and is cut off once more notices than the limit wait for it.
    std::vector<uint8_t> Answer(const std::vector<uint8_t> &req, const zrfsmsg_t &h, int conn);
    std::vector<uint8_t> AnswerLocked(const std::vector<uint8_t> &req, const zrfsmsg_t &h, int conn);
    // Queues the place of connection answer's answer (none when -1) and the
    // notices, in the order of the changes (fx_mu_ held).
    void Queue(int answer, std::vector<std::pair<int, std::vector<uint8_t>>> notices);
    // fd's answer sent with `send` (its place given up when send is empty),
    // after the notices queued before it: what send did.
    bool Deliver(int fd, const std::function<bool()> &send);
    // The outbox's writer: notices queued while fd's thread makes no answer.
    void WriteNotices(int fd, uint64_t gen);
    struct Outbox;
    // Writes the head of fd's outbox (order_mu_ held in g, let go while it
    // writes): a notice, or the answer with `send` (its place given up when
    // send is empty). What send did; true for a notice.
    bool WriteHead(std::unique_lock<std::mutex> &g, int fd, Outbox &o, const std::function<bool()> &send);
    // Node-change notices of what the last namespace request changed, to
    // every kernel client connection but the asking one, taken as they are
    // now.
    std::vector<std::pair<int, std::vector<uint8_t>>> NoticesOf(int conn);
    void Notify(int conn);
    // Reads one message of fd into buf and does what it asks: false when
    // the connection is to end.
    bool ServeOne(int fd, std::vector<uint8_t> &buf);
    void Forget(int fd);
    std::mutex kc_mu_;  // guards kclients_
    std::set<int> kclients_;        // connections that sent node operations
    static bool IsAnswer(const zrfsmsg_t &h);
    bool Keep();
    std::function<bool()> keeper_;
    uint64_t *counts_ = nullptr;
    struct Out {
        bool reply = false;     // the place of the connection's answer
        std::vector<uint8_t> bytes;
    };
    struct Outbox {
        uint64_t gen = 0;       // the connection's, against a reused descriptor
        bool draining = false;  // a thread is writing its head
        bool cut = false;       // too many notices waited: shut down
        bool stop = false;      // the connection ends: the writer stops
        size_t notices = 0;     // in q
        std::deque<Out> q;
        std::condition_variable cv;     // draining, q or stop changed
        std::thread writer;     // started with the first notice
    };
    std::mutex order_mu_;       // guards out_; taken after fx_mu_
    // One per connection being served, kept until its writer has ended.
    std::map<int, std::unique_ptr<Outbox>> out_;
    uint64_t order_gen_ = 0;
    std::atomic<size_t> outbox_limit_{kOutboxLimit};
    std::mutex fx_mu_;  // guards fx_; held while a request is answered
    SimAdminFixtures fx_;
    SimNamespace ns_;
};
