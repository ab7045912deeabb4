// The XML configuration format: a document "<fsname>.cfgx" in the
// configuration directory, checked against the schema the library carries
// (CfgXMLSchema) and read and written through libxml2; its property-list
// variant "<fsname>.cfgp" (provided, not registered); the built-in template;
// and the response document that carries a configuration with the result,
// the required actions and the messages of a check.
//
// libxml2 is set up once per process and never torn down here: other threads
// of the process may use it. Input is parsed with network access, entity
// substitution, DTD loading and XInclude off; a document whose type
// declaration declares anything of its own is refused, and a text larger
// than CFG_XML_MAX_INPUT bytes is refused before it is parsed.
//
// Every finding is a message on the handle (cfgmsg.h). Texts handed out are
// allocated with cfg_malloc; callers release them with cfg_free.
#pragma once
#include <cstddef>
#include <libxml/tree.h>
#include "libconfig/cfgmodel.h"

// Namespace of every element of the configuration and response documents.
#define CFG_XML_NAMESPACE "http://www.quelvorn.example/qvfs"

// Largest configuration, property-list or response text read.
constexpr size_t CFG_XML_MAX_INPUT = 16u << 20;

// The schema text, NUL included in its size.
extern const char CfgXMLSchema[];
extern const size_t CfgXMLSchemaSize;
// The template tools offer as a starting point.
extern const char CfgFSPreferred[];

extern const struct parse_fxns xml_fxns;
extern const struct parse_fxns plist_fxns;

// ---- Identification and names -----------------------------------------------

// 1 claims the file: a name ending in ".cfgx", content (descriptor, else
// text) that is well-formed XML, or content whose first non-blank character
// among its first 128 bytes is "<". 0 otherwise, also without descriptor
// and text, or when the descriptor cannot be positioned or read.
int xml_id(const char *name, int fd, const char *buf);
// 1 for a name ending in ".cfgp" or content whose root element is "plist".
int plist_id(const char *name, int fd, const char *buf);
// The first-character test of xml_id alone.
int looks_like_xml(int fd, const char *buf);
// 1 when the text parses as a well-formed document (errors not reported).
int well_formed_xml(const char *buf, size_t len);
// "<config dir>/<fsname>.cfgx" / ".cfgp"; the length the full text needs.
int xml_filename(const char *fsname, char *path, int size);
int plist_filename(const char *fsname, char *path, int size);
// "<fsname>.cfgx.<YYYY-MM-DD_hh-mm-ss>" / ".cfgp." of the local time.
int xml_backup_filename(const char *fsname, char *path, int size);
int plist_backup_filename(const char *fsname, char *path, int size);

// ---- Reading ------------------------------------------------------------------

int xml_setup_defaults(config_handle_t cfgh);
// 0 when the document was read, checked against the schema and extracted;
// -1 otherwise (the reasons are messages). Take the library lock.
int parse_xml_file(int fd, config_handle_t cfgh);
int parse_plist_file(int fd, config_handle_t cfgh);
// AllocSessionReservation on without a size: the size becomes 1 GiB.
int xml_post_parse(int fd, config_handle_t cfgh);
// One global setting by its element name and its text, converted as the
// reader converts it into the handle's current context. A name the reader
// passes over sets nothing; a value it cannot take is an error message.
void process_global(config_handle_t h, const char *name, const char *value);

// 1 for "yes"/"true" (any case), "1", "up"; 0 for "no"/"false", "0", "down"
// and anything else. Surrounding white space is ignored, as the schema does.
int xml_bool(const char *val);
// 0 HaUnmonitored, 1 HaShared, 2 HaManaged, 3 HaUnmanaged (any case); -1.
int translate_hafstype_string(const char *val);
// Compares "major.minor" texts part by part as byte strings (each part at
// most 9 characters); below, equal to or above 0.
int cmpXmlVersions(const char *cfgVer, const char *curVer);
// Error and warning messages with the handle's current context.
void handle_error(config_handle_t cfgh, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void handle_warning(config_handle_t cfgh, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void handle_msg(config_handle_t cfgh, int type, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Copies in to out with the double quote, "<", ">" and "&" written as
// entity references; out must hold six times the length of in, plus one.
void cleanup_xml(const char *in, char *out);

// ---- Writing ------------------------------------------------------------------

// The document tree of a handle; null when no tree could be made. The
// caller frees it with xmlFreeDoc.
void dump_xml(config_handle_t cfgh, xmlDocPtr *doc);
// 0 and the indented text of the handle's document; 12 when memory runs
// out; 22 when a text of the handle cannot be carried by XML (a message
// names it). Nothing is handed out on failure.
int xml_write_to_buf(char **buf, config_handle_t cfgh);
// 0, or the failure of rendering or of the write (with a message).
int xml_write_to_fd(int fd, config_handle_t cfgh);
// 0 and the text indented anew; 0 and no text when it does not parse.
int xml_reformat_buffer(char **outbuf, const char *inbuf, config_handle_t cfgh);
// 0 and a copy of the template text, or 12.
int xml_config_template(char **buf, config_handle_t cfgh);

// ---- Property-list variant ----------------------------------------------------

// A new property-list document for a configuration document, or null.
xmlDocPtr configDocToPlistDoc(xmlDocPtr doc);
// The configuration document of a property-list document, or null after a
// message on the handle (when one is given).
xmlDocPtr plistDocToConfigDoc(config_handle_t cfgh, xmlDocPtr plist);
int plist_write_to_buf(char **buf, config_handle_t cfgh);
int plist_write_to_fd(int fd, config_handle_t cfgh);
int plist_config_template(char **buf, config_handle_t cfgh);

// ---- Response document --------------------------------------------------------

enum { CFG_MSGFMT_XML = 1, CFG_MSGFMT_TEXT = 2 };
// Renders the collected messages into a new string: CFG_MSGFMT_TEXT as
// prefixed lines, CFG_MSGFMT_XML as the response document. Another format
// prints "Unknown message format: %d\n" and leaves *msgstr as it was; a
// null msgstr does nothing.
void emit_message_buffer(config_handle_t cfg, char **msgstr, int msgfmt);
// The configuration document with a response element before its config:
// the result, the required actions and every message in the order added.
// *msgstr is null when no text could be made.
void emit_xml_message_buffer(config_handle_t cfg, char **msgstr);
