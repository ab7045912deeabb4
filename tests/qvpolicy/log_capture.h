// Collects the library's log lines for one scope.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include "libutil/zrlog.h"

// Swaps the library's log function for one that appends each line to a shared text as
// "level:message", and puts the former function back at the end of the scope. The callback gets no
// object, so the text and its mutex are static.
struct LogCapture {
    static inline std::string text;
    static inline std::mutex mu;
    zrfs_logfunc_t saved_;
    static void capture(int level, const char *fmt, ...)
    {
        char buf[8192];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        std::lock_guard<std::mutex> g(mu);
        text += std::to_string(level) + ":" + buf;
    }
    LogCapture() : saved_(__zrfs_logfn)
    {
        text.clear();
        __zrfs_logfn = capture;
    }
    ~LogCapture() { __zrfs_logfn = saved_; }
    std::string take()
    {
        std::lock_guard<std::mutex> g(mu);
        std::string t = text;
        text.clear();
        return t;
    }
};
