#include "libutil/zrthread.h"
#include "libutil/zrenv.h"

#include <errno.h>
#include <sys/select.h>
#include <cstdint>

uint64_t MicroTime(void) { return ZrWallUsec(); }

// ---- Simple timers ----

namespace {
struct timeval start;  // the process-wide simple timer
struct timeval end;

double tv_diff(const struct timeval &a, const struct timeval &b)
{
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_usec - a.tv_usec) / 1e6;
}
} // namespace

void start_timer(void) { ZrGetTimeOfDay(&start); }
void end_timer(void) { ZrGetTimeOfDay(&end); }
void get_timer(double *time) { *time = tv_diff(start, end); }

void get_elapsed_time(double *time)
{
    struct timeval now;
    ZrGetTimeOfDay(&now);
    *time = tv_diff(start, now);
}

void get_start_timer(struct timeval *startp) { ZrGetTimeOfDay(startp); }

void get_end_timer(struct timeval *startp, double *time)
{
    struct timeval now;
    ZrGetTimeOfDay(&now);
    *time = tv_diff(*startp, now);
}

// ---- Deadlines ----

void set_timespec(struct timespec *tsp, long nan_incr, int retries)
{
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    int64_t sec = tv.tv_sec;
    int64_t nsec = (int64_t)tv.tv_usec * 1000;
    if (retries > 6) {
        sec += 1;
    } else {
        int64_t incr = nan_incr;
        if (retries >= 2)
            incr *= retries;
        nsec += incr;
        // Fully normalise: an increment of a second or more (or a negative
        // one) must still give 0 <= tv_nsec < 1e9.
        sec += nsec / 1000000000;
        nsec %= 1000000000;
        if (nsec < 0) {
            nsec += 1000000000;
            sec -= 1;
        }
    }
    tsp->tv_sec = (time_t)sec;
    tsp->tv_nsec = (long)nsec;
}

// ---- Interruption-safe sleeps ----

// The sleeps below are real; what an interrupted one already took is measured
// on the real clocks, whatever clock a test installed.
static uint64_t real_wall_usec(void)
{
    struct timeval tv;
    ZrEnvDefaults()->gettimeofday_fn(&tv);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

static uint64_t real_mono_usec(void) { return ZrEnvDefaults()->monotonic_usec_fn(); }

// Waits `usec` with a descriptor-less select, measuring with `clock` how long
// an interrupted wait already took.
static int sleep_resuming(uint64_t usec, uint64_t (*clock)(void))
{
    uint64_t begin = clock();
    uint64_t left = usec;
    for (;;) {
        struct timeval tv = {(time_t)(left / 1000000u), (suseconds_t)(left % 1000000u)};
        if (select(0, nullptr, nullptr, nullptr, &tv) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
        uint64_t now = clock();
        if (now < begin)
            return 0; // the clock went backwards
        uint64_t slept = now - begin;
        if (slept >= usec)
            return 0;
        left = usec - slept;
    }
}

int Msleep(uint64_t usec) { return sleep_resuming(usec, real_wall_usec); }
int mono_msleep(uint64_t msec) { return sleep_resuming(msec * 1000u, real_mono_usec); }

// ---- Software monotonic clock ----

std::atomic<uint32_t> mono_ticks{0};

namespace {
// Written by mono_init before the clock thread starts and afterwards only by
// that thread; readers use mono_ticks.
uint64_t mono_init_time;
uint64_t mono_last_systime;
uint64_t mono_time;
int64_t delta;  // monotonic minus wall clock
} // namespace

void mono_init(void)
{
    uint64_t now = ZrWallUsec();
    mono_init_time = now;
    mono_last_systime = now;
    mono_time = now;
    delta = 0;
    mono_ticks.store(0, std::memory_order_relaxed);
}

void mono_tick(const mono_handler_param_t *param)
{
    uint64_t now = ZrWallUsec();
    if (now < mono_last_systime) {
        if (param != nullptr && param->error_log != nullptr)
            param->error_log("clock jumped backward %.1fs", (double)(mono_last_systime - now) / 1e6);
        mono_time += MONO_TICK_USEC;
        delta = (int64_t)(mono_time - now);
    } else if (now - mono_last_systime > 3000000u) {
        if (param != nullptr && param->error_log != nullptr)
            param->error_log("clock jumped forward %.1fs",
                             (double)(now - mono_last_systime - MONO_TICK_USEC) / 1e6);
        mono_time += MONO_TICK_USEC;
        delta = (int64_t)(mono_time - now);
    } else {
        mono_time = (uint64_t)((int64_t)now + delta);
    }
    mono_last_systime = now;
    mono_ticks.store((uint32_t)((mono_time - mono_init_time) / MONO_TICK_USEC), std::memory_order_relaxed);
}

void *mono_handler(void *arg)
{
    const mono_handler_param_t *param = (const mono_handler_param_t *)arg;
    for (;;) {
        Msleep(MONO_TICK_USEC);
        mono_tick(param);
    }
    return nullptr;
}

monotime_t GetMonoStamp(void) { return monotime_t{1, mono_ticks.load(std::memory_order_relaxed)}; }

uint64_t GetMonoElapsed(monotime_t m)
{
    if (!m.valid)
        return MONO_INVALID_ELAPSED;
    uint32_t ticks = mono_ticks.load(std::memory_order_relaxed) - m.stamp;
    return (uint64_t)ticks * MONO_TICK_USEC;
}

monotime_t InvalidMono(void) { return monotime_t{0, 0}; }
int MonoIsValid(monotime_t m) { return m.valid != 0; }
int MonoCmp(monotime_t a, monotime_t b) { return a.stamp < b.stamp ? -1 : a.stamp > b.stamp ? 1 : 0; }

uint64_t monotime(void) { return ZrMonotonicUsec() / 1000u; }
int monotime_cmp(uint64_t time1, uint64_t time2) { return time1 < time2 ? -1 : time1 > time2 ? 1 : 0; }
