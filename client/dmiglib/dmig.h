// The kernel side of data management: the control request entry and its
// forwarded codes, file handles and their encodings, the per-file-system
// records that a local manager process registers, the per-file requests
// of handles and attributes, and the client's events and requests to the
// metadata manager. Records are read and written through zrdmrec.h and
// zrdmevent.h; user addresses are reached only through linuxif copies.
#pragma once
#include <cstdint>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrlock.h"
#include "common/zrlist.h"
#include "include/zrdmevent.h"
#include "include/zrdmrec.h"
#include "include/zrerror.h"

struct _MountInfo;
struct _zrnode;
struct _FsmConnection;
struct _ZrCred;

// ---------------------------------------------------------------------------
// Control requests.

// The entry of every data-management control request: checks the record
// size for the code and runs the code's handler on the user record.
[[nodiscard]] ZrError_t DmigFunc(int32_t f_func, void *f_buf, uint32_t f_bufsize);
// The record size of a code, 0 for a code without a size check, -1 for an
// unknown code.
int64_t dmig_func_size(int32_t f_func);

// Forwarded codes (their records copied in and out by the handler).
[[nodiscard]] ZrError_t dmig_get_eventlist(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_set_eventlist(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_update_eventlist(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_roll_eventfile(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_add_evententry(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_get_dir(void *f_ubuf);

// Local codes of the sessions (built with the session code).
[[nodiscard]] ZrError_t dmig_session_init(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_create_session(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_destroy_session(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_getall_sessions(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_query_session(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_set_disp(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_getall_tokens(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_getall_disp(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_get_events(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_find_eventmsg(void *f_ubuf);
[[nodiscard]] ZrError_t dmig_respond_event(void *f_ubuf);

// Sessions and their event messages.
#define DMIG_SESS_MOUNT 0x1u          // dmig_sess_flags: receives mount events
#define DMIG_SESS_DYING 0x2u          // being destroyed: takes no new work
typedef struct _dmig_sess {
    Link_t dmig_sess_link;
    zrRwlock_t dmig_sess_lock;
    uint32_t dmig_sess_id;
    uint32_t dmig_sess_flags;
    char dmig_sess_info[DM_SESS_INFO_LEN];
    uint16_t dmig_sess_pendingQ_cnt, dmig_sess_deliveredQ_cnt, dmig_sess_waiting_cnt;
    zrspinlock_t dmig_sess_bcast_lock;
    bcastlock_t dmig_sess_bcast;       // readers of events sleep here
    ListHdr_t dmig_sess_pending_q;     // queued, not yet read
    ListHdr_t dmig_sess_delivered_q;   // read synchronous messages awaiting a response
} dmig_sess;

#define DMIG_MSG_RESPONDED 0x1u
#define DMIG_MSG_SYNC 0x2u
#define DMIG_MSG_ASYNC 0x4u
typedef struct _dmig_msg {
    Link_t dmig_msg_link;
    zrRwlock_t dmig_msg_lock;
    zrspinlock_t dmig_msg_spin;        // holds, and the sender's sleep
    bcastlock_t dmig_msg_bcast;
    uint16_t dmig_msg_response;
    uint16_t dmig_msg_reply;
    uint32_t dmig_msg_flags;
    uint32_t dmig_msg_event_hold;
    uint32_t dmig_msg_appl_hold;
    uint32_t dmig_msg_alloc;
    uint32_t dmig_msg_totlen;          // header + payload
    uint32_t dmig_msg_length;          // payload
    uint8_t *dmig_msg_data;            // the payload
    // The dm_eventmsg header and the payload follow the record.
} dmig_msg;
inline uint8_t *dmig_msg_hdr(dmig_msg *f_msg) { return reinterpret_cast<uint8_t *>(f_msg + 1); }

// Sets up the session globals once (the first session operation or
// channel write does it).
void dmig_session_globals_init(void);
[[nodiscard]] ZrError_t dmig_construct_event_msg(int32_t f_event, uint32_t f_reserve, dmig_msg **f_msgp);
// Queues the message on the locked session and releases the session; a
// synchronous message waits for its response (its reply error returned).
[[nodiscard]] ZrError_t dmig_enqueue_msg(dmig_sess *f_sess, dmig_msg *f_msg, int f_kind);
[[nodiscard]] ZrError_t dmig_find_session_and_lock(uint32_t f_sid, dmig_sess **f_sessp);
[[nodiscard]] ZrError_t dmig_find_next_session_and_lock(uint32_t f_sid, uint32_t *f_nextid, dmig_sess **f_sessp);
void dmig_sess_unlock(dmig_sess *f_sess);
void dmig_msg_event_hold_put(dmig_msg *f_msg);
void dmig_msg_appl_hold_put(dmig_msg *f_msg);
void dmig_drop_all_sessions(void);

// Event senders (fsid in its big-endian form); each answers the error the
// event's outcome carries.
[[nodiscard]] ZrError_t dmig_send_mount_event(uint64_t f_fsid, int f_event, uint64_t f_root, uint32_t f_rootgen,
                                              uint64_t f_under, uint32_t f_undergen, const char *f_mntpnt,
                                              const char *f_fsname, uint64_t f_mode, int f_kind);
[[nodiscard]] ZrError_t dmig_send_namesp_event(uint64_t f_fsid, int f_event, uint64_t f_ino1, uint32_t f_gen1,
                                               uint64_t f_ino2, uint32_t f_gen2, const char *f_name1,
                                               const char *f_name2, uint64_t f_mode, int32_t f_retcode, int f_kind);
[[nodiscard]] ZrError_t dmig_send_data_event(uint64_t f_fsid, int f_event, uint64_t f_ino, uint32_t f_gen,
                                             int64_t f_off, uint64_t f_len);
[[nodiscard]] ZrError_t dmig_send_destroy_event(uint64_t f_fsid, int f_event, uint64_t f_ino, uint32_t f_gen,
                                                const uint8_t *f_attrname, const uint8_t *f_attrcopy,
                                                uint32_t f_copylen, int f_kind);
[[nodiscard]] ZrError_t dmig_send_blocklet_event(uint64_t f_fsid, uint32_t f_subtype, uint64_t f_ino,
                                                 uint32_t f_gen, int64_t f_key, int64_t f_foff, uint64_t f_len);

// ---------------------------------------------------------------------------
// Handles.

enum { BAD_HANDLE = 0, GLOBAL_HANDLE = 1, FILESYSTEM_HANDLE = 2, FILE_HANDLE = 3 };
#define DM_GLOBAL_HANP (reinterpret_cast<const void *>(uintptr_t{1}))
#define DM_SPECIAL_PREFIX "__ZRFS_Handle."
#define DM_SPECIAL_PREFIX_LEN 14
#define DM_SPECIAL_NAME_LEN (DM_SPECIAL_PREFIX_LEN + 2 * DM_FILE_HANDLE_LEN)

// The kind of a handle in kernel memory; a file handle yields fsid (the
// 8 bytes as they stand), inode and generation (outputs may be null).
int crack_handle(const void *f_hanp, uint64_t f_hlen, uint64_t *f_fsid, uint64_t *f_ino, uint32_t *f_gen);
[[nodiscard]] ZrError_t dmig_handle_to_fsid(const void *f_hanp, uint64_t f_hlen, uint64_t *f_fsid);
[[nodiscard]] ZrError_t dmig_handle_to_ino(const void *f_hanp, uint64_t f_hlen, uint64_t *f_ino);
[[nodiscard]] ZrError_t dmig_handle_to_igen(const void *f_hanp, uint64_t f_hlen, uint32_t *f_gen);
int dmig_handle_is_valid(const void *f_hanp, uint64_t f_hlen);
// The 24-byte handle into a 64-byte buffer (zeroed first).
void dmig_make_handle(uint64_t f_fsid, uint64_t f_ino, uint32_t f_gen, uint8_t *f_out, uint64_t *f_outlen);
[[nodiscard]] ZrError_t dmig_zrp_to_handle(struct _zrnode *f_zrp, uint8_t *f_out, uint64_t *f_outlen);
// A file's cookie from a handle's inode and generation, and back.
constexpr uint64_t dmig_cookie(uint64_t f_ino, uint32_t f_gen)
{
    return (f_ino & DM_INO_MASK) | (uint64_t{f_gen & 0xFFu} << 47);
}
// The mount's file-system id as handles carry it (big-endian bytes).
uint64_t dmig_mi_fsid(const struct _MountInfo *f_mi);
// Decodes "__ZRFS_Handle." + 48 hex digits: fsid in host order. Only a
// caller with file-system user id 0 may use the name; anyone else, and a
// name of another form, gets 2.
[[nodiscard]] ZrError_t dmig_crack_special_path(const char *f_name, uint64_t *f_fsid, uint64_t *f_ino,
                                                uint32_t *f_gen);

// ---------------------------------------------------------------------------
// Per-file-system records of registered local manager processes.

typedef struct _dmigfs_fsm {
    uint64_t dmfs_fsm_fsid;            // big-endian form
    int32_t dmfs_fsm_process;          // thread-group id of the manager process, 0 none
    zrRwlock_t dmfs_fsm_lock;
    zrspinlock_t dmfs_fsm_bcast_lock;
    bcastlock_t dmfs_fsm_bcast;        // readers wait here
    ListHdr_t dmfs_fsm_pendq;          // holders of messages not yet read
    ListHdr_t dmfs_fsm_waitq;          // holders read and awaiting a reply
    zrspinlock_t dmfs_fsm_disp_lock;
    bcastlock_t dmfs_fsm_disp_bcast;   // senders waiting for a disposition
    uint64_t dmfs_fsm_eventlist;       // big-endian form
    uint32_t dmfs_fsm_disp[DM_EVENT_MAX];
    struct _dmigfs_fsm *dmfs_fsm_next;
} dmigfs_fsm;

// Makes sure the channel's globals exist (once).
[[nodiscard]] ZrError_t DmigFsInit(void);
// Registration of the calling process for the file system.
[[nodiscard]] ZrError_t DmigInitFsm(uint64_t f_fsid, uint64_t *f_eventlist);
// Finds the record and locks it (created when missing unless f_mustexist);
// 2 when it must exist and does not, 20, 21.
[[nodiscard]] ZrError_t dmfs_find_fsm_and_lock(uint64_t f_fsid, dmigfs_fsm **f_fsmp, int f_mustexist,
                                               int f_lockflags = 0);
void dmfs_fsm_unlock(dmigfs_fsm *f_fsm);
void dmfs_fsm_clear_disp(uint32_t f_sid);
// The disposition entries of a session, one per file system in which it
// holds a slot: 22 with *f_bufsize the room needed when f_room is smaller;
// else *f_buf (f_bufsize bytes, zone 28, none without records) holds
// *f_used bytes of entries.
[[nodiscard]] ZrError_t dmfs_collect_disp(uint32_t f_sid, uint32_t f_room, uint8_t **f_buf, uint32_t *f_bufsize,
                                          uint32_t *f_used);
// The session holding the event's disposition, locked; the record, locked
// on entry, stays locked on success and is released on failure. Waits for
// a session while the slot is empty (but for no-space and unmount).
[[nodiscard]] ZrError_t dmig_find_disp_session_and_lock(dmigfs_fsm *f_fsm, int f_event, struct _dmig_sess **f_sessp);
void dmfs_destroy_fsm(void);
// The message holders of the channel: set-up at load, and the release of
// the ones left at unload.
void DmigFsMsghInit(void);
void DmigFsMsghFreeAll(void);
// The next channel token (the first is 0x100000001).
uint64_t dmfs_next_token(void);
// At a registration (record locked): holders read but never answered go
// back to the pending queue; abandoned ones are freed.
void dmfs_requeue_unanswered(dmigfs_fsm *f_fsm);
// Holders allocated now.
uint32_t dmfs_msgh_allocated(void);
// Frees the holders of a queue at unload.
void dmfs_msgh_free_queue(ListHdr_t *f_q);
// Checks a written event and hands it to the sessions: the delivery's
// error, 11 for a malformed message.
[[nodiscard]] ZrError_t dmfs_write_dispatch(uint64_t f_fsid, const uint8_t *f_msg, uint32_t f_len);
// The channel and forwarding entry (f_kernflag: the buffer is kernel memory).
[[nodiscard]] ZrError_t DmigFsFunc(struct _FsmConnection *f_comm, uint64_t f_fsid, int f_msgclass, int32_t f_func,
                                   void *f_buf, uint32_t f_bufsize, int f_kernflag);
#define DMIGFS_READ 101
#define DMIGFS_REPLY 102
#define DMIGFS_WRITE 103
#define DMIGFS_OUTCOME 104
#define DMIGFS_MAXBUF 8168u
// The channel's own operations (built with the channel).
[[nodiscard]] ZrError_t dmfs_read(uint64_t f_fsid, void *f_ubuf, uint32_t f_size);
[[nodiscard]] ZrError_t dmfs_read_reply(uint64_t f_fsid, void *f_ubuf, uint32_t f_size);
[[nodiscard]] ZrError_t dmfs_write(uint64_t f_fsid, void *f_ubuf, uint32_t f_size);
[[nodiscard]] ZrError_t DmigFsEnqueue(uint64_t f_fsid, int f_msgclass, int32_t f_func, uint8_t *f_msg, uint32_t f_len);

// ---------------------------------------------------------------------------
// Requests and events to the metadata manager.

// One class-3 request: the record as payload, the reply's payload copied
// back into it (f_kernflag 0: f_req and f_reply are user addresses).
[[nodiscard]] ZrError_t send_dmig_msg(struct _FsmConnection *f_fc, int f_msgclass, int32_t f_func, void *f_req,
                                      uint32_t f_reqlen, void *f_reply, uint32_t f_replylen, int f_kernflag);
// One client event: f_data is the event record already in network form.
[[nodiscard]] ZrError_t send_dmig_event_msg(struct _FsmConnection *f_fc, int f_event, const uint8_t *f_data,
                                            uint32_t f_len);

[[nodiscard]] ZrError_t FsmDmigEventMount(struct _zrnode *f_root, struct _zrnode *f_covered, const char *f_mntpnt,
                                          const char *f_name, uint64_t f_mode, int f_event);
[[nodiscard]] ZrError_t FsmDmigEventRename(struct _zrnode *f_oldparent, const char *f_oldname,
                                           struct _zrnode *f_newparent, const char *f_newname, uint32_t f_rval,
                                           int f_event);
[[nodiscard]] ZrError_t FsmDmigEventCreate(struct _zrnode *f_parent, struct _zrnode *f_child, uint64_t f_mode,
                                           const char *f_name, int64_t f_rc, int f_event);
[[nodiscard]] ZrError_t FsmDmigEventRemove(struct _zrnode *f_parent, uint64_t f_mode, const char *f_name,
                                           int64_t f_rc, int f_event);
[[nodiscard]] ZrError_t FsmDmigEventReadGeneralizedZrp(struct _zrnode *f_zrp, uint64_t f_off, uint64_t f_len,
                                                       int f_invisible);
[[nodiscard]] ZrError_t FsmDmigEventWrite(struct _zrnode *f_zrp, uint64_t f_off, uint64_t f_len);
[[nodiscard]] ZrError_t FsmDmigEventTrunc(struct _zrnode *f_zrp, uint64_t f_off, uint64_t f_len);
[[nodiscard]] ZrError_t FsmDmigEventBlockLet(struct _zrnode *f_zrp, int64_t f_key, uint32_t f_subtype,
                                             uint64_t f_foff, uint64_t f_len);
// Queues the read event on the mount's daemon queue; *f_queued is set when
// this call queued it (clear: one for the file is already on its way).
[[nodiscard]] ZrError_t FsmDmigAsyncRead(struct _zrnode *f_zrp, uint64_t f_off, uint64_t f_len, int *f_queued);
// How long the data path waits on zr_readevent_cond, in microseconds.
#define DMIG_READEVENT_WAIT_USECS (15 * 1000000)

// ---------------------------------------------------------------------------
// Per-file requests (called by the per-file request dispatcher with the
// node, the user record, the verification mode, the credentials and
// whether the caller holds the node's lock).

typedef ZrError_t (*dmig_fcntl_t)(struct _zrnode *, void *, int, struct _ZrCred *, int);
[[nodiscard]] ZrError_t dmig_get_fileattr_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                                struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_set_fileattr_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                                struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_update_fileattr_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                                   struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_get_dmattr_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                              struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_set_dmattr_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                              struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_remove_dmattr_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                                 struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_fd_to_handle_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                                struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_handle_to_path_fcntl(struct _MountInfo *f_mi, void *f_ubuf, int f_vmode,
                                                  struct _ZrCred *f_cred, int f_locked);
// A file's event list and managed region (its DM word), invisible reads
// and writes, and holes.
[[nodiscard]] ZrError_t dmig_get_eventlist_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                                 struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_set_eventlist_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                                 struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_update_eventlist_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                                    struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_get_region_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred,
                                              int f_locked);
[[nodiscard]] ZrError_t dmig_set_region_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred,
                                              int f_locked);
[[nodiscard]] ZrError_t dmig_probe_hole_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred,
                                              int f_locked);
[[nodiscard]] ZrError_t dmig_punch_hole_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred,
                                              int f_locked);
[[nodiscard]] ZrError_t dmig_read_invis_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode, struct _ZrCred *f_cred,
                                              int f_locked);
[[nodiscard]] ZrError_t dmig_write_invis_fcntl(struct _zrnode *f_zrp, void *f_ubuf, int f_vmode,
                                               struct _ZrCred *f_cred, int f_locked);
// Path to handle (control code 7).
[[nodiscard]] ZrError_t dmig_path_to_handle(void *f_ubuf);
// Fills the handle fields of a kernel copy of a dm_path_handle record:
// 0 or a negative Linux errno value.
int md_build_handle_from_inode(struct _zrnode *f_zrp, uint8_t *f_rec);

// DM attributes: the common get on a kernel record of 160 bytes, and the
// kernel's own read of the tiering attribute ("QVEA").
[[nodiscard]] ZrError_t dmig_get_dmattr_common(struct _zrnode *f_zrp, uint8_t *f_rec, int f_vmode,
                                               struct _ZrCred *f_cred, int f_locked);
[[nodiscard]] ZrError_t dmig_get_dmattr_kernel(struct _zrnode *f_zrp, int f_vmode, uint8_t *f_buf, uint32_t *f_len,
                                               struct _ZrCred *f_cred, int f_locked);
// Whether a rename must raise a rename event (1) or not (0); class and
// state are shared across the rename's objects.
int dmig_sendrename_check(struct _zrnode *f_zrp, struct _ZrCred *f_cred, int f_vmode, int32_t *f_class,
                          int f_locked, uint32_t *f_state);
#define DMIG_DMATTR_GET 25
#define DMIG_DMATTR_SET 26
#define DMIG_DMATTR_REMOVE 36
#define DMIG_TIER_ATTR "QVEA"
#define DMIG_TIER_REC_SIZE 18

