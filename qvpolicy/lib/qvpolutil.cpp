// Small helpers the policy library's files share.
#include "qvpolicy/lib/qvpolutil.h"
#include <stdarg.h>
#include <unistd.h>
#include "libutil/zrioctl.h"
#include "libutil/zrlog.h"

void qvpol_msg(char *buf, size_t sz, const char *fmt, ...)
{
    if (buf == nullptr || sz == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(buf, sz, fmt, ap);
    va_end(ap);
}

bool qvpol_read_exact(int fd, char *buf, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        // Zero is end of file and a negative value an error; both fail, and buf may then be partly
        // filled. A short read just continues at the new offset, and a size of 0 succeeds without
        // reading.
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    return true;
}

int qvpol_open(const char *path, int flags) { return ZrIoctlOpen(path, flags); }
int qvpol_close(int fd) { return ZrIoctlClose(fd); }
