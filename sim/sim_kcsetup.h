// What a port mapper does for the kernel client of its own host once it
// listens: hands it the client information (the port mapper's port and the
// host's identity), starts the client's pool threads and has it connect
// back, all through the control device (the hosted one, libutil/zrhostcall.h,
// where the machine has no kernel device). Records in host byte order, as
// the device takes them, written through the byte codec.
#pragma once
#include <cstdint>
#include <string>

// The state a disk this host reaches is reported in (a usable active path).
constexpr uint32_t SIM_PATH_ACTIVE = 0x4u;

// host: this host's number N (1 to 99), standing for qvhostN: the client's
// identity is 127.0.0.N and its hardware address ends in N, so several
// hosts on one machine are told apart by the manager. 0, or -1 with the
// reason.
int SimKcSetup(uint16_t pm_port, int threads, int host, std::string *why);
