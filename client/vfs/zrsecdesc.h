// NT security descriptors: each stored once on the manager under a 64-bit
// key (the descriptor's length in the high 32 bits, its CRC-32 in the low
// 32), cached per mount by key, and named by a node through the key in its
// attributes. The cache owns the buffers it holds; they stay valid until the
// mount's cache is destroyed.
//
// Lock order: the node lock, then milinux_ntsd_spinlock (a leaf: manager
// requests and allocations are made without it).
#pragma once
#include <cstdint>
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "common/zrlist.h"
#include "common/zrsplay.h"
#include "include/zrerror.h"

typedef uint64_t zr_security_key_t;

// The longest descriptor this client stores or fetches.
#define ZR_SD_MAX 65536u

typedef struct _SecDescCacheEnt {
    zr_security_key_t sdce_sdkey;
    uint32_t sdce_mode;             // everyone mode bits from the platform (0 here)
    uint8_t *sdce_sdp;              // the descriptor, owned by the cache
    Link_t sdce_link;               // milinux_ntsd_head, most recently used first
    ZrSplayNode_t sdce_splaylink;   // milinux_ntsd_tree, by key
} SecDescCacheEnt_t;

// Entries in the caches of every mount (atomic).
extern int32_t g_SecDescCacheNbrEntries;

[[nodiscard]] ZrError_t SecDescInit(MountInfo_t *f_mi);
void SecDescDestroy(MountInfo_t *f_mi);
// A zero-filled buffer of the length rounded up to 8 (rawZone): 0, or 20
// with *f_sd none.
[[nodiscard]] ZrError_t SecDescSdAlloc(uint32_t f_len, uint8_t **f_sd);
// Stamps and frees a buffer of SecDescSdAlloc; *f_sd becomes none.
void SecDescSdFree(uint32_t f_len, uint8_t **f_sd);
// Stores the descriptor in *f_sd (a SecDescSdAlloc buffer) as the node's.
// On return *f_sd is the cache's buffer now in use, or none: the caller
// frees its own buffer unless *f_sd is it (the cache took it). 14 without
// descriptors on the mount, 11 for an empty or too long descriptor, 7 when
// another descriptor already holds the key, or the manager's error (a
// failed attribute flush leaves the key recorded on the node).
[[nodiscard]] ZrError_t SecDescSdSet(zrnode_t *f_zrp, uint32_t f_len, zr_security_key_t *f_key, uint8_t **f_sd);
// The cached descriptor of the key (fetched when absent): 0 with *f_sd the
// cache's buffer; ZR_ENOENT without descriptors on the mount or for key 0;
// ZR_EINVAL for a length over ZR_SD_MAX; ZR_EAGAIN when the platform refuses
// what was fetched.
[[nodiscard]] ZrError_t SecDescSdGet(zr_security_key_t f_key, zrnode_t *f_zrp, uint8_t **f_sd);
uint32_t SecDescEveryoneMode(MountInfo_t *f_mi, zr_security_key_t f_key);

uint32_t _SecDescSdToCrc(const uint8_t *f_sd, uint32_t f_len);
zr_security_key_t _SecDescSdToKey(const uint8_t *f_sd, uint32_t f_len);
// 0 found (made most recently used), 2 not found (*f_sd none).
[[nodiscard]] ZrError_t _SecDescCacheFind(MountInfo_t *f_mi, zr_security_key_t f_key, uint8_t **f_sd);
// Takes *f_sd into the cache; when the key is already cached *f_sd and
// *f_mode become that entry's. 0, 20, or 7 when the cached descriptor of
// the key has other bytes.
[[nodiscard]] ZrError_t _SecDescCacheSd(MountInfo_t *f_mi, zr_security_key_t f_key, uint8_t **f_sd, uint32_t *f_mode);

// The platform's part.
[[nodiscard]] ZrError_t md_SecDescInit(MountInfo_t *f_mi);
void md_SecDescDestroy(MountInfo_t *f_mi);
[[nodiscard]] ZrError_t md_SecDescSdToEveryoneMode(const uint8_t *f_sd, uint32_t *f_mode);
int md_SecDescSdIsValid(uint32_t f_len, const uint8_t *f_sd);
