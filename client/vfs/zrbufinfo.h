// The buffer cache record, one per buffer size, shared by the mounts of
// that size and chained from FsList.fi_buff_cache. It holds so far the
// fields the cache-information requests read and reset; the buffer cache
// grows it.
#pragma once
#include <cstdint>
#include "client/misclib/zrlock.h"

#define BI_MAGIC 0xBAFFCACEu

typedef struct _cache_stats {
    uint64_t cs_hits;
    uint64_t cs_misses;
} cache_stats_t;

typedef struct buff_info {
    uint32_t bi_magic;
    // The cache lock: guards the geometry, water marks and dirty counters.
    zrspinlock_t bi_bcspinlock;
    // Guards bi_read_stats and bi_write_stats.
    zrspinlock_t bi_statspinlock;
    uint32_t bi_bufsize;
    int32_t bi_cap;
    int32_t bi_nbufs;
    int32_t bi_lowdirty;
    int32_t bi_highdirty;
    int32_t bi_buffercachewant;
    int32_t bi_mounts;
    uint32_t bi_bufhashsize;
    int32_t bi_bcdirtycnt;
    int32_t bi_dirty_ndone;
    int bi_flusheractive;
    int32_t bi_dirtywaiters;
    cache_stats_t bi_read_stats;
    cache_stats_t bi_write_stats;
    uint64_t bi_dirty_checks;
    uint64_t bi_dirty_throttles;
    int64_t bi_rsvd_max;
    int64_t bi_rsvd_min;
    uint64_t bi_rsvd_got;
    uint64_t bi_rsvd_failed;
    uint64_t bi_partial_reads;
    uint64_t bi_full_reads;
    uint64_t bi_partial_read_fixups;
    struct buff_info *bi_next;
} bufinfo_t;

// I/O completion daemons on the global daemon queue (the data I/O code's;
// a stand-in gives 0 until it is built).
extern int io_completion_num_daemons;
