// Seed corpora of the fuzz targets, built with the library's own encoders:
// valid records of every type each target decodes, framed as the target
// reads its input, so that fuzzing starts past the size and offset checks.
// fuzz_seedgen writes them out at build time; a test replays them through
// the harness (fuzz/harness.h) and checks each reaches what it was built for.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct FuzzSeed {
    std::string name;
    std::vector<uint8_t> bytes;
    int expect;     // what the target's harness function returns for it
};

struct FuzzTarget {
    const char *name;                               // the fuzz target, e.g. "fuzz_connect"
    int (*run)(const uint8_t *data, size_t size);   // its harness function
    std::vector<FuzzSeed> (*seeds)(void);
};

// Every fuzz target with its seeds.
const std::vector<FuzzTarget> &FuzzTargets(void);

// The kernel client's targets with their seeds, built with the client's
// encoders (fuzz/harness_kern.cpp). Apart from FuzzTargets: kernel client
// code is linked into programs of its own.
const std::vector<FuzzTarget> &FuzzKernTargets(void);
