// The one way a test waits for something another thread or process makes
// true. The wait is bounded, so a lost wake-up shows as a failure with a
// message instead of a hang that only the test runner's time-out ends:
//
//     ASSERT_TRUE(wait_until([&] { return q.size() == 3; }));
//     EXPECT_TRUE(wait_until([&] { return done.load(); }, kWaitBound, "the worker's exit"));
//
// It polls, yielding first and then sleeping briefly, on the real steady
// clock: a clock a test installed in a seam does not move the bound.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// Long enough for a loaded machine under the sanitizers; only a hang reaches it.
inline constexpr std::chrono::milliseconds kWaitBound{30000};

template <typename Pred>
[[nodiscard]] ::testing::AssertionResult wait_until(Pred pred, std::chrono::milliseconds bound = kWaitBound,
                                                    const char *what = "the condition")
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (unsigned round = 0;; round++) {
        if (pred())
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        if (round < 100)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ::testing::AssertionFailure() << "waited " << bound.count() << " ms for " << what;
}
