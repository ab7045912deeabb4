// Weak stand-ins for the install-root getter and the checked-only assertion
// that the configuration-file and file-layer code call. The full definitions
// (libutil/panic.cpp and friends) replace these; this file can then go.
#include "libutil/zrpanic.h"
#include "libutil/zrlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

__attribute__((weak)) const char *GetZrfsConfigDir(void)
{
    static char dir[256];
    if (dir[0] == '\0') {
        const char *conf = getenv("ZRFSCONF");
        const char *root = getenv("ZRFSROOT");
        if (conf != nullptr)
            ZrSnprintf(dir, sizeof dir, "%s", conf);
        else
            ZrSnprintf(dir, sizeof dir, "%s/config", root != nullptr ? root : "/usr/zrfs");
    }
    return dir;
}

__attribute__((weak)) void PanicCheckedBuild(const char *filename, int linenum, const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char line[1024];
    ZrSnprintf(line, sizeof line, "ERROR (%s:%d) %s\n", filename, linenum, msg);
    if (WriteLog != nullptr)
        WriteLog(LOG_LVL_ERROR, line);
    else
        fputs(line, stderr);
}
