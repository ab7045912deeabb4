// Configuration texts through the configuration library, the install
// directories, and the service names under which the port mapper runs
// helper processes.
//
// The configuration library keeps its parser state in process globals, so
// every configuration call holds parser_lock from opening its handle to
// freeing it. The name split and the directory getters take no lock: the
// split's lookup uses a handle of its own and no parser state.
#include <sys/stat.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include "libconfig/cfgentry.h"
#include "libconfig/cfgmodel.h"
#include "libconfig/cfgxml.h"
#include "libqvadmin/qvadmin_int.h"
#include "libutil/zrpanic.h"

namespace {

// Every handle of these calls: message level 3 (errors, warnings, info)
// and the caller number of the administration library.
enum { QVA_CFG_MSG_LEVEL = 3, QVA_CFG_CALLER = 6 };

enum {
    SPLIT_PROCESS = 1,
    SPLIT_MANAGER = 0,
    SPLIT_NOT_PROCESS = -1,
    SPLIT_NO_BINARY = -2,
    SPLIT_NO_CONFIG = -3,
    SPLIT_TOO_MANY = -4,
    SPLIT_NO_PROGRAM = -5,
};

// text into a caller's field of cap bytes. A text that does not fit is
// refused, never cut: the field is emptied and the result is false.
bool put_field(char *dst, size_t cap, const char *text)
{
    if (!dst)
        return true;
    size_t n = strlen(text);
    if (n >= cap) {
        dst[0] = 0;
        return false;
    }
    memcpy(dst, text, n + 1);
    return true;
}

void clear_field(char *dst)
{
    if (dst)
        dst[0] = 0;
}

// A helper's binary name becomes a path in the bin directory: no hidden
// names (so no ".."), no control characters.
bool binary_name_ok(const char *name)
{
    if (name[0] == '.')
        return false;
    for (const char *c = name; *c; c++)
        if (iscntrl(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

// The program the port mapper runs for a name it cannot serve.
void set_error_program(char *helper_path)
{
    char p[QVA_PATH_LEN];
    int n = ZrSnprintf(p, sizeof p, "%s/zrerror%s", GetZrfsBinDir(), "");
    if (n < 0 || n >= static_cast<int>(sizeof p))
        clear_field(helper_path);
    else
        put_field(helper_path, QVA_PATH_LEN, p);
}

int split_fail(int code, char *helper_path, int *result)
{
    *result = code;
    set_error_program(helper_path);
    return code;
}

// The handle's messages as one text in *msgstr (form 1 or 2); after a
// failure an empty text becomes "Unknown error".
void emit_messages(config_handle_t h, char **msgstr, int form, bool failed)
{
    if (!msgstr)
        return;
    *msgstr = nullptr;
    emit_message_buffer(h, msgstr, form);
    if (failed && (!*msgstr || !(*msgstr)[0])) {
        free(*msgstr);
        *msgstr = strdup("Unknown error");
    }
}

int message_form(int msgfmt) { return msgfmt == CFG_MSGFMT_XML ? CFG_MSGFMT_XML : CFG_MSGFMT_TEXT; }

// parser_lock held for the life of the session, with the handle open inside it.
struct ParserSession {
    config_handle_t h = nullptr;
    ParserSession() { thread_mutex_lock(&parser_lock); }
    ~ParserSession()
    {
        close();
        thread_mutex_unlock(&parser_lock);
    }
    ParserSession(const ParserSession &) = delete;
    ParserSession &operator=(const ParserSession &) = delete;
    bool open() { return init_config(&h, QVA_CFG_MSG_LEVEL) == 0; }
    void close()
    {
        if (h)
            free_config(h);
        h = nullptr;
    }
};

const char *show(const char *s) { return s ? s : ""; }

}  // namespace

// ---- install directories ----

char *QVAdmin_GetZrfsRoot(void) { return const_cast<char *>(GetZrfsRoot()); }
char *QVAdmin_GetZrfsBinDir(void) { return const_cast<char *>(GetZrfsBinDir()); }
char *QVAdmin_GetZrfsConfigDir(void) { return const_cast<char *>(GetZrfsConfigDir()); }
char *QVAdmin_GetZrfsLogRoot(void) { return const_cast<char *>(GetZrfsLogRoot()); }

// ---- service names ----

void QVAdmin_FSMName_Build(char *out_name, char *helper_binary, char *helper_arg, char *config_name)
{
    if (!out_name)
        return;
    const char *bin = show(helper_binary), *arg = show(helper_arg), *cfg = show(config_name);
    char name[QVA_NAME_LEN];
    int n = ZrSnprintf(name, sizeof name, "%s%s%s%s%s%s", bin[0] ? "process/" : "", bin, bin[0] ? "/" : "", cfg,
                       arg[0] ? "/" : "", arg);
    if (n < 0 || n >= static_cast<int>(sizeof name)) {
        QVA_ERROR("%s: service name of %d characters is too long\n", __func__, n);
        out_name[0] = 0;
        return;
    }
    memcpy(out_name, name, static_cast<size_t>(n) + 1);
}

void QVAdmin_FSMName_Split(char *in_name, char *helper_path, char *helper_param, char *fs_config_name,
                           char *fs_config_path, char **msgstr, int *uses_a_helper)
{
    int scratch;
    int *result = uses_a_helper ? uses_a_helper : &scratch;
    *result = SPLIT_MANAGER;
    clear_field(helper_path);
    clear_field(helper_param);
    clear_field(fs_config_name);
    clear_field(fs_config_path);
    if (msgstr)
        *msgstr = nullptr;

    // The fields, cut in place in a copy: at most five are told apart.
    std::string copy = show(in_name);
    char *field[5] = {};
    int nfields = 0;
    for (char *p = copy.data(); p && nfields < 5;) {
        field[nfields++] = p;
        p = QVAdmin_nibble_string(p, p, '/');
    }
    const char *config = field[0];
    const char *binary = nullptr;
    if (nfields > 1) {
        *result = SPLIT_PROCESS;
        if (strcmp(field[0], "process") != 0) {
            split_fail(SPLIT_NOT_PROCESS, helper_path, result);
            return;
        }
        binary = field[1];
        if (!binary[0] || !binary_name_ok(binary)) {
            split_fail(SPLIT_NO_BINARY, helper_path, result);
            return;
        }
        config = nfields > 2 ? field[2] : "";
    }

    if (config[0]) {
        // The name becomes a file name in the configuration directory.
        if (!fsname_path_ok(config)) {
            split_fail(SPLIT_NO_CONFIG, helper_path, result);
            return;
        }
        put_field(fs_config_name, QVA_NAME_LEN, config);
        config_handle_t h = nullptr;
        if (init_config(&h, QVA_CFG_MSG_LEVEL) == 0) {
            char *path = nullptr;
            if (get_config_path(h, config, &path) == 0) {
                if (!put_field(fs_config_path, QVA_PATH_LEN, path))
                    clear_field(fs_config_path);
            } else if (msgstr) {
                emit_message_buffer(h, msgstr, CFG_MSGFMT_TEXT);
                if (*msgstr && !(*msgstr)[0]) {
                    free(*msgstr);
                    *msgstr = nullptr;
                }
            }
            free(path);
            free_config(h);
        }
        if (*result == SPLIT_MANAGER && (!fs_config_path || !fs_config_path[0])) {
            split_fail(SPLIT_NO_CONFIG, helper_path, result);
            return;
        }
    }
    if (*result != SPLIT_PROCESS)
        return;

    if (nfields > 4) {
        split_fail(SPLIT_TOO_MANY, helper_path, result);
        return;
    }
    if (nfields > 3 && !put_field(helper_param, QVA_NAME_LEN, field[3])) {
        split_fail(SPLIT_TOO_MANY, helper_path, result);
        return;
    }
    char program[QVA_PATH_LEN];
    int n = ZrSnprintf(program, sizeof program, "%s/%s%s", GetZrfsBinDir(), binary, "");
    if (n < 0 || n >= static_cast<int>(sizeof program)) {
        split_fail(SPLIT_NO_BINARY, helper_path, result);
        return;
    }
    put_field(helper_path, QVA_PATH_LEN, program);
    struct stat st;
    if (stat(program, &st) != 0)
        *result = SPLIT_NO_PROGRAM;
}

// ---- configuration texts ----

char *QVAdmin_GetFSConfig(char *fsname, int autoconvert, int msgfmt, char **msgstr)
{
    QVA_TRACE("Enter: %s: fsname=%s autoconvert=%d msgfmt=%d\n", __func__, show(fsname), autoconvert, msgfmt);
    if (msgstr)
        *msgstr = nullptr;
    if (!QVAdmin_MutexReady()) {
        QVA_ERROR("%s: QvAdmin not initialized\n", __func__);
        QVA_TRACE(" Exit: ERROR: %s failed.\n", __func__);
        return nullptr;
    }
    if (!fsname) {
        QVA_ERROR("%s: No FS name supplied.\n", __func__);
        QVA_TRACE(" Exit: ERROR: %s failed.\n", __func__);
        return nullptr;
    }
    ParserSession s;
    if (!s.open()) {
        QVA_ERROR("%s: init_config failed.\n", __func__);
        QVA_TRACE(" Exit: ERROR: %s failed.\n", __func__);
        return nullptr;
    }
    char *text = nullptr;
    int rc;
    if (!autoconvert) {
        rc = get_named_config_buffer(s.h, fsname, &text);
        if (rc == 0)
            rc = validate_config_buffer(s.h, QVA_CFG_CALLER, fsname, nullptr, text);
        else {
            free(text);
            text = nullptr;
        }
    } else {
        rc = autoconvert_config(s.h, fsname, &text);
        if (rc == 0) {
            // The converted text is checked on a handle that holds nothing yet.
            s.close();
            if (!s.open()) {
                QVA_ERROR("%s: init_config 2 failed.\n", __func__);
                free(text);
                QVA_TRACE(" Exit: ERROR: %s failed.\n", __func__);
                return nullptr;
            }
            rc = validate_config_buffer(s.h, QVA_CFG_CALLER, fsname, nullptr, text);
        } else {
            free(text);
            text = nullptr;
        }
    }
    emit_messages(s.h, msgstr, message_form(msgfmt), rc != 0);
    s.close();
    if (!text) {
        QVA_TRACE(" Exit: ERROR: %s failed.\n", __func__);
        return nullptr;
    }
    // A text that does not validate is handed out too: the messages say why.
    QVA_TRACE(" Exit: OK: %s: fsname=%s\n", __func__, fsname);
    return text;
}

int QVAdmin_PutOrValidateFSConfig(int put, char *fsname, char *buf, int msgfmt, char **msgstr)
{
    if (msgstr)
        *msgstr = nullptr;
    if (!msgstr || !buf)
        return -22;
    if (!QVAdmin_MutexReady())
        return -1;
    ParserSession s;
    if (!s.open())
        return -1;
    int rc = put ? put_config_buffer(s.h, QVA_CFG_CALLER, fsname, buf)
                 : validate_config_buffer(s.h, QVA_CFG_CALLER, fsname, nullptr, buf);
    emit_messages(s.h, msgstr, message_form(msgfmt), rc != 0);
    return rc == 0 ? 0 : -1;
}

int QVAdmin_PutFSConfig(char *fsname, char *buf, int msgfmt, char **msgstr)
{
    QVA_TRACE("Enter: %s: fsname=%s msgfmt=%d\n", __func__, show(fsname), msgfmt);
    int rc = QVAdmin_PutOrValidateFSConfig(1, fsname, buf, msgfmt, msgstr);
    if (rc != 0)
        QVA_TRACE(" Exit: ERROR %d: %s\n", rc, __func__);
    else
        QVA_TRACE(" Exit: OK: %s: fsname=%s\n", __func__, show(fsname));
    return rc;
}

int QVAdmin_ValidateFSConfig(char *fsname, char *buf, int msgfmt, char **msgstr)
{
    QVA_TRACE("Enter: %s: fsname=%s msgfmt=%d\n", __func__, show(fsname), msgfmt);
    int rc = QVAdmin_PutOrValidateFSConfig(0, fsname, buf, msgfmt, msgstr);
    if (rc != 0)
        QVA_TRACE(" Exit: ERROR %d: %s fsname=%s\n", rc, __func__, show(fsname));
    else
        QVA_TRACE(" Exit: OK: %s: For fsname=%s\n", __func__, show(fsname));
    return rc;
}

int QVAdmin_RemoveFSConfig(char *fsname, int msgfmt, char **msgstr)
{
    QVA_TRACE("Enter: %s: fsname=%s msgfmt=%d\n", __func__, show(fsname), msgfmt);
    if (msgstr)
        *msgstr = nullptr;
    if (!QVAdmin_MutexReady())
        return -1;
    int rc;
    {
        ParserSession s;
        if (init_config(&s.h, QVA_CFG_MSG_LEVEL) != 0)
            rc = 12;
        else {
            rc = remove_named_config(s.h, QVA_CFG_CALLER, fsname);
            emit_messages(s.h, msgstr, message_form(msgfmt), rc != 0);
        }
    }
    if (rc != 0)
        QVA_TRACE(" Exit: ERROR %d: %s for %s\n", rc, __func__, show(fsname));
    else
        QVA_TRACE(" Exit: OK: %s: fsname=%s\n", __func__, show(fsname));
    return rc;
}

char *QVAdmin_GetFSTemplate(char *fsname, int msgfmt, char **msgstr)
{
    QVA_TRACE("Enter: %s: fsname=%s msgfmt=%d\n", __func__, show(fsname), msgfmt);
    if (msgstr)
        *msgstr = nullptr;
    if (!QVAdmin_MutexReady()) {
        QVA_ERROR("%s: QvAdmin not initialized\n", __func__);
        QVA_TRACE(" Exit: ERROR: %s failed for fsname=%s.\n", __func__, show(fsname));
        return nullptr;
    }
    if (!fsname) {
        QVA_ERROR("%s: No FS name supplied.\n", __func__);
        QVA_TRACE(" Exit: ERROR: %s failed for fsname=%s.\n", __func__, show(fsname));
        return nullptr;
    }
    char *text = nullptr;
    {
        ParserSession s;
        if (!s.open()) {
            QVA_ERROR("%s: init_config failed\n", __func__);
            QVA_TRACE(" Exit: ERROR: %s failed for fsname=%s.\n", __func__, fsname);
            return nullptr;
        }
        const char *format = nullptr;
        if (msgfmt == CFG_MSGFMT_XML)
            format = "XML";
        else if (msgfmt == 3) {
            // The property-list form is offered by the library but not
            // registered on a new handle.
            format = "PLIST";
            if (!cfg_find_format(s.h, format))
                (void)register_fmt(s.h, format, &plist_fxns);
        }
        int rc = get_config_template_buffer(s.h, fsname, format, &text);
        if (rc != 0) {
            QVA_ERROR("%s: get_config_template_buffer returned %d\n", __func__, rc);
            free(text);
            text = nullptr;
        }
        emit_messages(s.h, msgstr, CFG_MSGFMT_XML, false);
    }
    QVA_TRACE(" Exit: OK: %s: For fsname=%s\n", __func__, fsname);
    return text;
}
