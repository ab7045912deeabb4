// Memory zones of the kernel client. Every allocation names a zone; every
// free names the pointer, the size and the zone it was allocated with.
#pragma once
#include <cstdint>
#include "include/zrerror.h"

#define ALLOC_NORM 0        // may sleep; never NULL for OS-backed zones
#define ALLOC_NOSLEEP 2     // never sleeps; may return NULL
#define ALLOC_SIZE 65536    // chunk size, and the largest size a zone serves
#define ALLOC_PAGESIZE 4096
#define ZONE_VALID 0xcafebeefu

// Zone numbers. Unscoped, so plain int zone numbers are accepted everywhere.
typedef enum zrzonetypes {
    noZone = 0,
    FsmReqZone = 1,
    FsmCallbackZone = 2,
    ReqDataZone = 3,
    ReplyDataZone = 4,
    ReqNoDataZone = 5,
    ReplyNoDataZone = 6,
    miscZone = 7,
    dmonZone = 8,
    sockioIrpZone = 9,
    name32Zone = 10,
    nameMaxZone = 11,
    nameWideZone = 12,
    pathnameZone = 13,
    widepathZone = 14,
    zrnodeZone = 15,
    extentZone = 16,
    buftZone = 17,
    blkbufZone = 18,
    bufZone = 19,
    dmigsessZone = 20,
    dmigmsghZone = 21,
    DmigReqZone = 22,
    nozoneSmall = 23,
    nozoneMed = 24,
    nozoneBig = 25,
    nozoneLarge = 26,
    DynamicZone = 27,
    rawZone = 28,
    dircacheZone = 29,
    dirbufZone = 30,
    dircachehashZone = 31,
    dirdupZone = 32,
    dirchnkZone = 33,
    dirnameZone = 34,
    brlZone = 35,
    brlraZone = 36,
    lastZone = 37
} zrZoneTypes_t;

// Module start and end.
[[nodiscard]] ZrError_t zrZoneInit(void);
void zrZoneDestroyAll(void);

void *zrZoneAlloc(uint32_t size, int flags, int zone);
void zrZoneFree(void *block, uint32_t size, int zone);
uint32_t zrZoneSize(int zone);
// 0 when size fits an element of the zone (or the zone is rawZone), 22 otherwise.
[[nodiscard]] ZrError_t zrZoneCheckSize(uint32_t size, int zone);

void ZrDeleteZone(int zone);
void ZrInitializeZone(int zone, uint32_t size, uint32_t alloctype, uint32_t flags, uint32_t nelem,
                      const char *tag, const char *name);
[[nodiscard]] ZrError_t CreateMemZone(uint32_t size, uint32_t alloctype, const char *name);
ZrError_t DeleteMemZone(uint32_t size);
[[nodiscard]] ZrError_t ZrPopulateZones(void);
void ZrDumpMemSizes(void);

// Write-back switch of the buffer cache (owned by the data I/O code; the
// zones move it between 0 and 1): 0 on, 1 off after a failed allocation,
// 2 off after an unrecoverable I/O error. Changed under FsList.fi_spinlock.
extern int force_sync_io;
extern uint32_t ZrMemSize;

// RAS events of the kernel client go to the port mapper; until that client
// exists they go through this hook (NULL: dropped).
typedef void (*zr_ras_hook_t)(const char *event, const char *text);
extern zr_ras_hook_t ZrRasHook;
