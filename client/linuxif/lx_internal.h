// Layer internals shared by its source files.
#pragma once
#include "client/linuxif/linuxif.h"

struct linuxif_task {
    int32_t t_pid;
    int32_t t_tgid;
    uint32_t t_fsuid;
    uint32_t t_fsgid;
    int t_ngroups;
    uint32_t t_groups[32];
    char t_comm[16];
    int t_state;            // LINUXIF_TASK_*; atomic
    uint32_t t_sigpending;  // LX_SIG_* bits; atomic
    uint32_t t_sigblocked;  // LX_SIG_* bits; atomic
    uint32_t t_caps;        // LINUXIF_CAP_*
    int32_t t_session;
    uint64_t t_rfs_limit;   // UINT64_MAX: none
    int t_in_timer;         // only the owning thread reads or writes it
    // Set while a host thread acts for another process's caller: user
    // copies go to that process; the thread's own identity waits in t_own.
    int32_t t_user_pid;
    // Set while a host thread acts for a caller whose process, groups, name
    // and session are still to be read (the caller's thread id): the first
    // getter that needs one of them reads them all (lx_host_settle).
    int32_t t_unread_pid;
    struct lx_own_identity {
        int32_t pid, tgid;
        uint32_t fsuid, fsgid;
        int ngroups;
        uint32_t groups[32];
        char comm[16];
        int32_t session;
    } t_own;
    // The sleep. The task blocks on t_wakeseq (a futex word) only after
    // announcing it in t_sleeping and testing its state and signals again;
    // a waker changes the state or a signal, then moves t_wakeseq and makes
    // the wake-up system call only when t_sleeping is set. Both atomic.
    uint32_t t_wakeseq;
    int t_sleeping;
    int t_timed_sleep;      // atomic; read by tests only
    // Timed sleepers, kicked when a test changes the layer clock (under
    // the sleepers' lock).
    linuxif_task *t_sleep_next, *t_sleep_prev;
    uint32_t t_timed_sleeps; // atomic; timed sleeps begun, read by tests only
    // Layer-started threads only.
    int (*t_fn)(void *);
    void *t_arg;
    void *t_stack;
    pthread_t t_thread;
    int t_layer;
    int t_done;             // atomic
    linuxif_task *t_next;   // list of layer threads
};

// Reads what a task acting for a caller has not read yet of it.
void lx_host_read_unread(linuxif_task *t);
inline void lx_host_settle(linuxif_task *t)
{
    if (t->t_unread_pid != 0)
        lx_host_read_unread(t);
}

// Signal bits of a task: the ordinary signals share one bit, the fatal
// signal has its own.
enum : uint32_t { LX_SIG_ORDINARY = 0x1, LX_SIG_FATAL = 0x2, LX_SIG_ALL = 0x3 };

// Monotonic layer time; the real-time budget of one wait slice.
uint64_t lx_clock_now(void);
// Real microseconds to wait for `usecs` of layer time, or 0 when the clock
// does not follow real time (manual/auto).
uint64_t lx_real_wait_us(uint64_t usecs);
int lx_clock_mode(void);

void lx_timers_kick(void);
// The layer clock changed: timed sleepers look at it again.
void lx_sleepers_kick(void);
void lx_task_init(linuxif_task *t, const char *name);
[[noreturn]] void lx_stop(int code);

// True when the named fault point fires for this call.
// Super blocks mounted through linuxif_mount and not yet unmounted: the
// module is in use while there are any.
int lx_mounted(void);
bool lx_fault_fire(int point);
// Whether user copies touching the range fault (test ranges).
bool lx_user_faults(const void *addr, size_t len);
// Whether the current task's user copies are plain copies within this
// process that nothing can make fault: no fault point armed, no fault range.
bool lx_user_copy_plain(void);
// Whether any fault point is armed.
bool lx_faults_armed(void);

// Hands the bios waiting on the current thread's plug to the device: the
// thread is about to sleep, and might wait for one of them.
void lx_bio_flush_plug(void);

// Per-process test state of the block devices, back to its defaults.
void lx_bdev_test_reset(void);

// Non-zero while a test makes the layout check fail.
int lx_layout_mismatch(void);

// An open block device (or the regular file standing in for one).
struct linuxif_bdev {
    int bd_fd;
    int bd_rdonly;
    int bd_sector;          // logical sector size
    int bd_blocksize;
    int bd_dfd;             // the same device opened for direct I/O, or -1
    int bd_max_pages;
    uint64_t bd_size;       // bytes, at open
    void *bd_holder;        // exclusive claim, or NULL
    struct lx_bdev_claim *bd_claim;
};

// Copies between this process and user memory of process `pid` (a mount
// host's caller): 0, or 1 when any byte of the range cannot be reached.
int lx_copy_remote(int32_t pid, void *to, const void *from, size_t len, bool to_user);
