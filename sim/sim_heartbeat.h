// Stand-in of a name server's heartbeat answer: a UDP server on a loopback
// address that answers the probe's query with its list of file-system
// managers, packed, through the record codec of include/nsshb.h. Scripted:
// silence, a raw reply in place of the built one, a decoy reply sent first
// from another port. Records each query it received. Test and demo tool only.
#pragma once
#include <netinet/in.h>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "include/nsshb.h"

class SimHeartbeat {
public:
    struct Entry {
        std::string name;
        uint16_t flags = 0;     // NSFM_FLAG_HA_SHARED ...
        uint16_t type = 1;
        uint16_t port = 0;
        uint32_t pid = 0;
        int name_len = -1;      // -1: the name's length; else the length field sent
    };
    ~SimHeartbeat() { Stop(); }
    // addr: an IPv4 loopback text (null: 127.0.0.1); port 0: ephemeral. 0 or -1.
    int Start(const char *addr = nullptr, uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return port_; }

    void SetEntries(const std::vector<Entry> &e);
    // A whole reply sent as it is in place of the built one.
    void SetRawReply(const std::vector<uint8_t> &raw);
    std::atomic<bool> silent{false};
    // Before its answer (or its silence), a reply from another port.
    std::atomic<bool> decoy_first{false};
    std::vector<nss_msg_t> Queries();
    // The reply the stand-in builds for its entries.
    static std::vector<uint8_t> BuildReply(const std::vector<Entry> &entries);

private:
    void Loop();
    int fd_ = -1;
    int decoy_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread th_;
    std::mutex mu_;     // guards the three below
    std::vector<Entry> entries_;
    std::vector<uint8_t> raw_;
    std::vector<nss_msg_t> queries_;
};
