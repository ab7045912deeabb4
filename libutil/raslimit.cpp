// Per-client RAS event limiter.
#include "libutil/zrraslimit.h"

#include <cstdlib>
#include <cstring>

static uint32_t wall_seconds(void)
{
    return (uint32_t)(MicroTime() / 1000000u);
}

void RasLimiterInit(ras_limiter_t *lim, uint32_t (*now_s)(void))
{
    memset(lim, 0, sizeof *lim);
    zr_thread_mutex_init(&lim->ras_clnt_lock, nullptr);
    lim->now_s = now_s != nullptr ? now_s : wall_seconds;
}

void RasLimiterDestroy(ras_limiter_t *lim)
{
    thread_mutex_lock(&lim->ras_clnt_lock);
    for (int t = 0; t < RAS_CLNT_EVENT_TYPES; t++) {
        shim_hdr_t *h = &lim->LastRasClientEventTime[t];
        while (h->first != nullptr) {
            rastime_t *r = (rastime_t *)h->first->data;
            shim_remove(h, &r->r_link);
            free(r);
        }
        lim->r_count[t] = 0;
    }
    thread_mutex_unlock(&lim->ras_clnt_lock);
}

static bool reported_within(const rastime_t *r, uint32_t now)
{
    return (uint64_t)r->r_time + RAS_CLNT_INTERVAL >= now;
}

int NeedPerClntRasIn(ras_limiter_t *lim, int f_eventtype, const in46addr_t *f_addr)
{
    if (f_eventtype < 0 || f_eventtype >= RAS_CLNT_EVENT_TYPES)
        return 1;
    int need = 1;
    thread_mutex_lock(&lim->ras_clnt_lock);
    uint32_t now = lim->now_s();
    shim_hdr_t *h = &lim->LastRasClientEventTime[f_eventtype];
    rastime_t *r = nullptr;
    for (shim_link_t *l = h->first; l != nullptr; l = l->next) {
        rastime_t *c = (rastime_t *)l->data;
        if (memcmp(&c->r_addr, f_addr, sizeof *f_addr) == 0) {
            r = c;
            break;
        }
    }
    if (r != nullptr && reported_within(r, now)) {
        need = 0;
    } else if (r != nullptr) {
        r->r_time = now;
        shim_remove(h, &r->r_link);
        shim_append(h, &r->r_link, r);
    } else {
        while (h->first != nullptr && !reported_within((rastime_t *)h->first->data, now)) {
            rastime_t *old = (rastime_t *)h->first->data;
            shim_remove(h, &old->r_link);
            free(old);
            lim->r_count[f_eventtype]--;
        }
        if (lim->r_count[f_eventtype] >= RAS_CLNT_MAX) {
            rastime_t *old = (rastime_t *)h->first->data;
            shim_remove(h, &old->r_link);
            free(old);
            lim->r_count[f_eventtype]--;
        }
        // The first report about a client always passes; without memory
        // for its record it passes unrecorded.
        r = (rastime_t *)calloc(1, sizeof *r);
        if (r != nullptr) {
            r->r_addr = *f_addr;
            r->r_time = now;
            shim_append(h, &r->r_link, r);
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
            RasLimiterInit(l, nullptr);
        return l;
    }();
    return lim;
}

int NeedPerClntRas(int f_eventtype, const in46addr_t *f_addr)
{
    ras_limiter_t *lim = process_limiter();
    return lim != nullptr ? NeedPerClntRasIn(lim, f_eventtype, f_addr) : 1;
}
