// Findings of the configuration library: typed messages collected on the
// handle with the context that locates them, the optional external logger
// that sees each kept message as it is added, their text rendering, and the
// expandable text buffer the writers build their text in.
#pragma once
#include <cstddef>
#include "libconfig/cfgmodel.h"

// Formats and adds a message. A type above the handle's message level is not
// formatted, kept or passed to the logger; an error is still counted, so a
// configuration with errors fails whatever the level. Trailing line feeds
// are removed; at most 2046 characters are kept.
void add_cfg_msg(config_handle_t cfg, config_context *ctx, int type, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Adds an already formatted text without the level filter; removes the
// trailing line feeds from the caller's text in place.
void add_cfg_msg_str(config_handle_t cfg, config_context *ctx, int type, char *buf);
// Null removes the logger.
void set_external_logger(config_handle_t cfgh, cfg_logger_fn mylog_fxn);
// Every message as "error: "/"warning: "/"info: "/"debug: " and its text,
// one per line, without a line feed after the last. *msgstr is null when
// there are no messages or no memory; the caller frees it.
void emit_ascii_message_buffer(config_handle_t cfg, char **msgstr);

typedef struct expandable_buffer {
    char *string;           // always terminated
    size_t size;            // bytes allocated for string
    size_t used;            // length of the text
    size_t initial_size;
    size_t max_size;        // declared, not used
    int grow_factor;
    int max_grow_tries;
    int grow_tries;
    int truncated;          // 1 once a text did not fit and could not be made to fit
} expandable_buffer;

// 0, or 12 when memory cannot be had.
[[nodiscard]] int initialize_expandable_buffer(expandable_buffer **obuf, size_t initial_size, int grow_factor,
                                               int grow_tries);
// 0; 1 when the buffer was already truncated; 12, 22 or 27 (too large), after
// which the buffer is truncated and holds the part of the text that fitted.
int ebprintf(expandable_buffer *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
// 0; 22 no buffer or text; 27 no growth left; 12 no memory (unchanged).
int grow_expandable_buffer(expandable_buffer *buf);
// used + 1: the room needed to copy the text out.
size_t get_expandable_buffer_size(const expandable_buffer *buf);
// Copies at most size bytes, terminated; returns the text's length.
size_t get_expandable_buffer_string(const expandable_buffer *buf, size_t size, char *string);
int expandable_buffer_truncated(const expandable_buffer *buf);
void destroy_expandable_buffer(expandable_buffer *buf);
