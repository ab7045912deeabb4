// libxml2 for the configuration library: one set-up per process, the schema
// compiled once, reports routed to the handle, and the one way input texts
// are parsed.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgcctl.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgxml.h"
#include "libconfig/cfgxml_int.h"

#include <libxml/globals.h>
#include <libxml/xmlversion.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// ---- Set-up -------------------------------------------------------------------

// Oldest libxml2 whose schema support the format relies on.
static const int kOldestLibxml = 20632;

static std::once_flag xml_once;
static bool xml_usable = false;

// With a null handle the answer comes back without a message. The set-up runs once, but the
// message is added on each failing call, so each handle that asks learns the reason.
bool cfg_xml_ready(config_handle_t cfgh)
{
    // Never undone: other threads of the process may be using libxml2, and
    // its global state outlives any one parse.
    std::call_once(xml_once, [] {
        xmlInitParser();
        // The version string starts with major * 10000 + minor * 100 + micro, so 2.6.32 gives
        // 20632; atoi stops at a suffix that is not a digit.
        xml_usable = atoi(xmlParserVersion) >= kOldestLibxml;
    });
    if (!xml_usable && cfgh != nullptr)
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "libxml2 version %s is older than 2.6.32", xmlParserVersion);
    return xml_usable;
}

static void drop_report(void *, xmlErrorPtr) {}

// A schema text compiled on first use, once per process. Only addresses,
// so that the tables are ready before any code runs.
struct CompiledSchema {
    const char *text;
    const size_t *size; // NUL included
    std::once_flag once;
    xmlSchemaPtr schema;
};

static xmlSchemaPtr compiled(CompiledSchema &s)
{
    // A failed compile uses up the flag too: later calls get null again without another try.
    std::call_once(s.once, [&s] {
        // The size counts the closing NUL, which is not XML, so a size of 101 passes 100 bytes.
        xmlSchemaParserCtxtPtr pctxt = xmlSchemaNewMemParserCtxt(s.text, (int)(*s.size - 1));
        if (pctxt == nullptr)
            return;
        xmlSchemaSetParserStructuredErrors(pctxt, drop_report, nullptr);
        s.schema = xmlSchemaParse(pctxt);
        xmlSchemaFreeParserCtxt(pctxt);
    });
    return s.schema;
}

constinit static CompiledSchema config_schema{CfgXMLSchema, &CfgXMLSchemaSize, {}, nullptr};
constinit static CompiledSchema cctl_schema{CctlXMLSchema, &CctlXMLSchemaSize, {}, nullptr};

// The schema stays with the process and is shared by its parses; callers must not free it.
xmlSchemaPtr cfg_xml_schema(void) { return compiled(config_schema); }
xmlSchemaPtr cfg_cctl_schema(void) { return compiled(cctl_schema); }

// ---- Reports ------------------------------------------------------------------

void cfg_xml_report(void *ctx, xmlErrorPtr err)
{
    config_handle_t cfgh = (config_handle_t)ctx;
    // A null handle means silence, which well_formed_xml and plist_id rely on when they only probe
    // a text.
    if (cfgh == nullptr || err == nullptr || err->message == nullptr)
        return;
    int type = err->level == XML_ERR_WARNING ? CFG_MSG_WARNING : CFG_MSG_ERROR;
    if (err->line > 0)
        add_cfg_msg(cfgh, cfgh->ctx, type, "line %d: %s", err->line, err->message);
    else
        add_cfg_msg(cfgh, cfgh->ctx, type, "%s", err->message);
}

static void generic_to_handle(void *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void generic_to_handle(void *ctx, const char *fmt, ...)
{
    config_handle_t cfgh = (config_handle_t)ctx;
    if (cfgh == nullptr)
        return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "%s", text);
}

// libxml2 keeps these per thread; a scope changes only its own thread's.
CfgXmlErrorScope::CfgXmlErrorScope(config_handle_t cfgh)
    : generic_(xmlGenericError), generic_ctx_(xmlGenericErrorContext), structured_(xmlStructuredError),
      structured_ctx_(xmlStructuredErrorContext)
{
    // The members already hold the previous handlers, because initialisers run before the body;
    // they must be read before they are replaced here.
    xmlSetGenericErrorFunc(cfgh, (xmlGenericErrorFunc)generic_to_handle);
    xmlSetStructuredErrorFunc(cfgh, cfg_xml_report);
}

CfgXmlErrorScope::CfgXmlErrorScope(xmlGenericErrorFunc generic, void *ctx)
    : generic_(xmlGenericError), generic_ctx_(xmlGenericErrorContext), structured_(xmlStructuredError),
      structured_ctx_(xmlStructuredErrorContext)
{
    xmlSetGenericErrorFunc(ctx, generic);
    // libxml2 prefers a structured handler when one is set, so it is cleared to let reports reach
    // the generic one.
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

CfgXmlErrorScope::~CfgXmlErrorScope()
{
    // Scopes must end in reverse order on the thread that made them, or an outer scope's handlers
    // would be put back too late.
    xmlGenericError = generic_;
    xmlGenericErrorContext = generic_ctx_;
    xmlStructuredError = structured_;
    xmlStructuredErrorContext = structured_ctx_;
}

// ---- Parsing ------------------------------------------------------------------

// An entity declaration ends the parse before any reference to it can be
// expanded: configuration documents need none.
static void refuse_entity(void *ctx, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *)
{
    xmlParserCtxtPtr ctxt = (xmlParserCtxtPtr)ctx;
    // The mark tells a refused entity from an ordinary syntax error, since both can end in a null
    // document.
    ctxt->_private = (void *)1;
    xmlStopParser(ctxt);
}

xmlDocPtr cfg_xml_read(config_handle_t cfgh, const char *buf, size_t len, const char *url, int extra_options)
{
    // The length is checked before it is narrowed to int for the parser. A text of exactly the
    // limit is accepted.
    if (len > CFG_XML_MAX_INPUT) {
        if (cfgh != nullptr)
            add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "XML text is larger than %zu bytes", CFG_XML_MAX_INPUT);
        return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr)
        return nullptr;
    ctxt->sax->entityDecl = refuse_entity;
    ctxt->_private = nullptr;
    // No NOENT, DTDLOAD, DTDATTR, DTDVALID or XINCLUDE: nothing outside the
    // text is fetched and nothing in it is expanded.
    const int options = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_BIG_LINES | extra_options;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, buf, (int)len, url, nullptr, options);
    // Read before the context that holds the mark is freed.
    bool refused = ctxt->_private != nullptr;
    xmlFreeParserCtxt(ctxt);
    // Catches the declarations that did not stop the parse, such as ELEMENT or ATTLIST. A bare
    // DOCTYPE has a subset without children and passes.
    if (doc != nullptr && !refused && doc->intSubset != nullptr && doc->intSubset->children != nullptr)
        refused = true;
    if (refused) {
        if (cfgh != nullptr)
            add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Document type declarations are not accepted");
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// Returns 0, an errno value, 12 when memory runs out or 7 when the text is over the limit. The
// descriptor must be seekable, as reading starts from its beginning. On success the caller owns
// *buf and releases it with cfg_free; on failure *buf stays null.
int cfg_xml_slurp_fd(int fd, char **buf, size_t *len)
{
    *buf = nullptr;
    *len = 0;
    if (lseek(fd, 0, SEEK_SET) < 0)
        return errno;
    size_t cap = 64 * 1024, used = 0;
    // The extra byte keeps room for the closing NUL even when the text fills the buffer exactly.
    char *text = (char *)cfg_malloc(cap + 1);
    if (text == nullptr)
        return 12;
    for (;;) {
        if (used == cap) {
            if (cap > CFG_XML_MAX_INPUT) {
                cfg_free(text);
                return 7;
            }
            char *grown = (char *)cfg_realloc(text, cap * 2 + 1);
            if (grown == nullptr) {
                cfg_free(text);
                return 12;
            }
            text = grown;
            cap *= 2;
        }
        ssize_t n = read(fd, text + used, cap - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because releasing the buffer may change errno.
            int err = errno;
            cfg_free(text);
            return err;
        }
        if (n == 0)
            break;
        used += (size_t)n;
    }
    // The buffer doubles from 64 KiB and can end up larger than the limit, so the bytes really
    // read are checked again.
    if (used > CFG_XML_MAX_INPUT) {
        cfg_free(text);
        return 7;
    }
    text[used] = '\0';
    *buf = text;
    *len = used;
    return 0;
}

// The text is copied from libxml2's allocator into cfg_malloc's, so that the caller can release it
// with cfg_free like other buffers here. Null when dumping or copying fails.
char *cfg_xml_dump(xmlDocPtr doc)
{
    xmlChar *mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", 1);
    if (mem == nullptr)
        return nullptr;
    char *out = (char *)cfg_malloc((size_t)size + 1);
    if (out != nullptr) {
        memcpy(out, mem, (size_t)size);
        out[size] = '\0';
    }
    xmlFree(mem);
    return out;
}

// ---- Tree helpers -------------------------------------------------------------

const char *cfg_xml_name(const xmlNode *n) { return n != nullptr ? (const char *)n->name : ""; }

// Compares the local name only; the element's namespace plays no part.
bool cfg_xml_is(const xmlNode *n, const char *name)
{
    return n != nullptr && n->type == XML_ELEMENT_NODE && strcmp((const char *)n->name, name) == 0;
}

// Looks at direct children only. A null parent gives null, so lookups can be chained without a
// test between them.
xmlNodePtr cfg_xml_child(xmlNodePtr n, const char *name)
{
    for (xmlNodePtr c = n != nullptr ? n->children : nullptr; c != nullptr; c = c->next)
        if (cfg_xml_is(c, name))
            return c;
    return nullptr;
}
