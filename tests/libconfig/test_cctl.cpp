// The client-control file: a sample site read into the control tables, every
// kind of failure (each leaving the tables empty), the extraction on trees
// the schema never saw, the table steps, where reports go, and xmllint as an
// outside judge of the schema.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <syslog.h>
#include <libxml/parser.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "libconfig/cfgcctl.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrnet.h"
#include "tests/support/seam_scope.h"
#include "xmltest.h"

namespace {

using namespace cfgtest;

// One captured report per element: the priority or level it was sent with, then its text.
typedef std::vector<std::pair<int, std::string>> Lines;
// Global because the hooks are plain functions with no argument to carry a test's state. The
// fixture clears both before each test.
Lines g_syslog, g_writer;

void CaptureSyslog(int priority, const char *text) { g_syslog.emplace_back(priority, text); }
void CaptureWriter(int level, const char *text) { g_writer.emplace_back(level, text); }

// The hosts of our test site; address texts resolve as themselves and
// nothing else resolves.
int SiteAddrInfo(const char *node, const char *, const struct addrinfo *, struct addrinfo **res)
{
    // Swaps a known host name for its address text and gives that to the real getaddrinfo. The
    // caller's own hints are ignored.
    static const std::map<std::string, std::string> site = {{"qvhost1", "10.20.30.41"}, {"qvhost6", "2001:db8::66"}};
    auto it = site.find(node);
    struct addrinfo hints = {};
    // Numeric only, so no name service is asked: an unknown name such as qvnohost fails at once,
    // on a machine with or without a network.
    hints.ai_flags = AI_NUMERICHOST;
    // The list comes from the real getaddrinfo, which is why net_ops pairs this function with the
    // real freeaddrinfo.
    return getaddrinfo(it != site.end() ? it->second.c_str() : node, nullptr, &hints, res);
}

int SiteHostName(char *name, size_t len)
{
    // A fixed name keeps the results independent of the machine the test runs on.
    snprintf(name, len, "qvtesthost");
    return 0;
}

std::string Addr(const in46addr_t &a)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return text;
}

// The tables one entry per line: file systems in table order, their clients
// as "name address/mask rights uid gid root".
std::string Tables(const nss_controls_t &t)
{
    // The counts come from the stored counters and the lines from walking the lists, so a
    // comparison also catches a counter that no longer agrees with its list.
    std::string s = "entries=" + std::to_string(t.num_fs_ctls) + "\n";
    nss_fs_priv_t *fp;
    TAILQ_FOREACH(fp, &t.fs_ctls, fs_priv_link) {
        s += std::string("fs ") + fp->priv_fs_name + " clients=" + std::to_string(fp->num_client_ctls) + "\n";
        nss_client_priv_t *ce;
        TAILQ_FOREACH(ce, &fp->client_ctls, client_priv_link) {
            char line[512];
            // A null name or root directory prints as "-", which is how an entry whose client was
            // refused can be seen. Rights of zero print as plain 0, without the 0x.
            snprintf(line, sizeof line, "  %s %s/%d %#llx %u %u %s\n", ce->client.name ? ce->client.name : "-",
                     Addr(ce->client.host_ipaddr).c_str(), ce->client.maskbits,
                     (unsigned long long)ce->control.ctl_bitmap, ce->control.euid, ce->control.egid,
                     ce->control.root_dir ? ce->control.root_dir : "-");
            s += line;
        }
    }
    return s;
}

// A client-control document in the default namespace with one file system.
std::string Doc(const std::string &entries, const std::string &fs = "fileSystem=\"qvfs1\"")
{
    // The second argument is the whole attribute, not just its value, so a test can leave the file
    // system unnamed by passing another attribute. The XML declaration and its newline take 22
    // characters, which the entity row in Failures cuts off to put its own in front.
    return "<?xml version=\"1.0\"?>\n<qvfsControl xmlns=\"" CCTL_XML_NAMESPACE "\">\n<securityControl " + fs + ">\n" +
           entries + "</securityControl>\n</qvfsControl>\n";
}
std::string Entry(const std::string &client, const std::string &controls = "<controls/>")
{
    // The client comes before the controls because the schema wants that order; a row in Failures
    // turns it round on purpose.
    return "<controlEntry>" + client + controls + "</controlEntry>\n";
}
std::string Host(const std::string &name)
{
    // The name goes in without escaping, which lets the entity row pass "&e;" as a reference.
    return "<client type=\"host\"><hostName value=\"" + name + "\"/></client>";
}
std::string Net(const std::string &net, const std::string &bits)
{
    return "<client type=\"netgrp\"><network value=\"" + net + "\"/><maskbits value=\"" + bits + "\"/></client>";
}
// A valid entry with a single right, shown as 0x200 in the tables. Failure rows put it before a
// bad entry so that there is something to drop.
const std::string kGood = Entry(Host("qvhost1"), "<controls><exec value=\"true\"/></controls>");

class Cctl : public ::testing::Test {
protected:
    // Static, so the hook tables outlast the fixture objects that install them.
    static constexpr zr_env_ops_t env_ops{.syslog_fn = CaptureSyslog};
    static constexpr zrnet_ops_t net_ops{
        .host_name = SiteHostName, .addr_info = SiteAddrInfo, .free_addr_info = freeaddrinfo};
    ScopedInstall<zr_env_ops_t> env{ZrEnvInstall, &env_ops};
    ScopedInstall<zrnet_ops_t> net{ZrNetInstall, &net_ops};
    // Taken while the members are initialised, before the constructor's body clears WriteLog, so
    // the destructor can put the old writer back.
    writelog_fn_t saved_writer = WriteLog;
    nss_controls_t t;
    // Root() creates the scratch tree on its first call and returns the same one afterwards, so
    // tests in this process reuse this file name and overwrite the file.
    std::string path = Root() + "/cctl.xml";

    Cctl()
    {
        memset(&t, 0, sizeof t);
        cc_init_controls(&t);
        // The captured lines outlive a test, so what an earlier one logged has to go before this
        // one starts.
        g_syslog.clear();
        g_writer.clear();
        // With no line writer installed the reports go to the system log, where most tests look
        // for them. Tests of the writer install their own afterwards.
        WriteLog = nullptr;
    }
    ~Cctl() override
    {
        // Runs before the members are destroyed, so the tables are released while the hook objects
        // still exist.
        cc_free_controls(&t);
        WriteLog = saved_writer;
    }
    // Does not reset the tables first: a second call in the same test adds to what the first one
    // read.
    int Read(const std::string &file)
    {
        // Cuts the name to the field's size and ends it with a null, so at most 63 characters
        // arrive. The scratch path is about 30 long and fits.
        snprintf(t.ctlFname, sizeof t.ctlFname, "%s", file.c_str());
        return parse_cc_xml_file(-1, &t);
    }
    int ReadText(const std::string &text)
    {
        Spit(path, text);
        return Read(path);
    }
    // Compares the whole text, trailing spaces and newline included, but not the priority it was
    // logged with.
    bool Logged(const std::string &line) const
    {
        for (auto &l : g_syslog)
            if (l.second == line)
                return true;
        return false;
    }
    std::string Log() const
    {
        // The bar after each text makes trailing spaces and newlines visible when a test fails.
        std::string s;
        for (auto &l : g_syslog)
            s += std::to_string(l.first) + ": " + l.second + "|\n";
        return s;
    }
};

// ---- A sample site --------------------------------------------------------------

TEST_F(Cctl, SampleSiteIntoTables)
{
    // The file's name has 64 bytes of room: read a copy at a short path, so
    // where the tree is checked out does not matter.
    std::string copy = Root() + "/qvfs-cctl.xml";
    // ASSERT on the read below would blame the parser for a fixture that could not be copied, so
    // the log is printed with it.
    Spit(copy, ReadWholeFile(Fixture("qvfs-cctl.xml")));
    ASSERT_EQ(Read(copy), 0) << Log();
    // Named file systems come first (each new one at the head), the entry
    // for every file system last though the file gives it first. Hosts get
    // the full length of their family, and so does a mask length of 0.
    EXPECT_EQ(Tables(t), "entries=3\n"
                         "fs qvfs2 clients=2\n"
                         "  192.0.2.7 ::ffff:192.0.2.7/32 0x2020 500 0 -\n"
                         "  192.0.2.0 ::ffff:192.0.2.0/32 0x40 0 0 -\n"
                         "fs qvfs1 clients=3\n"
                         "  qvhost1 ::ffff:10.20.30.41/32 0x7f80 0 0 /mnt/qvfs1/projects\n"
                         "  2001:db8::6 2001:db8::6/128 0 0 0 -\n"
                         "  2001:db8:100:: 2001:db8:100::/128 0x10 0 0 -\n"
                         "fs #QVFS_ALL# clients=1\n"
                         "  10.20.0.0 ::ffff:10.20.0.0/16 0x40 0 0 -\n");
    // A file that reads well leaves no line in the log.
    EXPECT_TRUE(g_syslog.empty()) << Log();
}

TEST_F(Cctl, ReadingAgainAppends)
{
    ASSERT_EQ(ReadText(Doc(kGood)), 0) << Log();
    // The second file system goes in at the head, so it is listed before the one read first.
    ASSERT_EQ(ReadText(Doc(kGood, "fileSystem=\"qvfs2\"")), 0) << Log();
    EXPECT_EQ(Tables(t), "entries=2\n"
                         "fs qvfs2 clients=1\n  qvhost1 ::ffff:10.20.30.41/32 0x200 0 0 -\n"
                         "fs qvfs1 clients=1\n  qvhost1 ::ffff:10.20.30.41/32 0x200 0 0 -\n");
}

// ---- Failures: the tables are dropped whole ------------------------------------

struct Failure {
    const char *what;
    std::string text;       // null-free document text; "" with missing: no file
    std::string logged;     // a line the system log must hold ("%s": the file name)
    // True marks the rows that pass the schema and are refused by the extraction afterwards.
    bool schema_valid;      // what the schema alone says (xmllint must agree)
    bool missing = false;
};

// The "%s" is no format for printf here; Expand replaces it with the file's path before the line
// is looked up.
const std::string kValidateFailed = "%s failed to validate\n";
// Besides being the expected line, this marks the rows whose text gives no document, which the
// xmllint test leaves out.
const std::string kReadFailed = "parse_cc_xml_file: xmlReadFile %s error.";

std::vector<Failure> Failures()
{
    // The numbers sit just past their limits: masks of 33 and 129 against 32 and 128 bits, and the
    // id 4294967296, which is 2 to the power 32 and would become 0, the super-user, if cut to 32
    // bits.
    return {
        // Beyond the schema: names and numbers the extraction checks.
        {"unresolved host", Doc(kGood + Entry(Host("qvnohost"))), "cc_extract_config: unresolved hostname! \n", true},
        {"IPv4 mask over 32", Doc(kGood + Entry(Net("10.1.0.0", "33"))),
         "cc_extract_config: invalid network or maskbits! \n", true},
        {"IPv6 mask over 128", Doc(Entry(Net("2001:db8::", "129"))),
         "cc_extract_config: invalid network or maskbits! \n", true},
        {"negative mask", Doc(Entry(Net("10.1.0.0", "-1"))), "cc_extract_config: invalid network or maskbits! \n",
         true},
        {"unresolved network", Doc(Entry(Net("qvnonet", "24"))), "cc_extract_config: invalid network or maskbits! \n",
         true},
        {"network without mask", Doc(Entry("<client type=\"netgrp\"><hostName value=\"10.1.0.0\"/></client>")),
         "cc_extract_config: expected maskbits element! \n", true},
        {"super-user id beyond 32 bits", Doc(Entry(Host("qvhost1"), "<controls><globalSuperUser uid=\"4294967296\"/></controls>")),
         "cc_extract_config: invalid control element \n", true},
        {"negative super-user group", Doc(Entry(Host("qvhost1"), "<controls><globalSuperUser uid=\"0\" gid=\"-5\"/></controls>")),
         "cc_extract_config: invalid control element \n", true},
        // The schema's own findings.
        {"another namespace",
         "<?xml version=\"1.0\"?><qvfsControl xmlns=\"urn:qv:other\"><securityControl fileSystem=\"qvfs1\">" + kGood +
             "</securityControl></qvfsControl>",
         kValidateFailed, false},
        {"no file system named", Doc(kGood, "name=\"qvfs1\""), kValidateFailed, false},
        {"no entry", Doc(""), kValidateFailed, false},
        {"right outside the schema", Doc(Entry(Host("qvhost1"), "<controls><deny value=\"true\"/></controls>")),
         kValidateFailed, false},
        {"right given twice", Doc(Entry(Host("qvhost1"), "<controls><exec value=\"true\"/><exec value=\"false\"/></controls>")),
         kValidateFailed, false},
        {"right without value", Doc(Entry(Host("qvhost1"), "<controls><suid/></controls>")), kValidateFailed, false},
        {"right not a boolean", Doc(Entry(Host("qvhost1"), "<controls><suid value=\"maybe\"/></controls>")),
         kValidateFailed, false},
        {"client type unknown", Doc(Entry("<client type=\"subnet\"><hostName value=\"qvhost1\"/></client>")),
         kValidateFailed, false},
        {"mask not a number", Doc(Entry(Net("10.1.0.0", "twenty"))), kValidateFailed, false},
        {"controls before client", Doc("<controlEntry><controls/>" + Host("qvhost1") + "</controlEntry>"),
         kValidateFailed, false},
        // Texts that never become a document.
        {"not well-formed", Doc(kGood).substr(0, 120), kReadFailed, false},
        {"empty file", "", kReadFailed, false},
        {"entity declared",
         "<?xml version=\"1.0\"?><!DOCTYPE qvfsControl [<!ENTITY e \"qvhost1\">]>" + Doc(Entry(Host("&e;"))).substr(22),
         kReadFailed, false},
        {"no file", "", "Error parsing nss cctl: parse_cc_xml: General parsing error: missing config file?\n\n", false,
         true},
    };
}

std::string Expand(const std::string &line, const std::string &file)
{
    // Replaces the first "%s" and steps over its two characters; a line without one is returned as
    // it is.
    size_t at = line.find("%s");
    return at == std::string::npos ? line : line.substr(0, at) + file + line.substr(at + 2);
}

TEST_F(Cctl, EveryFailureEmptiesTheTables)
{
    for (const Failure &f : Failures()) {
        SCOPED_TRACE(f.what);
        // Many rows expect the same line, so one left by the row before would pass for this row's.
        g_syslog.clear();
        // Rights read before, from this file or an earlier one, go too.
        ASSERT_NE(cc_add_controlEntry(cc_add_fs_ctls(&t, (const unsigned char *)"qvfs9")), nullptr);
        int rc;
        // Earlier rows have written a file at this path, so it has to be removed for the parser to
        // find none.
        if (f.missing) {
            unlink(path.c_str());
            rc = Read(path);
        } else {
            rc = ReadText(f.text);
        }
        EXPECT_EQ(rc, -1);
        // The count is zero although qvfs9 was added by hand before the read: a failure drops the
        // tables, not just what the failing file contributed.
        EXPECT_EQ(Tables(t), "entries=0\n");
        EXPECT_TRUE(Logged(Expand(f.logged, path))) << Log();
    }
}

TEST_F(Cctl, SchemaFindingsNameTheirPlace)
{
    ASSERT_EQ(ReadText(Doc(Entry(Host("qvhost1"), "<controls><suid value=\"maybe\"/></controls>"))), -1);
    bool named = false;
    // Accepts the finding on whichever line it stands, as long as one line has both the prefix and
    // the name of the offending element.
    for (auto &l : g_syslog)
        named |= l.second.rfind("Error parsing nss cctl: ", 0) == 0 && l.second.find("suid") != std::string::npos;
    EXPECT_TRUE(named) << Log();
}

TEST_F(Cctl, FileNameFillingItsWholeField)
{
    // 64 characters and no terminator: the name is all 64.
    std::string dir = Root() + "/";
    // Pads the name to exactly 64 characters: a scratch directory of 22 with its slash gets 42
    // letters.
    std::string file = dir + std::string(64 - dir.size(), 'c');
    Spit(file, Doc(kGood));
    // Copied by hand because Read would keep 63 characters and add a terminator. The field now has
    // no null in it, so the parser has to stop at the field's size.
    memcpy(t.ctlFname, file.data(), sizeof t.ctlFname);
    EXPECT_EQ(parse_cc_xml_file(-1, &t), 0) << Log();
    EXPECT_EQ(t.num_fs_ctls, 1);
}

// ---- Reports --------------------------------------------------------------------

TEST_F(Cctl, ReportsGoToTheLineWriterWhenOneIsInstalled)
{
    // Installed after the fixture cleared WriteLog, so the reports of this test go to the writer.
    WriteLog = CaptureWriter;
    ASSERT_EQ(ReadText(Doc(Entry(Host("qvhost1"), "<controls><suid value=\"maybe\"/></controls>"))), -1);
    // At least one finding from the schema and then the verdict on the file; the checks below take
    // the first and the last.
    ASSERT_GE(g_writer.size(), 2u);
    EXPECT_EQ(g_writer.front().first, LOG_LVL_ERROR);
    // The writer's prefix says "cctl file:" where the system log's says "cctl:", so the two cannot
    // be compared with the same text.
    EXPECT_EQ(g_writer.front().second.rfind("Error parsing nss cctl file: ", 0), 0u) << g_writer.front().second;
    // Given without the newline that ends the same verdict in the system log.
    EXPECT_EQ(g_writer.back(), std::make_pair((int)LOG_LVL_ERROR, path + " failed to validate"));
    EXPECT_TRUE(g_syslog.empty()) << Log();

    // The extraction's findings go to the system log all the same.
    g_writer.clear();
    ASSERT_EQ(ReadText(Doc(Entry(Host("qvnohost")))), -1);
    // The document passes the schema, so nothing is sent to the writer and the failure shows in
    // the system log alone.
    EXPECT_TRUE(g_writer.empty());
    EXPECT_TRUE(Logged("cc_extract_config: unresolved hostname! \n")) << Log();
}

TEST_F(Cctl, ErrorAndWarningCallbacks)
{
    // The callbacks take a printf format with its arguments, so they can be called directly
    // without a document that fails.
    cc_handle_warning(&t, "%s at %d\n", "odd", 7);
    cc_handle_error(&t, "%s", "bad");
    // The system log gets the message's own newline and then the text the callback adds: a space
    // and a newline for a warning, a newline for an error.
    EXPECT_EQ(g_syslog, (Lines{{LOG_WARNING, "parse_cc_xml_file parsing: odd at 7\n \n"},
                               {LOG_ERR, "Error parsing nss cctl: bad\n"}}));
    WriteLog = CaptureWriter;
    cc_handle_warning(&t, "%s at %d\n", "odd", 7);
    // Longer than the callback's limit: of the 3000 letters 2047 arrive, as many as 2048 bytes
    // hold with a terminator.
    cc_handle_error(&t, "%s", std::string(3000, 'x').c_str());
    ASSERT_EQ(g_writer.size(), 2u);
    // For the writer the message's trailing newline is taken off.
    EXPECT_EQ(g_writer[0], std::make_pair((int)LOG_LVL_WARN, std::string("parse_cc_xml_file parsing: odd at 7")));
    EXPECT_EQ(g_writer[1].first, LOG_LVL_ERROR);
    EXPECT_EQ(g_writer[1].second, "Error parsing nss cctl file: " + std::string(2047, 'x'));
}

// ---- Extraction of trees the schema never saw -----------------------------------

struct Tree {
    // Owned by this object, and null when the text could not be parsed, so a test asserts it
    // before using the root. Nodes taken from the tree are valid as long as the object lives.
    xmlDocPtr doc;
    explicit Tree(const std::string &text) : doc(xmlReadMemory(text.data(), (int)text.size(), nullptr, nullptr, 0)) {}
    ~Tree() { xmlFreeDoc(doc); }
    xmlNodePtr Root() const { return xmlDocGetRootElement(doc); }
};

TEST_F(Cctl, ExtractionChecksWhatTheSchemaWouldHave)
{
    struct Row {
        const char *what;
        std::string text;
        const char *logged;
    } rows[] = {
        {"stray element", Doc(kGood + "<note/>"), "cc_extract_config:, expected element controlEntry\n"},
        {"no file-system name", Doc(kGood, "name=\"qvfs1\""), "cc_extract_config: expected fileSystem attribute! \n"},
        {"client without type", Doc(Entry("<client><hostName value=\"qvhost1\"/></client>")),
         "cc_extract_config: expected host type! \n"},
        {"client type unknown", Doc(Entry("<client type=\"subnet\"><hostName value=\"qvhost1\"/></client>")),
         "cc_extract_config: invalid client type! \n"},
        {"host without name", Doc(Entry("<client type=\"host\"><hostName/></client>")),
         "cc_extract_config: expected hostname! \n"},
        {"network without address", Doc(Entry("<client type=\"netgrp\"/>")),
         "cc_extract_config: expected network element! \n"},
        {"mask not a number", Doc(Entry(Net("10.1.0.0", "24x"))), "cc_extract_config: invalid network or maskbits! \n"},
        {"unknown right", Doc(Entry(Host("qvhost1"), "<controls><bogus value=\"true\"/></controls>")),
         "cc_extract_config: invalid control element \n"},
        {"root directory without value", Doc(Entry(Host("qvhost1"), "<controls><rootDir/></controls>")),
         "cc_extract_config: invalid control element \n"},
        {"super-user without id", Doc(Entry(Host("qvhost1"), "<controls><globalSuperUser/></controls>")),
         "cc_extract_config: invalid control element \n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        g_syslog.clear();
        Tree tree(r.text);
        ASSERT_NE(tree.doc, nullptr);
        // Called on the root directly, so the schema has no say and the extraction has to find the
        // fault itself.
        EXPECT_EQ(cc_extract_config(tree.Root(), &t), -1);
        // In the stray-element row a good entry comes before the fault, so the extraction has to
        // drop what it had already added.
        EXPECT_EQ(Tables(t), "entries=0\n");
        EXPECT_TRUE(Logged(r.logged)) << Log();
    }
}

TEST_F(Cctl, ExtractionPassesOverTextAndComments)
{
    // Rights the schema leaves out are still rights of the map.
    Tree tree("<qvfsControl><!-- site --><securityControl fileSystem=\"qvfs1\">\n<!-- a -->" +
              Entry(Host("qvhost6"), "<controls>\n<!-- b --><deny value=\"true\"/>\n<full value=\"yes\"/></controls>") +
              "</securityControl></qvfsControl>");
    // The document has no namespace, which the extraction does not ask for; the namespace is a
    // matter for the schema.
    ASSERT_EQ(cc_extract_config(tree.Root(), &t), 0) << Log();
    // The two bits of 0x3 are deny and full together, so the value "yes" counts as true just as
    // "true" does.
    EXPECT_EQ(Tables(t), "entries=1\nfs qvfs1 clients=1\n  qvhost6 2001:db8::66/128 0x3 0 0 -\n");
}

// ---- Table steps ------------------------------------------------------------------

TEST_F(Cctl, FileSystemEntriesInLookupOrder)
{
    // Used without cc_init_controls. A zeroed TAILQ head has a null tail pointer, which an insert
    // at the tail would write through, so cc_add_fs_ctls has to cope with that state.
    nss_controls_t zeroed;
    memset(&zeroed, 0, sizeof zeroed);    // zeroed tables count as empty
    // The entry for every file system is added second, so the names added after it must still be
    // placed in front of it.
    for (const char *fs : {"qvfs1", CCTL_ALL_FILESYSTEMS, "qvfs2", "qvfs3"})
        ASSERT_NE(cc_add_fs_ctls(&zeroed, (const unsigned char *)fs), nullptr);
    // A null name is refused without leaving an entry: the count below stays at four.
    EXPECT_EQ(cc_add_fs_ctls(&zeroed, nullptr), nullptr);
    EXPECT_EQ(Tables(zeroed), "entries=4\nfs qvfs3 clients=0\nfs qvfs2 clients=0\nfs qvfs1 clients=0\n"
                              "fs #QVFS_ALL# clients=0\n");
    // The fixture frees only its own tables, so these are freed here. The check after it shows
    // that they can still be walked once freed.
    cc_free_controls(&zeroed);
    EXPECT_EQ(Tables(zeroed), "entries=0\n");
}

TEST_F(Cctl, ClientsAndRightsStepByStep)
{
    nss_fs_priv_t *fs = cc_add_fs_ctls(&t, (const unsigned char *)"qvfs1");
    auto add = [&](const char *type, const char *val, int bits) {
        // The entry is added before its client is known, so a refused client leaves an empty one
        // behind. The nine calls below therefore give nine clients, the last two without a name or
        // address.
        nss_client_priv_t *ce = cc_add_controlEntry(fs);
        return cc_add_client(ce, (const unsigned char *)type, (const unsigned char *)val, bits);
    };
    EXPECT_EQ(add("host", "qvhost1", 7), 0);        // a host's mask is its family's
    EXPECT_EQ(add("host", "qvhost6", 0), 0);
    EXPECT_EQ(add("netgrp", "10.20.0.0", 24), 0);
    EXPECT_EQ(add("netgrp", "10.20.0.0", 32), 0);
    EXPECT_EQ(add("netgrp", "2001:db8::", 64), 0);
    // A length of 0 is taken as the full length of the family, so this shows as /128, just like
    // the call after it.
    EXPECT_EQ(add("netgrp", "2001:db8::", 0), 0);
    EXPECT_EQ(add("netgrp", "2001:db8::", 128), 0);
    EXPECT_EQ(add("netgrp", "2001:db8::", 129), -1);
    EXPECT_EQ(add("group", "qvhost1", 0), -1);
    EXPECT_TRUE(Logged("cc_extract_config: invalid client type! \n")) << Log();

    // Clients are listed in the order they were added, so the first is qvhost1 and the rights
    // below go to that entry.
    nss_client_priv_t *ce = TAILQ_FIRST(&fs->client_ctls);
    auto ctl = [&](const char *name, const char *val) {
        return cc_add_control(ce, (const unsigned char *)name, (const unsigned char *)val);
    };
    EXPECT_EQ(ctl("exec", "true"), 0);
    EXPECT_EQ(ctl("suid", "1"), 0);
    EXPECT_EQ(ctl("exec", "false"), 0);         // a false value clears its right
    EXPECT_EQ(ctl("rootDir", "/mnt/qvfs1/a"), 0);
    // The later directory replaces the earlier one.
    EXPECT_EQ(ctl("rootDir", "/mnt/qvfs1/b"), 0);
    EXPECT_EQ(ctl("mountSanClient", "true"), 0);
    EXPECT_EQ(ctl("globalSuperUser", "true"), 0);
    // The refused name changes nothing. The rights end as 0x2184, in which the 0x200 of exec is
    // absent because the false value took it out again.
    EXPECT_EQ(ctl("mountsanclient", "true"), -1);   // names compare exactly
    EXPECT_EQ(Tables(t), "entries=1\nfs qvfs1 clients=9\n"
                         "  qvhost1 ::ffff:10.20.30.41/32 0x2184 0 0 /mnt/qvfs1/b\n"
                         "  qvhost6 2001:db8::66/128 0 0 0 -\n"
                         "  10.20.0.0 ::ffff:10.20.0.0/24 0 0 0 -\n"
                         "  10.20.0.0 ::ffff:10.20.0.0/32 0 0 0 -\n"
                         "  2001:db8:: 2001:db8::/64 0 0 0 -\n"
                         "  2001:db8:: 2001:db8::/128 0 0 0 -\n"
                         "  2001:db8:: 2001:db8::/128 0 0 0 -\n"
                         "  - ::/0 0 0 0 -\n"
                         "  - ::/0 0 0 0 -\n");
}

TEST_F(Cctl, RunningOutOfMemoryForAnEntryEndsTheProcess)
{
    // A forked child would run this process's exit handlers, which remove
    // the scratch tree; a child started afresh has its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The allocation failure is armed inside the child process, so the allocator of this process
    // is untouched and the next call here succeeds.
    EXPECT_EXIT((cfg_alloc_fail_arm(0, 1), cc_add_fs_ctls(&t, (const unsigned char *)"qvfs1")),
                testing::ExitedWithCode(1), "GMalloc in cc_add_fs_ctls: ");
    // The child of the second check starts this test from the top, so it makes this entry for
    // itself before its own failure is armed.
    nss_fs_priv_t *fs = cc_add_fs_ctls(&t, (const unsigned char *)"qvfs1");
    EXPECT_EXIT((cfg_alloc_fail_arm(0, 1), cc_add_controlEntry(fs)), testing::ExitedWithCode(1),
                "GMalloc in cc_add_controlEntry: ");
}

// ---- The schema judged from outside ---------------------------------------------

int XmllintCctl(const std::string &file, std::string *out)
{
    std::string xsd = Root() + "/qvfs-cctl.xsd";
    // Writes out the schema the program carries, so xmllint judges by the same text and not by a
    // separate copy. The array's last byte is left out, as a terminating null may not stand in an
    // XML file.
    Spit(xsd, std::string(CctlXMLSchema, CctlXMLSchemaSize - 1));
    // The paths are quoted for the shell, and --nonet keeps xmllint from fetching anything.
    return RunTool("xmllint --noout --nonet --schema '" + xsd + "' '" + file + "'", out);
}

TEST_F(Cctl, XmllintAgreesWithTheSchemaVerdicts)
{
    if (!Have("xmllint"))
        GTEST_SKIP() << "xmllint not installed";
    std::string out;
    EXPECT_EQ(XmllintCctl(Fixture("qvfs-cctl.xml"), &out), 0) << out;
    for (const Failure &f : Failures()) {
        // These rows fail before the schema is consulted: there is no file, or the reader turns
        // the text down. xmllint's answer on them would say nothing about the schema.
        if (f.missing || f.logged == kReadFailed)
            continue;
        SCOPED_TRACE(f.what);
        Spit(path, f.text);
        // Compares two yes-or-no answers. For the rows the extraction alone refuses, xmllint has
        // to accept the file, which shows that the schema does not cover those faults.
        EXPECT_EQ(XmllintCctl(path, &out) == 0, f.schema_valid) << out;
    }
}

}  // namespace
