/*
 * Formats and prints text: bounded appending, hex digits, system errors, console and log lines,
 * indented output and hex dumps. The functions work on the caller's buffers or on stdio streams
 * and keep no state between calls. FormatSysError is _FormatSysError applied to the current errno;
 * the others do not build on each other.
 */
#include "libutil/zrlog.h"

#include <ctype.h>
#include <errno.h>
#include <cstdarg>
#include <cstring>

void ZrAppendf(char *buf, size_t size, const char *format, ...)
{
    if (buf == nullptr || size == 0)
        return;
    size_t len = strnlen(buf, size);
    // Covers a full buffer and one without a terminator, where strnlen returns size. With size 8
    // and "abc" there is room for 4 more characters and the zero.
    if (len + 1 >= size)
        return;
    va_list ap;
    va_start(ap, format);
    ZrVsnprintf(buf + len, size - len, format, ap);
    va_end(ap);
}

int ZrHexDigit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char *_FormatSysError(int code, char *buf, size_t buflen)
{
    if (buflen == 0 || buf == nullptr)
        return buf;
    // errno is read before any library call here can change it.
    if (code == -1)
        code = errno;
    char tmp[256];
    // This form of strerror_r may return a string outside tmp, so desc is what gets printed.
    const char *desc = strerror_r(code, tmp, sizeof tmp);
    ZrSnprintf(buf, buflen, "[errno %d]: %s", code, desc);
    size_t len = strlen(buf);
    while (len > 0 && buf[len - 1] == ' ')
        buf[--len] = '\0';
    return buf;
}

char *FormatSysError(char *buf, size_t buflen) { return _FormatSysError(-1, buf, buflen); }

void ConsoleMessage(const char *buff) { fputs(buff, stderr); }
void ConsoleWait(void) {}

void common_WriteLog(int logtype, const char *str) { fputs(str, stdout); }

void mylog(int error, const char *message, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, message);
    ZrVsnprintf(buf, sizeof buf, message, ap);
    va_end(ap);
    // Indexed by the syslog levels 0 to 7; level 6 has no tag because it is printed bare below.
    static const char *const tags[] = {"*Fatal*", "*Alert*", "*Critical*", "*Error*",
                                       "*Warning*", "*Notice*", nullptr, "(Debug)"};
    if (error == 6)
        printf("%s\n", buf);
    else
        printf("%s: %s\n", error >= 0 && error <= 7 ? tags[error] : "UNKNOWN MSG TYPE-> ", buf);
    fflush(stdout);
}

// The returned count leaves out the indent.
int fprintf_indent(FILE *fp, int indent, const char *fmt, ...)
{
    for (int i = 0; i < indent; i++)
        fputc(' ', fp);
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(fp, fmt, ap);
    va_end(ap);
    return n;
}

// With do_skip, the first all-zero row of a run is printed and later ones are held back; one
// dotted line stands for them before the next non-zero row. After 64 zero bytes the output shows
// 0000, the dots, then 0040.
void dump_payload(FILE *fp, int space, int do_skip, const void *op_data, size_t op_len, size_t offset)
{
    const unsigned char *p = (const unsigned char *)op_data;
    bool in_zero_run = false;
    bool skipped = false;
    for (size_t row = 0; row < op_len; row += 16) {
        size_t n = op_len - row < 16 ? op_len - row : 16;
        if (do_skip) {
            bool zero = true;
            for (size_t i = 0; i < n && zero; i++)
                zero = p[row + i] == 0;
            if (zero) {
                if (in_zero_run) {
                    skipped = true;
                    continue;
                }
                in_zero_run = true;
            } else {
                if (skipped)
                    fprintf(fp, "%*s       .........\n", space, "");
                in_zero_run = false;
                skipped = false;
            }
        }
        fprintf(fp, "%*s%04x:  ", space, "", (unsigned)(row + offset));
        char chars[17];
        for (size_t i = 0; i < n; i++) {
            unsigned char b = p[row + i];
            fprintf(fp, "%02x", b);
            if (i & 1)
                fputc(' ', fp);
            chars[i] = isprint(b) ? (char)b : '.';
        }
        chars[n] = '\0';
        fprintf(fp, " |%s\n", chars);
    }
}
