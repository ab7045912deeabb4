// Policy tree walks: one operation applied to a file or to every file and
// directory below a directory, on a detached thread of its own, with a
// reference-counted progress record the caller polls; the per-file
// operations and the per-file report.
//
// The walk engine (qvpol_dirwalk) works on descriptors: each directory is
// entered with openat(O_DIRECTORY|O_NOFOLLOW) from its parent's descriptor
// and checked to be the directory examined, entries are examined with
// fstatat(AT_SYMLINK_NOFOLLOW), links are never followed and nothing on
// another device is entered or reported. At most 42 directories are open
// at once; a directory whose descriptor was given up is reopened through
// its child's ".." and must still be the directory it was.
#pragma once
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "qvpolicy/lib/qvpolapi.h"

// Bits of Qvpa_State_Mask.
enum : uint8_t {
    QVPA_STARTED = 0x01,
    QVPA_RUNNING = 0x02,
    QVPA_DONE = 0x04,
    QVPA_INTERRUPT = 0x40,
    QVPA_RELEASED = 0x80,
};

enum { QVPA_PATH_SIZE = 1024, QVPA_ERRMSG_SIZE = 256, QVPOL_WALK_MAX_OPEN = 42 };

// Qvpol_TimeoutMs of qvpol_progress that asks the walk to stop.
enum { QVPOL_PROGRESS_INTERRUPT = -2 };

struct qvp_progress_s {
    char Qvpa_path[QVPA_PATH_SIZE];
    struct stat64 Qvpa_Statbuf;
    qvpol_op_t Qvpa_Op;
    uint64_t Qvpa_Keynbr;
    // Lock order: Qvpa_mutex is taken alone. Protected by Qvpa_mutex: the
    // mask, the result, the reference and waiter counts.
    uint8_t Qvpa_State_Mask;
    // Written by the walk thread only; the caller reads them without the lock.
    std::atomic<int> Qvpa_file_cnt;
    std::atomic<int> Qvpa_dir_cnt;
    int Qvpa_Error;
    char Qvpa_ErrMsg[QVPA_ERRMSG_SIZE];
    unsigned int Qvpa_BlkTags;
    int Qvpa_ref_cnt;
    int Qvpa_waiter_cnt;
    pthread_t Qvpa_pthread;
    pthread_cond_t Qvpa_wait_cond;
    pthread_mutex_t Qvpa_mutex;
};

// The thread-local key and the detached thread attribute of the walks,
// created once (qvpol_init creates them; a walk started first does too).
void qvpol_walk_setup(void);
pthread_key_t qvpol_walk_key(void);
const pthread_attr_t *qvpol_walk_attr(void);

int qvpol_tree_walk(char *Qvpol_Path, qvpol_op_t Qvpol_Op, unsigned int Qvpa_BlkTags, uint64_t Qvpol_Keynbr,
                    struct stat64 *Qvpol_Statbuf, qvp_progress_t **Qvp_Progress, char *ErrMsg, size_t ErrMsgSz);
int qvp_progress_alloc(char *Qvpol_Path, qvpol_op_t Qvpol_Op, unsigned int Qvpa_BlkTags, uint64_t Qvpol_Keynbr,
                       struct stat64 *Qvpol_Statbuf, qvp_progress_t **Qvp_Progress, char *ErrMsg, size_t ErrMsgSz);
int qvpol_progress(qvp_progress_t *Qvp_Progress, int Qvpol_TimeoutMs, char *ErrMsg, size_t ErrMsgSz);
void qvpol_progress_free(qvp_progress_t **Qvp_Progress);
void qvp_progress_deref(qvp_progress_t **Qvp_Progress);

// Per-file operations: 0 (go on) or 1 (failure). flag is the walk's type of
// the entry (FTW_F, FTW_D).
int set_blocklet_properties(char *Path, qvp_progress_t *qvp_progress, struct stat64 *st, int flag, struct FTW *walk);
int truncate_filespace(char *Path, qvp_progress_t *qvp_progress, struct stat64 *st, int flag, struct FTW *walk);
int retrieve_filespace(char *Path, qvp_progress_t *qvp_progress, struct stat64 *st, int flag, struct FTW *walk);
int fix_dmapi_events(char *Path, qvp_progress_t *qvp_progress, struct stat64 *st, int flag, struct FTW *walk);
int remove_from_management(char *Path, qvp_progress_t *qvp_progress, struct stat64 *st, int flag, struct FTW *walk);
int _qvp_reingest_file(char *Path, qvp_progress_t *qvp_progress, struct stat64 *st, int flag, struct FTW *walk);
// Prints the report of one entry to standard output; always 0.
int report_filespace(char *Path, qvpol_op_t op, int mode, qvp_progress_t *qvp_progress, struct stat64 *st, int flag,
                     struct FTW *walk);
// The same report written to out.
int report_filespace_to(FILE *out, const char *Path, qvpol_op_t op, int mode, const struct stat64 *st, int flag);

int _qvpol_tree_walk_nftw64_callback(const char *Path, const struct stat64 *st, int flag, struct FTW *walk);

// ---- The descriptor walk ----

// One entry as the walk found it: the parent's descriptor and the entry's
// name in it, the whole path, its status (not following links) and type
// (FTW_F for regular and special files, FTW_D, FTW_SL, FTW_DNR for a
// directory that cannot be opened, FTW_NS for an entry gone before it
// could be examined).
typedef struct qvpol_walk_ent {
    int parent_fd;
    const char *name;
    const char *path;
    struct stat64 st;
    int type;
    int level;
    int base;
    int dir_fd;  // FTW_D: the directory's own descriptor while its entries are walked (pre-visit only)
} qvpol_walk_ent_t;

typedef struct qvpol_walk_fns {
    void *ctx;
    // Every entry (a directory before its entries): 0 goes on, 2 skips a
    // directory's entries, any other value stops the walk with it.
    int (*visit)(void *ctx, const qvpol_walk_ent_t *e);
    // After a directory's entries (optional): 0 goes on, other values stop.
    int (*leave)(void *ctx, const qvpol_walk_ent_t *e);
    // An entry on another device, neither entered nor visited (optional).
    void (*other_fs)(void *ctx, const qvpol_walk_ent_t *e);
} qvpol_walk_fns_t;

enum { QVPOL_WALK_SKIP = 2 };  // as FTW_SKIP_SUBTREE; 1 (FTW_STOP) and others stop

// Walks the directory root (its own entry first). Returns 0, the first
// non-zero visit result other than QVPOL_WALK_SKIP, or -1 with errno when
// the walk itself fails (the root cannot be opened; a directory is not
// the one examined when entered or re-entered), with the path in err.
int qvpol_dirwalk(const char *root, const qvpol_walk_fns_t *fns, char *err, size_t errsz);
