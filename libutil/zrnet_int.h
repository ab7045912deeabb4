// Internal to the network layer: the installed seam and the reset hooks that
// ZrNetInstall calls in each module.
#pragma once
#include "libutil/zrnet.h"
#include "libutil/zrseam.h"

extern ZrSeam<zrnet_ops_t> zrnet_seam;

void ZrNetFailCacheReset(void);
// Entries in the reverse-lookup failure cache.
unsigned ZrNetFailCacheCount(void);
// Bound on insertion into the failure cache: a long-running daemon meeting
// many distinct addresses without names would otherwise grow it without
// limit. Expired entries are dropped first; at the bound the entry with the
// oldest stamp goes.
#define FAIL_CACHE_MAX 4096
