/*
 * Wraps the C allocator with a fault point that makes chosen allocations return null. The three
 * allocating wrappers ask should_fail first, and cfg_strdup is covered through cfg_malloc;
 * cfg_free bypasses it.
 */
#include "libconfig/cfgalloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int> fail_skip{0};
std::atomic<int> fail_count{0};
std::atomic<int> fail_hits{0};

bool should_fail(void)
{
    if (fail_count.load(std::memory_order_relaxed) == 0)
        return false;
    // Arming with skip 2 and count 1 lets two calls through, fails the third, then finds the count
    // at zero.
    if (fail_skip.fetch_sub(1) > 0)
        return false;
    fail_skip.store(0);
    if (fail_count.fetch_sub(1) <= 0) {
        fail_count.store(0);
        return false;
    }
    fail_hits.fetch_add(1);
    return true;
}
}  // namespace

void cfg_alloc_fail_arm(int skip, int count)
{
    fail_hits.store(0);
    fail_skip.store(skip);
    fail_count.store(count);
}

int cfg_alloc_fail_hits(void) { return fail_hits.load(); }

void *cfg_malloc(size_t size) { return should_fail() ? nullptr : malloc(size); }

void *cfg_calloc(size_t n, size_t size) { return should_fail() ? nullptr : calloc(n, size); }

void *cfg_realloc(void *p, size_t size) { return should_fail() ? nullptr : realloc(p, size); }

char *cfg_strdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *c = (char *)cfg_malloc(n);
    if (c != nullptr)
        memcpy(c, s, n);
    return c;
}

void cfg_free(void *p) { free(p); }
