// Element contexts and the element primitives every setter goes through.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgmodel.h"
#include "libconfig/cfgmsg.h"

#include <cstring>

void context_hold(config_context *ctx)
{
    if (ctx != nullptr)
        ctx->used++;
}

void context_release(config_context *ctx)
{
    if (ctx == nullptr || ctx->used == 0)
        return;
    if (--ctx->used == 0)
        cfg_free(ctx);
}

void element_unset(config_context **ctxp)
{
    config_context *old = *ctxp;
    *ctxp = nullptr;
    context_release(old);
}

// The new reference is taken before the old one is dropped: when both are
// the same context (a setter re-attaching an element's own context), the
// count never passes through zero.
static void attach(config_context **ctxp, config_context *ctx)
{
    if (*ctxp == ctx)
        return;
    context_hold(ctx);
    config_context *old = *ctxp;
    *ctxp = ctx;
    context_release(old);
}

static void copy_cut(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void set_uint64(element_uint64 *e, uint64_t value, config_context *ctx)
{
    e->value = value;
    attach(&e->ctx, ctx);
}

void set_boolean(element_boolean *e, int value, config_context *ctx)
{
    e->value = value != 0 ? 1 : 0;
    attach(&e->ctx, ctx);
}

// Paths, names and affinity names: cut to their field.
template <class E> static void set_text(E *e, const char *value, config_context *ctx)
{
    if (value != nullptr)
        copy_cut(e->value, sizeof e->value, value);
    attach(&e->ctx, ctx);
}

void set_path(element_path *e, const char *value, config_context *ctx) { set_text(e, value, ctx); }
void set_name(element_name *e, const char *value, config_context *ctx) { set_text(e, value, ctx); }
void set_affinity(element_affinity *e, const char *value, config_context *ctx) { set_text(e, value, ctx); }

int set_string(element_utf8string *e, const char *value, config_context *ctx)
{
    if (value != nullptr) {
        char *copy = cfg_strdup(value);
        if (copy == nullptr)
            return 12;
        cfg_free(e->value);
        e->value = copy;
    }
    attach(&e->ctx, ctx);
    return 0;
}

static void copy_label(char *dst, size_t size, const char *src)
{
    if (src == nullptr || strcmp(src, "(null)") == 0) {
        dst[0] = '\0';
        return;
    }
    copy_cut(dst, size, src);
}

config_context *_create_context(config_handle_t cfgh, int line, const char *id, const char *attr, int unit,
                                int set)
{
    config_context *ctx = (config_context *)cfg_calloc(1, sizeof *ctx);
    if (ctx == nullptr) {
        add_cfg_msg(cfgh, nullptr, CFG_MSG_ERROR, "Unable to allocate context pointer");
        return nullptr;
    }
    ctx->used = 0;
    ctx->set = (uint32_t)set;
    ctx->units = (uint8_t)unit;
    ctx->line = (uint32_t)line;
    copy_label(ctx->id, sizeof ctx->id, id);
    copy_label(ctx->attr, sizeof ctx->attr, attr);
    return ctx;
}

config_context *setup_context(config_handle_t cfgh, int line, const char *id, const char *attr, int unit, int set)
{
    config_context *ctx = _create_context(cfgh, line, id, attr, unit, set);
    // The handle's own reference keeps the current context alive however
    // often setters attach and detach it; the previous one goes when no
    // element or message took it.
    attach(&cfgh->ctx, ctx);
    return ctx;
}

config_context *_dup_context(config_handle_t cfgh, const config_context *ctx_in)
{
    if (ctx_in == nullptr)
        return nullptr;
    config_context *ctx = _create_context(cfgh, (int)ctx_in->line, nullptr, nullptr, ctx_in->units, (int)ctx_in->set);
    if (ctx != nullptr) {
        memcpy(ctx->id, ctx_in->id, sizeof ctx->id);
        memcpy(ctx->attr, ctx_in->attr, sizeof ctx->attr);
    }
    return ctx;
}
