// A pool of worker threads serving a bounded work queue with priorities, and
// the process-wide pool of message blocks that carry the work.
#pragma once
#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include "libutil/zrthread.h"

struct msgqueue;
typedef void (*queue_routine_t)(void *arg);
typedef void (*queue_callback_t)(struct msgqueue *pqueue);

typedef struct queue_item {
    int wp_sane;
    uint64_t wp_queue_active_start;
    queue_routine_t routine;
    void *arg;                          // the message block that carries the item
    struct queue_item *q_next;
    struct queue_item *next;            // queue link
    void *wp_threadp;
    struct queue_item *wp_queue_active_link;
    struct msgqueue *wp_pqueue;
} queue_item_t;

typedef struct commblk {
    struct commblk *next;               // pool link; empty while the block is out
    queue_item_t qitem;
    uint64_t lkey1;
    uint64_t lkey2;
    uint64_t qkey1;
    uint64_t qkey2;
    int priority;                       // orders queue_add_work_pri; higher runs first
    void *buffer;
    size_t buffer_size;
    int line;
    const char *file;
} commblk_t;

typedef struct msgqueue {
    thread_mutex_t queue_lock;
    // protected by queue_lock
    int num_threads;                    // live workers
    int max_queue_size;
    int do_not_block_when_full;
    pthread_t *threads;                 // identities of the workers started
    int threads_len;                    // slots in threads
    int cur_queue_size;                 // items queued or running
    queue_item_t *queue_head;
    queue_item_t *queue_tail;
    int queue_closed;
    int shutdown;
    int thread_idle_time;               // seconds; 0 none
    queue_callback_t thread_idle;       // runs with queue_lock held
    queue_callback_t thread_cleanup;    // runs with queue_lock held as a worker ends
    thread_cond_t queue_not_empty;
    thread_cond_t queue_not_full;
    thread_cond_t queue_empty;
} msgqueue_t;

msgqueue_t *queue_create(int num_worker_threads, int max_queue_size, int do_not_block_when_full,
                         queue_callback_t queue_cleanup);
msgqueue_t *queue_create_with_idle(int num_worker_threads, int max_queue_size, int do_not_block_when_full,
                                   queue_callback_t queue_cleanup, int idle_time, queue_callback_t queue_idle);
// 0; -1 when full and not blocking; -2 when closed or shutting down.
[[nodiscard]] int queue_add_work(msgqueue_t *pqueue, queue_routine_t routine, commblk_t *blk);
[[nodiscard]] int queue_add_work_pri(msgqueue_t *pqueue, queue_routine_t routine, commblk_t *blk);
void queue_awaken(msgqueue_t *pqueue);
void wait_queue_empty(msgqueue_t *pqueue);
void shutdown_queue(msgqueue_t *pqueue);
// Releases a queue after shutdown_queue has returned.
void queue_destroy(msgqueue_t *pqueue);

// The pool of message blocks; its owner sets NumBufs to the number it owns.
extern commblk_t *MsgQ_head;
extern commblk_t *MsgQ_tail;
extern int MsgQ_cnt;
extern int NumBufs;
extern thread_mutex_t MsgQ_lock;
extern thread_cond_t MsgQ_not_empty;
extern thread_cond_t MsgQ_empty;     // signalled when every block is back
void MsgQ_Init(void);
void MsgQ_Put(commblk_t *blk);
commblk_t *MsgQ_Get(void);

int MyThreadSleep(int sleep_seconds);
