// Fuzz bodies of the tree walks' per-file report and the post-restore data-tag
// check: the event attribute, the extended status and the entries of the
// external representations they read come from the input, answered through
// the kernel-call seam for a scratch file. Each returns 0 and must never
// crash, hang or read past what was answered.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int FuzzPolReport(const uint8_t *data, size_t size);
int FuzzPolTagCheck(const uint8_t *data, size_t size);

// Seeds built with the library's encoders: {target, bytes}.
std::vector<std::pair<std::string, std::vector<uint8_t>>> PolTreeFuzzSeeds();
// The body of a target by name (0 for an unknown one).
int PolTreeFuzzBody(const std::string &target, const uint8_t *data, size_t size);
