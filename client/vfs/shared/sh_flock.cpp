// POSIX record locks and whole-file locks of data files, as cluster-wide
// byte-range locks held at the manager (client/net/fsmbrl.h keeps the
// client's copy). The node lock is not taken: the lock state has its own.
#include "client/net/fsmbrl.h"
#include "client/vfs/linux26/md_fileops.h"
#include "client/vfs/shared/sh_nsutil.h"

namespace {
// Command numbers as Linux passes them for F_GETLK, F_SETLK and F_SETLKW; lock_op answers any
// other number with ZR_EINVAL.
enum { kGetLk = 5, kSetLk = 6, kSetLkW = 7 };
// Linux's F_RDLCK, F_WRLCK and F_UNLCK. range_of maps them to the manager's types and
// report_conflict maps them back, so the two must change together.
enum { kKernRead = 0, kKernWrite = 1, kKernUnlock = 2 };
constexpr uint64_t kMaxOff = 0x7fffffffffffffffull;

// The kernel's range in the manager's form: end inclusive, all ones to the
// end of the file (also for an end one below the start: a zero length).
ZrError_t range_of(linuxif_file_lock *f_flock, zrbrl_range_t *f_r)
{
    int64_t start = linuxif_get_flock_start(f_flock);
    int64_t end = linuxif_get_flock_end(f_flock);
    // Refused before the cast below, which would turn a negative start into a huge unsigned
    // offset.
    if (start < 0) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrShFlockOp SEEK_CUR f_foffset 0x%llx start 0x%llx whence %d VOP_EINVAL", 0ull,
                static_cast<unsigned long long>(start), 0);
        return ZR_EINVAL;
    }
    f_r->range_start = static_cast<uint64_t>(start);
    // Start 100 with end 99 is a zero length and, like end -1, locks from byte 100 to the end of
    // the file.
    if (end == -1 || end == start - 1) {
        f_r->range_end = BRL_END_OF_FILE;
    } else {
        // The subtraction is done unsigned because a signed one could overflow. The result is the
        // distance to the last byte, one less than the byte count: start 100 and end 199 give 99,
        // and so range_end 199. Start 100 with end 50 ends in ZR_EOVERFLOW.
        uint64_t len = static_cast<uint64_t>(end) - static_cast<uint64_t>(start);
        // An end below the start is as much an overflow as one past the limit.
        if (end < start || len > kMaxOff - static_cast<uint64_t>(start)) {
            ZRTRACE(sh_vnops_log, 0x4, "ZrShFlockOp start < 0");
            return ZR_EOVERFLOW;
        }
        f_r->range_end = static_cast<uint64_t>(start) + len;
    }
    switch (linuxif_get_flock_type(f_flock)) {
    case kKernWrite: f_r->range_type = BRL_TYPE_EXCL; break;
    case kKernRead: f_r->range_type = BRL_TYPE_SHARED; break;
    case kKernUnlock: f_r->range_type = BRL_TYPE_NONE; break;
    default:
        ZRTRACE(sh_vnops_log, 0x4, "ZrShFlockOp FLOCK_TYPE %d VOP_EINVAL", linuxif_get_flock_type(f_flock));
        return ZR_EINVAL;
    }
    return ZR_OK;
}

// The conflicting lock a test found, or unlock when there is none.
void report_conflict(linuxif_file_lock *f_flock, const zrbrl_range_t *f_r)
{
    // With no conflict only the type is changed; the caller's start, end and pid stay as they
    // were.
    if (f_r->range_type == BRL_TYPE_NONE) {
        linuxif_set_flock_type(f_flock, kKernUnlock);
        return;
    }
    linuxif_set_flock_type(f_flock, f_r->range_type == BRL_TYPE_SHARED ? kKernRead : kKernWrite);
    linuxif_set_flock_pid(f_flock, static_cast<int32_t>(f_r->range_id));
    linuxif_set_flock_start(f_flock, static_cast<int64_t>(f_r->range_start));
    linuxif_set_flock_end(f_flock, static_cast<int64_t>(f_r->range_end));
}

// Runs one command on a record already filled by range_of and ZrShFlockOp. f_r goes both ways: a
// test reads its answer out of the same record. *f_free tells the caller whether it must still
// free the record, so it has to be 1 on entry.
ZrError_t lock_op(zrnode_t *f_zrp, linuxif_file_lock *f_flock, int f_cmd, zrbrl_range_t *f_r, uint64_t *f_cookie,
                  int *f_free)
{
    ZrError_t err;
    if (f_cmd == kGetLk) {
        do
            err = BrlFsm_getlock(f_zrp, f_r, f_cookie);
        while (ZrNsResend(err, false));
        // A failed test leaves f_flock untouched, so the caller must look at the error before the
        // lock type.
        if (err == ZR_OK) {
            ZRTRACE(sh_vnops_log, 0x1, "ZrShFlockOp getlck return type %d start 0x%llx end 0x%llx flags %d id 0x%llx",
                    f_r->range_type, static_cast<unsigned long long>(f_r->range_start),
                    static_cast<unsigned long long>(f_r->range_end), f_r->range_flags,
                    static_cast<unsigned long long>(f_r->range_id));
            report_conflict(f_flock, f_r);
        }
        return err;
    }
    // Checked before the type, so an unlock under an unknown command is refused too.
    if (f_cmd != kSetLk && f_cmd != kSetLkW) {
        ZRTRACE(sh_vnops_log, 0x4, "ZrShFlockOp unknown command %d VOP_EINVAL", f_cmd);
        return ZR_EINVAL;
    }
    // Kept aside because the record may no longer be readable after a grant, and the trace shows
    // the asked type beside the returned one.
    uint32_t asked = f_r->range_type;
    // An unlock takes this path for both set commands, as it has nothing to wait for. The call is
    // not given f_free, so the record stays with the caller.
    if (asked == BRL_TYPE_NONE) {
        do
            err = BrlFsm_clearlock(f_zrp, f_r, f_cookie);
        while (ZrNsResend(err, false));
    } else if (f_cmd == kSetLk) {
        do
            err = BrlFsm_setlock(f_zrp, f_r, f_cookie, f_free);
        while (ZrNsResend(err, false));
    } else {
        f_r->range_flags = BRL_FLAGS_WAIT;
        // A wait that ends in ZR_ETIME is simply started again, so a blocking request never
        // returns a timeout to its caller.
        do
            err = BrlFsm_setlockW(f_zrp, f_r, f_cookie, f_free);
        while (ZrNsResend(err, false) || err == ZR_ETIME);
    }
    // A granted record may belong to the lock list now: read it only while
    // it is still ours.
    if (*f_free)
        ZRTRACE(sh_vnops_log, 0x1,
                "ZrShFlockOp setlck lock type %d return type %d start 0x%llx end 0x%llx flags %d id 0x%llx", asked,
                f_r->range_type, static_cast<unsigned long long>(f_r->range_start),
                static_cast<unsigned long long>(f_r->range_end), f_r->range_flags,
                static_cast<unsigned long long>(f_r->range_id));
    return err;
}
} // namespace

// Serves one lock call: it checks the file type, builds a range record, lets lock_op carry out the
// command and frees the record unless the lock code kept it.
ZrError_t ZrShFlockOp(linuxif_file_lock *f_flock, zrnode_t *f_zrp, int f_cmd, int f_offset, uint64_t f_id)
{
    ZRTRACE(sh_vnops_log, 0x1, "ZrShFlockOp entry flock 0x%p zrp 0x%p cmd %d offset 0x%llx id 0x%llx",
            static_cast<void *>(f_flock), static_cast<void *>(f_zrp), f_cmd, static_cast<unsigned long long>(f_offset),
            static_cast<unsigned long long>(f_id));
    uint8_t type = f_zrp->zr_attr.filetype;
    if (type != VOP_FILETYPE_REG && type != VOP_FILETYPE_DATA)
        return ZR_EISDIR;
    // The lock calls get a pointer to this local copy, not to the node's own field.
    uint64_t cookie = f_zrp->zr_cookie;
    int64_t start = linuxif_get_flock_start(f_flock), end = linuxif_get_flock_end(f_flock);
    ZRTRACE(sh_vnops_log, 0x1, "ZrShFlockOp cookie 0x%llx lock: whence: %d  start 0x%llx len 0x%llx type %d",
            static_cast<unsigned long long>(cookie), 0, static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(end == -1 ? 0 : end - start + 1), linuxif_get_flock_type(f_flock));
    // Allocated rather than kept on the stack, since a granted record can outlive this call in the
    // lock list.
    zrbrl_range_t *r = BrlRangeAlloc();
    if (r == nullptr)
        return ZR_ENOMEM;
    // Starts at 1 so that a range refused by range_of, which never reaches lock_op, is still freed
    // below.
    int free_it = 1;
    ZrError_t err = range_of(f_flock, r);
    if (err == ZR_OK) {
        r->range_owner = 0;
        r->range_key = 0;
        r->range_flags = BRL_FLAGS_POSIX;
        // The thread group id is shared by all threads of a process, which fits POSIX record
        // locks: they belong to the process, not to the thread that asked.
        r->range_id = static_cast<uint64_t>(static_cast<int64_t>(linuxif_get_tgid()));
        ZRTRACE(sh_vnops_log, 0x1, "ZrShFlockOp entry flock 0x%p cmd %d start 0x%llx end 0x%llx flags %d id 0x%llx",
                static_cast<void *>(f_flock), f_cmd, static_cast<unsigned long long>(r->range_start),
                static_cast<unsigned long long>(r->range_end), r->range_flags,
                static_cast<unsigned long long>(r->range_id));
        err = lock_op(f_zrp, f_flock, f_cmd, r, &cookie, &free_it);
    }
    // Once the flag is cleared the record is no longer this function's, and freeing it would pull
    // it out from under the lock list. Nothing after this point may read r.
    if (free_it)
        BrlRangeFree(r);
    ZRTRACE(sh_vnops_log, 0x2, "ZrShFlockOp flock 0x%p zrp 0x%p cmd %d offset 0x%llx return error %d",
            static_cast<void *>(f_flock), static_cast<void *>(f_zrp), f_cmd, static_cast<unsigned long long>(f_offset),
            err);
    return err;
}
