// Clock, kernel log, terminal, panic, reset, string operations and the
// layout check.
#include "client/linuxif/lx_internal.h"
#include "client/linuxif/linuxif_module.h"

#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Layer time is computed from a base, a factor and the real clock, or read from a stored value,
// and wall time is that plus an origin. Readers go through read_clock, which sets the state up on
// first use and returns a copy that no writer touched meanwhile. The test controls change the
// state under g_clock_lock between write_begin and write_end, and those that move layer time or
// its rate then kick timers and sleepers. Text goes to a hook if one is set, else to a standard
// stream; panic and reset use both and then end the process through lx_stop.
void lx_mem_test_reset(void);

namespace {

// Clock: layer time = layer_base + (real - real_base) * factor in the real
// and accelerated modes, manual otherwise. Mode changes keep it monotonic.
// Every thread reads it on its sleep and wait paths, so readers take no
// lock: the state sits behind a sequence count (odd while a writer changes
// it; a reader that saw it move reads again). Writers are test controls,
// serialised by g_clock_lock. Every field is accessed atomically.
struct ClockState {
    int mode;
    // Never zero, since lx_real_wait_us divides by it.
    uint64_t factor;
    uint64_t real_base;
    uint64_t layer_base;
    // The layer time itself in the manual and auto modes; real time does not move it.
    uint64_t manual;
    int64_t wall_origin_us;     // wall clock at layer time 0
};
pthread_mutex_t g_clock_lock = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_clock_seq = 0;
int g_clock_init = 0;
ClockState g_clk = {LINUXIF_CLOCK_REAL, 1, 0, 0, 0, 0};

// Relaxed access only prevents torn single fields; the order between fields comes from the
// sequence count and its fences.
template <typename T> T ld(const T *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <typename T> void st(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

uint64_t real_mono_us(clockid_t id = CLOCK_MONOTONIC)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The copy may mix old and new fields unless the caller holds g_clock_lock or checks the sequence
// count afterwards.
ClockState snapshot_fields()
{
    ClockState c;
    c.mode = ld(&g_clk.mode);
    c.factor = ld(&g_clk.factor);
    c.real_base = ld(&g_clk.real_base);
    c.layer_base = ld(&g_clk.layer_base);
    c.manual = ld(&g_clk.manual);
    c.wall_origin_us = ld(&g_clk.wall_origin_us);
    return c;
}

// coarse: in real time, read the coarse clock (at most one tick behind).
uint64_t now_of(const ClockState &c, bool coarse = false)
{
    if (c.mode == LINUXIF_CLOCK_MANUAL || c.mode == LINUXIF_CLOCK_AUTO)
        return c.manual;
    if (coarse && c.mode == LINUXIF_CLOCK_REAL) {
        uint64_t real = real_mono_us(CLOCK_MONOTONIC_COARSE);
        // real_base comes from the precise clock, so the coarse one can still lag behind it just
        // after a mode change. With real_base 5000 and a coarse reading of 3000, the unsigned
        // difference would wrap to a huge time; it counts as 0 instead.
        return c.layer_base + (real > c.real_base ? real - c.real_base : 0);
    }
    // With layer_base 1000, factor 10 and 50 us of real time since real_base, this gives 1500.
    return c.layer_base + (real_mono_us() - c.real_base) * c.factor;
}

// Writer side: g_clock_lock held. The fields change between two steps of
// the sequence count.
void write_begin()
{
    // The count turns odd first, and the fence keeps the field stores that follow from becoming
    // visible before it.
    st(&g_clock_seq, ld(&g_clock_seq) + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

// The release store makes the new fields visible before the count is even again.
void write_end() { __atomic_store_n(&g_clock_seq, ld(&g_clock_seq) + 1, __ATOMIC_RELEASE); }

void clock_init_locked()
{
    // Threads that raced to the first read queue on g_clock_lock; those after the first must not
    // move the bases again.
    if (ld(&g_clock_init))
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    write_begin();
    st(&g_clk.real_base, real_mono_us());
    st(&g_clk.layer_base, uint64_t{0});
    st(&g_clk.wall_origin_us, static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec);
    write_end();
    // Set last, so a reader that sees it and skips the lock also sees the bases.
    __atomic_store_n(&g_clock_init, 1, __ATOMIC_RELEASE);
}

// A consistent copy of the clock state, the current layer time with it.
ClockState read_clock(uint64_t *now, bool coarse = false)
{
    if (!__atomic_load_n(&g_clock_init, __ATOMIC_ACQUIRE)) {
        pthread_mutex_lock(&g_clock_lock);
        clock_init_locked();
        pthread_mutex_unlock(&g_clock_lock);
    }
    for (;;) {
        uint32_t s = __atomic_load_n(&g_clock_seq, __ATOMIC_ACQUIRE);
        if (s & 1) {
            __builtin_ia32_pause();
            continue;
        }
        ClockState c = snapshot_fields();
        // Computed before the count is checked again, so a time worked out from mixed fields is
        // thrown away with them.
        uint64_t t = now != nullptr ? now_of(c, coarse) : 0;
        // Keeps the field reads above from slipping past the second read of the count.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (ld(&g_clock_seq) == s) {
            if (now != nullptr)
                *now = t;
            return c;
        }
    }
}

linuxif_text_hook_t g_log_hook = nullptr;
linuxif_text_hook_t g_tty_hook = nullptr;
linuxif_text_hook_t g_panic_hook = nullptr;
linuxif_text_hook_t g_reset_hook = nullptr;

// Callers test and call the one loaded value, so a hook cleared in between cannot turn into a null
// call.
linuxif_text_hook_t load_hook(linuxif_text_hook_t *h) { return __atomic_load_n(h, __ATOMIC_ACQUIRE); }

} // namespace

uint64_t lx_clock_now(void)
{
    uint64_t t;
    (void)read_clock(&t);
    return t;
}

int lx_clock_mode(void) { return read_clock(nullptr).mode; }

// Converts a wait in layer time to real microseconds, rounding up so the sleeper does not wake
// early: 1000 us at factor 300 gives 3 + 1 = 4, which is 1200 us of layer time. In the manual and
// auto modes it returns 0, as no length of real time brings the deadline nearer.
uint64_t lx_real_wait_us(uint64_t usecs)
{
    ClockState c = read_clock(nullptr);
    if (c.mode == LINUXIF_CLOCK_REAL || c.mode == LINUXIF_CLOCK_ACCEL)
        return usecs / c.factor + 1;
    return 0;
}

void linuxif_test_clock_mode(int mode, uint32_t factor)
{
    pthread_mutex_lock(&g_clock_lock);
    clock_init_locked();
    // Read under the old mode before any field changes; it then seeds both layer_base and manual,
    // so time carries on from the same value whichever mode comes next.
    uint64_t now = now_of(snapshot_fields());
    uint64_t f = factor == 0 ? 1 : factor;
    if (mode == LINUXIF_CLOCK_REAL)
        f = 1;
    write_begin();
    st(&g_clk.mode, mode);
    st(&g_clk.factor, f);
    st(&g_clk.real_base, real_mono_us());
    st(&g_clk.layer_base, now);
    st(&g_clk.manual, now);
    write_end();
    pthread_mutex_unlock(&g_clock_lock);
    // By now the new state is published and g_clock_lock is free, so a clock read made by woken
    // threads sees the change.
    lx_timers_kick();
    lx_sleepers_kick();
}

void linuxif_test_clock_advance(uint64_t usecs)
{
    pthread_mutex_lock(&g_clock_lock);
    clock_init_locked();
    int mode = ld(&g_clk.mode);
    write_begin();
    // The step goes into whichever field now_of reads in this mode.
    if (mode == LINUXIF_CLOCK_MANUAL || mode == LINUXIF_CLOCK_AUTO)
        st(&g_clk.manual, ld(&g_clk.manual) + usecs);
    else
        st(&g_clk.layer_base, ld(&g_clk.layer_base) + usecs);
    write_end();
    pthread_mutex_unlock(&g_clock_lock);
    lx_timers_kick();
    lx_sleepers_kick();
}

void linuxif_test_clock_set_wall(int64_t sec, int64_t usec)
{
    pthread_mutex_lock(&g_clock_lock);
    clock_init_locked();
    uint64_t now = now_of(snapshot_fields());
    write_begin();
    // Only the origin moves, so layer time and its waits are unaffected. Setting 100 s at layer
    // time 30 s stores 70 s, and readers add the 30 back.
    st(&g_clk.wall_origin_us, sec * 1000000 + usec - static_cast<int64_t>(now));
    write_end();
    pthread_mutex_unlock(&g_clock_lock);
}

uint64_t linuxif_monotonic_us(void) { return lx_clock_now(); }
uint64_t linuxif_getnanotime(void) { return lx_clock_now() * 1000u; }

void linuxif_do_gettimeofday(linuxif_timeval_t *tv)
{
    uint64_t now;
    ClockState c = read_clock(&now);
    int64_t wall = c.wall_origin_us + static_cast<int64_t>(now);
    tv->tv_sec = wall / 1000000;
    tv->tv_usec = wall % 1000000;
}

// Whole seconds are read often (every chunk allocation stamps its chunk):
// in real time they come from the coarse clock, several times cheaper than
// the microsecond one and at most one tick behind it.
uint32_t linuxif_get_seconds(void)
{
    uint64_t now;
    ClockState c = read_clock(&now, true);
    return static_cast<uint32_t>((c.wall_origin_us + static_cast<int64_t>(now)) / 1000000);
}

// ---------------------------------------------------------------------------

void linuxif_printk(const char *fmt, ...)
{
    // Longer messages are cut to 2047 characters and still terminated.
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    linuxif_text_hook_t h = load_hook(&g_log_hook);
    if (h != nullptr)
        h(buf);
    else
        fputs(buf, stderr);
}

void linuxif_tty_write(const char *text)
{
    linuxif_text_hook_t h = load_hook(&g_tty_hook);
    if (h != nullptr) {
        h(text);
    } else {
        fputs(text, stdout);
        // Text without a newline, such as a prompt, would otherwise stay in the buffer.
        fflush(stdout);
    }
}

void lx_stop(int code)
{
    // _exit runs no exit handlers or static destructors and flushes no streams, so buffered output
    // would be lost without these two calls.
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

void linuxif_panic(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    linuxif_text_hook_t h = load_hook(&g_panic_hook);
    // The hook only observes: if it returns, the message is still printed and the process still
    // ends.
    if (h != nullptr)
        h(buf);
    fprintf(stderr, "Kernel panic - not syncing: %s\n", buf);
    lx_stop(LINUXIF_PANIC_EXIT);
}

void linuxif_reset(void)
{
    linuxif_text_hook_t h = load_hook(&g_reset_hook);
    if (h != nullptr)
        h("node reset");
    fputs("linuxif: node reset\n", stderr);
    lx_stop(LINUXIF_RESET_EXIT);
}

void linuxif_test_set_log_hook(linuxif_text_hook_t fn) { __atomic_store_n(&g_log_hook, fn, __ATOMIC_RELEASE); }
void linuxif_test_set_tty_hook(linuxif_text_hook_t fn) { __atomic_store_n(&g_tty_hook, fn, __ATOMIC_RELEASE); }
void linuxif_test_set_panic_hook(linuxif_text_hook_t fn) { __atomic_store_n(&g_panic_hook, fn, __ATOMIC_RELEASE); }
void linuxif_test_set_reset_hook(linuxif_text_hook_t fn) { __atomic_store_n(&g_reset_hook, fn, __ATOMIC_RELEASE); }

// Puts hooks, faults and clock mode back to their defaults between tests. Layer time is not
// rewound and a wall time set by a test stays, because the mode change keeps both.
void linuxif_test_reset(void)
{
    lx_mem_test_reset();
    linuxif_test_set_log_hook(nullptr);
    linuxif_test_set_tty_hook(nullptr);
    linuxif_test_set_panic_hook(nullptr);
    linuxif_test_set_reset_hook(nullptr);
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
    linuxif_test_clear_signal(linuxif_current());
    lx_bdev_test_reset();
    linuxif_test_set_bio_threads(1);
    linuxif_test_layout_mismatch(0);
}

// ---------------------------------------------------------------------------

void *linuxif_memcpy(void *to, const void *from, size_t n) { return n ? memcpy(to, from, n) : to; }
// A zero length skips the library call, which does not allow null pointers even then.
void *linuxif_memmove(void *to, const void *from, size_t n) { return n ? memmove(to, from, n) : to; }
void *linuxif_memset(void *p, int c, size_t n) { return n ? memset(p, c, n) : p; }
int linuxif_kernel_uses_async_fput(void) { return 0; }
size_t linuxif_strlen(const char *s) { return strlen(s); }
char *linuxif_strcpy(char *to, const char *from) { return strcpy(to, from); }
char *linuxif_strncpy(char *to, const char *from, size_t n) { return strncpy(to, from, n); }
int linuxif_strcmp(const char *a, const char *b) { return strcmp(a, b); }
int linuxif_strncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }
char *linuxif_strrchr(const char *s, int c) { return const_cast<char *>(strrchr(s, c)); }

int linuxif_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    int n = vsnprintf(buf, size, fmt, ap);
    // The library leaves the buffer unspecified on failure, so it is made an empty string.
    // Otherwise the result is the full length wanted: "hello" into 4 bytes stores "hel" and
    // returns 5, so a result of size or more means the text was cut.
    if (n < 0 && size != 0)
        buf[0] = '\0';
    return n;
}

int linuxif_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = linuxif_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// ---------------------------------------------------------------------------

int linuxif_verify(const linuxif_table_entry_t *table, const uint32_t *size_table)
{
    // Returns 1 to refuse and 0 to accept; a mismatch forced by a test is refused like a real one.
    if (table == nullptr || size_table == nullptr || lx_layout_mismatch())
        return 1;
    if (table[0].lt_name == nullptr || strcmp(table[0].lt_name, "linuxif") != 0 ||
        table[0].lt_value != LINUXIF_VERSION)
        return 1;
    static const uint32_t mine[LINUXIF_SZ_NSIZES] = LINUXIF_SIZE_TABLE_INIT;
    // Compared before the loop, so a caller with a different number of entries is refused before
    // its table is indexed up to this side's length.
    if (size_table[LINUXIF_SZ_COUNT] != mine[LINUXIF_SZ_COUNT])
        return 1;
    for (int i = 1; i < LINUXIF_SZ_NSIZES; i++)
        if (size_table[i] != mine[i])
            return 1;
    return 0;
}
