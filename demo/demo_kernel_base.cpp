// The kernel client's base in user space: memory zones, trace modules and
// the trace ring, the kernel log, a checked-only report and the error
// numbers, all over the user-space kernel interface layer.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrmemzone.h"
#include "client/vfs/debuglog.h"

// Brings up the log ring, the zones and the log modules, provokes several allocation outcomes and
// a report, reads the ring back and takes everything down in reverse order. The log hook and the
// simulated clock are set first, so they cover start-up as well. This function is the hook: it
// passes on the text as it comes, without adding a newline.
static void kernel_log(const char *text) { printf("  kernel log: %s", text); }

int main()
{
    linuxif_test_set_log_hook(kernel_log);
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);   // sleeps of the retry path take no real time

    InitDebugLog(ZRLOG_DEFAULT_SIZE);
    (void)InitSyslog(6);
    if (zrZoneInit() != ZR_OK) {
        fprintf(stderr, "zone start failed\n");
        return 1;
    }
    AddLogModules();
    LinuxAddModules();
    SetLogLevel(~0ull, ~0ull);
    if (zrEnableDebug() != ZR_OK)
        return 1;

    printf("Zones (number, cache, element bytes):\n");
    for (int z : {FsmReqZone, zrnodeZone, extentZone, nozoneSmall, brlraZone})
        printf("  %2d %-18s %5u\n", z, zrZones[z].z_name, zrZoneSize(z));

    // Size and zone are given again when the element is freed, so the calls at the end must repeat
    // these values.
    void *node = zrZoneAlloc(1240, ALLOC_NORM, zrnodeZone);
    void *small = zrZoneAlloc(200, ALLOC_NORM, nozoneSmall);
    printf("A node record and a 200-byte chunk element; chunks now hold %u bytes.\n", ZrMemSize);

    (void)linuxif_test_cache_fail("zrfs_extent", 0, 2);
    // Read from the simulated clock, in microseconds. The retry sleeps move that clock, so the
    // difference divided by 1e6 is the waiting time in seconds.
    uint64_t t0 = linuxif_monotonic_us();
    void *ext = zrZoneAlloc(120, ALLOC_NORM, extentZone);
    printf("Extent allocation failed twice and was retried after %.0f s of (simulated) sleep.\n",
           static_cast<double>(linuxif_monotonic_us() - t0) / 1e6);

    printf("A no-sleep allocation while memory is short:\n");
    // Switched off again right after the one allocation, so that later ones are served normally. A
    // caller using ALLOC_NOSLEEP must expect NULL.
    linuxif_test_fail_nosleep(1);
    printf("  %s\n", zrZoneAlloc(256, ALLOC_NOSLEEP, FsmReqZone) == nullptr ? "NULL, as allowed" : "served");
    linuxif_test_fail_nosleep(0);

    printf("A sleeping allocation from a dynamic zone that does not exist:\n");
    (void)zrZoneAlloc(999, ALLOC_NORM, DynamicZone);
    // The allocation result is discarded; what is shown is the global switch after the failure.
    printf("  write-back switch is now %d\n", force_sync_io);

    printf("A checked-only failure with the consistency-check mode off, twice:\n");
    ZrPanic(1, 1, __LINE__, "demo/demo_kernel_base", "%s", "refcount >= 0");
    ZrPanic(1, 1, __LINE__, "demo/demo_kernel_base", "%s", "refcount >= 0");

    ZRTRACE(memalloc_log, 1, "demo trace line %d\n", 1);
    ZrDumpMemSizes();
    std::vector<char> buf(ZRLOG_DEFAULT_SIZE);
    uint32_t len = 0;
    if (GetMsgLog(buf.data(), static_cast<uint32_t>(buf.size()), &len, 0) == ZR_OK) {
        int n = 0;
        // Records are null-terminated strings placed end to end, so each step is the length plus
        // 1. For "ab" and "cde", len is 7 and at goes 0, 3, 7, giving two records.
        for (size_t at = 0; at < len; at += strlen(buf.data() + at) + 1)
            n++;
        printf("Trace ring read out: %u bytes, %d records; the first three:\n", len, n);
        size_t at = 0;
        // A newline is added only when the record does not end in one.
        for (int i = 0; i < 3 && at < len; i++, at += strlen(buf.data() + at) + 1)
            printf("  %s%s", buf.data() + at, buf[at + strlen(buf.data() + at) - 1] == '\n' ? "" : "\n");
    }

    printf("Error numbers at the border to the kernel:\n");
    for (ZrError_t e : {ZR_ENOENT, ZR_EAGAIN, ZR_ENOTSUPP, ZR_ESYNCING})
        printf("  %2d %-28s -> %d\n", e, ZrErrStr(e), VopErrtoLinux(e));

    // Elements go back while their zones still exist, and the ring is freed last because the steps
    // before it may still trace.
    zrZoneFree(ext, 120, extentZone);
    zrZoneFree(small, 200, nozoneSmall);
    zrZoneFree(node, 1240, zrnodeZone);
    LinuxRemoveModules();
    RemoveLogModules();
    zrZoneDestroyAll();
    UnInitDebugLog();
    printf("Module end: zones destroyed, ring freed.\n");
    return 0;
}
