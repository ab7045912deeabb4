// The kernel interface layer, user-space build.
//
// The kernel client reaches its platform only through these operations. This
// build runs the client inside an ordinary process: a kernel thread is a POSIX
// thread with a task context, a spin lock is a pthread mutex, time comes from
// an injectable clock, and panic and node reset are hooks that stop the
// program (never the machine). Each operation states the contract the client
// relies on; tests steer the layer through the linuxif_test_* controls.
//
// Memory the client allocates here is freed by the client; memory of the
// layer stays with the layer.
#pragma once
#include <pthread.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include "client/linuxif/linuxif_errno.h"

// ---------------------------------------------------------------------------
// Layout check. The client compiles the sizes of the layer types it embeds
// into zrfs_linuxif_size_table and the interface name/version into
// zrfs_linuxif_table; the layer compares them with its own at start. Here
// both sides come from one header, so they agree by construction; the check
// stays so a stale client object is refused rather than run.
enum { LINUXIF_VERSION = 1 };
struct linuxif_table_entry_t {
    const char *lt_name;    // NULL ends the table
    uint32_t lt_value;
};
// Entry 0 is the number of sizes that follow.
enum {
    LINUXIF_SZ_COUNT = 0,
    LINUXIF_SZ_SPINLOCK,
    LINUXIF_SZ_MUTEX,
    LINUXIF_SZ_WAITQ,
    LINUXIF_SZ_WAITENTRY,
    LINUXIF_SZ_TIMER,
    LINUXIF_SZ_TIMEVAL,
    LINUXIF_SZ_NSIZES
};
// The size table in LINUXIF_SZ_* order, as each side compiles it (the types
// are declared further down; expand it only after this header).
#define LINUXIF_SIZE_TABLE_INIT                                                                  \
    {                                                                                            \
        LINUXIF_SZ_NSIZES - 1, sizeof(linuxif_spinlock_t), sizeof(linuxif_mutex_t),              \
            sizeof(linuxif_waitq_t), sizeof(linuxif_wait_entry_t), sizeof(linuxif_timer_t),      \
            sizeof(linuxif_timeval_t),                                                           \
    }
// 0 when the tables match the layer; non-zero otherwise.
[[nodiscard]] int linuxif_verify(const linuxif_table_entry_t *table, const uint32_t *size_table);

// ---------------------------------------------------------------------------
// Spin locks. A contender spins (some tens of microseconds, as a kernel spin
// lock's holder lets go soon) and then naps between further tries, so a
// holder that is preempted does not make the others burn the processor. A
// wake-up between a waiter's test and its sleep is never lost (see the wait
// queues). The "interrupt state" is only counted: the layer has no
// interrupts.
struct linuxif_spinlock_t {
    int sl_word;            // 0 free, 1 held, 2 held with a sleeper; atomic
};
typedef unsigned long linuxif_irqflags_t;
#define LINUXIF_SPINLOCK_INITIALIZER { 0 }

void linuxif_spinlock_init(linuxif_spinlock_t *lock);
void linuxif_spinlock_destroy(linuxif_spinlock_t *lock);
void linuxif_spinlock(linuxif_spinlock_t *lock);
void linuxif_spinunlock(linuxif_spinlock_t *lock);
void linuxif_spinlock_irqsave(linuxif_spinlock_t *lock, linuxif_irqflags_t *flags);
void linuxif_spinunlock_irqrestore(linuxif_spinlock_t *lock, linuxif_irqflags_t flags);
// Takes the lock only if it is free at once: non-zero when taken (release
// it with linuxif_spinunlock_irqrestore), 0 when another holds it.
int linuxif_spintrylock_irqsave(linuxif_spinlock_t *lock, linuxif_irqflags_t *flags);

// Per-CPU statistic counters: a hot path adds to its own slot without a
// shared atomic step; the value is the sum of the slots. Here a slot
// belongs to one thread at a time (threads beyond the slots share slot 0,
// added to atomically). All zero is a counter at 0.
#define LINUXIF_PCPU_SLOTS 64
typedef struct linuxif_pcpu_counter {
    struct {
        uint64_t ps_value;
        uint64_t ps_pad[7];    // one cache line per slot
    } pc_slot[LINUXIF_PCPU_SLOTS];
} linuxif_pcpu_counter_t;
void linuxif_pcpu_add(linuxif_pcpu_counter_t *c, uint64_t n);
uint64_t linuxif_pcpu_sum(const linuxif_pcpu_counter_t *c);

// Sleeping mutexes.
struct linuxif_mutex_t {
    pthread_mutex_t m_mutex;
};
#define LINUXIF_MUTEX_INITIALIZER { PTHREAD_MUTEX_INITIALIZER }
void linuxif_mutex_init(linuxif_mutex_t *m);
void linuxif_mutex_destroy(linuxif_mutex_t *m);
void linuxif_mutex_lock(linuxif_mutex_t *m);
void linuxif_mutex_unlock(linuxif_mutex_t *m);
// The one mutex the zone back end holds around its retry sleeps.
void linuxif_lock_ossleep_mutex(void);
void linuxif_unlock_ossleep_mutex(void);

// ---------------------------------------------------------------------------
// Tasks. One POSIX thread per kernel thread. Threads the layer did not start
// (the test's own) get a context on first use.
struct linuxif_task;

enum { LINUXIF_TASK_RUNNING = 0, LINUXIF_TASK_INTERRUPTIBLE = 1, LINUXIF_TASK_UNINTERRUPTIBLE = 2 };

// The calling thread's task; never NULL.
linuxif_task *linuxif_current(void);
int32_t linuxif_get_pid(void);       // thread id
int32_t linuxif_get_tgid(void);      // process id
uint32_t linuxif_get_fsuid(void);
uint32_t linuxif_get_fsgid(void);
// Non-zero when gid is among the current task's supplementary groups.
int linuxif_check_gid(uint32_t gid);
// Copies the current task's name (at most len-1 characters) with a NUL.
void linuxif_get_procname(char *buf, int len);
int linuxif_smp_processor_id(void);
int linuxif_smp_num_cpus(void);

// Starts fn(arg) on a new thread named name (15 characters kept); returns the
// new thread's id (> 0), or a value <= 0 on failure. flags must be 0.
int linuxif_kernel_thread(int (*fn)(void *), void *arg, int flags, const char *name);
// Turns the calling kernel thread into a daemon named name (15 characters kept).
void linuxif_set_dmon_fields(const char *name);
// Size of a kernel thread's stack area: a power of two, and each layer thread's
// stack is aligned to it, so (sp & ~(size-1)) is the bottom of the stack.
size_t linuxif_get_thread_size(void);
// Bytes of the calling thread's stack in use (only meaningful on layer threads).
size_t linuxif_stack_used(void);

// Non-zero when a signal that is not blocked is pending for the current
// task (see linuxif_sigintr).
int linuxif_signal_pending(void);
// One step of a busy wait: tells the processor that the thread spins.
inline void linuxif_cpu_relax(void) { __builtin_ia32_pause(); }
// Lets another runnable thread have the processor (a busy wait that has
// lasted a while: the thread it waits for may be the one not running).
void linuxif_cond_resched(void);

// ---------------------------------------------------------------------------
// Wait queues. A waiter registers an entry (on its own stack), sets its task
// state, and sleeps in linuxif_schedule_timeout. linuxif_wake_up puts the
// oldest registered task not yet woken back to running, linuxif_wake_up_all
// every registered task. A wake-up between registering and sleeping is never
// lost because the state change is what the sleep tests; a waiter that a
// single wake-up chose but that leaves linuxif_sleepwait interrupted or timed
// out passes the wake-up on to the next waiter.
struct linuxif_wait_entry_t {
    linuxif_task *we_task;
    linuxif_wait_entry_t *we_next;
    linuxif_wait_entry_t *we_prev;
    int we_woken;           // chosen by a wake-up (under wq_lock)
};
struct linuxif_waitq_t {
    linuxif_spinlock_t wq_lock;
    linuxif_wait_entry_t *wq_head;  // oldest first
    linuxif_wait_entry_t *wq_tail;
};
#define LINUXIF_WAITQ_INITIALIZER { LINUXIF_SPINLOCK_INITIALIZER, nullptr, nullptr }
void linuxif_init_waitqueue_head(linuxif_waitq_t *wq);
void linuxif_destroy_waitqueue_head(linuxif_waitq_t *wq);
void linuxif_add_wait_queue(linuxif_waitq_t *wq, linuxif_wait_entry_t *entry);
void linuxif_remove_wait_queue(linuxif_waitq_t *wq, linuxif_wait_entry_t *entry);
void linuxif_wake_up(linuxif_waitq_t *wq);
void linuxif_wake_up_all(linuxif_waitq_t *wq);
// Non-zero when a waiter is registered. Exact under the lock the waiters
// register under (the caller's lock of linuxif_sleepwait).
int linuxif_waitqueue_active(linuxif_waitq_t *wq);
void linuxif_set_current_state(int state);
// Sleeps at most usecs microseconds of layer time unless the task's state is
// already running; an interruptible sleep also ends on a pending signal that
// is not blocked.
// Returns the microseconds left, 0 when the time ran out. usecs 0 means
// without limit (then the result is 1 when woken early). Leaves the state
// running.
uint64_t linuxif_schedule_timeout(uint64_t usecs);
void linuxif_schedule(void);

// Waits on wq with the spin lock held on entry and on return; the lock is
// released for the sleep. Returns 0 when woken, LINUXIF_EINTR (4) when an
// interruptible wait saw a signal, LINUXIF_ETIME (62) when a timed wait ran
// out. flags is the saved interrupt state of the caller's lock.
int linuxif_sleepwait(linuxif_waitq_t *wq, int interruptible, int timed, uint64_t usecs,
                      linuxif_spinlock_t *lock, linuxif_irqflags_t flags);
// The same for a wait whose wake-up is usually imminent (the answer to work
// just handed to another running thread): the task watches its state for
// about as long as a wake-up takes before it sleeps, so a wake-up meanwhile
// costs neither side a system call.
int linuxif_sleepwait_brief(linuxif_waitq_t *wq, int interruptible, int timed, uint64_t usecs,
                            linuxif_spinlock_t *lock, linuxif_irqflags_t flags);

// Debug check for operations that may sleep: a timer callback must not.
void linuxif_might_sleep(const char *what);

// ---------------------------------------------------------------------------
// Timers. One timer thread runs every callback; callbacks must not sleep.
struct linuxif_timer_t {
    void (*t_fn)(unsigned long);
    unsigned long t_data;
    uint64_t t_expires;           // layer monotonic microseconds
    int t_pending;
    linuxif_timer_t *t_next;
};
void linuxif_init_timer(linuxif_timer_t *t, void (*fn)(unsigned long), unsigned long data);
// Arms the timer usecs from now (re-arms a pending one).
void linuxif_add_timer(linuxif_timer_t *t, uint64_t usecs);
// Disarms; returns 1 when it was pending. Waits for a running callback of
// this timer to finish unless called from the timer thread itself.
int linuxif_del_timer(linuxif_timer_t *t);
// Disarms without waiting for a running callback, so it may be called under
// a lock the callback takes; returns 1 when it was pending. A callback
// already running may still arm the timer again.
int linuxif_del_timer_async(linuxif_timer_t *t);

// ---------------------------------------------------------------------------
// Memory. The mask is the kernel's allocation mask: bit LINUXIF_GFP_WAIT set
// means the request may sleep. 0x220 (atomic, no warning) and 0x2D0 (normal,
// no warning) are the two the client uses.
enum { LINUXIF_GFP_WAIT = 0x10, LINUXIF_GFP_ATOMIC_NOWARN = 0x220, LINUXIF_GFP_KERNEL_NOWARN = 0x2D0 };
struct linuxif_kmem_cache;
// NULL on failure.
linuxif_kmem_cache *linuxif_kmem_cache_create(const char *name, size_t size, size_t align,
                                              unsigned long flags);
void *linuxif_kmem_cache_alloc(linuxif_kmem_cache *cache, unsigned mask);
void linuxif_kmem_cache_free(linuxif_kmem_cache *cache, void *obj);
// Non-zero when objects were still allocated (they are then leaked, as the
// kernel does).
int linuxif_kmem_cache_destroy(linuxif_kmem_cache *cache);
void *linuxif_kmalloc(size_t size, unsigned mask);
void linuxif_kfree(const void *p);
// Page-aligned blocks; freed with the size they were taken with.
void *linuxif_get_pages(size_t size, unsigned mask);
void linuxif_free_pages(void *p, size_t size);
// Virtually contiguous memory of any size; NULL on failure.
void *linuxif_vmalloc(size_t size);
void linuxif_vfree(void *p);

// User copies: 0 on success, non-zero when the user address faults. A
// thread acting for a caller of a mount host (below) copies to and from
// that caller's process.
int linuxif_copy_to_user(void *to, const void *from, size_t len);
int linuxif_copy_from_user(void *to, const void *from, size_t len);
// Copies len bytes between a kernel buffer and memory at addr (to_kbuf: into
// the buffer; user: addr is the caller's, else kernel memory); the bytes
// copied before the first fault.
size_t linuxif_buf_copy(void *kbuf, void *addr, size_t len, int to_kbuf, int user);

// Mount hosts. A host thread serving a request that another process made
// takes on that caller for the request: its identity (the client's
// permission checks, session types and per-process switches see the caller,
// as in a kernel) and its memory (user addresses are the caller's).
struct linuxif_caller_t {
    int32_t pid;            // the calling thread
    int32_t tgid;           // its process
    uint32_t fsuid;
    uint32_t fsgid;
    int ngroups;            // supplementary groups, at most 32 kept
    uint32_t groups[32];
    char comm[16];
    int32_t session;
};
// Fills the caller record of thread `pid` from /proc: process, groups, name
// and session; fsuid/fsgid are what the host was told for the request.
// 0, or a negative errno (-ESRCH when the thread is gone).
int linuxif_host_read_caller(int32_t pid, uint32_t fsuid, uint32_t fsgid, linuxif_caller_t *c);
// The calling thread acts for c until linuxif_host_leave, which gives the
// thread its own identity back. Calls do not nest.
void linuxif_host_enter(const linuxif_caller_t *c);
// The same, with the user addresses in this process: the host holds what
// the request carries in buffers of its own (a request that came through
// FUSE).
void linuxif_host_enter_local(const linuxif_caller_t *c);
// The same for thread pid of a caller known by its ids alone: its process,
// groups, name and session are read from /proc when first asked for during
// the request (most requests ask for none), so they are as fresh as at entry.
// A caller gone by then keeps its ids only (its process: pid).
void linuxif_host_enter_unread(int32_t pid, uint32_t fsuid, uint32_t fsgid);
void linuxif_host_leave(void);
// The caller that task t acts for is gone: its waits end as a dying
// process's do (the fatal signal). Leaving clears it again.
void linuxif_host_interrupt(linuxif_task *t);
// The caller was sent a signal that does not end it (an ordinary signal):
// the waits a signal may end end, those that only the fatal signal ends go
// on. Leaving clears it again.
void linuxif_host_signal(linuxif_task *t);
// Drops the signals raised for the current thread's callers: one may come
// after the thread has left its caller's request.
void linuxif_host_clear_signals(void);

// ---------------------------------------------------------------------------
// Time.
struct linuxif_timeval_t {
    int64_t tv_sec;
    int64_t tv_usec;
};
void linuxif_do_gettimeofday(linuxif_timeval_t *tv);   // wall clock
uint64_t linuxif_monotonic_us(void);                   // monotonic, from layer start
uint64_t linuxif_getnanotime(void);                    // the same in nanoseconds (microsecond steps)
// Wall clock seconds; in real time from a coarse clock, so it may be up to
// one scheduler tick (a few milliseconds) behind linuxif_do_gettimeofday.
uint32_t linuxif_get_seconds(void);
// len bytes from the system's random source (the kernel's get_random_bytes):
// 0, or -5 (I/O error) when the source fails.
int linuxif_get_random_bytes(void *buf, size_t len);

// ---------------------------------------------------------------------------
// Kernel log, terminal, panic and reset.
void linuxif_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void linuxif_tty_write(const char *text);
[[noreturn]] void linuxif_panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Resets the node at once: never returns, never waits for file systems.
[[noreturn]] void linuxif_reset(void);

// ---------------------------------------------------------------------------
// String and memory operations, as in C.
void *linuxif_memcpy(void *to, const void *from, size_t n);
void *linuxif_memmove(void *to, const void *from, size_t n);
void *linuxif_memset(void *p, int c, size_t n);
size_t linuxif_strlen(const char *s);
char *linuxif_strcpy(char *to, const char *from);
// Copies at most n bytes; pads with NUL; like strncpy, may leave no NUL.
char *linuxif_strncpy(char *to, const char *from, size_t n);
int linuxif_strcmp(const char *a, const char *b);
int linuxif_strncmp(const char *a, const char *b, size_t n);
char *linuxif_strrchr(const char *s, int c);
// Bounded formatting (the client never formats without a bound).
int linuxif_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int linuxif_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

// ---------------------------------------------------------------------------
// Credentials, process facts and signal masks of the current task.

// Session id of the calling process.
int32_t linuxif_get_session(void);
// The task's file-size limit in bytes; UINT64_MAX when there is none.
uint64_t linuxif_get_rfs_limit(void);

// Capability overrides of the mode bits, as the kernel grants them to the
// current task for inode ip: with the override capability read and write are
// granted, execute only when ip is a directory or has some execute bit; with
// the read-and-search capability read is granted, and execute on a directory.
// Non-zero when every requested access (each argument non-zero to request)
// is granted.
struct linuxif_inode;
int linuxif_cap_permitted(linuxif_inode *ip, int read, int write, int execute);
enum { LINUXIF_CAP_DAC_OVERRIDE = 0x1, LINUXIF_CAP_DAC_READ_SEARCH = 0x2 };

// Signal masks. A task has ordinary signals and the fatal one; a blocked
// signal stays pending and linuxif_signal_pending does not report it.
// linuxif_sigintr blocks every signal but the fatal one (interruptible 1) or
// every signal (0) and saves the previous mask in *saved; linuxif_sigunintr
// restores a saved mask.
struct linuxif_sigset_t {
    uint32_t ss_blocked;
};
void linuxif_sigintr(linuxif_sigset_t *saved, int interruptible);
void linuxif_sigunintr(const linuxif_sigset_t *saved);
// Blocks every signal of the current task for good (a kernel thread that
// must not be interrupted).
void linuxif_block_sig(void);

// The kernel's description of a caller's buffers for one read or write.
// The client only reads it.
struct linuxif_iovec_t {
    void *iov_base;
    uint64_t iov_len;
};
enum { LINUXIF_UIO_USERSPACE = 0, LINUXIF_UIO_SYSSPACE = 1 };
struct linuxif_uio_t {
    const linuxif_iovec_t *uio_iov;
    int uio_iovcnt;
    int uio_segflg;           // LINUXIF_UIO_*
    int uio_rw;               // 0 read, 1 write
    uint64_t uio_offset;
    int64_t uio_resid;        // bytes the request moves (may end inside a vector)
};

// Memory ordering between a publisher and readers that take no lock.
void linuxif_read_barrier(void);
void linuxif_write_barrier(void);

// ---------------------------------------------------------------------------
// Super blocks, inodes and directory entries.
//
// A super block keeps one inode per number; the file system hooks in through
// linuxif_super_ops_t. An inode carries one reference per holder
// (linuxif_iget, linuxif_igrab, each directory entry); when the last one goes
// the inode is evicted at once: so_put_inode runs first (count still 1), then
// so_delete_inode (when set) or else linuxif_clear_inode, then the inode is
// freed with whatever pages it still has. The file system's delete hook must
// call linuxif_clear_inode (the layer calls it after the hook when it did
// not). Hooks may call back into the layer, but not release references of
// the inode being evicted. Dropping a reference nobody holds panics.
struct linuxif_super_block;
struct linuxif_dentry;

struct linuxif_super_ops_t {
    // Find-or-create of linuxif_iget: compare says whether an existing inode
    // of the number belongs to desc (it runs under the layer's inode-table
    // lock and must not sleep; without it every inode of the number
    // matches); set claims a new inode for desc (0, or a negative error that
    // abandons it; also under the lock); fill completes it outside the lock
    // (a failed fill makes the inode bad). Other lookups of the same number
    // wait until fill has returned, and wait for an inode of the number that
    // is being evicted to be gone, before any compare. Neither set nor fill
    // may look up their own number.
    int (*so_compare)(linuxif_inode *ip, void *desc);
    int (*so_set)(linuxif_inode *ip, void *desc);
    void (*so_fill)(linuxif_inode *ip, void *desc);
    void (*so_put_inode)(linuxif_inode *ip);            // optional
    void (*so_delete_inode)(linuxif_inode *ip);         // optional
    void (*so_clear_inode)(linuxif_inode *ip);          // optional
    // Writes one dirty page back; 0 or a negative error (the page then stays
    // dirty). Optional: without it write-back only marks pages clean.
    int (*so_writepage)(linuxif_inode *ip, uint64_t index, const void *page);
    // A directory entry lets go of its inode: the hook then owns that
    // reference (optional: without it the reference is dropped at once).
    void (*so_d_iput)(linuxif_dentry *d, linuxif_inode *ip);
};

// A file-system type as the mount path calls it. fill_super gets a fresh
// super block (no record, no operations) and the mount data; it installs
// both with linuxif_setup_superblock and the root with linuxif_set_s_params,
// and answers 0 or a negative error after undoing its own part.
// umount_begin (optional) runs when an unmount starts, put_super after the
// root entry went.
struct linuxif_fs_ops_t;
struct linuxif_fs_type_t {
    int (*ft_fill_super)(linuxif_super_block *sb, void *data, int silent);
    void (*ft_umount_begin)(linuxif_super_block *sb);
    void (*ft_put_super)(linuxif_super_block *sb);
    const linuxif_super_ops_t *ft_super_ops;
    // The entry points of the file system's inodes, files, names and
    // handles (optional: a mount without them serves no host calls).
    const linuxif_fs_ops_t *ft_ops = nullptr;
};
enum { LINUXIF_MS_RDONLY = 0x1, LINUXIF_MS_NOATIME = 0x400, LINUXIF_MS_NODIRATIME = 0x800 };
// mount(2): 0 with *sbp, or fill_super's negative error (nothing is left).
int linuxif_mount(const linuxif_fs_type_t *ft, uint32_t dev, uint32_t flags, void *data,
                  linuxif_super_block **sbp);
// umount(2): -EBUSY (nothing done) while the root entry has other users;
// else umount_begin, the root entry dropped, put_super, the super block
// freed; -EBUSY when inodes outlived put_super (they and the super block
// then stay, as the kernel leaves them).
int linuxif_umount(linuxif_super_block *sb);
// Installs the record and the type's operations; asks for read-only,
// noatime, nodiratime. Non-zero when the super block is read-only.
int linuxif_setup_superblock(linuxif_super_block *sb, void *fsdata, int read_only, int noatime, int nodiratime);
void linuxif_set_superblock_generic_sbp(linuxif_super_block *sb, void *p);
// Block size, largest file, and the root entry, which takes over the
// caller's reference on root. Non-zero when the entry cannot be made.
int linuxif_set_s_params(linuxif_super_block *sb, linuxif_inode *root, uint32_t blocksize, uint64_t maxbytes);
// Forgets the root entry; its inode reference goes back to the caller.
void linuxif_clear_s_root(linuxif_super_block *sb);
linuxif_dentry *linuxif_get_s_root(linuxif_super_block *sb);
uint32_t linuxif_get_s_dev(linuxif_super_block *sb);
uint32_t linuxif_get_s_flags(linuxif_super_block *sb);
uint32_t linuxif_get_s_blocksize(linuxif_super_block *sb);
uint32_t linuxif_get_s_blocksize_bits(linuxif_super_block *sb);
// The kernel's statfs record (120 bytes).
struct linuxif_kstatfs {
    int64_t f_type;
    int64_t f_bsize;
    uint64_t f_blocks;
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_files;
    uint64_t f_ffree;
    int32_t f_fsid[2];
    int64_t f_namelen;
    int64_t f_frsize;
    int64_t f_flags;
    int64_t f_spare[4];
};
// The big kernel lock (none here: both do nothing).
void linuxif_lock_kernel(void);
void linuxif_unlock_kernel(void);

// NULL on memory shortage. fsdata is the file system's record of the mount.
linuxif_super_block *linuxif_sb_create(const linuxif_super_ops_t *ops, void *fsdata);
// Non-zero (and nothing freed) while inodes of the super block are alive.
int linuxif_sb_destroy(linuxif_super_block *sb);
void *linuxif_get_superblock_generic_sbp(linuxif_super_block *sb);
linuxif_super_block *linuxif_get_i_sb(linuxif_inode *ip);

// Find or create the inode `ino` (see so_compare/so_set/so_fill); returns it
// with one reference taken, or NULL on memory shortage or a refused set.
linuxif_inode *linuxif_iget(linuxif_super_block *sb, uint64_t ino, void *desc);
// Takes one more reference; NULL when the inode is being evicted.
linuxif_inode *linuxif_igrab(linuxif_inode *ip);
// Drops one reference (the last evicts the inode, see above).
void linuxif_iput_real(linuxif_inode *ip);
int linuxif_is_bad_inode(linuxif_inode *ip);
void linuxif_make_bad_inode(linuxif_inode *ip);
// Runs so_clear_inode once and marks the inode cleared.
void linuxif_clear_inode(linuxif_inode *ip);

// Inode fields. The file system's private pointer is NULL on a new inode.
void *linuxif_get_inode_generic_ip(linuxif_inode *ip);
void linuxif_set_inode_generic_ip(linuxif_inode *ip, void *p);
int linuxif_get_i_count(linuxif_inode *ip);
// Data-management path resolution: looks up the caller's path (a final
// symbolic link followed when f_follow is set) and has the file system fill
// the handle fields of its path-to-handle record from the node the path
// names (the builder it installed gets the inode's private pointer). 0 or a
// negative errno; -EINVAL for an inode of no file system of this client.
typedef int (*linuxif_handle_builder_t)(void *fs_private, uint8_t *rec);
void linuxif_set_handle_builder(linuxif_handle_builder_t f_builder);
int linuxif_user_path_get_handle(const char *path, int follow, uint8_t *rec);
// The path lookup it uses, with one reference on the inode found: paths
// are resolved in the calling process's view (its root, current directory
// and identity), which only a mount host knows: it installs the resolver.
// Without one every path is -ENOENT; a path that names no inode of this
// client is -EINVAL.
typedef int (*linuxif_path_resolver_t)(const char *path, int follow, linuxif_inode **ipp);
// Returns the resolver installed before.
linuxif_path_resolver_t linuxif_set_path_resolver(linuxif_path_resolver_t f_resolver);
int linuxif_path_lookup(const char *path, int follow, linuxif_inode **ipp);
uint64_t linuxif_get_i_ino(linuxif_inode *ip);
void linuxif_set_inum(linuxif_inode *ip, uint64_t ino);   // the number reported to applications
uint32_t linuxif_get_i_mode(linuxif_inode *ip);
void linuxif_set_i_mode(linuxif_inode *ip, uint32_t mode);
// Installs the operations for the file type of `mode` and sets the mode;
// flags and affinity select variants of the operations. A character or
// block device's affinity is its device number, as the kernel's special
// inodes take it.
void linuxif_set_inode_ops(linuxif_inode *ip, uint32_t mode, uint32_t flags, uint64_t affinity);
uint32_t linuxif_get_i_blksize(linuxif_inode *ip);
void linuxif_set_i_blksize(linuxif_inode *ip, uint32_t blksize);
uint32_t linuxif_get_i_nlink(linuxif_inode *ip);
void linuxif_set_i_nlink(linuxif_inode *ip, uint32_t nlink);
uint32_t linuxif_get_i_uid(linuxif_inode *ip);
void linuxif_set_i_uid(linuxif_inode *ip, uint32_t uid);
uint32_t linuxif_get_i_gid(linuxif_inode *ip);
void linuxif_set_i_gid(linuxif_inode *ip, uint32_t gid);
uint64_t linuxif_get_i_size(linuxif_inode *ip);
void linuxif_set_i_size(linuxif_inode *ip, uint64_t size);
struct linuxif_timespec_t {
    int64_t tv_sec;
    int64_t tv_nsec;
};
void linuxif_get_i_atime(linuxif_inode *ip, linuxif_timespec_t *t);
void linuxif_set_i_atime(linuxif_inode *ip, int64_t sec, int64_t nsec);
void linuxif_get_i_mtime(linuxif_inode *ip, linuxif_timespec_t *t);
void linuxif_set_i_mtime(linuxif_inode *ip, int64_t sec, int64_t nsec);
void linuxif_get_i_ctime(linuxif_inode *ip, linuxif_timespec_t *t);
void linuxif_set_i_ctime(linuxif_inode *ip, int64_t sec, int64_t nsec);
uint64_t linuxif_get_i_blocks(linuxif_inode *ip);
void linuxif_set_i_blocks(linuxif_inode *ip, uint64_t blocks);
uint32_t linuxif_get_i_generation(linuxif_inode *ip);
void linuxif_set_i_generation(linuxif_inode *ip, uint32_t gen);
// The inode's sleeping mutex (held around directory changes and writes).
void linuxif_lock_i_mutex(linuxif_inode *ip);
void linuxif_unlock_i_mutex(linuxif_inode *ip);
// Non-zero: a rename holds the moved node's and the replaced node's own
// mutexes (besides both directories') while it calls the file system.
int linuxif_rename_need_target_unlock(void);

// Page cache of an inode. Pages are page-size blocks by index.
// Non-zero when the inode has pages cached.
int linuxif_inode_mapped(linuxif_inode *ip);
// Writes every dirty page back through so_writepage and waits; 0, or the
// first error (the other pages are still written).
int linuxif_flush_inode_pages(linuxif_inode *ip);
// Drops every clean page of an inode that has pages; dirty pages stay.
void linuxif_truncate_pages_cond(linuxif_inode *ip);

// Directory entries. An entry holds one reference on its inode (none for a
// negative entry) and a count of its own users; an entry without users stays
// cached until it is pruned or dropped.
// An unnamed entry that takes over the caller's inode reference, with one
// user; NULL on memory shortage or a NULL ip (the reference then stays with
// the caller).
linuxif_dentry *linuxif_d_alloc_anon(linuxif_inode *ip);
linuxif_dentry *linuxif_dget(linuxif_dentry *d);
// Drops one user; an unused entry that was dropped (linuxif_d_drop) is freed
// with its inode reference.
void linuxif_dput(linuxif_dentry *d);
void linuxif_d_drop(linuxif_dentry *d);
int linuxif_dentry_count(linuxif_dentry *d);
linuxif_inode *linuxif_dentry_inode(linuxif_dentry *d);
// Frees every unused entry of the inode, each releasing its inode reference.
void linuxif_d_prune_aliases(linuxif_inode *ip);
// Forgets every name of the inode: entries in use are dropped (freed with
// their last user), unused ones are freed now.
void linuxif_d_invalidate_aliases(linuxif_inode *ip);

// Non-zero when the kernel closes files asynchronously (after the closing
// call returned). Here a close completes in the closing call.
int linuxif_kernel_uses_async_fput(void);

// ---------------------------------------------------------------------------
// Names. Besides the anonymous entries above, an entry may carry a name under
// a parent entry (it holds one user of the parent). Hashed entries are found
// by linuxif_d_lookup; an entry without an inode is negative (the name is
// known not to exist) and carries the file system's stamp. Unused hashed
// entries stay cached until pruned; a dropped entry is unhashed and freed
// with its last user. The super block's table lock guards all of it.
enum { LINUXIF_NAME_MAX = 255 };
// A new unhashed negative entry for name under parent, with one user; NULL
// on memory shortage or a name of 0 or more than LINUXIF_NAME_MAX bytes.
linuxif_dentry *linuxif_d_alloc(linuxif_dentry *parent, const char *name, int len);
// The hashed entry of name in parent's directory with one more user, or
// NULL. Names belong to the directory: under a second name of it (one
// added beside) the same entries are found.
linuxif_dentry *linuxif_d_lookup(linuxif_dentry *parent, const char *name, int len);
// Attaches ip (taking over the caller's reference; NULL keeps the entry
// negative) to an entry and hashes it.
void linuxif_d_add(linuxif_dentry *d, linuxif_inode *ip);
// The entry becomes negative with the stamp and is hashed.
void linuxif_d_add_null(linuxif_dentry *d, uint32_t stamp);
// Attaches a newly created inode (taking over the caller's reference).
void linuxif_d_instantiate(linuxif_dentry *d, linuxif_inode *ip);
// Attaches a found inode (taking over the caller's reference). A directory
// has one name: when it already has an entry that is not dropped, that
// entry moves under d's parent and name and is returned with a user (the
// passed reference is dropped, d stays negative and unhashed), unless
// just_add, which attaches ip to d beside the other entry. An entry added
// beside is never the one moved. NULL: d holds ip and is hashed.
linuxif_dentry *linuxif_d_splice_alias(linuxif_inode *ip, linuxif_dentry *d, int just_add);
// The source entry takes the target's parent and name; the target entry is
// dropped (a rename has replaced it).
void linuxif_d_invalidate_rename(linuxif_dentry *source, linuxif_dentry *target);
// Forgets the negative entry of name under every entry of the directory
// inode dir (a name made without the kernel's knowledge now exists): an
// unused one is freed, one in use is dropped and freed with its last user.
// The number of entries forgotten.
int linuxif_d_invalidate_neg_dentry(linuxif_inode *dir, const char *name, int len);
const char *linuxif_dentry_name(linuxif_dentry *d);
int linuxif_dentry_name_len(linuxif_dentry *d);
uint32_t linuxif_dentry_get_time(linuxif_dentry *d);
void linuxif_dentry_set_time(linuxif_dentry *d, uint32_t stamp);
// The parent entry with one more user (an entry without one is its own).
linuxif_dentry *linuxif_get_parent(linuxif_dentry *d);
// Non-zero while the entry is hashed.
int linuxif_d_hashed(linuxif_dentry *d);
// Frees the unused entries below a directory's entry (all depths).
void linuxif_shrink_dcache_parent(linuxif_dentry *d);
// Frees every unused entry of the super block.
void linuxif_prune_dcache(linuxif_super_block *sb);
// Entries of the super block (used or not).
int linuxif_test_sb_dentries(linuxif_super_block *sb);

// Inode facts the entry points keep up to date.
void linuxif_add_i_nlink(linuxif_inode *ip, int delta);
// Set to now (NULL) or to the given time.
void linuxif_set_i_ctime(linuxif_inode *ip, const linuxif_timespec_t *t);
void linuxif_set_i_mtime(linuxif_inode *ip, const linuxif_timespec_t *t);
void linuxif_inc_i_count(linuxif_inode *ip);
uint64_t linuxif_get_i_rdev(linuxif_inode *ip);
void linuxif_set_i_rdev(linuxif_inode *ip, uint64_t rdev);
// Non-zero when the inode's super block is mounted read-only.
int linuxif_IS_RDONLY(linuxif_inode *ip);
// The inode's allocation semaphore: size changes hold it exclusive, direct
// I/O shared.
void linuxif_down_write_alloc_sem(linuxif_inode *ip);
void linuxif_up_write_alloc_sem(linuxif_inode *ip);
void linuxif_down_read_alloc_sem(linuxif_inode *ip);
void linuxif_up_read_alloc_sem(linuxif_inode *ip);
// The inode's cached pages from byte `size` on are dropped and its size set.
int linuxif_vmtruncate(linuxif_inode *ip, uint64_t size);
// Writes the inode's dirty pages back and waits: 0 or the first error.
int linuxif_write_inode_now(linuxif_inode *ip, int sync);

// Errors in pointers, as the kernel returns them from lookups.
inline void *linuxif_ERR_PTR(long err) { return reinterpret_cast<void *>(err); }
inline long linuxif_PTR_ERR(const void *p) { return reinterpret_cast<long>(p); }
inline int linuxif_IS_ERR(const void *p) { return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-4095); }

// Attribute change record (ia_valid bits are the kernel's).
enum {
    LINUXIF_ATTR_MODE = 0x1,
    LINUXIF_ATTR_UID = 0x2,
    LINUXIF_ATTR_GID = 0x4,
    LINUXIF_ATTR_SIZE = 0x8,
    LINUXIF_ATTR_ATIME = 0x10,
    LINUXIF_ATTR_MTIME = 0x20,
    LINUXIF_ATTR_CTIME = 0x40,
    LINUXIF_ATTR_ATIME_SET = 0x80,   // the caller gives the time (else now)
    LINUXIF_ATTR_MTIME_SET = 0x100,
    // The kernel's own change, checked already or needing no check: the
    // removal of set-ID bits that a write or a size change makes.
    LINUXIF_ATTR_FORCE = 0x200,
};
struct linuxif_iattr_t {
    uint32_t ia_valid;
    uint32_t ia_mode;
    uint32_t ia_uid;
    uint32_t ia_gid;
    uint64_t ia_size;
    linuxif_timespec_t ia_atime;
    linuxif_timespec_t ia_mtime;
};
// The kernel's check of an attribute change by the current task: 0, or
// -EPERM (a forced change is not checked). A mode change by a caller
// outside the file's (new) group loses the set-group-id bit here.
int linuxif_inode_change_ok(linuxif_inode *ip, linuxif_iattr_t *attr);
// Capabilities beyond the mode-bit overrides.
enum { LINUXIF_CAP_CHOWN = 0x4, LINUXIF_CAP_FOWNER = 0x8, LINUXIF_CAP_FSETID = 0x10 };
// Non-zero when the current task has every capability of caps.
int linuxif_capable(uint32_t caps);
// Non-zero when the current task has gid as its file-system group or a
// supplementary group.
int linuxif_in_group_p(uint32_t gid);

// The kernel's stat record.
struct linuxif_kstat_t {
    uint64_t ino;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    uint64_t size;
    linuxif_timespec_t atime;
    linuxif_timespec_t mtime;
    linuxif_timespec_t ctime;
    uint32_t blksize;
    uint64_t blocks;
};
void linuxif_generic_fillattr(linuxif_inode *ip, linuxif_kstat_t *st, uint32_t blksize);

// Open files.
struct linuxif_file;
enum { LINUXIF_O_ACCMODE = 0x3, LINUXIF_O_WRONLY = 0x1, LINUXIF_O_RDWR = 0x2, LINUXIF_O_CREAT = 0x40,
       LINUXIF_O_EXCL = 0x80, LINUXIF_O_TRUNC = 0x200, LINUXIF_O_NOATIME = 0x40000 };
enum { LINUXIF_FMODE_READ = 0x1, LINUXIF_FMODE_WRITE = 0x2 };
linuxif_dentry *linuxif_file_dentry(linuxif_file *f);
linuxif_inode *linuxif_file_inode(linuxif_file *f);
int64_t linuxif_file_pos(linuxif_file *f);
// Moves the file's position (a directory's: back to a position it gave).
void linuxif_file_set_pos(linuxif_file *f, int64_t pos);
// Opens an entry for reading (flags LINUXIF_O_*): the file, or an error
// pointer. The file holds a user of the entry.
linuxif_file *linuxif_dentry_open(linuxif_dentry *d, void *mnt, uint32_t flags);
void linuxif_fput(linuxif_file *f);
// One directory entry to the reader: 0 to go on, non-zero to stop.
typedef int (*linuxif_filldir_t)(void *buf, const char *name, int len, int64_t offset, uint64_t ino, unsigned type);
// Reads a directory file from its position on through the fill callback;
// the position follows. 0 or -errno.
int linuxif_vfs_readdir(linuxif_file *f, linuxif_filldir_t fill, void *buf);

// Pages and locks handed to file operations (their contents are the
// page-cache's and the lock manager's).
struct linuxif_page;
struct linuxif_file_lock;

// The file system's entry points. Members may be NULL: the call is then
// refused (-ENOSYS, -EPERM for name operations, as the kernel does). A
// lookup returns NULL (the passed entry was used), another entry (with a
// user), or an error pointer.
struct linuxif_inode_ops_t {
    linuxif_dentry *(*lookup)(linuxif_inode *dir, linuxif_dentry *d, const char *name, int len);
    int (*create)(linuxif_inode *dir, linuxif_dentry *d, uint32_t mode, int amode, int excl, int trunc);
    int (*mknod)(linuxif_inode *dir, linuxif_dentry *d, uint32_t mode, uint64_t dev);
    int (*mkdir)(linuxif_inode *dir, linuxif_dentry *d, uint32_t mode);
    int (*symlink)(linuxif_inode *dir, linuxif_dentry *d, const char *target);
    int (*link)(linuxif_dentry *source, linuxif_inode *dir, linuxif_dentry *d);
    int (*rename)(linuxif_inode *sdir, linuxif_dentry *sd, linuxif_inode *tdir, linuxif_dentry *td);
    int (*rmdir)(linuxif_inode *dir, linuxif_dentry *d);
    int (*unlink)(linuxif_inode *dir, linuxif_dentry *d);
    int (*permission)(linuxif_inode *ip, int mask);   // mask: 0x4 read, 0x2 write, 0x1 execute
    int (*setattr)(linuxif_dentry *d, linuxif_iattr_t *attr);
    int (*getattr)(void *mnt, linuxif_dentry *d, linuxif_kstat_t *st);
    int (*followlink)(linuxif_dentry *d, char *buf);  // buf: 352 bytes
    int (*readlink)(linuxif_dentry *d, char *buf, int len);
};
struct linuxif_file_ops_t {
    int (*open)(linuxif_inode *ip, int mode);
    int (*close)(linuxif_inode *ip, int mode, int exiting);
    long (*read)(linuxif_inode *ip, int space, int fflags, int ioflags, const linuxif_iovec_t *iov, int iovcnt,
                 uint64_t *offset);
    long (*write)(linuxif_inode *ip, int space, int fflags, int ioflags, const linuxif_iovec_t *iov, int iovcnt,
                  uint64_t *offset);
    int (*rwpages)(linuxif_inode *ip, linuxif_page **pages, int count, int direction);
    int (*flush)(linuxif_inode *ip);
    int (*fsync)(linuxif_file *f, linuxif_dentry *d, int datasync);
    int (*data_sync)(linuxif_inode *ip);
    int (*ioctl)(linuxif_inode *ip, linuxif_file *f, unsigned int cmd, unsigned long arg);
    int (*readdir)(linuxif_inode *dir, void *dirctx, linuxif_filldir_t fill, int64_t *offset, int flags);
    int (*fallocate)(linuxif_inode *ip, int keepsize, uint64_t offset, uint64_t length);
    int (*flock)(linuxif_inode *ip, int cmd, linuxif_file_lock *lock);
    int (*prefetch_executable)(linuxif_inode *ip);
};
struct linuxif_dentry_ops_t {
    // 1 valid, 0 not (the entry is then dropped).
    int (*d_revalidate)(linuxif_dentry *d, int flags);
    // Non-zero: free the entry when its last user goes.
    int (*d_delete)(linuxif_dentry *d, void *node, void *fsdata);
};
// Handles: words of 32 bits. Type 1 names an object, type 2 an object and
// its parent; LINUXIF_FH_TOO_SMALL asks for more room.
enum { LINUXIF_FH_OBJECT = 1, LINUXIF_FH_PARENT = 2, LINUXIF_FH_TOO_SMALL = 255, LINUXIF_FH_MAXWORDS = 8 };
typedef int (*linuxif_acceptable_t)(void *context, linuxif_dentry *d);
struct linuxif_export_ops_t {
    // 0, or non-zero when the inode cannot be named.
    int (*encode_inode)(linuxif_inode *ip, uint32_t *two_words);
    uint32_t (*inode_generation)(linuxif_inode *ip);
    uint64_t (*epoch)(linuxif_inode *ip);
    // An entry (with a user), NULL, or an error pointer.
    linuxif_dentry *(*decode_fh)(linuxif_super_block *sb, uint32_t *fh, int len, int type,
                                 linuxif_acceptable_t acceptable, void *context);
    linuxif_dentry *(*get_dentry)(linuxif_super_block *sb, void *words);
    linuxif_dentry *(*get_parent)(linuxif_dentry *child);
    int (*get_name)(linuxif_dentry *parent, char *name, linuxif_dentry *child);
};
// The handler of the "user." extended attributes: names arrive without
// the prefix. set with no value, size 0 and LINUXIF_XATTR_REPLACE removes;
// get and list with size 0 ask for the length.
enum { LINUXIF_XATTR_CREATE = 0x1, LINUXIF_XATTR_REPLACE = 0x2 };
struct linuxif_xattr_ops_t {
    int (*get)(linuxif_inode *ip, const char *name, void *buf, size_t size);
    int (*set)(linuxif_inode *ip, const char *name, const void *value, size_t size, int flags);
    int (*list)(linuxif_inode *ip, char *buf, size_t size);   // NUL-terminated names, unprefixed
};
struct linuxif_fs_ops_t {
    const linuxif_inode_ops_t *fo_inode_ops;
    const linuxif_file_ops_t *fo_file_ops;
    const linuxif_dentry_ops_t *fo_dentry_ops;
    const linuxif_export_ops_t *fo_export_ops;
    int (*fo_statfs)(linuxif_super_block *sb, linuxif_kstatfs *st);
    const linuxif_xattr_ops_t *fo_xattr_ops;   // none: no extended attributes
};
// Operation tables of a super block made without a file-system type.
void linuxif_sb_set_fs_ops(linuxif_super_block *sb, const linuxif_fs_ops_t *ops);
// Also selects the inode's operation tables by the type bits of its mode.
// (linuxif_set_inode_ops above.)

// The kernel's generic handle decoding: the object's entry through
// get_dentry; when the caller does not accept it and the handle names the
// parent, the object is reconnected under its parent (get_dentry of the
// parent, get_name, lookup). An entry, NULL, or an error pointer.
linuxif_dentry *linuxif_find_exported_dentry(linuxif_super_block *sb, uint32_t *obj_words, uint32_t *parent_words,
                                             linuxif_acceptable_t acceptable, void *context);
// Writes the handle of an entry (with its parent when connectable and it
// is not a directory): the type, or LINUXIF_FH_TOO_SMALL with *len the
// words needed; *len the words written.
int linuxif_encode_fh(linuxif_dentry *d, uint32_t *fh, int *len, int connectable);
// Decodes a handle through the file system: an entry with a user, or an
// error pointer (-ESTALE for a handle that names nothing).
linuxif_dentry *linuxif_decode_fh(linuxif_super_block *sb, uint32_t *fh, int len, int type);

// ---------------------------------------------------------------------------
// Host calls: what a mount host (the tests, a user-space file-system host)
// uses to drive a mount. Each runs as the caller described by the
// credential (uid 0 has every capability), takes the locks the kernel
// takes (the directory's i_mutex around name changes, both directories',
// the moved node's and the target's around a rename, the inode's i_mutex and allocation
// semaphore around attribute and size changes), makes the kernel's
// permission checks, drops set-ID bits where the kernel does (a write or a
// size change by a caller without CAP_FSETID, a change of owner or group),
// and calls the tables. Results are 0 (or a count) or
// -errno. An inode handed out carries one reference for the host, given
// back with linuxif_vfs_forget.
struct linuxif_vfs_cred_t {
    uint32_t uid;
    uint32_t gid;
    int ngroups;            // -1 with no groups: the calling task's own
    const uint32_t *groups;
};
linuxif_inode *linuxif_vfs_root(linuxif_super_block *sb);   // with a reference
int linuxif_vfs_lookup(linuxif_inode *dir, const char *name, const linuxif_vfs_cred_t *cred, linuxif_inode **ipp,
                       linuxif_kstat_t *st);
// The same, with *beside 1 when the name found is a directory's second name
// (added beside its own, see linuxif_d_splice_alias), else 0: a host whose
// kernel keeps one entry per directory node gives it a node of its own.
int linuxif_vfs_lookup_beside(linuxif_inode *dir, const char *name, const linuxif_vfs_cred_t *cred,
                              linuxif_inode **ipp, linuxif_kstat_t *st, int *beside);
void linuxif_vfs_forget(linuxif_inode *ip, uint64_t n);
int linuxif_vfs_getattr(linuxif_inode *ip, const linuxif_vfs_cred_t *cred, linuxif_kstat_t *st);
int linuxif_vfs_setattr(linuxif_inode *ip, linuxif_iattr_t *attr, const linuxif_vfs_cred_t *cred,
                        linuxif_kstat_t *st);
// The same through a file open for writing (ftruncate): its size changes
// without a new permission test, that was made when it was opened.
int linuxif_vfs_fsetattr(linuxif_file *f, linuxif_iattr_t *attr, const linuxif_vfs_cred_t *cred,
                         linuxif_kstat_t *st);
// The permission test of access(2): mask 0x4 read, 0x2 write, 0x1 execute.
int linuxif_vfs_access(linuxif_inode *ip, int mask, const linuxif_vfs_cred_t *cred);
int linuxif_vfs_readlink(linuxif_inode *ip, char *buf, int len, const linuxif_vfs_cred_t *cred);
// Extended attributes by full name ("user." only; others: -EOPNOTSUPP),
// with the kernel's checks: user attributes live on regular files and
// directories, need read (get) or write (set, remove) permission, and in a
// sticky directory only its owner changes them. get and list with size 0
// answer the length; list gives prefixed names.
int linuxif_vfs_getxattr(linuxif_inode *ip, const char *name, void *buf, size_t size,
                         const linuxif_vfs_cred_t *cred);
int linuxif_vfs_setxattr(linuxif_inode *ip, const char *name, const void *value, size_t size, int flags,
                         const linuxif_vfs_cred_t *cred);
int linuxif_vfs_removexattr(linuxif_inode *ip, const char *name, const linuxif_vfs_cred_t *cred);
int linuxif_vfs_listxattr(linuxif_inode *ip, char *buf, size_t size, const linuxif_vfs_cred_t *cred);
int linuxif_vfs_mknod(linuxif_inode *dir, const char *name, uint32_t mode, uint64_t dev,
                      const linuxif_vfs_cred_t *cred, linuxif_inode **ipp, linuxif_kstat_t *st);
int linuxif_vfs_mkdir(linuxif_inode *dir, const char *name, uint32_t mode, const linuxif_vfs_cred_t *cred,
                      linuxif_inode **ipp, linuxif_kstat_t *st);
int linuxif_vfs_create(linuxif_inode *dir, const char *name, uint32_t mode, uint32_t flags,
                       const linuxif_vfs_cred_t *cred, linuxif_inode **ipp, linuxif_kstat_t *st,
                       linuxif_file **fp);
int linuxif_vfs_unlink(linuxif_inode *dir, const char *name, const linuxif_vfs_cred_t *cred);
int linuxif_vfs_rmdir(linuxif_inode *dir, const char *name, const linuxif_vfs_cred_t *cred);
int linuxif_vfs_symlink(linuxif_inode *dir, const char *name, const char *target, const linuxif_vfs_cred_t *cred,
                        linuxif_inode **ipp, linuxif_kstat_t *st);
int linuxif_vfs_rename(linuxif_inode *sdir, const char *sname, linuxif_inode *tdir, const char *tname,
                       const linuxif_vfs_cred_t *cred);
int linuxif_vfs_link(linuxif_inode *ip, linuxif_inode *tdir, const char *tname, const linuxif_vfs_cred_t *cred,
                     linuxif_kstat_t *st);
// The same creations for a host whose kernel sends one only for a name its
// lookup has just found absent: a cached entry still counts, but the name
// is not looked up again; the file system's creation answers for a name
// made meanwhile elsewhere (opened by a plain create, EEXIST otherwise).
// Special files keep the lookup: their creation may take an existing name.
int linuxif_vfs_mkdir_after_miss(linuxif_inode *dir, const char *name, uint32_t mode,
                                 const linuxif_vfs_cred_t *cred, linuxif_inode **ipp, linuxif_kstat_t *st);
int linuxif_vfs_symlink_after_miss(linuxif_inode *dir, const char *name, const char *target,
                                   const linuxif_vfs_cred_t *cred, linuxif_inode **ipp, linuxif_kstat_t *st);
int linuxif_vfs_create_after_miss(linuxif_inode *dir, const char *name, uint32_t mode, uint32_t flags,
                                  const linuxif_vfs_cred_t *cred, linuxif_inode **ipp, linuxif_kstat_t *st,
                                  linuxif_file **fp);
// A rename for such a host, whose kernel has just looked the new name up
// too: a new name with no entry here is taken as absent without asking
// again (one made meanwhile elsewhere is replaced, as a rename replaces a
// name); a new name with an entry, valid or not, is looked up as ever.
int linuxif_vfs_rename_after_miss(linuxif_inode *sdir, const char *sname, linuxif_inode *tdir, const char *tname,
                                  const linuxif_vfs_cred_t *cred);
int linuxif_vfs_open(linuxif_inode *ip, uint32_t flags, const linuxif_vfs_cred_t *cred, linuxif_file **fp);
long linuxif_vfs_read(linuxif_file *f, void *buf, uint64_t len, uint64_t off, const linuxif_vfs_cred_t *cred);
long linuxif_vfs_write(linuxif_file *f, const void *buf, uint64_t len, uint64_t off,
                       const linuxif_vfs_cred_t *cred);
int linuxif_vfs_flush(linuxif_file *f, const linuxif_vfs_cred_t *cred);
int linuxif_vfs_release(linuxif_file *f, const linuxif_vfs_cred_t *cred);
int linuxif_vfs_fsync(linuxif_file *f, int datasync, const linuxif_vfs_cred_t *cred);
int linuxif_vfs_readdir_as(linuxif_file *f, linuxif_filldir_t fill, void *buf, const linuxif_vfs_cred_t *cred);
// fallocate(2) on a file open for writing: mode 0 or LINUXIF_FALLOC_KEEP_SIZE
// (others: -EOPNOTSUPP), under the inode's i_mutex.
enum { LINUXIF_FALLOC_KEEP_SIZE = 0x1 };
int linuxif_vfs_fallocate(linuxif_file *f, int mode, uint64_t off, uint64_t len, const linuxif_vfs_cred_t *cred);
// Locks on an open file through the file system: cmd 5 tests (the
// conflicting lock comes back in *lk, type 2 when none), 6 sets or
// unlocks, 7 sets waiting for a conflicting holder; posix 1 a byte-range
// lock of the calling process, 0 a whole-file lock (flock). lk: type 0
// read, 1 write, 2 unlock; start and end inclusive, end -1 to the end of
// the file. A byte-range read lock needs the file open for reading, a
// write lock open for writing (-EBADF).
struct linuxif_vfs_lock_t {
    int type;
    int64_t start;
    int64_t end;
    int32_t pid;
};
int linuxif_vfs_lock(linuxif_file *f, int cmd, int posix, linuxif_vfs_lock_t *lk, const linuxif_vfs_cred_t *cred);
int linuxif_vfs_statfs(linuxif_super_block *sb, linuxif_kstatfs *st, const linuxif_vfs_cred_t *cred);
// A control request (ioctl) on an open file: the file system's answer, or
// -ENOTTY when it takes none. f may be NULL for a request made on the inode
// alone.
int linuxif_vfs_ioctl(linuxif_inode *ip, linuxif_file *f, unsigned int cmd, unsigned long arg,
                      const linuxif_vfs_cred_t *cred);

// ---------------------------------------------------------------------------
// Block devices. A path names a block device or a regular file standing in
// for one.
struct linuxif_bdev;
// Opens path for reading (and writing unless rdonly). A non-NULL holder
// claims the device exclusively: another holder gets -EBUSY until it is
// closed. 0 with *bdev set, or a negative error.
int linuxif_bdev_open(const char *path, int rdonly, void *holder, linuxif_bdev **bdev);
void linuxif_bdev_close(linuxif_bdev *bdev);
// Any other kind of file: -ENOTBLK. The block size starts at the largest
// power of two up to the page size that divides the device's size, and never
// below its logical sector size.
// Sets the block size of the device's I/O: 0, or -EINVAL when size is not a
// power of two from 512 to the page size or is below the device's logical
// sector size.
int linuxif_set_blocksize(linuxif_bdev *bdev, int size);
int linuxif_get_blocksize(linuxif_bdev *bdev);
// Reads len bytes at byte offset off into buf and waits for them: 0, -EIO
// for a read that ends early (past the end of the device), or the read's
// negative error. off and len are multiples of the logical sector size
// (-EINVAL otherwise).
int linuxif_bdev_read(linuxif_bdev *bdev, uint64_t off, void *buf, uint32_t len);

// Block I/O requests (bios). A bio carries up to the device's page limit of
// page-sized pieces of memory and moves them to or from consecutive 512-byte
// sectors. Submitted bios run on the layer's completion thread (direct I/O
// when the memory, length and position are aligned to the device's sector),
// which then calls the end-of-I/O function with the bio's private pointer,
// 0 or a negative error, and the bytes moved (fewer than asked when the
// transfer ended early). The bio is freed after that call.
struct linuxif_bio;
typedef void (*linuxif_bio_endio_t)(void *priv, int error, int64_t bytes);
// Installs the end-of-I/O function; returns the previous one.
linuxif_bio_endio_t linuxif_bio_set_endio(linuxif_bio_endio_t fn);
// Largest number of pages one bio may hold on the device.
int linuxif_max_pages(linuxif_bdev *bdev);
// A bio for up to `pages` pages starting at 512-byte sector `sector`, or
// NULL (no memory, or pages outside 1 .. the device's limit).
linuxif_bio *linuxif_bio_alloc(int pages, linuxif_bdev *bdev, uint64_t sector, void *priv);
// Adds len bytes at offset off of the page at `page`: len, or 0 when the bio
// is full (or the piece does not fit in one page).
uint32_t linuxif_bio_add_page(linuxif_bio *bio, void *page, uint32_t len, uint32_t off);
// Marks a bio its submitter waits for and sends alone (no other bio of the
// same request follows it): a device with nothing else to do carries it out
// at once in the submitting thread, as a polled device would, so its
// end-of-I/O function may run before linuxif_submit_bio returns. Only for
// submitters that may sleep and hold no lock that function takes.
void linuxif_bio_set_sync(linuxif_bio *bio);
// Direction 1 writes to disk, 0 reads. The bio belongs to the layer from now.
void linuxif_submit_bio(int direction, linuxif_bio *bio);
// A plug on the calling thread: the bios it submits wait on the plug until
// linuxif_blk_finish_plug (or until the thread sleeps) and then reach the
// device together, so that adjoining requests sent one after another move
// in one transfer. A plug started inside another adds to the outer one.
struct linuxif_blk_plug {
    linuxif_bio *pl_head;
    linuxif_bio **pl_tail;
    int pl_count;
    int pl_sync;              // bios marked sync among them
};
void linuxif_blk_start_plug(linuxif_blk_plug *plug);
void linuxif_blk_finish_plug(linuxif_blk_plug *plug);
// Starts queued requests of the device (they start at submission here).
void linuxif_run_blk_queue(linuxif_bdev *bdev);
// Page arrays of a transfer: the addresses of the page-size pages that
// cover [addr, addr + count), first page rounded down. The count of pages,
// or a negative error (-EFAULT when user memory faults, -ENOMEM). User
// pages are given back with linuxif_put_user_pages (not_read 1 when the
// transfer did not read into them), kernel arrays with linuxif_kfree.
int linuxif_get_user_pages(int direction, void *addr, size_t count, void ***pages);
int linuxif_get_kern_pages(void *addr, size_t count, void ***pages);
void linuxif_put_user_pages(void **pages, int count, int not_read);
// One page array over vectors that follow each other page by page; NULL on
// a fault or no memory. Freed with linuxif_free_buf_pages.
void **linuxif_alloc_page_ptr(const linuxif_iovec_t *iov, int iovcnt);
void linuxif_free_buf_pages(void **pages, int flags);
// Zeroes len bytes from byte offset off of a page array.
void linuxif_zero_buf_pages(void **pages, uint32_t off, uint32_t len);
// Zeroes user memory: 0, or non-zero when the address faults.
int linuxif_clear_user(void *addr, size_t len);
// Non-zero when the current thread's user addresses are kernel addresses.
int linuxif_kernel_space(void);

// Pages handed to the file system's page transfers, and whole-file lock
// records. A page's file offset, its memory while mapped, and its
// completion for the page cache (0 or the file system's error number).
struct linuxif_page;
struct linuxif_file;
struct linuxif_file_lock;
uint64_t linuxif_page_offset(linuxif_page *pg);
void *linuxif_kmap(linuxif_page *pg);
void linuxif_kunmap(linuxif_page *pg);
void *linuxif_page_address(linuxif_page *pg);
void linuxif_page_io_done(linuxif_page *pg, int error);
// Lock record: flags (0x1 a POSIX lock), owning process, file.
uint32_t linuxif_file_lock_flags(linuxif_file_lock *fl);
int32_t linuxif_file_lock_pid(linuxif_file_lock *fl);
linuxif_file *linuxif_file_lock_file(linuxif_file_lock *fl);
// Its range and type as the kernel keeps them: type 0 read, 1 write, 2
// unlock; start and end inclusive byte offsets, end all ones to the end of
// the file.
int linuxif_get_flock_type(linuxif_file_lock *fl);
int64_t linuxif_get_flock_start(linuxif_file_lock *fl);
int64_t linuxif_get_flock_end(linuxif_file_lock *fl);
void linuxif_set_flock_type(linuxif_file_lock *fl, int type);
void linuxif_set_flock_pid(linuxif_file_lock *fl, int32_t pid);
void linuxif_set_flock_start(linuxif_file_lock *fl, int64_t start);
void linuxif_set_flock_end(linuxif_file_lock *fl, int64_t end);
// Whether the calling process has that name.
int linuxif_is_procname(const char *name);
// Faults in the caller's pages of [addr, addr + len) (for_writing 1 when
// the transfer writes into them).
void linuxif_load_pages(linuxif_inode *ip, void *addr, size_t len, int for_writing);
// Writes an inode and its dirty pages (sync 1: waits); 0 or -errno.
int linuxif_write_inode_now(linuxif_inode *ip, int sync);

// ---------------------------------------------------------------------------
// Kernel sockets: TCP over the host's sockets. Every operation returns 0 (or
// a byte count) on success and a negative LINUXIF_E* value on failure, as
// the kernel's socket calls do. A socket is used by one receiver and any
// number of senders at once; linuxif_sock_shutdown makes a receive, send or
// accept blocked on it in another thread return. The caller releases a
// socket only when no other thread uses it.
struct linuxif_socket;

enum { LINUXIF_AF_INET = 2, LINUXIF_AF_INET6 = 10 };
enum { LINUXIF_SOCK_STREAM = 1 };
enum { LINUXIF_IPPROTO_TCP = 6 };
// Option levels and names (the kernel's numbers).
enum { LINUXIF_SOL_SOCKET = 1, LINUXIF_SOL_TCP = 6 };
enum {
    LINUXIF_SO_REUSEADDR = 2,
    LINUXIF_SO_SNDBUF = 7,
    LINUXIF_SO_RCVBUF = 8,
    LINUXIF_SO_KEEPALIVE = 9,
    // The forced sizes need a privilege; without it the layer sets the
    // ordinary size instead, as far as the host allows.
    LINUXIF_SO_SNDBUFFORCE = 32,
    LINUXIF_SO_RCVBUFFORCE = 33,
    LINUXIF_TCP_NODELAY = 1,
};
// Receive flags: wait until the whole length has arrived (or the stream
// ends); look without taking the bytes; do not wait (-EAGAIN when nothing
// has arrived). A look or a call that does not wait is one receive.
enum { LINUXIF_MSG_WAITALL = 0x100, LINUXIF_MSG_PEEK = 0x2, LINUXIF_MSG_DONTWAIT = 0x40 };
enum { LINUXIF_SHUT_RD = 0, LINUXIF_SHUT_WR = 1, LINUXIF_SHUT_RDWR = 2 };

// A socket address. The port is in host order; an IPv4 address is in the
// first four bytes of sa_addr (network order), an IPv6 address fills all 16.
struct linuxif_sockaddr_t {
    uint16_t sa_family;       // LINUXIF_AF_*
    uint16_t sa_port;
    uint8_t sa_addr[16];
};

// A new unbound socket of family af (LINUXIF_AF_*), type (stream) and protocol.
int linuxif_sock_create(int af, int type, int proto, linuxif_socket **sop);
int linuxif_sock_bind(linuxif_socket *so, const linuxif_sockaddr_t *addr);
int linuxif_sock_setsockopt(linuxif_socket *so, int level, int name, const void *val, int len);
// *len holds the room at val on entry and the option's size on return.
int linuxif_sock_getsockopt(linuxif_socket *so, int level, int name, void *val, int *len);
// flags 0: blocks until the connection is made or refused.
int linuxif_sock_connect(linuxif_socket *so, const linuxif_sockaddr_t *addr, int flags);
int linuxif_sock_listen(linuxif_socket *so, int backlog);
// flags 0: blocks until a connection arrives. *newsop is NULL on failure.
int linuxif_sock_accept(linuxif_socket *so, linuxif_socket **newsop, int flags);
// Peer and local address.
int linuxif_sock_getpeername(linuxif_socket *so, linuxif_sockaddr_t *addr);
int linuxif_sock_getname(linuxif_socket *so, linuxif_sockaddr_t *addr);
// Sends len bytes from the vectors (all of them unless the connection
// fails); the byte count, or a negative error. Never raises SIGPIPE.
long linuxif_sock_sendmsg(linuxif_socket *so, const linuxif_iovec_t *iov, int iovcnt, size_t len, int flags);
// Receives at most len bytes into the vectors; with LINUXIF_MSG_WAITALL
// waits for all of them. The byte count (0: the peer closed, or the socket
// was shut down), or a negative error.
long linuxif_sock_recvmsg(linuxif_socket *so, const linuxif_iovec_t *iov, int iovcnt, size_t len, int flags);
// how: LINUXIF_SHUT_*.
int linuxif_sock_shutdown(linuxif_socket *so, int how);
void linuxif_sock_release(linuxif_socket *so);

// ---------------------------------------------------------------------------
// Test controls. Not used by the client.

// Clock modes: real time; real time scaled by a factor; manual (moves only by
// linuxif_test_clock_advance); auto (manual, and a timed sleep that nobody
// ends early moves the clock to its deadline at once).
enum { LINUXIF_CLOCK_REAL = 0, LINUXIF_CLOCK_ACCEL = 1, LINUXIF_CLOCK_MANUAL = 2, LINUXIF_CLOCK_AUTO = 3 };
void linuxif_test_clock_mode(int mode, uint32_t factor);
void linuxif_test_clock_advance(uint64_t usecs);
void linuxif_test_clock_set_wall(int64_t sec, int64_t usec);

// Hooks. A log hook receives every kernel-log line; a panic or reset hook is
// called with the text and may record it; the layer then ends the program
// with LINUXIF_PANIC_EXIT or LINUXIF_RESET_EXIT (a test sees this as a death).
enum { LINUXIF_PANIC_EXIT = 99, LINUXIF_RESET_EXIT = 98 };
typedef void (*linuxif_text_hook_t)(const char *text);
void linuxif_test_set_log_hook(linuxif_text_hook_t fn);    // NULL: stderr
void linuxif_test_set_tty_hook(linuxif_text_hook_t fn);    // NULL: stdout
void linuxif_test_set_panic_hook(linuxif_text_hook_t fn);
void linuxif_test_set_reset_hook(linuxif_text_hook_t fn);

// Task controls.
void linuxif_test_raise_signal(linuxif_task *t);
void linuxif_test_clear_signal(linuxif_task *t);
void linuxif_test_set_fsuid(linuxif_task *t, uint32_t fsuid);
// The process a task belongs to (linuxif_get_tgid), so one test process can
// play several.
void linuxif_test_set_tgid(linuxif_task *t, int32_t tgid);
void linuxif_test_set_fsgid(linuxif_task *t, uint32_t fsgid);
// Supplementary groups of the task (at most 32 kept).
void linuxif_test_set_groups(linuxif_task *t, const uint32_t *gids, int n);
void linuxif_test_set_name(linuxif_task *t, const char *name);
// Capabilities (LINUXIF_CAP_*), session id and file-size limit of a task.
void linuxif_test_set_caps(linuxif_task *t, uint32_t caps);
void linuxif_test_set_session(linuxif_task *t, int32_t sid);
void linuxif_test_set_rfs_limit(linuxif_task *t, uint64_t limit);
// Makes the fatal signal pending (linuxif_test_raise_signal raises an
// ordinary one; linuxif_test_clear_signal clears both).
void linuxif_test_raise_fatal_signal(linuxif_task *t);
// Puts page `index` of an inode in its page cache, dirty or clean (a clean
// add of a page already cached leaves it as it is). 0, or -ENOMEM.
int linuxif_test_page_add(linuxif_inode *ip, uint64_t index, int dirty);
// Pages cached (and of them dirty when dirty is not NULL).
int linuxif_test_page_count(linuxif_inode *ip, int *dirty);
// Inodes alive in a super block.
int linuxif_test_sb_inodes(linuxif_super_block *sb);
// Directory entries of an inode that are not dropped.
int linuxif_test_d_aliases(linuxif_inode *ip);
// Logical sector size reported for devices opened from now on (0: ask the
// device; a regular file reports 512).
void linuxif_test_set_sector_size(int size);
// Page limit of bios on devices opened from now on (0: the default, 256: 1 MiB).
void linuxif_test_set_max_pages(int pages);
// While on, submitted bios wait in the queue (a delayed device); turning it
// off lets them run. Bios queued and not yet completed.
void linuxif_test_bio_hold(int on);
int linuxif_test_bio_queued(void);
// Bios carried out in their submitting thread so far (sync bios that found
// the device idle).
int linuxif_test_bio_inline(void);
// Threads that carry out bios (1 to 16; default 1, in submission order):
// more serve several requests at once, as a disk array does. Raising it
// takes effect at the next submission; lowering it idles the extra threads
// once they finish the bio in hand.
void linuxif_test_set_bio_threads(int n);
// A page of memory at addr standing for file offset `offset`; its last
// completion (-1 while none) and whether it is mapped.
linuxif_page *linuxif_test_page_make(void *addr, uint64_t offset);
void linuxif_test_page_free(linuxif_page *pg);
int linuxif_test_page_result(linuxif_page *pg);
int linuxif_test_page_mapped(linuxif_page *pg);
// A lock record for tests.
linuxif_file_lock *linuxif_test_file_lock_make(uint32_t flags, int32_t pid, linuxif_file *file);
void linuxif_test_file_lock_free(linuxif_file_lock *fl);
// Waits until every thread started with linuxif_kernel_thread has returned.
void linuxif_test_join_threads(void);
// Raises an ordinary signal on the thread linuxif_kernel_thread started with
// this id: 0, or -1 when no such thread is running.
int linuxif_test_signal_thread(int32_t id);
// 1 while the task sleeps with a time limit whose deadline is already fixed:
// moving a manual clock from then on reaches that deadline.
int linuxif_test_in_timed_sleep(linuxif_task *t);
// Timed sleeps the task has begun: a test that wakes a sleeper waits for this
// to grow before it trusts linuxif_test_in_timed_sleep again (the flag of the
// old sleep stays up until the sleeper runs).
uint32_t linuxif_test_timed_sleeps(linuxif_task *t);
// How many running kernel threads sleep with a fixed deadline (a daemon
// pausing inside a queued request, whose task the test never sees).
int linuxif_test_timed_sleepers(void);

// Named fault points. Arming makes the point fail `count` times after letting
// `skip` calls pass; hits counts the failures produced.
enum {
    LINUXIF_FAULT_KMALLOC,
    LINUXIF_FAULT_GET_PAGES,
    LINUXIF_FAULT_VMALLOC,
    LINUXIF_FAULT_CACHE_CREATE,
    LINUXIF_FAULT_CACHE_ALLOC,     // any cache
    LINUXIF_FAULT_COPY_TO_USER,
    LINUXIF_FAULT_COPY_FROM_USER,
    LINUXIF_FAULT_KTHREAD,         // linuxif_kernel_thread refuses the thread
    LINUXIF_FAULT_IGET,            // linuxif_iget finds no memory for a new inode
    LINUXIF_FAULT_DALLOC,          // linuxif_d_alloc_anon finds no memory
    LINUXIF_FAULT_SOCK_CREATE,     // linuxif_sock_create: -ENOBUFS
    LINUXIF_FAULT_SOCK_CONNECT,    // linuxif_sock_connect: -ECONNREFUSED
    LINUXIF_FAULT_SOCK_SEND,       // linuxif_sock_sendmsg: -EPIPE, nothing sent
    // Socket drop: the connection is shut down both ways and the receive
    // fails with -ECONNRESET.
    LINUXIF_FAULT_SOCK_RECV,
    LINUXIF_FAULT_BDEV_READ,       // linuxif_bdev_read: -EIO, nothing read
    LINUXIF_FAULT_IGRAB,           // linuxif_igrab: NULL, no reference taken
    LINUXIF_FAULT_BIO_ALLOC,       // linuxif_bio_alloc: NULL
    LINUXIF_FAULT_BIO_ERROR,       // a bio completes with -EIO, nothing moved
    LINUXIF_FAULT_BIO_SHORT,       // a bio moves only its first half (sector-rounded)
    LINUXIF_FAULT_NPOINTS
};
void linuxif_test_fault_arm(int point, uint32_t skip, uint32_t count);
uint32_t linuxif_test_fault_hits(int point);
// Fails the allocations of the named cache: `count` failures after `skip`
// successes. 0 when the cache exists.
int linuxif_test_cache_fail(const char *name, uint32_t skip, uint32_t count);
// While on, every allocation whose mask cannot sleep fails.
void linuxif_test_fail_nosleep(int on);
// Copies touching [addr, addr+len) fault (up to 4 ranges).
void linuxif_test_user_fault(const void *addr, size_t len);
// Ends every faulting range (fault points and the clock stay as they are).
void linuxif_test_user_fault_clear(void);
// Disarms every fault point and range, restores hooks and the real clock.
void linuxif_test_reset(void);
// Objects currently allocated from a named cache (-1: no such cache).
long linuxif_test_cache_live(const char *name);
// Sockets created and not yet released.
long linuxif_test_sock_live(void);
// Send calls made on a socket.
long linuxif_test_sock_sends(linuxif_socket *so);
