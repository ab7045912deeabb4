// Typed messages collected on the handle, and their text rendering.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgmsg.h"
#include "libutil/zrlog.h"

#include <cstdarg>
#include <cstring>

// Counts findings on a configuration handle, stores their text in order of arrival and renders the
// stored list as one string. Both ways of adding a message strip trailing line feeds and then meet
// in keep_message, which counts, stores and forwards to the logger; only the formatting way
// filters by the handle's message level. Rendering walks the list twice, once to measure and once
// to copy, and leaves it unchanged.
enum { CFG_MSG_WORK = 2048 };

static void strip_line_feeds(char *text)
{
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
}

static void keep_message(config_handle_t cfg, config_context *ctx, int type, const char *text)
{
    if (type == CFG_MSG_ERROR)
        cfg->cfg_num_errors++;
    else if (type == CFG_MSG_WARNING)
        cfg->cfg_num_warnings++;

    size_t len = strlen(text);
    // Record and text share one allocation: the text starts at the offset of ce_msg and takes len
    // + 1 bytes with its terminator.
    cfg_msg_t *m = (cfg_msg_t *)cfg_malloc(offsetof(cfg_msg_t, ce_msg) + len + 1);
    // A record that cannot be had is lost, but still counted and logged.
    if (m != nullptr) {
        m->ctx = ctx;
        // The record stores the context pointer beyond this call, so it takes its own hold.
        context_hold(ctx);
        m->ce_type = type;
        memcpy(m->ce_msg, text, len + 1);
        TAILQ_INSERT_TAIL(&cfg->cfg_global_msgs, m, ce_link);
    }
    if (cfg->external_logger != nullptr)
        cfg->external_logger(type, text);
}

void add_cfg_msg(config_handle_t cfg, config_context *ctx, int type, const char *fmt, ...)
{
    // A warning dropped here is not added to cfg_num_warnings.
    if (type > cfg->cfg_msg_level) {
        // The text is not wanted, but an error still decides whether the
        // configuration may be used.
        if (type == CFG_MSG_ERROR)
            cfg->cfg_num_errors++;
        return;
    }
    // 2046 characters at most, as the rendering has always allowed.
    char work[CFG_MSG_WORK];
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(work, CFG_MSG_WORK - 1, fmt, ap);
    va_end(ap);
    strip_line_feeds(work);
    keep_message(cfg, ctx, type, work);
}

void add_cfg_msg_str(config_handle_t cfg, config_context *ctx, int type, char *buf)
{
    strip_line_feeds(buf);
    keep_message(cfg, ctx, type, buf);
}

void set_external_logger(config_handle_t cfgh, cfg_logger_fn mylog_fxn) { cfgh->external_logger = mylog_fxn; }

static const char *type_prefix(int type)
{
    switch (type) {
    case CFG_MSG_ERROR: return "error: ";
    case CFG_MSG_WARNING: return "warning: ";
    case CFG_MSG_INFO: return "info: ";
    case CFG_MSG_DEBUG: return "debug: ";
    default: return "";
    }
}

void emit_ascii_message_buffer(config_handle_t cfg, char **msgstr)
{
    *msgstr = nullptr;
    size_t total = 0;
    cfg_msg_t *m;
    // The extra byte is the message's line feed: "error: " with "bad" adds 7 + 3 + 1 = 11.
    TAILQ_FOREACH(m, &cfg->cfg_global_msgs, ce_link)
        total += strlen(type_prefix(m->ce_type)) + strlen(m->ce_msg) + 1;
    if (total == 0)
        return;
    char *out = (char *)cfg_malloc(total + 1);
    if (out == nullptr)
        return;
    char *p = out;
    TAILQ_FOREACH(m, &cfg->cfg_global_msgs, ce_link) {
        const char *pre = type_prefix(m->ce_type);
        size_t a = strlen(pre), b = strlen(m->ce_msg);
        memcpy(p, pre, a);
        memcpy(p + a, m->ce_msg, b);
        p[a + b] = '\n';
        p += a + b + 1;
    }
    // The last line feed becomes the terminator; a nonzero total guarantees that one was written.
    p[-1] = '\0';
    *msgstr = out;
}
