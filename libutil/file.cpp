/*
 * Wraps POSIX file, directory and mapping calls in functions that return an error code, as a rule
 * an errno or ZR_ value, instead of leaving it in errno. Opening yields a heap-allocated handle
 * around one descriptor; reading, writing, seeking, truncating and mapping take that handle, and
 * closing it releases both. Directory listing is similar: the start call already delivers the
 * first entry, further calls advance, and the caller must end the enumeration. Tree removal works
 * relative to open directory descriptors rather than by rebuilding paths.
 */
#include "libutil/zrfile.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "include/zrerror.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Longest composed path that tree removal accepts: 1024 characters pass, 1025 end the walk with
// ZR_ENAMETOOLONG.
constexpr size_t kRmPathMax = 1024;

// Write access maps to O_RDWR rather than O_WRONLY, so a handle opened for writing can also be
// read, and QvfsMmap, which asks for a shared read-write mapping, can use it.
int open_flags(QvfsFlgs_t f)
{
    int flags = (f & QVFS_FLG_WRITE) ? O_RDWR : O_RDONLY;
    if (f & QVFS_FLG_CREATE)
        flags |= O_CREAT;
    // O_EXCL has no defined meaning for regular files without O_CREAT, so the exclusive flag is
    // dropped when creation was not asked for.
    if ((f & QVFS_FLG_CREATE) && (f & QVFS_FLG_EXCL))
        flags |= O_EXCL;
    return flags | O_CLOEXEC;
}

// Clears the whole result first, so anything that is neither a directory nor a regular file keeps
// a type of 0.
void fill_stat(const struct stat &st, QvfsStat_t *out)
{
    memset(out, 0, sizeof *out);
    if (S_ISDIR(st.st_mode))
        out->QvfsFiType = QVFS_FITYPE_DIR;
    else if (S_ISREG(st.st_mode))
        out->QvfsFiType = QVFS_FITYPE_FILE;
    out->QvfsSz = (QvfsSz_t)st.st_size;
    out->QvfsAtime = st.st_atime;
    out->QvfsMtime = st.st_mtime;
    out->QvfsCtime = st.st_ctime;
}

bool bad_handle(const QvfsHndl_t *h) { return h == nullptr || h->_QvfsHndl < 0; }

// Opens without waiting for a FIFO's other end; when only a regular file
// will do, anything else is closed again with ZR_EINVAL. The descriptor or
// -1 goes to *fd; 0 or the error.
int open_fd(const char *path, int flags, bool regular_only, int *fd)
{
    *fd = -1;
    // O_NOCTTY keeps a terminal from becoming the controlling one before the type check can turn
    // it down. The mode 0664 matters only when O_CREAT is set, and the umask still narrows it.
    int f = open(path, flags | (regular_only ? O_NONBLOCK | O_NOCTTY : 0), 0664);
    if (f < 0)
        return errno;
    if (regular_only) {
        struct stat st;
        if (fstat(f, &st) != 0) {
            // Saved before close, which may overwrite errno.
            int err = errno;
            close(f);
            return err;
        }
        if (!S_ISREG(st.st_mode)) {
            close(f);
            return ZR_EINVAL;
        }
        // O_NONBLOCK was wanted just for the open, so it is taken off again before the caller gets
        // the descriptor. A failure here is ignored.
        int fl = fcntl(f, F_GETFL);
        if (fl >= 0)
            (void)fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
    }
    *fd = f;
    return 0;
}

// Common path of QvfsOpen and QvfsOpenRegular. *out is cleared before the other checks, so a
// failed open leaves a null handle behind; on success the caller owns the handle and gives it back
// through QvfsClose.
int open_handle(const char *path, QvfsFlgs_t flags, bool regular_only, QvfsHndl_t **out)
{
    if (out == nullptr)
        return ZR_EINVAL;
    *out = nullptr;
    if (path == nullptr)
        return ZR_EINVAL;
    auto *h = static_cast<QvfsHndl_t *>(malloc(sizeof(QvfsHndl_t)));
    if (h == nullptr)
        return ZR_ENOMEM;
    _QvfsInitHndl(h);
    int err = open_fd(path, open_flags(flags), regular_only, &h->_QvfsHndl);
    if (err != 0) {
        free(h);
        return err;
    }
    *out = h;
    return 0;
}

} // namespace

// Uses -1 for "no descriptor" because 0 is a valid one; bad_handle and QvfsClose test for negative
// values.
void _QvfsInitHndl(QvfsHndl_t *qvfsHndl)
{
    qvfsHndl->_QvfsHndl = -1;
    qvfsHndl->_QvfsHndlMmap = -1;
    qvfsHndl->_QvfsHndlMmapRefCnt = 0;
}

int QvfsOpen(const char *QvfsPath, QvfsFlgs_t QvfsFlgs, QvfsHndl_t **QvfsHndlOut)
{
    return open_handle(QvfsPath, QvfsFlgs, false, QvfsHndlOut);
}

int QvfsOpenRegular(const char *QvfsPath, QvfsFlgs_t QvfsFlgs, QvfsHndl_t **QvfsHndlOut)
{
    return open_handle(QvfsPath, QvfsFlgs, true, QvfsHndlOut);
}

// Returns a read stream that owns the descriptor, so fclose releases it. f_err may be null;
// otherwise it is written on success too, with 0.
FILE *FopenRegular(const char *f_path, int *f_err)
{
    int fd = -1;
    int err = f_path != nullptr ? open_fd(f_path, O_RDONLY | O_CLOEXEC, true, &fd) : ZR_EINVAL;
    FILE *fp = nullptr;
    if (err == 0) {
        fp = fdopen(fd, "r");
        // Without a stream nobody else owns the descriptor, so it has to be closed here.
        if (fp == nullptr) {
            err = errno;
            close(fd);
        }
    }
    if (f_err != nullptr)
        *f_err = err;
    return fp;
}

// The handle is freed and the caller's pointer cleared even when close reports an error, so a
// failed close must not be repeated. A second call with the same pointer finds null and returns
// ZR_EBADF.
int QvfsClose(QvfsHndl_t **QvfsHndlIn)
{
    if (QvfsHndlIn == nullptr || *QvfsHndlIn == nullptr)
        return ZR_EBADF;
    QvfsHndl_t *h = *QvfsHndlIn;
    int rc = 0;
    if (h->_QvfsHndl >= 0 && close(h->_QvfsHndl) != 0)
        rc = errno;
    free(h);
    *QvfsHndlIn = nullptr;
    return rc;
}

// *BuffSz carries the wanted size in and the size read out. With 4096 asked and 100 bytes left it
// returns 0 and sets 100; the next call returns 0 and sets 0, which is end of file. An interrupted
// read is not repeated here but returned as EINTR.
int QvfsRead(QvfsHndl_t *QvfsHndl, void *Buff, QvfsSz_t *BuffSz)
{
    if (BuffSz == nullptr)
        return ZR_EINVAL;
    if (bad_handle(QvfsHndl)) {
        *BuffSz = 0;
        return EBADF;
    }
    ssize_t n = read(QvfsHndl->_QvfsHndl, Buff, *BuffSz);
    if (n < 0) {
        *BuffSz = 0;
        return errno;
    }
    *BuffSz = (QvfsSz_t)n;
    return 0;
}

// Makes a single write call. A short write also returns 0, so the caller has to compare *BuffSz
// with the size it passed and send the rest itself.
int QvfsWrite(QvfsHndl_t *QvfsHndl, const void *Buff, QvfsSz_t *BuffSz)
{
    if (BuffSz == nullptr)
        return ZR_EINVAL;
    if (bad_handle(QvfsHndl)) {
        *BuffSz = 0;
        return EBADF;
    }
    ssize_t n = write(QvfsHndl->_QvfsHndl, Buff, *BuffSz);
    if (n < 0) {
        *BuffSz = 0;
        return errno;
    }
    *BuffSz = (QvfsSz_t)n;
    return 0;
}

int QvfsSeek(QvfsHndl_t *QvfsHndl, QvfsSz_t SeekPnt)
{
    if (bad_handle(QvfsHndl))
        return EBADF;
    // A larger value would turn negative when cast to the signed off_t.
    if (SeekPnt > (QvfsSz_t)INT64_MAX)
        return EINVAL;
    if (lseek(QvfsHndl->_QvfsHndl, (off_t)SeekPnt, SEEK_SET) < 0)
        return errno;
    return 0;
}

// Shrinking discards the tail and growing adds zero bytes. The file position stays where it was.
int QvfsFTruncate(QvfsHndl_t *QvfsHndl, QvfsSz_t QvfsSz)
{
    if (bad_handle(QvfsHndl))
        return EBADF;
    if (QvfsSz > (QvfsSz_t)INT64_MAX)
        return EINVAL;
    if (ftruncate(QvfsHndl->_QvfsHndl, (off_t)QvfsSz) != 0)
        return errno;
    return 0;
}

// The mapping is shared, so stores through it reach the file. QvfsSzStart must be a multiple of
// the page size, and the handle must have been opened with write access, or mmap refuses. The
// mapping outlives QvfsClose until it is unmapped.
int QvfsMmap(QvfsHndl_t *QvfsHndl, QvfsSz_t QvfsSzStart, QvfsSz_t QvfsSz, void **BuffOut)
{
    if (BuffOut == nullptr)
        return ZR_EINVAL;
    *BuffOut = nullptr;
    if (bad_handle(QvfsHndl))
        return EBADF;
    if (QvfsSzStart > (QvfsSz_t)INT64_MAX)
        return EINVAL;
    void *p = mmap(nullptr, QvfsSz, PROT_READ | PROT_WRITE, MAP_SHARED, QvfsHndl->_QvfsHndl,
                   (off_t)QvfsSzStart);
    if (p == MAP_FAILED)
        return errno;
    *BuffOut = p;
    return 0;
}

// BuffSz should be the length that was mapped. The caller's pointer is cleared even if munmap
// fails, and a pointer that is already null counts as done.
int QvfsMunmap(QvfsHndl_t *QvfsHndl, QvfsSz_t BuffSz, void **BuffIn)
{
    if (BuffIn == nullptr)
        return ZR_EINVAL;
    int rc = 0;
    if (*BuffIn != nullptr && munmap(*BuffIn, BuffSz) != 0)
        rc = errno;
    *BuffIn = nullptr;
    return rc;
}

int QvfsStatInternal(const char *QvfsPath, int FollowLinks, QvfsStat_t *QvfsStat)
{
    if (QvfsPath == nullptr || QvfsStat == nullptr)
        return ZR_EINVAL;
    memset(QvfsStat, 0, sizeof *QvfsStat);
    struct stat st;
    // With FollowLinks 0 a final symbolic link is examined itself; fill_stat then leaves its type
    // 0, since it is neither file nor directory.
    int rc = FollowLinks ? stat(QvfsPath, &st) : lstat(QvfsPath, &st);
    if (rc != 0)
        return errno;
    fill_stat(st, QvfsStat);
    return 0;
}

int QvfsStat(const char *QvfsPath, QvfsStat_t *QvfsStat) { return QvfsStatInternal(QvfsPath, 1, QvfsStat); }
int QvfsLStat(const char *QvfsPath, QvfsStat_t *QvfsStat) { return QvfsStatInternal(QvfsPath, 0, QvfsStat); }

int QvfsStatFS(const char *Path, QvfsStatFS_t *Stat)
{
    if (Path == nullptr || Stat == nullptr)
        return ZR_EINVAL;
    memset(Stat, 0, sizeof *Stat);
    struct statvfs sv;
    if (statvfs(Path, &sv) != 0)
        return errno;
    // POSIX counts f_blocks in units of f_frsize, so that is the size to multiply by; f_bsize
    // steps in when the file system reports 0. With 4096 and 1000 blocks the total is 4096000
    // bytes.
    Stat->QvfsBSize = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    Stat->QvfsBlocks = sv.f_blocks;
    Stat->QvfsBAvail = sv.f_bavail;
    return 0;
}

int QvfsMkdir(const char *QvfsPath)
{
    if (QvfsPath == nullptr)
        return ZR_EINVAL;
    if (mkdir(QvfsPath, 0755) != 0)
        return errno == EEXIST ? ZR_EEXIST : errno;
    return 0;
}

// Creates each missing directory along the path by cutting a private copy at every separator in
// turn. For "/a/b" it makes "/a" and then "/a/b". A backslash also separates and is put back as
// '/', so "a\b" makes "a" and then "a/b".
int QvfsMkPath(const char *QvfsPath)
{
    if (QvfsPath == nullptr || QvfsPath[0] == '\0')
        return ZR_EINVAL;
    char *copy = strdup(QvfsPath);
    if (copy == nullptr)
        return ZR_ENOMEM;
    // A directory that is already there is the normal case for the upper levels, so it counts as
    // made.
    auto made = [](const char *p) {
        int rc = QvfsMkdir(p);
        return (rc == ZR_EEXIST || rc == EEXIST) ? 0 : rc;
    };
    int rc = 0;
    char *p = copy;
    // Without this step the first cut of an absolute path would leave an empty string, which mkdir
    // rejects.
    if (*p == '/')
        p++;
    for (; *p != '\0' && rc == 0; p++) {
        if (*p != '/' && *p != '\\')
            continue;
        *p = '\0';
        rc = made(copy);
        *p = '/';
    }
    // The loop makes a directory when it meets a separator, so the last component is still to be
    // made.
    if (rc == 0)
        rc = made(copy);
    free(copy);
    return rc;
}

int QvfsDelete(const char *QvfsPath)
{
    if (QvfsPath == nullptr)
        return ZR_EINVAL;
    return unlink(QvfsPath) == 0 ? 0 : errno;
}

int QvfsDeleteDir(const char *QvfsPath)
{
    if (QvfsPath == nullptr)
        return ZR_EINVAL;
    return rmdir(QvfsPath) == 0 ? 0 : errno;
}

// Follows rename: an existing target is replaced in one step, and a move to another file system
// fails with EXDEV.
int QvfsRename(const char *QvfsPathOld, const char *QvfsPathNew)
{
    if (QvfsPathOld == nullptr || QvfsPathNew == nullptr)
        return ZR_EINVAL;
    return rename(QvfsPathOld, QvfsPathNew) == 0 ? 0 : errno;
}

namespace {

// Empties the directory open at dirfd (which it takes over). Every entry is
// examined and removed relative to dirfd, and subdirectories are opened with
// O_NOFOLLOW, so a link swapped in for a directory is removed as a link and
// never walked through. path_len tracks the composed path's length.
int rm_dir_contents(int dirfd, size_t path_len)
{
    // On success the stream owns dirfd and closedir releases it; on failure it is still ours to
    // close.
    DIR *d = fdopendir(dirfd);
    if (d == nullptr) {
        int err = errno;
        close(dirfd);
        return err;
    }
    int rc = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // Cleared here, it yields rc 0 at the end.
        errno = 0;
        struct dirent *de = readdir(d);
        if (de == nullptr) {
            rc = errno;
            break;
        }
        const char *name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // One is added for the slash: below "/tmp" (4) the entry "abc" gives 8.
        size_t child_len = path_len + 1 + strlen(name);
        if (child_len > kRmPathMax) {
            rc = ZR_ENAMETOOLONG;
            break;
        }
        struct stat st;
        // Not following links sends a link to a directory down the unlink branch, so its target
        // stays untouched.
        if (fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = errno;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (errno != ELOOP && errno != ENOTDIR) {
                    rc = errno;
                    break;
                }
                // Replaced by a link or a file since it was examined.
                if (unlinkat(::dirfd(d), name, 0) != 0) {
                    rc = errno;
                    break;
                }
                continue;
            }
            // The call closes sub itself, whatever it returns. Each level keeps its own directory
            // open meanwhile, so a deep tree uses one descriptor per level.
            rc = rm_dir_contents(sub, child_len);
            if (rc != 0)
                break;
            // A directory can be removed only once it is empty, hence after the recursive call.
            if (unlinkat(::dirfd(d), name, AT_REMOVEDIR) != 0) {
                rc = errno;
                break;
            }
        } else if (unlinkat(::dirfd(d), name, 0) != 0) {
            rc = errno;
            break;
        }
    }
    closedir(d);
    return rc;
}

} // namespace

// Removes a file, a link or a whole tree. It stops at the first error, and what was removed by
// then stays removed.
int QvfsRmPath(const char *QvfsPath)
{
    if (QvfsPath == nullptr)
        return ZR_EINVAL;
    struct stat st;
    if (lstat(QvfsPath, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return unlink(QvfsPath) == 0 ? 0 : errno;
    int fd = open(QvfsPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // The path stopped being a directory after lstat looked at it, so it is removed as a plain
        // entry.
        if (errno == ELOOP || errno == ENOTDIR)
            return unlink(QvfsPath) == 0 ? 0 : errno;
        return errno;
    }
    int rc = rm_dir_contents(fd, strlen(QvfsPath));
    if (rc != 0)
        return rc;
    // rmdir does not follow a final symbolic link.
    return rmdir(QvfsPath) == 0 ? 0 : errno;
}

int QvfsFileCopy(const char *SrcPath, const char *DstPath)
{
    if (SrcPath == nullptr || DstPath == nullptr)
        return ZR_EINVAL;
    int src = open(SrcPath, O_RDONLY | O_CLOEXEC);
    if (src < 0)
        return errno;
    struct stat st;
    if (fstat(src, &st) != 0) {
        int err = errno;
        close(src);
        return err;
    }
    int dst = open(DstPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (dst < 0) {
        int err = errno;
        close(src);
        return err;
    }
    int rc = 0;
    // An existing destination, or the umask, would otherwise decide the mode.
    if (fchmod(dst, st.st_mode & 0777) != 0)
        rc = errno;
    char buf[65536];
    while (rc == 0) {
        ssize_t n = read(src, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = errno;
            break;
        }
        if (n == 0)
            break;
        // write may take fewer bytes than offered, so the rest is sent from off onwards. On an
        // error the break leaves this inner loop, and the nonzero rc then ends the outer one.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(dst, buf + off, (size_t)(n - off));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                rc = errno;
                break;
            }
            off += w;
        }
    }
    // Some file systems report a delayed write error at close, so it counts, unless an earlier
    // error is already held.
    if (close(dst) != 0 && rc == 0)
        rc = errno;
    close(src);
    return rc;
}

// Returns ZR_ENOENT after the last entry. "." and ".." are delivered like other names.
int QvfsDirEnumNext(QvfsDirEnum_t *QvfsDirEnum, size_t ObjNameSz, char *ObjName, QvfsStat_t *QvfsStatOut)
{
    if (QvfsDirEnum == nullptr || QvfsDirEnum->FindHndl == nullptr || ObjName == nullptr || ObjNameSz == 0)
        return ZR_EINVAL;
    errno = 0;
    struct dirent *de = readdir(QvfsDirEnum->FindHndl);
    if (de == nullptr)
        return errno != 0 ? errno : ZR_ENOENT;
    ZrSnprintf(ObjName, ObjNameSz, "%s", de->d_name);
    if (QvfsStatOut != nullptr) {
        memset(QvfsStatOut, 0, sizeof *QvfsStatOut);
        struct stat st;
        // Flags of 0 follow links, as QvfsStat does. The lookup uses the entry's own name, since
        // ObjName may hold a shortened one.
        if (fstatat(dirfd(QvfsDirEnum->FindHndl), de->d_name, &st, 0) != 0)
            return errno;
        fill_stat(st, QvfsStatOut);
    }
    return 0;
}

// Opens the directory and delivers its first entry at once, so a caller handles that one before it
// calls QvfsDirEnumNext. On failure nothing needs to be ended.
int QvfsDirEnumStart(const char *QvfsPath, size_t ObjNameSz, char *ObjName, QvfsStat_t *QvfsStat,
                     QvfsDirEnum_t **QvfsDirEnumOut)
{
    if (QvfsDirEnumOut == nullptr)
        return ZR_EINVAL;
    *QvfsDirEnumOut = nullptr;
    if (QvfsPath == nullptr)
        return ZR_EINVAL;
    auto *e = static_cast<QvfsDirEnum_t *>(calloc(1, sizeof(QvfsDirEnum_t)));
    if (e == nullptr || (e->QvfsPath = strdup(QvfsPath)) == nullptr) {
        free(e);
        return ZR_ENOMEM;
    }
    int fd = open(QvfsPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && (e->FindHndl = fdopendir(fd)) == nullptr) {
        int err = errno;
        close(fd);
        // Restored because close may have changed it; the shared failure branch below reads errno
        // for both open and fdopendir.
        errno = err;
    }
    if (e->FindHndl == nullptr) {
        int err = errno;
        free(e->QvfsPath);
        free(e);
        return err;
    }
    int rc = QvfsDirEnumNext(e, ObjNameSz, ObjName, QvfsStat);
    if (rc != 0) {
        QvfsDirEnumEnd(&e);
        return rc;
    }
    *QvfsDirEnumOut = e;
    return 0;
}

void QvfsDirEnumEnd(QvfsDirEnum_t **QvfsDirEnumIn)
{
    if (QvfsDirEnumIn == nullptr || *QvfsDirEnumIn == nullptr)
        return;
    QvfsDirEnum_t *e = *QvfsDirEnumIn;
    if (e->FindHndl != nullptr)
        closedir(e->FindHndl);
    free(e->QvfsPath);
    free(e);
    *QvfsDirEnumIn = nullptr;
}

// Maps part of a file without a handle. Failure gives nullptr rather than MAP_FAILED, with the
// reason in err_str if one was passed. mapstart must be a multiple of the page size.
void *my_mmap(const char *filename, int64_t mapstart, size_t mapsize, char *err_str, size_t err_str_sz)
{
    if (err_str != nullptr && err_str_sz > 0)
        err_str[0] = '\0';
    int fd = open(filename, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (err_str != nullptr)
            ZrSnprintf(err_str, err_str_sz, "my_mmap: cannot open '%s' - error %d", filename, errno);
        return nullptr;
    }
    void *p = mmap(nullptr, mapsize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)mapstart);
    int err = errno;
    // The mapping keeps its own reference to the file, so the descriptor is not needed any longer.
    close(fd);
    if (p == MAP_FAILED) {
        if (err_str != nullptr)
            ZrSnprintf(err_str, err_str_sz, "my_mmap: cannot map file '%s' - error %d start %ld size %ld!\n",
                       filename, err, (long)mapstart, (long)mapsize);
        return nullptr;
    }
    return p;
}

// A failed munmap returns its plain -1 and leaves the reason in errno. A negative last_time
// returns EINVAL with the mapping still in place.
int my_munmap(void *mapaddr, size_t mapsize, int last_time, char *err_str, size_t err_str_sz)
{
    if (err_str != nullptr && err_str_sz > 0)
        err_str[0] = '\0';
    if (last_time < 0) {
        PanicCheckedBuild(__FILE__, __LINE__, "my_munmap: unexpected value for last_time: %d", last_time);
        if (err_str != nullptr)
            ZrSnprintf(err_str, err_str_sz, "my_munmap: unexpected value for last_time: %d", last_time);
        return EINVAL;
    }
    int rc = munmap(mapaddr, mapsize);
    if (rc != 0 && err_str != nullptr)
        ZrSnprintf(err_str, err_str_sz, "my_munmap: munmap returned %d", rc);
    return rc;
}

// The caller owns the descriptor in *f_fd and must close it; on failure it holds -1.
int OpenDir(const char *f_dirname, int *f_fd)
{
    if (f_fd == nullptr)
        return EINVAL;
    *f_fd = -1;
    if (f_dirname == nullptr)
        return EINVAL;
    int fd = open(f_dirname, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    *f_fd = fd;
    return 0;
}
