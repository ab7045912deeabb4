/*
 * Checks libutil's formatting, level output and panic helpers by their return values, the WriteLog
 * hook and stderr.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

namespace {
std::vector<std::pair<int, std::string>> g_lines;
void capture(int level, const char *s) { g_lines.emplace_back(level, s); }
}

TEST(ZrSnprintf, TerminatesAndMeasures)
{
    char buf[4];
    // Returns the untruncated length, 6, though only three characters and the terminator fit.
    EXPECT_EQ(ZrSnprintf(buf, sizeof buf, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(ZrSnprintf(nullptr, 0, "%d", 12345), 5);
    // A null buffer is accepted with size 0 but gives -1 with any room claimed.
    EXPECT_EQ(ZrSnprintf(nullptr, 4, "%d", 1), -1);
}

TEST(LevelOutput, WriterGetsLevelsAndStderrFallback)
{
    WriteLog = capture;
    g_lines.clear();
    Info_Output("i %d\n", 1);
    Error_Output("e\n");
    Critical_Output("c\n");
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], std::make_pair(0, std::string("i 1\n")));
    EXPECT_EQ(g_lines[1].first, 3);
    EXPECT_EQ(g_lines[2].first, 7);
    // With no writer, level 0 output is dropped and level 3 goes to stderr.
    WriteLog = nullptr;
    testing::internal::CaptureStderr();
    Info_Output("dropped\n");
    Error_Output("to stderr %s", "as is");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr as is");
}

TEST(DefaultPanicDeathTest, AssertTextAndNoCoreExitCode)
{
    set_caller_name("prog");
    // The panic runs in a child process, so its exit does not end the test program.
    EXPECT_EXIT(DoPanic("ASSERT failed ", "x != 0", 0, "f.c", 12), testing::ExitedWithCode(1),
                "PANIC: prog ASSERT failed \"x != 0\" file f.c, line 12");
}
