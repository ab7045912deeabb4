// Fuzz bodies of the policy library's helpers that read outside input: the
// event attribute and its update, the walks over external representations
// and disposition lists, directory-dump lines, event-file headers, the
// daemon configuration, and target and block-pool address texts. Each
// returns 0 and must never crash, hang or read past its input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int FuzzPolAttr(const uint8_t *data, size_t size);
int FuzzPolWalks(const uint8_t *data, size_t size);
int FuzzPolDumpLines(const uint8_t *data, size_t size);
int FuzzPolEventFile(const uint8_t *data, size_t size);
int FuzzPolConfig(const uint8_t *data, size_t size);
int FuzzPolAddress(const uint8_t *data, size_t size);
// A policy summary list, three bytes an entry (at most 64): the first
// byte's low bit marks a named policy and its next bit picks one of two
// file systems, the second picks the inherited name (one of eight), the
// third the mount text (one of the eight names for a named policy, a
// directory otherwise). The dependants of the first name and the levels
// below the first entry are walked; both must end and count sanely.
int FuzzPolDepends(const uint8_t *data, size_t size);

// Seeds built with the library's encoders: {target, bytes}.
std::vector<std::pair<std::string, std::vector<uint8_t>>> PolFuzzSeeds();
// The body of a target by name (0 for an unknown one).
int PolFuzzBody(const std::string &target, const uint8_t *data, size_t size);
