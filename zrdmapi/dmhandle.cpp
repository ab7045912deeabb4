// Handles, paths, opening by handle, the descriptor cache and the mount
// cache.
#include "zrdmapi/dmint.h"
#include "include/zrextapi.h"
#include "libutil/zrenv.h"
#include "libutil/zrhostcall.h"
#include "libutil/zrioctl.h"
#include "libutil/zrpanic.h"

#include <fcntl.h>
#include <mntent.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Building and taking apart handles.

dm_handle_types_t dm_crack_handle(const void *handlep, dm_size_t handlen, dm_fsid_t *fsidp, dm_ino_t *inodep,
                                  dm_igen_t *genp)
{
    // The global handle is the pointer value 1 with length 1. It has to be recognised before the
    // copy below, since address 1 is not memory that can be read.
    if (handlep == reinterpret_cast<const void *>(1) && handlen == 1)
        return GLOBAL_HANDLE;
    // These bounds keep the copy inside h and guarantee that the file-system id at the front is
    // present.
    if (handlep == nullptr || handlen < DM_FSHANDLE_LEN || handlen > DM_HANDLE_MAX)
        return BAD_HANDLE;
    // Working on a zero-filled copy of full size lets the fields be read without regard to the
    // caller's alignment or the actual handle length.
    uint8_t h[DM_HANDLE_MAX] = {};
    memcpy(h, handlep, handlen);
    dm_fsid_t fsid;
    memcpy(&fsid, h, 8);
    if (fsid == 0)
        return BAD_HANDLE;
    // The id is stored before the file-handle fields are checked, so *fsidp may have been written
    // even when the result is BAD_HANDLE.
    if (fsidp != nullptr)
        *fsidp = fsid;
    if (handlen == DM_FSHANDLE_LEN)
        return FILESYSTEM_HANDLE;
    // A file handle carries at least the generation and inode (24 bytes).
    if (handlen < DM_FILE_HANDLE_LEN)
        return BAD_HANDLE;
    // After the 8-byte file-system id come a 16-bit fid length, 16 bits of padding, a 32-bit
    // generation and a 64-bit inode, all big-endian, which makes 24 bytes.
    ZrByteReader r(h, sizeof h);
    r.seek(8);
    uint16_t fidlen = r.be16();
    uint16_t pad = r.be16();
    dm_igen_t gen = r.be32();
    dm_ino_t ino = r.be64();
    // The fid length counts what follows it, so it must be the handle length less 8 bytes of id
    // and 2 of length. A 24-byte handle must say 14: 2 of padding, 4 of generation and 8 of inode.
    if (fidlen != handlen - 10 || pad != 0)
        return BAD_HANDLE;
    if (inodep != nullptr)
        *inodep = ino;
    if (genp != nullptr)
        *genp = gen;
    return FILE_HANDLE;
}

// The global handle counts as valid here, so a caller that needs a file system behind the handle
// has to exclude it separately.
int dm_handle_is_valid(const void *handlep, size_t handlen)
{
    return dm_crack_handle(handlep, handlen, nullptr, nullptr, nullptr) != BAD_HANDLE;
}

int dm_handle_is_global(const void *handlep, size_t handlen)
{
    return handlep == reinterpret_cast<const void *>(1) && handlen == 1;
}

// Accepts file and file-system handles alike. The global handle carries no id and fails with
// EBADF.
int dm_handle_to_fsid(const void *handlep, size_t handlen, dm_fsid_t *fsidp)
{
    dm_handle_types_t k = dm_crack_handle(handlep, handlen, fsidp, nullptr, nullptr);
    if (k == FILE_HANDLE || k == FILESYSTEM_HANDLE)
        return 0;
    errno = EBADF;
    return -1;
}

// Needs a full file handle; a file-system handle has no inode and gives EBADF, as it does for the
// generation below.
int dm_handle_to_ino(const void *handlep, size_t handlen, dm_ino_t *inodep)
{
    if (dm_crack_handle(handlep, handlen, nullptr, inodep, nullptr) == FILE_HANDLE)
        return 0;
    errno = EBADF;
    return -1;
}

int dm_handle_to_igen(const void *handlep, size_t handlen, dm_igen_t *igenp)
{
    if (dm_crack_handle(handlep, handlen, nullptr, nullptr, igenp) == FILE_HANDLE)
        return 0;
    errno = EBADF;
    return -1;
}

// Returns a malloc'd handle that the caller owns and gives back through dm_handle_free. If the
// allocation fails, *handlenp is already set but *handlepp is left untouched.
int dm_make_handle(dm_fsid_t *fsidp, dm_ino_t *inop, dm_igen_t *igenp, void **handlepp, size_t *handlenp)
{
    *handlenp = DM_FILE_HANDLE_LEN;
    auto *h = static_cast<uint8_t *>(malloc(DM_FILE_HANDLE_LEN));
    if (h == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    DmHandleEncode(h, *fsidp, *inop, *igenp);
    *handlepp = h;
    return 0;
}

// Encodes into the caller's buffer instead of allocating. The whole structure is cleared first, so
// the bytes past the encoded handle are zero, and the return value is the length in use.
size_t dm_make_handle_nocopy(dm_fsid_t *fsidp, dm_ino_t *inop, dm_igen_t *igenp, dm_handle_t *dm_handle)
{
    memset(dm_handle, 0, sizeof *dm_handle);
    DmHandleEncode(dm_handle->bytes, *fsidp, *inop, *igenp);
    return DM_FILE_HANDLE_LEN;
}

// A file-system handle is nothing but the id in its memory byte order, the form dm_crack_handle
// copies back out. The caller owns the allocation.
int dm_make_fshandle(dm_fsid_t *fsidp, void **handlepp, size_t *handlenp)
{
    *handlenp = DM_FSHANDLE_LEN;
    void *h = malloc(DM_FSHANDLE_LEN);
    if (h == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(h, fsidp, DM_FSHANDLE_LEN);
    *handlepp = h;
    return 0;
}

int dm_handle_to_fshandle(const void *handlep, size_t handlen, void **fshandlepp, size_t *fshandlenp)
{
    dm_fsid_t fsid;
    if (dm_handle_to_fsid(handlep, handlen, &fsid) < 0)
        return -1;
    return dm_make_fshandle(&fsid, fshandlepp, fshandlenp);
}

// Orders by length first and by bytes second, so a shorter handle sorts lower: lengths 8 and 24
// give -16.
int dm_handle_cmp(const void *handlep1, size_t handlen1, const void *handlep2, size_t handlen2)
{
    if (handlen1 != handlen2)
        return static_cast<int>(handlen1 - handlen2);
    // Equal addresses settle the matter before any byte is read, which also lets two global
    // handles compare equal without touching address 1.
    if (handlep1 == handlep2)
        return 0;
    int c = memcmp(handlep1, handlep2, handlen1);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The hash is the plain sum of the bytes, so their order has no effect: 01 02 and 02 01 both give
// 3. The global handle is answered first because its pointer cannot be read.
u_int dm_handle_hash(const void *handlep, size_t handlen)
{
    if (dm_handle_is_global(handlep, handlen) || handlen == 0)
        return 0;
    u_int sum = 0;
    auto *p = static_cast<const uint8_t *>(handlep);
    for (size_t i = 0; i < handlen; i++)
        sum += p[i];
    return sum;
}

void dm_handle_free(void *handlep, size_t) { free(handlep); }

size_t dm_strnlen(const char *s, size_t count) { return strnlen(s, count); }

namespace {

// Writes two digits per byte, high half first, so 0x3A becomes "3A". The out buffer must hold 2 *
// handlen + 1 characters, the last for the NUL.
void to_hex(const void *handlep, size_t handlen, char *out, const char *digits)
{
    auto *p = static_cast<const uint8_t *>(handlep);
    for (size_t i = 0; i < handlen; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0xF];
    }
    out[2 * handlen] = '\0';
}

} // namespace

// Upper-case digits are the form dm_format_special_path puts into its file names.
void dm_binary_to_hex(const void *handlep, size_t handlen, char *hex_out)
{
    to_hex(handlep, handlen, hex_out, "0123456789ABCDEF");
}

void dm_binary_to_hex_lc(const void *handlep, size_t handlen, char *hex_out)
{
    to_hex(handlep, handlen, hex_out, "0123456789abcdef");
}

// Handles from the kernel.

namespace {

// The handle the kernel left in a dm_path_handle record: its fid length
// must fit the record's 64-byte handle buffer.
int handle_from_record(const uint8_t *rec, void **handlepp, size_t *handlenp)
{
    ZrByteReader r(rec, DM_PATH_HANDLE_SIZE);
    // The fid length sits right after the 8-byte file-system id at the start of the handle.
    r.seek(DM_PH_HANDLE + 8);
    uint16_t fidlen = r.be16();
    if (fidlen > DM_FIDLEN_MAX) {
        errno = EINVAL;
        return -1;
    }
    // The full handle is the fid plus 8 bytes of id and 2 of length, so a fid length of 14 gives
    // 24 bytes. This is the inverse of the check in dm_crack_handle.
    size_t len = fidlen + 10u;
    void *h = malloc(len);
    if (h == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(h, rec + DM_PH_HANDLE, len);
    *handlepp = h;
    *handlenp = len;
    return 0;
}

// Fills one record with flags, path length and path, and the driver leaves the handle in that same
// record. On success the caller owns the allocated handle.
int path_to_handle_flags(const char *path, void **handlepp, size_t *handlenp, uint32_t flags)
{
    if (path == nullptr) {
        zrdmapi_debug("dm_path_to_handle_flags: NULL path\n");
        errno = EINVAL;
        return -1;
    }
    // The scan stops just past the limit, so an overlong or unterminated string is not followed
    // any further.
    size_t n = strnlen(path, DM_PATH_MAX + 1);
    if (n == 0) {
        errno = ENOENT;
        return -1;
    }
    if (n > DM_PATH_MAX - 1) {  // the path and its NUL fill at most the record's 1024 bytes
        errno = ENAMETOOLONG;
        return -1;
    }
    // Pins the layout: the path field runs to 4 bytes before the end of the record, so a path of
    // the greatest accepted length still fits with its NUL.
    static_assert(DM_PH_PATH + DM_PATH_MAX + 4 == DM_PATH_HANDLE_SIZE);
    uint8_t rec[DM_PATH_HANDLE_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_PH_FLAGS, flags);
    DmPut32(rec, sizeof rec, DM_PH_PATHLEN, static_cast<uint32_t>(n));
    DmPutBytes(rec, sizeof rec, DM_PH_PATH, path, n + 1);
    if (zrdmapi_call_driver(DMIG_PATH_HANDLE, rec, sizeof rec) < 0)
        return -1;
    return handle_from_record(rec, handlepp, handlenp);
}

} // namespace

// This and the two client variants below differ only in the flag word they send: 1 here, 0 for the
// client form and 2 for the nf form.
int dm_path_to_handle(const char *path, void **handlepp, size_t *handlenp)
{
    return path_to_handle_flags(path, handlepp, handlenp, 1);
}

int dm_path_to_handle_client(const char *path, void **handlepp, size_t *handlenp)
{
    return path_to_handle_flags(path, handlepp, handlenp, 0);
}

int dm_path_to_handle_client_nf(const char *path, void **handlepp, size_t *handlenp)
{
    return path_to_handle_flags(path, handlepp, handlenp, 2);
}

// Uses the same driver call as the other path functions but leaves the flag word zero and keeps
// just the file-system id of the returned handle. build_locked relies on it to identify each
// mount.
int dm_path_to_fshandle(const char *path, void **handlepp, size_t *handlenp)
{
    const char *p = path != nullptr ? path : "";
    size_t n = strnlen(p, DM_PATH_MAX + 1);
    if (n > DM_PATH_MAX - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    uint8_t rec[DM_PATH_HANDLE_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_PH_PATHLEN, static_cast<uint32_t>(n));
    DmPutBytes(rec, sizeof rec, DM_PH_PATH, p, n + 1);
    if (zrdmapi_call_driver(DMIG_PATH_HANDLE, rec, sizeof rec) < 0)
        return -1;
    dm_fsid_t fsid;
    DmGetBytes(rec, sizeof rec, DM_PH_HANDLE, &fsid, 8);
    return dm_make_fshandle(&fsid, handlepp, handlenp);
}

// The request is issued on the descriptor itself, which is also stored in the record. The reply is
// unpacked just as for a path.
int dm_fd_to_handle(int fd, void **handlepp, size_t *handlenp)
{
    uint8_t rec[DM_PATH_HANDLE_SIZE] = {};
    DmPut32(rec, sizeof rec, DM_PH_FD, static_cast<uint32_t>(fd));
    if (dm_file_request(fd, DMF_FD_TO_HANDLE, rec) < 0)
        return -1;
    return handle_from_record(rec, handlepp, handlenp);
}

// Finds the target's mount point in the mount cache, asks the kernel for the path relative to the
// directory handle through a descriptor on that mount, and joins the two. A global target passes
// the validity test but has no mount, so it ends in ENOENT.
int dm_handle_to_path(const void *dir_handlep, size_t dir_handlen, const void *target_handlep,
                      size_t target_handlen, size_t userpath_buflen, char *userpath_bufp, size_t *return_lenp)
{
    if (userpath_buflen == 0 || return_lenp == nullptr || userpath_bufp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if ((dir_handlep != nullptr && !dm_handle_is_valid(dir_handlep, dir_handlen)) ||
        !dm_handle_is_valid(target_handlep, target_handlen)) {
        errno = EBADF;
        return -1;
    }
    char mnt[DM_PATH_MAX];
    if (dm_fshandle_to_mountpoint(target_handlep, target_handlen, mnt) < 0) {
        errno = ENOENT;
        return -1;
    }
    uint8_t dirh[DM_FILE_HANDLE_LEN];
    if (dir_handlep == nullptr) {
        dm_fsid_t fsid;
        if (dm_handle_to_fsid(target_handlep, target_handlen, &fsid) < 0)
            return -1;
        // With no directory given, a handle with inode 0 and generation 0 on the target's file
        // system takes its place.
        DmHandleEncode(dirh, fsid, 0, 0);
        dir_handlep = dirh;
        dir_handlen = sizeof dirh;
    }
    int fd = ZrIoctlOpen(mnt, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint8_t rec[DM_HANDLE_PATH_SIZE] = {};
    DmPutBytes(rec, sizeof rec, DM_HP_DIRHANDLE, dir_handlep, dir_handlen);
    DmPut64(rec, sizeof rec, DM_HP_DIRHANDLEN, dir_handlen);
    DmPutBytes(rec, sizeof rec, DM_HP_HANDLE, target_handlep, target_handlen);
    DmPut64(rec, sizeof rec, DM_HP_HANDLEN, target_handlen);
    int rc = dm_file_request(fd, DMF_HANDLE_TO_PATH, rec);
    {
        // The close could overwrite the errno of a failed request, so errno is kept across it.
        DmKeepErrno keep;
        ZrIoctlClose(fd);
    }
    if (rc < 0)
        return -1;
    const char *path = reinterpret_cast<const char *>(rec + DM_HP_PATH);
    size_t plen = strnlen(path, DM_PATH_MAX);
    if (plen == DM_PATH_MAX) {  // unterminated path from the kernel
        errno = EIO;
        return -1;
    }
    size_t mlen = strlen(mnt);
    // Room for the mount point, a joining slash, the path and the NUL: "/zr" with "a/b" needs 3 +
    // 3 + 2 = 8. If the path brings its own leading slash, this is one more than is used.
    size_t need = plen == 0 ? mlen + 1 : mlen + plen + 2;
    *return_lenp = need;
    // The needed length is already stored, so a caller that gets ERANGE can retry with a buffer of
    // that size.
    if (userpath_buflen < need) {
        errno = ERANGE;
        return -1;
    }
    if (plen == 0)
        snprintf(userpath_bufp, need, "%s", mnt);
    else
        snprintf(userpath_bufp, need, "%s%s%s", mnt, path[0] == '/' ? "" : "/", path);
    return 0;
}

// Special path and opening by handle.

int dm_format_special_path(const void *handlep, dm_size_t handlen, dm_ino_t *inum, char *mnt_pnt, char *path)
{
    if (!dm_handle_is_valid(handlep, handlen) || dm_handle_is_global(handlep, handlen)) {
        errno = EBADF;
        return -1;
    }
    if (dm_fshandle_to_mountpoint(handlep, handlen, mnt_pnt) < 0) {
        errno = ENOENT;
        return -1;
    }
    dm_ino_t ino = 0;
    // The result is ignored on purpose: a file-system handle has no inode, and ino then stays 0.
    dm_handle_to_ino(handlep, handlen, &ino);
    if (inum != nullptr)
        *inum = ino;
    char hex[2 * DM_HANDLE_MAX + 1];
    dm_binary_to_hex(handlep, handlen, hex);
    // A file-system handle has no inode: it opens the mount point itself.
    int n = handlen == DM_FSHANDLE_LEN ? snprintf(path, DM_PATH_MAX, "%s", mnt_pnt)
                                       : snprintf(path, DM_PATH_MAX, "%s/__ZRFS_Handle.%s", mnt_pnt, hex);
    // snprintf returns the length it wanted, so a value at or over the limit means the name was
    // cut. The path is emptied so that a truncated name cannot be opened by mistake.
    if (n < 0 || n >= DM_PATH_MAX) {
        path[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Opens a fresh descriptor that belongs to the caller, whatever the cache holds.
int dm_open_by_handle_nocache(const void *handlep, size_t handlen, uint32_t oflags)
{
    char mnt[DM_PATH_MAX];
    char path[DM_PATH_MAX];
    if (dm_format_special_path(handlep, handlen, nullptr, mnt, path) < 0)
        return -1;
    return ZrIoctlOpen(path, static_cast<int>(oflags) | O_CLOEXEC);
}

// Shares one descriptor among the users of a held handle. A handle that is held but not yet opened
// is opened here and its descriptor stored; a handle that is not held gets a private descriptor.
int dm_open_by_handle(const void *handlep, size_t handlen, uint32_t oflags)
{
    if (!dm_handle_is_valid(handlep, handlen)) {
        errno = EBADF;
        return -1;
    }
    int fd = -1;
    bool held = dm_fdcache_search(handlep, handlen, &fd) == 1;
    // The cached descriptor is returned as it was first opened; oflags matters only when an open
    // takes place below.
    if (held && fd >= 0)
        return fd;
    // A plain read-only open gets O_NONBLOCK added; other flag sets pass through unchanged.
    fd = dm_open_by_handle_nocache(handlep, handlen, oflags == O_RDONLY ? (O_RDONLY | O_NONBLOCK) : oflags);
    if (fd >= 0 && held)
        dm_fdcache_update_fd(handlep, handlen, fd);
    return fd;
}

void dm_close_by_handle(const void *handlep, size_t handlen, int fd)
{
    if (!dm_handle_is_valid(handlep, handlen))
        return;
    DmKeepErrno keep;
    int held_fd = -1;
    // The cached descriptor belongs to the cache: it closes at its last
    // release or a flush, never under another holder's call.
    if (dm_fdcache_search(handlep, handlen, &held_fd) == 1 && held_fd == fd)
        return;
    ZrIoctlClose(fd);
}

// Counterpart of dm_open_by_handle_nocache: it closes without asking the cache, so it must not be
// given a descriptor the cache holds.
void dm_close_by_handle_nocache(const void *, size_t, int fd)
{
    DmKeepErrno keep;
    ZrIoctlClose(fd);
}

// Descriptor cache.

namespace {

// One held handle. fd_handlen 0 marks a free slot, fd_count is the number of holds, and fd_fd is
// -1 until the handle has been opened.
struct dm_fd_entry {
    dm_handle_t fd_handle;
    size_t fd_handlen;
    int fd_count;
    int fd_fd;
};

pthread_mutex_t dm_fd_cache_lock = PTHREAD_MUTEX_INITIALIZER;
// A fixed table of eight slots guarded by dm_fd_cache_lock. Nothing is evicted to make room.
dm_fd_entry dm_fd_cache[8];
// Static storage starts with fd_fd 0, which is a real descriptor number, so the slots must be set
// to -1 before use.
bool dm_fd_cache_initialized = false;

void init_locked(void)
{
    for (auto &e : dm_fd_cache)
        e = dm_fd_entry{{}, 0, 0, -1};
    dm_fd_cache_initialized = true;
}

// The lock must be held, and the returned pointer is good only while it is. An uninitialized cache
// or an oversized handle counts as a miss.
dm_fd_entry *find_locked(const void *handlep, size_t handlen)
{
    if (!dm_fd_cache_initialized || handlen > DM_HANDLE_MAX)
        return nullptr;
    for (auto &e : dm_fd_cache)
        if (e.fd_handlen != 0 && dm_handle_cmp(e.fd_handle.bytes, e.fd_handlen, handlep, handlen) == 0)
            return &e;
    return nullptr;
}

// Closes the descriptor if one was opened and returns the slot to the free state, with the lock
// held.
void free_entry_locked(dm_fd_entry &e)
{
    if (e.fd_fd >= 0)
        ZrIoctlClose(e.fd_fd);
    e = dm_fd_entry{{}, 0, 0, -1};
}

} // namespace

// Repeated calls do no harm, and calling it is optional, since the first hold initializes the
// cache too.
void dm_fdcache_init(void)
{
    pthread_mutex_lock(&dm_fd_cache_lock);
    if (!dm_fd_cache_initialized)
        init_locked();
    pthread_mutex_unlock(&dm_fd_cache_lock);
}

// Adds a hold, returning 1 on success and 0 when the length is out of range or no slot is free. A
// repeated hold on the same handle raises the count and takes no new slot.
int dm_fdcache_handle_hold(const void *handlep, size_t handlen)
{
    if (handlen == 0 || handlen > DM_HANDLE_MAX)
        return 0;
    pthread_mutex_lock(&dm_fd_cache_lock);
    if (!dm_fd_cache_initialized)
        init_locked();
    int ok = 0;
    if (dm_fd_entry *e = find_locked(handlep, handlen)) {
        e->fd_count++;
        ok = 1;
    } else {
        for (auto &f : dm_fd_cache) {
            if (f.fd_handlen == 0) {
                // A new entry starts with one hold and no descriptor; dm_open_by_handle supplies
                // that later.
                f = dm_fd_entry{{}, handlen, 1, -1};
                memcpy(f.fd_handle.bytes, handlep, handlen);
                ok = 1;
                break;
            }
        }
    }
    pthread_mutex_unlock(&dm_fd_cache_lock);
    return ok;
}

int dm_fdcache_handle_rele(const void *handlep, size_t handlen)
{
    pthread_mutex_lock(&dm_fd_cache_lock);
    int ok = 0;
    if (dm_fd_entry *e = find_locked(handlep, handlen)) {
        // The last release closes the shared descriptor, so a holder must not use it after its own
        // release.
        if (--e->fd_count <= 0)
            free_entry_locked(*e);
        ok = 1;
    }
    pthread_mutex_unlock(&dm_fd_cache_lock);
    return ok;
}

// Returns 1 for a held handle, with *fd at -1 if it is not open yet. On a miss *fd is left alone,
// so callers test the result as well as the descriptor.
int dm_fdcache_search(const void *handlep, size_t handlen, int *fd)
{
    pthread_mutex_lock(&dm_fd_cache_lock);
    int ok = 0;
    if (dm_fd_entry *e = find_locked(handlep, handlen)) {
        *fd = e->fd_fd;
        ok = 1;
    }
    pthread_mutex_unlock(&dm_fd_cache_lock);
    return ok;
}

// If the handle is no longer held, nothing is stored and the descriptor stays the opener's to
// close.
void dm_fdcache_update_fd(const void *handlep, size_t handlen, int fd)
{
    pthread_mutex_lock(&dm_fd_cache_lock);
    if (dm_fd_entry *e = find_locked(handlep, handlen))
        e->fd_fd = fd;
    pthread_mutex_unlock(&dm_fd_cache_lock);
}

// Empties the slots whatever their hold counts, closing descriptors that other holders may still
// be using.
void dm_fdcache_flush(void)
{
    pthread_mutex_lock(&dm_fd_cache_lock);
    if (dm_fd_cache_initialized)
        for (auto &e : dm_fd_cache)
            if (e.fd_handlen != 0)
                free_entry_locked(e);
    pthread_mutex_unlock(&dm_fd_cache_lock);
}

// Session and token play no part; a hold is per handle across the process. A full cache is
// reported as ENOMEM.
int dm_obj_ref_hold(dm_sessid_t, dm_token_t, const void *handlep, size_t handlen)
{
    if (!dm_handle_is_valid(handlep, handlen)) {
        errno = EBADF;
        return -1;
    }
    if (!dm_fdcache_handle_hold(handlep, handlen)) {
        errno = ENOMEM;
        return -1;
    }
    errno = 0;
    return 0;
}

int dm_obj_ref_rele(dm_sessid_t, dm_token_t, const void *handlep, size_t handlen)
{
    if (!dm_handle_is_valid(handlep, handlen)) {
        errno = EBADF;
        return -1;
    }
    // Releasing the global handle drops all holds at once.
    if (dm_handle_is_global(handlep, handlen)) {
        dm_fdcache_flush();
    } else if (!dm_fdcache_handle_rele(handlep, handlen)) {
        errno = ENOENT;
        return -1;
    }
    errno = 0;
    return 0;
}

// Returns 1 if held, 0 if not and -1 for an invalid handle. errno is cleared, so a result of 0
// does not carry an old error.
int dm_obj_ref_query(dm_sessid_t, dm_token_t, const void *handlep, size_t handlen)
{
    if (!dm_handle_is_valid(handlep, handlen)) {
        errno = EBADF;
        return -1;
    }
    int fd;
    int held = dm_fdcache_search(handlep, handlen, &fd);
    errno = 0;
    return held;
}

// Mount cache.

namespace {

// mcd_valid stays 0 from the calloc until the status call succeeds; until then the rename-tracking
// value means nothing.
struct mount_cache_data_t {
    int mcd_valid;
    int mcd_rename_tracking;
};

// Each mount sits on two chains. mnt_next links the full list, which owns the entries and their
// strings, while mnt_htab_next links one hash bucket and only borrows them.
struct mnt_cache_t {
    char *mnt_dir;
    char *mnt_fsname;
    dm_fsid_t mnt_fsid;
    mnt_cache_t *mnt_next;
    mnt_cache_t *mnt_htab_next;
    mount_cache_data_t mnt_mcd;
};

// Guards the list, the hash table and the saved time. It is not recursive, so code running under
// it must not call the public functions that take it.
pthread_mutex_t dm_mount_cache_lock = PTHREAD_MUTEX_INITIALIZER;
mnt_cache_t *mount_cache = nullptr;
mnt_cache_t **mount_cache_tab = nullptr;
size_t mount_cache_tab_size = 0;
struct timeval saved_change_time = {0, 0};

// Folds the 64-bit id down so that its high bits also affect the bucket, then masks it; size must
// therefore be a power of two. With size 32, id 0x1234 folds to 0x1226, then 0x1304, and lands in
// bucket 4.
size_t fsid_chain(dm_fsid_t f, size_t size)
{
    uint64_t a = f ^ (f >> 32);
    a ^= a >> 16;
    a ^= a >> 8;
    a ^= a >> 4;
    return static_cast<size_t>(a & (size - 1));
}

// The saved change time is left alone, so a caller that wants the next build to run has to reset
// it, as dm_handle_reset does.
void free_cache_locked(void)
{
    free(mount_cache_tab);
    mount_cache_tab = nullptr;
    mount_cache_tab_size = 0;
    while (mount_cache != nullptr) {
        mnt_cache_t *m = mount_cache;
        mount_cache = m->mnt_next;
        free(m->mnt_dir);
        free(m->mnt_fsname);
        free(m);
    }
}

// The driver returns two 64-bit values, seconds and then microseconds.
int change_time(struct timeval *tv)
{
    uint8_t t[16] = {};
    if (dm_ctl_ioctl(DMIG_MNT_CHANGE_IOCTL, t) < 0)
        return -1;
    tv->tv_sec = static_cast<time_t>(DmGet64(t, sizeof t, 0));
    tv->tv_usec = static_cast<suseconds_t>(DmGet64(t, sizeof t, 8));
    return 0;
}

// A failure here is logged and leaves mcd_valid at 0; the mount stays in the cache and can still
// be found by its id.
void init_mount_cache_data(mnt_cache_t *m)
{
    int fd = ZrIoctlOpen(m->mnt_dir, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        zrdmapi_debug("InitMountCacheData: open(%s) failed, errno/%d\n", m->mnt_dir, errno);
        return;
    }
    StatFsReply_t sf;
    memset(&sf, 0, sizeof sf);
    int rc = ZrIoctl(fd, F_STATFS, &sf);
    // Saved before the close, which may change errno, so that the message below reports the status
    // call's error.
    int e = errno;
    ZrIoctlClose(fd);
    if (rc < 0) {
        zrdmapi_debug("InitMountCacheData: status of %s failed, errno/%d\n", m->mnt_dir, e);
        return;
    }
    m->mnt_mcd.mcd_valid = 1;
    m->mnt_mcd.mcd_rename_tracking = (sf.fr_options & 0x100) != 0;
}

// Returns 0 if the mount table has not changed, 1 after a full rebuild and -1 on failure, when the
// cache may still hold the mounts that could be read. The lock must be held, and a rebuild frees
// the old entries, so pointers into the cache do not survive this call.
int build_locked(void)
{
    struct timeval tv;
    if (change_time(&tv) < 0) {
        zrdmapi_debug("dm_build_mnt_cache: failed to get last change time\n");
        return -1;
    }
    if (tv.tv_sec == saved_change_time.tv_sec && tv.tv_usec == saved_change_time.tv_usec)
        return 0;
    // This time was read before the mount table, so a change made during the scan shows up as a
    // different time and the next call rebuilds.
    saved_change_time = tv;
    free_cache_locked();

    char host[DM_PATH_MAX];
    if (ZrHostPath("/proc/mounts", host, sizeof host) != 0)
        return -1;
    FILE *f = fopen(host, "re");
    if (f == nullptr)
        return -1;
    int result = 0;
    size_t count = 0;
    struct mntent ent;
    char buf[4 * DM_PATH_MAX];
    while (getmntent_r(f, &ent, buf, sizeof buf) != nullptr) {
        if (ent.mnt_dir == nullptr || ent.mnt_type == nullptr || !ZrHostIsOurFsType(ent.mnt_type))
            continue;
        void *h = nullptr;
        size_t hlen = 0;
        if (dm_path_to_fshandle(ent.mnt_dir, &h, &hlen) < 0) {
            // One unreachable mount makes the result -1 but does not keep the others out of the
            // cache.
            result = -1;
            continue;
        }
        auto *m = static_cast<mnt_cache_t *>(calloc(1, sizeof(mnt_cache_t)));
        // The strings in ent live in buf and are overwritten by the next read, so they have to be
        // copied.
        char *dir = strdup(ent.mnt_dir);
        char *fsname = ent.mnt_fsname != nullptr ? strdup(ent.mnt_fsname) : nullptr;
        if (m == nullptr || dir == nullptr) {
            free(m);
            free(dir);
            free(fsname);
            free(h);
            result = -1;
            break;
        }
        m->mnt_dir = dir;
        m->mnt_fsname = fsname;
        memcpy(&m->mnt_fsid, h, 8);
        free(h);
        m->mnt_next = mount_cache;
        mount_cache = m;
        count++;
    }
    fclose(f);
    for (mnt_cache_t *m = mount_cache; m != nullptr; m = m->mnt_next)
        init_mount_cache_data(m);

    // The table gets four times the largest power of two not above count, and at least 32 slots.
    // Ten mounts give 8 * 4 = 32 and twenty give 16 * 4 = 64, so it is at most half full.
    size_t p2 = 1;
    while (p2 * 2 <= count)
        p2 *= 2;
    size_t size = count == 0 ? 32 : p2 * 4;
    if (size < 32)
        size = 32;
    if ((size & (size - 1)) != 0)
        PanicCheckedBuild(__FILE__, __LINE__, "%s", "(mount_cache_tab_size & (mount_cache_tab_size-1)) == 0");
    // Without memory for the table the build still succeeds; search_locked then walks the list.
    mount_cache_tab = static_cast<mnt_cache_t **>(calloc(size, sizeof(mnt_cache_t *)));
    mount_cache_tab_size = mount_cache_tab != nullptr ? size : 0;
    for (mnt_cache_t *m = mount_cache; m != nullptr && mount_cache_tab != nullptr; m = m->mnt_next) {
        size_t c = fsid_chain(m->mnt_fsid, mount_cache_tab_size);
        // The list is in reverse mount-table order and this insertion reverses it again, so if one
        // id is mounted twice the bucket yields the mount listed first.
        m->mnt_htab_next = mount_cache_tab[c];
        mount_cache_tab[c] = m;
    }
    return result == 0 ? 1 : -1;
}

mnt_cache_t *search_locked(dm_fsid_t fsid)
{
    if (mount_cache_tab != nullptr) {
        for (mnt_cache_t *m = mount_cache_tab[fsid_chain(fsid, mount_cache_tab_size)]; m; m = m->mnt_htab_next)
            if (m->mnt_fsid == fsid)
                return m;
        return nullptr;
    }
    for (mnt_cache_t *m = mount_cache; m != nullptr; m = m->mnt_next)
        if (m->mnt_fsid == fsid)
            return m;
    return nullptr;
}

// Finds the mount of a file or file-system handle by its id. The entry may be used only while the
// lock is held, since a later rebuild frees it.
mnt_cache_t *lookup_locked(const void *handlep, size_t handlen)
{
    dm_fsid_t fsid;
    if (handlen < DM_FSHANDLE_LEN || dm_handle_to_fsid(handlep, handlen, &fsid) < 0)
        return nullptr;
    // A build that failed for one mount (another host's, one going away)
    // still holds the others.
    if (mount_cache == nullptr)
        (void)build_locked();
    if (mnt_cache_t *m = search_locked(fsid))
        return m;
    // A miss rebuilds once, and only when the mount table moved.
    if (build_locked() == 0)
        return nullptr;
    return search_locked(fsid);
}

// Copies a cached text into a caller's 1024 bytes.
int copy_out(const char *s, char *out)
{
    // The limit includes the NUL, so the longest text accepted is 1023 characters.
    if (strlen(s) >= DM_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(out, s);
    return 0;
}

} // namespace

int dm_build_mnt_cache(void)
{
    pthread_mutex_lock(&dm_mount_cache_lock);
    int rc = build_locked();
    pthread_mutex_unlock(&dm_mount_cache_lock);
    return rc;
}

size_t dm_mnt_cache_tab_size(void)
{
    pthread_mutex_lock(&dm_mount_cache_lock);
    size_t n = mount_cache_tab_size;
    pthread_mutex_unlock(&dm_mount_cache_lock);
    return n;
}

// Takes a file handle as well as a file-system handle, and mntpnt must have room for DM_PATH_MAX
// bytes.
int dm_fshandle_to_mountpoint(const void *handlep, size_t handlen, char *mntpnt)
{
    pthread_mutex_lock(&dm_mount_cache_lock);
    mnt_cache_t *m = lookup_locked(handlep, handlen);
    int rc = m != nullptr ? copy_out(m->mnt_dir, mntpnt) : -1;
    pthread_mutex_unlock(&dm_mount_cache_lock);
    return rc;
}

// Either output pointer may be null to skip that text. If the file-system name does not fit, the
// mount point is not copied.
int dm_fshandle_to_filesystem(const void *handlep, size_t handlen, char *fsname, char *mntpnt)
{
    pthread_mutex_lock(&dm_mount_cache_lock);
    mnt_cache_t *m = lookup_locked(handlep, handlen);
    int rc = m != nullptr ? 0 : -1;
    if (m != nullptr && fsname != nullptr)
        rc = copy_out(m->mnt_fsname != nullptr ? m->mnt_fsname : "", fsname);
    if (rc == 0 && m != nullptr && mntpnt != nullptr)
        rc = copy_out(m->mnt_dir, mntpnt);
    pthread_mutex_unlock(&dm_mount_cache_lock);
    return rc;
}

// Returns 1 or 0 for tracking on or off, and -1 if the mount is unknown or its status could not be
// read.
int dm_fs_rename_tracking_enabled(void *handlep, size_t handlen)
{
    pthread_mutex_lock(&dm_mount_cache_lock);
    mnt_cache_t *m = lookup_locked(handlep, handlen);
    int rc = m != nullptr && m->mnt_mcd.mcd_valid ? m->mnt_mcd.mcd_rename_tracking : -1;
    pthread_mutex_unlock(&dm_mount_cache_lock);
    return rc;
}

// Returns a snapshot that the caller owns, both the array and the strings in it. A build that
// fails, even for one mount, gives null with *count 0.
dm_mnt_cache_t *dm_report_mnt_cache(uint32_t *count)
{
    *count = 0;
    pthread_mutex_lock(&dm_mount_cache_lock);
    dm_mnt_cache_t *out = nullptr;
    if (build_locked() >= 0) {
        uint32_t n = 0;
        for (mnt_cache_t *m = mount_cache; m != nullptr; m = m->mnt_next)
            n++;
        // At least one element is allocated, so an empty cache gives a non-null array with count 0
        // and differs from a failure.
        out = static_cast<dm_mnt_cache_t *>(calloc(n > 0 ? n : 1, sizeof(dm_mnt_cache_t)));
        if (out == nullptr) {
            errno = ENOMEM;
        } else {
            uint32_t i = 0;
            for (mnt_cache_t *m = mount_cache; m != nullptr; m = m->mnt_next, i++) {
                out[i].cached_fsid = m->mnt_fsid;
                out[i].cached_mnt = strdup(m->mnt_dir);
            }
            *count = n;
        }
    }
    pthread_mutex_unlock(&dm_mount_cache_lock);
    return out;
}

// Returns 1 if the mount table has changed since the saved time, 0 if not and -1 if the time
// cannot be read. It rebuilds nothing.
int dm_check_mnt_cache_stale(void)
{
    pthread_mutex_lock(&dm_mount_cache_lock);
    struct timeval tv;
    int rc = -1;
    if (change_time(&tv) == 0)
        rc = tv.tv_sec != saved_change_time.tv_sec || tv.tv_usec != saved_change_time.tv_usec;
    pthread_mutex_unlock(&dm_mount_cache_lock);
    return rc;
}

int get_last_mount_change_time(struct timeval *tv) { return change_time(tv); }

void dm_handle_reset(void)
{
    dm_fdcache_flush();
    pthread_mutex_lock(&dm_mount_cache_lock);
    free_cache_locked();
    // Without this the next build would see an unchanged time and return early with the cache
    // still empty.
    saved_change_time = {0, 0};
    pthread_mutex_unlock(&dm_mount_cache_lock);
}
