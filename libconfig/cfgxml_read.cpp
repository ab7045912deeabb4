// The XML format's reader members: identification, file names, the parse
// with its schema check, the extraction of the settings, and the defaults.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgxml.h"
#include "libconfig/cfgxml_int.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// ---- Small helpers ------------------------------------------------------------

static void vmsg(config_handle_t cfgh, int type, const char *fmt, va_list ap)
{
    // Longer messages are cut to 2047 characters. The finished text then goes through "%s", so a
    // percent sign taken from the document is not read as a format.
    char text[2048];
    vsnprintf(text, sizeof text, fmt, ap);
    add_cfg_msg(cfgh, cfgh->ctx, type, "%s", text);
}

void handle_msg(config_handle_t cfgh, int type, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmsg(cfgh, type, fmt, ap);
    va_end(ap);
}

void handle_error(config_handle_t cfgh, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmsg(cfgh, CFG_MSG_ERROR, fmt, ap);
    va_end(ap);
}

void handle_warning(config_handle_t cfgh, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmsg(cfgh, CFG_MSG_WARNING, fmt, ap);
    va_end(ap);
}

// Null and any unlisted word count as false.
int xml_bool(const char *val)
{
    if (val == nullptr)
        return 0;
    // The schema's booleans tolerate surrounding white space; so does this.
    const char *b = val + strspn(val, " \t\r\n");
    // Trims the end by length, leaving the input untouched: " true\n" is compared as 4 characters.
    size_t n = strlen(b);
    while (n > 0 && strchr(" \t\r\n", b[n - 1]) != nullptr)
        n--;
    // The exact length is part of each test, so "yesterday" is not taken for "yes". Case is
    // ignored for yes and true, but not for up, the word used by status attributes.
    if ((n == 3 && strncasecmp(b, "yes", 3) == 0) || (n == 4 && strncasecmp(b, "true", 4) == 0) ||
        (n == 1 && b[0] == '1') || (n == 2 && strncmp(b, "up", 2) == 0))
        return 1;
    return 0;
}

// The position in the table is the stored number, so the order of the names must not change:
// "HaManaged" gives 2. Null or an unknown name gives -1, as 0 is a valid type.
int translate_hafstype_string(const char *val)
{
    static const char *const names[] = {"HaUnmonitored", "HaShared", "HaManaged", "HaUnmanaged"};
    for (int i = 0; val != nullptr && i < 4; i++)
        if (strcasecmp(val, names[i]) == 0)
            return i;
    return -1;
}

// Negative, zero or positive like strcmp. The parts before and after the first dot are compared as
// text, the major part first. A missing minor part is empty and sorts first, so "1" is older than
// "1.0". Null counts as an empty version.
int cmpXmlVersions(const char *cfgVer, const char *curVer)
{
    char a[2][10], b[2][10];
    const char *in[2] = {cfgVer != nullptr ? cfgVer : "", curVer != nullptr ? curVer : ""};
    char (*out[2])[10] = {a, b};
    for (int i = 0; i < 2; i++) {
        const char *dot = strchr(in[i], '.');
        size_t major = dot != nullptr ? (size_t)(dot - in[i]) : strlen(in[i]);
        // Nine characters and the NUL fill the ten-byte buffer; anything longer is cut before
        // comparing.
        snprintf(out[i][0], sizeof out[i][0], "%.*s", (int)(major < 9 ? major : 9), in[i]);
        snprintf(out[i][1], sizeof out[i][1], "%.9s", dot != nullptr ? dot + 1 : "");
    }
    int c = strcmp(a[0], b[0]);
    return c != 0 ? c : strcmp(a[1], b[1]);
}

// The caller provides the room: a quote grows to six characters, so the worst case is 6 *
// strlen(in) + 1 bytes. "a<b" becomes "a&lt;b". An apostrophe is left as it is, so attribute
// values must stand in double quotes.
void cleanup_xml(const char *in, char *out)
{
    for (; *in != '\0'; in++) {
        const char *rep = *in == '"' ? "&quot;" : *in == '<' ? "&lt;" : *in == '>' ? "&gt;" : *in == '&' ? "&amp;" : nullptr;
        if (rep != nullptr) {
            size_t n = strlen(rep);
            memcpy(out, rep, n);
            out += n;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

// ---- Identification and names -------------------------------------------------

static bool ends_with(const char *name, const char *suffix)
{
    size_t n = name != nullptr ? strlen(name) : 0, s = strlen(suffix);
    // The length test comes first, or the pointer would start before the name when the suffix is
    // longer. A null name has length 0 and matches no suffix used here.
    return n >= s && strcmp(name + n - s, suffix) == 0;
}

// A cheap guess from the first 128 bytes: true when the first character after white space is '<'.
// The descriptor wins over the buffer, and its offset is left moved.
int looks_like_xml(int fd, const char *buf)
{
    char head[128];
    size_t got = 0;
    if (fd >= 0) {
        if (lseek(fd, 0, SEEK_SET) < 0)
            return 0;
        // A read may return less than asked for, so it is repeated until the buffer is full or the
        // file ends.
        while (got < sizeof head) {
            ssize_t n = read(fd, head + got, sizeof head - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return 0;
            if (n == 0)
                break;
            got += (size_t)n;
        }
    } else if (buf != nullptr) {
        got = strnlen(buf, sizeof head);
        memcpy(head, buf, got);
    }
    for (size_t i = 0; i < got; i++)
        if (strchr(" \t\r\n", head[i]) == nullptr)
            return head[i] == '<';
    return 0;
}

int well_formed_xml(const char *buf, size_t len)
{
    if (buf == nullptr || !cfg_xml_ready(nullptr))
        return 0;
    // Without a handle the reports are dropped, so testing a text leaves no messages behind.
    CfgXmlErrorScope quiet(nullptr);
    xmlDocPtr doc = cfg_xml_read(nullptr, buf, len, nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeDoc(doc);
    return doc != nullptr;
}

// The content to identify: the descriptor's (bounded), else the text.
// *own is set when the text is allocated here. False when there is none.
static bool id_content(int fd, const char *buf, char **own, const char **text, size_t *len)
{
    *own = nullptr;
    // The descriptor wins when both are given. On failure *own stays null, so callers can release
    // it without looking at the result.
    if (fd >= 0) {
        if (cfg_xml_slurp_fd(fd, own, len) != 0)
            return false;
        *text = *own;
        return true;
    }
    if (buf == nullptr)
        return false;
    *text = buf;
    *len = strlen(buf);
    return true;
}

// Decides in steps: no content is refused, a .cfgx name is enough, and otherwise the text must
// parse or at least begin like XML. A property list is well-formed XML too, so a caller that must
// tell the two apart has to ask plist_id first.
int xml_id(const char *name, int fd, const char *buf)
{
    if (fd < 0 && buf == nullptr)
        return 0;
    if (ends_with(name, ".cfgx"))
        return 1;
    char *own;
    const char *text;
    size_t len;
    bool ok = id_content(fd, buf, &own, &text, &len) && well_formed_xml(text, len);
    cfg_free(own);
    // Broken XML is still claimed when it starts with '<', so that the parse can report where it
    // is broken.
    return ok ? 1 : looks_like_xml(fd, buf);
}

// Stricter than xml_id: without a .cfgp name the text must parse and have plist as its root. There
// is no guess from the first characters.
int plist_id(const char *name, int fd, const char *buf)
{
    if (fd < 0 && buf == nullptr)
        return 0;
    if (ends_with(name, ".cfgp"))
        return 1;
    char *own;
    const char *text;
    size_t len;
    int claim = 0;
    if (id_content(fd, buf, &own, &text, &len) && cfg_xml_ready(nullptr)) {
        CfgXmlErrorScope quiet(nullptr);
        xmlDocPtr doc = cfg_xml_read(nullptr, text, len, nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        claim = doc != nullptr && cfg_xml_is(xmlDocGetRootElement(doc), "plist");
        xmlFreeDoc(doc);
    }
    cfg_free(own);
    return claim;
}

int xml_filename(const char *fsname, char *path, int size) { return cfg_format_filename(fsname, "cfgx", path, size); }
int plist_filename(const char *fsname, char *path, int size) { return cfg_format_filename(fsname, "cfgp", path, size); }
int xml_backup_filename(const char *fsname, char *path, int size)
{
    return cfg_format_backup_filename(fsname, "cfgx", path, size);
}
int plist_backup_filename(const char *fsname, char *path, int size)
{
    return cfg_format_backup_filename(fsname, "cfgp", path, size);
}

// ---- Extraction ---------------------------------------------------------------

namespace {

// A libxml2 string released at the end of its scope.
struct XText {
    xmlChar *p;
    explicit XText(xmlChar *s) : p(s) {}
    ~XText() { xmlFree(p); }
    // A copy would free the same string twice.
    XText(const XText &) = delete;
    XText &operator=(const XText &) = delete;
    const char *c() const { return (const char *)p; }
    // Tells a missing attribute (null) from one that is present but empty.
    bool has() const { return p != nullptr; }
};

// The result is built directly in the caller's variable, so the deleted copy constructor is no
// obstacle.
XText attr(xmlNodePtr n, const char *name) { return XText(xmlGetNoNsProp(n, (const xmlChar *)name)); }

// The context of one element, or of one attribute of it: its line, its
// msgId, the attribute's name.
config_context *ctx_at(config_handle_t h, xmlNodePtr n, const char *attr_name, int units = 0)
{
    // Elements built from a property list were not parsed from text, so their line number is 0.
    XText id(xmlGetNoNsProp(n, (const xmlChar *)"msgId"));
    return setup_context(h, (int)xmlGetLineNo(n), id.c(), attr_name, units, 1);
}

// A disk's index as the setter's int; one that does not fit is out of
// range (-1, which the setter refuses), never cut to another index.
int index_value(uint64_t v)
{
    int64_t s = (int64_t)v;
    // 4294967296 cut to 32 bits would be index 0; here it gives -1. Values from 2^63 up turn
    // negative in the cast and give -1 as well.
    return s < 0 || s > INT_MAX ? -1 : (int)s;
}

struct reader {
    config_handle_t h;
    bool has_unused;    // the document lists unused disks: every disk needs its ordinal
};

// Reads only the attributes of config; extract visits its children afterwards. A missing attribute
// sets nothing.
void read_config(reader &r, xmlNodePtr n)
{
    config_handle_t h = r.h;
    struct {
        const char *name;
        int key;
        int units;
    } nums[] = {{"fsBlockSize", CFG_KEY_FsBlockSize, BYTES}, {"journalSize", CFG_KEY_JournalSize, BYTES},
                {"configVersion", CFG_KEY_Version, 0}};
    for (const auto &a : nums) {
        XText v = attr(n, a.name);
        if (v.has()) {
            // The units go into the context before the setter runs: sizes are in bytes, the
            // version is a plain number.
            ctx_at(h, n, a.name, a.units);
            (void)add_global_int_internal(h, a.key, cfg_xml_decimal(v.c()));
        }
    }
    XText name = attr(n, "name");
    if (name.has()) {
        ctx_at(h, n, "name");
        (void)add_global_str(h, CFG_KEY_FsName, name.c());
    }
}

}  // namespace

// One global element: its name selects the key and the conversion.
void process_global(config_handle_t h, const char *name, const char *value)
{
    // Set here as well as in read_globals, because this function can also be called from outside
    // the tree walk.
    h->cfg_class = 5;
    if (name == nullptr || value == nullptr) {
        handle_error(h, "Invalid arguments passed to process_global: %p, %p, %p", (void *)h, (const void *)name,
                     (const void *)value);
        return;
    }
    const xml_global *g = xml_global_by_name(name);
    // Unknown names and those marked to be ignored are skipped without a message.
    if (g == nullptr || g->read == XR_IGNORE)
        return;
    // read_globals makes the context without units, as it does not look the key up; they are
    // filled in before the setter runs.
    if (g->units != 0 && h->ctx != nullptr)
        h->ctx->units = g->units;
    switch (g->read) {
    case XR_BOOL: (void)add_global_int_internal(h, g->key, (uint64_t)xml_bool(value)); break;
    case XR_DEC: (void)add_global_int_internal(h, g->key, cfg_xml_decimal(value)); break;
    case XR_HEX: (void)add_global_int_internal(h, g->key, cfg_xml_hex32(value)); break;
    case XR_OCT: (void)add_global_int_internal(h, g->key, cfg_xml_octal(value)); break;
    case XR_TEXT: (void)add_global_str(h, g->key, value); break;
    case XR_STRATEGY: {
        static const char *const names[] = {"round", "fill", "balance"};
        uint64_t v = 0;
        // The stored number is the position plus one: round 1, fill 2, balance 3. That leaves 0
        // free to mean that no name matched.
        for (int i = 0; i < 3; i++)
            if (strcasecmp(value, names[i]) == 0)
                v = (uint64_t)i + 1;
        if (v == 0)
            handle_error(h, "Bad allocation strategy");
        (void)add_global_int_internal(h, g->key, v);
        break;
    }
    case XR_HATYPE: {
        int t = translate_hafstype_string(value);
        // 0 is a real type here, so only a negative result means an unknown name; then nothing is
        // stored.
        if (t < 0)
            handle_error(h, "Bad HA file system type");
        else
            (void)add_global_int_internal(h, g->key, (uint64_t)t);
        break;
    }
    case XR_VISTREL:
        // Only two levels are accepted, stored as 3 and 1; another word is reported and nothing is
        // stored.
        if (strcasecmp(value, "ReadWrite") == 0)
            (void)add_global_int_internal(h, g->key, 3);
        else if (strcasecmp(value, "FsSearch") == 0)
            (void)add_global_int_internal(h, g->key, 1);
        else
            handle_error(h, "Bad Vistrel Search Level");
        break;
    case XR_IGNORE: break;
    }
}

namespace {

void read_globals(reader &r, xmlNodePtr n)
{
    r.h->cfg_class = 5;
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        // A fresh context for each element, so that a message points to the line of the setting at
        // fault.
        ctx_at(r.h, c, nullptr);
        XText value(xmlNodeGetContent(c));
        process_global(r.h, (const char *)c->name, value.c());
    }
}

void read_disktypes(reader &r, xmlNodePtr n)
{
    config_handle_t h = r.h;
    h->cfg_class = 2;
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
        if (!cfg_xml_is(c, "diskType"))
            continue;
        XText name = attr(c, "typeName"), sectors = attr(c, "sectors"), sectorsize = attr(c, "sectorSize");
        ctx_at(h, c, "typeName");
        // A type that was not added takes none of its values: they would
        // land on the type before it.
        if (add_disktype(h, name.c()) != 0)
            continue;
        // The new type is the last in the list, which holds only because add_disktype has just
        // succeeded.
        cfg_disktype *dt = TAILQ_LAST(&h->cfg_disktypes, cfg_disktype_list);
        if (sectors.has()) {
            ctx_at(h, c, "sectors");
            (void)_set_disktype_sectors(h, dt, cfg_xml_decimal(sectors.c()));
        }
        if (sectorsize.has()) {
            ctx_at(h, c, "sectorSize");
            (void)_set_disktype_sectorsize(h, dt, cfg_xml_decimal(sectorsize.c()));
        }
    }
}

// The adder gets no target, only the handle, so this must run directly after the call that added
// the affinity or the noAffinity entry.
void read_extensions(reader &r, xmlNodePtr n, int (*add)(config_handle_t, const char *))
{
    for (xmlNodePtr x = n->children; x != nullptr; x = x->next) {
        if (!cfg_xml_is(x, "extension"))
            continue;
        ctx_at(r.h, x, nullptr);
        // An empty extension stands for files without one.
        XText text(xmlNodeGetContent(x));
        (void)add(r.h, text.has() ? text.c() : "");
    }
}

void read_autoaffinities(reader &r, xmlNodePtr n)
{
    config_handle_t h = r.h;
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
        if (cfg_xml_is(c, "autoAffinity")) {
            // Set again for each element, because autoAffinity and noAffinity may alternate and
            // belong to different classes.
            h->cfg_class = 3;
            XText affinity = attr(c, "affinity");
            ctx_at(h, c, "affinity");
            // If the entry was not added its extensions are skipped, as the adder could not tell
            // that they belong to nothing.
            if (add_auto_affinity(h, affinity.c()) == 0)
                read_extensions(r, c, add_extension_to_affinity);
        } else if (cfg_xml_is(c, "noAffinity")) {
            h->cfg_class = 4;
            ctx_at(h, c, nullptr);
            if (add_no_affinity(h) == 0)
                read_extensions(r, c, add_extension_to_noaffinity);
        }
    }
}

// The attributes a disk has wherever it is listed, after add_disk made it.
void read_disk_details(reader &r, xmlNodePtr c, cfg_disk *d)
{
    XText dev = attr(c, "deviceName"), status = attr(c, "status");
    if (dev.has()) {
        ctx_at(r.h, c, "deviceName");
        (void)_set_disk_devicename(r.h, d, dev.c());
    }
    if (status.has()) {
        // Goes through xml_bool, so "up" gives 1 and "down" gives 0.
        ctx_at(r.h, c, "status");
        (void)_set_disk_status(r.h, d, xml_bool(status.c()));
    }
}

void read_unused_disks(reader &r, xmlNodePtr n)
{
    config_handle_t h = r.h;
    // Set as soon as the element is present, even when it lists no disk.
    h->cfg_traits.trait_unused_disks = 1;
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
        if (!cfg_xml_is(c, "disk"))
            continue;
        XText label = attr(c, "diskLabel"), type = attr(c, "diskType"), ordinal = attr(c, "ordinal");
        // Without a label there is nothing to add, so the disk is skipped. A missing type or
        // ordinal is reported further down and reading goes on, so that one run shows each of
        // them.
        if (!label.has()) {
            ctx_at(h, c, nullptr);
            handle_error(h, "diskLabel attribute required for unused disk");
            continue;
        }
        ctx_at(h, c, "diskLabel");
        if (add_disk(h, label.c()) != 0)
            continue;
        cfg_disk *d = TAILQ_LAST(&h->cfg_fsdisks, cfg_disk_list);
        // A missing attribute cannot be named in the context, so the message then refers to the
        // element as a whole.
        ctx_at(h, c, type.has() ? "diskType" : nullptr);
        if (type.has())
            (void)_set_disk_type(h, d, type.c());
        else
            handle_error(h, "diskType attribute required for unused disk");
        read_disk_details(r, c, d);
        ctx_at(h, c, ordinal.has() ? "ordinal" : nullptr);
        if (ordinal.has())
            (void)_set_disk_ordinal(h, d, ordinal.c());
        else
            handle_error(h, "ordinal attribute required for unused disk");
    }
}

// Adds the disk to the handle's list first and then links it to the group by label and index. An
// unused disk gets the first step only.
void read_sg_disk(reader &r, xmlNodePtr c, cfg_stripegroup *sg)
{
    config_handle_t h = r.h;
    const char *sgname = sg->sg_name.value;
    XText label = attr(c, "diskLabel"), type = attr(c, "diskType"), ordinal = attr(c, "ordinal"),
          index = attr(c, "index");
    if (!label.has()) {
        ctx_at(h, c, nullptr);
        handle_error(h, "Disk missing label name in stripe group %s", sgname);
        return;
    }
    ctx_at(h, c, "diskLabel");
    // A disk that was not added must not be linked or given values, since the last entry of the
    // list would be another disk.
    if (add_disk(h, label.c()) != 0)
        return;
    cfg_disk *d = TAILQ_LAST(&h->cfg_fsdisks, cfg_disk_list);
    ctx_at(h, c, type.has() ? "diskType" : nullptr);
    if (type.has())
        (void)_set_disk_type(h, d, type.c());
    else
        handle_error(h, "Disk missing disk type in stripe group %s", sgname);
    if (ordinal.has()) {
        ctx_at(h, c, "ordinal");
        (void)_set_disk_ordinal(h, d, ordinal.c());
    }
    read_disk_details(r, c, d);
    ctx_at(h, c, index.has() ? "index" : nullptr);
    // The number passes through index_value, so one too large for int is refused instead of
    // landing on another index.
    if (index.has())
        (void)_add_disk_to_sg(h, sg, label.c(), index_value(cfg_xml_decimal(index.c())));
    else
        handle_error(h, "Disk missing index in stripe group %s", sgname);
    // A group's disk may normally go without an ordinal. Once the document lists unused disks it
    // is an error, reported after the other values have been read.
    if (r.has_unused && !ordinal.has()) {
        ctx_at(h, c, nullptr);
        handle_error(h, "ordinal attribute required for disk %s in stripe group %s", index.has() ? index.c() : "",
                     sgname);
    }
}

void read_stripegroup(reader &r, xmlNodePtr c)
{
    config_handle_t h = r.h;
    h->cfg_class = 6;
    XText name = attr(c, "name"), index = attr(c, "index");
    // Both are checked before the group is added, so that no group without an index is left on the
    // handle.
    if (!name.has() || !index.has()) {
        ctx_at(h, c, nullptr);
        handle_error(h, !name.has() ? "SG name not found!" : "SG index not found!");
        return;
    }
    ctx_at(h, c, "name");
    // A group that was not added takes none of its values: they would land
    // on the group before it.
    if (add_stripegroup(h, name.c()) != 0)
        return;
    cfg_stripegroup *sg = TAILQ_LAST(&h->cfg_stripegroups, cfg_stripegroup_list);
    ctx_at(h, c, "index");
    (void)_set_sg_index(h, sg, cfg_xml_decimal(index.c()));
    // The starting value for groups without a userdata attribute; one that has it sets the flag
    // again below.
    ctx_at(h, c, nullptr);
    (void)_set_sg_exclusive(h, sg, 1);

    XText breadth = attr(c, "stripeBreadth");
    if (breadth.has()) {
        ctx_at(h, c, "stripeBreadth", BYTES);
        (void)_set_sg_stripebreadth(h, sg, cfg_xml_decimal(breadth.c()));
    }
    // Pairs each yes/no attribute with its setter; a new one needs only a row here. Attributes
    // that are absent leave the group's value alone.
    const struct {
        const char *name;
        int (*set)(config_handle_t, cfg_stripegroup *, int);
    } flags[] = {{"read", _set_sg_read}, {"write", _set_sg_write}, {"status", _set_sg_status},
                 {"metadata", _set_sg_metadata}, {"journal", _set_sg_journal}};
    for (const auto &f : flags) {
        XText v = attr(c, f.name);
        if (v.has()) {
            ctx_at(h, c, f.name);
            (void)f.set(h, sg, xml_bool(v.c()));
        }
    }
    // A group is exclusive unless it carries user data.
    XText userdata = attr(c, "userdata");
    if (userdata.has()) {
        ctx_at(h, c, "userdata");
        // userdata="true" gives data 1 and exclusive 0; "false" gives data 0 and exclusive 1.
        int data = xml_bool(userdata.c());
        (void)_set_sg_data(h, sg, data);
        (void)_set_sg_exclusive(h, sg, !data);
    }
    // Kept apart from the flags because these setters take a uint32_t; the 64-bit number is
    // brought into that range by cfg_clamp32 first.
    const struct {
        const char *name;
        int (*set)(config_handle_t, cfg_stripegroup *, uint32_t);
    } rt[] = {{"realTimeIOs", _set_sg_rtios}, {"realTimeIOsReserve", _set_sg_rtios_reserve},
              {"realTimeMB", _set_sg_rtmb}, {"realTimeMBReserve", _set_sg_rtmb_reserve},
              {"realTimeTokenTimeout", _set_sg_rt_tokentimeout}};
    for (const auto &f : rt) {
        XText v = attr(c, f.name);
        if (v.has()) {
            ctx_at(h, c, f.name);
            (void)f.set(h, sg, cfg_clamp32(cfg_xml_decimal(v.c())));
        }
    }
    XText mp = attr(c, "multipathMethod");
    if (mp.has()) {
        ctx_at(h, c, "multipathMethod");
        static const char *const methods[] = {"rotate", "static", "sticky", "balance", "cycle"};
        int m = -1;
        // The position is the stored number, so "sticky" gives 2 and the order of the names must
        // stay. 0 is a valid method, hence -1 for none.
        for (int i = 0; i < 5; i++)
            if (strcasecmp(mp.c(), methods[i]) == 0)
                m = i;
        if (m < 0)
            handle_error(h, "Bad multipath method");
        else
            (void)_set_sg_mpmethod(h, sg, m);
    }
    XText original = attr(c, "originalName");
    if (original.has()) {
        ctx_at(h, c, "originalName");
        (void)_set_sg_originalname(h, sg, original.c());
    }

    // Comes after the attributes, in document order. Affinities and disks are read here because
    // extract has no section for them.
    for (xmlNodePtr k = c->children; k != nullptr; k = k->next) {
        if (cfg_xml_is(k, "affinities")) {
            for (xmlNodePtr a = k->children; a != nullptr; a = a->next) {
                if (!cfg_xml_is(a, "affinity"))
                    continue;
                ctx_at(h, a, nullptr);
                XText text(xmlNodeGetContent(a));
                (void)_add_affinity_to_sg(h, sg, text.c());
            }
            // This flag sits on the affinities element and has its own setter; it is not the
            // group's exclusive flag derived from userdata.
            XText exclusive = attr(k, "exclusive");
            if (exclusive.has()) {
                ctx_at(h, k, "exclusive");
                (void)_set_sg_exclusive_data(h, sg, xml_bool(exclusive.c()));
            }
        } else if (cfg_xml_is(k, "disk")) {
            read_sg_disk(r, k, sg);
        }
    }
}

void read_stripegroups(reader &r, xmlNodePtr n)
{
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
        if (cfg_xml_is(c, "stripeGroup"))
            read_stripegroup(r, c);
}

void read_auxdata(reader &r, xmlNodePtr n)
{
    r.h->cfg_class = 1;
    ctx_at(r.h, n, nullptr);
    // The whole text inside the element is stored as it stands, as one string.
    XText text(xmlNodeGetContent(n));
    (void)add_global_str(r.h, CFG_KEY_AuxData, text.c());
}

// Elements that are not listed are not read themselves, but extract still goes through their
// children; that is how config is found below the top element. A nested element that its parent's
// reader handles must not be added, or it would be read twice.
const struct {
    const char *name;
    void (*read)(reader &, xmlNodePtr);
} sections[] = {
    {"config", read_config},           {"globals", read_globals},         {"diskTypes", read_disktypes},
    {"autoAffinities", read_autoaffinities}, {"unusedDisks", read_unused_disks}, {"stripeGroups", read_stripegroups},
    {"auxData", read_auxdata},
};

// Depth first: each element by its name, then its children.
void extract(reader &r, xmlNodePtr n)
{
    // Settings are applied in document order, with an element's own values before those of its
    // children.
    for (; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        for (const auto &s : sections)
            if (strcmp((const char *)n->name, s.name) == 0)
                s.read(r, n);
        extract(r, n->children);
    }
}

void extract_config(config_handle_t h, xmlNodePtr root)
{
    reader r = {h, false};
    // Accepts config as the root or directly below it. Without one the lookup gives null and
    // has_unused stays false.
    xmlNodePtr config = cfg_xml_is(root, "config") ? root : cfg_xml_child(root, "config");
    r.has_unused = cfg_xml_child(config, "unusedDisks") != nullptr;
    extract(r, root);
}

// "General parsing error" unless the step already said why it failed.
int general_error(config_handle_t h, int errors_before, const char *text = "General parsing error")
{
    // Comparing counts avoids a vague second message when libxml2 or a helper has already reported
    // the cause. The count must be taken before the step begins.
    if (h->cfg_num_errors == errors_before)
        handle_error(h, "%s", text);
    return -1;
}

}  // namespace

// ---- Parse --------------------------------------------------------------------

// The document of the descriptor (or, without one, of the file the handle
// names); null after a message.
static xmlDocPtr read_document(config_handle_t cfgh, int fd, const char *filename)
{
    const int before = cfgh->cfg_num_errors;
    char *text = nullptr;
    size_t len = 0;
    int rc;
    if (fd >= 0) {
        rc = cfg_xml_slurp_fd(fd, &text, &len);
    } else {
        int own = open(cfgh->cfg_origfilename, O_RDONLY | O_CLOEXEC);
        // errno is used only when open itself failed; otherwise the result of the read counts. A
        // descriptor opened here is closed here, while the caller's stays open.
        rc = own < 0 ? errno : cfg_xml_slurp_fd(own, &text, &len);
        if (own >= 0)
            close(own);
    }
    // 7 is how cfg_xml_slurp_fd reports a text over the limit; other failures get the general
    // message.
    if (rc == 7) {
        handle_error(cfgh, "XML text is larger than %zu bytes", CFG_XML_MAX_INPUT);
        return nullptr;
    }
    if (rc != 0) {
        handle_error(cfgh, "General parsing error: missing config file?");
        return nullptr;
    }
    xmlDocPtr doc = cfg_xml_read(cfgh, text, len, filename, 0);
    // The tree keeps its own copies of the strings, so the text can go as soon as the parse is
    // done.
    cfg_free(text);
    if (doc == nullptr) {
        general_error(cfgh, before);
        return nullptr;
    }
    if (xmlDocGetRootElement(doc) == nullptr) {
        handle_error(cfgh, "General parsing error");
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// Runs the steps in order: schema, reading, conversion of a property list, version, validation,
// extraction. Returns 0 once the document has validated and been read. Errors in single settings
// do not change that result; they are found on the handle.
static int parse_file(int fd, config_handle_t cfgh, bool plist)
{
    // Held until the function returns, because Noaffinity_was_last lives outside the handle and is
    // shared by parses.
    CfgLibraryGuard hold;
    if (!cfg_xml_ready(cfgh))
        return -1;
    cfgh->cfg_class = 1;
    // Cleared so that nothing from an earlier parse carries over into this one.
    Noaffinity_was_last = 0;
    xmlSchemaPtr schema = cfg_xml_schema();
    if (schema == nullptr) {
        handle_error(cfgh, "WXS schema failed to compile");
        handle_error(cfgh, "General parsing error");
        return -1;
    }
    // The compiled schema is shared, but a validation context holds the state and the message
    // target of one parse, so each parse makes its own.
    xmlSchemaValidCtxtPtr vctxt = xmlSchemaNewValidCtxt(schema);
    if (vctxt == nullptr) {
        handle_error(cfgh, "General parsing error");
        return -1;
    }
    xmlSchemaSetValidStructuredErrors(vctxt, cfg_xml_report, cfgh);
    CfgXmlErrorScope route(cfgh);
    const char *filename = cfgh->cfg_origfilename[0] != '\0' ? cfgh->cfg_origfilename : "configuration";

    xmlDocPtr doc = read_document(cfgh, fd, filename);
    if (doc != nullptr && plist) {
        // Counted afresh, so that messages from reading the document do not hide a conversion that
        // failed without one.
        const int before = cfgh->cfg_num_errors;
        xmlDocPtr converted = plistDocToConfigDoc(cfgh, doc);
        // Freed whether or not the conversion worked, as the result is a separate document. From
        // here both formats take the same path.
        xmlFreeDoc(doc);
        doc = converted;
        if (doc == nullptr)
            general_error(cfgh, before, "General parsing error converted plist");
    }
    int result = -1;
    if (doc != nullptr) {
        xmlNodePtr root = xmlDocGetRootElement(doc);
        // Older documents are read as the current version; a newer one keeps
        // its number and fails the check below.
        XText version(xmlGetNoNsProp(root, (const xmlChar *)"version"));
        // A missing version, "0.9" and "1.0" all end up as "1.0", while "1.1" is left alone. This
        // has to happen before validation, which looks at the attribute.
        if (!version.has() || cmpXmlVersions(version.c(), "1.0") <= 0)
            xmlSetProp(root, (const xmlChar *)"version", (const xmlChar *)"1.0");
        // The schema's findings came through the validation context.
        if (xmlSchemaValidateDoc(vctxt, doc) != 0) {
            handle_error(cfgh, "%s failed to validate", filename);
        } else {
            // Runs only on a validated document, so the handle receives no settings from one that
            // the schema refused.
            extract_config(cfgh, root);
            result = 0;
        }
    }
    // doc may be null here, which xmlFreeDoc accepts. The validation context is released on this
    // common path, so the steps above must not return early.
    xmlFreeDoc(doc);
    xmlSchemaFreeValidCtxt(vctxt);
    return result;
}

int parse_xml_file(int fd, config_handle_t cfgh) { return parse_file(fd, cfgh, false); }
int parse_plist_file(int fd, config_handle_t cfgh) { return parse_file(fd, cfgh, true); }

// Works on the handle alone and reports success; the descriptor is not used.
int xml_post_parse(int fd, config_handle_t cfgh)
{
    cfg_session_reservation_fixup(cfgh);
    return 0;
}

// ---- Defaults -----------------------------------------------------------------

// Where the XML format's defaults differ from the ASCII format's.
static const cfg_default xml_defaults_plain[] = {
    {CFG_KEY_ExtentCountThreshold, 49152, nullptr},
    {CFG_KEY_GlobalSuperUser, 1, nullptr},
    {CFG_KEY_WindowsSecurity, 1, nullptr},
};
// A table of its own because the units are given per table: these values are bytes, such as 131072
// for 128 KiB and 67108864 for 64 MiB.
static const cfg_default xml_defaults_bytes[] = {
    {CFG_KEY_InodeExpandMin, 0, nullptr},      {CFG_KEY_InodeExpandMax, 0, nullptr},
    {CFG_KEY_InodeExpandInc, 0, nullptr},      {CFG_KEY_InodeStripeWidth, 0, nullptr},
    {CFG_KEY_PerfectFitSize, 131072, nullptr}, {CFG_KEY_StripeAlignSize, CFG_UNSET_U64, nullptr},
    {CFG_KEY_JournalSize, 67108864, nullptr},
};

// The common values come first and the XML format's differences after them, so that the latter are
// the ones that remain.
int xml_setup_defaults(config_handle_t cfgh)
{
    cfg_apply_common_defaults(cfgh);
    cfg_apply_global_defaults(cfgh, xml_defaults_plain, 0);
    cfg_apply_global_defaults(cfgh, xml_defaults_bytes, BYTES);
    cfg_apply_item_defaults(cfgh);
    return 0;
}
