// The policy library's seam: the install directories it reads and the calls
// it makes into the data-management library (mount cache, handles, file
// system names). The shape is that of every user-space seam (libutil/zrenv.h):
// a null member keeps the default. The defaults ask the data-management
// library's mount cache; tests install a small table of mounts instead
// (QvPolWithStandin, filled by QvPolStandinAddMount) with a temporary
// directory as the mount.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint64_t dm_fsid_t;

typedef struct qvpol_mnt {
    dm_fsid_t fsid;
    char path[1024];     // mount point
    char fsname[256];    // file system name
} qvpol_mnt_t;

struct qvpol_ops_t {
    // Configuration directory ("objs.conf", "ssl").
    const char *(*config_dir_fn)(void) = nullptr;
    // Data directory (the policy history lives below it).
    const char *(*data_dir_fn)(void) = nullptr;
    // The mounted managed file systems, at most max of them: the count, or
    // -1 when memory is short.
    int (*report_mnt_cache_fn)(qvpol_mnt_t *out, int max) = nullptr;
    // Non-zero when the mount cache changed since the last report.
    int (*mnt_cache_changed_fn)(void) = nullptr;
    // The file system name of a mount point: 0 or an errno-style code.
    int (*fs_name_fn)(const char *mount, char *name, size_t len) = nullptr;
    // The file system of a directory handle: 0 or an errno-style code.
    int (*handle_to_fsid_fn)(const void *handle, size_t hlen, dm_fsid_t *fsid) = nullptr;
    // The real path of a policy root (the handle path): 0 or an errno-style code.
    int (*root_realpath_fn)(const char *root, char *out, size_t len) = nullptr;
    // Puts a rewritten policy file in place (rename(2)).
    int (*rename_fn)(const char *from, const char *to) = nullptr;
};

const qvpol_ops_t *QvPolInstall(const qvpol_ops_t *ops);
const qvpol_ops_t *QvPolDefaults(void);

const char *QvPolConfigDir(void);
const char *QvPolDataDir(void);
int QvPolReportMounts(qvpol_mnt_t *out, int max);
int QvPolMountsChanged(void);
int QvPolFsName(const char *mount, char *name, size_t len);
int QvPolHandleFsid(const void *handle, size_t hlen, dm_fsid_t *fsid);
int QvPolRootRealpath(const char *root, char *out, size_t len);
int QvPolRename(const char *from, const char *to);

// The table ops with its null mount-cache members answered by the stand-in
// table of mounts below (a handle's file system is still read by the
// data-management library's decoder).
qvpol_ops_t QvPolWithStandin(qvpol_ops_t ops);
// The stand-in mount cache: at most 16 mounts; adding or clearing counts as
// a change of the mount cache.
int QvPolStandinAddMount(dm_fsid_t fsid, const char *path, const char *fsname);
void QvPolStandinClear(void);
