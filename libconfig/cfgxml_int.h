// Private to the XML format: libxml2 set-up, safe parsing, the compiled
// schema, error routing, and the table of global elements that the reader
// and the writer share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>
#include "libconfig/cfgmodel.h"

// ---- libxml2 ------------------------------------------------------------------

// Sets libxml2 up on the first call of the process and checks its version;
// false, with an error on the handle (when given), when it is too old.
bool cfg_xml_ready(config_handle_t cfgh);
// The configuration schema and the client-control schema, each compiled on
// first use; null when it did not compile. Validation contexts made from
// them are per call.
xmlSchemaPtr cfg_xml_schema(void);
xmlSchemaPtr cfg_cctl_schema(void);

// Routes libxml2's reports on this thread to the handle (error and warning
// messages with the handle's current context), or drops them when the
// handle is null; the previous routing comes back when the scope ends.
class CfgXmlErrorScope {
public:
    explicit CfgXmlErrorScope(config_handle_t cfgh);
    // Reports on this thread to one generic function (formatted texts).
    CfgXmlErrorScope(xmlGenericErrorFunc generic, void *ctx);
    ~CfgXmlErrorScope();
    CfgXmlErrorScope(const CfgXmlErrorScope &) = delete;
    CfgXmlErrorScope &operator=(const CfgXmlErrorScope &) = delete;

private:
    xmlGenericErrorFunc generic_;
    void *generic_ctx_;
    xmlStructuredErrorFunc structured_;
    void *structured_ctx_;
};
// The structured report of libxml2 as a message on the handle (null: dropped).
void cfg_xml_report(void *cfgh, xmlErrorPtr err);

// Parses a text with network access, entity substitution, DTD loading and
// XInclude off. A text over CFG_XML_MAX_INPUT bytes and a document type
// declaration that declares anything are refused (with an error on the
// handle, when given); libxml2's own reports go where the current
// CfgXmlErrorScope sends them. Null when the text is not a well-formed
// document or is refused.
xmlDocPtr cfg_xml_read(config_handle_t cfgh, const char *buf, size_t len, const char *url, int extra_options);
// The whole content of a descriptor from its start: 0; 7 when it holds more
// than CFG_XML_MAX_INPUT bytes; an errno. *buf is terminated, cfg_malloc'ed.
int cfg_xml_slurp_fd(int fd, char **buf, size_t *len);
// A document as indented text in a new cfg_malloc'ed string; null when no
// text could be made.
char *cfg_xml_dump(xmlDocPtr doc);

// The document tree of a handle (null only when libxml2 cannot be used or
// memory runs out): 0; 12 when an element could not be made; 22 when a text
// of the handle cannot be carried by XML and was left out (a message names it).
int cfg_xml_build(config_handle_t cfgh, xmlDocPtr *doc);

// The handle's document rendered as text into a new string: 0, the
// failure of cfg_xml_build (nothing handed out), or 12 when render gives none.
int cfg_xml_write(char **buf, config_handle_t cfgh, char *(*render)(xmlDocPtr));

// Text helpers over libxml2's strings.
const char *cfg_xml_name(const xmlNode *n);
bool cfg_xml_is(const xmlNode *n, const char *name);
// The first child element of that name, or null.
xmlNodePtr cfg_xml_child(xmlNodePtr n, const char *name);

// ---- Globals ------------------------------------------------------------------

// How the reader converts a global's text, and how the writer spells it.
enum xml_read_kind : uint8_t {
    XR_BOOL, XR_DEC, XR_HEX, XR_OCT, XR_TEXT, XR_STRATEGY, XR_HATYPE, XR_VISTREL, XR_IGNORE,
};
enum xml_write_kind : uint8_t {
    XW_NONE, XW_BOOL, XW_DEC, XW_SIGNED, XW_SCALED, XW_HEX, XW_OCT, XW_TEXT, XW_STRATEGY, XW_HATYPE, XW_VISTREL,
    XW_EXTENTS,
};

typedef struct xml_global {
    const char *name;       // element name
    int key;                // 0: stores nothing
    xml_read_kind read;
    xml_write_kind write;   // XW_NONE: not written
    uint8_t units;          // the reader's unit for the value
} xml_global;

// In the writer's order.
extern const xml_global xml_globals[];
extern const size_t xml_global_count;
const xml_global *xml_global_by_name(const char *name);

// Converting texts of the schema's simple types.
// A decimal text: signed when it begins with "-", else unsigned; both
// saturate. Surrounding white space is ignored.
uint64_t cfg_xml_decimal(const char *text);
// The low 32 bits of a hexadecimal text of any length.
uint64_t cfg_xml_hex32(const char *text);
uint64_t cfg_xml_octal(const char *text);
