// The policy daemon protocol: the status stream (a replication stream in
// both directions), the requests and answers the library exchanges with the
// daemon and their records, the synchronous commands, the report collectors
// that hand each answer record to a caller's function, the texts of
// replication states and failure reasons, and the walks over policy
// summaries that find which policies inherit from which.
#pragma once
#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include "include/zrtmspec.h"
#include "qvpolicy/lib/qvrepstream.h"

enum : uint16_t {
    REP_LIST_FS = 128,
    REP_LIST_SUMMARY = 129,
    REP_LIST_POLICY = 130,
    REP_LIST_BFST = 131,
    REP_LIST_REP_STATE = 132,
    REP_LIST_ACTIVE = 133,
    REP_LIST_TGT_STATE = 134,
    REP_LIST_PROGRESS = 135,
    REP_MSG_INFO = 160,
    REP_MSG_WARN = 161,
    REP_MSG_ERROR = 162,
    REP_INGEST_CTL = 193,
    REP_TRUNCATE_CTL = 195,
    REP_REPLICATE_CTL = 196,
    REP_REPLICATE = 197,
    REP_SET_DEBUG = 201,
    REP_UPDATE_POLICY = 202,
    REP_DELETE_POLICY = 206,
    REP_SET_TEST_MODE = 209,
    REP_RELOAD_CONFIG = 210,
    REP_CHECK_OBJS_CONN = 211,
    REP_LIST_CONTAINERS = 212,
};

enum : uint16_t { REP_STATUS_STREAM_FLAGS = 4 };

// Flag bits of the replicate command.
enum : uint16_t { REP_FLAG_FORCE = 0x01, REP_FLAG_TEST = 0x02, REP_FLAG_WAIT = 0x04, REP_FLAG_RECONCILE = 0x40 };

enum {
    POL_REPORT_BUF = 1024,       // report records of types 128 to 133 and 135
    POL_MSG_BUF = 512,           // daemon message texts
    POL_TGT_STATE_WIRE = 2048,   // the part of a target state that travels
    POL_MAX_REP_TARGETS = 8,
    POL_MAX_COPY_NAMES = 16,
    POL_NAME_MAX_DELETE = 1023,
    POL_TEST_MODE_LEN = 40,
    WAS_CONN_INFO_SIZE = 2824,
    WAS_CONN_STAT_SIZE = 1024,
    OBJS_HEADER_INFO_SIZE = 2584,
    CONTAINER_LIST_STAT_SIZE = 3076,
    CONTAINER_LIST_AREA = 2048,
};

typedef struct pol_query {
    uint64_t polqry_fsid;
    uint64_t polqry_key;
} pol_query_t;

typedef struct pol_cmd {
    uint64_t polcmd_fsid;
    uint64_t polcmd_key;     // travels in the sender's own byte order
    uint64_t polcmd_inum;
    uint32_t polcmd_igen;
    uint16_t polcmd_flags;
    uint16_t polcmd_opts;
    uint64_t polcmd_space_param;
    uint64_t polcmd_age_param;
} pol_cmd_t;

typedef struct pol_delete {
    uint64_t pol_del_fsid;
    char pol_del_name[POL_NAME_MAX_DELETE + 1];
} pol_delete_t;

typedef struct rep_copy_admin {
    uint64_t rep_copy_fsid;
    uint64_t rep_copy_key;
    int32_t rep_copy_num;
    char rep_copy_path[REP_MAX_CMD_LEN - 20];
} rep_copy_admin_t;

typedef struct tgt_query {
    uint64_t qry_key;
    uint32_t qry_type;
    uint32_t qry_flags;
    char tgt_location[256];
} tgt_query_t;

typedef struct fs_state_s {
    uint64_t fs_fsid;
    uint16_t fs_flags;
    uint16_t fs_bfst_state;
    uint64_t fs_age;
    uint64_t fs_bfst_age;
    char fs_name[64];
    char fs_mount[POL_REPORT_BUF - 96];
} fs_state_t;

typedef struct pol_summary_s {
    uint64_t polsum_fsid;
    uint64_t polsum_key;
    uint32_t polsum_flags;
    uint32_t polsum_rep_flags;
    uint32_t polsum_md_gen;
    uint32_t polsum_data_gen;
    char polsum_inherit[32];
    char polsum_mount[POL_REPORT_BUF - 64];
} pol_summary_t;

typedef struct pol_info_s {
    uint64_t polinfo_fsid;
    uint64_t polinfo_key;
    uint32_t polinfo_flags;
    uint32_t polinfo_rep_flags;
    uint32_t polinfo_md_gen;
    uint32_t polinfo_data_gen;
    uint32_t polinfo_total_files;
    uint32_t polinfo_total_dirs;
    uint64_t polinfo_deduped_files;
    uint64_t polinfo_deduped_space;
    uint64_t polinfo_cloud_files;
    uint64_t polinfo_cloud_space;
    uint32_t polinfo_ingest_pend_files;
    uint64_t polinfo_ingest_pend_space;
    uint32_t polinfo_truncate_pend_files;
    uint64_t polinfo_truncate_pend_space;
    uint32_t polinfo_replicate_pend_files;
    uint64_t polinfo_replicate_pend_space;
    uint32_t polinfo_ingested_files;
    uint64_t polinfo_ingested_space;
    uint32_t polinfo_retrieved_files;
    uint64_t polinfo_retrieved_space;
    uint32_t polinfo_truncated_files;
    uint64_t polinfo_truncated_space;
    uint32_t polinfo_replicated_files;
    uint64_t polinfo_replicated_space;
    uint64_t polinfo_virtual_tx;
    uint64_t polinfo_actual_tx;
    uint64_t polinfo_actual_rx;
    uint64_t polinfo_metadata_tx;
    uint64_t polinfo_rep_rate;
    char polinfo_mount[POL_REPORT_BUF - 224];
} pol_info_t;

typedef struct bfst_stats {
    uint64_t input_blobs;
    uint64_t data_blobs;
    uint64_t input_blocklets;
    uint64_t data_blocklets;
    uint64_t input_bytes;
    uint64_t data_bytes;
    uint64_t disk;
    uint64_t deleted_bytes;
} bfst_stats_t;

typedef struct pending_info {
    uint64_t pending_fsid;
    uint64_t pending_key;
    tmspec_t pending_start;
    uint64_t pending_elapsed;
    uint64_t pending_stream_id;
    uint32_t pending_state;
    uint32_t pending_type;
    char pending_target[256];
    char pending_source[POL_REPORT_BUF - 304];
} pending_info_t;

typedef struct progress_stats {
    tmspec_t start_time;
    uint64_t elapsed_time;
    uint32_t file_count;
    uint32_t dir_count;
    uint32_t failed_files;
    uint32_t pad;            // sender's byte order
    uint64_t data_size;
} progress_stats_t;

enum { PROGRESS_INFO_SIZE = 632, PROGRESS_PHASES = 7 };

typedef struct progress_info {
    uint64_t prog_pending_fsid;
    uint64_t prog_pending_key;
    uint32_t prog_retcode;
    uint32_t prog_flags;
    tmspec_t prog_pending_start;
    uint64_t prog_pending_elapsed;
    uint64_t prog_pending_stream_id;
    uint32_t prog_pending_state;
    uint32_t prog_pending_type;
    char prog_src_tgt[256];
    progress_stats_t prog_stats[PROGRESS_PHASES];
    uint64_t prog_total_metadata;
    uint32_t prog_total_files;
    uint32_t prog_total_dirs;
    uint32_t prog_missing_files;
    uint32_t prog_pulling_files;
    uint64_t prog_pulling_space;
    uint32_t prog_tag_cnt;
    uint32_t prog_pad;       // sender's byte order
} progress_info_t;

typedef struct pol_target_state {
    uint32_t pts_magic;
    uint32_t pts_version;
    uint64_t src_fsid;
    uint64_t src_key;
    uint64_t tgt_key;
    uint64_t rep_flags;
    char src_location[256];
    char dst_location[256];
    char src_path[1024];
    char rep_name[1024];
} pol_target_state_t;

typedef struct rep_stats {
    uint64_t rep_data_size;
    uint32_t rep_file_cnt;
    uint32_t rep_files_skipped;
    uint32_t rep_dir_cnt;
    uint32_t rep_tag_cnt;
    uint64_t rep_stream_len;     // sender's byte order
} rep_stats_t;

typedef struct rep_src_state {
    uint32_t rep_file_magic;
    uint32_t rep_file_version;
    uint64_t rep_key;
    tmspec_t rep_scan_time;
    uint32_t rep_target_count;
    uint32_t rep_unused;
    rep_stats_t rep_stats;
} rep_src_state_t;

typedef struct rep_target_stats {
    uint32_t rep_files_moved;
    uint32_t rep_metadata_updated;
    uint64_t rep_data_moved;
    uint64_t rep_data_sent;
    uint64_t rep_metadata_sent;
    uint64_t rep_data_read;
} rep_target_stats_t;

typedef struct rep_target_state {
    char rep_tgt[256];
    char rep_tgt_path[512];
    uint16_t rep_tgt_version;
    uint16_t rep_tgt_pad1;
    uint32_t rep_tgt_pad2;
    uint16_t rep_tgt_state;
    uint16_t rep_tgt_uptodate;
    tmspec_t rep_tgt_success_time;
    tmspec_t rep_tgt_failure_time;
    uint32_t rep_tgt_metadata_gen;
    uint32_t rep_tgt_data_gen;
    uint32_t rep_tgt_unused;
    uint64_t rep_last_report_id;
    uint64_t rep_last_fail_report_id;
    rep_target_stats_t rep_target_stats;
} rep_target_state_t;

enum { REP_SRC_STATE_SIZE = 64, REP_TARGET_STATE_SIZE = 864, REP_STATE_BUF = 6976 };

// A source state followed in memory by its target records.
typedef struct rep_state_buf {
    rep_src_state_t src;
    rep_target_state_t tgt[POL_MAX_REP_TARGETS];
} rep_state_buf_t;

typedef struct was_conn_info {
    int16_t provider;
    int16_t auth_method;
    int16_t vhost;
    int16_t server_auth;
    char container[256];
    char username[256];
    char password[256];
    char cacertfile[512];
    char capath[512];
    char url[1024];
} was_conn_info_t;

typedef struct was_conn_stat {
    int32_t retCode;
    char errMsg[1020];
} was_conn_stat_t;

typedef struct objs_header_info {
    int16_t provider;
    int16_t auth_method;
    int16_t server_auth;
    int16_t max_cnt;
    int32_t opt1, opt2, opt3, opt4;
    char username[256];
    char password[256];
    char cacertfile[512];
    char capath[512];
    char url[1024];
} objs_header_info_t;

typedef struct container_list_stat {
    int32_t retCode;
    int16_t cnt;
    int16_t cur_cnt;
    char container_list[CONTAINER_LIST_AREA];
    char errMsg[1020];
} container_list_stat_t;

// ---- Record codec: 0 or -1 (decoders: -1 when the bytes are shorter than
// the fixed part or a trailing text is not terminated inside them) ----
int pol_encode_query(const pol_query_t *q, uint8_t *out, size_t outsz);
int pol_encode_cmd(const pol_cmd_t *c, uint8_t *out, size_t outsz);
int pol_decode_cmd(const uint8_t *in, size_t insz, pol_cmd_t *c);
int pol_decode_query(const uint8_t *in, size_t insz, pol_query_t *q);
// Payload length, or -1.
int pol_encode_delete(const pol_delete_t *d, uint8_t *out, size_t outsz);
int pol_decode_delete(const uint8_t *in, size_t insz, pol_delete_t *d);
int pol_encode_copy_admin(const rep_copy_admin_t *c, uint8_t *out, size_t outsz);
int pol_encode_tgt_query(const tgt_query_t *q, uint8_t *out, size_t outsz);
// Report records: encoders give the payload length (fixed part and text
// with its terminator), or -1.
int pol_encode_fs_state(const fs_state_t *s, uint8_t *out, size_t outsz);
int pol_decode_fs_state(const uint8_t *in, size_t insz, fs_state_t *s);
int pol_encode_summary(const pol_summary_t *s, uint8_t *out, size_t outsz);
int pol_decode_summary(const uint8_t *in, size_t insz, pol_summary_t *s);
int pol_encode_info(const pol_info_t *s, uint8_t *out, size_t outsz);
int pol_decode_info(const uint8_t *in, size_t insz, pol_info_t *s);
int pol_encode_bfst_stats(const bfst_stats_t *s, uint8_t *out, size_t outsz);
int pol_decode_bfst_stats(const uint8_t *in, size_t insz, bfst_stats_t *s);
int pol_encode_pending(const pending_info_t *s, uint8_t *out, size_t outsz);
int pol_decode_pending(const uint8_t *in, size_t insz, pending_info_t *s);
int pol_encode_progress(const progress_info_t *s, uint8_t *out, size_t outsz);
int pol_decode_progress(const uint8_t *in, size_t insz, progress_info_t *s);
int pol_encode_target_state(const pol_target_state_t *s, uint8_t *out, size_t outsz);
int pol_decode_target_state(const uint8_t *in, size_t insz, pol_target_state_t *s);
// A source state and tgt_count targets (at most 8).
int pol_encode_rep_state(const rep_state_buf_t *s, int tgt_count, uint8_t *out, size_t outsz);
// The target count is clamped to what the bytes hold and to 8.
int pol_decode_rep_state(const uint8_t *in, size_t insz, rep_state_buf_t *s);
int pol_encode_was_conn_info(const was_conn_info_t *w, uint8_t *out, size_t outsz);
int pol_decode_was_conn_info(const uint8_t *in, size_t insz, was_conn_info_t *w);
int pol_encode_was_conn_stat(const was_conn_stat_t *w, uint8_t *out, size_t outsz);
int pol_decode_was_conn_stat(const uint8_t *in, size_t insz, was_conn_stat_t *w);
int pol_encode_objs_header(const objs_header_info_t *o, uint8_t *out, size_t outsz);
int pol_decode_objs_header(const uint8_t *in, size_t insz, objs_header_info_t *o);
int pol_encode_container_stat(const container_list_stat_t *c, uint8_t *out, size_t outsz);
int pol_decode_container_stat(const uint8_t *in, size_t insz, container_list_stat_t *c);

// ---- In-place conversions ----
// Each converts a record that lies in memory as it travels between host
// order and the order of its bytes, in either direction (twice gives it
// back): the field list of its codec, walked over the record's own fields.
// Texts and the fields that travel in the sender's own order are left
// alone. For the daemon, which reads records into these structs.
void swap_pol_query(pol_query_t *q);
void swap_pol_cmd(pol_cmd_t *c);
// The fixed part; the path is a text.
void swap_rep_copy_cmd(rep_copy_admin_t *c);
void swap_tgt_query(tgt_query_t *q);
void swap_fs_state(fs_state_t *s);
void swap_pol_summary(pol_summary_t *s);
void swap_pol_info(pol_info_t *s);
void swap_bfst_stats(bfst_stats_t *s);
void swap_pending_info(pending_info_t *s);
void swap_progress_info(progress_info_t *s);
void swap_target_state(pol_target_state_t *s);
void swap_rep_stats(rep_stats_t *s);
// The source state and the first tgt_count (0 to 8) target records after it.
void swap_rep_state(rep_src_state_t *s, int tgt_count);

// What the conversions rely on: each record lies in memory as it travels.
static_assert(sizeof(pol_query_t) == 16 && sizeof(pol_cmd_t) == 48, "query and command");
static_assert(offsetof(pol_cmd_t, polcmd_igen) == 24 && offsetof(pol_cmd_t, polcmd_space_param) == 32, "pol_cmd_t");
static_assert(offsetof(rep_copy_admin_t, rep_copy_num) == 16 && offsetof(rep_copy_admin_t, rep_copy_path) == 20,
              "rep_copy_admin_t");
static_assert(offsetof(tgt_query_t, tgt_location) == 16 && sizeof(tgt_query_t) == 272, "tgt_query_t");
static_assert(offsetof(fs_state_t, fs_age) == 16 && offsetof(fs_state_t, fs_name) == 32 &&
                  offsetof(fs_state_t, fs_mount) == 96,
              "fs_state_t");
static_assert(offsetof(pol_summary_t, polsum_inherit) == 32 && offsetof(pol_summary_t, polsum_mount) == 64,
              "pol_summary_t");
static_assert(offsetof(pol_info_t, polinfo_ingest_pend_files) == 72 &&
                  offsetof(pol_info_t, polinfo_ingest_pend_space) == 80 &&
                  offsetof(pol_info_t, polinfo_replicated_space) == 176 && offsetof(pol_info_t, polinfo_mount) == 224,
              "pol_info_t");
static_assert(sizeof(bfst_stats_t) == 64, "bfst_stats_t");
static_assert(offsetof(pending_info_t, pending_start) == 16 && offsetof(pending_info_t, pending_state) == 40 &&
                  offsetof(pending_info_t, pending_target) == 48 && offsetof(pending_info_t, pending_source) == 304,
              "pending_info_t");
static_assert(sizeof(progress_stats_t) == 40 && offsetof(progress_info_t, prog_src_tgt) == 56 &&
                  offsetof(progress_info_t, prog_stats) == 312 &&
                  offsetof(progress_info_t, prog_total_metadata) == 592 &&
                  offsetof(progress_info_t, prog_pulling_space) == 616 && offsetof(progress_info_t, prog_pad) == 628 &&
                  sizeof(progress_info_t) == PROGRESS_INFO_SIZE,
              "progress_info_t");
static_assert(offsetof(pol_target_state_t, src_location) == 40 && offsetof(pol_target_state_t, rep_name) == 1576 &&
                  sizeof(pol_target_state_t) == 2600,
              "pol_target_state_t");
static_assert(sizeof(rep_stats_t) == 32 && offsetof(rep_src_state_t, rep_scan_time) == 16 &&
                  offsetof(rep_src_state_t, rep_stats) == 32 && sizeof(rep_src_state_t) == REP_SRC_STATE_SIZE,
              "rep_src_state_t");
static_assert(offsetof(rep_target_state_t, rep_tgt_version) == 768 &&
                  offsetof(rep_target_state_t, rep_tgt_state) == 776 &&
                  offsetof(rep_target_state_t, rep_tgt_success_time) == 780 &&
                  offsetof(rep_target_state_t, rep_last_report_id) == 808 &&
                  offsetof(rep_target_state_t, rep_target_stats) == 824 &&
                  sizeof(rep_target_state_t) == REP_TARGET_STATE_SIZE,
              "rep_target_state_t");
static_assert(offsetof(rep_state_buf_t, tgt) == REP_SRC_STATE_SIZE, "targets follow the source state");

// ---- Status stream ----
typedef struct status_stream {
    rep_stream_t *out;
    rep_in_stream_t *in;
    pthread_mutex_t stat_mutex;
} status_stream_t;

status_stream_t *create_status_stream(const char *fspath, dm_fsid_t *fsid, uint64_t *key, uint64_t default_key,
                                      char *err_msg, size_t err_msg_sz);
status_stream_t *create_rep_status_connection(const char *fspath);
status_stream_t *create_rep_status_connection_host(const char *host, int local_ok);
// A status stream to the daemon at a given host and port (the local socket
// when the host is this one, else TCP). Null on failure.
status_stream_t *create_rep_target_status_stream(char *host, uint32_t port);
// A status stream on a connected socket (taken over): both halves, the
// header queued. Null on failure (the socket is then closed).
status_stream_t *status_stream_on_socket(int sock);
void cleanup_status_stream(status_stream_t *stream);
// Whether the stream's peer is a local daemon running as root.
int status_stream_peer_is_local_root(const status_stream_t *stream);
// Clears what the sending half still holds in its buffer.
void status_stream_scrub(status_stream_t *stream);

// ---- Commands ----
int wait_status_reply(status_stream_t *stream);
int run_event_cmd(status_stream_t *stream, const char *path, int cmd, int options);
int run_event_cmd_args(status_stream_t *stream, const char *path, int cmd, int options, uint64_t key,
                       uint64_t space, uint64_t age);
int run_replicate_cmd(status_stream_t *stream, const char *path, int force, int test, int reconcile, int wait);
int update_policy_db_by_path(const char *pathname, char *err_msg, size_t err_len);
int delete_named_policy(status_stream_t *stream, dm_fsid_t fsid, const char *name);
int manage_target_copies(status_stream_t *stream, int cmd, dm_fsid_t fsid, uint64_t key, int32_t copy,
                         const char *path);
int set_debug_flags(status_stream_t *stream, uint32_t flags);
int set_test_mode(status_stream_t *stream, const char *mode);
int send_reload_config(status_stream_t *stream, int cmd, const char *config);
// One request and the daemon's answers up to its status, under the
// stream's lock: the daemon's status, or -1.
int status_request(status_stream_t *stream, uint16_t cmd, const uint8_t *payload, size_t len);

// ---- Reports ----
int collect_filesystem_info(status_stream_t *stream, dm_fsid_t fsid,
                            void (*report_filesystem)(void *handle, fs_state_t *state, size_t len), void *handle);
int collect_policy_summary(status_stream_t *stream, dm_fsid_t fsid,
                           void (*report_policy)(void *handle, pol_summary_t *summary, size_t len), void *handle);
int collect_policy_state(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                         void (*report_policy)(void *handle, pol_info_t *info, size_t len), void *handle);
int collect_bfst_stats(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                       void (*report_bfst)(void *handle, bfst_stats_t *stats), void *handle);
int collect_replication_state(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                              void (*report_rep)(void *handle, pol_summary_t *summary, size_t summary_len,
                                                 rep_src_state_t *state),
                              void *handle);
int collect_active_rep(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                       void (*report_active)(void *handle, pending_info_t *pending, size_t len), void *handle);
int collect_policy_target_state(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                                void (*report_target)(void *handle, pol_target_state_t *state, size_t len,
                                                      char **names, int count),
                                void *handle);
int collect_rep_progress(status_stream_t *stream, dm_fsid_t fsid, uint64_t key,
                         void (*report_progress)(void *handle, progress_info_t *progress, size_t len), void *handle);

// ---- Policy summary lists ----
typedef struct pol_sum {
    uint64_t polsum_fsid;
    uint64_t polsum_key;
    uint32_t polsum_need_update;
    uint32_t polsum_flags;
    uint32_t polsum_rep_flags;
    int32_t polsum_level;
    char *polsum_inherit;
    char *polsum_mount;
    struct pol_sum *polsum_next;
} pol_sum_t;

void collate_policy_info(void *handle, pol_summary_t *summary, size_t len);
void free_policy_list(pol_sum_t *list);
int check_depends(pol_sum_t *list, const char *name);
int check_inherit(pol_sum_t *list, pol_sum_t *current, int level);
enum { POL_WALK_MAX_DEPTH = 16 };

// ---- Texts ----
const char *replication_failure_reason(uint32_t code);
const char *replication_state(uint32_t code);
const char *rep_target_state(uint32_t code);
const char *rep_progress_activity(int src, uint32_t type);

// Daemon messages also go to the terminal when set (command-line tools).
void qvpol_set_cli_call(int cli);
int qvpol_get_cli_call(void);
