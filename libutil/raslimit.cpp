// Per-client RAS event limiter.
#include "libutil/zrraslimit.h"

#include <cstdlib>
#include <cstring>

static uint32_t wall_seconds(void)
{
    return (uint32_t)(MicroTime() / 1000000u);
}

// Each event type gets its own list and count, so reports of one type never hold back another.
void RasLimiterInit(ras_limiter_t *lim)
{
    memset(lim, 0, sizeof *lim);
    zr_thread_mutex_init(&lim->ras_clnt_lock, nullptr);
    for (int t = 0; t < RAS_CLNT_EVENT_TYPES; t++)
        InitHdr(&lim->LastRasClientEventTime[t]);
}

void RasLimiterDestroy(ras_limiter_t *lim)
{
    thread_mutex_lock(&lim->ras_clnt_lock);
    for (int t = 0; t < RAS_CLNT_EVENT_TYPES; t++) {
        // The list node is part of the record, so freeing the record frees both.
        while (void *r = RemoveFirstNode(&lim->LastRasClientEventTime[t]))
            free(r);
        lim->r_count[t] = 0;
    }
    thread_mutex_unlock(&lim->ras_clnt_lock);
}

static bool reported_within(const rastime_t *r, uint32_t now)
{
    // Adding in 64 bits keeps a time near the 32-bit limit from wrapping. The limit is inclusive:
    // a report at second 100 holds back others up to second 100 + RAS_CLNT_INTERVAL and lets them
    // through one second later.
    return (uint64_t)r->r_time + RAS_CLNT_INTERVAL >= now;
}

// Returns 1 when the event should be reported and 0 when this client had the same type reported
// recently. A held-back event does not renew the time, so a client with steady events is still
// reported again after each interval. Types out of range are not limited.
int NeedPerClntRasIn(ras_limiter_t *lim, int f_eventtype, const in46addr_t *f_addr)
{
    if (f_eventtype < 0 || f_eventtype >= RAS_CLNT_EVENT_TYPES)
        return 1;
    int need = 1;
    thread_mutex_lock(&lim->ras_clnt_lock);
    uint32_t now = wall_seconds();
    ListHdr_t *h = &lim->LastRasClientEventTime[f_eventtype];
    rastime_t *r = nullptr;
    for (Link_t *l = h->h_first; l != nullptr; l = l->n_next) {
        rastime_t *c = (rastime_t *)l->n_data;
        // Compares the whole structure byte by byte, so unused bytes must be filled alike for
        // equal addresses to match.
        if (memcmp(&c->r_addr, f_addr, sizeof *f_addr) == 0) {
            r = c;
            break;
        }
    }
    if (r != nullptr && reported_within(r, now)) {
        need = 0;
    } else if (r != nullptr) {
        r->r_time = now;
        // Moving the record to the end keeps the list ordered by time, oldest first, which the
        // clean-up below relies on.
        RemoveNode(h, &r->r_link);
        AppendNode(h, &r->r_link);
    } else {
        // Because the oldest come first, the scan can stop at the first record that is still
        // current.
        while (!EmptyList(h) && !reported_within((rastime_t *)h->h_first->n_data, now)) {
            rastime_t *old = (rastime_t *)h->h_first->n_data;
            RemoveNode(h, &old->r_link);
            free(old);
            lim->r_count[f_eventtype]--;
        }
        // Still full of current records: the oldest gives way, and that client's next event will
        // pass as if it were its first.
        if (lim->r_count[f_eventtype] >= RAS_CLNT_MAX) {
            rastime_t *old = (rastime_t *)h->h_first->n_data;
            RemoveNode(h, &old->r_link);
            free(old);
            lim->r_count[f_eventtype]--;
        }
        // The first report about a client always passes; without memory
        // for its record it passes unrecorded.
        r = (rastime_t *)calloc(1, sizeof *r);
        if (r != nullptr) {
            r->r_addr = *f_addr;
            r->r_time = now;
            InitNode(&r->r_link, r);
            AppendNode(h, &r->r_link);
            lim->r_count[f_eventtype]++;
        }
    }
    thread_mutex_unlock(&lim->ras_clnt_lock);
    return need;
}

static ras_limiter_t *process_limiter(void)
{
    // Built on first use, lives for the process.
    static ras_limiter_t *lim = [] {
        auto *l = (ras_limiter_t *)calloc(1, sizeof(ras_limiter_t));
        if (l != nullptr)
            RasLimiterInit(l);
        return l;
    }();
    return lim;
}

int NeedPerClntRas(int f_eventtype, const in46addr_t *f_addr)
{
    ras_limiter_t *lim = process_limiter();
    // If the limiter could not be allocated, every event is reported rather than lost.
    return lim != nullptr ? NeedPerClntRasIn(lim, f_eventtype, f_addr) : 1;
}
