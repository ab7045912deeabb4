// Entry points: parse, locate, read, validate against the configuration in
// force, store with a backup, remove, convert and template.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgvalidate.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

// The GNU strerror_r returns the text to print, which may be a static string and not buf. Callers
// therefore use the result, and buf has to stay alive until the message is formatted.
static const char *reason(int err, char *buf, size_t len) { return strerror_r(err, buf, len); }

static int bad_name(config_handle_t cfgh, const char *fsname)
{
    add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Invalid file system name '%s'", fsname != nullptr ? fsname : "");
    return 22;
}

static void rewind_fd(int fd)
{
    // A negative fd means there is no open file, so there is nothing to rewind.
    if (fd >= 0)
        (void)lseek(fd, 0, SEEK_SET);
}

// ---- Parsing ----------------------------------------------------------------

int get_config_format(config_handle_t cfgh, const char *filename, int fd, const char *inputbuf)
{
    cfg_format_entry *e;
    // Handlers are asked in list order. Each starts at offset 0 because an earlier one may have
    // read from fd, and the rewind after a match leaves the whole file for the parser that
    // follows.
    LIST_FOREACH(e, &cfgh->cfg_fmt_head, entries) {
        if (e->fxns == nullptr || e->fxns->id_cfg == nullptr)
            continue;
        rewind_fd(fd);
        if (e->fxns->id_cfg(filename, fd, inputbuf) != 0) {
            rewind_fd(fd);
            cfgh->fmt = e;
            return 0;
        }
    }
    rewind_fd(fd);
    add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Config file format unknown");
    return -1;
}

// Runs the chosen handler's steps in order: pre_parse, parse, post_parse, set_defaults, then the
// name comparison and the semantic check. Of the hooks only parse is required, and only its result
// stops the run. The results of the others are dropped, so an error they report counts only
// through the config_errors test at the end.
int parse_config_fd(config_handle_t cfgh, int caller, const char *fsname, const char *filename, int fd)
{
    setup_context(cfgh, 0, nullptr, nullptr, 0, 1);
    (void)add_fsname(cfgh, fsname);
    if (get_config_format(cfgh, filename, fd, nullptr) != 0)
        return -1;
    const parse_fxns *f = cfgh->fmt->fxns;
    if (f->pre_parse != nullptr)
        (void)f->pre_parse(fd, cfgh);
    if (f->parse == nullptr)
        return 1;
    int rc = f->parse(fd, cfgh);
    if (rc != 0)
        return rc;
    if (f->post_parse != nullptr)
        (void)f->post_parse(fd, cfgh);
    if (f->set_defaults != nullptr)
        (void)f->set_defaults(cfgh);
    const element_path &name = cfgh->cfg_globals.gl_FsName;
    // The name is compared after post_parse and set_defaults, so it is the one those steps left
    // behind. A mismatch returns before the semantic check runs.
    if (fsname != nullptr && fsname[0] != '\0' && strcmp(name.value, fsname) != 0) {
        add_cfg_msg(cfgh, name.ctx, CFG_MSG_ERROR, "File system name mismatch, expect %s found %s.", fsname,
                    name.value);
        return 1;
    }
    rc = validate_cfg_semantics(cfgh);
    // Errors recorded on the handle win over rc: the result is 1 even when validate_cfg_semantics
    // returned 0.
    return config_errors(cfgh) != 0 ? 1 : rc;
}

int parse_config_file(config_handle_t cfgh, int caller, const char *fsname, const char *filename)
{
    char why[256];
    // The name has to fit cfg_origfilename together with its terminator; a longer one is refused
    // here instead of being cut by the snprintf below.
    if (strlen(filename) >= sizeof cfgh->cfg_origfilename) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to open %s: %s\n", filename,
                    reason(ENAMETOOLONG, why, sizeof why));
        return ENAMETOOLONG;
    }
    snprintf(cfgh->cfg_origfilename, sizeof cfgh->cfg_origfilename, "%s", filename);
    cfgh->cfg_caller = caller;
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved first, because the calls made for the message may change it.
        int err = errno;
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to open %s: %s\n", filename, reason(err, why, sizeof why));
        return err;
    }
    int rc = parse_config_fd(cfgh, caller, fsname, filename, fd);
    close(fd);
    return rc;
}

// ---- Locating and reading ---------------------------------------------------

// The path a handler names for a file system; 36 when it is too long.
static int handler_path(config_handle_t cfgh, cfg_format_entry *e, const char *fsname, char *path)
{
    int n = e->fxns->cfg_path(fsname, path, CFG_PATH_BUF);
    // The result is read like that of snprintf: a path of 1023 characters fits the 1024-byte
    // buffer with its terminator, one of 1024 does not. A negative result is reported the same
    // way.
    if (n < 0 || n >= CFG_PATH_BUF) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Path returned by %s format handler too long", e->fmt_name);
        return 36;
    }
    return 0;
}

// Asks the handlers for their paths and looks which of the files exist. The scan goes on after a
// hit, so a second file is reported as 17 and not hidden by the list order. On failure *path is
// null and cfgh->fmt keeps its former value.
int get_config_path(config_handle_t cfgh, const char *fsname, char **path)
{
    *path = nullptr;
    if (!fsname_path_ok(fsname))
        return bad_name(cfgh, fsname);
    char found[CFG_PATH_BUF] = "", candidate[CFG_PATH_BUF];
    cfg_format_entry *e, *found_fmt = nullptr;
    LIST_FOREACH(e, &cfgh->cfg_fmt_head, entries) {
        if (e->fxns == nullptr || e->fxns->cfg_path == nullptr)
            continue;
        int rc = handler_path(cfgh, e, fsname, candidate);
        if (rc != 0)
            return rc;
        struct stat st;
        if (stat(candidate, &st) != 0)
            continue;
        if (found_fmt != nullptr) {
            add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Duplicate configuration files found for file system %s:\n\t%s\n\t%s\n",
                        fsname, found, candidate);
            return 17;
        }
        memcpy(found, candidate, sizeof found);
        found_fmt = e;
    }
    if (found_fmt == nullptr)
        return 2;
    *path = cfg_strdup(found);
    if (*path == nullptr)
        return 12;
    cfgh->fmt = found_fmt;
    return 0;
}

// Builds the path from the format already in cfgh->fmt, which an earlier parse or get_config_path
// has set. Unlike get_config_path it does not look whether the file exists. The caller frees
// *path.
int get_new_config_path(config_handle_t cfgh, const char *fsname, char **path)
{
    *path = nullptr;
    if (!fsname_path_ok(fsname))
        return bad_name(cfgh, fsname);
    if (cfgh->fmt == nullptr || cfgh->fmt->fxns == nullptr || cfgh->fmt->fxns->cfg_path == nullptr) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR,
                    "No format handler found for config %s - it must be successfully parsed before calling "
                    "get_new_config_path()",
                    fsname);
        return 2;
    }
    char p[CFG_PATH_BUF];
    int rc = handler_path(cfgh, cfgh->fmt, fsname, p);
    if (rc != 0)
        return rc;
    *path = cfg_strdup(p);
    return *path == nullptr ? 12 : 0;
}

int get_config_buffer(config_handle_t cfgh, const char *filename, char **buf)
{
    *buf = nullptr;
    uint64_t size;
    int err;
    char *text = get_config_from_path(filename, &size, &err);
    // Error 2 is not final here: stat tells an existing file of size 0 from a missing one, for
    // which the 2 is kept.
    if (err == 2) {
        // An empty file is an empty text here.
        struct stat st;
        if (stat(filename, &st) == 0 && st.st_size == 0) {
            text = cfg_strdup("");
            err = text == nullptr ? 12 : 0;
        }
    }
    if (err == 11) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_INFO, "Config file %s changed while reading", filename);
        return 11;
    }
    if (err != 0)
        return err;
    *buf = text;
    return 0;
}

int get_named_config_buffer(config_handle_t cfgh, const char *fsname, char **buf)
{
    *buf = nullptr;
    char *path;
    if (get_config_path(cfgh, fsname, &path) != 0) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to retrieve location of configuration for %s",
                    fsname != nullptr ? fsname : "");
        return -1;
    }
    int rc;
    // 11 says the file changed during the read, so it is read again from the start; any other
    // result ends the loop. This is why get_config_buffer reports 11 as information and not as an
    // error.
    do
        rc = get_config_buffer(cfgh, path, buf);
    while (rc == 11);
    cfg_free(path);
    return rc;
}

// Needs no handle from the caller: a private one locates the file and is freed before the return.
// A failure therefore shows only in *error, as the messages go with the handle. The returned text
// is the caller's to free.
char *get_config(const char *fsname, uint64_t *bufsize, int *error)
{
    *bufsize = 0;
    config_handle_t h;
    if (init_config(&h, 0) != 0) {
        *error = 12;
        return nullptr;
    }
    char *path;
    *error = get_config_path(h, fsname, &path);
    char *text = nullptr;
    if (*error == 0) {
        text = get_config_from_path(path, bufsize, error);
        cfg_free(path);
    }
    free_config(h);
    return text;
}

int is_named_fs_configured(const char *fsname)
{
    config_handle_t h;
    if (init_config(&h, 0) != 0)
        return -1;
    char *path;
    int rc = get_config_path(h, fsname, &path);
    // get_config_path clears path before anything else, so it is null here after a failure, not
    // undefined.
    cfg_free(path);
    free_config(h);
    // Only 2 means not configured; two files for one name (17) or a refused name (22) give -1.
    return rc == 0 ? 1 : rc == 2 ? 0 : -1;
}

int get_backup_name(config_handle_t cfgh, const char *fsname, char *path, int path_sz)
{
    // The error is negated to -22, so it cannot be taken for the length of a name.
    if (!fsname_path_ok(fsname))
        return -bad_name(cfgh, fsname);
    if (cfgh->fmt == nullptr || cfgh->fmt->fxns == nullptr || cfgh->fmt->fxns->cfg_setup_backup_name == nullptr)
        return -1;
    return cfgh->fmt->fxns->cfg_setup_backup_name(fsname, path, path_sz);
}

// ---- Validating -------------------------------------------------------------

int _validate_config_file(config_handle_t cfgh, int caller, const char *fsname, const char *cfname,
                          const char *in_cfgfile, int flag, config_handle_t *cmsgp)
{
    // Cleared first, so an early return leaves the caller no handle to free.
    if (cmsgp != nullptr)
        *cmsgp = nullptr;
    config_handle_t other;
    // This second handle is for the current file. Every return below has to free it or pass it on
    // through *cmsgp.
    if (init_config(&other, cfgh->cfg_msg_level) != 0) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to allocate memory for configuration check");
        return 12;
    }
    // in_cfgfile is parsed into cfgh, the caller's own handle, so its contents and messages are
    // still there after the return.
    int rc = parse_config_file(cfgh, caller, fsname, in_cfgfile);
    if (rc != 0) {
        free_config(other);
        return rc;
    }
    if (!fsname_ok(fsname)) {
        // The caller value changes only the severity of the message; the result is 1 in both
        // cases.
        int type = (caller == 0 || caller == 6 || caller == 7) ? CFG_MSG_ERROR : CFG_MSG_WARNING;
        add_cfg_msg(cfgh, nullptr, type, "fsname (%s) in config file %s is not valid.\nLength must be 1-%d, %s\n",
                    fsname != nullptr ? fsname : "(null)", in_cfgfile, 255, "valid characters: -A-Za-z0-9_.:");
        free_config(other);
        return 1;
    }
    char *current = nullptr;
    // A given cfname is taken as the current file directly; otherwise the handlers' paths are
    // searched.
    if (cfname != nullptr && cfname[0] != '\0') {
        current = cfg_strdup(cfname);
    } else if (get_config_path(other, fsname, &current) != 0) {
        // A new file system has nothing to be compared with.
        free_config(other);
        return 0;
    }
    // In the new mode rc stays 0 when the current file does not parse, so a valid text can still
    // replace a broken file.
    rc = 0;
    int parsed = current != nullptr ? parse_config_file(other, caller, fsname, current) : 0;
    if (current != nullptr && parsed == 0) {
        // The older configuration is passed first. In the new mode that is the current file, held
        // in other; in the old mode cfgh holds the older text and other the newer, current file.
        if (flag & VALIDATE_BUF_NEW)
            rc = validate_cfg_transformation(caller, fsname, other, cfgh);
        else
            rc = validate_cfg_transformation(caller, fsname, cfgh, other);
    } else if (!(flag & VALIDATE_BUF_NEW)) {
        // In the old mode the current file is the configuration being
        // checked: one that does not parse is not valid.
        rc = parsed != 0 ? parsed : -1;
    }
    cfg_free(current);
    // In the old mode the handle goes to the caller even when rc is not 0, so the messages about
    // the current file can be read from it.
    if (!(flag & VALIDATE_BUF_NEW) && cmsgp != nullptr)
        *cmsgp = other;
    else
        free_config(other);
    return rc;
}

int _validate_config_buffer(config_handle_t cfgh, int caller, const char *fsname, const char *cfname,
                            const char *cfgbuf, int flag, config_handle_t *cmsgp)
{
    // Only the old mode hands a handle back, so asking for one in the new mode breaks the
    // contract.
    if (cmsgp != nullptr)
        ZR_ASSERT((flag & VALIDATE_BUF_NEW) == 0);
    char tmp[CFG_PATH_BUF];
    // The checks work on a file, so the text goes through a temporary one, which is unlinked
    // whether or not the validation succeeds.
    int rc = write_cfgbuf_to_tmp(cfgh, cfgbuf, tmp);
    if (rc != 0)
        return rc;
    rc = _validate_config_file(cfgh, caller, fsname, cfname, tmp, flag, cmsgp);
    unlink(tmp);
    return rc;
}

int validate_config_file(config_handle_t cfgh, int caller, const char *fsname, const char *newcfgfile)
{
    // The null cfname leaves it to get_config_path to find the current file.
    return _validate_config_file(cfgh, caller, fsname, nullptr, newcfgfile, VALIDATE_BUF_NEW, nullptr);
}

int validate_config_buffer(config_handle_t cfgh, int caller, const char *fsname, const char *cfname,
                           const char *cfgbuf)
{
    return _validate_config_buffer(cfgh, caller, fsname, cfname, cfgbuf, VALIDATE_BUF_NEW, nullptr);
}

int validate_config_buffer_old(config_handle_t cfgh, int caller, const char *fsname, const char *cfname,
                               const char *cfgbuf, config_handle_t *cmsgp)
{
    return _validate_config_buffer(cfgh, caller, fsname, cfname, cfgbuf, 0, cmsgp);
}

// ---- Backups ----------------------------------------------------------------

int backup_fsconfig(config_handle_t cfgh, const char *fsname, char **oldpath)
{
    char why[256];
    if (oldpath != nullptr)
        *oldpath = nullptr;
    if (!fsname_path_ok(fsname))
        return bad_name(cfgh, fsname);
    // The search uses a handle of its own, because get_config_path would overwrite cfgh->fmt,
    // which update_config_file still needs afterwards to choose the format it writes.
    config_handle_t probe;
    if (init_config(&probe, 0) != 0)
        return 12;
    char *current;
    int rc = get_config_path(probe, fsname, &current);
    // sizeof does not evaluate its operand, so lh_first is not followed here, even when the list
    // is empty.
    char fmt_name[sizeof probe->cfg_fmt_head.lh_first->fmt_name] = "";
    if (probe->fmt != nullptr)
        snprintf(fmt_name, sizeof fmt_name, "%s", probe->fmt->fmt_name);
    free_config(probe);
    // No current file means there is nothing to back up, which is a success with *oldpath left
    // null.
    if (rc == 2)
        return 0;
    if (rc != 0) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Internal error when backing up old config file: %s",
                    reason(rc, why, sizeof why));
        return rc;
    }
    // The handler of the current file names the backup; the probe's list is
    // gone, so ask the same format in this handle.
    cfg_format_entry *own = cfg_find_format(cfgh, fmt_name);
    char name[CFG_PATH_BUF], dir[CFG_PATH_BUF];
    // Without a handler or a naming function n becomes 1025, which the length test below rejects
    // along with names that are too long.
    int n = own != nullptr && own->fxns->cfg_setup_backup_name != nullptr
                ? own->fxns->cfg_setup_backup_name(fsname, name, sizeof name)
                : CFG_PATH_BUF + 1;
    if (n > CFG_PATH_BUF) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR,
                    "Internal error when backing up old config file - unable to get backup path");
        cfg_free(current);
        return 22;
    }
    // dir starts as the directory and becomes the full path of the backup once name is appended.
    rc = config_directory_setup(cfgh, fsname, dir, sizeof dir);
    if (rc == 0)
        rc = add_path_component(cfgh, dir, sizeof dir, name);
    struct stat st;
    if (rc == 0 && stat(current, &st) != 0) {
        rc = errno;
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Internal error when calling stat() on %s: %s", current,
                    reason(rc, why, sizeof why));
    }
    if (rc == 0) {
        // Each candidate is created exclusively, so two backups in the same
        // second never land on one name.
        char target[CFG_PATH_BUF + 8];
        // Starting with EEXIST enters the loop, and only EEXIST keeps it going. The plain path is
        // tried first, then the suffixes -1 to -999, 1000 names in all; the 8 extra bytes of
        // target hold the longest suffix.
        rc = EEXIST;
        for (int i = 0; i < 1000 && rc == EEXIST; i++) {
            if (i == 0)
                snprintf(target, sizeof target, "%s", dir);
            else
                snprintf(target, sizeof target, "%s-%d", dir, i);
            // The backup is asked for with the permission bits of the current file, including the
            // set-id and sticky bits.
            rc = copy_config_file(cfgh, current, target, 1, st.st_mode & 07777);
        }
        if (rc == EEXIST) {
            add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR,
                        "Attempted to find a unique backup name %d times and failed. Giving up.", 1000);
            rc = -1;
        }
    }
    // *oldpath is the path of the file in force, not of the backup. put_config_buffer takes the
    // mode from it and removes it when the format has changed. The caller frees it.
    if (rc == 0 && oldpath != nullptr)
        *oldpath = current;
    else
        cfg_free(current);
    return rc;
}

// ---- Storing, removing, converting ------------------------------------------

static int fill_from_handle(int fd, void *arg)
{
    // Callback for cfg_replace_file, with the handle as its argument. The format must have
    // write_to_fd, which update_config_file tests beforehand.
    config_handle_t h = (config_handle_t)arg;
    return h->fmt->fxns->write_to_fd(fd, h);
}

// Works as a chain in which each step needs rc 0 from the one before: identify the format,
// validate, choose the target, back up, replace, and last remove a file left under another path. A
// failed step skips the rest and falls through to the frees at the end.
int put_config_buffer(config_handle_t cfgh, int caller, const char *fsname, const char *cfgbuf)
{
    char why[256];
    if (cfgh == nullptr)
        return -1;
    if (!fsname_path_ok(fsname))
        return bad_name(cfgh, fsname);
    // A format left from earlier use is cleared, so a null fmt after the loop means that no
    // handler claimed the text.
    cfgh->fmt = nullptr;
    cfg_format_entry *e;
    LIST_FOREACH(e, &cfgh->cfg_fmt_head, entries) {
        // With no file name and -1 as descriptor, a handler has only the text to judge by.
        if (e->fxns != nullptr && e->fxns->id_cfg != nullptr && e->fxns->id_cfg(nullptr, -1, cfgbuf) != 0) {
            cfgh->fmt = e;
            break;
        }
    }
    if (cfgh->fmt == nullptr) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Config file format unknown");
        return -1;
    }
    char *reformatted = nullptr;
    const char *text = cfgbuf;
    // Reformatting is optional: when the function is missing, fails or yields nothing, the text is
    // used as it was given.
    if (cfgh->fmt->fxns->reformat_buf != nullptr && cfgh->fmt->fxns->reformat_buf(&reformatted, cfgbuf, cfgh) == 0 &&
        reformatted != nullptr)
        text = reformatted;

    // The validation parses the text and so sets cfgh->fmt anew from its content; the target path
    // below follows that format.
    int rc = validate_config_buffer(cfgh, caller, fsname, nullptr, text);
    char *target = nullptr, *old = nullptr;
    if (rc == 0)
        rc = get_new_config_path(cfgh, fsname, &target);
    if (rc == 0)
        rc = backup_fsconfig(cfgh, fsname, &old);
    if (rc == 0) {
        // The new text lands beside the target and is renamed over it: a
        // failure at any point leaves the file in force as it was.
        struct stat st;
        // old names the file in force, so the new file takes over its permission bits. A first
        // configuration, or a failed stat, gets 0660.
        mode_t mode = old != nullptr && stat(old, &st) == 0 ? (st.st_mode & 07777) : 0660;
        text_arg_t t = {text, strlen(text)};
        rc = cfg_replace_file(target, mode, cfg_fill_text, &t);
        if (rc != 0)
            add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to write config file: %s",
                        rc == -1 ? "short write" : reason(rc, why, sizeof why));
    }
    // Only once the new file is in place does a file of the old format go.
    if (rc == 0 && old != nullptr && strcmp(old, target) != 0)
        (void)unlink(old);
    cfg_free(old);
    cfg_free(target);
    cfg_free(reformatted);
    return rc;
}

// Writes the contents of the handle to the path of its current format. The backup comes first, so
// a file is overwritten only after it has been copied.
int update_config_file(config_handle_t cfgh, const char *fsname)
{
    if (!fsname_path_ok(fsname)) {
        Error_Output("\nUnable to get config path for %s.\n", fsname != nullptr ? fsname : "");
        return 22;
    }
    int rc = backup_fsconfig(cfgh, fsname, nullptr);
    if (rc != 0) {
        Error_Output("\nUnable to back up config file - error %d.\n", rc);
        return rc;
    }
    char *path;
    rc = get_new_config_path(cfgh, fsname, &path);
    if (rc != 0) {
        Error_Output("\nUnable to get config path for %s.\n", fsname);
        return rc;
    }
    // fmt and fxns need no test here, because get_new_config_path fails when either is null.
    if (cfgh->fmt->fxns->write_to_fd == nullptr) {
        cfg_free(path);
        return -1;
    }
    struct stat st;
    mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 07777) : 0660;
    rc = cfg_replace_file(path, mode, fill_from_handle, cfgh);
    if (rc != 0)
        Error_Output("\nUnable to open config file %s for updating.\n", path);
    cfg_free(path);
    return rc;
}

int remove_named_config(config_handle_t cfgh, int caller, const char *fsname)
{
    char why[256];
    if (!fsname_path_ok(fsname))
        return bad_name(cfgh, fsname);
    char *path;
    int rc = get_config_path(cfgh, fsname, &path);
    if (rc != 0) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to remove config file for %s: file not found", fsname);
        return rc;
    }
    // The file is removed only after its backup has succeeded; a failed backup leaves it in place.
    rc = backup_fsconfig(cfgh, fsname, nullptr);
    if (rc == 0 && unlink(path) != 0) {
        rc = errno;
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to remove config file for %s: %s", fsname,
                    reason(rc, why, sizeof why));
    }
    cfg_free(path);
    return rc;
}

int write_config_file_to_fd(config_handle_t cfgh, const char *fmt_name, int fd)
{
    // A null fmt_name selects the format last set on the handle by a parse or a search.
    cfg_format_entry *e = fmt_name != nullptr ? cfg_find_format(cfgh, fmt_name) : cfgh->fmt;
    if (e == nullptr || e->fxns == nullptr || e->fxns->write_to_fd == nullptr)
        return -1;
    return e->fxns->write_to_fd(fd, cfgh);
}

int autoconvert_config(config_handle_t cfgh, const char *fsname, char **config_txt)
{
    *config_txt = nullptr;
    char *path;
    if (get_config_path(cfgh, fsname, &path) != 0) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to find config file for %s", fsname != nullptr ? fsname : "");
        return -1;
    }
    // The parse fills cfgh with the configuration, and the XML handler then writes its text from
    // that same handle.
    int rc = parse_config_file(cfgh, 6, fsname, path);
    cfg_free(path);
    if (rc != 0)
        return rc;
    // The handler is looked up by name because after the parse cfgh->fmt is the format of the
    // source file.
    cfg_format_entry *xml = cfg_find_format(cfgh, "XML");
    if (xml == nullptr || xml->fxns == nullptr || xml->fxns->write_to_buf == nullptr) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Default format handler not found - aborting");
        return -1;
    }
    return xml->fxns->write_to_buf(config_txt, cfgh);
}

int get_config_template_buffer(config_handle_t cfgh, const char *fsname, const char *fmt_name, char **buf)
{
    if (buf == nullptr)
        return -1;
    *buf = nullptr;
    if (LIST_EMPTY(&cfgh->cfg_fmt_head))
        return 22;
    char *tmpl = nullptr;
    cfg_format_entry *e;
    // With fmt_name given, only that format is tried. With null, handlers without a template or
    // with a failing one are passed over until one yields a text.
    LIST_FOREACH(e, &cfgh->cfg_fmt_head, entries) {
        if (fmt_name != nullptr && strcmp(e->fmt_name, fmt_name) != 0)
            continue;
        if (e->fxns != nullptr && e->fxns->cfg_template != nullptr && e->fxns->cfg_template(&tmpl, cfgh) == 0 &&
            tmpl != nullptr)
            break;
        if (fmt_name != nullptr)
            break;
    }
    if (tmpl == nullptr)
        return 22;
    // Checked as a configuration of its own, then written back with the
    // defaults and corrections in it.
    int rc = validate_config_buffer(cfgh, 0, fsname, nullptr, tmpl);
    cfg_free(tmpl);
    if (rc != 0)
        return rc;
    // The validation has set cfgh->fmt from the content of the template, so the result is written
    // in that format.
    if (cfgh->fmt == nullptr || cfgh->fmt->fxns->write_to_buf == nullptr)
        return 22;
    return cfgh->fmt->fxns->write_to_buf(buf, cfgh);
}
