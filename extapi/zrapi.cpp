// The wrappers of the kernel client's per-file requests (the public group),
// the permission switches and the real-time mark. Each builds its record in
// its own storage for the one call and copies results out of it only when
// the request succeeded.
#include "extapi/zrapi.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include "extapi/zrapi_issue.h"

using zrapi::addr;
using zrapi::failed;
using zrapi::issue;

// ---- space, extents and layout ----

int ZrApi_AllocSpace(int fd, uint64_t *size, uint64_t *offset, uint64_t affinity, uint32_t flags)
{
    // size and offset are both input and output. They are read here and overwritten only after the
    // request succeeded, so a caller whose request fails still holds the values it asked for.
    AllocSpaceReqReply_t r = {};
    r.req.aq_size = *size;
    r.req.aq_offset = *offset;
    r.req.aq_affinitykey = affinity;
    r.req.aq_flags = flags;
    int rc = issue(fd, F_ALLOCSPACE, &r);
    if (rc != 0)
        return rc;
    *size = r.reply.ar_size;
    *offset = r.reply.ar_offset;
    return 0;
}

int ZrApi_VerifyAlloc(int fd, uint64_t offset, uint64_t size, uint32_t flags)
{
    // The request has no reply part: the returned status is the whole answer, and nothing goes
    // back to the caller through arguments.
    VerifyAllocReq_t r = {};
    r.vq_offset = offset;
    r.vq_size = size;
    r.vq_flags = flags;
    return issue(fd, F_VERIFYALLOC, &r);
}

int ZrApi_GetAllocatedRange(int fd, uint64_t offset, uint64_t size, uint32_t flags, uint64_t *alloc_offset,
                            uint64_t *alloc_size, uint32_t *more)
{
    // The three outputs are set together after success. On an error none of them is touched, so
    // the caller must test the status before it reads more.
    GetAllocatedRangeReqReply_t r = {};
    r.req.aq_offset = offset;
    r.req.aq_size = size;
    r.req.aq_flags = flags;
    int rc = issue(fd, F_GETALLOCATEDRANGE, &r);
    if (rc != 0)
        return rc;
    *alloc_offset = r.reply.ar_offset;
    *alloc_size = r.reply.ar_size;
    *more = r.reply.ar_more;
    return 0;
}

// size comes before offset here, while ZrApi_VerifyAlloc takes offset first. Both are uint64_t, so
// the compiler accepts swapped arguments without a word.
int ZrApi_LoadExtents(int fd, uint64_t size, uint64_t offset)
{
    LoadExtReq_t r = {};
    r.lq_size = size;
    r.lq_offset = offset;
    return issue(fd, F_LOADEXTENTS, &r);
}

int ZrApi_PunchHole(int fd, uint64_t *start, uint64_t *end, uint64_t *nblks, uint64_t *blksfreed)
{
    // start and end carry the wanted range in and the kernel's range out. nblks and blksfreed are
    // outputs only and their old values are not sent. A caller that needs its original range after
    // success must keep its own copy.
    PunchHoleReqReply_t r = {};
    r.req.pq_start = *start;
    r.req.pq_end = *end;
    int rc = issue(fd, F_PUNCHHOLE, &r);
    if (rc != 0)
        return rc;
    *start = r.reply.pr_start;
    *end = r.reply.pr_end;
    *nblks = r.reply.pr_nblks;
    *blksfreed = r.reply.pr_blksfreed;
    return 0;
}

int ZrApi_SetFileSize(int fd, uint64_t size)
{
    SetFileSizeReq_t r = {size};
    return issue(fd, F_SETFILESIZE, &r);
}

// The extents do not pass through this function. The record carries the address of extentbuf, and
// only the count comes back in the reply. numextents must hold the capacity of extentbuf on entry:
// with a stale larger count from an earlier use, the kernel is told of more room than there is.
int ZrApi_GetExtList(int fd, uint64_t offset, uint32_t *numextents, ZrExternalExtent_t *extentbuf)
{
    GetExtListReqReply_t r = {};
    r.req.gq_startfrbase = offset;
    r.req.gq_numbufs = *numextents;
    r.req.gq_pad1 = 0;
    r.req.gq_buf = addr(extentbuf);
    int rc = issue(fd, F_GETEXTLIST, &r);
    if (rc != 0)
        return rc;
    *numextents = r.reply.gr_numreturned;
    return 0;
}

int ZrApi_GetPhysLoc(int fd, uint64_t offset, PhysLocReply_t *reply)
{
    // The caller's struct is replaced as a whole from the reply; the request half of the record
    // stays private to this call.
    PhysLocReqReply_t r = {};
    r.req.pq_offset = offset;
    int rc = issue(fd, F_GETPHYSLOC, &r);
    if (rc != 0)
        return rc;
    *reply = r.reply;
    return 0;
}

int ZrApi_SwapExtents(int fd, uint64_t ino, uint32_t mtime)
{
    // mtime is a single 32-bit value here, where ZrApi_SwapRange takes a full tmspec_t.
    SwapExtReq_t r = {};
    r.sq_targhandle = ino;
    r.sq_msec = mtime;
    return issue(fd, F_SWAPEXTENTS, &r);
}

int ZrApi_SwapRange(int fd, uint64_t ino, uint64_t froffset, uint64_t length, tmspec_t mtime, uint32_t flags,
                    uint64_t *next_offset)
{
    // ino goes into the source handle of the record. In ZrApi_MoveRange the inode argument goes
    // into the target handle instead, so the roles of fd and inode must not be carried over from
    // one call to the other.
    SwapRangeReqReply_t r = {};
    r.req.sr_srchandle = ino;
    r.req.sr_froffset = froffset;
    r.req.sr_length = length;
    r.req.sr_msec = mtime;
    r.req.sr_flags = flags;
    int rc = issue(fd, F_SWAPRANGE, &r);
    if (rc != 0)
        return rc;
    // Only this output is optional. The test comes after the status check, so a null pointer hides
    // the offset but never an error.
    if (next_offset != nullptr)
        *next_offset = r.reply.sr_next_offset;
    return 0;
}

int ZrApi_MoveRange(int fd, uint64_t target_ino, uint64_t source_froffset, uint64_t target_froffset, uint64_t length,
                    tmspec_t source_mtime, tmspec_t target_mtime, uint32_t flags, uint64_t *)
{
    // Each side has its own offset and time stamp, while one length serves both. The last
    // parameter has no name, so the body cannot use it and callers may pass null.
    MoveRangeReqReply_t r = {};
    r.req.mr_targhandle = target_ino;
    r.req.mr_source_froffset = source_froffset;
    r.req.mr_target_froffset = target_froffset;
    r.req.mr_length = length;
    r.req.mr_source_msec = source_mtime;
    r.req.mr_target_msec = target_mtime;
    r.req.mr_flags = flags;
    return issue(fd, F_MOVERANGE, &r);
}

int ZrApi_SetAffinity(int fd, uint64_t affinity)
{
    // The key is stored without any byte swapping, so the caller must already have it in the byte
    // order that the header describes. ZrApi_GetAffinity returns it in the same form.
    SetAffinityReq_t r = {affinity};
    return issue(fd, F_SETAFFINITY, &r);
}

int ZrApi_GetAffinity(int fd, uint64_t *affinity)
{
    GetAffinityReply_t r = {};
    int rc = issue(fd, F_GETAFFINITY, &r);
    if (rc != 0)
        return rc;
    *affinity = r.ar_affinity;
    return 0;
}

int ZrApi_SetPerfectFitStatus(int fd, int status)
{
    SetPerfectFitStatusReq_t r = {};
    // Every nonzero status is sent as 1. Without this, a caller's -1 would go out as 0xFFFFFFFF
    // once converted to an unsigned field.
    r.pq_status = status != 0 ? 1 : 0;
    return issue(fd, F_SETPERFECTFITSTATUS, &r);
}

int ZrApi_GetPerfectFitStatus(int fd, int *status)
{
    GetPerfectFitStatusReply_t r = {};
    int rc = issue(fd, F_GETPERFECTFITSTATUS, &r);
    if (rc != 0)
        return rc;
    *status = static_cast<int>(r.pr_status);
    return 0;
}

// ---- status, names and configuration ----

int ZrApi_ZrFstat(int fd, StatReply_t *stat) { return issue(fd, F_ZRSTAT, stat); }
// The status calls hand the caller's own struct to the kernel. There is no private record in
// between and no copy step after the request.
int ZrApi_ZrOpenStat(int fd, OpenStatReply_t *stat) { return issue(fd, F_OPENSTAT, stat); }
int ZrApi_StatPlus(int fd, StatPlusReply_t *stat) { return issue(fd, F_STATPLUS, stat); }
int ZrApi_ExtendedStat(int fd, ExtendedStat_t *stat) { return issue(fd, F_EXTENDEDSTAT, stat); }
int ZrApi_StatFs(int fd, StatFsReply_t *stat) { return issue(fd, F_STATFS, stat); }

// The kernel writes the whole name and is not told any length: it writes
// into a buffer that holds the longest name, and the name goes on only when
// the caller's buffer holds it.
int ZrApi_GetFsName(int fd, char *fsname, uint32_t buf_len)
{
    // The extra byte stays zero if the kernel writes at most ZREXT_NAME_SIZE bytes. The caller's
    // buf_len plays no part until the name has been measured.
    char name[ZREXT_NAME_SIZE + 1] = {};
    int rc = issue(fd, F_GETFSNAME, name);
    if (rc != 0)
        return rc;
    size_t n = strnlen(name, ZREXT_NAME_SIZE);
    // n equal to ZREXT_NAME_SIZE means no terminator was found within the longest allowed name.
    // Otherwise n + 1 bytes are needed: a name of 3 characters needs buf_len 4, and with 3 the
    // result is ERANGE. A buf_len of 0 is refused for every name.
    if (n == ZREXT_NAME_SIZE || n + 1 > buf_len)
        return ERANGE;
    // n + 1 takes the terminator along; the rest of the caller's buffer keeps its old bytes.
    memcpy(fsname, name, n + 1);
    return 0;
}

int ZrApi_GetFullPath(int fd, uint64_t dircookie, uint64_t cookie, char *path, uint32_t path_len)
{
    // The path is written through the address in the record, so path must have room for path_len
    // bytes. This function neither measures nor terminates the result.
    GetPathReq_t r = {};
    r.dircookie = dircookie;
    r.cookie = cookie;
    r.path = addr(path);
    r.path_len = path_len;
    return issue(fd, F_GETFULLPATH, &r);
}

int ZrApi_GetLinkInfo(int fd, GetLinkInfo_t *info) { return issue(fd, F_GETLINKINFO, info); }
int ZrApi_GetVerInfo(int fd, VerInfoReply_t *info) { return issue(fd, F_GETVERINFO, info); }

int ZrApi_GetSgName(int fd, uint32_t flags, uint32_t *sgordinal, char *sgbuf)
{
    SgNameReqReply_t r;
    // The name and the ordinal share a union. memset clears every byte of it, whichever member is
    // filled next, so no old stack contents go out with a short name or an ordinal.
    memset(&r, 0, sizeof r);
    r.req.sq_flags = flags;
    // The flag sets the direction. With it, *sgordinal is read and sgbuf is written; without it,
    // sgbuf is read and *sgordinal is written. The same test after the request must match this
    // one, or the reply would be read as the wrong union member.
    if (flags & SGNAME_BY_ORDINAL)
        r.req.sq_un.squ_id = *sgordinal;
    else
        strncpy(r.req.sq_un.squ_buf, sgbuf, sizeof r.req.sq_un.squ_buf);
    int rc = issue(fd, F_GETSGNAME, &r);
    if (rc != 0)
        return rc;
    // Only the output side of the lookup is written. The argument that served as the key keeps its
    // value.
    if (flags & SGNAME_BY_ORDINAL)
        zrapi::take_name(sgbuf, ZREXT_NAME_SIZE, r.reply.sr_un.sru_buf, sizeof r.reply.sr_un.sru_buf);
    else
        *sgordinal = r.reply.sr_un.sru_id;
    return 0;
}

int ZrApi_GetSgInfo(int fd, uint32_t sgordinal, uint64_t *totblks, uint64_t *freeblks, uint32_t *breadth,
                    uint32_t *depth, uint32_t *flags, uint32_t *bsize, char *sgbuf, uint64_t *nativekeys,
                    uint32_t *keycnt)
{
    SgInfoReqReply_t r;
    memset(&r, 0, sizeof r);
    r.req.sqi_id = sgordinal;
    // Keys and key count travel by address, outside the reply. The status check below therefore
    // guards only the values copied from the reply, not these two buffers.
    r.req.sqi_keys = addr(nativekeys);
    r.req.sqi_keycnt = addr(keycnt);
    int rc = issue(fd, F_GETSGINFO, &r);
    if (rc != 0)
        return rc;
    *totblks = r.reply.sri_totblks;
    *freeblks = r.reply.sri_freeblks;
    *breadth = r.reply.sri_breadth;
    *depth = r.reply.sri_depth;
    *flags = r.reply.sri_flags;
    *bsize = r.reply.sri_bsize;
    // The name is bounded by both sizes: that of the caller's buffer, which must hold
    // ZREXT_NAME_SIZE bytes, and that of the reply field.
    zrapi::take_name(sgbuf, ZREXT_NAME_SIZE, r.reply.sri_name, sizeof r.reply.sri_name);
    return 0;
}

int ZrApi_GetDiskInfo(int fd, uint32_t sgordinal, ZrDiskInfo_t *dinfo, int *cnt)
{
    // Both the records and their count go through addresses in the request, so there is nothing to
    // copy afterwards. *cnt must be set to the capacity of dinfo before the call.
    DiskInfoReq_t r = {};
    r.sq_sg = sgordinal;
    r.sq_dinfobuf = addr(dinfo);
    r.sq_dcnt = addr(cnt);
    return issue(fd, F_GETDISKINFO, &r);
}

// ---- Windows attributes, security descriptors and extended attributes ----

int ZrApi_SetNtCreateTime(int fd, int64_t createtime) { return issue(fd, F_SETNTCREATETIME, &createtime); }
int ZrApi_GetNtCreateTime(int fd, int64_t *createtime) { return issue(fd, F_GETNTCREATETIME, createtime); }
// The parameter itself is the record: its address is valid until the wrapper returns, which is as
// long as the request needs it.
int ZrApi_SetNtAttributes(int fd, uint32_t ntattr) { return issue(fd, F_SETNTATTRIBUTES, &ntattr); }
int ZrApi_GetNtAttributes(int fd, uint32_t *ntattr) { return issue(fd, F_GETNTATTRIBUTES, ntattr); }
int ZrApi_SetNTSecurity(int fd, NTSecurityInfo_t *info) { return issue(fd, F_SETNTSECURITY, info); }

int ZrApi_GetNTSecurity(int fd, NTSecurityInfo_t *info)
{
    // The same request serves ZrApi_GetNTSecurityByKey, and nt_key tells the two uses apart. The
    // field is cleared in the caller's struct before the request, so a key stored there is lost
    // even if the call fails.
    info->nt_key = 0;
    return issue(fd, F_GETNTSECURITY, info);
}

// nt_key must be set before the call. A 0 left in it asks for the open file's own descriptor, as
// ZrApi_GetNTSecurity does.
int ZrApi_GetNTSecurityByKey(int fd, NTSecurityInfo_t *info) { return issue(fd, F_GETNTSECURITY, info); }

int ZrApi_AtomicSetxattr(int fd, uint32_t mtime_sec, uint32_t mtime_nsec, uint32_t datalen, const char *name,
                         const void *data)
{
    // The null test has to come before the length test, which reads the name.
    if (name == nullptr)
        return EINVAL;
    // strnlen stops at the field size, so a longer name is not read to its end. With the
    // 15-character limit from the header, 15 characters plus terminator fit and 16 give E2BIG.
    // Both copies below rely on these limits.
    if (strnlen(name, ZREXT_XATTR_NAME_SIZE) > ZREXT_XATTR_NAME_SIZE - 1 || datalen > ZREXT_XATTR_DATA_MAX)
        return E2BIG;
    AtomicSetXattr_t r;
    memset(&r, 0, sizeof r);
    r.at_mtime_sec = mtime_sec;
    r.at_mtime_nsec = mtime_nsec;
    // The cast cannot lose bits, because datalen has already been held to ZREXT_XATTR_DATA_MAX,
    // 1024 bytes.
    r.at_data_len = static_cast<uint16_t>(datalen);
    memcpy(r.at_xattr_name, name, strlen(name) + 1);
    // With no data the copy is skipped, so data may be null when datalen is 0.
    if (datalen > 0)
        memcpy(r.at_xattr_data, data, datalen);
    return issue(fd, F_ATOMICSETXATTR, &r);
}

// ---- quotas ----

int ZrApi_GetQuota(int fd, char type, const char *name, GetQuotaReply_t *reply)
{
    // The name is checked before the record exists, so a refused name costs no request and leaves
    // *reply alone.
    int rc = zrapi::check_name(name, ZREXT_NAME_SIZE);
    if (rc != 0)
        return rc;
    GetQuotaReqReply_t r;
    memset(&r, 0, sizeof r);
    // The type is widened through a signed integer. 'U' becomes 85; where char is signed, a
    // negative value is sign-extended, so -1 arrives as 0xFFFFFFFF.
    r.req.gq_type = static_cast<uint32_t>(static_cast<int32_t>(type));
    zrapi::put_name(r.req.gq_quotaname, name);
    rc = issue(fd, F_GETQUOTA, &r);
    if (rc != 0)
        return rc;
    *reply = r.reply;
    return 0;
}

int ZrApi_SetQuota(int fd, char type, const char *name, uint64_t hardlimit, uint64_t softlimit, uint32_t timelimit)
{
    int rc = zrapi::check_name(name, ZREXT_NAME_SIZE);
    if (rc != 0)
        return rc;
    SetQuotaReq_t r;
    memset(&r, 0, sizeof r);
    zrapi::put_name(r.sq_quotaname, name);
    r.sq_type = static_cast<uint32_t>(static_cast<int32_t>(type));
    // Both limits and the time limit go out in every call. To change just one of them, a caller
    // should first read the others with ZrApi_GetQuota and pass them again.
    r.sq_timelimit = timelimit;
    r.sq_hardlimit = hardlimit;
    r.sq_softlimit = softlimit;
    return issue(fd, F_SETQUOTA, &r);
}

// There are two results to test. The return value tells whether the request itself went through;
// *vop_error tells what the file system made of the command. A return of 0 with a nonzero
// *vop_error is a failed command.
int ZrApi_DirQuota(int fd, uint32_t command, uint32_t *vop_error)
{
    DirQuotaReqReply_t r;
    memset(&r, 0, sizeof r);
    r.req.command = command;
    *vop_error = 0;
    // *vop_error has been zeroed by now, so after a failed request it reads 0 and not a leftover
    // from an earlier call. That 0 does not mean success.
    int rc = issue(fd, F_DIRQUOTA, &r);
    if (rc != 0)
        return rc;
    *vop_error = r.reply.vop_error;
    return 0;
}

// ---- the real-time mark ----

namespace {

// Sets the mark on or off: 0 or the errno of fcntl. *was: whether it was on.
int change_mark(int fd, bool on, bool *was = nullptr)
{
    // F_SETFL replaces the settable flags as a set, so the present ones are read first and only
    // the mark is altered. The two calls are not one step: a change to the flags by another thread
    // in between would be lost. Duplicates of the descriptor share these flags and see the mark
    // too.
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1)
        return failed();
    // The old state is reported before anything changes. It is set whenever F_GETFL worked, even
    // if F_SETFL then fails.
    if (was != nullptr)
        *was = (fl & ZR_UNIX_RTIO_MARK) != 0;
    // For example, flags 0x8002 become 0x8802 with the mark on, and go back to 0x8002 with it off.
    // Setting a mark that is already there changes nothing.
    fl = on ? (fl | ZR_UNIX_RTIO_MARK) : (fl & ~ZR_UNIX_RTIO_MARK);
    return fcntl(fd, F_SETFL, fl) == 0 ? 0 : failed();
}

// What a real-time request does to the mark before it is sent.
enum class Mark { keep, set, clear };

// A refused request leaves the mark as it found it; the request's errno is
// what the caller gets.
int undo(int fd, Mark done, bool was, int err)
{
    // The flags are touched only if the request really changed the mark. If the mark was off and
    // was set, it is cleared again; if it was already on, was equals the new state and no call is
    // made. Mark::keep skips the comparison, since was then holds no reading.
    if (done != Mark::keep && was != (done == Mark::set))
        (void)change_mark(fd, was);
    // err was taken before the restore, so a failing fcntl there cannot replace the reason for the
    // refusal.
    return err;
}

} // namespace

// These two do not report the earlier state. A caller that wants to restore the mark later has to
// read it with F_GETFL first.
int ZrSetUnixRtio(int fd) { return change_mark(fd, true); }
int ZrClearUnixRtio(int fd) { return change_mark(fd, false); }

// ---- real-time I/O ----

int ZrApi_EnableRtio(int fd, int noloadflag)
{
    // was needs no initial value: change_mark fills it on every path that gets past the return
    // below.
    bool was;
    int rc = change_mark(fd, true, &was);
    if (rc != 0)
        return rc;
    RtReq_t r = {};
    r.rq_flags = RTIO_NOLOAD;
    // The record is sent only when noloadflag is nonzero. Otherwise the kernel gets a null
    // pointer, and the RTIO_NOLOAD stored above goes nowhere.
    rc = issue(fd, F_ENABLERTIO, noloadflag != 0 ? &r : nullptr);
    return rc == 0 ? 0 : undo(fd, Mark::set, was, rc);
}

int ZrApi_DisableRtio(int fd)
{
    bool was;
    int rc = change_mark(fd, false, &was);
    if (rc != 0)
        return rc;
    // The mark is already off when the request goes out. If the request is refused, undo sets it
    // again, but only on a file that had it before.
    rc = issue(fd, F_DISABLERTIO, nullptr);
    return rc == 0 ? 0 : undo(fd, Mark::clear, was, rc);
}

int ZrApi_SetRtio(int fd, int32_t *rtios, uint32_t flags, int sgordinal)
{
    RtReqReply_t r = {};
    r.req.rq_un.ru_rtios = *rtios;
    r.req.rq_flags = flags;
    r.req.rq_sgid = static_cast<uint32_t>(sgordinal);
    // A reserve marks the file unless it asks for nothing; a request for
    // nothing, or one only about this file without a reserve, unmarks it.
    Mark m = Mark::keep;
    // Reserve with a count of 5 sets the mark. Reserve with 0 clears it, except together with
    // RTIO_FILE_ONLY, which sets it even for 0. Without reserve, 5 and no RTIO_FILE_ONLY leaves
    // the mark alone. The count tested is the one asked for, since *rtios is replaced only after
    // the request.
    if (flags & RTIO_RESERVE)
        m = (*rtios != 0 || (flags & RTIO_FILE_ONLY)) ? Mark::set : Mark::clear;
    else if (*rtios == 0 || (flags & RTIO_FILE_ONLY))
        m = Mark::clear;
    // With Mark::keep no fcntl call is made, and undo ignores this value.
    bool was = false;
    if (m != Mark::keep) {
        // If the mark cannot be changed, the request is not sent at all, so *rtios stays as it
        // was.
        int rc = change_mark(fd, m == Mark::set, &was);
        if (rc != 0)
            return rc;
    }
    int rc = issue(fd, F_SETRTIO, &r);
    if (rc != 0)
        return undo(fd, m, was, rc);
    *rtios = r.reply.rr_un.ru_rtios;
    return 0;
}

int ZrApi_GetRtio(int fd, int sgordinal, int32_t *limit, int32_t *cur, int32_t *hint, uint32_t *clients,
                  uint32_t *state)
{
    // All five outputs must be valid pointers here, unlike in ZrApi_GetRtio_V3, which skips null
    // ones.
    RtQueryReqReply_t r;
    memset(&r, 0, sizeof r);
    r.req.rq_flags = RTIO_QUERY;
    r.req.rq_sgid = static_cast<uint32_t>(sgordinal);
    int rc = issue(fd, F_GETRTIO, &r);
    if (rc != 0)
        return rc;
    *limit = r.reply.rrq_limit;
    *cur = r.reply.rrq_cur;
    *hint = r.reply.rrq_nrtio_hint;
    *clients = r.reply.rrq_nrtio_clients;
    *state = r.reply.rrq_state;
    return 0;
}

int ZrApi_GetRtio_V3(int fd, int sgordinal, int32_t *limit, int32_t *rtiocur, int32_t *rviocur, int32_t *rvioreq,
                     int32_t *hint, uint32_t *nrtio_clients, uint32_t *rvio_clients, uint32_t *state)
{
    RtQueryReqReply_t r;
    memset(&r, 0, sizeof r);
    r.req.rq_flags = RTIO_QUERY;
    r.req.rq_sgid = static_cast<uint32_t>(sgordinal);
    int rc = issue(fd, F_GETRTIO_V3, &r);
    if (rc != 0)
        return rc;
    // The V3 request answers in its own layout, so request number and reply member belong
    // together. Reading r.reply here would take the fields of the older form.
    const RtQueryReply_v3_t &q = r.reply_v3;
    if (limit)
        *limit = q.rrq_limit;
    if (rtiocur)
        *rtiocur = q.rrq_rtiocur;
    if (rviocur)
        *rviocur = q.rrq_rviocur;
    if (rvioreq)
        *rvioreq = q.rrq_rvioreq;
    if (hint)
        *hint = q.rrq_nrtio_hint;
    if (nrtio_clients)
        *nrtio_clients = q.rrq_nrtio_clients;
    if (rvio_clients)
        *rvio_clients = q.rrq_rvio_clients;
    if (state)
        *state = q.rrq_state;
    return 0;
}

namespace {

// Both versions share this function because only the request number and the entry type of buf
// differ. The type is lost in the void pointer, so each caller must pair its request with the
// matching entry struct.
int client_stats(int fd, uint32_t request, int sg, int *maxclient, const void *buf)
{
    RtClientStatReqReply_t r = {};
    r.req.cq_nclients = static_cast<uint32_t>(*maxclient);
    r.req.cq_sg = static_cast<uint32_t>(sg);
    // The entries are written through this address although the parameter is const. Only the
    // client count returns in the record.
    r.req.cq_buf = addr(buf);
    int rc = issue(fd, request, &r);
    if (rc != 0)
        return rc;
    *maxclient = static_cast<int>(r.reply.cr_maxclients);
    return 0;
}

} // namespace

int ZrApi_QosClientStats(int fd, int sg, int *maxclient, RtClientStat_t *buf)
{
    // On return *maxclient is the number of clients known, which is not a count of filled entries.
    // If 10 went in and 25 comes out, only the first 10 places of buf exist, so a loop over buf
    // needs the capacity as its bound.
    return client_stats(fd, F_GETCLIENTQOS, sg, maxclient, buf);
}

int ZrApi_QosClientStats_V3(int fd, int sg, int *maxclient, RtClientStat_v3_t *buf)
{
    return client_stats(fd, F_GETCLIENTQOS_V3, sg, maxclient, buf);
}

// ---- bulk create ----

int ZrApi_BulkOpenTargetDir(const char *path) { return open(path, O_RDONLY); }
int ZrApi_BulkCreate(int dirfd, BulkCreate_t *request) { return issue(dirfd, F_BULKCREATE, request); }
// A flush carries no record; the directory descriptor alone says what it applies to.
int ZrApi_BulkFlush(int dirfd) { return issue(dirfd, F_BULKFLUSH, nullptr); }
// The -1 of close is turned into its errno, so this call reports like the other wrappers, while
// the open returns a descriptor or -1.
int ZrApi_BulkCloseTargetDir(int trgdirfd) { return close(trgdirfd) == 0 ? 0 : failed(); }

// ---- data management ----

int ZrApi_RetrieveFile(int fd) { return issue(fd, F_RETRIEVEFILE, nullptr); }

int ZrApi_RunEventCommand(int fd, uint32_t cmd, uint64_t key, void *result)
{
    // One unsigned comparison covers both ends. With commands 1 to 6, a cmd of 0 wraps to
    // 0xFFFFFFFF and is refused, 6 gives 5 and passes, and 7 gives 6 and is refused. The -1 is not
    // an errno value, so callers must not look it up as one.
    if (cmd - EVENTCMD_FIRST > EVENTCMD_LAST - EVENTCMD_FIRST)
        return -1;
    EventReq_t r = {};
    r.ev_cmd = cmd;
    r.ev_key = key;
    // The result is written through this address. Its size is not part of the request, so the
    // caller must supply a buffer that suits the command.
    r.zr_output_addr = addr(result);
    return issue(fd, F_RUNEVENTCMD, &r);
}

// ---- diagnostics and test controls ----

int ZrApi_MeasureLatency(int fd, uint32_t lat_flags, LatencyMeasure_t *info)
{
    // The caller's struct is the record, so both fields change even if the request fails. Clearing
    // lat_count keeps a count from an earlier measurement from being sent again.
    info->lat_flags = lat_flags;
    info->lat_count = 0;
    return issue(fd, F_CHECKLATENCY, info);
}

// As with the attribute setters, the address of the by-value parameter serves as the record.
int ZrApi_SetErrInjection(int fd, uint64_t mask) { return issue(fd, F_SETERRINJECTION, &mask); }
int ZrApi_ClearErrInjection(int fd, uint64_t mask) { return issue(fd, F_CLEARERRINJECTION, &mask); }
int ZrApi_SetRdHoleFail(int fd) { return issue(fd, F_SETRDHOLEFAIL, nullptr); }
int ZrApi_ClearRdHoleFail(int fd) { return issue(fd, F_CLEARRDHOLEFAIL, nullptr); }
int ZrApi_SetConcWrite(int fd) { return issue(fd, F_SETCONCWRITE, nullptr); }
int ZrApi_ClearConcWrite(int fd) { return issue(fd, F_CLEARCONCWRITE, nullptr); }

// ---- permission switches ----

int zrfsctl_fd = -1;

int ZrApi_DisablePermChecking(void)
{
    // The stored descriptor doubles as the state: -1 means checks are on. A second disable stops
    // here, since opening again would overwrite the first descriptor and leave it open for good.
    if (zrfsctl_fd != -1)
        return EEXIST;
    zrfsctl_fd = ZrIoctlOpen(ZRFSCTL_DEVICE, O_RDWR | O_CLOEXEC);
    if (zrfsctl_fd < 0) {
        // Any negative result is stored as exactly -1, the value both switches compare with.
        zrfsctl_fd = -1;
        return failed();
    }
    // On success the descriptor stays open for ZrApi_EnablePermChecking. On refusal rc is saved
    // before the close, so the caller gets the errno of the request, and the state returns to -1
    // so that a later attempt can start afresh.
    int rc = issue(zrfsctl_fd, ZRFSCTL_PERMCHK_DISABLE, nullptr);
    if (rc == 0)
        return 0;
    (void)ZrIoctlClose(zrfsctl_fd);
    zrfsctl_fd = -1;
    return rc;
}

int ZrApi_EnablePermChecking(void)
{
    if (zrfsctl_fd == -1)
        return ENOENT;
    // The request goes out on the descriptor that the disable opened. If it is refused, the
    // function returns before the close, so zrfsctl_fd still says disabled and the call can be
    // repeated.
    int rc = issue(zrfsctl_fd, ZRFSCTL_PERMCHK_ENABLE, nullptr);
    if (rc != 0)
        return rc;
    (void)ZrIoctlClose(zrfsctl_fd);
    // Without this reset the next disable would answer EEXIST, and the next enable would use a
    // closed descriptor number.
    zrfsctl_fd = -1;
    return 0;
}
