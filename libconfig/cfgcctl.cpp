// The client-control file into the name server's control tables: the read
// with its schema check, the extraction, and the table steps it is made of.
#include "libconfig/cfgcctl.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libconfig/cfgalloc.h"
#include "libconfig/cfgxml_int.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrnet.h"

// Names are compared with case. cc_add_control takes rootDir before it searches this table, and
// extract_controls takes globalSuperUser before it calls cc_add_control.
const ctl_map_t nss_ctl_map[] = {
    {"deny", CCTL_DENY},
    {"full", CCTL_FULL},
    {"mountSanClient", CCTL_MOUNT_SAN_CLIENT},
    {"mountZiveClient", CCTL_MOUNT_ZIVE_CLIENT},
    {"mountZiveServer", CCTL_MOUNT_ZIVE_SERVER},
    {"mountReadOnly", CCTL_READONLY},
    {"qvfsAdmin", CCTL_QVFS_ADMIN},
    {"qvfsAdminConnect", CCTL_QVFS_ADMIN_CONNECT},
    {"globalSuperUser", CCTL_GLOBAL_SUPER_USER},
    {"takeOwnership", CCTL_TAKE_OWNERSHIP},
    {"exec", CCTL_EXEC},
    {"suid", CCTL_SETID},
    {"rootDir", CCTL_ROOT_DIR},
    {"fsmServer", CCTL_FSM_SERVER},
};
const size_t nss_ctl_map_count = sizeof nss_ctl_map / sizeof nss_ctl_map[0];

// ---- Reports ------------------------------------------------------------------

// One report: to the line writer (at a level, after a prefix, without the
// trailing blanks a line writer does not take) when one is installed, else
// to the system log between a prefix and a suffix.
struct Route {
    int level;
    const char *writer_prefix;
    int priority;
    const char *log_prefix;
    const char *log_suffix;
};

static void vroute(const Route &r, const char *fmt, va_list ap)
{
    // Longer reports are cut at 2047 characters. With the longest prefix, 29 characters, they
    // still fit the 2100 of line.
    char text[2048];
    vsnprintf(text, sizeof text, fmt, ap);
    if (WriteLog == nullptr) {
        ZrSyslog(r.priority, "%s%s%s", r.log_prefix, text, r.log_suffix);
        return;
    }
    char line[2100];
    snprintf(line, sizeof line, "%s%s", r.writer_prefix, text);
    size_t n = strlen(line);
    // "missing file \n" loses both its line end and its blank; the test of n ends the loop for a
    // text of blanks alone.
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == ' '))
        line[--n] = '\0';
    WriteLog(r.level, line);
}

static const Route kError = {LOG_LVL_ERROR, "Error parsing nss cctl file: ", LOG_ERR, "Error parsing nss cctl: ", "\n"};
static const Route kWarning = {LOG_LVL_WARN, "parse_cc_xml_file parsing: ", LOG_WARNING, "parse_cc_xml_file parsing: ",
                               " \n"};
// A failure of the read itself.
static const Route kReadFailure = {LOG_LVL_ERROR, "", LOG_ERR, "", ""};

void cc_handle_error(void *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vroute(kError, fmt, ap);
    va_end(ap);
}

void cc_handle_warning(void *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vroute(kWarning, fmt, ap);
    va_end(ap);
}

static void read_failure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void read_failure(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vroute(kReadFailure, fmt, ap);
    va_end(ap);
}

// Findings of the extraction always go to the system log.
static int extract_failure(const char *text)
{
    ZrSyslog(LOG_ERR, "%s", text);
    return -1;
}

// Ends the process, so cc_add_fs_ctls and cc_add_controlEntry never return null for want of
// memory; their null means a null argument. cc_add_client and cc_add_control return -1 instead.
[[noreturn]] static void out_of_memory(const char *where)
{
    fprintf(stderr, "GMalloc in %s: %s\n", where, strerror(ENOMEM));
    exit(1);
}

// ---- Tables -------------------------------------------------------------------

void cc_init_controls(nss_controls_t *cfg)
{
    TAILQ_INIT(&cfg->fs_ctls);
    cfg->num_fs_ctls = 0;
}

void cc_free_controls(nss_controls_t *cfg)
{
    if (cfg == nullptr)
        return;
    // TAILQ_INIT points tqh_last at the head, so null here means a table that was only zeroed. It
    // has nothing to free, but becomes a proper empty list.
    if (cfg->fs_ctls.tqh_last == nullptr) {
        cc_init_controls(cfg);
        return;
    }
    // Each entry is unlinked before it is freed, since TAILQ_REMOVE reads its links. The list ends
    // empty and valid, so a second call finds nothing to free; parse_cc_xml_file depends on that
    // after cc_extract_config has already emptied the table.
    while (nss_fs_priv_t *fp = TAILQ_FIRST(&cfg->fs_ctls)) {
        TAILQ_REMOVE(&cfg->fs_ctls, fp, fs_priv_link);
        while (nss_client_priv_t *ce = TAILQ_FIRST(&fp->client_ctls)) {
            TAILQ_REMOVE(&fp->client_ctls, ce, client_priv_link);
            cfg_free(ce->client.name);
            cfg_free(ce->control.root_dir);
            cfg_free(ce);
        }
        cfg_free(fp->priv_fs_name);
        cfg_free(fp);
    }
    cfg->num_fs_ctls = 0;
}

// Makes a new entry each time, without a look for the same name, and a later named one lands ahead
// of an earlier one. Adding a, then CCTL_ALL_FILESYSTEMS, then b gives b, a, all. The name is
// copied, so fsname stays the caller's.
nss_fs_priv_t *cc_add_fs_ctls(nss_controls_t *cfg, const unsigned char *fsname)
{
    if (cfg == nullptr || fsname == nullptr)
        return nullptr;
    // Zeroed tables count as empty ones.
    if (cfg->fs_ctls.tqh_last == nullptr)
        cc_init_controls(cfg);
    nss_fs_priv_t *fp = (nss_fs_priv_t *)cfg_calloc(1, sizeof *fp);
    if (fp == nullptr || (fp->priv_fs_name = cfg_strdup((const char *)fsname)) == nullptr)
        out_of_memory("cc_add_fs_ctls");
    TAILQ_INIT(&fp->client_ctls);
    // Named file systems are looked up before the entry for all of them.
    if (strcmp(fp->priv_fs_name, CCTL_ALL_FILESYSTEMS) == 0)
        TAILQ_INSERT_TAIL(&cfg->fs_ctls, fp, fs_priv_link);
    else
        TAILQ_INSERT_HEAD(&cfg->fs_ctls, fp, fs_priv_link);
    cfg->num_fs_ctls++;
    return fp;
}

// calloc leaves the entry with no rights and with null texts, the state that replace_text and
// cc_free_controls start from. Entries keep the order in which they were added.
nss_client_priv_t *cc_add_controlEntry(nss_fs_priv_t *fsctl)
{
    if (fsctl == nullptr)
        return nullptr;
    nss_client_priv_t *ce = (nss_client_priv_t *)cfg_calloc(1, sizeof *ce);
    if (ce == nullptr)
        out_of_memory("cc_add_controlEntry");
    TAILQ_INSERT_TAIL(&fsctl->client_ctls, ce, client_priv_link);
    fsctl->num_client_ctls++;
    return ce;
}

// Replaces *slot with a copy of text; false when memory runs out.
static bool replace_text(char **slot, const char *text)
{
    char *copy = cfg_strdup(text);
    if (copy == nullptr)
        return false;
    cfg_free(*slot);
    *slot = copy;
    return true;
}

// Checks and the address lookup come before the first change, so a refused client leaves the entry
// as it was. A second client in one entry replaces the first.
int cc_add_client(nss_client_priv_t *ce, const unsigned char *type, const unsigned char *val1, int maskbits)
{
    if (ce == nullptr || type == nullptr)
        return extract_failure("cc_extract_config: expected host type! \n");
    bool host = strcmp((const char *)type, "host") == 0;
    if (!host && strcmp((const char *)type, "netgrp") != 0)
        return extract_failure("cc_extract_config: invalid client type! \n");
    if (val1 == nullptr)
        return extract_failure(host ? "cc_extract_config: expected hostname! \n"
                                    : "cc_extract_config: expected network element! \n");
    in46addr_t addr;
    if (GetHostByName((const char *)val1, &addr) != 0)
        return extract_failure(host ? "cc_extract_config: unresolved hostname! \n"
                                    : "cc_extract_config: invalid network or maskbits! \n");
    // A mapped address has 32 bits to mask and any other 128: a mask of 33 is refused on the first
    // and kept on the second.
    int full = ZrIsMapped(&addr) ? 32 : 128;
    if (!host && (maskbits < 0 || maskbits > full))
        return extract_failure("cc_extract_config: invalid network or maskbits! \n");
    if (!replace_text(&ce->client.name, (const char *)val1))
        return extract_failure("cc_extract_config: out of memory! \n");
    ce->client.host_ipaddr = addr;
    // A netgrp mask of 0 is stored as the full width, 32 or 128, and so stands for one address
    // rather than for every address.
    ce->client.maskbits = host || maskbits == 0 ? full : maskbits;
    return 0;
}

int cc_add_control(nss_client_priv_t *ce, const unsigned char *ctl, const unsigned char *val)
{
    if (ce == nullptr || ctl == nullptr)
        return extract_failure("cc_extract_config: invalid control element \n");
    if (strcmp((const char *)ctl, "rootDir") == 0) {
        if (val == nullptr)
            return extract_failure("cc_extract_config: invalid control element \n");
        if (!replace_text(&ce->control.root_dir, (const char *)val))
            return extract_failure("cc_extract_config: out of memory! \n");
        ce->control.ctl_bitmap |= CCTL_ROOT_DIR;
        return 0;
    }
    for (size_t i = 0; i < nss_ctl_map_count; i++) {
        if (strcmp((const char *)ctl, nss_ctl_map[i].name) != 0)
            continue;
        // A false value clears the bit, so the last control of a name wins: exec true, then exec
        // false, leaves CCTL_EXEC clear.
        if (xml_bool((const char *)val))
            ce->control.ctl_bitmap |= nss_ctl_map[i].bit;
        else
            ce->control.ctl_bitmap &= ~nss_ctl_map[i].bit;
        return 0;
    }
    return extract_failure("cc_extract_config: invalid control element \n");
}

// ---- Extraction ---------------------------------------------------------------

// An attribute's text, freed with the holder.
struct Attr {
    // xmlGetProp hands out a copy the caller must free, or null when the attribute is missing.
    // Copying the holder is deleted, or two holders would free the same text.
    xmlChar *text;
    // A null node is allowed, so extract_client can ask for the child of an empty client element.
    Attr(xmlNodePtr n, const char *name) : text(n != nullptr ? xmlGetProp(n, (const xmlChar *)name) : nullptr) {}
    ~Attr() { xmlFree(text); }
    Attr(const Attr &) = delete;
    Attr &operator=(const Attr &) = delete;
};

static xmlNodePtr first_element(xmlNodePtr n)
{
    while (n != nullptr && n->type != XML_ELEMENT_NODE)
        n = n->next;
    return n;
}

static xmlNodePtr next_element(xmlNodePtr n) { return n != nullptr ? first_element(n->next) : nullptr; }

// A whole decimal number within [lo, hi], blanks around it allowed.
static bool decimal_in(const xmlChar *text, long long lo, long long hi, long long *out)
{
    if (text == nullptr)
        return false;
    const char *s = (const char *)text;
    char *end;
    // strtoll reports overflow through errno and leaves it alone on success, so it is cleared
    // first. " 24 " gives 24; "", "24x" and "0x18" fail, the last because base 10 stops at the x.
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (end == s || errno != 0)
        return false;
    end += strspn(end, " \t\r\n");
    if (*end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Children count by position, not by name: the first gives the host or network in its value
// attribute, the second the mask bits of a netgrp.
static int extract_client(xmlNodePtr client, nss_client_priv_t *ce)
{
    Attr type(client, "type");
    if (type.text == nullptr)
        return extract_failure("cc_extract_config: expected host type! \n");
    xmlNodePtr first = first_element(client->children);
    Attr val1(first, "value");
    if (strcmp((const char *)type.text, "host") == 0) {
        if (val1.text == nullptr)
            return extract_failure("cc_extract_config: expected hostname! \n");
        return cc_add_client(ce, type.text, val1.text, 0);
    }
    if (strcmp((const char *)type.text, "netgrp") != 0)
        return cc_add_client(ce, type.text, val1.text, 0);
    if (val1.text == nullptr)
        return extract_failure("cc_extract_config: expected network element! \n");
    Attr mask(next_element(first), "value");
    if (mask.text == nullptr)
        return extract_failure("cc_extract_config: expected maskbits element! \n");
    long long bits;
    // The wide range only makes the cast to int exact. The real limits depend on the address and
    // are checked in cc_add_client: -1 passes here and is refused there.
    if (!decimal_in(mask.text, INT_MIN, INT_MAX, &bits))
        return extract_failure("cc_extract_config: invalid network or maskbits! \n");
    return cc_add_client(ce, type.text, val1.text, (int)bits);
}

// The global super-user right carries the identity it acts as, not a value.
static int extract_super_user(xmlNodePtr e, nss_client_priv_t *ce)
{
    Attr uid(e, "uid"), gid(e, "gid");
    long long u, g = 0;
    // uid is required, gid may be missing and is then 0. Nothing is stored until both are read, so
    // a refused element changes nothing.
    if (!decimal_in(uid.text, 0, UINT32_MAX, &u) || (gid.text != nullptr && !decimal_in(gid.text, 0, UINT32_MAX, &g)))
        return extract_failure("cc_extract_config: invalid control element \n");
    ce->control.ctl_bitmap |= CCTL_GLOBAL_SUPER_USER;
    ce->control.euid = (uint32_t)u;
    ce->control.egid = (uint32_t)g;
    return 0;
}

static int extract_controls(xmlNodePtr controls, nss_client_priv_t *ce)
{
    for (xmlNodePtr e = first_element(controls->children); e != nullptr; e = next_element(e)) {
        int rc;
        // As a plain control it would be read as yes or no, and its uid and gid would be lost.
        if (cfg_xml_is(e, "globalSuperUser")) {
            rc = extract_super_user(e, ce);
        } else {
            Attr val(e, "value");
            rc = cc_add_control(ce, e->name, val.text);
        }
        if (rc != 0)
            return -1;
    }
    return 0;
}

static int extract_security_control(xmlNodePtr sc, nss_controls_t *cfg)
{
    nss_fs_priv_t *fp;
    {
        // The attribute is freed at the end of this block, which is possible because
        // cc_add_fs_ctls keeps its own copy.
        Attr fs(sc, "fileSystem");
        fp = cc_add_fs_ctls(cfg, fs.text);
    }
    if (fp == nullptr)
        return extract_failure("cc_extract_config: expected fileSystem attribute! \n");
    for (xmlNodePtr entry = first_element(sc->children); entry != nullptr; entry = next_element(entry)) {
        // A stray element is reported at once, yet its first child is still read, which can add a
        // finding of its own; then -1 follows in either case.
        bool stray = !cfg_xml_is(entry, "controlEntry");
        if (stray)
            extract_failure("cc_extract_config:, expected element controlEntry\n");
        nss_client_priv_t *ce = cc_add_controlEntry(fp);
        for (xmlNodePtr c = first_element(entry->children); c != nullptr; c = next_element(c)) {
            int rc = 0;
            if (cfg_xml_is(c, "client"))
                rc = extract_client(c, ce);
            else if (cfg_xml_is(c, "controls"))
                rc = extract_controls(c, ce);
            if (rc != 0 || stray)
                return -1;
        }
        if (stray)
            return -1;
    }
    return 0;
}

// Adds to what cfg already holds and returns 0 when no securityControl turns up. On a failure the
// whole table is emptied, including entries that were there before the call.
int cc_extract_config(xmlNode *a_node, nss_controls_t *cfg)
{
    if (cfg == nullptr)
        return -1;
    // The given element and its siblings, then the children of the first of
    // them, and so on down: from the root this finds its securityControl
    // children.
    for (xmlNodePtr level = a_node; level != nullptr;) {
        xmlNodePtr first = nullptr;
        for (xmlNodePtr n = first_element(level); n != nullptr; n = next_element(n)) {
            if (first == nullptr)
                first = n;
            if (cfg_xml_is(n, "securityControl") && extract_security_control(n, cfg) != 0) {
                cc_free_controls(cfg);
                return -1;
            }
        }
        // Only the first element of a level is opened. From a root with three securityControl
        // children the levels are the root, those three, then the children of the first of the
        // three, down to an element without children.
        level = first != nullptr ? first->children : nullptr;
    }
    return 0;
}

// ---- Reading ------------------------------------------------------------------

// Validation and parse state of one read, released at the end of the scope.
struct CctlRead {
    xmlSchemaValidCtxtPtr valid = nullptr;
    xmlDocPtr doc = nullptr;
    char *text = nullptr;
    // Runs on each return of read_controls once r exists, so the early returns need no cleanup.
    // doc and valid may still be null then. The schema is not released here.
    ~CctlRead()
    {
        xmlFreeDoc(doc);
        if (valid != nullptr)
            xmlSchemaFreeValidCtxt(valid);
        cfg_free(text);
    }
};

// The handlers are in place before the document is read, and validation comes before extraction,
// so cc_extract_config sees only a document that fits the schema.
static int read_controls(nss_controls_t *cfg)
{
    if (!cfg_xml_ready(nullptr)) {
        read_failure("parse_cc_xml: libxml2 version %s is older than 2.6.32 \n", xmlParserVersion);
        return -1;
    }
    xmlSchemaPtr schema = cfg_cctl_schema();
    if (schema == nullptr) {
        read_failure("parse_cc_xml: WXS schema failed to compile \n");
        return -1;
    }
    CctlRead r;
    r.valid = xmlSchemaNewValidCtxt(schema);
    if (r.valid == nullptr) {
        read_failure("parse_cc_xml: xmlSchemaNewValidCtxt failed \n");
        return -1;
    }
    xmlSchemaSetValidErrors(r.valid, cc_handle_error, cc_handle_warning, cfg);
    CfgXmlErrorScope route(cc_handle_error, cfg);

    // ctlFname may fill its array without a terminator; the extra byte leaves room for one, as n
    // is at most the size of the array.
    char name[sizeof cfg->ctlFname + 1];
    size_t n = strnlen(cfg->ctlFname, sizeof cfg->ctlFname);
    memcpy(name, cfg->ctlFname, n);
    name[n] = '\0';
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cc_handle_error(cfg, "parse_cc_xml: General parsing error: missing config file?\n");
        return -1;
    }
    size_t len;
    // The descriptor is closed whether or not the read worked. An error leaves doc null, so a
    // failed read and a failed parse end in the same message.
    int err = cfg_xml_slurp_fd(fd, &r.text, &len);
    close(fd);
    if (err == 0)
        r.doc = cfg_xml_read(nullptr, r.text, len, name, 0);
    if (r.doc == nullptr) {
        read_failure("parse_cc_xml_file: xmlReadFile %s error.", name);
        return -1;
    }
    // Zero means valid; a positive result is a schema error and a negative one a failure inside
    // the validator, and both refuse the file.
    if (xmlSchemaValidateDoc(r.valid, r.doc) != 0) {
        read_failure("%s failed to validate\n", name);
        return -1;
    }
    xmlNodePtr root = xmlDocGetRootElement(r.doc);
    if (root == nullptr) {
        read_failure("parse_cc_xml xmlDocGetRootElement failed.");
        return -1;
    }
    return cc_extract_config(root, cfg);
}

// The first argument is unused; the file name comes from cfg->ctlFname, which must be set before
// the call. On failure the table is left empty, so rights from a half-read file are not kept.
int parse_cc_xml_file(int, nss_controls_t *cfg)
{
    if (cfg == nullptr)
        return -1;
    int rc = read_controls(cfg);
    if (rc != 0)
        cc_free_controls(cfg);
    return rc;
}
