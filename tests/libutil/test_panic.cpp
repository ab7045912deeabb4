// Panic path, consistency-check decision, branding, install roots and the
// aligned allocator.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "fake_env.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

// Huge requests must come back as null under AddressSanitizer too.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Collects the level and text of what capture receives. It is shared by the tests of this process,
// so a test clears it before relying on its contents.
std::vector<std::pair<int, std::string>> g_lines;
void capture(int level, const char *s) { g_lines.emplace_back(level, s); }

// Sets both the soft and the hard limit for core files to 0, so an expected abort leaves no core
// behind. The hard limit cannot be raised again without privilege, so call this only inside a
// death test child.
void no_core()
{
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_CORE, &rl);
}

// Binary mode keeps "\r\n" as written. The temporary stream is closed at the end of the statement,
// so the contents are on disk before the next step reads them.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

// ---- Panic ----

TEST(PanicDeathTest, TextsAndExitCodes)
{
    // Set in the parent; the children started below inherit the name, which then appears after the
    // "PANIC:" tag.
    set_caller_name("qvprog");
    // The third argument chooses the ending: 0 exits with PanicNoCoreExitCode, 1 by default, and
    // nonzero aborts. The "^" and "$" anchors also prove that nothing else is written to stderr.
    EXPECT_EXIT(DoPanic("ASSERT failed ", "x != 0", 0, "src/f.c", 12), testing::ExitedWithCode(1),
                "^PANIC: qvprog ASSERT failed \"x != 0\" file src/f.c, line 12\n$");
    EXPECT_EXIT(DoPanic("", "plain", 0, "g.c", 3), testing::ExitedWithCode(1),
                "^PANIC: qvprog \"plain\" file g.c, line 3\n$");
    EXPECT_EXIT((no_core(), DoPanic("", "with core", 1, "h.c", 9)), testing::KilledBySignal(SIGABRT),
                "PANIC: qvprog \"with core\" file h.c, line 9");
    // The exit code and the tag are globals, but the changes happen in the child and do not reach
    // later tests.
    EXPECT_EXIT((PanicNoCoreExitCode = 7, strcpy(PanicNomenclature, "HALT"), DoPanic("", "m", 0, "i.c", 1)),
                testing::ExitedWithCode(7), "^HALT: qvprog \"m\" file i.c, line 1\n$");
    EXPECT_EXIT((no_core(), ZR_ASSERT(1 + 1 == 3)), testing::KilledBySignal(SIGABRT),
                "ASSERT failed \"1 \\+ 1 == 3\" file .*test_panic.cpp");
}

// Stands in for a panic handler that comes back to its caller.
static void returning_handler(const char *, const char *, int, const char *, int) {}

TEST(PanicDeathTest, HandlerThatReturnsStillEndsTheProcess)
{
    // Code after DoPanic must never run, so the process has to end even when the installed handler
    // returns.
    EXPECT_EXIT((DoPanicFn = returning_handler, DoPanic("", "x", 0, "f", 1)), testing::ExitedWithCode(1), "");
}

TEST(PanicDeathTest, PanicOutputFormats)
{
    set_caller_name("p");
    // Formats its arguments first and passes the finished text on to a panic that aborts.
    EXPECT_EXIT((no_core(), _Panic_Output("k.c", 5, "bad %d", 42)), testing::KilledBySignal(SIGABRT),
                "PANIC: p \"bad 42\" file k.c, line 5");
}

// ---- Consistency-check decision ----

struct CheckedCase {
    const char *checked;    // QVFS_CHECKED_BUILD, null = unset
    const char *appliance;  // APPLIANCE_TYPE, null = unset
    int marker;             // 0 none, 1 regular file, 2 directory
    // The value IsQvfsCheckedBuild should return.
    int expect;
};

// The sources are asked in a fixed order. QVFS_CHECKED_BUILD decides first: a leading "0" switches
// the mode off, and another value, even an empty one or "no", switches it on. Next, an appliance
// type of exactly "orvane" or "pelmor" means off, marker or not. Last, a marker counts only if it
// is a regular file, so a directory of that name leaves the mode off.
TEST(CheckedBuild, DecisionTable)
{
    const CheckedCase cases[] = {
        {"", nullptr, 0, 1},          {"yes", nullptr, 0, 1},      {"1", nullptr, 0, 1},
        {"0", nullptr, 1, 0},         {"0x", nullptr, 1, 0},       {"no", "orvane", 0, 1},
        {nullptr, "orvane", 1, 0},    {nullptr, "pelmor", 1, 0},   {nullptr, "Orvane", 1, 1},
        {nullptr, "pelmor2", 1, 1},   {nullptr, "pelmor2", 0, 0},  {nullptr, nullptr, 1, 1},
        {nullptr, nullptr, 2, 0},     {nullptr, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        // A null column is simply not set below, so each row relies on a new FakeEnv starting
        // without variables. The new TempDir likewise keeps one row's marker from reaching the
        // next.
        FakeEnv env;
        TempDir dir;
        env.set_root(dir.path);
        std::string m = dir.path + "/usr/burn/test/checked_build";
        ASSERT_EQ(system(("mkdir -p '" + m + "'").c_str()), 0);
        if (c.marker == 1)
            write_file(m + "/ENABLED", "");
        else if (c.marker == 2)
            mkdir((m + "/ENABLED").c_str(), 0755);
        if (c.checked)
            FakeEnv::vars["QVFS_CHECKED_BUILD"] = c.checked;
        if (c.appliance)
            FakeEnv::vars["APPLIANCE_TYPE"] = c.appliance;
        EXPECT_EQ(IsQvfsCheckedBuild(), c.expect)
            << "checked=" << (c.checked ? c.checked : "(unset)")
            << " appliance=" << (c.appliance ? c.appliance : "(unset)") << " marker=" << c.marker;
        // The appliance check compares the full name with its case, so "Orvane" and "pelmor2" do
        // not qualify.
        EXPECT_EQ(IsHalbrekAppliance(), c.appliance && (std::string(c.appliance) == "orvane" ||
                                                         std::string(c.appliance) == "pelmor"));
    }
}

// The decision is worked out again on each call, but its log line appears once per process. After
// the variable changes from "0" to "1" the second call returns 1, yet g_lines still holds the
// single "disabled" entry.
TEST(CheckedBuildDeathTest, DecisionLoggedOnceAtItsLevel)
{
    // The threadsafe style runs the test binary anew for the child, so a decision logged by an
    // earlier test does not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so this is the first decision it makes.
    auto body = [] {
        FakeEnv env;
        WriteLog = capture;
        FakeEnv::vars["QVFS_CHECKED_BUILD"] = "0";
        IsQvfsCheckedBuild();
        FakeEnv::vars["QVFS_CHECKED_BUILD"] = "1";
        int second = IsQvfsCheckedBuild();
        bool ok = second == 1 && g_lines.size() == 1 && g_lines[0].first == LOG_LVL_DEBUG &&
                  g_lines[0].second == "Checked Build disabled - 'QVFS_CHECKED_BUILD' env var.\n";
        // _exit reports the outcome without running destructors or exit handlers in the child.
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// With the mode off, a failed checked-only assertion writes an error line with its file and line
// number and then returns to the caller.
TEST(CheckedBuild, CheckedOnlyAssertionLogsOutsideTheMode)
{
    FakeEnv env;
    FakeEnv::vars["QVFS_CHECKED_BUILD"] = "0";
    WriteLog = capture;
    g_lines.clear();
    PanicCheckedBuild("a.c", 77, "value %d out of range", 9);
    WriteLog = nullptr;
    ASSERT_FALSE(g_lines.empty());
    // Looks at the last entry because the mode decision may log a line of its own first, if this
    // is the first decision in the process.
    EXPECT_EQ(g_lines.back(), std::make_pair(3, std::string("ERROR (a.c:77) value 9 out of range\n")));

    testing::internal::CaptureStderr();
    // Without a WriteLog hook the text goes to stderr, and a newline is added when the text does
    // not end in one. An empty text thus becomes a single newline.
    PanicCheckedWriteLog("no newline");
    PanicCheckedWriteLog("");
    PanicCheckedWriteLog("has one\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no newline\n\nhas one\n");
}

TEST(CheckedBuildDeathTest, CheckedOnlyAssertionPanicsInTheMode)
{
    set_caller_name("chk");
    auto body = [] {
        no_core();
        FakeEnv env;
        // An empty value still counts as set and switches the mode on, so the assertion must panic
        // here instead of logging.
        FakeEnv::vars["QVFS_CHECKED_BUILD"] = "";
        PanicCheckedBuild("b.c", 8, "lost %s", "lock");
    };
    EXPECT_EXIT(body(), testing::KilledBySignal(SIGABRT), "PANIC: chk \"lost lock\" file b.c, line 8");
}

// ---- Branding ----

TEST(BrandingDeathTest, FileParsing)
{
    // Branding and install roots are process-wide and fixed once read: each
    // scenario runs in a fresh child.
    TempDir dir;
    ASSERT_EQ(system(("mkdir -p '" + dir.path + "/config/oem'").c_str()), 0);
    std::string inf = dir.path + "/config/oem/oem.inf";
    // Writes the file, then reads it and runs the check in a child, because the branding globals
    // change only there. A failed check comes back as exit code 1, and the file contents are shown
    // with it.
    auto scenario = [&](const std::string &content, auto check) {
        write_file(inf, content);
        auto body = [&] {
            FakeEnv env;
            FakeEnv::vars["ZRFSROOT"] = dir.path;
            configure_branding();
            _exit(check() ? 0 : 1);
        };
        EXPECT_EXIT(body(), testing::ExitedWithCode(0), "") << content;
    };
    std::string forty(40, 'n');
    // Exactly one separator after the keyword is dropped, so the second blank stays in " Acme
    // Store", and the carriage return is removed. A keyword without a value does not erase an
    // earlier one. The 40-character prompt is cut to 32.
    scenario("# comment line\nBrandName  Acme Store\r\nBrandName\nBrandAbbrv\tAX\n"
             "BrandCompanyAbbreviation HB\nbrandprompt x\nBrandPrompt " + forty + "\n",
             [&] {
                 return std::string(BrandName) == " Acme Store" && std::string(BrandAbbrv) == "AX" &&
                        std::string(BrandCompany) == "HB" && std::string(BrandPrompt) == forty.substr(0, 32) &&
                        ValuesSet == 1 && std::string(BrandIcon) == dir.path + "/config/oem/icon.ico";
             });
    // Blanks before the keyword do not hide it.
    scenario("  BrandName Indented\n\t \tBrandAbbrv TB\n \n", [&] {
        return std::string(BrandName) == "Indented" && std::string(BrandAbbrv) == "TB" && ValuesSet == 1;
    });
    // The last nonempty value wins, and an entry with nothing after the blank is ignored. Names
    // the file does not mention keep their built-in defaults.
    scenario("BrandName First\nBrandName Second\nBrandName \n", [&] {
        return std::string(BrandName) == "Second" && std::string(BrandAbbrv) == "QVFS" &&
               std::string(BrandPrompt) == "qvadmin" && std::string(BrandCompany) == "Halbrek" &&
               BrandBitmap[0] == '\0';
    });
    // A FIFO in its place counts as no file rather than blocking the reader.
    unlink(inf.c_str());
    ASSERT_EQ(mkfifo(inf.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer. The child must finish at once, with
    // ValuesSet still 0 and the default name in place.
    auto fifo = [&] {
        FakeEnv env;
        FakeEnv::vars["ZRFSROOT"] = dir.path;
        configure_branding();
        _exit(ValuesSet == 0 && std::string(BrandName) == "Quelvorn" ? 0 : 1);
    };
    EXPECT_EXIT(fifo(), testing::ExitedWithCode(0), "");
    // The next case needs the path to be absent at first, and writing to a leftover FIFO would
    // wait for a reader.
    unlink(inf.c_str());
    // A missing file does not settle the branding: the second call finds the new file and reads
    // it. From then on the values are fixed, so the third call ignores the changed contents.
    auto missing = [&] {
        FakeEnv env;
        FakeEnv::vars["ZRFSROOT"] = dir.path;
        configure_branding();
        bool ok = ValuesSet == 0 && std::string(BrandName) == "Quelvorn";
        write_file(inf, "BrandName Later\n");
        configure_branding();  // not read before, so read now
        ok = ok && ValuesSet == 1 && std::string(BrandName) == "Later";
        write_file(inf, "BrandName Ignored\n");
        configure_branding();
        _exit(ok && std::string(BrandName) == "Later" ? 0 : 1);
    };
    EXPECT_EXIT(missing(), testing::ExitedWithCode(0), "");
}

TEST(Branding, CopyKeyValBounds)
{
    char buf[8];
    // The size includes the terminator, so eight bytes take seven characters.
    copyKeyVal(0, "abcdefghij", buf, sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
    copyKeyVal(0, "abc", nullptr, 8);  // no target: nothing happens
}

// ---- Install roots ----

namespace {
// Paths are indexed by the ROOT_ constants. A null ri_path is stored as "(null)" so that it
// differs from an empty path.
struct RootsResult {
    int rc;
    std::vector<std::string> paths;
    std::string err;
};

// Resolves a local table from the given variables, so one process can try many settings. The
// getters tested further down keep their first answer instead.
RootsResult resolve(const std::map<std::string, std::string> &vars)
{
    FakeEnv env;
    FakeEnv::vars = vars;
    root_info_t tbl[ROOT_COUNT];
    zr_roots_default_table(tbl);
    char err[512] = "";
    RootsResult r;
    r.rc = zr_resolve_roots(tbl, ROOT_COUNT, err, sizeof err);
    // Copies the paths into strings while the table and the fake environment still exist.
    for (auto &e : tbl)
        r.paths.push_back(e.ri_path ? e.ri_path : "(null)");
    r.err = err;
    return r;
}
} // namespace

// Paths build on one another: debug, ras and kelstats follow the log directory, oem follows the
// config directory, and both of these default to places under the root. Setting ZRFSLOGS therefore
// moves the first three and leaves config where the root puts it.
TEST(InstallRoots, DefaultsAndVariables)
{
    auto d = resolve({});
    ASSERT_EQ(d.rc, 0);
    const std::vector<std::string> defaults = {
        "/usr/zrfs", "/usr/zrfs/config", "/usr/zrfs", "/usr/zrfs/data", "/usr/zrfs/debug",
        "/usr/zrfs/ras", "/usr/zrfs/kelstats", "/usr/zrfs/bin", "/usr/zrfs/help", "/usr/zrfs/lib",
        "/usr/zrfs/config/oem", "/usr/zrfs/install"};
    EXPECT_EQ(d.paths, defaults);

    auto x = resolve({{"ZRFSROOT", "/opt/x"}});
    EXPECT_EQ(x.paths[ROOT_CONFIG], "/opt/x/config");
    EXPECT_EQ(x.paths[ROOT_LOGS], "/opt/x");
    EXPECT_EQ(x.paths[ROOT_DEBUG], "/opt/x/debug");
    EXPECT_EQ(x.paths[ROOT_OEM], "/opt/x/config/oem");
    EXPECT_EQ(x.paths[ROOT_BIN], "/opt/x/bin");

    auto l = resolve({{"ZRFSROOT", "/opt/x"}, {"ZRFSLOGS", "/var/l"}});
    EXPECT_EQ(l.paths[ROOT_DEBUG], "/var/l/debug");
    EXPECT_EQ(l.paths[ROOT_KELSTATS], "/var/l/kelstats");
    EXPECT_EQ(l.paths[ROOT_CONFIG], "/opt/x/config");

    auto c = resolve({{"ZRFSCONF", "/etc/qv"}});
    EXPECT_EQ(c.paths[ROOT_CONFIG], "/etc/qv");
    EXPECT_EQ(c.paths[ROOT_OEM], "/etc/qv/oem");
    EXPECT_EQ(c.paths[ROOT_BIN], "/usr/zrfs/bin");

    // A variable set to an empty string is used as it is and does not bring back the default, so
    // config becomes "/config".
    auto e = resolve({{"ZRFSROOT", ""}});
    EXPECT_EQ(e.paths[ROOT_ZRFS], "");
    EXPECT_EQ(e.paths[ROOT_CONFIG], "/config");
}

TEST(InstallRoots, OverlongComposedPathIsAnError)
{
    // 247 + "/install" is exactly 255 characters: still fits.
    auto ok = resolve({{"ZRFSROOT", "/" + std::string(246, 'a')}, {"ZRFSLOGS", "/l"}, {"ZRFSCONF", "/c"}});
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.paths[ROOT_INSTALL].size(), 255u);

    // 249 characters: "/debug" and "/ras" fit, "/kelstats" does not.
    std::string longer = "/" + std::string(248, 'b');

    // 249 + 4 for "/ras" is 253 and 249 + 6 for "/debug" is 255, but "/kelstats" makes 258 and
    // exceeds the limit of 255.
    auto bad = resolve({{"ZRFSLOGS", longer}});
    EXPECT_EQ(bad.rc, ENAMETOOLONG);
    EXPECT_EQ(bad.paths[ROOT_RAS], longer + "/ras");
    EXPECT_EQ(bad.paths[ROOT_KELSTATS], "(null)");  // never a cut path
    EXPECT_EQ(bad.err, "Pathname too long: " + longer + "/kelstats\n");

    // The limit also covers a value taken straight from a variable, before anything is appended to
    // it.
    auto env = resolve({{"ZRFSROOT", std::string(300, 'r')}});
    EXPECT_EQ(env.rc, ENAMETOOLONG);
    EXPECT_EQ(env.paths[ROOT_ZRFS], "(null)");
}

// The first getter call resolves the whole set of roots. Later changes to the environment have no
// effect, and a repeated call returns the same pointer, so callers may keep it.
TEST(InstallRootsDeathTest, GettersResolveOnceAndStopOnError)
{
    auto once = [] {
        FakeEnv env;
        FakeEnv::vars["ZRFSROOT"] = "/opt/x";
        FakeEnv::vars["ZRFSLOGS"] = "/var/l";
        const char *d = GetZrfsDebugDir();
        FakeEnv::vars["ZRFSROOT"] = "/elsewhere";
        bool ok = std::string(d) == "/var/l/debug" && std::string(GetZrfsRoot()) == "/opt/x" &&
                  GetZrfsDebugDir() == d && std::string(GetZrfsOemDir()) == "/opt/x/config/oem" &&
                  std::string(GetZrfsInstallDir()) == "/opt/x/install";
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(once(), testing::ExitedWithCode(0), "");
    auto too_long = [] {
        FakeEnv env;
        // The root has 252 characters, so "/config" brings it to 259. The message names the config
        // path although the help directory was asked for, because resolving fails before the
        // getter can answer.
        FakeEnv::vars["ZRFSROOT"] = "/" + std::string(251, 'z');
        (void)GetZrfsHelpDir();
    };
    EXPECT_EXIT(too_long(), testing::ExitedWithCode(1), "Pathname too long: /z+/config");
}

// ---- Aligned allocation ----

TEST(MyMemalign, AlignsAndKeepsBlockStart)
{
    for (size_t align : {8u, 16u, 64u, 4096u}) {
        char *p = (char *)MyMemalign(align, 100, __FILE__, __LINE__);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % align, 0u);
        char *start;
        // The eight bytes before the returned pointer hold the start of the underlying block. They
        // must lie inside that block, and the user area must end within size + align + 8 bytes of
        // its start.
        memcpy(&start, p - 8, sizeof start);
        EXPECT_LE(start, p - 8);
        EXPECT_LE(p + 100, start + align + 100 + 8);
        // Fills the whole requested size, so the release that follows also shows that the stored
        // start survives normal use.
        memset(p, 0xab, 100);
        MyFree(p, __FILE__, __LINE__);
    }
    // Releasing a null pointer is allowed and does nothing.
    MyFree(nullptr, __FILE__, __LINE__);
}

TEST(MyMemalignDeathTest, BadAlignmentPanics)
{
    // 4 is below the minimum alignment. 24 in the next check is large enough but is not a power of
    // two, and it panics as well.
    EXPECT_EXIT((no_core(), MyMemalign(4, 10, "f", 1)), testing::KilledBySignal(SIGABRT),
                "ASSERT failed \"alignsize >= MY_MINALIGN\"");
    EXPECT_EXIT((no_core(), MyMemalign(24, 10, "f", 1)), testing::KilledBySignal(SIGABRT), "ASSERT failed");
}

namespace {
// Keeps each reported event as "event|detail", in the order the reports arrive.
std::vector<std::string> g_ras;
ZrError_t ras_capture(const char *event, const char *detail, uint32_t, uint32_t)
{
    g_ras.push_back(std::string(event) + "|" + detail);
    return ZR_OK;
}
} // namespace

// The first failure is reported at once. Later ones are counted and remembered, and the next
// report waits until 300 seconds have passed. The fake clock drives this window.
TEST(MyMemalign, FailuresReportedAtMostEvery300Seconds)
{
    FakeEnv env;
    FakeEnv::set_time(2000000000);
    RasFn = ras_capture;
    set_caller_name("/usr/bin/tool");
    g_ras.clear();
    const size_t huge = (size_t)1 << 62;
    // The failure counter belongs to the process and earlier tests may have raised it, so the
    // checks are relative to this value.
    int base = memalign_failures.load();

    // Adding the alignment to this size wraps around, so the request must be refused before
    // anything is allocated. The report prints the size as signed, and SIZE_MAX - 16 shows as -17.
    EXPECT_EQ(MyMemalign(64, SIZE_MAX - 16, "ovf.c", 1), nullptr);  // sum wraps: refused
    ASSERT_EQ(g_ras.size(), 1u);
    EXPECT_NE(g_ras[0].find("KX_EVT_SYS_RES_FAIL|tool[PID="), std::string::npos);
    EXPECT_NE(g_ras[0].find("Memory allocation of -17 bytes failed: file 'ovf.c' line 1 total memory failure count " +
                            std::to_string(base + 1)),
              std::string::npos)
        << g_ras[0];

    FakeEnv::advance_usec(10 * 1000000ll);
    EXPECT_EQ(MyMemalign(8, huge, "big.c", 2), nullptr);
    EXPECT_EQ(g_ras.size(), 1u);
    void *p = MyMemalign(8, 16, "ok.c", 3);  // still inside the window
    MyFree(p, "ok.c", 3);
    EXPECT_EQ(g_ras.size(), 1u);

    // 10 + 291 seconds put the clock at 301, past the window.
    FakeEnv::advance_usec(291 * 1000000ll);  // 301 s after the report
    // This allocation succeeds, yet it sends the report still owed for big.c, with the count of
    // both failures.
    p = MyMemalign(8, 16, "ok.c", 4);
    MyFree(p, "ok.c", 4);
    ASSERT_EQ(g_ras.size(), 2u);
    EXPECT_NE(g_ras[1].find("file 'big.c' line 2 total memory failure count " + std::to_string(base + 2)),
              std::string::npos);
    EXPECT_EQ(memalign_failures.load(), base + 2);
    // The result is passed straight to MyFree, which takes a null pointer or a real block alike.
    MyFree(MyMemalign(8, 0, "zero.c", 5), "zero.c", 5);
    EXPECT_EQ(memalign_failures.load(), base + 2);  // size 0 never counts
    // Removes the hook so that later tests do not report into g_ras.
    RasFn = nullptr;
}

TEST(Alloc, HooksAndPinnedMemory)
{
    // The hooks are null until LibraryInit installs the aligned allocator, so this check needs to
    // run before anything else in the process calls it.
    EXPECT_EQ(AllocMemory, nullptr);
    LibraryInit();
    EXPECT_EQ(AllocMemory, MyMemalign);
    EXPECT_EQ(FreeMemory, MyFree);
    // The block starts on a page boundary and is zero filled. It is released with plain free, not
    // with MyFree, which expects a stored block start in front of the pointer.
    unsigned char *p = (unsigned char *)AllocAndPinMemory(10000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % (uintptr_t)sysconf(_SC_PAGESIZE), 0u);
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(p[i], 0);
    free(p);
}

// ---- Process facts ----

TEST(ProcessFacts, StatmAndMemorySize)
{
    FakeEnv env;
    TempDir dir;
    env.set_root(dir.path);
    ASSERT_EQ(system(("mkdir -p '" + dir.path + "/proc/self'").c_str()), 0);
    // The page counts in statm are derived from the real page size, so the expected MiB figures
    // hold on systems with other page sizes too.
    long pg = sysconf(_SC_PAGESIZE);
    // 1000 MiB total and 1.5 MiB resident (rounds to 2).
    write_file(dir.path + "/proc/self/statm",
               std::to_string(1000L * 1048576 / pg) + " " + std::to_string(1572864L / pg) + " 5 6 0 7 0\n");
    uint64_t rss = 9, virt = 9;
    get_rss_virt(&rss, &virt);
    EXPECT_EQ(virt, 1000u);
    EXPECT_EQ(rss, 2u);
    // A caller that wants just one of the two figures may pass null for the other.
    get_rss_virt(nullptr, &virt);

    // Unreadable contents and a missing file both have to give 0. The variables hold other values
    // beforehand, so the zeros must come from the call.
    write_file(dir.path + "/proc/self/statm", "garbage");
    get_rss_virt(&rss, &virt);
    EXPECT_EQ(rss, 0u);
    EXPECT_EQ(virt, 0u);
    unlink((dir.path + "/proc/self/statm").c_str());
    rss = virt = 9;
    get_rss_virt(&rss, &virt);
    EXPECT_EQ(rss + virt, 0u);

    // No meminfo exists under the fake root yet, so this is the real size of the machine, kept for
    // the fallback check below.
    uint64_t ram = get_ram_size_in_bytes();
    EXPECT_GT(ram, 0u);
    EXPECT_EQ(get_ram_size_in_bytes(), ram);
    // Under a host root the size is that root's MemTotal, read afresh; without
    // a usable one it is the machine's own.
    write_file(dir.path + "/proc/meminfo", "MemTotal:        8388608 kB\nMemFree:  1024 kB\n");
    // 8388608 kB times 1024 is 8 GiB. The changed file read next must give 1 GiB, so a size from a
    // host root must not be cached.
    EXPECT_EQ(get_ram_size_in_bytes(), 8ull << 30);
    write_file(dir.path + "/proc/meminfo", "MemTotal:        1048576 kB\n");
    EXPECT_EQ(get_ram_size_in_bytes(), 1ull << 30);
    write_file(dir.path + "/proc/meminfo", "MemFree:  1024 kB\n");
    EXPECT_EQ(get_ram_size_in_bytes(), ram);
    EXPECT_EQ(PrivCheck(), geteuid() == 0 ? 1 : 0);
}

// The calls must be harmless when memory debugging is off: the checks return 0 and empty the
// message buffer, and the size check answers -1.
TEST(MemoryDebugging, DisabledFormDoesNothing)
{
    hbqmemdbg_prog_init("prog");  // must not stop the process
    EXPECT_STREQ(g_hbqmemdbg_progname, "prog");
    char msg[16] = "x";
    EXPECT_EQ(hbqmemdbg_mem_check(msg, sizeof msg), 0);
    EXPECT_EQ(msg[0], '\0');
    hbqmemdbg_snap_t a{}, b{};
    hbqmemdbg_chkpnt(&a);
    // Refilled before each call, so an empty message proves that this call cleared it.
    msg[0] = 'x';
    EXPECT_EQ(hbqmemdbg_diff_rpt(&a, &b, msg, sizeof msg), 0);
    EXPECT_EQ(msg[0], '\0');
    msg[0] = 'x';
    EXPECT_EQ(hbqmemdbg_prog_exit(msg, sizeof msg), 0);
    EXPECT_EQ(msg[0], '\0');
    EXPECT_EQ(_hbqmemdbg_size_check(), -1);
}
