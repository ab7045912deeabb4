// Level output through one installable line writer, the debug log with
// rotation, debug facilities, RAS events and bounded text helpers.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include "include/zrerror.h"

// Writer levels.
enum { LOG_LVL_INFO = 0, LOG_LVL_DEBUG = 1, LOG_LVL_WARN = 2, LOG_LVL_ERROR = 3,
       LOG_LVL_FATAL = 4, LOG_LVL_CRITICAL = 7 };

typedef void (*writelog_fn_t)(int level, const char *str);
extern writelog_fn_t WriteLog;

void Info_Output(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Debug_Output(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Warn_Output(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Error_Output(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Critical_Output(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void _Panic_Output(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void common_WriteLog(int logtype, const char *str);
void mylog(int error, const char *message, ...) __attribute__((format(printf, 2, 3)));

// Called by the multithreaded panic before the process ends.
typedef void (*shutdown_log_fn_t)(void);
extern shutdown_log_fn_t ShutDownLog;

// ---- Debug log ----
// Log levels of the two log functions: 0 D, 1 I, 2 W, 3 E, 4 F, 5 C.
extern const char log_levels[7];
typedef void (*zrfs_logfunc_t)(int level, const char *fmt, ...);
typedef void (*zrfs_debugfunc_t)(int level, const char *fmt, ...);
extern zrfs_logfunc_t __zrfs_logfn;
extern zrfs_debugfunc_t __zrfs_debugfn;
void __zrfs_logfn_default(int level, const char *fmt, ...);
void __zrfs_debugfn_default(int level, const char *fmt, ...);

// State of the debug log, guarded by __zrfs_debug_lock (debuglog.cpp).
extern int __zrfs_log_file_fd;
extern uint64_t __zrfs_log_file_end;

void qvfs_log_init_defaults(void);
void _writelog_wrapper(int level, const char *msg);
void _mylog_wrapper(int level, const char *fmt, va_list ap);
void LogToFile(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] int SetupLogFile(const char *filename, uint64_t filesize, int filecount);
void CloseLog(void);
int RotateLogs(int count, const char *filename);
// Fills whichever targets are given; the name is copied into filename.
void GetLogFileInfo(int *isset, int *fd, char *filename, size_t filename_len, uint64_t *filesize,
                    int *filecount);

// ---- Debug facilities ----
typedef struct zrfslog_legend_struct {
    uint32_t zrfslog_legend_value;     // bit number
    const char *zrfslog_legend_key;    // option word; null ends the legend
    const char *zrfslog_legend_desc;
} zrfslog_legend_t;

struct debug_facility {
    char name[64];
    uint8_t debug_flag_size;
    uint8_t *debug_flags;
    const zrfslog_legend_t *debug_legend;
};
#define ZRFSLOG_FACILITIES 10
extern struct debug_facility facilities[ZRFSLOG_FACILITIES];

// 0, 22 (bad number, empty legend, or a bit number outside the legend's
// flag storage) or 16 (slot in use).
[[nodiscard]] int init_facility(int facility, const char *name, const zrfslog_legend_t *legend);
int facility_valid(int facility);
void facility_at_exit(int facility);
// Both change `options` in place (split at commas). 0 or -1.
int _ParseDebugParams(char *options, const zrfslog_legend_t *legend, uint8_t *debugflags, int words);
int ParseAllDebugParams(char *options);
// key, description, ..., null, null; release the array only.
const char **_GetDebugStrings(const zrfslog_legend_t *legend);
const char **GetAllDebugStrings(void);
[[nodiscard]] int DebugFlagsHexString(char **hexstring, int facility);

// RAS events.
typedef ZrError_t (*ras_fn_t)(const char *event, const char *detail, uint32_t secs, uint32_t usecs);
extern ras_fn_t RasFn;
extern char FsName[256];
ZrError_t RasEvent(const char *f_event, const char *f_format, ...) __attribute__((format(printf, 2, 3)));

// Bounded formatting: always terminates; returns the length the full text needs.
int ZrSnprintf(char *str, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int ZrVsnprintf(char *str, size_t size, const char *format, va_list args);
// Appends to the text already in buf; a full, null or zero-size buffer is left as it is.
void ZrAppendf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Value of a hexadecimal digit (either case), or -1.
int ZrHexDigit(int c);
char *_FormatSysError(int code, char *buf, size_t buflen);
char *FormatSysError(char *buf, size_t buflen);
void ConsoleMessage(const char *buff);
void ConsoleWait(void);
int fprintf_indent(FILE *fp, int indent, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void dump_payload(FILE *fp, int space, int do_skip, const void *op_data, size_t op_len, size_t offset);
