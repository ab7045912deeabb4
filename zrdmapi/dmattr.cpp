// DM attributes, file attributes, invisible I/O and holes.
#include "zrdmapi/dmint.h"
#include "libutil/zrioctl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>

// Reads and changes the attributes, stat fields, data and holes of files, and lists directories
// with them, by passing byte records to the kernel through ioctl. A request zero-fills a record,
// puts its fields at set offsets, sends it with dm_file_request and reads the reply from the same
// record. Most handle calls run inside by_handle, which opens the file, gives the descriptor to a
// lambda and closes it again; the _fd calls use a descriptor the caller owns. Failure is reported
// as -1 with the cause in errno, so errno is saved before a close that could change it.
int dm_file_request(int fd, unsigned long code, void *rec) { return ZrIoctl(fd, code, rec) < 0 ? -1 : 0; }

namespace {

// Widens a pointer to the 64-bit field the records use, by way of uintptr_t so that a shorter
// pointer is extended with zeros and not with its sign.
uint64_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A handle form: checks the handle, fails with pre_errno when it is set,
// opens the file by handle, runs the request on it and closes it again,
// keeping the request's errno.
template <typename Fn>
auto by_handle(const char *name, const void *handlep, size_t handlen, int pre_errno, Fn fn)
{
    // R below is the lambda's own result type, so -1 comes back as an int or as a dm_ssize_t
    // without a separate template for the invisible I/O calls.
    DmTraceScope t(name);
    using R = decltype(fn(0));
    if (!dm_handle_is_valid(handlep, handlen)) {
        zrdmapi_debug("%s: invalid handle, errno/%d\n", name, EBADF);
        errno = EBADF;
        return R(-1);
    }
    // The generation is not used afterwards. Extracting it is the test that the handle names a
    // file, as a valid handle of another kind fails here with EBADF.
    dm_igen_t igen;
    if (dm_handle_to_igen(handlep, handlen, &igen) < 0) {
        zrdmapi_debug("%s: not a file handle, errno/%d\n", name, EBADF);
        errno = EBADF;
        return R(-1);
    }
    // Tested after the handle checks and before the open, so a bad handle wins over a bad argument
    // and no file is opened for a call that must fail.
    if (pre_errno != 0)
        return R(dm_fail(name, pre_errno));
    int fd = dm_open_by_handle(handlep, handlen, O_RDONLY);
    if (fd < 0)
        return decltype(fn(0))(dm_fail(name, errno));
    // A lambda reports failure by a negative result with errno set. Zero and positive results,
    // such as a byte count, are passed on unchanged.
    auto rc = fn(fd);
    int e = errno;
    dm_close_by_handle(handlep, handlen, fd);
    if (rc < 0)
        return R(dm_fail(name, e));
    dm_success(name);
    return rc;
}

// Copies the whole fixed-size name without looking for a terminator, so a shorter name must
// already be padded by the caller; dm_get_dirattrs does it by starting from a zeroed
// dm_attrname_t.
void put_name(uint8_t *rec, size_t size, const dm_attrname_t *name)
{
    DmPutBytes(rec, size, DM_DA_NAME, name->an_chars, sizeof name->an_chars);
}

} // namespace

// Copies the kernel's byte layout field by field, so the layout of dm_stat_t need not match it.
// The record must hold DM_STAT_SIZE bytes. The handle, attr and compname fields are pairs of
// offset and length, and they are copied as numbers without following them.
void dm_stat_decode(const uint8_t *rec, dm_stat_t *st)
{
    const size_t n = DM_STAT_SIZE;
    st->_link = static_cast<int32_t>(DmGet32(rec, n, DT_LINK));
    st->dt_pad1 = static_cast<int32_t>(DmGet32(rec, n, DT_LINK + 4));
    st->dt_handle = {DmGet32(rec, n, DT_HANDLE), DmGet32(rec, n, DT_HANDLE + 4)};
    st->dt_attr = {DmGet32(rec, n, DT_ATTR), DmGet32(rec, n, DT_ATTR + 4)};
    st->dt_compname = {DmGet32(rec, n, DT_COMPNAME), DmGet32(rec, n, DT_COMPNAME + 4)};
    st->dt_nevents = static_cast<int32_t>(DmGet32(rec, n, DT_NEVENTS));
    st->dt_emask = DmGet64(rec, n, DT_EMASK);
    st->dt_dev = DmGet64(rec, n, DT_DEV);
    st->dt_ino = DmGet64(rec, n, DT_INO);
    st->dt_gen = DmGet32(rec, n, DT_GEN);
    st->dt_mode = DmGet64(rec, n, DT_MODE);
    st->dt_nlink = DmGet64(rec, n, DT_NLINK);
    st->dt_uid = DmGet64(rec, n, DT_UID);
    st->dt_gid = DmGet64(rec, n, DT_GID);
    st->dt_rdev = DmGet64(rec, n, DT_RDEV);
    st->dt_size = static_cast<int64_t>(DmGet64(rec, n, DT_SIZE));
    st->dt_atime = DmGet64(rec, n, DT_ATIME);
    st->dt_mtime = DmGet64(rec, n, DT_MTIME);
    st->dt_ctime = DmGet64(rec, n, DT_CTIME);
    st->dt_blksize = DmGet32(rec, n, DT_BLKSIZE);
    st->dt_flags = DmGet32(rec, n, DT_FLAGS);
    st->dt_affinity = DmGet64(rec, n, DT_AFFINITY);
    st->dt_blocks = DmGet64(rec, n, DT_BLOCKS);
}

// DM attributes.

int dm_get_dmattr_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_attrname_t *attrnamep, size_t buflen,
                     void *bufp, size_t *rlenp)
{
    // DM_GDA_BUFLEN carries the buffer size in and the value's length out, and the value itself
    // comes back inside the record, so bufp is not touched by the kernel.
    uint8_t rec[DM_DMATTR_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_DA_SID, sid);
    DmPut32(rec, sizeof rec, DM_DA_TOKEN, static_cast<uint32_t>(token));
    // Clamped and not just cast: a buflen of 0x100000008 would be cut to 8 and a large buffer
    // would look too small.
    DmPut32(rec, sizeof rec, DM_GDA_BUFLEN, static_cast<uint32_t>(buflen > UINT32_MAX ? UINT32_MAX : buflen));
    put_name(rec, sizeof rec, attrnamep);
    *rlenp = 0;
    // A value longer than the buffer may be refused by the kernel itself,
    // which then reports its length as well.
    int rc = dm_file_request(file_fd, DMF_GET_DMATTR, rec);
    // E2BIG goes on to the code below because the record then still holds the length the caller
    // needs for a second try. Other errors end here with *rlenp at 0.
    if (rc < 0 && errno != E2BIG)
        return -1;
    uint32_t len = DmGet32(rec, sizeof rec, DM_GDA_BUFLEN);
    // The length comes from the reply and bounds the memcpy below, so it is checked before it is
    // used or reported.
    if (len > DM_DMATTR_MAX) {  // the value must fit its 128-byte field
        errno = EIO;
        return -1;
    }
    *rlenp = len;
    // *rlenp is already set at this point. With a 40-byte value and a buflen of 16 the caller gets
    // E2BIG, *rlenp is 40 and bufp is unchanged.
    if (rc < 0 || buflen < len) {
        errno = E2BIG;
        return -1;
    }
    memcpy(bufp, rec + DM_DA_VALUE, len);
    return 0;
}

int dm_get_dmattr(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_attrname_t *attrnamep,
                  size_t buflen, void *bufp, size_t *rlenp)
{
    return by_handle("dm_get_dmattr", handlep, handlen, 0, [&](int fd) {
        return dm_get_dmattr_fd(fd, sid, token, attrnamep, buflen, bufp, rlenp);
    });
}

int dm_set_dmattr_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_attrname_t *attrnamep, int setdtime,
                     size_t buflen, const void *bufp)
{
    // Repeats the limit that dm_set_dmattr passes to by_handle, because callers with their own
    // descriptor come straight here. It also keeps buflen small enough for the 16-bit field below.
    if (buflen > DM_DMATTR_MAX) {
        errno = E2BIG;
        return -1;
    }
    uint8_t rec[DM_DMATTR_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_DA_SID, sid);
    DmPut32(rec, sizeof rec, DM_DA_TOKEN, static_cast<uint32_t>(token));
    DmPut16(rec, sizeof rec, DM_SDA_SETDTIME, static_cast<uint16_t>(setdtime));
    DmPut16(rec, sizeof rec, DM_SDA_BUFLEN, static_cast<uint16_t>(buflen));
    put_name(rec, sizeof rec, attrnamep);
    // With a length of zero bufp is not read, so it may be null; the attribute is then sent with
    // an empty value.
    if (buflen > 0)
        DmPutBytes(rec, sizeof rec, DM_DA_VALUE, bufp, buflen);
    return dm_file_request(file_fd, DMF_SET_DMATTR, rec);
}

int dm_set_dmattr(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_attrname_t *attrnamep,
                  int setdtime, size_t buflen, const void *bufp)
{
    // The size limit travels as pre_errno, so an invalid handle gives EBADF even when the value is
    // too long as well.
    return by_handle("dm_set_dmattr", handlep, handlen, buflen > DM_DMATTR_MAX ? E2BIG : 0, [&](int fd) {
        return dm_set_dmattr_fd(fd, sid, token, attrnamep, setdtime, buflen, bufp);
    });
}

// Sends the name alone, with no value. Note the argument order: setdtime stands before the name
// here and after it in dm_set_dmattr_fd.
int dm_remove_dmattr_fd(int file_fd, dm_sessid_t sid, dm_token_t token, int setdtime, dm_attrname_t *attrnamep)
{
    uint8_t rec[DM_REMOVE_DMATTR_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_DA_SID, sid);
    DmPut32(rec, sizeof rec, DM_DA_TOKEN, static_cast<uint32_t>(token));
    DmPut16(rec, sizeof rec, DM_RDA_SETDTIME, static_cast<uint16_t>(setdtime));
    put_name(rec, sizeof rec, attrnamep);
    return dm_file_request(file_fd, DMF_REMOVE_DMATTR, rec);
}

int dm_remove_dmattr(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, int setdtime,
                     dm_attrname_t *attrnamep)
{
    return by_handle("dm_remove_dmattr", handlep, handlen, 0, [&](int fd) {
        return dm_remove_dmattr_fd(fd, sid, token, setdtime, attrnamep);
    });
}

// File attributes.

int dm_get_fileattr_fd(int file_fd, dm_sessid_t sid, dm_token_t token, u_int mask, dm_stat_t *statp)
{
    // One record serves both ways: the mask goes in near the front, and the stat comes back at
    // DM_FA_STAT. On failure *statp is left untouched.
    uint8_t rec[DM_GET_ATTR_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_FA_SID, sid);
    DmPut32(rec, sizeof rec, DM_FA_TOKEN, static_cast<uint32_t>(token));
    DmPut64(rec, sizeof rec, DM_FA_MASK, mask);
    if (dm_file_request(file_fd, DMF_GET_FILEATTR, rec) < 0)
        return -1;
    dm_stat_decode(rec + DM_FA_STAT, statp);
    return 0;
}

int dm_get_fileattr(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, u_int mask,
                    dm_stat_t *statp)
{
    // Does not use by_handle, so there is no check of the handle before the open; a handle that
    // cannot be opened is reported with the errno of dm_open_by_handle.
    DmTraceScope t("dm_get_fileattr");
    int fd = dm_open_by_handle(handlep, handlen, O_RDONLY);
    if (fd < 0)
        return dm_fail("dm_get_fileattr", errno);
    int rc = dm_get_fileattr_fd(fd, sid, token, mask, statp);
    int e = errno;
    dm_close_by_handle(handlep, handlen, fd);
    return rc < 0 ? dm_fail("dm_get_fileattr", e) : dm_success("dm_get_fileattr");
}

// Fills *statp from a plain stat of the path built from the handle, without a request to the
// kernel's DM side, which is why session, token and mask are ignored. Fields not assigned below,
// such as the event mask and the handle, keep what the caller had in them.
int dm_get_fileattr_no_open(dm_sessid_t, const void *handlep, size_t handlen, dm_token_t, u_int,
                            dm_stat_t *statp)
{
    char mnt[DM_PATH_MAX];
    char path[DM_PATH_MAX];
    if (dm_format_special_path(handlep, handlen, nullptr, mnt, path) < 0)
        return -1;
    struct stat st;
    if (stat(path, &st) < 0)
        return -1;
    statp->dt_dev = st.st_dev;
    statp->dt_rdev = st.st_dev;
    statp->dt_ino = st.st_ino;
    statp->dt_mode = st.st_mode;
    statp->dt_nlink = st.st_nlink;
    statp->dt_uid = st.st_uid;
    statp->dt_gid = st.st_gid;
    statp->dt_size = st.st_size;
    statp->dt_atime = static_cast<uint64_t>(st.st_atime);
    statp->dt_mtime = static_cast<uint64_t>(st.st_mtime);
    statp->dt_ctime = static_cast<uint64_t>(st.st_ctime);
    statp->dt_blksize = static_cast<uint32_t>(st.st_blksize);
    statp->dt_blocks = static_cast<uint64_t>(st.st_blocks);
    // A plain stat has no generation number, so zero is stored in place of leftover bytes.
    statp->dt_gen = 0;
    return 0;
}

int dm_set_fileattr(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, u_int mask,
                    dm_fileattr_t *attrp)
{
    return by_handle("dm_set_fileattr", handlep, handlen, 0, [&](int fd) {
        uint8_t rec[DM_SET_ATTR_SIZE] = {};
        DmPut32(rec, sizeof rec, DM_FA_SID, sid);
        DmPut32(rec, sizeof rec, DM_FA_TOKEN, static_cast<uint32_t>(token));
        DmPut64(rec, sizeof rec, DM_FA_MASK, mask);
        // The order of this array is the order in the record: eight 64-bit values from DM_FA_ATTR
        // on, so fa_size, at index 7, lands 56 bytes after it. Reordering the entries would change
        // which attribute is set.
        const uint64_t v[] = {attrp->fa_mode,  attrp->fa_uid,   attrp->fa_gid,   attrp->fa_atime,
                              attrp->fa_mtime, attrp->fa_ctime, attrp->fa_dtime, attrp->fa_size};
        for (size_t i = 0; i < 8; i++)
            DmPut64(rec, sizeof rec, DM_FA_ATTR + 8 * i, v[i]);
        return dm_file_request(fd, DMF_SET_FILEATTR, rec);
    });
}

int dm_update_fileattr_fd(int file_fd, dm_sessid_t sid, dm_token_t token, u_int mask, dm_fileattr_v2_t *attrp)
{
    // Shares its size and its first fields with the dm_set_fileattr record, but the times are
    // split into seconds and nanoseconds, and two flag bytes follow the size.
    uint8_t rec[DM_SET_ATTR_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_FA_SID, sid);
    DmPut32(rec, sizeof rec, DM_FA_TOKEN, static_cast<uint32_t>(token));
    DmPut64(rec, sizeof rec, DM_FA_MASK, mask);
    DmPut64(rec, sizeof rec, 16, attrp->fa_mode);
    DmPut64(rec, sizeof rec, 24, attrp->fa_uid);
    DmPut64(rec, sizeof rec, 32, attrp->fa_gid);
    const tmspec_t *t[] = {&attrp->fa_atime, &attrp->fa_mtime, &attrp->fa_ctime};
    // Each time takes eight bytes, seconds first: 40 and 44, 48 and 52, 56 and 60. The last ends
    // at 64, where the size begins.
    for (size_t i = 0; i < 3; i++) {
        DmPut32(rec, sizeof rec, 40 + 8 * i, t[i]->tv_sec);
        DmPut32(rec, sizeof rec, 44 + 8 * i, t[i]->tv_nsec);
    }
    DmPut64(rec, sizeof rec, 64, static_cast<uint64_t>(attrp->fa_size));
    rec[72] = attrp->fa_attr_flags;
    rec[73] = attrp->fa_attr_flags_mask;
    return dm_file_request(file_fd, DMF_UPDATE_FILEATTR, rec);
}

// Invisible I/O.

namespace {

// Common body of the invisible read and write. The record holds only the address of bufp, so the
// kernel moves the data directly, and DM_RW_LENGTH returns the number of bytes moved. A request
// for 4096 that moves 1000 returns 1000, so callers must expect short transfers.
dm_ssize_t invis(int fd, int code, dm_sessid_t sid, dm_token_t token, uint32_t flags, dm_off_t off, dm_size_t len,
                 void *bufp)
{
    uint8_t rec[DM_READ_INVIS_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_RW_SID, sid);
    DmPut32(rec, sizeof rec, DM_RW_TOKEN, static_cast<uint32_t>(token));
    DmPut32(rec, sizeof rec, DM_RW_FLAGS, flags);
    DmPut64(rec, sizeof rec, DM_RW_OFFSET, static_cast<uint64_t>(off));
    DmPut64(rec, sizeof rec, DM_RW_LENGTH, len);
    DmPut64(rec, sizeof rec, DM_RW_BUFP, addr(bufp));
    if (dm_file_request(fd, code, rec) < 0)
        return -1;
    uint64_t moved = DmGet64(rec, sizeof rec, DM_RW_LENGTH);
    if (moved > len) {  // never more than was asked for
        errno = EIO;
        return -1;
    }
    return static_cast<dm_ssize_t>(moved);
}

} // namespace

dm_ssize_t dm_read_invis(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_off_t off,
                         dm_size_t len, void *bufp)
{
    // A read has no flags argument, so zero goes into the flags field.
    return by_handle("dm_read_invis", handlep, handlen, 0,
                     [&](int fd) { return invis(fd, DMF_READ_INVIS, sid, token, 0, off, len, bufp); });
}

dm_ssize_t dm_write_invis(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, int flags,
                          dm_off_t off, dm_size_t len, void *bufp)
{
    return by_handle("dm_write_invis", handlep, handlen, 0, [&](int fd) {
        return invis(fd, DMF_WRITE_INVIS, sid, token, static_cast<uint32_t>(flags), off, len, bufp);
    });
}

// Holes.

namespace {

// Probe and punch share one record layout and differ only in the request code. The reply
// overwrites the offset and length fields, and each is handed out only on success and only where
// the caller gave a pointer.
int hole(int fd, int code, dm_sessid_t sid, dm_token_t token, dm_off_t off, dm_size_t len, dm_off_t *roffp,
         dm_size_t *rlenp)
{
    uint8_t rec[DM_PROBE_HOLE_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_PRH_SID, sid);
    DmPut32(rec, sizeof rec, DM_PRH_TOKEN, static_cast<uint32_t>(token));
    DmPut64(rec, sizeof rec, DM_PRH_OFFSET, static_cast<uint64_t>(off));
    DmPut64(rec, sizeof rec, DM_PRH_LENGTH, len);
    if (dm_file_request(fd, code, rec) < 0)
        return -1;
    if (roffp != nullptr)
        *roffp = static_cast<dm_off_t>(DmGet64(rec, sizeof rec, DM_PRH_OFFSET));
    if (rlenp != nullptr)
        *rlenp = DmGet64(rec, sizeof rec, DM_PRH_LENGTH);
    return 0;
}

} // namespace

int dm_probe_hole_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_off_t off, dm_size_t len, dm_off_t *roffp,
                     dm_size_t *rlenp)
{
    return hole(file_fd, DMF_PROBE_HOLE, sid, token, off, len, roffp, rlenp);
}

int dm_probe_hole(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_off_t off,
                  dm_size_t len, dm_off_t *roffp, dm_size_t *rlenp)
{
    return by_handle("dm_probe_hole", handlep, handlen, 0,
                     [&](int fd) { return hole(fd, DMF_PROBE_HOLE, sid, token, off, len, roffp, rlenp); });
}

int dm_punch_hole_fd(int file_fd, dm_sessid_t sid, dm_token_t token, dm_off_t off, dm_size_t len)
{
    // Null pointers drop the offset and length of the reply, so a caller learns only whether the
    // punch succeeded.
    return hole(file_fd, DMF_PUNCH_HOLE, sid, token, off, len, nullptr, nullptr);
}

int dm_punch_hole(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, dm_off_t off,
                  dm_size_t len)
{
    return by_handle("dm_punch_hole", handlep, handlen, 0,
                     [&](int fd) { return hole(fd, DMF_PUNCH_HOLE, sid, token, off, len, nullptr, nullptr); });
}

// Directory listing with attributes.

namespace {

// The bit of the caller's mask that asks dm_get_dirattrs to add the DM attribute to each entry.
// The mask is still sent to the kernel with this bit in it.
constexpr u_int kDirAttrBit = 0x2000;
constexpr size_t kDirBatch = 16 * 1024;
// Layout of one directory record: stat, file handle, attribute value if there is one, then the
// name with its terminator.
constexpr size_t kStatOff = 0, kHandleOff = DM_STAT_SIZE, kAttrOff = DM_STAT_SIZE + DM_FILE_HANDLE_LEN;

// Worst-case size of a record, rounded down to a multiple of 8 after the slack is added. A
// 10-character name needs (11 + 239) & ~7 = 248 bytes, or (11 + 367) & ~7 = 376 with an attribute;
// the difference is the 128 bytes a value can take.
size_t record_room(size_t namelen, bool withattr) { return (namelen + 1 + (withattr ? 367 : 239)) & ~size_t(7); }

// The kernel's dm_stat of an open entry, as the record's first 168 bytes.
int raw_fileattr(int fd, dm_sessid_t sid, dm_token_t token, u_int mask, uint8_t *out)
{
    // Same request as dm_get_fileattr_fd, but the reply is copied undecoded because directory
    // records are handed out in the kernel's own layout.
    uint8_t rec[DM_GET_ATTR_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_FA_SID, sid);
    DmPut32(rec, sizeof rec, DM_FA_TOKEN, static_cast<uint32_t>(token));
    DmPut64(rec, sizeof rec, DM_FA_MASK, mask);
    if (dm_file_request(fd, DMF_GET_FILEATTR, rec) < 0)
        return -1;
    memcpy(out, rec + DM_FA_STAT, DM_STAT_SIZE);
    return 0;
}

// The entry's type; an unknown one is settled without following a link.
unsigned char entry_type(int dirfd, const struct dirent64 *d)
{
    // Some file systems leave d_type unknown, and only then is the extra fstatat paid for. If it
    // fails, or finds neither a file nor a directory, the result is DT_UNKNOWN and the caller
    // passes over the entry.
    if (d->d_type != DT_UNKNOWN)
        return d->d_type;
    struct stat st;
    if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0)
        return DT_UNKNOWN;
    return S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
}

} // namespace

// Fills bufp with a chain of records for regular files and directories, starting at *locp and
// moving *locp past each entry dealt with. It returns 1 when the directory still gave entries,
// even if none of them was stored, and 0 when it gave none, so callers repeat until 0.
int dm_get_dirattrs(dm_sessid_t sid, const void *handlep, size_t handlen, dm_token_t token, u_int mask,
                    char *attrnamep, dm_attrloc_t *locp, size_t buflen, void *bufp, size_t *rlenp)
{
    const bool withattr = (mask & kDirAttrBit) != 0;
    dm_attrname_t an = {};
    // A name that fills the whole field is copied without a terminator; a shorter one is padded by
    // the zeroed struct.
    if (withattr && attrnamep != nullptr)
        memcpy(an.an_chars, attrnamep, dm_strnlen(attrnamep, sizeof an.an_chars));
    // The room for an empty name: (0 + 1 + 239) & ~7 = 240, and 368 with an attribute. A smaller
    // buffer could hold no record at all, so *rlenp reports this minimum.
    const size_t minimum = withattr ? 368 : 240;
    if (buflen < minimum) {
        *rlenp = minimum;
        errno = E2BIG;
        return -1;
    }
    dm_fsid_t fsid = 0;
    dm_handle_to_fsid(handlep, handlen, &fsid);
    // The position of this descriptor is moved below, so the call uses one of its own and closes
    // it on every later way out.
    int dirfd = dm_open_by_handle_nocache(handlep, handlen, O_RDONLY);
    if (dirfd < 0) {
        errno = EBADF;
        return -1;
    }
    struct stat dst;
    int bad = fstat(dirfd, &dst) < 0 ? EBADF : !S_ISDIR(dst.st_mode) ? EINVAL : 0;
    if (bad != 0) {
        int e = bad;
        ZrIoctlClose(dirfd);
        errno = e;
        return -1;
    }
    // *locp is zero for the start of the directory or a d_off value left by an earlier call.
    if (lseek(dirfd, static_cast<off_t>(*locp), SEEK_SET) < 0) {
        DmKeepErrno keep;
        ZrIoctlClose(dirfd);
        return -1;
    }
    auto *batch = static_cast<char *>(malloc(kDirBatch));
    if (batch == nullptr) {
        ZrIoctlClose(dirfd);
        errno = ENOMEM;
        return -1;
    }
    auto *out = static_cast<uint8_t *>(bufp);
    uint8_t *last = nullptr;
    // used + room stays equal to buflen. first_need becomes nonzero only when a record does not
    // fit and none has been stored before it.
    size_t room = buflen, used = 0, first_need = 0;
    bool any = false, full = false;
    *rlenp = 0;
    while (!full) {
        // A batch may hold more entries than fit in bufp. The rest are dropped with it and read
        // again by the next call, because *locp only passes entries that were handled.
        long n = syscall(SYS_getdents64, dirfd, batch, kDirBatch);
        if (n <= 0)
            break;
        for (long pos = 0; pos < n && !full;) {
            auto *d = reinterpret_cast<struct dirent64 *>(batch + pos);
            pos += d->d_reclen;
            any = true;
            unsigned char type = entry_type(dirfd, d);
            // Other types are skipped, but *locp still moves on, or the next call would meet the
            // same entry again.
            if (type != DT_REG && type != DT_DIR) {
                *locp = static_cast<dm_attrloc_t>(d->d_off);
                continue;
            }
            size_t namelen = strlen(d->d_name);
            size_t need = record_room(namelen, withattr);
            // Tested against the worst case, since the value's length is not known yet. With 370
            // bytes left, a 10-character name asking for attributes needs 376 and stops the
            // listing, even if it turns out to have no attribute and would take 248.
            if (room < need) {
                if (last == nullptr)
                    first_need = need;
                full = true;
                break;
            }
            // An entry swapped for a link since the listing is passed over.
            int efd = openat(dirfd, d->d_name, O_RDONLY | O_NOATIME | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            // Linux allows O_NOATIME only to the file's owner or a privileged process and answers
            // EPERM to others, so the open is tried again without it, at the cost of a changed
            // access time.
            if (efd < 0 && errno == EPERM)
                efd = openat(dirfd, d->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (efd < 0) {
                *locp = static_cast<dm_attrloc_t>(d->d_off);
                continue;
            }
            uint8_t *rec = out + used;
            // Clears the whole reserved room, so padding and unset fields do not show old contents
            // of the caller's buffer.
            memset(rec, 0, need);
            uint8_t value[DM_DMATTR_MAX];
            size_t vlen = 0;
            bool ok = raw_fileattr(efd, sid, token, mask, rec + kStatOff) == 0;
            if (ok && withattr && dm_get_dmattr_fd(efd, sid, token, &an, sizeof value, value, &vlen) < 0) {
                vlen = 0;
                // A file without the attribute is still listed, with an empty value. Any other
                // error drops the entry.
                ok = errno == ENODATA || errno == ENOENT;
            }
            close(efd);
            if (!ok) {
                *locp = static_cast<dm_attrloc_t>(d->d_off);
                continue;
            }
            // Inode and generation come from the stat of the opened file and not from the listing,
            // so the handle and the attributes describe the same file.
            dm_ino_t ino = DmGet64(rec, need, DT_INO);
            dm_igen_t gen = DmGet32(rec, need, DT_GEN);
            DmHandleEncode(rec + kHandleOff, fsid, ino, gen);
            // Offsets count from the start of this record, so the caller can follow them wherever
            // the buffer lies.
            DmPut32(rec, need, DT_HANDLE, kHandleOff);
            DmPut32(rec, need, DT_HANDLE + 4, DM_FILE_HANDLE_LEN);
            DmPut32(rec, need, DT_ATTR, vlen > 0 ? kAttrOff : 0);
            DmPut32(rec, need, DT_ATTR + 4, static_cast<uint32_t>(vlen));
            memcpy(rec + kAttrOff, value, vlen);
            // The name follows the value directly, so without an attribute it starts at kAttrOff.
            DmPut32(rec, need, DT_COMPNAME, static_cast<uint32_t>(kAttrOff + vlen));
            DmPut32(rec, need, DT_COMPNAME + 4, static_cast<uint32_t>(namelen + 1));
            memcpy(rec + kAttrOff + vlen, d->d_name, namelen + 1);
            // The real size, at most the room reserved: a 40-byte value and a 10-character name
            // give (40 + 11 + 239) & ~7 = 288 out of 376. As a multiple of 8 it keeps each record
            // aligned relative to bufp, and it is also the distance to the next record.
            size_t link = (vlen + namelen + 1 + 239) & ~size_t(7);
            DmPut32(rec, need, DT_LINK, static_cast<uint32_t>(link));
            last = rec;
            used += link;
            room -= link;
            *rlenp = used;
            *locp = static_cast<dm_attrloc_t>(d->d_off);
        }
    }
    // Each record was linked to a successor when it was written; a zero link now marks the last
    // one as the end of the chain.
    if (last != nullptr)
        DmPut32(last, DM_STAT_SIZE, DT_LINK, 0);
    free(batch);
    ZrIoctlClose(dirfd);
    // Clears what skipped entries or the closes left behind, so a return of 0 or 1 comes with
    // errno 0.
    errno = 0;
    // Nothing was stored because the first usable entry was too large. *locp has not passed it, so
    // a repeat with *rlenp bytes continues there.
    if (last == nullptr && first_need != 0) {
        *rlenp = first_need;
        errno = E2BIG;
        return -1;
    }
    return any ? 1 : 0;
}
