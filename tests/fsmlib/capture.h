// Runs fn and returns what it printed on standard output.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

template <typename Fn>
std::string captured_stdout(Fn fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
