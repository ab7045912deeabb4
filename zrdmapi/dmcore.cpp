// Control device, service start, sessions, tokens, events, dispositions,
// event lists and event files.
#include "zrdmapi/dmint.h"
#include "libutil/zrioctl.h"
#include "libutil/zrpanic.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstring>

namespace {

// The kept control descriptor. A descriptor that is given up (release, or an
// EBADF answer) stays in its slot until the last request using it is done,
// so no thread closes it under another's ioctl. After EBADF the number is
// closed only while it still names the device that was opened: by then it
// may have been reused for an unrelated file.
struct DmfdSlot {
    // Below zero marks the slot as free. A retired slot keeps its descriptor here, and so stays
    // taken, until its last user is done.
    int fd;
    // Requests now using fd outside the lock; changed only with the lock held.
    int refs;
    bool retired;
    bool bad;  // retired after EBADF
    // Whether fstat worked when the descriptor was stored. Without it dev and ino mean nothing,
    // and a descriptor given up after EBADF is left unclosed.
    bool have_id;
    dev_t dev;
    ino_t ino;
};
// One slot is current at most; the others can hold retired descriptors still in use. When all are
// taken, a request runs on a descriptor of its own.
constexpr int kSlots = 16;

// Guards the slots, cur_slot, the keep flag and already_called. It is held while opening the
// device but not during the ioctl, so requests can run side by side.
pthread_mutex_t zrdmapi_dmfd_lock = PTHREAD_MUTEX_INITIALIZER;
DmfdSlot slots[kSlots];
int cur_slot = -1;  // the slot of zrdmapi_dmfd, -1 when none
// While nonzero, an opened descriptor is kept for later requests. dm_release_dmfd clears it, and
// only dm_core_reset sets it again.
int zrdmapi_dmfd_keep = 1;
int already_called = 0;
// The text and its terminator fill the 36 bytes exactly, so a longer text needs a larger array.
// dm_init_service hands out a pointer to this array, which callers must not free.
char zrdmapi_version_string[36] = "ZRFS DMAPI (XDSM) API, Release 1.0.";

// The lock must be held, or two threads could pick the same slot.
int free_slot(void)
{
    for (int i = 0; i < kSlots; i++)
        if (slots[i].fd < 0)
            return i;
    return -1;
}

// Called with the lock held.
int keep_fd(int fd)
{
    // On -1 the descriptor still belongs to the caller, who must close it.
    int i = free_slot();
    if (i < 0)
        return -1;
    DmfdSlot &s = slots[i];
    s = DmfdSlot{fd, 0, false, false, false, 0, 0};
    struct stat st;
    // Remembers which device the number stands for, so that finish_slot can later tell it from a
    // reused number.
    if (fstat(fd, &st) == 0) {
        s.have_id = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
    }
    // Replaces the current slot without retiring it, so this is called only while there is none.
    cur_slot = i;
    return i;
}

// Called with the lock held, once a retired slot has no user left.
void finish_slot(DmfdSlot &s)
{
    bool close_it = true;
    if (s.bad) {
        struct stat st;
        // If the application closed the descriptor and the number now names another file, device
        // and inode differ and it is left open. If the number is closed, fstat fails and there is
        // nothing to close.
        close_it = s.have_id && fstat(s.fd, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino;
    }
    if (close_it) {
        DmKeepErrno keep;
        ZrIoctlClose(s.fd);
    }
    s = DmfdSlot{-1, 0, false, false, false, 0, 0};
}

// Needs the lock. Takes the slot out of use for new requests and closes it at once if it has no
// users; otherwise the last give_back does so.
void retire_slot(int i, bool bad)
{
    DmfdSlot &s = slots[i];
    s.retired = true;
    // Once set, the mark stays: a later retirement without EBADF must not bring back the
    // unconditional close.
    s.bad = s.bad || bad;
    // A slow request may report EBADF for an old slot after a newer one has become current; the
    // newer one is then left alone.
    if (cur_slot == i)
        cur_slot = -1;
    if (s.refs == 0)
        finish_slot(s);
}

// Ends one request's use of a kept slot; an EBADF answer gives it up.
void give_back(int slot, int err)
{
    pthread_mutex_lock(&zrdmapi_dmfd_lock);
    // Dropped before the tests below, which close only at zero. With two requests on a slot, an
    // EBADF for the first leaves one reference and just retires it; the second brings the count to
    // zero and finishes it.
    slots[slot].refs--;
    if (err == EBADF)
        retire_slot(slot, true);
    else if (slots[slot].retired && slots[slot].refs == 0)
        finish_slot(slots[slot]);
    pthread_mutex_unlock(&zrdmapi_dmfd_lock);
}

// Opens read-write and close-on-exec, so a program started by the application does not inherit the
// descriptor.
int open_device(void) { return ZrIoctlOpen(ZRFSCTL_DEVICE0, O_RDWR | O_CLOEXEC); }

// Static storage starts as zeros, and zero is a valid descriptor number, so each slot must be
// marked free before its first use.
struct SlotsInit {
    SlotsInit()
    {
        for (auto &s : slots)
            s.fd = -1;
    }
} slots_init;

} // namespace

// Returns this module to its state at load. It closes descriptors without regard to their
// reference counts, so no request may be running in another thread.
void dm_core_reset(void)
{
    pthread_mutex_lock(&zrdmapi_dmfd_lock);
    for (auto &s : slots)
        if (s.fd >= 0)
            ZrIoctlClose(s.fd);
    for (auto &s : slots)
        s = DmfdSlot{-1, 0, false, false, false, 0, 0};
    cur_slot = -1;
    zrdmapi_dmfd_keep = 1;
    already_called = 0;
    pthread_mutex_unlock(&zrdmapi_dmfd_lock);
}

// Sends one control request; pdata is both request and reply. A kept descriptor can go stale when
// the application closes it, so EBADF leads to a new try: the first attempt retires the slot, the
// second opens the device again. After three attempts EBADF is returned. Other results return at
// once.
int zrdmapi_call_driver(int func, void *pdata, int len)
{
    int rc = -1;
    for (int attempt = 1; attempt <= 3; attempt++) {
        int slot = -1;
        int fd = -1;
        pthread_mutex_lock(&zrdmapi_dmfd_lock);
        if (zrdmapi_dmfd_keep && cur_slot >= 0) {
            slot = cur_slot;
        } else {
            // Opened under the lock, so threads arriving together do not each open and keep a
            // descriptor.
            fd = open_device();
            if (fd < 0) {
                int e = errno;
                pthread_mutex_unlock(&zrdmapi_dmfd_lock);
                zrdmapi_debug("zrdmapi_call_driver: Cannot access DMIG driver - %s\n", strerror(e));
                // The reason for the failed open goes only to the debug output; callers see ENOSYS
                // for a driver that cannot be reached.
                errno = ENOSYS;
                return -1;
            }
            // With keeping switched off, or no free slot, slot stays -1 and the descriptor is
            // closed after this one request.
            if (zrdmapi_dmfd_keep)
                slot = keep_fd(fd);
        }
        if (slot >= 0) {
            // Counted before the lock is released, so a release in another thread cannot close fd
            // during the ioctl.
            slots[slot].refs++;
            fd = slots[slot].fd;
        }
        pthread_mutex_unlock(&zrdmapi_dmfd_lock);

        uint8_t dmig[DMIG_SIZE];
        DmigEncode(dmig, func, static_cast<uint32_t>(len), pdata);
        rc = ZrIoctl(fd, DMIG_IOCTL, dmig);
        // Saved before the closing steps below. On success it is 0, so a successful call also
        // clears errno.
        int e = rc < 0 ? errno : 0;

        if (slot < 0) {
            ZrIoctlClose(fd);
        } else {
            give_back(slot, rc < 0 ? e : 0);
        }
        errno = e;
        if (!(rc < 0 && e == EBADF))
            return rc;
    }
    return rc;
}

int dm_init_service(char **versionstrpp)
{
    hbqmemdbg_prog_init("libzrdmapi");
    zrdmapi_debug("dm_init_service\n");
    pthread_mutex_lock(&zrdmapi_dmfd_lock);
    // Only the first call since load or dm_core_reset opens the device and sends the request;
    // later calls just hand out the version text.
    if (!already_called) {
        already_called = 1;
        int fd = open_device();
        if (fd < 0) {
            int e = errno;
            pthread_mutex_unlock(&zrdmapi_dmfd_lock);
            zrdmapi_debug("zrdmapi: Cannot access DMIG driver - %s\n", strerror(e));
            // A lack of permission stays visible as EPERM here, while zrdmapi_call_driver turns
            // every failed open into ENOSYS.
            errno = e == EPERM ? EPERM : ENOSYS;
            return -1;
        }
        // With no free slot the descriptor is closed again, and the request below opens one for
        // itself.
        if (keep_fd(fd) < 0)
            ZrIoctlClose(fd);
        // Must be released before zrdmapi_call_driver, which takes the same lock; a default mutex
        // is not recursive.
        pthread_mutex_unlock(&zrdmapi_dmfd_lock);
        uint8_t scratch[256] = {};
        if (zrdmapi_call_driver(DMIG_INIT_SERVICE, scratch, sizeof scratch) < 0) {
            int e = errno;
            pthread_mutex_lock(&zrdmapi_dmfd_lock);
            // Another thread may have retired the slot in the meantime. The descriptor did not
            // answer EBADF here, so it is retired as good and closed without the identity check.
            if (cur_slot >= 0)
                retire_slot(cur_slot, false);
            pthread_mutex_unlock(&zrdmapi_dmfd_lock);
            zrdmapi_debug("dm_init_service: - %s\n", strerror(e));
            errno = e;
            return -1;
        }
    } else {
        pthread_mutex_unlock(&zrdmapi_dmfd_lock);
    }
    if (versionstrpp != nullptr)
        *versionstrpp = zrdmapi_version_string;
    zrdmapi_debug("dm_init_service success\n");
    return 0;
}

// Later requests each open and close the device for themselves. Requests already running keep
// their descriptor until they end.
void dm_release_dmfd(void)
{
    pthread_mutex_lock(&zrdmapi_dmfd_lock);
    zrdmapi_dmfd_keep = 0;
    if (cur_slot >= 0)
        retire_slot(cur_slot, false);
    pthread_mutex_unlock(&zrdmapi_dmfd_lock);
}

// Sessions and tokens.

namespace {

// Sends a control request for a traced call: -1 with the request's errno.
int request(const char *name, int func, void *rec, int len)
{
    if (zrdmapi_call_driver(func, rec, len) < 0)
        return dm_fail(name, errno);
    return dm_success(name);
}

uint64_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

} // namespace

int dm_create_session(dm_sessid_t oldsid, const char *sessinfop, dm_sessid_t *newsidp)
{
    DmTraceScope t("dm_create_session");
    const char *info = sessinfop;
    // The text and its terminator must fit the field together, so DM_SESS_INFO_LEN - 1 characters
    // is the longest text accepted.
    if (info != nullptr && dm_strnlen(info, DM_SESS_INFO_LEN) >= DM_SESS_INFO_LEN)
        return dm_fail("dm_create_session", E2BIG);
    // A null and an empty text are treated alike, so a session is not created without a
    // description.
    if (info == nullptr || info[0] == '\0')
        info = "noname session";
    uint8_t rec[DM_CREATE_SESS_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_CS_OLD, oldsid);
    DmPutBytes(rec, sizeof rec, DM_CS_INFO, info, strlen(info) + 1);
    int rc = zrdmapi_call_driver(DMIG_CREATE_SESS, rec, sizeof rec);
    int e = errno;
    // Written after a failure too; it is then zero unless the driver put something in the record.
    if (newsidp != nullptr)
        *newsidp = DmGet32(rec, sizeof rec, DM_CS_NEW);
    return rc < 0 ? dm_fail("dm_create_session", e) : dm_success("dm_create_session");
}

int dm_destroy_session(dm_sessid_t sid)
{
    DmTraceScope t("dm_destroy_session");
    uint8_t rec[DM_DESTROY_SESS_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_DS_ID, sid);
    return request("dm_destroy_session", DMIG_DESTROY_SESS, rec, sizeof rec);
}

// The kernel writes the ids straight to sidbufp, while the count goes in and comes back in the
// record. *nelemp is set even on failure, so a caller can see the count the driver left there.
int dm_getall_sessions(u_int nelem, dm_sessid_t *sidbufp, u_int *nelemp)
{
    DmTraceScope t("dm_getall_sessions");
    uint8_t rec[DM_GETALL_SESS_SIZE] = {};
    DmPut64(rec, sizeof rec, DM_GAS_NELEM, nelem);
    DmPut64(rec, sizeof rec, DM_GAS_UBUF, addr(sidbufp));
    int rc = zrdmapi_call_driver(DMIG_GETALL_SESS, rec, sizeof rec);
    int e = errno;
    if (nelemp != nullptr)
        *nelemp = static_cast<u_int>(DmGet64(rec, sizeof rec, DM_GAS_NELEM));
    return rc < 0 ? dm_fail("dm_getall_sessions", e) : dm_success("dm_getall_sessions");
}

int dm_query_session(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp)
{
    DmTraceScope t("dm_query_session");
    uint8_t rec[DM_QUERY_SESS_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_QS_ID, sid);
    if (zrdmapi_call_driver(DMIG_QUERY_SESS, rec, sizeof rec) < 0)
        return dm_fail("dm_query_session", errno);
    const char *text = reinterpret_cast<const char *>(rec + DM_QS_INFO);
    size_t n = dm_strnlen(text, DM_SESS_INFO_LEN);
    if (n >= DM_SESS_INFO_LEN)  // the kernel's text must end inside its field
        return dm_fail("dm_query_session", EIO);
    // Set before the size check, so a caller with too small a buffer learns what is needed: a text
    // of 14 characters reports 15, counting the terminator.
    if (rlenp != nullptr)
        *rlenp = n + 1;
    if (buflen < n + 1)
        return dm_fail("dm_query_session", E2BIG);
    memcpy(bufp, text, n + 1);
    return dm_success("dm_query_session");
}

// Works like dm_getall_sessions, but the count is a 32-bit field in this record and must be read
// back as such.
int dm_getall_tokens(dm_sessid_t sid, u_int nelem, dm_token_t *tokenbufp, u_int *nelemp)
{
    DmTraceScope t("dm_getall_tokens");
    uint8_t rec[DM_GETALL_TOK_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_GAT_SID, sid);
    DmPut32(rec, sizeof rec, DM_GAT_NELEM, nelem);
    DmPut64(rec, sizeof rec, DM_GAT_UBUF, addr(tokenbufp));
    int rc = zrdmapi_call_driver(DMIG_GETALL_TOK, rec, sizeof rec);
    int e = errno;
    if (nelemp != nullptr)
        *nelemp = DmGet32(rec, sizeof rec, DM_GAT_NELEM);
    return rc < 0 ? dm_fail("dm_getall_tokens", e) : dm_success("dm_getall_tokens");
}

// Events and dispositions.

int dm_get_events(dm_sessid_t sid, u_int maxmsgs, u_int flags, size_t buflen, void *bufp, size_t *rlenp)
{
    // DM_GEV_BUFLEN carries the buffer's size in and the reply's length out; the messages
    // themselves are written by the kernel to bufp.
    uint8_t rec[DM_GET_EVENTS_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_GEV_SID, sid);
    DmPut32(rec, sizeof rec, DM_GEV_MAXMSGS, maxmsgs);
    DmPut32(rec, sizeof rec, DM_GEV_FLAGS, flags);
    DmPut64(rec, sizeof rec, DM_GEV_BUFLEN, buflen);
    DmPut64(rec, sizeof rec, DM_GEV_BUFP, addr(bufp));
    int rc = zrdmapi_call_driver(DMIG_GET_EVENTS, rec, sizeof rec);
    // Holds the errno of the request while the length is copied out, as this call returns -1
    // without going through dm_fail.
    DmKeepErrno keep;
    if (rlenp != nullptr)
        *rlenp = DmGet64(rec, sizeof rec, DM_GEV_BUFLEN);
    return rc < 0 ? -1 : 0;
}

int dm_respond_event(dm_sessid_t sid, dm_token_t token, dm_response_t response, int reterrno, size_t buflen,
                     void *respbufp)
{
    DmTraceScope t("dm_respond_event");
    // Plain continue answers are left out of the debug output, and only aborts, errors and the
    // like are logged.
    if (response != DM_RESP_CONTINUE || reterrno != 0)
        zrdmapi_debug("dm_respond_event: response/%d reterrno/%d\n", response, reterrno);
    uint8_t rec[DM_RESPOND_EVENT_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_RE_SID, sid);
    DmPut32(rec, sizeof rec, DM_RE_TOKEN, static_cast<uint32_t>(token));
    // Response and error number are 16-bit fields in the record, unlike the token before them.
    DmPut16(rec, sizeof rec, DM_RE_RESPONSE, static_cast<uint16_t>(response));
    DmPut16(rec, sizeof rec, DM_RE_RETERRNO, static_cast<uint16_t>(reterrno));
    DmPut64(rec, sizeof rec, DM_RE_BUFLEN, buflen);
    DmPut64(rec, sizeof rec, DM_RE_BUFP, addr(respbufp));
    return request("dm_respond_event", DMIG_RESPOND_EVENT, rec, sizeof rec);
}

int dm_find_eventmsg(dm_sessid_t sid, dm_token_t token, size_t buflen, void *bufp, size_t *rlenp)
{
    DmTraceScope t("dm_find_eventmsg");
    uint8_t rec[DM_FIND_EVENTMSG_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_FE_SID, sid);
    DmPut32(rec, sizeof rec, DM_FE_TOKEN, static_cast<uint32_t>(token));
    DmPut64(rec, sizeof rec, DM_FE_BUFLEN, buflen);
    DmPut64(rec, sizeof rec, DM_FE_BUFP, addr(bufp));
    int rc = zrdmapi_call_driver(DMIG_FIND_EVENTMSG, rec, sizeof rec);
    int e = errno;
    // The length is handed out on failure as well, with whatever the driver left in the field.
    if (rlenp != nullptr)
        *rlenp = DmGet64(rec, sizeof rec, DM_FE_BUFLEN);
    return rc < 0 ? dm_fail("dm_find_eventmsg", e) : dm_success("dm_find_eventmsg");
}

int dm_getall_disp(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp)
{
    DmTraceScope t("dm_getall_disp");
    uint8_t rec[DM_GETALL_DISP_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_GAD_SID, sid);
    // The length is a 32-bit field here, both going in and coming back, where the event calls use
    // 64 bits.
    DmPut32(rec, sizeof rec, DM_GAD_BUFLEN, static_cast<uint32_t>(buflen));
    DmPut64(rec, sizeof rec, DM_GAD_UBUF, addr(bufp));
    int rc = zrdmapi_call_driver(DMIG_GETALL_DISP, rec, sizeof rec);
    int e = errno;
    if (rlenp != nullptr)
        *rlenp = DmGet32(rec, sizeof rec, DM_GAD_BUFLEN);
    return rc < 0 ? dm_fail("dm_getall_disp", e) : dm_success("dm_getall_disp");
}

int dm_set_disp(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_eventset_t *eventsetp,
                u_int maxevent)
{
    DmTraceScope t("dm_set_disp");
    if (!dm_handle_is_valid(handlep, handlen))
        return dm_fail("dm_set_disp", EBADF);
    uint8_t rec[DM_SET_DISP_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_SD_SID, sid);
    DmPut32(rec, sizeof rec, DM_SD_TOKEN, static_cast<uint32_t>(token));
    DmPut32(rec, sizeof rec, DM_SD_MAXEVENT, maxevent);
    DmPut32(rec, sizeof rec, DM_SD_HANDLE_LEN, static_cast<uint32_t>(handlen));
    // A null pointer is sent as an empty set and is not an error.
    DmPut64(rec, sizeof rec, DM_SD_EVENTSET, eventsetp != nullptr ? *eventsetp : 0);
    // For the global handle only its length is sent; the handle bytes stay zero.
    if (!dm_handle_is_global(handlep, handlen))
        DmPutBytes(rec, sizeof rec, DM_SD_HANDLE, handlep, handlen);
    return request("dm_set_disp", DMIG_SET_DISP, rec, sizeof rec);
}

// Event lists. The handle forms check in this order: maximum event (or
// element count), handle validity, then a file handle goes per file and any
// other handle must name a file system.

namespace {

// The values index list_ops, so both must keep the same order.
enum ListOp { LIST_GET, LIST_SET, LIST_UPDATE };

struct ListArgs {
    dm_sessid_t sid;
    dm_token_t token;
    u_int n;  // nelem or maxevent
    // Receives the events for LIST_GET, where it may be null. For the other two it is the input
    // and must not be null.
    dm_eventset_t *set;
    // Used by LIST_UPDATE alone, which reads it without a null check.
    dm_eventset_t *clear;
};

// Writes the fields of one operation at that operation's own offsets. An fsid of zero is passed
// for requests on an open file, where the descriptor already names the target. The handle fields
// of LIST_GET are left to the caller.
void fill_list(ListOp op, uint8_t *rec, size_t size, const ListArgs &a, dm_fsid_t fsid)
{
    switch (op) {
    case LIST_GET:
        DmPut32(rec, size, DM_GE_SID, a.sid);
        DmPut32(rec, size, DM_GE_TOKEN, static_cast<uint32_t>(a.token));
        DmPut32(rec, size, DM_GE_NELEM, a.n);
        DmPutBytes(rec, size, DM_GE_FSID, &fsid, 8);
        break;
    case LIST_SET:
        DmPut32(rec, size, DM_SE_SID, a.sid);
        DmPut32(rec, size, DM_SE_TOKEN, static_cast<uint32_t>(a.token));
        DmPut32(rec, size, DM_SE_MAXEVENT, a.n);
        DmPutBytes(rec, size, DM_SE_FSID, &fsid, 8);
        DmPut64(rec, size, DM_SE_EVENTSET, *a.set);
        break;
    case LIST_UPDATE:
        DmPut32(rec, size, DM_UE_SID, a.sid);
        DmPut32(rec, size, DM_UE_TOKEN, static_cast<uint32_t>(a.token));
        DmPut32(rec, size, DM_UE_MAXEVENT, a.n);
        DmPutBytes(rec, size, DM_UE_FSID, &fsid, 8);
        DmPut64(rec, size, DM_UE_TO_SET, *a.set);
        DmPut64(rec, size, DM_UE_TO_CLEAR, *a.clear);
        break;
    }
}

// Per operation: the name used in traces, the record size, and the request codes for an open file
// and for the control device.
const struct {
    const char *name;
    size_t size;
    int file_code;
    int ctl_code;
} list_ops[] = {
    {"dm_get_eventlist", DM_GET_EVENTLIST_SIZE, DMF_GET_EVENTLIST, DMIG_GET_EVENTLIST},
    {"dm_set_eventlist", DM_SET_EVENTLIST_SIZE, DMF_SET_EVENTLIST, DMIG_SET_EVENTLIST},
    {"dm_update_eventlist", DM_UPDATE_EVENTLIST_SIZE, DMF_UPDATE_EVENTLIST, DMIG_UPDATE_EVENTLIST},
};

// A handle with a generation is served through the opened file, and another through the control
// device under its file system id. Both ways fill the same record and share the reply code at the
// end.
int eventlist_handle(ListOp op, const void *handlep, size_t handlen, const ListArgs &a, u_int *nelemp)
{
    const char *name = list_ops[op].name;
    DmTraceScope t(name);
    // A get only needs room for one element at least, with no upper limit; set and update need a
    // maximum event from 1 to DM_EVENT_MAX.
    if (op == LIST_GET ? a.n == 0 : (a.n < 1 || a.n > DM_EVENT_MAX)) {
        if (op != LIST_GET)
            zrdmapi_debug("%s: invalid maxevent/%d\n", name, static_cast<int>(a.n));
        errno = EINVAL;
        return -1;
    }
    if (!dm_handle_is_valid(handlep, handlen)) {
        zrdmapi_debug("%s: invalid handle, errno/%d\n", name, EBADF);
        errno = EBADF;
        return -1;
    }
    // Sized for LIST_GET but used for all three, so that record must not be smaller than the
    // others.
    uint8_t rec[DM_GET_EVENTLIST_SIZE] = {};
    size_t size = list_ops[op].size;
    dm_igen_t igen;
    int rc;
    bool ctl = false;
    if (dm_handle_to_igen(handlep, handlen, &igen) == 0) {
        int fd = dm_open_by_handle(handlep, handlen, O_RDONLY);
        if (fd < 0) {
            zrdmapi_debug("%s: could not open_by_handle, errno/%d\n", name, errno);
            return -1;
        }
        fill_list(op, rec, size, a, 0);
        if (op == LIST_GET) {
            DmPutBytes(rec, size, DM_GE_HANDLE, handlep, handlen);
            DmPut32(rec, size, DM_GE_HANDLE_LEN, static_cast<uint32_t>(handlen));
        }
        rc = dm_file_request(fd, list_ops[op].file_code, rec);
        // Kept across dm_close_by_handle, which could change it, since the shared code below reads
        // errno again.
        int e = errno;
        dm_close_by_handle(handlep, handlen, fd);
        errno = e;
        if (rc < 0)
            zrdmapi_debug("%s: could not fcntl, errno/%d\n", name, e);
    } else {
        dm_fsid_t fsid;
        if (dm_handle_to_fsid(handlep, handlen, &fsid) < 0) {
            zrdmapi_debug("%s: invalid handle.2, errno/%d\n", name, EBADF);
            errno = EBADF;
            return -1;
        }
        ctl = true;
        fill_list(op, rec, size, a, fsid);
        if (op == LIST_GET) {
            if (!dm_handle_is_global(handlep, handlen))
                DmPutBytes(rec, size, DM_GE_HANDLE, handlep, handlen);
            // Sent for the global handle too, although its bytes are not.
            DmPut32(rec, size, DM_GE_HANDLE_LEN, static_cast<uint32_t>(handlen));
        }
        rc = zrdmapi_call_driver(list_ops[op].ctl_code, rec, static_cast<int>(size));
    }
    int e = errno;
    // A control request hands out the reply even after a failure, while a file request does so
    // only on success.
    if (op == LIST_GET && (rc == 0 || ctl)) {
        if (a.set != nullptr)
            *a.set = DmGet64(rec, size, DM_GE_EVENTSET);
        if (nelemp != nullptr)
            *nelemp = DmGet32(rec, size, DM_GE_NELEM);
    }
    return rc < 0 ? dm_fail(name, e) : dm_success(name);
}

// The same request on a descriptor the caller owns. There is no range check and no trace, so bad
// arguments are left to the kernel.
int eventlist_fd(ListOp op, int fd, const ListArgs &a, u_int *nelemp)
{
    uint8_t rec[DM_GET_EVENTLIST_SIZE] = {};
    size_t size = list_ops[op].size;
    fill_list(op, rec, size, a, 0);
    int rc = dm_file_request(fd, list_ops[op].file_code, rec);
    if (rc == 0 && op == LIST_GET) {
        if (a.set != nullptr)
            *a.set = DmGet64(rec, size, DM_GE_EVENTSET);
        if (nelemp != nullptr)
            *nelemp = DmGet32(rec, size, DM_GE_NELEM);
    }
    return rc < 0 ? -1 : 0;
}

} // namespace

int dm_get_eventlist(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, u_int nelem,
                     dm_eventset_t *eventsetp, u_int *nelemp)
{
    return eventlist_handle(LIST_GET, handlep, handlen, {sid, token, nelem, eventsetp, nullptr}, nelemp);
}

int dm_set_eventlist(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token,
                     dm_eventset_t *eventsetp, u_int maxevent)
{
    return eventlist_handle(LIST_SET, handlep, handlen, {sid, token, maxevent, eventsetp, nullptr}, nullptr);
}

int dm_update_eventlist(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token,
                        dm_eventset_t *events_to_setp, dm_eventset_t *events_to_clearp, u_int maxevent)
{
    return eventlist_handle(LIST_UPDATE, handlep, handlen, {sid, token, maxevent, events_to_setp, events_to_clearp},
                            nullptr);
}

int dm_get_eventlist_fd(int file_fd, dm_sessid_t sid, dm_token_t token, u_int nelem, dm_eventset_t *eventsetp,
                        u_int *nelemp)
{
    return eventlist_fd(LIST_GET, file_fd, {sid, token, nelem, eventsetp, nullptr}, nelemp);
}

int dm_set_eventlist_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_eventset_t *eventsetp, u_int maxevent)
{
    return eventlist_fd(LIST_SET, file_fd, {sid, token, maxevent, eventsetp, nullptr}, nullptr);
}

int dm_update_eventlist_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_eventset_t *events_to_setp,
                           dm_eventset_t *events_to_clearp, u_int maxevent)
{
    return eventlist_fd(LIST_UPDATE, file_fd, {sid, token, maxevent, events_to_setp, events_to_clearp}, nullptr);
}

// Event files.

namespace {

bool eventfile_event(dm_eventtype_t event)
{
    // The range is tested first because shifting by a negative or too large count is undefined.
    // Event 5, for example, is accepted when bit 5 of DM_EVENTFILE_EVENTS is set.
    return event >= 0 && event <= DM_EVENT_MAX_VALUE && ((DM_EVENTFILE_EVENTS >> event) & 1) != 0;
}

} // namespace

int dm_roll_eventfile(dm_sessid_t sid, dm_fsid_t fsid, dm_eventtype_t event)
{
    DmTraceScope t("dm_roll_eventfile");
    if (!eventfile_event(event))
        return dm_fail("dm_roll_eventfile", EINVAL);
    uint8_t rec[DM_ROLL_EVENTFILE_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_RL_SID, sid);
    DmPutBytes(rec, sizeof rec, DM_RL_FSID, &fsid, 8);
    DmPut32(rec, sizeof rec, DM_RL_EVENT, static_cast<uint32_t>(event));
    return request("dm_roll_eventfile", DMIG_ROLL_EVENTFILE, rec, sizeof rec);
}

int dm_add_evententry(dm_sessid_t sid, dm_fsid_t fsid, dm_eventtype_t event, size_t buflen, const void *buffer)
{
    DmTraceScope t("dm_add_evententry");
    // The upper limit keeps the copy inside the record, which holds the entry itself and not its
    // address. A null buffer is accepted with a length of zero.
    if (!eventfile_event(event) || buflen > DM_AEE_MAXBUF || (buflen > 0 && buffer == nullptr))
        return dm_fail("dm_add_evententry", EINVAL);
    uint8_t rec[DM_ADD_EVENTENTRY_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_AEE_SID, sid);
    DmPutBytes(rec, sizeof rec, DM_AEE_FSID, &fsid, 8);
    DmPut32(rec, sizeof rec, DM_AEE_EVENT, static_cast<uint32_t>(event));
    DmPut32(rec, sizeof rec, DM_AEE_BUFLEN, static_cast<uint32_t>(buflen));
    if (buflen > 0)
        DmPutBytes(rec, sizeof rec, DM_AEE_BUFFER, buffer, buflen);
    return request("dm_add_evententry", DMIG_ADD_EVENTENTRY, rec, sizeof rec);
}

// The caller gives no size, so buffer must have room for DM_PATH_MAX bytes.
int dm_get_dir(dm_fsid_t fsid, dm_dir_t type, char *buffer)
{
    DmTraceScope t("dm_get_dir");
    if (buffer == nullptr)
        return dm_fail("dm_get_dir", EINVAL);
    if (type != DM_EVENT_DIR) {
        zrdmapi_debug("dm_get_dir: invalid type/%d\n", type);
        errno = EINVAL;
        return -1;
    }
    uint8_t rec[DM_GET_DIR_SIZE] = {};
    DmPutBytes(rec, sizeof rec, DM_GD_FSID, &fsid, 8);
    DmPut32(rec, sizeof rec, DM_GD_TYPE, static_cast<uint32_t>(type));
    if (zrdmapi_call_driver(DMIG_GET_DIR, rec, sizeof rec) < 0)
        return dm_fail("dm_get_dir", errno);
    // Stops at DM_PATH_MAX - 1, which leaves a byte for the terminator even if the reply has none.
    size_t n = dm_strnlen(reinterpret_cast<const char *>(rec + DM_GD_BUFFER), DM_PATH_MAX - 1);
    memcpy(buffer, rec + DM_GD_BUFFER, n);
    buffer[n] = '\0';
    return dm_success("dm_get_dir");
}

// Runs a raw request on the kept descriptor if there is one. Otherwise it opens ZRFSCTL_DEVICE
// read-only for this call, and does not keep it. It tries once, so the caller sees an EBADF.
int dm_ctl_ioctl(unsigned long req, void *arg)
{
    int slot = -1;
    int fd;
    pthread_mutex_lock(&zrdmapi_dmfd_lock);
    if (zrdmapi_dmfd_keep && cur_slot >= 0) {
        slot = cur_slot;
        slots[slot].refs++;
        fd = slots[slot].fd;
    }
    pthread_mutex_unlock(&zrdmapi_dmfd_lock);
    if (slot < 0) {
        fd = ZrIoctlOpen(ZRFSCTL_DEVICE, O_RDONLY | O_CLOEXEC);
        // The errno of the open is passed on unchanged here, not replaced by ENOSYS.
        if (fd < 0)
            return -1;
    }
    int rc = ZrIoctl(fd, req, arg);
    int e = errno;
    if (slot < 0) {
        ZrIoctlClose(fd);
    } else {
        // An EBADF retires the slot, so the next request opens the device afresh.
        give_back(slot, rc < 0 ? e : 0);
    }
    errno = e;
    return rc;
}
