// The user-space side of the platform under the code built twice
// (common/zrplatform.h): the process heap, the process's way of stopping, and
// the system log.
#include "common/zrplatform.h"

#include <syslog.h>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include "libutil/zrpanic.h"

void *zrc_alloc(size_t f_size, bool) { return malloc(f_size); }

void zrc_free(void *f_block, size_t) { free(f_block); }

void zrc_check_failed(zrc_check_t f_kind, const char *f_text, const char *f_file, int f_line)
{
    if (f_kind == ZRC_PANIC)
        DoPanic("ASSERT failed ", f_text, 1, f_file, f_line);
    // The lists and the splay tree stop at once with a memory fault, which
    // leaves a core image at the point of misuse; the text is only there for
    // the reader. The default action is restored first so that no handler
    // can catch and continue past a broken list or tree.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    abort();  // the signal was blocked
}

void zrc_log(int f_priority, const char *f_fmt, ...)
{
    va_list ap;
    va_start(ap, f_fmt);
    vsyslog(f_priority, f_fmt, ap);
    va_end(ap);
}
