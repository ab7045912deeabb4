// Block I/O requests: bios queued at submission and carried out on one
// completion thread over preadv/pwritev, the way a device completes
// requests apart from the thread that sent them (in order; benchmarks may
// ask for more threads, a device serving several requests at once). Bios
// waiting behind the one taken that adjoin it on the disk, before or after
// it, go with it in one transfer, as the block layer merges a stream's
// requests while the device is busy. A bio marked sync is carried out in
// the submitting thread instead when no bio queued or in service lies over
// its sectors: a real device starts at the doorbell and serves many
// requests at once, and handing the request to a device thread would add a
// wake-up the hardware never costs and put it behind requests it has
// nothing to do with (direct reads of independent blocks go to the disk
// side by side). A thread may plug
// its submissions, as the block layer lets a task do: its bios wait on the
// plug until it is finished (or the thread sleeps) and then reach the
// queue together, so requests sent one after another merge.
#include "client/linuxif/lx_internal.h"

#include <pthread.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

struct linuxif_bio {
    linuxif_bdev *bi_bdev;
    uint64_t bi_sector;
    void *bi_priv;
    int bi_write;
    int bi_sync;              // the submitter waits for this bio alone
    int bi_maxvec;
    int bi_npages;            // pieces added (the page limit counts these)
    int bi_nvec;
    uint64_t bi_size;
    linuxif_bio *bi_next;
    struct iovec bi_vec[1];   // bi_maxvec entries
};

namespace {

constexpr uint32_t kPage = 4096;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// A queued bio wakes one serving thread (as a device's interrupt wakes one
// handler); threads beyond the wanted count idle apart, so no wake-up goes
// to a thread that may not serve.
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
pthread_cond_t g_idle = PTHREAD_COND_INITIALIZER;
linuxif_bio *g_head = nullptr;          // queue, oldest first
linuxif_bio **g_tail = &g_head;
int g_queued = 0;
int g_hold = 0;                         // atomic (watched by spinning threads)
int g_threads = 0;                      // completion threads started
int g_threads_wanted = 1;
linuxif_bio_endio_t g_endio = nullptr;  // atomic
// A thread that has just completed a bio watches the queue a while before
// it sleeps, as a device polls its command ring: the next request of a
// stream usually follows within microseconds, and a sleep costs a wake-up
// (a system call and a scheduling delay) per request. Spinning threads are
// counted so that a submission wakes a sleeper only when the spinners are
// fewer than the waiting bios.
int g_waiting = 0;                      // bios in the queue (atomic: watched without the lock)
int g_spinning = 0;
int g_inline = 0;                       // bios served in the submitting thread (atomic)
// The current thread's plug, or null.
thread_local linuxif_blk_plug *tls_plug = nullptr;
// Set in device threads and while a bio is served in its submitter: a sync
// bio sent from there queues rather than nesting.
thread_local bool tls_serving = false;
// The sectors of the bios in service (taken off the queue, not complete),
// one record per transfer, on the serving thread's stack; g_lock held.
struct InService {
    const linuxif_bdev *dev;
    uint64_t start, end;
    InService *next;
};
InService *g_in_service = nullptr;
constexpr int kSpinPauses = 500;        // about 20 us of pause instructions
constexpr int kPollEvery = 16;

// Watches the queue without the lock; true when a bio may be there.
bool spin_for_work()
{
    for (int i = 0; i < kSpinPauses; i += kPollEvery) {
        for (int k = 0; k < kPollEvery; k++)
            __builtin_ia32_pause();
        if (__atomic_load_n(&g_waiting, __ATOMIC_ACQUIRE) > 0 && !__atomic_load_n(&g_hold, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

bool aligned(const linuxif_bio *b, int fd_sector)
{
    uint64_t s = static_cast<uint64_t>(fd_sector);
    if ((b->bi_sector * 512) % s != 0)
        return false;
    for (int i = 0; i < b->bi_nvec; i++) {
        if (reinterpret_cast<uintptr_t>(b->bi_vec[i].iov_base) % s != 0 || b->bi_vec[i].iov_len % s != 0)
            return false;
    }
    return true;
}

// Cuts the bio down to its first `keep` bytes.
void truncate_to(linuxif_bio *b, uint64_t keep)
{
    uint64_t sum = 0;
    int i = 0;
    for (; i < b->bi_nvec && sum < keep; i++) {
        uint64_t l = b->bi_vec[i].iov_len;
        if (sum + l > keep)
            b->bi_vec[i].iov_len = keep - sum;
        sum += b->bi_vec[i].iov_len;
    }
    b->bi_nvec = i;
    b->bi_size = sum;
}

// The descriptor a bio moves through: the direct one when it takes it.
int fd_of(const linuxif_bio *b)
{
    const linuxif_bdev *d = b->bi_bdev;
    return d->bd_dfd >= 0 && aligned(b, d->bd_sector) ? d->bd_dfd : d->bd_fd;
}

// Moves the bytes of a vector at byte position pos of the bio's device
// (the vector is consumed): 0 with *done the whole size, or an error with
// *done the bytes moved before it.
int transfer_vec(const linuxif_bio *b, int fd, off_t pos, struct iovec *vec, int nvec, int64_t *done)
{
    linuxif_bdev *d = b->bi_bdev;
    int vi = 0;
    *done = 0;
    while (vi < nvec) {
        ssize_t n = b->bi_write ? pwritev(fd, vec + vi, nvec - vi, pos) : preadv(fd, vec + vi, nvec - vi, pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EINVAL && fd == d->bd_dfd) {
            fd = d->bd_fd;      // the file system took the open but not the transfer
            continue;
        }
        if (n < 0)
            return -errno;
        if (n == 0)
            return -LINUXIF_EIO;  // past the end of the device
        *done += n;
        pos += n;
        while (n > 0 && vi < nvec) {
            size_t l = vec[vi].iov_len;
            if (static_cast<size_t>(n) >= l) {
                n -= static_cast<ssize_t>(l);
                vi++;
            } else {
                vec[vi].iov_base = static_cast<char *>(vec[vi].iov_base) + n;
                vec[vi].iov_len = l - static_cast<size_t>(n);
                n = 0;
            }
        }
    }
    return 0;
}

// Moves the bio's bytes: 0 with *done the whole size, or an error with
// *done the bytes moved before it.
int transfer(linuxif_bio *b, int64_t *done)
{
    return transfer_vec(b, fd_of(b), static_cast<off_t>(b->bi_sector * 512), b->bi_vec, b->bi_nvec, done);
}

void complete(linuxif_bio *b)
{
    int err = 0;
    int64_t done = 0;
    if (lx_fault_fire(LINUXIF_FAULT_BIO_ERROR)) {
        err = -LINUXIF_EIO;
    } else {
        if (lx_fault_fire(LINUXIF_FAULT_BIO_SHORT)) {
            uint64_t s = static_cast<uint64_t>(b->bi_bdev->bd_sector);
            truncate_to(b, (b->bi_size / 2) / s * s);
        }
        // A device has an end: what lies past it is not moved, and the
        // bio reports the bytes that fit with an error.
        uint64_t pos = b->bi_sector * 512;
        uint64_t size = b->bi_bdev->bd_size;
        bool past_end = pos + b->bi_size > size;
        if (past_end)
            truncate_to(b, pos < size ? size - pos : 0);
        err = transfer(b, &done);
        if (err == 0 && past_end)
            err = -LINUXIF_EIO;
    }
    linuxif_bio_endio_t fn = __atomic_load_n(&g_endio, __ATOMIC_ACQUIRE);
    if (fn != nullptr)
        fn(b->bi_priv, err, done);
    free(b);
}

// The most bios one transfer takes.
constexpr int kMergeMax = 64;

// Takes off the queue the bios that continue `b` on its device, before or
// after it, in its direction and through its descriptor, up to the
// device's transfer size, into group[] in disk order; returns the group's
// size. Requests of one stream reach the queue in any order when several
// threads send them, so a later bio may lie in front of the first one
// taken. A bio passed over that lies where the group could grow ends the
// search: nothing overtakes a request it overlaps. g_lock held; no fault
// point armed (a fault belongs to one bio).
int gather(linuxif_bio *b, linuxif_bio **group)
{
    group[0] = b;
    if (lx_faults_armed())
        return 1;
    const linuxif_bdev *d = b->bi_bdev;
    const int fd = fd_of(b);
    const uint64_t cap = static_cast<uint64_t>(d->bd_max_pages) * kPage;
    uint64_t start = b->bi_sector * 512;
    uint64_t end = start + b->bi_size;
    uint64_t bytes = b->bi_size;
    int vecs = b->bi_nvec;
    linuxif_bio *front[kMergeMax], *back[kMergeMax];
    int nf = 0, nb = 0;
    bool grew = true;
    while (grew && 1 + nf + nb < kMergeMax && bytes < cap) {
        grew = false;
        const uint64_t room = cap - bytes;
        const uint64_t low = start > room ? start - room : 0, reach = end + room;
        linuxif_bio **pp = &g_head;
        for (linuxif_bio *c = g_head; c != nullptr; pp = &c->bi_next, c = c->bi_next) {
            if (c->bi_bdev != d)
                continue;
            uint64_t cs = c->bi_sector * 512, ce = cs + c->bi_size;
            bool fits = c->bi_write == b->bi_write && bytes + c->bi_size <= cap && vecs + c->bi_nvec <= IOV_MAX &&
                        fd_of(c) == fd;
            bool after = fits && cs == end && ce <= d->bd_size;
            bool before = fits && ce == start && end <= d->bd_size;
            if (after || before) {
                *pp = c->bi_next;
                if (g_tail == &c->bi_next)
                    g_tail = pp;
                c->bi_next = nullptr;
                if (after) {
                    back[nb++] = c;
                    end = ce;
                } else {
                    front[nf++] = c;
                    start = cs;
                }
                bytes += c->bi_size;
                vecs += c->bi_nvec;
                grew = true;
                break;
            }
            if ((cs < reach && ce > end) || (cs < start && ce > low))
                goto done;
        }
    }
done:
    int n = 0;
    for (int i = nf - 1; i >= 0; i--)
        group[n++] = front[i];
    group[n++] = b;
    for (int i = 0; i < nb; i++)
        group[n++] = back[i];
    return n;
}

// Carries out a gathered group as one transfer. Each bio completes in
// order; after a failure, those the transfer did not cover go alone, so
// that each reports its own result.
void complete_group(linuxif_bio **group, int n)
{
    if (n == 1) {
        complete(group[0]);
        return;
    }
    int nvec = 0;
    for (int i = 0; i < n; i++)
        nvec += group[i]->bi_nvec;
    auto *vec = static_cast<struct iovec *>(malloc(sizeof(struct iovec) * static_cast<size_t>(nvec)));
    int err = -LINUXIF_ENOMEM;
    int64_t done = 0;
    if (vec != nullptr) {
        int v = 0;
        for (int i = 0; i < n; i++)
            for (int k = 0; k < group[i]->bi_nvec; k++)
                vec[v++] = group[i]->bi_vec[k];
        err = transfer_vec(group[0], fd_of(group[0]), static_cast<off_t>(group[0]->bi_sector * 512), vec, nvec,
                           &done);
        free(vec);
    }
    linuxif_bio_endio_t fn = __atomic_load_n(&g_endio, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++) {
        linuxif_bio *b = group[i];
        int64_t size = static_cast<int64_t>(b->bi_size);
        if (err != 0 && done < size) {
            complete(b);
            continue;
        }
        done -= size;
        if (fn != nullptr)
            fn(b->bi_priv, 0, size);
        free(b);
    }
}

void enter_service(InService *r, linuxif_bio *const *group, int n);
void leave_service(InService *r);

// Carries out a group in the thread that sent it.
void serve_here(linuxif_bio **group, int n)
{
    bool was = tls_serving;
    tls_serving = true;
    complete_group(group, n);
    tls_serving = was;
}

// Thread `index` serves while fewer than index + 1 threads are wanted.
void *completion_thread(void *f_index)
{
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(f_index));
    bool served = false;       // a bio was completed since the last sleep
    tls_serving = true;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        for (;;) {
            if (index >= g_threads_wanted) {
                // A wake-up meant for a serving thread is passed on.
                if (g_head != nullptr && !g_hold)
                    pthread_cond_signal(&g_cond);
                pthread_cond_wait(&g_idle, &g_lock);
            } else if (g_head != nullptr && !g_hold) {
                break;
            } else if (served) {
                served = false;
                g_spinning++;
                pthread_mutex_unlock(&g_lock);
                bool seen = spin_for_work();
                pthread_mutex_lock(&g_lock);
                g_spinning--;
                served = seen;
            } else {
                pthread_cond_wait(&g_cond, &g_lock);
            }
        }
        linuxif_bio *b = g_head;
        g_head = b->bi_next;
        if (g_head == nullptr)
            g_tail = &g_head;
        linuxif_bio *group[kMergeMax];
        int n = gather(b, group);
        __atomic_sub_fetch(&g_waiting, n, __ATOMIC_RELAXED);
        InService busy;
        enter_service(&busy, group, n);
        pthread_mutex_unlock(&g_lock);
        complete_group(group, n);
        served = true;
        pthread_mutex_lock(&g_lock);   // kept for the next look at the queue
        leave_service(&busy);
        g_queued -= n;
    }
    return nullptr;
}

} // namespace

linuxif_bio_endio_t linuxif_bio_set_endio(linuxif_bio_endio_t fn)
{
    return __atomic_exchange_n(&g_endio, fn, __ATOMIC_ACQ_REL);
}

int linuxif_max_pages(linuxif_bdev *bdev) { return bdev->bd_max_pages; }

linuxif_bio *linuxif_bio_alloc(int pages, linuxif_bdev *bdev, uint64_t sector, void *priv)
{
    if (bdev == nullptr || pages < 1 || pages > bdev->bd_max_pages || lx_fault_fire(LINUXIF_FAULT_BIO_ALLOC))
        return nullptr;
    size_t sz = sizeof(linuxif_bio) + sizeof(struct iovec) * static_cast<size_t>(pages - 1);
    linuxif_bio *b = static_cast<linuxif_bio *>(calloc(1, sz));
    if (b == nullptr)
        return nullptr;
    b->bi_bdev = bdev;
    b->bi_sector = sector;
    b->bi_priv = priv;
    b->bi_maxvec = pages;
    return b;
}

uint32_t linuxif_bio_add_page(linuxif_bio *bio, void *page, uint32_t len, uint32_t off)
{
    if (bio->bi_npages >= bio->bi_maxvec || len == 0 || off >= kPage || len > kPage - off)
        return 0;
    char *at = static_cast<char *>(page) + off;
    bio->bi_npages++;
    bio->bi_size += len;
    // Pieces that follow each other in memory move as one vector, as a
    // device's scatter list would merge them.
    if (bio->bi_nvec > 0) {
        struct iovec *last = &bio->bi_vec[bio->bi_nvec - 1];
        if (static_cast<char *>(last->iov_base) + last->iov_len == at) {
            last->iov_len += len;
            return len;
        }
    }
    bio->bi_vec[bio->bi_nvec].iov_base = at;
    bio->bi_vec[bio->bi_nvec].iov_len = len;
    bio->bi_nvec++;
    return len;
}

void linuxif_bio_set_sync(linuxif_bio *bio) { bio->bi_sync = 1; }

namespace {

// Starts the wanted completion threads; false when there is none to
// complete on. g_lock held.
bool have_threads()
{
    while (g_threads < g_threads_wanted) {
        pthread_t t;
        if (pthread_create(&t, nullptr, completion_thread, reinterpret_cast<void *>(intptr_t{g_threads})) != 0)
            break;
        pthread_detach(t);
        g_threads++;
    }
    return g_threads > 0;
}

// Ends a bio that has no thread to complete on, as a device would.
void fail_unserved(linuxif_bio *bio)
{
    linuxif_bio_endio_t fn = __atomic_load_n(&g_endio, __ATOMIC_ACQUIRE);
    if (fn != nullptr)
        fn(bio->bi_priv, -LINUXIF_EIO, 0);
    free(bio);
}

// Appends a chain of n bios to the queue and wakes the threads it needs;
// g_lock held.
void enqueue_chain(linuxif_bio *head, linuxif_bio **tail, int n)
{
    *g_tail = head;
    g_tail = tail;
    g_queued += n;
    // A spinning thread takes the bios without a wake-up.
    if (__atomic_add_fetch(&g_waiting, n, __ATOMIC_RELEASE) > g_spinning)
        pthread_cond_signal(&g_cond);
}

// Whether b overlaps the disk range [start, end) of device d.
bool overlaps(const linuxif_bio *b, const linuxif_bdev *d, uint64_t start, uint64_t end)
{
    uint64_t bs = b->bi_sector * 512;
    return b->bi_bdev == d && bs < end && bs + b->bi_size > start;
}

// Notes the sectors of a transfer of n bios (contiguous, in disk order) in
// service until leave_service; g_lock held.
void enter_service(InService *r, linuxif_bio *const *group, int n)
{
    r->dev = group[0]->bi_bdev;
    r->start = group[0]->bi_sector * 512;
    r->end = r->start;
    for (int i = 0; i < n; i++)
        r->end += group[i]->bi_size;
    r->next = g_in_service;
    g_in_service = r;
}

void leave_service(InService *r)
{
    InService **pp = &g_in_service;
    while (*pp != r)
        pp = &(*pp)->next;
    *pp = r->next;
}

// Whether a bio queued or in service lies over the bio's sectors; g_lock
// held.
bool busy_over(const linuxif_bio *b)
{
    const uint64_t start = b->bi_sector * 512, end = start + b->bi_size;
    for (const linuxif_bio *q = g_head; q != nullptr; q = q->bi_next)
        if (overlaps(q, b->bi_bdev, start, end))
            return true;
    for (const InService *r = g_in_service; r != nullptr; r = r->next)
        if (r->dev == b->bi_bdev && r->start < end && r->end > start)
            return true;
    return false;
}

// Hands the plug's bios to the device. With `serve`, while the device is
// idle and every bio of the plug is one its submitter waits for (so may
// complete in this thread), the first group is carried out here; the bios
// queued before the first one that overlaps the group go to the device
// threads meanwhile, and that one and those after it wait for the group,
// so that none overtakes a bio sent before it.
void flush_plug(linuxif_blk_plug *plug, bool serve)
{
    linuxif_bio *head = plug->pl_head;
    int n = plug->pl_count;
    bool sync = plug->pl_sync == n;
    linuxif_bio **tail = plug->pl_tail;
    plug->pl_head = nullptr;
    plug->pl_tail = &plug->pl_head;
    plug->pl_count = 0;
    plug->pl_sync = 0;
    while (head != nullptr) {
        pthread_mutex_lock(&g_lock);
        if (!have_threads()) {
            pthread_mutex_unlock(&g_lock);
            while (head != nullptr) {
                linuxif_bio *next = head->bi_next;
                fail_unserved(head);
                head = next;
            }
            return;
        }
        if (!serve || !sync || g_queued != 0 || g_hold) {
            enqueue_chain(head, tail, n);
            pthread_mutex_unlock(&g_lock);
            return;
        }
        // The queue is empty: the others go in to be gathered from.
        linuxif_bio *first = head;
        g_head = first->bi_next;
        g_tail = g_head != nullptr ? tail : &g_head;
        first->bi_next = nullptr;
        linuxif_bio *group[kMergeMax];
        int k = gather(first, group);
        uint64_t gs = group[0]->bi_sector * 512, ge = gs;
        for (int i = 0; i < k; i++)
            ge += group[i]->bi_size;
        // What the queue holds now is the rest of this plug: it is cut at
        // the first bio over the group's sectors.
        linuxif_bio **cut = &g_head;
        int before = 0;
        while (*cut != nullptr && !overlaps(*cut, first->bi_bdev, gs, ge)) {
            cut = &(*cut)->bi_next;
            before++;
        }
        head = *cut;
        if (head != nullptr) {
            tail = g_tail;
            *cut = nullptr;
            g_tail = cut;
        }
        n -= k + before;
        g_queued += k + before;
        if (before > 0 && __atomic_add_fetch(&g_waiting, before, __ATOMIC_RELEASE) > g_spinning)
            pthread_cond_signal(&g_cond);
        InService busy;
        enter_service(&busy, group, k);
        pthread_mutex_unlock(&g_lock);
        __atomic_add_fetch(&g_inline, k, __ATOMIC_RELAXED);
        serve_here(group, k);
        pthread_mutex_lock(&g_lock);
        leave_service(&busy);
        g_queued -= k;
        pthread_mutex_unlock(&g_lock);
    }
}

} // namespace

void linuxif_blk_start_plug(linuxif_blk_plug *plug)
{
    plug->pl_head = nullptr;
    plug->pl_tail = &plug->pl_head;
    plug->pl_count = 0;
    plug->pl_sync = 0;
    // A plug inside another adds to the outer one, as the block layer does.
    if (tls_plug == nullptr)
        tls_plug = plug;
}

void linuxif_blk_finish_plug(linuxif_blk_plug *plug)
{
    if (tls_plug != plug)
        return;
    tls_plug = nullptr;
    flush_plug(plug, true);
}

void lx_bio_flush_plug(void)
{
    linuxif_blk_plug *plug = tls_plug;
    if (plug != nullptr && plug->pl_head != nullptr)
        flush_plug(plug, false);
}

void linuxif_submit_bio(int direction, linuxif_bio *bio)
{
    bio->bi_write = direction != 0;
    bio->bi_next = nullptr;
    linuxif_blk_plug *plug = tls_plug;
    if (plug != nullptr) {
        *plug->pl_tail = bio;
        plug->pl_tail = &bio->bi_next;
        plug->pl_count++;
        if (bio->bi_sync)
            plug->pl_sync++;
        return;
    }
    if (bio->bi_sync)
        linuxif_might_sleep("linuxif_submit_bio of a sync bio");
    pthread_mutex_lock(&g_lock);
    if (!have_threads()) {
        pthread_mutex_unlock(&g_lock);
        fail_unserved(bio);
        return;
    }
    if (bio->bi_sync && !g_hold && !tls_serving && !busy_over(bio)) {
        // Nothing ahead of it over its sectors: served here. Counted and
        // noted as in service, so that a sync bio sent meanwhile over the
        // same sectors goes to the device thread instead.
        g_queued++;
        InService busy;
        enter_service(&busy, &bio, 1);
        pthread_mutex_unlock(&g_lock);
        __atomic_add_fetch(&g_inline, 1, __ATOMIC_RELAXED);
        serve_here(&bio, 1);
        pthread_mutex_lock(&g_lock);
        leave_service(&busy);
        g_queued--;
        pthread_mutex_unlock(&g_lock);
        return;
    }
    enqueue_chain(bio, &bio->bi_next, 1);
    pthread_mutex_unlock(&g_lock);
}

void linuxif_run_blk_queue(linuxif_bdev *) {}

void linuxif_test_bio_hold(int on)
{
    pthread_mutex_lock(&g_lock);
    __atomic_store_n(&g_hold, on != 0, __ATOMIC_RELAXED);
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
}

void linuxif_test_set_bio_threads(int n)
{
    pthread_mutex_lock(&g_lock);
    g_threads_wanted = n < 1 ? 1 : (n > 16 ? 16 : n);
    pthread_cond_broadcast(&g_cond);
    pthread_cond_broadcast(&g_idle);
    pthread_mutex_unlock(&g_lock);
}

int linuxif_test_bio_queued(void)
{
    pthread_mutex_lock(&g_lock);
    int n = g_queued;
    pthread_mutex_unlock(&g_lock);
    return n;
}

int linuxif_test_bio_inline(void) { return __atomic_load_n(&g_inline, __ATOMIC_RELAXED); }
