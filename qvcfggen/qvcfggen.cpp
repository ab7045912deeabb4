// qvcfggen: writes the configuration file of a new file system from a JSON
// description of file systems and the configuration of an existing one.
// The reference is read with the configuration library, renamed, given the
// global settings and disk labels of the new file system's JSON object, and
// written where the library says that file system's configuration belongs.
//
// The new file is written beside its target and renamed over it once
// complete and flushed, so a failure never leaves a truncated configuration.
// It is written in the format it was read in: the path the library gives
// belongs to that format, and the file must read back from there.
#include <getopt.h>
#include <jansson.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgmodel.h"
#include "libconfig/cfgxml.h"

namespace {

// The caller number of this program, and the message level of its handle.
enum { CFGGEN_CALLER = 14, CFGGEN_MSG_LEVEL = 3, SETTING_TEXT_MAX = 255 };

struct Settings {
    const char *json = nullptr;
    const char *refconfig = nullptr;
    const char *refpath = nullptr;
    const char *fsname = nullptr;
    bool debug = false;
} opt;

void usage(void)
{
    fputs("usage\n"
          "      qvcfggen -f json_file -r refconfig -p refpath -n fsname -d\n"
          "                -h              # display usage\n"
          "                -f json_file    # json file to load\n"
          "                -r refconfig    # refconfig fs name\n"
          "                -p refpath      # refconfig file path\n"
          "                -n fsname       # new file system name\n"
          "                -d              # turn on debug mode\n",
          stderr);
}

void debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *fmt, ...)
{
    if (!opt.debug)
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

// A control character in a text that lands in a configuration file could
// start a line of its own there.
bool has_control(const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (iscntrl(static_cast<unsigned char>(s[i])))
            return true;
    return false;
}

// The configuration handle of one generation.
struct Config {
    config_handle_t h = nullptr;
    ~Config()
    {
        if (h)
            free_config(h);
    }
    // The collected messages as text lines, or "" when there are none.
    std::string messages()
    {
        char *m = nullptr;
        emit_message_buffer(h, &m, CFG_MSGFMT_TEXT);
        std::string out = m ? m : "";
        cfg_free(m);
        return out;
    }
};

// The text a JSON value gives a global setting. false after an error
// message; *has false when the value sets nothing.
bool setting_text(const char *key, json_t *v, std::string *text, bool *has)
{
    char buf[64];
    *has = true;
    switch (json_typeof(v)) {
    case JSON_STRING: {
        const char *s = json_string_value(v);
        size_t len = json_string_length(v);
        if (len > SETTING_TEXT_MAX) {
            fprintf(stderr, "Setting %s is longer than %d characters.\n", key, SETTING_TEXT_MAX);
            return false;
        }
        if (has_control(s, len) || strlen(s) != len) {
            fprintf(stderr, "Setting %s holds a control character.\n", key);
            return false;
        }
        *text = s;
        return true;
    }
    case JSON_INTEGER: snprintf(buf, sizeof buf, "%lld", static_cast<long long>(json_integer_value(v))); break;
    case JSON_REAL: snprintf(buf, sizeof buf, "%f", json_real_value(v)); break;
    case JSON_TRUE: snprintf(buf, sizeof buf, "true"); break;
    case JSON_FALSE: snprintf(buf, sizeof buf, "false"); break;
    default:
        *has = false;
        text->clear();
        return true;
    }
    *text = buf;
    return true;
}

// The disk labels of the stripe groups, each in stripe-group order. 0 or 1.
int process_stripegroups(Config &c, json_t *groups)
{
    for (size_t i = 0; i < json_array_size(groups); i++) {
        json_t *sg = json_array_get(groups, i);
        if (!json_is_object(sg))
            continue;
        json_t *name = json_object_get(sg, "sgName");
        if (!json_is_string(name)) {
            fprintf(stderr, "Can't find stripegroup name for sg %ld\n", static_cast<long>(i));
            return 1;
        }
        const char *sgname = json_string_value(name);
        json_t *disks = json_object_get(sg, "sgDisks");
        if (!disks)
            continue;
        debug("Processing disk list for stripe group %s (index %ld)\n", sgname, static_cast<long>(i));
        for (size_t d = 0; d < json_array_size(disks); d++) {
            json_t *label = json_array_get(disks, d);
            if (!json_is_string(label)) {
                fprintf(stderr, "Invalid disk label array entryin sg %s disk index %ld\n", sgname, static_cast<long>(d));
                return 1;
            }
            const char *text = json_string_value(label);
            if (has_control(text, json_string_length(label)) || strlen(text) != json_string_length(label)) {
                fprintf(stderr, "Disk label in sg %s disk index %ld holds a control character.\n", sgname,
                        static_cast<long>(d));
                return 1;
            }
            debug("Updating label for disk %s, index %ld\n", text, static_cast<long>(d));
            if (update_disk_label(c.h, sgname, static_cast<int>(d), text) != 0) {
                fprintf(stderr, "Update disk label failed for sg %s, disk %s disk index %ld\n", sgname, text,
                        static_cast<long>(d));
                return 1;
            }
        }
    }
    return 0;
}

int write_with_handle(int fd, void *arg)
{
    config_handle_t h = static_cast<config_handle_t>(arg);
    return h->fmt->fxns->write_to_fd(fd, h);
}

// The new configuration from the reference and the chosen JSON object. 0 or 1.
int process_filesystem(json_t *fs)
{
    Config c;
    int rc = init_config(&c.h, CFGGEN_MSG_LEVEL);
    if (rc != 0) {
        fprintf(stderr, "init_config failed: %s\n", strerror(rc));
        return 1;
    }
    if (parse_config_file(c.h, CFGGEN_CALLER, opt.refconfig, opt.refpath) != 0) {
        std::string m = c.messages();
        if (!m.empty())
            fprintf(stderr, "parse_config file %s -- %s", opt.refpath, m.c_str());
        fputs("parse_config_file failed\n", stderr);
        return 1;
    }
    debug("Opened and parsed config from %s\n", opt.refpath);
    setup_context(c.h, 0, nullptr, nullptr, 0, 1);

    const char *key;
    json_t *value;
    json_object_foreach(fs, key, value)
    {
        if (strcmp(key, "name") == 0) {
            debug("Changing fsname in config from %s to %s\n", opt.refconfig, opt.fsname);
            (void)add_fsname(c.h, opt.fsname);
        } else if (strcmp(key, "stripeGroups") == 0) {
            if (process_stripegroups(c, value) != 0)
                return 1;
        } else {
            std::string text;
            bool has;
            if (!setting_text(key, value, &text, &has))
                return 1;
            if (has)
                process_global(c.h, key, text.c_str());
            debug("Updated global %s -> %s\n", key, text.c_str());
        }
    }
    std::string m = c.messages();
    if (!m.empty())
        fprintf(stderr, "Update global message(s): %s\n", m.c_str());

    char *path = nullptr;
    rc = get_new_config_path(c.h, opt.fsname, &path);
    if (rc != 0) {
        fprintf(stderr, "get_new_config_path failed: %s\n", strerror(rc));
        return 1;
    }
    std::string target = path;
    cfg_free(path);
    if (!c.h->fmt || !c.h->fmt->fxns || !c.h->fmt->fxns->write_to_fd) {
        fputs("No function to write config file.\n", stderr);
        return 1;
    }
    rc = cfg_replace_file(target.c_str(), 0600, write_with_handle, c.h);
    if (rc != 0) {
        m = c.messages();
        if (!m.empty())
            fprintf(stderr, "%s\n", m.c_str());
        fprintf(stderr, "%s: %s\n", target.c_str(), rc > 0 ? strerror(rc) : "short write");
        return 1;
    }
    printf("Successfully generated configuration file %s.\n", target.c_str());
    return 0;
}

// How a search step ended: nothing found yet; the configuration written;
// the file-system list found without the name; a failure already reported.
enum Outcome { NOT_FOUND, GENERATED, MISSING, FAILED };

Outcome process_filesystems(json_t *list)
{
    for (size_t i = 0; i < json_array_size(list); i++) {
        json_t *fs = json_array_get(list, i);
        json_t *name = json_object_get(fs, "name");
        if (!json_is_object(fs) || !json_is_string(name))
            continue;
        debug("Check file system name %s\n", json_string_value(name));
        if (strcmp(json_string_value(name), opt.fsname) != 0)
            continue;
        debug("Found object for file system %s\n", opt.fsname);
        if (json_is_false(json_object_get(fs, "active"))) {
            debug("Skipping filesystem object for standby.");
            continue;
        }
        if (process_filesystem(fs) != 0)
            return FAILED;
        debug("Successfully completed processing fs %s.\n", opt.fsname);
        return GENERATED;
    }
    return MISSING;
}

Outcome crack_array(json_t *array, const std::string &name);

Outcome crack_object(json_t *object, const std::string &name)
{
    debug("There are %ld elements in object %s\n", static_cast<long>(json_object_size(object)), name.c_str());
    const char *key;
    json_t *value;
    json_object_foreach(object, key, value)
    {
        Outcome r = NOT_FOUND;
        if (json_is_object(value)) {
            r = crack_object(value, key);
        } else if (json_is_array(value)) {
            // The first list of file systems ends the search, found or not.
            if (strcmp(key, "fileSystems") == 0) {
                debug("Process file systems array in object %s\n", name.c_str());
                return process_filesystems(value);
            }
            r = crack_array(value, key);
        }
        if (r != NOT_FOUND)
            return r;
    }
    debug("End of object %s\n", name.c_str());
    return NOT_FOUND;
}

Outcome crack_array(json_t *array, const std::string &name)
{
    debug("There are %ld elements in array %s\n", static_cast<long>(json_array_size(array)), name.c_str());
    for (size_t i = 0; i < json_array_size(array); i++) {
        json_t *e = json_array_get(array, i);
        std::string here = "array " + name + " index " + std::to_string(i);
        Outcome r = json_is_object(e) ? crack_object(e, here) : json_is_array(e) ? crack_array(e, here) : NOT_FOUND;
        if (r != NOT_FOUND)
            return r;
    }
    debug("End of array %s\n", name.c_str());
    return NOT_FOUND;
}

// The debug report of a value's type; false for a type it does not know.
bool printtype(const char *name, json_t *v, const char *where)
{
    switch (json_typeof(v)) {
    case JSON_OBJECT: debug("%s is type object in %s\n", name, where); break;
    case JSON_ARRAY: debug("%s is type array, size %ld in %s\n", name, static_cast<long>(json_array_size(v)), where); break;
    case JSON_STRING: debug("%s is type string, value %s\n", name, json_string_value(v)); break;
    case JSON_INTEGER: debug("%s is type integer, value %lld\n", name, static_cast<long long>(json_integer_value(v))); break;
    case JSON_REAL: debug("%s is type real, value is %f\n", name, json_real_value(v)); break;
    case JSON_TRUE: debug("%s is type true\n", name); break;
    case JSON_FALSE: debug("%s is type false\n", name); break;
    case JSON_NULL: debug("%s is type null\n", name); break;
    default:
        fprintf(stderr, "Unknown %s type: %d\n", name, static_cast<int>(json_typeof(v)));
        return false;
    }
    return true;
}

int parse_options(int argc, char **argv)
{
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'},          {"file", required_argument, nullptr, 'f'},
        {"debug", no_argument, nullptr, 'd'},         {"refconfig", required_argument, nullptr, 'r'},
        {"refpath", required_argument, nullptr, 'p'}, {"fsname", required_argument, nullptr, 'n'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "hf:dr:p:n:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h': usage(); return 0;
        case 'f': opt.json = optarg; break;
        case 'd': opt.debug = true; break;
        case 'r': opt.refconfig = optarg; break;
        case 'p': opt.refpath = optarg; break;
        case 'n': opt.fsname = optarg; break;
        default: usage(); return 1;
        }
    }
    const struct {
        const char *value, *missing;
    } required[] = {{opt.json, "Json_file is required.\n"},
                    {opt.refconfig, "Refconfig is required.\n"},
                    {opt.refpath, "Refpath is required.\n"},
                    {opt.fsname, "Fsname is required.\n"}};
    for (auto &r : required)
        if (!r.value) {
            fputs(r.missing, stderr);
            usage();
            return 1;
        }
    // The name becomes the name of a file in the configuration directory.
    if (!fsname_path_ok(opt.fsname)) {
        fprintf(stderr, "Invalid file system name '%s'.\n", opt.fsname);
        return 1;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    int rc = parse_options(argc, argv);
    if (rc >= 0)
        return rc;
    FILE *f = fopen(opt.json, "r");
    if (!f) {
        perror("path");
        usage();
        return 1;
    }
    json_error_t err;
    json_t *root = json_loadf(f, JSON_DECODE_ANY, &err);
    fclose(f);
    if (!root) {
        fprintf(stderr, "error file %s line %d: %s\n", opt.json, err.line, err.text);
        return 1;
    }
    Outcome r = FAILED;
    if (!printtype("root", root, opt.json))
        r = FAILED;
    else if (json_is_object(root))
        r = crack_object(root, "root");
    else if (json_is_array(root))
        r = crack_array(root, "root");
    else
        fputs("Root object is neither object nor array.\n", stderr);
    json_decref(root);
    if (r == NOT_FOUND || r == MISSING)
        fprintf(stderr, "No file system section found with name %s in %s.\n", opt.fsname, opt.json);
    return r == GENERATED ? 0 : 1;
}
