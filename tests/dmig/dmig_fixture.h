// Helpers of the data-management tests: a layer and zones in a known state,
// record building, and the local manager process played in-process (the
// channel's queuing is answered here as the process would answer it).
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "client/dmiglib/dmig.h"
#include "client/misclib/zrmemzone.h"
#include "include/zrfsmsg.h"
#include "tests/client/client_fixture.h"

namespace dt {

// A file-system id as handles carry it: the big-endian bytes of the id.
inline uint64_t fsid_of(uint64_t id)
{
    uint8_t b[8];
    ZrByteWriter w(b, sizeof b);
    w.be64(id);
    uint64_t v;
    memcpy(&v, b, sizeof v);
    return v;
}

inline std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 0xF];
    }
    return s;
}
inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

// What the local manager process saw and how it answers.
struct LocalManager {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> seen;        // header + record, as queued
    std::function<ZrError_t(std::vector<uint8_t> &)> answer;   // may change the record in place
};
inline LocalManager g_local;

class Dmig : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        std::lock_guard<std::mutex> g(g_local.mu);
        g_local.seen.clear();
        g_local.answer = nullptr;
    }
    void TearDown() override
    {
        dmfs_destroy_fsm();
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
    static std::vector<std::vector<uint8_t>> seen()
    {
        std::lock_guard<std::mutex> g(g_local.mu);
        return g_local.seen;
    }
};

} // namespace dt
