// The per-file data-management requests of a mounted file system, fuzzed
// through the per-file dispatcher on a fresh node of a mount against the
// stand-in manager (set up at the first call, torn down by
// FuzzDmigFileEnd). Input: byte 0 picks the request (modulo the requests:
// event lists, file and DM attributes, regions, holes, invisible I/O,
// handles), byte 1 its options (bit 0 a directory, bit 1 a caller other
// than the super-user, bit 2 a read-only mount, bit 3 a DM word with the
// region bits and the destroy event), bytes 2-3 the room of the caller's
// buffer (big-endian, at most 64 KiB), then the record (cut or zero-padded
// to its size) and what the buffer holds. The record's buffer pointer is
// pointed at that buffer and a transfer's length kept within it; an
// invisible transfer that passes the record's checks is not run (-2: the
// mount has no disks for the data path). Checked:
// nothing is written past the record or the buffer, the node is unlocked
// again, only the super-user gets past the first check, a read-only mount
// changes nothing, and only the event-list and region requests change the
// DM word (each its own bits). Returns the request's result.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>
#include "fuzz/seeds.h"

int FuzzDmigFile(const uint8_t *data, size_t size);
bool FuzzDmigFileBegin(void);
void FuzzDmigFileEnd(void);
std::vector<FuzzSeed> dmigfile_seeds(void);
// The targets of this harness with their seeds.
const std::vector<FuzzTarget> &FuzzDmFileTargets(void);
