// Stand-in policy daemon: the status stream on its TCP port and on the
// local socket ".qvpol_sock" of a directory, registered with the stand-in
// port mapper as "process/qvpolicyd". It links the policy library as the
// daemon would: a refresh marks the policy cache stale, a delete calls the
// store's delete. Answers come from its table of requests or from scripts a
// test sets per request code (whole answers, malformed ones included);
// delays, drops and closes come from the core's rules (simcore.h). Every
// request is recorded. Test and demo tool only.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "qvpolicy/lib/qvpolproto.h"
#include "sim/simcore.h"

class SimPortMapper;

class SimQvpold : public SimServer {
public:
    ~SimQvpold() override;

    // Also listens on dir/.qvpol_sock. 0 or -1.
    int StartLocal(const std::string &dir);
    void StopLocal();
    const std::string &LocalPath() const { return sock_path_; }
    // Registers "process/qvpolicyd" at the TCP port.
    void Register(SimPortMapper &pm);

    struct Request {
        uint16_t code;
        std::vector<uint8_t> payload;
        rep_header_t header;
        bool local;     // came over the local socket
    };
    std::vector<Request> Requests();
    std::atomic<int> bad_headers{0};

    // The next `times` requests with this code (-1: all) get this answer.
    void Script(uint16_t code, std::vector<uint8_t> answer, int times = -1);
    void ClearScripts();
    // Status of the final record for a command answered by the table.
    void SetStatus(uint16_t code, uint32_t status);

    // Answer builders, through the library's codec.
    static std::vector<uint8_t> Rec(uint16_t type, const void *payload, size_t len);
    static std::vector<uint8_t> Done(uint32_t status);
    static std::vector<uint8_t> Msg(uint16_t type, const std::string &text);
    // A whole answer: records one after another.
    static std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);

    uint32_t StatusFor(uint16_t code);

protected:
    void Serve(int fd) override;

private:
    void ServeConn(int fd, bool local);
    void LocalAccept();
    struct Scripted {
        std::vector<uint8_t> answer;
        int times;
    };
    std::mutex mu_;     // guards everything below
    std::vector<Request> requests_;
    std::map<uint16_t, std::vector<Scripted>> scripts_;
    std::map<uint16_t, uint32_t> statuses_;
    std::string sock_path_;
    int local_fd_ = -1;
    int local_wake_[2] = {-1, -1};
    std::thread local_acceptor_;
    std::vector<std::thread> local_conns_;
    std::vector<int> local_fds_;
};

// A row of the stand-in daemon's table: the answer to one request.
struct SimQvpoldHandler {
    uint16_t code;
    std::vector<uint8_t> (*handler)(SimQvpold &d, const SimQvpold::Request &req);
};
