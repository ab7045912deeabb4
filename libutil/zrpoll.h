// Poll sets: a small array wrapper around poll(2). Slots are packed from the
// front. A dynamic set owns its slot array and grows in steps of 64; a quick
// set carries four slots of its own and needs no allocation. Not locked: a set
// belongs to one thread at a time.
#pragma once
#include <poll.h>
#include <cstdint>

typedef enum { POLL_STATIC = 0, POLL_DYNAMIC = 1 } polltype_t;

typedef struct _dpoll {
    polltype_t polltype;
    int32_t maxfds;          // slots available
    int32_t nfds;            // slots used
    struct pollfd *fds;
} dpoll_t;

typedef struct _qpoll {
    dpoll_t d;
    struct pollfd qfds[4];
} qpoll_t;

#define DPOLL_GROW 64

// Template of an empty quick set; copy it and point d.fds at the copy's own
// qfds (QPollInit does both). A quick set must not be copied once in use.
extern const qpoll_t qpoll0;
void QPollInit(qpoll_t *q);

// 64 zeroed slots; 0, or -1 without memory.
[[nodiscard]] int DPollInit(dpoll_t *d);
// Adds fd or, when present, sets its events and clears its results. A full
// dynamic set grows (-1 when that fails); a full static set is a fatal check.
[[nodiscard]] int DPollSet(int fd, short events, dpoll_t *d);
void QPollSet(int fd, short events, qpoll_t *q);
// Removes fd, keeping the order of the others.
void DPollClr(int fd, dpoll_t *d);
void DPollSetAll(short events, dpoll_t *d);
// poll(2) on the used slots; timeout in milliseconds, -1 waits for ever.
int DPoll(dpoll_t *d, int timeout);
// Results of fd (0 when absent); the X form also clears them.
short DPollQRevents(int fd, dpoll_t *d);
short DPollXRevents(int fd, dpoll_t *d);
struct pollfd *DPollFind(int fd, dpoll_t *d);
// Frees the slots of a dynamic set.
void DPollFree(dpoll_t *d);
