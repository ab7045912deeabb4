// Rate counter over a sliding window of 21 time buckets. The record is shared;
// each side has a counter of its own over it: user space (libutil) gives the
// quantity per second over the completed buckets that have seen traffic, on
// the wall clock of MicroTime (tests move it through the environment seam);
// the kernel client (client/misclib) uses half-second buckets on the kernel
// clock. InitBucketScale exists in user space only.
#pragma once
#include <cstdint>
#include "common/zrbuild.h"

#define SB_SETSIZE 20

typedef struct _sliding_bucket {
    uint64_t bucket[SB_SETSIZE + 1];
    uint32_t curr;   // index of the current bucket
    uint64_t base;   // start of the current bucket, wall-clock microseconds; 0 until first use
    uint64_t scale;  // length of one bucket in microseconds
} SlidingBucket_t;

ZR_COMMON_NS_BEGIN
void InitBucket(SlidingBucket_t *f_bucket);  // half-second buckets
void InitBucketScale(SlidingBucket_t *f_bucket, uint64_t f_scale);
void PutBucket(SlidingBucket_t *f_bucket, uint64_t f_qty);
uint64_t GetBucket(SlidingBucket_t *f_bucket);
ZR_COMMON_NS_END
