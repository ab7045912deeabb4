// Shared test helpers for the kernel client: kernel-log capture and a clock
// that jumps over sleeps.
#pragma once
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>
#include "client/linuxif/linuxif.h"
#include "include/zrnettypes.h"

namespace kt {

inline std::mutex g_log_mu;
inline std::vector<std::string> g_log;

inline void capture_log(const char *text)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.emplace_back(text);
}

inline std::vector<std::string> log_lines()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    return g_log;
}

inline void clear_log()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.clear();
}

inline int count_log(const std::string &needle)
{
    int n = 0;
    for (const std::string &s : log_lines())
        if (s.find(needle) != std::string::npos)
            n++;
    return n;
}

// An IPv4 address in its mapped 16-byte form.
inline in46addr_t mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    in46addr_t x = {};
    x.s6_addr[10] = 0xff;
    x.s6_addr[11] = 0xff;
    x.s6_addr[12] = a;
    x.s6_addr[13] = b;
    x.s6_addr[14] = c;
    x.s6_addr[15] = d;
    return x;
}

// Layer in a known state: no faults armed, kernel log captured, the clock
// manual with sleeps jumping to their end, a fixed wall-clock start.
inline void reset_layer()
{
    linuxif_test_reset();
    clear_log();
    linuxif_test_set_log_hook(capture_log);
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    linuxif_test_clock_set_wall(1700000000, 0);
}

} // namespace kt
