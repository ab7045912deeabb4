// The policy store: policy files in each file system's private directory,
// the built-in policies, inheritance, a process-wide cache of loaded
// policies with references and staleness, the changes that rewrite policy
// files safely with a dated history copy, and the helpers the policy daemon
// links with (callouts, directory cache, RAS throttle, namespace steering).
#pragma once
#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include "qvpolicy/lib/qvpolrec.h"

// Describes a loaded policy in memory and declares the calls that find, hold, load, change and
// drop one. A Policy_t joins two separately held parts, a configuration and a runtime state, and
// adds a count of its own. Callers pick a policy by file system id together with a name or a
// numeric key. Code of the linking program is reached through five function pointers handed to
// register_policy_callouts. Many calls return an int and put their failure text into a buffer of
// ErrMsgSz bytes.
struct policy;

typedef struct policy_state {
    int32_t polst_ref;
    uint8_t polst_stale;
    uint8_t polst_klr_present;
    void *polst_tgt_state;
    void *polst_src_state;
    int32_t polst_source_available;
    char *polst_cross_mount;
    uint32_t polst_last_data_gen;
    void *polst_hash;
    int32_t polst_hash_ref;
    void *polst_hash_dir;
    uint32_t polst_last_file_cnt;
    void *polst_dir_hash;
    // Points at the whole policy rather than at another state, which is why struct policy is
    // declared ahead of this type.
    struct policy *polst_next;
    // A pthread mutex must be initialised before use and must not be copied, so a PolicyState_t
    // cannot be duplicated by plain assignment.
    pthread_mutex_t polst_mutex;
    pthread_mutex_t polst_state_mutex;
    pthread_mutex_t polst_name_mutex;
    void *polst_stats;
    void *polst_ingest_work;
    void *polst_rep_tgt_work;
    void *polst_rep_src_work;
    void *polst_rep_tgt_sync;
    int32_t polst_rep_tgt_sync_enable;
    int32_t polst_rep_tgt_cancel;
} PolicyState_t;

// Both parts are pointers, so copying this struct shares the configuration and state instead of
// duplicating them.
typedef struct policy {
    PolicyConfig_t *pol_config;
    PolicyState_t *pol_state;
    int32_t pol_ref;
} Policy_t;

typedef struct pol_dir {
    char *poldir_dir;
    char *poldir_mount;
    dm_fsid_t poldir_fsid;
    uint64_t poldir_mtime;
} pol_dir_t;

enum { POLICY_HASH_SIZE = 37, POL_RAS_SLOTS = 128 };

typedef void (*pol_callout_t)(Policy_t *);
typedef void (*pol_free_config_callout_t)(PolicyConfig_t *);
typedef void (*pol_free_state_callout_t)(PolicyState_t *);
typedef void (*pol_check_cache_callout_t)(dm_fsid_t);

void init_policy_module(void);
// init and deactivate have the same type, so swapping them compiles silently; the other three
// differ in their parameter and a mix-up among them is refused.
void register_policy_callouts(pol_callout_t init, pol_callout_t deactivate, pol_free_config_callout_t free_config,
                              pol_free_state_callout_t free_state, pol_check_cache_callout_t check_cache);

Policy_t *lookup_policy(dm_fsid_t fsid, const char *mount, const char *name, uint64_t key);
Policy_t *_lookup_policy(dm_fsid_t fsid, const char *mount, const char *name, uint64_t key, int recurse,
                         char **inheritance, char *ErrMsg, size_t ErrMsgSz);
void release_policy(Policy_t *p);
void release_policy_locked(Policy_t *p);
Policy_t *hold_policy(Policy_t *p);
Policy_t *hold_policy_locked(Policy_t *p);
// For a configuration or state alone only the _locked forms are declared, while whole policies
// have both forms.
void hold_policy_config_locked(PolicyConfig_t *pc);
void hold_policy_state_locked(PolicyState_t *ps);
void release_policy_config_locked(PolicyConfig_t *pc);
void release_policy_state_locked(PolicyState_t *ps);

// recurse and inheritance match the arguments of parse_policy_string, which stores a name at
// inheritance[recurse] and refuses depths outside 0 to QVPOL_INHERIT_MAX - 1.
int parse_policy_file(dm_fsid_t fsid, const char *mount, const char *name, uint64_t key, PolicyConfig_t *pc,
                      int do_inherit, int recurse, char **inheritance, char *ErrMsg, size_t ErrMsgSz);
int update_policy_file(dm_fsid_t fsid, const char *mount, PolicyConfig_t *pc, uint64_t key, const char *name,
                       char *ErrMsg, size_t ErrMsgSz);
int update_policy_config(dm_fsid_t fsid, const char *mount, PolicyConfig_t *pc, uint64_t key, const char *name,
                         char *ErrMsg, size_t ErrMsgSz);
int create_policy(dm_fsid_t fsid, const char *policy_name, const char *policy_options, char *ErrMsg, size_t ErrMsgSz);
int assign_policy(const void *handlep, size_t hlen, uint64_t key, int polflags, const char *policy_options,
                  char *ErrMsg, size_t ErrMsgSz);
int update_policy(dm_fsid_t fsid, const char *name, const char *policy_options, char *ErrMsg, size_t ErrMsgSz);
int pivot_policy_root(const void *handlep, size_t hlen, uint64_t key);
int delete_policy(dm_fsid_t fsid, const char *name, uint64_t key);

// The key comes before the name here, the reverse of lookup_policy and delete_policy.
void stale_policy(dm_fsid_t fsid, uint64_t key, const char *name);
void mark_policy_cache_stale(dm_fsid_t fsid);
void purge_stale_policies(dm_fsid_t fsid);
void purge_stale_policies_locked(dm_fsid_t fsid);
void delete_policy_from_hash(dm_fsid_t fsid, uint64_t key, const char *name);
void delete_policy_from_hash_locked(dm_fsid_t fsid, uint64_t key, const char *name);

int build_pol_dir_cache(void);
int build_pol_dir_cache_locked(void);
int daemon_check_policy_cache(dm_fsid_t fsid);
void construct_policy_dir(dm_fsid_t fsid, const char *mount, char *dir, size_t dirsz);
int policy_file_exists(dm_fsid_t fsid, const char *policy_name, char *ErrMsg, size_t ErrMsgSz);

// The buffer's length, pathlen, stands before the buffer and is separated from it by pol_type.
int get_policy_root_path(const PolicyConfig_t *pc, int mapit, int full, int pathlen, int *pol_type, char *path);
void merge_policy(PolicyConfig_t *target, const PolicyConfig_t *source);
const char *get_cloud_container(uint64_t size, const Policy_t *p);
int builtin_policy_config(const char *name, PolicyConfig_t *pc);

// Takes the same arguments as the need_ras hook in validate_policy, which passes a null name for a
// policy known only by its key.
int need_pol_ras(const char *name, uint64_t key);
void set_pol_ras_throttle(void);
void free_pol_ras_throttle(void);

void lock_policy(Policy_t *p);
void unlock_policy(Policy_t *p);
void init_policy(Policy_t *p);
void free_policy_state(PolicyState_t *ps);

int policy_test(void);
void init_policy_struct_stats(void);
void print_policy_struct_stats(void);

// Tests: drops every cached policy and the directory cache, as at start.
void qvpol_store_reset(void);
