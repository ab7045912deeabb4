// Utilities the policy library offers its callers and the policy daemon:
// the daemon's configuration file and parameter record, event schedules,
// event-file names and candidate paths, per-policy statistics, per-inode
// locks, time stamps, saving a namespace aside, bulk links and the removal
// of a directory tree (qvpoltree.cpp), and the library's debug switches.
#pragma once
#include <pthread.h>
#include <stdio.h>
#include <cstddef>
#include <cstdint>
#include "include/zrdmevent.h"
#include "include/zrextapi.h"
#include "include/zrtmspec.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "qvpolicy/lib/qvsched.h"
#include "zrdmapi/zrdmapi.h"

typedef struct event_sched {
    sched_entry_t *trigger_sched;
    char *trigger_str;
    uint32_t sched_interval;
    uint32_t elapsed_time;
} event_sched_t;

typedef struct qvpolicyd_params {
    uint32_t rep_threads, ingest_threads, event_threads, delete_threads, cloud_delete_threads, cmd_threads;
    event_sched_t rep_interval, ingest_interval, delete_interval, cloud_delete_interval, truncate_interval,
        fsspace_interval, compact_interval, check_interval, sched_interval, rep_retry_interval, rescan_interval;
    uint32_t delete_cycle, cloud_delete_cycle, minimum_compact, queue_buffer_cnt, queue_idle_time, debug_flags,
        data_buffer_size, log_size, log_count;
    int32_t bnp_version, rep_port, bfst_port, keepalive_idle, keepalive_count, keepalive_interval;
    uint64_t bfst_lowspace_throttle, bfst_lowspace_stop;
} qvpolicyd_params_t;

extern qvpolicyd_params_t Params;
// Puts the compiled defaults back (schedules freed).
void qvpol_params_reset(void);
int parse_qvpolicy_config_file(char *config_file);
int parse_event_sched(event_sched_t *es, char *str, char *errstr, size_t errlen);
void free_event_sched(event_sched_t *es);

// Event files.
const char *event_to_name(dm_eventtype_t event);
size_t event_to_entry_size(dm_eventtype_t event);
int eventfile_path_to_event(char *path);
int fsid_to_candidate_file(dm_fsid_t fsid, dm_eventtype_t event, char *suffix, char *pathname);
// The daemon's per-file-system record as far as these helpers read it.
typedef struct fs_threads {
    char *event_dir;
    dm_fsid_t fsid;
    uint32_t fs_blocksize;
    int32_t rpl_enabled;
} fs_threads;
int fsthread_to_candidate_file(fs_threads *fst, dm_eventtype_t event, char *suffix, char *pathname);
// The candidate-file path for an event directory; 0, or 75 when it does not fit.
int candidate_file_path(const char *event_dir, dm_fsid_t fsid, dm_eventtype_t event, const char *suffix,
                        char *pathname, size_t pathname_sz);

// Statistics.
typedef struct Policy_stats {
    uint32_t ingest_cand_files, ingest_pend_files, trunc_cand_files, trunc_pend_files, rep_src_cand_files,
        rep_src_pend_files, rep_cand_files, rep_pend_files, rep_tgt_cand_files;
    uint64_t ingest_cand_space, ingest_pend_space, trunc_cand_space, trunc_pend_space, rep_src_cand_space,
        rep_src_pend_space, rep_cand_space, rep_pend_space, rep_tgt_cand_space;
    uint32_t ingested_files, truncated_files, retrieved_files, replicated_files, failed_files;
    uint64_t ingested_space, truncated_space, retrieved_space, replicated_space;
    uint64_t virt_tx_bytes, actual_tx_bytes, virt_rx_bytes, actual_rx_bytes, nondedup_copies;
} Policy_stats_t;
void _candidate_stats_update(Policy_t *p, dm_eventtype_t event, int32_t files, int64_t space, const char *file,
                             int line);
void _pending_stats_update(Policy_t *p, dm_eventtype_t event, int32_t files, int64_t space, const char *file,
                           int line);
void _consumed_stats_update(Policy_t *p, dm_eventtype_t event, int32_t files, int64_t space, const char *file,
                            int line);
void pending_stats_reset(Policy_t *p, dm_eventtype_t event);

// Inode locks and time.
void util_init(void);
void lock_inode_access(dm_ino_t ino);
void unlock_inode_access(dm_ino_t ino);
void format_time(FILE *f, char *prefix, tmspec_t *t, int nsec);
int locate_mountpoint(dm_fsid_t fsid, char *mnt_point);

// Key counters (event command 3).
typedef struct key_state {
    uint64_t cand_space, deduped_space, cloud_space, trunc_space, rep_src_space, rep_dst_space;
} key_state_t;
int get_policy_key_state(int fd, uint64_t key, key_state_t *ks);

// Namespaces.
int save_namespace(char *path);
int cleanup_path(char *in, int droplast);
int cleanup_tree(char *path, int flags);
int cleanup_namespace(char *path, int flags);
// Removes the tree below (and with) path without another program: works on
// descriptors, follows no link and never leaves the start directory's
// device. 0 when all of it went, else -1 (what could not go is logged).
int remove_tree_fallback(const char *path);

// Private subdirectories "dir_%06d" of a replication target's directory:
// created (mode 0700) and opened, opened, removed when empty (0 when kept).
int create_sub_dir(int private_fd, uint32_t index);
int open_sub_dir(int private_fd, uint32_t index);
int unlink_sub_dir(int private_fd, uint32_t index);

// Bulk links.
enum { BULK_LINK_MAX = 20, BULK_LINK_HDR = 16, BULK_LINK_ENTRY = 280 };
int add_bulk_link_record(int parent_fd, BulkLink_t *bl, dm_ino_t inum, dm_igen_t igen, char *name,
                         uint32_t *bulk_count, uint32_t bulk_flags, uint32_t entry_flags);
int execute_bulk_link(int parent_fd, BulkLink_t *bl, uint32_t *bulk_count);
// A zeroed bulk request of BULK_LINK_MAX entries (free with free()).
BulkLink_t *alloc_bulk_link(void);

// Lines of the directory dump: an entry name of the entry file (the line
// made a name in place), and a subdirectory line "0x%lx,%d,name" of the
// ".dir" file (name: 256 bytes). Names empty, ".", ".." or longer than 255
// are refused: -1.
int parse_dump_entry_line(char *line);
int parse_dump_dir_line(const char *line, uint64_t *ino, uint32_t *gen, char *name);

void SetDebugState(uint32_t flags);
void decode_newline_char(char *name);
