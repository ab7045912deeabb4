// Messages on the handle (level filter, counting, the external logger, the
// text rendering) and the expandable text buffer.
#include <gtest/gtest.h>
#include <string>
#include "cfgtest.h"

namespace {

using namespace cfgtest;

// The logger is a plain function without any context argument, so what it receives has to be
// collected here. The list outlives a test; each one clears it first.
Msgs logged;
void Logger(int type, const char *text) { logged.emplace_back(type, text); }

// A level keeps its own kind and the more serious ones: 2 keeps errors and warnings, 1 only
// errors. A warning that is filtered out is not counted, while an error is counted at every level.
TEST(CfgMessages, LevelFilterKeepsCountingErrors)
{
    struct Row {
        int level;
        Msgs kept;
        int errors, warnings;
    } rows[] = {
        {4, {{E, "e"}, {W, "w"}, {I, "i"}, {D, "d"}}, 1, 1},
        {2, {{E, "e"}, {W, "w"}}, 1, 1},
        {1, {{E, "e"}}, 1, 0},
        // Nothing is kept, but the error still makes the configuration fail.
        {0, {}, 1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.level);
        Handle c(6, r.level);
        logged.clear();
        set_external_logger(c.h, Logger);
        add_cfg_msg(c.h, nullptr, E, "e");
        add_cfg_msg(c.h, nullptr, W, "w");
        add_cfg_msg(c.h, nullptr, I, "i");
        add_cfg_msg(c.h, nullptr, D, "d");
        EXPECT_EQ(c.Messages(), r.kept);
        // The logger sits behind the same filter and sees just what the handle keeps.
        EXPECT_EQ(logged, r.kept);
        EXPECT_EQ(config_errors(c.h), r.errors);
        EXPECT_EQ(c->cfg_num_warnings, r.warnings);
    }
}

TEST(CfgMessages, TextsAreTrimmedBoundedAndRendered)
{
    Handle c;
    logged.clear();
    set_external_logger(c.h, Logger);
    add_cfg_msg(c.h, nullptr, E, "journal %s\n\n", "too small");
    // 3000 characters are cut to 2046, in the handle and in what the logger gets.
    add_cfg_msg(c.h, nullptr, W, "%s", std::string(3000, 'x').c_str());
    char own[] = "kept as given\n";
    // Trims the trailing line break in the caller's own text, so it must be a writable array and
    // not a string literal.
    add_cfg_msg_str(c.h, nullptr, D, own);   // no level filter on this one
    EXPECT_STREQ(own, "kept as given");
    // A null logger switches logging off, so the handle keeps four messages and the log three.
    set_external_logger(c.h, nullptr);
    add_cfg_msg(c.h, nullptr, I, "unlogged");

    Msgs m = c.Messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], (Msg{E, "journal too small"}));
    EXPECT_EQ(m[1].second, std::string(2046, 'x'));
    EXPECT_EQ(logged, (Msgs{m[0], m[1], m[2]}));

    char *text = nullptr;
    emit_ascii_message_buffer(c.h, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "error: journal too small\nwarning: " + std::string(2046, 'x') +
                                     "\ndebug: kept as given\ninfo: unlogged");
    cfg_free(text);

    Handle empty;
    // A pointer that must not be followed: with no messages the call has to replace it with null.
    text = reinterpret_cast<char *>(1);
    emit_ascii_message_buffer(empty.h, &text);
    EXPECT_EQ(text, nullptr);
}

TEST(CfgMessages, LostRecordIsStillCountedAndLogged)
{
    Handle c;
    logged.clear();
    set_external_logger(c.h, Logger);
    cfg_alloc_fail_arm(0, 1);
    add_cfg_msg(c.h, nullptr, E, "lost");
    cfg_alloc_fail_arm(0, 0);
    // Only storing the message needs the failed allocation; counting and logging go ahead without
    // it.
    EXPECT_EQ(c.Messages(), Msgs{});
    EXPECT_EQ(config_errors(c.h), 1);
    EXPECT_EQ(logged, (Msgs{{E, "lost"}}));
}

// ---- Expandable buffer ----------------------------------------------------

std::string Text(const expandable_buffer *b)
{
    std::string out(get_expandable_buffer_size(b), '\0');
    // Returns the text's length without the terminator, even when the target was too small, as the
    // 5-byte copy further down shows. The string therefore starts large enough and is cut to
    // length afterwards.
    size_t n = get_expandable_buffer_string(b, out.size(), out.data());
    out.resize(n);
    return out;
}

TEST(CfgExpandableBuffer, GrowsThenTruncates)
{
    expandable_buffer *b;
    // Starts at 16 bytes and may double once. 15 characters and the terminator fill the 16, 31 and
    // the terminator fill the 32, and one more no longer fits.
    ASSERT_EQ(initialize_expandable_buffer(&b, 16, 2, 1), 0);
    EXPECT_EQ(ebprintf(b, "%s", std::string(15, 'a').c_str()), 0);
    EXPECT_EQ(b->size, 16u);
    EXPECT_EQ(ebprintf(b, "%s", std::string(16, 'b').c_str()), 0);     // 31 characters after one growth
    EXPECT_EQ(b->size, 32u);
    EXPECT_EQ(b->used, 31u);
    EXPECT_EQ(ebprintf(b, "c"), 27);
    EXPECT_TRUE(expandable_buffer_truncated(b));
    // Once truncated, the buffer stays so: later writes return 1 and add nothing, so no text can
    // follow a gap.
    EXPECT_EQ(ebprintf(b, "d"), 1);
    EXPECT_EQ(Text(b), std::string(15, 'a') + std::string(16, 'b'));
    EXPECT_EQ(grow_expandable_buffer(b), 27);
    char small[5];
    EXPECT_EQ(get_expandable_buffer_string(b, sizeof small, small), 31u);
    EXPECT_STREQ(small, "aaaa");
    destroy_expandable_buffer(b);
    destroy_expandable_buffer(nullptr);
    EXPECT_EQ(grow_expandable_buffer(nullptr), 22);
}

TEST(CfgExpandableBuffer, PartOfALongTextIsKept)
{
    expandable_buffer *b;
    ASSERT_EQ(initialize_expandable_buffer(&b, 8, 2, 0), 0);
    EXPECT_EQ(ebprintf(b, "abc"), 0);
    // No growth is allowed, so 8 bytes hold 7 characters: "defg" still fits after "abc" and the
    // rest is dropped.
    EXPECT_EQ(ebprintf(b, "defghij"), 27);
    EXPECT_EQ(Text(b), "abcdefg");
    EXPECT_EQ(b->used, 7u);
    destroy_expandable_buffer(b);
}

TEST(CfgExpandableBuffer, MemoryFailures)
{
    expandable_buffer *b;
    // Lets the first allocation through and fails the second, so creation breaks off half-way and
    // must still set the pointer to null.
    cfg_alloc_fail_arm(1, 1);
    EXPECT_EQ(initialize_expandable_buffer(&b, 16, 2, 4), 12);
    EXPECT_EQ(b, nullptr);
    ASSERT_EQ(initialize_expandable_buffer(&b, 4, 2, 4), 0);
    // Two failures, one for the explicit growth and one for the growth that ebprintf attempts. The
    // old 4 bytes stay valid and take "lon" with its terminator.
    cfg_alloc_fail_arm(0, 2);
    EXPECT_EQ(grow_expandable_buffer(b), 12);
    EXPECT_EQ(b->size, 4u);
    EXPECT_EQ(ebprintf(b, "longer than four"), 12);
    cfg_alloc_fail_arm(0, 0);
    EXPECT_EQ(Text(b), "lon");
    EXPECT_EQ(ebprintf(b, "x"), 1);
    destroy_expandable_buffer(b);
}

TEST(CfgExpandableBuffer, WriterSizesHoldOneMebibyte)
{
    expandable_buffer *b;
    // 4096 bytes doubled 8 times make 1048576.
    ASSERT_EQ(initialize_expandable_buffer(&b, 4096, 2, 8), 0);
    std::string line(1023, 'q');
    int rc = 0, lines = 0;
    while ((rc = ebprintf(b, "%s\n", line.c_str())) == 0)
        lines++;
    EXPECT_EQ(rc, 27);
    EXPECT_EQ(b->size, 1048576u);
    EXPECT_EQ(lines, 1023);     // 1024 lines would need the terminator's byte too
    destroy_expandable_buffer(b);
}

}  // namespace
