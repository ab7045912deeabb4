// The XML document of a handle, its text, the reformatting of a text, and
// the template.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgvalidate.h"
#include "libconfig/cfgxml.h"
#include "libconfig/cfgxml_int.h"

#include <libxml/hash.h>
#include <libxml/xmlstring.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Turns a configuration handle into a libxml2 tree and the tree into text. cfg_xml_build sets up a
// writer and a document, and build() walks the handle section by section, passing the writer to
// small helpers that add elements, attributes and ids. Helpers report trouble by setting the
// writer's rc and mostly carry on, so one pass can gather several messages. cfg_xml_write renders
// the tree only when rc stayed 0. The functions at the end expose this, the reformatting and the
// template through the xml_fxns table.
struct writer {
    config_handle_t h;
    // Null until build() has declared the namespace on the root; element() must not be called
    // before that.
    xmlNsPtr ns;
    xmlHashTablePtr ids;    // msgIds written: an id stands on one element only
    // A later failure overwrites an earlier one, but nothing sets it back to 0.
    int rc;                 // 0; 12 an element could not be made; 22 a text XML cannot carry
};

// Text XML 1.0 can carry: UTF-8 without control characters other than tab,
// line feed and carriage return.
bool carriable(writer &w, const char *text)
{
    bool ok = xmlCheckUTF8((const unsigned char *)text) != 0;
    // The bytes are read as unsigned so that those of multibyte UTF-8 characters, 0x80 and up,
    // pass the test against 0x20; as signed chars they would be negative and fail. A byte 0x01
    // stops the loop and leads to 22.
    for (const unsigned char *p = (const unsigned char *)text; ok && *p != 0; p++)
        ok = *p >= 0x20 || *p == '\t' || *p == '\n' || *p == '\r';
    if (!ok) {
        add_cfg_msg(w.h, nullptr, CFG_MSG_ERROR, "Text '%s' cannot be written in the XML format", text);
        w.rc = 22;
    }
    return ok;
}

// Returns null when the node cannot be made, so a caller must test the result before using it as a
// parent. A text that is not carriable still yields an element, only empty, and rc 22 then keeps
// the document from being rendered.
xmlNodePtr element(writer &w, xmlNodePtr parent, const char *name, const char *text = nullptr)
{
    // An empty text is no text: the element is written empty, "<name/>".
    if (text != nullptr && (text[0] == '\0' || !carriable(w, text)))
        text = nullptr;
    // xmlNewTextChild escapes characters such as & and <; xmlNewChild would take & as the start of
    // an entity reference.
    xmlNodePtr n = xmlNewTextChild(parent, w.ns, (const xmlChar *)name, (const xmlChar *)text);
    if (n == nullptr) {
        add_cfg_msg(w.h, nullptr, CFG_MSG_ERROR, "Unable to create %s node", name);
        w.rc = 12;
    }
    return n;
}

void prop(writer &w, xmlNodePtr n, const char *name, const char *value)
{
    // A null node is accepted and ignored, so callers can pass on the result of element()
    // untested. The value itself must not be null.
    if (n == nullptr || !carriable(w, value))
        return;
    // xmlNewProp does not look for an attribute of the same name, so each name may be set only
    // once per element.
    if (xmlNewProp(n, (const xmlChar *)name, (const xmlChar *)value) == nullptr)
        w.rc = 12;
}

void propf(writer &w, xmlNodePtr n, const char *name, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void propf(writer &w, xmlNodePtr n, const char *name, const char *fmt, ...)
{
    // Meant for single numbers: a 64-bit value takes at most 20 characters in decimal. Anything
    // longer than 63 would be cut off.
    char text[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    prop(w, n, name, text);
}

const char *bool_text(uint64_t v) { return v != 0 ? "true" : "false"; }

// The id of a context as msgId, when it is one XML accepts and has not been
// written yet (several values may share one context).
void msgid(writer &w, xmlNodePtr n, const config_context *ctx)
{
    if (n == nullptr || ctx == nullptr || ctx->id[0] == '\0')
        return;
    const xmlChar *id = (const xmlChar *)ctx->id;
    // xmlValidateNCName returns 0 for a valid name. An id such as "12" fails, since an NCName
    // cannot start with a digit, and is left out without an error.
    if (xmlValidateNCName(id, 0) != 0 || xmlHashLookup(w.ids, id) != nullptr)
        return;
    // The stored value only has to be non-null, because the lookup above returns null for an id
    // not yet seen. The first element written with a shared context gets the id, so the order of
    // calls decides which one that is.
    if (xmlHashAddEntry(w.ids, id, (void *)1) == 0)
        prop(w, n, "msgId", ctx->id);
}

uint64_t block_size(const zrfs_config_t *h)
{
    return el_set(h->cfg_globals.gl_FsBlockSize) ? h->cfg_globals.gl_FsBlockSize.value : 4096;
}

// A size recorded in blocks, in bytes.
uint64_t in_bytes(const zrfs_config_t *h, const element_uint64 &e)
{
    // With 4096-byte blocks, a value of 64 recorded in BLOCKS becomes 262144. A value without a
    // context is taken as it stands.
    return e.ctx != nullptr && e.ctx->units == BLOCKS ? e.value * block_size(h) : e.value;
}

// Writes one global as a child of globals. The key table says where the value lies and what type
// it has; g.write says how it is spelled.
void put_global(writer &w, xmlNodePtr globals, const xml_global &g)
{
    // Every key passed in must be known to the lookup, as k is used straight away.
    const cfg_global_key *k = cfg_global_key_lookup(g.key);
    // The offset counts bytes from the start of cfg_globals, hence the char pointer.
    const char *base = (const char *)&w.h->cfg_globals + k->offset;
    const config_context *ctx;
    uint64_t v = 0;
    const char *path = nullptr;
    // The kind must agree with the real type of the member at that offset, because the casts below
    // rely on it.
    switch (k->kind) {
    case GK_BOOLEAN:
        ctx = ((const element_boolean *)base)->ctx;
        v = ((const element_boolean *)base)->value;
        break;
    case GK_UINT64:
        ctx = ((const element_uint64 *)base)->ctx;
        v = g.write == XW_SCALED ? in_bytes(w.h, *(const element_uint64 *)base) : ((const element_uint64 *)base)->value;
        break;
    case GK_PATH:
        ctx = ((const element_path *)base)->ctx;
        path = ((const element_path *)base)->value;
        break;
    default: return;
    }
    // A null context marks a global that was not given; it gets no element, whatever its value.
    if (ctx == nullptr)
        return;
    // Both tables are indexed by the stored value, so their order matters: strategy 1 is "round".
    // Values above 3 are caught before the lookup.
    static const char *const strategies[] = {"BAD!", "round", "fill", "balance"};
    static const char *const hatypes[] = {"HaUnmonitored", "HaShared", "HaManaged", "HaUnmanaged"};
    char text[64];
    const char *value = text;
    switch (g.write) {
    case XW_BOOL: value = bool_text(v); break;
    case XW_STRATEGY: value = v <= 3 ? strategies[v] : "invalid"; break;
    case XW_HATYPE: value = v <= 3 ? hatypes[v] : "BadHaType"; break;
    case XW_VISTREL: value = v == 1 ? "FsSearch" : v == 3 ? "ReadWrite" : "BAD!"; break;
    case XW_DEC: snprintf(text, sizeof text, "%lu", (unsigned long)v); break;
    // The signed forms print a value with all 64 bits set as -1.
    case XW_SIGNED:
    case XW_SCALED: snprintf(text, sizeof text, "%ld", (long)v); break;
    // Only the low 32 bits are kept, padded to eight digits: 255 gives 000000ff.
    case XW_HEX: snprintf(text, sizeof text, "%08x", (unsigned)v); break;
    // At least three octal digits: 493 gives 755 and 7 gives 007.
    case XW_OCT: snprintf(text, sizeof text, "%.3o", (unsigned)v); break;
    case XW_EXTENTS: snprintf(text, sizeof text, "%lu", (unsigned long)cfg_extent_threshold_decode(v)); break;
    case XW_TEXT: value = path; break;
    case XW_NONE: return;
    }
    msgid(w, element(w, globals, g.name, value), ctx);
}

// Lists kept newest first are written oldest first, so that reading the
// document builds them again in the same order.
void put_extensions(writer &w, xmlNodePtr parent, cfg_extension *x)
{
    if (x == nullptr)
        return;
    // Recursing before writing reverses the list: one linked c, b, a comes out as a, b, c. The
    // depth equals the length of the list.
    put_extensions(w, parent, SLIST_NEXT(x, ex_link));
    const char *e = x->ex_extension.value;
    // The marker stored for a null extension is written as an empty element.
    element(w, parent, "extension", strcmp(e, CFG_NULL_EXTENSION) == 0 ? "" : e);
}

void put_affinities(writer &w, xmlNodePtr parent, cfg_affinity *a)
{
    if (a == nullptr)
        return;
    put_affinities(w, parent, SLIST_NEXT(a, af_link));
    msgid(w, element(w, parent, "affinity", a->af_str.value), a->af_str.ctx);
}

// Whether a label is one the schema's label pattern takes back.
bool schema_label(const char *s)
{
    if (s[0] == '\0')
        return false;
    // The cast keeps isalnum defined for bytes above 127. A label such as "disk 1" fails on the
    // space.
    for (const char *p = s; *p != '\0'; p++)
        if (!isalnum((unsigned char)*p) && strchr("-_.", *p) == nullptr)
            return false;
    return true;
}

// What a disk carries wherever it is listed.
void put_disk_details(writer &w, xmlNodePtr n, const cfg_disk *d)
{
    // carriable() has already reported the label and set 22, so no second message is added.
    if (!carriable(w, d->dk_label.value))
        return;
    if (!schema_label(d->dk_label.value)) {
        add_cfg_msg(w.h, nullptr, CFG_MSG_ERROR, "Disk label '%s' cannot be written in the XML format",
                    d->dk_label.value);
        w.rc = 22;
        return;
    }
    prop(w, n, "diskLabel", d->dk_label.value);
    prop(w, n, "diskType", d->dk_disktype.value);
    // The ordinal is tested against the unset value itself, not with el_set.
    if (d->dk_ordinal.value != CFG_UNSET_U64)
        propf(w, n, "ordinal", "%lu", (unsigned long)d->dk_ordinal.value);
    if (el_set(d->dk_devicename) && d->dk_devicename.value[0] != '\0')
        prop(w, n, "deviceName", d->dk_devicename.value);
    // Only a down status is written; a disk that is up gets no attribute.
    if (el_set(d->dk_status) && d->dk_status.value == 0)
        prop(w, n, "status", "down");
}

// The context that names a disk: its index's, or (for an unused disk, whose
// index was never given) its label's.
const config_context *disk_ctx(const cfg_disk *d)
{
    return d->dk_index.ctx != nullptr && d->dk_index.ctx->id[0] != '\0' ? d->dk_index.ctx : d->dk_label.ctx;
}

void put_stripegroup(writer &w, xmlNodePtr groups, cfg_stripegroup *sg)
{
    xmlNodePtr n = element(w, groups, "stripeGroup");
    if (n == nullptr)
        return;
    msgid(w, n, sg->sg_index.ctx);
    propf(w, n, "index", "%ld", (long)sg->sg_index.value);
    prop(w, n, "name", sg->sg_name.value);
    if (el_set(sg->sg_originalname) && sg->sg_originalname.value[0] != '\0')
        prop(w, n, "originalName", sg->sg_originalname.value);
    if (el_set(sg->sg_status))
        prop(w, n, "status", sg->sg_status.value ? "up" : "down");
    if (el_set(sg->sg_stripebreadth))
        propf(w, n, "stripeBreadth", "%lu", (unsigned long)in_bytes(w.h, sg->sg_stripebreadth));
    if (el_set(sg->sg_read))
        prop(w, n, "read", bool_text(sg->sg_read.value));
    if (el_set(sg->sg_write))
        prop(w, n, "write", bool_text(sg->sg_write.value));
    // These three are written for every group, unlike read and write above, which appear only when
    // set.
    prop(w, n, "metadata", bool_text(sg->sg_metadata.value));
    prop(w, n, "journal", bool_text(sg->sg_journal.value));
    prop(w, n, "userdata", bool_text(sg->sg_data.value));
    // Pairs each real-time attribute with its value, so one loop can skip those not set.
    const struct {
        const char *name;
        const element_uint64 *e;
    } rt[] = {{"realTimeIOs", &sg->sg_rtios}, {"realTimeIOsReserve", &sg->sg_rtios_reserve},
              {"realTimeMB", &sg->sg_rtmb}, {"realTimeMBReserve", &sg->sg_rtmb_reserve},
              {"realTimeTokenTimeout", &sg->sg_rt_tokentimeout}};
    for (const auto &r : rt)
        if (el_set(*r.e))
            propf(w, n, r.name, "%lu", (unsigned long)r.e->value);
    static const char *const methods[] = {"rotate", "static", "sticky", "balance", "cycle"};
    prop(w, n, "multipathMethod", sg->sg_mpmethod.value <= 4 ? methods[sg->sg_mpmethod.value] : "BAD!");

    if (!SLIST_EMPTY(&sg->sg_affinities)) {
        xmlNodePtr a = element(w, n, "affinities");
        // Two settings share this attribute: it is true if either is on, and the document does not
        // tell which.
        prop(w, a, "exclusive", bool_text(el_on(sg->sg_exclusive) || el_on(sg->sg_exclusivedata)));
        if (a != nullptr)
            put_affinities(w, a, SLIST_FIRST(&sg->sg_affinities));
    }
    cfg_disk *d;
    // Disks keep their list order but carry their own stored index, not their position. One that
    // cannot be made is skipped, with rc already 12.
    TAILQ_FOREACH(d, &sg->sg_disks, dk_link) {
        xmlNodePtr dn = element(w, n, "disk");
        if (dn == nullptr)
            continue;
        msgid(w, dn, disk_ctx(d));
        propf(w, dn, "index", "%ld", (long)d->dk_index.value);
        put_disk_details(w, dn, d);
    }
}

void build(writer &w, xmlDocPtr doc)
{
    config_handle_t h = w.h;
    const Globals_t &g = h->cfg_globals;
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, (const xmlChar *)"configDoc", nullptr);
    if (root == nullptr) {
        w.rc = 12;
        return;
    }
    // Attached at once, so that freeing the document also frees the tree on every later path.
    xmlDocSetRootElement(doc, root);
    // A null prefix makes this the default namespace. Declaring it does not put the root in it;
    // xmlSetNs does that.
    w.ns = xmlNewNs(root, (const xmlChar *)CFG_XML_NAMESPACE, nullptr);
    xmlSetNs(root, w.ns);
    prop(w, root, "version", "1.0");

    xmlNodePtr config = element(w, root, "config");
    if (config == nullptr)
        return;
    if (el_set(g.gl_Version))
        propf(w, config, "configVersion", "%lu", (unsigned long)g.gl_Version.value);
    else
        prop(w, config, "configVersion", "0");
    // An empty name says nothing and would replace the one a reader is given.
    if (el_set(g.gl_FsName) && g.gl_FsName.value[0] != '\0')
        prop(w, config, "name", g.gl_FsName.value);
    // The config element takes its id from the block size's context, and being first it wins over
    // later elements that share it.
    msgid(w, config, g.gl_FsBlockSize.ctx);
    if (el_set(g.gl_FsBlockSize))
        propf(w, config, "fsBlockSize", "%lu", (unsigned long)g.gl_FsBlockSize.value);
    if (el_set(g.gl_JournalSize))
        propf(w, config, "journalSize", "%lu", (unsigned long)g.gl_JournalSize.value);

    // 1. Globals; after an element that could not be made, the rest are left out.
    xmlNodePtr globals = element(w, config, "globals");
    // An rc of 22 does not end the loop, so every global with an unusable text gets its message.
    for (size_t i = 0; globals != nullptr && i < xml_global_count && w.rc != 12; i++)
        if (xml_globals[i].write != XW_NONE)
            put_global(w, globals, xml_globals[i]);

    // 2. Disk types.
    xmlNodePtr types = element(w, config, "diskTypes");
    cfg_disktype *dt;
    TAILQ_FOREACH(dt, &h->cfg_disktypes, dt_link) {
        // With no diskTypes element n stays null, and the calls below then do nothing.
        xmlNodePtr n = types != nullptr ? element(w, types, "diskType") : nullptr;
        msgid(w, n, dt->dt_typename.ctx);
        prop(w, n, "typeName", dt->dt_typename.value);
        propf(w, n, "sectors", "%lu", (unsigned long)dt->dt_sectors.value);
        if (el_set(dt->dt_sectorsize))
            propf(w, n, "sectorSize", "%lu", (unsigned long)dt->dt_sectorsize.value);
    }

    // 3. Automatic affinities, always.
    xmlNodePtr autos = element(w, config, "autoAffinities");
    if (autos != nullptr) {
        cfg_autoaffinity *aa;
        TAILQ_FOREACH(aa, &h->cfg_autoaffinity, aa_link) {
            xmlNodePtr n = element(w, autos, "autoAffinity");
            msgid(w, n, aa->aa_affinity.ctx);
            prop(w, n, "affinity", aa->aa_affinity.value);
            if (n != nullptr)
                put_extensions(w, n, SLIST_FIRST(&aa->aa_extensions));
        }
        cfg_noaffinity *na;
        TAILQ_FOREACH(na, &h->cfg_noaffinity, na_link) {
            xmlNodePtr n = element(w, autos, "noAffinity");
            if (n != nullptr)
                put_extensions(w, n, SLIST_FIRST(&na->na_extensions));
        }
    }

    // 4. Disks in no stripe group, numbered in list order.
    if (h->cfg_traits.trait_unused_disks) {
        xmlNodePtr unused = element(w, config, "unusedDisks");
        long i = 0;
        cfg_disk *d;
        TAILQ_FOREACH(d, &h->cfg_fsdisks, dk_fslink) {
            // The list also holds disks that have an index; they are passed over without advancing
            // i. For an indexed disk followed by two unindexed ones, the two get 0 and 1.
            if (unused == nullptr || d->dk_index.value != CFG_UNSET_U64)
                continue;
            xmlNodePtr n = element(w, unused, "disk");
            propf(w, n, "index", "%ld", i++);
            put_disk_details(w, n, d);
            msgid(w, n, disk_ctx(d));
        }
    }

    // 5. Stripe groups.
    xmlNodePtr groups = element(w, config, "stripeGroups");
    cfg_stripegroup *sg;
    TAILQ_FOREACH(sg, &h->cfg_stripegroups, sg_link)
        if (groups != nullptr)
            put_stripegroup(w, groups, sg);

    // 6. Auxiliary text, always.
    const element_utf8string &aux = g.gl_auxData;
    msgid(w, element(w, config, "auxData", aux.value != nullptr ? aux.value : ""), aux.ctx);
}

}  // namespace

// The caller owns *out and must free it even when the result is not 0, because a failure inside
// build() still hands over the partial document. Only the early returns leave it null.
int cfg_xml_build(config_handle_t h, xmlDocPtr *out)
{
    *out = nullptr;
    if (!cfg_xml_ready(h))
        return 12;
    xmlDocPtr doc = xmlNewDoc((const xmlChar *)"1.0");
    writer w = {h, nullptr, xmlHashCreate(0), 0};
    if (doc == nullptr || w.ids == nullptr) {
        // Either of the two may be null here; both free functions accept that.
        xmlFreeDoc(doc);
        xmlHashFree(w.ids, nullptr);
        return 12;
    }
    build(w, doc);
    // No deallocator is needed, as the stored values are not allocated memory.
    xmlHashFree(w.ids, nullptr);
    *out = doc;
    return w.rc;
}

// Drops the result code, so the caller may receive an incomplete document, or null.
void dump_xml(config_handle_t cfgh, xmlDocPtr *doc) { (void)cfg_xml_build(cfgh, doc); }

int cfg_xml_write(char **buf, config_handle_t cfgh, char *(*render)(xmlDocPtr))
{
    *buf = nullptr;
    xmlDocPtr doc;
    int rc = cfg_xml_build(cfgh, &doc);
    // A document with any recorded failure is never rendered; *buf then stays null. On success the
    // caller gets the buffer that render returned.
    if (rc == 0) {
        *buf = render(doc);
        if (*buf == nullptr) {
            add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to allocate memory for config");
            rc = 12;
        }
    }
    xmlFreeDoc(doc);
    return rc;
}

int xml_write_to_buf(char **buf, config_handle_t cfgh) { return cfg_xml_write(buf, cfgh, cfg_xml_dump); }

int xml_write_to_fd(int fd, config_handle_t cfgh) { return cfg_write_rendered(fd, cfgh, xml_write_to_buf); }

// Returns 0 in every case; a null *outbuf is the sign that no text was produced.
int xml_reformat_buffer(char **outbuf, const char *inbuf, config_handle_t cfgh)
{
    *outbuf = nullptr;
    if (inbuf == nullptr || !cfg_xml_ready(nullptr))
        return 0;
    // A text that does not parse is left to the check that follows, which
    // says why.
    CfgXmlErrorScope quiet(nullptr);
    // XML_PARSE_NOBLANKS drops whitespace-only nodes, so the old indentation is not carried into
    // the new text.
    xmlDocPtr doc = cfg_xml_read(nullptr, inbuf, strlen(inbuf), nullptr, XML_PARSE_NOBLANKS);
    if (doc != nullptr)
        *outbuf = cfg_xml_dump(doc);
    xmlFreeDoc(doc);
    return 0;
}

// Hands out a copy, so the caller has its own buffer and the constant stays untouched. A failed
// copy gives 12.
int xml_config_template(char **buf, config_handle_t cfgh)
{
    *buf = cfg_strdup(CfgFSPreferred);
    return *buf != nullptr ? 0 : 12;
}

// The entries are matched by position, so their order must follow the members of parse_fxns, with
// nullptr holding the place of the one not supplied.
const struct parse_fxns xml_fxns = {
    xml_id, xml_filename, xml_config_template, xml_backup_filename, xml_setup_defaults, nullptr, parse_xml_file,
    xml_post_parse, xml_write_to_fd, xml_write_to_buf, xml_reformat_buffer,
};
