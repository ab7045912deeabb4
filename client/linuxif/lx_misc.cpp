// Clock, kernel log, terminal, panic, reset, string operations and the
// layout check.
#include "client/linuxif/lx_internal.h"

#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

void lx_mem_test_reset(void);

namespace {

// Clock: layer time = layer_base + (real - real_base) * factor in the real
// and accelerated modes, manual_us otherwise. Mode changes keep it monotonic.
pthread_mutex_t g_clock_lock = PTHREAD_MUTEX_INITIALIZER;
int g_mode = LINUXIF_CLOCK_REAL;
uint64_t g_factor = 1;
uint64_t g_real_base = 0;
uint64_t g_layer_base = 0;
uint64_t g_manual = 0;
int64_t g_wall_origin_us = 0;   // wall clock at layer time 0
bool g_clock_init = false;

uint64_t real_mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void clock_init_locked()
{
    if (g_clock_init)
        return;
    g_real_base = real_mono_us();
    g_layer_base = 0;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    g_wall_origin_us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    g_clock_init = true;
}

uint64_t now_locked()
{
    clock_init_locked();
    if (g_mode == LINUXIF_CLOCK_MANUAL || g_mode == LINUXIF_CLOCK_AUTO)
        return g_manual;
    return g_layer_base + (real_mono_us() - g_real_base) * g_factor;
}

linuxif_text_hook_t g_log_hook = nullptr;
linuxif_text_hook_t g_tty_hook = nullptr;
linuxif_text_hook_t g_panic_hook = nullptr;
linuxif_text_hook_t g_reset_hook = nullptr;

linuxif_text_hook_t load_hook(linuxif_text_hook_t *h) { return __atomic_load_n(h, __ATOMIC_ACQUIRE); }

} // namespace

uint64_t lx_clock_now(void)
{
    pthread_mutex_lock(&g_clock_lock);
    uint64_t t = now_locked();
    pthread_mutex_unlock(&g_clock_lock);
    return t;
}

int lx_clock_mode(void)
{
    pthread_mutex_lock(&g_clock_lock);
    int m = g_mode;
    pthread_mutex_unlock(&g_clock_lock);
    return m;
}

uint64_t lx_real_wait_us(uint64_t usecs)
{
    pthread_mutex_lock(&g_clock_lock);
    uint64_t r = 0;
    if (g_mode == LINUXIF_CLOCK_REAL || g_mode == LINUXIF_CLOCK_ACCEL)
        r = usecs / g_factor + 1;
    pthread_mutex_unlock(&g_clock_lock);
    return r;
}

void linuxif_test_clock_mode(int mode, uint32_t factor)
{
    pthread_mutex_lock(&g_clock_lock);
    uint64_t now = now_locked();
    g_mode = mode;
    g_factor = factor == 0 ? 1 : factor;
    if (mode == LINUXIF_CLOCK_REAL)
        g_factor = 1;
    g_real_base = real_mono_us();
    g_layer_base = now;
    g_manual = now;
    pthread_mutex_unlock(&g_clock_lock);
    lx_timers_kick();
}

void linuxif_test_clock_advance(uint64_t usecs)
{
    pthread_mutex_lock(&g_clock_lock);
    clock_init_locked();
    if (g_mode == LINUXIF_CLOCK_MANUAL || g_mode == LINUXIF_CLOCK_AUTO)
        g_manual += usecs;
    else
        g_layer_base += usecs;
    pthread_mutex_unlock(&g_clock_lock);
    lx_timers_kick();
}

void linuxif_test_clock_set_wall(int64_t sec, int64_t usec)
{
    pthread_mutex_lock(&g_clock_lock);
    uint64_t now = now_locked();
    g_wall_origin_us = sec * 1000000 + usec - static_cast<int64_t>(now);
    pthread_mutex_unlock(&g_clock_lock);
}

uint64_t linuxif_monotonic_us(void) { return lx_clock_now(); }

void linuxif_do_gettimeofday(linuxif_timeval_t *tv)
{
    pthread_mutex_lock(&g_clock_lock);
    int64_t wall = g_wall_origin_us + static_cast<int64_t>(now_locked());
    pthread_mutex_unlock(&g_clock_lock);
    tv->tv_sec = wall / 1000000;
    tv->tv_usec = wall % 1000000;
}

uint32_t linuxif_get_seconds(void)
{
    linuxif_timeval_t tv;
    linuxif_do_gettimeofday(&tv);
    return static_cast<uint32_t>(tv.tv_sec);
}

// ---------------------------------------------------------------------------

void linuxif_printk(const char *fmt, ...)
{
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
        fflush(stdout);
    }
}

void lx_stop(int code)
{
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
}

// ---------------------------------------------------------------------------

void *linuxif_memcpy(void *to, const void *from, size_t n) { return n ? memcpy(to, from, n) : to; }
void *linuxif_memmove(void *to, const void *from, size_t n) { return n ? memmove(to, from, n) : to; }
void *linuxif_memset(void *p, int c, size_t n) { return n ? memset(p, c, n) : p; }
size_t linuxif_strlen(const char *s) { return strlen(s); }
char *linuxif_strcpy(char *to, const char *from) { return strcpy(to, from); }
char *linuxif_strncpy(char *to, const char *from, size_t n) { return strncpy(to, from, n); }
int linuxif_strcmp(const char *a, const char *b) { return strcmp(a, b); }
int linuxif_strncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }
char *linuxif_strrchr(const char *s, int c) { return const_cast<char *>(strrchr(s, c)); }

int linuxif_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    int n = vsnprintf(buf, size, fmt, ap);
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
    if (table == nullptr || size_table == nullptr)
        return 1;
    if (table[0].lt_name == nullptr || strcmp(table[0].lt_name, "linuxif") != 0 ||
        table[0].lt_value != LINUXIF_VERSION)
        return 1;
    static const uint32_t mine[LINUXIF_SZ_NSIZES] = LINUXIF_SIZE_TABLE_INIT;
    if (size_table[LINUXIF_SZ_COUNT] != mine[LINUXIF_SZ_COUNT])
        return 1;
    for (int i = 1; i < LINUXIF_SZ_NSIZES; i++)
        if (size_table[i] != mine[i])
            return 1;
    return 0;
}
