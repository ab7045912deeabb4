// Fuzz bodies of the replication stream and the daemon protocol, with their
// seed corpora (built with the library's own encoders).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>
#include "fuzz/seeds.h"

// The input as a replication stream: the dump, then every reader in the
// order the records announce themselves. Returns the dump's result.
int FuzzRepStream(const uint8_t *data, size_t size);
// The first byte picks a status-record decoder (modulo 12), the rest is the
// record. Returns the decoder's result.
int FuzzPolReports(const uint8_t *data, size_t size);
// The input (at most 64 KiB) as the daemon's answer on a status stream: the
// first byte picks the exchange (modulo 9: wait for the status, or one of
// the eight reports). Returns the exchange's result.
int FuzzStatusReply(const uint8_t *data, size_t size);

std::vector<FuzzSeed> repstream_seeds();
std::vector<FuzzSeed> polreport_seeds();
std::vector<FuzzSeed> statusreply_seeds();
