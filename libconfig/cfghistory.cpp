// File helpers of the entry points: whole-buffer writes, temporary files,
// copies, atomic replacement, and the configuration history directory.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmsg.h"
#include "libutil/zrfile.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstdio>
#include <cstring>

// Reads, writes and copies whole files, with results of 0, an error number, or -1 for a short
// write. New content for an existing file goes to a temporary file through a fill callback and is
// then renamed over the target; copy_config_file uses that way or creates the target exclusively.
// The history directory is built one component at a time in the caller's buffer, and missing
// levels are made on the way. Error texts come from the GNU strerror_r, whose returned pointer has
// to be used because it need not point into the buffer.
static const char *reason(int err, char *buf, size_t len) { return strerror_r(err, buf, len); }

int write_buf_to_fd(const char *buf, int fd, size_t writelen)
{
    int shorts = 0;
    while (writelen > 0) {
        ssize_t n = write(fd, buf, writelen);
        if (n < 0) {
            // An interrupted call wrote nothing, so it is repeated and does not count as a short
            // write.
            if (errno == EINTR)
                continue;
            return errno;
        }
        // One short write is allowed and the rest is tried again; the second gives up. Of 1000
        // bytes, 600 and then 400 succeed, but 600 and then 300 return -1. That is no errno value,
        // so callers word the message themselves.
        if ((size_t)n < writelen && ++shorts == 2)
            return -1;
        buf += n;
        writelen -= (size_t)n;
    }
    return 0;
}

// Accepts 1 to 255 characters, each a letter, a digit or one of the listed signs.
int fsname_ok(const char *str)
{
    if (str == nullptr)
        return 0;
    size_t n = strlen(str);
    if (n < 1 || n > 255)
        return 0;
    // The cast is needed because isalnum is undefined for negative char values. The loop stops
    // before the terminator, which strchr would otherwise find in the list.
    for (size_t i = 0; i < n; i++)
        if (!isalnum((unsigned char)str[i]) && strchr("-._:", str[i]) == nullptr)
            return 0;
    return 1;
}

// Tests whether the name can serve as a single directory component. A slash would add levels, and
// refusing a leading dot rules out "." and "..". Other characters are not restricted, unlike in
// fsname_ok.
int fsname_path_ok(const char *str)
{
    return str != nullptr && str[0] != '\0' && str[0] != '.' && strchr(str, '/') == nullptr &&
           strlen(str) < CFG_NAME_LEN;
}

// ---- Atomic replacement -------------------------------------------------------

int cfg_replace_file(const char *target, mode_t mode, int (*fill)(int fd, void *arg), void *arg)
{
    // The temporary name is a little longer than the target: "/etc/a.cfg" becomes
    // "/etc/.a.cfg.XXXXXX", 8 characters more, and a target without a slash gains 10. The 16 extra
    // bytes cover both.
    char dir[CFG_PATH_BUF], tmp[CFG_PATH_BUF + 16];
    const char *slash = strrchr(target, '/');
    const char *base = slash != nullptr ? slash + 1 : target;
    // The length is 1 in two cases: no slash, where the directory is ".", and a slash only at the
    // start, where the slash itself must be kept as the directory.
    size_t dlen = slash == nullptr ? 1 : slash == target ? 1 : (size_t)(slash - target);
    if (dlen >= sizeof dir || strlen(target) >= CFG_PATH_BUF)
        return ENAMETOOLONG;
    if (slash == nullptr)
        strcpy(dir, ".");
    else {
        memcpy(dir, target, dlen);
        dir[dlen] = '\0';
    }
    snprintf(tmp, sizeof tmp, "%s/.%s.XXXXXX", dir, base);
    // The file is made in the target's own directory because rename cannot move a file to another
    // file system.
    int fd = mkstemp(tmp);
    if (fd < 0)
        return errno;
    int rc = fill(fd, arg);
    // mkstemp creates the file readable and writable by the owner only, so the wanted mode is set
    // here; fchmod is not subject to the umask.
    if (rc == 0 && fchmod(fd, mode) != 0)
        rc = errno;
    // The data has to reach the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (rc == 0 && fsync(fd) != 0)
        rc = errno;
    // The descriptor is closed in any case, but an earlier error takes precedence over one from
    // close.
    if (close(fd) != 0 && rc == 0)
        rc = errno;
    // Until the rename the old file is untouched; after it the new one is
    // complete on disk.
    if (rc == 0 && rename(tmp, target) != 0)
        rc = errno;
    if (rc != 0) {
        unlink(tmp);
        return rc;
    }
    int dfd;
    // Syncing the directory makes the rename itself last through a crash. Failures are ignored
    // because the target has already been replaced.
    if (OpenDir(dir, &dfd) == 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    return 0;
}

// ---- Temporary files and copies ---------------------------------------------

int write_cfgbuf_to_tmp(config_handle_t cfgh, const char *buf, char *tmppath)
{
    char why[256];
    // The caller's buffer must hold CFG_PATH_BUF bytes. On success the file stays, and its path is
    // left there for the caller.
    snprintf(tmppath, CFG_PATH_BUF, "/tmp/cfg_XXXXXX");
    int fd = mkstemp(tmppath);
    if (fd < 0) {
        // Saved at once, since the calls that build the message may change errno before it is
        // returned.
        int err = errno;
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to create temporary file: %s", reason(err, why, sizeof why));
        return err;
    }
    int rc = write_buf_to_fd(buf, fd, strlen(buf));
    close(fd);
    if (rc != 0) {
        if (rc == -1)
            add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to write buffer to tempfile: short write");
        else
            add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to write buffer to tempfile: %s",
                        reason(rc, why, sizeof why));
        unlink(tmppath);
    }
    return rc;
}

// Returns the whole file as a terminated buffer that the caller frees, with a size that leaves out
// the terminator. On failure it returns null, sets *error and leaves the size at 0.
char *get_config_from_path(const char *path, uint64_t *bufsize, int *error)
{
    *bufsize = 0;
    *error = 0;
    struct stat st;
    if (stat(path, &st) != 0) {
        *error = errno;
        return nullptr;
    }
    // An empty file is reported as error 2, so a returned buffer holds at least one byte of text.
    if (st.st_size == 0) {
        *error = 2;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    size_t size = (size_t)st.st_size, got = 0;
    // The size comes from the stat above plus one byte for the terminator. A file that grows
    // meanwhile is read only up to that size.
    char *buf = (char *)cfg_malloc(size + 1);
    if (buf == nullptr) {
        close(fd);
        *error = 12;
        return nullptr;
    }
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno;
            break;
        }
        // The end came before the expected size; the check after the loop turns this into error
        // 11, which copy_config_file takes as a reason to read again.
        if (n == 0)
            break;
        got += (size_t)n;
    }
    if (close(fd) != 0 && *error == 0)
        *error = errno;
    if (*error == 0 && got < size)
        *error = 11;    // the file shrank while it was read
    if (*error != 0) {
        cfg_free(buf);
        return nullptr;
    }
    buf[got] = '\0';
    *bufsize = got;
    return buf;
}

// A fill callback for cfg_replace_file; arg must point to a text_arg_t, and the text is only
// borrowed for the call.
int cfg_fill_text(int fd, void *arg)
{
    const text_arg_t *t = (const text_arg_t *)arg;
    return write_buf_to_fd(t->text, fd, t->len);
}

int copy_config_file(config_handle_t cfgh, const char *oldcfgpath, const char *newcfgpath, int exclusive,
                     uint32_t mode)
{
    char why[256];
    uint64_t size = 0;
    int err = 0;
    char *text = nullptr;
    for (int tries = 0; tries < 5; tries++) {   // a file that shrank is read again
        text = get_config_from_path(oldcfgpath, &size, &err);
        // Success and every error except 11 end the loop. A file that shrinks during all five
        // reads is reported with 11.
        if (err != 11)
            break;
    }
    if (text == nullptr) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Internal error when backing up old config file: %s",
                    reason(err, why, sizeof why));
        return err;
    }
    int rc;
    if (!exclusive) {
        // A local variable is enough, as cfg_replace_file runs the callback before it returns.
        text_arg_t t = {text, (size_t)size};
        rc = cfg_replace_file(newcfgpath, (mode_t)mode, cfg_fill_text, &t);
        if (rc != 0) {
            if (rc == -1)
                add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Internal error when copying %s to %s: short write",
                            oldcfgpath, newcfgpath);
            else
                add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Internal error when copying %s to %s: %s", oldcfgpath,
                            newcfgpath, reason(rc, why, sizeof why));
        }
        cfg_free(text);
        return rc;
    }
    // With O_EXCL an existing file makes the open fail instead of being overwritten, so this path
    // never replaces an earlier copy.
    int fd = open(newcfgpath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)mode);
    if (fd < 0) {
        rc = errno;
        // An existing file is returned as EEXIST without a message, which leaves it to the caller
        // to decide whether that is an error.
        if (rc != EEXIST)
            add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Internal error when opening %s: %s", newcfgpath,
                        reason(rc, why, sizeof why));
        cfg_free(text);
        return rc;
    }
    rc = write_buf_to_fd(text, fd, (size_t)size);
    if (rc == 0 && fsync(fd) != 0)
        rc = errno;
    if (close(fd) != 0 && rc == 0)
        rc = errno;
    if (rc != 0) {
        if (rc == -1)
            add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Internal error when copying %s to %s: short write", oldcfgpath,
                        newcfgpath);
        else
            add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Internal error when copying %s to %s: %s", oldcfgpath,
                        newcfgpath, reason(rc, why, sizeof why));
        unlink(newcfgpath);     // made by this call, so nobody else's copy
    }
    cfg_free(text);
    return rc;
}

// ---- History directory --------------------------------------------------------

int add_path_component(config_handle_t cfgh, char *path, int len, const char *component)
{
    // snprintf with no buffer only measures. The slash is counted only when the path already holds
    // something.
    int need = path[0] == '\0' ? snprintf(nullptr, 0, "%s", component)
                               : snprintf(nullptr, 0, "%s/%s", path, component);
    if (need < 0) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR,
                    "Internal error when setting up component '%s' in backup path for config file", component);
        return errno != 0 ? errno : 22;
    }
    // The terminator must fit as well: with "/a" and a len of 8, "bcd" makes 6 characters and
    // fits, while "bcdef" makes 8 and is refused. The path is unchanged in that case.
    if (need >= len) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR,
                    "Internal error when setting up component '%s' in backup path for config file: backup path too "
                    "long",
                    component);
        return 7;
    }
    // Writes from the current end and does not format path into itself, since snprintf is
    // undefined when its source and target overlap.
    size_t cur = strlen(path);
    if (cur == 0)
        snprintf(path, (size_t)len, "%s", component);
    else
        snprintf(path + cur, (size_t)len - cur, "/%s", component);
    return 0;
}

int verify_or_make_directory(config_handle_t cfgh, const char *directory_path)
{
    char why[256];
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(directory_path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR,
                    "Unable to create '%s' directory - path exists but it is not a directory", directory_path);
        return 22;
    }
    int err = errno;
    if (err != ENOENT) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Error statting '%s' directory: %s", directory_path,
                    reason(err, why, sizeof why));
        return err;
    }
    // Makes one level only, so the parent must exist. EEXIST is accepted because another process
    // may create the directory between the stat and this call; the umask may narrow the mode.
    if (mkdir(directory_path, 0755) != 0 && errno != EEXIST) {
        err = errno;
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to create '%s' directory: %s", directory_path,
                    reason(err, why, sizeof why));
        return err;
    }
    return 0;
}

// The component stays in the path even when the directory cannot be made, so after an error the
// buffer may already be longer.
int setup_directory_component(config_handle_t cfgh, char *directory_path, int len, const char *component)
{
    int rc = add_path_component(cfgh, directory_path, len, component);
    return rc != 0 ? rc : verify_or_make_directory(cfgh, directory_path);
}

int config_directory_setup(config_handle_t cfgh, const char *fsname, char *path, int path_sz)
{
    // The name becomes a directory below the data directory, so it is checked before anything is
    // built or created.
    if (!fsname_path_ok(fsname)) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Invalid file system name '%s'", fsname != nullptr ? fsname : "");
        return 22;
    }
    // An empty path makes the first component go in without a leading slash. From there each step
    // runs only if the one before succeeded, parents first. For a file system "fs1" the result
    // ends in "/fs1/config_history".
    path[0] = '\0';
    int rc = setup_directory_component(cfgh, path, path_sz, GetZrfsDataDir());
    if (rc == 0)
        rc = setup_directory_component(cfgh, path, path_sz, fsname);
    if (rc == 0)
        rc = setup_directory_component(cfgh, path, path_sz, "config_history");
    return rc;
}
