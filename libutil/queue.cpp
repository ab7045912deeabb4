// Worker pool over a bounded work queue with priorities; the message-block pool.
#include "libutil/zrqueue.h"
#include "libutil/zrenv.h"
#include "libutil/zrpanic.h"

#include <errno.h>
#include <cstdlib>

#define QUEUE_FATAL(text) DoPanic("", text, 1, __FILE__, __LINE__)

namespace {

// The cast holds because add_work stores the block itself as the item's arg.
inline int item_priority(const queue_item_t *it) { return ((const commblk_t *)it->arg)->priority; }

// Worker body. It holds queue_lock throughout, except while it waits and while an item's routine
// runs, so routines of different workers can overlap.
void *queue_thread(void *arg)
{
    msgqueue_t *q = (msgqueue_t *)arg;
    thread_mutex_lock(&q->queue_lock);
    for (int i = 0; i < q->threads_len; i++) {
        // Zero marks a free slot (the array comes from calloc); claiming it under the lock keeps
        // two workers from taking the same one.
        if (q->threads[i] == 0) {
            q->threads[i] = pthread_self();
            break;
        }
    }
    for (;;) {
        uint64_t idle_usec = q->thread_idle_time > 0 ? (uint64_t)q->thread_idle_time * 1000000u : 0;
        // The deadline is a fixed point in time, so wakeups that bring no work do not stretch the
        // idle period. With an idle time of 0 it goes unused and the wait has no limit.
        uint64_t deadline = ZrWallUsec() + idle_usec;
        while (q->queue_head == nullptr && !q->shutdown) {
            if (idle_usec == 0) {
                thread_cond_wait(&q->queue_not_empty, &q->queue_lock);
                continue;
            }
            if (ZrCondWaitUntil(&q->queue_not_empty.cond, &q->queue_lock.mutex, deadline) != ETIMEDOUT)
                continue;
            // Work or a shutdown may have come in just as the wait timed out, hence the second
            // look. The callback runs with queue_lock held, so it must not call functions that
            // take that lock, such as queue_add_work.
            if (q->queue_head == nullptr && !q->shutdown && q->thread_idle != nullptr)
                q->thread_idle(q);
            deadline = ZrWallUsec() + idle_usec;
        }
        // shutdown_queue sets this flag only after the count has reached 0, so no queued item is
        // left behind here.
        if (q->shutdown)
            break;
        queue_item_t *it = q->queue_head;
        if (it == nullptr)
            DoPanic("ASSERT failed ", "pqueue->queue_head", 1, __FILE__, __LINE__);
        q->queue_head = it->next;
        if (q->queue_head == nullptr)
            q->queue_tail = nullptr;
        thread_mutex_unlock(&q->queue_lock);
        // The item is embedded in its block, and the routine may hand the block on for reuse. That
        // is why the item was unlinked beforehand and is not touched after this call.
        it->routine(it->arg);
        thread_mutex_lock(&q->queue_lock);
        // The count drops only now, so it covers running items as well as queued ones: with a
        // limit of 4, two running and two queued items make the queue full.
        q->cur_queue_size--;
        // Every finished item frees a slot for one blocked adder.
        if (!q->do_not_block_when_full)
            thread_cond_signal(&q->queue_not_full);
        if (q->cur_queue_size == 0)
            thread_cond_broadcast(&q->queue_empty);
    }
    q->num_threads--;
    if (q->thread_cleanup != nullptr)
        q->thread_cleanup(q);
    // shutdown_queue waits on this same condition for num_threads to reach 0.
    thread_cond_broadcast(&q->queue_empty);
    thread_mutex_unlock(&q->queue_lock);
    return nullptr;
}

// Links the item embedded in the block, so adding needs no allocation, and a block can be in only
// one queue at a time. Returns 0 when queued, -1 when the queue is full and must not block, -2
// when it is closed.
int add_work(msgqueue_t *q, queue_routine_t routine, commblk_t *blk, bool by_priority)
{
    thread_mutex_lock(&q->queue_lock);
    if (q->cur_queue_size >= q->max_queue_size) {
        if (q->do_not_block_when_full) {
            thread_mutex_unlock(&q->queue_lock);
            return -1;
        }
        // Tested again after each wakeup, since another adder may have taken the slot first;
        // closing the queue also ends the wait.
        while (q->cur_queue_size >= q->max_queue_size && !q->queue_closed && !q->shutdown) {
            thread_cond_broadcast(&q->queue_not_empty);
            thread_cond_wait(&q->queue_not_full, &q->queue_lock);
        }
    }
    if (q->queue_closed || q->shutdown) {
        thread_mutex_unlock(&q->queue_lock);
        return -2;
    }
    queue_item_t *it = &blk->qitem;
    it->routine = routine;
    it->arg = blk;
    it->next = nullptr;
    if (q->queue_head == nullptr) {
        q->queue_head = q->queue_tail = it;
        // Workers wait only while the list is empty, so the step from empty to non-empty is the
        // one that has to wake them. Later adds need no signal, because a worker looks at the head
        // again before it waits.
        thread_cond_broadcast(&q->queue_not_empty);
    } else if (!by_priority || item_priority(q->queue_tail) >= blk->priority) {
        q->queue_tail->next = it;
        q->queue_tail = it;
    } else if (item_priority(q->queue_head) < blk->priority) {
        it->next = q->queue_head;
        q->queue_head = it;
    } else {
        // After the last item of at least this priority: equal ones keep their order.
        queue_item_t *prev = q->queue_head;
        // Adding priority 3 to 5, 3, 3, 1 stops in front of the 1 and gives 5, 3, 3, 3, 1. The
        // tail is known to rank lower than the new item, so the walk ends before it and queue_tail
        // stays right.
        while (prev->next != nullptr && item_priority(prev->next) >= blk->priority)
            prev = prev->next;
        it->next = prev->next;
        prev->next = it;
    }
    q->cur_queue_size++;
    thread_mutex_unlock(&q->queue_lock);
    return 0;
}

} // namespace

// Builds the queue and starts its workers; a failed allocation, initialisation or thread start
// goes to DoPanic instead of an error return. idle_time is in seconds, and queue_idle is called by
// a worker each time that span passes without work.
msgqueue_t *queue_create_with_idle(int num_worker_threads, int max_queue_size, int do_not_block_when_full,
                                   queue_callback_t queue_cleanup, int idle_time, queue_callback_t queue_idle)
{
    ZR_ASSERT(num_worker_threads > 0 && max_queue_size > 0);
    msgqueue_t *q = (msgqueue_t *)calloc(1, sizeof *q);
    if (q == nullptr)
        QUEUE_FATAL("queue_create queue_t GMalloc");
    q->threads = (pthread_t *)calloc((size_t)num_worker_threads, sizeof *q->threads);
    if (q->threads == nullptr)
        QUEUE_FATAL("queue_create pthread GMalloc");
    q->threads_len = num_worker_threads;
    q->max_queue_size = max_queue_size;
    q->do_not_block_when_full = do_not_block_when_full;
    q->thread_cleanup = queue_cleanup;
    q->thread_idle_time = idle_time;
    q->thread_idle = queue_idle;
    if (zr_thread_mutex_init(&q->queue_lock, nullptr) != 0)
        QUEUE_FATAL("queue_create THREAD_MUTEX_INIT");
    if (zr_thread_cond_init(&q->queue_not_empty, nullptr) != 0 ||
        zr_thread_cond_init(&q->queue_not_full, nullptr) != 0 || zr_thread_cond_init(&q->queue_empty, nullptr) != 0)
        QUEUE_FATAL("queue_create THREAD_COND_INIT");
    qvfs_thread_init();
    // Counted before they start, so a shutdown waits for every one of them.
    thread_mutex_lock(&q->queue_lock);
    q->num_threads = num_worker_threads;
    thread_mutex_unlock(&q->queue_lock);
    for (int i = 0; i < num_worker_threads; i++)
        if (start_thread(&Thread_create_attr, queue_thread, q) != 0)
            QUEUE_FATAL("queue_create THREAD_CREATE");
    return q;
}

msgqueue_t *queue_create(int num_worker_threads, int max_queue_size, int do_not_block_when_full,
                         queue_callback_t queue_cleanup)
{
    // An idle time of 0 makes the workers wait without a deadline, so no idle callback is needed.
    return queue_create_with_idle(num_worker_threads, max_queue_size, do_not_block_when_full, queue_cleanup, 0,
                                  nullptr);
}

int queue_add_work(msgqueue_t *pqueue, queue_routine_t routine, commblk_t *blk)
{
    return add_work(pqueue, routine, blk, false);
}

int queue_add_work_pri(msgqueue_t *pqueue, queue_routine_t routine, commblk_t *blk)
{
    return add_work(pqueue, routine, blk, true);
}

// Makes waiting workers check their conditions again; with no work and no shutdown they go back to
// waiting, and a running idle deadline is not moved.
void queue_awaken(msgqueue_t *pqueue)
{
    thread_mutex_lock(&pqueue->queue_lock);
    thread_cond_broadcast(&pqueue->queue_not_empty);
    thread_mutex_unlock(&pqueue->queue_lock);
}

// Waits until nothing is queued or running. A routine must not call this on its own queue: its
// item still counts, so the wait could not end.
void wait_queue_empty(msgqueue_t *pqueue)
{
    thread_mutex_lock(&pqueue->queue_lock);
    while (pqueue->cur_queue_size > 0 && !pqueue->shutdown)
        thread_cond_wait(&pqueue->queue_empty, &pqueue->queue_lock);
    thread_mutex_unlock(&pqueue->queue_lock);
}

// Stops the queue in two stages: first no new work is accepted and everything already accepted is
// finished, then the workers are told to leave. It returns once num_threads is 0, so a worker that
// calls it would wait for itself.
void shutdown_queue(msgqueue_t *pqueue)
{
    thread_mutex_lock(&pqueue->queue_lock);
    pqueue->queue_closed = 1;
    // Adders blocked on a full queue get -2 now rather than a slot later.
    thread_cond_broadcast(&pqueue->queue_not_full);
    while (pqueue->cur_queue_size > 0)
        thread_cond_wait(&pqueue->queue_empty, &pqueue->queue_lock);
    pqueue->shutdown = 1;
    while (pqueue->num_threads > 0) {
        // Repeated on each turn so that workers still waiting for work see the shutdown flag.
        thread_cond_broadcast(&pqueue->queue_not_empty);
        thread_cond_wait(&pqueue->queue_empty, &pqueue->queue_lock);
    }
    thread_mutex_unlock(&pqueue->queue_lock);
}

// Stops no workers, so shutdown_queue has to come first; a null queue is ignored.
void queue_destroy(msgqueue_t *pqueue)
{
    if (pqueue == nullptr)
        return;
    thread_cond_destroy(&pqueue->queue_not_empty);
    thread_cond_destroy(&pqueue->queue_not_full);
    thread_cond_destroy(&pqueue->queue_empty);
    thread_mutex_destroy(&pqueue->queue_lock);
    free(pqueue->threads);
    free(pqueue);
}

// ---- Message-block pool ----

commblk_t *MsgQ_head = nullptr;
commblk_t *MsgQ_tail = nullptr;
// Blocks now in the pool, not those handed out.
int MsgQ_cnt = 0;
// The count at which MsgQ_Put regards all blocks as returned.
int NumBufs = 0;
thread_mutex_t MsgQ_lock = THREAD_MUTEX_INITIALIZER;
thread_cond_t MsgQ_not_empty = THREAD_COND_INITIALIZER;
thread_cond_t MsgQ_empty = THREAD_COND_INITIALIZER;

void MsgQ_Init(void)
{
    if (zr_thread_mutex_init(&MsgQ_lock, nullptr) != 0)
        QUEUE_FATAL("main MsgQ_lock THREAD_MUTEX_INIT");
    if (zr_thread_cond_init(&MsgQ_not_empty, nullptr) != 0)
        QUEUE_FATAL("main MsgQ_not_empty THREAD_COND_INIT");
    if (zr_thread_cond_init(&MsgQ_empty, nullptr) != 0)
        QUEUE_FATAL("main MsgQ_empty THREAD_COND_INIT");
}

// Returns a block to the end of the pool. Its next must be null, as MsgQ_Get leaves it; a block
// still linked to another would drag that chain into the pool.
void MsgQ_Put(commblk_t *blk)
{
    thread_mutex_lock(&MsgQ_lock);
    if (blk->next != nullptr)
        QUEUE_FATAL("MsgQ_Put pmsgq->next is not NULL");
    if (MsgQ_tail != nullptr)
        MsgQ_tail->next = blk;
    else
        MsgQ_head = blk;
    MsgQ_tail = blk;
    MsgQ_cnt++;
    // Every block is back, so whoever waits on MsgQ_empty for the pool to be complete can go on.
    if (MsgQ_cnt == NumBufs)
        thread_cond_broadcast(&MsgQ_empty);
    // Also when the last block comes back: a taker may be waiting for it.
    thread_cond_signal(&MsgQ_not_empty);
    thread_mutex_unlock(&MsgQ_lock);
}

// Takes the oldest block and waits as long as the pool is empty, so it never returns null.
commblk_t *MsgQ_Get(void)
{
    thread_mutex_lock(&MsgQ_lock);
    while (MsgQ_head == nullptr)
        thread_cond_wait(&MsgQ_not_empty, &MsgQ_lock);
    commblk_t *blk = MsgQ_head;
    MsgQ_head = blk->next;
    if (MsgQ_head == nullptr)
        MsgQ_tail = nullptr;
    if (MsgQ_cnt <= 0)
        QUEUE_FATAL("MsgQ_Get went negative on buffers!");
    MsgQ_cnt--;
    blk->next = nullptr;
    // Clears the priority of the last use, which would otherwise decide the block's place in
    // queue_add_work_pri.
    blk->priority = 0;
    thread_mutex_unlock(&MsgQ_lock);
    return blk;
}

// Sleeps by waiting on a condition that is local to this function and never signalled. An early
// wakeup just waits again for the same deadline; negative values count as 0.
int MyThreadSleep(int sleep_seconds)
{
    static thread_mutex_t DummyLock = THREAD_MUTEX_INITIALIZER;
    static thread_cond_t DummyCond = THREAD_COND_INITIALIZER;
    uint64_t deadline = ZrWallUsec() + (uint64_t)(sleep_seconds > 0 ? sleep_seconds : 0) * 1000000u;
    thread_mutex_lock(&DummyLock);
    while (ZrCondWaitUntil(&DummyCond.cond, &DummyLock.mutex, deadline) != ETIMEDOUT) {
    }
    thread_mutex_unlock(&DummyLock);
    return 0;
}
