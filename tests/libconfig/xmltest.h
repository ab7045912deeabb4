// Helpers of the XML format's tests: parsing texts as files, writing a
// handle in each form, a comparable model of a handle, and the outside
// judges (xmllint, Python's plistlib).
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <cstdio>
#include <string>
#include "asciitest.h"
#include "libconfig/cfgxml.h"
#include "tests/support/outside_tools.h"

namespace cfgtest {

// Parses a text as the file "<scratch>/parse_input.<ext>" would be.
inline int ParseAs(Handle &c, const std::string &text, const char *ext, const char *fsname = "")
{
    // The path depends only on the extension, so each call overwrites the file of the one before
    // with the same extension. Texts to be kept side by side need files of their own.
    std::string path = Root() + "/parse_input." + ext;
    Spit(path, text);
    // The caller is taken from the handle itself, so the parse runs for the same one the handle
    // was made with.
    return parse_config_file(c.h, c->cfg_caller, fsname, path.c_str());
}

// Copies the text and releases it with cfg_free, so the pointer must not be used afterwards. Null
// gives an empty string.
inline std::string Take(char *text)
{
    std::string out = text != nullptr ? text : "";
    cfg_free(text);
    return out;
}

inline std::string WriteXml(Handle &c)
{
    char *text = nullptr;
    // Not fatal, as a fatal assertion cannot be used in a function that returns a value. After a
    // failure the result is whatever text was produced, possibly none, and the test goes on.
    EXPECT_EQ(xml_write_to_buf(&text, c.h), 0) << Show(c.Messages());
    return Take(text);
}

inline std::string WritePlist(Handle &c)
{
    char *text = nullptr;
    EXPECT_EQ(plist_write_to_buf(&text, c.h), 0) << Show(c.Messages());
    return Take(text);
}

inline std::string Fixture(const char *name) { return DataDir() + "/" + name; }

// A size recorded in blocks, in bytes: the same setting whichever way it was written.
inline std::string Size(const Handle &c, const element_uint64 &e)
{
    // A missing context marks a value that was never set, which keeps it apart from one set to
    // zero.
    if (e.ctx == nullptr)
        return "unset";
    uint64_t bs = c->cfg_globals.gl_FsBlockSize.value;
    // With a block size of 4096, 16 recorded in blocks and 65536 recorded in bytes both give
    // "65536".
    return std::to_string(e.ctx->units == BLOCKS ? e.value * bs : e.value);
}

// Everything a handle says, one setting per line, units as bytes; where each
// value came from (lines, defaults) is left out.
inline std::string Model(const Handle &c)
{
    std::string s;
    // A char pointer, because the offsets in the key table count bytes from the start of
    // cfg_globals. The kind in each table row must match the real type of its field, as the casts
    // below rely on it.
    const char *g = (const char *)&c->cfg_globals;
    for (size_t i = 0; i < cfg_global_key_count; i++) {
        const cfg_global_key &k = cfg_global_keys[i];
        s += std::string(k.field) + "=";
        // Each kind stands for a different element type. There is no default, so a kind added
        // later prints only its name and an equals sign until it gets a case here.
        switch (k.kind) {
        case GK_BOOLEAN: {
            const element_boolean *e = (const element_boolean *)(g + k.offset);
            s += e->ctx != nullptr ? std::to_string(e->value) : "unset";
            break;
        }
        case GK_UINT64: s += Size(c, *(const element_uint64 *)(g + k.offset)); break;
        case GK_PATH: {
            const element_path *e = (const element_path *)(g + k.offset);
            s += e->ctx != nullptr ? e->value : "unset";
            break;
        }
        case GK_TEXT: {
            const element_utf8string *e = (const element_utf8string *)(g + k.offset);
            // Text is held by pointer and can be null even with a context, hence the second test;
            // both cases read "unset".
            s += e->ctx != nullptr && e->value != nullptr ? e->value : "unset";
            break;
        }
        }
        s += "\n";
    }
    cfg_disktype *dt;
    // Lists are printed in the order they are stored, here and below, so two handles with the same
    // entries in a different order do not compare equal.
    TAILQ_FOREACH(dt, &c->cfg_disktypes, dt_link)
        s += "type " + std::string(dt->dt_typename.value) + " " + std::to_string(dt->dt_sectors.value) + "x" +
             std::to_string(dt->dt_sectorsize.value) + "\n";
    cfg_disk *d;
    // Index and ordinal are printed as signed numbers, so an unsigned value with its top bit set
    // appears as a negative one.
    TAILQ_FOREACH(d, &c->cfg_fsdisks, dk_fslink)
        s += "disk " + std::string(d->dk_label.value) + " type=" + d->dk_disktype.value + " dev=" +
             d->dk_devicename.value + " index=" + std::to_string((int64_t)d->dk_index.value) +
             " ordinal=" + std::to_string((int64_t)d->dk_ordinal.value) + " up=" + std::to_string(d->dk_status.value) +
             "\n";
    cfg_stripegroup *sg;
    TAILQ_FOREACH(sg, &c->cfg_stripegroups, sg_link) {
        s += "group " + std::string(sg->sg_name.value) + " index=" + std::to_string(sg->sg_index.value) +
             " up=" + std::to_string(sg->sg_status.value) + " r/w=" + std::to_string(sg->sg_read.value) +
             std::to_string(sg->sg_write.value) + " mp=" + std::to_string(sg->sg_mpmethod.value) +
             " breadth=" + Size(c, sg->sg_stripebreadth) + " j/m/d=" + std::to_string(sg->sg_journal.value) +
             std::to_string(sg->sg_metadata.value) + std::to_string(sg->sg_data.value) +
             " excl=" + std::to_string(sg->sg_exclusive.value) + std::to_string(sg->sg_exclusivedata.value) +
             " rt=" + std::to_string(sg->sg_rtios.value) + "," + std::to_string(sg->sg_rtios_reserve.value) + "," +
             std::to_string(sg->sg_rtmb.value) + "," + std::to_string(sg->sg_rtmb_reserve.value) + "," +
             std::to_string(sg->sg_rt_tokentimeout.value) + " orig=" + sg->sg_originalname.value + " disks=";
        // Labels are enough here, since the details of each disk were printed from the file
        // system's list above.
        TAILQ_FOREACH(d, &sg->sg_disks, dk_link)
            s += std::string(d->dk_label.value) + ",";
        s += " affinities=";
        cfg_affinity *a;
        // Left newest first, as stored. Both sides of a comparison go through this function, so
        // the order need not be turned round, but a reader that adds the entries the other way
        // round will show up.
        SLIST_FOREACH(a, &sg->sg_affinities, af_link)
            s += std::string(a->af_str.value) + ",";
        s += "\n";
    }
    cfg_autoaffinity *aa;
    TAILQ_FOREACH(aa, &c->cfg_autoaffinity, aa_link) {
        s += "auto " + std::string(aa->aa_affinity.value) + ":";
        cfg_extension *x;
        // Extensions are printed raw, so the marker for no extension appears as its stored value.
        SLIST_FOREACH(x, &aa->aa_extensions, ex_link)
            s += std::string(" ") + x->ex_extension.value;
        s += "\n";
    }
    cfg_noaffinity *na;
    TAILQ_FOREACH(na, &c->cfg_noaffinity, na_link) {
        s += "none:";
        cfg_extension *x;
        SLIST_FOREACH(x, &na->na_extensions, ex_link)
            s += std::string(" ") + x->ex_extension.value;
        s += "\n";
    }
    // Totals and traits are worked out rather than written as settings; including them shows
    // whether a reader left them in the same state.
    s += "unused=" + std::to_string(c->cfg_traits.trait_unused_disks) +
         " unordered=" + std::to_string(c->cfg_traits.trait_unordered_disks) +
         " space=" + std::to_string(c->cfg_total_dataspace) + " disks=" + std::to_string(c->cfg_num_disks) + "\n";
    return s;
}

// Runs a command; its exit status, with its output in *out.
inline int RunTool(const std::string &cmd, std::string *out = nullptr) { return RunShell(cmd, out); }

inline bool Have(const char *tool) { return HaveTool(tool); }

// The schema text as a file, for outside tools.
inline std::string SchemaFile()
{
    std::string path = Root() + "/qvfs-config.xsd";
    // The last byte counted by the size is left out: a closing NUL in the file would not be legal
    // XML.
    Spit(path, std::string(CfgXMLSchema, CfgXMLSchemaSize - 1));
    return path;
}

// xmllint's verdict on a document against our schema: 0 valid.
inline int Xmllint(const std::string &doc, std::string *out = nullptr, const char *name = "judged.xml")
{
    // The default name is reused by each call, so pass another to keep a document for later.
    std::string path = Root() + "/" + name;
    Spit(path, doc);
    // Validation is offline (--nonet), and --noout suppresses the copy of the document, leaving
    // the messages in *out. The quotes around the paths only work while Root() and name contain no
    // single quote.
    return RunTool("xmllint --noout --nonet --schema '" + SchemaFile() + "' '" + path + "'", out);
}

}  // namespace cfgtest
