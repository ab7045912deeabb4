#include "libutil/zrpanic.h"
#include "libutil/zrlog.h"

#include <syslog.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

panic_fn_t DoPanicFn = DefaultPanic;
char PanicNomenclature[2048] = "PANIC";
int PanicNoCoreExitCode = 1;
const char *CallerName = "libutil";
int Panicked = 0;

void DoPanic(const char *str1, const char *str2, int core, const char *file, int line)
{
    DoPanicFn(str1, str2, core, file, line);
    _exit(1);
}

void DefaultPanic(const char *str1, const char *str2, int core, const char *file, int line)
{
    char buf[2048];
    ZrSnprintf(buf, sizeof buf, "%s: %s %s\"%s\" file %s, line %d", PanicNomenclature,
               CallerName ? CallerName : "", str1 ? str1 : "", str2 ? str2 : "",
               file ? file : "", line);
    syslog(LOG_ALERT, "%s", buf);
    fprintf(stderr, "%s\n", buf);
    fflush(stderr);
    if (core)
        abort();
    _exit(PanicNoCoreExitCode);
}

void set_caller_name(const char *name) { CallerName = name; }
