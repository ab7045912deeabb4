// The XML format: identification, the reader with its schema, safe parsing,
// the writer, round trips through the ASCII format, and an outside judge
// (xmllint) of what we write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <libxml/globals.h>
#include <string>
#include "xmltest.h"

namespace {

using namespace cfgtest;

// A sound document around the given globals; extra stands between the disk
// types and the stripe groups (automatic affinities, unused disks).
std::string Doc(const std::string &globals, const std::string &extra = "",
                const std::string &root = "version=\"1.0\"", const std::string &config = "configVersion=\"1\"")
{
    // The tests lean on this layout. The globals start on the fourth line, which is the line
    // number a message about a global is expected to carry. Some tests also find their place by
    // searching for literal pieces such as "</stripeGroups>" or a whole disk element, so changing
    // the spelling or spacing here moves or breaks those edits.
    return "<?xml version=\"1.0\"?>\n<configDoc xmlns=\"" CFG_XML_NAMESPACE "\" " + root + ">\n<config " + config +
           ">\n<globals>" + globals +
           "</globals>\n<diskTypes><diskType typeName=\"qvtype1\" sectors=\"33554432\"/></diskTypes>\n" + extra +
           "<stripeGroups>\n<stripeGroup index=\"0\" name=\"qvmeta\" metadata=\"true\" journal=\"true\">\n"
           "<disk diskLabel=\"qvdisk0\" diskType=\"qvtype1\" index=\"0\"/></stripeGroup>\n"
           "<stripeGroup index=\"1\" name=\"qvdata\" userdata=\"true\">\n"
           "<disk diskLabel=\"qvdisk1\" diskType=\"qvtype1\" index=\"0\"/></stripeGroup>\n"
           "</stripeGroups>\n</config>\n</configDoc>\n";
}

// Reaches a global by its key instead of its member name, so that table rows can name the value
// they check. The key must be in the lookup table, as the result is used without a null check, and
// its member must really be an element_uint64, since the cast cannot tell.
const element_uint64 &U64(Handle &c, int key)
{
    return *(const element_uint64 *)((const char *)&c->cfg_globals + cfg_global_key_lookup(key)->offset);
}

// The counterpart of U64 for boolean members. The caller picks between the two by the kind the key
// table reports, because both merely reinterpret the bytes at the offset.
const element_boolean &Bool(Handle &c, int key)
{
    return *(const element_boolean *)((const char *)&c->cfg_globals + cfg_global_key_lookup(key)->offset);
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after the last hit, not after its end, so overlapping hits
    // count too: "aa" occurs twice in "aaa". The string sought should not be empty, as that
    // matches at every position.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// ---- Reader -------------------------------------------------------------------

TEST(CfgXml, GlobalsAndTheirUnits)
{
    // Each row is a piece of XML for the globals, the key to look at, and the value and units
    // expected. Some values change on the way in: 640 is read as octal, debug as hexadecimal, and
    // 100352, which is 98 times 1024, becomes 98 with the 0x8000 bit set. An inodeExpandMin also
    // sets the perfect-fit size unless the document gives that one itself, as the 8192 row shows.
    struct Row {
        const char *xml;
        int key;
        uint64_t value;
        int units;
    } rows[] = {
        {"<quotas>true</quotas>", CFG_KEY_Quotas, 1, 0},
        {"<fileLocks> true </fileLocks>", CFG_KEY_Brls, 1, 0},
        {"<dirWarp>0</dirWarp>", CFG_KEY_DirWarp, 0, 0},
        {"<debug>0000ff00</debug>", CFG_KEY_Debug, 0xff00, 0},
        {"<debug>01000000ff</debug>", CFG_KEY_Debug, 0xff, 0},     // low 32 bits
        {"<unixFileCreationModeOnWindows>640</unixFileCreationModeOnWindows>",
         CFG_KEY_UnixFileCreationModeOnWindows, 0640, 0},
        {"<unixNobodyUidOnWindows>-2</unixNobodyUidOnWindows>", CFG_KEY_UnixNobodyUidOnWindows, (uint64_t)-2, 0},
        {"<allocationStrategy>fill</allocationStrategy>", CFG_KEY_AllocationStrategy, 2, 0},
        {"<haFsType>HaManaged</haFsType>", CFG_KEY_HaFsType, 2, 0},
        {"<vistrelSearchLevel>ReadWrite</vistrelSearchLevel>", CFG_KEY_VistrelSearchLevel, 3, 0},
        {"<inodeExpandMin>65536</inodeExpandMin>", CFG_KEY_InodeExpandMin, 65536, BYTES},
        {"<inodeExpandMin>65536</inodeExpandMin>", CFG_KEY_PerfectFitSize, 65536, BYTES},
        {"<inodeExpandMin>65536</inodeExpandMin><perfectFitSize>8192</perfectFitSize>", CFG_KEY_PerfectFitSize, 8192,
         BYTES},
        {"<stripeAlignSize>-1</stripeAlignSize>", CFG_KEY_StripeAlignSize, CFG_UNSET_U64, BYTES},
        {"<extentCountThreshold>100352</extentCountThreshold>", CFG_KEY_ExtentCountThreshold, 0x8000 | 98, 0},
        {"<bufferCacheSize>536870912000</bufferCacheSize>", CFG_KEY_BufferCacheSize, 536870912000ull, 0},
        {"<trimOnClose>18446744073709551615</trimOnClose>", CFG_KEY_TrimOnClose, UINT64_MAX, 0},
        {"<allocSessionReservation>true</allocSessionReservation>", CFG_KEY_AllocSessionReservationSize,
         1073741824, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.xml);
        // A new handle for every row, so that a value left by one document cannot satisfy the
        // check of the next.
        Handle c(6, 4, nullptr);
        EXPECT_EQ(ParseAs(c, Doc(r.xml), "cfgx"), 0) << Show(c.Messages());
        const cfg_global_key *k = cfg_global_key_lookup(r.key);
        // The kind has to be settled before the value is read, because U64 on a boolean member
        // would read the wrong type. The units column is not looked at for booleans.
        if (k->kind == GK_BOOLEAN) {
            EXPECT_EQ(Bool(c, r.key).value, r.value);
            EXPECT_EQ(Bool(c, r.key).ctx->set, 1u);
            continue;
        }
        EXPECT_EQ(U64(c, r.key).value, r.value);
        // An ASSERT, since the next line follows the pointer. A global that was read and ignored
        // has a null context, as gl_MaxConnections shows in the next test.
        ASSERT_NE(U64(c, r.key).ctx, nullptr);
        EXPECT_EQ(U64(c, r.key).ctx->units, r.units);
    }
}

TEST(CfgXml, TextsAttributesAndDefaults)
{
    Handle c(6, 4, nullptr);
    // Uses both ways a document can give a value: child elements of globals, and attributes of the
    // config element passed through the last parameter of Doc.
    std::string doc = Doc("<onPanicAction>/usr/sbin/qvpanic</onPanicAction><eventFileDir>/var/qv events</eventFileDir>"
                          "<maxConnections>64</maxConnections>",
                          "", "version=\"1.0\"",
                          "configVersion=\"1.0\" name=\"qvfs1\" fsBlockSize=\"16384\" journalSize=\"134217728\"");
    ASSERT_EQ(ParseAs(c, doc, "cfgx", "qvfs1"), 0) << Show(c.Messages());
    const Globals_t &g = c->cfg_globals;
    EXPECT_STREQ(g.gl_OnPanicAction.value, "/usr/sbin/qvpanic");
    EXPECT_STREQ(g.gl_EventFileDir.value, "/var/qv events");
    EXPECT_STREQ(g.gl_FsName.value, "qvfs1");
    // The attribute says "1.0" but the handle keeps a plain number, so the fraction is gone; the
    // writer test further down expects it back as "1".
    EXPECT_EQ(g.gl_Version.value, 1u);
    EXPECT_EQ(g.gl_FsBlockSize.value, 16384u);
    EXPECT_EQ(g.gl_FsBlockSize.ctx->units, BYTES);
    // For a value that came from an attribute the context also keeps the attribute's name, so a
    // message can point at it and not just at the element.
    EXPECT_STREQ(g.gl_FsBlockSize.ctx->attr, "fsBlockSize");
    EXPECT_EQ(g.gl_JournalSize.value, 134217728u);
    EXPECT_EQ(g.gl_MaxConnections.ctx, nullptr);    // read and ignored
    // The XML format's own defaults, marked as not given.
    EXPECT_EQ(g.gl_GlobalSuperUser.value, 1);
    // The set mark is what tells a default from a given value: the value is 1 although the
    // document never mentions it. The journal size below, which the document does give, has set at
    // 1.
    EXPECT_EQ(g.gl_GlobalSuperUser.ctx->set, 0u);
    EXPECT_EQ(g.gl_WindowsSecurity.value, 1);
    EXPECT_EQ(g.gl_PerfectFitSize.value, 131072u);
    EXPECT_EQ(g.gl_PerfectFitSize.ctx->units, BYTES);
    EXPECT_EQ(g.gl_InodeExpandMin.value, 0u);
    EXPECT_EQ(g.gl_ExtentCountThreshold.value, CFG_EXTENT_THRESHOLD_DEFAULT);
    EXPECT_EQ(g.gl_JournalSize.ctx->set, 1u);
    // The file-system name the caller expects is checked against the document's.
    Handle other(6, 4, nullptr);
    // The same text is read again with another expected name. The result is 1 and not -1: the
    // document itself is well formed and valid, and the complaint is about what it says.
    EXPECT_EQ(ParseAs(other, doc, "cfgx", "qvfs2"), 1);
    EXPECT_EQ(other.Messages(E).back().second, "File system name mismatch, expect qvfs2 found qvfs1.");
}

TEST(CfgXml, Identification)
{
    // The xml and plist columns are what the two identifiers should answer for a file with that
    // name and content. A .cfgx or .cfgp ending decides even when the text is ASCII, while a .cfg
    // file is judged by whether its first non-blank character is "<". The answers do not exclude
    // each other: a property list in a .cfg file is claimed by both.
    struct Row {
        const char *name;
        const char *content;
        int xml, plist;
    } rows[] = {
        {"qvfs1.cfgx", "FsBlockSize 4K\n", 1, 0},
        {"qvfs1.cfg", "<configDoc/>", 1, 0},
        {"qvfs1.cfg", "  \n\t<not closed", 1, 0},
        {"qvfs1.cfg", "FsBlockSize 4K\n# <configDoc/>\n", 0, 0},
        {"qvfs1.cfg", "", 0, 0},
        {"qvfs1.cfgp", "FsBlockSize 4K\n", 0, 1},
        {"qvfs1.cfg", "<plist version=\"1.0\"><dict/></plist>", 1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + ": " + r.content);
        // Several rows share a name, so the file is written anew for each of them before it is
        // opened.
        std::string path = Root() + "/" + r.name;
        Spit(path, r.content);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // Both identifiers get the same descriptor with no seek in between, so the first must
        // leave the text readable for the second. The property list in the last row would be
        // missed otherwise.
        EXPECT_EQ(xml_id(r.name, fd, nullptr), r.xml);
        EXPECT_EQ(plist_id(r.name, fd, nullptr), r.plist);
        close(fd);
        // With neither a name nor a descriptor the text alone decides. The .cfgx and .cfgp rows
        // hold ASCII text, so without their names they are no longer XML; the .cfg rows keep their
        // answer.
        EXPECT_EQ(xml_id(nullptr, -1, r.content), strcmp(r.name, "qvfs1.cfg") == 0 ? r.xml : 0);
    }
    // The .cfgx ending does not suffice by itself: with no descriptor and no text to look at, the
    // answer is no.
    EXPECT_EQ(xml_id("qvfs1.cfgx", -1, nullptr), 0);
    // Pins how far the search for the first character goes. After 128 blanks the "<" stands at
    // offset 128 and is not seen; after 127 it stands at offset 127, the last one looked at.
    EXPECT_EQ(looks_like_xml(-1, (std::string(128, ' ') + "<a/>").c_str()), 0);
    EXPECT_EQ(looks_like_xml(-1, (std::string(127, ' ') + "<a/>").c_str()), 1);

    // Taken as XML, and then it fails to parse, with the line that is wrong.
    Handle c(6, 4, nullptr);
    // The extension is plain cfg, so it is the content that sends this text to the XML reader. The
    // closing configDoc tag on the third line meets a config element that is still open, hence the
    // line number expected below.
    EXPECT_EQ(ParseAs(c, "<configDoc>\n<config>\n</configDoc>\n", "cfg"), -1);
    ASSERT_FALSE(c.Messages(E).empty());
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix; the wording after it comes from the parser and is left open.
    EXPECT_EQ(c.Messages(E).front().second.rfind("line 3: ", 0), 0u) << Show(c.Messages());
}

TEST(CfgXml, VersionsOfTheDocument)
{
    // A missing version and versions up to 1.0 are read, anything newer is refused with -1. The
    // root column is the attribute text that replaces the default version in Doc.
    struct Row {
        const char *root;
        int rc;
    } rows[] = {
        {"", 0}, {"version=\"0.9\"", 0}, {"version=\"1.0\"", 0}, {"version=\"1.1\"", -1}, {"version=\"2\"", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.root);
        Handle c(6, 4, nullptr);
        EXPECT_EQ(ParseAs(c, Doc("", "", r.root), "cfgx"), r.rc) << Show(c.Messages());
        if (r.rc != 0) {
            // Looks at the last error, as validation may report its details before this closing
            // line. The path in it is that of the file ParseAs writes the text to.
            EXPECT_EQ(c.Messages(E).back().second, Root() + "/parse_input.cfgx failed to validate");
        }
    }
    EXPECT_EQ(cmpXmlVersions("1.0", "1.0"), 0);
    EXPECT_LT(cmpXmlVersions("0.9", "1.0"), 0);
    // When one version runs out of parts first, it orders below the longer one, so "1" is older
    // than "1.0" and not equal to it.
    EXPECT_LT(cmpXmlVersions("1", "1.0"), 0);
    EXPECT_GT(cmpXmlVersions("2", "1.0"), 0);
    EXPECT_LT(cmpXmlVersions("1.10", "1.9"), 0);   // parts compare as byte strings
}

TEST(CfgXml, StripeGroupContentAndExclusivity)
{
    // The flags follow from the attributes together: a group without user data comes out as
    // exclusive, whether userdata is absent or "false". For a data group the exclusive attribute
    // on its affinities sets sg_exclusivedata instead, and leaving that attribute out counts as
    // not exclusive.
    struct Row {
        const char *attrs;
        const char *affinities;
        int data, exclusive, exclusive_data;
    } rows[] = {
        {"", "", 0, 1, 0},
        {"userdata=\"true\"", "", 1, 0, 0},
        {"userdata=\"false\"", "", 0, 1, 0},
        {"userdata=\"true\"", "<affinities exclusive=\"true\"><affinity>qvmedia</affinity></affinities>", 1, 0, 1},
        {"userdata=\"true\"", "<affinities><affinity>qvmedia</affinity></affinities>", 1, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.attrs) + r.affinities);
        std::string doc = Doc("");
        std::string third = std::string("<stripeGroup index=\"2\" name=\"qvthird\" ") + r.attrs + ">" + r.affinities +
                            "<disk diskLabel=\"qvdisk2\" diskType=\"qvtype1\" index=\"0\"/></stripeGroup>\n";
        // Inserted before the closing tag, the new group comes after the two from Doc, which
        // agrees with its index of 2.
        doc.insert(doc.find("</stripeGroups>"), third);
        Handle c(6, 4, nullptr);
        // The return code is not checked, because the rows are about how the group's flags are
        // derived. The lookup below still fails the test, with the messages shown, if the group
        // was not read at all.
        ParseAs(c, doc, "cfgx");
        cfg_stripegroup *sg = c.SG("qvthird");
        ASSERT_NE(sg, nullptr) << Show(c.Messages());
        EXPECT_EQ(sg->sg_data.value, r.data);
        EXPECT_EQ(sg->sg_exclusive.value, r.exclusive);
        EXPECT_EQ(sg->sg_exclusivedata.value, r.exclusive_data);
    }
}

TEST(CfgXml, ReaderFindings)
{
    // One disk with an ordinal makes ordinals compulsory for all. The disks in Doc have none, so
    // adding this spare brings one error for each of the two stripe groups.
    const std::string unused =
        "<unusedDisks><disk diskLabel=\"qvspare\" diskType=\"qvtype1\" index=\"0\" ordinal=\"2\"/></unusedDisks>\n";
    struct Row {
        std::string doc;
        Msgs want;
    } rows[] = {
        {Doc("", unused), {{E, "ordinal attribute required for disk 0 in stripe group qvmeta"},
                           {E, "ordinal attribute required for disk 0 in stripe group qvdata"}}},
        {Doc("<caseInsensitive>true</caseInsensitive>"),
         {{E, "CaseInsensitive cannot be enabled when using Quelvorn MDCs.\nThe CaseInsensitive global setting must be "
              "removed.\nRunning zrupdatefs may also be required."}}},
    };
    for (const Row &r : rows) {
        Handle c(6, 4, nullptr);
        // A result of 1 stands for a document that was read but has errors in what it says, as
        // opposed to the -1 of one that does not parse or validate.
        EXPECT_EQ(ParseAs(c, r.doc, "cfgx"), 1);
        Msgs got = c.Messages(E);
        // The size is checked first because the comparison below takes that many messages from the
        // front; with fewer, the range would run past the end. Further errors after the expected
        // ones are tolerated.
        ASSERT_GE(got.size(), r.want.size()) << Show(got);
        EXPECT_EQ(Msgs(got.begin(), got.begin() + (long)r.want.size()), r.want) << Show(got);
    }
    // A message about a value carries the element's line, id and attribute.
    Handle c(6, 4, nullptr);
    EXPECT_EQ(ParseAs(c, Doc("<caseInsensitive msgId=\"qvci\">true</caseInsensitive>"), "cfgx"), 1);
    // Taken straight from the handle's list, since the context hangs on the message itself and the
    // pairs from Messages carry just severity and text.
    cfg_msg_t *m = TAILQ_FIRST(&c->cfg_global_msgs);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->ctx, nullptr);
    EXPECT_STREQ(m->ctx->id, "qvci");
    EXPECT_EQ(m->ctx->line, 4u);
}

// A disk index that is negative or does not fit an int is refused with the
// invalid-index message; the disk is not linked into that group, so the
// group that names it next cannot rewrite the first group's list.
TEST(CfgXml, DiskIndexesOutsideTheirRangeAreRefused)
{
    // Beyond the plain negative, the values are picked for what a careless conversion would make
    // of them. Cut to 32 bits, 4294967296 would turn into a valid 0 and -2147483649 into
    // 2147483647; the last one does not fit 64 bits either.
    for (const char *index : {"-1", "-2147483649", "4294967296", "99999999999999999999"}) {
        SCOPED_TRACE(index);
        std::string doc = Doc("");
        const std::string first = "<disk diskLabel=\"qvdisk0\" diskType=\"qvtype1\" index=\"0\"/>";
        // The first group gets the disk with the bad index and then a sound one at index 0, so it
        // can be seen that the rest of the group is still read.
        doc.replace(doc.find(first), first.size(),
                    "<disk diskLabel=\"qvdisk0\" diskType=\"qvtype1\" index=\"" + std::string(index) +
                        "\"/><disk diskLabel=\"qvdisk2\" diskType=\"qvtype1\" index=\"0\"/>");
        const std::string data = "<disk diskLabel=\"qvdisk1\" diskType=\"qvtype1\" index=\"0\"/>";
        // The second group names the refused disk again, this time with a good index. Had the disk
        // stayed linked in the first group, linking it here would tie the two lists together.
        doc.insert(doc.find(data) + data.size(), "<disk diskLabel=\"qvdisk0\" diskType=\"qvtype1\" index=\"1\"/>");
        Handle c(6, 4, nullptr);
        EXPECT_EQ(ParseAs(c, doc, "cfgx"), 1);
        Msgs errors = c.Messages(E);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), Msg(E, "Disk qvdisk0 in stripe group qvmeta has invalid index")) << Show(errors);
        // Starts as true so that the check below passes only if GroupLists really clears it.
        bool shared = true;
        EXPECT_EQ(GroupLists(c.h, &shared), "qvmeta: qvdisk2; qvdata: qvdisk1 qvdisk0");
        EXPECT_FALSE(shared);
    }
}

TEST(CfgXml, UnusedDisksAndEmptyExtensions)
{
    Handle c(6, 4, nullptr);
    ASSERT_EQ(parse_config_file(c.h, 6, "qvfs4", Fixture("qvfs4.cfgx").c_str()), 0) << Show(c.Messages());
    cfg_disk *spare = c.DiskNamed("qvspare");
    ASSERT_NE(spare, nullptr);
    // A disk outside the stripe groups has no place in one, so its index is the unset value; the
    // ordinal, device name and status are kept as usual.
    EXPECT_EQ(spare->dk_index.value, CFG_UNSET_U64);
    EXPECT_EQ(spare->dk_ordinal.value, 3u);
    EXPECT_STREQ(spare->dk_devicename.value, "/dev/qvsdz");
    EXPECT_EQ(spare->dk_status.value, 0);
    EXPECT_EQ(c->cfg_traits.trait_unused_disks, 1);
    EXPECT_STREQ(c.DiskNamed("qvd1")->dk_devicename.value, "/dev/qvsdb");
    cfg_autoaffinity *aa = TAILQ_FIRST(&c->cfg_autoaffinity);
    ASSERT_NE(aa, nullptr);
    // An empty extension element is stored as a marker string, so that files without an extension
    // can be told from an extension that was not given.
    EXPECT_STREQ(SLIST_FIRST(&aa->aa_extensions)->ex_extension.value, CFG_NULL_EXTENSION);
    // The angle brackets are part of the text here and not markup, so the reader has to hand them
    // over as plain characters.
    EXPECT_STREQ(c->cfg_globals.gl_auxData.value, "qv tool data <kept>");
    // Written back: the marker as an empty extension, the spare first.
    std::string out = WriteXml(c);
    EXPECT_NE(out.find("<extension>mov</extension>\n        <extension/>"), std::string::npos) << out;
    // The spare's index is unset in the handle, yet an index of 0 is written, and the status value
    // 0 is spelled "down".
    EXPECT_NE(out.find("<disk index=\"0\" diskLabel=\"qvspare\" diskType=\"qvtype1\" ordinal=\"3\" "
                       "deviceName=\"/dev/qvsdz\" status=\"down\"/>"),
              std::string::npos)
        << out;
}

// ---- Safe parsing -------------------------------------------------------------

TEST(CfgXmlSafety, DeclarationsAndOutsideContentAreRefused)
{
    // The file exists and is readable, so a reader that followed the entity would really obtain
    // its content. The word in it serves as a tracer: it must not turn up in any message.
    std::string secret = Root() + "/qvsecret.txt";
    Spit(secret, "qvsecretvalue");
    std::string dtd = Root() + "/qvdefs.dtd";
    // Defines the very entity the body uses, with a value that would switch quotas on. If these
    // definitions were loaded, the document would be valid and the handle would show it.
    Spit(dtd, "<!ENTITY qvyes \"true\">\n");
    std::string inc = Root() + "/qvglobals.xml";
    Spit(inc, "<quotas xmlns=\"" CFG_XML_NAMESPACE "\">true</quotas>");
    // Cuts off the XML declaration, because a document type declaration has to stand between it
    // and the root element and the rows put their own in front. The XML declaration itself is
    // optional.
    auto body_of = [](const std::string &doc) { return doc.substr(doc.find("<configDoc")); };
    std::string body = body_of(Doc("<quotas>&qvyes;</quotas>"));
    // In the first four rows quotas could become true only through a declared entity or an
    // included file, and all of them must fail. The last row declares a file that does not exist
    // but defines nothing in the text; it is accepted, which also shows that the file is not
    // needed.
    struct Row {
        const char *name;
        std::string doc;
        int rc;
    } rows[] = {
        {"internal entities",
         "<!DOCTYPE configDoc [<!ENTITY qvyes \"true\"><!ENTITY qvlol \"qvlol qvlol qvlol qvlol qvlol\">]>\n" + body,
         -1},
        {"outside entity", "<!DOCTYPE configDoc [<!ENTITY qvyes SYSTEM \"file://" + secret + "\">]>\n" + body, -1},
        {"outside definitions", "<!DOCTYPE configDoc SYSTEM \"file://" + dtd + "\">\n" + body, -1},
        {"inclusion",
         Doc("<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"file://" + inc + "\"/>"), -1},
        {"declaration without content", "<!DOCTYPE configDoc SYSTEM \"qvnothere.dtd\">\n" + body_of(Doc("")), 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handle c(6, 4, nullptr);
        EXPECT_EQ(ParseAs(c, r.doc, "cfgx"), r.rc) << Show(c.Messages());
        // Checked on failure as well, so that a refused document cannot leave a value behind in
        // the handle.
        EXPECT_NE(c->cfg_globals.gl_Quotas.value, 1) << "content from outside the text was used";
        EXPECT_EQ(Show(c.Messages()).find("qvsecretvalue"), std::string::npos);
    }
    Handle c(6, 4, nullptr);
    // Row 0 once more, for the wording: the declaration has to be the first thing reported, ahead
    // of anything that follows from it.
    ParseAs(c, rows[0].doc, "cfgx");
    EXPECT_EQ(c.Messages(E).front().second, "Document type declarations are not accepted");
}

TEST(CfgXmlSafety, OversizedTextIsRefusedBeforeParsing)
{
    std::string doc = Doc("");
    // The filler alone is as long as the limit, so the whole text is certainly over it. A comment
    // before the root element is legal XML, which leaves the size as the sole reason to refuse the
    // document.
    doc.insert(doc.find("<configDoc"), "<!--" + std::string(CFG_XML_MAX_INPUT, 'q') + "-->\n");
    Handle c(6, 4, nullptr);
    EXPECT_EQ(ParseAs(c, doc, "cfgx"), -1);
    // Compares the complete list of errors: a second one would mean that the parser had been
    // started on the text after all.
    EXPECT_EQ(c.Messages(E), (Msgs{{E, "XML text is larger than 16777216 bytes"}}));
    EXPECT_EQ(xml_id(nullptr, -1, doc.c_str()), 1);   // by its first character
}

// Kept outside the test because libxml2 takes plain function pointers, which cannot capture local
// variables.
int caller_generic_calls = 0, caller_structured_calls = 0;
void CallerGeneric(void *, const char *, ...) { caller_generic_calls++; }
void CallerStructured(void *, xmlErrorPtr) { caller_structured_calls++; }

TEST(CfgXmlSafety, TheCallersErrorRoutingIsKept)
{
    // Its address is the context registered with both handlers, so the checks below can tell that
    // the caller's pointers came back along with the functions.
    int marker = 0;
    xmlSetGenericErrorFunc(&marker, CallerGeneric);
    xmlSetStructuredErrorFunc(&marker, CallerStructured);
    Handle c(6, 4, nullptr);
    EXPECT_EQ(ParseAs(c, "<configDoc><config>\n", "cfgx"), -1);
    EXPECT_FALSE(c.Messages(E).empty());
    // Reports of the parse went to the handle, the caller's routing is back.
    EXPECT_EQ(caller_generic_calls + caller_structured_calls, 0);
    EXPECT_EQ(xmlGenericError, (xmlGenericErrorFunc)CallerGeneric);
    EXPECT_EQ(xmlGenericErrorContext, &marker);
    EXPECT_EQ(xmlStructuredError, CallerStructured);
    EXPECT_EQ(xmlStructuredErrorContext, &marker);
    // Back to the library's defaults. These settings outlive the test, and the registered context
    // is the address of a local variable that is about to go away.
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

// ---- Writer and round trips ---------------------------------------------------

TEST(CfgXmlWriter, WhatTheWriterSpells)
{
    Handle c(6, 4, nullptr);
    ASSERT_EQ(parse_config_file(c.h, 6, "qvfs1", Fixture("qvfs1.cfg").c_str()), 0) << Show(c.Messages());
    std::string out = WriteXml(c);
    // Each piece must occur literally, so the order of attributes and the indentation are part of
    // what is checked. Sizes are written in bytes, debug as eight hexadecimal digits and the file
    // mode in octal. The extent threshold is multiplied out again: 49152 is 48 times 1024.
    for (const char *want : {
             "<configDoc xmlns=\"" CFG_XML_NAMESPACE "\" version=\"1.0\">",
             "<config configVersion=\"0\" name=\"qvfs1\" fsBlockSize=\"4096\" journalSize=\"67108864\">",
             "<inodeExpandMin>65536</inodeExpandMin>",      // 16 blocks of 4K
             "<inodeExpandMax>8388608</inodeExpandMax>", "<perfectFitSize>65536</perfectFitSize>",
             "<debug>00000010</debug>", "<unixFileCreationModeOnWindows>640</unixFileCreationModeOnWindows>",
             "<extentCountThreshold>49152</extentCountThreshold>", "<stripeAlignSize>-1</stripeAlignSize>",
             "<allocSessionReservationSize>2147483648</allocSessionReservationSize>",
             "<vistrelSearchLevel>ReadWrite</vistrelSearchLevel>", "<haFsType>HaManaged</haFsType>",
             "<allocationStrategy>fill</allocationStrategy>",
             "<stripeGroup index=\"1\" name=\"qvdata\" status=\"up\" stripeBreadth=\"262144\" read=\"true\" "
             "write=\"true\" metadata=\"false\" journal=\"false\" userdata=\"true\" realTimeIOs=\"0\" "
             "realTimeIOsReserve=\"0\" realTimeMB=\"100\" realTimeMBReserve=\"0\" realTimeTokenTimeout=\"0\" "
             "multipathMethod=\"sticky\">",
             "<affinity>qvmedia</affinity>\n          <affinity>qvother</affinity>",
             "<disk index=\"0\" diskLabel=\"qvdisk1\" diskType=\"qvtype1\" ordinal=\"1\" deviceName=\"/dev/qvsda\"/>",
             "<disk index=\"1\" diskLabel=\"qvdisk2\" diskType=\"qvtype1\" ordinal=\"2\" status=\"down\"/>",
             "<auxData/>"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    // configVersion "1.0" is read as 1 and written as "1".
    Handle v(6, 4, nullptr);
    ASSERT_EQ(ParseAs(v, Doc("", "", "version=\"1.0\"", "configVersion=\"1.0\""), "cfgx"), 0);
    EXPECT_NE(WriteXml(v).find("configVersion=\"1\""), std::string::npos);
    // Reformatting a text that does not parse gives nothing, and no failure.
    char *text = nullptr;
    // The pointer starts as null and has to be null afterwards, so a caller must look at the text
    // and not at the return code to know whether there is a result.
    EXPECT_EQ(xml_reformat_buffer(&text, "<configDoc><config>", nullptr), 0);
    EXPECT_EQ(text, nullptr);
}

TEST(CfgXmlWriter, EachIdIsWrittenOnce)
{
    Handle c(6, 4, nullptr);
    ASSERT_EQ(parse_config_file(c.h, 6, "qvfs4", Fixture("qvfs4.cfgx").c_str()), 0) << Show(c.Messages());
    std::string out = WriteXml(c);
    // The perfect-fit size took the inode-expansion element's context.
    EXPECT_EQ(c->cfg_globals.gl_PerfectFitSize.ctx, c->cfg_globals.gl_InodeExpandMin.ctx);
    // With a shared context both the inodeExpandMin and the perfectFitSize element could carry
    // "qvexpand", and a document with the same id twice does not validate. The closing quote in
    // the search keeps a short id from matching the beginning of a longer one.
    for (const char *id : {"qvcfg", "qvquotas", "qvexpand", "qvt1", "qvaa", "qvsg0", "qvdisk0", "qvaf", "qvaux"})
        EXPECT_EQ(Count(out, std::string("msgId=\"") + id + "\""), 1u) << id << "\n" << out;
}

TEST(CfgXmlWriter, TextsXmlCannotCarryAreRefused)
{
    Handle c;
    Baseline(c);
    // The label is changed in the handle because character 1 has no place in XML 1.0, not even as
    // a character reference. The octal escape ends after three digits, so the "d" of "disk" stays
    // a letter.
    set_name(&c.DiskNamed("qvdisk1")->dk_label, "qv\001disk", c.Stmt());
    char *text = nullptr;
    EXPECT_EQ(xml_write_to_buf(&text, c.h), 22);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(c.Messages(E).front(), Msg(E, "Text 'qv\001disk' cannot be written in the XML format"));
}

// A label the ASCII format takes (quoted) but the schema's label pattern
// does not is refused by the writer: a document it wrote must read back.
TEST(CfgXmlWriter, LabelsTheSchemaRefusesAreNotWritten)
{
    for (const char *label : {"qv disk", "qv/disk", "qvdisk:1", "qv\u00e9disk"}) {
        SCOPED_TRACE(label);
        Handle c(6, 4, nullptr);
        // The ASCII reader must accept the label first, in the disk section as well as in the
        // group's node line; otherwise the writer would have nothing to refuse.
        ASSERT_EQ(ParseText(c, "[DiskType qvtype1]\nSectors 33554432\n[Disk \"" + std::string(label) +
                                   "\"]\nType qvtype1\n[StripeGroup qvsg0]\nMetadata Yes\nJournal Yes\nNode \"" +
                                   label + "\" 0\n"),
                  0)
            << Show(c.Messages());
        // Drops what the reader may have reported, so that the first error found below is the
        // writer's own.
        c.ClearMessages();
        char *text = nullptr;
        EXPECT_EQ(xml_write_to_buf(&text, c.h), 22);
        EXPECT_EQ(text, nullptr);
        ASSERT_FALSE(c.Messages(E).empty());
        EXPECT_EQ(c.Messages(E).front(),
                  Msg(E, "Disk label '" + std::string(label) + "' cannot be written in the XML format"));
    }
}

TEST(CfgXmlRoundTrip, AsciiToXmlToAsciiGivesEqualHandles)
{
    for (const char *fixture : {"qvfs1.cfg", "qvfs2.cfg", "qvfs3.cfg"}) {
        SCOPED_TRACE(fixture);
        Handle ascii(6, 4, nullptr);
        ASSERT_EQ(parse_config_file(ascii.h, 6, "", Fixture(fixture).c_str()), 0) << Show(ascii.Messages());
        std::string xml = WriteXml(ascii);
        Handle fromxml(6, 4, nullptr);
        ASSERT_EQ(ParseAs(fromxml, xml, "cfgx"), 0) << Show(fromxml.Messages()) << xml;
        std::string again = Write(fromxml);
        Handle back(6, 4, nullptr);
        ASSERT_EQ(ParseText(back, again), 0) << Show(back.Messages()) << again;
        // Compares two handles that were both read from ASCII text, one before and one after the
        // detour through XML.
        EXPECT_EQ(Model(back), Model(ascii));
        // XML to XML changes nothing.
        Handle twice(6, 4, nullptr);
        ASSERT_EQ(ParseAs(twice, WriteXml(fromxml), "cfgx"), 0);
        // The text is compared as well as the model: writing what was just read back must give the
        // same bytes again.
        EXPECT_EQ(WriteXml(twice), WriteXml(fromxml));
        EXPECT_EQ(Model(twice), Model(fromxml));
    }
}

TEST(CfgXmlRoundTrip, AnXmlFileKeepsWhatItSays)
{
    Handle first(6, 4, nullptr);
    ASSERT_EQ(parse_config_file(first.h, 6, "qvfs4", Fixture("qvfs4.cfgx").c_str()), 0) << Show(first.Messages());
    std::string xml = WriteXml(first);
    Handle second(6, 4, nullptr);
    ASSERT_EQ(ParseAs(second, xml, "cfgx", "qvfs4"), 0) << Show(second.Messages()) << xml;
    EXPECT_EQ(Model(second), Model(first));
    // This is about the writer's own text, which must survive a reading unchanged. It does not ask
    // that the output equal the fixture file, whose layout may differ.
    EXPECT_EQ(WriteXml(second), xml);
}

// ---- The outside judge ---------------------------------------------------------

TEST(CfgXmlJudge, XmllintAcceptsWhatWeWrite)
{
    if (!Have("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    for (const char *fixture : {"qvfs1.cfg", "qvfs2.cfg", "qvfs3.cfg", "qvfs4.cfgx"}) {
        SCOPED_TRACE(fixture);
        Handle c(6, 4, nullptr);
        ASSERT_EQ(parse_config_file(c.h, 6, "", Fixture(fixture).c_str()), 0) << Show(c.Messages());
        std::string out, xml = WriteXml(c);
        EXPECT_EQ(Xmllint(xml, &out), 0) << out << xml;
    }
    EXPECT_EQ(Xmllint(CfgFSPreferred), 0);
}

TEST(CfgXmlJudge, XmllintAndOurReaderAgree)
{
    if (!Have("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    // Apart from the two valid rows, each document breaks a single rule of the schema. Both judges
    // must give the same verdict, so a rule that one of them enforces and the other does not shows
    // up here.
    struct Row {
        const char *name;
        std::string doc;
        bool valid;
    } rows[] = {
        {"sound", Doc("<quotas>true</quotas>"), true},
        {"newer version", Doc("", "", "version=\"1.1\""), false},
        {"unknown global", Doc("<qvnothing>1</qvnothing>"), false},
        {"global twice", Doc("<quotas>true</quotas><quotas>false</quotas>"), false},
        {"out of range", Doc("<maxLogs>0</maxLogs>"), false},
        {"id twice", Doc("<quotas msgId=\"qv1\">true</quotas><dirWarp msgId=\"qv1\">true</dirWarp>"), false},
        {"label with a blank", Doc("", "<unusedDisks><disk diskLabel=\"qv d\" diskType=\"qvtype1\" index=\"0\" "
                                       "ordinal=\"2\"/></unusedDisks>"),
         false},
        {"on-panic action", Doc("<onPanicAction>/usr/sbin/qvpanic</onPanicAction>"), true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string out;
        EXPECT_EQ(Xmllint(r.doc, &out) == 0, r.valid) << out;
        Handle c(6, 4, nullptr);
        int rc = ParseAs(c, r.doc, "cfgx");
        // Only -1 counts as a refusal. A result of 1 concerns findings the reader makes beyond the
        // schema, on which xmllint has no opinion.
        EXPECT_EQ(rc != -1, r.valid) << Show(c.Messages());
    }
}

}  // namespace
