// The policy library's data-management helpers: the application's session
// (take-over and clean-up), paths and handles, the directories and report
// paths it creates, event files, event names, the orders of event-file
// entries and the name patterns of a policy; and the per-file helpers around
// the event attribute "BFST" (its codec and update rules), the tiering
// product's attribute "QVEA", event bits, truncation, re-ingest and the
// readers of external representations (qvpolattr.cpp).
#pragma once
#include <sys/stat.h>
#include <time.h>
#include <cstddef>
#include <cstdint>
#include "include/zrdmevent.h"
#include "include/zrextapi.h"
#include "include/zrtmspec.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "zrdmapi/zrdmapi.h"

// ---- Session ----
extern dm_sessid_t sid;
int init_dmig_api(char *session, int takeover);
void teardown_dmig_api(int cleanup);
void cleanup_session(dm_sessid_t sid);
// Calls fn for the file-system handle of each entry of a disposition list
// of len bytes (walking by _link, never past len); the number of entries.
int disp_walk(const uint8_t *buf, size_t len, void (*fn)(const uint8_t *h, size_t hlen, void *arg), void *arg);

// ---- Paths and handles ----
// Kinds crack_path gives through type.
enum {
    QVPATH_UNRESOLVED = 2, QVPATH_OTHER_FS = 3, QVPATH_FS_ROOT = 4, QVPATH_NO_POLICY = 5, QVPATH_POLICY_ROOT = 6,
    QVPATH_UNDER_POLICY = 7, QVPATH_PRIVATE_ROOT = 8,
};
int crack_path(char *path, void **fhandlep, size_t *hlenp, dm_fsid_t *fsid, uint64_t *key, uint64_t *inum,
               uint32_t *igen, int *type);
int resolve_filesystem(const char *pathname, dm_fsid_t *fsid, char *mnt_point);
// dirname: PATH_MAX bytes.
int get_rep_private_path(const char *pathname, uint64_t key, char *dirname);
int convert_special_to_real(char *special, char *real, int buflen);
int handle_to_path(char *mount_pnt, void *handlep, size_t handlen, char *path);
int open_by_handle(char *mount_pnt, void *handlep, size_t handlen, int oflags);
int open_path_by_handle(char *filename, void **fhandle, size_t *hlen, int open_flags);
int get_key_from_handle(char *mount_pnt, void *fhandle, size_t hlen, uint64_t *key);
int get_key_from_file(char *path, uint64_t *key, dm_fsid_t *fsid);
int collect_symlink_info(const char *filename, ExtendedStat_t *extended_stat);

// ---- Directories and report paths ----
int checkdir(char *pathname, int mode);
int checkdir_klr(char *pathname, int mode, int *is_klr);
int checkpath(char *pathname, int drop_last, int mode);
int checkpath_klr(char *pathname, int drop_last, int mode, char *relation);
const char *report_suffix(uint32_t tgt_state);
int build_report_path(char *pathname, size_t pathname_sz, time_t rep_time, char *fsname, uint64_t key,
                      uint64_t stream_id, uint32_t tgt_state);
int build_perf_path(char *pathname, size_t pathname_sz, time_t rep_time, char *fsname, uint64_t key,
                    uint64_t stream_id);

// ---- Event files, names, orders, patterns ----
enum { EVENT_FILE_MARKER = 0xEFEFEFEFu, EVENT_FILE_HDR_SIZE = 16 };
typedef struct event_file_hdr {
    uint32_t event_file_marker;
    uint32_t event_file_type;
    uint32_t event_file_version_major;
    uint32_t event_file_version_minor;
} event_file_hdr_t;
// Header <-> its 16 bytes (host order): 0, or -1 when the bytes are short.
int event_file_hdr_decode(const uint8_t *buf, size_t len, event_file_hdr_t *h);
void event_file_hdr_encode(const event_file_hdr_t *h, uint8_t *buf);

// The 64-byte entry of blocklet events in an event file (host order).
enum { BLOCKLET_ENTRY_SIZE = 64, BLOCKLET_MARKER = 0xBEB7 };
typedef struct dm_blocklet_entry {
    uint16_t blk_marker;
    uint16_t blk_flags;
    uint32_t blk_gen;
    uint64_t blk_ino;
    uint64_t blk_key;
    uint64_t blk_offset;
    uint64_t blk_length;
    tmspec_t blk_ddtime;
    uint8_t blk_tag[16];
} dm_blocklet_entry_t;
void blocklet_entry_encode(const dm_blocklet_entry_t *e, uint8_t *buf);
int blocklet_entry_decode(const uint8_t *buf, size_t len, dm_blocklet_entry_t *e);

int open_event_file(char *path, int from_cli, size_t entry_size, size_t *entries);
extern const char *const event_names[];
extern const int num_event_names;
char *get_event_name(uint32_t event);
int cmp_tmspec(tmspec_t *t1, tmspec_t *t2);
int cmp_seqno(uint32_t s1, uint32_t s2);
int inode_order_sort(const void *p1, const void *p2);
int dedup_cand_sort(const void *p1, const void *p2);
int policy_key_sort(const void *p1, const void *p2);
int policy_key_gen_sort(const void *p1, const void *p2);
int compare_events(dm_blocklet_entry_t *e1, dm_blocklet_entry_t *e2);
int match_name_to_regex(Policy_t *policy, int which, char *name);
int match_fd_to_regex(Policy_t *policy, int which, int fd);
// Whether the policy's daemon record has replication on; the daemon, which
// owns that record, installs the answer (none: off).
extern int (*qvpol_rpl_enabled_fn)(const Policy_t *policy);

// ---- Event attribute "BFST" ----
enum { EVENT_ATTR_SIZE = 32 };
enum : uint16_t {
    BLK_TAG_PRESENT = 0x0001, BLK_TRUNCATED = 0x0002, BLK_POLICY_ROOT = 0x0004, BLK_NOTRUNC = 0x0008,
    BLK_NODEDUP = 0x0010, BLK_REP_TARGET = 0x0020, BLK_REP_STALE = 0x0040, BLK_NOREP = 0x0080,
    BLK_PRIVATE_ROOT = 0x0100, BLK_TAG_ERROR = 0x0200, BLK_OBJID_PRESENT = 0x0400, BLK_NOOBJS = 0x0800,
};
// Bits of update_flags.
enum : uint32_t { EA_KEEP_REP_STATUS = 0x1, EA_BUMP_ATTR_SEQNO = 0x2, EA_FORCE_CHANGE = 0x4, EA_SEQNO_MODE = 0x8 };
// The attribute in host order; event_attr_encode/decode convert its 32
// big-endian bytes.
typedef struct event_attr {
    uint64_t blk_key;
    uint32_t blk_create_id;
    uint16_t blk_flags;
    uint16_t blk_rep_status;
    uint32_t blk_attr_seqno;
    uint32_t blk_ino_seqno;
    tmspec_t blk_ingest_time;
} event_attr_t;
void event_attr_encode(const event_attr_t *a, uint8_t *buf);
int event_attr_decode(const uint8_t *buf, size_t len, event_attr_t *a);
extern dm_attrname_t event_attr_name;
extern dm_attrname_t qvea_attr_name;

// Reads a file's "BFST": 0, or -1 with errno (ENODATA and the like: none).
int read_event_attr_fd(int fd, event_attr_t *a);
// A flag set that holds both data tags and object ids: the caller refuses it.
bool event_flags_conflict(uint16_t flags);

int create_event_attr(char *filename, uint64_t key, uint16_t flags, struct stat64 *st);
int update_event_key(char *filename, uint64_t key);
int update_event_attr_fd(int fd, tmspec_t *event_time, uint32_t create_id, event_attr_t *event_attr, uint16_t flags,
                         uint16_t mask, uint32_t seqno, uint32_t update_flags);
int update_event_attr_flags_fd(int file_fd, dm_ino_t inum, uint16_t flags, uint16_t mask);
int update_event_attr_flags_handle(void *fhandle, size_t hlen, uint16_t flags, uint16_t mask);
int update_event_attr_flags(const char *filename, uint16_t flags, uint16_t mask);
int remove_event_attribute(int file_fd);
int remove_data_events(int file_fd, void *fhandle, size_t hlen, int flag_mask);
int blob_state_bad(int fd);

// ---- Tiering product ----
enum { QVEA_SIZE = 88, QVEA_FLAGS_LAST_BYTE = 15 };
int klr_present_on_dir_fd(int dir_fd);
int klr_present_on_dir(char *path);
int klr_present_on_file_fd(int fd);
int klr_key_no_class_fd(int dir_fd);
int klr_dir_is_rel(char *path);
int ok_to_assign_policy(char *path);
int klr_get_class_fd(int fd);
int32_t klr_get_class(char *path);
int set_klr_no_store_fd(int fd);
int set_klr_truncatable_fd(int file_fd, int dedup_flag);
int if_klr_set_truncatable_fd(int fd);

// ---- Events, truncation, retrieval ----
enum : uint64_t {
    EVSET_READ = 0x10000, EVSET_READ_WRITE = 0x30000, EVSET_DATA = 0x70000, EVSET_BLOCKLET = 0x10000000,
    EVSET_QVPOLICY = 0x20000000, EVSET_OK2PUNCH = 0x40000000,
};
int send_blocklet_event(void *handlep, size_t hlen, dm_eventtype_t event, uint16_t flags, uint64_t key,
                        uint32_t tv_sec, uint32_t tv_nsec, uint64_t offset, uint64_t length, uint8_t *tag,
                        uint32_t tag_len);
int send_truncate_event(int file_fd, void *fhandle, size_t hlen, uint64_t key, struct stat64 *st);
int setup_as_retrieve_candidate(int file_fd, uint64_t f_offset, uint64_t f_end, int do_punch);
int truncate_file_by_handle(char *mnt_point, void *handle, size_t hlen, Policy_t *policy, time_t age,
                            uint64_t offset, uint64_t end, uint64_t *space);
int reingest_file(char *filename, struct stat64 *st);

// ---- External representations ----
enum { EXTREP_HDR_SIZE = 32, TAG_ENTRY_SIZE = 48, CLOUD_ENTRY_SIZE = 96, CLOUD_OBJID_SIZE = 64 };
typedef struct extrep_entry {
    uint64_t entry_offset;
    uint64_t entry_end;
    uint64_t rep_offset;
    uint16_t rep_flags;
} extrep_entry_t;
// Entry i of a returned buffer of entries of stride bytes (header decoded).
int extrep_entry_decode(const uint8_t *buf, size_t len, extrep_entry_t *e);
// An entry's header into its EXTREP_HDR_SIZE bytes.
void extrep_entry_encode(const extrep_entry_t *e, uint8_t *buf);
int get_extrep_from_file(int fd, const char *space, uint64_t offset, uint64_t length, uint8_t *buffer,
                         uint32_t buff_len);
int get_blobtag_from_attr(int file_fd, uint64_t offset, uint64_t length, uint8_t *tag, uint64_t *entry_offset,
                          uint64_t *entry_length, uint64_t *entry_repoffset, uint64_t *blob_offset,
                          uint64_t *blob_len);
int get_cloud_object_id_from_attr(int file_fd, uint64_t offset, uint64_t length, uint8_t *cloud_object_id,
                                  uint64_t *entry_offset, uint64_t *entry_length, uint64_t *entry_repoffset,
                                  uint64_t *blob_offset, uint64_t *blob_len);
int get_repl_blob_offset(int file_fd, uint64_t offset, uint64_t length, uint8_t *tag, uint64_t *blob_offset);
int has_pending_blobs(int fd, uint64_t offset, uint64_t length);
int has_pending_segments(int fd, int store, uint64_t seg_size, uint64_t offset, uint64_t length);
int collect_file_info(const char *filename, int filter, int mode, event_attr_t *event_attr,
                      ExtendedStat_t *extended_stat, uint8_t **tag_data, int *file_ptr);
int collect_open_file_info(int file_fd, int filter_out, int filter_in, int mode, event_attr_t *event_attr,
                           uint8_t **tag_data, uint64_t st_size);

// Debug flags of the policy library's facility that these helpers trace at.
enum { QVPOL_DBG_TRUNCATE = 6, QVPOL_DBG_DMAPI = 7, QVPOL_DBG_STATS = 14, QVPOL_DBG_OBJS = 16 };
bool qvpol_debug_flag(int bit);
