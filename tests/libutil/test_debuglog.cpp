// The debug log (line format, overflow, rotation and its failures), the
// default line writer, debug facilities, RAS texts and the text helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "fake_env.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

namespace {

// A missing file reads as "", the same as an empty one, so a test that must tell them apart also
// calls exists().
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Each test gets a private clock at a fixed UTC moment and a scratch folder;
// the log is closed again afterwards.
class DebugLog : public testing::Test {
protected:
    FakeEnv env;
    TempDir dir;
    std::string log = dir / "qvlog";
    void SetUp() override
    {
        // The expected lines spell out local time, so the zone is pinned; tzset() makes the C
        // library pick up the change before the first line is formatted.
        setenv("TZ", "UTC", 1);
        tzset();
        FakeEnv::set_time(1700000000, 42);  // 20231114 22:13:20 UTC
    }
    void TearDown() override
    {
        // Starts at 1 so that CloseLog() runs at least once. Openers are counted, so one call may
        // not be enough; the loop ends when GetLogFileInfo() reports no log, and the bound of 4
        // keeps a stuck count from hanging the run.
        int isset = 1;
        for (int i = 0; i < 4 && isset; i++) {
            CloseLog();
            GetLogFileInfo(&isset, nullptr, nullptr, 0, nullptr, nullptr);
        }
        // These hooks are process-wide; left as a test set them, they would carry over into the
        // next one.
        __zrfs_logfn = __zrfs_logfn_default;
        WriteLog = nullptr;
    }
};

} // namespace

TEST_F(DebugLog, LinePrefixesPerLevel)
{
    ASSERT_EQ(SetupLogFile(log.c_str(), 0, 0), 1);
    // The thread id is part of each prefix and differs per run, so the expected text is built
    // around it.
    const std::string tid = std::to_string(gettid());
    LogToFile(0, "debug %d\n", 1);
    LogToFile(1, "info\n");
    LogToFile(2, "warn\n");
    LogToFile(5, "crit\n");
    // Levels 6 and -1 lie outside the accepted range and must leave no trace: the comparison below
    // covers the whole file, which holds four lines.
    LogToFile(6, "rejected\n");
    LogToFile(-1, "rejected\n");
    EXPECT_EQ(slurp(log), " D [20231114 22:13:20.000042 " + tid + "] debug 1\n" +
                              " I [20231114 22:13:20.000042 " + tid + "] info\n" +
                              "(W)[20231114 22:13:20.000042 " + tid + "] warn\n" +
                              "(C)[20231114 22:13:20.000042 " + tid + "] crit\n");
}

TEST_F(DebugLog, OverlongLineBecomesTheOverflowLine)
{
    ASSERT_EQ(SetupLogFile(log.c_str(), 0, 0), 1);
    const std::string prefix = "(E)[20231114 22:13:20.000042 " + std::to_string(gettid()) + "] ";
    // Prefix and text together make exactly 1023 characters, the longest line still written whole.
    // The "y" added below makes 1024, and then the text is dropped entirely, not cut.
    std::string fits(1023 - prefix.size(), 'x');
    LogToFile(3, "%s", fits.c_str());
    LogToFile(3, "%s", (fits + "y").c_str());
    // The first line has no newline of its own, so the overflow line follows it directly. That
    // line has a blank after the level mark and carries neither microseconds nor a thread id.
    EXPECT_EQ(slurp(log), prefix + fits + "(E) [20231114 22:13:20] log message overflowed\n");
}

TEST_F(DebugLog, DefaultWriterMapsLevelsIntoTheLog)
{
    ASSERT_EQ(SetupLogFile(log.c_str(), 0, 0), 1);
    __zrfs_logfn = LogToFile;
    WriteLog = nullptr;
    // Fills in WriteLog, which was cleared just above; __zrfs_logfn already points at LogToFile,
    // so output passes through the wrapper into the scratch log.
    qvfs_log_init_defaults();
    EXPECT_EQ(WriteLog, _writelog_wrapper);
    Info_Output("i %s\n", "100%");  // the text is data, not a format
    Debug_Output("d\n");
    Warn_Output("w\n");
    Critical_Output("c\n");
    // The wrapper has its own level numbers: LogToFile() accepts 5 as critical, while here 5
    // produces no line.
    _writelog_wrapper(5, "dropped\n");
    // With the value "0" the panic call logs its message at error level and returns, which lets
    // the test go on.
    FakeEnv::vars["QVFS_CHECKED_BUILD"] = "0";
    PanicCheckedBuild("x.c", 5, "soft %d", 1);
    std::string got = slurp(log);
    // Group 1 captures the level mark and group 2 the text. The thread id is matched only as
    // digits; the time must be the fixed one.
    std::regex line(R"(( I |\(W\)|\(C\)| D |\(E\))\[20231114 22:13:20\.000042 \d+\] (.*))");
    std::vector<std::string> kinds, texts;
    std::istringstream is(got);
    for (std::string l; std::getline(is, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // Whether this line shows up depends on what ran earlier in the same process, so it is
        // left out of the comparison.
        if (m[2].str().rfind("Checked Build", 0) == 0)
            continue;  // the once-per-process decision line
        kinds.push_back(m[1]);
        texts.push_back(m[2]);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{" I ", " D ", "(W)", "(C)", "(E)"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"i 100%", "d", "w", "c", "ERROR (x.c:5) soft 1"}));
}

TEST_F(DebugLog, RotationShiftsNumberedFiles)
{
    // Limit 100 bytes, 3 rotated files.
    ASSERT_EQ(SetupLogFile(log.c_str(), 100, 3), 1);
    std::string body(50, 'a');
    // The prefix takes 31 characters plus the digits of the thread id, and the text 57. With a
    // seven-digit id that makes 95, just below the limit of 100; a longer body would rotate one
    // line too early.
    LogToFile(1, "%s first\n", body.c_str());   // about 100 bytes: still under
    LogToFile(1, "%s second\n", body.c_str());  // passes the limit: rotates after it
    EXPECT_FALSE(exists(log + "_2"));
    // The line that passes the limit still goes to the old file, followed by the notice. Rotation
    // comes after the write, so a file can exceed the limit by up to one line.
    std::string old = slurp(log + "_1");
    EXPECT_NE(old.find("first\n"), std::string::npos);
    EXPECT_NE(old.find("second\nRotating Log File\n"), std::string::npos);
    // The notice is 18 characters long and must be the last thing in the rotated file.
    EXPECT_EQ(old.substr(old.size() - 18), "Rotating Log File\n");
    EXPECT_EQ(slurp(log), "");
    LogToFile(1, "third\n");
    EXPECT_NE(slurp(log).find("third"), std::string::npos);

    // "third" and r0 together pass 100 bytes; from then on each s line shares a file with the next
    // r line. That gives six more rotations, more than enough to fill _1 to _3 and to show that no
    // _4 appears.
    for (int i = 0; i < 6; i++) {
        LogToFile(1, "%s r%d\n", body.c_str(), i);
        LogToFile(1, "%s s%d\n", body.c_str(), i);
    }
    EXPECT_TRUE(exists(log + "_3"));
    EXPECT_FALSE(exists(log + "_4"));
}

TEST_F(DebugLog, RotationKeepsFilesBeyondTheCount)
{
    // Twelve files exist although the count passed below is 10, so _11 and _12 lie beyond it. The
    // number written in each file shows where it came from.
    for (int i = 1; i <= 12; i++)
        std::ofstream(log + "_" + std::to_string(i)) << "file " << i << "\n";
    std::ofstream(log) << "current\n";
    // Called directly, with no log open: rotation works on the names alone.
    ASSERT_EQ(RotateLogs(10, log.c_str()), 0);
    EXPECT_EQ(slurp(log + "_1"), "current\n");
    EXPECT_EQ(slurp(log + "_2"), "file 1\n");
    // Files above the count take part in the shift too: _11 moves to _12, and nothing moves on to
    // _13.
    EXPECT_EQ(slurp(log + "_12"), "file 11\n");  // the old _12 was removed
    EXPECT_FALSE(exists(log + "_13"));
    EXPECT_EQ(slurp(log), "");

    EXPECT_EQ(RotateLogs(0, log.c_str()), 0);  // count 0 with no _1: nothing renamed
}

TEST_F(DebugLog, FailedRenameKeepsLogging)
{
    ASSERT_EQ(SetupLogFile(log.c_str(), 50, 2), 1);
    // A non-empty directory where the rotated name should go makes rename fail.
    ASSERT_EQ(mkdir((log + "_1").c_str(), 0755), 0);
    std::ofstream(log + "_1/keep") << "x";
    // Blocking _1 alone would not do: a directory can be renamed to a free name or over an empty
    // directory, which could clear _1 and let the log's own rename succeed.
    ASSERT_EQ(mkdir((log + "_2").c_str(), 0755), 0);
    std::ofstream(log + "_2/keep") << "x";
    std::string body(60, 'b');
    // Over 96 bytes with the prefix, so this single line passes the limit of 50 and triggers the
    // rotation that must fail.
    LogToFile(1, "%s one\n", body.c_str());
    int fd = -1;
    GetLogFileInfo(nullptr, &fd, nullptr, 0, nullptr, nullptr);
    // A failed rotation must leave an open descriptor behind, or all later lines would be lost.
    EXPECT_GE(fd, 0);
    LogToFile(1, "after\n");
    std::string got = slurp(log);
    // The notice is written before the rename is tried, so after the failure it stays in the
    // current file, between the older and newer lines.
    EXPECT_NE(got.find("one\nRotating Log File\n"), std::string::npos);
    EXPECT_NE(got.find("after\n"), std::string::npos);
}

TEST_F(DebugLog, FailedWriteDoesNotCorruptTheCount)
{
    // A log on a read-only descriptor: every write fails.
    std::ofstream(log) << "";
    ASSERT_EQ(SetupLogFile(log.c_str(), 1000, 2), 1);
    int ro = open(log.c_str(), O_RDONLY);
    int saved = __zrfs_log_file_fd;
    // Swapping the global descriptor makes write() fail while the rest of the log state stays as
    // set up.
    __zrfs_log_file_fd = ro;
    LogToFile(1, "lost\n");
    // A failing write() returns -1. If that were added to the count, it would no longer match the
    // file size and could set off a rotation.
    EXPECT_EQ(__zrfs_log_file_end, 0u);
    // The real descriptor has to be back before the next line and before TearDown() closes the
    // log.
    __zrfs_log_file_fd = saved;
    close(ro);
    LogToFile(1, "kept\n");
    EXPECT_EQ(__zrfs_log_file_end, slurp(log).size());
    EXPECT_FALSE(exists(log + "_1"));
}

TEST_F(DebugLog, StderrLogNeverRotatesAndOpenersCount)
{
    // The name "-" selects standard error. The limit of 10 is shorter than any line written below,
    // so a regular file would rotate at once.
    ASSERT_EQ(SetupLogFile("-", 10, 5), 1);
    uint64_t size = 1;
    int fd = -1;
    char name[16];
    GetLogFileInfo(nullptr, &fd, name, sizeof name, &size, nullptr);
    EXPECT_EQ(fd, 2);
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(name, "-");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++)
        LogToFile(1, "line %d of some length\n", i);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Rotating"), std::string::npos);
    // Gives up the stderr opener first, so that the two setups below are the only ones counted.
    CloseLog();

    std::ofstream(log) << "0123456789";
    ASSERT_EQ(SetupLogFile(log.c_str(), 0, 0), 1);
    ASSERT_EQ(SetupLogFile(log.c_str(), 0, 0), 1);
    // Two setups need two closes: after the first close the log is still open, and only the second
    // resets the descriptor to -1.
    CloseLog();
    int isset = 0;
    GetLogFileInfo(&isset, &fd, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(isset, 1);
    EXPECT_GE(fd, 3);
    CloseLog();
    GetLogFileInfo(&isset, &fd, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(isset, 0);
    EXPECT_EQ(fd, -1);
    LogToFile(1, "dropped\n");
    // The original ten bytes also show that opening an existing log does not truncate it.
    EXPECT_EQ(slurp(log), "0123456789");
}

TEST_F(DebugLog, ExistingSizeCountsTowardsTheLimit)
{
    std::ofstream(log) << std::string(95, 'z');
    ASSERT_EQ(SetupLogFile(log.c_str(), 100, 1), 1);
    // The new line alone has fewer than 50 bytes; only together with the 95 already in the file
    // does it pass 100.
    LogToFile(1, "x\n");
    EXPECT_TRUE(exists(log + "_1"));
}

// ---- Facilities ----

namespace {
// A legend ends at the entry with a null name, not at bit 0, which is a valid bit. Entries need
// not be sorted and may leave gaps: bit 2 is unused here, and "disk" has bit 9.
const zrfslog_legend_t kLegendA[] = {
    {0, "conn", "connections"}, {1, "msg", "messages"}, {9, "disk", "disks"},
    {3, "lock", "locks"},       {4, "tok", "tokens"},   {5, "io", "i/o"},
    {6, "ras", "ras"},          {7, "cfg", "config"},   {8, "lbl", "labels"},
    {0, nullptr, nullptr}};
const zrfslog_legend_t kLegendB[] = {{2, "msg", "messages too"}, {0, "net", "network"}, {0, nullptr, nullptr}};
const zrfslog_legend_t kEmpty[] = {{0, nullptr, nullptr}};
// The flag bytes follow from the number of entries, not from the highest bit. One entry gives one
// byte, bits 0 to 7, so bit 8 is refused; the nine entries of kLegendA give two bytes, which cover
// bit 9.
const zrfslog_legend_t kOutOfRange[] = {{8, "hi", "beyond one byte"}, {0, nullptr, nullptr}};

// DebugFlagsHexString() hands over an allocated string that the caller must free; a null result
// becomes "".
std::string hex(int f)
{
    char *s = nullptr;
    EXPECT_EQ(DebugFlagsHexString(&s, f), 0);
    std::string r = s ? s : "";
    free(s);
    return r;
}
} // namespace

TEST(Facilities, RegistrationRules)
{
    EXPECT_EQ(init_facility(10, "x", kLegendA), 22);
    EXPECT_EQ(init_facility(-1, "x", kLegendA), 22);
    EXPECT_EQ(init_facility(0, "x", kEmpty), 22);
    EXPECT_EQ(init_facility(0, "x", nullptr), 22);
    EXPECT_EQ(init_facility(0, "x", kOutOfRange), 22);
    // The refused calls above must not have occupied the slot.
    EXPECT_EQ(facility_valid(0), 0);
    ASSERT_EQ(init_facility(0, "alpha", kLegendA), 0);
    EXPECT_EQ(facilities[0].debug_flag_size, 2);  // 9 keyed entries
    // For a registered facility the result is the first character of its name, here 'a' of
    // "alpha". That is why the empty name further down counts as not valid.
    EXPECT_EQ(facility_valid(0), 'a');
    // A slot in use is refused and keeps its first legend; it must be released before it can be
    // registered again.
    EXPECT_EQ(init_facility(0, "again", kLegendB), 16);
    EXPECT_EQ(facilities[0].debug_legend, kLegendA);
    facility_at_exit(0);
    // The released slot keeps a non-empty marker name but still counts as not valid, so the name
    // alone does not decide.
    EXPECT_STREQ(facilities[0].name, "_facility_at_exit()_");
    EXPECT_EQ(facility_valid(0), 0);
    ASSERT_EQ(init_facility(0, "", kLegendB), 0);
    EXPECT_EQ(facility_valid(0), 0);  // no name
    facility_at_exit(0);
}

TEST(Facilities, OptionStrings)
{
    // Slots 1 and 4 leave a gap, so the parser and the listing have to pass over unregistered
    // slots.
    ASSERT_EQ(init_facility(1, "alpha", kLegendA), 0);
    ASSERT_EQ(init_facility(4, "beta", kLegendB), 0);

    // The low bit is the last hex digit, and the width follows the flag bytes. "conn,,disk" sets
    // bits 0 and 9: 1 + 512 = 0x0201, the empty word being skipped. "msg" is bit 1 in the first
    // legend and bit 2 in the second, hence 0x0002 and 0x04.
    struct Case {
        const char *options;
        int rc;
        const char *hexA;
        const char *hexB;
    } cases[] = {
        {"conn,,disk", 0, "0x0201", "0x00"},
        {",msg,", 0, "0x0002", "0x04"},      // known to both facilities
        {"net,lbl", 0, "0x0100", "0x01"},
        {"conn,bogus", -1, "0x0001", "0x00"},  // bits before the unknown word stay
        {"Conn", -1, "0x0000", "0x00"},
        {"", 0, "0x0000", "0x00"},
    };
    for (const auto &c : cases) {
        // Flags from the previous case are cleared first.
        char buf[64];
        // The parser takes a writable buffer, so each literal is copied first.
        snprintf(buf, sizeof buf, "%s", c.options);
        EXPECT_EQ(ParseAllDebugParams(buf), c.rc) << c.options;
        EXPECT_EQ(hex(1), c.hexA) << c.options;
        EXPECT_EQ(hex(4), c.hexB) << c.options;
    }

    // Starting from all ones shows that old flags are cleared. "tok" is bit 4 and "io" bit 5: 0x10
    // + 0x20 = 0x30.
    uint8_t flags[2] = {0xff, 0xff};
    char opts[] = "tok,io";
    EXPECT_EQ(_ParseDebugParams(opts, kLegendA, flags, 2), 0);
    EXPECT_EQ(flags[0], 0x30);
    EXPECT_EQ(flags[1], 0);
    char beyond[] = "disk";
    EXPECT_EQ(_ParseDebugParams(beyond, kLegendA, flags, 1), -1);  // bit 9 needs two bytes

    // An unregistered slot has no flag bytes, so only the prefix is left.
    EXPECT_EQ(hex(7), "0x");
    char *s = nullptr;
    EXPECT_EQ(DebugFlagsHexString(&s, 10), 22);

    // The result is a flat array of name and description pairs in slot order, closed by two null
    // pointers. Nine and two entries give 11 pairs, so the nulls sit at 22 and 23; "msg" is listed
    // once per facility. One free() releases the array.
    const char **all = GetAllDebugStrings();
    ASSERT_NE(all, nullptr);
    std::vector<std::string> got;
    for (int i = 0; all[i] != nullptr; i += 2)
        got.push_back(std::string(all[i]) + "=" + all[i + 1]);
    EXPECT_EQ(got.size(), 11u);
    EXPECT_EQ(got.front(), "conn=connections");
    EXPECT_EQ(got.back(), "net=network");
    EXPECT_EQ(all[22], nullptr);
    EXPECT_EQ(all[23], nullptr);
    free(all);
    const char **one = _GetDebugStrings(kLegendB);
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(one[0], "msg");
    EXPECT_STREQ(one[3], "network");
    EXPECT_EQ(one[4], nullptr);
    EXPECT_EQ(one[5], nullptr);
    free(one);
    facility_at_exit(1);
    facility_at_exit(4);
}

// ---- RAS ----

namespace {
std::string g_event, g_detail;
uint32_t g_secs, g_usecs;
// Returns an error code on purpose: it lets the test see that RasEvent() passes the hook's result
// on to its caller.
ZrError_t ras_capture(const char *event, const char *detail, uint32_t s, uint32_t us)
{
    g_event = event;
    g_detail = detail;
    g_secs = s;
    g_usecs = us;
    return ZR_EBUSY;
}
} // namespace

TEST(Ras, TextForms)
{
    FakeEnv env;
    FakeEnv::set_time(1234, 567);
    const std::string pid = std::to_string(getpid());
    // Without a hook the text goes to standard error with a newline added, but without event name,
    // caller or process id.
    testing::internal::CaptureStderr();
    EXPECT_EQ(RasEvent("KX_EVT_X", "no handler %d", 1), ZR_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no handler 1\n");

    RasFn = ras_capture;
    // The caller name loses its directory part, and a null one leaves just the process id. The
    // file system part is omitted only for the exact text "none"; "None" is treated as a real
    // name.
    struct { const char *caller; const char *fs; std::string detail; } cases[] = {
        {"/usr/zrfs/bin/qvhamgr_daemon", "none", "qvhamgr_daemon[PID=" + pid + "]: msg 7"},
        {"tool", "none", "tool[PID=" + pid + "]: msg 7"},
        {nullptr, "none", "[PID=" + pid + "]: msg 7"},
        {"tool", "fs1", "tool[PID=" + pid + "]: fs 'fs1': msg 7"},
        {"tool", "None", "tool[PID=" + pid + "]: fs 'None': msg 7"},
    };
    for (const auto &c : cases) {
        set_caller_name(c.caller);
        snprintf(FsName, sizeof FsName, "%s", c.fs);
        EXPECT_EQ(RasEvent("KX_EVT_Y", "msg %d", 7), ZR_EBUSY);
        EXPECT_EQ(g_event, "KX_EVT_Y");
        EXPECT_EQ(g_detail, c.detail);
    }
    EXPECT_EQ(g_secs, 1234u);
    EXPECT_EQ(g_usecs, 567u);
    std::string longmsg(600, 'm');
    EXPECT_EQ(RasEvent("KX_EVT_Z", "%s", longmsg.c_str()), ZR_EBUSY);
    // The detail stops at 511 characters, and the caller and file system prefix counts towards
    // that.
    EXPECT_EQ(g_detail.size(), 511u);
    // The hook, the file system name and the caller name are global, so they are put back for the
    // tests that follow.
    RasFn = nullptr;
    snprintf(FsName, sizeof FsName, "none");
    set_caller_name("libutil");
}

// ---- Text helpers ----

TEST(TextHelpers, SysErrorConsoleAndIndent)
{
    char buf[64];
    EXPECT_STREQ(_FormatSysError(2, buf, sizeof buf), "[errno 2]: No such file or directory");
    // This form reads the code from errno, so nothing may run in between that could change it.
    errno = 13;
    EXPECT_STREQ(FormatSysError(buf, sizeof buf), "[errno 13]: Permission denied");
    char small[8];
    // Eight bytes hold "[errno " and the terminator; the blank at the cut is then removed.
    EXPECT_STREQ(_FormatSysError(2, small, sizeof small), "[errno");  // the cut text loses its blank
    char untouched[4] = "abc";
    // With a size of 0 not even a terminator may be written.
    _FormatSysError(-1, untouched, 0);
    EXPECT_STREQ(untouched, "abc");

    FILE *fp = tmpfile();
    EXPECT_EQ(fprintf_indent(fp, 3, "x%d\n", 5), 3);
    fprintf_indent(fp, 0, "y\n");
    rewind(fp);
    char out[32] = "";
    size_t n = fread(out, 1, sizeof out - 1, fp);
    out[n] = '\0';
    EXPECT_STREQ(out, "   x5\ny\n");
    fclose(fp);

    testing::internal::CaptureStdout();
    // mylog() adds the newline itself and has no mark for level 6, while common_WriteLog() writes
    // its text unchanged.
    mylog(3, "bad %s", "thing");
    mylog(6, "plain");
    mylog(7, "dbg");
    mylog(9, "odd");
    common_WriteLog(0, "writer\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*Error*: bad thing\nplain\n(Debug): dbg\nUNKNOWN MSG TYPE-> : odd\nwriter\n");
}

namespace {
std::string dump(const std::vector<unsigned char> &data, int space, int skip, size_t offset)
{
    char *p = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&p, &len);
    dump_payload(fp, space, skip, data.data(), data.size(), offset);
    // The pointer and length of a memory stream are valid only after a flush or close, so the
    // close must come before they are read. The buffer is then the caller's to free.
    fclose(fp);
    std::string r(p, len);
    free(p);
    return r;
}
} // namespace

TEST(TextHelpers, DumpPayload)
{
    std::vector<unsigned char> d(40);
    for (int i = 0; i < 40; i++)
        d[i] = (unsigned char)('A' + i % 26);
    d[1] = 0;
    // 40 bytes give two full rows and one of 8, which is not padded. The labels start at the given
    // offset 0x10, and the zero byte shows as a dot.
    EXPECT_EQ(dump(d, 2, 0, 0x10),
              "  0010:  4100 4344 4546 4748 494a 4b4c 4d4e 4f50  |A.CDEFGHIJKLMNOP\n"
              "  0020:  5152 5354 5556 5758 595a 4142 4344 4546  |QRSTUVWXYZABCDEF\n"
              "  0030:  4748 494a 4b4c 4d4e  |GHIJKLMN\n");
    EXPECT_EQ(dump({}, 0, 0, 0), "");

    std::vector<unsigned char> z(16 * 5 + 4, 0);
    z[0] = 1;
    z[16 * 4] = 2;  // rows: data, zero, zero, zero, data, zero tail (4 bytes)
    // With skipping on, the first zero row is printed and the two after it shrink to one dotted
    // line. The labels still count the hidden rows, going from 0010 to 0040, and the short last
    // row is printed although it is all zero.
    EXPECT_EQ(dump(z, 0, 1, 0),
              "0000:  0100 0000 0000 0000 0000 0000 0000 0000  |................\n"
              "0010:  0000 0000 0000 0000 0000 0000 0000 0000  |................\n"
              "       .........\n"
              "0040:  0200 0000 0000 0000 0000 0000 0000 0000  |................\n"
              "0050:  0000 0000  |....\n");
}
