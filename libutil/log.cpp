/*
 * Formats log, panic and event text in fixed stack buffers and passes it to hooks held in global
 * pointers. The level functions share one path to WriteLog, events go to RasFn, and panic text
 * goes to DoPanic. Without a hook, events and the warning and higher levels go to stderr, while
 * info and debug text is dropped.
 */
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "libutil/zrenv.h"

#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

writelog_fn_t WriteLog = nullptr;
ras_fn_t RasFn = nullptr;
char FsName[256] = "none";
shutdown_log_fn_t ShutDownLog = nullptr;

// Returns the length the full text needs, as vsnprintf does, so a result of size or more means it
// was cut. With size 0 a null str is accepted, which just measures.
int ZrVsnprintf(char *str, size_t size, const char *format, va_list args)
{
    if (format == nullptr || (size != 0 && str == nullptr))
        return -1;
    int n = vsnprintf(str, size, format, args);
    if (size != 0 && n < 0)
        str[0] = '\0';
    return n;
}

int ZrSnprintf(char *str, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = ZrVsnprintf(str, size, format, ap);
    va_end(ap);
    return n;
}

// Formats into a 2048-byte buffer and hands it to the writer; without one,
// levels with a stderr fallback print the text unchanged.
static void level_output(int level, bool to_stderr, const char *format, va_list ap)
{
    char buf[2048];
    ZrVsnprintf(buf, sizeof buf, format, ap);
    if (WriteLog != nullptr)
        WriteLog(level, buf);
    else if (to_stderr)
        fputs(buf, stderr);
}

// va_start has to run in the function that takes the variable arguments, so each generated
// function opens its own list.
#define LEVEL_FN(name, level, fallback)           \
    void name(const char *format, ...)            \
    {                                             \
        va_list ap;                               \
        va_start(ap, format);                     \
        level_output(level, fallback, format, ap); \
        va_end(ap);                               \
    }

LEVEL_FN(Info_Output, LOG_LVL_INFO, false)
LEVEL_FN(Debug_Output, LOG_LVL_DEBUG, false)
LEVEL_FN(Warn_Output, LOG_LVL_WARN, true)
LEVEL_FN(Error_Output, LOG_LVL_ERROR, true)
LEVEL_FN(Critical_Output, LOG_LVL_CRITICAL, true)

void _Panic_Output(const char *file, int line, const char *format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    ZrVsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    DoPanic("", buf, 1, file, line);
}

ZrError_t RasEvent(const char *f_event, const char *f_format, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, f_format);
    ZrVsnprintf(msg, sizeof msg, f_format, ap);
    va_end(ap);
    if (RasFn == nullptr) {
        fprintf(stderr, "%s\n", msg);
        return ZR_OK;
    }
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    const char *prog = "";
    if (CallerName != nullptr) {
        // "/opt/bin/tool" is reduced to "tool"; a name without a slash is used whole.
        const char *slash = strrchr(CallerName, '/');
        prog = slash ? slash + 1 : CallerName;
    }
    char detail[512];
    // FsName starts as "none", which stands for no file system, so the text then leaves the name
    // out.
    if (strcmp(FsName, "none") == 0)
        ZrSnprintf(detail, sizeof detail, "%s[PID=%d]: %s", prog, (int)getpid(), msg);
    else
        ZrSnprintf(detail, sizeof detail, "%s[PID=%d]: fs '%s': %s", prog, (int)getpid(), FsName, msg);
    return RasFn(f_event, detail, (uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec);
}
