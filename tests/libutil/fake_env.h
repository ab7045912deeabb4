// A private environment, clock and host root for one test, installed through
// the seam of libutil/zrenv.h and removed again when the fixture goes away.
#pragma once
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <atomic>
#include <map>
#include <string>
#include "libutil/zrenv.h"
#include "tests/support/seam_scope.h"

struct FakeEnv {
    static inline std::map<std::string, std::string> vars;
    static inline std::atomic<uint64_t> now_usec{1700000000ull * 1000000ull};
    static inline std::atomic<uint64_t> slept_usec{0};
    static inline std::atomic<uint64_t> real_sleep_usec{0};  // how long a fake sleep really waits
    static inline std::string root;

    static const char *getenv_fn(const char *name)
    {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    }
    static void gettimeofday_fn(struct timeval *tv)
    {
        uint64_t n = now_usec.load();
        tv->tv_sec = (time_t)(n / 1000000u);
        tv->tv_usec = (suseconds_t)(n % 1000000u);
    }
    static uint64_t monotonic_usec_fn(void) { return now_usec.load(); }
    static void sleep_usec_fn(uint64_t usec)
    {
        slept_usec += usec;
        if (real_sleep_usec.load() != 0) {
            struct timespec ts = {0, (long)real_sleep_usec.load() * 1000};
            nanosleep(&ts, nullptr);
        }
    }

    zr_env_ops_t ops{.gettimeofday_fn = gettimeofday_fn,
                     .monotonic_usec_fn = monotonic_usec_fn,
                     .getenv_fn = getenv_fn,
                     .sleep_usec_fn = sleep_usec_fn};
    ScopedInstall<zr_env_ops_t> installed{ZrEnvInstall, &ops};

    FakeEnv()
    {
        vars.clear();
        root.clear();
        slept_usec = 0;
        real_sleep_usec = 0;
    }
    void set_root(const std::string &r)
    {
        root = r;
        ops.host_root = root.c_str();
    }
    static void set_time(uint64_t sec, uint64_t usec = 0) { now_usec = sec * 1000000u + usec; }
    static void advance_usec(int64_t d) { now_usec += (uint64_t)d; }
};

// A scratch directory removed with its content at the end of the test.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/qvtest.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::string cmd = "rm -rf '" + path + "'"; (void)!system(cmd.c_str()); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};
