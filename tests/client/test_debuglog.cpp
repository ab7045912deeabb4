// Trace modules, the trace ring and its read-out, the kernel log, the panic
// report in each form, and the error numbers.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>
#include "client/misclib/linux/md_linuxif.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "tests/client/client_fixture.h"

namespace {

// The smallest ring size ZrDebugLogSize accepts; 32767 is refused in the Resize test. A small ring
// lets a few dozen records wrap it.
constexpr int kRing = 32768;

ModuleLogInfo_t g_testmod = {"testmod", 0};

// Starts each test with an empty registry plus one module with its levels open, tracing off and no
// ring allocated. The module is added before SetLogLevel, because the mask selects modules by
// their place in the registry.
class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::reset_layer();
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        InitDebugLog(kRing);
        ASSERT_EQ(InitSyslog(6), ZR_OK);
        Qvfs_Checked_Build = 0;
        // The checked-only report is printed once until this flag is cleared, so without the reset
        // a test would depend on which ones ran before it.
        Panic_str_dumped_once = 0;
        Panic_str[0] = '\0';
        ASSERT_EQ(AddLogModule(&g_testmod), ZR_OK);
        SetLogLevel(~0ull, ~0ull);
    }
    // The result of removing the test module is ignored, since a test may already have taken it
    // out. The ring is given up before the memory zones are destroyed.
    void TearDown() override
    {
        (void)RemoveLogModule(&g_testmod);
        RemoveLogModules();
        LinuxRemoveModules();
        UnInitDebugLog();
        zrZoneDestroyAll();
        linuxif_test_reset();
    }

    // Reads the whole ring out; returns the bytes.
    static std::string readout(uint32_t flags = 0, ZrError_t *err = nullptr)
    {
        // Sixteen bytes more than the ring, so that a wrapped read-out has room for the three
        // bytes of its end mark. Reading empties the ring, so a second call returns only what was
        // traced in between.
        std::vector<char> buf(kRing + 16);
        uint32_t len = 0;
        ZrError_t e = GetMsgLog(buf.data(), static_cast<uint32_t>(buf.size()), &len, flags);
        if (err != nullptr)
            *err = e;
        else
            EXPECT_EQ(e, ZR_OK);
        return std::string(buf.data(), len);
    }

    // Splits at the NUL that ends a record: "a\0b\0" gives a and b. Bytes after the last NUL are
    // kept as a record of their own, so an unfinished one shows up in a test.
    static std::vector<std::string> records(const std::string &bytes)
    {
        std::vector<std::string> out;
        size_t s = 0;
        for (size_t i = 0; i < bytes.size(); i++)
            if (bytes[i] == '\0') {
                out.push_back(bytes.substr(s, i - s));
                s = i + 1;
            }
        if (s < bytes.size())
            out.push_back(bytes.substr(s));
        return out;
    }
};

TEST_F(Trace, ModuleRegistryOrderMasksAndDuplicates)
{
    (void)RemoveLogModule(&g_testmod);
    // With the test module gone, the core modules take bits 0 to 40 and the Linux ones follow from
    // 41 to 56. The order of the two calls therefore decides which mask bit belongs to which
    // module.
    AddLogModules();
    LinuxAddModules();
    SetLogLevel(~0ull, ~0ull);
    std::vector<ModuleLogInfo_t> mods(MAX_DEBUGMOD);
    uint64_t mask = 123;
    uint32_t cnt = 0, flags = 0;
    int32_t size = 0;
    GetLogInfo(mods.data(), &mask, &cnt, &flags, &size);
    ASSERT_EQ(cnt, 57u);
    EXPECT_EQ(mask, (1ull << 57) - 1);
    EXPECT_EQ(flags, 2u);       // tracing off
    EXPECT_EQ(size, kRing);
    const char *expect[] = {"proxy_clnt", "zrdir", "memalloc", "zrrefcnt", "md_zrdir", "md_memalloc", "sh_vnops"};
    const int bits[] = {0, 1, 21, 40, 41, 46, 56};
    for (int i = 0; i < 7; i++) {
        EXPECT_STREQ(mods[bits[i]].m_name, expect[i]);
        EXPECT_EQ(mods[bits[i]].m_level, ~0ull);
    }
    // Levels by mask bit.
    SetLogLevel((1ull << 21) | (1ull << 46), 0x6);
    EXPECT_EQ(memalloc_log.m_level, 0x6u);
    EXPECT_EQ(md_memalloc_log.m_level, 0x6u);
    // A core module outside the mask keeps the level it had.
    EXPECT_EQ(ZrCoreLogModules[20]->m_level, ~0ull);
    // The same record twice is refused; removal twice reports not found.
    EXPECT_EQ(AddLogModule(&memalloc_log), ZR_EINVAL);
    EXPECT_EQ(RemoveLogModule(&memalloc_log), ZR_OK);
    EXPECT_EQ(RemoveLogModule(&memalloc_log), ZR_ENOENT);
    // The name is cut to 15 characters.
    ModuleLogInfo_t longname;
    // The whole array is filled and has no terminator, so the strlen below relies on AddLogModule
    // having written one.
    memset(longname.m_name, 'x', sizeof longname.m_name);
    longname.m_level = 0;
    ASSERT_EQ(AddLogModule(&longname), ZR_OK);
    EXPECT_EQ(strlen(longname.m_name), 15u);
    // The record lives on the stack, so it must leave the registry before the test returns.
    EXPECT_EQ(RemoveLogModule(&longname), ZR_OK);
}

TEST_F(Trace, RecordFormatAndLevels)
{
    ZRTRACE(g_testmod, 1, "not on yet %d\n", 1);
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    linuxif_test_set_name(linuxif_current(), "a-very-long-thread-name");
    linuxif_test_clock_advance(1500000);
    ZRTRACE(g_testmod, 1, "hello %d\n", 42);
    SetLogLevel(~0ull, 0x2);
    // A record passes if its level shares a bit with the module's level 0x2: 0x4 has none, 0x6
    // does.
    ZRTRACE(g_testmod, 0x4, "filtered\n");
    ZRTRACE(g_testmod, 0x6, "selected");
    std::vector<std::string> r = records(readout());
    ASSERT_EQ(r.size(), 2u);
    // The thread name is cut to 15 characters, and the clock, moved on by 1500000 microseconds,
    // prints as 1.500000 seconds. The second number is the process id.
    std::regex rx("<[0-9]+:([0-9]+)-a-very-long-thr:1\\.500000> hello 42\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r[0], m, rx)) << r[0];
    EXPECT_EQ(std::stoi(m[1]), linuxif_get_pid());
    EXPECT_NE(r[1].find("> selected"), std::string::npos);
    EXPECT_EQ(r[1].back(), 'd');     // no newline added
    // The read-out emptied the ring.
    EXPECT_EQ(readout(), "");
    // Off: nothing is written, the ring stays.
    zrDisableDebug();
    ZRTRACE(g_testmod, 0x2, "off\n");
    EXPECT_EQ(readout(), "");
}

TEST_F(Trace, UnwrappedReadOutIsExactAndEndMarkFollowsNewest)
{
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    ZRTRACE(g_testmod, 1, "one\n");
    ZRTRACE(g_testmod, 1, "two\n");
    size_t pos = static_cast<size_t>(zrfslogptr - zrfslog);
    EXPECT_EQ(zrfslogptr[0], '@');
    EXPECT_EQ(zrfslogptr[1], '@');
    // The copy is taken before the read-out, which empties the ring. The write position stands
    // after the last record's NUL, on the end mark, so the mark is not part of the expected bytes.
    std::string expect(zrfslog, pos);
    std::string got = readout();
    EXPECT_EQ(got, expect);
    EXPECT_EQ(got.back(), '\0');
    EXPECT_EQ(got.find("@@"), std::string::npos);
}

TEST_F(Trace, WrapAroundReadOutOldThenNewThenMark)
{
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    std::string pad(900, 'p');
    int n = 0;
    // Each record is a little over 900 bytes, so some thirty fill the ring. The loop stops at the
    // record that causes the wrap, and the next one starts at offset 0.
    while (!LogWrapped)
        ZRTRACE(g_testmod, 1, "rec %04d %s\n", n++, pad.c_str());
    // The wrap zeroed the tail and restarted at 0.
    EXPECT_EQ(zrfslogptr, zrfslog);
    EXPECT_EQ(zrfslog[kRing - 1], '\0');
    for (int i = 0; i < 3; i++)
        ZRTRACE(g_testmod, 1, "rec %04d %s\n", n++, pad.c_str());
    std::string bytes = readout();
    ASSERT_GE(bytes.size(), 3u);
    // The length is given explicitly because the mark contains a NUL, which would end a plain
    // string literal early.
    EXPECT_EQ(bytes.substr(bytes.size() - 3), std::string("@@\0", 3));
    std::vector<std::string> r = records(bytes.substr(0, bytes.size() - 3));
    // Oldest to newest with no gap after the first whole old record.
    int prev = -1;
    // The three new records overwrite the oldest ones. The read-out has to skip the remains of a
    // half overwritten record and then give the old and new ones in sequence, so the numbers rise
    // by one across the seam.
    for (const std::string &rec : r) {
        size_t at = rec.find("rec ");
        ASSERT_NE(at, std::string::npos) << rec;
        int seq = std::stoi(rec.substr(at + 4, 4));
        if (prev >= 0) {
            EXPECT_EQ(seq, prev + 1);
        }
        prev = seq;
    }
    EXPECT_EQ(prev, n - 1);
    // More than the three records written after the wrap, so the old part was read out too.
    EXPECT_GT(r.size(), 20u);
    // Reset after the read-out: not wrapped, empty.
    EXPECT_EQ(LogWrapped, 0);
    EXPECT_EQ(readout(), "");
}

TEST_F(Trace, WrappedWithNothingOldStillMarks)
{
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    // A record ending in the last ZRLOG_RECORD_ROOM bytes wraps; nothing old follows.
    std::string big(kRing - ZRLOG_RECORD_ROOM, 'b');
    // The prefix pushes the end of this record into the reserved last bytes, so the first record
    // already wraps the ring. It starts where the next write would go and is not returned; only
    // the mark is.
    ZRTRACE(g_testmod, 1, "%s", big.c_str());
    ASSERT_EQ(LogWrapped, 1);
    std::string bytes = readout();
    EXPECT_EQ(bytes, std::string("@@\0", 3));
}

TEST_F(Trace, LongRecordIsCutAtTheRingEnd)
{
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    std::string big(3 * kRing, 'z');
    // The text is three times the size of the ring. It has to be cut so that the ring's last byte
    // remains a NUL and nothing is written past it.
    ZRTRACE(g_testmod, 1, "%s", big.c_str());
    EXPECT_EQ(LogWrapped, 1);
    EXPECT_EQ(zrfslog[kRing - 1], '\0');
}

TEST_F(Trace, ReadOutFlagKeepsTimeBase)
{
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    linuxif_test_clock_advance(2000000);
    (void)readout(1);
    ZRTRACE(g_testmod, 1, "x");
    EXPECT_NE(readout().find(":2.000000> x"), std::string::npos);
    linuxif_test_clock_advance(3000000);
    ZRTRACE(g_testmod, 1, "y");
    EXPECT_NE(readout().find(":3.000000> y"), std::string::npos);
}

TEST_F(Trace, ReadOutErrors)
{
    uint32_t len = 99;
    char small[16];
    EXPECT_EQ(GetMsgLog(small, sizeof small, &len, 0), ZR_OK);   // no ring yet
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    ZRTRACE(g_testmod, 1, "data\n");
    // Sixteen bytes cannot take the ring's contents. The length is set to 0 on failure as well, so
    // a caller does not use a stale count.
    EXPECT_EQ(GetMsgLog(small, sizeof small, &len, 0), ZR_E2BIG);
    EXPECT_EQ(len, 0u);
    // The size has its top bit set and would be negative as a signed number; it is refused before
    // anything is copied into the small array.
    EXPECT_EQ(GetMsgLog(small, 0x80000000u, &len, 0), ZR_E2BIG);  // negative on the caller's side
    std::vector<char> buf(kRing);
    linuxif_test_user_fault(buf.data(), 1);
    len = 99;
    // The buffer is large enough to pass the size check, so the error comes from the copy to the
    // caller's memory.
    EXPECT_EQ(GetMsgLog(buf.data(), kRing, &len, 0), ZR_EFAULT);
    EXPECT_EQ(len, 0u);
}

TEST_F(Trace, Resize)
{
    uint32_t sz = 0;
    // Size 0 only asks for the current size, which comes back in the same variable. Other values
    // must lie between 32768 and 2^30.
    ASSERT_EQ(ZrDebugLogSize(&sz), ZR_OK);
    EXPECT_EQ(sz, static_cast<uint32_t>(kRing));
    sz = 32767;
    EXPECT_EQ(ZrDebugLogSize(&sz), ZR_EINVAL);
    sz = (1u << 30) + 1;
    EXPECT_EQ(ZrDebugLogSize(&sz), ZR_EINVAL);
    sz = 0x80000000u;
    EXPECT_EQ(ZrDebugLogSize(&sz), ZR_EINVAL);
    sz = 65536;
    ASSERT_EQ(ZrDebugLogSize(&sz), ZR_OK);
    EXPECT_EQ(ZrLogSize, 65536);
    EXPECT_EQ(ZrLogFlags, 0);        // a resize does not switch tracing on
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    ZRTRACE(g_testmod, 1, "after resize");
    sz = 32768;
    // Tracing stays on across this resize: the next record lands in the new ring while the earlier
    // one is gone.
    ASSERT_EQ(ZrDebugLogSize(&sz), ZR_OK);   // contents discarded
    ZRTRACE(g_testmod, 1, "new");
    std::vector<std::string> r = records(readout());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("> new"), std::string::npos);
    // The size need not be a power of two; 40000 passes the range check and fails only because the
    // allocation is made to fail.
    uint32_t fail_sz = 40000;
    linuxif_test_fault_arm(LINUXIF_FAULT_VMALLOC, 0, 1);
    EXPECT_EQ(ZrDebugLogSize(&fail_sz), ZR_ENOMEM);
}

TEST_F(Trace, EnableFailsWithoutMemoryAndKeepsRingLater)
{
    // The ring is allocated on the first enable, not in InitDebugLog, so this is where memory can
    // run out. Tracing then stays off and a later enable may try again.
    linuxif_test_fault_arm(LINUXIF_FAULT_VMALLOC, 0, 1);
    EXPECT_EQ(zrEnableDebug(), ZR_ENOMEM);
    EXPECT_EQ(ZrLogFlags, 0);
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    ZRTRACE(g_testmod, 1, "kept");
    zrDisableDebug();
    ASSERT_EQ(zrEnableDebug(), ZR_OK);      // same ring, contents kept
    EXPECT_NE(readout().find("> kept"), std::string::npos);
}

// A message passes if its priority number is not above the threshold, 6 from SetUp. A newline is
// added when the text lacks one, except that empty text stays empty, and the text is cut to 1023
// characters before the newline.
TEST_F(Trace, KernelLogThresholdNewlineAndBound)
{
    kt::clear_log();
    sLog(7, "debug dropped");
    sLog(6, "info %d", 1);
    sLog(3, "has newline\n");
    sLog(3, "%s", "");
    SetSyslogLevel(2);
    sLog(3, "now dropped");
    SetSyslogLevel(7);
    sLog(7, "debug passes");
    std::string longmsg(3000, 'L');
    sLog(1, "%s", longmsg.c_str());
    std::vector<std::string> l = kt::log_lines();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0], "info 1\n");
    EXPECT_EQ(l[1], "has newline\n");
    EXPECT_EQ(l[2], "");
    EXPECT_EQ(l[3], "debug passes\n");
    EXPECT_EQ(l[4], std::string(1023, 'L') + "\n");
    // Without memory for the line buffer, a fixed line with the format.
    kt::clear_log();
    // The line buffer is allocated without sleeping. When that fails, the format is logged as it
    // stands, with %d not filled in, because there is nowhere to build the text.
    linuxif_test_fail_nosleep(1);
    sLog(4, "lost %d", 5);
    l = kt::log_lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "sLog: pri 4 alloc fail for syslog buffer 'lost %d'\n");
}

TEST_F(Trace, CheckedOnlyFailureReportedOnceWhenModeOff)
{
    kt::clear_log();
    // The first argument chooses between assertion and panic wording, the second marks a failure
    // that counts only in checked mode. With that mode off the program goes on, and only the first
    // failure is logged and kept in Panic_str, even though the second comes from another line.
    ZrPanic(1, 1, 12, "client/vfs/zrsubr", "%s", "a == b");
    ZrPanic(1, 1, 13, "client/vfs/zrsubr", "%s", "c == d");
    std::vector<std::string> l = kt::log_lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "ZRFS ERROR: a == b line 12 file zrsubr\n");
    EXPECT_STREQ(Panic_str, "ZRFS ERROR: a == b line 12 file zrsubr");
    // With tracing on, every occurrence reaches the ring (the log stays quiet).
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    // The path is cut at a backslash as well as at a slash, leaving file.c. These ring entries
    // have a shorter prefix than ordinary trace records, without thread name or fraction.
    ZrPanic(0, 1, 14, "C:\\src\\win\\file.c", "bad %d", 7);
    ZrPanic(0, 1, 15, "client/x/y", "again");
    EXPECT_EQ(kt::log_lines().size(), 1u);
    std::vector<std::string> r = records(readout());
    ASSERT_EQ(r.size(), 2u);
    std::regex rx("<[0-9a-f]+:[0-9]+> ZRFS ERROR: bad 7 line 14 file file\\.c\n");
    EXPECT_TRUE(std::regex_match(r[0], rx)) << r[0];
    EXPECT_NE(r[1].find("ZRFS ERROR: again line 15 file y\n"), std::string::npos);
}

TEST_F(Trace, CheckedOnlyReportGoesThroughTheQueueHook)
{
    // The variables are static because a lambda that converts to a plain function pointer cannot
    // capture locals.
    static int queued = 0;
    static void (*job)(void) = nullptr;
    ZrLogAssertQueue = [](void (*fn)(void)) -> int {
        queued++;
        job = fn;
        return 0;
    };
    kt::clear_log();
    ZrPanic(1, 1, 1, "f", "%s", "x");
    ZrLogAssertQueue = nullptr;
    EXPECT_EQ(queued, 1);
    EXPECT_TRUE(kt::log_lines().empty());
    ASSERT_NE(job, nullptr);
    // The job takes no argument, so the text it prints must have been kept by ZrPanic. Nothing
    // reaches the log until the job runs.
    job();
    ASSERT_EQ(kt::log_lines().size(), 1u);
    EXPECT_EQ(kt::log_lines()[0], "ZRFS ERROR: x line 1 file f\n");
}

TEST_F(Trace, PanicTextIsCutAt255)
{
    std::string longtext(400, 'q');
    ZrPanic(1, 1, 1, "f", "%s", longtext.c_str());
    EXPECT_EQ(strlen(Panic_str), 255u);
    // The cut takes the end of the text; the prefix that tells the kind of failure remains.
    EXPECT_EQ(std::string(Panic_str).rfind("ZRFS ERROR: qqq", 0), 0u);
}

// The fatal forms stop the program; a panic hook shows what the ring held.
void dump_ring_hook(const char *text)
{
    (void)text;
    // Printing as a string stops at the first NUL, so the output is the first record in the ring.
    if (zrfslog != nullptr)
        fprintf(stderr, "RING[%s]\n", zrfslog);
}

// The DeathTest suffix makes googletest run this suite before the others.
class TraceDeathTest : public Trace {};

TEST_F(TraceDeathTest, FatalForms)
{
    // In this style the child process starts the program afresh and runs the test up to the
    // statement under test, so the code above each one is repeated there and must give the same
    // state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ZrPanic(1, 0, 5, "client/vfs/debuglog", "%s", "x > 1"),
                ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT), "ZRFS ASSERTION FAILED: x > 1 line 5 file debuglog");
    EXPECT_EXIT(ZrPanic(0, 0, 6, "a/b", "broken %s", "state"), ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT),
                "ZRFS PANIC: broken state line 6 file b");
    // Checked mode turns the failures that were only logged before into fatal ones, with CHECKED
    // in the text.
    Qvfs_Checked_Build = 1;
    EXPECT_EXIT(ZrPanic(1, 1, 7, "a/b", "%s", "y"), ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT),
                "ZRFS CHECKED ASSERTION FAILED: y line 7 file b");
    EXPECT_EXIT(ZrPanic(0, 1, 8, "a/b", "z"), ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT),
                "ZRFS CHECKED PANIC: z line 8 file b");
    Qvfs_Checked_Build = 0;
    // With a ring left from earlier tracing (tracing now off) the panic
    // record is still written, after the earlier trace record.
    ASSERT_EQ(zrEnableDebug(), ZR_OK);
    ZRTRACE(g_testmod, 1, "before");
    zrDisableDebug();
    EXPECT_EXIT(
        {
            linuxif_test_set_panic_hook(dump_ring_hook);
            ZrPanic(0, 0, 9, "a/b", "boom");
        },
        ::testing::ExitedWithCode(LINUXIF_PANIC_EXIT), "RING\\[<[0-9]+:[0-9]+-[^:]*:0\\.000000> before\\]");
}

// Several codes share one Linux number, for instance ZR_EBUSY and ZR_EMAPPED, so the way back can
// return only one of them; no_back lists codes left out of the round trip. The plain numbers -524
// and -512 are internal to the kernel and have no name in cerrno.
TEST(ErrorNumbers, TableAgainstErrnoValues)
{
    struct Row {
        ZrError_t code;
        int to;
    } rows[] = {
        {ZR_OK, 0}, {ZR_EPERM, -EPERM}, {ZR_ENOENT, -ENOENT}, {ZR_EIO, -EIO}, {ZR_EBADF, -EBADF},
        {ZR_EACCES, -EACCES}, {ZR_EBUSY, -EBUSY}, {ZR_EEXIST, -EEXIST}, {ZR_ENOTCONN, -ENOTCONN},
        {ZR_ENOTDIR, -ENOTDIR}, {ZR_EISDIR, -EISDIR}, {ZR_EINVAL, -EINVAL}, {ZR_ENOSPC, -ENOSPC},
        {ZR_EMLINK, -EMLINK}, {ZR_ENOTSUPP, -524}, {ZR_ENOTUNIQ, -ENOTUNIQ},
        {ZR_ENAMETOOLONG, -ENAMETOOLONG}, {ZR_ENOTEMPTY, -ENOTEMPTY}, {ZR_EWOULDBLOCK, -EAGAIN},
        {ZR_EFAULT, -EFAULT}, {ZR_ENOMEM, -ENOMEM}, {ZR_E2BIG, -E2BIG}, {ZR_EREMOTE, -EREMOTE},
        {ZR_ENOBUFS, -ENOBUFS}, {ZR_ETIME, -ETIME}, {ZR_ESTALE, -ESTALE}, {ZR_EAGAIN, -EAGAIN},
        {ZR_EGENERIC, -EIO}, {ZR_ENOMOREFILES, -EINVAL}, {ZR_EHOSTUNREACH, -EHOSTUNREACH},
        {ZR_EPENDING, -EAGAIN}, {ZR_ENETUNREACH, -ENETUNREACH}, {ZR_EBADVOL, -EIO}, {ZR_EMAPPED, -EBUSY},
        {ZR_ECONNREFUSED, -ECONNREFUSED}, {ZR_ENODEV, -ENODEV}, {ZR_ENOSYS, -ENOSYS}, {ZR_ESRCH, -ESRCH},
        {ZR_EBADMEDIA, -EIO}, {ZR_EBADMSG, -EBADMSG}, {ZR_ENODATA, -ENODATA}, {ZR_EROFS, -EROFS},
        {ZR_EDQUOT, -EDQUOT}, {ZR_EFBIG, -EFBIG}, {ZR_EDEADLK, -EDEADLK}, {ZR_ELOOP, -ELOOP},
        {ZR_ESYNCING, -EIO}, {ZR_EFTYPE, -EIO}, {ZR_EDELPENDING, -EIO}, {ZR_EOVERFLOW, -EOVERFLOW},
        {ZR_ETIMEDOUT, -ETIMEDOUT}, {ZR_ENOATTR, -ENODATA}, {ZR_ERANGE, -ERANGE}, {ZR_EPIPE, -EPIPE},
        {ZR_ENXIO, -ENXIO}, {ZR_EOFFLINE, -EAGAIN}, {ZR_ERESTARTSYS, -512}, {ZR_EXDEV, -EXDEV},
        {ZR_ECONNABORTED, -ECONNABORTED}, {ZR_ESHARING, -EIO}, {ZR_ECONVRETRY, -EIO},
        {ZR_EMETARETRY, -EIO}, {ZR_ESTALE_INTERNAL, -ESTALE},
    };
    ASSERT_EQ(sizeof rows / sizeof rows[0], 63u);   // all but 21, checked below
    for (const Row &r : rows)
        EXPECT_EQ(VopErrtoLinux(r.code), r.to) << r.code;
    // Codes with a back mapping come back; the rest of the system errors give 3.
    const ZrError_t no_back[] = {ZR_EWOULDBLOCK, ZR_EGENERIC, ZR_ENOMOREFILES, ZR_EPENDING, ZR_EBADVOL,
                                 ZR_EMAPPED, ZR_EBADMEDIA, ZR_ELOOP, ZR_ESYNCING, ZR_EFTYPE, ZR_EDELPENDING,
                                 ZR_EOVERFLOW, ZR_ENOATTR, ZR_EOFFLINE, ZR_ECONNABORTED, ZR_ESHARING,
                                 ZR_ECONVRETRY, ZR_EMETARETRY, ZR_ESTALE_INTERNAL, ZR_EIO};
    for (const Row &r : rows) {
        bool back = true;
        for (ZrError_t n : no_back)
            back = back && n != r.code;
        if (back) {
            EXPECT_EQ(LinuxErrtoVop(r.to), r.code) << r.code;
        }
    }
    // These two have a Linux number of their own on the way out but none on the way back, so they
    // return as the general I/O error.
    EXPECT_EQ(LinuxErrtoVop(-ELOOP), ZR_EIO);
    EXPECT_EQ(LinuxErrtoVop(-EOVERFLOW), ZR_EIO);
    EXPECT_EQ(LinuxErrtoVop(-EINTR), ZR_EINTR);
    EXPECT_EQ(LinuxErrtoVop(5), ZR_EIO);
    EXPECT_EQ(LinuxErrtoVop(-9999), ZR_EIO);
    // 64 and -1 lie just outside the table of codes 0 to 63 and must not index it.
    EXPECT_EQ(VopErrtoLinux(ZrErr(64)), -EIO);
    EXPECT_EQ(VopErrtoLinux(ZrErr(-1)), -EIO);
}

TEST(ErrorNumbers, InterruptedDependsOnPendingSignal)
{
    linuxif_test_clear_signal(linuxif_current());
    EXPECT_EQ(VopErrtoLinux(ZR_EINTR), -EINTR);
    linuxif_test_raise_signal(linuxif_current());
    // With a signal pending, the kernel's restart code is returned so that the system call can be
    // restarted after the handler. Without one, the caller has to see plain -EINTR.
    EXPECT_EQ(VopErrtoLinux(ZR_EINTR), -512);
    linuxif_test_clear_signal(linuxif_current());
}

TEST(ErrorNumbers, Texts)
{
    EXPECT_STREQ(ZrErrStr(ZR_OK), "Operation okay ");
    EXPECT_STREQ(ZrErrStr(ZR_ENOMEM), "No memory");
    EXPECT_STREQ(ZrErrStr(ZR_EAGAIN), "Please try again ");
    EXPECT_STREQ(ZrErrStr(ZR_ESTALE_INTERNAL), "Stale file handle (Internal)");
    EXPECT_STREQ(ZrErrStr(ZrErr(64)), "(No error description available");
    EXPECT_STREQ(ZrErrStr(ZrErr(-1)), "(No error description available");
    // Walks the full range of codes, so a new code without a text is noticed.
    for (int i = 0; i < 64; i++)
        EXPECT_GT(strlen(ZrErrStr(ZrErr(i))), 0u);
}

TEST(Layout, VerifyAcceptsOwnTablesAndRefusesOthers)
{
    EXPECT_EQ(linuxif_verify(zrfs_linuxif_table, zrfs_linuxif_size_table), 0);
    uint32_t sizes[LINUXIF_SZ_NSIZES];
    memcpy(sizes, zrfs_linuxif_size_table, sizeof sizes);
    // One structure that differs in size is enough to refuse the layer, as the two sides would
    // disagree about its fields. A different version number or a missing table is refused as well.
    sizes[LINUXIF_SZ_WAITQ] += 8;
    EXPECT_NE(linuxif_verify(zrfs_linuxif_table, sizes), 0);
    const linuxif_table_entry_t old[] = {{"linuxif", LINUXIF_VERSION + 1}, {nullptr, 0}};
    EXPECT_NE(linuxif_verify(old, zrfs_linuxif_size_table), 0);
    EXPECT_NE(linuxif_verify(nullptr, zrfs_linuxif_size_table), 0);
}

} // namespace
