// "objs.conf": object-store configurations. Messages name options, never
// their values, since the file carries credentials.
#include "qvpolicy/lib/qvobjs.h"
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include "libutil/zrlog.h"
#include "libutil/zropts.h"
#include "qvpolicy/lib/qvpolseam.h"
#include "qvpolicy/lib/qvpolutil.h"

namespace {

// Numbering starts at 1 because the entry that closes CloudOptions carries 0.
enum {
    O_OBJS_ID = 1, O_PROVIDER, O_HOSTS, O_MGR_HOST, O_MGR_PORT, O_MGR_HTTPS, O_MGR_USER, O_MGR_PASS,
    O_NAMESPACES, O_AUTH, O_USER, O_PASS, O_HTTPS, O_ZLIB, O_SERVER_AUTH, O_CACERT, O_CAPATH, O_SEG_SIZE,
    O_TIMEOUT, O_VHOST, O_SSE
};

// The order of the entries is free, since each carries its own code, but the null name at the end
// must stay: the search for a known option name in parse_objs_config_file stops there.
const Option CloudOptions[] = {
    {"objs_id=%s", O_OBJS_ID, 0, 0, "object store configuration id", 0, QVOPT_INVALID, 0},
    {"provider=%s", O_PROVIDER, 0, 0, "object store provider", 0, QVOPT_INVALID, 0},
    {"access_host_ports=%s", O_HOSTS, 0, 0, "access hosts", 0, QVOPT_INVALID, 0},
    {"manager_host=%s", O_MGR_HOST, 0, 0, "management host", 0, QVOPT_INVALID, 0},
    {"manager_port=%d", O_MGR_PORT, 0, 0xffffffffu, "management port", 0, QVOPT_INVALID, 0},
    {"manager_https=%b", O_MGR_HTTPS, 0, 1, "management over https", 0, QVOPT_INVALID, 0},
    {"manager_username=%s", O_MGR_USER, 0, 0, "management user", 0, QVOPT_INVALID, 0},
    {"manager_password=%s", O_MGR_PASS, 0, 0, "management password", 0, QVOPT_INVALID, 0},
    {"namespaces=%s", O_NAMESPACES, 0, 0, "namespaces", 0, QVOPT_INVALID, 0},
    {"authentication=%s", O_AUTH, 0, 0, "authentication method", 0, QVOPT_INVALID, 0},
    {"username=%s", O_USER, 0, 0, "access user", 0, QVOPT_INVALID, 0},
    {"password=%s", O_PASS, 0, 0, "access password", 0, QVOPT_INVALID, 0},
    {"use_https=%b", O_HTTPS, 0, 1, "https to the access hosts", 0, QVOPT_INVALID, 0},
    {"use_zlib=%b", O_ZLIB, 0, 1, "compression over https", 0, QVOPT_INVALID, 0},
    {"server_auth=%D", O_SERVER_AUTH, 0, 2, "server certificate check", 0, QVOPT_INVALID, 0},
    {"cacertfile=%s", O_CACERT, 0, 0, "certificate chain file", 0, QVOPT_INVALID, 0},
    {"capath=%s", O_CAPATH, 0, 0, "certificate directory", 0, QVOPT_INVALID, 0},
    {"max_seg_size=%D", O_SEG_SIZE, 1048576, 281474976710656ull, "largest segment", 0, QVOPT_INVALID, 0},
    {"objs_transfertimeout=%D", O_TIMEOUT, 0, 1800, "transfer time-out", 0, QVOPT_INVALID, 0},
    {"s3_virtual_hosting=%b", O_VHOST, 0, 1, "bucket in the host name", 0, QVOPT_INVALID, 0},
    {"s3_ss_encryption=%b", O_SSE, 0, 1, "server-side encryption", 0, QVOPT_INVALID, 0},
    {nullptr, 0, 0, 0, nullptr, 0, QVOPT_INVALID, 0},
};

struct NameCode {
    const char *name;
    int code;
};
const NameCode providers[] = {{"Corvel", eCorvel}, {"CorvelS3", eCorvelS3}, {"AmazonS3", eAmazonS3},
                              {"SwiftS3", eSwiftS3}};
const NameCode auths[] = {{"none", eNoAuth},   {"basic", eBasic},       {"digest", eDigest},
                          {"digest_ie", eDigest_IE}, {"negotiate", eNegotiate}, {"ntlm", eNTLM},
                          {"any", eAny},       {"anysafe", eAnySafe},   {"PKI", ePKI},
                          {"AWSV2", eAWSV2},   {"AWSV4", eAWSV4}};

// Compares without regard to case, so "amazons3" finds eAmazonS3. A null or unlisted name gives
// the caller's `unknown` value. The table size comes from the array type, so a new entry needs no
// count to be changed.
template <size_t N>
int by_name(const NameCode (&tbl)[N], const char *name, int unknown)
{
    if (name != nullptr)
        for (const NameCode &e : tbl)
            if (strcasecmp(e.name, name) == 0)
                return e.code;
    return unknown;
}

// A full table is not an error: the surplus host is dropped with a warning and 0 is returned. Only
// a failed allocation gives -1. The stored copy belongs to cfg and is released by
// was_config_param_destroy.
int add_host(CLA_PARAM_T *cfg, const char *text)
{
    if (cfg->hosts_cnt >= CLA_MAX_HOSTS) {
        __zrfs_logfn(LOG_LVL_WARN, "Too many host-port pairs specified in OBJS config.\n");
        return 0;
    }
    char *c = strdup(text);
    if (c == nullptr)
        return -1;
    cfg->host_ports[cfg->hosts_cnt++] = c;
    return 0;
}

// A decimal port number; false for anything else.
bool read_port(const char *s, size_t n, long *out)
{
    // The length is capped at five digits, which keeps the copy within buf and the value small.
    // The digits are counted from s, so for "80-90" with n = 2 the count of 2 is enough and the
    // dash is never reached.
    if (n == 0 || n > 5 || strspn(s, "0123456789") < n)
        return false;
    char buf[8];
    memcpy(buf, s, n);
    buf[n] = '\0';
    *out = strtol(buf, nullptr, 10);
    // Five digits can still be too large: "70000" passes the length test and is refused here.
    return *out <= 65535;
}

// Replaces the earlier text, so when an option is repeated within a section the last one wins. The
// value must not point into the old text, which is freed first.
void set_text(char **field, const char *value)
{
    free(*field);
    *field = strdup(value);
}

// The option's name as written (up to "=" or ","), for messages that must
// not carry the value.
void option_name(const char *opt, char *out, size_t len)
{
    size_t n = strcspn(opt, "=,");
    // At most 64 characters are taken, which fits the 72-byte buffer of the caller with its
    // terminator.
    ZrSnprintf(out, len, "%.*s", (int)(n < 64 ? n : 64), opt);
}

// Applies one recognised option; 0, or -1 with the reason.
int apply(CLA_PARAM_T *cfg, uint32_t code, uint64_t num, const char *str, bool *hosts_seen,
          bool *server_auth_seen, char *why, size_t whylen)
{
    switch (code) {
    case O_PROVIDER: {
        int p = by_name(providers, str, eUnknown);
        if (p == eUnknown) {
            ZrSnprintf(why, whylen, "Unknown Object Storage provider");
            return -1;
        }
        cfg->provider = (CLA_PROVIDER)p;
        return 0;
    }
    case O_HOSTS: {
        // The first host list of a section wins, unlike the plain text options, where a later
        // value replaces an earlier one.
        if (*hosts_seen) {
            __zrfs_logfn(LOG_LVL_WARN, "hosts redefined, ignored.\n");
            return 0;
        }
        *hosts_seen = true;
        // strtok_r writes into the text it splits, and str is const, so a copy is split instead.
        char *copy = strdup(str);
        if (copy == nullptr) {
            ZrSnprintf(why, whylen, "Cannot malloc OBJS config");
            return -1;
        }
        char err[256];
        int rc = 0;
        char *save = nullptr;
        // Stops at the first bad item. "a:80-81|b" stores a:80, a:81 and b; hosts stored before a
        // bad item stay in cfg and are freed with it.
        for (char *item = strtok_r(copy, "|", &save); item != nullptr && rc == 0;
             item = strtok_r(nullptr, "|", &save)) {
            rc = parse_host_port_str(item, cfg, err);
            if (rc != 0)
                ZrSnprintf(why, whylen, "%s", err);
        }
        free(copy);
        return rc;
    }
    case O_NAMESPACES: {
        char *copy = strdup(str);
        if (copy == nullptr) {
            ZrSnprintf(why, whylen, "Cannot malloc OBJS config");
            return -1;
        }
        char *save = nullptr;
        // Names are appended, so a second namespaces option adds to the first. strtok_r skips
        // empty items, so "a||b" gives two names.
        for (char *ns = strtok_r(copy, "|", &save); ns != nullptr; ns = strtok_r(nullptr, "|", &save)) {
            if (cfg->buckets_cnt >= CLA_MAX_BUCKETS) {
                free(copy);
                ZrSnprintf(why, whylen, "Too many namespaces specified in OBJS config.\n");
                return -1;
            }
            cfg->buckets[cfg->buckets_cnt] = strdup(ns);
            if (cfg->buckets[cfg->buckets_cnt] == nullptr) {
                free(copy);
                ZrSnprintf(why, whylen, "Cannot malloc OBJS config");
                return -1;
            }
            // Counted only once the copy exists, so that was_config_param_destroy frees just the
            // entries that were filled.
            cfg->buckets_cnt++;
        }
        free(copy);
        return 0;
    }
    case O_AUTH: {
        int a = by_name(auths, str, eUnknownAuth);
        if (a == eUnknownAuth) {
            ZrSnprintf(why, whylen, "Unknown Authentication method. Only none|digest|awsv2 are supported.");
            return -1;
        }
        cfg->authentication = (CLA_AUTH)a;
        return 0;
    }
    case O_CACERT:
    case O_CAPATH: {
        struct stat st;
        // The path is tested while the file is parsed, so a missing certificate fails the whole
        // configuration here and not at the first connection.
        if (stat(str, &st) != 0) {
            ZrSnprintf(why, whylen, code == O_CACERT ? "Certificate file %s doesn't exist."
                                                     : "Path for certificates %s doesn't exist.",
                       str);
            return -1;
        }
        set_text(code == O_CACERT ? &cfg->cacertfile : &cfg->capath, str);
        return 0;
    }
    case O_HTTPS:
        cfg->use_https = num != 0;
        // Turning https on fills in the two certificate settings only where the section has not
        // given them. A server_auth or capath that follows later overwrites these defaults, so the
        // order of the options within a section does not matter.
        if (cfg->use_https) {
            if (!*server_auth_seen)
                cfg->server_auth = eVerifyPeerHost;
            if (cfg->capath == nullptr) {
                char path[1024];
                ZrSnprintf(path, sizeof path, "%s/ssl", QvPolConfigDir());
                cfg->capath = strdup(path);
            }
        }
        return 0;
    case O_SERVER_AUTH:
        *server_auth_seen = true;
        // The flag set above records that the option was given, which a value of 0 could not show
        // by itself.
        cfg->server_auth = (CLA_VERIFY_TYPE)num;
        return 0;
    case O_MGR_HOST: set_text(&cfg->manager_host, str); return 0;
    case O_MGR_PORT: cfg->manager_port = (uint32_t)num; return 0;
    case O_MGR_HTTPS: cfg->manager_https = num != 0; return 0;
    case O_MGR_USER: set_text(&cfg->manager_username, str); return 0;
    case O_MGR_PASS: set_text(&cfg->manager_password, str); return 0;
    case O_USER: set_text(&cfg->username, str); return 0;
    case O_PASS: set_text(&cfg->password, str); return 0;
    case O_ZLIB: cfg->use_zlib = num != 0; return 0;
    case O_SEG_SIZE: cfg->max_seg_size = num; return 0;
    case O_TIMEOUT: cfg->was_transfertimeout = (uint32_t)num; return 0;
    case O_VHOST: cfg->s3_virtual_hosting = num != 0; return 0;
    case O_SSE: cfg->s3_ss_encryption = num != 0; return 0;
    // O_OBJS_ID has no case here, because parse_objs_config_file handles it before calling.
    default: return 0;
    }
}

// The credentials must stay private to root.
void check_file_access(const char *path, const struct stat &st)
{
    // Both tests only warn and the file is still used. Mode 0640 triggers this one through its
    // group read bit, while 0600 does not.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        __zrfs_logfn(LOG_LVL_WARN, "OBJS config file %s is readable by group or others.\n", path);
    if (st.st_uid != 0)
        __zrfs_logfn(LOG_LVL_WARN, "OBJS config file %s is not owned by root.\n", path);
}

// The format has to suit the line number: with a positive line it takes file, line and reason,
// otherwise just file and reason. The caller frees the result, which may be null when memory is
// short.
char *dup_msg(const char *fmt, const char *file, int line, const char *why)
{
    char buf[4096];
    if (line > 0)
        ZrSnprintf(buf, sizeof buf, fmt, file, line, why);
    else
        ZrSnprintf(buf, sizeof buf, fmt, file, why);
    return strdup(buf);
}

// Whole file into an allocated, terminated buffer; 0 or -1 with the reason.
int read_whole(const char *path, char **out, size_t *len, const char **why)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = "Cannot open OBJS config file";
        return -1;
    }
    struct stat st;
    // The size and the access bits come from the open descriptor, so they describe the very file
    // that is read, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        close(fd);
        *why = "Cannot open OBJS config file";
        return -1;
    }
    check_file_access(path, st);
    size_t size = (size_t)st.st_size;
    // One byte more than the file for the terminator, which also gives an empty file a valid,
    // empty buffer.
    char *buf = (char *)malloc(size + 1);
    if (buf == nullptr) {
        close(fd);
        *why = "Cannot malloc OBJS config file buffer";
        return -1;
    }
    // Anything short of the full size counts as a failure, so a partly read configuration is never
    // parsed.
    bool whole = qvpol_read_exact(fd, buf, size);
    close(fd);
    if (!whole) {
        free(buf);
        *why = "OBJS config file read failed";
        return -1;
    }
    buf[size] = '\0';
    *out = buf;
    *len = size;
    return 0;
}

// Verifies the configuration in progress and appends it; 0 or -1 with why.
int finish_config(CLA_WAS_CONFIG_INFO_P info, CLA_PARAM_T **cur, char *why, size_t whylen)
{
    // No section is open before the first objs_id or in an empty file, and that is no error.
    if (*cur == nullptr)
        return 0;
    char err[256];
    if (verify_obj_store_cfg(*cur, err) != 0) {
        ZrSnprintf(why, whylen, "%s", err);
        return -1;
    }
    if (info->config_count >= CLA_MAX_CONFIGS) {
        ZrSnprintf(why, whylen, "Too many OBJS configurations (at most %d).", CLA_MAX_CONFIGS);
        return -1;
    }
    // Ownership moves to info and *cur becomes null, so the caller's clean-up cannot free the
    // section twice. On failure *cur is left alone and still belongs to the caller.
    info->config[info->config_count++] = *cur;
    *cur = nullptr;
    return 0;
}

}  // namespace

// An unlisted or null name gives eUnknown, the value that verify_obj_store_cfg refuses.
CLA_PROVIDER getProviderByName(const char *strName) { return (CLA_PROVIDER)by_name(providers, strName, eUnknown); }
CLA_AUTH getAuthByName(const char *strName) { return (CLA_AUTH)by_name(auths, strName, eUnknownAuth); }

void init_obj_store_cfg(CLA_PARAM_T *cfg)
{
    if (cfg == nullptr)
        return;
    // Zeroing gives null pointers and zero counts, which set_text and was_config_param_destroy
    // rely on. Text already held by cfg would be lost without being freed, so this is for fresh
    // memory.
    memset(cfg, 0, sizeof *cfg);
    cfg->provider = eCorvel;
    cfg->was_transfertimeout = 180;
}

// Frees cfg itself as well, so it must come from malloc. A section that was only partly filled is
// fine, as its unset pointers are null and the counts cover only stored entries.
void was_config_param_destroy(CLA_PARAM_T *cfg)
{
    if (cfg == nullptr)
        return;
    char *texts[] = {cfg->cloud_id, cfg->manager_host, cfg->manager_username, cfg->manager_password,
                     cfg->username, cfg->password, cfg->cacertfile, cfg->capath};
    for (char *t : texts)
        free(t);
    for (int i = 0; i < cfg->hosts_cnt; i++)
        free(cfg->host_ports[i]);
    for (int i = 0; i < cfg->buckets_cnt; i++)
        free(cfg->buckets[i]);
    free(cfg);
}

// Frees the sections but not the structure, which may therefore live on the stack as in
// verify_was_policy_params. The count is reset, so a second call does nothing.
void free_was_config_info(CLA_WAS_CONFIG_INFO_P p_config)
{
    if (p_config == nullptr)
        return;
    for (int i = 0; i < p_config->config_count; i++) {
        was_config_param_destroy(p_config->config[i]);
        p_config->config[i] = nullptr;
    }
    p_config->config_count = 0;
}

// Returns 1, not -1, when something is missing and reports only the first gap found. errmsg must
// hold 256 bytes and is left untouched on success.
int verify_obj_store_cfg(const CLA_PARAM_T *cfg, char *errmsg)
{
    const char *why = nullptr;
    if (cfg->provider == eUnknown)
        why = "Verification failed: Object Storage Provider.";
    else if (cfg->hosts_cnt == 0)
        why = "Verification failed: access hosts are not configured.";
    else if (cfg->buckets_cnt == 0)
        why = "Verification failed: namespaces are not configured.";
    if (why == nullptr)
        return 0;
    ZrSnprintf(errmsg, 256, "%s", why);
    return 1;
}

// Turns one item into one entry per port: "h:8080-8082" gives h:8080, h:8081 and h:8082, and
// "h:80" gives one. Without a colon the host is stored as written, with no port. err_msg must hold
// 256 bytes and is written only on failure.
int parse_host_port_str(const char *host_port_str, CLA_PARAM_T *cfg, char *err_msg)
{
    const char *colon = strchr(host_port_str, ':');
    size_t hlen = colon != nullptr ? (size_t)(colon - host_port_str) : strlen(host_port_str);
    // This limit also ensures that the entry buffer below fits: the host, a colon, up to five
    // digits and the terminator.
    if (hlen > CLA_MAX_HOSTNAME) {
        ZrSnprintf(err_msg, 256, "Host name too long.\n");
        return -1;
    }
    if (colon == nullptr) {
        if (add_host(cfg, host_port_str) != 0) {
            ZrSnprintf(err_msg, 256, "Cannot malloc OBJS config");
            return -1;
        }
        return 0;
    }
    const char *ports = colon + 1;
    const char *dash = strchr(ports, '-');
    long first, last;
    bool ok = dash == nullptr ? read_port(ports, strlen(ports), &first)
                              : read_port(ports, (size_t)(dash - ports), &first) &&
                                    read_port(dash + 1, strlen(dash + 1), &last);
    if (dash == nullptr)
        last = first;
    // The order of the tests matters, since first and last are set only when ok is true. A
    // reversed range such as "90-80" is refused.
    if (!ok || last < first || last - first > CLA_MAX_HOSTS) {
        ZrSnprintf(err_msg, 256, "incorrect ports specified.\n");
        return -1;
    }
    for (long p = first; p <= last; p++) {
        char entry[CLA_MAX_HOSTNAME + 16];
        ZrSnprintf(entry, sizeof entry, "%.*s:%ld", (int)hlen, host_port_str, p);
        if (add_host(cfg, entry) != 0) {
            ZrSnprintf(err_msg, 256, "Cannot malloc OBJS config");
            return -1;
        }
    }
    return 0;
}

// A missing file is no error: it returns 0 and adds nothing. Sections are appended to
// p_config_info, whose count must be set beforehand, and those finished before a failure stay
// there for the caller to free. errmsg may be null; otherwise it receives an allocated text on
// failure, which the caller frees.
int parse_objs_config_file(const char *config_file, CLA_WAS_CONFIG_INFO_P p_config_info, char **errmsg)
{
    if (errmsg != nullptr)
        *errmsg = nullptr;
    if (p_config_info == nullptr)
        return 0;
    struct stat st;
    if (stat(config_file, &st) != 0)
        return 0;
    char *buf = nullptr;
    size_t len = 0;
    const char *rwhy = nullptr;
    if (read_whole(config_file, &buf, &len, &rwhy) != 0) {
        if (errmsg != nullptr)
            *errmsg = dup_msg("Unable to parse OBJS configuration file(%s): %s", config_file, 0, rwhy);
        return -1;
    }
    CLA_PARAM_T *cur = nullptr;
    bool hosts_seen = false, server_auth_seen = false;
    char why[512] = "";
    int line = 0;
    int rc = 0;
    char *save = buf;
    // The comparison with len ends the loop after a final newline. For "a\nb\n" the lines start at
    // 0 and 2, then save reaches 4, which equals len, and the count stays at 2.
    while (rc == 0 && save != nullptr && (size_t)(save - buf) < len) {
        char *text = save;
        char *nl = strchr(text, '\n');
        if (nl != nullptr) {
            *nl = '\0';
            save = nl + 1;
        } else {
            save = nullptr;
        }
        line++;
        const char *cursor = text;
        for (;;) {
            uint64_t num = 0;
            char value[2048];
            char perr[256];
            value[0] = '\0';
            const char *opt = cursor;
            // parse_option moves the cursor, so the start of the option is kept for the error
            // message, without the commas in front of it.
            while (*opt == ',')
                opt++;
            uint32_t code = parse_option(&cursor, CloudOptions, &num, value, sizeof value, perr, sizeof perr);
            if (code == OPTION_END)
                break;
            if (code == OPTION_ERROR) {
                // The parser's own text may quote the value: name the option only.
                char oname[72];
                option_name(opt, oname, sizeof oname);
                bool known = false;
                // Tells a bad value from an unknown name. The "=" must follow directly, so "use"
                // does not pass for "use_https".
                for (const Option *o = CloudOptions; o->m_name != nullptr; o++)
                    known = known || (strncasecmp(o->m_name, oname, strlen(oname)) == 0 &&
                                      o->m_name[strlen(oname)] == '=');
                ZrSnprintf(why, sizeof why, known ? "Bad value for option '%s'." : "Unrecognized option '%s'.",
                           oname);
                rc = -1;
                break;
            }
            if (code == O_OBJS_ID) {
                // A section is complete only when the next one begins, so a gap in it, such as
                // missing hosts, is reported with the line number of the following objs_id.
                if (finish_config(p_config_info, &cur, why, sizeof why) != 0) {
                    rc = -1;
                    break;
                }
                cur = (CLA_PARAM_T *)malloc(sizeof(CLA_PARAM_T));
                if (cur != nullptr) {
                    init_obj_store_cfg(cur);
                    cur->cloud_id = strdup(value);
                }
                if (cur == nullptr || cur->cloud_id == nullptr) {
                    ZrSnprintf(why, sizeof why, "Cannot malloc OBJS config");
                    rc = -1;
                    break;
                }
                // Both flags describe a single section, and the new one has seen neither option
                // yet.
                hosts_seen = server_auth_seen = false;
                continue;
            }
            if (cur == nullptr) {
                ZrSnprintf(why, sizeof why, "OBJS ID should be defined first.");
                rc = -1;
                break;
            }
            if (apply(cur, code, num, value, &hosts_seen, &server_auth_seen, why, sizeof why) != 0) {
                rc = -1;
                break;
            }
        }
    }
    // No objs_id follows the last section, so it is verified and appended here.
    if (rc == 0 && finish_config(p_config_info, &cur, why, sizeof why) != 0)
        rc = -1;
    if (rc != 0) {
        // A trailing newline does not start a line of its own.
        if (errmsg != nullptr)
            *errmsg = dup_msg("Failed to parse OBJS configuration file(%s) at line %d: %s", config_file, line, why);
        // Frees the section that was still being built; cur is null when there was none.
        was_config_param_destroy(cur);
    }
    // The sections hold copies of their texts, so nothing points into the buffer any more.
    free(buf);
    return rc;
}

// Succeeds when a section with this id lists the namespace. The id is compared without regard to
// case, the namespace exactly. A missing objs.conf parses as empty, so it ends in the "couldn't
// find objs_id" message.
int verify_was_policy_params(const char *was_id, const char *was_bucket, char *errmsg, int errmsgsz)
{
    char path[1024];
    if (ZrSnprintf(path, sizeof path, "%s/objs.conf", QvPolConfigDir()) >= (int)sizeof path) {
        ZrSnprintf(errmsg, (size_t)errmsgsz, "Configuration path too long");
        return -1;
    }
    CLA_WAS_CONFIG_INFO_T info;
    memset(&info, 0, sizeof info);
    char *perr = nullptr;
    if (parse_objs_config_file(path, &info, &perr) != 0) {
        ZrSnprintf(errmsg, (size_t)errmsgsz, "%s", perr != nullptr ? perr : "");
        free(perr);
        // Needed after a failure too, because sections read before the faulty line are already in
        // info.
        free_was_config_info(&info);
        return -1;
    }
    int rc = -1;
    bool found_id = false;
    // The search goes on past a matching id that lacks the namespace, so several sections may
    // share one id. It stops once rc is 0.
    for (int i = 0; i < info.config_count && rc != 0; i++) {
        CLA_PARAM_T *c = info.config[i];
        if (was_id == nullptr || strcasecmp(c->cloud_id, was_id) != 0)
            continue;
        found_id = true;
        for (int b = 0; b < c->buckets_cnt; b++)
            if (was_bucket != nullptr && strcmp(c->buckets[b], was_bucket) == 0)
                rc = 0;
    }
    // Can be freed before the messages are built, as these use only the arguments and the path.
    free_was_config_info(&info);
    if (rc != 0) {
        if (found_id)
            ZrSnprintf(errmsg, (size_t)errmsgsz, "couldn't find namespace %s for objs_id %s in %s",
                       was_bucket != nullptr ? was_bucket : "", was_id, path);
        else
            ZrSnprintf(errmsg, (size_t)errmsgsz, "couldn't find objs_id %s in %s", was_id != nullptr ? was_id : "",
                       path);
    }
    return rc;
}

// Scans the lines itself instead of parsing the whole configuration, so faults in other options do
// not matter here. Both options must stand at the start of a line. Returns 0 with a size of 0 when
// the section or its max_seg_size is absent, and -1 when the file cannot be read, the path does
// not fit or the number is bad.
int qvpol_get_was_seg_size(const char *was_id, uint64_t *was_seg_size)
{
    char path[256];
    // A path that does not fit is refused: a cut one would name another file.
    if (was_id == nullptr || ZrSnprintf(path, sizeof path, "%s/objs.conf", QvPolConfigDir()) >= (int)sizeof path)
        return -1;
    char *buf = nullptr;
    size_t len = 0;
    const char *why = nullptr;
    if (read_whole(path, &buf, &len, &why) != 0)
        return -1;
    *was_seg_size = 0;
    int rc = 0;
    bool in_section = false;
    size_t idlen = strlen(was_id);
    for (char *line = buf; line != nullptr && line < buf + len;) {
        char *nl = strchr(line, '\n');
        if (nl != nullptr)
            *nl = '\0';
        if (strncasecmp(line, "objs_id=", 8) == 0) {
            // The next objs_id ends the wanted section, which had no max_seg_size.
            if (in_section)
                break;
            // The id must fill the rest of the line: for "abc" the line is exactly 8 + 3 = 11
            // characters long, so "objs_id=abcd" does not match.
            in_section = strlen(line) == 8 + idlen && strcasecmp(line + 8, was_id) == 0;
        } else if (in_section && strncasecmp(line, "max_seg_size=", 13) == 0) {
            const char *cur = line + 13;
            uint64_t v = 0;
            const char *err = nullptr;
            // The number must reach the end of the line; any text after it makes the call fail and
            // leaves the size at 0.
            if (parse_number(&cur, &v, &err) && *cur == '\0')
                *was_seg_size = v;
            else
                rc = -1;
            break;
        }
        line = nl != nullptr ? nl + 1 : nullptr;
    }
    free(buf);
    return rc;
}
