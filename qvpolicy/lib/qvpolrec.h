// Policy records: the internal configuration record the store keeps, the
// public record callers get, the field identifiers and origins that drive
// inheritance, replication targets, the policy text (files and option
// strings) with its parser and writer, and the validation of a policy.
#pragma once
#include <time.h>
#include <cstddef>
#include <cstdint>
#include "qvpolicy/lib/qvpolseam.h"
#include "qvpolicy/lib/qvsched.h"

#define QVP_VERSION 0xace10001u
#define QVP_NFIELDS 75
#define QVP_MAX_TARGETS 8
#define QVP_MAX_STEER 8
#define QVP_NAME_MAX 31

typedef uint32_t qvp_field_id_e;
enum : uint32_t {
    M_UNDEFINED_ = 0, M_version = 1, M_name = 2, M_inherit = 3, M_key = 4, M_root = 5, M_not_used = 6,
    M_affinity = 7, M_ingest_sched = 8,
    M_dedup_onoff = 10, M_dedup_filter_onoff = 11, M_dedup_max_seg_sz = 12, M_dedup_max_seg_age = 13,
    M_dedup_min_age = 14, M_dedup_min_size = 15, M_dedup_seg_size = 16, M_dedup_min_round = 17,
    M_dedup_max_round = 18, M_dedup_regex = 19, M_dedup_pri = 20, M_dedup_bfst = 21, M_dedup_gap_size = 22,
    M_trunc_onoff = 30, M_trunc_min_age = 31, M_trunc_min_size = 32, M_trunc_low_water = 33,
    M_trunc_high_water = 34, M_trunc_stub_size = 35, M_trunc_regex = 36, M_trunc_pri = 37,
    M_cloud_onoff = 40, M_cloud_id = 41, M_cloud_container = 42, M_cloud_min_age = 43, M_cloud_min_size = 44,
    M_cloud_seg_size = 45, M_cloud_regex = 46, M_cloud_pri = 47,
    M_rep_input_ctrl = 50, _M_FIELD_UNUSED_51_ = 51, M_rep_output_onoff = 52, M_rep_subtree_onoff = 53,
    M_rep_dedup_onoff = 54, M_rep_compress_onoff = 55, M_rep_encrypt_onoff = 56, M_rep_report_onoff = 57,
    M_rep_target = 58, M_rep_inline_size = 59, M_rep_copies = 60, M_rep_realize = 61, M_rep_callout = 62,
    M_rep_name = 63, M_rep_relation = 64, M_rep_regex = 65, M_rep_sched_str = 66, M_rep_pri = 67,
};

typedef uint32_t qvp_origin_t;
enum : uint32_t { QVP_ORIGIN_DEFAULT = 0, QVP_ORIGIN_INHERITED = 1, QVP_ORIGIN_LOCAL = 2 };

typedef uint32_t QvOpt_bool_t;
enum : uint32_t { QVOPT_FALSE = 0, QVOPT_TRUE = 1 };
typedef int32_t qvp_3state_t;
typedef uint32_t qvp_pol_ver_t;
typedef uint64_t qvp_key_t;

// Flags of polcfg_flags.
enum : uint32_t {
    POL_DEDUP = 0x1, POL_TRUNC = 0x4, POL_REP_OUTPUT = 0x10, POL_DEDUP_FILTER = 0x200, POL_CLOUD = 0x800,
    POL_NAME_SET = 0x8000,
};
// Flags of polcfg_rep_flags.
enum : uint32_t {
    POL_REP_SUBTREE = 0x1, POL_REP_DEDUP = 0x4, POL_REP_INPUT_TRUE = 0x10, POL_REP_INPUT_FALSE = 0x20,
    POL_REP_INPUT_DISABLED = 0x40, POL_REP_REPORT = 0x100, POL_REP_COMPRESS = 0x400, POL_REP_ENCRYPT = 0x1000,
    POL_REP_INPUT_MASK = 0x70,
};

typedef struct qvp_target_s {
    char *qvp_raw_target;
    struct qvp_target_s *qvp_target_next;
} qvp_target_t;

typedef struct Qvp_s {
    qvp_pol_ver_t qvp_version;
    char *qvp_name;
    char *qvp_inherit;
    qvp_key_t qvp_key;
    char *qvp_root;
    uint64_t qvp_affinity;
    char *qvp_ingest_sched;
    QvOpt_bool_t qvp_dedup_onoff;
    QvOpt_bool_t qvp_dedup_filter_onoff;
    int64_t qvp_dedup_max_seg_sz;
    int32_t qvp_dedup_max_seg_age;
    uint32_t qvp_dedup_min_age;
    uint64_t qvp_dedup_min_size;
    uint64_t qvp_dedup_seg_size;
    uint64_t qvp_dedup_min_round;
    uint64_t qvp_dedup_max_round;
    char *qvp_dedup_regex;
    uint32_t qvp_dedup_pri;
    char *qvp_dedup_bfst;
    int64_t qvp_fencepost_gap;
    QvOpt_bool_t qvp_cloud_onoff;
    char *qvp_cloud_id;
    char *qvp_cloud_container;
    uint64_t qvp_cloud_min_size;
    uint64_t qvp_cloud_seg_size;
    uint32_t qvp_cloud_min_age;
    char *qvp_cloud_regex;
    uint32_t qvp_cloud_pri;
    QvOpt_bool_t qvp_trunc_onoff;
    uint32_t qvp_trunc_min_age;
    uint64_t qvp_trunc_min_size;
    uint32_t qvp_trunc_low_water;
    uint32_t qvp_trunc_high_water;
    uint64_t qvp_trunc_stub_size;
    char *qvp_trunc_regex;
    uint32_t qvp_trunc_pri;
    qvp_3state_t qvp_rep_input_ctrl;
    QvOpt_bool_t qvp_rep_output_onoff;
    QvOpt_bool_t qvp_rep_subtree_onoff;
    QvOpt_bool_t qvp_rep_dedup_onoff;
    QvOpt_bool_t qvp_rep_compress_onoff;
    QvOpt_bool_t qvp_rep_encrypt_onoff;
    QvOpt_bool_t qvp_rep_report_onoff;
    qvp_target_t *qvp_rep_target_first;
    uint32_t qvp_rep_inline_size;
    uint32_t qvp_rep_copies;
    char *qvp_rep_realize;
    char *qvp_rep_callout;
    char *qvp_rep_name;
    char *qvp_rep_relation;
    char *qvp_rep_regex;
    char *qvp_rep_sched_str;
    uint32_t qvp_rep_pri;
    qvp_origin_t qvp_origin[QVP_NFIELDS];
} Qvp_t;

typedef struct steer_entry {
    uint64_t file_size;
    char *container;
} steer_entry_t;

typedef struct pol_target {
    struct pol_target *next;
    void *tgt_policy;
    char *raw_target;
    sched_entry_t *schedule;
    uint32_t target_cnt;
    uint32_t target_idx[QVP_MAX_TARGETS];
} pol_target_t;

typedef struct policy_config {
    uint32_t polcfg_version;
    char *polcfg_name;
    uint64_t polcfg_key;
    char *polcfg_inherit;
    char *polcfg_root;
    uint64_t polcfg_affinity;
    char *polcfg_ingest_sched_str;
    int64_t polcfg_fencepost_gap;
    int64_t polcfg_max_seg_size;
    int32_t polcfg_max_seg_age;
    uint32_t polcfg_dedup_age;
    uint64_t polcfg_dedup_min_size;
    uint64_t polcfg_dedup_seg_size;
    uint64_t polcfg_dedup_min_round;
    uint64_t polcfg_dedup_max_round;
    char *polcfg_dedup_regex;
    uint32_t polcfg_dedup_pri;
    char *polcfg_dedup_bfst;
    char *polcfg_cloud_id;
    char *polcfg_cloud_container;
    steer_entry_t polcfg_cloud_steer_entries[QVP_MAX_STEER];
    int32_t polcfg_cloud_steer_cnt;
    uint32_t polcfg_cloud_age;
    uint32_t polcfg_cloud_pri;
    uint64_t polcfg_cloud_min_size;
    uint64_t polcfg_cloud_seg_size;
    char *polcfg_cloud_regex;
    uint32_t polcfg_trunc_age;
    uint64_t polcfg_trunc_size;
    uint32_t polcfg_trunc_low_water;
    uint32_t polcfg_trunc_high_water;
    uint64_t polcfg_trunc_stub_size;
    char *polcfg_trunc_regex;
    uint32_t polcfg_trunc_pri;
    pol_target_t **polcfg_rep_target;
    uint32_t polcfg_rep_inline_size;
    uint32_t polcfg_rep_copies;
    char *polcfg_realize;
    char *polcfg_rep_callout;
    char *polcfg_rep_name;
    char *polcfg_rep_relation;
    char *polcfg_rep_regex;
    char *polcfg_rep_sched_str;
    uint32_t polcfg_rep_pri;
    uint32_t polcfg_rep_targ_cnt;
    uint32_t polcfg_target_cnt;
    char **polcfg_target_names;
    uint32_t polcfg_flags;
    uint32_t polcfg_rep_flags;
    qvp_origin_t polcfg_origin[QVP_NFIELDS];
    sched_entry_t *polcfg_ingest_sched;
    sched_entry_t *polcfg_rep_sched;
    char **polcfg_dedup_regex_split;
    char **polcfg_cloud_regex_split;
    char **polcfg_trunc_regex_split;
    char **polcfg_rep_regex_split;
    uint8_t polcfg_fields_initialized;
    int32_t polcfg_ref;
    time_t polcfg_mtime;
    dm_fsid_t polcfg_fsid;
    char *polcfg_mount;
    void *polcfg_threads;
} PolicyConfig_t;

enum : uint8_t { QVPOL_FMT_FILE = 0, QVPOL_FMT_DISPLAY = 1 };
enum { QVPOL_INHERIT_MAX = 16 };

// ---- Public record ----
int qvp_alloc(Qvp_t **QvpOut, char *ErrMsg, size_t ErrMsgSz);
void qvp_free(Qvp_t **QvpIn);
void qvp_free_targets(Qvp_t *qvp);
int qvp_insert_rep_target_str(Qvp_t *qvp, const char *TrgStr, char *ErrMsg, size_t ErrMsgSz);
int qvp_insert_rep_target(Qvp_t *qvp, const char *CronStr, const char *TrgDir, const char *TrgHost, char *ErrMsg,
                          size_t ErrMsgSz);
void qvp_strip_trailing_slash(char *s);
int _policy_to_qvp(Qvp_t **QvpOut, const PolicyConfig_t *pol, char *ErrMsg, size_t ErrMsgSz);
int _qvp_to_policy(const Qvp_t *qvp, PolicyConfig_t **PolicyOut, char *ErrMsg, size_t ErrMsgSz);
int _qvp_targets_to_pol(const Qvp_t *qvp, PolicyConfig_t *pol, char *ErrMsg, size_t ErrMsgSz);
int _pol_targets_to_qvp(const PolicyConfig_t *pol, Qvp_t *qvp, char *ErrMsg, size_t ErrMsgSz);

// ---- Internal record ----
PolicyConfig_t *alloc_policy_config(void);
void init_policy_config(PolicyConfig_t *pc);
void free_policy_config_contents(PolicyConfig_t *pc);
void free_policy_config(PolicyConfig_t *pc);
void free_policy_targets(PolicyConfig_t *pc);
int add_policy_target(PolicyConfig_t *pc, const char *str, char *ErrMsg, size_t ErrMsgSz);
pol_target_t *duplicate_target(const pol_target_t *t);

// The text is changed in place (line ends become terminators).
int parse_policy_string(dm_fsid_t fsid, PolicyConfig_t *pc, char *options, int options_len, int do_inherit,
                        int recurse, char **inheritance, char *ErrMsg, size_t ErrMsgSz);
size_t format_policy_contents(const PolicyConfig_t *pc, uint8_t fmt, char *buf, size_t bufsz);
// 1 when valid, 0 when not.
int validate_policy(const PolicyConfig_t *pc, dm_fsid_t fsid, char *ErrMsg, size_t ErrMsgSz);

// Whether a text may stand in a setting: no '"', CR, LF (a stored setting
// is written quoted on a line of its own).
bool qvpol_text_ok(const char *s);
// Whether a policy name may become a file name and stand unquoted in a
// policy text.
bool qvpol_name_ok(const char *name);

// Hooks of the store that the text parser and the records call.
struct qvpol_store_hooks_t {
    // Free-configuration callout (may be null).
    void (*free_config)(PolicyConfig_t *pc);
    // Inheritance: look up, merge into pc and release; 0 or -1 with ErrMsg.
    int (*inherit)(dm_fsid_t fsid, PolicyConfig_t *pc, const char *name, int recurse, char **inheritance,
                   char *ErrMsg, size_t ErrMsgSz);
    // The policy's root as a real path (display form); 0 or -1.
    int (*root_path)(const PolicyConfig_t *pc, int mapit, char *path, size_t len);
    // Whether a validation RAS event may go out now.
    int (*need_ras)(const char *name, uint64_t key);
};
extern qvpol_store_hooks_t qvpol_store_hooks;

// Debug lines of the store and the records go out when the flag "policy"
// (bit 4 of facility 0) is set.
bool qvpol_debug_on(void);
#define QVPOL_DEBUG(...)                     \
    do {                                     \
        if (qvpol_debug_on())                \
            __zrfs_debugfn(0, __VA_ARGS__);  \
    } while (0)

// RAS event of policy communication faults.
extern const char *const KX_EVT_REP_DEDUPE_COMM;
