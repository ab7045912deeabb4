// The data-management library: sessions, events, event lists, handles,
// the descriptor and mount caches, attributes, invisible I/O, holes and the
// trace. Calls return 0 (or a count) on success, -1 with errno on failure,
// unless a call says otherwise. The control device, the per-file requests
// and every open go through the kernel-call seam (libutil/zrioctl.h); the
// mount table is read from the host path "/proc/mounts" (libutil/zrenv.h).
#pragma once
#include "include/zrdmrec.h"
#include "include/zrtmspec.h"

#include <sys/time.h>
#include <sys/types.h>

// Repeats the name that sys/types.h may already define; C++ accepts this only while both name the
// same type.
typedef unsigned int u_int;

// dm_crack_handle answers with one of these and not with 0 or -1, so test its result against
// BAD_HANDLE, which is zero, and never for a negative number.
enum dm_handle_types_t { BAD_HANDLE = 0, GLOBAL_HANDLE = 1, FILESYSTEM_HANDLE = 2, FILE_HANDLE = 3 };

// An eight-character name fills the array and leaves no room for a terminator, so bound string
// functions to eight bytes when reading it.
struct dm_attrname_t {
    unsigned char an_chars[8];
};

// Fixed room for a handle of up to DM_HANDLE_MAX bytes. It does not record how many are in use, so
// the length has to travel beside it, as handlen does in the calls below.
struct dm_handle_t {
    uint8_t bytes[DM_HANDLE_MAX];
};

// Locates data by offset and length, not by pointer, so it stays meaningful when the whole buffer
// is copied; copying only the struct that holds it leaves the data behind.
struct dm_vardata_t {
    uint32_t vd_offset;
    uint32_t vd_length;
};

// Filled field by field from record bytes by dm_stat_decode, so do not assume that the two layouts
// match. Where 64-bit integers align to eight bytes, the compiler pads after dt_nevents (bytes 32
// to 35, dt_emask at 40) and after dt_gen (64 to 67, dt_mode at 72), which makes 168 bytes in all.
struct dm_stat_t {
    int32_t _link;
    int32_t dt_pad1;
    dm_vardata_t dt_handle, dt_attr, dt_compname;
    int32_t dt_nevents;
    uint64_t dt_emask, dt_dev, dt_ino;
    uint32_t dt_gen;
    uint64_t dt_mode, dt_nlink, dt_uid, dt_gid, dt_rdev;
    // Signed, unlike its 64-bit neighbours: compared with a uint64_t, a size of -1 turns into
    // 18446744073709551615.
    int64_t dt_size;
    uint64_t dt_atime, dt_mtime, dt_ctime;
    uint32_t dt_blksize, dt_flags;
    uint64_t dt_affinity, dt_blocks;
};

// Carries no marks for which fields are filled in; in dm_set_fileattr only the mask argument can
// say that.
struct dm_fileattr_t {
    uint64_t fa_mode, fa_uid, fa_gid, fa_atime, fa_mtime, fa_ctime, fa_dtime, fa_size;
};

// Not interchangeable with dm_fileattr_t: times are tmspec_t, the size is signed, and there is no
// fa_dtime. dm_update_fileattr_fd is the call that takes this form.
struct dm_fileattr_v2_t {
    uint64_t fa_mode, fa_uid, fa_gid;
    tmspec_t fa_atime, fa_mtime, fa_ctime;
    int64_t fa_size;
    uint8_t fa_attr_flags, fa_attr_flags_mask;
};

// Holds a pointer to the mount path, so copying an entry shares the string and does not duplicate
// it.
struct dm_mnt_cache_t {
    dm_fsid_t cached_fsid;
    char *cached_mnt;
};

// dm_stat <-> record bytes.
void dm_stat_decode(const uint8_t *rec, dm_stat_t *st);

// Control device and service.
int zrdmapi_call_driver(int func, void *pdata, int len);
int dm_init_service(char **versionstrpp);
void dm_release_dmfd(void);

// Sessions, tokens, events, dispositions.
int dm_create_session(dm_sessid_t oldsid, const char *sessinfop, dm_sessid_t *newsidp);
int dm_destroy_session(dm_sessid_t sid);
// nelem counts elements, not bytes: a buffer for four sessions has 4 * sizeof(dm_sessid_t) bytes
// and is passed with nelem 4.
int dm_getall_sessions(u_int nelem, dm_sessid_t *sidbufp, u_int *nelemp);
int dm_query_session(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp);
int dm_getall_tokens(dm_sessid_t sid, u_int nelem, dm_token_t *tokenbufp, u_int *nelemp);
// Two separate limits apply: maxmsgs is a number of messages, buflen the bytes at bufp.
int dm_get_events(dm_sessid_t sid, u_int maxmsgs, u_int flags, size_t buflen, void *bufp, size_t *rlenp);
// reterrno is an input that belongs to the response; a failure of this call itself is reported
// through errno.
int dm_respond_event(dm_sessid_t sid, dm_token_t token, dm_response_t response, int reterrno, size_t buflen,
                     void *respbufp);
int dm_find_eventmsg(dm_sessid_t sid, dm_token_t token, size_t buflen, void *bufp, size_t *rlenp);
int dm_getall_disp(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp);
// By DMAPI convention maxevent is a bound and not the last event: 3 covers events 0 to 2.
int dm_set_disp(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_eventset_t *eventsetp,
                u_int maxevent);

// Event lists.
int dm_get_eventlist(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, u_int nelem,
                     dm_eventset_t *eventsetp, u_int *nelemp);
int dm_set_eventlist(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token,
                     dm_eventset_t *eventsetp, u_int maxevent);
// Separate sets to add and to clear let a caller change a few events without first reading the
// list and writing it back whole, as dm_set_eventlist would need.
int dm_update_eventlist(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token,
                        dm_eventset_t *events_to_setp, dm_eventset_t *events_to_clearp, u_int maxevent);
// In the _fd forms the descriptor comes first and replaces the handle and its length; the session
// and token are still required.
int dm_get_eventlist_fd(int file_fd, dm_sessid_t sid, dm_token_t token, u_int nelem, dm_eventset_t *eventsetp,
                        u_int *nelemp);
int dm_set_eventlist_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_eventset_t *eventsetp, u_int maxevent);
int dm_update_eventlist_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_eventset_t *events_to_setp,
                           dm_eventset_t *events_to_clearp, u_int maxevent);

// Event files.
int dm_roll_eventfile(dm_sessid_t sid, dm_fsid_t fsid, dm_eventtype_t event);
int dm_add_evententry(dm_sessid_t sid, dm_fsid_t fsid, dm_eventtype_t event, size_t buflen, const void *buffer);
// No buffer size is passed, so the caller must provide room for the longest path the call can
// produce.
int dm_get_dir(dm_fsid_t fsid, dm_dir_t type, char *buffer);

// Handles.
dm_handle_types_t dm_crack_handle(const void *handlep, dm_size_t handlen, dm_fsid_t *fsidp, dm_ino_t *inodep,
                                  dm_igen_t *genp);
// A yes-or-no question as in DMAPI, where nonzero means yes; testing for 0 as success would invert
// the answer.
int dm_handle_is_valid(const void *handlep, size_t handlen);
int dm_handle_is_global(const void *handlep, size_t handlen);
int dm_handle_to_fsid(const void *handlep, size_t handlen, dm_fsid_t *fsidp);
int dm_handle_to_ino(const void *handlep, size_t handlen, dm_ino_t *inodep);
int dm_handle_to_igen(const void *handlep, size_t handlen, dm_igen_t *igenp);
// The handle comes back through handlepp in storage the library provides; give it back with
// dm_handle_free.
int dm_make_handle(dm_fsid_t *fsidp, dm_ino_t *inop, dm_igen_t *igenp, void **handlepp, size_t *handlenp);
// Writes into the caller's dm_handle_t, so there is nothing to free. The result is an unsigned
// length, and a test for less than zero can never be true.
size_t dm_make_handle_nocopy(dm_fsid_t *fsidp, dm_ino_t *inop, dm_igen_t *igenp, dm_handle_t *dm_handle);
int dm_make_fshandle(dm_fsid_t *fsidp, void **handlepp, size_t *handlenp);
int dm_handle_to_fshandle(const void *handlep, size_t handlen, void **fshandlepp, size_t *fshandlenp);
// The result is an ordering, with 0 for equal handles, so a negative value does not mean failure
// and errno says nothing about it.
int dm_handle_cmp(const void *handlep1, size_t handlen1, const void *handlep2, size_t handlen2);
u_int dm_handle_hash(const void *handlep, size_t handlen);
void dm_handle_free(void *handlep, size_t handlen);
size_t dm_strnlen(const char *s, size_t count);
// Each byte takes two hex digits and no output size is passed: a 32-byte handle needs 64
// characters before any terminator.
void dm_binary_to_hex(const void *handlep, size_t handlen, char *hex_out);
void dm_binary_to_hex_lc(const void *handlep, size_t handlen, char *hex_out);

// Handles from the kernel, paths.
int dm_path_to_handle(const char *path, void **handlepp, size_t *handlenp);
int dm_path_to_handle_client(const char *path, void **handlepp, size_t *handlenp);
int dm_path_to_handle_client_nf(const char *path, void **handlepp, size_t *handlenp);
int dm_path_to_fshandle(const char *path, void **handlepp, size_t *handlenp);
int dm_fd_to_handle(int fd, void **handlepp, size_t *handlenp);
int dm_handle_to_path(const void *dir_handlep, size_t dir_handlen, const void *target_handlep,
                      size_t target_handlen, size_t userpath_buflen, char *userpath_bufp, size_t *return_lenp);

// Opening by handle.
int dm_format_special_path(const void *handlep, dm_size_t handlen, dm_ino_t *inum, char *mnt_pnt, char *path);
// Pair this with dm_close_by_handle, and the nocache form with its own close. The close takes the
// handle as well as the descriptor, so pass the same handle that was opened.
int dm_open_by_handle(const void *handlep, size_t handlen, uint32_t oflags);
int dm_open_by_handle_nocache(const void *handlep, size_t handlen, uint32_t oflags);
void dm_close_by_handle(const void *handlep, size_t handlen, int fd);
void dm_close_by_handle_nocache(const void *handlep, size_t handlen, int fd);

// Descriptor cache and object references.
int dm_obj_ref_hold(dm_sessid_t sid, dm_token_t token, const void *handlep, size_t handlen);
int dm_obj_ref_rele(dm_sessid_t sid, dm_token_t token, const void *handlep, size_t handlen);
int dm_obj_ref_query(dm_sessid_t sid, dm_token_t token, const void *handlep, size_t handlen);
int dm_fdcache_handle_hold(const void *handlep, size_t handlen);
int dm_fdcache_handle_rele(const void *handlep, size_t handlen);
// The descriptor comes back through fd, which leaves the return value free for the status.
int dm_fdcache_search(const void *handlep, size_t handlen, int *fd);
void dm_fdcache_update_fd(const void *handlep, size_t handlen, int fd);
void dm_fdcache_flush(void);
void dm_fdcache_init(void);

// Mount cache.
int dm_fshandle_to_mountpoint(const void *handlep, size_t handlen, char *mntpnt);
// Neither output has a size argument; both buffers must be large enough before the call.
int dm_fshandle_to_filesystem(const void *handlep, size_t handlen, char *fsname, char *mntpnt);
int dm_fs_rename_tracking_enabled(void *handlep, size_t handlen);
// Returns a pointer, so the 0 or -1 convention does not apply; the number of entries comes back in
// *count.
dm_mnt_cache_t *dm_report_mnt_cache(uint32_t *count);
int dm_check_mnt_cache_stale(void);
int dm_build_mnt_cache(void);
int get_last_mount_change_time(struct timeval *tv);
// The number of chains of the mount cache's hash table (0 when none).
size_t dm_mnt_cache_tab_size(void);

// DM attributes.
int dm_get_dmattr(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_attrname_t *attrnamep,
                  size_t buflen, void *bufp, size_t *rlenp);
int dm_get_dmattr_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_attrname_t *attrnamep, size_t buflen,
                     void *bufp, size_t *rlenp);
int dm_set_dmattr(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_attrname_t *attrnamep,
                  int setdtime, size_t buflen, const void *bufp);
int dm_set_dmattr_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_attrname_t *attrnamep, int setdtime,
                     size_t buflen, const void *bufp);
// Mind the order: setdtime comes before the name here, but after it in dm_set_dmattr.
int dm_remove_dmattr(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, int setdtime,
                     dm_attrname_t *attrnamep);
int dm_remove_dmattr_fd(int file_fd, dm_sessid_t sid, dm_token_t token, int setdtime, dm_attrname_t *attrnamep);

// File attributes.
int dm_get_fileattr(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, u_int mask,
                    dm_stat_t *statp);
int dm_get_fileattr_fd(int file_fd, dm_sessid_t sid, dm_token_t token, u_int mask, dm_stat_t *statp);
int dm_get_fileattr_no_open(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, u_int mask,
                            dm_stat_t *statp);
int dm_set_fileattr(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, u_int mask,
                    dm_fileattr_t *attrp);
// The caller keeps the cursor between calls: pass the same variable again while dm_get_dirattrs
// returns 1 and stop at 0. Results of 1, 1, 0 mean two buffers of records to process.
typedef int64_t dm_attrloc_t;
// Records of the directory's entries from the cursor *locp: 1 when entries
// were read, 0 at the end of the directory, -1 on failure. Mask bit 0x2000
// adds the value of the DM attribute attrnamep to each record.
int dm_get_dirattrs(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, u_int mask,
                    char *attrnamep, dm_attrloc_t *locp, size_t buflen, void *bufp, size_t *rlenp);
int dm_update_fileattr_fd(int file_fd, dm_sessid_t sid, dm_token_t token, u_int mask, dm_fileattr_v2_t *attrp);

// Invisible I/O and holes.
dm_ssize_t dm_read_invis(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_off_t off,
                         dm_size_t len, void *bufp);
// Returns a byte count on success, so compare it with len and do not test for 0. bufp is not const
// although it is the source of the data.
dm_ssize_t dm_write_invis(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, int flags,
                          dm_off_t off, dm_size_t len, void *bufp);
// The hole that can be made may differ from the range asked for; the range to hand to
// dm_punch_hole is the one returned in *roffp and *rlenp.
int dm_probe_hole(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_off_t off,
                  dm_size_t len, dm_off_t *roffp, dm_size_t *rlenp);
int dm_probe_hole_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_off_t off, dm_size_t len, dm_off_t *roffp,
                     dm_size_t *rlenp);
int dm_punch_hole(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_off_t off,
                  dm_size_t len);
int dm_punch_hole_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_off_t off, dm_size_t len);

// Trace.
void zrdmapi_debug(const char *message, ...) __attribute__((format(printf, 1, 2)));
// Other threads may change this while it is read, so use atomic loads and stores on it as the
// library does.
extern int zrdmapi_debug_flags;
// Each enter needs one leave on every way out of a call, or later lines keep the wrong indent; the
// depth is shared by all threads.
void zrdmapi_trace_enter(void);
void zrdmapi_trace_leave(void);

// Test hook: forget every process-wide state (kept descriptor, service
// start, caches, trace) as at process start; trace_file, when given, stands
// for the trace file's path in the debug directory.
void zrdmapi_reset_for_tests(const char *trace_file = nullptr);
