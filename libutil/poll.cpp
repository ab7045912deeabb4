// Poll sets over poll(2).
#include "libutil/zrpoll.h"
#include "libutil/zrpanic.h"

#include <cstdlib>
#include <cstring>

// Template for a small set: room for four descriptors, none in use, every slot at -1, which
// poll(2) ignores. Its fds stays null until QPollInit points a copy at that copy's own slots.
const qpoll_t qpoll0 = {{POLL_STATIC, 4, 0, nullptr}, {{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}}};

void QPollInit(qpoll_t *q)
{
    *q = qpoll0;
    // The pointer leads into this very object, so a qpoll_t copied by assignment would go on using
    // the slots of its source.
    q->d.fds = q->qfds;
}

// When calloc fails, maxfds stays 0 and the set is merely empty: a later DPollSet finds no room
// and tries to allocate again.
int DPollInit(dpoll_t *d)
{
    d->polltype = POLL_DYNAMIC;
    d->nfds = 0;
    d->maxfds = 0;
    d->fds = (struct pollfd *)calloc(DPOLL_GROW, sizeof(struct pollfd));
    if (d->fds == nullptr)
        return -1;
    d->maxfds = DPOLL_GROW;
    return 0;
}

// The result points into the array, so it holds only until DPollSet grows the set or DPollClr
// shifts the entries.
struct pollfd *DPollFind(int fd, dpoll_t *d)
{
    for (int i = 0; i < d->nfds; i++)
        if (d->fds[i].fd == fd)
            return &d->fds[i];
    return nullptr;
}

// Sets events of a present descriptor; false when fd is not in the set.
static bool update(int fd, short events, dpoll_t *d)
{
    struct pollfd *p = DPollFind(fd, d);
    if (p == nullptr)
        return false;
    p->events = events;
    // Drops the outcome of an earlier poll, which answered the old events.
    p->revents = 0;
    return true;
}

static void append(int fd, short events, dpoll_t *d)
{
    struct pollfd *p = &d->fds[d->nfds++];
    p->fd = fd;
    p->events = events;
    p->revents = 0;
}

int DPollSet(int fd, short events, dpoll_t *d)
{
    if (update(fd, events, d))
        return 0;
    if (d->nfds >= d->maxfds) {
        ZR_ASSERT(d->polltype == POLL_DYNAMIC);
        // The new array is filled before the old one is freed, so a failed allocation returns -1
        // with the set unchanged.
        struct pollfd *n = (struct pollfd *)calloc((size_t)d->maxfds + DPOLL_GROW, sizeof *n);
        if (n == nullptr)
            return -1;
        if (d->nfds > 0)
            memcpy(n, d->fds, (size_t)d->nfds * sizeof *n);
        free(d->fds);
        d->fds = n;
        d->maxfds += DPOLL_GROW;
    }
    append(fd, events, d);
    return 0;
}

void QPollSet(int fd, short events, qpoll_t *q)
{
    if (update(fd, events, &q->d))
        return;
    ZR_ASSERT(q->d.nfds < q->d.maxfds);
    append(fd, events, &q->d);
}

void DPollClr(int fd, dpoll_t *d)
{
    struct pollfd *p = DPollFind(fd, d);
    if (p == nullptr)
        return;
    int i = (int)(p - d->fds);
    // Closes the gap and keeps the order: clearing 5 from {3, 5, 7} gives i = 1 and moves one
    // entry, leaving {3, 7}.
    memmove(&d->fds[i], &d->fds[i + 1], (size_t)(d->nfds - i - 1) * sizeof *p);
    d->nfds--;
    // The slot that falls free looks like a fresh one.
    d->fds[d->nfds].fd = -1;
    d->fds[d->nfds].events = 0;
    d->fds[d->nfds].revents = 0;
}

void DPollSetAll(short events, dpoll_t *d)
{
    for (int i = 0; i < d->nfds; i++) {
        d->fds[i].events = events;
        d->fds[i].revents = 0;
    }
}

int DPoll(dpoll_t *d, int timeout)
{
    return poll(d->fds, (nfds_t)d->nfds, timeout);
}

short DPollQRevents(int fd, dpoll_t *d)
{
    struct pollfd *p = DPollFind(fd, d);
    return p != nullptr ? p->revents : 0;
}

// Reads and clears, so a second call before the next DPoll gives 0, as does a descriptor that is
// not in the set.
short DPollXRevents(int fd, dpoll_t *d)
{
    struct pollfd *p = DPollFind(fd, d);
    if (p == nullptr)
        return 0;
    short r = p->revents;
    p->revents = 0;
    return r;
}

void DPollFree(dpoll_t *d)
{
    // A static set keeps its slots inside the qpoll_t, so there is nothing to free and its entries
    // stay.
    if (d->polltype == POLL_DYNAMIC) {
        free(d->fds);
        d->fds = nullptr;
        d->maxfds = 0;
        d->nfds = 0;
    }
}
