// The event attribute "BFST" of managed files (codec and update rules), the
// tiering product's attribute "QVEA", event bits, truncation, re-ingest and
// the readers of external representations.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "extapi/zrapi.h"
#include "extapi/zrapi_int.h"
#include "include/bytecodec.h"
#include "qvpolicy/lib/qvpolutil.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "qvpolicy/lib/qvobjs.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"

// Keeps a small attribute on each managed file with its policy key, state flags and ingest time,
// and uses it to decide when the file's data may be punched out or must be offered for ingest
// again. Readers fetch the attribute into an event_attr_t; flag and time changes are merged and
// stored by update_event_attr_fd, whose callers here hold the inode lock from the read to the
// write. Truncation combines this attribute with the policy, the file times and the stored ranges
// before it makes a hole. A second attribute, belonging to the tiering product, can turn a
// truncation into a mere mark on the file. External representation entries tie file ranges to
// their stored copies, and the readers at the end translate, check or collect them.
dm_attrname_t event_attr_name = {{'B', 'F', 'S', 'T', 0, 0, 0, 0}};
dm_attrname_t qvea_attr_name = {{'Q', 'V', 'E', 'A', 0, 0, 0, 0}};

namespace {

// Keeps errno across a clean-up.
struct DmKeep {
    // Captured on construction, so the object must be declared after the failing call and before
    // the clean-up that might overwrite errno.
    int saved = errno;
    ~DmKeep() { errno = saved; }
};

// This is the condition that must hold, the opposite of event_flags_conflict, because the panic
// text quotes what was violated.
const char *const CONFLICT_TEXT = "(flags & (BLK_TAG_PRESENT|BLK_OBJID_PRESENT)) != (BLK_TAG_PRESENT|BLK_OBJID_PRESENT)";

// One field list serves both encoding and decoding, so the two directions cannot drift apart. The
// order and widths are the stored layout: 8+4+2+2+4+4+4+4 = 32 bytes, big-endian. Reordering or
// resizing a line makes attributes already on files unreadable.
auto attr_fields = [](auto &io, auto &a) {
    io.be64(a.blk_key);
    io.be32(a.blk_create_id);
    io.be16(a.blk_flags);
    io.be16(a.blk_rep_status);
    io.be32(a.blk_attr_seqno);
    io.be32(a.blk_ino_seqno);
    io.be32(a.blk_ingest_time.tv_sec);
    io.be32(a.blk_ingest_time.tv_nsec);
};

// Unlike the event attribute, this entry header is little-endian. Three 8-byte offsets, 2 bytes of
// flags and 6 of padding make 32 bytes, which keeps the field that follows on an 8-byte boundary.
auto rep_fields = [](auto &io, auto &e) {
    qvpol_le64(io, e.entry_offset);
    qvpol_le64(io, e.entry_end);
    qvpol_le64(io, e.rep_offset);
    io.le16(e.rep_flags);
    io.pad(6);
};

void dbg(int bit, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dbg(int bit, const char *fmt, ...)
{
    // Formatting is skipped when the bit is off, but the caller's arguments are evaluated either
    // way, so they must be cheap and free of side effects.
    if (!qvpol_debug_flag(bit))
        return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" so that a percent sign in it, from a file name for
    // instance, is not taken as a format.
    __zrfs_debugfn(0, "%s", line);
}

int write_attr(int fd, const event_attr_t *a)
{
    uint8_t raw[EVENT_ATTR_SIZE];
    event_attr_encode(a, raw);
    return dm_set_dmattr_fd(fd, 0, -1, &event_attr_name, 0, sizeof raw, raw);
}

int update_events(int fd, dm_eventset_t set, dm_eventset_t clear)
{
    return dm_update_eventlist_fd(fd, 0, -1, &set, &clear, DM_EVENT_MAX);
}

// "QVEA": 0 with the bytes read, or -1 when there is none or it cannot be read
// (errors other than "none" logged under the caller's name).
int read_qvea(int fd, uint8_t *buf, size_t *rlen, const char *who)
{
    *rlen = 0;
    // buf must have room for QVEA_SIZE bytes. The length is not checked here; callers pass a
    // zeroed buffer, so fields beyond the end of a short value read as zero.
    if (dm_get_dmattr_fd(fd, 0, -1, &qvea_attr_name, QVEA_SIZE, buf, rlen) == 0)
        return 0;
    // These three codes count as "no attribute" and stay out of the log. The return value is -1 in
    // either case, so a caller that must tell absence from failure has to look at errno itself, as
    // set_klr_no_store_fd does.
    if (errno != ENOENT && errno != ENOTTY && errno != ENODATA)
        __zrfs_logfn(LOG_LVL_ERROR, "%s: dm_get_dmattr_fd error: %s\n", who, strerror(errno));
    return -1;
}

uint64_t qvea_key(const uint8_t *b)
{
    ZrByteReader r(b, QVEA_SIZE);
    return r.be64();
}

// ea_class: 32-bit big-endian after the key, version and segment count.
enum { QVEA_CLASS_OFF = 16 };
uint32_t qvea_class(const uint8_t *b)
{
    ZrByteReader r(b, QVEA_SIZE);
    r.seek(QVEA_CLASS_OFF);
    return r.be32();
}

// A path opened by its handle without the descriptor cache: the descriptor
// with the handle (the caller frees it), or -1 with nothing held.
int open_path_nocache(const char *filename, void **h, size_t *hlen)
{
    if (dm_path_to_handle_client(filename, h, hlen) != 0) {
        __zrfs_logfn(LOG_LVL_INFO, "Path to handle failed\n");
        *h = nullptr;
        return -1;
    }
    int fd = dm_open_by_handle_nocache(*h, *hlen, O_RDONLY);
    if (fd < 0) {
        // Freeing the handle may change errno, and callers print strerror(errno) for the failed
        // open. The saved value comes back when this block ends.
        DmKeep keep;
        dm_handle_free(*h, *hlen);
        *h = nullptr;
    }
    return fd;
}

int open_dir(const char *path) { return qvpol_open(path, O_RDONLY | O_DIRECTORY); }

// Appends "/.." and leaves the resolution to the kernel, so for a symbolic link the parent of its
// target is opened: with /a/l pointing to /x/y, the result is /x. A path too long for the buffer
// gives -1 instead of opening a shortened one.
int open_parent(const char *path)
{
    char up[PATH_MAX];
    if (ZrSnprintf(up, sizeof up, "%s/..", path) >= (int)sizeof up)
        return -1;
    return open_dir(up);
}

}  // namespace

// buf must hold EVENT_ATTR_SIZE bytes, since the writer is given that size whatever the caller
// allocated.
void event_attr_encode(const event_attr_t *a, uint8_t *buf)
{
    ZrByteWriter w(buf, EVENT_ATTR_SIZE);
    ZrEncodeFields(attr_fields, *a, w);
}

int event_attr_decode(const uint8_t *buf, size_t len, event_attr_t *a)
{
    ZrByteReader r(buf, len);
    return ZrDecodeFields(attr_fields, *a, r);
}

void extrep_entry_encode(const extrep_entry_t *e, uint8_t *buf)
{
    ZrByteWriter w(buf, EXTREP_HDR_SIZE);
    ZrEncodeFields(rep_fields, *e, w);
}

int extrep_entry_decode(const uint8_t *buf, size_t len, extrep_entry_t *e)
{
    ZrByteReader r(buf, len);
    return ZrDecodeFields(rep_fields, *e, r);
}

// Data tags and object ids exclude each other on a file. Either bit alone, or neither, is valid;
// the test needs both bits and not just a nonzero result.
bool event_flags_conflict(uint16_t flags)
{
    return (flags & (BLK_TAG_PRESENT | BLK_OBJID_PRESENT)) == (BLK_TAG_PRESENT | BLK_OBJID_PRESENT);
}

int read_event_attr_fd(int fd, event_attr_t *a)
{
    uint8_t raw[EVENT_ATTR_SIZE] = {};
    size_t rlen = 0;
    if (dm_get_dmattr_fd(fd, 0, -1, &event_attr_name, sizeof raw, raw, &rlen) != 0)
        return -1;
    // A value too short to decode is reported as ENODATA, the same as a missing one, so callers
    // see a single failure and *a is left as it was.
    if (rlen < EVENT_ATTR_SIZE) {
        errno = ENODATA;
        return -1;
    }
    return event_attr_decode(raw, sizeof raw, a);
}

// Merges changes into *ea and stores it if anything differs. *ea must have been read under the
// inode lock that the caller still holds, or another writer's update would be overwritten. It is
// modified in memory before the write, so after a -1 it may hold values that were never stored.
int update_event_attr_fd(int fd, tmspec_t *event_time, uint32_t create_id, event_attr_t *ea, uint16_t flags,
                         uint16_t mask, uint32_t seqno, uint32_t update_flags)
{
    uint16_t cur = ea->blk_flags;
    // The mask is applied last and wins over flags: with cur 0x4, flags 0x3 and mask 0x1 the
    // result is 0x6. This also lets a caller swap tags for object ids in one call, by setting one
    // bit and masking the other.
    uint16_t nf = (uint16_t)((flags | cur) & ~mask);
    bool change = (update_flags & EA_FORCE_CHANGE) != 0;
    bool keep_rep = (update_flags & EA_KEEP_REP_STATUS) != 0;
    if (event_time != nullptr) {
        if (update_flags & EA_SEQNO_MODE) {
            uint32_t s = ea->blk_ino_seqno;
            // Accepts a sequence number equal to or later than the stored one, treating the
            // counter as circular. Stored 5 and new 7 give a difference of -2, accepted; stored 7
            // and new 5 give 2, ignored. After a wrap, stored 0xFFFFFFF0 and new 5 is still seen
            // as later.
            if ((seqno < 0x10000000u && s >= 0xF0000000u) || (int32_t)(s - seqno) <= 0) {
                ea->blk_ingest_time = *event_time;
                ea->blk_ino_seqno = seqno;
                change = true;
            }
        } else if ((cur & (BLK_TAG_PRESENT | BLK_OBJID_PRESENT)) && !keep_rep) {
            // Once the file has stored data its ingest time moves only forward here, so an event
            // delivered late cannot replace a newer time. Seconds are compared first, nanoseconds
            // only when the seconds are equal.
            tmspec_t &t = ea->blk_ingest_time;
            if (event_time->tv_sec > t.tv_sec || (event_time->tv_sec == t.tv_sec && event_time->tv_nsec > t.tv_nsec)) {
                t = *event_time;
                change = true;
            }
        } else {
            // With nothing stored yet, or when the replication status is to be kept, the given
            // time is taken as it is, even if it is older.
            ea->blk_ingest_time = *event_time;
            change = true;
        }
    }
    if (update_flags & EA_BUMP_ATTR_SEQNO) {
        ea->blk_attr_seqno++;
        change = true;
    }
    // A new ingest time, a bumped sequence number or a forced change resets the replication
    // status. A pure flag change does not, because it never sets change, and neither does the
    // create id, which is why that is handled after this step.
    if (!keep_rep && change && ea->blk_rep_status != 0)
        ea->blk_rep_status = 0;
    // The create id is filled in once; a value already present is never replaced, and 0 means the
    // caller has none to give.
    if (create_id != 0 && ea->blk_create_id == 0) {
        ea->blk_create_id = create_id;
        change = true;
    }
    // Nothing differs, so the attribute write is saved. This comes before the conflict test, so a
    // call that changes nothing returns 0 whatever the stored flags are.
    if (nf == cur && !change)
        return 0;
    if (event_flags_conflict(nf)) {
        // A stored attribute that already holds both is damaged: refuse the
        // file. A caller asking for both is a fault of the program.
        if (event_flags_conflict(cur) && !event_flags_conflict(flags)) {
            __zrfs_logfn(LOG_LVL_ERROR, "event attribute holds both data tags and object ids: flags 0x%x\n", cur);
            return -1;
        }
        // Stops a checked build; any other build refuses the write.
        PanicCheckedBuild(__FILE__, __LINE__, "%s", CONFLICT_TEXT);
        return -1;
    }
    // Set only after the conflict tests, so a refused combination reaches neither *ea nor the
    // file.
    ea->blk_flags = nf;
    if (write_attr(fd, ea) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "dm_set_dmattr_fd: set attribute failed: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

// Takes the inode lock around the read and the write, so the caller must not already hold it. The
// attribute has to exist: a file without one gives -1 and none is created.
int update_event_attr_flags_fd(int file_fd, dm_ino_t inum, uint16_t flags, uint16_t mask)
{
    lock_inode_access(inum);
    event_attr_t a{};
    int rc = read_event_attr_fd(file_fd, &a);
    if (rc == 0)
        rc = update_event_attr_fd(file_fd, nullptr, 0, &a, flags, mask, 0, 0);
    unlock_inode_access(inum);
    return rc;
}

// The lock taken further down is keyed by inode number, which is derived here from the handle. The
// handle stays the caller's to free.
int update_event_attr_flags_handle(void *fhandle, size_t hlen, uint16_t flags, uint16_t mask)
{
    int fd = dm_open_by_handle_nocache(fhandle, hlen, O_RDONLY);
    if (fd < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "open_by_handle failed, errno: %d \n", errno);
        return -1;
    }
    dm_ino_t ino = 0;
    dm_handle_to_ino(fhandle, hlen, &ino);
    int rc = update_event_attr_flags_fd(fd, ino, flags, mask);
    dm_close_by_handle_nocache(fhandle, hlen, fd);
    return rc;
}

int update_event_attr_flags(const char *filename, uint16_t flags, uint16_t mask)
{
    void *h = nullptr;
    size_t hlen = 0;
    if (dm_path_to_handle_client(filename, &h, &hlen) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "path to handle failed on %s\n", filename);
        return -1;
    }
    int rc = update_event_attr_flags_handle(h, hlen, flags, mask);
    dm_handle_free(h, hlen);
    return rc;
}

// Three outcomes: with no readable attribute a new one is written, events are enabled and an
// ingest event may be sent; with the same key nothing is done; with another key only the key is
// replaced and the flags stay. Passing a null st suppresses the ingest event.
int create_event_attr(char *filename, uint64_t key, uint16_t flags, struct stat64 *st)
{
    void *h = nullptr;
    size_t hlen = 0;
    int fd = open_path_nocache(filename, &h, &hlen);
    if (fd < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "create_event_attr: open by handle failed %s:%s\n", filename, strerror(errno));
        return -1;
    }
    int rc = 0;
    event_attr_t a{};
    bool fresh = false;
    if (read_event_attr_fd(fd, &a) != 0) {
        dm_eventset_t ev = 0;
        u_int n = 0;
        a = event_attr_t{};
        a.blk_key = key;
        a.blk_flags = flags;
        // A read event bit on a file without the attribute is taken as the sign that its data was
        // punched out earlier, so the truncated flag is restored along with the new attribute.
        if (dm_get_eventlist_fd(fd, 0, -1, DM_EVENT_MAX, &ev, &n) == 0 && (ev & EVSET_READ)) {
            a.blk_flags |= BLK_TRUNCATED;
            st = nullptr;  // a truncated file has nothing to ingest
        }
        fresh = true;
    } else if (a.blk_key == key) {
        // This early return has to release the descriptor and the handle itself, because it skips
        // the shared clean-up at the end.
        dm_close_by_handle_nocache(h, hlen, fd);
        dm_handle_free(h, hlen);
        return 0;
    } else {
        a.blk_key = key;
        st = nullptr;
    }
    if (event_flags_conflict(a.blk_flags)) {
        PanicCheckedBuild(__FILE__, __LINE__, "%s", CONFLICT_TEXT);
        rc = -1;
    } else if (write_attr(fd, &a) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "create_event_attr: set attribute failed on %s: %s\n", filename,
                     strerror(errno));
        rc = -1;
    } else {
        // Events are enabled only for a newly created attribute; a change of key leaves the event
        // list alone. A failure sets the return value, but the ingest event below is still sent.
        if (fresh && update_events(fd, EVSET_BLOCKLET, 0) != 0) {
            __zrfs_logfn(LOG_LVL_ERROR, "create_event_attr: update eventlist failed on %s: %s\n", filename,
                         strerror(errno));
            rc = -1;
        }
        if (fresh && st != nullptr)
            send_blocklet_event(h, hlen, DM_EVENT_BLOCKLET, 0, key, (uint32_t)st->st_mtim.tv_sec,
                                (uint32_t)st->st_mtim.tv_nsec, 0, (uint64_t)st->st_size, nullptr, 0);
    }
    dm_close_by_handle_nocache(h, hlen, fd);
    dm_handle_free(h, hlen);
    return rc;
}

// Rewrites the key and nothing else. A file without the attribute, or with this key already,
// counts as success and is not written to.
int update_event_key(char *filename, uint64_t key)
{
    void *h = nullptr;
    size_t hlen = 0;
    int fd = open_path_nocache(filename, &h, &hlen);
    if (fd < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "update_event_key: open by handle failed %s:%s\n", filename, strerror(errno));
        return -1;
    }
    int rc = 0;
    event_attr_t a{};
    if (read_event_attr_fd(fd, &a) == 0 && a.blk_key != key) {
        a.blk_key = key;
        if (write_attr(fd, &a) != 0) {
            __zrfs_logfn(LOG_LVL_ERROR, "update_event_key: set attribute failed on %s: %s\n", filename,
                         strerror(errno));
            rc = -1;
        }
    }
    dm_close_by_handle_nocache(h, hlen, fd);
    dm_handle_free(h, hlen);
    return rc;
}

// The representations are removed before the attribute, since the attribute is what lets a call
// get past the first test. If the run is interrupted, a repeated call still finds it and goes
// through the removals again. The result is 0 in each case.
int remove_event_attribute(int file_fd)
{
    event_attr_t a{};
    if (read_event_attr_fd(file_fd, &a) != 0)
        return 0;
    ZrApi_RemoveExternalRep(file_fd, 0, 0, "BLOB");
    ZrApi_RemoveExternalRep(file_fd, 0, 0, "OBJF");
    ZrApi_RemoveExternalRep(file_fd, 0, 0, "REPL");
    dm_remove_dmattr_fd(file_fd, 0, -1, 0, &event_attr_name);
    return 0;
}

int remove_data_events(int file_fd, void *fhandle, size_t hlen, int flag_mask)
{
    dm_ino_t ino = 0;
    dm_handle_to_ino(fhandle, hlen, &ino);
    // Held over both the flag change and the event list change, so that another holder of this
    // lock does not see one without the other.
    lock_inode_access(ino);
    event_attr_t a{};
    if (read_event_attr_fd(file_fd, &a) == 0)
        update_event_attr_fd(file_fd, nullptr, 0, &a, 0, (uint16_t)flag_mask, 0, 0);
    // If the tiering attribute is present only the read event is removed, leaving the other bits
    // in place for that product. Otherwise the data events, the policy bit and the punch
    // permission go together.
    dm_eventset_t clear = klr_present_on_file_fd(file_fd) ? EVSET_READ : (EVSET_DATA | EVSET_QVPOLICY | EVSET_OK2PUNCH);
    if (update_events(file_fd, 0, clear) != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "dm_update_eventlist_fd failed.\n");
    unlock_inode_access(ino);
    return 0;
}

// A missing or unreadable attribute counts as bad, the same as an explicit tag error.
int blob_state_bad(int fd)
{
    event_attr_t a{};
    if (read_event_attr_fd(fd, &a) != 0)
        return 1;
    return (a.blk_flags & BLK_TAG_ERROR) ? 1 : 0;
}

// ---- Tiering product ----

int klr_present_on_dir_fd(int dir_fd)
{
    uint8_t b[QVEA_SIZE] = {};
    size_t rlen = 0;
    if (read_qvea(dir_fd, b, &rlen, "klr_present_on_dir_fd") != 0)
        return 0;
    // A directory needs both a key and a class to count, whereas klr_present_on_file_fd is content
    // with the attribute being there at all.
    return qvea_key(b) != 0 && qvea_class(b) != 0 ? 1 : 0;
}

int klr_present_on_dir(char *path)
{
    int fd = open_dir(path);
    if (fd < 0)
        return 0;
    int rc = klr_present_on_dir_fd(fd);
    qvpol_close(fd);
    return rc;
}

int klr_present_on_file_fd(int fd)
{
    uint8_t b[QVEA_SIZE] = {};
    size_t rlen = 0;
    return read_qvea(fd, b, &rlen, "klr_present_on_file_fd") == 0 ? 1 : 0;
}

// The counterpart of klr_present_on_dir_fd: a key is set but the class is zero. The two can never
// both return 1 for the same attribute value.
int klr_key_no_class_fd(int dir_fd)
{
    uint8_t b[QVEA_SIZE] = {};
    size_t rlen = 0;
    if (read_qvea(dir_fd, b, &rlen, "klr_key_no_class_fd") != 0)
        return 0;
    return qvea_key(b) != 0 && qvea_class(b) == 0 ? 1 : 0;
}

// Returns 1 when the directory has a key and a class while its parent has a key without a class.
// An unopenable directory or parent yields 0, the same as "no".
int klr_dir_is_rel(char *path)
{
    int fd = open_dir(path);
    if (fd < 0)
        return 0;
    int rc = 0;
    if (klr_present_on_dir_fd(fd)) {
        int pfd = open_parent(path);
        if (pfd >= 0) {
            rc = klr_key_no_class_fd(pfd);
            qvpol_close(pfd);
        }
    }
    qvpol_close(fd);
    return rc;
}

// Differs from klr_dir_is_rel in the case of no key and class on the directory, where the answer
// here is 1. With both present, the parent decides: it must have a key and no class. Anything that
// cannot be opened refuses the assignment.
int ok_to_assign_policy(char *path)
{
    int fd = open_dir(path);
    if (fd < 0)
        return 0;
    int rc = 1;
    if (klr_present_on_dir_fd(fd)) {
        int pfd = open_parent(path);
        rc = pfd >= 0 ? klr_key_no_class_fd(pfd) : 0;
        if (pfd >= 0)
            qvpol_close(pfd);
    }
    qvpol_close(fd);
    return rc;
}

// 0 covers a class of zero, a missing attribute and a read error alike, so it cannot be used to
// detect the attribute.
int klr_get_class_fd(int fd)
{
    uint8_t b[QVEA_SIZE] = {};
    size_t rlen = 0;
    if (read_qvea(fd, b, &rlen, "klr_get_class_fd") != 0)
        return 0;
    return (int)qvea_class(b);
}

int32_t klr_get_class(char *path)
{
    int fd = qvpol_open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    int rc = klr_get_class_fd(fd);
    qvpol_close(fd);
    return rc;
}

// Reads the attribute directly instead of through read_qvea, because absence is success here while
// a real read error must be returned.
int set_klr_no_store_fd(int fd)
{
    uint8_t b[QVEA_SIZE] = {};
    size_t rlen = 0;
    if (dm_get_dmattr_fd(fd, 0, -1, &qvea_attr_name, sizeof b, b, &rlen) != 0) {
        if (errno == ENODATA || errno == ENOENT || errno == ENOTTY)
            return 0;
        __zrfs_logfn(LOG_LVL_ERROR, "set_klr_no_store_fd: dm_get_dmattr_fd error: %s\n", strerror(errno));
        return -1;
    }
    // A value too short to contain the flag byte is written back unchanged. Writing rlen bytes
    // rather than the buffer size keeps the attribute at its original length.
    if (rlen > QVEA_FLAGS_LAST_BYTE)
        b[QVEA_FLAGS_LAST_BYTE] |= 0x10;
    if (dm_set_dmattr_fd(fd, 0, -1, &qvea_attr_name, 0, rlen, b) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "set_klr_no_store_fd: set dm_set_dmattr_fd error: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int set_klr_truncatable_fd(int file_fd, int dedup_flag)
{
    // The policy event bit is added only on request; truncate_file_by_handle asks for it,
    // if_klr_set_truncatable_fd does not.
    dm_eventset_t set = dedup_flag ? (EVSET_OK2PUNCH | EVSET_QVPOLICY) : EVSET_OK2PUNCH;
    int rc = update_events(file_fd, set, 0);
    if (rc != 0) {
        dbg(QVPOL_DBG_DMAPI, "dm_update_eventlist_fd returned %d\n", rc);
        return -1;
    }
    return 0;
}

int if_klr_set_truncatable_fd(int fd)
{
    if (!klr_present_on_file_fd(fd))
        return 0;
    return set_klr_truncatable_fd(fd, 0);
}

// ---- Events ----

int send_blocklet_event(void *handlep, size_t hlen, dm_eventtype_t event, uint16_t flags, uint64_t key,
                        uint32_t tv_sec, uint32_t tv_nsec, uint64_t offset, uint64_t length, uint8_t *tag,
                        uint32_t tag_len)
{
    dm_fsid_t fsid = 0;
    dm_ino_t ino = 0;
    dm_igen_t gen = 0;
    // Done before the check so that the error message can name the file system and inode.
    dm_crack_handle(handlep, hlen, &fsid, &ino, &gen);
    // The entry is encoded into a buffer of BLOCKLET_ENTRY_SIZE bytes, so an event type whose
    // queue entries have another size is refused instead of being queued with the wrong length.
    if (event_to_entry_size(event) != BLOCKLET_ENTRY_SIZE) {
        __zrfs_logfn(LOG_LVL_ERROR, "send_blocklet_event: cannot send event %s for fsid 0x%lx inode %ld\n",
                     event_to_name(event), (unsigned long)fsid, (long)ino);
        return -1;
    }
    dm_blocklet_entry_t e{};
    e.blk_marker = BLOCKLET_MARKER;
    e.blk_flags = flags;
    e.blk_gen = gen;
    e.blk_ino = ino;
    e.blk_key = key;
    e.blk_offset = offset;
    e.blk_length = length;
    e.blk_ddtime = {tv_sec, tv_nsec};
    // At most the size of blk_tag is copied. A shorter tag leaves the remaining bytes zero,
    // because the entry starts out zeroed.
    if (tag != nullptr)
        memcpy(e.blk_tag, tag, tag_len < sizeof e.blk_tag ? tag_len : sizeof e.blk_tag);
    uint8_t raw[BLOCKLET_ENTRY_SIZE];
    blocklet_entry_encode(&e, raw);
    if (dm_add_evententry(0, fsid, event, sizeof raw, raw) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "send_blocklet_event failed, fsid 0x%lx inode %ld\n", (unsigned long)fsid,
                     (long)ino);
        return -1;
    }
    return 0;
}

// Uses the tag of an ordinary blocklet entry to carry other data: bytes 8-9 hold the value from
// the first extent, bytes 10-15 the allocated size. A receiver must decode the tag according to
// the event type.
int send_truncate_event(int file_fd, void *fhandle, size_t hlen, uint64_t key, struct stat64 *st)
{
    uint8_t tag[16] = {};
    uint32_t n = 1;
    ZrExternalExtent_t ext{};
    uint16_t sg = 0;
    // If the extent list cannot be read or is empty, 0 is sent and the event still goes out.
    if (ZrApi_GetExtList(file_fd, 0, &n, &ext) == 0 && n >= 1)
        sg = (uint16_t)ext.ex_sg;
    uint64_t blocks = (uint64_t)st->st_blocks;
    ZrByteWriter w(tag, sizeof tag);
    w.seek(8);
    w.le16(sg);
    // st_blocks counts 512-byte units, so a shift by 1 gives KiB, split into the upper 16 and
    // lower 32 bits. For 2^33 + 16 blocks the size is 2^32 + 8 KiB: 1 is written here and 8 in the
    // next field.
    w.le16((uint16_t)(blocks >> 33));
    w.le32((uint32_t)(blocks >> 1));
    return send_blocklet_event(fhandle, hlen, DM_EVENT_BLOCKLET_TRUNCATE, 0x0008, key, (uint32_t)st->st_mtim.tv_sec,
                               (uint32_t)st->st_mtim.tv_nsec, 0, (uint64_t)st->st_size, tag, sizeof tag);
}

// f_end is exclusive and must not lie below f_offset, because the length is an unsigned
// difference. With do_punch zero only the event bits are set.
int setup_as_retrieve_candidate(int file_fd, uint64_t f_offset, uint64_t f_end, int do_punch)
{
    dbg(QVPOL_DBG_DMAPI, "Punching hole 0x%lx len 0x%lx do_punch %d\n", (unsigned long)f_offset,
        (unsigned long)(f_end - f_offset), do_punch);
    const dm_eventset_t four = EVSET_READ_WRITE | EVSET_QVPOLICY | EVSET_OK2PUNCH;
    // The events are set before the hole is made, so there is no moment at which the data is gone
    // but a read raises no event to bring it back.
    int rc = update_events(file_fd, four, 0);
    if (rc != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "setup_as_retrieve_candidate: dm_update_eventlist_fd returned %d\n", rc);
        return -1;
    }
    if (!do_punch)
        return 0;
    rc = dm_punch_hole_fd(file_fd, 0, -1, (dm_off_t)f_offset, f_end - f_offset);
    if (rc != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "setup_as_retrieve_candidate: dm_punch_hole_fd returned %d\n", rc);
        // No hole was made, so the same bits are taken off again and reads do not raise recall
        // events for data that is still there.
        int rc2 = update_events(file_fd, 0, four);
        if (rc2 != 0)
            __zrfs_logfn(LOG_LVL_ERROR,
                         "setup_as_retrieve_candidate: dm_update_eventlist_fd to reset eventlist returned %d\n", rc2);
        return -1;
    }
    return 0;
}

namespace {

// Gives the next multiple of to: 5000 with 4096 becomes 8192, and 8192 stays 8192. Zero would
// divide by zero, so it means no rounding.
uint64_t round_up(uint64_t v, uint64_t to) { return to == 0 ? v : (v + to - 1) / to * to; }

}  // namespace

// Returns 1 after punching, with the freed KiB in *space; 0 when the file is left alone for now;
// and -1 for errors and several refusals, such as an empty or too small file. In the last two
// cases *space is 0. A policy passed in stays the caller's, while one looked up here is released
// at the end. age is a point in time, not a duration.
int truncate_file_by_handle(char *mnt_point, void *handle, size_t hlen, Policy_t *policy, time_t age,
                            uint64_t offset, uint64_t end, uint64_t *space)
{
    *space = 0;
    char mnt[PATH_MAX];
    if (mnt_point == nullptr) {
        if (dm_fshandle_to_mountpoint(handle, hlen, mnt) != 0) {
            __zrfs_logfn(LOG_LVL_ERROR, "truncate: open by handle failed\n");
            return -1;
        }
        mnt_point = mnt;
    }
    int fd = open_by_handle(mnt_point, handle, hlen, O_RDONLY);
    if (fd < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "truncate: open by handle failed\n");
        return -1;
    }
    Policy_t *looked = nullptr;
    bool locked = false;
    dm_ino_t ino = 0;
    dm_handle_to_ino(handle, hlen, &ino);
    int result = -1;
    struct stat64 st;
    // Runs once; each break leads to the shared clean-up below, which depends on locked and looked
    // to know what to undo.
    do {
        if (fstat64(fd, &st) != 0) {
            __zrfs_logfn(LOG_LVL_ERROR, "truncate: fstat failed\n");
            break;
        }
        if (st.st_blocks == 0) {
            dbg(QVPOL_DBG_TRUNCATE, "truncate: file empty\n");
            break;
        }
        int klr = 0;
        Policy_t *p = policy;
        if (p != nullptr) {
            klr = p->pol_state != nullptr ? p->pol_state->polst_klr_present : 0;
        } else {
            // This read, made without the lock, is used just to find the policy by its key. The
            // flags that decide about the punch are read again under the lock.
            event_attr_t a{};
            if (read_event_attr_fd(fd, &a) != 0) {
                dbg(QVPOL_DBG_TRUNCATE, "truncate: no attribute\n");
                break;
            }
            dm_fsid_t fsid = 0;
            dm_handle_to_fsid(handle, hlen, &fsid);
            looked = lookup_policy(fsid, mnt_point, nullptr, a.blk_key);
            if (looked == nullptr || !(looked->pol_config->polcfg_flags & POL_TRUNC)) {
                dbg(QVPOL_DBG_TRUNCATE, "truncate: no policy\n");
                break;
            }
            p = looked;
            PolicyConfig_t *pc = p->pol_config;
            // The segment size is looked up once and kept in the policy's configuration, where the
            // check for unstored segments further down picks it up.
            if ((pc->polcfg_flags & POL_CLOUD) && pc->polcfg_cloud_seg_size == 0) {
                uint64_t seg = 0;
                if (qvpol_get_was_seg_size(pc->polcfg_cloud_id, &seg) != 0) {
                    __zrfs_logfn(LOG_LVL_ERROR, "truncate: no objs config: %s\n",
                                 pc->polcfg_cloud_id != nullptr ? pc->polcfg_cloud_id : "");
                    break;
                }
                pc->polcfg_cloud_seg_size = seg;
            }
            klr = klr_present_on_file_fd(fd);
        }
        PolicyConfig_t *pc = p->pol_config;
        uint64_t bsize = 0;
        // Takes the block size from the running thread state if the policy has one, which saves a
        // file system query per file.
        if (pc->polcfg_threads != nullptr) {
            bsize = ((fs_threads *)pc->polcfg_threads)->fs_blocksize;
        } else {
            StatFsReply_t sf{};
            if (ZrApi_StatFs(fd, &sf) != 0) {
                __zrfs_logfn(LOG_LVL_ERROR, "truncate: StatFs failed\n");
                break;
            }
            bsize = sf.fr_blocksize;
        }
        uint64_t stub = pc->polcfg_trunc_stub_size;
        // The file must reach the larger of the two limits. With a stub of 1 MiB and a minimum
        // size of 64 KiB, a file of 500 KiB is left alone.
        uint64_t minsz = stub > pc->polcfg_trunc_size ? stub : pc->polcfg_trunc_size;
        if ((uint64_t)st.st_size < minsz) {
            dbg(QVPOL_DBG_TRUNCATE, "truncate: file size too small\n");
            break;
        }
        if (age != 0) {
            // The latest of the three times counts, so a recent read or metadata change protects a
            // file as much as a write does. With age 1000, atime 900 and mtime 1100 the file is
            // skipped with result 0. An age of 0 turns the test off.
            time_t latest = st.st_atim.tv_sec;
            if (st.st_mtim.tv_sec > latest)
                latest = st.st_mtim.tv_sec;
            if (st.st_ctim.tv_sec > latest)
                latest = st.st_ctim.tv_sec;
            if (latest > age) {
                dbg(QVPOL_DBG_TRUNCATE, "truncate: file accessed or modified too recently atime %ld mtime %ld age %ld\n",
                    (long)st.st_atim.tv_sec, (long)st.st_mtim.tv_sec, (long)age);
                result = 0;
                break;
            }
        }
        lock_inode_access(ino);
        locked = true;
        event_attr_t a{};
        // Read again because the flags may have changed before the lock was obtained. This copy is
        // also the one merged and written back after the punch.
        if (read_event_attr_fd(fd, &a) != 0) {
            dbg(QVPOL_DBG_TRUNCATE, "truncate: no attribute\n");
            break;
        }
        // From here a plain break means "not now" and returns 0; the branches that need -1 or 1
        // set it themselves.
        result = 0;
        // Without a data tag or an object id no stored copy is recorded, and punching would
        // destroy the data.
        if ((a.blk_flags & BLK_NOTRUNC) || !(a.blk_flags & (BLK_TAG_PRESENT | BLK_OBJID_PRESENT)))
            break;
        if (event_flags_conflict(a.blk_flags)) {
            __zrfs_logfn(LOG_LVL_ERROR, "truncate: event attribute holds both data tags and object ids\n");
            result = -1;
            break;
        }
        // The ingest time must equal the modification time exactly; a difference means the stored
        // copy may not match the present contents. The file's values are cut to 32 bits because
        // the attribute stores them that way.
        if (a.blk_ingest_time.tv_sec != (uint32_t)st.st_mtim.tv_sec ||
            a.blk_ingest_time.tv_nsec != (uint32_t)st.st_mtim.tv_nsec) {
            dbg(QVPOL_DBG_TRUNCATE, "truncate: event time != mtime\n");
            break;
        }
        // A plain replica that is stale would not have the current data, so the local copy is kept
        // until replication catches up.
        if ((pc->polcfg_flags & POL_REP_OUTPUT) && !(pc->polcfg_rep_flags & POL_REP_DEDUP) &&
            (a.blk_flags & BLK_REP_STALE)) {
            dbg(QVPOL_DBG_TRUNCATE, "truncate: Non dedup replication target stale\n");
            break;
        }
        if (match_fd_to_regex(p, 3, fd)) {
            dbg(QVPOL_DBG_TRUNCATE, "Filtered out by file name\n");
            result = -1;
            break;
        }
        // With object storage, one segment without its object is enough to postpone the punch of
        // the entire file.
        if ((pc->polcfg_flags & POL_CLOUD) && pc->polcfg_cloud_seg_size != 0 &&
            has_pending_segments(fd, 1, pc->polcfg_cloud_seg_size, 0, (uint64_t)st.st_size)) {
            dbg(QVPOL_DBG_TRUNCATE, "Content not fully stored\n");
            break;
        }
        // Starts at the later of the offset and the stub, rounded up so the stub is never cut
        // into. With offset 0, a stub of 100000 and 65536-byte blocks, the hole starts at 131072.
        // The comparison with end that follows also keeps the punch length from wrapping below
        // zero.
        uint64_t start = round_up(offset > stub ? offset : stub, bsize);
        if (start >= end) {
            dbg(QVPOL_DBG_TRUNCATE, "Truncate: rounded start offset %ld >= end %ld, no truncation.\n", (long)start,
                (long)end);
            break;
        }
        // With the tiering product in charge, the file is merely marked as ready for punching. No
        // space is freed by this call, so it does not return 1.
        if (klr) {
            set_klr_truncatable_fd(fd, 1);
            dbg(QVPOL_DBG_TRUNCATE, "klr set on file\n");
            result = -1;
            break;
        }
        if (setup_as_retrieve_candidate(fd, start, end, 1) != 0) {
            dbg(QVPOL_DBG_TRUNCATE, "truncate: open count too high on 0x%lx\n", (unsigned long)ino);
            break;
        }
        dbg(QVPOL_DBG_TRUNCATE, "truncated inum %ld offset %ld end_offset %ld\n", (long)ino, (long)start, (long)end);
        // The present data bits are passed along so the request agrees with the stored state; the
        // update merges with the current flags anyway, so BLK_TRUNCATED is the one new bit.
        uint16_t keep = (uint16_t)(a.blk_flags & (BLK_TAG_PRESENT | BLK_OBJID_PRESENT));
        if (update_event_attr_fd(fd, nullptr, 0, &a, (uint16_t)(keep | BLK_TRUNCATED), 0, 0, 0) != 0) {
            result = -1;
            break;
        }
        // Halving 512-byte blocks gives KiB. With a stub, what is still allocated is subtracted:
        // 2048 blocks before and 128 after give 1024 - 64 = 960. If the second fstat64 fails, the
        // full earlier size is reported.
        uint64_t freed = (uint64_t)st.st_blocks / 2;
        struct stat64 after;
        if (stub != 0 && fstat64(fd, &after) == 0) {
            uint64_t left = (uint64_t)after.st_blocks / 2;
            freed = freed > left ? freed - left : 0;
        }
        *space = freed;
        result = 1;
    } while (false);
    // Many exits happen before the lock is taken, so it must be released only when the flag says
    // so.
    if (locked)
        unlock_inode_access(ino);
    qvpol_close(fd);
    if (looked != nullptr)
        release_policy(looked);
    return result;
}

// Sends at most one event, chosen from the policy and the file's flags. A return of 0 means that a
// policy was found, not that an event was needed or delivered.
int reingest_file(char *filename, struct stat64 *st)
{
    void *h = nullptr;
    size_t hlen = 0;
    int fd = open_path_nocache(filename, &h, &hlen);
    if (fd < 0) {
        __zrfs_logfn(LOG_LVL_WARN, "reingest_file: open by handle failed %s\n", filename);
        return -1;
    }
    int rc = -1;
    event_attr_t a{};
    Policy_t *p = nullptr;
    if (read_event_attr_fd(fd, &a) == 0) {
        dm_fsid_t fsid = 0;
        char mnt[PATH_MAX];
        dm_handle_to_fsid(h, hlen, &fsid);
        p = dm_fshandle_to_mountpoint(h, hlen, mnt) == 0 ? lookup_policy(fsid, mnt, nullptr, a.blk_key) : nullptr;
        if (p == nullptr) {
            __zrfs_logfn(LOG_LVL_ERROR, "No policy found in reingest file\n");
        } else {
            const PolicyConfig_t *pc = p->pol_config;
            uint32_t pol = pc->polcfg_flags;
            uint16_t f = a.blk_flags;
            uint64_t size = (uint64_t)st->st_size;
            // Ingest is wanted if any enabled service still lacks the file: dedup without a tag,
            // cloud without an object id, or replication not switched off, which has no size
            // limit. Ingest goes first; a file with a tag under a dedup and truncation policy
            // falls through to the truncate event instead, unless BLK_NOTRUNC is set.
            bool ingest = ((pol & POL_DEDUP) && !(f & (BLK_TAG_PRESENT | BLK_NODEDUP)) && size > pc->polcfg_dedup_min_size) ||
                          ((pol & POL_CLOUD) && !(f & (BLK_OBJID_PRESENT | BLK_NOOBJS)) && size > pc->polcfg_cloud_min_size) ||
                          ((pol & POL_REP_OUTPUT) && !(f & BLK_NOREP));
            if (ingest)
                send_blocklet_event(h, hlen, DM_EVENT_BLOCKLET, 0, a.blk_key, (uint32_t)st->st_mtim.tv_sec,
                                    (uint32_t)st->st_mtim.tv_nsec, 0, size, nullptr, 0);
            else if ((pol & POL_TRUNC) && (f & (BLK_TAG_PRESENT | BLK_OBJID_PRESENT)) && !(f & BLK_NOTRUNC))
                send_truncate_event(fd, h, hlen, a.blk_key, st);
            rc = 0;
        }
    }
    dm_close_by_handle_nocache(h, hlen, fd);
    dm_handle_free(h, hlen);
    if (p != nullptr)
        release_policy(p);
    return rc;
}

// ---- External representations ----

int get_extrep_from_file(int fd, const char *space, uint64_t offset, uint64_t length, uint8_t *buffer,
                         uint32_t buff_len)
{
    uint32_t fieldlen = 0, blen = buff_len;
    if (ZrApi_GetExternalRep(fd, offset, length, space, &fieldlen, &blen, buffer) != 0)
        return 0;
    // Entries are spaced by the field length rounded up to 8 plus the header: a 20-byte field
    // takes 24 bytes. The division below drops an incomplete last entry. As 0 is also returned on
    // error, callers cannot tell a failure from the absence of entries.
    uint32_t stride = ((fieldlen + 7) & ~7u) + EXTREP_HDR_SIZE;
    if (blen > buff_len)
        blen = buff_len;  // never count past the caller's buffer
    return (int)(blen / stride);
}

namespace {

// One entry of representation space covering offset: 0 with the entry and
// its field, the wrapper's error, or -1 for an entry that does not overlap.
int one_entry(int fd, const char *space, uint64_t offset, uint64_t length, size_t field, uint8_t *out,
              uint64_t *entry_offset, uint64_t *entry_length, uint64_t *entry_repoffset, uint64_t *blob_offset,
              uint64_t *blob_len)
{
    uint8_t buf[EXTREP_HDR_SIZE + CLOUD_OBJID_SIZE] = {};
    // Offers room for exactly one entry, so that only the first match is returned. On any error
    // the output arguments stay untouched, since they are filled in after the checks.
    uint32_t fieldlen = 0, blen = (uint32_t)(EXTREP_HDR_SIZE + field);
    int rc = ZrApi_GetExternalRep(fd, offset, length, space, &fieldlen, &blen, buf);
    if (rc != 0)
        return rc;
    extrep_entry_t e{};
    extrep_entry_decode(buf, sizeof buf, &e);
    uint64_t elen = e.entry_end - e.entry_offset;
    // Rejects a short answer, an entry whose end precedes its start, and one that merely touches
    // the range. For a request at 100 of length 50, entries 150-200 and 50-100 are refused, while
    // 140-200 and 50-101 pass.
    if (blen < EXTREP_HDR_SIZE + field || e.entry_end < e.entry_offset ||
        (e.entry_offset > offset && e.entry_offset >= offset + length) || (e.entry_offset <= offset && e.entry_end <= offset)) {
        __zrfs_logfn(LOG_LVL_ERROR, "%s entry 0x%lx-0x%lx outside the asked range 0x%lx len 0x%lx\n", space,
                     (unsigned long)e.entry_offset, (unsigned long)e.entry_end, (unsigned long)offset,
                     (unsigned long)length);
        return -1;
    }
    // The entry begins inside the range, so the copy is used from its start and the length is cut
    // at the end of the request. Asking at 50 for 100 bytes with an entry 100-200 gives 50 bytes.
    if (e.entry_offset > offset) {
        *blob_offset = e.rep_offset;
        uint64_t rest = offset + length - e.entry_offset;
        *blob_len = elen < rest ? elen : rest;
    } else {
        *blob_offset = e.rep_offset + (offset - e.entry_offset);
        // Here the request starts within the entry, so the copy offset was advanced by the same
        // distance. With entry 100-200 stored at 1000, asking at 150 for 100 bytes gives copy
        // offset 1050 and length 50.
        uint64_t rest = e.entry_end - offset;
        *blob_len = length < rest ? length : rest;
    }
    *entry_offset = e.entry_offset;
    *entry_length = elen;
    *entry_repoffset = e.rep_offset;
    memcpy(out, buf + EXTREP_HDR_SIZE, field);
    return 0;
}

}  // namespace

// tag must have room for 16 bytes. The entry values describe the whole stored entry, while
// blob_offset and blob_len describe just the part that overlaps the request.
int get_blobtag_from_attr(int file_fd, uint64_t offset, uint64_t length, uint8_t *tag, uint64_t *entry_offset,
                          uint64_t *entry_length, uint64_t *entry_repoffset, uint64_t *blob_offset,
                          uint64_t *blob_len)
{
    dbg(QVPOL_DBG_DMAPI, "get_blobtag_from_attr fd %d offset 0x%lx length 0x%lx\n", file_fd, (unsigned long)offset,
        (unsigned long)length);
    return one_entry(file_fd, "BLOB", offset, length, 16, tag, entry_offset, entry_length, entry_repoffset,
                     blob_offset, blob_len);
}

int get_cloud_object_id_from_attr(int file_fd, uint64_t offset, uint64_t length, uint8_t *cloud_object_id,
                                  uint64_t *entry_offset, uint64_t *entry_length, uint64_t *entry_repoffset,
                                  uint64_t *blob_offset, uint64_t *blob_len)
{
    int rc = one_entry(file_fd, "OBJF", offset, length, CLOUD_OBJID_SIZE, cloud_object_id, entry_offset,
                       entry_length, entry_repoffset, blob_offset, blob_len);
    if (rc == 0) {
        // The id has a fixed size and no terminator, so it is copied into a longer buffer before
        // being printed as a string. The caller's buffer needs CLOUD_OBJID_SIZE bytes and also
        // comes back without a terminator.
        char id[CLOUD_OBJID_SIZE + 1];
        memcpy(id, cloud_object_id, CLOUD_OBJID_SIZE);
        id[CLOUD_OBJID_SIZE] = '\0';
        dbg(QVPOL_DBG_OBJS,
            "Exit get_cloud_object_id_from_attr for obj %s: errno %d  offset 0x%lx length 0x%lx entry_offset 0x%lx "
            "entry_length 0x%lx repoffset 0x%lx blob_offset 0x%lx blob_len 0x%lx.\n",
            id, rc, (unsigned long)offset, (unsigned long)length, (unsigned long)*entry_offset,
            (unsigned long)*entry_length, (unsigned long)*entry_repoffset, (unsigned long)*blob_offset,
            (unsigned long)*blob_len);
    }
    return rc;
}

int get_repl_blob_offset(int file_fd, uint64_t offset, uint64_t length, uint8_t *tag, uint64_t *blob_offset)
{
    uint8_t buf[TAG_ENTRY_SIZE] = {};
    uint32_t fieldlen = 0, blen = sizeof buf;
    int rc = ZrApi_GetExternalRep(file_fd, offset, length, "REPL", &fieldlen, &blen, buf);
    if (rc != 0)
        return rc;
    extrep_entry_t e{};
    extrep_entry_decode(buf, sizeof buf, &e);
    // Unlike one_entry, this demands an exact match: a request at 0x1000 of length 0x1000 needs
    // the entry 0x1000-0x2000. Anything else gives 2, with *blob_offset unchanged.
    if (blen < sizeof buf || e.entry_offset != offset || e.entry_end - e.entry_offset != length)
        return 2;
    if (memcmp(buf + EXTREP_HDR_SIZE, tag, 16) != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "get_repl_blob_offset: tags do not match, fix this");
    *blob_offset = e.rep_offset;
    return 0;
}

// Returns 1 if some stored range in the request is not fully allocated in the file, 0 if none is
// found, and -1 when memory runs out. Callers must not treat the result as a plain true or false.
int has_pending_blobs(int fd, uint64_t offset, uint64_t length)
{
    const uint32_t batch = 20;
    uint8_t *buf = (uint8_t *)malloc(batch * TAG_ENTRY_SIZE);
    if (buf == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "Failed to malloc for %d tag entries. \n", (int)batch);
        return -1;
    }
    uint64_t end = offset + length;
    uint64_t pos = offset;
    int result = 0;
    while (pos < end && result == 0) {
        int n = get_extrep_from_file(fd, "BLOB", pos, end - pos, buf, batch * TAG_ENTRY_SIZE);
        if (n <= 0)
            break;  // no more stored ranges: nothing pending in what is left
        uint64_t last_end = pos;
        for (int i = 0; i < n && result == 0; i++) {
            extrep_entry_t e{};
            extrep_entry_decode(buf + (size_t)i * TAG_ENTRY_SIZE, TAG_ENTRY_SIZE, &e);
            if (e.entry_end > last_end)
                last_end = e.entry_end;
            // An empty or inverted entry gets a span of 0 and is passed over, which also avoids an
            // unsigned wrap.
            uint64_t s = e.entry_offset, span = e.entry_end > e.entry_offset ? e.entry_end - e.entry_offset : 0;
            while (span > 0) {
                uint64_t ao = 0, as = 0;
                uint32_t more = 0;
                // Walks the allocated pieces of one stored range. A piece beginning after s means
                // a hole at s. For a range 0-300, an answer of 100 bytes with more to follow moves
                // s to 100 and leaves 200; if the next piece starts at 150, the range is pending.
                if (ZrApi_GetAllocatedRange(fd, s, span, 0, &ao, &as, &more) != 0 || ao > s) {
                    result = 1;
                    break;
                }
                if (as >= span)
                    break;
                // The range is not yet covered and no further piece follows, so its tail is
                // unallocated. A zero-length piece is treated the same way, as it would never
                // advance the loop.
                if (!more || as == 0) {
                    result = 1;
                    break;
                }
                s += as;
                span -= as;
            }
        }
        if (last_end <= pos)
            break;  // an answer that makes no progress ends the walk
        pos = last_end;
    }
    free(buf);
    return result;
}

int has_pending_segments(int fd, int store, uint64_t seg_size, uint64_t offset, uint64_t length)
{
    // Without a segment size there is nothing to check, and a length of at most one segment is
    // reported as having nothing pending.
    if (seg_size == 0 || seg_size >= length)
        return 0;
    // The alignment mask below works only with a power of two, so the size is rounded up: 3 MiB
    // becomes 4 MiB, and an offset of 5 MiB starts the walk at 4 MiB.
    uint64_t seg = 1;
    while (seg < seg_size)
        seg <<= 1;
    uint64_t end = offset + length;
    for (uint64_t s = offset & ~(seg - 1); s < end; s += seg) {
        uint8_t buf[CLOUD_ENTRY_SIZE];
        uint32_t fieldlen = 0, blen = sizeof buf;
        int erc = ZrApi_GetExternalRep(fd, s, seg, "OBJF", &fieldlen, &blen, buf);
        bool has_obj = erc == 0 && blen >= EXTREP_HDR_SIZE;
        uint64_t ao = 0, as = 0;
        uint32_t more = 0;
        int arc = ZrApi_GetAllocatedRange(fd, s, seg, 0, &ao, &as, &more);
        // The two modes look for opposite gaps. With store 0 a segment is pending if it has an
        // object but its allocation query fails. Otherwise it is pending if it has no object,
        // except where that query answers 2.
        if (store == 0) {
            if (has_obj && arc != 0)
                return 1;
        } else if (arc != 2 && (erc != 0 || !has_obj)) {
            return 1;
        }
    }
    return 0;
}

// Returns the number of entries, or -1. On success *tag_data may be null or a buffer the caller
// must free, even with a count of 0, so the pointer and not the count decides about freeing. Modes
// 2 and 3 read object ids if the file has them and fall back to data tags.
int collect_open_file_info(int file_fd, int filter_out, int filter_in, int mode, event_attr_t *event_attr,
                           uint8_t **tag_data, uint64_t st_size)
{
    *tag_data = nullptr;
    if (read_event_attr_fd(file_fd, event_attr) != 0) {
        *event_attr = event_attr_t{};
        return -1;
    }
    uint16_t f = event_attr->blk_flags;
    // A filtered file returns -1 just like an error, but *event_attr holds its real values,
    // whereas a failed read leaves it zeroed.
    if ((filter_out && (f & BLK_NOREP)) || (filter_in && !(f & BLK_REP_STALE)))
        return -1;
    const char *space;
    uint32_t stride, batch;
    if (mode == 0) {
        // Replica ranges are not gathered: an empty buffer goes back.
        if (!(f & BLK_REP_TARGET))
            return 0;
        *tag_data = (uint8_t *)calloc(1, TAG_ENTRY_SIZE);
        if (*tag_data == nullptr) {
            __zrfs_logfn(LOG_LVL_ERROR, "Failed to malloc for %d tag entries. \n", 1);
            return -1;
        }
        return 0;
    } else if (mode == 1 || ((mode == 2 || mode == 3) && !(f & BLK_OBJID_PRESENT))) {
        if (!(f & BLK_TAG_PRESENT))
            return 0;
        space = "BLOB";
        stride = TAG_ENTRY_SIZE;
        batch = 20;
    } else if (mode == 2 || mode == 3) {
        space = "OBJF";
        stride = CLOUD_ENTRY_SIZE;
        batch = 10;
    } else {
        return -1;
    }
    size_t cap = batch;
    uint8_t *buf = (uint8_t *)malloc(cap * stride);
    if (buf == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "Failed to malloc for %d tag entries. \n", (int)batch);
        return -1;
    }
    size_t count = 0;
    uint64_t pos = 0;
    while (pos < st_size) {
        // Each request may fill a whole batch, so that much room must be free beforehand. With a
        // batch of 20 and 15 entries received, 5 slots are left and the buffer grows to 40.
        if (cap - count < batch) {
            uint8_t *nb = (uint8_t *)realloc(buf, (cap + batch) * stride);
            if (nb == nullptr) {
                __zrfs_logfn(LOG_LVL_ERROR, "collect_open_file_info: realloc failed.\n");
                free(buf);
                return -1;
            }
            buf = nb;
            cap += batch;
        }
        int n = get_extrep_from_file(file_fd, space, pos, st_size - pos, buf + count * stride, batch * stride);
        if (n <= 0)
            break;
        // n was counted using the field length the file system reported, which may differ from the
        // stride used here; the limit keeps the index and the count within the buffer.
        if ((uint32_t)n > batch)
            n = (int)batch;
        extrep_entry_t last{};
        extrep_entry_decode(buf + (count + (size_t)n - 1) * stride, stride, &last);
        count += (size_t)n;
        if (last.entry_end <= pos)
            break;  // no progress: stop rather than ask again forever
        // Continues where the last entry ended, which relies on entries arriving in ascending
        // order.
        pos = last.entry_end;
    }
    *tag_data = buf;
    return (int)count;
}

// If file_ptr is given, the open descriptor is handed over and the caller must close it, even when
// the collection itself returned -1. If the open or the stat fails, *file_ptr is not written and
// nothing stays open.
int collect_file_info(const char *filename, int filter, int mode, event_attr_t *event_attr,
                      ExtendedStat_t *extended_stat, uint8_t **tag_data, int *file_ptr)
{
    *tag_data = nullptr;
    int fd = qvpol_open(filename, O_RDONLY | O_NOATIME);
    // Linux grants O_NOATIME only to the file's owner or a privileged process. Others get a plain
    // open, whose reads may update the access time, one of the times the truncation age test looks
    // at.
    if (fd < 0 && errno == EPERM)
        fd = qvpol_open(filename, O_RDONLY);
    if (fd < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "collect file info open path failed \"%s\"\n", filename);
        return -1;
    }
    if (ZrApi_ExtendedStat(fd, extended_stat) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "collect file info extended stat call failed \"%s\"\n", filename);
        qvpol_close(fd);
        return -1;
    }
    int rc = collect_open_file_info(fd, filter, 0, mode, event_attr, tag_data, extended_stat->sr_size);
    if (file_ptr != nullptr)
        *file_ptr = fd;
    else
        qvpol_close(fd);
    return rc;
}
