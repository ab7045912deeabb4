// Statistics tables: recording and resets by kind, table ids and identity
// CRCs, title rules, the transfer format's bytes, a whole group streamed
// through the control operation in chunks of many sizes and read back, and
// the decoders' refusals of malformed input.
#include <gtest/gtest.h>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/zrsupport.h"
#include "client/kelstat/kelstat.h"
#include "client/kelstat/kelstat_qvfs.h"
#include "tests/client/client_fixture.h"

namespace {

// An independent CRC-32C register update (reflected polynomial 0x82F63B78,
// no preset or final inversion), with the library's rule that an empty
// input gives 0.
uint32_t ref_crc32c(uint32_t crc, const std::string &s)
{
    // The register passed in is dropped, not returned unchanged. A chain of titles therefore
    // starts again from 0 at an empty one, which the identity test relies on.
    if (s.empty())
        return 0;
    // Read as unsigned char: a plain char above 0x7F could be negative and would flip the upper 24
    // bits of the register when widened.
    for (unsigned char b : s) {
        crc ^= b;
        // One step per bit. 0 - (crc & 1) is all ones when the lowest bit is set and 0 otherwise,
        // so the polynomial is applied only for a set bit, without a branch.
        for (int i = 0; i < 8; i++)
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc;
}

// Gives the low n bytes of v, most significant first: be(5, 4) is 0, 0, 0, 5. Bits above n bytes
// are dropped without notice.
std::vector<uint8_t> be(uint64_t v, int n)
{
    std::vector<uint8_t> out;
    for (int i = n - 1; i >= 0; i--)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

// The two vectors must be different ones, since insert may not take its range from the vector it
// grows.
void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &from) { to.insert(to.end(), from.begin(), from.end()); }

// Makes a missing text and an empty one equal, because the transfer format sends both as length 0
// and a single NUL.
std::string text(const char *s) { return s != nullptr ? s : ""; }

// A help array built by a test: entries plus the end entry, owned here.
struct Help {
    // A table keeps the pointer to this array and does not copy it, so a Help must outlive its
    // table. The tests declare it before the Tbl, which is then destroyed first.
    std::vector<kelstat_help_t> h;
    Help(std::initializer_list<kelstat_help_t> entries) : h(entries) { h.push_back(kelstat_help_t{}); }
    kelstat_help_t *data() { return h.data(); }
    // Leaves out the end entry, so this is the number of statistics and also the first index that
    // is out of range.
    uint32_t size() const { return static_cast<uint32_t>(h.size() - 1); }
};

// Only the title and summary pointers are stored, so the strings must live as long as the entry.
// The fixed numbers are priority 300, audience 0x7 and subject 0x1.
kelstat_help_t stat(kelstat_type_t type, const char *title, const char *summary = "s")
{
    return kelstat_help_t{type, title, summary, nullptr, 300, 0x7, 0x1, nullptr, 0};
}

// For tables a test owns by itself. A table still in a group must not be held by a Tbl, as
// kelstat_grp_free frees it too.
struct TblDeleter {
    void operator()(kelstat_tbl_t *t) const
    {
        // Clears the links first, so the table is freed as one that belongs to no list. The free
        // sets the caller's pointer to null, which here is only the local copy t.
        t->kelstat_tbl_prev = t->kelstat_tbl_next = nullptr;
        kelstat_tbl_free(&t);
    }
};
using Tbl = std::unique_ptr<kelstat_tbl_t, TblDeleter>;

class Kelstat : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::reset_layer();
        // With the manual clock, time moves only when a test advances it, so durations can be
        // compared exactly.
        linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
        // Tables are allocated after this and must be gone before the zones are destroyed in
        // TearDown; a Tbl local to a test body is, since the body ends first.
        ASSERT_EQ(zrZoneInit(), ZR_OK);
    }
    void TearDown() override
    {
        zrZoneDestroyAll();
        linuxif_test_reset();
    }
};

// ---------------------------------------------------------------------------

TEST_F(Kelstat, RecordingFollowsEachKind)
{
    Help help{stat(KELSTAT_TYPE_CNT, "c"), stat(KELSTAT_TYPE_LVL, "l"), stat(KELSTAT_TYPE_SUM, "s"),
              stat(KELSTAT_TYPE_TIME, "t")};
    Tbl t(kelstat_tbl_alloc("T", "table", help.size(), help.data(), 0));
    ASSERT_NE(t, nullptr);
    // Each recording loop feeds one index of the help array: counts at 0, levels at 1, sums at 2
    // and times at 3. The expected rows below follow from these samples.
    for (int i = 0; i < 3; i++)
        kelstat_rec_cnt(t.get(), 0);
    // Four samples give count 4, min 2 and max 9; the total is the last value, 4, and not their
    // sum of 20.
    for (int64_t v : {5, 2, 9, 4})
        kelstat_rec_lvl(t.get(), 1, v);
    // The negative sample must become the minimum and lower the total: 5 - 2 + 9 = 12.
    for (int64_t v : {5, -2, 9})
        kelstat_rec_sum(t.get(), 2, v);
    for (uint64_t us : {100u, 300u}) {
        // The start is taken before the clock is advanced, so the elapsed time is exactly us, and
        // the end call returns the same number it records.
        kelstat_timer_t start;
        kelstat_rec_time(&start);
        linuxif_test_clock_advance(us);
        EXPECT_EQ(kelstat_rec_time_end(t.get(), 3, &start), static_cast<int64_t>(us));
    }
    // A start later than now (the clock went back) records 0.
    kelstat_timer_t later = zr_getmicrotime() + 1000;
    // This is still a sample: it brings the time row to count 3 and min 0, while max 300 and total
    // 100 + 300 = 400 do not change.
    EXPECT_EQ(kelstat_rec_time_end(t.get(), 3, &later), 0);

    // The values in each row are count, min, max and total, in that order.
    const struct {
        uint32_t idx;
        kelstat_t want;
    } cases[] = {
        {0, {3, 1, 1, 3}},          // a count mirrors itself in the total
        {1, {4, 2, 9, 4}},          // a level's total is the current level
        {2, {3, -2, 9, 12}},
        {3, {3, 0, 300, 400}},
    };
    for (const auto &c : cases) {
        const kelstat_t *k = kelstat_tbl_to_stat(t.get(), c.idx, KELSTAT_ARR_CURR);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->kelstat_count, c.want.kelstat_count) << c.idx;
        EXPECT_EQ(k->kelstat_min, c.want.kelstat_min) << c.idx;
        EXPECT_EQ(k->kelstat_max, c.want.kelstat_max) << c.idx;
        EXPECT_EQ(k->kelstat_total, c.want.kelstat_total) << c.idx;
    }
    // The index equal to the number of statistics is the first one outside the table and gives
    // null, not the entry behind the array.
    EXPECT_EQ(kelstat_tbl_to_stat(t.get(), help.size(), KELSTAT_ARR_CURR), nullptr);
    // Tables without values and missing tables are ignored.
    kelstat_rec_cnt(nullptr, 0);
    kelstat_tbl_t empty{};
    kelstat_rec_sum(&empty, 0, 1);
}

TEST_F(Kelstat, ResetDependsOnTheKind)
{
    // A minimum of LLONG_MAX lets the first sample after the reset become the new minimum. A count
    // keeps min and max at 1. A level with samples goes on from its current value as its one
    // sample: {4, 2, 9, 6} becomes {1, 6, 6, 6}.
    const struct {
        const char *name;
        kelstat_type_t type;
        kelstat_t before, after;
    } cases[] = {
        {"count", KELSTAT_TYPE_CNT, {7, 1, 1, 7}, {0, 1, 1, 0}},
        {"level with samples keeps its level", KELSTAT_TYPE_LVL, {4, 2, 9, 6}, {1, 6, 6, 6}},
        {"level without samples", KELSTAT_TYPE_LVL, {0, 3, 3, 3}, {0, LLONG_MAX, 0, 0}},
        {"sum", KELSTAT_TYPE_SUM, {3, -2, 9, 12}, {0, LLONG_MAX, 0, 0}},
        {"time", KELSTAT_TYPE_TIME, {2, 100, 300, 400}, {0, LLONG_MAX, 0, 0}},
    };
    for (const auto &c : cases) {
        // Works on a copy because the cases are const.
        kelstat_t k = c.before;
        kelstat_reset(&k, c.type);
        EXPECT_EQ(k.kelstat_count, c.after.kelstat_count) << c.name;
        EXPECT_EQ(k.kelstat_min, c.after.kelstat_min) << c.name;
        EXPECT_EQ(k.kelstat_max, c.after.kelstat_max) << c.name;
        EXPECT_EQ(k.kelstat_total, c.after.kelstat_total) << c.name;
    }
    // A table reset takes each statistic's kind from its help entry and
    // stamps the reset time; without a help array nothing happens.
    Help help{stat(KELSTAT_TYPE_CNT, "c"), stat(KELSTAT_TYPE_SUM, "s")};
    Tbl t(kelstat_tbl_alloc("T", "table", help.size(), help.data(), 0));
    kelstat_rec_cnt(t.get(), 0);
    kelstat_rec_sum(t.get(), 1, 42);
    // Set after recording and before the reset, so the stamp checked below can only come from the
    // reset.
    linuxif_test_clock_set_wall(1700000500, 0);
    kelstat_tbl_reset(t.get(), KELSTAT_ARR_CURR);
    EXPECT_EQ(t->kelstat_time_reset, 1700000500);
    // A minimum of 1 is the mark of a count's reset. Had the entry been treated as a sum it would
    // be LLONG_MAX, so this shows that the kind came from the help entry.
    EXPECT_EQ(t->kelstat_array[0].kelstat_min, 1);
    EXPECT_EQ(t->kelstat_array[1].kelstat_count, 0);
    // Without help entries the kinds are unknown, so even a reset of all arrays leaves the
    // recorded count at 1.
    Tbl bare(kelstat_tbl_alloc("B", "bare", 1, nullptr, 0));
    kelstat_rec_cnt(bare.get(), 0);
    kelstat_tbl_reset(bare.get(), KELSTAT_ARR_ALL);
    EXPECT_EQ(bare->kelstat_array[0].kelstat_count, 1);
}

TEST_F(Kelstat, TableIdsComeFromTheGroup)
{
    kelstat_grp_t *g = nullptr;
    ASSERT_EQ(kelstat_grp_alloc("qvhost1", "zrfs", "grp", &g), 0);
    kelstat_tbl_t *a = kelstat_tbl_alloc("a", nullptr, 0, nullptr, 0);
    kelstat_tbl_t *b = kelstat_tbl_alloc("b", nullptr, 0, nullptr, 0);
    kelstat_tbl_t *c = kelstat_tbl_alloc("c", nullptr, 0, nullptr, 0);
    kelstat_tbl_t *d = kelstat_tbl_alloc("d", nullptr, 0, nullptr, 0);
    kelstat_grp_insert(g, a);
    kelstat_grp_insert(g, b);
    // An id set before the insert is kept, and numbering goes on from it: d gets 8 and not 3,
    // which avoids a later clash with 7.
    c->kelstat_tbl_id = 7;
    kelstat_grp_insert(g, c);
    kelstat_grp_insert(g, d);
    EXPECT_EQ(a->kelstat_tbl_id, 1u);
    EXPECT_EQ(b->kelstat_tbl_id, 2u);
    EXPECT_EQ(c->kelstat_tbl_id, 7u);
    EXPECT_EQ(d->kelstat_tbl_id, 8u);   // after a table that brought its own id
    // 0 is never found as a table id here; control requests use it to mean the group's first
    // table.
    EXPECT_EQ(kelstat_grp_find_tbl(g, 0), nullptr);
    EXPECT_EQ(kelstat_grp_find_tbl(g, KELSTAT_TBL_ID_FIRST), a);
    EXPECT_EQ(kelstat_grp_find_tbl(g, 7), c);
    EXPECT_EQ(kelstat_grp_find_tbl(g, 9), nullptr);
    kelstat_grp_remove(g, a);
    // KELSTAT_TBL_ID_FIRST asks for the head of the list and not for a fixed id: once a is removed
    // it finds b, whose own id is still 2.
    EXPECT_EQ(kelstat_grp_find_tbl(g, KELSTAT_TBL_ID_FIRST), b);
    EXPECT_EQ(a->kelstat_tbl_prev, nullptr);
    EXPECT_EQ(a->kelstat_tbl_next, nullptr);
    kelstat_grp_remove(g, a);   // not in the group: nothing happens
    // After its removal the group no longer frees a, so the test has to. The free also clears the
    // caller's pointer.
    kelstat_tbl_free(&a);
    EXPECT_EQ(a, nullptr);
    kelstat_grp_free(&g);       // frees the tables still in it
    EXPECT_EQ(g, nullptr);
}

TEST_F(Kelstat, IdentityCrcsFollowTitles)
{
    const uint32_t check = 0x1CF96D7Cu;     // "123456789" with the register preset and not inverted
    // Checks the reference function itself against the well-known check input first; the table's
    // expected values are built from it, so a fault there would otherwise look like one in the
    // library.
    ASSERT_EQ(ref_crc32c(0xFFFFFFFFu, "123456789"), check);
    // The help CRC chains the titles from a register of all ones and then adds the number of
    // statistics. Entries without a title add nothing to the chain but still count: three entries
    // with one title give check + 3.
    const struct {
        const char *name;
        std::vector<const char *> titles;
        uint32_t want;
    } cases[] = {
        {"one title", {"123456789"}, check + 1},
        {"missing titles are skipped", {nullptr, "123456789", nullptr}, check + 3},
        {"an empty title restarts at 0", {"123456789", ""}, 0 + 2},
        {"titles chain", {"Mount", "Unmount"}, ref_crc32c(ref_crc32c(0xFFFFFFFFu, "Mount"), "Unmount") + 2},
        {"no statistics", {}, 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        // Declared before t, so the array is still there when the table is freed.
        std::vector<kelstat_help_t> help;
        for (const char *title : c.titles)
            help.push_back(stat(KELSTAT_TYPE_CNT, title));
        // The end entry is added even when there are no titles, so data() points at a real entry
        // in the case without statistics.
        help.push_back(kelstat_help_t{});
        Tbl t(kelstat_tbl_alloc("Global.Test", "s", static_cast<uint32_t>(c.titles.size()), help.data(), 0));
        EXPECT_EQ(t->kelstat_crc_help, c.want) << c.name;
        // The table's CRC goes on from the finished help CRC, count included, over the table's own
        // title. Two tables with the same statistics but different titles therefore differ.
        EXPECT_EQ(t->kelstat_crc_tbl, ref_crc32c(c.want, "Global.Test")) << c.name;
    }
    // A new title makes a new table identity.
    Help help{stat(KELSTAT_TYPE_CNT, "x")};
    Tbl t(kelstat_tbl_alloc(nullptr, KELSTAT_IODESC_SUMMARY, help.size(), help.data(), 0));
    EXPECT_EQ(t->kelstat_crc_tbl, 0u);      // no title yet
    // Formats the title like printf and computes the table CRC again. The help CRC depends only on
    // the statistics and serves as the starting register.
    ASSERT_EQ(kelstat_tbl_title_set(t.get(), "fs.%s.sg.%s.io.%s", "qvfs1", "sg0", "data"), 0);
    EXPECT_STREQ(t->kelstat_help.kelstat_title, "fs.qvfs1.sg.sg0.io.data");
    EXPECT_EQ(t->kelstat_crc_tbl, ref_crc32c(t->kelstat_crc_help, "fs.qvfs1.sg.sg0.io.data"));
}

TEST_F(Kelstat, TitleMayReplaceOnlyTextsTheTableOwns)
{
    // The client's own tables carry texts that are not copies.
    kelstat_tbl_t static_tbl{};
    // The title points at a string literal, which the table could neither free nor overwrite; the
    // refused call must leave it as it was.
    static_tbl.kelstat_help = kelstat_help_t{KELSTAT_TYPE_TBL, "Global.X", "summary", nullptr, 300, 7, 1, "Tbl", 0};
    EXPECT_EQ(kelstat_tbl_title_set(&static_tbl, "new"), KELSTAT_EINVAL);
    EXPECT_STREQ(static_tbl.kelstat_help.kelstat_title, "Global.X");
    // A table without texts may be titled; a title is cut at 255 characters.
    kelstat_tbl_t bare{};
    ASSERT_EQ(kelstat_tbl_title_set(&bare, "%s", std::string(400, 'q').c_str()), 0);
    EXPECT_EQ(strlen(bare.kelstat_help.kelstat_title), 255u);
    // The table itself is on the stack, so only the title that was allocated for it is released.
    kelstat_help_free(&bare.kelstat_help);
}

// ---------------------------------------------------------------------------
// The transfer format, byte by byte.

TEST_F(Kelstat, StatisticRecordBytes)
{
    kelstat_t k{3, -2, 9, 0x0102030405060708};
    uint8_t buf[40];
    uint32_t used = 0;
    // A record is a 4-byte tag, a 4-byte event id and four 8-byte values: 4 + 4 + 32 = 40 bytes.
    // The statistic's index travels as the event id.
    ASSERT_EQ(kelstat_to_net(&k, 5, buf, sizeof buf, &used), 0);
    EXPECT_EQ(used, 40u);
    // The tag's third byte is the record type, 5 for a statistic. The numbers behind the tag are
    // sent most significant byte first.
    std::vector<uint8_t> want = {0xEF, 0xBE, 0x05, 0x00};
    append(want, be(5, 4));
    append(want, be(3, 8));
    // Negative values travel in two's complement: -2 is seven bytes of 0xFF and then 0xFE.
    append(want, be(static_cast<uint64_t>(-2), 8));
    append(want, be(9, 8));
    append(want, be(0x0102030405060708, 8));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 40), want);
    // Too little room: 7, and the size it needs.
    used = 0;
    EXPECT_EQ(kelstat_to_net(&k, 5, buf, 39, &used), KELSTAT_E2SMALL);
    EXPECT_EQ(used, 40u);
    kelstat_t back{};
    uint32_t evt = 0;
    ASSERT_EQ(kelstat_fm_net(&back, &evt, buf, sizeof buf, &used), 0);
    EXPECT_EQ(evt, 5u);
    EXPECT_EQ(memcmp(&back, &k, sizeof k), 0);
}

TEST_F(Kelstat, HelpRecordBytes)
{
    // Fixed part: the tag and nine 4-byte words, 40 bytes. Then come four texts, each with its
    // NUL. The length is rounded down to a multiple of 4 and 4 is added: 44 gives 48, 47 gives 48
    // and 53 gives 56. There is always at least one pad byte.
    const struct {
        const char *name;
        kelstat_help_t help;
        size_t len;
    } cases[] = {
        {"all texts empty: 4 NULs, and 4 pads after a length on a multiple of 4",
         {KELSTAT_TYPE_INVALID, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0}, 48},
        {"one pad byte", {KELSTAT_TYPE_SUM, "Ab", "c", nullptr, 200, 7, 0x200000001ull, nullptr, 0}, 48},
        {"three pad bytes", {KELSTAT_TYPE_TIME, "Abcd", "xy", "d", -1, 0xFFFFFFFF, 2, "uS", 0}, 56},
    };
    for (const auto &c : cases) {
        const kelstat_help_t &h = c.help;
        uint8_t buf[128];
        // A fill that is neither a NUL nor the pad character, so a write behind the record shows
        // up at buf[used].
        memset(buf, 0xAA, sizeof buf);
        uint32_t used = 0;
        ASSERT_EQ(kelstat_help_to_net(&h, 9, buf, sizeof buf, &used), 0) << c.name;
        ASSERT_EQ(used, c.len) << c.name;
        std::vector<uint8_t> want = {0xEF, 0xBE, 0x07, 0x00};
        append(want, be(9, 4));
        append(want, be(h.kelstat_type, 4));
        // A priority of -1 becomes four bytes of 0xFF; the cast keeps the sign from spreading into
        // the wider type.
        append(want, be(static_cast<uint32_t>(h.kelstat_priority), 4));
        // The 64-bit subject is sent as two words with the low one first, unlike the 8-byte values
        // of a statistic: 0x200000001 goes out as 1 and then 2.
        append(want, be(h.kelstat_subject & 0xFFFFFFFF, 4));
        append(want, be(h.kelstat_subject >> 32, 4));
        append(want, be(h.kelstat_audience, 4));
        // Title and summary share one word, the title in the upper 16 bits: "Ab" and "c" give
        // 0x00020001. Detail and suffix have a word each. None of the lengths counts the NUL.
        append(want, be(text(h.kelstat_title).size() << 16 | text(h.kelstat_summary).size(), 4));
        append(want, be(text(h.kelstat_detail).size(), 4));
        append(want, be(text(h.kelstat_suffix).size(), 4));
        for (const char *s : {h.kelstat_title, h.kelstat_summary, h.kelstat_detail, h.kelstat_suffix}) {
            for (char ch : text(s))
                want.push_back(static_cast<uint8_t>(ch));
            want.push_back(0);
        }
        size_t pads = c.len - want.size();
        EXPECT_GE(pads, 1u) << c.name;
        EXPECT_LE(pads, 4u) << c.name;
        // Only lengthens the vector, with 'H' as the pad byte, because the expected length is
        // always beyond the last NUL.
        want.resize(c.len, 'H');
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + used), want) << c.name;
        EXPECT_EQ(buf[used], 0xAA) << c.name << ": nothing written past the record";
        EXPECT_EQ(kelstat_help_to_net(&h, 9, buf, c.len - 1, &used), KELSTAT_E2SMALL) << c.name;

        kelstat_help_t back{};
        uint32_t evt = 0;
        // Decodes the bytes built by hand and not the encoder's output, so the two directions
        // cannot hide a shared mistake.
        ASSERT_EQ(kelstat_help_fm_net(&back, &evt, want.data(), static_cast<uint32_t>(want.size()), &used), 0);
        EXPECT_EQ(used, c.len);
        EXPECT_EQ(evt, 9u);
        EXPECT_EQ(back.kelstat_type, h.kelstat_type);
        EXPECT_EQ(back.kelstat_priority, h.kelstat_priority);
        EXPECT_EQ(back.kelstat_subject, h.kelstat_subject);
        EXPECT_EQ(back.kelstat_audience, h.kelstat_audience);
        // Compared through text(), since a record cannot tell a missing text from an empty one.
        EXPECT_EQ(text(back.kelstat_title), text(h.kelstat_title));
        EXPECT_EQ(text(back.kelstat_summary), text(h.kelstat_summary));
        EXPECT_EQ(text(back.kelstat_detail), text(h.kelstat_detail));
        EXPECT_EQ(text(back.kelstat_suffix), text(h.kelstat_suffix));
        // The decoded texts belong to the receiver and must be released; the entries in cases hold
        // literals and must not be.
        kelstat_help_free(&back);
    }
}

TEST_F(Kelstat, OlderHelpRecordsStillDecode)
{
    // Tag type 6: event id, kind, lengths, then title and summary only.
    std::vector<uint8_t> rec = {0xEF, 0xBE, 0x06, 0x00};
    append(rec, be(4, 4));
    append(rec, be(KELSTAT_TYPE_CNT, 4));
    append(rec, be(2u << 16 | 3u, 4));
    for (const char *s : {"Ab", "xyz"}) {
        rec.insert(rec.end(), s, s + strlen(s));
        rec.push_back(0);
    }
    rec.resize(24, 'H');    // 23 bytes: rounded down to 20, and 4 more
    kelstat_help_t h{};
    uint32_t evt = 0, used = 0;
    ASSERT_EQ(kelstat_help_fm_net(&h, &evt, rec.data(), static_cast<uint32_t>(rec.size()), &used), 0);
    EXPECT_EQ(used, 24u);
    EXPECT_EQ(evt, 4u);
    EXPECT_EQ(h.kelstat_type, KELSTAT_TYPE_CNT);
    EXPECT_STREQ(h.kelstat_title, "Ab");
    EXPECT_STREQ(h.kelstat_summary, "xyz");
    // The older record has no detail, so the pointer stays null, which a reader of decoded help
    // has to allow for.
    EXPECT_EQ(h.kelstat_detail, nullptr);
    kelstat_help_free(&h);
}

// ---------------------------------------------------------------------------
// Streams and the control operation.

// A group with the three global tables' shapes, an I/O table of the
// stripe-group kind (long details) and a table big enough to need many
// chunks.
class KelstatGroup : public Kelstat {
protected:
    kelstat_grp_t *g = nullptr;
    // Kept as members because the big table refers to the array, and its entries to the title
    // strings, until TearDown has freed the group.
    std::vector<kelstat_help_t> big_help;
    std::vector<std::string> big_titles;

    void SetUp() override
    {
        Kelstat::SetUp();
        ASSERT_EQ(kelstat_grp_alloc(nullptr, nullptr, nullptr, &g), 0);
        // These tables are static and shared by the whole process, so the group may hold them only
        // for the time of one test.
        for (kelstat_tbl_t *t : {&kelstat_tbl_vfsops, &kelstat_tbl_vnops, &kelstat_tbl_bcache})
            kelstat_grp_insert(g, t);
        // Removes what earlier tests recorded in the static tables. The two tables inserted below
        // are new and start out empty.
        kelstat_grp_reset(g, KELSTAT_ARR_ALL);
        kelstat_tbl_t *io = kelstat_tbl_alloc(nullptr, KELSTAT_IODESC_SUMMARY, KELSTAT_IODESC_NSTATS,
                                              kelstat_help_tbl_iodesc, 0);
        // Titled before the insert: the table was allocated without a title and gets its final
        // table CRC here.
        ASSERT_EQ(kelstat_tbl_title_set(io, "fs.%s.sg.%s.io.%s", "qvfs1", "sg0", "data"), 0);
        kelstat_grp_insert(g, io);
        // All titles are stored before any c_str() is taken in the next loop. A growing vector
        // moves its strings, which would leave pointers taken earlier dangling.
        for (int i = 0; i < 200; i++)
            big_titles.push_back("stat " + std::to_string(i));
        for (const std::string &s : big_titles)
            big_help.push_back(stat(KELSTAT_TYPE_SUM, s.c_str(), "a statistic of a big table"));
        big_help.push_back(kelstat_help_t{});
        kelstat_tbl_t *big = kelstat_tbl_alloc("Global.Big", "many statistics", 200, big_help.data(), 0);
        kelstat_grp_insert(g, big);
        // Values to carry: every table gets samples of its own.
        for (kelstat_tbl_t *t = g->kelstat_tbl_first; t != nullptr; t = t->kelstat_tbl_next)
            for (uint32_t i = 0; i < t->kelstat_array_sz; i += 3)
                kelstat_rec_sum(t, i, static_cast<int64_t>(t->kelstat_tbl_id * 1000 + i) - 50);
    }
    void TearDown() override
    {
        // Must come before kelstat_grp_free, which frees the tables still in the group; the static
        // ones were never allocated.
        for (kelstat_tbl_t *t : {&kelstat_tbl_vfsops, &kelstat_tbl_vnops, &kelstat_tbl_bcache})
            kelstat_grp_remove(g, t);
        kelstat_grp_free(&g);
        Kelstat::TearDown();
    }

    // One control call on a transfer buffer of `size` bytes.
    int ctrl(uint32_t code, uint32_t size, uint32_t *tbl_id, uint32_t *obj_type, uint32_t *evt_id,
             std::vector<uint8_t> *data)
    {
        // The three id parameters are the stream's position: they are copied into the buffer, the
        // operation moves them on, and they are copied back for the next call. This happens on
        // errors too, so a failed call can change them.
        kelstat_netbuff_t *nb = kelstat_netbuff_alloc(size);
        nb->kelnb_ctrl_id = code;
        nb->kelnb_tbl_id = *tbl_id;
        nb->kelnb_obj_type = *obj_type;
        nb->kelnb_evt_id = *evt_id;
        int r = kelstat_ctrl(g, nb);
        *tbl_id = nb->kelnb_tbl_id;
        *obj_type = nb->kelnb_obj_type;
        *evt_id = nb->kelnb_evt_id;
        // The used bytes are copied out before the buffer is freed on the next line.
        if (data != nullptr)
            data->assign(nb->kelnb_buff, nb->kelnb_buff + nb->kelnb_buff_sz_used);
        kelstat_netbuff_free(&nb);
        return r;
    }
};

TEST_F(KelstatGroup, WholeGroupRoundTripsInChunksOfAnySize)
{
    // The small sizes cut tables at many different places; the largest holds any one of these
    // tables whole.
    for (uint32_t size : {340u, 512u, 1000u, 4096u, 1u << 20}) {
        // Made anew for each size, so that nothing decoded in one round can stand in for data
        // missing in the next.
        std::map<uint32_t, Tbl> got;
        uint32_t tbl = 0, type = 0, evt = 0;
        int chunks = 0;
        // Each call goes on where the one before stopped. Starting from all zeros means the first
        // table from its header; table 0 with type 0 coming back means the group is finished.
        do {
            std::vector<uint8_t> data;
            // Saved before the call, which overwrites tbl with the position after the chunk. The
            // data belongs to the table that was asked for.
            uint32_t asked = tbl;
            ASSERT_EQ(ctrl(KELSTAT_IOCTL_TBL_GET, size, &tbl, &type, &evt, &data), 0) << size;
            ASSERT_LE(data.size(), size);
            uint32_t id = asked == 0 ? g->kelstat_tbl_first->kelstat_tbl_id : asked;
            // The receiver starts without an array; the first chunk brings the size, and later
            // chunks fill the same table. It must therefore be found again by id and not replaced.
            if (got.find(id) == got.end())
                got[id] = Tbl(kelstat_tbl_alloc(nullptr, nullptr, 0, nullptr, 0));
            uint32_t used = 0;
            ASSERT_EQ(kelstat_tbl_fm_net(got[id].get(), data.data(), static_cast<uint32_t>(data.size()), &used), 0)
                << size << " chunk " << chunks;
            // The decoder has to account for every byte, so a chunk may not end in a partial
            // record.
            EXPECT_EQ(used, data.size());
            chunks++;
        } while (!(tbl == 0 && type == 0));
        // Table and type are 0 at the start of a stream as well; the event id is what marks the
        // end.
        EXPECT_EQ(evt, KELSTAT_EVT_ID_DONE);
        // Five tables take five chunks even though the buffer has room for more, since a chunk
        // never crosses into the next table.
        if (size == (1u << 20))
            EXPECT_EQ(chunks, 5) << "a chunk holds at most one table";
        else
            EXPECT_GT(chunks, 5) << size;

        // Stops before the loop below if a table is missing, because got[...] would then add an
        // empty entry and r would be null.
        ASSERT_EQ(got.size(), 5u) << size;
        for (kelstat_tbl_t *t = g->kelstat_tbl_first; t != nullptr; t = t->kelstat_tbl_next) {
            SCOPED_TRACE(std::to_string(size) + " " + t->kelstat_help.kelstat_title);
            kelstat_tbl_t *r = got[t->kelstat_tbl_id].get();
            ASSERT_EQ(r->kelstat_array_sz, t->kelstat_array_sz);
            EXPECT_EQ(r->kelstat_tbl_id, t->kelstat_tbl_id);
            EXPECT_EQ(r->kelstat_time_reset, t->kelstat_time_reset);
            EXPECT_EQ(text(r->kelstat_help.kelstat_title), text(t->kelstat_help.kelstat_title));
            EXPECT_EQ(text(r->kelstat_help.kelstat_summary), text(t->kelstat_help.kelstat_summary));
            EXPECT_EQ(text(r->kelstat_help.kelstat_suffix), text(t->kelstat_help.kelstat_suffix));
            EXPECT_EQ(r->kelstat_help.kelstat_type, KELSTAT_TYPE_TBL);
            // Compares the values as raw memory, including the statistics that had no sample.
            EXPECT_EQ(memcmp(r->kelstat_array, t->kelstat_array, t->kelstat_array_sz * sizeof(kelstat_t)), 0);
            for (uint32_t i = 0; i < t->kelstat_array_sz; i++) {
                const kelstat_help_t &a = r->kelstat_help_array[i];
                const kelstat_help_t &b = t->kelstat_help_array[i];
                EXPECT_EQ(text(a.kelstat_title), text(b.kelstat_title)) << i;
                EXPECT_EQ(text(a.kelstat_summary), text(b.kelstat_summary)) << i;
                EXPECT_EQ(text(a.kelstat_detail), text(b.kelstat_detail)) << i;
                EXPECT_EQ(text(a.kelstat_suffix), text(b.kelstat_suffix)) << i;
                EXPECT_EQ(a.kelstat_type, b.kelstat_type) << i;
                EXPECT_EQ(a.kelstat_priority, b.kelstat_priority) << i;
                EXPECT_EQ(a.kelstat_audience, b.kelstat_audience) << i;
                EXPECT_EQ(a.kelstat_subject, b.kelstat_subject) << i;
            }
            // The receiver finds the same table identity.
            kelstat_tbl_reset(r, 0);
            EXPECT_EQ(r->kelstat_crc_help, t->kelstat_crc_help);
            EXPECT_EQ(r->kelstat_crc_tbl, t->kelstat_crc_tbl);
        }
    }
}

TEST_F(KelstatGroup, ChunkEdges)
{
    kelstat_tbl_t *first = g->kelstat_tbl_first;
    // In the first call, chunk header and table header take 12 + 16 = 28 of the 40 bytes. That
    // leaves 12, while a help record is never shorter than 48.
    uint32_t tbl = 0, type = 0, evt = 0;
    // The table's header and help do not fit 40 bytes.
    EXPECT_EQ(ctrl(KELSTAT_IOCTL_TBL_GET, 40, &tbl, &type, &evt, nullptr), KELSTAT_E2SMALL);
    // Room for the header and the help record but no value record: the
    // stream stops before the values.
    uint8_t help_rec[512];
    uint32_t help_len = 0;
    // Encoded only to learn its length, from which the buffer size and the expected data size
    // below are worked out.
    ASSERT_EQ(kelstat_help_to_net(&first->kelstat_help, KELSTAT_EVT_ID_TBL, help_rec, sizeof help_rec, &help_len), 0);
    std::vector<uint8_t> data;
    // The position is set back to the start, as the failed call may have changed it.
    tbl = type = evt = 0;
    // After the help record, 12 + 39 bytes remain: enough for the header of the value array but
    // one byte short of a 40-byte statistic.
    ASSERT_EQ(ctrl(KELSTAT_IOCTL_TBL_GET, 12 + 16 + help_len + 12 + 39, &tbl, &type, &evt, &data), 0);
    // The header of the value array is left out as well, so no array without records is sent. The
    // position returned, type 3 and event 0, resumes at the first value.
    EXPECT_EQ(data.size(), 12 + 16 + help_len);
    EXPECT_EQ(tbl, first->kelstat_tbl_id);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(evt, 0u);
    // The chunk header names where the stream stood; its bytes after the
    // header are the table header.
    std::vector<uint8_t> want = {0xEF, 0xBE, 0x02, 0x00};
    append(want, be(2, 4));
    append(want, be(0, 4));
    append(want, be(first->kelstat_tbl_id, 4));
    append(want, be(static_cast<uint64_t>(first->kelstat_time_reset), 8));
    append(want, be(first->kelstat_array_sz, 4));
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 28), want);
    // A stream index beyond the values: nothing there.
    type = 3;
    evt = first->kelstat_array_sz;
    EXPECT_EQ(ctrl(KELSTAT_IOCTL_TBL_GET, 4096, &tbl, &type, &evt, nullptr), KELSTAT_ENOENT);
    // Type 5 is not a part of the stream either, and it gives the same answer as an index past the
    // end.
    type = 5;
    evt = 0;
    EXPECT_EQ(ctrl(KELSTAT_IOCTL_TBL_GET, 4096, &tbl, &type, &evt, nullptr), KELSTAT_ENOENT);
}

TEST_F(KelstatGroup, ControlCodes)
{
    kelstat_tbl_t *vnops = &kelstat_tbl_vnops;
    // The number of statistics is one past the last valid index, so the first request must find
    // nothing.
    uint32_t tbl = vnops->kelstat_tbl_id, type = 0, evt = KELSTAT_VNOPS_NSTATS;
    EXPECT_EQ(ctrl(KELSTAT_IOCTL_STAT_GET, 64, &tbl, &type, &evt, nullptr), KELSTAT_ENOENT);
    std::vector<uint8_t> data;
    evt = KELSTAT_VNOPS_READBYTES;
    kelstat_rec_sum(vnops, KELSTAT_VNOPS_READBYTES, 4096);
    ASSERT_EQ(ctrl(KELSTAT_IOCTL_STAT_GET, 64, &tbl, &type, &evt, &data), 0);
    // A single statistic is sent as its bare 40-byte record, without the chunk header that table
    // streams have.
    ASSERT_EQ(data.size(), 40u);
    kelstat_t k{};
    uint32_t back = 0, used = 0;
    ASSERT_EQ(kelstat_fm_net(&k, &back, data.data(), 40, &used), 0);
    EXPECT_EQ(back, static_cast<uint32_t>(KELSTAT_VNOPS_READBYTES));
    EXPECT_EQ(memcmp(&k, &vnops->kelstat_array[KELSTAT_VNOPS_READBYTES], sizeof k), 0);
    // One byte less than the record needs.
    EXPECT_EQ(ctrl(KELSTAT_IOCTL_STAT_GET, 39, &tbl, &type, &evt, nullptr), KELSTAT_E2SMALL);
    tbl = 99;
    EXPECT_EQ(ctrl(KELSTAT_IOCTL_STAT_GET, 64, &tbl, &type, &evt, nullptr), KELSTAT_ENOENT);
    // An unknown table id comes back as 0, so the caller's id is lost and has to be set again
    // before the next request.
    EXPECT_EQ(tbl, 0u);

    // Name and group requests do nothing but say which table they found.
    for (uint32_t code : {KELSTAT_IOCTL_TBLNM_GET, KELSTAT_IOCTL_GRP_GET}) {
        // Set back for each code, so the id found below is the operation's own answer to 0, the
        // first table.
        tbl = 0;
        EXPECT_EQ(ctrl(code, 64, &tbl, &type, &evt, &data), 0);
        EXPECT_EQ(tbl, g->kelstat_tbl_first->kelstat_tbl_id);
        EXPECT_TRUE(data.empty());
    }
    tbl = 0;
    EXPECT_EQ(ctrl(9, 64, &tbl, &type, &evt, nullptr), KELSTAT_EINVAL);

    // A table reset empties one table, a group reset all of them.
    kelstat_rec_cnt(&kelstat_tbl_bcache, KELSTAT_BCACHE_HITS);
    int64_t hits = kelstat_tbl_bcache.kelstat_array[KELSTAT_BCACHE_HITS].kelstat_count;
    // The zero counts expected after the resets would prove nothing if there had been no hits to
    // begin with.
    ASSERT_GT(hits, 0);
    tbl = vnops->kelstat_tbl_id;
    // Resets return no data, so a transfer buffer of size 0 is enough.
    ASSERT_EQ(ctrl(KELSTAT_IOCTL_TBL_RESET, 0, &tbl, &type, &evt, nullptr), 0);
    EXPECT_EQ(vnops->kelstat_array[KELSTAT_VNOPS_READBYTES].kelstat_count, 0);
    // The other table keeps its hits, which tells a table reset from the group reset further down.
    EXPECT_EQ(kelstat_tbl_bcache.kelstat_array[KELSTAT_BCACHE_HITS].kelstat_count, hits);
    tbl = 99;
    EXPECT_EQ(ctrl(KELSTAT_IOCTL_TBL_RESET, 0, &tbl, &type, &evt, nullptr), KELSTAT_ENOENT);
    tbl = 0;
    ASSERT_EQ(ctrl(KELSTAT_IOCTL_GRP_RESET, 0, &tbl, &type, &evt, nullptr), 0);
    EXPECT_EQ(kelstat_tbl_bcache.kelstat_array[KELSTAT_BCACHE_HITS].kelstat_count, 0);
}

// Each case breaks a valid chunk of the I/O table in one way.
TEST_F(KelstatGroup, DecodersRefuseMalformedChunks)
{
    // Found by its help array, because the id depends on the order in which the fixture inserts
    // its tables. Kept apart from tbl, which the request overwrites.
    uint32_t io_id = 0;
    for (kelstat_tbl_t *t = g->kelstat_tbl_first; t != nullptr; t = t->kelstat_tbl_next)
        if (t->kelstat_help_array == kelstat_help_tbl_iodesc)
            io_id = t->kelstat_tbl_id;
    uint32_t tbl = io_id, type = 0, evt = 0;
    std::vector<uint8_t> good;
    // The buffer is large enough for the whole table, so the chunk holds header, help and all
    // values, and each case can reach the part it breaks.
    ASSERT_EQ(ctrl(KELSTAT_IOCTL_TBL_GET, 1 << 16, &tbl, &type, &evt, &good), 0);
    // Offsets in the chunk: header 0, table header 12, table help 28.
    uint8_t help_rec[512];
    uint32_t help_len = 0;
    kelstat_tbl_t *io = kelstat_grp_find_tbl(g, io_id);
    ASSERT_EQ(kelstat_help_to_net(&io->kelstat_help, KELSTAT_EVT_ID_TBL, help_rec, sizeof help_rec, &help_len), 0);
    const size_t values = 28 + help_len;         // the value array object
    // The value array object starts with 12 bytes: tag, array size at + 4 and record count at + 8.
    // The 40-byte statistics follow.
    const size_t first_value = values + 12;
    // Numbers are big-endian, so a change to a low byte hits the last one of a field: 7 is the
    // stream type, v + 11 the record count, f + 7 the first record's index. In the help record at
    // 28, byte 2 is the tag type, 28 and 29 the title's length, 30 and 31 the summary's. The cases
    // with count 9 and index 8 work only while the I/O table has no more than 8 statistics.
    const struct {
        const char *name;
        // A plain function pointer, so the lambdas can capture nothing and get the offsets as
        // arguments.
        void (*mutate)(std::vector<uint8_t> &, size_t values, size_t first_value);
        int want;
        // 0 lets the chunk decide the array size. A receiver that already has another size must
        // refuse the chunk, or values would land in an array that does not match.
        uint32_t receiver_size;
    } cases[] = {
        {"chunk tag", [](std::vector<uint8_t> &b, size_t, size_t) { b[0] = 0xEE; }, KELSTAT_EINVAL, 0},
        {"chunk tag type", [](std::vector<uint8_t> &b, size_t, size_t) { b[2] = 3; }, KELSTAT_EINVAL, 0},
        {"stream type 1", [](std::vector<uint8_t> &b, size_t, size_t) { b[7] = 1; }, KELSTAT_EINVAL, 0},
        {"stream type 9", [](std::vector<uint8_t> &b, size_t, size_t) { b[7] = 9; }, KELSTAT_EINVAL, 0},
        {"help tag type above 7", [](std::vector<uint8_t> &b, size_t, size_t) { b[30] = 8; }, KELSTAT_EINVAL, 0},
        {"title longer than the record", [](std::vector<uint8_t> &b, size_t, size_t) { b[28 + 28] = 0x7F; },
         KELSTAT_E2SMALL, 0},
        {"text without its NUL", [](std::vector<uint8_t> &b, size_t, size_t) { b[28 + 30] = 0; b[28 + 31] = 5; },
         KELSTAT_EINVAL, 0},
        {"array of size 0", [](std::vector<uint8_t> &b, size_t v, size_t) { memset(&b[v + 4], 0, 4); },
         KELSTAT_EINVAL, 0},
        {"more records than the array has", [](std::vector<uint8_t> &b, size_t v, size_t) { b[v + 11] = 9; },
         KELSTAT_EINVAL, 0},
        {"record beyond the array", [](std::vector<uint8_t> &b, size_t, size_t f) { b[f + 7] = 8; },
         KELSTAT_EINVAL, 0},
        {"statistic tag", [](std::vector<uint8_t> &b, size_t, size_t f) { b[f + 2] = 4; }, KELSTAT_EINVAL, 0},
        {"records cut short", [](std::vector<uint8_t> &b, size_t, size_t f) { b.resize(f + 20); },
         KELSTAT_E2SMALL, 0},
        {"a receiver of another size", [](std::vector<uint8_t> &, size_t, size_t) {}, KELSTAT_EINVAL, 5},
    };
    for (const auto &c : cases) {
        // Each case starts from an untouched copy, so the breaks never add up.
        std::vector<uint8_t> bad = good;
        c.mutate(bad, values, first_value);
        Tbl r(kelstat_tbl_alloc(nullptr, nullptr, c.receiver_size, nullptr, 0));
        uint32_t used = 0;
        EXPECT_EQ(kelstat_tbl_fm_net(r.get(), bad.data(), static_cast<uint32_t>(bad.size()), &used), c.want) << c.name;
    }
    // The unbroken chunk is accepted by the same kind of receiver, which shows that the refusals
    // above come from the changes.
    Tbl r(kelstat_tbl_alloc(nullptr, nullptr, 0, nullptr, 0));
    uint32_t used = 0;
    EXPECT_EQ(kelstat_tbl_fm_net(r.get(), good.data(), static_cast<uint32_t>(good.size()), &used), 0);
}

TEST_F(Kelstat, InsertingATableTwicePanics)
{
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // in a fork of this one, where threads might already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The inserts run in the child only. The first makes t the head of the list, so the second
    // trips the assertion on the head. Both the exit code and the message must match, so a crash
    // for another reason does not pass.
    EXPECT_EXIT(
        {
            kelstat_grp_t g{};
            kelstat_tbl_t t{};
            kelstat_grp_insert(&g, &t);
            kelstat_grp_insert(&g, &t);
        },
        ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT), "ZRFS ASSERTION FAILED: g->kelstat_tbl_first != t");
}

} // namespace
