// The replication stream: the byte format in which policy daemons send file
// trees to each other, and the framing of the status stream between this
// library and a daemon. A buffered sending stream (socket, backing file or
// both), a buffered receiving stream with an optional read time-out, the
// record writers and readers, and a dump that prints a stream record by
// record. Every record goes through the codec of include/bytecodec.h; all
// integers on the wire are big-endian and records are padded to 4 bytes.
#pragma once
#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include "include/zrextapi.h"
#include "include/zrtmspec.h"
#include "libutil/zrpoll.h"
#include "qvpolicy/lib/qvpolseam.h"

enum : uint32_t {
    REP_HEADER_MAGIC = 0xFACEBABE,
    REP_CMD_MAGIC = 0xBAADF00D,
    REP_FILE_MAGIC = 0xCAFEFEED,
    REP_SD_MAGIC = 0xBAADDEED,
    REP_BEAD_MAGIC = 0xCAFEBEAD,
    REP_FACE_MAGIC = 0xCAFEFACE,
};

enum : uint16_t {
    REP_DONE = 0, REP_HEADER = 1, REP_FILE_DEDUP = 2, REP_FILE_INLINE = 3, REP_FILE_EXTERN = 4, REP_SYMLINK = 5,
    REP_DIR = 6, REP_SUBDIR = 7, REP_REALIZE = 8, REP_CLEANUP = 9, REP_TRIGGER_REP = 10, REP_RETURN_RES = 11,
    REP_ACCEPTED = 12, REP_TARGET = 13, REP_SOURCE = 14, REP_NAME = 15, REP_SOURCE_PATH = 16, REP_DATE = 17,
    REP_NS_FILE = 18, REP_NS_DIR = 19, REP_SD_MAPPING = 20, REP_DELTA = 21, REP_TGT_STATE = 22, REP_COPIES = 23,
    REP_HOST = 24, REP_MISSING = 25, REP_STATS = 26, REP_FILE_COUNT = 27, REP_DIR_COUNT = 28, REP_FILE_MISS = 29,
};

enum {
    REP_BUFFER_SIZE = 65536,
    REP_MAX_CMD_LEN = 8192,
    REP_MAX_SD_LEN = 65536,
    REP_STREAM_VERSION = 5,
    REP_HEADER_SIZE = 32,
    REP_CMD_SIZE = 8,
    REP_FILE_SIZE = 96,
    REP_FILE_INFO_SIZE = 112,
    REP_NS_FILE_SIZE = 48,
    REP_SD_MAPPING_SIZE = 20,
    REP_SMALL_BLOB_SIZE = 28,
    REP_BLOB_SIZE = 40,
    REP_REPLY_SIZE = 48,
    REP_DELTA_SIZE = 16,
};

// Receiving-stream flags.
enum : uint32_t { REP_IN_ENDED = 0x1, REP_IN_TIMEDOUT = 0x4 };
// Sending-stream close flags the library uses.
enum : uint32_t { REP_OUT_CLOSED = 0x1, REP_OUT_NEVER_CONNECTED = 0x2 };

inline uint32_t rep_pad4(uint32_t n) { return (n + 3u) & ~3u; }

typedef struct rep_header {
    uint32_t rep_magic;
    uint16_t rep_flags;
    uint16_t rep_stream_version;
    uint64_t rep_fsid;
    uint64_t rep_policy_key;
    uint64_t rep_stream_id;
} rep_header_t;

typedef struct rep_cmd {
    uint32_t rep_magic;
    uint16_t rep_type;
    uint16_t rep_cmdlen;
} rep_cmd_t;

typedef struct rep_file {
    uint32_t rep_magic;
    uint16_t rep_type;
    uint16_t rep_namelen;
    uint32_t rep_data_cnt;
    uint16_t rep_status;
    uint8_t rep_attr_flags;
    uint8_t rep_pad;
    uint32_t rep_uid;
    uint32_t rep_gid;
    uint32_t rep_mode;
    uint32_t rep_seqno;
    uint64_t rep_inode_inum;
    uint64_t rep_parent_inum;
    uint32_t rep_inode_igen;
    uint32_t rep_parent_igen;
    uint64_t rep_ntsd_key;
    tmspec_t rep_ctime;
    tmspec_t rep_mtime;
    tmspec_t rep_etime;
    uint64_t rep_size;
} rep_file_t;

typedef struct file_info {
    rep_file_t fi_file;
    uint64_t rep_ino_seqno;
    uint64_t rep_ino_epoch;
} file_info_t;

typedef struct rep_ns_file {
    uint32_t rep_magic;
    uint16_t rep_type;
    uint16_t rep_namelen;
    uint64_t rep_inode_inum;
    uint64_t rep_parent_inum;
    uint64_t rep_local_inum;
    uint32_t rep_inode_igen;
    uint32_t rep_parent_igen;
    uint32_t rep_local_igen;
    uint32_t rep_ns_flags;
} rep_ns_file_t;

typedef struct rep_blob {
    uint64_t rep_offset;
    uint64_t rep_length;
    uint64_t rep_bloboff;
    uint8_t rep_tag[16];
} rep_blob_t;

typedef struct rep_reply {
    uint32_t rep_result_code;
    uint32_t rep_files_moved;
    uint32_t rep_metadata_updated;
    uint64_t rep_data_moved;
    uint64_t rep_data_sent;
    uint64_t rep_data_read;
    uint32_t rep_secs_elapsed;
    uint32_t rep_usecs_elapsed;
} rep_reply_t;

typedef struct rep_miss {
    uint64_t missing_inum;
    uint32_t missing_igen;
    uint32_t missed_reason;
    char missing_file[REP_MAX_CMD_LEN - 16];
} rep_miss_t;

typedef struct rep_delta {
    int32_t rep_files;
    int32_t rep_pad;    // travels in the sender's byte order
    int64_t rep_space;
} rep_delta_t;

// A security-descriptor mapping as it travels: the header, then the data.
typedef struct rep_sd_mapping {
    uint32_t rep_magic;
    uint16_t rep_type;
    uint16_t rep_pad;
    uint64_t rep_sd_key;
    uint32_t rep_sd_data_len;
    uint8_t rep_sd_data[REP_MAX_SD_LEN];
} rep_sd_mapping_t;

// What the in-place conversions rely on: these records lie in memory as
// they travel.
static_assert(sizeof(rep_cmd_t) == REP_CMD_SIZE, "rep_cmd_t");
static_assert(offsetof(rep_reply_t, rep_data_moved) == 16 && offsetof(rep_reply_t, rep_secs_elapsed) == 40 &&
                  sizeof(rep_reply_t) == REP_REPLY_SIZE,
              "rep_reply_t");
static_assert(offsetof(rep_miss_t, missing_igen) == 8 && offsetof(rep_miss_t, missing_file) == 16, "rep_miss_t");
static_assert(offsetof(rep_delta_t, rep_space) == 8 && sizeof(rep_delta_t) == REP_DELTA_SIZE, "rep_delta_t");
static_assert(offsetof(rep_sd_mapping_t, rep_sd_key) == 8 && offsetof(rep_sd_mapping_t, rep_sd_data_len) == 16 &&
                  offsetof(rep_sd_mapping_t, rep_sd_data) == REP_SD_MAPPING_SIZE,
              "rep_sd_mapping_t");

typedef struct inode_id {
    uint64_t inum;
    uint32_t igen;
} inode_id_t;

// A replication target of the daemon; only its socket is used here.
typedef struct rep_target {
    int rt_sock;
} rep_target_t;

typedef struct rep_buffer {
    uint32_t rep_buf_offset;    // bytes filled
    uint32_t rep_used;          // bytes consumed or queued
    uint8_t rep_data[REP_BUFFER_SIZE];
} rep_buffer_t;

typedef struct rep_stream {
    int rep_sock;
    int rep_queued_fd;
    uint64_t wait_time;
    uint64_t start_time;
    uint32_t rep_stream_flags;
    uint32_t rep_padding;
    uint64_t rep_stream_offset;
    pthread_mutex_t rep_in_mutex;
    pthread_mutex_t rep_mutex;
    pthread_cond_t rep_cond;
    uint32_t rep_ref_cnt;
    uint32_t rep_targ_waiting;
    rep_buffer_t rep_buffer;
    void *rep_input;
    void (*stream_complete)(struct rep_stream *);
} rep_stream_t;

typedef struct rep_in_stream {
    int rep_sock;
    uint32_t rep_stream_flags;
    uint64_t rep_stream_offset;
    uint32_t rep_padding;
    uint32_t read_timeout;      // milliseconds; 0 blocks
    uint64_t stream_id;
    uint64_t wait_time;
    uint64_t start_time;
    qpoll_t stream_poll;
    rep_buffer_t rep_buffer;
} rep_in_stream_t;

// ---- Record codec (host-order records to and from wire bytes) ----
// Each returns the bytes written or read, or -1 when they do not fit.
int rep_encode_header(const rep_header_t *h, uint8_t *out, size_t outsz);
int rep_decode_header(const uint8_t *in, size_t insz, rep_header_t *h);
int rep_encode_cmd(const rep_cmd_t *c, uint8_t *out, size_t outsz);
int rep_decode_cmd(const uint8_t *in, size_t insz, rep_cmd_t *c);
int rep_encode_file(const rep_file_t *f, uint8_t *out, size_t outsz);
int rep_decode_file(const uint8_t *in, size_t insz, rep_file_t *f);
int rep_encode_file_info(const file_info_t *f, uint8_t *out, size_t outsz);
int rep_decode_file_info(const uint8_t *in, size_t insz, file_info_t *f);
int rep_encode_ns_file(const rep_ns_file_t *f, uint8_t *out, size_t outsz);
int rep_decode_ns_file(const uint8_t *in, size_t insz, rep_ns_file_t *f);
int rep_encode_reply(const rep_reply_t *r, uint8_t *out, size_t outsz);
int rep_decode_reply(const uint8_t *in, size_t insz, rep_reply_t *r);
int rep_encode_delta(const rep_delta_t *d, uint8_t *out, size_t outsz);
int rep_decode_delta(const uint8_t *in, size_t insz, rep_delta_t *d);
// The missing-file record; its text must be terminated inside insz bytes.
int rep_encode_miss(const rep_miss_t *m, uint8_t *out, size_t outsz);
int rep_decode_miss(const uint8_t *in, size_t insz, rep_miss_t *m);
int rep_encode_tmspec(const tmspec_t *t, uint8_t *out, size_t outsz);
int rep_decode_tmspec(const uint8_t *in, size_t insz, tmspec_t *t);

// In-place conversions between host order and the order the bytes travel
// in, either direction, over the same field lists (texts, data and fields
// in the sender's order left alone); for the daemon, which reads records
// into these structs. The mapping's header, the miss record's fixed part.
void swap_rep_cmd(rep_cmd_t *c);
void swap_rep_sd_mapping(rep_sd_mapping_t *s);
void swap_rep_reply(rep_reply_t *r);
void swap_rep_miss(rep_miss_t *m);
void swap_rep_delta(rep_delta_t *d);
void swap_tmspec(tmspec_t *t);

// ---- Sending stream ----
rep_stream_t *create_rep_out_stream(void);
void assign_rep_target_sync(rep_stream_t *stream, int sock);
void assign_rep_backing_file(rep_stream_t *stream, int fd);
int rewind_rep_backing_file(rep_stream_t *stream);
void hold_stream(rep_stream_t *stream);
int drop_stream(rep_stream_t *stream);
void close_rep_stream(rep_stream_t *stream, int flags);
int cleanup_rep_stream(rep_stream_t *stream, int flags);
void lock_stream(rep_stream_t *stream);
void unlock_stream(rep_stream_t *stream);

int send_rep_header(rep_stream_t *stream, rep_target_t *target, dm_fsid_t fsid, uint32_t flags, uint64_t key,
                    uint64_t stream_id);
int send_rep_command(rep_stream_t *stream, rep_target_t *target, uint16_t cmd_type, const uint8_t *data,
                     size_t data_len);
int send_rep_command_sync(rep_stream_t *stream, uint16_t cmd_type, const uint8_t *data, size_t data_len);
int send_file_header(rep_stream_t *stream, uint16_t type, const char *filename, const inode_id_t *parent,
                     uint16_t rep_state, const ExtendedStat_t *stat, const tmspec_t *etime, uint32_t data_cnt,
                     uint32_t seqno);
int send_packed_file_header(rep_stream_t *stream, uint16_t type, const rep_file_t *in_file, const char *filename);
int send_file_ns(rep_stream_t *stream, uint16_t type, const char *filename, const rep_file_t *rep_file,
                 uint64_t inum, uint32_t igen, uint32_t ns_flags);
int send_small_blob_record(rep_stream_t *stream, uint64_t offset, uint64_t length, uint64_t bloboff,
                           const char *blobtag);
int send_blob_record(rep_stream_t *stream, uint64_t offset, uint64_t length, uint64_t bloboff,
                     const char *blobtag);
int send_sd_mapping(rep_stream_t *stream, uint64_t sd_key, const uint8_t *sd_data, uint32_t sd_data_len);
int send_file_data(rep_stream_t *stream, const uint8_t *buffer, uint32_t length);
int send_to_stream(rep_stream_t *stream, const void *object, uint32_t len);
int flush_rep_stream(rep_stream_t *stream);

// ---- Receiving stream ----
rep_in_stream_t *create_rep_in_stream(int sock);
void cleanup_rep_in_stream(rep_in_stream_t *stream);
// Read time-out in seconds (0: blocking reads).
void set_stream_in_timeout(rep_in_stream_t *stream, uint32_t timeout);
int copy_rep_stream(rep_in_stream_t *in, rep_stream_t *out);

int peek_rep_stream(rep_in_stream_t *stream);
// The type and payload length of the next command record without consuming
// it: 0, or -1 when fewer than 8 bytes come or the magic is wrong.
int peek_rep_cmd(rep_in_stream_t *stream, uint16_t *type, uint16_t *cmdlen);
int extract_rep_header(rep_in_stream_t *stream, rep_header_t *header);
int extract_rep_header_sync(rep_in_stream_t *stream, rep_header_t *header);
int extract_rep_cmd(rep_in_stream_t *stream, uint8_t *data, uint32_t data_len, uint32_t *ret_len);
int extract_rep_cmd_sync(rep_in_stream_t *stream, uint8_t *data, uint32_t data_len, uint32_t *ret_len);
int extract_rep_file(rep_in_stream_t *stream, rep_file_t *file, char *filename, uint32_t namelen);
int extract_file_info(rep_in_stream_t *stream, file_info_t *info, char *filename, uint32_t namelen);
int extract_rep_ns_file(rep_in_stream_t *stream, rep_ns_file_t *file, char *filename, uint32_t namelen);
int extract_rep_data(rep_in_stream_t *stream, uint8_t *buffer, uint32_t length);
int extract_rep_small_blob(rep_in_stream_t *stream, rep_blob_t *blob);
int extract_rep_blob(rep_in_stream_t *stream, rep_blob_t *blob);
int extract_rep_sd_mapping(rep_in_stream_t *stream, uint64_t *sd_key, uint8_t **sd_datap, uint32_t *sd_data_len);

const char *rep_type_name(int type);
int dump_replication_stream(FILE *out, rep_in_stream_t *stream);
