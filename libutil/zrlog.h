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

// RAS events.
typedef ZrError_t (*ras_fn_t)(const char *event, const char *detail, uint32_t secs, uint32_t usecs);
extern ras_fn_t RasFn;
extern char FsName[256];
ZrError_t RasEvent(const char *f_event, const char *f_format, ...) __attribute__((format(printf, 2, 3)));

// Bounded formatting: always terminates; returns the length the full text needs.
int ZrSnprintf(char *str, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int ZrVsnprintf(char *str, size_t size, const char *format, va_list args);
char *_FormatSysError(int code, char *buf, size_t buflen);
char *FormatSysError(char *buf, size_t buflen);
void ConsoleMessage(const char *buff);
void ConsoleWait(void);
int fprintf_indent(FILE *fp, int indent, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void dump_payload(FILE *fp, int space, int do_skip, const void *op_data, size_t op_len, size_t offset);
