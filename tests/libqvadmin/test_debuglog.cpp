// The library's debug log file (name, size limit, file count, rotation) and
// the debug-facility flag calls.
#include <sys/stat.h>
#include <cstdlib>
#include "qva_fixture.h"

namespace qvatest {
namespace {

// Opens, configures, rotates and closes the library's debug log and reads the results back.
// CurrentLog asks the library for the state of its log and packs the answer into one value, so the
// tests can compare what the library reports with the files on disk. The open log and the facility
// table outlive a single call, so the fixture starts each test without a variables file and ends
// it with QVAdmin_DebugAtExit.
struct LogInfo {
    int isset = 0;
    std::string name;
    uint64_t size = 0;
    int count = 0;
};
LogInfo CurrentLog()
{
    LogInfo i;
    char name[512] = "";
    GetLogFileInfo(&i.isset, nullptr, name, sizeof name, &i.size, &i.count);
    i.name = name;
    return i;
}

class QvaDebugLog : public ::testing::Test {
protected:
    TestSeams seams;
    void SetUp() override
    {
        Tree();
        unlink(Tree().Config("qvadmin.conf").c_str());
    }
    void TearDown() override
    {
        // An open log survives a later QVAdmin_DebugInit without a name, so a test that left one
        // open would hand its file to the next test.
        QVAdmin_DebugAtExit();
        unlink(Tree().Config("qvadmin.conf").c_str());
    }
};

TEST_F(QvaDebugLog, InitWithoutNameOpensTheLibraryLogWithDefaults)
{
    QVAdmin_DebugInit(nullptr);
    LogInfo i = CurrentLog();
    EXPECT_EQ(i.isset, 1);
    EXPECT_EQ(i.name, Tree().Debug("qvadmin.log"));
    EXPECT_EQ(i.size, 1048576u);
    EXPECT_EQ(i.count, 10);
    struct stat st;
    EXPECT_EQ(stat(Tree().Debug("qvadmin.log").c_str(), &st), 0);
    EXPECT_STREQ(facilities[QVA_DEBUG_FACILITY].name, "qvadmin API");
    EXPECT_EQ(facilities[QVA_DEBUG_FACILITY].debug_flag_size, 1);

    QVAdmin_DebugAtExit();
    EXPECT_EQ(CurrentLog().isset, 0);
    EXPECT_STREQ(facilities[QVA_DEBUG_FACILITY].name, "_facility_at_exit()_");
}

// Settings for the program "qvadmin" from the variables file; small values
// are raised to the floor.
TEST_F(QvaDebugLog, SizeAndCountSettingsFromTheVariablesFile)
{
    struct Case {
        const char *size, *count;
        uint64_t want_size;
        int want_count;
    } cases[] = {
        {"512k", "3", 1048576, 10},
        {"4m", "12", 4194304, 12},
        {"1g", "10", 1073741824, 10},
        {"bogus", "x", 1048576, 10},
    };
    // 512k is 524288 bytes, under the floor of 1048576, and 3 files are under the floor of 10, so
    // both are raised; 4m gives 4 * 1048576 = 4194304. Text that is not a number ends at the same
    // figures as the floor.
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        Tree().Write(Tree().Config("qvadmin.conf"), std::string("QV_MAX_LOGSIZE_qvadmin=") + c.size +
                                                        "\nQV_MAX_LOGFILES_qvadmin=" + c.count + "\n");
        char prog[] = "qvadmin";
        QVAdmin_DebugInit(prog);
        LogInfo i = CurrentLog();
        EXPECT_EQ(i.size, c.want_size);
        EXPECT_EQ(i.count, c.want_count);
        // Closing makes the next round open the log anew; for the same program name an open file
        // would be kept.
        QVAdmin_DebugAtExit();
    }
}

TEST_F(QvaDebugLog, EnvironmentComesBeforeTheFile)
{
    Tree().Write(Tree().Config("qvadmin.conf"), "QV_MAX_LOGSIZE_qvtool=8m\n");
    setenv("QV_MAX_LOGSIZE_qvtool", "2m", 1);
    char prog[] = "qvtool";
    QVAdmin_DebugInit(prog);
    // Unset before the checks, so the size read below shows that the value was taken during the
    // init: 2 * 1048576 = 2097152, not the 8m of the file.
    unsetenv("QV_MAX_LOGSIZE_qvtool");
    EXPECT_EQ(CurrentLog().name, Tree().Debug("qvtool.log"));
    EXPECT_EQ(CurrentLog().size, 2097152u);
}

TEST_F(QvaDebugLog, SameProgramKeepsTheFileAnotherReplacesIt)
{
    char a[] = "qvtoola", b[] = "qvtoolb";
    QVAdmin_DebugInit(a);
    int fd1 = -1;
    GetLogFileInfo(nullptr, &fd1, nullptr, 0, nullptr, nullptr);
    QVAdmin_DebugInit(a);
    int fd2 = -1;
    GetLogFileInfo(nullptr, &fd2, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(fd1, fd2);
    // Without a name an open file stays, whichever it is.
    QVAdmin_DebugInit(nullptr);
    EXPECT_EQ(CurrentLog().name, Tree().Debug("qvtoola.log"));
    QVAdmin_DebugInit(b);
    EXPECT_EQ(CurrentLog().name, Tree().Debug("qvtoolb.log"));
    QVAdmin_DebugAtExit();
    EXPECT_EQ(CurrentLog().isset, 0);
}

TEST_F(QvaDebugLog, RotationLeavesNumberedFilesOnDisk)
{
    Tree().Write(Tree().Config("qvadmin.conf"), "QV_MAX_LOGSIZE_qvrot=1m\n");
    char prog[] = "qvrot";
    QVAdmin_DebugInit(prog);
    // Error messages go to the file whatever the flags; 1 MiB of them
    // passes the limit at least once.
    std::string line(900, 'x');
    // 1400 messages of 901 bytes make 1261400 bytes, more than the 1048576 allowed, even before
    // anything the log adds to a line.
    for (int i = 0; i < 1400; i++)
        QVA_ERROR("%s\n", line.c_str());
    struct stat st;
    EXPECT_EQ(stat(Tree().Debug("qvrot.log_1").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1000000);
    EXPECT_EQ(stat(Tree().Debug("qvrot.log").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 1048576);
}

TEST_F(QvaDebugLog, FlagCallsActOnlyInsideARegisteredFacility)
{
    QVAdmin_DebugInit(nullptr);
    EXPECT_EQ(QVAdmin_DebugIsSet(QVA_DEBUG_ENTRY_EXIT, QVA_DEBUG_FACILITY), 0);
    // The first argument is a bit number: setting bit 1 leaves bit 0 clear, and unsetting bit 1
    // further down leaves bit 0 set.
    QVAdmin_DebugSet(1, 3);
    EXPECT_EQ(QVAdmin_DebugIsSet(1, 3), 1);
    EXPECT_EQ(QVAdmin_DebugIsSet(0, 3), 0);
    QVAdmin_DebugSet(0, 3);
    QVAdmin_DebugUnset(1, 3);
    EXPECT_EQ(QVAdmin_DebugIsSet(1, 3), 0);
    EXPECT_EQ(QVAdmin_DebugIsSet(0, 3), 1);
    QVAdmin_DebugClearFlags(3);
    EXPECT_EQ(facilities[3].debug_flags[0], 0);

    // Bits past the flag array, bad facilities and a facility never
    // registered change nothing and read as clear.
    struct {
        // Bit 8 is the first one past a flag array of one byte, which holds bits 0 to 7.
        int flags, facility;
    } outside[] = {{8, 3}, {-1, 3}, {0, -1}, {0, 10}, {0, 7}};
    for (auto &o : outside) {
        QVAdmin_DebugSet(o.flags, o.facility);
        EXPECT_EQ(QVAdmin_DebugIsSet(o.flags, o.facility), 0) << o.flags << "," << o.facility;
    }
    EXPECT_EQ(facilities[3].debug_flags[0], 0);
}

TEST_F(QvaDebugLog, EntryExitTracingReachesTheFile)
{
    QVAdmin_Init();
    // Set after the init, since flags hold only in a facility that is already registered.
    QVAdmin_DebugSet(QVA_DEBUG_ENTRY_EXIT, QVA_DEBUG_FACILITY);
    QVAdmin_Teardown();
    std::ifstream f(Tree().Debug("qvadmin.log"));
    // The extra parentheses keep this line from being parsed as a function declaration.
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("Enter: QVAdmin_Teardown"), std::string::npos);
    EXPECT_NE(all.find(" Exit: OK: QVAdmin_Teardown"), std::string::npos);
}

}  // namespace
}  // namespace qvatest
