/*
 * Hands out aligned memory blocks and reports machine and process memory sizes. LibraryInit stores
 * MyMemalign and MyFree in the AllocMemory and FreeMemory pointers, which are null until then. The
 * two belong together: the allocator saves the address malloc returned just below the block, and
 * the release routine reads it back. Failed allocations are noted in the memalign_ variables under
 * one lock, and allocation calls log them at a limited rate.
 */
#include "libutil/zrpanic.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrthread.h"

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

malloc_fn_t AllocMemory = nullptr;
free_fn_t FreeMemory = nullptr;

std::atomic<int> memalign_failures{0};
std::atomic<int> memalign_reported{0};
uint32_t memalign_failsize = 0;
const char *memalign_failfile = nullptr;
int memalign_failline = 0;
uint32_t memalign_ts = 0;

static thread_mutex_t memalign_lock = THREAD_MUTEX_INITIALIZER;

// At most one report per 300 seconds; a failure inside the window is
// reported by the first call after it.
static void memalign_report(void)
{
    // Early exit without the lock, because this runs on every allocation; the comparison is
    // repeated under the lock, as another thread may have reported in between.
    if (memalign_failures.load(std::memory_order_relaxed) ==
        memalign_reported.load(std::memory_order_relaxed))
        return;
    uint32_t now = (uint32_t)(ZrWallUsec() / 1000000u);
    thread_mutex_lock(&memalign_lock);
    int failures = memalign_failures.load();
    // The timestamp starts at 0, so the first failure passes at once. With the last report at
    // second 1000, a failure at 1300 still waits and one at 1301 goes out.
    if (failures == memalign_reported.load() || (int64_t)now - (int64_t)memalign_ts <= 300) {
        thread_mutex_unlock(&memalign_lock);
        return;
    }
    memalign_ts = now;
    memalign_reported.store(failures);
    uint32_t size = memalign_failsize;
    const char *file = memalign_failfile ? memalign_failfile : "";
    int line = memalign_failline;
    // The values were copied while locked. Logging runs after the unlock, so an allocation made
    // during it could take this mutex without blocking on itself.
    thread_mutex_unlock(&memalign_lock);
    (void)RasEvent("KX_EVT_SYS_RES_FAIL",
                   "Memory allocation of %d bytes failed: file '%s' line %d total memory failure count %d",
                   (int)size, file, line, failures);
}

void *MyMemalign(size_t alignsize, size_t allocsize, const char *file, int lineno)
{
    ZR_ASSERT(alignsize >= MY_MINALIGN);
    ZR_ASSERT((alignsize & (alignsize - 1)) == 0);

    void *result = nullptr;
    // A sum that wraps would hand out a block smaller than asked for.
    if (allocsize <= SIZE_MAX - alignsize - 8) {
        char *sptr = (char *)malloc(alignsize + allocsize + 8);
        if (sptr != nullptr) {
            // With alignsize 64 and malloc returning 0x1010, the sum 0x1057 is masked down to
            // 0x1040. The result is at least sptr + 8, leaving room for the saved pointer, and at
            // most sptr + alignsize + 7, so allocsize bytes still fit.
            uintptr_t a = ((uintptr_t)sptr + alignsize + 7) & ~(uintptr_t)(alignsize - 1);
            char *ptr = (char *)a;
            ZR_ASSERT(ptr - 8 >= sptr);
            memcpy(ptr - 8, &sptr, sizeof sptr);
            result = ptr;
        }
    }
    if (result == nullptr && allocsize != 0) {
        // Size, place and count change together, so a report never mixes two failures. Only the
        // file pointer is kept, so the string must outlive the call.
        thread_mutex_lock(&memalign_lock);
        memalign_failsize = (uint32_t)allocsize;
        memalign_failfile = file;
        memalign_failline = lineno;
        memalign_failures.fetch_add(1);
        thread_mutex_unlock(&memalign_lock);
    }
    memalign_report();
    return result;
}

void MyFree(void *ptr, const char *file, int lineno)
{
    if (ptr == nullptr)
        return;
    char *sptr;
    // ptr must come from MyMemalign; below any other block these 8 bytes are not a saved malloc
    // address.
    memcpy(&sptr, (char *)ptr - 8, sizeof sptr);
    free(sptr);
}

void *AllocAndPinMemory(size_t len)
{
    long pg = sysconf(_SC_PAGESIZE);
    void *p = nullptr;
    // No pointer is saved below this block, so it must be released with free, not MyFree.
    if (posix_memalign(&p, pg > 0 ? (size_t)pg : 4096, len) != 0)
        return nullptr;
    memset(p, 0, len);
    return p;
}

void LibraryInit(void)
{
    thrpri_init();
    AllocMemory = MyMemalign;
    FreeMemory = MyFree;
}

int PrivCheck(void) { return ZrGetEuid() == 0 ? 1 : 0; }

// MemTotal of a meminfo file in bytes; 0 when it cannot be read.
static uint64_t meminfo_total(const char *path)
{
    FILE *fp = fopen(path, "re");
    if (fp == nullptr)
        return 0;
    char line[256];
    uint64_t v = 0;
    while (fgets(line, sizeof line, fp) != nullptr) {
        unsigned long long kb;
        if (sscanf(line, "MemTotal: %llu kB", &kb) == 1) {
            // A value whose byte count would not fit in 64 bits leaves the result at 0, the same
            // as an unreadable file.
            if (kb <= UINT64_MAX / 1024)
                v = (uint64_t)kb * 1024;
            break;
        }
    }
    fclose(fp);
    return v;
}

static uint64_t phys_total(void)
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pgsz = sysconf(_SC_PAGESIZE);
    return (pages > 0 && pgsz > 0) ? (uint64_t)pages * (uint64_t)pgsz : 0;
}

uint64_t get_ram_size_in_bytes(void)
{
    // Under another host root (a test's) the size is that root's
    // /proc/meminfo, read afresh; the machine's own is computed once.
    char path[4096];
    if (ZrHostPath("/proc/meminfo", path, sizeof path) == 0 && strcmp(path, "/proc/meminfo") != 0) {
        uint64_t v = meminfo_total(path);
        return v != 0 ? v : phys_total();
    }
    // All ones means not computed yet; 0 is a real outcome, when sysconf gives no usable value,
    // and is cached too.
    static std::atomic<uint64_t> cache{~(uint64_t)0};
    static thread_mutex_t lock = THREAD_MUTEX_INITIALIZER;
    uint64_t v = cache.load(std::memory_order_acquire);
    if (v != ~(uint64_t)0)
        return v;
    thread_mutex_lock(&lock);
    // Another thread may have filled the cache while this one waited for the lock.
    v = cache.load(std::memory_order_relaxed);
    if (v == ~(uint64_t)0) {
        v = phys_total();
        cache.store(v, std::memory_order_release);
    }
    thread_mutex_unlock(&lock);
    return v;
}

void get_rss_virt(uint64_t *rss, uint64_t *virt)
{
    uint64_t r = 0, t = 0;
    char path[4096];
    if (ZrHostPath("/proc/self/statm", path, sizeof path) == 0) {
        FILE *fp = fopen(path, "re");
        if (fp != nullptr) {
            char buf[256];
            size_t n = fread(buf, 1, sizeof buf - 1, fp);
            fclose(fp);
            buf[n] = '\0';
            unsigned long long total, resident;
            long pgsz = sysconf(_SC_PAGESIZE);
            if (sscanf(buf, "%llu %llu", &total, &resident) == 2 && pgsz > 0) {
                // Pages become MiB, rounded to nearest by adding half a MiB before the shift: 400
                // pages of 4096 bytes are 1638400 bytes, which gives 2.
                t = (total * (uint64_t)pgsz + 524288) >> 20;
                r = (resident * (uint64_t)pgsz + 524288) >> 20;
            }
        }
    }
    if (rss != nullptr)
        *rss = r;
    if (virt != nullptr)
        *virt = t;
}

// Memory debugging is compiled in only in its disabled form.
char g_hbqmemdbg_progname[512];

int _hbqmemdbg_size_check(void) { return -1; }

void hbqmemdbg_prog_init(const char *progname)
{
    // The disabled facility only records the name; its size check never
    // succeeds, so it must not be taken as a reason to stop the process.
    ZrSnprintf(g_hbqmemdbg_progname, sizeof g_hbqmemdbg_progname, "%s", progname ? progname : "");
}

void hbqmemdbg_chkpnt(hbqmemdbg_snap_t *snap) {}

static int clear_errmsg(char *errmsg, size_t errmsg_sz)
{
    if (errmsg != nullptr && errmsg_sz > 0)
        errmsg[0] = '\0';
    return 0;
}

int hbqmemdbg_mem_check(char *errmsg, size_t errmsg_sz) { return clear_errmsg(errmsg, errmsg_sz); }

int hbqmemdbg_diff_rpt(hbqmemdbg_snap_t *snap1, hbqmemdbg_snap_t *snap2, char *errmsg, size_t errmsg_sz)
{
    return clear_errmsg(errmsg, errmsg_sz);
}

int hbqmemdbg_prog_exit(char *errmsg, size_t errmsg_sz) { return clear_errmsg(errmsg, errmsg_sz); }
