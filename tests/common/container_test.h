// What the container tests expect of each build when a consistency check
// fails, and the kernel build's zone books.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

#ifdef ZR_KERNEL_BUILD
#include "tests/common/kern_standin.h"

// Every check panics through ZrPanic with its text.
#define EXPECT_FAULT_CHECK(stmt, text) \
    EXPECT_DEATH(stmt, testing::HasSubstr(std::string("ZRFS ASSERTION FAILED: ") + (text)))
#define EXPECT_PANIC_CHECK(stmt, text) EXPECT_FAULT_CHECK(stmt, text)

struct ContainerTest : testing::Test {
    void SetUp() override { KernZoneReset(); }
    // Nothing leaked and nothing freed with a wrong size or zone.
    void TearDown() override
    {
        EXPECT_EQ(g_kern_zone.live, 0);
        EXPECT_EQ(g_kern_zone.bad_frees, 0);
    }
};
#else
#include <csignal>
#include <sys/resource.h>

// The dying child leaves no core file behind.
inline void NoCoreFile()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Lists and splay tree: a memory fault without a message.
#define EXPECT_FAULT_CHECK(stmt, text)                                                  \
    EXPECT_EXIT(                                                                        \
        {                                                                               \
            NoCoreFile();                                                               \
            stmt;                                                                       \
        },                                                                              \
        testing::KilledBySignal(SIGSEGV), testing::Not(testing::HasSubstr("ASSERT failed")))
// Red-black tree and the list-membership check: the process panic with the text.
#define EXPECT_PANIC_CHECK(stmt, text) \
    EXPECT_DEATH(stmt, testing::AllOf(testing::HasSubstr("ASSERT failed "), testing::HasSubstr(text)))

struct ContainerTest : testing::Test {};
#endif
