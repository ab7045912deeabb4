// qv_dmap as a program over a fake thin LUN: the map and its totals across
// several replies, the segment lines, clearing and unmapping with the
// question, the names from the labelling command, and every error with its
// status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/thin/dmap_fixture.h"
#include "thin/qv_dmap.h"

namespace {

// Three mapped ranges of a million-block LUN: six segments.
const char kThreeRanges[] = "mapped 0 4096\nmapped 8192 8192\nmapped 500000 100\n";

// Expected output for kThreeRanges on the default LUN of 1000000 blocks of 512 bytes. Mapped is
// 4096 + 8192 + 100 = 12388 blocks, or 6342656 bytes, shown as 6.05 MiBytes. The remaining 987612
// blocks lie in three gaps: 4096 to 8192, 16384 to 500000, and 500100 to the end. The closing name
// comes from the labelling script that SetUp writes.
const char kSummary[] =
    "/dev/sdq {\n\n"
    "                   segments         blocks\n"
    "      mapped              3          12388    6.05 MiBytes\n"
    "    unmapped              3         987612   482.23 MiBytes\n"
    "       total              6        1000000   488.28 MiBytes\n"
    "\n} qvfs1_d0\n";

// Runs the same map with different reply sizes and expects identical text, so a segment at a reply
// boundary is neither lost nor counted twice. Only the number of GET LBA STATUS commands may
// differ.
TEST_F(DmapTest, SummaryCountsEachSegmentOnceWhateverTheRepliesHold)
{
    lun += kThreeRanges;
    const struct {
        int per_reply;
        int requests;
    } cases[] = {{1, 6}, {2, 3}, {4, 2}, {1000, 1}};
    // Six segments need six divided by per_reply commands, rounded up: 6, 3, 2 and 1. A higher
    // count would mean the walk asks again after reaching the last block.
    for (auto &c : cases) {
        SCOPED_TRACE(c.per_reply);
        std::string saved = lun;
        lun += "per_reply " + std::to_string(c.per_reply) + "\n";
        DmapRan r = run({"/dev/sdq"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kSummary);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status_requests, c.requests);
        lun = saved;
    }
}

// The segment holding the starting LBA is counted from that LBA, not from its own beginning. From
// 6000, the gap 4096 to 8192 gives 2192 blocks, and 2192 + 483616 + 499900 = 985708 unmapped. The
// first mapped range ends before 6000 and drops out, leaving 8192 + 100 = 8292 mapped and 994000
// in total.
TEST_F(DmapTest, SummaryFromAStartingLbaTotalsTheBlocksFromThere)
{
    lun += kThreeRanges;
    lun += "per_reply 2\n";
    DmapRan r = run({"-l", "6000", "/dev/sdq"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "      mapped              2           8292 ")) << r.out;
    EXPECT_TRUE(has(r.out, "    unmapped              3         985708 ")) << r.out;
    EXPECT_TRUE(has(r.out, "       total              5         994000 ")) << r.out;

    // Hexadecimal and octal starting points read as numbers.
    for (const char *start : {"0x1770", "013560"}) {
        // Both spellings equal 6000, so the whole output must match the decimal run. The octal one
        // is 4096 + 1536 + 320 + 48.
        DmapRan again = run({"-l", start, "/dev/sdq"});
        EXPECT_EQ(again.out, r.out) << start;
    }
}

// The ranges take the first 10 of each 20 blocks, which makes 1500 mapped segments and 1500 gaps.
// The last gap runs from 29990 to the end of the LUN, so the gaps total 1499 * 10 + 970010 =
// 985000 blocks.
TEST_F(DmapTest, RepliesLongerThanTheBufferAreReadAsFarAsItHolds)
{
    // 3000 segments; the device would send them all in one reply, which
    // the 1024-descriptor buffer cuts: the walk goes on from the last
    // descriptor that arrived.
    for (int i = 0; i < 1500; i++)
        lun += "mapped " + std::to_string(20 * i) + " 10\n";
    // Set above the 3000 segments so that the program's buffer, and not the device, limits what
    // each reply delivers.
    lun += "per_reply 5000\n";
    DmapRan r = run({"/dev/sdq"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "      mapped           1500          15000 ")) << r.out;
    EXPECT_TRUE(has(r.out, "    unmapped           1500         985000 ")) << r.out;
    EXPECT_TRUE(has(r.out, "       total           3000        1000000 ")) << r.out;
    // Three commands bring 1024, 1024 and 952 descriptors. Trusting the length the device states
    // instead of what fitted would end the walk early or read past the buffer.
    EXPECT_EQ(r.status_requests, 3);
}

// Checks the per-segment listing: column layout, hexadecimal form, numbering across replies, and
// how -o limits printing without shortening the walk.
TEST_F(DmapTest, SegmentLinesDecimalHexAndLimited)
{
    lun += kThreeRanges;
    lun += "per_reply 2\n";
    const std::string head = "/dev/sdq {\n\n   Segment                      LBA       NBlocks      Status\n";
    const std::string tail = "\n} qvfs1_d0\n";

    // -o 3 prints three lines, yet the walk goes on to the end.
    DmapRan r = run({"-v", "-o", "3", "/dev/sdq"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, head +
                         "         0                        0          4096      mapped    2.00 MiBytes\n"
                         "         1                     4096          4096    unmapped    2.00 MiBytes\n"
                         "         2                     8192          8192      mapped    4.00 MiBytes\n" +
                         tail);
    // Two descriptors per reply over six segments take three commands, the same as without -o.
    // Stopping the walk at the third printed line would give two.
    EXPECT_EQ(r.status_requests, 3);

    // Segment numbers run on across replies.
    r = run({"-v", "-x", "/dev/sdq"});
    EXPECT_EQ(r.status, 0) << r.err;
    // These are the decimal values in hex: 0x76120 is the gap of 483616 blocks, 0x7a120 is LBA
    // 500000, and 0x7a0bc is the final 499900 blocks. The sizes stay in decimal units.
    EXPECT_EQ(r.out, head +
                         "0x00000000       0x0000000000000000    0x00001000      mapped    2.00 MiBytes\n"
                         "0x00000001       0x0000000000001000    0x00001000    unmapped    2.00 MiBytes\n"
                         "0x00000002       0x0000000000002000    0x00002000      mapped    4.00 MiBytes\n"
                         "0x00000003       0x0000000000004000    0x00076120    unmapped   236.14 MiBytes\n"
                         "0x00000004       0x000000000007a120    0x00000064      mapped   50.00 KiBytes\n"
                         "0x00000005       0x000000000007a184    0x0007a0bc    unmapped   244.09 MiBytes\n" +
                         tail);

    r = run({"-v", "/dev/sdq"});
    EXPECT_TRUE(has(r.out, "         5                   500100        499900    unmapped   244.09 MiBytes\n"));
    EXPECT_FALSE(has(r.out, "segments")) << "no summary with -v";

    r = run({"-v", "-o", "0", "/dev/sdq"});
    // With a limit of zero the column heading goes too, leaving just the opening and closing
    // lines.
    EXPECT_EQ(r.out, "/dev/sdq {\n\n" + tail);
}

// Whole text of the -c question, compared byte for byte, so the spelling here has to match the
// program's output. With -C the label line reads differently, which is checked separately below.
const char kClearQuestion[] =
    "\nqv_dmap: *WARNING WARNING WARNING*\n\n"
    "          You are about to unmap all the blocks on the device /dev/sdq.\n"
    "          This will destroy all data on the Quelvorn volume qvfs1_d0\n"
    "          except the Quelvorn label. This operation can not be undone.\n\n"
    "          Do you want to procede? (y / n) -> ";

// Checks which blocks a clear releases, which answers let it go ahead, and how -v and -u combine
// with it. Each run starts from a fully mapped LUN, because the fixture writes the description
// anew and the fake builds its state from it.
TEST_F(DmapTest, ClearKeepsTheLabelPagesUnlessAskedForAll)
{
    lun += "mapped 0 1000000\n";
    // The default threshold exponent 11 makes a page of 2^11 = 2048 blocks. -c keeps the first and
    // last page, so the last kept range starts at 1000000 - 2048 = 997952.
    const std::vector<Range> label_kept = {{0, 2048}, {997952, 2048}};
    // What lies between the two pages: 1000000 - 2 * 2048 = 995904 blocks. One UNMAP covers it
    // although the LUN reports a maximum of 65536 blocks, since on this array line the program
    // uses its own limit of one GiB per command.
    const std::vector<Range> cleared = {{2048, 995904}};
    const struct {
        std::vector<std::string> args;
        const char *input;
        std::vector<Range> mapped, unmaps;
    } cases[] = {
        {{"-c", "-f"}, "", label_kept, cleared},
        {{"-C", "-f"}, "", {}, {{0, 1000000}}},
        {{"-c"}, "y\n", label_kept, cleared},
        {{"-C"}, "Yes please\n", {}, {{0, 1000000}}},
        {{"-c"}, "no\n", {{0, 1000000}}, {}},
        {{"-c"}, "\n", {{0, 1000000}}, {}},
        {{"-c"}, "", {{0, 1000000}}, {}},
        // Without -v the range of -u is not unmapped after a clear.
        {{"-c", "-f", "-u", "-l", "10", "-n", "5"}, "", label_kept, cleared},
        // With -v it is.
        {{"-c", "-f", "-v", "-u", "-l", "10", "-n", "5"}, "", {{0, 10}, {15, 2033}, {997952, 2048}},
         {{2048, 995904}, {10, 5}}},
    };
    // The -f rows supply empty input, which without -f counts as a refusal, so their UNMAPs show
    // that no answer was needed. "Yes please" is accepted, while "no", a blank line and end of
    // input all leave the LUN untouched.
    for (auto &c : cases) {
        std::string what;
        for (auto &a : c.args)
            what += a + " ";
        SCOPED_TRACE(what + "answer '" + c.input + "'");
        std::vector<std::string> args = c.args;
        args.push_back("/dev/sdq");
        DmapRan r = run(args, c.input);
        // Declining the question is a normal end, with status 0 and not an error.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.mapped, c.mapped);
        EXPECT_EQ(r.unmaps, c.unmaps);
        // This holds for the last row as well: there -v is given, but together with -u the second
        // unmap is done and no map is printed.
        EXPECT_FALSE(has(r.out, "/dev/sdq {")) << "no show after a clear without -v";
        // The rows that expect no UNMAP all use -c, which is why kClearQuestion fits. A declined
        // -C row added to the table would need the other label line.
        if (c.unmaps.empty()) {
            EXPECT_EQ(r.out, std::string(kClearQuestion) + "qv_dmap: aborting unmap operation\n");
        }
    }

    // -C names the label among what goes.
    DmapRan r = run({"-C", "/dev/sdq"}, "n\n");
    EXPECT_TRUE(has(r.out, "          including the Quelvorn label. This operation can not be undone.\n")) << r.out;

    // With -v the map is shown after the clear.
    r = run({"-c", "-f", "-v", "/dev/sdq"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Segment 1 is the released middle, starting right after the kept first page, so the map was
    // read after the clear and not before it.
    EXPECT_TRUE(has(r.out, "         1                     2048        995904    unmapped")) << r.out;
}

// Checks how a clear is split on a LUN whose own maximum unmap count applies, and what is printed
// meanwhile. The clock step of 1 moves the program's wall clock one second per reading, which
// makes the number of dots predictable.
TEST_F(DmapTest, ClearGoesInChunksOfTheUnmapCountWithDotsAsTimePasses)
{
    // Another maker's LUN: the device's own count, 1000 blocks per command.
    lun = "lun /dev/sdq plain\nblocks 100000\nmax_unmap 1000\nthreshold 3\nmapped 0 100000\n";
    DmapRan r = run({"-C", "-f", "/dev/sdq"}, "", 1);
    EXPECT_EQ(r.status, 0) << r.err;
    // 100000 blocks at 1000 per command. The loop below then checks that the chunks are in order,
    // adjoining and of full size.
    ASSERT_EQ(r.unmaps.size(), 100u);
    for (size_t i = 0; i < r.unmaps.size(); i++)
        ASSERT_EQ(r.unmaps[i], Range(i * 1000, 1000)) << i;
    EXPECT_TRUE(r.mapped.empty());
    // A dot for every second that passed, 80 to a line, then a newline.
    EXPECT_EQ(r.out, std::string(80, '.') + "\n" + std::string(20, '.') + "\n");

    // -c on the same LUN: pages of 8 blocks kept, the last chunk shorter.
    r = run({"-c", "-f", "/dev/sdq"});
    // Must be an ASSERT, since front() and back() on an empty vector are undefined. A threshold
    // exponent of 3 gives pages of 8 blocks, leaving 99984 to clear: 99 chunks of 1000, then 984
    // blocks from 8 + 99000 = 99008. The output is not compared here, because this run uses the
    // system's clock.
    ASSERT_EQ(r.unmaps.size(), 100u);
    EXPECT_EQ(r.unmaps.front(), Range(8, 1000));
    EXPECT_EQ(r.unmaps.back(), Range(99008, 984));
    EXPECT_EQ(r.mapped, (std::vector<Range>{{0, 8}, {99992, 8}}));

    // From debug level 2 each chunk is named instead.
    r = run({"-dd", "-C", "-f", "/dev/sdq"}, "", 1);
    EXPECT_TRUE(has(r.out, "qv_dmap: unmapping 100000 blocks in 1000 block chunks\n"));
    EXPECT_TRUE(has(r.out, "qv_dmap: Debug: unmapping lba = 99000 nblks = 1000\n"));
    // The clock steps here as in the first run, so dots would appear if the chunk lines did not
    // replace them.
    EXPECT_FALSE(has(r.out, ".."));
}

// Checks -u with a start and a length: the question text, the range released, a refusal, and a
// range that ends exactly at the last block.
TEST_F(DmapTest, UnmapReleasesTheGivenRangeAfterTheQuestion)
{
    lun += "mapped 0 1000000\n";
    // The second LBA is the first one that is not released: 10000 + 2048 = 12048. The mapped
    // ranges checked below resume at that same block.
    const std::string question =
        "\nqv_dmap: *WARNING WARNING WARNING*\n\n"
        "          You are about to unmap blocks on the device /dev/sdq.\n"
        "          This will destroy all data on the Quelvorn volume qvfs1_d0\n"
        "          from LBA 10000 to LBA 12048 (2048 blocks).\n"
        "          This operation cannot be undone.\n"
        "          Do you want to procede? (y / n) -> ";
    DmapRan r = run({"-u", "-l", "10000", "-n", "2048", "/dev/sdq"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, question);
    EXPECT_EQ(r.unmaps, (std::vector<Range>{{10000, 2048}}));
    EXPECT_EQ(r.mapped, (std::vector<Range>{{0, 10000}, {12048, 987952}}));

    r = run({"-u", "-l", "10000", "-n", "2048", "/dev/sdq"}, "nope\n");
    EXPECT_EQ(r.status, 0);
    // The question is still printed in full before the refusal is reported, and the status stays
    // 0.
    EXPECT_EQ(r.out, question + "qv_dmap: aborting unmap operation\n");
    EXPECT_TRUE(r.unmaps.empty());

    // Up to the very end, without the question.
    r = run({"-u", "-f", "-l", "999990", "-n", "0xA", "/dev/sdq"});
    // 0xA is 10, and 999990 + 10 = 1000000 equals the device size, which is still allowed. One
    // block more is refused, as DeviceErrorsStopWithStatusOne shows.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.unmaps, (std::vector<Range>{{999990, 10}}));
}

// Printed on standard error with status 1, including when asked for with -h or -?. It is compared
// whole, so a changed option means changing this text too.
const char kUsage[] =
    "usage: qv_dmap [options] device\n"
    "               -c               clear all blocks except Quelvorn label\n"
    "               -C               clear all blocks including the Quelvorn label\n"
    "               -d[dddd]         debug\n"
    "               -f               force clear - no warning message\n"
    "               -h, -?           print usage\n"
    "               -l LBA           starting LBA\n"
    "               -n nblks         number of blocks\n"
    "               -o ndescriptors  limit output to ndescriptors\n"
    "               -u               unmap\n"
    "               -v               verbose\n"
    "               -x               print hex output\n";

// Wrong command lines must stop before the question and before the LUN is changed. The rows also
// fix what counts as a number: trailing letters, a minus sign and an empty string are all refused,
// while 0 is a valid LBA. The two name rows are both 256 characters, one past the limit: 256
// letters, and "/dev/" plus 251.
TEST_F(DmapTest, CommandLineErrors)
{
    const struct {
        std::vector<std::string> args;
        std::string err;        // standard error, whole
    } cases[] = {
        {{}, kUsage},
        {{"-h", "/dev/sdq"}, kUsage},
        {{"-?", "/dev/sdq"}, kUsage},
        {{"/dev/sdq", "/dev/sdr"}, kUsage},
        {{"-u", "-l", "5", "/dev/sdq"}, "qv_dmap: Error: for unmap, lba and number of blocks must be specified\n"},
        {{"-u", "-n", "5", "/dev/sdq"}, "qv_dmap: Error: for unmap, lba and number of blocks must be specified\n"},
        {{"-x", "/dev/sdq"}, "qv_dmap: Error: -x option is only available with the -v option\n"},
        {{"-l", "12abc", "/dev/sdq"}, "qv_dmap: Error: invalid number 12abc for option -l\n"},
        {{"-u", "-l", "0", "-n", "-5", "/dev/sdq"}, "qv_dmap: Error: invalid number -5 for option -n\n"},
        {{"-v", "-o", "", "/dev/sdq"}, "qv_dmap: Error: invalid number  for option -o\n"},
        {{std::string(256, 'q')}, "qv_dmap: Error: device or volume name is longer than 255 characters\n"},
        {{"/dev/" + std::string(251, 's')}, "qv_dmap: Error: device or volume name is longer than 255 characters\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // The input would answer yes to a question, so an option check that came too late would
        // show up as an UNMAP or as text on standard output.
        DmapRan r = run(c.args, "y\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.unmaps.empty());
    }
}

// Each row makes the fake LUN or the request wrong in one way and expects the whole error text
// with status 1. Refused commands are answered with CHECK CONDITION before they reach the fake
// target, so they do not appear among the recorded UNMAPs.
TEST_F(DmapTest, DeviceErrorsStopWithStatusOne)
{
    const std::string base = lun + "mapped 0 1000000\n";
    // Limits are placed just past the edge: 999990 + 11 is one block beyond the device, and 4095
    // blocks is one short of two 2048-block pages. The 2^32-block unmap runs on a device of 2^33
    // blocks so that only the 32-bit count can refuse it. The row combining it with -c uses the
    // smaller device and expects the same message, so the count is checked before the device end,
    // and both before the clear begins.
    const struct {
        const char *what;
        std::string lun;
        std::vector<std::string> args;
        std::string err;        // standard error, whole
    } cases[] = {
        {"no LBPME bit", base + "byte14 0\n", {"/dev/sdq"}, "qv_dmap: Error: device is not a thin provisioned volume\n"},
        {"read zeros and alignment, no LBPME", base + "byte14 0x7f\n", {"/dev/sdq"},
         "qv_dmap: Error: device is not a thin provisioned volume\n"},
        {"capacity refused", base + "fail capacity after 1\n", {"/dev/sdq"},
         "qv_dmap: Error: error on scsi read capacity command\n"},
        {"block limits refused", base + "fail limits\n", {"/dev/sdq"},
         "qv_dmap: Error: error on scsi get block limits command \n"},
        {"provisioning refused", base + "fail provisioning\n", {"/dev/sdq"},
         "qv_dmap: Error: error on scsi get lb provisioning command\n"},
        {"status refused", base + "fail status\n", {"/dev/sdq"}, "qv_dmap: Error: error getting LBA status"},
        {"status that does not advance", base + "reply stuck\n", {"/dev/sdq"},
         "qv_dmap: Error: LBA status from LBA 0 does not advance\n"},
        {"status stating more than it sent", base + "per_reply 1\nreply overstated\n", {"/dev/sdq"},
         "qv_dmap: Error: LBA status from LBA 0 does not advance\n"},
        // A later LBA with no blocks moves the walk nowhere: one command per
        // block would follow.
        {"status of no blocks", lun + "blocks 4096\nmapped 0 4096\nreply hollow\n", {"/dev/sdq"},
         "qv_dmap: Error: LBA status from LBA 0 does not advance\n"},
        {"unmap refused", base + "fail unmap\n", {"-u", "-f", "-l", "0", "-n", "8", "/dev/sdq"},
         "qv_dmap: Error: disk_unmap returns error\n"},
        {"unmap past the end", base, {"-u", "-f", "-l", "999990", "-n", "11", "/dev/sdq"},
         "qv_dmap: Error: unmap of 11 blocks from LBA 999990 goes past the end of the device (1000000 blocks)\n"},
        {"unmap from past the end", base, {"-u", "-f", "-l", "1000001", "-n", "0", "/dev/sdq"},
         "qv_dmap: Error: unmap of 0 blocks from LBA 1000001 goes past the end of the device (1000000 blocks)\n"},
        {"unmap over 32 bits", base + "blocks 8589934592\n", {"-u", "-f", "-l", "0", "-n", "0x100000000", "/dev/sdq"},
         "qv_dmap: Error: 4294967296 blocks do not fit in one unmap command (at most 4294967295)\n"},
        {"clear over 32 bits checks the unmap first", base, {"-c", "-v", "-u", "-f", "-l", "1", "-n", "0x100000000", "/dev/sdq"},
         "qv_dmap: Error: 4294967296 blocks do not fit in one unmap command (at most 4294967295)\n"},
        {"clear of a device under two pages", base + "blocks 4095\n", {"-c", "-f", "/dev/sdq"},
         "qv_dmap: Error: device of 4095 blocks is smaller than the two label pages of 2048 blocks\n"},
        {"clear with no unmap count", "lun /dev/sdq plain\nmax_unmap 0\n", {"-C", "-f", "/dev/sdq"},
         "qv_dmap: Warning: DISK_FLAG_THIN flag not set in disk info table\n"
         "qv_dmap: Warning: blocks/page in disk info table doesn't match that from VPD page 0xb2\n"
         "qv_dmap: Error: device reports a maximum unmap LBA count of 0\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the whole description, so failures and faulty replies from one row do not carry
        // over into the next.
        lun = c.lun;
        DmapRan r = run(c.args, "y\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // Also true of the rows with -c or -C: their checks finish before the first chunk is sent.
        EXPECT_TRUE(r.unmaps.empty());
    }

    // A clear that fails midway has released what went before.
    lun = "lun /dev/sdq plain\nblocks 100000\nmax_unmap 1000\nmapped 0 100000\nfail unmap after 1\n";
    DmapRan r = run({"-C", "-f", "/dev/sdq"});
    EXPECT_EQ(r.status, 1);
    // A partial match, because this LUN also draws the identification warnings on standard error.
    EXPECT_TRUE(has(r.err, "qv_dmap: Error: disk_unmap returns error\n")) << r.err;
    // "after 1" lets one UNMAP through and refuses the second. The first 1000 blocks stay released
    // and the other 99000 stay mapped, so a failed clear is not undone and does not carry on.
    EXPECT_EQ(r.unmaps, (std::vector<Range>{{0, 1000}}));
    EXPECT_EQ(r.mapped, (std::vector<Range>{{1000, 99000}}));
}

// The program compares what identification recorded with what the LUN's pages say. Differences are
// only warned about: the map is still printed and the status is 0.
TEST_F(DmapTest, WarningsOnADeviceIdentificationDidNotCallThin)
{
    // Another maker's LUN: identification leaves the thin fields unset.
    lun = "lun /dev/sdq plain\n";
    DmapRan r = run({"/dev/sdq"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "qv_dmap: Warning: DISK_FLAG_THIN flag not set in disk info table\n"
              "qv_dmap: Warning: blocks/page in disk info table doesn't match that from VPD page 0xb2\n"
              "qv_dmap: Warning: max unmap blocks in disk info table doesn't match that from VPD page 0xb0\n");
    // Nothing is mapped in this description, so the whole device is a single unmapped segment.
    EXPECT_TRUE(has(r.out, "       total              1        1000000   488.28 MiBytes\n")) << r.out;
}

// Checks how the operand is matched against the lines the labelling command prints, in either
// direction: label name to device path, or device path to label name.
TEST_F(DmapTest, NamesComeFromTheLabellingCommand)
{
    // Found by label name; the device path's label name closes the output.
    DmapRan r = run({"qvfs1_d0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "/dev/sdq {\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\n} qvfs1_d0\n")) << r.out;

    // A device the command does not list goes on without a label name.
    label_lines({"qvfs1_d1 /dev/sdr"});
    r = run({"/dev/sdq"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The closing line keeps its brace and space with nothing after them, so a missing label name
    // is no error when the operand is a device path.
    EXPECT_TRUE(has(r.out, "\n} \n")) << r.out;

    // Lines naming no label are passed over; lines after the match are not
    // read.
    label_lines({"ZrfsDisk_UNKNOWN /dev/sdq", "qvfs1_d2 /dev/sdq", "oneword"});
    // The line "oneword" would be an error if it were read, as NameErrors shows. Success here
    // depends on reading stopping at the match.
    r = run({"/dev/sdq"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\n} qvfs1_d2\n")) << r.out;

    // At debug level 3 every line's names are printed, at 1 the match.
    label_lines({"qvfs1_d1 /dev/sdr", "qvfs1_d0 /dev/sdq"});
    r = run({"-ddd", "qvfs1_d0"});
    EXPECT_TRUE(has(r.out, "qv_dmap: Debug: device   name is /dev/sdr\nqv_dmap: Debug: Quelvorn name is qvfs1_d1\n"));
    EXPECT_TRUE(has(r.out, "qv_dmap: Debug: found devname /dev/sdq for Quelvorn name qvfs1_d0\n"));
    EXPECT_TRUE(has(r.out, "qv_dmap: devname is /dev/sdq Quelvorn name is qvfs1_d0\n"));

    // The command gets its fixed argument only, whatever the operand holds.
    const std::string seen = dir + "/args";
    std::filesystem::create_directories(dir + "/root/usr/zrfs/bin");
    // Overwrites the script from the last label_lines call. Opening an existing file for writing
    // keeps its mode, so it stays executable without another chmod. It records each argument
    // followed by a bar.
    std::ofstream(label_cmd()) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << seen << "'\necho qvfs1_d0 /dev/sdq\n";
    r = run({"qvfs1_d9;touch " + dir + "/pwned"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qv_dmap: Error: cannot find device path for qvfs1_d9;touch " + dir + "/pwned\n");
    // One bar means exactly one argument. The operand is looked up as a plain name and does not
    // reach the command, and the file its text mentions is not created.
    EXPECT_EQ(slurp(seen), "-c|");
    EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
}

// Checks names that cannot be resolved and labelling output that cannot be used. A malformed line
// before the match ends the program, even when a later line would have matched.
TEST_F(DmapTest, NameErrors)
{
    const std::string grok = "qv_dmap: Error: cannot grok device from Quelvorn label: zrlabel command failed\n";
    // 255 characters is the longest operand accepted, so this row must get as far as the lookup
    // and show the name uncut. One more character is refused in CommandLineErrors.
    const std::string longest(255, 'q');
    const struct {
        const char *what;
        std::vector<std::string> lines;
        // Permissions of the script. 0757 differs from the usual 0755 just in the write bit for
        // others, and that alone makes the program refuse the command.
        mode_t mode;
        std::string operand;
        std::string err_part;   // in standard error
    } cases[] = {
        {"label name not listed", {"qvfs1_d0 /dev/sdq"}, 0755, "qvfs1_d9", "qv_dmap: Error: cannot find device path for qvfs1_d9\n"},
        {"the unknown label is no name", {"ZrfsDisk_UNKNOWN /dev/sdq"}, 0755, "ZrfsDisk_UNKNOWN",
         "qv_dmap: Error: cannot find device path for ZrfsDisk_UNKNOWN\n"},
        {"longest name, whole", {"qvfs1_d0 /dev/sdq"}, 0755, longest,
         "qv_dmap: Error: cannot find device path for " + longest + "\n"},
        {"one word before the match", {"qvfs1_d1 /dev/sdr", "oneword", "qvfs1_d0 /dev/sdq"}, 0755, "/dev/sdq", grok},
        {"empty line before the match", {"", "qvfs1_d0 /dev/sdq"}, 0755, "qvfs1_d0", grok},
        {"word too long for a name", {"qvfs1_d0 /dev/" + std::string(300, 's')}, 0755, "qvfs1_d0", grok},
        {"command writable by others", {"qvfs1_d0 /dev/sdq"}, 0757, "qvfs1_d0", grok},
        {"listed device missing", {"qvfs1_d0 /dev/sdz"}, 0755, "qvfs1_d0",
         "qv_dmap: Error: ZrOpenDevice error /dev/sdz: Cannot find device \"/dev/sdz\""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        label_lines(c.lines, c.mode);
        DmapRan r = run({c.operand});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, c.err_part)) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // No labelling command at all.
    std::filesystem::remove(label_cmd());
    DmapRan r = run({"/dev/sdq"});
    EXPECT_EQ(r.status, 1);
    // The labelling command is needed even when the operand is already a device path. Failing to
    // run it is an error, unlike a run that does not list the device.
    EXPECT_EQ(r.err, grok);
}

// Checks the values decoded from the LUN's pages, using sizes whose products need 64 bits: 2^31
// blocks of 4096 bytes is 8796093022208 bytes, and 5000000000 blocks is itself past 32 bits. The
// prov_bits value sets LBPU, LBPWS, LBPRZ and DP and leaves LBPWS10 and ANC_SUP clear, so bits
// read from the wrong position would show.
TEST_F(DmapTest, DebugLinesNameWhatThePagesSaid)
{
    // Pages of 2^31 blocks of 4 KiB: 8 TiB, past any 32-bit count of bytes.
    lun += "threshold 31\nblock_len 4096\nblocks 5000000000\nprov_bits 0xC5\n";
    DmapRan r = run({"-d", "/dev/sdq"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first line's size is an 8-byte header plus 1024 descriptors of 16 bytes. The two unmap
    // limits differ on purpose: the page reports 65536 blocks, while the array line gets 1 GiB /
    // 4096 = 262144 blocks.
    for (const char *line : {
             "qv_dmap: Debug: descriptor buffer is 16392 bytes - 1024 responses\n",
             "qv_dmap: Debug: disk capacity is 5000000000\n",
             "qv_dmap: Debug: disk lbasize  is 4096\n",
             "qv_dmap: Debug: maximum unmap LBA count from VPD page b0 is 65536 blocks 268435456 bytes \n",
             "qv_dmap: Debug: maximum unmap descritpor count is 1\n",
             "qv_dmap: Debug: optimal unmap granularity is 2147483648 blocks\n",
             "qv_dmap: Debug: inquiry string is <Halbrek Quelvorn JW     0100>\n",
             // One GiB per command on our own arrays.
             "qv_dmap: Debug: Halbrek Quelvorn JW array detected\n"
             "qv_dmap: Debug: maximum lba unmap count is 262144 (0x40000) blocks\n",
             "qv_dmap: Debug: logical block provision threshold exponent is 31: page size is 2147483648 blocks, "
             "8796093022208 bytes\n",
             "qv_dmap: Debug: LBPU (unmap) = 1 LBPWS (write same) = 1 LBPWS10 (write same 10)= 0\n",
             "qv_dmap: Debug: LBPRZ (read zeros) = 1 ANC_SUP (anchored) = 0 DP (descriptor present) = 1\n",
             "qv_dmap: Debug: device is thin provisioned\n",
         })
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;

    const struct {
        int type;
        const char *name;
    } types[] = {{0, "fully provisioned"}, {1, "resource provisioned"}, {3, "unknown provision type"}};
    std::string base = lun;
    // The thin type is covered by the lines above; these are the remaining names and one value
    // without a name. Each pass starts from base so that it carries a single prov_type directive.
    for (auto &t : types) {
        lun = base + "prov_type " + std::to_string(t.type) + "\n";
        r = run({"-d", "/dev/sdq"});
        EXPECT_TRUE(has(r.out, std::string("qv_dmap: Debug: device is ") + t.name + "\n")) << r.out;
    }
}

// Calls the formatter directly, without the program or a LUN. A value moves to the next unit at
// 1024, so 1023 stays in bytes, and 3 * 2^39 is one and a half times 2^40. The number is padded to
// five characters and the unit to seven, which keeps the columns of the map aligned.
TEST(DmapSizes, ByteCountsInBinaryUnits)
{
    const struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, " 0.00   Bytes"},
        {1023, "1023.00   Bytes"},
        {1024, " 1.00 KiBytes"},
        {1536, " 1.50 KiBytes"},
        {6342656, " 6.05 MiBytes"},
        {1ull << 30, " 1.00 GiBytes"},
        {3ull << 39, " 1.50 TiBytes"},
        // Nothing above tebibytes.
        {1ull << 50, "1024.00 TiBytes"},
    };
    for (auto &c : cases) {
        char out[64];
        smd_fmt_number(c.bytes, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.bytes;
    }
}

}  // namespace
