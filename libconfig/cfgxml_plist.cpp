// The property-list variant of the configuration document, both ways.
//
// Every element becomes a dict: "_properties" holds its attributes (and its
// default namespace as "xmlns"), "_simple_value" its text when it also has
// attributes, and each child element stands under its own name. Elements
// that hold a list of one kind of child ("containers") carry the children's
// name in "_element_names" and the children in the array "_elements".
// Children that repeat inside an element that is not a container are
// gathered into one array under a key of their own, so that no dict holds a
// key twice (property-list readers keep only the last of equal keys).
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgxml.h"
#include "libconfig/cfgxml_int.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Containers and the name of their children.
static const struct {
    const char *container;
    // Matched by name alone, whatever the parent, when a document is written. Reading back uses
    // the name stored in "_element_names" instead of this table.
    const char *child;
} qvfs_schema_tweaks[] = {
    {"stripeGroups", "stripeGroup"},
    {"affinities", "affinity"},
    {"unusedDisks", "disk"},
    {"diskTypes", "diskType"},
};

// Repeating children of other elements and the key of their array.
static const struct {
    const char *parent;
    const char *child;
    // Used in both directions, so a key must stand for one child name within its parent. It must
    // also differ from the names of the parent's other children, or reading back would take their
    // value for an array.
    const char *key;
} qvfs_list_children[] = {
    {"stripeGroup", "disk", "disks"},
    {"autoAffinities", "autoAffinity", "autoAffinityList"},
    {"autoAffinities", "noAffinity", "noAffinityList"},
    {"autoAffinity", "extension", "extensions"},
    {"noAffinity", "extension", "extensions"},
};

// Plist editors keep dict keys sorted; the schema wants the children of
// config in this order. Others follow in document order.
static const char *const qvfs_config_sequence[] = {
    "globals", "diskTypes", "autoAffinities", "unusedDisks", "stripeGroups", "auxData",
};

static const char *container_child(const char *name)
{
    for (const auto &t : qvfs_schema_tweaks)
        if (strcmp(t.container, name) == 0)
            return t.child;
    return nullptr;
}

// Writing direction: ("stripeGroup", "disk") gives "disks". Null means that the child goes under
// its own name.
static const char *list_key(const char *parent, const char *child)
{
    for (const auto &l : qvfs_list_children)
        if (strcmp(l.parent, parent) == 0 && strcmp(l.child, child) == 0)
            return l.key;
    return nullptr;
}

// Reading direction, the inverse of list_key: ("stripeGroup", "disks") gives "disk".
static const char *list_child(const char *parent, const char *key)
{
    for (const auto &l : qvfs_list_children)
        if (strcmp(l.parent, parent) == 0 && strcmp(l.key, key) == 0)
            return l.child;
    return nullptr;
}

// ---- Configuration document to property list ----------------------------------

namespace {

xmlNodePtr add(xmlNodePtr parent, const char *name, const char *text = nullptr)
{
    // xmlNewTextChild escapes characters such as & and <, which xmlNewChild would take as markup,
    // so raw text can be passed in.
    return xmlNewTextChild(parent, nullptr, (const xmlChar *)name, (const xmlChar *)text);
}

void add_string(xmlNodePtr dict, const char *key, const char *value)
{
    add(dict, "key", key);
    add(dict, "string", value != nullptr ? value : "");
}

bool has_element_children(xmlNodePtr n)
{
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            return true;
    return false;
}

// A namespace declaration counts as well: an element with nothing but an xmlns must still become a
// dict, or the namespace would be lost.
bool has_properties(xmlNodePtr n) { return n->properties != nullptr || n->nsDef != nullptr; }

void add_properties(xmlNodePtr dict, xmlNodePtr n)
{
    add(dict, "key", "_properties");
    xmlNodePtr props = add(dict, "dict");
    // Only the default namespace is kept; prefixed declarations are passed over.
    for (xmlNsPtr ns = n->nsDef; ns != nullptr; ns = ns->next)
        if (ns->prefix == nullptr)
            add_string(props, "xmlns", (const char *)ns->href);
    for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
        xmlChar *v = xmlNodeGetContent((xmlNodePtr)a);
        add_string(props, (const char *)a->name, (const char *)v);
        xmlFree(v);
    }
}

// Declared ahead because addDictForNode and add_value call each other down the tree.
void add_value(xmlNodePtr parent, xmlNodePtr n);

void addDictForNode(xmlNodePtr parent, xmlNodePtr n)
{
    xmlNodePtr dict = add(parent, "dict");
    if (has_properties(n))
        add_properties(dict, n);
    // A leaf ends here: <a b="1">t</a> gives _properties with b = 1 and _simple_value = t. Empty
    // text leaves _simple_value out, and set_text likewise adds nothing for an empty string.
    if (!has_element_children(n)) {
        xmlChar *text = xmlNodeGetContent(n);
        if (text != nullptr && text[0] != '\0')
            add_string(dict, "_simple_value", (const char *)text);
        xmlFree(text);
        return;
    }
    // The arrays of repeating children, made on the first of each kind.
    struct {
        const char *key;
        // No parent in qvfs_list_children has more than two keys, so four slots are enough. A
        // parent given more than four would need a longer array, as children without a slot are
        // not written.
        xmlNodePtr array;
    } lists[4] = {};
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
        // Text between child elements, normally indentation, is not carried over.
        if (c->type != XML_ELEMENT_NODE)
            continue;
        const char *key = list_key((const char *)n->name, (const char *)c->name);
        if (key == nullptr) {
            add(dict, "key", (const char *)c->name);
            add_value(dict, c);
            continue;
        }
        xmlNodePtr array = nullptr;
        // Slots fill from the front. The first disk of a stripeGroup claims slot 0 and writes the
        // key "disks" with an empty array; the next disk matches slot 0 and joins it. Order is
        // kept within one kind, but not between autoAffinity and noAffinity when they alternate.
        for (auto &l : lists) {
            if (l.key == nullptr) {
                l.key = key;
                add(dict, "key", key);
                l.array = add(dict, "array");
            }
            if (strcmp(l.key, key) == 0) {
                array = l.array;
                break;
            }
        }
        if (array != nullptr)
            add_value(array, c);
    }
}

// The value standing for one element inside a dict or an array.
void add_value(xmlNodePtr parent, xmlNodePtr n)
{
    // Containers are tested first, so that an empty one without attributes still gets its
    // "_elements" array instead of becoming an empty string.
    const char *child = container_child((const char *)n->name);
    if (child != nullptr) {
        xmlNodePtr dict = add(parent, "dict");
        if (has_properties(n))
            add_properties(dict, n);
        add_string(dict, "_element_names", child);
        add(dict, "key", "_elements");
        xmlNodePtr array = add(dict, "array");
        for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            // "_element_names" holds a single name, so a child of another name has no place in the
            // array. It is reported on stderr, as no handle reaches this point, and left out.
            if (strcmp((const char *)c->name, child) != 0) {
                fprintf(stderr, "Unexpected node name '%s' encountered in container node '%s'\n",
                        (const char *)c->name, (const char *)n->name);
                continue;
            }
            add_value(array, c);
        }
    } else if (has_element_children(n) || has_properties(n)) {
        addDictForNode(parent, n);
    } else {
        xmlChar *text = xmlNodeGetContent(n);
        add(parent, "string", text != nullptr ? (const char *)text : "");
        xmlFree(text);
    }
}

}  // namespace

// Builds a new document that the caller frees; the input is only read. Null when the input has no
// root or memory runs out.
xmlDocPtr configDocToPlistDoc(xmlDocPtr doc)
{
    xmlNodePtr top = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (top == nullptr)
        return nullptr;
    xmlDocPtr out = xmlNewDoc((const xmlChar *)"1.0");
    xmlNodePtr plist = out != nullptr ? xmlNewDocNode(out, nullptr, (const xmlChar *)"plist", nullptr) : nullptr;
    if (plist == nullptr) {
        xmlFreeDoc(out);
        return nullptr;
    }
    xmlDocSetRootElement(out, plist);
    xmlNewProp(plist, (const xmlChar *)"version", (const xmlChar *)"1.0");
    // The top element is always a dict, and its own name is not recorded; plistDocToConfigDoc puts
    // "configDoc" back in its place.
    addDictForNode(plist, top);
    return out;
}

// ---- Property list to configuration document ----------------------------------

namespace {

struct converter {
    config_handle_t h;
    // Set by the first failure, even without a handle, so that later ones add no further message.
    bool failed;
};

// The first reason a conversion stops, as an error on the handle.
void fail(converter &cv, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(converter &cv, const char *fmt, ...)
{
    if (cv.h != nullptr && !cv.failed) {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        add_cfg_msg(cv.h, cv.h->ctx, CFG_MSG_ERROR, "%s", text);
    }
    cv.failed = true;
}

xmlNodePtr next_element(xmlNodePtr n)
{
    while (n != nullptr && n->type != XML_ELEMENT_NODE)
        n = n->next;
    return n;
}

// The key/value pairs of a dict in order; false when a key has no value.
template <class Fn> bool walkDictInOrder(converter &cv, xmlNodePtr dict, Fn fn)
{
    // Keys and values are siblings that take turns; next_element skips the white space and
    // comments between them. The callback may stop the walk by returning false, which is passed on
    // to the caller.
    for (xmlNodePtr k = next_element(dict->children); k != nullptr;) {
        xmlNodePtr v = next_element(k->next);
        // A lone <key> is reported as lacking a value; any other element where a key is due, as
        // lacking a key.
        if (!cfg_xml_is(k, "key") || v == nullptr) {
            fail(cv, "Property list dict entry without %s", cfg_xml_is(k, "key") ? "a value" : "a key");
            return false;
        }
        // The key text lives only for the callback; one that needs it longer must copy it.
        xmlChar *key = xmlNodeGetContent(k);
        bool go = fn((const char *)(key != nullptr ? key : (const xmlChar *)""), v);
        xmlFree(key);
        if (!go)
            return false;
        k = next_element(v->next);
    }
    return true;
}

xmlNodePtr new_element(xmlNodePtr parent, const char *name)
{
    // The child takes the parent's namespace, which therefore has to be settled before children
    // are made.
    return xmlNewChild(parent, parent->ns, (const xmlChar *)name, nullptr);
}

void set_text(xmlNodePtr n, xmlNodePtr string)
{
    xmlChar *text = xmlNodeGetContent(string);
    // xmlNodeAddContent takes raw characters, so an & from the property list stays one character
    // and is escaped when the document is written out.
    if (text != nullptr && text[0] != '\0')
        xmlNodeAddContent(n, text);
    xmlFree(text);
}

bool extractNodeFromDict(converter &cv, xmlNodePtr node, xmlNodePtr dict);

// A child element from one value: a dict builds it, a string is its text.
bool extractChild(converter &cv, xmlNodePtr parent, const char *name, xmlNodePtr value)
{
    // The child is attached before it is filled. After a failure the half-built tree is released
    // as a whole by plistDocToConfigDoc.
    xmlNodePtr child = new_element(parent, name);
    if (child == nullptr) {
        fail(cv, "Unable to allocate memory for element %s", name);
        return false;
    }
    if (cfg_xml_is(value, "dict"))
        return extractNodeFromDict(cv, child, value);
    if (cfg_xml_is(value, "string")) {
        set_text(child, value);
        return true;
    }
    fail(cv, "Unexpected property list value '%s' for '%s'", cfg_xml_name(value), name);
    return false;
}

bool extractArrayFromDict(converter &cv, xmlNodePtr parent, const char *name, xmlNodePtr array)
{
    if (!cfg_xml_is(array, "array")) {
        fail(cv, "Property list value of '%s' is not an array", name);
        return false;
    }
    // Makes one element of the same name per entry, in array order; an empty array makes none.
    for (xmlNodePtr v = next_element(array->children); v != nullptr; v = next_element(v->next))
        if (!extractChild(cv, parent, name, v))
            return false;
    return true;
}

bool handleProperty(converter &cv, xmlNodePtr node, const char *key, xmlNodePtr value)
{
    if (!cfg_xml_is(value, "string")) {
        fail(cv, "Property '%s' is not a string", key);
        return false;
    }
    xmlChar *text = xmlNodeGetContent(value);
    if (strcmp(key, "xmlns") == 0) {
        // A null prefix makes it the default namespace. Declaring it does not put the node in it,
        // hence the xmlSetNs.
        xmlNsPtr ns = xmlNewNs(node, text, nullptr);
        if (ns != nullptr)
            xmlSetNs(node, ns);
    } else {
        xmlSetProp(node, (const xmlChar *)key, text != nullptr ? text : (const xmlChar *)"");
    }
    xmlFree(text);
    return true;
}

// The attributes and namespace first, so that every child is made in it.
bool handleFirstPass(converter &cv, xmlNodePtr node, xmlNodePtr dict)
{
    // A pass of its own is needed because "_properties" may stand anywhere in the dict: children
    // made before its xmlns was seen would be left outside the namespace.
    return walkDictInOrder(cv, dict, [&](const char *key, xmlNodePtr value) {
        if (strcmp(key, "_properties") != 0)
            return true;
        if (!cfg_xml_is(value, "dict")) {
            fail(cv, "Property list _properties of %s is not a dict", cfg_xml_name(node));
            return false;
        }
        return walkDictInOrder(cv, value, [&](const char *k, xmlNodePtr v) { return handleProperty(cv, node, k, v); });
    });
}

// Builds text and children. "_element_names" and "_elements" are only noted during the walk and
// used after it, so they may come in either order.
bool handleSecondPass(converter &cv, xmlNodePtr node, xmlNodePtr dict)
{
    xmlChar *names = nullptr;
    xmlNodePtr elements = nullptr;
    bool ok = walkDictInOrder(cv, dict, [&](const char *key, xmlNodePtr value) {
        // Already handled by the first pass; without this test it would become a child element of
        // that name.
        if (strcmp(key, "_properties") == 0)
            return true;
        if (strcmp(key, "_simple_value") == 0) {
            set_text(node, value);
            return true;
        }
        if (strcmp(key, "_element_names") == 0) {
            // If the key is repeated the last value counts, and the earlier copy is released.
            xmlFree(names);
            names = xmlNodeGetContent(value);
            return true;
        }
        if (strcmp(key, "_elements") == 0) {
            elements = value;
            return true;
        }
        // List keys are tried before plain names: "disks" in a stripeGroup makes several disk
        // elements, while an unlisted key is itself the name of one child.
        if (const char *child = list_child((const char *)node->name, key))
            return extractArrayFromDict(cv, node, child, value);
        return extractChild(cv, node, key, value);
    });
    // Either key is useless without the other: names alone have no children, and elements alone
    // have no name.
    if (ok && (names != nullptr) != (elements != nullptr)) {
        fail(cv, "Property list element %s has only one of _element_names and _elements", cfg_xml_name(node));
        ok = false;
    }
    if (ok && names != nullptr)
        ok = extractArrayFromDict(cv, node, (const char *)names, elements);
    xmlFree(names);
    return ok;
}

// The children of config in the order the schema wants.
void reorder_config(xmlNodePtr config)
{
    xmlNodePtr ordered[64];
    size_t n = 0;
    // Children are collected before they are moved, since moving changes the links this loop
    // follows. Going by name first puts them in schema order; equal names keep document order.
    for (const char *name : qvfs_config_sequence)
        for (xmlNodePtr c = config->children; c != nullptr && n < 64; c = c->next)
            if (cfg_xml_is(c, name))
                ordered[n++] = c;
    // Goes backwards because each element is put at the very front. From diskTypes, globals the
    // list is globals, diskTypes; diskTypes is moved first, then globals in front of it.
    for (size_t i = n; i-- > 0;) {
        xmlUnlinkNode(ordered[i]);
        // Before the first child keeps others after them, in their order.
        if (config->children != nullptr)
            xmlAddPrevSibling(config->children, ordered[i]);
        else
            xmlAddChild(config, ordered[i]);
    }
}

bool extractNodeFromDict(converter &cv, xmlNodePtr node, xmlNodePtr dict)
{
    // The second pass depends on the namespace set by the first, so the order matters and a failed
    // first pass skips it.
    if (!handleFirstPass(cv, node, dict) || !handleSecondPass(cv, node, dict))
        return false;
    if (cfg_xml_is(node, "config"))
        reorder_config(node);
    return true;
}

}  // namespace

// Returns a new document owned by the caller, who also keeps the property list and frees it. Null
// after a message on the handle, if there is one.
xmlDocPtr plistDocToConfigDoc(config_handle_t cfgh, xmlDocPtr plist)
{
    converter cv = {cfgh, false};
    xmlNodePtr root = plist != nullptr ? xmlDocGetRootElement(plist) : nullptr;
    xmlNodePtr dict = root != nullptr ? next_element(root->children) : nullptr;
    if (!cfg_xml_is(root, "plist") || !cfg_xml_is(dict, "dict")) {
        fail(cv, "Not a property list of a configuration");
        return nullptr;
    }
    xmlDocPtr out = xmlNewDoc((const xmlChar *)"1.0");
    // The top element's name is fixed here because the property list does not carry it; its
    // attributes and namespace come from the outer dict.
    xmlNodePtr top = out != nullptr ? xmlNewDocNode(out, nullptr, (const xmlChar *)"configDoc", nullptr) : nullptr;
    if (top == nullptr) {
        xmlFreeDoc(out);
        fail(cv, "General parsing error getting memory");
        return nullptr;
    }
    xmlDocSetRootElement(out, top);
    if (!extractNodeFromDict(cv, top, dict)) {
        xmlFreeDoc(out);
        return nullptr;
    }
    return out;
}

// ---- Members ------------------------------------------------------------------

static char *plist_text(xmlDocPtr doc)
{
    // Both a failed conversion and a failed dump give null. The temporary property list is freed
    // here, while doc stays with the caller.
    xmlDocPtr plist = configDocToPlistDoc(doc);
    char *text = plist != nullptr ? cfg_xml_dump(plist) : nullptr;
    xmlFreeDoc(plist);
    return text;
}

int plist_write_to_buf(char **buf, config_handle_t cfgh) { return cfg_xml_write(buf, cfgh, plist_text); }

int plist_write_to_fd(int fd, config_handle_t cfgh) { return cfg_write_rendered(fd, cfgh, plist_write_to_buf); }

// Parses the built-in XML template like any input and converts it, so the property-list template
// cannot drift from the XML one. Returns 12 for each kind of failure, with *buf null.
int plist_config_template(char **buf, config_handle_t cfgh)
{
    *buf = nullptr;
    if (!cfg_xml_ready(cfgh))
        return 12;
    CfgXmlErrorScope route(cfgh);
    xmlDocPtr doc = cfg_xml_read(cfgh, CfgFSPreferred, strlen(CfgFSPreferred), nullptr, XML_PARSE_NOBLANKS);
    *buf = doc != nullptr ? plist_text(doc) : nullptr;
    xmlFreeDoc(doc);
    return *buf != nullptr ? 0 : 12;
}

// Defaults, post-parse step and reformatting are the XML format's own functions; identification,
// names, template, parse and writing are the property list's.
const struct parse_fxns plist_fxns = {
    plist_id, plist_filename, plist_config_template, plist_backup_filename, xml_setup_defaults, nullptr,
    parse_plist_file, xml_post_parse, plist_write_to_fd, plist_write_to_buf, xml_reformat_buffer,
};
