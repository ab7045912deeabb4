// A stand-in LAN proxy server (the other host's proxy-server mount) for
// tests and benchmarks: it listens on loopback, answers a client's connect
// message, sends heartbeats when told, and serves read and write requests
// from disk files (one per unit, at the request's disk offset plus the
// unit's base) or from memory. Faults are scripted per request: hold a
// reply until released (in either order), withhold it, repeat it, send a
// bad cookie, subtype, length or marker, an error status with or without
// data, capability 0x80 in the connect answer, or close in the middle of a
// read reply's data. Every request received is recorded. Each message is a
// row of a {subtype, handler} table; the codec is include/zrpxmsg.h.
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
#include "include/zrpxmsg.h"

enum SimPxFault {
    SIMPX_NONE = 0,
    SIMPX_HOLD,          // keep the reply until ReleaseHeld
    SIMPX_WITHHOLD,      // never reply; the connection stays open
    SIMPX_REPEAT,        // the reply twice
    SIMPX_BAD_COOKIE,    // the reply with a cookie nobody sent
    SIMPX_BAD_SUBTYPE,   // a read answered as a write and the reverse
    SIMPX_BAD_LENGTH,    // iq_length one block longer than asked
    SIMPX_BAD_MARKER,    // a header that does not begin with the marker
    SIMPX_UNKNOWN_SUB,   // subtype 6
    SIMPX_IOERROR,       // iq_ioerror = value; a read reply still carries its data
    SIMPX_STATUS,        // read reply: header status 1, iq_ioerror = value, no data
    SIMPX_CLOSE_MIDDATA, // half of a read reply's data, then close
};

struct SimPxRecord {
    uint16_t subtype;
    uint64_t cookie;
    uint64_t poffset;
    uint64_t length;
    uint32_t unit;
};

class SimProxyServer {
public:
    SimProxyServer();
    ~SimProxyServer();
    // Listens on addr (dotted IPv4, a loopback address; 127.0.0.1 when
    // null), an ephemeral port: true when listening.
    bool Start(const char *addr = nullptr);
    void Stop();
    uint16_t Port() const { return port_; }

    // Where a unit's data lives: a file and the byte offset of disk offset 0.
    void AddUnit(uint32_t unit, const std::string &path, uint64_t base);
    // Serve every unit from one memory area of this size instead (benchmarks).
    void ServeFromMemory(size_t bytes);

    // The next `times` I/O requests get the fault (value: the error number).
    void Script(SimPxFault fault, int times = 1, uint32_t value = 0);
    // The connect answer carries capability 0x80 (the client stays pending).
    void HoldConnects(bool hold) { hold_connects_ = hold; }
    // The held replies, in arrival order or reversed; their number.
    size_t ReleaseHeld(bool reverse);
    size_t Held();
    // The held replies, reversed, each followed by a repeated connect answer
    // and a heartbeat, as one stream written in pieces of `piece` bytes (0:
    // one write) on their connection (all on one); their number.
    size_t ReleaseHeldAsStream(size_t piece);
    // A heartbeat on every connection.
    void SendHeartbeats();
    // Closes every client connection.
    void CloseAll();

    std::vector<SimPxRecord> Records();
    int Connects() const { return connects_.load(); }
    int Requests() const { return requests_.load(); }
    int Connections();

private:
    struct Conn {
        int fd = -1;
        std::mutex wlock;       // whole messages only
        std::thread th;
        bool done = false;
    };
    struct HeldReply {
        Conn *c;
        std::vector<uint8_t> bytes;
    };
    using Handler = bool (SimProxyServer::*)(Conn *c, const uint8_t *hdr);
    struct Row {
        uint16_t subtype;
        Handler handler;
    };
    static const Row kTable[];

    void accept_loop();
    void serve(Conn *c);
    bool on_connect(Conn *c, const uint8_t *hdr);
    bool on_io(Conn *c, const uint8_t *hdr);
    bool send(Conn *c, const std::vector<uint8_t> &bytes);
    bool disk_io(const PxIoReq_t &q, uint8_t *data, bool write);
    SimPxFault next_fault(uint32_t *value);

    int lfd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;             // everything below
    std::vector<Conn *> conns_;
    std::map<uint32_t, std::pair<int, uint64_t>> units_;
    std::vector<uint8_t> memory_;
    std::vector<std::pair<SimPxFault, uint32_t>> script_;
    std::vector<HeldReply> held_;
    std::vector<SimPxRecord> records_;
    std::atomic<int> connects_{0};
    std::atomic<int> requests_{0};
    std::atomic<bool> hold_connects_{false};
};
