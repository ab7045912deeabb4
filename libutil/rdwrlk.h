// Writer-preferring reader/writer lock for the threads of one process.
//
// Not recursive: a thread that asks for the read lock while it holds the
// write lock, or for the write lock twice, waits for ever. A waiting writer
// holds back new readers; a writer that releases with readers waiting admits
// all of them before the next writer. A leaf lock: take no other lock while
// waiting for it.
#pragma once
#include <pthread.h>
#include "libutil/zrthread.h"

typedef struct rdwrlk {
    // All fields are protected by `mutex`; readers_reading is also read
    // without it by rdwrlk_rlocked, so it is accessed atomically.
    int readers_reading;    // readers holding the lock
    int readers_pending;    // readers waiting
    int readers_ready;      // readers admitted by the last writer's release, not yet entered
    int writer_writing;
    int writer_pending;     // writers waiting
    thread_mutex_t mutex;
    thread_cond_t read_lock_wait;
    thread_cond_t write_lock_wait;
    pthread_t writer_id;    // holder of the write lock; meaningful while writer_writing
} rdwrlk_t;

[[nodiscard]] int _rdwrlk_init(rdwrlk_t *rdwrp, void *attrp);
int rdwrlk_destroy(rdwrlk_t *rdwrp);
int rdwrlk_rlock(rdwrlk_t *rdwrp);
int rdwrlk_wlock(rdwrlk_t *rdwrp);
[[nodiscard]] int rdwrlk_rlock_nowait(rdwrlk_t *rdwrp);
[[nodiscard]] int rdwrlk_wlock_nowait(rdwrlk_t *rdwrp);
int rdwrlk_runlock(rdwrlk_t *rdwrp);
int rdwrlk_wunlock(rdwrlk_t *rdwrp);
[[nodiscard]] int rdwrlk_tryupgrade(rdwrlk_t *rdwrp);   // 1 upgraded, 0 not
int rdwrlk_rlocked(rdwrlk_t *rdwrp);
int rdwrlk_mywlock(rdwrlk_t *rdwrp);
