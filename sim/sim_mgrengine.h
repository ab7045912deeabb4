// The stand-in manager as a kernel client's connection meets it: every
// request is answered at once with its own body (a header-only request with
// a bare header), and a test scripts what goes wrong, per request code:
// a late, lost, doubled or misaddressed reply, a body too big for the
// asker, a broken marker or length, a busy manager, a connection that ends
// in the middle of a message. Replies can be held and released later in
// either order, and the manager can send unsolicited messages of its own.
// Test and demo tools only; never installed.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>
#include "sim/sim.h"

enum SimEngineAction {
    SE_ANSWER = 0,      // the reply as built
    SE_DELAY,           // the reply after param milliseconds
    SE_DROP,            // no reply; the connection stays
    SE_DUPLICATE,       // the reply twice
    SE_WRONG_COOKIE,    // the reply with a cookie nobody sent
    SE_OVERSIZE,        // param (3000 when 0) bytes more body than asked
    SE_BADMARKER,       // a header without the marker
    SE_SHORTLEN,        // a header whose length is below a header's
    SE_HUGE,            // a header claiming the largest length (and nothing behind it)
    SE_BUSY,            // status 255, extended error 6: busy, send again
    SE_MIDBODY,         // the header and half the body, then the connection ends
    SE_CLOSE,           // the connection ends without a reply
    SE_SPLIT,           // the header and half the body now, the rest held
};

class SimMgrEngine : public SimServer {
public:
    ~SimMgrEngine() override;
    // code: class << 8 | type, as the recorded messages carry it.
    static constexpr uint32_t Code(uint8_t msgclass, uint8_t type) { return uint32_t{msgclass} << 8 | type; }
    void Script(uint32_t code, SimEngineAction action, int times = -1, int param = 0);
    // While on, replies (with the fault scripted for them) wait for
    // ReleaseHeld instead of going out.
    void HoldReplies(bool on);
    size_t Held();
    // Sends what was held, oldest first or newest first; the number sent.
    size_t ReleaseHeld(bool newest_first = false);
    // Sends an unsolicited message on the newest client connection; false
    // when none is open.
    bool Push(const std::vector<uint8_t> &msg);
    // Requests received of a type.
    size_t Count(uint8_t type);
    size_t OpenConnections();
    // Connections served so far (each counted once its serving began).
    size_t Served();

protected:
    void Serve(int fd) override;

private:
    struct Rule {
        uint32_t code;
        SimEngineAction action;
        int times;
        int param;
    };
    struct Pending {
        uint64_t conn;
        int fd;
        SimEngineAction action;
        int param;
        std::vector<uint8_t> bytes;
    };
    SimEngineAction Take(uint32_t code, int *param);
    // Carries out an action on a connection; false when it ends it.
    bool Perform(const Pending &p);
    bool Write(uint64_t conn, int fd, const uint8_t *p, size_t n);

    std::mutex mu_;     // guards everything below; held around every write
    std::vector<Rule> rules_;
    std::vector<Pending> held_;
    bool hold_ = false;
    uint64_t next_conn_ = 1;
    std::vector<std::pair<uint64_t, int>> conns_;     // open connections, oldest first
};
