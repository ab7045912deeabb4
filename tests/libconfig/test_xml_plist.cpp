// The property-list variant: what Python's plistlib makes of our output,
// reading it back (also after a plist tool re-sorted its keys), refusals,
// and the template.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "xmltest.h"

namespace {

using namespace cfgtest;

// A handle that also knows the property-list variant, asked first.
struct PlistHandle : Handle {
    // The base constructor has to finish first, since register_fmt works on the h it set up. The
    // plain Handle(6, 4, nullptr) used elsewhere in these tests gets no such call, so every .cfgp
    // text here is read through a PlistHandle.
    PlistHandle() : Handle(6, 4, nullptr) { register_fmt(h, "PLIST", &plist_fxns); }
};

// For each pair of files: prints what the first holds, as plistlib reads it,
// and writes it again into the second, with its keys sorted as plist tools
// write them. One run for all: starting the interpreter is slow here.
const char *kSummary = R"PY(
import plistlib, sys
def summary(top):
  cfg = top['config']
  out = ['ns=' + top['_properties']['xmlns'], 'version=' + top['_properties']['version']]
  out.append('name=' + cfg['_properties'].get('name', ''))
  sgs = cfg['stripeGroups']
  assert sgs['_element_names'] == 'stripeGroup'
  for sg in sgs['_elements']:
      disks = ','.join(d['_properties']['diskLabel'] for d in sg.get('disks', []))
      affs = sg.get('affinities', {}).get('_elements', [])
      affs = ','.join(a if isinstance(a, str) else a['_simple_value'] for a in affs)
      out.append('group ' + sg['_properties']['name'] + ' disks=' + disks + ' affinities=' + affs)
  aa = cfg['autoAffinities']
  aa = aa if isinstance(aa, dict) else {}   # an empty element is an empty string
  for a in aa.get('autoAffinityList', []):
      out.append('auto ' + a['_properties']['affinity'] + ':' + ','.join(a['extensions']))
  for a in aa.get('noAffinityList', []):
      out.append('none:' + ','.join(a['extensions']))
  for d in cfg.get('unusedDisks', {}).get('_elements', []):
      out.append('unused ' + d['_properties']['diskLabel'])
  return '\n'.join(out) + '\n'
args = sys.argv[1:]
for i in range(0, len(args), 2):
  with open(args[i], 'rb') as f:
    top = plistlib.load(f)
  sys.stdout.write(summary(top) + '----\n')
  with open(args[i + 1], 'wb') as f:
    plistlib.dump(top, f, sort_keys=True)
)PY";

// The same, from the handle.
std::string Expected(Handle &c)
{
    // CFG_XML_NAMESPACE has to be a string literal, as it is joined to its neighbours at compile
    // time. From here on, the order of lines and each separator must match summary() in the script
    // character for character, because the two outputs are compared as whole strings.
    std::string s = "ns=" CFG_XML_NAMESPACE "\nversion=1.0\nname=" + std::string(c->cfg_globals.gl_FsName.value) + "\n";
    cfg_stripegroup *sg;
    TAILQ_FOREACH(sg, &c->cfg_stripegroups, sg_link) {
        s += "group " + std::string(sg->sg_name.value) + " disks=";
        std::string list;
        cfg_disk *d;
        // Disks keep their list order, with a comma only between labels: two disks give "a,b", and
        // a group without disks gives an empty list, as Python's join does.
        TAILQ_FOREACH(d, &sg->sg_disks, dk_link)
            list += (list.empty() ? "" : ",") + std::string(d->dk_label.value);
        s += list + " affinities=";
        std::string affs;
        cfg_affinity *a;
        // Putting each affinity in front turns the order round: a list holding c, b, a grows as
        // "c", "b,c", "a,b,c", which is the order of the document.
        SLIST_FOREACH(a, &sg->sg_affinities, af_link)    // newest first
            affs = std::string(a->af_str.value) + (affs.empty() ? "" : ",") + affs;
        s += affs + "\n";
    }
    // Kept newest first, listed oldest first; the no-extension marker is empty.
    auto extensions = [](cfg_extension *x) {
        // Collected in a vector first, because an entry may itself be empty. For the marker
        // followed by "mov" the result is ",mov", as Python's join gives; a test for an empty
        // string so far, as used for the disks above, would lose that comma.
        std::vector<std::string> all;
        for (; x != nullptr; x = SLIST_NEXT(x, ex_link))
            all.insert(all.begin(), strcmp(x->ex_extension.value, CFG_NULL_EXTENSION) == 0 ? "" : x->ex_extension.value);
        std::string e;
        for (size_t i = 0; i < all.size(); i++)
            e += (i > 0 ? "," : "") + all[i];
        return e;
    };
    cfg_autoaffinity *aa;
    // All the "auto" lines come before the "none" lines, whatever their order in the
    // configuration, because the script walks the two lists one after the other.
    TAILQ_FOREACH(aa, &c->cfg_autoaffinity, aa_link)
        s += "auto " + std::string(aa->aa_affinity.value) + ":" + extensions(SLIST_FIRST(&aa->aa_extensions)) + "\n";
    cfg_noaffinity *na;
    TAILQ_FOREACH(na, &c->cfg_noaffinity, na_link)
        s += "none:" + extensions(SLIST_FIRST(&na->na_extensions)) + "\n";
    // Unused disks are listed only when this trait is set. Without it the script must find no
    // unusedDisks entries either, or the texts differ.
    if (c->cfg_traits.trait_unused_disks) {
        cfg_disk *d;
        // This walks all the disks of the file system, not those of a group; an index still unset
        // marks a disk as unused.
        TAILQ_FOREACH(d, &c->cfg_fsdisks, dk_fslink)
            if (d->dk_index.value == CFG_UNSET_U64)
                s += "unused " + std::string(d->dk_label.value) + "\n";
    }
    return s;
}

// The position in this array also numbers the judged and sorted files and the models further down,
// so those loops must keep to the same order.
const char *const kFixtures[] = {"qvfs1.cfg", "qvfs2.cfg", "qvfs3.cfg", "qvfs4.cfgx"};

// Our own reader, and the XML reader on the same configuration, agree.
TEST(CfgPlist, ReadBackWhatItWrites)
{
    for (const char *fixture : kFixtures) {
        SCOPED_TRACE(fixture);
        Handle c(6, 4, nullptr);
        ASSERT_EQ(parse_config_file(c.h, 6, "", Fixture(fixture).c_str()), 0) << Show(c.Messages());
        // The text is kept for two uses: it is parsed into a fresh handle, and it is the yardstick
        // for the second writing below.
        std::string plist = WritePlist(c);
        PlistHandle p;
        ASSERT_EQ(ParseAs(p, plist, "cfgp"), 0) << Show(p.Messages()) << plist;
        // Through XML first, so both handles have been read by the same reader.
        Handle x(6, 4, nullptr);
        ASSERT_EQ(ParseAs(x, WriteXml(c), "cfgx"), 0);
        // Two checks of different strength: the models show that no setting was lost or changed,
        // while the second writing must also repeat the first text exactly, order and layout
        // included.
        EXPECT_EQ(Model(p), Model(x));
        EXPECT_EQ(WritePlist(p), plist);
    }
}

TEST(CfgPlist, PlistlibReadsWhatWeWriteAndWhatAToolSortedReadsBack)
{
    if (!Have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // The paths are put between single quotes on the command line below, so Root() must not
    // contain one.
    std::string script = Root() + "/qvplist_summary.py", args, want;
    Spit(script, kSummary);
    std::vector<std::string> models;
    int i = 0;
    for (const char *fixture : kFixtures) {
        Handle c(6, 4, nullptr);
        ASSERT_EQ(parse_config_file(c.h, 6, "", Fixture(fixture).c_str()), 0) << Show(c.Messages());
        // Both names must carry the same number, so i is raised only in the second: the first
        // fixture gives judged0.cfgp and sorted0.cfgp.
        std::string in = Root() + "/judged" + std::to_string(i) + ".cfgp";
        std::string out = Root() + "/sorted" + std::to_string(i++) + ".cfgp";
        Spit(in, WritePlist(c));
        // The script takes its arguments in twos, input before output, so this order decides which
        // file is read and which is overwritten.
        args += " '" + in + "' '" + out + "'";
        // The dashes are the line the script prints after each summary; they keep a line missing
        // at the end of one fixture from being made up for by the next.
        want += Expected(c) + "----\n";
        Handle x(6, 4, nullptr);
        ASSERT_EQ(ParseAs(x, WriteXml(c), "cfgx"), 0);
        // The handles go out of scope with each round, so only the model text is kept for
        // comparing with the sorted files after the script has run.
        models.push_back(Model(x));
    }
    std::string got;
    // Fatal on failure, because the sorted files read below exist only if the script got through
    // all the pairs.
    ASSERT_EQ(RunTool("python3 '" + script + "'" + args, &got), 0) << got;
    EXPECT_EQ(got, want);
    // Plist tools write dict keys sorted; the schema's order comes back.
    for (size_t k = 0; k < models.size(); k++) {
        SCOPED_TRACE(kFixtures[k]);
        std::string sorted = Slurp(Root() + "/sorted" + std::to_string(k) + ".cfgp");
        PlistHandle p;
        ASSERT_EQ(ParseAs(p, sorted, "cfgp"), 0) << Show(p.Messages()) << sorted;
        // Sorting moves autoAffinities ahead of stripeGroups, for instance, so an equal model
        // shows that the reader does not depend on the order of keys within a dict.
        EXPECT_EQ(Model(p), models[k]);
    }
}

TEST(CfgPlist, MalformedListsAreRefused)
{
    // The head stops inside the open config dict and the tail closes that dict, the outer one and
    // the plist, so a row in between supplies only entries of config. The last row needs a
    // different top element and therefore brings a whole document.
    const std::string head = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>_properties</key><dict><key>xmlns</key><string>" CFG_XML_NAMESPACE "</string>"
                             "<key>version</key><string>1.0</string></dict><key>config</key><dict>";
    const std::string tail = "</dict></dict></plist>\n";
    struct Row {
        const char *name;
        std::string text;
        std::string want;
    } rows[] = {
        {"names without elements",
         head + "<key>stripeGroups</key><dict><key>_element_names</key><string>stripeGroup</string></dict>" + tail,
         "Property list element stripeGroups has only one of _element_names and _elements"},
        {"elements without names", head + "<key>diskTypes</key><dict><key>_elements</key><array/></dict>" + tail,
         "Property list element diskTypes has only one of _element_names and _elements"},
        {"key without a value", head + "<key>globals</key>" + tail, "Property list dict entry without a value"},
        {"value of another kind", head + "<key>globals</key><integer>4</integer>" + tail,
         "Unexpected property list value 'integer' for 'globals'"},
        {"properties not a dict", head + "<key>_properties</key><string>x</string>" + tail,
         "Property list _properties of config is not a dict"},
        {"not a dict at the top", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><array/></plist>\n",
         "Not a property list of a configuration"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        PlistHandle p;
        EXPECT_EQ(ParseAs(p, r.text, "cfgp"), -1);
        // The whole list of errors is compared, so a second error following from the first would
        // fail the row as well as a wrong text.
        EXPECT_EQ(p.Messages(E), (Msgs{{E, r.want}}));
    }
}

TEST(CfgPlist, Template)
{
    char *text = nullptr;
    Handle t(6, 4, nullptr);
    ASSERT_EQ(plist_config_template(&text, t.h), 0);
    std::string plist = Take(text);
    PlistHandle p;
    ASSERT_EQ(ParseAs(p, plist, "cfgp"), 0) << Show(p.Messages()) << plist;
    Handle x(6, 4, nullptr);
    // CfgFSPreferred is parsed as XML and serves as the reference: the property-list template must
    // describe the same configuration.
    ASSERT_EQ(ParseAs(x, CfgFSPreferred, "cfgx"), 0) << Show(x.Messages());
    EXPECT_EQ(Model(p), Model(x));
    // A fixed count besides the comparison, since two models that had both lost their groups would
    // still be equal.
    EXPECT_EQ(p->cfg_num_stripegroups, 5);
}

}  // namespace
