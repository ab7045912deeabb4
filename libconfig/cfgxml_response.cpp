// The response document: the configuration of a handle with the result of
// its check, the actions a change requires and every message found.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgxml.h"
#include "libconfig/cfgxml_int.h"

#include <libxml/hash.h>
#include <libxml/valid.h>
#include <cstdio>
#include <cstring>

namespace {

// The msgIds of a document: a message may refer only to one of these.
void collect_ids(xmlNodePtr n, xmlHashTablePtr ids)
{
    // Siblings are walked by the loop and children by recursion, so stack depth grows with the
    // nesting of the document and not with its number of elements. Text and comment nodes are
    // skipped because they carry no attributes.
    for (; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        // The lookup takes only attributes without a namespace, which is how the schema declares
        // msgId. The returned string is a copy owned by this function.
        xmlChar *id = xmlGetNoNsProp(n, (const xmlChar *)"msgId");
        // The table keeps its own copy of the key, so id can be freed right after. The value 1 is
        // only a non-null marker that lets a later lookup tell present from absent. Adding an id a
        // second time fails and changes nothing, which is enough for a set.
        if (id != nullptr)
            (void)xmlHashAddEntry(ids, id, (void *)1);
        xmlFree(id);
        collect_ids(n->children, ids);
    }
}

// A message text as XML can carry it: bytes that are not UTF-8, and control
// characters other than tab and line breaks, become "?".
char *carriable_copy(const char *text)
{
    // Input and output keep the same length: a good sequence is copied whole and a bad byte
    // becomes exactly one "?". That is why n + 1 bytes are enough and why one index serves both
    // buffers. The caller releases the result with cfg_free; a failed allocation gives null.
    size_t n = strlen(text);
    char *out = (char *)cfg_malloc(n + 1);
    if (out == nullptr)
        return nullptr;
    size_t i = 0;
    while (i < n) {
        unsigned char c = (unsigned char)text[i];
        // The lead byte tells the length of the sequence: top bits 110 mean two bytes, 1110 three
        // and 11110 four. For 0xC3, shifting right by 5 gives 6, so len is 2. A stray continuation
        // byte such as 0x80 matches no case and gets 0, which marks it as bad.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Five zeroed bytes hold the longest sequence and the terminator that xmlCheckUTF8 needs.
        // A sequence cut off by the end of the text is not copied, so nothing is read past the
        // terminator of the input.
        char seq[5] = {};
        if (len > 0 && i + (size_t)len <= n)
            memcpy(seq, text + i, (size_t)len);
        // The length test is repeated because a cut-off sequence leaves seq empty, and
        // xmlCheckUTF8 accepts an empty string. The control character test looks at the first byte
        // alone, since lead bytes of longer sequences are all above 0x20.
        bool ok = len > 0 && i + (size_t)len <= n && xmlCheckUTF8((const unsigned char *)seq) != 0 &&
                  (c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
        if (ok) {
            memcpy(out + i, text + i, (size_t)len);
            i += (size_t)len;
        } else {
            // Only one byte is passed over, so the bytes after a bad lead byte get their own
            // chance. The bytes 0xC3 0x41 come out as "?A": the pair is no valid sequence, but the
            // second byte is a plain "A".
            out[i++] = '?';
        }
    }
    out[n] = '\0';
    return out;
}

// The four names are the ones the schema allows inside messages. A type without a case of its own
// is written as a warning, so an unexpected value still gives an element the schema knows.
const char *message_element(int type)
{
    switch (type) {
    case CFG_MSG_ERROR: return "error";
    case CFG_MSG_INFO: return "info";
    case CFG_MSG_DEBUG: return "debug";
    default: return "warning";
    }
}

// Builds the response inside the finished document, in the order the schema's sequence demands:
// result, then actions, then messages. The new nodes belong to the document and are freed with it.
// If the response node cannot be created, the document stays as it was.
void add_response(config_handle_t cfg, xmlNodePtr root)
{
    // The new elements share the root's namespace, because the schema requires qualified elements.
    // The namespace object stays the property of the document.
    xmlNsPtr ns = root->ns;
    xmlNodePtr response = xmlNewDocNode(root->doc, ns, (const xmlChar *)"response", nullptr);
    if (response == nullptr)
        return;
    // The schema wants response ahead of config, so the node is put before an existing config;
    // appending it would break that order. Without a config element it becomes the last child of
    // the root.
    xmlNodePtr config = cfg_xml_child(root, "config");
    if (config != nullptr)
        xmlAddPrevSibling(config, response);
    else
        xmlAddChild(root, response);

    // Only the error count decides the result: a handle with warnings and no errors still reports
    // "success". The schema also permits "warning" here, but this code does not write it.
    xmlNewTextChild(response, ns, (const xmlChar *)"result",
                    (const xmlChar *)(config_errors(cfg) == 0 ? "success" : "error"));

    // The table is indexed by action_type, so its order must follow the numeric values of the
    // ACTION_ constants, with slot 0 left without a name. A new action needs a slot here, a wider
    // range test below and a value in the schema's actionName type.
    static const char *const action_names[] = {nullptr, "mkfs", "unmount", "updatefs", "metadump"};
    xmlNodePtr actions = nullptr;
    cfg_action *a;
    SLIST_FOREACH(a, &cfg->cfg_actions, action_link) {
        // The test comes before the table is indexed and before the actions element is made, so a
        // type outside the range neither reads past the table nor leaves an empty element behind.
        if (a->action_type < ACTION_MKFS || a->action_type > ACTION_METADUMP)
            continue;
        // The element is created with the first action that is written. If there is none, it is
        // absent altogether, which the schema allows.
        if (actions == nullptr)
            actions = xmlNewChild(response, ns, (const xmlChar *)"actions", nullptr);
        xmlNodePtr n = xmlNewTextChild(actions, ns, (const xmlChar *)"action",
                                       (const xmlChar *)action_names[a->action_type]);
        // Room for any 32-bit int: "-2147483648" takes 11 characters and the terminator.
        char order[24];
        snprintf(order, sizeof order, "%d", a->action_order);
        xmlNewProp(n, (const xmlChar *)"order", (const xmlChar *)order);
    }

    // Unlike actions, this element is written even when there are no messages; the schema accepts
    // it empty.
    xmlNodePtr messages = xmlNewChild(response, ns, (const xmlChar *)"messages", nullptr);
    // The ids are gathered once, before the loop, so that each message needs a table lookup and
    // not a walk of the tree. The response nodes added so far carry no msgId, so they do not
    // affect the set. If the table cannot be created, messages are still written, only without
    // ref.
    xmlHashTablePtr ids = xmlHashCreate(0);
    collect_ids(root, ids);
    cfg_msg_t *m;
    TAILQ_FOREACH(m, &cfg->cfg_global_msgs, ce_link) {
        // libxml2 expects its strings in UTF-8, while a message may quote arbitrary bytes from a
        // configuration. If the copy cannot be allocated, the message keeps its element and its
        // kind but has empty text.
        char *text = carriable_copy(m->ce_msg);
        // xmlNewTextChild escapes markup characters, so a message containing "&" or "<" stays
        // text; xmlNewChild would treat "&" as the start of an entity reference. The text is
        // copied into the node, so the buffer can be freed on the next line.
        xmlNodePtr n = xmlNewTextChild(messages, ns, (const xmlChar *)message_element(m->ce_type),
                                       (const xmlChar *)(text != nullptr ? text : ""));
        cfg_free(text);
        // A message without a context belongs to no particular element and is left with its text
        // alone.
        const config_context *ctx = m->ctx;
        if (n == nullptr || ctx == nullptr)
            continue;
        // A reference to an element the document does not hold would make
        // the document invalid; it is left out.
        if (ctx->id[0] != '\0' && ids != nullptr && xmlHashLookup(ids, (const xmlChar *)ctx->id) != nullptr)
            xmlNewProp(n, (const xmlChar *)"ref", (const xmlChar *)ctx->id);
        // The schema types attributeName as NMTOKEN, so a name that does not fit is dropped and
        // the message kept. xmlValidateNMToken returns 0 for a valid token, and its second
        // argument 0 forbids surrounding spaces: "stripeBreadth" is written, "stripe breadth" is
        // not.
        if (ctx->attr[0] != '\0' && xmlValidateNMToken((const xmlChar *)ctx->attr, 0) == 0)
            xmlNewProp(n, (const xmlChar *)"attributeName", (const xmlChar *)ctx->attr);
    }
    // No deallocator is passed because the stored values are the marker 1 and not heap memory. The
    // table frees its own key copies.
    xmlHashFree(ids, nullptr);
}

}  // namespace

// Builds the document, adds the response, then turns the tree into text; the response must be in
// place before the dump or it would be missing from the output. The output pointer is cleared
// first, so a caller sees null when no document or root came out. msgstr itself must not be null
// here; emit_message_buffer checks that for its callers.
void emit_xml_message_buffer(config_handle_t cfg, char **msgstr)
{
    *msgstr = nullptr;
    // The pointer starts as null because the result of the build is ignored: whether a document
    // with a root element exists is what decides if a response is written.
    xmlDocPtr doc = nullptr;
    (void)cfg_xml_build(cfg, &doc);
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root != nullptr) {
        // The response is added even when the handle holds errors, since reporting them is its
        // purpose.
        add_response(cfg, root);
        *msgstr = cfg_xml_dump(doc);
    }
    // This releases the whole tree, the response nodes included, and runs on the path without a
    // document too, as xmlFreeDoc accepts null.
    xmlFreeDoc(doc);
}

// Chooses the writer by format and leaves the setting of *msgstr to it. A null msgstr makes the
// call do nothing. An unknown format prints a line to standard output and leaves *msgstr
// untouched, so a caller should set it to null beforehand if it tests it afterwards.
void emit_message_buffer(config_handle_t cfg, char **msgstr, int msgfmt)
{
    if (msgstr == nullptr)
        return;
    switch (msgfmt) {
    case CFG_MSGFMT_TEXT: emit_ascii_message_buffer(cfg, msgstr); break;
    case CFG_MSGFMT_XML: emit_xml_message_buffer(cfg, msgstr); break;
    default: printf("Unknown message format: %d\n", msgfmt); break;
    }
}
