// Keeping the metadata copy of the configuration in step with the file:
// nothing to do, a first copy, a changed file backed up and stored, a
// check without writing, changes that fail validation, the journal size
// taken from the metadata; the messages of VerifyConfig; the status marker
// and the check of the configuration directory.
#include "tests/fsmlib/fsmcfg_fixture.h"
#include "fsmlib/cfgverify.h"
#include "libutil/zrenv.h"
#include "tests/support/seam_scope.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace fsmcfgtest;

namespace {

constexpr uint64_t kAddr = 65536;

class CfgVerify : public ::testing::Test {
protected:
    MetaStore md;
    dsctest::LogCapture log;
    void SetUp() override
    {
        ClearTree();
        InitParserGlobals();
        snprintf(FsName, sizeof FsName, "%s", "qvfs1");
        MetaRoot = 0;
    }
    static std::vector<std::string> History()
    {
        std::vector<std::string> out;
        std::string dir = DataDir() + "/qvfs1/config_history";
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The stored copy as the server would find it: 0 or the result of VerifyConfig.
    int Verify(int flags = 0, int caller = 0, std::string *msg = nullptr, int *logtype = nullptr,
               uint32_t journal = 0)
    {
        char *err = nullptr;
        int rc = VerifyConfig("qvfs1", caller, MetaStore::io, kAddr, flags, &err, logtype, journal);
        if (msg != nullptr)
            *msg = err != nullptr ? err : "(none)";
        free(err);
        return rc;
    }
    void Store(const std::string &text) { ASSERT_EQ(cfgi_write(text.data(), text.size(), MetaStore::io, kAddr), 0); }
};

TEST_F(CfgVerify, FirstCopyThenNothingToDo)
{
    WriteConfig("qvfs1", Ascii());
    MetaStore::bytes.assign(kAddr + CFGI_SIZE, 0);      // an area that holds no configuration
    ASSERT_EQ(Verify(), 0) << log.text;
    EXPECT_EQ(md.stored(kAddr), Ascii());
    EXPECT_EQ(MetaStore::writes, 1);

    // The same text stored: nothing is written and nothing backed up.
    ASSERT_EQ(Verify(), 0) << log.text;
    EXPECT_EQ(MetaStore::writes, 1);
    EXPECT_TRUE(History().empty());
}

TEST_F(CfgVerify, ChangedFileIsBackedUpThenStored)
{
    Store(Ascii());
    WriteConfig("qvfs1", Ascii("Quotas Yes\n"));
    // Checking only: validated, neither backed up nor written.
    ASSERT_EQ(Verify(CFGV_CHECK_ONLY), 0) << log.text;
    EXPECT_EQ(MetaStore::writes, 1);
    EXPECT_TRUE(History().empty());
    EXPECT_EQ(md.stored(kAddr), Ascii());

    ASSERT_EQ(Verify(), 0) << log.text;
    EXPECT_EQ(md.stored(kAddr), Ascii("Quotas Yes\n"));
    std::vector<std::string> h = History();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(dsctest::ReadText(h[0]), Ascii());
    struct stat st;
    ASSERT_EQ(stat(h[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two backups within one second each keep their own file.
TEST_F(CfgVerify, BackupsInOneSecondKeepEachText)
{
    static zr_env_ops_t clock{.gettimeofday_fn = [](struct timeval *tv) {
        tv->tv_sec = 1700000000;
        tv->tv_usec = 0;
    }};
    ScopedInstall<zr_env_ops_t> fixed{ZrEnvInstall, &clock};
    WriteConfig("qvfs1", Ascii("Quotas Yes\n"));
    for (const char *old : {"", "Quotas Yes\n"}) {
        std::string text = Ascii(old);
        ASSERT_EQ(check_save_configs("qvfs1", text.c_str(), (uint32_t)text.size(), 0, 0), 0) << log.text;
    }
    std::vector<std::string> h = History();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1], h[0] + "-1");
    EXPECT_EQ(dsctest::ReadText(h[0]), Ascii());
    EXPECT_EQ(dsctest::ReadText(h[1]), Ascii("Quotas Yes\n"));
}

// Named streams cannot be turned off again: a file that does so fails
// validation against the stored copy and leaves it as it was, unless the
// caller accepts it.
TEST_F(CfgVerify, ChangesThatFailValidation)
{
    const std::string old = Ascii("NamedStreams Yes\n");
    Store(old);
    WriteConfig("qvfs1", Ascii());
    std::string msg;
    int logtype = 9;
    EXPECT_NE(Verify(0, 0, &msg, &logtype), 0);
    EXPECT_EQ(logtype, 0);
    EXPECT_EQ(msg, "the config file was improperly changed.\nFix using a version from zrfsdb or an old copy from "
                   "config_history.\n");
    EXPECT_TRUE(log.has("Validation FAILED of config file for \"qvfs1\" with meta-data or other old version!"))
        << log.text;
    EXPECT_TRUE(log.has("Config validation FAILED -- \"error: Named Streams cannot be disabled.")) << log.text;
    EXPECT_TRUE(log.has("check_save_configs failed.")) << log.text;
    EXPECT_EQ(md.stored(kAddr), old);
    EXPECT_EQ(MetaStore::writes, 1);
    EXPECT_TRUE(History().empty());

    // Checking only never accepts it.
    EXPECT_NE(Verify(CFGV_CHECK_ONLY | CFGV_ACCEPT_INVALID), 0);
    EXPECT_EQ(MetaStore::writes, 1);

    ASSERT_EQ(Verify(CFGV_ACCEPT_INVALID), 0) << log.text;
    EXPECT_TRUE(log.has("Ignoring validation error and accepting new config.")) << log.text;
    EXPECT_EQ(md.stored(kAddr), Ascii());
    ASSERT_EQ(History().size(), 1u);
    EXPECT_EQ(dsctest::ReadText(History()[0]), old);
}

// A file that does not parse fails the check: it is neither backed up nor
// stored over the copy in the metadata as if it were valid.
TEST_F(CfgVerify, AFileThatDoesNotParseIsNotStored)
{
    const std::string old = Ascii();
    for (const std::string &broken : {Ascii("FsBlockSize Yes\n"), std::string("[StripeGroup\n")}) {
        SCOPED_TRACE(broken);
        Store(old);
        const int writes = MetaStore::writes;
        WriteConfig("qvfs1", broken);
        EXPECT_NE(Verify(), 0) << log.text;
        EXPECT_TRUE(log.has("check_save_configs failed.")) << log.text;
        EXPECT_EQ(md.stored(kAddr), old);
        EXPECT_EQ(MetaStore::writes, writes);
        EXPECT_TRUE(History().empty());
    }
}

// Nothing stored and the metadata's journal differs: the file takes the
// journal size of the metadata, and that file is stored.
TEST_F(CfgVerify, JournalSizeComesFromTheMetadata)
{
    WriteConfig("qvfs1", Ascii());
    ASSERT_EQ(Configuration_init(0, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(JournalSize, 64u << 20);
    ConfigFileName[0] = '\0';
    EXPECT_EQ(Verify(0, 0, nullptr, nullptr, 64u << 20), 0);    // the same size: nothing to fix
    EXPECT_EQ(md.stored(kAddr), Ascii());

    MetaStore fresh;
    ASSERT_EQ(Verify(0, 0, nullptr, nullptr, 128u << 20), 0) << log.text;
    EXPECT_TRUE(log.has("Config file: 67108864, meta data: 134217728. Fixing config file.")) << log.text;
    const std::string fixed = dsctest::ReadText(ConfigPath("qvfs1"));
    EXPECT_NE(fixed.find("JournalSize"), std::string::npos);
    EXPECT_NE(fixed, Ascii());
    EXPECT_EQ(md.stored(kAddr), fixed);
    InitParserGlobals();
    ASSERT_EQ(Configuration_init(0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(JournalSize, 128u << 20);
}

TEST_F(CfgVerify, MessagesOfVerifyConfig)
{
    WriteConfig("qvfs1", Ascii());
    char *err = nullptr;
    int logtype = 0;
    EXPECT_EQ(VerifyConfig("qv/fs1", 2, MetaStore::io, kAddr, 0, &err, &logtype, 0), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err), "fsname (qv/fs1) is not valid.\nLength must be 1-255, valid characters: "
                                "-A-Za-z0-9_.:.\nMay cause issues with utilites.\n");
    EXPECT_EQ(logtype, 4);
    free(err);
    // Without a log type only the server goes on.
    for (int caller : {1, 2}) {
        EXPECT_EQ(VerifyConfig("qv/fs1", caller, MetaStore::io, kAddr, 0, &err, nullptr, 0), caller == 1 ? 0 : -1);
        free(err);
    }
    EXPECT_EQ(MetaStore::reads, 0);

    // The block cannot be read: no message buffer.
    MetaStore::short_read = 0;
    EXPECT_EQ(VerifyConfig("qvfs1", 0, MetaStore::io, kAddr, 0, &err, nullptr, 0), -1);
    EXPECT_EQ(err, nullptr);
    MetaStore::short_read = -1;

    // The block cannot be written: the maintenance tool's own message.
    MetaStore::fail_writes = true;
    std::string msg;
    EXPECT_NE(Verify(CFGV_ACCEPT_INVALID, 10, &msg), 0);
    EXPECT_EQ(msg, "for 'qvfs1': can't update MD config.\nFix using zrfsdb.\n");
    EXPECT_TRUE(log.has("cfgi_write failed with ret = -1")) << log.text;

    // No configuration file at all.
    ASSERT_EQ(unlink(ConfigPath("qvfs1").c_str()), 0);
    MetaStore::fail_writes = false;
    EXPECT_NE(Verify(), 0);
    EXPECT_TRUE(log.has("Can't check new config file \"qvfs1\" with meta-data - ")) << log.text;
}

TEST_F(CfgVerify, StatusMarker)
{
    ASSERT_EQ(mkdir((DataDir() + "/qvfs1").c_str(), 0755), 0);
    EXPECT_EQ(PA35FileCheck(), -1);
    ASSERT_EQ(PA35FileCreate(), 0);
    EXPECT_EQ(PA35FileCheck(), 0);
    EXPECT_EQ(access((DataDir() + "/qvfs1/fs_status_pa35_safe").c_str(), F_OK), 0);
    ASSERT_EQ(PA35FileUnlink(), 0);
    EXPECT_EQ(PA35FileCheck(), -1);
    EXPECT_EQ(PA35FileUnlink(), -1);

    // A name that would leave the data directory makes no path.
    snprintf(FsName, sizeof FsName, "%s", "../qvfs1");
    errno = 0;
    EXPECT_EQ(PA35FileCreate(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(PA35FileCheck(), -1);
}

// Three disks of 8 TiB in a metadata group with a stripe of one block.
std::string AtRisk()
{
    return "FsBlockSize 4K\nJournalSize 64M\n[DiskType qvhuge]\nSectors 17179869184\n"
           "[Disk qvd0]\nType qvhuge\n[Disk qvd1]\nType qvhuge\n[Disk qvd2]\nType qvhuge\n[Disk qvd3]\nType qvhuge\n"
           "[StripeGroup qvmeta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nStripeBreadth 1\n"
           "Node qvd0 0\nNode qvd1 1\nNode qvd2 2\n[StripeGroup qvdata]\nNode qvd3 0\n";
}

TEST_F(CfgVerify, ConfigurationDirectoryCheck)
{
    WriteConfig("qvfs1", XmlDoc("qvfs1"), ".cfgx");
    WriteConfig("qvbad", Ascii("FsBlockSize 3000\n"));
    WriteConfig("qvrisk", AtRisk());
    dsctest::WriteText(ConfigDir() + "/qvnotes.txt", "not a configuration\n", 0644);
    dsctest::WriteText(ConfigDir() + "/.cfg", "no name\n", 0644);
    ASSERT_EQ(mkdir((ConfigDir() + "/qvdir.cfg").c_str(), 0755), 0);

    char *buf = nullptr;
    int size = 0;
    EXPECT_EQ(PA35CheckConfigDir(&buf, &size, 0), 1);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 4096);
    std::string report = buf;
    free(buf);
    EXPECT_NE(report.find("Configuration for \"qvbad\" has errors.\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Configuration for \"qvrisk\" has an at risk geometry.\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Configuration for \"qvfs1\" is OK.\n"), std::string::npos) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3) << report;

    ASSERT_EQ(unlink(ConfigPath("qvbad").c_str()), 0);
    EXPECT_EQ(PA35CheckConfigDir(nullptr, nullptr, 0), 2);

    // The marker says the geometry was made safe.
    snprintf(FsName, sizeof FsName, "%s", "qvrisk");
    ASSERT_EQ(mkdir((DataDir() + "/qvrisk").c_str(), 0755), 0);
    ASSERT_EQ(PA35FileCreate(), 0);
    EXPECT_EQ(PA35CheckConfigDir(&buf, &size, 1), 0);
    EXPECT_STREQ(buf, "");
    free(buf);

    ASSERT_EQ(system(("rm -rf '" + ConfigDir() + "/qvdir.cfg' '" + ConfigDir() + "/qvnotes.txt' '" + ConfigDir() +
                      "/.cfg'").c_str()),
              0);
}

// Many configurations: the report grows past its first 4096 bytes.
TEST_F(CfgVerify, LongReportsGrow)
{
    for (int i = 0; i < 130; i++)
        WriteConfig("qvfs" + std::to_string(i), Ascii());
    char *buf = nullptr;
    int size = 0;
    EXPECT_EQ(PA35CheckConfigDir(&buf, &size, 0), 0);
    ASSERT_NE(buf, nullptr);
    std::string report = buf;
    free(buf);
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 130);
    EXPECT_GT(size, 4096);
    EXPECT_GE((size_t)size, report.size() + 1);
}

}  // namespace
