// The core shared by the stand-in servers: a loopback TCP listener with one
// thread per connection (finished threads are joined as new connections
// arrive), the record of every message received, and the scripted faults a
// test can put on a request code. Each stand-in (sim_altpmap.h,
// sim_portmapper.h, sim_manager.h) serves its connections on top of it and
// answers requests from a {code, handler} table.
// Test and demo tools only; never installed.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "include/zrfsmsg.h"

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
    SIM_DUPLICATE,      // the reply twice
    SIM_WRONG_COOKIE,   // the reply with a cookie nobody sent
    SIM_SHORTLEN,       // a bare header whose length is below a header's
    SIM_HUGE,           // a bare header claiming the largest length there is
    SIM_BUSY,           // a bare header with status 255, extended error 6: busy, send again
    SIM_SPLIT,          // the header and half the body now, the rest held (ReleaseHeld)
};

// A reply header (flags: reply; class, type, subtype and cookie of the
// request) in front of a zeroed body, len bytes in all.
std::vector<uint8_t> SimReplyFrame(const uint8_t *req, size_t len);
// A failed reply of len bytes (the bare header unless more is given) with
// the given status and extended error.
std::vector<uint8_t> SimFailReply(const uint8_t *req, uint8_t status, uint16_t exterr,
                                  size_t len = ZRFSMSG_HDR_SIZE);
// Sets the header's length to the reply's size (after the body grew or shrank).
void SimFixLength(std::vector<uint8_t> &reply);

// Writes `line` to `path` through a temporary file and a rename, so that a
// script waiting for the file never reads half of it. false on failure.
bool SimWritePortFile(const char *path, const std::string &line);

// Connections a stand-in chose to leave unanswered (a dropped reply, half a
// header, a withheld greeting), named by the client's port: a test's fake
// clock may move to a wait's limit at once for them instead of waiting for
// real time. A connection is forgotten when its serving ends.
void SimMarkSilent(int fd);
bool SimIsSilentPeer(uint16_t client_port);

// A standalone stand-in stops on SIGTERM or SIGINT. Block them before any
// server thread starts (threads inherit the mask), then wait for one: a
// stop sent to the process can then never land on a thread no one waits on.
void SimBlockStopSignals();
void SimWaitStopSignal();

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
    uint64_t seq = 0;           // order of arrival among all stand-ins of the process
};

class SimServer {
public:
    virtual ~SimServer();
    // Listens on addr:port (addr an IPv4 text, null for 127.0.0.1; other
    // loopback addresses stand for other hosts; port 0: an ephemeral port).
    // 0 or -1.
    int Start(uint16_t port = 0, const char *addr = nullptr);
    // Stops (ending every connection) and listens again on another
    // ephemeral port, keeping rules, fixtures and the message record, as a
    // server restarted elsewhere would. 0 or -1.
    int Restart(const char *addr = nullptr);
    void Stop();
    uint16_t Port() const { return port_; }

    void AddRule(uint32_t code, SimAction action, int times = -1, int delay_ms = 0);
    void ClearRules();
    // Uses left of the rules for code (-1: one applies to all): a test
    // knows which request took a rule once it is used up.
    int RuleUsesLeft(uint32_t code);
    std::vector<SimMsg> Messages();
    // Off: the record keeps what each message was, not its bytes (a
    // long-running stand-in nobody reads bodies from).
    void KeepBodies(bool on) { keep_bodies_.store(on); }
    size_t Connections() const { return accepted_.load(); }
    // Connection threads not yet joined: running, or finished and waiting
    // for the next connection to join them.
    size_t ThreadsHeld();
    // Connections whose serving has begun, in all.
    size_t ConnectionsServed();
    // Pushes under way (written, or waiting to be) to live connections.
    size_t Writing();

    // While on, scripted replies wait, with the fault scripted for them,
    // until ReleaseHeld carries them out (oldest or newest first); the
    // number carried out. Replies to connections that have ended are dropped.
    void HoldReplies(bool on);
    size_t Held();
    size_t ReleaseHeld(bool newest_first = false);
    // Sends a message of the server's own (one the peer did not ask for) on
    // the newest open connection; false without one.
    bool Push(const std::vector<uint8_t> &msg);
    // The same on the connection served on fd; false once it has ended.
    bool PushTo(int fd, const std::vector<uint8_t> &msg);

protected:
    virtual void Serve(int fd) = 0;
    // Takes the action for a code, counting down its uses.
    SimAction Action(uint32_t code, int *delay_ms);
    void Record(SimMsg m);
    bool KeepsBodies() const { return keep_bodies_.load(std::memory_order_relaxed); }
    // Blocking exact read; ends early when the peer closes or the server
    // stops. Bytes read.
    size_t ReadFull(int fd, void *buf, size_t n);
    // Reads one message: its header, then the length the header gives, or
    // raw_size bytes in all when the first bytes are not the magic (0: such
    // a message ends the connection). false when the connection must end.
    bool ReadMessage(int fd, std::vector<uint8_t> &buf, zrfsmsg_t *h, bool *framed, size_t raw_size);
    // Messages never interleave: one is written at a time.
    bool SendAll(int fd, const void *p, size_t n);
    bool Stopping() const { return stop_.load(); }
    // Sends a reply as the rule for code says; false when the connection
    // must end.
    bool SendScripted(int fd, uint32_t code, std::vector<uint8_t> reply);

private:
    struct Conn {
        std::thread thread;
        int fd;
        // Other threads writing to the connection with mu_ let go: it
        // stays open (and in live_) until they are done.
        int writers = 0;
    };
    struct HeldReply {
        uint64_t conn;
        int fd;
        SimAction action;
        int delay_ms;
        std::vector<uint8_t> reply;
    };
    void AcceptLoop();
    void Reap();
    // Carries out an action on a reply; false when the connection must end.
    // What an action holds back for later is left in rest.
    bool Perform(int fd, SimAction action, int delay_ms, std::vector<uint8_t> &reply, std::vector<uint8_t> *rest);
    // Messages on one descriptor never interleave: each is written under
    // the descriptor's lock of these (chosen by its number), so that
    // connections send side by side. A connection's descriptor is closed
    // under its lock too: a sender holding it writes to a live descriptor.
    // Taken after mu_, never before it.
    static constexpr size_t kWriteLocks = 64;
    std::mutex wmu_[kWriteLocks];
    std::mutex &WriteLock(int fd) { return wmu_[static_cast<size_t>(fd) % kWriteLocks]; }
    // Writes msg on a live connection: mu_ held on entry (it found the
    // connection) and on return, let go while the write waits for the
    // descriptor's lock and the peer.
    bool WriteReleasing(std::unique_lock<std::mutex> &held, Conn &c, const std::vector<uint8_t> &msg);
    // Shuts down the descriptor of connection `id` (of every connection
    // with kAllConns) while others write to it, and waits until none does
    // or the connection is gone from live_ (mu_ held).
    static constexpr uint64_t kAllConns = UINT64_MAX;
    void EndWriters(std::unique_lock<std::mutex> &held, uint64_t id);
    bool hold_ = false;
    std::vector<HeldReply> held_;
    int lfd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // A stop ends a scripted delay: its answer could not leave anyway.
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    std::atomic<size_t> accepted_{0};
    std::atomic<bool> keep_bodies_{true};
    std::thread acceptor_;
    std::mutex mu_;     // guards everything below
    std::vector<SimRule> rules_;
    std::vector<SimMsg> log_;
    uint64_t next_conn_ = 0;
    std::map<uint64_t, Conn> live_;     // connections being served
    std::condition_variable writers_cv_;    // a Conn's writers fell to 0
    std::vector<std::thread> done_;     // finished, to be joined
};
