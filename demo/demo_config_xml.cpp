// A configuration of ours changes format: an ASCII file is stored, shown
// converted to XML, replaced by that XML text (the ASCII file goes to the
// configuration history), read back and written as ASCII again; last, a
// changed text is checked and its findings shown as the response document.
//   demo_config_xml
#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "libconfig/cfgalloc.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgxml.h"
#include "libutil/zrfile.h"
#include "libutil/zrpanic.h"

namespace {

// Carries one configuration through both formats, passing it from step to step only as text in
// strings or as files in the configuration directory. Each conversion runs through step, which
// gives it a handle of its own, prints the messages on failure and lets main stop there. list
// shows which files exist after a store, and brief shortens the long texts for printing. The
// closing check works on a changed copy of the XML string and handles its own handle, because
// there the messages are wanted whatever the result is.
const char kAscii[] = "# qvfs1: a metadata group and a data group of two disks.\n"
                      "FsBlockSize 4K\nJournalSize 64M\nGlobalSuperUser Yes\nQuotas Yes\n"
                      "OnPanicAction /usr/sbin/qvpanic\n"
                      "[DiskType qvtype1]\nSectors 33554432\n"
                      "[Disk qvdisk0]\nType qvtype1\n[Disk qvdisk1]\nType qvtype1\nDeviceName \"/dev/qvsdb\"\n"
                      "[Disk qvdisk2]\nType qvtype1\n"
                      "[StripeGroup qvmeta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nNode qvdisk0 0\n"
                      "[StripeGroup qvdata]\nNode qvdisk1 0\nNode qvdisk2 1\nAffinity qvmedia\n";

// Runs one entry point on a fresh handle; its messages on failure.
template <class Fn> bool step(const char *what, Fn fn)
{
    // A new handle for each call keeps the messages and parsed data of one step out of the next.
    config_handle_t h;
    if (init_config(&h, 3) != 0)
        return false;
    int rc = fn(h);
    if (rc != 0) {
        char *msgs = nullptr;
        // The messages live in the handle, so they are fetched before free_config. The text comes
        // from the library and goes back through cfg_free.
        emit_message_buffer(h, &msgs, CFG_MSGFMT_TEXT);
        fprintf(stderr, "%s failed (%d):\n%s\n", what, rc, msgs != nullptr ? msgs : "");
        cfg_free(msgs);
    }
    free_config(h);
    return rc == 0;
}

// Names appear in the order readdir gives, without those that begin with a dot. A directory that
// cannot be opened prints as a bare title.
void list(const char *title, const std::string &dir)
{
    printf("%s:", title);
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                printf(" %s", e->d_name);
        closedir(d);
    }
    printf("\n");
}

// A text with its global settings left out, except those named in keep.
std::string brief(const std::string &text, const char *from, const char *to, const char *const *keep)
{
    // The end marker is searched from the start marker on, so an earlier match does not count. If
    // either is missing, the text is returned whole.
    size_t a = text.find(from), b = text.find(to, a == std::string::npos ? 0 : a);
    if (a == std::string::npos || b == std::string::npos)
        return text;
    // Both cuts move to line starts, so the marker lines themselves stay. In
    // "<globals>\nx\n</globals>" the markers are at 0 and 12; a becomes 10, b stays 12, and the
    // body is "x\n".
    a = text.find('\n', a) + 1;
    b = text.rfind('\n', b) + 1;
    std::string kept, body = text.substr(a, b - a);
    int dropped = 0;
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find('\n', at);
        // The line keeps its newline, so kept lines can simply be joined. A last line without one
        // runs to the end of the body.
        std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        bool show = false;
        for (const char *const *k = keep; *k != nullptr; k++)
            show = show || line.find(*k) != std::string::npos;
        if (show)
            kept += line;
        else
            dropped++;
        at = end == std::string::npos ? body.size() : end + 1;
    }
    return text.substr(0, a) + kept + "(" + std::to_string(dropped) + " more settings)\n" + text.substr(b);
}

// brief looks for these anywhere in a line and minds case, so settings spelled differently in the
// XML and ASCII forms are listed twice. The null pointer ends its loop.
const char *const kKeep[] = {"onPanicAction", "OnPanicAction", "quotas", "Quotas", "FsBlockSize", nullptr};

}  // namespace

int main(int argc, char **argv)
{
    set_caller_name(argv[0]);
    const std::string conf = GetZrfsConfigDir();
    if (QvfsMkPath(conf.c_str()) != 0)
        return 1;
    if (!step("store ASCII", [](config_handle_t h) { return put_config_buffer(h, 6, "qvfs1", kAscii); }))
        return 1;
    list("configuration files", conf);

    std::string xml;
    if (!step("convert", [&](config_handle_t h) {
            char *text = nullptr;
            int rc = autoconvert_config(h, "qvfs1", &text);
            // The text is copied before it is freed, and null becomes an empty string because a
            // std::string cannot be built from a null pointer.
            xml = text != nullptr ? text : "";
            cfg_free(text);
            return rc;
        }))
        return 1;
    printf("--- as XML\n%s", brief(xml, "<globals>", "</globals>", kKeep).c_str());

    if (!step("store XML", [&](config_handle_t h) { return put_config_buffer(h, 6, "qvfs1", xml.c_str()); }))
        return 1;
    list("configuration files", conf);
    list("history", std::string(GetZrfsDataDir()) + "/qvfs1/config_history");

    std::string ascii;
    if (!step("write ASCII", [&](config_handle_t h) {
            // Parsing fills the handle and the ASCII writer reads from it, so both have to happen
            // in one step. After a failed parse the writer is not called and ascii stays empty.
            int rc = parse_config_file(h, 6, "qvfs1", (conf + "/qvfs1.cfgx").c_str());
            char *text = nullptr;
            if (rc == 0)
                rc = cfg_find_format(h, "ASCII")->fxns->write_to_buf(&text, h);
            ascii = text != nullptr ? text : "";
            cfg_free(text);
            return rc;
        }))
        return 1;
    printf("--- back as ASCII\n%s", brief(ascii, "# Globals", "# Disk Types", kKeep).c_str());

    // A renamed stripe group cannot be applied to a made file system.
    std::string changed = xml;
    size_t at = changed.find("name=\"qvdata\"");
    // The length 13 covers name= (5), two quotes and the six letters of qvdata. Only the first
    // match is changed, and it has to exist, since replace throws on npos.
    changed.replace(at, 13, "name=\"qvbulk\"");
    config_handle_t h;
    if (init_config(&h, 3) != 0)
        return 1;
    int rc = validate_config_buffer(h, 6, "qvfs1", nullptr, changed.c_str());
    char *doc = nullptr;
    emit_message_buffer(h, &doc, CFG_MSGFMT_XML);
    std::string text = doc != nullptr ? doc : "";
    cfg_free(doc);
    free_config(h);
    // Cuts out the response element with its indentation. The 11 is the length of </response>, so
    // the closing tag is included; if either tag is missing, an empty line is printed.
    size_t a = text.find("  <response>"), b = text.find("</response>");
    printf("--- checking a renamed group: %d\n%s\n", rc,
           a != std::string::npos && b != std::string::npos ? text.substr(a, b + 11 - a).c_str() : "");
    return 0;
}
