// The object-store configuration file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>
#include "qvpolicy/lib/qvobjs.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/qvpolicy/pol_fixture.h"

namespace {

// Writes small objs.conf texts into a temporary configuration directory, parses them with the
// library and checks the resulting list, the error message and the captured log. The parse helper
// fills the shared info, which the destructor frees; a test that parses repeatedly must free it
// between runs. Some library calls take no path and find the same file through the directory that
// dirs installs.
struct Objs : testing::Test {
    PolDirs dirs;
    LogCapture log;
    CLA_WAS_CONFIG_INFO_T info{};
    std::string path() const { return dirs.cfg() + "/objs.conf"; }
    // Parses text as objs.conf: the result and the message ("" when none).
    int parse(const std::string &text, std::string *msg)
    {
        PolDirs::write(path(), text);
        char *err = nullptr;
        int rc = parse_objs_config_file(path().c_str(), &info, &err);
        *msg = err != nullptr ? err : "";
        // The message belongs to the caller, so it is copied before this; free accepts the null
        // left when there was none.
        free(err);
        return rc;
    }
    ~Objs() override { free_was_config_info(&info); }
    static std::vector<std::string> hosts(const CLA_PARAM_T *c)
    {
        // host_ports is a plain array whose length is hosts_cnt, so the two ends of the copy come
        // from that count.
        return std::vector<std::string>(c->host_ports, c->host_ports + c->hosts_cnt);
    }
};

TEST_F(Objs, HostRangesNamespacesAndDefaults)
{
    std::string msg;
    // Lines without objs_id go on describing the last one named. So n3 joins n1 and n2 as a third
    // namespace, while the second access_host_ports is ignored with a log line.
    ASSERT_EQ(parse("# stores\n\nobjs_id=a,provider=AmazonS3,access_host_ports=h1:80-82|h2,namespaces=n1|n2\n"
                    "namespaces=n3\naccess_host_ports=other\n",
                    &msg),
              0)
        << msg;
    ASSERT_EQ(info.config_count, 1);
    const CLA_PARAM_T *c = info.config[0];
    EXPECT_STREQ(c->cloud_id, "a");
    EXPECT_EQ(c->provider, eAmazonS3);
    // The range 80-82 becomes one entry per port, and h2, given without a port, stays bare.
    EXPECT_EQ(hosts(c), (std::vector<std::string>{"h1:80", "h1:81", "h1:82", "h2"}));
    ASSERT_EQ(c->buckets_cnt, 3);
    EXPECT_STREQ(c->buckets[2], "n3");
    EXPECT_EQ(c->was_transfertimeout, 180u);
    EXPECT_EQ(c->authentication, eNoAuth);
    EXPECT_NE(log.take().find("hosts redefined, ignored.\n"), std::string::npos);
}

TEST_F(Objs, HttpsDefaultsUnlessGivenEarlier)
{
    std::string msg;
    // For a, use_https brings in peer and host verification and the ssl directory as capath. For
    // b, server_auth=0 comes first and use_https must not overwrite it.
    ASSERT_EQ(parse("objs_id=a,access_host_ports=h,namespaces=n,use_https=yes\n"
                    "objs_id=b,access_host_ports=h,namespaces=n,server_auth=0,use_https=1\n",
                    &msg),
              0)
        << msg;
    ASSERT_EQ(info.config_count, 2);
    EXPECT_EQ(info.config[0]->server_auth, eVerifyPeerHost);
    EXPECT_EQ(std::string(info.config[0]->capath), dirs.cfg() + "/ssl");
    EXPECT_EQ(info.config[1]->server_auth, eVerifyNone);
}

TEST_F(Objs, PortRangeLimits)
{
    std::string msg;
    // 1-257 names 257 ports, one more than fit: the parse succeeds, keeps 256 and logs at level 2.
    // The next larger range, 1-258, is an error, as the table in ErrorsNameFileLineAndReason
    // shows.
    ASSERT_EQ(parse("objs_id=a,access_host_ports=h:1-257,namespaces=n\n", &msg), 0) << msg;
    EXPECT_EQ(info.config[0]->hosts_cnt, 256);
    EXPECT_NE(log.take().find("2:Too many host-port pairs specified in OBJS config.\n"), std::string::npos);
}

TEST_F(Objs, ErrorsNameFileLineAndReason)
{
    struct Row {
        const char *text;
        int line;
        const char *why;
    } rows[] = {
        {"objs_id=a,access_host_ports=h:90-80,namespaces=n\n", 1, "incorrect ports specified.\n"},
        {"objs_id=a,access_host_ports=h:1-258,namespaces=n\n", 1, "incorrect ports specified.\n"},
        {"objs_id=a,access_host_ports=h:x,namespaces=n\n", 1, "incorrect ports specified.\n"},
        {"provider=Corvel\n", 1, "OBJS ID should be defined first."},
        {"objs_id=a,provider=S3\n", 1, "Unknown Object Storage provider"},
        {"objs_id=a\naccess_host_ports=h\nobjs_id=b\n", 3, "Verification failed: namespaces are not configured."},
        {"objs_id=a,namespaces=n\n", 1, "Verification failed: access hosts are not configured."},
        {"objs_id=a,authentication=kerberos\n", 1,
         "Unknown Authentication method. Only none|digest|awsv2 are supported."},
        {"objs_id=a,namespaces=1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16|17\n", 1,
         "Too many namespaces specified in OBJS config.\n"},
        {"objs_id=a,max_seg_size=1k\n", 1, "Bad value for option 'max_seg_size'."},
        {"objs_id=a,server_auth=3\n", 1, "Bad value for option 'server_auth'."},
        {"objs_id=a,pasword=hunter2\n", 1, "Unrecognized option 'pasword'."},
        {"objs_id=a,capath=/nonexistent/qvfs1\n", 1, "Path for certificates /nonexistent/qvfs1 doesn't exist."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        // info is shared by all rows, so what an earlier row left is released before the next
        // parse.
        free_was_config_info(&info);
        std::string msg;
        EXPECT_EQ(parse(r.text, &msg), -1);
        EXPECT_EQ(msg, "Failed to parse OBJS configuration file(" + path() + ") at line " + std::to_string(r.line) +
                           ": " + r.why);
    }
}

TEST_F(Objs, EarlierConfigurationsStayAfterAFailureAndValuesAreNeverLogged)
{
    std::string msg;
    EXPECT_EQ(parse("objs_id=a,access_host_ports=h,namespaces=n,password=s3cret\nobjs_id=b,username=u,"
                    "password=\"t0p,secret\",bogus\n",
                    &msg),
              -1);
    EXPECT_EQ(info.config_count, 1);
    EXPECT_STREQ(info.config[0]->password, "s3cret");
    std::string logged = log.take();
    // Both passwords are covered: the message and the log are searched for the text of the second,
    // and neither may quote the line that failed.
    EXPECT_EQ(msg.find("secret"), std::string::npos);
    EXPECT_EQ(logged.find("secret"), std::string::npos);
}

TEST_F(Objs, MoreThanTheListHoldsStopsWithAnError)
{
    std::string text;
    for (int i = 0; i < 65; i++)
        text += "objs_id=c" + std::to_string(i) + ",access_host_ports=h,namespaces=n\n";
    std::string msg;
    EXPECT_EQ(parse(text, &msg), -1);
    EXPECT_EQ(info.config_count, 64);
    EXPECT_NE(msg.find("at line 65: Too many OBJS configurations"), std::string::npos) << msg;
}

TEST_F(Objs, MissingOrEmptyFileHasNoConfigurations)
{
    char *err = nullptr;
    // A missing file is not an error: the result is 0 with an empty list. The second call passes
    // no list to fill and must succeed as well.
    EXPECT_EQ(parse_objs_config_file((dirs.cfg() + "/absent").c_str(), &info, &err), 0);
    EXPECT_EQ(parse_objs_config_file(path().c_str(), nullptr, &err), 0);
    std::string msg;
    EXPECT_EQ(parse("", &msg), 0);
    EXPECT_EQ(info.config_count, 0);
    char why[512];
    // An empty file parses well, but a policy that names an id still fails, and the reason gives
    // the path that was searched.
    EXPECT_EQ(verify_was_policy_params("a", "n1", why, sizeof why), -1);
    EXPECT_EQ(std::string(why), "couldn't find objs_id a in " + path());
}

TEST_F(Objs, PermissiveFileIsWarnedAbout)
{
    // 0644 lets group and others read a file that may hold passwords. That earns a warning at
    // level 2, yet the parse still succeeds.
    PolDirs::write(path(), "objs_id=a,access_host_ports=h,namespaces=n\n", 0644);
    char *err = nullptr;
    EXPECT_EQ(parse_objs_config_file(path().c_str(), &info, &err), 0);
    EXPECT_NE(log.take().find("2:OBJS config file " + path() + " is readable by group or others.\n"),
              std::string::npos);
}

TEST_F(Objs, NamesOfProvidersAndMethods)
{
    EXPECT_EQ(getProviderByName("corvels3"), eCorvelS3);
    // S3 is only a part of names such as AmazonS3, and a partial name is not enough for a match.
    EXPECT_EQ(getProviderByName("S3"), eUnknown);
    EXPECT_EQ(getProviderByName("Azure"), eUnknown);
    EXPECT_EQ(getAuthByName("pki"), ePKI);
    EXPECT_EQ(getAuthByName("AwsV4"), eAWSV4);
    EXPECT_EQ(getAuthByName("kerberos"), eUnknownAuth);
}

TEST_F(Objs, PolicyParamsMatchIdWithoutCaseAndNamespaceExactly)
{
    PolDirs::write(path(), "objs_id=a,access_host_ports=h,namespaces=n1\n");
    char why[512];
    EXPECT_EQ(verify_was_policy_params("A", "n1", why, sizeof why), 0);
    EXPECT_EQ(verify_was_policy_params("A", "N1", why, sizeof why), -1);
    EXPECT_EQ(std::string(why), "couldn't find namespace N1 for objs_id A in " + path());
}

TEST_F(Objs, SegmentSizeReader)
{
    // Both the option names and the ids match without regard to case, so C with its bad size is
    // found as c and gives -1. An id without a size, such as d, gives 0, and so does one not in
    // the file. The 4m after "objs_id=b,x" is not credited to b.
    PolDirs::write(path(), "objs_id=a\nmax_seg_size=2m\nobjs_id=b,x\nmax_seg_size=4m\nOBJS_ID=C\n"
                           "MAX_SEG_SIZE=bad\nobjs_id=d\nobjs_id=e\nmax_seg_size=1g\n");
    struct Row {
        const char *id;
        int rc;
        uint64_t size;
    } rows[] = {{"a", 0, 2097152}, {"A", 0, 2097152}, {"b", 0, 0}, {"c", -1, 0}, {"d", 0, 0},
                {"e", 0, 1u << 30}, {"absent", 0, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.id);
        // Starts at a value no row expects, so a 0 in the table proves that the call wrote the
        // size.
        uint64_t size = 99;
        EXPECT_EQ(qvpol_get_was_seg_size(r.id, &size), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(size, r.size);
        }
    }
}

TEST_F(Objs, SegmentSizeRefusesAConfigurationPathThatDoesNotFit)
{
    std::string longdir = dirs.cfg() + "/" + std::string(250, 'd');
    // A lambda that converts to a plain function pointer cannot capture, so the path it returns
    // has to live in a static.
    static std::string held;
    held = longdir;
    qvpol_ops_t ops{.config_dir_fn = [] { return held.c_str(); }};
    // Installed on top of the operations from dirs, for this test only.
    ScopedInstall<qvpol_ops_t> s(QvPolInstall, &ops);
    uint64_t size = 0;
    EXPECT_EQ(qvpol_get_was_seg_size("a", &size), -1);
}

}  // namespace
