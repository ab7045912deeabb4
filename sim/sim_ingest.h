// The stand-in manager's blocklet-processing requests: the file system's
// ingest parameters and the event commands, recorded for tests, with the
// generation and count record the commands 1 and 3 answer. Test and demo
// tool only.
#pragma once
#include <mutex>
#include <vector>
#include "include/fsmingestrec.h"

struct SimIngest {
    std::mutex mu;                              // guards everything below
    std::vector<VfsSetIngestParamH_t> params;   // as received, in order
    std::vector<EventCtlReq_t> commands;
    key_gen_t answer = {};                      // what commands 1 and 3 answer
};
