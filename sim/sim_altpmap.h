// Stand-in alternate port map: greets, then answers the port of "ZRFS"
// version 47 over TCP, and of "ZrFS" version 47 over UDP (the heartbeat
// answer). Its replies can be scripted by the request's opcode.
#pragma once
#include <atomic>
#include <cstdint>
#include "sim/simcore.h"

class SimAltPmap : public SimServer {
public:
    ~SimAltPmap() override { Stop(); }
    std::atomic<uint32_t> pm_port{0};           // answered for "ZRFS"/47/6
    std::atomic<uint32_t> hb_port{0};           // answered for "ZrFS"/47/17
    std::atomic<uint32_t> greeting_kind{1};
    std::atomic<uint32_t> greeting_param0{1};
    std::atomic<bool> greet{true};              // false: never greet
    std::atomic<uint32_t> reply_kind{3};

protected:
    void Serve(int fd) override;
};
