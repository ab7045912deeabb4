/*
 * Keeps a small text file that shows a process's pid, phase, progress and status. UtilTrackInit
 * creates the context; phase, progress and heartbeat calls then rewrite the whole file from it
 * through UtilTrackReport. Success and failure write a last report, close the file and free the
 * context, which must not be used again.
 */
#include "libutil/zrthread.h"
#include "libutil/zrenv.h"

#include <unistd.h>
#include <cstdlib>
#include <cstring>

util_track_ctx_t *UtilTrackInit(const char *filename)
{
    util_track_ctx_t *ctx = (util_track_ctx_t *)calloc(1, sizeof *ctx);
    if (ctx == nullptr)
        return nullptr;
    ctx->fp = fopen(filename, "w+e");
    if (ctx->fp == nullptr) {
        free(ctx);
        return nullptr;
    }
    ctx->pid = getpid();
    // A negative value means no progress yet and leaves its line out of the report.
    ctx->progress = -1;
    return ctx;
}

static void UtilTrackReport(util_track_ctx_t *ctx)
{
    FILE *fp = ctx->fp;
    rewind(fp);
    if (ftruncate(fileno(fp), 0) != 0) {
        // Keep going: the rewrite below still replaces the start of the file.
    }
    fprintf(fp, "Pid: %d\n", (int)ctx->pid);
    if (ctx->phase != nullptr)
        fprintf(fp, "Phase: %s\n", ctx->phase);
    if (ctx->progress >= 0) {
        int n = ctx->progress_decimals;
        // With 2 decimals, 1234 prints as 12.34 and 5 as 0.05. The limit of 9 keeps the power of
        // ten within an int.
        if (n > 0 && n < 10) {
            int div = 1;
            for (int i = 0; i < n; i++)
                div *= 10;
            fprintf(fp, "Progress: %d.%0*d\n", ctx->progress / div, n, ctx->progress % div);
        } else {
            fprintf(fp, "Progress: %d\n", ctx->progress);
        }
    }
    if (ctx->status != nullptr)
        fprintf(fp, "Status: %s\n", ctx->status);
    fflush(fp);
}

// Stores a copy, so the caller's string may go away; null clears the field.
static void set_text(char **field, const char *value)
{
    free(*field);
    *field = value != nullptr ? strdup(value) : nullptr;
}

void UtilTrackProgressDecimals(util_track_ctx_t *ctx, int decimals) { ctx->progress_decimals = decimals; }
void UtilTrackHeartBeatLimit(util_track_ctx_t *ctx, int limit) { ctx->hb_limit = limit; }

void UtilTrackPhase(util_track_ctx_t *ctx, const char *phase)
{
    set_text(&ctx->phase, phase);
    UtilTrackReport(ctx);
}

void UtilTrackProgress(util_track_ctx_t *ctx, int amount)
{
    ctx->progress = amount;
    UtilTrackReport(ctx);
}

void UtilTrackHeartBeatPulse(util_track_ctx_t *ctx)
{
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    time_t now = tv.tv_sec;
    // With limit 10, pulses at 100, 105 and 110 write at 100 and 110. A clock set back, or a limit
    // of 0, writes at once.
    if (ctx->hb_limit > 0 && now >= ctx->hb_lastpulse && now - ctx->hb_lastpulse < ctx->hb_limit)
        return;
    UtilTrackReport(ctx);
    ctx->hb_lastpulse = now;
}

static void finish(util_track_ctx_t *ctx)
{
    UtilTrackReport(ctx);
    fclose(ctx->fp);
    free(ctx->phase);
    free(ctx->status);
    free(ctx);
}

void UtilTrackSuccess(util_track_ctx_t *ctx)
{
    set_text(&ctx->phase, "Complete");
    set_text(&ctx->status, "Success");
    finish(ctx);
}

// The phase is left as it was, so the file shows where the work failed.
void UtilTrackFailure(util_track_ctx_t *ctx, const char *msg)
{
    set_text(&ctx->status, msg);
    finish(ctx);
}
