// The stand-in manager's real-time I/O: per stripe group an account of the
// real-time operations per second given out against the group's limit,
// the non-real-time rate it grants, its statistics entries and the
// bandwidth reservation item; and the callbacks it sends a client. Requests
// of class 5, type 16 are answered from the table in sim_rtio.cpp by
// subtype; every record goes through its field list (include/zrrtiomsg.h).
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>
#include "include/zrrtiomsg.h"

class SimServer;

struct SimRtioGroup {
    int32_t limit = 0;              // real-time operations per second the group has
    int32_t cur = 0;                // given out; the group is in real-time mode while not 0
    int32_t nrtio_hint = 0;         // non-real-time operations per second a client may use
    int32_t stateflags = 0;
    int32_t reserve = 0;
    uint32_t nrtio_clients = 0;     // clients holding a non-real-time token
    int32_t rviocur = 0;
    int32_t rvioreq = 0;
    uint32_t rvio_clients = 0;
    std::vector<QosClntStat_v3_t> clients;      // statistics entries, by client index
    int32_t maxclients = -1;        // q_maxclients sent; -1: the number of entries sent
    uint64_t gen = 0;               // generation of the last callback
    int32_t pend = 0;               // the next reservation requests answered as pended (18)
};

class SimRtio {
public:
    void SetGroups(std::vector<SimRtioGroup> groups);
    std::vector<SimRtioGroup> Groups();
    void SetItem(const rvioitem_t &item);
    // Calls the client back on stripe group sg (on the server's newest
    // connection) with the group's non-real-time rate and flags (0x1 in
    // real-time mode, 0x2 left it) under a new generation, as when the
    // manager changes a group's rates. The callback's cookie, or 0 when sg
    // is not a group or no client is connected.
    uint64_t Callback(SimServer &to, uint32_t sg, uint32_t flags);

    // For the request table: the reply to a request (header as received).
    std::vector<uint8_t> Answer(const std::vector<uint8_t> &req, const zrfsmsg_t &h);

private:
    std::mutex mu_;     // guards everything below
    std::vector<SimRtioGroup> groups_;
    rvioitem_t item_{};
    uint64_t next_cookie_ = 1;
};
