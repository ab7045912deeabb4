// Policy tree walks: the progress record, the walk thread, its per-entry
// callback and the caller's wait.
#include "qvpolicy/lib/qvpolwalk.h"
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <mutex>
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "libutil/zrthread.h"
#include "qvpolicy/lib/qvpoldm.h"

namespace {

enum { API_FACILITY = 1, API_GENERAL = 0, API_ENTER_EXIT = 1, API_FTW = 2 };

// Tests one bit of the facility's flag array: bit 2 is byte 0, shifted right by 2. A missing array
// or a bit beyond its size counts as off.
bool api_flag(int bit)
{
    const debug_facility &f = facilities[API_FACILITY];
    return f.debug_flags != nullptr && bit / 8 < f.debug_flag_size && (f.debug_flags[bit / 8] >> (bit % 8)) & 1;
}

// Holds the progress record of the walk running on the current thread. The callback has no
// parameter for it and fetches it from here.
pthread_key_t walk_key;
pthread_attr_t walk_attr;
std::once_flag walk_once;

// Ties an operation to the function run on each entry. A nonzero result from fn stops the walk,
// and failure becomes part of the error message.
struct OpRow {
    qvpol_op_t op;
    int (*fn)(char *path, qvp_progress_t *p, struct stat64 *st, int flag, struct FTW *w);
    const char *failure;
};

int report_rep(char *path, qvp_progress_t *p, struct stat64 *st, int flag, struct FTW *w)
{
    return report_filespace(path, QVPOL_OP_REPORT_REP, 0, p, st, flag, w);
}
// Serves two rows of op_table, so it passes on the operation from the record, unlike report_rep
// with its fixed one.
int report_all(char *path, qvp_progress_t *p, struct stat64 *st, int flag, struct FTW *w)
{
    return report_filespace(path, p->Qvpa_Op, 3, p, st, flag, w);
}
// FIFOs, devices and sockets; skip_op and reconcile_op pass over them and report success.
bool special(const struct stat64 *st)
{
    return S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode) || S_ISSOCK(st->st_mode);
}
int skip_op(char *path, qvp_progress_t *p, struct stat64 *st, int, struct FTW *)
{
    if (special(st))
        return 0;
    // Only the low 16 bits of the tags are passed on. A negative result is a failure; 1 is
    // reported as an updated file at debug levels above 5.
    int r = update_event_attr_flags(path, static_cast<uint16_t>(p->Qvpa_BlkTags & 0xFFFF), 0x099C);
    if (r < 0)
        return 1;
    if (r == 1 && g_qvpol_dbglvl > 5)
        printf("updated file %s\n", path);
    return 0;
}
int reconcile_op(char *path, qvp_progress_t *p, struct stat64 *st, int, struct FTW *)
{
    if (special(st))
        return 0;
    return update_event_key(path, p->Qvpa_Keynbr) < 0 ? 1 : 0;
}

const OpRow op_table[] = {
    {QVPOL_OP_ASSIGNPOLICY, set_blocklet_properties, "Assign Policy Failed"},
    {QVPOL_OP_TRUNCATE, truncate_filespace, "Truncate Failed"},
    {QVPOL_OP_REPORT, report_all, "Report Failed"},
    {QVPOL_OP_RETRIEVE, retrieve_filespace, "Retrieve Failed"},
    {QVPOL_OP_FIX_EVENTS, fix_dmapi_events, "Fix Events Failed"},
    {QVPOL_OP_REMOVE_POLICY, remove_from_management, "Remove Policy Failed"},
    {QVPOL_OP_SKIP, skip_op, "Skip Policy Failed"},
    {QVPOL_OP_REINGEST, _qvp_reingest_file, "Reingest File Failed"},
    {QVPOL_OP_REPORT_REP, report_rep, "Report Failed"},
    {QVPOL_OP_REPORT_HOLE, report_all, "Report Failed"},
    {QVPOL_OP_RECONCILEPOLICY, reconcile_op, "Tree walk failed"},
};

// Called on the walk thread without the mutex. qvpol_progress reads the error and the message only
// after QVPA_DONE, which is set under the mutex later on.
void entry_failed(qvp_progress_t *p, const char *path, int error, const char *why)
{
    p->Qvpa_Error = error;
    ZrSnprintf(p->Qvpa_ErrMsg, sizeof p->Qvpa_ErrMsg, "QvPolicy (_qvpol_tree_walk_nftw64_callback): Error on '%s'.\n%s",
               path, why);
    __zrfs_logfn(LOG_LVL_ERROR, "%s\n", p->Qvpa_ErrMsg);
}

int visit(void *, const qvpol_walk_ent_t *e)
{
    struct FTW w{e->base, e->level};
    return _qvpol_tree_walk_nftw64_callback(e->path, &e->st, e->type, &w);
}

// Body of the detached walk thread. It publishes the record for the callback, walks a directory or
// visits a single regular file, then stores the result and gives up its reference. Any other file
// type ends with result 0 and no visit.
void *walk_thread(void *arg)
{
    qvp_progress_t *p = static_cast<qvp_progress_t *>(arg);
    // qvpol_tree_walk holds this mutex while it starts the thread, so the thread gets past this
    // point only after the caller has finished with the flags and the reference count.
    pthread_mutex_lock(&p->Qvpa_mutex);
    p->Qvpa_State_Mask |= QVPA_RUNNING;
    p->Qvpa_pthread = pthread_self();
    pthread_mutex_unlock(&p->Qvpa_mutex);
    // Has to come before the first visit, since the callback fails without a record.
    pthread_setspecific(walk_key, p);
    int r = 0;
    if (S_ISDIR(p->Qvpa_Statbuf.st_mode)) {
        qvpol_walk_fns_t fns{nullptr, visit, nullptr, nullptr};
        char why[QVPA_ERRMSG_SIZE];
        r = qvpol_dirwalk(p->Qvpa_path, &fns, why, sizeof why);
        if (r != 0) {
            // The callback returns just 1, so the more exact code left by entry_failed takes its
            // place. An interrupted walk thus ends with 4.
            if (p->Qvpa_Error != 0)
                r = p->Qvpa_Error;
            else if (why[0] != 0)
                __zrfs_logfn(LOG_LVL_ERROR, "tree walk of %s: %s\n", p->Qvpa_path, why);
            if (p->Qvpa_ErrMsg[0] == 0)
                ZrSnprintf(p->Qvpa_ErrMsg, sizeof p->Qvpa_ErrMsg, "Policy: File tree walk failed with %d", r);
        } else if (p->Qvpa_Op == QVPOL_OP_ASSIGNPOLICY &&
                   update_event_attr_flags(p->Qvpa_path, BLK_POLICY_ROOT, 0) < 0) {
            __zrfs_logfn(LOG_LVL_WARN, "cannot mark %s as policy root\n", p->Qvpa_path);
        }
    } else if (S_ISREG(p->Qvpa_Statbuf.st_mode)) {
        const char *slash = strrchr(p->Qvpa_path, '/');
        // base is the offset of the last name, as nftw defines it: for /fs/a it is 4. The level of
        // a single file is 0.
        struct FTW w{slash ? static_cast<int>(slash + 1 - p->Qvpa_path) : 0, 0};
        r = _qvpol_tree_walk_nftw64_callback(p->Qvpa_path, &p->Qvpa_Statbuf, FTW_F, &w);
        if (r != 0) {
            r = p->Qvpa_Error != 0 ? p->Qvpa_Error : r;
            if (p->Qvpa_ErrMsg[0] == 0)
                ZrSnprintf(p->Qvpa_ErrMsg, sizeof p->Qvpa_ErrMsg,
                           "Policy: _qvpol_tree_walk_nftw64_callback failed. %d", r);
        }
    }
    // The outcome is logged before it is published: once a caller sees the
    // walk done, the thread touches nothing but the record.
    if (r != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "tree walk of %s (op %d) failed: %d %s\n", p->Qvpa_path, (int)p->Qvpa_Op, r,
                     p->Qvpa_ErrMsg);
    else
        __zrfs_debugfn(API_FACILITY, "tree walk of %s (op %d) done: %d files, %d directories\n", p->Qvpa_path,
                       (int)p->Qvpa_Op, p->Qvpa_file_cnt.load(), p->Qvpa_dir_cnt.load());
    // Error and QVPA_DONE change under one lock, so a waiter cannot see the flag without the final
    // result. The broadcast can be skipped with no waiters, because the waiter count is changed
    // under the same mutex.
    pthread_mutex_lock(&p->Qvpa_mutex);
    p->Qvpa_Error = r;
    p->Qvpa_State_Mask |= QVPA_DONE;
    if (p->Qvpa_waiter_cnt > 0)
        pthread_cond_broadcast(&p->Qvpa_wait_cond);
    pthread_mutex_unlock(&p->Qvpa_mutex);
    pthread_setspecific(walk_key, nullptr);
    // Drops the thread's own reference. If the caller has already released the record this frees
    // it, so p must not be used afterwards.
    qvp_progress_deref(&p);
    return nullptr;
}

// The record is built by placement new in calloc memory, so the destructor is called by hand and
// the memory goes back with free, not delete. Both the mutex and the condition must have been
// initialised.
void destroy(qvp_progress_t *p)
{
    pthread_cond_destroy(&p->Qvpa_wait_cond);
    pthread_mutex_destroy(&p->Qvpa_mutex);
    p->~qvp_progress_s();
    free(p);
}

}  // namespace

void qvpol_walk_setup(void)
{
    // Key and attribute are created once per process, whichever thread comes first. Walk threads
    // are detached, so nobody joins them; completion is learned from the record.
    std::call_once(walk_once, [] {
        if (pthread_key_create(&walk_key, nullptr) != 0 || pthread_attr_init(&walk_attr) != 0 ||
            pthread_attr_setdetachstate(&walk_attr, PTHREAD_CREATE_DETACHED) != 0)
            DoPanic("qvpol_init: walk thread key and attribute", "", 1, __FILE__, __LINE__);
    });
}
pthread_key_t qvpol_walk_key(void)
{
    qvpol_walk_setup();
    return walk_key;
}
const pthread_attr_t *qvpol_walk_attr(void)
{
    qvpol_walk_setup();
    return &walk_attr;
}

// Builds a record that is not yet started and has no references counted; qvpol_tree_walk sets the
// count. On failure *Qvp_Progress is null, ErrMsg holds the reason and everything allocated here
// is released again.
int qvp_progress_alloc(char *Qvpol_Path, qvpol_op_t Qvpol_Op, unsigned int Qvpa_BlkTags, uint64_t Qvpol_Keynbr,
                       struct stat64 *Qvpol_Statbuf, qvp_progress_t **Qvp_Progress, char *ErrMsg, size_t ErrMsgSz)
{
    *Qvp_Progress = nullptr;
    int r = 0;
    void *mem = calloc(1, sizeof(qvp_progress_t));
    if (mem == nullptr) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Policy: Out of memory");
        __zrfs_logfn(LOG_LVL_ERROR, "qvp_progress_alloc failed: %s\n", ErrMsg);
        return 12;
    }
    qvp_progress_t *p = new (mem) qvp_progress_t{};
    if ((r = pthread_mutex_init(&p->Qvpa_mutex, nullptr)) != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Policy: Mutex init failed(%d)", r);
        p->~qvp_progress_s();
        free(p);
        __zrfs_logfn(LOG_LVL_ERROR, "qvp_progress_alloc failed: %s\n", ErrMsg);
        return r;
    }
    if ((r = pthread_cond_init(&p->Qvpa_wait_cond, nullptr)) != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Policy: Cond init failed(%d)", r);
        pthread_mutex_destroy(&p->Qvpa_mutex);
        p->~qvp_progress_s();
        free(p);
        __zrfs_logfn(LOG_LVL_ERROR, "qvp_progress_alloc failed: %s\n", ErrMsg);
        return r;
    }
    p->Qvpa_BlkTags = Qvpa_BlkTags;
    p->Qvpa_Keynbr = Qvpol_Keynbr;
    p->Qvpa_Op = Qvpol_Op;
    if (Qvpol_Statbuf != nullptr)
        p->Qvpa_Statbuf = *Qvpol_Statbuf;
    const char *path = Qvpol_Path ? Qvpol_Path : "";
    size_t n = strlen(path);
    // Leaves room for a slash and the terminator to be added to the longest accepted path.
    if (n > QVPA_PATH_SIZE - 3) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Policy: Path too long");
        r = 7;
    } else {
        memcpy(p->Qvpa_path, path, n + 1);
        // A directory path ends in a slash and any other path does not: /fs/d becomes /fs/d/,
        // while /fs/f// becomes /fs/f. A non-directory path with nothing left after trimming is
        // refused.
        if (S_ISDIR(p->Qvpa_Statbuf.st_mode)) {
            if (n == 0 || p->Qvpa_path[n - 1] != '/')
                memcpy(p->Qvpa_path + n, "/", 2);
        } else {
            while (n > 0 && p->Qvpa_path[n - 1] == '/')
                p->Qvpa_path[--n] = 0;
            if (n == 0) {
                ZrSnprintf(ErrMsg, ErrMsgSz, "Policy: Invalid path supplied");
                r = 22;
            }
        }
    }
    if (r != 0) {
        destroy(p);
        __zrfs_logfn(LOG_LVL_ERROR, "qvp_progress_alloc failed: %s\n", ErrMsg);
        return r;
    }
    *Qvp_Progress = p;
    return 0;
}

// Starts a walk in the background and returns at once with its record. The caller polls it with
// qvpol_progress and releases it with qvpol_progress_free.
int qvpol_tree_walk(char *Qvpol_Path, qvpol_op_t Qvpol_Op, unsigned int Qvpa_BlkTags, uint64_t Qvpol_Keynbr,
                    struct stat64 *Qvpol_Statbuf, qvp_progress_t **Qvp_Progress, char *ErrMsg, size_t ErrMsgSz)
{
    if (api_flag(API_ENTER_EXIT))
        __zrfs_debugfn(API_FACILITY, "qvpol_tree_walk(%s, op %d) enter\n", Qvpol_Path ? Qvpol_Path : "(null)",
                       (int)Qvpol_Op);
    qvpol_walk_setup();
    qvp_progress_t *p = nullptr;
    int r = qvp_progress_alloc(Qvpol_Path, Qvpol_Op, Qvpa_BlkTags, Qvpol_Keynbr, Qvpol_Statbuf, &p, ErrMsg, ErrMsgSz);
    if (r != 0) {
        *Qvp_Progress = nullptr;
        return r;
    }
    // Held across the start of the thread, so the walk cannot run ahead of the flags and the count
    // set here.
    pthread_mutex_lock(&p->Qvpa_mutex);
    p->Qvpa_State_Mask |= QVPA_STARTED;
    // One reference for the caller and one for the thread; whichever lets go last frees the
    // record.
    p->Qvpa_ref_cnt = 2;
    // The thread records its id in Qvpa_pthread, and in StarterLast when it ends.
    r = start_thread(&walk_attr, walk_thread, p);
    // With no thread its reference is taken back, leaving 1, and the deref below destroys the
    // record. The mutex is released first because qvp_progress_deref locks it again.
    if (r != 0) {
        p->Qvpa_State_Mask &= static_cast<uint8_t>(~QVPA_STARTED);
        p->Qvpa_ref_cnt--;
        pthread_mutex_unlock(&p->Qvpa_mutex);
        ZrSnprintf(ErrMsg, ErrMsgSz, "Policy: Error (%d) creating thread", r);
        qvp_progress_deref(&p);
        *Qvp_Progress = nullptr;
        return r;
    }
    pthread_mutex_unlock(&p->Qvpa_mutex);
    *Qvp_Progress = p;
    return 0;
}

// Runs the record's operation on one entry. 0 continues the walk; 1 ends it, with the reason in
// the record if there is one for this thread.
int _qvpol_tree_walk_nftw64_callback(const char *Path, const struct stat64 *st, int flag, struct FTW *walk)
{
    qvp_progress_t *p = static_cast<qvp_progress_t *>(pthread_getspecific(qvpol_walk_key()));
    if (p == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "ERROR(%d): _qvpol_tree_walk_nftw64_callback(qvp_progress=%p)\n     fi=%s\n", 22,
                     static_cast<void *>(p), Path);
        return 1;
    }
    pthread_mutex_lock(&p->Qvpa_mutex);
    uint8_t mask = p->Qvpa_State_Mask;
    pthread_mutex_unlock(&p->Qvpa_mutex);
    if (api_flag(API_FTW))
        __zrfs_debugfn(API_FACILITY, "walk: %s op %d mask 0x%x\n", Path, (int)p->Qvpa_Op, mask);
    // An interrupt is noticed only here, between entries; an operation already running on a file
    // is not cut short.
    if (mask & QVPA_INTERRUPT) {
        entry_failed(p, Path, 4, "Interrupted");
        return 1;
    }
    // Entries other than files and directories, such as links and unreadable directories, are
    // passed over without being counted.
    if (flag != FTW_F && flag != FTW_D)
        return 0;
    const OpRow *row = nullptr;
    for (const OpRow &o : op_table)
        if (o.op == p->Qvpa_Op)
            row = &o;
    if (row == nullptr) {
        entry_failed(p, Path, 22, "Invalid operation");
        return 1;
    }
    // The operations take a writable stat buffer, so they get a copy and the walker's own stays
    // unchanged.
    struct stat64 s = *st;
    char *path = const_cast<char *>(Path);
    if (row->fn(path, p, &s, flag, walk) != 0) {
        entry_failed(p, Path, 1, row->failure);
        return 1;
    }
    // Counted only after the operation succeeded. Relaxed order is enough, as no other data
    // depends on the counts.
    if (flag == FTW_D)
        p->Qvpa_dir_cnt.fetch_add(1, std::memory_order_relaxed);
    else
        p->Qvpa_file_cnt.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Waits briefly for the walk and returns its result, or 110 while it is not done. The caller must
// still hold its reference. An interrupt request sets the flag, waits up to 10 ms and may also
// return 110, so the caller has to ask again.
int qvpol_progress(qvp_progress_t *Qvp_Progress, int Qvpol_TimeoutMs, char *ErrMsg, size_t ErrMsgSz)
{
    qvp_progress_t *p = Qvp_Progress;
    if (p == nullptr) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Policy: No walk in progress");
        return 22;
    }
    pthread_mutex_lock(&p->Qvpa_mutex);
    uint64_t wait_ms;
    if (Qvpol_TimeoutMs == QVPOL_PROGRESS_INTERRUPT) {
        wait_ms = 10;
        p->Qvpa_State_Mask |= QVPA_INTERRUPT;
    } else {
        // The deadline carries at most one second.
        wait_ms = Qvpol_TimeoutMs < 0 ? 0 : Qvpol_TimeoutMs > 1000 ? 1000 : static_cast<uint64_t>(Qvpol_TimeoutMs);
    }
    // An absolute time in microseconds: 10 ms adds 10000. Repeated waits in the loop share it, so
    // early wakeups do not lengthen the total.
    uint64_t deadline = ZrWallUsec() + wait_ms * 1000;
    int rc = 0;
    if ((p->Qvpa_State_Mask & QVPA_STARTED) && !(p->Qvpa_State_Mask & QVPA_DONE)) {
        p->Qvpa_waiter_cnt++;
        while (!(p->Qvpa_State_Mask & QVPA_DONE)) {
            rc = ZrCondWaitUntil(&p->Qvpa_wait_cond, &p->Qvpa_mutex, deadline);
            if (rc != 0)
                break;
        }
        p->Qvpa_waiter_cnt--;
        // A timeout is an ordinary outcome and falls through to the state check, which may even
        // find the walk done by now.
        if (rc != 0 && rc != ETIMEDOUT) {
            pthread_mutex_unlock(&p->Qvpa_mutex);
            ZrSnprintf(ErrMsg, ErrMsgSz, "Assign Policy: Internal Error(%d): COND_TIMEDWAIT", rc);
            return rc;
        }
    }
    int answer = (p->Qvpa_State_Mask & QVPA_DONE) ? p->Qvpa_Error : 110;
    if ((p->Qvpa_State_Mask & QVPA_DONE) && answer != 0)
        ZrSnprintf(ErrMsg, ErrMsgSz, "%s", p->Qvpa_ErrMsg);
    pthread_mutex_unlock(&p->Qvpa_mutex);
    return answer;
}

// Clears the caller's pointer and drops one reference. The decision is made under the mutex but
// destroy runs after the unlock, since a locked mutex must not be destroyed.
void qvp_progress_deref(qvp_progress_t **Qvp_Progress)
{
    qvp_progress_t *p = *Qvp_Progress;
    *Qvp_Progress = nullptr;
    if (p == nullptr)
        return;
    pthread_mutex_lock(&p->Qvpa_mutex);
    bool last = --p->Qvpa_ref_cnt <= 0;
    if (last)
        p->Qvpa_State_Mask |= QVPA_RELEASED;
    pthread_mutex_unlock(&p->Qvpa_mutex);
    if (last)
        destroy(p);
}

// Gives up the caller's reference without stopping the walk. If it is still running, the thread
// goes on and frees the record at its end.
void qvpol_progress_free(qvp_progress_t **Qvp_Progress)
{
    if (api_flag(API_ENTER_EXIT))
        __zrfs_debugfn(API_FACILITY, "qvpol_progress_free(%p) enter\n", static_cast<void *>(*Qvp_Progress));
    qvp_progress_deref(Qvp_Progress);
    if (api_flag(API_ENTER_EXIT))
        __zrfs_debugfn(API_FACILITY, "qvpol_progress_free exit\n");
}
