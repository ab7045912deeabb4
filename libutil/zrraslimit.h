// Per-client RAS event limiter: a server raising RAS events on behalf of its
// clients reports each kind of event at most once per client and hour.
#pragma once
#include <cstdint>
#include "common/zrlist.h"
#include "libutil/zrnet.h"
#include "libutil/zrthread.h"

#define RAS_CLNT_EVENT_TYPES 2
#define RAS_CLNT_INTERVAL 3600   // seconds between reports about one client
// Bound on insertion, per event type. Records last reported more than an hour
// ago are dropped first (they would answer 1 anyway); at the bound the record
// with the oldest report goes, so that client may be reported again early.
#define RAS_CLNT_MAX 4096

typedef struct _rastime {
    in46addr_t r_addr;    // the client
    uint32_t r_time;      // seconds of the last report
    Link_t r_link;        // in its type's list, oldest report first
} rastime_t;

typedef struct _ras_limiter {
    thread_mutex_t ras_clnt_lock;   // leaf lock over the lists and counts
    // --- protected by ras_clnt_lock ---
    ListHdr_t LastRasClientEventTime[RAS_CLNT_EVENT_TYPES];
    uint32_t r_count[RAS_CLNT_EVENT_TYPES];
    // --- end of ras_clnt_lock ---
} ras_limiter_t;

// A limiter on the wall clock of libutil/zrenv.h.
void RasLimiterInit(ras_limiter_t *lim);
void RasLimiterDestroy(ras_limiter_t *lim);
// 1 when the event of type 0 or 1 about this client should be reported now,
// 0 when it was reported less than an hour ago. Another type always answers 1.
int NeedPerClntRasIn(ras_limiter_t *lim, int f_eventtype, const in46addr_t *f_addr);
// The process-wide limiter.
int NeedPerClntRas(int f_eventtype, const in46addr_t *f_addr);
