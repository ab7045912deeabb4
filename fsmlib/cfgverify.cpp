// Configuration verification against the metadata copy, backups of the
// stored text, the status marker and the configuration-directory check.
#include "fsmlib/cfgverify.h"
#include "fsmlib/fsmconfig.h"
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgmsg.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Compares the configuration file's text with the copy kept in the metadata and, when they differ,
// validates the change, backs up the old text and writes the new one. VerifyConfig reads the
// stored copy and passes it to CompareConfig, which calls check_save_configs when there is an old
// text, or may correct the journal size when there is none, before cfgi_write. The PA35 functions
// handle a marker file per file system and a scan of the configuration directory. They share the
// global FsName, which must be set before a marker call and which the scan overwrites.
constexpr size_t kMsgBuf = 4096;

// format must hold exactly one %s for the text. Nothing is printed when the handle yields no
// messages.
void report_messages(config_handle_t h, const char *format)
{
    char *text = nullptr;
    emit_ascii_message_buffer(h, &text);
    if (text != nullptr && text[0] != '\0')
        Error_Output(format, text);
    cfg_free(text);
}

// The stored configuration disagrees in its journal size with the file,
// which has none stored: the file takes the metadata's size.
int fix_journal_size(const char *fsname, uint32_t journal_size, char **text, uint64_t *len)
{
    // Works in a fixed order: parse the file, set the size in the parsed form, write the file,
    // read it back. A failure leaves the caller's text pointer as it was, and the caller still
    // frees it.
    Error_Output("CompareConfig: Journal size mismatch detected.\n");
    Error_Output("Config file: %d, meta data: %d. Fixing config file.\n", (int)JournalSize, (int)journal_size);
    config_handle_t h;
    int rc = init_config(&h, CFG_MSG_INFO);
    if (rc != 0) {
        Debug_Output("init_config failed: %d\n", rc);
        return rc;
    }
    char *path = nullptr;
    rc = get_config_path(h, fsname, &path);
    if (rc != 0) {
        Error_Output("\nget_config_path failed for %s.\n", fsname);
    } else if ((rc = parse_config_file(h, 3, fsname, path)) != 0) {
        Error_Output("\nUnable to parse config file %s - error %d\n", path, rc);
    } else {
        set_uint64(&h->cfg_globals.gl_JournalSize, journal_size, setup_context(h, 0, nullptr, nullptr, BYTES, 1));
        rc = update_config_file(h, fsname);
        if (rc != 0) {
            Error_Output("update_config_file failed: %d.\n", rc);
        } else {
            int err = 0;
            // The file has just been rewritten, so the caller's text is out of date. Reading it
            // again makes CompareConfig store in the metadata the bytes that are now in the file.
            char *again = get_config_from_path(path, len, &err);
            if (again == nullptr) {
                Error_Output("Can't read back config file %s - %s.\n", path, strerror(err));
                // The fallback to -1 keeps a failed read from looking like success when err was
                // left at 0.
                rc = err != 0 ? err : -1;
            } else {
                // The old text is released only once the new one is in hand; the caller then owns
                // the replacement.
                cfg_free(*text);
                *text = again;
            }
        }
    }
    cfg_free(path);
    free_config(h);
    return rc;
}

// Creates the backup without replacing one already there: a second backup
// in the same second gets "-1", "-2", ... like the rest of the history.
int create_backup(const char *base, char *path, size_t pathsz)
{
    // Tries base, then base-1 up to base-999, and gives up with EEXIST.
    for (int i = 0; i < 1000; i++) {
        int n = i == 0 ? snprintf(path, pathsz, "%s", base) : snprintf(path, pathsz, "%s-%d", base, i);
        if (n < 0 || (size_t)n >= pathsz) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // O_EXCL makes the existence test and the creation one step, so two processes cannot both
        // take the same name. Only EEXIST moves on to the next suffix; other errors go straight
        // back with open's errno.
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes the old text into the history directory, in the order name, directory, joined path,
// exclusive create, write. A nonzero return keeps CompareConfig from overwriting the metadata, so
// the old text is not lost without a copy.
int save_backup(config_handle_t h, const char *fsname, const char *text, uint32_t len)
{
    char name[CFG_PATH_BUF];
    int n = get_backup_name(h, fsname, name, sizeof name);
    if (n < 0 || n >= (int)sizeof name) {
        Error_Output("Internal error when backing up old config file - unable to get backup path -- ret/%d", n);
        return -1;
    }
    char dir[CFG_PATH_BUF];
    int rc = config_directory_setup(h, fsname, dir, sizeof dir);
    if (rc != 0) {
        Error_Output("can't set-up directory to save config file for \"%s\" error %d\n", fsname, rc);
        report_messages(h, "Directory setup FAILED with -- \"%s\".\n");
        return rc;
    }
    rc = add_path_component(h, dir, sizeof dir, name);
    if (rc != 0) {
        Error_Output("can't add component to save config file for \"%s\" error %d\n", fsname, rc);
        report_messages(h, "Add component setup FAILED with -- \"%s\".\n");
        return rc;
    }
    // The 8 extra bytes hold the longest suffix, "-999", behind a dir that fills its own buffer.
    char path[CFG_PATH_BUF + 8];
    int fd = create_backup(dir, path, sizeof path);
    if (fd < 0) {
        Error_Output("Can't create backup config file \"%s\" -- %s\n", dir, strerror(errno));
        return -1;
    }
    size_t done = 0;
    ssize_t w = 0;
    // write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
    // repeated; a return of 0 ends the loop instead of spinning.
    while (done < len) {
        w = write(fd, text + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    if (done < len) {
        Error_Output("Can't write backup config file \"%s\" write returned %d instead of %d -- %s\n", path, (int)w,
                     (int)len, strerror(errno));
        close(fd);
        unlink(path);   // a cut-off copy would pass for a saved configuration
        return -1;
    }
    // Some file systems report a failed write only at close, so an error here also discards the
    // backup.
    if (close(fd) != 0) {
        Error_Output("Can't close backup config file \"%s\" -- %s\n", path, strerror(errno));
        unlink(path);
        return -1;
    }
    return 0;
}

// "<data dir>/<FsName>/fs_status_pa35_safe", or -1 (EINVAL) for a name
// that may not become a path.
int marker_path(char *path, size_t size)
{
    // Takes the global FsName, not an argument, so the callers act on whichever file system was
    // set last.
    if (!fsname_path_ok(FsName)) {
        errno = EINVAL;
        return -1;
    }
    int n = snprintf(path, size, "%s/%s/%s", GetZrfsDataDir(), FsName, PA35_MARKER_NAME);
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// The name of a configuration file without its extension, or 0.
size_t config_base_length(const char *name)
{
    // The minimum lengths demand at least one character before the extension: "a.cfg" gives 1,
    // ".cfg" gives 0, and "data1.cfgx" gives 10 - 5 = 5.
    size_t len = strlen(name);
    size_t base = 0;
    if (len >= 5 && strcmp(name + len - 4, ".cfg") == 0)
        base = len - 4;
    else if (len >= 6 && strcmp(name + len - 5, ".cfgx") == 0)
        base = len - 5;
    // Bounds the copy into FsName in PA35CheckConfigDir to 255 characters and a terminator.
    return base <= 255 ? base : 0;
}

// Grows a text line by line, with the terminator kept at text[used]. A null text turns reporting
// off. There is no destructor: the buffer is handed to the caller of PA35CheckConfigDir.
struct report {
    char *text = nullptr;
    size_t size = 0;
    size_t used = 0;

    // Each line at most 318 characters; the text grows 4096 bytes at a
    // time, and a line that still does not fit is left out.
    void add(const char *format, const char *name)
    {
        if (text == nullptr)
            return;
        char line[319];
        int n = snprintf(line, sizeof line, format, name);
        if (n < 0)
            return;
        // snprintf answers the length the full line would have had, so a result of 400 is cut to
        // the 318 characters really stored.
        size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
        // With 4000 bytes used, a 100-character line needs 4101 and grows the text from 4096 to
        // 8192. One step is enough, as a line takes at most 319 bytes. If realloc fails, the old
        // text stays valid.
        if (used + len + 1 > size) {
            char *grown = static_cast<char *>(realloc(text, size + kMsgBuf));
            if (grown == nullptr)
                return;
            text = grown;
            size += kMsgBuf;
        }
        // The terminator is copied but not counted in used, so the next line overwrites it.
        memcpy(text + used, line, len + 1);
        used += len;
    }
};

}  // namespace

// Decides whether the stored text may be replaced, and saves it if so. A return of 0 tells
// CompareConfig to go on.
int check_save_configs(const char *fsname, const char *cfgi_old, uint32_t cfgi_len, int caller, int flags)
{
    config_handle_t h;
    if (init_config(&h, CFG_MSG_INFO) != 0)
        return -1;
    config_handle_t messages = nullptr;
    int rc = validate_config_buffer_old(h, caller, fsname, ConfigFileName, cfgi_old, &messages);
    if (rc != 0) {
        Error_Output("Validation FAILED of config file for \"%s\" with meta-data or other old version!\n", fsname);
        char *text = nullptr;
        if (messages != nullptr)
            emit_ascii_message_buffer(messages, &text);
        // The validator's own handle is asked first; h is the fallback when that gave no text.
        if (text == nullptr)
            emit_ascii_message_buffer(h, &text);
        if (text != nullptr && text[0] != '\0')
            Error_Output("Config validation FAILED -- \"%s\".\n", text);
        cfg_free(text);
        // CFGV_CHECK_ONLY outranks CFGV_ACCEPT_INVALID: with both set, the validation error stands
        // and is returned.
        if ((flags & CFGV_ACCEPT_INVALID) && !(flags & CFGV_CHECK_ONLY)) {
            Info_Output("Ignoring validation error and accepting new config.\n");
            rc = 0;
        } else {
            goto done;
        }
    }
    if (!(flags & CFGV_CHECK_ONLY))
        rc = save_backup(h, fsname, cfgi_old, cfgi_len);
done:
    if (messages != nullptr)
        free_config(messages);
    free_config(h);
    if (Debug & FSM_DEBUG_GENERAL)
        Debug_Output("check_save_configs returned %d\n", rc);
    return rc;
}

// A cfgi_len of 0 means there is no usable stored copy, so validation and backup are skipped and
// the file's text becomes the stored one. Equal texts return 0 without writing anything.
int CompareConfig(const char *fsname, int caller, meta_io mio, uint64_t seekaddr, const char *cfg_filem,
                  int cfgi_len, int flags, uint32_t journal_size)
{
    uint64_t len = 0;
    int err = 0;
    const bool named = ConfigFileName[0] != '\0';
    char *text = named ? get_config_from_path(ConfigFileName, &len, &err) : get_config(fsname, &len, &err);
    if (text == nullptr) {
        Error_Output("Can't check new config file \"%s\" with meta-data - %s.\n", named ? ConfigFileName : fsname,
                     strerror(err));
        return -1;
    }
    int rc = 0;
    // The lengths are compared first, so memcmp stays inside both texts.
    if (cfgi_len > 0 && (uint64_t)cfgi_len == len && cfg_filem != nullptr && memcmp(text, cfg_filem, len) == 0) {
        cfg_free(text);
        return 0;
    }
    if (cfgi_len > 0) {
        if (check_save_configs(fsname, cfg_filem, (uint32_t)cfgi_len, caller, flags) != 0) {
            Error_Output("check_save_configs failed.\n");
            rc = -1;
        }
    } else if (journal_size != 0 && journal_size != JournalSize) {
        rc = fix_journal_size(fsname, journal_size, &text, &len);
    }
    // text and len may have been replaced by fix_journal_size, so the write takes them as they are
    // now.
    if (rc == 0 && !(flags & CFGV_CHECK_ONLY)) {
        rc = cfgi_write(text, len, mio, seekaddr);
        if (rc != 0)
            Error_Output("cfgi_write failed with ret = %d\n", rc);
    }
    cfg_free(text);
    return rc;
}

// On success too, *err_msg is a zeroed 4096-byte buffer that the caller must free. It is null when
// an allocation or the metadata read failed, so test it before printing.
int VerifyConfig(const char *fsname, int caller, meta_io mio, uint64_t seekaddr, int flags, char **err_msg,
                 int *logtype, uint32_t journal_size)
{
    char *msg = static_cast<char *>(calloc(1, kMsgBuf));
    *err_msg = msg;
    if (msg == nullptr) {
        Error_Output("VerifyConfig: can't allocate memory M of %d bytes\n", (int)kMsgBuf);
        return -1;
    }
    if (!fsname_ok(fsname)) {
        snprintf(msg, kMsgBuf, "fsname (%s) is not valid.\nLength must be 1-%d, %s.\nMay cause issues with utilites.\n",
                 fsname != nullptr ? fsname : "(null)", 255, "valid characters: -A-Za-z0-9_.:");
        // With a logtype pointer a bad name is an error of type 4. Without one, caller 1 gets 0
        // along with the message text, and other callers get -1.
        if (logtype != nullptr) {
            *logtype = 4;
            return -1;
        }
        return caller == 1 ? 0 : -1;
    }
    cfgi_t *block = cfgi_read(mio, seekaddr);
    if (block == nullptr) {
        free(msg);
        *err_msg = nullptr;
        return -1;
    }
    char *text = static_cast<char *>(calloc(1, CFGI_TEXT_BUF));
    if (text == nullptr) {
        Error_Output("VerifyConfig: can't allocate memory M of %d bytes\n", (int)CFGI_TEXT_BUF);
        free(msg);
        *err_msg = nullptr;
        free(block);
        return -1;
    }
    // A damaged or empty block gives 0, which CompareConfig treats as nothing stored, so the
    // current file's text replaces it unless only a check was asked for.
    uint32_t len = check_cfgi(block, text);
    if (Debug & FSM_DEBUG_GENERAL)
        Debug_Output("VerifyConfig cfgi_len/%d have cfgi %p\n", (int)len, (void *)block);
    int rc = CompareConfig(fsname, caller, mio, seekaddr, text, (int)len, flags, journal_size);
    if (rc != 0) {
        if (logtype != nullptr)
            *logtype = 0;
        // With CFGV_ACCEPT_INVALID alone, validation errors are already waved through, so a
        // failure left here comes from another step, such as the backup or the metadata write.
        // Hence the different advice.
        if (flags == CFGV_ACCEPT_INVALID && caller == 10)
            snprintf(msg, kMsgBuf, "for '%s': can't update MD config.\nFix using zrfsdb.\n", fsname);
        else
            snprintf(msg, kMsgBuf, "the config file was improperly changed.\nFix using a version from zrfsdb or an "
                                   "old copy from config_history.\n");
    }
    free(text);
    free(block);
    return rc;
}

// A missing marker, a failed stat and a name that yields no path all give -1.
int PA35FileCheck(void)
{
    char path[FSM_PATH_LEN];
    struct stat st;
    return marker_path(path, sizeof path) == 0 && stat(path, &st) == 0 ? 0 : -1;
}

int PA35FileCreate(void)
{
    char path[FSM_PATH_LEN];
    if (marker_path(path, sizeof path) != 0)
        return -1;
    // Without O_EXCL or O_TRUNC, a marker that already exists counts as success and keeps its
    // contents. O_NOFOLLOW refuses a symbolic link in its place.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    return close(fd);
}

// Removing a marker that is not there gives -1 with ENOENT in errno.
int PA35FileUnlink(void)
{
    char path[FSM_PATH_LEN];
    if (marker_path(path, sizeof path) != 0)
        return -1;
    return unlink(path);
}

// Returns 0 when no problem was found, 1 when a configuration has errors or the directory cannot
// be opened, and 2 when the worst finding is an at-risk geometry. The early returns leave *buf and
// *bufsize untouched; after them the caller owns *buf.
int PA35CheckConfigDir(char **buf, int *bufsize, int ignore_good)
{
    const char *dir = GetZrfsConfigDir();
    if (strlen(dir) > 1023)
        return 1;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return 1;
    report rep;
    if (buf != nullptr) {
        rep.text = static_cast<char *>(calloc(1, kMsgBuf));
        // If calloc fails, size stays 0 and add() does nothing, but the scan still yields its
        // status.
        rep.size = rep.text != nullptr ? kMsgBuf : 0;
        *buf = rep.text;
        if (bufsize != nullptr)
            *bufsize = (int)rep.size;
    }
    int status = 0;
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char path[FSM_PATH_LEN];
        int n = snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        struct stat st;
        // stat follows symbolic links, so a link to a configuration file is examined and a link to
        // a directory is skipped.
        if (n < 0 || (size_t)n >= sizeof path || stat(path, &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        size_t base = config_base_length(e->d_name);
        if (base == 0)
            continue;
        // FsName has to be set before the two calls below, because PA35FileCheck builds the marker
        // path from it. The former value is not restored.
        memcpy(FsName, e->d_name, base);
        FsName[base] = '\0';
        int rc = Configuration_init(11, nullptr, nullptr, nullptr, nullptr);
        bool safe = PA35FileCheck() == 0;
        if (rc < 0) {
            status = 1;
            rep.add("Configuration for \"%s\" has errors.\n", FsName);
        } else if (!safe && PA35GeometryExposed) {
            // Errors outrank risk whatever the directory order: 1 is not lowered to 2, while a
            // later error turns 2 into 1.
            if (status != 1)
                status = 2;
            rep.add("Configuration for \"%s\" has an at risk geometry.\n", FsName);
        } else if (!ignore_good) {
            rep.add("Configuration for \"%s\" is OK.\n", FsName);
        }
    }
    closedir(d);
    // add() may have moved the text with realloc, so the pointer given out before the loop can be
    // stale and is set again. *bufsize is the allocated size, not the length of the text.
    if (buf != nullptr) {
        *buf = rep.text;
        if (bufsize != nullptr)
            *bufsize = (int)rep.size;
    }
    return status;
}
