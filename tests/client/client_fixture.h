// Shared test helpers for the kernel client: kernel-log capture and a clock
// that jumps over sleeps.
#pragma once
#include <gtest/gtest.h>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>
#include "client/linuxif/linuxif.h"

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

// Waits until done() holds, for another thread's work; a wait that outlasts
// any sane run fails the test instead of hanging it.
template <typename F> bool wait_for(F done, const char *what = "condition")
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "gave up waiting for " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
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
