// Stand-in for the peer server's HA daemon: answers HAMgrMsg requests from
// a scripted state (its mode, status and peerdown flag), keeps the mode a
// "set mode" asks for and the status "start zrfs" and "stop" lead to, and
// records every request. Per-command answers and faults (SimServer rules,
// keyed by the command code) let a test make the peer refuse, fail or go
// silent.
#pragma once
#include <map>
#include <mutex>
#include "qvhamgr/hamsg.h"
#include "sim/simcore.h"

class SimHaPeer : public SimServer {
public:
    ~SimHaPeer() override { Stop(); }

    struct Answer {
        uint16_t status;
        uint16_t sub_status;
    };
    // The peer's own view; guarded by the stand-in's lock.
    void SetState(uint16_t mode, uint16_t status, uint16_t peerdown = 0);
    hmstate State();
    // Answers `cmd` with status/reason from now on (the state is not changed).
    void Script(int cmd, uint16_t status, uint16_t sub_status);
    // Requests of one command received so far.
    size_t Count(int cmd);
    // The last request of a command (zero when none).
    HAMgrMsg Last(int cmd);
    // Connections that passed the shared-secret exchange.
    size_t Authenticated();

protected:
    void Serve(int fd) override;

private:
    bool Authenticate(int fd);

    std::mutex lock_;
    size_t authenticated_ = 0;
    hmstate st_{};
    std::map<int, Answer> answers_;
};
