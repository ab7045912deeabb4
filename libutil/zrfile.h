// Thin handle-based file layer: open/read/write/seek/truncate/map, portable
// stat records, directory enumeration, path creation and removal, copying and
// whole-file mapping. One system call per operation, its error passed back.
//
// Results are 0 or the system's errno value, except the ZrError_t numbers
// named at each call (2, 4, 7, 11, 16, 20, 22). Every descriptor the layer
// opens is close-on-exec.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>

typedef int _QvfsHndl_t;

typedef struct QvfsHndl_s {
    _QvfsHndl_t _QvfsHndl;      // descriptor, -1 when closed
    int _QvfsHndlMmap;          // reserved, always -1
    int _QvfsHndlMmapRefCnt;    // reserved, always 0
} QvfsHndl_t;

typedef uint32_t QvfsFlgs_t;
enum : QvfsFlgs_t {
    QVFS_FLG_READ = 1,      // always implied
    QVFS_FLG_WRITE = 2,     // open read-write
    QVFS_FLG_CREATE = 4,    // create when missing (mode 0664 less the umask)
    QVFS_FLG_EXCL = 8,      // with create: fail when it exists
};
// Nothing truncates: a file rewritten in place keeps its old tail unless
// the caller truncates it.
constexpr QvfsFlgs_t QVFS_FLGS_RDONLY = QVFS_FLG_READ;
constexpr QvfsFlgs_t QVFS_FLGS_RDWR_CREATE = QVFS_FLG_READ | QVFS_FLG_WRITE | QVFS_FLG_CREATE;

typedef uint64_t QvfsSz_t;

typedef uint32_t QvfsFiType_t;
enum : QvfsFiType_t { QVFS_FITYPE_FILE = 1, QVFS_FITYPE_DIR = 2 };

typedef struct QvfsStat_s {
    QvfsSz_t QvfsSz;
    QvfsFiType_t QvfsFiType;    // 1 regular file, 2 directory, 0 anything else
    int64_t QvfsAtime;          // seconds
    int64_t QvfsMtime;
    int64_t QvfsCtime;
} QvfsStat_t;

typedef struct QvfsStatFS_s {
    uint64_t QvfsBSize;
    uint64_t QvfsBlocks;
    uint64_t QvfsBAvail;        // blocks available to unprivileged users
} QvfsStatFS_t;

typedef struct QvfsDirEnum_s {
    char *QvfsPath;             // private copy of the directory path
    DIR *FindHndl;
} QvfsDirEnum_t;

// Handles.
[[nodiscard]] int QvfsOpen(const char *QvfsPath, QvfsFlgs_t QvfsFlgs, QvfsHndl_t **QvfsHndlOut);
// For files that are read as a whole (configuration files): the same, but
// open() never waits (a FIFO would block it until a writer comes) and
// anything but a regular file (FIFO, device, directory) is refused with
// ZR_EINVAL.
[[nodiscard]] int QvfsOpenRegular(const char *QvfsPath, QvfsFlgs_t QvfsFlgs, QvfsHndl_t **QvfsHndlOut);
// The same rule for a stream opened for reading: null with the error (an
// errno value, or ZR_EINVAL for a file that is not regular) in *f_err.
FILE *FopenRegular(const char *f_path, int *f_err);
int QvfsClose(QvfsHndl_t **QvfsHndlIn);
[[nodiscard]] int QvfsRead(QvfsHndl_t *QvfsHndl, void *Buff, QvfsSz_t *BuffSz);
[[nodiscard]] int QvfsWrite(QvfsHndl_t *QvfsHndl, const void *Buff, QvfsSz_t *BuffSz);
[[nodiscard]] int QvfsSeek(QvfsHndl_t *QvfsHndl, QvfsSz_t SeekPnt);
[[nodiscard]] int QvfsFTruncate(QvfsHndl_t *QvfsHndl, QvfsSz_t QvfsSz);
[[nodiscard]] int QvfsMmap(QvfsHndl_t *QvfsHndl, QvfsSz_t QvfsSzStart, QvfsSz_t QvfsSz, void **BuffOut);
int QvfsMunmap(QvfsHndl_t *QvfsHndl, QvfsSz_t BuffSz, void **BuffIn);
void _QvfsInitHndl(QvfsHndl_t *qvfsHndl);

// Paths.
[[nodiscard]] int QvfsStat(const char *QvfsPath, QvfsStat_t *QvfsStat);
[[nodiscard]] int QvfsLStat(const char *QvfsPath, QvfsStat_t *QvfsStat);
[[nodiscard]] int QvfsStatInternal(const char *QvfsPath, int FollowLinks, QvfsStat_t *QvfsStat);
[[nodiscard]] int QvfsStatFS(const char *Path, QvfsStatFS_t *Stat);
[[nodiscard]] int QvfsMkdir(const char *QvfsPath);
[[nodiscard]] int QvfsMkPath(const char *QvfsPath);
[[nodiscard]] int QvfsDelete(const char *QvfsPath);
[[nodiscard]] int QvfsDeleteDir(const char *QvfsPath);
[[nodiscard]] int QvfsRename(const char *QvfsPathOld, const char *QvfsPathNew);
// Removes a file or a whole tree. The walk works relative to opened
// directories and never follows a symbolic link, even one swapped in while
// it runs. Composed paths are limited to 1024 characters (16 beyond).
[[nodiscard]] int QvfsRmPath(const char *QvfsPath);
// Copies the bytes into a new or truncated destination, which takes the
// source's permission bits.
[[nodiscard]] int QvfsFileCopy(const char *SrcPath, const char *DstPath);

// Directories; entries come in the directory's own order, "." and ".." included.
[[nodiscard]] int QvfsDirEnumStart(const char *QvfsPath, size_t ObjNameSz, char *ObjName,
                                   QvfsStat_t *QvfsStat, QvfsDirEnum_t **QvfsDirEnumOut);
[[nodiscard]] int QvfsDirEnumNext(QvfsDirEnum_t *QvfsDirEnum, size_t ObjNameSz, char *ObjName,
                                  QvfsStat_t *QvfsStatOut);
void QvfsDirEnumEnd(QvfsDirEnum_t **QvfsDirEnumIn);

// Whole-file mapping; messages are bounded by err_str_sz.
void *my_mmap(const char *filename, int64_t mapstart, size_t mapsize, char *err_str, size_t err_str_sz);
int my_munmap(void *mapaddr, size_t mapsize, int last_time, char *err_str, size_t err_str_sz);

// Opens a path read-only (for directory syncs and *at calls); the descriptor
// or -1 goes to *f_fd. 0 or the errno.
[[nodiscard]] int OpenDir(const char *f_dirname, int *f_fd);
