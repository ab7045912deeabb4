// The policy interface administration programs call: initialisation and
// the library log, file-system handles, loading, writing and deleting named
// policies, what governs a path, the blockpool directory and the policy key
// of namespace copies. Every call returns 0 or an errno-style code (-1 for
// stream and exchange failures) with a one-line reason in the caller's
// buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include "qvpolicy/lib/qvpolproto.h"
#include "qvpolicy/lib/qvpolrec.h"

typedef uint64_t QvpDmFsId_t;

typedef struct qvpol_hndl_s {
    char QvpDir[512];
    void *QvpDmHndl;
    size_t QvpDmHndlSz;
    QvpDmFsId_t QvpDmFsId;
} qvpol_hndl_t;

typedef uint32_t qvpol_type_t;
enum : uint32_t {
    QVPOL_TYPE_NONE = 0,
    QVPOL_TYPE_BELOW_ROOT = 1,
    QVPOL_TYPE_FS_ROOT = 2,
    QVPOL_TYPE_POLICY_ROOT = 5,
    QVPOL_TYPE_PRIVATE_ROOT = 13,
};

typedef struct qvpol_stat_s {
    uint64_t Qvpol_KeyNbr;
    uint64_t Qvpol_FsId;
    qvpol_type_t Qvpol_Type;
    uint64_t Qvpol_Inum;
} qvpol_stat_t;

typedef enum {
    QVPOL_OP__UNINITIALIZED__ = 0,
    QVPOL_OP_CREATEPOLICY = 1,
    QVPOL_OP_UPDATEPOLICY = 2,
    QVPOL_OP_ASSIGNPOLICY = 3,
    QVPOL_OP_TRUNCATE = 4,
    QVPOL_OP_REPORT = 5,
    QVPOL_OP_RETRIEVE = 6,
    QVPOL_OP_FIX_EVENTS = 7,
    QVPOL_OP_REMOVE_POLICY = 8,
    QVPOL_OP_SKIP = 9,
    QVPOL_OP_REINGEST = 10,
    QVPOL_OP_REPORT_REP = 11,
    QVPOL_OP_REPORT_HOLE = 12,
    QVPOL_OP_RECONCILEPOLICY = 13,
} qvpol_op_t;

typedef uint8_t qvpol_fmt_t;
typedef uint8_t qvpol_dbglvl_t;
extern qvpol_dbglvl_t g_qvpol_dbglvl;

// Flags of a policy whose switching on makes its dependants rescan.
enum : uint32_t { POL_RESCAN_MASK = 0x815 };

int qvpol_init(char *ErrMsg, size_t ErrMsgSz);
int qvpol_open(const char *Qvpol_dir, qvpol_hndl_t **Qvpol_hndlp, char *ErrMsg, size_t ErrMsgSz);
void qvpol_close(qvpol_hndl_t **Qvpol_hndlp);
int qvpol_refresh(qvpol_hndl_t *hndl, char *ErrMsg, size_t ErrMsgSz);
void qvpol_set_all_debug(int turn_on);

int qvpol_load(qvpol_hndl_t *qvpol_hndl, const char *Qvpol_name, uint64_t Qvpol_keynbr, Qvp_t **Qvp, char *ErrMsg,
               size_t ErrMsgSz);
int qvpol_snprintf(qvpol_fmt_t Qvpol_fmt, char *Buff, size_t BuffSz, Qvp_t *Qvp);
int qvpol_create(qvpol_hndl_t *Qvpol_hndl, Qvp_t *Qvp, char *ErrMsg, size_t ErrMsgSz);
int qvpol_update(qvpol_hndl_t *Qvpol_hndl, Qvp_t *Qvp, char *ErrMsg, size_t ErrMsgSz);
int qvpol_create_by_str(qvpol_hndl_t *Qvpol_hndl, const char *Qvpol_name, const char *Qvpol_opts, char *ErrMsg,
                        size_t ErrMsgSz);
int qvpol_update_by_str(qvpol_hndl_t *Qvpol_hndl, const char *Qvpol_name, const char *Qvpol_opts, char *ErrMsg,
                        size_t ErrMsgSz);
int _qvp_create_or_update(qvpol_hndl_t *Qvpol_hndl, qvpol_op_t Qvpol_op, const char *Qvpol_name,
                          const char *Qvpol_opts, char *ErrMsg, size_t ErrMsgSz);
int collect_dependent_policies(dm_fsid_t fsid, const char *name, uint32_t new_flags, int *do_update,
                               char *policy_path, size_t policy_path_sz, pol_sum_t **list_out,
                               status_stream_t **stream_out, char *ErrMsg, size_t ErrMsgSz);
int update_dependent_policies(dm_fsid_t fsid, pol_sum_t *list, char *ErrMsg, size_t ErrMsgSz);

// The progress record of a tree walk (the walks' own).
struct qvp_progress_s;
typedef struct qvp_progress_s qvp_progress_t;

int qvpol_assign(const char *Qvpol_Path, const char *Qvpol_Inherit, uint64_t *Qvpol_Keynbr, int UpdateRepPol,
                 qvp_progress_t **Qvp_Progress, char *ErrMsg, size_t ErrMsgSz);
int qvpol_assign_ext(const char *Qvpol_Path, const char *Qvpol_Inherit, uint64_t *Qvpol_Keynbr, int ReconcilePol,
                     int UpdateRepPol, qvp_progress_t **Qvp_Progress, char *ErrMsg, size_t ErrMsgSz);
int qvpol_unassign(const char *Qvpol_Path, qvp_progress_t **Qvp_Progress, char *ErrMsg, size_t ErrMsgSz);
int qvpol_delete(const char *Qvpol_Path, const char *Qvpol_Name, char *ErrMsg, size_t ErrMsgSz);
int qvpol_stat(const char *Path, qvpol_stat_t *Qvpol_stat, char *ErrMsg, size_t ErrMsgSz);

char *qvpol_get_blockpool_path(void);
// Whether path lies in the directory dir, compared by whole components.
bool qvpol_path_in_dir(const char *path, const char *dir);
int UpdateRepCopiesPol(const char *root_path, uint64_t keynbr);
