// The kernel client's side of the platform under the code built twice
// (common/zrplatform.h): zone rawZone, ZrPanic and the kernel log.
#include "common/zrplatform.h"

#include <cstdarg>
#include <cstdio>
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"

ZR_COMMON_NS_BEGIN

void *zrc_alloc(size_t f_size, bool f_may_sleep)
{
    return zrZoneAlloc(static_cast<uint32_t>(f_size), f_may_sleep ? ALLOC_NORM : ALLOC_NOSLEEP, rawZone);
}

void zrc_free(void *f_block, size_t f_size) { zrZoneFree(f_block, static_cast<uint32_t>(f_size), rawZone); }

// Every failed check is a plain assertion: it always panics.
void zrc_check_failed(zrc_check_t, const char *f_text, const char *f_file, int f_line)
{
    ZrPanic(1, 0, f_line, f_file, "%s", f_text);
}

void zrc_log(int f_priority, const char *f_fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, f_fmt);
    vsnprintf(line, sizeof line, f_fmt, ap);
    va_end(ap);
    sLog(f_priority, "%s", line);
}

ZR_COMMON_NS_END
