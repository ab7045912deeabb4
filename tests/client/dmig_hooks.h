// The data-management calls of the data path, steered and counted by the
// tests (defined in test_bcache.cpp for the whole program).
#pragma once
#include <cstdint>
#include "include/zrerror.h"

namespace dmh {

struct Call {
    int kind;              // 1 read, 2 write, 3 asynchronous read, 4 blocklet check
    uint64_t offset;
    uint64_t length;
};

inline int g_calls = 0;
inline Call g_last{};
inline ZrError_t g_answer = ZR_OK;      // what the events answer
inline int g_blocklet_answer = 0;       // 2: a hole at g_hole_start, g_hole_len
inline uint64_t g_hole_start = 0;
inline int64_t g_hole_len = 0;
inline int g_first = 1;                 // the asynchronous read started the retrieval
inline int g_done_calls = 0;

inline void reset()
{
    g_calls = 0;
    g_last = {};
    g_answer = ZR_OK;
    g_blocklet_answer = 0;
    g_hole_start = 0;
    g_hole_len = 0;
    g_first = 1;
    g_done_calls = 0;
}

} // namespace dmh
