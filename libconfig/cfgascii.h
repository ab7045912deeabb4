// The ASCII configuration format: a sectioned text file "<fsname>.cfg" in
// the configuration directory, read by a generated scanner and LALR parser
// and written in a canonical form. These are the members of its handler
// table `ascii_fxns`.
#pragma once
#include "libconfig/cfgmodel.h"

extern const struct parse_fxns ascii_fxns;

// 1 (a claim) unless the first 5 bytes are "<?xml"; -1 (also a claim) when
// the descriptor cannot be read; 0 with neither descriptor nor text.
int ascii_id(const char *name, int fd, const char *inputbuf);
// "<config dir>/<fsname>.cfg" into path (bounded, terminated); the length
// the full text needs.
int ascii_filename(const char *fsname, char *path, int size);
// "<fsname>.cfg.<YYYY-MM-DD_hh-mm-ss>" of the local time.
int ascii_backup_filename(const char *fsname, char *path, int size);
int ascii_setup_defaults(config_handle_t cfgh);
// 0 once the parse has run (findings are messages), 1 when the descriptor
// cannot be duplicated. Takes the library lock for the parse.
int ascii_parse(int fd, config_handle_t cfgh);
int ascii_post_parse(int fd, config_handle_t cfgh);
// 0, 7 (more than 1 MiB of text), 12 or 22 (a name that cannot be written).
int ascii_write_to_buf(char **buf, config_handle_t cfgh);
int ascii_write_to_fd(int fd, config_handle_t cfgh);

// The parser's process state; all under the library lock.
void lex_begin_config_global(void);
int cfg_yyparse(void);
int cfg_yylex(void);
void lex_free_buffer_stack(void);
