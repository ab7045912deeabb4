/*
 * Ends the process on a fatal error and reports failed checks. DoPanic hands over to the
 * replaceable DoPanicFn, by default DefaultPanic, which writes to syslog and stderr before
 * stopping. PanicCheckedBuild panics in a checked build and otherwise just logs and returns;
 * IsQvfsCheckedBuild decides which from the environment or a marker file.
 */
#include "libutil/zrpanic.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

panic_fn_t DoPanicFn = DefaultPanic;
char PanicNomenclature[2048] = "PANIC";
int PanicNoCoreExitCode = 1;
const char *CallerName = "libutil";
int Panicked = 0;

void DoPanic(const char *str1, const char *str2, int core, const char *file, int line)
{
    DoPanicFn(str1, str2, core, file, line);
    // Makes sure DoPanic does not return even if an installed handler does.
    _exit(1);
}

void DefaultPanic(const char *str1, const char *str2, int core, const char *file, int line)
{
    char buf[2048];
    ZrSnprintf(buf, sizeof buf, "%s: %s %s\"%s\" file %s, line %d", PanicNomenclature,
               CallerName ? CallerName : "", str1 ? str1 : "", str2 ? str2 : "",
               file ? file : "", line);
    // Passing the text through "%s" keeps a '%' in it from being taken as a format.
    syslog(LOG_ALERT, "%s", buf);
    fprintf(stderr, "%s\n", buf);
    fflush(stderr);
    if (core)
        abort();
    _exit(PanicNoCoreExitCode);
}

// Keeps the pointer without copying, so the string must stay valid until any later panic.
void set_caller_name(const char *name) { CallerName = name; }

void PanicCheckedWriteLog(const char *str)
{
    size_t len = strlen(str);
    bool need_nl = len == 0 || str[len - 1] != '\n';
    if (WriteLog != nullptr) {
        if (!need_nl) {
            WriteLog(LOG_LVL_ERROR, str);
            return;
        }
        // One byte larger than PanicCheckedBuild's line, so a message cut off there still gets its
        // newline.
        char line[1025];
        ZrSnprintf(line, sizeof line, "%s\n", str);
        WriteLog(LOG_LVL_ERROR, line);
        return;
    }
    fputs(str, stderr);
    if (need_nl)
        fputc('\n', stderr);
}

void PanicCheckedBuild(const char *filename, int linenum, const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (IsQvfsCheckedBuild() == 1)
        DoPanic("", msg, 1, filename, linenum);
    char line[1024];
    ZrSnprintf(line, sizeof line, "ERROR (%s:%d) %s\n", filename, linenum, msg);
    PanicCheckedWriteLog(line);
}

static bool is_appliance_name(const char *v)
{
    return v != nullptr && (strcmp(v, "orvane") == 0 || strcmp(v, "pelmor") == 0);
}

int IsHalbrekAppliance(void) { return is_appliance_name(ZrGetenv(APPLIANCE_TYPE_ENV)) ? 1 : 0; }

int IsQvfsCheckedBuild(void)
{
    // The decision is logged once per process; the result is never cached.
    static std::atomic<int> calls{0};
    // The atomic counter lets just one thread see the first call, even when several arrive
    // together.
    bool first = calls.fetch_add(1) + 1 == 1;
    int on;
    int level;
    const char *why;

    const char *v = ZrGetenv(QVFS_CHECKED_BUILD_ENV);
    if (v != nullptr) {
        // Only the first character counts: '0' turns checking off, anything else turns it on. The
        // variable overrides both the appliance type and the marker file.
        on = v[0] != '0';
        level = on ? LOG_LVL_INFO : LOG_LVL_DEBUG;
        why = on ? "Checked Build enabled - 'QVFS_CHECKED_BUILD' env var.\n"
                 : "Checked Build disabled - 'QVFS_CHECKED_BUILD' env var.\n";
    } else if (is_appliance_name(ZrGetenv(APPLIANCE_TYPE_ENV))) {
        on = 0;
        level = LOG_LVL_DEBUG;
        why = "Checked Build disabled - Pelmor.\n";
    } else {
        char path[4096];
        struct stat st;
        // The marker must be a regular file; a directory of that name does not count.
        if (ZrHostPath(CHECKED_BUILD_MARKER, path, sizeof path) == 0 && stat(path, &st) == 0 &&
            S_ISREG(st.st_mode)) {
            on = 1;
            level = LOG_LVL_INFO;
            why = "Checked Build enabled - '/usr/burn/test/checked_build/ENABLED' touch file found.\n";
        } else {
            on = 0;
            level = LOG_LVL_DEBUG;
            why = "Checked Build disabled - default.\n";
        }
    }
    if (first && WriteLog != nullptr)
        WriteLog(level, why);
    return on;
}
