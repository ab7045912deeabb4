// The entry points of the configuration library: parsing a file or a
// descriptor into a handle, locating and reading a file system's
// configuration, validating a new text against the one in force, storing,
// removing and converting configurations, templates, and the configuration
// history "config_history" under the data directory.
//
// Results are Linux errno values where a number is named (2, 7, 11, 12, 17,
// 18, 22, 36), 0 for success, -1 or 1 for the library's own failures as said
// at each function. Every reason is also an error message on the handle
// unless said otherwise.
//
// A file-system name that goes into a path is refused (22, with a message)
// when it is empty, holds a "/", is "." or "..", or begins with ".".
// Configuration files are replaced atomically: the new text goes to a
// temporary file beside the target, is flushed, and is renamed over it.
#pragma once
#include <cstddef>
#include <cstdint>
#include "libconfig/cfgmodel.h"

enum { CFG_PATH_BUF = 1024 };
enum { VALIDATE_BUF_NEW = 1 };

// 1 when the name has 1 to 255 characters of letters, digits, "-", ".", "_", ":".
int fsname_ok(const char *str);
// 1 when the name may be used to build a path (see above).
int fsname_path_ok(const char *str);

// ---- Parsing ----------------------------------------------------------------

// 0; 1 when the configuration has errors; -1 for an unknown format; the errno
// of a failed open. fsname must be given; empty skips the name comparison.
int parse_config_file(config_handle_t cfgh, int caller, const char *fsname, const char *filename);
int parse_config_fd(config_handle_t cfgh, int caller, const char *fsname, const char *filename, int fd);
// 0 with cfgh->fmt set to the first handler that claims the content; -1.
int get_config_format(config_handle_t cfgh, const char *filename, int fd, const char *inputbuf);

// ---- Locating and reading ---------------------------------------------------

// 0 and an allocated path of the one existing configuration file (fmt set);
// 2 none; 17 two; 36 a path too long; 12; 22 a bad name.
int get_config_path(config_handle_t cfgh, const char *fsname, char **path);
int get_new_config_path(config_handle_t cfgh, const char *fsname, char **path);
int get_named_config_buffer(config_handle_t cfgh, const char *fsname, char **buf);
// 0 and the whole file as a terminated text; 11 when it shrank while read.
int get_config_buffer(config_handle_t cfgh, const char *filename, char **buf);
// The file's bytes (not terminated) and their count, or null with *error.
char *get_config_from_path(const char *path, uint64_t *bufsize, int *error);
char *get_config(const char *fsname, uint64_t *bufsize, int *error);
// 1 configured, 0 not, -1 any other failure.
int is_named_fs_configured(const char *fsname);
// The length of the backup name the current handler writes into path.
int get_backup_name(config_handle_t cfgh, const char *fsname, char *path, int path_sz);

// ---- Validating -------------------------------------------------------------

int validate_config_file(config_handle_t cfgh, int caller, const char *fsname, const char *newcfgfile);
int validate_config_buffer(config_handle_t cfgh, int caller, const char *fsname, const char *cfname,
                           const char *cfgbuf);
// The text is the old configuration, the current file the new one; the
// handle of the current file comes back in *cmsgp for the caller to free.
int validate_config_buffer_old(config_handle_t cfgh, int caller, const char *fsname, const char *cfname,
                               const char *cfgbuf, config_handle_t *cmsgp);
int _validate_config_buffer(config_handle_t cfgh, int caller, const char *fsname, const char *cfname,
                            const char *cfgbuf, int flag, config_handle_t *cmsgp);
int _validate_config_file(config_handle_t cfgh, int caller, const char *fsname, const char *cfname,
                          const char *in_cfgfile, int flag, config_handle_t *cmsgp);

// ---- Storing, removing, converting ------------------------------------------

int put_config_buffer(config_handle_t cfgh, int caller, const char *fsname, const char *cfgbuf);
// Failures go to the error log, not to the handle.
int update_config_file(config_handle_t cfgh, const char *fsname);
int remove_named_config(config_handle_t cfgh, int caller, const char *fsname);
int autoconvert_config(config_handle_t cfgh, const char *fsname, char **config_txt);
int get_config_template_buffer(config_handle_t cfgh, const char *fsname, const char *fmt_name, char **buf);
int write_config_file_to_fd(config_handle_t cfgh, const char *fmt_name, int fd);

// ---- History and file helpers -----------------------------------------------

int backup_fsconfig(config_handle_t cfgh, const char *fsname, char **oldpath);
int config_directory_setup(config_handle_t cfgh, const char *fsname, char *path, int path_sz);
int add_path_component(config_handle_t cfgh, char *path, int len, const char *component);
int verify_or_make_directory(config_handle_t cfgh, const char *directory_path);
int setup_directory_component(config_handle_t cfgh, char *directory_path, int len, const char *component);
// tmppath receives the name (CFG_PATH_BUF bytes).
int write_cfgbuf_to_tmp(config_handle_t cfgh, const char *buf, char *tmppath);
// exclusive: fail when newcfgpath exists; otherwise the file at newcfgpath
// is replaced atomically, and a failure leaves it as it was.
int copy_config_file(config_handle_t cfgh, const char *oldcfgpath, const char *newcfgpath, int exclusive,
                     uint32_t mode);
// 0; the errno of a failed write; -1 after a second short write.
int write_buf_to_fd(const char *buf, int fd, size_t writelen);
