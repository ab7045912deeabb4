// Fuzz bodies of the HA manager's inputs from outside: a request as the
// daemon reads it, a reply as the requester reads it, the peer file and the
// state file. Each returns 0 and must never crash, hang or read past its input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int FuzzHaRequest(const uint8_t *data, size_t size);
int FuzzHaReply(const uint8_t *data, size_t size);
int FuzzHaPeerFile(const uint8_t *data, size_t size);
int FuzzHaStateFile(const uint8_t *data, size_t size);

// Seeds built with the codec and the state-file writer: {target, bytes}.
std::vector<std::pair<std::string, std::vector<uint8_t>>> HaFuzzSeeds();
