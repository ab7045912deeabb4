// The stand-in manager's data-management side: the requests a kernel
// client forwards (class 3: DM attributes per file cookie, file-system
// event lists) and the client events it sends (class 4, subtype 201), which
// are recorded and answered as a test scripts them: 0, status 255 with an
// error, 27 (send again), or held until the test releases them.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "include/zrfsmsg.h"

struct SimDmigEvent {
    int event = -1;                 // the one bit of the event set, -1 when not one bit
    uint32_t data_offset = 0;
    std::vector<uint8_t> data;      // the event record as sent (network form)
};

struct SimDmigAnswer {
    enum Kind { OK, ERROR, AGAIN, HOLD } kind = OK;
    uint16_t error = 0;             // ERROR: the extended error
};

class SimDmig {
public:
    ~SimDmig() { ReleaseAll(); }
    // Answers for the next events, in order; once used up, events get 0.
    void Script(std::vector<SimDmigAnswer> answers);
    std::vector<SimDmigEvent> Events();
    size_t EventCount();
    // Events held by a HOLD answer, and their release (answered 0).
    size_t Held();
    void ReleaseAll();

    // Hands each client event to the local manager process: f gets the
    // event in the manager channel's form and answers the error of its
    // outcome (0: the event is answered 0; else status 255 with it).
    // Scripted answers still come first.
    void Forward(std::function<uint16_t(const std::vector<uint8_t> &)> f);

    // DM attributes by file cookie and 8-byte name.
    void SetAttr(uint64_t cookie, const std::string &name, const std::vector<uint8_t> &value);
    bool GetAttr(uint64_t cookie, const std::string &name, std::vector<uint8_t> *value);
    // Class-3 requests seen, by function code.
    size_t Requests(uint16_t func);
    // A file system's event list (fsid: the 8 bytes as handles carry them).
    void SetEventList(uint64_t fsid, uint64_t events);

    // For the request table.
    std::vector<uint8_t> AnswerEvent(const std::vector<uint8_t> &req, const zrfsmsg_t &h);
    std::vector<uint8_t> AnswerRequest(const std::vector<uint8_t> &req, const zrfsmsg_t &h);

private:
    std::mutex mu_;                 // guards everything below
    std::condition_variable cv_;
    std::deque<SimDmigAnswer> script_;
    std::vector<SimDmigEvent> events_;
    size_t held_ = 0;
    uint64_t release_gen_ = 0;
    std::map<std::pair<uint64_t, std::string>, std::vector<uint8_t>> attrs_;
    std::map<uint16_t, size_t> requests_;
    std::map<uint64_t, uint64_t> eventlists_;
    std::function<uint16_t(const std::vector<uint8_t> &)> forward_;
};
