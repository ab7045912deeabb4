#include "tests/common/kern_standin.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"

KernZoneBooks g_kern_zone = {0, 0, 0, -1, 0};

namespace {
struct Block {
    uint32_t size;
    int zone;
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
}

void *zrZoneAlloc(uint32_t size, int flags, int zone)
{
    if (flags & ALLOC_NOSLEEP) {
        g_kern_zone.taken_nosleep++;
        if (g_kern_zone.fail_nosleep_after == 0)
            return nullptr;
        if (g_kern_zone.fail_nosleep_after > 0)
            g_kern_zone.fail_nosleep_after--;
    } else {
        g_kern_zone.taken_sleep++;
    }
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        abort();
    blocks()[p] = Block{size, zone};
    g_kern_zone.live++;
    return p;
}

void zrZoneFree(void *block, uint32_t size, int zone)
{
    auto it = blocks().find(block);
    if (it == blocks().end() || it->second.size != size || it->second.zone != zone) {
        g_kern_zone.bad_frees++;
        if (it == blocks().end())
            return;
    }
    blocks().erase(it);
    g_kern_zone.live--;
    free(block);
}

void ZrPanic(int f_is_assert, int f_is_checked, int f_lineno, const char *f_file, const char *f_fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, f_fmt);
    vsnprintf(text, sizeof text, f_fmt, ap);
    va_end(ap);
    fprintf(stderr, "ZRFS ASSERTION FAILED: %s, file: %s, line: %d (assert %d, checked %d)\n", text, f_file,
            f_lineno, f_is_assert, f_is_checked);
    fflush(stderr);
    abort();
}
