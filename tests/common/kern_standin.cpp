/*
 * Backs the kernel build's memory, check and log hooks with malloc, stderr and a buffer. A map
 * remembers the size of each live block, so that a free can be checked against its allocation, and
 * the counters in g_kern_zone let tests see leaks and make allocations fail.
 */
#include "tests/common/kern_standin.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include "common/zrplatform.h"

KernZoneBooks g_kern_zone = {0, 0, 0, -1, 0};
char g_kern_log_last[256];
int g_kern_log_priority = -1;

namespace {
struct Block {
    size_t size;
};
std::unordered_map<void *, Block> &blocks()
{
    static std::unordered_map<void *, Block> map;
    return map;
}
}  // namespace

void KernZoneReset()
{
    g_kern_zone = {0, 0, 0, -1, 0};
    blocks().clear();
    g_kern_log_last[0] = '\0';
    g_kern_log_priority = -1;
}

ZR_COMMON_NS_BEGIN

void *zrc_alloc(size_t size, bool may_sleep)
{
    if (!may_sleep) {
        g_kern_zone.taken_nosleep++;
        // With fail_nosleep_after at 2, two calls succeed and count it down to 0, and the third
        // returns null. At -1 neither test applies.
        if (g_kern_zone.fail_nosleep_after == 0)
            return nullptr;
        if (g_kern_zone.fail_nosleep_after > 0)
            g_kern_zone.fail_nosleep_after--;
    } else {
        g_kern_zone.taken_sleep++;
    }
    // A zero size still gets a real address to use as the key, while the map records 0.
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        abort();
    blocks()[p] = Block{size};
    g_kern_zone.live++;
    return p;
}

void zrc_free(void *block, size_t size)
{
    auto it = blocks().find(block);
    // A wrong size is counted but the block is still freed; an unknown pointer is counted and left
    // alone.
    if (it == blocks().end() || it->second.size != size) {
        g_kern_zone.bad_frees++;
        if (it == blocks().end())
            return;
    }
    blocks().erase(it);
    g_kern_zone.live--;
    free(block);
}

// As the kernel client's panic words it.
void zrc_check_failed(zrc_check_t, const char *text, const char *file, int line)
{
    fprintf(stderr, "ZRFS ASSERTION FAILED: %s line %d file %s\n", text, line, file);
    fflush(stderr);
    abort();
}

void zrc_log(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_kern_log_last, sizeof g_kern_log_last, fmt, ap);
    va_end(ap);
    g_kern_log_priority = priority;
}

ZR_COMMON_NS_END
