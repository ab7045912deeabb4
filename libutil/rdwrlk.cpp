// Writer-preferring reader/writer lock. Every state change happens under
// the lock's mutex; readers_reading is also read without it (rdwrlk_rlocked)
// and so is always accessed atomically.
#include "libutil/rdwrlk.h"
#include <cstring>

namespace {

int readers(const rdwrlk_t *l) { return __atomic_load_n(&l->readers_reading, __ATOMIC_RELAXED); }
void add_readers(rdwrlk_t *l, int n) { __atomic_fetch_add(&l->readers_reading, n, __ATOMIC_RELAXED); }

// Caller holds the mutex.
void enter_reader(rdwrlk_t *l)
{
    add_readers(l, 1);
    l->readers_pending--;
    if (l->readers_ready > 0)
        l->readers_ready--;
}

void enter_writer(rdwrlk_t *l)
{
    l->writer_writing = 1;
    l->writer_id = pthread_self();
}

// Admitted readers count as well as active ones; otherwise a writer could slip in before the
// readers its predecessor let through have woken up.
bool writer_blocked(const rdwrlk_t *l) { return l->writer_writing || readers(l) > 0 || l->readers_ready > 0; }

}  // namespace

// On failure, whatever was already set up is destroyed again, so the caller has nothing to clean
// up after -1.
int _rdwrlk_init(rdwrlk_t *rdwrp, void *attrp)
{
    (void)attrp;
    memset(rdwrp, 0, sizeof *rdwrp);
    if (zr_thread_mutex_init(&rdwrp->mutex, nullptr) != 0)
        return -1;
    if (zr_thread_cond_init(&rdwrp->read_lock_wait, nullptr) != 0) {
        thread_mutex_destroy(&rdwrp->mutex);
        return -1;
    }
    if (zr_thread_cond_init(&rdwrp->write_lock_wait, nullptr) != 0) {
        thread_cond_destroy(&rdwrp->read_lock_wait);
        thread_mutex_destroy(&rdwrp->mutex);
        return -1;
    }
    return 0;
}

// No thread may hold the lock or wait for it at this point.
int rdwrlk_destroy(rdwrlk_t *rdwrp)
{
    thread_cond_destroy(&rdwrp->write_lock_wait);
    thread_cond_destroy(&rdwrp->read_lock_wait);
    thread_mutex_destroy(&rdwrp->mutex);
    return 0;
}

// A thread that already reads must not call this again: with a writer waiting in between, the
// writer waits for the first read lock and the second call waits for the writer.
int rdwrlk_rlock(rdwrlk_t *rdwrp)
{
    thread_mutex_lock(&rdwrp->mutex);
    rdwrp->readers_pending++;
    if (rdwrp->writer_pending > 0)
        thread_cond_wait(&rdwrp->read_lock_wait, &rdwrp->mutex);     // let the waiting writer go first
    // A writer may hold the lock even if none was waiting, so this is checked in either case.
    while (rdwrp->writer_writing)
        thread_cond_wait(&rdwrp->read_lock_wait, &rdwrp->mutex);
    enter_reader(rdwrp);
    thread_mutex_unlock(&rdwrp->mutex);
    return 0;
}

// A writer stays counted in writer_pending until it enters; that count is what holds back new
// readers.
int rdwrlk_wlock(rdwrlk_t *rdwrp)
{
    thread_mutex_lock(&rdwrp->mutex);
    rdwrp->writer_pending++;
    if (rdwrp->writer_pending > 1)
        thread_cond_wait(&rdwrp->write_lock_wait, &rdwrp->mutex);
    while (writer_blocked(rdwrp))
        thread_cond_wait(&rdwrp->write_lock_wait, &rdwrp->mutex);
    rdwrp->writer_pending--;
    enter_writer(rdwrp);
    thread_mutex_unlock(&rdwrp->mutex);
    return 0;
}

int rdwrlk_rlock_nowait(rdwrlk_t *rdwrp)
{
    thread_mutex_lock(&rdwrp->mutex);
    int rc = -1;
    // Also gives up when a writer is only waiting, so that it does not overtake that writer.
    if (rdwrp->writer_pending == 0 && !rdwrp->writer_writing) {
        rdwrp->readers_pending++;
        enter_reader(rdwrp);
        rc = 0;
    }
    thread_mutex_unlock(&rdwrp->mutex);
    return rc;
}

int rdwrlk_wlock_nowait(rdwrlk_t *rdwrp)
{
    thread_mutex_lock(&rdwrp->mutex);
    int rc = -1;
    if (!writer_blocked(rdwrp) && rdwrp->writer_pending == 0) {
        enter_writer(rdwrp);
        rc = 0;
    }
    thread_mutex_unlock(&rdwrp->mutex);
    return rc;
}

int rdwrlk_runlock(rdwrlk_t *rdwrp)
{
    thread_mutex_lock(&rdwrp->mutex);
    if (readers(rdwrp) == 0) {
        thread_mutex_unlock(&rdwrp->mutex);
        return -1;
    }
    add_readers(rdwrp, -1);
    // Only the last reader wakes a writer. With two admitted readers, the first may leave before
    // the second has entered: readers_ready is still 1, so no signal is sent until the second
    // leaves.
    if (readers(rdwrp) == 0 && rdwrp->readers_ready == 0 && rdwrp->writer_pending > 0)
        thread_cond_signal(&rdwrp->write_lock_wait);
    thread_mutex_unlock(&rdwrp->mutex);
    return 0;
}

int rdwrlk_wunlock(rdwrlk_t *rdwrp)
{
    thread_mutex_lock(&rdwrp->mutex);
    // Only the thread that took the write lock can release it; others get -1 and nothing changes.
    if (!rdwrp->writer_writing || !pthread_equal(rdwrp->writer_id, pthread_self())) {
        thread_mutex_unlock(&rdwrp->mutex);
        return -1;
    }
    rdwrp->writer_writing = 0;
    rdwrp->writer_id = pthread_t{};
    if (rdwrp->readers_pending > 0) {
        // Admits the readers waiting at this moment as one group. Waiting writers get no signal
        // here; the last reader of the group sends it from rdwrlk_runlock.
        rdwrp->readers_ready = rdwrp->readers_pending;
        thread_cond_broadcast(&rdwrp->read_lock_wait);
    } else if (rdwrp->writer_pending > 0) {
        thread_cond_signal(&rdwrp->write_lock_wait);
    }
    thread_mutex_unlock(&rdwrp->mutex);
    return 0;
}

// The caller must hold the read lock, which is not checked here. It succeeds only for a sole
// reader and goes ahead of waiting writers; on 0 the caller still has its read lock.
int rdwrlk_tryupgrade(rdwrlk_t *rdwrp)
{
    thread_mutex_lock(&rdwrp->mutex);
    int rc = 0;
    if (readers(rdwrp) == 1) {
        add_readers(rdwrp, -1);
        rdwrp->writer_writing++;
        rdwrp->writer_id = pthread_self();
        rc = 1;
    }
    thread_mutex_unlock(&rdwrp->mutex);
    return rc;
}

// Tells whether some thread reads, not whether the caller does, and the answer may be out of date
// on return.
int rdwrlk_rlocked(rdwrlk_t *rdwrp) { return readers(rdwrp) > 0 ? 1 : 0; }

int rdwrlk_mywlock(rdwrlk_t *rdwrp)
{
    // writer_id is not atomic, so it is compared under the mutex.
    thread_mutex_lock(&rdwrp->mutex);
    int mine = rdwrp->writer_writing && pthread_equal(rdwrp->writer_id, pthread_self());
    thread_mutex_unlock(&rdwrp->mutex);
    return mine ? 1 : 0;
}
